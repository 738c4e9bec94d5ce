// Draws the brightness and contrast pictures beside the capture-parameter
// editor's offset and gain sliders, in their enabled and disabled forms, as
// PNG files into the folder named on the command line (the editor's
// resources folder). Run by hand when the pictures change:
//   ninja zetgrabparam_draw_images && zetgrabparam_draw_images mac/common/GrabParamEditor/resources
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QString>

#include <cmath>
#include <cstdio>

namespace {

constexpr int kSize = 20;

// A sun: a disc with eight rays; bright and large for high brightness, dim
// and small for low.
void DrawSun(QPainter& p, bool high)
{
    const QPointF c(kSize / 2.0, kSize / 2.0);
    const QColor ray = high ? QColor(235, 160, 0) : QColor(150, 130, 80);
    const QColor disc = high ? QColor(255, 200, 20) : QColor(200, 185, 140);
    p.setPen(QPen(ray, high ? 1.8 : 1.4, Qt::SolidLine, Qt::RoundCap));
    const double inner = high ? 5.5 : 4.5, outer = high ? 9.0 : 6.8;
    for (int i = 0; i < 8; i++) {
        const double a = i * M_PI / 4;
        p.drawLine(c + QPointF(std::cos(a) * inner, std::sin(a) * inner),
                   c + QPointF(std::cos(a) * outer, std::sin(a) * outer));
    }
    p.setPen(QPen(ray, 1.0));
    p.setBrush(disc);
    const double r = high ? 4.2 : 3.2;
    p.drawEllipse(c, r, r);
}

// A disc split into a dark and a light half: black and white for high
// contrast, two near greys for low.
void DrawContrast(QPainter& p, bool high)
{
    const QRectF disc(2.5, 2.5, kSize - 5, kSize - 5);
    const QColor dark = high ? QColor(20, 20, 20) : QColor(120, 120, 120);
    const QColor light = high ? QColor(255, 255, 255) : QColor(185, 185, 185);
    p.setPen(Qt::NoPen);
    p.setBrush(light);
    p.drawEllipse(disc);
    QPainterPath left;
    left.moveTo(disc.center());
    left.arcTo(disc, 90, 180);
    left.closeSubpath();
    p.setBrush(dark);
    p.drawPath(left);
    p.setPen(QPen(QColor(60, 60, 60), 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(disc);
}

// The disabled form: grey, faded.
QImage Disabled(const QImage& image)
{
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); y++) {
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); x++) {
            const int g = (qGray(row[x]) + 255) / 2;
            row[x] = qRgba(g, g, g, qAlpha(row[x]) * 2 / 5);
        }
    }
    return out;
}

bool Save(const QImage& image, const QString& folder, const char* name)
{
    const QString path = folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: zetgrabparam_draw_images FOLDER\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    struct Picture {
        const char* name;
        const char* disabledName;
        void (*draw)(QPainter&, bool);
        bool high;
    };
    const Picture pictures[] = {
        {"AdjustBrightnessHigh", "AdjustBrightnessHighDisabled", DrawSun, true},
        {"AdjustBrightnessLow", "AdjustBrightnessLowDisabled", DrawSun, false},
        {"AdjustContrastHigh", "AdjustContrastHighDisabled", DrawContrast, true},
        {"AdjustContrastLow", "AdjustContrastLowDisabled", DrawContrast, false},
    };
    bool ok = true;
    for (const Picture& pic : pictures) {
        QImage image(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter p(&image);
            p.setRenderHint(QPainter::Antialiasing);
            pic.draw(p, pic.high);
        }
        ok = Save(image, folder, pic.name) && Save(Disabled(image), folder, pic.disabledName) && ok;
    }
    return ok ? 0 : 1;
}
