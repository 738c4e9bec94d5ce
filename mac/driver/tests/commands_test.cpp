// Control commands and properties through the client's command layer, with
// the driver host in this process: the command table (sizes, routing of
// unknown and board-only commands, the board status on every node), EEPROM
// clamps, insert and delete on the model's memory, register-window bounds,
// the refusals of raw writes to users other than root, EDID written and read
// back verified, the adjustment ranges, the device report and unique id, the
// grab commands' checks and retries, and the audio node.
#include "mac/driver/tests/driver_test.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_dbgprint.h"
#include "common/driver/zet_grabber.h"
#include "common/driver/zet_os.h"
#include "grabber/zet_ioctl_user.h"
#include "platform/devnode/devnode.h"
#include "sim/pci_board_model.h"
#include "tobra/tests/test_names.h"

namespace {

// Counts the driver's sleeps of one length on the test clock while it lives,
// and those slept with the board's gate held.
class SleepWatch {
public:
    // Taking the length in nanoseconds lets a test follow one kind of wait, such as the 50 ms
    // after an EDID byte, while the driver's other sleeps go by uncounted. Build the watch right
    // before the call under test, so that sleeps of the set-up don't enter the count.
    SleepWatch(zet_board* board, uint64_t ns) : board_(board), ns_(ns)
    {
        // The lambda captures nothing; the watch reaches it through the context argument. That
        // argument is this object's own address, so the watch must stay where it is while
        // registered, which is why copying is deleted.
        KernTestClock_SetSleepObserver(
            [](uint64_t slept, void* context) {
                auto* w = static_cast<SleepWatch*>(context);
                // The length must match exactly. A watch for 1 ms ignores a 2 ms sleep as well as
                // a 50 ms one, so a changed wait in the driver shows up as a wrong count.
                if (slept != w->ns_) return;
                w->sleeps_++;
                // The gate is tested at the moment of the sleep, so onTheGate_ counts a subset of
                // sleeps_. Tests check both: a zero here proves nothing unless the sleeps were
                // seen at all.
                if (os_have_io_lock(w->board_)) w->onTheGate_++;
            },
            this);
    }
    // Unregisters before the members go away; a later sleep would otherwise write through a
    // dangling context pointer.
    ~SleepWatch() { KernTestClock_SetSleepObserver(nullptr, nullptr); }
    SleepWatch(const SleepWatch&) = delete;
    SleepWatch& operator=(const SleepWatch&) = delete;
    uint32_t sleeps() const { return sleeps_.load(); }
    uint32_t onTheGate() const { return onTheGate_.load(); }

private:
    zet_board* board_;
    uint64_t ns_;
    // Atomic because the callback may run on another thread than the test that reads the counts.
    std::atomic<uint32_t> sleeps_{0}, onTheGate_{0};
};

// Opens a node by its bare name. A failed open comes back as an empty Handle, so callers test it
// before use; Command turns it into -1000.
Handle Open(const char* node)
{
    // snprintf cuts a long name instead of overrunning the array: 64 bytes less the 5 of "/dev/"
    // and the terminator leave 58 for the node.
    char path[64];
    snprintf(path, sizeof path, "/dev/%s", node);
    return Handle(zet_open_driver_device(path));
}

// A command on a node, with a record of the word's size: the driver's
// result, or the negated error.
int Command(const char* node, uint32_t word, void* record)
{
    // Opens the node afresh for each command, so nothing tied to an open handle carries over from
    // one call to the next. Tests that need such state keep a Handle of their own and call
    // zet_ioctl_result directly.
    Handle h = Open(node);
    if (!h) return -1000;
    const int r = zet_ioctl_result(h, word, record);
    h.reset();
    return r;
}

// ---------------------------------------------------------------------------
// The command table, on a board with two video grabbers and one audio grabber:
// halcyx0 (S-Video), halcyx1 (VGA/DVI), norvaneaudio2, norvaneboard3.

struct CommandRow {
    const char* name;
    const char* node;
    uint32_t word;
    int expected;
    // Words not listed in a row are zero. They are copied as raw memory, so on a little-endian
    // host a first word of 0x00410001 puts down the bytes 01 00 41 00; rows whose record starts
    // with smaller fields pack them into one word this way.
    uint32_t words[5];  // the record's first words
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter of a
// failed row. It has to stay in the namespace of CommandRow, or failures print the row's raw
// bytes.
void PrintTo(const CommandRow& r, std::ostream* os) { *os << r.name << " on " << r.node; }

// Short names for building words with a chosen record size, the last argument of ZET_IOC.
// ZET_IOC(kIn, 'V', 8, 31) is command 8 of group V announcing 31 bytes, where the real word would
// announce 32.
constexpr uint32_t kIn = ZET_IOC_IN, kOut = ZET_IOC_OUT, kInOut = ZET_IOC_INOUT;

class CommandTable : public HostTest, public ::testing::WithParamInterface<CommandRow> {};

// Each row runs against a host started for it alone, so a row that changes the board, or fails,
// can't affect the answer expected by another.
TEST_P(CommandTable, Answers)
{
    ASSERT_TRUE(Start(OneBoard("0x3B00")));
    const CommandRow& row = GetParam();
    // Must hold the whole record announced by the row's word, since the driver may write an answer
    // into it; the row itself supplies just the first 20 bytes. Short rows get the full buffer
    // too, so their refusal speaks for the size in the word and not for missing memory.
    uint8_t record[8192] = {};
    memcpy(record, row.words, sizeof row.words);
    EXPECT_EQ(Command(row.node, row.word, record), row.expected);
}

// Rows pair each limit with a value beside it. In a 4096-byte window, offset 4095 with width 1
// ends at 4096 and passes, while 4094 with width 4 ends at 4098 and fails. Offset 0xFFFFFFFE plus
// 4 wraps to 2 in 32 bits, so a check on the sum alone would let it through. Routing comes before
// size: a short board-only command sent to a video node gives ZET_ENOCMD, not ZET_EINVAL.
INSTANTIATE_TEST_SUITE_P(
    Driver, CommandTable,
    ::testing::Values(
        // Records shorter than the command needs.
        CommandRow{"GetParamsShort", "halcyx1", ZET_IOC(kOut, 'V', 6, 16), -ZET_EINVAL, {}},
        CommandRow{"GetParams", "halcyx1", HALCYX_IOC_GETPARAMS, 0, {}},
        CommandRow{"DetectShort", "halcyx1", ZET_IOC(kOut, 'V', 9, 8), -ZET_EINVAL, {}},
        CommandRow{"LegacyGrabShort", "halcyx1", ZET_IOC(kInOut, 'V', 10, 16), -ZET_EINVAL, {}},
        CommandRow{"Grab2Short", "halcyx1", ZET_IOC(kInOut, 'V', 20, 44), -ZET_EINVAL, {}},
        CommandRow{"Grab3With32BitPointers", "halcyx1", HALCYX_IOC_GRABFRAME3_32, -ZET_EINVAL, {}},
        CommandRow{"GrabParamsShort", "halcyx1", ZET_IOC(kInOut, 'V', 26, 200), -ZET_EINVAL, {}},
        CommandRow{"VgaParamsShort", "halcyx1", ZET_IOC(kOut, 'V', 27, 194), -ZET_EINVAL, {}},
        CommandRow{"HwCapsShort", "halcyx1", ZET_IOC(kOut, 'V', 35, 30), -ZET_EINVAL, {}},
        CommandRow{"AdcInfoShort", "halcyx1", ZET_IOC(kOut, 'V', 36, 9), -ZET_EINVAL, {}},
        CommandRow{"PropertyShortOnVideo", "halcyx1", ZET_IOC(kInOut, 'V', 18, 256), -ZET_EINVAL, {}},
        CommandRow{"PropertyShortOnBoard", "norvaneboard3", ZET_IOC(kInOut, 'V', 18, 256), -ZET_EINVAL, {}},
        CommandRow{"I2cShort", "halcyx1", ZET_IOC(kInOut, 'V', 17, 60), -ZET_EINVAL, {}},
        CommandRow{"I2cTooLong", "halcyx1", HALCYX_IOC_I2C, -ZET_EINVAL, {0x41561801}},
        CommandRow{"Ps2Short", "halcyx1", ZET_IOC(kIn, 'V', 16, 64), -ZET_EINVAL, {}},
        CommandRow{"Ps2TooLong", "halcyx1", HALCYX_IOC_SENDPS2, -ZET_EINVAL, {0x00410001}},
        CommandRow{"Ps2Empty", "halcyx1", HALCYX_IOC_SENDPS2, 0, {0x00000001}},
        CommandRow{"Ps2WithoutKvm", "halcyx1", HALCYX_IOC_SENDPS2, -ZET_EINVAL, {0x00020001}},
        CommandRow{"EepromAccessShort", "norvaneboard3", ZET_IOC(kInOut, 'V', 23, 260), -ZET_EINVAL, {}},
        CommandRow{"EepromUnknownOperation", "norvaneboard3", HALCYX_IOC_EEPROM_ACCESS, -ZET_EINVAL, {0, 4, 4}},
        CommandRow{"AudioStartShort", "norvaneaudio2", ZET_IOC(kIn, 'V', 32, 8), -ZET_EINVAL, {}},
        CommandRow{"AudioFormatsShort", "norvaneaudio2", ZET_IOC(kOut, 'V', 37, 100), -ZET_EINVAL, {}},
        CommandRow{"SetParamsShort", "halcyx1", ZET_IOC(kIn, 'V', 8, 16), -ZET_EINVAL, {}},
        // One byte short of the parameter record: refused before the handler
        // reads past what the caller sent.
        CommandRow{"SetParamsOneByteShort", "halcyx1", ZET_IOC(kIn, 'V', 8, 31), -ZET_EINVAL, {}},
        CommandRow{"SetVgaParamsShort", "halcyx1", ZET_IOC(kIn, 'V', 28, 194), -ZET_EINVAL, {}},
        CommandRow{"RgbCalibShort", "halcyx1", ZET_IOC(kOut, 'V', 29, 2), -ZET_EINVAL, {}},
        CommandRow{"SetRgbCalibShort", "halcyx1", ZET_IOC(kIn, 'V', 30, 2), -ZET_EINVAL, {}},
        CommandRow{"SetPropertyShortOnVideo", "halcyx1", ZET_IOC(kIn, 'V', 19, 256), -ZET_EINVAL, {}},
        CommandRow{"SetPropertyShortOnAudio", "norvaneaudio2", ZET_IOC(kIn, 'V', 19, 256), -ZET_EINVAL, {}},
        CommandRow{"SetPropertyShortOnBoard", "norvaneboard3", ZET_IOC(kIn, 'V', 19, 256), -ZET_EINVAL, {}},
        CommandRow{"SerialShort", "halcyx0", ZET_IOC(kOut, 'V', 7, 16), -ZET_EINVAL, {}},
        CommandRow{"EepromReadShort", "norvaneboard3", ZET_IOC(kInOut, 'V', 12, 4), -ZET_EINVAL, {}},
        CommandRow{"EepromWriteShort", "halcyx1", ZET_IOC(kInOut, 'V', 13, 4), -ZET_EINVAL, {}},
        CommandRow{"VideoCountShort", "norvaneboard3", ZET_IOC(kOut, 'V', 41, 2), -ZET_EINVAL, {}},
        CommandRow{"AudioNameShort", "norvaneboard3", ZET_IOC(kInOut, 'V', 38, 16), -ZET_EINVAL, {}},
        CommandRow{"UpgradeStartShort", "norvaneboard3", ZET_IOC(kOut, 'V', 43, 2), -ZET_EINVAL, {}},
        CommandRow{"UpgradeProgressShort", "norvaneboard3", ZET_IOC(kOut, 'V', 44, 8), -ZET_EINVAL, {}},
        // A board-only command elsewhere is unknown there, whatever its record.
        CommandRow{"UpgradeProgressShortOnVideo", "halcyx1", ZET_IOC(kOut, 'V', 44, 8), -ZET_ENOCMD, {}},
        // The board status on every node; board-only commands elsewhere.
        CommandRow{"StatusOnVideo", "halcyx0", HALCYX_IOC_BOARD_STATUS, 0, {}},
        CommandRow{"StatusOnAudio", "norvaneaudio2", HALCYX_IOC_BOARD_STATUS, 0, {}},
        CommandRow{"StatusOnBoard", "norvaneboard3", HALCYX_IOC_BOARD_STATUS, 0, {}},
        CommandRow{"StatusShort", "halcyx0", ZET_IOC(kOut, 'V', 42, 2), -ZET_EINVAL, {}},
        CommandRow{"SerialOnVideo", "halcyx0", HALCYX_IOC_GETSN, 0, {}},
        CommandRow{"SerialOnBoard", "norvaneboard3", HALCYX_IOC_GETSN, 0, {}},
        CommandRow{"VideoCountOnVideo", "halcyx1", HALCYX_IOC_VIDEO_GRABBER_COUNT, -ZET_ENOCMD, {}},
        CommandRow{"VideoCountOnAudio", "norvaneaudio2", HALCYX_IOC_VIDEO_GRABBER_COUNT, -ZET_ENOCMD, {}},
        CommandRow{"VideoCountOnBoard", "norvaneboard3", HALCYX_IOC_VIDEO_GRABBER_COUNT, 0, {}},
        CommandRow{"AudioNameOnVideo", "halcyx1", HALCYX_IOC_AUDIO_GRABBER_NAME, -ZET_ENOCMD, {}},
        CommandRow{"VideoNamePastList", "norvaneboard3", HALCYX_IOC_VIDEO_GRABBER_NAME, -ZET_EINVAL, {2}},
        CommandRow{"VideoNameNegative", "norvaneboard3", HALCYX_IOC_VIDEO_GRABBER_NAME, -ZET_EINVAL, {0xFFFFFFFF}},
        CommandRow{"UpgradeStartOnVideo", "halcyx1", HALCYX_IOC_UPGRADE_START, -ZET_ENOCMD, {}},
        CommandRow{"UpgradeStartWithoutUpgrade", "norvaneboard3", HALCYX_IOC_UPGRADE_START, -ZET_EINVAL, {}},
        CommandRow{"UpgradeProgressWithoutUpgrade", "norvaneboard3", HALCYX_IOC_UPGRADE_PROGRESS, -ZET_EINVAL, {}},
        CommandRow{"AudioFormatsOnVideo", "halcyx1", HALCYX_IOC_GET_AUDIO_FORMATS, -ZET_ENOCMD, {}},
        CommandRow{"AudioFormatsOnAudio", "norvaneaudio2", HALCYX_IOC_GET_AUDIO_FORMATS, 0, {}},
        CommandRow{"VgaParamsOnAudio", "norvaneaudio2", HALCYX_IOC_GET_VGAPARAMS, -ZET_ENOCMD, {}},
        // Unknown commands.
        CommandRow{"UnknownOnVideo", "halcyx1", ZET_IOC(kOut, 'V', 99, 4), -ZET_ENOCMD, {}},
        CommandRow{"UnknownOnAudio", "norvaneaudio2", ZET_IOC(kOut, 'V', 99, 4), -ZET_ENOCMD, {}},
        CommandRow{"UnknownOnBoard", "norvaneboard3", ZET_IOC(kOut, 'V', 99, 4), -ZET_ENOCMD, {}},
        CommandRow{"OtherGroup", "norvaneboard3", ZET_IOC(kOut, 'X', 42, 4), -ZET_ENOCMD, {}},
        // Register-window access: BAR 0 only, widths 1, 2 and 4 inside it.
        CommandRow{"BarReadVersion", "halcyx1", HALCYX_IOC_BAR_ACCESS, 0, {0, 0, 0, 4}},
        CommandRow{"BarShort", "halcyx1", ZET_IOC(kInOut, 'V', 24, 16), -ZET_EINVAL, {}},
        CommandRow{"BarOtherWindow", "norvaneboard3", HALCYX_IOC_BAR_ACCESS, -ZET_EINVAL, {1, 0, 0, 4}},
        CommandRow{"BarWidth3", "norvaneboard3", HALCYX_IOC_BAR_ACCESS, -ZET_EINVAL, {0, 0, 0, 3}},
        CommandRow{"BarPastTheWindow", "norvaneboard3", HALCYX_IOC_BAR_ACCESS, -ZET_EINVAL, {0, 0, 4094, 4}},
        CommandRow{"BarOffsetWraps", "norvaneboard3", HALCYX_IOC_BAR_ACCESS, -ZET_EINVAL, {0, 0, 0xFFFFFFFE, 4}},
        CommandRow{"BarLastByte", "norvaneboard3", HALCYX_IOC_BAR_ACCESS, 0, {0, 0, 4095, 1}}),
    test_names::ByName());

// Node numbers run on across the kinds of node, but the index in a name request counts within one
// kind. Audio grabber 0 is therefore norvaneaudio2, after the two video nodes 0 and 1.
TEST_F(HostTest, BoardCommandsListTheGrabbers)
{
    ASSERT_TRUE(Start(OneBoard("0x3B00")));
    int32_t count = 0;
    EXPECT_EQ(Command("norvaneboard3", HALCYX_IOC_VIDEO_GRABBER_COUNT, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(Command("norvaneboard3", HALCYX_IOC_AUDIO_GRABBER_COUNT, &count), 0);
    EXPECT_EQ(count, 1);
    ioctl_devname name{};
    name.index = 1;
    EXPECT_EQ(Command("norvaneboard3", HALCYX_IOC_VIDEO_GRABBER_NAME, &name), 0);
    EXPECT_STREQ(name.name, "halcyx1");
    // The record goes both ways, so the index is set again for the second request and the name in
    // it is replaced by the answer.
    name.index = 0;
    EXPECT_EQ(Command("norvaneboard3", HALCYX_IOC_AUDIO_GRABBER_NAME, &name), 0);
    EXPECT_STREQ(name.name, "norvaneaudio2");
    char serial[32] = {};
    EXPECT_EQ(Command("halcyx0", HALCYX_IOC_GETSN, serial), 0);
    // The model's serial number 4242 turns up again in other tests, in the unique id and in the
    // EEPROM bytes read over I2C. Changing it in the model means changing those expectations as
    // well.
    EXPECT_STREQ(serial, "SIM004242");
    // The fields are window, write flag, offset, width and value: a 4-byte read at offset 0 of
    // window 0, with the result delivered in the last field.
    ioctl_bar_access bar{0, 0, 0, 4, 0};
    EXPECT_EQ(Command("norvaneboard3", HALCYX_IOC_BAR_ACCESS, &bar), 0);
    EXPECT_EQ(bar.value, 0x00010000u);
}

// ---------------------------------------------------------------------------
// Properties of the board and the grabbers

TEST_F(HostTest, ProductsGetTheirGrabbersCapabilitiesAndTypeNumbers)
{
    // The length of names decides how many video nodes are visited, so a product that gains a
    // grabber needs a new entry here before that grabber is checked.
    struct Product {
        const char* id;
        int32_t type;
        uint32_t boardCaps;
        std::vector<std::string> names;  // property 30 of each video node
    };
    for (const Product& p : {Product{"0x3A00", 19, 0, {""}}, Product{"0x3B00", 21, 0x500, {"video", "vga"}},
                             Product{"0x3B10", 24, 0x100, {"vga"}}, Product{"0x3D00", 26, 0x500, {"video", "vga", "sdi"}}}) {
        ASSERT_TRUE(Start(OneBoard(p.id)));
        EXPECT_EQ(Board()->capabilities, p.boardCaps) << p.id;
        // The node names are taken from the board object and not spelled out, which keeps the loop
        // right whatever numbers the nodes were given.
        for (size_t i = 0; i < p.names.size(); i++) {
            Handle h = Open(Board()->video[i]->node_name);
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(zet_get_product_type(h), p.type);
            char name[256] = {};
            EXPECT_TRUE(zet_get_property(h, ZetKey_GrabberName, name));
            EXPECT_EQ(name, p.names[i]) << p.id;
            h.reset();
        }
        // The host is stopped at the end of each pass because the next one starts it with a
        // different board.
        Stop();
    }
}

TEST_F(HostTest, BoardPropertiesOnEveryNode)
{
    ASSERT_TRUE(Start(OneBoard("0x3B10")));
    // This product has one grabber of each kind, giving nodes 0, 1 and 2. All three must give
    // identical answers, since these properties belong to the board and not to the node that was
    // asked.
    for (const char* node : {"halcyx0", "norvaneaudio1", "norvaneboard2"}) {
        Handle h = Open(node);
        ASSERT_NE(h, nullptr);
        zet_version v{};
        EXPECT_TRUE(zet_get_property(h, ZetKey_Version, &v)) << node;
        EXPECT_EQ(v.major, 3);
        EXPECT_EQ(v.minor, 30);
        EXPECT_EQ(v.micro, 3);
        EXPECT_EQ(v.nano, 8);
        int32_t bus = 0;
        EXPECT_TRUE(zet_get_property(h, ZetKey_BusType, &bus));
        EXPECT_EQ(bus, 2);
        char text[256] = {};
        // The board's name is that of its board node, here norvaneboard2, even when a video or
        // audio node is asked.
        EXPECT_TRUE(zet_get_property(h, ZetKey_BoardName, text));
        EXPECT_STREQ(text, "norvaneboard2");
        EXPECT_TRUE(zet_get_property(h, ZetKey_BuildDate, text));
        EXPECT_STREQ(text, "Nov 16 2015");
        EXPECT_TRUE(zet_get_property(h, ZetKey_BoardSerial, text));
        EXPECT_STREQ(text, "SIM004242");
        h.reset();
    }
    // User data: EEPROM user-window bytes 36 to 43.
    Handle h = Open("halcyx0");
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(zet_set_property(h, ZetKey_UserData, data));
    uint8_t back[8] = {};
    EXPECT_TRUE(zet_get_property(h, ZetKey_UserData, back));
    EXPECT_EQ(memcmp(back, data, 8), 0);
    uint8_t raw[8];
    // Looks into the model's memory directly. Reading back through the driver alone would also
    // pass if it wrote to and read from the same wrong place.
    Model()->eeprom().dump(raw, TESTBOARD_USER_WINDOW + 36, 8);
    EXPECT_EQ(memcmp(raw, data, 8), 0);
    // The capability word with its derived bits, the input names.
    uint32_t caps = 0;
    EXPECT_TRUE(zet_get_property(h, ZetKey_DeviceCaps, &caps));
    // The sum is 0x8111. The 0x100 is the board capability word that the product table expects for
    // 0x3B10.
    EXPECT_EQ(caps, 0x8001u | 0x10 | 0x100);
    char input[256] = {};
    EXPECT_TRUE(zet_get_property(h, ZetKey_InputName, input));
    EXPECT_STREQ(input, "VGA/DVI");
    h.reset();
}

// Covers a product that refuses the id and one that has it. The raw ioctl is used because the test
// needs the error code, which the true-or-false result of zet_get_property would hide.
TEST_F(HostTest, UniqueIdOnlyForProductsThatHaveOne)
{
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    Handle h = Open("halcyx0");
    zet_ioctl_property p{};
    p.id = ZetKey_UniqueId;
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_GET_PROPERTY, &p), -ZET_EINVAL);
    // The handle outlives this host, so it is released by hand before Stop and then filled again
    // from the second host.
    h.reset();
    Stop();
    ASSERT_TRUE(Start(OneBoard("0x3B10")));
    h = Open("halcyx0");
    // p still carries the property id set before the refused call.
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_GET_PROPERTY, &p), 0);
    // The upper 16 bits are a fixed 0x5A17 and the low end is the serial number, 4242 or 0x1092.
    const uint64_t id = 0x5A17000000000000ull | 4242;
    // The id is stored with its highest byte first: byte 0 is the value shifted by 56, 0x5A, byte
    // 1 is 0x17, and bytes 6 and 7 are 0x10 and 0x92.
    for (int i = 0; i < 8; i++) EXPECT_EQ(p.value[i], uint8_t(id >> (56 - 8 * i))) << i;
    // The device report carries the status word and the same id.
    zet_ioctl_property report{};
    report.id = ZetKey_DeviceReport;
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_GET_PROPERTY, &report), 0);
    // The length, 30, counts from byte 0 of the report: 18 bytes, then 4, then the 8 of the id,
    // which is why the id is looked for at offset 22 below.
    EXPECT_EQ(report.value[0], 18 + 4 + 8);
    // Bytes 2 and 3 repeat the minor and micro numbers of the driver version, 30 and 3, so they
    // change together with the version property.
    EXPECT_EQ(report.value[2], 30);
    EXPECT_EQ(report.value[3], 3);
    // The 16-bit fields have their low byte first, unlike the id: 0x3B10 is stored as 0x10, 0x3B.
    // The two after it are the width and height of the current mode.
    EXPECT_EQ(report.value[4] | report.value[5] << 8, 0x3B10);
    EXPECT_EQ(report.value[6] | report.value[7] << 8, 1024);
    EXPECT_EQ(report.value[8] | report.value[9] << 8, 768);
    EXPECT_EQ(memcmp(report.value + 22, p.value, 8), 0);
    h.reset();
}

