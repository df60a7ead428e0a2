// Frame times through to the summaries: a TX610D streaming a steady 50 Hz line at
// 400 frames a second on a 230400 baud line, read in blocks of about 20 ms as the
// logger reads a stream. Stamped by their place in their block, every whole 1 s
// summary gives the rate and the line within 1 %; stamped all at their block's read,
// they would not.
#include "protocol/FrameTime.h"
#include "publish/Summary.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace kinetra {
namespace {

using namespace std::chrono;

struct Frame {
    nanoseconds end; // its last byte off the line
    double x;        // the 50 Hz line then
};

TEST(FrameTimeSummary, ASteady50HzLineAt400HzGivesEveryWholeSummaryWithinOnePercent) {
    constexpr std::size_t kFrameBytes = 49;              // a TX610D data frame
    constexpr nanoseconds kChar{1'000'000'000 / 23'040}; // 10 bits at 230400 baud
    constexpr nanoseconds kPeriod{2'500'000};            // 400 a second
    const FrameClock::Time t0 = FrameClock::Time{} + seconds(1'797'501'600);

    std::vector<Frame> frames;
    for (int i = 0; i < 400 * 8; ++i) {
        const nanoseconds end = kPeriod * i + kFrameBytes * kChar;
        frames.push_back({end, std::sin(2 * std::numbers::pi * 50 * duration<double>(end).count())});
    }

    // reads 20 ms apart, each a few ms late now and then; a block holds every byte
    // that came before its read, the last frame perhaps cut
    std::mt19937 random(7);
    std::uniform_int_distribution<int> late(0, 6);
    FrameClock clock(kChar);
    CIntervalSummarizer summaries(1000, false);
    std::vector<IntervalSummary> done;
    std::size_t next = 0;
    for (nanoseconds read = milliseconds(20); next < frames.size(); read += milliseconds(20)) {
        const nanoseconds at = read + milliseconds(late(random));
        std::size_t last = next; // frames complete in this block: [next, last)
        while (last < frames.size() && frames[last].end <= at)
            ++last;
        std::size_t cut = 0; // bytes of the frame still coming
        if (last < frames.size()) {
            const nanoseconds started = frames[last].end - kFrameBytes * kChar;
            if (at > started) cut = static_cast<std::size_t>((at - started) / kChar);
        }
        for (std::size_t i = next; i < last; ++i) {
            const std::size_t after = (last - 1 - i) * kFrameBytes + cut;
            const auto stamp = clock.stamp(t0 + at, after, kFrameBytes);
            MeasurementRecord r;
            r.xAcc = frames[i].x;
            IntervalSummary s;
            const auto ms = duration_cast<milliseconds>(stamp.time_since_epoch()).count();
            if (summaries.add(ms, r, s)) done.push_back(s);
        }
        next = last;
    }

    ASSERT_GE(done.size(), 7u);
    for (std::size_t i = 1; i < done.size(); ++i) { // the first began with the stream
        SCOPED_TRACE(i);
        EXPECT_NEAR(done[i].sampleRateHz, 400.0, 4.0);
        EXPECT_NEAR(done[i].axes[0].dominantHz, 50.0, 0.5);
    }
}

} // namespace
} // namespace kinetra
