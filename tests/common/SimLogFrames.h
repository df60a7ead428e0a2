// The data frames a kinetra-sim sent, read back from its --log file ("TX" lines) and
// decoded with the program's own decoders, as the program's CSV and payloads show them.
// Used by the end-to-end tests and the benchmarks' checkers.
#pragma once

#include "measure/Measurement.h"
#include "protocol/FrameCodec.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kinetra::test {

// Calls `each(seconds, const MeasurementState&)` (seconds: the simulator's CLOCK_MONOTONIC stamp) for every
// data frame `address` sent (the 68 protocol's frames, or Modbus read answers), in the order of the log.
template <class F>
bool ForEachSentFrame(const std::string& logPath, bool modbus, SensorModel model, int address, F&& each) {
    std::ifstream log(logPath);
    if (!log) return false;
    MeasurementState m;
    std::vector<std::uint8_t> b;
    for (std::string line; std::getline(log, line);) {
        std::istringstream in(line);
        std::string stamp, tag;
        if (!(in >> stamp >> tag) || tag != "TX") continue;
        b.clear();
        for (std::string h; in >> h;)
            b.push_back(static_cast<std::uint8_t>(std::stoul(h, nullptr, 16)));
        if (modbus) {
            if (b.size() < 5 || b[0] != address || (b[1] != 3 && b[1] != 4)) continue;
            const PayloadForm form =
                FormModbus(model, b[1] == 3 ? DeviceProtocol::Modbus03 : DeviceProtocol::Modbus04, b[2]);
            if (b.size() < 3u + form.bytesNeeded()) continue;
            DecodePayload(form, b.data() + 3, AccelUnit::G, m.record, m.frequencySource);
        } else {
            if (b.size() < 5 || b[0] != 0x68 || b[2] != address) continue;
            const auto form = Form68(b[1]);
            if (!form || b.size() < 4 + form->bytesNeeded()) continue;
            DecodePayload(*form, b.data() + 4, AccelUnit::G, m.record, m.frequencySource);
        }
        updateMeasurement(m, m.record);
        refreshValueTexts(m); // nothing records here, so the texts are made on demand
        each(std::stod(stamp), static_cast<const MeasurementState&>(m));
    }
    return true;
}

// Where each of the sent values was sent, so that values received in order are matched
// in order by lookup, not by search: at(value, from) is the first place at or after
// `from` where `value` was sent, or size() when it was not sent there.
template <class Map> class SentIndex {
public:
    using Value = typename Map::key_type;
    explicit SentIndex(const std::vector<Value>& sent) : m_size(sent.size()) {
        for (std::size_t i = 0; i < sent.size(); ++i)
            m_at[sent[i]].push_back(i);
    }
    std::size_t size() const { return m_size; }
    std::size_t at(const Value& value, std::size_t from) const {
        const auto hit = m_at.find(value);
        if (hit == m_at.end()) return m_size;
        const auto later = std::lower_bound(hit->second.begin(), hit->second.end(), from);
        return later == hit->second.end() ? m_size : *later;
    }

private:
    std::size_t m_size;
    Map m_at;
};

} // namespace kinetra::test
