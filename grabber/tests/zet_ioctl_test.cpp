// Driver interface and its user-side command layer against the fake driver:
// command words, property value types, opening nodes (by index, first, by
// grabber id, all), properties, grab parameters, and frames through both
// grab-frame-2 layouts by both copy paths with the client in another process.
#include "grabber/zet_ioctl_user.h"

#include "common/shared/zetcom_format.h"
#include "sim/fake_driver.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tobra/tests/test_names.h"

// The copy path a case runs on, by name in the test list.
static void PrintTo(DevNodeCopyMode mode, std::ostream* os)
{
    *os << (mode == DevNodeCopy_ProcessVm ? "process_vm" : mode == DevNodeCopy_Request ? "copy requests" : "automatic");
}

namespace {

// Runs fn in a forked child and turns its end into one number: the low eight bits of fn's return
// value, or 128 plus the signal number if a signal killed it, so a SIGSEGV (11) comes back as 139.
// A gtest assertion inside fn would be recorded only in the child's copy of memory, so fn has to
// report failures through its return value.
int RunChild(const std::function<int()>& fn)
{
    const pid_t pid = fork();
    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // parent. Without it the child would return into gtest and run the remaining tests a second
    // time.
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Takes the command words apart with the length, group, number and direction macros, so a change
// to a record's size or to the bit layout shows up here before any command is sent.
TEST(ZetCommandWords, MacrosFollowBsdLayout)
{
    // The record of a property command is 260 bytes, 4 more than the largest value size in the
    // property table below (256).
    EXPECT_EQ(ZET_IOCPARM_LEN(HALCYX_IOC_GET_PROPERTY), 260u);
    EXPECT_EQ(ZET_IOCGROUP(HALCYX_IOC_GRABFRAME2_64), uint32_t('V'));
    EXPECT_EQ(ZET_IOCNUM(HALCYX_IOC_GRABFRAME2_64), 20u);
    EXPECT_EQ(ZET_IOCDIR(HALCYX_IOC_GRABFRAME2_64), ZET_IOC_INOUT);
    EXPECT_EQ(ZET_IOCDIR(HALCYX_IOC_GETSN), ZET_IOC_OUT);
    EXPECT_EQ(ZET_IOCDIR(HALCYX_IOC_SET_PROPERTY), ZET_IOC_IN);
    EXPECT_EQ(ZET_IOCDIR(HALCYX_IOC_AUDIO_STOP), ZET_IOC_VOID);
    // The names without a suffix must mean the 64-bit layouts in this build; the 32-bit layout is
    // reached only by its own name, as the grab test does.
    EXPECT_EQ(HALCYX_IOC_GRABFRAME2, HALCYX_IOC_GRABFRAME2_64);
    EXPECT_EQ(HALCYX_IOC_GRABFRAME_GP, HALCYX_IOC_GRABFRAME_GP_64);
    // The direction bits are BSD's, not Linux's (_IOC_READ is bit 31 there).
    EXPECT_EQ(HALCYX_IOC_GETPARAMS & 0xC0000000u, 0x40000000u);
}

// One row of the property table: an id, the type it must map to and the byte size of that type.
// Type -1 marks an id that has no type.
struct TypeCase {
    int32_t id;
    int32_t type;
    uint32_t bytes;
};
// Turns a type number into a word for test names and failure messages. Numbers outside the list,
// -1 among them, give "Unknown" instead of an index outside the array.
std::string PropTypeName(int32_t type)
{
    // The position in this list is the type's number, 0 for Int8 up to 22 for Timestamp, so a name
    // put in the wrong place shifts the names of the types after it.
    static const char* names[] = {"Int8",    "Int16",    "Int32",  "Boolean",  "Size",     "Rect",
                                  "Version", "Binary",   "EDID",   "AdjustRange", "VGAMode", "String",
                                  "StrUcs2", "Uint8",    "Uint16", "Uint32",   "Raw16",    "UserData",
                                  "Int64",   "Uint64",   "VESAMode", "Raw21",  "Timestamp"};
    return type >= 0 && type < int32_t(std::size(names)) ? names[type] : "Unknown";
}

void PrintTo(const TypeCase& c, std::ostream* os)
{
    *os << "property " << c.id << ": " << PropTypeName(c.type) << ", " << c.bytes << " bytes";
}

class ZetPropertyTypes : public ::testing::TestWithParam<TypeCase> {};

// Follows the two lookups a property transfer depends on: id to type, then type to size. For an id
// without a type the second lookup is made with -1 and must still give a size, 256.
TEST_P(ZetPropertyTypes, IdHasTypeAndTypeHasSize)
{
    const TypeCase c = GetParam();
    EXPECT_EQ(zet_get_property_type(c.id), c.type);
    EXPECT_EQ(zet_property_type_size(c.type), c.bytes);
}

// Ids 44, -1 and 10004 are the ones without a type. The generated names join id and type, for
// example Property5Binary and Property34Binary, because gtest needs unique names and two ids may
// share a type.
INSTANTIATE_TEST_SUITE_P(
    Table, ZetPropertyTypes,
    ::testing::Values(TypeCase{0, ZetPropType_Int16, 2}, TypeCase{1, ZetPropType_Int32, 4},
                      TypeCase{2, ZetPropType_Size, 8}, TypeCase{4, ZetPropType_StrUcs2, 16},
                      TypeCase{5, ZetPropType_Binary, 256}, TypeCase{8, ZetPropType_Boolean, 4},
                      TypeCase{9, ZetPropType_AdjustRange, 32}, TypeCase{10, ZetPropType_Version, 16},
                      TypeCase{11, ZetPropType_EDID, 128}, TypeCase{14, ZetPropType_VGAMode, 28},
                      TypeCase{15, ZetPropType_VESAMode, 24}, TypeCase{18, ZetPropType_String, 256},
                      TypeCase{20, ZetPropType_UserData, 8}, TypeCase{25, ZetPropType_Uint8, 1},
                      TypeCase{27, ZetPropType_Uint32, 4}, TypeCase{28, ZetPropType_Raw21, 256},
                      TypeCase{34, ZetPropType_Binary, 256}, TypeCase{43, ZetPropType_Timestamp, 44},
                      TypeCase{44, -1, 256}, TypeCase{-1, -1, 256}, TypeCase{10004, -1, 256}),
    [](const auto& info) { return "Property" + test_names::Number(info.param.id) + PropTypeName(info.param.type); });

// Checks both limits of a string copy: the 256-byte destination for a long source, and the
// terminator for a short one. The last part shows that a number is copied at its own width.
TEST(ZetPropertyValues, StringCopyStopsAtTerminatorAndKeepsLastByteZero)
{
    char longText[300];
    // The source has 300 letters and no terminator, so the copy can only be stopped by the
    // destination's size: 255 letters, then a zero in the last byte.
    memset(longText, 'a', sizeof(longText));
    char dst[256];
    memset(dst, 'x', sizeof(dst));
    zet_copy_property_value(dst, longText, ZetPropType_String);
    EXPECT_EQ(dst[254], 'a');
    EXPECT_EQ(dst[255], 0);

    // A short source is not read past its terminator.
    char* shortText = static_cast<char*>(malloc(4));
    // The heap block holds exactly "abc" and its terminator, so a read of even one byte more
    // leaves the block, where a memory checker can see it.
    memcpy(shortText, "abc", 4);
    memset(dst, 'x', sizeof(dst));
    zet_copy_property_value(dst, shortText, ZetPropType_String);
    EXPECT_STREQ(dst, "abc");
    // Bytes 0 to 3 are "abc" and the zero; byte 4 still holds the filler, so the rest of the
    // destination is not cleared.
    EXPECT_EQ(dst[4], 'x');
    free(shortText);

    uint32_t v = 0;
    const unsigned char src[4] = {1, 2, 3, 4};
    // A Uint8 value is one byte wide. Copying all four source bytes would make v 0x04030201 on a
    // little-endian host instead of 1.
    zet_copy_property_value(&v, src, ZetPropType_Uint8);
    EXPECT_EQ(v, 1u);
}

// With a null handle the calls report failure in their own way: 0 for commands, -1 for the
// descriptor and nullptr for names and frames. Callers may therefore go on after a failed open
// without a crash.
TEST(ZetNullHandle, EveryFunctionFailsQuietly)
{
    char sn[8] = "x";
    EXPECT_EQ(zet_getsn(nullptr, sn, sizeof(sn)), 0);
    // The serial buffer held "x" and must come back as an empty string, so a caller that ignores
    // the result does not print old contents.
    EXPECT_EQ(sn[0], 0);
    EXPECT_EQ(zet_get_fd(nullptr), -1);
    EXPECT_EQ(zet_get_dev(nullptr), nullptr);
    EXPECT_EQ(zet_ioctl(nullptr, HALCYX_IOC_GETSN, sn, 32), 0);
    EXPECT_EQ(zet_get_product_type(nullptr), 0);
    uint32_t v = 0;
    EXPECT_EQ(zet_get_property(nullptr, 1, &v), 0);
    EXPECT_EQ(zet_set_property(nullptr, 1, &v), 0);
    EXPECT_EQ(zet_grab_frame(nullptr, ZetFormat_RGB24), nullptr);
    EXPECT_EQ(zet_grab_frame2(nullptr, nullptr, ZetFormat_RGB24), nullptr);
    // These calls return nothing to compare; the test is that they come back at all when given
    // null.
    zet_close_driver(nullptr);
    zet_free_frame(nullptr);
    zet_free_frame2(nullptr);
    EXPECT_EQ(zet_open_driver_sn(nullptr), nullptr);
    EXPECT_EQ(zet_open_driver_device(nullptr), nullptr);
    EXPECT_EQ(zet_open_all_devices(nullptr, 0), 0);
}

// Gives each test a temporary directory and a fake driver of its own. HALCYX_DEV_DIR is set before
// the driver is created and stays set until after it is deleted; forked children inherit it, so a
// client in another process looks in the same place.
class ZetDriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/hxzetXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("HALCYX_DEV_DIR", (root_ + "/nodes").c_str(), 1);
        driver_ = FakeDriver_Create(nullptr);
        ASSERT_NE(driver_, nullptr);
    }
    void TearDown() override
    {
        // The driver goes first, while its directory and the variable still exist; the directory
        // is removed only after that.
        FakeDriver_Delete(driver_);
        ASSERT_EQ(system(("rm -rf '" + root_ + "'").c_str()), 0);
        unsetenv("HALCYX_DEV_DIR");
    }
    // The index becomes the node number, so index 3 is opened as "halcyx3". Two nodes may carry
    // the same serial, which the tests for opening by id make use of.
    FakeGrabber* Add(int index, const char* serial) { return FakeDriver_AddGrabber(driver_, index, serial); }

