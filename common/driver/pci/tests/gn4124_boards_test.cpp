// The first-generation boards behind the GN4124 bridge, with the driver host
// in this process over the Tormel and Quensa board models: boot through the
// configuration loader and its image check, the EEPROM scan and windows,
// frames grabbed through the device nodes and compared byte for byte with
// the source's picture, the VGA/DVI switch, buffer alternation, and the DMA,
// planar and audio edges. One host serves the whole program (booting a board
// moves its image bit by bit through the bridge's loader).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include "common/driver/adc.h"
#include "common/driver/adc_switch.h"
#include "common/driver/agrabber.h"
#include "common/driver/analogchip.h"
#include "common/driver/dma_memory.h"
#include "common/driver/fpga.h"
#include "common/driver/fpga_image.h"
#include "common/driver/grab_io.h"
#include "common/driver/vesa.h"
#include "common/driver/pci/gn4124_boards.h"
#include "common/driver/pci/gn4124_io.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_format.h"
#include "grabber/zet_ioctl_user.h"
#include "mac/driver/host/quensa_host.h"
#include "platform/devnode/devnode.h"
#include "platform/kern/kern.h"
#include "sim/gn4124_board_model.h"
#include "testsupport/owned.h"
#include "tobra/tests/test_names.h"

namespace {

// Boards of the shared host.
// The Quensa board answers as 0x4000, which the driver runs as 0x3A00.
enum Board : int { TORMEL = 0, QUENSA = 1, TORMEL_STD = 2, OLD_BRIDGE = 3 };

const char* const kConfig =
    "Host.Clock = \"test\"\n"
    "Board.0.Model = \"tormel\"\nBoard.0.Serial = 42\nBoard.0.Vga = \"1024x768@60\"\nBoard.0.Dvi = \"none\"\n"
    "Board.0.Video = 3\n"
    "Board.1.Model = \"quensa\"\nBoard.1.DeviceId = 0x4000\nBoard.1.Serial = 7\nBoard.1.Vga = \"1280x1024@60\"\n"
    "Board.2.Model = \"tormel\"\nBoard.2.DeviceId = 0x3B10\nBoard.2.Serial = 43\nBoard.2.Vga = \"none\"\n"
    "Board.2.Dvi = \"1920x1080@60\"\n"
    "Board.3.Model = \"quensa\"\nBoard.3.Serial = 9\nBoard.3.BridgeRevision = 0\n";

struct Shared {
    std::string root, nodes;
    QuensaHost* host = nullptr;
};
Shared* shared = nullptr;

class SharedHost : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (!shared) return;
        QuensaHost_Stop(shared->host);
        (void)system(("rm -rf '" + shared->root + "'").c_str());
        pci_board_set_products(nullptr, 0);
        KernClock_UseReal();
        unsetenv("HALCYX_DEV_DIR");
        delete shared;
        shared = nullptr;
    }
};
[[maybe_unused]] ::testing::Environment* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SharedHost);

// A wait on the test clock times out after this much real time without its
// wake-up: long enough for a transfer's completion or a data interrupt on a
// loaded machine or under the thread sanitizer; a wake-up in time still wins.
constexpr uint64_t kGraceNs = 10000 * KERN_NS_PER_MS;

QuensaHost* Host()
{
    if (shared) return shared->host;
    shared = new Shared;
    char tmpl[] = "/tmp/gn4124_test_XXXXXX";
    if (!mkdtemp(tmpl)) return nullptr;
    shared->root = tmpl;
    shared->nodes = shared->root + "/nodes";
    setenv("HALCYX_DEV_DIR", shared->nodes.c_str(), 1);
    pci_board_set_products(nullptr, 0);  // the driver's own board families
    const std::string path = shared->root + "/quensa.conf";
    if (FILE* f = fopen(path.c_str(), "w")) {
        fputs(kConfig, f);
        fclose(f);
    }
    char error[512] = {};
    shared->host = QuensaHost_Start(path.c_str(), shared->nodes.c_str(), error, sizeof error);
    EXPECT_NE(shared->host, nullptr) << error;
    KernTestClock_SetGrace(kGraceNs);
    return shared->host;
}

// A wait that nothing will wake (the test makes it time out): meanwhile the
// grace is short, so that it costs little real time.
class ShortGrace {
public:
    ShortGrace() { KernTestClock_SetGrace(10 * KERN_NS_PER_MS); }
    ~ShortGrace() { KernTestClock_SetGrace(kGraceNs); }
    ShortGrace(const ShortGrace&) = delete;
    ShortGrace& operator=(const ShortGrace&) = delete;
};

zet_board* DriverBoard(int i) { return QuensaHost_DriverBoard(Host(), i); }
SimGn4124Board* Model(int i) { return static_cast<SimGn4124Board*>(QuensaHost_Board(Host(), i)); }
SimTormelBoard* TormelModel() { return static_cast<SimTormelBoard*>(Model(TORMEL)); }
SimQuensaBoard* QuensaModel() { return static_cast<SimQuensaBoard*>(Model(QUENSA)); }
// The VGA/DVI grabber: the last video grabber of a first-generation board
// (the 0x3B00's S-Video grabber comes first).
grabber* VgaDvi(int board)
{
    zet_board* b = DriverBoard(board);
    return b->video[b->video_count - 1];
}
vgrabber* Video(int board) { return vgrabber_of(VgaDvi(board)); }

// Runs fn(board) on the board's gate.
template <class Fn>
int OnGate(zet_board* board, Fn fn)
{
    return board_perform_io([](zet_board* b, void* f) { return (*static_cast<Fn*>(f))(b); }, board, &fn);
}

// A grabber's node, closed when the test leaves its scope.
using Handle = testsupport::Owned<ZetHandle, zet_close_driver>;
// Page-aligned memory of a test.
void FreeAligned(uint8_t* block) { free(block); }
using Aligned = testsupport::Owned<uint8_t, FreeAligned>;
// A data waiter of the board's FPGA.
void FreeWaiter(grab_waiter* w) { w->ops->free(w); }
using Waiter = testsupport::Owned<grab_waiter, FreeWaiter>;

Handle OpenGrabber(const grabber* g)
{
    const std::string path = std::string("/dev/") + g->node_name;
    return Handle(zet_open_driver_device(path.c_str()));
}
Handle OpenVideo(int board) { return OpenGrabber(VgaDvi(board)); }

// One grab-frame-2 through the grabber's node.
ioctl_grabframe2_64 Grab(ZetHandle* h, std::vector<uint8_t>& buffer, uint32_t format, zet_rect crop)
{
    ioctl_grabframe2_64 r{};
    r.buffer = uint64_t(uintptr_t(buffer.data()));
    r.buffer_len = uint32_t(buffer.size());
    r.format = format;
    r.crop = crop;
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_GRABFRAME2_64, &r), 0);
    return r;
}

// ---------------------------------------------------------------------------
// Boot

struct BootRow {
    const char* name;
    int board;
    bool started;
    const char* serial;
    uint32_t product;
    int32_t videoGrabbers;
};
void PrintTo(const BootRow& r, std::ostream* os) { *os << r.name; }

class Boot : public ::testing::TestWithParam<BootRow> {};

TEST_P(Boot, BoardsComeUpThroughTheLoaderWithTheirImage)
{
    const BootRow& r = GetParam();
    ASSERT_NE(Host(), nullptr);
    zet_board* b = DriverBoard(r.board);
    SimGn4124Board* m = Model(r.board);
    ASSERT_NE(m, nullptr);
    if (!r.started) {
        // A bridge of revision 0 is refused before anything is loaded; the
        // failed start is undone (the shutdown clears the routing).
        EXPECT_EQ(b, nullptr);
        EXPECT_EQ(m->imagesLoaded(), 0u);
        EXPECT_EQ(m->routingWrites(), 1u) << "no shutdown after the failed start";
        return;
    }
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(m->fpgaConfigured());
    EXPECT_GE(m->imagesLoaded(), 1u);
    EXPECT_STREQ(b->serial, r.serial);
    EXPECT_EQ(b->product_id, r.product);
    int32_t built = 0;
    for (int32_t i = 0; i < b->video_count; i++) built += b->video[i] != nullptr;
    EXPECT_EQ(built, r.videoGrabbers);
    EXPECT_FALSE(m->edidBridgeEnabled()) << "the EDID bridge stays off outside EDID accesses";
}

INSTANTIATE_TEST_SUITE_P(
    Gn4124, Boot,
    ::testing::Values(BootRow{"TormelWithSVideo", TORMEL, true, "Lyd00042", 0x3B00, 2},
                      BootRow{"QuensaAnsweringAs4000", QUENSA, true, "Jup00007", 0x3A00, 1},
                      BootRow{"TormelVgaDviOnly", TORMEL_STD, true, "Jup00043", 0x3B10, 1},
                      BootRow{"BridgeRevisionZero", OLD_BRIDGE, false, "", 0, 0}),
    test_names::ByName());

int Download(zet_board* board, const fpga_firmware* fw)
{
    return OnGate(board, [fw](zet_board* b) { return zetcom_fpga_download(b, fw); });
}

