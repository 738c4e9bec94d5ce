// Kernel kit DMA: the simulated IOMMU (scattered bus pages above 4 GiB,
// checked device accesses, fault reports), memory descriptors over kernel
// memory and over a client's memory, kernel mappings and DMA commands.
#include "platform/kern/kern_internal.h"

#include "platform/devnode/devnode.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <new>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Works as a mask because the page size is a power of two; `address & kPageMask` is the offset in
// the page.
constexpr uint64_t kPageMask = KERN_PAGE_SIZE - 1;
constexpr unsigned kScatterBits = 24;                        // bus pages spread over 64 GiB
constexpr uint64_t kScatterMask = (uint64_t(1) << kScatterBits) - 1;
constexpr uint64_t kFirstBusPage = uint64_t(1) << 20;        // 4 GiB

// A bijection on 24 bits: consecutive numbers land far apart.
constexpr uint64_t Scatter(uint64_t c)
{
    c = (c * 0x5BD1E9) & kScatterMask;
    c ^= c >> 11;
    c = (c * 0x27D4EB) & kScatterMask;
    c ^= c >> 13;
    return c;
}

// Its inverse.
constexpr uint64_t Unscatter(uint64_t c)
{
    // A shift by 13 is undone by repeating it once, as a second shift would move 26 bits and leave
    // nothing of a 24-bit number.
    c ^= c >> 13;
    // Multiplying by an odd number modulo 2^24 can be reversed; this constant and the one below
    // are the inverses of the two multipliers in Scatter, taken in the opposite order.
    c = (c * 0x3A33C3) & kScatterMask;
    c ^= c >> 11;
    // The shift by 11 needs this second step: its correction still reaches the lowest two bits at
    // 22.
    c ^= c >> 22;
    c = (c * 0x7A1659) & kScatterMask;
    return c;
}
static_assert(Unscatter(Scatter(0x2F1)) == 0x2F1 && Unscatter(Scatter(kScatterMask)) == kScatterMask);

// Counts the pages touched, not length divided by page size: 0x20 bytes at offset 0xFF0 give (4080
// + 32 + 4095) / 4096 = 2 pages.
uint64_t PagesSpanned(uint64_t address, uint64_t length)
{
    return ((address & kPageMask) + length + kPageMask) / KERN_PAGE_SIZE;
}

// The IOMMU's page table. A bus page is made from the number of the slot
// that holds its entry (scattered over 24 bits), so a lookup is one
// unscatter and one read, and mapping a frame's 1,500 pages allocates
// nothing per page. Freed slots are used again oldest first and only once
// many are free: a bus address stays unmapped long after its transfer
// ends, so a device that writes late faults instead of reaching another
// transfer's memory.
template <class Entry>
class BusPageTable {
public:
    size_t size() const { return count_; }

    // The stored bus page has to match, which turns away freed slots (stored as 0) and addresses
    // never handed out. The pointer leads into the slot vector, so it holds only until the next
    // add() or erase(); callers keep the IOMMU's mutex for as long as they use it.
    const Entry* find(uint64_t busPage) const
    {
        const size_t slot = slotOf(busPage);
        return slot < slots_.size() && slots_[slot].busPage == busPage ? &slots_[slot].entry : nullptr;
    }

    // A new bus page for `entry`; 0 when memory or bus pages run out.
    uint64_t add(const Entry& entry)
    {
        size_t slot;
        // A freed slot comes back only when more than 4096 are waiting, or when all 2^24 slots
        // exist. Since the bus page follows from the slot number, reusing a slot brings back the
        // same bus address; the long queue is what delays that.
        if (free_.size() > kReuseAfter || (slots_.size() > kScatterMask && !free_.empty())) {
            slot = free_.front();
            free_.pop_front();
        } else {
            if (slots_.size() > kScatterMask) return 0;
            try {
                slots_.push_back(Slot{});
            } catch (const std::bad_alloc&) {
                return 0;
            }
            slot = slots_.size() - 1;
        }
        // Being at least kFirstBusPage, the result is never 0, which leaves 0 free to mean failure
        // here and "free" in a slot.
        const uint64_t busPage = kFirstBusPage + Scatter((slot + kSlotBase) & kScatterMask);
        slots_[slot] = Slot{busPage, entry};
        count_++;
        return busPage;
    }

    void erase(uint64_t busPage)
    {
        const size_t slot = slotOf(busPage);
        // An address that is not mapped, or no longer mapped, is ignored, so erasing twice does
        // not queue the slot twice or upset the count.
        if (slot >= slots_.size() || slots_[slot].busPage != busPage) return;
        // Marked free before it is queued: should the queue run out of memory, the slot is lost
        // for reuse but the address is unmapped all the same.
        slots_[slot].busPage = 0;
        count_--;
        try {
            free_.push_back(uint32_t(slot));
        } catch (const std::bad_alloc&) {
            // the slot is not used again
        }
    }

private:
    static constexpr uint64_t kSlotBase = 0x2F1; // slot 0 is not 4 GiB itself
    static constexpr size_t kReuseAfter = 4096;  // free slots kept unused (16 MiB of bus space)
    struct Slot {
        uint64_t busPage; // 0: free
        Entry entry;
    };
    // Turns a bus page back into its slot number, or SIZE_MAX when it lies outside the scattered
    // range, which callers catch with their bounds check. Subtracting kSlotBase may wrap below
    // zero; the mask brings it back into 24 bits.
    static size_t slotOf(uint64_t busPage)
    {
        if (busPage < kFirstBusPage || busPage - kFirstBusPage > kScatterMask) return SIZE_MAX;
        return size_t((Unscatter(busPage - kFirstBusPage) - kSlotBase) & kScatterMask);
    }

