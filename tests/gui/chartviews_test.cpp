// The chart's views and toolbar commands on a chart widget of their own: the draw
// length, the waveform and spectrum redraws with the extremes they put into the
// record, the view switch, timer 1's refresh, Start and Stop drawing, the curve and
// axis switches, the unit title, the cursor readout, and - with real mouse events on
// the widget - the rulers, the cross-hair and the point balloons.
#include "app/ToolbarDlg.h"
#include "measure/ChartViews.h"
#include "serial/Acquisition.h"

#include <QRegularExpression>
#include <QTest>

#include <cmath>
#include <functional>
#include <map>
#include <memory>

using namespace kinetra;
using namespace kinetra::chart;

Q_DECLARE_METATYPE(kinetra::ChartView)
Q_DECLARE_METATYPE(kinetra::AccelUnit)

namespace {

constexpr int kChartWidth = 700;
constexpr int kChartHeight = 300;

// What the chart views asked of the window.
struct FakeHost final : ChartHost {
    CChartViews* views = nullptr;
    int spectrumRedraws = 0;
    int tableRefreshes = 0;
    int readouts = 0;
    CursorReadout readout;
    std::map<int, int> timers; // running timers: id -> period

    void sendSpectrumRedraw() override {
        ++spectrumRedraws;
        views->RedrawSpectrum(); // as the window's message handler does
    }
    void setTimer(int id, int periodMs) override { timers[id] = periodMs; }
    void killTimer(int id) override { timers.erase(id); }
    void refreshValueTable() override { ++tableRefreshes; }
    void setReadout(const CursorReadout& texts) override {
        ++readouts;
        readout = texts;
    }
};

const std::array<QColor, kAxes> kColours{QColor(255, 0, 0), QColor(0, 139, 0), QColor(0, 0, 0)};

struct Fixture {
    MeasurementState m;
    SpectrumState s;
    FakeHost host;
    CChartCtrl chart;
    CChartViews views{chart, m, s, host, kColours};

    Fixture() {
        host.views = &views;
        views.Setup(AccelUnit::G);
        chart.resize(kChartWidth, kChartHeight);
    }
    void record(double x, double y, double z) {
        MeasurementRecord r = m.record;
        r.xAcc = x;
        r.yAcc = y;
        r.zAcc = z;
        updateMeasurement(m, r);
    }
    void records(int n, double x, double y, double z) {
        for (int i = 0; i < n; ++i)
            record(x, y, z);
    }
    std::array<double, 6> extremes() const {
        const MeasurementRecord& r = m.record;
        return {r.xMin, r.xMax, r.yMin, r.yMax, r.zMin, r.zMax};
    }
    double lastY(int axis) const {
        const CChartLineSerie* serie = views.Curve(axis);
        return serie->GetPoint(serie->GetPointsCount() - 1).y();
    }
    // The widget pixel of an axis value pair.
    QPoint pixel(double x, double y) const {
        return QPoint(static_cast<int>(std::lround(chart.GetBottomAxis()->ValueToScreen(x))),
                      static_cast<int>(std::lround(chart.GetLeftAxis()->ValueToScreen(y))));
    }
    // The axis value that one pixel spans on an axis.
    static double pixelSpan(const CChartStandardAxis* axis) {
        return std::abs(axis->ScreenToValue(100) - axis->ScreenToValue(101));
    }
    void show() {
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
    }
};

std::unique_ptr<Fixture> makeFixture() {
    return std::make_unique<Fixture>();
}

double number(const QString& text, const QString& prefix, const QString& unit) {
    const QRegularExpression re(
        QStringLiteral("^%1(-?\\d+\\.\\d{3})%2$")
            .arg(QRegularExpression::escape(prefix), QRegularExpression::escape(unit)));
    const QRegularExpressionMatch match = re.match(text);
    return match.hasMatch() ? match.captured(1).toDouble() : std::nan("");
}

} // namespace

