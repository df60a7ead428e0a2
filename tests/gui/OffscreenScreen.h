// Runs the offscreen platform with one 1920 x 1080 screen at 96 dots per inch, so
// the window fits on it as on a desktop. Call before the application is created.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QSaveFile>

inline void useLargeOffscreenScreen() {
    // Tests run side by side and share the file: it is replaced whole (written
    // beside it, then renamed), so a test starting meanwhile never reads it half
    // written.
    const QString path = QDir::temp().filePath(QStringLiteral("kinetra-offscreen-screen.json"));
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(R"({"screens": [{"name": "kinetra", "x": 0, "y": 0, "width": 1920, "height": 1080,
                       "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
        if (file.commit()) qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + path.toLocal8Bit());
    }
}
