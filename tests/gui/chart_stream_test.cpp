// A TX610A whose three axes alternate between 00 00 60 (0.06 g) and 00 00 5A, a
// thousandths "digit" of ten that decodes to a hair above 0.06 g: the waveform's
// left axis would span a few ulps. From the receive parser through the chart views
// to a drawn chart, the axis gets a readable range and the redraw ends.
#include "measure/ChartViews.h"
#include "protocol/FrameCodec.h"
#include "protocol/RxParser.h"
#include "protocol/SerialTrace.h"

#include <QTest>

#include <cmath>
#include <vector>

using namespace kinetra;
using namespace kinetra::chart;

namespace {

struct QuietHost final : ChartHost {
    CChartViews* views = nullptr;
    void sendSpectrumRedraw() override { views->RedrawSpectrum(); }
    void setTimer(int, int) override {}
    void killTimer(int) override {}
    void refreshValueTable() override {}
    void setReadout(const CursorReadout&) override {}
};

struct QuietOwner final : RxOwner {
    void stopAnswerTimer() override {}
    void postSettingReply() override {}
};

// A 68 data frame of length 13 (acceleration in BCD) with all three axes coded as
// axis, and its sum.
std::vector<std::uint8_t> AccBcdFrame(const std::array<std::uint8_t, 3>& axis) {
    std::vector<std::uint8_t> f{0x68, 0x0D, 0x01, 0x84};
    for (int i = 0; i < 3; ++i)
        f.insert(f.end(), axis.begin(), axis.end());
    f.push_back(Sum8(f.data() + 1, f.size() - 1));
    return f;
}

const std::array<QColor, kAxes> kColours{QColor(255, 0, 0), QColor(0, 139, 0), QColor(0, 0, 0)};

} // namespace

class ChartStreamTest : public QObject {
    Q_OBJECT
private slots:
    void alternatingCodingsOfOneValueDrawWithAReadableAxis() {
        const auto sixty = AccBcdFrame({0x00, 0x00, 0x60});
        const auto fiftyTen = AccBcdFrame({0x00, 0x00, 0x5A});
        QVERIFY(DecodeBcd3(sixty.data() + 4, AccelUnit::G) != DecodeBcd3(fiftyTen.data() + 4, AccelUnit::G));

        auto measurement = std::make_unique<MeasurementState>();
        auto spectrum = std::make_unique<SpectrumState>();
        RxContext rx;
        RxCounters counters;
        ProtocolState protocol;
        protocol.model = SensorModel::TX610A;
        SerialTrace trace;
        QuietOwner owner;
        RxParser parser(rx, counters, *measurement, protocol, trace, owner);
        // A full waveform window and more, in blocks of a few frames as the line
        // delivers them.
        std::vector<std::uint8_t> block;
        for (int i = 0; i < 3000; ++i) {
            const auto& f = i % 2 == 0 ? sixty : fiftyTen;
            block.insert(block.end(), f.begin(), f.end());
            if (block.size() > 200) {
                parser.Parse68(block.data(), block.size());
                block.clear();
            }
        }
        parser.Parse68(block.data(), block.size());
        QCOMPARE(counters.m_errorCount, 0.0);

        CChartCtrl chart;
        QuietHost host;
        CChartViews views(chart, *measurement, *spectrum, host, kColours);
        host.views = &views;
        views.Setup(AccelUnit::G);
        chart.resize(700, 300);
        chart.show();
        QVERIFY(QTest::qWaitForWindowExposed(&chart));
        views.OnDrawLength(100); // 2048 samples
        views.RedrawWaveform(HistorySource::Live);
        const CChartLineSerie* x = views.Curve(0);
        QCOMPARE(x->GetPointsCount(), 2048u);
        QVERIFY(x->GetPoint(2046).y() != x->GetPoint(2047).y()); // both codings are on the curve

        // The left axis shows a small range around 0.06 g, as for a flat curve.
        double lo = 0.0, hi = 0.0;
        chart.GetLeftAxis()->GetMinMax(lo, hi);
        QVERIFY2(lo < 0.059 && hi > 0.061 && hi - lo < 0.1,
                 qPrintable(QStringLiteral("%1 .. %2").arg(lo).arg(hi)));
        // The curves draw as one row through the middle of the plot (Z, drawn last,
        // on top), on screen and in an image.
        chart.repaint();
        const QImage image = chart.RenderImage(QRect(0, 0, 700, 300));
        const QRect plot = chart.ImagePlotArea(QRect(0, 0, 700, 300));
        const int row =
            static_cast<int>(std::lround(plot.bottom() - (0.06 - lo) / (hi - lo) * (plot.height() - 1)));
        int onRow = 0;
        for (int px = plot.left(); px <= plot.right(); ++px)
            for (int dy = -1; dy <= 1; ++dy)
                onRow += QColor(image.pixel(px, row + dy)) == kColours[2];
        QVERIFY2(onRow >= plot.width(), qPrintable(QString::number(onRow)));

        // Redrawn again and again, as timer 1 does, the chart keeps answering.
        for (int i = 0; i < 20; ++i) {
            views.OnRefreshTimer();
            chart.repaint();
        }
        views.RedrawSpectrum();
        chart.repaint();
    }
};

QTEST_MAIN(ChartStreamTest)
#include "chart_stream_test.moc"
