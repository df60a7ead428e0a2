/*
 * Implements a line-chart widget whose axes, series and cursors are kept in a private Impl.
 * Setters record what went stale (rangesDirty, layoutDirty, plotDirty) and call Changed, which
 * schedules a repaint or, while EnableRefresh(false) calls are nested, only marks it pending. At
 * paint time EnsureRanges fits automatic axes to the visible finite points, ScreenLayout places
 * frame, ticks and scale maps, and DrawPlot renders axes and curves into a cached image that is
 * reused until the plot is marked dirty; cursors and balloons are drawn over it each time by
 * DrawOverlay. RenderImage runs the same layout and drawing into a fresh image for export, and the
 * mouse handlers move cross-hairs, drag lines and report the nearest series point to listeners.
 */
#include "platform/chart/ChartCtrl.h"

#include "platform/chart/ChartScale.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QHash>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kinetra::chart {

namespace {

constexpr int kPad = 4;            // space between the parts of the chart
constexpr int kTickLength = 4;     // tick marks stand this far out of the frame
constexpr double kDragGrab = 4.0;  // a drag line is grabbed this close to it (pixels)
constexpr double kPointGrab = 5.0; // a press this close to a point hits it (pixels)
constexpr int kBalloonPad = 3;     // text to balloon border
constexpr int kBalloonOffset = 12; // balloon box away from its point

// Where everything of one drawing of the chart sits: for the screen (the widget's
// rectangle) or for an image (its rectangle shrunk by 3 pixels).
struct Layout {
    QRect area;   // what the layout was made for: the widget or the image
    QRect target; // the chart's area in it
    QRect plot;   // inside the frame: curves, grid and cursors
    // Value-to-pixel maps over the plot: X runs from its left to its right column, Y from its
    // bottom row up to its top row, so larger values sit higher.
    CScaleMap mapX, mapY;
    // Tick values with their labels as chosen by ChooseTicks; left empty for a hidden axis.
    CTickSet ticksX, ticksY;
    // Copies of the axes' visibility taken when the layout was made; drawing reads these, not the
    // axes.
    bool showX = true, showY = true;
};

} // namespace

// Draws a one-device-pixel polyline straight into a 32-bit image, column by column:
// each segment covers, in every column it crosses, the rows its line passes through
// there. Much cheaper than the painter's per-pixel path for cosmetic lines, and the
// same pixels a line drawing would light, give or take a row at a column boundary.
// points are in device pixels (whole numbers); nothing outside clip is touched.
void PaintPolyline(QImage& image, const std::vector<QPoint>& points, QRgb colour, const QRect& clip) {
    // Every write is bounded by this intersection, so points may lie anywhere, even off the image.
    const QRect area = clip.intersected(image.rect());
    if (area.isEmpty() || points.empty()) return;
    // Pixels are written as QRgb words, so the image must hold 32 bits per pixel; DrawSeries calls
    // this only for ARGB32_Premultiplied or RGB32 images.
    uchar* const bits = image.bits();
    const qsizetype stride = image.bytesPerLine();
    // Sets rows top to bottom of column x after cutting them to the area; a column outside the
    // area, or a range that ends empty, writes nothing.
    const auto column = [&](int x, int top, int bottom) {
        if (x < area.left() || x > area.right()) return;
        top = std::max(top, area.top());
        bottom = std::min(bottom, area.bottom());
        for (int y = top; y <= bottom; ++y)
            reinterpret_cast<QRgb*>(bits + y * stride)[x] = colour;
    };
    // A lone point lights its own pixel, since the segment loop below does not run for it.
    if (points.size() == 1) column(points[0].x(), points[0].y(), points[0].y());
    for (std::size_t i = 1; i < points.size(); ++i) {
        QPoint a = points[i - 1], b = points[i];
        // Segments are walked left to right, so dx below is positive.
        if (a.x() > b.x()) std::swap(a, b);
        // A vertical segment fills one column from its upper to its lower end and avoids a
        // division by a zero dx.
        if (a.x() == b.x()) {
            column(a.x(), std::min(a.y(), b.y()), std::max(a.y(), b.y()));
            continue;
        }
        // A segment wholly left or right of the area is skipped.
        if (b.x() < area.left() || a.x() > area.right()) continue;
        const double dx = b.x() - a.x(), dy = b.y() - a.y();
        const int first = std::max(a.x(), area.left()), last = std::min(b.x(), area.right());
        for (int x = first; x <= last; ++x) {
            // The line's rows over this column: from half a pixel left to half right.
            const double t0 = std::clamp((x - 0.5 - a.x()) / dx, 0.0, 1.0);
            const double t1 = std::clamp((x + 0.5 - a.x()) / dx, 0.0, 1.0);
            const double y0 = a.y() + t0 * dy, y1 = a.y() + t1 * dy;
            // Rows whose centres fall inside the slice: for a=(0,0), b=(4,2) and column 1,
            // t0=0.125 and t1=0.375 give y0=0.25 and y1=0.75, so top=1 and bottom=0.
            int top = static_cast<int>(std::ceil(std::min(y0, y1)));
            int bottom = static_cast<int>(std::floor(std::max(y0, y1)));
            // When the slice crosses no row centre, as in that example, the row of the line at the
            // column's centre is taken: (1-0)/4*2 = 0.5 rounds to 1, since lround rounds halves
            // away from zero.
            if (top > bottom) top = bottom = static_cast<int>(std::lround(a.y() + (x - a.x()) / dx * dy));
            column(x, top, bottom);
        }
    }
}

// Lines one device pixel thick along whole logical pixels, as fills: the painter's
// solid fill is far cheaper than its line drawing.
void HLine(QPainter& painter, int x1, int x2, int y, const QColor& colour, qreal dpr) {
    // A rectangle x2-x1+1 logical pixels wide and 1/dpr high, which is one device row at any
    // scale, for example half a logical pixel at dpr 2.
    painter.fillRect(QRectF(x1, y, x2 - x1 + 1.0, 1.0 / dpr), colour);
}
void VLine(QPainter& painter, int x, int y1, int y2, const QColor& colour, qreal dpr) {
    // The same as HLine turned upright: one device column wide, y2-y1+1 logical pixels high.
    painter.fillRect(QRectF(x, y1, 1.0 / dpr, y2 - y1 + 1.0), colour);
}

// ---------------------------------------------------------------------------
// Implementation state

struct CChartCtrl::Impl {
    explicit Impl(CChartCtrl& owner) : q(owner) {}

    // The widget this state belongs to, used for its font, rectangle, pointer shape and lookups by
    // id.
    CChartCtrl& q;
    // Created in the widget's constructor and only replaced by CreateStandardAxis, so the drawing
    // code dereferences them without a check.
    std::unique_ptr<CChartStandardAxis> left, bottom;
    std::vector<std::unique_ptr<CChartLineSerie>> series; // in drawing order
    std::vector<std::unique_ptr<CChartCursor>> cursors;   // in drawing order
    // One counter numbers series and cursors alike; starting at 1 leaves 0 free to mean no cursor
    // in dragging.
    unsigned nextId = 1;

    QColor border = Qt::black, back = Qt::white;
    bool gradient = false;
    // Nonzero shrinks the chart's target by one pixel on each side and makes paintEvent draw a
    // raised edge there.
    int edge = 0;

