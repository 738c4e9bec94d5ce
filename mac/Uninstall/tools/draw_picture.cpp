// Draws the picture that fades on the uninstaller's progress page
// ("UninstallPicture": a display showing a captured picture above a capture
// board, on a blue panel) as a PNG file into the folder named on the command
// line. Run by hand when it changes:
//   ninja uninstall_draw_picture && uninstall_draw_picture mac/Uninstall/Resources
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: uninstall_draw_picture FOLDER\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    QImage image(240, 180, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The panel.
    QLinearGradient panel(0, 0, 0, 180);
    panel.setColorAt(0, QColor(0x3b, 0x6f, 0xc4));
    panel.setColorAt(1, QColor(0x1c, 0x3a, 0x78));
    p.setPen(Qt::NoPen);
    p.setBrush(panel);
    p.drawRoundedRect(QRectF(0, 0, 240, 180), 14, 14);
    // The display with a captured landscape.
    p.setBrush(QColor(0x22, 0x24, 0x2a));
    p.drawRoundedRect(QRectF(50, 18, 140, 92), 6, 6);
    QLinearGradient sky(0, 24, 0, 104);
    sky.setColorAt(0, QColor(0x9f, 0xd4, 0xff));
    sky.setColorAt(1, QColor(0xe8, 0xf4, 0xff));
    p.setBrush(sky);
    p.drawRect(QRectF(56, 24, 128, 80));
    p.setBrush(QColor(0xff, 0xd2, 0x4a));
    p.drawEllipse(QPointF(160, 44), 10, 10);
    QPainterPath hills;
    hills.moveTo(56, 104);
    hills.cubicTo(80, 66, 104, 70, 124, 88);
    hills.cubicTo(142, 72, 166, 68, 184, 86);
    hills.lineTo(184, 104);
    hills.closeSubpath();
    p.setBrush(QColor(0x3c, 0x9a, 0x4e));
    p.drawPath(hills);
    p.setBrush(QColor(0x44, 0x46, 0x4e));
    p.drawRect(QRectF(112, 110, 16, 10));
    p.drawRoundedRect(QRectF(94, 118, 52, 5), 2, 2);
    // The capture board.
    p.setBrush(QColor(0x2a, 0x8a, 0x4a));
    p.drawRoundedRect(QRectF(56, 134, 128, 30), 3, 3);
    p.setBrush(QColor(0xb8, 0xbc, 0xc2));
    p.drawRect(QRectF(46, 130, 10, 38));
    p.setBrush(QColor(0x22, 0x22, 0x26));
    p.drawRect(QRectF(104, 140, 20, 18));
    p.drawRect(QRectF(72, 142, 14, 12));
    p.drawRect(QRectF(140, 142, 24, 8));
    p.setBrush(QColor(0xd9, 0xb1, 0x3b));
    for (int x = 80; x < 176; x += 5) p.drawRect(QRectF(x, 164, 3, 6));
    p.end();
    return image.save(QString::fromLocal8Bit(argv[1]) + QStringLiteral("/UninstallPicture.png")) ? 0 : 1;
}
