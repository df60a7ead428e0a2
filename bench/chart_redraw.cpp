// One chart redraw, our chart kit against Qt Charts, side by side in one run: three
// 2048-point curves replaced (the point hand-over alone, then with painting the
// chart into an image at the window's default chart size and maximised).
//
//   build/platform/chart/kinetra-chart-bench            (QT_QPA_PLATFORM=offscreen)
//
// Both sides do what a waveform redraw needs: new points for three series from X
// and Y arrays, the Y extremes, axes that follow the data, and a picture.
#include "platform/chart/ChartCtrl.h"

#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QLineSeries>
#include <QPixmap>
#include <QValueAxis>

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace {

// Each curve has 2048 points, and x runs from 0 to 2047. That is why the Qt Charts X axis is set
// to 0..kPoints-1.
constexpr int kPoints = 2048;
constexpr int kCurves = 3;
// Curve a is drawn in kColours[a] on both sides, so the two pictures carry the same three colours.
const std::array<QColor, kCurves> kColours{QColor(255, 0, 0), QColor(0, 139, 0), QColor(0, 0, 0)};

// Curves that change from one redraw to the next, as live data does: a few frames
// made before timing starts, taken in turn.
struct Curves {
    // Next() wraps 7 back to 0, so a run cycles through the eight precomputed frames and never
    // computes data inside the timed loop.
    static constexpr int kFrames = 8;
    // Every curve and frame shares this one X array; only the Y arrays change between redraws.
    std::vector<double> x = std::vector<double>(kPoints);
    std::array<std::array<std::vector<double>, kCurves>, kFrames> frames;
    int frame = 0;

    Curves() {
        for (int i = 0; i < kPoints; ++i)
            x[i] = i;
        for (int f = 0; f < kFrames; ++f)
            for (int a = 0; a < kCurves; ++a) {
                frames[f][a].resize(kPoints);
                // Curve a has a sine of amplitude (a+1)*0.4, and each frame shifts it by 7
                // samples. A step term of 0.05*((i*7919)%13) lies between 0 and 0.6. For example,
                // at i=1 the term is 7919%13 = 2, giving 0.1.
                for (int i = 0; i < kPoints; ++i)
                    frames[f][a][i] =
                        (a + 1) * 0.4 * std::sin(0.01 * (a + 1) * (i + 7 * f)) + 0.05 * ((i * 7919) % 13);
            }
    }
    // Each benchmark calls this before its hand-over, so the first timed iteration already shows
    // frame 1 rather than frame 0.
    void Next() { frame = (frame + 1) % kFrames; }
    const std::vector<double>& Y(int axis) const { return frames[frame][axis]; }
};

// --- our kit ---

std::unique_ptr<kinetra::chart::CChartCtrl> MakeKitChart(QSize size) {
    using namespace kinetra::chart;
    auto chart = std::make_unique<CChartCtrl>();
    chart->resize(size);
    QFont font(QStringLiteral("Times New Roman"));
    font.setPointSizeF(10.5);
    for (AxisPosition position : {AxisPosition::Bottom, AxisPosition::Left}) {
        CChartStandardAxis* axis = chart->CreateStandardAxis(position);
        axis->SetAutomatic(true);
        axis->SetGridColor(QColor(189, 189, 189));
        axis->SetTitleFont(font);
        axis->SetTitle(position == AxisPosition::Bottom ? QStringLiteral("Count")
                                                        : QStringLiteral("Value   (g)"));
    }
    chart->SetEdgeType(4);
    return chart;
}

// The three series are removed and recreated on every call, not updated in place. The measured
// cost therefore includes creating them.
void KitHandOver(kinetra::chart::CChartCtrl& chart, const Curves& curves) {
    using namespace kinetra::chart;
    chart.EnableRefresh(false);
    chart.RemoveAllSeries();
    for (int a = 0; a < kCurves; ++a) {
        CChartLineSerie* serie = chart.CreateLineSerie();
        serie->SetSeriesOrdering(CChartLineSerie::Ordering::None);
        serie->SetPoints(curves.x.data(), curves.Y(a).data(), kPoints);
        serie->SetColor(kColours[a]);
        serie->SetWidth(1);
        double lo = 0.0, hi = 0.0;
        // These are the Y extremes the waveform redraw needs. DoNotOptimize keeps the compiler
        // from dropping the call as unused.
        serie->GetSerieYMinMax(lo, hi);
        benchmark::DoNotOptimize(lo);
        benchmark::DoNotOptimize(hi);
    }
    chart.EnableRefresh(true);
}

void KitPointHandOver(benchmark::State& state) {
    // This is the same size as the first Args pair of the redraw benchmarks, so the hand-over and
    // the redraw run on equal charts.
    auto chart = MakeKitChart({700, 230});
    Curves curves;
    for (auto _ : state) {
        curves.Next();
        KitHandOver(*chart, curves);
    }
}

void KitRedraw(benchmark::State& state) {
    // range(0) and range(1) are the width and height from each Args pair: {700, 230} and then
    // {1800, 700}.
    const QSize size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto chart = MakeKitChart(size);
    Curves curves;
    for (auto _ : state) {
        curves.Next();
        KitHandOver(*chart, curves);
        QImage image = chart->RenderImage(QRect(QPoint(0, 0), size));
        benchmark::DoNotOptimize(image.constBits());
    }
}

// --- Qt Charts ---

struct QtChart {
    // The view is built from this pointer, so chart must be declared before view. Members
    // initialise in declaration order, and swapping them would hand the view an uninitialised
    // pointer.
    QChart* chart = new QChart;
    QChartView view{chart};
    std::array<QLineSeries*, kCurves> series{};
    QValueAxis* axisX = new QValueAxis;
    QValueAxis* axisY = new QValueAxis;

    explicit QtChart(QSize size) {
        view.resize(size);
        chart->legend()->hide();
        chart->addAxis(axisX, Qt::AlignBottom);
        chart->addAxis(axisY, Qt::AlignLeft);
        axisX->setTitleText(QStringLiteral("Count"));
        axisY->setTitleText(QStringLiteral("Value   (g)"));
        for (int a = 0; a < kCurves; ++a) {
            series[a] = new QLineSeries;
            series[a]->setColor(kColours[a]);
            chart->addSeries(series[a]);
            // Each series is added to the chart before its axes are attached; Qt Charts only
            // attaches axes to a series the chart already holds.
            series[a]->attachAxis(axisX);
            series[a]->attachAxis(axisY);
        }
    }

    // The same work as ours: points from the arrays, Y extremes, axes to the data.
    void HandOver(const Curves& curves) {
        double lo = 0.0, hi = 0.0;
        for (int a = 0; a < kCurves; ++a) {
            // A fresh point list is built for every curve on every call. This mirrors the kit
            // copying the X and Y arrays in SetPoints.
            QList<QPointF> points;
            points.reserve(kPoints);
            for (int i = 0; i < kPoints; ++i)
                points.append(QPointF(curves.x[i], curves.Y(a)[i]));
            const auto [mn, mx] = std::minmax_element(curves.Y(a).begin(), curves.Y(a).end());
            // lo and hi are seeded from curve 0 and then widened. The shared Y axis therefore
            // spans all three curves together, not just the last one.
            lo = a == 0 ? *mn : std::min(lo, *mn);
            hi = a == 0 ? *mx : std::max(hi, *mx);
            series[a]->replace(points);
        }
        // x never changes between frames, so the X range is the same fixed span each time.
        axisX->setRange(0, kPoints - 1);
        axisY->setRange(lo, hi);
    }
};

void QtChartsPointHandOver(benchmark::State& state) {
    QtChart chart({700, 230});
    Curves curves;
    for (auto _ : state) {
        curves.Next();
        chart.HandOver(curves);
    }
}

void QtChartsRedraw(benchmark::State& state) {
    const QSize size(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    QtChart chart(size);
    Curves curves;
    for (auto _ : state) {
        curves.Next();
        chart.HandOver(curves);
        // grab() paints the whole view into a pixmap. Reading cacheKey keeps the result alive for
        // the benchmark.
        QPixmap picture = chart.view.grab();
        benchmark::DoNotOptimize(picture.cacheKey());
    }
}

BENCHMARK(KitPointHandOver)->Unit(benchmark::kMicrosecond);
BENCHMARK(QtChartsPointHandOver)->Unit(benchmark::kMicrosecond);
BENCHMARK(KitRedraw)->Args({700, 230})->Args({1800, 700})->Unit(benchmark::kMicrosecond);
BENCHMARK(QtChartsRedraw)->Args({700, 230})->Args({1800, 700})->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    // The offscreen platform is chosen only when the caller set none, so the bench runs without a
    // display. It has to be set before QApplication is constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // QApplication has already taken its own options out of argv. Any arguments Google Benchmark
    // does not recognise then end the run with exit code 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