    // Grows but does not shrink: a slot's index is part of its bus address, so entries cannot be
    // moved.
    std::vector<Slot> slots_;
    std::deque<uint32_t> free_; // oldest first
    size_t count_ = 0;
};

} // namespace

// ---------------------------------------------------------------------------
// IOMMU

struct KernIommu::Impl {
    struct Entry {
        uint8_t* page;     // host address of the page's first byte
        uint32_t begin;    // bytes [begin, end) of the page are mapped
        uint32_t end;
        uint32_t direction;
        // The client's descriptor that must hear of device writes, or null for kernel memory,
        // which is written directly. No reference is taken here, so whoever maps has to keep the
        // descriptor alive until the unmap.
        KernMemoryDescriptor* tracker;
    };

    std::string name;
    // Device accesses share it, map and unmap take it alone. An unmap therefore waits for accesses
    // in progress, and once it returns no device access can still be touching those pages.
    mutable std::shared_mutex mutex;
    BusPageTable<Entry> pages;

    std::atomic<uint64_t> faults{0};
    // Guards the last fault and the handler. It is separate from `mutex` so that a report needs no
    // hold on the page table.
    mutable std::mutex faultMutex;
    bool haveFault = false;
    KernIommuFault last{};
    KernIommuFaultHandler handler = nullptr;
    void* handlerContext = nullptr;

    // Checks an access with the mutex held; NULL when allowed, else why not.
    const char* check(uint64_t bus, uint64_t length, bool write) const
    {
        for (uint64_t done = 0; done < length;) {
            const uint64_t at = bus + done;
            // The access is cut at page borders, because neighbouring bus pages may belong to
            // unrelated mappings, each with its own range and direction.
            const uint64_t inPage = at & kPageMask;
            const uint64_t n = std::min(KERN_PAGE_SIZE - inPage, length - done);
            const Entry* found = pages.find(at / KERN_PAGE_SIZE);
            if (!found) return "unmapped";
            const Entry& e = *found;
            // Protection is finer than a page: a buffer that starts or ends inside a page exposes
            // just its own bytes, not what lies beside it.
            if (inPage < e.begin || inPage + n > e.end) return "outside the mapped range";
            // Directions are seen from memory: IN means the device writes into it, OUT that the
            // device reads from it.
            if (write && !(e.direction & KERN_DIRECTION_IN)) return "read-only mapping";
            if (!write && !(e.direction & KERN_DIRECTION_OUT)) return "write-only mapping";
            done += n;
        }
        return nullptr;
    }

    // A device write of `segments` in order: every segment is checked first,
    // then `put(tracker, host, offset, length)` gets the transfer's runs
    // (consecutive pieces bound for consecutive bytes of one memory go as one
    // run, so a client's range costs one write per run, not per page). The
    // count of segments written whole: all, or those before the first one
    // that faults (reported).
    template <class Put>
    uint32_t writeRuns(const KernDmaSegment* segments, uint32_t count, Put put)
    {
        if (count == 0) return 0;
        // Held shared from the first check to the last put(), so a mapping that passed cannot
        // vanish before it is written. `put` therefore runs under the lock and must not map or
        // unmap.
        std::shared_lock<std::shared_mutex> g(mutex);
        uint32_t good = 0;
        const char* why = nullptr;
        for (; good < count; good++) {
            const KernDmaSegment& s = segments[good];
            // An empty segment touches no address and counts as written.
            if (s.length == 0) continue;
            // The sum is tested first, as an address near the top of the range would wrap round
            // inside check().
            why = s.address > UINT64_MAX - s.length ? "unmapped" : check(s.address, s.length, true);
            if (why) break;
        }
        KernMemoryDescriptor* runTracker = nullptr;
        uint8_t* runHost = nullptr;
        uint64_t runOffset = 0, runLength = 0, offset = 0;
        const auto flush = [&] {
            if (runLength) put(runTracker, runHost, runOffset, runLength);
            runLength = 0;
        };
        for (uint32_t k = 0; k < good; k++) {
            const KernDmaSegment& s = segments[k];
            for (uint64_t done = 0; done < s.length;) {
                const uint64_t at = s.address + done;
                const uint64_t inPage = at & kPageMask;
                const uint64_t n = std::min(KERN_PAGE_SIZE - inPage, s.length - done);
                // Cannot be null: this page passed check() above under the same lock.
                const Entry& e = *pages.find(at / KERN_PAGE_SIZE);
                uint8_t* host = e.page + inPage;
                // A run goes on while the next piece has the same tracker and follows directly in
                // host memory. Segments of 4096 and 1000 bytes on neighbouring host pages make one
                // put() of 5096 at offset 0, even though their bus pages are far apart.
                if (runLength == 0 || e.tracker != runTracker || host != runHost + runLength) {
                    flush();
                    runTracker = e.tracker;
                    runHost = host;
                    runOffset = offset;
                }
                runLength += n;
                offset += n;
                done += n;
            }
        }
        flush();
        // Released before reporting, because the fault handler may want to map or unmap, which
        // needs the mutex alone.
        g.unlock();
        // Names the first segment that failed. The ones after it are neither checked nor written,
        // and the caller sees from the count where the transfer stopped.
        if (why) report(segments[good].address, segments[good].length, true, why);
        return good;
    }

