// kinetra-logger's main loop: one PortRunner per configured port, driven from one
// thread that sleeps until the earliest thing any port has to do, a received block,
// or a signal. SIGTERM and SIGINT end it (every row held is written), SIGHUP reads
// the configuration again: sensors added, removed or changed take effect, unchanged
// ones go on without losing a row.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logger/LoggerConfig.h"
#include "logger/PortRunner.h"
#include "logger/StatusLog.h"
#include "publish/MqttSink.h"

namespace kinetra::logger {

// The service manager's side: "READY=1", "STOPPING=1", "WATCHDOG=1", "RELOADING=1".
using Notify = std::function<void(const char*)>;

class Logger {
public:
    // Blocks SIGTERM, SIGINT and SIGHUP for the calling thread (and the threads it
    // starts), so they arrive only through the loop.
    Logger(std::string configPath, StatusLog& status, Notify notify, std::chrono::microseconds watchdog);
    ~Logger();

    // Runs the configuration until SIGTERM or SIGINT; returns the exit status.
    int run(const LoggerConfig& config);

private:
    void apply(const LoggerConfig& config);
    void reload();
    void stopAll();
    // 0 when publishing (or no [mqtt]); otherwise the exit status: 2 for the configuration's fault.
    int startMqtt(const MqttConfig& config);
    // Connected or not (or stopped), the messages in the spool, those lost.
    void mqttStatusLine(bool stopped = false);

    std::string m_path;
    StatusLog& m_status;
    Notify m_notify;
    std::chrono::microseconds m_watchdog;
    LoggerConfig m_config;
    std::vector<std::unique_ptr<PortRunner>> m_ports;
    // MQTT, when the configuration asks for it: set up at the start; a changed [mqtt]
    // section takes effect at the next start (sensors added by SIGHUP do publish).
    std::unique_ptr<CMqttPublisher> m_mqtt;
    std::unique_ptr<CMqttSink> m_mqttSink;
    // The MQTT status line is written by a thread of its own: the publisher's counts
    // may wait for its disk, and the main loop never does.
    std::jthread m_mqttStatus;
    std::atomic<std::int64_t> m_statusIntervalMs{60000};
    int m_wakeFd = -1;
    int m_signalFd = -1;
};

} // namespace kinetra::logger
