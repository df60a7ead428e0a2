/*
 * Keeps one file per sensor of frames that can be read back after a kill. open() starts a fresh
 * file with a 16-byte header. append() encodes frames into an in-memory buffer, write() puts that
 * buffer on disk in one call, and clear() cuts the file back to its header once the batch no
 * longer needs it. The static recover() decodes every journal in a folder and reports the files it
 * cannot read, without touching any of them; discard() then deletes one. Each record is 180 bytes:
 * an 8-byte time, 21 doubles, and a CRC-32 over the first 176.
 */
#include "publish/FrameJournal.h"
#include "publish/Spool.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kinetra {

namespace {

constexpr char kMagic[4] = {'K', 'F', 'J', 'R'};
// A file that starts with these bytes gets its own message, rather than being reported as having a
// damaged header.
constexpr char kFirstMagic[4] = {'K', 'F', 'J', '1'}; // layout 1: a memory image of the frame
constexpr std::uint16_t kLayout = 2;
constexpr std::size_t kHeader = 16;
constexpr char kSuffix[] = ".frames";

// The values of a frame in the order the journal stores them.
constexpr std::array kJournalFields{
    &MeasurementRecord::xAcc,     &MeasurementRecord::yAcc,     &MeasurementRecord::zAcc,
    &MeasurementRecord::xFre,     &MeasurementRecord::yFre,     &MeasurementRecord::zFre,
    &MeasurementRecord::xVel,     &MeasurementRecord::yVel,     &MeasurementRecord::zVel,
    &MeasurementRecord::xDisp,    &MeasurementRecord::yDisp,    &MeasurementRecord::zDisp,
    &MeasurementRecord::xMax,     &MeasurementRecord::yMax,     &MeasurementRecord::zMax,
    &MeasurementRecord::xMin,     &MeasurementRecord::yMin,     &MeasurementRecord::zMin,
    &MeasurementRecord::xPeakFre, &MeasurementRecord::yPeakFre, &MeasurementRecord::zPeakFre,
};
// 21 values. The count is written at header offset 8, so a reader with a different field list
// refuses the file.
constexpr std::size_t kValues = kJournalFields.size();
// 8 bytes of time plus 8 per value: 8 + 8 * 21 = 176 bytes, all covered by the record's CRC.
constexpr std::size_t kData = 8 + 8 * kValues;
constexpr std::size_t kRecord = kData + 4;

// Stores the low n bytes of v, least significant first; putLE(p, 2, 2) writes 0x02 0x00.
void putLE(char* p, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
        p[i] = static_cast<char>(v >> (8 * i));
}
// Reverse of putLE. It walks from the last byte to the first, shifting each one in below those
// before it, so 0x02 0x00 with n = 2 gives 2.
std::uint64_t getLE(const char* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

std::string pathOf(const std::string& dir, const std::string& sensor) {
    return dir + "/" + sensor + kSuffix;
}

// Reads what the file holds, or the reason it is left alone.
bool readJournal(const std::string& path, const std::string& sensor, CFrameJournal::Left& left,
                 std::string& why) {
    const int fd = openOwnFile(path, O_RDONLY);
    if (fd < 0) {
        why = openErrorText(errno);
        return false;
    }
    // The whole file is read into memory first. A read error ends the loop like end of file, and
    // whatever was read so far is parsed.
    std::string bytes;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        bytes.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // Tested before the header check, which would otherwise report such a file as damaged.
    if (bytes.size() >= 4 && std::memcmp(bytes.data(), kFirstMagic, 4) == 0) {
        why = "layout version 1, this program reads 2";
        return false;
    }
    if (bytes.size() < kHeader || std::memcmp(bytes.data(), kMagic, 4) != 0 ||
        crc32(bytes.data(), 12) != getLE(bytes.data() + 12, 4)) {
        why = "not a frame journal, or its header is damaged";
        return false;
    }
    const auto version = getLE(bytes.data() + 4, 2);
    if (version != kLayout) {
        why = "layout version " + std::to_string(version) + ", this program reads 2";
        return false;
    }
    const auto model = static_cast<unsigned char>(bytes[6]);
    const auto unit = static_cast<unsigned char>(bytes[7]);
    // The two bytes at offset 8 must equal this program's value count, so records of another size
    // are never parsed with these offsets.
    if (model >= kModelNames.size() || unit > 1 || getLE(bytes.data() + 8, 2) != kValues) {
        why = "a model, unit or record size this program does not know";
        return false;
    }
    left.id.sensor = sensor;
    left.id.model = static_cast<SensorModel>(model);
    left.id.unit = static_cast<AccelUnit>(unit);
    std::size_t at = kHeader;
    // Steps over fixed-size records while a whole one still fits. A record whose CRC fails is
    // counted and skipped, and the next one is still read at its fixed offset, so one damaged
    // record does not cost the rest.
    for (; at + kRecord <= bytes.size(); at += kRecord) {
        const char* r = bytes.data() + at;
        if (crc32(r, kData) != getLE(r + kData, 4)) {
            ++left.unreadable;
            continue;
        }
        TimedFrame f;
        f.timeMs = static_cast<std::int64_t>(getLE(r, 8));
        for (std::size_t i = 0; i < kValues; ++i) {
            const std::uint64_t bits = getLE(r + 8 + 8 * i, 8);
            // Each value is stored as the raw 64-bit pattern of the double, so copying the bits
            // back restores it exactly.
            std::memcpy(&(f.record.*kJournalFields[i]), &bits, sizeof bits);
        }
        left.frames.push_back(f);
    }
    // Leftover bytes shorter than a record count as one unreadable record: a file of 16 + 3 * 180
    // + 50 bytes yields three frames and unreadable = 1.
    if (at < bytes.size()) ++left.unreadable; // cut short by the kill
    return true;
}

} // namespace

// Only closes the descriptor; the file stays on disk so the next start can recover it.
CFrameJournal::~CFrameJournal() {
    if (m_fd >= 0) ::close(m_fd);
}

bool CFrameJournal::open(const std::string& dir, const SensorIdentity& id, std::string* error) {
    ::mkdir(dir.c_str(), 0750); // beside the spool's segments, with their rights
    m_path = pathOf(dir, id.sensor);
    std::string moved;
    struct stat st {};
    // Uses lstat, so a symbolic link at the path is itself moved aside and never followed.
    if (::lstat(m_path.c_str(), &st) == 0) {
        // Not ours to overwrite (one the last start could not read, or something else
        // that took the name): kept under a name of its own.
        for (int n = 1; n < 1000 && moved.empty(); ++n) {
            // Takes the first free name from ".1.kept" to ".999.kept". If all are taken, nothing
            // is moved and the O_EXCL open below fails.
            const std::string aside = m_path + "." + std::to_string(n) + ".kept";
            if (::lstat(aside.c_str(), &st) != 0 && ::rename(m_path.c_str(), aside.c_str()) == 0)
                moved = aside;
        }
    }
    // O_EXCL means the file is always a new one. O_APPEND makes every later write land at the end,
    // including after clear() truncates.
    m_fd = openOwnFile(m_path, O_WRONLY | O_CREAT | O_EXCL | O_APPEND);
    char header[kHeader] = {};
    std::memcpy(header, kMagic, 4);
    putLE(header + 4, kLayout, 2);
    header[6] = static_cast<char>(id.model);
    header[7] = static_cast<char>(id.unit);
    putLE(header + 8, kValues, 2);
    putLE(header + 12, crc32(header, 12), 4);
    // errno is captured here, before string building can change it; writeAll sets err itself when
    // a write fails.
    int err = m_fd < 0 ? errno : 0;
    if (m_fd < 0 || !writeAll(m_fd, header, kHeader, err)) {
        if (error)
            *error =
                "frame journal " + m_path + ": " + openErrorText(err) + "; frames of a kill are not kept";
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
        return false;
    }
    // On success the caller's error text is always reset, either to empty or to the note about the
    // moved file.
    if (error)
        *error = moved.empty() ? std::string()
                               : "frame journal " + m_path + ": the file there was moved to " + moved;
    return true;
}

// Only encodes into m_held; nothing reaches the file until write().
void CFrameJournal::append(const TimedFrame& frame) {
    if (m_fd < 0) return;
    const std::size_t at = m_held.size();
    m_held.resize(at + kRecord);
    char* r = m_held.data() + at;
    putLE(r, static_cast<std::uint64_t>(frame.timeMs), 8);
    for (std::size_t i = 0; i < kValues; ++i) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &(frame.record.*kJournalFields[i]), sizeof bits);
        putLE(r + 8 + 8 * i, bits, 8);
    }
    putLE(r + kData, crc32(r, kData), 4);
}

