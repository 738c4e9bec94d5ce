// The capture window offscreen: the sizing functions, the key tables against
// the PS/2 set-2 codes of a US keyboard, the image view's KVM trigger, keys
// and mouse reaching the USB stand-in's PS/2 log as bytes, cursor hiding on a
// manual clock, the window controller's texts, visibility, title, toolbar and
// menu validation against live captures of the stand-in, the window's kept
// place and the start in full screen on screens of other sizes (each case in
// a process of its own with that screen), and the application delegate's
// current window and ordered quit.
#include "mac/common/Classes/ZetDevice.h"
#include "mac/common/Classes/tests/device_test_util.h"
#include "mac/gui/ZetCapture.h"
#include "mac/gui/ZetController.h"
#include "mac/gui/ZetDeviceInfoSheet.h"
#include "mac/gui/ZetDeviceList.h"
#include "mac/gui/ZetFrame.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetKVM.h"
#include "mac/gui/ZetUpdateCheck.h"
#include "mac/gui/ZetUpdatePanel.h"
#include "mac/gui/ZetWindow.h"
#include "mac/gui/ZetWindowController.h"
#include "mac/gui/ZetWindowDevices.h"
#include "mac/gui/ZetWindowKVM.h"
#include "mac/gui/ZetWindowToolbar.h"
#include "mac/gui/ZetWindowSnapshot.h"
#include "sim/usb_standin.h"
#include "common/user/tests/http_server.h"
#include "testsupport/poll.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>

#include <QAction>
#include <QDialog>
#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QKeyEvent>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QProgressBar>
#include <QTest>
#include <QWindow>

#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <unistd.h>
#include <limits>
#include <map>
#include <ostream>
#include <set>
#include <sstream>

namespace {

// ---- Environment ----------------------------------------------------------------------------

// A cursor that only counts: hidden depth, detach state and position.
class FakeCursor : public ZetCursorOps {
public:
    void hide() override { hidden++; }
    void show() override { hidden--; }
    void associateMouse(bool attached) override { detached = !attached; }
    void moveTo(QPoint global) override { position_ = global; }
    QPoint position() override { return position_; }
    QPoint takeMouseDelta(QPoint eventGlobal) override
    {
        const QPoint d = eventGlobal - position_;
        if (!detached) position_ = eventGlobal;
        return d;
    }
    int hidden = 0;
    bool detached = false;
    QPoint position_;
};
FakeCursor* gCursor = nullptr;

class AppEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "zetgui_window_tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<UiApplication>(argc, argv, QStringLiteral("org.halcyx.WindowTest"));
        gCursor = new FakeCursor;
        ZetImageView_SetCursorOps(gCursor);
        ZetKVM::setSelfTestDelay(std::chrono::milliseconds(0));
    }
    void TearDown() override
    {
        ZetImageView_SetCursorOps(nullptr);
        app_.reset();
    }
    std::unique_ptr<UiApplication> app_;
};
const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new AppEnvironment);

// The toolbar item validated as the toolbar does it: by the item's target.
bool ValidateItem(UiToolbarItem* item)
{
    auto* target = qobject_cast<ZetWindowCommandTarget*>(item->target());
    return target && target->validateToolbarItem(item);
}

// Turns the Qt loop and the main run loop until done() (10 s safety net).
bool Pump(const std::function<bool()>& done)
{
    return done() || testsupport::Eventually([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        UI_MainRunLoop()->runPending();
        return done();
    }, testsupport::kPollLimitMs, 0);
}

// ---- Sizes ----------------------------------------------------------------------------------------

struct NaturalCase {
    const char* name;
    bool haveFrame;
    zet_size frame;
    int32_t modeWidth, modeHeight;
    bool crop;
    zet_rect cropRect;
    int32_t rotation;
    bool fullScreen;
    zet_size want;
};
void PrintTo(const NaturalCase& c, std::ostream* os) { *os << c.name; }
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
const NaturalCase kNaturalCases[] = {
    {"FrameSizeWins", true, {800, 600}, 1920, 1080, true, {0, 0, 640, 480}, 1, false, {800, 600}},
    {"ModeSize", false, {}, 1920, 1080, false, {0, 0, 640, 480}, 0, false, {1920, 1080}},
    {"CropInsideMode", false, {}, 1920, 1080, true, {8, 8, 640, 480}, 0, false, {640, 480}},
    {"CropEdgesToMultiplesOfFour", false, {}, 1920, 1080, true, {2, 0, 643, 480}, 0, false, {640, 480}},
    {"CropWithoutWidthIgnored", false, {}, 1920, 1080, true, {0, 0, 0, 480}, 0, false, {1920, 1080}},
    {"CropOffSwitchIgnored", false, {}, 1280, 1024, false, {0, 0, 640, 480}, 0, false, {1280, 1024}},
    {"ModeTurnedQuarter", false, {}, 1920, 1080, false, {}, 2, false, {1080, 1920}},
    {"ModeTurnedHalf", false, {}, 1920, 1080, false, {}, 3, false, {1920, 1080}},
    {"NoSignalDefault", false, {}, 0, 1080, false, {}, 0, false, {432, 324}},
    {"NoSignalTurned", false, {}, 0, 0, false, {}, 1, false, {324, 432}},
    {"NoSignalFullScreen", false, {}, 0, 0, false, {}, 0, true, {kMax, kMax}},
};
class NaturalSize : public testing::TestWithParam<NaturalCase> {};
TEST_P(NaturalSize, FollowsFrameModeCropAndRotation)
{
    const NaturalCase& c = GetParam();
    const zet_size got = ZetNaturalImageSize(c.haveFrame ? &c.frame : nullptr, c.modeWidth, c.modeHeight, c.crop,
                                             c.cropRect, c.rotation, c.fullScreen);
    EXPECT_EQ(got.width, c.want.width);
    EXPECT_EQ(got.height, c.want.height);
}
INSTANTIATE_TEST_SUITE_P(Cases, NaturalSize, testing::ValuesIn(kNaturalCases),
                         [](const testing::TestParamInfo<NaturalCase>& i) { return std::string(i.param.name); });

struct TargetCase {
    const char* name;
    QSizeF natural;
    QRectF frame;    // the window's frame, top-left coordinates
    QRectF visible;  // the screen's usable area
    QSizeF content;
    QSizeF want;
};
void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }
// A 1280x900 screen with a 30-pixel panel at the top; windows whose frame
// adds 56 pixels above the content (title, menu bar and toolbar).
const TargetCase kTargetCases[] = {
    {"FitsAsItIs", {640, 480}, {100, 100, 432, 380}, {0, 30, 1280, 870}, {432, 324}, {640, 480}},
    // Grows from its top edge: 900 - 480 = 420 pixels below; 1280 - 532 to the right.
    {"OversizedStopsAtBottomAndRightKeepingAspect", {1920, 1080}, {100, 100, 432, 380}, {0, 30, 1280, 870},
     {432, 324}, {1180, 1180 / (1920.0 / 1080)}},
    {"BottomEdgeBindsTallPicture", {1024, 1280}, {0, 500, 432, 380}, {0, 30, 1280, 870}, {432, 324},
     {(1024.0 / 1280) * 344, 344}},
    {"NeverBelowMinimum", {320, 240}, {100, 100, 432, 380}, {0, 30, 1280, 870}, {432, 324}, {432, 324}},
    {"AtScreenEdgeStaysMinimum", {1920, 1080}, {1200, 800, 432, 380}, {0, 30, 1280, 870}, {432, 324},
     {432, 432 / (1920.0 / 1080)}},
    {"TurnedNoSignal", {324, 432}, {100, 100, 432, 380}, {0, 30, 1280, 870}, {432, 324}, {324, 432}},
    {"ShrinksToSmallerPicture", {800, 600}, {100, 100, 1280, 776}, {0, 30, 1280, 870}, {1280, 720}, {800, 600}},
};
class TargetSize : public testing::TestWithParam<TargetCase> {};
TEST_P(TargetSize, GrowsDownAndRightWithinTheScreen)
{
    const TargetCase& c = GetParam();
    const QSizeF got = ZetTargetContentSize(c.natural, c.frame, c.visible, c.content);
    EXPECT_NEAR(got.width(), c.want.width(), 1e-6);
    EXPECT_NEAR(got.height(), c.want.height(), 1e-6);
}
INSTANTIATE_TEST_SUITE_P(Cases, TargetSize, testing::ValuesIn(kTargetCases),
                         [](const testing::TestParamInfo<TargetCase>& i) { return std::string(i.param.name); });

struct InsideCase {
    const char* name;
    QRectF frame;
    QRectF want;
};
void PrintTo(const InsideCase& c, std::ostream* os) { *os << c.name; }
// The same 1280x900 screen with its usable area below a 30-pixel panel.
const InsideCase kInsideCases[] = {
    {"InsideStaysPut", {100, 100, 640, 480}, {100, 100, 640, 480}},
    {"PastTheRightEdgeMovesLeft", {1000, 100, 640, 480}, {640, 100, 640, 480}},
    {"PastTheBottomMovesUp", {100, 700, 640, 480}, {100, 420, 640, 480}},
    {"AboveThePanelMovesDown", {100, 0, 640, 480}, {100, 30, 640, 480}},
    {"LeftOfTheScreenMovesRight", {-50, 100, 640, 480}, {0, 100, 640, 480}},
    {"LargerThanTheAreaIsCutToIt", {300, 200, 1500, 1000}, {0, 30, 1280, 870}},
    {"WithoutAScreenStaysPut", {3000, 3000, 640, 480}, {3000, 3000, 640, 480}},
};
class FrameInside : public testing::TestWithParam<InsideCase> {};
TEST_P(FrameInside, MovesAndCutsTheFrameIntoTheUsableArea)
{
    const InsideCase& c = GetParam();
    const bool screen = std::string(c.name) != "WithoutAScreenStaysPut";
    EXPECT_EQ(ZetFrameInsideScreen(c.frame, screen ? QRectF(0, 30, 1280, 870) : QRectF()), c.want);
}
INSTANTIATE_TEST_SUITE_P(Cases, FrameInside, testing::ValuesIn(kInsideCases),
                         [](const testing::TestParamInfo<InsideCase>& i) { return std::string(i.param.name); });

// ---- Key tables -------------------------------------------------------------------------------------

