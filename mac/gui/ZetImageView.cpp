// The capture window's picture view: painting without a copy, the
// double-click notice, cursor auto-hiding, KVM mode with its trigger, and the
// key-code tables from Linux and Qt keys to the channel's key codes.
#include "mac/gui/ZetImageView.h"

#include "mac/gui/ZetKVM.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <cstdlib>

// ---- Key codes -------------------------------------------------------------------------

namespace {

// Channel key codes of the modifier keys.
enum : int32_t {
    // Shows the capture's picture and, in KVM mode, turns key and mouse events into messages on
    // the iTelkar channel. handleEvent() sorts events by kind and button; the button handlers
    // first let triggerKVMMode() start or end the mode, then restart the auto-hide timer, then
    // send. KVM mode and auto-hiding share one cursor, so iKVMMode and iCursorAutoHidden together
    // must keep each hide() matched by one show(). iIgnoreEvent, iModifierFlags and
    // iRightMouseDown carry what one event has to tell a later one. Key codes come from the
    // tables, first by scan code, then by Qt key.
    kRightCommand = 54,
    kCommand = 55,
    kShift = 56,
    kCapsLock = 57,
    kOption = 58,
    kControl = 59,
    kRightShift = 60,
    kRightOption = 61,
    kRightControl = 62,
    kFunction = 63,
};

// Linux input key code -> channel key code, by place on a US keyboard.
constexpr int16_t kLinuxKeys[] = {
    // 0-15: reserved, Esc, 1-9, 0, minus, equal, Backspace, Tab
    -1, 53, 18, 19, 20, 21, 23, 22, 26, 28, 25, 29, 27, 24, 51, 48,
    // 16-31: Q W E R T Y U I O P [ ] Enter LCtrl A S
    12, 13, 14, 15, 17, 16, 32, 34, 31, 35, 33, 30, 36, 59, 0, 1,
    // 32-47: D F G H J K L ; ' ` LShift \ Z X C V
    2, 3, 5, 4, 38, 40, 37, 41, 39, 50, 56, 42, 6, 7, 8, 9,
    // 48-63: B N M , . / RShift KP* LAlt Space Caps F1 F2 F3 F4 F5
    11, 45, 46, 43, 47, 44, 60, 67, 58, 49, 57, 122, 120, 99, 118, 96,
    // 64-79: F6 F7 F8 F9 F10 NumLock ScrollLock KP7 KP8 KP9 KP- KP4 KP5 KP6 KP+ KP1
    97, 98, 100, 101, 109, 71, 107, 89, 91, 92, 78, 86, 87, 88, 69, 83,
    // 80-95: KP2 KP3 KP0 KP. - Zenkaku 102nd F11 F12 RO Katakana Hiragana Henkan KatakanaHiragana Muhenkan KPJPComma
    84, 85, 82, 65, -1, -1, 10, 103, 111, -1, -1, -1, -1, -1, -1, -1,
    // 96-111: KPEnter RCtrl KP/ SysRq RAlt LineFeed Home Up PageUp Left Right End Down PageDown Insert Delete
    76, 62, 75, -1, 61, -1, 115, 126, 116, 123, 124, 119, 125, 121, 114, 117,
    // 112-127: Macro Mute VolDown VolUp Power KP= KP+- Pause Scale KP, Hangeul Hanja Yen LMeta RMeta Compose
    -1, -1, -1, -1, -1, 81, -1, -1, -1, -1, -1, -1, -1, 55, 54, 110,
};
// The Linux key code is the index itself, so an entry lost or added in the middle would shift the
// keys after it. The size check catches that.
static_assert(sizeof(kLinuxKeys) / sizeof(kLinuxKeys[0]) == 128, "kLinuxKeys");

// One Qt key with its channel key code. Qt reports the shifted character, so several keys can
// share a code: Key_1 and Key_Exclam both give 18.
struct QtKey {
    int key;
    int16_t code;
};
// Qt keys -> channel key codes (main block; the keypad is separate).
constexpr QtKey kQtKeys[] = {
    {Qt::Key_A, 0},          {Qt::Key_S, 1},           {Qt::Key_D, 2},          {Qt::Key_F, 3},
    {Qt::Key_H, 4},          {Qt::Key_G, 5},           {Qt::Key_Z, 6},          {Qt::Key_X, 7},
    {Qt::Key_C, 8},          {Qt::Key_V, 9},           {Qt::Key_B, 11},         {Qt::Key_Q, 12},
    {Qt::Key_W, 13},         {Qt::Key_E, 14},          {Qt::Key_R, 15},         {Qt::Key_Y, 16},
    {Qt::Key_T, 17},         {Qt::Key_1, 18},          {Qt::Key_Exclam, 18},    {Qt::Key_2, 19},
    {Qt::Key_At, 19},        {Qt::Key_3, 20},          {Qt::Key_NumberSign, 20}, {Qt::Key_4, 21},
    {Qt::Key_Dollar, 21},    {Qt::Key_6, 22},          {Qt::Key_AsciiCircum, 22}, {Qt::Key_5, 23},
    {Qt::Key_Percent, 23},   {Qt::Key_Equal, 24},      {Qt::Key_Plus, 24},      {Qt::Key_9, 25},
    {Qt::Key_ParenLeft, 25}, {Qt::Key_7, 26},          {Qt::Key_Ampersand, 26}, {Qt::Key_Minus, 27},
    {Qt::Key_Underscore, 27}, {Qt::Key_8, 28},         {Qt::Key_Asterisk, 28},  {Qt::Key_0, 29},
    {Qt::Key_ParenRight, 29}, {Qt::Key_BracketRight, 30}, {Qt::Key_BraceRight, 30}, {Qt::Key_O, 31},
    {Qt::Key_U, 32},         {Qt::Key_BracketLeft, 33}, {Qt::Key_BraceLeft, 33}, {Qt::Key_I, 34},
    {Qt::Key_P, 35},         {Qt::Key_Return, 36},     {Qt::Key_L, 37},         {Qt::Key_J, 38},
    {Qt::Key_Apostrophe, 39}, {Qt::Key_QuoteDbl, 39},  {Qt::Key_K, 40},         {Qt::Key_Semicolon, 41},
    {Qt::Key_Colon, 41},     {Qt::Key_Backslash, 42},  {Qt::Key_Bar, 42},       {Qt::Key_Comma, 43},
    {Qt::Key_Less, 43},      {Qt::Key_Slash, 44},      {Qt::Key_Question, 44},  {Qt::Key_N, 45},
    {Qt::Key_M, 46},         {Qt::Key_Period, 47},     {Qt::Key_Greater, 47},   {Qt::Key_Tab, 48},
    {Qt::Key_Backtab, 48},   {Qt::Key_Space, 49},      {Qt::Key_QuoteLeft, 50}, {Qt::Key_AsciiTilde, 50},
    {Qt::Key_Backspace, 51}, {Qt::Key_Escape, 53},     {Qt::Key_Meta, kCommand}, {Qt::Key_Super_L, kCommand},
    {Qt::Key_Super_R, kRightCommand}, {Qt::Key_Shift, kShift}, {Qt::Key_CapsLock, kCapsLock},
    {Qt::Key_Alt, kOption},  {Qt::Key_AltGr, kRightOption}, {Qt::Key_Control, kControl},
    {Qt::Key_NumLock, 71},   {Qt::Key_F5, 96},         {Qt::Key_F6, 97},        {Qt::Key_F7, 98},
    {Qt::Key_F3, 99},        {Qt::Key_F8, 100},        {Qt::Key_F9, 101},       {Qt::Key_F11, 103},
    {Qt::Key_ScrollLock, 107}, {Qt::Key_F10, 109},     {Qt::Key_Menu, 110},     {Qt::Key_F12, 111},
    {Qt::Key_Insert, 114},   {Qt::Key_Help, 114},      {Qt::Key_Home, 115},     {Qt::Key_PageUp, 116},
    {Qt::Key_Delete, 117},   {Qt::Key_F4, 118},        {Qt::Key_End, 119},      {Qt::Key_F2, 120},
    {Qt::Key_PageDown, 121}, {Qt::Key_F1, 122},        {Qt::Key_Left, 123},     {Qt::Key_Right, 124},
    {Qt::Key_Down, 125},     {Qt::Key_Up, 126},        {Qt::Key_Enter, 36},
};
// Keypad keys (Qt reports them with the keypad modifier).
constexpr QtKey kQtKeypadKeys[] = {
    {Qt::Key_Period, 65}, {Qt::Key_Asterisk, 67}, {Qt::Key_Plus, 69},  {Qt::Key_Slash, 75},
    {Qt::Key_Enter, 76},  {Qt::Key_Minus, 78},    {Qt::Key_Equal, 81}, {Qt::Key_0, 82},
    {Qt::Key_1, 83},      {Qt::Key_2, 84},        {Qt::Key_3, 85},     {Qt::Key_4, 86},
    {Qt::Key_5, 87},      {Qt::Key_6, 88},        {Qt::Key_7, 89},     {Qt::Key_8, 91},
    {Qt::Key_9, 92},      {Qt::Key_Insert, 82},   {Qt::Key_End, 83},   {Qt::Key_Down, 84},
    {Qt::Key_PageDown, 85}, {Qt::Key_Left, 86},   {Qt::Key_Clear, 87}, {Qt::Key_Right, 88},
    {Qt::Key_Home, 89},   {Qt::Key_Up, 91},       {Qt::Key_PageUp, 92}, {Qt::Key_Delete, 65},
};

}  // namespace

