// The bus scheduler against simulated sensors on a line in virtual time: every
// request and answer takes its line time, answers come when the device sends them,
// and the test steps the clock from one event to the next.
#include "bus/BusScheduler.h"

#include "simulator/SensorDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>

namespace kinetra {
namespace {

using namespace std::chrono_literals;
using sim::Bytes;

// Every row a sensor's record hands on: the X acceleration, which tells the sensors apart.
struct RowSink final : RecordingSink {
    std::vector<double> x;
    bool recording() const override { return true; }
    void appendRow(const ValueText& text) override { x.push_back(std::atof(text.acc[0].data())); }
    void appendHeader(AccelUnit) override {}
};

struct Device {
    std::unique_ptr<sim::SensorDevice> device;
    BusDuration delay{}; // from the end of the request to the start of the answer
    bool silent = false;
    double offsetG = 0; // X offset: rows of this device lie near it
};

struct Arrival {
    BusTime at;
    Bytes bytes;
};

struct Sent {
    BusTime at;
    int address;
    Bytes bytes;
};

class Line final : public BusPort, public BusEvents {
public:
    Line(DeviceProtocol protocol, int baud) : m_protocol(protocol), m_baud(baud) {
        m_lineSettings.protocol = protocol;
        m_lineSettings.baud = baud;
    }

    void addDevice(int address, sim::Model model, BusDuration delay = 0ms, bool silent = false,
                   bool streamHz = false, int exceptionCode = 0) {
        sim::SimOptions o;
        o.protocol = m_protocol == DeviceProtocol::Vexa68 ? sim::Protocol::Vexa68 : sim::Protocol::Modbus;
        o.model = model;
        o.address = address;
        o.mode = streamHz ? sim::OutputMode::Auto : sim::OutputMode::Answer;
        o.baud = m_baud;
        o.layout = sim::defaultLayout(o.protocol, model);
        o.exceptionCode = exceptionCode;
        const double offset = 2.0 * address;
        o.waves = {sim::AxisWave{1, 0.1, offset}, sim::AxisWave{1, 0.1, 0}, sim::AxisWave{1, 0.1, 0}};
        Device d{std::make_unique<sim::SensorDevice>(o), delay, silent, offset};
        m_devices[address] = std::move(d);
    }

    BusScheduler& start(std::vector<BusSensorSettings> sensors, BusDuration timeout = 0ms) {
        m_lineSettings.answerTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
        m_bus = std::make_unique<BusScheduler>(m_lineSettings, *this, *this);
        for (auto& s : sensors) {
            BusSensor& b = m_bus->add(s, m_now);
            m_sinks[s.address] = std::make_unique<RowSink>();
            b.measurement().sink = m_sinks[s.address].get();
        }
        m_bus->opened(m_now);
        return *m_bus;
    }

    // Steps virtual time to `end`, delivering answers and streamed frames as they arrive.
    void runUntil(BusTime end, BusDuration streamPeriod = 0ms) {
        while (m_now < end) {
            BusTime next = std::min(end, m_bus->nextWake());
            if (!m_arrivals.empty()) next = std::min(next, m_arrivals.front().at);
            if (streamPeriod > 0ms && m_streaming) next = std::min(next, m_nextStream);
            m_now = std::max(m_now, next);
            if (streamPeriod > 0ms && m_streaming && m_now >= m_nextStream) {
                Device& d = m_devices.begin()->second;
                Bytes f = d.device->dataFrame(seconds(m_now));
                m_bus->received(f.data(), f.size(), m_now);
                m_nextStream += streamPeriod;
            }
            while (!m_arrivals.empty() && m_arrivals.front().at <= m_now) {
                Arrival a = std::move(m_arrivals.front());
                m_arrivals.erase(m_arrivals.begin());
                m_lastArrival = a.at;
                m_bus->received(a.bytes.data(), a.bytes.size(), a.at);
            }
            m_bus->run(m_now);
        }
    }