    void report(uint64_t bus, uint64_t length, bool write, const char* reason)
    {
        KernIommuFault f{bus, length, write, reason};
        faults.fetch_add(1);
        KernIommuFaultHandler h;
        void* ctx;
        {
            std::lock_guard<std::mutex> g(faultMutex);
            haveFault = true;
            last = f;
            // The handler is copied out and called after the lock is dropped, so it may itself ask
            // for lastFault() or set another handler. The fault it is given lives on this stack
            // frame and must be copied to be kept.
            h = handler;
            ctx = handlerContext;
        }
        Kern_Log("IOMMU %s: device %s of %llu bytes at bus address 0x%llx: %s\n", name.c_str(),
                 write ? "write" : "read", static_cast<unsigned long long>(length),
                 static_cast<unsigned long long>(bus), reason);
        if (h) h(ctx, &f);
    }
};

// Starts null so that create() can delete an object whose Impl could not be allocated.
KernIommu::KernIommu() : impl_(nullptr) {}
KernIommu::~KernIommu() { delete impl_; }

KernIommu* KernIommu::create(const char* name)
{
    auto* iommu = new (std::nothrow) KernIommu;
    if (!iommu) return nullptr;
    iommu->impl_ = new (std::nothrow) Impl;
    if (!iommu->impl_) {
        delete iommu;
        return nullptr;
    }
    // Copying the name can run out of memory; the object is whole by then, so it goes by way of
    // release().
    try {
        iommu->impl_->name = name ? name : "iommu";
    } catch (...) {
        iommu->release();
        return nullptr;
    }
    return iommu;
}

// All or nothing: the whole range is checked before the first byte is copied. The bytes come
// straight from host memory without asking the tracker.
bool KernIommu::deviceRead(uint64_t busAddress, void* destination, uint64_t length)
{
    if (length == 0) return true;
    const char* why = busAddress > UINT64_MAX - length ? "unmapped" : nullptr;
    if (!why) {
        // The scope ends before the report below, so a handler is not called with the page table
        // locked.
        std::shared_lock<std::shared_mutex> g(impl_->mutex);
        why = impl_->check(busAddress, length, false);
        if (!why) {
            auto* out = static_cast<uint8_t*>(destination);
            for (uint64_t done = 0; done < length;) {
                const uint64_t at = busAddress + done;
                const uint64_t inPage = at & kPageMask;
                const uint64_t n = std::min(KERN_PAGE_SIZE - inPage, length - done);
                memcpy(out + done, impl_->pages.find(at / KERN_PAGE_SIZE)->page + inPage, n);
                done += n;
            }
            return true;
        }
    }
    // A refused read fills the buffer with ones, as a failed read on a PCI bus does, so the caller
    // does not go on with stale bytes.
    memset(destination, 0xFF, length);
    impl_->report(busAddress, length, false, why);
    return false;
}

bool KernIommu::deviceWrite(uint64_t busAddress, const void* source, uint64_t length)
{
    const KernDmaSegment segment{busAddress, length};
    // A single segment, so the answer is 1 or 0. A write of length 0 counts as done and returns
    // true.
    return deviceWriteSegments(&segment, 1, source) == 1;
}

uint32_t KernIommu::deviceWriteSegments(const KernDmaSegment* segments, uint32_t count, const void* source)
{
    const auto* in = static_cast<const uint8_t*>(source);
    // `source` holds the segments' bytes packed one after another: `offset` counts from the start
    // of the first segment, regardless of where each lies on the bus.
    return impl_->writeRuns(segments, count, [&](KernMemoryDescriptor* tracker, uint8_t* host, uint64_t offset,
                                                 uint64_t length) {
        if (tracker)
            tracker->deviceWrite(host, in + offset, length);
        else
            memcpy(host, in + offset, length);
    });
}

