// Whether a lone sensor streams on its own or must be polled: the start-up probe that
// the window's acquisition and the headless bus scheduler both run after a port opens.
//
//   1. Listen for a moment. Bytes of a frame arriving unasked mean the sensor streams.
//   2. Otherwise send one read request (the probe) and look again a little later:
//      - nothing of the answer has come yet: look again later (the answer's time has
//        not run out);
//      - the probe's answer time ran out without an answer: unanswered;
//      - more than one data frame came: the sensor streams (it answered and goes on
//        sending, or it only started once it was asked);
//      - otherwise it answers requests and is polled.
//
// Each user maps the verdict onto what it shows and does, and gives its own timing.
// No clock and no timer of its own: the time is passed in, and the caller looks at
// due() (a timer it arms for wait, or its own loop).
#pragma once

#include <chrono>
#include <cstdint>

namespace kinetra {

struct ProbeTiming {
    using Duration = std::chrono::steady_clock::duration;
    Duration listen{};    // from the opening to the first look
    Duration modeCheck{}; // from the probe request to the mode check
    Duration retry{};     // a mode check that finds the answer still awaited looks again this much later
    // A complete frame that came while listening also means the sensor streams (not
    // only one still arriving at the look).
    bool framesWhileListening = false;
};

// What the receive side shows when the probe looks.
struct ProbeLine {
    bool midFrame = false;    // bytes of a frame are arriving
    bool awaiting = false;    // the probe request is outstanding and nothing of its answer came
    bool timedOut = false;    // the probe request's answer time ran out
    std::uint64_t frames = 0; // data frames completed since the port opened
};

enum class ProbeVerdict : std::uint8_t {
    Streaming,    // sends data frames on its own: listen to it
    AnswerPolled, // answered the probe once: poll it
    Unanswered,   // the probe got no answer
};

class ProbeDecision {
public:
    using Time = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    enum class Action : std::uint8_t {
        None,      // not probing: nothing to do
        SendProbe, // send the probe request now; the mode check follows after wait
        Wait,      // look again after wait
        Decided,   // verdict holds the answer; the probe is over
    };
    struct Step {
        Action action = Action::None;
        ProbeVerdict verdict = ProbeVerdict::Unanswered;
        Duration wait{}; // SendProbe, Wait: until the next look
    };

    explicit ProbeDecision(const ProbeTiming& timing) : m_timing(timing) {}
    const ProbeTiming& timing() const { return m_timing; }

    // The port opened at `now`: listen until due(). Returns how long.
    Duration start(Time now) {
        m_phase = Phase::Listening;
        m_due = now + m_timing.listen;
        m_checkWaiting = false;
        return m_timing.listen;
    }
    // The probe stopped (the port closed or was lost, or polling was taken over).
    void cancel() {
        m_phase = Phase::Idle;
        m_checkWaiting = false;
    }

    bool probing() const { return m_phase != Phase::Idle; }
    // The mode check is past the probe request, waiting for its answer or timeout.
    bool checking() const { return m_phase == Phase::Checking; }
    // A mode check found the answer still awaited and looks again.
    bool checkWaiting() const { return m_checkWaiting; }
    // When the next look is due (max() when not probing).
    Time due() const { return m_phase == Phase::Idle ? Time::max() : m_due; }

    // Looks at the line at `now`; called when due() has come (or the caller's timer
    // for wait fired).
    Step look(Time now, const ProbeLine& line) {
        switch (m_phase) {
        case Phase::Idle:
            return {};
        case Phase::Listening:
            if (line.midFrame || (m_timing.framesWhileListening && line.frames > 0))
                return decide(ProbeVerdict::Streaming);
            m_phase = Phase::Checking;
            m_due = now + m_timing.modeCheck;
            return {Action::SendProbe, ProbeVerdict::Unanswered, m_timing.modeCheck};
        case Phase::Checking:
            break;
        }
        m_checkWaiting = false;
        if (line.awaiting && !line.midFrame && !line.timedOut) {
            m_checkWaiting = true;
            m_due = now + m_timing.retry;
            return {Action::Wait, ProbeVerdict::Unanswered, m_timing.retry};
        }
        if (line.timedOut && !line.midFrame) return decide(ProbeVerdict::Unanswered);
        // Answered (or an answer is arriving): more than one frame means it streams.
        return decide(line.frames > 1 ? ProbeVerdict::Streaming : ProbeVerdict::AnswerPolled);
    }

private:
    enum class Phase : std::uint8_t { Idle, Listening, Checking };

    Step decide(ProbeVerdict verdict) {
        m_phase = Phase::Idle;
        m_checkWaiting = false;
        return {Action::Decided, verdict, {}};
    }

    ProbeTiming m_timing;
    Phase m_phase = Phase::Idle;
    Time m_due{};
    bool m_checkWaiting = false;
};

} // namespace kinetra
