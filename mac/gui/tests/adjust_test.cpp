// The capture window's adjustments, mode measurement, EDID commands and
// device-information panel offscreen, against the USB stand-in: requests
// coalesced on the capture thread and a read-back overtaken by a newer
// change, re-detection when the editor closes, the measurement text and its
// copy, EDID files saved and uploaded in both types (raw files checked with
// edid-decode), the block check, the upload's write off the main thread, and
// the panel's rows, texts, refresh and saved place.
#include "platform/ui/tests/ui_test_app.h"
#include "mac/common/Classes/ZetDevice.h"
#include "mac/common/Classes/tests/device_test_util.h"
#include "grabber/zet_edid.h"
#include "mac/gui/ZetCapture.h"
#include "mac/gui/ZetDeviceInfoSheet.h"
#include "mac/gui/ZetDeviceList.h"
#include "mac/gui/ZetDevicePreview.h"
#include "records/imbrex_models.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetWindow.h"
#include "mac/gui/ZetWindowAdjust.h"
#include "mac/gui/ZetWindowController.h"
#include "mac/gui/ZetWindowEdid.h"
#include "grabber/imbrex_net.h"
#include "sim/qon_sim.h"
#include "sim/usb_standin.h"
#include "testsupport/poll.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QSlider>
#include <QTextEdit>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <thread>
#include <vector>

