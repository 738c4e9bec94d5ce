// Local grabber transport and PCIe boards: opening and classifying nodes,
// frame sizing, the default allocator and its pool, grabbing with retry after
// a mode change, streaming and closing from other threads, bulk
// configuration, and boards with their registry; against the scripted fake
// driver and the USB grabber stand-in.
#include "grabber/imbrex_board.h"
#include "grabber/imbrex_usb_internal.h"
#include "testsupport/poll.h"

#include "common/shared/tests/format_names.h"
#include "common/shared/zetcom_convert.h"
#include "common/shared/zetcom_crop.h"
#include "common/shared/zetcom_format.h"
#include "sim/fake_driver.h"
#include "sim/usb_standin.h"
#include "tobra/s_lib.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// A private node directory per test.
class NodeDir : public ::testing::Test {
protected:
    // The node directory is named in the environment before Imbrex_Init runs, so everything the
    // library starts for this test already finds it. TearDown goes the other way: the library is
    // stopped first, then the variable is cleared and the directory removed.
    void SetUp() override
    {
        // mkdtemp writes the directory's real name over the six X characters, so this has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/imbrex_local_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The last part, "nodes", is relied on later: NodeNamesWithSlashOrTooLongAreRefused builds
        // a path through "../nodes/" that leads back into this directory. The final 1 replaces a
        // value inherited from the environment.
        setenv("HALCYX_DEV_DIR", (root_ + "/nodes").c_str(), 1);
        Imbrex_Init();
        UsbGrab_SetRetryWaits(2, 2);
    }
    void TearDown() override
    {
        Imbrex_Deinit();
        unsetenv("HALCYX_DEV_DIR");
        // The whole tree goes, because rmdir alone would fail on a directory that still holds
        // nodes.
        std::string cmd = "rm -rf '" + root_ + "'";
        (void)system(cmd.c_str());
    }
    std::string root_;
};

// --- against the fake driver ---------------------------------------------

class LocalFake : public NodeDir {
protected:
    // The base comes first because the fake driver is created for the node directory that it sets.
    // TearDown reverses this and deletes the driver while the directory still exists.
    void SetUp() override
    {
        NodeDir::SetUp();
        driver_ = FakeDriver_Create(nullptr);
        ASSERT_NE(driver_, nullptr);
    }
    void TearDown() override
    {
        FakeDriver_Delete(driver_);
        NodeDir::TearDown();
    }
    FakeDriver* driver_ = nullptr;
};

TEST_F(LocalFake, EmptySerialCannotBeOpenedAndLeavesNoNodeOpen)
{
    FakeGrabber* f = FakeDriver_AddGrabber(driver_, 0, "");
    EXPECT_EQ(ImbrexLocal_OpenIndex(0), nullptr);
    // Opening a node has to be undone when the serial turns out empty. The check waits, since the
    // driver may notice a close a little after the library call has returned.
    EXPECT_TRUE(FakeGrabber_WaitAllClosed(f));
}

TEST_F(LocalFake, IdentifiesProductNameLocationAndProductId)
{
    // Index 5 and not 0, so an open that ignored its argument would find no node.
    FakeDriver_AddGrabber(driver_, 5, "ABC123");
    Imbrexor* g = ImbrexLocal_OpenIndex(5);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(Imbrex_GetSN(g), "ABC123");
    EXPECT_STREQ(Imbrex_GetProductName(g), "Fake Grabber");
    EXPECT_STREQ(Imbrex_GetLocation(g), "USB");
    // The product id combines two things: the kind of connection in the bits of ZET_KIND_MASK,
    // which LocalKind tests, and the product type below them.
    EXPECT_EQ(Imbrex_GetProductId(g), 0x013380u);
    // The grabber owns no second descriptor for its node: the number it reports is the one inside
    // its zet handle.
    EXPECT_EQ(ImbrexLocal_GetFD(g), zet_get_fd(ImbrexLocal_GetZetHandle(g)));
    Imbrex_Close(g);
}

TEST_F(LocalFake, ProductNameFallsBackToModelTable)
{
    FakeGrabber* f = FakeDriver_AddGrabber(driver_, 0, "S1");
    // Cleared before the open, so no earlier read can have picked up "Fake Grabber". The name then
    // has to come from the library's own table of models.
    FakeGrabber_ClearProperty(f, ZetKey_ProductName);
    Imbrexor* g = ImbrexLocal_OpenIndex(0);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(Imbrex_GetProductName(g), "VGA/DVI USB Grabber III");
    Imbrex_Close(g);
}

// One row of the table: what the driver reports about a grabber, and the kind and location text
// the library must derive from it.
struct KindCase {
    int32_t bus;     // -1: property absent
    int32_t type;
    const char* serial;
    uint32_t kind;
    const char* location;
};
// GoogleTest finds this by argument type and prints a failing row as readable text instead of raw
// bytes.
void PrintTo(const KindCase& c, std::ostream* os)
{
    *os << "bus " << c.bus << ", type " << c.type << ", serial " << c.serial << " -> " << c.location;
}

// "Bus2IsPCI", "Type19SerialX1IsPCI": the bus property, else type and serial.
std::string KindCaseName(const ::testing::TestParamInfo<KindCase>& info)
{
    // A row with a bus number leaves its type and serial out of the name. Two such rows with the
    // same bus and location would therefore get the same name, which GoogleTest rejects.
    const KindCase& c = info.param;
    const std::string from = c.bus >= 0 ? "Bus" + std::to_string(c.bus)
                                        : "Type" + std::to_string(c.type) + "Serial" + test_names::Words(c.serial);
    return from + "Is" + test_names::Words(c.location);
}

class LocalKind : public LocalFake, public ::testing::WithParamInterface<KindCase> {};

TEST_P(LocalKind, KindFromBusPropertyElseTypeAndSerial)
{
    const KindCase c = GetParam();
    FakeGrabber* f = FakeDriver_AddGrabber(driver_, 0, c.serial);
    // A negative bus is not a value to store. It stands for a driver that has no such property,
    // which is what sends the library to the type and serial.
    if (c.bus < 0)
        FakeGrabber_ClearProperty(f, ZetKey_BusType);
    else
        FakeGrabber_SetPropertyU32(f, ZetKey_BusType, uint32_t(c.bus));
    FakeGrabber_SetPropertyU32(f, ZetKey_ProductType, uint32_t(c.type));
    Imbrexor* g = ImbrexLocal_OpenIndex(0);
    ASSERT_NE(g, nullptr);
    // Only the kind bits are compared, since the rest of the id varies with the row's product
    // type.
    EXPECT_EQ(Imbrex_GetProductId(g) & ZET_KIND_MASK, c.kind);
    EXPECT_STREQ(Imbrex_GetLocation(g), c.location);
    Imbrex_Close(g);
}

// The first three rows show that the bus property wins: "Jup1" on bus 1 is USB, although "Jup9"
// without a bus is PCI. Without a bus, type 19 gives PCI, and 18 and 20 give built-in. For the
// remaining type the start of the serial decides: "Jup" is PCI, "VGA" and "VID" are built-in, and
// "Q1", which matches none of them, ends as USB.
INSTANTIATE_TEST_SUITE_P(
    Table, LocalKind,
    ::testing::Values(KindCase{1, 0x3380, "Jup1", ZET_KIND_USB, "USB"},
                      KindCase{2, 0x3380, "X1", ZET_KIND_PCI, "PCI"},
                      KindCase{7, 0x3380, "X1", ZET_KIND_BUILTIN, "Built-in"},
                      KindCase{-1, 19, "X1", ZET_KIND_PCI, "PCI"},
                      KindCase{-1, 0x3380, "Jup9", ZET_KIND_PCI, "PCI"},
                      KindCase{-1, 18, "X1", ZET_KIND_BUILTIN, "Built-in"},
                      KindCase{-1, 20, "X1", ZET_KIND_BUILTIN, "Built-in"},
                      KindCase{-1, 0x3380, "VGA1", ZET_KIND_BUILTIN, "Built-in"},
                      KindCase{-1, 0x3380, "VID1", ZET_KIND_BUILTIN, "Built-in"},
                      KindCase{-1, 0x3380, "Q1", ZET_KIND_USB, "USB"}),
    KindCaseName);

