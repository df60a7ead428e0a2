// Pacing at the line's speed, the transmit faults, and the deadlines of unasked frames.
#include "simulator/LineOutput.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace kinetra::sim;

namespace {

Bytes frameOf(std::size_t n) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), std::uint8_t{1});
    return b;
}

Bytes joined(const std::vector<Piece>& pieces, Piece::Kind kind) {
    Bytes all;
    for (const Piece& p : pieces)
        if (p.kind == kind) all.insert(all.end(), p.bytes.begin(), p.bytes.end());
    return all;
}

TEST(SimLine, FrameTakesTenOrElevenBitTimesAByte) {
    struct Row {
        int baud;
        Parity parity;
        double seconds; // for 49 bytes
    };
    const Row rows[] = {{9600, Parity::None, 49 * 10 / 9600.0},
                        {2400, Parity::Even, 49 * 11 / 2400.0},
                        {230400, Parity::Odd, 49 * 11 / 230400.0}};
    for (const Row& row : rows) {
        SimOptions o;
        o.baud = row.baud;
        o.parity = row.parity;
        LineOutput line(o);
        const auto pieces = line.plan(frameOf(49), 100.0, 0x68);
        ASSERT_FALSE(pieces.empty());
        EXPECT_EQ(joined(pieces, Piece::Frame), frameOf(49));
        EXPECT_NEAR(pieces.back().at, 100.0 + row.seconds, 1e-9) << row.baud;
        EXPECT_DOUBLE_EQ(line.freeAt(), pieces.back().at);
        for (std::size_t i = 1; i < pieces.size(); ++i)
            EXPECT_GT(pieces[i].at, pieces[i - 1].at);
        // The next frame waits for the line.
        EXPECT_NEAR(line.plan(frameOf(5), 100.0, 0x68).back().at,
                    100.0 + row.seconds + 5 * line.byteSeconds(), 1e-9);
    }
}

TEST(SimLine, BaudChangeRepaces) {
    SimOptions o;
    LineOutput line(o);
    line.setLine(115200, Parity::None);
    EXPECT_NEAR(line.plan(frameOf(10), 0, 0).back().at, 100 / 115200.0, 1e-12);
}

TEST(SimLine, SplitCutsFramesIntoPiecesWithGaps) {
    SimOptions o;
    o.split = true;
    o.baud = 230400;
    LineOutput line(o);
    for (int i = 0; i < 20; ++i) {
        const double start = line.freeAt();
        const auto pieces = line.plan(frameOf(49), 0, 0x68);
        EXPECT_GE(pieces.size(), 3u);
        EXPECT_EQ(joined(pieces, Piece::Frame), frameOf(49));
        EXPECT_EQ(pieces.front().frame, frameOf(49)); // the log sees the whole frame once
        const double lineTime = 49 * line.byteSeconds();
        EXPECT_GT(pieces.back().at - start, lineTime);
        EXPECT_LT(pieces.back().at - start, lineTime + 0.003 * static_cast<double>(pieces.size()));
    }
}

TEST(SimLine, JunkNeverHoldsTheByteThatStartsAFrame) {
    for (std::uint8_t avoid : {std::uint8_t{0x68}, std::uint8_t{0x01}, std::uint8_t{0xFF}}) {
        SimOptions o;
        o.junk = true;
        LineOutput line(o);
        int junkBytes = 0;
        for (int i = 0; i < 300; ++i) {
            const auto pieces = line.plan(frameOf(6), 0, avoid);
            const Bytes junk = joined(pieces, Piece::Junk);
            EXPECT_GE(junk.size(), 1u);
            junkBytes += static_cast<int>(junk.size());
            for (std::uint8_t b : junk)
                ASSERT_NE(b, avoid);
            EXPECT_EQ(joined(pieces, Piece::Frame), frameOf(6));
            EXPECT_EQ(pieces.back().kind, Piece::Frame); // junk goes before the frame
        }
        EXPECT_GT(junkBytes, 300);
    }
}

TEST(SimLine, CorruptSilentAndHangupCountFrames) {
    SimOptions o;
    o.corruptEvery = 3;
    o.silentAfter = 7;
    LineOutput line(o);
    for (int i = 1; i <= 9; ++i) {
        const auto pieces = line.plan(frameOf(5), 0, 0);
        if (i > 7) {
            EXPECT_TRUE(pieces.empty()) << i;
            continue;
        }
        Bytes want = frameOf(5);
        if (i % 3 == 0) want.back() ^= 0xFF;
        EXPECT_EQ(joined(pieces, Piece::Frame), want) << i;
    }
    EXPECT_FALSE(line.hangupDue());

    SimOptions h;
    h.hangupAfter = 2;
    LineOutput hang(h);
    EXPECT_FALSE(hang.plan(frameOf(5), 0, 0).empty());
    EXPECT_FALSE(hang.hangupDue());
    EXPECT_FALSE(hang.plan(frameOf(5), 0, 0).empty());
    EXPECT_TRUE(hang.hangupDue());
    EXPECT_TRUE(hang.plan(frameOf(5), 0, 0).empty());
}

TEST(SimSchedule, DeadlinesDoNotDriftWithLateWakes) {
    OutputSchedule s;
    s.start(50.0, 0.001);
    for (int k = 0; k < 5000; ++k) {
        ASSERT_NEAR(s.due(), 50.0 + k * 0.001, 1e-9);
        s.catchUp(s.due() + 0.0007); // every wake late, but within its period
        s.advance(0.0006);
    }
}

TEST(SimSchedule, OwedFramesAreSentUntilTooFarBehind) {
    OutputSchedule s;
    s.start(0.0, 0.001);
    s.catchUp(0.05); // 50 ms late: the 50 frames owed still go, back to back
    EXPECT_DOUBLE_EQ(s.due(), 0.0);
    s.catchUp(0.5); // half a second: start again from now
    EXPECT_DOUBLE_EQ(s.due(), 0.5);
    s.advance(0.0001);
    s.setRate(0.01); // a new rate from the frame now due
    EXPECT_DOUBLE_EQ(s.due(), 0.501);
    s.advance(0.0001);
    EXPECT_NEAR(s.due(), 0.511, 1e-12);
}

// At 230400 baud a 1000 Hz output fits the short frames but not the 46- and 49-byte
// ones (49 bytes x 10 bits = 2.1 ms): those go back to back, about 470 a second.
TEST(SimSchedule, ThousandHertzAsFastAsTheLineAllows) {
    struct Row {
        std::size_t frameBytes;
        int minFrames, maxFrames;
    };
    const Row rows[] = {{14, 1000, 1001}, {17, 1000, 1001}, {49, 469, 471}};
    for (const Row& row : rows) {
        SimOptions o;
        o.baud = 230400;
        LineOutput line(o);
        OutputSchedule s;
        s.start(0.0, 0.001);
        int frames = 0;
        // Step a clock through one second the way the main loop does, waking late now and then.
        for (double now = 0; s.due() < 1.0; ++frames) {
            now = std::max(now, s.due()) + (frames % 7 == 0 ? 0.004 : 0.0);
            s.catchUp(now);
            line.plan(frameOf(row.frameBytes), now, 0);
            s.advance(static_cast<double>(row.frameBytes) * line.byteSeconds());
            ASSERT_LT(line.freeAt() - now, OutputSchedule::kMaxLate); // the line never falls far behind
        }
        EXPECT_GE(frames, row.minFrames) << row.frameBytes;
        EXPECT_LE(frames, row.maxFrames) << row.frameBytes;
    }
}

} // namespace
