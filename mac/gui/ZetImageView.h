// The view that shows the captured picture in a capture window: frames are
// painted straight from the grabber's buffer (the QImage shares it), the
// cursor hides after two seconds without mouse activity when asked to (full
// screen), a double click posts a notice, and for a keyboard/mouse-capable
// grabber it runs KVM mode: the cursor is detached from the mouse, and keys,
// modifier changes, mouse movement and buttons go to the grabber's channel
// (ZetKVM). A click with the chosen button and exactly the chosen modifiers
// toggles KVM mode; entering and leaving it both let go every modifier on
// the captured computer. Also the table from the key codes Linux reports to the
// key codes the channel's scan code table is indexed by. Main thread only.
#pragma once

#include "mac/gui/ZetPrefs.h"
#include "platform/ui/ui_core.h"

#include <QImage>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <memory>

class QKeyEvent;
class QMouseEvent;
class ZetKVM;

// ---- Key codes -------------------------------------------------------------------------

// Modifier flags of the channel's side (what the trigger mask compares).
enum : uint32_t {
    ZetModifier_Shift = 0x20000,
    ZetModifier_Control = 0x40000,
    ZetModifier_Option = 0x80000,
    ZetModifier_Command = 0x100000,
    ZetModifier_Mask = 0x1E0000,
};
// Qt's modifiers as those flags: Shift, Control, Alt as Option, Meta (the
// Super key) as Command.
uint32_t ZetImageView_ModifierFlags(Qt::KeyboardModifiers modifiers);
// The trigger mask of the preference (1 Command, 2 Shift, 4 Option,
// 8 Control) as modifier flags.
uint32_t ZetImageView_TriggerFlags(int32_t triggerModifiers);

// The channel's key code (the scan code table's index) of a Linux input key
// code (evdev, as <linux/input-event-codes.h>), by the key's place on a US
// keyboard; -1 for a key with no counterpart.
int32_t ZetImageView_KeyCodeForLinuxKey(uint32_t linuxKey);
// The key code of a Qt key (keypad keys by the keypad modifier); the left
// key of a pair for modifiers; -1 for none. Used when the platform gives no
// scan code.
int32_t ZetImageView_KeyCodeForQtKey(int qtKey, Qt::KeyboardModifiers modifiers);
// The key code of a key event: its scan code (X11 and Wayland report the
// Linux code plus 8) through the Linux table, else its Qt key.
int32_t ZetImageView_KeyCode(const QKeyEvent* event);
// Whether a key code is a modifier key (Command, Shift, Caps Lock, Option,
// Control, left or right, and Fn), whose presses are modifier changes.
bool ZetImageView_IsModifierKey(int32_t keyCode);
// The modifier flag a modifier key sets (0 for Caps Lock and non-modifiers).
uint32_t ZetImageView_ModifierFlagOfKey(int32_t keyCode);

// The scaled mouse delta of KVM mode: each axis times view size over image
// size (truncated toward zero) when the image's size is neither 0 nor the
// view's.
QPoint ZetImageView_ScaleDelta(QPoint delta, QSize viewSize, QSize imageSize);

// ---- Cursor ---------------------------------------------------------------------------

// What the view needs of the windowing system's cursor. The Qt one hides the
// cursor with a blank override cursor (hide and show are counted), detaches
// the mouse by warping the cursor back to where it was detached after each
// move and reading the moves as deltas (X11; Wayland does not let programs
// move the cursor), and moves it with QCursor::setPos. Tests install one of
// their own.
class ZetCursorOps {
public:
    virtual ~ZetCursorOps() = default;
    virtual void hide() = 0;
    virtual void show() = 0;
    // Detached (false): the pointer stays at its place and moves arrive as
    // deltas. Attached (true): the pointer follows the mouse.
    virtual void associateMouse(bool attached) = 0;
    // Moves the pointer to a point of the virtual desktop (top-left origin).
    virtual void moveTo(QPoint global) = 0;
    virtual QPoint position() = 0;
    // The mouse movement since the last event, given the event's global
    // position (while detached the pointer is put back to its place).
    virtual QPoint takeMouseDelta(QPoint eventGlobal) = 0;
};
// The cursor operations in use (the Qt ones unless a test installed others).
ZetCursorOps* ZetImageView_CursorOps();
// Installs `ops` (NULL: the Qt ones) and answers the previous ones.
ZetCursorOps* ZetImageView_SetCursorOps(ZetCursorOps* ops);

// ---- Notices ---------------------------------------------------------------------------

// The process's double-click notice (ZetDoubleClickNotification): every
// image view posts it, the application delegate listens.
class ZetImageViewNotices : public QObject {
    Q_OBJECT
public:
    static ZetImageViewNotices* defaultCenter();
signals:
    void doubleClick(QObject* view);
};