class ChartViewsTest : public QObject {
    Q_OBJECT
private slots:
    void drawLengthFromSliderPosition_data() {
        QTest::addColumn<int>("position");
        QTest::addColumn<unsigned>("length");
        QTest::newRow("0: the minimum") << 0 << 10u;
        QTest::newRow("1") << 1 << 20u;
        QTest::newRow("50") << 50 << 1024u;
        QTest::newRow("100") << 100 << 2048u;
    }
    void drawLengthFromSliderPosition() {
        QFETCH(int, position);
        QFETCH(unsigned, length);
        QCOMPARE(drawLengthFromSlider(position), length);
        auto f = makeFixture();
        f->records(30, 1.0, 1.0, 1.0);
        f->views.OnDrawLength(position);
        f->views.RedrawWaveform(HistorySource::Live);
        for (int axis = 0; axis < kAxes; ++axis)
            QCOMPARE(f->views.Curve(axis)->GetPointsCount(), length);
    }

    // Before the window is full, its older part is 0.0 and counts in the extremes.
    void waveformExtremesCountTheLeadingZeros() {
        auto f = makeFixture();
        for (int i = 0; i < 100; ++i)
            f->record(0.5 + 0.001 * i, -0.25 - 0.001 * i, 1.0);
        f->views.RedrawWaveform(HistorySource::Live);
        const double xLast = 0.5 + 0.001 * 99, yLast = -0.25 - 0.001 * 99;
        QCOMPARE(f->extremes(), (std::array<double, 6>{0.0, xLast, yLast, 0.0, 0.0, 1.0}));
        QCOMPARE(f->views.Curve(0)->GetPoint(0), QPointF(0, 0));
        QCOMPARE(f->views.Curve(0)->GetPoint(2047), QPointF(2047, xLast));
        for (int axis = 0; axis < kAxes; ++axis)
            QCOMPARE(f->views.Curve(axis)->Color(), kColours[static_cast<std::size_t>(axis)]);
        // The last ten samples only: no zero among them.
        f->views.OnDrawLength(0);
        f->views.RedrawWaveform(HistorySource::Live);
        QCOMPARE(f->m.record.xMin, 0.5 + 0.001 * 90);
        QCOMPARE(f->m.record.zMin, 1.0);
        QCOMPARE(f->views.Curve(0)->GetPoint(9), QPointF(9, xLast));
    }

    // The minimum is 0 and so peak-to-peak equals the maximum, the 0 Hz bin included;
    // the curve is fftLength / 2 bins against the frequency axis.
    void spectrumExtremes() {
        auto f = makeFixture();
        f->s.fftLength = 64;
        f->s.outputRate = 100;
        fillFrequencyAxis(f->s, 32);
        for (std::size_t axis = 0; axis < kAxes; ++axis) {
            auto& a = f->s.amplitude[axis];
            std::fill(a.begin(), a.end(), 0.2 + 0.1 * static_cast<double>(axis));
            a[5] = 1.0;
            a[32] = 9.0; // beyond the curve
        }
        f->s.amplitude[0][0] = 3.0; // the 0 Hz bin is the largest of X
        f->views.RedrawSpectrum();
        QCOMPARE(f->extremes(), (std::array<double, 6>{0.0, 3.0, 0.0, 1.0, 0.0, 1.0}));
        const CChartLineSerie* x = f->views.Curve(0);
        QCOMPARE(x->GetPointsCount(), 32u);
        QCOMPARE(x->GetPoint(5), QPointF(5 * 100.0 / 64, 1.0));
        QCOMPARE(x->GetPoint(31).x(), 31 * 100.0 / 64);
    }

    // A redraw with every curve hidden removes every series and leaves the extremes.
    void hiddenCurvesKeepTheirExtremes() {
        auto f = makeFixture();
        f->records(50, 0.5, 0.6, 0.7);
        f->views.RedrawWaveform(HistorySource::Live);
        for (int command : {CmdCurveX, CmdCurveY, CmdCurveZ})
            f->views.OnToolbarCommand(command);
        QCOMPARE(f->chart.GetSeriesCount(), std::size_t{0});
        const auto before = f->extremes();
        f->records(50, 5.0, -5.0, 9.0);
        f->views.OnRefreshTimer();
        QCOMPARE(f->chart.GetSeriesCount(), std::size_t{0});
        QCOMPARE(f->extremes(), before);
        f->views.RedrawSpectrum();
        QCOMPARE(f->extremes(), before);
    }

