// Window timers (Qt's own) that can hold the window's thread up for a chosen time
// right after a request, as a loaded desktop does. The transmit path starts the
// answer timer for every frame it writes; told of that start, this service posts a
// job that keeps the window's thread busy for holdMs as soon as it is back in its
// event loop. Meanwhile the monitor thread keeps reading, the answer arrives and
// timers fall due, all handled late, in whatever order the event loop then takes.
//
// Give it to the window in place of its default timers:
//   auto timers = std::make_unique<ThreadHoldingTimers>(kTimerAnswer);
//   ThreadHoldingTimers* hold = timers.get();
//   CKinetraDlg dlg(nullptr, std::move(timers), roots);
//   hold->holdAfterRequests(350, 3); // the next three requests
#pragma once

#include "platform/WindowTimers.h"

#include <QTimer>

#include <chrono>
#include <thread>

namespace kinetra::fixture {

class ThreadHoldingTimers : public QtTimerService {
public:
    // requestTimerId: the timer the transmit path starts with every frame written
    // (the answer timer).
    explicit ThreadHoldingTimers(int requestTimerId) : m_requestTimerId(requestTimerId) {}

    // The next count requests are each followed by a hold of holdMs; every > 1
    // holds after every every-th request instead, count times (count < 0: always).
    // delayMs > 0 starts each hold that long after its request (in the middle of a
    // slow answer, say) instead of as soon as the thread is back in its event loop.
    void holdAfterRequests(int holdMs, int count = 1, int every = 1, int delayMs = 0) {
        m_holdMs = holdMs;
        m_left = count;
        m_every = every < 1 ? 1 : every;
        m_delayMs = delayMs;
        m_seen = 0;
    }
    void stopHolding() { m_left = 0; }

    int holdsDone() const { return m_done; }
    int requestsSeen() const { return m_requests; }

    void setTimer(int id, int periodMs) override {
        QtTimerService::setTimer(id, periodMs);
        if (id != m_requestTimerId) return;
        ++m_requests;
        if (m_left == 0 || ++m_seen % m_every != 0) return;
        if (m_left > 0) --m_left;
        const int holdMs = m_holdMs;
        QTimer::singleShot(m_delayMs, Qt::PreciseTimer, this, [this, holdMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
            ++m_done;
        });
    }

private:
    int m_requestTimerId;
    int m_holdMs = 0;
    int m_left = 0;
    int m_every = 1;
    int m_delayMs = 0;
    int m_seen = 0;
    int m_done = 0;
    int m_requests = 0;
};

} // namespace kinetra::fixture
