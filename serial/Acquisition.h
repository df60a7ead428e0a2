// Acquisition: connecting to the sensor and keeping the conversation going. It lists
// the ports, opens, closes and re-opens the port, starts and stops acquisition, owns
// the transmit path through which every request reaches the port, and runs the jobs
// of the window's timers: the start-up probe that finds out whether the sensor
// streams on its own or must be polled, the mode check, the answer timeout, the
// once-a-second rate tick and the trace flush.
//
// Everything here runs on the window's thread and needs no Qt. The window reaches
// its widgets, timers, the poll worker and the port engine only through the small
// interfaces below, which it implements and tests fake.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bus/AnswerGate.h"
#include "bus/DeviceReturn.h"
#include "bus/HeldCommands.h"
#include "bus/ProbeDecision.h"
#include "measure/Measurement.h"
#include "measure/Spectrum.h"
#include "platform/IniFile.h"
#include "protocol/ProtocolTypes.h"
#include "protocol/RxParser.h"
#include "protocol/SerialTrace.h"
#include "res/Language.h"
#include "serial/PortDiscovery.h"
#include "serial/SerialPort.h"

namespace kinetra {

// ---------------------------------------------------------------------------------
// Window messages that the program's own code sends to the main window.

inline constexpr unsigned WM_TX_FRAME = 0x464;        // WM_USER + 100: wParam frame bytes, lParam length
inline constexpr unsigned WM_SPECTRUM_REDRAW = 0x466; // WM_USER + 102
inline constexpr unsigned WM_SETTING_REPLY = 0x467;   // WM_USER + 103, posted
inline constexpr unsigned WM_PORT_LOST = 0x468;       // WM_USER + 104, posted: the port broke, device gone
inline constexpr unsigned WM_RX_WAITING = 0x469;      // WM_USER + 105, posted: blocks wait to be parsed
inline constexpr unsigned WM_RX_MODBUS = 0x674;       // a received block, Modbus protocols
inline constexpr unsigned WM_RX_68 = 0x675;           // a received block, 68 protocol

// Set in the lParam of WM_TX_FRAME, above the length, by the poll worker.
inline constexpr std::intptr_t kTxFromPollWorker = 0x10000;
// Set in the lParam of WM_TX_FRAME by the settings buttons: a command the gate would
// drop is held and written as soon as the line is free.
inline constexpr std::intptr_t kTxSettingsCommand = 0x20000;

// ---------------------------------------------------------------------------------
// Timers of the main window: ids and periods.

enum TimerId : int {
    kTimerProbe = 0,       // one shot: start-up probe
    kTimerRefresh = 1,     // value table and waveform
    kTimerRate = 2,        // rate tick, from window creation to exit
    kTimerAnswer = 3,      // one shot: answer timeout, restarted by every frame written
    kTimerTrace = 4,       // cursor readout, then trace flush
    kTimerModeCheck = 5,   // one shot: mode check after the probe request
    kTimerSpectrum = 6,    // spectrum analysis
    kTimerReconnect = 7,   // while the port is lost: looks for the device to come back
    kTimerHeldCommand = 8, // one shot: a held settings command could not be written in time
};

inline constexpr int kProbeDelayMs = 300;
inline constexpr int kRefreshPeriodMs = 300;
inline constexpr int kRatePeriodMs = 1000;
inline constexpr int kAnswerTimeoutMs = 300;
inline constexpr int kTracePeriodMs = 500;
inline constexpr int kModeCheckDelayMs = 200;
inline constexpr int kSpectrumPeriodMs = 500;
// A mode check that finds its probe unanswered looks again when the answer timer
// has run out.
inline constexpr int kModeCheckRetryMs = kAnswerTimeoutMs - kModeCheckDelayMs;
// A lost port is looked for this often: a file check, no busy loop.
inline constexpr int kReconnectCheckMs = 250;
// A settings command that waits for the line longer than this is given up, and the
// operator is told.
inline constexpr int kHeldCommandLimitMs = 2000;
// Poll period once a sensor has answered its probe.
inline constexpr std::uint8_t kAnswerPollPeriodMs = 200;
// The trace box holds this many characters before it starts over.
inline constexpr std::size_t kTraceBoxLimit = 65535;

// ---------------------------------------------------------------------------------
// Connection settings: the port's baud rates are the device's, in the same order;
// the parity list is N, E, O.

inline constexpr const auto& BaudTable = kDeviceBaudRates;
inline constexpr int kDefaultBaudIndex = kDefaultDeviceBaudIndex;
inline constexpr int kDefaultParityIndex = 0;
constexpr char ParityLetter(int index) {
    return kParityTexts[static_cast<std::size_t>(index)][0];
}

// A selected index of the baud or parity list; one outside the list (no selection,
// a stored index out of range) gives the first entry, so every lookup is valid.
int ValidBaudIndex(int index);
int ValidParityIndex(int index);

// The entries and initial selections of the port's baud (1004) and parity (1017)
// lists; the device's baud (1005) and parity (1024) lists get the same.
struct LineComboValues {
    std::vector<std::string> baudTexts;
    int baudSelection = kDefaultBaudIndex;
    std::vector<std::string> parityTexts;
    int paritySelection = kDefaultParityIndex;
};
LineComboValues FillLineCombos();

inline constexpr char kMessageCaption[] = "Message";
// A failed re-open after a baud or parity change says this in both languages.
inline constexpr char kReopenFailedText[] = "Serial port open failed";

// The box of a port that did not open: base (the open-failed text), then one line
// with the reason. Without permission (EACCES, EPERM) the line names the group that
// owns the device node and the command that adds the user to it; otherwise it is
// the system's text for err. err 0 adds nothing.
std::string OpenFailedText(const std::string& base, const std::string& path, int err, Language language);

// ---------------------------------------------------------------------------------
// What acquisition needs of the window.

// The widgets. Indexes are list entries; -1 means no selection.
class AcquisitionView {
public:
    virtual ~AcquisitionView() = default;

