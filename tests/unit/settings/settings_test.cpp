/*
 * Drives DeviceSettings, the handlers behind the window's settings buttons and lists, against a
 * FakeHost that records every frame, message, stored key and control change, on a ProtocolState
 * and a PollWorker that is never started. Each test calls a Set or list handler, then calls
 * OnSettingsAnswer once per echo the sensor would send, and checks the frames, the pending command
 * held in ProtocolState, the polling flags and what the window was told. Under Modbus a write is
 * confirmed by its second echo; under 68 one answer confirms. PollRequest(state) shows what the
 * worker would send next, so tests use it to see whether a pending command keeps the reads back.
 */
#include "protocol/PollWorker.h"
#include "protocol/Settings.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kinetra {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Records everything the handlers ask of the window.
struct FakeHost : SettingsHost {
    // Every frame SendFrame accepted, in order; a frame it drops is never recorded here.
    std::vector<Bytes> frames;
    std::vector<std::pair<std::string, std::string>> messages; // text, caption
    std::map<std::string, std::string> config;                 // key -> last value written
    // Counts each store call, so a test can prove nothing was stored at all, not just that one key
    // is missing.
    int configWrites = 0;
    // Counts SetRxIdle calls; tests set it to 0 before an action and check it afterwards to see
    // whether the receiver was sent back to hunting.
    int rxIdle = 0;
    // Stays empty until SetAverageRate is called, so a test can tell "never called" from "set to
    // false".
    std::optional<bool> averageRate;
    // -1 means no Mode entry was ever selected.
    int modeEntry = -1;
    std::string modeLabel;
    // Starts as a marker text, so a test can see whether the handlers wrote the address box at
    // all.
    std::string addrBox = "unchanged";
    // Last visibility requested for each control id.
    std::map<int, bool> shown;
    int portBaud = -1, portParity = -1;
    std::vector<int> reopenedBaud;
    std::vector<char> reopenedParity;
    // The result both Reopen calls return; false lets a test check what happens when the port
    // cannot be reopened.
    bool reopenSucceeds = true;
    // Set by the SettingsTest constructor; while it is null SendFrame never drops a frame.
    const ProtocolState* gate = nullptr;
    bool answerOutstanding = false;
    std::vector<SensorModel> rowsBuilt;
    std::string modelName;

    // Like the transmit path's gate: while polling with an answer outstanding, a
    // frame is dropped.
    bool SendFrame(std::span<const std::uint8_t> f) override {
        // Drops only when polling is active and an answer is outstanding, and returns false so the
        // handler knows the frame never left.
        if (gate && gate->pollingActive.load() && answerOutstanding) return false;
        frames.emplace_back(f.begin(), f.end());
        return true;
    }
    void SetRxIdle() override { ++rxIdle; }
    void SetAverageRate(bool on) override { averageRate = on; }
    void SelectModeEntry(int index) override { modeEntry = index; }
    void SetModeLabel(std::string_view text) override { modeLabel = text; }
    void SetCurrentAddressText(std::string_view text) override { addrBox = text; }
    void ShowControl(int id, bool show) override { shown[id] = show; }
    void SelectPortBaud(int index) override { portBaud = index; }
    void SelectPortParity(int index) override { portParity = index; }
    bool ReopenWithBaud(int baud) override {
        reopenedBaud.push_back(baud);
        return reopenSucceeds;
    }
    bool ReopenWithParity(char letter) override {
        reopenedParity.push_back(letter);
        return reopenSucceeds;
    }
    void RebuildValueRows(SensorModel model) override { rowsBuilt.push_back(model); }
    void SetModelName(std::string_view name) override { modelName = name; }
    // StoreModel, StoreProtocol and StoreAddress all go through store, so config and configWrites
    // always move together.
    void StoreModel(std::string_view name) override { store("MODEL", std::string(name)); }
    void StoreProtocol(int index) override { store("PROTOCOL", std::to_string(index)); }
    void StoreAddress(std::string_view text) override { store("ADDR", std::string(text)); }
    void ShowMessage(std::string_view text, std::string_view caption) override {
        messages.emplace_back(std::string(text), std::string(caption));
    }