    std::string root_;
    FakeDriver* driver_ = nullptr;
};

// An index without a node, and the values 64 and -1 on either side of the usable range, all give
// nullptr. Opening without an index takes the highest node present, here 40 and not 3.
TEST_F(ZetDriverTest, OpenByIndexAndFirstSearchFromTop)
{
    Add(3, "A3");
    Add(40, "A40");
    EXPECT_EQ(zet_open_driver_idx(5), nullptr);
    EXPECT_EQ(zet_open_driver_idx(64), nullptr);
    EXPECT_EQ(zet_open_driver_idx(-1), nullptr);
    ZetHandle* h = zet_open_driver_idx(3);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(zet_get_dev(h), "halcyx3");
    EXPECT_GE(zet_get_fd(h), 0);
    zet_close_driver(h);

    ZetHandle* first = zet_open_driver();
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(zet_get_dev(first), "halcyx40");
    char sn[32];
    ASSERT_EQ(zet_getsn(first, sn, sizeof(sn)), 1);
    EXPECT_STREQ(sn, "A40");
    // Truncated to the buffer.
    ASSERT_EQ(zet_getsn(first, sn, 3), 1);
    // A buffer of 3 bytes holds two characters and the terminator. The call still reports success,
    // so a caller cannot tell from the result that "A40" was cut.
    EXPECT_STREQ(sn, "A4");
    zet_close_driver(first);
}