TEST_F(LocalFake, ModeChangeIsRetriedTwiceAfterRedetection)
{
    FakeGrabber* f = FakeDriver_AddGrabber(driver_, 0, "S1");
    Imbrexor* g = ImbrexLocal_OpenIndex(0);
    ASSERT_NE(g, nullptr);
    // Two queued results spoil the first two grabs. The third finds the queue empty and succeeds,
    // so the caller sees one good frame and no sign of the changes.
    FakeGrabber_QueueResult(f, ZET_FRAME_MODE_CHANGED);
    FakeGrabber_QueueResult(f, ZET_FRAME_MODE_CHANGED);
    ioctl_videomode primed{};
    Imbrex_GetVideoMode(g, &primed); // the mode is cached now
    // The count is taken after the mode was read once. A detection made for that first read is
    // then not mistaken for one of the two that the retries must cause.
    const int detects = FakeGrabber_CommandCount(f, HALCYX_IOC_DETECT_VIDEO_MODE);
    ioctl_grabframe2* fr = Imbrex_Frame(g, ZetFormat_RGB24, nullptr);
    ASSERT_NE(fr, nullptr);
    EXPECT_EQ(fr->result, 0);
    EXPECT_EQ(FakeGrabber_CommandCount(f, HALCYX_IOC_DETECT_VIDEO_MODE) - detects, 2);
    Imbrex_Release(g, fr);

    // Three changes outlast two retries: the first grab and both repeats each meet one. The call
    // gives up, returns no frame and passes the last driver result on.
    for (int i = 0; i < 3; i++) FakeGrabber_QueueResult(f, ZET_FRAME_MODE_CHANGED);
    int result = -1;
    EXPECT_EQ(UsbGrab_Frame2(g, ZetFormat_RGB24, nullptr, nullptr, &result, 2), nullptr);
    EXPECT_EQ(result, ZET_FRAME_MODE_CHANGED);
    Imbrex_Close(g);
}

TEST_F(LocalFake, FailedRedetectionEndsWithNoSignal)
{
    FakeGrabber* f = FakeDriver_AddGrabber(driver_, 0, "S1");
    Imbrexor* g = ImbrexLocal_OpenIndex(0);
    ASSERT_NE(g, nullptr);
    ioctl_videomode m{};
    // The mode has to be known before detection is made to fail. Otherwise the call could stop at
    // its first detection and never reach the queued mode change.
    Imbrex_GetVideoMode(g, &m); // cached now
    FakeGrabber_QueueResult(f, ZET_FRAME_MODE_CHANGED);
    // Every detection from here on fails with an I/O error. The caller is told there is no signal,
    // and sees neither the mode change that started the detection nor the error that ended it.
    FakeGrabber_SetError(f, HALCYX_IOC_DETECT_VIDEO_MODE, DEVNODE_EIO);
    int result = -1;
    EXPECT_EQ(UsbGrab_Frame2(g, ZetFormat_RGB24, nullptr, nullptr, &result, 2), nullptr);
    EXPECT_EQ(result, ZET_FRAME_NO_SIGNAL);
    Imbrex_Close(g);
}

TEST_F(LocalFake, UnknownFormatAndOtherDriverResultsAreReported)
{
    FakeGrabber* f = FakeDriver_AddGrabber(driver_, 0, "S1");
    Imbrexor* g = ImbrexLocal_OpenIndex(0);
    ASSERT_NE(g, nullptr);
    int result = -1;
    // The same format id gives a size of 0 in the LocalSize table. It is reported as an error, and
    // the grabber stays usable, as the next grab shows.
    EXPECT_EQ(UsbGrab_Frame2(g, 0x0E00, nullptr, nullptr, &result, 2), nullptr);
    EXPECT_EQ(result, ZET_FRAME_ERROR);
    // Only one timeout is queued, so a repeated grab would have succeeded. The null frame shows
    // that a timeout goes straight to the caller, unlike a mode change.
    FakeGrabber_QueueResult(f, ZET_FRAME_TIMEOUT);
    EXPECT_EQ(UsbGrab_Frame2(g, ZetFormat_RGB24, nullptr, nullptr, &result, 2), nullptr);
    EXPECT_EQ(result, ZET_FRAME_TIMEOUT);
    Imbrex_Close(g);
}

TEST_F(LocalFake, PoolKeepsFourReleasedFramesAndReusesThem)
{
    FakeDriver_AddGrabber(driver_, 0, "S1");
    Imbrexor* g = ImbrexLocal_OpenIndex(0);
    ASSERT_NE(g, nullptr);
    // All five frames are held at the same time, which forces five separate buffers. Releasing
    // each before the next grab would keep reusing one and never fill the pool.
    std::vector<ioctl_grabframe2*> frames;
    for (int i = 0; i < 5; i++) {
        frames.push_back(Imbrex_Frame(g, ZetFormat_RGB24, nullptr));
        ASSERT_NE(frames.back(), nullptr);
        // Buffers of the default allocator start on a 4096-byte boundary.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(frames.back()->buffer) % 4096, 0u);
    }
    for (auto* f : frames) Imbrex_Release(g, f);
    // Four of the five released frames stay in the pool and the fifth is freed, because the pool
    // is full by then.
    EXPECT_EQ(UsbGrab_PoolCount(g), 4);
    ioctl_grabframe2* again = Imbrex_Frame(g, ZetFormat_RGB24, nullptr);
    ASSERT_NE(again, nullptr);
    // The grab took its buffer out of the pool, 4 to 3, instead of allocating one. The release
    // below brings the pool back to four.
    EXPECT_EQ(UsbGrab_PoolCount(g), 3);
    Imbrex_Release(g, again);
    // Another size frees the pooled frames of the old one.
    zet_rect crop{0, 0, 64, 64};
    ioctl_grabframe2* small = Imbrex_Frame(g, ZetFormat_RGB24, &crop);
    ASSERT_NE(small, nullptr);
    // The 64x64 frame needs another buffer size, so the four large buffers are of no use to it.
    // They are gone as soon as the small frame is handed out, not when it is released.
    EXPECT_EQ(UsbGrab_PoolCount(g), 0);
    Imbrex_Release(g, small);
    Imbrex_Close(g);
}

// Counts the calls of the two callbacks below, which receive it as their context pointer.
struct CountingAlloc {
    std::atomic<int> allocs{0};
    std::atomic<int> frees{0};
};
// Pairs with CFree: memory from malloc must go back through free, so the two callbacks are set
// together.
void* CAlloc(void* ctx, uint32_t size)
{
    static_cast<CountingAlloc*>(ctx)->allocs++;
    return malloc(size);
}
void CFree(void* ctx, void* p)
{
    static_cast<CountingAlloc*>(ctx)->frees++;
    free(p);
}

TEST_F(LocalFake, CallerAllocatorIsNotPooled)
{
    FakeDriver_AddGrabber(driver_, 0, "S1");
    Imbrexor* g = ImbrexLocal_OpenIndex(0);
    ASSERT_NE(g, nullptr);
    // The grabber keeps using this context for its frames, so it has to live until the Close at
    // the end of the test.
    CountingAlloc ca;
    ImbrexAllocCallbacks cb{CAlloc, CFree};
    Imbrex_SetAlloc(g, &cb, &ca);
    for (int i = 0; i < 3; i++) {
        ioctl_grabframe2* f = Imbrex_Frame(g, ZetFormat_YUY2, nullptr);
        ASSERT_NE(f, nullptr);
        Imbrex_Release(g, f);
    }
    EXPECT_EQ(UsbGrab_PoolCount(g), 0);
    // Three rounds give three allocations and three frees. With pooling the first buffer would
    // have served all rounds and the counts would be 1 and 0.
    EXPECT_EQ(ca.allocs.load(), 3);
    EXPECT_EQ(ca.frees.load(), 3);
    Imbrex_Close(g);
}

