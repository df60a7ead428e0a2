// One run of the spectrum analysis at the longest transform: three 2048-point axes.
#include "measure/Spectrum.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace {

void SpectrumAnalysis(benchmark::State& state) {
    auto spectrum = std::make_unique<kinetra::SpectrumState>();
    auto history = std::make_unique<kinetra::AccelHistory>();
    kinetra::MeasurementRecord record;
    spectrum->fftLength = kinetra::kMaxFftLength;
    spectrum->outputRate = 1000;
    for (int axis = 0; axis < kinetra::kAxes; ++axis) {
        auto& ring = history->ring[static_cast<std::size_t>(axis)];
        // Each axis gets a sine advancing 0.05·(axis+1) radians per sample plus a tenth-size
        // cosine at 1.3 radians per sample, so the three axes differ; for axis 0 at i = 20 the
        // sine term is sin(1.0) ≈ 0.84.
        for (std::size_t i = 0; i < ring.size(); ++i)
            ring[i] = std::sin(0.05 * (axis + 1) * static_cast<double>(i)) + 0.1 * std::cos(1.3 * i);
    }
    for (auto _ : state) {
        kinetra::spectrumAnalysis(*spectrum, *history, record);
        // These two calls keep the compiler from discarding the analysis, whose result is
        // otherwise unused.
        benchmark::DoNotOptimize(record);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(SpectrumAnalysis)->Unit(benchmark::kMicrosecond);

} // namespace
