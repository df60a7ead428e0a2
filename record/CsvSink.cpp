/*
 * Turns readings into CSV rows and appends them to one sensor's file through a POSIX descriptor.
 * take() formats each reading into the held string, then flush() opens the file (making its folder
 * and header when needed), rotates it when it has grown too large, and writes everything held in
 * one go. While the file cannot be written, the rows stay held up to m_heldBound, failed() sets
 * the fault text and spaces out its reports, and the next flush that succeeds clears the fault and
 * reports how many rows were lost. tick() retries during a fault, creates the file at the first
 * tick, and once per kCsvSyncEvery checks that the file is still linked and syncs it. The counters
 * are atomic and the texts sit behind m_textLock for other threads; all other state belongs to the
 * sink's thread.
 */
#include "record/CsvSink.h"

#include "platform/FileWrite.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kinetra {

namespace {

// The text is copied into the returned string before buf goes out of scope.
std::string Reason(int err) {
    char buf[128];
    return ::strerror_r(err, buf, sizeof buf); // the GNU form gives the text
}

// tm counts years from 1900 and months from 0; here they become the calendar year and a month from
// 1 to 12.
LocalTime LocalOf(std::time_t secs, int millisecond) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millisecond};
}

} // namespace

CsvSink::CsvSink(std::string folder, std::string model, Report report, std::size_t heldBound)
    : m_folder(std::move(folder)), m_model(std::move(model)), m_report(std::move(report)),
      m_heldBound(heldBound) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    // Only the name is chosen here; the file is opened by the first flush or the first tick.
    m_path = dataFileName(m_folder, m_model, LocalOf(secs, 0));
    // file() reads this copy under the lock, because m_path changes on the sink's thread when the
    // file rotates.
    m_shownPath = m_path;
}

CsvSink::~CsvSink() {
    close();
}

std::string CsvSink::fault() const {
    std::lock_guard g(m_textLock);
    return m_fault;
}

std::string CsvSink::file() const {
    std::lock_guard g(m_textLock);
    return m_shownPath;
}

// Also refreshes the path shown by file(), so after a rotation the new name appears once a fault
// is set or cleared.
void CsvSink::setFault(std::string text) {
    std::lock_guard g(m_textLock);
    m_fault = std::move(text);
    m_shownPath = m_path;
}

void CsvSink::format(const Reading& r) {
    using namespace std::chrono;
    // The Output column: the frames of the last whole second, as the window counts them.
    if (m_rateStart == system_clock::time_point{}) m_rateStart = r.at;
    // Example: with m_rateStart at 0 s and 100 readings before 1.02 s, the reading at 1.02 s sets
    // the rate to "100", moves the start to 1 s and is counted as the first of the new second;
    // after a 3.5 s gap, whole is 3 s and the rate becomes "0".
    if (r.at - m_rateStart >= seconds(1)) {
        const auto whole = duration_cast<seconds>(r.at - m_rateStart);
        m_rate = whole.count() == 1 ? std::to_string(m_rateCount) : "0";
        m_rateStart += whole;
        m_rateCount = 0;
    }
    ++m_rateCount;

    const auto ms = duration_cast<milliseconds>(r.at.time_since_epoch()).count();
    // Floors toward minus infinity, so the millisecond stays in 0..999: ms = -1 gives secs = -1
    // and millisecond 999.
    const auto secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    // localtime_r runs only once per new second; readings within the same second only change the
    // millisecond.
    if (secs != m_second) {
        m_second = secs;
        m_local = LocalOf(secs, 0);
    }
    m_local.millisecond = static_cast<int>(ms - static_cast<std::int64_t>(secs) * 1000);

    ValueText text;
    formatValueText(r.record, r.frequencySource, text);
    char line[kMaxDataRow];
    const std::size_t n = formatDataRow(line, text, m_rate, m_local);
    // A row that would push the held text past the bound is refused and counted; rows that are
    // already held stay, so order is kept and only the newest rows are lost.
    if (m_held.size() + n > m_heldBound) {
        m_notWritten.fetch_add(1, std::memory_order_relaxed);
        ++m_lostInFault;
        return;
    }
    m_held.append(line, n);
    ++m_heldRows;
}

// One flush per batch means every row given is in the file (or held) by the time take() returns.
void CsvSink::take(std::span<const Reading> readings) {
    if (m_closed) return;
    for (const Reading& r : readings)
        format(r);
    flush(std::chrono::steady_clock::now());
}

// Tries twice. A first ENOENT makes only the last folder level (mkdir does not recurse) and
// retries once; any other error, or a second ENOENT, returns false with err set. O_APPEND keeps
// every write at the end of the file.
bool CsvSink::openFile(int& err) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (m_fd >= 0) break;
        err = errno;
        // The sensor's own folder is made; a data folder that is gone is waited for.
        if (err != ENOENT || attempt > 0) return false;
        if (::mkdir(m_folder.c_str(), 0755) != 0 && errno != EEXIST) {
            err = errno;
            return false;
        }
    }
    // The existing size lets a reopened file continue without a second header and counts toward
    // the rotation limit.
    struct stat st {};
    if (::fstat(m_fd, &st) != 0) {
        err = errno;
        closeFile();
        return false;
    }
    m_size = static_cast<std::uintmax_t>(st.st_size);
    // a file that begins here begins with the header
    if (m_size == 0) {
        const std::string_view head = dataHeaderLine(AccelUnit::G);
        // On failure the file is cut back to empty, so the next open again sees size 0 and writes
        // the header once.
        if (!writeAll(m_fd, head.data(), head.size(), err)) {
            if (::ftruncate(m_fd, 0) != 0) {
            }
            closeFile();
            return false;
        }
        m_size = head.size();
    }
    return true;
}

