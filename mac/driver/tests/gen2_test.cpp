// The second-generation board in the driver host of this process, over its
// board model: the boot modes (application image, old image -> simulated
// device, fallback image, no answer), serial numbers, the simulated
// device's colour bars through the nodes, capture by descriptor-chain DMA in
// every FPGA format with one interrupt per frame and none while idle, the
// HDMI (dual link), SDI and composite front-ends, the EEPROM's protected
// identity, the bus routing and the input selection.
#include "mac/driver/tests/driver_test.h"

#include <zlib.h>

#include <cstring>
#include <functional>

#include "common/driver/adc.h"
#include "common/driver/adc_switch.h"
#include "common/driver/agrabber.h"
#include "common/driver/dma_memory.h"
#include "common/driver/fake_image.h"
#include "common/driver/fpga.h"
#include "common/driver/fpga_image.h"
#include "common/driver/analogchip_fpga.h"
#include "common/driver/pci/gen2_spi4x.h"
#include "common/driver/grab_io.h"
#include "common/driver/i2c.h"
#include "common/driver/pci/gen2.h"
#include "common/driver/pci/gen2_grab.h"
#include "common/driver/vesa.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_convert.h"
#include "common/shared/zetcom_scale.h"
#include "grabber/zet_ioctl_user.h"
#include "platform/devnode/devnode.h"
#include "platform/kern/kern.h"
#include "sim/audio_tone.h"
#include "sim/gen2_board_model.h"
#include "tobra/tests/test_names.h"

namespace {

// The upgrade status that the old and the fallback image both lead to. The boot table compares it
// with the board's status after masking with ZET_BOARD_UPGRADE_MASK, so other status bits do not
// matter.
constexpr uint32_t kRequired = ZET_BOARD_UPGRADE_REQUIRED;

// The board's nodes with all three video grabbers: halcyx0 (S-Video),
// halcyx1 (VGA/DVI), halcyx2 (SDI), then, unless the firmware needs an
// upgrade, the audio grabbers norvaneaudio3-5 (analog, HDMI, SDI), and the
// board's node.
class Gen2Test : public HostTest {
protected:
    void SetUp() override
    {
        // The base must run first. It installs the basic test family, and the next call replaces
        // that with the default; the other way round the basic family would stay set and a gen2
        // board would be probed against it.
        HostTest::SetUp();
        pci_board_set_products(nullptr, 0);  // the driver's own families
    }
    // Writes the common lines first and appends `keys` as they are, so each key must be a whole
    // line ending in a newline. The serial is fixed at 4242 here; a test that needs another one
    // calls Start with its own text.
    bool StartGen2(const std::string& keys, bool realClock = false)
    {
        // On the real clock no clock line is written at all and the host picks its default. Tests
        // with a second thread that acts during a wait ask for it.
        std::string c = realClock ? "" : "Host.Clock = \"test\"\n";
        c += "Board.0.Model = \"gen2\"\nBoard.0.Live = false\nBoard.0.Serial = 4242\n" + keys;
        return Start(c);
    }
    // Null when there is no model or it is of another class. A test that stops and restarts the
    // host must ask again, because the model belongs to the host that was running.
    Gen2BoardModel* Gen2() { return dynamic_cast<Gen2BoardModel*>(Model()); }
    // The index counts the video grabbers the board has, not the kinds of input: with the full set
    // 1 is VGA/DVI, without the S-Video grabber 0 is. The board must exist, since nothing here
    // checks for null.
    vgrabber* Video(int i) { return vgrabber_of(Board()->video[i]); }
    // Runs `fn` through board_perform_io and hands back its int, so a test can read or change
    // driver state under the same serialisation as the driver. Results other than an int leave
    // through captured references.
    static int OnGate(zet_board* board, std::function<int(zet_board*)> fn)
    {
        // The callback is a plain function pointer with a void argument, so the lambda captures
        // nothing and gets the address of `fn`. That address is good only until this call returns,
        // as `fn` is its parameter.
        return board_perform_io([](zet_board* b, void* f) { return (*static_cast<std::function<int(zet_board*)>*>(f))(b); },
                                board, &fn);
    }
    // Takes the bare node name and adds the /dev/ prefix. The handle is empty when the open fails,
    // so callers check it before use; otherwise it closes the node at the end of its scope.
    static Handle Node(const char* name) { return Handle(zet_open_driver_device((std::string("/dev/") + name).c_str())); }
    // The VGA grabber's node with its source measured into mode; no node
    // where it does not open or finds no source.
    static Handle MeasuredVga(ioctl_videomode& mode)
    {
        // halcyx1 is the VGA/DVI grabber only while the S-Video grabber takes halcyx0. With
        // Board.0.Options = 0 the numbers move down by one and this helper would open the SDI
        // node.
        Handle h = Node("halcyx1");
        // EXPECT and a plain return are used because a gtest ASSERT can only stand in a function
        // that returns void. The caller turns the empty handle into its own fatal check.
        EXPECT_NE(h, nullptr) << "the VGA grabber's node does not open";
        if (!h) return h;
        const int found = zet_detect_videomode(h, &mode);
        EXPECT_EQ(found, 1) << "the VGA grabber measured no source";
        // Giving the handle up here lets one null check in the caller cover both a node that did
        // not open and a source that was not found.
        if (found != 1) h.reset();
        return h;
    }
    // The board started with the given keys, and its measured VGA grabber.
    Handle StartMeasured(ioctl_videomode& mode, const std::string& keys = "", bool realClock = false)
    {
        const bool started = StartGen2(keys, realClock);
        EXPECT_TRUE(started) << "the board did not start";
        // Without a board the measurement is skipped, so a failed start is reported once and not
        // again as a missing node.
        return started ? MeasuredVga(mode) : Handle();
    }
    Handle BoardNode()
    {
        // The number at the end of the board's node depends on how many grabbers come before it: 6
        // with three video and three audio grabbers, 3 when the audio ones are absent. The search
        // therefore goes by prefix; rfind with position 0 matches only at the start of the name.
        for (const std::string& n : Nodes())
            if (n.rfind("norvaneboard", 0) == 0) return Node(n.c_str());
        return Handle();
    }
};

Frame2 Grab(ZetHandle* h, int32_t width, int32_t height, uint32_t format)
{
    // The crop starts at the origin. On the simulated device a size larger than its 640 x 480
    // picture asks for scaling, which the colour bar tests use.
    const zet_rect crop{0, 0, width, height};
    return Frame2(zet_grab_frame2(h, &crop, format));
}

// What the tests take from the driver's core, given back by guards.
void FreeAgrabber(agrabber* a) { zetcom_free(a); }
// Owned takes a function as its template argument, while a waiter carries its own release function
// in its ops table. This bridges the two, so a waiter is freed even when an assertion leaves the
// test early.
void FreeWaiter(grab_waiter* w) { w->ops->free(w); }
using Firmware = testsupport::Owned<fpga_firmware, fpga_firmware_free>;

// Unpacks the compressed picture linked into the driver, so the tests compare grabs with the same
// source the simulated device serves. The size is 640 x 480 x 3 = 921600 bytes, blue first.
std::vector<uint8_t> Bars()
{
    std::vector<uint8_t> bars(921600);
    // uncompress reads the buffer's capacity from `n` and writes the unpacked length back to it.
    // Checking both the return code and the length also catches a picture that unpacks cleanly but
    // is too short.
    uLongf n = uLongf(bars.size());
    EXPECT_EQ(uncompress(bars.data(), &n, gen2_fake_image.data, gen2_fake_image.length), Z_OK);
    EXPECT_EQ(n, 921600u);
    return bars;
}

// ---------------------------------------------------------------------------
// Boot modes and serial numbers

struct BootCase {
    const char* name;
    const char* firmware;
    // False when no board comes up at all. The test then checks only that there is no board and no
    // node, and the fields below are unused.
    bool built;
    // Besides being the expected upgrade state, a value other than 0 selects the expectations for
    // a simulated device: no audio nodes, FakeADC front-ends and no temperature.
    uint32_t status;
    const char* serial;
    const char* io;
};
// gtest finds this overload by the argument's type and prints the case's name in a failure
// message, where it would otherwise dump the bytes of the struct. The other case types have one
// for the same reason.
void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class Gen2Boot : public Gen2Test, public ::testing::WithParamInterface<BootCase> {};

TEST_P(Gen2Boot, TheFlashImageDecidesTheGrabIoAndTheFrontEnds)
{
    const BootCase& c = GetParam();
    ASSERT_TRUE(StartGen2(std::string("Board.0.Firmware = \"") + c.firmware + "\"\n"));
    zet_board* board = Board();
    // Everything after this block dereferences the board, so the case without one has to return
    // here.
    if (!c.built) {
        EXPECT_EQ(board, nullptr);
        EXPECT_TRUE(Nodes().empty());
        return;
    }
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(board_status(board) & ZET_BOARD_UPGRADE_MASK, c.status);
    EXPECT_STREQ(board->serial, c.serial);
    EXPECT_STREQ(board->io->type->name, c.io);
    // Nodes are numbered through the whole board. Three video grabbers take 0 to 2, so the board's
    // node is 3 without audio and 6 when audio takes 3 to 5.
    if (c.status)
        EXPECT_EQ(Nodes(), (std::vector<std::string>{"halcyx0", "halcyx1", "halcyx2", "norvaneboard3"}));
    else
        EXPECT_EQ(Nodes(), (std::vector<std::string>{"halcyx0", "halcyx1", "halcyx2", "norvaneaudio3", "norvaneaudio4",
                                                     "norvaneaudio5", "norvaneboard6"}));
    // The front-ends are simulated from the start when the image is old, not
    // only after bring-up.
    for (int i = 0; i < 3; i++) {
        // The prefix "FakeADC(" is 8 characters long, and only those are compared, whatever
        // follows the bracket. Comparing two booleans checks both directions: simulated when an
        // upgrade is needed, and not simulated otherwise.
        const char* name = Video(i)->frontend->type->name;
        EXPECT_EQ(strncmp(name, "FakeADC(", 8) == 0, c.status != 0) << name;
    }
    // Each grabber is described as its input, simulated front end or not:
    // S-Video, VGA/DVI (with EDID), SDI.
    const uint32_t kInputBits = 0x1 | 0x2 | 0x4 | 0x10 | 0x200 | 0x4000;
    // The mask is the union of the three entries, 0x4217. A grabber that also claims another's
    // input fails, while capabilities outside the mask are ignored.
    const uint32_t kInputs[3] = {0x200, 0x1 | 0x2 | 0x4 | 0x10, 0x4000};
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(Video(i)->head.capabilities & kInputBits, kInputs[i]) << "grabber " << i;
    // The watchdog is expected to be disabled for each built case but the fallback image, whose
    // row is told apart by the firmware name.
    EXPECT_EQ(Gen2()->watchdogDisabled(), strcmp(c.firmware, "fallback") != 0);
    zet_ioctl_property t{};
    t.id = ZetKey_Temperature;
    Handle h = BoardNode();
    ASSERT_NE(h, nullptr);
    // The temperature comes from the real device path. A simulated board answers the property with
    // an error, so a client cannot take a made-up value for a reading.
    if (c.status) {
        EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_GET_PROPERTY, &t), -ZET_EFAULT);
    } else {
        EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_GET_PROPERTY, &t), 0);
        EXPECT_EQ(t.value[0], 0xB5);
    }
    h.reset();
}

