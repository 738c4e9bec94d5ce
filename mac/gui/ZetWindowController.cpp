// The capture window controller: set-up from the interface file, the
// sub-controllers made and wired (each capture event and window event
// handed to the ones it concerns, the sound's preference changes to the
// audio), the window's life, and which sub-controller answers a command.
#include "mac/gui/ZetWindowController.h"

#include "mac/common/Classes/ZetDevice.h"
#include "mac/gui/QonRecentItems.h"
#include "mac/gui/ZetFrame.h"
#include "mac/gui/ZetImageRep.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetKVM.h"
#include "mac/gui/ZetWindow.h"
#include "mac/gui/ZetWindowAdjust.h"
#include "mac/gui/ZetWindowAudio.h"
#include "mac/gui/ZetWindowDevices.h"
#include "mac/gui/ZetWindowEdid.h"
#include "mac/gui/ZetWindowFullScreen.h"
#include "mac/gui/ZetWindowKVM.h"
#include "mac/gui/ZetWindowRecorder.h"
#include "mac/gui/ZetWindowSheets.h"
#include "mac/gui/ZetWindowSnapshot.h"
#include "mac/gui/ZetWindowStatus.h"
#include "mac/gui/ZetWindowToolbar.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QDockWidget>
#include <QGroupBox>
#include <QLabel>
#include <QProgressBar>
#include <QTableView>
#include <QTextEdit>
#include <QWindowStateChangeEvent>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

// ---- Tables ----------------------------------------------------------------------------

namespace {

// Preference items the controller follows.
constexpr int kObservedItems[] = {
    ZetPrefsItem_AudioEnabled,
    ZetPrefsItem_AudioSource,       ZetPrefsItem_LocalAudioInput, ZetPrefsItem_AudioPlaybackEnabled,
};

}  // namespace

// ---- Creation --------------------------------------------------------------------------

ZetWindowController::ZetWindowController(std::shared_ptr<ZetDeviceList> deviceList, std::shared_ptr<ZetPrefs> prefs,
                                         QonRecentItems* recentItems, std::shared_ptr<ZetWindowObserver> observer)
    : iPrefs(std::move(prefs)), iDeviceList(std::move(deviceList)), iRecentItems(recentItems),
      iObserver(std::move(observer)), iAudio(std::make_unique<ZetWindowAudioController>(iPrefs))
{
}

// Builds a controller in two steps, because the set-up in Load needs shared pointers to the
// object, which a constructor cannot give out. The result is null when the device list or the
// preferences are missing or when loading fails; a half-built controller is then destroyed on
// return, which is why the destructor tests its parts for null.
std::shared_ptr<ZetWindowController> ZetWindowController::captureWindowWithDeviceList(
    std::shared_ptr<ZetDeviceList> deviceList, std::shared_ptr<ZetPrefs> prefs, QonRecentItems* recentItems,
    std::shared_ptr<ZetWindowObserver> observer, const UiBundle* bundle)
{
    if (!deviceList || !prefs) return nullptr;
    std::shared_ptr<ZetWindowController> c(
        new ZetWindowController(std::move(deviceList), std::move(prefs), recentItems, std::move(observer)));
    // This must come before Load: AddPrefsObservers runs inside it and registers the controller
    // through Self(), which is empty until iSelf is set.
    c->iSelf = c;
    if (!c->Load(bundle)) return nullptr;
    // Device observation starts only after a successful load, so a controller that failed to load
    // is never registered there.
    c->iDevices->startObserving(c);
    return c;
}

// Gives an owning pointer to this controller. It is empty before iSelf is set and again once the
// last owner has gone, so code reached from the destructor cannot rely on it.
std::shared_ptr<ZetWindowController> ZetWindowController::Self()
{
    return iSelf.lock();
}

// Gathers the outlets that belong to the sub-controllers while the interface is loaded. It lives
// only for the duration of Load; AwakeFromNib passes its parts on, and the controller keeps no
// copy.
struct ZetWindowController::SubOutlets {
    QDialog* kvmPrompt = nullptr;
    ZetWindowSheetsController::Outlets sheets;
    ZetWindowSnapshotController::Outlets snapshots;
    QLabel* recIndicators[ZetRecIndicatorCount] = {};
    ZetWindowEdidController::Outlets edid;
    ZetWindowAdjustController::Outlets adjustments;
    ZetWindowDevicesController::Outlets devices;
};

