// kinetra-logger publishing to a real Mosquitto on 127.0.0.1, with kinetra-sim on
// pseudo-terminals: every frame the simulators sent arrives once, in order, with
// contiguous seq per sensor and the CSV's values; a broker outage, a killed logger
// and a full spool lose nothing uncounted; a wrong password and a certificate of
// another authority are refused with one clear line while the CSV goes on.
//
// The broker outage lasts KINETRA_MQTT_OUTAGE_S seconds (20 unless set; a plant sees
// minutes or hours, the mechanism is the same).
#include "common/SimLogFrames.h"
#include "e2e_logger/LoggerHarness.h"
#include "mqtt/Broker.h"
#include "mqtt/Influx.h"
#include "mqtt/Rig.h"

#include "measure/Measurement.h"
#include "protocol/FrameCodec.h"

#include <regex>

namespace kinetra::test {
namespace {

constexpr auto kBound = 30s;
// Messages a fault may leave sent but not acknowledged as the logger saw it, which go
// out again: at most about 2 s of a 200 Hz sensor's (10 data + 1 summary a second),
// also on a machine slowed by ThreadSanitizer (there everything since the start was
// once still unacknowledged 0.7 s in).
constexpr std::size_t kRepeatsPerFault = 22;

constexpr char kStreamPort[] = R"(
[[port]]
path = "{path}"
baud = 230400
protocol = "68"
  [[port.sensor]]
  name = "s"
  model = "TX610D"
  address = 0
  mode = "auto"
)";

constexpr char kPolledPort[] = R"(
[[port]]
path = "{path}"
baud = 115200
protocol = "modbus04"
  [[port.sensor]]
  name = "p"
  model = "TX610C"
  period_ms = 20
)";

// A TX610D streaming on the 68 protocol; noise makes every frame's values its own.
std::vector<std::string> StreamSim(const char* rate) {
    return {"--protocol", "68", "--model", "D",      "--mode",        "auto",
            "--rate",     rate, "--baud",  "230400", "--noise-level", "0.01"};
}
std::vector<std::string> PolledSim() {
    return {"--protocol", "modbus", "--model", "C", "--baud", "115200", "--noise-level", "0.01"};
}

// The first line of `text` with `what` in it.
std::string LineWith(const std::string& text, const std::string& what) {
    const auto at = text.find(what);
    if (at == std::string::npos) return {};
    const auto start = text.rfind('\n', at);
    const auto begin = start == std::string::npos ? 0 : start + 1;
    return text.substr(begin, text.find('\n', at) - begin);
}

int OutageSeconds() {
    const char* s = std::getenv("KINETRA_MQTT_OUTAGE_S");
    return s && std::atoi(s) > 0 ? std::atoi(s) : 20;
}

// The X acceleration texts of every data frame a simulator sent from `address` (the
// TX lines of its log), decoded with the program's decoders as the CSV shows them.
std::vector<std::string> SentX(const fs::path& log, bool modbus, SensorModel model, int address) {
    std::vector<std::string> out;
    ForEachSentFrame(log.string(), modbus, model, address,
                     [&](double, const MeasurementState& m) { out.emplace_back(m.text.acc[0].data()); });
    return out;
}

// `got` matched in order against `sent`: whether every value was found, how many sent
// frames were passed over between the first and the last match, and how many
// came after the last.
struct InOrder {
    bool all = true;
    std::size_t skipped = 0;
    std::size_t after = 0;
};
InOrder MatchInOrder(const std::vector<std::string>& sent, const std::vector<std::string>& got) {
    InOrder r;
    std::size_t next = 0;
    bool first = true;
    for (const std::string& v : got) {
        std::size_t at = next;
        while (at < sent.size() && sent[at] != v)
            ++at;
        if (at == sent.size()) {
            r.all = false;
            return r;
        }
        if (!first) r.skipped += at - next;
        first = false;
        next = at + 1;
    }
    r.after = sent.size() - next;
    return r;
}

