// The chart widget: curves where they belong on the exported image, one repaint per
// suspended change, extremes, removal by id, and the cursors, series listeners and
// balloons driven with real mouse events.
#include "OffscreenScreen.h"
#include "platform/chart/ChartCtrl.h"

#include <QApplication>
#include <QDir>
#include <QImageReader>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

using namespace kinetra::chart;

namespace {

const QColor kRed(255, 0, 0), kGreen(0, 139, 0), kBlack(0, 0, 0), kGrey(189, 189, 189);
const QColor kSienna(160, 82, 45), kCrossGrey(85, 85, 85);

// A chart set up as the program sets it up, at the window's default chart size.
std::unique_ptr<CChartCtrl> MakeChart(QSize size = {700, 230}) {
    auto chart = std::make_unique<CChartCtrl>();
    chart->resize(size);
    CChartStandardAxis* bottom = chart->CreateStandardAxis(AxisPosition::Bottom);
    CChartStandardAxis* left = chart->CreateStandardAxis(AxisPosition::Left);
    chart->SetBorderColor(Qt::black);
    chart->SetBackColor(Qt::white);
    chart->SetBackGradient(false);
    QFont font(QStringLiteral("Times New Roman"));
    font.setPointSizeF(10.5);
    for (CChartStandardAxis* axis : {bottom, left}) {
        axis->SetAutomatic(true);
        axis->SetAxisColor(Qt::black);
        axis->SetTextColor(Qt::black);
        axis->SetGridColor(kGrey);
        axis->SetTitleFont(font);
        axis->SetTitleColor(Qt::black);
    }
    left->SetTitle(QStringLiteral("Value   (g)"));
    bottom->SetTitle(QStringLiteral("Count"));
    chart->SetEdgeType(4);
    return chart;
}

CChartLineSerie* AddSeries(CChartCtrl& chart, const std::vector<double>& x, const std::vector<double>& y,
                           QColor colour) {
    CChartLineSerie* serie = chart.CreateLineSerie();
    serie->SetSeriesOrdering(CChartLineSerie::Ordering::None);
    serie->SetPoints(x.data(), y.data(), static_cast<unsigned>(x.size()));
    serie->SetColor(colour);
    serie->SetWidth(1);
    return serie;
}

std::vector<double> Count(std::size_t n) {
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = double(i);
    return x;
}

std::vector<double> Sine(std::size_t n, double amplitude, double offset, double period) {
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i)
        y[i] = offset + amplitude * std::sin(2.0 * std::numbers::pi * i / period);
    return y;
}

// Rows of one plot column in which the image has exactly that colour.
std::vector<int> RowsOf(const QImage& image, const QRect& plot, int column, QColor colour) {
    std::vector<int> rows;
    for (int row = plot.top(); row <= plot.bottom(); ++row)
        if (image.pixelColor(column, row) == colour) rows.push_back(row);
    return rows;
}

bool HasColourIn(const QImage& image, const QRect& area, QColor colour) {
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (image.pixelColor(x, y) == colour) return true;
    return false;
}

struct CursorRecorder : CChartCursorListener {
    std::vector<std::pair<double, double>> moves;
    void OnCursorMoved(CChartCursor*, double x, double y) override { moves.emplace_back(x, y); }
};

struct SeriesRecorder : CChartSeriesMouseListener {
    struct Event {
        SeriesMouseEvent event;
        unsigned serie;
        unsigned index;
    };
    std::vector<Event> events;
    void OnMouseEventSeries(SeriesMouseEvent event, QPoint, CChartLineSerie* serie, unsigned index) override {
        events.push_back({event, serie->GetSerieId(), index});
    }
};

} // namespace

class ChartKitTest : public QObject {
    Q_OBJECT