TEST(Gn4124Loader, AnImageWithABadCrcIsRefusedAndTheGoodOneTakenAgain)
{
    zet_board* b = DriverBoard(QUENSA);
    ASSERT_NE(b, nullptr);
    SimGn4124Board* m = Model(QUENSA);
    const uint32_t loaded = m->imagesLoaded();
    std::vector<uint8_t> image = fpga_image_make(FPGA_IMAGE_QUENSA);
    image[image.size() / 2] ^= 0x01;  // one bit of the payload
    testsupport::Owned<fpga_firmware, fpga_firmware_free> bad(
        fpga_firmware_alloc(image.data(), uint32_t(image.size()), FPGA_COMPRESSION_NONE));
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(Download(b, bad), -ZET_ENXIO);
    bad.reset();
    EXPECT_EQ(m->imagesRejected(), 1u);
    EXPECT_FALSE(m->fpgaConfigured());
    // The reset path loads the built-in image and starts the board again.
    EXPECT_EQ(OnGate(b, [](zet_board* bd) { return grab_io_fpga_autoload(bd->io); }), 0);
    EXPECT_TRUE(m->fpgaConfigured());
    EXPECT_EQ(m->imagesLoaded(), loaded + 1);
}

// ---------------------------------------------------------------------------
// EEPROM

TEST(Gn4124Eeprom, TheScanLeavesTheBootIdentityAsTheBoardHasIt)
{
    // The board answers as 0x4000 and runs as 0x3A00: its boot record keeps
    // 0x4000 (rewriting it would re-identify the board for good); the user
    // area's copy carries the product it runs as, and the serial number.
    SimGn4124Board* m = Model(QUENSA);
    ASSERT_NE(DriverBoard(QUENSA), nullptr);
    uint8_t rom[256];
    m->eeprom().dump(rom, 0, sizeof rom);
    EXPECT_EQ(rom[12] | rom[13] << 8, 0xF000);
    EXPECT_EQ(rom[16] | rom[17] << 8, 0x4000) << "boot identity rewritten";
    const int user = 56;  // the end marker is the tenth record
    EXPECT_EQ(rom[user + 1] | rom[user + 2] << 8, 0x5555);
    EXPECT_EQ(rom[user + 3] | rom[user + 4] << 8, 0x3A00);
    EXPECT_EQ(rom[user + 8], 7);
}

// A product id in the boot record that is not the board's is rewritten;
// its vendor id half stays.
TEST(Gn4124Eeprom, TheScanRewritesAProductIdThatIsNotTheBoards)
{
    SimGn4124Board* m = Model(TORMEL);
    zet_board* bd = DriverBoard(TORMEL);
    ASSERT_NE(bd, nullptr);
    ASSERT_EQ(bd->product_id, 0x3B00);
    uint8_t rom[256];
    m->eeprom().dump(rom, 0, sizeof rom);
    int at = -1;
    for (int e = 0; e + 6 <= 256 && at < 0; e += 6)
        if ((rom[e] | rom[e + 1] << 8) == 0xF000) at = e;
    ASSERT_GE(at, 0);
    EXPECT_EQ(rom[at + 4] | rom[at + 5] << 8, 0x3B00) << "the record the board starts with";
    const uint8_t stranger[4] = {0x55, 0x55, 0x10, 0x3B};  // 0x3B105555
    m->eeprom().load(stranger, uint32_t(at + 2), 4);
    EXPECT_EQ(OnGate(bd, [](zet_board* b) { return gn4124_eeprom_init(b); }), 0);
    m->eeprom().dump(rom, 0, sizeof rom);
    EXPECT_EQ(rom[at + 2] | rom[at + 3] << 8, 0x5555);
    EXPECT_EQ(rom[at + 4] | rom[at + 5] << 8, 0x3B00) << "the record keeps another board's product id";
    EXPECT_STREQ(bd->serial, "Lyd00042");
}

struct EepromStep {
    const char* what;
    int16_t offset;
    int mode;  // 1 raw, 0 user window
    uint32_t length;
    bool write;
    int result;
    bool busWrites;  // the step writes to the memory
};

TEST(Gn4124Eeprom, WindowsGapsAndWritesFollowTheTable)
{
    zet_board* b = DriverBoard(QUENSA);
    ASSERT_NE(b, nullptr);
    SimGn4124Board* m = Model(QUENSA);
    const int16_t userEnd = 216 - 56;
    const EepromStep steps[] = {
        {"a user write inside the area", 30, 0, 20, true, 0, true},
        {"the same bytes again", 30, 0, 20, true, 0, false},
        {"a user read across the gap", int16_t(userEnd - 2), 0, 6, false, 0, false},
        {"a user write touching the gap", int16_t(userEnd - 2), 0, 4, true, -ZET_EINVAL, false},
        {"a raw write in the tail", 230, 1, 9, true, 0, true},
        {"a user read of the tail", 230, 0, 9, false, 0, false},
        {"a raw read past the end", 250, 1, 10, false, -ZET_EFAULT, false},
        {"a negative offset", -1, 1, 1, false, -ZET_EFAULT, false},
    };
    for (const EepromStep& s : steps) {
        SCOPED_TRACE(s.what);
        std::vector<uint8_t> data(s.length);
        for (uint32_t i = 0; i < s.length; i++) data[i] = uint8_t(0xA0 + i + s.offset);
        uint8_t before[256], after[256];
        m->eeprom().dump(before, 0, 256);
        const uint32_t writes = m->eepromBusWrites();
        const int r = OnGate(b, [&](zet_board* bd) {
            return grab_io_eeprom_access(bd->io, s.offset, s.mode, data.data(), s.length, !s.write);
        });
        EXPECT_EQ(r, s.result);
        m->eeprom().dump(after, 0, 256);
        EXPECT_EQ(m->eepromBusWrites() != writes, s.busWrites);
        if (!s.busWrites) {
            EXPECT_EQ(memcmp(before, after, 256), 0) << "the memory changed";
        }
        if (r != 0) continue;
        for (uint32_t i = 0; i < s.length; i++) {
            const int logical = s.offset + int(i);
            const bool gap = s.mode != 1 && logical >= userEnd && logical < 216;
            const int raw = s.mode == 1 || logical >= 216 ? logical : 56 + logical;
            EXPECT_EQ(data[i], gap ? 0xFF : after[raw]) << "byte " << i;
        }
    }
    EXPECT_LE(m->eepromLargestWrite(), 7u);
    EXPECT_FALSE(m->eepromCrossedPage());
}

