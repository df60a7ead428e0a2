// Window timers by id. Each id names at most one timer; setting an id that runs
// already restarts it with the new period. Every expiry calls the one handler with
// the timer's id; a timer runs until it is killed (a "one-shot" job kills its own id
// first). The clock is replaceable: the window uses Qt's, tests step a manual one.
#pragma once

#include "platform/StepTimers.h"

#include <QBasicTimer>
#include <QObject>

#include <cstdint>
#include <functional>
#include <map>

namespace kinetra {

#ifdef KINETRA_SOAK_PROBE
// The soak benchmark's build only: told of every timer set (its period) and of every
// expiry (period 0) of the Qt timers, before the handler runs.
extern void (*g_pTimerWatch)(int id, int periodMs);
#endif

class TimerService {
public:
    using Handler = std::function<void(int id)>;
    // Periods below this are raised to it, as the desktop's own window timers do.
    static constexpr int kMinimumPeriodMs = 10;

    virtual ~TimerService() = default;
    void setHandler(Handler handler) { m_handler = std::move(handler); }

    virtual void setTimer(int id, int periodMs) = 0;
    virtual void killTimer(int id) = 0;
    virtual bool isActive(int id) const = 0;

protected:
    static int clampPeriod(int periodMs) { return periodMs < kMinimumPeriodMs ? kMinimumPeriodMs : periodMs; }
    void fire(int id) const {
        if (m_handler) m_handler(id);
    }

private:
    Handler m_handler;
};

// Timers of the Qt event loop of the thread that owns this object.
class QtTimerService : public QObject, public TimerService {
public:
    void setTimer(int id, int periodMs) override;
    void killTimer(int id) override;
    bool isActive(int id) const override;

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    std::map<int, QBasicTimer> m_timers;
};

// A clock that moves only when told: advance(ms) fires every expiry that falls in
// the step, in time order (equal times in the order the timers were set), each at
// its own instant.
class ManualTimerService : public TimerService {
public:
    void setTimer(int id, int periodMs) override { m_steps.set(id, clampPeriod(periodMs)); }
    void killTimer(int id) override { m_steps.kill(id); }
    bool isActive(int id) const override { return m_steps.active(id); }

    void advance(std::int64_t ms) {
        m_steps.advance(ms, [this](int id) { fire(id); });
    }
    std::int64_t now() const { return m_steps.now(); }
    // Period of a running timer, 0 when it is not running.
    int period(int id) const { return m_steps.period(id); }

private:
    StepTimers m_steps;
};

} // namespace kinetra
