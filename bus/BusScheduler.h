// The acquisition conversation of one serial line without a window: one scheduler
// per port owns the line and talks to every sensor on it.
//
// After the port opens the line is only listened to for a moment: a sensor that
// streams on its own shows itself then. A lone sensor set to auto is probed as the
// window probes it (ProbeDecision): when it showed nothing while listening it is
// asked once, and more than one frame by the mode check means it streams (it streams
// slowly, or only since it was asked). A port with one sensor that streams (set so,
// or found so) is only listened to from then on. Otherwise the sensors are polled in
// turn with one request outstanding on the line:
//
//   - after every answer or timeout the line stays quiet for at least 3.5 character
//     times (bytes that arrive meanwhile push the end of the quiet further);
//   - the bytes that arrive while a request is outstanding go to the parser of the
//     sensor asked, which takes a frame only from its own address; bytes nobody asked
//     for are dropped, so a late answer of a sensor that timed out is never booked to
//     the next one;
//   - a sensor that does not answer is asked again with growing pauses (up to
//     kMaxBackOff), so it costs the others no more than its own timeout slot;
//   - each sensor is asked at its own period as far as the line allows; when the
//     periods ask more than the line can carry, the sensor asked longest ago goes
//     first, which slows all of them evenly.
//
// Settings commands are held until the line is free and then written, oldest first,
// in the place of the sensor's next request.
//
// Everything is driven from outside with the time passed in: received blocks, a call
// to run() at nextWake() at the latest, the port's opening and loss. No thread, no
// clock and no lock of its own: the caller serialises the calls; tests step time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bus/AnswerGate.h"
#include "bus/HeldCommands.h"
#include "bus/ProbeDecision.h"
#include "measure/Measurement.h"
#include "protocol/FrameCodec.h"
#include "protocol/LineTiming.h"
#include "protocol/ProtocolTypes.h"
#include "protocol/RxParser.h"
#include "protocol/SerialTrace.h"

namespace kinetra {

using BusClock = std::chrono::steady_clock;
using BusTime = BusClock::time_point;
using BusDuration = BusClock::duration;

// How a sensor is served: polled, listened to, or probed first as the window does.
enum class SensorMode : std::uint8_t { Poll, Stream, Auto };

// What the operator is told about a sensor.
enum class SensorState : std::uint8_t {
    Starting,         // the port is open; the start-up probe runs
    Answering,        // polled and answering
    Streaming,        // sending data frames on its own
    NotAnswering,     // polled, but no answer comes; asked again with growing pauses
    Refusing,         // answers with a Modbus exception (the reason names it)
    WaitingForDevice, // the port is missing, lost or cannot be opened
};
std::string_view SensorStateText(SensorState s);

// The line's timing.
inline constexpr std::chrono::milliseconds kProbeListen{300}; // listen before the first request
inline constexpr std::chrono::milliseconds kModeCheckDelay{
    200}; // auto: from the probe request to the mode check
inline constexpr std::chrono::milliseconds kModeCheckRetry{20};  // auto: the answer still awaited: look again
inline constexpr std::chrono::milliseconds kTimeoutMargin{100};  // answer timeout beyond the line time
inline constexpr std::chrono::milliseconds kStreamSilence{1000}; // a stream that stops this long is silent
inline constexpr std::chrono::milliseconds kFirstBackOff{250};   // pause after the first missed answers
inline constexpr std::chrono::milliseconds kMaxBackOff{10000};   // the longest pause
inline constexpr int kMissesBeforeNotAnswering = 3;              // missed answers in a row

struct BusSensorSettings {
    std::string name;
    SensorModel model = SensorModel::TX610C;
    std::uint8_t address = 1;
    SensorMode mode = SensorMode::Auto;
    std::chrono::milliseconds period{100};

    friend bool operator==(const BusSensorSettings&, const BusSensorSettings&) = default;
};

struct BusLineSettings {
    DeviceProtocol protocol = DeviceProtocol::Modbus03;
    int baud = 9600;
    char parity = 'N';
    std::chrono::milliseconds answerTimeout{0}; // 0: the line time of a poll plus kTimeoutMargin
    // How long a block read from the line may take to reach received(): a request
    // is given up only when every block that arrived before its deadline is in.
    std::chrono::milliseconds handOver{0};
    // Quiet kept after every answer or timeout beyond the line's rule (3.5 characters,
    // at least 1.75 ms above 19200 baud), for slaves that need more; 0: the rule.
    std::chrono::microseconds quiet{0};
    // The line hands every request back before the answer (a half-duplex adapter
    // without direction control): the scheduler drops those bytes.
    bool echo = false;