// The fallback row expects serial number zero although the configuration says 4242, while the old
// image still yields Lyd004242. The last row leaves status, serial and name empty because its test
// returns early.
INSTANTIATE_TEST_SUITE_P(
    Gen2, Gen2Boot,
    ::testing::Values(BootCase{"CurrentImage", "current", true, 0, "Lyd004242", "Gen2"},
                      BootCase{"OldImage", "old", true, kRequired, "Lyd004242", "FakeIO"},
                      BootCase{"FallbackImage", "fallback", true, kRequired, "Lyd000000", "FakeIO"},
                      BootCase{"Unreadable", "unreadable", false, 0, "", ""}),
    test_names::ByName());

struct SerialCase {
    const char* name;
    // The number as configured, which may have more than six digits.
    uint32_t serial;
    const char* text;
};
void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.name; }
class Gen2Serial : public Gen2Test, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(Gen2Serial, ComesFromTheBootEepromCappedToSixDigits)
{
    // The configuration is spelled out because StartGen2 already writes a serial line of its own.
    // The case 1234567 is above 999999 and comes out as Lyd999999, while 42 is padded with zeros
    // to Lyd000042.
    ASSERT_TRUE(Start(std::string("Host.Clock = \"test\"\nBoard.0.Model = \"gen2\"\nBoard.0.Live = false\n") +
                      "Board.0.Serial = " + std::to_string(GetParam().serial) + "\n"));
    EXPECT_STREQ(Board()->serial, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Gen2, Gen2Serial,
                         ::testing::Values(SerialCase{"Small", 42, "Lyd000042"}, SerialCase{"Largest", 999999, "Lyd999999"},
                                           SerialCase{"TooBig", 1234567, "Lyd999999"}),
                         test_names::ByName());

TEST_F(Gen2Test, WithoutOptionBitsThereIsNoSvideoGrabber)
{
    // With two video grabbers left the numbering closes up: VGA becomes halcyx0, SDI halcyx1, the
    // two remaining audio grabbers 2 and 3, and the board's node 4. The name check on grabber 0
    // proves the shift.
    ASSERT_TRUE(StartGen2("Board.0.Options = 0\n"));
    // No analog audio either; HDMI and SDI audio stay.
    EXPECT_EQ(Nodes(),
              (std::vector<std::string>{"halcyx0", "halcyx1", "norvaneaudio2", "norvaneaudio3", "norvaneboard4"}));
    EXPECT_STREQ(Board()->video[0]->name, "vga");
}

// ---------------------------------------------------------------------------
// The simulated device

TEST_F(Gen2Test, SimulatedDeviceServesItsColourBarsThroughEveryGrabberNode)
{
    ASSERT_TRUE(StartGen2("Board.0.Firmware = \"old\"\n"));
    const std::vector<uint8_t> bars = Bars();
    // Eight bars of 80 pixels: white, yellow, cyan, green, magenta, red, blue, black.
    static const uint8_t kBgr[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                       {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
    // Samples the middle of each bar on the middle row. For bar 1 that is pixel 240 * 640 + 80 +
    // 40 = 153720, or byte 461160; staying 40 pixels from the edges keeps the check clear of the
    // borders between bars.
    for (int i = 0; i < 8; i++) EXPECT_EQ(memcmp(&bars[(240 * 640 + i * 80 + 40) * 3], kBgr[i], 3), 0) << i;

    // Two bytes a pixel. The expected YUY2 picture is made with the shared converter from the same
    // bars, so the driver's conversion is compared byte for byte.
    std::vector<uint8_t> yuy2(640 * 480 * 2);
    ASSERT_TRUE(zetcom_convert(yuy2.data(), ZetFormat_YUY2, bars.data(), ZetFormat_BGR24, 640, 480, 1));
    for (const char* node : {"halcyx0", "halcyx1", "halcyx2"}) {
        Handle h = Node(node);
        ASSERT_NE(h, nullptr) << node;
        ioctl_videomode mode{};
        EXPECT_EQ(zet_detect_videomode(h, &mode), 1);
        EXPECT_EQ(mode.width, 640);
        EXPECT_EQ(mode.height, 480);
        // The rate is in millihertz: 25000 is 25 frames a second, which matches the 40 ms between
        // grabs checked below.
        EXPECT_EQ(mode.vfreq, 25000);
        // Taken before the first grab, which may be served at once. Three grabs therefore
        // guarantee only two full gaps, which is the bound checked after the loop.
        const uint64_t before = os_get_time();
        for (int i = 0; i < 3; i++) {
            Frame2 f = Grab(h, 640, 480, ZetFormat_BGR24);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->result, ZET_FRAME_OK) << node;
            // A fatal check, because the memcmp below reads 921600 bytes and would run past a
            // shorter frame.
            ASSERT_EQ(f->image_len, 921600u);
            EXPECT_EQ(memcmp(f->buffer, bars.data(), bars.size()), 0) << node;
            f.reset();
        }
        // Grabs come 40 ms apart: the driver waited (on the test clock) between them.
        EXPECT_GE(os_get_time() - before, 2 * FAKE_IMAGE_FRAME_MS);
        Frame2 f = Grab(h, 640, 480, ZetFormat_YUY2);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->result, ZET_FRAME_OK);
        ASSERT_EQ(f->image_len, yuy2.size());
        EXPECT_EQ(memcmp(f->buffer, yuy2.data(), yuy2.size()), 0) << node;
        f.reset();
        // Scaled to 1280 x 720: each bar 160 pixels wide.
        f = Grab(h, 1280, 720, ZetFormat_RGB24 | 0x80000);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->result, ZET_FRAME_OK);
        ASSERT_EQ(f->image_len, 1280u * 720 * 3);
        for (int i = 0; i < 8; i++) {
            // The middle of each bar on the middle row of the scaled picture. Bar 1 is at pixel
            // 360 * 1280 + 160 + 80 = 461040, byte 1383120.
            const uint8_t* px = static_cast<uint8_t*>(f->buffer) + (360 * 1280 + i * 160 + 80) * 3;
            // The table has blue first and this frame has red first, so the table's indices run
            // backwards.
            EXPECT_EQ(px[0], kBgr[i][2]) << node << " bar " << i;
            EXPECT_EQ(px[1], kBgr[i][1]);
            EXPECT_EQ(px[2], kBgr[i][0]);
        }
        f.reset();
        h.reset();
    }
}

TEST_F(Gen2Test, SimulatedDevicePlacesAnExtendedGrabInTheTargetImage)
{
    ASSERT_TRUE(StartGen2("Board.0.Firmware = \"old\"\n"));
    const std::vector<uint8_t> bars = Bars();
    Handle h = Node("halcyx1");
    ASSERT_NE(h, nullptr);
    // The target rectangle ends at 100 + 640 = 740 and 50 + 480 = 530, so it fits the 800 x 600
    // image with a margin on all four sides.
    constexpr int W = 800, H = 600, X = 100, Y = 50;
    // The filler shows which bytes the driver wrote. Whatever lies outside the target rectangle
    // must still be 0xEE afterwards.
    std::vector<uint8_t> image(size_t(W) * H * 3, 0xEE);
    ioctl_grabframe3_64 r{};
    r.buffer = uint64_t(uintptr_t(image.data()));
    r.buffer_len = uint32_t(image.size());
    r.width = W;
    r.height = H;
    r.format = ZetFormat_BGR24;
    r.target = {X, Y, 640, 480};
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_GRABFRAME3_64, &r), 0);
    h.reset();
    // The ioctl's return value and the frame's result are separate: 0 from the ioctl says only
    // that the request was carried out, so the result field is checked as well.
    ASSERT_EQ(r.result, ZET_FRAME_OK);
    // The length is that of the whole target image, 800 x 600 x 3 = 1440000 bytes, and not the
    // 921600 bytes of the picture placed in it.
    EXPECT_EQ(r.image_len, uint32_t(image.size()));
    // The expected image is built row by row from the bars. The first row lands at byte (50 * 800
    // + 100) * 3 = 120300, and each further row 2400 bytes later. Comparing the whole image checks
    // the position and the untouched margin together.
    std::vector<uint8_t> expected(image.size(), 0xEE);
    for (int row = 0; row < 480; row++)
        memcpy(&expected[(size_t(Y + row) * W + X) * 3], &bars[size_t(row) * 640 * 3], 640 * 3);
    EXPECT_TRUE(image == expected) << "the picture is not at the target rectangle";
}

