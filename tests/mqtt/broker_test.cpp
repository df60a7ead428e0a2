// The publisher against a real Mosquitto on 127.0.0.1: every message arrives, in
// order and with contiguous seq, through a broker restart, a killed publisher and
// a full spool; a wrong password and a certificate from another authority are
// refused with one clear line each and lose nothing.
//
// The broker outage lasts KINETRA_MQTT_OUTAGE_S seconds (20 unless set; a plant
// sees minutes or hours, the mechanism is the same). This program is also the
// publisher that the kill test starts and kills: `broker_test --feed URL SPOOL`.
#include "mqtt/Broker.h"
#include "mqtt/Rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace kinetra::test {
namespace {

constexpr auto kBound = std::chrono::seconds(60);

std::string topicOf(const char* sensor, const char* leaf) {
    return "kinetra/line-3/" + std::string(sensor) + "/" + leaf;
}

// Feeds `perSecond` frames a second of one TX610C in real time until stopped.
class Feeder {
public:
    Feeder(CMqttSink& sink, int sensor, int perSecond)
        : m_thread([this, &sink, sensor, perSecond] {
              auto next = std::chrono::steady_clock::now();
              while (!m_stop) {
                  sink.onFrame(sensor,
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count(),
                               frameRecord(m_frames));
                  ++m_frames;
                  next += std::chrono::microseconds(1'000'000 / perSecond);
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~Feeder() { stop(); }
    std::uint64_t stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_frames;
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<std::uint64_t> m_frames{0};
    std::thread m_thread;
};

// Frames stamped from now on, 2 ms apart, so the publisher's clock never closes a
// batch or an interval before the frames do.
std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}
// The number of summary intervals of 1 s that frames t0, t0 + 2, ... cover.
std::uint64_t intervals(std::int64_t t0, std::uint64_t frames) {
    return static_cast<std::uint64_t>((t0 + static_cast<std::int64_t>(frames - 1) * 2) / 1000 - t0 / 1000 +
                                      1);
}

bool drained(CMqttPublisher& p) {
    return waitUntil([&] { return p.status().queued == 0; }, kBound);
}

TEST(Broker, EveryFrameArrivesWithContiguousSeqAndTheStatusesAreRetained) {
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker.url(), "sub-all", "kinetra/#");
    std::uint64_t frames = 3000;
    std::int64_t t0 = 0;
    {
        Rig rig(testSettings(broker.url(), dir / "spool"));
        const int pump = rig.sink.addSensor({"line-3", "pump-1", SensorModel::TX610C, AccelUnit::G});
        const int fan = rig.sink.addSensor({"line-3", "fan-2", SensorModel::TX610A, AccelUnit::G});
        rig.sink.onState(pump, "answering");
        rig.sink.onState(fan, "streaming");
        t0 = nowMs();
        for (std::uint64_t i = 0; i < frames; ++i) {
            rig.sink.onFrame(pump, t0 + static_cast<std::int64_t>(i) * 2, frameRecord(i));
            rig.sink.onFrame(fan, t0 + static_cast<std::int64_t>(i) * 2, frameRecord(i));
        }
        rig.sink.flush();
        ASSERT_TRUE(drained(rig.publisher));
        ASSERT_TRUE(
            waitUntil([&] { return xValues(checkSeqs(sub.on("fan-2/data"))).size() == frames; }, kBound));
        EXPECT_EQ(rig.count("connected to"), 1u);
        EXPECT_EQ(rig.publisher.status().lost, 0u);
    }
    for (const char* sensor : {"pump-1", "fan-2"}) {
        const auto data = checkSeqs(sub.on(std::string(sensor) + "/data"));
        EXPECT_EQ(data.first, 1u) << sensor;
        EXPECT_EQ(data.gaps, 0u) << sensor;
        EXPECT_EQ(data.repeats, 0u) << sensor;
        EXPECT_EQ(data.bySeq.size(), frames * 2 / 100) << sensor; // 100 ms batches of frames 2 ms apart
        const auto x = xValues(data);
        ASSERT_EQ(x.size(), frames);
        for (std::uint64_t i = 0; i < frames; ++i)
            ASSERT_EQ(x[i], fixed6(static_cast<double>(i) * 1e-6)) << sensor << " frame " << i;
        const auto summary = checkSeqs(sub.on(std::string(sensor) + "/summary"));
        EXPECT_EQ(summary.bySeq.size(), intervals(t0, frames)) << sensor;
        EXPECT_EQ(summary.gaps, 0u);
    }
    EXPECT_NE(sub.on("pump-1/data").front().payload.find("\"x_vel_mm_s\":1.000"), std::string::npos);
    EXPECT_EQ(sub.on("fan-2/data").front().payload.find("vel"), std::string::npos);

    // A newcomer reads the retained statuses: the sensors' last state, the logger offline after its clean
    // stop.
    Subscriber late(broker.url(), "sub-late", "kinetra/line-3/#", false);
    ASSERT_TRUE(waitUntil([&] { return late.on("/status").size() == 3; }, kBound));
    std::map<std::string, std::string> status;
    for (const auto& m : late.on("/status"))
        status[m.topic] = m.payload;
    EXPECT_EQ(status["kinetra/line-3/status"], "offline");
    EXPECT_EQ(status[topicOf("pump-1", "status")], "answering");
    EXPECT_EQ(status[topicOf("fan-2", "status")], "streaming");
    ASSERT_TRUE(waitUntil([&] { return !late.on("/status/spool").empty(); }, kBound));
    EXPECT_EQ(late.on("/status/spool").back().payload.find("\"lost\":0"),
              late.on("/status/spool").back().payload.find("\"lost\""));
}

TEST(Broker, ABrokerOutageLosesNothingAndRepeatsOnlyWhatWasInFlight) {
    const char* env = std::getenv("KINETRA_MQTT_OUTAGE_S");
    const auto outage = std::chrono::seconds(env && std::atoi(env) > 0 ? std::atoi(env) : 20);
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker.url(), "sub-outage", "kinetra/#");
    Rig rig(testSettings(broker.url(), dir / "spool"));
    const int pump = rig.sink.addSensor({"line-3", "pump-1", SensorModel::TX610D, AccelUnit::G});
    Feeder feed(rig.sink, pump, 400);
    ASSERT_TRUE(waitUntil([&] { return sub.on("pump-1/data").size() >= 10; }, kBound));
    broker.stop();
    ASSERT_TRUE(waitUntil([&] { return rig.count("dropped") == 1; }, kBound));
    const auto queuedBefore = rig.publisher.status().queued;
    std::this_thread::sleep_for(outage);                    // the outage itself
    EXPECT_GT(rig.publisher.status().queued, queuedBefore); // the spool grew meanwhile
    broker.start();
    ASSERT_TRUE(waitUntil([&] { return rig.publisher.status().connects == 2; }, kBound));
    ASSERT_TRUE(waitUntil(
        [&] { return sub.on("pump-1/data").size() >= 10 + 10 * static_cast<std::size_t>(outage.count()); },
        kBound));
    const std::uint64_t frames = feed.stop();
    rig.sink.flush();
    ASSERT_TRUE(drained(rig.publisher));
    ASSERT_TRUE(
        waitUntil([&] { return xValues(checkSeqs(sub.on("pump-1/data"))).size() == frames; }, kBound));