// Runs the search twice: without an array, where nodes are counted and closed again, and with room
// for two handles, where the search has to stop early. The fake's open counters show what was
// really touched.
TEST_F(ZetDriverTest, OpenAllDevicesCountsAndLeavesNothingOpen)
{
    FakeGrabber* g[3] = {Add(0, "S0"), Add(17, "S17"), Add(63, "S63")};
    EXPECT_EQ(zet_open_all_devices(nullptr, 64), 3);
    // The close is waited for instead of being read at once, because the driver side need not have
    // seen it yet when the client call returns. One open per node shows that counting does not
    // probe a node twice.
    for (FakeGrabber* x : g) {
        EXPECT_TRUE(FakeGrabber_WaitAllClosed(x));
        EXPECT_EQ(FakeGrabber_Opens(x), 1);
    }
    // Room for two of three nodes. The search runs from the top, so the handles are for 63 and 17,
    // in that order, and node 0 keeps its open count of 1 from the first call.
    ZetHandle* hs[2] = {};
    EXPECT_EQ(zet_open_all_devices(hs, 2), 2);
    EXPECT_STREQ(zet_get_dev(hs[0]), "halcyx63");
    EXPECT_STREQ(zet_get_dev(hs[1]), "halcyx17");
    EXPECT_EQ(FakeGrabber_Opens(g[0]), 1); // the search stopped at max
    EXPECT_EQ(FakeGrabber_OpenNow(g[1]), 1);
    zet_close_driver(hs[0]);
    zet_close_driver(hs[1]);
    for (FakeGrabber* x : g) EXPECT_TRUE(FakeGrabber_WaitAllClosed(x));
}

// An id as a user would give it, and the node that must open for it.
struct SnCase {
    const char* id;
    const char* expectNode; // nullptr: nothing opens
};
void PrintTo(const SnCase& c, std::ostream* os)
{
    *os << test_names::Quoted(c.id) << " -> " << (c.expectNode ? c.expectNode : "nothing");
}

class ZetOpenById : public ZetDriverTest, public ::testing::WithParamInterface<SnCase> {};

