/*
 * Turns one batch of frames, or one interval summary, into message text, either as JSON or as
 * InfluxDB line protocol. forEachValue and forEachSummaryValue list each axis's field names,
 * values and decimals once. Each format supplies a lambda that renders them: JSON prefixes the
 * axis to the field name, while the line protocol puts the axis in a tag. jsonHead and influxHead
 * write the shared identity parts. influxTag and jsonString escape names taken from the
 * configuration.
 */
#include "publish/Payload.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace kinetra {

namespace {

constexpr const char* kAxisNames[kAxes] = {"x", "y", "z"};

void appendFixed(std::string& out, double v, int decimals) {
    ValueString s;
    // Only the n characters that formatFixed reports are copied out of the fixed buffer.
    const std::size_t n = formatFixed(v, decimals, s);
    out.append(s.data(), n);
}

// A value the sensor could not give (NaN, infinity) is JSON's null.
void appendJsonNumber(std::string& out, double v, int decimals) {
    if (std::isfinite(v))
        appendFixed(out, v, decimals);
    else
        out += "null";
}

void appendInt(std::string& out, std::int64_t v) {
    // 24 bytes hold the longest int64, 20 characters with its sign, plus the terminating NUL.
    char b[24];
    out.append(b, static_cast<std::size_t>(std::snprintf(b, sizeof b, "%" PRId64, v)));
}

std::string_view accField(AccelUnit u) {
    // The acceleration field names the unit the sensor was decoded in, so a reader never has to
    // guess the scale.
    return u == AccelUnit::G ? "acc_g" : "acc_mps2";
}

// The values of one axis of a frame: name (without the axis) and text.
template <class F> void forEachValue(const SensorIdentity& id, const MeasurementRecord& r, int axis, F&& f) {
    // The axis index 0, 1, 2 selects x, y, z, in the same order as kAxisNames.
    const double acc[kAxes] = {r.xAcc, r.yAcc, r.zAcc};
    f(accField(id.unit), acc[axis], 6);
    if (IsVelocityModel(id.model)) {
        const double fre[kAxes] = {r.xFre, r.yFre, r.zFre};
        const double vel[kAxes] = {r.xVel, r.yVel, r.zVel};
        const double disp[kAxes] = {r.xDisp, r.yDisp, r.zDisp};
        f("fre_hz", fre[axis], 1);
        // Device values are rescaled to the units in the field names: 0.0042 m/s becomes vel_mm_s
        // 4.200, and 0.000015 m becomes disp_um 15.0.
        f("vel_mm_s", vel[axis] * 1e3, 3);
        f("disp_um", disp[axis] * 1e6, 1);
    }
}

void jsonHead(std::string& out, const SensorIdentity& id, std::uint64_t seq) {
    out += "{\"logger\":";
    out += jsonString(id.logger);
    out += ",\"sensor\":";
    out += jsonString(id.sensor);
    out += ",\"model\":\"";
    // The model enum's value indexes kModelNames, so the names table must follow the enum's order.
    out += kModelNames[static_cast<std::size_t>(id.model)];
    out += "\",\"seq\":";
    appendInt(out, static_cast<std::int64_t>(seq));
}

void influxHead(std::string& out, std::string_view measurement, const SensorIdentity& id, int axis) {
    out += measurement;
    out += ",logger=";
    out += influxTag(id.logger);
    out += ",sensor=";
    out += influxTag(id.sensor);
    out += ",model=";
    out += kModelNames[static_cast<std::size_t>(id.model)];
    out += ",axis=";
    out += kAxisNames[axis];
    out += ' ';
}

// The summary's values of one axis: name and text.
template <class F>
void forEachSummaryValue(const SensorIdentity& id, const IntervalSummary& s, int axis, F&& f) {
    const AxisSummary& a = s.axes[static_cast<std::size_t>(axis)];
    const std::string acc(accField(id.unit));
    f(acc + "_mean", a.mean, 6);
    f(acc + "_rms", a.rms, 6);
    f(acc + "_peak", a.peak, 6);
    f(acc + "_p2p", a.peakToPeak, 6);
    f("crest", a.crest, 3);
    f("dominant_hz", a.dominantHz, 3);
    if (s.velocity) f("vel_rms_mm_s", a.velRmsMmPerS, 3);
}

} // namespace

