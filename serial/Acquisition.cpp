#include "serial/Acquisition.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protocol/FrameCodec.h"
#include "res/StringTable.h"

namespace kinetra {

namespace {

constexpr int kModeEntryAnswer = 0;
constexpr int kModeEntryAuto = 1;

// The window's probe: listen 300 ms, the mode check 200 ms after the probe request,
// and a check that finds the answer still awaited looks again when its time is up.
ProbeTiming WindowProbeTiming() {
    ProbeTiming t;
    t.listen = std::chrono::milliseconds(kProbeDelayMs);
    t.modeCheck = std::chrono::milliseconds(kModeCheckDelayMs);
    t.retry = std::chrono::milliseconds(kModeCheckRetryMs);
    // A frame that came and went while listening is no sign: the mode check counts it.
    t.framesWhileListening = false;
    return t;
}

int TimerMs(std::chrono::steady_clock::duration d) {
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(d).count());
}

std::string LoadText(int id, Language language) {
    const char* text = loadString(id, language);
    return text ? text : "";
}

void ReplaceAll(std::string& text, std::string_view key, std::string_view value) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
}

// The name of the group that owns path, or its number when it has no name; empty
// when path cannot be examined.
std::string OwningGroup(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
    group g{};
    group* found = nullptr;
    if (::getgrgid_r(st.st_gid, &g, buf.data(), buf.size(), &found) == 0 && found && found->gr_name)
        return found->gr_name;
    return std::to_string(st.st_gid);
}

} // namespace

std::string OpenFailedText(const std::string& base, const std::string& path, int err, Language language) {
    if (err == 0) return base;
    std::string line;
    const std::string group = err == EACCES || err == EPERM ? OwningGroup(path) : std::string();
    if (!group.empty()) {
        line = LoadText(kStrOpenNoPermission, language);
        ReplaceAll(line, "{group}", group);
    } else {
        char buf[128];
        line = LoadText(kStrOpenReason, language);
        // The GNU strerror_r gives the text, in buf or a static string.
        ReplaceAll(line, "{reason}", ::strerror_r(err, buf, sizeof buf));
    }
    ReplaceAll(line, "{path}", path);
    return base + "\n" + line;
}

int ValidBaudIndex(int index) {
    return index >= 0 && index < static_cast<int>(BaudTable.size()) ? index : 0;
}

int ValidParityIndex(int index) {
    return index >= 0 && index < static_cast<int>(kParityTexts.size()) ? index : 0;
}

LineComboValues FillLineCombos() {
    LineComboValues v;
    for (int baud : BaudTable)
        v.baudTexts.push_back(std::to_string(baud));
    for (std::string_view letter : kParityTexts)
        v.parityTexts.emplace_back(letter);
    return v;
}

Acquisition::Acquisition(const AcquisitionShared& shared, PortEngine& engine, AcquisitionView& view,
                         TimerControl& timers, PollControl& poll, const CIniFile& ini, Language language,
                         PortRoots roots)
    : m_shared(shared), m_engine(engine), m_view(view), m_timers(timers), m_poll(poll), m_ini(ini),
      m_roots(std::move(roots)), m_language(language), m_strOpen(LoadText(kStrOpen, language)),
      m_strClose(LoadText(kStrClose, language)), m_strOpenFailed(LoadText(kStrPortOpenFailed, language)),
      m_strAnswerLabel(LoadText(kStrAnswerOutput, language) + ":"),
      m_strAutoLabel(LoadText(kStrAutoOutput, language) + ":"),
      m_strWaiting(LoadText(kStrWaitingForDevice, language)),
      m_strCommandLost(LoadText(kStrCommandNotSent, language)), m_probe(WindowProbeTiming()),
      m_return(std::chrono::milliseconds(kReconnectCheckMs), m_roots) {}

// ---------------------------------------------------------------------------------
// Connection

