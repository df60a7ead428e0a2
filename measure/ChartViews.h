// The chart of the main window (control 1000) and its toolbar commands, apart from
// the window: the waveform and spectrum views with their redraws, the curves'
// extremes into the measurement record, the view switch, the draw length, the
// cross-hair, the two rulers, the axis and curve switches, the point labels shown
// after drawing has stopped, and the cursor readout.
//
// CChartViews works on a chart widget, the measurement and the spectrum state; what
// it needs of the window (timers, the spectrum redraw message, the value table, the
// readout labels) goes through ChartHost, so tests drive it with a chart of their own.
// Everything here runs on the window's thread.
//
//   redraws         every redraw replaces all series between one suspend and one
//                   resume of repainting, so the chart paints once; a hidden curve
//                   gets no series and its extremes keep their last values
//   curve handles   per axis the id of the series the last redraw made; an id whose
//                   series has gone finds nothing (the chart never reuses ids)
//   point labels    the series listener is registered with the curves on screen when
//                   drawing stops; series made afterwards carry none
#pragma once

#include "measure/Measurement.h"
#include "measure/Spectrum.h"
#include "platform/chart/ChartCtrl.h"

#include <QColor>
#include <QString>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace kinetra {

enum class ChartView { Waveform = 0, Spectrum = 1 };
// Where the waveform takes its samples: the live history or the copy frozen when
// drawing stopped.
enum class HistorySource { Live, Frozen };

inline constexpr unsigned kMinDrawLength = 10;
inline constexpr unsigned kMaxDrawLength = kHistoryWindow;
inline constexpr int kDrawLengthSliderMax = 100;

// floor(pos * 2048 / 100), never below 10.
unsigned drawLengthFromSlider(int pos);

// Axis titles.
QString leftAxisTitle(AccelUnit unit);   // "Value   (g)" / "Value   (m/s2)"
QString bottomAxisTitle(ChartView view); // "Count" / "Frequecy (HZ)"

// The four texts of the cursor readout (labels 1075 to 1078).
struct CursorReadout {
    QString xPos, yPos, xDiff, yDiff;
};
// cx, cy: the cross-hair's axis values; xr: the vertical ruler's X, yr: the
// horizontal ruler's Y. In the waveform view X values are sample numbers, shown in
// seconds at outputRate records per second; with no rate known (0) the X readouts
// show "--". The spectrum view shows X in Hz as it is.
CursorReadout formatCursorReadout(ChartView view, unsigned outputRate, double cx, double cy, double xr,
                                  double yr);

// The value of a point as a standard stream writes a double: 6 significant digits,
// fixed or exponent form, whichever is shorter ("0.5", "-1.25e-05").
QString balloonText(double value);

// What the chart views need of the main window.
class ChartHost {
public:
    virtual ~ChartHost() = default;
    // Sends WM_SPECTRUM_REDRAW to the window; the spectrum redraw has run on return.
    virtual void sendSpectrumRedraw() = 0;
    virtual void setTimer(int id, int periodMs) = 0;
    virtual void killTimer(int id) = 0;
    virtual void refreshValueTable() = 0;
    virtual void setReadout(const CursorReadout& texts) = 0;
};

// Keeps the last values its cursor reported.
class CCustomCursorListener : public chart::CChartCursorListener {
public:
    void OnCursorMoved(chart::CChartCursor* cursor, double xValue, double yValue) override;
    double m_dX = 0.0;
    double m_dY = 0.0;
};

// A left press on a point of a curve puts a balloon with the point's value on it.
class CCustomSeriesMouseListener : public chart::CChartSeriesMouseListener {
public:
    void OnMouseEventSeries(chart::SeriesMouseEvent event, QPoint point, chart::CChartLineSerie* serie,
                            unsigned pointIndex) override;
};

class CChartViews {
public:
    // colours: the curves of X, Y and Z. All references must outlive this object.
    CChartViews(chart::CChartCtrl& chart, MeasurementState& measurement, SpectrumState& spectrum,
                ChartHost& host, const std::array<QColor, kAxes>& colours);

    // Axes, colours, titles and edge, once at the window's initialisation.
    void Setup(AccelUnit unit);

    void RedrawWaveform(HistorySource source);
    // The handler of WM_SPECTRUM_REDRAW.
    void RedrawSpectrum();
    // Timer 1: the value table, then the live waveform when it is the view.
    void OnRefreshTimer();
    // Button 1002: half 0 waveform, 1 spectrum.
    void OnViewSwitch(int half);
    // Slider 1052 moved: the length the next waveform redraw uses.
    void OnDrawLength(int sliderPos);
    // The unit radios: the left axis title.
    void OnUnitChanged(AccelUnit unit);

