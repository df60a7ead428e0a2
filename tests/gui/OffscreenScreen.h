// Runs the offscreen platform with one 1920 x 1080 screen at 96 dots per inch, so
// the window fits on it as on a desktop. Call before the application is created.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>

inline void useLargeOffscreenScreen() {
    const QString path = QDir::temp().filePath(QStringLiteral("kinetra-offscreen-screen.json"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(R"({"screens": [{"name": "kinetra", "x": 0, "y": 0, "width": 1920, "height": 1080,
                       "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
        file.close();
        qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + path.toLocal8Bit());
    }
}
