// The pictures of the window, drawn in code.
#include "AboutPicture.h"

#include <QFont>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace {

// Paints two images with QPainter from constants alone. DrawAboutPicture calls DrawPanel twice
// with different tops, and DrawPanel puts a panel together from the plug, cable, ear, eye and font
// helpers. The plugs have to be drawn before the cable, because DrawPlug returns the points the
// cable hangs between. DrawWindowIcon uses none of these helpers and works in a square of 32 units
// scaled to the requested size. The shape helpers save and restore the painter, while DrawPanel
// leaves its own pen, brush and font set.
constexpr int PanelHeight = 176;
// The lower panel leaves the picture's last rows free: the build date stands over them.
constexpr int LowerPanelTop = PanelHeight + 2;

// A plug seen from the side: a rounded body, two prongs on the side it points to, a strain relief
// on the other side where the cable leaves. Returns the point where the cable leaves.
QPointF DrawPlug(QPainter& p, QPointF centre, bool pointsLeft, const QColor& body) {
    // One sign mirrors the whole plug: with -1 the prongs are centred 28 left of the centre and
    // the relief 26 right of it.
    const double dir = pointsLeft ? -1.0 : 1.0;
    p.save();
    p.setPen(QPen(body.darker(160), 1.5));
    // Prongs.
    p.setBrush(QColor(0xC8, 0xC8, 0xC8));
    for (double dy : {-6.0, 4.0}) {
        QRectF prong(0, 0, 14, 3.5);
        // The prongs start at the body's edge: 28 less half their length of 14 is 21, half the
        // body's width. Adding 1 to dy puts their centres at -5 and +5, even about the middle.
        prong.moveCenter(QPointF(centre.x() + dir * 28, centre.y() + dy + 1));
        p.drawRoundedRect(prong, 1, 1);
    }
    // Body with a light top edge.
    QRectF bodyRect(0, 0, 42, 30);
    bodyRect.moveCenter(centre);
    QLinearGradient shade(bodyRect.topLeft(), bodyRect.bottomLeft());
    shade.setColorAt(0, body.lighter(135));
    shade.setColorAt(1, body.darker(115));
    p.setBrush(shade);
    p.drawRoundedRect(bodyRect, 6, 6);
    // Grip ribs.
    p.setPen(QPen(body.darker(140), 1.2));
    for (int i = -1; i <= 1; ++i) {
        const double x = centre.x() + i * 7;
        p.drawLine(QPointF(x, centre.y() - 8), QPointF(x, centre.y() + 8));
    }
    // Strain relief.
    p.setPen(QPen(QColor(0x30, 0x30, 0x30), 1));
    p.setBrush(QColor(0x45, 0x45, 0x45));
    QRectF relief(0, 0, 10, 14);
    // Centred 26 out and 10 wide, the relief runs from 21, the body's edge, to 31, the distance
    // used for the returned point.
    relief.moveCenter(QPointF(centre.x() - dir * 26, centre.y()));
    p.drawRoundedRect(relief, 3, 3);
    p.restore();
    return QPointF(centre.x() - dir * 31, centre.y());
}

void DrawCable(QPainter& p, QPointF from, QPointF to, double sag) {
    QPainterPath cable(from);
    // The control points lie 40 inwards from the ends, so from must be the left end. Between level
    // ends the curve hangs three quarters of sag: 34 gives 25.5 at the middle.
    cable.cubicTo(from + QPointF(40, sag), to + QPointF(-40, sag), to);
    p.save();
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0x25, 0x25, 0x25), 5, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(cable);
    p.setPen(QPen(QColor(0x70, 0x70, 0x70), 1.5, Qt::SolidLine, Qt::RoundCap));
    // A thin lighter line one unit higher makes the cable look round.
    p.drawPath(cable.translated(0, -1));
    p.restore();
}

