// The capture window controller: set-up from the interface file, the
// sub-controllers made and wired (each capture event, preference change and
// window event handed to the ones it concerns), the window's life, and the
// commands handed to the sub-controllers.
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

std::shared_ptr<ZetWindowController> ZetWindowController::captureWindowWithDeviceList(
    std::shared_ptr<ZetDeviceList> deviceList, std::shared_ptr<ZetPrefs> prefs, QonRecentItems* recentItems,
    std::shared_ptr<ZetWindowObserver> observer, const UiBundle* bundle)
{
    if (!deviceList || !prefs) return nullptr;
    std::shared_ptr<ZetWindowController> c(
        new ZetWindowController(std::move(deviceList), std::move(prefs), recentItems, std::move(observer)));
    c->iSelf = c;
    if (!c->Load(bundle)) return nullptr;
    c->iDevices->startObserving(c);
    return c;
}

std::shared_ptr<ZetWindowController> ZetWindowController::Self()
{
    return iSelf.lock();
}

struct ZetWindowController::SubOutlets {
    QDialog* kvmPrompt = nullptr;
    ZetWindowSheetsController::Outlets sheets;
    ZetWindowSnapshotController::Outlets snapshots;
    ZetWindowEdidController::Outlets edid;
    ZetWindowAdjustController::Outlets adjustments;
    ZetWindowDevicesController::Outlets devices;
};

bool ZetWindowController::Load(const UiBundle* bundle)
{
    iBundle = bundle;
    UI_RegisterWidgetClass<ZetImageView>(QStringLiteral("ZetImageView"));
    UI_RegisterWidgetClass<ZetWindow>(QStringLiteral("ZetWindow"));
    QString error;
    SubOutlets o;
    QLabel** indicators = o.snapshots.recIndicators;  // top-left, top, top-right, left, centre, right, ...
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
    AwakeFromNib(o);
    return true;
}

ZetDefaults* ZetWindowController::defaults() const
{
    return iPrefs->userDefaults();
}

void ZetWindowController::AwakeFromNib(const SubOutlets& o)
{
    iKVM = std::make_unique<ZetWindowKVMController>(*this, iImageView, o.kvmPrompt);
    iWindow->setImageView(iImageView);
    iWindow->installEventFilter(this);
    iFullScreen = std::make_unique<ZetWindowFullScreenController>(
        *this, ZetWindowFullScreenController::Outlets{iWindow, iImageView, iLogo, iStatus, iProgress,
                                                      o.snapshots.recIndicators[0]});

    const UiBundle* bundle = iBundle ? iBundle : UiBundle::mainBundle();
    iSnapshots = std::make_unique<ZetWindowSnapshotController>(*this, iImageView, o.snapshots, bundle);
    iStatusController = std::make_unique<ZetWindowStatusController>(
        *this, ZetWindowStatusController::Outlets{iWindow, iImageView, iLogo, iStatus, iProgress, iEncryptedLabel},
        bundle);

    iToolbarController = std::make_unique<ZetWindowToolbarController>(*this, iWindow);
    iFullScreen->setToolbar(iToolbarController->toolbar());

    iSheets = std::make_unique<ZetWindowSheetsController>(*this, iWindow, iImageView, o.sheets, o.kvmPrompt);


    iSheets->restoreDeviceInfo();

    QPointF place;
    if (loadWindowPos(&place)) {
        if (iObserver && iObserver->hasCurrentWindow()) place += QPointF(ZetCascadeOffset, ZetCascadeOffset);
        iStatusController->placeWindow(place);
    }

    iImageView->setPrefs(iPrefs);
    AddPrefsObservers();

    iAdjustments = std::make_unique<ZetWindowAdjustController>(*this, o.adjustments);
    iEdid = std::make_unique<ZetWindowEdidController>(*this, o.edid);
    iDevices = std::make_unique<ZetWindowDevicesController>(*this, o.devices);

    iWindow->awakeFromNib();
    setDefaultAspectRatioAndMaxSize();
    resizeWindowToMatchContentSize(QSizeF(ZetDefaultContentWidth, ZetDefaultContentHeight));
    iDevices->deviceListChanged(iDeviceList.get());
    revalidateToolbar();
}

