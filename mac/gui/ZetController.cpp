// The application delegate: windows, the current window, the window
// commands sent to and validated by the current window's sub-controllers,
// recent grabbers, the firmware wizard and the ordered quit.
#include "mac/gui/ZetController.h"

#include "mac/common/FlashkinWizard/FlashkinWizard.h"
#include "mac/gui/ZetCapture.h"
#include "mac/gui/ZetDeviceList.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetDeviceInfoSheet.h"
#include "mac/gui/ZetPrefs.h"
#include "mac/gui/ZetPrefsPanel.h"
#include "mac/gui/ZetUpdateCheck.h"
#include "mac/gui/ZetUpdatePanel.h"
#include "mac/gui/ZetUserDefaults.h"
#include "mac/gui/ZetWindow.h"
#include "mac/gui/ZetWindowAudio.h"
#include "platform/ui/ui.h"

#include <QAction>
#include <QApplication>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QUrl>

#include <algorithm>

// Keeps one main menu for the whole application and routes its window commands to a single current
// window, held by shared reference beside the list of open windows. The factory loads the menus
// first and the update check second, because the update panel connects to actions of the loaded
// menu. awakeFromNib then attaches the settings, opens the first window and starts the update
// schedule. Windows report back when they become main or close, which moves or clears the current
// window. Quitting closes the windows and stops the devices; waiting for the capture threads is a
// separate call.
std::thread::id zetMainThread;

namespace {

const char* const kRegistrationPageKey = "RegistrationPage";
// The "target" of the menu items that are the current capture window's commands.
const char* const kWindowTarget = "ZetWindowController";
const char* const kDefaultRegistrationPage = "https://www.norvane.com/register";

QString TargetOf(const QAction* item)
{
    return item->property("target").toString();
}

// Items the delegate validates: its own commands and the window's.
bool Validated(const QAction* item)
{
    // An empty target marks the delegate's own command. Items aimed at other objects, such as a
    // target of "QonRecentItems", give false, so menu validation leaves their enabled state alone.
    // Separators and submenu titles without an action are left out as well.
    const QString target = TargetOf(item);
    return !ZetActionOf(item).isEmpty() && (target.isEmpty() || target == QLatin1String(kWindowTarget));
}

// Hands the update check the device list's changes: its length and the
// first grabber.
class UpdateDeviceObserver : public ZetDeviceListObserver {
public:
    explicit UpdateDeviceObserver(std::weak_ptr<ZetUpdateCheckController> controller)
        : iController(std::move(controller)) {}
    void deviceListChanged(ZetDeviceList* list) override
    {
        // The reference is weak so that this observer does not keep the update check alive; a list
        // change that arrives after the check is gone is ignored.
        auto controller = iController.lock();
        if (!controller || !list) return;
        auto first = list->defaultDevice();
        ZetUpdateIdentity identity;
        if (first && first->device()) identity = ZetUpdateIdentityOf(*first->device());
        // The identity is a local, so its address is good for the duration of this call only. With
        // no first grabber, or one without a device, the count is still passed but the identity is
        // null.
        controller->deviceListChanged(list->deviceCount(), first && first->device() ? &identity : nullptr);
    }

private:
    std::weak_ptr<ZetUpdateCheckController> iController;
};

// The window commands of the menus that none of the window's
// sub-controllers does.
QStringList UnreachedWindowCommands(const QList<QAction*>& items, const ZetWindowController& window)
{
    QStringList unreached;
    for (QAction* a : items) {
        const QString action = ZetActionOf(a);
        // Only items aimed at the window count; an item with another target or without an action
        // is not reported here.
        if (!action.isEmpty() && TargetOf(a) == QLatin1String(kWindowTarget) && !window.targetForAction(action))
            unreached.append(QStringLiteral("%1 sends %2 to the capture window").arg(a->objectName(), action));
    }
    return unreached;
}

void MenusOf(QMenu* menu, QList<QMenu*>* out)
{
    // Depth first: a menu comes before its submenus, and the results are appended to what the list
    // already holds.
    out->append(menu);
    for (QAction* a : menu->actions())
        if (a->menu()) MenusOf(a->menu(), out);
}

}  // namespace

ZetController::ZetController(std::shared_ptr<ZetDeviceList> deviceList, std::shared_ptr<ZetPrefs> prefs)
    : iPrefs(std::move(prefs)), iDeviceList(std::move(deviceList))
{
    iWindowControllers.reserve(1);
}