    void store(const std::string& key, const std::string& value) {
        config[key] = value;
        ++configWrites;
    }
};

// The English text and caption shown for each confirmed command and for an answer nobody waited
// for.
const std::pair<std::string, std::string> kSuccess{"Operation successful !", "Message"};

// The settings handlers on a worker that is never started: SetPolling only moves
// its flags, which is all the handlers may touch.
class SettingsTest : public ::testing::Test {
protected:
    // Members are built in declaration order, and settings, declared last, takes references to
    // state, worker, host and strAddr, so it must stay after them.
    ProtocolState state;
    // The transmit callback discards its bytes; nothing reaches it because the worker is never
    // started.
    PollWorker worker{state, [](std::span<const std::uint8_t>) {}};
    FakeHost host;
    // The current-address text the handlers read from their first argument and, once an address is
    // confirmed, write back.
    std::string strAddr;
    DeviceSettings settings{state, worker, host, strAddr, Language::English};

    // Points the fake's transmit gate at the same state the handlers change, so a drop follows the
    // real polling flags.
    SettingsTest() { host.gate = &state; }

    // Passes the enum's value as an int, the same form the protocol list hands the handler.
    void useModbus() { settings.OnProtocolChanged(static_cast<int>(DeviceProtocol::Modbus03)); }
    // Checks the active flag and the worker's paused flag as opposites, plus the period in
    // milliseconds.
    void expectPolling(bool on, std::uint8_t period) {
        EXPECT_EQ(state.pollingActive.load(), on);
        EXPECT_EQ(worker.IsPaused(), !on);
        EXPECT_EQ(state.pollPeriodMs.load(), period);
    }
};

// ----------------------------------------------------------------------------------
// Set address

TEST_F(SettingsTest, ModbusAddressIsWrittenTwiceAndConfirmedByTheSecondEcho) {
    useModbus();
    host.addrBox = "unchanged";
    settings.SetAddress("1", "5");
    // Modbus function 06 to device 1, register 0x0011, value 5, followed by its CRC.
    const Bytes write{0x01, 0x06, 0x00, 0x11, 0x00, 0x05, 0x19, 0xCC};
    ASSERT_EQ(host.frames, std::vector<Bytes>{write});
    // Phase 2 means two echoes are expected before the command counts as confirmed; 5 is the new
    // address.
    EXPECT_EQ(state.pending(), (PendingCommand{CommandKind::SetAddress, 2, 5}));

    settings.OnSettingsAnswer(); // first echo: the same frame again, nothing shown
    EXPECT_EQ(host.frames, (std::vector<Bytes>{write, write}));
    EXPECT_TRUE(host.messages.empty());
    // The address stays 1 until confirmation, so reads still go to the sensor at its old address.
    EXPECT_EQ(state.deviceAddress.load(), 1);
    EXPECT_EQ(host.addrBox, "unchanged");
    EXPECT_EQ(state.pendingPhase(), 1);

    settings.OnSettingsAnswer(); // second echo confirms
    EXPECT_EQ(host.frames.size(), 2u);
    EXPECT_EQ(host.messages, (std::vector{kSuccess}));
    EXPECT_EQ(state.deviceAddress.load(), 5);
    EXPECT_EQ(host.addrBox, "5");
    EXPECT_EQ(host.config["ADDR"], "5");
    EXPECT_EQ(state.pendingKind(), CommandKind::None);
    EXPECT_EQ(state.pendingPhase(), 0);
}

TEST_F(SettingsTest, Vexa68AddressZeroUsesTheFixedFrameAndIsConfirmedByOneAnswer) {
    settings.SetAddress("1", "0");
    // Address 0 goes out to 0xFF rather than to current address 1; the checksum
    // 0x05+0xFF+0x0F+0x00 = 0x113 keeps only its low byte 0x13.
    EXPECT_EQ(host.frames, (std::vector<Bytes>{{0x68, 0x05, 0xFF, 0x0F, 0x00, 0x13}}));
    // Not changed until the sensor answers.
    EXPECT_EQ(state.deviceAddress.load(), 1);

    settings.OnSettingsAnswer();
    EXPECT_EQ(state.deviceAddress.load(), 0);
    EXPECT_EQ(host.addrBox, "0");
    EXPECT_EQ(host.config["ADDR"], "0");
    EXPECT_EQ(host.messages, (std::vector{kSuccess}));
    EXPECT_EQ(host.frames.size(), 1u);
}