namespace {

// Pure functions are checked first through parameter tables, then a real window controller is
// driven through its action methods against a simulated grabber. Capture work runs on its own
// thread and reports back through the main run loop, so the tests act on the main thread and wait
// with Pump. Assertions made straight after an action, before Pump runs, see the state before
// posted results arrive. AdjustWindow builds the simulator, preferences, device list and window in
// that order and takes them down in reverse, with the captures' threads ended before the simulator
// goes.
UI_TEST_APPLICATION("zetgui_adjust_tests", "org.halcyx.AdjustTest");

// Waits without blocking the main thread: each round delivers Qt events, runs the work other
// threads posted to the main run loop, and tests the condition again. A plain sleep would never
// let those results arrive. The condition is tried once before any events are handled, is called
// many times and so must be cheap to repeat, and a false result means the time limit passed.
bool Pump(const std::function<bool()>& done, int limitMs = testsupport::kPollLimitMs)
{
    return done() || testsupport::Eventually(
                         [&] {
                             QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
                             UI_MainRunLoop()->runPending();
                             return done();
                         },
                         limitMs, 0);
}

// A file that cannot be opened gives an empty vector, so a missing file shows up as a failed
// comparison in the caller and not as a crash.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The stream is closed when the function returns, so the bytes are on file before a panel is
// pointed at it. A failed write is not reported here.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Sets the last byte of a 128-byte block so that the block's bytes add up to 0 modulo 256. With a
// sum of 0x1234 over the first 127 bytes, the last becomes 0x100 - 0x34 = 0xCC; with a low byte of
// 0 the result 0x100 is cut to 0. The vector must hold the whole block.
void FixChecksum(std::vector<uint8_t>& e, size_t block)
{
    unsigned sum = 0;
    for (size_t i = block * 128; i < block * 128 + 127; i++) sum += e[i];
    e[block * 128 + 127] = static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

// A sound EDID 1.3 base block ("NVX", 1280x1024 at 60 Hz) of 128 bytes.
std::vector<uint8_t> SampleEdid()
{
    std::vector<uint8_t> e = {
        0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x3A, 0xD8, 0x12, 0x34, 0x07, 0x00, 0x00, 0x00,
        0x0A, 0x22, 0x01, 0x03, 0x80, 0x2F, 0x1E, 0x78, 0x2E, 0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26,
        0x0F, 0x50, 0x54, 0x00, 0x00, 0x00, 0x81, 0x80, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
        0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x30, 0x2A, 0x00, 0x98, 0x51, 0x00, 0x2A, 0x40, 0x30, 0x70,
        0x13, 0x00, 0xDA, 0x28, 0x11, 0x00, 0x00, 0x1E, 0x00, 0x00, 0x00, 0xFC, 0x00, 0x4E, 0x6F, 0x72,
        0x76, 0x61, 0x6E, 0x65, 0x20, 0x54, 0x65, 0x73, 0x74, 0x0A, 0x00, 0x00, 0x00, 0xFD, 0x00, 0x38,
        0x4C, 0x1E, 0x51, 0x0E, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x00, 0x00, 0x00, 0x10,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The checksum leaves byte 127 out of its sum, so the table's final 0x00 is only a
    // placeholder. Edits to the table need no new checksum by hand.
    FixChecksum(e, 0);
    return e;
}

// ---- Mode-measurement text -------------------------------------------------------------------

struct MeasureCase {
    const char* name;
    bool readOk;
    int length;          // value byte 0
    bool signature;
    // Expected positions, written out by hand. The third break, where there is one, sits 12 bytes
    // before the end: 30 - 12 = 18 and 27 - 12 = 15. At 26 it would fall on the break at 14, and
    // at 12 on byte 0; the rows expect no extra break there.
    std::vector<int> breaks;  // bytes a line break goes before
    bool enabled;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the struct's raw bytes. It must stay in the same namespace as the type; the other
// case types follow the same pattern.
void PrintTo(const MeasureCase& c, std::ostream* os) { *os << c.name; }
const MeasureCase kMeasureCases[] = {
    {"ThirtyBytesWithSignature", true, 30, true, {6, 14, 18}, true},
    {"ThirtyBytesWithoutSignature", true, 30, false, {6, 14}, true},
    {"TwentySevenBytesSignatureAfterHead", true, 27, true, {6, 14, 15}, true},
    {"TwentySixBytesTooShortForSignature", true, 26, true, {6, 14}, true},
    {"TwelveBytesSignatureWouldBeNegative", true, 12, true, {6}, true},
    {"FiveBytesNoBreak", true, 5, true, {}, true},
    {"FirstByteZeroUnavailable", true, 0, true, {}, false},
    {"ReadFailedUnavailable", false, 30, true, {}, false},
};
class MeasureText : public testing::TestWithParam<MeasureCase> {};
TEST_P(MeasureText, ListsBytesWithBreaks)
{
    const MeasureCase& c = GetParam();
    uint8_t value[256];
    // Each byte holds its own index, so a skipped, repeated or misplaced byte shows in the text.
    // Byte 0 is then overwritten, since it carries the length.
    for (int i = 0; i < 256; i++) value[i] = static_cast<uint8_t>(i);
    value[0] = static_cast<uint8_t>(c.length);
    // Starts as the opposite of the expected value, so the check fails if the function leaves the
    // flag unwritten.
    bool enabled = !c.enabled;
    const QString text = ZetModeMeasureText(value, c.readOk, c.signature, &enabled);
    EXPECT_EQ(enabled, c.enabled);
    if (!c.enabled) {
        EXPECT_EQ(text, QStringLiteral("Unavailable"));
        return;
    }
    QString want;
    // Rebuilds the expected text with a space after each byte, the last one included, and the line
    // break before the byte. A five-byte record therefore reads "05 01 02 03 04 " with no break.
    for (int i = 0; i < c.length; i++) {
        if (std::find(c.breaks.begin(), c.breaks.end(), i) != c.breaks.end()) want += QLatin1Char('\n');
        want += QString::asprintf("%02X ", i == 0 ? c.length : i);
    }
    EXPECT_EQ(text, want);
}
// The table is defined above this point because it has a dynamic initialiser and the values are
// read from it during static initialisation, in source order. The case names become test names, so
// they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, MeasureText, testing::ValuesIn(kMeasureCases),
                         [](const testing::TestParamInfo<MeasureCase>& i) { return std::string(i.param.name); });

// The signature block needs both the capability and firmware after 3.26.0.15.
struct SignatureCase {
    const char* name;
    uint32_t capabilities;
    zet_version firmware;  // major 0: unreadable
    bool signature;
};
void PrintTo(const SignatureCase& c, std::ostream* os) { *os << c.name; }
const SignatureCase kSignatureCases[] = {
    {"CapableAndOneBuildLater", 0x101, {3, 26, 0, 16}, true},
    {"CapableAndALaterMinor", 0x100, {3, 27, 0, 0}, true},
    {"CapableAtThatVersion", 0x100, {3, 26, 0, 15}, false},
    {"CapableAndOlder", 0x100, {3, 25, 9, 99}, false},
    {"CapableWithUnreadableFirmware", 0x100, {0, 0, 0, 0}, false},
    {"NewerWithoutTheCapability", 0x0FF, {4, 0, 0, 0}, false},
};
class MeasureSignature : public testing::TestWithParam<SignatureCase> {};
TEST_P(MeasureSignature, NeedsCapabilityAndNewerFirmware)
{
    const SignatureCase& c = GetParam();
    EXPECT_EQ(ZetModeMeasureHasSignature(c.capabilities, &c.firmware), c.signature);
    // A null version counts as unreadable firmware and gives no signature whatever the
    // capabilities are.
    EXPECT_FALSE(ZetModeMeasureHasSignature(c.capabilities, nullptr));
}
INSTANTIATE_TEST_SUITE_P(Cases, MeasureSignature, testing::ValuesIn(kSignatureCases),
                         [](const testing::TestParamInfo<SignatureCase>& i) { return std::string(i.param.name); });

// ---- EDID blocks -------------------------------------------------------------------------------

struct EdidCase {
    const char* name;
    int length;
    // Alters the buffer after it was filled to 256 bytes, so a damage function may write to the
    // second block even when the case passes only 128 bytes on.
    void (*damage)(std::vector<uint8_t>& e);
    bool valid;
};
void PrintTo(const EdidCase& c, std::ostream* os) { *os << c.name; }
// Several rows isolate one rule. An extension of 128 bytes of 0xFF sums to 0x80 modulo 256, so it
// passes only as a blank block, not by its checksum. HeaderWrong adds 0xFF to byte 0 and takes
// 0xFF from byte 127, which keeps the sum right and leaves the header as the only fault. An
// all-zero block also sums to 0 and fails on its header.
const EdidCase kEdidCases[] = {
    {"BaseBlock", 128, [](std::vector<uint8_t>&) {}, true},
    {"BlankExtension", 256, [](std::vector<uint8_t>&) {}, true},
    {"ExtensionWithChecksum",
     256,
     [](std::vector<uint8_t>& e) {
         std::fill(e.begin() + 128, e.end(), 0);
         e[128] = 0x02, e[129] = 0x03;
         FixChecksum(e, 1);
     },
     true},
    {"ExtensionChecksumWrong", 256,
     [](std::vector<uint8_t>& e) { std::fill(e.begin() + 128, e.end(), 0), e[128] = 0x02, e[255] = 1; }, false},
    {"BaseChecksumWrong", 128, [](std::vector<uint8_t>& e) { e[20] ^= 0x40; }, false},
    {"HeaderWrong", 128, [](std::vector<uint8_t>& e) { e[0] = 0xFF, e[127] = static_cast<uint8_t>(e[127] - 0xFF); },
     false},
    {"AllZero", 128, [](std::vector<uint8_t>& e) { std::fill(e.begin(), e.end(), 0); }, false},
    {"OddLength", 200, [](std::vector<uint8_t>&) {}, false},
};
class EdidBlock : public testing::TestWithParam<EdidCase> {};
TEST_P(EdidBlock, CheckTakesOnlySoundBlocks)
{
    const EdidCase& c = GetParam();
    std::vector<uint8_t> e = SampleEdid();
    // Fills the second block with 0xFF, the blank form, so the undamaged 256-byte case has a
    // defined extension and the 200-byte case stays inside the buffer.
    e.resize(256, 0xFF);
    c.damage(e);
    EXPECT_EQ(ZetEdid_IsValid(e.data(), c.length), c.valid);
}
INSTANTIATE_TEST_SUITE_P(Cases, EdidBlock, testing::ValuesIn(kEdidCases),
                         [](const testing::TestParamInfo<EdidCase>& i) { return std::string(i.param.name); });

TEST(EdidSave, BlankSecondHalfSavesAsBaseBlockOnly)
{
    std::vector<uint8_t> e = SampleEdid();
    e.resize(256, 0xFF);
    EXPECT_EQ(ZetEdid_SaveLength(e.data()), 128);
    // One byte other than 0xFF in the second half is enough to make the whole 256 bytes worth
    // saving. The length does not depend on the extension's checksum, which is wrong here.
    e[255] = 0xFE;
    EXPECT_EQ(ZetEdid_SaveLength(e.data()), 256);
}

// ---- Device-information texts ------------------------------------------------------------------

struct InfoCase {
    const char* name;
    bool haveStats;
    _ZetCaptureStatistics stats;
    int32_t state;
    int unit;  // -1: none
    bool haveTemperature;
    const char* frameRate;
    const char* dataRate;
    const char* temperature;
};
void PrintTo(const InfoCase& c, std::ostream* os) { *os << c.name; }
// Unit 1 divides by 1024 and shows one decimal: 153600 / 1024 = 150.0 KB/s. Unit 0 divides by
// 1048576 and shows two: 3145728 / 1048576 = 3.00 MB/s. A zero rate reads "-". Without statistics
// the state decides: 4 gives "calculating..." for both rates, 3 gives "-".
const InfoCase kInfoCases[] = {
    {"KilobytesPerSecond", true, {29.97f, 153600, 0}, 4, 1, false, "30.0 fps", "150.0 KB/s", "-"},
    {"MegabytesPerSecond", true, {60, 3145728, 0}, 4, 0, false, "60.0 fps", "3.00 MB/s", "-"},
    {"NothingReceived", true, {15, 0, 0}, 4, 1, false, "15.0 fps", "-", "-"},
    {"NoUnit", true, {15, 1000, 0}, 4, -1, false, "15.0 fps", "-", "-"},
    {"NoFrames", true, {0, 0, 0}, 4, 1, false, "-", "-", "-"},
    {"NoStatisticsWhileCapturing", false, {}, 4, 1, false, "calculating...", "calculating...", "-"},
    {"NoStatisticsWithoutSignal", false, {}, 3, 1, false, "-", "-", "-"},
    {"Temperature", true, {25, 0, 0}, 4, 1, true, "25.0 fps", "-", "41.5 \u00B0C"},
};
class InfoTexts : public testing::TestWithParam<InfoCase> {};
TEST_P(InfoTexts, FollowStatisticsUnitAndState)
{
    const InfoCase& c = GetParam();
    const double celsius = 41.5;
    // A null unit and a null temperature stand for "not available", and each yields "-" in its own
    // text without touching the others.
    const ZetDeviceInfoTexts t = ZetDeviceInfo_Texts(c.haveStats, c.stats, c.state,
                                                     c.unit < 0 ? nullptr : ZetPrefs::dataRateUnitAt(c.unit),
                                                     c.haveTemperature ? &celsius : nullptr);
    EXPECT_EQ(t.frameRate, QString::fromUtf8(c.frameRate));
    EXPECT_EQ(t.dataRate, QString::fromUtf8(c.dataRate));
    EXPECT_EQ(t.temperature, QString::fromUtf8(c.temperature));
}
INSTANTIATE_TEST_SUITE_P(Cases, InfoTexts, testing::ValuesIn(kInfoCases),
                         [](const testing::TestParamInfo<InfoCase>& i) { return std::string(i.param.name); });

struct RowCase {
    const char* name;
    bool network;
    uint32_t caps;
    bool dataRate, temperature;
};
void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }
// The data-rate row follows the device being a network grabber, and the temperature row needs a
// local device with bit 0x20000. The first row sets that bit on a network grabber to show that the
// kind wins; 0x10 alone brings no row.
const RowCase kRowCases[] = {
    {"NetworkGrabberDataRateNeverTemperature", true, 0x20000, true, false},
    {"NetworkGrabberWithoutSensor", true, 0, true, false},
    {"LocalWithSensor", false, 0x20010, false, true},
    {"LocalWithoutSensor", false, 0x10, false, false},
};
class InfoRows : public testing::TestWithParam<RowCase> {};
TEST_P(InfoRows, ByDeviceKind)
{
    const RowCase& c = GetParam();
    // Both start as the opposite of what is expected, so an output the function does not write is
    // caught.
    bool dataRate = !c.dataRate, temperature = !c.temperature;
    ZetDeviceInfo_Rows(c.network, c.caps, &dataRate, &temperature);
    EXPECT_EQ(dataRate, c.dataRate);
    EXPECT_EQ(temperature, c.temperature);
}
INSTANTIATE_TEST_SUITE_P(Cases, InfoRows, testing::ValuesIn(kRowCases),
                         [](const testing::TestParamInfo<RowCase>& i) { return std::string(i.param.name); });

struct ImageCase {
    const char* name;
    uint32_t productId;
    const char* image;
};
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }
// The upper part of the id is the kind and the lower 16 bits the index into that kind's pictures.
// 0x010013 has a picture while 0x030013, with the same index under another kind, has none. An
// index past the table's end, such as 0x3380 or 0x22, and an empty entry inside it both give an
// empty name.
const ImageCase kImageCases[] = {
    {"PCIeBoard", 0x010013, "DevicePCIe"},      {"BuiltInOnPCIeKind", 0x050012, "DeviceBuiltIn"},
    {"UsbTypeBeyondTable", 0x013380, ""},       {"NetworkType", 0x020005, "DeviceNetwork"},
    {"NetworkBeyondTable", 0x020022, ""},       {"EmptyLocalEntry", 0x010003, ""},
    {"OtherKind", 0x030013, ""},
};
class InfoImage : public testing::TestWithParam<ImageCase> {};
TEST_P(InfoImage, ByKindAndIndex)
{
    EXPECT_EQ(ZetDeviceInfo_ImageName(GetParam().productId), QString::fromLatin1(GetParam().image));
}
INSTANTIATE_TEST_SUITE_P(Cases, InfoImage, testing::ValuesIn(kImageCases),
                         [](const testing::TestParamInfo<ImageCase>& i) { return std::string(i.param.name); });

// ---- The window against the stand-in ------------------------------------------------------------

class AdjustWindow : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // The simulator and its grabber come before the device list and the window, so the window
        // finds a device to capture when it is made.
        sim_ = UsbStandin_Create(nullptr);
        ASSERT_NE(sim_, nullptr);
        dvi_ = UsbStandin_AddGrabber(sim_, 0, "HX30001", USBSTANDIN_TYPE_DVI);
        defaults_ = std::make_shared<ZetMemoryDefaults>();
        // Points the file panels at the test's own folder. Saving under the suggested name,
        // without choosing a path, then lands there too.
        defaults_->setString("EdidDir", root_);
        prefs_ = ZetPrefs::prefsWithDefaults(defaults_, {});
        list_ = ZetDeviceList::deviceList([] { return std::make_unique<ZetManualDeviceWatcher>(); });
        list_->setPrefs(prefs_);
        w_ = ZetWindowController::captureWindowWithDeviceList(list_, prefs_, nullptr, nullptr);
        ASSERT_TRUE(w_);
        w_->window()->show();
        ASSERT_TRUE(w_->capture());
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a failed assertion in SetUp, so the window and the
        // list may be null here. A test may also have started the close itself.
        if (w_ && !w_->windowClosing()) w_->window()->close();
        w_.reset();
        if (list_) {
            // Stopping only asks the captures to end; the wait makes sure their threads no longer
            // use the simulated grabber. The list is dropped after that, since the captures are
            // reached through it.
            list_->stopAll();
            for (const auto& c : list_->devices()) c->waitUntilEnded(std::chrono::seconds(5));
        }
        list_.reset();
        // Work already posted to the main thread may still refer to the closed window or its
        // capture, so the queue is emptied before the simulator is deleted.
        Pump([] { return UI_MainRunLoop()->pendingCount() == 0; });
        UsbStandin_Delete(sim_);
        DeviceTest::TearDown();
    }
    // Reads the value from the device itself, past the editor's copy, so a test can tell an
    // applied change from one that is only shown.
    int32_t DeviceHShift()
    {
        ioctl_setparams p{};
        EXPECT_TRUE(w_->device()->getGrabParams(&p));
        return p.hshift;
    }
    // A user change of the horizontal shift in the open editor.
    void ChangeHShift(int value)
    {
        QSlider slider;
        // The range is set before the value because a slider clamps to its range, 0 to 99 by
        // default; otherwise a negative or larger shift would be altered. The slider lives only
        // for the call, standing in as the sender.
        slider.setRange(-1000, 1000);
        slider.setValue(value);
        w_->adjustments().grabParamEditor()->hshiftChanged(&slider);
    }
    // Neither a write of the parameters nor a read-back is outstanding. This says nothing about
    // other requests in the capture's queue; Settled covers those.
    bool Idle()
    {
        return !w_->adjustments().setGrabParamsRequested() && !w_->adjustments().queryGrabParamsRequested();
    }
    // Capturing, nothing pending and nothing queued: no request of the
    // start-up (a refresh on the first mode change) can hold the device.
    bool Settled()
    {
        return w_->lastKnownState() == ZetCaptureState_Capturing && Idle() && w_->capture()->waitingRequests() == 0;
    }
    std::string Path(const char* name) { return root_ + "/" + name; }
    // Uploads the file through the open panel.
    void Upload(const std::string& path)
    {
        w_->edid().uploadEDID(nullptr);
        auto* panel = qobject_cast<QFileDialog*>(w_->edid().openEdidPanel());
        ASSERT_NE(panel, nullptr);
        panel->selectFile(QString::fromStdString(path));
        UI_EndSheet(panel, 1);
    }
    // Saves the device's EDID in the given type.
    void Save(const std::string& path, int type)
    {
        w_->edid().readEDID(nullptr);
        auto* panel = qobject_cast<QFileDialog*>(w_->edid().saveEdidPanel());
        ASSERT_NE(panel, nullptr);
        w_->edid().edidFormatPopUp()->setCurrentIndex(type);
        // Changing the index in code is not a user's pick, so the action is called by hand with
        // the pop-up as its sender.
        w_->edid().edidFormatChanged(w_->edid().edidFormatPopUp());
        panel->selectFile(QString::fromStdString(path));
        UI_EndSheet(panel, 1);
        EXPECT_EQ(w_->edid().saveEdidPanel(), nullptr);
    }
    // Reads the 256-byte property even where only a base block was uploaded; the second half then
    // reads as 0xFF.
    std::vector<uint8_t> DeviceEdid()
    {
        zet_ioctl_property p{};
        p.id = ZetKey_EDID256;
        EXPECT_TRUE(w_->device()->getProperty(&p));
        return std::vector<uint8_t>(p.value, p.value + 256);
    }

    UsbStandin* sim_ = nullptr;
    // Belongs to `sim_` and goes with it; tests use it to change the signal and read the counters.
    UsbStandinGrabber* dvi_ = nullptr;
    std::shared_ptr<ZetMemoryDefaults> defaults_;
    std::shared_ptr<ZetPrefs> prefs_;
    std::shared_ptr<ZetDeviceList> list_;
    std::shared_ptr<ZetWindowController> w_;
};

