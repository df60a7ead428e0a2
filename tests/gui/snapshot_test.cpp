// "Generate picture": the picture's name (pictures of the same second kept apart),
// an 800 x 360 32-bit PNG in the picture folder (made when missing), a save that
// fails told in a box in the language in use; and the chart toolbar's buttons named
// by their current tips, so that they can be found by name.
#include "OffscreenScreen.h"
#include "Sandbox.h"
#include "app/Kinetra.h"
#include "app/KinetraDlg.h"
#include "app/ToolbarDlg.h"
#include "common/TestWindow.h"
#include "measure/ChartViews.h"
#include "platform/MessageBox.h"
#include "platform/chart/ChartCtrl.h"
#include "record/ChartSnapshot.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>
#include <QToolButton>

#include <cmath>
#include <memory>

using namespace kinetra;

Q_DECLARE_METATYPE(kinetra::Language)

namespace {

const QDateTime kTime(QDate(2026, 12, 15), QTime(7, 5, 3));

// Bit depth and colour type from a PNG's header chunk; {0, 0} when it is no PNG.
std::pair<int, int> pngDepthAndColourType(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {0, 0};
    const QByteArray head = file.read(26);
    if (head.size() < 26 || !head.startsWith("\x89PNG\r\n\x1a\n") || head.mid(12, 4) != "IHDR") return {0, 0};
    return {static_cast<unsigned char>(head[24]), static_cast<unsigned char>(head[25])};
}

// A window on a steppable clock, its ports from an empty tree.
struct Window : test::TestWindow {
    explicit Window(Language language) : TestWindow(language) {}
    QToolBar* toolBar() const { return dlg->findChild<CToolbarDlg*>()->m_toolBar; }
    QWidget* button(int command) const {
        for (QAction* action : toolBar()->actions())
            if (action->data().toInt() == command) return toolBar()->widgetForAction(action);
        return nullptr;
    }
    QWidget* buttonNamed(const QString& name) const {
        for (QToolButton* b : toolBar()->findChildren<QToolButton*>())
            if (b->accessibleName() == name) return b;
        return nullptr;
    }
};

QStringList pictures() {
    return QDir(QString::fromLatin1(kPictureFolder)).entryList({"*.png"}, QDir::Files, QDir::Name);
}

// A chart of the given size drawing the live waveform of a sine on X.
struct DrawnChart {
    struct : ChartHost {
        void sendSpectrumRedraw() override {}
        void setTimer(int, int) override {}
        void killTimer(int) override {}
        void refreshValueTable() override {}
        void setReadout(const CursorReadout&) override {}
    } host;
    kinetra::chart::CChartCtrl chart;
    std::unique_ptr<MeasurementState> m = std::make_unique<MeasurementState>();
    std::unique_ptr<SpectrumState> s = std::make_unique<SpectrumState>();
    CChartViews views{chart, *m, *s, host, {QColor(255, 0, 0), QColor(0, 139, 0), QColor(0, 0, 0)}};

    explicit DrawnChart(QSize size) {
        chart.resize(size);
        views.Setup(AccelUnit::G);
        for (int i = 0; i < 2048; ++i) {
            MeasurementRecord r;
            r.xAcc = std::sin(i * 0.05);
            updateMeasurement(*m, r);
        }
        views.RedrawWaveform(HistorySource::Live);
    }
};

} // namespace

class SnapshotTest : public QObject {
    Q_OBJECT
private slots:
    void pictureNames_data() {
        QTest::addColumn<QStringList>("taken");
        QTest::addColumn<QString>("name");
        QTest::newRow("first of its second") << QStringList{} << "p/TX610B_Wave_shape_20261215070503.png";
        QTest::newRow("second") << QStringList{"p/TX610B_Wave_shape_20261215070503.png"}
                                << "p/TX610B_Wave_shape_20261215070503_2.png";
        QTest::newRow("third") << QStringList{"p/TX610B_Wave_shape_20261215070503.png",
                                              "p/TX610B_Wave_shape_20261215070503_2.png"}
                               << "p/TX610B_Wave_shape_20261215070503_3.png";
    }
    void pictureNames() {
        QFETCH(QStringList, taken);
        QFETCH(QString, name);
        QCOMPARE(picturePath("p", "TX610B", kTime, [&](const QString& p) { return taken.contains(p); }),
                 name);
    }

    // Two pictures in the same second: two files, each 800 x 360 with 8-bit RGBA
    // pixels, in a folder made for them; the chart's size does not matter.
    void picturesOfOneSecond() {
        Sandbox sandbox;
        DrawnChart drawn(QSize(1234, 567));
        kinetra::chart::CChartCtrl& chart = drawn.chart;

        QVERIFY(!QDir(kPictureFolder).exists());
        const SnapshotResult first = saveChartSnapshot(chart, kPictureFolder, "TX610A", kTime);
        const SnapshotResult second = saveChartSnapshot(chart, kPictureFolder, "TX610A", kTime);
        QVERIFY(first.saved && second.saved);
        QCOMPARE(pictures(), (QStringList{"TX610A_Wave_shape_20261215070503.png",
                                          "TX610A_Wave_shape_20261215070503_2.png"}));
        for (const SnapshotResult& r : {first, second}) {
            const QImage image(r.path);
            QCOMPARE(image.size(), QSize(800, 360));
            QCOMPARE(pngDepthAndColourType(r.path), (std::pair<int, int>{8, 6}));
            // The curve is in it: some red pixels.
            int red = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    red += image.pixel(x, y) == qRgb(255, 0, 0);
            QVERIFY2(red > 100, qPrintable(QString::number(red)));
        }
    }