// The seq of a message in either payload format ("seq":N in JSON, seq=Ni in line protocol).
std::uint64_t AnySeq(const std::string& payload) {
    if (const auto at = payload.find("seq="); payload.rfind("{", 0) != 0 && at != std::string::npos)
        return std::stoull(payload.substr(at + 4));
    return seqOf(payload);
}
template <class Msgs> SeqCheck CheckAnySeqs(const Msgs& messages) {
    std::vector<Subscriber::Message> json;
    for (const auto& m : messages)
        json.push_back({m.topic, "{\"seq\":" + std::to_string(AnySeq(m.payload)) + "}"});
    SeqCheck c = checkSeqs(json);
    for (const auto& m : messages)
        c.bySeq[AnySeq(m.payload)] = m.payload; // the payloads themselves
    return c;
}

// The X acceleration texts of line-protocol data messages, in seq order.
std::vector<std::string> InfluxX(const SeqCheck& c) {
    std::vector<std::string> out;
    const std::string key = "axis=x acc_g=";
    for (const auto& [seq, p] : c.bySeq)
        for (auto at = p.find(key); at != std::string::npos; at = p.find(key, at + 1))
            out.push_back(p.substr(at + key.size(), p.find(',', at) - at - key.size()));
    return out;
}

// The frames the summaries of a JSON summary topic cover.
std::size_t SummarisedFrames(const SeqCheck& c) {
    std::size_t n = 0;
    for (const auto& [seq, p] : c.bySeq)
        if (const auto at = p.find("\"frames\":"); at != std::string::npos) n += std::stoul(p.substr(at + 9));
    return n;
}

// What a subscriber got, into a file of the test's folder when the test failed.
class KeepOnFailure {
public:
    KeepOnFailure(Subscriber& sub, fs::path file) : m_sub(sub), m_file(std::move(file)) {}
    ~KeepOnFailure() {
        if (!::testing::Test::HasFailure()) return;
        std::ofstream out(m_file);
        for (const auto& m : m_sub.messages()) {
            std::string payload = m.payload;
            std::replace(payload.begin(), payload.end(), '\n', '|');
            out << m.topic << (m.retained ? " (retained) " : " ") << payload << "\n";
        }
    }

private:
    Subscriber& m_sub;
    fs::path m_file;
};

// "" when equal, else the sizes and the first place they differ.
std::string Difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    if (a == b) return {};
    std::size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    return std::to_string(a.size()) + " vs " + std::to_string(b.size()) + " values, first difference at " +
           std::to_string(i);
}

class LoggerMqttTest : public LoggerTest {
protected:
    void startBroker(const std::string& listener = "allow_anonymous true\n") {
        m_broker = std::make_unique<Broker>(m_brokerFiles, listener);
    }
    Broker& broker() { return *m_broker; }
    const TempDir& brokerFiles() const { return m_brokerFiles; }

    // The [mqtt] section: short pauses between attempts for a test.
    std::string mqttSection(const std::string& url, const std::string& extra = {},
                            const std::string& spool = "spool") const {
        return "[mqtt]\nurl = \"" + url + "\"\nspool_dir = \"" + (dir() / spool).string() +
               "\"\nreconnect_max_s = 1\n" + extra + "\n";
    }
    // The CSV's X acceleration texts of a sensor, over all its files (csvX), or of one file (fileX).
    std::vector<std::string> csvX(const std::string& sensor) const {
        std::vector<std::string> out;
        for (const std::string& row : rows(sensor))
            out.push_back(row.substr(0, row.find(',')));
        return out;
    }
    static std::vector<std::string> fileX(const fs::path& file) {
        std::vector<std::string> out;
        std::istringstream in(ReadFile(file));
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line.rfind("xAcc", 0) != 0) out.push_back(line.substr(0, line.find(',')));
        return out;
    }
    bool statusMatches(const std::string& pattern, std::chrono::milliseconds within = kBound) const {
        return WaitFor([&] { return std::regex_search(status(), std::regex(pattern)); }, within);
    }
    // The simulator first (so every frame it sent has been read), then a clean stop.
    void stopAll(const std::vector<std::string>& sims) {
        for (const std::string& s : sims) {
            stopSim(s);
            ASSERT_TRUE(waitStatus("<4>" + s + ": waiting for device"));
        }
        logger().signal(SIGTERM);
        ASSERT_EQ(logger().wait(5s), 0) << status();
    }
    // The broker again, with the logger held (SIGSTOP) until the subscriber is back:
    // a restarted Mosquitto delivers to a kept session only once its client has
    // connected again, and what is tested here is the logger, not that.
    void restartBroker(Subscriber& sub) {
        logger().signal(SIGSTOP);
        broker().start();
        const bool back = waitUntil([&] { return sub.connected(); }, kBound);
        logger().signal(SIGCONT);
        ASSERT_TRUE(back);
    }
    static bool saysOffline(Subscriber& sub) {
        return waitUntil(
            [&] {
                const auto st = sub.on("/e2e/status");
                return !st.empty() && st.back().payload == "offline";
            },
            kBound);
    }