uint32_t KernIommu::deviceFillSegments(const KernDmaSegment* segments, uint32_t count, Fill fill, void* context)
{
    std::vector<uint8_t> scratch;
    return impl_->writeRuns(segments, count, [&](KernMemoryDescriptor* tracker, uint8_t* host, uint64_t offset,
                                                 uint64_t length) {
        // Filling in place is right only when the mapped memory is the final one: kernel memory,
        // or a buffer the client lent.
        if (!tracker || tracker->writesInPlace()) {
            fill(context, offset, host, length);
            return;
        }
        // Otherwise the bytes are made in a scratch buffer first, because the descriptor may send
        // them straight to the client and leave its own copy unused. The buffer is kept from run
        // to run to save allocations.
        scratch.resize(length);
        fill(context, offset, scratch.data(), length);
        tracker->deviceWrite(host, scratch.data(), length);
    });
}

// A bare lookup: it applies neither the entry's byte range nor its direction and reports no fault.
// The address is good only as long as the page stays mapped.
void* KernIommu::translate(uint64_t busAddress) const
{
    std::shared_lock<std::shared_mutex> g(impl_->mutex);
    const Impl::Entry* e = impl_->pages.find(busAddress / KERN_PAGE_SIZE);
    return e ? e->page + (busAddress & kPageMask) : nullptr;
}

uint64_t KernIommu::mappedPages() const
{
    std::shared_lock<std::shared_mutex> g(impl_->mutex);
    return impl_->pages.size();
}

uint64_t KernIommu::faultCount() const { return impl_->faults.load(); }

bool KernIommu::lastFault(KernIommuFault* fault) const
{
    std::lock_guard<std::mutex> g(impl_->faultMutex);
    // `fault` may be null to ask just whether there has been one; it is left untouched when there
    // was none.
    if (impl_->haveFault && fault) *fault = impl_->last;
    return impl_->haveFault;
}

void KernIommu::setFaultHandler(KernIommuFaultHandler handler, void* context)
{
    std::lock_guard<std::mutex> g(impl_->faultMutex);
    impl_->handler = handler;
    impl_->handlerContext = context;
}

// Maps each host page the range touches to a bus page of its own and writes the bus addresses to
// `busPages`, which must have room for PagesSpanned() entries. Bus addresses of neighbouring pages
// do not follow each other, so callers must go through the array.
bool KernIommu::map(uint8_t* host, uint64_t length, uint32_t direction, KernMemoryDescriptor* tracker,
                    uint64_t* busPages)
{
    if (!host || length == 0 || !busPages) return false;
    const uintptr_t first = reinterpret_cast<uintptr_t>(host);
    const uint64_t count = PagesSpanned(first, length);
    std::unique_lock<std::shared_mutex> g(impl_->mutex);
    if (impl_->pages.size() + count > kScatterMask) return false;
    for (uint64_t made = 0; made < count; made++) {
        const uintptr_t pageStart = (first & ~uintptr_t(kPageMask)) + made * KERN_PAGE_SIZE;
        const uint32_t begin = made == 0 ? uint32_t(first & kPageMask) : 0;
        // The -1 and +1 make a range that ends on a page border give a full page instead of 0. For
        // 0x200 bytes at offset 0xF00, the first page maps [0xF00, 0x1000) and the second [0,
        // 0x100).
        const uint32_t end = made == count - 1 ? uint32_t(((first + length - 1) & kPageMask) + 1) : KERN_PAGE_SIZE;
        const uint64_t busPage =
            impl_->pages.add(Impl::Entry{reinterpret_cast<uint8_t*>(pageStart), begin, end, direction, tracker});
        if (!busPage) {
            // Takes back the pages made so far, so a failed map leaves nothing behind. Those bus
            // addresses are not reused soon.
            for (uint64_t i = 0; i < made; i++) impl_->pages.erase(busPages[i] / KERN_PAGE_SIZE);
            return false;
        }
        busPages[made] = busPage * KERN_PAGE_SIZE;
    }
    return true;
}

// Takes the bus addresses map() wrote, not host addresses. Entries no longer mapped are skipped.
void KernIommu::unmap(const uint64_t* busPages, uint64_t count)
{
    std::unique_lock<std::shared_mutex> g(impl_->mutex);
    for (uint64_t i = 0; i < count; i++) impl_->pages.erase(busPages[i] / KERN_PAGE_SIZE);
}

// ---------------------------------------------------------------------------
// Memory descriptors

struct KernMemoryDescriptor::Impl {
    bool user = false;
    uint8_t* kernelAddress = nullptr;
    uint64_t userAddress = 0;
    uint64_t length = 0;
    uint32_t direction = 0;
    // The request the range was named in. The client's memory can be reached only while that same
    // request is current on the calling thread, which inRequest() tests.
    DevNodeRequest* request = nullptr;

    // Prepares nest: the first sets the memory up, and the complete() that matches it tears it
    // down.
    int prepareCount = 0;
    // While prepared, a range inside a buffer the client lent its node: the
    // server's own mapping of the client's pages (no copy, nothing to send
    // back), page offsets as the client's.
    uint8_t* lent = nullptr;
    uint8_t* shadow = nullptr; // the kernel copy of a client's pages while prepared
    size_t shadowSize = 0;
    bool filled = false;       // the copy holds the client's bytes

