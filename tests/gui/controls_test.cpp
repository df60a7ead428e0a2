// The custom controls and the pictures: the chart-view button's halves and hover
// overlays, the value list's rows, the chart toolbar's commands and tips.
#include "BmpButton/BmpButton.h"
#include "app/MyListCtrl.h"
#include "app/ToolbarDlg.h"
#include "platform/MessageBox.h"
#include "res/pictures/Pictures.h"

#include <QAction>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QTest>
#include <QToolBar>
#include <QToolTip>

#include <map>

using namespace kinetra;

namespace {

// Drops the alpha byte so a grabbed pixel compares equal to a plain 0xRRGGBB constant, e.g.
// 0xFF1E90FF becomes 0x1E90FF whatever the image format's alpha holds.
QRgb pixel(const QImage& image, int x, int y) {
    return image.pixel(x, y) & 0xFFFFFF;
}

// The colour of a picture stretched to size, at (x, y): what the button shows
// before its overlay.
QRgb scaledPixel(int id, QSize size, int x, int y) {
    // The tests compare these colours exactly, so a match holds only if the button stretches its
    // picture with the same mode (aspect ignored) and the same smooth filter as here.
    const QImage scaled = loadPicture(id).scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return pixel(scaled, x, y);
}

void moveMouse(QWidget* w, int x, int y) {
    // The event carries no held button and a global position mapped from the same point. sendEvent
    // delivers it at once, so hover state such as g_nHoverHalf is already updated when this
    // returns.
    QMouseEvent move(QEvent::MouseMove, QPointF(x, y), w->mapToGlobal(QPointF(x, y)), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &move);
}

void leave(QWidget* w) {
    // A bare Leave event, sent synchronously; the hover test relies on it clearing m_bHover.
    QEvent leaveEvent(QEvent::Leave);
    QCoreApplication::sendEvent(w, &leaveEvent);
}

// Does the area hold a pixel close to colour (text strokes)?
bool holdsColour(const QImage& image, const QRect& area, QColor colour, int tolerance = 60) {
    // QRect's right() and bottom() are inclusive, hence <=. An empty area scans nothing and gives
    // false.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // Sum of the three channel distances, strictly below the tolerance. With 60 against
            // black, (20, 20, 20) sums to 60 and does not count, while (19, 20, 20) does.
            if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                    std::abs(c.blue() - colour.blue()) <
                tolerance)
                return true;
        }
    return false;
}

} // namespace

// Qt Test runs these private slots in declaration order, and feeds each one the rows of the slot
// of the same name ending in _data.
class ControlsTest : public QObject {
    Q_OBJECT

private slots:
    void picturesLoadWithTheirSizes_data();
    void picturesLoadWithTheirSizes();
    void hoverPicturesLeaveTheOtherHalfAlone();

    void hoverHalfFollowsThePointer_data();
    void hoverHalfFollowsThePointer();
    void hoverOverlaySwitchesOnAndBackOnLeave();
    void pressedButtonShowsNoOverlay();
    void selectedHalfFollowsTheChartView();
    void clickReportsTheHoveredHalf();
    void missingPictureDrawsNothing();
    void largeButtonShowsTheWholePicture();

    void listRowsHaveTheSetHeight();
    void listRowColours();

    void toolbarSendsTheCommandOfEachButton();
    void toolbarButtonsFitTheirPlace();
    void toolbarWithoutPicturesReportsTheFailure();
    void toolbarTipsFollowTheState_data();
    void toolbarTipsFollowTheState();
    void toolbarTipRequestsWithoutCommand();
    void toolbarButtonShowsItsTip();
};

