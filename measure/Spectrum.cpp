/*
 * Computes single-precision amplitude spectra of the acceleration history and derives the
 * transform length and nominal output rate from the measured frame count. rateUpdate maps the
 * count through kRateTable and refills the frequency axis whenever the length or rate changes.
 * spectrumAnalysisOfNewData runs spectrumAnalysis only when the record count, length or rate
 * differs from the last analysis. spectrumAnalysis copies each axis's newest fftLength samples
 * into its work area, transforms them with fftInPlace, scales the magnitudes and writes each
 * axis's peak frequency. All transforms share one rotation-factor table, built on first use.
 */
#include "measure/Spectrum.h"

#include <bit>
#include <cassert>
#include <cmath>
#include <numbers>
#include <utility>

namespace kinetra {

namespace {

// A stage of half-size h = 2^s rotates by e^(-i*pi/h) from one butterfly column to
// the next; the steps are single-precision constants, cos(pi/h) and sin(pi/h), and
// the rotation factors of a stage are made by repeated single-precision rotation
// from 1. They depend on nothing else, so they are made once: the factors of the
// stage of half-size h are entries h-1 .. 2h-2 of one table.
constexpr unsigned kStages = std::countr_zero(kMaxFftLength); // log2 2048 = 11

// Stage h occupies entries h-1 .. 2h-2: h = 1 uses entry 0, h = 2 uses 1..2, and h = 1024 uses
// 1023..2046, which is 2047 entries in all.
const std::array<ComplexF, kMaxFftLength - 1>& rotationFactors() {
    static const std::array<ComplexF, kMaxFftLength - 1> factors = [] {
        std::array<ComplexF, kMaxFftLength - 1> t{};
        for (unsigned s = 0, h = 1; s < kStages; ++s, h <<= 1) {
            const double angle = std::numbers::pi / static_cast<double>(h);
            const float stepRe = static_cast<float>(std::cos(angle));
            const float stepIm = -static_cast<float>(std::sin(angle)); // forward direction
            float wRe = 1.0f;
            float wIm = 0.0f;
            for (unsigned j = 0; j < h; ++j) {
                t[h - 1 + j] = {wRe, wIm};
                const float r = wRe;
                // Complex multiplication w *= step; r keeps the old real part, because wRe is
                // overwritten before wIm needs it.
                wRe = wRe * stepRe - wIm * stepIm;
                wIm = wIm * stepRe + r * stepIm;
            }
        }
        return t;
    }();
    return factors;
}

void bitReverse(ComplexF* x, unsigned n) {
    // j follows the bit-reversed value of i: the set high bits are cleared from the top down, then
    // the first clear bit is set. For n = 8, i = 1, 2, 3 give j = 4, 2, 6. The test i < j swaps
    // each pair only once.
    for (unsigned i = 1, j = 0; i < n; ++i) {
        unsigned bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
}

// Member pointers let the per-axis loop write X, Y or Z's peak field by index.
constexpr std::array<double MeasurementRecord::*, kAxes> kPeakField{
    &MeasurementRecord::xPeakFre, &MeasurementRecord::yPeakFre, &MeasurementRecord::zPeakFre};

} // namespace

const RateClass& classifyRate(unsigned r) {
    std::size_t row = kRateTable.size() - 1;
    // For r = 100, the rows starting at 121 and above are passed over, and the result is {61, 512,
    // 100}.
    while (r < kRateTable[row].lowest)
        --row; // row 0 starts at 0, so this stops
    return kRateTable[row];
}

SpectrumState::SpectrumState() {
    fillFrequencyAxis(*this, kMaxFftLength);
}

void fillFrequencyAxis(SpectrumState& s, unsigned count) {
    // With rate 50 and length 128, entry 1 is 50/128 = 0.390625 Hz.
    for (unsigned i = 0; i < count && i < kMaxFftLength; ++i)
        s.frequency[i] = static_cast<double>(i) * s.outputRate / s.fftLength;
}

RateUpdateResult rateUpdate(SpectrumState& s, unsigned frameCount, bool averageRate) {
    unsigned r;
    unsigned rate;
    if (averageRate) {
        // The three slots form a ring, and zero slots count toward the average. For example,
        // counts of 100, 100 and 100 average to 100, which gives nominal rate 100 and length 512.
        s.rateSlots[s.rateIndex] = frameCount;
        s.rateIndex = (s.rateIndex + 1) % kRateAverageSlots;
        unsigned sum = 0;
        for (unsigned slot : s.rateSlots)
            sum += slot;
        r = sum / kRateAverageSlots;
        rate = classifyRate(r).nominalRate;
    } else {
        r = frameCount;
        rate = frameCount;
    }

    RateUpdateResult result;
    unsigned length = classifyRate(r).fftLength;
    // Row 0's length of 0 means the current length is kept; outputRate still takes rate, which is
    // 0 in both modes here.
    if (r == 0) {
        result.clearErrorCount = true;
        length = s.fftLength;
    }
    if (length != s.fftLength || rate != s.outputRate) {
        s.fftLength = length;
        s.outputRate = rate;
        // Only the lower half of the axis is rewritten; entries above it keep their earlier
        // values.
        fillFrequencyAxis(s, s.fftLength / 2);
        result.changed = true;
    }
    return result;
}

void fftInPlace(ComplexF* x, unsigned n) {
    assert(std::has_single_bit(n) && n <= kMaxFftLength);
    bitReverse(x, n);
    const ComplexF* factors = rotationFactors().data();
    for (unsigned h = 1; h < n; h <<= 1) {
        const ComplexF* w = factors + (h - 1);
        for (unsigned block = 0; block < n; block += 2 * h) {
            ComplexF* a = x + block;
            ComplexF* b = a + h;
            // The butterfly gives a + w·b and a − w·b; t is computed before a changes.
            for (unsigned j = 0; j < h; ++j) {
                const float tRe = w[j].re * b[j].re - w[j].im * b[j].im;
                const float tIm = w[j].re * b[j].im + w[j].im * b[j].re;
                b[j].re = a[j].re - tRe;
                b[j].im = a[j].im - tIm;
                a[j].re += tRe;
                a[j].im += tIm;
            }
        }
    }
}

bool spectrumAnalysisOfNewData(SpectrumState& s, const AccelHistory& history, MeasurementRecord& record,
                               std::uint64_t records) {
    // analyses > 0 makes the first call always run, even when no record has been taken yet.
    if (s.analyses > 0 && s.analysedRecords == records && s.analysedLength == s.fftLength &&
        s.analysedRate == s.outputRate)
        return false;
    spectrumAnalysis(s, history, record);
    // Only this path records the count; a direct spectrumAnalysis call sets the length and rate
    // but leaves analysedRecords as it was.
    s.analysedRecords = records;
    return true;
}

void spectrumAnalysis(SpectrumState& s, const AccelHistory& history, MeasurementRecord& record) {
    ++s.analyses;
    s.analysedLength = s.fftLength;
    s.analysedRate = s.outputRate;
    const unsigned n = s.fftLength;
    const unsigned half = n / 2;
    for (int axis = 0; axis < kAxes; ++axis) {
        const auto a = static_cast<std::size_t>(axis);
        ComplexF* work = s.work[a].data();
        const double* samples = historyWindow(history, axis, static_cast<int>(n));
        for (unsigned i = 0; i < n; ++i)
            work[i] = {static_cast<float>(samples[i]), 0.0f};

        fftInPlace(work, n);

        double* amplitude = s.amplitude[a].data();
        unsigned peak = 0;
        float peakMagnitude = 0.0f;
        for (unsigned k = 0; k <= half; ++k) {
            const float magnitude = std::sqrt(work[k].re * work[k].re + work[k].im * work[k].im);
            // This is the single-sided amplitude: a sine of amplitude A in bin k gives a magnitude
            // of A·n/2, so the result is A. Bin 0 is divided by n alone.
            amplitude[k] = (k == 0 ? 1.0 : 2.0) * magnitude / n;
            // Bin 0 is the mean, never a line; on equal magnitudes the lower bin stays.
            if (k > 0 && magnitude > peakMagnitude) {
                peakMagnitude = magnitude;
                peak = k;
            }
        }
        // For example, peak 10 at rate 100 with n = 512 gives 1.953125 Hz; input with no positive
        // magnitude leaves peak at 0, which gives 0 Hz.
        const float peakFrequency =
            static_cast<float>(peak) * static_cast<float>(s.outputRate) / static_cast<float>(n);
        record.*kPeakField[a] = static_cast<double>(peakFrequency);
    }
}

} // namespace kinetra
