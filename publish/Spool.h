// The on-disk spool of messages that the broker has not acknowledged yet.
//
// Every data and summary message is appended here before it is published and is
// removed only when the broker has acknowledged it, so a broker restart, a network
// outage or a killed process loses nothing: at the next start the spool is sent
// again in order, and only the messages that were in flight at the fault arrive twice.
//
// On disk the spool is a folder of append-only segment files, named by a rising
// 16-digit number ("0000000000000001.seg"), and a small cursor file:
//
//   segment record:  offset size
//                    0      4    magic "KSR1"
//                    4      4    body length n (little-endian)
//                    8      4    CRC-32 of the body
//                    12     n    body: u64 seq, u16 topic length, topic, payload
//   cursor file:     segment number (u64), offset in it (u64), messages lost (u64),
//                    CRC-32 of those 24 bytes
//
// Records before the cursor are acknowledged. A record cut short by a crash (or one
// whose CRC does not match) ends its segment: it and anything after it in that
// segment are dropped at open. The cursor is rewritten in place at each advance
// (page cache: a killed process loses nothing); segments are flushed to the disk at
// most every `syncInterval`, so a power cut can cost at most that much.
//
// When the segments together exceed their bound, the oldest segment goes, its
// unacknowledged messages counted as lost: a counted loss, never a silent one.
//
// Thread safety: every member may be called from any thread; one lock guards all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kinetra {

struct SpoolPosition {
    std::uint64_t segment = 0;
    std::uint64_t offset = 0;
    auto operator<=>(const SpoolPosition&) const = default;
};

struct SpoolMessage {
    std::uint64_t seq = 0;
    std::string topic;
    std::string payload;
    SpoolPosition at;   // where the record starts
    SpoolPosition next; // where the record after it starts
};

struct SpoolOptions {
    std::uint64_t maxBytes = std::uint64_t{512} << 20;
    // 0: a size derived from maxBytes (an eighth of it, between 64 KiB and 16 MiB).
    std::uint64_t segmentBytes = 0;
    std::chrono::milliseconds syncInterval{1000};
};

class CSpool {
public:
    // Opens (creating when missing) the spool folder and recovers what it holds.
    // Throws std::runtime_error naming the folder and the reason when it cannot.
    CSpool(std::string dir, SpoolOptions options = {});
    ~CSpool();
    CSpool(const CSpool&) = delete;
    CSpool& operator=(const CSpool&) = delete;

    // Appends one message; returns false (and the reason in `error`) when the disk
    // refused it. The topic must be shorter than 65536 bytes.
    bool append(std::string_view topic, std::uint64_t seq, std::string_view payload, std::string* error = nullptr);

    // The first message at or after `from` (nothing when `from` is at the end).
    // A position older than the cursor reads from the cursor.
    std::optional<SpoolMessage> read(SpoolPosition from);
    // Where unacknowledged messages begin.
    SpoolPosition cursor() const;
    // Everything up to `next` is acknowledged; segments left behind are removed.
    // A position at or before the cursor changes nothing.
    void acknowledge(SpoolPosition next);

    // The highest seq appended on each topic among the records still on disk.
    std::map<std::string, std::uint64_t> lastSeqs() const;

    // Flushes the segment written to and the cursor to the disk when `syncInterval`
    // has passed since the last flush (or always with force).
    void sync(bool force = false);

    struct Counts {
        std::uint64_t messages = 0; // not yet acknowledged
        std::uint64_t bytes = 0;    // size of the segments on disk
        std::uint64_t lost = 0;     // messages dropped because the spool was full, ever
        std::uint64_t recoveredTornBytes = 0; // bytes of cut-short records dropped at open
    };
    Counts counts() const;
    // Increases whenever messages were dropped because the spool was full, so a
    // reader that holds a position can tell that it may now lie in a removed segment.
    std::uint64_t dropGeneration() const;

    const std::string& dir() const { return m_strDir; }
    std::uint64_t segmentBytes() const { return m_options.segmentBytes; }

private:
    struct Segment {
        std::uint64_t number = 0;
        std::uint64_t bytes = 0;
        std::uint64_t records = 0;      // records in the file
        std::deque<std::uint64_t> ends; // end offset of each record (for counting unacked ones)
    };

    void recover();
    void scanSegment(Segment& s, std::map<std::string, std::uint64_t>& seqs);
    void openWriteSegment(std::uint64_t number);
    void writeCursor();
    void dropOldest();
    void removeAckedSegments();
    std::string segmentPath(std::uint64_t number) const;
    std::uint64_t unackedIn(const Segment& s) const;

    mutable std::mutex m_mutex;
    std::string m_strDir;
    SpoolOptions m_options;
    std::deque<Segment> m_segments; // oldest first; the last one is written to
    int m_nWriteFd = -1;
    int m_nReadFd = -1;
    std::uint64_t m_nReadSegment = 0;
    int m_nCursorFd = -1;
    SpoolPosition m_cursor;
    std::uint64_t m_nLost = 0;
    std::uint64_t m_nTorn = 0;
    std::uint64_t m_nTotalBytes = 0;
    std::uint64_t m_nDropGeneration = 0;
    std::map<std::string, std::uint64_t> m_lastSeqs;
    bool m_bDirty = false;
    std::chrono::steady_clock::time_point m_lastSync{};
};

// Writes all n bytes to fd, going on after interruptions; false, with the system's
// error in err, when the disk refuses them.
bool writeAll(int fd, const char* buf, std::size_t n, int& err);

// CRC-32 (IEEE 802.3, as zlib computes it).
std::uint32_t crc32(const void* data, std::size_t n, std::uint32_t crc = 0);

} // namespace kinetra