private:
    TempDir m_brokerFiles;
    std::unique_ptr<Broker> m_broker;
};

TEST_F(LoggerMqttTest, EveryFrameArrivesOnceInOrderAsTheCsvHasItAndAStopSaysOffline) {
    startBroker();
    Subscriber sub(broker().url(), "sub-all", "kinetra/#");
    KeepOnFailure keep(sub, dir() / "received.txt");
    startSim("s", StreamSim("200"));
    startSim("p", PolledSim());
    writeConfig(mqttSection(broker().url()) + Fill(kStreamPort, "{path}", portOf("s")));
    startLogger();
    ASSERT_TRUE(waitStatus("<6>MQTT connected to " + broker().url(), kBound)) << status();
    ASSERT_TRUE(waitUntil([&] { return sub.on("/s/data").size() >= 5; }, kBound));

    // SIGHUP: a sensor added publishes at once; a changed [mqtt] section waits for the next start
    writeConfig(mqttSection(broker().url(), "batch_ms = 250") + Fill(kStreamPort, "{path}", portOf("s")) +
                Fill(kPolledPort, "{path}", portOf("p")));
    logger().signal(SIGHUP);
    ASSERT_TRUE(waitStatus("<6>p: answering"));
    EXPECT_TRUE(waitStatus("<4>mqtt: a changed [mqtt] section takes effect at the next start"));
    ASSERT_TRUE(
        waitUntil([&] { return sub.on("/p/data").size() >= 5 && sub.on("/p/summary").size() >= 2; }, kBound));

    stopAll({"s", "p"});
    ASSERT_TRUE(saysOffline(sub));
    EXPECT_EQ(sub.on("/e2e/status").front().payload, "online");

    for (const std::string name : {"s", "p"}) {
        SCOPED_TRACE(name);
        const SeqCheck data = checkSeqs(sub.on("/" + name + "/data"));
        EXPECT_EQ(data.first, 1u);
        EXPECT_EQ(data.gaps, 0u);
        EXPECT_EQ(data.repeats, 0u);
        const auto got = xValues(data);
        EXPECT_GT(got.size(), 20u);
        EXPECT_EQ(Difference(got, csvX(name)), ""); // the broker and the CSV have the same frames
        const SeqCheck summary = checkSeqs(sub.on("/" + name + "/summary"));
        EXPECT_EQ(summary.first, 1u);
        EXPECT_EQ(summary.gaps, 0u);
        EXPECT_EQ(SummarisedFrames(summary), got.size()); // each frame in one interval, the last one too
        // retained statuses, the last as the logger last saw the sensor
        const auto states = sub.on("/" + name + "/status");
        ASSERT_FALSE(states.empty());
        EXPECT_EQ(states.back().payload, "waiting for device");
        // retained counters, JSON, at most one per summary interval
        const auto counters = sub.on("/" + name + "/counters");
        ASSERT_FALSE(counters.empty());
        EXPECT_LE(counters.size(), summary.last + 2);
        EXPECT_TRUE(
            std::regex_match(counters.back().payload,
                             std::regex(R"(\{"answers":[0-9]+,"timeouts":[0-9]+,"checksum_errors":0,)"
                                        R"("exceptions":0,"echo_mismatches":0,"reconnects":[0-9]+\})")))
            << counters.back().payload;
    }
    // against what the simulators sent: the stream whole, the polled sensor but for
    // answers its status lines counted as timed out or spoilt
    const InOrder s = MatchInOrder(SentX(dir() / "s.log", false, SensorModel::TX610D, 0),
                                   xValues(checkSeqs(sub.on("/s/data"))));
    EXPECT_TRUE(s.all);
    EXPECT_EQ(s.skipped, 0u);
    EXPECT_LE(s.after, 1u);
    const InOrder p = MatchInOrder(SentX(dir() / "p.log", true, SensorModel::TX610C, 1),
                                   xValues(checkSeqs(sub.on("/p/data"))));
    EXPECT_TRUE(p.all);
    EXPECT_LE(p.skipped, missed("p"));
    EXPECT_LE(p.after, 1u);
    EXPECT_EQ(status().find("x_acc"), std::string::npos); // no message body in a status line
}

