// Nothing clipped, nothing shrunk: at the window's default size and maximised, in
// both languages, with and without the skin, both units and both model groups, every
// label, button, radio button, combo box entry and value-table cell shows its whole
// text in the window's own font. The port box shows the distinctive end of a long
// device path and the whole path as its tip (its dropped list shows every path whole).
// A reading wider than a working sensor's is still shown whole, the list scrolling
// sideways if need be. The window opens within the screen, no control overlaps
// another that the template keeps apart, and every control keeps the template's
// order across. The screen is KINETRA_TEST_SCREEN (WIDTHxHEIGHT, 1920x1080 unless
// given; the tests run it at 1024x768, 1280x800 and 1920x1080). With
// KINETRA_CLIP_SHOTS=FOLDER the windows measured are also saved there as pictures.
#include "OffscreenScreen.h"
#include "Sandbox.h"
#include "app/Kinetra.h"
#include "app/KinetraDlg.h"
#include "app/MyListCtrl.h"
#include "app/PortPathEdit.h"
#include "app/ToolbarDlg.h"
#include "common/TestWindow.h"
#include "measure/Measurement.h"
#include "measure/ValueTable.h"
#include "platform/MessageBox.h"
#include "res/ControlIds.h"
#include "res/DialogTemplate.h"
#include "res/WindowArt.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFontInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

using namespace kinetra;

Q_DECLARE_METATYPE(kinetra::Language)

namespace {

// The widest readings of a working sensor, by field: a minus sign and the most
// digits each row's format shows (accelerations up to 99 g or 99 m/s2), or a wider
// acceleration, which the table must make room for too.
MeasurementState widestReadings(AccelUnit unit, double acc) {
    MeasurementState m;
    setAccelUnit(m, unit == AccelUnit::G ? 0 : 1);
    MeasurementRecord r;
    r.xAcc = -acc;
    r.yAcc = -acc;
    r.zAcc = -acc;
    r.xFre = r.yFre = r.zFre = -3276.8; // the int16 frequency field's end
    r.xVel = r.yVel = r.zVel = -99.999999;
    r.xDisp = r.yDisp = r.zDisp = -9.999999;
    m.record = r;
    updateMeasurement(m, m.record);
    m.record.xMax = m.record.yMax = m.record.zMax = acc;
    m.record.xMin = m.record.yMin = m.record.zMin = -acc;
    return m;
}

// Text that does not fit: "what: text (needs N, has M)".
QStringList cutCells(const CMyListCtrl& list, bool mayScroll) {
    QStringList cuts;
    const QFontMetrics fm(list.font());
    int total = 0;
    for (int c = 0; c < list.columnCount(); ++c) {
        const int room = list.columnWidth(c) - CMyListCtrl::kTextInset;
        total += list.columnWidth(c);
        for (int r = 0; r < list.rowCount(); ++r) {
            const QTableWidgetItem* item = list.item(r, c);
            if (item == nullptr) continue;
            const int needs = fm.horizontalAdvance(item->text());
            if (needs > room)
                cuts << QStringLiteral("cell %1,%2 '%3' needs %4, has %5")
                            .arg(r)
                            .arg(c)
                            .arg(item->text())
                            .arg(needs)
                            .arg(room);
        }
        const QHeaderView& h = *list.horizontalHeader();
        const int header = QFontMetrics(h.font()).horizontalAdvance(list.horizontalHeaderItem(c)->text()) +
                           2 * h.style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, &h);
        if (header > list.columnWidth(c))
            cuts << QStringLiteral("header %1 needs %2, has %3").arg(c).arg(header).arg(list.columnWidth(c));
    }
    if (!mayScroll && total > list.viewport()->width())
        cuts << QStringLiteral("columns need %1, the list shows %2").arg(total).arg(list.viewport()->width());
    return cuts;
}

// What is wrong with the way the port box shows its path.
QStringList portBoxCuts(const QComboBox& box) {
    QStringList cuts;
    const auto* line = dynamic_cast<const CPortPathEdit*>(box.lineEdit());
    if (line == nullptr) return {QStringLiteral("the port box has no path line")};
    const QString path = line->text(), shown = line->ShownText();
    const QString end = shown.startsWith(QChar(0x2026)) ? shown.mid(1) : shown;
    if (shown != path && (!shown.startsWith(QChar(0x2026)) || end.isEmpty() || !path.endsWith(end)))
        cuts << QStringLiteral("the port box shows '%1' for '%2'").arg(shown, path);
    if (line->fontMetrics().horizontalAdvance(shown) > line->TextRoom())
        cuts << QStringLiteral("the port box's '%1' needs %2, has %3")
                    .arg(shown)
                    .arg(line->fontMetrics().horizontalAdvance(shown))
                    .arg(line->TextRoom());
    if (box.toolTip() != path)
        cuts << QStringLiteral("the port box's tip '%1' is not its path").arg(box.toolTip());
    return cuts;
}

