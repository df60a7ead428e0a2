#include "protocol/FrameTime.h"

#include <gtest/gtest.h>

#include <vector>

namespace kinetra {
namespace {

using namespace std::chrono;
using Time = FrameClock::Time;

const Time kRead = Time{} + hours(24 * 365 * 50); // a moment long after the epoch

// 9600 baud, 8N1: one character in 10 bits
constexpr nanoseconds kChar{1'041'667};

TEST(FrameClock, FramesOfOneBlockAreSpreadByTheLineTimeOfTheBytesAfterThem) {
    FrameClock clock(kChar);
    // one block of three 14-byte frames: the last ends at the read, each earlier 14 characters before
    EXPECT_EQ(clock.stamp(kRead, 28, 14), kRead - 28 * kChar);
    EXPECT_EQ(clock.stamp(kRead, 14, 14), kRead - 14 * kChar);
    EXPECT_EQ(clock.stamp(kRead, 0, 14), kRead);
}

TEST(FrameClock, NeverEarlierThanThePreviousFramePlusItsOwnLineTime) {
    struct Case {
        const char* what;
        nanoseconds secondRead; // the second block's read, after the first's
        std::size_t bytesAfter;
        nanoseconds expected; // the second frame's time, after the first's
    };
    const Case cases[] = {
        {"a later block, well apart", milliseconds(100), 0, milliseconds(100)},
        {"read sooner than the frame could have come (a line faster than its settings): its read time",
         milliseconds(2), 0, milliseconds(2)},
        {"bytes after it reach back before the first frame ended", 20 * kChar, 10, 14 * kChar},
        {"a block read earlier than the last (a clock adjusted a little): just after it", -milliseconds(50),
         0, nanoseconds(1)},
        {"the wall clock set back by a minute: the clock is followed", -minutes(1), 0, -minutes(1)},
    };
    for (const Case& c : cases) {
        FrameClock clock(kChar);
        const Time first = clock.stamp(kRead, 0, 14);
        EXPECT_EQ(clock.stamp(kRead + c.secondRead, c.bytesAfter, 14) - first, c.expected) << c.what;
    }
}

TEST(FrameClock, ABurstReadAtOneMomentStillGivesStrictlyRisingTimes) {
    // 1000 frames of 14 bytes all reported in blocks read at the same instant (more
    // than the line can carry, as from a pseudo-terminal): every time differs from
    // the one before, none lies after the read.
    FrameClock clock(kChar);
    std::vector<Time> times;
    for (int block = 0; block < 100; ++block)
        for (int i = 9; i >= 0; --i)
            times.push_back(clock.stamp(kRead, static_cast<std::size_t>(i) * 14, 14));
    for (std::size_t i = 1; i < times.size(); ++i) {
        ASSERT_GT(times[i], times[i - 1]) << i;
        ASSERT_LE(times[i], kRead + microseconds(1)) << i;
    }
    // the first block's frames keep their line spacing
    EXPECT_EQ(times[9] - times[0], 9 * 14 * kChar);
    // even with no line time at all
    FrameClock none(nanoseconds(0));
    const Time a = none.stamp(kRead, 0, 14);
    EXPECT_GT(none.stamp(kRead, 0, 14), a);
    // after a reset the next frame starts afresh
    clock.reset();
    EXPECT_EQ(clock.stamp(kRead, 0, 14), kRead);
}

} // namespace
} // namespace kinetra
