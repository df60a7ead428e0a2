// One configured port of the logger: the serial engine with its monitor thread, the
// bus scheduler that owns the line, and each sensor's sinks. Received blocks are
// parsed on the monitor thread, which stamps every frame with its own time and hands
// it to the port's sink thread (PortSinks): no file is written or synced on the
// line's path. The logger's main thread calls tick() to send requests, time out
// answers, reopen a lost port and write the status lines. One lock serialises the
// two; it is never held while the engine is set up or shut down, nor by a sink.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bus/BusScheduler.h"
#include "bus/DeviceReturn.h"
#include "logger/LoggerConfig.h"
#include "logger/MqttReadingSink.h"
#include "logger/PortSinks.h"
#include "logger/StatusLog.h"
#include "protocol/FrameTime.h"
#include "record/CsvSink.h"
#include "serial/SerialPort.h"

namespace kinetra::logger {

// How often a missing or lost port is looked for (at its path, or under the by-id
// name its device had).
inline constexpr std::chrono::milliseconds kReopenEvery{500};
// A streaming port's monitor thread lets the line run this long after each block,
// so frames come a dozen at a time: no one waits for them, and each wake-up costs.
// Well below what a terminal's buffer holds at 230400 baud.
inline constexpr std::chrono::microseconds kStreamGatherTime{20000};
// A polled line's blocks are read at once (no gather time); the monitor thread may
// still be held up this long between reading a block and handing it over, so an
// answer that arrived before its deadline is not given up while it is on its way.
inline constexpr std::chrono::milliseconds kPolledHandOver{20};

class PortRunner final : private SerialOwner, private BusPort, private BusEvents {
public:
    // wake: called from the monitor thread when tick() should run soon. mqtt: where
    // each sensor also publishes (none: MQTT is off).
    PortRunner(const PortConfig& config, const LoggerConfig& logger, StatusLog& status,
               std::function<void()> wake, CMqttSink* mqtt = nullptr);
    ~PortRunner() override;

    const PortConfig& config() const { return m_config; }

    // Adds, removes and changes sensors to match `config` (same path and line
    // settings); unchanged sensors go on untouched.
    void applySensors(const PortConfig& config, const LoggerConfig& logger);
    void setStatusInterval(std::chrono::seconds s) { m_statusInterval = s; }

    // Main thread: opens or reopens the port when due, runs the scheduler, writes the
    // minute's status lines. Returns when it wants to run next.
    BusTime tick(BusTime now);

    // Stops the engine and closes every sensor's sinks (rows held are written).
    void stop();

private:
    // Each decoded row of a sensor's record, stamped and queued (monitor thread, under m_lock).
    class Rows final : public RecordingSink {
    public:
        Rows(PortRunner& port, SensorSinks& sinks, const MeasurementState& m)
            : m_port(port), m_sinks(sinks), m_m(m) {}
        bool recording() const override { return true; }
        void appendRow(const ValueText&) override;
        void appendHeader(AccelUnit) override {}

    private:
        PortRunner& m_port;
        SensorSinks& m_sinks;
        const MeasurementState& m_m;
    };
    struct Counts {
        std::uint64_t written = 0, notWritten = 0;
    };
    struct Sensor {
        BusSensor* bus = nullptr;
        std::shared_ptr<SensorSinks> sinks;
        std::unique_ptr<Rows> rows;
        CsvSink* csv = nullptr;
        MqttReadingSink* mqtt = nullptr;
        SensorCounters lastStatus;
        Counts atStatus;
        BusTime statusSince{};
    };
    Counts counts(const Sensor& s) const;

    void addSensor(const BusSensorSettings& s, const LoggerConfig& logger, BusTime now);
    void removeSensor(const std::string& name, BusTime now);
    void tryOpen(BusTime now);
    void statusLines(BusTime now);
    void countersTick(BusTime now);

    // SerialOwner (monitor thread)
    void deliverBlock(const std::uint8_t* data, std::size_t n, const RxBlockInfo& info) override;
    void showMessage(const std::string& text, const std::string& caption) override;
    void portLost(const std::string& text, const std::string& caption) override;
    bool plainTexts() const override { return true; }
    // BusPort, BusEvents (under m_lock)
    bool send(const std::uint8_t* bytes, std::size_t n) override;
    FrameWrite lastWrite() const override;
    void stateChanged(BusSensor& sensor, SensorState state, std::string_view reason) override;
    void lineNotQuiet() override;
    void echoSeen() override;

    PortConfig m_config;
    StatusLog& m_status;
    std::function<void()> m_wake;
    CMqttSink* m_mqtt;
    std::chrono::seconds m_statusInterval;

    std::mutex m_lock; // the scheduler, the sensors, the frame clock
    PortSinks m_sinks;
    FrameClock m_frameClock;
    FrameClock::Time m_blockRead{}; // the wall time the block being parsed was read
    CSerialPort m_port;
    BusScheduler m_bus;
    std::map<std::string, Sensor> m_sensors;
    std::atomic<bool> m_lost{false};
    std::string m_lostReason;
    std::string m_openFailure; // the last reason the port could not be opened
    bool m_openTried = false;  // until then a sensor's state is "starting"
    DeviceReturn m_return{kReopenEvery};
    BusTime m_nextStatus{};
    BusTime m_nextCounters{};
    bool m_stopped = false;
};

} // namespace kinetra::logger
