#include "app/MyListCtrl.h"

#include <QHeaderView>
#include <QPainter>
#include <QStyledItemDelegate>

namespace {

// Hands every cell to the list's own drawing.
class RowDelegate : public QStyledItemDelegate {
public:
    explicit RowDelegate(CMyListCtrl* list) : QStyledItemDelegate(list), m_list(list) {}
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        m_list->DrawItem(painter, option, index.row(), index.data(Qt::DisplayRole).toString());
    }

private:
    CMyListCtrl* m_list;
};

} // namespace

CMyListCtrl::CMyListCtrl(QWidget* parent) : QTableWidget(parent) {
    setItemDelegate(new RowDelegate(this));
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(false);
    setWordWrap(false);
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // Rows as low as the layout asks for: a seventh of a small list is only a few pixels.
    verticalHeader()->setMinimumSectionSize(1);
    RemeasureRows();
}

CMyListCtrl::~CMyListCtrl() = default;

void CMyListCtrl::RemeasureRows() {
    const int height = qMax(1, m_nRowHeight);
    verticalHeader()->setDefaultSectionSize(height);
    for (int row = 0; row < rowCount(); ++row)
        verticalHeader()->resizeSection(row, height);
}

void CMyListCtrl::SetShowSelectionAlways(bool on) {
    m_bShowSelAlways = on;
    viewport()->update();
}

void CMyListCtrl::DrawItem(QPainter* painter, const QStyleOptionViewItem& option, int row,
                           const QString& text) const {
    const bool selected = option.state & QStyle::State_Selected;
    const bool highlighted = selected && (hasFocus() || m_bShowSelAlways);

    QColor textColor = palette().color(QPalette::Text);
    if (highlighted) {
        textColor = QColor(kHighlightText);
        painter->fillRect(option.rect, QColor(kHighlightFill));
    } else if (row % 2 == 0) {
        textColor = QColor(kEvenRowText);
        painter->fillRect(option.rect, QColor(kEvenRowFill));
    } else {
        // Odd rows keep the list's own background and text colour. The view has
        // already painted the style's row panel, which shows a selection even where
        // this list does not highlight it, so the list's background is laid again.
        painter->fillRect(option.rect, palette().color(QPalette::Base));
    }

    const QRect label = option.rect.adjusted(kTextLeft, 0, -kTextRight, 0);
    if (label.width() <= 0) return;
    painter->save();
    painter->setPen(textColor);
    painter->setFont(option.font);
    painter->drawText(label, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
    painter->restore();
}
