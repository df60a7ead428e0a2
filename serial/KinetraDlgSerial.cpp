// The main window's side of acquisition: the port engine's owner, the parsers'
// owner, and the widgets, timers and poll worker that acquisition drives; and the
// window's connection handlers (Open/Close, port, baud rate and parity lists).
#include "app/KinetraDlgSubsystems.h"

#include "app/MyListCtrl.h"
#include "measure/ChartViews.h"
#include "measure/ValueTable.h"
#include "platform/MessageBox.h"
#include "res/ControlIds.h"

#include <algorithm>
#include <string_view>

#include <QComboBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QTextCursor>
#include <QTimer>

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

// A screen that reports no refresh rate is taken for a common one.
constexpr double kUsualRefreshHz = 60.0;

int refreshPeriodMs() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double hz =
        screen != nullptr && screen->refreshRate() > 1.0 ? screen->refreshRate() : kUsualRefreshHz;
    return std::max(1, static_cast<int>(1000.0 / hz));
}

} // namespace

CDlgSerialLink::CDlgSerialLink(CKinetraDlg& dlg)
    : m_dlg(dlg), m_wakeTimer(new QTimer(&dlg)), m_wakePeriodMs(refreshPeriodMs()) {
    m_wakeTimer->setSingleShot(true);
    m_wakeTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(m_wakeTimer, &QTimer::timeout, &dlg, [this] { refreshTick(); });
}

// ---------------------------------------------------------------------------------
// The engine's owner: deliverBlock and portLost are called on the monitor thread and
// return at once; showMessage returns once the box is closed.

// The block is kept with the message that routes it to its parser (the protocol
// selection as it is when the block arrives); the window is woken only when no
// wake-up is on its way already.
void CDlgSerialLink::deliverBlock(const std::uint8_t* data, std::size_t n, const RxBlockInfo& info) {
    const unsigned msg = m_dlg.Protocol().protocol.load() == DeviceProtocol::Vexa68 ? WM_RX_68 : WM_RX_MODBUS;
    m_blocks.push(data, n, info, msg);
    if (!m_wakeArmed.exchange(true)) m_dlg.PostMessage(WM_RX_WAITING, 0, 0);
}

void CDlgSerialLink::wokenForBlocks() {
    handleWaitingBlocks();
    m_wakeTimer->start(m_wakePeriodMs); // still armed: what comes meanwhile waits for it
}

// A refresh since the last take: the blocks that came meanwhile are taken in, or,
// when none came, the next block posts a wake-up again. Disarmed first, then looked
// at, so a block pushed in between is never left without a wake-up.
void CDlgSerialLink::refreshTick() {
    m_wakeArmed.store(false);
    if (!m_blocks.empty() && !m_wakeArmed.exchange(true)) wokenForBlocks();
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

namespace {
// The end of text that keeps at most `lines` line breaks: what the box keeps of it.
std::string_view lastLines(std::string_view text, int lines) {
    if (lines <= 0) return text;
    std::size_t at = text.size();
    // A text ending in a line break keeps that break and the lines before it.
    if (at > 0 && text[at - 1] == '\n') --at;
    for (int n = 0; n < lines; ++n) {
        const std::size_t brk = text.rfind('\n', at == 0 ? 0 : at - 1);
        if (brk == std::string_view::npos || at == 0) return text;
        at = brk;
    }
    return text.substr(at + 1);
}
} // namespace

// The trace goes in as it is (lower-case hex): the box's capitals are for what the
// operator types into it. The box keeps only the lines it shows, so only those are
// put in: at line rate, the rest would be dropped again at once.
void CDlgAcquisitionView::appendTrace(const std::string& text) {
    CMultiLineEdit* box = m_dlg.m_editTrace;
    QTextCursor cursor = box->textCursor();
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(qs(std::string(lastLines(text, box->maximumBlockCount()))));
    box->setTextCursor(cursor);
}

void CDlgAcquisitionView::replaceTrace(const std::string& text) {
    m_dlg.m_editTrace->setPlainText(qs(std::string(lastLines(text, m_dlg.m_editTrace->maximumBlockCount()))));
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
