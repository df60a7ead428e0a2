#include "measure/ValueTable.h"

#include "app/MyListCtrl.h"

#include <QFontMetrics>
#include <QHeaderView>
#include <QScrollBar>
#include <QString>
#include <QStyle>
#include <QTableWidgetItem>

#include <algorithm>
#include <cstring>

namespace kinetra {

namespace {

// One heading row in both languages and both units: text[language][unit], the
// language indexed as g_nLanguage (0 Chinese, 1 English), the unit as AccelUnit.
struct HeadingRow {
    std::array<std::array<std::string_view, 2>, 2> text;
};

constexpr HeadingRow kValueRow{{{{"数值(g)", "数值(m/s2)"}, {"Value(g)", "Value(m/s2)"}}}};
constexpr HeadingRow kMaxRow{{{{"最大值(g)", "最大值(m/s2)"}, {"Max(g)", "Max(m/s2)"}}}};
constexpr HeadingRow kMinRow{{{{"最小值(g)", "最小值(m/s2)"}, {"Min(g)", "Min(m/s2)"}}}};
constexpr HeadingRow kVelRow{{{{"速度(m/s)", "速度(m/s)"}, {"Vel(m/s)", "Vel(m/s)"}}}};
constexpr HeadingRow kDispRow{{{{"位移(m)", "位移(m)"}, {"Disp(m)", "Disp(m)"}}}};
constexpr HeadingRow kVppRow{{{{"峰峰值(g)", "峰峰值(m/s2)"}, {"Vpp(g)", "Vpp(m/s2)"}}}};
constexpr HeadingRow kFreRow{{{{"频率(Hz)", "频率(Hz)"}, {"Fre(Hz)", "Fre(Hz)"}}}};

constexpr std::array<const HeadingRow*, kValueRows> kOtherModelRows{&kValueRow, &kMaxRow, &kMinRow, &kVppRow,
                                                                    &kFreRow};
constexpr std::array<const HeadingRow*, kValueRows> kVelocityModelRows{&kValueRow, &kVelRow, &kDispRow,
                                                                       &kVppRow, &kFreRow};

// Columns, each with a leading blank; X, Y and Z also with a trailing one.
constexpr std::array<const char*, kValueColumns> kColumnTitles{" Info", " X ", " Y ", " Z "};

enum Row { kAccRow = 0, kRow1 = 1, kRow2 = 2, kPeakToPeakRow = 3, kFrequencyRow = 4 };

constexpr int kFreDecimals = 3;
constexpr int kVelocityPeakToPeakDecimals = 6;
constexpr int kExtremeDecimals = 3; // max, min and max - min of the other models

// Row height at set-up: a sixth of the client height; at every later layout a seventh.
constexpr int kSetupRowsPerHeight = 6;
constexpr int kLayoutRowsPerHeight = 7;

constexpr Qt::ItemFlags kCellFlags = Qt::ItemIsSelectable | Qt::ItemIsEnabled; // never editable

QTableWidgetItem* newCell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(kCellFlags);
    return item;
}

// The widest value texts the columns always make room for: the row formats with the
// most digits a reading of a working sensor brings (two integer digits with six
// decimals: up to 99 g, or 99 m/s2, and the velocity models' peak-to-peak of such
// readings; the int16 frequency field's end). A text shown that is wider still makes
// room for itself when it comes.
constexpr std::array<const char*, 3> kWidestValueTexts{"-99.999999", "199.999998", "-3276.800"};

// Suspends the list's drawing for a scope and restores the state it found.
class RedrawOff {
public:
    explicit RedrawOff(CMyListCtrl& list) : m_list(list), m_bWasOn(list.updatesEnabled()) {
        m_list.setUpdatesEnabled(false);
    }
    ~RedrawOff() { m_list.setUpdatesEnabled(m_bWasOn); }
    RedrawOff(const RedrawOff&) = delete;
    RedrawOff& operator=(const RedrawOff&) = delete;

private:
    CMyListCtrl& m_list;
    bool m_bWasOn;
};

} // namespace

