// Kernel DMA memory with its page table of bus addresses, sub-range views
// over DMA buffers, and the kernel address of a buffer.
#include "common/driver/dma_memory.h"

#include <cstddef>
#include <cstring>

#include "platform/kern/kern.h"

namespace {

// Allocates page-aligned kernel memory, describes it as a DMA buffer and walks that buffer once to
// fill the bus address table at the end of the record. The views hold no segments themselves: they
// forward map, reset and next to the parent and so move the parent's own walk position. A parent
// and its views therefore cannot be walked at the same time, and the parent must outlive them.
constexpr uint32_t kPage = 4096;

size_t RecordSize(uint32_t pages)
{
    // `bus` is declared with one entry, so the table runs past the struct: 3 pages need the offset
    // of `bus` plus 24 bytes.
    return offsetof(dma_memory, bus) + sizeof(uint64_t) * (pages ? pages : 1);
}

// The view: its head, the parent and its place in it.
struct SubBuffer {
    dma_buffer head;     // sdma_proc; pages = segments covered
    dma_buffer* parent;
    uint32_t first;      // index of the first segment in the parent
    uint32_t handed;     // segments handed out since the last positioning
};

SubBuffer* Sub(dma_buffer* b) { return reinterpret_cast<SubBuffer*>(b); }

// Resets the parent and steps it to the view's first segment.
void Position(SubBuffer* s)
{
    s->parent->ops->reset(s->parent);
    s->handed = 0;
    dma_sg_entry skipped;
    for (uint32_t i = 0; i < s->first; i++)
        if (!s->parent->ops->next(s->parent, &skipped)) break;
}

int SubMap(dma_buffer* b) { return Sub(b)->parent->ops->map(Sub(b)->parent); }

void SubReset(dma_buffer* b)
{
    // With nothing handed out, the view still stands where Position left it, so stepping over the
    // `first` segments again is saved.
    if (Sub(b)->handed) Position(Sub(b));
}

int SubNext(dma_buffer* b, dma_sg_entry* entry)
{
    SubBuffer* s = Sub(b);
    // The view ends by its own count even if the parent has more: first 2 and count 3 give
    // segments 2, 3 and 4.
    if (s->handed >= s->head.pages) {
        memset(entry, 0, sizeof *entry);
        return 0;
    }
    if (!s->parent->ops->next(s->parent, entry)) return 0;
    s->handed++;
    return 1;
}

void SubFree(dma_buffer* b) { zetcom_free(b); }

}  // namespace

const dma_buffer_ops sdma_proc = {SubMap, SubReset, SubNext, SubFree};

dma_memory* dma_memory_alloc(zet_board* board, uint32_t pages, int direction)
{
    if (pages == 0 || uint64_t(pages) * kPage > UINT32_MAX) return nullptr;
    auto* m = static_cast<dma_memory*>(zetcom_malloc(RecordSize(pages)));
    if (!m) return nullptr;
    // Zeroing keeps `buffer` NULL until it is made, so one test below catches a failure of either
    // step and dma_memory_free can take a half-built record.
    memset(m, 0, RecordSize(pages));
    m->pages = pages;
    m->kaddr = static_cast<uint8_t*>(Kern_MallocAligned(size_t(pages) * kPage, kPage));
    if (m->kaddr) m->buffer = os_dma_kernel(board, m->kaddr, size_t(pages) * kPage, direction);
    if (!m->buffer) {
        dma_memory_free(m);
        return nullptr;
    }
    dma_sg_entry e;
    for (uint32_t i = 0; i < pages; i++) {
        if (!m->buffer->ops->next(m->buffer, &e)) {
            dma_memory_free(m);
            return nullptr;
        }
        m->bus[i] = e.bus;
    }
    m->buffer->ops->reset(m->buffer);
    return m;
}

void dma_memory_free(dma_memory* memory)
{
    if (!memory) return;
    if (memory->buffer) memory->buffer->ops->free(memory->buffer);
    Kern_FreeAligned(memory->kaddr, size_t(memory->pages) * kPage);
    zetcom_free(memory);
}

dma_buffer* dma_subbuf(dma_buffer* parent, uint32_t first, uint32_t count)
{
    // Summed in 64 bits, since 0xFFFFFFFF + 2 would wrap to 1 and pass. A count of 0 gives an
    // empty view.
    if (!parent || uint64_t(first) + count > parent->pages) return nullptr;
    auto* s = static_cast<SubBuffer*>(zetcom_malloc(sizeof(SubBuffer)));
    if (!s) return nullptr;
    s->head.ops = &sdma_proc;
    s->head.pages = count;
    s->parent = parent;
    s->first = first;
    Position(s);
    return &s->head;
}

uint8_t* dma_buffer_kaddr(dma_buffer* buffer, uint64_t* length, int* contiguous)
{
    uint64_t total = 0;
    // Stays 1 when there is no first segment, so look at the returned address before this flag.
    int together = 1;
    uint8_t* first = nullptr;
    dma_sg_entry e;
    if (buffer && buffer->ops->map(buffer)) {
        buffer->ops->reset(buffer);
        if (buffer->ops->next(buffer, &e) && e.kaddr) {
            first = e.kaddr;
            total = e.length;
            uintptr_t kernelEnd = uintptr_t(e.kaddr) + e.length;
            uint64_t busEnd = e.bus + e.length;
            while (buffer->ops->next(buffer, &e)) {
                if (uintptr_t(e.kaddr) != kernelEnd || e.bus != busEnd) together = 0;
                total += e.length;
                kernelEnd = uintptr_t(e.kaddr) + e.length;
                busEnd = e.bus + e.length;
            }
        }
    }
    if (length) *length = first ? total : 0;
    if (contiguous) *contiguous = together;
    return first;
}
