// What a capture window's sub-controllers call of the window and of one
// another: small interfaces, each implemented by the window controller or by
// the sub-controller that holds that state, so that a sub-controller depends
// on the few calls it makes and not on the whole window controller (the
// window's widgets each works on are handed to it besides). Also the
// base of the sub-controllers that carry commands: the toolbar and the
// interface files address such a sub-controller directly, the main menu's
// window commands reach it through the window controller's
// targetForAction, and it validates its own commands. Main thread only.
#pragma once

#include "records/zet_ioctl.h"
#include "platform/ui/ui.h"

#include <QObject>
#include <QPoint>
#include <QSizeF>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

class QAction;
class QWidget;
class ZetAudioProducer;
class ZetCapture;
class ZetDevice;
class ZetFrame;
class ZetWindow;
class ZetWindowRecording;

// The action of a menu item, toolbar item or control, with its trailing
// colon ("saveImage:"); empty for none.
QString ZetActionOf(const QObject* item);
// Commands that reach nothing, each naming its item and its action or
// target (a misspelt action or target class): each is a warning on the
// log, and a debug build stops once they are logged. `where` names
// the interface ("MainMenu", "CaptureWindow").
void ZetReportUnreachedCommands(const char* where, const QStringList& unreached);

// The window itself (the window controller): the shown capture and the
// window-wide state every sub-controller may ask for.
class ZetWindowState {
public:
    virtual ~ZetWindowState() = default;
    virtual std::shared_ptr<ZetCapture> capture() const = 0;
    virtual std::shared_ptr<ZetDevice> device() const = 0;
    // Shows another capture (NULL: none).
    virtual void setCapture(std::shared_ptr<ZetCapture> capture) = 0;
    virtual int32_t lastKnownState() const = 0;
    virtual ioctl_videomode lastKnownVideoMode() const = 0;
    virtual bool windowClosing() const = 0;
    // The full-screen window while in full screen, else the capture window:
    // the whole window, for what only a window does (taking the keyboard).
    virtual ZetWindow* window() const = 0;
    // Whether a print runs (most commands wait for it).
    virtual bool printing() const = 0;
    // Ends every sheet, panel and dialog of the window: the adjustments
    // editor and the mode-measurement sheet, the snapshot and EDID panels,
    // the message sheets and the KVM offer, the connect dialog and a
    // pending connection.
    virtual void hideOpenSheets() = 0;
    // What the commands may do has changed: the visible toolbar items and
    // the menu items are validated again.
    virtual void revalidateToolbar() = 0;
    // Held (locked), it keeps the window controller and its sub-controllers
    // alive; expired once the window controller is going. Work posted for
    // later and observer registrations hold this, never the sub-controller.
    virtual std::weak_ptr<void> life() const = 0;

};

// The window's message sheets (ZetWindowSheetsController).
class ZetWindowMessages {
public:
    virtual ~ZetWindowMessages() = default;
    // Hangs the sheet from the window's top (once the window is on the screen).
    virtual void beginSheet(QWidget* sheet) = 0;
    // Each ends the window's other sheets and shows the text in its sheet.
    virtual void errorMessage(const QString& text) = 0;
    virtual void infoMessage(const QString& text) = 0;
    virtual void waitMessage(const QString& text) = 0;

};

// The window on the screen: full screen, and what a sheet changes there
// (ZetWindowFullScreenController).
class ZetWindowScreen {
public:
    virtual ~ZetWindowScreen() = default;
    virtual bool isFullScreen() const = 0;
    // Whether full screen is the windowing system's own (else a window of ours).
    virtual bool haveFullScreenAPI() const = 0;
    // Any thread: whether a transition into or out of full screen runs.
    virtual bool animationInProgress() const = 0;
    // In full screen, the picture of that size is placed in the screen.
    virtual void resizeFullScreenView(QSizeF pictureSize) = 0;
    // A full-screen window of ours covers its screen again (after a sheet).
    virtual void fixFullScreenWindowPosition() = 0;
    // The cursor stays while a sheet is shown; in full screen it hides again after.
    virtual void windowWillBeginSheet() = 0;
    virtual void windowDidEndSheet() = 0;

};