TEST_F(AdjustWindow, EditorOpensOnTheDeviceConfiguration)
{
    w_->adjustments().toggleAdjustments(nullptr);
    ASSERT_NE(w_->adjustments().grabParamEditor(), nullptr);
    EXPECT_TRUE(w_->adjustments().grabParamEditor()->isVisible());
    // The show command is off while the editor is already up, and comes back once the editor is
    // hidden.
    EXPECT_FALSE(w_->validateAction(QStringLiteral("showAdjustments:")));
    ioctl_setparams device{};
    ASSERT_TRUE(w_->device()->getGrabParams(&device));
    EXPECT_TRUE(ZetPrefs_EqualGp(&w_->adjustments().grabParamEditor()->params()->gp, &device));
    // Another sheet closes the editor.
    w_->adjustments().toggleModeMeasureSheet(nullptr);
    EXPECT_FALSE(w_->adjustments().grabParamEditor()->isVisible());
    EXPECT_TRUE(w_->validateAction(QStringLiteral("showAdjustments:")));
}

TEST_F(AdjustWindow, QuickChangesDuringASlowApplyQueueOneRequest)
{
    w_->adjustments().showAdjustments(nullptr);
    ASSERT_TRUE(w_->adjustments().grabParamEditor() && w_->adjustments().grabParamEditor()->isVisible());
    // Waits out the requests made at start-up, which would otherwise count towards the queue
    // length checked below.
    ASSERT_TRUE(Pump([&] { return Settled(); }));
    auto cap = w_->capture();
    {
        // The device is busy: the capture thread cannot apply meanwhile.
        std::lock_guard<std::recursive_mutex> busy(w_->device()->monitor());
        for (int v : {11, 12, 13, 14}) {
            ChangeHShift(v);
            // The capture thread may already have taken the first request and be waiting for the
            // monitor with it, so the queue holds none or one. Four changes must not leave four
            // entries: the later values replace the one still to be applied.
            EXPECT_LE(cap->waitingRequests(), 1u) << v;
        }
    }
    // Also waits for the editor's progress bar to hide, so the final value has been both applied
    // and reported back. Only the last of 11, 12, 13 and 14 has to survive.
    ASSERT_TRUE(Pump([&] { return Idle() && !w_->adjustments().grabParamEditor()->sheet()->findChild<QProgressBar*>()->isVisible(); }));
    EXPECT_EQ(DeviceHShift(), 14);
    EXPECT_EQ(w_->adjustments().grabParamEditor()->params()->gp.hshift, 14);
}

