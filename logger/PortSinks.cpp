/*
 * Runs a port's sink thread. push() appends to paired owner and reading vectors under m_lock, and
 * the thread swaps them out in one step, so sinks run with the lock free. Each pass hands runs of
 * one sensor's readings to all its sinks, then closes the sensors given to close(), then ticks the
 * live ones. Readings come before closings in a pass, so a sensor's queued readings reach its
 * sinks before they close. stop() makes the next pass the last, and that pass closes every live
 * sensor.
 */
#include "logger/PortSinks.h"

#include <algorithm>

#include <pthread.h>

namespace kinetra::logger {

// run() swaps in vectors reserved to the same capacity, so neither side reallocates while the
// queue stays within m_capacity.
PortSinks::PortSinks(std::size_t capacity) : m_capacity(capacity) {
    m_owners.reserve(capacity);
    m_readings.reserve(capacity);
    m_thread = std::thread([this] { run(); });
    ::pthread_setname_np(m_thread.native_handle(), "kinetra-sinks");
}

PortSinks::~PortSinks() {
    stop();
}

// Refused when full or stopping; the loss is counted outside the lock since the counter is atomic.
bool PortSinks::push(SensorSinks& sensor, const Reading& reading) {
    {
        std::lock_guard g(m_lock);
        if (m_readings.size() < m_capacity && !m_stopping) {
            m_owners.push_back(&sensor);
            m_readings.push_back(reading);
            return true;
        }
    }
    sensor.lost.fetch_add(1, std::memory_order_relaxed);
    return false;
}

// m_woken is set under the lock, so the wait's predicate sees it even if the thread is not waiting
// yet.
void PortSinks::wake() {
    {
        std::lock_guard g(m_lock);
        if (m_readings.empty()) return;
        m_woken = true;
    }
    m_ready.notify_one();
}

void PortSinks::add(std::shared_ptr<SensorSinks> sensor) {
    std::lock_guard g(m_lock);
    m_added.push_back(std::move(sensor));
}

void PortSinks::close(std::shared_ptr<SensorSinks> sensor) {
    {
        std::lock_guard g(m_lock);
        m_closing.push_back(std::move(sensor));
        m_woken = true;
    }
    m_ready.notify_one();
}

// Once joined, the thread is no longer joinable, so a second call returns at once. The join is
// done outside the lock, which run() needs.
void PortSinks::stop() {
    {
        std::lock_guard g(m_lock);
        if (!m_thread.joinable()) return;
        m_stopping = true;
    }
    m_ready.notify_one();
    m_thread.join();
}

void PortSinks::run() {
    std::vector<std::shared_ptr<SensorSinks>> live;
    std::vector<SensorSinks*> owners;
    std::vector<Reading> readings;
    owners.reserve(m_capacity);
    readings.reserve(m_capacity);
    for (;;) {
        std::vector<std::shared_ptr<SensorSinks>> closing;
        bool stopping;
        {
            std::unique_lock g(m_lock);
            // Without a wake-up, the thread still runs a pass every kSinkTickEvery, so the sinks'
            // ticks go on when no readings come.
            m_ready.wait_for(g, kSinkTickEvery, [this] { return m_woken || m_stopping; });
            m_woken = false;
            stopping = m_stopping;
            owners.swap(m_owners);
            readings.swap(m_readings);
            closing.swap(m_closing);
            for (auto& s : m_added)
                live.push_back(std::move(s));
            m_added.clear();
        }
        // Runs of one sensor, in the order they were read.
        for (std::size_t i = 0; i < readings.size();) {
            std::size_t end = i + 1;
            while (end < readings.size() && owners[end] == owners[i])
                ++end;
            for (auto& sink : owners[i]->sinks)
                sink->take(std::span<const Reading>(readings.data() + i, end - i));
            i = end;
        }
        owners.clear();
        readings.clear();
        for (auto& s : closing) {
            for (auto& sink : s->sinks)
                sink->close();
            // From here on, this thread holds the sensor only through `closing`, until the pass
            // ends.
            std::erase(live, s);
        }
        const auto now = std::chrono::steady_clock::now();
        for (auto& s : live)
            for (auto& sink : s->sinks)
                sink->tick(now);
        // The readings of this last pass were handed on above; push() refuses any that come after
        // m_stopping was set.
        if (stopping) {
            for (auto& s : live)
                for (auto& sink : s->sinks)
                    sink->close();
            return;
        }
    }
}

} // namespace kinetra::logger