std::shared_ptr<ZetController> ZetController::controller(std::shared_ptr<ZetDeviceList> deviceList,
                                                         std::shared_ptr<ZetPrefs> prefs, const UiBundle* bundle)
{
    if (!deviceList || !prefs) return nullptr;
    // The object must belong to a shared_ptr before the loading steps run: LoadUpdateCheck takes
    // weak_from_this, which would still be empty inside the constructor.
    std::shared_ptr<ZetController> c(new ZetController(std::move(deviceList), std::move(prefs)));
    c->iRecentItems = new QonRecentItems(c.get());
    // The order matters, as LoadUpdateCheck uses the interface that LoadMenus stores. When either
    // fails, the half-built controller is destroyed on return, so the destructor has to cope with
    // members that were never set.
    if (!c->LoadMenus(bundle) || !c->LoadUpdateCheck(bundle)) return nullptr;
    // The items of another target than the window's are connected by now.
    ZetReportUnreachedCommands("MainMenu", c->iMainMenuNib->unconnectedActions({QLatin1String(kWindowTarget)}));
    return c;
}

bool ZetController::LoadUpdateCheck(const UiBundle* bundle)
{
    iUpdatePanel = ZetUpdatePanelWindow::panelWithBundle(bundle);
    QString error;
    // When the panel itself is missing, the connection is not tried and the error text stays
    // empty, which is why the message below has its own wording for that case.
    if (!iUpdatePanel ||
        !iMainMenuNib->connectActions(iUpdatePanel.get(), QStringLiteral("ZetUpdateCheckController"), &error)) {
        std::fprintf(stderr, "UpdatePanel: %s\n", iUpdatePanel ? qPrintable(error) : "cannot be loaded");
        iUpdatePanel.reset();
        return false;
    }
    // The device of the current window, else the list's first.
    std::weak_ptr<ZetController> weak = weak_from_this();
    // The controller owns the host and the host keeps this callback, so a strong reference here
    // would form a cycle and neither would be freed. False means that no device is known, and the
    // output is then left untouched.
    iUpdateHost = std::make_unique<ZetUpdateRunLoopHost>(UI_MainRunLoop(), [weak](ZetUpdateIdentity* out) {
        auto self = weak.lock();
        if (!self) return false;
        std::shared_ptr<ZetDevice> device;
        if (auto window = self->iCurrentWindowControler) device = window->device();
        if (!device)
            if (auto first = self->iDeviceList->defaultDevice()) device = first->device();
        if (!device) return false;
        *out = ZetUpdateIdentityOf(*device);
        return true;
    });
    // The settings' store is the preferences' own; the alias keeps them alive.
    std::shared_ptr<ZetDefaults> defaults(iPrefs, iPrefs->userDefaults());
    // The host and panel are handed over as plain pointers, so both have to outlive the update
    // check.
    iUpdateCheckController = std::make_shared<ZetUpdateCheckController>(iUpdateHost.get(), iUpdatePanel.get(), defaults);
    iUpdatePanel->setController(iUpdateCheckController);
    // Only created here; it joins the device list in awakeFromNib, once the first window has been
    // requested.
    iUpdateDeviceObserver = std::make_shared<UpdateDeviceObserver>(iUpdateCheckController);
    return true;
}