std::array<std::string_view, kValueRows> valueTableHeadings(Language language, bool velocityModel,
                                                            AccelUnit unit) {
    const auto lang = static_cast<std::size_t>(language == Language::English ? 1 : 0);
    const auto u = static_cast<std::size_t>(unit == AccelUnit::Mps2 ? 1 : 0);
    const auto& rows = velocityModel ? kVelocityModelRows : kOtherModelRows;
    std::array<std::string_view, kValueRows> headings;
    for (std::size_t r = 0; r < headings.size(); ++r)
        headings[r] = rows[r]->text[lang][u];
    return headings;
}

CValueTable::CValueTable(CMyListCtrl& list) : m_list(list) {}

void CValueTable::Setup(Language language, SensorModel model, AccelUnit unit) {
    const int h = m_list.contentsRect().height();

    // A report list that selects whole rows, keeps showing its selection without
    // the focus and is never edited.
    m_list.setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list.SetShowSelectionAlways(true);
    m_list.setEditTriggers(QAbstractItemView::NoEditTriggers);

    m_list.m_nRowHeight = h / kSetupRowsPerHeight;
    m_list.RemeasureRows();

    m_list.setColumnCount(kValueColumns);
    for (int c = 0; c < kValueColumns; ++c) {
        auto* title = new QTableWidgetItem(QString::fromLatin1(kColumnTitles[static_cast<std::size_t>(c)]));
        title->setTextAlignment(Qt::AlignCenter);
        m_list.setHorizontalHeaderItem(c, title);
    }

    RebuildRows(language, model, unit);
    FitColumns();
}

void CValueTable::RebuildRows(Language language, SensorModel model, AccelUnit unit) {
    m_language = language;
    const auto headings = valueTableHeadings(language, IsVelocityModel(model), unit);
    {
        RedrawOff redrawOff(m_list);
        m_list.setRowCount(0);
        m_list.setRowCount(kValueRows);
        for (int row = 0; row < kValueRows; ++row) {
            const std::string_view heading = headings[static_cast<std::size_t>(row)];
            m_list.setItem(
                row, 0, newCell(QString::fromUtf8(heading.data(), static_cast<qsizetype>(heading.size()))));
            for (int axis = 0; axis < kAxes; ++axis)
                m_list.setItem(row, 1 + axis, newCell(QString()));
        }
    }
    for (ValueString& text : m_cellText)
        text[0] = '\0';
    if (m_list.columnCount() == kValueColumns) FitColumns(); // the headings' language may have changed
}

void CValueTable::Refresh(const MeasurementState& m, SensorModel model) {
    refreshValueTexts(m);
    const MeasurementRecord& r = m.record;
    const bool device = m.frequencySource == FrequencySource::Device;
    const std::array<double, kAxes> max{r.xMax, r.yMax, r.zMax};
    const std::array<double, kAxes> min{r.xMin, r.yMin, r.zMin};
    const std::array<double, kAxes> fre{device ? r.xFre : r.xPeakFre, device ? r.yFre : r.yPeakFre,
                                        device ? r.zFre : r.zPeakFre};
    const bool velocity = IsVelocityModel(model);

    // The new texts, made in fixed buffers; the list is told only of those that changed.
    std::array<ValueString, kValueRows * kAxes> next;
    auto cell = [&next](int row, std::size_t axis) -> ValueString& {
        return next[static_cast<std::size_t>(row) * kAxes + axis];
    };
    for (std::size_t a = 0; a < kAxes; ++a) {
        cell(kAccRow, a) = m.text.acc[a]; // formatted with the measurement, as are velocity and displacement
        if (velocity) {
            cell(kRow1, a) = m.text.vel[a];
            cell(kRow2, a) = m.text.disp[a];
            formatFixed(max[a] - min[a], kVelocityPeakToPeakDecimals, cell(kPeakToPeakRow, a));
        } else {
            formatFixed(max[a], kExtremeDecimals, cell(kRow1, a));
            formatFixed(min[a], kExtremeDecimals, cell(kRow2, a));
            formatFixed(max[a] - min[a], kExtremeDecimals, cell(kPeakToPeakRow, a));
        }
        formatFixed(fre[a], kFreDecimals, cell(kFrequencyRow, a));
    }

    // A table that shows the same texts is left as it is drawn: a silent sensor or
    // an unchanged reading costs no repaint.
    bool changed = false;
    for (std::size_t i = 0; i < next.size() && !changed; ++i)
        changed = std::strcmp(next[i].data(), m_cellText[i].data()) != 0;
    if (!changed) return;
    bool tooWide = false;
    {
        RedrawOff redrawOff(m_list);
        const QFontMetrics fm(m_list.font());
        for (std::size_t i = 0; i < next.size(); ++i) {
            if (std::strcmp(next[i].data(), m_cellText[i].data()) == 0) continue;
            m_cellText[i] = next[i];
            const int row = static_cast<int>(i) / kAxes;
            const int column = 1 + static_cast<int>(i) % kAxes;
            const QString text = QString::fromLatin1(m_cellText[i].data());
            if (QTableWidgetItem* item = m_list.item(row, column))
                item->setText(text);
            else if (row < m_list.rowCount() && column < m_list.columnCount())
                m_list.setItem(row, column, newCell(text));
            tooWide =
                tooWide || fm.horizontalAdvance(text) + CMyListCtrl::kTextInset > m_list.columnWidth(column);
        }
        if (tooWide) FitColumns(); // a reading wider than the columns were made for
    }
    m_list.repaint(); // the whole list, at once
}

