/*
 * Checks a poll worker that, each turn, builds a request frame from a shared ProtocolState with
 * PollRequest, passes it to a transmit callback, then sleeps for the poll period through a
 * PollSleeper. A parameterised table first fixes what one turn sends for each protocol, model and
 * pending command, including turns that send nothing. The fixture injects SteppedSleeper, which
 * records every period and holds the worker until the test releases that sleep, so the tests
 * advance the worker one turn at a time and read the frames from TxLog. The worker starts held;
 * SetPolling and Pause run and hold it, and Close ends it, optionally running a pump on the
 * closing thread while it waits.
 */
#include "protocol/PollWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace kinetra {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Every wait in these tests is bounded generously; none sleeps to hope.
constexpr auto kBound = 10s;

// An absent frame becomes empty bytes, which is how a TurnCase says that the turn sends nothing.
Bytes bytesOf(const std::optional<RequestFrame>& f) {
    return f ? Bytes(f->view().begin(), f->view().end()) : Bytes{};
}

// ----------------------------------------------------------------------------------
// What one turn sends

struct TurnCase {
    const char* name;
    DeviceProtocol protocol;
    SensorModel model;
    PendingCommand pending;
    Bytes sent; // empty: the turn sends nothing
};

class PollRequestTest : public ::testing::TestWithParam<TurnCase> {};

TEST_P(PollRequestTest, ReadsOrRepeatsThePendingCommand) {
    const TurnCase& c = GetParam();
    ProtocolState state;
    state.protocol = c.protocol;
    state.model = c.model;
    state.deviceAddress = 1;
    // A pending command replaces the read; for some kinds and protocols the turn sends nothing, as
    // the rows with empty bytes show.
    state.setPending(c.pending);
    EXPECT_EQ(bytesOf(PollRequest(state)), c.sent);
}

using K = CommandKind;
using P = DeviceProtocol;
using M = SensorModel;

