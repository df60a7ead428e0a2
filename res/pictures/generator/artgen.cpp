// kinetra-artgen: draws the program's pictures and writes them as PNG files into the
// folder given on its command line (res/pictures/ in the source tree):
//   128.png          program icon
//   186.png          toolbar strip
//   190.png 192.png  main window backgrounds (Chinese, English)
//   194.png .. 199.png  chart-view button pictures
// Run it offscreen: QT_QPA_PLATFORM=offscreen kinetra-artgen res/pictures
//
// With --icons it draws the program's icon for the desktop instead, once at each
// size of the hicolor icon theme (kinetra-16.png .. kinetra-256.png), into the
// folder given (package/icons/ in the source tree):
//   QT_QPA_PLATFORM=offscreen kinetra-artgen --icons package/icons
//
// The backgrounds are stretched over the whole client area of the main window, so
// their panels are placed in dialog units of the window (678 x 330) scaled to the
// picture. Labels and radio buttons are drawn transparent with black text over the
// picture: everything behind controls stays light and plain.
#include "res/WindowArt.h"

#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QRectF>

#include <cmath>
#include <cstdio>
#include <functional>
#include <numbers>

namespace {

// Calm palette: light blue-grey ground, near-white panels, one teal-blue accent.
const QColor kGroundTop(236, 241, 245);
const QColor kGroundBottom(226, 233, 239);
const QColor kPanel(250, 252, 253);
const QColor kPanelBorder(196, 208, 218);
const QColor kAccent(47, 111, 143);
const QColor kAccentDark(31, 79, 102);
const QColor kInk(44, 62, 80);
const QColor kMuted(120, 138, 152);
const QColor kCurveX(255, 0, 0);
const QColor kCurveY(0, 139, 0);
const QColor kCurveZ(0, 0, 0);
const QColor kCrossHair(85, 85, 85);
const QColor kSienna(160, 82, 45);

constexpr int kBackgroundWidth = 1830, kBackgroundHeight = 1009;
constexpr double kDialogWidth = 678, kDialogHeight = 330; // dialog units of the main window

// A rectangle in dialog units of the main window, in picture pixels.
QRectF dlu(double x, double y, double w, double h) {
    const double sx = kBackgroundWidth / kDialogWidth, sy = kBackgroundHeight / kDialogHeight;
    return QRectF(x * sx, y * sy, w * sx, h * sy);
}

bool save(const QImage& image, const QString& folder, int id) {
    const QString path = QDir(folder).filePath(QString::number(id) + ".png");
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s %dx%d\n", qPrintable(path), image.width(), image.height());
    return true;
}

// One sine period or more across r, amplitude a fraction of r's height.
QPainterPath wave(const QRectF& r, double periods, double amplitude, double phase = 0) {
    QPainterPath path;
    const int steps = 120;
    for (int i = 0; i <= steps; ++i) {
        const double t = double(i) / steps;
        const double x = r.left() + t * r.width();
        const double y = r.center().y() -
                         amplitude * r.height() / 2 * std::sin(2 * std::numbers::pi * periods * t + phase);
        if (i == 0)
            path.moveTo(x, y);
        else
            path.lineTo(x, y);
    }
    return path;
}

void panel(QPainter& p, const QRectF& r) {
    const double radius = 10;
    // soft shadow
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 14));
    p.drawRoundedRect(r.translated(0, 3), radius, radius);
    p.setBrush(kPanel);
    p.setPen(QPen(kPanelBorder, 2));
    p.drawRoundedRect(r, radius, radius);
}

// The help markers are empty labels that show a tip: a small "?" disc marks them.
void helpMarker(QPainter& p, const QRectF& cell) {
    const double d = std::min(cell.width(), cell.height()) * 0.95;
    const QRectF disc(cell.center().x() - d / 2, cell.center().y() - d / 2, d, d);
    p.setPen(QPen(kAccent, 2));
    p.setBrush(QColor(232, 241, 246));
    p.drawEllipse(disc);
    QFont f("Liberation Sans");
    f.setPixelSize(int(d * 0.72));
    f.setBold(true);
    p.setFont(f);
    p.setPen(kAccent);
    p.drawText(disc, Qt::AlignCenter, "?");
}

