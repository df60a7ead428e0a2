/*
 * Unit tests for the measurement state: fixed-point formatting checked against printf, value texts
 * built from the last record, the per-axis acceleration history with its sliding window, frozen
 * history copies, row recording through a sink, and the acceleration unit switch. Each test feeds
 * records through updateMeasurement and reads texts through shown, which first calls
 * refreshValueTexts, because texts may only be brought up to date when read. The replaced global
 * operator new counts every heap allocation in the process, so the no-allocation test compares the
 * count before and after its loop rather than expecting zero overall.
 */
#include "measure/Measurement.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

// Counts heap allocations so the append path can be shown to make none.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<long> g_allocations{0};
// Every allocation goes through here, gtest's own included. Asking malloc for one byte when n is
// zero keeps a zero-size request from returning null and being reported as bad_alloc.
void* operator new(std::size_t n) {
    ++g_allocations;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Memory from the counting operator new comes from malloc, so every delete form must hand it back
// with free.
void operator delete(void* p) noexcept {
    std::free(p);
}
// The sized form ignores the size and frees like the plain form, so both delete paths match the
// malloc in operator new.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace kinetra {
namespace {

// The texts as a reader sees them: brought up to the last record first.
const ValueText& shown(const MeasurementState& m) {
    // Without this refresh m.text can still hold the texts of an earlier record, as
    // FormattedWhenReadUnlessRecording shows by reading m.text directly.
    refreshValueTexts(m);
    return m.text;
}

std::string printfFixed(double v, int decimals) {
    // %.6f of a value near 1e300 prints more than 300 digits, so the buffer must hold the whole
    // printf result that is being compared against.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::string fixed(double v, int decimals) {
    ValueString s;
    // The returned length must equal the NUL-terminated length, so a mismatch between the count
    // and the written bytes fails here.
    const std::size_t n = formatFixed(v, decimals, s);
    EXPECT_EQ(n, std::string(s.data()).size());
    return s.data();
}

std::string str(const ValueString& s) {
    return s.data();
}

// Only the accelerations are set; every other field keeps its MeasurementRecord default.
MeasurementRecord accOnly(double x, double y, double z) {
    MeasurementRecord r;
    r.xAcc = x;
    r.yAcc = y;
    r.zAcc = z;
    return r;
}

// --- number formatting --------------------------------------------------------

TEST(FormatFixed, MatchesPrintfOnChosenValues) {
    // Each value is checked at both three and six decimals. -0.1f is a float promoted to double,
    // so it is not exactly -0.1.
    const double values[] = {
        0.0,
        -0.0,
        1.0,
        -1.0,
        1.234,
        -0.5,
        12.10554,
        9.8,
        0.1,
        -0.1f,
        -1e-9, // rounds to zero but keeps its sign, as printf does
        0.0000005,
        0.0000015, // near halves that are not exact in binary
        1.0 / 128,
        3.0 / 128, // exact ties at six decimals: round half to even
        0.0625,
        0.1875,
        2.5e-4, // exact ties at three decimals
        999999.9999995,
        16687.215,
        -90.0,
        123456789.123456789,
        1e20,
        -4.5e25, // beyond the fast path
    };
    for (double v : values)
        for (int d : {3, 6})
            EXPECT_EQ(fixed(v, d), printfFixed(v, d)) << v << " %." << d << "f";
    // printf would give more than 300 digits here, so formatFixed falls back to exponent form
    // instead of matching printf.
    EXPECT_EQ(fixed(-3e300, 6), "-3e+300"); // cannot fit a value text
}

TEST(FormatFixed, MatchesPrintfOnDecodedValueGrid) {
    // Values as the decoders make them: integer counts times the layout scales.
    std::mt19937 gen(42);
    std::uniform_int_distribution<std::int32_t> counts(-2000000000, 2000000000);
    const double scales[] = {1e-6, 1e-7, 0.001, 0.001 * 9.81, 1e-6 * 9.8, 0.1};
    for (int i = 0; i < 20000; ++i) {
        // i % 6 cycles through the scales, so each scale gets about 3333 of the 20000 counts.
        const double v = counts(gen) * scales[i % 6];
        // ASSERT stops at the first mismatch instead of reporting thousands of failures.
        ASSERT_EQ(fixed(v, 6), printfFixed(v, 6)) << v;
        ASSERT_EQ(fixed(v, 3), printfFixed(v, 3)) << v;
    }
    std::uniform_real_distribution<double> any(-1e6, 1e6);
    for (int i = 0; i < 20000; ++i) {
        const double v = any(gen);
        ASSERT_EQ(fixed(v, 6), printfFixed(v, 6)) << v;
    }
}

// --- texts --------------------------------------------------------------------

TEST(ValueTexts, StartFormattedFromTheZeroRecord) {
    MeasurementState m;
    for (int a = 0; a < kAxes; ++a) {
        // A fresh state formats its zero record: six decimals for acceleration, velocity and
        // displacement, three for frequency.
        EXPECT_EQ(str(shown(m).acc[a]), "0.000000");
        EXPECT_EQ(str(shown(m).fre[a]), "0.000");
        EXPECT_EQ(str(shown(m).vel[a]), "0.000000");
        EXPECT_EQ(str(shown(m).disp[a]), "0.000000");
    }
}

TEST(ValueTexts, RefreshFromTheCopyWithTheFrequencyTripleOfTheSource) {
    MeasurementState m;
    MeasurementRecord r;
    r.xAcc = 1.234;
    r.yAcc = -0.5;
    r.zAcc = 12.10554;
    r.xFre = 50.0;
    r.yFre = 12.3456;
    r.zFre = -0.1;
    r.xPeakFre = 7.5;
    r.yPeakFre = 8.25;
    r.zPeakFre = 9.0625;
    r.xVel = 0.001;
    r.yVel = -0.000001;
    r.zVel = 2.0;
    r.xDisp = 1e-7;
    r.yDisp = -3.6e-6;
    r.zDisp = 0.25;

    m.frequencySource = FrequencySource::Device;
    // With the Device source the frequency texts come from xFre, yFre and zFre.
    updateMeasurement(m, r);
    EXPECT_EQ(str(shown(m).acc[0]), "1.234000");
    EXPECT_EQ(str(shown(m).acc[1]), "-0.500000");
    EXPECT_EQ(str(shown(m).acc[2]), "12.105540");
    EXPECT_EQ(str(shown(m).fre[0]), "50.000");
    // 12.3456 at three decimals rounds up to 12.346.
    EXPECT_EQ(str(shown(m).fre[1]), "12.346");
    EXPECT_EQ(str(shown(m).fre[2]), "-0.100");
    EXPECT_EQ(str(shown(m).vel[1]), "-0.000001");
    // 1e-7 rounds to zero at six decimals and, being positive, shows no sign.
    EXPECT_EQ(str(shown(m).disp[0]), "0.000000");
    // -3.6e-6 rounds to -0.000004.
    EXPECT_EQ(str(shown(m).disp[1]), "-0.000004");
    EXPECT_EQ(str(shown(m).disp[2]), "0.250000");

    // Same record, spectrum source: the frequency texts switch to the peak triple.
    m.frequencySource = FrequencySource::Spectrum;
    updateMeasurement(m, r);
    EXPECT_EQ(str(shown(m).fre[0]), "7.500");
    EXPECT_EQ(str(shown(m).fre[1]), "8.250");
    // 9.0625 is an exact tie at three decimals, and round half to even gives 9.062.
    EXPECT_EQ(str(shown(m).fre[2]), "9.062");
    // and back
    m.frequencySource = FrequencySource::Device;
    updateMeasurement(m, r);
    EXPECT_EQ(str(shown(m).fre[0]), "50.000");
}

// While nothing records, a frame only notes its record; the texts are formatted
// when read, from that record, not from one changed since (the spectrum's peaks).
TEST(ValueTexts, FormattedWhenReadUnlessRecording) {
    MeasurementState m;
    m.frequencySource = FrequencySource::Spectrum;
    MeasurementRecord r = accOnly(1.5, 0, 0);
    r.xPeakFre = 10.0;
    // No sink is set, so the update only notes the record and leaves m.text at the zero record's
    // texts.
    updateMeasurement(m, r);
    EXPECT_EQ(str(m.text.acc[0]), "0.000000");
    // This change to m.record comes after the frame. The refresh below still shows 10.000, so it
    // formats from what the update noted, not from m.record.
    m.record.xPeakFre = 20.0;
    EXPECT_EQ(str(shown(m).acc[0]), "1.500000");
    // m.text is read directly here because shown just refreshed it.
    EXPECT_EQ(str(m.text.fre[0]), "10.000");
}

TEST(ValueTexts, SignOfZeroIsShownLikePrintf) {
    MeasurementState m;
    // -1e-9 rounds to zero at six decimals but keeps its minus sign, like -0.0.
    updateMeasurement(m, accOnly(-0.0, -1e-9, 0.0));
    EXPECT_EQ(str(shown(m).acc[0]), "-0.000000");
    EXPECT_EQ(str(shown(m).acc[1]), "-0.000000");
    EXPECT_EQ(str(shown(m).acc[2]), "0.000000");
    // A later record replaces all three texts, so x loses its sign and z gains one.
    updateMeasurement(m, accOnly(0.0, 0.0, -0.0));
    EXPECT_EQ(str(shown(m).acc[0]), "0.000000");
    EXPECT_EQ(str(shown(m).acc[2]), "-0.000000");
}

// --- history ------------------------------------------------------------------

TEST(AccelHistory, FewerRecordsThanTheWindowReadAsLeadingZeros) {
    MeasurementState m;
    for (int i = 1; i <= 3; ++i)
        updateMeasurement(m, accOnly(i, 10 * i, 100 * i));
    // historyWindow returns n consecutive values ending at the newest. With three records in a
    // window of five, the two oldest slots read as zero. Axis 1 holds y: 10, 20, 30.
    const double* w = historyWindow(m.history, 1, 5);
    EXPECT_EQ(std::vector<double>(w, w + 5), (std::vector<double>{0, 0, 10, 20, 30}));
    EXPECT_EQ(*historyWindow(m.history, 2, 1), 300.0);
}

TEST(AccelHistory, The2048thRecordMovesTheUpperHalfDownAndThe2049thStartsAgain) {
    MeasurementState m;
    for (int i = 1; i <= 2047; ++i)
        updateMeasurement(m, accOnly(i, -i, 0.5 * i));
    // 2047 records leave p one short of the move.
    EXPECT_EQ(m.history.p, 2047);

    updateMeasurement(m, accOnly(2048, -2048, 1024));
    // The 2048th record moves the upper half down, and p starts again at 0.
    EXPECT_EQ(m.history.p, 0);
    EXPECT_EQ(m.history.ring[0][4095], 2048.0); // written at 2048+2047 before the move
    const double* w = historyWindow(m.history, 0, kHistoryWindow);
    // After the move the full window begins at the start of the ring, so the window is a pointer
    // into the ring, not a copy.
    EXPECT_EQ(w, m.history.ring[0].data()); // slots 0..2047
    for (int i = 0; i < kHistoryWindow; ++i)
        ASSERT_EQ(w[i], i + 1.0) << i;
    EXPECT_EQ(historyWindow(m.history, 1, kHistoryWindow)[0], -1.0);
    // z of record 2048 is 0.5 * 2048 = 1024 and sits in the last window slot.
    EXPECT_EQ(historyWindow(m.history, 2, kHistoryWindow)[2047], 1024.0);

    updateMeasurement(m, accOnly(2049, -2049, 0));
    // Record 2049 goes just above the moved half, and the window slides up by one slot.
    EXPECT_EQ(m.history.p, 1);
    EXPECT_EQ(m.history.ring[0][2048], 2049.0);
    w = historyWindow(m.history, 0, kHistoryWindow);
    for (int i = 0; i < kHistoryWindow; ++i)
        ASSERT_EQ(w[i], i + 2.0) << i;
    // A window of two ends at the newest record: y of records 2048 and 2049.
    EXPECT_EQ(historyWindow(m.history, 1, 2)[0], -2048.0);
    EXPECT_EQ(historyWindow(m.history, 1, 2)[1], -2049.0);
}

TEST(AccelHistory, ManyRoundsKeepTheMostRecentWindowInOrder) {
    MeasurementState m;
    // 3 * 2048 + 777 = 6921 records pass through several moves and end partway through a round.
    const int total = 3 * kHistoryWindow + 777;
    for (int i = 1; i <= total; ++i)
        updateMeasurement(m, accOnly(i, 0, 0));
    const double* w = historyWindow(m.history, 0, kHistoryWindow);
    for (int i = 0; i < kHistoryWindow; ++i)
        ASSERT_EQ(w[i], double(total - kHistoryWindow + 1 + i)) << i;
}

TEST(AccelHistory, AppendingAndRefreshingTextsNeverAllocates) {
    MeasurementState m;
    MeasurementRecord r;
    const long before = g_allocations.load();
    // 6144 updates with no sink cross the half-move three times, so neither the move nor the text
    // refresh may allocate.
    for (int i = 0; i < 3 * kHistoryWindow; ++i) {
        r.xAcc = i * 1e-3;
        r.xVel = -i * 1e-6;
        r.xFre = i * 0.1;
        updateMeasurement(m, r);
    }
    EXPECT_EQ(g_allocations.load() - before, 0);
}

TEST(FrozenHistory, IsACopyThatLaterAppendsDoNotReach) {
    MeasurementState m;
    for (int i = 1; i <= 10; ++i)
        updateMeasurement(m, accOnly(i, i, i));
    // freezeHistory copies the ring and p, so the frozen window still ends at record 10.
    freezeHistory(m);
    EXPECT_EQ(m.frozen.p, 10);
    for (int i = 11; i <= 20; ++i)
        updateMeasurement(m, accOnly(i, i, i));
    const double* w = historyWindow(m.frozen, 0, 3);
    EXPECT_EQ(std::vector<double>(w, w + 3), (std::vector<double>{8, 9, 10}));
    // The live history keeps growing to 20 after the freeze.
    EXPECT_EQ(*historyWindow(m.history, 0, 1), 20.0);
}

// --- unit and recording ----------------------------------------------------------

struct FakeSink : RecordingSink {
    bool on = false;
    std::vector<std::string> rows;
    std::vector<AccelUnit> headers;
    bool recording() const override { return on; }
    void appendRow(const ValueText& t) override {
        rows.push_back(std::string(t.acc[0].data()) + "," + t.vel[0].data());
    }
    void appendHeader(AccelUnit u) override { headers.push_back(u); }
};

TEST(Recording, EachRecordQueuesOneRowFromTheTextsJustMadeOnlyWhileRecording) {
    MeasurementState m;
    FakeSink sink;
    m.sink = &sink;
    // With recording off no row is queued, and the zero-record texts are not written.
    updateMeasurement(m, accOnly(1, 0, 0));
    EXPECT_TRUE(sink.rows.empty());

    sink.on = true;
    MeasurementRecord r = accOnly(2, 0, 0);
    r.xVel = 0.5;
    updateMeasurement(m, r);
    updateMeasurement(m, accOnly(3, 0, 0)); // velocity keeps its last value
    // While recording, each update formats its texts at once and queues exactly one row from them.
    EXPECT_EQ(sink.rows, (std::vector<std::string>{"2.000000,0.500000", "3.000000,0.000000"}));
}

TEST(AccelUnitSwitch, SetsTheUnitAndWritesAHeaderPerSwitchWhileRecording) {
    MeasurementState m;
    FakeSink sink;
    m.sink = &sink;
    // Index 1 selects Mps2 and index 0 selects G. With recording off the unit changes but no
    // header is written.
    setAccelUnit(m, 1);
    EXPECT_EQ(m.unit, AccelUnit::Mps2);
    EXPECT_TRUE(sink.headers.empty());

    sink.on = true;
    // Each switch while recording writes one header, even when switching back.
    setAccelUnit(m, 0);
    setAccelUnit(m, 1);
    EXPECT_EQ(m.unit, AccelUnit::Mps2);
    EXPECT_EQ(sink.headers, (std::vector<AccelUnit>{AccelUnit::G, AccelUnit::Mps2}));

    // An index of -1 leaves both the unit and the header list unchanged.
    setAccelUnit(m, -1); // no radio selected
    EXPECT_EQ(m.unit, AccelUnit::Mps2);
    EXPECT_EQ(sink.headers.size(), 2u);
}

TEST(AccelUnitSwitch, DoesNotConvertTheShownValue) {
    MeasurementState m;
    updateMeasurement(m, accOnly(1.5, 0, 0));
    // The switch touches neither the stored text nor the history. Only values decoded after it
    // follow the new unit.
    setAccelUnit(m, 1);
    EXPECT_EQ(str(shown(m).acc[0]), "1.500000");
    EXPECT_EQ(*historyWindow(m.history, 0, 1), 1.5);
}

} // namespace
} // namespace kinetra
