// CMyListCtrl: the value table (control 1062), a report list whose rows all have
// the same height and are drawn by the list itself:
//   highlighted row   white text on green RGB(90, 162, 100)
//   rows 0, 2, 4 ...  black text on white
//   rows 1, 3, ...    the list's own text colour on the list's own background
// A row is highlighted when it is selected and the list has the keyboard focus or
// shows its selection always. Cell texts start 5 pixels inside the cell, on one
// line, vertically centred.
//
// Columns and cells are those of a QTableWidget (setColumnCount, setHorizontalHeaderLabels,
// setItem / item(r, c)->setText ...). Row height: set m_nRowHeight, then call
// RemeasureRows(); rows inserted later get the same height.
#pragma once

#include <QRgb>
#include <QTableWidget>

class QPainter;
class QStyleOptionViewItem;

class CMyListCtrl : public QTableWidget {
    Q_OBJECT
public:
    explicit CMyListCtrl(QWidget* parent = nullptr);
    ~CMyListCtrl() override;

    // Makes the list measure its rows again: every row, present and future, gets
    // m_nRowHeight pixels (at least 1).
    void RemeasureRows();

    // The "always show selection" style: a selected row stays highlighted when the
    // list does not have the focus.
    void SetShowSelectionAlways(bool on);
    bool ShowSelectionAlways() const { return m_bShowSelAlways; }

    // Draws one cell of a row (called by the list's item delegate).
    void DrawItem(QPainter* painter, const QStyleOptionViewItem& option, int row, const QString& text) const;

    static constexpr QRgb kHighlightFill = qRgb(90, 162, 100);
    static constexpr QRgb kHighlightText = qRgb(255, 255, 255);
    static constexpr QRgb kEvenRowFill = qRgb(255, 255, 255);
    static constexpr QRgb kEvenRowText = qRgb(0, 0, 0);

    // A cell's text starts kTextLeft pixels inside the cell and ends kTextRight pixels
    // before its right edge: a text fits a column kTextInset wider than the text.
    static constexpr int kTextLeft = 5;
    static constexpr int kTextRight = 1;
    static constexpr int kTextInset = kTextLeft + kTextRight;

    int m_nRowHeight = 20; // pixels; set by the table set-up and the window's layout

private:
    bool m_bShowSelAlways = false;
};