TEST(Gn4124TwoWire, AnUnansweredAddressFailsAfterOneRetryOfAWrite)
{
    zet_board* b = DriverBoard(QUENSA);
    SimGn4124Board* m = Model(QUENSA);
    struct Row {
        const char* what;
        int (*op)(zet_board*);
        int result;
        uint32_t attempts;  // transfers the address saw
    } rows[] = {
        {"a byte write", [](zet_board* bd) { return gn4124_i2c_writeb(bd, 0x21, 3, 0x55); }, -ZET_EIO, 2},
        {"a block write", [](zet_board* bd) {
             const uint8_t bytes[3] = {1, 2, 3};
             return gn4124_i2c_write(bd, 0x21, 3, bytes, 3);
         }, -ZET_EIO, 2},
        {"a read", [](zet_board* bd) {
             uint8_t byte;
             return gn4124_i2c_read(bd, 0x21, 3, &byte, 1);
         }, -ZET_EIO, 1},
        {"a read of the FPGA's register", [](zet_board* bd) { return gn4124_i2c_readb(bd, 0x60 | 0x80, 0xF4) & 1; }, 1,
         0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const uint32_t before = m->busNacks();
        EXPECT_EQ(OnGate(b, r.op), r.result);
        EXPECT_EQ(m->busNacks() - before, r.attempts);
    }
}

TEST(Gn4124Eeprom, WindowsNeedAScannedStart)
{
    zet_board board{};
    gn4124_board ext{};
    board.ext = &ext;
    uint8_t byte = 0;
    for (int16_t start : {0, 216, 300}) {
        ext.eeprom_user_start = start;
        EXPECT_EQ(gn4124_eeprom_access(&board, 0, 0, &byte, 1, 1), -ZET_EFAULT) << start;
    }
}

// ---------------------------------------------------------------------------
// Frames through the device nodes

struct GrabRow {
    const char* name;
    int board;
    bool dvi;          // the Tormel board's DVI input carries the source
    const char* mode;  // the source's DMT mode
    int sync;          // how the analog source carries its syncs (SIM_SYNC_...)
    uint32_t format;
    uint32_t fpgaFormat;  // the picture the caller should get, as the source renders it
    zet_rect crop;
    uint32_t width, height, vfreq;  // the mode the grab reports (vfreq within 0.5 Hz)
};
void PrintTo(const GrabRow& r, std::ostream* os) { *os << r.name; }

class Frames : public ::testing::TestWithParam<GrabRow> {};

void SetSources(const GrabRow& r)
{
    Model(r.board)->setVgaSource(r.dvi ? nullptr : SimDmt_Find(r.mode), r.sync);
    Model(r.board)->setDviSource(r.dvi ? SimDmt_Find(r.mode) : nullptr);
}

// The source changed: the grabber measures again (a grab alone measures
// only when the measurement is due).
void Detect(ZetHandle* h)
{
    ioctl_videomode mode{};
    zet_detect_videomode(h, &mode);
}

// The Tormel board with its 1024x768 VGA source and no DVI one: its VGA/DVI
// node, opened, with the source measured.
Handle OpenTormelOnVga()
{
    SimTormelBoard* m = TormelModel();
    m->setVgaSource(SimDmt_Find("1024x768@60"));
    m->setDviSource(nullptr);
    Handle h = OpenVideo(TORMEL);
    if (h) Detect(h);
    return h;
}

// What the VGA/DVI grabber's last measurement found, and the sync-included
// flag of the front-end that made it.
struct Measured {
    uint32_t type;
    uint32_t signalFlags;
    bool syncIncluded;
    uint32_t capFlags;
    uint32_t height;
    uint32_t vfreq;  // mHz
};
Measured Measurement(int board)
{
    grabber* g = VgaDvi(board);
    KernRecursiveLock_Lock(g->lock);
    const vgrabber* v = vgrabber_of(g);
    const int current = adc_switch_get_current_index(v->frontend);
    const adc* front = current < 0 ? v->frontend : adc_switch_get_at(v->frontend, current);
    const Measured m{v->params.mode.Type, v->params.signal_flags, front && front->sync_included != 0,
                     v->params.cap_flags, v->params.height, v->params.vfreq};
    KernRecursiveLock_Unlock(g->lock);
    return m;
}

TEST_P(Frames, ArriveByteExactWithTheSourcesMode)
{
    const GrabRow& r = GetParam();
    ASSERT_NE(DriverBoard(r.board), nullptr);
    Handle h = OpenVideo(r.board);
    ASSERT_NE(h, nullptr);
    // No source first: the measurement forgets the last row's mode (the same
    // mode with its syncs carried another way would keep its set-up).
    Model(r.board)->setVgaSource(nullptr);
    Model(r.board)->setDviSource(nullptr);
    Detect(h);
    SetSources(r);
    Detect(h);
    std::vector<uint8_t> buffer(r.width * r.height * 4);
    // The whole picture first: its window's origin is where crops count from.
    ioctl_grabframe2_64 full = Grab(h, buffer, 0x18, {0, 0, 0, 0});
    ASSERT_EQ(full.result, ZET_FRAME_OK);
    const SimGn4124Board::Window origin = Model(r.board)->window();
    const ioctl_grabframe2_64 g = Grab(h, buffer, r.format, r.crop);
    h.reset();
    ASSERT_EQ(g.result, ZET_FRAME_OK);
    EXPECT_EQ(g.mode.width, r.width);
    EXPECT_EQ(g.mode.height, r.height);
    EXPECT_NEAR(double(g.mode.vfreq), double(r.vfreq), 500.0);
    const uint32_t w = r.crop.width ? uint32_t(r.crop.width) : r.width;
    const uint32_t hh = r.crop.height ? uint32_t(r.crop.height) : r.height;
    const SimGn4124Board::Window win = Model(r.board)->window();
    EXPECT_EQ(win.width, w);
    EXPECT_EQ(win.height, hh);
    EXPECT_EQ(win.x - origin.x, uint32_t(r.crop.x));
    EXPECT_EQ(win.y - origin.y, uint32_t(r.crop.y));
    // The measurement as the syncs came: the polarities of the mode, the
    // sync class's signal bits, and a picture that starts a sync width later
    // when the sync is part of the line (sync on green).
    const SimDmtMode* source = SimDmt_Find(r.mode);
    const Measured measured = Measurement(r.board);
    EXPECT_EQ(measured.type & (VESA_MODE_HSYNC_POS | VESA_MODE_VSYNC_POS),
              (r.dvi || source->hPositive ? VESA_MODE_HSYNC_POS : 0u) |
                  (r.dvi || source->vPositive ? VESA_MODE_VSYNC_POS : 0u));
    if (!r.dvi) {
        const uint32_t classBits = r.sync == SIM_SYNC_COMPOSITE ? 0x04 : r.sync == SIM_SYNC_ON_GREEN ? 0x20 : 0;
        EXPECT_EQ(measured.signalFlags & 0x24, classBits);
        EXPECT_EQ(measured.syncIncluded, r.sync == SIM_SYNC_ON_GREEN);
        // The digitiser's sync input set-up (register 0x05 but its colour
        // space bit) for the class; a vertical sync alone changes nothing.
        static constexpr uint8_t kSyncSetup[4] = {0x00, 0x18, 0x08, 0x08};
        if (r.sync != SIM_SYNC_VERTICAL_ONLY) {
            EXPECT_EQ(Model(r.board)->isl().get(0x05) & ~0x04, kSyncSetup[r.sync]);
        }
    }
    if (!r.dvi && r.board == TORMEL) {
        // The digitiser's horizontal sync offset (4 samples) and the back
        // porch. (The Quensa board's automatic adjustment moves its start
        // to where it finds the picture.)
        EXPECT_EQ(origin.x, 4u + source->hBack + (r.sync == SIM_SYNC_ON_GREEN ? source->hSync : 0u));
    }
    const std::vector<uint8_t> expected = SimPicture_Render(r.fpgaFormat, win.x, win.y, w, hh, true);
    ASSERT_EQ(g.image_len, expected.size());
    EXPECT_EQ(memcmp(buffer.data(), expected.data(), expected.size()), 0) << "the picture differs";
}

constexpr zet_rect kWhole{0, 0, 0, 0};
const GrabRow kFrames[] = {
    {"TormelVgaRgb24", TORMEL, false, "1024x768@60", SIM_SYNC_SEPARATE, 0x18, SIM_FPGA_RGB24, kWhole, 1024, 768, 60004},
    {"TormelVgaYuy2", TORMEL, false, "1024x768@60", SIM_SYNC_SEPARATE, 0x100, SIM_FPGA_YUY2, kWhole, 1024, 768, 60004},
    {"TormelVgaYv12", TORMEL, false, "1024x768@60", SIM_SYNC_SEPARATE, 0x200, SIM_FPGA_YV12, kWhole, 1024, 768, 60004},
    {"TormelVgaYv12Cropped", TORMEL, false, "800x600@60", SIM_SYNC_SEPARATE, 0x200, SIM_FPGA_YV12, {64, 32, 320, 200},
     800, 600, 60317},
    {"TormelVgaI420Cropped", TORMEL, false, "800x600@60", SIM_SYNC_SEPARATE, 0xA00, SIM_FPGA_I420, {64, 32, 320, 200},
     800, 600, 60317},
    // Planes padded to 8 bytes outgrow the picture rounded to 8 bytes.
    {"TormelVgaYv12NarrowStrip", TORMEL, false, "1024x768@60",
     SIM_SYNC_SEPARATE, 0x200, SIM_FPGA_YV12, {16, 8, 124, 22}, 1024, 768, 60004},
    {"TormelVgaI420NarrowStrip", TORMEL, false, "1024x768@60",
     SIM_SYNC_SEPARATE, 0xA00, SIM_FPGA_I420, {16, 8, 124, 22}, 1024, 768, 60004},
    {"TormelVgaYv12SmallWindow", TORMEL, false, "1024x768@60",
     SIM_SYNC_SEPARATE, 0x200, SIM_FPGA_YV12, {40, 20, 140, 78}, 1024, 768, 60004},
    {"TormelVgaI420SmallWindow", TORMEL, false, "1024x768@60",
     SIM_SYNC_SEPARATE, 0xA00, SIM_FPGA_I420, {40, 20, 140, 78}, 1024, 768, 60004},
    {"TormelDviRgb24", TORMEL, true, "1280x720@60", SIM_SYNC_SEPARATE, 0x18, SIM_FPGA_RGB24, kWhole, 1280, 720, 60000},
    {"TormelDviYuy2Cropped", TORMEL, true, "1280x720@60", SIM_SYNC_SEPARATE, 0x100, SIM_FPGA_YUY2, {128, 16, 640, 360},
     1280, 720, 60000},
    {"TormelDviYv12", TORMEL, true, "1280x720@60", SIM_SYNC_SEPARATE, 0x200, SIM_FPGA_YV12, kWhole, 1280, 720, 60000},
    {"QuensaRgb24", QUENSA, false, "1280x1024@60", SIM_SYNC_SEPARATE, 0x18, SIM_FPGA_RGB24, kWhole, 1280, 1024, 60020},
    {"QuensaYuy2", QUENSA, false, "1280x1024@60", SIM_SYNC_SEPARATE, 0x100, SIM_FPGA_YUY2, kWhole, 1280, 1024, 60020},
    {"QuensaYv12ThroughYuy2", QUENSA, false, "1024x768@60", SIM_SYNC_SEPARATE, 0x200, SIM_FPGA_YV12, kWhole,
     1024, 768, 60004},
    {"QuensaYv12Cropped", QUENSA, false, "1024x768@60", SIM_SYNC_SEPARATE, 0x200, SIM_FPGA_YV12, {32, 8, 512, 384},
     1024, 768, 60004},
    {"TormelDviDualLink", TORMEL, true, "1920x1200@60", SIM_SYNC_SEPARATE, 0x18, SIM_FPGA_RGB24, kWhole,
     1920, 1200, 59885},
    {"TormelStdDvi1080", TORMEL_STD, true, "1920x1080@60", SIM_SYNC_SEPARATE, 0x100, SIM_FPGA_YUY2, kWhole,
     1920, 1080, 60000},
    // The other ways an analog source carries its syncs.
    {"TormelVgaHorizontalCompositeSync", TORMEL, false, "800x600@60", SIM_SYNC_HCOMPOSITE, 0x100, SIM_FPGA_YUY2, kWhole,
     800, 600, 60317},
    {"TormelVgaCompositeSync", TORMEL, false, "1024x768@60", SIM_SYNC_COMPOSITE, 0x18, SIM_FPGA_RGB24, kWhole,
     1024, 768, 60004},
    {"TormelVgaSyncOnGreen", TORMEL, false, "1024x768@60", SIM_SYNC_ON_GREEN, 0x18, SIM_FPGA_RGB24, kWhole,
     1024, 768, 60004},
    {"TormelVgaVerticalSyncOnly", TORMEL, false, "800x600@60", SIM_SYNC_VERTICAL_ONLY, 0x18, SIM_FPGA_RGB24, kWhole,
     800, 600, 60317},
    {"QuensaSyncOnGreen", QUENSA, false, "1280x1024@60", SIM_SYNC_ON_GREEN, 0x18, SIM_FPGA_RGB24, kWhole,
     1280, 1024, 60020},
    {"QuensaCompositeSync", QUENSA, false, "1280x1024@60", SIM_SYNC_COMPOSITE, 0x100, SIM_FPGA_YUY2, kWhole,
     1280, 1024, 60020},
    // Syncs of opposite polarities (negative horizontal, positive vertical),
    // each read from its own bit of the FPGA's line word.
    {"TormelVgaCompositeSyncMixedPolarities", TORMEL, false, "1280x768@60", SIM_SYNC_COMPOSITE, 0x18, SIM_FPGA_RGB24,
     kWhole, 1280, 768, 59870},
    {"TormelVgaSyncOnGreenMixedPolarities", TORMEL, false, "1280x768@60", SIM_SYNC_ON_GREEN, 0x18, SIM_FPGA_RGB24,
     kWhole, 1280, 768, 59870},
};

INSTANTIATE_TEST_SUITE_P(Gn4124, Frames, ::testing::ValuesIn(kFrames), test_names::ByName());

// Sync on green of an interlaced raster: the FPGA's line counter also counts
// the equalising pulses and serrations of every field (three sync widths),
// which the measurement takes off before it matches; the early sync edge
// makes it interlaced.
TEST(Gn4124FrontEnds, SyncOnGreenOfAnInterlacedRasterLosesThreeSyncWidths)
{
    SimTormelBoard* m = TormelModel();
    m->setDviSource(nullptr);
    m->setVgaSource(SimDmt_Find("1920x1080i@60"), SIM_SYNC_ON_GREEN);
    Handle h = OpenVideo(TORMEL);
    ASSERT_NE(h, nullptr);
    ioctl_videomode mode{};
    for (int i = 0; i < 4 && mode.height != 1080; i++) zet_detect_videomode(h, &mode);
    h.reset();
    EXPECT_EQ(mode.width, 1920);
    EXPECT_EQ(mode.height, 1080);
    const Measured measured = Measurement(TORMEL);
    EXPECT_NE(measured.type & VESA_MODE_INTERLACED, 0u);
    // 987 reference clocks a line: the field's 562 lines give 60.0 Hz; one
    // sync width (5 lines) more or less moves it by some 500 mHz.
    EXPECT_NEAR(double(measured.vfreq), 60000.0, 200.0) << "the line count lost another number of sync widths";
    EXPECT_EQ(measured.capFlags & 0x08, 0x08u);
    EXPECT_EQ(measured.signalFlags & 0x24, 0x20u);
    EXPECT_TRUE(measured.syncIncluded);
    m->setVgaSource(SimDmt_Find("1024x768@60"));
}

// A DVI source beyond one link's clock: the receiver shows both links, the
// rate counts twice the one link's, the mode is marked dual-link and stays
// capturable (the grabber can select the links), and the FPGA captures both
// links. (The frame table grabs it.)
TEST(Gn4124Tormel, ADualLinkDviSourceIsMeasuredOnBothLinks)
{
    SimTormelBoard* m = TormelModel();
    m->setVgaSource(nullptr);
    m->setDviSource(SimDmt_Find("1920x1200@60"));
    Handle h = OpenVideo(TORMEL);
    ASSERT_NE(h, nullptr);
    Measured measured{};
    for (int i = 0; i < 6 && measured.height != 1200; i++) {
        Detect(h);
        measured = Measurement(TORMEL);
    }
    h.reset();
    EXPECT_EQ(measured.height, 1200u);
    EXPECT_NEAR(double(measured.vfreq), 59885.0, 500.0);
    EXPECT_NE(measured.type & VESA_MODE_DUAL_LINK, 0u);
    EXPECT_NE(measured.type & VESA_MODE_SUPPORTED, 0u);
    EXPECT_EQ(m->fpgaRegister(199), 0) << "the capture was not set to both links";
    m->setDviSource(nullptr);
    m->setVgaSource(SimDmt_Find("1024x768@60"));
}

// The DVI receiver's link selection: automatic follows the links the
// receiver sees, 1 and 2 force one or both, anything else leaves the FPGA.
TEST(Gn4124FrontEnds, DviLinkSelectionSetsTheCapturedLinks)
{
    SimTormelBoard* m = TormelModel();
    m->setVgaSource(nullptr);
    zet_board* b = DriverBoard(TORMEL);
    adc* dvi = adc_switch_get_at(Video(TORMEL)->frontend, 0);
    ASSERT_NE(dvi, nullptr);
    struct Row {
        const char* what;
        const char* source;
        uint8_t selection;
        int answer;    // of the link mode
        int register199;  // -1: untouched
    } rows[] = {{"automatic on one link", "1280x720@60", 0, 1, 2},
                {"automatic on two links", "1920x1200@60", 0, 1, 0},
                {"one link forced on two", "1920x1200@60", 1, 1, 2},
                {"two links forced on one", "1280x720@60", 2, 1, 0},
                {"an unknown selection", "1280x720@60", 3, 0, -1}};
    for (const Row& r : rows) {
        m->setDviSource(SimDmt_Find(r.source));
        int answer = 0;
        OnGate(b, [&](zet_board* board) {
            fpga_writeb(board, 199, 0x55);
            const ioctl_vgaparams none{};  // no block: the link mode alone
            SiI7181_io_setparameters(dvi->io, &none, &r.selection, 1);
            answer = SiI7181_setDviLinkMode(dvi->io);
            return 0;
        });
        EXPECT_EQ(answer, r.answer) << r.what;
        EXPECT_EQ(m->fpgaRegister(199), r.register199 < 0 ? 0x55 : r.register199) << r.what;
    }
    OnGate(b, [&](zet_board*) {
        const uint8_t automatic = 0;
        const ioctl_vgaparams none{};
        return SiI7181_io_setparameters(dvi->io, &none, &automatic, 1);
    });
    m->setDviSource(nullptr);
    m->setVgaSource(SimDmt_Find("1024x768@60"));
}

// The extended grab through the node: the whole picture lands at the
// target rectangle, with the target image's stride; the rest of the image
// is the client's.
TEST(Gn4124Tormel, AnExtendedGrabPlacesThePictureInTheTargetImage)
{
    SimTormelBoard* m = TormelModel();
    Handle h = OpenTormelOnVga();
    ASSERT_NE(h, nullptr);
    constexpr int W = 1200, H = 900, X = 100, Y = 50;
    std::vector<uint8_t> image(size_t(W) * H * 3, 0xEE);
    ioctl_grabframe3_64 r{};
    r.buffer = uint64_t(uintptr_t(image.data()));
    r.buffer_len = uint32_t(image.size());
    r.width = W;
    r.height = H;
    r.format = ZetFormat_BGR24;
    r.target = {X, Y, 1024, 768};
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_GRABFRAME3_64, &r), 0);
    h.reset();
    ASSERT_EQ(r.result, ZET_FRAME_OK);
    EXPECT_EQ(r.image_len, uint32_t(image.size()));
    const SimGn4124Board::Window win = m->window();
    const std::vector<uint8_t> picture = SimPicture_Render(SIM_FPGA_BGR24, win.x, win.y, 1024, 768, true);
    std::vector<uint8_t> expected(image.size(), 0xEE);
    for (int row = 0; row < 768; row++)
        memcpy(&expected[(size_t(Y + row) * W + X) * 3], &picture[size_t(row) * 1024 * 3], 1024 * 3);
    EXPECT_TRUE(image == expected) << "the picture is not at the target rectangle";
}

