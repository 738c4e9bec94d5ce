// A capture window's message sheets and its device information panel. The
// error, information and wait sheets hang from the window's top (a sheet
// begun before the window is on the screen shows once it is); showing one
// ends every other sheet and panel of the window first, and the sheets stay
// in place when the window moves or changes its size. The information panel
// follows the shown capture and its video mode, is shown while the window is
// main, and whether it is shown is kept in the defaults. The sheets' buttons
// and the panel's commands are actions of this sub-controller. Main thread
// only.
#pragma once

#include "mac/gui/ZetPrefs.h"
#include "mac/gui/ZetWindowRoles.h"

#include <QList>
#include <QPointer>
#include <QString>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

class QAction;
class QDialog;
class QLabel;
class QWidget;
class ZetCapture;
class ZetImageView;
class ZetWindow;

// The device information panel as the window uses it (the panel itself is a
// class of its own). The sheets' sub-controller creates it through the factory.
class ZetDeviceInfoSheetObserver {
public:
    virtual ~ZetDeviceInfoSheetObserver() = default;
    virtual void deviceInfoSheetWillClose() = 0;
};
class ZetDeviceInfoPanel {
public:
    virtual ~ZetDeviceInfoPanel() = default;
    virtual void setDevice(std::shared_ptr<ZetCapture> capture) = 0;
    virtual void setPrefs(std::shared_ptr<ZetSettings> prefs) = 0;
    virtual void setVideoModeString(const std::string& text) = 0;
    virtual void updateCaptureStatistics() = 0;
    virtual void center(QWidget* window) = 0;
    // The capture window the panel belongs to: the panel stays in front of it.
    virtual void setOwnerWindow(QWidget* window) { (void)window; }
    virtual void showPanel() = 0;
    virtual void hidePanel() = 0;
    // The capture window's menus, whose shortcuts then work while the
    // panel has the keyboard.
    virtual void shareShortcuts(const QList<QAction*>& menus) { (void)menus; }
    virtual void close() = 0;
    virtual bool isVisible() const = 0;
};
using ZetDeviceInfoPanelFactory =
    std::function<std::unique_ptr<ZetDeviceInfoPanel>(std::shared_ptr<ZetSettings>, ZetDeviceInfoSheetObserver*)>;
// The factory of the panels (none by default: the command then does nothing).
void ZetWindowController_SetDeviceInfoPanelFactory(ZetDeviceInfoPanelFactory factory);

class ZetWindowSheetsController : public ZetWindowCommandTarget,
                                  public ZetWindowMessages,
                                  public ZetDeviceInfoSheetObserver {
    Q_OBJECT
public:
    // The interface file's sheets and their texts.
    struct Outlets {
        QDialog* errorSheet = nullptr;
        QLabel* errorText = nullptr;
        QDialog* infoSheet = nullptr;
        QLabel* infoText = nullptr;
        QDialog* waitSheet = nullptr;
        QLabel* waitText = nullptr;
    };
    // `kvmPrompt` is the KVM controller's sheet: it hangs from the window
    // like the messages do.
    ZetWindowSheetsController(ZetWindowState& owner, ZetWindowScreen& screen, std::shared_ptr<ZetPrefs> prefs,
                              ZetWindow* window, ZetImageView* imageView, const Outlets& outlets, QDialog* kvmPrompt);
    ~ZetWindowSheetsController() override;

    // ---- Device information panel ----
    // Makes the panel when the defaults say it was shown.
    void restoreDeviceInfo();
    Q_INVOKABLE void showDeviceInfo(QObject* sender = nullptr);
    Q_INVOKABLE void toggleDeviceInfo(QObject* sender = nullptr);
    void deviceInfoSheetWillClose() override;
    ZetDeviceInfoPanel* deviceInfoSheet() const { return iDeviceInfoSheet.get(); }
    // Whether the user wants the panel (kept with the window's place).
    bool showsDeviceInfo() const { return iShowDeviceInfo; }
    // The panel shows the capture (NULL: none).
    void setDevice(const std::shared_ptr<ZetCapture>& capture);
    // The panel shows the video mode's text and fresh statistics.
    void setVideoModeString(const std::string& text);
    // The panel shows while the window is main and hides when another
    // capture window becomes main.
    void windowDidBecomeMain();
    void windowDidResignMain();
    // The window closes: the panel goes.
    void closeDeviceInfo();

    // ---- Sheets ----
    void beginSheet(QWidget* sheet) override;
    void sheetDone(QWidget* sheet);
    void errorMessage(const QString& text) override;
    void formatErrorMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void infoMessage(const QString& text) override;
    void waitMessage(const QString& text) override;
    Q_INVOKABLE void hideErrorMessage(QObject* sender = nullptr);
    Q_INVOKABLE void hideInfoMessage(QObject* sender = nullptr);
    // Ends the message sheets (and forgets a sheet waiting for the window).
    void hideMessages();
    // Puts the shown sheets (the messages and `others`) back under the
    // window's top (it moved or changed its size).
    void placeShownSheets(std::initializer_list<QWidget*> others);

    QDialog* errorSheet() const { return iOutlets.errorSheet; }
    QDialog* infoSheet() const { return iOutlets.infoSheet; }
    QDialog* waitSheet() const { return iOutlets.waitSheet; }
    QLabel* errorText() const { return iOutlets.errorText; }
    QLabel* infoText() const { return iOutlets.infoText; }
    QLabel* waitText() const { return iOutlets.waitText; }

protected:
    void retitleMenuItem(QAction* item, const QString& action) const override;
    void updateToolbarItem(UiToolbarItem* item) override;

private:
    // Makes the device information panel for the window; false without one.
    bool MakeDeviceInfo();
    // Whether the panel has a place of its own kept from an earlier run.
    bool DeviceInfoPlaceKept() const;
    void PlaceSheet(QWidget* sheet);
    void ShareShortcuts();
    bool DeviceInfoShown() const;

    ZetWindowState& iOwner;
    ZetWindowScreen& iScreen;
    std::shared_ptr<ZetPrefs> iPrefs;
    ZetWindow* iWindow;
    ZetImageView* iImageView;
    Outlets iOutlets;
    std::unique_ptr<ZetDeviceInfoPanel> iDeviceInfoSheet;
    bool iShowDeviceInfo = false;
    bool iCenterDeviceInfo = false;  // a restored panel without a kept place
    QPointer<QWidget> iPendingSheet;  // begun before the window was on the screen
};
