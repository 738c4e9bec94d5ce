// The capture window's toolbar and command validation: the item table, the
// toolbar's kept state, and the enabled state and titles of the commands,
// asked of each sub-controller in turn.
#include "mac/gui/ZetWindowToolbar.h"

#include "mac/common/Classes/ZetToolbar.h"
#include "mac/gui/ZetCapture.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetWindow.h"
#include "mac/gui/ZetWindowAdjust.h"
#include "mac/gui/ZetWindowController.h"
#include "mac/gui/ZetWindowDevices.h"
#include "mac/gui/ZetWindowEdid.h"
#include "mac/gui/ZetWindowKVM.h"
#include "mac/gui/ZetWindowSnapshot.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QTextEdit>

namespace {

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

const char* const kFlexibleSpace = "NSToolbarFlexibleSpaceItem";
const char* const kSpace = "NSToolbarSpaceItem";
const char* const kSeparator = "NSToolbarSeparatorItem";

QString ActionOf(const QObject* item)
{
    QString a = item ? item->property("action").toString() : QString();
    if (auto* t = qobject_cast<const UiToolbarItem*>(item)) a = t->itemAction();
    if (!a.isEmpty() && !a.endsWith(QLatin1Char(':'))) a += QLatin1Char(':');
    return a;
}

bool DeviceInfoShown(const ZetWindowController& owner)
{
    return owner.deviceInfoSheet() && owner.deviceInfoSheet()->isVisible();
}

}  // namespace

const ZetToolbarItemDesc* ZetWindowController_ToolbarItems(int32_t* count)
{
    if (count) *count = kToolbarItemCount;
    return kToolbarItems;
}

ZetWindowToolbarController::ZetWindowToolbarController(ZetWindowController& owner, ZetWindow* window)
    : iOwner(owner)
{
    iToolbar = new UiToolbar(QStringLiteral("MainToolbar"), window);
    iToolbar->setDelegate(this);
    // Customisable, and the user's configuration kept (autosaving).
    iToolbar->setAllowsUserCustomization(true);
    ZetDefaults* defaults = iOwner.defaults();
    std::string configuration;
    if (defaults->getString(iToolbar->configurationKey().toStdString(), &configuration))
        iToolbar->setItemIdentifiers(QString::fromStdString(configuration).split(QLatin1Char(','), Qt::SkipEmptyParts));
    iConfigurationChanged = QObject::connect(iToolbar, &UiToolbar::configurationChanged, &iOwner, [this] {
        saveToolbarConfiguration();
        iOwner.revalidateToolbar();
    });
    bool hide = false;
    iToolbar->setVisible(!(defaults->getBool("HideToolbar", &hide) && hide));
    window->addToolBar(Qt::TopToolBarArea, iToolbar);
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
    return ZetCreateToolbarItem(identifier, &iOwner, kToolbarItems, kToolbarItemCount);
}

QStringList ZetWindowToolbarController::toolbarDefaultItemIdentifiers(UiToolbar*)
{
    return {QStringLiteral("ToolbarSaveIdentifier"),       QStringLiteral("ToolbarCopyIdentifier"),
            QStringLiteral("ToolbarPrintIdentifier"),      QLatin1String(kFlexibleSpace),
            QStringLiteral("ToolbarRecordIdentifier"),     QLatin1String(kFlexibleSpace),
            QStringLiteral("ToolbarAdjustIdentifier"),     QStringLiteral("ToolbarDeviceInfoIdentifier"),
            QStringLiteral("ToolbarDeviceListIdentifier")};
}

QStringList ZetWindowToolbarController::toolbarAllowedItemIdentifiers(UiToolbar*)
{
    return {QStringLiteral("ToolbarSaveIdentifier"),      QStringLiteral("ToolbarCopyIdentifier"),
            QStringLiteral("ToolbarPrintIdentifier"),     QStringLiteral("ToolbarRecordIdentifier"),
            QStringLiteral("ToolbarFullScreenIdentifier"), QStringLiteral("ToolbarAdjustIdentifier"),
            QStringLiteral("ToolbarDeviceInfoIdentifier"), QStringLiteral("ToolbarDeviceListIdentifier"),
            QLatin1String(kSeparator),                     QLatin1String(kFlexibleSpace),
            QLatin1String(kSpace)};
}