TEST_F(Gen2Test, SimulatedDevicePacesEachGrabberAndScalesOnRequest)
{
    ASSERT_TRUE(StartGen2("Board.0.Firmware = \"old\"\n"));
    zet_board* board = Board();
    grabber* vga = board->video[1];
    grabber* sdi = board->video[2];
    std::vector<uint8_t> frame(1280 * 720 * 3);
    ioctl_vgaparams request{};
    // Elements 2 and 3 are the width and height. The first two stay 0, so the picture starts at
    // the origin.
    request.crop[2] = 640;
    request.crop[3] = 480;
    std::vector<uint8_t> small(921600);
    // Called below the node layer, where the pacing shows: this read returns at once with a byte
    // count or an error, while a grab through the node waits for the next frame.
    EXPECT_EQ(grab_io_read_image_kernel(vga, &request, ZetFormat_BGR24, small.data(), uint32_t(small.size())), 921600);
    // The same grabber again at once: not yet; another grabber: yes.
    EXPECT_EQ(grab_io_read_image_kernel(vga, &request, ZetFormat_BGR24, small.data(), uint32_t(small.size())), -ZET_EAGAIN);
    // Success here shows that each grabber keeps its own time for the next frame. One shared by
    // the board would answer -ZET_EAGAIN to this read too.
    EXPECT_EQ(grab_io_read_image_kernel(sdi, &request, ZetFormat_BGR24, small.data(), uint32_t(small.size())), 921600);
    // Waits until the VGA grabber's next frame is due. Without it the larger read below would be
    // refused for its timing, as the second read was.
    EXPECT_EQ(grab_io_image_wait(vga, 100), 0);
    request.crop[2] = 1280;
    request.crop[3] = 720;
    EXPECT_EQ(grab_io_read_image_kernel(vga, &request, ZetFormat_RGB24, frame.data(), uint32_t(frame.size())),
              int(frame.size()));
    // Each bar is 160 pixels wide now, in RGB order.
    static const uint8_t kRgb[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    for (int i = 0; i < 8; i++) EXPECT_EQ(memcmp(&frame[(360 * 1280 + i * 160 + 80) * 3], kRgb[i], 3), 0) << i;
    // A zero crop is refused.
    EXPECT_EQ(grab_io_image_wait(vga, 100), 0);
    // The width stays 1280, so a single zero dimension is enough to be refused. The wait just
    // before makes sure that the answer is about the crop and not about a frame that is not yet
    // due.
    request.crop[3] = 0;
    EXPECT_EQ(grab_io_read_image_kernel(vga, &request, ZetFormat_RGB24, frame.data(), uint32_t(frame.size())),
              -ZET_EINVAL);
}

TEST_F(Gen2Test, RestoringAGrabIoThatIsNotSimulatedGivesItBack)
{
    ASSERT_TRUE(StartGen2(""));
    // The current firmware image gives the real grab I/O. Restoring must hand the same pointer
    // back, so a caller may use the result without first asking whether the object was simulated.
    grab_io* io = Board()->io;
    EXPECT_FALSE(fake_image_io_is(io));
    EXPECT_EQ(fake_image_io_restore(io), io);
}

// ---------------------------------------------------------------------------
// Capture by DMA

struct FormatCase {
    const char* name;
    // What the client asks for. The model renders the expected picture from the code below, so a
    // wrong mapping in the driver shows as different bytes.
    uint32_t format;
    int code;  // FPGA capture format
};
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }
class Gen2Formats : public Gen2Test, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(Gen2Formats, DmaDeliversTheSourceFrameWithOneInterruptAndNoneWhenIdle)
{
    const FormatCase& c = GetParam();
    ioctl_videomode mode{};
    Handle h = StartMeasured(mode);
    ASSERT_NE(h, nullptr);
    Gen2BoardModel* m = Gen2();
    EXPECT_EQ(mode.width, 1920);
    EXPECT_EQ(mode.height, 1080);
    // The rate is measured and not read from a table, so it may be off by 200 mHz, that is 0.2 Hz.
    EXPECT_NEAR(mode.vfreq, 60000, 200);
    for (int i = 0; i < 3; i++) {
        // The frame exists before the grab asks for it, so no wait for data is needed and the
        // single interrupt counted below is that of the finished transfer. The counters are read
        // after this call to leave out anything it causes.
        m->produceFrame(GEN2_INPUT_VGA);
        const uint64_t edges = m->interruptEdges(), transfers = m->dmaTransfers();
        Frame2 f = Grab(h, 1920, 1080, c.format);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->result, ZET_FRAME_OK);
        std::vector<uint8_t> expected;
        // The picture depends on the frame's number, so a grab that delivered an older frame fails
        // the comparison even though its size and format are right.
        Gen2BoardModel::RenderFrame(c.code, 1920, 1080, m->framesProduced(GEN2_INPUT_VGA), false, expected);
        ASSERT_EQ(f->image_len, expected.size());
        EXPECT_EQ(memcmp(f->buffer, expected.data(), expected.size()), 0) << "frame " << i;
        f.reset();
        EXPECT_EQ(m->dmaTransfers(), transfers + 1);
        EXPECT_EQ(m->interruptEdges(), edges + 1);
    }
    // Frames keep coming, nobody waits: no interrupt.
    const uint64_t idle = m->interruptEdges();
    for (int i = 0; i < 5; i++) m->produceFrame(GEN2_INPUT_VGA);
    // The data interrupt is enabled only while something waits for it, so five unread frames must
    // leave the count where it was.
    EXPECT_EQ(m->interruptEdges(), idle);
    h.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Gen2, Gen2Formats,
    ::testing::Values(FormatCase{"RGB24", ZetFormat_RGB24, 0}, FormatCase{"RGB16", ZetFormat_RGB16, 1},
                      FormatCase{"BGR24", ZetFormat_BGR24, 2}, FormatCase{"BGR16", ZetFormat_BGR16, 3},
                      FormatCase{"RGB8", ZetFormat_RGB8, 4}, FormatCase{"Uyvy", ZetFormat_2VUY, 6},
                      FormatCase{"YUY2", ZetFormat_YUY2, 7}, FormatCase{"Y8", ZetFormat_Y8, 8},
                      FormatCase{"I420", ZetFormat_I420, 9}, FormatCase{"YV12", ZetFormat_YV12, 10},
                      FormatCase{"ARGB32", ZetFormat_ARGB32, 11}, FormatCase{"NV12", ZetFormat_NV12, 12}),
    test_names::ByName());

TEST_F(Gen2Test, AGrabWaitsForTheDataInterruptOfItsInput)
{
    ioctl_videomode mode{};
    // The real clock is used because the frame comes from another thread while the grab is already
    // waiting.
    Handle h = StartMeasured(mode, "", true);
    ASSERT_NE(h, nullptr);
    Gen2BoardModel* m = Gen2();
    // The frame comes once the grab waits for it (its data interrupt enabled).
    std::thread source([m] {
        // Bit 0x200 of the enable register shows that the grab has armed its wait. Producing the
        // frame earlier would let the grab find it ready, and the test would see one interrupt and
        // not two.
        Eventually([m] { return (m->interruptEnable() & 0x200) != 0; });
        m->produceFrame(GEN2_INPUT_VGA);
    });
    // Reading the count after the thread has started is sound: that thread produces nothing until
    // the grab below has enabled the interrupt.
    const uint64_t edges = m->interruptEdges();
    Frame2 f = Grab(h, 1920, 1080, ZetFormat_RGB24);
    // The join comes before any fatal check. An ASSERT that returned while the thread was still
    // joinable would end the whole process in the thread's destructor.
    source.join();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->result, ZET_FRAME_OK);
    EXPECT_EQ(f->image_len, 1920u * 1080 * 3);
    f.reset();
    EXPECT_EQ(m->interruptEdges(), edges + 2);  // the data, then the transfer
    // A wait that times out leaves its data interrupt disabled.
    EXPECT_EQ(grab_io_image_wait(Board()->video[1], 5), -ZET_ETIMEDOUT);
    const uint32_t enabled = os_pci_readl(gen2_of(Board())->bar0, GEN2_IRQ_ENABLE);
    // The mask covers bits 9 to 14, which include the 0x200 and 0x2000 that the waits in these
    // tests enable. Bits 0 and 31 must stay set, so the time-out may clear only its own bit.
    EXPECT_EQ(enabled & 0x7E00, 0u);
    EXPECT_EQ(enabled & 0x80000001u, 0x80000001u);
    h.reset();
}

// A transfer whose completion interrupt never comes: the grab's wait runs
// out and the engine's state decides. Done but unannounced is an unfinished
// transfer, still busy a failed one; either way the grab answers "other
// failure" with no mode, the engine is stopped and the next grab programs
// the capture format again and delivers the frame.
struct StallCase {
    const char* name;
    // Chooses the state the engine shows when the wait runs out: true leaves it busy, false lets
    // it finish without an interrupt.
    bool engineStalls;
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }
class Gen2Stall : public Gen2Test, public ::testing::WithParamInterface<StallCase> {};

