// The transform, the amplitude spectra and the peak frequencies of the three axes.
#include "measure/Spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace kinetra {
namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// The history as the analysis sees it: newest sample last in slot 2047 (p = 0).
// Writing the n newest samples leaves the older slots at 0.0, as before that many
// records have arrived.
void setNewest(AccelHistory& h, int axis, const std::vector<double>& samples) {
    auto& ring = h.ring[static_cast<std::size_t>(axis)];
    std::copy(samples.begin(), samples.end(), ring.begin() + kHistoryWindow - samples.size());
}

std::vector<double> tone(unsigned n, unsigned bin, double amplitude, double phase, double offset = 0) {
    std::vector<double> x(n);
    for (unsigned i = 0; i < n; ++i)
        x[i] = offset + amplitude * std::cos(kTwoPi * bin * i / n + phase);
    return x;
}

std::vector<std::complex<double>> naiveDft(const std::vector<std::complex<double>>& x) {
    const std::size_t n = x.size();
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> sum;
        for (std::size_t i = 0; i < n; ++i)
            sum += x[i] * std::polar(1.0, -kTwoPi * double(k * i % n) / n);
        out[k] = sum;
    }
    return out;
}

const unsigned kLengths[] = {32, 64, 128, 256, 512, 1024, 2048};

class Analysis : public ::testing::Test {
protected:
    std::unique_ptr<SpectrumState> s = std::make_unique<SpectrumState>();
    std::unique_ptr<AccelHistory> h = std::make_unique<AccelHistory>();
    MeasurementRecord record;

    void use(unsigned length, unsigned rate) {
        s->fftLength = length;
        s->outputRate = rate;
    }
    double peak(int axis) const {
        return axis == 0 ? record.xPeakFre : axis == 1 ? record.yPeakFre : record.zPeakFre;
    }
};

// Forward direction, no scaling, every length; complex input so that a transform
// in the inverse direction (conjugate spectrum) cannot pass.
TEST(Fft, MatchesANaiveDftAtEveryLength) {
    std::mt19937 random(610);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    std::vector<ComplexF> work(kMaxFftLength);
    for (unsigned n : kLengths) {
        std::vector<std::complex<double>> input(n);
        for (unsigned i = 0; i < n; ++i) {
            work[i] = {value(random), value(random)};
            input[i] = {work[i].re, work[i].im};
        }
        fftInPlace(work.data(), n);
        const auto expected = naiveDft(input);
        const double tolerance = 1e-6 * std::sqrt(double(n)) * std::log2(double(n));
        for (unsigned k = 0; k < n; ++k) {
            ASSERT_NEAR(work[k].re, expected[k].real(), tolerance) << "n " << n << " bin " << k;
            ASSERT_NEAR(work[k].im, expected[k].imag(), tolerance) << "n " << n << " bin " << k;
        }
    }
}

TEST_F(Analysis, AmplitudeSpectrumOfARandomSignalMatchesANaiveDft) {
    std::mt19937 random(68);
    std::normal_distribution<double> value(0.3, 1.0);
    for (unsigned n : kLengths) {
        use(n, 100);
        std::vector<double> x(n);
        for (double& v : x)
            v = value(random);
        setNewest(*h, 1, x);
        spectrumAnalysis(*s, *h, record);

        const auto dft = naiveDft(std::vector<std::complex<double>>(x.begin(), x.end()));
        const double tolerance = 4e-6 * std::log2(double(n)) / std::sqrt(double(n));
        EXPECT_NEAR(s->amplitude[1][0], std::abs(dft[0]) / n, tolerance) << "n " << n;
        for (unsigned k = 1; k <= n / 2; ++k)
            ASSERT_NEAR(s->amplitude[1][k], 2 * std::abs(dft[k]) / n, tolerance) << "n " << n << " bin " << k;
    }
}

struct ToneCase {
    unsigned n;
    unsigned rate;
    unsigned bin[kAxes];
    double amplitude[kAxes];
};

class PureTone : public Analysis, public ::testing::WithParamInterface<ToneCase> {};

// Each axis gets its own tone, so a mix-up of axes or peak fields shows.
TEST_P(PureTone, GivesItsAmplitudeAtItsBinAndItsFrequencyAsPeak) {
    const ToneCase c = GetParam();
    use(c.n, c.rate);
    for (int axis = 0; axis < kAxes; ++axis)
        setNewest(*h, axis, tone(c.n, c.bin[axis], c.amplitude[axis], 0.3 * axis));
    spectrumAnalysis(*s, *h, record);

    for (int axis = 0; axis < kAxes; ++axis) {
        const auto& amplitude = s->amplitude[static_cast<std::size_t>(axis)];
        const double a = c.amplitude[axis];
        EXPECT_NEAR(amplitude[c.bin[axis]], a, 1e-5 * a) << "axis " << axis;
        for (unsigned k = 0; k <= c.n / 2; ++k) {
            if (k == c.bin[axis]) continue;
            ASSERT_NEAR(amplitude[k], 0.0, 1e-5 * a) << "axis " << axis << " bin " << k;
        }
        const float expected = float(c.bin[axis]) * float(c.rate) / float(c.n);
        EXPECT_EQ(peak(axis), double(expected)) << "axis " << axis;
    }
}

