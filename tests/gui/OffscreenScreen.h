// Runs the offscreen platform with one screen at 96 dots per inch (1920 x 1080 unless
// told), so the window fits on it as on a desktop, at the given device pixel ratio. Call before
// the application is created. The screen's description is written into a temporary
// folder of this test's own; false when it could not be.
#pragma once

#include <QByteArray>
#include <QSaveFile>
#include <QTemporaryDir>

inline bool useOffscreenScreen(int devicePixelRatio, int width = 1920, int height = 1080) {
    static QTemporaryDir folder; // lives until the test ends
    if (!folder.isValid()) return false;
    const QString path = folder.filePath(QStringLiteral("offscreen-screen.json"));
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(R"({"screens": [{"name": "kinetra", "x": 0, "y": 0, "width": )" + QByteArray::number(width) +
               R"(, "height": )" + QByteArray::number(height) + R"(,
                   "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": )" +
               QByteArray::number(devicePixelRatio) + "}]}");
    if (!file.commit()) return false;
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + path.toLocal8Bit());
    return true;
}

inline void useLargeOffscreenScreen() {
    if (!useOffscreenScreen(1)) qFatal("cannot describe the offscreen screen");
}
