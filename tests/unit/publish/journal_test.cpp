#include "mqtt/Rig.h"
#include "publish/FrameJournal.h"
#include "publish/Spool.h"
#include "unit/publish/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace kinetra::test {
namespace {

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The x acceleration texts of the data messages of `topic` in the spool, in order.
std::vector<std::string> spooledX(const std::string& dir, const std::string& topic, std::vector<std::uint64_t>& seqs) {
    CSpool spool(dir);
    std::vector<std::string> x;
    for (auto m = spool.read(spool.cursor()); m; m = spool.read(m->next)) {
        if (m->topic != topic)
            continue;
        seqs.push_back(m->seq);
        const std::string key = "\"x_acc_g\":";
        for (auto at = m->payload.find(key); at != std::string::npos; at = m->payload.find(key, at + 1))
            x.push_back(m->payload.substr(at + key.size(), m->payload.find(',', at) - at - key.size()));
    }
    return x;
}

TEST(FrameJournal, FramesAKilledLoggerHadNotSpooledYetAreSpooledAtTheNextStartOnceAndInOrder) {
    TempDir dir;
    const std::string spoolDir = dir / "spool";
    // Nothing listens on port 1: everything stays in the spool, where the test reads it.
    const MqttSettings settings = testSettings("mqtt://127.0.0.1:1", spoolDir);
    MqttSinkSettings sink;
    sink.batch = std::chrono::milliseconds(100);
    constexpr std::uint64_t kFrames = 130; // frames 2 ms apart: two whole batches, 30 frames pending

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Rig rig(settings, sink);
        const int pump = rig.sink.addSensor({"line-3", "pump-1", SensorModel::TX610D, AccelUnit::G});
        const std::int64_t t0 = nowMs() + 60'000; // no tick closes a batch before its frames do
        for (std::uint64_t i = 0; i < kFrames; ++i) {
            rig.sink.onFrame(pump, t0 + static_cast<std::int64_t>(2 * i), frameRecord(i));
            if (i % 7 == 6 || i + 1 == kFrames)
                rig.sink.commit(pump); // the blocks the frames came in
        }
        ::raise(SIGKILL); // no destructor, no flush
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string topic = "kinetra/line-3/pump-1/data";
    std::vector<std::uint64_t> before;
    EXPECT_EQ(spooledX(spoolDir, topic, before).size(), 100u) << "the pending frames were only in the journal";

    { Rig again(settings, sink); } // recovers the journal, then stops cleanly
    std::vector<std::uint64_t> seqs;
    const auto x = spooledX(spoolDir, topic, seqs);
    ASSERT_EQ(x.size(), kFrames);
    for (std::uint64_t i = 0; i < kFrames; ++i)
        ASSERT_EQ(x[i], fixed6(frameRecord(i).xAcc)) << "frame " << i;
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_FALSE(std::filesystem::exists(spoolDir + "/pending/pump-1.frames")) << "a clean stop leaves no journal";
}

TEST(FrameJournal, KeepsWholeRecordsOnlyAndIgnoresFilesItDidNotWrite) {
    TempDir dir;
    const SensorIdentity id{"", "fan-2", SensorModel::TX610C, AccelUnit::Mps2};
    {
        CFrameJournal j;
        ASSERT_TRUE(j.open(dir.path(), id));
        for (int i = 0; i < 3; ++i)
            j.append({1000 + i, frameRecord(static_cast<std::uint64_t>(i))});
        ASSERT_TRUE(j.write());
        j.append({1003, frameRecord(3)});
        j.clear(); // that batch reached the spool, with the frame not yet written
        for (int i = 3; i < 6; ++i)
            j.append({1000 + i, frameRecord(static_cast<std::uint64_t>(i))});
        ASSERT_TRUE(j.write());
        j.append({1006, frameRecord(6)}); // never written
    }
    const std::string file = dir / "fan-2.frames";
    std::filesystem::resize_file(file, std::filesystem::file_size(file) - 5); // the last record cut short
    std::ofstream(dir / "other.frames") << "not a journal";
    std::ofstream(dir / "notes.txt") << "KFJ1";

    const auto left = CFrameJournal::recover(dir.path());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id.sensor, "fan-2");
    EXPECT_EQ(left[0].id.model, SensorModel::TX610C);
    EXPECT_EQ(left[0].id.unit, AccelUnit::Mps2);
    ASSERT_EQ(left[0].frames.size(), 2u);
    EXPECT_EQ(left[0].frames[0].timeMs, 1003);
    EXPECT_EQ(left[0].frames[1].record.xAcc, frameRecord(4).xAcc);

    CFrameJournal::discard(dir.path(), "fan-2");
    EXPECT_TRUE(CFrameJournal::recover(dir.path()).empty());
}

} // namespace
} // namespace kinetra::test