// ---------------------------------------------------------------------------
// EEPROM

ioctl_eeprom_access Access(uint32_t offset, uint32_t length, uint32_t operation, uint8_t fill = 0)
{
    ioctl_eeprom_access a{};
    a.offset = offset;
    a.length = length;
    // Operation 0 reads, 1 writes, 2 inserts and 3 deletes; the command table shows that 4 is
    // refused.
    a.operation = operation;
    // The fill is the payload of a write or insert. For a read it is what the buffer holds
    // beforehand, zero unless the caller gives another value.
    memset(a.data, fill, sizeof a.data);
    return a;
}

// A range that runs over the end is shortened, not refused: the command returns 0 and the record
// comes back with the offset and length really used. Callers have to look at the length to learn
// how much was done.
TEST_F(HostTest, EepromAccessClampsToTheEeprom)
{
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    SimI2cMemory& eeprom = Model()->eeprom();
    uint8_t image[256];
    // Every byte holds its own address, so after any move the value tells where the byte came
    // from.
    for (int i = 0; i < 256; i++) image[i] = uint8_t(i);
    eeprom.load(image, 0, 256);
    // Taken after the load, so it makes no difference whether loading the image counts as writes.
    const uint32_t writes = eeprom.writes();

    // Past the end: offset 256, length 0, and nothing is touched.
    ioctl_eeprom_access a = Access(300, 10, 1, 0xAA);
    EXPECT_EQ(Command("norvaneboard1", HALCYX_IOC_EEPROM_ACCESS, &a), 0);
    EXPECT_EQ(a.offset, 256u);
    EXPECT_EQ(a.length, 0u);
    EXPECT_EQ(eeprom.writes(), writes);
    // Lengths whose sum with the offset wraps in 32 bits.
    a = Access(250, 0xFFFFFFF0u, 1, 0xAA);
    // In 32 bits 250 + 0xFFFFFFF0 wraps to 234, which looks as if it lay inside the EEPROM. The
    // length has to be limited by what is left after the offset, 256 - 250 = 6.
    EXPECT_EQ(Command("norvaneboard1", HALCYX_IOC_EEPROM_ACCESS, &a), 0);
    EXPECT_EQ(a.offset, 250u);
    EXPECT_EQ(a.length, 6u);
    a = Access(10, 1000, 0);
    EXPECT_EQ(Command("halcyx0", HALCYX_IOC_EEPROM_ACCESS, &a), 0);
    // 256 - 10 = 246 bytes are left from offset 10.
    EXPECT_EQ(a.length, 246u);
    EXPECT_EQ(a.data[0], 10);
    // data[239] is address 249, the last byte the previous write left alone.
    EXPECT_EQ(a.data[239], 249);
    // data[240] is address 250, where the clamped write above put its six bytes of 0xAA. The value
    // comes from the EEPROM, not from this record's fill, which is 0, so the order of the two
    // commands matters.
    EXPECT_EQ(a.data[240], 0xAA);
}

