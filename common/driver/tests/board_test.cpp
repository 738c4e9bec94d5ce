// The board and the grabber head: init with its capability table and
// firmware choice, the walk over the grabbers and their wake-up, teardown on a live and on a
// dead board, the FPGA's unique id, the gated register and I2C access, and
// the display names.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/driver/fpga.h"
#include "common/driver/grab_protocol.h"
#include "common/driver/i2c.h"
#include "common/driver/tests/core_stubs.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"
#include "common/driver/zet_grabber.h"
#include "records/imbrex_models.h"
#include "platform/kern/kern.h"

namespace {

// A grabber that records what the board does with it.
struct TestGrabber {
    // Must stay the first member, because T() turns a pointer to it back into the enclosing
    // TestGrabber.
    grabber g{};
    std::string name;
    std::vector<std::string>* log = nullptr;
    int initResult = 0;
    bool freed = false;
    bool deinitOnGate = false;
};

// Valid just for grabbers made by BoardTest::Add; other tests put plain grabbers on the board and
// must not pass them here.
TestGrabber* T(grabber* g) { return reinterpret_cast<TestGrabber*>(g); }

void Deinit(grabber* g)
{
    T(g)->log->push_back("deinit " + T(g)->name);
    T(g)->deinitOnGate = StubInGate();
}
// Releases nothing. The fixture's owned list keeps the object, so a test can still read freed and
// deinitOnGate after the board has let go of it.
void Free(grabber* g)
{
    T(g)->log->push_back("free " + T(g)->name);
    T(g)->freed = true;
}
int InitHw(grabber* g)
{
    T(g)->log->push_back("init " + T(g)->name);
    return T(g)->initResult;
}

class BoardTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(board_init(&rb.board, 0x3B00, "tormel", 2, 1, &rb.io, nullptr), 0); }
    void TearDown() override
    {
        rb.board.io = nullptr;  // the recording object is not the board's to delete
        // Also runs after tests that tore the board down themselves, so a second deinit of an
        // emptied board has to do nothing. Grabbers still in the arrays are torn down here, while
        // log and owned are alive.
        board_common_deinit(&rb.board);
    }
    // Places the grabber at a chosen index, so a test can leave holes in the array. The board gets
    // a bare pointer, and ownership stays with the fixture.
    TestGrabber* Add(grabber** array, int index, const char* name)
    {
        auto* t = new TestGrabber;
        t->name = name;
        t->log = &log;
        t->g.deinit = Deinit;
        t->g.free = Free;
        t->g.init_hw = InitHw;
        array[index] = &t->g;
        owned.emplace_back(t);
        return t;
    }

    RecordingBoard rb;
    std::vector<std::string> log;
    std::vector<std::unique_ptr<TestGrabber>> owned;
};

TEST_F(BoardTest, InitSizesTheArraysAndInstallsTheDefaults)
{
    zet_board& b = rb.board;
    EXPECT_EQ(b.video_count, 2);
    EXPECT_EQ(b.audio_count, 1);
    // The entries start out null, which the walk over the grabbers relies on to skip places that
    // were not filled.
    EXPECT_EQ(b.video[0], nullptr);
    EXPECT_EQ(b.video[1], nullptr);
    EXPECT_EQ(b.audio[0], nullptr);
    EXPECT_EQ(b.eeprom_size, 256u);
    EXPECT_STREQ(b.family_name, "tormel");
    EXPECT_EQ(b.io, &rb.io);
    EXPECT_EQ(b.ioctl, board_common_ioctl);
    EXPECT_EQ(b.get_property, board_common_get_property);
    EXPECT_EQ(b.set_property, board_common_set_property);
    EXPECT_EQ(b.deinit, board_common_deinit);
    EXPECT_EQ(b.capabilities & ZET_BOARD_CAP_0100, ZET_BOARD_CAP_0100);
}

