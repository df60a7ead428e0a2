// The arithmetic of the chart, apart from the widget: the value-to-pixel map of an
// axis, the automatic range, the tick steps and their labels, and the per-column
// reduction of long curves. Pure functions; the widget only composes and paints them.
#pragma once

#include <QPointF>
#include <QString>

#include <cstddef>
#include <functional>
#include <vector>

namespace kinetra::chart {

// Maps values v0..v1 linearly onto pixels p0..p1 (p1 may be below p0, as on a
// vertical axis where larger values sit higher).
struct CScaleMap {
    double v0 = 0.0, v1 = 1.0;
    double p0 = 0.0, p1 = 1.0;

    double ToPixel(double value) const {
        const double span = v1 - v0;
        return span == 0.0 ? p0 : p0 + (value - v0) * (p1 - p0) / span;
    }
    double ToValue(double pixel) const {
        const double span = p1 - p0;
        return span == 0.0 ? v0 : v0 + (pixel - p0) * (v1 - v0) / span;
    }
};

// The range an axis shows for data extremes lo..hi: the extremes themselves (kept
// within ±1e300), or a small range around the middle of a flat data set, and of one
// whose extremes are too close for the labels to tell apart.
void AutoRange(double lo, double hi, double& minimum, double& maximum);
// True when the axis labels cannot tell lo from hi (or the span is too small to
// map onto pixels).
bool BelowLabelResolution(double lo, double hi);

// A pixel coordinate as a whole pixel for drawing, clamped far outside any plot;
// false (out untouched) for NaN, which has no place on screen.
bool PixelToInt(double pixel, int& out);

// The smallest step of the form 1, 2 or 5 × 10^n that is at least raw (raw > 0), at
// least 1e-300, and infinity where no double of that form is large enough.
double NiceStep(double raw);
// The next step of that form above step (1 → 2 → 5 → 10 …).
double NextNiceStep(double step);

// The multiples of step inside minimum..maximum (ends included, within rounding); at
// most 200, and none where step is finer than the values can resolve.
std::vector<double> TickValues(double minimum, double maximum, double step);

// A tick label for value on an axis whose ticks are step apart: as many decimals as
// the step needs, never "-0", exponent form for very large or very small values.
QString FormatTick(double value, double step);

struct CTickSet {
    double step = 0.0;
    std::vector<double> values;
    std::vector<QString> labels;
};

// Ticks for minimum..maximum over pixelLength pixels whose labels never overlap:
// the finest 1/2/5 step whose neighbouring labels stand at least gap pixels apart,
// extent(label) being a label's size along the axis.
CTickSet ChooseTicks(double minimum, double maximum, double pixelLength,
                     const std::function<double(const QString&)>& extent, double gap);

// Reduces a curve to what a raster can show: consecutive points that fall into the
// same device pixel column (the nearest to x pixel × devicePixels) are replaced
// by their first, lowest, highest and last point, in the order they came, each put
// on its nearest device pixel. The
// polyline through the result covers the same pixels as the one through all points,
// so a one-sample spike survives while a 2048-point curve costs about as much as
// one of a few hundred. Points with a non-finite coordinate, or that the maps cannot
// place (NaN), are skipped; pixel coordinates are clamped far outside any plot so
// the painter never overflows.
void ReduceToColumns(const double* x, const double* y, std::size_t count, const CScaleMap& mapX,
                     const CScaleMap& mapY, double devicePixels, std::vector<QPointF>& out);

} // namespace kinetra::chart