// Two inputs of one board report the same serial, so the serial cannot tell them apart. Searches
// run from the highest index down and would meet halcyx7 first. Getting halcyx3 shows that the
// copy is opened by node name.
TEST_F(LocalFake, DupReopensTheSameNodeNotAnotherInputWithTheSerial)
{
    FakeDriver_AddGrabber(driver_, 3, "BOARD1");
    FakeDriver_AddGrabber(driver_, 7, "BOARD1");
    Imbrexor* g = ImbrexLocal_OpenIndex(3);
    ASSERT_NE(g, nullptr);
    Imbrexor* d = Imbrex_Dup(g);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(zet_get_dev(ImbrexLocal_GetZetHandle(d)), "halcyx3");
    Imbrex_Close(d);
    Imbrex_Close(g);
}

// The hooks are plain function pointers without a context argument, so their lambdas cannot
// capture anything. The counters therefore live at namespace scope.
struct HookCounts {
    std::atomic<int> params{0}, props{0}, bulk{0}, apply{0};
} hookCounts;

TEST_F(LocalFake, BulkConfigurationSavesOnceAtTheEnd)
{
    FakeGrabber* f = FakeDriver_AddGrabber(driver_, 0, "S1");
    FakeGrabber_SetPropertyU32(f, ZetKey_TuneInterval, 1000);
    // The counters outlive a test run, so they are set to zero here for when the test is repeated
    // in one process.
    hookCounts.params = hookCounts.props = hookCounts.bulk = hookCounts.apply = 0;
    UsbGrabSettingsHooks hooks{[](Imbrexor*) { hookCounts.apply++; },
                               [](Imbrexor*, const ioctl_setparams*) { hookCounts.params++; },
                               [](Imbrexor*, const zet_ioctl_property*) { hookCounts.props++; },
                               [](Imbrexor*) { hookCounts.bulk++; }};
    // Installed before the open, because opening a grabber already calls the first hook, the one
    // counted as apply.
    UsbGrab_SetSettingsHooks(&hooks);
    Imbrexor* g = ImbrexLocal_OpenIndex(0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(hookCounts.apply.load(), 1);
    ioctl_setparams p{};
    EXPECT_EQ(Imbrex_SetGrabParams(g, &p), 1);
    // Outside a bulk configuration each successful change calls its own hook at once.
    EXPECT_EQ(hookCounts.params.load(), 1);
    // Bulk configurations nest. Two starts need two ends: the first end brings the depth from 2 to
    // 1 and saves nothing, the second brings it to 0 and calls the bulk hook once.
    Imbrex_BulkConfigStart(g);
    Imbrex_BulkConfigStart(g);
    // Changes still succeed inside the bulk configuration. Only their hooks are held back.
    EXPECT_EQ(Imbrex_SetGrabParams(g, &p), 1);
    zet_ioctl_property prop{};
    prop.id = ZetKey_TuneInterval;
    EXPECT_EQ(Imbrex_SetProperty(g, &prop), 1);
    Imbrex_BulkConfigEnd(g);
    EXPECT_EQ(hookCounts.bulk.load(), 0);
    Imbrex_BulkConfigEnd(g);
    EXPECT_EQ(hookCounts.bulk.load(), 1);
    // Still 1 from the call before the bulk configuration: the change made inside was covered by
    // the single bulk save, and so was the property.
    EXPECT_EQ(hookCounts.params.load(), 1);
    EXPECT_EQ(hookCounts.props.load(), 0);
    // A bulk configuration still open at Close is completed.
    Imbrex_BulkConfigStart(g);
    Imbrex_Close(g);
    EXPECT_EQ(hookCounts.bulk.load(), 2);
    // The hooks belong to the process and not to this grabber, so they are removed before other
    // tests open theirs.
    UsbGrab_SetSettingsHooks(nullptr);
}

// --- sizing ------------------------------------------------------------------

struct SizeCase {
    uint32_t kind;
    // A width of 0 means the row has no crop, and the test then passes a null pointer.
    zet_rect crop;
    int32_t width, height;
    uint32_t format;
    // The expected buffer size. Here 0 means that the size is refused.
    uint32_t bytes;
};
// Used in failure messages and in test names, so the results hold letters only.
std::string KindName(uint32_t kind)
{
    return kind == ZET_KIND_USB ? "Usb" : kind == ZET_KIND_PCI ? "Pci" : kind == ZET_KIND_BUILTIN ? "BuiltIn" : "Kind";
}

void PrintTo(const SizeCase& c, std::ostream* os)
{
    *os << KindName(c.kind) << " " << test_names::FormatName(c.format) << " " << c.width << "x" << c.height;
    if (c.crop.width) *os << ", crop " << c.crop.x << "," << c.crop.y << " " << c.crop.width << "x" << c.crop.height;
    *os << " -> " << c.bytes << " bytes";
}

// "UsbRGB24Nearest640x480CropAt100_100Size640x480"
std::string SizeCaseName(const ::testing::TestParamInfo<SizeCase>& info)
{
    // Two rows share kind, size and crop and differ only in the scale bits. They stay distinct
    // because the format's name includes those bits.
    const SizeCase& c = info.param;
    return test_names::Cat(KindName(c.kind), test_names::FormatName(c.format), test_names::Size(c.width, c.height),
                           c.crop.width ? "Crop" + test_names::Rect(c.crop.x, c.crop.y, c.crop.width, c.crop.height)
                                        : "");
}

// The size is pure arithmetic, so these tests need neither a node directory nor a driver.
class LocalSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(LocalSize, FrameBytesForKindCropAndFormat)
{
    const SizeCase c = GetParam();
    // A grabber built by hand and never opened. Only its operations and kind are filled in, since
    // the kind is what changes the padding between rows of the table.
    auto u = std::make_unique<UsbGrab>();
    u->header.ops = &imbrexUsb;
    u->header.kindFlags = c.kind;
    // A plain crop is clipped: 640x480 at 100,100 in a 640x480 picture leaves 540x380, or 615600
    // bytes in RGB24. With scale bits the same crop is the output size and counts in full, 921600
    // bytes, although it reaches past the picture.
    const bool hasCrop = c.crop.width != 0;
    EXPECT_EQ(UsbGrab_DefaultMemSize(u.get(), hasCrop ? &c.crop : nullptr, c.width, c.height, c.format), c.bytes);
}

// The padding depends on the kind. A built-in grabber widens 1000 YUY2 pixels to 1008. A PCI
// grabber rounds 641x480 Y8, 307680 bytes, up to 76 blocks of 4096, which is 311296. USB RGB24
// gets no padding. A 40000x40000 ARGB32 picture needs 6400000000 bytes; cut to 32 bits that would
// look like a believable 2105032704, so it must give 0.
INSTANTIATE_TEST_SUITE_P(
    Table, LocalSize,
    ::testing::Values(
        SizeCase{ZET_KIND_USB, {}, 1024, 768, ZetFormat_CRGB24, 3626848},
        SizeCase{ZET_KIND_PCI, {}, 1024, 768, ZetFormat_CRGB24, 3629056},
        SizeCase{ZET_KIND_BUILTIN, {}, 1000, 768, ZetFormat_YUY2, 768 * 1008 * 2},
        SizeCase{ZET_KIND_USB, {}, 1920, 1080, ZetFormat_RGB24, 1920 * 1080 * 3},
        SizeCase{ZET_KIND_PCI, {}, 641, 480, ZetFormat_Y8, (641 * 480 + 4095) / 4096 * 4096},
        // A crop is clipped to the picture...
        SizeCase{ZET_KIND_USB, {100, 100, 640, 480}, 640, 480, ZetFormat_RGB24, 540 * 380 * 3},
        // ...but with scale bits the driver delivers the crop's size.
        SizeCase{ZET_KIND_USB, {100, 100, 640, 480}, 1920, 1080, ZetFormat_RGB24 | 0x10000, 640 * 480 * 3},
        SizeCase{ZET_KIND_USB, {100, 100, 640, 480}, 640, 480, ZetFormat_RGB24 | 0x10000, 640 * 480 * 3},
        // Sizes past 32 bits are refused, not wrapped.
        SizeCase{ZET_KIND_USB, {}, 65536, 65536, ZetFormat_ARGB32, 0},
        SizeCase{ZET_KIND_USB, {0, 0, 40000, 40000}, 1920, 1080, ZetFormat_ARGB32 | 0x10000, 0},
        SizeCase{ZET_KIND_USB, {}, 640, 480, 0x0E00, 0}),
    SizeCaseName);

// --- boards --------------------------------------------------------------

class LocalBoard : public LocalFake {
protected:
    // Builds two boards. Board 3 lists two grabbers that share its serial, and board 0 has none.
    // Grabber 0 names its board through a property, which is the link that Imbrex_Board follows;
    // grabber 1 has no such property set here.
    void SetUp() override
    {
        LocalFake::SetUp();
        f0_ = FakeDriver_AddGrabber(driver_, 0, "Jup100");
        f1_ = FakeDriver_AddGrabber(driver_, 1, "Jup100");
        FakeGrabber_SetPropertyString(f0_, ZetKey_BoardName, "norvaneboard3");
        // The order of this list sets the index that ImbrexBoard_OpenVideo takes.
        const char* video[] = {"halcyx0", "halcyx1"};
        board_ = FakeDriver_AddBoard(driver_, 3, "Jup100", video, 2, nullptr, 0);
        FakeDriver_AddBoard(driver_, 0, "Jup200", nullptr, 0, nullptr, 0);
        ASSERT_NE(board_, nullptr);
    }
    FakeGrabber* f0_ = nullptr;
    FakeGrabber* f1_ = nullptr;
    // A board of the fake driver is handled through the same type as a grabber, so the calls that
    // count opens and wait for closing work on it too.
    FakeGrabber* board_ = nullptr;
};

TEST_F(LocalBoard, OpeningTwiceSharesOneHandleUntilReleasedTwice)
{
    ImbrexBoard* a = ImbrexBoard_OpenDev("norvaneboard3");
    ImbrexBoard* b = ImbrexBoard_OpenDev("norvaneboard3");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    // The second open finds the handle in the registry and adds a reference, so each successful
    // open needs its own release.
    EXPECT_EQ(a->refCount, 2);
    EXPECT_STREQ(ImbrexBoard_GetSN(a), "Jup100");
    EXPECT_EQ(ImbrexBoard_VideoCount(a), 2);
    EXPECT_EQ(ImbrexBoard_AudioCount(a), 0);
    // The hash is that of the node name, not of the serial.
    EXPECT_EQ(ImbrexBoard_Hash(a), Imbrex_StringHash("norvaneboard3"));
    ImbrexBoard_ReleaseRef(a);
    ImbrexBoard_ReleaseRef(b);
    ImbrexBoard* c = ImbrexBoard_OpenDev("norvaneboard3");
    ASSERT_NE(c, nullptr);
    // A count of 1 shows that the second release really ended the old handle. Comparing the
    // pointers would prove nothing, since the new handle may get the same address.
    EXPECT_EQ(c->refCount, 1);
    ImbrexBoard_ReleaseRef(c);
    EXPECT_TRUE(FakeGrabber_WaitAllClosed(board_));
}

TEST_F(LocalBoard, CountsBoardsAndLeavesNoNodeOpen)
{
    EXPECT_EQ(ImbrexBoard_Count(), 2);
    // The driver sees the close after the call returns.
    EXPECT_TRUE(FakeGrabber_WaitAllClosed(board_));
    // Counting opens the board's node for a moment, so the wait above checks a real close and not
    // a node that was never touched.
    EXPECT_GE(FakeGrabber_Opens(board_), 1);
    ImbrexBoard* all[4] = {};
    EXPECT_EQ(ImbrexBoard_OpenAll(all, 4), 2);
    // Board 3 comes second, after board 0. Opening it by name returns the handle already in the
    // array and adds a reference, which is why all[1] is released twice below.
    EXPECT_EQ(ImbrexBoard_OpenDev("norvaneboard3"), all[1]);
    ImbrexBoard_ReleaseRef(all[1]);
    ImbrexBoard_ReleaseRef(all[0]);
    ImbrexBoard_ReleaseRef(all[1]);
}

TEST_F(LocalBoard, OpensItsGrabbersAndRefusesIndexPastTheList)
{
    ImbrexBoard* b = ImbrexBoard_OpenIndex(3);
    ASSERT_NE(b, nullptr);
    Imbrexor* v1 = ImbrexBoard_OpenVideo(b, 1);
    ASSERT_NE(v1, nullptr);
    EXPECT_STREQ(zet_get_dev(ImbrexLocal_GetZetHandle(v1)), "halcyx1");
    // Valid indexes run from 0 to the count minus 1, so with two video nodes 2 is already too
    // large. The audio list is empty, so even 0 is refused.
    EXPECT_EQ(ImbrexBoard_OpenVideo(b, 2), nullptr);
    EXPECT_EQ(ImbrexBoard_OpenAudio(b, 0), nullptr);
    uint32_t status = 0;
    FakeGrabber_SetBoardStatus(board_, 0x15);
    // The board's driver calls return 1 for success. The status starts at 0, so the 0x15 can only
    // have come from the driver.
    EXPECT_EQ(ImbrexBoard_Ioctl(b, HALCYX_IOC_BOARD_STATUS, &status), 1);
    EXPECT_EQ(status, 0x15u);
    Imbrex_Close(v1);
    ImbrexBoard_ReleaseRef(b);
}

TEST_F(LocalBoard, GrabberFindsItsBoardThroughTheRegistry)
{
    Imbrexor* g = ImbrexLocal_OpenIndex(0);
    ASSERT_NE(g, nullptr);
    ImbrexBoard* mine = ImbrexBoard_OpenDev("norvaneboard3");
    // The grabber keeps this reference itself: the count rises to 2 here and falls to 1 when the
    // grabber is closed. The caller must not release the pointer returned here.
    ImbrexBoard* b = Imbrex_Board(g);
    EXPECT_EQ(b, mine);
    EXPECT_EQ(mine->refCount, 2);
    Imbrex_Close(g);
    EXPECT_EQ(mine->refCount, 1);
    ImbrexBoard_ReleaseRef(mine);
}

TEST_F(LocalBoard, NodeNamesWithSlashOrTooLongAreRefused)
{
    // This path leads to a node that exists, because the directory itself is called "nodes". The
    // refusal therefore comes from the slash and not from a missing file.
    EXPECT_EQ(ImbrexBoard_OpenDev("../nodes/norvaneboard3"), nullptr);
    EXPECT_EQ(ImbrexBoard_OpenDev(std::string(32, 'a').c_str()), nullptr);
    EXPECT_EQ(ImbrexBoard_OpenDev(""), nullptr);
    EXPECT_EQ(ImbrexBoard_OpenDev(nullptr), nullptr);
    // A name reported by the driver passes the same check as one given by a caller. The grabber
    // itself still opens and merely has no board.
    FakeGrabber_SetPropertyString(f0_, ZetKey_BoardName, "x/norvaneboard3");
    Imbrexor* g = ImbrexLocal_OpenIndex(0);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(Imbrex_Board(g), nullptr);
    Imbrex_Close(g);
}

TEST_F(LocalBoard, EqualComparesNames)
{
    ImbrexBoard* a = ImbrexBoard_OpenIndex(3);
    ImbrexBoard* z = ImbrexBoard_OpenIndex(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(ImbrexBoard_Equal(a, a), 1);
    EXPECT_EQ(ImbrexBoard_Equal(a, z), 0);
    // One null never equals a board, on either side, while two nulls equal each other.
    EXPECT_EQ(ImbrexBoard_Equal(a, nullptr), 0);
    EXPECT_EQ(ImbrexBoard_Equal(nullptr, a), 0);
    EXPECT_EQ(ImbrexBoard_Equal(nullptr, nullptr), 1);
    // Forces a collision between two different names. A comparison that stopped at equal hashes
    // would now call the boards the same.
    z->hash = a->hash; // names that hash alike are still told apart
    EXPECT_EQ(ImbrexBoard_Equal(a, z), 0);
    ImbrexBoard_ReleaseRef(a);
    ImbrexBoard_ReleaseRef(z);
}

TEST_F(LocalBoard, InitIsNotCountedAndLateReleaseOutlivesTheRegistry)
{
    ImbrexBoard* a = ImbrexBoard_OpenDev("norvaneboard3");
    ASSERT_NE(a, nullptr);
    ImbrexBoard_Init(); // a second start does nothing: the registry stays
    // Getting the same pointer shows that the second start did not replace the registry with an
    // empty one.
    EXPECT_EQ(ImbrexBoard_OpenDev("norvaneboard3"), a);
    ImbrexBoard_ReleaseRef(a);
    ImbrexBoard_Deinit(); // one stop undoes both starts, with a board open
    ImbrexBoard* b = ImbrexBoard_OpenDev("norvaneboard3");
    EXPECT_NE(b, a); // no registry: a handle of its own
    // The two handles are different objects for one node, and they compare equal because the
    // comparison goes by name.
    EXPECT_EQ(ImbrexBoard_Equal(a, b), 1);
    // Both releases come after the registry is gone, so a handle has to be able to close without
    // being listed anywhere.
    ImbrexBoard_ReleaseRef(b);
    ImbrexBoard_ReleaseRef(a);
    ImbrexBoard_Init(); // for the fixture's Deinit
}

TEST_F(LocalBoard, GrabberNameOfThirtyTwoCharactersOpens)
{
    // The longest name tried here for a grabber. It has to survive the board's list of nodes
    // uncut, since OpenVideo opens whatever name it finds there. A board name of the same length
    // is refused in the test above.
    const std::string name(32, 'v');
    ASSERT_NE(FakeDriver_AddGrabberNamed(driver_, name.c_str(), "Jup300"), nullptr);
    const char* video[] = {name.c_str()};
    ASSERT_NE(FakeDriver_AddBoard(driver_, 5, "Jup300", video, 1, nullptr, 0), nullptr);
    ImbrexBoard* b = ImbrexBoard_OpenIndex(5);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(ImbrexBoard_VideoCount(b), 1);
    Imbrexor* g = ImbrexBoard_OpenVideo(b, 0);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(Imbrex_GetSN(g), "Jup300");
    Imbrex_Close(g);
    ImbrexBoard_ReleaseRef(b);
}

// --- against the stand-in --------------------------------------------------

class LocalStandin : public NodeDir {
protected:
    // Two USB grabbers of different types, so tests can tell from the serial, name and
    // capabilities which one they reached.
    void SetUp() override
    {
        NodeDir::SetUp();
        sim_ = UsbStandin_Create(nullptr);
        ASSERT_NE(sim_, nullptr);
        g0_ = UsbStandin_AddGrabber(sim_, 0, "HX10001", USBSTANDIN_TYPE_DVI);
        g1_ = UsbStandin_AddGrabber(sim_, 1, "HX10002", USBSTANDIN_TYPE_KVM);
        ASSERT_NE(g0_, nullptr);
        ASSERT_NE(g1_, nullptr);
    }
    void TearDown() override
    {
        UsbStandin_Delete(sim_);
        NodeDir::TearDown();
    }
    UsbStandin* sim_ = nullptr;
    UsbStandinGrabber* g0_ = nullptr;
    UsbStandinGrabber* g1_ = nullptr;
};

TEST_F(LocalStandin, ListsAndOpensBySerialIdAndNode)
{
    EXPECT_EQ(ImbrexLocal_Count(), 2);
    Imbrexor* all[4] = {};
    ASSERT_EQ(ImbrexLocal_OpenAll(all, 4), 2);
    EXPECT_STREQ(Imbrex_GetSN(all[0]), "HX10002"); // searched from 63 down
    EXPECT_STREQ(Imbrex_GetSN(all[1]), "HX10001");
    Imbrexor* bySerial = ImbrexLocal_OpenSN("HX10001");
    ASSERT_NE(bySerial, nullptr);
    // OpenSN accepts a grabber's id as well as its serial.
    Imbrexor* byId = ImbrexLocal_OpenSN(Imbrex_GetId(all[0]));
    ASSERT_NE(byId, nullptr);
    Imbrexor* byNode = ImbrexLocal_OpenIndex(1);
    ASSERT_NE(byNode, nullptr);
    // Handles opened in different ways are separate objects. Imbrex_Equal asks whether they stand
    // for the same grabber.
    EXPECT_EQ(Imbrex_Equal(bySerial, all[1]), 1);
    EXPECT_EQ(Imbrex_Equal(byId, all[0]), 1);
    EXPECT_EQ(Imbrex_Equal(byNode, all[0]), 1);
    EXPECT_EQ(Imbrex_Equal(byNode, all[1]), 0);
    EXPECT_EQ(ImbrexLocal_OpenSN("NOPE"), nullptr);
    // Each of the five opens holds its own handle, so each is closed, including those for the same
    // grabber.
    for (Imbrexor* g : {all[0], all[1], bySerial, byId, byNode}) Imbrex_Close(g);
}

TEST_F(LocalStandin, IdentifiesGrabberAndDetectsModes)
{
    UsbStandin_SetStdMode(g1_, 5); // 1024x768 at 75.8 Hz
    Imbrexor* g = ImbrexLocal_OpenIndex(1);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(Imbrex_GetProductId(g), ZET_KIND_USB | USBSTANDIN_TYPE_KVM);
    EXPECT_STREQ(Imbrex_GetLocation(g), "USB");
    EXPECT_STREQ(Imbrex_GetProductName(g), "VGA/DVI USB Grabber III with KVM");
    EXPECT_TRUE(Imbrex_GetCaps(g) & ZET_CAPS_KVM);
    EXPECT_STREQ(Imbrex_GetInputName(g), "VGA/DVI");
    ioctl_videomode m{};
    EXPECT_EQ(Imbrex_DetectVideoMode(g, &m), 1);
    EXPECT_EQ(m.width, 1024);
    EXPECT_EQ(m.height, 768);
    // The vertical frequency is in thousandths of a hertz, so 75808 is 75.808 Hz, and the 60000
    // used elsewhere is 60 Hz.
    EXPECT_EQ(m.vfreq, 75808);
    ImbrexVgaModes* modes = Imbrex_GetVGAModes(g);
    ASSERT_NE(modes, nullptr);
    EXPECT_EQ(modes->numCustomModes, 0);
    EXPECT_GT(modes->numStdModes, 100);
    Imbrex_Free(modes);
    ioctl_setparams p{};
    zet_adjustment_range r{};
    EXPECT_EQ(Imbrex_GetGrabParams2(g, &p, &r), 1);
    EXPECT_EQ(r.phase_max, 31);
    ioctl_sendps2 ps2{};
    ps2.address = 1;
    ps2.count = 2;
    ps2.data[0] = 0x1C;
    ps2.data[1] = 0xF0;
    EXPECT_EQ(Imbrex_SendPS2(g, &ps2), 1);
    EXPECT_EQ(UsbStandin_PS2Count(g1_), 1);
    EXPECT_EQ(UsbStandin_LastPS2(g1_).data[1], 0xF0);
    ps2.count = 65;
    // The refusal comes back as 0, where an accepted send returned 1.
    EXPECT_EQ(Imbrex_SendPS2(g, &ps2), 0);
    Imbrex_Close(g);
}

// The expected picture: the pattern of frame n, cut/scaled/turned in RGB24
// by plain loops, then converted to the format.
std::vector<uint8_t> Expected(uint32_t n, const ioctl_videomode& mode, const zet_rect* crop, uint32_t format,
                              int32_t* outW, int32_t* outH)
{
    const uint32_t scale = zetcom_format_scale(format);
    const uint32_t rot = zetcom_format_rotation(format);
    int32_t sx = 0, sy = 0, sw = mode.width, sh = mode.height, ow, oh;
    // Scale bits matter only when a crop is given and its size differs from the mode. In that case
    // the whole picture is shrunk or stretched to the crop's size and the crop's position is
    // ignored. In all other cases the crop is simply cut out.
    const bool scaling = scale && crop && (crop->width != mode.width || crop->height != mode.height);
    if (scaling) {
        ow = crop->width;
        oh = crop->height;
    } else {
        if (crop) sx = crop->x, sy = crop->y, sw = crop->width, sh = crop->height;
        ow = sw;
        oh = sh;
    }
    std::vector<uint8_t> pic(size_t(ow) * size_t(oh) * 3);
    for (int32_t y = 0; y < oh; y++)
        for (int32_t x = 0; x < ow; x++) {
            // Takes the nearest source pixel at or before the exact position. Going from 320 to
            // 200 columns, x = 199 gives 199 * 320 / 200 = 318. The product is formed in 64 bits
            // so that large sizes cannot overflow it.
            const int32_t px = scaling ? int32_t(int64_t(x) * sw / ow) : sx + x;
            const int32_t py = scaling ? int32_t(int64_t(y) * sh / oh) : sy + y;
            UsbStandin_PatternPixel(n, px, py, &pic[(size_t(y) * size_t(ow) + size_t(x)) * 3]);
        }
    std::vector<uint8_t> turned(pic.size());
    int32_t tw = ow, th = oh;
    // A quarter turn swaps the sides, so 64x48 becomes 48x64. The row length used below has to be
    // the turned one.
    if (rot == 1 || rot == 2) std::swap(tw, th);
    for (int32_t y = 0; y < oh; y++)
        for (int32_t x = 0; x < ow; x++) {
            int32_t dx = x, dy = y;
            // Each line maps a source pixel to its new place. With a 64x48 picture, the top left
            // pixel goes to 63,47 for a half turn, to 47,0 (top right) for clockwise, and to 0,63
            // (bottom left) for counter-clockwise.
            if (rot == 3) dx = ow - 1 - x, dy = oh - 1 - y;
            if (rot == 2) dx = oh - 1 - y, dy = x;      // clockwise
            if (rot == 1) dx = y, dy = ow - 1 - x;      // counter-clockwise
            memcpy(&turned[(size_t(dy) * size_t(tw) + size_t(dx)) * 3], &pic[(size_t(y) * size_t(ow) + size_t(x)) * 3],
                   3);
        }
    std::vector<uint8_t> out(zetcom_format_bytes(format, tw, th));
    // The modifier bits are dropped here, because cutting, scaling and turning are already done
    // and the conversion must not repeat them.
    const uint32_t id = format & 0xFFFF;
    if (id == ZetFormat_Y8 || id == ZetFormat_NV12) {
        // Luma (and interleaved U, V) of the planar 4:2:0 picture.
        std::vector<uint8_t> i420(zetcom_format_bytes(ZetFormat_I420, tw, th));
        zetcom_convert(i420.data(), ZetFormat_I420, turned.data(), ZetFormat_RGB24, tw, th, 0);
        // I420 stores the full luma plane, then a quarter-size U plane, then V. For 128x96 luma
        // takes 12288 bytes and U and V 3072 each, so V starts at 15360.
        const size_t luma = size_t(tw) * size_t(th), q = luma / 4;
        memcpy(out.data(), i420.data(), luma);
        // NV12 wants U and V as alternating bytes: out[12288] is the first U and out[12289] the
        // first V in the 128x96 example. For Y8 the loop does not run, as the output ends after
        // the luma.
        for (size_t i = 0; id == ZetFormat_NV12 && i < q; i++) {
            out[luma + 2 * i] = i420[luma + i];
            out[luma + 2 * i + 1] = i420[luma + q + i];
        }
    } else {
        zetcom_convert(out.data(), id, turned.data(), ZetFormat_RGB24, tw, th, 0);
    }
    *outW = tw;
    *outH = th;
    return out;
}

// The format includes its scale and turn bits. A crop width of 0 means the whole picture.
struct FrameCase {
    uint32_t format;
    zet_rect crop;
};
void PrintTo(const FrameCase& c, std::ostream* os)
{
    *os << test_names::FormatName(c.format);
    if (c.crop.width) *os << ", crop " << c.crop.x << "," << c.crop.y << " " << c.crop.width << "x" << c.crop.height;
}

// Each case runs through two tests, one with a small picture and one with a tall one.
class LocalStandinFrames : public LocalStandin, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(LocalStandinFrames, FrameMatchesPatternAfterCropScaleAndTurn)
{
    const FrameCase c = GetParam();
    UsbStandin_SetMode(g0_, 320, 240, 60000);
    Imbrexor* g = ImbrexLocal_OpenIndex(0);
    ASSERT_NE(g, nullptr);
    const bool hasCrop = c.crop.width > 0;
    for (int i = 0; i < 2; i++) { // the second from the pool
        // The number of grabs so far is the number of the next frame, and the pattern depends on
        // it. It has to be read before the grab.
        const uint32_t n = uint32_t(UsbStandin_Grabs(g0_));
        ioctl_grabframe2* f = Imbrex_Frame(g, c.format, hasCrop ? &c.crop : nullptr);
        ASSERT_NE(f, nullptr) << std::hex << c.format;
        int32_t w, h;
        const std::vector<uint8_t> want =
            Expected(n, ioctl_videomode{320, 240, 60000}, hasCrop ? &c.crop : nullptr, c.format, &w, &h);
        EXPECT_EQ(f->result, 0);
        // The frame reports the size of the delivered picture after scaling and turning: a 64x48
        // crop turned by a quarter comes back as 48x64.
        EXPECT_EQ(f->crop.width, w);
        EXPECT_EQ(f->crop.height, h);
        // This stops the test on a mismatch, because the comparison below reads that many bytes
        // from both buffers.
        ASSERT_EQ(f->image_len, want.size());
        ASSERT_LE(f->image_len, f->buffer_len);
        EXPECT_EQ(memcmp(f->buffer, want.data(), want.size()), 0) << std::hex << c.format;
        Imbrex_Release(g, f);
    }
    Imbrex_Close(g);
}

// Six shapes for each of twelve formats, 72 cases: whole, cropped, scaled to half, turned, cropped
// and turned, and scaled unevenly with both turn bits set. The plain crops lie inside 320x240 on
// even positions, so the expected picture can use them unchanged.
std::vector<FrameCase> FrameCases()
{
    const uint32_t formats[] = {ZetFormat_RGB8, ZetFormat_RGB16, ZetFormat_RGB24, ZetFormat_YUY2, ZetFormat_YV12,
                                ZetFormat_2VUY, ZetFormat_BGR16, ZetFormat_Y8,   ZetFormat_BGR24, ZetFormat_I420,
                                ZetFormat_ARGB32, ZetFormat_NV12};
    std::vector<FrameCase> v;
    for (uint32_t f : formats) {
        v.push_back({f, {}});
        v.push_back({f, {16, 8, 128, 96}});
        v.push_back({f | 0x10000, {0, 0, 160, 120}});
        v.push_back({f | 0x200000, {}});
        v.push_back({f | 0x100000, {32, 16, 64, 48}});
        v.push_back({f | 0x300000 | 0x10000, {0, 0, 200, 100}});
    }
    return v;
}
INSTANTIATE_TEST_SUITE_P(EveryFormat, LocalStandinFrames, ::testing::ValuesIn(FrameCases()),
                         [](const auto& info) {
                             // The shapes without a crop differ in their turn bits, which the
                             // format's name has to show for the test names to be unique.
                             const zet_rect& r = info.param.crop;
                             return test_names::FormatName(info.param.format) +
                                    (r.width ? test_names::Rect(r.x, r.y, r.width, r.height) : "");
                         });

// Frames taller than the stand-in's bands of rows (its pattern repeats every
// 256 rows): crops starting on odd rows, scaled and turned, in every format.
TEST_P(LocalStandinFrames, TallFrameMatchesPatternAcrossBands)
{
    const FrameCase base = GetParam();
    UsbStandin_SetMode(g0_, 320, 600, 60000);
    Imbrexor* g = ImbrexLocal_OpenIndex(0);
    ASSERT_NE(g, nullptr);
    // The base case's shape, made tall.
    zet_rect crop = base.crop;
    const bool turned = (base.format & 0x300000) != 0; // turned pictures have even sides
    // Only the kind of shape is kept from the base case. Scaled cases get 160x530. Plain crops
    // start at row 3 and cover 517 or 518 rows, so they end near row 520 and cross both row 256
    // and row 512.
    if (crop.width > 0)
        crop = (base.format & 0xF0000) ? zet_rect{0, 0, 160, 530} : zet_rect{4, 3, 96, turned ? 518 : 517};
    const bool hasCrop = crop.width > 0;
    zet_rect want = crop;
    // The library may adjust an odd crop to what the format can hold. The expectation goes through
    // the same function on a copy, while the grab below gets the crop as it was written. Scaled
    // crops only give an output size and are left alone.
    if (hasCrop && !(base.format & 0xF0000)) {
        ASSERT_TRUE(zetcom_crop_normalize_rect(&want, 320, 600, base.format));
    }
    const uint32_t n = uint32_t(UsbStandin_Grabs(g0_));
    ioctl_grabframe2* f = Imbrex_Frame(g, base.format, hasCrop ? &crop : nullptr);
    ASSERT_NE(f, nullptr) << std::hex << base.format;
    int32_t w, h;
    const std::vector<uint8_t> pic =
        Expected(n, ioctl_videomode{320, 600, 60000}, hasCrop ? &want : nullptr, base.format, &w, &h);
    EXPECT_EQ(f->crop.width, w);
    EXPECT_EQ(f->crop.height, h);
    ASSERT_EQ(f->image_len, pic.size());
    EXPECT_EQ(memcmp(f->buffer, pic.data(), pic.size()), 0) << std::hex << base.format;
    Imbrex_Release(g, f);
    Imbrex_Close(g);
}

// The library's own frames live in shared memory lent to the node: steady
// grabs are written by the stand-in without process_vm or copy requests, the
// pool's frames stay lent (registered once), and closing the grabber ends
// every registration.
TEST_F(LocalStandin, LibraryFramesAreLentToTheNodeAndTakeNoProcessVm)
{
    UsbStandin_SetMode(g0_, 1920, 1080, 60000);
    Imbrexor* g = ImbrexLocal_OpenIndex(0);
    ASSERT_NE(g, nullptr);
    DevNodeServer* server = UsbStandin_Server(sim_);
    DevNodeServerStats before{}, after{};
    // The counters cover the server's whole life, so the copying and view counts are compared as
    // differences from this point.
    DevNodeServer_GetStats(server, &before);
    for (int i = 0; i < 6; i++) {
        const uint32_t n = uint32_t(UsbStandin_Grabs(g0_));
        ioctl_grabframe2* f = Imbrex_Frame(g, ZetFormat_RGB24, nullptr);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->result, 0);
        uint8_t px[3];
        // The last pixel of the picture is checked, at byte 6220797 of 6220800, so a frame that
        // was only partly written would show.
        UsbStandin_PatternPixel(n, 1919, 1079, px);
        EXPECT_EQ(memcmp(static_cast<const uint8_t*>(f->buffer) + (1079 * 1920 + 1919) * 3, px, 3), 0);
        Imbrex_Release(g, f);
    }
    DevNodeServer_GetStats(server, &after);
    EXPECT_EQ(after.processVmWrites, before.processVmWrites);
    EXPECT_EQ(after.copyRequests, before.copyRequests);
    // One direct view for each of the six grabs: none of them took another way to the buffer.
    EXPECT_EQ(after.directViews - before.directViews, 6u);
    EXPECT_EQ(after.sharedBuffers, 1); // one frame, lent once and reused from the pool
    Imbrex_Close(g);
    // The node's side ends the registrations after Close has returned, so the counter is polled,
    // for about ten seconds at most.
    for (int i = 0; i < 2000 && after.sharedBuffers != 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        DevNodeServer_GetStats(server, &after);
    }
    EXPECT_EQ(after.sharedBuffers, 0);
}

TEST_F(LocalStandin, ModeChangeMidStreamIsRedetectedAndNoSignalReported)
{
    Imbrexor* g = ImbrexLocal_OpenIndex(0);
    ASSERT_NE(g, nullptr);
    ioctl_grabframe2* f = Imbrex_Frame(g, ZetFormat_YUY2, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->mode.width, 1920);
    Imbrex_Release(g, f);
    // The mode changes between two grabs while the library still remembers 1920 columns. The next
    // call has to notice, detect again and allocate for the new size, without the caller seeing a
    // failed frame.
    ASSERT_TRUE(UsbStandin_SetStdMode(g0_, 5));
    f = Imbrex_Frame(g, ZetFormat_YUY2, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->mode.width, 1024);
    EXPECT_EQ(f->mode.height, 768);
    EXPECT_EQ(f->image_len, 1024u * 768 * 2);
    Imbrex_Release(g, f);
    UsbStandin_SetMode(g0_, 0, 0, 0);
    int result = -1;
    EXPECT_EQ(UsbGrab_Frame2(g, ZetFormat_YUY2, nullptr, nullptr, &result, 2), nullptr);
    EXPECT_EQ(result, ZET_FRAME_NO_SIGNAL);
    // Filled with ones so that the 0 checked below must have been written by the call.
    ioctl_videomode m{1, 1, 1};
    Imbrex_GetVideoMode(g, &m);
    EXPECT_EQ(m.width, 0);
    Imbrex_Close(g);
}

// Streaming: records what the callbacks saw.
struct StreamLog {
    // The callbacks run on the stream's thread while the test reads the fields, so both sides take
    // this lock.
    std::mutex mu;
    std::vector<ioctl_videomode> modes;
    int frames = 0;
    int errors = 0;
    bool bad = false;
    Imbrexor* g = nullptr;
    // Set before the stream starts. It decides whether the frame callback keeps its frames or
    // gives them back.
    bool keep = false;
    std::vector<ioctl_grabframe2*> kept;
};

// The lambdas capture nothing, so they convert to plain function pointers and reach their log
// through the context pointer. The log has to outlive the stream.
ImbrexVideoCB LogCallbacks()
{
    return ImbrexVideoCB{[](void* c, const ioctl_videomode* m) {
                             auto* l = static_cast<StreamLog*>(c);
                             std::lock_guard<std::mutex> lk(l->mu);
                             l->modes.push_back(*m);
                         },
                         [](void* c, ioctl_grabframe2* f) {
                             auto* l = static_cast<StreamLog*>(c);
                             std::lock_guard<std::mutex> lk(l->mu);
                             // Only noted here and checked by the test after the stream has
                             // stopped.
                             if (f->result != 0 || f->image_len == 0) l->bad = true;
                             l->frames++;
                             if (l->keep) l->kept.push_back(f);
                             // Returning 1 means the callback keeps the frame and somebody must
                             // release it later. Returning 0 gives it back to the library.
                             return l->keep ? 1 : 0;
                         },
                         [](void* c, int) {
                             auto* l = static_cast<StreamLog*>(c);
                             std::lock_guard<std::mutex> lk(l->mu);
                             l->errors++;
                         }};
}

// Polls a condition on the log, under its lock.
template <class Pred> bool Eventually(StreamLog& l, Pred p)
{
    return testsupport::Eventually([&] {
        // The lock is held for one check only and not while waiting, or the callbacks could never
        // change what is being waited for. The conditions read the log directly and must not lock
        // it again, as the mutex is not recursive.
        std::lock_guard<std::mutex> lk(l.mu);
        return p();
    });
}

TEST_F(LocalStandin, StreamDeliversPacedFramesAndFollowsModeChange)
{
    UsbStandin_SetMode(g0_, 64, 48, 60000);
    Imbrexor* g = ImbrexLocal_OpenIndex(0);
    ASSERT_NE(g, nullptr);
    StreamLog log;
    const ImbrexVideoCB cb = LogCallbacks();
    EXPECT_EQ(Imbrex_RegisterVideoCB2(g, &cb, &log), 1);
    EXPECT_EQ(Imbrex_SetMaxFps(g, 2000), 1);
    ASSERT_EQ(Imbrex_StartStream(g, ZetFormat_RGB24, nullptr), 1);
    // A stream that is already running refuses a second start and carries on.
    EXPECT_EQ(Imbrex_StartStream(g, ZetFormat_RGB24, nullptr), 0);
    ASSERT_TRUE(Eventually(log, [&] { return log.frames >= 5; }));
    UsbStandin_SetMode(g0_, 96, 64, 60000);
    ASSERT_TRUE(Eventually(log, [&] { return !log.modes.empty() && log.modes.back().width == 96; }));
    UsbStandin_SetMode(g0_, 0, 0, 0);
    // A lost signal reaches the mode callback as a mode of width 0.
    ASSERT_TRUE(Eventually(log, [&] { return log.modes.back().width == 0; }));
    UsbStandin_SetMode(g0_, 64, 48, 60000);
    // Counted after the signal is back, under the lock. Three more frames from here show that the
    // stream recovered by itself.
    const int before = [&] {
        std::lock_guard<std::mutex> lk(log.mu);
        return log.frames;
    }();
    ASSERT_TRUE(Eventually(log, [&] { return log.frames >= before + 3; }));
    Imbrex_Stop(g);
    // A second stop, on a stream that has already ended, must return without harm.
    Imbrex_Stop(g);
    {
        std::lock_guard<std::mutex> lk(log.mu);
        EXPECT_FALSE(log.bad);
        EXPECT_EQ(log.modes.front().width, 64);
        EXPECT_EQ(log.errors, 0); // no signal is not an error
    }
    Imbrex_Close(g);
}

TEST_F(LocalStandin, RateLimitPacesFrames)
{
    UsbStandin_SetMode(g0_, 64, 48, 60000);
    Imbrexor* g = ImbrexLocal_OpenIndex(0);
    ASSERT_NE(g, nullptr);
    StreamLog log;
    const ImbrexVideoCB cb = LogCallbacks();
    Imbrex_RegisterVideoCB2(g, &cb, &log);
    Imbrex_SetMaxFps(g, 0.001); // one frame now, the next in 1000 s
    ASSERT_EQ(Imbrex_StartStream(g, ZetFormat_RGB24, nullptr), 1);
    ASSERT_TRUE(Eventually(log, [&] { return log.frames >= 1; }));
    // Gives a wrongly paced second frame time to arrive. Without this the check could pass simply
    // because it ran too early.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard<std::mutex> lk(log.mu);
        EXPECT_EQ(log.frames, 1);
    }
    Imbrex_SetMaxFps(g, 0); // no limit: the wait ends at once
    ASSERT_TRUE(Eventually(log, [&] { return log.frames >= 4; }));
    Imbrex_Stop(g); // ends promptly
    Imbrex_Close(g);
}

