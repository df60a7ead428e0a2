// The main window's side of acquisition: the port engine's owner, the parsers'
// owner, and the widgets, timers and poll worker that acquisition drives; and the
// window's connection handlers (Open/Close, port, baud rate and parity lists).
#include "app/KinetraDlgSubsystems.h"

#include "app/MyListCtrl.h"
#include "measure/ChartViews.h"
#include "measure/ValueTable.h"
#include "platform/MessageBox.h"
#include "res/ControlIds.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextCursor>

using namespace kinetra;

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// A label is told only of a new text: the rate and error labels are set every
// second, mostly to what they show already, and an unchanged label is not redrawn.
void setLabelText(QLabel* label, const std::string& text) {
    if (label == nullptr) return;
    const QString next = qs(text);
    if (label->text() != next) label->setText(next);
}

void selectQuietly(QComboBox* combo, int index) {
    const QSignalBlocker block(combo);
    combo->setCurrentIndex(index);
}

} // namespace

// ---------------------------------------------------------------------------------
// The engine's owner: deliverBlock and portLost are called on the monitor thread and
// return at once; showMessage returns once the box is closed.

// The block is kept with the message that routes it to its parser (the protocol
// selection as it is when the block arrives); the window is woken once per batch.
void CDlgSerialLink::deliverBlock(const std::uint8_t* data, std::size_t n, const RxBlockInfo& info) {
    const unsigned msg = m_dlg.Protocol().protocol.load() == DeviceProtocol::Vexa68 ? WM_RX_68 : WM_RX_MODBUS;
    if (m_blocks.push(data, n, info, msg)) m_dlg.PostMessage(WM_RX_WAITING, 0, 0);
}

void CDlgSerialLink::handleWaitingBlocks() {
    m_blocks.take([this](const std::uint8_t* data, std::size_t, const RxBlockInfo& info, unsigned msg) {
        m_dlg.SendMessage(msg, reinterpret_cast<WPARAM>(data), reinterpret_cast<LPARAM>(&info));
    });
}

void CDlgSerialLink::showMessage(const std::string& text, const std::string& caption) {
    MessageBox(&m_dlg, qs(text), qs(caption), MB_OK | MB_ICONERROR);
}