TEST_F(LoggerMqttTest, ABrokerOutageLosesNothingAndTheCsvGoesOn) {
    startBroker();
    Subscriber sub(broker().url(), "sub-outage", "kinetra/#");
    KeepOnFailure keep(sub, dir() / "received.txt");
    startSim("s", StreamSim("200"));
    writeConfig(mqttSection(broker().url()) + Fill(kStreamPort, "{path}", portOf("s")));
    startLogger();
    ASSERT_TRUE(waitUntil([&] { return sub.on("/s/data").size() >= 5; }, kBound));

    broker().stop();
    ASSERT_TRUE(waitStatus("<4>MQTT connection to " + broker().url() + " dropped", kBound)) << status();
    const std::size_t rowsAtDrop = rows("s").size();
    std::this_thread::sleep_for(std::chrono::seconds(OutageSeconds()));
    EXPECT_TRUE(statusMatches("<6>mqtt: not connected, [1-9][0-9]* messages in the spool, 0 lost in all"));
    restartBroker(sub);
    ASSERT_TRUE(WaitFor([&] { return Count(status(), "<6>MQTT connected to") == 2; }, kBound)) << status();
    ASSERT_TRUE(WaitFor([&] { return rows("s").size() > rowsAtDrop + 200; }, kBound)); // the CSV went on
    stopAll({"s"});
    ASSERT_TRUE(saysOffline(sub));

    const SeqCheck data = checkSeqs(sub.on("/s/data"));
    EXPECT_EQ(data.first, 1u);
    EXPECT_EQ(data.gaps, 0u);
    EXPECT_LE(data.repeats, kRepeatsPerFault); // only what was in flight when the broker went
    EXPECT_EQ(Difference(xValues(data), csvX("s")), "");
    const InOrder s = MatchInOrder(SentX(dir() / "s.log", false, SensorModel::TX610D, 0), xValues(data));
    EXPECT_TRUE(s.all);
    EXPECT_EQ(s.skipped, 0u);
    EXPECT_EQ(checkSeqs(sub.on("/s/summary")).gaps, 0u);
    EXPECT_EQ(Count(status(), "dropped"), 1u);
    EXPECT_EQ(Count(status(), "cannot be reached"), 1u); // said once, however many retries
}