struct KeyCase {
    const char* name;
    uint32_t linuxKey;  // <linux/input-event-codes.h>
    int qtKey;          // 0: no Qt key checked
    bool keypad;
    uint8_t make[2];  // PS/2 set-2 make code of the key on a US keyboard
    int makeLength;
};
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
// The set-2 codes by key, as a PS/2 keyboard sends them.
const KeyCase kKeys[] = {
    {"Escape", 1, Qt::Key_Escape, false, {0x76}, 1},     {"One", 2, Qt::Key_1, false, {0x16}, 1},
    {"Two", 3, Qt::Key_2, false, {0x1E}, 1},             {"Three", 4, Qt::Key_3, false, {0x26}, 1},
    {"Four", 5, Qt::Key_4, false, {0x25}, 1},            {"Five", 6, Qt::Key_5, false, {0x2E}, 1},
    {"Six", 7, Qt::Key_6, false, {0x36}, 1},             {"Seven", 8, Qt::Key_7, false, {0x3D}, 1},
    {"Eight", 9, Qt::Key_8, false, {0x3E}, 1},           {"Nine", 10, Qt::Key_9, false, {0x46}, 1},
    {"Zero", 11, Qt::Key_0, false, {0x45}, 1},           {"Minus", 12, Qt::Key_Minus, false, {0x4E}, 1},
    {"Equal", 13, Qt::Key_Equal, false, {0x55}, 1},      {"Backspace", 14, Qt::Key_Backspace, false, {0x66}, 1},
    {"Tab", 15, Qt::Key_Tab, false, {0x0D}, 1},          {"Q", 16, Qt::Key_Q, false, {0x15}, 1},
    {"W", 17, Qt::Key_W, false, {0x1D}, 1},              {"E", 18, Qt::Key_E, false, {0x24}, 1},
    {"R", 19, Qt::Key_R, false, {0x2D}, 1},              {"T", 20, Qt::Key_T, false, {0x2C}, 1},
    {"Y", 21, Qt::Key_Y, false, {0x35}, 1},              {"U", 22, Qt::Key_U, false, {0x3C}, 1},
    {"I", 23, Qt::Key_I, false, {0x43}, 1},              {"O", 24, Qt::Key_O, false, {0x44}, 1},
    {"P", 25, Qt::Key_P, false, {0x4D}, 1},              {"LeftBrace", 26, Qt::Key_BracketLeft, false, {0x54}, 1},
    {"RightBrace", 27, Qt::Key_BracketRight, false, {0x5B}, 1}, {"Enter", 28, Qt::Key_Return, false, {0x5A}, 1},
    {"LeftCtrl", 29, Qt::Key_Control, false, {0x14}, 1}, {"A", 30, Qt::Key_A, false, {0x1C}, 1},
    {"S", 31, Qt::Key_S, false, {0x1B}, 1},              {"D", 32, Qt::Key_D, false, {0x23}, 1},
    {"F", 33, Qt::Key_F, false, {0x2B}, 1},              {"G", 34, Qt::Key_G, false, {0x34}, 1},
    {"H", 35, Qt::Key_H, false, {0x33}, 1},              {"J", 36, Qt::Key_J, false, {0x3B}, 1},
    {"K", 37, Qt::Key_K, false, {0x42}, 1},              {"L", 38, Qt::Key_L, false, {0x4B}, 1},
    {"Semicolon", 39, Qt::Key_Semicolon, false, {0x4C}, 1}, {"Apostrophe", 40, Qt::Key_Apostrophe, false, {0x52}, 1},
    {"Grave", 41, Qt::Key_QuoteLeft, false, {0x0E}, 1},  {"LeftShift", 42, Qt::Key_Shift, false, {0x12}, 1},
    {"Backslash", 43, Qt::Key_Backslash, false, {0x5D}, 1}, {"Z", 44, Qt::Key_Z, false, {0x1A}, 1},
    {"X", 45, Qt::Key_X, false, {0x22}, 1},              {"C", 46, Qt::Key_C, false, {0x21}, 1},
    {"V", 47, Qt::Key_V, false, {0x2A}, 1},              {"B", 48, Qt::Key_B, false, {0x32}, 1},
    {"N", 49, Qt::Key_N, false, {0x31}, 1},              {"M", 50, Qt::Key_M, false, {0x3A}, 1},
    {"Comma", 51, Qt::Key_Comma, false, {0x41}, 1},      {"Dot", 52, Qt::Key_Period, false, {0x49}, 1},
    {"Slash", 53, Qt::Key_Slash, false, {0x4A}, 1},      {"RightShift", 54, 0, false, {0x59}, 1},
    {"KeypadAsterisk", 55, Qt::Key_Asterisk, true, {0x7C}, 1}, {"LeftAlt", 56, Qt::Key_Alt, false, {0x11}, 1},
    {"Space", 57, Qt::Key_Space, false, {0x29}, 1},      {"CapsLock", 58, Qt::Key_CapsLock, false, {0x58}, 1},
    {"F1", 59, Qt::Key_F1, false, {0x05}, 1},            {"F2", 60, Qt::Key_F2, false, {0x06}, 1},
    {"F3", 61, Qt::Key_F3, false, {0x04}, 1},            {"F4", 62, Qt::Key_F4, false, {0x0C}, 1},
    {"F5", 63, Qt::Key_F5, false, {0x03}, 1},            {"F6", 64, Qt::Key_F6, false, {0x0B}, 1},
    {"F7", 65, Qt::Key_F7, false, {0x83}, 1},            {"F8", 66, Qt::Key_F8, false, {0x0A}, 1},
    {"F9", 67, Qt::Key_F9, false, {0x01}, 1},            {"F10", 68, Qt::Key_F10, false, {0x09}, 1},
    {"NumLock", 69, Qt::Key_NumLock, false, {0x77}, 1},  {"ScrollLock", 70, Qt::Key_ScrollLock, false, {0x7E}, 1},
    {"Keypad7", 71, Qt::Key_7, true, {0x6C}, 1},         {"Keypad8", 72, Qt::Key_8, true, {0x75}, 1},
    {"Keypad9", 73, Qt::Key_9, true, {0x7D}, 1},         {"KeypadMinus", 74, Qt::Key_Minus, true, {0x7B}, 1},
    {"Keypad4", 75, Qt::Key_4, true, {0x6B}, 1},         {"Keypad5", 76, Qt::Key_5, true, {0x73}, 1},
    {"Keypad6", 77, Qt::Key_6, true, {0x74}, 1},         {"KeypadPlus", 78, Qt::Key_Plus, true, {0x79}, 1},
    {"Keypad1", 79, Qt::Key_1, true, {0x69}, 1},         {"Keypad2", 80, Qt::Key_2, true, {0x72}, 1},
    {"Keypad3", 81, Qt::Key_3, true, {0x7A}, 1},         {"Keypad0", 82, Qt::Key_0, true, {0x70}, 1},
    {"KeypadDot", 83, Qt::Key_Period, true, {0x71}, 1},  {"F11", 87, Qt::Key_F11, false, {0x78}, 1},
    {"F12", 88, Qt::Key_F12, false, {0x07}, 1},          {"RightCtrl", 97, 0, false, {0xE0, 0x14}, 2},
    {"KeypadSlash", 98, Qt::Key_Slash, true, {0xE0, 0x4A}, 2}, {"RightAlt", 100, Qt::Key_AltGr, false, {0xE0, 0x11}, 2},
    {"Home", 102, Qt::Key_Home, false, {0xE0, 0x6C}, 2}, {"Up", 103, Qt::Key_Up, false, {0xE0, 0x75}, 2},
    {"PageUp", 104, Qt::Key_PageUp, false, {0xE0, 0x7D}, 2}, {"Left", 105, Qt::Key_Left, false, {0xE0, 0x6B}, 2},
    {"Right", 106, Qt::Key_Right, false, {0xE0, 0x74}, 2}, {"End", 107, Qt::Key_End, false, {0xE0, 0x69}, 2},
    {"Down", 108, Qt::Key_Down, false, {0xE0, 0x72}, 2}, {"PageDown", 109, Qt::Key_PageDown, false, {0xE0, 0x7A}, 2},
    {"Insert", 110, Qt::Key_Insert, false, {0xE0, 0x70}, 2}, {"Delete", 111, Qt::Key_Delete, false, {0xE0, 0x71}, 2},
    {"LeftMeta", 125, Qt::Key_Meta, false, {0xE0, 0x1F}, 2}, {"RightMeta", 126, Qt::Key_Super_R, false, {0xE0, 0x27}, 2},
    {"Compose", 127, Qt::Key_Menu, false, {0xE0, 0x2F}, 2},
};
class KeyTable : public testing::TestWithParam<KeyCase> {};
TEST_P(KeyTable, LinuxAndQtKeysGiveTheKeysSetTwoCode)
{
    const KeyCase& c = GetParam();
    uint8_t out[3] = {};
    const int32_t code = ZetImageView_KeyCodeForLinuxKey(c.linuxKey);
    ASSERT_EQ(ZetKVM_ScanCode(code, true, out), c.makeLength) << "key code " << code;
    EXPECT_EQ(out[0], c.make[0]);
    if (c.makeLength == 2) {
        EXPECT_EQ(out[1], c.make[1]);
    }
    if (c.qtKey) {
        EXPECT_EQ(ZetImageView_KeyCodeForQtKey(c.qtKey, c.keypad ? Qt::KeypadModifier : Qt::NoModifier), code);
    }
    // X11 and Wayland report the Linux code plus 8; an event without one
    // falls back to its Qt key.
    QKeyEvent withScan(QEvent::KeyPress, c.qtKey ? c.qtKey : Qt::Key_unknown, Qt::NoModifier, c.linuxKey + 8, 0, 0);
    EXPECT_EQ(ZetImageView_KeyCode(&withScan), code);
}
INSTANTIATE_TEST_SUITE_P(UsKeyboard, KeyTable, testing::ValuesIn(kKeys),
                         [](const testing::TestParamInfo<KeyCase>& i) { return std::string(i.param.name); });

TEST(KeyTableGaps, KeysWithoutACounterpartAreNotSent)
{
    uint8_t out[3];
    EXPECT_EQ(ZetImageView_KeyCodeForLinuxKey(0), -1);
    EXPECT_EQ(ZetImageView_KeyCodeForLinuxKey(113), -1);  // mute
    EXPECT_EQ(ZetImageView_KeyCodeForLinuxKey(100000), -1);
    EXPECT_EQ(ZetKVM_ScanCode(ZetImageView_KeyCodeForLinuxKey(86), true, out), 0);  // the ISO key has no entry
    EXPECT_EQ(ZetImageView_KeyCodeForQtKey(Qt::Key_VolumeUp, Qt::NoModifier), -1);
}

TEST(Modifiers, QtModifiersAndTheTriggerMaskShareOneForm)
{
    EXPECT_EQ(ZetImageView_ModifierFlags(Qt::MetaModifier), ZetImageView_TriggerFlags(1));
    EXPECT_EQ(ZetImageView_ModifierFlags(Qt::ShiftModifier), ZetImageView_TriggerFlags(2));
    EXPECT_EQ(ZetImageView_ModifierFlags(Qt::AltModifier), ZetImageView_TriggerFlags(4));
    EXPECT_EQ(ZetImageView_ModifierFlags(Qt::ControlModifier), ZetImageView_TriggerFlags(8));
    EXPECT_EQ(ZetImageView_TriggerFlags(15), uint32_t{ZetModifier_Mask});
    EXPECT_EQ(ZetImageView_ModifierFlags(Qt::KeypadModifier), 0u);
}

struct DeltaCase {
    const char* name;
    QPoint delta;
    QSize view, image;
    QPoint want;
};
void PrintTo(const DeltaCase& c, std::ostream* os) { *os << c.name; }
const DeltaCase kDeltas[] = {
    {"NaturalSizeRaw", {7, -3}, {640, 480}, {640, 480}, {7, -3}},
    {"HalfSizeDoubles", {10, 6}, {960, 540}, {1920, 1080}, {5, 3}},
    {"TruncatesTowardZero", {-3, 3}, {960, 540}, {1920, 1080}, {-1, 1}},
    {"SmallMoveBecomesZero", {1, -1}, {432, 243}, {1920, 1080}, {0, 0}},
    {"NoImageSizeRaw", {4, 5}, {640, 480}, {0, 0}, {4, 5}},
};
class MouseDelta : public testing::TestWithParam<DeltaCase> {};
TEST_P(MouseDelta, ScalesByViewOverImage)
{
    const DeltaCase& c = GetParam();
    EXPECT_EQ(ZetImageView_ScaleDelta(c.delta, c.view, c.image), c.want);
}
INSTANTIATE_TEST_SUITE_P(Cases, MouseDelta, testing::ValuesIn(kDeltas),
                         [](const testing::TestParamInfo<DeltaCase>& i) { return std::string(i.param.name); });

// ---- The stand-in ------------------------------------------------------------------------------------

// The stand-in with a VGA/DVI grabber and a KVM grabber, its PS/2 log in a
// file, the settings in memory and the device list on a manual watcher.
class StandinWindow : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        logPath_ = root_ + "/ps2.log";
        log_ = std::fopen(logPath_.c_str(), "w");
        sim_ = UsbStandin_Create(nullptr);
        ASSERT_NE(sim_, nullptr);
        UsbStandin_SetLog(sim_, log_);
        defaults_ = std::make_shared<ZetMemoryDefaults>();
        defaults_->setBool(ZetKey_KVMSupportEnabled, true);
        defaults_->setInteger(ZetKey_KVMAutoAction, 2);
        // The update check asks no server outside this machine.
        defaults_->setBool(ZetUpdateDisableSilentChecksKey, true);
        defaults_->setString(ZetUpdateServerKey, "http://127.0.0.1:1");
        prefs_ = ZetPrefs::prefsWithDefaults(defaults_, {});
        gCursor->hidden = 0;
        gCursor->detached = false;
    }
    void TearDown() override
    {
        for (auto& w : windows_)
            if (!w->windowClosing()) w->window()->close();
        windows_.clear();
        if (list_) {
            list_->stopAll();
            for (const auto& c : list_->devices()) c->waitUntilEnded(std::chrono::seconds(5));
        }
        list_.reset();
        Pump([] { return UI_MainRunLoop()->pendingCount() == 0; });
        UsbStandin_Delete(sim_);
        std::fclose(log_);
        DeviceTest::TearDown();
    }
    void AddGrabbers(bool kvm)
    {
        dvi_ = UsbStandin_AddGrabber(sim_, 0, "HX20001", kvm ? USBSTANDIN_TYPE_KVM : USBSTANDIN_TYPE_DVI);
    }
    std::shared_ptr<ZetDeviceList> List()
    {
        if (!list_)
            list_ = ZetDeviceList::deviceList([] { return std::make_unique<ZetManualDeviceWatcher>(); });
        list_->setPrefs(prefs_);
        return list_;
    }
    std::shared_ptr<ZetWindowController> Window(std::shared_ptr<ZetWindowObserver> observer = nullptr)
    {
        auto c = ZetWindowController::captureWindowWithDeviceList(List(), prefs_, nullptr, observer);
        if (c) {
            windows_.push_back(c);
            c->window()->show();
        }
        return c;
    }
    // The application, started in full screen, and its one window.
    void StartInFullScreen(std::shared_ptr<ZetController>& controller, std::shared_ptr<ZetWindowController>& w)
    {
        prefs_->setStartInFullScreen(true);
        controller = ZetController::controller(List(), prefs_);
        ASSERT_TRUE(controller);
        controller->awakeFromNib();
        ASSERT_EQ(controller->windowControllers().size(), 1u);
        w = controller->windowControllers()[0];
    }
    // The PS/2 lines logged so far ("keyboard: 01 1C").
    std::vector<std::string> Ps2Log()
    {
        std::fflush(log_);
        std::ifstream in(logPath_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find("PS/2 ");
            if (at != std::string::npos) lines.push_back(line.substr(at + 5));
        }
        return lines;
    }
    bool WaitForLog(size_t lines)
    {
        return Pump([&] { return Ps2Log().size() >= lines; });
    }

    std::string logPath_;
    FILE* log_ = nullptr;
    UsbStandin* sim_ = nullptr;
    UsbStandinGrabber* dvi_ = nullptr;
    std::shared_ptr<ZetMemoryDefaults> defaults_;
    std::shared_ptr<ZetPrefs> prefs_;
    std::shared_ptr<ZetDeviceList> list_;
    std::vector<std::shared_ptr<ZetWindowController>> windows_;
};