    int suspended = 0;       // nesting of EnableRefresh(false)
    bool pending = false;    // something changed while suspended
    bool rangesDirty = true; // automatic ranges follow the series
    bool plotDirty = true;   // the cached plot must be drawn again
    bool layoutDirty = true; // the screen layout must be computed again
    // Paints that ran while refresh was enabled, read back by PaintCount.
    unsigned paintCount = 0;

    // When false the pointer is blanked while it is over the plot.
    bool mouseShown = true;
    // Set by mouse moves inside the plot and cleared on leaving; cross-hairs are drawn and
    // repainted only while it holds.
    bool pointerInPlot = false;
    unsigned dragging = 0; // id of the drag line being dragged, 0 for none

    // The widget's layout; ScreenLayout rebuilds it when layoutDirty is set or the widget's
    // rectangle changed, and paintEvent draws the overlay with it.
    Layout screen;
    QImage cache; // the plot as last drawn, in device pixels
    // Buffers kept between calls of DrawSeries to spare allocations; mutable because drawing is
    // const.
    mutable std::vector<QPointF> scratch;
    mutable std::vector<QPoint> device;
    // Widths of tick labels in the widget's font: the same few labels come back at
    // every redraw, and measuring text is the dearest part of laying out the axes.
    mutable QHash<QString, qreal> labelWidths;

    qreal LabelWidth(const QString& label) const {
        const auto it = labelWidths.constFind(label);
        if (it != labelWidths.constEnd()) return *it;
        // The cache is emptied outright once it passes 4096 labels, which bounds its size when
        // labels keep changing.
        if (labelWidths.size() > 4096) labelWidths.clear();
        // Measured in the widget's current font; changeEvent clears the cache on a font change so
        // widths of the old font are not reused.
        return labelWidths[label] = QFontMetricsF(q.font()).horizontalAdvance(label);
    }

    void EnsureRanges();
    const Layout& ScreenLayout();
    Layout MakeLayout(const QRect& target);
    void DrawPlot(QPainter& painter, const Layout& layout, qreal dpr) const;
    void DrawOverlay(QPainter& painter, const Layout& layout) const;
    void DrawAxes(QPainter& painter, const Layout& layout, qreal dpr) const;
    void DrawSeries(QPainter& painter, const Layout& layout, qreal dpr) const;

    CChartDragLineCursor* DragLineAt(QPointF pos);
    QRegion CrossHairRegion() const;
    void UpdatePointerShape(QPointF pos);
    void MouseSeriesEvent(SeriesMouseEvent event, QPoint pos);
};

// ---------------------------------------------------------------------------
// Axis

CChartStandardAxis::CChartStandardAxis(CChartCtrl& chart, AxisPosition position)
    : m_chart(chart), m_position(position) {}

// The range is refitted lazily by the next EnsureRanges; turning automatic off keeps the range the
// axis has.
void CChartStandardAxis::SetAutomatic(bool automatic) {
    m_bAutomatic = automatic;
    m_chart.m_impl->rangesDirty = true;
    m_chart.Changed(true);
}

void CChartStandardAxis::SetMinMax(double minimum, double maximum) {
    // Non-finite bounds are ignored and leave the axis as it was.
    if (!std::isfinite(minimum) || !std::isfinite(maximum)) return;
    // Reversed bounds are swapped, so (5, 1) is taken as 1 to 5.
    if (minimum > maximum) std::swap(minimum, maximum);
    m_bAutomatic = false;
    // The stored range goes through AutoRange, the function EnsureRanges uses to fit automatic
    // axes, rather than being stored as given.
    AutoRange(minimum, maximum, m_dMin, m_dMax);
    m_chart.Changed(true);
}

void CChartStandardAxis::GetMinMax(double& minimum, double& maximum) const {
    // Automatic ranges are brought up to date first, so the answer covers series changed since the
    // last paint.
    m_chart.m_impl->EnsureRanges();
    minimum = m_dMin;
    maximum = m_dMax;
}

void CChartStandardAxis::SetVisible(bool visible) {
    m_bVisible = visible;
    m_chart.Changed(true);
}

void CChartStandardAxis::SetAxisColor(QColor colour) {
    m_axisColor = colour;
    m_chart.Changed(true);
}

void CChartStandardAxis::SetTextColor(QColor colour) {
    m_textColor = colour;
    m_chart.Changed(true);
}

void CChartStandardAxis::SetGridColor(QColor colour) {
    m_gridColor = colour;
    m_chart.Changed(true);
}

void CChartStandardAxis::SetTitle(const QString& text) {
    m_title = text;
    m_chart.Changed(true);
}

void CChartStandardAxis::SetTitleFont(const QFont& font) {
    m_titleFont = font;
    m_chart.Changed(true);
}

void CChartStandardAxis::SetTitleColor(QColor colour) {
    m_titleColor = colour;
    m_chart.Changed(true);
}

// Goes through the screen layout, rebuilding it if stale, so the result is in widget coordinates
// for the current size.
double CChartStandardAxis::ValueToScreen(double value) const {
    const Layout& layout = m_chart.m_impl->ScreenLayout();
    return m_position == AxisPosition::Bottom ? layout.mapX.ToPixel(value) : layout.mapY.ToPixel(value);
}

double CChartStandardAxis::ScreenToValue(double pixel) const {
    const Layout& layout = m_chart.m_impl->ScreenLayout();
    return m_position == AxisPosition::Bottom ? layout.mapX.ToValue(pixel) : layout.mapY.ToValue(pixel);
}

// ---------------------------------------------------------------------------
// Line series

CChartLineSerie::CChartLineSerie(CChartCtrl& chart, unsigned id) : m_chart(chart), m_nId(id) {}

void CChartLineSerie::SetSeriesOrdering(Ordering ordering) {
    m_ordering = ordering;
    // With no ordering, or fewer than two points, nothing moves and no change is reported.
    if (ordering == Ordering::None || m_x.size() < 2) return;
    // Reorder the points already held.
    std::vector<std::size_t> order(m_x.size());
    // Indices are sorted instead of points so each x stays paired with its y; stable_sort keeps
    // points with equal keys in their previous order.
    std::iota(order.begin(), order.end(), std::size_t{0});
    const std::vector<double>& key = ordering == Ordering::ByX ? m_x : m_y;
    std::stable_sort(order.begin(), order.end(),
                     [&key](std::size_t a, std::size_t b) { return key[a] < key[b]; });
    std::vector<double> x(order.size()), y(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        x[i] = m_x[order[i]];
        y[i] = m_y[order[i]];
    }
    m_x.swap(x);
    m_y.swap(y);
    m_chart.m_impl->rangesDirty = true;
    m_chart.Changed(true);
}

void CChartLineSerie::SetPoints(const double* x, const double* y, unsigned count) {
    // A null array stands for no points, so both lists end empty.
    if (x == nullptr || y == nullptr) count = 0;
    // The points are copied, so the caller's arrays need not outlive the call.
    m_x.assign(x, x + count);
    m_y.assign(y, y + count);
    // Balloons point at indices of the old points; keep only those still in range.
    std::erase_if(m_balloons, [count](const Balloon& b) { return b.index >= count; });
    m_chart.m_impl->rangesDirty = true;
    if (m_ordering != Ordering::None) {
        SetSeriesOrdering(m_ordering); // sorts and reports the change
        return;
    }
    m_chart.Changed(true);
}

unsigned CChartLineSerie::GetPointsCount() const {
    return static_cast<unsigned>(m_x.size());
}

QPointF CChartLineSerie::GetPoint(unsigned index) const {
    // An index past the end answers (0, 0) instead of failing.
    if (index >= m_x.size()) return {0.0, 0.0};
    return {m_x[index], m_y[index]};
}

