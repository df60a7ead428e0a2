// The on-disk spool of messages that the broker has not acknowledged yet.
//
// Every data and summary message is appended here before it is published and is
// removed only when the broker has acknowledged it, so a broker restart, a network
// outage or a killed process loses nothing: at the next start the spool is sent
// again in order, and only the messages that were in flight at the fault arrive twice.
//
// On disk the spool is a folder of append-only segment files, named by a rising
// 16-digit number ("0000000000000001.seg"), and a small cursor file. All numbers
// are little-endian.
//
//   segment header:  "KSEG", u16 layout version (2), u16 0, CRC-32 of those 8 bytes
//   segment record:  offset size
//                    0      4    magic "KSR1"
//                    4      4    body length n
//                    8      4    CRC-32 of the body
//                    12     n    body: u64 seq, u16 topic length, topic, payload
//   cursor file:     "KCUR", u16 layout version (2), u16 0, segment number (u64),
//                    offset in it (u64), messages lost (u64), CRC-32 of the 32 bytes before
//
// A segment without a header (it starts with a record) is of layout 1 and is read
// as such. A header or cursor whose CRC holds but whose version this program does
// not know is refused: the spool does not open, and the error names the file.
//
// Records are found by magic, length and CRC; a damaged one is skipped and the
// next magic after it is tried, so one bad record never costs the records after
// it. Bytes dropped at or after the cursor count as lost messages (one per record
// magic they hold, at least one). A segment with damage in it is rewritten with its
// intact records only, so the same damage is never counted twice. The cursor is
// checked against what was found: one pointing inside a record, or past the end of
// what reached the disk, is moved back to the first record not known to be sent.
//
// Records before the cursor are acknowledged. The cursor is rewritten in place at
// each advance (page cache: a killed process loses nothing); segments are flushed
// to the disk at most every `syncInterval`, by sync() and outside the lock, so a
// power cut can cost at most that much and a slow disk never holds up append().
//
// When the segments together exceed their bound, the oldest segment goes, its
// unacknowledged messages counted as lost: a counted loss, never a silent one. A
// message the disk refused is counted the same way (countDropped).
//
// Only regular files are opened, never through a symbolic link; anything else
// named like a segment is reported (problems()) and left alone.
//
// Thread safety: every member may be called from any thread; one lock guards all.
#pragma once

#include "platform/FileWrite.h"
#include "publish/Names.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // Throws std::runtime_error naming the file and the reason when it cannot (a
    // folder that cannot be made, a layout version this program does not read).
    CSpool(std::string dir, SpoolOptions options = {});
    ~CSpool();
    CSpool(const CSpool&) = delete;
    CSpool& operator=(const CSpool&) = delete;

    // Appends one message; returns false (and the reason in `error`) when the disk
    // refused it. The topic must be shorter than 65536 bytes.
    bool append(std::string_view topic, std::uint64_t seq, std::string_view payload,
                std::string* error = nullptr);
    // A message that could not be appended (the caller gave it a seq): counted as lost.
    void countDropped(std::uint64_t messages = 1);

    // The first message at or after `from` (nothing when `from` is at the end).
    // A position older than the cursor reads from the cursor. Each record is
    // checked against its CRC as it is read; one that no longer matches is skipped
    // and counted as lost.
    std::optional<SpoolMessage> read(SpoolPosition from);
    // Where unacknowledged messages begin.
    SpoolPosition cursor() const;
    // Everything up to `next` is acknowledged; segments left behind are removed.
    // A position at or before the cursor changes nothing.
    void acknowledge(SpoolPosition next);

    // The highest seq appended on each topic among the records still on disk.
    std::map<std::string, std::uint64_t> lastSeqs() const;

    // Flushes the segments written to and the cursor to the disk when `syncInterval`
    // has passed since the last flush (or always with force). The flush itself runs
    // outside the lock.
    void sync(bool force = false);

    struct Counts {
        std::uint64_t messages = 0;           // not yet acknowledged
        std::uint64_t bytes = 0;              // size of the segments on disk
        std::uint64_t waitingBytes = 0;       // of the messages not yet acknowledged
        std::uint64_t lost = 0;               // messages dropped (spool full, disk refused, damaged), ever
        std::uint64_t droppedFull = 0;        // of those, because the spool was full, since the start
        std::uint64_t recoveredTornBytes = 0; // bytes of damaged or cut-short records dropped at open
        std::uint64_t recoveredLost = 0;      // the unsent messages those bytes held
    };
    Counts counts() const;
    // Increases whenever messages were dropped because the spool was full, so a
    // reader that holds a position can tell that it may now lie in a removed segment.
    std::uint64_t dropGeneration() const;
    // What recovery found and left alone or could not read, one line each.
    std::vector<std::string> problems() const;

    const std::string& dir() const { return m_strDir; }
    std::uint64_t segmentBytes() const { return m_options.segmentBytes; }

private:
    struct Record {
        std::uint64_t start = 0;
        std::uint32_t length = 0; // the whole record, head included
    };
    struct Segment {
        std::uint64_t number = 0;
        std::uint64_t bytes = 0;    // file size
        std::uint64_t head = 0;     // header size: 0 (layout 1) or kSegmentHead
        std::deque<Record> records; // intact, not yet acknowledged
    };

    void recover();
    std::uint64_t scanSegment(Segment& s, int fd, std::uint64_t size, std::deque<Record>& all,
                              std::vector<std::pair<std::uint64_t, std::uint64_t>>& gaps);
    void rewriteSegment(Segment& s, int fd, const std::deque<Record>& keep);
    bool openWriteSegment(std::uint64_t number, std::string* error);
    void writeCursor();
    void dropOldest();
    void removeAckedSegments();
    void retire(int fd);
    std::string segmentPath(std::uint64_t number) const;

    mutable std::mutex m_mutex;
    std::string m_strDir;
    SpoolOptions m_options;
    std::deque<Segment> m_segments; // oldest first; the last one is written to
    int m_nWriteFd = -1;
    int m_nReadFd = -1;
    std::uint64_t m_nReadSegment = 0;
    int m_nCursorFd = -1;
    std::vector<int> m_retired; // segments no longer written to, closed after their flush
    SpoolPosition m_cursor;
    std::uint64_t m_nLost = 0;
    std::uint64_t m_nDroppedFull = 0;
    std::uint64_t m_nTorn = 0;
    std::uint64_t m_nRecoveredLost = 0;
    std::uint64_t m_nTotalBytes = 0;
    std::uint64_t m_nWaitingBytes = 0;
    std::uint64_t m_nWaiting = 0;
    std::uint64_t m_nDropGeneration = 0;
    std::map<std::string, std::uint64_t> m_lastSeqs;
    std::vector<std::string> m_problems;
    bool m_bDirty = false;
    bool m_bAppendFailed = false;
    std::chrono::steady_clock::time_point m_lastSync{};
};

// Opens a regular file of this program's own: never through a symbolic link, never
// a FIFO, device or socket (they are not opened far enough to block). Returns -1 with
// errno set (ELOOP for a link, EINVAL for a file that is not regular) otherwise.
int openOwnFile(const std::string& path, int flags, unsigned mode = 0640);
// The system's text for an error of openOwnFile, with "not a regular file" for EINVAL.
std::string openErrorText(int err);

// CRC-32 (IEEE 802.3, as zlib computes it).
std::uint32_t crc32(const void* data, std::size_t n, std::uint32_t crc = 0);

} // namespace kinetra