    const auto data = checkSeqs(sub.on("pump-1/data"));
    EXPECT_EQ(data.first, 1u);
    EXPECT_EQ(data.gaps, 0u);
    EXPECT_LE(data.repeats, static_cast<std::size_t>(rig.publisher.settings().maxInflight));
    const auto x = xValues(data);
    for (std::uint64_t i = 0; i < frames; ++i)
        ASSERT_EQ(x[i], fixed6(static_cast<double>(i) * 1e-6)) << "frame " << i;
    EXPECT_EQ(checkSeqs(sub.on("pump-1/summary")).gaps, 0u);
    EXPECT_EQ(rig.count("dropped"), 1u);
    EXPECT_EQ(rig.count("connected to"), 2u);
    EXPECT_EQ(rig.count("cannot be reached"), 1u); // said once, however many retries
}

TEST(Broker, AKilledPublisherSendsItsSpoolAfterItsRestartAndTheWillSaysOffline) {
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker.url(), "sub-kill", "kinetra/#");
    const std::string self = "/proc/self/exe";
    char exe[4096] = {};
    ASSERT_GT(::readlink(self.c_str(), exe, sizeof exe - 1), 0);
    const auto feeder = [&](const char* mode) {
        return spawnProcess({exe, mode, broker.url(), dir / "spool"}, dir / "feeder.log");
    };
    const auto status = [&] {
        const auto s = sub.on("line-3/status");
        return s.empty() ? std::string() : s.back().payload;
    };

