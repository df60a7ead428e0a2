// The vibration the simulated sensor measures: per axis a sine plus an optional
// offset and Gaussian noise. Velocity and displacement are the integrals of the
// sine (the offset and the noise are not integrated, as a sensor's band-pass would
// remove them), and the reported frequency is the sine's own.
#pragma once

#include "simulator/DeviceCodec.h"

#include <array>
#include <cstdint>

namespace kinetra::sim {

struct AxisWave {
    double freqHz = 0;
    double ampG = 0;    // peak amplitude
    double offsetG = 0; // constant part, e.g. gravity on the vertical axis
};

// A bench sensor lying flat: 12.5, 25 and 50 Hz, below 2 g, 1 g of gravity on Z.
inline constexpr std::array<AxisWave, 3> kDefaultWaves{
    {{12.5, 0.5, 0.0}, {25.0, 0.8, 0.0}, {50.0, 0.6, 1.0}}};
inline constexpr double kStandardGravity = 9.80665; // m/s2 per g

class SignalModel {
public:
    SignalModel(std::array<AxisWave, 3> waves, double noiseG, std::uint64_t seed)
        : m_waves(waves), m_noiseG(noiseG), m_seed(seed) {}

    // The values at time t (seconds) for the index-th sample. The noise depends only on
    // the seed, the index and the axis, so a run repeats for the same seed.
    Sample at(double t, std::uint64_t index) const;

    // Standard normal deviate for (seed, index, axis).
    double gaussian(std::uint64_t index, int axis) const;

private:
    std::array<AxisWave, 3> m_waves;
    double m_noiseG;
    std::uint64_t m_seed;
};

} // namespace kinetra::sim