// Every combo box entry, label, button and radio caption that does not fit its
// control, and every control whose font is smaller than the window's.
QStringList cutControls(const CKinetraDlg& dlg) {
    QStringList cuts;
    const int windowPixels = QFontInfo(dlg.font()).pixelSize();
    auto check = [&cuts](const QWidget* w, const QStringList& texts, int room) {
        const QFontMetrics fm(w->font());
        for (const QString& text : texts)
            if (fm.horizontalAdvance(text) > room)
                cuts << QStringLiteral("%1 '%2' needs %3, has %4")
                            .arg(w->objectName(), text)
                            .arg(fm.horizontalAdvance(text))
                            .arg(room);
    };
    // The cursor readout keeps a small fixed font of its own.
    const QList<const QWidget*> readouts{dlg.GetDlgItem(IDC_READOUT_X), dlg.GetDlgItem(IDC_READOUT_Y),
                                         dlg.GetDlgItem(IDC_READOUT_X_DIFF),
                                         dlg.GetDlgItem(IDC_READOUT_Y_DIFF)};
    for (QWidget* w : dlg.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!w->objectName().startsWith(QStringLiteral("IDC_"))) continue;
        // The control and the parts it draws its text with (an editable box's line).
        for (const QWidget* part : {w, static_cast<QWidget*>(w->findChild<QLineEdit*>())}) {
            if (part == nullptr || readouts.contains(w)) continue;
            if (QFontInfo(part->font()).pixelSize() != windowPixels)
                cuts << QStringLiteral("%1 has a %2-pixel font, the window's is %3")
                            .arg(w->objectName())
                            .arg(QFontInfo(part->font()).pixelSize())
                            .arg(windowPixels);
        }
        if (auto* label = qobject_cast<QLabel*>(w)) {
            check(label, {label->text()}, label->contentsRect().width());
        } else if (auto* radio = qobject_cast<QRadioButton*>(w)) {
            QStyleOptionButton opt;
            opt.initFrom(radio);
            opt.text = radio->text();
            check(radio, {radio->text()},
                  radio->style()->subElementRect(QStyle::SE_RadioButtonContents, &opt, radio).width());
        } else if (auto* button = qobject_cast<QPushButton*>(w)) {
            QStyleOptionButton opt;
            opt.initFrom(button);
            opt.text = button->text();
            check(button, {button->text()},
                  button->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, button).width());
        } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            QStringList texts{combo->currentText()};
            for (int i = 0; i < combo->count(); ++i)
                texts << combo->itemText(i);
            if (combo == dlg.GetDlgItem(IDC_COM)) {
                // Device paths: whole in the dropped list; the box shows the end of the
                // chosen one after an ellipsis, whole characters only, and its tip shows
                // it whole.
                check(combo->view(), texts, combo->view()->minimumWidth());
                cuts << portBoxCuts(*combo);
                continue;
            }
            QStyleOptionComboBox opt;
            opt.initFrom(combo);
            opt.editable = combo->isEditable();
            const int field =
                combo->style()
                    ->subControlRect(QStyle::CC_ComboBox, &opt, QStyle::SC_ComboBoxEditField, combo)
                    .width();
            check(combo, texts,
                  field - (combo->isEditable() ? CKinetraDlg::kComboTextMargin
                                               : CKinetraDlg::kComboListTextMargin));
        }
    }
    return cuts;
}

