#include "measure/Measurement.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace kinetra {

namespace {

constexpr int kAccDecimals = 6;
constexpr int kFreDecimals = 3;
constexpr int kVelDecimals = 6;
constexpr int kDispDecimals = 6;

constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";
// Above this the scaled value is no longer an exact integer grid; use the slow path.
constexpr double kFastLimit = 1e15;

std::size_t formatSlow(double v, int decimals, ValueString& out) {
    // std::to_chars is locale-free and prints the exact binary value rounded like printf.
    char* const last = out.data() + out.size() - 1;
    auto r = std::to_chars(out.data(), last, v, std::chars_format::fixed, decimals);
    if (r.ec != std::errc{}) r = std::to_chars(out.data(), last, v); // too long for the text: shortest form
    if (r.ec != std::errc{}) {
        out[0] = '\0';
        return 0;
    }
    *r.ptr = '\0';
    return static_cast<std::size_t>(r.ptr - out.data());
}

} // namespace

std::size_t formatFixed(double v, int decimals, ValueString& out) {
    const double t = std::fabs(v) * kPow10[decimals];
    if (!(t < kFastLimit)) return formatSlow(v, decimals, out);
    // t differs from the exact |v|*10^d by at most half an ulp, so rounding t gives
    // the exactly rounded result unless t lies within an ulp of a half.
    const auto whole = static_cast<std::uint64_t>(t);
    const double frac = t - static_cast<double>(whole);                                // exact below 2^53
    const double ulp = std::bit_cast<double>(std::bit_cast<std::uint64_t>(t) + 1) - t; // t >= 0, finite
    if (std::fabs(frac - 0.5) <= ulp) return formatSlow(v, decimals, out);
    const std::uint64_t n = whole + (frac > 0.5 ? 1 : 0);

    // digits from the right, two at a time (in 32 bits while the number fits)
    char digits[24];
    char* const end = digits + sizeof digits;
    char* d = end;
    std::uint64_t rest = n;
    while (rest > 0xFFFFFFFFu) {
        d -= 2;
        std::memcpy(d, &kDigitPairs[(rest % 100) * 2], 2);
        rest /= 100;
    }
    auto rest32 = static_cast<std::uint32_t>(rest);
    while (rest32 >= 100) {
        d -= 2;
        std::memcpy(d, &kDigitPairs[(rest32 % 100) * 2], 2);
        rest32 /= 100;
    }
    if (rest32 >= 10) {
        d -= 2;
        std::memcpy(d, &kDigitPairs[rest32 * 2], 2);
    } else {
        *--d = static_cast<char>('0' + rest32);
    }
    while (end - d <= decimals) // at least one digit before the point
        *--d = '0';

    char* o = out.data();
    if (std::signbit(v)) *o++ = '-';
    const char* const point = end - decimals;
    while (d < point)
        *o++ = *d++;
    if (decimals > 0) {
        *o++ = '.';
        while (d < end)
            *o++ = *d++;
    }
    *o = '\0';
    return static_cast<std::size_t>(o - out.data());
}

namespace {

// The twelve shown values of a record in ValueText order, the frequencies taken
// from the triple that the source names.
std::array<double, 4 * kAxes> shownValues(const MeasurementRecord& r, FrequencySource source) {
    const bool device = source == FrequencySource::Device;
    return {r.xAcc,
            r.yAcc,
            r.zAcc,
            device ? r.xFre : r.xPeakFre,
            device ? r.yFre : r.yPeakFre,
            device ? r.zFre : r.zPeakFre,
            r.xVel,
            r.yVel,
            r.zVel,
            r.xDisp,
            r.yDisp,
            r.zDisp};
}

void refreshTexts(const MeasurementState& m, const MeasurementRecord& r, bool force) {
    const auto values = shownValues(r, m.frequencySource);
    ValueString* slots[4 * kAxes] = {&m.text.acc[0], &m.text.acc[1],  &m.text.acc[2],  &m.text.fre[0],
                                     &m.text.fre[1], &m.text.fre[2],  &m.text.vel[0],  &m.text.vel[1],
                                     &m.text.vel[2], &m.text.disp[0], &m.text.disp[1], &m.text.disp[2]};
    constexpr int decimals[4] = {kAccDecimals, kFreDecimals, kVelDecimals, kDispDecimals};
    for (std::size_t i = 0; i < values.size(); ++i) {
        const auto bits = std::bit_cast<std::uint64_t>(values[i]);
        if (!force && bits == m.shownBits[i]) continue;
        formatFixed(values[i], decimals[i / kAxes], *slots[i]);
        m.shownBits[i] = bits;
    }
}

} // namespace

void formatValueText(const MeasurementRecord& r, FrequencySource source, ValueText& out) {
    const auto values = shownValues(r, source);
    ValueString* slots[4 * kAxes] = {&out.acc[0], &out.acc[1],  &out.acc[2],  &out.fre[0],
                                     &out.fre[1], &out.fre[2],  &out.vel[0],  &out.vel[1],
                                     &out.vel[2], &out.disp[0], &out.disp[1], &out.disp[2]};
    constexpr int decimals[4] = {kAccDecimals, kFreDecimals, kVelDecimals, kDispDecimals};
    for (std::size_t i = 0; i < values.size(); ++i)
        formatFixed(values[i], decimals[i / kAxes], *slots[i]);
}

MeasurementState::MeasurementState() {
    refreshTexts(*this, record, true);
}

void updateMeasurement(MeasurementState& m, MeasurementRecord copy) {
    AccelHistory& h = m.history;
    const double acc[kAxes] = {copy.xAcc, copy.yAcc, copy.zAcc};
    for (int a = 0; a < kAxes; ++a)
        h.ring[static_cast<std::size_t>(a)][static_cast<std::size_t>(kHistoryWindow + h.p)] = acc[a];
    ++m.records;
    if (++h.p == kHistoryWindow) {
        // move the upper half over the lower half: the window is slots 0..2047 again
        for (auto& ring : h.ring)
            std::memcpy(ring.data(), ring.data() + kHistoryWindow, kHistoryWindow * sizeof(double));
        h.p = 0;
    }

    if (m.sink && m.sink->recording()) {
        refreshTexts(m, copy, false);
        m.textsStale = false;
        m.sink->appendRow(m.text);
    } else {
        m.textSource = copy;
        m.textsStale = true;
    }
}

void refreshValueTexts(const MeasurementState& m) {
    if (!m.textsStale) return;
    refreshTexts(m, m.textSource, false);
    m.textsStale = false;
}

void setAccelUnit(MeasurementState& m, int index) {
    if (index == 0)
        m.unit = AccelUnit::G;
    else if (index == 1)
        m.unit = AccelUnit::Mps2;
    else
        return; // no radio selected: nothing changes
    if (m.sink && m.sink->recording()) m.sink->appendHeader(m.unit);
}

void freezeHistory(MeasurementState& m) {
    static_cast<AccelHistory&>(m.frozen) = m.history;
}

} // namespace kinetra