// The product mark of the icon and the window: a teal tile with a small chart card
// carrying the three axis curves.
void productMark(QPainter& p, const QRectF& r) {
    const double s = r.width();
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, QColor(62, 134, 168));
    g.setColorAt(1, kAccentDark);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(r, s * 0.2, s * 0.2);
    const QRectF card = r.adjusted(s * 0.14, s * 0.17, -s * 0.14, -s * 0.17);
    p.setBrush(QColor(250, 252, 253));
    p.drawRoundedRect(card, s * 0.06, s * 0.06);
    const QRectF plot = card.adjusted(s * 0.06, s * 0.07, -s * 0.05, -s * 0.07);
    p.setPen(QPen(QColor(180, 192, 202), std::max(1.0, s * 0.018)));
    p.drawLine(plot.bottomLeft(), plot.topLeft());
    p.drawLine(plot.bottomLeft(), plot.bottomRight());
    const QRectF curves = plot.adjusted(s * 0.03, 0, 0, -s * 0.03);
    const double w = std::max(1.5, s * 0.035);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kCurveZ, w, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(wave(curves.adjusted(0, curves.height() * 0.35, 0, 0), 2.0, 0.35, 1.2));
    p.setPen(QPen(kCurveY, w, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(wave(curves.adjusted(0, curves.height() * 0.15, 0, -curves.height() * 0.2), 1.5, 0.45, 0.4));
    p.setPen(QPen(kCurveX, w, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(wave(curves.adjusted(0, 0, 0, -curves.height() * 0.4), 2.5, 0.5));
}

// The sizes at which desktops look the icon up in the hicolor theme.
constexpr int kDesktopIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};

// The program's icon drawn at one size (not scaled down from a larger picture), with
// the same margin as the window's icon.
QImage desktopIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const double margin = size / 32.0;
    productMark(p, QRectF(margin, margin, size - 2 * margin, size - 2 * margin));
    return image;
}

// The window's icon, 256 x 256.
QImage icon() {
    return desktopIcon(256);
}

bool saveDesktopIcons(const QString& folder) {
    for (int size : kDesktopIconSizes) {
        const QString path = QDir(folder).filePath(QStringLiteral("kinetra-%1.png").arg(size));
        const QImage image = desktopIcon(size);
        if (!image.save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return false;
        }
        std::printf("%s %dx%d\n", qPrintable(path), image.width(), image.height());
    }
    return true;
}

// A small globe: the link to the maker's web page sits over it.
void globe(QPainter& p, const QRectF& r) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(kAccent, 2.2));
    p.drawEllipse(r);
    p.drawEllipse(r.adjusted(r.width() * 0.28, 0, -r.width() * 0.28, 0));
    p.drawLine(QPointF(r.center().x(), r.top()), QPointF(r.center().x(), r.bottom()));
    p.drawLine(QPointF(r.left(), r.center().y()), QPointF(r.right(), r.center().y()));
    const double dy = r.height() * 0.25;
    p.drawLine(QPointF(r.left() + r.width() * 0.07, r.center().y() - dy),
               QPointF(r.right() - r.width() * 0.07, r.center().y() - dy));
    p.drawLine(QPointF(r.left() + r.width() * 0.07, r.center().y() + dy),
               QPointF(r.right() - r.width() * 0.07, r.center().y() + dy));
}

QImage background() {
    QImage image(kBackgroundWidth, kBackgroundHeight, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient ground(0, 0, 0, kBackgroundHeight);
    ground.setColorAt(0, kGroundTop);
    ground.setColorAt(1, kGroundBottom);
    p.fillRect(image.rect(), ground);

    // Header: a faint trace of a vibration along a slim band, kept clear of the
    // language radios below it on the right.
    const QRectF header = dlu(0, 0, kDialogWidth, 18);
    p.fillRect(header, QColor(246, 249, 251));
    p.fillRect(QRectF(0, header.bottom() - 3, kBackgroundWidth, 3), kAccent);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(214, 226, 234), 3));
    p.drawPath(wave(dlu(24, 3, 630, 11), 16, 0.55));
    p.setPen(QPen(QColor(224, 233, 240), 2));
    p.drawPath(wave(dlu(24, 3, 630, 11), 25, 0.3, 1.1));
    // The product mark in the free corner left of the connection panel.
    const QRectF corner = dlu(16, 36, 76, 44);
    const double side = corner.height() * 0.8;
    productMark(p, QRectF(corner.center().x() - side / 2, corner.center().y() - side / 2, side, side));

    // Connection, device, device settings and data saving, each with its help marker.
    panel(p, dlu(95, 36, 135, 44));
    panel(p, dlu(232, 36, 181, 44));
    panel(p, dlu(415, 36, 144, 44));
    constexpr double right = kinetra::kArtPanelsRight;
    panel(p, dlu(561, 36, right - 561, 44));
    // Chart with its view button, cursor readouts and toolbar; values and trace.
    panel(p, dlu(16, 82, 511, 177));
    panel(p, dlu(529, 82, right - 529, 212));
    p.setPen(QPen(kPanelBorder, 2));
    p.drawLine(dlu(533, 163.5, right - 537, 0).topLeft(), dlu(533, 163.5, right - 537, 0).topRight());
    // Status row: output rate, miscount, unit and draw length.
    panel(p, dlu(16, 264, 511, 30));

    // The toolbar window is white; a hairline frames its place.
    p.setPen(QPen(kPanelBorder, 1.5));
    p.setBrush(Qt::white);
    p.drawRoundedRect(dlu(342, 96, 177, 13), 4, 4);

    for (const auto& [x, y] :
         {std::pair{220, 38}, {548, 38}, {402, 38}, {646, 38}, {646, 85}, {646, 165}, {518, 85}})
        helpMarker(p, dlu(x, y, 8, 8));

    // Footer with the link area to the maker's web page.
    const QRectF footer = dlu(0, 300, kDialogWidth, 30);
    p.fillRect(QRectF(0, footer.top(), kBackgroundWidth, 2), kPanelBorder);
    const QRectF link = dlu(303, 315, 79, 11);
    const double g = link.height() * 0.8;
    globe(p, QRectF(link.center().x() - g / 2, link.center().y() - g / 2, g, g));
    return image;
}