TEST(Board, CapabilityAndClockFollowTheProductAndTheImage)
{
    struct Case {
        uint32_t product;
        const fpga_firmware* firmware;
        uint32_t caps;
        uint32_t clock;
    };
    // The capability follows the product number: 0x3A00 and the unlisted 0x4000 do not get it. The
    // clock follows the image instead: rows with firmware get the reference clock, rows without
    // get 0, whatever the product.
    const Case cases[] = {
        {0x3A00, &fpga_firmware_quensa, 0, ZET_BOARD_REF_CLOCK},
        {0x3B00, &fpga_firmware_tormel, ZET_BOARD_CAP_0100, ZET_BOARD_REF_CLOCK},
        {0x3B10, &fpga_firmware_tormel, ZET_BOARD_CAP_0100, ZET_BOARD_REF_CLOCK},
        {0x3D00, nullptr, ZET_BOARD_CAP_0100, 0},
        {0x5100, nullptr, ZET_BOARD_CAP_0100, 0},
        {0x4000, nullptr, 0, 0},
    };
    for (const Case& c : cases) {
        zet_board b{};
        ASSERT_EQ(board_init(&b, c.product, "x", 1, 0, nullptr, c.firmware), 0);
        EXPECT_EQ(b.capabilities, c.caps) << std::hex << c.product;
        EXPECT_EQ(b.ref_clock, c.clock) << std::hex << c.product;
        EXPECT_EQ(b.firmware, c.firmware);
        board_common_deinit(&b);
    }
}

TEST(Board, TheFirmwareOverrideWinsAndIsFreedAtDeinit)
{
    static const uint8_t bytes[] = {1, 2, 3};
    zet_board b{};
    // The override has to be in place before board_init, which chooses between it and the image
    // passed in. The board owns it from then on.
    b.firmware_override = fpga_firmware_alloc(bytes, sizeof bytes, FPGA_COMPRESSION_NONE);
    ASSERT_NE(b.firmware_override, nullptr);
    ASSERT_EQ(board_init(&b, 0x3A00, "quensa", 1, 0, nullptr, &fpga_firmware_quensa), 0);
    EXPECT_EQ(b.firmware, b.firmware_override);
    // The clock is set because an image was chosen, and the override counts as one.
    EXPECT_EQ(b.ref_clock, ZET_BOARD_REF_CLOCK);
    board_common_deinit(&b);  // leak checking shows the override freed
    EXPECT_EQ(b.firmware_override, nullptr);
    EXPECT_EQ(b.firmware, nullptr);
}

TEST(Board, InitFailsCleanlyWhenMemoryIsShort)
{
    zet_board b{};
    // One allocation succeeds and the next fails, so init already holds memory when it runs short.
    // Both array pointers must be null afterwards, or a later deinit would use them.
    Kern_FailAllocationsAfter(1);
    const int r = board_init(&b, 0x3A00, "quensa", 1, 1, nullptr, nullptr);
    // Switched off before the checks, since the limit would otherwise hit allocations that have
    // nothing to do with init.
    Kern_FailAllocationsAfter(-1);
    EXPECT_EQ(r, -ZET_ENOMEM);
    EXPECT_EQ(b.video, nullptr);
    EXPECT_EQ(b.audio, nullptr);
}

TEST_F(BoardTest, ForeachVisitsVideoThenAudioSkippingEmptyEntries)
{
    // Video entry 0 stays null, so the walk has to step over it to reach this grabber.
    Add(rb.board.video, 1, "vga");
    Add(rb.board.audio, 0, "analog");
    std::vector<std::string> seen;
    EXPECT_EQ(board_foreach_grabber(
                  &rb.board,
                  [](grabber* g, void* c) {
                      static_cast<std::vector<std::string>*>(c)->push_back(T(g)->name);
                      // A nonzero result keeps the walk going. The last one is also what
                      // board_foreach_grabber returns.
                      return 1;
                  },
                  &seen),
              1);
    EXPECT_EQ(seen, (std::vector<std::string>{"vga", "analog"}));
}

