/*
 * Computes each sample from the time alone plus a noise draw keyed by counter. Samples need no
 * state between calls, and the same seed and index always give the same noise.
 */
#include "simulator/SignalModel.h"

#include <cmath>
#include <numbers>

namespace kinetra::sim {

namespace {

std::uint64_t splitmix64(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Uniform in (0, 1], never 0 so the logarithm below stays finite.
double unit(std::uint64_t bits) {
    // The top 53 bits plus one, times 2^-53, give a value from 2^-53 up to 1.
    return (static_cast<double>(bits >> 11) + 1.0) * 0x1.0p-53;
}

} // namespace

double SignalModel::gaussian(std::uint64_t index, int axis) const {
    // index * 4 + axis gives each of a sample's three axes its own key.
    const std::uint64_t key = splitmix64(m_seed) ^ splitmix64(index * 4 + static_cast<std::uint64_t>(axis));
    const double u1 = unit(splitmix64(key));
    const double u2 = unit(splitmix64(key + 1));
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2); // Box-Muller
}

Sample SignalModel::at(double t, std::uint64_t index) const {
    Sample s;
    for (int axis = 0; axis < 3; ++axis) {
        const auto a = static_cast<std::size_t>(axis);
        const AxisWave& w = m_waves[a];
        const double omega = 2.0 * std::numbers::pi * w.freqHz;
        const double phase = omega * t;
        s.acc[a] =
            w.offsetG + w.ampG * std::sin(phase) + (m_noiseG > 0 ? m_noiseG * gaussian(index, axis) : 0.0);
        s.fre[a] = w.freqHz;
        if (omega > 0) {
            // For example, Z at 50 Hz and 0.6 g has a peak of 5.88 m/s2, a velocity amplitude of
            // 5.88 / 314.16 = 0.0187 m/s and a displacement of about 5.96e-5 m. At 0 Hz, velocity
            // and displacement are left as Sample sets them.
            const double peak = w.ampG * kStandardGravity; // m/s2
            s.vel[a] = -peak / omega * std::cos(phase);
            s.disp[a] = -peak / (omega * omega) * std::sin(phase);
        }
    }
    return s;
}

} // namespace kinetra::sim
