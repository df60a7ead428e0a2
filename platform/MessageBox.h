// The program's message boxes. A box is always shown on the GUI thread; a caller on
// another thread waits until the operator has closed it. Tests replace the box by a
// recorder, so that no test ever waits on a modal box.
#pragma once

#include <QString>

#include <functional>
#include <mutex>
#include <vector>

class QWidget;

namespace kinetra {

// Box kinds, combined with |: one button set and at most one icon.
enum MessageBoxType : unsigned {
    MB_OK = 0x00,
    MB_OKCANCEL = 0x01,
    MB_YESNO = 0x04,
    MB_ICONERROR = 0x10,
    MB_ICONQUESTION = 0x20,
    MB_ICONEXCLAMATION = 0x30,
    MB_ICONINFORMATION = 0x40,
};
// The button that closed the box.
enum MessageBoxResult : int { IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7 };

struct MessageBoxCall {
    QWidget* owner = nullptr;
    QString text;
    QString title;
    unsigned type = MB_OK;
    bool onGuiThread = false; // where the box would have been shown
};

// Shows a modal box owned by owner (none: no owner) and returns the button that
// closed it. An empty title shows the application's name.
int MessageBox(QWidget* owner, const QString& text, const QString& title = QString(), unsigned type = MB_OK);

// Shows the box of call modally on the calling thread, whether a recorder is alive
// or not, and returns the button that closed it. For a recorder that lets a real
// box be seen; everything else calls MessageBox.
int ShowMessageBox(const MessageBoxCall& call);

// While alive, boxes are not shown: each call is recorded and answered with the
// given result. The newest recorder answers; when it ends, the one before it
// answers again.
class MessageBoxRecorder {
public:
    explicit MessageBoxRecorder(int answer = IDOK);
    virtual ~MessageBoxRecorder();
    MessageBoxRecorder(const MessageBoxRecorder&) = delete;
    MessageBoxRecorder& operator=(const MessageBoxRecorder&) = delete;

    std::vector<MessageBoxCall> calls() const;
    void clear();

    // Stores one call and returns the answer (called by MessageBox, on the GUI
    // thread when there is an application). A recorder that acts as an open box
    // does (runs an event loop before it answers) overrides it.
    virtual int record(const MessageBoxCall& call);

private:
    mutable std::mutex m_mutex;
    std::vector<MessageBoxCall> m_calls;
    int m_answer;
    MessageBoxRecorder* m_previous = nullptr;
};

} // namespace kinetra
