// Simulated IOMMU, memory descriptors and DMA commands: scattered bus
// addresses that translate back, segment shapes, caught stray device
// accesses, and clients' memory reached as wired pages inside a request.
#include "platform/kern/kern.h"
#include "platform/kern/tests/request_rig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tobra/tests/test_names.h"

namespace {

// Filled by OnFault. The count lets a test tell one report from several, and the last fault is
// kept as a copy.
struct FaultLog {
    int calls = 0;
    KernIommuFault last{};
};

void OnFault(void* context, const KernIommuFault* fault)
{
    auto* log = static_cast<FaultLog*>(context);
    log->calls++;
    log->last = *fault;
}

// Swallows the kernel's log during these tests, many of which cause faults on purpose; TearDown
// gives the sink back.
void QuietSink(const char*) {}

class DmaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Kern_SetLogSink(QuietSink);
        iommu = KernIommu::create("test");
        ASSERT_NE(iommu, nullptr);
        iommu->setFaultHandler(OnFault, &faults);
        // Page-aligned, so an offset into this block is also the offset within a page that the
        // expected segment lengths are worked out from.
        memory = static_cast<uint8_t*>(Kern_MallocAligned(kMemory, KERN_PAGE_SIZE));
        ASSERT_NE(memory, nullptr);
        // 0xEE marks bytes no device has touched; the tests look for it on both sides of what they
        // write.
        memset(memory, 0xEE, kMemory);
    }
    // The command goes before the descriptor it was given, and both before the IOMMU, so the page
    // count shows whether a mapping was left behind. The memory is freed last, when no bus address
    // can lead to it.
    void TearDown() override
    {
        if (cmd) cmd->release();
        if (md) md->release();
        EXPECT_EQ(iommu->mappedPages(), 0u);
        iommu->release();
        Kern_FreeAligned(memory, kMemory);
        Kern_SetLogSink(nullptr);
    }

    // Maps [memory + offset, + length) in `direction` and returns its segments.
    std::vector<KernDmaSegment> MapKernel(uint64_t offset, uint64_t length, uint32_t direction)
    {
        md = KernMemoryDescriptor::withAddressRange(memory + offset, length, direction);
        EXPECT_NE(md, nullptr);
        // The 0 sets no limit on the length of a transfer, the 1 asks for byte alignment only, and
        // no segment may be longer than a page.
        cmd = KernDmaCommand::withSpecification(iommu, 64, KERN_PAGE_SIZE, 0, 1);
        EXPECT_NE(cmd, nullptr);
        // The descriptor is prepared before the command maps it; Unmap takes the two steps back in
        // the opposite order.
        EXPECT_EQ(md->prepare(), KERN_SUCCESS);
        EXPECT_EQ(cmd->setMemoryDescriptor(md, true), KERN_SUCCESS);
        return Segments();
    }
    // Walks the command from offset 0, so it can be called again for the same mapping. Room for
    // only three segments at a time makes longer transfers take several calls, which checks that
    // the offset carries on correctly.
    std::vector<KernDmaSegment> Segments()
    {
        std::vector<KernDmaSegment> out;
        uint64_t offset = 0;
        for (;;) {
            KernDmaSegment seg[3];
            uint32_t n = 3;
            const KernReturn r = cmd->genIOVMSegments(&offset, seg, &n);
            // The end is its own result, with no segments, and comes on the call after the last
            // segment was handed out.
            if (r == KERN_OVERRUN) {
                EXPECT_EQ(n, 0u);
                break;
            }
            EXPECT_EQ(r, KERN_SUCCESS);
            out.insert(out.end(), seg, seg + n);
        }
        return out;
    }
    // The bus mapping goes first, while the memory is still prepared. The objects stay in the
    // fixture for TearDown to release.
    void Unmap()
    {
        cmd->clearMemoryDescriptor(true);
        md->complete();
    }

    static constexpr size_t kMemory = 16 * KERN_PAGE_SIZE;
    KernIommu* iommu = nullptr;
    FaultLog faults;
    uint8_t* memory = nullptr;
    KernMemoryDescriptor* md = nullptr;
    KernDmaCommand* cmd = nullptr;
};

