// The window's "Find the sensor" dialog: runs a sensor scan on a thread of its own
// and shows what is being tried, a progress bar with the time left, and the sensors
// found; Cancel stops the scan (the port is closed within half a second); Use closes
// the dialog with the selected sensor. Everything it shows comes from ScanTexts.
#pragma once

#include "res/Language.h"
#include "scan/ScanLine.h"
#include "scan/SensorScan.h"

#include <QDialog>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;

namespace kinetra {

class CFindSensorDlg : public QDialog {
    Q_OBJECT
public:
    // line: where the scan talks (a port of this system unless a test gives another).
    CFindSensorDlg(QWidget* parent, Language language, ScanRequest request,
                   std::unique_ptr<ScanLine> line = nullptr);
    ~CFindSensorDlg() override;

    // Starts a scan (the Search button); nothing while one runs.
    void StartSearch();
    // Stops the scan and waits for its thread: the port is closed when this returns.
    void CancelSearch();
    bool Searching() const { return m_thread.joinable() && !m_finished; }
    const std::vector<FoundSensor>& Found() const { return m_found; }
    // The sensor chosen with Use.
    const std::optional<FoundSensor>& Chosen() const { return m_chosen; }

    QPushButton* SearchButton() const { return m_search; }
    QPushButton* CancelButton() const { return m_cancel; }
    QPushButton* UseButton() const { return m_use; }
    QTreeWidget* FoundList() const { return m_list; }
    QLabel* StatusLabel() const { return m_status; }
    QProgressBar* ProgressBar() const { return m_progress; }
    QCheckBox* FullScanBox() const { return m_fullScan; }

protected:
    void reject() override;

private:
    class Observer;
    void OnProgress(const ScanProgress& p);
    void OnFound(const FoundSensor& s);
    void OnFinished(const ScanResult& r);
    void OnUse();
    void Join();
    void UpdateButtons();

    Language m_language;
    ScanRequest m_request;
    std::unique_ptr<ScanLine> m_line;
    std::unique_ptr<Observer> m_observer;
    std::unique_ptr<SensorScanner> m_scanner;
    std::thread m_thread;
    int m_run = 0; // reports of an earlier scan are dropped
    bool m_finished = true;
    std::vector<FoundSensor> m_found;
    std::optional<FoundSensor> m_chosen;

    QLabel* m_status = nullptr;
    QLabel* m_count = nullptr;
    QProgressBar* m_progress = nullptr;
    QTreeWidget* m_list = nullptr;
    QCheckBox* m_fullScan = nullptr;
    QPushButton* m_search = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_use = nullptr;
    QPushButton* m_close = nullptr;
};

} // namespace kinetra
