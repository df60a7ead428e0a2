// The main window: its controls from the template in the start-up language, the
// settings written at a first start, the proportional layout, the language radios,
// the keys, the tips and the link area.
#include "BmpButton/BmpButton.h"
#include "OffscreenScreen.h"
#include "Sandbox.h"
#include "app/Kinetra.h"
#include "app/KinetraDlg.h"
#include "app/MyListCtrl.h"
#include "app/ToolbarDlg.h"
#include "app/WidthMap.h"
#include "common/TestWindow.h"
#include "platform/MessageBox.h"
#include "protocol/SerialTrace.h"
#include "record/DataLog.h"
#include "res/DialogTemplate.h"
#include "res/StringTable.h"
#include "serial/Acquisition.h"

#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QToolTip>

#include <memory>

using namespace kinetra;

Q_DECLARE_METATYPE(kinetra::Language)

namespace {

using Window = test::TestWindow;
using test::kOfflineConfig;

// Every push button (Find too) and the data file box.
constexpr int kKeepHeight[] = {IDC_OPEN,     IDC_SAVE,      IDC_START_STOP, IDC_SET_BAUD,
                               IDC_SET_RATE, IDC_SET_ADDR,  IDC_BROWSE,     IDC_SET_PARITY,
                               IDC_CONNECT,  IDC_DATA_FILE, IDC_FIND};

} // namespace

class WindowTest : public QObject {
    Q_OBJECT

    MessageBoxRecorder m_boxes; // no test waits on a box

    // Checks each id in before against the window's current rectangle for that control. It fails
    // on the first control whose x, y, width or height differs by more than tolerance pixels. With
    // tolerance 2, a width of 100 that became 102 passes and 103 fails. The message names the id
    // and both rectangles, so a failure shows which control moved and how.
    void compareAll(const CKinetraDlg& dlg, const std::map<int, QRect>& before, int tolerance) {
        for (const auto& [id, rect] : before) {
            const QRect now = dlg.ControlRect(id);
            const QString what = QStringLiteral("control %1: %2,%3 %4x%5 became %6,%7 %8x%9")
                                     .arg(id)
                                     .arg(rect.x())
                                     .arg(rect.y())
                                     .arg(rect.width())
                                     .arg(rect.height())
                                     .arg(now.x())
                                     .arg(now.y())
                                     .arg(now.width())
                                     .arg(now.height());
            QVERIFY2(std::abs(now.x() - rect.x()) <= tolerance && std::abs(now.y() - rect.y()) <= tolerance &&
                         std::abs(now.width() - rect.width()) <= tolerance &&
                         std::abs(now.height() - rect.height()) <= tolerance,
                     qPrintable(what));
        }
    }
    // Snapshots the rectangle of every control in the language's template, keyed by id. IDC_FIND
    // is added by hand because the keep-height checks look it up with before.at, which throws
    // std::out_of_range for an id that is not in the map.
    std::map<int, QRect> rects(const CKinetraDlg& dlg, Language language) {
        std::map<int, QRect> out;
        for (const DialogControl& c : dialogTemplate(language).controls)
            out[c.id] = dlg.ControlRect(c.id);
        out[IDC_FIND] = dlg.ControlRect(IDC_FIND);
        return out;
    }

private slots:
    // Runs before every case, so a count of recorded message boxes never includes boxes raised by
    // an earlier case.
    void init() { m_boxes.clear(); }

