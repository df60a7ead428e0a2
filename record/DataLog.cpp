/*
 * Formats the data log's rows, headers and file names, and runs a recording as two threads sharing
 * Core. The window thread appends rows under Core::lock into one of two buffers, the one picked by
 * state (1 or 2). The writer jthread wakes every kWriterWakeInterval; handOver switches the window
 * to the other buffer, waits kHandOverWait and moves the retired one into the session's pending
 * text, which write() appends to the session file with a header and size rotation. Stop moves both
 * buffers into the session's finalRows and queues it in ended for finish(). held counts bytes not
 * yet on disk; rows past unwrittenBound are counted as dropped. The writer ends once no recording
 * runs and none waits, and start() spawns it again.
 */
#include "record/DataLog.h"

#include "platform/FileWrite.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <pthread.h>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kinetra {

namespace {

// Lines end with CR LF on disk; the buffers hold them that way already.
constexpr std::string_view kHeaderG =
    "xAcc(g),yAcc(g),zAcc(g),xFre(HZ),yFre(HZ),zFre(HZ),xVel(m/s),yVel(m/s),zVel(m/s),"
    "xDisp(m),yDisp(m),zDisp(m),Output(HZ),Time\r\n";
constexpr std::string_view kHeaderMps2 =
    "xAcc(m/s2),yAcc(m/s2),zAcc(m/s2),xFre(HZ),yFre(HZ),zFre(HZ),xVel(m/s),yVel(m/s),zVel(m/s),"
    "xDisp(m),yDisp(m),zDisp(m),Output(HZ),Time\r\n";
// Both header lines begin so; a data line begins with a number.
constexpr std::string_view kHeaderStart = "xAcc(";

constexpr std::size_t kBufferReserve = std::size_t{1} << 20; // > 4.2 s of rows at the fastest rate
// Upper length of the Output column text; setRateText and formatDataRow both cut to it.
constexpr std::size_t kRateTextMax = 31;

// Joins the pieces of a message (appending sidesteps a false -Wrestrict of GCC 12
// on "literal" + string).
std::string join(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (std::string_view p : parts)
        s.append(p);
    return s;
}

std::string writeFailedText(int language, const std::string& file, int err) {
    // Any language value other than kLanguageChinese gets the English text; droppedText and
    // endedText choose the same way.
    const std::string_view reason = std::strerror(err);
    if (language == kLanguageChinese)
        return join({"写入数据文件失败 (", file, ": ", reason, ")。数据已保留, 稍后重新写入。"});
    return join({"Writing the data file failed (", file, ": ", reason,
                 "). The readings are kept and written again later."});
}

std::string droppedText(int language, std::size_t rows) {
    const std::string n = std::to_string(rows);
    if (language == kLanguageChinese) return join({"数据文件无法写入, 内存已满: ", n, " 行数据被丢弃。"});
    return join({n,
                 " rows were dropped: the data file could not be written and the memory for unwritten rows "
                 "was full."});
}

std::string endedText(int language, std::size_t unwritten, std::size_t dropped) {
    const bool chinese = language == kLanguageChinese;
    std::string s(chinese ? "记录已结束。" : "Recording ended.");
    if (unwritten != 0)
        s += join({"\n", std::to_string(unwritten),
                   chinese ? " 行数据未能写入数据文件。" : " rows could not be written to the data file."});
    if (dropped != 0) s += join({"\n", droppedText(language, dropped)});
    return s;
}

// Returns the position after the digits; there is no zero padding, so month 3 is written as "3".
char* putInt(char* p, char* end, int v) {
    return std::to_chars(p, end, v).ptr;
}

LocalTime systemNow() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    // Seconds and milliseconds come from a single clock reading, so they always agree.
    const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
    const std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return {tm.tm_year + 1900,          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
            static_cast<int>(ms % 1000)};
}

class SystemClock final : public DataLogClock {
public:
    LocalTime now() override { return systemNow(); }
    // The predicate never holds, so this returns after d, or as soon as a stop is requested on st.
    void sleep(std::chrono::milliseconds d, std::stop_token st) override {
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        cv.wait_for(lock, st, d, [] { return false; });
    }
};

} // namespace

std::string_view dataHeaderLine(AccelUnit unit) {
    return unit == AccelUnit::Mps2 ? kHeaderMps2 : kHeaderG;
}

