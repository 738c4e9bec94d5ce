// Kernel OS layer of the driver core: the allocator and its size word, zlib's
// hooks against the real zlib, time on the test clock, copies, counted
// worker threads, BAR windows with their all-ones failures, and DMA buffers
// over kernel and client memory on a simulated board.
#include "testsupport/poll.h"
#include "common/driver/zet_errno.h"
#include "common/driver/zet_os.h"
#include "common/shared/zetcom_alloc.h"
#include "common/shared/zetcom_dbgprint.h"
#include "mac/driver/pci/MacPci.h"
#include "platform/kern/tests/request_rig.h"
#include "tobra/s_mem.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using testsupport::Eventually;

namespace {

using namespace std::chrono_literals;

// Log lines of the shared logging, captured.
std::mutex logMutex;
std::vector<std::string> logLines;

// Installed as zetcom_log_proc. It copies the text into a string, so a test can check the line
// after the logging call has returned.
void Capture(int32_t, const char* text)
{
    std::lock_guard<std::mutex> g(logMutex);
    logLines.emplace_back(text);
}

// Returns a copy taken under the lock, so a test can examine the lines while other threads may
// still be logging.
std::vector<std::string> Logged()
{
    std::lock_guard<std::mutex> g(logMutex);
    return logLines;
}

void QuietSink(const char*) {}

// Puts the process-wide logging hooks, the failure counter and the clock into a known state around
// each test. Leak checks compare against baseline instead of zero, because blocks made earlier in
// the program may still be counted.
class OsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(logMutex);
            logLines.clear();
        }
        // The old callback and level have to be read before the lines below overwrite them;
        // TearDown puts these values back.
        savedProc = zetcom_log_proc.load();
        savedLevel = zetcom_log_level.load();
        zetcom_log_proc = Capture;
        // Failed allocations are logged at this level but not at 2, so the tests that expect such
        // lines depend on it.
        zetcom_log_level = 3;
        Kern_SetLogSink(QuietSink);
        baseline = Kern_AllocatedBytes();
    }
    void TearDown() override
    {
        // A failed ASSERT leaves the test body early, so the failure limit is lifted here as well;
        // otherwise the next test would inherit it.
        Kern_FailAllocationsAfter(-1);
        zetcom_log_proc = savedProc;
        zetcom_log_level = savedLevel;
        Kern_SetLogSink(nullptr);
        // Harmless for tests that stayed on the real clock, and needed after the one that switched
        // to the test clock.
        KernClock_UseReal();
    }
    zetcom_log_proc_t savedProc = nullptr;
    int32_t savedLevel = 2;
    uint64_t baseline = 0;
};

// ---------------------------------------------------------------------------
// Memory