void ControlsTest::picturesLoadWithTheirSizes_data() {
    QTest::addColumn<int>("id");
    QTest::addColumn<QSize>("size");
    QTest::newRow("icon") << 128 << QSize(256, 256);
    // The toolbar strip is 13 cells of 18 x 17 pixels side by side: 234 x 17.
    QTest::newRow("toolbar strip") << 186 << QSize(13 * 18, 17);
    QTest::newRow("background Chinese") << 190 << QSize(1830, 1009);
    QTest::newRow("background English") << 192 << QSize(1830, 1009);
    // Ids 194 to 199 are the six chart-view button pictures, each 530 x 30.
    for (int id = 194; id <= 199; ++id)
        QTest::newRow(qPrintable(QString("button %1").arg(id))) << id << QSize(530, 30);
}

void ControlsTest::picturesLoadWithTheirSizes() {
    QFETCH(int, id);
    QFETCH(QSize, size);
    const QImage image = loadPicture(id);
    // On failure the message names the path picturePath gives, so a missing file shows where it
    // was looked for.
    QVERIFY2(!image.isNull(), qPrintable(picturePath(id)));
    QCOMPARE(image.size(), size);
}

void ControlsTest::hoverPicturesLeaveTheOtherHalfAlone() {
    // Combined by AND, white changes nothing: each overlay must be pure white over
    // the half it does not mark, and not over the half it marks.
    struct Overlay {
        int id;
        // The x where the marked half starts in the 530-pixel picture; each half is 265 wide.
        int markedLeft;
    };
    for (const Overlay o : {Overlay{196, 0}, Overlay{199, 265}}) {
        const QImage image = loadPicture(o.id);
        // The unmarked half starts at the other 265 boundary: 265 for overlay 196 (marked from 0),
        // and 0 for overlay 199 (marked from 265).
        const int otherLeft = 265 - o.markedLeft;
        for (int y = 0; y < 30; ++y)
            for (int x = otherLeft; x < otherLeft + 265; ++x)
                QCOMPARE(pixel(image, x, y), QRgb(0xFFFFFF));
        // The middle of the marked half, x = markedLeft + 132, row 15 of 30, must not be white, or
        // the overlay would change nothing there.
        QVERIFY(pixel(image, o.markedLeft + 132, 15) != 0xFFFFFF);
    }
}

namespace {

// A chart-view button of 200 x 20 with the English pictures and a chart view the
// test sets.
struct ButtonFixture {
    CBmpButton button;
    // Read through the source lambda when the button paints, so a test changes the view by
    // assigning this field, with no call to the button.
    int view = 0;
    static constexpr QSize kSize{200, 20};

    ButtonFixture() {
        button.resize(kSize);
        // The button's drawing rectangle is set to the whole widget, so the halves split at x =
        // 100.
        button.m_rcButton = QRect(QPoint(0, 0), kSize);
        button.SetChartViewSource([this] { return view; });
        button.LoadChartViewPictures(1);
        // The hover half is a global shared by every button, so it is reset here; otherwise an
        // earlier test's value would carry into this one.
        g_nHoverHalf = 0;
    }
    QImage shot() { return button.grab().toImage(); }
};

} // namespace

void ControlsTest::hoverHalfFollowsThePointer_data() {
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("x");
    QTest::addColumn<int>("after");
    // Rows 527 to 532 start from the opposite half, so each row proves that the move changed the
    // value. x = 100, half the width, counts as the right half. A point right of the button gives
    // 0, and one left of it leaves the old value.
    QTest::newRow("left edge") << 1 << 0 << 0;
    QTest::newRow("just left of the middle") << 1 << 99 << 0;
    QTest::newRow("exactly the middle") << 0 << 100 << 1;
    QTest::newRow("right edge") << 0 << 199 << 1;
    QTest::newRow("right of the button") << 0 << 200 << 0;
    QTest::newRow("left of the button") << 1 << -3 << 1;
}