TEST_F(AdjustWindow, ChangeDuringReadBackIsAppliedAgain)
{
    w_->adjustments().showAdjustments(nullptr);
    ASSERT_TRUE(Pump([&] { return Idle(); }));
    ChangeHShift(20);
    ASSERT_TRUE(Pump([&] { return Settled(); }));
    ASSERT_EQ(DeviceHShift(), 20);
    auto cap = w_->capture();
    {
        std::lock_guard<std::recursive_mutex> busy(w_->device()->monitor());
        // A read-back starts and waits for the device (this one, or a
        // refresh the window asked for just before, which then runs first
        // and keeps this one queued)...
        w_->adjustments().grabParamEditor()->updateControls();
        ASSERT_TRUE(w_->adjustments().queryGrabParamsRequested());
        // The result is left unchecked on purpose: if an earlier refresh holds the capture thread,
        // this read-back stays queued and the wait just runs to its 500 ms. Both cases lead to the
        // overlap under test.
        Pump([&] { return cap->waitingRequests() == 0; }, 500);
        // An empty queue only shows that the request was taken. The pause gives the capture thread
        // time to reach the monitor and block there.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // ... while the user changes the value again.
        ChangeHShift(33);
    }
    // The read-back began when the device held 20. If its result were taken over the newer change,
    // the editor would fall back to 20; instead 33 must reach both the device and the editor.
    ASSERT_TRUE(Pump([&] { return Idle(); }));
    EXPECT_EQ(DeviceHShift(), 33);
    EXPECT_EQ(w_->adjustments().grabParamEditor()->params()->gp.hshift, 33);
}