// ---- Window controller ------------------------------------------------------------------------------

TEST_F(StandinWindow, EmptyListShowsLogoNotFoundAndTheBareTitle)
{
    auto w = Window();
    ASSERT_TRUE(w);
    EXPECT_EQ(w->statusField()->text(), QStringLiteral("Capture device not found"));
    EXPECT_EQ(w->window()->windowTitle(), QStringLiteral("Halcyx"));
    EXPECT_EQ(w->status().miniwindowTitle(), QStringLiteral("Capture device not found"));
    EXPECT_FALSE(w->logo()->isHidden());
    EXPECT_FALSE(w->statusField()->isHidden());
    EXPECT_TRUE(w->imageView()->isHidden());
    EXPECT_EQ(w->status().contentSize(), QSizeF(432, 324));
    EXPECT_EQ(w->status().contentAspectRatio(), QSizeF(4, 3));
    // Commands that need a picture are off from the start.
    EXPECT_FALSE(w->toolbarController().toolbar()->itemWithIdentifier("ToolbarSaveIdentifier")->isEnabled());
    EXPECT_TRUE(w->toolbarController().toolbar()->itemWithIdentifier("ToolbarDeviceInfoIdentifier")->isEnabled());
}

TEST_F(StandinWindow, StatesGiveTheirTextsAndVisibility)
{
    AddGrabbers(false);
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->capture());
    struct Row {
        int32_t state;
        const char* text;
        bool logo;
    } rows[] = {{3, "No signal detected", true},   {1, "Detecting video mode...", true},
                {2, "Unsupported video mode", true}, {4, "", false},
                {9, "", true},                      {5, "Capture error", true}};
    for (const Row& r : rows) {
        w->handleStateChange(r.state);
        EXPECT_EQ(w->statusField()->text(), QString::fromUtf8(r.text)) << r.state;
        EXPECT_EQ(!w->logo()->isHidden(), r.logo) << r.state;
        EXPECT_EQ(!w->progress()->isHidden(), r.state == 4) << r.state;  // spins until the first frame
        if (r.state != 4) {
            // The status is the miniwindow's title until the title (the
            // product's name without a picture) replaces it.
            EXPECT_EQ(w->window()->windowTitle(), QString::fromStdString(w->device()->productNameString()));
            EXPECT_EQ(w->status().miniwindowTitle(), w->window()->windowTitle());
            EXPECT_EQ(w->status().contentSize(), QSizeF(432, 324)) << r.state;
        }
    }
}

TEST_F(StandinWindow, LiveFramesShowThePictureAndSizeTheWindow)
{
    AddGrabbers(false);
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(Pump([&] { return w->status().currentFrame() != nullptr; }));
    EXPECT_TRUE(w->logo()->isHidden());
    EXPECT_TRUE(w->statusField()->isHidden());
    EXPECT_TRUE(w->progress()->isHidden());
    EXPECT_FALSE(w->imageView()->isHidden());
    EXPECT_EQ(w->imageView()->image().size(), QSize(1920, 1080));
    // The pixels are the grabber's buffer, not a copy.
    EXPECT_EQ(w->imageView()->image().constBits(), w->status().currentFrame()->frameData()->buffer);
    const ioctl_videomode shown = w->lastKnownVideoMode();
    const QString mode = QString::fromStdString(ZetDevice::formatVideoMode(&shown));
    EXPECT_EQ(w->window()->windowTitle(),
              QStringLiteral("%1 - %2").arg(QString::fromUtf8(w->device()->productName()), mode));
    EXPECT_EQ(w->status().lastKnownImageSize().width, 1920);
    EXPECT_EQ(w->status().contentMaxSize(), QSizeF(1920, 1080));
    EXPECT_TRUE(w->status().showsResizeIndicator());

    // The signal goes: back to the default size, the picture cleared.
    UsbStandin_SetMode(dvi_, 0, 0, 0);
    ASSERT_TRUE(Pump([&] { return w->lastKnownState() == ZetCaptureState_NoSignal; }));
    EXPECT_EQ(w->statusField()->text(), QStringLiteral("No signal detected"));
    EXPECT_FALSE(w->imageView()->hasImage());
    EXPECT_EQ(w->status().contentAspectRatio(), QSizeF(4, 3));
    EXPECT_FALSE(w->status().showsResizeIndicator());
}

class FakeRecording : public ZetWindowRecording {
public:
    std::string fileName() const override { return "/tmp/movies/take one.mov"; }
    bool addFrame(const std::shared_ptr<ZetFrame>& frame) override
    {
        frames++;
        if (!frame->hasWidth(1920, 1080)) otherSizes++;
        return true;
    }
    void stop() override { stopped = true; }
    int frames = 0;
    int otherSizes = 0;
    bool stopped = false;
};

TEST_F(StandinWindow, MenuValidationFollowsTheTable)
{
    struct Row {
        const char* action;
        bool empty;    // no capture
        bool capture;  // a capture without frames (no signal)
        bool frames;   // a capturing KVM grabber with frames
    } rows[] = {
        {"copyImage:", false, false, true},          {"toggleFullScreen:", true, true, true},
        {"print:", false, false, true},              {"saveImage:", false, false, true},
        {"toggleRecording:", false, false, false},   {"toggleModeMeasureSheet:", false, true, true},
        {"toggleAdjustments:", false, true, true},   {"showAdjustments:", false, true, true},
        {"uploadEDID:", false, true, true},          {"readEDID:", false, true, true},
        {"kvmReset:", false, true, true},            {"kvmCtrlAltDel:", false, true, true},
        {"enterKVMMode:", false, true, true},        {"disconnectNetworkGrabber:", false, false, false},
        {"newWindow:", true, true, true},
    };
    auto w = Window();
    ASSERT_TRUE(w);
    for (const Row& r : rows) EXPECT_EQ(w->validateAction(QLatin1String(r.action)), r.empty) << r.action;

    AddGrabbers(true);
    UsbStandin_SetMode(dvi_, 0, 0, 0);
    list_->updateDeviceList();
    ASSERT_TRUE(Pump([&] { return w->lastKnownState() == ZetCaptureState_NoSignal; }));
    for (const Row& r : rows) EXPECT_EQ(w->validateAction(QLatin1String(r.action)), r.capture) << r.action;

    UsbStandin_SetMode(dvi_, 1280, 1024, 60000);
    ASSERT_TRUE(Pump([&] { return w->status().currentFrame() != nullptr; }));
    for (const Row& r : rows) EXPECT_EQ(w->validateAction(QLatin1String(r.action)), r.frames) << r.action;

    // In KVM mode the command to enter it is off; without KVM support every
    // KVM command is.
    ASSERT_TRUE(w->imageView()->enterKVMMode());
    EXPECT_FALSE(w->validateAction(QStringLiteral("enterKVMMode:")));
    prefs_->setKVMSupportEnabled(false);
    EXPECT_FALSE(w->imageView()->kvmMode());
    for (const char* a : {"kvmReset:", "kvmCtrlAltDel:", "enterKVMMode:"})
        EXPECT_FALSE(w->validateAction(QLatin1String(a))) << a;
}

TEST_F(StandinWindow, MenuItemsAreRetitledByState)
{
    AddGrabbers(false);
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(Pump([&] { return w->status().currentFrame() != nullptr; }));
    auto title = [&](const char* action) {
        QAction item;
        item.setProperty("action", QLatin1String(action));
        w->validateMenuItem(&item);
        return item.text();
    };
    EXPECT_EQ(title("toggleFullScreen:"), QStringLiteral("Enter Full Screen"));
    EXPECT_EQ(title("toggleToolbar:"), QStringLiteral("Hide Toolbar"));
    EXPECT_EQ(title("toggleDeviceList:"), QStringLiteral("Show Device List"));
    EXPECT_EQ(title("toggleDeviceInfo:"), QStringLiteral("Show Device Information"));
    EXPECT_EQ(title("toggleAdjustments:"), QStringLiteral("Show Adjustment Controls"));
    EXPECT_EQ(title("toggleModeMeasureSheet:"), QStringLiteral("Show VGA Mode Information"));
    EXPECT_EQ(title("disconnectNetworkGrabber:"), QStringLiteral("Disconnect Network Grabber"));
    EXPECT_EQ(title("toggleRecording:"), QStringLiteral("Record Movie"));

    w->toolbarController().toggleToolbar();
    EXPECT_EQ(title("toggleToolbar:"), QStringLiteral("Show Toolbar"));
    bool hidden = false;
    EXPECT_TRUE(defaults_->getBool("HideToolbar", &hidden) && hidden);

    auto movie = std::make_shared<FakeRecording>();
    w->recorder().setRecording(movie);
    EXPECT_EQ(title("toggleRecording:"), QStringLiteral("Stop Recording"));
    EXPECT_TRUE(w->window()->windowTitle().endsWith(QStringLiteral(" - take one.mov")));
    ASSERT_TRUE(Pump([&] { return movie->frames >= 2; }));
    // A frame of another size ends the recording and is not recorded.
    UsbStandin_SetMode(dvi_, 1280, 1024, 60000);
    ASSERT_TRUE(Pump([&] { return movie->stopped; }));
    EXPECT_EQ(movie->otherSizes, 0);
    EXPECT_FALSE(w->recorder().isRecording());
    EXPECT_EQ(title("toggleRecording:"), QStringLiteral("Record Movie"));
}

// The window turned to another grabber that is capturing already (shown
// by a second window): its first frame, of another size, ends the recording
// and does not reach the movie.
TEST_F(StandinWindow, RecordingEndsAtAFrameOfAnotherSizeFromAnotherGrabber)
{
    AddGrabbers(false);
    UsbStandinGrabber* other = UsbStandin_AddGrabber(sim_, 1, "HX20002", USBSTANDIN_TYPE_DVI);
    ASSERT_TRUE(other);
    UsbStandin_SetMode(other, 1280, 1024, 60000);
    auto w = Window();
    auto second = Window();
    ASSERT_TRUE(w && second);
    ASSERT_EQ(list_->deviceCount(), 2u);
    std::shared_ptr<ZetCapture> big, small;
    for (const auto& c : list_->devices()) (c->device()->serialNumberString() == "HX20002" ? small : big) = c;
    ASSERT_TRUE(big && small);
    w->setCapture(big);
    second->setCapture(small);
    ASSERT_TRUE(Pump([&] {
        return w->status().lastKnownImageSize().width == 1920 && second->status().lastKnownImageSize().width == 1280;
    }));

    auto movie = std::make_shared<FakeRecording>();
    w->recorder().setRecording(movie);
    ASSERT_TRUE(Pump([&] { return movie->frames >= 2; }));
    w->setCapture(small);
    ASSERT_TRUE(Pump([&] { return movie->stopped; }));
    EXPECT_EQ(movie->otherSizes, 0);
    EXPECT_FALSE(w->recorder().isRecording());
    EXPECT_FALSE(UI_IsSheetShown(w->sheets().errorSheet()));
}

TEST_F(StandinWindow, ToolbarHoldsTheTableItemsAndTheRecordItemFollowsRecording)
{
    auto w = Window();
    ASSERT_TRUE(w);
    QStringList ids;
    for (UiToolbarItem* i : w->toolbarController().toolbar()->items()) ids << i->itemIdentifier();
    EXPECT_EQ(ids, (QStringList{"ToolbarSaveIdentifier", "ToolbarCopyIdentifier", "ToolbarPrintIdentifier",
                                "ToolbarRecordIdentifier", "ToolbarAdjustIdentifier", "ToolbarDeviceInfoIdentifier",
                                "ToolbarDeviceListIdentifier"}));
    EXPECT_TRUE(w->toolbarController().toolbarAllowedItemIdentifiers(w->toolbarController().toolbar()).contains("ToolbarFullScreenIdentifier"));
    UiToolbarItem* record = w->toolbarController().toolbar()->itemWithIdentifier("ToolbarRecordIdentifier");
    ASSERT_TRUE(record);
    EXPECT_FALSE(ValidateItem(record));  // no frame
    EXPECT_EQ(record->label(), QStringLiteral("Record"));
    EXPECT_EQ(record->toolTip(), QStringLiteral("Record movie"));
    w->recorder().setRecording(std::make_shared<FakeRecording>());
    ValidateItem(record);
    EXPECT_EQ(record->label(), QStringLiteral("Recording..."));
    EXPECT_EQ(record->toolTip(), QStringLiteral("Stop recording"));
    UiToolbarItem* info = w->toolbarController().toolbar()->itemWithIdentifier("ToolbarDeviceInfoIdentifier");
    ValidateItem(info);
    EXPECT_EQ(info->toolTip(), QStringLiteral("Show device information"));
    EXPECT_TRUE(ValidateItem(info));
}

TEST_F(StandinWindow, RestoredPlaceIsCascadedWhenAnotherWindowIsCurrent)
{
    struct Current : ZetWindowObserver {
        bool hasCurrentWindow() override { return true; }
        void captureWindowDidBecomeMain(ZetWindowController*) override {}
        void captureWindowWillClose(ZetWindowController*) override {}
    };
    defaults_->setDouble("WindowLeftPos", 200);
    defaults_->setDouble("WindowTopPos", 150);
    auto w = Window(std::make_shared<Current>());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->window()->pos(), QPoint(220, 170));
}