    // Guards `written` and `allWritten`, which device writes and kernel mappings may change from
    // different threads.
    std::mutex writtenMutex;
    std::vector<std::pair<uint64_t, uint64_t>> written; // byte ranges of the copy that go back
    bool allWritten = false;
    // Device writes may go straight to the client: an IN range, no kernel
    // mapping made and nothing written into the copy yet.
    std::atomic<bool> direct{false};

    // The copy keeps the client's offset in its first page, so the device sees the same page
    // breaks: for a client address ending in 0x810, the data starts 0x810 into the copy.
    uint64_t shadowOffset() const { return userAddress & kPageMask; }
    bool inRequest() const { return Kern_CurrentRequest() == request; }
};

KernMemoryDescriptor::KernMemoryDescriptor() : impl_(nullptr) {}
KernMemoryDescriptor::~KernMemoryDescriptor() { delete impl_; }

namespace {

bool DirectionValid(uint32_t direction) { return direction >= KERN_DIRECTION_IN && direction <= KERN_DIRECTION_IN_OUT; }

} // namespace

// Describes kernel memory without owning or copying it; the caller keeps it valid for the
// descriptor's life. Such a descriptor is usable for DMA without prepare(), since its host address
// is known from the start.
KernMemoryDescriptor* KernMemoryDescriptor::withAddressRange(void* address, uint64_t length, uint32_t direction)
{
    if (!address || length == 0 || !DirectionValid(direction)) return nullptr;
    if (reinterpret_cast<uintptr_t>(address) > UINTPTR_MAX - length) return nullptr;
    auto* md = new (std::nothrow) KernMemoryDescriptor;
    if (!md) return nullptr;
    md->impl_ = new (std::nothrow) Impl;
    if (!md->impl_) {
        delete md;
        return nullptr;
    }
    md->impl_->kernelAddress = static_cast<uint8_t*>(address);
    md->impl_->length = length;
    md->impl_->direction = direction;
    return md;
}

// Has to be called inside the client's request, which is recorded for later. Nothing of the
// client's memory is touched yet; a bad address shows up in prepare().
KernMemoryDescriptor* KernMemoryDescriptor::withUserRange(uint64_t address, uint64_t length, uint32_t direction)
{
    DevNodeRequest* rq = Kern_CurrentRequest();
    if (!rq || address == 0 || length == 0 || !DirectionValid(direction) || address > UINT64_MAX - length)
        return nullptr;
    if (length > (uint64_t(1) << 40)) return nullptr; // no client offers a terabyte
    auto* md = new (std::nothrow) KernMemoryDescriptor;
    if (!md) return nullptr;
    md->impl_ = new (std::nothrow) Impl;
    if (!md->impl_) {
        delete md;
        return nullptr;
    }
    md->impl_->user = true;
    md->impl_->userAddress = address;
    md->impl_->length = length;
    md->impl_->direction = direction;
    md->impl_->request = rq;
    return md;
}

void KernMemoryDescriptor::free()
{
    if (impl_->prepareCount > 0) {
        Kern_Log("KernMemoryDescriptor: freed while prepared; the client's memory is not updated\n");
        // For kernel memory and lent buffers there is no copy and the pointer is null, which
        // Kern_FreeAligned ignores.
        Kern_FreeAligned(impl_->shadow, impl_->shadowSize);
        impl_->shadow = nullptr;
    }
    KernObject::free();
}

uint64_t KernMemoryDescriptor::getLength() const { return impl_->length; }
uint32_t KernMemoryDescriptor::getDirection() const { return impl_->direction; }
bool KernMemoryDescriptor::isUser() const { return impl_->user; }
bool KernMemoryDescriptor::isPrepared() const { return impl_->prepareCount > 0; }

// Null for a client's range that is not prepared. KernDmaCommand::prepare() relies on this to
// refuse it, so the descriptor has to be prepared before the command is.
uint8_t* KernMemoryDescriptor::hostAddress(uint64_t offset) const
{
    if (!impl_->user) return impl_->kernelAddress + offset;
    if (impl_->lent) return impl_->lent + offset;
    return impl_->shadow ? impl_->shadow + impl_->shadowOffset() + offset : nullptr;
}