QStringList ZetWindowToolbarController::toolbarSelectableItemIdentifiers(UiToolbar*)
{
    return {};
}

void ZetWindowToolbarController::updateToolbarItem(UiToolbarItem* item)
{
    const QString id = item->itemIdentifier();
    if (id == QLatin1String("ToolbarRecordIdentifier")) {
        iOwner.snapshots().updateRecordItem(item);
    } else if (id == QLatin1String("ToolbarDeviceInfoIdentifier")) {
        item->setToolTip(DeviceInfoShown(iOwner) ? QStringLiteral("Hide device information")
                                                 : QStringLiteral("Show device information"));
    }
}

void ZetWindowToolbarController::toggleToolbar()
{
    iToolbar->setVisible(iToolbar->isHidden());
    saveToolbarState();
}

void ZetWindowToolbarController::saveToolbarState()
{
    iOwner.prefs()->setBool("HideToolbar", iToolbar->isHidden());
}

void ZetWindowToolbarController::saveToolbarConfiguration()
{
    iOwner.prefs()->setString(iToolbar->configurationKey().toStdString(),
                              iToolbar->itemIdentifiers().join(QLatin1Char(',')).toStdString());
}

void ZetWindowToolbarController::runToolbarCustomizationPalette()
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

bool ZetWindowToolbarController::validateAction(const QString& a) const
{
    const bool noPrint = !iOwner.snapshots().printing();
    const bool haveFrame = iOwner.currentFrame() != nullptr;
    if (a == QLatin1String("copy:")) {
        QWidget* key = QApplication::activeWindow();
        QWidget* responder = key ? key->focusWidget() : nullptr;
        if (auto* view = qobject_cast<ZetImageView*>(responder)) return view->hasImage();
        if (auto* w = qobject_cast<ZetWindow*>(key); w && (!responder || responder == w))
            return w->imageView() && w->imageView()->hasImage();
        if (auto* text = qobject_cast<QTextEdit*>(responder)) return text->textCursor().hasSelection();
        if (auto* line = qobject_cast<QLineEdit*>(responder)) return line->hasSelectedText();
        return responder ? UI_RespondsToAction(responder, QStringLiteral("copy:")) : false;
    }
    if (auto snapshots = iOwner.snapshots().validateAction(a, haveFrame)) return *snapshots;
    if (a == QLatin1String("toggleFullScreen:")) return noPrint;
    if (auto adjustments = iOwner.adjustments().validateAction(a, noPrint)) return *adjustments;
    if (auto edid = iOwner.edid().validateAction(a, noPrint)) return *edid;
    if (auto kvm = iOwner.kvm().validateAction(a)) return *kvm;
    if (auto devices = iOwner.devices().validateAction(a)) return *devices;
    if (a == QLatin1String("runToolbarCustomizationPalette:")) return !iToolbar->isHidden() && !iOwner.isFullScreen();
    return true;
}

bool ZetWindowToolbarController::validateMenuItem(QAction* item)
{
    const QString a = ActionOf(item);
    if (a == QLatin1String("toggleFullScreen:"))
        item->setText(iOwner.isFullScreen() ? QStringLiteral("Exit Full Screen") : QStringLiteral("Enter Full Screen"));
    else if (a == QLatin1String("toggleToolbar:"))
        item->setText(!iToolbar->isHidden() ? QStringLiteral("Hide Toolbar") : QStringLiteral("Show Toolbar"));
    else if (a == QLatin1String("toggleDeviceInfo:"))
        item->setText(DeviceInfoShown(iOwner) ? QStringLiteral("Hide Device Information")
                                              : QStringLiteral("Show Device Information"));
    else if (!iOwner.adjustments().retitle(item, a) && !iOwner.devices().retitle(item, a))
        iOwner.snapshots().retitle(item, a);
    return validateAction(a);
}

bool ZetWindowToolbarController::validateToolbarItem(UiToolbarItem* item)
{
    updateToolbarItem(item);
    return validateAction(ActionOf(item));
}