TEST_F(BoardTest, ForeachStopsAtTheFirstZeroBeforeAnyAudioGrabber)
{
    Add(rb.board.video, 0, "video");
    Add(rb.board.video, 1, "vga");
    Add(rb.board.audio, 0, "analog");
    std::vector<std::string> seen;
    EXPECT_EQ(board_foreach_grabber(
                  &rb.board,
                  [](grabber* g, void* c) {
                      static_cast<std::vector<std::string>*>(c)->push_back(T(g)->name);
                      // Zero ends the walk at once, across both arrays: neither the second video
                      // grabber nor the audio grabber is seen.
                      return 0;
                  },
                  &seen),
              0);
    EXPECT_EQ(seen, (std::vector<std::string>{"video"}));
    EXPECT_EQ(board_foreach_grabber(nullptr, [](grabber*, void*) { return 1; }, nullptr), 0);
}

// The wakeup slots carry no context argument, so the log they write to is reached through a
// global. It is set just while the test runs.
std::vector<std::string>* wakeLog = nullptr;
void GrabberWakeup(grabber* g) { wakeLog->push_back(std::string("grabber ") + g->name); }
void ProtocolWakeup(grab_protocol* p) { wakeLog->push_back(std::string("protocol ") + p->owner->name); }

TEST_F(BoardTest, WakeupWakesEachGrabberThenEachVideoGrabbersProtocol)
{
    static const grab_protocol_type waking = {.name = "waking", .wakeup = ProtocolWakeup};
    // Has no wakeup slot. The protocol of svideo must be passed over, which is why the expected
    // order has no entry for it.
    static const grab_protocol_type sleeping = {.name = "sleeping"};
    vgrabber video[2]{};
    grab_protocol protocols[2]{};
    const char* names[2] = {"vga", "svideo"};
    const grab_protocol_type* types[2] = {&waking, &sleeping};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(grabber_init(&video[i].head, &rb.board, names[i]), 0);
        video[i].head.wakeup = GrabberWakeup;
        protocols[i].type = types[i];
        protocols[i].owner = &video[i].head;
        video[i].protocol = &protocols[i];
        rb.board.video[i] = &video[i].head;
    }
    std::vector<std::string> seen;
    wakeLog = &seen;
    board_wakeup_grabbers(&rb.board);
    EXPECT_EQ(seen, (std::vector<std::string>{"grabber vga", "grabber svideo", "protocol vga"}));
    for (int i = 0; i < 2; i++) {
        // These grabbers live on the stack. Their entries are cleared so that the deinit in
        // TearDown does not reach objects that are gone by then.
        rb.board.video[i] = nullptr;
        grabber_common_deinit(&video[i].head);
    }
    wakeLog = nullptr;
}

// The device capability word adds 0x40 when either sync threshold (0x1000,
// 0x2000) can be set.
TEST_F(BoardTest, DeviceCapsAddTheThresholdBitForEitherThreshold)
{
    struct Row {
        uint32_t caps, reported;
    };
    // The last row has both threshold bits and still gains 0x40 once: 0x3010 becomes 0x3050. The
    // first has neither and is reported unchanged.
    for (const Row r : {Row{0x0010, 0x0010}, Row{0x1000, 0x1040}, Row{0x2000, 0x2040}, Row{0x3010, 0x3050}}) {
        SCOPED_TRACE(r.caps);
        grabber g{};
        g.board = &rb.board;
        g.capabilities = r.caps;
        zet_ioctl_property p{};
        p.id = ZetKey_DeviceCaps;
        ASSERT_EQ(grabber_common_get_property(&g, &p), 0);
        uint32_t word;
        memcpy(&word, p.value, 4);
        // The reported word also carries the board's own capability bits. They are masked off, so
        // the comparison covers the grabber's share.
        EXPECT_EQ(word & ~rb.board.capabilities, r.reported);
    }
}

TEST_F(BoardTest, InitGrabberHwReturnsTheFirstErrorAndVisitsEveryGrabber)
{
    Add(rb.board.video, 0, "video")->initResult = 0;
    // An error does not stop the walk, since the audio grabber is still initialised, and its later
    // -ZET_ENXIO does not replace this first error.
    Add(rb.board.video, 1, "vga")->initResult = -ZET_EIO;
    Add(rb.board.audio, 0, "analog")->initResult = -ZET_ENXIO;
    EXPECT_EQ(board_init_grabber_hw(&rb.board), -ZET_EIO);
    EXPECT_EQ(log, (std::vector<std::string>{"init video", "init vga", "init analog"}));
}