bool ZetController::LoadMenus(const UiBundle* bundle)
{
    // Kept as a plain pointer and used again for later windows, the preferences panel and the
    // wizard, so the bundle must outlive this object.
    iBundle = bundle;
    QString error;
    // Loading fills the four outlets named here; everything below relies on them.
    iMainMenuNib = UI_LoadInterface(bundle, QStringLiteral("MainMenu"), this,
                                    {UI_OUTLET(iMenuHolder), UI_OUTLET(iMainMenu), UI_OUTLET(iRecentMenu),
                                     UI_OUTLET(iClearRecentItem)},
                                    &error);
    if (!iMainMenuNib || !iMainMenuNib->connectActions(iRecentItems, QStringLiteral("QonRecentItems"), &error)) {
        std::fprintf(stderr, "MainMenu: %s\n", qPrintable(error));
        iMainMenuNib.reset();
        return false;
    }
    iRecentItems->setMenu(iRecentMenu);
    iRecentItems->setClearMenuItem(iClearRecentItem);
    iRecentItems->setHandler(this);
    // Called last, when the menu, the clear item and the handler are in place.
    iRecentItems->awakeFromNib();
    // A key that may be a shortcut finds the items validated for the state
    // of this moment, as an opened menu does.
    qApp->installEventFilter(this);
    // The menus are collected once, so a submenu added later gets no validation on opening. The
    // items of each menu are read afresh whenever it opens, so added items are covered.
    QList<QMenu*> menus;
    for (QAction* a : iMainMenu->actions())
        if (a->menu()) MenusOf(a->menu(), &menus);
    for (QMenu* menu : menus) {
        connect(menu, &QMenu::aboutToShow, this, [this, menu] {
            for (QAction* a : menu->actions())
                if (Validated(a)) a->setEnabled(validateMenuItem(a));
        });
    }
    // The window's commands go to the current window.
    for (QAction* a : iMenuHolder->findChildren<QAction*>()) {
        if (ZetActionOf(a).isEmpty() || TargetOf(a) != QLatin1String(kWindowTarget)) continue;
        // The item passes itself as the sender, which makes sendToCurrentWindow validate it once
        // more before acting.
        connect(a, &QAction::triggered, this, [this, a] { sendToCurrentWindow(ZetActionOf(a), a); });
    }
    return true;
}

ZetController::~ZetController()
{
    // The application object may already be gone when the controller is destroyed.
    if (qApp) qApp->removeEventFilter(this);
    disconnect(iDoubleClicks);
    if (iFlashkinWizard) {
        // The delegate is cleared before the release so that the wizard cannot call back into an
        // object that is being destroyed.
        iFlashkinWizard->setDelegate(nullptr);
        iFlashkinWizard->release();
    }
    iAudioOutput.reset();
    if (iDeviceList && iUpdateDeviceObserver) iDeviceList->removeObserver(iUpdateDeviceObserver.get());
    // The panel lets go of the update check first, then the check is stopped and dropped, and only
    // then does the host it points to go.
    if (iUpdatePanel) iUpdatePanel->setController({});
    if (iUpdateCheckController) iUpdateCheckController->stop();
    iUpdateCheckController.reset();  // before its host and panel
    iUpdateHost.reset();
    if (iDeviceList) iDeviceList->setPrefs(nullptr);
}

void ZetController::awakeFromNib()
{
    iDeviceList->setPrefs(iPrefs);
    // A settings store of another class has no interface defaults of its own, so the recent
    // grabbers are then loaded from the standard ones.
    auto* defaults = dynamic_cast<ZetUserDefaults*>(iPrefs->userDefaults());
    iRecentItems->loadFrom(defaults ? defaults->uiDefaults() : UiUserDefaults::standardUserDefaults(),
                           QLatin1String(ZetRecentNetworkGrabbersKey));
    // Printing fits the page both ways: the print code scales each picture
    // to the page.
    iDoubleClicks = connect(ZetImageViewNotices::defaultCenter(), &ZetImageViewNotices::doubleClick, this,
                            &ZetController::handleDoubleClick);
    const UiBundle* bundle = iBundle;
    // Installed before the first window is made. The factory captures the bundle pointer and not
    // the controller, so it does not extend the controller's life.
    ZetWindowController_SetDeviceInfoPanelFactory(
        [bundle](std::shared_ptr<ZetSettings> prefs, ZetDeviceInfoSheetObserver* observer)
            -> std::unique_ptr<ZetDeviceInfoPanel> {
            return ZetDeviceInfoSheet::deviceInfoSheetWithPrefs(std::move(prefs), observer, bundle);
        });
    createNewWindow(iPrefs->startInFullScreen());
    // The update check follows the devices and runs its schedule.
    iDeviceList->addObserver(iUpdateDeviceObserver);
    iUpdateCheckController->awakeFromNib();
}

// ---- Windows -------------------------------------------------------------------------------

