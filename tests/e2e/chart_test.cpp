// The chart against a streaming kinetra-sim with known sines: the value table's
// Max, Min and Vpp of each axis follow the waveform's extremes, and in the spectrum
// view each axis peaks at its sine's frequency, with Min 0 and Vpp equal to Max.
#include "common/Session.h"

#include "BmpButton/BmpButton.h"
#include "measure/ChartViews.h"
#include "measure/Spectrum.h"
#include "platform/chart/ChartCtrl.h"

#include <QApplication>

#include <cmath>

using namespace e2e;
using namespace kinetra;

namespace {

// Per axis: frequency (Hz), amplitude and offset (g).
struct Wave {
    double freq, amp, offset;
};
constexpr Wave kWaves[kAxes] = {{12.5, 0.5, 0.0}, {25.0, 0.8, -0.2}, {50.0, 0.6, 1.0}};
constexpr int kRate = 500;          // records per second: the window fills in about 4 s
constexpr double kTolerance = 0.01; // the table's three decimals and the sensor's 1 mg steps

// How far the largest sample of a sine may fall short of its crest: the samples
// nearest the crest may lie half a sample period to either side of it.
double samplingShortfall(const Wave& w) {
    return w.amp * (1.0 - std::cos(M_PI * w.freq / kRate));
}

QString wave(const Wave& w) {
    return QString("%1,%2,%3").arg(w.freq).arg(w.amp).arg(w.offset);
}

bool near(const QString& cell, double expected, double shortfall = 0.0) {
    bool ok = false;
    const double v = cell.toDouble(&ok);
    return ok && std::abs(v - expected) <= kTolerance + shortfall;
}

} // namespace

class ChartTest : public QObject {
    Q_OBJECT
private slots:
    void extremesAndSpectrumOfAStreamingSensor() {
        Session s;
        Config c;
        c.port = s.path("tx610");
        auto sim = s.startSim("tx610", simOptions(c)
                                           << "--mode"
                                           << "auto"
                                           << "--rate" << QString::number(kRate) << "--x" << wave(kWaves[0])
                                           << "--y" << wave(kWaves[1]) << "--z" << wave(kWaves[2]));
        QVERIFY(sim->ready());
        s.writeConfig(c);
        CKinetraDlg& dlg = s.openWindow();

        // Waveform view: once the window holds 2048 sine samples, rows 1-3 are the
        // sine's maximum, minimum and peak-to-peak value.
        auto waveformRowsMatch = [&] {
            for (int axis = 0; axis < kAxes; ++axis) {
                const Wave& w = kWaves[axis];
                const double d = samplingShortfall(w);
                if (!near(s.cell(1, axis), w.offset + w.amp, d) ||
                    !near(s.cell(2, axis), w.offset - w.amp, d) || !near(s.cell(3, axis), 2 * w.amp, 2 * d))
                    return false;
            }
            return true;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(
            waveformRowsMatch(),
            qPrintable(s.row(1).join(' ') + " / " + s.row(2).join(' ') + " / " + s.row(3).join(' ')), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(dlg.Spectrum().outputRate, unsigned(kRate), 8000);

        // The spectrum view, picked with the mouse on the right half of the button.
        auto* button = qobject_cast<CBmpButton*>(s.item(IDC_CHART_VIEW));
        const QPoint right(button->width() * 3 / 4, button->height() / 2);
        QTest::mouseMove(button, right);
        QTest::mouseClick(button, Qt::LeftButton, {}, right);
        QCOMPARE(dlg.ChartViews()->View(), ChartView::Spectrum);

        const double binWidth = double(kRate) / dlg.Spectrum().fftLength;
        auto peaksMatch = [&] {
            for (int axis = 0; axis < kAxes; ++axis) {
                const chart::CChartLineSerie* curve = dlg.ChartViews()->Curve(axis);
                if (curve == nullptr || curve->GetPointsCount() != dlg.Spectrum().fftLength / 2) return false;
                unsigned peak = 1;
                for (unsigned i = 2; i < curve->GetPointsCount(); ++i)
                    if (curve->GetPoint(i).y() > curve->GetPoint(peak).y()) peak = i;
                if (std::abs(curve->GetPoint(peak).x() - kWaves[axis].freq) > binWidth) return false;
            }
            return true;
        };
        QTRY_VERIFY_WITH_TIMEOUT(peaksMatch(), 5000);
        // Min is 0 and Vpp equals Max, the 0 Hz bin (Z's 1 g offset) included.
        QTRY_VERIFY_WITH_TIMEOUT(s.row(2) == QStringList({"0.000", "0.000", "0.000"}), 3000);
        QTRY_VERIFY_WITH_TIMEOUT(s.row(3) == s.row(1), 3000);
        QVERIFY2(near(s.cell(1, 2), kWaves[2].offset), qPrintable(s.cell(1, 2)));

        // Back to the waveform, then Close: drawing stops on the curves shown, and a
        // click on one of their points shows its value.
        const QPoint left(button->width() / 4, button->height() / 2);
        QTest::mouseMove(button, left);
        QTest::mouseClick(button, Qt::LeftButton, {}, left);
        QTRY_VERIFY_WITH_TIMEOUT(dlg.ChartViews()->Curve(0)->GetPointsCount() == 2048, 3000);
        s.click(IDC_OPEN);
        QVERIFY(!dlg.ChartViews()->Drawing());
        chart::CChartLineSerie* x = dlg.ChartViews()->Curve(0);
        chart::CChartCtrl& chart = dlg.ChartViews()->Chart();
        const QPointF point = x->GetPoint(1500);
        const QPoint at(qRound(chart.GetBottomAxis()->ValueToScreen(point.x())),
                        qRound(chart.GetLeftAxis()->ValueToScreen(point.y())));
        QTest::mouseClick(&chart, Qt::LeftButton, {}, at);
        // The nearest point of the three dense curves gets the balloon.
        std::size_t balloons = 0;
        for (int axis = 0; axis < kAxes; ++axis)
            balloons += dlg.ChartViews()->Curve(axis)->BalloonCount();
        QCOMPARE(balloons, std::size_t{1});
        QVERIFY(s.boxes().isEmpty());
    }
};

int main(int argc, char** argv) {
    useLargeOffscreenScreen();
    QApplication app(argc, argv);
    ChartTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "chart_test.moc"