TEST_F(DmaTest, ScatteredBusAddressesAboveFourGibTranslateBack)
{
    const uint64_t offset = 100, length = 40000;
    const auto segs = MapKernel(offset, length, KERN_DIRECTION_IN_OUT);
    // Starting 100 bytes into a page, 40000 bytes are 3996, then eight whole pages, then 3236: ten
    // segments.
    ASSERT_EQ(segs.size(), 10u);
    uint64_t at = 0;
    std::set<uint64_t> pages, lowWords;
    for (size_t i = 0; i < segs.size(); i++) {
        const KernDmaSegment& s = segs[i];
        // Each address needs more than 32 bits, so a driver that drops the upper half cannot work
        // by luck.
        EXPECT_GE(s.address >> 32, 1u) << i;
        EXPECT_LE(s.length, KERN_PAGE_SIZE);
        EXPECT_LE((s.address & (KERN_PAGE_SIZE - 1)) + s.length, KERN_PAGE_SIZE) << "crosses a bus page";
        EXPECT_EQ(iommu->translate(s.address), memory + offset + at);
        // The last byte is checked as well as the first, so the whole segment must lie on the
        // right piece of memory.
        EXPECT_EQ(iommu->translate(s.address + s.length - 1), memory + offset + at + s.length - 1);
        if (i > 0) {
            // Even neighbouring pages of memory are kept apart on the bus, so a device running off
            // the end of one segment does not slide into the next.
            EXPECT_NE(segs[i - 1].address + segs[i - 1].length, s.address) << "neighbours on the bus";
        }
        pages.insert(s.address >> 12);
        lowWords.insert(s.address & 0xFFFFFFFF);
        at += s.length;
    }
    EXPECT_EQ(at, length);
    EXPECT_EQ(pages.size(), segs.size());
    // The low halves differ too, so two segments cannot be mistaken for each other by their lower
    // 32 bits.
    EXPECT_EQ(lowWords.size(), segs.size());
    EXPECT_EQ(iommu->mappedPages(), segs.size());
    Unmap();
    EXPECT_EQ(iommu->translate(segs[0].address), nullptr);
}

TEST_F(DmaTest, EightKibAtOffsetHundredSpanThreePagesOfAtMostFourKib)
{
    const auto segs = MapKernel(100, 8192, KERN_DIRECTION_IN);
    // 4096 - 100 leaves 3996 in the first page, the second is whole, and 8192 - 3996 - 4096 = 100
    // remain for the third.
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[0].length, 3996u);
    EXPECT_EQ(segs[1].length, 4096u);
    EXPECT_EQ(segs[2].length, 100u);
    EXPECT_EQ(segs[0].address & 0xFFF, 100u);
    Unmap();
}

TEST_F(DmaTest, SegmentLimitBelowAPageSplitsPages)
{
    md = KernMemoryDescriptor::withAddressRange(memory, 3 * 1024, KERN_DIRECTION_OUT);
    // With a limit of 1024 the 3072 bytes give three segments. They share one memory page, so
    // here, unlike across pages, they follow each other on the bus.
    cmd = KernDmaCommand::withSpecification(iommu, 64, 1024, 0, 1);
    ASSERT_EQ(cmd->setMemoryDescriptor(md, true), KERN_SUCCESS);
    const auto segs = Segments();
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[0].address + 1024, segs[1].address);
    // The descriptor was never prepared in this test, so there is no complete() to match.
    cmd->clearMemoryDescriptor(true);
}

TEST_F(DmaTest, DeviceWritesLandInMemoryAndReadsReturnIt)
{
    const auto segs = MapKernel(2000, 10000, KERN_DIRECTION_IN_OUT);
    uint8_t value = 0;
    for (const KernDmaSegment& s : segs) {
        std::vector<uint8_t> chunk(s.length);
        // The value wraps after 256 and runs on across segments, so byte i of the transfer must
        // hold uint8_t(i) wherever its bus page was.
        for (auto& b : chunk) b = value++;
        ASSERT_TRUE(iommu->deviceWrite(s.address, chunk.data(), chunk.size()));
    }
    for (uint64_t i = 0; i < 10000; i++) ASSERT_EQ(memory[2000 + i], uint8_t(i)) << i;
    // The transfer covers memory 2000 to 11999, and the bytes on either side must keep their fill.
    EXPECT_EQ(memory[1999], 0xEE);
    EXPECT_EQ(memory[12000], 0xEE);
    // The second segment starts where the first ended in memory, at 2000 + 2096 = 4096.
    std::vector<uint8_t> back(segs[1].length);
    ASSERT_TRUE(iommu->deviceRead(segs[1].address, back.data(), back.size()));
    EXPECT_EQ(0, memcmp(back.data(), memory + 2000 + segs[0].length, back.size()));
    EXPECT_EQ(iommu->faultCount(), 0u);
    Unmap();
}