TEST_F(LoggerMqttTest, AKilledLoggerSendsItsSpoolAfterItsRestartAndSeqGoesOn) {
    startBroker();
    Subscriber sub(broker().url(), "sub-kill", "kinetra/#");
    KeepOnFailure keep(sub, dir() / "received.txt");
    startSim("s", StreamSim("200"));
    writeConfig(mqttSection(broker().url()) + Fill(kStreamPort, "{path}", portOf("s")));
    startLogger();
    ASSERT_TRUE(waitUntil([&] { return sub.on("/s/data").size() >= 5; }, kBound));

    // killed while connected: the broker says "offline" for it (its last will)
    logger().signal(SIGKILL);
    EXPECT_EQ(logger().wait(5s), 128 + SIGKILL);
    ASSERT_TRUE(saysOffline(sub));
    startLogger();
    ASSERT_TRUE(waitUntil([&] { return sub.on("/e2e/status").back().payload == "online"; }, kBound));
    const std::size_t before = sub.on("/s/data").size();
    ASSERT_TRUE(waitUntil([&] { return sub.on("/s/data").size() >= before + 5; }, kBound));

    // killed while the broker is away: what it had spooled goes out after its restart
    broker().stop();
    ASSERT_TRUE(waitStatus("dropped", kBound));
    ASSERT_TRUE(statusMatches("<6>mqtt: not connected, [1-9][0-9]+ messages in the spool")) << status();
    logger().signal(SIGKILL);
    EXPECT_EQ(logger().wait(5s), 128 + SIGKILL);
    startLogger();
    ASSERT_TRUE(waitStatus("cannot be reached", kBound));
    restartBroker(sub);
    ASSERT_TRUE(statusMatches("<6>mqtt: connected, 0 messages in the spool")) << status();
    stopAll({"s"});
    ASSERT_TRUE(saysOffline(sub));

    const SeqCheck data = checkSeqs(sub.on("/s/data"));
    EXPECT_EQ(data.first, 1u);
    EXPECT_EQ(data.gaps, 0u);                      // seq went on from the spool's, and the spool was sent
    EXPECT_LE(data.repeats, 2 * kRepeatsPerFault); // two faults
    EXPECT_EQ(checkSeqs(sub.on("/s/summary")).gaps, 0u);
    // every frame published was sent, in order (a killed logger misses the frames
    // of its batch and those sent while it was down)
    const auto got = xValues(data);
    EXPECT_TRUE(MatchInOrder(SentX(dir() / "s.log", false, SensorModel::TX610D, 0), got).all);
    // the last run's CSV, whole, is the end of what the broker got
    const auto files = csvFiles("s");
    ASSERT_FALSE(files.empty());
    const auto last = fileX(files.back());
    ASSERT_GT(last.size(), 0u);
    ASSERT_LE(last.size(), got.size());
    EXPECT_TRUE(std::equal(last.begin(), last.end(), got.end() - static_cast<std::ptrdiff_t>(last.size())));
}

TEST_F(LoggerMqttTest, AFullSpoolDropsTheOldestCountsThemAndTheCsvGoesOn) {
    startBroker();
    Subscriber sub(broker().url(), "sub-full", "kinetra/#");
    KeepOnFailure keep(sub, dir() / "received.txt");
    startSim("s", StreamSim("500"));
    writeConfig(mqttSection(broker().url(), "payload = \"influx\"\nspool_max_mb = 1") +
                Fill(kStreamPort, "{path}", portOf("s")));
    startLogger();
    ASSERT_TRUE(waitUntil([&] { return sub.on("/s/data").size() >= 5; }, kBound));

    broker().stop();
    ASSERT_TRUE(waitStatus("dropped", kBound));
    ASSERT_TRUE(statusMatches("<3>MQTT spool .* full \\(1 MiB\\): dropped the [0-9]+ oldest messages", 45s))
        << status();
    restartBroker(sub);
    ASSERT_TRUE(statusMatches("<4>mqtt: connected, 0 messages in the spool, [1-9][0-9]* lost in all"))
        << status();
    stopAll({"s"});
    ASSERT_TRUE(saysOffline(sub));

    std::smatch m;
    const std::string log = status();
    ASSERT_TRUE(std::regex_search(
        log, m,
        std::regex("<4>mqtt: stopped, [0-9]+ messages in the spool, ([0-9]+) lost in all\n<6>stopped")));
    const std::uint64_t lost = std::stoull(m[1]);
    const SeqCheck data = CheckAnySeqs(sub.on("/s/data"));
    const SeqCheck summary = CheckAnySeqs(sub.on("/s/summary"));
    EXPECT_EQ(data.first, 1u);
    // every missing message is counted; a message in flight when the broker went may
    // have reached the subscriber and still be counted when its segment went
    EXPECT_LE(data.gaps + summary.gaps, lost);
    EXPECT_LE(lost, data.gaps + summary.gaps + kRepeatsPerFault);
    // the loss is published too (retained), and it was the oldest that went: the rest in order
    ASSERT_FALSE(sub.on("/e2e/status/spool").empty());
    EXPECT_NE(sub.on("/e2e/status/spool").back().payload.find("\"lost\":" + std::to_string(lost)),
              std::string::npos);
    const auto sent = SentX(dir() / "s.log", false, SensorModel::TX610D, 0);
    EXPECT_TRUE(MatchInOrder(sent, InfluxX(data)).all);
    // the CSV has every frame regardless
    const InOrder csv = MatchInOrder(sent, csvX("s"));
    EXPECT_TRUE(csv.all);
    EXPECT_EQ(csv.skipped, 0u);
}