void CChartLineSerie::SetColor(QColor colour) {
    m_colour = colour;
    m_chart.Changed(true);
}

void CChartLineSerie::SetWidth(int width) {
    // Widths below 1 are raised to 1.
    m_nWidth = std::max(1, width);
    m_chart.Changed(true);
}

void CChartLineSerie::SetVisible(bool visible) {
    m_bVisible = visible;
    // A hidden series drops out of the automatic ranges, so visibility marks the ranges stale too.
    m_chart.m_impl->rangesDirty = true;
    m_chart.Changed(true);
}

// Only finite y values count; with none, false is returned and minimum and maximum are left
// untouched. For y = {NaN, 3, -1} the answer is -1 to 3.
bool CChartLineSerie::GetSerieYMinMax(double& minimum, double& maximum) const {
    bool any = false;
    double lo = 0.0, hi = 0.0;
    for (double v : m_y) {
        if (!std::isfinite(v)) continue;
        if (!any) {
            lo = hi = v;
            any = true;
        } else {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    if (!any) return false;
    minimum = lo;
    maximum = hi;
    return true;
}

void CChartLineSerie::RegisterMouseListener(CChartSeriesMouseListener* listener) {
    // A null or already registered listener is ignored, so each is called once per event.
    if (listener == nullptr) return;
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
        m_listeners.push_back(listener);
}

void CChartLineSerie::CreateBalloonLabel(unsigned pointIndex, const QString& text) {
    // An index past the last point is ignored. Only the overlay changes, so Changed(false) keeps
    // the cached plot.
    if (pointIndex >= m_x.size()) return;
    m_balloons.push_back({pointIndex, text});
    m_chart.Changed(false);
}

std::size_t CChartLineSerie::BalloonCount() const {
    return m_balloons.size();
}

// ---------------------------------------------------------------------------
// Cursors

void CChartCursor::SetColor(QColor colour) {
    m_colour = colour;
    // Cursors belong to the overlay, so a colour change repaints without drawing the plot again.
    m_chart.Changed(false);
}

void CChartCursor::RegisterListener(CChartCursorListener* listener) {
    if (listener == nullptr) return;
    if (std::find(m_listeners.begin(), m_listeners.end(), listener) == m_listeners.end())
        m_listeners.push_back(listener);
}

void CChartCursor::NotifyMoved(double xValue, double yValue) {
    // A listener may remove this cursor: work on a copy and stop once it is gone.
    const std::vector<CChartCursorListener*> listeners = m_listeners;
    // The chart and id are copied out before the loop because this object may be destroyed by a
    // listener; comparing GetCursor(id) with this tells whether it still exists.
    CChartCtrl& chart = m_chart;
    const unsigned id = m_nId;
    for (CChartCursorListener* listener : listeners) {
        if (chart.GetCursor(id) != this) return;
        listener->OnCursorMoved(this, xValue, yValue);
    }
}

void CChartDragLineCursor::SetPosition(double value) {
    // A non-finite position is ignored.
    if (!std::isfinite(value)) return;
    m_dPosition = value;
    m_chart.Changed(false);
    // Listeners get the position on the cursor's own axis and 0 for the other.
    if (m_axis == AxisPosition::Bottom)
        NotifyMoved(value, 0.0);
    else
        NotifyMoved(0.0, value);
}

// Clamps the line into its axis's current range; true only when it had to move, and then
// SetPosition tells the listeners. With a range 0 to 10, a position of 12 moves to 10.
bool CChartDragLineCursor::KeepWithinAxis() {
    const CChartStandardAxis* axis =
        m_axis == AxisPosition::Bottom ? m_chart.GetBottomAxis() : m_chart.GetLeftAxis();
    if (axis == nullptr) return false;
    double lo = 0.0, hi = 0.0;
    axis->GetMinMax(lo, hi);
    if (!std::isfinite(lo) || !std::isfinite(hi)) return false;
    // min and max keep the clamp valid whichever way round the range lies.
    const double inside = std::clamp(m_dPosition, std::min(lo, hi), std::max(lo, hi));
    if (inside == m_dPosition) return false;
    SetPosition(inside);
    return true;
}

// ---------------------------------------------------------------------------
// Layout and drawing

void CChartCtrl::Impl::EnsureRanges() {
    if (!rangesDirty) return;
    // The flag is cleared up front, so a pass that finds nothing visible also counts as done until
    // something marks the ranges stale again.
    rangesDirty = false;
    bool any = false;
    double xLo = 0.0, xHi = 0.0, yLo = 0.0, yHi = 0.0;
    for (const auto& s : series) {
        if (!s->m_bVisible) continue;
        for (std::size_t i = 0; i < s->m_x.size(); ++i) {
            const double x = s->m_x[i], y = s->m_y[i];
            // A point with a non-finite x or y is left out of both ranges.
            if (!std::isfinite(x) || !std::isfinite(y)) continue;
            if (!any) {
                xLo = xHi = x;
                yLo = yHi = y;
                any = true;
                continue;
            }
            xLo = std::min(xLo, x);
            xHi = std::max(xHi, x);
            yLo = std::min(yLo, y);
            yHi = std::max(yHi, y);
        }
    }
    // With nothing to show an automatic axis keeps the range it had, so the frame
    // does not jump while all curves are hidden.
    if (!any) return;
    // Only automatic axes are refitted; a fixed axis keeps what SetMinMax gave it.
    if (bottom->m_bAutomatic) AutoRange(xLo, xHi, bottom->m_dMin, bottom->m_dMax);
    if (left->m_bAutomatic) AutoRange(yLo, yHi, left->m_dMin, left->m_dMax);
}

const Layout& CChartCtrl::Impl::ScreenLayout() {
    EnsureRanges();
    // Rebuilt on a size change even without layoutDirty, because every position depends on the
    // widget's rectangle.
    if (layoutDirty || screen.area != q.rect()) {
        screen = MakeLayout(q.rect());
        layoutDirty = false;
    }
    return screen;
}

Layout CChartCtrl::Impl::MakeLayout(const QRect& area) {
    // Ranges come first: tick choice and the scale maps read the axes' current minimum and
    // maximum.
    EnsureRanges();
    Layout layout;
    layout.area = area;
    layout.target = area;
    // A nonzero edge type leaves one pixel on each side for the raised edge drawn in paintEvent.
    if (edge != 0) layout.target.adjust(1, 1, -1, -1);
    layout.showX = bottom->m_bVisible;
    layout.showY = left->m_bVisible;

    const QFontMetricsF tick(q.font());
    const QFontMetricsF titleX(bottom->m_titleFont);
    const QFontMetricsF titleY(left->m_titleFont);
    const double tickHeight = tick.height();
    const QRect& t = layout.target;

    // Margins start at kPad and grow with what the visible axes need. For a 300-pixel-high target,
    // a 16-pixel tick font and both axes shown without titles: top = 4+8 = 12, bottom = 4+4+16 =
    // 24, and the plot is 300-12-24-2 = 262 pixels high.
    double top = kPad, right = kPad, bottomMargin = kPad, leftMargin = kPad;
    if (layout.showY) top += std::ceil(tickHeight / 2.0); // half of the top label stands above
    if (layout.showX) {
        // The bottom axis needs its tick marks plus one line of labels under the frame.
        bottomMargin += kTickLength + tickHeight;
        if (!bottom->m_title.isEmpty()) bottomMargin += titleX.height() + kPad;
    }
    // The frame takes one pixel on every side of the plot.
    const double plotHeight = std::max(1.0, t.height() - top - bottomMargin - 2.0);

    double widestY = 0.0;
    if (layout.showY) {
        // Y labels are spaced by height: the tick font height is passed both as every label's
        // extent and as the gap between labels.
        layout.ticksY = ChooseTicks(
            left->m_dMin, left->m_dMax, plotHeight, [tickHeight](const QString&) { return tickHeight; },
            tickHeight);
        for (const QString& label : layout.ticksY.labels)
            widestY = std::max(widestY, LabelWidth(label));
        // The left margin holds the widest Y label, a pad and the tick marks; a title, set on its
        // side, adds its line height and a pad.
        leftMargin += widestY + kPad + kTickLength;
        if (!left->m_title.isEmpty()) leftMargin += titleY.height() + kPad;
    }

    // X labels are measured by their real widths, with two average character widths passed as the
    // gap.
    const double gapX = tick.averageCharWidth() * 2.0;
    const auto extentX = [this](const QString& label) { return LabelWidth(label); };
    // The last label is centred on the frame's right edge: half of it needs room
    // there. A first pass finds the labels, the second fits the plot to them.
    if (layout.showX) {
        const double firstWidth = std::max(1.0, t.width() - leftMargin - right - 2.0);
        const CTickSet first = ChooseTicks(bottom->m_dMin, bottom->m_dMax, firstWidth, extentX, gapX);
        if (!first.labels.empty())
            right = std::max<double>(kPad, std::ceil(extentX(first.labels.back()) / 2.0) + 1.0);
    }
    // The plot width is worked out again with the right margin just found, and the final X ticks
    // are chosen for that width.
    const double plotWidth = std::max(1.0, t.width() - leftMargin - right - 2.0);
    if (layout.showX) layout.ticksX = ChooseTicks(bottom->m_dMin, bottom->m_dMax, plotWidth, extentX, gapX);

    // The frame's column sits between the left margin and the plot, hence the +1; the margin is
    // rounded up to a whole pixel.
    const int plotLeft = t.left() + static_cast<int>(std::ceil(leftMargin)) + 1;
    const int plotTop = t.top() + static_cast<int>(top) + 1;
    // Width and height are cut down to whole pixels.
    layout.plot = QRect(plotLeft, plotTop, static_cast<int>(plotWidth), static_cast<int>(plotHeight));
    layout.mapX =
        CScaleMap{bottom->m_dMin, bottom->m_dMax, double(layout.plot.left()), double(layout.plot.right())};
    // Y is mapped onto bottom-to-top so that values grow upwards on screen.
    layout.mapY =
        CScaleMap{left->m_dMin, left->m_dMax, double(layout.plot.bottom()), double(layout.plot.top())};
    return layout;
}

void CChartCtrl::Impl::DrawPlot(QPainter& painter, const Layout& layout, qreal dpr) const {
    // Aliasing is off so the one-pixel grid, frame and curves stay sharp; text stays antialiased.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    // Axes go first so the curves are painted over the grid and frame.
    DrawAxes(painter, layout, dpr);
    DrawSeries(painter, layout, dpr);
}

void CChartCtrl::Impl::DrawAxes(QPainter& painter, const Layout& layout, qreal dpr) const {
    const QRect& plot = layout.plot;
    const QRect frame = plot.adjusted(-1, -1, 1, 1);
    const QFontMetricsF tick(q.font());
    painter.setFont(q.font());

    // Grid under everything else.
    if (layout.showX) {
        const QColor colour = bottom->m_gridColor;
        for (double v : layout.ticksX.values) {
            int x = 0;
            // A grid line is drawn only where PixelToInt succeeds and the column lies strictly
            // between the plot's first and last columns.
            if (PixelToInt(layout.mapX.ToPixel(v), x) && x > plot.left() && x < plot.right())
                VLine(painter, x, plot.top(), plot.bottom(), colour, dpr);
        }
    }
    if (layout.showY) {
        const QColor colour = left->m_gridColor;
        for (double v : layout.ticksY.values) {
            int y = 0;
            if (PixelToInt(layout.mapY.ToPixel(v), y) && y > plot.top() && y < plot.bottom())
                HLine(painter, plot.left(), plot.right(), y, colour, dpr);
        }
    }

    // The frame is drawn in the border colour; each visible axis then redraws its own side in its
    // axis colour.
    HLine(painter, frame.left(), frame.right(), frame.top(), border, dpr);
    HLine(painter, frame.left(), frame.right(), frame.bottom(), border, dpr);
    VLine(painter, frame.left(), frame.top(), frame.bottom(), border, dpr);
    VLine(painter, frame.right(), frame.top(), frame.bottom(), border, dpr);

    if (layout.showX) {
        painter.setPen(QPen(bottom->m_axisColor, 0));
        HLine(painter, frame.left(), frame.right(), frame.bottom(), bottom->m_axisColor, dpr);
        const int labelTop = frame.bottom() + 1 + kTickLength;
        for (std::size_t i = 0; i < layout.ticksX.values.size(); ++i) {
            int x = 0;
            // A tick with no pixel gets neither a mark nor a label.
            if (!PixelToInt(layout.mapX.ToPixel(layout.ticksX.values[i]), x)) continue;
            VLine(painter, x, frame.bottom() + 1, frame.bottom() + kTickLength, bottom->m_axisColor, dpr);
            const QString& label = layout.ticksX.labels[i];
            const double w = LabelWidth(label);
            // Each label is centred on its tick, then pushed inside the target: a 40-pixel label
            // at x=10 with the target starting at 0 starts at 0, not -10. The max keeps the bounds
            // in order when a label is wider than the target.
            double lx = x - w / 2.0;
            lx = std::clamp(lx, double(layout.target.left()),
                            std::max(double(layout.target.left()), layout.target.right() + 1.0 - w));
            painter.setPen(bottom->m_textColor);
            painter.drawText(QRectF(lx, labelTop, w + 1.0, tick.height()), Qt::AlignLeft | Qt::AlignTop,
                             label);
        }
        if (!bottom->m_title.isEmpty()) {
            const QFontMetricsF title(bottom->m_titleFont);
            painter.setFont(bottom->m_titleFont);
            painter.setPen(bottom->m_titleColor);
            // The title sits one pad under the tick labels, one title-font line high.
            const QRectF box(layout.target.left(), labelTop + tick.height() + kPad, layout.target.width(),
                             title.height());
            const QRectF centred(plot.left(), box.top(), plot.width(), box.height());
            // Centred under the plot, moved inwards when it is wider than the plot.
            const double w = title.horizontalAdvance(bottom->m_title);
            double x = centred.center().x() - w / 2.0;
            // The same clamp as for tick labels keeps the title inside the target.
            x = std::clamp(x, box.left(), std::max(box.left(), box.right() - w));
            painter.drawText(QRectF(x, box.top(), w + 1.0, box.height()), Qt::AlignLeft | Qt::AlignTop,
                             bottom->m_title);
            painter.setFont(q.font());
        }
    }

    if (layout.showY) {
        painter.setPen(QPen(left->m_axisColor, 0));
        VLine(painter, frame.left(), frame.top(), frame.bottom(), left->m_axisColor, dpr);
        // Labels end left of the tick marks, half a pad away from them.
        const double labelRight = frame.left() - kTickLength - kPad / 2.0;
        for (std::size_t i = 0; i < layout.ticksY.values.size(); ++i) {
            int y = 0;
            if (!PixelToInt(layout.mapY.ToPixel(layout.ticksY.values[i]), y)) continue;
            HLine(painter, frame.left() - kTickLength, frame.left() - 1, y, left->m_axisColor, dpr);
            const QString& label = layout.ticksY.labels[i];
            const double w = LabelWidth(label);
            painter.setPen(left->m_textColor);
            // The lowest label is lifted, if need be, to stay above the bottom axis's
            // labels.
            const double top =
                std::min(y - tick.height() / 2.0, frame.bottom() + 1.0 + kTickLength - tick.height());
            // With a 16-pixel tick font and the frame's bottom at 200, the label of y=200 would
            // start at 192 but starts at 200+1+4-16 = 189.
            painter.drawText(QRectF(labelRight - w, top, w + 1.0, tick.height()),
                             Qt::AlignLeft | Qt::AlignVCenter, label);
        }
        if (!left->m_title.isEmpty()) {
            const QFontMetricsF title(left->m_titleFont);
            const double w = title.horizontalAdvance(left->m_title);
            painter.save();
            painter.setFont(left->m_titleFont);
            painter.setPen(left->m_titleColor);
            // Rotated to read upwards, centred beside the plot.
            const double cy = plot.center().y() + 0.5;
            // The origin moves to where the title's lower end goes and the text is turned by -90
            // degrees, so it reads upwards from there; cy+w/2 centres its length on the plot's
            // middle.
            painter.translate(layout.target.left() + kPad, cy + w / 2.0);
            painter.rotate(-90.0);
            painter.drawText(QRectF(0.0, 0.0, w + 1.0, title.height()), Qt::AlignLeft | Qt::AlignTop,
                             left->m_title);
            painter.restore();
        }
    }
}

void CChartCtrl::Impl::DrawSeries(QPainter& painter, const Layout& layout, qreal dpr) const {
    // Saved because the clip and pen are changed per series.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    // Clipping makes the painter draw a line pixel by pixel through its slow path:
    // clip only a curve that leaves the plot (possible only on a fixed range).
    const QRectF inside = QRectF(layout.plot).adjusted(-0.5, -0.5, 0.5, 0.5);
    for (const auto& s : series) {
        if (!s->m_bVisible || s->m_x.empty()) continue;
        // ReduceToColumns fills scratch with screen points for this layout and dpr; those points,
        // not the raw ones, are what gets drawn.
        ReduceToColumns(s->m_x.data(), s->m_y.data(), s->m_x.size(), layout.mapX, layout.mapY, dpr, scratch);
        // One device pixel wide on a 32-bit image (the cache and every export): the
        // fast way.
        auto* image = dynamic_cast<QImage*>(painter.device());
        // The fast path needs width 1, an opaque colour (PaintPolyline writes the colour with no
        // blending), no transform, and a 32-bit format PaintPolyline can write into.
        if (image != nullptr && s->m_nWidth == 1 && s->m_colour.alpha() == 255 &&
            painter.worldTransform().isIdentity() &&
            (image->format() == QImage::Format_ARGB32_Premultiplied ||
             image->format() == QImage::Format_RGB32)) {
            device.clear();
            device.reserve(scratch.size());
            // Logical points are scaled to device pixels and rounded, as PaintPolyline takes whole
            // device pixels.
            for (const QPointF& p : scratch)
                device.emplace_back(std::lround(p.x() * dpr), std::lround(p.y() * dpr));
            const QRect plot = layout.plot;
            // The clip spans the plot's device pixels: a plot from column 10 to 19 at dpr 2 covers
            // device columns 20 to 39.
            const QRect clip(QPoint(std::lround(plot.left() * dpr), std::lround(plot.top() * dpr)),
                             QPoint(std::lround((plot.right() + 1) * dpr) - 1,
                                    std::lround((plot.bottom() + 1) * dpr) - 1));
            PaintPolyline(*image, device, s->m_colour.rgba(), clip);
            continue;
        }
        // Points are tested against the plot widened by half a pixel, so points on its edge pixels
        // still count as inside.
        const bool leaves = std::any_of(scratch.begin(), scratch.end(),
                                        [&inside](const QPointF& p) { return !inside.contains(p); });
        if (leaves)
            painter.setClipRect(layout.plot);
        else
            painter.setClipping(false);
        // A cosmetic pen: its width is in device pixels, so scale it for HiDPI.
        QPen pen(s->m_colour, std::max<qreal>(1.0, s->m_nWidth * dpr));
        pen.setCosmetic(true);
        pen.setCapStyle(Qt::FlatCap);
        pen.setJoinStyle(Qt::MiterJoin);
        painter.setPen(pen);
        // A single point is drawn as a point, since a one-point polyline draws nothing.
        if (scratch.size() == 1)
            painter.drawPoint(scratch.front());
        else if (!scratch.empty())
            painter.drawPolyline(scratch.data(), static_cast<int>(scratch.size()));
    }
    painter.restore();
}

void CChartCtrl::Impl::DrawOverlay(QPainter& painter, const Layout& layout) const {
    const QRect& plot = layout.plot;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    // Cursor lines are clipped to the plot; the balloons below switch to the whole target.
    painter.setClipRect(plot);
    for (const auto& cursor : cursors) {
        QPen pen(cursor->Color(), 0);
        painter.setPen(pen);
        // Cross-hairs show only while the pointer is in the plot; drag lines show whenever their
        // position maps to a pixel.
        if (auto* cross = dynamic_cast<const CChartCrossHairCursor*>(cursor.get())) {
            int x = 0, y = 0;
            if (!pointerInPlot || !PixelToInt(layout.mapX.ToPixel(cross->m_dX), x) ||
                !PixelToInt(layout.mapY.ToPixel(cross->m_dY), y))
                continue;
            painter.drawLine(x, plot.top(), x, plot.bottom());
            painter.drawLine(plot.left(), y, plot.right(), y);
        } else if (auto* drag = dynamic_cast<const CChartDragLineCursor*>(cursor.get())) {
            int at = 0;
            if (drag->m_axis == AxisPosition::Bottom) {
                if (PixelToInt(layout.mapX.ToPixel(drag->m_dPosition), at))
                    painter.drawLine(QPointF(at, plot.top()), QPointF(at, plot.bottom()));
            } else {
                if (PixelToInt(layout.mapY.ToPixel(drag->m_dPosition), at))
                    painter.drawLine(QPointF(plot.left(), at), QPointF(plot.right(), at));
            }
        }
    }

    // Balloons: a box with the text above and right of its point, kept inside the
    // chart, with a line from the box to the point.
    painter.setClipRect(layout.target);
    const QFontMetricsF metrics(q.font());
    painter.setFont(q.font());
    for (const auto& s : series) {
        if (!s->m_bVisible) continue;
        for (const auto& balloon : s->m_balloons) {
            // Balloons whose index is past the current points are skipped.
            if (balloon.index >= s->m_x.size()) continue;
            // A point with no place on screen (a value that is not finite) has no balloon.
            int px = 0, py = 0;
            if (!std::isfinite(s->m_x[balloon.index]) || !std::isfinite(s->m_y[balloon.index]) ||
                !PixelToInt(layout.mapX.ToPixel(s->m_x[balloon.index]), px) ||
                !PixelToInt(layout.mapY.ToPixel(s->m_y[balloon.index]), py))
                continue;
            const QPointF point(layout.mapX.ToPixel(s->m_x[balloon.index]),
                                layout.mapY.ToPixel(s->m_y[balloon.index]));
            // A point outside the frame, the plot plus one pixel, gets no balloon; this happens on
            // a fixed range.
            if (!plot.adjusted(-1, -1, 1, 1).contains(QPoint(px, py))) continue;
            // The box fits the text plus kBalloonPad on every side.
            const QSizeF size(metrics.horizontalAdvance(balloon.text) + 2 * kBalloonPad,
                              metrics.height() + 2 * kBalloonPad);
            QRectF box(point.x() + kBalloonOffset, point.y() - kBalloonOffset - size.height(), size.width(),
                       size.height());
            // The box flips to the left of the point when it would pass the plot's right side, and
            // below it when it would pass the top. A point at x=395 in a plot ending at 400 puts
            // the box's right edge at 383.
            if (box.right() > plot.right()) box.moveRight(point.x() - kBalloonOffset);
            if (box.top() < plot.top()) box.moveTop(point.y() + kBalloonOffset);
            painter.setPen(QPen(Qt::black, 0));
            // The leader line ends on the box edge that faces the point, at the point's x clamped
            // into the box.
            const QPointF anchor(std::clamp(point.x(), box.left(), box.right()),
                                 point.y() < box.top() ? box.top() : box.bottom());
            painter.drawLine(point, anchor);
            painter.setBrush(QColor(255, 255, 225));
            painter.drawRect(box);
            painter.setPen(Qt::black);
            painter.drawText(box, Qt::AlignCenter, balloon.text);
            // The brush is reset so later drawing of this painter is not filled.
            painter.setBrush(Qt::NoBrush);
        }
    }
    painter.restore();
}

// ---------------------------------------------------------------------------
// The widget

CChartCtrl::CChartCtrl(QWidget* parent) : QWidget(parent), m_impl(std::make_unique<Impl>(*this)) {
    m_impl->left.reset(new CChartStandardAxis(*this, AxisPosition::Left));
    m_impl->bottom.reset(new CChartStandardAxis(*this, AxisPosition::Bottom));
    // Mouse tracking delivers moves with no button held, which the cross-hairs and the pointer
    // shape over drag lines rely on.
    setMouseTracking(true);
    // paintEvent covers every pixel with the cached image, so Qt need not clear the background
    // first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

CChartCtrl::~CChartCtrl() = default;

void CChartCtrl::Changed(bool plot) {
    // true marks the cached plot and the layout stale; false is for overlay changes, which repaint
    // over the kept cache.
    if (plot) {
        m_impl->plotDirty = true;
        m_impl->layoutDirty = true;
    }
    // While refresh is suspended the repaint is only remembered; the EnableRefresh(true) that ends
    // the suspension issues it.
    if (m_impl->suspended > 0) {
        m_impl->pending = true;
        return;
    }
    update();
}

CChartStandardAxis* CChartCtrl::CreateStandardAxis(AxisPosition position) {
    auto& slot = position == AxisPosition::Left ? m_impl->left : m_impl->bottom;
    // The previous axis object at that side is destroyed and the new one starts from its defaults,
    // so pointers to the old one must not be kept.
    slot.reset(new CChartStandardAxis(*this, position));
    m_impl->rangesDirty = true;
    Changed(true);
    return slot.get();
}

CChartStandardAxis* CChartCtrl::GetLeftAxis() const {
    return m_impl->left.get();
}
CChartStandardAxis* CChartCtrl::GetBottomAxis() const {
    return m_impl->bottom.get();
}

void CChartCtrl::SetBorderColor(QColor colour) {
    m_impl->border = colour;
    Changed(true);
}

void CChartCtrl::SetBackColor(QColor colour) {
    m_impl->back = colour;
    Changed(true);
}

void CChartCtrl::SetBackGradient(bool on) {
    m_impl->gradient = on;
    Changed(true);
}

void CChartCtrl::SetEdgeType(int edge) {
    m_impl->edge = edge;
    Changed(true);
}

void CChartCtrl::EnableRefresh(bool enable) {
    // Calls nest: each false needs a matching true, and a true with nothing suspended is ignored.
    // Only the outermost true repaints, and only when something changed meanwhile.
    if (!enable) {
        ++m_impl->suspended;
        return;
    }
    if (m_impl->suspended == 0) return;
    if (--m_impl->suspended == 0 && m_impl->pending) {
        m_impl->pending = false;
        update();
    }
}

void CChartCtrl::RefreshCtrl() {
    // Forces the cached plot and the layout to be redrawn even when nothing was reported changed.
    m_impl->plotDirty = true;
    m_impl->layoutDirty = true;
    Changed(true);
}

CChartLineSerie* CChartCtrl::CreateLineSerie() {
    // The chart owns the series; the returned pointer stays valid until RemoveSerie or
    // RemoveAllSeries drops it.
    m_impl->series.emplace_back(new CChartLineSerie(*this, m_impl->nextId++));
    m_impl->rangesDirty = true;
    Changed(true);
    return m_impl->series.back().get();
}

void CChartCtrl::RemoveSerie(unsigned serieId) {
    auto& all = m_impl->series;
    const auto it =
        std::find_if(all.begin(), all.end(), [serieId](const auto& s) { return s->m_nId == serieId; });
    // An unknown id is ignored.
    if (it == all.end()) return;
    all.erase(it);
    m_impl->rangesDirty = true;
    Changed(true);
}

void CChartCtrl::RemoveAllSeries() {
    if (m_impl->series.empty()) return;
    m_impl->series.clear();
    m_impl->rangesDirty = true;
    Changed(true);
}

CChartLineSerie* CChartCtrl::GetSerie(unsigned serieId) const {
    for (const auto& s : m_impl->series)
        if (s->m_nId == serieId) return s.get();
    return nullptr;
}

std::size_t CChartCtrl::GetSeriesCount() const {
    return m_impl->series.size();
}

CChartCrossHairCursor* CChartCtrl::CreateCrossHairCursor() {
    auto* cursor = new CChartCrossHairCursor(*this, m_impl->nextId++);
    m_impl->cursors.emplace_back(cursor);
    // It shows at once when the pointer already is over the plot.
    const QPoint pos = mapFromGlobal(QCursor::pos());
    // Otherwise the cursor is placed by the next mouse move inside the plot.
    if (m_impl->pointerInPlot) {
        const Layout& layout = m_impl->ScreenLayout();
        cursor->m_dX = layout.mapX.ToValue(pos.x());
        cursor->m_dY = layout.mapY.ToValue(pos.y());
    }
    Changed(false);
    return cursor;
}

CChartDragLineCursor* CChartCtrl::CreateDragLineCursor(AxisPosition axis) {
    auto* cursor = new CChartDragLineCursor(*this, m_impl->nextId++, axis);
    m_impl->cursors.emplace_back(cursor);
    Changed(false);
    return cursor;
}

void CChartCtrl::RemoveCursor(unsigned cursorId) {
    auto& all = m_impl->cursors;
    const auto it = std::find_if(all.begin(), all.end(),
                                 [cursorId](const auto& c) { return c->GetCursorId() == cursorId; });
    if (it == all.end()) return;
    // Removing the cursor being dragged ends the drag, so later moves do not look it up.
    if (m_impl->dragging == cursorId) m_impl->dragging = 0;
    all.erase(it);
    Changed(false);
}

CChartCursor* CChartCtrl::GetCursor(unsigned cursorId) const {
    for (const auto& c : m_impl->cursors)
        if (c->GetCursorId() == cursorId) return c.get();
    return nullptr;
}

void CChartCtrl::ShowMouseCursor(bool show) {
    m_impl->mouseShown = show;
    // The pointer shape follows at once, from the current global position.
    m_impl->UpdatePointerShape(mapFromGlobal(QCursor::pos()));
}

bool CChartCtrl::IsMouseCursorShown() const {
    return m_impl->mouseShown;
}

QImage CChartCtrl::RenderImage(const QRect& rect) const {
    // An empty rectangle still gives a 1 by 1 image.
    const QSize size = rect.size().expandedTo(QSize(1, 1));
    // Premultiplied: the format the painter is fastest on (the background is opaque,
    // so it holds the same pixels as plain ARGB).
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(m_impl->back);
    QPainter painter(&image);
    // The chart is laid out in the image less 3 pixels on each side, at dpr 1; the screen layout
    // and the cache are left as they are.
    const Layout layout = m_impl->MakeLayout(QRect(QPoint(0, 0), size).adjusted(3, 3, -3, -3));
    m_impl->DrawPlot(painter, layout, 1.0);
    // Cursors and balloons are included as on screen; cross-hairs only while the pointer is in the
    // plot.
    m_impl->DrawOverlay(painter, layout);
    return image;
}

bool CChartCtrl::SaveAsImage(const QString& fileName, const QRect& rect, int bitsPerPixel,
                             const char* format) const {
    QImage image = RenderImage(rect);
    // 0 and 32 keep the 32-bit image; 24, 16 and 8 convert it; any other depth fails before
    // anything is written.
    switch (bitsPerPixel) {
    case 0:
    case 32:
        break;
    case 24:
        image = image.convertToFormat(QImage::Format_RGB888);
        break;
    case 16:
        image = image.convertToFormat(QImage::Format_RGB16);
        break;
    case 8:
        image = image.convertToFormat(QImage::Format_Indexed8);
        break;
    default:
        return false;
    }
    // With a null format, QImage::save picks the format from the file name's suffix.
    return image.save(fileName, format);
}

unsigned CChartCtrl::PaintCount() const {
    return m_impl->paintCount;
}

QRect CChartCtrl::PlotArea() const {
    return m_impl->ScreenLayout().plot;
}

QRect CChartCtrl::ImagePlotArea(const QRect& rect) const {
    const QSize size = rect.size().expandedTo(QSize(1, 1));
    // The plot rectangle RenderImage would use for the same rectangle, in image coordinates.
    return m_impl->MakeLayout(QRect(QPoint(0, 0), size).adjusted(3, 3, -3, -3)).plot;
}

void CChartCtrl::paintEvent(QPaintEvent*) {
    Impl& d = *m_impl;
    const qreal dpr = devicePixelRatioF();
    // The cache is held in device pixels: 200 by 100 at dpr 1.5 gives a 300 by 150 image.
    const QSize device = (QSizeF(size()) * dpr).toSize();
    // A size or scale change makes the cache stale even when plotDirty is clear.
    const bool stale = d.cache.isNull() || d.cache.size() != device || d.cache.devicePixelRatio() != dpr;
    // While repainting is suspended the last picture stays on screen.
    if (d.suspended == 0 || d.cache.isNull()) {
        // Getting the layout also brings the ranges up to date before drawing.
        const Layout& layout = d.ScreenLayout();
        if (d.plotDirty || stale) {
            d.cache = QImage(device, QImage::Format_ARGB32_Premultiplied);
            d.cache.setDevicePixelRatio(dpr);
            d.cache.fill(d.back);
            QPainter cachePainter(&d.cache);
            if (d.gradient) {
                // The gradient is given in logical coordinates, since the painter follows the
                // cache's dpr.
                QLinearGradient gradient(0, 0, 0, height());
                gradient.setColorAt(0.0, d.back.lighter(110));
                gradient.setColorAt(1.0, d.back.darker(110));
                cachePainter.fillRect(rect(), gradient);
            }
            d.DrawPlot(cachePainter, layout, dpr);
            if (d.edge != 0) {
                // A raised inner edge: light on the top and left, shadow on the bottom and right.
                const QRect r = rect().adjusted(0, 0, -1, -1);
                // Light and Dark come from the palette, which is why a palette change redraws the
                // plot.
                cachePainter.setPen(QPen(palette().color(QPalette::Light), 0));
                cachePainter.drawLine(r.topLeft(), r.topRight());
                cachePainter.drawLine(r.topLeft(), r.bottomLeft());
                cachePainter.setPen(QPen(palette().color(QPalette::Dark), 0));
                cachePainter.drawLine(r.bottomLeft(), r.bottomRight());
                cachePainter.drawLine(r.topRight(), r.bottomRight());
            }
            d.plotDirty = false;
        }
        // Paints while suspended are not counted, even the one that first builds the cache.
        if (d.suspended == 0) ++d.paintCount;
    }
    QPainter painter(this);
    // Drawn at logical (0, 0); the image's dpr makes it cover the widget exactly.
    painter.drawImage(0, 0, d.cache);
    // The overlay is drawn afresh over the cache each time, so moving a cursor needs no plot
    // redraw.
    d.DrawOverlay(painter, d.screen);
}

void CChartCtrl::resizeEvent(QResizeEvent* event) {
    // Only the flags are set; Qt schedules its own repaint after a resize.
    m_impl->layoutDirty = true;
    m_impl->plotDirty = true;
    QWidget::resizeEvent(event);
}

void CChartCtrl::changeEvent(QEvent* event) {
    // Label widths were measured in the old font.
    if (event->type() == QEvent::FontChange) m_impl->labelWidths.clear();
    if (event->type() == QEvent::FontChange || event->type() == QEvent::PaletteChange) Changed(true);
    QWidget::changeEvent(event);
}

CChartDragLineCursor* CChartCtrl::Impl::DragLineAt(QPointF pos) {
    const Layout& layout = ScreenLayout();
    // Only a press within 2 pixels of the plot can grab a line.
    if (!layout.plot.adjusted(-2, -2, 2, 2).contains(pos.toPoint())) return nullptr;
    // The line drawn last is on top: it is grabbed first.
    for (auto it = cursors.rbegin(); it != cursors.rend(); ++it) {
        auto* drag = dynamic_cast<CChartDragLineCursor*>(it->get());
        if (drag == nullptr) continue;
        // Distance is measured across the line only: a bottom-axis line at pixel 100 is grabbed by
        // any x from 96 to 104, at any height.
        const double distance = drag->m_axis == AxisPosition::Bottom
                                    ? std::abs(layout.mapX.ToPixel(drag->m_dPosition) - pos.x())
                                    : std::abs(layout.mapY.ToPixel(drag->m_dPosition) - pos.y());
        if (distance <= kDragGrab) return drag;
    }
    return nullptr;
}

// Where the cross-hairs stand on screen: moving one repaints only these strips.
QRegion CChartCtrl::Impl::CrossHairRegion() const {
    QRegion region;
    if (!pointerInPlot) return region;
    const QRect& plot = screen.plot;
    for (const auto& cursor : cursors) {
        const auto* cross = dynamic_cast<const CChartCrossHairCursor*>(cursor.get());
        if (cross == nullptr) continue;
        int x = 0, y = 0;
        if (!PixelToInt(screen.mapX.ToPixel(cross->m_dX), x) ||
            !PixelToInt(screen.mapY.ToPixel(cross->m_dY), y))
            continue;
        // Three pixels wide around each line, one pixel to spare on either side.
        region += QRect(x - 1, plot.top(), 3, plot.height());
        region += QRect(plot.left(), y - 1, plot.width(), 3);
    }
    return region;
}

void CChartCtrl::Impl::UpdatePointerShape(QPointF pos) {
    const Layout& layout = ScreenLayout();
    const bool inPlot = layout.plot.contains(pos.toPoint());
    CChartDragLineCursor* drag = nullptr;
    // During a drag the dragged line sets the shape even after the pointer has left it.
    if (dragging != 0)
        drag = dynamic_cast<CChartDragLineCursor*>(q.GetCursor(dragging));
    else
        drag = DragLineAt(pos);
    // A hidden pointer wins inside the plot, even over a drag line.
    if (!mouseShown && inPlot) {
        q.setCursor(Qt::BlankCursor);
    } else if (drag != nullptr) {
        q.setCursor(drag->m_axis == AxisPosition::Bottom ? Qt::SizeHorCursor : Qt::SizeVerCursor);
    } else {
        q.setCursor(Qt::ArrowCursor);
    }
}

void CChartCtrl::Impl::MouseSeriesEvent(SeriesMouseEvent event, QPoint pos) {
    const Layout& layout = ScreenLayout();
    // Events outside the frame reach no listener.
    if (!layout.plot.adjusted(-1, -1, 1, 1).contains(pos)) return;
    // The nearest point of any visible series with listeners, within the grab distance.
    unsigned bestSerie = 0, bestIndex = kNoPoint;
    // Squared distances are compared, so the limit is kPointGrab squared, 25; with <= a later
    // point at the same distance wins.
    double best = kPointGrab * kPointGrab;
    for (const auto& s : series) {
        if (!s->m_bVisible || s->m_listeners.empty()) continue;
        for (std::size_t i = 0; i < s->m_x.size(); ++i) {
            const double dx = layout.mapX.ToPixel(s->m_x[i]) - pos.x();
            const double dy = layout.mapY.ToPixel(s->m_y[i]) - pos.y();
            const double d2 = dx * dx + dy * dy;
            if (d2 <= best) {
                best = d2;
                bestSerie = s->m_nId;
                bestIndex = static_cast<unsigned>(i);
            }
        }
    }
    if (bestIndex == kNoPoint) return;
    CChartLineSerie* target = q.GetSerie(bestSerie);
    // The list is copied because a listener may change it.
    const std::vector<CChartSeriesMouseListener*> listeners = target->m_listeners;
    for (CChartSeriesMouseListener* listener : listeners) {
        // A listener may redraw the chart: stop once the series is gone.
        if (q.GetSerie(bestSerie) != target) return;
        listener->OnMouseEventSeries(event, pos, target, bestIndex);
    }
}

void CChartCtrl::mouseMoveEvent(QMouseEvent* event) {
    Impl& d = *m_impl;
    const QPointF pos = event->position();
    const Layout& layout = d.ScreenLayout();
    if (d.dragging != 0) {
        if (auto* drag = dynamic_cast<CChartDragLineCursor*>(GetCursor(d.dragging))) {
            // Dragged along its axis, kept inside the axis range.
            double value = drag->m_axis == AxisPosition::Bottom ? layout.mapX.ToValue(pos.x())
                                                                : layout.mapY.ToValue(pos.y());
            const CChartStandardAxis& axis = drag->m_axis == AxisPosition::Bottom ? *d.bottom : *d.left;
            // Clamped into the axis range whichever way round its ends lie: with 0 to 10, a
            // pointer past the right end sets 10.
            value = std::clamp(value, std::min(axis.m_dMin, axis.m_dMax), std::max(axis.m_dMin, axis.m_dMax));
            // SetPosition repaints the overlay and tells the cursor's listeners.
            drag->SetPosition(value);
        } else {
            // The dragged cursor no longer exists, so the drag ends.
            d.dragging = 0;
        }
    }
    // Asked again so a layout made stale by the drag is rebuilt before the test.
    const bool inPlot = d.ScreenLayout().plot.contains(pos.toPoint());
    // The cross-hair strips before the move, repainted together with those after it.
    const QRegion before = d.CrossHairRegion();
    d.pointerInPlot = inPlot;
    if (inPlot) {
        const Layout& now = d.ScreenLayout();
        const double x = now.mapX.ToValue(pos.x()), y = now.mapY.ToValue(pos.y());
        // Copy the ids first: a listener may remove cursors.
        std::vector<unsigned> crossIds;
        for (const auto& c : d.cursors)
            if (dynamic_cast<CChartCrossHairCursor*>(c.get())) crossIds.push_back(c->GetCursorId());
        for (unsigned id : crossIds) {
            auto* cross = dynamic_cast<CChartCrossHairCursor*>(GetCursor(id));
            if (cross == nullptr) continue;
            cross->m_dX = x;
            cross->m_dY = y;
            // Listeners hear the values under the pointer.
            cross->NotifyMoved(x, y);
        }
    }
    const QRegion after = d.CrossHairRegion();
    if (!before.isEmpty() || !after.isEmpty()) {
        // When the plot must be redrawn anyway, or refresh is suspended, the change goes through
        // Changed instead of a partial update.
        if (d.suspended > 0 || d.plotDirty)
            Changed(false);
        else
            update(before + after);
    }
    d.UpdatePointerShape(pos);
    QWidget::mouseMoveEvent(event);
}

void CChartCtrl::mousePressEvent(QMouseEvent* event) {
    Impl& d = *m_impl;
    const QPoint pos = event->position().toPoint();
    if (event->button() == Qt::LeftButton) {
        // A left press on a drag line starts a drag and goes neither to the series nor to the base
        // class.
        if (CChartDragLineCursor* drag = d.DragLineAt(event->position())) {
            // The id is kept rather than a pointer, so a removed cursor is noticed by GetCursor
            // returning null.
            d.dragging = drag->m_nId;
            d.UpdatePointerShape(event->position());
            return;
        }
        d.MouseSeriesEvent(SeriesMouseEvent::LeftButtonDown, pos);
    } else if (event->button() == Qt::RightButton) {
        d.MouseSeriesEvent(SeriesMouseEvent::RightButtonDown, pos);
    }
    QWidget::mousePressEvent(event);
}

void CChartCtrl::mouseReleaseEvent(QMouseEvent* event) {
    Impl& d = *m_impl;
    const QPoint pos = event->position().toPoint();
    if (event->button() == Qt::LeftButton) {
        // The release that ends a drag is consumed the same way.
        if (d.dragging != 0) {
            d.dragging = 0;
            d.UpdatePointerShape(event->position());
            return;
        }
        d.MouseSeriesEvent(SeriesMouseEvent::LeftButtonUp, pos);
    } else if (event->button() == Qt::RightButton) {
        d.MouseSeriesEvent(SeriesMouseEvent::RightButtonUp, pos);
    }
    QWidget::mouseReleaseEvent(event);
}

void CChartCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
    // Only the left button reports a double click to series listeners.
    if (event->button() == Qt::LeftButton)
        m_impl->MouseSeriesEvent(SeriesMouseEvent::LeftButtonDoubleClick, event->position().toPoint());
    QWidget::mouseDoubleClickEvent(event);
}

void CChartCtrl::leaveEvent(QEvent* event) {
    // Leaving the widget hides the cross-hairs; only the overlay needs repainting.
    if (m_impl->pointerInPlot) {
        m_impl->pointerInPlot = false;
        Changed(false);
    }
    QWidget::leaveEvent(event);
}

} // namespace kinetra::chart