    pid_t pid = feeder("--feed");
    ASSERT_TRUE(waitUntil([&] { return sub.on("pump-1/data").size() >= 20; }, kBound));
    EXPECT_EQ(status(), "online");
    endProcess(pid, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return status() == "offline"; }, kBound)); // the last will
    const auto before = sub.on("pump-1/data").size();

    pid = feeder("--feed");
    ASSERT_TRUE(waitUntil([&] { return sub.on("pump-1/data").size() >= before + 20; }, kBound));
    endProcess(pid, SIGKILL);
    // A last run sends what is left and stops cleanly.
    pid = feeder("--drain");
    int rc = 0;
    ASSERT_EQ(::waitpid(pid, &rc, 0), pid);
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0);
    ASSERT_TRUE(waitUntil([&] { return status() == "offline"; }, kBound));

    const auto data = checkSeqs(sub.on("pump-1/data"));
    EXPECT_EQ(data.first, 1u);
    EXPECT_EQ(data.gaps, 0u) << "seq kept across the kills, nothing lost";
    EXPECT_LE(data.repeats, 2u * 1000u); // at most what was in flight at each kill
    EXPECT_GT(data.last, before);
}

TEST(Broker, AFullSpoolDropsTheOldestCountsThemAndSaysSo) {
    TempDir dir;
    Broker broker(dir);
    // The subscriber is in before anything is sent, so it sees every message the
    // publisher delivers; then the broker is away (held still) while the spool fills.
    Subscriber sub(broker.url(), "sub-full", "kinetra/#");
    broker.pause();
    MqttSettings s = testSettings(broker.url(), dir / "spool");
    s.spoolMaxBytes = 64 << 10;
    s.spoolSegmentBytes = 8 << 10;
    Rig rig(s);
    const int pump = rig.sink.addSensor({"line-3", "pump-1", SensorModel::TX610C, AccelUnit::G});
    const std::uint64_t frames = 5000;
    const std::int64_t t0 = nowMs();
    for (std::uint64_t i = 0; i < frames; ++i)
        rig.sink.onFrame(pump, t0 + static_cast<std::int64_t>(i) * 2, frameRecord(i));
    rig.sink.flush();
    const std::uint64_t messages = frames * 2 / 100 + intervals(t0, frames); // data + summaries
    const auto lost = rig.publisher.status().lost;
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(lost + rig.publisher.status().queued, messages); // a counted loss
    ASSERT_TRUE(
        waitUntil([&] { return rig.count(" " + std::to_string(lost) + " lost in all") == 1; }, kBound));

    broker.resume();
    ASSERT_TRUE(drained(rig.publisher));
    ASSERT_TRUE(waitUntil(
        [&] { return sub.on("pump-1/data").size() + sub.on("pump-1/summary").size() + lost == messages; },
        kBound));
    const auto data = checkSeqs(sub.on("pump-1/data"));
    EXPECT_EQ(data.gaps, 0u);               // the newest remain, in order
    EXPECT_EQ(data.last, frames * 2 / 100); // up to the last one
    ASSERT_TRUE(waitUntil([&] { return !sub.on("status/spool").empty(); }, kBound));
    EXPECT_NE(sub.on("status/spool").back().payload.find("\"lost\":" + std::to_string(lost)),
              std::string::npos);
}

