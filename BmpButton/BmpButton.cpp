#include "BmpButton/BmpButton.h"

#include "res/pictures/Pictures.h"

#include <QDebug>
#include <QMouseEvent>
#include <QPainter>

int g_nHoverHalf = 0;

ChartViewPictures chartViewPictures(int language) {
    if (language == 1) return {198, 195, 196, 199};
    return {197, 194, 196, 199};
}

CBmpButton::CBmpButton(QWidget* parent) : QPushButton(parent), m_pShown(&m_bmpLeftOn) {
    // Mouse moves must arrive without a pressed button, so that the hover half follows
    // the pointer; leaving the button arrives as a leave event.
    setMouseTracking(true);
    connect(this, &QAbstractButton::clicked, this, [this] { emit halfClicked(g_nHoverHalf); });
}

CBmpButton::~CBmpButton() = default;

bool CBmpButton::LoadBitmaps(int normal, int pressed, int focus, int disabled) {
    auto load = [](int id) { return id != 0 ? kinetra::loadPicture(id) : QImage(); };
    m_bmpNormal = load(normal);
    m_bmpPressed = load(pressed);
    m_bmpFocus = load(focus);
    m_bmpDisabled = load(disabled);
    update();
    return !m_bmpNormal.isNull();
}

bool CBmpButton::LoadScaledBitmap(QImage& target, int id) {
    target = QImage();
    const QImage source = kinetra::loadPicture(id);
    if (source.isNull()) {
        qDebug().noquote() << "Failed to load bitmap.";
        return false;
    }
    // A button larger than the picture still gets all of it: the target grows to the
    // button's size instead of cutting the stretched picture off.
    target = QImage(source.size().expandedTo(m_rcButton.size()), QImage::Format_RGB32);
    target.fill(Qt::white);
    QPainter painter(&target);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(QPoint(0, 0), m_rcButton.size()), source);
    return true;
}

bool CBmpButton::LoadChartViewPictures(int language) {
    const ChartViewPictures ids = chartViewPictures(language);
    bool ok = LoadBitmaps(ids.leftOn, ids.leftOn, ids.hoverRight, ids.leftOn);
    ok = LoadScaledBitmap(m_bmpLeftOn, ids.leftOn) && ok;
    ok = LoadScaledBitmap(m_bmpRightOn, ids.rightOn) && ok;
    ok = LoadScaledBitmap(m_bmpHoverLeft, ids.hoverLeft) && ok;
    ok = LoadScaledBitmap(m_bmpHoverRight, ids.hoverRight) && ok;
    update();
    return ok;
}

void CBmpButton::SetChartViewSource(std::function<int()> chartView) {
    m_chartView = std::move(chartView);
    update();
}

void CBmpButton::DrawItem(QPainter& dc, const QRect& rcItem, bool pressed, bool disabled) {
    const int view = m_chartView ? m_chartView() : 0;
    if (view == 0)
        m_pShown = &m_bmpLeftOn;
    else if (view == 1)
        m_pShown = &m_bmpRightOn;
    if (m_pShown->isNull()) return;

    // The pass is composed off screen, so that the AND works alike on every device.
    QImage face(rcItem.size(), QImage::Format_RGB32);
    face.fill(Qt::white);
    QPainter painter(&face);
    painter.drawImage(QPoint(0, 0), *m_pShown, QRect(QPoint(0, 0), rcItem.size()));

    // While pressed, the picture is combined with itself: no visible change.
    const QImage* overlay = m_pShown;
    if (pressed && !m_bmpPressed.isNull())
        overlay = m_pShown;
    else if (disabled && !m_bmpDisabled.isNull())
        overlay = &m_bmpDisabled;
    else if (m_bHover && !m_bmpFocus.isNull())
        overlay = g_nHoverHalf == 0 ? &m_bmpHoverLeft : &m_bmpHoverRight;
    m_pShown = overlay;

    painter.setCompositionMode(QPainter::RasterOp_SourceAndDestination);
    painter.drawImage(QPoint(0, 0), *overlay, QRect(QPoint(0, 0), rcItem.size()));
    painter.end();
    dc.drawImage(rcItem.topLeft(), face);
}

void CBmpButton::paintEvent(QPaintEvent*) {
    QPainter dc(this);
    DrawItem(dc, rect(), isDown(), !isEnabled());
}

void CBmpButton::mouseMoveEvent(QMouseEvent* event) {
    // Positions left of the button (possible while the button holds the mouse) are
    // huge when taken unsigned and so change nothing, like those right of it.
    const auto w = static_cast<unsigned>(m_rcButton.width());
    const auto x = static_cast<unsigned>(static_cast<int>(event->position().x()));
    if (x < w / 2)
        g_nHoverHalf = 0;
    else if (x < w)
        g_nHoverHalf = 1;
    m_bHover = true;
    update();
    QPushButton::mouseMoveEvent(event);
}

void CBmpButton::leaveEvent(QEvent* event) {
    m_bHover = false;
    update();
    QPushButton::leaveEvent(event);
}