TEST_F(HostTest, EepromInsertAndDeleteMoveTheModelsBytes)
{
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    SimI2cMemory& eeprom = Model()->eeprom();
    uint8_t image[256];
    for (int i = 0; i < 256; i++) image[i] = uint8_t(i);
    eeprom.load(image, 0, 256);

    // Insert 4 bytes at 250: 250 and 251 move to 254 and 255, 252-255 fall off.
    ioctl_eeprom_access a = Access(250, 4, 2, 0xC1);
    EXPECT_EQ(Command("norvaneboard1", HALCYX_IOC_EEPROM_ACCESS, &a), 0);
    uint8_t now[256];
    eeprom.dump(now, 0, 256);
    const uint8_t tail[6] = {0xC1, 0xC1, 0xC1, 0xC1, 250, 251};
    EXPECT_EQ(memcmp(now + 250, tail, 6), 0);
    // Bytes ahead of the insertion point must stay as they were.
    EXPECT_EQ(memcmp(now, image, 250), 0);

    // Insert in the middle, then delete it again: the image comes back but
    // for the end, which fills with 0xFF.
    eeprom.load(image, 0, 256);
    // Inserting 3 bytes at 100 moves old 100 to 103 and pushes old 253, 254 and 255 off the end,
    // so the last byte is then 252.
    a = Access(100, 3, 2, 0xEE);
    EXPECT_EQ(Command("norvaneboard1", HALCYX_IOC_EEPROM_ACCESS, &a), 0);
    eeprom.dump(now, 0, 256);
    EXPECT_EQ(now[100], 0xEE);
    EXPECT_EQ(now[103], 100);
    EXPECT_EQ(now[255], 252);
    a = Access(100, 3, 3);
    EXPECT_EQ(Command("norvaneboard1", HALCYX_IOC_EEPROM_ACCESS, &a), 0);
    eeprom.dump(now, 0, 256);
    // After the delete, 252 is back at its own address and the comparison covers bytes 0 to 252.
    // The three lost bytes can't return, so 0xFF stands in their place.
    EXPECT_EQ(memcmp(now, image, 253), 0);
    EXPECT_EQ(now[253], 0xFF);
    EXPECT_EQ(now[254], 0xFF);
    EXPECT_EQ(now[255], 0xFF);

    // Delete to the end: the whole range fills with 0xFF.
    eeprom.load(image, 0, 256);
    a = Access(240, 100, 3);
    EXPECT_EQ(Command("norvaneboard1", HALCYX_IOC_EEPROM_ACCESS, &a), 0);
    // From 240 on there are 16 bytes left of the 100 asked for. Nothing lies behind the range to
    // move down, so the delete amounts to a fill.
    EXPECT_EQ(a.length, 16u);
    eeprom.dump(now, 0, 256);
    EXPECT_EQ(now[239], 239);
    for (int i = 240; i < 256; i++) EXPECT_EQ(now[i], 0xFF) << i;
}

