// The MQTT publisher: takes messages into the on-disk spool and delivers them to the
// broker at QoS 1 in order, removing each from the spool only when the broker has
// acknowledged it; keeps retained status topics current; connects, and connects
// again after every failure, with a growing pause.
//
// Its own thread owns the connection. Callers on any thread only append to the
// spool (enqueue) or set a retained value (setRetained); the thread does the rest.
//
// Log lines name what changed, once per change: a refused login, a certificate
// not accepted, a broker that cannot be reached, a dropped connection, a spool
// that overflowed. They never carry a password or a message body.
#pragma once

#include "publish/Spool.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace kinetra {

// Severity of a log line, as systemd's priority prefixes give it.
enum class LogLevel { Error = 3, Warning = 4, Info = 6 };
using LogFunction = std::function<void(LogLevel, const std::string&)>;

// Writes "<N>text\n" to standard error.
void logToStderr(LogLevel level, const std::string& text);

struct MqttSettings {
    std::string url; // mqtt://host:port or mqtts://host:port
    std::string clientId;
    std::string topicPrefix = "kinetra";
    std::string logger;       // the logger's name, the second topic level
    std::string username;     // empty: no login
    std::string password;     // read from the password file; never logged
    std::string passwordFile; // when set, read again at each connection attempt (into password)
    std::string caFile;       // mqtts: the certificate authority that signed the broker's certificate
    std::string spoolDir;
    std::uint64_t spoolMaxBytes = std::uint64_t{512} << 20;
    std::uint64_t spoolSegmentBytes = 0; // 0: derived from spoolMaxBytes
    std::chrono::milliseconds spoolSync{1000};
    std::chrono::milliseconds reconnectMin{500};
    std::chrono::milliseconds reconnectMax{30000};
    std::chrono::seconds keepAlive{10};
    std::chrono::seconds connectTimeout{10};
    // Messages sent and not yet acknowledged; after a fault at most these are repeated.
    int maxInflight = 1000;
    // On a clean stop, how long the spool may go on draining before "offline" is sent.
    std::chrono::milliseconds stopDrain{500};
};

// "<prefix>/<logger>/status": the logger's availability, retained; "online" while
// connected, "offline" as the last will and on a clean stop.
std::string loggerStatusTopic(const MqttSettings& s);
// "<prefix>/<logger>/status/spool": the spool's counts, retained JSON.
std::string spoolStatusTopic(const MqttSettings& s);
// "<prefix>/<logger>/<sensor>/<leaf>".
std::string sensorTopic(const MqttSettings& s, std::string_view sensor, std::string_view leaf);

// The URL with any user information ("user:secret@") removed, for log lines.
std::string urlForLog(std::string_view url);

// Reads a password file: its first line without the line end. Throws
// std::runtime_error naming the file (never its content) when it cannot be read.
std::string readPasswordFile(const std::string& path);

// Why a connection attempt failed: from the client library's return code (the
// broker's CONNACK code, or its own) and whether the broker took a plain TCP
// connection while the TLS one failed.
enum class ConnectFailure { Refused, LoginRefused, Certificate, Unreachable, PasswordFile };
ConnectFailure classifyConnectFailure(int returnCode, bool tlsHandshakeFailed);
// The broker's reason for a refused connection in words, from its CONNACK return
// code (1 to 5 in MQTT 3.1.1); "" for any other code.
std::string connackReason(int returnCode);
// Whether "tcp://host:port" or "ssl://host:port" takes a TCP connection within 2 s.
bool tcpReachable(const std::string& uri);

class CMqttPublisher {
public:
    // Opens the spool (throws std::runtime_error when it cannot) and starts the
    // publisher thread, which connects at once.
    CMqttPublisher(MqttSettings settings, LogFunction log = logToStderr);
    ~CMqttPublisher(); // stop()
    CMqttPublisher(const CMqttPublisher&) = delete;
    CMqttPublisher& operator=(const CMqttPublisher&) = delete;

    // Appends one message on `topic` to the spool. `make` builds the payload from the
    // message's seq (one more than the previous message on that topic, kept across
    // restarts). Returns false when the disk refused it: the message is dropped and
    // counted as lost, and its seq is not given again, so subscribers see the gap
    // (logged at once and then at most once a minute while it lasts).
    bool enqueue(const std::string& topic, const std::function<std::string(std::uint64_t seq)>& make);

    // A retained value (a sensor's status): sent now when connected, again after
    // every reconnect, and only its latest value.
    void setRetained(const std::string& topic, std::string payload);

    // Called on the publisher thread about every `period` with the UTC time in
    // milliseconds (the sinks close batches and intervals that no frame closed).
    // Replacing it (or clearing it with an empty function) waits for a tick under way.
    void setTicker(std::function<void(std::int64_t nowMs)> tick, std::chrono::milliseconds period);

    // A clean stop: what the spool holds may drain for `stopDrain`, then "offline"
    // is sent and the connection closed. The rest stays in the spool for the next start.
    void stop();

    struct Status {
        bool connected = false;
        std::uint64_t queued = 0;       // in the spool, not yet acknowledged
        std::uint64_t queuedBytes = 0;  // of the messages not yet acknowledged
        std::uint64_t lost = 0;         // dropped (spool full, disk refused, damaged on disk), ever
        std::uint64_t acknowledged = 0; // messages acknowledged since start
        std::uint64_t connects = 0;     // successful connections since start
        std::uint64_t attempts = 0;     // connection attempts since start
    };
    Status status() const;

    const MqttSettings& settings() const { return m_settings; }
    // A line through the publisher's log function.
    void log(LogLevel level, const std::string& line) const;

    struct Impl;

private:
    MqttSettings m_settings;
    std::unique_ptr<Impl> m_impl;
};

} // namespace kinetra