void ZetWindowController::AddPrefsObservers()
{
    if (iObservingPrefs) return;
    std::shared_ptr<ZetPrefsObserver> me(Self(), static_cast<ZetPrefsObserver*>(this));
    if (!me) return;
    for (int item : kObservedItems) iPrefs->addObserver(me, item);
    iKVM->startObserving(Self());
    iSnapshots->startObserving(Self());
    iObservingPrefs = true;
}

void ZetWindowController::RemovePrefsObservers()
{
    if (!iObservingPrefs) return;
    for (int item : kObservedItems) iPrefs->removeObserver(static_cast<ZetPrefsObserver*>(this), item);
    if (iKVM) iKVM->stopObserving();
    if (iSnapshots) iSnapshots->stopObserving();
    iObservingPrefs = false;
}

ZetWindowController::~ZetWindowController()
{
    iAudio.reset();
    iFullScreen.reset();
    iSnapshots.reset();
    iDevices.reset();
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
        UiInterface* nib = iTopLevelNibObjects.release();
        UI_MainRunLoop()->post([nib] { delete nib; });
    }
}

ZetWindow* ZetWindowController::window() const
{
    if (iFullScreen->isFullScreen() && iFullScreen->fullScreenWindow()) return iFullScreen->fullScreenWindow();
    return iWindow;
}

// ---- Captures --------------------------------------------------------------------------

void ZetWindowController::setCapture(std::shared_ptr<ZetCapture> capture)
{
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
    if (iFullScreen->animationInProgress()) return;
    ZetControllerBase::newFrame(frame, source);
}

QString ZetWindowController::statusText(int32_t state) const
{
    return iStatusController->statusText(state);
}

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

void ZetWindowController::handleStateChange(int32_t state)
{
    iKVM->showChannelOf(capture());

    if (state == iLastKnownState) return;
    ZetControllerBase::handleStateChange(state, capture().get());

    iStatusController->stateChanged(state);
    if (state != ZetCaptureState_Capturing || !capture()) {
        static const ioctl_videomode kNoMode{};
        handleVideoModeChange(&kNoMode, 0, capture().get());
    }
}

void ZetWindowController::handleVideoModeChange(const ioctl_videomode* mode, uint32_t input, ZetCapture* source)
{
    ZetControllerBase::handleVideoModeChange(mode, input, source);
    if (source == capture().get() && !iWindowClosing) handleVideoModeChange(mode, input);
}

void ZetWindowController::handleVideoModeChange(const ioctl_videomode* mode, uint32_t input)
{
    iStatusController->videoModeChanged(mode, input);
}

void ZetWindowController::handleNewFrame(const std::shared_ptr<ZetFrame>& frame, ZetCapture*)
{
    iStatusController->frameArrived(frame);
}

std::shared_ptr<ZetFrame> ZetWindowController::currentFrame() const
{
    return iStatusController ? iStatusController->currentFrame() : nullptr;
}

// ---- Size and title ----------------------------------------------------------------------

zet_size ZetWindowController::naturalImageSize() const
{
    return iStatusController->naturalImageSize();
}

QSizeF ZetWindowController::contentSize() const
{
    return iStatusController->contentSize();
}

void ZetWindowController::checkImageSize(bool force)
{
    iStatusController->checkImageSize(force);
}

void ZetWindowController::resizeWindowToMatchContentSize(QSizeF size)
{
    iStatusController->resizeWindowToMatchContentSize(size);
}

void ZetWindowController::setDefaultAspectRatioAndMaxSize()
{
    iStatusController->setDefaultAspectRatioAndMaxSize();
}