TEST_F(BoardTest, DeinitRunsEachGrabbersDeinitOnTheGateThenFreesIt)
{
    TestGrabber* v = Add(rb.board.video, 1, "vga");
    TestGrabber* a = Add(rb.board.audio, 0, "analog");
    board_common_deinit(&rb.board);
    // Each grabber is finished before the next one starts, because its deinit still needs the
    // object that free gives up.
    EXPECT_EQ(log, (std::vector<std::string>{"deinit vga", "free vga", "deinit analog", "free analog"}));
    EXPECT_TRUE(v->deinitOnGate);
    EXPECT_TRUE(a->freed);
    EXPECT_EQ(rb.board.video_count, 0);
    EXPECT_EQ(rb.board.audio_count, 0);
    EXPECT_EQ(rb.board.video, nullptr);
}

TEST_F(BoardTest, DeinitOfADeadBoardRunsTheGrabbersDirectly)
{
    TestGrabber* v = Add(rb.board.video, 0, "vga");
    board_status_set(&rb.board, ZET_BOARD_DEAD);
    // Taken after the board is marked dead, so that an unchanged count proves the deinit went
    // round the gate altogether. The grabbers are still torn down, or their memory would leak.
    const int gateCalls = StubGateCalls();
    board_common_deinit(&rb.board);
    EXPECT_FALSE(v->deinitOnGate);
    EXPECT_TRUE(v->freed);
    EXPECT_EQ(StubGateCalls(), gateCalls);
}

TEST(Board, DeinitDeletesTheGrabIoObject)
{
    // Static so that the delete_io lambda can set it without a capture, which a plain function
    // pointer does not allow. It is reset below because a static keeps its value if the test is
    // repeated in one process.
    static bool deleted;
    deleted = false;
    static const grab_io_type type = [] {
        grab_io_type t{};
        t.name = "deleting";
        t.delete_io = [](grab_io* io) {
            deleted = true;
            // The object came from grab_io_default_create, so the matching default function has to
            // release it after the deletion is noted.
            grab_io_default_delete(io);
        };
        return t;
    }();
    zet_board b{};
    grab_io* io = grab_io_default_create(&b, &type);
    ASSERT_NE(io, nullptr);
    // From here on the board owns the io object, and the test must not delete it.
    ASSERT_EQ(board_init(&b, 0x3A00, "quensa", 1, 0, io, nullptr), 0);
    board_common_deinit(&b);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(b.io, nullptr);
}

TEST_F(BoardTest, CheckStatusTestsEveryBitOfTheMask)
{
    EXPECT_TRUE(board_check_status(&rb.board, ZET_BOARD_IO_MASK));
    // This bit belongs to the upgrade mask and not to the I/O mask. One status word thus answers
    // two questions: I/O may go on while an upgrade is refused.
    board_status_set(&rb.board, ZET_BOARD_UPGRADE_REQUIRED);
    EXPECT_TRUE(board_check_status(&rb.board, ZET_BOARD_IO_MASK));
    EXPECT_FALSE(board_check_status(&rb.board, ZET_BOARD_UPGRADE_MASK));
    board_status_set(&rb.board, ZET_BOARD_GONE);
    EXPECT_FALSE(board_check_status(&rb.board, ZET_BOARD_IO_MASK));
    board_status_clear(&rb.board, ZET_BOARD_GONE);
    EXPECT_TRUE(board_check_status(&rb.board, ZET_BOARD_IO_MASK));
}

// ---------------------------------------------------------------------------
// Unique id

std::vector<uint8_t> Bits(uint64_t id)
{
    // One queue entry per read, top bit first. For an id starting with 0x01 the first eight
    // entries are seven times 0xFE and then 0xFF. The set upper bits catch a reader that does not
    // mask the value.
    std::vector<uint8_t> bits;
    for (int i = 63; i >= 0; i--) bits.push_back(uint8_t((id >> i) & 1) | 0xFE);  // only bit 0 counts
    return bits;
}

