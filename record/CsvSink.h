// One sensor's CSV data file without a window: the data log's header, columns and
// number formats, files named by model and time, a new file above 40 MiB. Every
// batch of readings is written through at once (a killed program loses none it was
// given) and the file is synced at most once a second, off the line's thread.
//
// A folder that is full, read-only or gone is told at once with its path and the
// system's reason, and again at most once a minute while it lasts; the rows wait in
// memory (up to a bound) and are written when the folder takes them again, with a
// line saying how many were lost meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "measure/Reading.h"
#include "record/DataLog.h"

namespace kinetra {

// Rows held while the folder cannot be written: about a minute at the fastest rate.
inline constexpr std::size_t kCsvHeldBound = std::size_t{8} << 20;
inline constexpr std::chrono::seconds kCsvSyncEvery{1};
inline constexpr std::chrono::seconds kCsvRetellEvery{60};

class CsvSink final : public ReadingSink {
public:
    enum class Level { Info, Error };
    using Report = std::function<void(Level, const std::string&)>;

    // The file is made in `folder` (and the folder with it) at the first rows.
    CsvSink(std::string folder, std::string model, Report report, std::size_t heldBound = kCsvHeldBound);
    ~CsvSink() override;
    CsvSink(const CsvSink&) = delete;
    CsvSink& operator=(const CsvSink&) = delete;

    void take(std::span<const Reading> readings) override;
    void tick(std::chrono::steady_clock::time_point now) override;
    void close() override;

    // Any thread.
    std::uint64_t rowsWritten() const { return m_written.load(std::memory_order_relaxed); }
    std::uint64_t rowsNotWritten() const { return m_notWritten.load(std::memory_order_relaxed); }
    // Empty while rows are written; otherwise why they are not.
    std::string fault() const;
    std::string file() const;

private:
    void format(const Reading& r);
    bool flush(std::chrono::steady_clock::time_point now);
    bool openFile(int& err);
    void closeFile();
    void failed(int err, std::chrono::steady_clock::time_point now);
    void setFault(std::string text);

    std::string m_folder;
    std::string m_model;
    Report m_report;
    std::size_t m_heldBound;

    // the sink's thread only
    int m_fd = -1;
    std::string m_path;
    std::uintmax_t m_size = 0;
    std::string m_held; // rows formatted, not yet written
    std::uint64_t m_heldRows = 0;
    bool m_unsynced = false;
    std::chrono::steady_clock::time_point m_lastCheck{}; // the last sync and look at the file
    bool m_failing = false;
    std::chrono::steady_clock::time_point m_lastTold{};
    std::uint64_t m_lostInFault = 0;
    std::time_t m_second = -1; // the local time of m_second, for the rows' Time column
    LocalTime m_local;
    std::chrono::system_clock::time_point m_rateStart{};
    unsigned m_rateCount = 0;
    std::string m_rate = "0";
    bool m_closed = false;
    bool m_started = false; // the file was made (or tried) at the first tick

    std::atomic<std::uint64_t> m_written{0};
    std::atomic<std::uint64_t> m_notWritten{0};
    mutable std::mutex m_textLock;
    std::string m_fault;
    std::string m_shownPath;
};

} // namespace kinetra
