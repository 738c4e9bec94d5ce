// DMA descriptions of the driver core: a dma_buffer over kernel memory or
// over the calling client's memory, built on a memory descriptor and a DMA
// command of the board's PCI device (segments of at most 4096 bytes), with
// its page count, an optional kernel mapping and a segment walk.
#include "common/driver/zet_os.h"

#include "common/shared/zetcom_dbgprint.h"
#include "mac/driver/mac_board_device.h"
#include "platform/pci/pci.h"
#include "platform/kern/kern.h"

#include <cstring>

namespace {

// Build sets up a buffer over a memory descriptor, and the operations in dmaCB work on it from
// there: DmaMap adds a kernel view on request, DmaReset and DmaNext walk the bus segments, and
// DmaFree undoes it all. Callers hold a pointer to head, which must stay the first member because
// the operations cast that pointer back to the whole struct. The walk position lives in the buffer
// itself, so one buffer supports one walk at a time.
struct MacDmaBuffer {
    dma_buffer head;          // dmaCB and the page count
    KernMemoryDescriptor* md; // retained
    KernDmaCommand* cmd;
    KernMemoryMap* map;       // NULL until map
    uint64_t offset;          // of the next segment
};

// The mapping is made once; later calls find it and succeed again. DmaFree releases it.
int DmaMap(dma_buffer* buffer)
{
    auto* b = reinterpret_cast<MacDmaBuffer*>(buffer);
    if (!b->map) b->map = b->md->map();
    return b->map != nullptr;
}

void DmaReset(dma_buffer* buffer) { reinterpret_cast<MacDmaBuffer*>(buffer)->offset = 0; }

int DmaNext(dma_buffer* buffer, dma_sg_entry* entry)
{
    auto* b = reinterpret_cast<MacDmaBuffer*>(buffer);
    // genIOVMSegments moves the offset past the segment it returns, so the start is saved first to
    // work out kaddr.
    const uint64_t start = b->offset;
    KernDmaSegment segment{};
    uint32_t count = 1;
    if (b->cmd->genIOVMSegments(&b->offset, &segment, &count) != KERN_SUCCESS || count == 0 || segment.length == 0) {
        memset(entry, 0, sizeof *entry);
        return 0;
    }
    entry->bus = segment.address;
    entry->length = uint32_t(segment.length);
    // Without an earlier DmaMap the entry carries a bus address only.
    entry->kaddr = b->map ? b->map->getAddress() + start : nullptr;
    return 1;
}

void DmaFree(dma_buffer* buffer)
{
    if (!buffer) return;
    auto* b = reinterpret_cast<MacDmaBuffer*>(buffer);
    // Taken down in the reverse order of Build: the command lets go of the descriptor before the
    // prepare() is balanced by complete() and the reference is dropped.
    if (b->map) b->map->release();
    b->cmd->clearMemoryDescriptor(true);
    b->cmd->release();
    b->md->complete();
    b->md->release();
    zetcom_free(b);
}

uint32_t PlatformDirection(int direction)
{
    switch (direction) {
    case OS_DMA_TO_DEVICE: return KERN_DIRECTION_OUT;
    case OS_DMA_FROM_DEVICE: return KERN_DIRECTION_IN;
    case OS_DMA_BIDIRECTIONAL: return KERN_DIRECTION_IN_OUT;
    default: return 0;
    }
}

// Builds the buffer over `md` (which the caller keeps its own reference to).
dma_buffer* Build(zet_board* board, KernMemoryDescriptor* md)
{
    auto* b = static_cast<MacDmaBuffer*>(zetcom_malloc(sizeof(MacDmaBuffer)));
    if (!b) return nullptr;
    memset(b, 0, sizeof *b);
    PciDevice* device = MacPci_BoardDevice(board);
    KernDmaCommand* cmd =
        device ? KernDmaCommand::withSpecification(device->iommu(), 64, KERN_PAGE_SIZE, 0, 1) : nullptr;
    if (!cmd) {
        zetcom_log(3, "IODMACommand::withSpecification failed\n");
        zetcom_free(b);
        return nullptr;
    }
    if (md->prepare() != KERN_SUCCESS) {
        cmd->release();
        zetcom_free(b);
        return nullptr;
    }
    KernReturn r = cmd->setMemoryDescriptor(md, true);
    KernDmaSegment first{};
    uint32_t count = 0;
    if (r == KERN_SUCCESS) {
        // This probe uses its own offset, so the buffer's offset stays 0 and the first DmaNext
        // starts at the beginning.
        uint64_t offset = 0;
        count = 1;
        r = cmd->genIOVMSegments(&offset, &first, &count);
        // Cleared only where setMemoryDescriptor succeeded; the block below undoes the rest for
        // both kinds of failure.
        if (r != KERN_SUCCESS || count == 0) cmd->clearMemoryDescriptor(true);
    }
    if (r != KERN_SUCCESS || count == 0) {
        zetcom_log(3, "gen64IOVMSegments error 0x%08X\n", r);
        md->complete();
        cmd->release();
        zetcom_free(b);
        return nullptr;
    }
    const uint64_t a = first.address, length = md->getLength();
    b->head.ops = &dmaCB;
    // Counts the pages touched, not length / 4096. With a = 0x1F00 and length = 0x200 the last
    // byte is at 0x20FF, so 2 - 1 + 1 gives 2 pages.
    b->head.pages = uint32_t(((a + length - 1) >> 12) - (a >> 12) + 1);
    md->retain();
    b->md = md;
    b->cmd = cmd;
    return &b->head;
}

} // namespace

const dma_buffer_ops dmaCB = {DmaMap, DmaReset, DmaNext, DmaFree};

dma_buffer* os_dma_kernel(zet_board* board, void* address, size_t length, int direction)
{
    if (!address || length == 0) return nullptr;
    const uint32_t platform = PlatformDirection(direction);
    // PlatformDirection returns 0 for a value it does not know.
    if (!platform) {
        zetcom_log(3, "MacDma(Kernel): unexpected direction 0x%02X\n", unsigned(direction));
        return nullptr;
    }
    KernMemoryDescriptor* md = KernMemoryDescriptor::withAddressRange(address, length, platform);
    if (!md) return nullptr;
    dma_buffer* buffer = Build(board, md);
    // Build took its own reference if it succeeded; if it failed, this drops the last one held
    // here.
    md->release();
    return buffer;
}

dma_buffer* os_dma_user(zet_board* board, uint64_t address, size_t length, int direction)
{
    if (address == 0) return nullptr;
    const uint32_t platform = PlatformDirection(direction);
    if (!platform) {
        zetcom_log(3, "MacDma(User): unexpected direction 0x%02X\n", unsigned(direction));
        return nullptr;
    }
    KernMemoryDescriptor* md = KernMemoryDescriptor::withUserRange(address, length, platform);
    if (!md) return nullptr;
    dma_buffer* buffer = Build(board, md);
    md->release();
    return buffer;
}