    // A shown chart with one sine over 0..100 × -1..1, ready for the mouse.
    std::unique_ptr<CChartCtrl> ShownChart() {
        auto chart = MakeChart();
        AddSeries(*chart, Count(101), Sine(101, 1.0, 0.0, 100.0), kRed);
        chart->show();
        if (!QTest::qWaitForWindowExposed(chart.get())) return nullptr;
        return chart;
    }

private slots:
    // Each curve colour alone: in every pixel column of the plot the curve covers the
    // rows its samples map to, and nothing far from them.
    void aSineOfEachColourDrawsInItsRowsAndColumns_data() {
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<double>("amplitude");
        QTest::addColumn<double>("offset");
        QTest::newRow("X red") << kRed << 1.0 << 0.0;
        QTest::newRow("Y green") << kGreen << 0.5 << 0.2;
        QTest::newRow("Z black") << kBlack << 9.81 << -3.0;
    }
    void aSineOfEachColourDrawsInItsRowsAndColumns() {
        QFETCH(QColor, colour);
        QFETCH(double, amplitude);
        QFETCH(double, offset);
        auto chart = MakeChart();
        const std::vector<double> x = Count(2048), y = Sine(2048, amplitude, offset, 512.0);
        AddSeries(*chart, x, y, colour);

        const QRect rect(0, 0, 800, 360);
        const QImage image = chart->RenderImage(rect);
        const QRect plot = chart->ImagePlotArea(rect);
        QVERIFY(plot.width() > 600 && plot.height() > 250);
        // The automatic range is the data's extremes: the first sample in the left
        // column, the last in the right one, the crest in the top row and the
        // trough in the bottom one.
        const auto columnOf = [&](double xv) { return plot.left() + xv / 2047.0 * (plot.width() - 1); };
        const auto rowOf = [&](double yv) {
            return plot.bottom() - (yv - (offset - amplitude)) / (2 * amplitude) * (plot.height() - 1);
        };
        std::vector<std::pair<double, double>> expected(plot.width(), {1e9, -1e9});
        for (std::size_t i = 0; i < x.size(); ++i) {
            auto& [lo, hi] = expected[std::lround(columnOf(x[i])) - plot.left()];
            lo = std::min(lo, rowOf(y[i]));
            hi = std::max(hi, rowOf(y[i]));
        }
        int checked = 0;
        for (int c = 1; c + 1 < plot.width(); ++c) {
            const std::vector<int> rows = RowsOf(image, plot, plot.left() + c, colour);
            QVERIFY2(!rows.empty(), qPrintable(QString("column %1 has no curve").arg(c)));
            const double lo = std::min({expected[c - 1].first, expected[c].first, expected[c + 1].first});
            const double hi = std::max({expected[c - 1].second, expected[c].second, expected[c + 1].second});
            QVERIFY2(rows.front() >= std::floor(lo) - 1 && rows.back() <= std::ceil(hi) + 1,
                     qPrintable(QString("column %1: rows %2..%3, expected within %4..%5")
                                    .arg(c)
                                    .arg(rows.front())
                                    .arg(rows.back())
                                    .arg(lo)
                                    .arg(hi)));
            if (expected[c].first < 1e9) {
                QVERIFY(rows.front() <= std::ceil(expected[c].first) + 1);
                QVERIFY(rows.back() >= std::floor(expected[c].second) - 1);
                ++checked;
            }
        }
        QVERIFY(checked > plot.width() / 2);
        // Crest and trough reach the plot's top and bottom rows.
        QVERIFY(HasColourIn(image, QRect(plot.left(), plot.top(), plot.width(), 1), colour));
        QVERIFY(HasColourIn(image, QRect(plot.left(), plot.bottom(), plot.width(), 1), colour));
        // Nothing of the curve outside the plot.
        QVERIFY(!HasColourIn(image, QRect(0, 0, plot.left() - 1, image.height()), colour) ||
                colour == kBlack);
        QVERIFY(!HasColourIn(image, QRect(0, 0, image.width(), plot.top() - 1), colour) || colour == kBlack);
    }

