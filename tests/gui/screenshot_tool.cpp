// kinetra-screenshot FOLDER: saves the main window as it opens in each language
// (kinetra-zh.png, kinetra-en.png), with the tip of one help marker
// (kinetra-zh-tip.png, kinetra-en-tip.png) and maximised (kinetra-zh-max.png,
// kinetra-en-max.png) into FOLDER, drawn offscreen with a fresh configuration.
// Then, while kinetra-sim streams, the chart's two views at the default size and
// maximised (kinetra-LANG-wave.png, -spectrum.png, -wave-max.png,
// -spectrum-max.png), and with drawing stopped, the cross-hair, both rulers and a
// point balloon on (kinetra-LANG-cursors-wave.png, -cursors-spectrum.png).
#include "OffscreenScreen.h"
#include "app/Kinetra.h"
#include "app/KinetraDlg.h"
#include "app/ToolbarDlg.h"
#include "common/SimProcess.h"
#include "measure/ChartViews.h"
#include "platform/MessageBox.h"
#include "platform/chart/ChartCtrl.h"
#include "res/ControlIds.h"
#include "serial/Acquisition.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>

#include <cstdio>

namespace {

void wait(int ms) {
    QTest::qWait(ms);
}

// The window in each language against a streaming simulator; returns the failures.
int chartScreenshots(const QDir& out) {
    int failures = 0;
    for (const auto& [language, name] : {std::pair{0, "zh"}, std::pair{1, "en"}}) {
        const QString link = QDir::current().absoluteFilePath("../tx610");
        kinetra::test::SimProcess sim(
            {"--mode", "auto", "--rate", "500", "--baud", "230400", "--noise-level", "0.02"},
            link.toStdString());
        if (!sim.ready()) {
            std::fprintf(stderr, "kinetra-sim did not start\n");
            return failures + 1;
        }
        QFile config("../config/Config.ini");
        if (config.open(QIODevice::WriteOnly | QIODevice::Truncate))
            config.write(QByteArray("[Config]\r\nLANGUAGE=") + (language == 0 ? "CH" : "EN") +
                         "\r\nMODEL=TX610A\r\nPROTOCOL=0\r\nADDR=0\r\nCOM=" + link.toLocal8Bit() +
                         "\r\nBAUD=6\r\nPARITY=0\r\n");
        config.close();
        CKinetraApp kinetra;
        kinetra.StartUp(language == 0 ? kinetra::kLangIdChinese : kinetra::kLangIdEnglish);
        {
            CKinetraDlg dlg;
            dlg.Create();
            dlg.show();
            wait(6000); // the history fills and the rate settles
            kinetra::CChartViews& views = *dlg.ChartViews();
            auto shot = [&](const QString& what) {
                wait(400);
                failures +=
                    !dlg.grab().save(out.filePath(QStringLiteral("kinetra-%1-%2.png").arg(name, what)));
            };
            shot("wave");
            dlg.OnChartViewButton(1);
            wait(1000);
            shot("spectrum");
            dlg.showMaximized();
            wait(600);
            shot("spectrum-max");
            dlg.OnChartViewButton(0);
            shot("wave-max");
            dlg.showNormal();
            dlg.resize(dlg.minimumSize());
            wait(600);

            // Drawing stopped, the cursors on and a balloon on the X curve.
            dlg.OnCommand(kinetra::CmdStopDrawing);
            dlg.OnCommand(kinetra::CmdVerticalRuler);
            dlg.OnCommand(kinetra::CmdHorizontalRuler);
            dlg.OnCommand(kinetra::CmdCrossHair);
            // Each analysis redraws the spectrum and with it drops the balloons: the
            // analysis rests while these pictures are taken.
            dlg.KillTimer(kinetra::kTimerSpectrum);
            kinetra::chart::CChartCtrl& chart = views.Chart();
            for (const kinetra::ChartView view :
                 {kinetra::ChartView::Waveform, kinetra::ChartView::Spectrum}) {
                dlg.OnChartViewButton(static_cast<int>(view));
                dlg.OnCommand(kinetra::CmdStopDrawing); // the listener on the curves now shown
                // The rulers where they show, the balloon on the X curve's highest point.
                const bool wave = view == kinetra::ChartView::Waveform;
                views.VerticalRuler()->SetPosition(wave ? 300.0 : 20.0);
                views.HorizontalRuler()->SetPosition(wave ? 1.25 : 0.8);
                const kinetra::chart::CChartLineSerie* x = views.Curve(0);
                unsigned peak = wave ? 1000 : 1;
                for (unsigned i = peak; i < x->GetPointsCount() && i < (wave ? 1100u : 1000u); ++i)
                    if (x->GetPoint(i).y() > x->GetPoint(peak).y()) peak = i;
                const QPointF p = x->GetPoint(peak);
                const QPoint at(qRound(chart.GetBottomAxis()->ValueToScreen(p.x())),
                                qRound(chart.GetLeftAxis()->ValueToScreen(p.y())));
                QTest::mouseClick(&chart, Qt::LeftButton, {}, at);
                QTest::mouseMove(&chart, at + QPoint(chart.width() / 6, chart.height() / 5));
                wait(600); // the cursor readout
                shot(view == kinetra::ChartView::Waveform ? "cursors-wave" : "cursors-spectrum");
            }
            dlg.close();
        }
        kinetra.ExitInstance();
        sim.stop();
    }
    return failures;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kinetra-screenshot FOLDER\n");
        return 2;
    }
    useLargeOffscreenScreen();
    QApplication app(argc, argv);
    // No box waits unseen offscreen (a port of this machine may be busy or refused).
    kinetra::MessageBoxRecorder boxes;
    const QDir out(QDir::current().absoluteFilePath(QString::fromLocal8Bit(argv[1])));
    if (!QDir().mkpath(out.path())) return 1;