    // One row per language; the other language-driven cases reuse this function as their own
    // _data.
    void everyControlOfTheTemplateInItsLanguage_data() {
        QTest::addColumn<Language>("language");
        QTest::newRow("Chinese") << Language::Chinese;
        QTest::newRow("English") << Language::English;
    }
    // Builds the window in the row's language and checks its title, position and size, then each
    // template control's caption, visibility and vertical placement, the initial radio, slider,
    // focus and timer state, and where the toolbar sits.
    void everyControlOfTheTemplateInItsLanguage() {
        QFETCH(Language, language);
        Sandbox sandbox;
        // The config is written before the window is built, so the window starts from it instead
        // of writing defaults.
        sandbox.writeConfig(kOfflineConfig);
        Window w(language);
        const DialogTemplate& tmpl = dialogTemplate(language);
        QCOMPARE(w.dlg->windowTitle(), QString("Kinetra_Test_V2.0"));
        QCOMPARE(w.dlg->pos(), QPoint(0, 0));
        // Down in the font's own dialog units; across as wide as the window opens on a
        // large screen, the template's edges through the width map.
        const DialogUnits units = w.dlg->Units();
        QCOMPARE(units.avgWidth, dialogUnitsOf(w.dlg->font()).avgWidth);
        QCOMPARE(units.height, dialogUnitsOf(w.dlg->font()).height);
        // Expects the full default width because main sets up a large offscreen screen before
        // QApplication exists.
        QCOMPARE(w.dlg->width(), kMaxDefaultClientWidth);
        QCOMPARE(w.dlg->height(), units.toPixels(0, 0, tmpl.width, tmpl.height).height());
        for (const DialogControl& c : tmpl.controls) {
            QWidget* widget = w.item(c.id);
            QVERIFY2(widget != nullptr, qPrintable(QString::number(c.id)));
            const QString text = QString::fromUtf8(c.text);
            // Bitmap buttons are left out of the caption comparison; every other button and every
            // label must show the template text exactly.
            if (auto* b = qobject_cast<QAbstractButton*>(widget); b && c.kind != ControlKind::BitmapButton)
                QCOMPARE(b->text(), text);
            if (auto* label = qobject_cast<QLabel*>(widget)) QCOMPARE(label->text(), text);
            // Exactly these three parity controls are expected hidden, and every other template
            // control must be visible; the id is printed when one is not.
            const bool hidden =
                c.id == IDC_SET_PARITY || c.id == IDC_DEV_PARITY || c.id == IDC_DEV_PARITY_LABEL;
            QVERIFY2(widget->isVisible() != hidden, qPrintable(QString::number(c.id)));
            // Where the template puts it down, in the font's units; a drop-down box is
            // as high as its font makes it. (Across: gui_clipping_test.)
            const QRect expected = units.toPixels(c.rect.x, c.rect.y, c.rect.w, c.rect.h);
            const QRect actual = widget->geometry();
            QCOMPARE(actual.top(), expected.top());
            // Only the top and the height are compared here. A combo box is checked for its top
            // alone.
            if (!qobject_cast<QComboBox*>(widget)) QCOMPARE(actual.height(), expected.height());
        }
        // The Chinese copy gives the port caption no name of its own.
        QCOMPARE(w.item(IDC_COM_LABEL_CHINESE) != nullptr, language == Language::Chinese);
        QCOMPARE(w.item(IDC_COM_LABEL) != nullptr, language == Language::English);
        // Radios set from the bound values: unit g, the start-up language.
        QVERIFY(static_cast<QRadioButton*>(w.item(IDC_UNIT_G))->isChecked());
        QVERIFY(static_cast<QRadioButton*>(
                    w.item(language == Language::Chinese ? IDC_LANG_CHINESE : IDC_LANG_ENGLISH))
                    ->isChecked());
        // The window opens with the slider at 100, focus on Open, and timer 2 running with a
        // period of 1000.
        QCOMPARE(static_cast<QSlider*>(w.item(IDC_DRAW_LENGTH))->value(), 100);
        QCOMPARE(QApplication::focusWidget(), w.item(IDC_OPEN));
        QVERIFY(w.timers->isActive(2));
        QCOMPARE(w.timers->period(2), 1000);
        // The toolbar dialog must cover exactly the rectangle of the placeholder control.
        QCOMPARE(w.dlg->m_toolbarDlg->geometry(), w.dlg->ControlRect(IDC_TOOLBAR_PLACE));
    }