TEST_F(HostTest, EepromUserWindowThroughTheCallersBuffer)
{
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    uint8_t out[16];
    for (int i = 0; i < 16; i++) out[i] = uint8_t(0x40 + i);
    // The record holds an offset, a length and the address of the caller's buffer as a 64-bit
    // integer. The offset counts from the start of the user window, not of the EEPROM, as the dump
    // below shows.
    ioctl_eeprom_64 w{4, 16, uint64_t(uintptr_t(out))};
    EXPECT_EQ(Command("halcyx0", HALCYX_IOC_EEPROMWRITE_64, &w), 0);
    uint8_t raw[16];
    Model()->eeprom().dump(raw, TESTBOARD_USER_WINDOW + 4, 16);
    EXPECT_EQ(memcmp(raw, out, 16), 0);
    uint8_t in[16] = {};
    ioctl_eeprom_64 r{4, 16, uint64_t(uintptr_t(in))};
    // Written through the video node and read through the board node: both reach the same EEPROM.
    EXPECT_EQ(Command("norvaneboard1", HALCYX_IOC_EEPROMREAD_64, &r), 0);
    EXPECT_EQ(memcmp(in, out, 16), 0);
    // Past the window: refused by the board, the caller's buffer untouched.
    ioctl_eeprom_64 past{220, 16, uint64_t(uintptr_t(in))};
    // 220 + 16 = 236 runs past the user window. Unlike the access command, which shortens a range,
    // this one refuses it.
    EXPECT_EQ(Command("halcyx0", HALCYX_IOC_EEPROMREAD_64, &past), -ZET_EINVAL);
    // A buffer the caller did not offer is refused before anything happens.
    Handle h = Open("halcyx0");
    ASSERT_NE(h, nullptr);
    // Calls the device layer directly so that the test can declare the memory window itself: 8
    // bytes, while r still asks for 16. The error is therefore the device layer's DEVNODE_EFAULT
    // and not one of the driver's codes.
    const DevNodeWindow small{uint64_t(uintptr_t(in)), 8};
    EXPECT_EQ(DevNode_Ioctl(h->fd, HALCYX_IOC_EEPROMREAD_64, &r, &small, 1), -DEVNODE_EFAULT);
    h.reset();
}

