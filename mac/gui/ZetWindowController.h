// The controller of one capture window: it loads the window from the
// interface file "CaptureWindow", hands the window's objects to its
// sub-controllers and wires them up, each with its own state and observer
// registrations: the picture, status texts, title and size driven by the
// shown capture's events (ZetWindowStatus.h), the toolbar and the validation
// and titles of the commands (ZetWindowToolbar.h), the message sheets and the
// device information panel (ZetWindowSheets.h), snapshots, printing and
// recording (ZetWindowSnapshot.h), full screen (ZetWindowFullScreen.h), the
// device drawer and network grabbers (ZetWindowDevices.h), adjustments and
// mode measurement (ZetWindowAdjust.h), EDID transfer (ZetWindowEdid.h),
// KVM (ZetWindowKVM.h) and the audio routing (ZetWindowAudio.h). Their commands stay callable here (the menus, toolbar
// and interface files address the controller) and go to the sub-controller.
// The controller itself keeps the window's life (activation, moving,
// closing) and the dormant audio routing. The window's size follows two pure
// functions in top-left screen coordinates (ZetNaturalImageSize,
// ZetTargetContentSize). Main thread only, except newFrame, which the capture
// thread calls.
#pragma once

#include "records/zet_ioctl.h"
#include "mac/common/Config/src/ZetDevicePrefs.h"
#include "mac/common/GrabParamEditor/ZetGrabParamEditor.h"
#include "mac/gui/ZetControllerBase.h"
#include "mac/gui/ZetDeviceList.h"
#include "mac/gui/ZetPrefs.h"
#include "mac/gui/ZetWindowStatus.h"
#include "mac/common/ConnectUI/QonConnectDialog.h"
#include "mac/common/ConnectUI/QonConnection.h"
#include "platform/ui/ui.h"

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <functional>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

class QAction;
class QDialog;
class QLabel;
class QProgressBar;
class QWidget;
class QonRecentItems;
class ZetAudioFormatDescription;
class ZetDevicePreview;
class ZetAudioConsumer;
class ZetAudioProducer;
class ZetFrame;
class ZetImageView;
class ZetWindow;
class ZetWindowController;
class ZetWindowKVMController;
class ZetWindowAudioController;
class ZetWindowEdidController;
class ZetWindowAdjustController;
class ZetWindowDevicesController;
class ZetWindowFullScreenController;
class ZetWindowSnapshotController;
class ZetWindowToolbarController;
class ZetWindowSheetsController;
class ZetWindowStatusController;

// ---- Recording ---------------------------------------------------------------------------

// The running recording as the window sees it: the movie's file and its
// frames. The recording commands start one; stopRecording ends it. A
// recording that failed takes no more frames (addFrame answers false) and
// says why; the window then stops it and shows the reason.
class ZetWindowRecording {
public:
    virtual ~ZetWindowRecording() = default;
    virtual std::string fileName() const = 0;
    // False once the recording failed: the frame was not taken.
    virtual bool addFrame(const std::shared_ptr<ZetFrame>& frame) = 0;
    virtual void stop() = 0;
    // Whether the recording failed (also between frames), and why.
    virtual bool failed() const { return false; }
    virtual std::string failureReason() const { return {}; }
    // ms since 1970 of the first frame written; 0 before it.
    virtual int64_t startTime() const { return 0; }
    // The movie's sound input, or NULL.
    virtual std::shared_ptr<ZetAudioConsumer> audioConsumer() { return nullptr; }
};

// Makes the movie of a new recording (the file's path, the settings, the
// sound format or NULL); NULL when it cannot be made. The default one writes
// QuickTime movies through ZetMovie.
using ZetWindowMovieFactory = std::function<std::shared_ptr<ZetWindowRecording>(
    const std::string& path, std::shared_ptr<ZetSettings> settings,
    std::shared_ptr<ZetAudioFormatDescription> audio)>;
// Installs the factory (NULL: the default one again).
void ZetWindowController_SetMovieFactory(ZetWindowMovieFactory factory);

// ---- Snapshots, printing, full screen, device selection ---------------------------------

