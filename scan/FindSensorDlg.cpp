/*
 * Runs a sensor scan on a worker thread while the dialog shows what is being tried, a progress bar
 * and the sensors found, then hands back the one the user picks. StartSearch makes a fresh
 * Observer tagged with a new run number and a SensorScanner over the dialog's line, then starts a
 * thread that runs the scan and reports the result. The Observer queues each report to the
 * dialog's thread. There, OnProgress, OnFound and OnFinished update the widgets, but only while
 * the tag still equals m_run. Join waits for the thread and marks the scan finished, and
 * CancelSearch asks the scanner to stop before joining. Rows of the list and entries of m_found
 * are appended together, so a row's index is its sensor's index.
 */
#include "scan/FindSensorDlg.h"

#include "scan/ScanStrings.h"
#include "scan/ScanTexts.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace kinetra {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

QString text(ScanText id, Language language) {
    return QString::fromUtf8(scanString(id, language));
}

} // namespace

// Carries the scan's reports from its thread to the dialog's: each is queued, and
// dropped once the dialog is gone.
// Carries one scan's reports from its thread to the dialog's: each is queued, and
// dropped once the dialog is gone or has started another scan.
class CFindSensorDlg::Observer final : public ScanObserver {
public:
    // run is the value of the dialog's m_run at the start of this Observer's scan; every report
    // posted carries it.
    Observer(CFindSensorDlg* dlg, int run) : m_dlg(dlg), m_run(run) {}
    void progress(const ScanProgress& p) override {
        post([p](CFindSensorDlg* d) { d->OnProgress(p); });
    }
    void found(const FoundSensor& s) override {
        post([s](CFindSensorDlg* d) { d->OnFound(s); });
    }
    void finished(const ScanResult& r) {
        post([r](CFindSensorDlg* d) { d->OnFinished(r); });
    }

private:
    template <typename F> void post(F f) {
        QMetaObject::invokeMethod(
            m_dlg,
            [dlg = m_dlg, run = m_run, f] {
                // A report from an earlier run can still sit in the event queue after a new search
                // has started. For example, run 1's finished report is pending, the user presses
                // Search and m_run becomes 2. Run 1's OnFinished would then call Join and block on
                // run 2's thread, so it is dropped here.
                if (run == dlg->m_run) f(dlg);
            },
            Qt::QueuedConnection);
    }
    CFindSensorDlg* m_dlg;
    int m_run;
};

CFindSensorDlg::CFindSensorDlg(QWidget* parent, Language language, ScanRequest request,
                               std::unique_ptr<ScanLine> line)
    : QDialog(parent), m_language(language), m_request(std::move(request)), m_line(std::move(line)) {
    // With no line given, the scan talks to this system's serial ports.
    if (!m_line) m_line = std::make_unique<PosixScanLine>();
    setWindowTitle(text(ScanText::DialogTitle, language));
    setObjectName(QStringLiteral("FindSensorDlg"));

    m_status = new QLabel(this);
    m_status->setAccessibleName(text(ScanText::StatusName, language));
    // Reserves room for about 34 wide characters, so status lines of varying length fit.
    m_status->setMinimumWidth(m_status->fontMetrics().horizontalAdvance(QLatin1Char('M')) * 34);
    m_progress = new QProgressBar(this);
    m_progress->setAccessibleName(text(ScanText::ProgressName, language));
    m_progress->setTextVisible(false);
    m_count = new QLabel(this);
    m_count->setAccessibleName(text(ScanText::ProgressName, language));

    m_list = new QTreeWidget(this);
    m_list->setAccessibleName(text(ScanText::FoundListName, language));
    m_list->setRootIsDecorated(false);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setHeaderLabels({text(ScanText::ColumnPort, language), text(ScanText::ColumnBaud, language),
                             text(ScanText::ColumnParity, language), text(ScanText::ColumnProtocol, language),
                             text(ScanText::ColumnAddress, language), text(ScanText::ColumnOutput, language),
                             text(ScanText::ColumnModel, language)});
    m_list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_list->setMinimumHeight(m_list->fontMetrics().height() * 7);

    m_fullScan = new QCheckBox(text(ScanText::FullScan, language), this);
    m_fullScan->setChecked(m_request.full);
    m_search = new QPushButton(text(ScanText::Search, language), this);
    m_cancel = new QPushButton(text(ScanText::Cancel, language), this);
    m_use = new QPushButton(text(ScanText::Use, language), this);
    m_close = new QPushButton(text(ScanText::Close, language), this);
    // With auto-default off, Enter does not press whichever button last had focus.
    for (QPushButton* b : {m_search, m_cancel, m_use, m_close})
        b->setAutoDefault(false);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(m_fullScan);
    buttons->addStretch(1);
    for (QPushButton* b : {m_search, m_cancel, m_use, m_close})
        buttons->addWidget(b);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_status);
    layout->addWidget(m_progress);
    layout->addWidget(m_count);
    layout->addWidget(m_list, 1);
    layout->addLayout(buttons);

    connect(m_search, &QPushButton::clicked, this, &CFindSensorDlg::StartSearch);
    connect(m_cancel, &QPushButton::clicked, this, &CFindSensorDlg::CancelSearch);
    connect(m_use, &QPushButton::clicked, this, &CFindSensorDlg::OnUse);
    connect(m_close, &QPushButton::clicked, this, &CFindSensorDlg::reject);
    connect(m_list, &QTreeWidget::itemSelectionChanged, this, &CFindSensorDlg::UpdateButtons);
    connect(m_list, &QTreeWidget::itemDoubleClicked, this, &CFindSensorDlg::OnUse);
    // Sets the starting state: no thread, so Search is enabled, Cancel is disabled, and Use is
    // disabled until a row is selected.
    UpdateButtons();
}