// ---- The view --------------------------------------------------------------------------

class ZetImageView : public QWidget {
    Q_OBJECT
public:
    // Mouse event types of the trigger.
    enum : int {
        LeftMouseDown = 1,
        LeftMouseUp = 2,
        RightMouseDown = 3,
        RightMouseUp = 4,
        OtherMouseDown = 25,
        OtherMouseUp = 26,
    };
    static constexpr double kCursorAutoHideDelay = 2.0;  // seconds

    explicit ZetImageView(QWidget* parent = nullptr);
    ~ZetImageView() override;

    // Swaps the settings; follows item 7 (KVMSupportEnabled) of the new ones.
    void setPrefs(std::shared_ptr<ZetSettings> prefs);
    std::shared_ptr<ZetSettings> prefs() const { return iPrefs; }

    // Shows the image (shared, not copied) and paints at once; a null image
    // clears the view.
    void setImage(const QImage& image, int64_t timestamp = 0);
    const QImage& image() const { return iImage; }
    bool hasImage() const { return !iImage.isNull(); }
    int64_t timestamp() const { return iTimeStamp; }

    // Puts the image on the clipboard as its only content.
    Q_INVOKABLE void copy(QObject* sender = nullptr);
    // "print:" needs an image; everything else is enabled.
    bool validateMenuItem(const QString& action) const;

    // ---- KVM ----
    bool isTelkar() const { return iTelkar != nullptr; }
    const std::shared_ptr<ZetKVM>& telkar() const { return iTelkar; }
    void setTelkar(std::shared_ptr<ZetKVM> channel);
    bool kvmMode() const { return iKVMMode; }
    bool enterKVMMode();  // answers whether KVM mode is on afterwards
    void leaveKVMMode();
    bool triggerKVMMode(const QMouseEvent* event);
    bool triggerKVMMode(int type, uint32_t modifierFlags);
    bool mouseIsWithinContentArea() const;
    void centerCursor();

    // ---- Cursor and tracking ----
    void setAutoHideCursor(bool on);
    bool autoHideCursor() const { return iAutoHideCursor; }
    bool cursorAutoHidden() const { return iCursorAutoHidden; }
    bool mouseTrackingMode() const { return iMouseTrackingMode; }
    bool isMainWindow() const { return iMainWindow; }
    void registerTrackingRect();
    void unregisterTrackingRect();
    void enterMouseTrackingMode();
    void leaveMouseTrackingMode();
    void enterMouseTrackingModeIfNeeded();
    void resetCursorAutoHideTimer();
    void cursorAutoHideTimeout();

    // ---- Responder methods (the window forwards its events here) ----
    void keyDown(QKeyEvent* event);
    void keyUp(QKeyEvent* event);
    void flagsChanged(QKeyEvent* event);
    void mouseDown(QMouseEvent* event);
    void rightMouseDown(QMouseEvent* event);
    void otherMouseDown(QMouseEvent* event);
    void mouseUp(QMouseEvent* event);
    void rightMouseUp(QMouseEvent* event);
    void otherMouseUp(QMouseEvent* event);
    void mouseMoved(QMouseEvent* event);
    void mouseDragged(QMouseEvent* event);
    void rightMouseDragged(QMouseEvent* event);
    void handleMouseMove(QMouseEvent* event, bool left, bool right);
    void handleRightMouseDown(QMouseEvent* event);
    void simulateRightMouseDown(QMouseEvent* event);
    // Dispatches a Qt mouse or key event to the methods above; false for
    // other events.
    bool handleEvent(QEvent* event);

    // ---- Window life ----
    void windowDidBecomeMain();
    void windowDidResignMain();

    // Tests: the modifier flags of the last modifier change in KVM mode.
    uint32_t modifierFlags() const { return iModifierFlags; }
    int ignoredEvent() const { return iIgnoreEvent; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class PrefsRelay;
    void PrefsItemChanged(int item);
    void WatchWindow(QWidget* window);
    void CancelAutoHideTimer();

    std::shared_ptr<ZetSettings> iPrefs;
    std::shared_ptr<PrefsRelay> iPrefsRelay;
    std::shared_ptr<ZetKVM> iTelkar;
    int iTrackingRectTag = 0;
    int64_t iTimeStamp = 0;
    int iIgnoreEvent = 0;
    uint32_t iModifierFlags = 0;
    bool iKVMMode = false;
    bool iWasAcceptingMouseEvents = false;
    bool iMouseTrackingMode = false;
    bool iRightMouseDown = false;
    bool iAutoHideCursor = false;
    bool iCursorAutoHidden = false;
    bool iMainWindow = false;
    QImage iImage;
    UiTimerRef iAutoHideTimer;
    QPointer<QWidget> iWatchedWindow;
};