// The times (CLOCK_MONOTONIC seconds) of the requests a simulator received.
std::vector<double> RequestTimes(const fs::path& log) {
    std::vector<double> out;
    std::istringstream in(ReadFile(log));
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        double t = 0;
        std::string tag;
        if (f >> t >> tag && tag == "RX") out.push_back(t);
    }
    return out;
}

// Every sync of the disk takes 300 ms (a preloaded shim): the CSV file and the MQTT
// spool wait for it, the serial line does not. A sensor polled every 20 ms is asked
// on time throughout.
TEST_F(LoggerMqttTest, PollingHoldsWhileEverySyncOfTheDiskTakes300Ms) {
    startBroker();
    startSim("p", PolledSim());
    writeConfig(mqttSection(broker().url()) + Fill(kPolledPort, "{path}", portOf("p")));
    ::setenv("LD_PRELOAD", KINETRA_SLOW_DISK_SHIM, 1);
    ::setenv("KINETRA_SLOW_SYNC_MS", "300", 1);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string savedAsan = asan ? asan : "";
    ::setenv("ASAN_OPTIONS", (savedAsan + (asan ? ":" : "") + "verify_asan_link_order=0").c_str(), 1);
    startLogger();
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("KINETRA_SLOW_SYNC_MS");
    if (asan)
        ::setenv("ASAN_OPTIONS", savedAsan.c_str(), 1);
    else
        ::unsetenv("ASAN_OPTIONS");

    ASSERT_TRUE(waitStatus("<6>MQTT connected to " + broker().url(), kBound)) << status();
    ASSERT_TRUE(waitStatus("<6>p: answering")) << status();
    // 4 s of polls, the spool and the CSV syncing all the while
    const std::size_t before = RequestTimes(dir() / "p.log").size();
    ASSERT_TRUE(WaitFor([&] { return RequestTimes(dir() / "p.log").size() >= before + 200; }, kBound));
    logger().signal(SIGTERM);
    EXPECT_EQ(logger().wait(10s), 0) << status();

    const auto t = RequestTimes(dir() / "p.log");
    ASSERT_GE(t.size(), before + 200);
    double longest = 0;
    for (std::size_t i = before + 1; i < before + 200; ++i)
        longest = std::max(longest, t[i] - t[i - 1]);
    const double perSecond = 199 / (t[before + 199] - t[before]);
    // a sync held by the line's path would stop it for 300 ms at a time, again and again
    EXPECT_LT(longest, 0.25) << "longest pause between requests";
    EXPECT_GT(perSecond, 40.0) << "asked 50 a second";
    // the disk was slow, not broken: every row is written
    EXPECT_EQ(rows("p").size(), counted("p", "rows written"));
}

// A real consumer: the line-protocol messages of a 400 Hz stream, written to
// InfluxDB as Telegraf would, give one point per frame (InfluxDB keeps one point per
// series and time: frames sharing a time would overwrite each other).
TEST_F(LoggerMqttTest, InfluxDbKeepsOnePointPerFrameOfA400HzStream) {
    TempDir influxFiles;
    Influx influx(influxFiles);
    ASSERT_EQ(influx.request("POST", "/query?q=" + urlEncoded("CREATE DATABASE kinetra")).first, 200);
    startBroker();
    Subscriber sub(broker().url(), "sub-influx", "kinetra/#");
    startSim("s", {"--protocol", "68", "--model", "A", "--mode", "auto", "--rate", "400", "--baud", "230400",
                   "--noise-level", "0.01"});
    writeConfig(mqttSection(broker().url(), "payload = \"influx\"") +
                Fill(Fill(kStreamPort, "{path}", portOf("s")), "TX610D", "TX610A"));
    startLogger();
    ASSERT_TRUE(waitUntil([&] { return sub.on("/s/data").size() >= 20; }, kBound)) << status();
    stopAll({"s"});
    ASSERT_TRUE(saysOffline(sub));

    const SeqCheck data = CheckAnySeqs(sub.on("/s/data"));
    EXPECT_EQ(data.gaps, 0u);
    EXPECT_EQ(data.repeats, 0u);
    std::size_t frames = 0;
    for (const auto& [seq, payload] : data.bySeq) {
        frames += Count(payload, "axis=x ");
        const auto w = influx.request("POST", "/write?db=kinetra", payload);
        ASSERT_EQ(w.first, 204) << w.second;
    }
    EXPECT_GT(frames, 700u);
    EXPECT_EQ(frames, rows("s").size());
    const auto q = influx.request("GET", "/query?db=kinetra&q=" +
                                             urlEncoded("SELECT count(acc_g) FROM kinetra WHERE axis='x'"));
    ASSERT_EQ(q.first, 200) << q.second;
    const std::string key = "\"values\":[[\"1970-01-01T00:00:00Z\",";
    const auto at = q.second.find(key);
    ASSERT_NE(at, std::string::npos) << q.second;
    EXPECT_EQ(std::stoul(q.second.substr(at + key.size())), frames);
}