struct NewAddressCase {
    const char* text;
    int sent; // data byte of the 68 frame, -1 when refused
};

class NewAddressTest : public SettingsTest, public ::testing::WithParamInterface<NewAddressCase> {};

TEST_P(NewAddressTest, AcceptsOneToThreeDigitsBelow255AndRefusesEverythingElse) {
    const NewAddressCase c = GetParam();
    settings.SetBaud("1", 3); // an earlier command that a refused address must leave pending
    // Snapshot of the SetBaud command, which a refused address must leave exactly as it was.
    const PendingCommand before = state.pending();
    host.frames.clear();

    settings.SetAddress("1", c.text);
    if (c.sent < 0) {
        EXPECT_TRUE(host.frames.empty());
        EXPECT_EQ(state.pending(), before);
        EXPECT_EQ(strAddr, "1"); // the refused text is not taken as the address text
    } else {
        ASSERT_EQ(host.frames.size(), 1u);
        // Byte 4 is the data byte, after header, length, address and command.
        EXPECT_EQ(host.frames[0][4], c.sent);
        EXPECT_EQ(state.pending(),
                  (PendingCommand{CommandKind::SetAddress, 1, static_cast<std::uint8_t>(c.sent)}));
        EXPECT_EQ(strAddr, c.text);
    }
}

// Refused: 255 and above, empty text, four digits, any non-digit, a leading space or a sign.
// Leading zeros are accepted, so "099" sends 99.
INSTANTIATE_TEST_SUITE_P(Texts, NewAddressTest,
                         ::testing::Values(NewAddressCase{"254", 254}, NewAddressCase{"07", 7},
                                           NewAddressCase{"9", 9}, NewAddressCase{"099", 99},
                                           NewAddressCase{"255", -1}, NewAddressCase{"300", -1},
                                           NewAddressCase{"999", -1}, NewAddressCase{"", -1},
                                           NewAddressCase{"1234", -1}, NewAddressCase{"1a", -1},
                                           NewAddressCase{" 5", -1}, NewAddressCase{"-1", -1}));

// A confirmation shows and stores the address that was sent, even when the
// current-address text was read again meanwhile (a refused new address reads it).
TEST_F(SettingsTest, ConfirmedAddressKeepsTheTextThatWasSent) {
    // 5 is accepted and left pending, then 300 is refused without touching it.
    settings.SetAddress("1", "5");
    settings.SetAddress("1", "300");
    // Overwrites strAddr with "1" before the answer arrives.
    settings.ReadCurrentAddress("1"); // as the start of acquisition does
    // Under 68 a single answer confirms, and it must write back the "5" that was sent, not the "1"
    // just read.
    settings.OnSettingsAnswer();
    EXPECT_EQ(strAddr, "5");
    EXPECT_EQ(state.deviceAddress.load(), 5);
    EXPECT_EQ(host.addrBox, "5");
    EXPECT_EQ(host.config["ADDR"], "5");
}

// ----------------------------------------------------------------------------------
// Set output frequency

struct AnswerRateCase {
    int index;
    std::uint8_t periodMs;
};

class AnswerRateTest : public SettingsTest, public ::testing::WithParamInterface<AnswerRateCase> {};

TEST_P(AnswerRateTest, InAnswerModeOnlyTheHostPollingPeriodChanges) {
    const AnswerRateCase c = GetParam();
    settings.SetAddress("1", "5"); // pending, and cleared by this branch
    host.frames.clear();

    settings.SetOutputRate("1", c.index);
    EXPECT_TRUE(host.frames.empty());
    // Kind None clears the pending address, but the value field still holds the new period.
    EXPECT_EQ(state.pending(), (PendingCommand{CommandKind::None, 0, c.periodMs}));
    // Answer mode keeps polling on and only the period changes; nothing is sent to the sensor.
    expectPolling(true, c.periodMs);
    EXPECT_EQ(state.outputMode.load(), OutputMode::AnswerOutput);
}