// Visible controls that overlap though the template keeps them apart, and controls
// whose order across differs from the template's (the status row's among themselves).
QStringList overlapsAndOrder(const CKinetraDlg& dlg, Language language) {
    QStringList faults;
    const auto& controls = dialogTemplate(language).controls;
    for (const DialogControl& a : controls)
        for (const DialogControl& b : controls) {
            if (a.id >= b.id) continue;
            const QWidget* wa = dlg.GetDlgItem(a.id);
            const QWidget* wb = dlg.GetDlgItem(b.id);
            if (wa == nullptr || wb == nullptr || !wa->isVisible() || !wb->isVisible()) continue;
            const QRect ta(a.rect.x, a.rect.y, a.rect.w, a.rect.h),
                tb(b.rect.x, b.rect.y, b.rect.w, b.rect.h);
            // A drop-down's template height is its dropped list's: the box itself is one line.
            if (!ta.intersects(tb) && wa->geometry().intersects(wb->geometry()))
                faults << QStringLiteral("%1 overlaps %2").arg(wa->objectName(), wb->objectName());
            // Across, the status row keeps its order on its own.
            if ((a.rect.y >= kArtStatusRowTop) != (b.rect.y >= kArtStatusRowTop)) continue;
            if (a.rect.x + a.rect.w <= b.rect.x && wa->geometry().right() >= wb->geometry().left())
                faults
                    << QStringLiteral("%1 no longer ends before %2").arg(wa->objectName(), wb->objectName());
            if (b.rect.x + b.rect.w <= a.rect.x && wb->geometry().right() >= wa->geometry().left())
                faults
                    << QStringLiteral("%1 no longer ends before %2").arg(wb->objectName(), wa->objectName());
        }
    return faults;
}

// A pseudo-terminal reached through a long link, as /dev/serial/by-id names a USB adapter.
struct LongPort {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    QTemporaryDir dir;
    QString path = dir.filePath(QStringLiteral("serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"));
    LongPort() {
        grantpt(master);
        unlockpt(master);
        QDir().mkpath(QFileInfo(path).path());
        QFile::link(QString::fromLocal8Bit(ptsname(master)), path);
    }
    ~LongPort() { close(master); }
};

void saveShot(QWidget& w, const QString& name) {
    const QByteArray folder = qgetenv("KINETRA_CLIP_SHOTS");
    if (folder.isEmpty()) return;
    QDir().mkpath(QString::fromLocal8Bit(folder));
    w.grab().save(QDir(QString::fromLocal8Bit(folder)).filePath(name + QStringLiteral(".png")));
}

} // namespace

class ClippingTest : public QObject {
    Q_OBJECT
    MessageBoxRecorder m_boxes;

private slots:
    void initTestCase() {
        // The shipped skin, as the program starts with it.
        QFile::copy(QStringLiteral(KINETRA_SOURCE_DIR "/config/KNT.smf"), m_sandbox.skinFile());
    }