// ---------------------------------------------------------------------------
// Raw writes are root's

// Runs fn in a child process that has dropped to an unprivileged user; its
// exit status.
int AsUser(const std::function<int()>& fn)
{
    // The child is a copy holding just the calling thread, so the driver host keeps running in the
    // parent and the child reaches it through the device nodes. A failed expectation inside the
    // child would be lost with it, so fn reports by return value.
    const pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: once the user id is no longer root's, the process may not change
        // its groups. 100 tells a failed drop apart from the step numbers fn returns.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(100);
        // _exit skips the exit handlers and the buffered output copied from the parent. An exit
        // status has 8 bits, so fn should return small numbers, below 100.
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // 200 stands for a child that was ended by a signal and so has no exit status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

TEST_F(HostTest, RegisterEepromAndI2cWritesAreRefusedToUsersOtherThanRoot)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    // The unprivileged child must be able to pass through this directory after it has dropped its
    // rights.
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    const uint32_t before = Model()->eeprom().writes();
    const uint8_t selectBefore = Model()->fpgaRegister(0x77);
    const int status = AsUser([] {
        // Reads go through.
        ioctl_bar_access bar{0, 0, 0, 4, 0};
        // Each step returns its own number, so the status seen by the parent names the first step
        // that failed.
        if (Command("halcyx0", HALCYX_IOC_BAR_ACCESS, &bar) != 0 || bar.value != 0x00010000u) return 1;
        ioctl_eeprom_access read = Access(0, 16, 0);
        if (Command("halcyx0", HALCYX_IOC_EEPROM_ACCESS, &read) != 0) return 2;
        // Here the first field is 1 for a read; the write further down has 0. The first byte read
        // is the low byte of the serial number, 4242 & 0xFF = 0x92.
        ioctl_i2c i2c{1, 0x56, 8, 4, {}};
        if (Command("halcyx0", HALCYX_IOC_I2C, &i2c) != 0 || i2c.data[0] != (4242 & 0xFF)) return 3;
        // Writes do not.
        ioctl_bar_access write{0, 1, 0x104, 4, 0x80000077};
        if (Command("norvaneboard1", HALCYX_IOC_BAR_ACCESS, &write) != -ZET_EPERM) return 4;
        // Insert and delete change the EEPROM as much as a plain write does, so each of the three
        // must be refused on its own account.
        for (uint32_t op : {1u, 2u, 3u}) {
            ioctl_eeprom_access a = Access(0, 4, op, 0x11);
            if (Command("norvaneboard1", HALCYX_IOC_EEPROM_ACCESS, &a) != -ZET_EPERM) return 5;
        }
        ioctl_i2c i2cWrite{0, 0x56, 0, 1, {0x22}};
        if (Command("halcyx0", HALCYX_IOC_I2C, &i2cWrite) != -ZET_EPERM) return 6;
        return 0;
    });
    EXPECT_EQ(status, 0);
    // The error code alone doesn't prove that nothing was done. The model lives in this process,
    // so its write count and register show what really reached the board.
    EXPECT_EQ(Model()->eeprom().writes(), before);
    EXPECT_EQ(Model()->fpgaRegister(0x77), selectBefore);
    // Root's own writes go through.
    ioctl_bar_access write{0, 1, 0x108, 4, 0x5A};
    EXPECT_EQ(Command("norvaneboard1", HALCYX_IOC_BAR_ACCESS, &write), 0);
    write = {0, 1, 0x104, 4, 0x80000077};
    // A register write takes two steps: the data 0x5A goes to offset 0x108, then 0x80000077 to
    // 0x104 names register 0x77. The child was refused that second step, which is why the
    // register's old value was compared above.
    EXPECT_EQ(Command("norvaneboard1", HALCYX_IOC_BAR_ACCESS, &write), 0);
    EXPECT_EQ(Model()->fpgaRegister(0x77), 0x5A);
}

TEST_F(HostTest, UserDataAndLogLevelAreSetOnlyByRoot)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    const uint32_t writes = Model()->eeprom().writes();
    // The expected level is read from the running process and not written as a constant, so the
    // test holds whatever level it was started with.
    const int32_t level = zetcom_log_level.load();
    const int status = AsUser([level] {
        // Reading stays open, on the grabber's node and on the board's.
        for (const char* node : {"halcyx0", "norvaneboard1"}) {
            zet_ioctl_property p{};
            p.id = ZetKey_UserData;
            if (Command(node, HALCYX_IOC_GET_PROPERTY, &p) != 0) return 1;
            // The record is cleared between requests, or a value left from the previous answer
            // could pass for the new one.
            p = {};
            p.id = ZetKey_LogLevel;
            if (Command(node, HALCYX_IOC_GET_PROPERTY, &p) != 0) return 2;
            int32_t read;
            // The value is a plain byte array, so the integer is copied out and not read through a
            // cast pointer.
            memcpy(&read, p.value, 4);
            if (read != level) return 3;
        }
        // Writing them is root's: the EEPROM's user bytes last, the log
        // level is every client's.
        for (const char* node : {"halcyx0", "norvaneboard1"}) {
            zet_ioctl_property p{};
            p.id = ZetKey_UserData;
            memset(p.value, 0x5A, 8);
            if (Command(node, HALCYX_IOC_SET_PROPERTY, &p) != -ZET_EPERM) return 4;
            p = {};
            p.id = ZetKey_LogLevel;
            const int32_t loud = 7;
            memcpy(p.value, &loud, 4);
            if (Command(node, HALCYX_IOC_SET_PROPERTY, &p) != -ZET_EPERM) return 5;
        }
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(Model()->eeprom().writes(), writes);
    EXPECT_EQ(zetcom_log_level.load(), level);
    // Root sets both.
    zet_ioctl_property p{};
    p.id = ZetKey_LogLevel;
    // One above the current level always differs from it, so a command that did nothing could not
    // pass.
    const int32_t loud = level + 1;
    memcpy(p.value, &loud, 4);
    EXPECT_EQ(Command("norvaneboard1", HALCYX_IOC_SET_PROPERTY, &p), 0);
    EXPECT_EQ(zetcom_log_level.load(), loud);
    // The level is shared by the whole process, so it is put back for the tests that follow. The
    // check before it is an EXPECT, which lets the test reach this line even when it fails.
    zetcom_log_level.store(level);
    p = {};
    p.id = ZetKey_UserData;
    memset(p.value, 0x33, 8);
    EXPECT_EQ(Command("halcyx0", HALCYX_IOC_SET_PROPERTY, &p), 0);
    EXPECT_GT(Model()->eeprom().writes(), writes);
}

// ---------------------------------------------------------------------------
// EDID

std::vector<uint8_t> MakeEdid()
{
    // Builds a base block and one extension. The first 54 bytes are followed by four 18-byte
    // descriptors at 54, 72, 90 and 108, which end at 126; 126 holds the number of extensions and
    // 127 the checksum.
    std::vector<uint8_t> e(256, 0);
    const uint8_t head[] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x21, 0x98, 0x34, 0x12, 0x01, 0x00,
                            0x00, 0x00, 0x01, 0x1E, 0x01, 0x03, 0x80, 0x35, 0x1E, 0x78, 0x0A, 0xEE, 0x91, 0xA3,
                            0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54, 0x21, 0x08, 0x00, 0xD1, 0xC0, 0x81, 0xC0,
                            0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01};
    memcpy(e.data(), head, sizeof head);
    const uint8_t dtd[18] = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58,
                             0x2C, 0x45, 0x00, 0x13, 0x2B, 0x21, 0x00, 0x00, 0x1E};
    memcpy(&e[54], dtd, sizeof dtd);
    const uint8_t name[18] = {0, 0, 0, 0xFC, 0, 'H', 'A', 'L', 'C', 'Y', 'X', '\n', ' ', ' ', ' ', ' ', ' ', ' '};
    memcpy(&e[72], name, sizeof name);
    const uint8_t range[18] = {0, 0, 0, 0xFD, 0, 0x38, 0x4B, 0x1E, 0x53, 0x11, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20,
                               0x20, 0x20};
    memcpy(&e[90], range, sizeof range);
    const uint8_t dummy[18] = {0, 0, 0, 0x10};
    memcpy(&e[108], dummy, sizeof dummy);
    e[126] = 1;
    const uint8_t cea[8] = {0x02, 0x03, 0x08, 0x00, 0x43, 0x90, 0x04, 0x03};
    memcpy(&e[128], cea, sizeof cea);
    // Has to come last, since the checksums cover the bytes placed above. Each makes the 128 bytes
    // of its block add up to 0 modulo 256: if the first 127 sum to 0x30, the last becomes 0xD0.
    for (int block = 0; block < 2; block++) {
        uint8_t sum = 0;
        for (int i = 0; i < 127; i++) sum = uint8_t(sum + e[size_t(128 * block + i)]);
        e[size_t(128 * block + 127)] = uint8_t(-sum);
    }
    return e;
}

