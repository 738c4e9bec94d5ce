// The capture application's delegate: it owns the device list and every
// capture window controller, knows which capture window is current, sends
// the window's menu commands (the items whose "target" is
// "ZetWindowController") to the current window's sub-controller that does
// them and has that sub-controller validate them (an item that reaches
// none of them is reported when the first window is made), keeps the recent
// network grabbers, opens the firmware upgrade wizard and quits in order
// (every window closed, then every capture stopped). Linux has no
// application-wide menu bar: the menus of the interface file "MainMenu" are
// loaded once and every capture window carries a menu bar of its own that
// shows them. Main thread only.
#pragma once

#include "mac/common/FlashkinWizard/FlashkinWizard.h"
#include "mac/gui/QonRecentItems.h"
#include "mac/gui/ZetWindowController.h"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>


class QAction;
class QMainWindow;
class QMenu;
class QMenuBar;
class UiBundle;
class UiInterface;
class ZetDeviceList;
class ZetPrefs;
class ZetPrefsPanel;
class ZetUpdateCheckController;
class ZetUpdatePanelWindow;
class ZetUpdateRunLoopHost;

// The main thread, recorded by the entry point before anything else runs.
extern std::thread::id zetMainThread;

class ZetController : public QObject,
                      public ZetWindowObserver,
                      public QonRecentItemHandler,
                      public WizardDelegate,
                      public std::enable_shared_from_this<ZetController> {
    Q_OBJECT
public:
    // The delegate with its device list, settings and recent grabbers, and
    // the menus of "MainMenu" from `bundle` (NULL: the main bundle); NULL
    // when the list or the menus cannot be made.
    static std::shared_ptr<ZetController> controller(std::shared_ptr<ZetDeviceList> deviceList,
                                                     std::shared_ptr<ZetPrefs> prefs,
                                                     const UiBundle* bundle = nullptr);
    ~ZetController() override;

    // The delegate's set-up once the application runs: settings to the
    // list, recent grabbers loaded, double clicks followed, the first window
    // opened (full screen with StartInFullScreen).
    void awakeFromNib();

    // ---- Windows ----
    void createNewWindow(bool fullScreen);
    Q_INVOKABLE void newWindow(QObject* sender = nullptr);
    void handleDoubleClick(QObject* view);
    std::shared_ptr<ZetWindowController> currentWindowControler() const { return iCurrentWindowControler; }
    std::shared_ptr<ZetDeviceList> deviceList() const { return iDeviceList; }
    const std::vector<std::shared_ptr<ZetWindowController>>& windowControllers() const { return iWindowControllers; }
    std::shared_ptr<ZetPrefs> prefs() const { return iPrefs; }
    QonRecentItems* recentItems() const { return iRecentItems; }

    // ZetWindowObserver
    bool hasCurrentWindow() override;
    void captureWindowDidBecomeMain(ZetWindowController* controller) override;
    void captureWindowWillClose(ZetWindowController* controller) override;

    // ---- Menu ----
    // The menu items of a window's menu bar (the bar belongs to the window).
    QMenuBar* makeMenuBar(QWidget* window);
    // Without a current window false; a window command: the answer of the
    // current window's sub-controller that does it; the delegate's own: true.
    bool validateMenuItem(QAction* item);
    // Validates every item of the menus (as the menus are opened, when
    // another window becomes current or the current one changes state, and
    // before a key is matched against the shortcuts).
    void updateMenus();
    // Every item of the menus (those of submenus too), and the one of an action.
    QList<QAction*> menuItems() const;
    QAction* menuItemForAction(const QString& action) const;

    // Sends a window command to the current window's sub-controller that
    // does it; a menu item (the sender) is validated first, as its shortcut
    // may fire after the window's state moved on. Nothing without a window.
    void sendToCurrentWindow(const QString& action, QObject* sender);
    // The window the user is in closes (the menu's Close Window).
    Q_INVOKABLE void performClose(QObject* sender = nullptr);
    // The preferences panel, made the first time and kept.
    Q_INVOKABLE void showPanel(QObject* sender = nullptr);
    ZetPrefsPanel* prefsPanel() const { return iPrefsPanel.get(); }

    // QonRecentItemHandler: the current window connects to the address.
    void handleRecentItem(const std::shared_ptr<QonRecentItem>& item) override;
    // Opens the product registration page (the setting "RegistrationPage")
    // in the browser; without one, a sheet on the current window names it.
    Q_INVOKABLE void registerForUpdates(QObject* sender = nullptr);

    // ---- Update check ----
    // The controller made with the delegate: its menu command ("Check for
    // Updates...", sent to the panel's glue), its automatic checks on their
    // schedule, the wait for a device. The server is the setting
    // "UpdateServer".
    ZetUpdateCheckController* updateCheckController() const { return iUpdateCheckController.get(); }
    ZetUpdatePanelWindow* updatePanel() const { return iUpdatePanel.get(); }

    // ---- Firmware upgrade wizard ----
    Q_INVOKABLE void flashkin(QObject* sender = nullptr);
    void wizardDone(Wizard* wizard) override;
    void wizardTerminate(QObject* sender) override;
    FlashkinWizard* flashkinWizard() const { return iFlashkinWizard; }

    // ---- Quitting ----
    // Closes every capture window, stops every capture, ends the application.
    Q_INVOKABLE void quit(QObject* sender = nullptr);
    // After the run: waits (up to `limit`) for the capture threads to end.
    void waitForCaptures(std::chrono::milliseconds limit);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ZetController(std::shared_ptr<ZetDeviceList> deviceList, std::shared_ptr<ZetPrefs> prefs);
    bool LoadMenus(const UiBundle* bundle);
    bool LoadUpdateCheck(const UiBundle* bundle);

    std::shared_ptr<ZetPrefs> iPrefs;
    QonRecentItems* iRecentItems = nullptr;
    std::shared_ptr<ZetDeviceList> iDeviceList;
    std::shared_ptr<ZetWindowController> iCurrentWindowControler;
    std::vector<std::shared_ptr<ZetWindowController>> iWindowControllers;
    std::unique_ptr<ZetPrefsPanel> iPrefsPanel;
    std::shared_ptr<void> iAudioOutput;  // no audio output in this system
    QPointer<FlashkinWizard> iFlashkinWizard;

    const UiBundle* iBundle = nullptr;  // of the interface files
    // The menus of "MainMenu".
    std::unique_ptr<UiInterface> iMainMenuNib;
    QMainWindow* iMenuHolder = nullptr;
    QMenuBar* iMainMenu = nullptr;
    QMenu* iRecentMenu = nullptr;
    QAction* iClearRecentItem = nullptr;
    QMetaObject::Connection iDoubleClicks;
    bool iValidatingForKey = false;
    bool iWindowCommandsChecked = false;

    // The update check: its panel, its host over the main run loop, the
    // controller, and the device-list observer that hands it devices.
    std::unique_ptr<ZetUpdatePanelWindow> iUpdatePanel;
    std::unique_ptr<ZetUpdateRunLoopHost> iUpdateHost;
    std::shared_ptr<ZetUpdateCheckController> iUpdateCheckController;
    std::shared_ptr<ZetDeviceListObserver> iUpdateDeviceObserver;
};
