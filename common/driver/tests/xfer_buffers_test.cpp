// Grab and frame buffers, line buffers (layout, sharing between threads),
// and DMA memory with its page table, sub-buffer views and kernel address,
// on a board of the simulated PCI bus.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/driver/dma_memory.h"
#include "common/driver/fast_protocol.h"
#include "common/driver/grab_buf.h"
#include "common/driver/lines_buf.h"
#include "common/driver/mem_ptr.h"
#include "mac/driver/pci/MacPci.h"
#include "platform/kern/tests/request_rig.h"
#include "xfer_test_board.h"

namespace {

using namespace xfertest;

// ---------------------------------------------------------------------------
// Grab buffers

class GrabBufTest : public XferTest {};

// Whether memory was kept shows in two ways: the returned pointer equals the earlier one, and the
// flag is 0. The two kinds of memory are told apart by the release function stored in the buffer.
TEST_F(GrabBufTest, KeptWhileSizeAndKindHold)
{
    grab_buf b{};
    // Starting at -1, which is neither answer, shows that the call itself stored the 1 or 0
    // checked below.
    int fresh = -1;
    void* first = grab_buf_realloc(&b, 1000, &fresh);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(fresh, 1);
    EXPECT_EQ(b.size, 1000u);
    EXPECT_EQ(b.release, grab_buf_mem_free);
    EXPECT_EQ(grab_buf_realloc(&b, 1000, &fresh), first);
    EXPECT_EQ(fresh, 0);
    // One byte less is enough for a new block: the size has to match exactly, unlike frame
    // buffers, which keep a larger block. The pointer is not compared with the old one, since an
    // allocator may hand out the same address again.
    ASSERT_NE(grab_buf_realloc(&b, 999, &fresh), nullptr);
    EXPECT_EQ(fresh, 1);
    EXPECT_EQ(b.size, 999u);

    // The aligned kind rounds to whole pages; a size that rounds the same is kept.
    void* page = grab_buf_realloc_dma(&b, 5000, &fresh);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(fresh, 1);
    EXPECT_EQ(b.size, 8192u);
    EXPECT_EQ(b.release, grab_buf_mem_free_dma);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(page) % 4096, 0u);
    // 8000 rounds up to 8192 just as 5000 did, so the same block fits and comes back.
    EXPECT_EQ(grab_buf_realloc_dma(&b, 8000, &fresh), page);
    EXPECT_EQ(fresh, 0);
    EXPECT_EQ(grab_buf_realloc_dma(&b, 8192, nullptr), page);
    // 8192 heap bytes are another kind of memory.
    EXPECT_NE(grab_buf_realloc(&b, 8192, &fresh), nullptr);
    EXPECT_EQ(fresh, 1);
    EXPECT_EQ(b.release, grab_buf_mem_free);
    grab_buf_free(&b);
    EXPECT_EQ(b.ptr, nullptr);
    EXPECT_EQ(b.size, 0u);
    // A second free finds a null pointer and size 0 and must do nothing. The byte count below
    // would show memory given back too little or twice.
    grab_buf_free(&b);
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

TEST_F(GrabBufTest, FailureLeavesTheBufferEmpty)
{
    grab_buf b{};
    ASSERT_NE(grab_buf_realloc(&b, 100, nullptr), nullptr);
    // With 0 the very next kernel allocation fails; -1 lifts the limit again.
    Kern_FailAllocationsAfter(0);
    int fresh = -1;
    // The old 100-byte block does not survive the failed request: pointer and size are cleared, so
    // a caller must not go on using the earlier address.
    EXPECT_EQ(grab_buf_realloc(&b, 200, &fresh), nullptr);
    EXPECT_EQ(fresh, 0);
    EXPECT_EQ(b.ptr, nullptr);
    EXPECT_EQ(b.size, 0u);
    EXPECT_EQ(grab_buf_realloc_dma(&b, 200, &fresh), nullptr);
    // The limit is lifted first, so that the refusal on the next line comes from the size alone
    // and not from a forced failure.
    Kern_FailAllocationsAfter(-1);
    EXPECT_EQ(grab_buf_realloc_dma(&b, UINT32_MAX, &fresh), nullptr);  // rounds past 32 bits
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

// ---------------------------------------------------------------------------
// Frame buffers

class GrabFrameTest : public XferTest {
protected:
    TestBoard board;
};

// Capacity is what was allocated, size is what the current picture needs. 640 x 480 x 3 = 921600
// bytes also hold 320 x 240 x 2 = 153600, so the block stays and only the size shrinks; 1024 x 768
// x 4 = 3145728 does not fit and makes it grow.
TEST_F(GrabFrameTest, GrowsOnlyAndRecordsThePicture)
{
    grab_frame f;
    grab_frame_init(&f);
    ASSERT_EQ(grab_frame_buf_realloc(&board.board, &f, 640, 480, ZetFormat_RGB24), 1);
    void* big = f.ptr;
    EXPECT_EQ(f.capacity, 640u * 480 * 3);
    EXPECT_EQ(f.size, 640u * 480 * 3);
    // The extra bit 0x100000 is kept in the recorded format but does not disturb the byte count,
    // which is still 2 bytes a pixel.
    ASSERT_EQ(grab_frame_buf_realloc(&board.board, &f, 320, 240, ZetFormat_YUY2 | 0x100000), 1);
    EXPECT_EQ(f.ptr, big);
    EXPECT_EQ(f.capacity, 640u * 480 * 3);
    EXPECT_EQ(f.size, 320u * 240 * 2);
    EXPECT_EQ(f.width, 320);
    EXPECT_EQ(f.height, 240);
    EXPECT_EQ(f.format, uint32_t(ZetFormat_YUY2 | 0x100000));
    ASSERT_EQ(grab_frame_buf_realloc(&board.board, &f, 1024, 768, ZetFormat_ARGB32), 1);
    EXPECT_EQ(f.capacity, 1024u * 768 * 4);
    grab_frame_buf_free(&f);
    EXPECT_EQ(f.ptr, nullptr);
    EXPECT_EQ(f.capacity, 0u);
    EXPECT_EQ(f.size, 0u);
    // The frame keeps its kind of memory for the next grab.
    ASSERT_EQ(grab_frame_buf_realloc(&board.board, &f, 2, 2, ZetFormat_Y8), 1);
    grab_frame_buf_free(&f);
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

// 100 x 10 x 3 = 3000 bytes round up to 4096. With an alignment of 8, 3 x 1 x 3 = 9 bytes round up
// to 16. The alignment is asked of the board on each call, so changing it between calls takes
// effect.
TEST_F(GrabFrameTest, PageAlignedFramesRoundToTheBoardsAlignment)
{
    board.alignment = 4096;
    grab_frame f;
    grab_frame_init_dma(&f);
    ASSERT_EQ(grab_frame_buf_realloc(&board.board, &f, 100, 10, ZetFormat_RGB24), 1);
    EXPECT_EQ(f.capacity, 4096u);
    EXPECT_EQ(f.size, 4096u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f.ptr) % 4096, 0u);
    board.alignment = 8;
    ASSERT_EQ(grab_frame_buf_realloc(&board.board, &f, 3, 1, ZetFormat_RGB24), 1);
    EXPECT_EQ(f.size, 16u);
    grab_frame_buf_free(&f);
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

TEST_F(GrabFrameTest, RefusedSizesAndFailedGrowth)
{
    grab_frame f;
    grab_frame_init(&f);
    EXPECT_EQ(grab_frame_buf_realloc(&board.board, &f, 0, 10, ZetFormat_RGB24), 0);
    EXPECT_EQ(grab_frame_buf_realloc(&board.board, &f, 10, -1, ZetFormat_RGB24), 0);
    // 65536 x 65536 x 4 is 2^34, which would wrap to 0 in 32 bits and look like a tiny request, so
    // the size has to be checked in wider arithmetic.
    EXPECT_EQ(grab_frame_buf_realloc(&board.board, &f, 65536, 65536, ZetFormat_ARGB32), 0);  // 16 GiB
    // A 48-byte frame has to exist first, so that the 192-byte request below is a failed growth
    // and not a failed first allocation.
    ASSERT_EQ(grab_frame_buf_realloc(&board.board, &f, 4, 4, ZetFormat_RGB24), 1);
    Kern_FailAllocationsAfter(0);
    EXPECT_EQ(grab_frame_buf_realloc(&board.board, &f, 8, 8, ZetFormat_RGB24), 0);
    Kern_FailAllocationsAfter(-1);
    EXPECT_EQ(f.ptr, nullptr);
    EXPECT_EQ(f.capacity, 0u);
    // Capacity 0 after the failure makes the same request allocate afresh, so the frame is usable
    // again without a new init.
    EXPECT_EQ(grab_frame_buf_realloc(&board.board, &f, 8, 8, ZetFormat_RGB24), 1);
    grab_frame_buf_free(&f);
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

// ---------------------------------------------------------------------------
// Line buffers

struct BigLine {
    // Has to stay first: the buffer's table hands out each entry as a pointer to this head.
    lines_buf_line head;
    uint8_t extra[5];  // an entry size that is not a multiple of 8
};

class LinesBufTest : public XferTest {};

TEST_F(LinesBufTest, OneBlockOfHeaderTableAndEntries)
{
    // The compiler pads the 5 extra bytes to 8, so taking 3 off asks for the head plus exactly 5
    // bytes. The allocator then has to round the entry up to a multiple of 8 itself.
    lines_buf* b = lines_buf_alloc_helper(3, sizeof(BigLine) - 3);
    ASSERT_NE(b, nullptr);
    auto* block = reinterpret_cast<uint8_t*>(b);
    EXPECT_EQ(b->count, 3);
    EXPECT_EQ(b->in_use, 0);
    EXPECT_EQ(b->refcount, 1);
    EXPECT_EQ(b->entry_size % 8, 0u);
    EXPECT_GE(b->entry_size, sizeof(BigLine) - 3);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(b->lines), block + 40);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(b->lines[i]->index, uint32_t(i));
        // The header takes 40 bytes and three 8-byte pointers take 24, so entry 0 starts at byte
        // 64 and the others follow at steps of the rounded entry size.
        EXPECT_EQ(reinterpret_cast<uint8_t*>(b->lines[i]), block + 40 + 3 * 8 + i * b->entry_size);
        EXPECT_EQ(b->lines[i]->data, nullptr);
    }
    lines_buf_release(b);
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
    EXPECT_EQ(lines_buf_alloc_helper(-1, sizeof(lines_buf_line)), nullptr);
    // An entry must at least hold its line head; one byte less is refused. A count of 0, tried
    // next, is valid and gives a real buffer that has to be released.
    EXPECT_EQ(lines_buf_alloc_helper(1, sizeof(lines_buf_line) - 1), nullptr);
    lines_buf* none = lines_buf_alloc_helper(0, sizeof(lines_buf_line));
    ASSERT_NE(none, nullptr);
    lines_buf_release(none);
    lines_buf_release(nullptr);
}

// Filled by the callback below, which is a plain function without access to the test's locals. The
// test clears it before use.
std::vector<uint32_t> released;

void Release(lines_buf*, lines_buf_line* line) { released.push_back(line->index); }

// Two references are held, so the first release only lowers the count. The last one calls the
// callback in index order for lines whose data is set: 1 and 3, while 0 and 2 are skipped.
TEST_F(LinesBufTest, LastReleaseHandsBackTheLinesWithData)
{
    released.clear();
    lines_buf* b = lines_buf_alloc_helper(4, sizeof(lines_buf_line));
    ASSERT_NE(b, nullptr);
    b->release = Release;
    uint8_t data[4][8];
    b->lines[1]->data = data[1];
    b->lines[3]->data = data[3];
    EXPECT_EQ(lines_buf_retain(b), b);
    lines_buf_release(b);
    EXPECT_TRUE(released.empty());
    lines_buf_release(b);
    EXPECT_EQ(released, (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

TEST_F(LinesBufTest, TotalCountsTheLinesInUseAndClearEmpties)
{
    lines_buf* b = lines_buf_alloc_helper(3, sizeof(lines_buf_line));
    // Lengths of 100, 200 and 400 give every choice of lines its own sum, so 300 can only mean the
    // first two lines and 700 all three.
    for (int i = 0; i < 3; i++) b->lines[i]->length = 100u << i;
    b->in_use = 2;
    EXPECT_EQ(lines_buf_total(b), 300u);
    b->in_use = 3;
    EXPECT_EQ(lines_buf_total(b), 700u);
    lines_buf_clear(b);
    EXPECT_EQ(b->in_use, 0);
    // Checked separately because a total of 0 would already follow from no lines being in use;
    // clearing also has to wipe the lengths.
    EXPECT_EQ(b->lines[2]->length, 0u);
    EXPECT_EQ(lines_buf_total(b), 0u);
    lines_buf_release(b);
}

TEST_F(LinesBufTest, FitsTheRequestByTheProtocolsCountAndSize)
{
    TestBoard board;
    // The protocol decides which line count and line size a request needs. The test owns it and
    // has to delete it before memory is compared with the baseline.
    board.video.protocol = grab_protocol_fast(board.head(), nullptr);
    ioctl_vgaparams r{};
    r.format = ZetFormat_RGB24;
    r.crop[2] = 1024;
    r.crop[3] = 768;
    EXPECT_EQ(lines_buf_ok(nullptr, board.head(), &r), 1);  // no mode, no buffer
    lines_buf* b = lines_buf_alloc_helper(592, sizeof(lines_buf_line));
    // While the mode is unset only a null buffer fits; an existing one is refused.
    EXPECT_EQ(lines_buf_ok(b, board.head(), &r), 0);
    r.mode.HorAddrTime = 1024;
    r.mode.VerAddrTime = 768;
    EXPECT_EQ(lines_buf_ok(nullptr, board.head(), &r), 0);
    EXPECT_EQ(lines_buf_ok(b, board.head(), &r), 0);  // lines of another size
    for (int i = 0; i < b->count; i++) b->lines[i]->line = 4096;
    EXPECT_EQ(lines_buf_ok(b, board.head(), &r), 1);
    r.crop[3] = 700;
    // The smaller picture would fit into the same memory, yet the buffer is refused: it has to
    // match the request, not merely be large enough.
    EXPECT_EQ(lines_buf_ok(b, board.head(), &r), 0);
    lines_buf_release(b);
    fast_protocol_delete(board.video.protocol);
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

// The producer releases buffers from its completion path while readers let
// go of theirs: the lines are handed back exactly once.
TEST_F(LinesBufTest, ReferencesDroppedFromManyThreadsReleaseOnce)
{
    // Static, because the release callback is a lambda without captures. It is reset each round
    // while no thread is running.
    static std::atomic<int> calls{0};
    for (int round = 0; round < 20; round++) {
        calls = 0;
        lines_buf* b = lines_buf_alloc_helper(2, sizeof(lines_buf_line));
        static uint8_t data[2];
        b->lines[0]->data = &data[0];
        b->lines[1]->data = &data[1];
        b->release = [](lines_buf*, lines_buf_line*) { calls++; };
        constexpr int kThreads = 8, kEach = 200;
        // These 1600 references are taken before a thread starts and pay for the extra release in
        // each pass. With the first reference the count is 1601; 8 threads drop 200 each and leave
        // 1, so no thread can reach zero.
        for (int i = 0; i < kThreads * kEach; i++) lines_buf_retain(b);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([b] {
                for (int i = 0; i < kEach; i++) {
                    lines_buf_retain(b);
                    lines_buf_release(b);
                    lines_buf_release(b);
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(calls.load(), 0);
        lines_buf_release(b);
        // One call for each of the two lines with data. More would mean that a line was handed
        // back twice.
        EXPECT_EQ(calls.load(), 2);
    }
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

// ---------------------------------------------------------------------------
// DMA memory on a board of the simulated bus

zet_board* const kBoard = reinterpret_cast<zet_board*>(uintptr_t(0xB0A4D));
PciDevice* theDevice = nullptr;
// Compares the pointer without reading through it, so a made-up address can stand for the board.
// Any other address gets null, which the failure test uses.
PciDevice* BoardDevice(zet_board* board) { return board == kBoard ? theDevice : nullptr; }

// Puts one device on a fresh bus for each test and connects it to the board pointer through the
// lookup function, so DMA calls made with that pointer reach this device.
class DmaMemoryTest : public XferTest {
protected:
    void SetUp() override
    {
        XferTest::SetUp();
        bus = PciBus_Create();
        PciModelInfo info{};
        info.vendorId = 0x5555;
        info.deviceId = 0x3D00;
        info.barSize[0] = 4096;
        theDevice = PciBus_AddDevice(bus, &model, &info);
        ASSERT_NE(theDevice, nullptr);
        theDevice->setMemoryEnable(true);
        // A PCI device may start transfers of its own only with bus mastering on; the tests'
        // device writes depend on it.
        theDevice->setBusMasterEnable(true);
        MacPci_SetBoardDevice(BoardDevice);
        // Taken again after the bus and device exist, so the tests measure only the memory they
        // allocate themselves.
        baseline = Kern_AllocatedBytes();
    }
    void TearDown() override
    {
        // The lookup is removed before the bus is deleted, so it cannot return a device that is
        // gone.
        MacPci_SetBoardDevice(nullptr);
        PciBus_Delete(bus);
        theDevice = nullptr;
        XferTest::TearDown();
    }
    static constexpr PciModelOps kOps = {};
    PciModel model{&kOps, nullptr};
    PciBus* bus = nullptr;
};

// Collects segments from the buffer's current position to its end. It does not reset before or
// after, so a second walk needs a reset in between.
std::vector<dma_sg_entry> Walk(dma_buffer* b)
{
    std::vector<dma_sg_entry> out;
    dma_sg_entry e;
    while (b->ops->next(b, &e)) out.push_back(e);
    return out;
}

TEST_F(DmaMemoryTest, MemoryKnowsTheBusAddressOfEveryPage)
{
    dma_memory* m = dma_memory_alloc(kBoard, 5, OS_DMA_FROM_DEVICE);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->pages, 5u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m->kaddr) % 4096, 0u);
    EXPECT_EQ(m->buffer->pages, 5u);
    // The buffer was reset: its walk starts at the first page again.
    const auto segs = Walk(m->buffer);
    ASSERT_EQ(segs.size(), 5u);
    for (uint32_t i = 0; i < 5; i++) {
        EXPECT_EQ(segs[i].bus, m->bus[i]);
        EXPECT_EQ(segs[i].length, 4096u);
        const uint8_t mark[2] = {uint8_t(i), 0x5A};
        // Writes as the device through the bus address and reads back through the kernel address:
        // page 2 is written at its bus address plus 100 and has to appear at kernel offset 8292.
        // This proves that both tables name the same page.
        ASSERT_TRUE(theDevice->dmaWrite(m->bus[i] + 100, mark, 2));
        EXPECT_EQ(m->kaddr[i * 4096 + 100], i);
    }
    dma_memory_free(m);
    dma_memory_free(nullptr);
    EXPECT_EQ(theDevice->iommu()->mappedPages(), 0u);
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

TEST_F(DmaMemoryTest, MemoryThatCannotBeHadLeavesNothingBehind)
{
    EXPECT_EQ(dma_memory_alloc(kBoard, 0, OS_DMA_FROM_DEVICE), nullptr);
    EXPECT_EQ(dma_memory_alloc(kBoard, 2, 9), nullptr);  // no such direction
    EXPECT_EQ(dma_memory_alloc(reinterpret_cast<zet_board*>(uintptr_t(8)), 2, OS_DMA_FROM_DEVICE), nullptr);
    // Each round lets one more allocation succeed before the failure, so every allocation step
    // gets its turn to fail. The loop ends at the first round that succeeds, and each failed round
    // must leave neither memory nor bus mappings.
    for (int64_t allowed = 0;; allowed++) {
        Kern_FailAllocationsAfter(allowed);
        dma_memory* m = dma_memory_alloc(kBoard, 3, OS_DMA_BIDIRECTIONAL);
        Kern_FailAllocationsAfter(-1);
        if (m) {
            dma_memory_free(m);
            break;
        }
        EXPECT_EQ(Kern_AllocatedBytes(), baseline) << allowed;
        EXPECT_EQ(theDevice->iommu()->mappedPages(), 0u);
    }
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

TEST_F(DmaMemoryTest, SubBufferWalksItsOwnSegmentsOnly)
{
    dma_memory* m = dma_memory_alloc(kBoard, 6, OS_DMA_FROM_DEVICE);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(dma_subbuf(nullptr, 0, 1), nullptr);
    EXPECT_EQ(dma_subbuf(m->buffer, 4, 3), nullptr);
    // 1 + UINT32_MAX is 0 in 32 bits, which a plain sum check would accept as within the 6 pages.
    EXPECT_EQ(dma_subbuf(m->buffer, 1, UINT32_MAX), nullptr);  // no wrap-around
    dma_buffer* s = dma_subbuf(m->buffer, 2, 3);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ops, &sdma_proc);
    EXPECT_EQ(s->pages, 3u);
    for (int walk = 0; walk < 2; walk++) {
        const auto segs = Walk(s);
        ASSERT_EQ(segs.size(), 3u);
        for (int i = 0; i < 3; i++) EXPECT_EQ(segs[i].bus, m->bus[2 + i]);
        // Returns the parent to the view's first segment, so the second pass gives pages 2, 3 and
        // 4 again instead of nothing.
        s->ops->reset(s);
    }
    // Mapping goes to the parent: kernel addresses appear.
    ASSERT_EQ(s->ops->map(s), 1);
    s->ops->reset(s);
    const auto mapped = Walk(s);
    ASSERT_EQ(mapped.size(), 3u);
    EXPECT_EQ(mapped[0].kaddr, m->kaddr + 2 * 4096);
    // A reset with nothing handed out leaves the parent where it is.
    s->ops->reset(s);
    m->buffer->ops->reset(m->buffer);
    s->ops->reset(s);
    dma_sg_entry e;
    ASSERT_EQ(s->ops->next(s, &e), 1);
    // Page 0 comes out although the view begins at page 2: the view has no position of its own but
    // reads on from wherever the parent stands. Parent and view must therefore not be walked
    // independently.
    EXPECT_EQ(e.bus, m->bus[0]);
    s->ops->free(s);  // only the view
    // Five of six, because the view's single step above had already moved the parent past page 0,
    // and freeing the view does not rewind it.
    EXPECT_EQ(Walk(m->buffer).size(), 5u);
    dma_buffer* whole = dma_subbuf(m->buffer, 0, 6);
    ASSERT_NE(whole, nullptr);
    // The parent stood at its end after the last walk, yet all six segments come out, so creating
    // a view moves the parent to the view's start.
    EXPECT_EQ(Walk(whole).size(), 6u);
    whole->ops->free(whole);
    dma_memory_free(m);
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

TEST_F(DmaMemoryTest, KernelAddressOfAScatteredBuffer)
{
    dma_memory* m = dma_memory_alloc(kBoard, 3, OS_DMA_FROM_DEVICE);
    ASSERT_NE(m, nullptr);
    uint64_t length = 0;
    int contiguous = -1;
    EXPECT_EQ(dma_buffer_kaddr(m->buffer, &length, &contiguous), m->kaddr);
    EXPECT_EQ(length, 3u * 4096);
    EXPECT_EQ(contiguous, 0);  // the bus pages are scattered
    dma_buffer* one = dma_subbuf(m->buffer, 1, 1);
    // A single page has no neighbour to follow, so it counts as contiguous even though the whole
    // buffer does not.
    EXPECT_EQ(dma_buffer_kaddr(one, &length, &contiguous), m->kaddr + 4096);
    EXPECT_EQ(length, 4096u);
    EXPECT_EQ(contiguous, 1);
    one->ops->free(one);
    dma_memory_free(m);
}

TEST_F(DmaMemoryTest, MemoryPointersDescribeKernelAndClientMemory)
{
    auto* memory = static_cast<uint8_t*>(Kern_MallocAligned(8192, 4096));
    dma_buffer* b = mem_dma(kBoard, mem_offset(mem_ptr_kernel(memory), 4096), 4096, OS_DMA_FROM_DEVICE);
    ASSERT_NE(b, nullptr);
    const auto segs = Walk(b);
    ASSERT_EQ(segs.size(), 1u);
    const uint8_t mark = 0x77;
    ASSERT_TRUE(theDevice->dmaWrite(segs[0].bus, &mark, 1));
    EXPECT_EQ(memory[4096], 0x77);
    // The mapping is released before the memory under it is freed.
    b->ops->free(b);
    Kern_FreeAligned(memory, 8192);

    RequestRig rig;
    ASSERT_TRUE(rig.ok());
    std::vector<uint8_t> client(100, 0);
    // Counts segments instead of expecting one: 100 bytes at an arbitrary address may cross a page
    // border and split in two. It stays 0 if no buffer could be made, which the check after the
    // run catches.
    int walked = 0;
    rig.Run(
        [&] {
            dma_buffer* u = mem_dma(kBoard, mem_ptr_user(uint64_t(uintptr_t(client.data()))), 100, OS_DMA_FROM_DEVICE);
            if (!u) return -1;
            for (const dma_sg_entry& e : Walk(u)) {
                const std::vector<uint8_t> fill(e.length, 0x42);
                theDevice->dmaWrite(e.bus, fill.data(), e.length);
                walked++;
            }
            // The client mapping is released inside the request that made it, before control
            // returns to the client.
            u->ops->free(u);
            return 0;
        },
        client.data(), client.size());
    EXPECT_GE(walked, 1);
    EXPECT_EQ(client, std::vector<uint8_t>(100, 0x42));
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

// A buffer of prepared segments, to see each rule of the contiguity test.
struct ListBuffer {
    // First member, so that the pointer the operations receive can be cast back to the whole
    // object.
    dma_buffer head;
    std::vector<dma_sg_entry> segs;
    size_t next = 0;
    bool mappable = true;
};
ListBuffer* List(dma_buffer* b) { return reinterpret_cast<ListBuffer*>(b); }
// In order: map, reset, next and free. Free does nothing, since these buffers are locals of the
// test.
const dma_buffer_ops kListOps = {
    [](dma_buffer* b) { return int(List(b)->mappable); },
    [](dma_buffer* b) { List(b)->next = 0; },
    [](dma_buffer* b, dma_sg_entry* e) {
        ListBuffer* l = List(b);
        if (l->next >= l->segs.size()) {
            *e = {};
            return 0;
        }
        *e = l->segs[l->next++];
        return 1;
    },
    [](dma_buffer*) {},
};

// Each segment has to start where the last one ended, in both address spaces: 0x10000 + 4096 =
// 0x11000 follows, but 0x10000 + 100 = 0x10064 does not. A short segment is allowed only at the
// end.
TEST(DmaKernelAddressTest, ContiguousOnlyWhenKernelAndBusAddressesBothFollow)
{
    static uint8_t memory[3 * 4096];
    uint8_t* k = memory;
    struct Case {
        const char* what;
        std::vector<dma_sg_entry> segs;
        int contiguous;
    };
    const Case cases[] = {
        {"both follow", {{0x10000, 4096, k}, {0x11000, 4096, k + 4096}, {0x12000, 100, k + 8192}}, 1},
        {"bus gap", {{0x10000, 4096, k}, {0x20000, 4096, k + 4096}}, 0},
        {"kernel gap", {{0x10000, 4096, k}, {0x11000, 4096, k + 8192}}, 0},
        {"short first", {{0x10000, 100, k}, {0x11000, 4096, k + 4096}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ListBuffer b{{&kListOps, 3}, c.segs};
        uint64_t length = 0;
        int contiguous = -1;
        EXPECT_EQ(dma_buffer_kaddr(&b.head, &length, &contiguous), k);
        EXPECT_EQ(contiguous, c.contiguous);
        uint64_t sum = 0;
        for (const auto& s : c.segs) sum += s.length;
        // The length is the sum of the segments even with a gap, 8292 in the first case, so a
        // caller has to look at the contiguity answer before using it as one range.
        EXPECT_EQ(length, sum);
    }
    ListBuffer unmappable{{&kListOps, 1}, {{0x10000, 4096, k}}};
    unmappable.mappable = false;
    // Starts at 7 so that the 0 checked below must have been stored by the failing call.
    uint64_t length = 7;
    int contiguous = 0;
    EXPECT_EQ(dma_buffer_kaddr(&unmappable.head, &length, &contiguous), nullptr);
    EXPECT_EQ(length, 0u);
    ListBuffer empty{{&kListOps, 0}, {}};
    // Without a segment there is no address to give, even though mapping succeeds. The contiguity
    // answer is optional and may be null.
    EXPECT_EQ(dma_buffer_kaddr(&empty.head, &length, nullptr), nullptr);
}

}  // namespace