uint32_t ZetImageView_ModifierFlags(Qt::KeyboardModifiers modifiers)
{
    // Modifiers other than these four, such as the keypad one, are dropped.
    uint32_t flags = 0;
    if (modifiers & Qt::ShiftModifier) flags |= ZetModifier_Shift;
    if (modifiers & Qt::ControlModifier) flags |= ZetModifier_Control;
    if (modifiers & Qt::AltModifier) flags |= ZetModifier_Option;
    if (modifiers & Qt::MetaModifier) flags |= ZetModifier_Command;
    return flags;
}

uint32_t ZetImageView_TriggerFlags(int32_t triggerModifiers)
{
    // A setting of 9 = 1 + 8 asks for Command with Control. 0 gives no flags, and as
    // triggerKVMMode() compares for equality, the click must then come without any of the four
    // modifiers.
    uint32_t flags = 0;
    if (triggerModifiers & 1) flags |= ZetModifier_Command;
    if (triggerModifiers & 2) flags |= ZetModifier_Shift;
    if (triggerModifiers & 4) flags |= ZetModifier_Option;
    if (triggerModifiers & 8) flags |= ZetModifier_Control;
    return flags;
}

int32_t ZetImageView_KeyCodeForLinuxKey(uint32_t linuxKey)
{
    // The bound is the table's 128 entries. An entry can itself be -1, for a key without a channel
    // code.
    if (linuxKey < sizeof(kLinuxKeys) / sizeof(kLinuxKeys[0])) return kLinuxKeys[linuxKey];
    switch (linuxKey) {
    case 183: return 105;  // F13
    case 184: return 107;  // F14: Scroll Lock on the captured computer
    case 185: return 113;  // F15
    default: return -1;
    }
}