// The last lambda names each instance after TurnCase::name, so a failure shows which row it came
// from.
INSTANTIATE_TEST_SUITE_P(
    Turns, PollRequestTest,
    ::testing::Values(
        TurnCase{"ReadAcc68", P::Vexa68, M::TX610A, {}, {0x68, 0x04, 0x01, 0x04, 0x09}},
        TurnCase{"ReadFull68", P::Vexa68, M::TX610C, {}, {0x68, 0x04, 0x01, 0x18, 0x1D}},
        TurnCase{
            "ReadFullModbus03", P::Modbus03, M::TX610C, {}, {0x01, 0x03, 0x00, 0x00, 0x00, 0x18, 0x45, 0xC0}},
        TurnCase{
            "ReadAccModbus04", P::Modbus04, M::TX610A, {}, {0x01, 0x04, 0x00, 0x02, 0x00, 0x04, 0x50, 0x09}},
        // A value left behind with nothing pending (the answer-mode period) is no command.
        TurnCase{
            "PeriodValueIsNoCommand", P::Vexa68, M::TX610A, {K::None, 0, 10}, {0x68, 0x04, 0x01, 0x04, 0x09}},
        TurnCase{
            "RepeatBaud68", P::Vexa68, M::TX610A, {K::SetBaud, 1, 2}, {0x68, 0x05, 0x01, 0x0B, 0x02, 0x13}},
        TurnCase{"RepeatRate68",
                 P::Vexa68,
                 M::TX610A,
                 {K::SetOutputRate, 1, 5},
                 {0x68, 0x05, 0x01, 0x0C, 0x05, 0x17}},
        TurnCase{"RepeatAddress68",
                 P::Vexa68,
                 M::TX610C,
                 {K::SetAddress, 1, 254},
                 {0x68, 0x05, 0x01, 0x0F, 0xFE, 0x13}},
        TurnCase{"Save68SilencesTheTurn", P::Vexa68, M::TX610A, {K::SaveSettings, 1, 0}, {}},
        TurnCase{"Parity68SilencesTheTurn", P::Vexa68, M::TX610A, {K::SetParity, 1, 1}, {}},
        TurnCase{"RepeatAddressModbusFirstPhase",
                 P::Modbus03,
                 M::TX610A,
                 {K::SetAddress, 2, 5},
                 {0x01, 0x06, 0x00, 0x11, 0x00, 0x05, 0x19, 0xCC}},
        TurnCase{"RepeatBaudModbus",
                 P::Modbus04,
                 M::TX610D,
                 {K::SetBaud, 1, 2},
                 {0x01, 0x06, 0x00, 0x12, 0x00, 0xA1, 0xE8, 0x77}},
        TurnCase{"RepeatParityModbus",
                 P::Modbus03,
                 M::TX610A,
                 {K::SetParity, 1, 0},
                 {0x01, 0x06, 0x00, 0x09, 0x00, 0x00, 0x59, 0xC8}},
        TurnCase{"SaveModbusSilencesTheTurn", P::Modbus03, M::TX610A, {K::SaveSettings, 1, 0}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ----------------------------------------------------------------------------------
// The worker thread, stepped by a sleeper the test controls

// Records each sleep's period and holds the worker in it until the test releases
// that sleep (or the worker is closed).
struct SleepGate {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<int> periods;
    // Number of release calls so far; the k-th sleep returns once this reaches k.
    std::size_t released = 0;
    // Set by Wake and never cleared, so from then on every sleep, current or later, returns at
    // once.
    bool woken = false;

    bool waitForSleeps(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, kBound, [&] { return periods.size() >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        ++released;
        cv.notify_all();
    }
    std::vector<int> seen() {
        std::lock_guard lock(mutex);
        return periods;
    }
};

class SteppedSleeper final : public PollSleeper {
public:
    explicit SteppedSleeper(SleepGate& gate) : m_gate(gate) {}
    void Sleep(std::chrono::milliseconds period) override {
        std::unique_lock lock(m_gate.mutex);
        m_gate.periods.push_back(static_cast<int>(period.count()));
        const std::size_t mine = m_gate.periods.size();
        m_gate.cv.notify_all();
        // The third Sleep records mine as 3 and stays until release has been called three times; a
        // release can also come before the sleep it frees.
        m_gate.cv.wait(lock, [&] { return m_gate.released >= mine || m_gate.woken; });
    }
    void Wake() override {
        std::lock_guard lock(m_gate.mutex);
        m_gate.woken = true;
        m_gate.cv.notify_all();
    }

private:
    SleepGate& m_gate;
};

// Frames the worker hands to the transmit path.
struct TxLog {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Bytes> frames;

    void add(std::span<const std::uint8_t> f) {
        std::lock_guard lock(mutex);
        frames.emplace_back(f.begin(), f.end());
        cv.notify_all();
    }
    std::vector<Bytes> seen() {
        std::lock_guard lock(mutex);
        return frames;
    }
    bool waitForFrames(std::size_t n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, kBound, [&] { return frames.size() >= n; });
    }
};

// The frame a turn sends with the fixture's default state; ModelChange shows that it depends on
// the model.
const Bytes kRead68{0x68, 0x04, 0x00, 0x04, 0x08};

class PollWorkerTest : public ::testing::Test {
protected:
    ProtocolState state;
    SleepGate gate;
    TxLog tx;
    // Declared after state, gate and tx, so the worker is built after them and destroyed before
    // them; TearDown closes it even earlier.
    PollWorker worker{state, [this](std::span<const std::uint8_t> f) { tx.add(f); },
                      std::make_unique<SteppedSleeper>(gate)};

    void TearDown() override { worker.Close(); }
};

TEST_F(PollWorkerTest, StartsHeldAndSendsNothingUntilReleased) {
    worker.Start();
    // Start alone leaves the worker held, with no frame, no sleep and the polling flag off.
    ASSERT_TRUE(worker.WaitUntilHeld(kBound));
    EXPECT_TRUE(worker.IsPaused());
    EXPECT_FALSE(state.pollingActive.load());
    EXPECT_TRUE(tx.seen().empty());

    worker.SetPolling(true, 100);
    EXPECT_FALSE(worker.IsPaused());
    EXPECT_TRUE(state.pollingActive.load());
    // A turn sends its frame before it sleeps, so the first recorded sleep, of 100, already
    // follows one frame.
    ASSERT_TRUE(gate.waitForSleeps(1));
    EXPECT_EQ(tx.seen(), std::vector<Bytes>{kRead68});
    EXPECT_EQ(gate.seen(), std::vector<int>{100});
}

TEST_F(PollWorkerTest, PauseDuringASleepHoldsTheNextTurnAndResumeSetsThePeriodFirst) {
    worker.Start();
    worker.SetPolling(true, 100);
    ASSERT_TRUE(gate.waitForSleeps(1));

    worker.SetPolling(false, 30);
    EXPECT_TRUE(worker.IsPaused());
    EXPECT_FALSE(state.pollingActive.load());
    gate.release();
    // Released from that sleep, the worker stops held without another turn, so there is still one
    // frame.
    ASSERT_TRUE(worker.WaitUntilHeld(kBound));
    EXPECT_EQ(tx.seen().size(), 1u);

    worker.SetPolling(true, 20);
    ASSERT_TRUE(gate.waitForSleeps(2));
    EXPECT_EQ(tx.seen().size(), 2u);
    // The 30 given with the pause never reaches a sleep: resuming with 20 sets the period before
    // the next turn.
    EXPECT_EQ(gate.seen(), (std::vector<int>{100, 20}));
}

TEST_F(PollWorkerTest, StopOfAcquisitionPausesWithoutChangingThePeriod) {
    worker.Start();
    worker.SetPolling(true, 50);
    ASSERT_TRUE(gate.waitForSleeps(1));
    worker.Pause();
    EXPECT_TRUE(worker.IsPaused());
    EXPECT_FALSE(state.pollingActive.load());
    // Pause leaves pollPeriodMs at the 50 last set.
    EXPECT_EQ(state.pollPeriodMs.load(), 50);
    gate.release();
    ASSERT_TRUE(worker.WaitUntilHeld(kBound));
    EXPECT_EQ(tx.seen().size(), 1u);
}

TEST_F(PollWorkerTest, ANewPeriodTakesEffectAtTheNextSleep) {
    worker.Start();
    worker.SetPolling(true, 100);
    ASSERT_TRUE(gate.waitForSleeps(1));
    // Set during the first sleep, which keeps its 100; the next sleep uses 10.
    worker.SetPolling(true, 10);
    gate.release();
    ASSERT_TRUE(gate.waitForSleeps(2));
    EXPECT_EQ(gate.seen(), (std::vector<int>{100, 10}));
}

TEST_F(PollWorkerTest, PendingModbusCommandIsRepeatedAtEveryTurnWithoutLimit) {
    state.protocol = DeviceProtocol::Modbus03;
    state.deviceAddress = 1;
    state.setPending({CommandKind::SetAddress, 2, 5});
    worker.Start();
    worker.SetPolling(true, 200);
    constexpr std::size_t kTurns = 5;
    for (std::size_t i = 1; i <= kTurns; ++i) {
        ASSERT_TRUE(gate.waitForSleeps(i));
        gate.release();
    }
    const Bytes write{0x01, 0x06, 0x00, 0x11, 0x00, 0x05, 0x19, 0xCC};
    const auto frames = tx.seen();
    // ASSERT_GE, because after the last release the worker may already have sent the next turn's
    // frame.
    ASSERT_GE(frames.size(), kTurns);
    for (const Bytes& f : frames)
        EXPECT_EQ(f, write);
}

TEST_F(PollWorkerTest, PendingSaveIn68SilencesEveryTurnUntilCleared) {
    state.setPending({CommandKind::SaveSettings, 1, 0});
    worker.Start();
    worker.SetPolling(true, 100);
    ASSERT_TRUE(gate.waitForSleeps(1));
    gate.release();
    ASSERT_TRUE(gate.waitForSleeps(2));
    EXPECT_TRUE(tx.seen().empty());

    state.clearPending(); // Connect, the Mode list or the confirmation
    gate.release();
    // The third turn, after the clear, sends the ordinary read.
    ASSERT_TRUE(gate.waitForSleeps(3));
    EXPECT_EQ(tx.seen(), std::vector<Bytes>{kRead68});
}

TEST_F(PollWorkerTest, ModelChangeTakesEffectFromTheNextTurn) {
    worker.Start();
    worker.SetPolling(true, 100);
    ASSERT_TRUE(gate.waitForSleeps(1));
    // Changed while the worker sleeps, so only the second turn uses the new model.
    state.model = SensorModel::TX610D;
    gate.release();
    ASSERT_TRUE(gate.waitForSleeps(2));
    EXPECT_EQ(tx.seen(), (std::vector<Bytes>{kRead68, {0x68, 0x04, 0x00, 0x18, 0x1C}}));
}

TEST_F(PollWorkerTest, CloseEndsAHeldWorker) {
    worker.Start();
    ASSERT_TRUE(worker.WaitUntilHeld(kBound));
    worker.Close();
    EXPECT_FALSE(state.pollRun.load());
    EXPECT_TRUE(tx.seen().empty());
}

TEST_F(PollWorkerTest, CloseEndsASleepingWorkerWithoutAnotherTurn) {
    worker.Start();
    worker.SetPolling(true, 200);
    ASSERT_TRUE(gate.waitForSleeps(1));
    // Close during the sleep frees it through Wake, and the worker exits without another turn:
    // still one frame and one sleep.
    worker.Close();
    EXPECT_EQ(tx.seen().size(), 1u);
    EXPECT_EQ(gate.seen().size(), 1u);
}

// The window serves the worker's transmit call on its own thread, the thread that
// also closes the worker; the pump lets that call finish so the join returns.
TEST(PollWorkerClose, PumpServesATransmitCallInProgress) {
    ProtocolState state;
    std::mutex mutex;
    std::condition_variable cv;
    bool inTransmit = false;
    bool served = false;
    std::atomic<int> pumps{0};
    // The transmit callback blocks until the pump sets served, so the worker thread is stuck
    // inside it when Close begins.
    PollWorker worker(state, [&](std::span<const std::uint8_t>) {
        std::unique_lock lock(mutex);
        inTransmit = true;
        cv.notify_all();
        cv.wait(lock, [&] { return served; }); // until the window's thread has handled it
    });
    worker.Start();
    worker.SetPolling(true, 1);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, kBound, [&] { return inTransmit; }));
    }
    // Close runs the pump while it waits for the worker; without the pump setting served, the
    // transmit call would never return and the join would hang.
    worker.Close([&] {
        ++pumps;
        std::lock_guard lock(mutex);
        served = true;
        cv.notify_all();
    });
    EXPECT_GE(pumps.load(), 1);
    EXPECT_FALSE(state.pollRun.load());
}

// The steady sleeper on a real thread, with bounds no scheduler can break: a sleep
// is never shorter than its period, and a held worker sends nothing.
TEST(PollWorkerSteady, PollsAtLeastOnePeriodApartAndHoldsWhenPaused) {
    ProtocolState state;
    TxLog tx;
    std::vector<std::chrono::steady_clock::time_point> times;
    PollWorker worker(state, [&](std::span<const std::uint8_t> f) {
        times.push_back(std::chrono::steady_clock::now()); // only the worker thread writes it
        tx.add(f);
    });
    worker.Start();
    worker.SetPolling(true, 5);
    ASSERT_TRUE(tx.waitForFrames(5));
    worker.SetPolling(false, 5);
    // Once the worker is held it no longer writes times, so this thread can read the vector.
    ASSERT_TRUE(worker.WaitUntilHeld(kBound));
    const std::size_t sent = tx.seen().size();
    ASSERT_GE(sent, 5u);
    for (std::size_t i = 1; i < sent; ++i)
        EXPECT_GE(times[i] - times[i - 1], 5ms);
    worker.Close();
    // Close adds no frames after the hold.
    EXPECT_EQ(tx.seen().size(), sent);
}

} // namespace
} // namespace kinetra