    // Port list 1003: replaces every entry (selecting none), selects one, and reads
    // the port to open (the selected entry's text, or a path the operator typed).
    virtual void setPortEntries(const std::vector<std::string>& paths) = 0;
    virtual void selectPortEntry(int index) = 0;
    virtual std::string portText() const = 0;

    // Baud list 1004 and parity list 1017.
    virtual int selectedBaudIndex() const = 0;
    virtual int selectedParityIndex() const = 0;
    virtual void selectBaudEntry(int index) = 0;
    virtual void selectParityEntry(int index) = 0;

    // Takes the text of the current-address box 1014 into m_strAddr and returns it.
    virtual std::string readCurrentAddress() = 0;

    virtual void setOpenButtonText(const std::string& text) = 0; // button 1001
    virtual void setModeEntry(int index) = 0;                    // Mode list 1020
    virtual void setModeLabel(const std::string& text) = 0;      // label 1041
    virtual void setRateLabel(const std::string& text) = 0;      // label 1022
    virtual void setMiscountLabel(const std::string& text) = 0;  // label 1023

    // Trace box 1015: its length in characters, append at the end, replace all.
    virtual std::size_t traceLength() const = 0;
    virtual void appendTrace(const std::string& text) = 0;
    virtual void replaceTrace(const std::string& text) = 0;

    // A box owned by the main window with an exclamation icon and an OK button;
    // returns when it is closed.
    virtual void showMessage(const std::string& text, const std::string& caption) = 0;

    // The chart and display parts of the window that acquisition drives.
    virtual void setDrawing(bool on) = 0;   // the chart's drawing flag
    virtual void attachPointLabels() = 0;   // at stop of acquisition
    virtual void refreshDisplay() = 0;      // timer 1: value table, then waveform
    virtual void updateCursorReadout() = 0; // timer 4, before the trace flush
    virtual void runSpectrumAnalysis() = 0; // timer 6

