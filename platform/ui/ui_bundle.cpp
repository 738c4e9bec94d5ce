// Bundles of the UI layer: the program's resources, a plug-in's resources or
// a folder on disk, their files by name and their images by name.
#include "platform/ui/ui.h"

#include <QDir>
#include <QFileInfo>
#include <QIcon>

#include <mutex>

namespace {

std::mutex g_bundlesLock;
// Entries stay for the life of the process, so callers may keep a bundle pointer without owning
// it.
QHash<QString, UiBundle*>* g_bundles = nullptr;  // by root; never freed
UiBundle* g_mainBundle = nullptr;

const char* const kImageTypes[] = {"png", "jpg", "jpeg", "bmp", "gif"};

} // namespace

// Bundles are made only here (the constructor is private).
struct UiBundleMaker {
    // One bundle exists per root. The identifier matters only on the first request for a root;
    // later requests get the existing bundle, whatever identifier they pass. The reference into
    // the hash lets the assignment fill the new slot directly.
    static UiBundle* Get(const QString& identifier, const QString& root)
    {
        std::lock_guard<std::mutex> l(g_bundlesLock);
        if (!g_bundles) g_bundles = new QHash<QString, UiBundle*>();
        UiBundle*& b = (*g_bundles)[root];
        if (!b) b = new UiBundle(identifier, root);
        return b;
    }
};

UiBundle* UiBundle::mainBundle()
{
    {
        // The inner scope releases the mutex before Get() takes it again; it is not recursive.
        std::lock_guard<std::mutex> l(g_bundlesLock);
        if (g_mainBundle) return g_mainBundle;
    }
    return UiBundleMaker::Get(QString(), QStringLiteral(":"));
}

UiBundle* UiBundle::bundleWithIdentifier(const QString& identifier)
{
    return UiBundleMaker::Get(identifier, QStringLiteral(":/") + identifier);
}

UiBundle* UiBundle::bundleWithPath(const QString& folder)
{
    // Different spellings of a folder share one bundle: "/opt/a/../b/" becomes "/opt/b", with
    // identifier "b".
    const QString root = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    return UiBundleMaker::Get(QFileInfo(root).fileName(), root);
}

void UI_SetMainBundle(const QString& identifier)
{
    UiBundle* b = UiBundle::bundleWithIdentifier(identifier);
    std::lock_guard<std::mutex> l(g_bundlesLock);
    g_mainBundle = b;
}

QString UiBundle::pathForResource(const QString& name, const QString& type) const
{
    if (name.isEmpty()) return QString();
    const QString file = type.isEmpty() ? name : name + QLatin1Char('.') + type;
    const QString path = root_ + QLatin1Char('/') + file;
    return QFileInfo(path).isFile() ? path : QString();
}

QPixmap UiBundle::imageNamed(const QString& name) const
{
    // Answered before the cache, so a window icon changed later is picked up.
    if (name == QLatin1String("NSApplicationIcon")) return QApplication::windowIcon().pixmap(128);
    auto it = images_.constFind(name);
    if (it != images_.constEnd()) return *it;
    QString path;
    // A name with a known suffix is tried as it stands first. Otherwise the types are appended in
    // table order: "logo" tries logo.png, then logo.jpg, and "logo.v2" tries logo.v2.png.
    const QString suffix = QFileInfo(name).suffix().toLower();
    for (const char* type : kImageTypes)
        if (suffix == QLatin1String(type)) path = pathForResource(name);
    for (size_t i = 0; path.isEmpty() && i < std::size(kImageTypes); ++i)
        path = pathForResource(name, QLatin1String(kImageTypes[i]));
    QPixmap image;
    if (!path.isEmpty()) image.load(path);
    // A failed lookup is cached as a null pixmap too, so a file added later under that name is not
    // noticed.
    images_.insert(name, image);
    return image;
}

QPixmap UI_ImageNamed(const QString& name)
{
    return UiBundle::mainBundle()->imageNamed(name);
}
