// The spool and the publisher on a disk that misbehaves: a full one (a small tmpfs,
// where the test may mount) and a slow one (every flush delayed by the preload
// library of tests/common, in the run that ctest starts with it).
#include "SmallDisk.h"
#include "mqtt/Rig.h"
#include "publish/Spool.h"
#include "unit/publish/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace kinetra::test {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::uint64_t> spooledSeqs(CSpool& s) {
    std::vector<std::uint64_t> out;
    for (auto m = s.read(s.cursor()); m; m = s.read(m->next))
        out.push_back(m->seq);
    return out;
}

TEST(FullDisk, ADroppedMessageTakesItsSeqIsCountedOnceLoggedAndStoringResumes) {
    SmallDisk disk(512 << 10);
    if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
    const std::string spoolDir = disk.path() + "/spool";
    std::vector<std::uint64_t> seqs;
    {
        Rig rig(testSettings("mqtt://127.0.0.1:1", spoolDir)); // nothing listens: all stays spooled
        // Larger than a page, so no write fits in what the last page has left.
        const auto make = [](std::uint64_t seq) {
            return "{\"seq\":" + std::to_string(seq) + ",\"pad\":\"" + std::string(8192, 'x') + "\"}";
        };
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(rig.publisher.enqueue("kinetra/line-3/pump-1/data", make));
        disk.fill();
        for (int i = 0; i < 20; ++i)
            EXPECT_FALSE(rig.publisher.enqueue("kinetra/line-3/pump-1/data", make));
        EXPECT_EQ(rig.publisher.status().lost, 20u);
        disk.free();
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(rig.publisher.enqueue("kinetra/line-3/pump-1/data", make));
        EXPECT_EQ(rig.count("could not be stored"), 1u) << "one line for the spell, not one per message";
        EXPECT_EQ(rig.count("20 were dropped"), 1u);
        EXPECT_EQ(rig.publisher.status().queued, 15u);
    }
    CSpool spool(spoolDir);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t i = 1; i <= 35; ++i)
        if (i <= 10 || i > 30) expected.push_back(i);
    EXPECT_EQ(spooledSeqs(spool), expected) << "the gap in seq is the loss";
    EXPECT_EQ(spool.counts().lost, 20u) << "the count survives a restart";
}

TEST(FullDisk, AcknowledgedSegmentsGiveTheirRoomBackAlsoAfterARestart) {
    SmallDisk disk(256 << 10);
    if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
    const std::string dir = disk.path() + "/spool";
    SpoolOptions o; // the bound far above the disk: the disk fills first
    const std::string payload(5000, 'p');
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "after a restart" : "while running");
        std::uint64_t n = 0;
        {
            CSpool s(dir, o);
            while (s.append("t", ++n, payload) && n < 10000) {
            }
            ASSERT_LT(n, 10000u) << "the disk never filled";
            SpoolPosition end = s.cursor();
            for (auto m = s.read(end); m; m = s.read(m->next))
                end = m->next;
            s.acknowledge(end); // the broker took them all
            if (!restart) {
                ASSERT_TRUE(s.append("t", 1'000'000, payload))
                    << "the acknowledged segment still holds the disk";
                EXPECT_EQ(spooledSeqs(s), (std::vector<std::uint64_t>{1'000'000}));
                s.acknowledge(s.read(s.cursor())->next);
            }
        }
        if (restart) {
            CSpool s(dir, o);
            ASSERT_TRUE(s.append("t", 2'000'000, payload)) << "the acknowledged segment still holds the disk";
            EXPECT_EQ(spooledSeqs(s), (std::vector<std::uint64_t>{2'000'000}));
        }
    }
}

