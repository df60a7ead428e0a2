// kinetra-mqtt-delivery: the MQTT publisher end to end against a real mosquitto on
// 127.0.0.1. N sensors stream synthetic TX610D frames at a given rate for a given
// time through the sink, the spool and the broker to a subscriber in this process;
// half way the broker is stopped for --outage seconds. Prints one table row:
//
//   messages and frames sent and received, seq gaps and repeats, this process's CPU
//   (% of one core: the sinks, the spool, the publisher and Paho's threads, plus a
//   feeder that wakes every 10 ms in place of acquisition), the delay from a batch's
//   last frame to its arrival at a subscriber in another process (mosquitto_sub;
//   p50, p99, max; live data only, not what waited out the outage), and after the outage how much faster the
//   spool drained than it filled (json payloads).
//
//   kinetra-mqtt-delivery [--sensors 8] [--rate 470] [--seconds 60] [--outage 20]
//                         [--payload json|influx] [--batch-ms 100]
#include "mqtt/Broker.h"
#include "mqtt/Rig.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/resource.h>

using namespace kinetra;
using namespace kinetra::test;

namespace {

std::int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

double processCpu() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process's threads, by name.
[[maybe_unused]] std::map<std::string, double> threadCpu() {
    std::map<std::string, double> out;
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    DIR* d = ::opendir("/proc/self/task");
    while (const dirent* e = d ? ::readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/stat");
        std::string s((std::istreambuf_iterator<char>(f)), {});
        const auto open = s.find('('), close = s.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string name = s.substr(open + 1, close - open - 1);
        std::istringstream rest(s.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14) utime = std::atof(field.c_str());
            if (i == 15) stime = std::atof(field.c_str());
        }
        out[name] += (utime + stime) / tick;
    }
    if (d) ::closedir(d);
    return out;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

} // namespace