int32_t ZetImageView_KeyCodeForQtKey(int qtKey, Qt::KeyboardModifiers modifiers)
{
    // The keypad table has to be searched first: Key_0 gives 82 with the keypad modifier and 29
    // without it. A key missing there still gets its chance in the main table.
    if (modifiers & Qt::KeypadModifier)
        for (const QtKey& k : kQtKeypadKeys)
            if (k.key == qtKey) return k.code;
    for (const QtKey& k : kQtKeys)
        if (k.key == qtKey) return k.code;
    return -1;
}

int32_t ZetImageView_KeyCode(const QKeyEvent* event)
{
    const quint32 scan = event->nativeScanCode();
    // X11 scan codes are the Linux codes plus 8: scan code 38 gives 30, whose entry is 0, the A
    // key. The test also keeps the unsigned subtraction from wrapping. The key's place goes before
    // its character, so the local layout matters only in the fallback below.
    if (scan > 8) {
        const int32_t code = ZetImageView_KeyCodeForLinuxKey(scan - 8);
        if (code >= 0) return code;
    }
    return ZetImageView_KeyCodeForQtKey(event->key(), event->modifiers());
}

bool ZetImageView_IsModifierKey(int32_t keyCode)
{
    // The modifier codes form an unbroken run from 54 to 63, so two comparisons do; the -1 of an
    // unknown key fails the first.
    return keyCode >= kRightCommand && keyCode <= kFunction;
}

uint32_t ZetImageView_ModifierFlagOfKey(int32_t keyCode)
{
    switch (keyCode) {
    case kCommand:
    case kRightCommand: return ZetModifier_Command;
    case kShift:
    case kRightShift: return ZetModifier_Shift;
    case kOption:
    case kRightOption: return ZetModifier_Option;
    case kControl:
    case kRightControl: return ZetModifier_Control;
    case kFunction: return 0x800000;
    default: return 0;
    }
}

QPoint ZetImageView_ScaleDelta(QPoint delta, QSize viewSize, QSize imageSize)
{
    // An image side of 0 would mean a division by zero, so that axis keeps its delta unscaled.
    int dx = delta.x(), dy = delta.y();
    // 64-bit products: a view and a delta of a few thousand each stay exact.
    if (imageSize.width() != 0 && imageSize.width() != viewSize.width())
        dx = static_cast<int>(int64_t{viewSize.width()} * dx / imageSize.width());
    if (imageSize.height() != 0 && imageSize.height() != viewSize.height())
        dy = static_cast<int>(int64_t{viewSize.height()} * dy / imageSize.height());
    return {dx, dy};
}

// ---- Cursor ---------------------------------------------------------------------------

namespace {

// Measures mouse motion in two ways. Attached, a delta runs from the previous event's position.
// Detached, as in KVM mode, the pointer is put back to anchor_ after each move, so that motion can
// go on without end instead of stopping at the screen's edge.
class QtCursorOps : public ZetCursorOps {
public:
    // Override cursors form a stack: each hide() adds an entry that needs a show() of its own, or
    // the pointer stays blank.
    void hide() override { QGuiApplication::setOverrideCursor(QCursor(Qt::BlankCursor)); }
    void show() override
    {
        if (QGuiApplication::overrideCursor()) QGuiApplication::restoreOverrideCursor();
    }
    void associateMouse(bool attached) override
    {
        detached_ = !attached;
        // Both reference points start from the present position, so the first delta after a switch
        // is no jump.
        anchor_ = QCursor::pos();
        last_ = anchor_;
    }
    void moveTo(QPoint global) override
    {
        QCursor::setPos(global);
        // The reference points move along, so the warp does not count as the user's motion: its
        // own event lies on the anchor and gives a delta of 0.
        anchor_ = global;
        last_ = global;
    }
    QPoint position() override { return QCursor::pos(); }
    QPoint takeMouseDelta(QPoint eventGlobal) override
    {
        if (detached_) {
            // With the anchor at (500, 400) an event at (507, 398) gives (7, -2).
            const QPoint delta = eventGlobal - anchor_;
            if (!delta.isNull()) QCursor::setPos(anchor_);  // its own move event brings a zero delta
            return delta;
        }
        const QPoint delta = eventGlobal - last_;
        last_ = eventGlobal;
        return delta;
    }

private:
    bool detached_ = false;
    QPoint anchor_;
    QPoint last_;
};

QtCursorOps gQtCursor;
// The operations in use. The pointer does not own them, so a replacement must live until it is
// replaced in turn.
ZetCursorOps* gCursor = &gQtCursor;

// Presses sent when KVM mode starts and when it ends (the trigger's
// modifiers, pressed there before the click that leaves, are let go only
// after it), and for Caps Lock.
constexpr _PS2KeyPress kModifierReleases[] = {
    {kShift, true},   {kShift, false},   {kControl, true}, {kControl, false},
    {kCommand, true}, {kCommand, false}, {kOption, true},  {kOption, false},
};
constexpr _PS2KeyPress kCapsLockPresses[] = {{kCapsLock, true}, {kCapsLock, false}};

}  // namespace