TEST(Broker, AWrongPasswordIsRefusedWithOneLineAndNothingIsLost) {
    TempDir dir;
    const std::string pwfile = dir / "passwords";
    ASSERT_EQ(runCommand({"mosquitto_passwd", "-b", "-c", pwfile, "press3", "right-Secret-1"}), 0);
    Broker broker(dir, "allow_anonymous false\npassword_file " + pwfile + "\n");
    MqttSettings s = testSettings(broker.url(), dir / "spool");
    s.username = "press3";
    s.password = "wrong-Secret-2";
    std::uint64_t frames = 1000;
    const std::int64_t t0 = nowMs();
    {
        Rig rig(s);
        const int pump = rig.sink.addSensor({"line-3", "pump-1", SensorModel::TX610C, AccelUnit::G});
        for (std::uint64_t i = 0; i < frames; ++i)
            rig.sink.onFrame(pump, t0 + static_cast<std::int64_t>(i) * 2, frameRecord(i));
        rig.sink.flush();
        ASSERT_TRUE(waitUntil([&] { return rig.publisher.status().attempts >= 4; }, kBound));
        EXPECT_EQ(rig.count("refused the login of user press3"), 1u);
        for (const auto& line : rig.lines()) {
            EXPECT_EQ(line.find("Secret"), std::string::npos) << line;
            EXPECT_EQ(line.find("x_acc"), std::string::npos) << line;
        }
        // Every data message and summary waits in the spool. The frames run up to 2 s
        // ahead of the wall clock, and a tick that finds an interval more than one
        // ahead takes it for a step of the clock and closes it early: one summary more.
        const std::uint64_t queued = rig.publisher.status().queued;
        EXPECT_GE(queued, frames * 2 / 100 + intervals(t0, frames));
        EXPECT_LE(queued, frames * 2 / 100 + intervals(t0, frames) + 1);
    }
    // With the right password, the spool goes out whole.
    s.password = "right-Secret-1";
    Subscriber sub(broker.url(), "sub-pw", "kinetra/#", true, {}, "press3", "right-Secret-1");
    Rig rig(s);
    ASSERT_TRUE(drained(rig.publisher));
    ASSERT_TRUE(
        waitUntil([&] { return xValues(checkSeqs(sub.on("pump-1/data"))).size() == frames; }, kBound));
    EXPECT_EQ(checkSeqs(sub.on("pump-1/data")).gaps, 0u);
    EXPECT_EQ(rig.publisher.status().lost, 0u);
    EXPECT_EQ(rig.count("refused"), 0u);
}

TEST(Broker, TlsAcceptsOnlyABrokerCertificateTheConfiguredAuthoritySigned) {
    TempDir dir;
    ASSERT_TRUE(makeCertificates(dir)) << "see " << (dir / "openssl.log");
    Broker broker(dir, tlsListener(dir));
    MqttSettings s = testSettings(broker.url("mqtts"), dir / "spool");
    s.caFile = dir / "other-ca.pem";
    const std::int64_t t0 = nowMs();
    {
        Rig rig(s);
        const int pump = rig.sink.addSensor({"line-3", "pump-1", SensorModel::TX610A, AccelUnit::G});
        for (std::uint64_t i = 0; i < 500; ++i)
            rig.sink.onFrame(pump, t0 + static_cast<std::int64_t>(i) * 2, frameRecord(i));
        rig.sink.flush();
        ASSERT_TRUE(waitUntil([&] { return rig.publisher.status().attempts >= 3; }, kBound));
        EXPECT_EQ(rig.count("certificate was not accepted by ca_file " + s.caFile), 1u);
        EXPECT_EQ(rig.publisher.status().connects, 0u);
        EXPECT_EQ(rig.publisher.status().queued, 500u * 2 / 100 + intervals(t0, 500));
    }
    s.caFile = dir / "ca.pem";
    Subscriber sub(broker.url("mqtts"), "sub-tls", "kinetra/#", true, dir / "ca.pem");
    Rig rig(s);
    ASSERT_TRUE(drained(rig.publisher));
    ASSERT_TRUE(waitUntil([&] { return xValues(checkSeqs(sub.on("pump-1/data"))).size() == 500; }, kBound));
    EXPECT_EQ(checkSeqs(sub.on("pump-1/data")).gaps, 0u);
    EXPECT_EQ(rig.count("certificate"), 0u);
}

// --feed URL SPOOL: one TX610D at 400 frames a second until SIGTERM or SIGKILL.
// --drain URL SPOOL: sends what the spool holds, then stops cleanly.
std::atomic<bool> g_bTerm{false};

int feedMain(const std::string& mode, const std::string& url, const std::string& spool) {
    std::signal(SIGTERM, [](int) { g_bTerm = true; });
    MqttSettings s = testSettings(url, spool);
    s.clientId = "kinetra-test-feeder";
    Rig rig(s);
    if (mode == "--drain") {
        waitUntil([&] { return rig.publisher.status().queued == 0; }, kBound);
        return 0;
    }
    const int pump = rig.sink.addSensor({"line-3", "pump-1", SensorModel::TX610D, AccelUnit::G});
    Feeder feed(rig.sink, pump, 400);
    while (!g_bTerm)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}

} // namespace
} // namespace kinetra::test

int main(int argc, char** argv) {
    if (argc == 4 && (std::string(argv[1]) == "--feed" || std::string(argv[1]) == "--drain"))
        return kinetra::test::feedMain(argv[1], argv[2], argv[3]);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
