// The CSV data log: while recording, every measurement becomes one line of a CSV
// file. The window's thread only appends text to one of two buffers; a writer
// thread wakes every 3 s, retires the active buffer, waits 1200 ms and appends the
// retired rows to the current data file. A file above 40 MiB is continued in a new
// time-stamped file.
//
// Rows are never given up silently: rows that could not be written stay in memory
// (up to a bound) and are written at the next wake-up; Stop and shutdown write what
// the buffers still hold; the operator is told of failures once per failure spell
// and of every row that was lost in the end.
#pragma once

#include "measure/Measurement.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>

namespace kinetra {

// Local wall-clock time with milliseconds, as the file names and the row's Time
// column show it. month 1..12, day 1..31.
struct LocalTime {
    int year = 1970, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// The log's view of time: the local time, and the writer's waits. Tests replace it
// with a clock they step themselves.
class DataLogClock {
public:
    virtual ~DataLogClock() = default;
    // Called on the window's thread (row time stamps, file names) and on the writer.
    virtual LocalTime now() = 0;
    // The writer's waits: return after `d`, or at once when a stop is requested on `st`.
    virtual void sleep(std::chrono::milliseconds d, std::stop_token st) = 0;
};

// The system's local time and real waits.
DataLogClock& systemDataLogClock();

// Where the writer tells the operator of a failure (the window shows a message box).
// Called on the writer thread, never while the log holds its lock, and no longer once
// shutdown has begun.
class DataLogNotifier {
public:
    virtual ~DataLogNotifier() = default;
    virtual void showMessage(const std::string& text) = 0;
};

inline constexpr std::uintmax_t kDataFileLimit = 41'943'040; // a file larger than this is continued
inline constexpr std::chrono::milliseconds kWriterWakeInterval{3000};
inline constexpr std::chrono::milliseconds kHandOverWait{1200};
// Memory held for unwritten rows: about an hour of rows at the fastest output rate.
inline constexpr std::size_t kDefaultUnwrittenBound = std::size_t{256} << 20;
inline constexpr int kLanguageChinese = 0;
inline constexpr int kLanguageEnglish = 1;

// The header line of a unit, with its line end.
std::string_view dataHeaderLine(AccelUnit unit);

// folder + "/" + model + "_" + "%Y%m%d%H%M%S" + ".csv".
std::string dataFileName(std::string_view folder, std::string_view model, const LocalTime& t);

// The file a new recording starts in: name, or when an earlier recording of this log
// (in `recorded`, perhaps not yet on disk) started in it - a Stop and Start within one
// second - the first of "..._2.csv", "..._3.csv", ... that none started in. A file
// that is just there (not of this log) is still continued, as before.
std::string unusedDataFile(const std::string& name, const std::set<std::string>& recorded);

// The default data folder beside the program's folder: the program file's path with
// its last two components removed, then "/data".
std::string defaultDataFolder(std::string_view programPath);

// The program file's path as the program was started: argv0 taken against the
// working directory at start (startDir) when it names a path (holds a "/"), so a
// program folder whose bin/ holds a link to an installed program keeps its data
// beside that bin/; otherwise (started through the PATH, or no argv0) the running
// program's own file, runningFile. "." and ".." are resolved by name.
std::string startedProgramPath(std::string_view argv0, std::string_view startDir,
                               std::string_view runningFile);

// One data line (14 columns, line end included) into `out`; returns its length, at
// most kMaxDataRow. The value texts are used as they are; rate is the Output column.
inline constexpr std::size_t kMaxDataRow = 640;
std::size_t formatDataRow(char (&out)[kMaxDataRow], const ValueText& text, std::string_view rate,
                          const LocalTime& t);

// The message shown when the data folder cannot be opened, in the language given.
std::string_view pathInvalidText(int language);
// The message of a recording that ended with rows lost: `unwritten` could not be
// written, `dropped` found no room in memory.
std::string recordingEndedText(int language, std::size_t unwritten, std::size_t dropped);

class DataLog final : public RecordingSink {
public:
    explicit DataLog(DataLogClock& clock = systemDataLogClock(), DataLogNotifier* notifier = nullptr,
                     std::size_t unwrittenBound = kDefaultUnwrittenBound);
    ~DataLog() override; // shuts down: remaining rows are written first
    DataLog(const DataLog&) = delete;
    DataLog& operator=(const DataLog&) = delete;

    // Settings the window keeps current (window's thread).
    void setFolder(std::string folder);
    std::string folder() const;
    void setModel(std::string model);
    void setLanguage(int language); // 0 Chinese, 1 English
    // A folder or file that cannot be opened is told with its path and the system's
    // reason ("cannot open FILE: Permission denied") instead of the window's text.
    void setPlainTexts(bool plain);
    void setRateText(std::string_view text); // the Output column, "0" until set
    // Stores a folder picked by Browse (configuration key PATH).
    void setFolderStore(std::function<void(const std::string&)> store);

    // A new current file path from folder, model and the time now; returns it for box 1073.
    std::string newDataFile();
    // The current file path (the writer may have moved on to a newer file).
    std::string dataFile() const;

    // Start/Stop button. start: new file path (returned, for box 1073), the header of
    // `unit` first, recording on, writer started unless one still runs. Does nothing
    // while already recording. stop: recording off; the writer writes what the
    // buffers hold to this recording's file at its next wake-up, then ends.
    std::string start(AccelUnit unit);
    void stop();

    // Browse, after the folder picker: a non-empty `picked` becomes the folder and is
    // stored; in every case a new current file path is made and returned.
    std::string browse(const std::string& picked);

    // Closing the window: recording off, the writer's waits cut short, every row still
    // held written; waits at most `bound` for the writer.
    struct ShutdownResult {
        bool finished = true;           // the writer ended within the bound
        std::size_t rowsNotWritten = 0; // rows lost at the end (write failures, memory bound)
    };
    ShutdownResult shutdown(std::chrono::milliseconds bound = std::chrono::seconds(5));

    bool writerRunning() const;

    // RecordingSink: called by the measurement record on the window's thread.
    bool recording() const override;
    void appendRow(const ValueText& text) override;
    void appendHeader(AccelUnit unit) override;

    struct Core;

private:
    std::shared_ptr<Core> m_core;
};

} // namespace kinetra