TEST(FullDisk, TheSinkCountsEveryFrameOfABatchTheDiskRefused) {
    SmallDisk disk(1 << 20);
    if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
    const std::string spoolDir = disk.path() + "/spool";
    MqttSinkSettings settings;
    settings.batch = std::chrono::milliseconds(100);
    settings.summary = std::chrono::milliseconds(3'600'000); // no summary message in the way
    Rig rig(testSettings("mqtt://127.0.0.1:1", spoolDir), settings);
    const int pump = rig.sink.addSensor({"line-3", "pump-1", SensorModel::TX610D, AccelUnit::G});
    const std::int64_t t0 = 4'000'000'000'000; // far ahead: no tick closes a batch
    std::uint64_t frame = 0;
    const auto batchOf = [&](int frames) {
        for (int i = 0; i < frames; ++i, ++frame)
            rig.sink.onFrame(pump, t0 + static_cast<std::int64_t>(frame) * 2, frameRecord(frame));
        rig.sink.commit(pump);
    };
    // 50 frames 2 ms apart make one 100 ms batch; the next frame closes it.
    batchOf(50);
    batchOf(50);
    disk.fill();
    batchOf(50);
    batchOf(50);
    disk.free();
    batchOf(50);
    batchOf(1);
    // Room the journal gives back when a refused batch leaves it may let a later one in
    // while the disk is full, and the sink's own tick may close a message too: whatever
    // the split, a refused batch is counted with every one of its frames.
    const auto c = rig.sink.counts(pump);
    EXPECT_GE(c.spooled, 3u);
    EXPECT_GE(c.dropped, 1u);
    EXPECT_GE(c.framesDropped, 50u);
    EXPECT_EQ(c.framesDropped % 50, 0u) << "a batch refused in part";
    EXPECT_EQ(rig.publisher.status().lost, c.dropped) << "lost = dropped";
    EXPECT_EQ(rig.publisher.status().queued, c.spooled);
}

// Run by ctest with every fsync and fdatasync taking a second (unit_publish_slow_disk).
bool slowDisk() {
    return std::getenv("KINETRA_SLOW_SYNC_MS") != nullptr;
}

TEST(SlowDisk, AppendingNeverWaitsForAFlushOfTheSpoolOrTheSeqFiles) {
    if (!slowDisk()) GTEST_SKIP() << "run with the slow-disk preload (ctest: unit_publish_slow_disk)";
    TempDir dir;
    {
        SpoolOptions o;
        o.syncInterval = std::chrono::milliseconds(0);
        CSpool spool(dir / "spool", o);
        ASSERT_TRUE(spool.append("t", 1, "first"));
        const auto t0 = Clock::now();
        spool.sync(true);
        ASSERT_GE(Clock::now() - t0, std::chrono::milliseconds(900)) << "the preload does not slow the disk";

        std::atomic<bool> done{false};
        std::thread flusher([&] {
            while (!done)
                spool.sync(true);
        });
        Clock::duration longest{};
        for (std::uint64_t i = 2; i < 30; ++i) {
            const auto a = Clock::now();
            ASSERT_TRUE(spool.append("t", i, "payload"));
            longest = std::max(longest, Clock::now() - a);
            std::this_thread::sleep_for(std::chrono::milliseconds(40)); // paces the appends across flushes
        }
        done = true;
        flusher.join();
        EXPECT_LT(longest, std::chrono::milliseconds(500)) << "an append waited for a flush";
    }
    // The publisher flushes the spool and the seq files on its own thread.
    MqttSettings s = testSettings("mqtt://127.0.0.1:1", dir / "published");
    s.spoolSync = std::chrono::milliseconds(1);
    Rig rig(s);
    Clock::duration longest{};
    for (int i = 0; i < 30; ++i) {
        const auto a = Clock::now();
        ASSERT_TRUE(rig.publisher.enqueue("kinetra/line-3/pump-1/data",
                                          [](std::uint64_t) { return std::string("{}"); }));
        longest = std::max(longest, Clock::now() - a);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_LT(longest, std::chrono::milliseconds(500)) << "an enqueue waited for a flush";
}

} // namespace
} // namespace kinetra::test
