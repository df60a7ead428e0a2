/*
 * Exercises CSpool, a directory of .seg segment files holding topic, sequence and payload
 * messages, through its public calls. append adds a message, read walks forward from a
 * SpoolPosition and hands back the next position, and acknowledge moves the cursor so that a read
 * from any older position starts at the cursor. The helpers build payloads of varying length, read
 * everything from the cursor and count segment files. Most tests reopen the same directory to
 * check what survives: order and acknowledgement across a reopen or a SIGKILL, a torn last record,
 * and dropping the oldest when maxBytes is exceeded. One test checks the error for a folder that
 * cannot be made, and one checks crc32.
 */
#include "publish/Spool.h"
#include "unit/publish/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace kinetra {
namespace {

using test::TempDir;

// Payload length varies with i through i % 37 trailing x's; for i = 40 it is payload-40 plus 3
// x's. Records of different sizes make segment boundaries fall at different points.
std::string payloadOf(std::uint64_t i) {
    return "payload-" + std::to_string(i) + std::string(i % 37, 'x');
}

// Reads every message from the cursor on.
std::vector<SpoolMessage> readAll(CSpool& s) {
    std::vector<SpoolMessage> out;
    SpoolPosition p = s.cursor();
    // read returns an empty optional at the end; each message carries next, the position just
    // after it, which becomes the start of the following read.
    while (auto m = s.read(p)) {
        p = m->next;
        out.push_back(std::move(*m));
    }
    return out;
}

std::size_t segmentFiles(const std::string& dir) {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        n += e.path().extension() == ".seg";
    return n;
}

// By default 1 MiB in all and 4096-byte segments, small enough that a few hundred messages span
// several segments.
SpoolOptions small(std::uint64_t maxBytes = 1 << 20, std::uint64_t segment = 4096) {
    SpoolOptions o;
    o.maxBytes = maxBytes;
    o.segmentBytes = segment;
    return o;
}

TEST(Spool, MessagesComeBackInOrderUntilAcknowledgedAlsoAfterReopening) {
    TempDir dir;
    std::vector<SpoolMessage> sent;
    {
        CSpool s(dir.path(), small());
        // Odd i go to k/a/data and even i to k/b/data, so the last sequence per topic is 299 and
        // 300.
        for (std::uint64_t i = 1; i <= 300; ++i)
            ASSERT_TRUE(s.append(i % 2 ? "k/a/data" : "k/b/data", i, payloadOf(i)));
        sent = readAll(s);
        ASSERT_EQ(sent.size(), 300u);
        for (std::uint64_t i = 1; i <= 300; ++i) {
            EXPECT_EQ(sent[i - 1].seq, i);
            EXPECT_EQ(sent[i - 1].payload, payloadOf(i));
            EXPECT_EQ(sent[i - 1].topic, i % 2 ? "k/a/data" : "k/b/data");
        }
        // More than two segment files shows the 300 messages rolled over several segments, which
        // the removal check after the reopen relies on.
        EXPECT_GT(segmentFiles(dir.path()), 2u);
        // sent[119] is seq 120, so its next is where seq 121 starts; 300 - 120 leaves 180
        // messages.
        s.acknowledge(sent[119].next); // the first 120
        EXPECT_EQ(s.counts().messages, 180u);
        // An old position reads from the cursor; acknowledging it again changes nothing.
        EXPECT_EQ(s.read({0, 0})->seq, 121u);
        s.acknowledge(sent[10].next);
        EXPECT_EQ(s.cursor(), sent[119].next);
    }
    // A second CSpool on the same directory rebuilds the cursor and the last sequence of each
    // topic from disk.
    CSpool again(dir.path(), small());
    const auto rest = readAll(again);
    ASSERT_EQ(rest.size(), 180u);
    EXPECT_EQ(rest.front().seq, 121u);
    EXPECT_EQ(rest.back().seq, 300u);
    EXPECT_EQ(again.lastSeqs().at("k/b/data"), 300u);
    EXPECT_EQ(again.lastSeqs().at("k/a/data"), 299u);

    // Acknowledging past the newest message empties the spool; one segment file remains, and
    // appends and reads go on after it.
    again.acknowledge(rest.back().next);
    EXPECT_EQ(again.counts().messages, 0u);
    EXPECT_EQ(segmentFiles(dir.path()), 1u); // acknowledged segments are removed
    EXPECT_FALSE(again.read(again.cursor()));
    ASSERT_TRUE(again.append("k/a/data", 301, "after"));
    EXPECT_EQ(again.read(again.cursor())->payload, "after");
}

TEST(Spool, AKilledProcessLosesNothingItAppendedAndRepeatsNothingItAcknowledged) {
    TempDir dir;
    // The child appends, acknowledges and then dies by SIGKILL, so no destructor or buffered flush
    // runs; the parent reopens the directory to see what reached disk.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CSpool s(dir.path(), small());
        for (std::uint64_t i = 1; i <= 1000; ++i)
            s.append("t", i, payloadOf(i));
        SpoolPosition p = s.cursor();
        // Walks 400 messages forward, leaving p just after seq 400.
        for (int i = 0; i < 400; ++i)
            p = s.read(p)->next;
        s.acknowledge(p);
        ::raise(SIGKILL); // no destructor, no flush
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WIFSIGNALED confirms the child was killed rather than reaching _exit.
    ASSERT_TRUE(WIFSIGNALED(status));

    CSpool s(dir.path(), small());
    const auto rest = readAll(s);
    // 1000 appended minus 400 acknowledged leaves 600, starting at seq 401.
    ASSERT_EQ(rest.size(), 600u);
    for (std::size_t i = 0; i < rest.size(); ++i)
        ASSERT_EQ(rest[i].seq, 401 + i);
}

TEST(Spool, ARecordCutShortByACrashIsDroppedAndAppendsGoOnAfterTheLastWholeOne) {
    TempDir dir;
    std::string segment;
    {
        CSpool s(dir.path(), small());
        for (std::uint64_t i = 1; i <= 3; ++i)
            s.append("t", i, payloadOf(i));
    }
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().extension() == ".seg") segment = e.path();
    const auto whole = std::filesystem::file_size(segment);
    {
        // The head and part of the body of a fourth record.
        std::ofstream f(segment, std::ios::app | std::ios::binary);
        // The explicit count of 19 keeps the embedded zero bytes, which a NUL-terminated write
        // would stop at.
        f.write("KSR1\x40\x00\x00\x00\x01\x02\x03\x04partial", 19);
    }
    CSpool s(dir.path(), small());
    // Reopening counts the 19 trailing bytes as torn and cuts the segment back to its earlier
    // size.
    EXPECT_EQ(s.counts().recoveredTornBytes, 19u);
    EXPECT_EQ(std::filesystem::file_size(segment), whole);
    // Seq 4 is written where the torn bytes were, so it reads back whole.
    ASSERT_TRUE(s.append("t", 4, payloadOf(4)));
    const auto all = readAll(s);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all.back().seq, 4u);
    EXPECT_EQ(all.back().payload, payloadOf(4));
}