INSTANTIATE_TEST_SUITE_P(Tones, PureTone,
                         ::testing::Values(ToneCase{32, 5, {1, 7, 15}, {1.0, 0.25, 3.0}},
                                           ToneCase{256, 50, {3, 64, 127}, {0.5, 2.0, 0.01}},
                                           ToneCase{2048, 1000, {1, 333, 1023}, {9.81, 0.002, 1.5}},
                                           ToneCase{128, 0, {10, 20, 30}, {1.0, 1.0, 1.0}}));

// The mean sits in entry 0 and never counts as the strongest line, however large.
TEST_F(Analysis, ConstantGoesToEntryZeroAndIsNeverThePeak) {
    use(128, 50);
    setNewest(*h, 0, std::vector<double>(128, -0.75));
    setNewest(*h, 1, tone(128, 9, 0.1, 0.0, 5.0));
    record.xPeakFre = 99.0; // a constant has no line: the peak falls back to bin 0
    spectrumAnalysis(*s, *h, record);

    EXPECT_DOUBLE_EQ(s->amplitude[0][0], 0.75);
    EXPECT_EQ(record.xPeakFre, 0.0);
    EXPECT_NEAR(s->amplitude[1][0], 5.0, 1e-5);
    EXPECT_EQ(record.yPeakFre, double(9.0f * 50.0f / 128.0f));
    EXPECT_EQ(record.zPeakFre, 0.0); // all zero
}

// An impulse at the oldest sample has exactly equal magnitudes in every bin: the
// lowest bin must win. An alternating signal has only the last bin, N/2.
TEST_F(Analysis, EqualLinesGoToTheLowestBinAndTheLastBinCounts) {
    use(64, 10);
    std::vector<double> impulse(64, 0.0);
    impulse[0] = 2.0;
    setNewest(*h, 0, impulse);
    std::vector<double> alternating(64);
    for (unsigned i = 0; i < 64; ++i)
        alternating[i] = i % 2 ? -1.0 : 1.0;
    setNewest(*h, 1, alternating);
    spectrumAnalysis(*s, *h, record);

    EXPECT_EQ(record.xPeakFre, double(1.0f * 10.0f / 64.0f));
    EXPECT_DOUBLE_EQ(s->amplitude[0][0], 2.0 / 64);
    EXPECT_DOUBLE_EQ(s->amplitude[0][32], 4.0 / 64);
    EXPECT_EQ(record.yPeakFre, 5.0);
    EXPECT_DOUBLE_EQ(s->amplitude[1][32], 2.0);
}

// With only one record received, the window is 127 zeros and that record: the
// zeros take part, so the spectrum is flat at the record's share of the window.
TEST_F(Analysis, LeadingZerosOfAShortHistoryTakePart) {
    use(128, 50);
    setNewest(*h, 2, {0.64});
    spectrumAnalysis(*s, *h, record);

    EXPECT_NEAR(s->amplitude[2][0], 0.64 / 128, 1e-7);
    for (unsigned k = 1; k <= 64; ++k)
        ASSERT_NEAR(s->amplitude[2][k], 2 * 0.64 / 128, 1e-7) << "bin " << k;
}

// The window is the most recent fftLength samples, wherever the ring's write
// position stands: older samples before it do not leak in.
TEST_F(Analysis, ReadsOnlyTheMostRecentWindowAtTheWritePosition) {
    use(32, 5);
    h->p = 700;
    auto& ring = h->ring[0];
    std::fill(ring.begin(), ring.end(), 100.0); // older history, outside the window
    const auto x = tone(32, 4, 1.0, 0.0);
    std::copy(x.begin(), x.end(), ring.begin() + h->p + kHistoryWindow - 32);
    spectrumAnalysis(*s, *h, record);

    EXPECT_NEAR(s->amplitude[0][0], 0.0, 1e-6);
    EXPECT_NEAR(s->amplitude[0][4], 1.0, 1e-5);
    EXPECT_EQ(record.xPeakFre, double(4.0f * 5.0f / 32.0f));
}

} // namespace
} // namespace kinetra