TEST_P(Gen2Stall, AGrabWithoutItsCompletionFailsAndTheNextOneWorks)
{
    const StallCase& c = GetParam();
    ioctl_videomode mode{};
    Handle h = StartMeasured(mode);
    ASSERT_NE(h, nullptr);
    Gen2BoardModel* m = Gen2();
    std::vector<uint8_t> buffer(1920 * 1080 * 3);
    ioctl_grabframe2_64 r{};
    // The three requests below are copies of this one and share the buffer, so the last comparison
    // must match the last frame's number to pass.
    r.buffer = uint64_t(uintptr_t(buffer.data()));
    r.buffer_len = uint32_t(buffer.size());
    r.format = ZetFormat_RGB24;
    r.crop = {0, 0, 1920, 1080};
    m->produceFrame(GEN2_INPUT_VGA);
    // Each grab works on its own copy because the ioctl writes the result, the mode and the length
    // back into the request.
    ioctl_grabframe2_64 first = r;
    ASSERT_EQ(zet_ioctl_result(h, HALCYX_IOC_GRABFRAME2_64, &first), 0);
    // A good grab first, so that the capture format has been programmed. Otherwise the -1 expected
    // after the failure might simply be a value that was never set.
    ASSERT_EQ(first.result, ZET_FRAME_OK);

    m->produceFrame(GEN2_INPUT_VGA);
    // Only the next transfer is affected; the third grab completes again without any call to undo
    // this.
    m->withholdNextCompletion(c.engineStalls);
    ioctl_grabframe2_64 stalled = r;
    {
        // Nothing will end the wait but its time-out.
        KernTestClock_SetGrace(10 * KERN_NS_PER_MS);
        EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_GRABFRAME2_64, &stalled), 0);
        // The full grace returns before the next grab, whose interrupt may come late on a loaded
        // machine and must not be taken for a second time-out.
        KernTestClock_SetGrace(kInterruptGraceNs);
    }
    // The ioctl itself succeeded; the failure is in the result field. An empty mode and a length
    // of 0 keep a client from using what the buffer still holds from the first grab.
    EXPECT_EQ(stalled.result, 1);
    EXPECT_EQ(stalled.mode.width, 0);
    EXPECT_EQ(stalled.image_len, 0u);
    // The format the grabber last programmed, read on the gate that writes it.
    const auto programmed = [this] { return OnGate(Board(), [this](zet_board*) { return Video(1)->fpga_format; }); };
    EXPECT_EQ(programmed(), -1) << "the format is programmed again at the next grab";
    // Bit 1 of this register is the engine's busy flag. It must be clear in both cases, since a
    // transfer left running could still write to memory after the grab had returned.
    EXPECT_EQ(os_pci_readl(gen2_of(Board())->bar0, 0x4C) & 2u, 0u) << "the engine was left busy";

    m->produceFrame(GEN2_INPUT_VGA);
    ioctl_grabframe2_64 next = r;
    ASSERT_EQ(zet_ioctl_result(h, HALCYX_IOC_GRABFRAME2_64, &next), 0);
    h.reset();
    ASSERT_EQ(next.result, ZET_FRAME_OK);
    // 0 is the FPGA's code for RGB24, so the next grab did program the format again after it had
    // been forgotten.
    EXPECT_EQ(programmed(), 0);
    std::vector<uint8_t> expected;
    Gen2BoardModel::RenderFrame(0, 1920, 1080, m->framesProduced(GEN2_INPUT_VGA), false, expected);
    ASSERT_EQ(next.image_len, expected.size());
    EXPECT_EQ(memcmp(buffer.data(), expected.data(), expected.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Gen2, Gen2Stall,
                         ::testing::Values(StallCase{"CompletionInterruptLost", false},
                                           StallCase{"EngineNeverFinishes", true}),
                         test_names::ByName());

TEST_F(Gen2Test, ATailBeyondWholePagesGoesThroughTheBouncePage)
{
    ioctl_videomode mode{};
    Handle h = StartMeasured(mode);
    ASSERT_NE(h, nullptr);
    Gen2BoardModel* m = Gen2();
    // The node is needed only for the measurement. The grabber keeps the measured parameters,
    // which the direct read below passes on.
    h.reset();
    m->produceFrame(GEN2_INPUT_VGA);
    // Two pages of filler, so that a byte written past the requested length shows.
    std::vector<uint8_t> buffer(8192, 0xEE);
    grabber* g = Board()->video[1];
    const int r = OnGate(Board(), [&](zet_board*) {
        // 4097 bytes are one whole page and one byte. The last byte is the tail; moving a full
        // second page straight into the buffer would overwrite the filler after it.
        return gen2_io_read_image(g, &vgrabber_of(g)->params, ZetFormat_RGB24, mem_ptr_kernel(buffer.data()), 4097);
    });
    EXPECT_EQ(r, 4097);
    std::vector<uint8_t> expected;
    Gen2BoardModel::RenderFrame(0, 1920, 1080, m->framesProduced(GEN2_INPUT_VGA), false, expected);
    EXPECT_EQ(memcmp(buffer.data(), expected.data(), 4097), 0);
    // The first byte after the request. It stays as it was because only the requested part of the
    // last page may reach the buffer.
    EXPECT_EQ(buffer[4097], 0xEE);
}

TEST_F(Gen2Test, PlanarChromaMovesFromItsAlignedPlaceToThePackedOne)
{
    // 100 x 100: Y = 10000, so the FPGA puts the chroma planes at 10016 and 12544.
    ioctl_videomode mode{};
    // This size is chosen because its luma plane does not end on a multiple of 32: 10000 goes up
    // to 10016, and 10016 + 2500 = 12516 up to 12544. In the packed frame the chroma planes start
    // at 10000 and 12500.
    Handle h = StartMeasured(mode, "Board.0.Hdmi = \"100x100@200\"\n");
    ASSERT_NE(h, nullptr);
    Gen2BoardModel* m = Gen2();
    ASSERT_EQ(mode.width, 100);
    for (uint32_t format : {uint32_t(ZetFormat_I420), uint32_t(ZetFormat_YV12)}) {
        m->produceFrame(GEN2_INPUT_VGA);
        Frame2 f = Grab(h, 100, 100, format);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->result, ZET_FRAME_OK);
        std::vector<uint8_t> packed, aligned;
        // The FPGA's codes for the two planar formats, the same ones as in the format table.
        const int code = format == ZetFormat_I420 ? 9 : 10;
        Gen2BoardModel::RenderFrame(code, 100, 100, m->framesProduced(GEN2_INPUT_VGA), false, packed);
        Gen2BoardModel::RenderFrame(code, 100, 100, m->framesProduced(GEN2_INPUT_VGA), true, aligned);
        // 10000 bytes of luma and two chroma planes of 50 x 50 = 2500 bytes each.
        ASSERT_EQ(f->image_len, 15000u);
        // Guards the test itself: if both layouts rendered the same bytes, the next comparison
        // would pass even when the driver moved nothing.
        EXPECT_NE(memcmp(packed.data(), aligned.data(), 15000), 0);
        EXPECT_EQ(memcmp(f->buffer, packed.data(), 15000), 0);
        f.reset();
    }
    h.reset();
}

TEST_F(Gen2Test, AChainWhoseSourceRunsDryMovesNothing)
{
    ASSERT_TRUE(StartGen2(""));
    // A source that promises three segments and yields one.
    struct Dry {
        // Must stay the first member. The callbacks get a pointer to this head and cast it back to
        // the whole struct, which works only while both share one address.
        dma_buffer head;
        int given;
        uint64_t bus;
    };
    static const dma_buffer_ops kOps = {
        [](dma_buffer*) { return 1; }, [](dma_buffer*) {},
        [](dma_buffer* b, dma_sg_entry* e) {
            auto* d = reinterpret_cast<Dry*>(b);
            // The first call yields a segment and counts it; later calls report the end. The
            // head's count of 3 is thus a promise the source does not keep.
            if (d->given++) return 0;
            *e = {d->bus, 4096, nullptr};
            return 1;
        },
        [](dma_buffer*) {}};
    const uint64_t transfers = Gen2()->dmaTransfers();
    const int r = OnGate(Board(), [](zet_board* board) {
        Dry dry{{&kOps, 3}, 0, 0x1000};
        // Filled with 7 so that the zeros checked below can only have been written by the fill
        // call.
        gen2_sg_out out{7, 7};
        const int filled = tormel2_dma_fill_sg_table(gen2_of(board)->fpga, &dry.head, &out);
        // Assertions that return cannot stand in a lambda with an int result, so -1 carries a
        // failed check out to the comparison after the gate.
        if (filled != 0 || out.entries != 0 || out.bytes != 0) return -1;
        // The fill above used up the single segment. Rewinding gives the grab the same short
        // source and not an empty one.
        dry.given = 0;
        return gen2_do_grab(board, &dry.head, 100);
    });
    EXPECT_EQ(r, 0);
    // No transfer may start on a partial chain: part of a frame would arrive and look like a whole
    // one.
    EXPECT_EQ(Gen2()->dmaTransfers(), transfers);
}

// The descriptor memory holds every descriptor of a chain: whole pages of
// 4096 bytes, 128 descriptors a page, rounded up.
TEST_F(Gen2Test, TheDescriptorMemoryGrowsToWholePagesForTheChain)
{
    ASSERT_TRUE(StartGen2(""));
    struct Segments {
        dma_buffer head;
        // Counts the segments handed out and also sets the address of the next one, 4096 bytes
        // further on.
        uint32_t given;
    };
    static const dma_buffer_ops kOps = {
        [](dma_buffer*) { return 1; }, [](dma_buffer*) {},
        [](dma_buffer* b, dma_sg_entry* e) {
            // The source has no end of its own; the number of descriptors comes from the head. The
            // segments follow one another in bus address, yet the test expects one descriptor for
            // each and no merging.
            auto* s = reinterpret_cast<Segments*>(b);
            *e = {0x100000 + 4096 * uint64_t(s->given++), 4096, nullptr};
            return 1;
        },
        [](dma_buffer*) {}};
    // The three sizes sit on and just past the page limits: 128 descriptors of 32 bytes fill 4096
    // bytes exactly, 129 need a second page, and 257 are one more than two pages hold.
    for (const auto& [descriptors, pages] : {std::pair{128u, 1u}, std::pair{129u, 2u}, std::pair{257u, 3u}}) {
        SCOPED_TRACE(descriptors);
        uint32_t held = 0;
        const int r = OnGate(Board(), [&](zet_board* board) {
            tormel2_fpga* f = gen2_of(board)->fpga;
            Segments chain{{&kOps, descriptors}, 0};
            gen2_sg_out out{};
            const int filled = tormel2_dma_fill_sg_table(f, &chain.head, &out);
            // The page count is copied out while still on the gate. A missing table counts as 0
            // pages, so the comparison fails cleanly and nothing is dereferenced.
            held = f->descriptors ? f->descriptors->pages : 0;
            return filled == 1 && out.entries == int32_t(descriptors) ? 0 : -1;
        });
        EXPECT_EQ(r, 0);
        EXPECT_EQ(held, pages);
    }
}

TEST_F(Gen2Test, InterruptMaskChangesWaitForTheTransfer)
{
    ASSERT_TRUE(StartGen2(""));
    tormel2_fpga* f = gen2_of(Board())->fpga;
    uint32_t mask = 0;
    EXPECT_EQ(tormel2_irq_mask_get(f, &mask), 0);
    EXPECT_EQ(mask, 1u);
    // The flag is set and cleared in one pass on the gate, so no other gated work finds a transfer
    // that does not exist.
    EXPECT_EQ(OnGate(Board(), [f](zet_board*) {
                  f->dma_active = 1;
                  const int busy = tormel2_irq_mask_set(f, 0);
                  f->dma_active = 0;
                  return busy;
              }),
              -ZET_EBUSY);
    // Read again to show that the refused change left the mask as it was and did not store part of
    // it.
    EXPECT_EQ(tormel2_irq_mask_get(f, &mask), 0);
    EXPECT_EQ(mask, 1u);
}