    // Descriptions of the port list's entries (adapter, serial number, by-id name),
    // one per entry, for their tooltips.
    virtual void setPortDescriptions(const std::vector<std::string>& texts) { (void)texts; }
    // A held settings command was given up (the operator has been told): it must
    // not stay pending.
    virtual void settingsCommandLost() {}
    // The box of a port that broke (error icon, OK); returns when it is closed.
    virtual void showPortError(const std::string& text, const std::string& caption) {
        showMessage(text, caption);
    }
    // The probe of a port the operator opened got no answer and no other port is left
    // to try: the window offers to search for the sensor.
    virtual void probeUnanswered() {}
};

// The window's timers by id: setting a running id restarts its period.
class TimerControl {
public:
    virtual ~TimerControl() = default;
    virtual void setTimer(int id, int periodMs) = 0;
    virtual void killTimer(int id) = 0;
    virtual bool isActive(int id) const = 0;
    // The clock of the timers, the one the engine stamps received blocks with.
    virtual std::chrono::steady_clock::time_point clockNow() const {
        return std::chrono::steady_clock::now();
    }
};

// The poll worker's pacing: resume (run) or pause it, with a period for its sleep.
class PollControl {
public:
    virtual ~PollControl() = default;
    virtual void setPolling(bool run, std::uint8_t periodMs) = 0;
};

// The port engine as acquisition uses it.
class PortEngine {
public:
    virtual ~PortEngine() = default;
    virtual bool SetupPort(const std::string& path, int baud, char parity) = 0;
    virtual bool StartMonitor() = 0;
    virtual bool QueueSend(const std::uint8_t* bytes, std::size_t length) = 0;
    virtual void ShutdownPort() = 0;
    // The system's error of the last SetupPort that could not open its port.
    virtual int OpenError() const { return 0; }
    // The port broke while monitored (or never opened): no port I/O until set up again.
    virtual bool Failed() const { return false; }
    // Parses, now, every block the monitor thread has read and not yet handed over.
    virtual void DeliverWaitingBlocks() {}
    // Whether, and when, the frame queued last was written to the line.
    virtual FrameWrite LastFrameWrite() const { return {}; }
};

// The program's serial engine with the window as the owner of its blocks.
class CSerialEngine : public PortEngine {
public:
    CSerialEngine(CSerialPort& port, SerialOwner& owner) : m_port(port), m_owner(owner) {}
    bool SetupPort(const std::string& path, int baud, char parity) override {
        return m_port.SetupPort(&m_owner, path, baud, parity);
    }
    bool StartMonitor() override { return m_port.StartMonitor(); }
    bool QueueSend(const std::uint8_t* bytes, std::size_t length) override {
        return m_port.QueueSend(bytes, length);
    }
    void ShutdownPort() override { m_port.ShutdownPort(); }
    int OpenError() const override { return m_port.OpenError(); }
    bool Failed() const override { return m_port.State() == CSerialPort::PortState::Failed; }
    void DeliverWaitingBlocks() override { m_owner.handleWaitingBlocks(); }
    FrameWrite LastFrameWrite() const override { return m_port.LastFrameWrite(); }

private:
    CSerialPort& m_port;
    SerialOwner& m_owner;
};

// The program-wide state acquisition works on; the window owns it.
struct AcquisitionShared {
    ProtocolState& protocol;
    RxContext& rx;
    RxCounters& counters;
    MeasurementState& measurement;
    SpectrumState& spectrum;
    SerialTrace& trace;
};

// ---------------------------------------------------------------------------------

class Acquisition {
public:
    Acquisition(const AcquisitionShared& shared, PortEngine& engine, AcquisitionView& view,
                TimerControl& timers, PollControl& poll, const CIniFile& ini, Language language,
                PortRoots roots = {});

    // --- connection -------------------------------------------------------------

    // Lists the ports into 1003 and selects the stored one (key "COM"); true when it
    // was found. Without any system port the fallback list is shown and nothing is
    // left to scan.
    bool FillPortList();
    // Start-up: opens the stored port when it was found, or else scans the list.
    void StartupConnect(bool storedPortFound);
    // The Open/Close button.
    void OnOpenClose();
    void StartAcquisition();
    void StopAcquisition();
    // Tries the untried entries, last first, until one opens.
    bool ScanPorts();
    void OnPortChange();
    void OnBaudChange();
    void OnParityChange();
    bool ReopenWithBaud(int baud);
    bool ReopenWithParity(char letter);

    // --- a port that vanished -----------------------------------------------------

    // The engine reported that the port broke (hang-up, I/O error, device gone)
    // while acquiring: acquisition stays on and waits for the same device (same
    // path, or the same by-id name) to come back. The wait begins at once; then the
    // box with text and caption is shown (none when text is empty). The box may stay
    // open while the device comes back and is opened again: closing it changes nothing.
    void OnPortLost(const std::string& text = {}, const std::string& caption = {});
    // Timer 7: opens the device again once it is back, with the same settings, and
    // resumes polling as it was (or runs the start-up probe again).
    void ReconnectCheck();
    bool waitingForDevice() const { return m_return.waiting(); }

    // --- transmit path (WM_TX_FRAME) ------------------------------------------------