ZetCursorOps* ZetImageView_CursorOps()
{
    return gCursor;
}

ZetCursorOps* ZetImageView_SetCursorOps(ZetCursorOps* ops)
{
    ZetCursorOps* previous = gCursor;
    // Null brings the Qt cursor back, so gCursor is never null and callers need no test. The
    // returned previous value lets a caller restore it later.
    gCursor = ops ? ops : &gQtCursor;
    return previous;
}

ZetImageViewNotices* ZetImageViewNotices::defaultCenter()
{
    // Never deleted, so no static destructor can take it away from a view that still emits through
    // it.
    static ZetImageViewNotices* center = new ZetImageViewNotices;
    return center;
}

// ---- The view --------------------------------------------------------------------------

class ZetImageView::PrefsRelay : public ZetPrefsObserver {
public:
    explicit PrefsRelay(ZetImageView* view) : view_(view) {}
    void prefsItemChanged(int item, ZetSettings*) override
    {
        // view_ is null once the view's destructor has begun, so a late notice ends here.
        if (view_) view_->PrefsItemChanged(item);
    }
    QPointer<ZetImageView> view_;
};

// Settings notices go to the relay, not to the view: the relay can be held by a shared_ptr, while
// the view belongs to its Qt parent.
ZetImageView::ZetImageView(QWidget* parent) : QWidget(parent), iPrefsRelay(std::make_shared<PrefsRelay>(this))
{
    // Images fill the view, axes scaled independently; the window's aspect
    // ratio follows the picture's.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::StrongFocus);
}

ZetImageView::~ZetImageView()
{
    // Cleared before the observer is removed, so a notice in between finds no view.
    iPrefsRelay->view_ = nullptr;
    if (iPrefs) iPrefs->removeObserver(iPrefsRelay.get(), ZetPrefsItem_KVMSupportEnabled);
    CancelAutoHideTimer();
    // Only one of these two blocks can run: enterKVMMode() clears iCursorAutoHidden, and
    // cursorAutoHideTimeout() does not set it in KVM mode. The one hide thus gets one show.
    if (iCursorAutoHidden) ZetImageView_CursorOps()->show();
    if (iKVMMode) {
        ZetImageView_CursorOps()->associateMouse(true);
        ZetImageView_CursorOps()->show();
    }
    unregisterTrackingRect();
    if (iWatchedWindow) iWatchedWindow->removeEventFilter(this);
}

void ZetImageView::setPrefs(std::shared_ptr<ZetSettings> prefs)
{
    if (prefs == iPrefs) return;
    // Has to come before the assignment, after which the old settings can no longer be reached
    // through iPrefs.
    if (iPrefs) iPrefs->removeObserver(iPrefsRelay.get(), ZetPrefsItem_KVMSupportEnabled);
    iPrefs = std::move(prefs);
    if (iPrefs) iPrefs->addObserver(iPrefsRelay, ZetPrefsItem_KVMSupportEnabled);
}

void ZetImageView::PrefsItemChanged(int item)
{
    // Switching the support on needs nothing here; the trigger click starts the mode.
    if (item == ZetPrefsItem_KVMSupportEnabled && iPrefs && !iPrefs->kvmSupportEnabled()) leaveKVMMode();
}

void ZetImageView::setImage(const QImage& image, int64_t timestamp)
{
    // QImage copies share their pixels, so an image laid over a frame's record holds that record
    // until the next one replaces it.
    iImage = image;
    iTimeStamp = timestamp;
    // repaint() draws before it returns, where update() would only queue the paint.
    repaint();
}

void ZetImageView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    if (iImage.isNull()) {
        // With WA_OpaquePaintEvent set Qt does not clear the background, so without a picture the
        // view must fill itself.
        p.fillRect(rect(), palette().window());
        return;
    }
    // Straight from the grabber's buffer; the picture is stretched to the
    // view, whose aspect ratio the window keeps equal to the picture's.
    p.setRenderHint(QPainter::SmoothPixmapTransform, iImage.size() != size());
    p.drawImage(rect(), iImage);
}

void ZetImageView::copy(QObject*)
{
    if (iImage.isNull()) return;
    auto* data = new QMimeData;
    // The copy given to the clipboard shares the pixels as well, and can hold a frame's record
    // until the clipboard's content changes.
    data->setImageData(iImage);
    QGuiApplication::clipboard()->setMimeData(data);
}

