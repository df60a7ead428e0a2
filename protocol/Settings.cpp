#include "protocol/Settings.h"

#include <charconv>

#include "protocol/FrameCodec.h"
#include "protocol/PollWorker.h"
#include "res/ControlIds.h"
#include "res/StringTable.h"

namespace kinetra {

namespace {

constexpr const char* kMessageCaption = "Message";

// Connect in answer mode polls every 100 ms.
constexpr std::uint8_t kConnectPollPeriodMs = 100;
// The largest address a new-address text may set; 255 is refused.
constexpr unsigned kMaxNewAddress = 254;

// pendingPhase of a freshly issued command: the 68 protocol waits for one short
// answer, Modbus writes every setting twice and waits for the first echo.
std::uint8_t FirstPhase(DeviceProtocol protocol) {
    return protocol == DeviceProtocol::Vexa68 ? 1 : 2;
}

// The parity list index whose Modbus parity code is code (N 1, E 0, O 2).
int ParityIndexOfCode(std::uint8_t code) {
    for (int i = 0; i < static_cast<int>(kParityTexts.size()); ++i)
        if (ModbusParityCode(i) == code) return i;
    return -1;
}

} // namespace

std::string ModeLabelText(OutputMode mode, Language language) {
    const int id = mode == OutputMode::AutoOutput ? kStrAutoOutput : kStrAnswerOutput;
    const char* name = loadString(id, language);
    return std::string(name ? name : "") + ":";
}

std::optional<std::uint8_t> ParseNewAddress(std::string_view text) {
    if (text.empty() || text.size() > 3) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > kMaxNewAddress) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

std::optional<std::uint8_t> AnswerPollPeriodMs(int frequencyIndex) {
    if (frequencyIndex <= 0 || frequencyIndex >= static_cast<int>(kOutputFrequencyTexts.size()))
        return std::nullopt;
    const std::string_view text = kOutputFrequencyTexts[static_cast<std::size_t>(frequencyIndex)];
    int hz = 0;
    std::from_chars(text.data(), text.data() + text.size(), hz);
    if (hz <= 0) return std::nullopt;
    return static_cast<std::uint8_t>(1000 / hz);
}

// ---------------------------------------------------------------------------------

DeviceSettings::DeviceSettings(ProtocolState& state, PollWorker& worker, SettingsHost& host,
                               std::string& strAddr, Language language)
    : m_state(state), m_worker(worker), m_host(host), m_strAddr(strAddr), m_language(language) {}

void DeviceSettings::ReadCurrentAddress(std::string_view currentAddrText) {
    m_strAddr = std::string(currentAddrText);
    const std::uint8_t before = m_state.deviceAddress.load();
    ParseDeviceAddress(m_state, m_strAddr);
    if (m_state.deviceAddress.load() != before) m_host.SetRxIdle();
}

void DeviceSettings::SetDeviceAddress(std::uint8_t address) {
    if (m_state.deviceAddress.exchange(address) != address) m_host.SetRxIdle();
}

// True when the command's frame was written.
bool DeviceSettings::Send(CommandKind kind, std::uint8_t value) {
    const std::optional<RequestFrame> frame = BuildRequest(
        m_state.protocol.load(), kind, m_state.deviceAddress.load(), value, m_state.model.load());
    return frame && m_host.SendFrame(frame->view());
}

// Sends the command once and makes it the pending one. Kind, phase and value are
// published together after the send, so the poll worker never repeats the old
// kind with the new value. While polling is active and an answer is outstanding
// the transmit path holds this first frame until the line is free.
void DeviceSettings::Issue(CommandKind kind, std::uint8_t value) {
    Send(kind, value);
    m_state.setPending({kind, FirstPhase(m_state.protocol.load()), value});
}

// Kind and phase go back to 0; the value stays (the Mode list may use it as the
// poll period).
void DeviceSettings::ClearPendingCommand() {
    m_state.setPending({CommandKind::None, 0, m_state.pendingValue()});
}

void DeviceSettings::ShowMode(OutputMode mode) {
    m_host.SetModeLabel(ModeLabelText(mode, m_language));
    m_state.outputMode.store(mode);
}

void DeviceSettings::OnModelChanged(int index) {
    if (index < 0 || index >= static_cast<int>(kModelNames.size())) return;
    const auto model = static_cast<SensorModel>(index);
    m_state.model.store(model);
    m_host.SetRxIdle();
    m_host.RebuildValueRows(model);
    const std::string_view name = kModelNames[static_cast<std::size_t>(index)];
    m_host.SetModelName(name);
    m_host.StoreModel(name);
}

void DeviceSettings::OnProtocolChanged(int index) {
    // The other parser must not take over a partial frame of this one.
    m_host.SetRxIdle();
    switch (index) {
    case 0:
        m_state.protocol.store(DeviceProtocol::Vexa68);
        m_host.ShowControl(IDC_SAVE, true);
        m_host.ShowControl(IDC_DEV_PARITY, false);
        m_host.ShowControl(IDC_DEV_PARITY_LABEL, false);
        m_host.ShowControl(IDC_SET_PARITY, false);
        break;
    case 1:
    case 2:
        m_state.protocol.store(static_cast<DeviceProtocol>(index));
        m_state.outputMode.store(OutputMode::AnswerOutput);
        m_host.SelectModeEntry(0);
        // Modbus address 0 is the broadcast address, which no sensor answers.
        if (m_state.deviceAddress.load() == 0) {
            SetDeviceAddress(1);
            m_host.SetCurrentAddressText("1");
        }
        m_host.ShowControl(IDC_SAVE, false);
        m_host.ShowControl(IDC_DEV_PARITY, true);
        m_host.ShowControl(IDC_DEV_PARITY_LABEL, true);
        m_host.ShowControl(IDC_SET_PARITY, true);
        break;
    default:
        m_state.protocol.store(DeviceProtocol::Vexa68);
        break;
    }
    m_host.StoreProtocol(index);
}

// The Mode list tells the host what the sensor does; nothing is sent to it.
void DeviceSettings::OnModeChanged(int index) {
    m_host.SetRxIdle();
    ClearPendingCommand();
    switch (index) {
    case 0:
        m_host.SetAverageRate(false);
        ShowMode(OutputMode::AnswerOutput); // polling resumes at Connect
        break;
    case 1:
        m_worker.SetPolling(false, m_state.pendingValue());
        m_host.SetAverageRate(true);
        ShowMode(OutputMode::AutoOutput);
        break;
    default:
        m_state.outputMode.store(OutputMode::AnswerOutput);
        break;
    }
}

void DeviceSettings::OnConnect(std::string_view currentAddrText) {
    m_host.SetRxIdle();
    ClearPendingCommand();
    ReadCurrentAddress(currentAddrText);
    if (m_state.outputMode.load() == OutputMode::AnswerOutput)
        m_worker.SetPolling(true, kConnectPollPeriodMs);
    else
        Send(CommandKind::Read, 0);
    m_host.StoreAddress(m_strAddr);
}

void DeviceSettings::SetBaud(std::string_view currentAddrText, int baudIndex) {
    ReadCurrentAddress(currentAddrText);
    if (baudIndex < 0 || baudIndex >= static_cast<int>(kDeviceBaudRates.size())) return;
    Issue(CommandKind::SetBaud, static_cast<std::uint8_t>(baudIndex));
}

void DeviceSettings::SetOutputRate(std::string_view currentAddrText, int frequencyIndex) {
    ReadCurrentAddress(currentAddrText);
    if (frequencyIndex < 0 || frequencyIndex >= static_cast<int>(kOutputFrequencyTexts.size())) return;
    const auto index = static_cast<std::uint8_t>(frequencyIndex);
    if (index == 0) {
        // The sensor is told to stream on its own; the host stops polling. A paused
        // worker repeats nothing, so a command the transmit path dropped (the port
        // is closed) changes nothing at all.
        if (!Send(CommandKind::SetOutputRate, 0)) return;
        m_state.setPending({CommandKind::SetOutputRate, FirstPhase(m_state.protocol.load()), 0});
        m_worker.SetPolling(false, 0);
        m_host.SetAverageRate(true);
        m_host.SelectModeEntry(1);
        ShowMode(OutputMode::AutoOutput);
    } else if (m_state.outputMode.load() == OutputMode::AutoOutput) {
        // The period has no effect until the next resume sets its own.
        m_worker.SetPolling(false, index);
        Issue(CommandKind::SetOutputRate, index);
    } else {
        // In answer mode the sensor's rate is the host's polling rate: nothing is
        // sent, the host polls faster or slower.
        const std::uint8_t period = *AnswerPollPeriodMs(frequencyIndex);
        m_state.setPending({CommandKind::None, 0, period});
        m_worker.SetPolling(true, period);
    }
}

void DeviceSettings::SetAddress(std::string_view currentAddrText, std::string_view newAddrText) {
    ReadCurrentAddress(currentAddrText);
    const std::optional<std::uint8_t> address = ParseNewAddress(newAddrText);
    if (!address) return; // refused silently: nothing sent, nothing pending changes
    m_strAddr = std::string(newAddrText);
    m_strSentAddr = m_strAddr;
    Issue(CommandKind::SetAddress, *address);
}

void DeviceSettings::SetParity(std::string_view currentAddrText, int parityIndex) {
    ReadCurrentAddress(currentAddrText);
    // The 68 protocol has no parity command: nothing is sent, but the command is
    // pending all the same (the button is hidden there).
    Issue(CommandKind::SetParity, ModbusParityCode(parityIndex));
}

void DeviceSettings::SaveSettings(std::string_view currentAddrText) {
    ReadCurrentAddress(currentAddrText);
    if (m_state.protocol.load() != DeviceProtocol::Vexa68)
        return; // Modbus sensors have no save command (the button is hidden)
    // The poll worker never repeats a save: one the transmit path dropped (the port
    // is closed) is not made pending, or it would hold every read back until Connect.
    if (Send(CommandKind::SaveSettings, 0))
        m_state.setPending({CommandKind::SaveSettings, 1, m_state.pendingValue()});
}

void DeviceSettings::OnSettingsAnswer() {
    const PendingCommand pending = m_state.pending();
    if (pending.phase == 2) {
        // Modbus, first echo: write the setting a second time; its echo confirms it.
        m_state.setPending({pending.kind, 1, pending.value});
        Send(pending.kind, pending.value);
        return;
    }
    if (pending.phase == 1) {
        ApplyConfirmed(pending);
        ClearPendingCommand();
    }
    // Also shown for an answer nobody waited for.
    const char* text = loadString(kStrOperationSuccess, m_language);
    m_host.ShowMessage(text ? text : "", kMessageCaption);
}

void DeviceSettings::OnCommandLost() {
    if (m_state.pending().phase != 0) ClearPendingCommand();
}

// The sensor took the setting; the host follows it. A port that fails to re-open
// has been reported by the window; the setting is confirmed all the same.
void DeviceSettings::ApplyConfirmed(const PendingCommand& confirmed) {
    switch (confirmed.kind) {
    case CommandKind::SetBaud:
        if (confirmed.value < kDeviceBaudRates.size()) {
            m_host.SelectPortBaud(confirmed.value);
            m_host.ReopenWithBaud(kDeviceBaudRates[confirmed.value]);
        }
        break;
    case CommandKind::SetAddress:
        // The text of the address that was sent: the current-address text may have
        // been read again since (a refused new address, the start of acquisition).
        SetDeviceAddress(confirmed.value);
        m_strAddr = m_strSentAddr;
        m_host.SetCurrentAddressText(m_strAddr);
        m_host.StoreAddress(m_strAddr);
        break;
    case CommandKind::SetParity:
        if (const int index = ParityIndexOfCode(confirmed.value); index >= 0) {
            m_host.SelectPortParity(index);
            m_host.ReopenWithParity(kParityTexts[static_cast<std::size_t>(index)][0]);
        }
        break;
    default: // SetOutputRate, SaveSettings: nothing further on the host side
        break;
    }
}

} // namespace kinetra