QString ZetWindowController::formatTitleForMovie(const ZetWindowRecording* movie) const
{
    return iStatusController->formatTitleForMovie(movie);
}

QString ZetWindowController::formatTitle() const
{
    return iStatusController->formatTitle();
}

void ZetWindowController::updateTitle()
{
    iStatusController->updateTitle();
}

bool ZetWindowController::loadWindowPos(QPointF* point) const
{
    return iStatusController->loadWindowPos(point);
}

void ZetWindowController::saveWindowPos()
{
    iStatusController->saveWindowPos();
}

QSizeF ZetWindowController::contentAspectRatio() const
{
    return iStatusController->contentAspectRatio();
}

QSizeF ZetWindowController::contentMaxSize() const
{
    return iStatusController->contentMaxSize();
}

zet_size ZetWindowController::lastKnownImageSize() const
{
    return iStatusController->lastKnownImageSize();
}

QString ZetWindowController::miniwindowTitle() const
{
    return iStatusController->miniwindowTitle();
}

bool ZetWindowController::showsResizeIndicator() const
{
    return iStatusController->showsResizeIndicator();
}

// ---- Toolbar and validation --------------------------------------------------------------

UiToolbarItem* ZetWindowController::toolbarItemForIdentifier(UiToolbar* toolbar, const QString& identifier,
                                                             bool willBeInserted)
{
    return iToolbarController->toolbarItemForIdentifier(toolbar, identifier, willBeInserted);
}

QStringList ZetWindowController::toolbarDefaultItemIdentifiers(UiToolbar* toolbar)
{
    return iToolbarController->toolbarDefaultItemIdentifiers(toolbar);
}

QStringList ZetWindowController::toolbarAllowedItemIdentifiers(UiToolbar* toolbar)
{
    return iToolbarController->toolbarAllowedItemIdentifiers(toolbar);
}

QStringList ZetWindowController::toolbarSelectableItemIdentifiers(UiToolbar* toolbar)
{
    return iToolbarController->toolbarSelectableItemIdentifiers(toolbar);
}

void ZetWindowController::updateToolbarItem(UiToolbarItem* item)
{
    iToolbarController->updateToolbarItem(item);
}

void ZetWindowController::toggleToolbar(QObject*)
{
    iToolbarController->toggleToolbar();
}

void ZetWindowController::saveToolbarState()
{
    iToolbarController->saveToolbarState();
}

void ZetWindowController::saveToolbarConfiguration()
{
    iToolbarController->saveToolbarConfiguration();
}

void ZetWindowController::runToolbarCustomizationPalette(QObject*)
{
    iToolbarController->runToolbarCustomizationPalette();
}

UiToolbar* ZetWindowController::toolbar() const
{
    return iToolbarController ? iToolbarController->toolbar() : nullptr;
}

void ZetWindowController::revalidateToolbar()
{
    if (iToolbarController) iToolbarController->validateVisibleItems();
    emit validationChanged();
}

bool ZetWindowController::validateAction(const QString& action) const
{
    return iToolbarController->validateAction(action);
}

bool ZetWindowController::validateMenuItem(QAction* item)
{
    return iToolbarController->validateMenuItem(item);
}

bool ZetWindowController::validateToolbarItem(UiToolbarItem* item)
{
    return iToolbarController->validateToolbarItem(item);
}

// ---- Device information panel and sheets ------------------------------------------------------

void ZetWindowController::showDeviceInfo(QObject*)
{
    iSheets->showDeviceInfo();
}

void ZetWindowController::toggleDeviceInfo(QObject*)
{
    iSheets->toggleDeviceInfo();
}

void ZetWindowController::deviceInfoSheetWillClose()
{
    iSheets->deviceInfoSheetWillClose();
}

ZetDeviceInfoPanel* ZetWindowController::deviceInfoSheet() const
{
    return iSheets ? iSheets->deviceInfoSheet() : nullptr;
}