    // With drawing stopped the view switch redraws at once: the current spectrum,
    // and back in the waveform view the frozen samples, not the live ones.
    void viewSwitchWhileDrawingIsOff() {
        auto f = makeFixture();
        f->records(40, 1.0, 1.0, 1.0);
        f->views.OnToolbarCommand(CmdStopDrawing); // freezes the history
        f->records(40, 2.0, 2.0, 2.0);
        f->s.amplitude[1][3] = 0.75;
        f->views.OnViewSwitch(1);
        QCOMPARE(f->views.View(), ChartView::Spectrum);
        QCOMPARE(f->host.spectrumRedraws, 1);
        QCOMPARE(f->views.Curve(1)->GetPointsCount(), f->s.fftLength / 2);
        QCOMPARE(f->m.record.yMax, 0.75);
        QCOMPARE(f->chart.GetBottomAxis()->Title(), QString("Frequecy (HZ)"));
        QCOMPARE(f->host.tableRefreshes, 1);

        f->views.OnViewSwitch(0);
        QCOMPARE(f->views.View(), ChartView::Waveform);
        QCOMPARE(f->host.spectrumRedraws, 1);
        for (int axis = 0; axis < kAxes; ++axis)
            QCOMPARE(f->lastY(axis), 1.0);
        QCOMPARE(f->m.record.xMax, 1.0);
        QCOMPARE(f->chart.GetBottomAxis()->Title(), QString("Count"));
        QCOMPARE(f->host.tableRefreshes, 2);
    }

    // With drawing on the switch only changes the title; the next tick or analysis
    // draws the new view.
    void viewSwitchWhileDrawing() {
        auto f = makeFixture();
        f->views.SetDrawing(true);
        f->records(40, 1.0, 1.0, 1.0);
        f->views.OnRefreshTimer();
        const unsigned id = f->views.Curve(0)->GetSerieId();
        f->views.OnViewSwitch(1);
        QCOMPARE(f->host.spectrumRedraws, 0);
        QCOMPARE(f->views.Curve(0)->GetSerieId(), id);
        QCOMPARE(f->chart.GetBottomAxis()->Title(), QString("Frequecy (HZ)"));
        // Timer 1 in the spectrum view refreshes the table only.
        const int refreshes = f->host.tableRefreshes;
        f->views.OnRefreshTimer();
        QCOMPARE(f->host.tableRefreshes, refreshes + 1);
        QCOMPARE(f->views.Curve(0)->GetSerieId(), id);
    }

    // With nothing new the timers draw nothing: the waveform stays as drawn until a
    // record arrives, the draw length changes or a toolbar command runs; the spectrum
    // is analysed and redrawn only when a record, its length or its rate is new.
    void nothingNewIsNotDrawnAgain() {
        auto f = makeFixture();
        f->views.SetDrawing(true);
        f->records(40, 1.0, 1.0, 1.0);
        f->views.OnRefreshTimer();
        const auto drawn = [&] { return f->views.Curve(0)->GetSerieId(); };
        unsigned id = drawn();
        f->views.OnRefreshTimer();
        QCOMPARE(drawn(), id);
        const auto drawsAgainAfter = [&](const std::function<void()>& change) {
            change();
            f->views.OnRefreshTimer();
            const bool again = drawn() != id;
            id = drawn();
            return again;
        };
        QVERIFY(drawsAgainAfter([&] { f->record(2.0, 2.0, 2.0); }));
        QCOMPARE(f->lastY(0), 2.0);
        QVERIFY(drawsAgainAfter([&] { f->views.OnDrawLength(10); }));
        QVERIFY(drawsAgainAfter([&] { f->views.OnToolbarCommand(CmdCurveY); }));
        QVERIFY(!drawsAgainAfter([] {}));

        // The spectrum: timer 6 as the window runs it.
        f->views.OnViewSwitch(1);
        const auto spectrumTick = [&] {
            spectrumAnalysisOfNewData(f->s, f->m.history, f->m.record, f->m.records);
            if (!f->views.ShowsSpectrumOf(f->s.analyses)) f->host.sendSpectrumRedraw();
        };
        spectrumTick();
        QCOMPARE(f->s.analyses, std::uint64_t(1));
        QCOMPARE(f->host.spectrumRedraws, 1);
        spectrumTick();
        QCOMPARE(f->s.analyses, std::uint64_t(1));
        QCOMPARE(f->host.spectrumRedraws, 1);
        f->record(3.0, 3.0, 3.0);
        spectrumTick();
        QCOMPARE(f->s.analyses, std::uint64_t(2));
        QCOMPARE(f->host.spectrumRedraws, 2);
        f->s.outputRate = 100; // the rate tick measured a new rate
        spectrumTick();
        QCOMPARE(f->s.analyses, std::uint64_t(3));
        // Back to the waveform and to the spectrum: drawn anew from the same analysis.
        f->views.OnViewSwitch(0);
        f->views.OnRefreshTimer();
        f->views.OnViewSwitch(1);
        spectrumTick();
        QCOMPARE(f->s.analyses, std::uint64_t(3));
        QCOMPARE(f->host.spectrumRedraws, 4);
    }