// A buffer of exactly the packed 4:2:0 picture, on a page: the padded
// planes the board sends are longer, and the picture still arrives whole.
TEST(Gn4124Tormel, APlanarFrameFillsABufferOfExactlyItsSize)
{
    SimTormelBoard* m = TormelModel();
    Handle h = OpenTormelOnVga();
    ASSERT_NE(h, nullptr);
    constexpr uint32_t kBytes = 124 * 22 * 3 / 2;  // 4,092
    for (const uint32_t format : {uint32_t(ZetFormat_YV12), uint32_t(ZetFormat_I420)}) {
        SCOPED_TRACE(format);
        Aligned page(static_cast<uint8_t*>(aligned_alloc(4096, 4096)));
        ASSERT_NE(page, nullptr);
        memset(page, 0xEE, 4096);
        ioctl_grabframe2_64 r{};
        r.buffer = uint64_t(uintptr_t(page.get()));
        r.buffer_len = kBytes;
        r.format = format;
        r.crop = {16, 8, 124, 22};
        EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_GRABFRAME2_64, &r), 0);
        EXPECT_EQ(r.result, ZET_FRAME_OK);
        EXPECT_EQ(r.image_len, kBytes);
        const SimGn4124Board::Window win = m->window();
        const std::vector<uint8_t> expected = SimPicture_Render(
            format == ZetFormat_YV12 ? SIM_FPGA_YV12 : SIM_FPGA_I420, win.x, win.y, 124, 22, true);
        ASSERT_EQ(expected.size(), kBytes);
        EXPECT_EQ(memcmp(page, expected.data(), kBytes), 0) << "the picture differs";
        EXPECT_EQ(page[kBytes], 0xEE) << "written past the buffer";
        page.reset();
    }
    h.reset();
}

