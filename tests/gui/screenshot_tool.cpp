// kinetra-screenshot FOLDER: saves the main window as it opens in each language
// (kinetra-zh.png, kinetra-en.png), with the tip of one help marker
// (kinetra-zh-tip.png, kinetra-en-tip.png) and maximised (kinetra-zh-max.png,
// kinetra-en-max.png) into FOLDER, drawn offscreen with a fresh configuration.
#include "OffscreenScreen.h"
#include "app/Kinetra.h"
#include "app/KinetraDlg.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: kinetra-screenshot FOLDER\n");
        return 2;
    }
    useLargeOffscreenScreen();
    QApplication app(argc, argv);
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
        QWidget* marker = dlg.GetDlgItem(1089);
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
    std::printf("screenshots in %s\n", qPrintable(out.path()));
    return failures == 0 ? 0 : 1;
}