TEST_F(AdjustWindow, ClosingAfterAChangeDetectsTheModeAgain)
{
    // The detection counter is compared around hide(), so the capture is paused first to keep its
    // own activity out of the count.
    w_->capture()->setPaused(true);
    // The first pass opens and closes the editor untouched and expects no detection; the second
    // changes the shift and expects exactly one.
    for (bool change : {false, true}) {
        w_->adjustments().showAdjustments(nullptr);
        ASSERT_TRUE(Pump([&] { return Idle(); }));
        if (change) {
            ChangeHShift(5);
            // The change must be fully applied before the counter is read, so that only the close
            // is measured.
            ASSERT_TRUE(Pump([&] { return Idle(); }));
        }
        const int before = UsbStandin_Detections(dvi_);
        w_->adjustments().grabParamEditor()->hide();
        // Checked without pumping: the detection happens within hide() itself.
        EXPECT_EQ(UsbStandin_Detections(dvi_), before + (change ? 1 : 0)) << change;
    }
}

TEST_F(AdjustWindow, MeasurementSheetShowsAndCopiesTheRecord)
{
    w_->adjustments().toggleModeMeasureSheet(nullptr);
    ASSERT_TRUE(UI_IsSheetShown(w_->adjustments().modeMeasureSheet()));
    const QString text = w_->adjustments().modeMeasureData()->toPlainText();
    // The first byte, 0x1E, is the record's length of 30. The space before the line break is part
    // of the format, as each byte is followed by one.
    EXPECT_TRUE(text.startsWith(QStringLiteral("1E 01 80 07 38 04 \n98 08"))) << qPrintable(text);
    // Thirty bytes break before bytes 6 and 14; a signature would add a third break before byte
    // 18.
    EXPECT_EQ(text.count(QLatin1Char('\n')), 2);  // no signature on this model
    EXPECT_TRUE(w_->adjustments().copyModeMeasureDataButton()->isEnabled());
    w_->adjustments().copyModeMeasureData(nullptr);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), text);
    w_->adjustments().toggleModeMeasureSheet(nullptr);
    EXPECT_FALSE(UI_IsSheetShown(w_->adjustments().modeMeasureSheet()));
}

