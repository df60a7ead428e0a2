#include "bus/BusScheduler.h"

#include <algorithm>
#include <cmath>

namespace kinetra {

namespace {

// The logger's probe: the window's listening and mode check; a check that finds the
// answer still awaited looks again soon (the answer's own timeout runs in run()).
ProbeTiming LineProbeTiming() {
    ProbeTiming t;
    t.listen = kProbeListen;
    t.modeCheck = kModeCheckDelay;
    t.retry = kModeCheckRetry;
    // A complete frame nobody asked for is a stream too.
    t.framesWhileListening = true;
    return t;
}

// takeEcho(): the bytes matched so far were no echo.
constexpr std::size_t kEchoMismatch = static_cast<std::size_t>(-1);

BusDuration Seconds(double s) {
    return std::chrono::duration_cast<BusDuration>(std::chrono::duration<double>(s));
}

} // namespace

std::string_view SensorStateText(SensorState s) {
    switch (s) {
    case SensorState::Starting:
        return "starting";
    case SensorState::Answering:
        return "answering";
    case SensorState::Streaming:
        return "streaming";
    case SensorState::NotAnswering:
        return "not answering";
    case SensorState::Refusing:
        return "refusing";
    case SensorState::WaitingForDevice:
        return "waiting for device";
    }
    return "unknown";
}

BusDuration PollLineTime(const BusLineSettings& line, SensorModel model, bool longest) {
    const std::size_t answer =
        longest ? LongestReadAnswer(line.protocol, model) : ReadAnswerSize(line.protocol, model);
    const std::size_t bytes = ReadRequestSize(line.protocol) + answer;
    return Seconds(static_cast<double>(bytes) * CharacterSeconds(line.baud, line.parity)) +
           LineQuietTime(line);
}

BusDuration LineQuietTime(const BusLineSettings& line) {
    return QuietTime(line.baud, line.parity, line.quiet);
}

// ---------------------------------------------------------------------------------

BusSensor::BusSensor(const BusSensorSettings& settings, DeviceProtocol protocol)
    : m_settings(settings), m_parser(m_rx, m_rxCounters, m_measure, m_protocol, m_trace, *this) {
    m_protocol.protocol = protocol;
    m_protocol.model = settings.model;
    m_protocol.deviceAddress = settings.address;
    m_protocol.outputMode = OutputMode::AnswerOutput;
    // Several sensors may share the line: a 68 frame of another address is not ours.
    m_parser.setOwnAddressOnly(true);
}

BusSensor::FeedResult BusSensor::feed(const std::uint8_t* bytes, std::size_t n) {
    m_frameEnded = false;
    m_settingReply = false;
    const double errorsBefore = m_rxCounters.m_errorCount;
    if (m_protocol.protocol.load(std::memory_order_relaxed) == DeviceProtocol::Vexa68)
        m_parser.Parse68(bytes, n);
    else
        m_parser.ParseModbus(bytes, n);
    FeedResult r;
    r.frames = static_cast<std::uint64_t>(m_rxCounters.m_frameCount);
    r.errors = static_cast<std::uint64_t>(m_rxCounters.m_errorCount - errorsBefore);
    r.settingReply = m_settingReply;
    m_rxCounters.m_frameCount = 0;
    if (m_rxCounters.m_errorCount > 1e6) m_rxCounters.resetErrors();
    m_counters.frames += r.frames;
    m_counters.checksumErrors += r.errors;
    // Nobody shows the trace: keep it from growing.
    if (m_trace.size() > 4096) (void)m_trace.take();
    return r;
}

bool BusSensor::midFrame() const {
    return m_rx.state == RxState::RxHeader || m_rx.state == RxState::RxData || m_rx.state == RxState::RxShort;
}

// ---------------------------------------------------------------------------------

BusScheduler::BusScheduler(const BusLineSettings& line, BusPort& port, BusEvents& events)
    : m_line(line), m_port(port), m_events(events), m_quiet(LineQuietTime(line)), m_probe(LineProbeTiming()) {
    m_gate.setTimeout(line.answerTimeout.count() > 0 ? BusDuration(line.answerTimeout) : BusDuration::zero());
}

BusSensor& BusScheduler::add(const BusSensorSettings& settings, BusTime now) {
    m_sensors.push_back(std::make_unique<BusSensor>(settings, m_line.protocol));
    BusSensor& s = *m_sensors.back();
    s.m_due = now;
    if (m_line.answerTimeout.count() <= 0) {
        // long enough for the slowest model on the line
        BusDuration longest{};
        for (const auto& p : m_sensors)
            longest = std::max(longest, PollLineTime(m_line, p->settings().model, true));
        m_gate.setTimeout(longest + kTimeoutMargin);
    }
    if (m_phase == Phase::Streaming || m_phase == Phase::Probing) {
        // the stream's port is its own: a newcomer makes it a bus
        m_phase = Phase::Polling;
        m_probe.cancel();
        for (auto& p : m_sensors)
            p->m_streaming = false;
    }
    if (m_phase != Phase::Closed) setState(s, SensorState::Starting, {});
    return s;
}

void BusScheduler::remove(std::string_view name, BusTime now) {
    auto it =
        std::find_if(m_sensors.begin(), m_sensors.end(), [&](const auto& p) { return p->name() == name; });
    if (it == m_sensors.end()) return;
    if (m_out.sensor == it->get()) {
        m_out = {};
        m_gate.close();
        // its answer may still come: wait for the line to fall quiet
        m_quietUntil = std::max(m_quietUntil, now + m_gate.timeout());
    }
    m_held.dropIf([&](const HeldCommand& h) { return h.sensor == name; });
    m_sensors.erase(it);
    if (m_sensors.empty() && (m_phase == Phase::Streaming || m_phase == Phase::Probing)) {
        // nobody left to listen to or to decide about
        m_phase = Phase::Polling;
        m_probe.cancel();
    }
}

BusSensor* BusScheduler::find(std::string_view name) {
    for (auto& p : m_sensors)
        if (p->name() == name) return p.get();
    return nullptr;
}

std::vector<BusSensor*> BusScheduler::sensors() {
    std::vector<BusSensor*> out;
    for (auto& p : m_sensors)
        out.push_back(p.get());
    return out;
}

void BusScheduler::setState(BusSensor& s, SensorState state, std::string_view reason) {
    if (s.m_state == state) return;
    s.m_state = state;
    m_events.stateChanged(s, state, reason);
}

void BusScheduler::opened(BusTime now) {
    if (m_everOpened)
        for (auto& p : m_sensors)
            ++p->m_counters.reconnects;
    m_everOpened = true;
    m_echoChecked = false;
    m_phase = Phase::Listening;
    m_listenEnd = now + kProbeListen;
    m_quietUntil = now;
    m_strayDuringListen = false;
    m_framesBeforeListen = m_sensors.size() == 1 ? m_sensors.front()->m_counters.frames : 0;
    m_out = {};
    m_gate.close();
    m_probe.start(now); // looked at for a lone sensor set to auto
    for (auto& p : m_sensors) {
        p->abandon();
        p->m_streaming = false;
        p->m_misses = 0;
        p->m_due = m_listenEnd;
        setState(*p, SensorState::Starting, {});
    }
}

void BusScheduler::lost(std::string_view reason) {
    m_phase = Phase::Closed;
    m_probe.cancel();
    m_out = {};
    m_gate.close();
    for (auto& p : m_sensors) {
        p->abandon();
        setState(*p, SensorState::WaitingForDevice, reason);
    }
    giveUpHeld();
}

void BusScheduler::received(const std::uint8_t* bytes, std::size_t n, BusTime arrival) {
    if (n == 0) return;
    const BusTime now = arrival;
    switch (m_phase) {
    case Phase::Closed:
        return;
    case Phase::Listening:
        // A lone sensor may be streaming: its parser looks. On a shared line nobody
        // was asked, so nothing may be talking.
        if (m_sensors.size() == 1)
            m_sensors.front()->feed(bytes, n);
        else
            m_strayDuringListen = true;
        return;
    case Phase::Streaming: {
        BusSensor& s = *m_sensors.front();
        if (s.feed(bytes, n).frames > 0) {
            s.m_lastFrame = now;
            setState(s, SensorState::Streaming, {});
        }
        return;
    }
    case Phase::Probing: {
        // The lone sensor's every frame counts, asked or not: one that streams only
        // since it was asked shows itself so.
        BusSensor& s = *m_sensors.front();
        if (m_out.sensor) {
            m_gate.update(m_port.lastWrite(), now, false);
            if (m_gate.late(arrival)) timedOut(m_gate.deadline());
        }
        bool done = false;
        const BusSensor::FeedResult r = m_out.sensor ? feedAnswer(s, bytes, n, now, done) : s.feed(bytes, n);
        if (done) return;
        if (!m_out.sensor) {
            m_quietUntil = std::max(m_quietUntil, now + m_quiet);
        } else if (r.frames > 0 || r.settingReply) {
            // The probe is answered; what the sensor is, the mode check says.
            m_out = {};
            m_gate.close();
            m_quietUntil = std::max(m_quietUntil, now + m_quiet);
            if (r.frames > r.errors) s.m_misses = 0;
        }
        return;
    }
    case Phase::Polling:
        break;
    }
    if (m_out.sensor) {
        m_gate.update(m_port.lastWrite(), now, false);
        // It came too late: the request timed out before it arrived.
        if (m_gate.late(arrival)) timedOut(m_gate.deadline());
    }
    if (!m_out.sensor) {
        // Nobody was asked (a late answer, noise): dropped, and the line must fall
        // quiet again before the next request.
        m_quietUntil = std::max(m_quietUntil, now + m_quiet);
        return;
    }
    BusSensor& s = *m_out.sensor;
    bool done = false;
    const BusSensor::FeedResult r = feedAnswer(s, bytes, n, now, done);
    if (!done && (r.frames > 0 || r.settingReply)) answered(s, r, now);
}

BusSensor::FeedResult BusScheduler::feedAnswer(BusSensor& s, const std::uint8_t* bytes, std::size_t n,
                                               BusTime now, bool& done) {
    const std::size_t matchedBefore = s.m_echoMatched;
    const std::size_t echo = takeEcho(s, bytes, n);
    std::vector<std::uint8_t> replay;
    if (echo == kEchoMismatch) {
        // What looked like the echo was the start of the answer (it begins as the
        // request does): it goes to the parser after all.
        const std::size_t matched = s.m_echoMatched;
        replay.assign(s.m_request.begin(), s.m_request.begin() + static_cast<std::ptrdiff_t>(matched));
        replay.insert(replay.end(), bytes + (matched - matchedBefore), bytes + n);
        bytes = replay.data();
        n = replay.size();
    } else {
        bytes += echo;
        n -= echo;
    }
    if (n == 0) return {};
    if (const int code = exceptionIn(s, bytes, n)) {
        refused(s, code, now);
        done = true;
        return {};
    }
    return s.feed(bytes, n);
}

std::size_t BusScheduler::takeEcho(BusSensor& s, const std::uint8_t* bytes, std::size_t n) {
    if (!s.m_echoAwaited) return 0;
    std::size_t i = 0;
    while (i < n && s.m_echoMatched < s.m_request.size() && bytes[i] == s.m_request[s.m_echoMatched]) {
        ++i;
        ++s.m_echoMatched;
    }
    if (s.m_echoMatched == s.m_request.size()) {
        s.m_echoAwaited = false;
        if (m_line.echo) return i;
        // Echo is off, and the request came back whole before any answer: the parser
        // has it (as it had before this check), and the operator is told.
        m_echoChecked = true;
        m_events.echoSeen();
        return 0;
    }
    if (i == n) return m_line.echo ? i : 0; // all of it the request's so far
    // a byte that is not the request's: the answer (or noise) begins here
    s.m_echoAwaited = false;
    if (!m_line.echo) {
        m_echoChecked = true;
        return 0;
    }
    ++s.m_counters.echoMismatches;
    return kEchoMismatch;
}

int BusScheduler::exceptionIn(BusSensor& s, const std::uint8_t* bytes, std::size_t n) {
    if (s.m_headDone) return 0;
    for (std::size_t i = 0; i < n && s.m_headSize < kModbusExceptionSize; ++i)
        s.m_head[s.m_headSize++] = bytes[i];
    const std::uint8_t address = s.m_request[0], function = s.m_request[1];
    if (s.m_head[0] != address || (s.m_headSize >= 2 && s.m_head[1] != (function | 0x80))) {
        s.m_headDone = true; // an answer, or something else: the parser sees to it
        return 0;
    }
    if (s.m_headSize < kModbusExceptionSize) return 0;
    s.m_headDone = true;
    return ModbusExceptionCode(s.m_head, s.m_headSize, address, function);
}

void BusScheduler::refused(BusSensor& s, int code, BusTime now) {
    const bool command = m_out.command;
    m_out = {};
    m_gate.close();
    s.abandon(); // the parser took the exception's bytes for the start of a frame
    m_quietUntil = std::max(m_quietUntil, now + m_quiet);
    ++s.m_counters.exceptions;
    s.m_misses = 0;
    if (command) m_events.commandDone(s, false);
    if (m_phase == Phase::Probing) {
        // it answers requests, if only to refuse them: polled
        m_phase = Phase::Polling;
        m_probe.cancel();
    }
    std::string text = ModbusExceptionText(code);
    const bool changed = text != s.m_exceptionText;
    s.m_exceptionText = std::move(text);
    if (s.m_state == SensorState::Refusing && changed)
        m_events.stateChanged(s, SensorState::Refusing, s.m_exceptionText);
    else
        setState(s, SensorState::Refusing, s.m_exceptionText);
}

void BusScheduler::answered(BusSensor& s, const BusSensor::FeedResult& r, BusTime now) {
    const bool command = m_out.command;
    m_out = {};
    m_gate.close();
    m_quietUntil = std::max(m_quietUntil, now + m_quiet);
    if (command) m_events.commandDone(s, r.settingReply);
    if (r.frames > r.errors || r.settingReply) {
        ++s.m_counters.answers;
        s.m_misses = 0;
        setState(s, SensorState::Answering, {});
    }
}

void BusScheduler::timedOut(BusTime now) {
    BusSensor& s = *m_out.sensor;
    const bool command = m_out.command;
    m_out = {};
    m_gate.close();
    s.m_rx.state = RxState::RxTimedOut; // a partial answer is abandoned
    s.m_rx.count = 0;
    ++s.m_counters.timeouts;
    ++s.m_misses;
    m_quietUntil = now + m_quiet;
    if (command) m_events.commandDone(s, false);
    if (s.m_misses >= 2) {
        // ask again after a pause that doubles with every miss
        const int doublings = std::min(s.m_misses - 2, 16);
        const auto pause = std::min<BusDuration>(kMaxBackOff, kFirstBackOff * (1 << doublings));
        s.m_due = std::max(s.m_due, now + pause);
    }
    if (s.m_misses >= kMissesBeforeNotAnswering)
        setState(s, SensorState::NotAnswering, "no answer to " + std::to_string(s.m_misses) + " requests");
}

void BusScheduler::startStreaming(BusSensor& s, BusTime now, bool sawFrames) {
    m_phase = Phase::Streaming;
    m_probe.cancel();
    m_out = {};
    m_gate.close();
    s.m_streaming = true;
    s.m_lastFrame = now;
    if (sawFrames) setState(s, SensorState::Streaming, {});
    giveUpHeld(); // nothing is written to a stream's port
}

void BusScheduler::giveUpHeld() {
    for (const HeldCommand& h : m_held.dropAll())
        if (BusSensor* s = find(h.sensor)) m_events.commandDone(*s, false);
}

ProbeLine BusScheduler::probeLine(const BusSensor& s) const {
    ProbeLine line;
    line.midFrame = s.midFrame();
    line.awaiting = m_out.sensor == &s;
    line.timedOut = m_probeNotSent || s.m_counters.timeouts > m_timeoutsBeforeProbe;
    line.frames = s.m_counters.frames - m_framesBeforeListen;
    return line;
}

void BusScheduler::endListening(BusTime now) {
    if (m_sensors.size() == 1) {
        BusSensor& s = *m_sensors.front();
        const bool sawFrames = s.m_counters.frames > m_framesBeforeListen || s.midFrame();
        if (s.settings().mode == SensorMode::Stream) {
            startStreaming(s, now, sawFrames);
            return;
        }
        if (s.settings().mode == SensorMode::Auto) {
            const ProbeDecision::Step step = m_probe.look(now, probeLine(s));
            if (step.action == ProbeDecision::Action::Decided) {
                startStreaming(s, now, true);
                return;
            }
            if (step.action == ProbeDecision::Action::SendProbe) {
                // Asked once; the probe is its first poll.
                m_phase = Phase::Probing;
                s.abandon();
                m_timeoutsBeforeProbe = s.m_counters.timeouts;
                s.m_due = std::max(s.m_due, now);
                m_probeNotSent = !sendRead(s, now);
                return;
            }
        }
    } else if (m_strayDuringListen) {
        m_events.lineNotQuiet();
    }
    m_phase = Phase::Polling;
    m_probe.cancel();
    for (auto& p : m_sensors)
        p->abandon();
    m_quietUntil = std::max(m_quietUntil, now);
}

void BusScheduler::modeCheck(BusTime now) {
    BusSensor& s = *m_sensors.front();
    const ProbeDecision::Step step = m_probe.look(now, probeLine(s));
    if (step.action != ProbeDecision::Action::Decided) return;
    if (step.verdict == ProbeVerdict::Streaming) {
        startStreaming(s, now, true);
        return;
    }
    // Answered once: polled at its period. Unanswered: asked again, with growing
    // pauses while it stays silent.
    if (step.verdict == ProbeVerdict::AnswerPolled) setState(s, SensorState::Answering, {});
    m_phase = Phase::Polling;
    m_quietUntil = std::max(m_quietUntil, now);
}

bool BusScheduler::write(BusSensor& s, const RequestFrame& frame, bool command, BusTime now) {
    if (!m_port.send(frame.data(), frame.size)) {
        m_quietUntil = std::max(m_quietUntil, now + m_quiet); // tried again after a pause, never at once
        return false;
    }
    s.m_rx.state = RxState::RxAwaiting;
    s.m_rx.count = 0;
    s.m_request.assign(frame.data(), frame.data() + frame.size);
    s.m_echoMatched = 0;
    // A write's answer is its echo: the first request's check looks at reads only.
    s.m_echoAwaited = m_line.echo || (!m_echoChecked && !command);
    s.m_headSize = 0;
    s.m_headDone = !IsModbus(m_line.protocol) || frame.size < 2;
    ++s.m_counters.requests;
    m_out = {&s, command};
    m_gate.requested(now);
    return true;
}

BusSensor* BusScheduler::nextDue(BusTime now) {
    BusSensor* best = nullptr;
    for (auto& p : m_sensors)
        if (p->m_due <= now && (!best || p->m_due < best->m_due)) best = p.get();
    return best;
}

void BusScheduler::sendNext(BusTime now) {
    while (std::optional<HeldCommand> held = m_held.take()) {
        const HeldCommand& h = *held;
        if (BusSensor* s = find(h.sensor)) {
            if (write(*s, h.frame, true, now)) return;
            m_events.commandDone(*s, false);
        }
    }
    if (BusSensor* s = nextDue(now)) sendRead(*s, now);
}

bool BusScheduler::sendRead(BusSensor& s, BusTime now) {
    const auto request =
        BuildRequest(m_line.protocol, CommandKind::Read, s.settings().address, 0, s.settings().model);
    if (!request) return false;
    // Its own period from when it fell due; a line that cannot keep up lets the one
    // asked longest ago go first.
    s.m_due = std::max(s.m_due + BusDuration(s.settings().period), now);
    return write(s, *request, false, now);
}

void BusScheduler::run(BusTime now) {
    switch (m_phase) {
    case Phase::Closed:
        return;
    case Phase::Listening:
        if (now < m_listenEnd) return;
        endListening(now);
        if (m_phase != Phase::Polling) return;
        break;
    case Phase::Probing:
        if (m_out.sensor) {
            m_gate.update(m_port.lastWrite(), now, true);
            if (m_gate.expired(now, m_line.handOver)) timedOut(now);
        }
        if (now < m_probe.due()) return;
        modeCheck(now);
        if (m_phase != Phase::Polling) return;
        break;
    case Phase::Streaming: {
        BusSensor& s = *m_sensors.front();
        if (now - s.m_lastFrame >= kStreamSilence) setState(s, SensorState::NotAnswering, "no data for 1 s");
        return;
    }
    case Phase::Polling:
        break;
    }
    if (m_out.sensor) {
        m_gate.update(m_port.lastWrite(), now, true);
        if (m_gate.expired(now, m_line.handOver)) timedOut(now);
    }
    if (!m_out.sensor && now >= m_quietUntil) sendNext(now);
}

BusTime BusScheduler::nextWake() const {
    switch (m_phase) {
    case Phase::Closed:
        return BusTime::max();
    case Phase::Listening:
        return m_listenEnd;
    case Phase::Probing:
        return m_out.sensor ? std::min(m_probe.due(), m_gate.deadline() + BusDuration(m_line.handOver))
                            : m_probe.due();
    case Phase::Streaming: {
        const BusSensor& s = *m_sensors.front();
        return s.m_state == SensorState::NotAnswering ? BusTime::max() : s.m_lastFrame + kStreamSilence;
    }
    case Phase::Polling:
        break;
    }
    if (m_out.sensor) return m_gate.deadline() + BusDuration(m_line.handOver);
    if (!m_held.empty()) return m_quietUntil;
    BusTime due = BusTime::max();
    for (const auto& p : m_sensors)
        due = std::min(due, p->m_due);
    return due == BusTime::max() ? due : std::max(due, m_quietUntil);
}

bool BusScheduler::queueCommand(std::string_view name, const RequestFrame& frame) {
    BusSensor* s = find(name);
    if (!s || m_phase == Phase::Streaming || m_phase == Phase::Closed) return false;
    m_held.hold({std::string(name), frame}, BusTime{}); // no time limit: when does not matter
    return true;
}

double BusScheduler::askedPollsPerSecond() const {
    double asked = 0;
    for (const auto& p : m_sensors)
        if (p->settings().period.count() > 0)
            asked += 1000.0 / static_cast<double>(p->settings().period.count());
    return asked;
}

double BusScheduler::capacityPollsPerSecond() const {
    if (m_sensors.empty()) return 0;
    // the sensors' mix: each polled once per round
    BusDuration round{};
    for (const auto& p : m_sensors)
        round += PollLineTime(m_line, p->settings().model);
    const double seconds = std::chrono::duration<double>(round).count();
    return seconds > 0 ? static_cast<double>(m_sensors.size()) / seconds : 0;
}

} // namespace kinetra
