// The main window's subsystems: their creation, the filling of the
// connection and settings lists, the wiring of the controls to their handlers, and
// the orderly end of the poll worker and the port.
#include "app/KinetraDlgSubsystems.h"

#include "app/Kinetra.h"
#include "app/PortPathEdit.h"
#include "measure/ChartViews.h"
#include "measure/ValueTable.h"
#include "res/ControlIds.h"
#include "res/StringTable.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPushButton>

using namespace kinetra;

namespace {

constexpr const char* kAddressStart = "0"; // both address boxes start with this text

// Buttons whose click goes through OnCommand.
constexpr int kCommandButtons[] = {IDC_OPEN,     IDC_SAVE,       IDC_SET_BAUD, IDC_SET_RATE,
                                   IDC_SET_ADDR, IDC_SET_PARITY, IDC_CONNECT};

void fill(QComboBox* combo, const QStringList& entries, int selection) {
    if (combo == nullptr) return;
    const QSignalBlocker block(combo);
    combo->clear();
    combo->addItems(entries);
    combo->setCurrentIndex(selection);
}

template <typename Texts> QStringList toList(const Texts& texts) {
    QStringList out;
    for (const auto& t : texts)
        out << QString::fromUtf8(std::string_view(t).data(),
                                 static_cast<qsizetype>(std::string_view(t).size()));
    return out;
}

} // namespace

CKinetraDlg::Subsystems::Subsystems(CKinetraDlg& dlg, PortRoots roots)
    : link(dlg), view(dlg), settingsLink(dlg), engine(port, link),
      parser(rx, counters, measurement, protocol, trace, link),
      acquisition(AcquisitionShared{protocol, rx, counters, measurement, spectrum, trace}, engine, view, link,
                  link, dlg.m_iniFile, resourceLanguage(), std::move(roots)),
      poller(protocol, [this](std::span<const std::uint8_t> frame) { link.transmit(frame); }),
      settings(protocol, poller, settingsLink, dlg.m_strAddr, resourceLanguage()) {}

ProtocolState& CKinetraDlg::Protocol() {
    return m_subsystems->protocol;
}
RxContext& CKinetraDlg::Rx() {
    return m_subsystems->rx;
}
RxCounters& CKinetraDlg::Counters() {
    return m_subsystems->counters;
}
SerialTrace& CKinetraDlg::Trace() {
    return m_subsystems->trace;
}
MeasurementState& CKinetraDlg::Measurement() {
    return m_subsystems->measurement;
}
SpectrumState& CKinetraDlg::Spectrum() {
    return m_subsystems->spectrum;
}
CSerialPort& CKinetraDlg::SerialPort() {
    return m_subsystems->port;
}
RxParser& CKinetraDlg::Parser() {
    return m_subsystems->parser;
}
Acquisition& CKinetraDlg::Acq() {
    return m_subsystems->acquisition;
}
PollWorker& CKinetraDlg::Poller() {
    return m_subsystems->poller;
}
DeviceSettings& CKinetraDlg::Settings() {
    return m_subsystems->settings;
}

// Host and device baud and parity lists, the two address texts, then the model,
// protocol, mode and output-frequency lists.
void CKinetraDlg::FillLists() {
    const LineComboValues line = FillLineCombos();
    for (QComboBox* baud : {m_comboBaud, m_comboDevBaud})
        fill(baud, toList(line.baudTexts), line.baudSelection);
    for (QComboBox* parity : {m_comboParity, m_comboDevParity})
        fill(parity, toList(line.parityTexts), line.paritySelection);
    for (QComboBox* addr : {m_comboAddr, m_comboDevAddr})
        addr->setEditText(QString::fromLatin1(kAddressStart));

    fill(m_comboModel, toList(g_strModelNames), 0);
    fill(m_comboProtocol, toList(kProtocolNames), 0);
    fill(m_comboMode, {loadResString(kStrAnswerOutput), loadResString(kStrAutoOutput)}, 0);
    fill(m_comboDevRate, toList(kOutputFrequencyTexts), 0);

    // The port list also takes a typed device path (a pseudo-terminal, a link); a
    // long one shows its end.
    if (dynamic_cast<CPortPathEdit*>(m_comboCom->lineEdit()) == nullptr)
        m_comboCom->setLineEdit(new CPortPathEdit(m_comboCom));
    m_comboCom->setInsertPolicy(QComboBox::NoInsert);
}

void CKinetraDlg::ConnectHandlers() {
    for (int id : kCommandButtons)
        if (auto* button = qobject_cast<QAbstractButton*>(GetDlgItem(id)))
            connect(button, &QAbstractButton::clicked, this, [this, id] { OnCommand(id); });
    // `activated` is the operator's choice only; the window's own selections do
    // not run these handlers.
    connect(m_comboCom, &QComboBox::activated, this, [this] { OnPortChange(); });
    connect(m_comboCom->lineEdit(), &QLineEdit::editingFinished, this, [this] {
        // A typed path takes effect like a picked entry, once it differs from the open port.
        if (m_comboCom->currentText().toStdString() != m_subsystems->acquisition.selectedPort) OnPortChange();
    });
    connect(m_comboBaud, &QComboBox::activated, this, [this] { OnBaudChange(); });
    connect(m_comboParity, &QComboBox::activated, this, [this] { OnParityChange(); });
    connect(m_comboModel, &QComboBox::activated, this, &CKinetraDlg::OnModelChange);
    connect(m_comboProtocol, &QComboBox::activated, this, &CKinetraDlg::OnProtocolChange);
    connect(m_comboMode, &QComboBox::activated, this, &CKinetraDlg::OnModeChange);
    if (!m_radioGroups.empty())
        connect(m_radioGroups.front(), &QButtonGroup::idClicked, this, [this] { OnUnitRadio(); });
}

void CKinetraDlg::OnUnitRadio() {
    UpdateData(true);
    if (m_nUnit < 0) return;
    setAccelUnit(m_subsystems->measurement, m_nUnit);
    m_valueTable->RebuildRows(static_cast<Language>(g_nLanguage), m_subsystems->protocol.model.load(),
                              static_cast<AccelUnit>(m_nUnit));
    if (m_chartViews) m_chartViews->OnUnitChanged(static_cast<AccelUnit>(m_nUnit));
}

void CKinetraDlg::ShutDownAcquisition() {
    if (!m_subsystems || m_subsystems->shutDown) return;
    m_subsystems->shutDown = true;
    // A turn of the worker may be waiting in its transmit call, which this thread
    // serves: run the waiting calls until the worker has ended.
    m_subsystems->poller.Close([] { QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall); });
    if (m_subsystems->acquisition.portOpen) m_subsystems->acquisition.StopAcquisition();
    m_subsystems->port.ShutdownPort();
    CloseDataLog();
}