    void startAndStopDrawing() {
        auto f = makeFixture();
        f->host.timers = {{kTimerProbe, kProbeDelayMs}, {kTimerTrace, kTracePeriodMs}};
        f->views.OnToolbarCommand(CmdStartDrawing);
        QVERIFY(f->views.Drawing());
        QCOMPARE(f->host.timers, (std::map<int, int>{{kTimerProbe, kProbeDelayMs},
                                                     {kTimerRefresh, kRefreshPeriodMs},
                                                     {kTimerTrace, kTracePeriodMs},
                                                     {kTimerSpectrum, kSpectrumPeriodMs}}));
        f->records(10, 3.0, 3.0, 3.0);
        f->views.OnToolbarCommand(CmdStopDrawing);
        QVERIFY(!f->views.Drawing());
        // Timers 1 and 0 stop; the analysis goes on.
        QCOMPARE(f->host.timers,
                 (std::map<int, int>{{kTimerTrace, kTracePeriodMs}, {kTimerSpectrum, kSpectrumPeriodMs}}));
        f->records(10, 4.0, 4.0, 4.0);
        f->views.RedrawWaveform(HistorySource::Frozen);
        QCOMPARE(f->lastY(0), 3.0);
    }

    // Before any redraw there is no curve to switch: nothing changes.
    void curveSwitchesBeforeAnyRedraw() {
        auto f = makeFixture();
        for (int command : {CmdCurveX, CmdCurveY, CmdCurveZ}) {
            QVERIFY(f->views.OnToolbarCommand(command));
            QVERIFY(f->views.FlagSet(command));
        }
        for (int axis = 0; axis < kAxes; ++axis)
            QVERIFY(f->views.CurveShown(axis));
        QCOMPARE(f->chart.GetSeriesCount(), std::size_t{0});
        QCOMPARE(f->host.spectrumRedraws, 0);
    }

    // Hide X, then show X: with drawing off the curve comes back at once from the
    // frozen samples (or the current spectrum); with drawing on at the next redraw.
    void hideAndShowACurve() {
        auto f = makeFixture();
        f->records(20, 1.5, 1.0, 1.0);
        f->views.OnToolbarCommand(CmdStopDrawing);
        f->records(20, 2.5, 2.0, 2.0);
        f->views.RedrawWaveform(HistorySource::Frozen);

        f->views.OnToolbarCommand(CmdCurveX);
        QVERIFY(!f->views.FlagSet(CmdCurveX));
        QVERIFY(f->views.Curve(0) == nullptr);
        QCOMPARE(f->chart.GetSeriesCount(), std::size_t{2});
        f->views.OnToolbarCommand(CmdCurveX);
        QVERIFY(f->views.FlagSet(CmdCurveX));
        QVERIFY(f->views.Curve(0) != nullptr);
        QCOMPARE(f->lastY(0), 1.5);

        // The spectrum view asks for the spectrum redraw.
        f->views.OnViewSwitch(1);
        f->views.OnToolbarCommand(CmdCurveY);
        QVERIFY(f->views.Curve(1) == nullptr);
        const int redraws = f->host.spectrumRedraws;
        f->views.OnToolbarCommand(CmdCurveY);
        QCOMPARE(f->host.spectrumRedraws, redraws + 1);
        QVERIFY(f->views.Curve(1) != nullptr);

        // Drawing on: back with the next tick.
        f->views.OnViewSwitch(0);
        f->views.OnToolbarCommand(CmdStartDrawing);
        f->views.OnToolbarCommand(CmdCurveZ);
        f->views.OnToolbarCommand(CmdCurveZ);
        QVERIFY(f->views.Curve(2) == nullptr);
        f->views.OnRefreshTimer();
        QCOMPARE(f->lastY(2), 2.0);
    }