    // The rulers and balloons on the chart are in the picture.
    void cursorsAndBalloonsInThePicture() {
        Sandbox sandbox;
        DrawnChart drawn(QSize(700, 230));
        kinetra::chart::CChartCtrl& chart = drawn.chart;
        CChartViews& views = drawn.views;
        auto sienna = [](const QImage& image) {
            int n = 0;
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    n += image.pixel(x, y) == qRgb(160, 82, 45);
            return n;
        };
        const QImage plain(saveChartSnapshot(chart, kPictureFolder, "TX610A", kTime).path);
        QCOMPARE(sienna(plain), 0);

        views.OnToolbarCommand(CmdVerticalRuler);
        views.VerticalRuler()->SetPosition(1000.0);
        views.OnToolbarCommand(CmdHorizontalRuler);
        views.HorizontalRuler()->SetPosition(0.5);
        const QImage rulers(saveChartSnapshot(chart, kPictureFolder, "TX610A", kTime).path);
        // A vertical and a horizontal line across the plot.
        QVERIFY2(sienna(rulers) > 250 + 600, qPrintable(QString::number(sienna(rulers))));

        views.Curve(0)->CreateBalloonLabel(1500, balloonText(0.5));
        const QImage balloon(saveChartSnapshot(chart, kPictureFolder, "TX610A", kTime).path);
        int changed = 0;
        for (int y = 0; y < balloon.height(); ++y)
            for (int x = 0; x < balloon.width(); ++x)
                changed += balloon.pixel(x, y) != rulers.pixel(x, y);
        QVERIFY2(changed > 100, qPrintable(QString::number(changed)));
        QCOMPARE(pictures().size(), 3);
    }

    // A picture folder that cannot be made: no file, and the window tells the
    // operator in the language in use.
    void failedSaveIsTold_data() {
        QTest::addColumn<Language>("language");
        QTest::addColumn<QString>("start");
        QTest::newRow("English") << Language::English << "The picture could not be saved:\n";
        QTest::newRow("Chinese") << Language::Chinese << "截图保存失败:\n";
    }
    void failedSaveIsTold() {
        QFETCH(Language, language);
        QFETCH(QString, start);
        Sandbox sandbox;
        Sandbox::write(QString::fromLatin1(kPictureFolder), "a file where the folder should be");
        MessageBoxRecorder boxes;
        Window w(language);
        QTest::mouseClick(w.button(CmdSavePicture), Qt::LeftButton);
        const std::vector<MessageBoxCall> calls = boxes.calls();
        QCOMPARE(calls.size(), std::size_t{1});
        QVERIFY2(calls[0].text.startsWith(start), qPrintable(calls[0].text));
        QVERIFY2(calls[0].text.contains("../picture/TX610A_Wave_shape_"), qPrintable(calls[0].text));
        QVERIFY(QFileInfo(QString::fromLatin1(kPictureFolder)).isFile());
    }

    // The button, found by its name, saves the picture of the window's chart.
    void generatePictureFromTheToolbar() {
        Sandbox sandbox;
        MessageBoxRecorder boxes;
        Window w(Language::English);
        QWidget* button = w.buttonNamed("Generate picture");
        QVERIFY(button != nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(boxes.calls().empty());
        const QStringList files = pictures();
        QCOMPARE(files.size(), 2);
        for (const QString& name : files) {
            QVERIFY2(name.startsWith("TX610A_Wave_shape_"), qPrintable(name));
            QCOMPARE(QImage(QDir(kPictureFolder).filePath(name)).size(), QSize(800, 360));
        }
    }

    // Every button is named by its tip, and the name follows the state.
    void toolbarButtonsNamedByTheirTips() {
        Sandbox sandbox;
        MessageBoxRecorder boxes;
        Window w(Language::English);
        QSet<QString> names;
        for (const ToolbarButton& b : kToolbarButtons)
            names << w.button(b.command)->accessibleName();
        QCOMPARE(names,
                 (QSet<QString>{"Start drawing", "Stop drawing", "Show mouse", "Enable cross-hair cursor",
                                "Enable X-axis ruler", "Enable Y-axis ruler", "Disable abscissa axis",
                                "Disable ordinates axis", "Generate picture", "Hide X data", "Hide Y data",
                                "Hide Z data"}));
        QTest::mouseClick(w.buttonNamed("Enable cross-hair cursor"), Qt::LeftButton);
        QCOMPARE(w.button(CmdCrossHair)->accessibleName(), QString("Disable cross-hair cursor"));
        QTest::mouseClick(w.buttonNamed("Disable abscissa axis"), Qt::LeftButton);
        QCOMPARE(w.button(CmdBottomAxis)->accessibleName(), QString("Enable abscissa axis"));
        QTest::mouseClick(w.button(CmdCrossHair), Qt::LeftButton);
        QCOMPARE(w.button(CmdCrossHair)->accessibleName(), QString("Enable cross-hair cursor"));
    }
};

int main(int argc, char** argv) {
    useLargeOffscreenScreen();
    QApplication app(argc, argv);
    SnapshotTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "snapshot_test.moc"
