// The spool after damage on its disk: a flipped byte, a cut, a cursor that does
// not match the segments, files it did not make. Every intact record not yet
// acknowledged is sent once, every lost one is counted, and appends go on.
#include "publish/Spool.h"
#include "unit/publish/TempDir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kinetra {
namespace {

using test::TempDir;

// With segmentBytes at 2048, the 60 messages span several segments. The first 10 are acknowledged,
// so an undamaged spool offers seqs 11 through 60 on reopening.
constexpr std::uint64_t kMessages = 60;
constexpr std::uint64_t kAcked = 10;
constexpr const char* kTopic = "kinetra/line-3/pump-1/data";

SpoolOptions options() {
    SpoolOptions o;
    o.maxBytes = 1 << 20;
    o.segmentBytes = 2048; // several segments
    return o;
}

std::string payloadOf(std::uint64_t i) {
    // Payload lengths run from 5 to 27 x's as i varies, so records differ in size and land at
    // uneven offsets.
    return "{\"seq\":" + std::to_string(i) + ",\"x\":\"" + std::string(i % 23 + 5, 'x') + "\"}";
}

std::vector<SpoolMessage> readAll(CSpool& s) {
    std::vector<SpoolMessage> out;
    for (auto m = s.read(s.cursor()); m; m = s.read(m->next))
        out.push_back(std::move(*m));
    return out;
}

std::vector<std::uint64_t> seqsOf(const std::vector<SpoolMessage>& ms) {
    std::vector<std::uint64_t> out;
    for (const auto& m : ms)
        out.push_back(m.seq);
    return out;
}

// Segment n is named with 16 zero-padded digits; for example, segment 3 is 0000000000000003.seg.
std::string segmentPath(const std::string& dir, std::uint64_t n) {
    char name[32];
    std::snprintf(name, sizeof name, "/%016llu.seg", static_cast<unsigned long long>(n));
    return dir + name;
}

// XOR with the nonzero 0x5A always changes the byte, whatever its value.
void flip(const std::string& path, std::uint64_t at) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(at));
    const char c = static_cast<char>(f.get() ^ 0x5A);
    f.seekp(static_cast<std::streamoff>(at));
    f.put(c);
}

// Writes the low n bytes of v little-endian.
void putLE(char* p, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
        p[i] = static_cast<char>(v >> (8 * i));
}

// A cursor file of the current layout.
void writeCursor(const std::string& dir, SpoolPosition at, std::uint64_t lost = 0,
                 std::uint16_t version = 2) {
    // The layout is the magic at 0, a 2-byte version at 4, the segment at 8, the offset at 16, the
    // lost count at 24 and a CRC-32 of the first 32 bytes at 32. Bytes 6 and 7 stay zero.
    char c[36] = {'K', 'C', 'U', 'R'};
    putLE(c + 4, version, 2);
    putLE(c + 8, at.segment, 8);
    putLE(c + 16, at.offset, 8);
    putLE(c + 24, lost, 8);
    putLE(c + 32, crc32(c, 32), 4);
    std::ofstream(dir + "/cursor", std::ios::binary | std::ios::trunc).write(c, sizeof c);
}

// One whole record with a good CRC.
std::string record(std::string_view topic, std::uint64_t seq, std::string_view payload) {
    // The body is an 8-byte seq, a 2-byte topic length, then the topic and the payload. The record
    // puts 4 magic bytes, the body length and the body CRC in front, 12 bytes in all.
    std::string body(10, '\0');
    putLE(body.data(), seq, 8);
    putLE(body.data() + 8, topic.size(), 2);
    body += topic;
    body += payload;
    std::string rec = "KSR1" + std::string(8, '\0');
    putLE(rec.data() + 4, body.size(), 4);
    putLE(rec.data() + 8, crc32(body.data(), body.size()), 4);
    return rec + body;
}

// kMessages messages, the first kAcked acknowledged, and where each one lies.
struct Written {
    // Each message keeps where it lies (at) and where the one after it starts (next), as reported
    // by read.
    std::vector<SpoolMessage> all;
};

