#include "publish/Summary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace kinetra {
namespace {

TEST(Summary, ASineGivesItsRmsPeakCrestAndFrequencyAboutItsOffset) {
    // 500 frames a second, 1 s intervals; x: 0.3 g at 40 Hz on 1 g, y: 0.1 g at 125 Hz.
    CIntervalSummarizer sum(1000, false);
    IntervalSummary out;
    std::vector<IntervalSummary> got;
    for (int i = 0; i < 1500; ++i) {
        const double t = i / 500.0;
        MeasurementRecord r;
        r.xAcc = 1.0 + 0.3 * std::sin(2 * std::numbers::pi * 40 * t);
        r.yAcc = 0.1 * std::sin(2 * std::numbers::pi * 125 * t + 0.3);
        r.zAcc = 0.25;
        if (sum.add(1765800000000 + i * 2, r, out)) got.push_back(out);
    }
    ASSERT_EQ(got.size(), 2u);
    const IntervalSummary& s = got[1];
    EXPECT_EQ(s.startMs, 1765800001000);
    EXPECT_EQ(s.endMs, 1765800002000);
    EXPECT_EQ(s.frames, 500u);
    EXPECT_NEAR(s.sampleRateHz, 500, 0.01);
    EXPECT_NEAR(s.axes[0].mean, 1.0, 1e-9);
    EXPECT_NEAR(s.axes[0].rms, 0.3 / std::sqrt(2.0), 1e-6);
    // 12.5 samples a period: the largest sample lies within 0.2 % of the crest.
    EXPECT_NEAR(s.axes[0].peak, 0.3, 1e-3);
    EXPECT_NEAR(s.axes[0].peakToPeak, 0.6, 2e-3);
    EXPECT_NEAR(s.axes[0].crest, std::sqrt(2.0), 4e-3);
    EXPECT_NEAR(s.axes[0].dominantHz, 40, 500.0 / 512); // within one line of the 512-point transform
    EXPECT_NEAR(s.axes[1].dominantHz, 125, 500.0 / 512);
    EXPECT_EQ(s.axes[2].rms, 0);
    EXPECT_EQ(s.axes[2].crest, 0);
    EXPECT_EQ(s.axes[2].dominantHz, 0); // a constant has no line above 0 Hz
    EXPECT_FALSE(s.velocity);

    ASSERT_TRUE(sum.flush(1765800003000, out)); // the third interval, closed by time
    EXPECT_EQ(out.frames, 500u);
    EXPECT_FALSE(sum.flush(1765800009000, out)); // nothing runs any more
}

TEST(Summary, IntervalsAreAlignedToTheClockAndATickClosesThemOnce) {
    CIntervalSummarizer sum(1000, false);
    IntervalSummary out;
    MeasurementRecord r;
    EXPECT_FALSE(sum.add(1500, r, out));
    EXPECT_FALSE(sum.flush(1999, out));
    ASSERT_TRUE(sum.flush(2000, out));
    EXPECT_EQ(out.startMs, 1000);
    EXPECT_EQ(out.frames, 1u);
    // A frame stamped a moment before the tick's time belongs to the next interval.
    EXPECT_FALSE(sum.add(1999, r, out));
    ASSERT_TRUE(sum.flush(3000, out));
    EXPECT_EQ(out.startMs, 2000);
}

TEST(Summary, ZonesFollowTheBoundaries) {
    const ZoneBounds b;
    struct Row {
        double v;
        char zone;
    };
    for (const Row& row :
         {Row{0, 'A'}, {1.39, 'A'}, {1.4, 'B'}, {2.79, 'B'}, {2.8, 'C'}, {4.5, 'D'}, {40, 'D'}})
        EXPECT_EQ(zoneLetter(severityZone(row.v, b)), row.zone) << row.v;
    EXPECT_EQ(zoneLetter(severityZone(2.0, ZoneBounds{{0.7, 1.8, 4.5}})), 'C');
}

TEST(Summary, AZoneIsRaisedOnlyAfterItHeldAndLoweredAtOnce) {
    struct Case {
        int hold;
        std::vector<int> measured;
        std::vector<int> reported;
    };
    const std::vector<Case> cases{
        {3, {0, 1, 1, 1, 1}, {0, 0, 0, 1, 1}},             // B held three intervals
        {3, {0, 3, 3, 0, 3, 3, 3}, {0, 0, 0, 0, 0, 0, 3}}, // a good interval starts the count again
        {3, {0, 3, 2, 3, 0}, {0, 0, 0, 2, 0}}, // raised to what all three reached, lowered at once
        {1, {0, 2, 0}, {0, 2, 0}},
        // the first interval (after a start) says what it measured: a machine in D
        // is not reported as A for the hold's length
        {3, {3, 3, 1, 2}, {3, 3, 1, 1}},
    };
    for (const Case& c : cases) {
        CZoneTracker t(c.hold);
        for (std::size_t i = 0; i < c.measured.size(); ++i)
            EXPECT_EQ(t.update(c.measured[i]), c.reported[i]) << "hold " << c.hold << " step " << i;
    }
}

TEST(Summary, VelocityRmsIsInMillimetresPerSecondWithItsZone) {
    CIntervalSummarizer sum(1000, true, ZoneBounds{}, 1);
    IntervalSummary out;
    for (int i = 0; i < 100; ++i) {
        MeasurementRecord r;
        r.xVel = (i % 2 ? 3e-3 : -3e-3); // 3 mm/s RMS
        r.yVel = 1e-3;
        sum.add(10000 + i * 10, r, out);
    }
    ASSERT_TRUE(sum.flush(11000, out));
    EXPECT_TRUE(out.velocity);
    EXPECT_NEAR(out.axes[0].velRmsMmPerS, 3.0, 1e-9);
    EXPECT_EQ(zoneLetter(out.axes[0].zone), 'C');
    EXPECT_EQ(zoneLetter(out.axes[1].zone), 'A');
    EXPECT_EQ(zoneLetter(out.zone), 'C');
}

TEST(Summary, AStepOfTheWallClockEndsTheIntervalAndNothingPilesUp) {
    for (const std::int64_t step : {-3'600'000, -5'000, +5'000}) {
        SCOPED_TRACE(step);
        CIntervalSummarizer sum(1000, false);
        IntervalSummary out;
        std::vector<IntervalSummary> closed;
        std::int64_t t = 1'765'800'000'000; // frames 10 ms apart
        for (int i = 0; i < 250; ++i, t += 10)
            if (sum.add(t, {}, out)) closed.push_back(out);
        const std::size_t before = closed.size();
        t += step;
        for (int i = 0; i < 250; ++i, t += 10)
            if (sum.add(t, {}, out)) closed.push_back(out);
        EXPECT_GE(closed.size(), before + 2) << "intervals go on closing after the step";
        for (const auto& c : closed) {
            EXPECT_LE(c.frames, 100u) << "an interval held frames from both sides of the step";
            EXPECT_EQ(c.startMs % 1000, 0);
        }
        // A tick at the stepped time closes what runs, too.
        EXPECT_TRUE(sum.flush(t, out));
    }
}

} // namespace
} // namespace kinetra