TEST(Spool, AFullSpoolDropsTheOldestAndCountsThem) {
    TempDir dir;
    // 16 KiB in all with 2 KiB segments, so 2000 messages overflow the spool many times.
    const SpoolOptions o = small(16 << 10, 2 << 10);
    std::uint64_t appended = 0;
    {
        CSpool s(dir.path(), o);
        // Sampled before any drop, so the later check can see the generation grew.
        const auto first = s.dropGeneration();
        for (std::uint64_t i = 1; i <= 2000; ++i, ++appended)
            ASSERT_TRUE(s.append("t", i, payloadOf(i)));
        const auto c = s.counts();
        // After the drops the byte count stays within maxBytes.
        EXPECT_LE(c.bytes, o.maxBytes);
        EXPECT_GT(c.lost, 0u);
        EXPECT_EQ(c.lost + c.messages, appended); // every message is either kept or counted
        EXPECT_GT(s.dropGeneration(), first);
        const auto kept = readAll(s);
        ASSERT_EQ(kept.size(), c.messages);
        EXPECT_EQ(kept.back().seq, 2000u); // the newest stay, in order
        // Consecutive sequences show drops only take from the oldest end, never from the middle.
        for (std::size_t i = 1; i < kept.size(); ++i)
            ASSERT_EQ(kept[i].seq, kept[i - 1].seq + 1);
    }
    CSpool again(dir.path(), o);
    EXPECT_EQ(again.counts().lost + again.counts().messages, appended); // the count survives a restart
}

TEST(Spool, AFolderThatCannotBeMadeIsNamedInTheError) {
    try {
        // Directories cannot be made under /proc, so construction throws runtime_error, whose text
        // must include the path.
        CSpool s("/proc/kinetra-no-such/spool");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/proc/kinetra-no-such/spool"), std::string::npos);
    }
}

TEST(Spool, Crc32IsZlibs) {
    // 0xCBF43926 is the standard check value of CRC-32 over the nine ASCII digits.
    EXPECT_EQ(crc32("123456789", 9), 0xCBF43926u);
}

} // namespace
} // namespace kinetra
