/*
 * Exercises the frame journal and its recovery. The journal is a per-sensor file under the spool's
 * pending folder, and it holds frames the sink has taken in but not yet spooled. One test forks a
 * logger, feeds it frames and kills it. It then checks that a fresh Rig on the same spool moves
 * the journalled frames into the spool once and in order. The other tests damage or replace
 * journal files, or plant links at journal and seq file paths, and check what
 * CFrameJournal::recover takes, counts and leaves alone. Spooled messages are read back through
 * CSpool and scanned as text.
 */
#include "mqtt/Rig.h"
#include "publish/FrameJournal.h"
#include "publish/Spool.h"
#include "unit/publish/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kinetra::test {
namespace {

// Wall-clock milliseconds since the epoch, the base the tests offset their frame stamps from.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The x acceleration texts of the data messages of `topic` in the spool, in order.
std::vector<std::string> spooledX(const std::string& dir, const std::string& topic,
                                  std::vector<std::uint64_t>& seqs) {
    CSpool spool(dir);
    std::vector<std::string> x;
    // Each read returns the position of the next message, so the walk starts at the cursor and
    // covers only unacknowledged messages; with no broker reachable, that is everything appended.
    for (auto m = spool.read(spool.cursor()); m; m = spool.read(m->next)) {
        if (m->topic != topic) continue;
        // One seq is recorded per message, while x values are collected per frame, since one data
        // message carries several frames.
        seqs.push_back(m->seq);
        const std::string key = "\"x_acc_g\":";
        // Each match of the key starts a value that runs up to the next comma, and searching again
        // from at + 1 moves past the key just found. Example: ..."x_acc_g":0.012345,... yields
        // 0.012345.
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

    // The logger runs in a child so that SIGKILL can end it the way a crash would, leaving its
    // files unflushed, while the parent lives on to inspect them.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        Rig rig(settings, sink);
        const int pump = rig.sink.addSensor({"line-3", "pump-1", SensorModel::TX610D, AccelUnit::G});
        const std::int64_t t0 = nowMs() + 60'000; // no tick closes a batch before its frames do
        for (std::uint64_t i = 0; i < kFrames; ++i) {
            rig.sink.onFrame(pump, t0 + static_cast<std::int64_t>(2 * i), frameRecord(i));
            if (i % 7 == 6 || i + 1 == kFrames) rig.sink.commit(pump); // the blocks the frames came in
        }
        ::raise(SIGKILL); // no destructor, no flush
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WIFSIGNALED confirms the child was ended by the signal and never reached _exit, so no clean
    // shutdown ran.
    ASSERT_TRUE(WIFSIGNALED(status));

    const std::string topic = "kinetra/line-3/pump-1/data";
    std::vector<std::uint64_t> before;
    EXPECT_EQ(spooledX(spoolDir, topic, before).size(), 100u)
        << "the pending frames were only in the journal";

    { Rig again(settings, sink); } // recovers the journal, then stops cleanly
    // Building and destroying a second Rig on the same spool is what moves the journalled frames
    // in. Here x[i] must then equal frame i for all 130 frames, so no frame is duplicated, lost or
    // reordered.
    std::vector<std::uint64_t> seqs;
    const auto x = spooledX(spoolDir, topic, seqs);
    ASSERT_EQ(x.size(), kFrames);
    for (std::uint64_t i = 0; i < kFrames; ++i)
        ASSERT_EQ(x[i], fixed6(frameRecord(i).xAcc)) << "frame " << i;
    // There are three messages: the two batches spooled before the kill and one made from the 30
    // recovered frames. The third continues the topic's sequence rather than starting again.
    EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_FALSE(std::filesystem::exists(spoolDir + "/pending/pump-1.frames"))
        << "a clean stop leaves no journal";
}

// A journal of three frames of "pump-1", written by the journal itself.
std::string goodJournal(const std::string& dir) {
    // The identity has an empty first field and TX610C with Mps2, so the recovery test can check
    // that model and unit come back from the file itself.
    CFrameJournal j;
    EXPECT_TRUE(j.open(dir, {"", "pump-1", SensorModel::TX610C, AccelUnit::Mps2}));
    for (int i = 0; i < 3; ++i)
        j.append({1000 + i, frameRecord(static_cast<std::uint64_t>(i))});
    EXPECT_TRUE(j.write());
    return dir + "/pump-1.frames";
}

// The damage cases address bytes with these sizes. For example, 16 + 180 + 40 = 236 lands 40 bytes
// into the second of the three records written by goodJournal.
constexpr std::size_t kHeaderBytes = 16, kRecordBytes = 180;

TEST(FrameJournal, TakesEveryIntactRecordCountsTheRestAndLeavesForeignFilesAlone) {
    // Each case gives the frames expected from pump-1's journal summed over what recover returns,
    // the count of records it could not read, and how many files it reports as problems.
    struct Case {
        const char* name;
        std::function<void(const std::string& dir, const std::string& good)> make;
        std::size_t frames; // taken from pump-1
        std::uint64_t unreadable;
        std::size_t problems; // files left alone
    } cases[] = {
        {"intact", [](const std::string&, const std::string&) {}, 3, 0, 0},
        {"a flipped byte in the middle record",
         [](const std::string&, const std::string& good) {
             std::fstream f(good, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(kHeaderBytes + kRecordBytes + 40);
             f.put('\x7f');
         },
         2, 1, 0},
        {"the last record cut short",
         [](const std::string&, const std::string& good) {
             // Removing the last 5 bytes cuts only the third record, so two frames come back and
             // one record is counted as unreadable.
             std::filesystem::resize_file(good, std::filesystem::file_size(good) - 5);
         },
         2, 1, 0},
        {"a name with a wildcard and an empty name",
         [](const std::string& dir, const std::string& good) {
             // These are copies of a valid journal under names that are not accepted as sensor
             // names. Both are reported as problems and not read, so only pump-1's 3 frames are
             // taken.
             std::filesystem::copy_file(good, dir + "/a+b.frames");
             std::filesystem::copy_file(good, dir + "/.frames");
         },
         3, 0, 2},
        {"the first layout (a memory image)",
         [](const std::string&, const std::string& good) {
             // The file is replaced by the text KFJ1 and 184 zero bytes. Recovery takes no frames
             // from it and reports it as a problem instead of reading it.
             std::ofstream(good, std::ios::binary | std::ios::trunc) << "KFJ1" << std::string(8 + 176, '\0');
         },
         0, 0, 1},
        {"a layout version this program does not know",
         [](const std::string&, const std::string& good) {
             // The last four bytes of this 16-byte header hold a correct CRC-32 of the first
             // twelve. The header therefore passes its checksum, and only its layout is refused.
             char h[16] = {'K', 'F', 'J', 'R', 9, 0, 2, 1, 21, 0, 0, 0};
             const auto c = crc32(h, 12);
             // The CRC is stored little-endian, low byte first.
             for (int i = 0; i < 4; ++i)
                 h[12 + i] = static_cast<char>(c >> (8 * i));
             std::fstream f(good, std::ios::in | std::ios::out | std::ios::binary);
             f.write(h, sizeof h);
         },
         0, 0, 1},
        {"a symbolic link and a FIFO named like journals",
         [](const std::string& dir, const std::string& good) {
             // Neither entry is followed or opened. Each is reported as a problem, while the real
             // pump-1 journal still gives its 3 frames.
             ASSERT_EQ(::symlink(good.c_str(), (dir + "/fan-1.frames").c_str()), 0);
             ASSERT_EQ(::mkfifo((dir + "/fan-2.frames").c_str(), 0640), 0);
         },
         3, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string good = goodJournal(dir.path());
        c.make(dir.path(), good);
        const auto found = CFrameJournal::recover(dir.path());
        EXPECT_EQ(found.problems.size(), c.problems);
        std::size_t frames = 0;
        std::uint64_t unreadable = 0;
        for (const auto& left : found.journals) {
            EXPECT_EQ(left.id.sensor, "pump-1") << "only a sensor's name becomes a topic";
            EXPECT_EQ(left.id.model, SensorModel::TX610C);
            EXPECT_EQ(left.id.unit, AccelUnit::Mps2);
            frames += left.frames.size();
            unreadable += left.unreadable;
            for (const auto& f : left.frames)
                EXPECT_EQ(f.record.xAcc, frameRecord(static_cast<std::uint64_t>(f.timeMs - 1000)).xAcc);
        }
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(unreadable, c.unreadable);

        // A new journal for the sensor never starts over a file it could not read.
        const auto before = std::filesystem::file_size(good);
        CFrameJournal j;
        std::string note;
        // Whatever recovery left at pump-1.frames is moved aside unchanged to pump-1.frames.1.kept
        // in every case, including the intact one. The note returned through the third argument
        // names that file.
        ASSERT_TRUE(j.open(dir.path(), {"", "pump-1", SensorModel::TX610C, AccelUnit::Mps2}, &note));
        EXPECT_NE(note.find("pump-1.frames.1.kept"), std::string::npos) << note;
        EXPECT_EQ(std::filesystem::file_size(good + ".1.kept"), before);
    }
}

TEST(FrameJournal, EveryValueOfAFrameComesBackBitForBit) {
    TempDir dir;
    MeasurementRecord r;
    // Each field is -3.1 times the one before it, starting at -0.3875, so every value differs and
    // the signs alternate. zPeakFre is then overwritten with NaN.
    double v = 0.125;
    for (double* p : {&r.xAcc, &r.yAcc, &r.zAcc,  &r.xFre,  &r.yFre,     &r.zFre,     &r.xVel,
                      &r.yVel, &r.zVel, &r.xDisp, &r.yDisp, &r.zDisp,    &r.xMax,     &r.yMax,
                      &r.zMax, &r.xMin, &r.yMin,  &r.zMin,  &r.xPeakFre, &r.yPeakFre, &r.zPeakFre})
        *p = (v *= -3.1);
    r.zPeakFre = std::numeric_limits<double>::quiet_NaN();
    {
        CFrameJournal j;
        ASSERT_TRUE(j.open(dir.path(), {"", "fan-2", SensorModel::TX610D, AccelUnit::G}));
        // The negative stamp checks that times are stored signed.
        j.append({-5, r});
        ASSERT_TRUE(j.write());
    }
    const auto found = CFrameJournal::recover(dir.path());
    ASSERT_EQ(found.journals.size(), 1u);
    ASSERT_EQ(found.journals[0].frames.size(), 1u);
    const TimedFrame& f = found.journals[0].frames[0];
    EXPECT_EQ(f.timeMs, -5);
    // memcmp compares bytes, so the NaN counts as equal only if its bit pattern survives; a ==
    // comparison would fail for NaN.
    EXPECT_EQ(std::memcmp(&f.record, &r, sizeof r), 0);
}

TEST(FrameJournal, LinksPlantedForAJournalOrASeqFileAreNeverWrittenThrough) {
    TempDir dir;
    TempDir outside;
    const std::string target = outside / "precious";
    std::ofstream(target) << "not the logger's";
    const std::string spoolDir = dir / "spool";
    std::filesystem::create_directories(spoolDir + "/pending");
    std::filesystem::create_directories(spoolDir + "/seq");
    ASSERT_EQ(::symlink(target.c_str(), (spoolDir + "/pending/pump-1.frames").c_str()), 0);
    // The seq file is named after the topic with each / written as %2F.
    ASSERT_EQ(::symlink(target.c_str(), (spoolDir + "/seq/kinetra%2Fline-3%2Fpump-1%2Fdata").c_str()), 0);
    {
        Rig rig(testSettings("mqtt://127.0.0.1:1", spoolDir));
        const int pump = rig.sink.addSensor({"line-3", "pump-1", SensorModel::TX610D, AccelUnit::G});
        const std::int64_t t0 = nowMs() + 60'000;
        for (std::uint64_t i = 0; i < 60; ++i)
            rig.sink.onFrame(pump, t0 + static_cast<std::int64_t>(i * 2), frameRecord(i));
        rig.sink.commit(pump);
        // Even with both paths taken by links, the sink spools at least one message, drops nothing
        // and reports each link with this text.
        EXPECT_GE(rig.sink.counts(pump).spooled, 1u);
        EXPECT_EQ(rig.sink.counts(pump).dropped, 0u);
        EXPECT_GE(rig.count("a symbolic link; left alone"), 2u) << "both links are reported";
    }
    std::ifstream in(target);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "not the logger's");
}

} // namespace
} // namespace kinetra::test
