/*
 * Runs the logger: it holds the configured ports, each a PortRunner, and waits in one loop for
 * three things, namely the earliest time any port asks to be ticked, a handled signal read from a
 * signalfd, or a wake-up written to an eventfd by a port runner. apply() matches running ports
 * against a configuration, and reload() rereads the file on SIGHUP but keeps the MQTT section the
 * logger started with. run() starts MQTT first, then the ports and a thread that writes an MQTT
 * status line each interval. stopAll() stops that thread, then the ports, then the MQTT sink, and
 * the publisher last.
 */
#include "logger/Logger.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace kinetra::logger {

namespace {

// The signals the loop handles itself: SIGHUP reloads, and any other of them stops the logger.
sigset_t LoopSignals() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGHUP);
    return s;
}

bool SameLine(const PortConfig& a, const PortConfig& b) {
    return a.path == b.path && a.line == b.line;
}

// Every setting --check shows, and the password file's name (its content is read at each connection attempt).
bool MqttChanged(const MqttConfig& a, const MqttConfig& b) {
    return a.enabled != b.enabled || a.passwordFile != b.passwordFile ||
           (a.enabled && DescribeMqttConfig(a) != DescribeMqttConfig(b));
}

} // namespace

Logger::Logger(std::string configPath, StatusLog& status, Notify notify, std::chrono::microseconds watchdog)
    : m_path(std::move(configPath)), m_status(status), m_notify(std::move(notify)), m_watchdog(watchdog) {
    // Blocked before the signalfd is made, so these signals queue on the fd instead of taking
    // their default action; threads started later, such as the status thread, inherit the mask.
    const sigset_t s = LoopSignals();
    pthread_sigmask(SIG_BLOCK, &s, nullptr);
    // A write to a closed peer then fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    m_signalFd = signalfd(-1, &s, SFD_CLOEXEC | SFD_NONBLOCK);
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Logger::~Logger() {
    stopAll();
    if (m_signalFd >= 0) close(m_signalFd);
    if (m_wakeFd >= 0) close(m_wakeFd);
}

void Logger::apply(const LoggerConfig& config) {
    // With another name or data directory no port matches below, so every port stops and starts
    // anew.
    const bool sameLogger = config.name == m_config.name && config.dataDir == m_config.dataDir;
    // ports that are gone, or whose line changed, stop; the others take their new sensors
    std::vector<std::unique_ptr<PortRunner>> kept;
    for (auto& runner : m_ports) {
        // A port matches only if both its path and line settings are equal; e.g. the same path at
        // another baud finds no match, stops here, and is started again by the second loop because
        // its path no longer runs.
        auto it = std::find_if(config.ports.begin(), config.ports.end(), [&](const PortConfig& p) {
            return sameLogger && SameLine(p, runner->config());
        });
        if (it == config.ports.end()) {
            m_status.write(Priority::Info, "port " + runner->config().path + ": stopped");
            runner->stop();
            continue;
        }
        runner->applySensors(*it, config);
        runner->setStatusInterval(config.statusInterval);
        kept.push_back(std::move(runner));
    }
    m_ports = std::move(kept);
    // Copied so that the wake callback does not hold this.
    const int wakeFd = m_wakeFd;
    for (const PortConfig& p : config.ports) {
        const bool running = std::any_of(m_ports.begin(), m_ports.end(),
                                         [&](const auto& r) { return r->config().path == p.path; });
        if (running) continue;
        m_status.write(Priority::Info,
                       "port " + p.path + ": " + std::to_string(p.sensors.size()) + " sensor(s)");
        // A new runner wakes the loop by adding 1 to the eventfd counter, which the loop reads
        // back to zero.
        m_ports.push_back(std::make_unique<PortRunner>(
            p, config, m_status,
            [wakeFd] {
                const std::uint64_t one = 1;
                (void)!write(wakeFd, &one, sizeof one);
            },
            m_mqttSink.get()));
    }
    m_config = config;
    // Kept apart from m_config because the status thread reads it.
    m_statusIntervalMs = std::chrono::duration_cast<std::chrono::milliseconds>(config.statusInterval).count();
}

void Logger::reload() {
    m_notify("RELOADING=1");
    ConfigResult r = LoadConfig(m_path);
    if (!r.errors.empty()) {
        for (const std::string& e : r.errors)
            m_status.write(Priority::Error, e);
        m_status.write(Priority::Error, "configuration not taken: the logger goes on as it was");
    } else {
        m_status.write(Priority::Info, "configuration read again from " + m_path);
        if (MqttChanged(r.config.mqtt, m_config.mqtt))
            m_status.write(Priority::Warning,
                           "mqtt: a changed [mqtt] section takes effect at the next start");
        // The publisher and sink already running stay as they are, so reloading never changes what
        // MQTT does.
        r.config.mqtt = m_config.mqtt;
        apply(r.config);
    }
    m_notify("READY=1");
}

void Logger::mqttStatusLine(bool stopped) {
    const CMqttPublisher::Status s = m_mqtt->status();
    const char* state = stopped ? "stopped" : s.connected ? "connected" : "not connected";
    m_status.write(s.lost > 0 ? Priority::Warning : Priority::Info,
                   std::string("mqtt: ") + state + ", " + std::to_string(s.queued) +
                       " messages in the spool" + (stopped && s.queued > 0 ? " for the next start, " : ", ") +
                       std::to_string(s.lost) + " lost in all");
}

void Logger::stopAll() {
    // The status thread is stopped first, so it cannot ask the publisher for its status while the
    // publisher is torn down.
    if (m_mqttStatus.joinable()) {
        m_mqttStatus.request_stop();
        m_mqttStatus.join();
    }
    for (auto& p : m_ports)
        p->stop();
    m_ports.clear();
    // Every sensor's last batch and interval are in the spool now; what the broker
    // has not taken within a moment stays there for the next start.
    m_mqttSink.reset();
    if (m_mqtt) {
        m_mqtt->stop();
        mqttStatusLine(true);
    }
    m_mqtt.reset();
}

int Logger::startMqtt(const MqttConfig& config) {
    if (!config.enabled) return 0;
    MqttSettings s = config.publisher;
    s.stopDrain = std::chrono::milliseconds(300);
    // Read again at each connection attempt; read here so that a file that is not
    // there stops the start as the configuration's error it is.
    s.passwordFile = config.passwordFile;
    if (!s.passwordFile.empty()) {
        try {
            s.password = readPasswordFile(s.passwordFile);
        } catch (const std::exception& e) {
            m_status.write(Priority::Error, std::string("mqtt: ") + e.what());
            // A password file that cannot be read returns 2, a publisher that cannot be built
            // returns 1; run() passes either code on without starting ports.
            return 2;
        }
    }
    try {
        m_mqtt = std::make_unique<CMqttPublisher>(s, [this](LogLevel level, const std::string& text) {
            m_status.write(static_cast<Priority>(static_cast<int>(level)), text);
        });
    } catch (const std::exception& e) {
        m_status.write(Priority::Error, std::string("mqtt: ") + e.what());
        return 1;
    }
    m_mqttSink = std::make_unique<CMqttSink>(*m_mqtt, config.sink);
    m_status.write(Priority::Info, "mqtt: publishing to " + urlForLog(s.url) + " under " + s.topicPrefix +
                                       "/" + s.logger + ", spool " + s.spoolDir);
    return 0;
}

int Logger::run(const LoggerConfig& config) {
    if (m_signalFd < 0 || m_wakeFd < 0) {
        m_status.write(Priority::Error, "cannot set up signals and wake-ups");
        return 1;
    }
    m_status.write(Priority::Info, "logger " + config.name + " starting, data in " + config.dataDir);
    if (const int rc = startMqtt(config.mqtt); rc != 0) return rc;
    apply(config);
    if (m_mqtt)
        m_mqttStatus = std::jthread([this](std::stop_token st) {
            std::mutex m;
            std::condition_variable_any cv;
            for (;;) {
                std::unique_lock lock(m);
                cv.wait_for(lock, st, std::chrono::milliseconds(m_statusIntervalMs.load()),
                            [] { return false; });
                if (st.stop_requested()) return;
                mqttStatusLine();
            }
        });
    m_notify("READY=1");
    // Set to now, so the first pass notifies the watchdog at once and every half watchdog period
    // after that.
    BusTime nextWatchdog = BusClock::now();
    for (;;) {
        BusTime now = BusClock::now();
        BusTime next = BusTime::max();
        for (auto& p : m_ports)
            next = std::min(next, p->tick(now));
        if (m_watchdog.count() > 0) {
            if (now >= nextWatchdog) {
                m_notify("WATCHDOG=1");
                nextWatchdog = now + m_watchdog / 2;
            }
            next = std::min(next, nextWatchdog);
        }
        // Read again because ticking the ports takes time, and the wait is counted from the
        // current time.
        now = BusClock::now();
        timespec timeout{};
        timespec* pTimeout = nullptr;
        if (next != BusTime::max()) {
            // A deadline already past gives a zero wait, so ppoll returns at once; with no
            // deadline the timeout stays null and ppoll blocks until a signal or a wake-up.
            const auto wait = std::max(BusDuration::zero(), next - now);
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            pTimeout = &timeout;
        }
        pollfd fds[2] = {{m_signalFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        // An interrupted ppoll is not a failure: the loop ticks again.
        if (ppoll(fds, 2, pTimeout, nullptr) < 0 && errno != EINTR) {
            m_status.write(Priority::Error, "the main loop failed");
            stopAll();
            return 1;
        }
        // The read clears the counter; if it were left set, POLLIN would stay raised and the loop
        // would spin.
        if (fds[1].revents & POLLIN) {
            std::uint64_t n;
            (void)!read(m_wakeFd, &n, sizeof n);
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo si{};
            // The fd is non-blocking, so this drains every queued signal. A SIGHUP reloads and
            // goes on reading, and the first other signal stops the logger.
            while (read(m_signalFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
                if (si.ssi_signo == SIGHUP) {
                    reload();
                    continue;
                }
                m_notify("STOPPING=1");
                m_status.write(Priority::Info, "stopping: writing what is held");
                stopAll();
                m_status.write(Priority::Info, "stopped");
                return 0;
            }
        }
    }
}

} // namespace kinetra::logger
