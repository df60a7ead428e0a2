// Where a sensor's decoded readings go: the CSV data log, and any other consumer
// (the MQTT publisher) through the same small interface. Called on the port's own
// thread for every data frame, in order; an implementation must not block for long.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "measure/Measurement.h"
#include "record/DataLog.h"

namespace kinetra::logger {

// One decoded data frame of one sensor.
struct SensorReading {
    std::string_view sensor;             // the sensor's name in the configuration
    const MeasurementRecord& record;     // every value the frame carried (others as before)
    const ValueText& text;               // the values as the CSV row shows them
    AccelUnit unit;
    FrequencySource frequencySource;
    std::chrono::system_clock::time_point at;
};

class RecordSink {
public:
    virtual ~RecordSink() = default;
    virtual void take(const SensorReading& reading) = 0;
    // The readings of one block read from the port have all been taken.
    virtual void blockDone() {}
    // The sensor is going away (removed, changed, or the logger stops): hand on
    // what is held. Returns the rows it could not keep.
    virtual std::size_t close() { return 0; }
};

// The window's CSV data log for one sensor: one folder, files named by model and
// time, the same header, columns and number formats, a new file above 40 MiB.
class CsvSink final : public RecordSink, private DataLogNotifier {
public:
    using Report = std::function<void(const std::string&)>;
    CsvSink(const std::string& folder, std::string_view model, Report report);
    ~CsvSink() override;

    void take(const SensorReading& reading) override;
    std::size_t close() override;
    void setRateText(std::string_view text) { m_log.setRateText(text); }
    std::string file() const { return m_log.dataFile(); }

private:
    void showMessage(const std::string& text) override { if (m_report) m_report(text); }
    Report m_report;
    DataLog m_log;
    bool m_closed = false;
};

// Hands each row of a sensor's measurement record to its sinks; the record's
// RecordingSink.
class SensorFanOut final : public RecordingSink {
public:
    SensorFanOut(std::string name, MeasurementState& measurement) : m_name(std::move(name)), m_measure(measurement) {}
    void add(std::unique_ptr<RecordSink> sink) { m_sinks.push_back(std::move(sink)); }
    const std::vector<std::unique_ptr<RecordSink>>& sinks() const { return m_sinks; }
    std::uint64_t rows() const { return m_rows; }

    bool recording() const override { return true; }
    void appendRow(const ValueText& text) override;
    void appendHeader(AccelUnit) override {}

private:
    std::string m_name;
    MeasurementState& m_measure;
    std::vector<std::unique_ptr<RecordSink>> m_sinks;
    std::uint64_t m_rows = 0;
};

} // namespace kinetra::logger
