// The subsystems the main window owns (protocol state, receive state, counters, trace,
// measurement, spectrum, serial engine, parser, acquisition, poll worker, device
// settings), and the small links through which they reach the window: the serial
// engine delivers its blocks and shows its boxes through CDlgSerialLink, the parsers stop the answer timer
// and post the settings reply through it, acquisition drives widgets, timers and the poll worker through it,
// and the settings handlers act through CDlgSettingsLink.
//
// Threads: showMessage and the poll worker's transmit call come from other threads
// and are carried to the window's thread by a blocking call (a "send"). Received
// blocks go into a queue that the window's thread empties when it is woken, so the
// monitor thread never waits for the window. The window's thread is woken at most
// once per display refresh: the first block after a quiet spell posts a wake-up;
// while blocks keep coming, one timer per refresh takes them in. A lost port and the
// settings reply are posted. Everything else runs on the window's thread.
#pragma once

#include "app/KinetraDlg.h"
#include "measure/Measurement.h"
#include "measure/Spectrum.h"
#include "protocol/PollWorker.h"
#include "protocol/RxParser.h"
#include "protocol/SerialTrace.h"
#include "protocol/Settings.h"
#include "serial/Acquisition.h"
#include "serial/RxBlockQueue.h"
#include "serial/SerialPort.h"

#include <atomic>
#include <mutex>
#include <utility>

class QTimer;

namespace kinetra {

class CDlgSerialLink final : public SerialOwner, public RxOwner, public TimerControl, public PollControl {
public:
    explicit CDlgSerialLink(CKinetraDlg& dlg);

    // SerialOwner (monitor thread)
    void deliverBlock(const std::uint8_t* data, std::size_t n, const RxBlockInfo& info) override;
    void showMessage(const std::string& text, const std::string& caption) override;
    void runPendingCalls() override;
    void portLost(const std::string& text, const std::string& caption) override;
    // Window's thread: parses every block waiting (WM_RX_WAITING, and before an
    // answer timeout is judged).
    void handleWaitingBlocks() override;
    // Window's thread (WM_RX_WAITING): takes the blocks in and keeps taking them in
    // once per display refresh while more come.
    void wokenForBlocks();
    // The refresh period the wake-ups keep to.
    int wakePeriodMs() const { return m_wakePeriodMs; }
    // Window's thread (WM_PORT_LOST): the box texts of the loss reported last.
    std::pair<std::string, std::string> takePortLostText();

    // RxOwner
    void stopAnswerTimer() override;
    void postSettingReply() override;

    // TimerControl
    void setTimer(int id, int periodMs) override;
    void killTimer(int id) override;
    bool isActive(int id) const override;
    std::chrono::steady_clock::time_point clockNow() const override;

    // PollControl
    void setPolling(bool run, std::uint8_t periodMs) override;

    // Carries the worker's frame to the window's transmit path and waits for it.
    void transmit(std::span<const std::uint8_t> frame);

private:
    CKinetraDlg& m_dlg;
    RxBlockQueue m_blocks;
    // A wake-up is on its way (posted, or the refresh timer runs): the monitor thread
    // posts none of its own.
    std::atomic<bool> m_wakeArmed{false};
    QTimer* m_wakeTimer = nullptr;
    int m_wakePeriodMs = 0;
    void refreshTick();
    std::mutex m_lostMutex;
    std::pair<std::string, std::string> m_lostText; // guarded by m_lostMutex
};

class CDlgAcquisitionView final : public AcquisitionView {
public:
    explicit CDlgAcquisitionView(CKinetraDlg& dlg) : m_dlg(dlg) {}

    void setPortEntries(const std::vector<std::string>& paths) override;
    void selectPortEntry(int index) override;
    std::string portText() const override;
    int selectedBaudIndex() const override;
    int selectedParityIndex() const override;
    void selectBaudEntry(int index) override;
    void selectParityEntry(int index) override;
    std::string readCurrentAddress() override;
    void setOpenButtonText(const std::string& text) override;
    void setModeEntry(int index) override;
    void setModeLabel(const std::string& text) override;
    void setRateLabel(const std::string& text) override;
    void setMiscountLabel(const std::string& text) override;
    std::size_t traceLength() const override;
    void appendTrace(const std::string& text) override;
    void replaceTrace(const std::string& text) override;
    void setDrawing(bool on) override;
    void attachPointLabels() override;
    void refreshDisplay() override;
    void updateCursorReadout() override;
    void showMessage(const std::string& text, const std::string& caption) override;
    void showPortError(const std::string& text, const std::string& caption) override;
    void runSpectrumAnalysis() override;
    void setPortDescriptions(const std::vector<std::string>& texts) override;
    void settingsCommandLost() override;
    void probeUnanswered() override;

private:
    CKinetraDlg& m_dlg;
};

class CDlgSettingsLink final : public SettingsHost {
public:
    explicit CDlgSettingsLink(CKinetraDlg& dlg) : m_dlg(dlg) {}

    bool SendFrame(std::span<const std::uint8_t> frame) override;
    void SetRxIdle() override;
    void SetAverageRate(bool on) override;
    void SelectModeEntry(int index) override;
    void SetModeLabel(std::string_view text) override;
    void SetCurrentAddressText(std::string_view text) override;
    void ShowControl(int id, bool show) override;
    void SelectPortBaud(int index) override;
    void SelectPortParity(int index) override;
    bool ReopenWithBaud(int baud) override;
    bool ReopenWithParity(char letter) override;
    void RebuildValueRows(SensorModel model) override;
    void SetModelName(std::string_view name) override;
    void StoreModel(std::string_view name) override;
    void StoreProtocol(int index) override;
    void StoreAddress(std::string_view text) override;
    void ShowMessage(std::string_view text, std::string_view caption) override;

private:
    CKinetraDlg& m_dlg;
};

} // namespace kinetra

struct CKinetraDlg::Subsystems {
    Subsystems(CKinetraDlg& dlg, kinetra::PortRoots roots);

    kinetra::ProtocolState protocol;
    kinetra::RxContext rx;
    kinetra::RxCounters counters;
    kinetra::SerialTrace trace;
    kinetra::MeasurementState measurement;
    kinetra::SpectrumState spectrum;
    kinetra::CDlgSerialLink link;
    kinetra::CDlgAcquisitionView view;
    kinetra::CDlgSettingsLink settingsLink;
    kinetra::CSerialPort port;
    kinetra::CSerialEngine engine;
    kinetra::RxParser parser;
    kinetra::Acquisition acquisition;
    kinetra::PollWorker poller;
    kinetra::DeviceSettings settings;
    bool shutDown = false; // ShutDownAcquisition has run
};