// Builds four nodes for each id and opens by that id. A match needs the whole serial; the part
// after the dot is compared with the grabber name only where the node says it has several inputs.
TEST_P(ZetOpenById, MatchesWholeSerialAndInputSuffix)
{
    // ABC12 has two inputs named "a" and "b"; XYZ has one input and no caps
    // property; Q1 answers caps without the multi-input bit.
    FakeGrabber* a = Add(10, "ABC12");
    // The caps words 0x0403 here and 0x0003 for Q1 differ in the single bit 0x0400, which decides
    // whether the input name counts.
    FakeGrabber_SetPropertyU32(a, ZetKey_DeviceCaps, 0x0403);
    FakeGrabber_SetPropertyString(a, ZetKey_GrabberName, "a");
    FakeGrabber* b = Add(11, "ABC12");
    FakeGrabber_SetPropertyU32(b, ZetKey_DeviceCaps, 0x0403);
    FakeGrabber_SetPropertyString(b, ZetKey_GrabberName, "b");
    Add(12, "XYZ");
    FakeGrabber* q = Add(13, "Q1");
    FakeGrabber_SetPropertyU32(q, ZetKey_DeviceCaps, 0x0003);
    // The name differs from the suffix "anything" used in the table, so when Q1 opens it is
    // because the bit is clear and not because the names agree.
    FakeGrabber_SetPropertyString(q, ZetKey_GrabberName, "other");

    ZetHandle* h = zet_open_driver_sn(GetParam().id);
    if (!GetParam().expectNode) {
        EXPECT_EQ(h, nullptr);
    } else {
        ASSERT_NE(h, nullptr);
        EXPECT_STREQ(zet_get_dev(h), GetParam().expectNode);
        zet_close_driver(h);
    }
    // Every node that was not taken was closed again.
    for (int i = 10; i <= 13; i++) {
        // Opening the nodes once more by index shows that the search, whether it matched or not,
        // left them usable.
        ZetHandle* probe = zet_open_driver_idx(i);
        ASSERT_NE(probe, nullptr);
        zet_close_driver(probe);
    }
}

// The search goes from node 13 down to 10. "ABC12.a" meets node 11 first, whose serial fits but
// whose input is "b", and must go on to node 10; "ABC12" has no suffix to compare and stops at 11.
// Test names pass through Spelled since gtest does not accept dots or an empty name.
INSTANTIATE_TEST_SUITE_P(
    Ids, ZetOpenById,
    ::testing::Values(SnCase{"ABC12", "halcyx11"},     // no suffix: the first found (search runs downwards)
                      SnCase{"ABC12.a", "halcyx10"}, SnCase{"ABC12.b", "halcyx11"},
                      SnCase{"ABC12.c", nullptr},      // no input of that name
                      SnCase{"ABC12.", "halcyx11"},    // empty suffix: like none
                      SnCase{"ABC1", nullptr},         // a prefix of a serial is not that serial
                      SnCase{"ABC1.a", nullptr}, SnCase{"ABC123", nullptr},
                      SnCase{".a", nullptr},           // empty serial part names nothing
                      SnCase{"", nullptr},
                      SnCase{"XYZ.anything", "halcyx12"}, // caps cannot be read: accepted
                      SnCase{"Q1.anything", "halcyx13"}),  // no multi-input bit: accepted
    [](const auto& info) { return test_names::Spelled(info.param.id); });