// The snapshot formats in the pop-up's order {extension, writer format}.
struct ZetImageFormat {
    const char* extension;
    const char* writerFormat;  // QImageWriter's name
};
inline constexpr int ZetImageFormatCount = 4;
const ZetImageFormat* ZetWindowController_ImageFormats();
// The format (0 to 3) a file name extension names ("jpeg" and "tif" too,
// any case); -1 for another extension.
int ZetImageFormatForExtension(const QString& extension);
// The file name a snapshot is offered under: the window's title with path
// separators and control characters replaced by '_' and leading dots
// dropped (the product's name comes from the device); "Snapshot" when
// nothing is left.
QString ZetSnapshotFileName(const QString& title);
// Writes the image in format `index` (0 to 3) to `path` through a new file
// in the same folder that replaces it only once complete; false, and the
// system's (or the writer's) reason in *error, when it cannot: an earlier
// file at `path` is then left as it was.
bool ZetWriteSnapshot(const QImage& image, const QString& path, int index, QString* error);
// The first free movie file of the folder: "Capture.mov", then
// "Capture_1.mov", "Capture_2.mov", ... tested with `exists`; empty when
// 100000 names are taken.
std::string ZetMovieFileName(const std::string& folder, const std::function<bool(const std::string&)>& exists);
// Makes the movie folder (and the folders above it) when it is missing;
// false, with the reason in *error, when it cannot be made or written to.
bool ZetMakeMovieFolder(const std::string& folder, std::string* error);
// The time indicator's text: the nearest whole second since `start`
// ("%02d:%02d:%02d"), "00:00:00" for a start of 0 or not before `now`.
QString ZetRecIndicatorTimeText(int64_t start, int64_t now);
// Where a picture of `picture` size sits in a full-screen view of `view`
// size: at its natural size when it fits, else scaled down to fit with its
// aspect kept, centred.
QRectF ZetFullScreenPictureRect(QSizeF picture, QSizeF view);
// The list index a window shows after the device list changed: the shown
// capture's own index while it is listed (`current` >= 0), else the
// selected row when it is a valid index, else 0; -1 for an empty list.
int ZetDeviceSelection(int current, int selectedRow, int count);
// Tests: whether windows made from now on take the windowing system's own
// full screen (true, the default) or cover the screen with a window of
// their own.
void ZetWindowController_SetFullScreenAPI(bool native);
bool ZetWindowController_NativeFullScreen();

// Presentation options of the windowing system's full screen.
inline constexpr uint32_t ZetPresentationFullScreen = 0x400;
inline constexpr uint32_t ZetPresentationAutoHideToolbar = 0x800;

// ---- Window observer ---------------------------------------------------------------------

class ZetWindowObserver {
public:
    virtual ~ZetWindowObserver() = default;
    virtual bool hasCurrentWindow() = 0;
    virtual void captureWindowDidBecomeMain(ZetWindowController* controller) = 0;
    virtual void captureWindowWillClose(ZetWindowController* controller) = 0;
};

// The device information panel as the window uses it (the panel itself is a
// class of its own). The controller creates it through the factory.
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

// ---- The controller ------------------------------------------------------------------------

class ZetWindowController : public QObject, public ZetControllerBase, public ZetPrefsObserver {
    Q_OBJECT
public:
    // A controller with its window, or NULL (the interface file cannot be
    // loaded, or no device list or settings). A NULL bundle is the main one.
    static std::shared_ptr<ZetWindowController> captureWindowWithDeviceList(
        std::shared_ptr<ZetDeviceList> deviceList, std::shared_ptr<ZetPrefs> prefs, QonRecentItems* recentItems,
        std::shared_ptr<ZetWindowObserver> observer, const UiBundle* bundle = nullptr);
    ~ZetWindowController() override;

    // The full-screen window while in full screen, else the capture window.
    ZetWindow* window() const;
    ZetImageView* imageView() const { return iImageView; }
    std::shared_ptr<ZetFrame> currentFrame() const;
    bool windowClosing() const { return iWindowClosing; }

