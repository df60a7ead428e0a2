// The chart's arithmetic: tick steps and labels that never overlap, automatic
// ranges, and the per-column reduction that keeps every pixel of a long curve.
#include "platform/chart/ChartScale.h"

#include <QTest>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>
#include <random>

using namespace kinetra::chart;

namespace {

bool IsOneTwoFive(double step) {
    const double mantissa = step / std::pow(10.0, std::floor(std::log10(step) + 1e-12));
    for (double m : {1.0, 2.0, 5.0})
        if (std::abs(mantissa - m) < 1e-9) return true;
    return false;
}

// Pixel rows a polyline covers in each pixel column: for a vertical run within one
// column the rows between its ends, for a step to the next column both ends.
std::map<int, std::pair<double, double>> RowsPerColumn(const std::vector<QPointF>& line) {
    std::map<int, std::pair<double, double>> rows;
    for (const QPointF& p : line) {
        const int column = static_cast<int>(std::lround(p.x()));
        auto [it, fresh] = rows.try_emplace(column, p.y(), p.y());
        if (!fresh) {
            it->second.first = std::min(it->second.first, p.y());
            it->second.second = std::max(it->second.second, p.y());
        }
    }
    return rows;
}

} // namespace

class ChartScaleTest : public QObject {
    Q_OBJECT

private slots:
    void stepsAreOneTwoOrFiveTimesAPowerOfTen_data() {
        QTest::addColumn<double>("raw");
        QTest::addColumn<double>("step");
        QTest::addColumn<double>("next");
        QTest::newRow("exact 1") << 1.0 << 1.0 << 2.0;
        QTest::newRow("above 1") << 1.3 << 2.0 << 5.0;
        QTest::newRow("above 2") << 2.1 << 5.0 << 10.0;
        QTest::newRow("above 5") << 7.0 << 10.0 << 20.0;
        QTest::newRow("small") << 0.013 << 0.02 << 0.05;
        QTest::newRow("large") << 340.0 << 500.0 << 1000.0;
        QTest::newRow("2 computed inexactly") << 0.1 * 3 - 0.1 << 0.2 << 0.5;
    }
    void stepsAreOneTwoOrFiveTimesAPowerOfTen() {
        QFETCH(double, raw);
        QFETCH(double, step);
        QFETCH(double, next);
        QCOMPARE(NiceStep(raw), step);
        QCOMPARE(NextNiceStep(step), next);
    }

    void ticksCoverTheRangeOnMultiplesOfTheStep() {
        QCOMPARE(TickValues(0.0, 2047.0, 500.0), (std::vector<double>{0, 500, 1000, 1500, 2000}));
        // Ends that are multiples count, within rounding; zero is exactly zero.
        const std::vector<double> ticks = TickValues(-0.3, 0.3 + 1e-12, 0.1);
        QCOMPARE(ticks.size(), std::size_t{7});
        QCOMPARE(ticks[3], 0.0);
        QVERIFY(!std::signbit(ticks[3]));
        QVERIFY(TickValues(1.0, 0.0, 0.1).empty());
    }