    // Screen readers and UI automation find every control a person can use by a
    // name: its caption, or else its tip or what it is.
    void everyControlAPersonUsesHasAnAccessibleName_data() { everyControlOfTheTemplateInItsLanguage_data(); }
    // Collects the id of every control that fails, so one run lists all unnamed controls rather
    // than stopping at the first.
    void everyControlAPersonUsesHasAnAccessibleName() {
        QFETCH(Language, language);
        Sandbox sandbox;
        sandbox.writeConfig(kOfflineConfig);
        Window w(language);
        QStringList unnamed;
        for (const DialogControl& c : dialogTemplate(language).controls) {
            QWidget* widget = w.item(c.id);
            // Labels, hidden controls and controls missing in this language are not checked.
            if (widget == nullptr || qobject_cast<QLabel*>(widget) != nullptr || !widget->isVisible())
                continue;
            // A control that takes no focus and is not a button is treated as decoration, except
            // the chart, which must still be named.
            if (widget->focusPolicy() == Qt::NoFocus && qobject_cast<QAbstractButton*>(widget) == nullptr &&
                c.kind != ControlKind::Chart)
                continue; // frames and group boxes
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(widget);
            if (a == nullptr || a->text(QAccessible::Name).trimmed().isEmpty())
                unnamed << QString::number(c.id);
        }
        QVERIFY2(unnamed.isEmpty(), qPrintable(unnamed.join(' ')));
        // The four "Set" buttons share their caption; each is named after what it sets.
        const std::pair<int, const char*> setButtons[] = {
            {IDC_SET_BAUD, language == Language::English ? "Set baud rate" : "设置波特率"},
            {IDC_SET_RATE, language == Language::English ? "Set output frequency" : "设置输出频率"},
            {IDC_SET_ADDR, language == Language::English ? "Set address" : "设置地址"},
            {IDC_SET_PARITY, language == Language::English ? "Set parity" : "设置校验位"}};
        for (const auto& [id, name] : setButtons) {
            auto* button = qobject_cast<QPushButton*>(w.item(id));
            QVERIFY(button != nullptr);
            QCOMPARE(button->text(), QStringLiteral("Set"));
            QAccessibleInterface* a = QAccessible::queryAccessibleInterface(button);
            QVERIFY(a != nullptr);
            QCOMPARE(a->text(QAccessible::Name), QString::fromUtf8(name));
        }
    }

