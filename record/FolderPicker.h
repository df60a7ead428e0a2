// The system's folder picker, as Browse shows it. Tests replace it, so that no test
// ever waits on a modal dialog.
#pragma once

#include <QString>

#include <vector>

namespace kinetra {

// Shows the folder picker owned by no window, starting nowhere in particular, and
// returns the picked folder, or an empty string when the operator cancelled.
QString PickFolder(const QString& title);

// While alive, PickFolder shows nothing: it records the title and returns the
// answer given. One at a time; GUI thread only.
class FolderPickerStub {
public:
    explicit FolderPickerStub(QString answer = QString());
    ~FolderPickerStub();
    FolderPickerStub(const FolderPickerStub&) = delete;
    FolderPickerStub& operator=(const FolderPickerStub&) = delete;

    void setAnswer(const QString& answer) { m_answer = answer; }
    const std::vector<QString>& titles() const { return m_titles; }

    // Called by PickFolder.
    QString pick(const QString& title);

private:
    QString m_answer;
    std::vector<QString> m_titles;
};

} // namespace kinetra