// Loads the interface and wires it up. False means that either the interface or the wiring failed,
// with the reason printed to stderr; the caller must then drop the controller.
bool ZetWindowController::Load(const UiBundle* bundle)
{
    iBundle = bundle;
    // The custom widget classes are registered before the load, so that the interface file can
    // name them.
    UI_RegisterWidgetClass<ZetImageView>(QStringLiteral("ZetImageView"));
    UI_RegisterWidgetClass<ZetWindow>(QStringLiteral("ZetWindow"));
    QString error;
    // The outlet list below holds addresses inside this object, so it has to stay alive and in
    // place until UI_LoadInterface returns.
    SubOutlets o;
    QLabel** indicators = o.recIndicators;  // top-left, top, top-right, left, centre, right, ...
    iTopLevelNibObjects = UI_LoadInterface(
        bundle, QStringLiteral("CaptureWindow"), this,
        {UI_OUTLET(iWindow), UI_OUTLET(iImageView), UI_OUTLET(iEncryptedLabel), UI_OUTLET(iLogo), UI_OUTLET(iStatus),
         UI_OUTLET(iProgress), UiOutlet("iErrorSheet", &o.sheets.errorSheet),
         UiOutlet("iErrorText", &o.sheets.errorText), UiOutlet("iInfoSheet", &o.sheets.infoSheet),
         UiOutlet("iInfoText", &o.sheets.infoText), UiOutlet("iWaitSheet", &o.sheets.waitSheet),
         UiOutlet("iWaitText", &o.sheets.waitText), UiOutlet("iKVMPrompt", &o.kvmPrompt),
         UiOutlet("iImageFormatView", &o.snapshots.imageFormatView),
         UiOutlet("iImageFormatPopUp", &o.snapshots.imageFormatPopUp), UiOutlet("iTopLeftIndicator", &indicators[0]),
         UiOutlet("iTopIndicator", &indicators[1]), UiOutlet("iTopRightIndicator", &indicators[2]),
         UiOutlet("iLeftIndicator", &indicators[3]), UiOutlet("iCenterIndicator", &indicators[4]),
         UiOutlet("iRightIndicator", &indicators[5]), UiOutlet("iBottomLeftIndicator", &indicators[6]),
         UiOutlet("iBottomIndicator", &indicators[7]), UiOutlet("iBottomRightIndicator", &indicators[8]),
         UiOutlet("iEdidFormatView", &o.edid.edidFormatView), UiOutlet("iEdidFormatPopUp", &o.edid.edidFormatPopUp),
         UiOutlet("iEdidFormatComment", &o.edid.edidFormatComment), UiOutlet("iDrawer", &o.devices.drawer),
         UiOutlet("iDeviceTable", &o.devices.deviceTable), UiOutlet("iNoDevicesBox", &o.devices.noDevicesBox),
         UiOutlet("iModeMeasureSheet", &o.adjustments.modeMeasureSheet),
         UiOutlet("iModeMeasureData", &o.adjustments.modeMeasureData),
         UiOutlet("iCopyModeMeasureDataButton", &o.adjustments.copyModeMeasureDataButton)},
        &error);
    if (!iTopLevelNibObjects) {
        std::fprintf(stderr, "CaptureWindow: %s\n", qPrintable(error));
        return false;
    }
    if (!AwakeFromNib(o, &error)) {
        std::fprintf(stderr, "CaptureWindow: %s\n", qPrintable(error));
        return false;
    }
    return true;
}