KernReturn KernMemoryDescriptor::prepare()
{
    Impl* m = impl_;
    // Kernel memory and nested prepares just raise the count. The first prepare of a client's
    // range does the work, and it fails without raising the count, so no complete() is owed for
    // it.
    if (m->user && m->prepareCount == 0) {
        if (!m->inRequest()) {
            Kern_Log("KernMemoryDescriptor: a client's range prepared outside its request\n");
            return KERN_NOT_PERMITTED;
        }
        // Memory the client lent the node is the client's pages themselves,
        // as wired pages are to a kernel.
        if (void* lent = DevNodeRequest_Direct(m->request, m->userAddress, m->length)) {
            m->lent = static_cast<uint8_t*>(lent);
            // Marked filled because the client's bytes are already there, so map() does not copy
            // anything.
            m->filled = true;
            m->direct = false;
            m->prepareCount++;
            return KERN_SUCCESS;
        }
        // Rounded up to whole pages, counting the offset: 0x1000 bytes at offset 0x800 need
        // 0x2000.
        const size_t size = size_t((m->shadowOffset() + m->length + kPageMask) & ~kPageMask);
        m->shadow = static_cast<uint8_t*>(Kern_MallocAligned(size, KERN_PAGE_SIZE));
        if (!m->shadow) return KERN_NO_MEMORY;
        m->shadowSize = size;
        uint8_t* base = m->shadow + m->shadowOffset();
        int r;
        // With OUT the device will read the memory, so the client's bytes have to be in the copy
        // before a transfer starts. An IN range saves that copy and just probes its first and last
        // byte.
        if (m->direction & KERN_DIRECTION_OUT) {
            r = Kern_CopyIn(m->userAddress, base, m->length);
            m->filled = r == 0;
        } else {
            // Wiring would fail on memory the client does not offer: try both ends.
            r = Kern_CopyIn(m->userAddress, base, 1);
            if (r == 0) r = Kern_CopyIn(m->userAddress + m->length - 1, base + m->length - 1, 1);
            m->filled = false;
        }
        if (r != 0) {
            Kern_FreeAligned(m->shadow, m->shadowSize);
            m->shadow = nullptr;
            return KERN_VM_ERROR;
        }
        std::lock_guard<std::mutex> g(m->writtenMutex);
        m->written.clear();
        m->allWritten = false;
        // Holds for IN alone. With IN_OUT the device may read back what it wrote, and reads come
        // from the copy, so writes have to land there.
        m->direct = m->direction == KERN_DIRECTION_IN;
    }
    m->prepareCount++;
    return KERN_SUCCESS;
}

// Undoes one prepare() and, with the last one, brings the client's memory up to date. DMA commands
// must have completed before that: their bus pages point into the copy freed here.
KernReturn KernMemoryDescriptor::complete()
{
    Impl* m = impl_;
    if (m->prepareCount == 0) return KERN_NOT_READY;
    if (m->prepareCount > 1 || !m->user) {
        m->prepareCount--;
        return KERN_SUCCESS;
    }
    if (m->lent) { // written in place: nothing goes back
        m->lent = nullptr;
        m->filled = false;
        m->prepareCount = 0;
        return KERN_SUCCESS;
    }
    KernReturn result = KERN_SUCCESS;
    if (m->direction & KERN_DIRECTION_IN) {
        std::vector<std::pair<uint64_t, uint64_t>> runs;
        {
            std::lock_guard<std::mutex> g(m->writtenMutex);
            if (m->allWritten)
                runs.emplace_back(0, m->length);
            else
                runs.swap(m->written);
        }
        // Sorting lets the loop below join runs that touch or overlap: (0,100), (100,300) and
        // (500,600) go back as two copies, 0 to 300 and 500 to 600.
        std::sort(runs.begin(), runs.end());
        // Without the request the client cannot be reached. That is an error only if there was
        // something to send back.
        if (!m->inRequest()) {
            if (!runs.empty()) {
                Kern_Log("KernMemoryDescriptor: a client's range completed outside its request\n");
                result = KERN_NOT_PERMITTED;
            }
            runs.clear();
        }
        const uint8_t* base = m->shadow + m->shadowOffset();
        for (size_t i = 0; i < runs.size();) {
            uint64_t begin = runs[i].first, end = runs[i].second;
            for (i++; i < runs.size() && runs[i].first <= end; i++) end = std::max(end, runs[i].second);
            // A failed run does not stop the others; the client gets what can be delivered, and
            // the error is returned at the end.
            if (Kern_CopyOut(base + begin, m->userAddress + begin, end - begin) != 0) result = KERN_VM_ERROR;
        }
    }
    // Runs after a failed copy as well: whatever the result, the descriptor is no longer prepared,
    // and the caller must not complete it again.
    Kern_FreeAligned(m->shadow, m->shadowSize);
    m->shadow = nullptr;
    m->filled = false;
    m->direct = false;
    m->prepareCount = 0;
    return result;
}

void KernMemoryDescriptor::noteWriteOffsets(uint64_t begin, uint64_t end)
{
    std::lock_guard<std::mutex> g(impl_->writtenMutex);
    auto& w = impl_->written;
    // Joins a write to the last run only, so steady transfers keep a single entry. Others are
    // appended unsorted, which complete() sorts out.
    if (!w.empty() && w.back().second == begin) {
        w.back().second = end; // the usual case: the device writes on where it stopped
        return;
    }
    try {
        w.emplace_back(begin, end);
    } catch (...) {
        impl_->allWritten = true; // cannot keep track: send everything back
    }
}

void KernMemoryDescriptor::noteDeviceWrite(const uint8_t* host, uint64_t length)
{
    if (!impl_->user || !impl_->shadow) return;
    const uint8_t* base = impl_->shadow + impl_->shadowOffset();
    // Addresses outside the range are ignored, so the offsets recorded stay within the client's
    // buffer.
    if (host < base || uint64_t(host - base) + length > impl_->length) return;
    const uint64_t begin = uint64_t(host - base);
    noteWriteOffsets(begin, begin + length);
}