// Entries "5" .. "400" in list order.
INSTANTIATE_TEST_SUITE_P(Entries, AnswerRateTest,
                         ::testing::Values(AnswerRateCase{1, 200}, AnswerRateCase{2, 100},
                                           AnswerRateCase{3, 40}, AnswerRateCase{4, 20},
                                           AnswerRateCase{5, 10}, AnswerRateCase{6, 5}, AnswerRateCase{7, 2},
                                           AnswerRateCase{8, 1}, AnswerRateCase{9, 3},
                                           AnswerRateCase{10, 2}));

TEST_F(SettingsTest, OutputFrequencyZeroDroppedByTheTransmitPathChangesNothing) {
    // Active polling with an answer outstanding makes the fake's gate drop the frame.
    worker.SetPolling(true, 200);
    host.answerOutstanding = true;
    settings.SetOutputRate("1", 0);
    EXPECT_TRUE(host.frames.empty());
    EXPECT_EQ(state.pendingKind(), CommandKind::None);
    expectPolling(true, 200);
    // The Mode list is never selected when the frame was dropped.
    EXPECT_EQ(host.modeEntry, -1);
    EXPECT_EQ(state.outputMode.load(), OutputMode::AnswerOutput);
}

TEST_F(SettingsTest, OutputFrequencyZeroSwitchesTheSensorAndTheHostToAutoOutput) {
    worker.SetPolling(true, 200);
    settings.SetOutputRate("1", 0);
    // Checksum 0x05+0x01+0x0C+0x00 = 0x12.
    EXPECT_EQ(host.frames, (std::vector<Bytes>{{0x68, 0x05, 0x01, 0x0C, 0x00, 0x12}}));
    EXPECT_EQ(state.pending(), (PendingCommand{CommandKind::SetOutputRate, 1, 0}));
    // Auto output pauses the worker, and the period takes the sent value 0.
    expectPolling(false, 0);
    EXPECT_EQ(host.averageRate, true);
    EXPECT_EQ(host.modeEntry, 1);
    EXPECT_EQ(state.outputMode.load(), OutputMode::AutoOutput);
    EXPECT_EQ(host.modeLabel, "Auto-output:");
}

TEST_F(SettingsTest, OutputFrequencyInAutoModeIsSentAndKeepsTheWorkerPaused) {
    // Already in auto output, so the answer-mode branch is skipped and the rate goes to the
    // sensor.
    state.outputMode = OutputMode::AutoOutput;
    settings.SetOutputRate("1", 5);
    EXPECT_EQ(host.frames, (std::vector<Bytes>{{0x68, 0x05, 0x01, 0x0C, 0x05, 0x17}}));
    EXPECT_EQ(state.pending(), (PendingCommand{CommandKind::SetOutputRate, 1, 5}));
    // The worker stays paused while the period follows the sent value 5.
    expectPolling(false, 5);
}

// ----------------------------------------------------------------------------------
// Baud and parity: the port follows the sensor once it confirms

TEST_F(SettingsTest, ConfirmedBaudReopensThePortAtThatRate) {
    settings.SetBaud("1", 4);
    // Checksum 0x05+0x01+0x0B+0x04 = 0x15.
    EXPECT_EQ(host.frames, (std::vector<Bytes>{{0x68, 0x05, 0x01, 0x0B, 0x04, 0x15}}));
    // The port keeps its old rate until the sensor has answered at that rate.
    EXPECT_TRUE(host.reopenedBaud.empty());

    settings.OnSettingsAnswer();
    EXPECT_EQ(host.portBaud, 4);
    // List index 4 reopens the port at 38400.
    EXPECT_EQ(host.reopenedBaud, std::vector<int>{38400});
    EXPECT_EQ(host.messages, (std::vector{kSuccess}));
}