// Makes the sub-controllers and brings the window to its first state. The order matters: each
// constructor takes references to sub-controllers made above it, so moving one up would
// dereference an empty pointer. False comes only from a failed connection of the interface file's
// actions.
bool ZetWindowController::AwakeFromNib(const SubOutlets& o, QString* error)
{
    iWindow->setImageView(iImageView);
    iWindow->installEventFilter(this);
    // The fallback to the main bundle is for the status and recorder controllers; the devices and
    // adjustments controllers receive iBundle as it was given, null included.
    const UiBundle* bundle = iBundle ? iBundle : UiBundle::mainBundle();

    // The sub-controllers, each given the outlets it works with and the
    // window's parts it calls; a part made later is handed over once made.
    iFullScreen = std::make_unique<ZetWindowFullScreenController>(
        *this, ZetWindowFullScreenController::Outlets{iWindow, iImageView, iLogo, iStatus, iProgress,
                                                      o.recIndicators[0]});
    iStatusController = std::make_unique<ZetWindowStatusController>(
        *this, *iFullScreen, iDeviceList, iPrefs,
        ZetWindowStatusController::Outlets{iWindow, iImageView, iLogo, iStatus, iProgress, iEncryptedLabel}, bundle);
    // The full-screen and status controllers need each other: the status controller takes the
    // full-screen one in its constructor, so the opposite link can be set only now. The recorder
    // and the status controller are tied in the same way below.
    iFullScreen->setPicture(iStatusController.get());
    iSheets = std::make_unique<ZetWindowSheetsController>(*this, *iFullScreen, iPrefs, iWindow, iImageView, o.sheets,
                                                          o.kvmPrompt);
    iSnapshots = std::make_unique<ZetWindowSnapshotController>(*this, *iSheets, *iFullScreen, *iStatusController,
                                                               iPrefs, iImageView, o.snapshots);
    iRecorder = std::make_unique<ZetWindowRecorderController>(*this, *iSheets, *iStatusController, *iSnapshots,
                                                              *iAudio, iPrefs, o.recIndicators, bundle);
    iStatusController->setMovie(iRecorder.get());
    // The outlets arrive const, so a copy is completed with the window and the image view, which
    // are the controller's own outlets and not part of SubOutlets.
    ZetWindowDevicesController::Outlets devices = o.devices;
    devices.window = iWindow;
    devices.imageView = iImageView;
    iDevices = std::make_unique<ZetWindowDevicesController>(*this, *iSheets, *iFullScreen, *iStatusController,
                                                            iDeviceList, iRecentItems, iPrefs->userDefaults(),
                                                            iBundle, devices);
    iKVM = std::make_unique<ZetWindowKVMController>(*this, *iSheets, *iDevices, iPrefs, iImageView, o.kvmPrompt);
    iAdjustments = std::make_unique<ZetWindowAdjustController>(*this, *iSheets, *iFullScreen, iBundle, iImageView,
                                                               o.adjustments);
    iEdid = std::make_unique<ZetWindowEdidController>(*this, *iSheets, *iFullScreen, iPrefs, iImageView, o.edid);

    // The toolbar's items go to the sub-controllers that answer their
    // actions (the toolbar's own commands are none of them); the interface
    // file's controls reach every sub-controller by class name, and a
    // control whose target names none of them is reported.
    iCommandTargets = {iSheets.get(),     iKVM.get(),     iSnapshots.get(),    iRecorder.get(),
                       iFullScreen.get(), iDevices.get(), iAdjustments.get(), iEdid.get()};
    iToolbarController = std::make_unique<ZetWindowToolbarController>(*this, *iFullScreen, *this, iPrefs, iWindow);
    // The toolbar controller goes last in the list. targetForAction takes the first target that
    // responds, so an action answered both here and by another sub-controller goes to the other
    // one.
    iCommandTargets.push_back(iToolbarController.get());
    iFullScreen->setToolbar(iToolbarController->toolbar());
    for (ZetWindowCommandTarget* target : iCommandTargets)
        if (!iTopLevelNibObjects->connectActions(target, QLatin1String(target->metaObject()->className()), error))
            return false;
    ZetReportUnreachedCommands("CaptureWindow", iTopLevelNibObjects->unconnectedActions());

    iSheets->restoreDeviceInfo();

    QPointF place;
    // A saved position is moved by the cascade offset on both axes when the observer already has a
    // current window, so a second window does not cover the first exactly. Without a saved
    // position the window stays where the interface file put it.
    if (iStatusController->loadWindowPos(&place)) {
        if (iObserver && iObserver->hasCurrentWindow()) place += QPointF(ZetCascadeOffset, ZetCascadeOffset);
        iStatusController->placeWindow(place);
    }

    iImageView->setPrefs(iPrefs);
    AddPrefsObservers();

    iWindow->awakeFromNib();
    iStatusController->setDefaultAspectRatioAndMaxSize();
    iStatusController->resizeWindowToMatchContentSize(QSizeF(ZetDefaultContentWidth, ZetDefaultContentHeight));
    // The list is handed over by hand this once, since the devices controller starts observing
    // only after Load has returned.
    iDevices->deviceListChanged(iDeviceList.get());
    revalidateToolbar();
    return true;
}

