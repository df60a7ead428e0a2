// Start-up: the language from the configuration file or else from the system
// language, the skin (present, missing), the modal run and shut-down.
#include "Sandbox.h"
#include "app/Kinetra.h"
#include "app/KinetraDlg.h"
#include "platform/MessageBox.h"
#include "platform/Skin.h"
#include "res/ControlIds.h"

#include <QApplication>
#include <QLocale>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace kinetra;

// Each test builds its own Sandbox and CKinetraApp, so nothing written to the working directory or
// configuration folder carries over from one test to the next.
class AppTest : public QObject {
    Q_OBJECT

    kinetra::MessageBoxRecorder m_boxes; // no box is ever shown
    // Stays empty for the whole run; noPorts points both port roots at it.
    QTemporaryDir m_noPorts;             // the windows list no port: none of the machine's is opened

    PortRoots noPorts() const { return {m_noPorts.path().toStdString(), m_noPorts.path().toStdString()}; }

private slots:
    // Runs after every test function, so a skin loaded by one test is gone before the next starts.
    void cleanup() { SkinRelease(); }

    void languageFromFileOrSystem_data() {
        QTest::addColumn<bool>("configExists");
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<unsigned>("systemLanguage");
        QTest::addColumn<int>("language");
        // The file decides whenever it exists, whatever the system says.
        QTest::newRow("EN") << true << QByteArray("[Config]\nLANGUAGE=EN\n") << 0x0804u << 1;
        QTest::newRow("CH") << true << QByteArray("[Config]\nLANGUAGE=CH\n") << 0x0409u << 0;
        // Case matters: lower-case ch does not count as CH, so this row gives 1 even with a 0x0804
        // system.
        QTest::newRow("lower-case ch") << true << QByteArray("[Config]\nLANGUAGE=ch\n") << 0x0804u << 1;
        QTest::newRow("CHINA: first two decide")
            << true << QByteArray("[Config]\nLANGUAGE=CHINA\n") << 0x0409u << 0;
        // An empty value gives 1 here, while the missing key in the next row gives 0; in both rows
        // the system language has no say.
        QTest::newRow("empty value") << true << QByteArray("[Config]\nLANGUAGE=\n") << 0x0804u << 1;
        QTest::newRow("missing key: CH") << true << QByteArray("[Config]\nMODEL=TX610A\n") << 0x0409u << 0;
        // Without a file, only 0x0804 leads to language 0; 0x0404 and 0x0409 both give 1.
        QTest::newRow("no file, 0x0804") << false << QByteArray() << 0x0804u << 0;
        QTest::newRow("no file, 0x0404") << false << QByteArray() << 0x0404u << 1;
        QTest::newRow("no file, 0x0409") << false << QByteArray() << 0x0409u << 1;
    }
    void languageFromFileOrSystem() {
        QFETCH(bool, configExists);
        QFETCH(QByteArray, config);
        QFETCH(unsigned, systemLanguage);
        QFETCH(int, language);
        Sandbox sandbox;
        if (configExists) sandbox.writeConfig(config);
        CKinetraApp app;
        app.StartUp(systemLanguage);
        QCOMPARE(g_nLanguage, language);
        // Background bitmap, resource language and resourceLanguage() must all follow the chosen
        // language index together.
        QCOMPARE(g_nBackgroundBitmap, language == 0 ? 190 : 192);
        QCOMPARE(g_nResourceLanguage, language == 0 ? 0x0804u : 0x0409u);
        QCOMPARE(static_cast<int>(resourceLanguage()), language);
    }

    void systemLanguageIdOfLocales_data() {
        QTest::addColumn<QLocale>("locale");
        QTest::addColumn<unsigned>("id");
        QTest::newRow("zh_CN") << QLocale(QLocale::Chinese, QLocale::China) << 0x0804u;
        // Only mainland Chinese maps to 0x0804; Taiwan and Singapore fall back to 0x0409 like any
        // other locale.
        QTest::newRow("zh_TW") << QLocale(QLocale::Chinese, QLocale::Taiwan) << 0x0409u;
        QTest::newRow("zh_SG") << QLocale(QLocale::Chinese, QLocale::Singapore) << 0x0409u;
        QTest::newRow("en_US") << QLocale(QLocale::English, QLocale::UnitedStates) << 0x0409u;
        QTest::newRow("de_DE") << QLocale(QLocale::German, QLocale::Germany) << 0x0409u;
    }
    void systemLanguageIdOfLocales() {
        QFETCH(QLocale, locale);
        QFETCH(unsigned, id);
        QCOMPARE(languageIdOf(locale), id);
    }

    void skinFileIsLoadedWhenPresentAndMissingIsHarmless() {
        {
            Sandbox sandbox;
            // The copy lands in <temp>/config, which StartUp reads as ../config from the sandbox's
            // bin folder.
            QFile::copy(QFINDTESTDATA("../../config/KNT.smf"), sandbox.skinFile());
            CKinetraApp app;
            app.StartUp(kLangIdEnglish);
            CKinetraDlg dlg(nullptr, nullptr, noPorts());
            dlg.Create();
            QVERIFY(!dlg.styleSheet().isEmpty());
            QCOMPARE(dlg.GetDlgItem(IDC_SAVE)->styleSheet(), SkinSheet("Button_Save"));
            // ExitInstance releases the skin, which is why the sheet lookup after it comes back
            // empty.
            QCOMPARE(app.ExitInstance(), 0);
            QVERIFY(SkinSheet("KNT_68_DL").isEmpty()); // released
        }
        // Opened after the first block's sandbox has put the previous working directory back.
        Sandbox sandbox; // no skin file
        CKinetraApp app;
        app.StartUp(kLangIdEnglish);
        CKinetraDlg dlg(nullptr, nullptr, noPorts());
        dlg.Create();
        QVERIFY(dlg.styleSheet().isEmpty());
        QVERIFY(dlg.GetDlgItem(IDC_OPEN) != nullptr);
        QCOMPARE(app.ExitInstance(), 0);
    }

    // The window runs modally; when it ends, start-up returns false (no message loop).
    void initInstanceRunsTheWindowModallyAndReturnsFalse() {
        Sandbox sandbox;
        CKinetraApp app;
        app.m_portRoots = noPorts();
        bool wasShown = false;
        // A zero-time timer fires only from a running event loop, here the window's modal one, so
        // it sees the shown window; reject ends that loop and lets InitInstance return.
        QTimer::singleShot(0, [&] {
            wasShown = app.m_pMainWnd != nullptr && app.m_pMainWnd->isVisible();
            if (app.m_pMainWnd != nullptr) app.m_pMainWnd->reject();
        });
        QCOMPARE(app.InitInstance(kLangIdChinese), false);
        QVERIFY(wasShown);
        QCOMPARE(app.m_pMainWnd, nullptr);
        QCOMPARE(app.ExitInstance(), 0);
    }
};

// Runs every private slot, feeding each test its matching _data rows.
QTEST_MAIN(AppTest)
#include "app_test.moc"