bool Acquisition::FillPortList() {
    const std::string stored = readStoredPort(m_ini, m_roots.dev);
    m_ports = ListSerialPorts(m_roots, stored);
    m_portsLeft = static_cast<int>(m_ports.size());
    m_scanning = false;

    if (m_ports.empty()) {
        m_ports = FallbackPortList(m_roots);
        m_view.setPortEntries(m_ports);
        m_view.selectPortEntry(0);
        return false;
    }
    // A stored link to a listed device (a /dev/serial/by-id name) stands in the list
    // in the device's place: it is what opens, and what is stored again.
    int found = -1;
    for (std::size_t i = 0; i < m_ports.size() && found < 0; ++i) {
        if (SamePort(m_ports[i], stored)) {
            m_ports[i] = stored;
            found = static_cast<int>(i);
        }
    }
    m_view.setPortEntries(m_ports);
    std::vector<std::string> descriptions;
    descriptions.reserve(m_ports.size());
    for (const std::string& path : m_ports)
        descriptions.push_back(PortDescriptionText(path, DescribePort(m_roots, path)));
    m_view.setPortDescriptions(descriptions);
    m_view.selectPortEntry(found >= 0 ? found : static_cast<int>(m_ports.size()) - 1);
    return found >= 0;
}

void Acquisition::StartupConnect(bool storedPortFound) {
    if (storedPortFound) {
        OnOpenClose();
        // A silent sensor on the stored port lets the mode check go on scanning; the
        // operator did not ask for this port, so no search is offered for it.
        m_scanning = portOpen;
        m_offerSearch = false;
    } else if (m_portsLeft != 0) {
        ScanPorts();
    }
}

int Acquisition::SelectedBaudIndex() {
    const int shown = m_view.selectedBaudIndex();
    const int index = ValidBaudIndex(shown);
    if (index != shown) m_view.selectBaudEntry(index);
    return index;
}

int Acquisition::SelectedParityIndex() {
    const int shown = m_view.selectedParityIndex();
    const int index = ValidParityIndex(shown);
    if (index != shown) m_view.selectParityEntry(index);
    return index;
}

void Acquisition::ReadLineSettings() {
    selectedBaud = BaudTable[static_cast<std::size_t>(SelectedBaudIndex())];
    selectedParity = ParityLetter(SelectedParityIndex());
}

void Acquisition::ReadConnectionSettings() {
    selectedPort = m_view.portText();
    ReadLineSettings();
}

void Acquisition::OnOpenClose() {
    ReadConnectionSettings();
    m_scanning = false;
    if (portOpen) {
        StopAcquisition();
        return;
    }
    if (m_engine.SetupPort(selectedPort, selectedBaud, selectedParity)) {
        StartAcquisition();
        m_offerSearch = true; // until this opening's probe is decided
    } else {
        ShowOpenFailed(m_strOpenFailed);
    }
}

void Acquisition::ShowOpenFailed(const std::string& base) {
    m_view.showMessage(OpenFailedText(base, selectedPort, m_engine.OpenError(), m_language), kMessageCaption);
}

void Acquisition::StartAcquisition() {
    ParseDeviceAddress(m_shared.protocol, m_view.readCurrentAddress());
    m_shared.rx.state = RxState::RxIdle;
    portOpen = true;
    m_view.setOpenButtonText(m_strClose);
    m_view.setDrawing(true);
    m_timers.setTimer(kTimerRefresh, kRefreshPeriodMs);
    m_timers.setTimer(kTimerSpectrum, kSpectrumPeriodMs);
    m_engine.StartMonitor();
    averageRate = false;
    m_shared.rx.state = RxState::RxIdle;
    // The mode check reads the frames counted since the port opened: answers that
    // came before a Close in the same second are no sign that the sensor streams.
    m_shared.counters.m_frameCount = 0;
    m_return.follow(selectedPort);
    BeginProbe();
    m_timers.setTimer(kTimerTrace, kTracePeriodMs);
}

void Acquisition::StopAcquisition() {
    m_engine.ShutdownPort();
    StopWaitingForDevice();
    m_held.dropAll();
    m_timers.killTimer(kTimerHeldCommand);
    portOpen = false;
    m_scanning = false;
    m_offerSearch = false;
    m_probe.cancel();
    m_view.setOpenButtonText(m_strOpen);
    m_timers.killTimer(kTimerTrace);
    m_view.setDrawing(false);
    m_timers.killTimer(kTimerRefresh);
    m_timers.killTimer(kTimerProbe);
    freezeHistory(m_shared.measurement);
    // Pausing keeps the worker's period as it is.
    m_poll.setPolling(false, m_shared.protocol.pollPeriodMs.load());
    m_view.attachPointLabels();
}