    void tipsOfTheHelpMarkersInTheStartupLanguage_data() { everyControlOfTheTemplateInItsLanguage_data(); }
    // No config is written here. Each help marker's tip text must equal the string-table entry for
    // its paired number, loaded in the window's start-up language.
    void tipsOfTheHelpMarkersInTheStartupLanguage() {
        QFETCH(Language, language);
        Sandbox sandbox;
        Window w(language);
        const std::pair<int, int> tips[] = {
            {IDC_HELP_PORT, 107},  {IDC_HELP_DEVICE, 109}, {IDC_HELP_BUS, 108},  {IDC_HELP_SAVE, 110},
            {IDC_HELP_CHART, 111}, {IDC_HELP_VALUES, 112}, {IDC_HELP_TRACE, 113}};
        for (const auto& [id, string] : tips)
            QCOMPARE(w.dlg->m_toolTip->GetText(w.item(id)), QString::fromUtf8(loadString(string, language)));
        QCOMPARE(w.dlg->m_toolTip->MaxTipWidth(), 159);
        // Hovering a marker shows its tip.
        QWidget* marker = w.item(IDC_HELP_VALUES);
        // Sends a synthetic tooltip event at a point inside the marker rather than moving the
        // mouse. QTRY_VERIFY then polls until the tip shows or the default timeout passes.
        QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), marker->mapToGlobal(QPoint(2, 2)));
        QApplication::sendEvent(marker, &help);
        QTRY_VERIFY(QToolTip::isVisible());
        QVERIFY(QToolTip::text().contains(QString::fromUtf8(loadString(112, language))));
        // Hides the tip so it cannot carry over into a later case.
        QToolTip::hideText();
    }

    // Starting with an empty config folder writes a default file. The whole file is compared byte
    // for byte, so key order, the section line and the trailing newline all matter.
    void firstStartWithAnEmptyConfigFolderWritesTheDefaults() {
        Sandbox sandbox;
        Window w(Language::English);
        const QByteArray ini = sandbox.readConfig();
        const QByteArray path = QByteArray::fromStdString(g_strDataPath);
        // The first standard port, in the window's device folder (/dev outside tests).
        const QByteArray port = w.noPorts.filePath("ttyS0").toUtf8();
        QCOMPARE(ini, "[Config]\nMODEL=TX610A\nPROTOCOL=1\nADDR=0\nCOM=" + port +
                          "\nBAUD=2\nPARITY=0\nPATH=" + path + "\n");
        // The data folder defaults to a value derived from the running executable's path.
        QCOMPARE(g_strDataPath, defaultDataFolder(QCoreApplication::applicationFilePath().toStdString()));
        QVERIFY(!ini.contains("LANGUAGE"));
        // The new file's protocol is Modbus, whose address 0 is the broadcast address:
        // the protocol's handler shows 1 in its place.
        QCOMPARE(w.dlg->m_comboAddr->currentText(), QString("1"));
        // rfind with position 0 is a starts-with check: the data file name must begin with the
        // data path, a slash and "TX610A_".
        QVERIFY(g_strDataFile.rfind(g_strDataPath + "/TX610A_", 0) == 0);
        // Texts of the string table taken over at creation.
        QCOMPARE(g_strAnswerOutput, std::string("Answer-output"));
        QCOMPARE(g_strAutoOutput, std::string("Auto-output"));
        QCOMPARE(g_strPortOpenFailed, std::string("Serial port open failed"));
    }

    // The stored file has no PROTOCOL key and an empty ADDR. The window still shows address 1 and
    // takes the stored model and path as given.
    void storedSettingsAreApplied() {
        Sandbox sandbox;
        sandbox.writeConfig("[Config]\nMODEL=TX610Q\nADDR=\nPATH=/srv/kinetra-data\n");
        Window w(Language::Chinese);
        QCOMPARE(g_strModel, std::string("TX610Q")); // not a list entry, but kept for file names
        QCOMPARE(g_strDataPath, std::string("/srv/kinetra-data"));
        QCOMPARE(w.dlg->m_comboAddr->currentText(), QString("1")); // Modbus: no address is 1
        QCOMPARE(g_strAnswerOutput, std::string("问答输出"));
        // g_strModel is a global that outlives this window; restoring it keeps later cases from
        // seeing TX610Q.
        g_strModel = "TX610A";
    }

    void noConfigFolderWritesNothingAndRuns() {
        // The false argument is used for the case the test name describes, a start with no config
        // folder. The window must still open, and no config file may appear afterwards.
        Sandbox sandbox(false);
        Window w(Language::English);
        QVERIFY(!QFile::exists(sandbox.configFile()));
        QVERIFY(w.dlg->isVisible());
        QCOMPARE(w.dlg->m_comboAddr->currentText(), QString("1")); // Modbus: no address is 1
    }

    // Maximises, restores, minimises and drags the window, checking after each step that
    // fixed-height controls keep their height and that everything returns to where it started.
    void maximiseThenRestoreReturnsEveryControl() {
        Sandbox sandbox;
        Window w(Language::English);
        const std::map<int, QRect> before = rects(*w.dlg, Language::English);
        const QSize initial = w.dlg->size();
        // Every push button of the window, the picture button aside, whether or not
        // the template has it.
        std::map<const QPushButton*, int> buttonHeights;
        // Direct children only; every CBmpButton is excluded through qobject_cast. The Find button
        // must be among them even though it may not be in the template.
        for (const QPushButton* b : w.dlg->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly))
            if (!qobject_cast<const CBmpButton*>(b)) buttonHeights[b] = b->height();
        QVERIFY(buttonHeights.count(w.dlg->m_btnFind) == 1);
        // Checks three things: the listed controls by their layout rectangle, every recorded push
        // button by its live height, and the COM box.
        auto keepHeights = [&] {
            for (int id : kKeepHeight)
                QCOMPARE(w.dlg->ControlRect(id).height(), before.at(id).height());
            for (const auto& [button, height] : buttonHeights)
                QVERIFY2(button->height() == height, qPrintable(QStringLiteral("%1 '%2' is %3 high, was %4")
                                                                    .arg(button->objectName(), button->text())
                                                                    .arg(button->height())
                                                                    .arg(height)));
            QCOMPARE(w.dlg->ControlRect(IDC_COM).height(), before.at(IDC_COM).height());
        };
        // The list's row height must equal a seventh of its content height, with integer division:
        // a content height of 300 gives rows 42 high.
        auto rowsAreASeventh = [&] {
            CMyListCtrl* list = w.dlg->m_listValues;
            QCOMPARE(list->m_nRowHeight, list->contentsRect().height() / 7);
        };

        w.dlg->showMaximized();
        // Maximising completes through the event loop, so the case waits. The 100-pixel margin
        // proves the window really grew before any ratio is taken.
        QTRY_VERIFY(w.dlg->width() > initial.width() + 100);
        // Scale factors for the chart checks. If the width goes from 1000 to 1900, fx is 1.9, and
        // a chart 500 wide must end up between 948 and 952.
        const float fx = float(w.dlg->width()) / float(initial.width());
        const float fy = float(w.dlg->height()) / float(initial.height());
        keepHeights();
        rowsAreASeventh();
        const QRect chart = w.dlg->ControlRect(IDC_CHART);
        QVERIFY(std::abs(chart.width() - before.at(IDC_CHART).width() * fx) <= 2);
        QVERIFY(std::abs(chart.height() - before.at(IDC_CHART).height() * fy) <= 2);
        QVERIFY(std::abs(chart.x() - before.at(IDC_CHART).x() * fx) <= 1);
        // Both the toolbar and the link area must follow their placeholder rectangles after the
        // layout.
        QCOMPARE(w.dlg->m_toolbarDlg->geometry(), w.dlg->ControlRect(IDC_TOOLBAR_PLACE));
        QCOMPARE(w.dlg->m_rcLink, w.dlg->ControlRect(IDC_LINK));

        w.dlg->showNormal();
        QTRY_COMPARE(w.dlg->size(), initial);
        keepHeights();
        rowsAreASeventh();
        // A 2-pixel tolerance absorbs rounding from scaling up and back down again.
        compareAll(*w.dlg, before, 2);

        // A minimise lays nothing out; the restore has scale 1.
        w.dlg->showMinimized();
        w.dlg->showNormal();
        QTRY_COMPARE(w.dlg->size(), initial);
        compareAll(*w.dlg, before, 2);

        // Dragged large: the buttons keep their height still.
        w.dlg->resize(1900, 1000);
        QTRY_COMPARE(w.dlg->size(), QSize(1900, 1000));
        keepHeights();
        rowsAreASeventh();
    }

    void neverSmallerThanOnTheSmallestScreenNorLargerThanTheScreen() {
        Sandbox sandbox;
        Window w(Language::English);
        const QSize initial = w.dlg->size();
        // As small as the window opens on the smallest screen it is made for.
        const QSize smallest(std::min(initial.width(), kSmallestScreenWidth - kFrameAllowanceWidth),
                             std::min(initial.height(), kSmallestScreenHeight - kFrameAllowanceHeight));
        // The minimum size is the smaller of the opening size and the smallest supported screen
        // less its frame allowance, per axis.
        QCOMPARE(w.dlg->minimumSize(), smallest);
        // Asking for half the opening size must clamp to that minimum.
        w.dlg->resize(initial.width() / 2, initial.height() / 2);
        QCOMPARE(w.dlg->size(), smallest);
        const QSize screen = w.dlg->screen()->geometry().size();
        // The maximum size must fit within the current screen in both directions.
        QVERIFY(w.dlg->maximumWidth() <= screen.width());
        QVERIFY(w.dlg->maximumHeight() <= screen.height());
    }

    // Clicking a language radio stores the choice in the config and shows one restart box, but
    // leaves the window's captions in the start-up language.
    void languageRadiosStoreTheChoiceAndAskForARestart() {
        Sandbox sandbox;
        sandbox.writeConfig(kOfflineConfig);
        Window w(Language::Chinese);
        auto* english = static_cast<QRadioButton*>(w.item(IDC_LANG_ENGLISH));
        auto* chinese = static_cast<QRadioButton*>(w.item(IDC_LANG_CHINESE));

        // Clicks 4 pixels in from the left edge at mid-height, so the click falls inside the
        // radio's hit area.
        QTest::mouseClick(english, Qt::LeftButton, {}, QPoint(4, english->height() / 2));
        // g_nLanguage becomes 1 for English and, further down, 0 for Chinese.
        QCOMPARE(g_nLanguage, 1);
        QVERIFY(sandbox.readConfig().contains("LANGUAGE=EN\n"));
        auto calls = m_boxes.calls();
        QCOMPARE(calls.size(), std::size_t(1));
        QCOMPARE(calls[0].text, QString("Restart to take effect!!"));
        QCOMPARE(calls[0].title, QString("Message"));
        QCOMPARE(calls[0].type, unsigned(MB_OK));
        // The box is owned by the main dialog and uses the plain OK style.
        QCOMPARE(calls[0].owner, w.dlg.get());
        // The window keeps its start-up language until the next start.
        QCOMPARE(static_cast<QPushButton*>(w.item(IDC_OPEN))->text(), QString("打开"));

        // The selected radio again: written and asked again.
        QTest::mouseClick(english, Qt::LeftButton, {}, QPoint(4, english->height() / 2));
        // Clicking the radio that is already selected still writes the file and shows a second
        // box.
        QCOMPARE(m_boxes.calls().size(), std::size_t(2));

        QTest::mouseClick(chinese, Qt::LeftButton, {}, QPoint(4, chinese->height() / 2));
        QCOMPARE(g_nLanguage, 0);
        const QByteArray ini = sandbox.readConfig();
        QVERIFY(ini.contains("LANGUAGE=CH\n"));
        // Exactly one LANGUAGE line must remain, so switching back replaces the key instead of
        // adding another.
        QCOMPARE(ini.count("LANGUAGE="), 1);
        calls = m_boxes.calls();
        // The restart box is worded in the language just chosen, not the start-up language.
        QCOMPARE(calls.back().text, QString("重启软件生效!!"));
        QCOMPARE(calls.back().title, QString("提示"));
    }

    void languageRadiosWithoutAConfigFileOnlyChangeTheLanguage() {
        // Without a config folder, a language click changes g_nLanguage only: no box is shown and
        // no file is created.
        Sandbox sandbox(false);
        Window w(Language::English);
        auto* chinese = static_cast<QRadioButton*>(w.item(IDC_LANG_CHINESE));
        QTest::mouseClick(chinese, Qt::LeftButton, {}, QPoint(4, chinese->height() / 2));
        QCOMPARE(g_nLanguage, 0);
        const auto calls = m_boxes.calls();
        // The ternary keeps front() from being called on an empty list, since the message argument
        // is evaluated before the check.
        QVERIFY2(calls.empty(), qPrintable(calls.empty() ? QString() : calls.front().text));
        QVERIFY(!QFile::exists(sandbox.configFile()));
    }

    // Presses Return and keypad Enter on buttons, edits, combos, the trace box, the slider and a
    // radio. Nothing may click Open, close the dialog or type a line break into the trace box.
    void enterDoesNothingAnywhere() {
        Sandbox sandbox;
        Window w(Language::English);
        auto* open = static_cast<QPushButton*>(w.item(IDC_OPEN));
        QSignalSpy clicked(open, &QPushButton::clicked);
        QSignalSpy finished(w.dlg.get(), &QDialog::finished);
        for (int id :
             {IDC_OPEN, IDC_SAVE, IDC_DATA_FILE, IDC_ADDR, IDC_COM, IDC_TRACE, IDC_DRAW_LENGTH, IDC_UNIT_G}) {
            QWidget* target = w.item(id);
            // An editable combo passes keys to its line edit, so the keys are sent there directly.
            if (auto* combo = qobject_cast<QComboBox*>(target); combo && combo->isEditable())
                target = combo->lineEdit();
            target->setFocus();
            QTest::keyClick(target, Qt::Key_Return);
            QTest::keyClick(target, Qt::Key_Enter);
        }
        QCOMPARE(clicked.count(), 0);
        QCOMPARE(finished.count(), 0);
        QVERIFY(w.dlg->isVisible());
        QVERIFY(w.dlg->m_editTrace->toPlainText().isEmpty()); // no line break typed
    }

    // Escape from the data file box rejects the dialog once and hides it.
    void escapeClosesTheWindow() {
        Sandbox sandbox;
        Window w(Language::English);
        QSignalSpy finished(w.dlg.get(), &QDialog::finished);
        w.item(IDC_DATA_FILE)->setFocus();
        QTest::keyClick(w.item(IDC_DATA_FILE), Qt::Key_Escape);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(w.dlg->result(), int(QDialog::Rejected));
        QVERIFY(!w.dlg->isVisible());
    }

    // The trace box has the upper-case style and a limit of 65535 characters.
    void traceBoxTakesCapitalsUpToItsLimit() {
        Sandbox sandbox;
        Window w(Language::English);
        CMultiLineEdit* trace = w.dlg->m_editTrace;
        QCOMPARE(trace->GetLimitText(), 65535);
        trace->setFocus();
        QTest::keyClicks(trace, "tx: 68 0a");
        QCOMPARE(trace->toPlainText(), QString("TX: 68 0A"));

        trace->clear();
        // 65530 characters leave room for five more. The 11-character insert keeps only "RX: 6",
        // and the last filler letter reads as "A" because of the upper-case style.
        trace->ReplaceSel(QString(65530, u'a'));
        trace->ReplaceSel("rx: 68 04\r\n"); // only five more fit
        QCOMPARE(trace->GetTextLength(), 65535);
        QVERIFY(trace->toPlainText().endsWith("ARX: 6"));
        // Typing into a full box adds nothing.
        QTest::keyClicks(trace, "z");
        QCOMPARE(trace->GetTextLength(), 65535);
        trace->selectAll();
        // Replacing the whole selection frees the box again, and the inserted text is upper-cased
        // like typed text.
        trace->ReplaceSel("tx: ");
        QCOMPARE(trace->toPlainText(), QString("TX: "));
    }

    // At line rate the trace box keeps only the lines it shows, the newest, however
    // much the trace gathered between two updates, and after a resize as many as it
    // then shows.
    void traceBoxKeepsOnlyTheLinesItShows() {
        Sandbox sandbox;
        Window w(Language::English, kOfflineConfig);
        CMultiLineEdit* box = w.dlg->m_editTrace;
        // The number of whole lines the viewport can show, from its height and the font's line
        // spacing.
        const auto shown = [box] { return box->viewport()->height() / box->fontMetrics().lineSpacing(); };
        // Appends numbered lines to the shared trace and then flushes them into the box. For i =
        // 42 the line is "Rx: 68 00042 " followed by CR LF, so the number always sits at
        // characters 7 to 11.
        const auto fill = [&](int from, int count) {
            for (int i = from; i < from + count; ++i)
                w.dlg->Trace().append(
                    QStringLiteral("Rx: 68 %1 \r\n").arg(i, 5, 10, QChar('0')).toStdString());
            w.dlg->Acq().FlushTrace();
        };
        fill(0, 5000);
        // The block limit leaves at least one line above what is shown, and the box holds between
        // a screenful and that limit.
        QVERIFY(box->maximumBlockCount() >= shown() + 1);
        QVERIFY(box->blockCount() <= box->maximumBlockCount());
        QVERIFY(box->blockCount() >= shown());
        const auto lines = [box] {
            // Splits on any run of CR, LF or paragraph separators and drops empty pieces, so the
            // line ending in use does not matter.
            return box->toPlainText().split(QRegularExpression(QStringLiteral("[\r\n\u2029]+")),
                                            Qt::SkipEmptyParts);
        };
        QCOMPARE(lines().last().trimmed(), QStringLiteral("Rx: 68 04999"));
        // A few lines more: the oldest go, the order stays.
        fill(5000, 3);
        const QStringList kept = lines();
        QCOMPARE(kept.last().trimmed(), QStringLiteral("Rx: 68 05002"));
        for (int i = 1; i < kept.size(); ++i)
            QVERIFY(kept[i - 1].mid(7, 5).toInt() + 1 == kept[i].mid(7, 5).toInt());

        w.dlg->showMaximized();
        QTRY_VERIFY(w.dlg->isMaximized());
        // After maximising, the viewport is taller and the block limit must grow to match. The
        // case waits because the resize arrives through events.
        QTRY_VERIFY(box->maximumBlockCount() >= shown() + 1);
        fill(6000, 5000);
        QVERIFY(box->blockCount() <= box->maximumBlockCount());
        QVERIFY(box->blockCount() >= shown());
    }

    // The width map: a text's span grows to its text alone; a narrower window takes
    // the room from the chart's columns first, then the trace box's, never below a
    // text or a quarter of a column's font width; a wider one shares the room out evenly.
    void widthMapGrowsForTextsAndGivesFromTheChartFirst_data() {
        // Each row gives a total width and the expected pixel position of each of the six edges.
        QTest::addColumn<double>("width");
        QTest::addColumn<QList<int>>("positions"); // of the edges 0, 12, 20, 60, 70, 102
        // Natural width: the label span grows from 8 to 30, adding 22 to 102, giving 124.
        QTest::newRow("natural") << 124.0 << QList<int>{0, 12, 42, 82, 92, 124};
        // Ten pixels below natural come from the chart only: its 12-wide span drops to 10 and its
        // 40-wide span to 32.
        QTest::newRow("chart gives") << 114.0 << QList<int>{0, 10, 40, 72, 82, 114};
        // The chart is down to a quarter of its spans (3 and 10), so the other 11 pixels come from
        // the trace's 32, leaving 21.
        QTest::newRow("then the trace") << 74.0 << QList<int>{0, 3, 33, 43, 53, 74};
        // Width 40 is below the narrowest width of 61, so the layout stops at 61 and the last edge
        // lands there.
        QTest::newRow("never below the texts") << 40.0 << QList<int>{0, 3, 33, 43, 53, 61};
        // At twice the natural width, every span doubles, the label's 30 included.
        QTest::newRow("wider, shared evenly") << 248.0 << QList<int>{0, 24, 84, 164, 184, 248};
    }
    void widthMapGrowsForTextsAndGivesFromTheChartFirst() {
        QFETCH(double, width);
        QFETCH(QList<int>, positions);
        // A label [12, 20] whose text needs 30 pixels, a button [60, 70] needing its
        // 10, the chart [0, 60] and the trace box [70, 102]; one pixel per unit, a
        // quarter of it kept.
        CWidthMap map({0, 12, 20, 60, 70, 102}, 1.0, 0.25);
        // The label's 8 units must come out at least 30 pixels wide, while the button's 10 units
        // need no more room than they already have.
        map.require({12, 20}, 30);
        map.require({60, 70}, 10);
        map.setGivers({{0, 60}, {70, 102}});
        QCOMPARE(map.naturalWidth(), 124.0);
        // 61 is 30 for the label, 10 for the button, a quarter of the chart's other 52 units (13)
        // and a quarter of the trace's 32 (8).
        QCOMPARE(map.narrowestWidth(), 61.0);
        map.layOut(width);
        QList<int> at;
        for (int x : {0, 12, 20, 60, 70, 102})
            at << map.toPixels(x);
        QCOMPARE(at, positions);
    }

    // The link area must match its placeholder rectangle, contain its interior, and exclude all
    // four borders.
    void linkAreaIsStrictlyInsideItsRectangle() {
        Sandbox sandbox;
        Window w(Language::English);
        const QRect r = w.dlg->m_rcLink;
        QCOMPARE(r, w.dlg->ControlRect(IDC_LINK));
        QVERIFY(w.dlg->IsOverLink(r.center()));
        // x + width is one past QRect::right(), so these edges are the first points outside the
        // rectangle on the right and bottom.
        const int right = r.x() + r.width(), bottom = r.y() + r.height();
        for (const QPoint& p : {QPoint(r.x(), r.center().y()), QPoint(right, r.center().y()),
                                QPoint(r.center().x(), r.y()), QPoint(r.center().x(), bottom)})
            QVERIFY2(!w.dlg->IsOverLink(p), "a point on the border is outside");
        // The points just inside both corners count as over the link.
        QVERIFY(w.dlg->IsOverLink(QPoint(r.x() + 1, r.y() + 1)));
        QVERIFY(w.dlg->IsOverLink(QPoint(right - 1, bottom - 1)));
        // The hand cursor shows over the link without a button held.
        QTest::mouseMove(w.dlg.get(), r.center());
        // The cursor changes in the mouse-move handling, so the case polls until the shape
        // settles.
        QTRY_COMPARE(w.dlg->cursor().shape(), Qt::PointingHandCursor);
        QTest::mouseMove(w.dlg.get(), QPoint(r.x(), r.y()));
        QTRY_COMPARE(w.dlg->cursor().shape(), Qt::ArrowCursor);
    }

    // Only http or https with a host counts as a web address, and the scheme is matched regardless
    // of case. Empty text, a bare scheme, other schemes and plain paths are all refused.
    void onlyWebAddressesAreOpened_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("opened");
        QTest::newRow("https") << "https://www.example.com/tx610" << true;
        QTest::newRow("http") << "http://example.com" << true;
        QTest::newRow("upper-case scheme") << "HTTPS://example.com" << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("no host") << "http://" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("program") << "/usr/bin/xterm" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("ftp") << "ftp://example.com" << false;
    }
    void onlyWebAddressesAreOpened() {
        QFETCH(QString, address);
        QFETCH(bool, opened);
        QCOMPARE(isWebAddress(address), opened);
    }
};

// The large offscreen screen is set up before QApplication is built; the window size checks
// against kMaxDefaultClientWidth rely on it.
int main(int argc, char** argv) {
    useLargeOffscreenScreen();
    QApplication app(argc, argv);
    WindowTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "window_test.moc"