std::string influxTag(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == ',' || c == '=' || c == ' ' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string jsonString(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", u);
            out += b;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string formatData(PayloadFormat format, const SensorIdentity& id, std::uint64_t seq,
                       std::span<const TimedFrame> frames) {
    std::string out;
    // The reserve is an estimate per frame of 260 bytes for velocity models or 90 otherwise, times
    // 3 for the line protocol's line per axis. For example, 100 velocity frames as JSON reserve 64
    // + 26000 bytes.
    out.reserve(64 + frames.size() * (IsVelocityModel(id.model) ? 260 : 90) *
                         (format == PayloadFormat::Influx ? 3 : 1));
    if (format == PayloadFormat::Json) {
        jsonHead(out, id, seq);
        out += ",\"frames\":[";
        bool firstFrame = true;
        for (const TimedFrame& f : frames) {
            out += firstFrame ? "{\"time_ms\":" : ",{\"time_ms\":";
            firstFrame = false;
            appendInt(out, f.timeMs);
            for (int axis = 0; axis < kAxes; ++axis)
                forEachValue(id, f.record, axis, [&](std::string_view name, double v, int decimals) {
                    out += ",\"";
                    out += kAxisNames[axis];
                    out += '_';
                    out += name;
                    out += "\":";
                    appendJsonNumber(out, v, decimals);
                });
            out += '}';
        }
        out += "]}";
        return out;
    }
    // One line per frame and axis; every line carries the message's seq.
    for (const TimedFrame& f : frames) {
        for (int axis = 0; axis < kAxes; ++axis) {
            influxHead(out, "kinetra", id, axis);
            forEachValue(id, f.record, axis, [&](std::string_view name, double v, int decimals) {
                if (!std::isfinite(v)) return; // line protocol has no such value: the field is left out
                out += name;
                out += '=';
                appendFixed(out, v, decimals);
                // Every field is followed by a comma, so the seq field that always comes next
                // closes the field set; its "i" suffix marks it as an integer.
                out += ',';
            });
            out += "seq=";
            appendInt(out, static_cast<std::int64_t>(seq));
            out += "i ";
            // The timestamp is in nanoseconds: timeMs 5 with nsInMs 250 gives 5000250.
            appendInt(out, f.timeMs * 1'000'000 + f.nsInMs);
            out += '\n';
        }
    }
    return out;
}

std::string formatSummary(PayloadFormat format, const SensorIdentity& id, std::uint64_t seq,
                          const IntervalSummary& s) {
    std::string out;
    if (format == PayloadFormat::Json) {
        jsonHead(out, id, seq);
        out += ",\"start_ms\":";
        appendInt(out, s.startMs);
        out += ",\"end_ms\":";
        appendInt(out, s.endMs);
        out += ",\"frames\":";
        appendInt(out, s.frames);
        out += ",\"rate_hz\":";
        appendFixed(out, s.sampleRateHz, 1);
        // Zones are written only for velocity summaries, both for the whole message and for each
        // axis.
        if (s.velocity) {
            out += ",\"zone\":\"";
            out += zoneLetter(s.zone);
            out += '"';
        }
        out += ",\"axes\":[";
        for (int axis = 0; axis < kAxes; ++axis) {
            // Only the first axis object goes without a leading comma.
            out += axis ? ",{\"axis\":\"" : "{\"axis\":\"";
            out += kAxisNames[axis];
            out += '"';
            forEachSummaryValue(id, s, axis, [&](const std::string& name, double v, int decimals) {
                out += ",\"";
                out += name;
                out += "\":";
                appendJsonNumber(out, v, decimals);
            });
            if (s.velocity) {
                const AxisSummary& a = s.axes[static_cast<std::size_t>(axis)];
                out += ",\"zone\":\"";
                out += zoneLetter(a.zone);
                out += "\",\"zone_measured\":\"";
                out += zoneLetter(a.measuredZone);
                out += '"';
            }
            out += '}';
        }
        out += "]}";
        return out;
    }
    for (int axis = 0; axis < kAxes; ++axis) {
        influxHead(out, "kinetra_summary", id, axis);
        forEachSummaryValue(id, s, axis, [&](const std::string& name, double v, int decimals) {
            if (!std::isfinite(v)) return; // line protocol has no such value: the field is left out
            out += name;
            out += '=';
            appendFixed(out, v, decimals);
            out += ',';
        });
        if (s.velocity) {
            const AxisSummary& a = s.axes[static_cast<std::size_t>(axis)];
            out += "zone=\"";
            out += zoneLetter(a.zone);
            out += "\",zone_measured=\"";
            out += zoneLetter(a.measuredZone);
            out += "\",";
        }
        out += "frames=";
        appendInt(out, s.frames);
        out += "i,rate_hz=";
        appendFixed(out, s.sampleRateHz, 1);
        out += ",seq=";
        appendInt(out, static_cast<std::int64_t>(seq));
        out += "i ";
        appendInt(out, s.startMs);
        // Six zeros turn startMs into nanoseconds (1234 becomes 1234000000). The three axis lines
        // share this time and are told apart by their axis tag.
        out += "000000\n";
    }
    return out;
}

} // namespace kinetra