    void nothingCut_data() {
        QTest::addColumn<Language>("language");
        QTest::addColumn<bool>("maximised");
        QTest::addColumn<bool>("skinned");
        for (const auto& [language, name] :
             {std::pair{Language::Chinese, "zh"}, std::pair{Language::English, "en"}})
            for (bool maximised : {false, true})
                for (bool skinned : {true, false})
                    QTest::newRow(qPrintable(QStringLiteral("%1%2%3").arg(name, maximised ? "-max" : "",
                                                                          skinned ? "" : "-unskinned")))
                        << language << maximised << skinned;
    }
    void nothingCut() {
        QFETCH(Language, language);
        QFETCH(bool, maximised);
        QFETCH(bool, skinned);
        QFile::remove(m_sandbox.configFile());
        // Modbus: every combo shows; a velocity model, whose name must not be cut.
        LongPort port;
        m_sandbox.writeConfig("[Config]\nPROTOCOL=1\nMODEL=TX610D\nCOM=" + port.path.toLocal8Bit() + "\n");
        if (!skinned) QFile::rename(m_sandbox.skinFile(), m_sandbox.skinFile() + ".off");
        CKinetraApp app;
        app.StartUp(language == Language::Chinese ? kLangIdChinese : kLangIdEnglish);
        test::TestWindow w(language);
        if (maximised) {
            w.dlg->showMaximized();
            QTRY_VERIFY(w.dlg->isMaximized());
        }
        {
            // Within the screen's available area, with room for a window frame when it
            // opens; within the screen maximised.
            const QRect area = w.dlg->screen()->availableGeometry();
            const QSize room =
                maximised ? area.size() : area.size() - QSize(kFrameAllowanceWidth, kFrameAllowanceHeight);
            QVERIFY2(area.contains(w.dlg->geometry()) && w.dlg->width() <= room.width() &&
                         w.dlg->height() <= room.height(),
                     qPrintable(QStringLiteral("%1 x %2 at %3,%4 on %5 x %6")
                                    .arg(w.dlg->width())
                                    .arg(w.dlg->height())
                                    .arg(w.dlg->x())
                                    .arg(w.dlg->y())
                                    .arg(area.width())
                                    .arg(area.height())));
            // On a large screen the window opens as wide as it always has.
            if (!maximised && area.width() >= 1366) QCOMPARE(w.dlg->width(), kMaxDefaultClientWidth);
        }
        QCOMPARE(qobject_cast<QComboBox*>(w.item(IDC_MODEL))->currentText(), QStringLiteral("TX610D"));
        QCOMPARE(qobject_cast<QComboBox*>(w.item(IDC_COM))->currentText(), port.path);
        QStringList cuts = cutControls(*w.dlg);
        cuts << overlapsAndOrder(*w.dlg, language);
        // The chart toolbar shows every button (none behind its overflow arrow).
        if (w.dlg->m_toolbarDlg->width() < w.dlg->m_toolbarDlg->sizeHint().width())
            cuts << QStringLiteral("the chart toolbar needs %1, has %2")
                        .arg(w.dlg->m_toolbarDlg->sizeHint().width())
                        .arg(w.dlg->m_toolbarDlg->width());
        // Every control on the background's panels: none sticks out on the right.
        const double panelsRight = w.dlg->WidthMap().toPixels(kArtPanelsRight);
        for (QWidget* c : w.dlg->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (c->objectName().startsWith(QStringLiteral("IDC_")) && c->isVisible() &&
                c->geometry().right() >= panelsRight)
                cuts << QStringLiteral("%1 ends at %2, the panels at %3")
                            .arg(c->objectName())
                            .arg(c->geometry().right())
                            .arg(panelsRight);
        auto* portBox = qobject_cast<QComboBox*>(w.item(IDC_COM));
        const bool elided = static_cast<CPortPathEdit*>(portBox->lineEdit())->ShownText() != port.path;
        QVERIFY2(elided, "the long path fits: the box's elision is not tried");
        // The usual names: "/dev/ttyS0" everywhere, "/dev/ttyUSB0" too with the skin's
        // slimmer arrow (Qt's own leaves it "…/ttyUSB0" where the box has no more room).
        QStringList usualNames{QStringLiteral("/dev/ttyS0")};
        if (skinned) usualNames << QStringLiteral("/dev/ttyUSB0");
        for (const QString& usual : usualNames) {
            portBox->setEditText(usual);
            const auto* line = static_cast<const CPortPathEdit*>(portBox->lineEdit());
            if (line->ShownText() != usual)
                cuts << QStringLiteral("the port box shows '%1' for '%2' (needs %3, has %4)")
                            .arg(line->ShownText(), usual)
                            .arg(line->fontMetrics().horizontalAdvance(usual))
                            .arg(line->TextRoom());
            cuts << portBoxCuts(*portBox);
        }
        portBox->setEditText(port.path);
        CMyListCtrl& list = *w.dlg->findChild<CMyListCtrl*>();
        CValueTable& table = w.dlg->ValueTable();
        const QString tag = QString::fromLatin1(QTest::currentDataTag());
        for (SensorModel model : {SensorModel::TX610A, SensorModel::TX610D})
            for (AccelUnit unit : {AccelUnit::G, AccelUnit::Mps2})
                for (double acc : {99.999999, 16687.215 * 9.81}) {
                    table.RebuildRows(language, model, unit);
                    table.Refresh(widestReadings(unit, acc), model);
                    for (const QString& cut : cutCells(list, acc > 100))
                        cuts << QStringLiteral("model %1 unit %2 acc %3: %4")
                                    .arg(static_cast<int>(model))
                                    .arg(static_cast<int>(unit))
                                    .arg(acc)
                                    .arg(cut);
                    if (acc < 100)
                        saveShot(*w.dlg, tag + (model == SensorModel::TX610A ? "-acc" : "-vel") +
                                             (unit == AccelUnit::G ? "-g" : "-mps2"));
                }
        app.ExitInstance();
        if (!skinned) QFile::rename(m_sandbox.skinFile() + ".off", m_sandbox.skinFile());
        QVERIFY2(cuts.isEmpty(), qPrintable(cuts.join('\n')));
    }

private:
    Sandbox m_sandbox;
};

int main(int argc, char** argv) {
    const QList<QByteArray> screen = qgetenv("KINETRA_TEST_SCREEN").split('x');
    const bool sized = screen.size() == 2 && screen[0].toInt() > 0 && screen[1].toInt() > 0;
    if (!useOffscreenScreen(1, sized ? screen[0].toInt() : 1920, sized ? screen[1].toInt() : 1080))
        qFatal("cannot describe the offscreen screen");
    QApplication app(argc, argv);
    ClippingTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "clipping_test.moc"