// Sends one property of several value types each way: number, version record, string and an
// indexed list entry. The list entry is the special case, as its value carries input as well as
// output.
TEST_F(ZetDriverTest, PropertiesTravelByValueType)
{
    FakeGrabber* g = Add(0, "P0");
    // Only the first of the nine entries is filled in; the others are zero. The valid indexes are
    // therefore 0 to 8, and 9 is the first one outside.
    const vesa_videomode modes[9] = {{60000, 1024, 24, 136, 160, 768, 3, 6, 29, 0x03}};
    FakeGrabber_SetModeList(g, modes, 9);
    ZetHandle* h = zet_open_driver_idx(0);
    ASSERT_NE(h, nullptr);

    EXPECT_EQ(zet_get_product_type(h), 0x3380);
    zet_version v{};
    ASSERT_EQ(zet_get_property(h, ZetKey_Version, &v), 1);
    EXPECT_EQ(v.major, 3);
    EXPECT_EQ(v.nano, 8);
    char name[256];
    ASSERT_EQ(zet_get_property(h, ZetKey_ProductName, name), 1);
    EXPECT_STREQ(name, "Fake Grabber");

    // Property 14 sends the caller's index and returns the entry.
    custom_videomode m{};
    m.index = 0;
    ASSERT_EQ(zet_get_property(h, ZetKey_VGAMode, &m), 1);
    EXPECT_EQ(m.index, 0);
    EXPECT_EQ(m.mode.HorAddrTime, 1024);
    // An index past the list fails and leaves the value as it was sent.
    m.index = 9;
    // 77 is a marker that no entry of the list holds, so an answer written in spite of the failure
    // would be noticed.
    m.mode.HorAddrTime = 77;
    EXPECT_EQ(zet_get_property(h, ZetKey_VGAMode, &m), 0);
    EXPECT_EQ(m.index, 9);
    EXPECT_EQ(m.mode.HorAddrTime, 77);

    // Writes reach the device.
    m.index = 3;
    m.mode = modes[0];
    m.mode.HorAddrTime = 640;
    ASSERT_EQ(zet_set_property(h, ZetKey_VGAMode, &m), 1);
    vesa_videomode got{};
    // Reads the entry from the fake's own list and not through the handle, which shows that the
    // write arrived and was not merely echoed.
    ASSERT_TRUE(FakeGrabber_GetModeEntry(g, 3, &got));
    EXPECT_EQ(got.HorAddrTime, 640);
    // The fake refuses property 41 in both directions, and the failed read leaves the 5 in place.
    uint32_t unknown = 5;
    EXPECT_EQ(zet_set_property(h, 41, &unknown), 0);
    EXPECT_EQ(zet_get_property(h, 41, &unknown), 0);
    EXPECT_EQ(unknown, 5u);
    zet_close_driver(h);
}

// Makes the serial command fail on an open handle. zet_getsn reports only 0 and empties the
// buffer, while zet_ioctl_result keeps the reason as a negative number: -DEVNODE_EIO for the
// injected error, -ZET_ENOCMD for a command the node does not know.
TEST_F(ZetDriverTest, FailedSerialCommandLeavesEmptyString)
{
    FakeGrabber* g = Add(0, "P0");
    FakeGrabber_SetError(g, HALCYX_IOC_GETSN, DEVNODE_EIO);
    ZetHandle* h = zet_open_driver_idx(0);
    ASSERT_NE(h, nullptr);
    char sn[32] = "junk";
    EXPECT_EQ(zet_getsn(h, sn, sizeof(sn)), 0);
    EXPECT_STREQ(sn, "");
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_GETSN, sn), -DEVNODE_EIO);
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_BAR_ACCESS, sn), -ZET_ENOCMD);
    zet_close_driver(h);
}

TEST_F(ZetDriverTest, GrabParametersAndModeRoundTrip)
{
    FakeGrabber* g = Add(0, "P0");
    FakeGrabber_SetVideoMode(g, 1280, 1024, 75025);
    ZetHandle* h = zet_open_driver_idx(0);
    ASSERT_NE(h, nullptr);
    ioctl_videomode mode{};
    ASSERT_EQ(zet_detect_videomode(h, &mode), 1);
    EXPECT_EQ(mode.width, 1280);
    EXPECT_EQ(mode.vfreq, 75025);
    ioctl_setparams p{};
    // The flags name the two fields that are being set. The shift is negative so that a loss of
    // its sign on the way would show.
    p.flags = ZET_PARAMS_PHASE | ZET_PARAMS_HSHIFT;
    p.phase = 17;
    p.hshift = -3;
    ASSERT_EQ(zet_set_grabparams(h, &p), 1);
    ioctl_setparams back;
    // Filling the record with 0xFF first means a field the driver leaves unwritten cannot pass as
    // zero; the memcmp then covers the unflagged fields too.
    memset(&back, 0xFF, sizeof(back));
    ASSERT_EQ(zet_get_grabparams(h, &back), 1);
    EXPECT_EQ(memcmp(&back, &p, sizeof(p)), 0);
    zet_close_driver(h);
}

