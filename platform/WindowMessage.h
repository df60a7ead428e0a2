// Window messages of the main window. A message is a number with two word-sized
// arguments. "Send" runs the window's handler and returns its result: from the
// window's own thread it is a plain call; from any other thread the call is queued
// to the window's thread and the sender waits for it. "Post" always queues and
// returns at once. The sender must hold no lock the window's thread may need.
#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>

namespace kinetra {

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

class CMessageTarget {
public:
    using Handler = std::function<LRESULT(unsigned msg, WPARAM wParam, LPARAM lParam)>;

    // context fixes the thread the handler runs on (the window's); handler is
    // called for every message.
    CMessageTarget(QObject* context, Handler handler);

    // Runs the handler on the window's thread and returns its result. Returns 0
    // without calling it once the window is gone.
    LRESULT Send(unsigned msg, WPARAM wParam, LPARAM lParam) const;

    // Queues the message for the window's thread; false once the window is gone.
    bool Post(unsigned msg, WPARAM wParam, LPARAM lParam) const;

private:
    QPointer<QObject> m_context;
    Handler m_handler;
};

} // namespace kinetra