TEST_F(BoardTest, UniqueIdIsReadMostSignificantBitFirst)
{
    for (int which : {0, 1}) {
        rb.writes.clear();
        rb.readQueue = Bits(0x0123456789ABCDEFull);
        uint8_t id[8];
        ASSERT_EQ(board_read_unique_id(&rb.board, id, which), 0);
        const uint8_t expected[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
        EXPECT_EQ(memcmp(id, expected, 8), 0);
        // Two writes start each read: bit 0 goes up and then down again, while bit 1 holds the
        // number of the id. So id 0 gives 1, 0 and id 1 gives 3, 2.
        const std::vector<std::pair<uint32_t, uint8_t>> writes = {{0xCF, uint8_t(which ? 3 : 1)},
                                                                   {0xCF, uint8_t(which ? 2 : 0)}};
        EXPECT_EQ(rb.writes, writes);
    }
}

TEST_F(BoardTest, UniqueIdStopsAtAFailingReadLeavingTheRestZero)
{
    rb.readQueue = Bits(~0ull);
    // 20 good reads are 2 * 8 + 4 bits. The four bits already collected for byte 2 are dropped, so
    // a caller sees whole bytes or zeros.
    rb.failReadAfter = 20;  // bytes 0 and 1 complete, byte 2 half read
    uint8_t id[8];
    // A pattern that is neither 0x00 nor 0xFF, so bytes which the call failed to clear would show.
    memset(id, 0x77, sizeof id);
    EXPECT_EQ(board_read_unique_id(&rb.board, id, 0), -ZET_EIO);
    const uint8_t expected[8] = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(id, expected, 8), 0);
}

// ---------------------------------------------------------------------------
// Gated access

TEST_F(BoardTest, RegisterAccessRunsOnTheGateAndKnowsMissingSlotsAndDeadBoards)
{
    rb.reg[0x10] = 0x42;
    const int before = StubGateCalls();
    EXPECT_EQ(fpga_readb(&rb.board, 0x10), 0x42);
    EXPECT_EQ(fpga_writeb(&rb.board, 0x11, 7), 0);
    uint8_t buf[2] = {9, 8};
    EXPECT_EQ(fpga_write(&rb.board, 0x20, buf, 2), 0);
    EXPECT_EQ(fpga_read(&rb.board, 0x20, buf, 2), 0);
    EXPECT_EQ(buf[0], 9);
    // Each access enters the gate once, whether it moves one byte or a block.
    EXPECT_EQ(StubGateCalls(), before + 4);

    EXPECT_EQ(fpga_readb(nullptr, 0), -ZET_EINVAL);
    // With a slot missing the call is refused as invalid, just like a null board. The dead board
    // below has its write slot and is refused for its status, with a different error.
    rb.type.fpga_readb = nullptr;
    EXPECT_EQ(fpga_readb(&rb.board, 0x10), -ZET_EINVAL);
    board_status_set(&rb.board, ZET_BOARD_DEAD);
    EXPECT_EQ(fpga_writeb(&rb.board, 0x11, 7), -ZET_ENODEV);
}

TEST_F(BoardTest, I2cRequestsReachTheSlotOnTheGate)
{
    rb.i2c[{0x4C, 0x02}] = {0xAA, 0xBB};
    uint8_t in[2] = {};
    EXPECT_EQ(i2c_read(&rb.board, 0x4C, 0x02, in, 2), 0);
    EXPECT_EQ(in[0], 0xAA);
    EXPECT_EQ(in[1], 0xBB);
    const uint8_t out[1] = {0x0F};
    EXPECT_EQ(i2c_write(&rb.board, 0x4C, 0x1B, out, 1), 0);
    // The log is in decimal: address 0x4C, register 0x1B and the byte 0x0F.
    EXPECT_EQ(rb.i2cWrites, (std::vector<std::string>{"76:27 15"}));
    rb.type.i2c_access = nullptr;
    EXPECT_EQ(i2c_read(&rb.board, 0x4C, 0x02, in, 2), -ZET_EINVAL);
}