void ZetWindowController::beginSheet(QWidget* sheet)
{
    iSheets->beginSheet(sheet);
}

void ZetWindowController::sheetDone(QWidget* sheet, int)
{
    iSheets->sheetDone(sheet);
}

void ZetWindowController::hideOpenSheets()
{
    iSheets->hideOpenSheets();
}

void ZetWindowController::errorMessage(const QString& text)
{
    iSheets->errorMessage(text);
}

void ZetWindowController::formatErrorMessage(const char* format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    errorMessage(QString::fromUtf8(buffer));
}

void ZetWindowController::infoMessage(const QString& text)
{
    iSheets->infoMessage(text);
}

void ZetWindowController::waitMessage(const QString& text)
{
    iSheets->waitMessage(text);
}

void ZetWindowController::promptToEnterKVMMode()
{
    iKVM->promptToEnterKVMMode();
}

void ZetWindowController::hideErrorMessage(QObject*)
{
    iSheets->hideErrorMessage();
}

void ZetWindowController::hideInfoMessage(QObject*)
{
    iSheets->hideInfoMessage();
}

void ZetWindowController::hideKVMPrompt(QObject*)
{
    iKVM->hideKVMPrompt();
}

QDialog* ZetWindowController::errorSheet() const
{
    return iSheets->errorSheet();
}

QDialog* ZetWindowController::infoSheet() const
{
    return iSheets->infoSheet();
}

QDialog* ZetWindowController::waitSheet() const
{
    return iSheets->waitSheet();
}

QLabel* ZetWindowController::errorText() const
{
    return iSheets->errorText();
}

QLabel* ZetWindowController::infoText() const
{
    return iSheets->infoText();
}

QLabel* ZetWindowController::waitText() const
{
    return iSheets->waitText();
}

QDialog* ZetWindowController::kvmPrompt() const
{
    return iKVM->prompt();
}

void ZetWindowController::windowWillBeginSheet()
{
    iSheets->windowWillBeginSheet();
}

void ZetWindowController::windowDidEndSheet()
{
    iSheets->windowDidEndSheet();
}

// ---- KVM ----------------------------------------------------------------------------------------

void ZetWindowController::performTelkarAction()
{
    iKVM->performTelkarAction();
}

void ZetWindowController::enterKVMMode(QObject*)
{
    iKVM->enterKVMMode();
}

void ZetWindowController::acceptKVMPrompt(QObject* sender)
{
    enterKVMMode(sender);
}

void ZetWindowController::kvmReset(QObject*)
{
    iKVM->kvmReset();
}

void ZetWindowController::kvmCtrlAltDel(QObject*)
{
    iKVM->kvmCtrlAltDel();
}

void ZetWindowController::hideDrawer()
{
    iDevices->hideDrawer();
}

QonRecentItems* ZetWindowController::recentItems() const
{
    return iRecentItems;
}

void ZetWindowController::showListStatus()
{
    iStatusController->showListStatus();
}

// ---- Device selection, drawer and network grabbers ------------------------------------------------

void ZetWindowController::toggleDeviceList(QObject*)
{
    iDevices->toggleDeviceList();
}

void ZetWindowController::drawerWillOpen()
{
    iDevices->drawerWillOpen();
}

void ZetWindowController::drawerDidClose()
{
    iDevices->drawerDidClose();
}

int ZetWindowController::numberOfRowsInTableView() const
{
    return iDevices->numberOfRowsInTableView();
}

std::shared_ptr<ZetDevicePreview> ZetWindowController::objectValueForRow(int row)
{
    return iDevices->objectValueForRow(row);
}

void ZetWindowController::tableViewSelectionDidChange()
{
    iDevices->tableViewSelectionDidChange();
}

void ZetWindowController::selectCurrentDevice()
{
    iDevices->selectCurrentDevice();
}

