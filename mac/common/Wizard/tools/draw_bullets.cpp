// Draws the wizard's bullet pictures (a blue dot for the current page, a grey
// one for visited pages and a dimmed grey one for pages still to come) as PNG
// files into the folder named on the command line. Run by hand when they
// change:
//   ninja wizard_draw_bullets && wizard_draw_bullets mac/common/Wizard/Resources
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRadialGradient>
#include <QString>

#include <cstdio>

namespace {

constexpr int kSize = 14;

bool Dot(const QString& path, QColor light, QColor dark, QColor rim)
{
    QImage image(kSize, kSize, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF disc(1.5, 1.5, kSize - 3, kSize - 3);
    QRadialGradient shade(disc.center() - QPointF(1.5, 1.5), disc.width() * 0.7);
    shade.setColorAt(0, light);
    shade.setColorAt(1, dark);
    p.setBrush(shade);
    p.setPen(QPen(rim, 1));
    p.drawEllipse(disc);
    p.end();
    return image.save(path);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: wizard_draw_bullets FOLDER\n");
        return 2;
    }
    QGuiApplication app(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]) + QLatin1Char('/');
    bool ok = Dot(folder + QStringLiteral("DotBlue.png"), QColor(0x8c, 0xc4, 0xff), QColor(0x1a, 0x5f, 0xd0),
                  QColor(0x12, 0x46, 0x9e));
    ok &= Dot(folder + QStringLiteral("DotGray.png"), QColor(0xc8, 0xc8, 0xc8), QColor(0x70, 0x70, 0x70),
              QColor(0x55, 0x55, 0x55));
    QColor dimLight(0xc8, 0xc8, 0xc8, 0x70), dimDark(0x70, 0x70, 0x70, 0x70), dimRim(0x55, 0x55, 0x55, 0x70);
    ok &= Dot(folder + QStringLiteral("DotGrayDisabled.png"), dimLight, dimDark, dimRim);
    return ok ? 0 : 1;
}