TEST_F(OsTest, BlocksCarryTheirTotalSizeInFront)
{
    void* empty = zetcom_malloc(0);
    ASSERT_NE(empty, nullptr);
    // The size word counts itself: a request for 0 bytes gives 0 + 8 = 8, and the request for 100
    // below gives 108. An empty request still returns a block that has to be freed.
    EXPECT_EQ(static_cast<uint64_t*>(empty)[-1], 8u);
    EXPECT_EQ(Kern_AllocatedBytes(), baseline + 8);
    void* block = zetcom_malloc(100);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(static_cast<uint64_t*>(block)[-1], 108u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 8, 0u);
    memset(block, 0x5A, 100);
    zetcom_free(block);
    zetcom_free(empty);
    zetcom_free(nullptr);
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

// The kernel builds of the utility and image libraries allocate through the
// driver's allocator, installed as the program starts.
TEST_F(OsTest, TheLibrariesKernelBlocksComeFromTheDriversAllocator)
{
    void* block = MEM_Alloc(100);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(Kern_AllocatedBytes(), baseline + 108);  // with the size word
    void* image = zetcom_zalloc(50);
    ASSERT_NE(image, nullptr);
    // Each block adds its own size word: 100 + 8 = 108 for the first and 50 + 8 = 58 for the
    // second.
    EXPECT_EQ(Kern_AllocatedBytes(), baseline + 108 + 58);
    zetcom_zfree(image);
    MEM_Free(block);
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

TEST_F(OsTest, SizeThatWouldWrapTheSizeWordIsRefused)
{
    // Adding the 8-byte size word would wrap SIZE_MAX - 3 round to 4, and a tiny block would pass
    // for a huge one. The log line shows ULONG_MAX as the total in place of the wrapped sum.
    EXPECT_EQ(zetcom_malloc(SIZE_MAX - 3), nullptr);
    const auto lines = Logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "failed to allocate " + std::to_string(SIZE_MAX - 3) + " (" + std::to_string(ULONG_MAX) +
                            ") bytes\n");
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

TEST_F(OsTest, FailedAllocationIsLoggedAtLevelThree)
{
    // With 0 allocations allowed, the very next one fails; the limit stays in force for both calls
    // below.
    Kern_FailAllocationsAfter(0);
    EXPECT_EQ(zetcom_malloc(10), nullptr);
    // The same failure at level 2 must add nothing, which is why just one line is expected. Its
    // numbers are the request and the total with the size word, 10 and 18.
    zetcom_log_level = 2;
    EXPECT_EQ(zetcom_malloc(10), nullptr);
    const auto lines = Logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "failed to allocate 10 (18) bytes\n");
}

TEST_F(OsTest, ZlibInflatesThroughTheDriversAllocator)
{
    std::vector<uint8_t> original(200000);
    for (size_t i = 0; i < original.size(); i++) original[i] = uint8_t((i * 31) ^ (i >> 7));
    uLongf packedLength = compressBound(original.size());
    std::vector<uint8_t> packed(packedLength);
    ASSERT_EQ(compress2(packed.data(), &packedLength, original.data(), original.size(), 9), Z_OK);

    z_stream zs{};
    zs.zalloc = zcalloc;
    zs.zfree = zcfree;
    ASSERT_EQ(inflateInit2(&zs, 15), Z_OK);
    // inflateInit2 allocates its state through zalloc, so a higher count shows that the hook was
    // really used and not zlib's default.
    EXPECT_GT(Kern_AllocatedBytes(), baseline);
    std::vector<uint8_t> out(original.size());
    zs.next_in = packed.data();
    // compress2 has replaced the bound in packedLength with the actual length, so the unused tail
    // of the vector is not fed to inflate.
    zs.avail_in = uInt(packedLength);
    zs.next_out = out.data();
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    // Hands zlib's state back through zcfree; the byte count can match the baseline only after
    // this.
    inflateEnd(&zs);
    EXPECT_EQ(out, original);
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
    // 65536 * 65537 is 2^32 + 65536. Cut to 32 bits it would become 65536, a block far shorter
    // than the caller asked for.
    EXPECT_EQ(zcalloc(nullptr, 65536, 65537), nullptr); // more than 32 bits of bytes
}

// ---------------------------------------------------------------------------
// Time and copies

TEST_F(OsTest, SchedulesOfSecondsPassAtOnceOnTheTestClock)
{
    // The test clock starts at 1,000,000 ms, given in nanoseconds, while os_get_time answers in
    // milliseconds.
    KernClock_UseTest(1000 * 1000 * KERN_NS_PER_MS);
    const auto real = std::chrono::steady_clock::now();
    EXPECT_EQ(os_get_time(), 1000000u);
    os_sleep(240000);
    os_sleep(10000);
    os_udelay(2000);
    // The two sleeps add 240000 + 10000 ms and the delay of 2000 microseconds adds 2 ms, giving
    // 250002.
    EXPECT_EQ(os_get_time(), 1000000u + 250002u);
    os_udelay(20);
    // 20 microseconds are too short to show in whole milliseconds, so the nanosecond clock is
    // read: 20 * 1000 = 20000.
    EXPECT_EQ(Kern_Now(), (1000000u + 250002u) * KERN_NS_PER_MS + 20000);
    // Over four minutes passed on the test clock; the limit on real time shows that the calls
    // moved the clock instead of sleeping.
    EXPECT_LT(std::chrono::steady_clock::now() - real, 2s);
}

TEST_F(OsTest, CopiesReachTheCallingClient)
{
    RequestRig rig;
    ASSERT_TRUE(rig.ok());
    char client[32] = "from the client";
    char kernel[32] = {};
    int in = 1, out = 1;
    rig.Run(
        [&] {
            in = os_copyin(reinterpret_cast<uint64_t>(client), kernel, 16);
            out = os_copyout("to it", reinterpret_cast<uint64_t>(client) + 20, 6);
            return 0;
        },
        client, sizeof client);
    EXPECT_EQ(in, 0);
    EXPECT_STREQ(kernel, "from the client");
    EXPECT_EQ(out, 0);
    EXPECT_STREQ(client + 20, "to it");
    // The address is valid in this process, yet the copy fails: outside rig.Run there is no
    // calling client to copy to.
    EXPECT_EQ(os_copyout("x", reinterpret_cast<uint64_t>(client), 1), -ZET_EFAULT); // no request
}

// ---------------------------------------------------------------------------
// Worker threads

zet_board* const kBoard = reinterpret_cast<zet_board*>(uintptr_t(0xB0A4D));

// Shared between a test and its worker: the body blocks on go until the test sets it, which fixes
// the order in which the two let go of the thread record. The probe must outlive the body, which
// still writes runs after it wakes.
struct ThreadProbe {
    KernEvent* go = KernEvent_Alloc();
    std::atomic<driver_thread*> seen{nullptr};
    std::atomic<int> runs{0};
    ~ThreadProbe() { KernEvent_Free(go); }
};

void ProbeBody(driver_thread* thread, void* argument)
{
    auto* p = static_cast<ThreadProbe*>(argument);
    // Stored before the wait, so a test can tell that the body is running while it is still parked
    // on go.
    p->seen = thread;
    KernEvent_Wait(p->go, KERN_FOREVER);
    p->runs++;
}

TEST_F(OsTest, ThreadThatEndsFirstLeavesTheHandleValid)
{
    ThreadProbe probe;
    // Taken again because the probe's own event is now in the byte count and stays there until the
    // probe is destroyed.
    baseline = Kern_AllocatedBytes();
    // Set before the start, so the body runs straight through and the thread finishes while the
    // starter still holds its reference.
    KernEvent_Set(probe.go);
    driver_thread* t = os_driver_thread_start(kBoard, "worker", ProbeBody, &probe);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(os_event_wait(t->done, -1), 0);
    // The done event alone does not show that the thread has dropped its reference, so the count
    // is polled until just the starter's is left.
    ASSERT_TRUE(Eventually([&] { return Kern_AtomicLoad32(&t->refcount) == 1; }));
    EXPECT_EQ(probe.seen, t);
    EXPECT_EQ(probe.runs, 1);
    EXPECT_TRUE(os_event_is_set(t->done)); // still a live record
    // This is the last reference, so the record is freed inside the call and the byte count can be
    // checked at once without polling.
    driver_thread_release(t);
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

TEST_F(OsTest, StarterThatLetsGoFirstLeavesTheRecordToTheThread)
{
    ThreadProbe probe;
    baseline = Kern_AllocatedBytes();
    driver_thread* t = os_driver_thread_start(kBoard, "worker", ProbeBody, &probe);
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(Eventually([&] { return probe.seen.load() == t; }));
    // One reference belongs to the starter and one to the thread. The body is parked on go, so the
    // thread cannot drop its own yet and the count is steady.
    EXPECT_EQ(Kern_AtomicLoad32(&t->refcount), 2);
    // The count goes from 2 to 3 and back to 2; the second release then takes it to 1, the
    // thread's own.
    driver_thread_retain(t);
    driver_thread_release(t);
    driver_thread_release(t); // the starter is done with it
    KernEvent_Set(probe.go);
    // The test no longer holds a reference, so t must not be read from here on. The byte count is
    // the remaining sign that the thread freed the record.
    ASSERT_TRUE(Eventually([&] { return Kern_AllocatedBytes() == baseline; }));
    EXPECT_EQ(probe.runs, 1);
}

TEST_F(OsTest, ThreadStartThatRunsOutOfMemoryLeavesNothingBehind)
{
    // Each round lets one more allocation succeed before the rest fail, so every step of the start
    // fails once; the first start that works ends the loop.
    for (int64_t allowed = 0;; allowed++) {
        ThreadProbe probe;
        baseline = Kern_AllocatedBytes();
        KernEvent_Set(probe.go);
        Kern_FailAllocationsAfter(allowed);
        driver_thread* t = os_driver_thread_start(kBoard, "worker", ProbeBody, &probe);
        Kern_FailAllocationsAfter(-1);
        if (!t) {
            EXPECT_EQ(Kern_AllocatedBytes(), baseline) << allowed;
            continue;
        }
        os_event_wait(t->done, -1);
        driver_thread_release(t);
        ASSERT_TRUE(Eventually([&] { return Kern_AllocatedBytes() == baseline; }));
        EXPECT_GE(allowed, 5); // record, two events of two blocks each, start block
        break;
    }
}

// ---------------------------------------------------------------------------
// A board on the simulated bus: BAR0 is 4 KiB of plain registers.

struct PlainBoard {
    // Has to stay the first member: the callbacks receive a pointer to it and cast that to the
    // whole PlainBoard.
    PciModel model{&kOps, nullptr};
    std::mutex m;
    uint8_t regs[4096] = {};
    // Counts reads and writes alike, so a test can show that a refused access never reached the
    // board.
    std::atomic<int> calls{0};

    static uint64_t Read(PciModel* model, int, uint64_t offset, int width)
    {
        auto* b = reinterpret_cast<PlainBoard*>(model);
        std::lock_guard<std::mutex> g(b->m);
        b->calls++;
        // Cleared first because a narrow read fills just the low bytes; a one-byte read of 0x11
        // must come back as 0x11 with nothing above it. Offset plus width has to stay within the
        // 4096 bytes of regs.
        uint64_t v = 0;
        memcpy(&v, b->regs + offset, size_t(width));
        return v;
    }
    static void Write(PciModel* model, int, uint64_t offset, int width, uint64_t value)
    {
        auto* b = reinterpret_cast<PlainBoard*>(model);
        std::lock_guard<std::mutex> g(b->m);
        b->calls++;
        memcpy(b->regs + offset, &value, size_t(width));
    }
    static constexpr PciModelOps kOps = {Read, Write, nullptr, nullptr, nullptr};
};

// A global because the lookup below is installed as a plain function and has no other way to reach
// the fixture.
PciDevice* theDevice = nullptr;

// Knows the one fake board address, which is compared but never dereferenced; any other address
// gives no device, and tests use that for the failure case.
PciDevice* BoardDevice(zet_board* board) { return board == kBoard ? theDevice : nullptr; }

class BoardTest : public OsTest {
protected:
    void SetUp() override
    {
        OsTest::SetUp();
        bus = PciBus_Create();
        PciModelInfo info{};
        info.vendorId = 0x5555;
        info.deviceId = 0x3D00;
        info.barSize[0] = 4096;
        info.msi = true;
        theDevice = PciBus_AddDevice(bus, &board.model, &info);
        ASSERT_NE(theDevice, nullptr);
        // A PCI device answers BAR accesses only with memory space enabled, and may start DMA only
        // as a bus master; the register tests need the first, the DMA tests the second.
        theDevice->setMemoryEnable(true);
        theDevice->setBusMasterEnable(true);
        MacPci_SetBoardDevice(BoardDevice);
        // Taken again so that the bus and device just created do not count as leaks of the test.
        baseline = Kern_AllocatedBytes();
    }
    void TearDown() override
    {
        // The lookup goes before the bus, so nothing can be handed a device that has been deleted.
        MacPci_SetBoardDevice(nullptr);
        PciBus_Delete(bus);
        theDevice = nullptr;
        OsTest::TearDown();
    }
    PciBus* bus = nullptr;
    PlainBoard board;
};

TEST_F(BoardTest, BarWindowsReachTheBoardsRegisters)
{
    os_pci_bar* w = os_pci_bar_map(kBoard, 0, 0x1234);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->bar, 0);
    EXPECT_EQ(w->length, 4096u);
    // Configuration register 0x10 holds BAR0.
    EXPECT_EQ(w->base, theDevice->getDeviceMemoryWithRegister(0x10)->address);
    os_pci_writel(w, 0x40, 0x11223344);
    EXPECT_EQ(os_pci_readl(w, 0x40), 0x11223344u);
    // The bytes lie low end first: 0x40 to 0x43 hold 44 33 22 11. The word at 0x42 is therefore
    // 0x1122 and the byte at 0x43 is 0x11.
    EXPECT_EQ(os_pci_readw(w, 0x42), 0x1122);
    EXPECT_EQ(os_pci_readb(w, 0x43), 0x11);
    os_pci_writew(w, 0x44, 0xBEEF);
    os_pci_writeb(w, 0x47, 0x7F);
    // 0x44 and 0x45 hold EF BE, 0x46 was never written and is 0, and 0x47 holds 7F, which reads as
    // 0x7F00BEEF. A write wider than asked would disturb the zero.
    EXPECT_EQ(os_pci_readl(w, 0x44), 0x7F00BEEFu);
    EXPECT_TRUE(Logged().empty());
    os_pci_bar_unmap(w);
    os_pci_bar_unmap(nullptr);
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

TEST_F(BoardTest, BarsThatDoNotExistGiveNoWindow)
{
    EXPECT_EQ(os_pci_bar_map(kBoard, 6, 0), nullptr);
    EXPECT_EQ(os_pci_bar_map(kBoard, -1, 0), nullptr);
    EXPECT_EQ(os_pci_bar_map(kBoard, 1, 0), nullptr); // the board has no BAR1
    EXPECT_EQ(os_pci_bar_map(reinterpret_cast<zet_board*>(uintptr_t(8)), 0, 0), nullptr); // no device
    const auto lines = Logged();
    // Only the numbers outside the BAR range are logged; a BAR the board lacks and an unknown
    // board fail silently.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "os_pci_bar_map: invalid BAR #6\n");
    EXPECT_EQ(lines[1], "os_pci_bar_map: invalid BAR #-1\n");
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

// A register access that must fail without touching the board.
struct BadAccess {
    const char* name;
    int window;      // 0: a mapped BAR0, 1: NULL, 2: a window record that is not mapped (BAR2)
    char op;         // b, w, l read; B, W, L write
    uint32_t offset;
    uint32_t value;  // all ones for reads
    const char* log;
};

void PrintTo(const BadAccess& c, std::ostream* os)
{
    *os << c.name << ": window " << c.window << ", op " << c.op << ", offset 0x" << std::hex << c.offset
        << ", value 0x" << c.value << std::dec;
}

class BadAccessTest : public BoardTest, public ::testing::WithParamInterface<BadAccess> {};

TEST_P(BadAccessTest, ReadsAllOnesWritesNothingAndLogs)
{
    const BadAccess& c = GetParam();
    os_pci_bar* mapped = os_pci_bar_map(kBoard, 0, 0);
    ASSERT_NE(mapped, nullptr);
    os_pci_bar unmapped{};
    unmapped.bar = 2;
    os_pci_bar* w = c.window == 0 ? mapped : c.window == 1 ? nullptr : &unmapped;
    // Read after the mapping, so that any access made by os_pci_bar_map is not held against the
    // call under test.
    const int calls = board.calls;
    // Stays 0 for the write operations, which is why their rows carry 0 as the expected value.
    uint32_t v = 0;
    switch (c.op) {
    case 'b': v = os_pci_readb(w, c.offset); break;
    case 'w': v = os_pci_readw(w, c.offset); break;
    case 'l': v = os_pci_readl(w, c.offset); break;
    case 'B': os_pci_writeb(w, c.offset, 0x12); break;
    case 'W': os_pci_writew(w, c.offset, 0x1234); break;
    case 'L': os_pci_writel(w, c.offset, 0x12345678); break;
    }
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(board.calls, calls) << "the board was touched";
    const auto lines = Logged();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.log);
    os_pci_bar_unmap(mapped);
}

// The first four rows fail on alignment: 0x41 and 0x101 are odd, and 0x42 and 0x6 leave 2 when
// divided by 4. The rest use offsets that suit their width, so the window alone is at fault.
// Without a window the log has no BAR number to print.
const BadAccess kBadAccesses[] = {
    {"OddSixteenBitRead", 0, 'w', 0x41, 0xFFFF, "os_pci_readw: can't read BAR0 offset 0x0041\n"},
    {"ThirtyTwoBitReadAtTwo", 0, 'l', 0x42, 0xFFFFFFFF, "os_pci_readl: can't read BAR0 offset 0x0042\n"},
    {"OddSixteenBitWrite", 0, 'W', 0x101, 0, "os_pci_writew: can't write BAR0 offset 0x0101\n"},
    {"ThirtyTwoBitWriteAtSix", 0, 'L', 0x6, 0, "os_pci_writel: can't write BAR0 offset 0x0006\n"},
    {"ByteReadWithoutWindow", 1, 'b', 0x10, 0xFF, "os_pci_readb: can't read BAR offset 0x0010\n"},
    {"ByteWriteWithoutWindow", 1, 'B', 0x10, 0, "os_pci_writeb: can't write BAR offset 0x0010\n"},
    {"WordReadOfAnUnmappedWindow", 2, 'l', 0x0, 0xFFFFFFFF, "os_pci_readl: can't read BAR2 offset 0x0000\n"},
    {"ByteReadOfAnUnmappedWindow", 2, 'b', 0x3, 0xFF, "os_pci_readb: can't read BAR2 offset 0x0003\n"},
};

// Row names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Accesses, BadAccessTest, ::testing::ValuesIn(kBadAccesses),
                         [](const ::testing::TestParamInfo<BadAccess>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// DMA buffers

std::vector<dma_sg_entry> Walk(dma_buffer* b)
{
    // The walk starts wherever the buffer's position stands and uses it up; a second walk needs
    // ops->reset first.
    std::vector<dma_sg_entry> out;
    dma_sg_entry e;
    while (b->ops->next(b, &e)) out.push_back(e);
    // The call that reports the end must also clear the entry, so a caller cannot go on using the
    // last segment by mistake.
    EXPECT_EQ(e.bus, 0u);
    EXPECT_EQ(e.length, 0u);
    EXPECT_EQ(e.kaddr, nullptr);
    return out;
}

TEST_F(BoardTest, EightKibAtOffsetHundredSpanThreePages)
{
    auto* memory = static_cast<uint8_t*>(Kern_MallocAligned(3 * 4096, 4096));
    // The buffer covers bytes 100 to 8291: 4096 - 100 = 3996 in the first page, all 4096 of the
    // second and the remaining 100 in the third.
    dma_buffer* b = os_dma_kernel(kBoard, memory + 100, 8192, OS_DMA_FROM_DEVICE);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ops, &dmaCB);
    EXPECT_EQ(b->pages, 3u);
    auto segs = Walk(b);
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[0].length, 3996u);
    EXPECT_EQ(segs[1].length, 4096u);
    EXPECT_EQ(segs[2].length, 100u);
    EXPECT_EQ(segs[0].kaddr, nullptr); // not mapped yet

    ASSERT_EQ(b->ops->map(b), 1);
    // The walk above ran to the end, so without this the next one would find no segments.
    b->ops->reset(b);
    segs = Walk(b);
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[0].kaddr, memory + 100);
    EXPECT_EQ(segs[1].kaddr, memory + 4096);
    EXPECT_EQ(segs[2].kaddr, memory + 8192);
    for (const dma_sg_entry& e : segs) {
        // Bus addresses are expected at 4 GiB or above, so one cut to 32 bits would not match.
        EXPECT_GE(e.bus >> 32, 1u);
        EXPECT_EQ(theDevice->iommu()->translate(e.bus), e.kaddr);
    }
    // The board writes every segment; the bytes land where the kernel sees them.
    for (const dma_sg_entry& e : segs) {
        // Each segment is filled with the low byte of its length: 3996 gives 156, 4096 gives 0 and
        // 100 gives 100, so the bytes tell the segments apart.
        std::vector<uint8_t> fill(e.length, uint8_t(e.length));
        EXPECT_TRUE(theDevice->dmaWrite(e.bus, fill.data(), fill.size()));
    }
    EXPECT_EQ(memory[100], uint8_t(3996));
    // The last byte of the buffer, 100 + 8192 - 1.
    EXPECT_EQ(memory[8291], 100);
    // Freeing also takes down the mapping, with no separate unmap call, and comes before the
    // memory itself is released.
    b->ops->free(b);
    EXPECT_EQ(theDevice->iommu()->mappedPages(), 0u);
    Kern_FreeAligned(memory, 3 * 4096);
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

TEST_F(BoardTest, DescriptionsThatCannotBeMadeGiveNoBuffer)
{
    uint8_t memory[64];
    EXPECT_EQ(os_dma_kernel(kBoard, nullptr, 64, OS_DMA_TO_DEVICE), nullptr);
    EXPECT_EQ(os_dma_kernel(kBoard, memory, 0, OS_DMA_TO_DEVICE), nullptr);
    EXPECT_EQ(os_dma_kernel(kBoard, memory, 64, 4), nullptr);
    EXPECT_EQ(os_dma_user(kBoard, 0x1000, 64, 7), nullptr);
    EXPECT_EQ(os_dma_user(kBoard, 0x1000, 64, OS_DMA_TO_DEVICE), nullptr); // outside a request
    EXPECT_EQ(os_dma_kernel(reinterpret_cast<zet_board*>(uintptr_t(8)), memory, 64, OS_DMA_TO_DEVICE), nullptr);
    // The null address, the zero length and the unknown board are refused without a log line, so
    // the six calls leave three.
    const auto lines = Logged();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "MacDma(Kernel): unexpected direction 0x04\n");
    EXPECT_EQ(lines[1], "MacDma(User): unexpected direction 0x07\n");
    EXPECT_EQ(lines[2], "IODMACommand::withSpecification failed\n");
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

TEST_F(BoardTest, BuildThatRunsOutOfMemoryLeavesNothingBehind)
{
    std::vector<uint8_t> memory(10000);
    // As with the thread start, the limit grows by one each round until a build succeeds; every
    // failed round must leave neither bytes nor mapped pages.
    for (int64_t allowed = 0;; allowed++) {
        Kern_FailAllocationsAfter(allowed);
        dma_buffer* b = os_dma_kernel(kBoard, memory.data(), memory.size(), OS_DMA_BIDIRECTIONAL);
        Kern_FailAllocationsAfter(-1);
        if (b) {
            b->ops->free(b);
            EXPECT_EQ(Kern_AllocatedBytes(), baseline);
            break;
        }
        EXPECT_EQ(Kern_AllocatedBytes(), baseline) << allowed;
        EXPECT_EQ(theDevice->iommu()->mappedPages(), 0u);
    }
}

TEST_F(BoardTest, ClientBufferGetsWhatTheBoardWrote)
{
    RequestRig rig;
    ASSERT_TRUE(rig.ok());
    // The filler makes a stray write before or after the described range visible.
    std::vector<uint8_t> client(9000, 0xAA);
    uint32_t pages = 0;
    size_t segments = 0;
    rig.Run(
        [&] {
            dma_buffer* b = os_dma_user(kBoard, reinterpret_cast<uint64_t>(client.data()) + 10, 8000,
                                        OS_DMA_FROM_DEVICE);
            if (!b) return -1;
            pages = b->pages;
            const auto segs = Walk(b);
            segments = segs.size();
            // Runs on across segments and wraps after 255, so a segment out of order or of the
            // wrong length shifts the pattern.
            uint8_t value = 0;
            for (const dma_sg_entry& e : segs) {
                std::vector<uint8_t> fill(e.length);
                for (auto& x : fill) x = value++;
                theDevice->dmaWrite(e.bus, fill.data(), fill.size());
            }
            b->ops->free(b); // the client's pages are written back here
            return 0;
        },
        client.data(), client.size());
    const uint64_t first = (reinterpret_cast<uint64_t>(client.data()) + 10) & 4095;
    // Rounds up to whole pages, counting the offset in the first one: offset 26 gives 12121 / 4096
    // = 2 pages, while offset 1000 gives 13095 / 4096 = 3.
    EXPECT_EQ(pages, (first + 8000 + 4095) / 4096);
    // One segment per page, even if neighbouring pages happen to be contiguous.
    EXPECT_EQ(segments, pages);
    for (size_t i = 0; i < client.size(); i++) {
        // The board wrote 8000 bytes from offset 10, so 8009 is the last; byte 266, for example,
        // must hold 256 cut to 8 bits, which is 0.
        const bool written = i >= 10 && i < 8010;
        ASSERT_EQ(client[i], written ? uint8_t(i - 10) : 0xAA) << i;
    }
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

} // namespace
