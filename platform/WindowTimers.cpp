/*
 * Runs window timers on the Qt event loop: each id keeps one QBasicTimer in a map, started on this
 * object so Qt delivers its expiries to timerEvent. timerEvent finds the id whose timer matches
 * and hands it to the shared handler; killing an id erases its timer.
 */
#include "platform/WindowTimers.h"

#include <QTimerEvent>

namespace kinetra {

#ifdef KINETRA_SOAK_PROBE
void (*g_pTimerWatch)(int id, int periodMs) = nullptr;
#endif

void QtTimerService::setTimer(int id, int periodMs) {
    // QBasicTimer::start stops a running timer first, so the period restarts.
    m_timers[id].start(clampPeriod(periodMs), Qt::PreciseTimer, this);
#ifdef KINETRA_SOAK_PROBE
    // Reports the clamped period, the one the timer really runs with.
    if (g_pTimerWatch) g_pTimerWatch(id, clampPeriod(periodMs));
#endif
}

void QtTimerService::killTimer(int id) {
    auto it = m_timers.find(id);
    if (it != m_timers.end()) m_timers.erase(it); // QBasicTimer stops on destruction
}

bool QtTimerService::isActive(int id) const {
    auto it = m_timers.find(id);
    return it != m_timers.end() && it->second.isActive();
}

void QtTimerService::timerEvent(QTimerEvent* event) {
    for (const auto& [id, timer] : m_timers) {
        if (timer.timerId() == event->timerId()) {
            const int firedId = id; // the handler may change m_timers
#ifdef KINETRA_SOAK_PROBE
            if (g_pTimerWatch) g_pTimerWatch(firedId, 0);
#endif
            fire(firedId);
            return;
        }
    }
    // An event from a timer not in the map goes to QObject's own handling.
    QObject::timerEvent(event);
}

} // namespace kinetra
