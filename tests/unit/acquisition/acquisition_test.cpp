// Acquisition against fake widgets, a fake port engine and a clock the test steps.
#include "serial/Acquisition.h"

#include "AcquisitionFakes.h"
#include "common/TimerPeriods.h"
#include "protocol/RxParser.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>

#include <grp.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace kinetra {
namespace {

namespace fs = std::filesystem;
using test::FakeEngine;
using test::FakePoll;
using test::FakeView;
using test::ManualTimers;
using test::TempDir;
using Bytes = std::vector<std::uint8_t>;

const Bytes kRead68Addr1{0x68, 0x04, 0x01, 0x04, 0x09};

// Acquisition with everything it works on; the port /dev/ttyFAKE opens unless told.
struct Rig {
    TempDir dir;
    ProtocolState protocol;
    RxContext rx;
    RxCounters counters;
    MeasurementState measurement;
    SpectrumState spectrum;
    SerialTrace trace;
    FakeEngine engine;
    FakeView view;
    ManualTimers timers;
    FakePoll poll{protocol};
    CIniFile ini{dir.path() + "/Config.ini"};
    std::unique_ptr<Acquisition> acq;

    explicit Rig(Language language = Language::English, PortRoots roots = {"/nonexistent", "/dev"}) {
        engine.opens.insert("/dev/ttyFAKE");
        view.portEntries = {"/dev/ttyFAKE"};
        view.portSelection = 0;
        acq = std::make_unique<Acquisition>(
            AcquisitionShared{protocol, rx, counters, measurement, spectrum, trace}, engine, view, timers,
            poll, ini, language, std::move(roots));
        timers.onTimer = [this](int id) { acq->OnTimer(id); };
    }

    void open() {
        acq->OnOpenClose();
        ASSERT_TRUE(acq->portOpen);
    }
    std::string stored(const char* key) const {
        return readProfileString(ini.m_strPath, "Config", key, "<none>");
    }
    int tx(const Bytes& frame) {
        return acq->OnTxFrame(frame.data(), static_cast<std::intptr_t>(frame.size()));
    }
};

// ---------------------------------------------------------------------------------
// Transmit path

TEST(TransmitPathTest, GateDropsOnlyWhilePollingWithAnAnswerOutstanding) {
    struct Case {
        bool polling;
        RxState state;
        bool written;
    } cases[] = {
        {true, RxState::RxAwaiting, false}, {true, RxState::RxHeader, false},
        {true, RxState::RxData, false},     {true, RxState::RxShort, false},
        {true, RxState::RxIdle, true},      {true, RxState::RxTimedOut, true},
        {false, RxState::RxAwaiting, true}, {false, RxState::RxData, true},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.open();
        rig.protocol.pollingActive = c.polling;
        rig.rx.state = c.state;
        rig.tx(kRead68Addr1);
        const auto label = ::testing::Message() << "polling " << c.polling << " state " << int(c.state);
        EXPECT_EQ(rig.engine.sent.size(), c.written ? 1u : 0u) << label;
        EXPECT_EQ(rig.trace.empty(), !c.written) << label;
        EXPECT_EQ(rig.rx.state, c.written ? RxState::RxAwaiting : c.state) << label;
    }
}

// The worker's request can be on its way while a button pauses polling and sends
// its own command; written after it, the request would replace that command in the
// port's one-frame send buffer. A paused worker's frame is therefore dropped.
TEST(TransmitPathTest, WorkerFrameArrivingAfterThePauseIsDropped) {
    Rig rig;
    rig.open();
    const Bytes streamCommand{0x68, 0x05, 0x00, 0x0c, 0x00, 0x11};
    const auto fromWorker = static_cast<std::intptr_t>(kRead68Addr1.size()) | kTxFromPollWorker;

    rig.protocol.pollingActive = true;
    EXPECT_EQ(rig.acq->OnTxFrame(kRead68Addr1.data(), fromWorker), 1);
    rig.rx.state = RxState::RxIdle; // answered

    rig.protocol.pollingActive = false; // the button pauses the worker and sends
    EXPECT_EQ(rig.tx(streamCommand), 1);
    EXPECT_EQ(rig.acq->OnTxFrame(kRead68Addr1.data(), fromWorker), 0);
    EXPECT_EQ(rig.engine.sent, (std::vector<Bytes>{kRead68Addr1, streamCommand}));
    EXPECT_EQ(rig.trace.text(), "Tx: 68 04 01 04 09 \r\nTx: 68 05 00 0c 00 11 \r\n");
}

TEST(TransmitPathTest, ClosedPortIsNeitherWrittenNorTraced) {
    Rig rig;
    rig.tx(kRead68Addr1);
    EXPECT_TRUE(rig.engine.sent.empty());
    EXPECT_TRUE(rig.trace.empty());
    EXPECT_EQ(rig.rx.state, RxState::RxIdle);
    EXPECT_FALSE(rig.timers.isActive(kTimerAnswer));
}

TEST(TransmitPathTest, WritesTracesAndStartsTheAnswerTimer) {
    Rig rig;
    rig.open();
    rig.tx(kRead68Addr1);
    ASSERT_EQ(rig.engine.sent, std::vector<Bytes>{kRead68Addr1});
    EXPECT_EQ(rig.trace.text(), "Tx: 68 04 01 04 09 \r\n");
    EXPECT_EQ(rig.rx.state, RxState::RxAwaiting);
    EXPECT_EQ(rig.timers.dueIn(kTimerAnswer), 300);

    // The next frame restarts the 300 ms; only the low 8 bits of the length count.
    rig.timers.advance(250);
    const Bytes modbus{0x01, 0x03, 0x00, 0x02, 0x00, 0x04, 0xE5, 0xC9};
    rig.acq->OnTxFrame(modbus.data(), 0x100 | 8);
    EXPECT_EQ(rig.engine.sent.back(), modbus);
    EXPECT_EQ(rig.timers.dueIn(kTimerAnswer), 300);
    EXPECT_EQ(rig.trace.text(), "Tx: 68 04 01 04 09 \r\nTx: 01 03 00 02 00 04 e5 c9 \r\n");
}

TEST(TransmitPathTest, AnswerTimeoutAbandonsTheFrameAndLetsTheNextRequestPass) {
    Rig rig;
    rig.open();
    rig.protocol.pollingActive = true;
    rig.tx(kRead68Addr1);
    rig.rx.state = RxState::RxData; // an answer is half in
    rig.timers.advance(299);
    EXPECT_EQ(rig.rx.state, RxState::RxData);
    rig.tx(kRead68Addr1); // dropped by the gate
    EXPECT_EQ(rig.engine.sent.size(), 1u);

    rig.timers.advance(1);
    EXPECT_EQ(rig.rx.state, RxState::RxTimedOut);
    EXPECT_FALSE(rig.timers.isActive(kTimerAnswer));
    EXPECT_EQ(rig.counters.m_errorCount, 0);
    rig.tx(kRead68Addr1);
    EXPECT_EQ(rig.engine.sent.size(), 2u);
}

// ---------------------------------------------------------------------------------
// Answers judged by when they arrived

// A 68 data frame (accelerations in BCD, all zero) from address 0.
const Bytes kData68{0x68, 0x0d, 0x00, 0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x91};

// The real parser behind the rig; blocks wait, stamped with their arrival on the
// rig's clock, until the window's thread gets to them.
struct ArrivalRig : Rig, RxOwner {
    RxParser parser{rx, counters, measurement, protocol, trace, *this};
    std::vector<std::pair<std::int64_t, Bytes>> waiting;