std::string EdidDecode(const std::vector<uint8_t>& edid, int* status)
{
    // A writable array and not a pointer to a literal, because mkstemp replaces the X's in place.
    char path[] = "/tmp/quensa_edid_XXXXXX";
    const int fd = mkstemp(path);
    // On this path *status is left alone, so the caller should set it to a failure value first, as
    // the test does with -1.
    if (fd < 0 || write(fd, edid.data(), edid.size()) != ssize_t(edid.size())) return "";
    close(fd);
    std::string out;
    // Needs edid-decode on the PATH; without it the shell's error gives a non-zero status. Error
    // output is merged in, so the decoder's complaints appear in the test's failure message.
    FILE* p = popen((std::string("edid-decode ") + path + " 2>&1").c_str(), "r");
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    *status = p ? pclose(p) : -1;
    unlink(path);
    return out;
}

TEST_F(HostTest, EdidIsWrittenToBothMemoriesAndReadBackVerified)
{
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    const std::vector<uint8_t> edid = MakeEdid();
    Handle h = Open("halcyx0");
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(zet_set_property(h, ZetKey_EDID256, edid.data()));
    // A single property write has to reach both memories, so each is compared in the model before
    // anything is read back through the driver.
    for (int which = 0; which < 2; which++) {
        uint8_t stored[256];
        Model()->edid(which).dump(stored, 0, 256);
        EXPECT_EQ(memcmp(stored, edid.data(), 256), 0) << which;
    }
    uint8_t back[256] = {};
    EXPECT_TRUE(zet_get_property(h, ZetKey_EDID256, back));
    const std::vector<uint8_t> read(back, back + 256);
    EXPECT_EQ(read, edid);
    int status = -1;
    const std::string decoded = EdidDecode(read, &status);
    EXPECT_EQ(status, 0) << decoded;
    EXPECT_NE(decoded.find("Manufacturer: HLX"), std::string::npos) << decoded;
    // The decoder prints this phrase beside a checksum that doesn't add up.
    EXPECT_EQ(decoded.find("should be"), std::string::npos) << decoded;

    // The 128-byte form: the extension is cleared to 0xFF; only changed
    // bytes are written.
    const uint32_t writes = Model()->edid(0).writes();
    EXPECT_TRUE(zet_set_property(h, ZetKey_EDID, edid.data()));
    // The first 128 bytes are unchanged and cost nothing. In the extension, a byte that is already
    // 0xFF needs no write either, so the expected count is the number of bytes that differ from
    // 0xFF.
    const auto changed = uint32_t(std::count_if(edid.begin() + 128, edid.end(), [](uint8_t b) { return b != 0xFF; }));
    EXPECT_EQ(Model()->edid(0).writes() - writes, changed);
    uint8_t first[128] = {};
    EXPECT_TRUE(zet_get_property(h, ZetKey_EDID, first));
    EXPECT_EQ(memcmp(first, edid.data(), 128), 0);
    uint8_t tail[128];
    Model()->edid(1).dump(tail, 128, 128);
    for (uint8_t b : tail) EXPECT_EQ(b, 0xFF);

    // A memory that stops answering part way gives no EDID: the read fails.
    for (const int deaf : {1, 127}) {
        SCOPED_TRACE(deaf);
        // The two values are the edges: silent right after the first byte, and silent for the last
        // one. Memory 0 alone is affected, and memory 1 doesn't stand in for it.
        Model()->edid(0).deafFrom(deaf);
        zet_ioctl_property p{};
        p.id = ZetKey_EDID;
        EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_GET_PROPERTY, &p), -ZET_EAGAIN) << "the board's no-acknowledge";
    }
    // -1 makes the memory answer again.
    Model()->edid(0).deafFrom(-1);
    h.reset();
}

TEST_F(HostTest, EdidByteThatDoesNotTakeFailsAfterFourWrites)
{
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    std::vector<uint8_t> edid = MakeEdid();
    Handle h = Open("halcyx0");
    // Fills both memories first. The second write then finds one byte that differs, the stuck one,
    // and the write count below belongs to that byte alone.
    EXPECT_TRUE(zet_set_property(h, ZetKey_EDID256, edid.data()));
    // Byte 20 of the test EDID is 0x80, so a cell stuck at 0 can never match. With a byte that is
    // 0 in the EDID the write would succeed.
    Model()->edid(1).stick(20, 0x00);
    const uint32_t writes = Model()->edid(1).writes();
    zet_ioctl_property p{};
    p.id = ZetKey_EDID256;
    memcpy(p.value, edid.data(), 256);
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_SET_PROPERTY, &p), -ZET_EPIPE);
    EXPECT_EQ(Model()->edid(1).writes() - writes, 4u);
    // A grabber without EDID memories refuses both directions.
    h.reset();
    Stop();
    ASSERT_TRUE(Start(OneBoard("0x3B00")));
    h = Open("halcyx0");  // the S-Video input
    // p still holds the full EDID and its id, so the refusal comes from the input and not from the
    // record.
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_SET_PROPERTY, &p), -ZET_EINVAL);
    p.id = ZetKey_EDID;
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_GET_PROPERTY, &p), -ZET_EINVAL);
    h.reset();
}

TEST_F(HostTest, EdidWriteWaitsOutsideTheGate)
{
    // Every changed byte waits 50 ms before it is read back, without the
    // board's gate: board work from other nodes goes on meanwhile.
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    // Loads the same EDID straight into both memories, so that the four bytes changed below are
    // the whole difference the driver finds.
    std::vector<uint8_t> edid = MakeEdid();
    Model()->edid(0).load(edid.data(), 0, 256);
    Model()->edid(1).load(edid.data(), 0, 256);
    // XOR with a non-zero value is sure to change each byte. The checksum is not redone, which
    // keeps the number of changed bytes at four; the write is expected to succeed all the same.
    for (int i : {30, 31, 32, 33}) edid[size_t(i)] ^= 0x5A;
    Handle h = Open("halcyx0");
    // The watch is set up after the open, so it counts the waits of the EDID write alone.
    SleepWatch watch(Board(), 50 * KERN_NS_PER_MS);
    EXPECT_TRUE(zet_set_property(h, ZetKey_EDID256, edid.data()));
    EXPECT_EQ(watch.sleeps(), 8u);  // four bytes in each of the two memories
    EXPECT_EQ(watch.onTheGate(), 0u) << "an EDID write waited with the board's gate";
    h.reset();
}