void ControlsTest::hoverHalfFollowsThePointer() {
    QFETCH(int, before);
    QFETCH(int, x);
    QFETCH(int, after);
    ButtonFixture f;
    g_nHoverHalf = before;
    moveMouse(&f.button, x, 10);
    QCOMPARE(g_nHoverHalf, after);
    // Hover is set by every move delivered here, including the ones outside the button's 200
    // pixels.
    QVERIFY(f.button.m_bHover);
}

void ControlsTest::hoverOverlaySwitchesOnAndBackOnLeave() {
    ButtonFixture f;
    const QSize size = ButtonFixture::kSize;
    // Points on plain areas of the pictures, away from their texts.
    const QPoint left(10, 3), right(190, 3);
    // Picture 198 is what the button shows at chart view 0 with nothing hovered, as the idle shot
    // checks below.
    const QRgb leftBase = scaledPixel(198, size, left.x(), left.y());
    const QRgb rightBase = scaledPixel(198, size, right.x(), right.y());

    QImage idle = f.shot();
    QCOMPARE(pixel(idle, left.x(), left.y()), leftBase);
    QCOMPARE(pixel(idle, right.x(), right.y()), rightBase);

    // Over the right half: the left-selected picture stays, the right half is ANDed
    // with the right-hover overlay.
    moveMouse(&f.button, 150, 10);
    QImage hoverRight = f.shot();
    QCOMPARE(pixel(hoverRight, left.x(), left.y()), leftBase);
    QCOMPARE(pixel(hoverRight, right.x(), right.y()),
             rightBase & scaledPixel(199, size, right.x(), right.y()));
    // The ANDed colour must differ from the base, or the previous comparison would pass with no
    // overlay drawn.
    QVERIFY(pixel(hoverRight, right.x(), right.y()) != rightBase);

    moveMouse(&f.button, 20, 10);
    QImage hoverLeft = f.shot();
    QCOMPARE(pixel(hoverLeft, left.x(), left.y()), leftBase & scaledPixel(196, size, left.x(), left.y()));
    QCOMPARE(pixel(hoverLeft, right.x(), right.y()), rightBase);

    leave(&f.button);
    QVERIFY(!f.button.m_bHover);
    // After the leave the whole image matches the idle one, so no trace of either overlay remains.
    QCOMPARE(f.shot(), idle);
}

void ControlsTest::pressedButtonShowsNoOverlay() {
    ButtonFixture f;
    const QImage idle = f.shot();
    moveMouse(&f.button, 150, 10);
    // Held down while hovered, the button draws no overlay. Releasing it brings the overlay back
    // because hover is still set.
    f.button.setDown(true);
    QCOMPARE(f.shot(), idle);
    f.button.setDown(false);
    QVERIFY(f.shot() != idle);
}

void ControlsTest::selectedHalfFollowsTheChartView() {
    ButtonFixture f;
    const QSize size = ButtonFixture::kSize;
    f.view = 1;
    QImage spectrum = f.shot();
    // View 1 draws picture 195 across both halves, and it differs from view 0's picture 198.
    QCOMPARE(pixel(spectrum, 10, 3), scaledPixel(195, size, 10, 3));
    QCOMPARE(pixel(spectrum, 190, 3), scaledPixel(195, size, 190, 3));
    QVERIFY(pixel(spectrum, 10, 3) != scaledPixel(198, size, 10, 3));
    // A view that is neither keeps the picture of the last pass.
    f.view = 7;
    // The button caches the picture it drew last, so an unknown view repaints identically.
    QCOMPARE(f.shot(), spectrum);
}

void ControlsTest::clickReportsTheHoveredHalf() {
    ButtonFixture f;
    // halfClicked reports 1 for the right half and 0 for the left, taken from the last pointer
    // move before each click.
    QSignalSpy spy(&f.button, &CBmpButton::halfClicked);
    moveMouse(&f.button, 170, 10);
    f.button.click();
    moveMouse(&f.button, 30, 10);
    f.button.click();
    QCOMPARE(spy.count(), 2);
    QCOMPARE(spy.at(0).at(0).toInt(), 1);
    QCOMPARE(spy.at(1).at(0).toInt(), 0);
}

