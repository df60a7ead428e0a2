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
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kinetra {

namespace {

constexpr std::array<char, 4> kMagic{'K', 'S', 'R', '1'};
constexpr std::size_t kRecordHead = 12;       // magic, length, CRC
constexpr std::size_t kBodyHead = 8 + 2;      // seq, topic length
constexpr std::uint32_t kMaxBody = 64u << 20; // a longer length field is a torn record
constexpr std::size_t kCursorBytes = 28;
constexpr const char* kCursorName = "cursor";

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
std::uint64_t getLE(const char* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

std::string errnoText(int e) { return std::strerror(e); }

bool preadAll(int fd, char* buf, std::size_t n, std::uint64_t off) {
    while (n > 0) {
        const ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(off));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        buf += r;
        n -= static_cast<std::size_t>(r);
        off += static_cast<std::uint64_t>(r);
    }
    return true;
}

} // namespace

bool writeAll(int fd, const char* buf, std::size_t n, int& err) {
    while (n > 0) {
        const ssize_t r = ::write(fd, buf, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            err = r < 0 ? errno : EIO;
            return false;
        }
        buf += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

std::uint32_t crc32(const void* data, std::size_t n, std::uint32_t crc) {
    const auto* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i)
        crc = kCrcTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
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
    m_nCursorFd = ::open(cursorPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0640);
    if (m_nCursorFd < 0)
        throw std::runtime_error("spool cursor " + cursorPath + ": " + errnoText(errno));
    recover();
    m_lastSync = std::chrono::steady_clock::now();
}

CSpool::~CSpool() {
    sync(true);
    for (int fd : {m_nWriteFd, m_nReadFd, m_nCursorFd})
        if (fd >= 0)
            ::close(fd);
}

std::string CSpool::segmentPath(std::uint64_t number) const {
    char name[32];
    std::snprintf(name, sizeof name, "/%016" PRIu64 ".seg", number);
    return m_strDir + name;
}

void CSpool::recover() {
    // The cursor: a torn or missing one reads as "from the first segment", which
    // repeats messages but never loses one.
    char c[kCursorBytes];
    bool cursorValid = false;
    if (preadAll(m_nCursorFd, c, kCursorBytes, 0) && crc32(c, 24) == getLE(c + 24, 4)) {
        m_cursor = {getLE(c, 8), getLE(c + 8, 8)};
        m_nLost = getLE(c + 16, 8);
        cursorValid = true;
    }

    std::vector<std::uint64_t> numbers;
    if (DIR* d = ::opendir(m_strDir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name = e->d_name;
            if (name.size() == 20 && name.ends_with(".seg") &&
                std::all_of(name.begin(), name.begin() + 16, [](char ch) { return ch >= '0' && ch <= '9'; }))
                numbers.push_back(std::strtoull(std::string(name.substr(0, 16)).c_str(), nullptr, 10));
        }
        ::closedir(d);
    }
    std::sort(numbers.begin(), numbers.end());

    for (std::uint64_t n : numbers) {
        if (cursorValid && n < m_cursor.segment) {
            ::unlink(segmentPath(n).c_str()); // acknowledged before the last stop
            continue;
        }
        Segment s;
        s.number = n;
        scanSegment(s, m_lastSeqs);
        m_nTotalBytes += s.bytes;
        m_segments.push_back(std::move(s));
    }
    if (!cursorValid || m_segments.empty() || m_cursor.segment < m_segments.front().number)
        m_cursor = {m_segments.empty() ? 1 : m_segments.front().number, 0};
    // Records before the cursor in its segment are acknowledged.
    if (!m_segments.empty() && m_segments.front().number == m_cursor.segment) {
        auto& ends = m_segments.front().ends;
        while (!ends.empty() && ends.front() <= m_cursor.offset)
            ends.pop_front();
    }
    openWriteSegment(m_segments.empty() ? m_cursor.segment : m_segments.back().number);
    writeCursor();
}

void CSpool::scanSegment(Segment& s, std::map<std::string, std::uint64_t>& seqs) {
    const std::string path = segmentPath(s.number);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st{};
    ::fstat(fd, &st);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t off = 0;
    std::string body;
    while (off + kRecordHead <= size) {
        char head[kRecordHead];
        if (!preadAll(fd, head, kRecordHead, off) || std::memcmp(head, kMagic.data(), 4) != 0)
            break;
        const auto len = static_cast<std::uint32_t>(getLE(head + 4, 4));
        if (len < kBodyHead || len > kMaxBody || off + kRecordHead + len > size)
            break;
        body.resize(len);
        if (!preadAll(fd, body.data(), len, off + kRecordHead) || crc32(body.data(), len) != getLE(head + 8, 4))
            break;
        const std::uint64_t seq = getLE(body.data(), 8);
        const auto topicLen = static_cast<std::size_t>(getLE(body.data() + 8, 2));
        if (kBodyHead + topicLen > len)
            break;
        auto& last = seqs[body.substr(kBodyHead, topicLen)];
        last = std::max(last, seq);
        off += kRecordHead + len;
        s.ends.push_back(off);
        ++s.records;
    }
    ::close(fd);
    if (off < size) {
        // A record cut short by a crash: drop it and what follows, so appends go on
        // from a clean end.
        m_nTorn += size - off;
        if (::truncate(path.c_str(), static_cast<off_t>(off)) != 0) {
            // Nothing better to do: reading stops at the same place anyway.
        }
    }
    s.bytes = off;
}

void CSpool::openWriteSegment(std::uint64_t number) {
    if (m_nWriteFd >= 0)
        ::close(m_nWriteFd);
    const std::string path = segmentPath(number);
    m_nWriteFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (m_nWriteFd < 0)
        throw std::runtime_error("spool segment " + path + ": " + errnoText(errno));
    if (m_segments.empty() || m_segments.back().number != number) {
        Segment s;
        s.number = number;
        m_segments.push_back(std::move(s));
    }
}

void CSpool::writeCursor() {
    char c[kCursorBytes];
    putU64(c, m_cursor.segment);
    putU64(c + 8, m_cursor.offset);
    putU64(c + 16, m_nLost);
    putU32(c + 24, crc32(c, 24));
    if (::pwrite(m_nCursorFd, c, kCursorBytes, 0) != static_cast<ssize_t>(kCursorBytes)) {
        // The old cursor stays: at worst messages are sent again.
    }
    m_bDirty = true;
}

bool CSpool::append(std::string_view topic, std::uint64_t seq, std::string_view payload, std::string* error) {
    if (topic.size() > 0xFFFF) {
        if (error)
            *error = "topic too long";
        return false;
    }
    const std::size_t bodyLen = kBodyHead + topic.size() + payload.size();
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
    if (w->bytes > 0 && w->bytes + rec.size() > m_options.segmentBytes) {
        ::fdatasync(m_nWriteFd);
        openWriteSegment(w->number + 1);
        w = &m_segments.back();
    }
    int err = 0;
    if (!writeAll(m_nWriteFd, rec.data(), rec.size(), err)) {
        // A partial write would leave a torn record in the middle of the segment:
        // cut the file back to its last whole record.
        if (::ftruncate(m_nWriteFd, static_cast<off_t>(w->bytes)) != 0) {
            // The next open drops the torn tail.
        }
        if (error)
            *error = errnoText(err);
        return false;
    }
    w->bytes += rec.size();
    w->ends.push_back(w->bytes);
    ++w->records;
    m_nTotalBytes += rec.size();
    auto& last = m_lastSeqs[std::string(topic)];
    last = std::max(last, seq);
    m_bDirty = true;
    while (m_nTotalBytes > m_options.maxBytes && m_segments.size() > 1)
        dropOldest();
    return true;
}

void CSpool::dropOldest() {
    const Segment& s = m_segments.front();
    m_nLost += s.ends.size();
    m_nTotalBytes -= s.bytes;
    ::unlink(segmentPath(s.number).c_str());
    if (m_nReadFd >= 0 && m_nReadSegment == s.number) {
        ::close(m_nReadFd);
        m_nReadFd = -1;
    }
    m_segments.pop_front();
    m_cursor = {m_segments.front().number, 0};
    ++m_nDropGeneration;
    writeCursor();
}

std::optional<SpoolMessage> CSpool::read(SpoolPosition from) {
    std::lock_guard g(m_mutex);
    if (from < m_cursor)
        from = m_cursor;
    for (const Segment& s : m_segments) {
        if (s.number < from.segment)
            continue;
        const std::uint64_t off = s.number == from.segment ? from.offset : 0;
        if (off + kRecordHead > s.bytes)
            continue;
        if (m_nReadFd < 0 || m_nReadSegment != s.number) {
            if (m_nReadFd >= 0)
                ::close(m_nReadFd);
            m_nReadFd = ::open(segmentPath(s.number).c_str(), O_RDONLY | O_CLOEXEC);
            m_nReadSegment = s.number;
            if (m_nReadFd < 0)
                return std::nullopt;
        }
        char head[kRecordHead];
        if (!preadAll(m_nReadFd, head, kRecordHead, off))
            return std::nullopt;
        const auto len = static_cast<std::size_t>(getLE(head + 4, 4));
        std::string body(len, '\0');
        if (!preadAll(m_nReadFd, body.data(), len, off + kRecordHead))
            return std::nullopt;
        SpoolMessage m;
        m.seq = getLE(body.data(), 8);
        const auto topicLen = static_cast<std::size_t>(getLE(body.data() + 8, 2));
        m.topic = body.substr(kBodyHead, topicLen);
        m.payload = body.substr(kBodyHead + topicLen);
        m.at = {s.number, off};
        m.next = {s.number, off + kRecordHead + len};
        return m;
    }
    return std::nullopt;
}

SpoolPosition CSpool::cursor() const {
    std::lock_guard g(m_mutex);
    return m_cursor;
}

void CSpool::acknowledge(SpoolPosition next) {
    std::lock_guard g(m_mutex);
    if (next <= m_cursor)
        return;
    m_cursor = next;
    for (Segment& s : m_segments) {
        if (s.number > next.segment)
            break;
        while (!s.ends.empty() && (s.number < next.segment || s.ends.front() <= next.offset))
            s.ends.pop_front();
    }
    removeAckedSegments();
    writeCursor();
}

void CSpool::removeAckedSegments() {
    // A segment is finished when the cursor lies at its end and another follows it.
    while (m_segments.size() > 1) {
        const Segment& s = m_segments.front();
        if (s.number > m_cursor.segment || (s.number == m_cursor.segment && m_cursor.offset < s.bytes))
            break;
        m_nTotalBytes -= s.bytes;
        if (m_nReadFd >= 0 && m_nReadSegment == s.number) {
            ::close(m_nReadFd);
            m_nReadFd = -1;
        }
        const bool cursorHere = s.number == m_cursor.segment;
        ::unlink(segmentPath(s.number).c_str());
        m_segments.pop_front();
        if (cursorHere)
            m_cursor = {m_segments.front().number, 0};
    }
}

std::map<std::string, std::uint64_t> CSpool::lastSeqs() const {
    std::lock_guard g(m_mutex);
    return m_lastSeqs;
}

void CSpool::sync(bool force) {
    std::lock_guard g(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (!m_bDirty || (!force && now - m_lastSync < m_options.syncInterval))
        return;
    if (m_nWriteFd >= 0)
        ::fdatasync(m_nWriteFd);
    ::fdatasync(m_nCursorFd);
    m_bDirty = false;
    m_lastSync = now;
}

CSpool::Counts CSpool::counts() const {
    std::lock_guard g(m_mutex);
    Counts c;
    for (const Segment& s : m_segments)
        c.messages += s.ends.size();
    c.bytes = m_nTotalBytes;
    c.lost = m_nLost;
    c.recoveredTornBytes = m_nTorn;
    return c;
}

std::uint64_t CSpool::dropGeneration() const {
    std::lock_guard g(m_mutex);
    return m_nDropGeneration;
}

} // namespace kinetra
