// The hand-over of received blocks from the monitor thread to the window's thread:
// nothing is lost or reordered, a full queue makes the producer wait instead of
// dropping, and the consumer is woken once per batch.
#include "serial/RxBlockQueue.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace kinetra {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

RxBlockInfo InfoAt(int ms) {
    RxBlockInfo info;
    info.portName = "/dev/ttyUSB0";
    info.arrival = Clock::time_point(std::chrono::milliseconds(ms));
    return info;
}

struct Taken {
    Bytes bytes;
    bool zeroAfter;
    int byteCount;
    Clock::time_point arrival;
    unsigned tag;
};

std::vector<Taken> TakeAll(RxBlockQueue& q) {
    std::vector<Taken> out;
    q.take([&](const std::uint8_t* data, std::size_t n, const RxBlockInfo& info, unsigned tag) {
        out.push_back({Bytes(data, data + n), data[n] == 0, info.byteCount, info.arrival, tag});
        EXPECT_EQ(info.portName, "/dev/ttyUSB0");
    });
    return out;
}

TEST(RxBlockQueueTest, BlocksComeOutWholeInOrderWithTheirArrivalAndOneWakeUpPerBatch) {
    RxBlockQueue q;
    const Bytes a{0x68, 0x0d, 0x00}, b{0x84, 0x01}, c{};
    EXPECT_TRUE(q.push(a.data(), a.size(), InfoAt(1), 0x675));  // wake the consumer
    EXPECT_FALSE(q.push(b.data(), b.size(), InfoAt(2), 0x675)); // rides along
    EXPECT_FALSE(q.push(c.data(), c.size(), InfoAt(3), 0x674)); // a failed read: no bytes
    EXPECT_EQ(q.blocksWaiting(), 3u);

    const std::vector<Taken> t = TakeAll(q);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].bytes, a);
    EXPECT_EQ(t[1].bytes, b);
    EXPECT_TRUE(t[2].bytes.empty());
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(t[i].zeroAfter);
        EXPECT_EQ(t[i].byteCount, static_cast<int>(t[i].bytes.size()));
        EXPECT_EQ(t[i].arrival, InfoAt(i + 1).arrival);
    }
    EXPECT_EQ(t[2].tag, 0x674u);
    EXPECT_TRUE(q.empty());
    EXPECT_TRUE(TakeAll(q).empty());
    EXPECT_TRUE(q.push(a.data(), a.size(), InfoAt(4), 0x675)); // empty again: wake again
}

// A take from within a take (a nested event loop) hands over nothing; the outer
// one takes what came meanwhile.
TEST(RxBlockQueueTest, TakeWithinATakeLeavesTheBlocksToTheOuterOne) {
    RxBlockQueue q;
    const Bytes a{1}, b{2};
    q.push(a.data(), 1, InfoAt(1), 0);
    std::vector<std::uint8_t> seen;
    std::size_t nested = 99;
    q.take([&](const std::uint8_t* data, std::size_t, const RxBlockInfo&, unsigned) {
        seen.push_back(data[0]);
        if (seen.size() == 1) {
            q.push(b.data(), 1, InfoAt(2), 0);
            nested = q.take([&](const std::uint8_t*, std::size_t, const RxBlockInfo&, unsigned) {});
        }
    });
    EXPECT_EQ(nested, 0u);
    EXPECT_EQ(seen, (std::vector<std::uint8_t>{1, 2}));
}

// A producer faster than the consumer fills the queue to its limit and then waits:
// every byte comes out, in order, however the two threads interleave.
TEST(RxBlockQueueTest, AFullQueueMakesTheProducerWaitAndLosesNothing) {
    constexpr std::size_t kLimit = 256;
    constexpr int kBlocks = 4000;
    RxBlockQueue q(kLimit);
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < kBlocks; ++i) {
            const std::uint8_t block[3] = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                                           0x55};
            q.push(block, 1 + i % 3, InfoAt(i), static_cast<unsigned>(i));
        }
        done = true;
    });
    int next = 0;
    bool inOrder = true;
    std::size_t most = 0;
    while (!done || !q.empty()) {
        most = std::max(most, q.bytesWaiting());
        q.take([&](const std::uint8_t* data, std::size_t n, const RxBlockInfo& info, unsigned tag) {
            inOrder = inOrder && tag == static_cast<unsigned>(next) &&
                      n == static_cast<std::size_t>(1 + next % 3) &&
                      data[0] == static_cast<std::uint8_t>(next) && info.arrival == InfoAt(next).arrival;
            ++next;
        });
        std::this_thread::yield();
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(next, kBlocks);
    // The producer stops at the limit (plus the one block it was adding).
    EXPECT_LE(most, kLimit + 4);
}

} // namespace
} // namespace kinetra
