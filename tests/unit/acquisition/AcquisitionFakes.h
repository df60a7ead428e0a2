// Stand-ins for what the window gives acquisition: widgets that remember what they
// were told, timers on a clock the test steps, a poll worker that only records its
// pacing, and a port engine whose ports open or not as the test says.
#pragma once

#include "common/SimProcess.h"
#include "common/TempDir.h"
#include "platform/StepTimers.h"
#include "serial/Acquisition.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace kinetra::test {

class FakeView : public AcquisitionView {
public:
    std::vector<std::string> portEntries;
    int portSelection = -1;
    std::string typedPort; // used when no entry is selected
    int baudIndex = kDefaultBaudIndex;
    int parityIndex = kDefaultParityIndex;
    std::string addressText = "1";
    std::string openButton;
    int modeEntry = -1;
    std::string modeLabel, rateLabel, miscountLabel;
    std::string traceBox;
    std::vector<std::pair<std::string, std::string>> messages; // text, caption
    bool drawing = false;
    int pointLabelAttaches = 0, refreshes = 0, cursorReadouts = 0, spectrumRuns = 0;
    std::vector<std::string> portDescriptions;
    int commandsLost = 0;

    void setPortEntries(const std::vector<std::string>& paths) override {
        portEntries = paths;
        portSelection = -1;
    }
    void selectPortEntry(int index) override { portSelection = index; }
    std::string portText() const override {
        if (portSelection >= 0 && portSelection < static_cast<int>(portEntries.size()))
            return portEntries[static_cast<std::size_t>(portSelection)];
        return typedPort;
    }
    int selectedBaudIndex() const override { return baudIndex; }
    int selectedParityIndex() const override { return parityIndex; }
    void selectBaudEntry(int index) override { baudIndex = index; }
    void selectParityEntry(int index) override { parityIndex = index; }
    std::string readCurrentAddress() override { return addressText; }
    void setOpenButtonText(const std::string& text) override { openButton = text; }
    void setModeEntry(int index) override { modeEntry = index; }
    void setModeLabel(const std::string& text) override { modeLabel = text; }
    void setRateLabel(const std::string& text) override { rateLabel = text; }
    void setMiscountLabel(const std::string& text) override { miscountLabel = text; }
    std::size_t traceLength() const override { return traceBox.size(); }
    void appendTrace(const std::string& text) override { traceBox += text; }
    void replaceTrace(const std::string& text) override { traceBox = text; }
    // Runs while a box is open, before the box returns (a real box's event loop).
    std::function<void()> whileBoxOpen;
    void showMessage(const std::string& text, const std::string& caption) override {
        messages.emplace_back(text, caption);
        if (whileBoxOpen) whileBoxOpen();
    }
    void setDrawing(bool on) override { drawing = on; }
    void attachPointLabels() override { ++pointLabelAttaches; }
    void refreshDisplay() override { ++refreshes; }
    void updateCursorReadout() override { ++cursorReadouts; }
    void runSpectrumAnalysis() override { ++spectrumRuns; }
    void setPortDescriptions(const std::vector<std::string>& texts) override { portDescriptions = texts; }
    void settingsCommandLost() override { ++commandsLost; }
};

// The acquisition's timers on the stepped clock: every expiry calls onTimer.
class ManualTimers : public TimerControl {
public:
    std::function<void(int)> onTimer;

    void setTimer(int id, int periodMs) override { m_steps.set(id, periodMs); }
    void killTimer(int id) override { m_steps.kill(id); }
    bool isActive(int id) const override { return m_steps.active(id); }
    int period(int id) const { return m_steps.period(id); }
    // Time left before id fires, -1 when it does not run.
    std::int64_t dueIn(int id) const { return m_steps.dueIn(id); }
    std::int64_t now() const { return m_steps.now(); }
    // The instant ms after the clock's start, on the clock acquisition reads.
    static std::chrono::steady_clock::time_point at(std::int64_t ms) {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ms));
    }
    std::chrono::steady_clock::time_point clockNow() const override { return at(m_steps.now()); }

    void advance(std::int64_t ms) {
        m_steps.advance(ms, [this](int id) {
            if (onTimer) onTimer(id);
        });
    }

private:
    StepTimers m_steps;
};

// Acts as the poll worker's SetPolling on the shared state and records each call.
class FakePoll : public PollControl {
public:
    explicit FakePoll(ProtocolState& protocol) : m_protocol(protocol) {}
    struct Call {
        bool run;
        int periodMs;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    void setPolling(bool run, std::uint8_t periodMs) override {
        calls.push_back({run, periodMs});
        m_protocol.pollPeriodMs = periodMs;
        m_protocol.pollingActive = run;
    }

private:
    ProtocolState& m_protocol;
};

// Ports in `opens` open; every call is logged ("setup <path> <baud> <parity>",
// "start", "shutdown") and every frame queued is kept. A port that does not open
// reports openError; `failed` is what the engine says of a port that broke.
class FakeEngine : public PortEngine {
public:
    std::set<std::string> opens;
    int openError = ENOENT;
    bool failed = false;
    std::vector<std::string> log;
    std::vector<std::vector<std::uint8_t>> sent;

    bool SetupPort(const std::string& path, int baud, char parity) override {
        log.push_back("setup " + path + " " + std::to_string(baud) + " " + parity);
        return opens.count(path) != 0;
    }
    bool StartMonitor() override {
        log.push_back("start");
        return true;
    }
    bool QueueSend(const std::uint8_t* bytes, std::size_t length) override {
        sent.emplace_back(bytes, bytes + length);
        return true;
    }
    void ShutdownPort() override { log.push_back("shutdown"); }
    int OpenError() const override { return openError; }
    bool Failed() const override { return failed; }
    // What the window parses when acquisition asks for the blocks still waiting.
    std::function<void()> deliverWaiting;
    void DeliverWaitingBlocks() override {
        if (deliverWaiting) deliverWaiting();
    }
    // What the engine says of the frame queued last (by default: it cannot tell).
    std::function<FrameWrite()> lastWrite;
    FrameWrite LastFrameWrite() const override { return lastWrite ? lastWrite() : FrameWrite{}; }
};

// A device tree of a test's own: /dev/ttyUSB0 and its /dev/serial/by-id name, both
// naming a device, for following an adapter that comes back under another number.
struct ByIdTree {
    TempDir tree;
    std::string dev = tree.path() + "/dev";
    std::string usb0 = dev + "/ttyUSB0";
    std::string byId = dev + "/serial/by-id/usb-FTDI_FT232R_A10K-if00-port0";
    ByIdTree() {
        std::filesystem::create_directories(dev + "/serial/by-id");
        std::filesystem::create_symlink("/dev/null", usb0);
        std::filesystem::create_symlink("/dev/null", byId);
    }
    PortRoots roots() const { return PortRoots{tree.path() + "/sys", dev}; }
};

} // namespace kinetra::test