bool ZetImageView::validateMenuItem(const QString& action) const
{
    if (action == QLatin1String("print:")) return hasImage();
    return true;
}

// ---- KVM mode --------------------------------------------------------------------------

void ZetImageView::setTelkar(std::shared_ptr<ZetKVM> channel)
{
    if (channel == iTelkar) return;
    // Worked out before the move, which leaves channel empty.
    const bool lost = iTelkar && !channel;
    iTelkar = std::move(channel);
    // Keeps the rule that iTelkar is set whenever iKVMMode is, on which the key and mouse handlers
    // rely. With the channel already gone, leaveKVMMode() sends no modifier presses.
    if (lost) leaveKVMMode();
}

bool ZetImageView::enterKVMMode()
{
    // In KVM mode already, the answer is true and nothing is done again; a missing channel,
    // missing settings or disabled support answers false.
    if (iKVMMode || !iTelkar || !iPrefs || !iPrefs->kvmSupportEnabled()) return iKVMMode;
    // Set before the calls below: enterMouseTrackingModeIfNeeded() tests it, and the auto-hide
    // timer is not started while it is set.
    iKVMMode = true;
    setFocus(Qt::OtherFocusReason);
    ZetCursorOps* cursor = ZetImageView_CursorOps();
    cursor->associateMouse(false);
    if (iCursorAutoHidden)
        iCursorAutoHidden = false;  // stays hidden; leaving KVM mode shows it once
    else
        cursor->hide();
    centerCursor();
    // Must follow the clearing of iCursorAutoHidden: the timer reset inside would otherwise show
    // the cursor again.
    enterMouseTrackingModeIfNeeded();
    iTelkar->kvmKeyPresses(kModifierReleases, static_cast<int>(std::size(kModifierReleases)));
    // The presses just sent end with the modifiers let go, so flagsChanged() has to compare
    // against 0.
    iModifierFlags = 0;
    return true;
}

void ZetImageView::leaveKVMMode()
{
    // The settings and channel changes call this whether or not the mode is on.
    if (!iKVMMode) return;
    // Cleared first, because resetCursorAutoHideTimer() starts a timer only outside KVM mode.
    iKVMMode = false;
    // The captured computer sees every modifier let go, as at the start: no
    // key stays held there until KVM mode comes back.
    if (iTelkar) iTelkar->kvmKeyPresses(kModifierReleases, static_cast<int>(std::size(kModifierReleases)));
    iModifierFlags = 0;
    ZetCursorOps* cursor = ZetImageView_CursorOps();
    cursor->associateMouse(true);
    if (QWidget* focus = window() ? window()->focusWidget() : nullptr) focus->clearFocus();
    // Auto-hiding still needs the move events, so with it on the tracking stays; otherwise it ends
    // with the mode.
    if (iAutoHideCursor)
        resetCursorAutoHideTimer();
    else
        leaveMouseTrackingMode();
    // Undoes KVM mode's single hide, whether enterKVMMode() made it or took it over from
    // auto-hiding.
    cursor->show();
}

bool ZetImageView::triggerKVMMode(const QMouseEvent* event)
{
    int type = 0;
    // Qt sends a double click in place of the second press, so it has to count as a press here.
    const bool press = event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick;
    switch (event->button()) {
    case Qt::LeftButton: type = press ? LeftMouseDown : LeftMouseUp; break;
    case Qt::RightButton: type = press ? RightMouseDown : RightMouseUp; break;
    default: type = press ? OtherMouseDown : OtherMouseUp; break;
    }
    return triggerKVMMode(type, ZetImageView_ModifierFlags(event->modifiers()));
}

bool ZetImageView::triggerKVMMode(int type, uint32_t modifierFlags)
{
    // Swallows the release that belongs to the press which ended KVM mode. Without this, that
    // release would match the trigger outside the mode and start it again at once.
    if (type == iIgnoreEvent) {
        iIgnoreEvent = 0;
        return false;
    }
    if (!iTelkar || !iPrefs) return false;
    // The match is exact: with Command as the setting, Command and Shift together do not trigger.
    if ((modifierFlags & ZetModifier_Mask) != ZetImageView_TriggerFlags(iPrefs->kvmTriggerModifiers())) return false;
    int down, up;
    switch (iPrefs->kvmTrigger()) {
    case 0: down = LeftMouseDown, up = LeftMouseUp; break;
    case 1: down = RightMouseDown, up = RightMouseUp; break;
    case 2: down = OtherMouseDown, up = OtherMouseUp; break;
    default: return false;
    }
    // The mode starts on a release and ends on a press. With trigger 0 the first left click does
    // nothing on its press and enters on its release; the next one leaves on its press and has its
    // release marked to be ignored.
    int ignore;
    if (iKVMMode && type == down)
        ignore = up;
    else if (!iKVMMode && type == up)
        ignore = 0;
    else
        return false;
    // Tested before iIgnoreEvent is written, so a click refused here leaves no later release to be
    // swallowed.
    if (!mouseIsWithinContentArea()) return false;
    iIgnoreEvent = ignore;
    if (iKVMMode)
        leaveKVMMode();
    else
        enterKVMMode();
    return true;
}