TEST(Gn4124Quensa, AFrameOf653PagesMovesInTwoPasses)
{
    Model(QUENSA)->setVgaSource(SimDmt_Find("1280x1024@60"));
    Handle h = OpenVideo(QUENSA);
    ASSERT_NE(h, nullptr);
    Detect(h);
    std::vector<uint8_t> buffer(1024 * 870 * 3);  // 652.5 pages
    const ioctl_grabframe2_64 g = Grab(h, buffer, 0x18, {0, 0, 1024, 870});
    h.reset();
    ASSERT_EQ(g.result, ZET_FRAME_OK);
    const std::vector<uint32_t> passes = QuensaModel()->passEntries();
    ASSERT_GE(passes.size(), 2u);
    EXPECT_EQ(passes[passes.size() - 2], 652u);
    EXPECT_EQ(passes.back(), 1u);
    const SimGn4124Board::Window win = Model(QUENSA)->window();
    const std::vector<uint8_t> expected = SimPicture_Render(SIM_FPGA_RGB24, win.x, win.y, 1024, 870, true);
    ASSERT_EQ(g.image_len, expected.size());
    EXPECT_EQ(memcmp(buffer.data(), expected.data(), expected.size()), 0);
}

TEST(Gn4124Tormel, ImageReadsAlternateTheDdrBuffersFromAAfterEachFormat)
{
    SimTormelBoard* m = TormelModel();
    Handle h = OpenTormelOnVga();
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> buffer(1024 * 768 * 3);
    Grab(h, buffer, 0x100, kWhole);
    const size_t before = m->ddrHistory().size();
    for (int i = 0; i < 3; i++) EXPECT_EQ(Grab(h, buffer, 0x18, kWhole).result, ZET_FRAME_OK);
    h.reset();
    const std::vector<uint32_t> history = m->ddrHistory();
    ASSERT_EQ(history.size(), before + 3);
    EXPECT_EQ(history[before], 0u);
    EXPECT_EQ(history[before + 1], 0x2000000u);
    EXPECT_EQ(history[before + 2], 0u);
}

TEST(Gn4124Tormel, ACompositeFrameGrabsThroughTheSVideoNode)
{
    SimTormelBoard* m = TormelModel();
    const grabber* video = DriverBoard(TORMEL)->video[0];
    ASSERT_NE(video, nullptr);
    EXPECT_STREQ(video->name, "video");
    Handle h = OpenGrabber(video);
    ASSERT_NE(h, nullptr);
    struct Standard {
        uint32_t code, width, height, vfreq;
    };
    for (const Standard s : {Standard{3, 720, 576, 50000}, Standard{9, 720, 480, 59940}}) {
        SCOPED_TRACE(s.code);
        m->tvp().setStandard(s.code);
        Detect(h);
        std::vector<uint8_t> buffer(720 * 576 * 2);
        const ioctl_grabframe2_64 g = Grab(h, buffer, 0x100, kWhole);
        ASSERT_EQ(g.result, ZET_FRAME_OK);
        EXPECT_EQ(g.mode.width, s.width);
        EXPECT_EQ(g.mode.height, s.height);
        EXPECT_NEAR(double(g.mode.vfreq), double(s.vfreq), 500.0);
        EXPECT_EQ(m->fpgaRegister(0xC3) & 1, 1) << "the S-Video input is not selected";
        const uint32_t from = m->ddrHistory().back();
        EXPECT_TRUE(from == 0x4000000 || from == 0x6000000) << std::hex << from;
        ASSERT_EQ(g.image_len, s.width * s.height * 2);
        if (s.code != 3) continue;
        // The board sends the two fields one after the other; the picture
        // weaves them.
        const SimGn4124Board::Window win = m->window();
        ASSERT_EQ(win.height, s.height);
        const std::vector<uint8_t> sent = SimPicture_Render(SIM_FPGA_YUY2, win.x, win.y, s.width, s.height, true);
        const size_t line = s.width * 2;
        for (uint32_t y = 0; y < s.height; y++) {
            const uint32_t src = y / 2 + (y & 1) * s.height / 2;
            ASSERT_EQ(memcmp(&buffer[y * line], &sent[src * line], line), 0) << "line " << y;
        }
    }
    m->tvp().setStandard(3);
    h.reset();
}

TEST(Gn4124Tormel, SwitchingBetweenVgaAndDviReprogramsTheFormat)
{
    SimTormelBoard* m = TormelModel();
    Handle h = OpenVideo(TORMEL);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> buffer(1280 * 1024 * 3);
    m->setVgaSource(SimDmt_Find("1024x768@60"));
    m->setDviSource(nullptr);
    Detect(h);
    ASSERT_EQ(Grab(h, buffer, 0x18, kWhole).result, ZET_FRAME_OK);
    Grab(h, buffer, 0x18, kWhole);
    EXPECT_EQ(m->fpgaRegister(0xC3) & 5, 0);
    const uint32_t formatWrites = m->fpgaWrites(0xC0);
    // The VGA source goes away and a DVI one comes: the switch finds it.
    m->setVgaSource(nullptr);
    m->setDviSource(SimDmt_Find("1280x720@60"));
    ioctl_grabframe2_64 g{};
    for (int i = 0; i < 4 && (i == 0 || g.result != ZET_FRAME_OK); i++) {
        Detect(h);
        g = Grab(h, buffer, 0x18, kWhole);
    }
    ASSERT_EQ(g.result, ZET_FRAME_OK);
    EXPECT_EQ(g.mode.width, 1280u);
    EXPECT_EQ(m->fpgaRegister(0xC3) & 5, 4);
    EXPECT_GT(m->fpgaWrites(0xC0), formatWrites) << "the format register was not written again";
    // Selecting the input already chosen writes nothing.
    adc* dvi = adc_switch_get_at(Video(TORMEL)->frontend, 0);
    const uint32_t selects = m->fpgaWrites(0xC3);
    EXPECT_EQ(tormel_adc_select_dvi(dvi), 1);
    EXPECT_EQ(m->fpgaWrites(0xC3), selects);
    h.reset();
}

// A board reset loads the FPGA again, which forgets its capture format and
// window: the next grab measures and programs them anew and delivers the
// source's picture as before.
TEST(Gn4124Tormel, AfterABoardResetTheNextGrabProgramsTheFpgaAgain)
{
    SimTormelBoard* m = TormelModel();
    Handle h = OpenTormelOnVga();
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> buffer(1024 * 768 * 2);
    ASSERT_EQ(Grab(h, buffer, 0x100, kWhole).result, ZET_FRAME_OK);
    const uint32_t loaded = m->imagesLoaded();
    EXPECT_EQ(OnGate(DriverBoard(TORMEL), [](zet_board* b) { return grab_io_fpga_autoload(b->io); }), 0);
    EXPECT_EQ(m->imagesLoaded(), loaded + 1);
    EXPECT_EQ(m->window().format, 0u) << "the model's FPGA kept its format over the reload";
    const uint32_t formatWrites = m->fpgaWrites(0xC0);
    const ioctl_grabframe2_64 g = Grab(h, buffer, 0x100, kWhole);
    h.reset();
    ASSERT_EQ(g.result, ZET_FRAME_OK);
    EXPECT_GT(m->fpgaWrites(0xC0), formatWrites) << "the format register was not written again";
    const SimGn4124Board::Window win = m->window();
    EXPECT_EQ(win.format, uint32_t(SIM_FPGA_YUY2));
    EXPECT_EQ(win.width, 1024u);
    EXPECT_EQ(win.height, 768u);
    const std::vector<uint8_t> expected = SimPicture_Render(SIM_FPGA_YUY2, win.x, win.y, 1024, 768, true);
    ASSERT_EQ(g.image_len, expected.size());
    EXPECT_EQ(memcmp(buffer.data(), expected.data(), expected.size()), 0) << "the picture differs";
}

