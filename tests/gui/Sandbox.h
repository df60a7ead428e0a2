// A program folder of its own for one test: <temp>/bin is the working directory, so
// "../config" is <temp>/config (created only when asked for). The previous working
// directory comes back when the sandbox ends.
#pragma once

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

class Sandbox {
public:
    explicit Sandbox(bool withConfigFolder = true) : m_previous(QDir::currentPath()) {
        QDir root(m_dir.path());
        root.mkpath(QStringLiteral("bin"));
        if (withConfigFolder) root.mkpath(QStringLiteral("config"));
        QDir::setCurrent(root.filePath(QStringLiteral("bin")));
    }
    ~Sandbox() { QDir::setCurrent(m_previous); }
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    QString configFile() const { return m_dir.filePath(QStringLiteral("config/Config.ini")); }
    QString skinFile() const { return m_dir.filePath(QStringLiteral("config/KNT.smf")); }

    void writeConfig(const QByteArray& text) const { write(configFile(), text); }
    QByteArray readConfig() const {
        QFile f(configFile());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    static void write(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) f.write(bytes);
    }

private:
    QTemporaryDir m_dir;
    QString m_previous;
};