bool CFrameJournal::write() {
    // Returns false when the file is closed, and true without writing when nothing is held.
    if (m_fd < 0 || m_held.empty()) return m_fd >= 0;
    int err = 0;
    const bool ok = writeAll(m_fd, m_held.data(), m_held.size(), err);
    // The buffer is dropped whether or not the write succeeded, so a refused block is never
    // retried together with the next one.
    m_held.clear();
    return ok;
}

void CFrameJournal::clear() {
    m_held.clear();
    // Keeps the header, so the file stays a valid, empty journal for the same sensor.
    if (m_fd >= 0 && ::ftruncate(m_fd, kHeader) != 0) {
        // The frames stay in the journal and would be sent again at the next start:
        // repeated, never lost.
    }
}

void CFrameJournal::remove() {
    // If the journal never opened, the file at the path is left alone too.
    if (m_fd < 0) return;
    ::close(m_fd);
    m_fd = -1;
    m_held.clear();
    ::unlink(m_path.c_str());
}

CFrameJournal::Recovered CFrameJournal::recover(const std::string& dir) {
    Recovered out;
    std::vector<std::string> names;
    // A folder that cannot be opened yields an empty result with no problem line.
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            // Files moved aside end in ".kept" and are therefore not picked up here.
            if (name.ends_with(kSuffix)) names.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        const std::string sensor = name.substr(0, name.size() - std::strlen(kSuffix));
        // The name becomes a topic level and a tag: the configuration's rules for names.
        if (!isGoodName(sensor)) {
            out.problems.push_back("frame journal " + path + ": not a sensor's name; left alone");
            continue;
        }
        Left left;
        std::string why;
        if (!readJournal(path, sensor, left, why)) {
            out.problems.push_back("frame journal " + path + ": " + why + "; left alone");
            continue;
        }
        // Damaged records inside a taken file appear only in its unreadable count.
        out.journals.push_back(std::move(left));
    }
    return out;
}

void CFrameJournal::discard(const std::string& dir, const std::string& sensor) {
    ::unlink(pathOf(dir, sensor).c_str());
}

} // namespace kinetra