void ZetWindowController::clearDevicePreviewTable()
{
    iDevices->clearDevicePreviewTable();
}

std::shared_ptr<ZetDevicePreview> ZetWindowController::createDevicePreview(const std::shared_ptr<ZetCapture>& capture)
{
    return iDevices->createDevicePreview(capture);
}

void ZetWindowController::deviceListChanged(ZetDeviceList* list)
{
    iDevices->deviceListChanged(list);
}

void ZetWindowController::connectNetworkGrabber(QObject*)
{
    iDevices->connectNetworkGrabber();
}

void ZetWindowController::disconnectNetworkGrabber(QObject*)
{
    iDevices->disconnectNetworkGrabber();
}

void ZetWindowController::connectNetworkDevice(const QString& location)
{
    iDevices->connectNetworkDevice(location);
}

void ZetWindowController::connectDialogCancelled()
{
    iDevices->connectDialogCancelled();
}

void ZetWindowController::connectionSuccessful(const std::shared_ptr<QonConnection>& connection, Imbrexor* grabber)
{
    iDevices->connectionSuccessful(connection, grabber);
}

void ZetWindowController::connectionFailed(const std::shared_ptr<QonConnection>& connection, int32_t error)
{
    iDevices->connectionFailed(connection, error);
}

void ZetWindowController::connectionCancelled(const std::shared_ptr<QonConnection>& connection)
{
    iDevices->connectionCancelled(connection);
}

void ZetWindowController::releaseConnection(const std::shared_ptr<QonConnection>& connection)
{
    iDevices->releaseConnection(connection);
}

// ---- Adjustments and mode measurement ------------------------------------------------------------

void ZetWindowController::showAdjustments(QObject*)
{
    iAdjustments->showAdjustments();
}

void ZetWindowController::toggleAdjustments(QObject*)
{
    iAdjustments->toggleAdjustments();
}

void ZetWindowController::doShowAdjustments()
{
    iAdjustments->doShowAdjustments();
}

bool ZetWindowController::queryParams(ZetDeviceConfig* params, vesa_videomode* currentMode, ZetDevice* device)
{
    return ZetWindowAdjustController::queryParams(params, currentMode, device);
}

bool ZetWindowController::applyParams(const ZetDeviceConfig* params, ZetDevice* device)
{
    return ZetWindowAdjustController::applyParams(params, device);
}

void ZetWindowController::grabParamQuery(ZetGrabParamEditor* editor, ZetDeviceConfig* params,
                                         vesa_videomode* currentMode)
{
    iAdjustments->grabParamQuery(editor, params, currentMode);
}

void ZetWindowController::grabParamChanged(ZetGrabParamEditor* editor)
{
    iAdjustments->grabParamChanged(editor);
}

void ZetWindowController::grabParamEditorDone(ZetGrabParamEditor* editor)
{
    iAdjustments->grabParamEditorDone(editor);
}

void ZetWindowController::queryOrSetParamsOnCaptureThread(const std::shared_ptr<ZetDevice>& device)
{
    iAdjustments->queryOrSetParamsOnCaptureThread(device);
}

void ZetWindowController::updateAdjustmentControls(const std::shared_ptr<ZetDevice>& device)
{
    iAdjustments->updateAdjustmentControls(device);
}

void ZetWindowController::showModeMeasureSheet(QObject*)
{
    iAdjustments->showModeMeasureSheet();
}

void ZetWindowController::hideModeMeasureSheet(QObject*)
{
    iAdjustments->hideModeMeasureSheet();
}

void ZetWindowController::toggleModeMeasureSheet(QObject*)
{
    iAdjustments->toggleModeMeasureSheet();
}

void ZetWindowController::doShowModeMeasureSheet()
{
    iAdjustments->doShowModeMeasureSheet();
}

void ZetWindowController::copyModeMeasureData(QObject*)
{
    iAdjustments->copyModeMeasureData();
}

// ---- EDID upload and download ---------------------------------------------------------------------