TEST_F(SettingsTest, ModbusBaudWritesTheShiftedCodeTwice) {
    useModbus();
    settings.SetBaud("1", 2);
    settings.OnSettingsAnswer();
    const Bytes write{0x01, 0x06, 0x00, 0x12, 0x00, 0xA1, 0xE8, 0x77};
    // The first echo only repeats the write; the port is still left alone.
    EXPECT_EQ(host.frames, (std::vector<Bytes>{write, write}));
    EXPECT_TRUE(host.reopenedBaud.empty());
    settings.OnSettingsAnswer();
    // Only the second echo confirms, and index 2 reopens at 9600.
    EXPECT_EQ(host.reopenedBaud, std::vector<int>{9600});
}

struct ParityCase {
    int index;
    std::uint8_t code;
    char letter;
};

class ParityTest : public SettingsTest, public ::testing::WithParamInterface<ParityCase> {};

TEST_P(ParityTest, ConfirmedParityReopensThePortWithItsLetter) {
    const ParityCase c = GetParam();
    useModbus();
    settings.SetParity("1", c.index);
    ASSERT_EQ(host.frames.size(), 1u);
    // Byte 3 is the low byte of the register written.
    EXPECT_EQ(host.frames[0][3], 0x09);
    // Byte 5 is the low byte of the value written.
    EXPECT_EQ(host.frames[0][5], c.code);
    settings.OnSettingsAnswer();
    settings.OnSettingsAnswer();
    EXPECT_EQ(host.portParity, c.index);
    EXPECT_EQ(host.reopenedParity, std::vector<char>{c.letter});
    EXPECT_EQ(host.messages, (std::vector{kSuccess}));
}

// List index and sent code differ: index 0 sends code 1 ('N'), index 1 sends code 0 ('E').
INSTANTIATE_TEST_SUITE_P(Letters, ParityTest,
                         ::testing::Values(ParityCase{0, 1, 'N'}, ParityCase{1, 0, 'E'},
                                           ParityCase{2, 2, 'O'}));

// A reopen that fails still clears the command and shows the success message, as the checks below
// require.
TEST_F(SettingsTest, FailedReopenStillClearsThePendingCommandAndReportsSuccess) {
    host.reopenSucceeds = false;
    useModbus();
    settings.SetParity("1", 1);
    settings.OnSettingsAnswer();
    settings.OnSettingsAnswer();
    EXPECT_EQ(host.reopenedParity, std::vector<char>{'E'});
    EXPECT_EQ(state.pendingPhase(), 0);
    EXPECT_EQ(state.pendingKind(), CommandKind::None);
    EXPECT_EQ(host.messages, (std::vector{kSuccess}));
}

TEST_F(SettingsTest, ParityIn68ProtocolSendsNothingButIsPending) {
    // Under 68 nothing is sent, yet the command is recorded as pending.
    settings.SetParity("1", 2);
    EXPECT_TRUE(host.frames.empty());
    EXPECT_EQ(state.pending(), (PendingCommand{CommandKind::SetParity, 1, 2}));
    EXPECT_EQ(PollRequest(state), std::nullopt); // and it silences the worker
}

// ----------------------------------------------------------------------------------
// Save, confirmation without a command, Connect and the Mode list

TEST_F(SettingsTest, SaveIn68ProtocolSilencesPollingUntilTheModeListClearsIt) {
    settings.SaveSettings("1");
    // Checksum 0x04+0x01+0x53 = 0x58.
    EXPECT_EQ(host.frames, (std::vector<Bytes>{{0x68, 0x04, 0x01, 0x53, 0x58}}));
    EXPECT_EQ(state.pendingKind(), CommandKind::SaveSettings);
    EXPECT_EQ(state.pendingPhase(), 1);
    // While the save is pending the worker has nothing to send.
    EXPECT_EQ(PollRequest(state), std::nullopt);

    // Selecting answer mode clears the save, and reads resume.
    settings.OnModeChanged(0);
    const auto read = PollRequest(state);
    ASSERT_TRUE(read);
    // The 68 read for the default model: checksum 0x04+0x01+0x04 = 0x09.
    EXPECT_EQ(Bytes(read->view().begin(), read->view().end()), (Bytes{0x68, 0x04, 0x01, 0x04, 0x09}));
}