// Registers for the sound's preferences and lets the keyboard and recorder controllers register
// for their own. The flag makes a second call harmless and pairs this with RemovePrefsObservers.
void ZetWindowController::AddPrefsObservers()
{
    if (iObservingPrefs) return;
    // This pointer shares ownership with Self() but points at the observer base of the same
    // object, so the preferences see the interface they expect without a second owner count.
    std::shared_ptr<ZetPrefsObserver> me(Self(), static_cast<ZetPrefsObserver*>(this));
    if (!me) return;
    for (int item : kObservedItems) iPrefs->addObserver(me, item);
    iKVM->startObserving(Self());
    iRecorder->startObserving(Self());
    iObservingPrefs = true;
}

// Undoes AddPrefsObservers. It runs when the window closes and again from the destructor, where
// the flag turns the second call into nothing.
void ZetWindowController::RemovePrefsObservers()
{
    if (!iObservingPrefs) return;
    // Removal goes by plain pointer, because Self() is already empty when the destructor calls
    // this.
    for (int item : kObservedItems) iPrefs->removeObserver(static_cast<ZetPrefsObserver*>(this), item);
    if (iKVM) iKVM->stopObserving();
    if (iRecorder) iRecorder->stopObserving();
    iObservingPrefs = false;
}

// Takes the window apart, whether it was closed first, dropped without closing or never fully
// loaded. The sub-controllers not reset here are destroyed after this body, while the widgets they
// point to still exist, because the interface is deleted later from the run loop.
ZetWindowController::~ZetWindowController()
{
    // Destroying the audio controller stops its producer and takes the consumers off it.
    iAudio.reset();
    iFullScreen.reset();
    iRecorder.reset();
    iSnapshots.reset();
    iDevices.reset();
    // The recorder is already gone at this point, so its stopObserving is skipped by the null
    // test; the keyboard controller is still there and is told to stop.
    RemovePrefsObservers();
    if (iImageView) {
        iImageView->setPrefs(nullptr);
        iImageView->setImage(QImage());
        iImageView->setTelkar(nullptr);
    }
    if (iStatusController) iStatusController->dropFrame();
    // The window may be closing under us (its close event runs): its objects
    // go once the event has been handled.
    if (iTopLevelNibObjects) {
        for (QWidget* w : iTopLevelNibObjects->topLevelObjects()) w->hide();
        // Ownership passes to the posted function, which alone deletes the interface; the widgets
        // are hidden at once so that nothing stays on screen until then.
        UiInterface* nib = iTopLevelNibObjects.release();
        UI_MainRunLoop()->post([nib] { delete nib; });
    }
}

// Gives the window the user currently sees: the full-screen one if that mode is on and its window
// exists, otherwise the ordinary one. It needs the full-screen controller, so it is valid only
// after set-up has made it.
ZetWindow* ZetWindowController::window() const
{
    if (iFullScreen->isFullScreen() && iFullScreen->fullScreenWindow()) return iFullScreen->fullScreenWindow();
    return iWindow;
}

// ---- Captures --------------------------------------------------------------------------

void ZetWindowController::setCapture(std::shared_ptr<ZetCapture> capture)
{
    // The steps inside run before the base class takes the new capture, because they still need
    // the old one: the audio controller is given both, to detach from the first and attach to the
    // second. Setting the same capture again skips them.
    if (capture != this->capture()) {
        iStatusController->captureWillChange();
        hideOpenSheets();
        iAudio->captureChanged(this->capture(), capture);
        iSheets->setDevice(capture);
    }
    ZetControllerBase::setCapture(std::move(capture));
}

void ZetWindowController::newFrame(const std::shared_ptr<ZetFrame>& frame, ZetCapture* source)
{
    // A frame that comes during the full-screen animation is dropped, not kept for later; the
    // picture catches up with the next one.
    if (iFullScreen->animationInProgress()) return;
    ZetControllerBase::newFrame(frame, source);
}

// Sorts out state events from captures before the window reacts. Events during closing and events
// from a capture that is no longer shown end here, so a late stop of the previous capture cannot
// disturb the current one.
void ZetWindowController::handleStateChange(int32_t state, ZetCapture* source)
{
    if (iWindowClosing) return;
    if (source != capture().get()) return;
    if (state == ZetCaptureState_Stopped && source) {
        // A network grabber's capture leaves the list, and the list's change
        // picks another.
        if (iDeviceList->removeExtraDevice(capture())) return;
        // A local grabber's capture stopped by itself: the window says so
        // rather than showing the last frame as live, and the list is
        // rescanned, which gives the grabber a new capture as soon as it
        // can be opened again (and drops it when it has gone).
        handleStateChange(state);
        // The weak pointer keeps a pending rescan from prolonging the list's life; if the list has
        // gone by then, nothing happens.
        std::weak_ptr<ZetDeviceList> list = iDeviceList;
        UI_PerformOnMainThread(
            [list] {
                if (auto l = list.lock()) l->updateDeviceList();
            },
            false);
        return;
    }
    handleStateChange(state);
}

