/*
 * Shows the program's message boxes with Qt, mapping the bits of a box kind onto a QMessageBox
 * icon and button set, and the pressed button back onto a result id. MessageBox shows the box
 * directly when there is no application or the caller is already on the GUI thread; otherwise it
 * hands the work to the application's thread and blocks until that returns. showBox asks the
 * newest live recorder first, so tests get answers without a modal loop. Recorders form a chain
 * through m_previous, guarded by one global mutex, while each recorder's recorded calls are
 * guarded by its own mutex.
 */
#include "platform/MessageBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

namespace kinetra {
namespace {

std::mutex g_recorderMutex;
MessageBoxRecorder* g_recorder = nullptr; // guarded by g_recorderMutex

// The low nibble holds the button set and the high nibble the icon; any icon value other than the
// four known ones shows no icon.
QMessageBox::Icon iconOf(unsigned type) {
    switch (type & 0xF0u) {
    case MB_ICONERROR:
        return QMessageBox::Critical;
    case MB_ICONQUESTION:
        return QMessageBox::Question;
    case MB_ICONEXCLAMATION:
        return QMessageBox::Warning;
    case MB_ICONINFORMATION:
        return QMessageBox::Information;
    default:
        return QMessageBox::NoIcon;
    }
}

QMessageBox::StandardButtons buttonsOf(unsigned type) {
    // For example, MB_YESNO | MB_ICONQUESTION (0x24) masks to 0x04 and gives Yes and No; any
    // button value other than OKCANCEL and YESNO gives a lone Ok.
    switch (type & 0x0Fu) {
    case MB_OKCANCEL:
        return QMessageBox::Ok | QMessageBox::Cancel;
    case MB_YESNO:
        return QMessageBox::Yes | QMessageBox::No;
    default:
        return QMessageBox::Ok;
    }
}

// Any other button code, Ok included, reports IDOK.
int resultOf(int button) {
    switch (button) {
    case QMessageBox::Cancel:
        return IDCANCEL;
    case QMessageBox::Yes:
        return IDYES;
    case QMessageBox::No:
        return IDNO;
    default:
        return IDOK;
    }
}

// Without an application there is no GUI thread, so this is false then.
bool onGuiThread() {
    const QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

// Runs on the GUI thread (or, without an application, on the caller's).
int showBox(QWidget* owner, const QString& text, const QString& title, unsigned type) {
    MessageBoxRecorder* recorder = nullptr;
    {
        std::lock_guard lock(g_recorderMutex);
        recorder = g_recorder;
    }
    // Not under the lock: a recorder may keep its box open, and serve other boxes
    // meanwhile, as a real one does.
    if (recorder != nullptr) return recorder->record(MessageBoxCall{owner, text, title, type, onGuiThread()});
    return ShowMessageBox(MessageBoxCall{owner, text, title, type, onGuiThread()});
}

} // namespace

int ShowMessageBox(const MessageBoxCall& call) {
    QMessageBox box(iconOf(call.type),
                    call.title.isEmpty() ? QCoreApplication::applicationName() : call.title, call.text,
                    buttonsOf(call.type), call.owner);
    return resultOf(box.exec());
}

int MessageBox(QWidget* owner, const QString& text, const QString& title, unsigned type) {
    const QCoreApplication* app = QCoreApplication::instance();
    // Without an application there is no event loop to hand the box to, so it is shown on the
    // caller's thread.
    if (app == nullptr || onGuiThread()) return showBox(owner, text, title, type);
    int result = IDOK;
    // BlockingQueuedConnection makes this thread wait until the lambda has run on the
    // application's thread and stored its return value in result. This would deadlock on the GUI
    // thread itself, which the check above excludes.
    QMetaObject::invokeMethod(
        const_cast<QCoreApplication*>(app), [=] { return showBox(owner, text, title, type); },
        Qt::BlockingQueuedConnection, &result);
    return result;
}

// The new recorder becomes the head of the chain and answers until it is destroyed.
MessageBoxRecorder::MessageBoxRecorder(int answer) : m_answer(answer) {
    std::lock_guard lock(g_recorderMutex);
    m_previous = g_recorder;
    g_recorder = this;
}

MessageBoxRecorder::~MessageBoxRecorder() {
    std::lock_guard lock(g_recorderMutex);
    // Out of the chain, wherever it stands in it.
    if (g_recorder == this) {
        g_recorder = m_previous;
        return;
    }
    // When a newer recorder is still alive, walk from the head to the recorder that points here
    // and link it past this one, so recorders may end in any order.
    for (MessageBoxRecorder* r = g_recorder; r != nullptr; r = r->m_previous) {
        if (r->m_previous == this) {
            r->m_previous = m_previous;
            return;
        }
    }
}

// Takes only this recorder's own lock, so calls() can be read from another thread while boxes are
// being recorded.
int MessageBoxRecorder::record(const MessageBoxCall& call) {
    std::lock_guard lock(m_mutex);
    m_calls.push_back(call);
    return m_answer;
}

std::vector<MessageBoxCall> MessageBoxRecorder::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void MessageBoxRecorder::clear() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
}

} // namespace kinetra