// Only what other threads wait for runs here: the blocks waiting (a monitor thread
// whose queue is full waits for room) and the calls they are blocked in (message
// boxes); posted window messages wait for the event loop, so a settings reply or a
// lost port cannot re-enter the port's shut-down.
void CDlgSerialLink::runPendingCalls() {
    handleWaitingBlocks();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

// Posted behind the blocks read before the loss, so the window waits for the device
// once it has parsed them, and never from within a port shut-down that serves
// pending calls. The window shows the box itself, after it has begun to wait.
void CDlgSerialLink::portLost(const std::string& text, const std::string& caption) {
    {
        std::lock_guard lock(m_lostMutex);
        m_lostText = {text, caption};
    }
    m_dlg.PostMessage(WM_PORT_LOST, 0, 0);
}

std::pair<std::string, std::string> CDlgSerialLink::takePortLostText() {
    std::lock_guard lock(m_lostMutex);
    return std::exchange(m_lostText, {});
}

void CDlgSerialLink::transmit(std::span<const std::uint8_t> frame) {
    m_dlg.SendMessage(WM_TX_FRAME, reinterpret_cast<WPARAM>(frame.data()),
                      static_cast<LPARAM>(frame.size()) | kTxFromPollWorker);
}

// ---------------------------------------------------------------------------------
// The parsers' owner

void CDlgSerialLink::stopAnswerTimer() {
    m_dlg.KillTimer(kTimerAnswer);
}

void CDlgSerialLink::postSettingReply() {
    m_dlg.PostMessage(WM_SETTING_REPLY, 0, 0);
}

// ---------------------------------------------------------------------------------
// Widgets

void CDlgAcquisitionView::setPortEntries(const std::vector<std::string>& paths) {
    QComboBox* combo = m_dlg.m_comboCom;
    const QSignalBlocker block(combo);
    combo->clear();
    for (const std::string& path : paths)
        combo->addItem(qs(path));
    combo->setCurrentIndex(-1);
}

void CDlgAcquisitionView::setPortDescriptions(const std::vector<std::string>& texts) {
    QComboBox* combo = m_dlg.m_comboCom;
    for (int i = 0; i < combo->count() && i < static_cast<int>(texts.size()); ++i)
        combo->setItemData(i, qs(texts[static_cast<std::size_t>(i)]), Qt::ToolTipRole);
}

void CDlgAcquisitionView::settingsCommandLost() {
    m_dlg.Settings().OnCommandLost();
}

void CDlgAcquisitionView::selectPortEntry(int index) {
    selectQuietly(m_dlg.m_comboCom, index);
}

std::string CDlgAcquisitionView::portText() const {
    return m_dlg.m_comboCom->currentText().trimmed().toStdString();
}

int CDlgAcquisitionView::selectedBaudIndex() const {
    return m_dlg.m_comboBaud->currentIndex();
}

int CDlgAcquisitionView::selectedParityIndex() const {
    return m_dlg.m_comboParity->currentIndex();
}

void CDlgAcquisitionView::selectBaudEntry(int index) {
    selectQuietly(m_dlg.m_comboBaud, index);
}

void CDlgAcquisitionView::selectParityEntry(int index) {
    selectQuietly(m_dlg.m_comboParity, index);
}

std::string CDlgAcquisitionView::readCurrentAddress() {
    m_dlg.m_strAddr = m_dlg.m_comboAddr->currentText().toStdString();
    return m_dlg.m_strAddr;
}

void CDlgAcquisitionView::setOpenButtonText(const std::string& text) {
    m_dlg.m_btnOpen->setText(qs(text));
}

void CDlgAcquisitionView::setModeEntry(int index) {
    selectQuietly(m_dlg.m_comboMode, index);
}

void CDlgAcquisitionView::setModeLabel(const std::string& text) {
    setLabelText(qobject_cast<QLabel*>(m_dlg.GetDlgItem(IDC_MODE_LABEL)), text);
}

void CDlgAcquisitionView::setRateLabel(const std::string& text) {
    setLabelText(m_dlg.m_staticRate, text);
}

void CDlgAcquisitionView::setMiscountLabel(const std::string& text) {
    setLabelText(m_dlg.m_staticErrors, text);
}

std::size_t CDlgAcquisitionView::traceLength() const {
    return static_cast<std::size_t>(m_dlg.m_editTrace->GetTextLength());
}

// The trace goes in as it is (lower-case hex): the box's capitals are for what the
// operator types into it.
void CDlgAcquisitionView::appendTrace(const std::string& text) {
    QTextCursor cursor = m_dlg.m_editTrace->textCursor();
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(qs(text));
    m_dlg.m_editTrace->setTextCursor(cursor);
}

void CDlgAcquisitionView::replaceTrace(const std::string& text) {
    m_dlg.m_editTrace->setPlainText(qs(text));
    m_dlg.m_editTrace->moveCursor(QTextCursor::End);
}

void CDlgAcquisitionView::showMessage(const std::string& text, const std::string& caption) {
    MessageBox(&m_dlg, qs(text), qs(caption), MB_OK | MB_ICONEXCLAMATION);
}

void CDlgAcquisitionView::showPortError(const std::string& text, const std::string& caption) {
    MessageBox(&m_dlg, qs(text), qs(caption), MB_OK | MB_ICONERROR);
}

void CDlgAcquisitionView::setDrawing(bool on) {
    if (CChartViews* chart = m_dlg.ChartViews()) chart->SetDrawing(on);
}

void CDlgAcquisitionView::attachPointLabels() {
    if (CChartViews* chart = m_dlg.ChartViews()) chart->AttachPointLabels();
}

void CDlgAcquisitionView::refreshDisplay() {
    if (CChartViews* chart = m_dlg.ChartViews())
        chart->OnRefreshTimer(); // the value table, then the waveform
    else
        m_dlg.ValueTable().Refresh(m_dlg.Measurement(), m_dlg.Protocol().model.load());
}

void CDlgAcquisitionView::updateCursorReadout() {
    if (CChartViews* chart = m_dlg.ChartViews()) chart->UpdateCursorReadout();
}

void CDlgAcquisitionView::runSpectrumAnalysis() {
    MeasurementState& m = m_dlg.Measurement();
    SpectrumState& spectrum = m_dlg.Spectrum();
    // Nothing arrived, and the length and rate are the same: the spectrum is too.
    spectrumAnalysisOfNewData(spectrum, m.history, m.record, m.records);
    const CChartViews* chart = m_dlg.ChartViews();
    if (chart != nullptr && chart->View() == ChartView::Spectrum &&
        !chart->ShowsSpectrumOf(spectrum.analyses))
        m_dlg.SendMessage(WM_SPECTRUM_REDRAW, 0, 0);
}

// ---------------------------------------------------------------------------------
// Timers and the poll worker

void CDlgSerialLink::setTimer(int id, int periodMs) {
    m_dlg.SetTimer(id, periodMs);
}

void CDlgSerialLink::killTimer(int id) {
    m_dlg.KillTimer(id);
}

bool CDlgSerialLink::isActive(int id) const {
    return m_dlg.Timers().isActive(id);
}

std::chrono::steady_clock::time_point CDlgSerialLink::clockNow() const {
    return std::chrono::steady_clock::now();
}

void CDlgSerialLink::setPolling(bool run, std::uint8_t periodMs) {
    m_dlg.Poller().SetPolling(run, periodMs);
}

// ---------------------------------------------------------------------------------
// The window's connection handlers

void CKinetraDlg::StartupConnect() {
    Acquisition& acq = m_subsystems->acquisition;
    acq.StartupConnect(acq.FillPortList());
}

void CKinetraDlg::OnOpenClose() {
    m_subsystems->acquisition.OnOpenClose();
}

void CKinetraDlg::OnPortChange() {
    m_subsystems->acquisition.OnPortChange();
}

void CKinetraDlg::OnBaudChange() {
    m_subsystems->acquisition.OnBaudChange();
}

void CKinetraDlg::OnParityChange() {
    m_subsystems->acquisition.OnParityChange();
}

LRESULT CKinetraDlg::OnRxBlock(unsigned msg, WPARAM wParam, LPARAM lParam) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(wParam);
    const auto* info = reinterpret_cast<const RxBlockInfo*>(lParam);
    const std::size_t n =
        info != nullptr && info->byteCount > 0 ? static_cast<std::size_t>(info->byteCount) : 0;
    RxParser& parser = m_subsystems->parser;
    if (info != nullptr) m_subsystems->acquisition.BlockArriving(info->arrival);
    const LRESULT result = msg == WM_RX_68 ? parser.Parse68(bytes, n) : parser.ParseModbus(bytes, n);
    // An answer completed here frees the line for a settings command that waits.
    m_subsystems->acquisition.LineFreed();
    return result;
}