    void axisSwitches() {
        auto f = makeFixture();
        for (int command : {CmdBottomAxis, CmdLeftAxis}) {
            const CChartStandardAxis* axis =
                command == CmdBottomAxis ? f->chart.GetBottomAxis() : f->chart.GetLeftAxis();
            f->views.OnToolbarCommand(command);
            QVERIFY(!axis->IsVisible());
            QVERIFY(!f->views.FlagSet(command));
            f->views.OnToolbarCommand(command);
            QVERIFY(axis->IsVisible());
            QVERIFY(f->views.FlagSet(command));
        }
    }

    void setUpAndUnitTitles() {
        auto f = makeFixture();
        QVERIFY(f->chart.GetBottomAxis()->IsAutomatic());
        QVERIFY(f->chart.GetLeftAxis()->IsAutomatic());
        QCOMPARE(f->chart.GetLeftAxis()->Title(), QString("Value   (g)"));
        QCOMPARE(f->chart.GetBottomAxis()->Title(), QString("Count"));
        f->views.OnUnitChanged(AccelUnit::Mps2);
        QCOMPARE(f->chart.GetLeftAxis()->Title(), QString("Value   (m/s2)"));
        f->views.OnUnitChanged(AccelUnit::G);
        QCOMPARE(f->chart.GetLeftAxis()->Title(), QString("Value   (g)"));
    }

    void readoutTexts_data() {
        QTest::addColumn<ChartView>("view");
        QTest::addColumn<unsigned>("rate");
        QTest::addColumn<QList<double>>("values"); // cx, cy, xr, yr
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("waveform: seconds")
            << ChartView::Waveform << 50u << QList<double>{100, 0.25, 5, -0.5}
            << QStringList{"xPos:2.000s", "yPos:0.250g", "xDiff:1.900s", "yDiff:0.750g"};
        QTest::newRow("waveform: ruler right of the cross-hair")
            << ChartView::Waveform << 1000u << QList<double>{5, -1.2345, 1505, 0}
            << QStringList{"xPos:0.005s", "yPos:-1.234g", "xDiff:1.500s", "yDiff:1.234g"};
        QTest::newRow("spectrum: hertz")
            << ChartView::Spectrum << 50u << QList<double>{12.5, 0.4, 5, 0}
            << QStringList{"xPos:12.500HZ", "yPos:0.400g", "xDiff:7.500HZ", "yDiff:0.400g"};
        QTest::newRow("waveform: no rate")
            << ChartView::Waveform << 0u << QList<double>{100, 0.25, 5, 0}
            << QStringList{"xPos:--", "yPos:0.250g", "xDiff:--", "yDiff:0.250g"};
        QTest::newRow("spectrum: no rate")
            << ChartView::Spectrum << 0u << QList<double>{0, 0.25, 5, 0}
            << QStringList{"xPos:0.000HZ", "yPos:0.250g", "xDiff:5.000HZ", "yDiff:0.250g"};
    }
    void readoutTexts() {
        QFETCH(ChartView, view);
        QFETCH(unsigned, rate);
        QFETCH(QList<double>, values);
        QFETCH(QStringList, texts);
        const CursorReadout r = formatCursorReadout(view, rate, values[0], values[1], values[2], values[3]);
        QCOMPARE((QStringList{r.xPos, r.yPos, r.xDiff, r.yDiff}), texts);
    }

