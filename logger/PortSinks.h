// A port's readings on their way to the sinks. The monitor thread hands each
// decoded frame to a bounded queue and goes back to the line; the port's sink
// thread writes them to the CSV file and the MQTT publisher, where a disk may make
// it wait. When the queue is full (a disk stalled for long) a reading is counted as
// lost at once: the line is never held up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "measure/Reading.h"

namespace kinetra::logger {

// Readings a port's queue holds: several seconds of the fastest stream.
inline constexpr std::size_t kPortQueueReadings = 8192;
// The sinks' time-driven work (syncs, another try at a failed write) runs at least this often.
inline constexpr std::chrono::milliseconds kSinkTickEvery{250};

// One sensor's sinks and the readings its queue could not take.
struct SensorSinks {
    explicit SensorSinks(std::string n) : name(std::move(n)) {}
    std::string name;
    std::vector<std::unique_ptr<ReadingSink>> sinks; // set before the first reading, then the sink thread's
    std::atomic<std::uint64_t> lost{0};              // found the queue full
};

class PortSinks {
public:
    explicit PortSinks(std::size_t capacity = kPortQueueReadings);
    ~PortSinks(); // stop()
    PortSinks(const PortSinks&) = delete;
    PortSinks& operator=(const PortSinks&) = delete;

    // Monitor thread: one reading; false (and counted lost) when the queue is full.
    bool push(SensorSinks& sensor, const Reading& reading);
    // Monitor thread: the block's readings are in; the sink thread takes them.
    void wake();

    // The sensor's sinks are closed on the sink thread after every reading queued so
    // far; they live until then. No reading of it may be pushed after this.
    void close(std::shared_ptr<SensorSinks> sensor);
    // Every sensor given to add() is ticked while it lives.
    void add(std::shared_ptr<SensorSinks> sensor);
    // Writes what is queued, closes every sensor's sinks and ends the thread.
    void stop();

private:
    void run();

    const std::size_t m_capacity;
    std::mutex m_lock; // the queue only: never held while a sink runs
    std::condition_variable m_ready;
    // Side by side: a run of one sensor's readings is handed on as it lies.
    std::vector<SensorSinks*> m_owners;
    std::vector<Reading> m_readings;
    std::vector<std::shared_ptr<SensorSinks>> m_added;   // not yet seen by the sink thread
    std::vector<std::shared_ptr<SensorSinks>> m_closing; // no reading of theirs comes after
    bool m_stopping = false;
    bool m_woken = false;
    std::thread m_thread;
};

} // namespace kinetra::logger
