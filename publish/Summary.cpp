#include "publish/Summary.h"

#include <algorithm>
#include <cmath>

namespace kinetra {

int severityZone(double v, const ZoneBounds& b) {
    int z = 0;
    while (z < 3 && v >= b.mmPerS[static_cast<std::size_t>(z)])
        ++z;
    return z;
}

int CZoneTracker::update(int measured) {
    if (!m_bKnown || measured <= m_nZone) {
        m_bKnown = true;
        m_nZone = measured;
        m_recent.clear();
        return m_nZone;
    }
    m_recent.push_back(measured);
    if (static_cast<int>(m_recent.size()) >= m_nHold) {
        // Raised to the zone that every one of the last `hold` intervals reached.
        m_nZone = *std::min_element(m_recent.end() - m_nHold, m_recent.end());
        m_recent.clear();
    }
    return m_nZone;
}

double dominantFrequency(const double* samples, std::size_t n, double rate) {
    if (n < 4 || !(rate > 0)) return 0;
    if (n > kMaxFftLength) {
        samples += n - kMaxFftLength;
        n = kMaxFftLength;
    }
    unsigned len = 4;
    while (len < n)
        len *= 2;
    double mean = 0;
    for (std::size_t i = 0; i < n; ++i)
        mean += samples[i];
    mean /= static_cast<double>(n);
    std::array<ComplexF, kMaxFftLength> work{};
    for (std::size_t i = 0; i < n; ++i)
        work[i].re = static_cast<float>(samples[i] - mean);
    fftInPlace(work.data(), len);
    unsigned best = 0;
    float bestMag = 0;
    for (unsigned k = 1; k <= len / 2; ++k) {
        const float mag = work[k].re * work[k].re + work[k].im * work[k].im;
        if (mag > bestMag) {
            bestMag = mag;
            best = k;
        }
    }
    return best * rate / len;
}

CIntervalSummarizer::CIntervalSummarizer(std::int64_t intervalMs, bool velocityModel, ZoneBounds bounds,
                                         int zoneHold)
    : m_nIntervalMs(intervalMs > 0 ? intervalMs : 1000), m_bVelocity(velocityModel),
      m_bounds(bounds), m_zones{CZoneTracker(zoneHold), CZoneTracker(zoneHold), CZoneTracker(zoneHold)} {}

bool CIntervalSummarizer::add(std::int64_t t, const MeasurementRecord& r, IntervalSummary& out) {
    bool closed = false;
    // The wall clock stepped back (more than an interval before the running one's
    // start): the interval ends here, as it does when a frame comes after its end.
    const bool steppedBack = m_bOpen && t < m_nStart - m_nIntervalMs;
    if (m_bOpen && (t >= m_nStart + m_nIntervalMs || steppedBack)) {
        close(out);
        closed = true;
    }
    if (m_nNextStart != INT64_MIN && t < m_nNextStart - m_nIntervalMs)
        m_nNextStart = INT64_MIN; // after a step back the intervals follow the clock again
    if (!m_bOpen) {
        // Floor to a multiple of the interval (times before 1970 too).
        // A frame stamped a moment before an interval that a tick already closed
        // joins the next one, so no interval is summarised twice.
        m_nStart = std::max(t - ((t % m_nIntervalMs) + m_nIntervalMs) % m_nIntervalMs, m_nNextStart);
        m_bOpen = true;
    }
    if (m_acc[0].empty()) m_nFirstMs = t;
    m_nLastMs = t;
    const double acc[kAxes] = {r.xAcc, r.yAcc, r.zAcc};
    const double vel[kAxes] = {r.xVel, r.yVel, r.zVel};
    for (int a = 0; a < kAxes; ++a) {
        m_acc[static_cast<std::size_t>(a)].push_back(acc[a]);
        m_velSquares[static_cast<std::size_t>(a)] += vel[a] * vel[a];
    }
    return closed;
}

bool CIntervalSummarizer::flush(std::int64_t nowMs, IntervalSummary& out, bool force) {
    // Also when the clock stepped back past the interval's start (see add).
    if (!m_bOpen || (!force && nowMs < m_nStart + m_nIntervalMs && nowMs >= m_nStart - m_nIntervalMs))
        return false;
    close(out);
    return true;
}

void CIntervalSummarizer::close(IntervalSummary& out) {
    out = {};
    out.startMs = m_nStart;
    out.endMs = m_nStart + m_nIntervalMs;
    out.frames = static_cast<std::uint32_t>(m_acc[0].size());
    // Frames a second from the arrival times of the first and the last frame, so an
    // interval the sensor joined late (or left early) still gives the right rate.
    out.sampleRateHz = out.frames >= 2 && m_nLastMs > m_nFirstMs
                           ? (out.frames - 1) * 1000.0 / static_cast<double>(m_nLastMs - m_nFirstMs)
                           : 0;
    out.velocity = m_bVelocity;
    for (std::size_t a = 0; a < kAxes; ++a) {
        const auto& v = m_acc[a];
        AxisSummary& s = out.axes[a];
        const std::size_t n = v.size();
        if (n > 0) {
            double sum = 0, lo = v[0], hi = v[0];
            for (double x : v) {
                sum += x;
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
            s.mean = sum / static_cast<double>(n);
            double sq = 0, peak = 0;
            for (double x : v) {
                const double d = x - s.mean;
                sq += d * d;
                peak = std::max(peak, std::fabs(d));
            }
            s.rms = std::sqrt(sq / static_cast<double>(n));
            s.peak = peak;
            s.peakToPeak = hi - lo;
            s.crest = s.rms > 0 ? s.peak / s.rms : 0;
            s.dominantHz = dominantFrequency(v.data(), n, out.sampleRateHz);
            if (m_bVelocity) {
                s.velRmsMmPerS = std::sqrt(m_velSquares[a] / static_cast<double>(n)) * 1000.0;
                s.measuredZone = severityZone(s.velRmsMmPerS, m_bounds);
                s.zone = m_zones[a].update(s.measuredZone);
                out.zone = std::max(out.zone, s.zone);
            }
        }
        m_acc[a].clear();
        m_velSquares[a] = 0;
    }
    m_bOpen = false;
    m_nNextStart = out.endMs;
}

} // namespace kinetra
