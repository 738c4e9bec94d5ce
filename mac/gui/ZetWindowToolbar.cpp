// The capture window's toolbar: the item table, each item's target, and the
// toolbar's kept state and customisation.
#include "mac/gui/ZetWindowToolbar.h"

#include "mac/common/Classes/ZetToolbar.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetPrefs.h"
#include "mac/gui/ZetWindow.h"

#include <QAction>

namespace {

// Each row ties an identifier to the action it sends. The action text is also the key passed to
// targetForAction, so both sides must spell it alike, colon included. A new row reaches the
// toolbar only once its identifier is also named in the allowed or default list below.
const ZetToolbarItemDesc kToolbarItems[] = {
    {"ToolbarSaveIdentifier", "ToolbarSave", "saveImage:", "Save", "Save snapshot"},
    {"ToolbarCopyIdentifier", "ToolbarCopy", "copyImage:", "Copy", "Copy snapshot to pasteboard"},
    {"ToolbarPrintIdentifier", "ToolbarPrint", "print:", "Print", "Print snapshot"},
    {"ToolbarRecordIdentifier", "ToolbarRecord", "toggleRecording:", "Record", "Record movie"},
    {"ToolbarFullScreenIdentifier", "ToolbarFullScreen", "toggleFullScreen:", "Full Screen",
     "Enter full screen mode (\u2318F to exit)"},
    {"ToolbarDeviceInfoIdentifier", "ToolbarInfo", "toggleDeviceInfo:", "Info", "Show device information"},
    {"ToolbarAdjustIdentifier", "ToolbarAdjust", "showAdjustments:", "Adjust", "Adjust capture parameters"},
    {"ToolbarDeviceListIdentifier", "ToolbarDeviceList", "toggleDeviceList:", "Devices", "Toggle device list"},
};
constexpr int32_t kToolbarItemCount = static_cast<int32_t>(sizeof(kToolbarItems) / sizeof(kToolbarItems[0]));

// These identifiers have no row in the table, so toolbarItemForIdentifier returns null for them.
const char* const kFlexibleSpace = "NSToolbarFlexibleSpaceItem";
const char* const kSpace = "NSToolbarSpaceItem";
const char* const kSeparator = "NSToolbarSeparatorItem";

}  // namespace

// Hands out the static table itself, so the pointer stays good for the whole run and must not be
// freed. A null count is accepted and skipped.
const ZetToolbarItemDesc* ZetWindowController_ToolbarItems(int32_t* count)
{
    if (count) *count = kToolbarItemCount;
    return kToolbarItems;
}

// Builds the toolbar in a fixed order: the delegate is set first, then the kept configuration is
// applied, and only then is the change signal connected, so restoring does not write the same
// value straight back.
ZetWindowToolbarController::ZetWindowToolbarController(ZetWindowState& owner, const ZetWindowScreen& screen,
                                                       const ZetWindowCommandTargets& targets,
                                                       std::shared_ptr<ZetPrefs> prefs, ZetWindow* window)
    : iOwner(owner), iScreen(screen), iTargets(targets), iPrefs(std::move(prefs))
{
    // An item whose action no sub-controller has would stay grey for good.
    QStringList unreached;
    // A row without a target is only reported; construction goes on and the item is still offered.
    for (const ZetToolbarItemDesc& row : kToolbarItems)
        if (!iTargets.targetForAction(QLatin1String(row.action)))
            unreached.append(QStringLiteral("toolbar item %1 sends %2 to the window")
                                 .arg(QLatin1String(row.identifier), QLatin1String(row.action)));
    ZetReportUnreachedCommands("CaptureWindow", unreached);
    iToolbar = new UiToolbar(QStringLiteral("MainToolbar"), window);
    iToolbar->setDelegate(this);
    // Customisable, and the user's configuration kept (autosaving).
    iToolbar->setAllowsUserCustomization(true);
    ZetDefaults* defaults = iPrefs->userDefaults();
    std::string configuration;
    // Without a stored value the toolbar's items are left alone. Empty parts are dropped, so
    // "A,,B" gives A and B, and an empty string gives an empty list.
    if (defaults->getString(iToolbar->configurationKey().toStdString(), &configuration))
        iToolbar->setItemIdentifiers(QString::fromStdString(configuration).split(QLatin1Char(','), Qt::SkipEmptyParts));
    // The connection is kept in a member so that the destructor can cut exactly this one.
    iConfigurationChanged = QObject::connect(iToolbar, &UiToolbar::configurationChanged, this, [this] {
        saveToolbarConfiguration();
        iOwner.revalidateToolbar();
    });
    bool hide = false;
    // The toolbar is hidden only when the key is found and true; a missing key shows it.
    iToolbar->setVisible(!(defaults->getBool("HideToolbar", &hide) && hide));
    window->addToolBar(Qt::TopToolBarArea, iToolbar);
    // Qt lists this action in the main window's context menu. Hiding it there keeps the toolbar
    // from being switched without toggleToolbar, which also saves the state.
    iToolbar->toggleViewAction()->setVisible(false);
}