TEST_F(Gen2Test, AudioPagesComeFromTheRingByDmaWithAnEightBitCounter)
{
    ASSERT_TRUE(StartGen2("", true));
    Gen2BoardModel* m = Gen2();
    // An HDMI audio grabber of the board, as the board assembly allocates it.
    testsupport::Owned<agrabber, FreeAgrabber> a(tormel_gen2_agrabber_alloc(nullptr));
    ASSERT_NE(a, nullptr);
    // The grabber was allocated alone, so the links that the board would normally set are filled
    // in by hand: its board and the audio channel it reads.
    a->head.board = Board();
    a->source_index = 1;
    grabber* g = &a->head;
    tormel2_fpga* f = gen2_of(Board())->fpga;
    uint32_t* counter = gen2_agrabber_page_counter(g);

    // Hardware 5 against the driver's 250: the counter wrapped, one page.
    m->produceAudioPages(1, 5);
    *counter = 250;
    EXPECT_EQ(OnGate(Board(), [&](zet_board*) { return tormel2_fpga_audio_pages_ready(f, g); }), 1);

    testsupport::Owned<dma_memory, dma_memory_free> pages(dma_memory_alloc(Board(), 4, OS_DMA_FROM_DEVICE));
    ASSERT_NE(pages, nullptr);
    EXPECT_EQ(OnGate(Board(), [&](zet_board*) { return gen2_grab_audio(g, pages->buffer); }), 4096);
    // Reading starts at the driver's own counter and moves it on by the pages delivered, here one
    // page from 250 to 251. The byte check below names page 250 for the same reason.
    EXPECT_EQ(*counter, 251u);
    for (uint32_t i = 0; i < 4096; i += 517) EXPECT_EQ(pages->kaddr[i], Gen2BoardModel::AudioByte(1, 250, i)) << i;

    // After a reset three new pages arrive; a waiter sees them, and they
    // move in one transfer into the first three pages.
    OnGate(Board(), [&](zet_board*) {
        // The hardware's count and the driver's counter must return to 0 together, in one pass on
        // the gate. If only one did, the difference between them would look like new pages.
        tormel2_fpga_audio_reset(f, g);
        *counter = 0;
        return 0;
    });
    testsupport::Owned<grab_waiter, FreeWaiter> w(tormel2_fpga_audio_wait(f, g));
    ASSERT_NE(w, nullptr);
    std::thread source([m] {
        // Waits until the audio interrupt is enabled, so the pages come while the waiter is
        // waiting and it is the interrupt that ends the wait.
        Eventually([m] { return (m->interruptEnable() & 0x2000) != 0; });
        m->produceAudioPages(1, 3);
    });
    EXPECT_EQ(w->ops->wait(w, 2000), 0);
    source.join();
    w.reset();
    // Clears all four pages, so that the zero found in the fourth after the read proves that only
    // three were written.
    memset(pages->kaddr, 0, 4 * 4096);
    EXPECT_EQ(OnGate(Board(), [&](zet_board*) { return gen2_grab_audio(g, pages->buffer); }), 3 * 4096);
    EXPECT_EQ(*counter, 3u);
    for (uint32_t q = 0; q < 3; q++)
        for (uint32_t i = 0; i < 4096; i += 1021)
            EXPECT_EQ(pages->kaddr[q * 4096 + i], Gen2BoardModel::AudioByte(1, q, i)) << q << " " << i;
    EXPECT_EQ(pages->kaddr[3 * 4096], 0);
    // With the counter level with the hardware there is nothing to move, and the answer is 0 bytes
    // and not an error.
    EXPECT_EQ(OnGate(Board(), [&](zet_board*) { return gen2_grab_audio(g, pages->buffer); }), 0);
}

// ---------------------------------------------------------------------------
// Front-ends

TEST_F(Gen2Test, DualLinkHdmiMergesBothReceiversAndTheirEncryption)
{
    ioctl_videomode mode{};
    Handle h =
        StartMeasured(mode, "Board.0.DualLink = true\nBoard.0.Encrypted = true\nBoard.0.Hdmi = \"2560x1600@60\"\n");
    ASSERT_NE(h, nullptr);
    h.reset();
    EXPECT_EQ(mode.width, 2560);
    EXPECT_EQ(mode.height, 1600);
    uint32_t type = 0, flags = 0;
    // The parameters belong to the driver's gated state, so they are copied out on the gate and
    // judged afterwards.
    OnGate(Board(), [&](zet_board*) {
        type = Video(1)->params.mode.Type;
        flags = Video(1)->params.signal_flags;
        return 0;
    });
    EXPECT_TRUE(type & VESA_MODE_DUAL_LINK);
    EXPECT_EQ(flags, 0x12u);  // encrypted
    // The receivers were started: HDMI and CP maps at their addresses.
    for (int chip = 0; chip < 2; chip++) {
        // The registers hold the seven-bit bus addresses shifted left by one, so 0x34 is read back
        // as 0x68 and 0x22 as 0x44. Checking both chips shows that the second one was set up too,
        // and not the first one twice.
        EXPECT_EQ(Gen2()->adv7611Register(chip, 0, 0xFB), 0x34 << 1);
        EXPECT_EQ(Gen2()->adv7611Register(chip, 0, 0xFD), 0x22 << 1);
        EXPECT_EQ(Gen2()->adv7611Register(chip, 1, 0x9B), 0x03);
    }
}

TEST_F(Gen2Test, TheSecondReceiverAnswersBehindGpio31)
{
    ASSERT_TRUE(StartGen2(""));
    uint8_t value = 0;
    // The order of the two reads matters. This one leaves GPIO 31 high, and the read through 0x82
    // further down has to bring it low again before it can reach the first receiver.
    EXPECT_EQ(OnGate(Board(), [&](zet_board* b) { return i2c_read(b, 0x83, 0x9B, &value, 1); }), 1);
    EXPECT_EQ(value, 0x03);
    EXPECT_TRUE(Gen2()->gpioOutputs() & 0x80000000u);
    EXPECT_EQ(OnGate(Board(), [&](zet_board* b) { return i2c_read(b, 0x82, 0x9B, &value, 1); }), 1);
    EXPECT_FALSE(Gen2()->gpioOutputs() & 0x80000000u);
}

struct ModeCase {
    const char* name;
    const char* keys;
    const char* node;
    // A rate of 0 means that the rate is not checked, while a width and height of 0 are checked
    // and stand for no usable signal.
    int width, height, millihertz;
    // Fields per frame, 2 for interlaced input; 0 means not checked.
    int fields;
    int vstart;  // first line of the picture after the sync; -1: not checked
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
class Gen2Modes : public Gen2Test, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Gen2Modes, FrontEndMeasuresItsInput)
{
    const ModeCase& c = GetParam();
    ASSERT_TRUE(StartGen2(c.keys));
    Handle h = Node(c.node);
    ASSERT_NE(h, nullptr);
    ioctl_videomode mode{};
    // The return value is not judged here because the table also holds inputs without a signal.
    // For those the zero width and height are the expectation.
    zet_detect_videomode(h, &mode);
    h.reset();
    EXPECT_EQ(mode.width, c.width);
    EXPECT_EQ(mode.height, c.height);
    if (c.millihertz) {
        EXPECT_EQ(mode.vfreq, c.millihertz);
    }
    // The seventh character of "halcyxN" is the digit. It serves as the grabber's index because
    // with the full set of grabbers the video nodes are numbered from 0 in the same order.
    const int node = c.node[6] - '0';
    if (c.fields) {
        const int fields = OnGate(Board(), [&](zet_board*) { return int(Video(node)->params.fields); });
        EXPECT_EQ(fields, c.fields);
    }
    if (c.vstart >= 0) {
        const int vstart = OnGate(Board(), [&](zet_board*) { return int(Video(node)->params.vstart); });
        EXPECT_EQ(vstart, c.vstart);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gen2, Gen2Modes,
    ::testing::Values(
        ModeCase{"Sdi1080p50", "Board.0.Sdi = 0x0193\n", "halcyx2", 1920, 1080, 50000, 1, 41},
        ModeCase{"Sdi1080i50", "Board.0.Sdi = 0x0093\n", "halcyx2", 1920, 1080, 50000, 2, 40},  // a line fewer
        ModeCase{"Sdi720p60", "Board.0.Sdi = 0x01A1\n", "halcyx2", 1280, 720, 60000, 1, 25},
        ModeCase{"SdiUnknownStandard", "Board.0.Sdi = 0x0194\n", "halcyx2", 0, 0, 0, 0, -1},
        ModeCase{"SdiNoSignal", "", "halcyx2", 0, 0, 0, 0, -1},
        ModeCase{"CompositePal", "Board.0.Video = 11\n", "halcyx0", 720, 576, 50000, 0, -1},
        ModeCase{"CompositeNtsc", "Board.0.Video = 9\n", "halcyx0", 720, 480, 59940, 0, -1},
        ModeCase{"CompositeUnsupported", "Board.0.Video = 12\n", "halcyx0", 0, 0, 0, 0, -1},
        ModeCase{"CompositeNoLock", "", "halcyx0", 0, 0, 0, 0, -1},
        ModeCase{"HdmiNone", "Board.0.Hdmi = \"none\"\n", "halcyx1", 0, 0, 0, 0, -1}),
    test_names::ByName());

TEST_F(Gen2Test, ChipDataWithAZeroDivisorIsRefused)
{
    ASSERT_TRUE(StartGen2(""));
    ioctl_vgaparams block{};
    block.fields = 1;
    block.hsplit = 1;
    block.crop[2] = 640;
    block.crop[3] = 480;
    for (const uint32_t* chip : {analogchip_chip_data[ANALOGCHIP_ADV7611_DL], analogchip_chip_data[ANALOGCHIP_SDI2FPGA],
                                 analogchip_chip_data[ANALOGCHIP_TVP5150]}) {
        // The first two words are divisors in the parameter calculation. This loop checks the
        // driver's own tables, the next one what happens when a table breaks the rule.
        EXPECT_NE(chip[0], 0u);
        EXPECT_NE(chip[1], 0u);
    }
    // Each bad table has one zero divisor, in the first or the second word, and a valid other one.
    // Neither check can hide behind the other.
    static const uint32_t kZeroK[3] = {0, 1, 0}, kZeroQ[3] = {2, 0, 0}, kGood[3] = {2, 1, 4};
    for (const uint32_t* chip : {kZeroK, kZeroQ, kGood}) {
        adc_io io{nullptr, chip, Board(), 0, nullptr};
        const int r = OnGate(Board(), [&](zet_board*) { return analogchip_setparameters_fpga(&io, &block, 1); });
        // The tables are told apart by address, so only the good one is expected to succeed.
        EXPECT_EQ(r, chip == kGood ? 0 : -ZET_EINVAL);
    }
}

TEST_F(Gen2Test, TheDecoderPatchIsLoadedOnceWhenTheRomIsOld)
{
    ASSERT_TRUE(StartGen2("Board.0.TvpPatched = false\nBoard.0.Video = 3\n"));
    EXPECT_EQ(Gen2()->tvpPatchBytes(), 6051u);
    EXPECT_TRUE(Gen2()->tvpPatched());
    // A new host means a new model whose count starts afresh. This time the decoder is not marked
    // as old, and no byte of the patch may be sent.
    Stop();
    ASSERT_TRUE(StartGen2("Board.0.Video = 3\n"));
    EXPECT_EQ(Gen2()->tvpPatchBytes(), 0u);
}

TEST_F(Gen2Test, ADecoderThatDoesNotAnswerHasNoSignal)
{
    ASSERT_TRUE(StartGen2("Board.0.Video = 3\n"));
    // Point the decoder's layer at an address nobody answers: every read fails.
    adc* a = Video(0)->frontend;
    // Filled with 0xAA, which has one of the two bits of mask 6 set. The zero checked below
    // therefore shows that the failed read cleared the status and did not leave the caller's bytes
    // in place.
    uint8_t status[2] = {0xAA, 0xAA};
    ioctl_vgaparams block{};
    int timings = 0;
    const int measured = OnGate(Board(), [&](zet_board*) {
        // The wrong address is set and put back within one pass on the gate, so no other access to
        // the decoder can meet it.
        a->io->address = 0x5E;
        timings = a->io->type->get_timings(a->io, status, 2);
        const int m = a->type->measure_mode(a, &block);
        a->io->address = 0x5D;
        return m;
    });
    // The layer reports the full two bytes even though the read failed. The missing decoder shows
    // only in the cleared status bits, from which the measurement concludes that there is no
    // signal.
    EXPECT_EQ(timings, 2);
    EXPECT_EQ(status[0] & 6, 0);
    EXPECT_EQ(measured, -ZET_ENOSIGNAL);
}

// ---------------------------------------------------------------------------
// Input selection and the EEPROM

struct SelectCase {
    const char* name;
    uint8_t before;
    uint8_t after;
    // Whether the selection must drop the remembered capture format, so that the next grab
    // programs it again.
    bool forgets;
};
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }
class Gen2Select : public Gen2Test, public ::testing::WithParamInterface<SelectCase> {};