TEST_F(LoggerMqttTest, AWrongPasswordOrCertificateIsRefusedWithOneLineAndTheCsvGoesOn) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "a certificate of another authority" : "a wrong password");
        TempDir files;
        std::string listener, url, mqtt, refusal;
        if (!tls) {
            const std::string passwords = files / "passwords";
            ASSERT_EQ(runCommand({"mosquitto_passwd", "-b", "-c", passwords, "press3", "right-Secret-1"}), 0);
            std::ofstream(files / "mqtt.pass") << "wrong-Secret-2\n";
            listener = "allow_anonymous false\npassword_file " + passwords + "\n";
            mqtt = "username = \"press3\"\npassword_file = \"" + (files / "mqtt.pass") + "\"";
            refusal = "refused the login of user press3";
        } else {
            ASSERT_TRUE(makeCertificates(files)) << "see " << (files / "openssl.log");
            listener = tlsListener(files);
            mqtt = "ca_file = \"" + (files / "other-ca.pem") + "\"";
            refusal = "certificate was not accepted by ca_file " + (files / "other-ca.pem");
        }
        Broker broker(files, listener);
        startSim("s", StreamSim("200"));
        writeConfig(mqttSection(broker.url(tls ? "mqtts" : "mqtt"), mqtt, tls ? "spool-tls" : "spool-pw") +
                    Fill(kStreamPort, "{path}", portOf("s")));
        startLogger();
        ASSERT_TRUE(waitStatus(refusal, kBound)) << status();
        EXPECT_EQ(
            LineWith(status(), refusal).rfind("<3>MQTT broker " + broker.url(tls ? "mqtts" : "mqtt"), 0), 0u)
            << "an error line that names the broker";
        // several attempts (one a second at most), and the CSV goes on meanwhile
        const std::size_t rowsAtRefusal = rows("s").size();
        ASSERT_TRUE(WaitFor([&] { return Count(status(), "<6>mqtt: not connected, ") >= 4; }, kBound));
        ASSERT_TRUE(WaitFor([&] { return rows("s").size() > rowsAtRefusal + 200; }, kBound));
        stopAll({"s"});

        const std::string log = status();
        EXPECT_EQ(Count(log, refusal), 1u) << log; // said once, however many retries
        EXPECT_EQ(Count(log, "MQTT connected"), 0u);
        // what waits is kept for the next start
        EXPECT_TRUE(std::regex_search(log, std::regex("<6>mqtt: stopped, [1-9][0-9]* messages in the spool "
                                                      "for the next start, 0 lost in all\n<6>stopped")));
        EXPECT_EQ(log.find("Secret"), std::string::npos) << log;
        EXPECT_EQ(log.find("x_acc"), std::string::npos);
    }
}

// The retained topics a fresh subscriber gets now, by topic.
std::map<std::string, std::string> RetainedNow(const std::string& url, std::size_t expected) {
    static int n = 0;
    Subscriber sub(url, "retained-" + std::to_string(++n), "kinetra/#", false);
    std::map<std::string, std::string> out;
    waitUntil(
        [&] {
            out.clear();
            for (const auto& m : sub.messages())
                if (m.retained) out[m.topic] = m.payload;
            return out.size() >= expected;
        },
        std::chrono::seconds(2));
    return out;
}

