// The chart on a screen of two device pixels per logical pixel: drawn at the
// screen's full resolution, with curves and grid one device pixel thin, and the mouse
// still mapped to the values under it.
#include "OffscreenScreen.h"
#include "platform/chart/ChartCtrl.h"

#include <QApplication>
#include <QTest>

#include <memory>
#include <vector>

using namespace kinetra::chart;

namespace {

// How many rows of one column have exactly that colour.
int RowsOf(const QImage& image, int column, QColor colour) {
    int rows = 0;
    for (int y = 0; y < image.height(); ++y)
        rows += image.pixelColor(column, y) == colour;
    return rows;
}

} // namespace

class ChartHiDpiTest : public QObject {
    Q_OBJECT

private slots:
    void drawsAtDeviceResolution() {
        CChartCtrl chart;
        chart.resize(700, 230);
        chart.GetLeftAxis()->SetMinMax(-1.0, 1.0);
        chart.GetLeftAxis()->SetGridColor(QColor(189, 189, 189));
        const std::vector<double> x{0.0, 100.0}, y{0.3, 0.3};
        CChartLineSerie* serie = chart.CreateLineSerie();
        serie->SetPoints(x.data(), y.data(), 2);
        serie->SetColor(Qt::red);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        // A screen that did not take its pixel ratio would test nothing: that fails.
        QCOMPARE(chart.devicePixelRatioF(), 2.0);

        const QImage image = chart.grab().toImage();
        QCOMPARE(image.size(), QSize(1400, 460));
        const int column = 2 * chart.PlotArea().center().x();
        // A flat curve is one device pixel thick, in the device row of its value.
        QCOMPARE(RowsOf(image, column, Qt::red), 1);
        const int row = static_cast<int>(2.0 * chart.GetLeftAxis()->ValueToScreen(0.3));
        QVERIFY(std::abs(row - [&] {
                    for (int yy = 0; yy < image.height(); ++yy)
                        if (image.pixelColor(column, yy) == Qt::red) return yy;
                    return -100;
                }()) <= 1);
        // So are the grid lines.
        const int gridRow = static_cast<int>(std::lround(2.0 * chart.GetLeftAxis()->ValueToScreen(0.5)));
        int grid = 0;
        for (int yy = gridRow - 3; yy <= gridRow + 3; ++yy)
            grid += image.pixelColor(column, yy) == QColor(189, 189, 189);
        QCOMPARE(grid, 1);

        // The mouse works in logical pixels as before.
        CChartCrossHairCursor* cross = chart.CreateCrossHairCursor();
        const QPoint at(chart.PlotArea().left() + chart.PlotArea().width() / 2,
                        chart.PlotArea().center().y());
        QTest::mouseMove(&chart, at);
        QVERIFY(std::abs(cross->GetX() - 50.0) < 0.5);
        QVERIFY(std::abs(cross->GetY()) < 0.05);
    }
};

int main(int argc, char** argv) {
    if (!useOffscreenScreen(2)) qFatal("cannot describe the offscreen screen");
    QApplication app(argc, argv);
    ChartHiDpiTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "chart_hidpi_test.moc"