TEST_F(StandinWindow, KeptPlaceComesBackAsSavedInsideTheScreen)
{
    AddGrabbers(false);
    // Kept near the screen's bottom-right corner: the window comes inside
    // the usable area.
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    defaults_->setDouble("WindowLeftPos", area.right() - 100);
    defaults_->setDouble("WindowTopPos", area.bottom() - 60);
    const auto open = [&] {
        auto w = Window();
        EXPECT_TRUE(w);
        if (!w) return QRect();
        EXPECT_TRUE(Pump([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            return w->status().currentFrame() && !w->status().placing() && w->status().lastKnownImageSize().width == 1920 &&
                   w->window()->centralWidget()->size() == w->status().contentSize().toSize();
        }));
        // The windowing system reports the frame's last changes as they come.
        Pump([&] { return area.contains(w->window()->frameGeometry()); });
        const QRect frame = w->window()->frameGeometry();
        EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                          << frame.height();
        // The picture keeps its shape: the view that shows it is 16:9 to
        // the pixel, however little room the screen's edge leaves.
        const QSize view = w->imageView()->size();
        EXPECT_NEAR(view.height(), view.width() * 1080.0 / 1920, 1.0) << view.width() << "x" << view.height();
        w->status().saveWindowPos(w->sheets().showsDeviceInfo());
        w->window()->close();
        return frame;
    };
    const QRect first = open();
    double left = 0, top = 0;
    ASSERT_TRUE(defaults_->getDouble("WindowLeftPos", &left) && defaults_->getDouble("WindowTopPos", &top));
    EXPECT_EQ(QPointF(left, top), QPointF(first.topLeft()));
    // Restored, then restored again: the same frame each time.
    EXPECT_EQ(open(), first);
    EXPECT_EQ(open(), first);
}

// ---- Kept places on screens of other sizes ----------------------------------------------------------

// The offscreen platform reads its screens from a file as the application
// starts: a test that needs a screen of another size or place runs again in
// a process of its own whose one screen is that rectangle.
const QRect kLargeScreen(0, 0, 1600, 1000);
const QRect kSmallScreen(0, 0, 1024, 768);

bool OnScreen(QRect rect)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen && screen->geometry() == rect;
}

// Runs the current test again in a process whose one screen is `rect`; the
// process's output comes with a failure.
testing::AssertionResult RunOnScreen(QRect rect, const std::string& folder)
{
    const std::string config = folder + "/screen.json";
    std::ofstream(config) << "{\"windowFrameMargins\": true, \"screens\": [{\"name\": \"Screen\", \"x\": " << rect.x()
                          << ", \"y\": " << rect.y() << ", \"width\": " << rect.width()
                          << ", \"height\": " << rect.height() << ", \"logicalDpi\": 96, \"logicalBaseDpi\": 96, \"dpr\": 1}]}\n";
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return testing::AssertionFailure() << "no path of this program";
    self[n] = '\0';
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(test->test_suite_name()) + "." + test->name();
    const std::string command = "QT_QPA_PLATFORM='offscreen:configfile=" + config + "' '" + std::string(self) +
                                "' --gtest_filter='" + name + "' 2>&1";
    std::string output;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return testing::AssertionFailure() << "cannot run " << command;
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof buffer, p)) > 0;) output.append(buffer, got);
    const int status = pclose(p);
    if (status != 0 || output.find("[  PASSED  ] 1 test.") == std::string::npos)
        return testing::AssertionFailure() << "on a " << rect.width() << "x" << rect.height() << " screen at "
                                           << rect.x() << "," << rect.y() << ":\n"
                                           << output;
    return testing::AssertionSuccess();
}

// Where a frame's left (top) edge comes: at the kept place, at the usable
// area's left (top) edge, or with its right (bottom) edge on the area's.
enum class Edge { AsKept, AtStart, AtEnd };

int EdgeAt(Edge edge, int kept, int start, int length, int frameLength)
{
    switch (edge) {
    case Edge::AsKept: return kept;
    case Edge::AtStart: return start;
    case Edge::AtEnd: return start + length - frameLength;
    }
    return kept;
}

// The window's frame as the windowing system has it (the widget's own idea
// of its decorations may lag behind after full screen).
QRect FrameOf(const QWidget* window)
{
    return window->windowHandle() ? window->windowHandle()->frameGeometry() : window->frameGeometry();
}

// The window's frame and content once the picture has sized it, the
// window has taken its place and the work posted for later has run.
bool Settled(const std::shared_ptr<ZetWindowController>& w, QSize picture)
{
    return Pump([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        if (UI_MainRunLoop()->pendingCount() != 0) return false;
        const zet_size known = w->status().lastKnownImageSize();
        return w->status().currentFrame() && !w->status().placing() && known.width == picture.width() &&
               known.height == picture.height() &&
               w->captureWindow()->centralWidget()->size() == w->status().contentSize().toSize();
    });
}

// The content size the size rules give a picture on the screen: its own
// size, or, when it does not fit, the largest size of its shape that fits
// the usable area with the window's decorations.
QSizeF PictureSizeOnScreen(QSize picture, QRect area, QSize decorations)
{
    const QSize room = area.size() - decorations;
    if (picture.width() <= room.width() && picture.height() <= room.height()) return picture;
    return QSizeF(picture).scaled(room, Qt::KeepAspectRatio);
}

// Where the window stands on the screen: the screen's usable area, the
// window's frame and its content.
struct Placed {
    QRect area, frame;
    QSize content;
};

// Checks that the window stands inside the screen's usable area with its
// content at the size the picture gets on that screen.
Placed ExpectInsideAtThePicturesSize(const ZetWindow* window, QSize picture)
{
    const Placed p{QGuiApplication::primaryScreen()->availableGeometry(), FrameOf(window),
                   window->centralWidget()->size()};
    const QSizeF want = PictureSizeOnScreen(picture, p.area, p.frame.size() - p.content);
    EXPECT_NEAR(p.content.width(), want.width(), 1.0) << p.content.width() << "x" << p.content.height();
    EXPECT_NEAR(p.content.height(), want.height(), 1.0) << p.content.width() << "x" << p.content.height();
    EXPECT_TRUE(p.area.contains(p.frame)) << p.frame.x() << "," << p.frame.y() << " " << p.frame.width() << "x"
                                          << p.frame.height();
    return p;
}

// A window test on a screen of a given size and place.
class OnItsScreen : public StandinWindow {
protected:
    // False where this process lacks the screen: the test has then run
    // again in a process of its own that has it, and ends here.
    bool HasScreen(QRect screen)
    {
        if (OnScreen(screen)) return true;
        EXPECT_TRUE(RunOnScreen(screen, root_));
        return false;
    }
    // The grabber, sending pictures of the given size; the window's place
    // kept from an earlier run, if any.
    void AddGrabberAndPlace(QSize picture, std::optional<QPoint> kept)
    {
        AddGrabbers(false);
        UsbStandin_SetMode(dvi_, picture.width(), picture.height(), 60000);
        if (kept) {
            defaults_->setDouble("WindowLeftPos", kept->x());
            defaults_->setDouble("WindowTopPos", kept->y());
        }
    }
};

struct PlaceCase {
    const char* name;
    QRect screen;
    QSize picture;
    QPoint kept;  // the kept frame corner
    Edge x, y;
};
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }
const PlaceCase kPlaceCases[] = {
    {"InsideStaysAsKept", kLargeScreen, {640, 480}, {300, 200}, Edge::AsKept, Edge::AsKept},
    {"LeftOfTheScreenMovesRight", kLargeScreen, {640, 480}, {-300, 200}, Edge::AtStart, Edge::AsKept},
    {"AboveTheScreenMovesDown", kLargeScreen, {640, 480}, {300, -150}, Edge::AsKept, Edge::AtStart},
    {"PastTheRightEdgeMovesLeft", kLargeScreen, {640, 480}, {1400, 200}, Edge::AtEnd, Edge::AsKept},
    {"PastTheBottomEdgeMovesUp", kLargeScreen, {640, 480}, {300, 900}, Edge::AsKept, Edge::AtEnd},
    {"PastTheTopLeftCornerMovesIn", kLargeScreen, {640, 480}, {-200, -200}, Edge::AtStart, Edge::AtStart},
    {"PastTheBottomRightCornerMovesIn", kLargeScreen, {640, 480}, {1000, 600}, Edge::AtEnd, Edge::AtEnd},
    // As wide as the screen: the window fills its width.
    {"PictureWiderThanTheScreenFillsItsWidth", kLargeScreen, {1920, 1080}, {1000, 600}, Edge::AtStart,
     Edge::AtEnd},
    // Kept on a larger screen than the one the window opens on now.
    {"SmallerScreenKeepsThePictureSize", kSmallScreen, {640, 480}, {1400, 900}, Edge::AtEnd, Edge::AtEnd},
    {"SmallerScreenFitsAWiderPicture", kSmallScreen, {1920, 1080}, {1400, 900}, Edge::AtStart, Edge::AtEnd},
};

class KeptPlace : public OnItsScreen, public testing::WithParamInterface<PlaceCase> {};

// The window opens at its kept place moved inside the screen's usable area
// as far as it sticks out, at the size the picture gets on that screen:
// never squeezed between its kept corner and the screen's edges.
TEST_P(KeptPlace, ComesBackInsideTheScreenAtThePicturesSize)
{
    const PlaceCase& c = GetParam();
    if (!HasScreen(c.screen)) return;
    AddGrabberAndPlace(c.picture, c.kept);
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(Settled(w, c.picture));
    const Placed p = ExpectInsideAtThePicturesSize(w->captureWindow(), c.picture);
    EXPECT_EQ(p.frame.topLeft(), QPoint(EdgeAt(c.x, c.kept.x(), p.area.x(), p.area.width(), p.frame.width()),
                                        EdgeAt(c.y, c.kept.y(), p.area.y(), p.area.height(), p.frame.height())));
}
INSTANTIATE_TEST_SUITE_P(Places, KeptPlace, testing::ValuesIn(kPlaceCases),
                         [](const testing::TestParamInfo<PlaceCase>& i) { return std::string(i.param.name); });

struct FullScreenStartCase {
    const char* name;
    QRect screen;
    QSize picture;
    std::optional<QPoint> kept;  // the kept frame corner
};
void PrintTo(const FullScreenStartCase& c, std::ostream* os) { *os << c.name; }
const FullScreenStartCase kFullScreenStarts[] = {
    {"WithoutAKeptPlace", kLargeScreen, {1920, 1080}, std::nullopt},
    {"WithAKeptPlace", kLargeScreen, {640, 480}, QPoint(300, 200)},
    // The screen's usable area does not begin at 0,0 (a panel, a screen
    // beside another).
    {"OnAScreenAwayFromTheOrigin", QRect(100, 50, 1600, 1000), {1920, 1080}, std::nullopt},
};

class FullScreenStart : public OnItsScreen, public testing::WithParamInterface<FullScreenStartCase> {};

// The application starts in full screen and the user leaves it: the window
// comes where a window started as a window would be, inside the screen at
// the size its picture gets there, and its drawer then opens inside the
// screen each time, giving the window back its width when it closes.
TEST_P(FullScreenStart, LeavingItGivesAWindowInsideTheScreenWhoseDrawerOpensInside)
{
    const FullScreenStartCase& c = GetParam();
    if (!HasScreen(c.screen)) return;
    AddGrabberAndPlace(c.picture, c.kept);
    std::shared_ptr<ZetController> controller;
    std::shared_ptr<ZetWindowController> w;
    ASSERT_NO_FATAL_FAILURE(StartInFullScreen(controller, w));
    ASSERT_TRUE(w->fullScreen().isFullScreen());
    ASSERT_TRUE(Pump([&] { return w->status().currentFrame() != nullptr; }));
    controller->menuItemForAction("toggleFullScreen:")->trigger();
    ASSERT_FALSE(w->fullScreen().isFullScreen());
    ASSERT_TRUE(Settled(w, c.picture));

    ZetWindow* window = w->captureWindow();
    const auto [area, frame, content] = ExpectInsideAtThePicturesSize(window, c.picture);
    if (c.kept) {
        EXPECT_EQ(frame.topLeft(), *c.kept);
    }
    double top = 0;
    if (defaults_->getDouble("WindowTopPos", &top)) {
        EXPECT_GE(top, area.top());
    }

    const auto settle = [] {
        for (int i = 0; i < 5; i++) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            UI_MainRunLoop()->runPending();
        }
    };
    QAction* drawer = controller->menuItemForAction("toggleDeviceList:");
    for (int i = 1; i <= 3; i++) {
        SCOPED_TRACE(i);
        drawer->trigger();
        settle();
        ASSERT_TRUE(w->devices().drawerOpen());
        const QRect open = FrameOf(window);
        EXPECT_TRUE(area.contains(open)) << open.x() << "," << open.y() << " " << open.width() << "x"
                                         << open.height();
        // Beside the picture, which keeps its size while the screen has room.
        if (open.width() < area.width()) {
            EXPECT_EQ(window->centralWidget()->size(), content);
        }
        drawer->trigger();
        settle();
        ASSERT_FALSE(w->devices().drawerOpen());
        EXPECT_EQ(FrameOf(window), frame);
        EXPECT_EQ(window->centralWidget()->size(), content);
    }
    controller->quit(nullptr);
}
INSTANTIATE_TEST_SUITE_P(Starts, FullScreenStart, testing::ValuesIn(kFullScreenStarts),
                         [](const testing::TestParamInfo<FullScreenStartCase>& i) {
                             return std::string(i.param.name);
                         });