    // Writes one request frame (length in the low 8 bits of lParam) and waits for
    // its answer; returns 1 when the frame was written, 0 when it was dropped.
    // lParam carries kTxFromPollWorker when the poll worker sent the frame.
    int OnTxFrame(const std::uint8_t* bytes, std::intptr_t lParam);
    // The read request of the selected protocol and model, through the transmit path.
    void SendReadRequest();
    // The line may be free (a block was parsed): writes a held settings command then.
    void LineFreed();
    // Before a received block is parsed: a block that arrived after the answer timer
    // ran out for the request outstanding meets the timed-out state, even when the
    // timer's expiry is handled later than the block.
    void BlockArriving(std::chrono::steady_clock::time_point arrival);
    bool holdingCommand() const { return !m_held.empty(); }

    // --- timers -----------------------------------------------------------------

    // Dispatches one expiry of the window's timers.
    void OnTimer(int id);
    void StartupProbe();  // timer 0
    void ModeCheck();     // timer 5
    void AnswerTimeout(); // timer 3, once the blocks that arrived in time are parsed
    void RateTick();      // timer 2
    void FlushTrace();    // timer 4, second step

    // --- state ------------------------------------------------------------------

    bool portOpen = false;        // from start to stop of acquisition; requests are written only then
    bool averageRate = false;     // the sensor is taken to stream on its own
    std::string m_rateText = "0"; // the measured output rate as shown in label 1022
    int m_portsLeft = 0;          // port-list entries the scan has not tried

    // The settings the port is (or is next) opened with.
    std::string selectedPort = StandardPortPath(kDeviceRoot, 0);
    int selectedBaud = BaudTable[kDefaultBaudIndex];
    char selectedParity = ParityLetter(kDefaultParityIndex);

    const std::vector<std::string>& portList() const { return m_ports; }
    // Where the port list comes from; its device folder holds the standard ports.
    const PortRoots& portRoots() const { return m_roots; }
    // The mode check is waiting for the probe's answer or its timeout.
    bool modeCheckWaiting() const { return m_probe.checkWaiting(); }

private:
    void ReadConnectionSettings();
    bool Reopen();
    void ReadLineSettings();
    int SelectedBaudIndex();
    int SelectedParityIndex();
    bool TryScan(const std::string& skip);
    void ShowAutoOutput();
    void ShowAnswerOutput();
    void BeginProbe();
    ProbeLine LineForProbe() const;
    void ProbeAnswered(ProbeVerdict verdict);
    void ProbeUnanswered();
    void ShowOpenFailed(const std::string& base);
    void WriteFrame(const std::uint8_t* bytes, std::size_t n);
    void HeldCommandExpired();
    void AnswerTimerExpired();
    void WaitForDevice();
    void StopWaitingForDevice();
    bool LineIdle() const;

    AcquisitionShared m_shared;
    PortEngine& m_engine;
    AcquisitionView& m_view;
    TimerControl& m_timers;
    PollControl& m_poll;
    const CIniFile& m_ini;
    PortRoots m_roots;

    Language m_language;
    std::string m_strOpen, m_strClose, m_strOpenFailed, m_strAnswerLabel, m_strAutoLabel, m_strWaiting,
        m_strCommandLost;

    std::vector<std::string> m_ports;
    bool m_scanning = false;    // the open port came from the start-up connection or the scan
    bool m_offerSearch = false; // the operator opened the port; its probe is not decided yet
    // The start-up probe and the mode check: timer 0 ends its listening, timer 5 runs
    // its mode check.
    ProbeDecision m_probe;

    // A lost port: where its device comes back (timer 7 looks), and the polling to
    // resume once it is back.
    DeviceReturn m_return;
    bool m_resumePolling = false;
    std::uint8_t m_resumePeriodMs = 0;
    bool m_resumeRefresh = false; // timer 1 ran when the port was lost

    // A settings command that waits for the line, written as soon as it is free: one
    // at most (a newer one replaces it), given up after kHeldCommandLimitMs (timer 8).
    HeldCommands<std::vector<std::uint8_t>> m_held{
        HeldCommandPolicy{true, std::chrono::milliseconds(kHeldCommandLimitMs)}};

    // The request outstanding and when its answer is due; its count of requests
    // tells an expiry that a newer request restarted the timer. Timer 3 runs while
    // the answer is awaited (the parsers stop it when the answer is complete).
    AnswerGate m_gate{std::chrono::milliseconds(kAnswerTimeoutMs)};
};

} // namespace kinetra