ZetWindowToolbarController::~ZetWindowToolbarController()
{
    // The toolbar outlives this controller by a little (the window's
    // objects go after the window controller): it tells no more changes.
    QObject::disconnect(iConfigurationChanged);
}

UiToolbarItem* ZetWindowToolbarController::toolbarItemForIdentifier(UiToolbar*, const QString& identifier, bool)
{
    // The item goes to the sub-controller that carries its action.
    for (const ZetToolbarItemDesc& row : kToolbarItems)
        if (identifier == QLatin1String(row.identifier))
            return ZetCreateToolbarItem(identifier, iTargets.targetForAction(QLatin1String(row.action)), kToolbarItems,
                                        kToolbarItemCount);
    return nullptr;
}

QStringList ZetWindowToolbarController::toolbarDefaultItemIdentifiers(UiToolbar*)
{
    return {QStringLiteral("ToolbarSaveIdentifier"),       QStringLiteral("ToolbarCopyIdentifier"),
            QStringLiteral("ToolbarPrintIdentifier"),      QLatin1String(kFlexibleSpace),
            QStringLiteral("ToolbarRecordIdentifier"),     QLatin1String(kFlexibleSpace),
            QStringLiteral("ToolbarAdjustIdentifier"),     QStringLiteral("ToolbarDeviceInfoIdentifier"),
            QStringLiteral("ToolbarDeviceListIdentifier")};
}

// Beyond the default set this permits the full screen item, the separator and the fixed space.
QStringList ZetWindowToolbarController::toolbarAllowedItemIdentifiers(UiToolbar*)
{
    return {QStringLiteral("ToolbarSaveIdentifier"),      QStringLiteral("ToolbarCopyIdentifier"),
            QStringLiteral("ToolbarPrintIdentifier"),     QStringLiteral("ToolbarRecordIdentifier"),
            QStringLiteral("ToolbarFullScreenIdentifier"), QStringLiteral("ToolbarAdjustIdentifier"),
            QStringLiteral("ToolbarDeviceInfoIdentifier"), QStringLiteral("ToolbarDeviceListIdentifier"),
            QLatin1String(kSeparator),                     QLatin1String(kFlexibleSpace),
            QLatin1String(kSpace)};
}

// The empty list means that no item stays selected after a click.
QStringList ZetWindowToolbarController::toolbarSelectableItemIdentifiers(UiToolbar*)
{
    return {};
}

// isHidden() is read before the change, so passing it to setVisible flips the state: hidden gives
// true and shows the toolbar. Saving comes after, to keep the new state.
void ZetWindowToolbarController::toggleToolbar(QObject*)
{
    iToolbar->setVisible(iToolbar->isHidden());
    saveToolbarState();
}

void ZetWindowToolbarController::saveToolbarState()
{
    // isHidden() tells whether the toolbar itself was hidden; !isVisible() would also be true
    // while its window is not on the screen, and would store the wrong choice.
    iPrefs->setBool("HideToolbar", iToolbar->isHidden());
}

void ZetWindowToolbarController::saveToolbarConfiguration()
{
    // The comma must match the one the constructor splits at, so no identifier may contain a
    // comma.
    iPrefs->setString(iToolbar->configurationKey().toStdString(),
                              iToolbar->itemIdentifiers().join(QLatin1Char(',')).toStdString());
}

void ZetWindowToolbarController::runToolbarCustomizationPalette(QObject*)
{
    if (iToolbar->isHidden()) return;
    iToolbar->runCustomizationPalette();
}

void ZetWindowToolbarController::validateVisibleItems()
{
    // A hidden toolbar is validated too: it shows again (leaving full
    // screen, the toolbar command) with no change of state to validate it.
    if (iToolbar) iToolbar->validateVisibleItems();
}

// Customising needs a toolbar that is showing and a window outside full screen; other actions
// passed here are allowed.
bool ZetWindowToolbarController::validateAction(const QString& a) const
{
    if (a == QLatin1String("runToolbarCustomizationPalette:")) return !iToolbar->isHidden() && !iScreen.isFullScreen();
    return true;
}

// The title names what the next toggle will do, so it must be set again after each change; items
// with other actions keep their text.
void ZetWindowToolbarController::retitleMenuItem(QAction* item, const QString& a) const
{
    if (a == QLatin1String("toggleToolbar:"))
        item->setText(!iToolbar->isHidden() ? QStringLiteral("Hide Toolbar") : QStringLiteral("Show Toolbar"));
}