TEST_F(StandinWindow, KeyboardCapableGrabberRunsTheAutoAction)
{
    AddGrabbers(true);
    for (int action : {0, 1, 2}) {
        SCOPED_TRACE(action);
        prefs_->setKVMAutoAction(action);
        auto w = Window();
        ASSERT_TRUE(w);
        ASSERT_TRUE(w->imageView()->isTelkar());
        Pump([] { return UI_MainRunLoop()->pendingCount() == 0; });  // the sheet waits for the window
        EXPECT_EQ(UI_IsSheetShown(w->kvm().prompt()), action == 0);
        EXPECT_EQ(w->imageView()->kvmMode(), action == 1);
        if (action == 0) {
            w->kvm().enterKVMMode(nullptr);  // the prompt's button
            EXPECT_FALSE(UI_IsSheetShown(w->kvm().prompt()));
            EXPECT_TRUE(w->imageView()->kvmMode());
        }
        w->imageView()->leaveKVMMode();
        w->window()->close();
    }
}

TEST_F(StandinWindow, EachMessageSheetReplacesTheOpenOne)
{
    auto w = Window();
    ASSERT_TRUE(w);
    w->sheets().errorMessage(QStringLiteral("Cannot connect"));
    EXPECT_TRUE(UI_IsSheetShown(w->sheets().errorSheet()));
    EXPECT_EQ(w->sheets().errorSheet()->findChild<QLabel*>("iErrorText")->text(), QStringLiteral("Cannot connect"));
    w->sheets().formatErrorMessage("Error %d on %s", 5, "halcyx0");
    EXPECT_EQ(w->sheets().errorSheet()->findChild<QLabel*>("iErrorText")->text(), QStringLiteral("Error 5 on halcyx0"));
    w->sheets().waitMessage(QStringLiteral("Connecting..."));
    EXPECT_FALSE(UI_IsSheetShown(w->sheets().errorSheet()));
    EXPECT_TRUE(UI_IsSheetShown(w->sheets().waitSheet()));
    w->sheets().infoMessage(QStringLiteral("Done"));  // nothing but the next sheet ends the wait sheet
    EXPECT_FALSE(UI_IsSheetShown(w->sheets().waitSheet()));
    EXPECT_TRUE(UI_IsSheetShown(w->sheets().infoSheet()));
    // A sheet stops cursor hiding; its end turns it on again only in full screen.
    w->imageView()->setAutoHideCursor(true);
    w->kvm().promptToEnterKVMMode();
    EXPECT_FALSE(w->imageView()->autoHideCursor());
    EXPECT_TRUE(UI_IsSheetShown(w->kvm().prompt()));
    w->kvm().hideKVMPrompt();
    Pump([&] { return !UI_IsSheetShown(w->kvm().prompt()); });
    EXPECT_FALSE(w->imageView()->autoHideCursor());
}

TEST_F(StandinWindow, RecordingIndicatorsFollowTheirPreference)
{
    auto w = Window();
    ASSERT_TRUE(w);
    QLabel* topLeft = w->window()->findChild<QLabel*>("iTopLeftIndicator");
    QLabel* center = w->window()->findChild<QLabel*>("iCenterIndicator");
    ASSERT_TRUE(topLeft && center);
    prefs_->setRecIndicatorAt(0, 1);
    prefs_->setRecIndicatorAt(4, 0);
    EXPECT_FALSE(topLeft->isHidden());
    EXPECT_TRUE(center->isHidden());
    prefs_->setRecIndicatorAt(0, 0);
    EXPECT_TRUE(topLeft->isHidden());
}

// ---- Image view: KVM --------------------------------------------------------------------------------

TEST_F(StandinWindow, KvmTriggerEntersOnReleaseAndLeavesOnPress)
{
    AddGrabbers(true);
    defaults_->setInteger(ZetKey_KVMTrigger, 0);
    defaults_->setInteger(ZetKey_KVMTriggerModifiers, 1);  // Command
    prefs_ = ZetPrefs::prefsWithDefaults(defaults_, {});
    auto w = Window();
    ASSERT_TRUE(w);
    ZetImageView* v = w->imageView();
    ASSERT_TRUE(v->isTelkar());
    QWidget* content = w->window()->centralWidget();
    gCursor->position_ = content->mapToGlobal(QPoint(10, 10));
    const uint32_t cmd = ZetModifier_Command, cmdShift = ZetModifier_Command | ZetModifier_Shift;
    struct Step {
        int type;
        uint32_t flags;
        bool inside;
        bool toggled;
        bool kvmAfter;
    } steps[] = {
        {ZetImageView::LeftMouseDown, cmd, true, false, false},      // a press does not enter
        {ZetImageView::LeftMouseUp, cmdShift, true, false, false},   // extra modifiers
        {ZetImageView::LeftMouseUp, cmd, false, false, false},       // outside the content
        {ZetImageView::RightMouseUp, cmd, true, false, false},       // another button
        {ZetImageView::LeftMouseUp, cmd, true, true, true},          // enters on the release
        {ZetImageView::LeftMouseUp, cmd, true, false, true},         // a release does not leave
        {ZetImageView::LeftMouseDown, cmd, true, true, false},       // leaves on the press
        {ZetImageView::LeftMouseUp, cmd, true, false, false},        // its release is swallowed
        {ZetImageView::LeftMouseUp, cmd, true, true, true},          // the next click enters again
    };
    int n = 0;
    for (const Step& s : steps) {
        gCursor->position_ = content->mapToGlobal(s.inside ? QPoint(10, 10) : QPoint(-5, 10));
        EXPECT_EQ(v->triggerKVMMode(s.type, s.flags), s.toggled) << "step " << n;
        EXPECT_EQ(v->kvmMode(), s.kvmAfter) << "step " << n;
        n++;
    }
    // The same through Qt's events: a Meta (Command) click leaves on its
    // press, its release is swallowed, and the next click enters again.
    auto click = [&](QEvent::Type type, Qt::KeyboardModifiers mods) {
        QMouseEvent e(type, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, mods);
        QCoreApplication::sendEvent(v, &e);
    };
    ASSERT_TRUE(v->kvmMode());
    click(QEvent::MouseButtonPress, Qt::MetaModifier);
    EXPECT_FALSE(v->kvmMode());
    click(QEvent::MouseButtonRelease, Qt::MetaModifier);
    EXPECT_FALSE(v->kvmMode());
    click(QEvent::MouseButtonPress, Qt::MetaModifier | Qt::ShiftModifier);
    click(QEvent::MouseButtonRelease, Qt::MetaModifier | Qt::ShiftModifier);
    EXPECT_FALSE(v->kvmMode());
    click(QEvent::MouseButtonPress, Qt::MetaModifier);
    click(QEvent::MouseButtonRelease, Qt::MetaModifier);
    EXPECT_TRUE(v->kvmMode());

    // Outside the content a trigger leaves nothing to ignore.
    v->leaveKVMMode();
    gCursor->position_ = content->mapToGlobal(QPoint(-5, -5));
    EXPECT_FALSE(v->triggerKVMMode(ZetImageView::LeftMouseUp, cmd));
    EXPECT_EQ(v->ignoredEvent(), 0);

    // Right and other buttons by the preference.
    gCursor->position_ = content->mapToGlobal(QPoint(10, 10));
    prefs_->setKVMTrigger(1);
    EXPECT_TRUE(v->triggerKVMMode(ZetImageView::RightMouseUp, cmd));
    EXPECT_TRUE(v->triggerKVMMode(ZetImageView::RightMouseDown, cmd));
    EXPECT_EQ(v->ignoredEvent(), ZetImageView::RightMouseUp);
    EXPECT_FALSE(v->triggerKVMMode(ZetImageView::RightMouseUp, cmd));
    prefs_->setKVMTrigger(2);
    EXPECT_TRUE(v->triggerKVMMode(ZetImageView::OtherMouseUp, cmd));
    EXPECT_TRUE(v->triggerKVMMode(ZetImageView::OtherMouseDown, cmd));
    EXPECT_EQ(v->ignoredEvent(), ZetImageView::OtherMouseUp);
}

// A whole round with the trigger, as the user does it: the trigger's
// modifiers held, the click that enters, the modifiers let go and held
// again in KVM mode, the click that leaves and the modifiers let go
// outside it. The captured computer is left with no key down.
struct TriggerCase {
    const char* name;
    int32_t trigger;    // the preference: 0 left, 1 right, 2 another button
    int32_t modifiers;  // the preference's mask: 1 Command, 2 Shift, 4 Option, 8 Control
};
void PrintTo(const TriggerCase& c, std::ostream* os) { *os << c.name; }
const TriggerCase kTriggerCases[] = {
    {"LeftWithCommand", 0, 1},         {"RightWithShift", 1, 2},
    {"OtherButtonWithOption", 2, 4},  {"LeftWithControl", 0, 8},
    {"LeftWithCommandAndControl", 0, 9}, {"RightWithAllFour", 1, 15},
};

// The keys a PS/2 keyboard log leaves held: each "keyboard:" line is a
// count and set-2 codes, E0 for an extended key, F0 before a release.
std::set<std::string> KeysLeftDown(const std::vector<std::string>& log)
{
    std::set<std::string> down;
    for (const std::string& line : log) {
        if (line.rfind("keyboard: ", 0) != 0) continue;
        std::istringstream in(line.substr(10));
        std::vector<std::string> bytes;
        for (std::string b; in >> b;) bytes.push_back(b);
        std::string prefix;
        bool release = false;
        for (size_t i = 1; i < bytes.size(); i++) {
            if (bytes[i] == "E0") prefix = "E0 ";
            else if (bytes[i] == "F0") release = true;
            else {
                if (bytes[i] != "AA") {  // the self-test byte is no key
                    if (release) down.erase(prefix + bytes[i]);
                    else down.insert(prefix + bytes[i]);
                }
                prefix.clear();
                release = false;
            }
        }
    }
    return down;
}

class KvmTriggerRound : public StandinWindow, public testing::WithParamInterface<TriggerCase> {
protected:
    template <class Lines>
    bool WaitForKeyboard(const Lines& keyboard, size_t lines)
    {
        return Pump([&] { return keyboard().size() >= lines; });
    }
};

TEST_P(KvmTriggerRound, LeavesNoKeyDownOnTheCapturedComputer)
{
    const TriggerCase& c = GetParam();
    AddGrabbers(true);
    prefs_->setKVMTrigger(c.trigger);
    prefs_->setKVMTriggerModifiers(c.modifiers);
    auto w = Window();
    ASSERT_TRUE(w);
    ZetImageView* v = w->imageView();
    ASSERT_TRUE(v->isTelkar());
    gCursor->position_ = w->window()->centralWidget()->mapToGlobal(QPoint(10, 10));

    struct Held {
        int mask;
        Qt::Key key;
        Qt::KeyboardModifier modifier;
    };
    const Held keys[] = {{1, Qt::Key_Meta, Qt::MetaModifier},
                         {2, Qt::Key_Shift, Qt::ShiftModifier},
                         {4, Qt::Key_Alt, Qt::AltModifier},
                         {8, Qt::Key_Control, Qt::ControlModifier}};
    Qt::KeyboardModifiers held;
    // The modifier keys go down (or up) one after the other, each event
    // with the modifiers held before it, as X11 reports them.
    const auto modifierKeys = [&](QEvent::Type type) {
        for (const Held& k : keys) {
            if (!(c.modifiers & k.mask)) continue;
            QKeyEvent e(type, k.key, held);
            QCoreApplication::sendEvent(v, &e);
            if (type == QEvent::KeyPress) held |= k.modifier;
            else held &= ~Qt::KeyboardModifiers(k.modifier);
        }
    };
    const Qt::MouseButton button = c.trigger == 0 ? Qt::LeftButton : c.trigger == 1 ? Qt::RightButton : Qt::MiddleButton;
    const auto click = [&](QEvent::Type type) {
        QMouseEvent e(type, QPointF(5, 5), QPointF(5, 5), button,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : button, held);
        QCoreApplication::sendEvent(v, &e);
    };

    modifierKeys(QEvent::KeyPress);
    click(QEvent::MouseButtonPress);
    click(QEvent::MouseButtonRelease);
    ASSERT_TRUE(v->kvmMode());
    modifierKeys(QEvent::KeyRelease);
    modifierKeys(QEvent::KeyPress);
    click(QEvent::MouseButtonPress);
    ASSERT_FALSE(v->kvmMode());
    click(QEvent::MouseButtonRelease);
    modifierKeys(QEvent::KeyRelease);
    EXPECT_FALSE(v->kvmMode());

    // A stroke of A goes out after every key queued before it: once it ends
    // the keyboard's log, that log is whole.
    ASSERT_TRUE(v->telkar()->kvmKeyPress(0, true) && v->telkar()->kvmKeyPress(0, false));
    const std::vector<std::string> marker = {"keyboard: 01 1C", "keyboard: 02 F0 1C"};
    const auto keyboard = [&] {
        std::vector<std::string> lines;
        for (const std::string& line : Ps2Log())
            if (line.rfind("keyboard: ", 0) == 0) lines.push_back(line);
        return lines;
    };
    ASSERT_TRUE(Pump([&] {
        const auto log = keyboard();
        return log.size() >= 2 && std::equal(marker.begin(), marker.end(), log.end() - 2);
    })) << testing::PrintToString(Ps2Log());
    const std::set<std::string> down = KeysLeftDown(keyboard());
    EXPECT_TRUE(down.empty()) << "held: " << testing::PrintToString(down) << " of " << testing::PrintToString(keyboard());

    // KVM mode again by its command: the modifiers pressed there reach the
    // captured computer as presses (one per key), their releases as releases.
    const size_t before = keyboard().size();
    ASSERT_TRUE(v->enterKVMMode());
    ASSERT_TRUE(WaitForKeyboard(keyboard, before + 8));
    modifierKeys(QEvent::KeyPress);
    const size_t pressed = std::bitset<4>(static_cast<unsigned>(c.modifiers)).count();
    ASSERT_TRUE(WaitForKeyboard(keyboard, before + 8 + pressed));
    EXPECT_EQ(KeysLeftDown(keyboard()).size(), pressed) << testing::PrintToString(keyboard());
    modifierKeys(QEvent::KeyRelease);
    ASSERT_TRUE(WaitForKeyboard(keyboard, before + 8 + 2 * pressed));
    EXPECT_TRUE(KeysLeftDown(keyboard()).empty()) << testing::PrintToString(keyboard());
    v->leaveKVMMode();
}
INSTANTIATE_TEST_SUITE_P(Triggers, KvmTriggerRound, testing::ValuesIn(kTriggerCases),
                         [](const testing::TestParamInfo<TriggerCase>& i) { return std::string(i.param.name); });

