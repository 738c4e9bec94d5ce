// Draws the pictures of the preferences toolbar and the device-information
// panel (simple drawings of our own) as PNG files into the folder named on
// the command line. Run by hand when they change:
//   ninja halcyx_draw_panel_images && halcyx_draw_panel_images mac/gui/Resources
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QString>

#include <cstdio>
#include <functional>

namespace {

// Every picture is painted by a lambda on a grid of 32 by 32 units, which Save scales to the
// wanted pixel size before writing the PNG. Main runs the pictures one after another and gathers
// their results, so one failed write still lets the rest be drawn and shows up as exit status 1.
// Inside a lambda the order matters: Pen drops the current fill, and later shapes cover earlier
// ones.
const QColor kInk(60, 64, 72);
const QColor kAccent(40, 120, 220);
const QColor kPanel(225, 232, 240);

bool Save(const QString& folder, const char* name, int size, const std::function<void(QPainter&)>& draw)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // For size 64 the factor is 2, so a pen of width 1.2 draws 2.4 pixels wide; at size 32 units
    // and pixels are the same.
    p.scale(size / 32.0, size / 32.0);
    draw(p);
    p.end();
    const QString path = folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
    const bool ok = image.save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

// The brush is reset along with the pen, so callers choose the fill afterwards.
void Pen(QPainter& p, const QColor& c, double width = 1.6)
{
    p.setPen(QPen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: halcyx_draw_panel_images OUTPUT-FOLDER\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[1]);
    bool ok = true;
    // General: a switch over a slider.
    ok &= Save(out, "PrefsGeneral", 32, [](QPainter& p) {
        Pen(p, kInk);
        p.setBrush(kPanel);
        p.drawRoundedRect(QRectF(4, 5, 24, 22), 3, 3);
        // This call thickens the stroke for the sliders and their knobs; the panel fill it clears
        // is no longer needed.
        Pen(p, kInk, 2);
        p.drawLine(QPointF(8, 12), QPointF(24, 12));
        p.drawLine(QPointF(8, 20), QPointF(24, 20));
        p.setBrush(kAccent);
        p.drawEllipse(QPointF(13, 12), 2.5, 2.5);
        p.drawEllipse(QPointF(20, 20), 2.5, 2.5);
    });
    // KVM: a keyboard with a mouse.
    ok &= Save(out, "PrefsKVM", 32, [](QPainter& p) {
        Pen(p, kInk);
        p.setBrush(kPanel);
        p.drawRoundedRect(QRectF(2, 12, 20, 12), 2, 2);
        // The last key starts at x 4.5 + 3 * 4.5 = 18 and ends at 20.5, inside the body's right
        // edge at 22. The lower row ends at y 20.5, above the body's edge at 24.
        for (int r = 0; r < 2; r++)
            for (int c = 0; c < 4; c++) p.drawRect(QRectF(4.5 + c * 4.5, 14.5 + r * 4, 2.5, 2));
        p.setBrush(kAccent);
        p.drawRoundedRect(QRectF(24, 14, 6, 10), 3, 3);
    });
    // Recording: a red dot in a frame.
    ok &= Save(out, "PrefsRecording", 32, [](QPainter& p) {
        Pen(p, kInk);
        p.setBrush(kPanel);
        p.drawRoundedRect(QRectF(3, 6, 26, 20), 3, 3);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(220, 40, 40));
        p.drawEllipse(QPointF(16, 16), 6, 6);
    });
    // Audio: a speaker.
    ok &= Save(out, "PrefsAudio", 32, [](QPainter& p) {
        Pen(p, kInk);
        p.setBrush(kPanel);
        const QPointF cone[] = {{5, 12}, {10, 12}, {17, 6}, {17, 26}, {10, 20}, {5, 20}};
        // drawPolygon joins the last point to the first, so the back of the speaker needs no
        // seventh point.
        p.drawPolygon(cone, 6);
        Pen(p, kAccent, 2);
        // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock.
        // Starting at -60 and spanning 120 degrees gives a wave that opens to the right, centred
        // on y 16 like the cone.
        p.drawArc(QRectF(14, 10, 10, 12), -60 * 16, 120 * 16);
        p.drawArc(QRectF(14, 6, 16, 20), -60 * 16, 120 * 16);
    });
    // Advanced: a gear.
    ok &= Save(out, "PrefsAdvanced", 32, [](QPainter& p) {
        // Moving the origin to the middle makes the rotations below turn about the gear's centre.
        p.translate(16, 16);
        Pen(p, kInk);
        p.setBrush(kPanel);
        // Eight turns of 45 degrees make a full circle. Each tooth reaches from 13 to 7 units off
        // the centre, and the disc of radius 9 painted afterwards hides the inner ends.
        for (int i = 0; i < 8; i++) {
            p.drawRect(QRectF(-2, -13, 4, 6));
            p.rotate(45);
        }
        p.drawEllipse(QPointF(0, 0), 9, 9);
        p.setBrush(kAccent);
        p.drawEllipse(QPointF(0, 0), 3.5, 3.5);
    });
    // Device pictures (64 x 64): a board, a built-in grabber and a network box.
    ok &= Save(out, "DevicePCIe", 64, [](QPainter& p) {
        Pen(p, kInk, 1.2);
        p.setBrush(QColor(60, 140, 90));
        p.drawRect(QRectF(2, 9, 26, 13));
        p.setBrush(QColor(200, 170, 60));
        // The contacts start at y 22, the board's lower edge (9 + 13). They are 2 wide at steps of
        // 3.2, and the last ends at x 24, short of the board's right edge at 28.
        for (int i = 0; i < 6; i++) p.drawRect(QRectF(6 + i * 3.2, 22, 2, 3));
        p.setBrush(QColor(40, 40, 40));
        p.drawRect(QRectF(10, 12, 8, 6));
        p.setBrush(QColor(170, 175, 185));
        // The bracket begins where the board ends, at x 28, and stands out above and below it.
        p.drawRect(QRectF(28, 6, 2.5, 19));
    });
    ok &= Save(out, "DeviceBuiltIn", 64, [](QPainter& p) {
        Pen(p, kInk, 1.2);
        p.setBrush(kPanel);
        p.drawRoundedRect(QRectF(3, 7, 26, 18), 2, 2);
        p.setBrush(QColor(40, 40, 40));
        p.drawRect(QRectF(6, 10, 9, 6));
        p.setBrush(kAccent);
        p.drawEllipse(QPointF(23, 13), 2.5, 2.5);
        p.drawLine(QPointF(6, 21), QPointF(26, 21));
    });
    ok &= Save(out, "DeviceNetwork", 64, [](QPainter& p) {
        Pen(p, kInk, 1.2);
        p.setBrush(kPanel);
        p.drawRoundedRect(QRectF(3, 12, 26, 12), 2, 2);
        p.setBrush(QColor(60, 200, 90));
        p.drawEllipse(QPointF(8, 18), 1.5, 1.5);
        p.setBrush(QColor(40, 40, 40));
        p.drawRect(QRectF(19, 15, 7, 6));
        Pen(p, kAccent, 1.4);
        // From 30 degrees over a span of 120, the arc ends at 150 and is centred on straight up,
        // so the waves rise from the box.
        p.drawArc(QRectF(11, 2, 10, 10), 30 * 16, 120 * 16);
        p.drawArc(QRectF(13, 5, 6, 6), 30 * 16, 120 * 16);
    });
    return ok ? 0 : 1;
}