// The picture, title and size of the window (ZetWindowStatusController).
class ZetWindowPicture {
public:
    virtual ~ZetWindowPicture() = default;
    // The frame shown now, or NULL.
    virtual std::shared_ptr<ZetFrame> currentFrame() const = 0;
    virtual zet_size naturalImageSize() const = 0;
    virtual void checkImageSize(bool force) = 0;
    // The content's aspect ratio and maximum size (full screen sets its own).
    virtual void setContentLimits(QSizeF aspectRatio, QSizeF maxSize) = 0;
    virtual void updateTitle() = 0;
    virtual QString formatTitleForMovie(const ZetWindowRecording* movie) const = 0;
    // Puts the window frame's top-left corner there, checked again as the
    // window moves.
    virtual void moveFrameTo(QPoint frameTopLeft) = 0;
    // Puts a window that comes to the screen as a window for the first time
    // where a new window goes (its kept place, inside the screen's usable
    // area), at the size its picture gets there.
    virtual void restoreWindowPlace() = 0;
    // The status of a window without a capture ("Capture device not found"
    // or "Capture error", by the device list).
    virtual void showListStatus() = 0;

};

// The snapshot being saved (ZetWindowSnapshotController).
class ZetWindowSnapshotPanel {
public:
    virtual ~ZetWindowSnapshotPanel() = default;
    // Whether the snapshot save panel is open.
    virtual bool saveImagePanelOpen() const = 0;

};

// The running recording as the title names it (ZetWindowRecorderController).
class ZetWindowMovie {
public:
    virtual ~ZetWindowMovie() = default;
    // The movie being recorded, or NULL.
    virtual ZetWindowRecording* movie() const = 0;

};

// The sound the window follows (ZetWindowAudioController).
class ZetWindowSound {
public:
    virtual ~ZetWindowSound() = default;
    // The audio source, or NULL.
    virtual const std::shared_ptr<ZetAudioProducer>& producer() const = 0;

};

// The device drawer (ZetWindowDevicesController).
class ZetWindowDrawer {
public:
    virtual ~ZetWindowDrawer() = default;
    // Closes the drawer without its closing steps (KVM mode takes the keyboard).
    virtual void hideDrawer() = 0;

};

// A sub-controller that carries commands of the window: its actions are
// Q_INVOKABLE methods named after the action ("saveImage:" is
// `void saveImage(QObject* sender)`), reached by name from the menus, the
// toolbar and the interface files, and it validates them itself.
class ZetWindowCommandTarget : public QObject {
    Q_OBJECT
public:
    // Whether one of this sub-controller's actions is enabled now; true for
    // an action it does not validate.
    virtual bool validateAction(const QString& action) const;
    // Retitles the menu item when its title follows the state, then answers
    // validateAction for its action.
    bool validateMenuItem(QAction* item);
    // Brings the toolbar item's look up to date, then answers
    // validateAction for its action.
    Q_INVOKABLE bool validateToolbarItem(UiToolbarItem* item);

protected:
    explicit ZetWindowCommandTarget(QObject* parent = nullptr) : QObject(parent) {}
    // The menu item of one of this sub-controller's actions gets the title
    // that the state calls for (nothing by default).
    virtual void retitleMenuItem(QAction* item, const QString& action) const;
    // The toolbar item gets the look that the state calls for (nothing by default).
    virtual void updateToolbarItem(UiToolbarItem* item);
};

// Which of the window's sub-controllers answers an action (the window
// controller).
class ZetWindowCommandTargets {
public:
    virtual ~ZetWindowCommandTargets() = default;
    // The sub-controller with the action, or NULL.
    virtual ZetWindowCommandTarget* targetForAction(const QString& action) const = 0;

};