bool ZetImageView::mouseIsWithinContentArea() const
{
    // In a QMainWindow the central widget is the area, which leaves out tool bars and docks; any
    // other window counts whole.
    const QWidget* content = window();
    if (auto* main = qobject_cast<const QMainWindow*>(content))
        if (main->centralWidget()) content = main->centralWidget();
    if (!content) return false;
    const QPoint local = content->mapFromGlobal(ZetImageView_CursorOps()->position());
    return content->rect().contains(local);
}

void ZetImageView::centerCursor()
{
    const QWidget* content = window();
    if (auto* main = qobject_cast<const QMainWindow*>(content))
        if (main->centralWidget()) content = main->centralWidget();
    if (!content) return;
    const QRect r = content->rect();
    // A content area of 800x600 puts the pointer at its (400, 300). With the Qt cursor, moveTo()
    // also makes this the anchor that later deltas are measured from.
    ZetImageView_CursorOps()->moveTo(content->mapToGlobal(QPoint(r.width() / 2, r.height() / 2)));
}

// ---- Tracking and auto-hiding ------------------------------------------------------------

void ZetImageView::registerTrackingRect()
{
    // The whole view tracks the mouse: move events arrive without a button.
    setMouseTracking(true);
    // Serves as a flag: unregisterTrackingRect() does nothing while it is 0.
    iTrackingRectTag = 1;
}

void ZetImageView::unregisterTrackingRect()
{
    if (!iTrackingRectTag) return;
    iTrackingRectTag = 0;
    setMouseTracking(false);
}

void ZetImageView::enterMouseTrackingMode()
{
    if (iMouseTrackingMode) return;
    iMouseTrackingMode = true;
    registerTrackingRect();
    if (QWidget* w = window(); w && w != this) {
        // Remembered so that leaveMouseTrackingMode() can put it back. The early return above
        // keeps a second call from saving the value set here.
        iWasAcceptingMouseEvents = w->hasMouseTracking();
        w->setMouseTracking(true);
    }
    resetCursorAutoHideTimer();
}

void ZetImageView::leaveMouseTrackingMode()
{
    if (!iMouseTrackingMode) return;
    iMouseTrackingMode = false;
    unregisterTrackingRect();
    if (QWidget* w = window(); w && w != this) w->setMouseTracking(iWasAcceptingMouseEvents);
    resetCursorAutoHideTimer();
}

void ZetImageView::enterMouseTrackingModeIfNeeded()
{
    if (iKVMMode || iAutoHideCursor) enterMouseTrackingMode();
}

void ZetImageView::CancelAutoHideTimer()
{
    if (iAutoHideTimer) iAutoHideTimer->invalidate();
    iAutoHideTimer.reset();
}

void ZetImageView::resetCursorAutoHideTimer()
{
    // Activity ends the hiding. Clearing the flag along with show() keeps a later call from
    // showing the cursor twice for one hide.
    if (iCursorAutoHidden) {
        iCursorAutoHidden = false;
        ZetImageView_CursorOps()->show();
    }
    CancelAutoHideTimer();
    // KVM mode hides the cursor by itself, and an inactive window leaves it alone, so neither gets
    // a timer.
    if (iAutoHideCursor && !iKVMMode && iMainWindow) {
        // The callback holds no plain pointer, so it does nothing if it runs after the view is
        // gone.
        QPointer<ZetImageView> self(this);
        iAutoHideTimer = UI_ScheduleTimer(kCursorAutoHideDelay, false, [self](const UiTimerRef&) {
            if (self) self->cursorAutoHideTimeout();
        });
    }
}

void ZetImageView::cursorAutoHideTimeout()
{
    iAutoHideTimer.reset();
    // A second hide() would add a blank cursor that the one show() does not take away.
    if (iCursorAutoHidden || iKVMMode) return;
    ZetImageView_CursorOps()->hide();
    iCursorAutoHidden = true;
}

void ZetImageView::setAutoHideCursor(bool on)
{
    if (on && !iAutoHideCursor) {
        // Set before the call, which tests it.
        iAutoHideCursor = true;
        enterMouseTrackingModeIfNeeded();
    } else if (!on && iAutoHideCursor) {
        leaveMouseTrackingMode();
        iAutoHideCursor = false;
        if (iCursorAutoHidden) {
            iCursorAutoHidden = false;
            ZetImageView_CursorOps()->show();
        }
        // leaveMouseTrackingMode() ran while iAutoHideCursor was still true, so its timer reset
        // may have started a new timer, which has to go too.
        CancelAutoHideTimer();
    }
}

// ---- Keyboard ---------------------------------------------------------------------------

void ZetImageView::keyDown(QKeyEvent* event)
{
    resetCursorAutoHideTimer();
    if (!iKVMMode) {
        event->ignore();
        return;
    }
    const int32_t code = ZetImageView_KeyCode(event);
    // The -1 of an unknown key must be caught before the mask, which would turn it into 65535.
    if (code >= 0) iTelkar->kvmKeyPress(code & 0xFFFF, true);
    event->accept();
}