    // A single sample standing out of 2048 reaches its row at 300 pixels wide.
    void aOneSampleSpikeShowsAt300PixelsWide_data() {
        QTest::addColumn<int>("at");
        QTest::addColumn<double>("value");
        QTest::newRow("up") << 1234 << 4.0;
        QTest::newRow("down") << 5 << -4.0;
        QTest::newRow("last sample") << 2047 << 4.0;
    }
    void aOneSampleSpikeShowsAt300PixelsWide() {
        QFETCH(int, at);
        QFETCH(double, value);
        auto chart = MakeChart();
        std::vector<double> y = Sine(2048, 0.2, 0.0, 100.0);
        y[at] = value;
        // A second curve holds the range open on the other side.
        AddSeries(*chart, Count(2048), y, kRed);
        const std::vector<double> other(2048, -value);
        AddSeries(*chart, Count(2048), other, kGreen);

        const QRect rect(0, 0, 300, 200);
        const QImage image = chart->RenderImage(rect);
        const QRect plot = chart->ImagePlotArea(rect);
        const int spikeRow = value > 0 ? plot.top() : plot.bottom() - 1; // and the row next to it
        const int column = std::lround(plot.left() + at / 2047.0 * (plot.width() - 1));
        // The spike's own column (±1) reaches the extreme row.
        QVERIFY(HasColourIn(image, QRect(column - 1, spikeRow, 3, 2), kRed));
    }

