// Kernel DMA memory with a table of the bus address of every 4 KiB page; a
// view over a run of the segments of a DMA buffer (`dma_subbuf`); and the
// kernel address and contiguity of a DMA buffer.
#pragma once

#include <cstdint>

#include "common/driver/zet_os.h"

struct zet_board;

// Page-aligned kernel memory of `pages` pages described for DMA, and the bus
// address of each page.
struct dma_memory {
    dma_buffer* buffer;  // over the memory (os_dma_kernel), reset
    uint8_t* kaddr;      // pages x 4096 bytes, 4096-aligned
    uint32_t pages;
    uint64_t bus[1];     // `pages` entries
};

// `pages` pages (direction code of zet_os.h), or NULL when memory is short,
// the buffer cannot be made or yields fewer segments than pages.
dma_memory* dma_memory_alloc(zet_board* board, uint32_t pages, int direction);
// Frees the DMA buffer, the memory and the record; NULL is ignored.
void dma_memory_free(dma_memory* memory);

// The view's operations (`sdma_proc`: map, reset, next, free).
extern const dma_buffer_ops sdma_proc;

// A view of `count` segments of `parent` starting at segment `first`: its
// walk yields exactly those (reset positions the parent on the first of
// them); map maps the parent; free frees only the view. NULL without a
// parent, when first + count exceeds the parent's pages, or when memory is
// short. The view is positioned when made.
dma_buffer* dma_subbuf(dma_buffer* parent, uint32_t first, uint32_t count);

// Maps and resets the buffer and walks it: the kernel address of its first
// segment (NULL when mapping or the first segment fails), with the total
// length and whether every segment follows the previous one both in kernel
// and in bus addresses (either output may be NULL). Leaves the buffer
// walked to its end.
uint8_t* dma_buffer_kaddr(dma_buffer* buffer, uint64_t* length, int* contiguous);
