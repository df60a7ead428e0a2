// kinetra-mqtt-check: what a subscriber received from kinetra-logger, checked against
// what the simulators sent (scripts/logger-bench.sh --mqtt runs it).
//
//   kinetra-mqtt-check DUMP [--outage FROM_MS TO_MS] [--kill AT_MS BACK_MS]
//                      NAME=68|modbus:MODEL:ADDRESS:SIMLOG[:SIMLOG...] ...
//
// DUMP is what `mosquitto_sub -F '%U %t %p'` wrote (arrival time, topic, payload; JSON
// payloads). For each sensor NAME, its `data` messages are put in `seq` order: gaps and
// repeats of `seq` are counted (a repeat must be the same message), and their frames are
// matched in order against the frames the simulator sent (its log's TX lines decoded
// with the program's own decoders and formatted as the payload formats them). A sent
// frame between two received ones that never arrived is missing; a run of missing
// frames is put down to the logger's kill when it spans the time the logger was away
// (--kill: when it was killed and when it was started again, UTC ms).
//
// Also: the delay from a message's frames to its arrival at the subscriber (live data:
// not what waited out the outage or the kill), and after the broker outage (--outage:
// when the broker was stopped and started again) how much faster the spool drained
// than it filled.
#include "common/SimLogFrames.h"
#include "publish/Payload.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

using namespace kinetra;

namespace {

struct Message {
    double arrivalMs = 0;
    std::string payload;
};

struct Sensor {
    std::string name;
    bool modbus = false;
    SensorModel model = SensorModel::TX610A;
    int address = 0;
    std::vector<std::string> logs;
    std::map<std::uint64_t, Message> data; // first arrival of each seq
    std::size_t repeats = 0, differingRepeats = 0;
};

struct Window {
    std::int64_t from = 0, to = 0;
    bool set() const { return to > 0; }
    bool overlaps(std::int64_t a, std::int64_t b) const { return set() && a <= to && b >= from; }
};

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t next; (next = s.find(sep, at)) != std::string::npos; at = next + 1)
        out.push_back(s.substr(at, next - at));
    out.push_back(s.substr(at));
    return out;
}

std::uint64_t seqOf(const std::string& payload) {
    const auto at = payload.find("\"seq\":");
    return at == std::string::npos ? 0 : std::stoull(payload.substr(at + 6));
}

// A frame of a JSON data message: its time and the text of its values.
struct Frame {
    std::int64_t timeMs = 0;
    std::string values;
};

void framesOf(const std::string& payload, std::vector<Frame>& out) {
    static const std::string open = "{\"time_ms\":";
    for (auto at = payload.find(open); at != std::string::npos; at = payload.find(open, at)) {
        at += open.size();
        const auto valuesAt = payload.find(',', at);
        const auto close = payload.find('}', at);
        out.push_back(
            {std::stoll(payload.substr(at, valuesAt - at)), payload.substr(valuesAt, close - valuesAt)});
        at = close;
    }
}