TEST_P(Gen2Select, DviSelectionReprogramsTheFormatOnlyAfterVga)
{
    const SelectCase& c = GetParam();
    ASSERT_TRUE(StartGen2(""));
    vgrabber* g = Video(1);
    // Input 0 of the switch is the DVI receiver pair and input 1 the VGA digitiser.
    adc* dvi = adc_switch_get_at(g->frontend, 0);
    ASSERT_NE(dvi, nullptr);
    const int r = OnGate(Board(), [&](zet_board* b) {
        fpga_writeb(b, 0xC3, c.before);
        // No entry of the format table uses code 5, so finding it afterwards means that the
        // selection left the format alone.
        g->fpga_format = 5;
        return tormel2_gen2_adc_select_dvi(dvi);
    });
    EXPECT_EQ(r, 1);
    EXPECT_EQ(Gen2()->fpgaRegister(0xC3), c.after);
    EXPECT_EQ(g->fpga_format, c.forgets ? -1 : 5);
}

// The last row starts from the value that selecting ends with: choosing the input already in use
// succeeds and keeps the format.
INSTANTIATE_TEST_SUITE_P(Gen2, Gen2Select,
                         ::testing::Values(SelectCase{"FromSdi", 0x02, 0x04, false},
                                           SelectCase{"FromSvideo", 0x01, 0x04, false},
                                           SelectCase{"FromVga", 0x00, 0x04, true},
                                           SelectCase{"AlreadyDvi", 0x04, 0x04, false}),
                         test_names::ByName());

TEST_F(Gen2Test, TheVgaDviInputFallsToTheDigitiserWithoutHdmiAndBack)
{
    ASSERT_TRUE(StartGen2(""));
    Gen2BoardModel* m = Gen2();
    adc* sw = Video(1)->frontend;
    ASSERT_EQ(adc_switch_get_count(sw), 2);
    const adc* vga = adc_switch_get_at(sw, 1);
    ASSERT_NE(vga, nullptr);
    EXPECT_STREQ(vga->type->name, "ISL9800x");
    EXPECT_STREQ(vga->io->type->name, "ISL98002");
    EXPECT_EQ(vga->io->address, 0x4Du);
    EXPECT_EQ(vga->calib_offset, 24);
    Handle h = Node("halcyx1");
    ASSERT_NE(h, nullptr);
    struct Step {
        uint32_t hdmiWidth;
        int index;        // the input the switch ends on
        uint8_t path;     // FPGA 0xC3 bits 0-2
        int width;        // the measured width, 0 for no signal
    };
    // Runs there and back. Without an HDMI source the switch ends on the digitiser, which has no
    // signal either, so the width is 0; the third step shows that this does not stick once the
    // source returns.
    for (const Step s : {Step{1920, 0, 4, 1920}, Step{0, 1, 0, 0}, Step{1920, 0, 4, 1920}}) {
        SCOPED_TRACE(s.hdmiWidth);
        // Width 0 comes with height 0 and takes the source away.
        m->setHdmi(s.hdmiWidth, s.hdmiWidth ? 1080 : 0, 60000, false);
        ioctl_videomode mode{};
        // Measuring is what makes the switch try its inputs, so the index and the routing are read
        // only after it.
        zet_detect_videomode(h, &mode);
        EXPECT_EQ(mode.width, s.width);
        EXPECT_EQ(OnGate(Board(), [&](zet_board*) { return adc_switch_get_current_index(sw); }), s.index);
        EXPECT_EQ(m->fpgaRegister(0xC3) & 7, s.path);
    }
    // Back on the receiver pair the format is programmed again and frames come.
    m->produceFrame(GEN2_INPUT_VGA);
    Frame2 f = Grab(h, 1920, 1080, 0x18);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->result, ZET_FRAME_OK);
    f.reset();
    h.reset();
}

TEST_F(Gen2Test, UserEepromWritesCannotReachTheSerialNumber)
{
    ASSERT_TRUE(StartGen2(""));
    uint8_t bytes[4] = {1, 2, 3, 4};
    // Offset 8 and length 4 cover the serial number, which lies below the user window.
    ioctl_eeprom_64 serial{8, 4, uint64_t(uintptr_t(bytes))};
    Handle h = BoardNode();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_EEPROMWRITE_64, &serial), -ZET_EPERM);
    uint8_t now[4];
    // Reads the model's memory directly and not through the driver, so a write that was refused
    // but still carried out would show.
    Model()->eeprom().dump(now, 8, 4);
    // The number is stored low byte first: 4242 is 0x1092, kept as 0x92 and 0x10.
    EXPECT_EQ(now[0] | now[1] << 8, 4242);
    // The user window from 16 on takes writes across an 8-byte page.
    uint8_t data[12];
    for (int i = 0; i < 12; i++) data[i] = uint8_t(0x60 + i);
    // Offsets 20 to 31 cross a page limit at 24. The chip takes at most one page in a write, so
    // the driver has to split this into 4 and 8 bytes to keep them in order.
    ioctl_eeprom_64 user{20, 12, uint64_t(uintptr_t(data))};
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_EEPROMWRITE_64, &user), 0);
    uint8_t back[12] = {};
    ioctl_eeprom_64 read{20, 12, uint64_t(uintptr_t(back))};
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_EEPROMREAD_64, &read), 0);
    EXPECT_EQ(memcmp(back, data, 12), 0);
    h.reset();
    // Past the end of the memory: refused, not wrapped to its start.
    EXPECT_EQ(OnGate(Board(), [&](zet_board* b) { return grab_io_eeprom_access(b->io, 250, 1, data, 12, 0); }),
              -ZET_EINVAL);
    // The same range with the last argument changed. Both directions are refused whole, as 250 +
    // 12 = 262 runs past the end, and no shortened access is made.
    EXPECT_EQ(OnGate(Board(), [&](zet_board* b) { return grab_io_eeprom_access(b->io, 250, 1, back, 12, 1); }),
              -ZET_EINVAL);
}


// ---------------------------------------------------------------------------
// Firmware upgrade

ioctl_upgrade_progress Progress(ZetHandle* h)
{
    // A new zeroed record for each query. The status and the byte counts come from a single ioctl,
    // so they belong together.
    ioctl_upgrade_progress p{};
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_UPGRADE_PROGRESS, &p), 0);
    return p;
}

// Waits for the upgrade's end: the progress record that shows it.
ioctl_upgrade_progress Finished(ZetHandle* h)
{
    ioctl_upgrade_progress p{};
    Eventually(
        [&] {
            // The record is assigned to the outer variable, so the one returned is the very one
            // that met the condition. After a time-out it is the last unfinished record, and the
            // caller's status check fails.
            p = Progress(h);
            return (p.status & (ZET_BOARD_UPGRADE_DONE | ZET_BOARD_UPGRADE_FAILED)) != 0;
        },
        300000);
    return p;
}