TEST_F(SettingsTest, SaveDroppedByTheTransmitPathIsNotPending) {
    // The worker never repeats a save: a dropped one must not hold the reads back.
    worker.SetPolling(true, 200);
    host.answerOutstanding = true;
    settings.SaveSettings("1");
    EXPECT_TRUE(host.frames.empty());
    EXPECT_EQ(state.pendingKind(), CommandKind::None);
    ASSERT_TRUE(PollRequest(state));

    host.answerOutstanding = false; // pressed again once the answer is in
    settings.SaveSettings("1");
    EXPECT_EQ(host.frames, (std::vector<Bytes>{{0x68, 0x04, 0x01, 0x53, 0x58}}));
    EXPECT_EQ(state.pendingKind(), CommandKind::SaveSettings);
}

TEST_F(SettingsTest, SaveDoesNothingInModbus) {
    // Switches to Modbus 03, so the save handler sends nothing and leaves no command pending.
    useModbus();
    settings.SaveSettings("1");
    EXPECT_TRUE(host.frames.empty());
    EXPECT_EQ(state.pendingPhase(), 0);
}

TEST_F(SettingsTest, AnswerNobodyWaitedForOnlyShowsTheMessage) {
    // Nothing is pending, so the answer only shows the message: no frame, no stored key, no change
    // to the address box.
    settings.OnSettingsAnswer();
    EXPECT_EQ(host.messages, (std::vector{kSuccess}));
    EXPECT_TRUE(host.frames.empty());
    EXPECT_EQ(host.configWrites, 0);
    EXPECT_EQ(host.addrBox, "unchanged");
}

TEST_F(SettingsTest, ChineseSuccessMessage) {
    // A second DeviceSettings on the same state and host, differing only in language.
    DeviceSettings chinese{state, worker, host, strAddr, Language::Chinese};
    chinese.OnSettingsAnswer();
    ASSERT_EQ(host.messages.size(), 1u);
    EXPECT_EQ(host.messages[0].first, "操作成功!!");
}

TEST_F(SettingsTest, ConnectInAnswerModeClearsThePendingCommandAndPollsEvery100Ms) {
    // Leaves an address command pending, which Connect must clear.
    settings.SetAddress("1", "5");
    host.rxIdle = 0;
    // Connect takes "12" as the address, stores it and starts polling at 100 ms.
    settings.OnConnect("12");
    EXPECT_GE(host.rxIdle, 1);
    EXPECT_EQ(state.pendingPhase(), 0);
    EXPECT_EQ(state.pendingKind(), CommandKind::None);
    EXPECT_EQ(state.deviceAddress.load(), 12);
    EXPECT_EQ(host.config["ADDR"], "12");
    expectPolling(true, 100);
    EXPECT_EQ(host.frames.size(), 1u); // only the address command; Connect sends nothing here
}

