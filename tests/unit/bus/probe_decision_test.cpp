// The start-up probe on a clock the test moves: what the line shows at each look,
// and what the probe does next, with the window's timing and the logger's.
#include "bus/ProbeDecision.h"

#include <gtest/gtest.h>

#include <vector>

namespace kinetra {
namespace {

using namespace std::chrono_literals;
using Action = ProbeDecision::Action;
using Time = ProbeDecision::Time;

// Builds the timings the tests expect back from the probe: start returns listen (300 ms), a sent
// probe waits modeCheck (200 ms), and each further wait is retry (100 ms). framesWhileListening
// picks the logger's rule, under which a whole frame heard while listening already decides
// Streaming.
ProbeTiming Timing(bool framesWhileListening) {
    ProbeTiming t;
    t.listen = 300ms;
    t.modeCheck = 200ms;
    t.retry = 100ms;
    t.framesWhileListening = framesWhileListening;
    return t;
}

// One look at the line and the step expected from it. verdict is compared only when action is
// Decided, so other rows leave it at its default.
struct Look {
    ProbeLine line;
    Action action;
    ProbeVerdict verdict = ProbeVerdict::Unanswered; // when Decided
};

// looks run in order on one probe, so each row's expected step depends on the state the rows
// before it left behind.
struct Case {
    const char* name;
    bool framesWhileListening;
    std::vector<Look> looks; // the first at the end of the listening, each next at the previous due()
};

// Line states built from a single field of ProbeLine each, with every other field at its default;
// kQuiet sets none.
const ProbeLine kQuiet{};
const ProbeLine kArriving{.midFrame = true};
ProbeLine Frames(std::uint64_t n) {
    return {.frames = n};
}
const ProbeLine kAwaiting{.awaiting = true};
const ProbeLine kTimedOut{.timedOut = true};

// For the "quiet line" row, start at t0 sets due to t0+300 ms. A quiet look there gives SendProbe
// and due t0+500 ms. Frames(1) at t0+500 ms then decides AnswerPolled, while Frames(2) in the next
// row decides Streaming.
TEST(ProbeDecision, DecidesFromWhatTheLineShowsAtEachLook) {
    const std::vector<Case> cases = {
        {"frame arriving while listening: streams",
         false,
         {{kArriving, Action::Decided, ProbeVerdict::Streaming}}},
        {"quiet line: probe, one answer: polled",
         false,
         {{kQuiet, Action::SendProbe}, {Frames(1), Action::Decided, ProbeVerdict::AnswerPolled}}},
        {"more than one frame by the check: streams",
         false,
         {{kQuiet, Action::SendProbe}, {Frames(2), Action::Decided, ProbeVerdict::Streaming}}},
        {"answer still arriving at the check: answered",
         false,
         {{kQuiet, Action::SendProbe},
          {ProbeLine{.midFrame = true, .frames = 0}, Action::Decided, ProbeVerdict::AnswerPolled}}},
        {"awaited, then a slow answer",
         false,
         {{kQuiet, Action::SendProbe},
          {kAwaiting, Action::Wait},
          {Frames(1), Action::Decided, ProbeVerdict::AnswerPolled}}},
        {"awaited, then timed out: unanswered",
         false,
         {{kQuiet, Action::SendProbe},
          {kAwaiting, Action::Wait},
          {kAwaiting, Action::Wait},
          {kTimedOut, Action::Decided, ProbeVerdict::Unanswered}}},
        {"timed out while a frame arrives: answered",
         false,
         {{kQuiet, Action::SendProbe},
          {ProbeLine{.midFrame = true, .timedOut = true}, Action::Decided, ProbeVerdict::AnswerPolled}}},
        {"a stale timed-out state while listening is no frame",
         false,
         {{kTimedOut, Action::SendProbe}, {Frames(1), Action::Decided, ProbeVerdict::AnswerPolled}}},
        // The window: a frame that came and went while listening is counted by the check.
        {"window: a whole frame while listening still probes",
         false,
         {{Frames(1), Action::SendProbe}, {Frames(3), Action::Decided, ProbeVerdict::Streaming}}},
        // The logger: a whole frame nobody asked for is a stream.
        {"logger: a whole frame while listening streams",
         true,
         {{Frames(1), Action::Decided, ProbeVerdict::Streaming}}},
        {"logger: nothing while listening, streams once asked",
         true,
         {{kQuiet, Action::SendProbe},
          {kAwaiting, Action::Wait},
          {Frames(5), Action::Decided, ProbeVerdict::Streaming}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeDecision probe(Timing(c.framesWhileListening));
        const Time t0 = Time{} + 1000s;
        // start returns the listening span and sets the first due time, so every look below falls
        // on a time the probe itself chose.
        EXPECT_EQ(probe.start(t0), 300ms);
        EXPECT_EQ(probe.due(), t0 + 300ms);
        for (std::size_t i = 0; i < c.looks.size(); ++i) {
            const Look& l = c.looks[i];
            const Time now = probe.due();
            // ASSERT ends the case when an earlier look has already decided, since the rows that
            // follow would otherwise be checked against a finished probe.
            ASSERT_TRUE(probe.probing()) << "look " << i;
            const ProbeDecision::Step step = probe.look(now, l.line);
            ASSERT_EQ(step.action, l.action) << "look " << i;
            // After each step the probe's own state must agree. A sent probe enters checking with
            // a fresh wait of modeCheck, a Wait sets checkWaiting with retry, and Decided sets the
            // due time to Time::max.
            switch (l.action) {
            case Action::SendProbe:
                EXPECT_EQ(step.wait, 200ms);
                EXPECT_EQ(probe.due(), now + 200ms);
                EXPECT_TRUE(probe.checking());
                EXPECT_FALSE(probe.checkWaiting());
                break;
            case Action::Wait:
                EXPECT_EQ(step.wait, 100ms);
                EXPECT_EQ(probe.due(), now + 100ms);
                EXPECT_TRUE(probe.checkWaiting());
                break;
            case Action::Decided:
                EXPECT_EQ(step.verdict, l.verdict);
                EXPECT_FALSE(probe.probing());
                EXPECT_FALSE(probe.checkWaiting());
                EXPECT_EQ(probe.due(), Time::max());
                break;
            case Action::None:
                break;
            }
        }
        EXPECT_FALSE(probe.probing()) << "every case ends decided";
        EXPECT_EQ(probe.look(probe.due(), kArriving).action, Action::None)
            << "a decided probe does nothing more";
    }
}

// Drives a probe into its waiting check (SendProbe at +300 ms, Wait at +500 ms). cancel must then
// clear probing, checkWaiting and the due time, after which a timed-out line changes nothing.
TEST(ProbeDecision, CancelledOrRestartedProbeForgetsWhereItWas) {
    ProbeDecision probe(Timing(false));
    const Time t0 = Time{} + 1000s;
    probe.start(t0);
    ASSERT_EQ(probe.look(t0 + 300ms, kQuiet).action, Action::SendProbe);
    ASSERT_EQ(probe.look(t0 + 500ms, kAwaiting).action, Action::Wait);
    probe.cancel();
    EXPECT_FALSE(probe.probing());
    EXPECT_FALSE(probe.checkWaiting());
    EXPECT_EQ(probe.due(), Time::max());
    EXPECT_EQ(probe.look(t0 + 600ms, kTimedOut).action, Action::None);

    // Opened again while checking: it listens first, and a stale timed-out state is
    // not taken for the new probe's.
    probe.start(t0 + 2s);
    ASSERT_EQ(probe.look(t0 + 2s + 250ms, kQuiet).action, Action::SendProbe);
    // A start during checking puts the probe back to listening. The stale kTimedOut seen at the
    // new due time is then read like a quiet line and sends a probe instead of deciding
    // Unanswered.
    probe.start(t0 + 3s);
    EXPECT_FALSE(probe.checking());
    EXPECT_EQ(probe.look(probe.due(), kTimedOut).action, Action::SendProbe);
}

} // namespace
} // namespace kinetra
