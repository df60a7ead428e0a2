// One decoded data frame of one sensor, and what takes such frames: the CSV data
// file and the MQTT publisher implement the same small interface. The line's thread
// only hands readings on; a sink runs on a thread of its own, where it may wait for
// the disk.
#pragma once

#include <chrono>
#include <span>

#include "measure/Measurement.h"

namespace kinetra {

struct Reading {
    MeasurementRecord record;
    FrequencySource frequencySource = FrequencySource::Device;
    // When the frame's last byte came off the line; strictly rising per sensor.
    std::chrono::system_clock::time_point at;
};

class ReadingSink {
public:
    virtual ~ReadingSink() = default;
    // Readings of one sensor, in the order they were read.
    virtual void take(std::span<const Reading> readings) = 0;
    // Called after every take and at least once a second: what is due by time (a
    // sync, another try at a failed write).
    virtual void tick(std::chrono::steady_clock::time_point now) { (void)now; }
    // The sensor goes away (removed, changed, or the logger stops): what is held is
    // handed on, and what cannot be is reported.
    virtual void close() {}
};

} // namespace kinetra