// Brings the window in line with a state of the shown capture. The keyboard channel is refreshed
// before the test for a repeated state, so it is updated even when the state is the same as
// before.
void ZetWindowController::handleStateChange(int32_t state)
{
    iKVM->showChannelOf(capture());

    if (state == iLastKnownState) return;
    ZetControllerBase::handleStateChange(state, capture().get());

    if (state != ZetCaptureState_Capturing) {
        // No recording, snapshot or sheet outlives the picture it was for.
        iRecorder->stopRecording();
        // A stopped capture closes every sheet and leaves keyboard mode, whereas any other state
        // without a picture ends only the save panel, so messages and connection sheets stay open.
        if (state == ZetCaptureState_Stopped) {
            hideOpenSheets();
            iImageView->leaveKVMMode();
        } else {
            iSnapshots->endSavePanel();
        }
    }
    iStatusController->stateChanged(state);
    // An all-zero mode is sent through the three-argument form, so the base class receives it as
    // well as the window. With no capture, both the source and the shown capture are null and
    // still match.
    if (state != ZetCaptureState_Capturing || !capture()) {
        static const ioctl_videomode kNoMode{};
        handleVideoModeChange(&kNoMode, 0, capture().get());
    }
}

void ZetWindowController::handleVideoModeChange(const ioctl_videomode* mode, uint32_t input, ZetCapture* source)
{
    ZetControllerBase::handleVideoModeChange(mode, input, source);
    // The base class hears of each change, but the window follows only its own capture, and no
    // longer once it is closing.
    if (source == capture().get() && !iWindowClosing) handleVideoModeChange(mode, input);
}

void ZetWindowController::handleVideoModeChange(const ioctl_videomode* mode, uint32_t input)
{
    iStatusController->videoModeChanged(mode, input);
    const ioctl_videomode known = lastKnownVideoMode();
    // The text comes from the mode the base class reports, not from the argument. Either dimension
    // being zero counts as no signal, so 1920 by 0 reads "No signal detected" just as 0 by 0 does.
    iSheets->setVideoModeString(known.width == 0 || known.height == 0 ? std::string("No signal detected")
                                                                      : ZetDevice::formatVideoMode(&known));
    iAdjustments->refresh();
}

void ZetWindowController::handleNewFrame(const std::shared_ptr<ZetFrame>& frame, ZetCapture*)
{
    // No new picture while the user saves the one shown.
    if (lastKnownState() != ZetCaptureState_Capturing || iSnapshots->saveImagePanel()) return;
    const QImage image = iStatusController->frameArrived(frame);
    // Recording gets the image only when the status controller produced one; a null image leaves
    // the recorder untouched for this frame.
    if (!image.isNull()) iRecorder->recordFrame(frame, image);
}

// ---- The window and its commands ------------------------------------------------------------

ZetWindowCommandTarget* ZetWindowController::targetForAction(const QString& action) const
{
    for (ZetWindowCommandTarget* target : iCommandTargets)
        if (UI_RespondsToAction(target, action)) return target;
    return nullptr;
}

bool ZetWindowController::validateAction(const QString& action) const
{
    const ZetWindowCommandTarget* target = targetForAction(action);
    // An action that no sub-controller answers counts as enabled, here and for menu items below.
    return target ? target->validateAction(action) : true;
}

bool ZetWindowController::validateMenuItem(QAction* item)
{
    ZetWindowCommandTarget* target = targetForAction(ZetActionOf(item));
    return target ? target->validateMenuItem(item) : true;
}

bool ZetWindowController::sendAction(const QString& action, QObject* sender)
{
    return UI_SendAction(targetForAction(action), action, sender);
}

bool ZetWindowController::printing() const
{
    // The test for null lets this be asked before the snapshot controller exists or after the
    // destructor has reset it.
    return iSnapshots && iSnapshots->printing();
}

// Closes what is open on the window when the capture changes or stops. It calls six
// sub-controllers without null tests, so it may run only once set-up has made them all.
void ZetWindowController::hideOpenSheets()
{
    iAdjustments->hideSheets();
    iSnapshots->endSavePanel();
    iEdid->endPanels();
    iSheets->hideMessages();
    iKVM->hideKVMPrompt();
    iDevices->hideConnectSheets();
}