    // ---- Captures ----
    void setCapture(std::shared_ptr<ZetCapture> capture);
    void newFrame(const std::shared_ptr<ZetFrame>& frame, ZetCapture* source) override;
    void handleStateChange(int32_t state, ZetCapture* source) override;
    void handleVideoModeChange(const ioctl_videomode* mode, uint32_t input, ZetCapture* source) override;
    void handleNewFrame(const std::shared_ptr<ZetFrame>& frame, ZetCapture* source) override;
    void handleStateChange(int32_t state);
    void handleVideoModeChange(const ioctl_videomode* mode, uint32_t input);
    // The status text of a state ("Capture device not found" needs the list).
    QString statusText(int32_t state) const;

    // ---- Size and title ----
    zet_size naturalImageSize() const;
    void checkImageSize(bool force);
    void resizeWindowToMatchContentSize(QSizeF size);
    void setDefaultAspectRatioAndMaxSize();
    QString formatTitleForMovie(const ZetWindowRecording* movie) const;
    QString formatTitle() const;
    void updateTitle();
    bool loadWindowPos(QPointF* point) const;
    void saveWindowPos();
    QSizeF contentAspectRatio() const;
    QSizeF contentMaxSize() const;
    QSizeF contentSize() const;
    zet_size lastKnownImageSize() const;
    QString miniwindowTitle() const;
    bool showsResizeIndicator() const;
    ZetWindowStatusController& status() const { return *iStatusController; }

    // ---- Toolbar and validation (ZetWindowToolbar.cpp) ----
    UiToolbarItem* toolbarItemForIdentifier(UiToolbar* toolbar, const QString& identifier, bool willBeInserted);
    QStringList toolbarDefaultItemIdentifiers(UiToolbar* toolbar);
    QStringList toolbarAllowedItemIdentifiers(UiToolbar* toolbar);
    QStringList toolbarSelectableItemIdentifiers(UiToolbar* toolbar);
    void updateToolbarItem(UiToolbarItem* item);
    Q_INVOKABLE void toggleToolbar(QObject* sender = nullptr);
    void saveToolbarState();
    // The items' configuration, kept in the defaults under the toolbar's
    // configuration key and restored by the next window.
    void saveToolbarConfiguration();
    // The customisation sheet (the View menu's command; the toolbar's
    // context menu offers it too).
    Q_INVOKABLE void runToolbarCustomizationPalette(QObject* sender = nullptr);
    UiToolbar* toolbar() const;
    ZetWindowToolbarController& toolbarController() const { return *iToolbarController; }

    bool validateAction(const QString& action) const;
    // Answers validateAction for the item's "action" and retitles the items
    // whose title follows the state.
    bool validateMenuItem(QAction* item);
    Q_INVOKABLE bool validateToolbarItem(UiToolbarItem* item);