void ZetController::createNewWindow(bool fullScreen)
{
    // Shares ownership with the controller while pointing at its window-observer base. This needs
    // the controller to be owned by a shared_ptr already.
    std::shared_ptr<ZetWindowObserver> me(shared_from_this(), static_cast<ZetWindowObserver*>(this));
    auto c = ZetWindowController::captureWindowWithDeviceList(iDeviceList, iPrefs, iRecentItems, me,
                                                              iBundle);
    if (!c) return;
    // The window's commands of the menus are checked against the first
    // window's sub-controllers (every window has the same).
    if (!iWindowCommandsChecked) {
        iWindowCommandsChecked = true;
        ZetReportUnreachedCommands("MainMenu", UnreachedWindowCommands(menuItems(), *c));
    }
    // The window must be listed before it is made main, because captureWindowDidBecomeMain finds
    // the shared reference by searching this list.
    iWindowControllers.push_back(c);
    // The connection captures a plain pointer, since a shared one stored in the window
    // controller's own connection would keep it alive for good. Changes in windows other than the
    // current one do not touch the shared menu.
    ZetWindowController* raw = c.get();
    connect(raw, &ZetWindowController::validationChanged, this, [this, raw] {
        if (iCurrentWindowControler.get() == raw) updateMenus();
    });
    ZetWindow* window = c->window();
    window->setMenuBar(makeMenuBar(window));
    c->fullScreen().setFullScreen(fullScreen);
    if (!fullScreen) {
        window->show();
        window->raise();
        window->activateWindow();
        c->windowDidBecomeMain();  // made main now; the windowing system confirms later
    }
}

void ZetController::newWindow(QObject*)
{
    createNewWindow(false);
}

void ZetController::handleDoubleClick(QObject* view)
{
    // The sender is a view and not a menu item, so sendToCurrentWindow skips the item validation
    // for this command.
    sendToCurrentWindow(QStringLiteral("toggleFullScreen:"), view);
}

bool ZetController::hasCurrentWindow()
{
    return iCurrentWindowControler != nullptr;
}

void ZetController::captureWindowDidBecomeMain(ZetWindowController* controller)
{
    // The same window can be announced twice, once directly from createNewWindow and again by the
    // windowing system. The second call must stop here, or it would take the playback away from
    // the window that is still current.
    if (iCurrentWindowControler.get() == controller) return;
    if (iCurrentWindowControler) iCurrentWindowControler->audio().setPlayback(nullptr);
    // A controller that is not in the list leaves no window current.
    iCurrentWindowControler.reset();
    for (const auto& c : iWindowControllers)
        if (c.get() == controller) iCurrentWindowControler = c;
    updateMenus();
}

void ZetController::captureWindowWillClose(ZetWindowController* controller)
{
    if (iCurrentWindowControler.get() == controller) {
        iCurrentWindowControler->audio().setPlayback(nullptr);
        iCurrentWindowControler.reset();
    }
    // The current reference is already dropped, so erasing the entry may free the controller
    // unless a caller still holds it, as quit and sendToCurrentWindow do. An unlisted controller
    // is ignored.
    auto it = std::find_if(iWindowControllers.begin(), iWindowControllers.end(),
                           [controller](const auto& c) { return c.get() == controller; });
    if (it != iWindowControllers.end()) iWindowControllers.erase(it);
}

// ---- Menu ------------------------------------------------------------------------------------

QMenuBar* ZetController::makeMenuBar(QWidget* window)
{
    auto* bar = new QMenuBar(window);
    // Every window's bar shows the same action objects, so enabling or disabling an item changes
    // it in all windows at once. That is why validation follows the current window alone.
    for (QAction* a : iMainMenu->actions()) bar->addAction(a);
    return bar;
}

bool ZetController::eventFilter(QObject* watched, QEvent* event)
{
    // Sent before the shortcut is looked up.
    if (event->type() == QEvent::ShortcutOverride && iMainMenu && !iValidatingForKey) {
        // The flag keeps a shortcut event that arrives during the validation from starting another
        // one. The event itself is not consumed.
        iValidatingForKey = true;
        updateMenus();
        iValidatingForKey = false;
    }
    return QObject::eventFilter(watched, event);
}

bool ZetController::validateMenuItem(QAction* item)
{
    if (!iCurrentWindowControler) return false;
    if (TargetOf(item) == QLatin1String(kWindowTarget)) return iCurrentWindowControler->validateMenuItem(item);
    return true;
}

void ZetController::updateMenus()
{
    // Walks the menu tree anew on each call, so submenus added since loading are included here.
    QList<QMenu*> menus;
    for (QAction* a : iMainMenu->actions())
        if (a->menu()) MenusOf(a->menu(), &menus);
    for (QMenu* menu : menus)
        for (QAction* a : menu->actions())
            if (Validated(a)) a->setEnabled(validateMenuItem(a));
}

