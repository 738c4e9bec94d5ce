// Kernel kit: user I/O descriptors over one range of the host's memory or of
// the calling client's, moved through the request's copies.
#include "platform/kern/kern_uio.h"

#include <cstring>

#include "platform/devnode/devnode.h"
#include "platform/kern/kern.h"

void KernUio_Init(KernUio* uio, int space, int direction, uint64_t base, uint64_t length, int64_t offset)
{
    uio->base = base;
    uio->resid = length;
    uio->offset = offset;
    uio->space = space;
    uio->direction = direction;
}

int KernUio_Move(void* kernel, uint64_t n, KernUio* uio)
{
    if (n > uio->resid) n = uio->resid;
    if (n == 0) return 0;
    const bool toRange = uio->direction == KERN_UIO_READ;
    if (uio->space == KERN_UIO_SYSSPACE) {
        auto* range = reinterpret_cast<uint8_t*>(uintptr_t(uio->base));
        if (!range || !kernel) return DEVNODE_EFAULT;
        if (toRange)
            memmove(range, kernel, n);
        else
            memmove(kernel, range, n);
    } else {
        const int r = toRange ? Kern_CopyOut(kernel, uio->base, n) : Kern_CopyIn(uio->base, kernel, n);
        if (r < 0) return -r;
    }
    uio->base += n;
    uio->offset += int64_t(n);
    uio->resid -= n;
    return 0;
}