std::string dataFileName(std::string_view folder, std::string_view model, const LocalTime& t) {
    char stamp[64];
    // Fields are zero-padded: a time of 2:05:09 ends the stamp in "020509", so names sort in time
    // order.
    std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
    std::string name;
    name.reserve(folder.size() + model.size() + 24);
    name.append(folder).append("/").append(model).append("_").append(stamp).append(".csv");
    return name;
}

// Checks only the given set, not the disk: if "M_x.csv" is recorded the result is "M_x_2.csv", and
// if both are recorded, "M_x_3.csv".
std::string unusedDataFile(const std::string& name, const std::set<std::string>& recorded) {
    if (recorded.count(name) == 0) return name;
    const std::string stem = name.ends_with(".csv") ? name.substr(0, name.size() - 4) : name;
    for (int n = 2;; ++n) {
        std::string path = stem + "_" + std::to_string(n) + ".csv";
        if (recorded.count(path) == 0) return path;
    }
}

// Drops the last two path parts: "/opt/k/bin/prog" gives "/opt/k/data"; a path without a slash
// gives "/data".
std::string defaultDataFolder(std::string_view programPath) {
    std::string_view p = programPath;
    for (int i = 0; i < 2; ++i) {
        const auto slash = p.rfind('/');
        p = slash == std::string_view::npos ? std::string_view{} : p.substr(0, slash);
    }
    return std::string(p) + "/data";
}

std::string startedProgramPath(std::string_view argv0, std::string_view startDir,
                               std::string_view runningFile) {
    // An argv0 without a slash was found on the search path, so the running file's own path is
    // used instead.
    if (argv0.find('/') == std::string_view::npos) return std::string(runningFile);
    std::filesystem::path path(argv0);
    if (path.is_relative()) path = std::filesystem::path(startDir) / path;
    // Normalizes ".." and "." textually, without touching the file system.
    return path.lexically_normal().string();
}

// Row layout: each value string up to its first NUL followed by a comma (accelerations,
// frequencies, velocities, displacements), then the rate and a comma, then the unpadded time with
// "'" before the millisecond and a space before CR LF. 9:05:03.007 becomes "9:5:3'7 ". Returns the
// row's length in bytes.
std::size_t formatDataRow(char (&out)[kMaxDataRow], const ValueText& text, std::string_view rate,
                          const LocalTime& t) {
    char* p = out;
    auto putText = [&p](const ValueString& s) {
        const std::size_t n = ::strnlen(s.data(), s.size());
        std::memcpy(p, s.data(), n);
        p += n;
        *p++ = ',';
    };
    for (const auto* group : {&text.acc, &text.fre, &text.vel, &text.disp})
        for (const ValueString& s : *group)
            putText(s);
    // Cut again here, so a caller passing a longer rate still stays within the cap.
    rate = rate.substr(0, kRateTextMax);
    std::memcpy(p, rate.data(), rate.size());
    p += rate.size();
    *p++ = ',';
    // "%d-%d-%d %d:%d:%d'%d " and the line end
    char* const end = out + kMaxDataRow;
    p = putInt(p, end, t.year);
    *p++ = '-';
    p = putInt(p, end, t.month);
    *p++ = '-';
    p = putInt(p, end, t.day);
    *p++ = ' ';
    p = putInt(p, end, t.hour);
    *p++ = ':';
    p = putInt(p, end, t.minute);
    *p++ = ':';
    p = putInt(p, end, t.second);
    *p++ = '\'';
    p = putInt(p, end, t.millisecond);
    *p++ = ' ';
    *p++ = '\r';
    *p++ = '\n';
    return static_cast<std::size_t>(p - out);
}

std::string_view pathInvalidText(int language) {
    return language == kLanguageChinese ? "路径无效!!" : "The path is invalid!!";
}

std::string recordingEndedText(int language, std::size_t unwritten, std::size_t dropped) {
    return endedText(language, unwritten, dropped);
}

DataLogClock& systemDataLogClock() {
    static SystemClock clock;
    return clock;
}

// ---------------------------------------------------------------------------

namespace {

// Text collected on the window's thread, with the number of data rows in it and the
// unit its first rows are in.
struct Buffer {
    std::string text;
    std::size_t rows = 0;
    // The unit of the buffer's first rows; the writer uses it for a header that write() has to
    // add.
    AccelUnit unit = AccelUnit::G;

