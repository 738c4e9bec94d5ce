// The controller of one capture window: it loads the window from the
// interface file "CaptureWindow", makes the window's sub-controllers and
// wires them up. Each sub-controller keeps its own state and observer
// registrations, is given the window's widgets it works on, and calls the
// window and the other sub-controllers through the small interfaces of
// ZetWindowRoles.h: the picture, status texts, title
// and size (ZetWindowStatus.h), the toolbar (ZetWindowToolbar.h), the message
// sheets and the device information panel (ZetWindowSheets.h), snapshots and
// printing (ZetWindowSnapshot.h), recording (ZetWindowRecorder.h), full
// screen (ZetWindowFullScreen.h), the device drawer and network grabbers
// (ZetWindowDevices.h), adjustments and mode measurement
// (ZetWindowAdjust.h), EDID transfer (ZetWindowEdid.h), KVM
// (ZetWindowKVM.h) and the dormant audio routing (ZetWindowAudio.h).
//
// The window's commands are actions of the sub-controllers that do them:
// the interface file's controls name their sub-controller as "target", the
// toolbar items are made with theirs, and the application's menus ask the
// current window which sub-controller answers an action (targetForAction),
// send the action there and let that sub-controller validate it; a menu
// item, control or toolbar item that reaches no sub-controller is reported
// as the window is loaded. The controller itself keeps the window's life
// (activation, moving, closing) and hands each capture event and window
// event to the sub-controllers it concerns; of the preference changes it
// follows only the sound's (the keyboard and recording sub-controllers
// observe their own). The window's size follows two pure functions
// in top-left screen coordinates (ZetNaturalImageSize,
// ZetTargetContentSize). Main thread only, except newFrame, which the
// capture thread calls.
#pragma once

#include "records/zet_ioctl.h"
#include "mac/gui/ZetControllerBase.h"
#include "mac/gui/ZetDeviceList.h"
#include "mac/gui/ZetPrefs.h"
#include "mac/gui/ZetWindowFullScreen.h"
#include "mac/gui/ZetWindowRecorder.h"
#include "mac/gui/ZetWindowRoles.h"
#include "mac/gui/ZetWindowSheets.h"
#include "mac/gui/ZetWindowSnapshot.h"
#include "mac/gui/ZetWindowStatus.h"
#include "mac/gui/ZetWindowDevices.h"
#include "platform/ui/ui.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <vector>

class QAction;
class QLabel;
class QProgressBar;
class QonRecentItems;
class ZetImageView;
class ZetWindow;
class ZetWindowController;
class ZetWindowAdjustController;
class ZetWindowAudioController;
class ZetWindowEdidController;
class ZetWindowKVMController;
class ZetWindowToolbarController;

// ---- Window observer ---------------------------------------------------------------------

class ZetWindowObserver {
public:
    virtual ~ZetWindowObserver() = default;
    virtual bool hasCurrentWindow() = 0;
    virtual void captureWindowDidBecomeMain(ZetWindowController* controller) = 0;
    virtual void captureWindowWillClose(ZetWindowController* controller) = 0;
};

// ---- The controller ------------------------------------------------------------------------

