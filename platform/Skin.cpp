#include "platform/Skin.h"

#include <QFile>
#include <QFont>
#include <QRegularExpression>
#include <QScrollBar>
#include <QStringDecoder>
#include <QWidget>

#include <map>

namespace kinetra {
namespace {

constexpr qint64 kMaxSkinFileBytes = 1 << 20;
const QString kScrollBarSkin = QStringLiteral("ScrollBars");

struct SkinState {
    bool started = false;
    std::map<QString, QString> sheets;
};

SkinState& state() {
    static SkinState s;
    return s;
}

// Braces must pair up outside comments; a skin with a stray brace would make Qt
// drop the whole sheet of the widget it is set on.
bool bracesBalanced(const QString& sheet) {
    int depth = 0;
    for (qsizetype i = 0; i < sheet.size(); ++i) {
        if (sheet[i] == u'/' && i + 1 < sheet.size() && sheet[i + 1] == u'*') {
            const qsizetype end = sheet.indexOf(QStringLiteral("*/"), i + 2);
            if (end < 0) return false;
            i = end + 1;
        } else if (sheet[i] == u'{') {
            ++depth;
        } else if (sheet[i] == u'}') {
            if (--depth < 0) return false;
        }
    }
    return depth == 0;
}

// Splits the file into named skins; false when it is not a skin file.
bool parseSkinFile(const QString& text, std::map<QString, QString>& sheets) {
    static const QRegularExpression header(QStringLiteral("^\\s*\\[([A-Za-z0-9_.]+)\\]\\s*$"));
    QString name;
    QString body;
    auto flush = [&] {
        if (!name.isEmpty()) sheets[name] = body.trimmed();
    };
    for (const QString& line : text.split(u'\n')) {
        const QRegularExpressionMatch m = header.match(line);
        if (m.hasMatch()) {
            flush();
            name = m.captured(1);
            body.clear();
        } else if (!name.isEmpty()) {
            body += line;
            body += u'\n';
        }
    }
    flush();
    if (sheets.empty()) return false;
    for (const auto& [skin, sheet] : sheets)
        if (!bracesBalanced(sheet)) return false;
    return true;
}

} // namespace

int SkinInitialize(const QString& appName) {
    Q_UNUSED(appName);
    state().started = true;
    return 1;
}

int SkinLoadFile(const QString& path) {
    SkinState& s = state();
    s.sheets.clear();
    if (!s.started) return 0;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxSkinFileBytes) return 0;
    const QByteArray bytes = file.read(kMaxSkinFileBytes + 1);
    if (bytes.size() > kMaxSkinFileBytes || bytes.contains('\0')) return 0;
    QStringDecoder decode(QStringDecoder::Utf8);
    const QString text = decode(bytes);
    if (decode.hasError()) return 0;
    std::map<QString, QString> sheets;
    if (!parseSkinFile(text, sheets)) return 0;
    s.sheets = std::move(sheets);
    return 1;
}

QString SkinSheet(const QString& name) {
    const auto& sheets = state().sheets;
    auto it = sheets.find(name);
    return it == sheets.end() ? QString() : it->second;
}

int SkinApplyWindow(QWidget* window, const QString& windowSkin) {
    const QString sheet = SkinSheet(windowSkin);
    if (window == nullptr || sheet.isEmpty()) return 0;
    window->setStyleSheet(sheet);
    return 1;
}

void SkinApplyControl(QWidget* control, const QString& controlSkin, const QString& windowSkin) {
    // A control skin belongs to its window skin: without that there is nothing to apply.
    const QString sheet = SkinSheet(controlSkin);
    if (control == nullptr || sheet.isEmpty() || SkinSheet(windowSkin).isEmpty()) return;
    // A sheet of its own would give the control the program's default font in place
    // of its window's: the font stays the window's.
    const QFont font = control->font();
    control->setStyleSheet(sheet);
    control->ensurePolished();
    control->setFont(font);
    for (QWidget* part : control->findChildren<QWidget*>()) // an editable box's line, a list's viewport
        part->setFont(font);
}

void SkinApplyScrollBars(QWidget* window, int bars) {
    // Set on the scroll bars themselves: setting the window's sheet a second time
    // would make Qt drop the window's font from its labels.
    const QString sheet = SkinSheet(kScrollBarSkin);
    if (window == nullptr || sheet.isEmpty()) return;
    for (QScrollBar* bar : window->findChildren<QScrollBar*>()) {
        const bool wanted = bars == SB_BOTH || (bars == SB_HORZ && bar->orientation() == Qt::Horizontal) ||
                            (bars == SB_VERT && bar->orientation() == Qt::Vertical);
        if (wanted) bar->setStyleSheet(sheet);
    }
}

void SkinRelease() {
    SkinState& s = state();
    s.sheets.clear();
    s.started = false;
}

} // namespace kinetra