    void clear() {
        text.clear();
        rows = 0;
    }
};

// One recording, Start to Stop.
struct Session {
    // guarded by Core::lock
    std::string file;
    std::string folder;
    std::string model;
    Buffer finalRows;        // what the buffers held at Stop, for the writer
    std::size_t dropped = 0; // rows refused past the memory bound, not yet reported

    // writer thread only
    Buffer pending; // taken from the buffers, not yet on disk
    // Set by the first failed write of a run of failures, so the operator is told once per run.
    bool failing = false;
};

// PathInvalid: the file could not be opened, even under a fresh name. IoError: seeking, writing or
// closing failed.
enum class WriteResult { Ok, PathInvalid, IoError };

} // namespace

struct DataLog::Core {
    Core(DataLogClock& c, DataLogNotifier* n, std::size_t bound)
        : clock(c), notifier(n), unwrittenBound(bound) {}

    DataLogClock& clock;
    DataLogNotifier* const notifier;
    const std::size_t unwrittenBound;
    // Atomic because the writer thread reads it for its messages.
    std::atomic<int> language{kLanguageEnglish};
    std::atomic<bool> plain{false};

    mutable std::mutex lock;
    std::condition_variable writerEnded;
    // guarded by lock
    std::atomic<std::uint8_t> state{0}; // 0 not recording, 1 rows go to buffer A, 2 to B
    Buffer buf[2];
    std::shared_ptr<Session> current;
    std::vector<std::shared_ptr<Session>> ended; // stopped, rows not yet taken by the writer
    // handOver compares it across its wait to notice a Stop that already took both buffers.
    std::uint64_t generation = 0;                // changes at every Stop
    // Includes header text added to the buffers; the writer subtracts what it writes or gives up
    // on.
    std::size_t held = 0;                        // bytes of rows not yet on disk
    AccelUnit unit = AccelUnit::G;
    std::string folder;
    std::string model = "TX610A";
    std::string dataFile;
    // Lets two recordings started in the same second get distinct names.
    std::set<std::string> recorded; // every file a recording of this log started in
    bool writerRunning = false;
    bool closing = false;
    std::size_t lostAtClose = 0;

    // window's thread only
    std::jthread writer;
    // Written by setRateText and read by appendRow without the lock; both run on the window
    // thread.
    char rateText[kRateTextMax + 1] = "0";
    std::size_t rateLength = 1;
    std::function<void(const std::string&)> storeFolder;

    void endRecordingLocked();
    void run(std::stop_token st);
    void handOver(std::stop_token st);
    void flushCurrent(Session& s);
    void finish(Session& s);
    WriteResult write(Session& s, int& err);
    void notify(const std::string& text);
};

// Hands the rows of the running recording to the writer: older buffer first.
void DataLog::Core::endRecordingLocked() {
    // Needs the lock held and a running session. The older buffer may still hold rows that
    // handOver retired but has not yet taken, so it goes first to keep row order; the generation
    // bump tells a waiting handOver to leave that buffer alone.
    const int active = state - 1;
    Buffer& older = buf[1 - active];
    Buffer& newer = buf[active];
    Session& s = *current;
    s.finalRows.unit = !older.text.empty() ? older.unit : newer.unit;
    s.finalRows.text.reserve(older.text.size() + newer.text.size());
    s.finalRows.text.append(older.text).append(newer.text);
    s.finalRows.rows = older.rows + newer.rows;
    older.clear();
    newer.clear();
    state = 0;
    ++generation;
    ended.push_back(std::move(current));
    current.reset();
}

// Messages are dropped once shutdown has begun; the notifier is called outside the lock.
void DataLog::Core::notify(const std::string& text) {
    {
        std::lock_guard g(lock);
        if (closing) return;
    }
    if (notifier) notifier->showMessage(text);
}

// Writer loop: exit check under lock, sleep (skipped once a stop is requested so shutdown drains
// quickly), hand-over, then finish every stopped session and write the running one. The loop ends
// only when no session is running or waiting, so a stop request alone does not end it.
void DataLog::Core::run(std::stop_token st) {
    for (;;) {
        {
            std::lock_guard g(lock);
            if (!current && ended.empty()) {
                writerRunning = false;
                writerEnded.notify_all();
                return;
            }
        }
        if (!st.stop_requested()) clock.sleep(kWriterWakeInterval, st);
        handOver(st);

        std::vector<std::shared_ptr<Session>> stopped;
        std::shared_ptr<Session> cur;
        {
            std::lock_guard g(lock);
            stopped.swap(ended);
            cur = current;
            for (auto& s : stopped) {
                // The unit describes the first rows, so it is taken from finalRows only when
                // pending holds nothing earlier.
                if (s->pending.text.empty()) s->pending.unit = s->finalRows.unit;
                s->pending.text.append(s->finalRows.text);
                s->pending.rows += s->finalRows.rows;
                s->finalRows = Buffer{};
            }
        }
        for (auto& s : stopped)
            finish(*s);
        if (cur) flushCurrent(*cur);
    }
}