TEST_F(StandinWindow, KvmKeysAndMouseReachThePs2LogAsBytes)
{
    AddGrabbers(true);
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(Pump([&] { return w->status().currentFrame() != nullptr; }));
    ZetImageView* v = w->imageView();
    ASSERT_TRUE(v->isTelkar());
    EXPECT_TRUE(Ps2Log().empty());
    ASSERT_TRUE(v->enterKVMMode());
    EXPECT_TRUE(gCursor->detached);
    EXPECT_EQ(gCursor->hidden, 1);
    // Every modifier pressed and released: Shift, Control, Command, Option.
    const std::vector<std::string> releases = {
        "keyboard: 01 12", "keyboard: 02 F0 12", "keyboard: 01 14", "keyboard: 02 F0 14",
        "keyboard: 02 E0 1F", "keyboard: 03 E0 F0 1F", "keyboard: 01 11", "keyboard: 02 F0 11"};
    ASSERT_TRUE(WaitForLog(10));
    // The channel's first send brings the self-test bytes first.
    const auto first = Ps2Log();
    EXPECT_EQ(first[0], "keyboard: 01 AA");
    EXPECT_EQ(first[1], "mouse: 02 AA 00");
    EXPECT_EQ(std::vector<std::string>(first.begin() + 2, first.begin() + 10), releases);

    auto key = [&](QEvent::Type type, int qtKey, uint32_t linuxKey, Qt::KeyboardModifiers mods = Qt::NoModifier,
                   bool repeat = false) {
        QKeyEvent e(type, qtKey, mods, linuxKey ? linuxKey + 8 : 0, 0, 0, QString(), repeat);
        QCoreApplication::sendEvent(v, &e);
    };
    key(QEvent::KeyPress, Qt::Key_A, 30);                      // A by its scan code
    key(QEvent::KeyRelease, Qt::Key_A, 0);                     // by its Qt key
    key(QEvent::KeyPress, Qt::Key_Delete, 111);                // E0 71
    key(QEvent::KeyRelease, Qt::Key_Delete, 111, {}, true);    // an auto-repeat's release: nothing
    key(QEvent::KeyRelease, Qt::Key_Delete, 111);
    key(QEvent::KeyPress, Qt::Key_CapsLock, 58);               // press and release at once
    key(QEvent::KeyRelease, Qt::Key_CapsLock, 58);             // nothing more
    key(QEvent::KeyPress, Qt::Key_Shift, 42);                  // a modifier goes down
    key(QEvent::KeyRelease, Qt::Key_Shift, 42, Qt::ShiftModifier);  // and up
    // A move of (10, 5) on a picture shown at its own size; y counts upwards.
    v->resize(v->image().size());
    gCursor->position_ = QPoint(100, 100);
    QMouseEvent move(QEvent::MouseMove, QPointF(1, 1), QPointF(110, 105), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(v, &move);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(1, 1), QPointF(100, 100), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(v, &press);
    const std::vector<std::string> want = {
        "keyboard: 01 1C",    "keyboard: 02 F0 1C", "keyboard: 02 E0 71", "keyboard: 03 E0 F0 71",
        "keyboard: 01 58",    "keyboard: 02 F0 58", "keyboard: 01 12",    "keyboard: 02 F0 12",
        "mouse: 03 28 0A FB", "mouse: 03 09 00 00",
    };
    ASSERT_TRUE(WaitForLog(10 + want.size()));
    const auto log = Ps2Log();
    EXPECT_EQ(std::vector<std::string>(log.begin() + 10, log.end()), want);

    // Ctrl-Alt-Del from the window's command.
    w->kvm().kvmCtrlAltDel();
    ASSERT_TRUE(WaitForLog(10 + want.size() + 6));
    const auto all = Ps2Log();
    EXPECT_EQ(std::vector<std::string>(all.end() - 6, all.end()),
              (std::vector<std::string>{"keyboard: 01 14", "keyboard: 01 11", "keyboard: 02 E0 71",
                                        "keyboard: 03 E0 F0 71", "keyboard: 02 F0 11", "keyboard: 02 F0 14"}));

    v->leaveKVMMode();
    EXPECT_FALSE(gCursor->detached);
    EXPECT_EQ(gCursor->hidden, 0);
}

TEST_F(StandinWindow, CursorHidesAfterTwoSecondsAndKvmShowsItOnce)
{
    AddGrabbers(true);
    auto w = Window();
    ASSERT_TRUE(w);
    ZetImageView* v = w->imageView();
    UiRunLoop clock(UiRunLoop::Clock::Manual, std::this_thread::get_id());
    UiRunLoop* previous = UI_SetMainRunLoop(&clock);
    v->windowDidBecomeMain();
    v->setAutoHideCursor(true);
    EXPECT_TRUE(v->mouseTrackingMode());
    clock.advance(1.9);
    EXPECT_EQ(gCursor->hidden, 0);
    clock.advance(0.1);
    EXPECT_EQ(gCursor->hidden, 1);
    EXPECT_TRUE(v->cursorAutoHidden());
    // Mouse activity shows it and starts the two seconds again.
    QMouseEvent move(QEvent::MouseMove, QPointF(1, 1), QPointF(1, 1), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(v, &move);
    EXPECT_EQ(gCursor->hidden, 0);
    clock.advance(2.0);
    EXPECT_EQ(gCursor->hidden, 1);
    // Entering KVM mode keeps the hidden cursor hidden; leaving shows it once.
    ASSERT_TRUE(v->enterKVMMode());
    EXPECT_EQ(gCursor->hidden, 1);
    EXPECT_FALSE(v->cursorAutoHidden());
    clock.advance(5.0);
    EXPECT_EQ(gCursor->hidden, 1);
    v->leaveKVMMode();
    EXPECT_EQ(gCursor->hidden, 0);
    EXPECT_TRUE(v->mouseTrackingMode());  // auto-hiding still asked for
    // Switching auto-hiding off shows a hidden cursor and stops tracking.
    clock.advance(2.0);
    EXPECT_EQ(gCursor->hidden, 1);
    v->setAutoHideCursor(false);
    EXPECT_EQ(gCursor->hidden, 0);
    EXPECT_FALSE(v->mouseTrackingMode());
    clock.advance(5.0);
    EXPECT_EQ(gCursor->hidden, 0);
    // Resigning main stops tracking; no timer runs for a window not main.
    v->setAutoHideCursor(true);
    v->windowDidResignMain();
    clock.advance(5.0);
    EXPECT_EQ(gCursor->hidden, 0);
    v->setAutoHideCursor(false);
    UI_SetMainRunLoop(previous);
}

TEST_F(StandinWindow, DoubleClicksPostOncePerEvenClickOutsideKvm)
{
    AddGrabbers(true);
    auto w = Window();
    ASSERT_TRUE(w);
    ZetImageView* v = w->imageView();
    int notices = 0;
    auto connection = QObject::connect(ZetImageViewNotices::defaultCenter(), &ZetImageViewNotices::doubleClick,
                                       [&](QObject* view) { notices += view == v; });
    auto click = [&](QEvent::Type type) {
        QMouseEvent e(type, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(v, &e);
    };
    // Qt's sequence of a triple click: press, release, double click,
    // release, press, release.
    for (QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                           QEvent::MouseButtonRelease, QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
        click(t);
    EXPECT_EQ(notices, 1);
    ASSERT_TRUE(v->enterKVMMode());
    click(QEvent::MouseButtonDblClick);
    EXPECT_EQ(notices, 1);
    QObject::disconnect(connection);
}

TEST_F(StandinWindow, WindowHandsEventsToTheViewOnce)
{
    AddGrabbers(true);
    auto w = Window();
    ASSERT_TRUE(w);
    ZetWindow* win = w->window();
    ZetImageView* v = w->imageView();
    ASSERT_TRUE(v->enterKVMMode());
    ASSERT_TRUE(WaitForLog(10));
    // A key that reaches the window goes to the view; while the view has it,
    // the same event coming back is dropped.
    QKeyEvent a(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, 38, 0, 0);
    const int before = win->forwardedCount();
    EXPECT_TRUE(win->forward(&a));
    EXPECT_EQ(win->forwardedCount(), before + 1);
    ASSERT_TRUE(WaitForLog(11));
    EXPECT_EQ(Ps2Log().back(), "keyboard: 01 1C");
    struct Echo : QObject {
        ZetWindow* window;
        bool answered = true;
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::KeyRelease) answered = window->forward(e);
            return false;
        }
    } echo;
    echo.window = win;
    v->installEventFilter(&echo);
    QKeyEvent up(QEvent::KeyRelease, Qt::Key_A, Qt::NoModifier, 38, 0, 0);
    win->forward(&up);
    v->removeEventFilter(&echo);
    EXPECT_TRUE(echo.answered);  // the filter saw a direct delivery, not a forwarded one
    EXPECT_FALSE(win->makeFirstResponder(win->centralWidget()));
}

// ---- Application delegate -------------------------------------------------------------------------------

TEST_F(StandinWindow, DelegateValidatesNothingWithoutACurrentWindowAndQuitsInOrder)
{
    AddGrabbers(false);
    UsbStandin_AddGrabber(sim_, 1, "HX20002", USBSTANDIN_TYPE_DVI);
    auto controller = ZetController::controller(List(), prefs_);
    ASSERT_TRUE(controller);
    QAction* print = controller->menuItemForAction("print:");
    QAction* fullScreen = controller->menuItemForAction("toggleFullScreen:");
    QAction* newWindow = controller->menuItemForAction("newWindow:");
    ASSERT_TRUE(print && fullScreen && newWindow);
    EXPECT_FALSE(controller->validateMenuItem(fullScreen));
    EXPECT_FALSE(controller->validateMenuItem(newWindow));

    controller->awakeFromNib();
    ASSERT_EQ(controller->windowControllers().size(), 1u);
    auto first = controller->windowControllers()[0];
    EXPECT_EQ(controller->currentWindowControler(), first);
    EXPECT_TRUE(first->window()->menuBar()->actions().size() >= 5);  // the window's own menu bar
    EXPECT_TRUE(controller->validateMenuItem(fullScreen));
    EXPECT_EQ(fullScreen->text(), QStringLiteral("Enter Full Screen"));
    controller->newWindow();
    ASSERT_EQ(controller->windowControllers().size(), 2u);
    auto second = controller->windowControllers()[1];
    EXPECT_EQ(controller->currentWindowControler(), second);
    EXPECT_NE(first->window()->menuBar(), second->window()->menuBar());

    // Closing the current window leaves none current until another becomes main.
    second->window()->close();
    EXPECT_EQ(controller->currentWindowControler(), nullptr);
    EXPECT_EQ(controller->windowControllers().size(), 1u);
    EXPECT_FALSE(controller->validateMenuItem(print));
    first->windowDidBecomeMain();
    EXPECT_EQ(controller->currentWindowControler(), first);

    // The menu's command reaches the current window.
    ASSERT_FALSE(first->toolbarController().toolbar()->isHidden());
    controller->menuItemForAction("toggleToolbar:")->trigger();
    EXPECT_TRUE(first->toolbarController().toolbar()->isHidden());

    // The wizard's quit request runs the ordered quit: every window closes
    // while the captures still run, then every capture stops.
    controller->newWindow();
    std::vector<bool> stoppedAtClose;
    const auto captures = list_->devices();
    ASSERT_EQ(captures.size(), 2u);
    struct Watch : QObject {
        std::vector<std::shared_ptr<ZetCapture>> captures;
        std::vector<bool>* log;
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() == QEvent::Close)
                for (const auto& c : captures) log->push_back(c->stopped());
            return false;
        }
    } watch;
    watch.captures = captures;
    watch.log = &stoppedAtClose;
    for (const auto& c : controller->windowControllers()) c->window()->installEventFilter(&watch);
    controller->wizardTerminate(nullptr);
    EXPECT_TRUE(controller->windowControllers().empty());
    EXPECT_EQ(controller->currentWindowControler(), nullptr);
    EXPECT_EQ(stoppedAtClose, std::vector<bool>(4, false));
    for (const auto& c : captures) EXPECT_TRUE(c->stopped());
    windows_.clear();
}

