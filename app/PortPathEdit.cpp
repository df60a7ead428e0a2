#include "app/PortPathEdit.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

namespace {
// The room QLineEdit keeps free left and right of its text.
constexpr int kLineMargin = 2;
} // namespace

QRect CPortPathEdit::TextRect() const {
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    const QRect contents = style()->subElementRect(QStyle::SE_LineEditContents, &panel, this);
    return contents.marginsRemoved(textMargins()).adjusted(kLineMargin, 0, -kLineMargin, 0);
}

int CPortPathEdit::TextRoom() const {
    return TextRect().width();
}

QString CPortPathEdit::ShownText() const {
    if (hasFocus()) return text();
    // Eliding measures with fractional advances, whole characters are drawn with
    // rounded ones: a pixel over is taken off the room again, so the end shown is whole.
    const QFontMetrics fm = fontMetrics();
    const int room = TextRoom();
    QString shown = fm.elidedText(text(), Qt::ElideLeft, room);
    for (int less = 1; fm.horizontalAdvance(shown) > room && less < room; ++less)
        shown = fm.elidedText(text(), Qt::ElideLeft, room - less);
    return shown;
}

void CPortPathEdit::paintEvent(QPaintEvent* event) {
    const QString shown = ShownText();
    if (shown == text()) {
        QLineEdit::paintEvent(event);
        return;
    }
    QPainter p(this);
    QStyleOptionFrame panel;
    initStyleOption(&panel);
    style()->drawPrimitive(QStyle::PE_PanelLineEdit, &panel, &p, this);
    const QRect r = TextRect();
    p.setClipRect(r);
    p.setFont(font());
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
    p.drawText(r, static_cast<int>(Qt::AlignLeft | Qt::AlignVCenter), shown);
}