TEST_F(Gen2Test, UpgradeWritesTheImageAndTheReprobedBoardCapturesByDma)
{
    ASSERT_TRUE(StartGen2("Board.0.Firmware = \"old\"\n"));
    Gen2BoardModel* m = Gen2();
    Handle h = Node("norvaneboard3");
    ASSERT_NE(h, nullptr);
    uint32_t word = 0;
    ASSERT_EQ(zet_ioctl_result(h, HALCYX_IOC_UPGRADE_START, &word), 0);
    // Only one upgrade may run on a board. The second request is refused and the first goes on
    // undisturbed.
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_UPGRADE_START, &word), -ZET_EBUSY);
    EXPECT_EQ(Progress(h).status & ZET_BOARD_UPGRADE_MASK, ZET_BOARD_UPGRADE_RUNNING);
    const ioctl_upgrade_progress done = Finished(h);
    h.reset();
    EXPECT_EQ(done.status & ZET_BOARD_UPGRADE_MASK, ZET_BOARD_UPGRADE_DONE);
    EXPECT_EQ(done.total, 2253224u);
    // The simulated I/O stays in use until the board is probed again, so the counts are read from
    // the old board's upgrade record and not from the new one.
    EXPECT_EQ(done.written, done.total);
    // The flash holds the image from 0x400000, each 64 KiB sector erased
    // once (35 sectors), after switching the flash to four lines.
    const std::vector<uint8_t> image = fpga_image_make(FPGA_IMAGE_TORMEL2);
    EXPECT_TRUE(m->flash(GEN2_FLASH_IMAGE, uint32_t(image.size())) == image);
    // 2253224 bytes over sectors of 65536 make 34.4, so 35 sectors are touched. A higher count
    // would mean that a sector was erased twice, which would wipe pieces already written.
    EXPECT_EQ(m->flashErases(), 35u);
    EXPECT_TRUE(m->flashErasedAt(0x410000));
    EXPECT_EQ(m->flashModeWrites(), 1u);
    // The FPGA reloaded itself from the flash; until the board starts again
    // it stays simulated.
    EXPECT_EQ(m->fpgaVersion(), GEN2_FPGA_VERSION);
    EXPECT_STREQ(Board()->io->type->name, "FakeIO");

    EXPECT_EQ(QuensaHost_ReprobeUpgraded(host_), 1);
    // The board is fetched again because probing replaces the driver's board; a pointer kept from
    // before must not be used.
    ASSERT_NE(Board(), nullptr);
    EXPECT_STREQ(Board()->io->type->name, "Gen2");
    EXPECT_EQ(board_status(Board()) & ZET_BOARD_UPGRADE_MASK, 0u);
    ioctl_videomode mode{};
    // The host is already running, so this goes straight to the measurement; StartMeasured would
    // start another one.
    Handle vga = MeasuredVga(mode);
    ASSERT_NE(vga, nullptr);
    EXPECT_EQ(mode.width, 1920);
    m->produceFrame(GEN2_INPUT_VGA);
    Frame2 f = Grab(vga, 1920, 1080, ZetFormat_RGB24);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->result, ZET_FRAME_OK);
    std::vector<uint8_t> expected;
    Gen2BoardModel::RenderFrame(0, 1920, 1080, m->framesProduced(GEN2_INPUT_VGA), false, expected);
    ASSERT_EQ(f->image_len, expected.size());
    EXPECT_EQ(memcmp(f->buffer, expected.data(), expected.size()), 0);
    f.reset();
    vga.reset();
}

TEST_F(Gen2Test, AFlashWithAnotherIdentificationFailsTheUpgrade)
{
    ASSERT_TRUE(StartGen2("Board.0.Firmware = \"old\"\nBoard.0.FlashId = 0x20BA18\n"));
    Handle h = Node("norvaneboard3");
    ASSERT_NE(h, nullptr);
    uint32_t word = 0;
    ASSERT_EQ(zet_ioctl_result(h, HALCYX_IOC_UPGRADE_START, &word), 0);
    const ioctl_upgrade_progress p = Finished(h);
    h.reset();
    EXPECT_EQ(p.status & ZET_BOARD_UPGRADE_MASK, ZET_BOARD_UPGRADE_FAILED);
    EXPECT_EQ(p.written, 0u);
    // Together with the zero above this shows that the identification is checked before anything
    // is programmed.
    EXPECT_EQ(Gen2()->flashPrograms(), 0u);
    EXPECT_EQ(Gen2()->fpgaVersion(), 0x02A40001u);  // still the old image
}

// A flash cell that does not take its byte: every piece is written, but the
// read-back finds the image differs, so the upgrade fails and the FPGA is not
// told to load the flash.
TEST_F(Gen2Test, AFlashWithAStuckByteFailsTheUpgrade)
{
    ASSERT_TRUE(StartGen2("Board.0.Firmware = \"old\"\n"));
    Gen2BoardModel* m = Gen2();
    const std::vector<uint8_t> image = fpga_image_make(FPGA_IMAGE_TORMEL2);
    // A byte in the middle of the image that programming must change from
    // the erased 0xFF.
    size_t at = image.size() / 2;
    while (at < image.size() && image[at] == 0xFF) at++;
    // Fails the test if the second half of the image holds nothing but 0xFF: a stuck cell would
    // then go unnoticed, and the index below would be out of range.
    ASSERT_LT(at, image.size());
    // Set before the upgrade starts, at the image's place in the flash and not at the offset
    // within the image.
    m->stickFlashByte(GEN2_FLASH_IMAGE + uint32_t(at));
    Handle h = Node("norvaneboard3");
    ASSERT_NE(h, nullptr);
    uint32_t word = 0;
    ASSERT_EQ(zet_ioctl_result(h, HALCYX_IOC_UPGRADE_START, &word), 0);
    const ioctl_upgrade_progress p = Finished(h);
    h.reset();
    EXPECT_EQ(p.status & ZET_BOARD_UPGRADE_MASK, ZET_BOARD_UPGRADE_FAILED);
    EXPECT_EQ(p.written, p.total);  // the whole image went out
    const std::vector<uint8_t> flash = m->flash(GEN2_FLASH_IMAGE, uint32_t(image.size()));
    EXPECT_EQ(flash[at], 0xFF);
    EXPECT_NE(flash, image);
    EXPECT_EQ(m->fpgaVersion(), 0x02A40001u);  // not reloaded: still the old image
    EXPECT_STREQ(Board()->io->type->name, "FakeIO");
}