// A rate changed inside a frame callback restarts the pacing: the next frame
// comes at once, the one after it only when the new rate says (here in
// 1000 s), never early because the change's wake-up was left pending.
TEST_F(LocalStandin, RateChangedInCallbackPacesFromTheNextFrame)
{
    UsbStandin_SetMode(g0_, 64, 48, 60000);
    Imbrexor* g = ImbrexLocal_OpenIndex(0);
    ASSERT_NE(g, nullptr);
    // The callback needs the grabber as well as the log, and there is only one context pointer for
    // both.
    struct Ctx {
        StreamLog log;
        Imbrexor* g;
    } ctx{{}, g};
    const ImbrexVideoCB cb{nullptr,
                           [](void* c, ioctl_grabframe2*) {
                               auto* x = static_cast<Ctx*>(c);
                               int n;
                               {
                                   std::lock_guard<std::mutex> lk(x->log.mu);
                                   n = ++x->log.frames;
                               }
                               // The third frame sets the slow rate. Frame 4 still follows at once
                               // and frame 5 is due 1000 seconds later. The call is made after the
                               // log's lock has been given up.
                               if (n == 3) Imbrex_SetMaxFps(x->g, 0.001);
                               return 0;
                           },
                           nullptr};
    Imbrex_RegisterVideoCB2(g, &cb, &ctx);
    Imbrex_SetMaxFps(g, 1000);
    ASSERT_EQ(Imbrex_StartStream(g, ZetFormat_RGB24, nullptr), 1);
    ASSERT_TRUE(Eventually(ctx.log, [&] { return ctx.log.frames >= 4; }));
    // At the old rate of 1000 frames per second about fifty more would arrive in this time, so a
    // count of exactly 4 shows that the new rate holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> lk(ctx.log.mu);
        EXPECT_EQ(ctx.log.frames, 4);
    }
    Imbrex_Stop(g);
    Imbrex_Close(g);
}