// Retires the active buffer, waits for the hand-over, and takes the retired rows.
void DataLog::Core::handOver(std::stop_token st) {
    // Returns at once when not recording or when the active buffer is empty. Otherwise the window
    // is switched to the other buffer, which gets the current unit, and after kHandOverWait the
    // retired buffer's rows are appended to the session's pending text. The captured shared_ptr
    // keeps the session alive through the wait.
    int retired = -1;
    std::uint64_t gen = 0;
    std::shared_ptr<Session> s;
    {
        std::lock_guard g(lock);
        if (state == 0 || buf[state - 1].text.empty()) return;
        retired = state - 1;
        state = static_cast<std::uint8_t>(retired == 0 ? 2 : 1);
        buf[1 - retired].unit = unit;
        gen = generation;
        s = current;
    }
    if (!st.stop_requested()) clock.sleep(kHandOverWait, st);
    std::lock_guard g(lock);
    if (gen != generation) return; // Stop handed both buffers over already
    Buffer& b = buf[retired];
    if (s->pending.text.empty()) s->pending.unit = b.unit;
    s->pending.text.append(b.text);
    s->pending.rows += b.rows;
    b.clear();
}

// A failed write keeps pending, so the same rows are retried at the next wake. Only the first
// failure of a run is reported; in plain mode an open failure gives the system text. A success
// releases the bytes from held and reports rows dropped meanwhile.
void DataLog::Core::flushCurrent(Session& s) {
    if (s.pending.text.empty()) return;
    int err = 0;
    const WriteResult r = write(s, err);
    if (r != WriteResult::Ok) {
        if (!s.failing) {
            s.failing = true;
            std::string file;
            {
                std::lock_guard g(lock);
                file = s.file;
            }
            if (r == WriteResult::PathInvalid && plain)
                notify(join({"cannot open ", file, ": ", std::strerror(err)}));
            else
                notify(r == WriteResult::PathInvalid ? std::string(pathInvalidText(language))
                                                     : writeFailedText(language, file, err));
        }
        return;
    }
    std::size_t dropped = 0;
    {
        std::lock_guard g(lock);
        // pending's size equals the bytes added to held for it, start()'s header included, so held
        // returns to the bytes still buffered.
        held -= s.pending.text.size();
        dropped = std::exchange(s.dropped, 0);
    }
    s.pending.clear();
    s.failing = false;
    if (dropped != 0) notify(droppedText(language, dropped));
}

// The last write of a stopped recording; what cannot be written now is reported lost.
void DataLog::Core::finish(Session& s) {
    std::size_t unwritten = 0;
    if (!s.pending.text.empty()) {
        int err = 0;
        if (write(s, err) != WriteResult::Ok) unwritten = s.pending.rows;
    }
    std::size_t dropped = 0;
    bool quiet = false;
    {
        std::lock_guard g(lock);
        held -= s.pending.text.size();
        dropped = std::exchange(s.dropped, 0);
        if (closing) {
            lostAtClose += unwritten + dropped;
            quiet = true;
        }
    }
    s.pending = Buffer{};
    if (!quiet && (unwritten != 0 || dropped != 0)) notify(endedText(language, unwritten, dropped));
}

