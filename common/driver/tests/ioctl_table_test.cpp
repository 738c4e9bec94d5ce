// The command tables' shared checks: rows found by number in group 'V' in
// either record layout, a board-node command refused elsewhere before its
// record is looked at, short records refused, and the lock and the gate
// around the handler as the row asks; then the same through the grabber and
// board entry points, whose property commands reach the object's operation
// under the lock and on the gate.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/driver/ioctl_table.h"
#include "common/driver/tests/core_stubs.h"
#include "common/driver/zet_grabber.h"
#include "platform/kern/kern.h"
#include "tobra/tests/test_names.h"

namespace {

// A node object that records how its handler ran.
struct Toy {
    // The test sets this to the same lock it hands to zet_ioctl_call, so the handler can ask
    // whether that lock is held while it runs. The test also frees it; Toy does not own it.
    KernRecursiveLock* lock = nullptr;
    bool inGate = false;
    int runs = 0;
    bool ranLocked = false;
    bool ranOnGate = false;
    uint32_t sizeSeen = 0;
};

// Returns 7, which is neither 0 nor a negative error, so a result of 7 from zet_ioctl_call shows
// that the handler ran and that its return value came back unchanged.
int ToyHandler(Toy* t, void*, uint32_t size)
{
    t->runs++;
    t->ranLocked = KernRecursiveLock_HaveLock(t->lock);
    t->ranOnGate = t->inGate;
    t->sizeSeen = size;
    return 7;
}

// Stands in for a real gate. The flag is up just while the procedure runs, so ToyHandler sees
// inGate true when it was called through here and false when it was called directly. The
// procedure's result must be passed on, or the 7 would be lost.
int ToyGate(int (*procedure)(Toy*, void*), Toy* t, void* argument)
{
    t->inGate = true;
    const int r = procedure(t, argument);
    t->inGate = false;
    return r;
}

// Each row gives a command, the smallest record it accepts, the handler and the flags. The
// GRABFRAME2 row takes the 32-bit record's size as its minimum, so that records of either layout
// pass the length check. The lookup test addresses rows by index, so their order matters.
constexpr zet_ioctl_row<Toy> kToyTable[] = {
    {HALCYX_IOC_GETPARAMS, sizeof(ioctl_setparams), ToyHandler, 0},
    {HALCYX_IOC_GRABFRAME2, sizeof(ioctl_grabframe2_32), ToyHandler, ZET_IOCTL_LOCKED},
    {HALCYX_IOC_SET_VGAPARAMS, sizeof(ioctl_vgaparams), ToyHandler, ZET_IOCTL_LOCKED | ZET_IOCTL_GATE},
    {HALCYX_IOC_EEPROM_ACCESS, sizeof(ioctl_eeprom_access), ToyHandler, ZET_IOCTL_GATE},
    {HALCYX_IOC_VIDEO_GRABBER_COUNT, 4, ToyHandler, ZET_IOCTL_BOARD_NODE},
};
static_assert(zet_ioctl_numbers_unique(kToyTable));

// These two commands are one number with two record layouts. They must count as duplicates,
// because a lookup that ignores the layout could only ever reach the first row.
constexpr zet_ioctl_row<Toy> kTwice[] = {
    {HALCYX_IOC_GRABFRAME2_32, 0, ToyHandler, 0},
    {HALCYX_IOC_GRABFRAME2_64, 0, ToyHandler, 0},
};
static_assert(!zet_ioctl_numbers_unique(kTwice));

TEST(IoctlTable, RowsAreFoundByNumberInTheOwnGroupInEitherLayout)
{
    EXPECT_EQ(zet_ioctl_find(kToyTable, HALCYX_IOC_GRABFRAME2_32), &kToyTable[1]);
    EXPECT_EQ(zet_ioctl_find(kToyTable, HALCYX_IOC_GRABFRAME2_64), &kToyTable[1]);
    // The size coded in a command takes no part in the lookup: number 6 with size 3 still finds
    // the first row. The group does count, so the same number in group 'X' finds nothing.
    EXPECT_EQ(zet_ioctl_find(kToyTable, ZET_IOC(ZET_IOC_OUT, 'V', 6, 3)), &kToyTable[0]);
    EXPECT_EQ(zet_ioctl_find(kToyTable, ZET_IOC(ZET_IOC_OUT, 'X', 6, 32)), nullptr);
    EXPECT_EQ(zet_ioctl_find(kToyTable, HALCYX_IOC_GETSN), nullptr);
}

// One call and what it should lead to. A result of 7 means the handler is expected to run; locked
// and onGate are compared in that case alone, so refused calls leave them false.
struct CallCase {
    const char* name;
    uint32_t command;
    uint32_t size;
    bool boardNode;
    int result;
    bool locked;
    bool onGate;
};

// GoogleTest picks this up to print a parameter, so a failing case shows its name instead of the
// raw bytes of the struct.
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class IoctlCall : public ::testing::TestWithParam<CallCase> {};

TEST_P(IoctlCall, ChecksTheRowThenRunsItsHandlerAsItAsks)
{
    const CallCase& c = GetParam();
    Toy t;
    t.lock = KernRecursiveLock_Alloc();
    ASSERT_NE(t.lock, nullptr);
    const zet_ioctl_row<Toy>* row = zet_ioctl_find(kToyTable, c.command);
    ASSERT_NE(row, nullptr);
    // Larger than the 300 bytes that the "Longer" case claims. ToyHandler ignores the contents, so
    // zeros will do for every command.
    uint8_t record[512] = {};
    EXPECT_EQ(zet_ioctl_call(*row, {&t, c.boardNode, t.lock, ToyGate}, record, c.size), c.result);
    const bool ran = c.result == 7;
    // A refused call must leave the count at 0; checking the result alone would miss a handler
    // that ran before the refusal.
    EXPECT_EQ(t.runs, ran ? 1 : 0);
    if (ran) {
        EXPECT_EQ(t.sizeSeen, c.size);
        EXPECT_EQ(t.ranLocked, c.locked);
        EXPECT_EQ(t.ranOnGate, c.onGate);
    }
    EXPECT_FALSE(KernRecursiveLock_HaveLock(t.lock));  // given back in every case
    KernRecursiveLock_Free(t.lock);
}

// The last two cases fix the order of the checks. Two bytes are too few for the 4-byte row, yet
// away from the board node the answer is -ZET_ENOCMD; the length error appears only on the board
// node. "Longer" shows that the row's size is a minimum, and that the handler is given the
// caller's size, not the row's.
INSTANTIATE_TEST_SUITE_P(
    Driver, IoctlCall,
    ::testing::Values(
        CallCase{"Plain", HALCYX_IOC_GETPARAMS, sizeof(ioctl_setparams), false, 7, false, false},
        CallCase{"Longer", HALCYX_IOC_GETPARAMS, 300, false, 7, false, false},
        CallCase{"Short", HALCYX_IOC_GETPARAMS, sizeof(ioctl_setparams) - 1, false, -ZET_EINVAL, false, false},
        CallCase{"Locked", HALCYX_IOC_GRABFRAME2_64, sizeof(ioctl_grabframe2_64), false, 7, true, false},
        CallCase{"LockedShort", HALCYX_IOC_GRABFRAME2, sizeof(ioctl_grabframe2_32) - 1, false, -ZET_EINVAL, false,
                 false},
        CallCase{"LockedOnGate", HALCYX_IOC_SET_VGAPARAMS, sizeof(ioctl_vgaparams), false, 7, true, true},
        CallCase{"OnGate", HALCYX_IOC_EEPROM_ACCESS, sizeof(ioctl_eeprom_access), false, 7, false, true},
        CallCase{"BoardNodeOnBoard", HALCYX_IOC_VIDEO_GRABBER_COUNT, 4, true, 7, false, false},
        CallCase{"BoardNodeShortOnBoard", HALCYX_IOC_VIDEO_GRABBER_COUNT, 2, true, -ZET_EINVAL, false, false},
        CallCase{"BoardNodeElsewhere", HALCYX_IOC_VIDEO_GRABBER_COUNT, 4, false, -ZET_ENOCMD, false, false},
        CallCase{"BoardNodeShortElsewhere", HALCYX_IOC_VIDEO_GRABBER_COUNT, 2, false, -ZET_ENOCMD, false, false}),
    test_names::ByName());

// Through the entry points: where the property commands reach the object's
// operation, and what the board's own node alone is asked.
struct Seen {
    int calls = 0;
    bool onGate = false;
    // Written by SeeGrabber only; the board operation does not record a lock state.
    bool locked = false;
};
// The property operations receive just their object and the record, so what they observe goes into
// this global. It outlives each test and must be cleared before every call that is counted.
Seen seen;
KernRecursiveLock* grabberLock = nullptr;

int SeeGrabber(grabber*, zet_ioctl_property*)
{
    seen.calls++;
    seen.onGate = StubInGate();
    seen.locked = KernRecursiveLock_HaveLock(grabberLock);
    return 0;
}

int SeeBoard(zet_board*, zet_ioctl_property*)
{
    seen.calls++;
    seen.onGate = StubInGate();
    return 0;
}

class IoctlEntry : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clears what an earlier test in this process left behind.
        seen = {};
        ASSERT_EQ(board_init(&rb.board, 0x3B00, "tormel", 1, 0, &rb.io, nullptr), 0);
        rb.board.get_property = SeeBoard;
        rb.board.set_property = SeeBoard;
        // The board has to be set up first, because the grabber is initialised against it;
        // TearDown takes them down in the opposite order.
        ASSERT_EQ(grabber_init(&g, &rb.board, "vga"), 0);
        g.get_property = SeeGrabber;
        g.set_property = SeeGrabber;
        // Taken after grabber_init because g starts zeroed; SeeGrabber would otherwise query a
        // null or stale lock.
        grabberLock = g.lock;
    }
    void TearDown() override
    {
        grabber_common_deinit(&g);
        rb.board.io = nullptr;  // the recording object is not the board's to delete
        board_common_deinit(&rb.board);
    }
    RecordingBoard rb;
    grabber g{};
    zet_ioctl_property property{};
};

