// The memory pointer (`mem_ptr`): a two-word value, passed and returned by
// value, over the calling client's memory, kernel memory or a user I/O
// descriptor, so that copies and DMA mappings need not know which kind of
// memory they address. Each kind has one static operations table.
#pragma once

#include <cstdint>

struct zet_board;
struct dma_buffer;
struct mem_ptr_ops;
struct KernUio;

struct mem_ptr {
    uint64_t address;        // client address, kernel address or KernUio*
    const mem_ptr_ops* ops;  // mem_user, mem_kernel or mem_uio; NULL: none
};

// Operations of one kind, in this slot order.
struct mem_ptr_ops {
    mem_ptr (*offset)(mem_ptr pointer, int64_t delta);
    int (*copyin)(mem_ptr pointer, void* kernelDestination, uint32_t length);
    int (*copyout)(const void* kernelSource, mem_ptr pointer, uint32_t length);
    dma_buffer* (*dma)(zet_board* board, mem_ptr pointer, uint32_t length, int direction);
};

// Client memory: offsets add; copies are os_copyin/os_copyout (inside the
// client's request only); DMA is os_dma_user.
extern const mem_ptr_ops mem_user;
// Kernel memory: offsets add; copies are plain memory copies (0); DMA is
// os_dma_kernel.
extern const mem_ptr_ops mem_kernel;
// A user I/O descriptor (platform/kern/kern_uio.h): copyin needs a WRITE
// descriptor and copyout a READ one (else -ZET_EFAULT); the bytes move
// through the descriptor, which advances. Offsets and DMA are not supported:
// both log "mem_uio_offset not implemented!\n" at level 3; the offset comes
// back unchanged and DMA gives NULL.
extern const mem_ptr_ops mem_uio;

mem_ptr mem_ptr_user(uint64_t address);
mem_ptr mem_ptr_kernel(void* address);
mem_ptr mem_ptr_uio(KernUio* uio);

// The pointer moved by delta bytes; unchanged without a table.
mem_ptr mem_offset(mem_ptr pointer, int64_t delta);
// 0, or a negative error; -ZET_EFAULT without a table.
int mem_copyin(mem_ptr pointer, void* kernelDestination, uint32_t length);
int mem_copyout(const void* kernelSource, mem_ptr pointer, uint32_t length);
// A DMA description of `length` bytes at the pointer (direction code of
// zet_os.h), or NULL (also without a table).
dma_buffer* mem_dma(zet_board* board, mem_ptr pointer, uint32_t length, int direction);