    void labelsUseTheDecimalsTheStepNeeds_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("step");
        QTest::addColumn<QString>("label");
        QTest::newRow("integer") << 1500.0 << 500.0 << "1500";
        QTest::newRow("one decimal") << 0.5 << 0.5 << "0.5";
        QTest::newRow("two decimals") << 0.05 << 0.05 << "0.05";
        QTest::newRow("step 0.2 on whole value") << 1.0 << 0.2 << "1.0";
        QTest::newRow("rounding noise at zero") << -1e-17 << 0.2 << "0.0";
        QTest::newRow("negative") << -0.25 << 0.05 << "-0.25";
        QTest::newRow("very large") << 2.0e7 << 1.0e7 << "2e+07";
    }
    void labelsUseTheDecimalsTheStepNeeds() {
        QFETCH(double, value);
        QFETCH(double, step);
        QFETCH(QString, label);
        QCOMPARE(FormatTick(value, step), label);
    }

    // Over many ranges and lengths: a 1/2/5 step, ticks inside the range, labels
    // apart by at least the gap, and no finer 1/2/5 step that would also fit.
    void chosenTicksNeverOverlap_data() {
        QTest::addColumn<double>("minimum");
        QTest::addColumn<double>("maximum");
        QTest::addColumn<double>("pixels");
        QTest::newRow("waveform count, default width") << 0.0 << 2047.0 << 640.0;
        QTest::newRow("waveform count, maximised") << 0.0 << 2047.0 << 1700.0;
        QTest::newRow("short count") << 0.0 << 9.0 << 640.0;
        QTest::newRow("spectrum Hz") << 0.0 << 500.0 << 640.0;
        QTest::newRow("acceleration, default height") << -1.234 << 1.876 << 170.0;
        QTest::newRow("acceleration, maximised") << -1.234 << 1.876 << 800.0;
        QTest::newRow("tiny spectrum") << 0.0 << 0.00042 << 170.0;
        QTest::newRow("m/s2") << -19.6 << 19.6 << 170.0;
        QTest::newRow("narrow") << 100.0 << 100.01 << 60.0;
    }
    void chosenTicksNeverOverlap() {
        QFETCH(double, minimum);
        QFETCH(double, maximum);
        QFETCH(double, pixels);
        // Labels about as wide as text: 7 pixels a character.
        const auto extent = [](const QString& label) { return 7.0 * label.size(); };
        const double gap = 12.0;
        const CTickSet ticks = ChooseTicks(minimum, maximum, pixels, extent, gap);
        QVERIFY(IsOneTwoFive(ticks.step));
        QVERIFY(ticks.values.size() >= 2);
        QCOMPARE(ticks.labels.size(), ticks.values.size());
        double widest = 0.0;
        for (std::size_t i = 0; i < ticks.values.size(); ++i) {
            QVERIFY(ticks.values[i] >= minimum - ticks.step * 1e-9);
            QVERIFY(ticks.values[i] <= maximum + ticks.step * 1e-9);
            widest = std::max(widest, extent(ticks.labels[i]));
        }
        const double spacing = ticks.step / (maximum - minimum) * pixels;
        QVERIFY2(spacing >= widest + gap,
                 qPrintable(QString("spacing %1 < %2").arg(spacing).arg(widest + gap)));
        // Labels are all different: the decimals suit the step.
        std::vector<QString> labels = ticks.labels;
        std::sort(labels.begin(), labels.end());
        QVERIFY(std::adjacent_find(labels.begin(), labels.end()) == labels.end());
    }

    void degenerateRangesGiveNoTicks() {
        const auto extent = [](const QString&) { return 10.0; };
        QVERIFY(ChooseTicks(1.0, 1.0, 500.0, extent, 5.0).values.empty());
        QVERIFY(ChooseTicks(0.0, 1.0, 0.0, extent, 5.0).values.empty());
        QVERIFY(ChooseTicks(0.0, std::nan(""), 500.0, extent, 5.0).values.empty());
    }

    void automaticRangeWidensAFlatDataSet() {
        double lo = 0.0, hi = 0.0;
        AutoRange(-0.5, 2.0, lo, hi);
        QCOMPARE(lo, -0.5);
        QCOMPARE(hi, 2.0);
        AutoRange(0.0, 0.0, lo, hi); // a curve that is all zeros
        QVERIFY(lo < 0.0 && hi > 0.0);
        AutoRange(9.81, 9.81, lo, hi);
        QVERIFY(lo < 9.81 && hi > 9.81 && hi - lo < 2.0);
    }

    // Ranges a few ulps wide, subnormal, huge or overflowing: ticks are counted, at
    // most 200, always distinct, and every layout ends.
    void ticksEndForEveryFiniteRange_data() {
        QTest::addColumn<double>("lo");
        QTest::addColumn<double>("hi");
        const double sixty = 0.06;
        QTest::newRow("two codings of 0.06 g") << sixty << 0.060000000000000005;
        QTest::newRow("one ulp above a million") << 1.0e6 << std::nextafter(1.0e6, 2.0e6);
        QTest::newRow("subnormal") << 0.0 << 5e-324;
        QTest::newRow("a span that overflows") << -1.7e308 << 1.7e308;
        QTest::newRow("all of the doubles") << -DBL_MAX << DBL_MAX;
        QTest::newRow("huge and narrow") << 1.0e300 << 1.0000000001e300;
    }
    void ticksEndForEveryFiniteRange() {
        QFETCH(double, lo);
        QFETCH(double, hi);
        const auto extent = [](const QString& label) { return 6.0 * label.size(); };
        // The tick values themselves, for steps down to the finest a range can ask for.
        for (double step = hi / 8.0 - lo / 8.0; step >= 1e-320; step /= 1.0e3) {
            const std::vector<double> ticks = TickValues(lo, hi, step);
            QVERIFY(ticks.size() <= 200);
            QVERIFY(std::adjacent_find(ticks.begin(), ticks.end()) == ticks.end());
        }
        QVERIFY(ChooseTicks(lo, hi, 300.0, extent, 5.0).values.size() <= 200);
        // An axis on these extremes gets a range its labels can show: finite, with
        // distinct labels and at least two of them.
        double minimum = 0.0, maximum = 0.0;
        AutoRange(lo, hi, minimum, maximum);
        QVERIFY(std::isfinite(maximum - minimum) && maximum > minimum);
        QVERIFY(!BelowLabelResolution(minimum, maximum));
        const CTickSet set = ChooseTicks(minimum, maximum, 300.0, extent, 5.0);
        QVERIFY2(set.labels.size() >= 2, qPrintable(QStringLiteral("%1 .. %2").arg(minimum).arg(maximum)));
        std::vector<QString> labels = set.labels;
        std::sort(labels.begin(), labels.end());
        QVERIFY(std::adjacent_find(labels.begin(), labels.end()) == labels.end());
        // And the pixel map of that range places the data: the middle inside, the
        // ends (beyond ±1e300 off it) somewhere, never at NaN.
        const CScaleMap map{minimum, maximum, 0.0, 299.0};
        QVERIFY(map.ToPixel(lo / 2 + hi / 2) >= 0.0 && map.ToPixel(lo / 2 + hi / 2) <= 299.0);
        QVERIFY(!std::isnan(map.ToPixel(lo)) && !std::isnan(map.ToPixel(hi)));
    }

    // Extremes the labels can tell apart keep their range; a near-flat set is padded
    // around its middle as a flat one is.
    void nearlyFlatDataIsPaddedLikeFlatData() {
        double lo = 0.0, hi = 0.0;
        AutoRange(1000.001, 1000.004, lo, hi); // fixed-point labels show it
        QCOMPARE(lo, 1000.001);
        QCOMPARE(hi, 1000.004);
        AutoRange(0.06, 0.0600001, lo, hi); // six significant digits read 0.06 at both ends
        double flatLo = 0.0, flatHi = 0.0;
        AutoRange(0.06000005, 0.06000005, flatLo, flatHi);
        QCOMPARE(lo, flatLo);
        QCOMPARE(hi, flatHi);
        AutoRange(-1e-250, 1e-250, lo, hi); // too narrow to map onto pixels
        QVERIFY(lo <= -0.5 && hi >= 0.5);
    }

    // Maps whose span overflows or is subnormal give NaN pixels for some points: those
    // points are left out, and nothing drawn is non-finite.
    void reductionDropsPointsAMapCannotPlace() {
        const std::vector<double> x{-1.7e308, 0.0, 1.7e308, 0.0, 1e-320, 5.0};
        const std::vector<double> y{0.0, 1.7e308, -1.7e308, 0.0, 1e-320, std::nan("")};
        const CScaleMap wide{-1.7e308, 1.7e308, 0.0, 299.0};
        const CScaleMap thin{0.0, 1e-320, 299.0, 0.0};
        const CScaleMap onePixel{-1.0, 1.0, 10.0, 10.0};
        for (const CScaleMap& mx : {wide, thin, onePixel}) {
            for (const CScaleMap& my : {wide, thin, onePixel}) {
                std::vector<QPointF> out;
                ReduceToColumns(x.data(), y.data(), x.size(), mx, my, 2.0, out);
                for (const QPointF& p : out)
                    QVERIFY(std::isfinite(p.x()) && std::isfinite(p.y()) && std::abs(p.x()) <= 1e6 &&
                            std::abs(p.y()) <= 1e6);
            }
        }
        int pixel = 7;
        QVERIFY(!PixelToInt(std::nan(""), pixel));
        QCOMPARE(pixel, 7);
        QVERIFY(PixelToInt(INFINITY, pixel));
        QCOMPARE(pixel, 1000000);
    }

    void reductionKeepsEveryColumnsExtremes() {
        // Noisy data, 2048 points over 300 columns.
        std::mt19937 random(7);
        std::normal_distribution<double> noise(0.0, 1.0);
        std::vector<double> x(2048), y(2048);
        for (std::size_t i = 0; i < x.size(); ++i) {
            x[i] = double(i);
            y[i] = std::sin(i / 100.0) + 0.3 * noise(random);
        }
        const CScaleMap mapX{0.0, 2047.0, 10.0, 309.0};
        const CScaleMap mapY{-3.0, 3.0, 200.0, 0.0};
        std::vector<QPointF> reduced, full;
        ReduceToColumns(x.data(), y.data(), x.size(), mapX, mapY, 1.0, reduced);
        for (std::size_t i = 0; i < x.size(); ++i)
            full.emplace_back(std::round(mapX.ToPixel(x[i])), std::round(mapY.ToPixel(y[i])));

        QVERIFY(reduced.size() <= 4 * 300);
        QVERIFY(reduced.size() < full.size() / 1.5);
        QCOMPARE(reduced.front(), full.front());
        QCOMPARE(reduced.back(), full.back());
        QCOMPARE(RowsPerColumn(reduced), RowsPerColumn(full));
    }

    void aOneSampleSpikeSurvives_data() {
        QTest::addColumn<int>("at");
        QTest::addColumn<double>("value");
        QTest::newRow("up, middle") << 1234 << 5.0;
        QTest::newRow("down, middle") << 777 << -5.0;
        QTest::newRow("first sample") << 0 << 5.0;
        QTest::newRow("last sample") << 2047 << -5.0;
    }
    void aOneSampleSpikeSurvives() {
        QFETCH(int, at);
        QFETCH(double, value);
        std::vector<double> x(2048), y(2048, 0.0);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = double(i);
        y[at] = value;
        const CScaleMap mapX{0.0, 2047.0, 0.0, 299.0};
        const CScaleMap mapY{-5.0, 5.0, 100.0, 0.0};
        std::vector<QPointF> reduced;
        ReduceToColumns(x.data(), y.data(), x.size(), mapX, mapY, 1.0, reduced);
        const double spikeRow = mapY.ToPixel(value);
        QVERIFY(
            std::any_of(reduced.begin(), reduced.end(), [&](const QPointF& p) { return p.y() == spikeRow; }));
    }

    void finerDeviceColumnsKeepMorePoints() {
        // On a HiDPI screen a logical pixel holds two device columns.
        std::vector<double> x(2048), y(2048);
        for (std::size_t i = 0; i < x.size(); ++i) {
            x[i] = double(i);
            y[i] = (i % 2) ? 1.0 : -1.0;
        }
        const CScaleMap mapX{0.0, 2047.0, 0.0, 299.0};
        const CScaleMap mapY{-1.0, 1.0, 100.0, 0.0};
        std::vector<QPointF> single, doubled;
        ReduceToColumns(x.data(), y.data(), x.size(), mapX, mapY, 1.0, single);
        ReduceToColumns(x.data(), y.data(), x.size(), mapX, mapY, 2.0, doubled);
        QVERIFY(single.size() <= 4 * 300);
        QVERIFY(doubled.size() > single.size());
        QVERIFY(doubled.size() <= 4 * 600);
    }

    void pointsOutOfOrderAndNonFiniteValuesAreSafe() {
        const double nan = std::nan("");
        const double inf = std::numeric_limits<double>::infinity();
        // Unordered X: the line goes back and forth and keeps that order.
        const double x[] = {0.0, 10.0, 5.0, nan, 10.0, 1e300};
        const double y[] = {0.0, 1.0, inf, 0.5, -1.0, 0.0};
        const CScaleMap mapX{0.0, 10.0, 0.0, 100.0};
        const CScaleMap mapY{-1.0, 1.0, 50.0, 0.0};
        std::vector<QPointF> out;
        ReduceToColumns(x, y, 6, mapX, mapY, 1.0, out);
        QCOMPARE(out.size(), std::size_t{4});
        QCOMPARE(out[0], QPointF(0.0, 25.0));
        QCOMPARE(out[1], QPointF(100.0, 0.0));
        QCOMPARE(out[2], QPointF(100.0, 50.0));
        QVERIFY(out[3].x() <= 1e6); // clamped, not overflowing the painter
    }
};

QTEST_APPLESS_MAIN(ChartScaleTest)
#include "chart_scale_test.moc"