TEST_F(StandinWindow, DelegateStartsInFullScreenTogglesOnDoubleClickAndKeepsOneWizard)
{
    AddGrabbers(false);
    std::shared_ptr<ZetController> controller;
    std::shared_ptr<ZetWindowController> w;
    ASSERT_NO_FATAL_FAILURE(StartInFullScreen(controller, w));
    EXPECT_TRUE(w->fullScreen().isFullScreen());
    EXPECT_TRUE(w->imageView()->autoHideCursor());
    w->windowDidBecomeMain();
    // A double click in the picture toggles full screen through the delegate.
    emit ZetImageViewNotices::defaultCenter()->doubleClick(w->imageView());
    EXPECT_FALSE(w->fullScreen().isFullScreen());
    EXPECT_FALSE(w->imageView()->autoHideCursor());

    // One firmware wizard at a time; once done, the next command makes a new one.
    controller->flashkin(nullptr);
    QPointer<FlashkinWizard> wizard = controller->flashkinWizard();
    ASSERT_TRUE(wizard);
    controller->flashkin(nullptr);
    EXPECT_EQ(controller->flashkinWizard(), wizard.data());
    controller->wizardDone(wizard);
    EXPECT_EQ(controller->flashkinWizard(), nullptr);
    EXPECT_TRUE(Pump([&] { return wizard.isNull(); }));
    controller->quit(nullptr);
}

// Every item of the menus, every item the toolbar can hold and every control
// of the window's interface file reaches an object that does its command:
// a command added anywhere is covered, and a misspelt action or target fails.
TEST_F(StandinWindow, EveryCommandOfMenusToolbarAndInterfaceReachesWhatDoesIt)
{
    AddGrabbers(false);
    auto controller = ZetController::controller(List(), prefs_);
    ASSERT_TRUE(controller);
    controller->awakeFromNib();
    auto w = controller->currentWindowControler();
    ASSERT_TRUE(w);
    controller->updateMenus();

    // The menus: a window command reaches one of the current window's
    // sub-controllers (never the window controller itself), which enables
    // the item; the application's own commands reach the delegate; items of
    // another target reach that object.
    const std::map<QString, QObject*> others = {{QStringLiteral("QonRecentItems"), controller->recentItems()},
                                                {QStringLiteral("ZetUpdateCheckController"), controller->updatePanel()}};
    QStringList windowCommands;
    for (QAction* item : controller->menuItems()) {
        const QString action = ZetActionOf(item);
        if (action.isEmpty()) continue;
        SCOPED_TRACE(item->objectName().toStdString() + " " + action.toStdString());
        const QString target = item->property("target").toString();
        if (target == QStringLiteral("ZetWindowController")) {
            windowCommands.append(action);
            ZetWindowCommandTarget* sub = w->targetForAction(action);
            ASSERT_TRUE(sub);
            EXPECT_TRUE(UI_RespondsToAction(sub, action));
            EXPECT_EQ(item->isEnabled(), sub->validateAction(action));
            EXPECT_FALSE(UI_RespondsToAction(w.get(), action));
        } else if (target.isEmpty()) {
            EXPECT_EQ(UI_ActionTarget(item), controller.get());
            EXPECT_TRUE(UI_RespondsToAction(controller.get(), action));
        } else {
            ASSERT_TRUE(others.count(target)) << "a target this test does not know: " << target.toStdString();
            EXPECT_EQ(UI_ActionTarget(item), others.at(target));
            EXPECT_TRUE(UI_RespondsToAction(others.at(target), action));
        }
    }
    // Among them, every command of the window the menus must offer.
    for (const char* action :
         {"connectNetworkGrabber:", "disconnectNetworkGrabber:", "saveImage:", "print:", "copy:", "toggleRecording:",
          "uploadEDID:", "readEDID:", "toggleAdjustments:", "toggleModeMeasureSheet:", "enterKVMMode:",
          "kvmCtrlAltDel:", "kvmReset:", "toggleToolbar:", "runToolbarCustomizationPalette:", "toggleDeviceList:",
          "toggleDeviceInfo:", "toggleFullScreen:"})
        EXPECT_TRUE(windowCommands.contains(QLatin1String(action))) << action;

    // Every item the toolbar allows, shown or not: its target is the
    // sub-controller of its action.
    UiToolbar* toolbar = w->toolbarController().toolbar();
    int toolbarItems = 0;
    for (const QString& id : w->toolbarController().toolbarAllowedItemIdentifiers(toolbar)) {
        if (id.startsWith(QStringLiteral("NSToolbar"))) continue;  // spaces and separators
        SCOPED_TRACE(id.toStdString());
        std::unique_ptr<UiToolbarItem> item(w->toolbarController().toolbarItemForIdentifier(toolbar, id, false));
        ASSERT_TRUE(item);
        ASSERT_TRUE(item->target());
        EXPECT_EQ(item->target(), w->targetForAction(item->itemAction()));
        EXPECT_TRUE(UI_RespondsToAction(item->target(), item->itemAction()));
        toolbarItems++;
    }
    int32_t tableRows = 0;
    ZetWindowController_ToolbarItems(&tableRows);
    EXPECT_EQ(toolbarItems, tableRows);  // every row of the table can be had
    for (UiToolbarItem* item : toolbar->items()) EXPECT_EQ(item->target(), w->targetForAction(item->itemAction()));

    // The interface file: a control's target is the window controller (no
    // target), an object of the file, or a sub-controller with commands by
    // its class name; the control is connected to it.
    const UiInterface& ui = w->interfaceObjects();
    int controls = 0;
    for (QWidget* top : ui.topLevelObjects()) {
        QList<QObject*> all = top->findChildren<QObject*>();
        all.prepend(top);
        for (QObject* control : all) {
            // The file's own: the toolbar's items, made since, are above.
            const QString action = control->property("action").toString();
            if (action.isEmpty()) continue;
            SCOPED_TRACE(control->objectName().toStdString() + " " + action.toStdString());
            controls++;
            const QString target = control->property("target").toString();
            const QObject* reached = nullptr;
            if (target.isEmpty()) reached = w.get();
            else if (QObject* named = ui.objectNamed(target)) reached = named;
            else
                for (ZetWindowCommandTarget* sub : w->commandTargets())
                    if (QLatin1String(sub->metaObject()->className()) == target) reached = sub;
            ASSERT_TRUE(reached) << "the target " << target.toStdString() << " is none of the window's";
            EXPECT_TRUE(UI_RespondsToAction(reached, action));
            EXPECT_EQ(UI_ActionTarget(control), reached);
        }
    }
    EXPECT_GT(controls, 0);
    EXPECT_EQ(ui.unconnectedActions(), QStringList());

    // A menu command reaches its sub-controller.
    ASSERT_FALSE(w->devices().drawerOpen());
    controller->menuItemForAction("toggleDeviceList:")->trigger();
    EXPECT_TRUE(w->devices().drawerOpen());
    controller->quit(nullptr);
}

// Help > Register Product... without a browser: a sheet on the window names
// the page, to be opened elsewhere.
TEST_F(StandinWindow, RegistrationPageThatNoBrowserOpensIsNamedInASheet)
{
    AddGrabbers(false);
    defaults_->setString("RegistrationPage", "https://127.0.0.1/register");
    auto controller = ZetController::controller(List(), prefs_);
    ASSERT_TRUE(controller);
    controller->awakeFromNib();
    auto w = controller->currentWindowControler();
    ASSERT_TRUE(w);
    QAction* item = controller->menuItemForAction(QStringLiteral("registerForUpdates:"));
    ASSERT_TRUE(item);
    controller->updateMenus();
    ASSERT_TRUE(item->isEnabled());
    std::vector<QUrl> asked;
    UI_SetURLOpener([&](const QUrl& url) {
        asked.push_back(url);
        return false;
    });
    item->trigger();
    UI_SetURLOpener(nullptr);
    EXPECT_EQ(asked, std::vector<QUrl>{QUrl(QStringLiteral("https://127.0.0.1/register"))});
    auto* sheet = w->window()->findChild<QMessageBox*>(QStringLiteral("UiOpenURLFailure"));
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(UI_IsSheetShown(sheet));
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(sheet->text().contains(QStringLiteral("https://127.0.0.1/register"))) << sheet->text().toStdString();
    sheet->button(QMessageBox::Ok)->click();
    EXPECT_FALSE(UI_IsSheetShown(sheet));
    controller->quit(nullptr);
}

TEST_F(StandinWindow, DelegatesNewWindowOpensInsideTheScreen)
{
    AddGrabbers(false);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    defaults_->setDouble("WindowLeftPos", area.right() - 150);
    defaults_->setDouble("WindowTopPos", area.bottom() - 120);
    auto controller = ZetController::controller(List(), prefs_);
    ASSERT_TRUE(controller);
    controller->awakeFromNib();
    ASSERT_EQ(controller->windowControllers().size(), 1u);
    // Another window while this one is current: placed 20 to the right and
    // down from the kept place, then inside the usable area.
    controller->newWindow(nullptr);
    ASSERT_EQ(controller->windowControllers().size(), 2u);
    for (const auto& w : controller->windowControllers()) {
        ASSERT_TRUE(Pump([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            return w->status().currentFrame() && !w->status().placing() && w->status().lastKnownImageSize().width == 1920;
        }));
        // The windowing system reports the frame's last changes as they come.
        Pump([&] { return area.contains(w->window()->frameGeometry()); });
        const QRect frame = w->window()->frameGeometry();
        EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                          << frame.height();
    }
    controller->quit(nullptr);
}

TEST_F(StandinWindow, ToolbarLeftAfterStartingInFullScreenFollowsThePicture)
{
    AddGrabbers(false);
    std::shared_ptr<ZetController> controller;
    std::shared_ptr<ZetWindowController> w;
    ASSERT_NO_FATAL_FAILURE(StartInFullScreen(controller, w));
    ASSERT_TRUE(w->fullScreen().isFullScreen());
    ASSERT_TRUE(Pump([&] { return w->status().currentFrame() != nullptr; }));
    w->fullScreen().toggleFullScreen();
    ASSERT_FALSE(w->fullScreen().isFullScreen());
    ASSERT_FALSE(w->toolbarController().toolbar()->isHidden());
    for (const char* id : {"ToolbarSaveIdentifier", "ToolbarCopyIdentifier", "ToolbarPrintIdentifier"})
        EXPECT_TRUE(w->toolbarController().toolbar()->itemWithIdentifier(id)->isEnabled()) << id;
    // The toolbar's Save opens the snapshot panel.
    w->toolbarController().toolbar()->itemWithIdentifier("ToolbarSaveIdentifier")->trigger();
    EXPECT_TRUE(Pump([&] { return w->snapshots().saveImagePanel() != nullptr; }));
    w->hideOpenSheets();
    controller->quit(nullptr);
}

// The toolbar hidden by its command while the grabber has no signal; a
// picture arrives meanwhile; shown again by the command, its picture
// commands are enabled.
TEST_F(StandinWindow, ToolbarShownAgainByItsCommandFollowsThePictureThatCameWhileHidden)
{
    AddGrabbers(false);
    UsbStandin_SetMode(dvi_, 0, 0, 0);
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(Pump([&] { return w->lastKnownState() == ZetCaptureState_NoSignal; }));
    UiToolbar* bar = w->toolbarController().toolbar();
    const char* const kPictureItems[] = {"ToolbarSaveIdentifier", "ToolbarCopyIdentifier", "ToolbarPrintIdentifier"};
    for (const char* id : kPictureItems) ASSERT_FALSE(bar->itemWithIdentifier(id)->isEnabled()) << id;
    w->toolbarController().toggleToolbar();
    ASSERT_TRUE(bar->isHidden());
    UsbStandin_SetMode(dvi_, 1280, 1024, 60000);
    ASSERT_TRUE(Pump([&] { return w->status().currentFrame() != nullptr; }));
    w->toolbarController().toggleToolbar();
    ASSERT_FALSE(bar->isHidden());
    for (const char* id : kPictureItems) EXPECT_TRUE(bar->itemWithIdentifier(id)->isEnabled()) << id;
}

TEST_F(StandinWindow, InformationPanelKeptOpenComesInFrontAndStaysKeptThroughAQuit)
{
    AddGrabbers(false);
    defaults_->setBool("DeviceInfoVisible", true);
    auto controller = ZetController::controller(List(), prefs_);
    ASSERT_TRUE(controller);
    controller->awakeFromNib();
    ASSERT_EQ(controller->windowControllers().size(), 1u);
    auto w = controller->windowControllers()[0];
    auto* sheet = dynamic_cast<ZetDeviceInfoSheet*>(w->sheets().deviceInfoSheet());
    ASSERT_NE(sheet, nullptr);
    // Shown with its window made main, in front of it: the panel belongs
    // to the capture window, and without a kept place sits over its middle.
    ASSERT_TRUE(Pump([&] { return sheet->isVisible(); }));
    ASSERT_TRUE(sheet->panel()->windowHandle());
    EXPECT_EQ(sheet->panel()->windowHandle()->transientParent(), w->window()->windowHandle());
    const QRect win = w->window()->frameGeometry(), panel = sheet->panel()->frameGeometry();
    EXPECT_NEAR(panel.center().x(), win.center().x(), 2);
    EXPECT_NEAR(panel.center().y(), win.center().y(), 2);

    // Quitting with the panel open keeps it open for the next start.
    controller->quit(nullptr);
    bool visible = false;
    EXPECT_TRUE(defaults_->getBool("DeviceInfoVisible", &visible) && visible);
    // Closed by the user, it stays closed.
    defaults_->setBool("DeviceInfoVisible", true);
    auto again = Window();
    ASSERT_TRUE(again);
    again->windowDidBecomeMain();
    ZetDeviceInfoPanel* second = again->sheets().deviceInfoSheet();
    ASSERT_TRUE(second);
    second->close();
    EXPECT_TRUE(defaults_->getBool("DeviceInfoVisible", &visible) && !visible);
}