void ZetWindowController::readEDID(QObject*)
{
    iEdid->readEDID();
}

void ZetWindowController::edidFormatChanged(QObject*)
{
    iEdid->edidFormatChanged();
}

void ZetWindowController::saveEdidPanelDone(QWidget* panel, bool didSave, uint8_t* buffer)
{
    iEdid->saveEdidPanelDone(panel, didSave, buffer);
}

void ZetWindowController::uploadEDID(QObject*)
{
    iEdid->uploadEDID();
}

void ZetWindowController::edidFileSelectionDone(QWidget* panel, int returnCode)
{
    iEdid->edidFileSelectionDone(panel, returnCode);
}

// ---- Full screen ----------------------------------------------------------------------------------

bool ZetWindowController::printing() const
{
    return iSnapshots->printing();
}

bool ZetWindowController::isFullScreen() const
{
    return iFullScreen->isFullScreen();
}

void ZetWindowController::setFullScreen(bool fullScreen)
{
    iFullScreen->setFullScreen(fullScreen);
}

void ZetWindowController::toggleFullScreen(QObject*)
{
    iFullScreen->toggleFullScreen();
}

void ZetWindowController::enterFullScreenMode()
{
    iFullScreen->enterFullScreenMode();
}

void ZetWindowController::exitFullScreenMode()
{
    iFullScreen->exitFullScreenMode();
}

void ZetWindowController::addControlsToView(QWidget* view)
{
    iFullScreen->addControlsToView(view);
}

void ZetWindowController::resizeFullScreenView(QSizeF pictureSize)
{
    iFullScreen->resizeFullScreenView(pictureSize);
}

void ZetWindowController::fixFullScreenWindowPosition()
{
    iFullScreen->fixFullScreenWindowPosition();
}

void ZetWindowController::initHiddenToolbarInFullScreenMode()
{
    iFullScreen->initHiddenToolbarInFullScreenMode();
}

void ZetWindowController::resizeWindowToMatchContentSizeInWindowMode()
{
    iFullScreen->resizeWindowToMatchContentSizeInWindowMode();
}

uint32_t ZetWindowController::willUseFullScreenPresentationOptions(uint32_t options)
{
    return iFullScreen->willUseFullScreenPresentationOptions(options);
}

void ZetWindowController::windowWillEnterFullScreen()
{
    iFullScreen->windowWillEnterFullScreen();
}

void ZetWindowController::windowDidEnterFullScreen()
{
    iFullScreen->windowDidEnterFullScreen();
}

void ZetWindowController::windowDidFailToEnterFullScreen()
{
    iFullScreen->windowDidFailToEnterFullScreen();
}

void ZetWindowController::windowWillExitFullScreen()
{
    iFullScreen->windowWillExitFullScreen();
}

void ZetWindowController::windowDidExitFullScreen()
{
    iFullScreen->windowDidExitFullScreen();
}

void ZetWindowController::windowDidFailToExitFullScreen()
{
    iFullScreen->windowDidFailToExitFullScreen();
}

void ZetWindowController::setContentLimits(QSizeF aspectRatio, QSizeF maxSize)
{
    iStatusController->setContentLimits(aspectRatio, maxSize);
}

// ---- Snapshots, printing, recording ---------------------------------------------------------------

void ZetWindowController::saveImage(QObject*)
{
    iSnapshots->saveImage();
}

void ZetWindowController::doSaveImage()
{
    iSnapshots->doSaveImage();
}

void ZetWindowController::imageFormatChanged(QObject*)
{
    iSnapshots->imageFormatChanged();
}

void ZetWindowController::saveImagePanelDone(bool didSave)
{
    iSnapshots->saveImagePanelDone(didSave);
}

void ZetWindowController::copy(QObject* sender)
{
    iSnapshots->copy(sender);
}

void ZetWindowController::copyImage(QObject* sender)
{
    iSnapshots->copyImage(sender);
}