// A partial frame belongs to the protocol, model and address it was started
// under: each change sends the receive state back to hunting, an unchanged
// address (every Set button reads it again) does not.
TEST_F(SettingsTest, ProtocolModelAndAddressChangesSendTheReceiverBackToHunting) {
    // Makes "3" the current address, so the "another current address" case is a real change.
    settings.ReadCurrentAddress("3");
    struct Case {
        const char* name;
        std::function<void()> act;
        bool resets;
    };
    // The cases run in order on shared state, each building on the last: "the same current
    // address" reuses the "4" set by the case before it, and the refused text "x" keeps that "4".
    const Case cases[] = {
        {"protocol 68", [&] { settings.OnProtocolChanged(0); }, true},
        {"protocol Modbus03", [&] { settings.OnProtocolChanged(1); }, true},
        {"protocol Modbus04", [&] { settings.OnProtocolChanged(2); }, true},
        {"model", [&] { settings.OnModelChanged(2); }, true},
        {"another current address", [&] { settings.ReadCurrentAddress("4"); }, true},
        {"the same current address", [&] { settings.SetBaud("4", 1); }, false},
        {"a refused address text", [&] { settings.ReadCurrentAddress("x"); }, false},
        {"a confirmed new address",
         [&] {
             // The last protocol case chose Modbus04, so two echoes are needed to confirm.
             settings.SetAddress("4", "9");
             settings.OnSettingsAnswer();
             settings.OnSettingsAnswer();
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset before each case, so only that action's calls are counted.
        host.rxIdle = 0;
        c.act();
        EXPECT_EQ(host.rxIdle > 0, c.resets);
    }
    // The confirmed new address from the last case.
    EXPECT_EQ(state.deviceAddress.load(), 9);
}

TEST_F(SettingsTest, ConnectInAutoModeSendsOneRead) {
    state.outputMode = OutputMode::AutoOutput;
    state.model = SensorModel::TX610C;
    settings.OnConnect("0");
    // Address 0 and the read command for TX610C; checksum 0x04+0x00+0x18 = 0x1C.
    EXPECT_EQ(host.frames, (std::vector<Bytes>{{0x68, 0x04, 0x00, 0x18, 0x1C}}));
    // In auto output Connect sends one read and leaves the worker paused at the default 200 ms.
    expectPolling(false, 200);
    EXPECT_EQ(host.config["ADDR"], "0");
}

TEST_F(SettingsTest, ModeAutoPausesWithThePendingValueAsPeriod) {
    settings.SetOutputRate("1", 5); // answer mode: polls every 10 ms, pendingValue 10
    host.rxIdle = 0;
    // Choosing auto pauses the worker with the pending value, 10, as its period and sends nothing.
    settings.OnModeChanged(1);
    expectPolling(false, 10);
    EXPECT_EQ(host.averageRate, true);
    EXPECT_EQ(host.modeLabel, "Auto-output:");
    EXPECT_EQ(state.outputMode.load(), OutputMode::AutoOutput);
    EXPECT_EQ(host.rxIdle, 1);
    EXPECT_TRUE(host.frames.empty());

    settings.OnModeChanged(0); // back to answer mode: polling waits for Connect
    // Going back to answer mode keeps the worker paused; only Connect restarts it.
    expectPolling(false, 10);
    EXPECT_EQ(host.averageRate, false);
    EXPECT_EQ(host.modeLabel, "Answer-output:");
    EXPECT_EQ(state.outputMode.load(), OutputMode::AnswerOutput);
}

TEST_F(SettingsTest, ModeChangeClearsAPendingCommand) {
    useModbus();
    // Leaves a Modbus baud write pending, waiting for its echoes.
    settings.SetBaud("1", 1);
    settings.OnModeChanged(1);
    EXPECT_EQ(state.pendingPhase(), 0);
    EXPECT_EQ(state.pendingKind(), CommandKind::None);
    settings.OnSettingsAnswer(); // a late echo now only shows the message
    EXPECT_EQ(host.frames.size(), 1u);
    EXPECT_TRUE(host.reopenedBaud.empty());
}

// ----------------------------------------------------------------------------------
// Protocol and model lists

TEST_F(SettingsTest, ModbusTurnsAddressZeroIntoOneAndShowsTheParityControls) {
    // Auto output is preset so the test can see the protocol change force answer mode.
    state.outputMode = OutputMode::AutoOutput;
    settings.OnProtocolChanged(2);
    EXPECT_EQ(state.protocol.load(), DeviceProtocol::Modbus04);
    // Address 0 is turned into 1 under Modbus, and the address box shows it.
    EXPECT_EQ(state.deviceAddress.load(), 1);
    EXPECT_EQ(host.addrBox, "1");
    EXPECT_EQ(state.outputMode.load(), OutputMode::AnswerOutput);
    EXPECT_EQ(host.modeEntry, 0);
    EXPECT_EQ(host.modeLabel, ""); // label and averageRate stay as they were
    EXPECT_FALSE(host.averageRate.has_value());
    // One control is hidden and three are shown; the next test shows the opposite set for 68.
    EXPECT_EQ(host.shown, (std::map<int, bool>{{1007, false}, {1021, true}, {1024, true}, {1095, true}}));
    EXPECT_EQ(host.config["PROTOCOL"], "2");
}

TEST_F(SettingsTest, ModbusKeepsANonZeroAddress) {
    state.deviceAddress = 7;
    settings.OnProtocolChanged(1);
    EXPECT_EQ(state.deviceAddress.load(), 7);
    EXPECT_EQ(host.addrBox, "unchanged");
}

TEST_F(SettingsTest, Vexa68ShowsSaveAndHidesParity) {
    useModbus();
    settings.OnProtocolChanged(0);
    EXPECT_EQ(state.protocol.load(), DeviceProtocol::Vexa68);
    EXPECT_EQ(host.shown, (std::map<int, bool>{{1007, true}, {1021, false}, {1024, false}, {1095, false}}));
    EXPECT_EQ(host.config["PROTOCOL"], "0");
}

TEST_F(SettingsTest, UnknownProtocolIndexFallsBackTo68WithoutTouchingControls) {
    useModbus();
    host.shown.clear();
    // 7 is outside the list: the protocol falls back to 68, no control changes, and the raw index
    // is still stored.
    settings.OnProtocolChanged(7);
    EXPECT_EQ(state.protocol.load(), DeviceProtocol::Vexa68);
    EXPECT_TRUE(host.shown.empty());
    EXPECT_EQ(host.config["PROTOCOL"], "7");
}

TEST_F(SettingsTest, ModelChangeRebuildsRowsStoresTheNameAndChangesTheRead) {
    // List index 3 is TX610D.
    settings.OnModelChanged(3);
    EXPECT_EQ(state.model.load(), SensorModel::TX610D);
    EXPECT_EQ(host.rowsBuilt, std::vector<SensorModel>{SensorModel::TX610D});
    EXPECT_EQ(host.modelName, "TX610D");
    EXPECT_EQ(host.config["MODEL"], "TX610D");
    auto read = PollRequest(state);
    ASSERT_TRUE(read);
    // Byte 3 is the 68 read command chosen for this model.
    EXPECT_EQ(read->bytes[3], 0x18);

    useModbus();
    settings.OnModelChanged(1); // registers 2..5 instead of 0..23
    read = PollRequest(state);
    ASSERT_TRUE(read);
    EXPECT_EQ(Bytes(read->view().begin(), read->view().end()),
              (Bytes{0x01, 0x03, 0x00, 0x02, 0x00, 0x04, 0xE5, 0xC9}));
}

TEST_F(SettingsTest, ModelIndexOutsideTheListChangesNothing) {
    // Both -1 and 4 are outside the model list, so nothing changes.
    settings.OnModelChanged(-1);
    settings.OnModelChanged(4);
    EXPECT_EQ(state.model.load(), SensorModel::TX610A);
    EXPECT_TRUE(host.rowsBuilt.empty());
    EXPECT_EQ(host.configWrites, 0);
}

// A list without a selection must not send a code outside the sensor's tables.
TEST_F(SettingsTest, SetButtonsIgnoreAnIndexOutsideTheirList) {
    // Baud indexes -1 and 7 and rate indexes -1 and 11 are all refused; rate indexes 0 to 10 are
    // used by the tests above.
    settings.SetBaud("1", -1);
    settings.SetBaud("1", 7);
    settings.SetOutputRate("1", -1);
    settings.SetOutputRate("1", 11);
    EXPECT_TRUE(host.frames.empty());
    EXPECT_EQ(state.pending(), PendingCommand{});
}

// ----------------------------------------------------------------------------------
// Helpers the window shares

TEST(ModeLabelText, NameOfTheModeAndAColonInBothLanguages) {
    // The label is the mode's name followed by a colon, in English or Chinese.
    EXPECT_EQ(ModeLabelText(OutputMode::AnswerOutput, Language::English), "Answer-output:");
    EXPECT_EQ(ModeLabelText(OutputMode::AutoOutput, Language::English), "Auto-output:");
    EXPECT_EQ(ModeLabelText(OutputMode::AnswerOutput, Language::Chinese), "问答输出:");
    EXPECT_EQ(ModeLabelText(OutputMode::AutoOutput, Language::Chinese), "自动输出:");
}

} // namespace
} // namespace kinetra
