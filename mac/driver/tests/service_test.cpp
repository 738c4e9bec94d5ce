// The kernel service and the device nodes, with the driver host in this
// process: error tables, service name, product ids, interrupt choice and
// delivery, the switch registered once, events on the gate, node numbering
// and reuse, open counts, and a terminated board freed once at the last
// close of its nodes.
#include "mac/driver/tests/driver_test.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "common/driver/zet_errno.h"
#include "common/driver/zet_grabber.h"
#include "grabber/zet_ioctl_user.h"
#include "mac/driver/MacDriver.h"
#include "mac/driver/pci/MacPciDriver.h"
#include "platform/devnode/devnode.h"
#include "platform/devnode/tests/devnode_hostile.h"
#include "sim/pci_board_model.h"
#include "tobra/tests/test_names.h"

namespace {

com_norvane_driver_Quensa* Driver(zet_board* board)
{
    return static_cast<com_norvane_driver_Quensa*>(com_norvane_driver_Quensa_Base::from(board));
}

// ---------------------------------------------------------------------------
// Error tables

struct ErrnoRow {
    const char* name;
    int error;
    KernReturn code;
};

void PrintTo(const ErrnoRow& r, std::ostream* os) { *os << r.name << " (errno " << r.error << ")"; }

class ErrnoTable : public HostTest, public ::testing::WithParamInterface<ErrnoRow> {};

TEST_P(ErrnoTable, ReturnCodeOfEveryErrno)
{
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    EXPECT_EQ(Driver(Board())->returnCodeFromErrno(GetParam().error), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(
    Driver, ErrnoTable,
    ::testing::Values(ErrnoRow{"Success", 0, 0}, ErrnoRow{"NotPermitted", 1, 0xE00002E2},
                      ErrnoRow{"Io", 5, 0xE00002CA}, ErrnoRow{"NoDevice", 6, 0xE00002C0},
                      ErrnoRow{"NoMemory", 12, 0xE00002BD}, ErrnoRow{"Access", 13, 0xE00002C1},
                      ErrnoRow{"Fault", 14, 0xE00002C8}, ErrnoRow{"Busy", 16, 0xE00002EB},
                      ErrnoRow{"Exists", 17, 0xE00002D2}, ErrnoRow{"Invalid", 22, 0xE00002C2},
                      ErrnoRow{"NoSpace", 28, 0xE00002DB}, ErrnoRow{"ReadOnly", 30, 0xE00002CF},
                      ErrnoRow{"MessageSize", 40, 0xE00002E1}, ErrnoRow{"NotSupported", 45, 0xE00002C7},
                      ErrnoRow{"TimedOut", 60, 0xE00002D6}, ErrnoRow{"NoLock", 77, 0xE00002CC},
                      ErrnoRow{"PowerOff", 82, 0xE00002E3}, ErrnoRow{"DeviceError", 83, 0xE00002E9},
                      ErrnoRow{"NoSignal", 106, 0xE00002E4}, ErrnoRow{"ModeNotSupported", 107, 0xE00002E6},
                      // Any other error is a failure: a positive one "no device", a
                      // negative one the generic error (never success).
                      ErrnoRow{"OtherPositive", 99, 0xE00002C0}, ErrnoRow{"OtherNegative", -5, KERN_ERROR},
                      ErrnoRow{"MostNegative", INT32_MIN, KERN_ERROR}),
    test_names::ByName());

TEST_F(HostTest, ErrnoOfReturnCodes)
{
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    com_norvane_driver_Quensa* d = Driver(Board());
    EXPECT_EQ(d->errnoFromReturn(0xE00002ED), 6);
    EXPECT_EQ(d->errnoFromReturn(0xE00002E6), 107);
    EXPECT_EQ(d->errnoFromReturn(0xE00002E4), 106);
    EXPECT_EQ(d->errnoFromReturn(KERN_NO_MEMORY), 12);  // the kit's own table
}

TEST_F(HostTest, MessagesOfTheProviderAreAnswered)
{
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    com_norvane_driver_Quensa* d = Driver(Board());
    for (uint32_t m : {KERN_MESSAGE_SERVICE_IS_TERMINATED, KERN_MESSAGE_SERVICE_REQUESTING_CLOSE,
                       KERN_MESSAGE_SERVICE_ATTEMPTING_OPEN, KERN_MESSAGE_SERVICE_WAS_CLOSED})
        EXPECT_EQ(d->message(m, nullptr, nullptr), KERN_SUCCESS);
    EXPECT_EQ(d->message(0xE0000200, nullptr, nullptr), KERN_UNSUPPORTED);
}

// ---------------------------------------------------------------------------
// Start

TEST_F(HostTest, ServiceNameHasNoBlanks)
{
    ASSERT_TRUE(Start(OneBoard("0x3B10")));
    EXPECT_STREQ(Driver(Board())->getName(), "NorvaneVGA/DVIPCIeCaptureBoard_SIM004242");
}

TEST_F(HostTest, DeviceId4000IsBuiltAsProduct3A00)
{
    ASSERT_TRUE(Start(OneBoard("0x4000")));
    ASSERT_NE(Board(), nullptr);
    EXPECT_EQ(Board()->product_id, 0x3A00u);
    Handle h(zet_open_driver_device("/dev/halcyx0"));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(zet_get_product_type(h), 19);
    h.reset();
}

TEST_F(HostTest, MessageSignalledInterruptUnlessLegacyIsAsked)
{
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    KernInterruptEventSource* source = Driver(Board())->interruptSource();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->getInterruptType() & KERN_INTERRUPT_TYPE_MESSAGED, KERN_INTERRUPT_TYPE_MESSAGED);
    // The board came up with its level interrupt masked; the message-signalled
    // one leaves it so.
    EXPECT_NE(Model()->device()->configRead16(PCI_CONFIG_COMMAND) & PCI_COMMAND_INTERRUPT_DISABLE, 0);
    Stop();
    ASSERT_TRUE(Start(OneBoard("0x3A00", "Configuration.UseLegacyInterrupts = true\n")));
    source = Driver(Board())->interruptSource();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->getInterruptType(), KERN_INTERRUPT_TYPE_LEVEL);
    EXPECT_EQ(Model()->device()->configRead16(PCI_CONFIG_COMMAND) & PCI_COMMAND_INTERRUPT_DISABLE, 0);
}

TEST_F(HostTest, BoardInterruptReachesFilterHandlerAndDeferredWork)
{
    for (const char* extra : {"", "Configuration.UseLegacyInterrupts = true\n"}) {
        ASSERT_TRUE(Start(OneBoard("0x3A00", extra)));
        for (uint32_t n = 1; n <= 3; n++) {
            ASSERT_TRUE(Model()->setInputStandardMode(0, 18 + int(n)));
            EXPECT_TRUE(Eventually([&] { return TestBoard_Counters(Board()).deferred >= n; })) << extra << n;
            const TestBoardCounters c = TestBoard_Counters(Board());
            EXPECT_GE(c.filters, n);
            EXPECT_EQ(c.handled, c.deferred);
        }
        Stop();
    }
}

TEST_F(HostTest, UnsupportedProductStartsNothing)
{
    // A product the driver matches but carries no descriptor for.
    size_t count = 0;
    const pci_board_product* all = TestBoard_Products(&count);
    std::vector<pci_board_product> some;
    for (size_t i = 0; i < count; i++)
        if (all[i].product_id != 0x3D00) some.push_back(all[i]);
    pci_board_set_products(some.data(), some.size());
    ASSERT_TRUE(Start(OneBoard("0x3D00") +
                      "Board.1.Model = \"basic\"\nBoard.1.DeviceId = 0x3A00\nBoard.1.Serial = 7\n"));
    EXPECT_EQ(Board(0), nullptr);
    ASSERT_NE(Board(1), nullptr);
    EXPECT_EQ(Nodes(), (std::vector<std::string>{"halcyx0", "norvaneboard1"}));
    EXPECT_EQ(Model(0)->device()->configRead16(PCI_CONFIG_COMMAND) & (PCI_COMMAND_MEMORY | PCI_COMMAND_BUS_MASTER), 0);
}

TEST_F(HostTest, SwitchIsRegisteredOnceForAllBoardsAndRemovedWithTheLast)
{
    ASSERT_EQ(halcyx_major.load(), -1);
    ASSERT_TRUE(Start(OneBoard("0x3A00") + "Board.1.Model = \"basic\"\nBoard.1.Serial = 9\n"));
    const int major = halcyx_major.load();
    EXPECT_GE(major, 1);
    EXPECT_EQ(Kern_AtomicLoad32(&halcyx_refcount), 2);
    QuensaHost_RemoveBoard(host_, 0);
    EXPECT_EQ(halcyx_major.load(), major);
    EXPECT_EQ(Kern_AtomicLoad32(&halcyx_refcount), 1);
    Stop();
    EXPECT_EQ(halcyx_major.load(), -1);
    EXPECT_EQ(Kern_AtomicLoad32(&halcyx_refcount), 0);
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    EXPECT_GE(halcyx_major.load(), 1);
}

// ---------------------------------------------------------------------------
// Events

TEST_F(HostTest, EventWaitsEndWhenSetTimedOutOrTheBoardDies)
{
    ASSERT_TRUE(Start(OneBoard("0x3A00", "", true)));
    os_event* e = os_event_create(Board());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(os_event_wait(e, 0), -ZET_ETIMEDOUT);
    EXPECT_EQ(os_event_wait(e, 5), -ZET_ETIMEDOUT);

    KernCommandGate* gate = com_norvane_driver_Quensa_Base::from(Board())->commandGate();
    auto parked = [&](uint32_t n) { return Eventually([&] { return gate->sleepersOn(e) == n; }); };
    // A set wakes every waiter.
    std::atomic<int> results[2] = {1, 1};
    std::thread waiters[2];
    for (int i = 0; i < 2; i++) waiters[i] = std::thread([&, i] { results[i] = os_event_wait(e, -1); });
    ASSERT_TRUE(parked(2));
    EXPECT_EQ(results[0].load() + results[1].load(), 2);
    os_event_set(e);
    EXPECT_TRUE(Eventually([&] { return results[0].load() != 1 && results[1].load() != 1; }));
    // A waiter left asleep would hold the test: the board's end frees it.
    if (gate->sleepersOn(e) != 0) QuensaHost_RemoveBoard(host_, 0);
    for (std::thread& w : waiters) w.join();
    ASSERT_EQ(results[0].load(), 0);
    ASSERT_EQ(results[1].load(), 0);
    EXPECT_TRUE(os_event_is_set(e));
    EXPECT_EQ(os_event_wait(e, -1), 0);
    os_event_reset(e);
    EXPECT_FALSE(os_event_is_set(e));

    // A wait without a limit ends when the board is terminated.
    std::atomic<int> result{1};
    std::thread dying([&] { result = os_event_wait(e, -1); });
    ASSERT_TRUE(parked(1));
    QuensaHost_RemoveBoard(host_, 0);
    dying.join();
    EXPECT_EQ(result.load(), -ZET_ENODEV);
    // The event keeps the driver object; the board is freed when it goes.
    EXPECT_EQ(Kern_AtomicLoad32(&halcyx_refcount), 1);
    os_event_delete(e);
    EXPECT_EQ(Kern_AtomicLoad32(&halcyx_refcount), 0);
}

TEST_F(HostTest, BoardWorkOnADeadBoardFailsAndCloseStillRuns)
{
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    zet_board* b = Board();
    auto work = [](zet_board*, void*, void*, void*) { return 7; };
    EXPECT_EQ(os_perform_io(ZET_BOARD_IO_MASK, work, b, nullptr, nullptr, nullptr), 7);
    board_status_set(b, ZET_BOARD_GONE);
    EXPECT_EQ(os_perform_io(ZET_BOARD_IO_MASK, work, b, nullptr, nullptr, nullptr), -ZET_ENODEV);
    EXPECT_EQ(os_perform_io(0, work, b, nullptr, nullptr, nullptr), 7);
    board_status_clear(b, ZET_BOARD_GONE);
}

// ---------------------------------------------------------------------------
// Nodes

TEST_F(HostTest, NodesAreNumberedAcrossBoardsAndReusedAfterRemoval)
{
    ASSERT_TRUE(Start(OneBoard("0x3B00") + "Board.1.Model = \"basic\"\nBoard.1.DeviceId = 0x3B00\nBoard.1.Serial = 5\n"));
    EXPECT_EQ(Nodes(), (std::vector<std::string>{"halcyx0", "halcyx1", "halcyx4", "halcyx5", "norvaneaudio2",
                                                 "norvaneaudio6", "norvaneboard3", "norvaneboard7"}));
    EXPECT_STREQ(Board(0)->node_name, "norvaneboard3");
    EXPECT_STREQ(Board(1)->video[1]->node_name, "halcyx5");
    QuensaHost_RemoveBoard(host_, 0);
    EXPECT_EQ(Nodes(), (std::vector<std::string>{"halcyx4", "halcyx5", "norvaneaudio6", "norvaneboard7"}));
    SimPciBoardSettings s;
    s.deviceId = 0x3A00;
    s.serial = 11;
    const int index = QuensaHost_PlugBoard(host_, new SimPciBoard(s), "basic");
    ASSERT_NE(Board(index), nullptr);
    EXPECT_EQ(Nodes(), (std::vector<std::string>{"halcyx0", "halcyx4", "halcyx5", "norvaneaudio6", "norvaneboard1",
                                                 "norvaneboard7"}));
}

TEST_F(HostTest, TerminatedBoardIsFreedOnceAtTheLastClose)
{
    ASSERT_TRUE(Start(OneBoard("0x3B10")));
    const int video = DevNode_Open("/dev/halcyx0", 2);
    const int board = DevNode_Open("/dev/norvaneboard2", 2);
    ASSERT_GE(video, 0);
    ASSERT_GE(board, 0);
    uint32_t status = 0;
    EXPECT_EQ(DevNode_Ioctl(video, HALCYX_IOC_BOARD_STATUS, &status, nullptr, 0), 0);

    QuensaHost_RemoveBoard(host_, 0);
    EXPECT_EQ(Nodes(), std::vector<std::string>{});
    EXPECT_EQ(DevNode_Open("/dev/halcyx0", 2), -DEVNODE_ENOENT);
    // Requests on the nodes still open fail; the board stays until they go.
    EXPECT_EQ(DevNode_Ioctl(video, HALCYX_IOC_BOARD_STATUS, &status, nullptr, 0), -DEVNODE_EBADF);
    EXPECT_EQ(Kern_AtomicLoad32(&halcyx_refcount), 1);
    DevNode_Close(video);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(Kern_AtomicLoad32(&halcyx_refcount), 1);
    DevNode_Close(board);
    EXPECT_TRUE(Eventually([] { return Kern_AtomicLoad32(&halcyx_refcount) == 0; }));
    EXPECT_TRUE(Eventually([] { return halcyx_major.load() == -1; }));
    // Every slot is free again.
    for (const _MacDevFsEntry& e : halcyx_dev) EXPECT_EQ(e.board, nullptr);
}

// Between a board's terminate (dead) or its removal from the bus (gone) and
// its stop the nodes still exist: opening one fails as if it did not.
TEST_F(HostTest, ANodeOfADeadOrGoneBoardCannotBeOpenedBeforeItsStop)
{
    ASSERT_TRUE(Start(OneBoard("0x3B10")));
    zet_board* b = Board();
    for (uint32_t bit : {uint32_t(ZET_BOARD_DEAD), uint32_t(ZET_BOARD_GONE)}) {
        board_status_set(b, bit);
        EXPECT_EQ(DevNode_Open("/dev/halcyx0", 2), -DEVNODE_ENOENT) << bit;
        EXPECT_EQ(DevNode_Open("/dev/norvaneboard2", 2), -DEVNODE_ENOENT) << bit;
        board_status_clear(b, bit);
    }
    const int video = DevNode_Open("/dev/halcyx0", 2);
    EXPECT_GE(video, 0);
    if (video >= 0) DevNode_Close(video);
}

// An open whose node is removed while it waits for the board's gate finds no
// node, as an open after the removal does.
TEST_F(HostTest, AnOpenWhoseNodeGoesWhileItWaitsForTheGateFindsNoNode)
{
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    zet_board* b = Board();
    grabber* g = b->video[0];
    com_norvane_driver_Quensa* d = Driver(b);
    const KernDev dev = Kern_Makedev(halcyx_major.load(), int(g->node->minor));
    struct Hold {
        std::atomic<bool> holding{false}, release{false};
    } hold;
    std::thread gate([&] {
        board_perform_io(
            [](zet_board*, void* arg) {
                auto* h = static_cast<Hold*>(arg);
                h->holding = true;
                while (!h->release) std::this_thread::yield();
                return 0;
            },
            b, &hold);
    });
    ASSERT_TRUE(Eventually([&] { return hold.holding.load(); }));
    const int32_t references = d->getRetainCount();
    std::atomic<int> result{-1};
    std::thread opener([&] {
        const KernThreadId me = KernThread_Current();
        result = MacDevFs_Open(dev, 0, 0, &me);
    });
    // The opener has taken its reference to the driver (and its view of the
    // node) and waits for the gate.
    const bool waiting = Eventually([&] { return d->getRetainCount() > references; });
    EXPECT_EQ(MacDevFs_RemoveNode(g->node), 1);
    hold.release = true;
    opener.join();
    gate.join();
    ASSERT_TRUE(waiting);
    EXPECT_EQ(result, ZET_ENOENT);
}

TEST_F(HostTest, OpenCountHoldsUntilTheLastCloseAndBoardNodesCannotBeRead)
{
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    grabber* g = Board()->video[0];
    auto openCount = [g] {
        KernRecursiveLock_Lock(g->lock);
        const uint32_t n = g->open_count;
        KernRecursiveLock_Unlock(g->lock);
        return n;
    };
    const int a = DevNode_Open("/dev/halcyx0", 2);
    const int b = DevNode_Open("/dev/halcyx0", 2);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(openCount(), 2u);
    DevNode_Close(a);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(openCount(), 2u);
    DevNode_Close(b);
    EXPECT_TRUE(Eventually([&] { return openCount() == 0; }));

    const int board = DevNode_Open("/dev/norvaneboard1", 2);
    ASSERT_GE(board, 0);
    char buffer[16];
    EXPECT_EQ(DevNode_Read(board, buffer, sizeof buffer), -DEVNODE_ENODEV);
    DevNode_Close(board);
}

// A grabber node opened while its last close runs: the close waits for the
// grabber's lock, which the test holds, while the open comes. The open node
// holds its board like any other: removing the board leaves it alive until
// that connection closes, and a command on it after the removal is refused
// (were the board let go with the last close, the removal would free the
// grabber under the open connection, and its next command would run on a
// freed grabber or, once the node's number went to another board, on that
// board's grabber).
TEST_F(HostTest, ANodeOpenedWhileItsLastCloseRunsHoldsItsBoard)
{
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds && !HasFailure(); round++) {
        zet_board* b = Board();
        ASSERT_NE(b, nullptr);
        grabber* g = b->video[0];
        com_norvane_driver_Quensa* d = Driver(b);
        const int first = DevNode_Open("/dev/halcyx0", 2);
        ASSERT_GE(first, 0);

        KernRecursiveLock_Lock(g->lock);
        const int32_t references = d->getRetainCount();
        DevNode_Close(first);
        // The last close has taken its reference to the driver and waits for
        // the grabber's lock.
        const bool closing = Eventually([&] { return d->getRetainCount() > references; });
        int reply = -1;
        const int second = devnode_hostile::SendOpen("halcyx0", &reply);
        const bool read = second >= 0 && Eventually([&] { return devnode_hostile::Unread(second) == 0; });
        KernRecursiveLock_Unlock(g->lock);
        ASSERT_TRUE(closing);
        ASSERT_TRUE(read);
        EXPECT_EQ(devnode_hostile::OpenAnswer(reply), 0);
        // The first connection is gone, close and all.
        EXPECT_TRUE(Eventually([&] {
            DevNodeServerStats stats{};
            DevNodeServer_GetStats(QuensaHost_Server(host_), &stats);
            return stats.connections == 1;
        }));
        uint32_t status = 0;
        EXPECT_EQ(DevNode_Ioctl(second, HALCYX_IOC_BOARD_STATUS, &status, nullptr, 0), 0);

        QuensaHost_RemoveBoard(host_, 0);
        EXPECT_EQ(Kern_AtomicLoad32(&halcyx_refcount), 1) << "the board went with a node open, round " << round;
        EXPECT_EQ(DevNode_Ioctl(second, HALCYX_IOC_BOARD_STATUS, &status, nullptr, 0), -DEVNODE_EBADF);
        close(reply);
        close(second);
        EXPECT_TRUE(Eventually([] { return Kern_AtomicLoad32(&halcyx_refcount) == 0; }));
        EXPECT_TRUE(QuensaHost_Reprobe(host_, 0));
    }
}

