// The device settings controls of the main window: the Model, Protocol and Mode
// lists and the current address with Connect, which tell the host how to talk to
// the sensor; the Set buttons for the sensor's baud rate, output frequency, bus
// address and (Modbus) parity and the Save button (68 protocol), which change the
// sensor's own settings; and the confirmation of those commands.
//
// A settings command goes: none -> sent (phase 1, or 2 in Modbus) -> in Modbus the
// first echo re-sends it (phase 1) -> the confirming answer applies it on the host
// side and shows "Operation successful !" (phase 0). It leaves the pending state
// only by confirmation, Connect, a change of the Mode list, or the answer-mode
// branch of Set output frequency; a new command replaces a pending one. While it
// is pending the poll worker repeats it instead of reading data.
//
// Everything here runs on the window's thread. The window calls each handler with
// what it reads from its controls and acts for it through SettingsHost.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/ProtocolTypes.h"
#include "res/Language.h"

namespace kinetra {

class PollWorker;

// What the settings handlers ask of the main window.
class SettingsHost {
public:
    virtual ~SettingsHost() = default;

    // Hands a request to the transmit path (WM_TX_FRAME from the window's thread) as
    // a settings command; false when the path dropped it (port closed). While an
    // answer is outstanding the path holds it and writes it once the line is free;
    // one that cannot be written in time is reported and comes back through
    // DeviceSettings::OnCommandLost.
    virtual bool SendFrame(std::span<const std::uint8_t> frame) = 0;
    // Receive state = RxIdle, with nothing collected.
    virtual void SetRxIdle() = 0;
    // The acquisition flag averageRate.
    virtual void SetAverageRate(bool on) = 0;
    // Selects an entry of the Mode list 1020 without running its change handler.
    virtual void SelectModeEntry(int index) = 0;
    // Text of the mode label 1041.
    virtual void SetModeLabel(std::string_view text) = 0;
    // Text of the current-address box 1014.
    virtual void SetCurrentAddressText(std::string_view text) = 0;
    // Shows or hides one control of the main window.
    virtual void ShowControl(int id, bool show) = 0;
    // Select an entry of the port's "Baud :" list 1004 or "Parity :" list 1017
    // without running their change handlers (the re-open below follows).
    virtual void SelectPortBaud(int index) = 0;
    virtual void SelectPortParity(int index) = 0;
    // Re-open the port with a new baud rate or parity letter; false (after the
    // window has reported it and stopped acquisition) when it does not open.
    virtual bool ReopenWithBaud(int baud) = 0;
    virtual bool ReopenWithParity(char letter) = 0;
    // Rebuilds the value table's row headings for the model.
    virtual void RebuildValueRows(SensorModel model) = 0;
    // The current model name (g_strModel).
    virtual void SetModelName(std::string_view name) = 0;
    // Configuration keys MODEL, PROTOCOL and ADDR.
    virtual void StoreModel(std::string_view name) = 0;
    virtual void StoreProtocol(int index) = 0;
    virtual void StoreAddress(std::string_view text) = 0;
    // A message box with an OK button, owned by the main window.
    virtual void ShowMessage(std::string_view text, std::string_view caption) = 0;
};

// The mode label's text: the mode's name (string 114 or 115) and a colon.
std::string ModeLabelText(OutputMode mode, Language language);

// The address a new-address text sets: one to three decimal digits with a value
// below 255 ("07" is 7). Anything else is refused: empty, longer than three
// characters, a non-digit, or 255 and above (255 cannot be set).
std::optional<std::uint8_t> ParseNewAddress(std::string_view text);

// The poll period in answer mode for entry i of the output-frequency list:
// 1000 / frequency in whole milliseconds; nullopt for entry 0 ("0") and for an
// index outside the list.
std::optional<std::uint8_t> AnswerPollPeriodMs(int frequencyIndex);

class DeviceSettings {
public:
    // strAddr: the window's m_strAddr, the current-address text as last read.
    DeviceSettings(ProtocolState& state, PollWorker& worker, SettingsHost& host, std::string& strAddr,
                   Language language);

    // m_strAddr = text of the current-address box; deviceAddress from it. Every Set
    // button, Save and Connect do this first, and so does the start of acquisition.
    // A new address sends the receive state back to hunting, as a change of model
    // or protocol does: a partial frame belongs to what it was started under.
    void ReadCurrentAddress(std::string_view currentAddrText);

    // Selection changes of the Model (1006), Protocol (1025) and Mode (1020) lists.
    void OnModelChanged(int index);
    void OnProtocolChanged(int index);
    void OnModeChanged(int index);
    // Connect (1026).
    void OnConnect(std::string_view currentAddrText);

    // The Set buttons and Save. Each first reads the current-address text.
    void SetBaud(std::string_view currentAddrText, int baudIndex);            // 1009, device "Baud:" index
    void SetOutputRate(std::string_view currentAddrText, int frequencyIndex); // 1011, "Fre.:" index
    void SetAddress(std::string_view currentAddrText, std::string_view newAddrText); // 1013, box 1012
    void SetParity(std::string_view currentAddrText, int parityIndex); // 1021, device "Parity:" index
    void SaveSettings(std::string_view currentAddrText);               // 1007

    // WM_SETTING_REPLY: a settings answer or write echo was accepted.
    void OnSettingsAnswer();

    // The transmit path gave up a command it held (the operator has been told): it
    // stops being pending, so no repetition holds the reads back.
    void OnCommandLost();

private:
    void Issue(CommandKind kind, std::uint8_t value);
    bool Send(CommandKind kind, std::uint8_t value);
    void ApplyConfirmed(const PendingCommand& confirmed);
    void ClearPendingCommand();
    void ShowMode(OutputMode mode);
    void SetDeviceAddress(std::uint8_t address);

    ProtocolState& m_state;
    PollWorker& m_worker;
    SettingsHost& m_host;
    std::string& m_strAddr;
    std::string m_strSentAddr; // new-address text of the last SetAddress sent
    Language m_language;
};

} // namespace kinetra
