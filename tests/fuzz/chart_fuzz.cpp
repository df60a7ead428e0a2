// The chart's arithmetic and the kit's layout and drawing on arbitrary doubles: NaN,
// infinities, subnormals, huge and tiny spans, 0 to 5000 points. Every call ends;
// ticks are at most 200 and increasing; an automatic range is finite and readable;
// reduced curves hold finite pixels; nothing non-finite reaches an integer (the
// undefined-behaviour sanitizer checks every conversion).
#include "platform/chart/ChartCtrl.h"
#include "platform/chart/ChartScale.h"
#include "tests/fuzz/ChartInput.h"
#include "tests/fuzz/FuzzInput.h"

#include <QApplication>

#include <algorithm>
#include <memory>
#include <vector>

using namespace kinetra::chart;
using namespace kinetra::fuzz;

namespace {

// Decodes one double at a time by the tag scheme of ChartInput.h, keeping the last value so that a
// NextUp tag can step from it; before any number is read that value is 0.0.
class Numbers {
public:
    explicit Numbers(FuzzInput& in) : m_in(in) {}
    double next() {
        // The tag byte is taken modulo kNumberTags (4), so 3 and anything unlisted land in the
        // default NextUp branch; past the end of input byte() gives 0, which is Raw, with no bytes
        // left, so the number is 0.0.
        switch (m_in.byte() % kNumberTags) {
        case Raw: {
            // Zero-filled so that a short run at the end of the input leaves the missing bytes as
            // zeros.
            std::uint8_t bytes[sizeof(double)] = {};
            const auto run = m_in.take(sizeof bytes);
            std::memcpy(bytes, run.data(), run.size());
            std::memcpy(&m_last, bytes, sizeof m_last);
            break;
        }
        case Special:
            m_last = kSpecialNumbers[m_in.byte() % kSpecialCount];
            break;
        case Small:
            // The byte is read as signed and divided by 100: 0xFF gives -0.01, and the range is
            // -1.28 to 1.27.
            m_last = static_cast<std::int8_t>(m_in.byte()) / 100.0;
            break;
        default:
            // Zero to seven steps toward +infinity from the previous number: NaN stays NaN, and
            // one step from DBL_MAX gives infinity.
            for (int i = m_in.byte() % 8; i > 0; --i)
                m_last = std::nextafter(m_last, INFINITY);
            break;
        }
        return m_last;
    }

private:
    FuzzInput& m_in;
    double m_last = 0.0;
};

std::vector<double> Pattern(FuzzInput& in, Numbers& numbers, std::size_t count, bool indexWhenEmpty) {
    // With indexWhenEmpty, n runs from 0 to 16 and 0 means X is the point's index; otherwise n
    // runs from 1 to 16. Count 5 with the pattern {a, b} gives a, b, a, b, a.
    const int n = indexWhenEmpty ? in.byte() % 17 : in.byte() % 16 + 1;
    std::vector<double> pattern;
    for (int i = 0; i < n; ++i)
        pattern.push_back(numbers.next());
    std::vector<double> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = pattern.empty() ? static_cast<double>(i) : pattern[i % pattern.size()];
    return out;
}

void CheckTicks(const std::vector<double>& values) {
    require(values.size() <= 200);
    // !(a < b) rejects equal neighbours and any NaN as well as a descending pair.
    require(std::adjacent_find(values.begin(), values.end(), [](double a, double b) { return !(a < b); }) ==
            values.end());
}

void Scale(double lo, double hi, double step, double pixels, const std::vector<double>& x,
           const std::vector<double>& y) {
    CheckTicks(TickValues(lo, hi, step));
    const double nice = NiceStep(step);
    require(nice > 0.0);
    (void)NextNiceStep(nice);
    (void)FormatTick(lo, step);
    const auto extent = [](const QString& label) { return 6.0 * label.size(); };
    // Labels are estimated at 6 pixels per character, and a huge pixel span is capped at 1e5.
    CheckTicks(ChooseTicks(lo, hi, std::min(std::abs(pixels), 1.0e5), extent, 4.0).values);

    double minimum = 0.0, maximum = 0.0;
    // Whatever lo and hi are, NaN or infinite included, the automatic range must come out finite,
    // ordered and wide enough for its labels to tell apart.
    AutoRange(lo, hi, minimum, maximum);
    require(std::isfinite(minimum) && std::isfinite(maximum) && maximum > minimum);
    require(std::isfinite(maximum - minimum) && !BelowLabelResolution(minimum, maximum));
    CheckTicks(ChooseTicks(minimum, maximum, 300.0, extent, 4.0).values);

    // Reduction through any maps at all, not only the ranges the kit makes.
    std::vector<QPointF> out;
    for (double dpr : {1.0, 2.0}) {
        // X maps lo..hi onto 0..pixels, and Y maps the automatic range onto 200..0. out is reused
        // for both device pixel ratios.
        ReduceToColumns(x.data(), y.data(), x.size(), CScaleMap{lo, hi, 0.0, pixels},
                        CScaleMap{minimum, maximum, 200.0, 0.0}, dpr, out);
        for (const QPointF& p : out)
            require(std::abs(p.x()) <= 1.0e6 && std::abs(p.y()) <= 1.0e6);
    }
    int pixel = 0;
    (void)PixelToInt(lo * pixels, pixel);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    // The offscreen platform needs no display; the static QApplication lasts for the whole
    // process.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    Numbers numbers(in);
    const std::uint8_t flags = in.byte();
    const double lo = numbers.next(), hi = numbers.next(), step = numbers.next(), pixels = numbers.next();
    std::size_t count = in.byte();
    // Big-endian, modulo 5001: bytes 13 88 give 5000, and 13 89 give 0.
    count = (count << 8 | in.byte()) % 5001;
    const std::vector<double> y = Pattern(in, numbers, count, false);
    const std::vector<double> x = Pattern(in, numbers, count, true);
    Scale(lo, hi, step, pixels, x, y);

    // The kit: one chart for the whole run, as the window keeps one.
    static CChartCtrl* const chart = new CChartCtrl;
    // The chart outlives each run, so every run clears its series and puts both axes back to
    // automatic before using them.
    chart->EnableRefresh(false);
    chart->RemoveAllSeries();
    chart->GetBottomAxis()->SetAutomatic(true);
    chart->GetLeftAxis()->SetAutomatic(true);
    if (flags & FixedX) {
        // The minimum is read in its own statement because the order in which a call's arguments
        // are evaluated is unspecified.
        const double a = numbers.next();
        chart->GetBottomAxis()->SetMinMax(a, numbers.next());
    }
    if (flags & FixedY) {
        const double a = numbers.next();
        chart->GetLeftAxis()->SetMinMax(a, numbers.next());
    }
    chart->GetLeftAxis()->SetVisible(!(flags & HideLeft));
    chart->GetBottomAxis()->SetVisible(!(flags & HideBottom));
    CChartLineSerie* serie = chart->CreateLineSerie();
    serie->SetSeriesOrdering(flags & Unordered ? CChartLineSerie::Ordering::None
                                               : CChartLineSerie::Ordering::ByX);
    const unsigned points = static_cast<unsigned>(count);
    serie->SetPoints(x.data(), y.data(), points);
    unsigned balloon = in.byte();
    // Both balloon bytes are read even when the flag is off, so that width and height stay at
    // fixed places in the input.
    balloon = (balloon << 8 | in.byte());
    if ((flags & Balloon) && points > 0) {
        // A balloon made on the old points, kept at an index whose value may now be
        // anything.
        const unsigned at = balloon % points;
        serie->CreateBalloonLabel(at, QStringLiteral("balloon"));
        std::vector<double> moved = y;
        moved[at] = numbers.next();
        serie->SetPoints(x.data(), moved.data(), points);
    }
    // The second series swaps the roles of X and Y.
    if (flags & SecondSeries) chart->CreateLineSerie()->SetPoints(y.data(), x.data(), points);
    // Sizes from 20 to 275 pixels.
    const int width = 20 + in.byte(), height = 20 + in.byte();
    chart->resize(width, height);
    const QImage image = chart->RenderImage(QRect(0, 0, width, height));
    require(!image.isNull());
    double minimum = 0.0, maximum = 0.0;
    chart->GetLeftAxis()->GetMinMax(minimum, maximum);
    // After drawing, each axis range must still be finite and ordered.
    require(std::isfinite(maximum - minimum) && maximum > minimum);
    chart->GetBottomAxis()->GetMinMax(minimum, maximum);
    require(std::isfinite(maximum - minimum) && maximum > minimum);
    (void)chart->GetLeftAxis()->ValueToScreen(numbers.next());
    (void)chart->GetBottomAxis()->ScreenToValue(numbers.next());
    chart->EnableRefresh(true);
    return 0;
}