TEST_F(Gen2Test, FlashPiecesFollowTheBytesPlacedWhateverThePacketSizes)
{
    ASSERT_TRUE(StartGen2("Board.0.Firmware = \"old\"\nBoard.0.FlashQuad = true\n"));
    Gen2BoardModel* m = Gen2();
    uint8_t data[21];
    for (int i = 0; i < 21; i++) data[i] = uint8_t(0x10 + i);
    uint32_t written = 0;
    std::vector<uint32_t> counts;
    const int r = OnGate(Board(), [&](zet_board* b) {
        // A negative status skips the steps that follow and is returned in the end, so the first
        // error is the one reported. The counts are recorded either way, which shows how far the
        // sequence got.
        int s = gen2_spi4x_setup(b);
        // 3 + 10 + 8 bytes: pieces of 8 land at 0x400000, 0x400008, and
        // the last 5 bytes with 3 bytes of 0xFF at 0x400010.
        if (s >= 0) s = gen2_spi4x_flash(b, data, 3, &written);
        // Three bytes do not fill a piece of 8, so nothing is written yet. After 13 bytes one
        // piece is out and 5 wait; after 21 two pieces are out and again 5 wait.
        counts.push_back(written);
        if (s >= 0) s = gen2_spi4x_flash(b, data + 3, 10, &written);
        counts.push_back(written);
        if (s >= 0) s = gen2_spi4x_flash(b, data + 13, 8, &written);
        counts.push_back(written);
        // Sends the remaining 5 bytes, filled up with 0xFF. The count ends at 21, because the
        // filling is not part of the image.
        if (s >= 0) s = gen2_spi4x_flash_end(b, &written);
        counts.push_back(written);
        return s;
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(counts, (std::vector<uint32_t>{0, 8, 16, 21}));
    EXPECT_EQ(m->flashModeWrites(), 0u);  // already on four lines
    const std::vector<uint8_t> flash = m->flash(GEN2_FLASH_IMAGE, 24);
    EXPECT_EQ(memcmp(flash.data(), data, 21), 0);
    EXPECT_EQ(flash[21], 0xFF);
    EXPECT_EQ(flash[23], 0xFF);
    EXPECT_EQ(m->flashErases(), 1u);  // at 0x400000 only
    // Read back through the engine, and a cell that does not take its byte
    // fails the check.
    Firmware fw(fpga_firmware_alloc(data, 21, FPGA_COMPRESSION_NONE));
    ASSERT_NE(fw, nullptr);
    EXPECT_EQ(OnGate(Board(), [&](zet_board* b) { return gen2_spi4x_verify(gen2_of(b), fw); }), 0);
    // The same bytes as segments of 13 and 8: the check follows the bytes
    // across a segment's end, as the writer places them.
    const fpga_segment halves[2] = {{13 * 8, data, 13, FPGA_COMPRESSION_NONE},
                                    {8 * 8, data + 13, 8, FPGA_COMPRESSION_NONE}};
    // The sizes of both segments are given in bits and in bytes: 104 and 13, 64 and 8. The first
    // segment ends inside a piece of 8, so the check has to join bytes from both.
    const fpga_firmware split = {halves, 2, 8, 21};
    EXPECT_EQ(OnGate(Board(), [&](zet_board* b) { return gen2_spi4x_verify(gen2_of(b), &split); }), 0);
    // The cell must be stuck before the write below; it is the fourth byte of the second sector.
    m->stickFlashByte(GEN2_FLASH_IMAGE + 0x10000 + 3);
    const int again = OnGate(Board(), [&](zet_board* b) {
        // The counter also tells the writer where to go on, so starting it at 0x10000 sends the
        // same data to the second sector.
        uint32_t at = 0x10000;
        int s = gen2_spi4x_flash(b, data, 21, &at);
        if (s >= 0) s = gen2_spi4x_flash_end(b, &at);
        return s;
    });
    // Writing reports success although one cell did not take its value. Only reading back finds
    // that, so an upgrade must not trust the writer's status alone.
    EXPECT_EQ(again, 0);
    const std::vector<uint8_t> worn = m->flash(GEN2_FLASH_IMAGE + 0x10000, 8);
    EXPECT_EQ(worn[3], 0xFF);
    uint8_t eight[8] = {};
    EXPECT_EQ(OnGate(Board(), [&](zet_board* b) { return gen2_spi4x_read(gen2_of(b), GEN2_FLASH_IMAGE + 0x10000, eight); }),
              0);
    EXPECT_EQ(eight[2], data[2]);
    EXPECT_EQ(eight[3], 0xFF);
    // A verification against what should be there finds the worn cell.
    std::vector<uint8_t> twice(0x10000 + 21, 0xFF);
    // The expected image has the data at the start of both sectors and 0xFF between, as erased
    // flash reads. The only difference left is the stuck byte, 0x13 expected against 0xFF found.
    memcpy(twice.data(), data, 21);
    memcpy(twice.data() + 0x10000, data, 21);
    Firmware both(fpga_firmware_alloc(twice.data(), uint32_t(twice.size()), FPGA_COMPRESSION_NONE));
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(OnGate(Board(), [&](zet_board* b) { return gen2_spi4x_verify(gen2_of(b), both); }), -ZET_EIO);
}

TEST(Gen2Spi, FramesCarryANibbleAClockHighNibbleFirst)
{
    uint8_t bytes[16];
    // The 16 values all differ, so a swap of bytes or nibbles cannot go unseen in the round trip.
    for (int i = 0; i < 16; i++) bytes[i] = uint8_t(i * 17 + 3);
    uint32_t lines[4];
    // Sixteen bytes are 128 bits: 32 clocks on four lines, with one 32-bit word for each line.
    gen2_spi4x_wrap_4x(bytes, lines);
    uint8_t back[16];
    gen2_spi4x_unwrap_4x(lines, back);
    EXPECT_EQ(memcmp(back, bytes, 16), 0);
    // The four-line write enable (command 0x06) as the frame table gives it.
    uint8_t wren[16] = {0x06};
    gen2_spi4x_wrap_4x(wren, lines);
    EXPECT_EQ(lines[0], 0u);
    EXPECT_EQ(lines[1], 0x40000000u);
    EXPECT_EQ(lines[2], 0x40000000u);
    EXPECT_EQ(lines[3], 0u);
}


// ---------------------------------------------------------------------------
// Audio through the nodes

// Reads `length` bytes from an audio node, the model writing `pagesPerRead`
// pages of its ring before each capture the driver makes. The result is the
// bytes, or empty after an error (kept in `error`).
std::vector<uint8_t> ReadAudio(Gen2BoardModel* m, int channel, ZetHandle* h, size_t length, uint32_t pagesPerRead,
                               int64_t* error = nullptr)
{
    std::vector<uint8_t> out(length);
    size_t at = 0;
    size_t producedBytes = 0;
    while (at < length) {
        // New pages are produced only when all earlier ones have been read. The ring is then not
        // overrun, and the driver finds a full capture waiting and need not wait for one.
        if (producedBytes <= at) {
            m->produceAudioPages(channel, pagesPerRead);
            producedBytes += size_t(pagesPerRead) * 4096;
        }
        // Reads of at most 3000 bytes do not divide a page or a capture evenly, so they cross both
        // limits and test the position the driver keeps between reads.
        const int64_t n = DevNode_Read(h->fd, out.data() + at, std::min<size_t>(length - at, 3000));
        // A read of 0 bytes counts as a failure too; otherwise the loop would never end.
        if (n <= 0) {
            if (error) *error = n;
            return {};
        }
        at += size_t(n);
    }
    return out;
}

// The page count of the capture memory of the audio grabber behind a node
// (0 without one).
uint32_t CapturePages(zet_board* b, const char* node)
{
    // The null check of the board is part of the loop condition, so a missing board falls through
    // to the final 0.
    for (int32_t i = 0; b && i < b->audio_count; i++) {
        grabber* g = b->audio[i];
        if (!g || strcmp(g->node_name, node) != 0) continue;
        // The capture memory is replaced when the format changes, so the pointer and its page
        // count are read under the grabber's lock. The count is copied out before the lock is
        // released.
        KernRecursiveLock_Lock(g->lock);
        const agrabber* a = agrabber_of(g);
        const uint32_t pages = a->memory ? a->memory->pages : 0;
        KernRecursiveLock_Unlock(g->lock);
        return pages;
    }
    return 0;
}

std::vector<uint8_t> Tone(uint32_t rate, size_t bytes)
{
    // Two channels of 16 bits, from the beginning of the tone. A capture equals this only if it
    // starts with the first sample and neither loses nor repeats any.
    SimAudioTone tone(rate, 2, 16);
    std::vector<uint8_t> out(bytes);
    tone.fillBytes(out.data(), bytes);
    return out;
}

TEST_F(Gen2Test, AudioNodesOfferTheirCodecsFormats)
{
    ASSERT_TRUE(StartGen2(""));
    const struct {
        const char* node;
        uint32_t count;
    } kNodes[] = {{"norvaneaudio3", 5}, {"norvaneaudio4", 6}, {"norvaneaudio5", 9}};  // analog, HDMI, SDI
    for (const auto& n : kNodes) {
        Handle h = Node(n.node);
        ASSERT_NE(h, nullptr) << n.node;
        ioctl_audio_formats formats{};
        EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_GET_AUDIO_FORMATS, &formats), 0) << n.node;
        EXPECT_EQ(formats.count, n.count) << n.node;
        h.reset();
    }
}

TEST_F(Gen2Test, AnalogAudioIsContinuousForItsOwnerAndRefusedToOthers)
{
    ASSERT_TRUE(StartGen2(""));
    Gen2BoardModel* m = Gen2();
    // The channel numbers here follow the audio grabbers: 0 analog, 1 HDMI, 2 SDI.
    m->setAudioTone(0, 48000, 2, 16, false);
    Handle h = Node("norvaneaudio3");
    ASSERT_NE(h, nullptr);
    ioctl_audio_format f{{2, 48000, 3}};
    ASSERT_EQ(zet_ioctl_result(h, HALCYX_IOC_AUDIO_START, &f), 0);
    // 192,000 bytes a second: captures of 23 pages. Three of them, read in
    // pieces that straddle the captures, are the tone without a gap.
    const size_t bytes = 3 * 23 * 4096;
    // A lost, doubled or shifted page would break the comparison with one continuous tone of
    // 282624 bytes.
    const std::vector<uint8_t> got = ReadAudio(m, 0, h, bytes, 23);
    ASSERT_EQ(got.size(), bytes);
    EXPECT_TRUE(got == Tone(48000, bytes));
    EXPECT_EQ(CapturePages(Board(), "norvaneaudio3"), 23u);  // about half a second: 192,000 / 8192

    int64_t other = 0;
    // The second thread reads through the same open handle, so a refusal shows that a capture
    // belongs to a thread and not to whoever holds the handle. The immediate join makes it fine to
    // read `other` afterwards.
    std::thread([&] {
        uint8_t b[64];
        other = DevNode_Read(h->fd, b, sizeof b);
    }).join();
    EXPECT_EQ(other, -ZET_EPERM);
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_AUDIO_STOP, nullptr), 0);
    h.reset();
}

TEST_F(Gen2Test, HdmiRateChangeStopsTheCaptureUntilItRestartsInTheNewFormat)
{
    ASSERT_TRUE(StartGen2(""));
    Gen2BoardModel* m = Gen2();
    m->setAudioTone(1, 48000, 2, 16, false);
    Handle h = Node("norvaneaudio4");
    ASSERT_NE(h, nullptr);
    ioctl_audio_format f{{2, 48000, 3}};
    ASSERT_EQ(zet_ioctl_result(h, HALCYX_IOC_AUDIO_START, &f), 0);
    const size_t bytes = 23 * 4096;
    std::vector<uint8_t> got = ReadAudio(m, 1, h, bytes, 23);
    ASSERT_EQ(got.size(), bytes);
    EXPECT_TRUE(got == Tone(48000, bytes));

    // The source goes to 44.1 kHz; the next check, 2 s on, notices.
    m->setHdmiAudioRate(44100);
    // The rate the receiver reports and the samples in the ring are set separately in the model,
    // so both have to change together.
    m->setAudioTone(1, 44100, 2, 16, false);
    // Moves the test clock 100 ms beyond the 2 s between two checks of the rate, so the next read
    // is sure to make one.
    KernTestClock_Advance(2100 * KERN_NS_PER_MS);
    int64_t error = 0;
    // The read has to fail and not hand out samples at the wrong rate: the client would play them
    // as 48 kHz. It learns of the change from the error and must stop and start again.
    EXPECT_TRUE(ReadAudio(m, 1, h, 4096, 23, &error).empty());
    EXPECT_EQ(error, -ZET_EMODE);

    // The failed capture is still open at this point and has to be stopped before a start with the
    // new rate.
    ASSERT_EQ(zet_ioctl_result(h, HALCYX_IOC_AUDIO_STOP, nullptr), 0);
    ioctl_audio_format g{{2, 44100, 3}};
    ASSERT_EQ(zet_ioctl_result(h, HALCYX_IOC_AUDIO_START, &g), 0);
    const size_t again = 2 * 21 * 4096;  // 176,400 bytes a second: 21 pages a capture
    got = ReadAudio(m, 1, h, again, 21);
    ASSERT_EQ(got.size(), again);
    EXPECT_TRUE(got == Tone(44100, again));
    // The capture memory was sized anew for the lower rate: 176400 / 8192 is 21.5, rounded down to
    // 21 pages, where 48 kHz had 23.
    EXPECT_EQ(CapturePages(Board(), "norvaneaudio4"), 21u);
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_AUDIO_STOP, nullptr), 0);
    h.reset();
}

TEST_F(Gen2Test, SdiAudioRunsAtTheSignalsRate)
{
    ASSERT_TRUE(StartGen2(""));
    Gen2BoardModel* m = Gen2();
    // The signal's rate is set before the capture starts, and the format asked for below must
    // agree with it.
    m->setSdiAudioRate(32000);
    m->setAudioTone(2, 32000, 2, 16, false);
    Handle h = Node("norvaneaudio5");
    ASSERT_NE(h, nullptr);
    ioctl_audio_format f{{2, 32000, 3}};
    ASSERT_EQ(zet_ioctl_result(h, HALCYX_IOC_AUDIO_START, &f), 0);
    // 128000 / 8192 is 15.6, rounded down to 15, so this reads exactly one capture of 61440 bytes.
    const size_t bytes = 15 * 4096;  // 128,000 bytes a second: 15 pages a capture
    const std::vector<uint8_t> got = ReadAudio(m, 2, h, bytes, 15);
    ASSERT_EQ(got.size(), bytes);
    EXPECT_TRUE(got == Tone(32000, bytes));
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_AUDIO_STOP, nullptr), 0);
    h.reset();
}

} // namespace
