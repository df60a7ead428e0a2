// The skin layer: named skins from a style-sheet file, set on the window and on
// single controls; a missing or malformed file loads nothing and every call then
// leaves the widgets as they were.
#include "platform/Skin.h"

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

using namespace kinetra;

namespace {

// Three named sections, each a name in square brackets followed by its rules; a section's rules
// run up to the next bracketed name, and the leading comment comes before any name.
const char* const kGoodSkin = R"(/* Kinetra skin */
[KNT_68_DL]
QDialog { background: white; }
QPushButton { color: navy; }

[Button_Save]
QPushButton { font-weight: bold; }

[ScrollBars]
QScrollBar:vertical { width: 12px; }
)";

} // namespace

// Each test function starts the skin layer itself, and cleanup releases it, so no loaded sheet
// passes from one test or data row to the next; m_dir keeps its files until the test object is
// destroyed.
class SkinTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

    // The QFile closes when f leaves scope, so the bytes are on disk before the caller hands the
    // path to SkinLoadFile; the same name may be written again and is then truncated.
    QString writeFile(const QString& name, const QByteArray& bytes) {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        // Every check rests on the file, so a write that cannot start ends the run at once.
        if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write %s", qPrintable(path));
        f.write(bytes);
        return path;
    }

private slots:
    // Runs after every test function and after each data row.
    void cleanup() { SkinRelease(); }

    void namedSkinsReachTheWindowAndItsControls() {
        QCOMPARE(SkinInitialize("SCRIBBLE"), 1);
        QCOMPARE(SkinLoadFile(writeFile("KNT.smf", kGoodSkin)), 1);
        QWidget window;
        auto* save = new QPushButton("Save", &window);
        auto* edit = new QLineEdit(&window);
        auto* trace = new QPlainTextEdit(&window);
        // The font is set before any skin is applied so the check further down can show that a
        // window sheet does not cut the font off from its children.
        QFont font("Liberation Serif", 10);
        window.setFont(font);
        QCOMPARE(SkinApplyWindow(&window, "KNT_68_DL"), 1);
        SkinApplyControl(save, "Button_Save", "KNT_68_DL");
        SkinApplyControl(edit, "Edit_Rec", "KNT_68_DL"); // not in this file: unchanged
        // SB_VERT styles only the vertical scroll bars below the window, which the next two checks
        // tell apart from the horizontal ones.
        SkinApplyScrollBars(&window, SB_VERT);
        QVERIFY(trace->verticalScrollBar()->styleSheet().contains("width: 12px"));
        QVERIFY(trace->horizontalScrollBar()->styleSheet().isEmpty());
        SkinApplyScrollBars(&window, SB_BOTH);
        QVERIFY(!trace->horizontalScrollBar()->styleSheet().isEmpty());
        // The window gets its whole section as one sheet.
        QCOMPARE(window.styleSheet(), SkinSheet("KNT_68_DL"));
        QCOMPARE(edit->font().family(), font.family()); // the window's font still reaches its controls
        // The control's sheet is the section's rule text alone, without the blank line that ends
        // it in the file.
        QCOMPARE(save->styleSheet(), QString("QPushButton { font-weight: bold; }"));
        QVERIFY(edit->styleSheet().isEmpty());
        QVERIFY(!SkinSheet("KNT_68_DL").contains("Button_Save")); // sections end at the next name
    }

    // Every failure is answered, never thrown or fatal, and leaves the widgets plain.
    void missingOrMalformedFilesLoadNothing_data() {
        // When exists is false, bytes is ignored and the path names a file that is never written.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("exists");
        QTest::newRow("missing") << QByteArray() << false;
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("no named skin") << QByteArray("QDialog { background: red; }\n") << true;
        QTest::newRow("unclosed brace") << QByteArray("[KNT_68_DL]\nQDialog { background: red;\n") << true;
        QTest::newRow("stray brace") << QByteArray("[KNT_68_DL]\nQDialog } {\n") << true;
        QTest::newRow("unclosed comment") << QByteArray("[KNT_68_DL]\n/* QDialog {}\n") << true;
        // The length is given because the embedded NUL would end a C-string count at 12, the size
        // of the header line.
        QTest::newRow("binary") << QByteArray("[KNT_68_DL]\n\0\xff\xfe", 15) << true;
        QTest::newRow("not utf-8") << QByteArray("[KNT_68_DL]\nQLabel { color: \xff; }\n") << true;
        // 2 << 20 is 2,097,152 spaces after the header.
        QTest::newRow("too large") << (QByteArray("[KNT_68_DL]\n") + QByteArray(2 << 20, ' ')) << true;
    }
    void missingOrMalformedFilesLoadNothing() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, exists);
        SkinInitialize("SCRIBBLE");
        // A good file loads first, so the checks below show that a failed load also drops the
        // sheets loaded before it.
        QCOMPARE(SkinLoadFile(writeFile("good.smf", kGoodSkin)), 1);
        const QString path = exists ? writeFile("bad.smf", bytes) : m_dir.filePath("absent.smf");
        QVERIFY(SkinLoadFile(path) != 1);
        QWidget window;
        auto* save = new QPushButton(&window);
        auto* trace = new QPlainTextEdit(&window);
        // A skin name with no loaded sheet is answered with a value other than 1.
        QVERIFY(SkinApplyWindow(&window, "KNT_68_DL") != 1);
        SkinApplyControl(save, "Button_Save", "KNT_68_DL");
        SkinApplyScrollBars(&window, SB_BOTH);
        QVERIFY(window.styleSheet().isEmpty());
        QVERIFY(save->styleSheet().isEmpty());
        QVERIFY(trace->verticalScrollBar()->styleSheet().isEmpty());
    }

    // Loading fails before SkinInitialize; after SkinRelease the sheets are gone and loading fails
    // again until the next initialize.
    void nothingLoadsBeforeStartOrAfterRelease() {
        const QString path = writeFile("KNT.smf", kGoodSkin);
        QVERIFY(SkinLoadFile(path) != 1);
        SkinInitialize("SCRIBBLE");
        QCOMPARE(SkinLoadFile(path), 1);
        SkinRelease();
        QVERIFY(SkinSheet("KNT_68_DL").isEmpty());
        QVERIFY(SkinLoadFile(path) != 1);
    }

    // The skin shipped with the program loads and names every skin the window asks for.
    void shippedSkinFileIsComplete() {
        SkinInitialize("SCRIBBLE");
        // QFINDTESTDATA finds the file relative to the test's source or build folder.
        QCOMPARE(SkinLoadFile(QFINDTESTDATA("../../config/KNT.smf")), 1);
        for (const char* name :
             {"KNT_68_DL", "Button_Save", "Edit_Rec", "Combo_Edit", "Radio_Get", "ScrollBars"})
            QVERIFY2(!SkinSheet(name).isEmpty(), name);
    }
};

QTEST_MAIN(SkinTest)
#include "skin_test.moc"
