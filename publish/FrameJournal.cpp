#include "publish/FrameJournal.h"
#include "publish/Spool.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace kinetra {

namespace {

constexpr char kMagic[4] = {'K', 'F', 'J', '1'};
constexpr std::size_t kHeader = 8;
constexpr std::size_t kRecord = sizeof(std::int64_t) + sizeof(MeasurementRecord);
constexpr char kSuffix[] = ".frames";

std::string pathOf(const std::string& dir, const std::string& sensor) {
    return dir + "/" + sensor + kSuffix;
}

} // namespace

CFrameJournal::~CFrameJournal() {
    if (m_fd >= 0) ::close(m_fd);
}

bool CFrameJournal::open(const std::string& dir, const SensorIdentity& id, std::string* error) {
    ::mkdir(dir.c_str(), 0750); // beside the spool's segments, with their rights
    m_path = pathOf(dir, id.sensor);
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0640);
    char header[kHeader];
    std::memcpy(header, kMagic, 4);
    header[4] = static_cast<char>(id.model);
    header[5] = static_cast<char>(id.unit);
    header[6] = static_cast<char>(kRecord & 0xff);
    header[7] = static_cast<char>(kRecord >> 8);
    int err = 0;
    if (m_fd < 0 || !writeAll(m_fd, header, kHeader, err)) {
        if (error) *error = "frame journal " + m_path + ": " + std::strerror(m_fd < 0 ? errno : err);
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        return false;
    }
    return true;
}

void CFrameJournal::append(const TimedFrame& frame) {
    if (m_fd < 0) return;
    const std::size_t at = m_held.size();
    m_held.resize(at + kRecord);
    std::memcpy(m_held.data() + at, &frame.timeMs, sizeof frame.timeMs);
    std::memcpy(m_held.data() + at + sizeof frame.timeMs, &frame.record, sizeof frame.record);
}

bool CFrameJournal::write() {
    if (m_fd < 0 || m_held.empty()) return m_fd >= 0;
    int err = 0;
    const bool ok = writeAll(m_fd, m_held.data(), m_held.size(), err);
    m_held.clear();
    return ok;
}

void CFrameJournal::clear() {
    m_held.clear();
    if (m_fd >= 0 && ::ftruncate(m_fd, kHeader) != 0) {
        // The frames stay in the journal and would be sent again at the next start:
        // repeated, never lost.
    }
}

void CFrameJournal::remove() {
    if (m_fd < 0) return;
    ::close(m_fd);
    m_fd = -1;
    m_held.clear();
    ::unlink(m_path.c_str());
}

std::vector<CFrameJournal::Left> CFrameJournal::recover(const std::string& dir) {
    std::vector<Left> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (e.path().extension() != kSuffix || !e.is_regular_file(ec)) continue;
        const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string bytes;
        char buf[65536];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
            bytes.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        if (bytes.size() < kHeader || std::memcmp(bytes.data(), kMagic, 4) != 0 ||
            (static_cast<unsigned char>(bytes[6]) | static_cast<unsigned char>(bytes[7]) << 8) != kRecord)
            continue;
        if (static_cast<unsigned char>(bytes[4]) >= kModelNames.size() ||
            static_cast<unsigned char>(bytes[5]) > 1)
            continue;
        Left left;
        left.id.sensor = name.substr(0, name.size() - std::strlen(kSuffix));
        left.id.model = static_cast<SensorModel>(bytes[4]);
        left.id.unit = static_cast<AccelUnit>(bytes[5]);
        for (std::size_t at = kHeader; at + kRecord <= bytes.size();
             at += kRecord) { // a cut-short tail is dropped
            TimedFrame f;
            std::memcpy(&f.timeMs, bytes.data() + at, sizeof f.timeMs);
            std::memcpy(&f.record, bytes.data() + at + sizeof f.timeMs, sizeof f.record);
            left.frames.push_back(f);
        }
        out.push_back(std::move(left));
    }
    return out;
}

void CFrameJournal::discard(const std::string& dir, const std::string& sensor) {
    ::unlink(pathOf(dir, sensor).c_str());
}

} // namespace kinetra
