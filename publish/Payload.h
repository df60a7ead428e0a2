// The payloads of the data and summary messages, as JSON or as InfluxDB line
// protocol. Both name the unit of every value in its field name:
//
//   acc_g / acc_mps2  acceleration, as the sensor is read (6 decimals)
//   fre_hz            vibration frequency reported by the device (velocity models)
//   vel_mm_s          vibration velocity, mm/s (the device reports m/s; 3 decimals)
//   disp_um           displacement, micrometres (the device reports m; 1 decimal)
//
// A value that is not a number (NaN, infinity) is null in JSON and left out of the
// line protocol's fields (the seq field is always there).
//
// docs/plant.md shows both forms field by field.
#pragma once

#include "measure/Measurement.h"
#include "protocol/ProtocolTypes.h"
#include "publish/Summary.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kinetra {

enum class PayloadFormat { Json, Influx };

// Who a message speaks of: the logger's and the sensor's names, the model (which
// values a frame carries) and the unit the accelerations were decoded in.
struct SensorIdentity {
    std::string logger;
    std::string sensor;
    SensorModel model = SensorModel::TX610A;
    AccelUnit unit = AccelUnit::G;
};

// One frame as it arrived: UTC milliseconds and the decoded values; nsInMs keeps
// the nanoseconds within the millisecond for the line protocol's time, so two frames
// of a sensor never share one.
struct TimedFrame {
    std::int64_t timeMs = 0;
    MeasurementRecord record;
    std::int32_t nsInMs = 0;
};

// The data message of one batch of frames (at least one), with its seq.
std::string formatData(PayloadFormat format, const SensorIdentity& id, std::uint64_t seq,
                       std::span<const TimedFrame> frames);

// The summary message of one interval, with its seq.
std::string formatSummary(PayloadFormat format, const SensorIdentity& id, std::uint64_t seq,
                          const IntervalSummary& summary);

// The InfluxDB line protocol's escaping of a tag key or value: comma, equals sign
// and space get a backslash.
std::string influxTag(std::string_view s);
// A JSON string literal, quotes included.
std::string jsonString(std::string_view s);

} // namespace kinetra