    QTemporaryDir root;
    QDir(root.path()).mkpath("bin");
    QDir(root.path()).mkpath("config");
    QFile::copy(QStringLiteral(KINETRA_SOURCE_DIR "/config/KNT.smf"), root.filePath("config/KNT.smf"));
    QDir::setCurrent(root.filePath("bin"));

    int failures = 0;
    for (const auto& [language, name] : {std::pair{0, "zh"}, std::pair{1, "en"}}) {
        QFile::remove("../config/Config.ini");
        CKinetraApp kinetra;
        kinetra.StartUp(language == 0 ? kinetra::kLangIdChinese : kinetra::kLangIdEnglish);
        CKinetraDlg dlg;
        dlg.Create();
        dlg.show();
        QTest::qWait(50);
        failures += !dlg.grab().save(out.filePath(QStringLiteral("kinetra-%1.png").arg(name)));
        // One help marker's tip, drawn where it shows on the screen.
        QWidget* marker = dlg.GetDlgItem(kinetra::IDC_HELP_DEVICE);
        const QPoint at = marker->mapToGlobal(marker->rect().center());
        QHelpEvent help(QEvent::ToolTip, marker->rect().center(), at);
        QApplication::sendEvent(marker, &help);
        QTest::qWait(50);
        const QPixmap screen = dlg.screen()->grabWindow(0, at.x() - 420, at.y() - 20, 560, 200);
        failures += !screen.save(out.filePath(QStringLiteral("kinetra-%1-tip.png").arg(name)));
        QToolTip::hideText();
        dlg.showMaximized();
        QTest::qWait(50);
        failures += !dlg.grab().save(out.filePath(QStringLiteral("kinetra-%1-max.png").arg(name)));
        kinetra.ExitInstance();
    }
    failures += chartScreenshots(out);
    std::printf("screenshots in %s\n", qPrintable(out.path()));
    return failures == 0 ? 0 : 1;
}