bool Acquisition::ScanPorts() {
    return TryScan({});
}

// skip: a port whose sensor stayed silent just now is not tried again.
bool Acquisition::TryScan(const std::string& skip) {
    ReadLineSettings();
    while (m_portsLeft > 0) {
        --m_portsLeft;
        const std::string& entry = m_ports[static_cast<std::size_t>(m_portsLeft)];
        if (!skip.empty() && SamePort(entry, skip)) continue;
        m_view.selectPortEntry(m_portsLeft);
        selectedPort = entry;
        if (m_engine.SetupPort(selectedPort, selectedBaud, selectedParity)) {
            StartAcquisition();
            m_scanning = true;
            return true;
        }
    }
    return false;
}

void Acquisition::OnPortChange() {
    if (!portOpen) return;
    m_scanning = false;
    selectedPort = m_view.portText();
    if (m_return.waiting()) {
        // Waiting for a lost port: wait for this one instead.
        m_return.follow(selectedPort);
        ReconnectCheck();
        return;
    }
    m_engine.ShutdownPort();
    if (m_engine.SetupPort(selectedPort, selectedBaud, selectedParity)) {
        m_engine.StartMonitor();
        m_return.follow(selectedPort);
    } else {
        StopAcquisition();
        ShowOpenFailed(m_strOpenFailed);
    }
}

bool Acquisition::ReopenWithBaud(int baud) {
    selectedBaud = baud;
    return Reopen();
}

bool Acquisition::ReopenWithParity(char letter) {
    selectedParity = letter;
    return Reopen();
}

// Opens the port again with the current connection settings; a port that does not
// open ends acquisition and is reported.
bool Acquisition::Reopen() {
    if (m_return.waiting()) {
        // The port is lost: the new settings apply when it is opened again.
        ReconnectCheck();
        return true;
    }
    m_engine.ShutdownPort();
    if (m_engine.SetupPort(selectedPort, selectedBaud, selectedParity)) {
        m_engine.StartMonitor();
        return true;
    }
    StopAcquisition();
    ShowOpenFailed(kReopenFailedText);
    return false;
}

// ---------------------------------------------------------------------------------
// A port that vanished

void Acquisition::OnPortLost(const std::string& text, const std::string& caption) {
    WaitForDevice();
    // Last: the box may stay open while the device comes back, and nothing waits on it.
    if (!text.empty()) m_view.showPortError(text, caption);
}

void Acquisition::WaitForDevice() {
    // A report that comes after Close, or after the port was opened anew, is old news.
    if (!portOpen || m_return.waiting() || !m_engine.Failed()) return;
    m_return.lookFrom(m_timers.clockNow());
    m_resumePolling = m_shared.protocol.pollingActive.load();
    m_resumePeriodMs = m_shared.protocol.pollPeriodMs.load();
    // Nothing is asked of a device that is not there: no requests, no trace.
    m_poll.setPolling(false, m_resumePeriodMs);
    m_engine.ShutdownPort();
    m_timers.killTimer(kTimerProbe);
    m_timers.killTimer(kTimerModeCheck);
    m_timers.killTimer(kTimerAnswer);
    m_probe.cancel();
    m_shared.rx.state = RxState::RxIdle;
    // Nothing arrives meanwhile: the display is not refreshed for nothing.
    m_resumeRefresh = m_timers.isActive(kTimerRefresh);
    m_timers.killTimer(kTimerRefresh);
    m_view.setModeLabel(m_strWaiting);
    m_timers.setTimer(kTimerReconnect, TimerMs(m_return.every()));
}

void Acquisition::StopWaitingForDevice() {
    if (!m_return.waiting()) return;
    m_return.stop();
    m_timers.killTimer(kTimerReconnect);
    const bool autoOutput = m_shared.protocol.outputMode.load() == OutputMode::AutoOutput;
    m_view.setModeLabel(autoOutput ? m_strAutoLabel : m_strAnswerLabel);
}