TEST_F(LocalStandin, KeptFramesAreReleasedLaterFromAnotherThread)
{
    UsbStandin_SetMode(g0_, 64, 48, 60000);
    Imbrexor* g = ImbrexLocal_OpenIndex(0);
    ASSERT_NE(g, nullptr);
    StreamLog log;
    log.keep = true;
    const ImbrexVideoCB cb = LogCallbacks();
    Imbrex_RegisterVideoCB2(g, &cb, &log);
    ASSERT_EQ(Imbrex_StartStream(g, ZetFormat_YUY2, nullptr), 1);
    ASSERT_TRUE(Eventually(log, [&] { return log.frames >= 6; }));
    Imbrex_Stop(g);
    std::thread t([&] {
        // The list is read without the lock, because the stream has been stopped and no callback
        // adds to it any more. The grabber stays open until all its frames are back.
        for (auto* f : log.kept) Imbrex_Release(g, f);
    });
    t.join();
    // At least six frames were kept at once and all are released. The pool takes four and the rest
    // are freed.
    EXPECT_EQ(UsbGrab_PoolCount(g), 4);
    Imbrex_Close(g);
}

TEST_F(LocalStandin, StopsCleanlyWhileOtherThreadsCloseAndGrab)
{
    UsbStandin_SetMode(g0_, 64, 48, 60000);
    // Several rounds, since each run interleaves the threads differently.
    for (int round = 0; round < 5; round++) {
        Imbrexor* g = ImbrexLocal_OpenIndex(0);
        ASSERT_NE(g, nullptr);
        StreamLog log;
        const ImbrexVideoCB cb = LogCallbacks();
        Imbrex_RegisterVideoCB2(g, &cb, &log);
        ASSERT_EQ(Imbrex_StartStream(g, ZetFormat_RGB24, nullptr), 1);
        ASSERT_TRUE(Eventually(log, [&] { return log.frames >= 2; }));
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; i++) {
            // The reference is taken here, before the thread exists. Taken inside the thread, it
            // could come after the main Close had already dropped the last one.
            Imbrex_AddRef(g);
            threads.emplace_back([g, i] {
                // One thread grabs beside the stream, one stops it and one only closes. Each then
                // drops its own reference, so the last of the four closes, wherever it happens,
                // has to end the grabber.
                if (i == 0) {
                    ioctl_grabframe2* f = Imbrex_Frame(g, ZetFormat_RGB24, nullptr);
                    Imbrex_Release(g, f);
                }
                if (i == 1) Imbrex_Stop(g);
                Imbrex_Close(g);
            });
        }
        Imbrex_Close(g);
        // The threads are joined before the round ends because the stream's callbacks write to
        // this round's log.
        for (auto& t : threads) t.join();
    }
}