// ---------------------------------------------------------------------------
// Capture parameters

TEST_F(HostTest, AdjustmentRangeWithAndWithoutAMode)
{
    // Standard mode 44: 1024x768 at 60.004 Hz, 1344 pixels a line (blank
    // 320, back porch 160, sync 136), vertical back porch 28, negative syncs.
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    Handle h = Open("halcyx0");
    ioctl_videomode mode{};
    EXPECT_TRUE(zet_detect_videomode(h, &mode));
    EXPECT_EQ(mode.width, 1024);
    EXPECT_EQ(mode.height, 768);
    EXPECT_EQ(mode.vfreq, 60004);
    vesa_videomode current{};
    EXPECT_TRUE(zet_get_property(h, ZetKey_CurrentVGAMode, &current));
    // The table starts with the custom modes, so standard mode 44 sits 44 places after them.
    EXPECT_EQ(current.HorAddrTime, videomodes[VESA_NUM_CUSTOM_MODES + 44].HorAddrTime);
    EXPECT_EQ(current.HorBackPorch, 160);
    zet_adjustment_range r{};
    EXPECT_TRUE(zet_get_property(h, ZetKey_AdjustmentsRange, &r));
    EXPECT_EQ(r.valid_flags, 31u);
    EXPECT_EQ(r.gain_min, 0);
    EXPECT_EQ(r.gain_max, 255);
    EXPECT_EQ(r.offset_max, 63);
    EXPECT_EQ(r.phase_max, 31);
    // 28 x 1.1 = 30.8, and the fraction is dropped toward zero on both sides, giving -30 and 30.
    EXPECT_EQ(r.vshift_min, -30);  // -28 x 1.1
    EXPECT_EQ(r.vshift_max, 30);
    EXPECT_EQ(r.pll_min, -352);    // -320 x 1.1
    EXPECT_EQ(r.pll_max, 352);
    // 320 x 320 / 1344 gives 76; 76 + 136 + 160 = 372, and 372 x 1.1 = 409.2, cut to 409.
    EXPECT_EQ(r.hshift_min, -409); // -(320 x 320 / 1344 + 136 + 160) x 1.1
    // The 24 is the front porch, the blank less back porch and sync: 320 - 160 - 136. The sum is
    // 100, which becomes 110.
    EXPECT_EQ(r.hshift_max, 110);  // (76 + 24 + 136 - 136) x 1.1
    h.reset();
    Stop();

    ASSERT_TRUE(Start(OneBoard("0x3A00", "Board.0.Input.0.Mode = -1\n")));
    h = Open("halcyx0");
    // Detection without a signal still succeeds; a width of 0 is how it says that there is no
    // mode.
    EXPECT_TRUE(zet_detect_videomode(h, &mode));
    EXPECT_EQ(mode.width, 0);
    // Cleared so that nothing from the first board can pass for an answer of this one.
    r = {};
    EXPECT_TRUE(zet_get_property(h, ZetKey_AdjustmentsRange, &r));
    EXPECT_EQ(r.valid_flags, 31u);
    // With no timing to calculate from, the driver falls back on fixed, symmetrical ranges. The
    // valid flags stay the same, so a client can't tell the two cases apart by them.
    EXPECT_EQ(r.hshift_min, -100);
    EXPECT_EQ(r.hshift_max, 100);
    EXPECT_EQ(r.vshift_min, -80);
    EXPECT_EQ(r.vshift_max, 80);
    EXPECT_EQ(r.pll_min, -100);
    EXPECT_EQ(r.pll_max, 100);
    EXPECT_EQ(r.gain_max, 255);
    h.reset();
}

TEST_F(HostTest, GrabParametersRoundTripAndOutOfRangeRecordsAreRefused)
{
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    Handle h = Open("halcyx0");
    ioctl_setparams p{};
    EXPECT_TRUE(zet_get_grabparams(h, &p));
    EXPECT_EQ(p.flags, 0x20u);
    EXPECT_EQ(p.phase, 16);
    ioctl_setparams set{};
    // flags names the fields that count in this call; fields without their flag are left as they
    // are on the grabber.
    set.flags = ZET_PARAMS_HSHIFT | ZET_PARAMS_PHASE | ZET_PARAMS_GRAB_FLAGS;
    set.hshift = 7;
    set.phase = 9;
    set.grab_flags = ZET_GRAB_FLAG_BOTTOM_UP;
    set.grab_flags_mask = ZET_GRAB_FLAG_BOTTOM_UP;
    EXPECT_TRUE(zet_set_grabparams(h, &set));
    EXPECT_TRUE(zet_get_grabparams(h, &p));
    // The 0x20 reported at the start is still there, joined by 0x03.
    EXPECT_EQ(p.flags, 0x23u);
    EXPECT_EQ(p.hshift, 7);
    EXPECT_EQ(p.phase, 9);
    EXPECT_EQ(p.grab_flags, ZET_GRAB_FLAG_BOTTOM_UP);
    // A phase above 31 leaves everything as it was, and the command fails.
    set.flags = ZET_PARAMS_PHASE;
    // One past the largest phase, 31, which is also the phase_max of the adjustment range.
    set.phase = 32;
    EXPECT_FALSE(zet_set_grabparams(h, &set));
    EXPECT_TRUE(zet_get_grabparams(h, &p));
    EXPECT_EQ(p.phase, 9);
    EXPECT_EQ(p.hshift, 7);
    // The set-up reached the model's front-end registers.
    EXPECT_EQ(Model()->fpgaRegister(0x30) | Model()->fpgaRegister(0x31) << 8, 1344);
    h.reset();
}

TEST_F(HostTest, RgbCalibrationGoesToTheEepromUserWindow)
{
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    // Four bytes, stored unchanged at offset 24 of the user window. They end at 27, clear of the
    // user data that starts at 36.
    uint8_t calib[4] = {1, 120, 128, 136};
    EXPECT_EQ(Command("halcyx0", HALCYX_IOC_SET_RGBCALIB, calib), 0);
    uint8_t raw[4];
    Model()->eeprom().dump(raw, TESTBOARD_USER_WINDOW + 24, 4);
    EXPECT_EQ(memcmp(raw, calib, 4), 0);
    uint8_t back[4] = {};
    EXPECT_EQ(Command("halcyx0", HALCYX_IOC_GET_RGBCALIB, back), 0);
    EXPECT_EQ(memcmp(back, calib, 4), 0);
}

// ---------------------------------------------------------------------------
// Grabs

TEST_F(HostTest, GrabBufferOutsideTheCallersMemoryIsRefusedBeforeAnyWork)
{
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    Handle h = Open("halcyx0");
    ioctl_videomode mode{};
    // Detection works on the board, so it is done before the count of register writes is taken.
    ASSERT_TRUE(zet_detect_videomode(h, &mode));
    static uint8_t small[16];
    const uint64_t writes = Model()->barWrites();
    ioctl_grabframe2_64 r{};
    r.buffer = uint64_t(uintptr_t(small));
    // Asks for 1 GiB while the window declared below covers 16 bytes. The four grab commands each
    // carry the address and length in a different record, so each needs its own check.
    r.buffer_len = 1u << 30;
    r.format = 0x18;
    const DevNodeWindow w{r.buffer, sizeof small};
    EXPECT_EQ(DevNode_Ioctl(h->fd, HALCYX_IOC_GRABFRAME2_64, &r, &w, 1), -DEVNODE_EFAULT);
    ioctl_grabframe_params_64 gp{};
    gp.buffer_size = 1u << 30;
    gp.buffer = r.buffer;
    EXPECT_EQ(DevNode_Ioctl(h->fd, HALCYX_IOC_GRABFRAME_GP_64, &gp, &w, 1), -DEVNODE_EFAULT);
    ioctl_grabframe3_64 r3{};
    r3.buffer = r.buffer;
    r3.buffer_len = 1u << 30;
    EXPECT_EQ(DevNode_Ioctl(h->fd, HALCYX_IOC_GRABFRAME3_64, &r3, &w, 1), -DEVNODE_EFAULT);
    ioctl_grabframe_64 legacy{r.buffer, 1u << 30, 0, 0, 0x18};
    EXPECT_EQ(DevNode_Ioctl(h->fd, HALCYX_IOC_GRABFRAME_64, &legacy, &w, 1), -DEVNODE_EFAULT);
    // The refusals must come before any set-up of the hardware; one register write in any of the
    // four calls would change this count.
    EXPECT_EQ(Model()->barWrites(), writes) << "the board was touched";
    h.reset();
}