// Appends the session's pending text to its current file: a file above the limit is
// continued in a new one, a folder that cannot be opened gets a second try under a
// new name, and a file that begins here begins with a header.
WriteResult DataLog::Core::write(Session& s, int& err) {
    // Copied under the lock because browse() and setModel() can change them on the window thread
    // while this writes.
    std::string path, folderNow, modelNow;
    {
        std::lock_guard g(lock);
        path = s.file;
        folderNow = s.folder;
        modelNow = s.model;
    }
    const std::string original = path;
    auto newPath = [&] { return dataFileName(folderNow, modelNow, clock.now()); };
    // Stores the new name only when the session's file still is the one this write began with, so
    // a name picked by browse() in the meantime wins; the shown name follows only for the running
    // session.
    auto adopt = [&] {
        std::lock_guard g(lock);
        if (s.file == original && path != original) {
            s.file = path;
            if (current.get() == &s) dataFile = path;
        }
    };

    bool header = false;
    struct stat st {};
    // A file that does not exist yet fails stat and keeps its name.
    if (::stat(path.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kDataFileLimit) {
        path = newPath();
        header = true;
    }
    // Opened without O_APPEND; the seek to the end below gives the offset a failed write is cut
    // back to.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        // A second try under a name taken from the clock now; the new file gets a header.
        path = newPath();
        header = true;
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) {
            err = errno;
            adopt();
            return WriteResult::PathInvalid;
        }
    }
    adopt();

    const off_t start = ::lseek(fd, 0, SEEK_END);
    if (start < 0) {
        err = errno;
        ::close(fd);
        return WriteResult::IoError;
    }
    const std::string& text = s.pending.text;
    if (start == 0) header = true;
    // Pending text that already begins with a header (the one start() put in buffer A) gets no
    // second one.
    if (std::string_view(text).starts_with(kHeaderStart)) header = false;
    const std::string_view head = header ? dataHeaderLine(s.pending.unit) : std::string_view{};
    bool ok = writeAll(fd, head.data(), head.size(), err) && writeAll(fd, text.data(), text.size(), err);
    if (!ok) {
        // take back a partial write, so the rows are written once when tried again
        if (::ftruncate(fd, start) != 0) {
        }
    }
    if (::close(fd) != 0 && ok) {
        err = errno;
        ok = false;
    }
    return ok ? WriteResult::Ok : WriteResult::IoError;
}

// ---------------------------------------------------------------------------

DataLog::DataLog(DataLogClock& clock, DataLogNotifier* notifier, std::size_t unwrittenBound)
    : m_core(std::make_shared<Core>(clock, notifier, unwrittenBound)) {}

DataLog::~DataLog() {
    shutdown();
}

// Only later file names use it; a running session keeps its folder until browse().
void DataLog::setFolder(std::string folder) {
    std::lock_guard g(m_core->lock);
    m_core->folder = std::move(folder);
}

std::string DataLog::folder() const {
    std::lock_guard g(m_core->lock);
    return m_core->folder;
}

void DataLog::setModel(std::string model) {
    std::lock_guard g(m_core->lock);
    m_core->model = std::move(model);
    // The running session takes the new model too, so its next rotated file carries it.
    if (m_core->current) m_core->current->model = m_core->model;
}

void DataLog::setLanguage(int language) {
    m_core->language = language;
}

void DataLog::setPlainTexts(bool plain) {
    m_core->plain = plain;
}

void DataLog::setRateText(std::string_view text) {
    // Cut to kRateTextMax; the text is copied without a terminator and read back through
    // rateLength.
    Core& c = *m_core;
    c.rateLength = std::min(text.size(), kRateTextMax);
    std::memcpy(c.rateText, text.data(), c.rateLength);
}

void DataLog::setFolderStore(std::function<void(const std::string&)> store) {
    m_core->storeFolder = std::move(store);
}

// Sets the shown name only; recorded is not consulted.
std::string DataLog::newDataFile() {
    const LocalTime t = m_core->clock.now();
    std::lock_guard g(m_core->lock);
    m_core->dataFile = dataFileName(m_core->folder, m_core->model, t);
    return m_core->dataFile;
}

std::string DataLog::dataFile() const {
    std::lock_guard g(m_core->lock);
    return m_core->dataFile;
}