void ZetWindowController::revalidateToolbar()
{
    // The signal is sent even without a toolbar, so that other listeners can revalidate their
    // commands.
    if (iToolbarController) iToolbarController->validateVisibleItems();
    emit validationChanged();
}

// ---- Observers --------------------------------------------------------------------------------------

// The window's own items (kObservedItems) are the sound's; the keyboard and
// recording sub-controllers observe theirs themselves. Rotation and crop
// changes reach the window's size with the next frame.
void ZetWindowController::prefsItemChanged(int item, ZetSettings*)
{
    if (item == ZetPrefsItem_AudioEnabled || item == ZetPrefsItem_AudioPlaybackEnabled) iAudio->prefsItemChanged(item);
}

// ---- Window life --------------------------------------------------------------------------------------

bool ZetWindowController::eventFilter(QObject* watched, QEvent* e)
{
    if (watched == iWindow) {
        switch (e->type()) {
        case QEvent::WindowActivate: windowDidBecomeMain(); break;
        case QEvent::WindowDeactivate:
            if (ResignsMain()) windowDidResignMain();
            break;
        case QEvent::Show:
        case QEvent::Move:
        case QEvent::Resize:
            // Geometry is followed only for a visible window outside full screen, and only a move
            // saves the position; showing and resizing do not. The sheets are placed again in all
            // these cases.
            if (iWindow->isVisible() && !iFullScreen->isFullScreen()) {
                iStatusController->windowGeometryChanged();
                if (e->type() == QEvent::Move) windowDidMove();
            }
            iSheets->placeShownSheets({iKVM->prompt(), iAdjustments->modeMeasureSheet()});
            break;
        case QEvent::WindowStateChange:
            if (iWindow->isMinimized()) windowDidMiniaturize();
            break;
        case QEvent::Close:
            // A further close event finds the flag set by windowWillClose and does nothing, so the
            // observer is told only once.
            if (!iWindowClosing) {
                // The observer drops its reference: the controller goes
                // once this event has been handled, not inside it.
                auto keep = Self();
                windowWillClose();
                // The function is empty on purpose: what counts is the captured reference, which
                // keeps the controller alive until the run loop has dealt with it.
                UI_MainRunLoop()->post([keep] {});
            }
            break;
        default: break;
        }
    }
    return QObject::eventFilter(watched, e);
}

void ZetWindowController::windowDidMiniaturize()
{
    iStatusController->windowDidMiniaturize();
}

void ZetWindowController::windowDidMove()
{
    // Both tests guard the saved position against full-screen geometry, which would otherwise be
    // restored for the next ordinary window.
    if (!iWindow->fullScreen() && !iFullScreen->isFullScreen())
        iStatusController->saveWindowPos(iSheets->showsDeviceInfo());
}

void ZetWindowController::windowDidBecomeMain()
{
    revalidateToolbar();
    iSheets->windowDidBecomeMain();
    if (iObserver) iObserver->captureWindowDidBecomeMain(this);
}

void ZetWindowController::windowDidResignMain()
{
    iSheets->windowDidResignMain();
}

bool ZetWindowController::ResignsMain() const
{
    // The window stays main while the keyboard goes to its own panel, its
    // sheets or no window of ours; another capture window takes it over.
    const QWidget* now = QApplication::activeWindow();
    const auto* other = qobject_cast<const ZetWindow*>(now);
    // The cast gives null when no window is active or the active one is not a ZetWindow, and the
    // answer is then no. The controller's own full-screen window is excluded too, since going full
    // screen does not hand over the main role.
    return other && other != iWindow && other != iFullScreen->fullScreenWindow();
}

// Ends the window's work while its parts still exist. The closing flag comes first, so state and
// mode changes caused by the steps below no longer reach the window through the capture's events.
void ZetWindowController::windowWillClose()
{
    iWindowClosing = true;
    iSheets->closeDeviceInfo();
    // Recording stops before the capture is let go, while its source is still set.
    iRecorder->stopRecording();
    iToolbarController->saveToolbarState();
    setCapture(nullptr);
    RemovePrefsObservers();
    iDevices->stopObserving();
    // The observer comes last because it may drop its reference to the controller; the caller
    // holds one of its own for that moment.
    if (iObserver) iObserver->captureWindowWillClose(this);
}