TEST_F(AdjustWindow, EdidRoundTripsThroughRawAndTextFiles)
{
    const std::vector<uint8_t> sample = SampleEdid();
    WriteFile(Path("in.bin"), sample);
    Upload(Path("in.bin"));
    // The write runs off the main thread: the wait sheet is up and the
    // commands are off until its end reaches the main thread.
    EXPECT_TRUE(w_->edid().edidUploadRunning());
    EXPECT_TRUE(UI_IsSheetShown(w_->sheets().waitSheet()));
    EXPECT_TRUE(w_->sheets().waitText()->text().startsWith(QStringLiteral("Video cable should be unplugged")));
    EXPECT_FALSE(w_->validateAction(QStringLiteral("uploadEDID:")));
    ASSERT_TRUE(Pump([&] { return UI_IsSheetShown(w_->sheets().infoSheet()); }));
    EXPECT_EQ(w_->sheets().infoText()->text(), QStringLiteral("EDID uploaded successfully."));
    EXPECT_FALSE(UI_IsSheetShown(w_->sheets().waitSheet()));
    EXPECT_TRUE(w_->validateAction(QStringLiteral("uploadEDID:")));
    std::vector<uint8_t> want = sample;
    // The grabber was sent 128 bytes, and its unused second half reads back as 0xFF.
    want.resize(256, 0xFF);
    EXPECT_EQ(DeviceEdid(), want);
    // A base block goes to the 128-byte property, not the 256-byte one.
    EXPECT_EQ(UsbStandin_PropertyWrites(dvi_, ZetKey_EDID), 1);
    EXPECT_EQ(UsbStandin_PropertyWrites(dvi_, ZetKey_EDID256), 0);

    // Saved raw: 128 bytes (blank extension), and edid-decode reads it.
    Save(Path("out"), 0);
    // The name was given without a suffix; the raw type added ".bin".
    EXPECT_EQ(ReadFile(Path("out.bin")), sample);
    // Needs edid-decode on the search path. The file names are quoted for the shell, and the error
    // output goes to the same report. With --check the exit status is 0 only if the block
    // conforms.
    const std::string decode = "edid-decode --check '" + Path("out.bin") + "' > '" + Path("decode.txt") + "' 2>&1";
    EXPECT_EQ(std::system(decode.c_str()), 0);
    const std::vector<uint8_t> report = ReadFile(Path("decode.txt"));
    // The monitor name comes from the 0xFC descriptor in SampleEdid, so finding it shows that the
    // tool decoded the block's contents.
    EXPECT_NE(std::string(report.begin(), report.end()).find("Norvane Test"), std::string::npos);

    // Saved as text and uploaded back from the text.
    Save(Path("out.edid"), 1);
    FILE* f = zet_edid_fopen(Path("out.edid").c_str());
    ASSERT_NE(f, nullptr);
    // Room for a base block and an extension, since the reader may return either length; here it
    // reports 128 and only those bytes are compared.
    uint8_t parsed[256];
    EXPECT_EQ(zet_edid_read_ext(f, parsed), 128);
    std::fclose(f);
    EXPECT_TRUE(std::equal(sample.begin(), sample.end(), parsed));
    Upload(Path("out.edid"));
    ASSERT_TRUE(Pump([&] { return UI_IsSheetShown(w_->sheets().infoSheet()); }));
    EXPECT_EQ(w_->sheets().infoText()->text(), QStringLiteral("EDID uploaded successfully."));
    EXPECT_EQ(DeviceEdid(), want);
}

TEST_F(AdjustWindow, BlankExtensionUploadsAsFullBlockAndSavesAsBase)
{
    std::vector<uint8_t> e = SampleEdid();
    e.resize(256, 0xFF);
    WriteFile(Path("full.bin"), e);
    Upload(Path("full.bin"));
    ASSERT_TRUE(Pump([&] { return UI_IsSheetShown(w_->sheets().infoSheet()); }));
    EXPECT_EQ(w_->sheets().infoText()->text(), QStringLiteral("EDID uploaded successfully."));
    EXPECT_EQ(DeviceEdid(), e);
    // The file's length picks the property: 256 bytes go to the 256-byte one even when the second
    // half is blank. Saving applies the other rule and drops the blank half.
    EXPECT_EQ(UsbStandin_PropertyWrites(dvi_, ZetKey_EDID256), 1);
    EXPECT_EQ(UsbStandin_PropertyWrites(dvi_, ZetKey_EDID), 0);
    Save(Path("back.bin"), 0);
    EXPECT_EQ(ReadFile(Path("back.bin")).size(), 128u);
}

TEST_F(AdjustWindow, SaveThatCannotBeWrittenLeavesNoPartialFile)
{
    // Files are limited to 64 bytes: the EDID's write fails half way.
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. Ignored, it
    // lets the write fail with an error the save code can handle.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered, so it can be raised again without special rights. The
    // 128-byte block does not fit into 64.
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    Save(Path("cut.bin"), 0);
    // The limit holds for the whole process, so it is lifted before the checks, which may write
    // output of their own. The limit goes back first, then the signal handler.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(UI_IsSheetShown(w_->sheets().errorSheet()));
    EXPECT_EQ(w_->sheets().errorText()->text(), QStringLiteral("Failed to write file %1").arg(QString::fromStdString(Path("cut.bin"))));
    struct stat st {};
    EXPECT_NE(stat(Path("cut.bin").c_str(), &st), 0) << "a partial file of " << st.st_size << " bytes was left";
}