// The values of one frame as a data message formats them.
std::string valuesOf(const SensorIdentity& id, const MeasurementRecord& r) {
    const TimedFrame f{0, r};
    const std::string one = formatData(PayloadFormat::Json, id, 0, std::span<const TimedFrame>(&f, 1));
    const auto at = one.find("\"time_ms\":0") + std::strlen("\"time_ms\":0");
    return one.substr(at, one.find('}', at) - at);
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: kinetra-mqtt-check DUMP [--outage FROM_MS TO_MS] [--kill AT_MS BACK_MS] "
                     "NAME=68|modbus:MODEL:ADDRESS:SIMLOG[:SIMLOG...] ...\n";
        return 2;
    }
    Window outage, kill;
    std::vector<Sensor> sensors;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--outage" || a == "--kill") && i + 2 < argc) {
            Window& w = a == "--outage" ? outage : kill;
            w.from = std::stoll(argv[i + 1]);
            w.to = std::stoll(argv[i + 2]);
            i += 2;
            continue;
        }
        const auto eq = a.find('=');
        const auto parts = split(eq == std::string::npos ? "" : a.substr(eq + 1), ':');
        if (parts.size() < 4) {
            std::cerr << "not a sensor: " << a << "\n";
            return 2;
        }
        Sensor s;
        s.name = a.substr(0, eq);
        s.modbus = parts[0] == "modbus";
        const auto it = std::find(kModelNames.begin(), kModelNames.end(), parts[1]);
        if (it == kModelNames.end()) {
            std::cerr << "unknown model " << parts[1] << "\n";
            return 2;
        }
        s.model = static_cast<SensorModel>(it - kModelNames.begin());
        s.address = std::stoi(parts[2]);
        s.logs.assign(parts.begin() + 3, parts.end());
        sensors.push_back(std::move(s));
    }

    std::unordered_map<std::string, Sensor*> byTopicEnd;
    for (Sensor& s : sensors)
        byTopicEnd["/" + s.name + "/data"] = &s;
    std::ifstream dump(argv[1]);
    if (!dump) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 2;
    }
    for (std::string line; std::getline(dump, line);) {
        const auto sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) continue;
        const std::string topic = line.substr(sp1 + 1, sp2 - sp1 - 1);
        const auto slash = topic.rfind('/', topic.size() - 6);
        if (slash == std::string::npos) continue;
        const auto s = byTopicEnd.find(topic.substr(slash));
        if (s == byTopicEnd.end()) continue;
        Message m{std::stod(line.substr(0, sp1)) * 1000.0, line.substr(sp2 + 1)};
        const auto [at, fresh] = s->second->data.try_emplace(seqOf(m.payload), m);
        if (!fresh) {
            ++s->second->repeats;
            if (at->second.payload != m.payload) ++s->second->differingRepeats;
        }
    }

    std::printf("| sensor | messages | seq | seq gaps | repeats | frames sent | frames received | missing | "
                "of them at "
                "the kill | unmatched | sent after the last received "
                "|\n|---|---|---|---|---|---|---|---|---|---|---|\n");
    double reconnectedMs = INFINITY, drainedMs = 0;
    // The logger was connected again when the first message after the broker's return arrived.
    if (outage.set())
        for (const Sensor& s : sensors)
            for (const auto& [seq, m] : s.data)
                if (m.arrivalMs > static_cast<double>(outage.to))
                    reconnectedMs = std::min(reconnectedMs, m.arrivalMs);

    std::size_t totals[9] = {};
    std::vector<double> delayFirst, delayLast;
    std::size_t killedBefore = 0, killedAfter = 0; // missing frames sent before and after the kill
    for (Sensor& s : sensors) {
        const SensorIdentity id{"", s.name, s.model, AccelUnit::G};
        std::vector<std::string> sent;
        std::vector<double> sentMs; // the simulator's clock
        for (const std::string& log : s.logs)
            if (!test::ForEachSentFrame(log, s.modbus, s.model, s.address,
                                        [&](double seconds, const MeasurementState& m) {
                                            sent.push_back(valuesOf(id, m.record));
                                            sentMs.push_back(seconds * 1000);
                                        })) {
                std::cerr << "cannot read " << log << "\n";
                return 2;
            }
        const test::SentIndex<std::unordered_map<std::string, std::vector<std::size_t>>> sentAt(sent);

        std::size_t gaps = 0, received = 0, missing = 0, atKill = 0, unmatched = 0, next = 0;
        // UTC minus the simulator's clock: the smallest difference between a frame's
        // arrival and its sending (the arrival cannot come first).
        double offset = INFINITY;
        std::vector<std::pair<std::size_t, std::size_t>> killRuns; // sent frames [from, to)
        std::uint64_t prevSeq = 0;
        std::int64_t prevTime = 0;
        bool first = true;
        std::vector<Frame> frames;
        for (const auto& [seq, m] : s.data) {
            if (prevSeq && seq > prevSeq + 1) gaps += seq - prevSeq - 1;
            prevSeq = seq;
            frames.clear();
            framesOf(m.payload, frames);
            if (frames.empty()) continue;
            const auto firstMs = static_cast<double>(frames.front().timeMs);
            const auto lastMs = static_cast<double>(frames.back().timeMs);
            if (lastMs < reconnectedMs && m.arrivalMs > reconnectedMs)
                drainedMs = std::max(drainedMs, m.arrivalMs); // waited in the spool for the broker
            const bool waited =
                (outage.set() && lastMs >= outage.from - 1000 && firstMs <= outage.to + 30000) ||
                (kill.set() && lastMs >= kill.from - 1000 && firstMs <= kill.to + 5000);
            if (!waited) {
                delayFirst.push_back(m.arrivalMs - firstMs);
                delayLast.push_back(m.arrivalMs - lastMs);
            }
            for (const Frame& f : frames) {
                ++received;
                const std::size_t at = sentAt.at(f.values, next);
                if (at == sent.size()) {
                    ++unmatched;
                    continue;
                }
                offset = std::min(offset, static_cast<double>(f.timeMs) - sentMs[at]);
                if (!first && at > next) {
                    missing += at - next;
                    if (kill.overlaps(prevTime, f.timeMs)) {
                        atKill += at - next;
                        killRuns.emplace_back(next, at);
                    }
                }
                first = false;
                next = at + 1;
                prevTime = f.timeMs;
            }
        }
        const std::size_t after = sent.size() - next;
        for (const auto& [from, to] : killRuns)
            for (std::size_t i = from; i < to; ++i)
                ++(sentMs[i] + offset < static_cast<double>(kill.from) ? killedBefore : killedAfter);
        const std::size_t row[9] = {s.data.size(), gaps,   s.repeats, sent.size(), received,
                                    missing,       atKill, unmatched, after};
        for (int k = 0; k < 9; ++k)
            totals[k] += row[k];
        std::printf("| %s | %zu | %llu to %llu | %zu | %zu%s | %zu | %zu | %zu | %zu | %zu | %zu |\n",
                    s.name.c_str(), row[0],
                    s.data.empty() ? 0ULL : static_cast<unsigned long long>(s.data.begin()->first),
                    static_cast<unsigned long long>(prevSeq), gaps, s.repeats,
                    s.differingRepeats ? " (DIFFERING)" : "", sent.size(), received, missing, atKill,
                    unmatched, after);
    }
    std::printf("| all | %zu | | %zu | %zu | %zu | %zu | %zu | %zu | %zu | %zu |\n\n", totals[0], totals[1],
                totals[2], totals[3], totals[4], totals[5], totals[6], totals[7], totals[8]);
    std::printf(
        "delay from a message's first frame to the subscriber: p50 %.0f ms, p99 %.0f ms, max %.0f ms\n",
        quantile(delayFirst, 0.5), quantile(delayFirst, 0.99), quantile(delayFirst, 1.0));
    std::printf(
        "delay from a message's last frame to the subscriber:  p50 %.0f ms, p99 %.0f ms, max %.0f ms\n",
        quantile(delayLast, 0.5), quantile(delayLast, 0.99), quantile(delayLast, 1.0));
    if (kill.set())
        std::printf(
            "at the kill: %zu frames missing, %zu of them sent before the logger was killed (read by it, or "
            "waiting in the port, not yet in its journal), %zu while it was started again (dropped by the "
            "port's opening, as at any open)\n",
            killedBefore + killedAfter, killedBefore, killedAfter);
    if (outage.set() && drainedMs > 0 && std::isfinite(reconnectedMs)) {
        // The spool filled from the broker's stop until the logger was connected again.
        const double reconnectAt = reconnectedMs;
        const double fill = reconnectAt - static_cast<double>(outage.from);
        const double drain = std::max(1.0, drainedMs - reconnectAt);
        std::printf(
            "outage: broker away %.1f s, logger connected again %.1f s after its return, the spool (filled "
            "over %.1f s) sent in %.2f s: %.0f times faster than it filled\n",
            static_cast<double>(outage.to - outage.from) / 1000,
            (reconnectAt - static_cast<double>(outage.to)) / 1000, fill / 1000, drain / 1000, fill / drain);
    }
    return 0;
}
