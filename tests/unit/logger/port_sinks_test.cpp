#include "logger/PortSinks.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace kinetra::logger {
namespace {

// Records what it was given, in order, on the sink thread; can be held at a gate
// (a disk that does not answer).
class Recorder final : public ReadingSink {
public:
    struct Log {
        std::mutex lock;
        std::condition_variable changed;
        std::vector<std::pair<std::string, double>> events; // sensor, xAcc (-1: closed)
        bool held = false;
    };
    Recorder(std::string name, Log& log) : m_name(std::move(name)), m_log(log) {}
    void take(std::span<const Reading> readings) override {
        std::unique_lock g(m_log.lock);
        m_log.changed.wait(g, [&] { return !m_log.held; });
        for (const Reading& r : readings)
            m_log.events.emplace_back(m_name, r.record.xAcc);
        m_log.changed.notify_all();
    }
    void close() override {
        std::lock_guard g(m_log.lock);
        m_log.events.emplace_back(m_name, -1);
        m_log.changed.notify_all();
    }

private:
    std::string m_name;
    Log& m_log;
};

Reading numbered(double x) {
    Reading r;
    r.record.xAcc = x;
    return r;
}

std::shared_ptr<SensorSinks> sensor(const std::string& name, Recorder::Log& log) {
    auto s = std::make_shared<SensorSinks>(name);
    s->sinks.push_back(std::make_unique<Recorder>(name, log));
    return s;
}

using Events = std::vector<std::pair<std::string, double>>;

TEST(PortSinks, ReadingsReachTheirSinksInOrderAndAClosedSensorGetsAllItsReadingsFirst) {
    Recorder::Log log;
    PortSinks sinks;
    auto a = sensor("a", log), b = sensor("b", log);
    sinks.add(a);
    sinks.add(b);
    EXPECT_TRUE(sinks.push(*a, numbered(1)));
    EXPECT_TRUE(sinks.push(*b, numbered(2)));
    EXPECT_TRUE(sinks.push(*a, numbered(3)));
    sinks.wake();
    sinks.push(*a, numbered(4));
    sinks.close(a);
    a.reset(); // the sink thread keeps it until it is closed
    sinks.push(*b, numbered(5));
    sinks.stop();
    auto of = [&](const std::string& name) {
        std::vector<double> out;
        for (const auto& [who, x] : log.events)
            if (who == name) out.push_back(x);
        return out;
    };
    EXPECT_EQ(of("a"), (std::vector<double>{1, 3, 4, -1}));
    EXPECT_EQ(of("b"), (std::vector<double>{2, 5, -1}));
    // one sensor's readings in one run keep the order they were read in across sensors too
    EXPECT_EQ(Events(log.events.begin(), log.events.begin() + 3), (Events{{"a", 1}, {"b", 2}, {"a", 3}}));
}

TEST(PortSinks, AFullQueueCountsTheReadingLostAndNeverWaits) {
    Recorder::Log log;
    PortSinks sinks(4);
    auto a = sensor("a", log);
    sinks.add(a);
    {
        std::unique_lock g(log.lock);
        log.held = true;
    }
    // the first reading may be taken by the sink thread, which then waits at the gate
    sinks.push(*a, numbered(0));
    sinks.wake();
    // meanwhile the queue fills; what does not fit is lost, counted, and costs no wait
    int taken = 0;
    for (int i = 1; i <= 10; ++i)
        taken += sinks.push(*a, numbered(i)) ? 1 : 0;
    EXPECT_GE(taken, 3);
    EXPECT_LE(taken, 4);
    EXPECT_EQ(a->lost.load(), static_cast<std::uint64_t>(10 - taken));
    {
        std::lock_guard g(log.lock);
        log.held = false;
    }
    log.changed.notify_all();
    sinks.stop();
    ASSERT_EQ(log.events.size(), static_cast<std::size_t>(taken + 2)); // the first, the taken, the close
    for (std::size_t i = 1; i + 1 < log.events.size(); ++i)
        EXPECT_LT(log.events[i - 1].second, log.events[i].second);
}

} // namespace
} // namespace kinetra::logger