void Acquisition::ReconnectCheck() {
    if (!m_return.waiting()) return;
    // The same device: its path, or the by-id name it had, which follows the adapter
    // to another ttyUSB number.
    const std::string path = m_return.look(m_timers.clockNow(), selectedPort);
    if (path.empty()) return;
    // A node that has just appeared may not be open to us yet (its permissions are
    // set a moment later): the next check tries again.
    if (!m_engine.SetupPort(path, selectedBaud, selectedParity)) return;
    m_engine.StartMonitor();
    StopWaitingForDevice();
    if (m_resumeRefresh) m_timers.setTimer(kTimerRefresh, kRefreshPeriodMs);
    m_shared.rx.state = RxState::RxIdle;
    if (m_resumePolling) {
        m_poll.setPolling(true, m_resumePeriodMs);
    } else {
        // The output mode was not known yet, or the sensor streams: find out again.
        averageRate = false;
        BeginProbe();
    }
    LineFreed();
}

void Acquisition::OnBaudChange() {
    if (!portOpen) return;
    if (ReopenWithBaud(BaudTable[static_cast<std::size_t>(SelectedBaudIndex())])) SendReadRequest();
}

void Acquisition::OnParityChange() {
    if (!portOpen) return;
    if (ReopenWithParity(ParityLetter(SelectedParityIndex()))) SendReadRequest();
}

// ---------------------------------------------------------------------------------
// Transmit path

bool Acquisition::LineIdle() const {
    const RxState state = m_shared.rx.state;
    return state == RxState::RxIdle || state == RxState::RxTimedOut;
}

int Acquisition::OnTxFrame(const std::uint8_t* bytes, std::intptr_t lParam) {
    const std::size_t n = static_cast<std::size_t>(lParam) & 0xFF;
    const bool fromWorker = (lParam & kTxFromPollWorker) != 0;
    const bool polling = m_shared.protocol.pollingActive.load();
    // The gate: while the worker polls, one request at most is outstanding; one that
    // falls due before the answer or its timeout is skipped, not queued.
    const bool gateClosed = polling && !LineIdle();
    if ((lParam & kTxSettingsCommand) != 0 && portOpen && n != 0 && bytes != nullptr &&
        (gateClosed || m_return.waiting() || !m_held.empty())) {
        // A settings command is not skipped: it waits for the line (the answer, or
        // its timeout) and goes first then. A newer command replaces the one held,
        // so an older one never follows it.
        const auto now = m_timers.clockNow();
        m_held.hold(std::vector<std::uint8_t>(bytes, bytes + n), now);
        m_timers.setTimer(kTimerHeldCommand, TimerMs(m_held.nextExpiry() - now));
        return 1;
    }
    if (gateClosed) return 0;
    // A worker's request still on its way when the worker was paused is not written:
    // a paused worker sends nothing, and its frame would replace the command of the
    // button that paused it while that command still waits in the send buffer.
    if (fromWorker && !polling) return 0;
    // A held settings command goes before the worker's next request.
    if (fromWorker && !m_held.empty()) return 0;
    if (!portOpen || m_return.waiting()) return 0;
    if (n == 0 || bytes == nullptr) return 0; // nothing to write and no answer to wait for
    WriteFrame(bytes, n);
    return 1;
}

void Acquisition::WriteFrame(const std::uint8_t* bytes, std::size_t n) {
    m_engine.QueueSend(bytes, n);
    m_shared.trace.appendLine("Tx: ", bytes, n);
    m_shared.rx.state = RxState::RxAwaiting;
    m_gate.requested(m_timers.clockNow());
    m_timers.setTimer(kTimerAnswer, kAnswerTimeoutMs);
}

void Acquisition::BlockArriving(std::chrono::steady_clock::time_point arrival) {
    // The parsers stop the answer timer when the answer is complete: while it runs,
    // the request is still outstanding.
    if (!m_timers.isActive(kTimerAnswer)) return;
    m_gate.update(m_engine.LastFrameWrite(), m_timers.clockNow(), false);
    if (m_gate.late(arrival)) AnswerTimeout();
}