QList<QAction*> ZetController::menuItems() const
{
    return iMenuHolder->findChildren<QAction*>();
}

QAction* ZetController::menuItemForAction(const QString& action) const
{
    // When several items send the same action, the first one found is returned.
    for (QAction* a : iMenuHolder->findChildren<QAction*>())
        if (ZetActionOf(a) == action) return a;
    return nullptr;
}

void ZetController::sendToCurrentWindow(const QString& action, QObject* sender)
{
    if (!iCurrentWindowControler) return;
    // A shortcut may fire an item validated before the window's state moved on.
    if (auto* item = qobject_cast<QAction*>(sender); item && !validateMenuItem(item)) return;
    // The command may close the window, and captureWindowWillClose would then drop both the
    // current reference and the list entry. This copy keeps the controller alive until the call
    // returns.
    auto keep = iCurrentWindowControler;
    keep->sendAction(action, sender);
}

void ZetController::performClose(QObject*)
{
    // Acts on whichever window is active, which may be a panel and not a capture window.
    if (QWidget* w = QApplication::activeWindow()) w->close();
}

void ZetController::showPanel(QObject*)
{
    // Created on first use and then reused; if creation fails the pointer stays null and the next
    // command tries again.
    if (!iPrefsPanel) iPrefsPanel = ZetPrefsPanel::panelWithPrefs(iPrefs, iBundle);
    if (iPrefsPanel) iPrefsPanel->showPanel();
}

void ZetController::handleRecentItem(const std::shared_ptr<QonRecentItem>& item)
{
    if (!iCurrentWindowControler || !item) return;
    // Holds the window controller through the connection attempt, even if the current window
    // changes meanwhile.
    auto keep = iCurrentWindowControler;
    keep->devices().connectNetworkDevice(item->address());
}

void ZetController::registerForUpdates(QObject*)
{
    std::string page = kDefaultRegistrationPage;
    iPrefs->userDefaults()->getString(kRegistrationPageKey, &page);
    // A stored address can replace the built-in one. Schemes other than http and https, such as
    // file, open nothing.
    const QUrl url(QString::fromStdString(page));
    // Without a browser the user is told the address, in a sheet on the
    // current window.
    if (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"))
        UI_OpenURL(url, iCurrentWindowControler ? iCurrentWindowControler->window() : nullptr);
}

// ---- Firmware upgrade wizard ------------------------------------------------------------------

void ZetController::flashkin(QObject*)
{
    // One wizard at a time: the command shows the existing one again until wizardDone drops it. A
    // failed load leaves the pointer null, so a later command can retry.
    if (!iFlashkinWizard) {
        iFlashkinWizard = FlashkinWizard::upgradeWizard(iBundle);
        if (!iFlashkinWizard) return;
        iFlashkinWizard->setDelegate(this);
    }
    iFlashkinWizard->show();
}

void ZetController::wizardDone(Wizard*)
{
    if (!iFlashkinWizard) return;
    FlashkinWizard* wizard = iFlashkinWizard;
    // Cleared before the release, so a repeated wizardDone returns at the check above and the
    // destructor does not release the wizard a second time.
    iFlashkinWizard = nullptr;
    wizard->setDelegate(nullptr);
    wizard->release();
}

void ZetController::wizardTerminate(QObject* sender)
{
    quit(sender);
}

// ---- Quitting -----------------------------------------------------------------------------------

void ZetController::quit(QObject*)
{
    const auto controllers = iWindowControllers;  // closing removes entries
    for (const auto& c : controllers)
        if (ZetWindow* w = c->window()) w->close();
    // Runs after the windows are closed and also covers devices that no window is showing. It
    // requests the stop; waitForCaptures does the waiting.
    iDeviceList->stopAll();
    QCoreApplication::quit();
}

void ZetController::waitForCaptures(std::chrono::milliseconds limit)
{
    // The limit applies to each entry in turn and once more to the final wait, so the total can be
    // longer: three entries and a limit of 2000 ms may take up to 8000 ms. The results are not
    // checked, so a time-out on one entry does not keep the others from being waited for.
    for (const auto& c : iDeviceList->devices()) c->waitUntilEnded(limit);
    // Captures no longer listed (replaced, disconnected) end too.
    ZetCapture::WaitForAllThreads(limit);
}
