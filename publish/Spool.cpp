/*
 * Keeps outgoing messages on disk as an append-only spool made of numbered segment files until
 * they are acknowledged. Each record carries a magic, the body length and a CRC, and the body
 * holds the seq, the topic and the payload. A cursor file holds the acknowledged position and the
 * count of lost messages. The constructor runs recover, which drops acknowledged segments, scans
 * the rest, rewrites damaged ones and reopens the last segment for appends. After that, append,
 * read, acknowledge and the counters all work under m_mutex on an in-memory index of the records.
 * sync flushes the current and retired descriptors outside the lock, and the destructor forces one
 * last sync.
 */
#include "publish/Spool.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kinetra {

namespace {

// Marks the start of every record; the scan after a damaged stretch looks for this to find the
// next record.
constexpr std::array<char, 4> kMagic{'K', 'S', 'R', '1'};
constexpr std::array<char, 4> kSegmentMagic{'K', 'S', 'E', 'G'};
constexpr std::array<char, 4> kCursorMagic{'K', 'C', 'U', 'R'};
constexpr std::uint16_t kLayout = 2;
// Segment header: magic (4), layout (2), zero (2), then the CRC of those first 8 bytes (4).
constexpr std::size_t kSegmentHead = 12;      // magic, version, 0, CRC
// Record head: magic (4), body length (4), CRC of the body (4).
constexpr std::size_t kRecordHead = 12;       // magic, length, CRC
// The body opens with a little-endian u64 seq and a u16 topic length, followed by the topic bytes
// and then the payload bytes.
constexpr std::size_t kBodyHead = 8 + 2;      // seq, topic length
constexpr std::uint32_t kMaxBody = 64u << 20; // a longer length field is a damaged record
// Cursor: magic (4), layout (2), zero (2), segment (8), offset (8), lost (8), then the CRC of the
// first 32 bytes (4).
constexpr std::size_t kCursorBytes = 36;
constexpr std::size_t kOldCursorBytes = 28; // layout 1: no magic, no version
constexpr const char* kCursorName = "cursor";
// A fully acknowledged segment this large is given up for a new one at once
// (smaller ones wait until they fill), so a disk that filled up gets its room back.
constexpr std::uint64_t kReleaseBytes = 64u << 10;

// The common reflected CRC-32 table, built at compile time.
constexpr std::array<std::uint32_t, 256> makeCrcTable() {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr auto kCrcTable = makeCrcTable();

void putU16(char* p, std::uint16_t v) {
    for (int i = 0; i < 2; ++i)
        p[i] = static_cast<char>(v >> (8 * i));
}
void putU32(char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<char>(v >> (8 * i));
}
void putU64(char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<char>(v >> (8 * i));
}
// Reads n little-endian bytes: 0x34 0x12 gives 0x1234; this is the counterpart of the put
// functions above.
std::uint64_t getLE(const char* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

std::string errnoText(int e) {
    return std::strerror(e);
}

bool goodTopic(std::string_view t) {
    // The view of three characters is what keeps the NUL in the set; a plain literal would end
    // before it. MQTT wildcards cannot be published on.
    return !t.empty() && t.find_first_of(std::string_view("+#\0", 3)) == std::string_view::npos;
}

// The length of the whole record at `off` of the `size` bytes at p, when its magic,
// length, CRC and topic hold; 0 otherwise.
std::uint64_t recordAt(const char* p, std::uint64_t size, std::uint64_t off) {
    // The checks run from cheap to costly, and length is bounded before the CRC, so a damaged
    // length field never makes the CRC read past size.
    if (off + kRecordHead > size || std::memcmp(p + off, kMagic.data(), 4) != 0) return 0;
    const std::uint64_t len = getLE(p + off + 4, 4);
    if (len < kBodyHead || len > kMaxBody || off + kRecordHead + len > size) return 0;
    const char* body = p + off + kRecordHead;
    if (crc32(body, len) != getLE(p + off + 8, 4)) return 0;
    const std::uint64_t topicLen = getLE(body + 8, 2);
    if (kBodyHead + topicLen > len || !goodTopic({body + kBodyHead, topicLen})) return 0;
    return kRecordHead + len;
}

std::uint64_t countMagic(const char* p, std::uint64_t from, std::uint64_t to) {
    std::uint64_t n = 0;
    for (std::uint64_t at = from; at + 4 <= to; ++at)
        if (std::memcmp(p + at, kMagic.data(), 4) == 0) ++n, at += 3;
    return n;
}

std::array<char, kSegmentHead> segmentHeader() {
    std::array<char, kSegmentHead> h{};
    std::memcpy(h.data(), kSegmentMagic.data(), 4);
    putU16(h.data() + 4, kLayout);
    putU32(h.data() + 8, crc32(h.data(), 8));
    return h;
}

// A read-only view of a whole file.
struct Mapped {
    const char* p = nullptr;
    std::uint64_t size = 0;
    Mapped(int fd, std::uint64_t n) : size(n) {
        // An empty file stays unmapped, and a failed mmap leaves size 0; callers detect failure by
        // comparing size with the file's size.
        if (n == 0) return;
        void* m = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
        if (m == MAP_FAILED)
            size = 0;
        else
            p = static_cast<const char*>(m);
    }
    ~Mapped() {
        if (p) ::munmap(const_cast<char*>(p), size);
    }
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
};

bool preadAll(int fd, char* buf, std::size_t n, std::uint64_t off) {
    while (n > 0) {
        const ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(off));
        // An interrupted read is retried; 0 bytes, meaning the file ends before n bytes, counts as
        // failure.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        buf += r;
        n -= static_cast<std::size_t>(r);
        off += static_cast<std::uint64_t>(r);
    }
    return true;
}

} // namespace

std::uint32_t crc32(const void* data, std::size_t n, std::uint32_t crc) {
    const auto* p = static_cast<const unsigned char*>(data);
    // The inversions before and after let a previous result be passed as crc to continue the same
    // checksum over more data.
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i)
        crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

int openOwnFile(const std::string& path, int flags, unsigned mode) {
    // O_NONBLOCK: a FIFO must not hold the open up; it is refused right after.
    const int fd =
        ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(mode));
    // With O_NOFOLLOW a symbolic link fails with ELOOP, and a non-regular file is turned into
    // EINVAL below; openErrorText names both.
    if (fd < 0) {
        if (errno == ENXIO) // a FIFO nobody reads, a device that is not there
            errno = EINVAL;
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

std::string openErrorText(int err) {
    if (err == EINVAL) return "not a regular file";
    if (err == ELOOP) return "a symbolic link";
    return errnoText(err);
}

CSpool::CSpool(std::string dir, SpoolOptions options) : m_strDir(std::move(dir)), m_options(options) {
    if (m_options.segmentBytes == 0)
        m_options.segmentBytes = std::clamp<std::uint64_t>(m_options.maxBytes / 8, 64u << 10, 16u << 20);
    // The folders above it too (the logger's data folder on a first start); an error
    // there shows as the spool folder's own below.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(m_strDir).parent_path(), ec);
    if (::mkdir(m_strDir.c_str(), 0750) != 0 && errno != EEXIST)
        throw std::runtime_error("spool folder " + m_strDir + ": " + errnoText(errno));
    const std::string cursorPath = m_strDir + "/" + kCursorName;
    m_nCursorFd = openOwnFile(cursorPath, O_RDWR | O_CREAT);
    if (m_nCursorFd < 0) throw std::runtime_error("spool cursor " + cursorPath + ": " + openErrorText(errno));
    // A constructor that throws runs no destructor, so the descriptors opened so far are closed
    // here.
    try {
        recover();
    } catch (...) {
        for (int fd : {m_nWriteFd, m_nCursorFd})
            if (fd >= 0) ::close(fd);
        throw;
    }
    m_lastSync = std::chrono::steady_clock::now();
}

CSpool::~CSpool() {
    sync(true);
    for (int fd : {m_nWriteFd, m_nReadFd, m_nCursorFd})
        if (fd >= 0) ::close(fd);
    for (int fd : m_retired)
        ::close(fd);
}

std::string CSpool::segmentPath(std::uint64_t number) const {
    char name[32];
    // Sixteen zero-padded digits, so 7 becomes /0000000000000007.seg; names then sort like their
    // numbers and match recover's 20-character filter.
    std::snprintf(name, sizeof name, "/%016" PRIu64 ".seg", number);
    return m_strDir + name;
}

void CSpool::recover() {
    // The cursor: a damaged or missing one reads as "from the first segment", which
    // repeats messages but never loses one. One of another layout is refused.
    char c[kCursorBytes];
    bool cursorValid = false;
    const std::string cursorPath = m_strDir + "/" + kCursorName;
    // Current layout: the magic is present and the CRC covers the first 32 bytes.
    if (preadAll(m_nCursorFd, c, kCursorBytes, 0) && std::memcmp(c, kCursorMagic.data(), 4) == 0 &&
        crc32(c, 32) == getLE(c + 32, 4)) {
        const auto version = getLE(c + 4, 2);
        if (version != kLayout)
            throw std::runtime_error("spool cursor " + cursorPath + ": layout version " +
                                     std::to_string(version) +
                                     ", this program reads 1 and 2; the spool is left as it is");
        m_cursor = {getLE(c + 8, 8), getLE(c + 16, 8)};
        m_nLost = getLE(c + 24, 8);
        cursorValid = true;
    } else if (preadAll(m_nCursorFd, c, kOldCursorBytes, 0) && std::memcmp(c, kCursorMagic.data(), 4) != 0 &&
               crc32(c, 24) == getLE(c + 24, 4)) {
        m_cursor = {getLE(c, 8), getLE(c + 8, 8)};
        m_nLost = getLE(c + 16, 8);
        cursorValid = true;
    }

    std::vector<std::uint64_t> numbers;
    if (DIR* d = ::opendir(m_strDir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            // Only 16 digits followed by ".seg" match, so the ".new" files that rewriteSegment
            // leaves behind are ignored.
            if (name.size() == 20 && name.ends_with(".seg") &&
                std::all_of(name.begin(), name.begin() + 16, [](char ch) { return ch >= '0' && ch <= '9'; }))
                numbers.push_back(std::strtoull(std::string(name.substr(0, 16)).c_str(), nullptr, 10));
        }
        ::closedir(d);
    }
    std::sort(numbers.begin(), numbers.end());

    for (std::uint64_t n : numbers) {
        const std::string path = segmentPath(n);
        const int fd = openOwnFile(path, O_RDONLY);
        if (fd < 0) {
            m_problems.push_back("spool segment " + path + ": " + openErrorText(errno) + "; left alone");
            continue;
        }
        // Segments before the cursor's segment were fully acknowledged.
        if (cursorValid && n < m_cursor.segment) {
            ::close(fd);
            ::unlink(path.c_str()); // acknowledged before the last stop
            continue;
        }
        struct stat st {};
        ::fstat(fd, &st);
        Segment s;
        s.number = n;
        std::deque<Record> all;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;
        bool damaged = false;
        {
            const Mapped map(fd, static_cast<std::uint64_t>(st.st_size));
            if (map.size != static_cast<std::uint64_t>(st.st_size)) {
                ::close(fd);
                m_problems.push_back("spool segment " + path + ": cannot be read; left alone");
                continue;
            }
            try {
                damaged = scanSegment(s, fd, map.size, all, gaps) != 0;
            } catch (...) {
                ::close(fd);
                throw;
            }
            const bool cursorHere = cursorValid && n == m_cursor.segment;
            // Each gap adds its bytes to the torn count. A gap that ends before the cursor was
            // already acknowledged; any other gap counts as at least one lost message, or as many
            // as the magics it contains.
            for (const auto& [from, to] : gaps) {
                m_nTorn += to - from;
                if (cursorHere && to <= m_cursor.offset) continue; // acknowledged already
                m_nRecoveredLost += std::max<std::uint64_t>(1, countMagic(map.p, from, to));
            }
            damaged = damaged || !gaps.empty();
            // Acknowledged: the records that end at or before the cursor. One that the
            // cursor points into was not (the cursor was not where a record starts).
            if (cursorHere)
                while (!all.empty() && all.front().start + all.front().length <= m_cursor.offset)
                    all.pop_front();
            s.records = std::move(all);
            // The rewrite keeps only the records still waiting, so the damage is counted at this
            // start and not again at the next one.
            if (damaged) rewriteSegment(s, fd, s.records);
        }
        ::close(fd);
        for (const Record& r : s.records) {
            m_nWaitingBytes += r.length;
            ++m_nWaiting;
        }
        m_nTotalBytes += s.bytes;
        m_segments.push_back(std::move(s));
    }
    m_nLost += m_nRecoveredLost;

    // Segments with nothing left to send go, and the cursor stands where sending
    // resumes: at the first unsent record.
    while (!m_segments.empty() && m_segments.front().records.empty() &&
           (m_segments.size() > 1 || m_segments.front().bytes >= kReleaseBytes)) {
        m_nTotalBytes -= m_segments.front().bytes;
        ::unlink(segmentPath(m_segments.front().number).c_str());
        if (m_segments.size() == 1)
            m_cursor.segment = std::max(m_cursor.segment, m_segments.front().number + 1);
        m_segments.pop_front();
    }
    if (m_segments.empty()) {
        // With no segments left, the cursor points at the start of its own segment number, which
        // is never below 1.
        m_cursor = {std::max<std::uint64_t>(m_cursor.segment, 1), 0};
    } else {
        const Segment& f = m_segments.front();
        m_cursor = {f.number, f.records.empty() ? f.bytes : f.records.front().start};
    }
    std::string error;
    // Appends continue at the end of the last segment; if there is none, a segment is created with
    // the cursor's number.
    if (!openWriteSegment(m_segments.empty() ? m_cursor.segment : m_segments.back().number, &error))
        throw std::runtime_error(error);
    // openWriteSegment may skip names held by foreign files, so the segment it makes can lie past
    // the cursor; the cursor then moves to that segment's head.
    if (m_cursor.segment < m_segments.front().number)
        m_cursor = {m_segments.front().number, m_segments.front().head};
    writeCursor();
}

std::uint64_t CSpool::scanSegment(Segment& s, int fd, std::uint64_t size, std::deque<Record>& all,
                                  std::vector<std::pair<std::uint64_t, std::uint64_t>>& gaps) {
    const Mapped map(fd, size);
    const char* p = map.p;
    std::uint64_t damagedHead = 0;
    // A layout-1 segment has no header, so its records start at byte 0.
    if (size >= 4 && std::memcmp(p, kMagic.data(), 4) == 0) {
        s.head = 0; // layout 1: records from the first byte
    } else {
        // The min gives a file shorter than a header head == size, so it holds no records.
        s.head = std::min<std::uint64_t>(kSegmentHead, size);
        if (size >= kSegmentHead && std::memcmp(p, kSegmentMagic.data(), 4) == 0 &&
            crc32(p, 8) == getLE(p + 8, 4)) {
            const auto version = getLE(p + 4, 2);
            if (version != kLayout)
                throw std::runtime_error("spool segment " + segmentPath(s.number) + ": layout version " +
                                         std::to_string(version) +
                                         ", this program reads 1 and 2; the spool is left as it is");
        } else if (size > 0) {
            // A bad header does not stop the scan; reporting it as damaged makes recover rewrite
            // the file with a proper header.
            damagedHead = 1; // its records still say what they are
        }
    }
    std::uint64_t off = s.head;
    while (off < size) {
        if (const std::uint64_t len = recordAt(p, size, off)) {
            all.push_back({off, static_cast<std::uint32_t>(len)});
            const char* body = p + off + kRecordHead;
            const std::uint64_t seq = getLE(body, 8);
            // Records already acknowledged but still in the file count too, so m_lastSeqs holds
            // each topic's highest seq ever written.
            auto& last = m_lastSeqs[std::string(body + kBodyHead, getLE(body + 8, 2))];
            last = std::max(last, seq);
            off += len;
            continue;
        }
        // Damaged: on to the next place where a whole record starts.
        std::uint64_t next = off + 1;
        for (;;) {
            const void* m = next + 4 <= size ? ::memmem(p + next, size - next, kMagic.data(), 4) : nullptr;
            if (!m) {
                next = size;
                break;
            }
            next = static_cast<std::uint64_t>(static_cast<const char*>(m) - p);
            if (recordAt(p, size, next)) break;
            ++next;
        }
        gaps.emplace_back(off, next);
        off = next;
    }
    s.bytes = size;
    return damagedHead;
}

void CSpool::rewriteSegment(Segment& s, int fd, const std::deque<Record>& keep) {
    // The intact records not yet acknowledged, into a new file that then takes the
    // old one's place: what was dropped is counted once, and appends go on from a
    // clean end.
    const std::string path = segmentPath(s.number);
    // The rewrite goes to a temporary file that replaces the old one only after a successful sync
    // and rename; before that, the old file stays whole. O_EXCL after removing any leftover
    // ensures this run created it.
    const std::string tmp = path + ".new";
    ::unlink(tmp.c_str());
    const int out = openOwnFile(tmp, O_WRONLY | O_CREAT | O_EXCL);
    if (out < 0) {
        m_problems.push_back("spool segment " + path + ": could not be rewritten (" + openErrorText(errno) +
                             "); its damaged records are skipped again at the next start");
        return;
    }
    const auto header = segmentHeader();
    int err = 0;
    bool ok = writeAll(out, header.data(), header.size(), err);
    std::deque<Record> moved;
    std::uint64_t at = kSegmentHead;
    std::string buf;
    for (const Record& r : keep) {
        buf.resize(r.length);
        // After the first failure, ok short-circuits further reads and writes; moved is only used
        // when everything succeeded.
        ok = ok && preadAll(fd, buf.data(), r.length, r.start) && writeAll(out, buf.data(), r.length, err);
        moved.push_back({at, r.length});
        at += r.length;
    }
    // The data reaches the disk before rename, so the new name never points at unsynced content.
    ok = ok && ::fdatasync(out) == 0;
    ::close(out);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        m_problems.push_back("spool segment " + path + ": could not be rewritten (" +
                             errnoText(err ? err : errno) +
                             "); its damaged records are skipped again at the next start");
        return;
    }
    s.head = kSegmentHead;
    s.bytes = at;
    s.records = std::move(moved);
}

bool CSpool::openWriteSegment(std::uint64_t number, std::string* error) {
    // The previous write descriptor is handed to sync, which flushes it before closing it.
    if (m_nWriteFd >= 0) retire(m_nWriteFd);
    m_nWriteFd = -1;
    // Only a number the index does not hold yet may be passed over; a known segment that cannot be
    // opened is an error.
    const bool fresh = m_segments.empty() || m_segments.back().number != number;
    // A name already taken by something that is not ours is passed over.
    for (int tries = 0; tries < 64; ++tries, ++number) {
        const std::string path = segmentPath(number);
        const int fd = openOwnFile(path, O_WRONLY | O_CREAT | O_APPEND);
        if (fd < 0) {
            const int e = errno;
            // A name held by a link or a non-regular file is skipped, and the next number is
            // tried, up to 64 of them.
            if (fresh && (e == ELOOP || e == EINVAL)) continue;
            if (error) *error = "spool segment " + path + ": " + openErrorText(e);
            return false;
        }
        struct stat st {};
        ::fstat(fd, &st);
        std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        // An empty file gets a header first; a known segment that is reopened appends at its
        // current end.
        if (size == 0) {
            const auto header = segmentHeader();
            int err = 0;
            if (!writeAll(fd, header.data(), header.size(), err)) {
                if (::ftruncate(fd, 0) != 0) {
                    // An empty or short file reads as a segment without records.
                }
                ::close(fd);
                if (fresh) ::unlink(path.c_str());
                if (error) *error = "spool segment " + path + ": " + errnoText(err);
                return false;
            }
            size = kSegmentHead;
            if (!fresh) m_segments.back().head = kSegmentHead;
        }
        m_nWriteFd = fd;
        if (!fresh) {
            // The totals follow the file's actual size after it is reopened.
            m_nTotalBytes += size - m_segments.back().bytes;
            m_segments.back().bytes = size;
        } else {
            Segment s;
            s.number = number;
            s.head = kSegmentHead;
            s.bytes = size;
            m_nTotalBytes += size;
            m_segments.push_back(std::move(s));
        }
        return true;
    }
    if (error) *error = "spool segment " + segmentPath(number) + ": no free name";
    return false;
}

void CSpool::retire(int fd) {
    // Flushed and closed by the next sync(), outside the lock.
    m_retired.push_back(fd);
    m_bDirty = true;
}

void CSpool::writeCursor() {
    char c[kCursorBytes];
    std::memcpy(c, kCursorMagic.data(), 4);
    putU16(c + 4, kLayout);
    putU16(c + 6, 0);
    putU64(c + 8, m_cursor.segment);
    putU64(c + 16, m_cursor.offset);
    putU64(c + 24, m_nLost);
    putU32(c + 32, crc32(c, 32));
    // pwrite at offset 0 overwrites the cursor in place; the next sync makes it durable.
    if (::pwrite(m_nCursorFd, c, kCursorBytes, 0) != static_cast<ssize_t>(kCursorBytes)) {
        // The old cursor stays: at worst messages are sent again.
    }
    m_bDirty = true;
}

bool CSpool::append(std::string_view topic, std::uint64_t seq, std::string_view payload, std::string* error) {
    // The topic length must fit in the body's u16 field.
    if (topic.size() > 0xFFFF || !goodTopic(topic)) {
        if (error) *error = "not a topic to publish on";
        return false;
    }
    const std::size_t bodyLen = kBodyHead + topic.size() + payload.size();
    if (bodyLen > kMaxBody) {
        if (error) *error = "message too long";
        return false;
    }
    // The record is built before the lock is taken, so the lock covers only the file work.
    std::string rec(kRecordHead + bodyLen, '\0');
    std::memcpy(rec.data(), kMagic.data(), 4);
    putU32(rec.data() + 4, static_cast<std::uint32_t>(bodyLen));
    char* body = rec.data() + kRecordHead;
    putU64(body, seq);
    putU16(body + 8, static_cast<std::uint16_t>(topic.size()));
    std::memcpy(body + kBodyHead, topic.data(), topic.size());
    std::memcpy(body + kBodyHead + topic.size(), payload.data(), payload.size());
    putU32(rec.data() + 8, crc32(body, bodyLen));

    std::lock_guard g(m_mutex);
    Segment* w = &m_segments.back();
    std::string why;
    // A new segment begins when the current one already holds a record and this record would push
    // it past segmentBytes. For example, with 131072 bytes allowed, 130000 plus a 2000-byte record
    // rolls over; a record larger than segmentBytes still goes into an empty segment.
    if (m_nWriteFd < 0 || (w->bytes > w->head && w->bytes + rec.size() > m_options.segmentBytes)) {
        if (!openWriteSegment(w->number + 1, &why)) {
            m_bAppendFailed = true;
            if (error) *error = why;
            return false;
        }
        w = &m_segments.back();
    }
    int err = 0;
    if (!writeAll(m_nWriteFd, rec.data(), rec.size(), err)) {
        // A partial write would leave a torn record in the middle of the segment:
        // cut the file back to its last whole record.
        if (::ftruncate(m_nWriteFd, static_cast<off_t>(w->bytes)) != 0) {
            // The next open skips the torn tail.
        }
        m_bAppendFailed = true;
        if (error) *error = errnoText(err);
        // With m_bAppendFailed set, even a small finished write segment is removed, which frees
        // its space.
        removeAckedSegments(); // room the acknowledged messages still take
        return false;
    }
    m_bAppendFailed = false;
    // The new record starts where the file ended before the write.
    w->records.push_back({w->bytes, static_cast<std::uint32_t>(rec.size())});
    w->bytes += rec.size();
    m_nTotalBytes += rec.size();
    m_nWaitingBytes += rec.size();
    ++m_nWaiting;
    auto& last = m_lastSeqs[std::string(topic)];
    last = std::max(last, seq);
    m_bDirty = true;
    // Over maxBytes, whole segments are dropped from the front and their unsent records count as
    // lost; the write segment, always last, is never dropped.
    while (m_nTotalBytes > m_options.maxBytes && m_segments.size() > 1)
        dropOldest();
    return true;
}

void CSpool::countDropped(std::uint64_t messages) {
    std::lock_guard g(m_mutex);
    m_nLost += messages;
    // Writing the cursor makes the new lost count persist.
    writeCursor();
}

void CSpool::dropOldest() {
    Segment& s = m_segments.front();
    m_nLost += s.records.size();
    m_nDroppedFull += s.records.size();
    for (const Record& r : s.records)
        m_nWaitingBytes -= r.length;
    m_nWaiting -= s.records.size();
    m_nTotalBytes -= s.bytes;
    ::unlink(segmentPath(s.number).c_str());
    if (m_nReadFd >= 0 && m_nReadSegment == s.number) {
        ::close(m_nReadFd);
        m_nReadFd = -1;
    }
    m_segments.pop_front();
    // If the cursor lagged, it moves to the new front segment; offset 0 is below its head, but
    // read then finds that segment's first record.
    m_cursor = std::max(m_cursor, SpoolPosition{m_segments.front().number, 0});
    // dropGeneration reports this counter, so callers can tell that records were dropped since
    // their last look.
    ++m_nDropGeneration;
    writeCursor();
}

std::optional<SpoolMessage> CSpool::read(SpoolPosition from) {
    std::lock_guard g(m_mutex);
    // Positions before the cursor were acknowledged, so reading never starts earlier than the
    // cursor.
    if (from < m_cursor) from = m_cursor;
    std::string buf;
    for (Segment& s : m_segments) {
        if (s.number < from.segment) continue;
        const std::uint64_t off = s.number == from.segment ? from.offset : 0;
        // Records in a segment are kept in start order, so lower_bound finds the first one
        // starting at or after off.
        auto it = std::lower_bound(s.records.begin(), s.records.end(), off,
                                   [](const Record& r, std::uint64_t o) { return r.start < o; });
        while (it != s.records.end()) {
            // One read descriptor is cached and reopened only when the segment changes.
            if (m_nReadFd < 0 || m_nReadSegment != s.number) {
                if (m_nReadFd >= 0) ::close(m_nReadFd);
                m_nReadFd = openOwnFile(segmentPath(s.number), O_RDONLY);
                m_nReadSegment = s.number;
                if (m_nReadFd < 0) return std::nullopt;
            }
            // The record as recovery or append found it, checked again: its length
            // comes from the index, never from the file alone.
            buf.resize(it->length);
            if (preadAll(m_nReadFd, buf.data(), it->length, it->start) &&
                recordAt(buf.data(), it->length, 0) == it->length) {
                SpoolMessage m;
                const char* body = buf.data() + kRecordHead;
                m.seq = getLE(body, 8);
                const auto topicLen = static_cast<std::size_t>(getLE(body + 8, 2));
                m.topic.assign(body + kBodyHead, topicLen);
                m.payload.assign(body + kBodyHead + topicLen,
                                 it->length - kRecordHead - kBodyHead - topicLen);
                m.at = {s.number, it->start};
                // next is the position just past this record; passing it to acknowledge retires
                // the record.
                m.next = {s.number, it->start + it->length};
                return m;
            }
            // Changed on the disk since: skipped, and counted.
            m_nWaitingBytes -= it->length;
            --m_nWaiting;
            ++m_nLost;
            // The damaged record leaves the index, and the loop goes on with the one after it.
            it = s.records.erase(it);
            writeCursor();
        }
    }
    return std::nullopt;
}

SpoolPosition CSpool::cursor() const {
    std::lock_guard g(m_mutex);
    return m_cursor;
}

void CSpool::acknowledge(SpoolPosition next) {
    std::lock_guard g(m_mutex);
    // The cursor only moves forward; a repeated or older position changes nothing.
    if (next <= m_cursor) return;
    m_cursor = next;
    for (Segment& s : m_segments) {
        if (s.number > next.segment) break;
        // Every record of an earlier segment goes; in next.segment only those ending at or before
        // next.offset go.
        while (!s.records.empty() && (s.number < next.segment ||
                                      s.records.front().start + s.records.front().length <= next.offset)) {
            m_nWaitingBytes -= s.records.front().length;
            --m_nWaiting;
            s.records.pop_front();
        }
    }
    removeAckedSegments();
    writeCursor();
}

void CSpool::removeAckedSegments() {
    // A segment is finished when nothing in it waits and the cursor is past it. The
    // last one, written to, goes too once it is large (or the disk refused an
    // append): a new one takes its place.
    while (!m_segments.empty()) {
        const Segment& s = m_segments.front();
        if (!s.records.empty() || s.number > m_cursor.segment) break;
        const bool last = m_segments.size() == 1;
        // The last segment stays when it holds nothing beyond its header, or when it is below
        // kReleaseBytes while appends are succeeding.
        if (last && (s.bytes <= s.head || (s.bytes < kReleaseBytes && !m_bAppendFailed))) break;
        const std::uint64_t number = s.number;
        if (m_nReadFd >= 0 && m_nReadSegment == number) {
            ::close(m_nReadFd);
            m_nReadFd = -1;
        }
        // Its room first (the disk may be full: an open descriptor would keep it),
        // then the new one.
        if (last && m_nWriteFd >= 0) {
            ::close(m_nWriteFd);
            m_nWriteFd = -1;
        }
        ::unlink(segmentPath(number).c_str());
        m_nTotalBytes -= s.bytes;
        // If no new segment opens, this entry stays behind as an empty one with no bytes counted,
        // and the next append opens number + 1 from it.
        m_segments.front().bytes = m_segments.front().head = 0;
        if (last && !openWriteSegment(number + 1, nullptr)) {
            m_nWriteFd = -1; // the next append makes the new segment
            break;
        }
        m_segments.pop_front();
        const Segment& f = m_segments.front();
        // The cursor is raised to the head of the new front segment.
        m_cursor = std::max(m_cursor, SpoolPosition{f.number, f.head});
    }
}

std::map<std::string, std::uint64_t> CSpool::lastSeqs() const {
    std::lock_guard g(m_mutex);
    return m_lastSeqs;
}

void CSpool::sync(bool force) {
    std::vector<int> fds;
    {
        std::lock_guard g(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        // Nothing is done when nothing changed, or, unless forced, when the last sync was less
        // than syncInterval ago.
        if (!m_bDirty || (!force && now - m_lastSync < m_options.syncInterval)) return;
        // Copies of the descriptors, so the flush runs outside the lock while
        // appends go on and a segment may be closed meanwhile.
        fds.swap(m_retired);
        for (int fd : {m_nWriteFd, m_nCursorFd})
            if (fd >= 0)
                if (const int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0); d >= 0) fds.push_back(d);
        m_bDirty = false;
        m_lastSync = now;
    }
    // Retired descriptors are flushed and closed for good; the duplicates are just closed after
    // their flush.
    for (int fd : fds) {
        ::fdatasync(fd);
        ::close(fd);
    }
}

CSpool::Counts CSpool::counts() const {
    std::lock_guard g(m_mutex);
    Counts c;
    c.messages = m_nWaiting;
    c.bytes = m_nTotalBytes;
    c.waitingBytes = m_nWaitingBytes;
    c.lost = m_nLost;
    c.droppedFull = m_nDroppedFull;
    c.recoveredTornBytes = m_nTorn;
    c.recoveredLost = m_nRecoveredLost;
    return c;
}

std::uint64_t CSpool::dropGeneration() const {
    std::lock_guard g(m_mutex);
    return m_nDropGeneration;
}

std::vector<std::string> CSpool::problems() const {
    std::lock_guard g(m_mutex);
    return m_problems;
}

} // namespace kinetra