    ArrivalRig() {
        engine.deliverWaiting = [this] { handleBlocks(); };
    }
    void stopAnswerTimer() override { timers.killTimer(kTimerAnswer); }
    void postSettingReply() override {}
    void arrive(std::int64_t atMs, Bytes bytes) { waiting.emplace_back(atMs, std::move(bytes)); }
    // What the window does with each block it is woken for.
    void handleBlocks() {
        for (auto& [at, bytes] : std::exchange(waiting, {})) {
            acq->BlockArriving(ManualTimers::at(at));
            parser.Parse68(bytes.data(), bytes.size());
            acq->LineFreed();
        }
    }
};

// The window's thread is held past the answer timer while the answer arrives; the
// answer is judged by when its bytes came, whichever the thread handles first, the
// timer's expiry or the blocks.
TEST(AnswerArrivalTest, AnAnswerInTimeIsKeptAndOneStillArrivingAtTheDeadlineIsAbandoned) {
    const Bytes head(kData68.begin(), kData68.begin() + 6), tail(kData68.begin() + 6, kData68.end());
    struct Case {
        const char* name;
        std::int64_t headAt, tailAt; // ms after the request
        bool kept;
    } cases[] = {
        {"whole answer in time", 100, 100, true},
        {"last byte just before the deadline", 150, 299, true},
        {"last byte after the deadline", 250, 301, false},
    };
    // What the window's thread gets to first: the expiry, the blocks, or the first
    // block, then the expiry, then the second.
    enum Order { TimerFirst, BlocksFirst, TimerBetween };
    for (const Case& c : cases) {
        for (const Order order : {TimerFirst, BlocksFirst, TimerBetween}) {
            const auto label = ::testing::Message() << c.name << ", order " << int(order);
            ArrivalRig rig;
            rig.open();
            rig.protocol.pollingActive = true;
            rig.timers.killTimer(kTimerProbe);
            rig.tx(kRead68Addr1);
            rig.arrive(c.headAt, head);
            if (order == TimerBetween) rig.handleBlocks();
            rig.arrive(c.tailAt, tail);
            if (order == BlocksFirst) rig.handleBlocks();
            rig.timers.advance(400); // the expiry asks for the blocks waiting first
            EXPECT_EQ(rig.counters.m_frameCount, c.kept ? 1 : 0) << label;
            EXPECT_EQ(rig.rx.state, c.kept ? RxState::RxIdle : RxState::RxTimedOut) << label;
            EXPECT_FALSE(rig.timers.isActive(kTimerAnswer)) << label;
            // Either way the line is free for the next request.
            EXPECT_EQ(rig.tx(kRead68Addr1), 1) << label;
        }
    }
}

// The engine's monitor thread is held up and writes the request late: the answer
// time counts from the write, not from when the request was queued.
TEST(AnswerArrivalTest, TheAnswerTimeCountsFromTheWrite) {
    const Bytes head(kData68.begin(), kData68.begin() + 6), tail(kData68.begin() + 6, kData68.end());
    struct Case {
        const char* name;
        std::int64_t writtenAt, tailAt; // ms after the request was queued
        bool kept;
    } cases[] = {
        {"written at the first expiry's time, answer in time", 250, 549, true},
        {"written at the first expiry's time, answer too late", 250, 551, false},
        {"still held at the first expiry, answer in time", 350, 649, true},
        {"still held at the first expiry, answer too late", 350, 651, false},
    };
    for (const Case& c : cases) {
        for (const bool blocksFirst : {false, true}) {
            const auto label = ::testing::Message()
                               << c.name << (blocksFirst ? ", blocks first" : ", timer first");
            ArrivalRig rig;
            bool written = false; // an answer arriving tells that the request went out
            rig.engine.lastWrite = [&] {
                if (!written && rig.timers.now() < c.writtenAt)
                    return FrameWrite{FrameWrite::State::Waiting, {}};
                return FrameWrite{FrameWrite::State::Written, ManualTimers::at(c.writtenAt)};
            };
            rig.open();
            rig.protocol.pollingActive = true;
            rig.timers.killTimer(kTimerProbe);
            rig.tx(kRead68Addr1);
            rig.timers.advance(300); // the timer queued with the request runs out: not yet the answer's end
            EXPECT_TRUE(rig.timers.isActive(kTimerAnswer)) << label;
            EXPECT_EQ(rig.rx.state, RxState::RxAwaiting) << label;
            EXPECT_EQ(rig.tx(kRead68Addr1), 0) << label << ": the gate is still closed";
            written = true;
            rig.arrive(c.writtenAt + 100, head);
            rig.arrive(c.tailAt, tail);
            if (blocksFirst) rig.handleBlocks();
            rig.timers.advance(500);
            EXPECT_EQ(rig.counters.m_frameCount, c.kept ? 1 : 0) << label;
            EXPECT_EQ(rig.rx.state, c.kept ? RxState::RxIdle : RxState::RxTimedOut) << label;
            EXPECT_FALSE(rig.timers.isActive(kTimerAnswer)) << label;
            EXPECT_EQ(rig.tx(kRead68Addr1), 1) << label;
        }
    }
}

// ---------------------------------------------------------------------------------
// Start and stop

// Every timer's constant is the number written for it.
TEST(AcquisitionTest, TimerPeriodsAreTheWrittenNumbers) {
    for (const test::TimerPeriod& t : test::kTimerPeriods)
        EXPECT_EQ(t.constant, t.ms) << t.job;
    EXPECT_EQ(kModeCheckRetryMs, 300 - 200); // the answer timeout's end, after the mode check
}

TEST(AcquisitionTest, OpenStartsAcquisitionAndCloseStopsIt) {
    Rig rig;
    rig.view.addressText = "7";
    rig.timers.setTimer(kTimerRate, kRatePeriodMs); // started with the window
    rig.open();
    EXPECT_EQ(rig.engine.log, (std::vector<std::string>{"setup /dev/ttyFAKE 9600 N", "start"}));
    EXPECT_EQ(rig.protocol.deviceAddress, 7);
    EXPECT_EQ(rig.view.openButton, "Close");
    EXPECT_TRUE(rig.view.drawing);
    for (int id : {kTimerProbe, kTimerRefresh, kTimerTrace, kTimerSpectrum}) {
        EXPECT_TRUE(rig.timers.isActive(id)) << id;
        EXPECT_EQ(rig.timers.period(id), test::periodOf(id)) << id;
    }

    rig.protocol.pollPeriodMs = 40;
    rig.protocol.pollingActive = true;
    rig.measurement.history.ring[0][5] = 1.5;
    rig.tx(kRead68Addr1); // timer 3 runs
    rig.acq->OnOpenClose();
    EXPECT_FALSE(rig.acq->portOpen);
    EXPECT_EQ(rig.engine.log.back(), "shutdown");
    EXPECT_EQ(rig.view.openButton, "Open");
    EXPECT_FALSE(rig.view.drawing);
    for (int id : {kTimerProbe, kTimerRefresh, kTimerTrace})
        EXPECT_FALSE(rig.timers.isActive(id)) << id;
    for (int id : {kTimerRate, kTimerAnswer, kTimerSpectrum})
        EXPECT_TRUE(rig.timers.isActive(id)) << id;
    EXPECT_EQ(rig.poll.calls.back(), (FakePoll::Call{false, 40})); // paused, period kept
    EXPECT_FALSE(rig.protocol.pollingActive);
    EXPECT_EQ(rig.measurement.frozen.ring[0][5], 1.5);
    EXPECT_EQ(rig.view.pointLabelAttaches, 1);
}

// The open-failed text, and one line with the reason: without permission, the group
// that owns the device node and the command that adds the user to it.
TEST(AcquisitionTest, PortThatDoesNotOpenShowsTheMessageWithItsReasonAndStaysClosed) {
    TempDir dir;
    const std::string node = dir.path() + "/ttyUSB0";
    std::ofstream(node).put('\n');
    struct stat st {};
    ASSERT_EQ(::stat(node.c_str(), &st), 0);
    const group* g = ::getgrgid(st.st_gid);
    const std::string grp = g ? g->gr_name : std::to_string(st.st_gid);

    struct Case {
        Language language;
        int err;
        std::string path;
        std::string expected;
    } cases[] = {
        {Language::English, EACCES, node,
         "Serial port open failed\nNo permission to open " + node + ": it belongs to the group \"" + grp +
             "\". Add your user to that group with \"sudo usermod -aG " + grp +
             " $USER\", then log out and in again."},
        {Language::Chinese, EACCES, node,
         "串口打开失败\n没有打开 " + node + " 的权限：该设备属于用户组 \"" + grp +
             "\"。请用命令 \"sudo usermod -aG " + grp + " $USER\" 将当前用户加入该组，然后注销并重新登录。"},
        {Language::English, EBUSY, "/dev/ttyBUSY",
         "Serial port open failed\nReason: Device or resource busy (/dev/ttyBUSY)"},
        {Language::Chinese, ENOENT, "/dev/ttyGONE",
         "串口打开失败\n原因：No such file or directory（/dev/ttyGONE）"},
        // A node that cannot be examined has no group to name: the system's text.
        {Language::English, EACCES, "/dev/ttyGONE",
         "Serial port open failed\nReason: Permission denied (/dev/ttyGONE)"},
        {Language::English, 0, "/dev/ttyX", "Serial port open failed"},
    };
    for (const Case& c : cases) {
        Rig rig(c.language);
        rig.engine.openError = c.err;
        rig.view.typedPort = c.path;
        rig.view.portSelection = -1;
        rig.acq->OnOpenClose();
        EXPECT_FALSE(rig.acq->portOpen) << c.err;
        EXPECT_FALSE(rig.timers.isActive(kTimerProbe)) << c.err;
        EXPECT_EQ(rig.view.messages, (decltype(rig.view.messages){{c.expected, "Message"}})) << c.err;
    }
}

// A stored index outside its list selects the list's first entry.
TEST(AcquisitionTest, SelectionOutsideTheListsUsesTheirFirstEntries) {
    struct Case {
        int baudIndex, parityIndex;
        const char* setup;
        int shownBaud, shownParity;
    } cases[] = {
        {9, -1, "setup /dev/ttyFAKE 2400 N", 0, 0},
        {-1, 3, "setup /dev/ttyFAKE 2400 N", 0, 0},
        {6, 2, "setup /dev/ttyFAKE 230400 O", 6, 2},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.view.baudIndex = c.baudIndex;
        rig.view.parityIndex = c.parityIndex;
        rig.open();
        EXPECT_EQ(rig.engine.log.front(), c.setup);
        EXPECT_EQ(rig.view.baudIndex, c.shownBaud);
        EXPECT_EQ(rig.view.parityIndex, c.shownParity);
    }
}

TEST(AcquisitionTest, LineCombosListTheBaudRatesAndParities) {
    const LineComboValues v = FillLineCombos();
    EXPECT_EQ(v.baudTexts,
              (std::vector<std::string>{"2400", "4800", "9600", "19200", "38400", "115200", "230400"}));
    EXPECT_EQ(v.baudTexts[static_cast<std::size_t>(v.baudSelection)], "9600");
    EXPECT_EQ(v.parityTexts, (std::vector<std::string>{"N", "E", "O"}));
    EXPECT_EQ(v.paritySelection, 0);
}

// ---------------------------------------------------------------------------------
// Re-opening while acquiring

enum class Change { Port, Baud, Parity };

TEST(AcquisitionTest, ReopenAfterAChangeWhileAcquiring) {
    struct Case {
        const char* what;
        Change change;
        bool opens;
        const char* setup;
        std::size_t requests; // read requests written after the change
        const char* message;  // shown when the re-open fails
    } cases[] = {
        {"port", Change::Port, true, "setup /dev/ttyOTHER 9600 N", 0, ""},
        {"baud", Change::Baud, true, "setup /dev/ttyFAKE 115200 N", 1, ""},
        {"parity", Change::Parity, true, "setup /dev/ttyFAKE 9600 E", 1, ""},
        {"port fails", Change::Port, false, "setup /dev/ttyOTHER 9600 N", 0, "Serial port open failed"},
        {"baud fails", Change::Baud, false, "setup /dev/ttyFAKE 115200 N", 0, "Serial port open failed"},
        {"parity fails", Change::Parity, false, "setup /dev/ttyFAKE 9600 E", 0, "Serial port open failed"},
    };
    for (const Case& c : cases) {
        Rig rig(Language::Chinese); // the re-open of baud and parity says it in English
        rig.view.portEntries.push_back("/dev/ttyOTHER");
        rig.open();
        rig.engine.log.clear();
        if (!c.opens)
            rig.engine.opens.clear();
        else
            rig.engine.opens.insert("/dev/ttyOTHER");
        switch (c.change) {
        case Change::Port:
            rig.view.portSelection = 1;
            rig.acq->OnPortChange();
            break;
        case Change::Baud:
            rig.view.baudIndex = 5;
            rig.acq->OnBaudChange();
            break;
        case Change::Parity:
            rig.view.parityIndex = 1;
            rig.acq->OnParityChange();
            break;
        }
        ASSERT_GE(rig.engine.log.size(), 2u) << c.what;
        EXPECT_EQ(rig.engine.log[0], "shutdown") << c.what;
        EXPECT_EQ(rig.engine.log[1], c.setup) << c.what;
        EXPECT_EQ(rig.engine.sent.size(), c.requests) << c.what;
        if (*c.message == '\0') {
            EXPECT_TRUE(rig.acq->portOpen) << c.what;
            EXPECT_EQ(rig.engine.log.back(), "start") << c.what;
            EXPECT_TRUE(rig.view.messages.empty()) << c.what;
        } else {
            EXPECT_FALSE(rig.acq->portOpen) << c.what;
            EXPECT_EQ(rig.view.openButton, "打开") << c.what;
            const std::string expected = c.change == Change::Port ? "串口打开失败" : c.message;
            ASSERT_EQ(rig.view.messages.size(), 1u) << c.what;
            // The text, then the system's reason on a line of its own.
            EXPECT_EQ(rig.view.messages[0].first.rfind(expected + "\n原因：", 0), 0u) << c.what;
            EXPECT_EQ(rig.view.messages[0].second, "Message") << c.what;
        }
    }
}

TEST(AcquisitionTest, ChangesWhileClosedOnlyChangeTheSelection) {
    Rig rig;
    rig.view.baudIndex = 5;
    rig.acq->OnPortChange();
    rig.acq->OnBaudChange();
    rig.acq->OnParityChange();
    EXPECT_TRUE(rig.engine.log.empty());
    rig.open();
    EXPECT_EQ(rig.engine.log.front(), "setup /dev/ttyFAKE 115200 N");
}

// ---------------------------------------------------------------------------------
// Start-up probe and mode check

TEST(ProbeTest, FrameArrivingAtTheProbeMeansAutoOutput) {
    for (RxState arriving : {RxState::RxHeader, RxState::RxData, RxState::RxShort}) {
        Rig rig;
        rig.open();
        rig.timers.advance(299);
        rig.rx.state = arriving;
        rig.timers.advance(1);
        EXPECT_FALSE(rig.timers.isActive(kTimerProbe));
        EXPECT_TRUE(rig.acq->averageRate);
        EXPECT_EQ(rig.view.modeEntry, 1);
        EXPECT_EQ(rig.view.modeLabel, "Auto-output:");
        EXPECT_EQ(rig.protocol.outputMode, OutputMode::AutoOutput);
        EXPECT_TRUE(rig.engine.sent.empty());
        EXPECT_FALSE(rig.timers.isActive(kTimerModeCheck));
        EXPECT_TRUE(rig.poll.calls.empty());
    }
}

TEST(ProbeTest, IdleLineGetsAReadRequestAndTheModeCheck) {
    // A timed-out state is an idle line too: the answer timer of a request written
    // just before the port was closed and opened again may expire before the probe.
    for (RxState quiet : {RxState::RxIdle, RxState::RxTimedOut}) {
        Rig rig(Language::Chinese);
        rig.open();
        rig.timers.advance(299);
        rig.rx.state = quiet;
        rig.timers.advance(1);
        EXPECT_FALSE(rig.acq->averageRate);
        EXPECT_EQ(rig.view.modeEntry, 0);
        EXPECT_EQ(rig.view.modeLabel, "问答输出:");
        EXPECT_EQ(rig.protocol.outputMode, OutputMode::AnswerOutput);
        EXPECT_EQ(rig.engine.sent, std::vector<Bytes>{kRead68Addr1});
        EXPECT_EQ(rig.rx.state, RxState::RxAwaiting);
        EXPECT_EQ(rig.timers.dueIn(kTimerModeCheck), 200);
        EXPECT_EQ(rig.timers.dueIn(kTimerAnswer), 300);
    }
}

TEST(ProbeTest, ProbeDoesNothingWhilePolling) {
    Rig rig;
    rig.open();
    rig.protocol.pollingActive = true;
    rig.timers.advance(300);
    EXPECT_FALSE(rig.timers.isActive(kTimerProbe));
    EXPECT_TRUE(rig.engine.sent.empty());
    EXPECT_EQ(rig.view.modeEntry, -1);
}

// Rig after the probe request went out, 300 ms after open.
struct Probed : Rig {
    Probed() {
        view.baudIndex = 4;
        view.parityIndex = 2;
        open();
        timers.advance(300);
    }
    // What the parser does when an answer is complete.
    void answer(int frames) {
        counters.m_frameCount = frames;
        rx.state = RxState::RxIdle;
        timers.killTimer(kTimerAnswer);
    }
};

TEST(ModeCheckTest, AnsweredProbeStoresThePortAndPolls) {
    Probed rig;
    rig.timers.advance(150);
    rig.answer(1);
    rig.timers.advance(50);
    EXPECT_EQ(rig.stored("COM"), "/dev/ttyFAKE");
    EXPECT_EQ(rig.stored("BAUD"), "4");
    EXPECT_EQ(rig.stored("PARITY"), "2");
    EXPECT_EQ(rig.view.modeEntry, 0);
    EXPECT_EQ(rig.view.modeLabel, "Answer-output:");
    EXPECT_EQ(rig.protocol.outputMode, OutputMode::AnswerOutput);
    EXPECT_EQ(rig.poll.calls, (std::vector<FakePoll::Call>{{true, 200}}));
    EXPECT_FALSE(rig.timers.isActive(kTimerModeCheck));
}

TEST(ModeCheckTest, MoreThanOneFrameMeansTheSensorStreams) {
    Probed rig;
    rig.answer(2);
    rig.timers.advance(200);
    EXPECT_EQ(rig.stored("COM"), "/dev/ttyFAKE");
    EXPECT_TRUE(rig.acq->averageRate);
    EXPECT_EQ(rig.view.modeEntry, 1);
    EXPECT_EQ(rig.view.modeLabel, "Auto-output:");
    EXPECT_EQ(rig.protocol.outputMode, OutputMode::AutoOutput);
    EXPECT_TRUE(rig.poll.calls.empty());
}

TEST(ModeCheckTest, AnswersFromBeforeAReopenDoNotMakeAPolledSensorStream) {
    // Closed and opened again within a second of the polled sensor's last answers:
    // only the probe's answer counts.
    Rig rig;
    rig.open();
    rig.counters.m_frameCount = 4;
    rig.acq->StopAcquisition();
    rig.open();
    rig.timers.advance(300);
    rig.counters.m_frameCount += 1;
    rig.rx.state = RxState::RxIdle;
    rig.timers.killTimer(kTimerAnswer);
    rig.timers.advance(200);
    EXPECT_EQ(rig.view.modeEntry, 0);
    EXPECT_EQ(rig.protocol.outputMode, OutputMode::AnswerOutput);
    EXPECT_EQ(rig.poll.calls.back(), (FakePoll::Call{true, 200}));
}

TEST(ModeCheckTest, FrameStillArrivingCountsAsAnswered) {
    Probed rig;
    rig.rx.state = RxState::RxData;
    rig.timers.advance(200);
    EXPECT_EQ(rig.stored("COM"), "/dev/ttyFAKE");
    EXPECT_EQ(rig.poll.calls, (std::vector<FakePoll::Call>{{true, 200}}));
}

TEST(ModeCheckTest, UnansweredProbeWaitsForTheAnswer) {
    Probed rig;
    rig.timers.advance(200);
    EXPECT_TRUE(rig.acq->modeCheckWaiting());
    EXPECT_EQ(rig.stored("COM"), "<none>");
    EXPECT_TRUE(rig.poll.calls.empty());

    rig.timers.advance(50);
    rig.answer(1); // a slow sensor
    rig.timers.advance(50);
    EXPECT_FALSE(rig.acq->modeCheckWaiting());
    EXPECT_EQ(rig.stored("COM"), "/dev/ttyFAKE");
    EXPECT_EQ(rig.poll.calls, (std::vector<FakePoll::Call>{{true, 200}}));
}

TEST(ModeCheckTest, TimedOutProbeWithNothingToScanStaysInAnswerModeAndStoresNothing) {
    Probed rig;
    rig.timers.advance(300); // answer timeout at 300, the waiting check right after
    EXPECT_EQ(rig.rx.state, RxState::RxTimedOut);
    EXPECT_FALSE(rig.timers.isActive(kTimerModeCheck));
    EXPECT_FALSE(rig.acq->modeCheckWaiting());
    EXPECT_EQ(rig.stored("COM"), "<none>");
    EXPECT_EQ(rig.stored("BAUD"), "<none>");
    EXPECT_TRUE(rig.acq->portOpen);
    EXPECT_EQ(rig.view.modeEntry, 0);
    EXPECT_EQ(rig.protocol.outputMode, OutputMode::AnswerOutput);
    EXPECT_EQ(rig.poll.calls, (std::vector<FakePoll::Call>{{true, 200}}));
}

TEST(ModeCheckTest, CheckAfterStopDoesNothing) {
    Probed rig;
    rig.acq->OnOpenClose();
    rig.poll.calls.clear();
    rig.timers.advance(1000);
    EXPECT_EQ(rig.stored("COM"), "<none>");
    EXPECT_TRUE(rig.poll.calls.empty());
    EXPECT_FALSE(rig.timers.isActive(kTimerModeCheck));
}

// ---------------------------------------------------------------------------------
// Port list, start-up connection and the scan

struct ScanRig {
    TempDir sysDir;
    std::unique_ptr<Rig> rig;
    std::string dev;