bool KernMemoryDescriptor::writesInPlace() const { return impl_->lent != nullptr; }

// Puts device bytes where the client will see them: into lent memory, straight to the client, or
// into the copy with a note for complete(). The IOMMU calls it for each run of a mapping that has
// a tracker.
void KernMemoryDescriptor::deviceWrite(uint8_t* host, const void* source, uint64_t length)
{
    Impl* m = impl_;
    if (m->lent) {
        memcpy(host, source, length);
        return;
    }
    if (m->user && m->shadow) {
        const uint8_t* base = m->shadow + m->shadowOffset();
        const bool inRange = host >= base && uint64_t(host - base) + length <= m->length;
        // The direct way needs an IN range still marked direct and the client's request on this
        // very thread. If any of this fails, or the copy-out itself, the bytes go into the copy
        // instead.
        if (inRange && m->direct.load() && m->inRequest() &&
            Kern_CopyOut(source, m->userAddress + uint64_t(host - base), length) == 0)
            return;
        // Through the copy from now on, so that complete() never sends back
        // older bytes over newer ones.
        m->direct = false;
    }
    memcpy(host, source, length);
    // Does nothing for kernel memory, where the copy above was already the final place.
    noteDeviceWrite(host, length);
}

KernMemoryMap* KernMemoryDescriptor::map()
{
    Impl* m = impl_;
    if (m->user) {
        // An unprepared client's range has no host memory to show. Kernel memory needs no prepare.
        if (m->prepareCount == 0) return nullptr;
        // prepare() leaves an IN range's copy unfilled. The whole copy goes back once it is
        // mapped, so it must hold the client's bytes first, or parts the kernel did not touch
        // would come back as garbage.
        if (!m->filled) {
            if (!m->inRequest()) return nullptr;
            // The kernel sees the client's bytes through its mapping.
            if (Kern_CopyIn(m->userAddress, m->shadow + m->shadowOffset(), m->length) != 0) return nullptr;
            m->filled = true;
        }
        if (m->direction & KERN_DIRECTION_IN) {
            // Writes through a mapping cannot be seen, so the whole range is marked as written.
            std::lock_guard<std::mutex> g(m->writtenMutex);
            m->allWritten = true;
            m->direct = false;  // the whole copy goes back: device writes must land in it
        }
    }
    auto* map = new (std::nothrow) KernMemoryMap(this, hostAddress(0), m->length);
    return map;
}

KernMemoryMap::KernMemoryMap(KernMemoryDescriptor* descriptor, uint8_t* address, uint64_t length)
    : descriptor_(descriptor), address_(address), length_(length)
{
    // The mapping keeps the descriptor alive but does not count as a prepare: for a client's
    // range, the address is good only until the last complete().
    descriptor_->retain();
}

KernMemoryMap::~KernMemoryMap() { descriptor_->release(); }
uint8_t* KernMemoryMap::getAddress() const { return address_; }
uint64_t KernMemoryMap::getLength() const { return length_; }
KernMemoryDescriptor* KernMemoryMap::getMemoryDescriptor() const { return descriptor_; }

// ---------------------------------------------------------------------------
// DMA commands

struct KernDmaCommand::Impl {
    KernIommu* mapper = nullptr;
    // Upper limit on one segment. Segments end at page borders anyway, so a value above the page
    // size changes nothing, while a smaller one splits pages.
    uint64_t maxSegment = KERN_PAGE_SIZE;
    uint64_t maxTransfer = 0;
    KernMemoryDescriptor* md = nullptr;
    int prepareCount = 0;
    uint64_t firstOffset = 0; // offset of byte 0 in its page
    // One bus address per page of the range, in order; filled while prepared, empty otherwise.
    std::vector<uint64_t> busPages;
};

KernDmaCommand::KernDmaCommand() : impl_(nullptr) {}
KernDmaCommand::~KernDmaCommand() { delete impl_; }

KernDmaCommand* KernDmaCommand::withSpecification(KernIommu* mapper, uint8_t numAddressBits,
                                                  uint64_t maxSegmentSize, uint64_t maxTransferSize,
                                                  uint32_t alignment)
{
    // Other address widths and alignments are refused instead of being quietly ignored: bus pages
    // lie above 4 GiB, so a device with 32-bit addresses could not reach them.
    if (!mapper || numAddressBits != 64 || alignment != 1) return nullptr;
    auto* cmd = new (std::nothrow) KernDmaCommand;
    if (!cmd) return nullptr;
    cmd->impl_ = new (std::nothrow) Impl;
    if (!cmd->impl_) {
        delete cmd;
        return nullptr;
    }
    // Retained after the last step that can fail, so the failure paths above have no reference to
    // give back.
    mapper->retain();
    cmd->impl_->mapper = mapper;
    cmd->impl_->maxSegment = maxSegmentSize ? maxSegmentSize : KERN_PAGE_SIZE;
    cmd->impl_->maxTransfer = maxTransferSize;
    return cmd;
}