    friend bool operator==(const BusLineSettings&, const BusLineSettings&) = default;
};

// The quiet time after every answer or timeout on a line.
BusDuration LineQuietTime(const BusLineSettings& line);
// Line time of one poll: request, answer and the quiet after it; with `longest` the
// longest answer the model may give (what its timeout allows for), otherwise the one
// it usually gives (what the line's capacity is counted with).
BusDuration PollLineTime(const BusLineSettings& line, SensorModel model, bool longest = false);

// Counters of one sensor since it was added.
struct SensorCounters {
    std::uint64_t requests = 0;
    std::uint64_t answers = 0;        // requests answered with a good frame (data or a settings reply)
    std::uint64_t frames = 0;         // data frames completed, good or not
    std::uint64_t checksumErrors = 0; // of those, failed the sum or CRC (or too short for their layout)
    std::uint64_t timeouts = 0;       // requests without an answer
    std::uint64_t exceptions = 0;     // requests answered with a Modbus exception
    std::uint64_t echoMismatches = 0; // echo on: what came back first was not the request
    std::uint64_t reconnects = 0;     // the port was opened again after it was lost
};

// One sensor's receive side: its own protocol state, parser and measurement record.
class BusSensor : private RxOwner {
public:
    BusSensor(const BusSensorSettings& settings, DeviceProtocol protocol);
    BusSensor(const BusSensor&) = delete;
    BusSensor& operator=(const BusSensor&) = delete;

    const BusSensorSettings& settings() const { return m_settings; }
    const std::string& name() const { return m_settings.name; }
    SensorState state() const { return m_state; }
    // Refusing: the last exception, "exception 2: illegal data address".
    const std::string& exceptionText() const { return m_exceptionText; }
    const SensorCounters& counters() const { return m_counters; }
    // The record and its texts; set measurement().sink to receive every decoded row.
    MeasurementState& measurement() { return m_measure; }

private:
    friend class BusScheduler;
    struct FeedResult {
        std::uint64_t frames = 0;
        std::uint64_t errors = 0;
        bool settingReply = false;
    };
    FeedResult feed(const std::uint8_t* bytes, std::size_t n);
    void abandon() { m_rx.reset(); }
    bool midFrame() const;

    void stopAnswerTimer() override { m_frameEnded = true; }
    void postSettingReply() override { m_settingReply = true; }

    BusSensorSettings m_settings;
    ProtocolState m_protocol;
    RxContext m_rx;
    RxCounters m_rxCounters;
    MeasurementState m_measure;
    SerialTrace m_trace;
    RxParser m_parser;
    bool m_frameEnded = false;
    bool m_settingReply = false;

    SensorState m_state = SensorState::WaitingForDevice;
    SensorCounters m_counters;
    BusTime m_due{};          // next request falls due
    int m_misses = 0;         // missed answers in a row
    BusTime m_lastFrame{};    // streaming: when the last frame came
    bool m_streaming = false; // the port is this sensor's stream

    // The request outstanding, for its echo; how much of the echo has come back.
    std::vector<std::uint8_t> m_request;
    std::size_t m_echoMatched = 0;
    bool m_echoAwaited = false;
    // Modbus: the first bytes of the answer, to tell an exception answer.
    std::uint8_t m_head[kModbusExceptionSize] = {};
    std::size_t m_headSize = 0;
    bool m_headDone = true;
    std::string m_exceptionText;
};

// Where the scheduler writes and what it reports.
class BusPort {
public:
    virtual ~BusPort() = default;
    // Hands one request to the port; false when it could not be queued.
    virtual bool send(const std::uint8_t* bytes, std::size_t n) = 0;
    // Whether, and when, the port wrote the request it was handed last.
    virtual FrameWrite lastWrite() const { return {}; }
};

class BusEvents {
public:
    virtual ~BusEvents() = default;
    // A sensor's state changed; reason says why in a few words (may be empty).
    virtual void stateChanged(BusSensor& sensor, SensorState state, std::string_view reason) = 0;
    // A held settings command was answered (confirmed) or given up.
    virtual void commandDone(BusSensor& sensor, bool confirmed) { (void)sensor, (void)confirmed; }
    // The line carried data during the start-up probe although several sensors share it.
    virtual void lineNotQuiet() {}
    // The first request came back byte for byte before the answer on a port without
    // echo set: the adapter hands the host its own requests.
    virtual void echoSeen() {}
};

class BusScheduler {
public:
    BusScheduler(const BusLineSettings& line, BusPort& port, BusEvents& events);

