// Memory pointers over client memory, kernel memory and user I/O
// descriptors: the three operation tables and the dispatching helpers.
#include "common/driver/mem_ptr.h"

#include <cstring>

#include "common/driver/zet_errno.h"
#include "common/driver/zet_os.h"
#include "common/shared/zetcom_dbgprint.h"
#include "platform/kern/kern_uio.h"

namespace {

// Lets callers copy or map memory without knowing its kind, by pairing an address with a table of
// operations. The mem_ptr_* makers choose the table, and the mem_* helpers dispatch through it or
// fail when there is none. Client and kernel pointers are plain addresses that can be moved,
// whereas a descriptor keeps its own position and can only be copied through in sequence.
mem_ptr AddOffset(mem_ptr p, int64_t delta) { return {p.address + uint64_t(delta), p.ops}; }

uint8_t* Kernel(mem_ptr p) { return reinterpret_cast<uint8_t*>(uintptr_t(p.address)); }
KernUio* Uio(mem_ptr p) { return reinterpret_cast<KernUio*>(uintptr_t(p.address)); }

int UserCopyIn(mem_ptr p, void* dst, uint32_t length) { return os_copyin(p.address, dst, length); }
int UserCopyOut(const void* src, mem_ptr p, uint32_t length) { return os_copyout(src, p.address, length); }
dma_buffer* UserDma(zet_board* board, mem_ptr p, uint32_t length, int direction)
{
    return os_dma_user(board, p.address, length, direction);
}

int KernelCopyIn(mem_ptr p, void* dst, uint32_t length)
{
    // A zero length skips the copy, so null pointers are acceptable then; memmove also allows the
    // two ranges to overlap.
    if (length) memmove(dst, Kernel(p), length);
    return 0;
}
int KernelCopyOut(const void* src, mem_ptr p, uint32_t length)
{
    if (length) memmove(Kernel(p), src, length);
    return 0;
}
dma_buffer* KernelDma(zet_board* board, mem_ptr p, uint32_t length, int direction)
{
    return os_dma_kernel(board, Kernel(p), length, direction);
}

mem_ptr UioOffset(mem_ptr p, int64_t)
{
    zetcom_log(3, "mem_uio_offset not implemented!\n");
    // A copy after this still starts wherever the descriptor stands, not at the requested offset.
    return p;
}
int UioCopyIn(mem_ptr p, void* dst, uint32_t length)
{
    KernUio* uio = Uio(p);
    // WRITE is the client's view: the client writes, so the bytes flow into the driver.
    if (!uio || KernUio_Direction(uio) != KERN_UIO_WRITE) return -ZET_EFAULT;
    // The descriptor's positive error code is negated to fit the driver's convention; 0 stays 0.
    return -KernUio_Move(dst, length, uio);
}
int UioCopyOut(const void* src, mem_ptr p, uint32_t length)
{
    KernUio* uio = Uio(p);
    if (!uio || KernUio_Direction(uio) != KERN_UIO_READ) return -ZET_EFAULT;
    // A READ descriptor only reads from the kernel side.
    return -KernUio_Move(const_cast<void*>(src), length, uio);
}
dma_buffer* UioDma(zet_board*, mem_ptr, uint32_t, int)
{
    zetcom_log(3, "mem_uio_offset not implemented!\n");
    return nullptr;
}

}  // namespace

// The initialisers are positional and must follow the slot order of mem_ptr_ops.
const mem_ptr_ops mem_user = {AddOffset, UserCopyIn, UserCopyOut, UserDma};
const mem_ptr_ops mem_kernel = {AddOffset, KernelCopyIn, KernelCopyOut, KernelDma};
const mem_ptr_ops mem_uio = {UioOffset, UioCopyIn, UioCopyOut, UioDma};

mem_ptr mem_ptr_user(uint64_t address) { return {address, &mem_user}; }
mem_ptr mem_ptr_kernel(void* address) { return {uint64_t(reinterpret_cast<uintptr_t>(address)), &mem_kernel}; }
// Only the descriptor's address is stored and no reference is taken, so it must outlive the
// mem_ptr.
mem_ptr mem_ptr_uio(KernUio* uio) { return {uint64_t(reinterpret_cast<uintptr_t>(uio)), &mem_uio}; }

// A negative delta works through unsigned wraparound in AddOffset: 0x1000 moved by -16 gives
// 0xff0.
mem_ptr mem_offset(mem_ptr pointer, int64_t delta) { return pointer.ops ? pointer.ops->offset(pointer, delta) : pointer; }

int mem_copyin(mem_ptr pointer, void* kernelDestination, uint32_t length)
{
    return pointer.ops ? pointer.ops->copyin(pointer, kernelDestination, length) : -ZET_EFAULT;
}

int mem_copyout(const void* kernelSource, mem_ptr pointer, uint32_t length)
{
    return pointer.ops ? pointer.ops->copyout(kernelSource, pointer, length) : -ZET_EFAULT;
}

dma_buffer* mem_dma(zet_board* board, mem_ptr pointer, uint32_t length, int direction)
{
    // NULL covers both a missing table and a kind without DMA, so callers cannot tell these apart.
    return pointer.ops ? pointer.ops->dma(board, pointer, length, direction) : nullptr;
}