// Clients opening the grabber nodes, sending commands and closing, over and
// over, while the host stops: every open and command is answered, by the
// board or by the refusal of a board or host that is going (the board dead,
// the node or its switch gone, the server gone), and the host lets every
// board go only once no command can reach it (the sanitizers watch the
// commands still running as the boards go).
TEST_F(HostTest, ClientsCommandingWhileTheHostStopsAreAnsweredOrRefused)
{
    ASSERT_TRUE(Start(OneBoard("0x3B00")));
    constexpr int kClients = 6;
    constexpr int kRoundsBeforeStop = 20;
    std::atomic<int> busy{0};
    std::atomic<int> unexpected{0};
    std::atomic<int> answer{0};  // the first unexpected answer
    auto expect = [&](bool ok, int r) {
        if (ok) return;
        int none = 0;
        answer.compare_exchange_strong(none, r);
        unexpected++;
    };
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; i++)
        clients.emplace_back([&, i] {
            const char* node = i % 2 ? "/dev/halcyx1" : "/dev/halcyx0";
            bool counted = false;
            for (int round = 0; round < 1000000; round++) {
                if (round == kRoundsBeforeStop && !counted) {
                    busy++;
                    counted = true;
                }
                const int fd = DevNode_Open(node, 2);
                if (fd < 0) {
                    expect(fd == -DEVNODE_ENOENT || fd == -DEVNODE_ENODEV, fd);
                    break;
                }
                // A board command (handed on by the grabber) and a grabber
                // property (under the grabber's lock, on the gate).
                uint32_t status = 0;
                zet_ioctl_property property{};
                property.id = ZetKey_DeviceCaps;
                for (int r : {DevNode_Ioctl(fd, HALCYX_IOC_BOARD_STATUS, &status, nullptr, 0),
                              DevNode_Ioctl(fd, HALCYX_IOC_GET_PROPERTY, &property, nullptr, 0)})
                    expect(r == 0 || r == -DEVNODE_EBADF || r == -DEVNODE_ENXIO || r == -DEVNODE_ENODEV, r);
                DevNode_Close(fd);
            }
            if (!counted) busy++;
        });
    EXPECT_TRUE(Eventually([&] { return busy.load() == kClients; }));
    Stop();
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(unexpected.load(), 0) << "the first: " << answer.load();
    EXPECT_EQ(Kern_AtomicLoad32(&halcyx_refcount), 0);
}