void ControlsTest::missingPictureDrawsNothing() {
    CBmpButton button;
    button.m_rcButton = QRect(0, 0, 40, 10);
    QImage target(8, 8, QImage::Format_RGB32);
    // An unknown id fails and leaves the target null even though it held a valid 8 x 8 image.
    QVERIFY(!button.LoadScaledBitmap(target, 4242));
    QVERIFY(target.isNull());
    // With the left-on picture cleared, DrawItem has nothing to draw for the idle state.
    button.m_bmpLeftOn = QImage();

    QImage canvas(40, 10, QImage::Format_RGB32);
    canvas.fill(qRgb(1, 2, 3));
    QPainter painter(&canvas);
    button.DrawItem(painter, QRect(0, 0, 40, 10), false, false);
    painter.end();
    // The canvas keeps its fill colour (1, 2, 3), so a missing picture paints nothing at all, not
    // even black.
    QCOMPARE(pixel(canvas, 20, 5), qRgb(1, 2, 3) & 0xFFFFFF);
}

void ControlsTest::largeButtonShowsTheWholePicture() {
    // A maximised window can make the button wider than its 530-pixel pictures; the
    // right half must still be drawn to the end.
    CBmpButton button;
    const QSize size(800, 40);
    button.resize(size);
    button.m_rcButton = QRect(QPoint(0, 0), size);
    button.LoadChartViewPictures(0);
    const QImage shot = button.grab().toImage();
    // At 800 wide, x = 780 lies past the picture's own 530 pixels, and still shows the stretched
    // picture 197.
    QCOMPARE(pixel(shot, 780, 5), scaledPixel(197, size, 780, 5));
    QCOMPARE(pixel(shot, 20, 5), scaledPixel(197, size, 20, 5));
}

namespace {

// A value list of 4 columns and 5 rows with a tinted list background, so that the
// rows that keep it are told apart from the white ones.
struct ListFixture {
    CMyListCtrl list;
    // Odd rows keep this tint, so they can be told apart from the white even rows.
    static constexpr QRgb kListBackground = qRgb(214, 226, 240);

    ListFixture() {
        QPalette palette = list.palette();
        palette.setColor(QPalette::Base, QColor(kListBackground));
        palette.setColor(QPalette::Text, Qt::black);
        list.setPalette(palette);
        list.setColumnCount(4);
        list.setHorizontalHeaderLabels({" Info", " X ", " Y ", " Z "});
        list.setRowCount(5);
        for (int c = 0; c < 4; ++c)
            list.setColumnWidth(c, 80);
        for (int r = 0; r < 5; ++r)
            for (int c = 0; c < 4; ++c)
                list.setItem(r, c, new QTableWidgetItem(c == 0 ? "MMMM" : "8.888"));
        // The row height only takes effect once RemeasureRows is called.
        list.m_nRowHeight = 18;
        list.RemeasureRows();
        list.resize(360, 160);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
    }
    QImage shot() { return list.viewport()->grab().toImage(); }
    // visualRect is in viewport coordinates, the same ones as the viewport grab in shot().
    QRect cell(int row, int column) { return list.visualRect(list.model()->index(row, column)); }
    // A point of the row right of every text.
    QPoint emptySpot(int row) {
        const QRect r = cell(row, 3);
        return QPoint(r.right() - 2, r.center().y());
    }
};

} // namespace

void ControlsTest::listRowsHaveTheSetHeight() {
    CMyListCtrl list;
    list.setColumnCount(2);
    list.setRowCount(5);
    // A tall height and then a very small one, 4, set on rows that already exist; every row must
    // follow each change.
    for (int height : {31, 4}) {
        list.m_nRowHeight = height;
        list.RemeasureRows();
        for (int row = 0; row < list.rowCount(); ++row)
            QCOMPARE(list.rowHeight(row), height);
    }
    // Rows inserted after the measure get the same height (the table rebuilds its rows).
    list.insertRow(0);
    // After the insert at 0 the list holds 6 rows, so index 6 appends a new last row.
    list.insertRow(6);
    QCOMPARE(list.rowHeight(0), 4);
    QCOMPARE(list.rowHeight(6), 4);
}