void ZetWindowController::print(QObject*)
{
    iSnapshots->print();
}

void ZetWindowController::printSheetDone(bool success)
{
    iSnapshots->printSheetDone(success);
}

void ZetWindowController::toggleRecording(QObject*)
{
    iSnapshots->toggleRecording();
}

bool ZetWindowController::startRecording()
{
    return iSnapshots->startRecording();
}

bool ZetWindowController::isRecording() const
{
    return iSnapshots->isRecording();
}

void ZetWindowController::setRecording(std::shared_ptr<ZetWindowRecording> recording)
{
    iSnapshots->setRecording(std::move(recording));
}

void ZetWindowController::stopRecording()
{
    iSnapshots->stopRecording();
}

void ZetWindowController::recordingFailed()
{
    iSnapshots->recordingFailed();
}

bool ZetWindowController::fileExists(const std::string& path)
{
    return ZetWindowSnapshotController::fileExists(path);
}

void ZetWindowController::recIndicatorDot(QLabel* field)
{
    iSnapshots->recIndicatorDot(field);
}

void ZetWindowController::recIndicatorREC(QLabel* field)
{
    iSnapshots->recIndicatorREC(field);
}

void ZetWindowController::recIndicatorTime(QLabel* field)
{
    iSnapshots->recIndicatorTime(field);
}

void ZetWindowController::recordingAnimation()
{
    iSnapshots->recordingAnimation();
}

void ZetWindowController::stopRecordingAnimationTimer()
{
    iSnapshots->stopRecordingAnimationTimer();
}

// ---- Audio ----------------------------------------------------------------------------------------

void ZetWindowController::setAudioProducer(std::shared_ptr<ZetAudioProducer> producer)
{
    iAudio->setProducer(std::move(producer));
}

void ZetWindowController::setAudioPlayback(std::shared_ptr<ZetAudioConsumer> consumer)
{
    iAudio->setPlayback(std::move(consumer));
}

const std::shared_ptr<ZetAudioProducer>& ZetWindowController::audioProducer() const { return iAudio->producer(); }

// ---- Observers --------------------------------------------------------------------------------------

void ZetWindowController::prefsItemChanged(int item, ZetSettings* from)
{
    switch (item) {
    case ZetPrefsItem_KVMSupportEnabled: iKVM->prefsItemChanged(item, from); break;
    case ZetPrefsItem_RecIndicators: iSnapshots->prefsItemChanged(item, from); break;
    case ZetPrefsItem_AudioEnabled:
    case ZetPrefsItem_AudioPlaybackEnabled: iAudio->prefsItemChanged(item); break;
    case ZetPrefsItem_ImageRotation:
    case ZetPrefsItem_CropEnabled:
    case ZetPrefsItem_CropRect: checkImageSize(false); break;
    default: break;
    }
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
            if (iWindow->isVisible() && !isFullScreen()) {
                iStatusController->windowGeometryChanged();
                if (e->type() == QEvent::Move) windowDidMove();
            }
            iSheets->placeShownSheets();
            break;
        case QEvent::WindowStateChange:
            if (iWindow->isMinimized()) windowDidMiniaturize();
            break;
        case QEvent::Close:
            if (!iWindowClosing) {
                // The observer drops its reference: the controller goes
                // once this event has been handled, not inside it.
                auto keep = Self();
                windowWillClose();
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
    if (!iWindow->fullScreen() && !isFullScreen()) saveWindowPos();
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
    return other && other != iWindow && other != iFullScreen->fullScreenWindow();
}

void ZetWindowController::windowWillClose()
{
    iWindowClosing = true;
    iSheets->closeDeviceInfo();
    stopRecording();
    saveToolbarState();
    setCapture(nullptr);
    RemovePrefsObservers();
    iDevices->stopObserving();
    if (iObserver) iObserver->captureWindowWillClose(this);
}