// Both helpers return a frame they have allocated, each with its own free function, and nullptr
// when no size can be worked out or no picture exists.
TEST_F(ZetDriverTest, LegacyAndSecondGrabHelpersAllocateTheirFrames)
{
    FakeGrabber* g = Add(0, "P0");
    FakeGrabber_SetVideoMode(g, 64, 48, 60000);
    ZetHandle* h = zet_open_driver_idx(0);
    ASSERT_NE(h, nullptr);
    ioctl_grabframe* f = zet_grab_frame(h, ZetFormat_RGB24);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size, 64u * 48u * 3u);
    EXPECT_EQ(f->width, 64);
    const zet_rect whole{0, 0, 64, 48};
    // With 64 pixels per row, pixel 65 is the second pixel of the second row, and offset 3 * 65 +
    // 1 = 196 is its middle byte. A wrong row length would move it.
    EXPECT_EQ(static_cast<uint8_t*>(f->buffer)[3 * 65 + 1], FakeGrabber_PixelByte(&whole, ZetFormat_RGB24, 3 * 65 + 1));
    zet_free_frame(f);
    EXPECT_EQ(zet_grab_frame(h, 0x1200), nullptr); // no size for an unknown format

    // A crop inside the picture: 16 x 8 x 3 = 384 bytes of image, while the mode still reports the
    // full width of 64. The first two bytes must be 8 and 4, the crop's own x and y, which shows
    // where the copy started.
    const zet_rect crop{8, 4, 16, 8};
    ioctl_grabframe2* f2 = zet_grab_frame2(h, &crop, ZetFormat_RGB24);
    ASSERT_NE(f2, nullptr);
    EXPECT_EQ(f2->result, ZET_FRAME_OK);
    EXPECT_EQ(f2->image_len, 16u * 8u * 3u);
    EXPECT_EQ(f2->mode.width, 64);
    EXPECT_EQ(static_cast<uint8_t*>(f2->buffer)[0], 8);
    EXPECT_EQ(static_cast<uint8_t*>(f2->buffer)[1], 4);
    zet_free_frame2(f2);
    // A crop without area leaves no image to allocate, so the helper gives nullptr and not an
    // empty frame.
    const zet_rect empty{0, 0, 0, 0};
    EXPECT_EQ(zet_grab_frame2(h, &empty, ZetFormat_RGB24), nullptr);

    FakeGrabber_SetVideoMode(g, 0, 0, 0);
    EXPECT_EQ(zet_grab_frame(h, ZetFormat_RGB24), nullptr); // no signal
    zet_close_driver(h);
}

// Opens the board's node by its device path, reads its lists by index, then shows that grabber
// commands fail there and board commands fail on a grabber.
TEST_F(ZetDriverTest, BoardNodeListsGrabbersAndRefusesGrabberCommands)
{
    const char* video[] = {"halcyx0", "halcyx1"};
    const char* audio[] = {"norvaneaudio2"};
    FakeGrabber* b = FakeDriver_AddBoard(driver_, 3, "Lyd00042", video, 2, audio, 1);
    ASSERT_NE(b, nullptr);
    FakeGrabber_SetBoardStatus(b, ZET_BOARD_UPGRADE_REQUIRED);
    FakeGrabber* g = Add(0, "Lyd00042");
    ZetHandle* h = zet_open_driver_device("/dev/norvaneboard3");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(zet_get_dev(h), "norvaneboard3");
    int32_t count = 0;
    ASSERT_EQ(zet_ioctl(h, HALCYX_IOC_VIDEO_GRABBER_COUNT, &count, 4), 1);
    EXPECT_EQ(count, 2);
    ioctl_devname name{};
    // The record carries the index in and the name out; index 1 is the second entry, "halcyx1".
    name.index = 1;
    ASSERT_EQ(zet_ioctl(h, HALCYX_IOC_VIDEO_GRABBER_NAME, &name, sizeof(name)), 1);
    EXPECT_STREQ(name.name, "halcyx1");
    name.index = 1;
    EXPECT_EQ(zet_ioctl(h, HALCYX_IOC_AUDIO_GRABBER_NAME, &name, sizeof(name)), 0); // one audio grabber only
    uint32_t status = 0;
    ASSERT_EQ(zet_ioctl(h, HALCYX_IOC_BOARD_STATUS, &status, 4), 1);
    // The status word is masked before the comparison, so other bits in it do not matter here.
    EXPECT_EQ(status & ZET_BOARD_UPGRADE_MASK, ZET_BOARD_UPGRADE_REQUIRED);
    ioctl_videomode mode{};
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_DETECT_VIDEO_MODE, &mode), -ZET_ENOCMD);
    char sn[32];
    ASSERT_EQ(zet_getsn(h, sn, sizeof(sn)), 1);
    EXPECT_STREQ(sn, "Lyd00042");
    zet_close_driver(h);

    // Board-only commands fail on a grabber node.
    ZetHandle* v = zet_open_driver_idx(0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(zet_ioctl_result(v, HALCYX_IOC_VIDEO_GRABBER_COUNT, &count), -ZET_ENOCMD);
    zet_close_driver(v);
    (void)g;
}

