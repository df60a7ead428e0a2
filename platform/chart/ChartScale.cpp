#include "platform/chart/ChartScale.h"

#include <algorithm>
#include <cmath>

namespace kinetra::chart {

namespace {

// Pixel coordinates beyond this are clamped: far outside any plot, well inside what
// the raster engine handles.
constexpr double kPixelLimit = 1.0e6;
// Axis labels switch to exponent form beyond these magnitudes.
constexpr double kLargeLabel = 1.0e6;
constexpr double kSmallStep = 1.0e-5;
// At most this many ticks on any axis, whatever its length.
constexpr int kMaxTicks = 200;
// Tick indices (value / step) beyond this are no longer whole numbers a double holds
// one apart: such a step is below the resolution of the values it would mark.
constexpr double kMaxTickIndex = 4503599627370496.0; // 2^52
// An automatic or fixed range stays inside ±kRangeLimit, so its span and padding
// stay finite.
constexpr double kRangeLimit = 1.0e300;
// A range narrower than this, or around values smaller than this, is treated as flat:
// the value-to-pixel slope of a narrower one overflows.
constexpr double kTinySpan = 1.0e-200;
// The finest tick step; finer powers of ten lose their precision.
constexpr double kFinestStep = 1.0e-300;
// Labels in exponent form show six significant digits: ends closer than this
// fraction of their magnitude read the same.
constexpr double kLabelResolution = 1.0e-5;

double ClampPixel(double p) {
    return std::clamp(p, -kPixelLimit, kPixelLimit);
}

} // namespace

bool PixelToInt(double pixel, int& out) {
    if (std::isnan(pixel)) return false;
    out = static_cast<int>(std::lround(ClampPixel(pixel)));
    return true;
}

bool BelowLabelResolution(double lo, double hi) {
    const double span = hi - lo;
    if (!(span >= kTinySpan)) return true;
    const double magnitude = std::max(std::abs(lo), std::abs(hi));
    // Fixed-point labels (ticks no finer than 1e-5 on values below a million) show
    // every decimal the step needs; only the exponent form runs out of digits.
    const bool exponentForm = span < 10.0 * kSmallStep || magnitude >= kLargeLabel;
    return exponentForm && span < magnitude * kLabelResolution;
}

void AutoRange(double lo, double hi, double& minimum, double& maximum) {
    if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi) {
        minimum = 0.0;
        maximum = 1.0;
        return;
    }
    lo = std::clamp(lo, -kRangeLimit, kRangeLimit);
    hi = std::clamp(hi, -kRangeLimit, kRangeLimit);
    if (BelowLabelResolution(lo, hi)) {
        // A flat data set, or one whose extremes the labels cannot tell apart: a small
        // range around its middle.
        const double centre = lo == hi ? lo : lo / 2.0 + hi / 2.0;
        double pad = std::abs(centre) * 0.05;
        if (pad < kTinySpan) pad = 1.0; // zero, or too small to map: as for zero
        minimum = centre - pad;
        maximum = centre + pad;
        return;
    }
    minimum = lo;
    maximum = hi;
}

double NiceStep(double raw) {
    if (!(raw > 0.0) || !std::isfinite(raw)) return 1.0;
    // Powers of ten below this are subnormal or zero: the finest step given out.
    if (raw <= kFinestStep) return kFinestStep;
    const double decade = std::pow(10.0, std::floor(std::log10(raw)));
    for (double mantissa : {1.0, 2.0, 5.0, 10.0}) {
        // A little slack so 2 × 10^n computed as 1.9999999 still counts as 2.
        if (mantissa * decade >= raw * (1.0 - 1e-9)) return mantissa * decade;
    }
    return 10.0 * decade;
}

double NextNiceStep(double step) {
    return NiceStep(step * 1.5);
}

std::vector<double> TickValues(double minimum, double maximum, double step) {
    std::vector<double> ticks;
    if (!(step > 0.0) || !(maximum >= minimum) || !std::isfinite(step) || !std::isfinite(minimum) ||
        !std::isfinite(maximum))
        return ticks;
    const double first = std::ceil(minimum / step - 1e-9);
    const double last = std::floor(maximum / step + 1e-9);
    // Indices past 2^52 no longer step by one: the step is finer than the values'
    // resolution and there is nothing to mark.
    if (!(std::abs(first) <= kMaxTickIndex) || !(std::abs(last) <= kMaxTickIndex)) return ticks;
    if (last < first || last - first + 1 > kMaxTicks) return ticks;
    // Counted with an integer: the loop ends whatever the doubles do.
    const int count = static_cast<int>(last - first) + 1;
    ticks.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        double value = (first + i) * step;
        if (std::abs(value) < step * 1e-9) value = 0.0;
        ticks.push_back(value);
    }
    return ticks;
}