void KernDmaCommand::free()
{
    // The descriptor is cleared first, because unmapping its pages still needs the mapper released
    // on the next line.
    if (impl_->md) clearMemoryDescriptor(true);
    impl_->mapper->release();
    KernObject::free();
}

// A command carries one descriptor at a time and holds a reference to it; a second one gets
// KERN_BUSY until the first is cleared. A maximum transfer size of 0 means no limit.
KernReturn KernDmaCommand::setMemoryDescriptor(KernMemoryDescriptor* descriptor, bool autoPrepare)
{
    if (impl_->md) return KERN_BUSY;
    if (!descriptor || (impl_->maxTransfer && descriptor->getLength() > impl_->maxTransfer)) return KERN_BAD_ARGUMENT;
    descriptor->retain();
    impl_->md = descriptor;
    if (autoPrepare) {
        // This prepares the command, not the descriptor. A client's range that is not yet prepared
        // itself makes it fail with KERN_NOT_READY, and the reference just taken is returned.
        const KernReturn r = prepare();
        if (r != KERN_SUCCESS) {
            impl_->md = nullptr;
            descriptor->release();
            return r;
        }
    }
    return KERN_SUCCESS;
}

KernReturn KernDmaCommand::clearMemoryDescriptor(bool autoComplete)
{
    if (!impl_->md) return KERN_NOT_READY;
    // Completes every outstanding prepare, however deeply nested, so that the bus pages are
    // unmapped before the descriptor's reference goes.
    if (autoComplete) {
        while (impl_->prepareCount > 0) complete();
    }
    impl_->md->release();
    impl_->md = nullptr;
    return KERN_SUCCESS;
}

KernMemoryDescriptor* KernDmaCommand::getMemoryDescriptor() const { return impl_->md; }

KernReturn KernDmaCommand::prepare()
{
    Impl* c = impl_;
    if (!c->md) return KERN_NOT_READY;
    if (c->prepareCount == 0) {
        uint8_t* host = c->md->hostAddress(0);
        if (!host) return KERN_NOT_READY;
        const uint64_t length = c->md->getLength();
        const uint64_t first = reinterpret_cast<uintptr_t>(host);
        try {
            // Sized by the pages touched, which is the room KernIommu::map() writes into.
            c->busPages.assign(PagesSpanned(first, length), 0);
        } catch (...) {
            return KERN_NO_MEMORY;
        }
        // A client's range is passed as its own tracker so that device writes find their way back
        // to the client. Kernel memory gets null and is written directly.
        if (!c->mapper->map(host, length, c->md->getDirection(), c->md->isUser() ? c->md : nullptr,
                            c->busPages.data())) {
            c->busPages.clear();
            return KERN_NO_MEMORY;
        }
        c->firstOffset = first & kPageMask;
    }
    c->prepareCount++;
    return KERN_SUCCESS;
}

KernReturn KernDmaCommand::complete()
{
    Impl* c = impl_;
    if (c->prepareCount == 0) return KERN_NOT_READY;
    // The last complete() unmaps; from then on a device still using these bus addresses faults.
    if (--c->prepareCount == 0) {
        c->mapper->unmap(c->busPages.data(), c->busPages.size());
        c->busPages.clear();
    }
    return KERN_SUCCESS;
}

// Hands out the transfer piece by piece: `numSegments` is the array's room on entry and the number
// made on return, and `offset` moves on to the first byte not yet covered. A caller with a small
// array calls again with the same offset until it reaches the length.
KernReturn KernDmaCommand::genIOVMSegments(uint64_t* offset, KernDmaSegment* segments, uint32_t* numSegments)
{
    Impl* c = impl_;
    if (!offset || !numSegments || (*numSegments && !segments)) return KERN_BAD_ARGUMENT;
    const uint32_t max = *numSegments;
    *numSegments = 0;
    if (c->prepareCount == 0) return KERN_NOT_READY;
    const uint64_t length = c->md->getLength();
    // Asking past the end is an error, so a caller's loop should stop once the offset equals the
    // length.
    if (*offset >= length) return KERN_OVERRUN;
    uint32_t made = 0;
    uint64_t at = *offset;
    while (made < max && at < length) {
        const uint64_t pos = c->firstOffset + at;
        const uint64_t inPage = pos & kPageMask;
        // A segment ends at the page border, the end of the range or the size limit, whichever
        // comes first. With a first offset of 0xF00 and a length of 0x300, page 0 gives 0x100
        // bytes at 0xF00 and page 1 gives 0x200 bytes at 0.
        const uint64_t n = std::min({KERN_PAGE_SIZE - inPage, length - at, c->maxSegment});
        segments[made++] = {c->busPages[pos / KERN_PAGE_SIZE] + inPage, n};
        at += n;
    }
    *offset = at;
    *numSegments = made;
    return KERN_SUCCESS;
}