    void renderedImageIs32BitWithTheBackgroundAllRound() {
        auto chart = MakeChart();
        chart->SetBackColor(QColor(250, 240, 230));
        AddSeries(*chart, Count(2048), Sine(2048, 1.0, 0.0, 300.0), kRed);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("chart.png"));
        QVERIFY(chart->SaveAsImage(file, QRect(0, 0, 800, 360)));
        QImageReader reader(file);
        QCOMPARE(reader.format(), QByteArray("png"));
        const QImage saved = reader.read();
        QCOMPARE(saved.size(), QSize(800, 360));
        QCOMPARE(saved.depth(), 32);
        QVERIFY(saved.hasAlphaChannel());
        // The 3-pixel strip round the chart is background only.
        for (const QRect& strip :
             {QRect(0, 0, 800, 3), QRect(0, 357, 800, 3), QRect(0, 0, 3, 360), QRect(797, 0, 3, 360)})
            for (int y = strip.top(); y <= strip.bottom(); ++y)
                for (int x = strip.left(); x <= strip.right(); ++x)
                    QCOMPARE(saved.pixelColor(x, y), QColor(250, 240, 230));
        // The image does not follow the widget's size.
        chart->resize(300, 100);
        QCOMPARE(chart->RenderImage(QRect(0, 0, 800, 360)).size(), QSize(800, 360));
        // A folder that does not exist: no file, and the caller is told.
        QVERIFY(
            !chart->SaveAsImage(dir.filePath(QStringLiteral("missing/chart.png")), QRect(0, 0, 800, 360)));
    }

    // A fixed range narrower than the data, and sizes down to nothing: the curve is
    // cut at the plot's frame and nothing is drawn outside the image.
    void curvesStayInsideThePlot() {
        auto chart = MakeChart();
        AddSeries(*chart, Count(2048), Sine(2048, 3.0, 0.0, 400.0), kRed);
        chart->GetLeftAxis()->SetMinMax(-1.0, 1.0);
        chart->GetBottomAxis()->SetMinMax(100.0, 1000.0);
        const QRect rect(0, 0, 800, 360);
        const QImage image = chart->RenderImage(rect);
        const QRect plot = chart->ImagePlotArea(rect);
        QVERIFY(HasColourIn(image, QRect(plot.left(), plot.top(), plot.width(), 1), kRed));
        QVERIFY(HasColourIn(image, QRect(plot.left(), plot.bottom(), plot.width(), 1), kRed));
        QImage outside = image;
        QPainter(&outside).fillRect(plot, Qt::white);
        QVERIFY(!HasColourIn(outside, outside.rect(), kRed));

        for (QSize size : {QSize(1, 1), QSize(8, 8), QSize(40, 20)}) {
            const QImage small = chart->RenderImage(QRect(QPoint(0, 0), size));
            QCOMPARE(small.size(), size);
        }
        chart->resize(12, 6);
        chart->show();
        QVERIFY(QTest::qWaitForWindowExposed(chart.get()));
        QTRY_VERIFY(chart->PaintCount() > 0);
    }

    void extremesFollowTheVisibleSeries() {
        auto chart = MakeChart();
        CChartLineSerie* empty = chart->CreateLineSerie();
        double lo = 7.0, hi = 8.0;
        QVERIFY(!empty->GetSerieYMinMax(lo, hi));
        QCOMPARE(lo, 7.0);
        QCOMPARE(hi, 8.0);

        const std::vector<double> flat(2048, 0.0);
        std::vector<double> partly = Sine(2048, 0.5, 1.0, 64.0);
        std::fill(partly.begin(), partly.begin() + 1000, 0.0); // a history not yet full
        CChartLineSerie* serie = AddSeries(*chart, Count(2048), partly, kRed);
        QVERIFY(serie->GetSerieYMinMax(lo, hi));
        QCOMPARE(lo, 0.0);
        QCOMPARE(hi, 1.5);

        // The axes show the data's range; with every series hidden or removed they
        // keep it.
        double axisLo = 0.0, axisHi = 0.0;
        chart->GetLeftAxis()->GetMinMax(axisLo, axisHi);
        QCOMPARE(axisLo, 0.0);
        QCOMPARE(axisHi, 1.5);
        serie->SetVisible(false);
        chart->GetLeftAxis()->GetMinMax(axisLo, axisHi);
        QCOMPARE(axisHi, 1.5);
        chart->RemoveAllSeries();
        chart->GetLeftAxis()->GetMinMax(axisLo, axisHi);
        QCOMPARE(axisLo, 0.0);
        QCOMPARE(axisHi, 1.5);
        chart->GetBottomAxis()->GetMinMax(axisLo, axisHi);
        QCOMPARE(axisHi, 2047.0);
        // A flat curve still gets a range to draw in.
        AddSeries(*chart, Count(2048), flat, kRed);
        chart->GetLeftAxis()->GetMinMax(axisLo, axisHi);
        QVERIFY(axisLo < 0.0 && axisHi > 0.0);
    }

    void pointsAreCopiedAndKeptInTheGivenOrder() {
        auto chart = MakeChart();
        std::vector<double> x{3.0, 1.0, 2.0}, y{30.0, 10.0, 20.0};
        CChartLineSerie* serie = chart->CreateLineSerie();
        serie->SetSeriesOrdering(CChartLineSerie::Ordering::None);
        serie->SetPoints(x.data(), y.data(), 3);
        x[0] = y[0] = -1.0; // the caller's arrays change: the series does not
        QCOMPARE(serie->GetPointsCount(), 3u);
        QCOMPARE(serie->GetPoint(0), QPointF(3.0, 30.0));
        QCOMPARE(serie->GetPoint(2), QPointF(2.0, 20.0));
        QCOMPARE(serie->GetPoint(3), QPointF(0.0, 0.0));
        // Ordered by X, the default, sorts them.
        CChartLineSerie* sorted = chart->CreateLineSerie();
        sorted->SetPoints(x.data(), y.data(), 3);
        QCOMPARE(sorted->GetPoint(0), QPointF(-1.0, -1.0));
        QCOMPARE(sorted->GetPoint(2), QPointF(2.0, 20.0));
    }

    void removedObjectsAreGoneByIdAndIdsAreNeverReused() {
        auto chart = MakeChart();
        CChartLineSerie* a = AddSeries(*chart, Count(10), Sine(10, 1, 0, 10), kRed);
        CChartLineSerie* b = AddSeries(*chart, Count(10), Sine(10, 1, 0, 10), kGreen);
        const unsigned idA = a->GetSerieId(), idB = b->GetSerieId();
        CChartDragLineCursor* ruler = chart->CreateDragLineCursor(AxisPosition::Bottom);
        const unsigned rulerId = ruler->GetCursorId();
        QVERIFY(idA != idB && rulerId != idA && rulerId != idB);

        chart->RemoveSerie(idA);
        QCOMPARE(chart->GetSerie(idA), nullptr);
        QCOMPARE(chart->GetSerie(idB), b);
        QCOMPARE(chart->GetSeriesCount(), std::size_t{1});
        chart->RemoveSerie(idA); // a second time, and an id never given: nothing
        chart->RemoveSerie(12345);
        chart->RemoveCursor(rulerId);
        QCOMPARE(chart->GetCursor(rulerId), nullptr);
        chart->RemoveCursor(rulerId);

        chart->RemoveAllSeries();
        QCOMPARE(chart->GetSerie(idB), nullptr);
        CChartLineSerie* c = chart->CreateLineSerie();
        CChartCrossHairCursor* cross = chart->CreateCrossHairCursor();
        for (unsigned old : {idA, idB, rulerId}) {
            QVERIFY(c->GetSerieId() != old);
            QVERIFY(cross->GetCursorId() != old);
        }
    }

    // A redraw between suspend and resume (nested as a redraw inside a switch
    // handler nests) reaches the screen in exactly one paint.
    void aSuspendedRedrawPaintsOnce() {
        auto chart = ShownChart();
        QVERIFY(chart);
        QTRY_VERIFY(chart->PaintCount() > 0);
        QTest::qWait(0);
        const unsigned before = chart->PaintCount();

        chart->EnableRefresh(false);
        chart->EnableRefresh(false);
        chart->RemoveAllSeries();
        const std::vector<double> x = Count(2048);
        for (QColor colour : {kRed, kGreen, kBlack}) {
            CChartLineSerie* serie = AddSeries(*chart, x, Sine(2048, 1.0, 0.0, 300.0), colour);
            double lo, hi;
            serie->GetSerieYMinMax(lo, hi);
        }
        chart->GetBottomAxis()->SetTitle(QStringLiteral("Frequecy (HZ)"));
        chart->RefreshCtrl();
        chart->EnableRefresh(true);
        QCoreApplication::processEvents();
        QCOMPARE(chart->PaintCount(), before);

        chart->EnableRefresh(true);
        QTRY_COMPARE(chart->PaintCount(), before + 1);
        QTest::qWait(50);
        QCOMPARE(chart->PaintCount(), before + 1);

        // A resume with nothing changed paints nothing; an extra resume is harmless.
        chart->EnableRefresh(false);
        chart->EnableRefresh(true);
        chart->EnableRefresh(true);
        QTest::qWait(50);
        QCOMPARE(chart->PaintCount(), before + 1);
    }

    // Each ruler is dragged with the mouse and tells its listener its position in
    // the slot of its axis.
    void draggingARulerMovesItAndReportsItsPosition_data() {
        QTest::addColumn<bool>("vertical");
        QTest::newRow("vertical line on the bottom axis") << true;
        QTest::newRow("horizontal line on the left axis") << false;
    }
    void draggingARulerMovesItAndReportsItsPosition() {
        QFETCH(bool, vertical);
        auto chart = ShownChart();
        QVERIFY(chart);
        CChartStandardAxis* axis = vertical ? chart->GetBottomAxis() : chart->GetLeftAxis();
        CChartDragLineCursor* ruler =
            chart->CreateDragLineCursor(vertical ? AxisPosition::Bottom : AxisPosition::Left);
        ruler->SetColor(kSienna);
        CursorRecorder listener;
        ruler->RegisterListener(&listener);
        ruler->SetPosition(vertical ? 20.0 : 0.25);
        QCOMPARE(listener.moves.size(), std::size_t{1});

        const QRect plot = chart->PlotArea();
        const int along = static_cast<int>(std::lround(axis->ValueToScreen(ruler->GetPosition())));
        const QPoint grab =
            vertical ? QPoint(along + 2, plot.center().y()) : QPoint(plot.center().x(), along - 2);
        const QPoint drop = vertical ? QPoint(plot.left() + plot.width() * 3 / 4, plot.top() + 10)
                                     : QPoint(plot.left() + 10, plot.top() + plot.height() / 5);
        // A press away from the line does not take it.
        const QPoint away =
            vertical ? QPoint(along + 40, plot.center().y()) : QPoint(plot.center().x(), along + 40);
        QTest::mousePress(chart.get(), Qt::LeftButton, {}, away);
        QTest::mouseMove(chart.get(), drop);
        QTest::mouseRelease(chart.get(), Qt::LeftButton, {}, drop);
        QCOMPARE(listener.moves.size(), std::size_t{1});

        listener.moves.clear();
        QTest::mousePress(chart.get(), Qt::LeftButton, {}, grab);
        QTest::mouseMove(chart.get(), (grab + drop) / 2);
        QTest::mouseMove(chart.get(), drop);
        QTest::mouseRelease(chart.get(), Qt::LeftButton, {}, drop);
        const double expected = axis->ScreenToValue(vertical ? drop.x() : drop.y());
        QVERIFY(listener.moves.size() >= 2);
        const auto [x, y] = listener.moves.back();
        if (vertical) {
            QCOMPARE(x, expected);
            QCOMPARE(y, 0.0);
        } else {
            QCOMPARE(x, 0.0);
            QCOMPARE(y, expected);
        }
        QCOMPARE(ruler->GetPosition(), expected);
        // After the release, moving the mouse leaves it where it was dropped.
        QTest::mouseMove(chart.get(), plot.center());
        QCOMPARE(ruler->GetPosition(), expected);
        // And the image shows it there.
        const QImage image = chart->grab().toImage();
        const int line = static_cast<int>(std::lround(axis->ValueToScreen(expected)));
        if (vertical)
            QCOMPARE(image.pixelColor(line, plot.top() + 3), kSienna);
        else
            QCOMPARE(image.pixelColor(plot.right() - 3, line), kSienna);
    }

    void theCrossHairKeepsTheValuesUnderThePointer() {
        auto chart = ShownChart();
        QVERIFY(chart);
        CChartCrossHairCursor* cross = chart->CreateCrossHairCursor();
        cross->SetColor(kCrossGrey);
        CursorRecorder listener;
        cross->RegisterListener(&listener);
        const QRect plot = chart->PlotArea();
        const QPoint at(plot.left() + plot.width() / 4, plot.top() + plot.height() / 3);
        QTest::mouseMove(chart.get(), at);
        const double x = chart->GetBottomAxis()->ScreenToValue(at.x());
        const double y = chart->GetLeftAxis()->ScreenToValue(at.y());
        QCOMPARE(cross->GetX(), x);
        QCOMPARE(cross->GetY(), y);
        QVERIFY(std::abs(x - 25.0) < 0.5);
        QVERIFY(std::abs(y - 1.0 / 3.0) < 0.05);
        QVERIFY(!listener.moves.empty());
        QCOMPARE(listener.moves.back(), std::make_pair(x, y));

        // Drawn on screen and in the image while the pointer is over the plot.
        const QImage screen = chart->grab().toImage();
        QCOMPARE(screen.pixelColor(at.x(), plot.bottom() - 2), kCrossGrey);
        QCOMPARE(screen.pixelColor(plot.right() - 2, at.y()), kCrossGrey);
        QVERIFY(HasColourIn(chart->RenderImage(QRect(0, 0, 800, 360)), QRect(0, 0, 800, 360), kCrossGrey));

        // Outside the plot the values stay as they were.
        QTest::mouseMove(chart.get(), QPoint(2, 2));
        QCOMPARE(cross->GetX(), x);
        QCOMPARE(cross->GetY(), y);
    }

    void theMousePointerHidesOverThePlotWhenSwitchedOff() {
        auto chart = ShownChart();
        QVERIFY(chart);
        QVERIFY(chart->IsMouseCursorShown());
        chart->ShowMouseCursor(false);
        QVERIFY(!chart->IsMouseCursorShown());
        QTest::mouseMove(chart.get(), chart->PlotArea().center());
        QCOMPARE(chart->cursor().shape(), Qt::BlankCursor);
        chart->ShowMouseCursor(true);
        QTest::mouseMove(chart.get(), chart->PlotArea().center() + QPoint(1, 1));
        QVERIFY(chart->cursor().shape() != Qt::BlankCursor);
    }

    // A press within a few pixels of a point tells that series' listeners the index
    // of the nearest point; a press far from every point tells nobody.
    void aPressNearAPointGivesItsIndex() {
        auto chart = MakeChart();
        chart->show();
        QVERIFY(QTest::qWaitForWindowExposed(chart.get()));
        // Points 10 units apart on 0..100: many pixels between neighbours.
        std::vector<double> x, y;
        for (int i = 0; i <= 10; ++i) {
            x.push_back(10.0 * i);
            y.push_back(i % 2 ? 1.0 : -1.0);
        }
        CChartLineSerie* listened = AddSeries(*chart, x, y, kRed);
        CChartLineSerie* silent = AddSeries(*chart, x, std::vector<double>(11, 0.0), kGreen);
        SeriesRecorder recorder;
        listened->RegisterMouseListener(&recorder);
        CChartStandardAxis* bottom = chart->GetBottomAxis();
        CChartStandardAxis* left = chart->GetLeftAxis();
        const auto pixelOf = [&](int i) {
            return QPoint(std::lround(bottom->ValueToScreen(x[i])), std::lround(left->ValueToScreen(y[i])));
        };

        QTest::mouseClick(chart.get(), Qt::LeftButton, {}, pixelOf(3) + QPoint(2, 2));
        QTest::mouseClick(chart.get(), Qt::RightButton, {}, pixelOf(6));
        // Between two points, far from both; and on the silent series only.
        QTest::mouseClick(chart.get(), Qt::LeftButton, {}, (pixelOf(4) + pixelOf(5)) / 2);
        QTest::mouseClick(chart.get(), Qt::LeftButton, {},
                          QPoint(pixelOf(4).x(), std::lround(left->ValueToScreen(0.0))));

        QCOMPARE(recorder.events.size(), std::size_t{4});
        const SeriesRecorder::Event expected[] = {
            {SeriesMouseEvent::LeftButtonDown, listened->GetSerieId(), 3},
            {SeriesMouseEvent::LeftButtonUp, listened->GetSerieId(), 3},
            {SeriesMouseEvent::RightButtonDown, listened->GetSerieId(), 6},
            {SeriesMouseEvent::RightButtonUp, listened->GetSerieId(), 6}};
        for (std::size_t i = 0; i < 4; ++i) {
            QCOMPARE(recorder.events[i].event, expected[i].event);
            QCOMPARE(recorder.events[i].serie, expected[i].serie);
            QCOMPARE(recorder.events[i].index, expected[i].index);
        }
        Q_UNUSED(silent);
    }

    // A listener that puts a balloon on the point it is told of, as the program's
    // does: the balloon shows on screen and in the image, and goes with its series.
    void balloonsShowAndLiveAsLongAsTheirSeries() {
        auto chart = MakeChart();
        chart->show();
        QVERIFY(QTest::qWaitForWindowExposed(chart.get()));
        const std::vector<double> x = Count(101), y = Sine(101, 1.0, 0.0, 100.0);
        CChartLineSerie* serie = AddSeries(*chart, x, y, kRed);
        struct Labeller : CChartSeriesMouseListener {
            void OnMouseEventSeries(SeriesMouseEvent event, QPoint, CChartLineSerie* s, unsigned i) override {
                if (event == SeriesMouseEvent::LeftButtonDown && i != kNoPoint)
                    s->CreateBalloonLabel(i, QString::number(s->GetPoint(i).y()));
            }
        } labeller;
        serie->RegisterMouseListener(&labeller);
        const QImage plain = chart->RenderImage(QRect(0, 0, 800, 360));

        const QPoint at(std::lround(chart->GetBottomAxis()->ValueToScreen(50.0)),
                        std::lround(chart->GetLeftAxis()->ValueToScreen(y[50])));
        QTest::mouseClick(chart.get(), Qt::LeftButton, {}, at);
        QCOMPARE(serie->BalloonCount(), std::size_t{1});
        QVERIFY(chart->RenderImage(QRect(0, 0, 800, 360)) != plain);
        const QImage screen = chart->grab().toImage();
        QVERIFY(HasColourIn(screen, QRect(at - QPoint(80, 60), QSize(160, 120)), QColor(255, 255, 225)));

        serie->CreateBalloonLabel(5000, QStringLiteral("nowhere")); // no such point
        QCOMPARE(serie->BalloonCount(), std::size_t{1});

        chart->RemoveAllSeries();
        CChartLineSerie* next = AddSeries(*chart, x, y, kRed);
        QCOMPARE(next->BalloonCount(), std::size_t{0});
        QCOMPARE(chart->RenderImage(QRect(0, 0, 800, 360)), plain);
    }

    // A balloon kept by SetPoints at a point whose new value is not finite has no
    // place: it is not drawn, and shows again once its point is back.
    void aBalloonAtANonFinitePointIsNotDrawn() {
        auto chart = MakeChart();
        std::vector<double> x = Count(101), y = Sine(101, 1.0, 0.0, 100.0);
        CChartLineSerie* serie = AddSeries(*chart, x, y, kRed);
        const QImage without = chart->RenderImage(QRect(0, 0, 800, 360));
        serie->CreateBalloonLabel(50, QStringLiteral("balloon"));
        const QImage with = chart->RenderImage(QRect(0, 0, 800, 360));
        QVERIFY(with != without);
        for (double bad : {INFINITY, -INFINITY, NAN}) {
            for (std::vector<double>* v : {&x, &y}) {
                const double kept = (*v)[50];
                (*v)[50] = bad;
                serie->SetPoints(x.data(), y.data(), 101);
                (*v)[50] = kept;
                QCOMPARE(serie->BalloonCount(), std::size_t{1});
                const QImage image = chart->RenderImage(QRect(0, 0, 800, 360));
                QVERIFY(!HasColourIn(image, image.rect(), QColor(255, 255, 225)));
            }
        }
        serie->SetPoints(x.data(), y.data(), 101);
        QCOMPARE(chart->RenderImage(QRect(0, 0, 800, 360)), with);
    }

    void aHiddenAxisGivesItsRoomToThePlot() {
        auto chart = MakeChart();
        AddSeries(*chart, Count(2048), Sine(2048, 1.0, 0.0, 300.0), kRed);
        const QRect rect(0, 0, 800, 360);
        const QRect both = chart->ImagePlotArea(rect);
        chart->GetBottomAxis()->SetVisible(false);
        const QRect noBottom = chart->ImagePlotArea(rect);
        QVERIFY(noBottom.bottom() > both.bottom() + 10);
        QCOMPARE(noBottom.left(), both.left());
        chart->GetLeftAxis()->SetVisible(false);
        const QRect none = chart->ImagePlotArea(rect);
        QVERIFY(none.left() < both.left() - 10);
        // Without axes nothing but the plot's frame and curve stands outside white.
        const QImage image = chart->RenderImage(rect);
        QVERIFY(!HasColourIn(image, QRect(0, none.bottom() + 3, 800, 360 - none.bottom() - 3), Qt::black));
        chart->GetBottomAxis()->SetVisible(true);
        QCOMPARE(chart->ImagePlotArea(rect).bottom(), both.bottom());
    }
};

int main(int argc, char** argv) {
    useLargeOffscreenScreen();
    QApplication app(argc, argv);
    ChartKitTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "chart_kit_test.moc"