class ZetWindowController : public QObject,
                            public ZetControllerBase,
                            public ZetPrefsObserver,
                            public ZetWindowState,
                            public ZetWindowCommandTargets {
    Q_OBJECT
public:
    // A controller with its window, or NULL (the interface file cannot be
    // loaded, or no device list or settings). A NULL bundle is the main one.
    static std::shared_ptr<ZetWindowController> captureWindowWithDeviceList(
        std::shared_ptr<ZetDeviceList> deviceList, std::shared_ptr<ZetPrefs> prefs, QonRecentItems* recentItems,
        std::shared_ptr<ZetWindowObserver> observer, const UiBundle* bundle = nullptr);
    ~ZetWindowController() override;

    ZetImageView* imageView() const { return iImageView; }
    // The capture window (also while in full screen).
    ZetWindow* captureWindow() const { return iWindow; }

    // ---- The window (ZetWindowState) ----
    std::shared_ptr<ZetCapture> capture() const override { return ZetControllerBase::capture(); }
    std::shared_ptr<ZetDevice> device() const override { return ZetControllerBase::device(); }
    // Shows another capture: its picture, sheets, sound and panel follow.
    void setCapture(std::shared_ptr<ZetCapture> capture) override;
    int32_t lastKnownState() const override { return ZetControllerBase::lastKnownState(); }
    ioctl_videomode lastKnownVideoMode() const override { return ZetControllerBase::lastKnownVideoMode(); }
    bool windowClosing() const override { return iWindowClosing; }
    ZetWindow* window() const override;
    bool printing() const override;
    void hideOpenSheets() override;
    // Validates the visible toolbar items and tells validationChanged.
    void revalidateToolbar() override;
    std::weak_ptr<void> life() const override { return iSelf; }

    // ---- Commands ----
    // The sub-controller whose action it is (ZetWindowCommandTargets).
    ZetWindowCommandTarget* targetForAction(const QString& action) const override;
    // That sub-controller's answers: whether the action is enabled (true for
    // an action no sub-controller has), and the menu item's (retitled).
    bool validateAction(const QString& action) const;
    bool validateMenuItem(QAction* item);
    // Sends the action to its sub-controller; false when none has it.
    bool sendAction(const QString& action, QObject* sender);

    // ---- Capture events ----
    void newFrame(const std::shared_ptr<ZetFrame>& frame, ZetCapture* source) override;
    void handleStateChange(int32_t state, ZetCapture* source) override;
    void handleVideoModeChange(const ioctl_videomode* mode, uint32_t input, ZetCapture* source) override;
    void handleNewFrame(const std::shared_ptr<ZetFrame>& frame, ZetCapture* source) override;
    void handleStateChange(int32_t state);
    void handleVideoModeChange(const ioctl_videomode* mode, uint32_t input);

    // ---- Observers ----
    void prefsItemChanged(int item, ZetSettings* from) override;

    // ---- Window life ----
    void windowDidMiniaturize();
    void windowDidMove();
    void windowDidBecomeMain();
    void windowDidResignMain();
    void windowWillClose();

    // ---- The sub-controllers ----
    ZetWindowStatusController& status() const { return *iStatusController; }
    ZetWindowToolbarController& toolbarController() const { return *iToolbarController; }
    ZetWindowSheetsController& sheets() const { return *iSheets; }
    ZetWindowKVMController& kvm() const { return *iKVM; }
    ZetWindowAdjustController& adjustments() const { return *iAdjustments; }
    ZetWindowEdidController& edid() const { return *iEdid; }
    ZetWindowSnapshotController& snapshots() const { return *iSnapshots; }
    ZetWindowRecorderController& recorder() const { return *iRecorder; }
    ZetWindowFullScreenController& fullScreen() const { return *iFullScreen; }
    ZetWindowDevicesController& devices() const { return *iDevices; }
    ZetWindowAudioController& audio() const { return *iAudio; }

    // Test access to the interface's objects.
    const UiInterface& interfaceObjects() const { return *iTopLevelNibObjects; }
    // The sub-controllers with commands, in the order targetForAction asks them.
    const std::vector<ZetWindowCommandTarget*>& commandTargets() const { return iCommandTargets; }
    QLabel* statusField() const { return iStatus; }
    QLabel* logo() const { return iLogo; }
    QProgressBar* progress() const { return iProgress; }
    QLabel* encryptedLabel() const { return iEncryptedLabel; }
    const std::shared_ptr<ZetPrefs>& prefs() const { return iPrefs; }

signals:
    // What the commands may do has changed (state, picture, recording,
    // panels): the menu items are validated again, so that their shortcuts
    // follow the state and not the last time a menu was opened.
    void validationChanged();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    ZetWindowController(std::shared_ptr<ZetDeviceList> deviceList, std::shared_ptr<ZetPrefs> prefs,
                        QonRecentItems* recentItems, std::shared_ptr<ZetWindowObserver> observer);
    bool Load(const UiBundle* bundle);
    // The outlets the sub-controllers take over.
    struct SubOutlets;
    bool AwakeFromNib(const SubOutlets& outlets, QString* error);
    std::shared_ptr<ZetWindowController> Self();
    bool ResignsMain() const;
    void AddPrefsObservers();
    void RemovePrefsObservers();

    // Outlets of the interface file the controller itself uses.
    ZetWindow* iWindow = nullptr;
    ZetImageView* iImageView = nullptr;
    QLabel* iEncryptedLabel = nullptr;
    QLabel* iLogo = nullptr;
    QLabel* iStatus = nullptr;
    QProgressBar* iProgress = nullptr;

    std::shared_ptr<ZetPrefs> iPrefs;
    std::shared_ptr<ZetDeviceList> iDeviceList;
    QPointer<QonRecentItems> iRecentItems;
    std::unique_ptr<UiInterface> iTopLevelNibObjects;
    std::shared_ptr<ZetWindowObserver> iObserver;
    std::unique_ptr<ZetWindowAudioController> iAudio;
    bool iWindowClosing = false;
    bool iObservingPrefs = false;
    std::weak_ptr<ZetWindowController> iSelf;
    const UiBundle* iBundle = nullptr;

    // The sub-controllers.
    std::unique_ptr<ZetWindowToolbarController> iToolbarController;
    std::unique_ptr<ZetWindowSheetsController> iSheets;
    std::unique_ptr<ZetWindowStatusController> iStatusController;
    std::unique_ptr<ZetWindowKVMController> iKVM;
    std::unique_ptr<ZetWindowEdidController> iEdid;
    std::unique_ptr<ZetWindowAdjustController> iAdjustments;
    std::unique_ptr<ZetWindowDevicesController> iDevices;
    std::unique_ptr<ZetWindowFullScreenController> iFullScreen;
    std::unique_ptr<ZetWindowSnapshotController> iSnapshots;
    std::unique_ptr<ZetWindowRecorderController> iRecorder;
    // The sub-controllers with commands, asked in this order for an action.
    std::vector<ZetWindowCommandTarget*> iCommandTargets;
};
