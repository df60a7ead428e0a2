// The once-a-second output-rate measurement and the transform length it picks.
#include "measure/Spectrum.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kinetra {
namespace {

struct RateCase {
    unsigned r;
    unsigned fftLength; // 0: the length stays as it was
    unsigned nominal;
};

class RateTable : public ::testing::TestWithParam<RateCase> {};

// Every boundary of the classification, read both ways: polled (the count itself
// is the rate) and streaming steadily (after three seconds the average is r).
TEST_P(RateTable, PolledAndSteadyStreamingClassifyTheCount) {
    const RateCase c = GetParam();
    const unsigned expectedLength = c.fftLength ? c.fftLength : kInitialFftLength;

    auto polled = std::make_unique<SpectrumState>();
    rateUpdate(*polled, c.r, false);
    EXPECT_EQ(polled->fftLength, expectedLength);
    EXPECT_EQ(polled->outputRate, c.r);

    auto streaming = std::make_unique<SpectrumState>();
    for (int second = 0; second < 3; ++second)
        rateUpdate(*streaming, c.r, true);
    EXPECT_EQ(streaming->fftLength, expectedLength);
    EXPECT_EQ(streaming->outputRate, c.nominal);
}

INSTANTIATE_TEST_SUITE_P(
    Boundaries, RateTable,
    ::testing::Values(RateCase{0, 0, 0}, RateCase{1, 32, 5}, RateCase{7, 32, 5}, RateCase{8, 64, 10},
                      RateCase{13, 64, 10}, RateCase{14, 128, 25}, RateCase{30, 128, 25},
                      RateCase{31, 256, 50}, RateCase{60, 256, 50}, RateCase{61, 512, 100},
                      RateCase{120, 512, 100}, RateCase{121, 1024, 200}, RateCase{230, 1024, 200},
                      RateCase{231, 1024, 300}, RateCase{350, 1024, 300}, RateCase{351, 1024, 400},
                      RateCase{450, 1024, 400}, RateCase{451, 2048, 500}, RateCase{580, 2048, 500},
                      RateCase{581, 2048, 1000}, RateCase{23040, 2048, 1000}),
    [](const auto& info) { return "r" + std::to_string(info.param.r); });

class RateUpdate : public ::testing::Test {
protected:
    std::unique_ptr<SpectrumState> s = std::make_unique<SpectrumState>();

    void expectAxisStep(double step) const {
        for (unsigned i = 0; i < s->fftLength / 2; ++i)
            ASSERT_DOUBLE_EQ(s->frequency[i], i * step) << "entry " << i;
    }
};

TEST_F(RateUpdate, StartsAt128PointsAnd50PerSecondWithTheWholeAxisFilled) {
    EXPECT_EQ(s->fftLength, 128u);
    EXPECT_EQ(s->outputRate, 50u);
    EXPECT_DOUBLE_EQ(s->frequency[1], 50.0 / 128);
    EXPECT_DOUBLE_EQ(s->frequency[2047], 2047 * 50.0 / 128);
}

TEST_F(RateUpdate, FiftyPolledRecordsGive256PointsAnd50PerSecond) {
    const RateUpdateResult result = rateUpdate(*s, 50, false);
    EXPECT_TRUE(result.changed);
    EXPECT_FALSE(result.clearErrorCount);
    EXPECT_EQ(s->fftLength, 256u);
    EXPECT_EQ(s->outputRate, 50u);
    expectAxisStep(50.0 / 256);
}

TEST_F(RateUpdate, PolledRateIsTheCountItselfNotTheNominalRate) {
    rateUpdate(*s, 47, false);
    EXPECT_EQ(s->fftLength, 256u);
    EXPECT_EQ(s->outputRate, 47u);
    expectAxisStep(47.0 / 256);
}

struct Tick {
    unsigned frames;
    unsigned fftLength;
    unsigned outputRate;
    bool clearErrorCount;
};

void runTicks(SpectrumState& s, const std::vector<Tick>& ticks) {
    for (std::size_t i = 0; i < ticks.size(); ++i) {
        const RateUpdateResult result = rateUpdate(s, ticks[i].frames, true);
        EXPECT_EQ(s.fftLength, ticks[i].fftLength) << "tick " << i;
        EXPECT_EQ(s.outputRate, ticks[i].outputRate) << "tick " << i;
        EXPECT_EQ(result.clearErrorCount, ticks[i].clearErrorCount) << "tick " << i;
    }
}

// The average starts from three empty seconds, so a steady stream shows its rate
// only once it has filled all three slots.
TEST_F(RateUpdate, SteadyStreamOf50SettlesOn50) {
    runTicks(*s, {{50, 128, 25, false}, {50, 256, 50, false}, {50, 256, 50, false}});
}

TEST_F(RateUpdate, StreamOf1000Gives2048PointsAndAStepOf1000Over2048) {
    runTicks(*s, {{1000, 1024, 300, false}, {1000, 2048, 1000, false}, {1000, 2048, 1000, false}});
    expectAxisStep(1000.0 / 2048);
    EXPECT_DOUBLE_EQ(s->frequency[1023], 1023 * 1000.0 / 2048);
}

// When the stream stops, the shown rate falls to 0 over three seconds; the length
// keeps the last non-empty classification and the miscount is cleared only when
// the average reaches 0.
TEST_F(RateUpdate, StoppedStreamFallsToZeroOverThreeSeconds) {
    runTicks(*s, {{50, 128, 25, false}, {50, 256, 50, false}, {50, 256, 50, false}});
    runTicks(*s, {{0, 256, 50, false}, {0, 128, 25, false}, {0, 128, 0, true}});
    expectAxisStep(0.0);
}

TEST_F(RateUpdate, SecondWithoutPolledRecordsKeepsLengthZeroesRateAndClearsMiscount) {
    rateUpdate(*s, 500, false);
    ASSERT_EQ(s->fftLength, 2048u);
    const RateUpdateResult result = rateUpdate(*s, 0, false);
    EXPECT_TRUE(result.clearErrorCount);
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(s->fftLength, 2048u);
    EXPECT_EQ(s->outputRate, 0u);
    expectAxisStep(0.0);
}

} // namespace
} // namespace kinetra
