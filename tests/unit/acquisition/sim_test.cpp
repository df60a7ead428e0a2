// From Open to the chosen output mode against a simulated sensor: the real serial
// engine and receive parser, kinetra-sim on a pseudo-terminal, the timers stepped by
// the test.
#include "SimHarness.h"

#include "protocol/FrameCodec.h"

#include <gtest/gtest.h>

namespace kinetra {
namespace {

using test::FakePoll;
using test::HexLines;
using test::SimProcess;
using test::SimWindow;

// True in the three receive states that mean a frame has begun. It lets the auto-output test wait
// until streamed bytes reach the parser before the probe looks.
bool Arriving(RxState s) {
    return s == RxState::RxHeader || s == RxState::RxData || s == RxState::RxShort;
}

// Runs once per protocol: each case gives the simulator's protocol argument, the matching protocol
// setting in the window, and the address typed there.
TEST(SimAcquisitionTest, SensorInAnswerModeIsProbedStoredAndPolled) {
    struct Case {
        const char* simProtocol;
        DeviceProtocol protocol;
        const char* address;
    } cases[] = {
        {"68", DeviceProtocol::Vexa68, "0"},
        {"modbus", DeviceProtocol::Modbus03, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.simProtocol);
        SimWindow w;
        SimProcess sim({"--protocol", c.simProtocol}, {}, w.dir.file("sim.log"));
        ASSERT_FALSE(sim.path().empty());
        w.protocol.protocol = c.protocol;
        w.view.typedPort = sim.path();
        w.view.addressText = c.address;

        // Opening starts the probe, and 300 ms of stepped timers lets it write its request, so the
        // parser then awaits an answer.
        w.acq.OnOpenClose();
        ASSERT_TRUE(w.acq.portOpen);
        w.timers.advance(300); // the probe sends its request
        ASSERT_EQ(w.rx.state, RxState::RxAwaiting);
        // Serves the pseudo-terminal until exactly one frame is counted and the parser is idle
        // again.
        ASSERT_TRUE(
            w.serveUntil([&] { return w.counters.m_frameCount == 1 && w.rx.state == RxState::RxIdle; }));
        EXPECT_FALSE(w.timers.isActive(kTimerAnswer)); // the parser stopped it

        w.timers.advance(200); // trace flush, then the mode check
        EXPECT_EQ(w.view.modeEntry, 0);
        EXPECT_EQ(w.view.modeLabel, "Answer-output:");
        EXPECT_EQ(w.protocol.outputMode, OutputMode::AnswerOutput);
        // Answer output turns polling on once, with 200.
        EXPECT_EQ(w.poll.calls, (std::vector<FakePoll::Call>{{true, 200}}));
        EXPECT_EQ(readProfileString(w.ini.m_strPath, "Config", "COM", ""), sim.path());
        EXPECT_EQ(readProfileString(w.ini.m_strPath, "Config", "BAUD", ""), "2");
        EXPECT_EQ(readProfileString(w.ini.m_strPath, "Config", "PARITY", ""), "0");

        // The read request is rebuilt with the same protocol and address. The trace must begin
        // with it, and the simulator must have logged it as its only received line, so the probe
        // wrote just one request.
        const auto request =
            BuildRequest(c.protocol, CommandKind::Read, w.protocol.deviceAddress, 0, SensorModel::TX610A);
        ASSERT_TRUE(request);
        EXPECT_EQ(w.view.traceBox.rfind("Tx: " + test::Hex(*request) + " \r\nRx: ", 0), 0u)
            << w.view.traceBox;
        EXPECT_EQ(HexLines(sim.events("RX")), std::vector<std::string>{test::Hex(*request)});
        EXPECT_TRUE(w.messages().empty());
    }
}

TEST(SimAcquisitionTest, SensorStreamingOnItsOwnIsTakenForAutoOutputWithoutARequest) {
    SimWindow w;
    SimProcess sim({"--mode", "auto", "--rate", "100"}, {}, w.dir.file("sim.log"));
    ASSERT_FALSE(sim.path().empty());
    w.view.typedPort = sim.path();
    w.view.addressText = "0";

    w.acq.OnOpenClose();
    ASSERT_TRUE(w.acq.portOpen);
    // The 300 ms probe step comes only after a frame has begun arriving, so the probe finds
    // incoming data and chooses auto output without writing anything.
    ASSERT_TRUE(w.serveUntil([&] { return Arriving(w.rx.state); }));
    w.timers.advance(300); // the probe finds a frame coming in

    EXPECT_EQ(w.view.modeEntry, 1);
    EXPECT_EQ(w.view.modeLabel, "Auto-output:");
    EXPECT_EQ(w.protocol.outputMode, OutputMode::AutoOutput);
    EXPECT_TRUE(w.acq.averageRate);
    // Auto output stops the mode check and never starts polling.
    EXPECT_FALSE(w.timers.isActive(kTimerModeCheck));
    EXPECT_TRUE(w.poll.calls.empty());

    // Data goes on arriving; nothing was ever written to the sensor.
    const int before = w.counters.m_frameCount;
    ASSERT_TRUE(w.serveUntil([&] { return w.counters.m_frameCount >= before + 3; }));
    // Closing the port after three more frames makes the stats and simulator logs final.
    w.acq.OnOpenClose();
    EXPECT_EQ(w.port.Stats().framesWritten, 0u);
    EXPECT_TRUE(HexLines(sim.events("RX")).empty());
    EXPECT_FALSE(HexLines(sim.events("TX")).empty());
    // Neither the trace box nor the pending trace text may hold a transmitted line.
    EXPECT_EQ((w.view.traceBox + w.trace.text()).find("Tx: "), std::string::npos);
}

} // namespace
} // namespace kinetra