TEST(Gn4124Edid, TheBridgeIsOnOnlyForTheAccess)
{
    for (int board : {TORMEL, QUENSA}) {
        SCOPED_TRACE(board);
        SimGn4124Board* m = Model(board);
        uint8_t edid[128];
        for (int i = 0; i < 128; i++) edid[i] = uint8_t(i * 3 + board);
        m->edid(0).load(edid, 0, sizeof edid);
        uint8_t got[128] = {};
        EXPECT_EQ(vgrabber_get_EDID(Video(board), got, sizeof got), int(sizeof got));
        EXPECT_EQ(memcmp(got, edid, sizeof edid), 0);
        EXPECT_FALSE(m->edidBridgeEnabled());
    }
}

TEST(Gn4124Tormel, AWaiterWakesWhenTheInputsImageArrives)
{
    SimTormelBoard* m = TormelModel();
    m->setVgaSource(nullptr);
    m->setDviSource(nullptr);
    zet_board* b = DriverBoard(TORMEL);
    auto* f = static_cast<tormel_fpga*>(gn4124_ext(b)->fpga);
    vgrabber* g = Video(TORMEL);
    Waiter w;
    OnGate(b, [&](zet_board*) {
        w.reset(tormel_fpga_image_wait(f, g));
        return 0;
    });
    ASSERT_NE(w, nullptr);
    {
        ShortGrace nothingComes;
        EXPECT_EQ(w->ops->wait(w, 1), -ZET_ETIMEDOUT);
    }
    // Whichever input the switch has chosen now carries a picture.
    m->setDviSource(SimDmt_Find("1024x768@60"));
    m->setVgaSource(SimDmt_Find("1024x768@60"));
    int r = -1;
    for (int i = 0; i < 50 && r != 0; i++) r = w->ops->wait(w, 1);
    EXPECT_EQ(r, 0) << "the data interrupt did not wake the waiter";
}

// An audio channel's waiter waits for that channel's data bit of the status
// word: a picture of the S-Video input (its own bit) does not wake it, the
// channel's pages do.
TEST(Gn4124Tormel, AnAudioWaiterWakesForItsChannelsPagesNotForAPicture)
{
    SimTormelBoard* m = TormelModel();
    m->setVgaSource(nullptr);
    m->setDviSource(nullptr);
    m->tvp().setStandard(3);
    zet_board* b = DriverBoard(TORMEL);
    auto* f = static_cast<tormel_fpga*>(gn4124_ext(b)->fpga);
    gn4124_agrabber a{};
    a.a.head.board = b;
    Waiter w;
    OnGate(b, [&](zet_board*) {
        tormel_fpga_audio_reset(f, &a.a);
        gn4124_audio_counter_set(&a.a, 0);
        w.reset(tormel_fpga_audio_wait(f, &a.a));
        return 0;
    });
    ASSERT_NE(w, nullptr);
    {
        ShortGrace nothingComes;
        EXPECT_EQ(w->ops->wait(w, 1), -ZET_ETIMEDOUT) << "woken by the S-Video input's picture";
    }
    m->produceAudio(0, 1);
    EXPECT_EQ(w->ops->wait(w, 1000), 0) << "the channel's data interrupt did not wake the waiter";
    w.reset();
    m->setVgaSource(SimDmt_Find("1024x768@60"));
}

TEST(Gn4124Tormel, AWaiterFreedWhileTheHandlerSignalsItIsLetGoOnce)
{
    TormelModel()->tvp().setStandard(3);
    zet_board* b = DriverBoard(TORMEL);
    auto* f = static_cast<tormel_fpga*>(gn4124_ext(b)->fpga);
    // The S-Video input has data: each waiter is signalled at once and again
    // by the stop, which runs beside the waiter's free.
    for (int i = 0; i < 100; i++) {
        Waiter w;
        OnGate(b, [&](zet_board*) {
            w.reset(tormel_fpga_wait_for(f, 2));
            return 0;
        });
        ASSERT_NE(w, nullptr);
        std::thread stop([f] {
            KernSpinLock_Lock(f->lock);
            f->dma_active = 1;
            KernSpinLock_Unlock(f->lock);
            tormel_dma_stop(f);
        });
        EXPECT_EQ(w->ops->wait(w, 1), 0);
        w.reset();
        stop.join();
    }
}

TEST(Gn4124Tormel, ATransferWithoutItsCompletionEndsInAFailureAndAFreshFormat)
{
    SimTormelBoard* m = TormelModel();
    Handle h = OpenTormelOnVga();
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> whole(1024 * 768 * 3);
    ASSERT_EQ(Grab(h, whole, 0x18, kWhole).result, ZET_FRAME_OK);
    vgrabber* g = Video(TORMEL);
    const uint32_t size = 1024 * 768 * 3;
    Aligned memory(static_cast<uint8_t*>(aligned_alloc(4096, size)));
    m->dropNextCompletion();
    // The engine completes, the interrupt never comes: the wait times out
    // with the engine in status 0 and the transfer unfinished.
    {
        ShortGrace nothingComes;
        const int r = OnGate(DriverBoard(TORMEL), [&](zet_board*) {
            return gn4124_io_read_image(g, &g->params, 0x18, mem_ptr_kernel(memory), size);
        });
        EXPECT_EQ(r, -ZET_ENXIO);
    }
    EXPECT_EQ(g->fpga_format, -1) << "the format is programmed again at the next read";
    memory.reset();
    const uint32_t formatWrites = m->fpgaWrites(0xC0);
    EXPECT_EQ(Grab(h, whole, 0x18, kWhole).result, ZET_FRAME_OK);
    EXPECT_GT(m->fpgaWrites(0xC0), formatWrites);
    h.reset();
}

// ---------------------------------------------------------------------------
// Transfer edges

TEST(Gn4124Transfer, AnUnalignedTailStopsAtTheCallersCapacity)
{
    // The VGA board aligns lengths to 8 bytes: with a capacity that is not a
    // multiple of 8 the rounded tail would reach past the caller's buffer.
    Model(QUENSA)->setVgaSource(SimDmt_Find("1024x768@60"));
    Handle h = OpenVideo(QUENSA);
    ASSERT_NE(h, nullptr);
    Detect(h);
    std::vector<uint8_t> whole(1024 * 768 * 3);
    ASSERT_EQ(Grab(h, whole, 0x18, kWhole).result, ZET_FRAME_OK);
    h.reset();
    vgrabber* g = Video(QUENSA);
    const uint32_t capacity = 8997, guard = 64;
    Aligned memory(static_cast<uint8_t*>(aligned_alloc(4096, 16384)));
    memset(memory, 0xEE, 16384);
    const int r = grab_io_read_image_kernel(&g->head, &g->params, 0x18, memory, capacity);
    EXPECT_EQ(r, int(capacity));
    EXPECT_EQ(memcmp(memory, whole.data(), capacity), 0);
    for (uint32_t i = 0; i < guard; i++) EXPECT_EQ(memory[capacity + i], 0xEE) << "written past the capacity at " << i;
    memory.reset();
}

TEST(Gn4124Transfer, LengthsSplitIntoDirectPagesAndABouncedTail)
{
    struct Row {
        uint64_t bytes;
        uint32_t capacity, align, length, dma, tail;
    } rows[] = {
        {8192, 9000, 4096, 8192, 8192, 0},  // a multiple of the alignment: no bounce page
        {9000, 9000, 8, 9000, 9000, 0},     // aligned to 8: straight through
        {9000, 8997, 8, 8997, 8192, 808},   // capacity not a multiple of 8
        {5000, 9000, 4096, 8192, 8192, 0},  // rounded up to the alignment
        {100, 100, 8, 100, 0, 104},         // all of it through the bounce page
    };
    for (const Row& row : rows) {
        uint32_t length, dma, tail;
        gn4124_image_lengths(row.bytes, row.capacity, row.align, &length, &dma, &tail);
        EXPECT_EQ(length, row.length) << row.bytes << " " << row.capacity;
        EXPECT_EQ(dma, row.dma) << row.bytes << " " << row.capacity;
        EXPECT_EQ(tail, row.tail) << row.bytes << " " << row.capacity;
    }
}