void Acquisition::LineFreed() {
    if (m_held.empty() || !portOpen || m_return.waiting() || !LineIdle()) return;
    const std::vector<std::uint8_t> frame = *m_held.take();
    m_timers.killTimer(kTimerHeldCommand);
    WriteFrame(frame.data(), frame.size());
}

void Acquisition::HeldCommandExpired() {
    m_timers.killTimer(kTimerHeldCommand);
    const auto now = m_timers.clockNow();
    if (m_held.expire(now).empty()) {
        // Fired before its time: the command held waits for the rest of it.
        if (!m_held.empty())
            m_timers.setTimer(kTimerHeldCommand, std::max(1, TimerMs(m_held.nextExpiry() - now)));
        return;
    }
    m_view.settingsCommandLost();
    m_view.showMessage(m_strCommandLost, kMessageCaption);
}

void Acquisition::SendReadRequest() {
    const ProtocolState& p = m_shared.protocol;
    const auto frame =
        BuildRequest(p.protocol.load(), CommandKind::Read, p.deviceAddress.load(), 0, p.model.load());
    if (frame) OnTxFrame(frame->data(), frame->size);
}

// ---------------------------------------------------------------------------------
// Timer jobs

void Acquisition::OnTimer(int id) {
    switch (id) {
    case kTimerProbe:
        StartupProbe();
        break;
    case kTimerRefresh:
        m_view.refreshDisplay();
        break;
    case kTimerRate:
        RateTick();
        break;
    case kTimerAnswer:
        AnswerTimerExpired();
        break;
    case kTimerTrace:
        m_view.updateCursorReadout();
        FlushTrace();
        break;
    case kTimerModeCheck:
        ModeCheck();
        break;
    case kTimerSpectrum:
        m_view.runSpectrumAnalysis();
        break;
    case kTimerReconnect:
        ReconnectCheck();
        break;
    case kTimerHeldCommand:
        HeldCommandExpired();
        break;
    default:
        break;
    }
}

void Acquisition::ShowAutoOutput() {
    averageRate = true;
    m_view.setModeEntry(kModeEntryAuto);
    m_shared.protocol.outputMode = OutputMode::AutoOutput;
    m_view.setModeLabel(m_strAutoLabel);
}

void Acquisition::ShowAnswerOutput() {
    averageRate = false;
    m_view.setModeEntry(kModeEntryAnswer);
    m_shared.protocol.outputMode = OutputMode::AnswerOutput;
    m_view.setModeLabel(m_strAnswerLabel);
}

void Acquisition::BeginProbe() {
    m_timers.setTimer(kTimerProbe, TimerMs(m_probe.start(m_timers.clockNow())));
}

ProbeLine Acquisition::LineForProbe() const {
    const RxState state = m_shared.rx.state;
    ProbeLine line;
    line.midFrame = state == RxState::RxHeader || state == RxState::RxData || state == RxState::RxShort;
    // A timed-out state is no frame: at the end of the listening it is the answer
    // timer of a request written before the port was last closed.
    line.awaiting = state == RxState::RxAwaiting;
    line.timedOut = state == RxState::RxTimedOut;
    // Counted since the port opened (or the last rate tick).
    line.frames = static_cast<std::uint64_t>(std::max(0, m_shared.counters.m_frameCount));
    return line;
}

void Acquisition::StartupProbe() {
    m_timers.killTimer(kTimerProbe);
    if (m_shared.protocol.pollingActive.load()) {
        m_probe.cancel();
        return;
    }
    const ProbeDecision::Step step = m_probe.look(m_timers.clockNow(), LineForProbe());
    if (step.action == ProbeDecision::Action::Decided) {
        // Bytes of a frame are arriving unasked: the sensor streams on its own.
        ShowAutoOutput();
        return;
    }
    if (step.action != ProbeDecision::Action::SendProbe) return;
    ShowAnswerOutput();
    SendReadRequest();
    m_timers.setTimer(kTimerModeCheck, TimerMs(step.wait));
}

