// How the chart fuzz target reads its input, shared with the seed writer: a number
// is a tag byte and what the tag needs, so special values (NaN, infinities,
// subnormals, the largest doubles, neighbours a few ulps apart) are one or two bytes
// away instead of a lucky eight.
//
//   flags           FixedX FixedY Balloon Unordered HideLeft HideBottom SecondSeries
//   lo hi step pixels       numbers for the scale arithmetic
//   count (2 bytes) points, modulo 5001
//   ny, ny numbers  the Y pattern, repeated over the points (ny modulo 16, plus 1)
//   nx, nx numbers  the X pattern; 0: X is the point's index
//   [xmin xmax] [ymin ymax] with FixedX / FixedY
//   balloon (2 bytes), width, height (bytes)
#pragma once

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kinetra::fuzz {

enum ChartFlag : std::uint8_t {
    FixedX = 1,
    FixedY = 2,
    Balloon = 4,
    Unordered = 8,
    HideLeft = 16,
    HideBottom = 32,
    SecondSeries = 64,
};

enum NumberTag : std::uint8_t {
    Raw,     // eight bytes, as stored in memory
    Special, // one byte: an index into kSpecialNumbers
    Small,   // one signed byte, in hundredths
    NextUp,  // one byte: the previous number that many ulps higher (modulo 8)
    kNumberTags
};

inline const double kSpecialNumbers[] = {
    0.0,
    -0.0,
    std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::infinity(),
    -std::numeric_limits<double>::infinity(),
    DBL_MAX,
    -DBL_MAX,
    DBL_MIN,
    std::numeric_limits<double>::denorm_min(),
    0.06,
    0.060000000000000005, // 00 00 5A from a BCD sensor
    1.0e300,
    -1.0e300,
    1.0e6,
    9.81,
    2047.0,
};
inline constexpr std::size_t kSpecialCount = sizeof kSpecialNumbers / sizeof kSpecialNumbers[0];

} // namespace kinetra::fuzz