TEST_F(IoctlEntry, GrabberPropertyCommandsRunUnderTheLockOnTheGate)
{
    for (const uint32_t command : {HALCYX_IOC_GET_PROPERTY, HALCYX_IOC_SET_PROPERTY}) {
        // Reset for each command, so that a count of 1 belongs to this call and the flags cannot
        // be left over from the previous round.
        seen = {};
        EXPECT_EQ(grabber_common_ioctl(&g, command, &property, sizeof property), 0);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_TRUE(seen.onGate);
        EXPECT_TRUE(seen.locked);
    }
    seen = {};
    // One byte short is enough for a refusal, and the object's operation is never reached.
    EXPECT_EQ(grabber_common_ioctl(&g, HALCYX_IOC_GET_PROPERTY, &property, sizeof property - 1), -ZET_EINVAL);
    EXPECT_EQ(seen.calls, 0);
}

TEST_F(IoctlEntry, BoardPropertyCommandsRunOnTheGateOnTheBoardsOwnNodeOnly)
{
    for (const uint32_t command : {HALCYX_IOC_GET_PROPERTY, HALCYX_IOC_SET_PROPERTY}) {
        seen = {};
        // The second argument says whether the call came through the board's own node: 1 reaches
        // the operation, while 0 gets -ZET_ENOCMD with the same record and size.
        EXPECT_EQ(board_common_ioctl(&rb.board, 1, command, &property, sizeof property), 0);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_TRUE(seen.onGate);
        seen = {};
        EXPECT_EQ(board_common_ioctl(&rb.board, 0, command, &property, sizeof property), -ZET_ENOCMD);
        EXPECT_EQ(seen.calls, 0);
    }
    // A board without the operation refuses the command.
    rb.board.get_property = nullptr;
    // The error differs from the wrong-node case: the command is known here, but there is no
    // operation to carry it out, so the result is -ZET_EINVAL.
    EXPECT_EQ(board_common_ioctl(&rb.board, 1, HALCYX_IOC_GET_PROPERTY, &property, sizeof property), -ZET_EINVAL);
}

TEST_F(IoctlEntry, GatedCommandsStopAtABoardTheGateRefuses)
{
    board_status_set(&rb.board, ZET_BOARD_DEAD);
    // Guards the premise of the test: if the dead status did not set a bit in the I/O mask, the
    // refusals below would prove nothing about the gate.
    ASSERT_NE(board_status(&rb.board) & ZET_BOARD_IO_MASK, 0u);
    EXPECT_EQ(grabber_common_ioctl(&g, HALCYX_IOC_GET_PROPERTY, &property, sizeof property), -ZET_ENODEV);
    ioctl_eeprom_access access{};
    EXPECT_EQ(board_common_ioctl(&rb.board, 1, HALCYX_IOC_EEPROM_ACCESS, &access, sizeof access), -ZET_ENODEV);
    EXPECT_EQ(seen.calls, 0);
    // The status word itself is not gated.
    uint32_t status = 0;
    // Asked with node argument 0 and on a dead board, the status is still delivered, so a client
    // can find out why its other commands fail.
    EXPECT_EQ(board_common_ioctl(&rb.board, 0, HALCYX_IOC_BOARD_STATUS, &status, sizeof status), 0);
    EXPECT_EQ(status, board_status(&rb.board));
}

} // namespace
