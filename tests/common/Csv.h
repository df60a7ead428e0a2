// Reading the data files a recording writes: the lines of one file, checked for
// their CR LF ends, and every header and data row of a folder's files in order.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QRegularExpression>
#include <QStringList>

#include <vector>

namespace e2e {

// The lines of a file without their ends. Every line must end with CR LF, the last
// one too: otherwise, or when the file is missing, one line saying so.
inline QList<QByteArray> csvLines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {{"<missing " + path.toUtf8() + ">"}};
    QByteArray all = f.readAll();
    if (!all.endsWith("\r\n") || all.count("\r\n") != all.count('\n')) return {{"<line ends: " + all + ">"}};
    all.replace("\r\n", "\n");
    all.chop(1);
    return all.split('\n');
}

struct CsvFolder {
    int headers = 0;
    std::vector<QList<QByteArray>> rows; // the 14 fields of each data line, in file order
    int badLines = 0;                    // without CR LF, or not 14 fields
};

// Every data file (*.csv) of the folder, oldest name first.
inline CsvFolder readCsvFolder(const QString& folder) {
    CsvFolder out;
    const QStringList names = QDir(folder).entryList({"*.csv"}, QDir::Files, QDir::Name);
    for (const QString& name : names) {
        QFile f(QDir(folder).filePath(name));
        if (!f.open(QIODevice::ReadOnly)) continue;
        const QByteArray all = f.readAll();
        for (QByteArray line : all.split('\n')) {
            if (line.isEmpty()) continue;
            if (!line.endsWith('\r')) {
                ++out.badLines;
                continue;
            }
            line.chop(1);
            if (line.startsWith("xAcc(")) {
                ++out.headers;
                continue;
            }
            QList<QByteArray> fields = line.split(',');
            if (fields.size() != 14)
                ++out.badLines;
            else
                out.rows.push_back(std::move(fields));
        }
    }
    return out;
}

// The three accelerations of a data row.
inline QStringList accOf(const QList<QByteArray>& fields) {
    return {QString::fromLatin1(fields[0]), QString::fromLatin1(fields[1]), QString::fromLatin1(fields[2])};
}

// Milliseconds of the day of a data row's time ("2022-5-23 7:5:3'45 "); -1 when the
// field is not a time.
inline qint64 msOfDay(const QList<QByteArray>& fields) {
    static const QRegularExpression time(R"((\d+):(\d+):(\d+)'(\d+))");
    const QRegularExpressionMatch m = time.match(QString::fromLatin1(fields.value(13)));
    if (!m.hasMatch()) return -1;
    return ((m.captured(1).toLongLong() * 60 + m.captured(2).toLongLong()) * 60 +
            m.captured(3).toLongLong()) *
               1000 +
           m.captured(4).toLongLong();
}

} // namespace e2e