TEST_F(AdjustWindow, UnsoundFilesAreRefusedAndTheDeviceKeepsItsEdid)
{
    const std::vector<uint8_t> before = DeviceEdid();
    std::vector<uint8_t> badSum = SampleEdid();
    // Flipping one bit moves the block's sum by one, so only the checksum is wrong.
    badSum[40] ^= 1;
    struct Row {
        const char* name;
        std::vector<uint8_t> bytes;
    } rows[] = {{"zero.bin", std::vector<uint8_t>(128, 0)},
                {"sum.bin", badSum},
                {"odd.bin", std::vector<uint8_t>(200, 0x41)},
                {"text.edid", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'}}};
    for (const Row& r : rows) {
        WriteFile(Path(r.name), r.bytes);
        Upload(Path(r.name));
        // The file is refused before a write starts, so the upload flag is already clear when the
        // panel has closed.
        EXPECT_FALSE(w_->edid().edidUploadRunning()) << r.name;
        ASSERT_TRUE(Pump([&] { return UI_IsSheetShown(w_->sheets().errorSheet()); })) << r.name;
        EXPECT_EQ(w_->sheets().errorText()->text(), QStringLiteral("Not a valid EDID file: %1").arg(QString::fromStdString(Path(r.name))));
        // The sheet must go before the next row, or that row's wait would be met by this one's
        // message.
        w_->sheets().hideErrorMessage();
    }
    EXPECT_EQ(DeviceEdid(), before);
}

TEST_F(AdjustWindow, CancelledOpenPanelOnlyStoresTheFolder)
{
    ::mkdir(Path("sub").c_str(), 0700);
    w_->edid().uploadEDID(nullptr);
    auto* panel = qobject_cast<QFileDialog*>(w_->edid().openEdidPanel());
    ASSERT_NE(panel, nullptr);
    // The folder starts as the test's root, so a changed value in the defaults can only come from
    // the panel.
    panel->setDirectory(QString::fromStdString(Path("sub")));
    UI_EndSheet(panel, 0);
    std::string dir;
    EXPECT_TRUE(defaults_->getString("EdidDir", &dir));
    EXPECT_EQ(dir, Path("sub"));
    EXPECT_EQ(w_->edid().openEdidPanel(), nullptr);
    EXPECT_FALSE(UI_IsSheetShown(w_->sheets().errorSheet()));
    EXPECT_FALSE(UI_IsSheetShown(w_->sheets().waitSheet()));
}

TEST_F(AdjustWindow, SavePanelShowsTheChosenTypesDescription)
{
    w_->edid().readEDID(nullptr);
    auto* panel = qobject_cast<QFileDialog*>(w_->edid().saveEdidPanel());
    ASSERT_NE(panel, nullptr);
    EXPECT_FALSE(w_->validateAction(QStringLiteral("readEDID:")));
    // Ends on index 0, so the save below uses the raw type and gets the ".bin" suffix.
    for (int i : {1, 0}) {
        w_->edid().edidFormatPopUp()->setCurrentIndex(i);
        w_->edid().edidFormatChanged(w_->edid().edidFormatPopUp());
        EXPECT_EQ(w_->edid().edidFormatComment()->text(), QString::fromUtf8(zetEdidFormats[i].description));
        EXPECT_EQ(panel->defaultSuffix(), QString::fromUtf8(zetEdidFormats[i].extension));
    }
    // Saved under the product's name, its '/' turned into '-'.
    UI_EndSheet(panel, 1);
    EXPECT_EQ(w_->edid().saveEdidPanel(), nullptr);
    EXPECT_FALSE(UI_IsSheetShown(w_->sheets().errorSheet()));
    // No file was selected, so the suggested name is used in the folder from the defaults.
    EXPECT_EQ(ReadFile(Path("VGA-DVI USB Grabber III.bin")).size(), 128u);
}

// ---- The device-information panel ------------------------------------------------------------------

class InfoPanel : public AdjustWindow {
protected:
    void SetUp() override
    {
        AdjustWindow::SetUp();
        // Set before a test creates its panel. The interval is shared by the class, not kept per
        // panel, which is why TearDown puts the usual 2.0 back for later tests.
        ZetDeviceInfoSheet::setUpdateInterval(0.02);
    }
    void TearDown() override
    {
        ZetDeviceInfoSheet::setUpdateInterval(2.0);
        AdjustWindow::TearDown();
    }
};

TEST_F(InfoPanel, ShowsTheDeviceAndRefreshes)
{
    auto sheet = ZetDeviceInfoSheet::deviceInfoSheetWithPrefs(prefs_, nullptr);
    ASSERT_TRUE(sheet);
    // Size of the panel without a device, kept to check that removing the device later brings the
    // same layout back.
    const QSize empty = sheet->panel()->size();
    EXPECT_FALSE(sheet->timerRunning());
    sheet->setDevice(w_->capture());
    EXPECT_TRUE(sheet->timerRunning());
    // ZetFullText returns the label's whole text even where the label shows it shortened, so the
    // check does not depend on the panel's width.
    EXPECT_EQ(ZetFullText(sheet->field("iDeviceHardware")), QString::fromUtf8(ImbrexModel_Name(USBSTANDIN_TYPE_DVI)));
    EXPECT_EQ(ZetFullText(sheet->field("iDeviceSerialNumber")), QStringLiteral("HX30001"));
    // A local grabber without a sensor: neither optional row; no picture for its type.
    EXPECT_TRUE(sheet->field("iDeviceDataRate")->isHidden());
    EXPECT_TRUE(sheet->field("iDeviceTemperature")->isHidden());
    EXPECT_TRUE(sheet->field("iDeviceImage")->isHidden());
    const QSize shown = sheet->panel()->size();
    EXPECT_NE(shown, empty);

    // The signal goes while the grabber is captured. The rows refresh
    // apart: the mode row asks the grabber, the frame-rate row follows the
    // capture's state, which the capture thread changes a little later.
    ASSERT_TRUE(Pump([&] { return w_->capture()->state() == ZetCaptureState_Capturing; }));
    UsbStandin_SetMode(dvi_, 0, 0, 0);
    QLabel* mode = sheet->field("iDeviceVideoMode");
    QLabel* rate = sheet->field("iDeviceFrameRate");
    // Both texts are awaited together, as they change at different times. The two checks after it
    // repeat the comparison so that a failure prints the text actually shown.
    EXPECT_TRUE(Pump([&] { return ZetFullText(mode) == QStringLiteral("No signal detected") && rate->text() == "-"; }));
    EXPECT_EQ(ZetFullText(mode).toStdString(), "No signal detected");
    EXPECT_EQ(rate->text().toStdString(), "-");
    UsbStandin_SetMode(dvi_, 1280, 1024, 60000);
    ASSERT_TRUE(Pump([&] { return ZetFullText(mode).startsWith(QStringLiteral("1280x1024")); }));

    // The same capture again changes nothing; none empties the panel.
    sheet->setDevice(w_->capture());
    EXPECT_EQ(sheet->panel()->size(), shown);
    sheet->setDevice(nullptr);
    EXPECT_FALSE(sheet->timerRunning());
    EXPECT_EQ(sheet->panel()->size(), empty);
}

TEST_F(InfoPanel, EveryTextShowsWholeAtThePanelsFont)
{
    // The longest name of the stand-in's grabbers beside the window's own.
    ASSERT_TRUE(UsbStandin_AddGrabber(sim_, 1, "HX30002", USBSTANDIN_TYPE_KVM));
    // This capture is made directly and not by the device list, so the fixture's clean-up does not
    // reach it and the test stops it at the end.
    auto kvm = ZetCapture::captureWithDevice(ZetDevice::deviceWithSerialNumber("HX30002", true), true);
    ASSERT_TRUE(kvm);
    auto sheet = ZetDeviceInfoSheet::deviceInfoSheetWithPrefs(prefs_, nullptr);
    ASSERT_TRUE(sheet);
    for (const auto& capture : {kvm, w_->capture()}) {
        sheet->setDevice(capture);
        sheet->showPanel();
        for (const char* name : {"iDeviceHardware", "iDeviceLocation", "iDeviceSerialNumber", "iDeviceVideoMode"}) {
            QLabel* field = sheet->field(name);
            // A shortened label would differ from its full text. The next check measures the text
            // in the label's own font against the label's inner width, which also catches text
            // that is clipped without being shortened.
            EXPECT_EQ(field->text(), ZetFullText(field)) << name;
            EXPECT_LE(field->fontMetrics().horizontalAdvance(field->text()), field->contentsRect().width()) << name;
            // Inside the panel.
            EXPECT_LE(field->mapTo(sheet->panel(), QPoint(field->width(), 0)).x(), sheet->panel()->width()) << name;
        }
        EXPECT_EQ(ZetFullText(sheet->field("iDeviceHardware")),
                  QString::fromStdString(capture->device()->productNameString()));
    }
    // The panel lets go of the capture before it is stopped, so the refresh timer does not query a
    // device that is ending.
    sheet->setDevice(nullptr);
    kvm->stop();
    kvm->waitUntilEnded(std::chrono::seconds(5));
}

TEST_F(InfoPanel, NetworkGrabberShowsDataRateAndItsPicture)
{
    QonSim* sim = QonSim_Start(QonSimConfig{});  // loopback only
    ASSERT_NE(sim, nullptr);
    {
        // The port comes from the simulator, so it has to be running first. The inner block makes
        // the capture and the panel go before the simulator stops.
        auto capture = ZetCapture::captureWithGrabber(ImbrexNet_OpenAddress(0x7F000001u, QonSim_Port(sim)), true);
        ASSERT_TRUE(capture);
        auto sheet = ZetDeviceInfoSheet::deviceInfoSheetWithPrefs(prefs_, nullptr);
        ASSERT_TRUE(sheet);
        sheet->setDevice(capture);
        EXPECT_FALSE(sheet->field("iDeviceDataRate")->isHidden());
        EXPECT_FALSE(sheet->field("iDeviceDataRateLabel")->isHidden());
        EXPECT_TRUE(sheet->field("iDeviceTemperature")->isHidden());
        EXPECT_FALSE(sheet->field("iDeviceImage")->isHidden());  // device type 7: the network picture
        // Not capturing, no statistics yet: both rates read "-".
        EXPECT_EQ(sheet->field("iDeviceDataRate")->text(), QStringLiteral("-"));
        sheet->setDevice(nullptr);
        capture->stop();
        capture->waitUntilEnded(std::chrono::seconds(5));
    }
    QonSim_Stop(sim);
}

TEST_F(InfoPanel, PlaceIsSavedAndRestoredOnlyWithBothKeys)
{
    {
        auto sheet = ZetDeviceInfoSheet::deviceInfoSheetWithPrefs(prefs_, nullptr);
        ASSERT_TRUE(sheet);
        sheet->showPanel();
        sheet->setTopLeftPoint(QPointF(123, 77));
        // The position is saved a little after the move, from work on the main thread, so the key
        // is waited for before both values are read.
        ASSERT_TRUE(Pump([&] { return defaults_->hasKey(ZetDeviceInfoLeftPosKey); }));
        double left = 0, top = 0;
        EXPECT_TRUE(defaults_->getDouble(ZetDeviceInfoLeftPosKey, &left));
        EXPECT_TRUE(defaults_->getDouble(ZetDeviceInfoTopPosKey, &top));
        EXPECT_EQ(QPointF(left, top), QPointF(123, 77));
        sheet->close();
    }
    auto again = ZetDeviceInfoSheet::deviceInfoSheetWithPrefs(prefs_, nullptr);
    EXPECT_EQ(again->topLeftPoint(), QPointF(123, 77));

    defaults_->remove(ZetDeviceInfoTopPosKey);
    auto partial = ZetDeviceInfoSheet::deviceInfoSheetWithPrefs(prefs_, nullptr);
    // With one coordinate missing, the other is not used by itself: the panel takes a place
    // different from the saved point.
    EXPECT_NE(partial->topLeftPoint(), QPointF(123, 77));
}

TEST_F(InfoPanel, WindowCommandShowsCentredPanelAndHearsItsClose)
{
    // The factory is set for the whole program and lets the window create the real panel. It
    // passes the observer on, which is how the window hears of a close, and it is reset at the end
    // so that later tests start without it.
    ZetWindowController_SetDeviceInfoPanelFactory(
        [](std::shared_ptr<ZetSettings> prefs, ZetDeviceInfoSheetObserver* observer) -> std::unique_ptr<ZetDeviceInfoPanel> {
            return ZetDeviceInfoSheet::deviceInfoSheetWithPrefs(std::move(prefs), observer);
        });
    w_->sheets().toggleDeviceInfo(nullptr);
    auto* sheet = dynamic_cast<ZetDeviceInfoSheet*>(w_->sheets().deviceInfoSheet());
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    bool visible = false;
    EXPECT_TRUE(defaults_->getBool("DeviceInfoVisible", &visible) && visible);
    const QRect win = w_->window()->frameGeometry();
    const QRect panel = sheet->panel()->frameGeometry();
    // The two pixels of tolerance cover the rounding of centres when a width or height is even.
    EXPECT_NEAR(panel.center().x(), win.center().x(), 2);
    EXPECT_NEAR(panel.center().y(), win.center().y(), 2);
    sheet->close();
    EXPECT_FALSE(sheet->timerRunning());
    // Closing the panel directly, not through the window's command, must still clear the stored
    // flag. That shows the close was reported to the window.
    EXPECT_TRUE(defaults_->getBool("DeviceInfoVisible", &visible) && !visible);
    ZetWindowController_SetDeviceInfoPanelFactory(nullptr);
}

}  // namespace