CFindSensorDlg::~CFindSensorDlg() {
    // Stops and joins the thread before the members it uses go away. Destroying a joinable
    // std::thread would call std::terminate.
    CancelSearch();
}

void CFindSensorDlg::StartSearch() {
    if (Searching()) return;
    // The previous scan's thread may have ended without being joined. Assigning to a joinable
    // std::thread would terminate, so it is joined first.
    Join();
    m_found.clear();
    m_list->clear();
    m_request.full = m_fullScan->isChecked();
    // Shows an empty bar until the first progress report gives the real total.
    m_progress->setRange(0, 1);
    m_progress->setValue(0);
    m_finished = false;
    m_observer = std::make_unique<Observer>(this, ++m_run);
    m_scanner = std::make_unique<SensorScanner>(*m_line, *m_observer);
    // The thread uses m_scanner, m_observer and m_request through this. They are replaced only in
    // StartSearch, after Join, so none changes while the thread runs.
    m_thread = std::thread([this] {
        const ScanResult r = m_scanner->run(m_request);
        m_observer->finished(r);
    });
    UpdateButtons();
}

void CFindSensorDlg::CancelSearch() {
    // Without cancel, Join would wait for the whole scan to end.
    if (m_scanner) m_scanner->cancel();
    Join();
}

void CFindSensorDlg::Join() {
    if (m_thread.joinable()) m_thread.join();
    // Set even when no thread existed, so the buttons read as idle after any call.
    m_finished = true;
    UpdateButtons();
}

void CFindSensorDlg::OnProgress(const ScanProgress& p) {
    // The final state comes from OnFinished instead.
    if (p.step == ScanProgress::Step::Done) return;
    m_status->setText(qs(ProgressLine(p, m_language)));
    m_count->setText(qs(ProgressCount(p, m_language)));
    // Keeps the range non-empty. A total of 0 gives a range of 0..1 with value 0 rather than 0..0,
    // which a QProgressBar shows as busy.
    m_progress->setRange(0, static_cast<int>(std::max<std::size_t>(1, p.total)));
    m_progress->setValue(static_cast<int>(p.done));
}

void CFindSensorDlg::OnFound(const FoundSensor& s) {
    m_found.push_back(s);
    QStringList columns;
    for (const std::string& c : FoundColumns(s, m_language))
        columns << qs(c);
    auto* item = new QTreeWidgetItem(m_list, columns);
    // The first sensor found is selected on its own, so Use works at once.
    if (m_list->selectedItems().isEmpty()) item->setSelected(true);
    UpdateButtons();
}

void CFindSensorDlg::OnFinished(const ScanResult& r) {
    // The thread posts this report as its last act, so the join returns promptly.
    Join();
    m_status->setText(qs(ScanSummary(r, m_language)));
    m_count->clear();
    m_progress->setRange(0, 1);
    m_progress->setValue(1);
}

void CFindSensorDlg::OnUse() {
    const QList<QTreeWidgetItem*> selected = m_list->selectedItems();
    if (selected.isEmpty()) return;
    const int row = m_list->indexOfTopLevelItem(selected.front());
    // Guards against a selected row with no matching entry in m_found.
    if (row < 0 || row >= static_cast<int>(m_found.size())) return;
    // Ends the scan so its port is closed before the caller uses the sensor.
    CancelSearch();
    m_chosen = m_found[static_cast<std::size_t>(row)];
    accept();
}

void CFindSensorDlg::reject() {
    // Close, Escape and the window's close button all come here, and each stops the scan first.
    CancelSearch();
    QDialog::reject();
}

void CFindSensorDlg::UpdateButtons() {
    const bool running = m_thread.joinable() && !m_finished;
    m_search->setEnabled(!running);
    m_fullScan->setEnabled(!running);
    m_cancel->setEnabled(running);
    // Use depends only on the selection, so it is enabled even while a scan runs.
    m_use->setEnabled(!m_list->selectedItems().isEmpty());
}

} // namespace kinetra
