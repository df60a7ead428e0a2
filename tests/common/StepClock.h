// The data log's clock for tests: the local time starts at a fixed moment and moves
// only when the test advances it (or sets its second). The writer's waits end when
// the test has advanced past them, or a stop is requested; a clock made with
// Sleeps::Real lets them take their real time instead, for a test that leaves the
// writer to itself. No test sleeps to hope.
#pragma once

#include "record/DataLog.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace kinetra::test {

class StepClock final : public DataLogClock {
public:
    enum class Sleeps { Stepped, Real };
    explicit StepClock(LocalTime base, Sleeps sleeps = Sleeps::Stepped) : m_base(base), m_sleepMode(sleeps) {}

    LocalTime now() override {
        std::lock_guard g(m_mutex);
        using namespace std::chrono;
        const auto day = sys_days{year{m_base.year} / m_base.month / m_base.day};
        const auto at = day + hours{m_base.hour} + minutes{m_base.minute} + seconds{m_base.second} +
                        milliseconds{m_base.millisecond} +
                        milliseconds{m_wallFrozen ? m_frozenAt : m_elapsed};
        const auto d = floor<days>(at);
        const year_month_day ymd{d};
        const hh_mm_ss hms{at - d};
        return {int(ymd.year()),
                int(unsigned(ymd.month())),
                int(unsigned(ymd.day())),
                int(hms.hours().count()),
                int(hms.minutes().count()),
                int(hms.seconds().count()),
                int(hms.subseconds().count())};
    }

    void sleep(std::chrono::milliseconds d, std::stop_token st) override {
        if (m_sleepMode == Sleeps::Real) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            cv.wait_for(lock, st, d, [] { return false; });
            return;
        }
        std::unique_lock lock(m_mutex);
        const std::int64_t until = m_elapsed + d.count();
        m_sleepingFor = d.count();
        ++m_sleeps;
        m_cv.notify_all();
        m_cv.wait(lock, st, [&] { return m_elapsed >= until; });
        m_sleepingFor = 0;
        m_cv.notify_all();
    }

    void advance(std::chrono::milliseconds d) {
        std::lock_guard g(m_mutex);
        m_elapsed += d.count();
        m_cv.notify_all();
    }
    // The local time's second from now on (the rest of the time stays).
    void setSecond(int second) {
        std::lock_guard g(m_mutex);
        m_base.second = second;
    }
    // The wall time stays where it is now while the writer's waits go on.
    void freezeWall() {
        std::lock_guard g(m_mutex);
        m_wallFrozen = true;
        m_frozenAt = m_elapsed;
    }
    // How long the writer is waiting right now (0: not waiting), and how many waits began.
    std::int64_t sleepingFor() {
        std::lock_guard g(m_mutex);
        return m_sleepingFor;
    }
    std::uint64_t sleeps() {
        std::lock_guard g(m_mutex);
        return m_sleeps;
    }

private:
    std::mutex m_mutex;
    std::condition_variable_any m_cv;
    LocalTime m_base;
    const Sleeps m_sleepMode;
    std::int64_t m_elapsed = 0;
    std::int64_t m_frozenAt = 0;
    bool m_wallFrozen = false;
    std::int64_t m_sleepingFor = 0;
    std::uint64_t m_sleeps = 0;
};

// Waits (up to a generous bound) until `done` holds; true when it did.
inline bool waitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

} // namespace kinetra::test