TEST_F(HostTest, GrabOnABoardWithoutImagesReportsTheTimeOutWithTheMode)
{
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    Handle h = Open("halcyx0");
    std::vector<uint8_t> buffer(1024 * 768 * 3);
    ioctl_grabframe2_64 r{};
    r.buffer = uint64_t(uintptr_t(buffer.data()));
    r.buffer_len = uint32_t(buffer.size());
    r.format = 0x18;
    // A grab that brings no image is not a failed command: the ioctl returns 0 and the outcome is
    // in r.result. Callers have to check both.
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_GRABFRAME2_64, &r), 0);
    EXPECT_EQ(r.result, ZET_FRAME_TIMEOUT);
    EXPECT_EQ(r.mode.width, 1024);
    EXPECT_EQ(r.mode.height, 768);
    // No signal: result 5 and no mode.
    Model()->setInputStandardMode(0, -1);
    // The driver may need several detections before it notices that the signal has gone, so the
    // grab is repeated until it reports that. r is captured by reference and keeps the last
    // attempt for the check after the loop.
    EXPECT_TRUE(Eventually([&] {
        // Built anew for each attempt, because the command writes its result and mode into the
        // same record.
        r = {};
        r.buffer = uint64_t(uintptr_t(buffer.data()));
        r.buffer_len = uint32_t(buffer.size());
        r.format = 0x18;
        ioctl_videomode m{};
        zet_detect_videomode(h, &m);
        return zet_ioctl_result(h, HALCYX_IOC_GRABFRAME2_64, &r) == 0 && r.result == ZET_FRAME_NO_SIGNAL;
    }));
    EXPECT_EQ(r.mode.width, 0);
    h.reset();
}

TEST_F(HostTest, BusyGrabWithParametersRetriesFor250MsOutsideTheGate)
{
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    Handle h = Open("halcyx0");
    ioctl_videomode mode{};
    ASSERT_TRUE(zet_detect_videomode(h, &mode));
    ioctl_grabframe_params_64 gp{};
    // Fills in the parameters the driver itself reports, so that the grab isn't turned down for
    // its parameters before it gets to the busy board.
    ASSERT_EQ(zet_ioctl_result(h, HALCYX_IOC_GET_VGAPARAMS, &gp.params), 0);
    // 4 MiB is more than 1024 x 768 pixels need at 4 bytes each, 3,145,728 bytes, so the size
    // can't be the reason for the failure.
    std::vector<uint8_t> buffer(4 << 20);
    gp.buffer_size = uint32_t(buffer.size());
    gp.buffer = uint64_t(uintptr_t(buffer.data()));
    // The board answers busy: the grab tries again every millisecond for
    // 250 ms of the driver's clock, each wait without the board's gate.
    SleepWatch watch(Board(), KERN_NS_PER_MS);
    // This is the driver's clock, the one its sleeps advance, so the 250 ms are measured in driver
    // time.
    const uint64_t before = Kern_Now();
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_GRABFRAME_GP_64, &gp), -ZET_EAGAIN);
    EXPECT_GE(Kern_Now() - before, 250 * KERN_NS_PER_MS);
    // 250 waits of 1 ms make up the whole period; the grab then gives up with ZET_EAGAIN.
    EXPECT_EQ(watch.sleeps(), 250u);
    EXPECT_EQ(watch.onTheGate(), 0u) << "a retry waited with the board's gate";
    h.reset();
}

// ---------------------------------------------------------------------------
// Audio

TEST_F(HostTest, AudioNodeFormatsVolumeAndTheOwnerThread)
{
    ASSERT_TRUE(Start(OneBoard("0x3B10")));
    Handle h = Open("norvaneaudio1");
    ASSERT_NE(h, nullptr);
    ioctl_audio_formats formats{};
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_GET_AUDIO_FORMATS, &formats), 0);
    ASSERT_EQ(formats.count, 3u);
    EXPECT_EQ(formats.formats[1].word[1], 44100u);
    zet_ioctl_property p{};
    p.id = 10006;
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_GET_PROPERTY, &p), 0);
    // The range is minimum, maximum and step: -12000 to 0 in steps of 500.
    int32_t range[3];
    memcpy(range, p.value, sizeof range);
    EXPECT_EQ(range[0], -12000);
    EXPECT_EQ(range[1], 0);
    EXPECT_EQ(range[2], 500);
    // Volumes of ids past the typed table go whole (256 bytes).
    auto volume = [&](int32_t channel, int32_t* out) {
        // The record starts with the channel in bytes 0 to 3, and the volume follows in bytes 4 to
        // 7, for reading and for setting alike.
        zet_ioctl_property v{};
        v.id = ZetKey_AudioVolume;
        memcpy(v.value, &channel, 4);
        const int r = zet_ioctl_result(h, HALCYX_IOC_GET_PROPERTY, &v);
        memcpy(out, v.value + 4, 4);
        return r;
    };
    auto setVolume = [&](int32_t channel, int32_t value) {
        zet_ioctl_property v{};
        v.id = ZetKey_AudioVolume;
        memcpy(v.value, &channel, 4);
        memcpy(v.value + 4, &value, 4);
        return zet_ioctl_result(h, HALCYX_IOC_SET_PROPERTY, &v);
    };
    int32_t now = 0;
    EXPECT_EQ(volume(0, &now), 0);
    EXPECT_EQ(now, -6000);
    // Steps of 500 put -5999 between -6000 and -5500, and the driver takes the upper one. Channel
    // 0 is read again afterwards to show that the channels are set separately.
    EXPECT_EQ(setVolume(1, -5999), 0);  // rounds up to the next step
    EXPECT_EQ(volume(1, &now), 0);
    EXPECT_EQ(now, -5500);
    EXPECT_EQ(volume(0, &now), 0);
    EXPECT_EQ(now, -6000);
    // Channels 0 and 1 exist; 2 is the first one past them.
    EXPECT_EQ(setVolume(2, 0), -ZET_EINVAL);

    // The thread that starts the capture owns it.
    ioctl_audio_format f{{2, 48000, 3}};
    const TestBoardCounters before = TestBoard_Counters(Board());
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_AUDIO_START, &f), 0);
    const TestBoardCounters after = TestBoard_Counters(Board());
    // The board counts format changes made with and without the grabber's lock. Starting a capture
    // must raise the first count and leave the second as it was.
    EXPECT_GT(after.formatsLocked, before.formatsLocked);
    EXPECT_EQ(after.formatsUnlocked, before.formatsUnlocked) << "the capture started without the grabber's lock";
    EXPECT_EQ(Model()->codec().writes() > 0, true);
    // Even the owner can't start a running capture a second time.
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_AUDIO_START, &f), -ZET_EPERM);
    int other = 0;
    // The same handle is used from another thread, so the refusal shows that ownership goes with
    // the thread and not with the handle. Joining at once makes sure that the result is written
    // before it is checked.
    std::thread([&] { other = zet_ioctl_result(h, HALCYX_IOC_AUDIO_STOP, nullptr); }).join();
    EXPECT_EQ(other, -ZET_EPERM);
    std::thread([&] { other = zet_ioctl_result(h, HALCYX_IOC_AUDIO_RESET, nullptr); }).join();
    EXPECT_EQ(other, -ZET_EPERM);
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_AUDIO_RESET, nullptr), 0);
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_AUDIO_STOP, nullptr), 0);
    // Stopping a capture that has already stopped succeeds, so a client may stop without tracking
    // the state.
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_AUDIO_STOP, nullptr), 0);
    // A format the codec does not have.
    ioctl_audio_format odd{{2, 32000, 3}};
    // Tried after the stop, because a running capture would answer ZET_EPERM and hide the check of
    // the format.
    EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_AUDIO_START, &odd), -ZET_EINVAL);
    h.reset();
}

} // namespace
