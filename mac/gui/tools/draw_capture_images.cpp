// Draws the capture application's pictures (toolbar images, the logo and
// the application icon) as PNG files into the folder named on the command
// line (the application's resources folder). Run by hand when they change:
//   ninja halcyx_draw_images && halcyx_draw_images mac/gui/Resources
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cstdio>
#include <functional>

namespace {

// Each picture is a drawing lambda that main hands to Save, which gives it a painter on a fresh
// transparent image and writes the result as a PNG. The lambdas paint in pixel coordinates from
// the top left corner, with Pen and Screen setting up the common strokes and frames. Painter state
// carries over from shape to shape inside one lambda but not from one picture to the next. The
// results are and-ed into one flag, so a failed write does not stop the later pictures but turns
// the exit status to 1.
constexpr int kTool = 32;
const QColor kInk(60, 64, 72);
const QColor kAccent(40, 120, 220);

// The name comes without its extension. The folder has to exist already, because QImage::save does
// not create folders; a failed save is reported on standard output and returned as false.
bool Save(const QString& folder, const char* name, int w, int h, const std::function<void(QPainter&)>& draw)
{
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so without this fill the unpainted parts would be
    // garbage instead of transparent.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p);
    // Painting is ended before the save so that the file gets the finished picture.
    p.end();
    const QString path = folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
    const bool ok = image.save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

// This also clears the brush, so a fill has to be set after the call, and a second call between
// two shapes turns filling off again.
void Pen(QPainter& p, const QColor& c, double width = 2.0)
{
    p.setPen(QPen(c, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
}

// A small monitor: the shape every picture of a capture is framed in.
void Screen(QPainter& p, QRectF r)
{
    Pen(p, kInk);
    p.setBrush(QColor(225, 232, 240));
    p.drawRoundedRect(r, 2, 2);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: halcyx_draw_images OUTPUT-FOLDER\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    const QString out = QString::fromLocal8Bit(argv[1]);
    bool ok = true;

    ok &= Save(out, "ToolbarSave", kTool, kTool, [](QPainter& p) {
        Screen(p, QRectF(3, 4, 26, 18));
        // The arrow runs down to y 27, past the frame's lower edge at 4 + 18 = 22, so it appears
        // to leave the screen.
        Pen(p, kAccent, 2.4);
        p.drawLine(QPointF(16, 8), QPointF(16, 27));
        p.drawLine(QPointF(11, 22), QPointF(16, 27));
        p.drawLine(QPointF(21, 22), QPointF(16, 27));
    });
    ok &= Save(out, "ToolbarCopy", kTool, kTool, [](QPainter& p) {
        Pen(p, kInk);
        p.setBrush(QColor(240, 240, 240));
        p.drawRoundedRect(QRectF(4, 4, 17, 20), 2, 2);
        // Only the brush changes here; the ink outline stays. The second sheet is painted later
        // and so covers the corner where the two overlap.
        p.setBrush(QColor(225, 232, 240));
        p.drawRoundedRect(QRectF(11, 9, 17, 20), 2, 2);
    });
    ok &= Save(out, "ToolbarPrint", kTool, kTool, [](QPainter& p) {
        Pen(p, kInk);
        p.setBrush(Qt::white);
        p.drawRect(QRectF(9, 3, 14, 10));
        p.setBrush(QColor(200, 205, 212));
        p.drawRoundedRect(QRectF(3, 12, 26, 12), 3, 3);
        // Painting order gives the depth: the body hides the lower edge of the upper sheet, while
        // this lower sheet lies over the body and reaches y 29, below the body's end at 24.
        p.setBrush(Qt::white);
        p.drawRect(QRectF(9, 19, 14, 10));
    });
    ok &= Save(out, "ToolbarRecord", kTool, kTool, [](QPainter& p) {
        Pen(p, QColor(150, 20, 20), 1.5);
        p.setBrush(QColor(225, 40, 40));
        p.drawEllipse(QPointF(16, 16), 11, 11);
    });
    ok &= Save(out, "ToolbarStop", kTool, kTool, [](QPainter& p) {
        Pen(p, kInk, 1.5);
        p.setBrush(QColor(90, 94, 102));
        p.drawRoundedRect(QRectF(6, 6, 20, 20), 3, 3);
    });
    ok &= Save(out, "ToolbarStop1", kTool, kTool, [](QPainter& p) {
        Pen(p, QColor(150, 20, 20), 1.5);
        p.setBrush(QColor(225, 40, 40));
        p.drawRoundedRect(QRectF(6, 6, 20, 20), 3, 3);
    });
    ok &= Save(out, "ToolbarFullScreen", kTool, kTool, [](QPainter& p) {
        Pen(p, kInk, 2.4);
        const QPointF c[4] = {{5, 5}, {27, 5}, {27, 27}, {5, 27}};
        for (const QPointF& k : c) {
            // The signs turn both arms towards the middle: corner (27, 5) gives sx = -1 and sy =
            // 1, so its arms end at (19, 5) and (27, 13).
            const double sx = k.x() < 16 ? 1 : -1, sy = k.y() < 16 ? 1 : -1;
            p.drawLine(k, k + QPointF(8 * sx, 0));
            p.drawLine(k, k + QPointF(0, 8 * sy));
        }
    });
    ok &= Save(out, "ToolbarInfo", kTool, kTool, [](QPainter& p) {
        Pen(p, kAccent, 2);
        p.setBrush(QColor(230, 240, 252));
        p.drawEllipse(QPointF(16, 16), 12, 12);
        Pen(p, kAccent, 3);
        // With the round cap set by Pen, a single point comes out as a dot 3 pixels wide.
        p.drawPoint(QPointF(16, 10));
        p.drawLine(QPointF(16, 15), QPointF(16, 23));
    });
    ok &= Save(out, "ToolbarAdjust", kTool, kTool, [](QPainter& p) {
        for (int i = 0; i < 3; i++) {
            // The three rows lie at y 8, 16 and 24, with their knobs at x 10, 20 and 14.
            const double y = 8 + i * 8, knob = (i == 1) ? 20 : (i == 0 ? 10 : 14);
            Pen(p, kInk, 2);
            p.drawLine(QPointF(4, y), QPointF(28, y));
            p.setBrush(kAccent);
            p.drawEllipse(QPointF(knob, y), 3.2, 3.2);
        }
    });
    ok &= Save(out, "ToolbarDeviceList", kTool, kTool, [](QPainter& p) {
        for (int i = 0; i < 3; i++) {
            const double y = 6 + i * 8;
            Screen(p, QRectF(4, y, 8, 6));
            Pen(p, kInk, 2);
            p.drawLine(QPointF(15, y + 3), QPointF(28, y + 3));
        }
    });
    ok &= Save(out, "Halcyx", 128, 128, [](QPainter& p) {
        // The gradient spans the whole image height, not the square, which covers only y 8 to 120,
        // so the square's edges fall just short of the two end colours.
        QLinearGradient g(0, 0, 0, 128);
        g.setColorAt(0, QColor(52, 140, 235));
        g.setColorAt(1, QColor(20, 70, 150));
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawRoundedRect(QRectF(8, 8, 112, 112), 24, 24);
        Pen(p, Qt::white, 6);
        p.drawRoundedRect(QRectF(26, 32, 76, 52), 6, 6);
        p.drawLine(QPointF(64, 84), QPointF(64, 98));
        p.drawLine(QPointF(46, 98), QPointF(82, 98));
        p.setBrush(Qt::white);
        // The 6 pixel pen has to go off here, or its outline would widen the dot's radius from 10
        // to 13.
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(64, 58), 10, 10);
    });
    ok &= Save(out, "Logo", 250, 72, [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(52, 140, 235));
        p.drawRoundedRect(QRectF(4, 10, 52, 52), 12, 12);
        Pen(p, Qt::white, 4);
        p.drawRoundedRect(QRectF(14, 22, 32, 22), 3, 3);
        p.drawLine(QPointF(30, 44), QPointF(30, 51));
        QFont f;
        // A size in pixels keeps the lettering independent of the screen's resolution. No family
        // is named, so the typeface is the default of the machine that runs the tool.
        f.setPixelSize(34);
        f.setBold(true);
        f.setLetterSpacing(QFont::AbsoluteSpacing, 2);
        p.setFont(f);
        p.setPen(QColor(215, 220, 228));
        p.drawText(QRectF(66, 10, 182, 52), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("HALCYX"));
    });
    return ok ? 0 : 1;
}