void CValueTable::Layout() {
    const int h = m_list.contentsRect().height();
    RedrawOff redrawOff(m_list);
    m_list.m_nRowHeight = h / kLayoutRowsPerHeight;
    m_list.RemeasureRows();
    FitColumns();
}

CValueTable::ColumnNeeds CValueTable::Needs() const {
    // The heading column as wide as the widest heading of the language (either
    // model group, either unit), the value columns as wide as the widest value text,
    // in the window's font.
    QStringList headings;
    for (bool velocity : {false, true})
        for (AccelUnit unit : {AccelUnit::G, AccelUnit::Mps2})
            for (std::string_view h : valueTableHeadings(m_language, velocity, unit))
                headings << QString::fromUtf8(h.data(), static_cast<qsizetype>(h.size()));
    QStringList values;
    for (const char* text : kWidestValueTexts)
        values << QString::fromLatin1(text);
    for (const ValueString& text : m_cellText)
        values << QString::fromLatin1(text.data());
    const int headerMargin =
        2 * m_list.style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, m_list.horizontalHeader());
    const QFontMetrics fm(m_list.font());
    auto widest = [&fm](const QStringList& texts) {
        int most = 0;
        for (const QString& t : texts)
            most = std::max(most, fm.horizontalAdvance(t));
        return most;
    };
    return ColumnNeeds{std::max(widest(headings) + CMyListCtrl::kTextInset,
                                fm.horizontalAdvance(QString::fromLatin1(kColumnTitles[0])) + headerMargin),
                       std::max(widest(values) + CMyListCtrl::kTextInset,
                                fm.horizontalAdvance(QString::fromLatin1(kColumnTitles[1])) + headerMargin)};
}

int CValueTable::WidthNeeded() const {
    const ColumnNeeds needs = Needs();
    return needs.heading + kAxes * needs.value + (m_list.width() - m_list.contentsRect().width()) +
           (m_list.verticalScrollBar()->isVisible() ? m_list.verticalScrollBar()->width() : 0);
}

void CValueTable::FitColumns() {
    // Every text whole, in the window's font. Width to spare goes first to the
    // heading column, up to a third of the list, then to the value columns alike; a
    // list too narrow for its texts scrolls sideways.
    const int w = m_list.contentsRect().width() -
                  (m_list.verticalScrollBar()->isVisible() ? m_list.verticalScrollBar()->width() : 0);
    const ColumnNeeds needs = Needs();
    const int heading = std::max(needs.heading, std::min(w / 3, w - kAxes * needs.value));
    const int value = std::max(needs.value, (w - heading) / kAxes);
    m_list.setColumnWidth(0, heading);
    m_list.setColumnWidth(1, value);
    m_list.setColumnWidth(2, value);
    m_list.setColumnWidth(3, std::max(needs.value, w - heading - 2 * value));
}

std::string_view CValueTable::CellText(int row, int axis) const {
    return m_cellText[static_cast<std::size_t>(row) * kAxes + static_cast<std::size_t>(axis)].data();
}

} // namespace kinetra