    bool send(const std::uint8_t* bytes, std::size_t n) override {
        Bytes req(bytes, bytes + n);
        const int address = m_protocol == DeviceProtocol::Vexa68 ? req[2] : req[0];
        // one request at a time, and the line quiet since the last byte
        if (!m_sent.empty()) {
            EXPECT_GE(m_now - m_lastArrival, m_bus->quietTime()) << "request too soon";
        }
        const bool tooSoon = !m_sent.empty() && m_now - m_lastArrival < quietNeed;
        m_sent.push_back({m_now, address, req});
        const BusTime requestEnd = m_now + lineTime(n);
        if (echo) m_arrivals.push_back({requestEnd, req}); // before any answer: it is sorted first
        if (tooSoon) return true;                          // taken for the tail of the last answer
        auto it = m_devices.find(address);
        if (it == m_devices.end() || it->second.silent) {
            return true;
        }
        auto reply = it->second.device->onRequest(req, seconds(requestEnd));
        if (!reply) return true;
        const BusTime at = requestEnd + it->second.delay + lineTime(reply->frame.size());
        m_arrivals.push_back({at, std::move(reply->frame)});
        std::stable_sort(m_arrivals.begin(), m_arrivals.end(),
                         [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
        return true;
    }

    void stateChanged(BusSensor& s, SensorState state, std::string_view reason) override {
        states[s.settings().address].push_back(state);
        reasons[s.settings().address] = std::string(reason);
    }
    void echoSeen() override { ++echoesSeen; }
    void commandDone(BusSensor&, bool confirmed) override { commands.push_back(confirmed); }
    void lineNotQuiet() override { notQuiet = true; }

    BusDuration lineTime(std::size_t n) const {
        return std::chrono::duration_cast<BusDuration>(
            std::chrono::duration<double>(static_cast<double>(n) * CharacterSeconds(m_baud, 'N')));
    }
    double seconds(BusTime t) const { return std::chrono::duration<double>(t - m_t0).count(); }
    std::vector<BusTime> sendTimes(int address) const {
        std::vector<BusTime> out;
        for (const Sent& s : m_sent)
            if (s.address == address) out.push_back(s.at);
        return out;
    }
    static BusDuration longestGap(const std::vector<BusTime>& t) {
        BusDuration g{};
        for (std::size_t i = 1; i < t.size(); ++i)
            g = std::max(g, t[i] - t[i - 1]);
        return g;
    }
    const RowSink& rows(int address) { return *m_sinks.at(address); }
    void startStream() {
        m_streaming = true;
        m_nextStream = m_now;
    }
    void stopStream() { m_streaming = false; }

    BusTime m_t0 = BusTime{} + 1000s;
    BusTime m_now = m_t0;
    std::map<int, std::vector<SensorState>> states;
    std::map<int, std::string> reasons;
    int echoesSeen = 0;
    bool echo = false;       // the line hands every request back before the answer
    BusDuration quietNeed{}; // the devices ignore a request that comes sooner after the last byte
    BusLineSettings& settings() { return m_lineSettings; }
    std::vector<bool> commands;
    std::vector<Sent> m_sent;
    bool notQuiet = false;
    std::map<int, Device> m_devices;

private:
    DeviceProtocol m_protocol;
    int m_baud;
    BusLineSettings m_lineSettings;
    std::unique_ptr<BusScheduler> m_bus;
    std::map<int, std::unique_ptr<RowSink>> m_sinks;
    std::vector<Arrival> m_arrivals;
    BusTime m_lastArrival{};
    bool m_streaming = false;
    BusTime m_nextStream{};
};

BusSensorSettings Polled(const char* name, SensorModel model, int address, BusDuration period = 100ms,
                         SensorMode mode = SensorMode::Poll) {
    return {name, model, static_cast<std::uint8_t>(address), mode,
            std::chrono::duration_cast<std::chrono::milliseconds>(period)};
}

// Every row of a sensor came from its own device (its X offset), and there is one
// row per good frame.
void ExpectOwnRows(Line& line, int address, BusScheduler& bus, const char* name) {
    const auto& x = line.rows(address).x;
    const double offset = line.m_devices.at(address).offsetG;
    for (double v : x)
        ASSERT_NEAR(v, offset, 0.5) << name << " got a row of another sensor";
    const SensorCounters& c = bus.find(name)->counters();
    EXPECT_EQ(x.size(), c.frames - c.checksumErrors) << name;
}

TEST(BusScheduler, PollsEveryAddressInTurnAtItsPeriod) {
    Line line(DeviceProtocol::Modbus03, 115200);
    line.addDevice(1, sim::Model::C);
    line.addDevice(2, sim::Model::D);
    line.addDevice(7, sim::Model::A);
    BusScheduler& bus =
        line.start({Polled("a", SensorModel::TX610C, 1), Polled("b", SensorModel::TX610D, 2, 50ms),
                    Polled("c", SensorModel::TX610A, 7, 200ms)});
    line.runUntil(line.m_t0 + 10s);

    // nothing is asked during the start-up probe, then each at its own period
    ASSERT_FALSE(line.m_sent.empty());
    EXPECT_GE(line.m_sent.front().at - line.m_t0, kProbeListen);
    EXPECT_NEAR(line.sendTimes(1).size(), 97, 2);
    EXPECT_NEAR(line.sendTimes(2).size(), 194, 3);
    EXPECT_NEAR(line.sendTimes(7).size(), 49, 2);
    for (auto [name, address] : {std::pair{"a", 1}, {"b", 2}, {"c", 7}}) {
        const SensorCounters& c = bus.find(name)->counters();
        EXPECT_EQ(c.timeouts, 0u) << name;
        EXPECT_EQ(c.checksumErrors, 0u) << name;
        EXPECT_LE(c.requests - c.frames, 1u) << name; // the last may still be on its way
        EXPECT_EQ(bus.find(name)->state(), SensorState::Answering);
        ExpectOwnRows(line, address, bus, name);
    }
    EXPECT_FALSE(line.notQuiet);
}

TEST(BusScheduler, SilentSensorBacksOffWithoutSlowingTheOthers) {
    Line line(DeviceProtocol::Modbus03, 115200);
    line.addDevice(1, sim::Model::C);
    line.addDevice(2, sim::Model::C, 0ms, /*silent*/ true);
    line.addDevice(3, sim::Model::D);
    BusScheduler& bus =
        line.start({Polled("a", SensorModel::TX610C, 1), Polled("silent", SensorModel::TX610C, 2),
                    Polled("c", SensorModel::TX610D, 3)});
    line.runUntil(line.m_t0 + 60s);

    // the silent one: not answering, asked with pauses growing to about 10 s
    EXPECT_EQ(bus.find("silent")->state(), SensorState::NotAnswering);
    const auto silent = line.sendTimes(2);
    ASSERT_GE(silent.size(), 8u);
    EXPECT_LT(silent.size(), 25u);
    const BusDuration lastPause = silent.back() - silent[silent.size() - 2];
    EXPECT_GE(lastPause, kMaxBackOff);
    EXPECT_LE(lastPause, kMaxBackOff + 200ms);
    // the others: at most one timeout slot late at any time
    for (int address : {1, 3}) {
        const auto t = line.sendTimes(address);
        EXPECT_NEAR(t.size(), 597, 5);
        EXPECT_LE(Line::longestGap({t.begin() + 1, t.end()}),
                  100ms + bus.answerTimeout() + 2 * bus.quietTime());
    }
    ExpectOwnRows(line, 1, bus, "a");
    ExpectOwnRows(line, 3, bus, "c");
}

TEST(BusScheduler, LateAnswerIsNeverBookedToTheNextSensor) {
    Line line(DeviceProtocol::Modbus03, 115200);
    line.addDevice(1, sim::Model::C);
    // answers just after its timeout, while the next sensor's request is outstanding
    line.addDevice(2, sim::Model::C, 40ms);
    line.addDevice(3, sim::Model::C);
    BusScheduler& bus =
        line.start({Polled("a", SensorModel::TX610C, 1, 20ms), Polled("late", SensorModel::TX610C, 2, 20ms),
                    Polled("c", SensorModel::TX610C, 3, 20ms)},
                   30ms);
    line.runUntil(line.m_t0 + 30s);

    // the late one's answers are only ever its own (taken while it is asked again)
    EXPECT_GT(bus.find("late")->counters().timeouts, 0u);
    ExpectOwnRows(line, 2, bus, "late");
    ExpectOwnRows(line, 1, bus, "a");
    ExpectOwnRows(line, 3, bus, "c");
    EXPECT_GT(line.rows(1).x.size(), 500u);
    EXPECT_GT(line.rows(3).x.size(), 500u);
}

TEST(BusScheduler, LineThatCannotKeepUpSlowsAllEvenly) {
    Line line(DeviceProtocol::Modbus03, 9600);
    for (int a = 1; a <= 4; ++a)
        line.addDevice(a, sim::Model::C);
    BusScheduler& bus =
        line.start({Polled("a", SensorModel::TX610C, 1, 5ms), Polled("b", SensorModel::TX610C, 2, 5ms),
                    Polled("c", SensorModel::TX610C, 3, 5ms), Polled("d", SensorModel::TX610C, 4, 5ms)});
    EXPECT_GT(bus.askedPollsPerSecond(), bus.capacityPollsPerSecond());
    line.runUntil(line.m_t0 + 20s);

    std::vector<std::size_t> counts;
    for (int a = 1; a <= 4; ++a)
        counts.push_back(line.sendTimes(a).size());
    const auto [lo, hi] = std::minmax_element(counts.begin(), counts.end());
    EXPECT_LE(*hi - *lo, 1u);
    // and the line is used to the full: the virtual line has no latency of its own
    const double polls = static_cast<double>(line.m_sent.size()) / 19.7;
    EXPECT_GT(polls, 0.98 * bus.capacityPollsPerSecond());
}

TEST(BusScheduler, LoneAutoSensorThatStreamsIsListenedTo) {
    Line line(DeviceProtocol::Modbus03, 115200);
    line.addDevice(1, sim::Model::D, 0ms, false, /*stream*/ true);
    BusScheduler& bus = line.start({Polled("s", SensorModel::TX610D, 1, 100ms, SensorMode::Auto)});
    line.startStream();
    line.runUntil(line.m_t0 + 2s, 10ms);
    EXPECT_TRUE(bus.streaming());
    EXPECT_TRUE(line.m_sent.empty());
    EXPECT_EQ(bus.find("s")->state(), SensorState::Streaming);
    EXPECT_NEAR(line.rows(1).x.size(), 200, 2);

    line.stopStream();
    line.runUntil(line.m_t0 + 4s, 10ms);
    EXPECT_EQ(bus.find("s")->state(), SensorState::NotAnswering);
    line.startStream();
    line.runUntil(line.m_t0 + 5s, 10ms);
    EXPECT_EQ(bus.find("s")->state(), SensorState::Streaming);
    EXPECT_EQ(line.states[1], (std::vector{SensorState::Starting, SensorState::Streaming,
                                           SensorState::NotAnswering, SensorState::Streaming}));
}

TEST(BusScheduler, LoneAutoSensorThatAnswersIsPolledAndSurvivesALostPort) {
    Line line(DeviceProtocol::Vexa68, 9600);
    line.addDevice(0, sim::Model::C);
    BusScheduler& bus = line.start({Polled("p", SensorModel::TX610C, 0, 200ms, SensorMode::Auto)});
    line.runUntil(line.m_t0 + 2s);
    EXPECT_FALSE(bus.streaming());
    EXPECT_EQ(bus.find("p")->state(), SensorState::Answering);

    bus.lost("device gone");
    const std::size_t before = line.m_sent.size();
    line.runUntil(line.m_t0 + 3s);
    EXPECT_EQ(line.m_sent.size(), before) << "nothing is written to a lost port";
    bus.opened(line.m_now);
    line.runUntil(line.m_t0 + 5s);
    EXPECT_EQ(line.states[0],
              (std::vector{SensorState::Starting, SensorState::Answering, SensorState::WaitingForDevice,
                           SensorState::Starting, SensorState::Answering}));
    ExpectOwnRows(line, 0, bus, "p");
    EXPECT_EQ(bus.find("p")->counters().reconnects, 1u) << "the first opening is no reconnect";
}

// A lone sensor set to auto that shows nothing while the line is listened to is asked
// once; what came by the mode check decides, as in the window.
TEST(BusScheduler, LoneAutoSensorIsProbedAsTheWindowProbesIt) {
    struct Case {
        const char* name;
        bool silent;
        BusDuration streamFrom; // after the opening; zero: never streams
        BusDuration streamPeriod;
        bool streams;
        std::vector<SensorState> states;
    };
    const std::vector<Case> cases = {
        {"streams slowly, first frame after the listening",
         false,
         310ms,
         500ms,
         true,
         {SensorState::Starting, SensorState::Streaming}},
        {"streams only once asked",
         false,
         301ms,
         20ms,
         true,
         {SensorState::Starting, SensorState::Streaming}},
        {"answers once", false, 0ms, 0ms, false, {SensorState::Starting, SensorState::Answering}},
        {"silent: asked again, with growing pauses",
         true,
         0ms,
         0ms,
         false,
         {SensorState::Starting, SensorState::NotAnswering}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Line line(DeviceProtocol::Modbus03, 115200);
        line.addDevice(1, sim::Model::C, 0ms, c.silent, c.streamPeriod > 0ms);
        BusScheduler& bus = line.start({Polled("s", SensorModel::TX610C, 1, 100ms, SensorMode::Auto)});
        if (c.streamPeriod > 0ms) {
            line.runUntil(line.m_t0 + c.streamFrom);
            line.startStream();
        }
        line.runUntil(line.m_t0 + 10s, c.streamPeriod);

        EXPECT_EQ(bus.streaming(), c.streams);
        EXPECT_EQ(line.states[1], c.states);
        ASSERT_FALSE(line.m_sent.empty());
        EXPECT_EQ(line.m_sent.front().at - line.m_t0, kProbeListen) << "the probe request ends the listening";
        if (c.streams) {
            EXPECT_EQ(line.m_sent.size(), 1u) << "nothing more is asked of a stream";
            const auto frames = static_cast<double>((10s - c.streamFrom) / c.streamPeriod);
            EXPECT_NEAR(static_cast<double>(line.rows(1).x.size()), frames + 1, 2)
                << "every frame, and the answer";
        } else if (c.silent) {
            EXPECT_GE(Line::longestGap(line.sendTimes(1)), 2s);
        } else {
            EXPECT_NEAR(line.sendTimes(1).size(), 97, 2) << "polled at its period";
        }
        ExpectOwnRows(line, 1, bus, "s");
    }
}

TEST(BusScheduler, SixtyEightBusTakesFramesOnlyFromTheAddressAsked) {
    Line line(DeviceProtocol::Vexa68, 115200);
    line.addDevice(1, sim::Model::C);
    line.addDevice(2, sim::Model::A, 40ms); // late: its frames arrive while another is asked
    line.addDevice(3, sim::Model::D);
    BusScheduler& bus =
        line.start({Polled("a", SensorModel::TX610C, 1, 20ms), Polled("b", SensorModel::TX610A, 2, 20ms),
                    Polled("c", SensorModel::TX610D, 3, 20ms)},
                   30ms);
    line.runUntil(line.m_t0 + 10s);
    ExpectOwnRows(line, 2, bus, "b");
    ExpectOwnRows(line, 1, bus, "a");
    ExpectOwnRows(line, 3, bus, "c");
    EXPECT_GT(line.rows(1).x.size(), 100u);
}

TEST(BusScheduler, HeldSettingsCommandWaitsForTheLine) {
    Line line(DeviceProtocol::Modbus03, 9600);
    line.addDevice(1, sim::Model::C);
    BusScheduler& bus = line.start({Polled("a", SensorModel::TX610C, 1, 100ms)});
    line.runUntil(line.m_t0 + 1s + 1ms);
    const auto command = BuildModbusRequest(CommandKind::SetOutputRate, 1, 0x06, 5, SensorModel::TX610C);
    ASSERT_TRUE(command);
    ASSERT_TRUE(bus.queueCommand("a", *command));
    line.runUntil(line.m_t0 + 2s);
    // written once, only after the read that was outstanding had its answer, and confirmed
    const auto it = std::find_if(line.m_sent.begin(), line.m_sent.end(), [&](const Sent& s) {
        return s.bytes == Bytes(command->data(), command->data() + command->size);
    });
    ASSERT_NE(it, line.m_sent.end());
    EXPECT_EQ(line.commands, std::vector<bool>{true});
    EXPECT_FALSE(bus.queueCommand("nobody", *command));
}

TEST(BusScheduler, SharedLineThatTalksUnaskedIsReported) {
    Line line(DeviceProtocol::Modbus03, 115200);
    line.addDevice(1, sim::Model::C, 0ms, false, true);
    line.addDevice(2, sim::Model::C);
    line.start({Polled("a", SensorModel::TX610C, 1), Polled("b", SensorModel::TX610C, 2)});
    line.startStream();
    line.runUntil(line.m_t0 + 1s, 10ms);
    EXPECT_TRUE(line.notQuiet);
}

// One polled sensor, a port that says when it wrote each request, and a device that
// answers on the test's word: the answer is judged by when it arrived and counted
// from when the request was written, whatever the order in which blocks and the
// timeout are handled.
struct TimedPort final : BusPort, BusEvents {
    FrameWrite write;
    std::vector<Bytes> sent;
    bool send(const std::uint8_t* bytes, std::size_t n) override {
        sent.emplace_back(bytes, bytes + n);
        return true;
    }
    FrameWrite lastWrite() const override { return write; }
    void stateChanged(BusSensor&, SensorState, std::string_view) override {}
};

TEST(BusScheduler, AnswerIsJudgedByArrivalAndCountedFromTheWrite) {
    constexpr auto kUnknown = -1ms;
    struct Case {
        const char* name;
        BusDuration writtenAt;  // after the hand-over; kUnknown: the port cannot tell
        BusDuration runFirstAt; // the scheduler runs before the block is handled (0: not)
        BusDuration arrival;
        bool kept;
    } cases[] = {
        {"in time", kUnknown, 0ms, 100ms, true},
        {"arrived in time, handled after the deadline", kUnknown, 310ms, 299ms, true},
        {"arrived after the deadline, handled first", kUnknown, 0ms, 301ms, false},
        {"written late, in time from the write", 200ms, 0ms, 450ms, true},
        {"written late, handled after its deadline", 200ms, 505ms, 499ms, true},
        {"written late, too late from the write", 200ms, 0ms, 501ms, false},
        {"the port still held it at the deadline", 330ms, 320ms, 600ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimedPort port;
        BusLineSettings line;
        line.baud = 9600;
        line.answerTimeout = 300ms;
        line.handOver = 20ms;
        BusScheduler bus(line, port, port);
        const BusTime t0 = BusTime{} + 1000s;
        BusSensor& s = bus.add(Polled("a", SensorModel::TX610C, 1, 1000ms), t0);
        bus.opened(t0);
        bus.run(t0 + kProbeListen);
        ASSERT_EQ(port.sent.size(), 1u);
        const BusTime asked = t0 + kProbeListen;

        sim::SimOptions o;
        o.protocol = sim::Protocol::Modbus;
        o.model = sim::Model::C;
        o.address = 1;
        o.mode = sim::OutputMode::Answer;
        o.layout = sim::defaultLayout(o.protocol, o.model);
        sim::SensorDevice device(o);
        const auto reply = device.onRequest(port.sent.front(), 1.0);
        ASSERT_TRUE(reply);

        if (c.writtenAt == kUnknown) {
            port.write = {};
        } else if (c.runFirstAt > 0ms && c.runFirstAt < c.writtenAt) {
            port.write = {FrameWrite::State::Waiting, {}};
        } else {
            port.write = {FrameWrite::State::Written, asked + c.writtenAt};
        }
        if (c.runFirstAt > 0ms) {
            bus.run(asked + c.runFirstAt);
            EXPECT_EQ(s.counters().timeouts, 0u) << "given up before its time";
            if (c.writtenAt != kUnknown) port.write = {FrameWrite::State::Written, asked + c.writtenAt};
        }
        bus.received(reply->frame.data(), reply->frame.size(), asked + c.arrival);
        bus.run(asked + 2s);
        EXPECT_EQ(s.counters().frames, c.kept ? 1u : 0u);
        EXPECT_EQ(s.counters().timeouts, c.kept ? 0u : 1u);
        EXPECT_EQ(port.sent.size(), 2u) << "the next request goes once the line is free";
    }
}

// At 115200 baud 3.5 characters are 0.3 ms; slaves that time frames with 1.75 ms
// ignore a request sooner than that after the last answer, and a port may ask more.
TEST(BusScheduler, KeepsTheQuietSlavesNeedAbove19200Baud) {
    struct Case {
        BusDuration need;
        std::chrono::microseconds quietMs;
    };
    const Case cases[] = {{1750us, 0us}, {4ms, 4000us}};
    for (const Case& c : cases) {
        Line line(DeviceProtocol::Modbus03, 115200);
        line.quietNeed = c.need;
        line.settings().quiet = c.quietMs;
        for (int a = 1; a <= 4; ++a)
            line.addDevice(a, sim::Model::C);
        BusScheduler& bus =
            line.start({Polled("a", SensorModel::TX610C, 1, 1ms), Polled("b", SensorModel::TX610C, 2, 1ms),
                        Polled("c", SensorModel::TX610C, 3, 1ms), Polled("d", SensorModel::TX610C, 4, 1ms)});
        line.runUntil(line.m_now + 2s);
        for (const char* name : {"a", "b", "c", "d"}) {
            const SensorCounters& k = bus.find(name)->counters();
            EXPECT_EQ(k.timeouts, 0u) << name;
            EXPECT_GE(k.answers + 1, k.requests) << name; // the last one may still be on the line
            EXPECT_GT(k.answers, 40u) << name;
        }
    }
}

// Echo on: the request handed back before the answer is dropped, and every answer
// is decoded. Echo off: the first request coming back is reported once.
TEST(BusScheduler, DropsTheEchoOfItsRequestsAndReportsOneNotAskedFor) {
    for (const bool echoSet : {true, false}) {
        Line line(DeviceProtocol::Modbus03, 115200);
        line.echo = true;
        line.settings().echo = echoSet;
        line.addDevice(1, sim::Model::C);
        line.addDevice(2, sim::Model::A);
        BusScheduler& bus = line.start(
            {Polled("a", SensorModel::TX610C, 1, 20ms), Polled("b", SensorModel::TX610A, 2, 20ms)});
        line.runUntil(line.m_now + 2s);
        EXPECT_EQ(line.echoesSeen, echoSet ? 0 : 1) << echoSet;
        if (!echoSet) continue;
        for (const char* name : {"a", "b"}) {
            const SensorCounters& k = bus.find(name)->counters();
            EXPECT_EQ(k.checksumErrors, 0u) << name;
            EXPECT_EQ(k.timeouts, 0u) << name;
            EXPECT_EQ(k.echoMismatches, 0u) << name;
            EXPECT_GE(k.answers + 1, k.requests) << name; // the last one may still be on the line
            EXPECT_GT(k.answers, 50u) << name;
        }
        ExpectOwnRows(line, 1, bus, "a");
        ExpectOwnRows(line, 2, bus, "b");
    }
}

TEST(BusScheduler, CountsAnEchoThatIsNotTheRequest) {
    Line line(DeviceProtocol::Modbus03, 9600);
    line.settings().echo = true; // set, but the line does not echo: the answer comes first
    line.addDevice(1, sim::Model::A);
    BusScheduler& bus = line.start({Polled("a", SensorModel::TX610A, 1, 200ms)});
    line.runUntil(line.m_now + 1s);
    const SensorCounters& k = bus.find("a")->counters();
    EXPECT_GT(k.echoMismatches, 0u);
    EXPECT_EQ(k.answers, k.echoMismatches) << "the answer after the mismatch is still read";
}

// A read outside the sensor's registers: "exception 2: illegal data address" at once,
// no timeout, and the next sensor is asked without waiting.
TEST(BusScheduler, AnExceptionAnswerIsNamedAndCostsNoTimeout) {
    Line line(DeviceProtocol::Modbus03, 9600);
    line.addDevice(1, sim::Model::A, 0ms, false, false, 2); // asked as a TX610C: registers it lacks
    line.addDevice(2, sim::Model::A);
    BusScheduler& bus =
        line.start({Polled("a", SensorModel::TX610C, 1, 100ms), Polled("b", SensorModel::TX610A, 2, 100ms)});
    line.runUntil(line.m_now + 2s);
    const SensorCounters& a = bus.find("a")->counters();
    EXPECT_EQ(a.timeouts, 0u);
    EXPECT_EQ(a.checksumErrors, 0u);
    EXPECT_GE(a.exceptions, a.requests - 1);
    EXPECT_GT(a.exceptions, 10u);
    EXPECT_EQ(bus.find("a")->state(), SensorState::Refusing);
    EXPECT_EQ(line.reasons[1], "exception 2: illegal data address");
    EXPECT_EQ(bus.find("b")->counters().timeouts, 0u);
    // b follows a's exception (5 bytes, about 5 ms at 9600) within a few character times
    const auto a1 = line.sendTimes(1), b1 = line.sendTimes(2);
    ASSERT_GE(a1.size(), 2u);
    ASSERT_GE(b1.size(), 2u);
    EXPECT_LT(b1[1] - a1[1], 20ms);
}

TEST(BusScheduler, PollLineTimeIsRequestAnswerAndQuiet) {
    BusLineSettings line;
    line.protocol = DeviceProtocol::Modbus03;
    line.baud = 9600;
    // 8 request bytes and 49 answer bytes (53 at the longest) at 10 bits, plus 3.5 characters of quiet
    EXPECT_NEAR(std::chrono::duration<double>(PollLineTime(line, SensorModel::TX610C)).count(),
                60.5 * 10 / 9600.0, 2e-6);
    EXPECT_NEAR(std::chrono::duration<double>(PollLineTime(line, SensorModel::TX610C, true)).count(),
                64.5 * 10 / 9600.0, 2e-6);
}

// A port that refuses every request (its write failed): the scheduler asks to be run
// again later, never at a time already past, so a caller that sleeps until
// nextWake() does not spin.
TEST(BusScheduler, APortThatRefusesToSendIsNotAskedAgainAtOnce) {
    struct RefusingPort final : BusPort, BusEvents {
        int refused = 0;
        bool send(const std::uint8_t*, std::size_t) override {
            ++refused;
            return false;
        }
        FrameWrite lastWrite() const override { return {}; }
        void stateChanged(BusSensor&, SensorState, std::string_view) override {}
    };
    for (const SensorMode mode : {SensorMode::Poll, SensorMode::Auto})
        for (const BusDuration period : {BusDuration(0ms), BusDuration(100ms)})
            for (const int sensors : {1, 2}) {
                SCOPED_TRACE(std::to_string(static_cast<int>(mode)) + " mode, " + std::to_string(sensors) +
                             " sensors, period " + std::to_string(period.count()));
                RefusingPort port;
                BusLineSettings line;
                line.baud = 9600;
                BusScheduler bus(line, port, port);
                const BusTime t0 = BusTime{} + 1000s;
                for (int i = 1; i <= sensors; ++i) {
                    BusSensorSettings s = Polled(i == 1 ? "a" : "b", SensorModel::TX610C, i, period);
                    s.mode = sensors == 1 ? mode : SensorMode::Poll;
                    bus.add(s, t0);
                }
                bus.opened(t0);
                BusTime now = t0;
                for (int i = 0; i < 50; ++i) {
                    bus.run(now);
                    const BusTime wake = bus.nextWake();
                    ASSERT_GT(wake, now) << "after " << port.refused << " refused requests";
                    now = std::min(wake, now + 1s);
                }
                EXPECT_GT(port.refused, 0);
            }
}

} // namespace
} // namespace kinetra
