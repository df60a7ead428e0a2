#include "platform/WindowMessage.h"

#include <QMetaObject>
#include <QThread>

namespace kinetra {

CMessageTarget::CMessageTarget(QObject* context, Handler handler)
    : m_context(context), m_handler(std::move(handler)) {}

LRESULT CMessageTarget::Send(unsigned msg, WPARAM wParam, LPARAM lParam) const {
    QObject* context = m_context.data();
    if (context == nullptr || !m_handler) return 0;
    if (QThread::currentThread() == context->thread()) return m_handler(msg, wParam, lParam);
    LRESULT result = 0;
    // The handler is copied into the call, so it stays valid even if the target
    // is destroyed while the message waits in the queue (Qt then drops the call
    // and the sender gets 0).
    QMetaObject::invokeMethod(
        context, [handler = m_handler, msg, wParam, lParam] { return handler(msg, wParam, lParam); },
        Qt::BlockingQueuedConnection, &result);
    return result;
}

bool CMessageTarget::Post(unsigned msg, WPARAM wParam, LPARAM lParam) const {
    QObject* context = m_context.data();
    if (context == nullptr || !m_handler) return false;
    return QMetaObject::invokeMethod(
        context, [handler = m_handler, msg, wParam, lParam] { handler(msg, wParam, lParam); },
        Qt::QueuedConnection);
}

} // namespace kinetra