// Which node answers what: the shared node commands on a grabber node, its
// serial and properties also on a board node; the board status on both; the
// grabber lists and upgrade commands on the board node alone.
TEST_F(ZetDriverTest, EachNodeKindAnswersItsOwnCommands)
{
    const char* video[] = {"halcyx0"};
    ASSERT_NE(FakeDriver_AddBoard(driver_, 3, "Lyd00042", video, 1, nullptr, 0), nullptr);
    ASSERT_NE(Add(0, "Lyd00042"), nullptr);
    // One row per command, telling which kind of node must know it. BarAccess is known to neither,
    // which checks the refusal itself.
    const struct {
        const char* name;
        uint32_t command;
        bool onGrabber;
        bool onBoard;
    } rows[] = {
        {"Serial", HALCYX_IOC_GETSN, true, true},
        {"GetProperty", HALCYX_IOC_GET_PROPERTY, true, true},
        {"SetProperty", HALCYX_IOC_SET_PROPERTY, true, true},
        {"GetParams", HALCYX_IOC_GETPARAMS, true, false},
        {"SetParams", HALCYX_IOC_SETPARAMS, true, false},
        {"DetectVideoMode", HALCYX_IOC_DETECT_VIDEO_MODE, true, false},
        {"SendPs2", HALCYX_IOC_SENDPS2, true, false},
        {"GrabFrame2", HALCYX_IOC_GRABFRAME2, true, false},
        {"LegacyGrab", HALCYX_IOC_GRABFRAME, true, false},
        {"BoardStatus", HALCYX_IOC_BOARD_STATUS, true, true},
        {"VideoGrabberCount", HALCYX_IOC_VIDEO_GRABBER_COUNT, false, true},
        {"AudioGrabberName", HALCYX_IOC_AUDIO_GRABBER_NAME, false, true},
        {"UpgradeStart", HALCYX_IOC_UPGRADE_START, false, true},
        {"UpgradeProgress", HALCYX_IOC_UPGRADE_PROGRESS, false, true},
        {"BarAccess", HALCYX_IOC_BAR_ACCESS, false, false},
    };
    ZetHandle* grabber = zet_open_driver_idx(0);
    ZetHandle* board = zet_open_driver_device("/dev/norvaneboard3");
    ASSERT_NE(grabber, nullptr);
    ASSERT_NE(board, nullptr);
    for (const auto& row : rows) {
        for (const bool onBoard : {false, true}) {
            // A fresh zeroed record for each call keeps one command's answer from becoming the
            // next one's input.
            std::vector<uint8_t> record(4096, 0);
            const int r = zet_ioctl_result(onBoard ? board : grabber, row.command, record.data());
            const bool answered = onBoard ? row.onBoard : row.onGrabber;
            // An answered command may still fail, for instance a grab whose zeroed record names no
            // buffer. What is asked is only whether the node knows the command, so any result but
            // -ZET_ENOCMD will do.
            if (answered)
                EXPECT_NE(r, -ZET_ENOCMD) << row.name << (onBoard ? " on the board" : " on the grabber");
            else
                EXPECT_EQ(r, -ZET_ENOCMD) << row.name << (onBoard ? " on the board" : " on the grabber");
        }
    }
    zet_close_driver(grabber);
    zet_close_driver(board);
}

// The two-process road of a frame: the fake driver here, the client in a
// child, through both layouts of grab-frame-2 and both copy paths.
class ZetGrabPaths : public ZetDriverTest, public ::testing::WithParamInterface<DevNodeCopyMode> {};

