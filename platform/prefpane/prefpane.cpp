// The preference-pane kit: the pane base class with its life cycle, the
// registry of pane classes by name and the loading of pane plug-ins.
#include "platform/prefpane/prefpane.h"

#include <dlfcn.h>

#include <QHash>

UiPreferencePane::UiPreferencePane(UiBundle* bundle) : bundle_(bundle) {}

UiPreferencePane::~UiPreferencePane() = default;

QWidget* UiPreferencePane::loadMainView()
{
    // The flag marks the load as done, not the pointer: a pane without a main view keeps mainView_
    // null and would otherwise run both hooks again on each call.
    if (loaded_) return mainView_;
    // Set before the hooks run, so a hook that calls loadMainView gets the current mainView_ back
    // instead of recursing.
    loaded_ = true;
    mainView_ = assignMainView();
    mainViewDidLoad();
    return mainView_;
}

void UiPreferencePane::replyToShouldUnselect(bool shouldUnselect)
{
    if (replyHandler_) replyHandler_(shouldUnselect);
}

namespace {

QHash<QString, UiPaneFactory>& Classes()
{
    // Built on first use, so a registration made from a static initialiser finds a live table.
    static QHash<QString, UiPaneFactory> classes;
    return classes;
}

}  // namespace

void UI_RegisterPaneClass(const QString& className, UiPaneFactory factory)
{
    Classes().insert(className, std::move(factory));
}

UiPreferencePane* UI_CreatePane(const QString& className, UiBundle* bundle)
{
    auto it = Classes().constFind(className);
    // An empty factory can be registered, and calling an empty std::function would throw, so it
    // counts as not found.
    if (it == Classes().constEnd() || !*it) return nullptr;
    return (*it)(bundle);
}

std::unique_ptr<UiPanePlugin> UI_LoadPanePlugin(const QString& path, QString* error)
{
    auto fail = [error](const QString& text) -> std::unique_ptr<UiPanePlugin> {
        if (error) *error = text;
        return nullptr;
    };
    // RTLD_NODELETE: the object registers Qt resources and types that must
    // outlive any close.
    void* handle = dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) return fail(QString::fromLocal8Bit(dlerror()));
    const auto* info = static_cast<const UiPaneBundleInfo*>(dlsym(handle, UI_PANE_BUNDLE_INFO_SYMBOL));
    // Pointers are tested before their first characters; a missing symbol, a null string and an
    // empty string all give the same error.
    if (!info || !info->identifier || !info->identifier[0] || !info->principalClass || !info->principalClass[0]) {
        dlclose(handle);
        return fail(QStringLiteral("%1: no pane bundle information").arg(path));
    }
    auto plugin = std::make_unique<UiPanePlugin>();
    plugin->path = path;
    plugin->bundle = UiBundle::bundleWithIdentifier(QString::fromUtf8(info->identifier));
    plugin->principalClass = QString::fromUtf8(info->principalClass);
    // Both strings were converted to QString above, so nothing in the plugin points into the
    // object's info structure.
    dlclose(handle);  // stays mapped (RTLD_NODELETE)
    return plugin;
}

UiPreferencePane* UI_CreatePrincipalPane(const UiPanePlugin& plugin)
{
    return UI_CreatePane(plugin.principalClass, plugin.bundle);
}