TEST(Gn4124Transfer, PlanarFixUpPacksThePlanesAndNeverReadsPastTheResult)
{
    struct Row {
        uint32_t width, height;
        int32_t result;
    } rows[] = {
        {6, 2, 27},  // luma 12: planes at 16 and 24 move to 12 and 15
        {8, 2, 24},  // luma 16: already packed
        {2, 2, 6},   // luma 4: the first plane would start past the result
        {6, 2, 20},  // the second plane lies past the result: only the first moves
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.width) + "x" + std::to_string(row.height) + " " + std::to_string(row.result));
        const uint32_t y = row.width * row.height, c = y / 4;
        const uint32_t p1 = (y + 7) & ~7u, p2 = (c + p1 + 7) & ~7u;
        std::vector<uint8_t> image(size_t(row.result));
        for (size_t i = 0; i < image.size(); i++) image[i] = uint8_t(i);
        gn4124_io io{};
        gn4124_planar_fixup(&io.head, mem_ptr_kernel(image.data()), row.width, row.height, row.result);
        zetcom_free(io.scratch);
        for (uint32_t i = 0; i < y && i < image.size(); i++) EXPECT_EQ(image[i], uint8_t(i));
        for (uint32_t i = 0; p1 < uint32_t(row.result) && i < c && y + i < image.size(); i++)
            EXPECT_EQ(image[y + i], uint8_t(p1 + i));
        for (uint32_t i = 0; p2 < uint32_t(row.result) && i < c && p2 + i < uint32_t(row.result); i++)
            EXPECT_EQ(image[y + c + i], uint8_t(p2 + i));
    }
}

// A segment source over fixed segments that may run dry before its count.
struct FakeSegments {
    dma_buffer head;
    uint32_t given;
    uint32_t available;
};
int FakeMap(dma_buffer*) { return 1; }
void FakeReset(dma_buffer* b) { reinterpret_cast<FakeSegments*>(b)->given = 0; }
int FakeNext(dma_buffer* b, dma_sg_entry* e)
{
    auto* f = reinterpret_cast<FakeSegments*>(b);
    if (f->given >= f->available) return 0;
    *e = {0x100000000ull + 0x1000ull * f->given, 4096, nullptr};
    f->given++;
    return 1;
}
void FakeFree(dma_buffer*) {}
const dma_buffer_ops kFakeOps = {FakeMap, FakeReset, FakeNext, FakeFree};

TEST(Gn4124Tormel, TheChainDescribesEverySegmentOrNothing)
{
    zet_board* b = DriverBoard(TORMEL);
    auto* f = static_cast<tormel_fpga*>(gn4124_ext(b)->fpga);
    os_pci_bar* bar0 = gn4124_ext(b)->bar0;
    struct Row {
        uint32_t count, available;
        int32_t entries;
    } rows[] = {{1, 1, 1}, {3, 3, 3}, {200, 200, 200}, {3, 2, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.count) + " of " + std::to_string(row.available));
        // A stale first descriptor, as a previous frame left it.
        for (uint32_t w = 0; w < 7; w++) os_pci_writel(bar0, TORMEL_DMA_DESC + 4 * w, 0xDEAD0000u + w);
        FakeSegments segments{{&kFakeOps, row.available}, 0, row.available};
        gn4124_dma_source source{&gn4124_dma_proc, row.count, &segments.head, nullptr, 0, 0};
        gn4124_sg_out out{-1, 0};
        OnGate(b, [&](zet_board*) {
            gn4124_dma_reset(gn4124_dma_buffer(&source));
            tormel_dma_fill_sg_table(f, &source, &out);
            return 0;
        });
        EXPECT_EQ(out.entries, row.entries);
        EXPECT_EQ(out.bytes, uint32_t(row.entries) * 4096);
        uint32_t words[7];
        for (uint32_t w = 0; w < 7; w++) words[w] = os_pci_readl(bar0, TORMEL_DMA_DESC + 4 * w);
        if (row.entries == 0) {
            EXPECT_EQ(words[1], 0xDEAD0001u) << "registers written for a source that ran dry";
            continue;
        }
        EXPECT_EQ(words[1], 0u);
        EXPECT_EQ(words[2], 1u);
        EXPECT_EQ(words[3], 0x1000u);
        EXPECT_EQ(words[6], row.count > 1 ? 1u : 0u);
        if (row.count == 1) {
            EXPECT_EQ(words[4] | words[5], 0u);
        }
        ASSERT_NE(f->descriptors, nullptr);
        EXPECT_GE(f->descriptors->pages, (row.count - 1) * 32 / 4096 + 1);
        if (row.count > 1) {
            // The last host descriptor ends the chain.
            const auto* last = reinterpret_cast<const uint32_t*>(f->descriptors->kaddr + 32 * (row.count - 2));
            EXPECT_EQ(last[1], 0x1000u * (row.count - 1));
            EXPECT_EQ(last[4] | last[5] | last[6], 0u);
        }
    }
}

// ---------------------------------------------------------------------------
// Audio

TEST(Gn4124Tormel, AudioPagesReadyFollowTheCountersAndStopAtTheRingEnd)
{
    zet_board* b = DriverBoard(TORMEL);
    auto* f = static_cast<tormel_fpga*>(gn4124_ext(b)->fpga);
    SimTormelBoard* m = TormelModel();
    gn4124_agrabber a{};
    a.a.head.board = b;
    struct Row {
        uint32_t produced;  // the FPGA's 16-bit count
        uint16_t consumed;  // the driver's
        int ready;
    } rows[] = {{5, 5, 0}, {10, 4, 6}, {3, 65535, 1}, {300, 250, 6}, {300, 256, 44}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.produced) + " " + std::to_string(row.consumed));
        OnGate(b, [&](zet_board*) {
            tormel_fpga_audio_reset(f, &a.a);
            return 0;
        });
        m->produceAudio(0, row.produced);
        gn4124_audio_counter_set(&a.a, row.consumed);
        EXPECT_EQ(OnGate(b, [&](zet_board*) { return tormel_fpga_audio_pages_ready(f, &a.a); }), row.ready);
    }
}

TEST(Gn4124Tormel, AnAudioReadEndsAtTheRingEndAndAdvancesTheCounter)
{
    zet_board* b = DriverBoard(TORMEL);
    auto* f = static_cast<tormel_fpga*>(gn4124_ext(b)->fpga);
    SimTormelBoard* m = TormelModel();
    gn4124_agrabber a{};
    a.a.head.board = b;
    OnGate(b, [&](zet_board*) {
        tormel_fpga_audio_reset(f, &a.a);
        return 0;
    });
    m->produceAudio(0, 300);
    gn4124_audio_counter_set(&a.a, 250);
    testsupport::Owned<dma_memory, dma_memory_free> pages(dma_memory_alloc(b, 64, OS_DMA_FROM_DEVICE));
    ASSERT_NE(pages, nullptr);
    const uint32_t overruns = m->audioRingOverruns();
    const int r = OnGate(b, [&](zet_board*) { return gn4124_grab_audio(&a.a, pages->buffer); });
    EXPECT_EQ(r, 6 * 4096);
    EXPECT_EQ(m->audioRingOverruns(), overruns) << "read into the next channel's ring";
    EXPECT_EQ(gn4124_audio_counter(&a.a), 256);
    uint8_t expected[4096];
    for (uint32_t p = 0; p < 6; p++) {
        SimTormelBoard::AudioPage(0, 250 + p, expected);
        EXPECT_EQ(memcmp(pages->kaddr + 4096 * p, expected, 4096), 0) << "page " << p;
    }
}

// The analog audio grabber of the Tormel board, its capture memory's pages.
agrabber* TormelAudio() { return agrabber_of(DriverBoard(TORMEL)->audio[0]); }
uint32_t CapturePages()
{
    agrabber* a = TormelAudio();
    KernRecursiveLock_Lock(a->head.lock);
    const uint32_t pages = a->memory ? a->memory->pages : 0;
    KernRecursiveLock_Unlock(a->head.lock);
    return pages;
}

// Reads `captures` captures of `pages` pages each through the node, the
// model writing each capture's pages first, and compares them with the
// pages of the ring.
void ReadRingThroughTheNode(ZetHandle* h, uint32_t captures, uint32_t pages)
{
    SimTormelBoard* m = TormelModel();
    const size_t bytes = size_t(captures) * pages * 4096;
    std::vector<uint8_t> got(bytes);
    size_t at = 0, produced = 0;
    while (at < bytes) {
        if (produced <= at) {
            m->produceAudio(0, pages);
            produced += size_t(pages) * 4096;
        }
        const int64_t n = DevNode_Read(h->fd, got.data() + at, std::min<size_t>(bytes - at, 3000));
        ASSERT_GT(n, 0) << "at " << at;
        at += size_t(n);
    }
    std::vector<uint8_t> expected(bytes);
    for (uint32_t q = 0; q < captures * pages; q++) SimTormelBoard::AudioPage(0, q, &expected[size_t(q) * 4096]);
    size_t differ = 0;
    for (size_t i = 0; i < bytes; i++) differ += got[i] != expected[i];
    EXPECT_EQ(differ, 0u) << "bytes that are not the ring's";
}

// The analog audio through its node: half a second of sound a capture
// (192,000 bytes a second: 23 pages), read in pieces that straddle the
// captures, is the ring's pages in order.
TEST(Gn4124Tormel, AudioReadThroughTheNodeIsTheRingsPages)
{
    Handle h = OpenGrabber(DriverBoard(TORMEL)->audio[0]);
    ASSERT_NE(h, nullptr);
    ioctl_audio_format f{{2, 48000, 3}};
    ASSERT_EQ(zet_ioctl_result(h, HALCYX_IOC_AUDIO_START, &f), 0);
    ReadRingThroughTheNode(h, 3, 23);
    EXPECT_EQ(CapturePages(), 23u);
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_AUDIO_STOP, nullptr), 0);
    h.reset();
}

