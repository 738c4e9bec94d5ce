// Draws the picture of a capture board shown in the firmware upgrade's board
// table ("TormelBoard": a green card with a bracket, chips, two input jacks
// and the gold edge connector) as a PNG file into the folder named on the
// command line. Run by hand when it changes:
//   ninja flashkin_draw_board && flashkin_draw_board mac/common/FlashkinWizard/Resources
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QString>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: flashkin_draw_board FOLDER\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    QImage image(72, 40, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The card.
    QLinearGradient card(0, 2, 0, 34);
    card.setColorAt(0, QColor(0x2f, 0x8a, 0x4c));
    card.setColorAt(1, QColor(0x1d, 0x62, 0x35));
    p.setBrush(card);
    p.setPen(QPen(QColor(0x12, 0x40, 0x22), 1));
    p.drawRoundedRect(QRectF(8.5, 3.5, 62, 29), 2, 2);
    // The metal bracket with two jacks.
    p.setBrush(QColor(0xb8, 0xbc, 0xc2));
    p.setPen(QPen(QColor(0x6d, 0x72, 0x78), 1));
    p.drawRect(QRectF(1.5, 0.5, 6, 38));
    p.setBrush(QColor(0x2a, 0x2a, 0x2e));
    p.drawRoundedRect(QRectF(2.5, 7.5, 4, 8), 1, 1);
    p.drawRoundedRect(QRectF(2.5, 20.5, 4, 8), 1, 1);
    // Chips: the FPGA, its flash and a front-end.
    p.setPen(QPen(QColor(0x10, 0x10, 0x12), 1));
    p.setBrush(QColor(0x26, 0x27, 0x2b));
    p.drawRect(QRectF(30.5, 9.5, 15, 15));
    p.drawRect(QRectF(51.5, 10.5, 8, 6));
    p.drawRect(QRectF(15.5, 12.5, 9, 9));
    p.setPen(QColor(0x9a, 0x9c, 0xa3));
    p.drawLine(QPointF(33, 12.5), QPointF(42, 12.5));
    // The edge connector.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xd9, 0xb1, 0x3b));
    for (int x = 22; x < 66; x += 3) p.drawRect(QRectF(x, 32.5, 2, 5));
    p.end();
    return image.save(QString::fromLocal8Bit(argv[1]) + QStringLiteral("/TormelBoard.png")) ? 0 : 1;
}