void ZetImageView::keyUp(QKeyEvent* event)
{
    resetCursorAutoHideTimer();
    if (!iKVMMode) {
        event->ignore();
        return;
    }
    // A held key repeats its press, as a keyboard does; the releases X11
    // puts between the repeats are not the key's release.
    if (!event->isAutoRepeat()) {
        const int32_t code = ZetImageView_KeyCode(event);
        if (code >= 0) iTelkar->kvmKeyPress(code & 0xFFFF, false);
    }
    event->accept();
}

void ZetImageView::flagsChanged(QKeyEvent* event)
{
    resetCursorAutoHideTimer();
    if (!iKVMMode) {
        event->ignore();
        return;
    }
    event->accept();
    // The repeat of a held modifier changes no flag, so it is accepted but not sent.
    if (event->isAutoRepeat()) return;
    const int32_t code = ZetImageView_KeyCode(event);
    const bool press = event->type() == QEvent::KeyPress;
    if (code == kCapsLock) {
        // One change per stroke of the key, whatever the lock's state.
        if (press) iTelkar->kvmKeyPresses(kCapsLockPresses, 2);
        return;
    }
    // The flags after this change: Qt reports a modifier key's own bit
    // before or after the event depending on the platform, so it is set or
    // cleared here by the key's press or release.
    const uint32_t bit = ZetImageView_ModifierFlagOfKey(code);
    uint32_t flags = ZetImageView_ModifierFlags(event->modifiers()) & ~bit;
    if (press) flags |= bit;
    // A flag that was not set before means the key went down. Shift pressed alone leaves the Shift
    // flag over and sends true; on its release flags is 0 and false is sent.
    iTelkar->kvmKeyPress(code & 0xFFFF, (flags & ~iModifierFlags) != 0);
    iModifierFlags = flags;
}

// ---- Mouse ------------------------------------------------------------------------------

void ZetImageView::mouseDown(QMouseEvent* event)
{
    // Runs first, so iKVMMode below is already the new state: the press that ends KVM mode is not
    // sent as a click.
    triggerKVMMode(event);
    resetCursorAutoHideTimer();
    enterMouseTrackingModeIfNeeded();
    if (iKVMMode)
        iTelkar->kvmMouseMove(0, 0, true, false);
    else if (event->type() == QEvent::MouseButtonDblClick)  // click counts 2, 4, ...
        emit ZetImageViewNotices::defaultCenter()->doubleClick(this);
    event->accept();
}

void ZetImageView::mouseUp(QMouseEvent* event)
{
    // The release that starts KVM mode goes on to the send below, which reports no button held.
    triggerKVMMode(event);
    resetCursorAutoHideTimer();
    enterMouseTrackingModeIfNeeded();
    if (iKVMMode) iTelkar->kvmMouseMove(0, 0, false, false);
    event->accept();
}

void ZetImageView::handleRightMouseDown(QMouseEvent* event)
{
    // Noted before anything else, so that simulateRightMouseDown() does not handle this press a
    // second time.
    iRightMouseDown = true;
    triggerKVMMode(RightMouseDown, ZetImageView_ModifierFlags(event->modifiers()));
    resetCursorAutoHideTimer();
    enterMouseTrackingModeIfNeeded();
    if (iKVMMode) iTelkar->kvmMouseMove(0, 0, false, true);
}

void ZetImageView::rightMouseDown(QMouseEvent* event)
{
    handleRightMouseDown(event);
    event->accept();
}

void ZetImageView::simulateRightMouseDown(QMouseEvent* event)
{
    // Stands in for a right press that did not arrive here: a drag or release without one runs the
    // press handling first, so in KVM mode the channel gets a press before its release.
    if (!iRightMouseDown) handleRightMouseDown(event);
}

void ZetImageView::rightMouseUp(QMouseEvent* event)
{
    simulateRightMouseDown(event);
    triggerKVMMode(event);
    // Cleared after simulateRightMouseDown(), which may just have set it.
    iRightMouseDown = false;
    resetCursorAutoHideTimer();
    enterMouseTrackingModeIfNeeded();
    if (iKVMMode) iTelkar->kvmMouseMove(0, 0, false, false);
    event->accept();
}

void ZetImageView::otherMouseDown(QMouseEvent* event)
{
    // The remaining buttons can work as the trigger, but nothing is sent on the channel for them.
    triggerKVMMode(event);
    resetCursorAutoHideTimer();
    enterMouseTrackingModeIfNeeded();
    event->accept();
}

void ZetImageView::otherMouseUp(QMouseEvent* event)
{
    // The press path serves releases too, because triggerKVMMode() reads from the event which of
    // the two it is.
    otherMouseDown(event);
}

void ZetImageView::mouseMoved(QMouseEvent* event)
{
    handleMouseMove(event, false, false);
}

void ZetImageView::mouseDragged(QMouseEvent* event)
{
    handleMouseMove(event, true, false);
}

void ZetImageView::rightMouseDragged(QMouseEvent* event)
{
    simulateRightMouseDown(event);
    handleMouseMove(event, false, true);
}