    const BusLineSettings& line() const { return m_line; }
    BusDuration answerTimeout() const { return m_gate.timeout(); }
    BusDuration quietTime() const { return m_quiet; }

    // Sensors on the line. A sensor added while the line runs is first asked at once
    // (or waits for the port). Removing the sensor asked drops its request.
    BusSensor& add(const BusSensorSettings& settings, BusTime now);
    void remove(std::string_view name, BusTime now);
    BusSensor* find(std::string_view name);
    std::vector<BusSensor*> sensors();

    // The port opened (again): the start-up probe begins.
    void opened(BusTime now);
    // The port is missing or broke: every sensor waits for the device.
    void lost(std::string_view reason);
    bool open() const { return m_phase != Phase::Closed; }

    // A block received from the line; `arrival` is when it was read (its last byte
    // had arrived by then). A block that arrived after the deadline of the request
    // outstanding finds it timed out, whenever it is handled.
    void received(const std::uint8_t* bytes, std::size_t n, BusTime arrival);
    // Timeouts, the end of the probe, and the next request when the line is free.
    void run(BusTime now);
    // When run() must be called next at the latest (max() when nothing waits).
    BusTime nextWake() const;

    // A settings command for a sensor, written when the line is free in the place of
    // its next request. False for a sensor that is not on the line or streams.
    bool queueCommand(std::string_view name, const RequestFrame& frame);

    // Polls the periods ask of the line a second, and what the line can carry.
    double askedPollsPerSecond() const;
    double capacityPollsPerSecond() const;
    // The port is one streaming sensor's.
    bool streaming() const { return m_phase == Phase::Streaming; }

private:
    // Probing: a lone sensor set to auto was asked once; the mode check decides.
    enum class Phase { Closed, Listening, Probing, Polling, Streaming };
    struct Outstanding {
        BusSensor* sensor = nullptr;
        bool command = false;
    };
    struct HeldCommand {
        std::string sensor;
        RequestFrame frame;
    };

    void setState(BusSensor& s, SensorState state, std::string_view reason);
    void endListening(BusTime now);
    void startStreaming(BusSensor& s, BusTime now, bool sawFrames);
    bool sendRead(BusSensor& s, BusTime now);
    ProbeLine probeLine(const BusSensor& s) const;
    void modeCheck(BusTime now);
    void answered(BusSensor& s, const BusSensor::FeedResult& r, BusTime now);
    // Drops the echo of the request from the bytes received: how many it took, or a
    // mismatch (the bytes it had taken for the echo were the answer's).
    std::size_t takeEcho(BusSensor& s, const std::uint8_t* bytes, std::size_t n);
    // A Modbus exception answer among the first bytes: its code (0: none).
    int exceptionIn(BusSensor& s, const std::uint8_t* bytes, std::size_t n);
    void refused(BusSensor& s, int code, BusTime now);
    // The bytes of an answer to the sensor asked; `done` when it ended the request.
    BusSensor::FeedResult feedAnswer(BusSensor& s, const std::uint8_t* bytes, std::size_t n, BusTime now,
                                     bool& done);
    void timedOut(BusTime now);
    void sendNext(BusTime now);
    bool write(BusSensor& s, const RequestFrame& frame, bool command, BusTime now);
    BusSensor* nextDue(BusTime now);

    BusLineSettings m_line;
    BusPort& m_port;
    BusEvents& m_events;
    AnswerGate m_gate;
    BusDuration m_quiet{};

    std::vector<std::unique_ptr<BusSensor>> m_sensors;
    Phase m_phase = Phase::Closed;
    BusTime m_listenEnd{};
    BusTime m_quietUntil{};
    bool m_strayDuringListen = false;
    std::uint64_t m_framesBeforeListen = 0;
    ProbeDecision m_probe;
    std::uint64_t m_timeoutsBeforeProbe = 0;
    bool m_probeNotSent = false;
    bool m_everOpened = false;
    bool m_echoChecked = false; // echo off: whether the first request's echo was looked for
    Outstanding m_out;          // the sensor asked; m_gate times its answer
    // Every command waits its turn, oldest first, and is answered or given up on its
    // own; none outlives the port (lost() gives them up), so none needs a time limit.
    HeldCommands<HeldCommand> m_held{HeldCommandPolicy{false, {}}};
    void giveUpHeld();
};

} // namespace kinetra