int main(int argc, char** argv) {
    int sensors = 8, rate = 470, seconds = 60, outage = 20, batchMs = 100;
    std::string payload = "json";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--sensors")
            sensors = std::atoi(v.c_str());
        else if (k == "--rate")
            rate = std::atoi(v.c_str());
        else if (k == "--seconds")
            seconds = std::atoi(v.c_str());
        else if (k == "--outage")
            outage = std::atoi(v.c_str());
        else if (k == "--batch-ms")
            batchMs = std::atoi(v.c_str());
        else if (k == "--payload")
            payload = v;
    }
    TempDir dir;
    Broker broker(dir);
    // The subscriber, a process of its own (mosquitto_sub with a kept session), writes
    // each data message with its arrival time; read after the run.
    const std::string received = dir / "received.txt";
    const pid_t subPid = spawnProcess(
        {"sh", "-c",
         "exec mosquitto_sub -p " + std::to_string(broker.port()) +
             " -h 127.0.0.1 -q 1 -c -i bench-sub -F '%U %t %p' -t 'kinetra/+/+/data' > " + received});
    waitUntil([&] { return std::ifstream(dir / "mosquitto.log").good(); }, std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the subscription in place
    MqttSettings s = testSettings(broker.url(), dir / "spool");
    s.maxInflight = MqttSettings{}.maxInflight;
    s.spoolMaxBytes = std::uint64_t{4096} << 20;
    MqttSinkSettings ss;
    ss.payload = payload == "json" ? PayloadFormat::Json : PayloadFormat::Influx;
    ss.batch = std::chrono::milliseconds(batchMs);
    auto rig = std::make_unique<Rig>(s, ss);
    std::vector<int> handles;
    for (int i = 0; i < sensors; ++i)
        handles.push_back(rig->sink.addSensor(
            {"line-3", "sensor-" + std::to_string(i), SensorModel::TX610D, AccelUnit::G}));

    // The feeder stands in for acquisition: every millisecond it hands each sensor
    // the frames due by then.
    std::atomic<bool> stop{false};
    std::uint64_t fed = 0;
    std::thread feeder([&] {
        ::pthread_setname_np(::pthread_self(), "bench-feeder");
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t i = 0;
        while (!stop) {
            const auto due = static_cast<std::uint64_t>(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * rate);
            for (; i < due; ++i)
                for (int h : handles)
                    rig->sink.onFrame(h, nowMs(), frameRecord(i));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        fed = i * static_cast<std::uint64_t>(sensors);
    });

    const double cpu0 = processCpu();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds / 2));
    const double cpuMid = processCpu();
    const auto tMid = std::chrono::steady_clock::now();
    double fillS = 0, drainS = 0;
    std::uint64_t queuedAtRestart = 0;
    std::int64_t outageFrom = 0, outageTo = 0;
    if (outage > 0) {
        outageFrom = nowMs() - 1000;
        broker.stop();
        std::this_thread::sleep_for(std::chrono::seconds(outage));
        queuedAtRestart = rig->publisher.status().queued;
        broker.start();
        // From the reconnection on (the pause before it is the back-off's).
        while (rig->publisher.status().connects < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto r0 = std::chrono::steady_clock::now();
        // Drained: back to what live data keeps in flight.
        while (rig->publisher.status().queued > static_cast<std::uint64_t>(sensors) * 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        drainS = std::chrono::duration<double>(std::chrono::steady_clock::now() - r0).count();
        outageTo = nowMs() + 1000;
        fillS = outage;
    }
    const auto rest = std::chrono::seconds(seconds - seconds / 2);
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + rest - std::chrono::seconds(0));
    stop = true;
    feeder.join();
    rig->sink.flush();
    while (rig->publisher.status().queued > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double cpu1 = processCpu();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double wallFirst = std::chrono::duration<double>(tMid - t0).count();
    const auto st = rig->publisher.status();
    rig.reset();
    // The subscriber has everything once no line came for a second.
    for (std::uintmax_t size = 0;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::error_code ec;
        const auto now = std::filesystem::file_size(received, ec);
        if (now == size) break;
        size = now;
    }
    endProcess(subPid);
    std::vector<double> live;
    std::map<std::string, std::map<std::uint64_t, int>> seqs;
    std::uint64_t frames = 0;
    {
        std::ifstream in(received);
        std::string line;
        while (std::getline(in, line)) {
            const auto sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
            if (sp2 == std::string::npos) continue;
            const double at = std::atof(line.c_str()) * 1000;
            const std::string topic = line.substr(sp1 + 1, sp2 - sp1 - 1);
            const std::string p = line.substr(sp2 + 1);
            std::int64_t last = 0;
            std::uint64_t n = 0;
            for (auto pos = p.find("\"time_ms\":"); pos != std::string::npos;
                 pos = p.find("\"time_ms\":", pos + 1)) {
                last = std::atoll(p.c_str() + pos + 10);
                ++n;
            }
            if (seqs[topic][seqOf(p)]++ == 0) frames += n;
            // The delay of live data: frames that came during the outage and until the
            // spool had drained waited for the broker, not for publishing.
            if (last < outageFrom || last > outageTo) live.push_back(at - static_cast<double>(last));
        }
    }
    const double pub = cpu1 - cpu0, pubFirst = cpuMid - cpu0;
    std::uint64_t messages = 0, gaps = 0, repeats = 0;
    for (const auto& [topic, m] : seqs) {
        messages += m.size();
        gaps += m.rbegin()->first - m.begin()->first + 1 - m.size();
        for (const auto& [seq, n] : m)
            repeats += static_cast<std::uint64_t>(n - 1);
    }
    std::printf("| sensors | rate | payload | s | outage s | frames fed | frames received | data messages | "
                "seq gaps | repeats "
                "| lost | CPU %% (no outage) | CPU %% (whole run) | delay p50 / p99 / max (ms) | spool "
                "at restart | drain s | fill/drain |\n");
    std::printf(
        "| %d | %d | %s | %.0f | %d | %llu | %llu | %llu | %llu | %llu | %llu | %.2f | %.2f | %.0f / %.0f / "
        "%.0f | %llu | %.2f | %.0f |\n",
        sensors, rate, payload.c_str(), wall, outage, static_cast<unsigned long long>(fed),
        static_cast<unsigned long long>(frames), static_cast<unsigned long long>(messages),
        static_cast<unsigned long long>(gaps), static_cast<unsigned long long>(repeats),
        static_cast<unsigned long long>(st.lost), 100 * pubFirst / wallFirst, 100 * pub / wall,
        percentile(live, 0.5), percentile(live, 0.99), percentile(live, 1.0),
        static_cast<unsigned long long>(queuedAtRestart), drainS, drainS > 0 ? fillS / drainS : 0);
    return frames >= fed && gaps == 0 ? 0 : 1;
}