TEST_F(LoggerMqttTest, EveryRetainedStatusIsPublishedOnceABrokerThatWasDownAtTheStartComesUp) {
    startBroker();
    broker().stop(); // its port known, nobody listening
    startSim("s", StreamSim("200"));
    startSim("p", PolledSim());
    // a message a frame: the spool holds more than the connection's window when the broker comes
    writeConfig(mqttSection(broker().url(), "batch_ms = 0") + Fill(kStreamPort, "{path}", portOf("s")) +
                Fill(kPolledPort, "{path}", portOf("p")));
    startLogger();
    ASSERT_TRUE(statusMatches("<6>mqtt: not connected, [0-9]{4,} messages in the spool", 60s)) << status();
    broker().start();
    ASSERT_TRUE(waitStatus("<6>MQTT connected to", kBound)) << status();

    const std::vector<std::string> topics{"kinetra/e2e/status", "kinetra/e2e/status/spool",
                                          "kinetra/e2e/s/status", "kinetra/e2e/p/status"};
    std::map<std::string, std::string> retained;
    WaitFor([&] { return (retained = RetainedNow(broker().url(), topics.size())).size() >= topics.size(); },
            kBound);
    for (const std::string& t : topics)
        EXPECT_TRUE(retained.count(t)) << t << " is not retained; " << status();
    EXPECT_EQ(retained["kinetra/e2e/status"], "online");
    EXPECT_EQ(retained["kinetra/e2e/status/spool"].rfind("{\"queued\":", 0), 0u)
        << retained["kinetra/e2e/status/spool"];
    EXPECT_NE(retained["kinetra/e2e/s/status"].find("stream"), std::string::npos)
        << retained["kinetra/e2e/s/status"];
    EXPECT_NE(retained["kinetra/e2e/p/status"].find("answering"), std::string::npos)
        << retained["kinetra/e2e/p/status"];
    stopAll({"s", "p"});
}

// A sensor starts as "starting"; one whose port is not there says so once it was tried.
TEST_F(LoggerMqttTest, ASensorWhosePortIsMissingIsPublishedAsWaitingForItsDevice) {
    startBroker();
    writeConfig(mqttSection(broker().url()) + Fill(kPolledPort, "{path}", (dir() / "no-such-port").string()));
    startLogger();
    ASSERT_TRUE(waitStatus("<6>MQTT connected to", kBound)) << status();
    std::map<std::string, std::string> retained;
    EXPECT_TRUE(WaitFor(
        [&] {
            retained = RetainedNow(broker().url(), 3);
            return retained["kinetra/e2e/p/status"].find("waiting for device") != std::string::npos;
        },
        kBound))
        << retained["kinetra/e2e/p/status"];
    logger().signal(SIGTERM);
    EXPECT_EQ(logger().wait(5s), 0);
}

TEST_F(LoggerMqttTest, APasswordPutRightIsTakenAtTheNextAttemptWithoutARestart) {
    const std::string passwords = brokerFiles() / "passwords";
    ASSERT_EQ(runCommand({"mosquitto_passwd", "-b", "-c", passwords, "press3", "right-Secret-1"}), 0);
    startBroker("allow_anonymous false\npassword_file " + passwords + "\n");
    const std::string pass = (dir() / "mqtt.pass").string();
    std::ofstream(pass) << "wrong-Secret-2\n";
    startSim("s", StreamSim("200"));
    writeConfig(mqttSection(broker().url(), "username = \"press3\"\npassword_file = \"" + pass + "\"") +
                Fill(kStreamPort, "{path}", portOf("s")));
    startLogger();
    // the broker's reason in words, with its code
    ASSERT_TRUE(statusMatches("<3>MQTT broker " + broker().url() +
                              " refused the login of user press3: (bad user name or password|not authorized) "
                              "\\(CONNACK code [45]\\); retrying"))
        << status();
    {
        std::ofstream out(pass + ".new");
        out << "right-Secret-1\n";
    }
    fs::rename(pass + ".new", pass);
    ASSERT_TRUE(waitStatus("<6>MQTT connected to " + broker().url(), kBound)) << status();
    stopAll({"s"});
    EXPECT_EQ(status().find("Secret"), std::string::npos);
}

} // namespace
} // namespace kinetra::test
