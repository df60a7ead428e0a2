// The main window's handlers of the CSV data log: Start/Stop (button 1008), Browse
// (button 1016), the current file path in box 1073, and the end of the log when the
// window closes. Nothing here touches the disk while recording: the log's writer
// thread does every file operation.
#include "record/KinetraDlgRecord.h"

#include "app/Kinetra.h"
#include "app/KinetraDlg.h"
#include "platform/IniFile.h"
#include "platform/MessageBox.h"
#include "record/FolderPicker.h"
#include "res/ControlIds.h"
#include "res/StringTable.h"
#include "serial/Acquisition.h"

#include <QLineEdit>
#include <QMetaObject>
#include <QPushButton>

using namespace kinetra;

namespace {} // namespace

namespace kinetra {

std::string closeUnfinishedText(int language) {
    if (language == kLanguageChinese) return "记录已结束。\n程序关闭时数据文件仍在写入, 最后的数据可能缺失。";
    return "Recording ended.\nThe data file was still being written when the program closed; its last rows "
           "may be missing.";
}

void CPostedDataLogNotifier::showMessage(const std::string& text) {
    QWidget* owner = m_owner;
    // The window's default caption and an OK button, shown when the window's thread
    // gets to it.
    QMetaObject::invokeMethod(
        owner, [owner, message = QString::fromStdString(text)] { MessageBox(owner, message); },
        Qt::QueuedConnection);
}

} // namespace kinetra

void CKinetraDlg::InitDataLog() {
    if (!m_dataLog) m_dataLog = std::make_shared<CWindowDataLog>(this);
    // Every record decoded while recording becomes a row, with the rate shown then.
    m_dataLog->sink.setRateSource(&Acq().m_rateText);
    Measurement().sink = &m_dataLog->sink;
    DataLog& log = m_dataLog->log;
    log.setFolder(g_strDataPath);
    log.setModel(g_strModel);
    log.setLanguage(g_nLanguage);
    log.setFolderStore([this](const std::string& folder) { storeDataPath(m_iniFile, folder); });
    ShowDataFile(log.newDataFile());
    if (auto* b = qobject_cast<QPushButton*>(GetDlgItem(IDC_START_STOP)))
        connect(b, &QPushButton::clicked, this, &CKinetraDlg::OnStartStop, Qt::UniqueConnection);
    if (auto* b = qobject_cast<QPushButton*>(GetDlgItem(IDC_BROWSE)))
        connect(b, &QPushButton::clicked, this, &CKinetraDlg::OnBrowse, Qt::UniqueConnection);
}

void CKinetraDlg::ShowDataFile(const std::string& path) {
    g_strDataFile = path;
    if (auto* box = qobject_cast<QLineEdit*>(GetDlgItem(IDC_DATA_FILE))) {
        box->setText(QString::fromStdString(path)); // showing its end, the file's name
        box->setToolTip(box->text());
    }
}

void CKinetraDlg::OnStartStop() {
    CWindowDataLog& d = *m_dataLog;
    auto* button = qobject_cast<QPushButton*>(GetDlgItem(IDC_START_STOP));
    if (d.m_bRecording) {
        button->setText(loadResString(kStrStart));
        d.m_bRecording = false;
        d.log.stop(); // the writer writes what the buffers hold, then ends
        return;
    }
    d.m_bRecording = true;
    d.log.setModel(g_strModel);
    d.log.setLanguage(g_nLanguage);
    ShowDataFile(d.log.start(Measurement().unit));
    button->setText(loadResString(kStrStop));
}

void CKinetraDlg::OnBrowse() {
    const QString picked = PickFolder(QString::fromUtf8(kBrowseTitle));
    // A picked folder is used and stored; cancelled or not, a new time stamp.
    ShowDataFile(m_dataLog->log.browse(picked.toStdString()));
    g_strDataPath = m_dataLog->log.folder();
}

void CKinetraDlg::DataLogModelChanged() {
    if (m_dataLog) m_dataLog->log.setModel(g_strModel);
}

void CKinetraDlg::CloseDataLog() {
    if (!m_dataLog) return;
    m_dataLog->m_bRecording = false;
    const DataLog::ShutdownResult r = m_dataLog->log.shutdown(kCloseWriteWait);
    if (r.rowsNotWritten != 0)
        MessageBox(this, QString::fromStdString(recordingEndedText(g_nLanguage, r.rowsNotWritten, 0)));
    if (!r.finished) MessageBox(this, QString::fromStdString(closeUnfinishedText(g_nLanguage)));
}