TEST_P(ZetGrabPaths, ChildReadsPropertiesAndGrabsThroughBothLayouts)
{
    FakeGrabber* g = Add(7, "GRAB7");
    FakeGrabber_SetVideoMode(g, 640, 480, 60000);
    // The copy path is fixed on the server before the child opens its handle, so the whole
    // exchange runs on the path under test.
    DevNodeServer_SetCopyMode(FakeDriver_Server(driver_), GetParam());
    // Each check in the child returns a number of its own, so a failure of "code" in the parent
    // names the step: 6, for example, is a wrong byte in the 64-bit grab and 11 one in the 32-bit
    // grab.
    const int code = RunChild([] {
        ZetHandle* h = zet_open_driver_sn("GRAB7");
        if (!h) return 1;
        char name[256] = {};
        if (!zet_get_property(h, ZetKey_ProductName, name) || strcmp(name, "Fake Grabber") != 0) return 2;
        if (zet_get_product_type(h) != 0x3380) return 3;

        const zet_rect crop{10, 20, 320, 200};
        // 320 x 200 x 3 = 192000 bytes. The buffer has 16 bytes more, filled with 0xEE, to catch a
        // write past the image.
        const size_t bytes = 320 * 200 * 3;
        // 64-bit layout: any buffer.
        std::vector<uint8_t> buf(bytes + 16, 0xEE);
        ioctl_grabframe2_64 r64{};
        r64.buffer = uint64_t(uintptr_t(buf.data()));
        r64.buffer_len = uint32_t(bytes);
        r64.format = ZetFormat_RGB24;
        r64.crop = crop;
        if (!zet_ioctl(h, HALCYX_IOC_GRABFRAME2_64, &r64, sizeof(r64))) return 4;
        // The mode's height is that of the whole signal, 480, and not the crop's 200.
        if (r64.result != ZET_FRAME_OK || r64.image_len != bytes || r64.mode.height != 480) return 5;
        // Steps of 997 bytes are not a multiple of 3, so the samples fall on all three colour
        // bytes and on changing columns without checking every byte.
        for (size_t i = 0; i < bytes; i += 997)
            if (buf[i] != FakeGrabber_PixelByte(&crop, ZetFormat_RGB24, i)) return 6;
        if (buf[bytes] != 0xEE) return 7; // nothing past the image

        // 32-bit layout: the buffer must have a 32-bit address.
        void* low = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
        // MAP_32BIT asks for a low address, and the check guards the cast below: a higher address
        // would be cut to 32 bits and name other memory.
        if (low == MAP_FAILED || uintptr_t(low) > 0xFFFFFFFFu) return 8;
        ioctl_grabframe2_32 r32{};
        r32.buffer = uint32_t(uintptr_t(low));
        r32.buffer_len = uint32_t(bytes);
        r32.format = ZetFormat_RGB24;
        r32.crop = crop;
        if (!zet_ioctl(h, HALCYX_IOC_GRABFRAME2_32, &r32, sizeof(r32))) return 9;
        if (r32.result != ZET_FRAME_OK || r32.image_len != bytes || r32.crop.x != 10) return 10;
        const uint8_t* p = static_cast<const uint8_t*>(low);
        for (size_t i = 0; i < bytes; i += 991)
            if (p[i] != FakeGrabber_PixelByte(&crop, ZetFormat_RGB24, i)) return 11;
        munmap(low, bytes);

        // A buffer too small is the driver's result 3, and nothing is written.
        r64.buffer_len = uint32_t(bytes - 1);
        std::fill(buf.begin(), buf.end(), 0xEE);
        // The command itself succeeds; the refusal is in the record's result field. A caller has
        // to look at both.
        if (!zet_ioctl(h, HALCYX_IOC_GRABFRAME2_64, &r64, sizeof(r64))) return 12;
        if (r64.result != ZET_FRAME_MODE_CHANGED || buf[0] != 0xEE) return 13;
        zet_close_driver(h);
        return 0;
    });
    EXPECT_EQ(code, 0);
    // Two commands in the 64-bit layout, the good grab and the one with the short buffer, and one
    // in the 32-bit layout.
    EXPECT_EQ(FakeGrabber_CommandCount(g, HALCYX_IOC_GRABFRAME2_64), 2);
    EXPECT_EQ(FakeGrabber_CommandCount(g, HALCYX_IOC_GRABFRAME2_32), 1);
    EXPECT_TRUE(FakeGrabber_WaitAllClosed(g));
}

// Kills a client while its grab is held inside the driver, then checks that its handle is closed
// on the server side and that a new client still gets a frame.
TEST_P(ZetGrabPaths, KilledClientMidGrabLeavesServerServingOthers)
{
    FakeGrabber* g = Add(0, "K0");
    FakeGrabber_SetVideoMode(g, 320, 240, 60000);
    DevNodeServer_SetCopyMode(FakeDriver_Server(driver_), GetParam());
    FakeGrabber_HoldGrabs(g, true);
    // RunChild would wait for the child to end; here the parent needs the pid and has to act while
    // the child is still blocked in its grab.
    const pid_t pid = fork();
    if (pid == 0) {
        ZetHandle* h = zet_open_driver_idx(0);
        if (!h) _exit(1);
        const zet_rect crop{0, 0, 320, 240};
        zet_grab_frame2(h, &crop, ZetFormat_RGB24);
        _exit(0);
    }
    // Waiting until the grab is held makes sure the kill falls in the middle of it and not before
    // the open or after the answer.
    ASSERT_TRUE(FakeGrabber_WaitHeld(g, 1));
    kill(pid, SIGKILL);
    // The child is reaped before the grab is released, so the server goes on with a client whose
    // process is already gone.
    waitpid(pid, nullptr, 0);
    FakeGrabber_HoldGrabs(g, false);
    EXPECT_TRUE(FakeGrabber_WaitAllClosed(g));

    ZetHandle* h = zet_open_driver_idx(0);
    ASSERT_NE(h, nullptr);
    const zet_rect crop{0, 0, 32, 24};
    ioctl_grabframe2* f = zet_grab_frame2(h, &crop, ZetFormat_RGB24);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->result, ZET_FRAME_OK);
    zet_free_frame2(f);
    zet_close_driver(h);
}

// Names both copy paths outright, so neither depends on what the automatic mode would pick on the
// machine.
INSTANTIATE_TEST_SUITE_P(Paths, ZetGrabPaths, ::testing::Values(DevNodeCopy_ProcessVm, DevNodeCopy_Request),
                         [](const ::testing::TestParamInfo<DevNodeCopyMode>& info) {
                             return info.param == DevNodeCopy_ProcessVm ? std::string("ProcessVm")
                                                                        : std::string("CopyRequest");
                         });

} // namespace
