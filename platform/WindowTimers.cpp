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
    QObject::timerEvent(event);
}

void ManualTimerService::setTimer(int id, int periodMs) {
    const int period = clampPeriod(periodMs);
    m_entries[id] = Entry{period, m_now + period, m_nextOrder++};
}

void ManualTimerService::killTimer(int id) {
    m_entries.erase(id);
}

bool ManualTimerService::isActive(int id) const {
    return m_entries.count(id) != 0;
}

int ManualTimerService::period(int id) const {
    auto it = m_entries.find(id);
    return it == m_entries.end() ? 0 : it->second.periodMs;
}

void ManualTimerService::advance(std::int64_t ms) {
    const std::int64_t end = m_now + ms;
    for (;;) {
        auto next = m_entries.end();
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            if (it->second.due > end) continue;
            if (next == m_entries.end() || it->second.due < next->second.due ||
                (it->second.due == next->second.due && it->second.order < next->second.order))
                next = it;
        }
        if (next == m_entries.end()) break;
        const int id = next->first;
        m_now = next->second.due;
        next->second.due += next->second.periodMs;
        next->second.order = m_nextOrder++;
        fire(id); // may set or kill any timer, this one included
    }
    m_now = end;
}

} // namespace kinetra