// The probe counts as answered once a frame has come or is arriving. Until the
// answer or the answer timeout, the check waits; a silent sensor is never taken for
// one that answers, and its port settings are not stored.
void Acquisition::ModeCheck() {
    m_timers.killTimer(kTimerModeCheck);
    if (!portOpen) return; // acquisition stopped since the probe

    const ProbeDecision::Step step = m_probe.look(m_timers.clockNow(), LineForProbe());
    if (step.action == ProbeDecision::Action::Wait) {
        m_timers.setTimer(kTimerModeCheck, TimerMs(step.wait));
        return;
    }
    if (step.action != ProbeDecision::Action::Decided) return;
    if (step.verdict == ProbeVerdict::Unanswered)
        ProbeUnanswered();
    else
        ProbeAnswered(step.verdict);
}

void Acquisition::ProbeAnswered(ProbeVerdict verdict) {
    storeLineSettings(m_ini, selectedPort, SelectedBaudIndex(), SelectedParityIndex());
    if (verdict == ProbeVerdict::Streaming) {
        // More than one data frame since the last tick: it streams.
        ShowAutoOutput();
    } else {
        ShowAnswerOutput();
        m_poll.setPolling(true, kAnswerPollPeriodMs);
    }
    m_scanning = false;
    m_offerSearch = false;
}

void Acquisition::ProbeUnanswered() {
    if (m_scanning && m_portsLeft > 0) {
        // Go on with the next port of the start-up scan.
        const std::string silent = selectedPort;
        m_engine.ShutdownPort();
        if (!TryScan(silent)) StopAcquisition();
        return;
    }
    // Nothing left to try: stay here in answer mode and keep asking.
    m_scanning = false;
    ShowAnswerOutput();
    m_poll.setPolling(true, kAnswerPollPeriodMs);
    // The search is offered once, for a port the operator opened (Open or Use); the
    // start-up connection and scan end quietly on a port that has nothing attached.
    if (std::exchange(m_offerSearch, false)) m_view.probeUnanswered();
}

// The window's thread may get to the expiry before the blocks that came in time:
// those are parsed first, and the answer they complete is kept.
void Acquisition::AnswerTimerExpired() {
    const std::uint64_t requests = m_gate.requests();
    m_engine.DeliverWaitingBlocks();
    if (m_gate.requests() != requests) return; // a newer request restarted the timer
    if (!m_timers.isActive(kTimerAnswer)) return;
    // The timer started when the request was queued; its answer time counts from
    // when the engine wrote it. A request written late still has its time.
    const auto now = m_timers.clockNow();
    m_gate.update(m_engine.LastFrameWrite(), now, true);
    if (!m_gate.expired(now)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_gate.deadline() - now);
        m_timers.setTimer(kTimerAnswer, static_cast<int>(std::max<std::int64_t>(1, left.count())));
        return;
    }
    AnswerTimeout();
}

void Acquisition::AnswerTimeout() {
    m_timers.killTimer(kTimerAnswer);
    m_gate.close();
    // A partly received frame is abandoned; the next request may pass the gate.
    m_shared.rx.state = RxState::RxTimedOut;
    LineFreed();
}

void Acquisition::RateTick() {
    RxCounters& c = m_shared.counters;
    const unsigned frames = c.m_frameCount > 0 ? static_cast<unsigned>(c.m_frameCount) : 0u;
    if (rateUpdate(m_shared.spectrum, frames, averageRate).clearErrorCount) c.resetErrors();
    char text[16];
    std::snprintf(text, sizeof text, "%d", static_cast<int>(m_shared.spectrum.outputRate));
    m_rateText = text;
    m_view.setRateLabel(m_rateText);
    m_view.setMiscountLabel(c.m_errorText);
    c.m_frameCount = 0;
}

void Acquisition::FlushTrace() {
    if (m_shared.trace.empty()) return;
    const std::string text = m_shared.trace.take();
    if (m_view.traceLength() < kTraceBoxLimit)
        m_view.appendTrace(text);
    else
        m_view.replaceTrace(text); // the box is full: it starts over with the newest text
}

} // namespace kinetra