void CsvSink::closeFile() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool CsvSink::flush(std::chrono::steady_clock::time_point now) {
    // Nothing to write and no fault: no syscalls. During a fault it proceeds even with nothing
    // held, so a tick can reopen the file and clear the fault.
    if (m_held.empty() && !m_failing) return true;
    int err = 0;
    if (m_fd >= 0 && m_size > kDataFileLimit) {
        // continued in a new file, named by the time now (never the same name twice)
        closeFile();
        // The new name comes from the time now; passing the current path to unusedDataFile yields
        // "_2" when rotation happens within the same second.
        const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::string next = dataFileName(m_folder, m_model, LocalOf(secs, 0));
        m_path = unusedDataFile(next, {m_path});
    }
    if (m_fd < 0 && !openFile(err)) {
        failed(err, now);
        return false;
    }
    // The file's length before this write, the point a failed write is cut back to.
    const std::uintmax_t start = m_size;
    if (!m_held.empty() && !writeAll(m_fd, m_held.data(), m_held.size(), err)) {
        // take back a partial write, so the rows are written once when tried again
        if (::ftruncate(m_fd, static_cast<off_t>(start)) != 0) {
        }
        closeFile();
        failed(err, now);
        return false;
    }
    m_size += m_held.size();
    // Rows count as written only after the whole held text has gone out.
    m_written.fetch_add(m_heldRows, std::memory_order_relaxed);
    m_held.clear();
    m_heldRows = 0;
    m_unsynced = true;
    // The first success after a fault clears it and reports how many rows were refused meanwhile.
    if (m_failing) {
        m_failing = false;
        setFault({});
        if (m_report)
            m_report(Level::Info, "rows written into " + m_path + " again; " + std::to_string(m_lostInFault) +
                                      " rows were lost meanwhile");
        m_lostInFault = 0;
    }
    return true;
}

void CsvSink::failed(int err, std::chrono::steady_clock::time_point now) {
    std::string text = "rows not written to " + m_path + ": " + Reason(err);
    // Reports on the first failure and then at most once per kCsvRetellEvery, while the fault text
    // is refreshed on every failure.
    const bool tell = !m_failing || now - m_lastTold >= kCsvRetellEvery;
    m_failing = true;
    setFault(text);
    if (!tell) return;
    m_lastTold = now;
    if (m_lostInFault > 0) text += " (" + std::to_string(m_lostInFault) + " rows lost so far)";
    if (m_report) m_report(Level::Error, text);
}

// Order matters: a pending fault is retried first, then the file is created on the first tick,
// then the throttled link check and sync run.
void CsvSink::tick(std::chrono::steady_clock::time_point now) {
    if (m_closed) return;
    if (m_failing) flush(now);
    if (!m_started) {
        // the file is there with its header from the start, rows or not
        m_started = true;
        int err = 0;
        if (m_fd < 0 && !openFile(err)) failed(err, now);
    }
    if (m_fd < 0 || now - m_lastCheck < kCsvSyncEvery) return;
    m_lastCheck = now;
    // A file removed under us (its folder deleted) takes nothing more: a new one is made.
    struct stat st {};
    // A link count of 0 means the file was removed while open; the descriptor is dropped, unsynced
    // data in it no longer matters, and flush reopens a new file (remaking its folder if needed).
    if (::fstat(m_fd, &st) == 0 && st.st_nlink == 0) {
        closeFile();
        m_unsynced = false;
        failed(ENOENT, now);
        flush(now);
        return;
    }
    if (m_unsynced) {
        m_unsynced = false;
        if (::fdatasync(m_fd) != 0) {
            const int err = errno;
            // Closing after a failed sync makes the next flush reopen the file.
            closeFile();
            failed(err, now);
        }
    }
}

// Runs once: a last flush, then rows still held are counted as not written and reported together
// with those refused during the fault.
void CsvSink::close() {
    if (m_closed) return;
    flush(std::chrono::steady_clock::now());
    m_closed = true;
    const std::uint64_t lost = m_heldRows + m_lostInFault;
    if (m_heldRows > 0) m_notWritten.fetch_add(m_heldRows, std::memory_order_relaxed);
    if (lost > 0 && m_report)
        m_report(Level::Error, std::to_string(lost) + " rows could not be written to " + m_path);
    m_held.clear();
    m_heldRows = 0;
    // Syncs only when something was written since the last sync.
    if (m_fd >= 0 && m_unsynced) (void)::fdatasync(m_fd);
    closeFile();
}

} // namespace kinetra