// While recording it returns the running file and starts nothing. Otherwise it makes a name unused
// by earlier recordings of this log, opens a session, resets both buffers, puts the header into
// buffer A (counted in held) and points the window at A. A writer is spawned only when none is
// running.
std::string DataLog::start(AccelUnit unit) {
    Core& c = *m_core;
    const LocalTime t = c.clock.now();
    bool spawn = false;
    std::jthread old;
    std::string shown;
    {
        std::lock_guard g(c.lock);
        if (c.current) return c.dataFile;
        c.closing = false;
        c.unit = unit;
        c.dataFile = unusedDataFile(dataFileName(c.folder, c.model, t), c.recorded);
        c.recorded.insert(c.dataFile);
        auto s = std::make_shared<Session>();
        s->file = c.dataFile;
        s->folder = c.folder;
        s->model = c.model;
        c.current = std::move(s);
        for (Buffer& b : c.buf) {
            if (b.text.capacity() < kBufferReserve) b.text.reserve(kBufferReserve);
            b.clear();
            b.unit = unit;
        }
        c.buf[0].text.assign(dataHeaderLine(unit));
        c.held += c.buf[0].text.size();
        c.state = 1;
        shown = c.dataFile;
        if (!c.writerRunning) {
            c.writerRunning = true;
            spawn = true;
            old = std::move(c.writer);
        }
    }
    if (spawn) {
        if (old.joinable()) old.join(); // it has already decided to end
        // The thread holds its own shared_ptr to Core, so the state outlives a detach or the
        // DataLog.
        c.writer = std::jthread([core = m_core](std::stop_token st) { core->run(st); });
        ::pthread_setname_np(c.writer.native_handle(), "kinetra-writer");
    }
    return shown;
}

// Only hands the rows over; the writer writes them later, and stop() does not wait for it.
void DataLog::stop() {
    std::lock_guard g(m_core->lock);
    if (m_core->current) m_core->endRecordingLocked();
}

std::string DataLog::browse(const std::string& picked) {
    Core& c = *m_core;
    // An empty pick keeps the folder but still makes a new file name from the time now.
    if (!picked.empty()) {
        {
            std::lock_guard g(c.lock);
            c.folder = picked;
        }
        // The store callback is called outside the lock.
        if (c.storeFolder) c.storeFolder(picked);
    }
    const LocalTime t = c.clock.now();
    std::lock_guard g(c.lock);
    c.dataFile = dataFileName(c.folder, c.model, t);
    if (c.current) {
        // the running recording continues in the new file
        c.current->folder = c.folder;
        c.current->file = c.dataFile;
    }
    return c.dataFile;
}

// Ends any recording, silences messages, and asks the writer to stop so it skips its sleeps; then
// waits at most bound for it to end. If time runs out the thread is detached and rowsNotWritten
// counts only the losses so far.
DataLog::ShutdownResult DataLog::shutdown(std::chrono::milliseconds bound) {
    Core& c = *m_core;
    ShutdownResult result;
    {
        std::unique_lock lock(c.lock);
        if (c.current) c.endRecordingLocked();
        c.closing = true;
        if (c.writer.joinable()) {
            c.writer.request_stop();
            result.finished = c.writerEnded.wait_for(lock, bound, [&c] { return !c.writerRunning; });
        }
        result.rowsNotWritten = std::exchange(c.lostAtClose, 0);
    }
    if (c.writer.joinable()) {
        if (result.finished)
            c.writer.join();
        else
            c.writer.detach(); // it holds its own reference to the log's state
    }
    return result;
}

bool DataLog::writerRunning() const {
    std::lock_guard g(m_core->lock);
    return m_core->writerRunning;
}

// A relaxed read without the lock; it may lag a concurrent start or stop.
bool DataLog::recording() const {
    return m_core->state.load(std::memory_order_relaxed) != 0;
}

// The row is formatted before the lock, with the clock's time at this call. With no recording it
// is discarded; past the bound it is counted as dropped: held 90, bound 100 and a 20-byte row give
// one dropped row.
void DataLog::appendRow(const ValueText& text) {
    Core& c = *m_core;
    char line[kMaxDataRow];
    const std::size_t n = formatDataRow(line, text, {c.rateText, c.rateLength}, c.clock.now());
    std::lock_guard g(c.lock);
    const int st = c.state;
    if (st == 0) return;
    if (c.held + n > c.unwrittenBound) {
        ++c.current->dropped;
        return;
    }
    Buffer& b = c.buf[st - 1];
    b.text.append(line, n);
    ++b.rows;
    c.held += n;
}

// The unit is kept even when not recording, so the buffer the next hand-over opens starts in it;
// while recording, the header goes into the active buffer ahead of rows in the new unit and counts
// toward held.
void DataLog::appendHeader(AccelUnit unit) {
    Core& c = *m_core;
    std::lock_guard g(c.lock);
    c.unit = unit;
    const int st = c.state;
    if (st == 0) return;
    const std::string_view h = dataHeaderLine(unit);
    c.buf[st - 1].text.append(h);
    c.held += h.size();
}

} // namespace kinetra