    // The system lists ttyS3, ttyS5, ttyUSB0 (in that order); `stored` is key COM.
    explicit ScanRig(const std::string& storedName, std::set<std::string> opening) {
        const std::string sys = sysDir.path() + "/sys";
        dev = sysDir.path() + "/dev";
        for (const char* name : {"ttyS3", "ttyS5", "ttyUSB0"})
            fs::create_directories(sys + "/" + name + "/device");
        rig = std::make_unique<Rig>(Language::English, PortRoots{sys, dev});
        writeProfileString(rig->ini.m_strPath, "Config", "COM",
                           storedName.empty() ? "" : dev + "/" + storedName);
        rig->engine.opens.clear();
        for (const std::string& name : opening)
            rig->engine.opens.insert(dev + "/" + name);
    }
    // The names of the ports set up, in order.
    std::vector<std::string> setups() const {
        const std::string prefix = "setup " + dev + "/";
        std::vector<std::string> out;
        for (const std::string& line : rig->engine.log)
            if (line.rfind(prefix, 0) == 0) {
                const std::string rest = line.substr(prefix.size());
                out.push_back(rest.substr(0, rest.find(' ')));
            }
        return out;
    }
};

TEST(ScanTest, StoredPortIsSelectedAndOpened) {
    ScanRig s("ttyS5", {"ttyS5"});
    EXPECT_TRUE(s.rig->acq->FillPortList());
    EXPECT_EQ(s.rig->view.portEntries,
              (std::vector<std::string>{s.dev + "/ttyS3", s.dev + "/ttyS5", s.dev + "/ttyUSB0"}));
    EXPECT_EQ(s.rig->view.portSelection, 1);
    EXPECT_EQ(s.rig->acq->m_portsLeft, 3);
    s.rig->acq->StartupConnect(true);
    EXPECT_TRUE(s.rig->acq->portOpen);
    EXPECT_EQ(s.setups(), (std::vector<std::string>{"ttyS5"}));
}

TEST(ScanTest, ScanGoesFromLastToFirstTryingEachOnce) {
    ScanRig s("ttyS9", {"ttyS3"});
    EXPECT_FALSE(s.rig->acq->FillPortList());
    EXPECT_EQ(s.rig->view.portSelection, 2); // the last entry when the stored one is missing
    s.rig->acq->StartupConnect(false);
    EXPECT_TRUE(s.rig->acq->portOpen);
    EXPECT_EQ(s.setups(), (std::vector<std::string>{"ttyUSB0", "ttyS5", "ttyS3"}));
    EXPECT_EQ(s.rig->view.portSelection, 0);
    EXPECT_EQ(s.rig->acq->m_portsLeft, 0);
    EXPECT_TRUE(s.rig->view.messages.empty());

    // Nothing is left: a further scan returns at once.
    s.rig->acq->OnOpenClose();
    s.rig->engine.log.clear();
    EXPECT_FALSE(s.rig->acq->ScanPorts());
    EXPECT_TRUE(s.rig->engine.log.empty());
}

TEST(ScanTest, ScanThatOpensNothingStaysClosedSilently) {
    ScanRig s("", {});
    s.rig->acq->FillPortList();
    EXPECT_FALSE(s.rig->acq->ScanPorts());
    EXPECT_FALSE(s.rig->acq->portOpen);
    EXPECT_EQ(s.setups().size(), 3u);
    EXPECT_TRUE(s.rig->view.messages.empty());
}

TEST(ScanTest, NoSystemPortListsTheFallbackAndOpensNothing) {
    Rig rig;
    writeProfileString(rig.ini.m_strPath, "Config", "COM", "/nonexistent/ttyX");
    EXPECT_FALSE(rig.acq->FillPortList());
    ASSERT_EQ(rig.view.portEntries.size(), 15u);
    EXPECT_EQ(rig.view.portEntries.front(), "/dev/ttyS0");
    EXPECT_EQ(rig.view.portEntries.back(), "/dev/ttyS14");
    EXPECT_EQ(rig.view.portSelection, 0);
    EXPECT_EQ(rig.acq->m_portsLeft, 0);
    rig.acq->StartupConnect(false);
    EXPECT_TRUE(rig.engine.log.empty());
}

// A silent sensor found by the start-up scan: the mode check goes on with the next
// port; once none is left it stays in answer mode on the last one.
TEST(ScanTest, TimedOutProbeContinuesTheScan) {
    ScanRig s("ttyS9", {"ttyUSB0", "ttyS3"});
    Rig& rig = *s.rig;
    rig.acq->FillPortList();
    rig.acq->StartupConnect(false);
    rig.timers.advance(600); // probe, answer timeout, check: ttyUSB0 is silent
    EXPECT_EQ(s.setups(), (std::vector<std::string>{"ttyUSB0", "ttyS5", "ttyS3"}));
    EXPECT_TRUE(rig.acq->portOpen);
    EXPECT_EQ(rig.acq->selectedPort, s.dev + "/ttyS3");
    EXPECT_EQ(rig.view.portSelection, 0);
    EXPECT_EQ(rig.stored("BAUD"), "<none>");
    EXPECT_TRUE(rig.timers.isActive(kTimerProbe)); // probing the next port

    rig.timers.advance(600); // ttyS3 is silent too, nothing left
    EXPECT_TRUE(rig.acq->portOpen);
    EXPECT_EQ(rig.acq->selectedPort, s.dev + "/ttyS3");
    EXPECT_EQ(rig.protocol.outputMode, OutputMode::AnswerOutput);
    EXPECT_EQ(rig.stored("COM"), s.dev + "/ttyS9"); // as it was
    EXPECT_EQ(rig.poll.calls, (std::vector<FakePoll::Call>{{true, 200}}));
}

TEST(ScanTest, SilentStoredPortContinuesWithTheOthersButNotItself) {
    ScanRig s("ttyS5", {"ttyS5", "ttyS3"});
    Rig& rig = *s.rig;
    rig.acq->StartupConnect(rig.acq->FillPortList());
    rig.timers.advance(600);
    EXPECT_EQ(s.setups(), (std::vector<std::string>{"ttyS5", "ttyUSB0", "ttyS3"}));
    EXPECT_EQ(rig.acq->selectedPort, s.dev + "/ttyS3");

    rig.timers.advance(300); // probe of ttyS3, which answers
    rig.counters.m_frameCount = 1;
    rig.rx.state = RxState::RxIdle;
    rig.timers.killTimer(kTimerAnswer);
    rig.timers.advance(200);
    EXPECT_EQ(rig.stored("COM"), s.dev + "/ttyS3");
}

TEST(ScanTest, SilentPortOpenedByTheOperatorIsKept) {
    ScanRig s("ttyS9", {"ttyS5", "ttyS3", "ttyUSB0"});
    Rig& rig = *s.rig;
    rig.acq->FillPortList();
    rig.view.portSelection = 1;
    rig.acq->OnOpenClose();
    rig.timers.advance(600);
    EXPECT_EQ(s.setups(), (std::vector<std::string>{"ttyS5"}));
    EXPECT_TRUE(rig.acq->portOpen);
    EXPECT_EQ(rig.poll.calls, (std::vector<FakePoll::Call>{{true, 200}}));
}

TEST(ScanTest, ScanThatRunsOutAfterASilentPortStopsAcquisition) {
    ScanRig s("ttyS9", {"ttyUSB0"});
    Rig& rig = *s.rig;
    rig.acq->FillPortList();
    rig.acq->StartupConnect(false);
    rig.timers.advance(600);
    EXPECT_EQ(s.setups(), (std::vector<std::string>{"ttyUSB0", "ttyS5", "ttyS3"}));
    EXPECT_FALSE(rig.acq->portOpen);
    EXPECT_EQ(rig.view.openButton, "Open");
    EXPECT_TRUE(rig.view.messages.empty());
}

// ---------------------------------------------------------------------------------
// Rate tick and trace flush

TEST(RateTickTest, ShowsTheRateAndTheMiscountThenClearsTheFrameCount) {
    struct Case {
        int frames;
        bool averageRate;
        const char* rate;
        const char* miscount; // with three errors counted before the tick
    } cases[] = {
        {50, false, "50", "3"},
        {0, false, "0", "0"}, // a second without frames resets the miscount
        {7, true, "5", "3"},  // streaming: (7 + 0 + 0) / 3 = 2 records a second, nominal rate 5
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.acq->averageRate = c.averageRate;
        for (int i = 0; i < 3; ++i)
            rig.counters.countError();
        rig.counters.m_frameCount = c.frames;
        rig.acq->RateTick();
        EXPECT_EQ(rig.view.rateLabel, c.rate) << c.frames;
        EXPECT_EQ(rig.acq->m_rateText, c.rate) << c.frames;
        EXPECT_EQ(rig.view.miscountLabel, c.miscount) << c.frames;
        EXPECT_EQ(rig.counters.m_frameCount, 0) << c.frames;
    }
}

TEST(TraceFlushTest, AppendsBelowTheLimitAndStartsOverAtIt) {
    struct Case {
        std::size_t boxLength;
        bool replaced;
    } cases[] = {{0, false}, {65534, false}, {65535, true}, {70000, true}};
    for (const Case& c : cases) {
        Rig rig;
        rig.view.traceBox.assign(c.boxLength, 'x');
        rig.trace.append("Rx: 68 \r\n");
        rig.acq->FlushTrace();
        EXPECT_EQ(rig.view.traceBox,
                  c.replaced ? "Rx: 68 \r\n" : std::string(c.boxLength, 'x') + "Rx: 68 \r\n")
            << c.boxLength;
        EXPECT_TRUE(rig.trace.empty());
    }
}

TEST(TraceFlushTest, RunsOnTimerFourAfterTheCursorReadout) {
    Rig rig;
    rig.open();
    rig.timers.advance(499); // the probe's request is traced at 300
    EXPECT_TRUE(rig.view.traceBox.empty());
    rig.timers.advance(1);
    EXPECT_EQ(rig.view.cursorReadouts, 1);
    EXPECT_EQ(rig.view.traceBox, "Tx: 68 04 01 04 09 \r\n");
    rig.view.traceBox = "kept";
    rig.timers.advance(500); // nothing new: the box is left alone
    EXPECT_EQ(rig.view.traceBox, "kept");
}

// ---------------------------------------------------------------------------------
// Settings commands that meet an outstanding answer

const Bytes kSave68{0x68, 0x04, 0x01, 0x0a, 0x0f};
const Bytes kStream68{0x68, 0x05, 0x01, 0x0c, 0x00, 0x12};

int settingsTx(Rig& rig, const Bytes& frame) {
    return rig.acq->OnTxFrame(frame.data(), static_cast<std::intptr_t>(frame.size()) | kTxSettingsCommand);
}
int workerTx(Rig& rig, const Bytes& frame) {
    return rig.acq->OnTxFrame(frame.data(), static_cast<std::intptr_t>(frame.size()) | kTxFromPollWorker);
}

// The command the gate would drop waits for the line: it goes out when the answer
// has come or its timeout has run out, ahead of the worker's next request, and a
// newer command replaces it.
TEST(HeldCommandTest, GoesOutAsSoonAsTheLineIsFree) {
    enum class Frees { Answer, Timeout };
    for (Frees frees : {Frees::Answer, Frees::Timeout}) {
        Rig rig;
        rig.open();
        rig.protocol.pollingActive = true;
        rig.tx(kRead68Addr1); // outstanding
        EXPECT_EQ(settingsTx(rig, kStream68), 1);
        rig.protocol.pollingActive = false;     // as "Fre.: 0" pauses polling after its send
        EXPECT_EQ(settingsTx(rig, kSave68), 1); // replaces the first: never the older after it
        EXPECT_EQ(rig.engine.sent.size(), 1u);
        EXPECT_TRUE(rig.acq->holdingCommand());
        rig.acq->LineFreed(); // still outstanding: nothing yet
        EXPECT_EQ(rig.engine.sent.size(), 1u);

        rig.protocol.pollingActive = true;
        if (frees == Frees::Answer) {
            rig.timers.advance(100);
            rig.rx.state = RxState::RxIdle;            // the parser completed the answer
            EXPECT_EQ(workerTx(rig, kRead68Addr1), 0); // the held command goes first
            rig.acq->LineFreed();
        } else {
            rig.timers.advance(300);
        }
        EXPECT_EQ(rig.engine.sent, (std::vector<Bytes>{kRead68Addr1, kSave68})) << int(frees);
        EXPECT_EQ(rig.trace.text(), "Tx: 68 04 01 04 09 \r\nTx: 68 04 01 0a 0f \r\n") << int(frees);
        EXPECT_EQ(rig.rx.state, RxState::RxAwaiting);
        EXPECT_FALSE(rig.acq->holdingCommand());
        EXPECT_FALSE(rig.timers.isActive(kTimerHeldCommand));
        rig.timers.advance(5000);
        EXPECT_TRUE(rig.view.messages.empty());
        EXPECT_EQ(rig.view.commandsLost, 0);
    }
}

// A command that cannot be written within the limit is given up and the operator is
// told; with the port closed it is dropped at once, as before.
TEST(HeldCommandTest, OneThatCannotGoOutInTimeIsReported) {
    for (Language language : {Language::English, Language::Chinese}) {
        Rig rig(language);
        rig.open();
        rig.protocol.pollingActive = true;
        rig.tx(kRead68Addr1);
        rig.timers.killTimer(kTimerAnswer); // an answer that keeps the line busy
        rig.rx.state = RxState::RxData;
        EXPECT_EQ(settingsTx(rig, kSave68), 1);
        rig.timers.advance(kHeldCommandLimitMs - 1);
        EXPECT_TRUE(rig.view.messages.empty());
        rig.timers.advance(1);
        const std::string text = language == Language::English
                                     ? "The command could not be sent to the sensor: the line stayed busy or "
                                       "the port is not connected. Please press the button again."
                                     : "命令未能发送到设备：串口一直忙或未连接。请再按一次按钮。";
        EXPECT_EQ(rig.view.messages, (decltype(rig.view.messages){{text, "Message"}}));
        EXPECT_EQ(rig.view.commandsLost, 1);
        rig.rx.state = RxState::RxIdle;
        rig.acq->LineFreed();
        EXPECT_EQ(rig.engine.sent.size(), 1u); // given up means not written later

        rig.acq->OnOpenClose();
        EXPECT_EQ(settingsTx(rig, kSave68), 0);
        EXPECT_FALSE(rig.acq->holdingCommand());
    }
}

// ---------------------------------------------------------------------------------
// A port that vanishes while acquiring

// The port is a link in the rig's folder to /dev/null that the test takes away
// (the adapter is pulled) and puts back.
struct LostPortRig : Rig {
    std::string link = dir.path() + "/ttyUSB0";
    LostPortRig() {
        plug();
        engine.opens = {link};
        view.portEntries = {link};
    }
    void plug() { fs::create_symlink("/dev/null", link); }
    void pull() {
        fs::remove(link);
        engine.failed = true;
        acq->OnPortLost();
    }
    std::size_t setups() const {
        return static_cast<std::size_t>(
            std::count_if(engine.log.begin(), engine.log.end(),
                          [](const std::string& l) { return l.rfind("setup", 0) == 0; }));
    }
};

TEST(LostPortTest, WaitsQuietlyThenReopensWithTheSameSettingsAndPolling) {
    LostPortRig rig;
    rig.view.baudIndex = 6;
    rig.view.parityIndex = 1;
    rig.open();
    rig.poll.setPolling(true, 100); // Connect
    rig.acq->OnPortLost();          // the engine reports nothing broken: old news
    EXPECT_FALSE(rig.acq->waitingForDevice());

    rig.pull();
    EXPECT_TRUE(rig.acq->waitingForDevice());
    EXPECT_TRUE(rig.acq->portOpen);
    EXPECT_EQ(rig.view.openButton, "Close");
    EXPECT_EQ(rig.view.modeLabel, "Waiting for device...");
    EXPECT_EQ(rig.engine.log.back(), "shutdown");
    EXPECT_EQ(rig.poll.calls.back(), (FakePoll::Call{false, 100}));
    EXPECT_EQ(rig.timers.period(kTimerReconnect), test::periodOf(kTimerReconnect));
    EXPECT_FALSE(rig.timers.isActive(kTimerRefresh)); // nothing new to show
    rig.acq->OnPortLost();                            // reported once
    EXPECT_EQ(rig.poll.calls.size(), 2u);

    // Nothing is written or traced for a device that is not there.
    EXPECT_EQ(rig.tx(kRead68Addr1), 0);
    EXPECT_TRUE(rig.trace.empty());
    rig.timers.advance(5000);
    EXPECT_EQ(rig.setups(), 1u);

    rig.plug();
    rig.engine.failed = false;
    rig.engine.opens.clear(); // the node is back but not yet open to us
    rig.timers.advance(kReconnectCheckMs);
    EXPECT_EQ(rig.setups(), 2u);
    EXPECT_TRUE(rig.acq->waitingForDevice());

    rig.engine.opens = {rig.link};
    rig.timers.advance(kReconnectCheckMs);
    EXPECT_EQ(rig.engine.log[rig.engine.log.size() - 2], "setup " + rig.link + " 230400 E");
    EXPECT_EQ(rig.engine.log.back(), "start");
    EXPECT_FALSE(rig.acq->waitingForDevice());
    EXPECT_FALSE(rig.timers.isActive(kTimerReconnect));
    EXPECT_EQ(rig.poll.calls.back(), (FakePoll::Call{true, 100}));
    EXPECT_EQ(rig.view.modeLabel, "Answer-output:");
    EXPECT_EQ(rig.timers.period(kTimerRefresh), test::periodOf(kTimerRefresh));
    EXPECT_EQ(rig.tx(kRead68Addr1), 1);
    EXPECT_TRUE(rig.view.messages.empty());
}

// The window waits for the device before the box is shown, and the box may stay
// open while the device comes back: it is opened again, polled as before, and
// closing the box afterwards changes nothing.
TEST(LostPortTest, WaitsBeforeTheBoxAndReconnectsWhileItIsOpen) {
    LostPortRig rig;
    rig.open();
    rig.poll.setPolling(true, 200);
    bool sawBox = false;
    rig.view.whileBoxOpen = [&] {
        sawBox = true;
        EXPECT_TRUE(rig.acq->waitingForDevice());
        EXPECT_EQ(rig.view.modeLabel, "Waiting for device...");
        EXPECT_EQ(rig.poll.calls.back(), (FakePoll::Call{false, 200}));
        EXPECT_EQ(rig.tx(kRead68Addr1), 0);
        EXPECT_TRUE(rig.trace.empty());
        rig.plug();
        rig.engine.failed = false;
        rig.timers.advance(kReconnectCheckMs);
        EXPECT_FALSE(rig.acq->waitingForDevice());
    };
    fs::remove(rig.link);
    rig.engine.failed = true;
    rig.acq->OnPortLost("ttyUSB0 ERROR_BAD_COMMAND\uFF0CWaitCommEvent() Error Code:5",
                        "COM WaitCommEvent Error");
    EXPECT_TRUE(sawBox);
    ASSERT_EQ(rig.view.messages.size(), 1u);
    EXPECT_EQ(rig.view.messages[0].second, "COM WaitCommEvent Error");
    // The box closed: the reconnected port goes on as it was.
    EXPECT_FALSE(rig.acq->waitingForDevice());
    EXPECT_EQ(rig.poll.calls.back(), (FakePoll::Call{true, 200}));
    EXPECT_EQ(rig.view.modeLabel, "Answer-output:");
    EXPECT_EQ(rig.setups(), 2u);
    EXPECT_EQ(rig.tx(kRead68Addr1), 1);
    // A loss reported after Close shows its box but starts no wait.
    rig.acq->OnOpenClose();
    rig.view.whileBoxOpen = nullptr;
    rig.engine.failed = true;
    rig.acq->OnPortLost("text", "COM ReadFile Error");
    EXPECT_EQ(rig.view.messages.size(), 2u);
    EXPECT_FALSE(rig.acq->waitingForDevice());
}

TEST(LostPortTest, CloseStopsTheWaiting) {
    LostPortRig rig;
    rig.open();
    rig.pull();
    rig.acq->OnOpenClose();
    EXPECT_FALSE(rig.acq->portOpen);
    EXPECT_FALSE(rig.acq->waitingForDevice());
    EXPECT_FALSE(rig.timers.isActive(kTimerReconnect));
    EXPECT_EQ(rig.view.openButton, "Open");
    rig.plug();
    rig.timers.advance(5000);
    EXPECT_EQ(rig.setups(), 1u);
}

// A sensor whose output mode was not found yet is probed again; a settings command
// pressed meanwhile goes out once the port is back within the limit.
TEST(LostPortTest, ProbesAgainWhenPollingHadNotStarted) {
    LostPortRig rig;
    rig.open();
    rig.pull();
    EXPECT_FALSE(rig.timers.isActive(kTimerProbe));
    EXPECT_EQ(settingsTx(rig, kSave68), 1);
    rig.plug();
    rig.engine.failed = false;
    rig.timers.advance(kReconnectCheckMs);
    EXPECT_EQ(rig.engine.sent, std::vector<Bytes>{kSave68});
    EXPECT_EQ(rig.timers.dueIn(kTimerProbe), kProbeDelayMs);
}

// An adapter that comes back under another ttyUSB number is found by its by-id name.
TEST(LostPortTest, FollowsTheByIdNameOfTheDeviceOpened) {
    const test::ByIdTree tree;
    const std::string& usb0 = tree.usb0;
    const std::string& byId = tree.byId;
    Rig rig(Language::English, tree.roots());
    rig.engine.opens = {usb0, byId};
    rig.view.portEntries = {usb0};
    rig.open();

    fs::remove(usb0);
    rig.engine.failed = true;
    rig.acq->OnPortLost();
    rig.timers.advance(kReconnectCheckMs);
    EXPECT_EQ(rig.engine.log[rig.engine.log.size() - 2], "setup " + byId + " 9600 N");
    EXPECT_FALSE(rig.acq->waitingForDevice());
}

// A stored by-id name stands in the list in its device's place, so it is what opens
// and what is stored again.
TEST(ScanTest, StoredByIdNameTakesItsDevicesPlace) {
    ScanRig s("serial/by-id/usb-FTDI_A10K-if00-port0", {});
    const std::string byId = s.dev + "/serial/by-id/usb-FTDI_A10K-if00-port0";
    fs::create_directories(s.dev + "/serial/by-id");
    for (const char* name : {"ttyS3", "ttyS5", "ttyUSB0"})
        std::ofstream(s.dev + "/" + name).put('\n');
    fs::remove(s.dev + "/ttyUSB0");
    fs::create_symlink("/dev/null", s.dev + "/ttyUSB0");
    fs::create_symlink("../../ttyUSB0", byId);
    s.rig->engine.opens = {byId};

    EXPECT_TRUE(s.rig->acq->FillPortList());
    EXPECT_EQ(s.rig->view.portEntries, (std::vector<std::string>{s.dev + "/ttyS3", s.dev + "/ttyS5", byId}));
    EXPECT_EQ(s.rig->view.portSelection, 2);
    ASSERT_EQ(s.rig->view.portDescriptions.size(), 3u);
    EXPECT_EQ(s.rig->view.portDescriptions[0], s.dev + "/ttyS3");
    s.rig->acq->StartupConnect(true);
    EXPECT_TRUE(s.rig->acq->portOpen);
    s.rig->timers.advance(300);
    s.rig->rx.state = RxState::RxIdle; // answered
    s.rig->timers.advance(200);
    EXPECT_EQ(s.rig->stored("COM"), byId);
}

} // namespace
} // namespace kinetra