TEST_F(StandinWindow, FramesDuringAFullScreenTransitionAreDropped)
{
    AddGrabbers(false);
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(Pump([&] { return w->status().currentFrame() != nullptr; }));
    // The transition begins; frames already on their way are shown.
    w->fullScreen().windowWillEnterFullScreen();
    UI_MainRunLoop()->runPending();
    QCoreApplication::processEvents();
    const auto shown = w->status().currentFrame();
    const int grabs = UsbStandin_Grabs(dvi_);
    ASSERT_TRUE(Pump([&] { return UsbStandin_Grabs(dvi_) >= grabs + 5; }));
    UI_MainRunLoop()->runPending();
    QCoreApplication::processEvents();
    EXPECT_EQ(w->status().currentFrame(), shown) << "a frame delivered during the transition was shown";
    // Once it ends, frames come again.
    w->fullScreen().windowDidEnterFullScreen();
    ASSERT_TRUE(Pump([&] { return w->status().currentFrame() != shown; }));
    w->fullScreen().toggleFullScreen();
}

// ---- Toolbar customisation ------------------------------------------------------------------------

template <class T>
T* SheetChild(QDialog* sheet, const char* name)
{
    T* child = sheet ? sheet->findChild<T*>(QLatin1String(name)) : nullptr;
    EXPECT_TRUE(child) << name;
    return child;
}

void SelectIdentifier(QListWidget* list, const QString& id)
{
    for (int row = 0; row < list->count(); row++)
        if (list->item(row)->data(Qt::UserRole).toString() == id) {
            list->setCurrentRow(row);
            return;
        }
    ADD_FAILURE() << id.toStdString();
}

TEST_F(StandinWindow, ToolbarCustomisedInTheSheetComesBackInTheNextWindow)
{
    const QStringList defaults{"ToolbarSaveIdentifier",       "ToolbarCopyIdentifier",
                               "ToolbarPrintIdentifier",      "NSToolbarFlexibleSpaceItem",
                               "ToolbarRecordIdentifier",     "NSToolbarFlexibleSpaceItem",
                               "ToolbarAdjustIdentifier",     "ToolbarDeviceInfoIdentifier",
                               "ToolbarDeviceListIdentifier"};
    auto w = Window();
    ASSERT_TRUE(w);
    UiToolbar* bar = w->toolbarController().toolbar();
    EXPECT_EQ(bar->itemIdentifiers(), defaults);
    EXPECT_EQ(bar->identifier(), QStringLiteral("MainToolbar"));

    // The toolbar's context menu offers the sheet; so does the View menu's command.
    std::unique_ptr<QMenu> menu(bar->makeContextMenu());
    ASSERT_TRUE(menu);
    QAction* customize = menu->findChild<QAction*>(QStringLiteral("iCustomizeToolbarItem"));
    ASSERT_TRUE(customize);
    EXPECT_EQ(customize->text(), QStringLiteral("Customize Toolbar..."));
    customize->trigger();
    QDialog* sheet = bar->customizationSheet();
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    w->toolbarController().runToolbarCustomizationPalette();
    EXPECT_EQ(bar->customizationSheet(), sheet);  // one sheet, brought forward

    auto* available = SheetChild<QListWidget>(sheet, "iAvailableItems");
    auto* current = SheetChild<QListWidget>(sheet, "iToolbarItems");
    ASSERT_TRUE(available && current);
    EXPECT_EQ(available->count(), 11);  // the eight items, separator, flexible space, space
    EXPECT_EQ(current->count(), defaults.size());

    // Full Screen after Save; Print removed; Devices moved up before Info; a
    // separator at the end.
    SelectIdentifier(current, "ToolbarSaveIdentifier");
    SelectIdentifier(available, "ToolbarFullScreenIdentifier");
    QTest::mouseClick(SheetChild<QPushButton>(sheet, "iAddButton"), Qt::LeftButton);
    SelectIdentifier(current, "ToolbarPrintIdentifier");
    QTest::mouseClick(SheetChild<QPushButton>(sheet, "iRemoveButton"), Qt::LeftButton);
    SelectIdentifier(current, "ToolbarDeviceListIdentifier");
    QTest::mouseClick(SheetChild<QPushButton>(sheet, "iMoveUpButton"), Qt::LeftButton);
    current->setCurrentRow(current->count() - 1);
    SelectIdentifier(available, "NSToolbarSeparatorItem");
    QTest::mouseClick(SheetChild<QPushButton>(sheet, "iAddButton"), Qt::LeftButton);
    // An item already on the toolbar is not added twice.
    SelectIdentifier(available, "ToolbarCopyIdentifier");
    QTest::mouseClick(SheetChild<QPushButton>(sheet, "iAddButton"), Qt::LeftButton);
    const QStringList custom{"ToolbarSaveIdentifier",       "ToolbarFullScreenIdentifier",
                             "ToolbarCopyIdentifier",       "NSToolbarFlexibleSpaceItem",
                             "ToolbarRecordIdentifier",     "NSToolbarFlexibleSpaceItem",
                             "ToolbarAdjustIdentifier",     "ToolbarDeviceListIdentifier",
                             "ToolbarDeviceInfoIdentifier", "NSToolbarSeparatorItem"};
    EXPECT_EQ(bar->itemIdentifiers(), custom);
    EXPECT_EQ(current->count(), custom.size());
    // The new items work like the old: the full-screen item has its target.
    UiToolbarItem* full = bar->itemWithIdentifier("ToolbarFullScreenIdentifier");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->itemAction(), QStringLiteral("toggleFullScreen:"));
    EXPECT_TRUE(full->isEnabled());
    QTest::mouseClick(SheetChild<QPushButton>(sheet, "iDoneButton"), Qt::LeftButton);
    EXPECT_TRUE(Pump([&] { return bar->customizationSheet() == nullptr; }));

    // Kept under the toolbar's identifier, and the next window (the next
    // start) has the same toolbar.
    std::string stored;
    ASSERT_TRUE(defaults_->getString("NSToolbar Configuration MainToolbar", &stored));
    EXPECT_EQ(QString::fromStdString(stored), custom.join(','));
    w->window()->close();
    windows_.clear();
    w.reset();
    auto again = Window();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->toolbarController().toolbar()->itemIdentifiers(), custom);

    // The default set comes back with one button, and is kept too.
    again->toolbarController().runToolbarCustomizationPalette();
    QDialog* second = again->toolbarController().toolbar()->customizationSheet();
    ASSERT_TRUE(second);
    QTest::mouseClick(SheetChild<QPushButton>(second, "iDefaultsButton"), Qt::LeftButton);
    EXPECT_EQ(again->toolbarController().toolbar()->itemIdentifiers(), defaults);
    ASSERT_TRUE(defaults_->getString("NSToolbar Configuration MainToolbar", &stored));
    EXPECT_EQ(QString::fromStdString(stored), defaults.join(','));

    // A stored configuration with items the toolbar does not allow keeps the rest.
    defaults_->setString("NSToolbar Configuration MainToolbar", "ToolbarCopyIdentifier,Bogus,ToolbarCopyIdentifier");
    auto third = Window();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->toolbarController().toolbar()->itemIdentifiers(), QStringList{"ToolbarCopyIdentifier"});
}

// ---- A capture that stops by itself --------------------------------------------------------------

TEST_F(StandinWindow, LocalCaptureThatStopsShowsCaptureErrorAndComesBackWhenTheGrabberWorks)
{
    AddGrabbers(false);
    auto w = Window();
    ASSERT_TRUE(w);
    ASSERT_TRUE(Pump([&] { return w->status().currentFrame() != nullptr; }));
    const auto first = w->capture();

    // The grabber stops answering: its grabs fail, then its detections,
    // the capture stops, and the window says so instead of showing the last
    // frame as live.
    UsbStandin_SetFailing(dvi_, true);
    ASSERT_TRUE(Pump([&] { return w->statusField()->text() == QStringLiteral("Capture error"); }));
    EXPECT_TRUE(first->stopped());
    EXPECT_FALSE(w->statusField()->isHidden());
    EXPECT_FALSE(w->logo()->isHidden());
    EXPECT_TRUE(w->imageView()->isHidden());
    EXPECT_EQ(w->status().currentFrame(), nullptr);

    // The grabber works again: without a user action the list gives it a
    // new capture and the window shows live frames.
    UsbStandin_SetFailing(dvi_, false);
    ASSERT_TRUE(Pump([&] { return w->status().currentFrame() != nullptr && w->capture() != first; }));
    EXPECT_FALSE(w->capture()->stopped());
    EXPECT_TRUE(w->statusField()->isHidden());
    EXPECT_FALSE(w->imageView()->isHidden());
    ASSERT_EQ(list_->deviceCount(), 1u);
    EXPECT_EQ(list_->defaultDevice(), w->capture());
}

// ---- The update check -------------------------------------------------------------------------------

// The update server on 127.0.0.1 announcing a newer version.
class UpdateServer {
public:
    UpdateServer()
        : server_([](int fd, const std::string&) {
              TestServer::Send(fd, TestServer::Response("200 OK", "common.version=9.1.0\ncommon.url=http://127.0.0.1/dl\n"));
          })
    {
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        ZetUpdateCheck::setMinimumDuration(std::chrono::milliseconds(0));
    }
    ~UpdateServer() { ZetUpdateCheck::setMinimumDuration(std::chrono::milliseconds(2000)); }
    TestServer server_;
};

TEST_F(StandinWindow, DelegateChecksForUpdatesFromItsMenuAndShowsTheNewVersion)
{
    UpdateServer update;
    defaults_->setString(ZetUpdateServerKey, update.server_.Base());
    auto controller = ZetController::controller(List(), prefs_);
    ASSERT_TRUE(controller);
    controller->awakeFromNib();
    ASSERT_TRUE(controller->updateCheckController());
    ZetUpdatePanelWindow* panel = controller->updatePanel();
    ASSERT_TRUE(panel);
    EXPECT_FALSE(panel->visible());
    EXPECT_TRUE(update.server_.Requests().empty());  // silent checks are off here

    // The menu command, enabled without any window, runs a manual check.
    QAction* item = controller->menuItemForAction("checkForUpdates:");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->text(), QStringLiteral("Check for Updates..."));
    controller->updateMenus();
    EXPECT_TRUE(item->isEnabled());
    item->trigger();
    EXPECT_TRUE(panel->visible());
    EXPECT_EQ(panel->iUpdateText->text(), QStringLiteral("Checking for updates..."));
    ASSERT_TRUE(Pump([&] { return panel->iUpdateButton->isVisible(); }));
    EXPECT_EQ(panel->iUpdateText->text(),
              QStringLiteral("A new version of Norvane software (9.1.0) is available. Would you like to download it now?"));
    const auto requests = update.server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("/products/checkupdates.php?i="), std::string::npos);
    EXPECT_NE(requests[0].find("&m=1"), std::string::npos);
    if (const char* shot = std::getenv("UPDATE_PANEL_SHOT")) panel->iUpdatePanel->grab().save(QString(shot));
    panel->close();
    controller->quit(nullptr);
    windows_.clear();
}

TEST_F(StandinWindow, DelegateRunsTheAutomaticCheckOnceAGrabberIsThere)
{
    UpdateServer update;
    defaults_->setString(ZetUpdateServerKey, update.server_.Base());
    defaults_->setBool(ZetUpdateDisableSilentChecksKey, false);
    // No grabber at start: the first automatic check waits for one.
    auto controller = ZetController::controller(List(), prefs_);
    ASSERT_TRUE(controller);
    controller->awakeFromNib();
    ZetUpdateCheckController* check = controller->updateCheckController();
    ASSERT_TRUE(check);
    EXPECT_TRUE(check->waitingForDevice());
    EXPECT_FALSE(check->checking());

    // A grabber arrives: the check runs with its product and serial, and
    // offers the new version with the check box to decline it.
    AddGrabbers(false);
    list_->updateDeviceList();
    EXPECT_TRUE(check->checking() || !update.server_.Requests().empty());
    ZetUpdatePanelWindow* panel = controller->updatePanel();
    ASSERT_TRUE(Pump([&] { return panel->visible(); }));
    EXPECT_TRUE(panel->iCheckBox->isVisible());
    const auto requests = update.server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("&m=0&p="), std::string::npos);
    EXPECT_NE(requests[0].find("&s=HX20001 "), std::string::npos);
    double last = 0;
    EXPECT_TRUE(defaults_->getDouble(ZetUpdateLastCheckKey, &last));
    panel->close();
    controller->quit(nullptr);
    windows_.clear();
}

}  // namespace
