// CValueTable: the live value table (list 1062 of the main window) with five rows
// and four columns: a heading column and one column each for X, Y and Z.
//
//   row   other models (TX610A, B)    velocity models (TX610C, D)
//   0     acceleration "%.6f"         acceleration "%.6f"
//   1     maximum "%.3f"              velocity "%.6f"
//   2     minimum "%.3f"              displacement "%.6f"
//   3     max - min "%.3f"            max - min "%.6f"
//   4     frequency "%.3f"            frequency "%.3f"
//
// The headings follow the language, the model group and the acceleration unit at
// the moment of a rebuild; the value cells follow the measurement at each refresh.
// Numbers are written in the C locale, whatever the user's locale.
//
// The main window owns one instance and calls, all on its own thread:
//   Setup        once, from its initialisation
//   RebuildRows  after a unit switch and after the model has changed
//   Refresh      from timer 1 (every 300 ms) and from the chart's view switch
//   Layout       from its layout on every resize
#pragma once

#include "measure/Measurement.h"
#include "protocol/ProtocolTypes.h"
#include "res/Language.h"

#include <array>
#include <string_view>

class CMyListCtrl;

namespace kinetra {

inline constexpr int kValueRows = 5;
inline constexpr int kValueColumns = 1 + kAxes; // heading, X, Y, Z

// The row headings (UTF-8) for a language, the model's group and the unit.
std::array<std::string_view, kValueRows> valueTableHeadings(Language language, bool velocityModel,
                                                            AccelUnit unit);

class CValueTable {
public:
    // list: the window's value list; it must outlive this object.
    explicit CValueTable(CMyListCtrl& list);

    // Columns, list styles and row height from the list's current client size, then
    // the rows for language, model and unit.
    void Setup(Language language, SensorModel model, AccelUnit unit);

    // The five headings for language, model and unit; every value cell is empty
    // until the next Refresh.
    void RebuildRows(Language language, SensorModel model, AccelUnit unit);

    // Sets the fifteen value cells from the measurement, the rows chosen by the model's
    // group, and repaints the list once.
    void Refresh(const MeasurementState& m, SensorModel model);

    // Row height a seventh of the list's client height; then the columns fitted to
    // the list's width (FitColumns).
    void Layout();

    // Column widths so that every heading and every value text, up to the widest a
    // working sensor's reading brings and any wider one shown, is drawn whole in the
    // window's font; spare width goes to the heading column up to a third of the
    // list, then to the value columns alike. Refresh calls it when a new text is
    // wider than its column.
    void FitColumns();
    // The width of the list (frame included) that shows those texts without
    // scrolling sideways.
    int WidthNeeded() const;

    // The text of the value cell at row (0..4) and axis (0 X, 1 Y, 2 Z); what the
    // list shows is a copy of it.
    std::string_view CellText(int row, int axis) const;

private:
    CMyListCtrl& m_list;
    // Rows 0..4 by axis; the list shows copies, set only when a text changes.
    std::array<ValueString, kValueRows * kAxes> m_cellText{};
    Language m_language = Language::English; // of the headings, set by RebuildRows

    struct ColumnNeeds {
        int heading; // pixels of the heading column
        int value;   // pixels of each value column
    };
    ColumnNeeds Needs() const;
};

} // namespace kinetra