void ControlsTest::listRowColours() {
    ListFixture f;
    QImage plain = f.shot();
    // Even rows 0, 2 and 4 are painted white, and odd rows 1 and 3 keep the palette's Base tint.
    for (int row : {0, 2, 4})
        QCOMPARE(pixel(plain, f.emptySpot(row).x(), f.emptySpot(row).y()), QRgb(0xFFFFFF));
    for (int row : {1, 3})
        QCOMPARE(pixel(plain, f.emptySpot(row).x(), f.emptySpot(row).y()),
                 ListFixture::kListBackground & 0xFFFFFF);
    QVERIFY(holdsColour(plain, f.cell(0, 0), Qt::black));

    // Selected, but the list neither has the focus nor shows its selection always.
    f.list.selectRow(1);
    f.list.clearFocus();
    QVERIFY(!f.list.hasFocus());
    QImage unfocused = f.shot();
    QCOMPARE(pixel(unfocused, f.emptySpot(1).x(), f.emptySpot(1).y()),
             ListFixture::kListBackground & 0xFFFFFF);

    f.list.SetShowSelectionAlways(true);
    QImage shown = f.shot();
    QCOMPARE(pixel(shown, f.emptySpot(1).x(), f.emptySpot(1).y()), CMyListCtrl::kHighlightFill & 0xFFFFFF);
    QVERIFY(holdsColour(shown, f.cell(1, 0), Qt::white));
    QVERIFY(!holdsColour(shown, f.cell(1, 0), Qt::black, 120));
    // The odd row after the highlighted one is still legible: dark text, not white.
    QVERIFY(holdsColour(shown, f.cell(3, 0), Qt::black));
    // Row 3, the next tinted row, must keep dark text after the highlighted row is drawn.
    QVERIFY(!holdsColour(shown, f.cell(3, 0), Qt::white, 30));

    // The focus highlights the selection without the style.
    f.list.SetShowSelectionAlways(false);
    // Focus needs an active window. qWaitForWindowActive and the polling QTRY wait for the
    // platform before the shot is taken.
    f.list.activateWindow();
    f.list.setFocus();
    QVERIFY(QTest::qWaitForWindowActive(&f.list));
    QTRY_VERIFY(f.list.hasFocus());
    QImage focused = f.shot();
    QCOMPARE(pixel(focused, f.emptySpot(1).x(), f.emptySpot(1).y()), CMyListCtrl::kHighlightFill & 0xFFFFFF);
}

namespace {

struct ToolbarFixture {
    CToolbarDlg toolbar;
    // The flag source answers true for any command not in the map.
    std::map<int, bool> flags; // flag per command; missing: set

    explicit ToolbarFixture(int language = 1) : toolbar(language) {
        toolbar.resize(400, 24);
        toolbar.SetFlagSource([this](int command) {
            const auto it = flags.find(command);
            return it == flags.end() || it->second;
        });
        // OnInitDialog builds m_toolBar, which the toolbar tests then read.
        QVERIFY(toolbar.OnInitDialog());
    }
    QString tip(int id) {
        QString text;
        // OnToolTipText returning false shows up as "<no tip>", so a missing tip can be compared
        // as text.
        return toolbar.OnToolTipText(id, text) ? text : QStringLiteral("<no tip>");
    }
};

} // namespace