void DrawEar(QPainter& p, QPointF c, const QColor& ink) {
    QPainterPath outer;
    outer.moveTo(c + QPointF(-5, 15));
    outer.cubicTo(c + QPointF(-15, 8), c + QPointF(-15, -16), c + QPointF(1, -16));
    outer.cubicTo(c + QPointF(14, -16), c + QPointF(16, -3), c + QPointF(8, 4));
    outer.cubicTo(c + QPointF(3, 8), c + QPointF(4, 14), c + QPointF(-2, 17));
    QPainterPath inner;
    inner.moveTo(c + QPointF(-5, 3));
    inner.cubicTo(c + QPointF(-7, -7), c + QPointF(5, -10), c + QPointF(6, -3));
    inner.cubicTo(c + QPointF(6, 1), c + QPointF(0, 1), c + QPointF(1, 6));
    p.save();
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(ink, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(outer);
    p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(inner);
    p.restore();
}

void DrawEye(QPainter& p, QPointF c, const QColor& ink) {
    QPainterPath lids;
    lids.moveTo(c + QPointF(-18, 0));
    lids.quadTo(c + QPointF(0, -17), c + QPointF(18, 0));
    lids.quadTo(c + QPointF(0, 17), c + QPointF(-18, 0));
    p.save();
    p.setPen(QPen(ink, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::white);
    p.drawPath(lids);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawEllipse(c, 6.5, 6.5);
    p.setBrush(Qt::white);
    p.drawEllipse(c + QPointF(2, -2), 1.8, 1.8);
    p.restore();
}

QFont PictureFont(int pixels, bool bold) {
    QFont font;
    font.setFamilies({QStringLiteral("DejaVu Sans"), QStringLiteral("Tahoma")});
    font.setStyleHint(QFont::SansSerif);
    // A size in pixels keeps the text within the fixed rectangles of DrawPanel whatever the
    // screen's resolution.
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

void DrawPanel(QPainter& p, int top, const QString& title, bool client) {
    const QColor tint = client ? QColor(0x3A, 0x6E, 0xB5) : QColor(0x2E, 0x8B, 0x57);
    // The inset of 4 leaves room for the border, which is 2 wide and centred on this edge. For the
    // lower panel, top is 178, so the rectangle runs from 182 to 350 of the picture's 369 rows.
    const QRectF panel(4, top + 4, AboutPictureWidth - 8, PanelHeight - 8);
    QLinearGradient fill(panel.topLeft(), panel.bottomLeft());
    fill.setColorAt(0, tint.lighter(185));
    fill.setColorAt(1, tint.lighter(140));
    p.setPen(QPen(tint.darker(120), 2));
    p.setBrush(fill);
    p.drawRoundedRect(panel, 14, 14);

    p.setPen(tint.darker(170));
    p.setFont(PictureFont(22, true));
    p.drawText(QRectF(20, top + 12, 180, 32), Qt::AlignLeft | Qt::AlignVCenter, title);

    const QPointF symbol(AboutPictureWidth - 48, top + 34);
    if (client)
        DrawEar(p, symbol, tint.darker(170));
    else
        DrawEye(p, symbol, tint.darker(170));
    p.setFont(PictureFont(11, false));
    p.drawText(QRectF(symbol.x() - 30, symbol.y() + 18, 60, 16), Qt::AlignCenter, title);

    const double plugY = top + 92;
    // With a width of 318 the cable ends come out at x = 64 + 31 = 95 and 254 - 31 = 223.
    const QPointF leftEnd = DrawPlug(p, QPointF(64, plugY), true, tint);
    const QPointF rightEnd = DrawPlug(p, QPointF(AboutPictureWidth - 64, plugY), false, tint);
    DrawCable(p, leftEnd, rightEnd, 34);

    p.setPen(tint.darker(200));
    p.setFont(PictureFont(18, true));
    p.drawText(QRectF(0, top + 132, AboutPictureWidth, 28), Qt::AlignCenter, QStringLiteral("Pairlane"));
}

}  // namespace

QImage DrawAboutPicture() {
    QImage image(AboutPictureWidth, AboutPictureHeight, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels until it is filled.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    DrawPanel(p, 0, QStringLiteral("Client"), true);
    DrawPanel(p, LowerPanelTop, QStringLiteral("Server"), false);
    // The painter has to let go of the image before the image is returned.
    p.end();
    return image;
}

QImage DrawWindowIcon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // Everything below is in units of a 32 × 32 square. The divisor is a double, so size 48 scales
    // by 1.5 and not by 1.
    p.scale(size / 32.0, size / 32.0);

    QLinearGradient fill(0, 0, 0, 32);
    fill.setColorAt(0, QColor(0x4A, 0x82, 0xC8));
    fill.setColorAt(1, QColor(0x27, 0x55, 0x94));
    p.setPen(QPen(QColor(0x1B, 0x3E, 0x6E), 1));
    p.setBrush(fill);
    // The offset of 0.5 puts the outer edge of the border, 1 wide, exactly on 0 and 32.
    p.drawRoundedRect(QRectF(0.5, 0.5, 31, 31), 6, 6);

    // Cable first, so the plug bodies cover its ends.
    QPainterPath cable(QPointF(9, 13));
    cable.cubicTo(QPointF(9, 28), QPointF(23, 28), QPointF(23, 13));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0xF2, 0xF2, 0xF2), 2.4, Qt::SolidLine, Qt::RoundCap));
    p.drawPath(cable);

    p.setPen(Qt::NoPen);
    // The bodies run from y 6.5 to 14.5, over the prongs' lower ends at 7 and the cable's ends at
    // 13.
    for (double x : {9.0, 23.0}) {
        p.setBrush(QColor(0xFF, 0xC1, 0x40));
        p.drawRect(QRectF(x - 3.2, 3, 1.8, 4));
        p.drawRect(QRectF(x + 1.4, 3, 1.8, 4));
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(x - 5, 6.5, 10, 8), 2, 2);
    }
    p.end();
    return image;
}
