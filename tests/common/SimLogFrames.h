// The data frames a kinetra-sim sent, read back from its --log file ("TX" lines) and
// decoded with the program's own decoders, as the program's CSV and payloads show them.
// Used by the end-to-end tests and the benchmarks' checkers.
#pragma once

#include "measure/Measurement.h"
#include "protocol/FrameCodec.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kinetra::test {

// Calls `each(seconds, const MeasurementState&)` (seconds: the simulator's CLOCK_MONOTONIC stamp) for every data frame `address` sent
// (the 68 protocol's frames, or Modbus read answers), in the order of the log.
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
        for (std::string h; in >> h;) b.push_back(static_cast<std::uint8_t>(std::stoul(h, nullptr, 16)));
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

} // namespace kinetra::test