void ControlsTest::toolbarSendsTheCommandOfEachButton() {
    ToolbarFixture f;
    QVERIFY(f.toolbar.m_toolBar);
    const QList<QAction*> actions = f.toolbar.m_toolBar->actions();
    // Twelve actions, one per button, though the picture strip has 13 cells.
    QCOMPARE(actions.size(), 12);
    QSignalSpy spy(&f.toolbar, &CToolbarDlg::command);
    for (QAction* action : actions) {
        auto* button = f.toolbar.m_toolBar->widgetForAction(action);
        QVERIFY(button);
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // The commands follow the buttons' left-to-right order, not numeric order: 32781 comes third
    // and 32782 ninth.
    const QList<int> expected = {32771, 32772, 32781, 32773, 32774, 32780,
                                 32775, 32776, 32782, 32777, 32778, 32779};
    QCOMPARE(spy.count(), expected.size());
    for (int i = 0; i < expected.size(); ++i)
        QCOMPARE(spy.at(i).at(0).toInt(), expected[i]);
    // Every button shows its own picture of the strip.
    for (QAction* action : actions)
        QVERIFY(!action->icon().isNull());
}

void ControlsTest::toolbarButtonsFitTheirPlace() {
    // The place above the chart is 175 x 11 dialog units: about 262 x 22 pixels with
    // a small dialog font. No button may fall into the bar's overflow menu.
    ToolbarFixture f;
    f.toolbar.resize(262, 22);
    f.toolbar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.toolbar));
    for (QAction* action : f.toolbar.m_toolBar->actions()) {
        QWidget* button = f.toolbar.m_toolBar->widgetForAction(action);
        QVERIFY(button->isVisible());
        // The bottom-right corner of each button, mapped into the toolbar, must lie inside the
        // toolbar's own rectangle.
        QVERIFY(f.toolbar.rect().contains(button->mapTo(&f.toolbar, button->rect().bottomRight())));
    }
}

void ControlsTest::toolbarWithoutPicturesReportsTheFailure() {
    // The recorder captures message boxes instead of showing them, so the failure text and type
    // can be checked.
    MessageBoxRecorder boxes;
    CToolbarDlg toolbar(1);
    QVERIFY(!toolbar.CreateToolbar(QImage()));
    QVERIFY(!toolbar.m_toolBar);
    QCOMPARE(boxes.calls().size(), std::size_t(1));
    QCOMPARE(boxes.calls()[0].text, QStringLiteral("Failed to create the toolbar!"));
    QCOMPARE(boxes.calls()[0].type, unsigned(MB_OK));
    // A strip too short for twelve buttons fails the same way.
    QVERIFY(!toolbar.CreateToolbar(loadPicture(186).copy(0, 0, 11 * 18, 17)));
    QCOMPARE(boxes.calls().size(), std::size_t(2));
}