QString FormatTick(double value, double step) {
    if (std::abs(value) < step * 1e-9) value = 0.0;
    const double magnitude = std::abs(value);
    if (magnitude >= kLargeLabel || (step > 0.0 && step < kSmallStep)) return QString::number(value, 'g', 6);
    int decimals = 0;
    if (step > 0.0 && step < 1.0) decimals = static_cast<int>(std::ceil(-std::log10(step) - 1e-9));
    QString text = QString::number(value, 'f', decimals);
    if (text.startsWith(QLatin1Char('-')) && text.toDouble() == 0.0) text.remove(0, 1); // "-0.00" is zero
    return text;
}

CTickSet ChooseTicks(double minimum, double maximum, double pixelLength,
                     const std::function<double(const QString&)>& extent, double gap) {
    CTickSet set;
    const double span = maximum - minimum;
    if (!(span > 0.0) || !(pixelLength > 0.0) || !std::isfinite(span)) return set;
    // Start from a step that gives at most one tick every 10 pixels and widen it
    // until neighbouring labels keep their distance.
    double step = NiceStep(span * 10.0 / pixelLength);
    for (int attempt = 0; attempt < 64; ++attempt, step = NextNiceStep(step)) {
        std::vector<double> values = TickValues(minimum, maximum, step);
        if (values.empty() && span / step > kMaxTicks) continue;
        std::vector<QString> labels;
        labels.reserve(values.size());
        double widest = 0.0;
        for (double v : values) {
            labels.push_back(FormatTick(v, step));
            widest = std::max(widest, extent(labels.back()));
        }
        const double spacing = step / span * pixelLength;
        // Labels are centred on their ticks: two neighbours need their half extents
        // plus the gap, which at most the widest label plus the gap covers.
        if (values.size() <= 1 || spacing >= widest + gap) {
            set.step = step;
            set.values = std::move(values);
            set.labels = std::move(labels);
            return set;
        }
    }
    return set;
}

void ReduceToColumns(const double* x, const double* y, std::size_t count, const CScaleMap& mapX,
                     const CScaleMap& mapY, double devicePixels, std::vector<QPointF>& out) {
    out.clear();
    if (count == 0) return;
    out.reserve(std::min<std::size_t>(count, 4096));

    struct Run {
        QPointF first, low, high, last;
        std::size_t lowAt = 0, highAt = 0;
        double column = 0.0;
        std::size_t size = 0;
    } run;

    const auto flush = [&out](const Run& r) {
        if (r.size == 0) return;
        out.push_back(r.first);
        if (r.size == 1) return;
        // Lowest and highest in the order they came, each only when it is neither
        // the first nor the last point of the run.
        const bool lowFirst = r.lowAt <= r.highAt;
        const QPointF& a = lowFirst ? r.low : r.high;
        const QPointF& b = lowFirst ? r.high : r.low;
        const std::size_t aAt = lowFirst ? r.lowAt : r.highAt;
        const std::size_t bAt = lowFirst ? r.highAt : r.lowAt;
        if (aAt != 0 && aAt != r.size - 1) out.push_back(a);
        if (bAt != 0 && bAt != r.size - 1 && bAt != aAt) out.push_back(b);
        out.push_back(r.last);
    };

    // The maps' slopes once, not a division per point.
    const double kx = mapX.v1 == mapX.v0 ? 0.0 : (mapX.p1 - mapX.p0) / (mapX.v1 - mapX.v0);
    const double ky = mapY.v1 == mapY.v0 ? 0.0 : (mapY.p1 - mapY.p0) / (mapY.v1 - mapY.v0);
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isfinite(x[i]) || !std::isfinite(y[i])) continue;
        // Points land on whole device pixels, the nearest ones: every point of a run
        // is drawn in its run's column, so the run's vertical stroke covers them all,
        // and a value a hair above a row boundary is not drawn one row off.
        const double column = std::floor(ClampPixel(mapX.p0 + (x[i] - mapX.v0) * kx) * devicePixels + 0.5);
        const double row = std::floor(ClampPixel(mapY.p0 + (y[i] - mapY.v0) * ky) * devicePixels + 0.5);
        // A map that cannot place the point (an overflowing span, no pixels) gives
        // NaN: the point has no place on screen.
        if (!std::isfinite(column) || !std::isfinite(row)) continue;
        const QPointF p(column / devicePixels, row / devicePixels);
        if (run.size == 0 || column != run.column) {
            flush(run);
            run = Run{p, p, p, p, 0, 0, column, 1};
            continue;
        }
        // Screen y grows downwards: the lowest value has the largest pixel y.
        if (p.y() > run.low.y()) {
            run.low = p;
            run.lowAt = run.size;
        }
        if (p.y() < run.high.y()) {
            run.high = p;
            run.highAt = run.size;
        }
        run.last = p;
        ++run.size;
    }
    flush(run);
}

} // namespace kinetra::chart