void ZetImageView::handleMouseMove(QMouseEvent* event, bool left, bool right)
{
    resetCursorAutoHideTimer();
    enterMouseTrackingModeIfNeeded();
    event->accept();
    // Taken outside KVM mode as well, before the return, so the stored position keeps up with the
    // pointer and each delta covers one move.
    const QPoint raw = ZetImageView_CursorOps()->takeMouseDelta(event->globalPosition().toPoint());
    if (!iKVMMode) return;
    QPoint d = raw;
    if (!iImage.isNull()) d = ZetImageView_ScaleDelta(raw, size(), iImage.size());
    // The vertical direction is turned round for the channel: 3 down on the screen goes out as -3.
    // Empty moves, such as the one caused by putting the pointer back, are not sent.
    if (d.x() != 0 || d.y() != 0) iTelkar->kvmMouseMove(d.x(), -d.y(), left, right);
}

bool ZetImageView::handleEvent(QEvent* e)
{
    // True means the event is of a kind handled here, even if its handler did nothing with it, as
    // with a key outside KVM mode.
    switch (e->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        auto* k = static_cast<QKeyEvent*>(e);
        // Modifier keys take a path of their own for press and release alike, since flagsChanged()
        // has to track which flags are set.
        if (ZetImageView_IsModifierKey(ZetImageView_KeyCode(k)))
            flagsChanged(k);
        else if (e->type() == QEvent::KeyPress)
            keyDown(k);
        else
            keyUp(k);
        return true;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        auto* m = static_cast<QMouseEvent*>(e);
        if (m->button() == Qt::LeftButton)
            mouseDown(m);
        else if (m->button() == Qt::RightButton)
            rightMouseDown(m);
        else
            otherMouseDown(m);
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto* m = static_cast<QMouseEvent*>(e);
        if (m->button() == Qt::LeftButton)
            mouseUp(m);
        else if (m->button() == Qt::RightButton)
            rightMouseUp(m);
        else
            otherMouseUp(m);
        return true;
    }
    case QEvent::MouseMove: {
        auto* m = static_cast<QMouseEvent*>(e);
        if (m->buttons() & Qt::LeftButton)
            mouseDragged(m);
        else if (m->buttons() & Qt::RightButton)
            rightMouseDragged(m);
        else
            mouseMoved(m);
        return true;
    }
    default: return false;
    }
}

bool ZetImageView::event(QEvent* e)
{
    // In KVM mode every key goes to the captured computer, also those that
    // are menu shortcuts here.
    if (e->type() == QEvent::ShortcutOverride && iKVMMode) {
        // Accepting this event makes Qt deliver the key as an ordinary key press instead of
        // running the shortcut.
        e->accept();
        return true;
    }
    return QWidget::event(e);
}

// Events that reach the view directly end here: passed up, the window would
// hand them back to the view.
void ZetImageView::keyPressEvent(QKeyEvent* e)
{
    handleEvent(e);
    // Needed after handleEvent(), because outside KVM mode keyDown() and flagsChanged() mark the
    // event as ignored.
    e->accept();
}
void ZetImageView::keyReleaseEvent(QKeyEvent* e)
{
    handleEvent(e);
    e->accept();
}
void ZetImageView::mousePressEvent(QMouseEvent* e)
{
    handleEvent(e);
}
void ZetImageView::mouseDoubleClickEvent(QMouseEvent* e)
{
    handleEvent(e);
}
void ZetImageView::mouseReleaseEvent(QMouseEvent* e)
{
    handleEvent(e);
}
void ZetImageView::mouseMoveEvent(QMouseEvent* e)
{
    handleEvent(e);
}

// ---- Window life ------------------------------------------------------------------------

void ZetImageView::resizeEvent(QResizeEvent* e)
{
    QWidget::resizeEvent(e);
    if (iMouseTrackingMode) registerTrackingRect();
    // The centre has moved with the size, and the pointer's anchor must follow it.
    if (iKVMMode) centerCursor();
    // The view may sit in another window by now; for the same one WatchWindow() returns at once.
    WatchWindow(window());
}

void ZetImageView::WatchWindow(QWidget* w)
{
    if (w == iWatchedWindow) return;
    unregisterTrackingRect();
    if (iWatchedWindow) iWatchedWindow->removeEventFilter(this);
    iWatchedWindow = w;
    if (!w) return;
    w->installEventFilter(this);
    // The window may be active already, and then no WindowActivate event comes to say so.
    iMainWindow = w->isActiveWindow();
    // Takes back the unregistering above when tracking is meant to be on.
    if (iMouseTrackingMode) registerTrackingRect();
}

bool ZetImageView::eventFilter(QObject* watched, QEvent* e)
{
    if (watched == iWatchedWindow) {
        if (e->type() == QEvent::WindowActivate)
            windowDidBecomeMain();
        else if (e->type() == QEvent::WindowDeactivate)
            windowDidResignMain();
    }
    // The window's events are only watched, not consumed, so the window still handles them.
    return QWidget::eventFilter(watched, e);
}

void ZetImageView::windowDidBecomeMain()
{
    WatchWindow(window());
    // Set before the timer reset below, which starts no timer for an inactive window.
    iMainWindow = true;
    enterMouseTrackingModeIfNeeded();
    resetCursorAutoHideTimer();
}

void ZetImageView::windowDidResignMain()
{
    // Cleared first, so that the reset inside leaveMouseTrackingMode() shows a hidden cursor
    // without starting a new timer.
    iMainWindow = false;
    leaveMouseTrackingMode();
}