TEST_F(DmaTest, AScatterGatherWriteStopsWholeBeforeItsFirstFaultingSegment)
{
    auto segs = MapKernel(100, 3 * KERN_PAGE_SIZE, KERN_DIRECTION_IN);
    // Three pages' worth from offset 100 touch four pages: 3996, 4096, 4096 and 100 bytes.
    ASSERT_EQ(segs.size(), 4u);
    std::vector<uint8_t> source(3 * KERN_PAGE_SIZE);
    for (size_t i = 0; i < source.size(); i++) source[i] = uint8_t(i * 13);
    // The whole list: the source lands in order, across scattered bus pages.
    ASSERT_EQ(iommu->deviceWriteSegments(segs.data(), uint32_t(segs.size()), source.data()), 4u);
    EXPECT_EQ(0, memcmp(memory + 100, source.data(), source.size()));
    EXPECT_EQ(memory[99], 0xEE);
    EXPECT_EQ(memory[100 + source.size()], 0xEE);
    // The third segment runs past its page: the first two move, nothing after.
    memset(memory, 0xEE, kMemory);
    // The third segment fills its bus page exactly, so a single byte more crosses into a page that
    // is not mapped.
    const KernDmaSegment bad = {segs[2].address, segs[2].length + 1};
    segs[2] = bad;
    // The result is the number of segments moved whole, so 2 also names the index of the one that
    // failed.
    EXPECT_EQ(iommu->deviceWriteSegments(segs.data(), uint32_t(segs.size()), source.data()), 2u);
    const uint64_t two = segs[0].length + segs[1].length;
    EXPECT_EQ(0, memcmp(memory + 100, source.data(), two));
    // This covers the fourth segment too. It is still valid, but a list stops at its first fault
    // and does not skip over it.
    for (uint64_t i = 100 + two; i < 100 + source.size(); i++) ASSERT_EQ(memory[i], 0xEE) << i;
    // One fault is reported, carrying the address and length of the whole segment rather than of
    // the byte that ran over.
    EXPECT_EQ(faults.calls, 1);
    EXPECT_EQ(faults.last.busAddress, bad.address);
    EXPECT_EQ(faults.last.length, bad.length);
    EXPECT_TRUE(faults.last.write);
    Unmap();
}

// Bytes made where they go: `source` made piece by piece by the fill.
void FillFrom(void* context, uint64_t offset, uint8_t* out, uint64_t length)
{
    // The offset counts from the start of the whole write, not of a segment, so the source can be
    // indexed with it directly.
    memcpy(out, static_cast<const uint8_t*>(context) + offset, length);
}

TEST_F(DmaTest, AFilledScatterGatherWriteIsTheSameWrite)
{
    auto segs = MapKernel(100, 3 * KERN_PAGE_SIZE, KERN_DIRECTION_IN);
    ASSERT_EQ(segs.size(), 4u);
    std::vector<uint8_t> source(3 * KERN_PAGE_SIZE);
    for (size_t i = 0; i < source.size(); i++) source[i] = uint8_t(i * 11 + 3);
    // The IOMMU calls the fill for the pieces it writes, and the result counts whole segments just
    // as deviceWriteSegments does.
    ASSERT_EQ(iommu->deviceFillSegments(segs.data(), uint32_t(segs.size()), FillFrom, source.data()), 4u);
    EXPECT_EQ(0, memcmp(memory + 100, source.data(), source.size()));
    EXPECT_EQ(memory[99], 0xEE);
    EXPECT_EQ(memory[100 + source.size()], 0xEE);
    memset(memory, 0xEE, kMemory);
    segs[2].length++;  // past its page: the first two move, nothing after
    EXPECT_EQ(iommu->deviceFillSegments(segs.data(), uint32_t(segs.size()), FillFrom, source.data()), 2u);
    const uint64_t two = segs[0].length + segs[1].length;
    EXPECT_EQ(0, memcmp(memory + 100, source.data(), two));
    EXPECT_EQ(memory[100 + two], 0xEE);
    EXPECT_EQ(faults.calls, 1);
    Unmap();
}

// A device access that must be caught.
struct Stray {
    const char* name;
    uint32_t direction; // of the mapping of memory + 100, 5000 bytes
    bool write;
    int seg;            // segment whose bus address the access starts from
    // Signed, because one row starts before its segment.
    int64_t where;      // bytes from there
    uint64_t length;
    const char* reason;
};

void PrintTo(const Stray& c, std::ostream* os)
{
    *os << c.name << ": direction " << c.direction << (c.write ? ", write" : ", read") << " at segment " << c.seg
        << " + " << c.where << ", " << c.length << " bytes";
}

// Takes the memory and IOMMU from DmaTest and adds the row, so each access gets a fresh mapping
// and fault count.
class StrayTest : public DmaTest, public ::testing::WithParamInterface<Stray> {};

TEST_P(StrayTest, IsCaughtReportedAndMovesNothing)
{
    const Stray& c = GetParam();
    const auto segs = MapKernel(100, 5000, c.direction);
    // A negative `where` becomes a huge unsigned number, and the sum wraps to the right address
    // below the segment.
    const uint64_t bus = segs[size_t(c.seg)].address + uint64_t(c.where);
    std::vector<uint8_t> data(c.length, 0x11);
    // A copy of the whole block, so a stray write is noticed anywhere in it and not only near its
    // target.
    const std::vector<uint8_t> before(memory, memory + kMemory);
    const bool ok = c.write ? iommu->deviceWrite(bus, data.data(), data.size())
                            : iommu->deviceRead(bus, data.data(), data.size());
    EXPECT_FALSE(ok);
    EXPECT_EQ(iommu->faultCount(), 1u);
    ASSERT_EQ(faults.calls, 1);
    EXPECT_STREQ(faults.last.reason, c.reason);
    EXPECT_EQ(faults.last.busAddress, bus);
    EXPECT_EQ(faults.last.write, c.write);
    KernIommuFault last;
    ASSERT_TRUE(iommu->lastFault(&last));
    EXPECT_EQ(last.length, c.length);
    EXPECT_EQ(0, memcmp(before.data(), memory, kMemory));
    if (!c.write) {
        // A refused read still overwrites the device's buffer, with 0xFF in each byte, so the 0x11
        // put there before must be gone.
        for (uint8_t b : data) ASSERT_EQ(b, 0xFF);
    }
    Unmap();
}

