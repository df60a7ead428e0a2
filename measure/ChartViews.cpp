/*
 * Implements the chart views. Free helpers map the slider to a draw length, pick the axis titles,
 * and format the cursor readout and the point balloons, while CChartViews drives the chart widget.
 * Redraw replaces every series for the shown curves and writes their extremes into the measurement
 * record; RedrawWaveform and RedrawSpectrum feed it and note what is on screen, so the refresh
 * timer skips a redraw of the same. Toolbar commands toggle the cross-hair, rulers, axes and
 * curves; cursors and rulers are held as chart ids beside an off flag. View, length, unit and
 * toolbar changes call ForgetShown.
 */
#include "measure/ChartViews.h"

#include "app/ToolbarDlg.h"
#include "serial/Acquisition.h"

#include <QFont>

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>

namespace kinetra {

namespace {

using chart::AxisPosition;

const QColor kBlack(0, 0, 0);
const QColor kWhite(255, 255, 255);
const QColor kGridGrey(189, 189, 189);
const QColor kCrossHairGrey(85, 85, 85);
const QColor kSienna(160, 82, 45);

constexpr const char* kTitleFont = "Times New Roman";
constexpr double kTitlePointSize = 10.5; // 105 tenths of a point
constexpr int kRaisedInnerEdge = 4;
constexpr int kCurveWidth = 1;
constexpr double kVerticalRulerStart = 5.0;

constexpr const char* kXUnitSeconds = "s";
constexpr const char* kXUnitHertz = "HZ";
constexpr const char* kYUnit = "g"; // whatever the acceleration unit
constexpr const char* kNoValue = "--";

// Three decimals, rounded: 0.12345 gives "0.123".
QString fixed3(double v) {
    return QString::asprintf("%.3f", v);
}

} // namespace

unsigned drawLengthFromSlider(int pos) {
    // The product is taken in long long, and a negative position counts as 0. Position 50 gives
    // half of kMaxDrawLength, position 0 gives 0 raised to kMinDrawLength, and anything above 100
    // is clamped to kMaxDrawLength.
    const long long length = static_cast<long long>(std::max(pos, 0)) * kMaxDrawLength / kDrawLengthSliderMax;
    return static_cast<unsigned>(std::clamp<long long>(length, kMinDrawLength, kMaxDrawLength));
}

QString leftAxisTitle(AccelUnit unit) {
    return unit == AccelUnit::Mps2 ? QStringLiteral("Value   (m/s2)") : QStringLiteral("Value   (g)");
}

QString bottomAxisTitle(ChartView view) {
    return view == ChartView::Spectrum ? QStringLiteral("Frequecy (HZ)") : QStringLiteral("Count");
}

CursorReadout formatCursorReadout(ChartView view, unsigned outputRate, double cx, double cy, double xr,
                                  double yr) {
    CursorReadout r;
    const QString y = QString::fromLatin1(kYUnit);
    // The Y texts are made before the rate check, so they show even when the X texts are "--";
    // yDiff is the distance to the horizontal ruler.
    r.yPos = QStringLiteral("yPos:") + fixed3(cy) + y;
    r.yDiff = QStringLiteral("yDiff:") + fixed3(std::abs(cy - yr)) + y;
    if (view == ChartView::Waveform && outputRate == 0) {
        // Sample numbers have no time without a rate.
        r.xPos = QStringLiteral("xPos:") + QLatin1String(kNoValue);
        r.xDiff = QStringLiteral("xDiff:") + QLatin1String(kNoValue);
        return r;
    }
    QString x = QString::fromLatin1(kXUnitHertz);
    // Waveform X values are sample numbers, divided by the rate into seconds: sample 500 at 1000
    // records a second reads "0.500s". The spectrum keeps X in Hz.
    if (view == ChartView::Waveform) {
        cx /= outputRate;
        xr /= outputRate;
        x = QString::fromLatin1(kXUnitSeconds);
    }
    r.xPos = QStringLiteral("xPos:") + fixed3(cx) + x;
    r.xDiff = QStringLiteral("xDiff:") + fixed3(std::abs(cx - xr)) + x;
    return r;
}

QString balloonText(double value) {
    std::ostringstream out;
    // The classic locale keeps a point as the decimal separator, whatever the global locale.
    out.imbue(std::locale::classic());
    out << value;
    return QString::fromStdString(out.str());
}

void CCustomCursorListener::OnCursorMoved(chart::CChartCursor*, double xValue, double yValue) {
    m_dX = xValue;
    m_dY = yValue;
}

void CCustomSeriesMouseListener::OnMouseEventSeries(chart::SeriesMouseEvent event, QPoint,
                                                    chart::CChartLineSerie* serie, unsigned pointIndex) {
    // Any other event, a null series, kNoPoint, or an index at or past the point count makes no
    // balloon.
    if (event != chart::SeriesMouseEvent::LeftButtonDown || serie == nullptr) return;
    if (pointIndex == chart::kNoPoint || pointIndex >= serie->GetPointsCount()) return;
    serie->CreateBalloonLabel(pointIndex, balloonText(serie->GetPoint(pointIndex).y()));
}

CChartViews::CChartViews(chart::CChartCtrl& chart, MeasurementState& measurement, SpectrumState& spectrum,
                         ChartHost& host, const std::array<QColor, kAxes>& colours)
    : m_chart(chart), m_measurement(measurement), m_spectrum(spectrum), m_host(host), m_colours(colours) {
    for (std::size_t i = 0; i < m_count.size(); ++i)
        m_count[i] = static_cast<double>(i);
}

// The other methods look the axes up and skip them when absent, so before Setup no axis title or
// visibility change is applied.
void CChartViews::Setup(AccelUnit unit) {
    chart::CChartStandardAxis* bottom = m_chart.CreateStandardAxis(AxisPosition::Bottom);
    chart::CChartStandardAxis* left = m_chart.CreateStandardAxis(AxisPosition::Left);
    bottom->SetAutomatic(true);
    left->SetAutomatic(true);
    m_chart.SetBorderColor(kBlack);
    m_chart.SetBackColor(kWhite);
    m_chart.SetBackGradient(false);
    QFont font(QString::fromLatin1(kTitleFont));
    font.setPointSizeF(kTitlePointSize);
    font.setBold(false);
    font.setItalic(false);
    for (chart::CChartStandardAxis* axis : {bottom, left}) {
        axis->SetAxisColor(kBlack);
        axis->SetTextColor(kBlack);
        axis->SetGridColor(kGridGrey);
        axis->SetTitleFont(font);
        axis->SetTitleColor(kBlack);
    }
    left->SetTitle(leftAxisTitle(unit));
    bottom->SetTitle(bottomAxisTitle(m_view));
    m_chart.SetEdgeType(kRaisedInnerEdge);
    m_chart.RefreshCtrl();
}

chart::CChartLineSerie* CChartViews::Curve(int axis) const {
    const std::optional<unsigned>& id = m_curve[static_cast<std::size_t>(axis)];
    return id ? m_chart.GetSerie(*id) : nullptr;
}

void CChartViews::Redraw(const double* x, const std::array<const double*, kAxes>& y, unsigned count,
                         bool spectrum) {
    MeasurementRecord& r = m_measurement.record;
    const std::array<double*, kAxes> minimum{&r.xMin, &r.yMin, &r.zMin};
    const std::array<double*, kAxes> maximum{&r.xMax, &r.yMax, &r.zMax};
    // Forgetting what is shown comes first; RedrawWaveform and RedrawSpectrum record the new state
    // after Redraw returns.
    ForgetShown();
    m_chart.EnableRefresh(false);
    m_chart.RemoveAllSeries();
    // All series are gone, so the ids in m_labelled are stale; clearing them lets
    // AttachPointLabels register on the new series.
    m_labelled.clear();
    for (std::size_t axis = 0; axis < kAxes; ++axis) {
        // A hidden curve keeps its old id in m_curve, which no longer finds a series.
        if (!m_bShown[axis]) continue;
        chart::CChartLineSerie* serie = m_chart.CreateLineSerie();
        serie->SetSeriesOrdering(chart::CChartLineSerie::Ordering::None);
        serie->SetPoints(x, y[axis], count);
        serie->SetColor(m_colours[axis]);
        serie->SetWidth(kCurveWidth);
        m_curve[axis] = serie->GetSerieId();
        m_bEverDrawn[axis] = true;
        double lo = 0.0, hi = 0.0;
        // Extremes are written only when the series reports them; otherwise the record keeps its
        // last values.
        if (serie->GetSerieYMinMax(lo, hi)) {
            *minimum[axis] = lo;
            *maximum[axis] = hi;
        }
        // The table's peak-to-peak row then equals the spectrum's maximum.
        if (spectrum) *minimum[axis] = 0.0;
    }
    m_chart.EnableRefresh(true);
    // A pending ruler correction runs once the new series are in place.
    if (m_bRulersToKeepInRange) KeepRulersInRange();
}

void CChartViews::RedrawWaveform(HistorySource source) {
    // The cast gives both arms of the conditional the frozen copy's type.
    const AccelHistory& h = source == HistorySource::Live
                                ? static_cast<const AccelHistory&>(m_measurement.history)
                                : m_measurement.frozen;
    const int n = static_cast<int>(m_nDrawLength);
    Redraw(m_count.data(), {historyWindow(h, 0, n), historyWindow(h, 1, n), historyWindow(h, 2, n)},
           m_nDrawLength, false);
    // Only a live redraw notes what it showed; after a frozen one m_waveformShown stays empty, so
    // the next timer tick redraws live data.
    if (source == HistorySource::Live) m_waveformShown = CurrentLiveWaveform();
}

void CChartViews::RedrawSpectrum() {
    const auto& a = m_spectrum.amplitude;
    // fftLength / 2 points are drawn: a 4096-point FFT gives 2048.
    Redraw(m_spectrum.frequency.data(), {a[0].data(), a[1].data(), a[2].data()}, m_spectrum.fftLength / 2,
           true);
    m_spectrumShown = m_spectrum.analyses;
}

void CChartViews::OnRefreshTimer() {
    // The table refreshes on every tick; the spectrum view is not redrawn here.
    m_host.refreshValueTable();
    // Nothing arrived since the last redraw of the same: it would draw the same.
    if (m_view == ChartView::Waveform && m_waveformShown != CurrentLiveWaveform())
        RedrawWaveform(HistorySource::Live);
}

void CChartViews::RedrawAtOnce() {
    // The spectrum is redrawn through the window's message, the waveform from the history frozen
    // at the stop, never the live one.
    if (m_view == ChartView::Spectrum)
        m_host.sendSpectrumRedraw();
    else
        RedrawWaveform(HistorySource::Frozen);
}

void CChartViews::OnViewSwitch(int half) {
    ForgetShown();
    m_view = half == 1 ? ChartView::Spectrum : ChartView::Waveform;
    // Flagged before the redraw below, so that redraw already brings the rulers into the new
    // range.
    KeepRulersInRangeAfterRedraw();
    // While drawing, redraws are left to the timers.
    if (!m_bDrawing) RedrawAtOnce();
    m_host.refreshValueTable();
    if (chart::CChartStandardAxis* bottom = m_chart.GetBottomAxis())
        bottom->SetTitle(bottomAxisTitle(m_view));
    m_chart.RefreshCtrl();
}

void CChartViews::OnDrawLength(int sliderPos) {
    // Nothing is redrawn here; forgetting what is shown makes the next refresh tick redraw at the
    // new length.
    m_nDrawLength = drawLengthFromSlider(sliderPos);
    KeepRulersInRangeAfterRedraw();
}

void CChartViews::OnUnitChanged(AccelUnit unit) {
    // Only the title changes here; the rulers are corrected at the next redraw.
    KeepRulersInRangeAfterRedraw();
    if (chart::CChartStandardAxis* left = m_chart.GetLeftAxis()) left->SetTitle(leftAxisTitle(unit));
    m_chart.RefreshCtrl();
}

void CChartViews::AttachPointLabels() {
    for (int axis = 0; axis < kAxes; ++axis) {
        chart::CChartLineSerie* serie = Curve(axis);
        if (!m_bShown[static_cast<std::size_t>(axis)] || serie == nullptr) continue;
        // Stopped twice over the same curves: one listener, one balloon per click.
        if (std::find(m_labelled.begin(), m_labelled.end(), serie->GetSerieId()) != m_labelled.end())
            continue;
        serie->RegisterMouseListener(&m_seriesListener);
        m_labelled.push_back(serie->GetSerieId());
    }
}

void CChartViews::UpdateCursorReadout() {
    chart::CChartCrossHairCursor* cross = CrossHair();
    // While the cross-hair is off nothing is written; turning it off already blanked the readout.
    if (m_bCrossHairOff || cross == nullptr) return;
    // Ruler values are what their listeners last stored, so a removed ruler's last position still
    // counts.
    const double xr = m_vRulerListener.m_dX;
    // Kept so that a new horizontal ruler starts at this height.
    m_dLastHRuler = m_hRulerListener.m_dY;
    m_host.setReadout(
        formatCursorReadout(m_view, m_spectrum.outputRate, cross->GetX(), cross->GetY(), xr, m_dLastHRuler));
}

void CChartViews::KeepRulersInRangeAfterRedraw() {
    m_bRulersToKeepInRange = true;
    ForgetShown(); // the next timer redraws, even with nothing new
}

void CChartViews::KeepRulersInRange() {
    // Cleared first, so one change of ranges corrects the rulers once.
    m_bRulersToKeepInRange = false;
    bool moved = false;
    for (chart::CChartDragLineCursor* ruler : {HorizontalRuler(), VerticalRuler()})
        if (ruler != nullptr) moved = ruler->KeepWithinAxis() || moved;
    if (!moved) return;
    m_chart.RefreshCtrl();
    UpdateCursorReadout(); // measured from where the rulers now are
}

chart::CChartCrossHairCursor* CChartViews::CrossHair() const {
    // A missing cursor, or one of another kind, gives nullptr.
    return m_crossHair ? dynamic_cast<chart::CChartCrossHairCursor*>(m_chart.GetCursor(*m_crossHair))
                       : nullptr;
}

chart::CChartDragLineCursor* CChartViews::DragLine(const std::optional<unsigned>& id) const {
    return id ? dynamic_cast<chart::CChartDragLineCursor*>(m_chart.GetCursor(*id)) : nullptr;
}

chart::CChartDragLineCursor* CChartViews::HorizontalRuler() const {
    return DragLine(m_hRuler);
}

chart::CChartDragLineCursor* CChartViews::VerticalRuler() const {
    return DragLine(m_vRuler);
}

bool CChartViews::OnToolbarCommand(int command) {
    ForgetShown(); // a command may change the curves: the next timer draws anew
    switch (command) {
    case CmdStartDrawing:
        // While this is set the timers redraw; OnViewSwitch and OnCurve redraw at once only when
        // it is clear.
        m_bDrawing = true;
        m_host.setTimer(kTimerRefresh, kRefreshPeriodMs);
        m_host.setTimer(kTimerSpectrum, kSpectrumPeriodMs);
        return true;
    case CmdStopDrawing:
        m_bDrawing = false;
        m_host.killTimer(kTimerRefresh);
        m_host.killTimer(kTimerProbe);
        AttachPointLabels();
        freezeHistory(m_measurement);
        return true;
    case CmdShowMouse:
        m_chart.ShowMouseCursor(true);
        return true;
    case CmdCrossHair:
        OnCrossHair();
        return true;
    case CmdHorizontalRuler:
        OnHorizontalRuler();
        return true;
    case CmdVerticalRuler:
        OnVerticalRuler();
        return true;
    case CmdBottomAxis:
    case CmdLeftAxis: {
        // Both axis toggles share this case through a reference to the right flag.
        bool& shown = command == CmdBottomAxis ? m_bAbscissaShown : m_bOrdinateShown;
        shown = !shown;
        chart::CChartStandardAxis* axis =
            command == CmdBottomAxis ? m_chart.GetBottomAxis() : m_chart.GetLeftAxis();
        if (axis != nullptr) axis->SetVisible(shown);
        m_chart.RefreshCtrl();
        return true;
    }
    case CmdCurveX:
    case CmdCurveY:
    case CmdCurveZ:
        // The curve commands map to axes 0, 1 and 2 by their offset from CmdCurveX.
        OnCurve(command - CmdCurveX);
        return true;
    default:
        return false;
    }
}

void CChartViews::OnCrossHair() {
    // Turning the cross-hair on hides the mouse cursor; turning it off shows the mouse again,
    // removes the cursor and blanks the readout.
    if (m_bCrossHairOff) {
        m_chart.ShowMouseCursor(false);
        m_bCrossHairOff = false;
        chart::CChartCrossHairCursor* cross = m_chart.CreateCrossHairCursor();
        cross->SetColor(kCrossHairGrey);
        m_crossHair = cross->GetCursorId();
        m_chart.RefreshCtrl();
        return;
    }
    m_chart.ShowMouseCursor(true);
    m_bCrossHairOff = true;
    if (m_crossHair) m_chart.RemoveCursor(*m_crossHair);
    m_crossHair.reset();
    m_chart.RefreshCtrl();
    m_host.setReadout(CursorReadout{});
}

void CChartViews::OnHorizontalRuler() {
    if (m_bHRulerOff) {
        m_bHRulerOff = false;
        chart::CChartDragLineCursor* ruler = m_chart.CreateDragLineCursor(AxisPosition::Left);
        ruler->SetColor(kSienna);
        m_hRuler = ruler->GetCursorId();
        m_chart.RefreshCtrl();
        // Starts where UpdateCursorReadout last read the horizontal ruler, 0 before that.
        ruler->SetPosition(m_dLastHRuler);
        ruler->RegisterListener(&m_hRulerListener);
        return;
    }
    m_bHRulerOff = true;
    if (m_hRuler) m_chart.RemoveCursor(*m_hRuler);
    m_hRuler.reset();
    m_chart.RefreshCtrl();
}

void CChartViews::OnVerticalRuler() {
    if (m_bVRulerOff) {
        m_bVRulerOff = false;
        chart::CChartDragLineCursor* ruler = m_chart.CreateDragLineCursor(AxisPosition::Bottom);
        ruler->SetColor(kSienna);
        m_vRuler = ruler->GetCursorId();
        m_chart.RefreshCtrl();
        ruler->SetPosition(kVerticalRulerStart);
        ruler->RegisterListener(&m_vRulerListener);
        // The listener is seeded by hand, so a readout before any drag measures from 5.0 and the
        // last horizontal value.
        m_vRulerListener.m_dX = kVerticalRulerStart;
        m_vRulerListener.m_dY = m_dLastHRuler;
        return;
    }
    m_bVRulerOff = true;
    if (m_vRuler) m_chart.RemoveCursor(*m_vRuler);
    m_vRuler.reset();
    m_chart.RefreshCtrl();
}

// A curve that no redraw has made yet is left alone. Once drawn, hiding removes its
// series and showing brings it back: at once from the frozen data or the current
// spectrum while drawing is off, with the next redraw while it is on.
void CChartViews::OnCurve(int axis) {
    const auto i = static_cast<std::size_t>(axis);
    if (!m_bEverDrawn[i]) return;
    m_chart.EnableRefresh(false);
    if (m_bShown[i]) {
        m_bShown[i] = false;
        // The id stays in m_curve; Curve then finds no series.
        if (m_curve[i]) m_chart.RemoveSerie(*m_curve[i]);
    } else {
        m_bShown[i] = true;
        // While drawing, the curve comes back at the next redraw; the changed shown flags also
        // make the timer's check differ.
        if (!m_bDrawing) RedrawAtOnce();
    }
    m_chart.EnableRefresh(true);
}

bool CChartViews::FlagSet(int command) const {
    // The cross-hair and ruler tips follow their off flags, and the axis and curve tips follow
    // their shown flags.
    switch (command) {
    case CmdCrossHair:
        return m_bCrossHairOff;
    case CmdHorizontalRuler:
        return m_bHRulerOff;
    case CmdVerticalRuler:
        return m_bVRulerOff;
    case CmdBottomAxis:
        return m_bAbscissaShown;
    case CmdLeftAxis:
        return m_bOrdinateShown;
    case CmdCurveX:
    case CmdCurveY:
    case CmdCurveZ:
        return m_bShown[static_cast<std::size_t>(command - CmdCurveX)];
    default:
        return true;
    }
}

} // namespace kinetra