// ---------------------------------------------------------------------------
// Names

TEST(Board, ProductNamesAreNeverEmpty)
{
    // 0x1234 and 0 stand for products without an entry. They get a fallback name, while the four
    // real ones must differ from what the model table gives for an unknown number.
    for (uint32_t id : {0x3A00u, 0x3B00u, 0x3B10u, 0x3D00u, 0x1234u, 0u}) {
        const char* name = board_get_product_name(id);
        ASSERT_NE(name, nullptr);
        EXPECT_NE(name[0], '\0') << std::hex << id;
    }
    // The boards of this driver have names of their own.
    for (uint32_t id : {0x3A00u, 0x3B00u, 0x3B10u, 0x3D00u})
        EXPECT_STRNE(board_get_product_name(id), ImbrexModel_Name(0xFFFFFFFF)) << std::hex << id;
}

TEST_F(BoardTest, GrabberNameFormatIncludesTheSerialAndTheGrabberName)
{
    strcpy(rb.board.serial, "TB0042");
    grabber g{};
    ASSERT_EQ(grabber_init(&g, &rb.board, "vga"), 0);
    char buf[128];
    grabber_format_name(&g, buf, sizeof buf);
    // The form is product name, a space and # before the serial, then a dot and the grabber's
    // name. With an empty name below, the dot goes too.
    EXPECT_EQ(std::string(buf), std::string(board_get_product_name(0x3B00)) + " #TB0042.vga");
    grabber_common_deinit(&g);

    grabber unnamed{};
    ASSERT_EQ(grabber_init(&unnamed, &rb.board, ""), 0);
    grabber_format_name(&unnamed, buf, sizeof buf);
    EXPECT_EQ(std::string(buf), std::string(board_get_product_name(0x3B00)) + " #TB0042");
    // Five bytes hold four characters and the terminator, so a long name is cut but stays a valid
    // string.
    grabber_format_name(&unnamed, buf, 5);
    EXPECT_EQ(strlen(buf), 4u);
    grabber_common_deinit(&unnamed);
}

TEST_F(BoardTest, GrabberInitCopiesTheNameIntoNameAndSuffixCut)
{
    grabber g{};
    // 40 characters are cut to 31 in both fields, which leaves room for the terminator in 32
    // bytes.
    const std::string longName(40, 'n');
    ASSERT_EQ(grabber_init(&g, &rb.board, longName.c_str()), 0);
    EXPECT_EQ(std::string(g.name), std::string(31, 'n'));
    EXPECT_EQ(std::string(g.input_suffix), std::string(31, 'n'));
    EXPECT_EQ(g.grab_timeout, 1000u);
    EXPECT_EQ(g.board, &rb.board);
    EXPECT_NE(g.lock, nullptr);
    EXPECT_EQ(g.ioctl, grabber_common_ioctl);
    EXPECT_EQ(g.get_property, grabber_common_get_property);
    EXPECT_EQ(g.set_property, grabber_common_set_property);
    grabber_common_deinit(&g);
    EXPECT_EQ(grabber_init(nullptr, &rb.board, "x"), -ZET_EFAULT);
}

TEST_F(BoardTest, GrabberCleanupRunsTheIoCleanupThenTheGrabbersOnTheGate)
{
    // A captureless lambda can reach the fixture's log just through something static. It is set
    // anew in each run, because the log belongs to one test object.
    static std::vector<std::string>* order;
    order = &log;
    rb.type.cleanup = [](grab_io*) { order->push_back(StubInGate() ? "io on gate" : "io"); };
    grabber g{};
    ASSERT_EQ(grabber_init(&g, &rb.board, "vga"), 0);
    g.cleanup = [](grabber*) { order->push_back(StubInGate() ? "grabber on gate" : "grabber"); };
    // The io object is cleaned up before the grabber, and both on the gate; the recorded strings
    // would lack the words "on gate" if either call were made outside it.
    grabber_cleanup(&g);
    EXPECT_EQ(log, (std::vector<std::string>{"io on gate", "grabber on gate"}));
    grabber_common_deinit(&g);
}

}  // namespace