// Ranges are kept to the byte: memory byte 99 shares a mapped page but is refused, and so is 1000
// + 8 in a segment of 1004. From 3990, ten bytes end at 4000, four past the 3996 left in the page.
// IN lets the device only write, OUT only read.
const Stray kStrays[] = {
    {"WriteBeforeTheRangeInItsFirstPage", KERN_DIRECTION_IN, true, 0, -1, 1, "outside the mapped range"},
    {"WriteRunningPastTheEndInTheLastPage", KERN_DIRECTION_IN, true, 1, 1000, 8, "outside the mapped range"},
    {"WriteAcrossTheEndOfAPage", KERN_DIRECTION_IN_OUT, true, 0, 3990, 10, "unmapped"},
    {"ReadOfAnUnmappedPage", KERN_DIRECTION_OUT, false, 0, 64 * int64_t(KERN_PAGE_SIZE), 4, "unmapped"},
    {"WriteIntoMemoryMappedForOutput", KERN_DIRECTION_OUT, true, 0, 0, 4, "read-only mapping"},
    {"ReadOfMemoryMappedForInput", KERN_DIRECTION_IN, false, 0, 0, 4, "write-only mapping"},
};

INSTANTIATE_TEST_SUITE_P(Accesses, StrayTest, ::testing::ValuesIn(kStrays),
                         [](const ::testing::TestParamInfo<Stray>& info) { return std::string(info.param.name); });

TEST_F(DmaTest, AccessAfterUnmapIsCaught)
{
    // The addresses are copied out before the unmap, the way a device might hold on to them after
    // its transfer is over.
    const auto segs = MapKernel(0, 4096, KERN_DIRECTION_IN);
    Unmap();
    uint32_t word = 7;
    EXPECT_FALSE(iommu->deviceWrite(segs[0].address, &word, 4));
    EXPECT_EQ(faults.calls, 1);
    EXPECT_STREQ(faults.last.reason, "unmapped");
}

// Thousands of pages mapped, half of them unmapped in between: every page
// still mapped translates to its own byte, every unmapped one to nothing.
TEST_F(DmaTest, ManyMappingsUnmappedInBetweenKeepTheirOwnPages)
{
    // 300 ranges of 16 pages make 4800 bus pages, all over the same block: one page of memory may
    // have many bus addresses at once.
    constexpr int kRanges = 300;
    constexpr uint64_t kPages = kMemory / KERN_PAGE_SIZE;
    std::vector<std::vector<uint64_t>> bus(kRanges, std::vector<uint64_t>(kPages));
    for (auto& b : bus) ASSERT_TRUE(iommu->map(memory, kMemory, KERN_DIRECTION_IN, nullptr, b.data()));
    ASSERT_EQ(iommu->mappedPages(), kRanges * kPages);
    // Taking out each second range leaves holes between live mappings, so removing one must not
    // disturb the lookup of another.
    for (int r = 0; r < kRanges; r += 2) iommu->unmap(bus[r].data(), kPages);
    for (int r = 0; r < kRanges; r++)
        for (uint64_t p = 0; p < kPages; p++) {
            // Odd ranges are still mapped and even ones are gone. The 5 checks that the offset
            // within the page is carried over.
            uint8_t* const want = r % 2 ? memory + p * KERN_PAGE_SIZE + 5 : nullptr;
            ASSERT_EQ(iommu->translate(bus[r][p] + 5), want) << "range " << r << " page " << p;
        }
    for (int r = 1; r < kRanges; r += 2) iommu->unmap(bus[r].data(), kPages);
    EXPECT_EQ(iommu->mappedPages(), 0u);
    EXPECT_EQ(iommu->translate(bus[1][0]), nullptr);
}