    // The drawing flag as acquisition sets it (start and stop of acquisition).
    void SetDrawing(bool on) { m_bDrawing = on; }
    // Registers the point listener with the series of every shown curve.
    void AttachPointLabels();
    // Timer 4: the readout labels, while the cross-hair is on.
    void UpdateCursorReadout();

    // A toolbar command other than "Generate picture"; false for any other id.
    bool OnToolbarCommand(int command);
    // Whether the flag that decides the tip of command is set (true for commands
    // without one).
    bool FlagSet(int command) const;

    // State, for the window and for tests.
    ChartView View() const { return m_view; }
    // The chart shows the spectrum of that analysis (SpectrumState::analyses).
    bool ShowsSpectrumOf(std::uint64_t analyses) const { return m_spectrumShown == analyses; }
    unsigned DrawLength() const { return m_nDrawLength; }
    bool Drawing() const { return m_bDrawing; }
    bool CurveShown(int axis) const { return m_bShown[static_cast<std::size_t>(axis)]; }
    // The series of the axis's curve, nullptr when there is none.
    chart::CChartLineSerie* Curve(int axis) const;
    bool CrossHairOn() const { return !m_bCrossHairOff; }
    chart::CChartCrossHairCursor* CrossHair() const;
    chart::CChartDragLineCursor* HorizontalRuler() const;
    chart::CChartDragLineCursor* VerticalRuler() const;
    const CCustomCursorListener& HorizontalRulerListener() const { return m_hRulerListener; }
    const CCustomCursorListener& VerticalRulerListener() const { return m_vRulerListener; }
    double LastHorizontalRulerValue() const { return m_dLastHRuler; }
    chart::CChartCtrl& Chart() { return m_chart; }

private:
    void Redraw(const double* x, const std::array<const double*, kAxes>& y, unsigned count, bool spectrum);
    void RedrawAtOnce(); // the current view while drawing is off
    void OnCrossHair();
    void OnHorizontalRuler();
    void OnVerticalRuler();
    void OnCurve(int axis);
    // After a change that gives the axes new ranges (view, draw length, unit): the
    // next redraw puts a ruler left outside its axis's new range back inside it.
    void KeepRulersInRangeAfterRedraw();
    void KeepRulersInRange();
    chart::CChartDragLineCursor* DragLine(const std::optional<unsigned>& id) const;

    chart::CChartCtrl& m_chart;
    MeasurementState& m_measurement;
    SpectrumState& m_spectrum;
    ChartHost& m_host;
    std::array<QColor, kAxes> m_colours;
    std::array<double, kHistoryWindow> m_count{}; // 0, 1, 2, ...: the waveform's X values

    ChartView m_view = ChartView::Waveform;
    unsigned m_nDrawLength = kMaxDrawLength;
    bool m_bDrawing = false;
    std::array<bool, kAxes> m_bShown{true, true, true};
    std::array<std::optional<unsigned>, kAxes> m_curve{}; // curve handles
    std::array<bool, kAxes> m_bEverDrawn{};               // a redraw has made the curve once
    std::vector<unsigned> m_labelled;                     // series that carry the point listener

    bool m_bCrossHairOff = true;
    bool m_bHRulerOff = true;
    bool m_bVRulerOff = true;
    bool m_bAbscissaShown = true;
    bool m_bOrdinateShown = true;
    std::optional<unsigned> m_crossHair, m_hRuler, m_vRuler;
    double m_dLastHRuler = 0.0;
    bool m_bRulersToKeepInRange = false; // set by a change of the axes' ranges, until the next redraw
    CCustomCursorListener m_hRulerListener, m_vRulerListener;
    CCustomSeriesMouseListener m_seriesListener;

    // What the curves show now, so that a timer's redraw of the same is skipped:
    // the live waveform (records taken, length, curves shown), or a spectrum.
    struct LiveWaveform {
        std::uint64_t records;
        unsigned length;
        std::array<bool, kAxes> shown;
        bool operator==(const LiveWaveform&) const = default;
    };
    std::optional<LiveWaveform> m_waveformShown;
    std::optional<std::uint64_t> m_spectrumShown;
    LiveWaveform CurrentLiveWaveform() const { return {m_measurement.records, m_nDrawLength, m_bShown}; }
    void ForgetShown() {
        m_waveformShown.reset();
        m_spectrumShown.reset();
    }
};

} // namespace kinetra
