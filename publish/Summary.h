// Interval summaries of one sensor: per axis the acceleration's RMS, peak,
// peak-to-peak and crest factor and the dominant frequency of its spectrum; for the
// velocity models also the RMS of the reported velocity with its vibration-severity
// zone (ISO 10816-3: A new machine, B unrestricted long-term operation, C restricted,
// D damage likely).
//
// RMS, peak and crest factor describe the vibration: they are taken about the
// interval's mean, so a static offset (gravity on a vertical axis) does not count;
// the mean is reported beside them and peak-to-peak is max - min.
#pragma once

#include "measure/Measurement.h"
#include "measure/Spectrum.h"

#include <array>
#include <climits>
#include <cstdint>
#include <vector>

namespace kinetra {

// Zone boundaries in mm/s RMS: below [0] A, below [1] B, below [2] C, else D.
// The default is machine group 2 (15 to 300 kW) on a rigid foundation.
struct ZoneBounds {
    std::array<double, 3> mmPerS{1.4, 2.8, 4.5};
};
inline constexpr int kDefaultZoneHold = 3;

// 0 = A .. 3 = D.
int severityZone(double velocityRmsMmPerS, const ZoneBounds& bounds);
inline char zoneLetter(int zone) {
    return static_cast<char>('A' + zone);
}

// A raised zone is taken only once it held for `hold` intervals in a row; a lower
// one at once. So one rough interval raises no alarm, and a machine that got better
// says so without delay. The first interval's zone is taken as measured: after a
// start there is no earlier zone to hold on to.
class CZoneTracker {
public:
    explicit CZoneTracker(int hold = kDefaultZoneHold) : m_nHold(hold < 1 ? 1 : hold) {}
    // Feeds one interval's measured zone; returns the reported zone.
    int update(int measured);
    int zone() const { return m_nZone; }

private:
    int m_nHold;
    int m_nZone = 0;
    bool m_bKnown = false;     // an interval was fed
    std::vector<int> m_recent; // the last measured zones above m_nZone, newest last
};

struct AxisSummary {
    double mean = 0;
    double rms = 0;          // about the mean
    double peak = 0;         // largest |a - mean|
    double peakToPeak = 0;   // max - min
    double crest = 0;        // peak / rms (0 when rms is 0)
    double dominantHz = 0;   // strongest spectral line above 0 Hz (0 with too few samples)
    double velRmsMmPerS = 0; // velocity models only
    int measuredZone = 0;    // zone of this interval's velocity RMS
    int zone = 0;            // reported zone (after the hold)
};

struct IntervalSummary {
    std::int64_t startMs = 0; // interval start, UTC milliseconds
    std::int64_t endMs = 0;   // interval end (exclusive)
    std::uint32_t frames = 0;
    double sampleRateHz = 0; // frames per second, from the first and last frame's time
    bool velocity = false;   // the velocity fields are meaningful
    std::array<AxisSummary, kAxes> axes{};
    int zone = 0; // worst reported zone of the three axes
};

// Gathers one sensor's frames and closes an interval whenever a frame arrives at or
// after the interval's end. Intervals are aligned to multiples of their length in
// UTC, so summaries of several sensors and loggers line up. A step of the wall clock
// (an NTP correction) ends the running interval: forward, as any later frame does;
// back by more than an interval, at the first frame or tick after it, and the next
// interval is aligned to the clock as it now stands. So frames never pile up in an
// interval for as long as the clock went back.
class CIntervalSummarizer {
public:
    CIntervalSummarizer(std::int64_t intervalMs, bool velocityModel, ZoneBounds bounds = {},
                        int zoneHold = kDefaultZoneHold);

    // Adds one frame (accelerations and, for velocity models, velocities in m/s).
    // Returns true and fills `out` when the frame closed the previous interval.
    bool add(std::int64_t timeMs, const MeasurementRecord& r, IntervalSummary& out);
    // Closes the running interval when `nowMs` is past its end (no frame came to
    // close it) or when `force` is set; returns false when it held no frame.
    bool flush(std::int64_t nowMs, IntervalSummary& out, bool force = false);

private:
    void close(IntervalSummary& out);

    std::int64_t m_nIntervalMs;
    bool m_bVelocity;
    ZoneBounds m_bounds;
    std::array<CZoneTracker, kAxes> m_zones;
    std::int64_t m_nStart = 0;
    std::int64_t m_nFirstMs = 0, m_nLastMs = 0;
    std::int64_t m_nNextStart = INT64_MIN; // end of the last closed interval
    bool m_bOpen = false;
    std::array<std::vector<double>, kAxes> m_acc;
    std::array<double, kAxes> m_velSquares{};
};

// The frequency of the strongest line (1 .. N/2) of the samples' spectrum, with N
// the smallest power of two that holds them (at most the last 2048 samples; the
// rest padded with zeros), after the mean is removed. 0 for fewer than 4 samples.
double dominantFrequency(const double* samples, std::size_t n, double sampleRateHz);

} // namespace kinetra