// Transfers mapped and unmapped in a shuffled order, long enough for bus
// pages to be made again: every page still mapped translates to its own
// byte all along, and the pages of the last fifty transfers unmapped stay
// unmapped (a late device write faults rather than reach another transfer).
TEST_F(DmaTest, MappingsMadeAndUnmadeInAnyOrderKeepTheirPages)
{
    // One live transfer: where it lies in the block, its length in pages, and the bus address of
    // each page.
    struct Mapping {
        uint64_t offset, pages;
        std::vector<uint64_t> bus;
    };
    std::vector<Mapping> live;
    // Bus pages of the latest unmapped transfers, oldest first. Older ones drop out because their
    // addresses may be given out again.
    std::deque<std::vector<uint64_t>> gone;
    uint32_t seed = 12345;
    // A small generator with a fixed seed, so a failure comes back at the same operation. The
    // lowest eight bits are dropped because they repeat soonest in this kind of generator.
    const auto next = [&](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (int op = 0; op < 4000; op++) {
        // With nothing live it must map, with 24 live it must unmap, and in between it maps about
        // two times in three.
        if (live.size() < 24 && (live.empty() || next(3) != 0)) {
            Mapping m;
            m.pages = 1 + next(16);
            // Leaves room for the pages chosen: 16 pages can start only at 0, while one page can
            // start at any of the 16.
            m.offset = next(uint32_t(kMemory / KERN_PAGE_SIZE - m.pages + 1)) * KERN_PAGE_SIZE;
            m.bus.resize(m.pages);
            ASSERT_TRUE(iommu->map(memory + m.offset, m.pages * KERN_PAGE_SIZE, KERN_DIRECTION_IN, nullptr,
                                   m.bus.data()));
            live.push_back(std::move(m));
        } else {
            const size_t k = next(uint32_t(live.size()));
            iommu->unmap(live[k].bus.data(), live[k].pages);
            gone.push_back(live[k].bus);
            if (gone.size() > 50) gone.pop_front();
            live.erase(live.begin() + std::ptrdiff_t(k));
        }
        // Checked after each operation, so a failure names the step that broke the mapping and not
        // a later one.
        for (const auto& bus : gone)
            for (uint64_t b : bus) ASSERT_EQ(iommu->translate(b), nullptr) << "operation " << op;
        uint64_t pages = 0;
        for (const Mapping& m : live) {
            pages += m.pages;
            for (uint64_t p = 0; p < m.pages; p++)
                ASSERT_EQ(iommu->translate(m.bus[p] + 9), memory + m.offset + p * KERN_PAGE_SIZE + 9)
                    << "operation " << op << ", page " << p;
        }
        // The IOMMU's own count must equal the sum over live transfers, which would show a page
        // leaked or dropped twice.
        ASSERT_EQ(iommu->mappedPages(), pages);
    }
    // TearDown expects no mapped pages, and these mappings belong to no command that would undo
    // them.
    for (Mapping& m : live) iommu->unmap(m.bus.data(), m.pages);
}

TEST_F(DmaTest, CommandsOtherThanSixtyFourBitAndByteAlignedAreRefused)
{
    EXPECT_EQ(KernDmaCommand::withSpecification(iommu, 32, 4096, 0, 1), nullptr);
    EXPECT_EQ(KernDmaCommand::withSpecification(iommu, 64, 4096, 0, 4), nullptr);
    EXPECT_EQ(KernDmaCommand::withSpecification(nullptr, 64, 4096, 0, 1), nullptr);
    KernDmaCommand* small = KernDmaCommand::withSpecification(iommu, 64, 4096, 1000, 1);
    KernMemoryDescriptor* big = KernMemoryDescriptor::withAddressRange(memory, 2000, KERN_DIRECTION_IN);
    // The limit of 1000 is for the whole transfer, so it is setMemoryDescriptor that refuses the
    // 2000 bytes, not the making of the command.
    EXPECT_EQ(small->setMemoryDescriptor(big), KERN_BAD_ARGUMENT);
    big->release();
    small->release();
    // An empty range and an unknown direction give no descriptor at all, so neither gets as far as
    // prepare().
    EXPECT_EQ(KernMemoryDescriptor::withAddressRange(memory, 0, KERN_DIRECTION_IN), nullptr);
    EXPECT_EQ(KernMemoryDescriptor::withAddressRange(memory, 10, 4), nullptr);
}

// ---------------------------------------------------------------------------
// A client's memory

class UserDmaTest : public DmaTest {
protected:
    // The client's buffer starts on a page, so that offsets within pages are known.
    struct PageBuffer {
        // aligned_alloc wants a size that is a multiple of the alignment, which three whole pages
        // are.
        uint8_t* p = static_cast<uint8_t*>(std::aligned_alloc(KERN_PAGE_SIZE, 3 * KERN_PAGE_SIZE));
        ~PageBuffer() { std::free(p); }
        uint8_t* data() { return p; }
        size_t size() const { return 3 * KERN_PAGE_SIZE; }
        uint8_t& operator[](size_t i) { return p[i]; }
        void assign(size_t n, uint8_t v) { memset(p, v, n); }
    };

    // The base comes first because it makes the IOMMU. The client's buffer is filled with 0xAA,
    // unlike the kernel block's 0xEE, so a stray byte tells where it came from.
    void SetUp() override
    {
        DmaTest::SetUp();
        ASSERT_TRUE(rig.ok());
        client.assign(client.size(), 0xAA);
    }
    // Clients' memory is named by plain numbers, as a request would carry it, not by pointers.
    uint64_t Address(uint64_t offset) { return reinterpret_cast<uint64_t>(client.data()) + offset; }
    // Inside a request: prepares [at, at + length) of the client and a DMA
    // command over it.
    bool PrepareUser(uint64_t at, uint64_t length, uint32_t direction)
    {
        md = KernMemoryDescriptor::withUserRange(at, length, direction);
        // Both objects go into the fixture's fields as soon as they are made, so TearDown releases
        // them when a later step fails.
        if (!md || md->prepare() != KERN_SUCCESS) return false;
        cmd = KernDmaCommand::withSpecification(iommu, 64, KERN_PAGE_SIZE, 0, 1);
        return cmd && cmd->setMemoryDescriptor(md, true) == KERN_SUCCESS;
    }

    RequestRig rig;
    PageBuffer client;
};

TEST_F(UserDmaTest, DeviceWritesReachTheClientAndNothingElseDoes)
{
    // Set to an error first, so the success checked below must have come from the calls inside the
    // request.
    KernReturn prepared = KERN_ERROR, completed = KERN_ERROR;
    ASSERT_EQ(rig.Run(
                  [&] {
                      md = KernMemoryDescriptor::withUserRange(Address(100), 8192, KERN_DIRECTION_IN);
                      // The request body returns a value, so the ASSERT macros, which return
                      // nothing, cannot be used in it; -1 carries the failure out to the ASSERT_EQ
                      // around Run.
                      if (!md) return -1;
                      prepared = md->prepare();
                      cmd = KernDmaCommand::withSpecification(iommu, 64, KERN_PAGE_SIZE, 0, 1);
                      if (cmd->setMemoryDescriptor(md, true) != KERN_SUCCESS) return -1;
                      const auto segs = Segments();
                      // The device fills a stretch of the first page and the whole second one.
                      std::vector<uint8_t> fill(KERN_PAGE_SIZE, 0x55);
                      iommu->deviceWrite(segs[0].address + 10, fill.data(), 20);
                      iommu->deviceWrite(segs[1].address, fill.data(), segs[1].length);
                      cmd->clearMemoryDescriptor(true);
                      // complete() is called while the request still runs, since the client's
                      // memory can be reached only then.
                      completed = md->complete();
                      return 0;
                  },
                  client.data(), client.size()),
              0);
    EXPECT_EQ(prepared, KERN_SUCCESS);
    EXPECT_EQ(completed, KERN_SUCCESS);
    for (size_t i = 0; i < client.size(); i++) {
        // The first segment starts at client byte 100, so its bytes 10 to 29 are 110 to 129. The
        // second is the whole page from 100 + 3996 = 4096 up to 8191.
        const bool written = (i >= 110 && i < 130) || (i >= 100 + 3996 && i < 100 + 3996 + 4096);
        ASSERT_EQ(client[i], written ? 0x55 : 0xAA) << i;
    }
    EXPECT_EQ(faults.calls, 0);
}

// A device write made while the request runs, on its thread, goes straight
// into the client's pages; one from elsewhere, or after a kernel mapping,
// goes into the kernel copy and from then on every write does, so that the
// copy never sends older bytes back over newer ones.
TEST_F(UserDmaTest, DeviceWritesFromTheRequestReachTheClientAtOnce)
{
    std::vector<uint8_t> source(8192);
    for (size_t i = 0; i < source.size(); i++) source[i] = uint8_t(i * 5 + 1);
    bool early = false;
    KernReturn completed = KERN_ERROR;
    ASSERT_EQ(rig.Run(
                  [&] {
                      if (!PrepareUser(Address(100), 8192, KERN_DIRECTION_IN)) return -1;
                      const auto segs = Segments();
                      if (iommu->deviceWriteSegments(segs.data(), uint32_t(segs.size()), source.data()) != segs.size())
                          return -1;
                      // Compared before complete(), so equal bytes mean that the write itself
                      // reached the client. The client is this same process, so its buffer can be
                      // read directly.
                      early = memcmp(client.data() + 100, source.data(), source.size()) == 0;
                      cmd->clearMemoryDescriptor(true);
                      completed = md->complete();
                      return 0;
                  },
                  client.data(), client.size()),
              0);
    EXPECT_TRUE(early);
    EXPECT_EQ(completed, KERN_SUCCESS);
    // Compared again after complete(), which must not have put older bytes over the new ones.
    EXPECT_EQ(0, memcmp(client.data() + 100, source.data(), source.size()));
    EXPECT_EQ(client[99], 0xAA);
    EXPECT_EQ(client[100 + 8192], 0xAA);
}

// A range inside a buffer the client lent its node is wired as the
// client's own pages: every device write, from any thread, and every write
// through a kernel mapping is in the client's memory at once, and complete()
// has nothing to send back.
TEST_F(UserDmaTest, LentClientRangeIsWrittenInPlace)
{
    const uint64_t size = 3 * KERN_PAGE_SIZE;
    // Lent through the rig's own descriptor, so the memory belongs to the node the requests below
    // go to.
    auto* lent = static_cast<uint8_t*>(DevNode_AllocShared(rig.Fd(), size));
    ASSERT_NE(lent, nullptr);
    memset(lent, 0xAA, size);
    const uint64_t at = reinterpret_cast<uint64_t>(lent) + 100;
    std::vector<uint8_t> source(8192);
    for (size_t i = 0; i < source.size(); i++) source[i] = uint8_t(i * 3 + 7);
    bool early = false, mapped = false;
    KernReturn completed = KERN_ERROR;
    ASSERT_EQ(rig.Run(
                  [&] {
                      if (!PrepareUser(at, 8192, KERN_DIRECTION_IN)) return -1;
                      const auto segs = Segments();
                      // Another thread on purpose: for an ordinary range this write would go to
                      // the kernel copy and not show before complete().
                      std::thread([&] {
                          iommu->deviceWriteSegments(segs.data(), uint32_t(segs.size()), source.data());
                      }).join();
                      early = memcmp(lent + 100, source.data(), source.size()) == 0;
                      KernMemoryMap* map = md->map();
                      if (!map) return -1;
                      map->getAddress()[5] = 0x42;
                      // Byte 5 of the mapping is byte 105 of the buffer, as the range starts at
                      // 100. It shows before the map is even released.
                      mapped = lent[105] == 0x42;
                      map->release();
                      cmd->clearMemoryDescriptor(true);
                      completed = md->complete();
                      return 0;
                  },
                  lent, size),
              0);
    EXPECT_TRUE(early);
    EXPECT_TRUE(mapped);
    EXPECT_EQ(completed, KERN_SUCCESS);
    EXPECT_EQ(lent[99], 0xAA);
    // The mapping's byte came after the device's and must survive complete(), which would undo it
    // if it sent back an older copy.
    EXPECT_EQ(lent[105], 0x42);
    EXPECT_EQ(lent[100 + 8192], 0xAA);
    EXPECT_EQ(faults.calls, 0);
    EXPECT_TRUE(DevNode_FreeShared(lent));
}

// A filled write reaches a client's range as a write does: through the
// kernel's way to the client for an ordinary range, made in place in a
// lent one.
TEST_F(UserDmaTest, FilledWritesReachTheClientOrdinaryOrLent)
{
    const uint64_t size = 3 * KERN_PAGE_SIZE;
    auto* lent = static_cast<uint8_t*>(DevNode_AllocShared(rig.Fd(), size));
    ASSERT_NE(lent, nullptr);
    memset(lent, 0xAA, size);
    std::vector<uint8_t> source(8192);
    for (size_t i = 0; i < source.size(); i++) source[i] = uint8_t(i * 7 + 5);
    // Both kinds of range get the same write and the same checks; the label printed with a failure
    // tells which one it was.
    for (const bool inLent : {false, true}) {
        const uint64_t at = inLent ? reinterpret_cast<uint64_t>(lent) + 100 : Address(100);
        KernReturn completed = KERN_ERROR;
        ASSERT_EQ(rig.Run(
                      [&] {
                          if (!PrepareUser(at, 8192, KERN_DIRECTION_IN)) return -1;
                          const auto segs = Segments();
                          if (iommu->deviceFillSegments(segs.data(), uint32_t(segs.size()), FillFrom,
                                                        source.data()) != segs.size())
                              return -1;
                          cmd->clearMemoryDescriptor(true);
                          completed = md->complete();
                          return 0;
                      },
                      inLent ? lent : client.data(), inLent ? size : client.size()),
                  0)
            << (inLent ? "lent" : "ordinary");
        EXPECT_EQ(completed, KERN_SUCCESS);
        const uint8_t* got = inLent ? lent + 100 : client.data() + 100;
        EXPECT_EQ(0, memcmp(got, source.data(), source.size())) << (inLent ? "lent" : "ordinary");
        EXPECT_EQ(got[-1], 0xAA);
        EXPECT_EQ(got[8192], 0xAA);
        // The next round makes new objects in the same fields, so these are released here. The
        // nulls keep TearDown from releasing the last pair a second time.
        cmd->release();
        md->release();
        cmd = nullptr;
        md = nullptr;
    }
    EXPECT_EQ(faults.calls, 0);
    EXPECT_TRUE(DevNode_FreeShared(lent));
}

// What happens before the last device write. Either case moves the range over to the kernel copy.
struct LaterWrite {
    const char* name;
    bool map;          // a kernel mapping is made first
    bool elsewhere;    // else a first write from another thread
};
void PrintTo(const LaterWrite& c, std::ostream* os) { *os << c.name; }
class UserDmaOrder : public UserDmaTest, public ::testing::WithParamInterface<LaterWrite> {};

TEST_P(UserDmaOrder, TheLastDeviceWriteIsWhatTheClientHolds)
{
    const LaterWrite& c = GetParam();
    // Two different fills, so the client's page shows which write won.
    const std::vector<uint8_t> first(4096, 0x11), last(4096, 0x22);
    ASSERT_EQ(rig.Run(
                  [&] {
                      if (!PrepareUser(Address(0), 4096, KERN_DIRECTION_IN)) return -1;
                      // One page from a page boundary is a single segment, so one bus address
                      // covers the transfer.
                      const uint64_t bus = Segments()[0].address;
                      KernMemoryMap* map = c.map ? md->map() : nullptr;
                      // The join puts this write wholly before the next one, so which of them is
                      // the last is never in doubt.
                      if (c.elsewhere) std::thread([&] { iommu->deviceWrite(bus, first.data(), 4096); }).join();
                      // This comes from the request's own thread, but it must go to the kernel
                      // copy as well: written straight to the client, it would be covered by the
                      // older copy when complete() sends that back.
                      iommu->deviceWrite(bus, last.data(), 4096);
                      // The map is released before complete(), so nothing holds the kernel copy
                      // when it goes back to the client.
                      if (map) map->release();
                      cmd->clearMemoryDescriptor(true);
                      return md->complete() == KERN_SUCCESS ? 0 : -1;
                  },
                  client.data(), client.size()),
              0);
    EXPECT_EQ(0, memcmp(client.data(), last.data(), 4096));
    EXPECT_EQ(client[4096], 0xAA);
}

INSTANTIATE_TEST_SUITE_P(Kern, UserDmaOrder,
                         ::testing::Values(LaterWrite{"AfterAKernelMapping", true, false},
                                           LaterWrite{"AfterAWriteFromAnotherThread", false, true}),
                         test_names::ByName());

TEST_F(UserDmaTest, DeviceReadsTheClientsBytesAndCannotWriteThem)
{
    for (size_t i = 0; i < client.size(); i++) client[i] = uint8_t(i * 7);
    std::vector<uint8_t> seen;
    // Starts as true, so the false expected below proves that the write was tried and refused.
    bool wrote = true;
    ASSERT_EQ(rig.Run(
                  [&] {
                      if (!PrepareUser(Address(50), 5000, KERN_DIRECTION_OUT)) return -1;
                      // Reading segment by segment and joining the pieces must give back the
                      // client's 5000 bytes in order.
                      for (const KernDmaSegment& s : Segments()) {
                          std::vector<uint8_t> chunk(s.length);
                          iommu->deviceRead(s.address, chunk.data(), chunk.size());
                          seen.insert(seen.end(), chunk.begin(), chunk.end());
                      }
                      uint8_t junk = 0;
                      // An OUT range is for the device to read only. Segments() starts over at
                      // offset 0, so this is the first byte of the range.
                      wrote = iommu->deviceWrite(Segments()[0].address, &junk, 1);
                      Unmap();
                      return 0;
                  },
                  client.data(), client.size()),
              0);
    ASSERT_EQ(seen.size(), 5000u);
    EXPECT_EQ(0, memcmp(seen.data(), client.data() + 50, 5000));
    EXPECT_FALSE(wrote);
    // 50 * 7 is 350, or 94 in a byte; the refused write would have left 0 there.
    EXPECT_EQ(client[50], uint8_t(50 * 7));
}

TEST_F(UserDmaTest, KernelMappingOfAClientRangeGoesBackWhole)
{
    ASSERT_EQ(rig.Run(
                  [&] {
                      md = KernMemoryDescriptor::withUserRange(Address(0), 6000, KERN_DIRECTION_IN);
                      if (!md || md->prepare() != KERN_SUCCESS) return -1;
                      KernMemoryMap* map = md->map();
                      if (!map) return -1;
                      // The mapping must begin with the client's own bytes. The copy goes back
                      // whole, so bytes nobody wrote would otherwise come back changed.
                      EXPECT_EQ(map->getAddress()[17], 0xAA); // the client's bytes show through
                      map->getAddress()[17] = 1;
                      // The last byte of the range, on its second page; client byte 6000 just
                      // after it must stay as it was.
                      map->getAddress()[5999] = 2;
                      map->release();
                      return md->complete() == KERN_SUCCESS ? 0 : -1;
                  },
                  client.data(), client.size()),
              0);
    EXPECT_EQ(client[16], 0xAA);
    EXPECT_EQ(client[17], 1);
    EXPECT_EQ(client[5999], 2);
    EXPECT_EQ(client[6000], 0xAA);
}

TEST_F(UserDmaTest, RangeTheClientDidNotOfferIsNotWired)
{
    // Starts as success and stays so if no descriptor is made, so only a refusal by prepare()
    // itself passes.
    KernReturn prepared = KERN_SUCCESS;
    ASSERT_EQ(rig.Run(
                  [&] {
                      // 8192 bytes are asked for but the request offers 4096. The first page alone
                      // would be fine, yet the range is refused whole and not wired in part.
                      md = KernMemoryDescriptor::withUserRange(Address(0), 8192, KERN_DIRECTION_IN);
                      prepared = md ? md->prepare() : KERN_SUCCESS;
                      return 0;
                  },
                  client.data(), 4096),
              0);
    EXPECT_EQ(prepared, KERN_VM_ERROR);
    EXPECT_FALSE(md->isPrepared());
}

TEST_F(UserDmaTest, ClientRangesExistOnlyInsideARequest)
{
    // Outside a request there is no client whose memory could be meant, so even an address valid
    // in this very process is refused.
    EXPECT_EQ(KernMemoryDescriptor::withUserRange(Address(0), 100, KERN_DIRECTION_IN), nullptr);
    EXPECT_EQ(Kern_CopyIn(Address(0), memory, 4), -DEVNODE_EFAULT);
}

} // namespace