TEST_F(LocalStandin, LastReferenceDroppedInsideFrameCallback)
{
    UsbStandin_SetMode(g0_, 64, 48, 60000);
    Imbrexor* g = ImbrexLocal_OpenIndex(0);
    ASSERT_NE(g, nullptr);
    // Static, so the lambda can use it without capturing, and so it still exists if a callback
    // runs late. It is reset for repeated runs.
    static std::atomic<int> closed;
    closed = 0;
    ImbrexVideoCB cb{nullptr,
                     [](void* c, ioctl_grabframe2*) {
                         // exchange returns the old value, so only the first frame drops the
                         // reference, even if more frames follow. The context is the grabber
                         // itself.
                         if (closed.exchange(1) == 0) Imbrex_Close(static_cast<Imbrexor*>(c));
                         return 0;
                     },
                     nullptr};
    Imbrex_RegisterVideoCB2(g, &cb, g);
    ASSERT_EQ(Imbrex_StartStream(g, ZetFormat_RGB24, nullptr), 1);
    for (int i = 0; i < 2000 && UsbStandin_Grabs(g0_) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The grabber goes away on its own thread; its node closes.
    for (int i = 0; i < 2000 && UsbStandin_OpenNow(g0_) != 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(closed.load(), 1);
}

} // namespace