// A format of fewer than 8192 bytes a second (mono, 8 bits, 8,000 Hz) still
// captures 8 pages at a time. No codec of these boards offers it: the test
// puts it in place of the started one.
TEST(Gn4124Tormel, AudioOfFewerThanTwoPagesASecondCapturesEightPages)
{
    Handle h = OpenGrabber(DriverBoard(TORMEL)->audio[0]);
    ASSERT_NE(h, nullptr);
    ioctl_audio_format f{{2, 8000, 3}};
    ASSERT_EQ(zet_ioctl_result(h, HALCYX_IOC_AUDIO_START, &f), 0);
    agrabber* a = TormelAudio();
    KernRecursiveLock_Lock(a->head.lock);
    a->format = aformat{1, 8000, 1};
    KernRecursiveLock_Unlock(a->head.lock);
    ReadRingThroughTheNode(h, 2, 8);
    EXPECT_EQ(CapturePages(), 8u);
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_AUDIO_STOP, nullptr), 0);
    h.reset();
}

// ---------------------------------------------------------------------------
// Front-end pieces

TEST(Gn4124FrontEnds, SyncClassesFollowTheStatusRegisters)
{
    struct Row {
        uint8_t s1, s2;
        int cls;
    } rows[] = {{0x05, 0x00, 0}, {0x01, 0x00, 1}, {0x10, 0x00, 2}, {0x10, 0x10, 3}, {0x14, 0x00, 4}, {0x00, 0x10, 4}};
    for (const Row& r : rows) EXPECT_EQ(ISL98002_sync_class(r.s1, r.s2), r.cls) << int(r.s1) << " " << int(r.s2);
}

TEST(Gn4124FrontEnds, DviStatisticsChangeOnlyWithAnotherSignal)
{
    uint8_t base[20];
    SimDmt_DviRecord(SimDmt_Find("1024x768@60"), 2, base);
    base[14] = 10;  // W7
    base[16] = 20;  // W8
    struct Row {
        const char* what;
        int word;
        int delta;  // added to the word; 0 swaps W7 and W8
        int changed;
    } rows[] = {{"W7 and W8 swapped", 7, 0, 0}, {"W0 off by 2", 0, 2, 0},  {"W0 off by 3", 0, 3, 1},
                {"W2 off by 1", 2, 1, 0},       {"W2 off by 2", 2, 2, 1},  {"W5 off by 1", 5, 1, 1}};
    for (const Row& r : rows) {
        uint8_t now[20];
        memcpy(now, base, sizeof now);
        if (r.delta == 0) {
            std::swap(now[14], now[16]);
            std::swap(now[15], now[17]);
        } else {
            const int v = (now[2 * r.word] | now[2 * r.word + 1] << 8) + r.delta;
            now[2 * r.word] = uint8_t(v);
            now[2 * r.word + 1] = uint8_t(v >> 8);
        }
        EXPECT_EQ(analogchip_dvi_stats_changed(base, now), r.changed) << r.what;
    }
}

// The analog digitiser's colour registers as the parameter push leaves them:
// gains 0x06-0x08 (red, green, blue) hold 255 - gain, offsets 0x09-0x0B hold
// the offset times 4 with bits 2-7 inverted; each trio is written only when
// its calibration bit is set. YCrCb keeps only green's gain and offset and
// fixed mid values on the other channels. Values worked out by hand; 0x5A
// marks a register the push must not write.
struct ColourRow {
    const char* name;
    bool ycrcb;
    uint8_t calib;
    uint8_t gains[3], offsets[3];
    uint8_t registers[6];  // 0x06 to 0x0B
};
void PrintTo(const ColourRow& r, std::ostream* os) { *os << r.name; }
class Gn4124Colour : public ::testing::TestWithParam<ColourRow> {};

TEST_P(Gn4124Colour, GainsAndOffsetsLandInTheDigitisersRegisters)
{
    const ColourRow& r = GetParam();
    SimGn4124Board* m = Model(QUENSA);
    m->setVgaSource(SimDmt_Find("1280x1024@60"));
    Handle h = OpenVideo(QUENSA);
    ASSERT_NE(h, nullptr);
    Detect(h);
    h.reset();
    vgrabber* g = Video(QUENSA);
    adc* isl = g->frontend;
    ASSERT_STREQ(isl->type->name, "ISL9800x");
    // The grabber's own block, with the colour under test.
    KernRecursiveLock_Lock(g->head.lock);
    const ioctl_vgaparams own = g->params;
    KernRecursiveLock_Unlock(g->head.lock);
    ASSERT_NE(own.hsplit, 0);
    ioctl_vgaparams block = own;
    gp_set_ycrgb(&block, r.ycrcb);
    block.calib_valid = r.calib;
    block.gain_r = r.gains[0];
    block.gain_g = r.gains[1];
    block.gain_b = r.gains[2];
    block.offset_r = r.offsets[0];
    block.offset_g = r.offsets[1];
    block.offset_b = r.offsets[2];
    for (uint8_t reg = 0x06; reg <= 0x0B; reg++) m->isl().set(reg, 0x5A);
    EXPECT_EQ(OnGate(DriverBoard(QUENSA), [&](zet_board*) { return adc_setparameters(isl, &block); }), 0);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(int(m->isl().get(uint8_t(0x06 + i))), int(r.registers[i])) << "register 0x0" << std::hex << 6 + i;
    // The grabber's own colour again.
    OnGate(DriverBoard(QUENSA), [&](zet_board*) { return adc_setparameters(isl, &own); });
}

INSTANTIATE_TEST_SUITE_P(
    Gn4124, Gn4124Colour,
    ::testing::Values(
        ColourRow{"GainsOnly", false, 1, {10, 20, 200}, {1, 16, 40}, {245, 235, 55, 0x5A, 0x5A, 0x5A}},
        ColourRow{"OffsetsOnly", false, 2, {10, 20, 200}, {1, 16, 40}, {0x5A, 0x5A, 0x5A, 0xF8, 0xBC, 0x5C}},
        ColourRow{"GainsAndOffsets", false, 3, {0, 128, 255}, {0, 31, 63}, {255, 127, 0, 0xFC, 0x80, 0x00}},
        ColourRow{"HalfGainsMidOffsets", false, 3, {170, 170, 170}, {31, 31, 31}, {85, 85, 85, 0x80, 0x80, 0x80}},
        ColourRow{"NoCalibration", false, 0, {10, 20, 200}, {1, 16, 40}, {0x5A, 0x5A, 0x5A, 0x5A, 0x5A, 0x5A}},
        ColourRow{"YCrCbKeepsGreen", true, 3, {10, 20, 200}, {1, 16, 40}, {0x55, 235, 0x55, 0x80, 0xBC, 0x80}},
        ColourRow{"YCrCbWithoutCalibration", true, 0, {10, 20, 200}, {2, 4, 8}, {0x55, 235, 0x55, 0x80, 0xEC, 0x80}}),
    test_names::ByName());

TEST(Gn4124FrontEnds, ZeroChipDataIsRefused)
{
    const uint32_t zeros[3] = {0, 0, 0};
    EXPECT_EQ(adc_ISL98001_io_create(nullptr, zeros, 0), nullptr);
    EXPECT_EQ(adc_SiI7181_io_create(nullptr, zeros), nullptr);
    adc_io io{};
    io.chip_data = zeros;
    ioctl_vgaparams p{};
    EXPECT_EQ(analogchip_setparameters_fpga(&io, &p, 0), -ZET_EINVAL);
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Configuration

TEST(Gn4124Config, BadBoardSettingsAreRefusedWithTheReason)
{
    struct Row {
        const char* lines;
        const char* reason;
    } rows[] = {
        {"Board.0.Model = \"tormel\"\nBoard.0.Vga = \"1024x767@60\"\n", "Vga must name a DMT mode"},
        {"Board.0.Model = \"tormel\"\nBoard.0.DeviceId = 0x3A00\n", "0x3B00 or 0x3B10"},
        {"Board.0.Model = \"quensa\"\nBoard.0.DeviceId = 0x3B10\n", "0x3A00 or 0x4000"},
        {"Board.0.Model = \"quensa\"\nBoard.0.BridgeRevision = 256\n", "BridgeRevision is out of range"},
        {"Board.0.Model = \"tormel\"\nBoard.0.Video = 16\n", "Video is out of range"},
        {"Board.0.Model = \"quensa\"\nBoard.0.Hdmi = \"none\"\n", "Hdmi"},
    };
    char dir[] = "/tmp/gn4124_config_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/quensa.conf";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.lines);
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(r.lines, f);
        fclose(f);
        char error[512] = {};
        QuensaHost* h = QuensaHost_Start(path.c_str(), dir, error, sizeof error);
        EXPECT_EQ(h, nullptr);
        QuensaHost_Stop(h);
        EXPECT_NE(strstr(error, r.reason), nullptr) << error;
    }
    (void)system((std::string("rm -rf '") + dir + "'").c_str());
}

}  // namespace