void ControlsTest::toolbarTipsFollowTheState_data() {
    QTest::addColumn<int>("language");
    QTest::addColumn<int>("command");
    QTest::addColumn<bool>("flag");
    QTest::addColumn<QString>("tip");
    // Flag true is also the fixture's default. For the cross-hair and rulers, true gives "Enable"
    // and false "Disable"; for the axes and data series, true gives "Disable" or "Hide".
    QTest::newRow("start") << 1 << 32771 << true << "Start drawing";
    QTest::newRow("stop") << 1 << 32772 << false << "Stop drawing";
    QTest::newRow("show mouse") << 1 << 32781 << true << "Show mouse";
    QTest::newRow("cross-hair off") << 1 << 32773 << true << "Enable cross-hair cursor";
    QTest::newRow("cross-hair on") << 1 << 32773 << false << "Disable cross-hair cursor";
    QTest::newRow("h ruler off") << 1 << 32774 << true << "Enable X-axis ruler";
    QTest::newRow("h ruler on") << 1 << 32774 << false << "Disable X-axis ruler";
    QTest::newRow("v ruler off") << 1 << 32780 << true << "Enable Y-axis ruler";
    QTest::newRow("v ruler on") << 1 << 32780 << false << "Disable Y-axis ruler";
    QTest::newRow("bottom axis shown") << 1 << 32775 << true << "Disable abscissa axis";
    QTest::newRow("bottom axis hidden") << 1 << 32775 << false << "Enable abscissa axis";
    QTest::newRow("left axis shown") << 1 << 32776 << true << "Disable ordinates axis";
    QTest::newRow("left axis hidden") << 1 << 32776 << false << "Enable ordinates axis";
    QTest::newRow("save") << 1 << 32782 << true << "Generate picture";
    QTest::newRow("X shown") << 1 << 32777 << true << "Hide X data";
    QTest::newRow("X hidden") << 1 << 32777 << false << "Show X data";
    QTest::newRow("Y shown") << 1 << 32778 << true << "Hide Y data";
    QTest::newRow("Y hidden") << 1 << 32778 << false << "Show Y data";
    QTest::newRow("Z shown") << 1 << 32779 << true << "Hide Z data";
    QTest::newRow("Z hidden") << 1 << 32779 << false << "Show Z data";
    QTest::newRow("Chinese cross-hair on") << 0 << 32773 << false << "关闭十字光标";
    QTest::newRow("Chinese Z hidden") << 0 << 32779 << false << "显示Z轴数据";
}

void ControlsTest::toolbarTipsFollowTheState() {
    QFETCH(int, language);
    QFETCH(int, command);
    QFETCH(bool, flag);
    QFETCH(QString, tip);
    ToolbarFixture f(language);
    f.flags[command] = flag;
    QCOMPARE(f.tip(command), tip);
    // The tip is looked up at each request, so it follows a change of state.
    f.flags[command] = !flag;
    // Only commands whose two tip strings differ are checked for a change; for the others both
    // states give the same text.
    if (toolbarTipString(command, true) != toolbarTipString(command, false)) QVERIFY(f.tip(command) != tip);
}

void ControlsTest::toolbarTipRequestsWithoutCommand() {
    ToolbarFixture f;
    QCOMPARE(f.tip(0), QStringLiteral("<no tip>"));
    // This call sets the remembered tip that the unknown id below repeats.
    QCOMPARE(f.tip(32782), QStringLiteral("Generate picture"));
    // An id of no toolbar command gives the last tip again.
    QCOMPARE(f.tip(1000), QStringLiteral("Generate picture"));
}

void ControlsTest::toolbarButtonShowsItsTip() {
    ToolbarFixture f;
    f.toolbar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&f.toolbar));
    // Action 3 is the fourth button, command 32773, the cross-hair.
    QWidget* crossHair = f.toolbar.m_toolBar->widgetForAction(f.toolbar.m_toolBar->actions().at(3));
    // The same help event is sent twice. The second tip differs only because the flag changed
    // between the two sends.
    QHelpEvent request(QEvent::ToolTip, QPoint(5, 5), crossHair->mapToGlobal(QPoint(5, 5)));
    QCoreApplication::sendEvent(crossHair, &request);
    QTRY_COMPARE(QToolTip::text(), QStringLiteral("Enable cross-hair cursor"));
    f.flags[32773] = false;
    QCoreApplication::sendEvent(crossHair, &request);
    // QTRY polls until the tooltip shows the new text.
    QTRY_COMPARE(QToolTip::text(), QStringLiteral("Disable cross-hair cursor"));
    // Hidden here, so the tip does not stay on screen into later tests or the grab below.
    QToolTip::hideText();
    // The window around the bar is white.
    const QImage shot = f.toolbar.grab().toImage();
    // A pixel two in from the bottom-right corner, which lies in the window around the bar.
    QCOMPARE(pixel(shot, shot.width() - 2, shot.height() - 2), QRgb(0xFFFFFF));
}

// Builds the application object the widgets need, then runs every private slot of ControlsTest.
QTEST_MAIN(ControlsTest)
#include "controls_test.moc"
