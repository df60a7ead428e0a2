// The main window's side of the device settings: what the settings handlers ask of
// the window, and the window's handlers of the Model, Protocol and Mode lists, of
// Connect, the four Set buttons and Save, and of the settings reply.
#include "app/Kinetra.h"
#include "app/KinetraDlgSubsystems.h"

#include "measure/ValueTable.h"
#include "platform/MessageBox.h"
#include "res/ControlIds.h"

#include <QComboBox>
#include <QLabel>
#include <QSignalBlocker>

using namespace kinetra;

namespace {

// Builds the QString from the view's pointer and length, so the text need not be null-terminated.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The blocker keeps the combo from emitting its change signals while the index is set from code,
// so the selection reaches none of the window's list handlers; the signals are unblocked when the
// blocker leaves scope.
void selectQuietly(QComboBox* combo, int index) {
    const QSignalBlocker block(combo);
    combo->setCurrentIndex(index);
}

} // namespace

// Passes the frame's address as WPARAM and its length, with the kTxSettingsCommand flag ORed in,
// as LPARAM. The frame must stay valid until the window has handled the message; a nonzero result
// counts as sent.
bool CDlgSettingsLink::SendFrame(std::span<const std::uint8_t> frame) {
    return m_dlg.SendMessage(WM_TX_FRAME, reinterpret_cast<WPARAM>(frame.data()),
                             static_cast<LPARAM>(frame.size()) | kTxSettingsCommand) != 0;
}

// Resets the receive state that the window's Rx() returns.
void CDlgSettingsLink::SetRxIdle() {
    m_dlg.Rx().reset();
}

void CDlgSettingsLink::SetAverageRate(bool on) {
    m_dlg.Acq().averageRate = on;
}

void CDlgSettingsLink::SelectModeEntry(int index) {
    selectQuietly(m_dlg.m_comboMode, index);
}

void CDlgSettingsLink::SetModeLabel(std::string_view text) {
    if (auto* label = qobject_cast<QLabel*>(m_dlg.GetDlgItem(IDC_MODE_LABEL))) label->setText(qs(text));
}

void CDlgSettingsLink::SetCurrentAddressText(std::string_view text) {
    m_dlg.m_comboAddr->setEditText(qs(text));
}

void CDlgSettingsLink::ShowControl(int id, bool show) {
    if (QWidget* w = m_dlg.GetDlgItem(id)) w->setVisible(show);
}

void CDlgSettingsLink::SelectPortBaud(int index) {
    selectQuietly(m_dlg.m_comboBaud, index);
}

void CDlgSettingsLink::SelectPortParity(int index) {
    selectQuietly(m_dlg.m_comboParity, index);
}

bool CDlgSettingsLink::ReopenWithBaud(int baud) {
    return m_dlg.Acq().ReopenWithBaud(baud);
}

bool CDlgSettingsLink::ReopenWithParity(char letter) {
    return m_dlg.Acq().ReopenWithParity(letter);
}

// The global language number is cast to Language; the rows use the unit of the current
// measurement.
void CDlgSettingsLink::RebuildValueRows(SensorModel model) {
    m_dlg.ValueTable().RebuildRows(static_cast<Language>(g_nLanguage), model, m_dlg.Measurement().unit);
}

void CDlgSettingsLink::SetModelName(std::string_view name) {
    // The global is set before the data log is told, so the log sees the new name.
    g_strModel = std::string(name);
    m_dlg.DataLogModelChanged(); // the data file names carry it
}

void CDlgSettingsLink::StoreModel(std::string_view name) {
    storeModel(m_dlg.m_iniFile, name);
}

void CDlgSettingsLink::StoreProtocol(int index) {
    storeProtocol(m_dlg.m_iniFile, index);
}

void CDlgSettingsLink::StoreAddress(std::string_view text) {
    storeAddress(m_dlg.m_iniFile, text);
}

void CDlgSettingsLink::ShowMessage(std::string_view text, std::string_view caption) {
    MessageBox(&m_dlg, qs(text), qs(caption), MB_OK);
}

// ---------------------------------------------------------------------------------
// The window's settings handlers

void CKinetraDlg::OnModelChange(int index) {
    m_subsystems->settings.OnModelChanged(index);
}

void CKinetraDlg::OnProtocolChange(int index) {
    m_subsystems->settings.OnProtocolChanged(index);
}

void CKinetraDlg::OnModeChange(int index) {
    m_subsystems->settings.OnModeChanged(index);
}

// The current address is read once from the address combo's text and passed to every command. The
// Set buttons pass the index of their list, except Set Address, which passes the new address as
// text. An unknown id does nothing.
void CKinetraDlg::OnSettingsCommand(int id) {
    DeviceSettings& s = m_subsystems->settings;
    const std::string addr = m_comboAddr->currentText().toStdString();
    switch (id) {
    case IDC_CONNECT:
        s.OnConnect(addr);
        break;
    case IDC_SET_BAUD:
        s.SetBaud(addr, m_comboDevBaud->currentIndex());
        break;
    case IDC_SET_RATE:
        s.SetOutputRate(addr, m_comboDevRate->currentIndex());
        break;
    case IDC_SET_ADDR:
        s.SetAddress(addr, m_comboDevAddr->currentText().toStdString());
        break;
    case IDC_SET_PARITY:
        s.SetParity(addr, m_comboDevParity->currentIndex());
        break;
    case IDC_SAVE:
        s.SaveSettings(addr);
        break;
    default:
        break;
    }
}