QFont buttonFont(bool chinese) {
    QFont f(chinese ? "Noto Sans CJK SC" : "Liberation Sans");
    f.setPixelSize(chinese ? 24 : 23);
    f.setBold(true);
    return f;
}

// Chart-view button: two halves of 265 x 30, the selected one filled with the accent.
QImage viewButton(bool leftSelected, bool chinese) {
    QImage image(530, 30, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRect halves[2] = {QRect(0, 0, 265, 30), QRect(265, 0, 265, 30)};
    const char* texts[2][2] = {{"Waveform", "Spectrum"}, {"波形", "频谱"}};
    p.setFont(buttonFont(chinese));
    for (int half = 0; half < 2; ++half) {
        const bool selected = (half == 0) == leftSelected;
        p.fillRect(halves[half], selected ? kAccent : QColor(241, 244, 246));
        p.setPen(selected ? QColor(Qt::white) : kInk);
        p.drawText(halves[half], Qt::AlignCenter, QString::fromUtf8(texts[chinese ? 1 : 0][half]));
    }
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(QColor(143, 163, 178), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRect(0, 0, 529, 29));
    p.drawLine(265, 0, 265, 29);
    return image;
}

// Hover overlay, combined with the shown picture by bitwise AND: white (no change)
// outside the hovered half; over it a faint tint that darkens slightly and a bar
// along the bottom edge.
QImage hoverOverlay(int half) {
    QImage image(530, 30, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    const QRect r(half * 265, 0, 265, 30);
    p.fillRect(r, QColor(0xE8, 0xF0, 0xF8));
    p.fillRect(QRect(r.left() + 1, 26, r.width() - 2, 3), QColor(0x4F, 0x8F, 0xBF));
    return image;
}

// The toolbar pictures, 18 x 17 each, on white (the transparent colour).
using IconPainter = std::function<void(QPainter&)>;

void arrowHead(QPainter& p, QPointF tip, QPointF dir, double size) {
    const QPointF n(-dir.y(), dir.x());
    QPolygonF head;
    head << tip << tip - dir * size + n * size * 0.6 << tip - dir * size - n * size * 0.6;
    p.drawPolygon(head);
}

QImage toolbarStrip() {
    const std::vector<IconPainter> icons = {
        // start drawing
        [](QPainter& p) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(46, 139, 87));
            p.drawPolygon(QPolygonF({QPointF(5, 3), QPointF(15, 8.5), QPointF(5, 14)}));
        },
        // stop drawing
        [](QPainter& p) {
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(192, 57, 43));
            p.drawRoundedRect(QRectF(4, 3.5, 10, 10), 1.5, 1.5);
        },
        // show mouse
        [](QPainter& p) {
            p.setPen(QPen(kInk, 1.1));
            p.setBrush(QColor(214, 222, 228));
            p.drawPolygon(QPolygonF({QPointF(5, 2), QPointF(5, 14), QPointF(8, 11), QPointF(10.5, 15.5),
                                     QPointF(12.3, 14.6), QPointF(9.8, 10.2), QPointF(13.5, 10)}));
        },
        // cross-hair cursor
        [](QPainter& p) {
            p.setPen(QPen(kCrossHair, 1.3));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QPointF(9, 8.5), 4.5, 4.5);
            p.drawLine(QPointF(9, 1), QPointF(9, 16));
            p.drawLine(QPointF(1.5, 8.5), QPointF(16.5, 8.5));
        },
        // horizontal ruler on the left axis
        [](QPainter& p) {
            p.setPen(QPen(kInk, 1.2));
            p.drawLine(QPointF(2.5, 1.5), QPointF(2.5, 15.5));
            p.setPen(QPen(kSienna, 1.6));
            p.drawLine(QPointF(2.5, 9), QPointF(16.5, 9));
            p.setPen(Qt::NoPen);
            p.setBrush(kSienna);
            arrowHead(p, QPointF(10, 2), QPointF(0, -1), 3.2);
            arrowHead(p, QPointF(10, 16), QPointF(0, 1), 3.2);
        },
        // vertical ruler on the bottom axis
        [](QPainter& p) {
            p.setPen(QPen(kInk, 1.2));
            p.drawLine(QPointF(1.5, 15), QPointF(16.5, 15));
            p.setPen(QPen(kSienna, 1.6));
            p.drawLine(QPointF(9, 1.5), QPointF(9, 15));
            p.setPen(Qt::NoPen);
            p.setBrush(kSienna);
            arrowHead(p, QPointF(1.5, 7), QPointF(-1, 0), 3.2);
            arrowHead(p, QPointF(16.5, 7), QPointF(1, 0), 3.2);
        },
        // bottom axis
        [](QPainter& p) {
            p.setPen(QPen(QColor(178, 190, 200), 1.2));
            p.drawLine(QPointF(3, 2), QPointF(3, 13));
            p.setPen(QPen(kAccent, 2));
            p.drawLine(QPointF(2, 13.5), QPointF(16.5, 13.5));
            for (double x : {6.0, 10.0, 14.0})
                p.drawLine(QPointF(x, 13.5), QPointF(x, 16));
        },
        // left axis
        [](QPainter& p) {
            p.setPen(QPen(QColor(178, 190, 200), 1.2));
            p.drawLine(QPointF(5, 14), QPointF(16, 14));
            p.setPen(QPen(kAccent, 2));
            p.drawLine(QPointF(4.5, 1.5), QPointF(4.5, 15));
            for (double y : {3.5, 7.5, 11.5})
                p.drawLine(QPointF(1.5, y), QPointF(4.5, y));
        },
        // save picture: a camera
        [](QPainter& p) {
            p.setPen(QPen(kAccentDark, 1.2));
            p.setBrush(QColor(200, 222, 234));
            p.drawRoundedRect(QRectF(1.5, 5, 15, 9.5), 1.5, 1.5);
            p.drawRect(QRectF(6, 3, 6, 2));
            p.setBrush(Qt::white);
            p.drawEllipse(QPointF(9, 9.7), 3, 3);
            p.setBrush(kAccentDark);
            p.drawEllipse(QPointF(9, 9.7), 1.2, 1.2);
        },
        // X, Y and Z curves in their chart colours
        [](QPainter& p) {
            p.setPen(QPen(kCurveX, 1.8, Qt::SolidLine, Qt::RoundCap));
            p.drawPath(wave(QRectF(1.5, 3, 15, 11), 1.5, 0.9));
        },
        [](QPainter& p) {
            p.setPen(QPen(kCurveY, 1.8, Qt::SolidLine, Qt::RoundCap));
            p.drawPath(wave(QRectF(1.5, 3, 15, 11), 1.5, 0.9));
        },
        [](QPainter& p) {
            p.setPen(QPen(kCurveZ, 1.8, Qt::SolidLine, Qt::RoundCap));
            p.drawPath(wave(QRectF(1.5, 3, 15, 11), 1.5, 0.9));
        },
        // spare: a small bar chart
        [](QPainter& p) {
            p.setPen(Qt::NoPen);
            p.setBrush(kAccent);
            p.drawRect(QRectF(3, 9, 3, 6));
            p.drawRect(QRectF(7.5, 4, 3, 11));
            p.drawRect(QRectF(12, 7, 3, 8));
        },
    };
    QImage image(18 * int(icons.size()), 17, QImage::Format_RGB32);
    image.fill(Qt::white);
    for (std::size_t i = 0; i < icons.size(); ++i) {
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(18.0 * double(i), 0);
        p.setClipRect(QRect(0, 0, 18, 17));
        icons[i](p);
    }
    return image;
}

} // namespace

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const bool icons = argc == 3 && QByteArray(argv[1]) == "--icons";
    if (argc != 2 && !icons) {
        std::fprintf(stderr,
                     "usage: kinetra-artgen OUTPUT-FOLDER\n       kinetra-artgen --icons OUTPUT-FOLDER\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[argc - 1]);
    QDir().mkpath(out);
    if (icons) return saveDesktopIcons(out) ? 0 : 1;
    const QImage bg = background();
    bool ok = save(icon(), out, 128) && save(toolbarStrip(), out, 186) && save(bg, out, 190) &&
              save(bg, out, 192) && save(viewButton(false, true), out, 194) &&
              save(viewButton(false, false), out, 195) && save(hoverOverlay(0), out, 196) &&
              save(viewButton(true, true), out, 197) && save(viewButton(true, false), out, 198) &&
              save(hoverOverlay(1), out, 199);
    return ok ? 0 : 1;
}