TEST_F(HostTest, UnknownMinorsAndFreedSlotsAreRefused)
{
    ASSERT_TRUE(Start(OneBoard("0x3A00")));
    const KernThreadId me = KernThread_Current();
    uint32_t word = 0;
    EXPECT_EQ(MacDevFs_Open(Kern_Makedev(halcyx_major.load(), 300), 0, 0, &me), DEVNODE_ENOENT);
    EXPECT_EQ(MacDevFs_Open(Kern_Makedev(halcyx_major.load(), 200), 0, 0, &me), DEVNODE_ENOENT);
    EXPECT_EQ(MacDevFs_Ioctl(Kern_Makedev(halcyx_major.load(), 200), HALCYX_IOC_BOARD_STATUS, &word, 0, &me),
              DEVNODE_EBADF);
    EXPECT_EQ(MacDevFs_Close(Kern_Makedev(halcyx_major.load(), 200), 0, 0, &me), DEVNODE_EBADF);
    KernUio uio;
    KernUio_Init(&uio, KERN_UIO_SYSSPACE, KERN_UIO_READ, reinterpret_cast<uint64_t>(&word), 4, 0);
    EXPECT_EQ(MacDevFs_Read(Kern_Makedev(halcyx_major.load(), 999), &uio, 0), DEVNODE_EBADF);
}

} // namespace

namespace {

// Every allocation of a board's start failing in turn: the start is taken
// back whole (no node, no memory left), and the host goes on.
TEST_F(HostTest, StartTakesEverythingBackWhicheverAllocationFails)
{
    int started = 0;
    for (int64_t n = 0; n < 2000 && !started; n++) {
        Kern_FailAllocationsAfter(n);
        char error[256] = {};
        const std::string path = root_ + "/quensa.conf";
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(OneBoard("0x3D00").c_str(), f);
        fclose(f);
        host_ = QuensaHost_Start(path.c_str(), nodes_.c_str(), error, sizeof error);
        Kern_FailAllocationsAfter(-1);
        if (host_ && Board()) {
            started = 1;
            EXPECT_EQ(Nodes().size(), 7u);
            EXPECT_GT(n, 40) << "the board's start allocates more than the kit's own objects";
        } else if (host_) {
            EXPECT_EQ(Nodes(), std::vector<std::string>{}) << n;
        }
        Stop();
        ASSERT_EQ(Kern_AllocatedBytes(), baseline_) << "after failing allocation " << n;
        ASSERT_EQ(Kern_AtomicLoad32(&halcyx_refcount), 0) << n;
    }
    EXPECT_EQ(started, 1);
}

} // namespace
