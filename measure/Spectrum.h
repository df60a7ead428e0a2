// The host's own spectrum analysis of the acceleration history and the measured
// output rate of the sensor. One SpectrumState lives for the whole program; the
// rate update runs once a second and the analysis twice a second, both on the
// window's thread (the analysis uses shared work areas and is never entered twice).
#pragma once

#include "measure/Measurement.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace kinetra {

// The longest transform is the whole history window.
inline constexpr unsigned kMaxFftLength = kHistoryWindow;
inline constexpr unsigned kInitialFftLength = 128;
inline constexpr unsigned kInitialOutputRate = 50;

// One row of the rate classification: counts from `lowest` up to the next row's
// `lowest` - 1 give this transform length and nominal rate. A transform length of
// 0 means "keep the current one" (a second without records).
struct RateClass {
    unsigned lowest;
    unsigned fftLength;
    unsigned nominalRate;
};

inline constexpr std::array<RateClass, 11> kRateTable{{
    {0, 0, 0},
    {1, 32, 5},
    {8, 64, 10},
    {14, 128, 25},
    {31, 256, 50},
    {61, 512, 100},
    {121, 1024, 200},
    {231, 1024, 300},
    {351, 1024, 400},
    {451, 2048, 500},
    {581, 2048, 1000},
}};

// The row of kRateTable that the count r of records per second falls into.
const RateClass& classifyRate(unsigned r);

// A transform sample: real and imaginary part in single precision.
struct ComplexF {
    float re = 0;
    float im = 0;
};

// The slots of the three-second average used while the sensor streams on its own.
inline constexpr std::size_t kRateAverageSlots = 3;

struct SpectrumState {
    unsigned fftLength = kInitialFftLength;   // one of 32 .. 2048, a power of two
    unsigned outputRate = kInitialOutputRate; // records per second, for frequency and time scaling

    // Entries 0 .. fftLength/2 - 1 hold i * outputRate / fftLength in Hz.
    std::array<double, kMaxFftLength> frequency{};
    // Per axis, entries 0 .. fftLength/2 are written by each analysis.
    std::array<std::array<double, kMaxFftLength>, kAxes> amplitude{};
    // Per axis, the in-place transform area.
    std::array<std::array<ComplexF, kMaxFftLength>, kAxes> work{};

    std::array<unsigned, kRateAverageSlots> rateSlots{};
    std::size_t rateIndex = 0;

    // Analyses run so far, and what the last one was made of: the history at the
    // same record count, with the same length and rate, gives the same spectrum.
    std::uint64_t analyses = 0;
    std::uint64_t analysedRecords = 0;
    unsigned analysedLength = 0;
    unsigned analysedRate = 0;

    // Fills all 2048 entries of the frequency axis from the initial rate and length.
    SpectrumState();
};

// Writes i * outputRate / fftLength into frequency[i] for i < count.
void fillFrequencyAxis(SpectrumState& s, unsigned count);

struct RateUpdateResult {
    // The second saw no data frame: the owner of the miscount sets it to 0 and its
    // text to "0".
    bool clearErrorCount = false;
    // fftLength or outputRate changed (the frequency axis was recomputed).
    bool changed = false;
};

// The once-a-second rate update. frameCount is the number of data frames the
// receive parsers completed since the previous update; averageRate is set while
// the sensor is taken to stream on its own, and the rate is then the average of
// the last three seconds, rounded to the table's nominal rate. While the host
// polls, the rate is the count itself.
RateUpdateResult rateUpdate(SpectrumState& s, unsigned frameCount, bool averageRate);

// Transforms, in place, n = 2^k single-precision samples (n <= kMaxFftLength):
// radix-2 decimation in time, forward direction, no scaling.
void fftInPlace(ComplexF* x, unsigned n);

// Analyses the fftLength most recent accelerations of X, Y and Z: fills the
// amplitude spectra and stores the frequency of each axis's strongest line in
// record.xPeakFre .. zPeakFre. Allocates nothing. Redrawing the spectrum view
// afterwards is the caller's business.
void spectrumAnalysis(SpectrumState& s, const AccelHistory& history, MeasurementRecord& record);
// Timer 6: the analysis, unless nothing it is made of changed since the last one
// (records is the count of records taken, MeasurementState::records). True when it ran.
bool spectrumAnalysisOfNewData(SpectrumState& s, const AccelHistory& history, MeasurementRecord& record,
                               std::uint64_t records);

} // namespace kinetra