    // ---- Device information panel and sheets (ZetWindowSheets.cpp) ----
    Q_INVOKABLE void showDeviceInfo(QObject* sender = nullptr);
    Q_INVOKABLE void toggleDeviceInfo(QObject* sender = nullptr);
    void deviceInfoSheetWillClose();
    ZetDeviceInfoPanel* deviceInfoSheet() const;
    void beginSheet(QWidget* sheet);
    void sheetDone(QWidget* sheet, int returnCode);
    void hideOpenSheets();
    void errorMessage(const QString& text);
    void formatErrorMessage(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void infoMessage(const QString& text);
    void waitMessage(const QString& text);
    void promptToEnterKVMMode();
    Q_INVOKABLE void hideErrorMessage(QObject* sender = nullptr);
    Q_INVOKABLE void hideInfoMessage(QObject* sender = nullptr);
    Q_INVOKABLE void hideKVMPrompt(QObject* sender = nullptr);
    QDialog* errorSheet() const;
    QDialog* infoSheet() const;
    QDialog* waitSheet() const;
    QDialog* kvmPrompt() const;
    ZetWindowSheetsController& sheets() const { return *iSheets; }

    // ---- KVM (ZetWindowKVM.cpp) ----
    void performTelkarAction();
    Q_INVOKABLE void enterKVMMode(QObject* sender = nullptr);
    Q_INVOKABLE void kvmReset(QObject* sender = nullptr);
    Q_INVOKABLE void kvmCtrlAltDel(QObject* sender = nullptr);
    // The KVM prompt's button: enters KVM mode and ends the prompt.
    Q_INVOKABLE void acceptKVMPrompt(QObject* sender = nullptr);
    ZetWindowKVMController& kvm() const { return *iKVM; }

    // ---- Audio (dormant: no playback consumer is ever set) ----
    void setAudioProducer(std::shared_ptr<ZetAudioProducer> producer);
    void setAudioPlayback(std::shared_ptr<ZetAudioConsumer> consumer);

    // ---- Observers ----
    void prefsItemChanged(int item, ZetSettings* from) override;
    void deviceListChanged(ZetDeviceList* list);

    // ---- Window life ----
    void windowDidMiniaturize();
    void windowDidMove();
    void windowDidBecomeMain();
    void windowDidResignMain();
    void windowWillClose();
    void windowWillBeginSheet();
    void windowDidEndSheet();
    bool isFullScreen() const;

    // Full screen state (the commands are in the full-screen code below).
    void setFullScreen(bool fullScreen);
    // The windowing system's own full screen of the window, in or out.
    Q_INVOKABLE void toggleFullScreen(QObject* sender = nullptr);

    // ---- Adjustments and mode measurement (ZetWindowAdjust.cpp) ----
    Q_INVOKABLE void showAdjustments(QObject* sender = nullptr);
    Q_INVOKABLE void toggleAdjustments(QObject* sender = nullptr);
    void doShowAdjustments();
    static bool queryParams(ZetDeviceConfig* params, vesa_videomode* currentMode, ZetDevice* device);
    static bool applyParams(const ZetDeviceConfig* params, ZetDevice* device);
    void grabParamQuery(ZetGrabParamEditor* editor, ZetDeviceConfig* params, vesa_videomode* currentMode);
    void grabParamChanged(ZetGrabParamEditor* editor);
    void grabParamEditorDone(ZetGrabParamEditor* editor);
    void queryOrSetParamsOnCaptureThread(const std::shared_ptr<ZetDevice>& device);
    void updateAdjustmentControls(const std::shared_ptr<ZetDevice>& device);
    Q_INVOKABLE void showModeMeasureSheet(QObject* sender = nullptr);
    Q_INVOKABLE void hideModeMeasureSheet(QObject* sender = nullptr);
    Q_INVOKABLE void toggleModeMeasureSheet(QObject* sender = nullptr);
    void doShowModeMeasureSheet();
    Q_INVOKABLE void copyModeMeasureData(QObject* sender = nullptr);
    ZetWindowAdjustController& adjustments() const { return *iAdjustments; }

    // ---- EDID upload and download (ZetWindowEdid.cpp) ----
    Q_INVOKABLE void readEDID(QObject* sender = nullptr);
    Q_INVOKABLE void edidFormatChanged(QObject* sender = nullptr);
    void saveEdidPanelDone(QWidget* panel, bool didSave, uint8_t* buffer);
    Q_INVOKABLE void uploadEDID(QObject* sender = nullptr);
    void edidFileSelectionDone(QWidget* panel, int returnCode);
    ZetWindowEdidController& edid() const { return *iEdid; }

    // ---- Sheet texts ----
    QLabel* errorText() const;
    QLabel* infoText() const;
    QLabel* waitText() const;

    // ---- Snapshots, printing, recording (ZetWindowSnapshot.cpp) ----
    Q_INVOKABLE void saveImage(QObject* sender = nullptr);
    void doSaveImage();
    Q_INVOKABLE void imageFormatChanged(QObject* sender = nullptr);
    void saveImagePanelDone(bool didSave);
    Q_INVOKABLE void copy(QObject* sender = nullptr);
    Q_INVOKABLE void copyImage(QObject* sender = nullptr);
    Q_INVOKABLE void print(QObject* sender = nullptr);
    void printSheetDone(bool success);
    Q_INVOKABLE void toggleRecording(QObject* sender = nullptr);
    bool startRecording();
    bool isRecording() const;
    void setRecording(std::shared_ptr<ZetWindowRecording> recording);
    void stopRecording();
    // A recording that failed ends, and the error sheet names its file and
    // the reason.
    void recordingFailed();
    static bool fileExists(const std::string& path);
    void recIndicatorDot(QLabel* field);
    void recIndicatorREC(QLabel* field);
    void recIndicatorTime(QLabel* field);
    void recordingAnimation();
    void stopRecordingAnimationTimer();
    ZetWindowSnapshotController& snapshots() const { return *iSnapshots; }

    // ---- Full screen (ZetWindowFullScreen.cpp) ----
    void enterFullScreenMode();
    void exitFullScreenMode();
    void addControlsToView(QWidget* view);
    void resizeFullScreenView(QSizeF pictureSize);
    void fixFullScreenWindowPosition();
    void initHiddenToolbarInFullScreenMode();
    void resizeWindowToMatchContentSizeInWindowMode();
    uint32_t willUseFullScreenPresentationOptions(uint32_t options);
    void windowWillEnterFullScreen();
    void windowDidEnterFullScreen();
    void windowDidFailToEnterFullScreen();
    void windowWillExitFullScreen();
    void windowDidExitFullScreen();
    void windowDidFailToExitFullScreen();
    ZetWindow* captureWindow() const { return iWindow; }
    ZetWindowFullScreenController& fullScreen() const { return *iFullScreen; }

    // ---- Device selection, drawer and network grabbers (ZetWindowDevices.cpp) ----
    Q_INVOKABLE void toggleDeviceList(QObject* sender = nullptr);
    void drawerWillOpen();
    void drawerDidClose();
    int numberOfRowsInTableView() const;
    // The row's preview, made when absent; NULL when it cannot be made.
    std::shared_ptr<ZetDevicePreview> objectValueForRow(int row);
    void tableViewSelectionDidChange();
    void selectCurrentDevice();
    void clearDevicePreviewTable();
    std::shared_ptr<ZetDevicePreview> createDevicePreview(const std::shared_ptr<ZetCapture>& capture);
    Q_INVOKABLE void connectNetworkGrabber(QObject* sender = nullptr);
    Q_INVOKABLE void disconnectNetworkGrabber(QObject* sender = nullptr);
    Q_INVOKABLE void connectNetworkDevice(const QString& location);
    void connectDialogCancelled();
    void connectionSuccessful(const std::shared_ptr<QonConnection>& connection, Imbrexor* grabber);
    void connectionFailed(const std::shared_ptr<QonConnection>& connection, int32_t error);
    void connectionCancelled(const std::shared_ptr<QonConnection>& connection);
    void releaseConnection(const std::shared_ptr<QonConnection>& connection);
    ZetWindowDevicesController& devices() const { return *iDevices; }

    // Test access to the interface's objects.
    QLabel* statusField() const { return iStatus; }
    QLabel* logo() const { return iLogo; }
    QProgressBar* progress() const { return iProgress; }
    QLabel* encryptedLabel() const { return iEncryptedLabel; }

    // ---- For the sub-controllers ----
    const std::shared_ptr<ZetPrefs>& prefs() const { return iPrefs; }
    ZetDefaults* defaults() const;
    std::weak_ptr<ZetWindowController> weakSelf() const { return iSelf; }
    const std::shared_ptr<ZetAudioProducer>& audioProducer() const;
    // The content's aspect ratio and maximum size (full screen sets its own).
    void setContentLimits(QSizeF aspectRatio, QSizeF maxSize);
    // Whether a print runs (most commands wait for it).
    bool printing() const;
    // Validates the visible toolbar items and tells validationChanged.
    void revalidateToolbar();
    // Closes the device drawer without its closing steps (KVM mode takes the keyboard).
    void hideDrawer();
    const std::shared_ptr<ZetDeviceList>& deviceList() const { return iDeviceList; }
    QonRecentItems* recentItems() const;
    const UiBundle* bundle() const { return iBundle; }
    // The status text of a window without a capture ("Capture device not
    // found" or "Capture error", by the list).
    void showListStatus();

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
    void AwakeFromNib(const SubOutlets& outlets);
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
};
