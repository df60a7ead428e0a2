// The publishing side of the broker tests: a publisher and sink with settings for a
// test (short reconnect pauses), log lines gathered, and frames made from their
// index so a subscriber can check every value.
#pragma once

#include "publish/MqttSink.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kinetra::test {

inline MqttSettings testSettings(const std::string& url, const std::string& spoolDir) {
    MqttSettings s;
    s.url = url;
    s.clientId = "kinetra-test-" + std::to_string(::getpid());
    s.logger = "line-3";
    s.spoolDir = spoolDir;
    s.reconnectMin = std::chrono::milliseconds(100);
    s.reconnectMax = std::chrono::milliseconds(800);
    s.keepAlive = std::chrono::seconds(5);
    s.connectTimeout = std::chrono::seconds(5);
    return s;
}

// Frame i of a test sensor: x = i micro-g, so its text is exact.
inline MeasurementRecord frameRecord(std::uint64_t i) {
    MeasurementRecord r;
    r.xAcc = static_cast<double>(i) * 1e-6;
    r.yAcc = -r.xAcc;
    r.zAcc = 1;
    r.xVel = r.yVel = r.zVel = 1e-3;
    return r;
}

inline std::string fixed6(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6f", v);
    return b;
}

class Rig {
public:
    Rig(const MqttSettings& s, MqttSinkSettings sink = {})
        : publisher(s,
                    [this](LogLevel, const std::string& line) {
                        std::lock_guard g(m_mutex);
                        m_lines.push_back(line);
                    }),
          sink(publisher, sink) {}

    std::vector<std::string> lines() {
        std::lock_guard g(m_mutex);
        return m_lines;
    }
    std::size_t count(const std::string& needle) {
        const auto l = lines();
        return static_cast<std::size_t>(std::count_if(
            l.begin(), l.end(), [&](const std::string& x) { return x.find(needle) != std::string::npos; }));
    }

private:
    // Before the publisher: its thread logs from its start to its end.
    std::mutex m_mutex;
    std::vector<std::string> m_lines;

public:
    CMqttPublisher publisher;
    CMqttSink sink;
};

// The seq of a JSON message.
inline std::uint64_t seqOf(const std::string& payload) {
    const auto p = payload.find("\"seq\":");
    return p == std::string::npos ? 0 : std::stoull(payload.substr(p + 6));
}

// Seqs of the messages on one topic: each seq once, how many arrived twice, and
// whether they run without a gap from `first` to the highest.
struct SeqCheck {
    std::map<std::uint64_t, std::string> bySeq;
    std::size_t repeats = 0;
    std::uint64_t gaps = 0;
    std::uint64_t first = 0, last = 0;
};
template <class Msgs> SeqCheck checkSeqs(const Msgs& messages) {
    SeqCheck c;
    for (const auto& m : messages) {
        const auto s = seqOf(m.payload);
        if (!c.bySeq.emplace(s, m.payload).second) ++c.repeats;
    }
    if (!c.bySeq.empty()) {
        c.first = c.bySeq.begin()->first;
        c.last = c.bySeq.rbegin()->first;
        c.gaps = c.last - c.first + 1 - c.bySeq.size();
    }
    return c;
}

// The "x_acc_g" texts of every frame, in seq order.
inline std::vector<std::string> xValues(const SeqCheck& c) {
    std::vector<std::string> out;
    for (const auto& [seq, p] : c.bySeq)
        for (auto pos = p.find("\"x_acc_g\":"); pos != std::string::npos;
             pos = p.find("\"x_acc_g\":", pos + 1))
            out.push_back(p.substr(pos + 10, p.find(',', pos) - pos - 10));
    return out;
}

} // namespace kinetra::test