Written fill(const std::string& dir) {
    Written w;
    CSpool s(dir, options());
    for (std::uint64_t i = 1; i <= kMessages; ++i)
        EXPECT_TRUE(s.append(kTopic, i, payloadOf(i)));
    w.all = readAll(s);
    EXPECT_EQ(w.all.size(), kMessages);
    // Acknowledging the position after the tenth message marks seqs 1 to 10 as sent.
    s.acknowledge(w.all[kAcked - 1].next);
    return w;
}

TEST(SpoolDamage, EveryIntactUnsentRecordComesBackOnceAndEveryOtherIsCounted) {
    struct Case {
        const char* name;
        // Damages the folder; returns the seqs of the unsent messages it destroys.
        std::function<std::set<std::uint64_t>(const std::string& dir, const Written&)> damage;
    } cases[] = {
        {"a flipped byte in the body of an unsent record",
         [](const std::string& dir, const Written& w) {
             const auto& m = w.all[30];
             // The body starts 12 bytes into the record, so byte 20 lies inside it and only the
             // body CRC can catch the change.
             flip(segmentPath(dir, m.at.segment), m.at.offset + 20);
             return std::set<std::uint64_t>{m.seq};
         }},
        {"a flipped byte in the length of an unsent record",
         [](const std::string& dir, const Written& w) {
             const auto& m = w.all[31];
             // Byte 6 is inside the 4-byte length at offset 4. Only this seq may be lost, so the
             // records after it must still be found despite the bad length.
             flip(segmentPath(dir, m.at.segment), m.at.offset + 6);
             return std::set<std::uint64_t>{m.seq};
         }},
        {"a flipped byte in the magic of the first unsent record",
         [](const std::string& dir, const Written& w) {
             const auto& m = w.all[kAcked];
             flip(segmentPath(dir, m.at.segment), m.at.offset + 1);
             return std::set<std::uint64_t>{m.seq};
         }},
        {"a flipped byte in an acknowledged record",
         [](const std::string& dir, const Written& w) {
             const auto& m = w.all[kAcked - 2];
             // This record lies before the cursor, so damaging it costs no unsent message and the
             // lost count stays 0.
             flip(segmentPath(dir, m.at.segment), m.at.offset + 15);
             return std::set<std::uint64_t>{};
         }},
        {"a flipped byte in a segment's header",
         [](const std::string& dir, const Written& w) {
             // Nothing is counted destroyed, so every record in the damaged segment is still
             // expected.
             flip(segmentPath(dir, w.all.back().at.segment), 5);
             return std::set<std::uint64_t>{};
         }},
        {"the last segment cut in the middle of a record",
         [](const std::string& dir, const Written& w) {
             const auto& m = w.all.back();
             // Keeping offset + 7 bytes leaves the last record shorter than its own 12-byte
             // header.
             std::filesystem::resize_file(segmentPath(dir, m.at.segment), m.at.offset + 7);
             return std::set<std::uint64_t>{m.seq};
         }},
        {"a cursor inside a record (a segment cut back under it)",
         [](const std::string& dir, const Written& w) {
             const auto& m = w.all[20];
             // The cursor lands 5 bytes into seq 21's record. The expected list then starts at 21,
             // so the spool resumes at the start of that record.
             writeCursor(dir, {m.at.segment, m.at.offset + 5});
             return std::set<std::uint64_t>{}; // from seq 21 on: the ones before count as sent
         }},
        {"a record with a good CRC but a wildcard in its topic",
         [](const std::string& dir, const Written& w) {
             // The added record passes its CRC, but its topic holds a +. It must be counted as
             // lost without being read.
             std::ofstream(segmentPath(dir, w.all.back().at.segment), std::ios::app | std::ios::binary)
                 << record("kinetra/line-3/a+b/data", 1, "{}");
             return std::set<std::uint64_t>{}; // counted, but it has no seq of the topic
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const Written w = fill(dir.path());
        const std::set<std::uint64_t> destroyed = c.damage(dir.path(), w);
        // Both flags are derived from the case names, so renaming a case changes what the loop
        // expects.
        const bool cursorMoved = std::string(c.name).starts_with("a cursor inside");
        const bool extraLost = std::string(c.name).find("wildcard") != std::string::npos;

        std::vector<std::uint64_t> expected;
        for (std::uint64_t i = cursorMoved ? 21 : kAcked + 1; i <= kMessages; ++i)
            if (!destroyed.count(i)) expected.push_back(i);
        // The wildcard record adds one lost message that has no seq in the destroyed set.
        const std::uint64_t lost = destroyed.size() + (extraLost ? 1 : 0);

        {
            CSpool s(dir.path(), options());
            EXPECT_EQ(seqsOf(readAll(s)), expected);
            EXPECT_EQ(s.counts().lost, lost);
            EXPECT_EQ(s.counts().messages, expected.size());
            // An append after recovery must come after the recovered messages and be read like
            // them.
            ASSERT_TRUE(s.append(kTopic, 1000, "after"));
            const auto again = readAll(s);
            ASSERT_FALSE(again.empty());
            EXPECT_EQ(again.back().seq, 1000u) << "an append after recovery is sent, not taken as sent";
            EXPECT_EQ(again.size(), expected.size() + 1);
        }
        // Reopened: the damage is not counted twice, and nothing more goes.
        CSpool s(dir.path(), options());
        expected.push_back(1000);
        EXPECT_EQ(seqsOf(readAll(s)), expected);
        // The lost count after reopening equals the first count, so the damage found earlier is
        // not counted again.
        EXPECT_EQ(s.counts().lost, lost);
    }
}

TEST(SpoolDamage, ACursorThatReachedTheDiskBeforeTheSegmentsTailCountsEverythingAsSent) {
    // A power cut: the cursor names a place past what the segment kept.
    TempDir dir;
    const Written w = fill(dir.path());
    const auto& last = w.all.back();
    // The offset lies 4000 bytes past the last record's end, which is well beyond anything the
    // segment holds.
    writeCursor(dir.path(), {last.at.segment, last.next.offset + 4000});
    CSpool s(dir.path(), options());
    EXPECT_TRUE(readAll(s).empty());
    for (std::uint64_t i = 1; i <= 3; ++i)
        ASSERT_TRUE(s.append(kTopic, 100 + i, "after"));
    // Only the three appends come back, so everything before them is counted as sent.
    EXPECT_EQ(seqsOf(readAll(s)), (std::vector<std::uint64_t>{101, 102, 103}));
}

TEST(SpoolDamage, AForeignLayoutVersionIsRefusedNamingTheFile) {
    for (const bool cursor : {true, false}) {
        SCOPED_TRACE(cursor ? "cursor" : "segment");
        TempDir dir;
        const Written w = fill(dir.path());
        std::string named;
        if (cursor) {
            writeCursor(dir.path(), w.all[kAcked].at, 0, 9);
            named = dir.path() + "/cursor";
        } else {
            named = segmentPath(dir.path(), w.all.back().at.segment);
            // This 12-byte segment header holds the magic, a version at 4 and a CRC-32 of the
            // first 8 bytes at 8. It overwrites the start of the last segment.
            char h[12] = {'K', 'S', 'E', 'G'};
            putLE(h + 4, 9, 2);
            putLE(h + 8, crc32(h, 8), 4);
            std::fstream f(named, std::ios::in | std::ios::out | std::ios::binary);
            f.write(h, sizeof h);
        }
        const auto before = std::filesystem::file_size(named);
        try {
            CSpool s(dir.path(), options());
            FAIL() << "opened";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("version 9"), std::string::npos) << e.what();
        }
        // The refused file keeps its size, so opening does not rewrite it.
        EXPECT_EQ(std::filesystem::file_size(named), before) << "left as it was";
    }
}

TEST(SpoolDamage, ASpoolOfTheFirstLayoutIsReadAndGoesOn) {
    // No segment header; a 28-byte cursor without magic or version.
    TempDir dir;
    std::string seg;
    for (std::uint64_t i = 1; i <= 5; ++i)
        seg += record(kTopic, i, payloadOf(i));
    std::ofstream(segmentPath(dir.path(), 3), std::ios::binary) << seg;
    // The cursor holds the segment at 0, the offset at 8, the lost count at 16 and a CRC-32 of the
    // first 24 bytes at 24.
    char c[28] = {};
    putLE(c, 3, 8);
    // The offset is the size of seq 1's record, so seq 1 counts as acknowledged. The lost count of
    // 7 is read straight from the cursor.
    putLE(c + 8, record(kTopic, 1, payloadOf(1)).size(), 8); // the first one was acknowledged
    putLE(c + 16, 7, 8);
    putLE(c + 24, crc32(c, 24), 4);
    std::ofstream(dir.path() + "/cursor", std::ios::binary).write(c, sizeof c);

    CSpool s(dir.path(), options());
    EXPECT_EQ(seqsOf(readAll(s)), (std::vector<std::uint64_t>{2, 3, 4, 5}));
    EXPECT_EQ(s.counts().lost, 7u);
    ASSERT_TRUE(s.append(kTopic, 6, payloadOf(6)));
    EXPECT_EQ(seqsOf(readAll(s)), (std::vector<std::uint64_t>{2, 3, 4, 5, 6}));
    // lastSeqs keeps the highest seq per topic, including appends made after the open.
    EXPECT_EQ(s.lastSeqs().at(kTopic), 6u);
}

TEST(SpoolDamage, LinksFifosAndDevicesNamedLikeItsFilesAreLeftAlone) {
    TempDir dir;
    TempDir outside;
    const std::string target = outside.path() + "/precious";
    std::ofstream(target) << "not the spool's";
    ASSERT_EQ(::mkdir((dir.path() + "/spool").c_str(), 0750), 0);
    const std::string spool = dir.path() + "/spool";
    // The link is named as segment 1 and the FIFO as segment 2. Both are reported as problems, and
    // neither is opened or written.
    ASSERT_EQ(::symlink(target.c_str(), segmentPath(spool, 1).c_str()), 0);
    ASSERT_EQ(::mkfifo(segmentPath(spool, 2).c_str(), 0640), 0);
    {
        CSpool s(spool, options()); // a FIFO opened for reading would hang here
        EXPECT_EQ(s.problems().size(), 2u);
        ASSERT_TRUE(s.append(kTopic, 1, "one"));
        EXPECT_EQ(seqsOf(readAll(s)), (std::vector<std::uint64_t>{1}));
    }
    std::ifstream in(target);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "not the spool's");
    EXPECT_TRUE(std::filesystem::is_fifo(segmentPath(spool, 2)));

    // A cursor that is a link is not written through: the spool refuses to open.
    TempDir other;
    ASSERT_EQ(::symlink(target.c_str(), (other.path() + "/cursor").c_str()), 0);
    // The cursor is the one file the spool cannot go without, so a link there makes the
    // constructor throw.
    EXPECT_THROW(CSpool(other.path(), options()), std::runtime_error);
    EXPECT_EQ(std::filesystem::file_size(target), std::string("not the spool's").size());
}

TEST(SpoolDamage, ARecordChangedOnTheDiskAfterOpeningIsSkippedAndCounted) {
    TempDir dir;
    CSpool s(dir.path(), options());
    for (std::uint64_t i = 1; i <= 5; ++i)
        ASSERT_TRUE(s.append(kTopic, i, payloadOf(i)));
    const auto all = readAll(s);
    // Offset + 4 is the first byte of the length. The already open spool reads from disk again, so
    // seq 3 is skipped and the counts drop at once.
    flip(segmentPath(dir.path(), all[2].at.segment), all[2].at.offset + 4); // its length
    EXPECT_EQ(seqsOf(readAll(s)), (std::vector<std::uint64_t>{1, 2, 4, 5}));
    EXPECT_EQ(s.counts().lost, 1u);
    EXPECT_EQ(s.counts().messages, 4u);
}

} // namespace
} // namespace kinetra
