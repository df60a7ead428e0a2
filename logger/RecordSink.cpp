/*
 * CsvSink sets up and starts a DataLog when built and appends each reading's CSV text to it.
 * SensorFanOut counts rows and passes each row, with the sensor's current record, to every sink in
 * the order the sinks were added.
 */
#include "logger/RecordSink.h"

#include <filesystem>
#include <system_error>

namespace kinetra::logger {

CsvSink::CsvSink(const std::string& folder, std::string_view model, Report report)
    : m_report(std::move(report)), m_log(systemDataLogClock(), this) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // A folder that cannot be made is only reported; the log is still set up and started.
    if (ec && m_report) m_report("cannot make the folder " + folder + ": " + ec.message());
    m_log.setLanguage(kLanguageEnglish);
    m_log.setPlainTexts(true);
    m_log.setFolder(folder);
    m_log.setModel(std::string(model));
    m_log.start(AccelUnit::G);
}

CsvSink::~CsvSink() { close(); }

void CsvSink::take(const SensorReading& reading) { m_log.appendRow(reading.text); }

std::size_t CsvSink::close() {
    // Runs once, so the destructor's call after an explicit close returns 0.
    if (m_closed) return 0;
    m_closed = true;
    const DataLog::ShutdownResult r = m_log.shutdown(std::chrono::milliseconds(1500));
    return r.rowsNotWritten;
}

void SensorFanOut::appendRow(const ValueText& text) {
    ++m_rows;
    const SensorReading reading{m_name, m_measure.record, text, m_measure.unit, m_measure.frequencySource,
                                std::chrono::system_clock::now()};
    for (auto& s : m_sinks) s->take(reading);
}

} // namespace kinetra::logger