    void balloonTexts_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("short fixed") << 0.5 << "0.5";
        QTest::newRow("integer") << -2.0 << "-2";
        QTest::newRow("six digits") << 0.1 + 0.2 << "0.3";
        QTest::newRow("small fixed") << 0.0001234 << "0.0001234";
        QTest::newRow("small exponent") << 0.00001 << "1e-05";
        QTest::newRow("large exponent") << 1234567.0 << "1.23457e+06";
    }
    void balloonTexts() {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(balloonText(value), text);
    }

    // Dragging each ruler with the mouse moves it, and its listener holds what the
    // chart reports: (position, 0) for the vertical ruler, (0, position) for the
    // horizontal one. The horizontal ruler comes back where it was left.
    void rulersFollowTheMouse() {
        auto f = makeFixture();
        for (int i = 0; i < 2048; ++i)
            f->record(std::sin(i * 0.01), 0.0, 0.0);
        f->views.RedrawWaveform(HistorySource::Live);
        f->show();

        f->views.OnToolbarCommand(CmdVerticalRuler);
        QVERIFY(!f->views.FlagSet(CmdVerticalRuler));
        CChartDragLineCursor* vertical = f->views.VerticalRuler();
        QVERIFY(vertical != nullptr);
        QCOMPARE(vertical->GetPosition(), 5.0);
        QCOMPARE(vertical->Color(), QColor(160, 82, 45));
        QCOMPARE(f->views.VerticalRulerListener().m_dX, 5.0);
        const QPoint from = f->pixel(5.0, 0.0);
        const QPoint to = f->pixel(1000.0, 0.0);
        QTest::mousePress(&f->chart, Qt::LeftButton, {}, from);
        QTest::mouseMove(&f->chart, to);
        QTest::mouseRelease(&f->chart, Qt::LeftButton, {}, to);
        const double xSpan = Fixture::pixelSpan(f->chart.GetBottomAxis());
        QVERIFY2(std::abs(vertical->GetPosition() - 1000.0) <= 2 * xSpan,
                 qPrintable(QString::number(vertical->GetPosition())));
        QCOMPARE(f->views.VerticalRulerListener().m_dX, vertical->GetPosition());
        QCOMPARE(f->views.VerticalRulerListener().m_dY, 0.0);

        f->views.OnToolbarCommand(CmdHorizontalRuler);
        CChartDragLineCursor* horizontal = f->views.HorizontalRuler();
        QVERIFY(horizontal != nullptr);
        QCOMPARE(horizontal->GetPosition(), 0.0); // the first time
        const QPoint down = f->pixel(1500.0, 0.0);
        const QPoint up = f->pixel(1500.0, 0.5);
        QTest::mousePress(&f->chart, Qt::LeftButton, {}, down);
        QTest::mouseMove(&f->chart, up);
        QTest::mouseRelease(&f->chart, Qt::LeftButton, {}, up);
        const double ySpan = Fixture::pixelSpan(f->chart.GetLeftAxis());
        QVERIFY2(std::abs(horizontal->GetPosition() - 0.5) <= 2 * ySpan,
                 qPrintable(QString::number(horizontal->GetPosition())));
        QCOMPARE(f->views.HorizontalRulerListener().m_dX, 0.0);
        QCOMPARE(f->views.HorizontalRulerListener().m_dY, horizontal->GetPosition());
        // The vertical ruler did not move.
        QVERIFY(std::abs(vertical->GetPosition() - 1000.0) <= 2 * xSpan);

        // The readout reads the ruler's last value; off and on again, it starts there.
        const double left = horizontal->GetPosition();
        f->views.OnToolbarCommand(CmdCrossHair);
        f->views.UpdateCursorReadout();
        f->views.OnToolbarCommand(CmdHorizontalRuler);
        QVERIFY(f->views.HorizontalRuler() == nullptr);
        f->views.OnToolbarCommand(CmdHorizontalRuler);
        QCOMPARE(f->views.HorizontalRuler()->GetPosition(), left);
        // The vertical ruler always starts at 5.
        f->views.OnToolbarCommand(CmdVerticalRuler);
        f->views.OnToolbarCommand(CmdVerticalRuler);
        QCOMPARE(f->views.VerticalRuler()->GetPosition(), 5.0);
        QCOMPARE(f->views.VerticalRulerListener().m_dY, left);
    }

    // A change that gives the axes new ranges (view switch, draw length, unit switch)
    // leaves no ruler outside them: at the next redraw a ruler beyond its axis's new
    // range is put back at the nearer end, where it can be seen and grabbed, and the
    // readout measures from there. A ruler inside the new range stays put.
    void rulersComeBackIntoRange_data() {
        QTest::addColumn<QString>("change");
        QTest::newRow("view switch") << QStringLiteral("view");
        QTest::newRow("draw length") << QStringLiteral("length");
        QTest::newRow("unit switch") << QStringLiteral("unit");
    }
    void rulersComeBackIntoRange() {
        QFETCH(QString, change);
        auto f = makeFixture();
        const double amplitude = change == u"unit" ? 9.81 : 1.0; // m/s2 first, then g
        for (int i = 0; i < 2048; ++i)
            f->record(amplitude * std::sin(i * 0.01), 0.0, 0.0);
        f->views.SetDrawing(change != u"view");
        f->views.RedrawWaveform(HistorySource::Live);
        f->views.OnToolbarCommand(CmdCrossHair);
        f->views.OnToolbarCommand(CmdVerticalRuler);
        f->views.OnToolbarCommand(CmdHorizontalRuler);
        CChartDragLineCursor* vertical = f->views.VerticalRuler();
        CChartDragLineCursor* horizontal = f->views.HorizontalRuler();
        vertical->SetPosition(1500.0);
        horizontal->SetPosition(0.8 * amplitude);

        if (change == u"view") {
            f->s.amplitude[0][3] = 0.2;
            f->views.OnViewSwitch(1); // drawing off: the spectrum is drawn at once
        } else if (change == u"length") {
            f->views.OnDrawLength(5);                  // a few dozen samples
            QCOMPARE(vertical->GetPosition(), 1500.0); // until the next redraw
            f->views.OnRefreshTimer();
        } else {
            f->views.OnUnitChanged(AccelUnit::G);
            for (int i = 0; i < 2048; ++i)
                f->record(std::sin(i * 0.01), 0.0, 0.0);
            f->views.OnRefreshTimer();
        }
        double xLo = 0, xHi = 0, yLo = 0, yHi = 0;
        f->chart.GetBottomAxis()->GetMinMax(xLo, xHi);
        f->chart.GetLeftAxis()->GetMinMax(yLo, yHi);
        if (change != u"unit") QCOMPARE(vertical->GetPosition(), xHi);
        if (change != u"length") QCOMPARE(horizontal->GetPosition(), yHi);
        QVERIFY(xLo <= vertical->GetPosition() && vertical->GetPosition() <= xHi);
        QVERIFY(yLo <= horizontal->GetPosition() && horizontal->GetPosition() <= yHi);
        QCOMPARE(f->views.VerticalRulerListener().m_dX, vertical->GetPosition());
        QCOMPARE(f->views.HorizontalRulerListener().m_dY, horizontal->GetPosition());
        // The readout measures from where the rulers now are.
        f->views.UpdateCursorReadout();
        const CChartCrossHairCursor* cross = f->views.CrossHair();
        const double yDiff = std::abs(cross->GetY() - horizontal->GetPosition());
        QVERIFY2(std::abs(number(f->host.readout.yDiff, "yDiff:", "g") - yDiff) < 0.0006,
                 qPrintable(f->host.readout.yDiff));

        // A ruler inside the new range is left where it is.
        const double x = vertical->GetPosition(), y = horizontal->GetPosition();
        if (change == u"view") {
            f->views.OnViewSwitch(1);
        } else {
            if (change == u"length")
                f->views.OnDrawLength(5);
            else
                f->views.OnUnitChanged(AccelUnit::G);
            f->views.OnRefreshTimer();
        }
        QCOMPARE(vertical->GetPosition(), x);
        QCOMPARE(horizontal->GetPosition(), y);
    }

    // The cross-hair's readout for a known pointer position, in both views and both
    // units (the Y unit text is "g" whatever the unit); nothing while it is off, and
    // empty labels once it is switched off.
    void crossHairReadout_data() {
        QTest::addColumn<ChartView>("view");
        QTest::addColumn<AccelUnit>("unit");
        QTest::newRow("waveform, g") << ChartView::Waveform << AccelUnit::G;
        QTest::newRow("waveform, m/s2") << ChartView::Waveform << AccelUnit::Mps2;
        QTest::newRow("spectrum, g") << ChartView::Spectrum << AccelUnit::G;
        QTest::newRow("spectrum, m/s2") << ChartView::Spectrum << AccelUnit::Mps2;
    }
    void crossHairReadout() {
        QFETCH(ChartView, view);
        QFETCH(AccelUnit, unit);
        auto f = makeFixture();
        f->views.OnUnitChanged(unit);
        f->s.outputRate = 100;
        f->s.fftLength = 256;
        fillFrequencyAxis(f->s, 128);
        for (std::size_t i = 0; i < 129; ++i)
            f->s.amplitude[0][i] = 0.01 * static_cast<double>(i % 50);
        for (int i = 0; i < 2048; ++i)
            f->record(std::sin(i * 0.01), 0.0, 0.0);
        if (view == ChartView::Spectrum)
            f->views.OnViewSwitch(1);
        else
            f->views.RedrawWaveform(HistorySource::Live);
        f->show();

        f->views.UpdateCursorReadout();
        QCOMPARE(f->host.readouts, 0); // off: the labels are left alone

        f->views.OnToolbarCommand(CmdVerticalRuler); // at 5
        f->views.OnToolbarCommand(CmdCrossHair);
        QVERIFY(!f->views.FlagSet(CmdCrossHair));
        QVERIFY(!f->chart.IsMouseCursorShown());
        QCOMPARE(f->views.CrossHair()->Color(), QColor(85, 85, 85));
        const double x = view == ChartView::Spectrum ? 30.0 : 700.0;
        const double y = 0.25;
        // The pointer may rest where an earlier chart left it: come from elsewhere.
        QTest::mouseMove(&f->chart, f->pixel(x, y) + QPoint(9, 9));
        QTest::mouseMove(&f->chart, f->pixel(x, y));
        f->views.UpdateCursorReadout();
        QCOMPARE(f->host.readouts, 1);
        const CursorReadout& r = f->host.readout;
        const double xSpan = Fixture::pixelSpan(f->chart.GetBottomAxis());
        const double ySpan = Fixture::pixelSpan(f->chart.GetLeftAxis());
        const bool seconds = view == ChartView::Waveform;
        const QString xUnit = seconds ? "s" : "HZ";
        const double scale = seconds ? 1.0 / 100 : 1.0;
        const double tolerance = 2 * xSpan * scale + 0.001;
        QVERIFY2(std::abs(number(r.xPos, "xPos:", xUnit) - x * scale) <= tolerance, qPrintable(r.xPos));
        QVERIFY2(std::abs(number(r.xDiff, "xDiff:", xUnit) - (x - 5.0) * scale) <= tolerance,
                 qPrintable(r.xDiff));
        QVERIFY2(std::abs(number(r.yPos, "yPos:", "g") - y) <= 2 * ySpan + 0.001, qPrintable(r.yPos));
        QVERIFY2(std::abs(number(r.yDiff, "yDiff:", "g") - y) <= 2 * ySpan + 0.001, qPrintable(r.yDiff));

        f->views.OnToolbarCommand(CmdCrossHair);
        QVERIFY(f->chart.IsMouseCursorShown());
        QVERIFY(f->views.CrossHair() == nullptr);
        QCOMPARE((QStringList{f->host.readout.xPos, f->host.readout.yPos, f->host.readout.xDiff,
                              f->host.readout.yDiff}),
                 (QStringList{"", "", "", ""}));
        const int readouts = f->host.readouts;
        f->views.UpdateCursorReadout();
        QCOMPARE(f->host.readouts, readouts);
    }

    // A click on a curve point shows a balloon after Stop drawing; not while drawing,
    // and not on series that a later redraw made.
    void pointBalloons() {
        auto f = makeFixture();
        f->views.OnToolbarCommand(CmdStartDrawing);
        for (int i = 0; i < 2048; ++i)
            f->record(0.5, -0.5, 0.0);
        f->views.OnRefreshTimer();
        f->show();
        const QPoint onX = f->pixel(1000.0, 0.5);

        QTest::mouseClick(&f->chart, Qt::LeftButton, {}, onX);
        QCOMPARE(f->views.Curve(0)->BalloonCount(), std::size_t{0});

        f->views.OnToolbarCommand(CmdStopDrawing);
        QTest::mouseClick(&f->chart, Qt::LeftButton, {}, onX);
        QCOMPARE(f->views.Curve(0)->BalloonCount(), std::size_t{1});
        QCOMPARE(f->views.Curve(1)->BalloonCount(), std::size_t{0});
        // Stopped twice: still one balloon per click.
        f->views.OnToolbarCommand(CmdStopDrawing);
        QTest::mouseClick(&f->chart, Qt::LeftButton, {}, f->pixel(1200.0, 0.5));
        QCOMPARE(f->views.Curve(0)->BalloonCount(), std::size_t{2});
        // A right click shows none.
        QTest::mouseClick(&f->chart, Qt::RightButton, {}, f->pixel(1400.0, 0.5));
        QCOMPARE(f->views.Curve(0)->BalloonCount(), std::size_t{2});

        // The view switch redraws from the frozen samples: new series, no listener.
        f->views.OnViewSwitch(0);
        QCOMPARE(f->views.Curve(0)->BalloonCount(), std::size_t{0});
        QTest::mouseClick(&f->chart, Qt::LeftButton, {}, onX);
        QCOMPARE(f->views.Curve(0)->BalloonCount(), std::size_t{0});
    }
};

QTEST_MAIN(ChartViewsTest)
#include "chartviews_test.moc"
