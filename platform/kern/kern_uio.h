// Kernel kit: user I/O descriptors (a kernel's uio). A read or write on a
// device node hands the driver one of these: where the bytes go or come
// from, how many are left, and the direction. The driver moves bytes with
// KernUio_Move, which advances the descriptor; it never looks at the
// address itself. One contiguous range (the node layer offers no more).
#pragma once

#include <cstdint>

// Where the range lives: the calling client's memory (reached through
// Kern_CopyIn/Kern_CopyOut, so only inside its request) or the host's own.
inline constexpr int KERN_UIO_USERSPACE = 0;
inline constexpr int KERN_UIO_SYSSPACE = 1;

// Direction, as a kernel's uio_rw: READ moves bytes from the driver into the
// range (a read of the node), WRITE from the range into the driver.
inline constexpr int KERN_UIO_READ = 0;
inline constexpr int KERN_UIO_WRITE = 1;

struct KernUio {
    uint64_t base;   // next byte of the range
    uint64_t resid;  // bytes left
    int64_t offset;  // position in the node, advanced with every move
    int space;       // KERN_UIO_USERSPACE or KERN_UIO_SYSSPACE
    int direction;   // KERN_UIO_READ or KERN_UIO_WRITE
};

// Describes `length` bytes at `base` (caller storage; nothing to free).
void KernUio_Init(KernUio* uio, int space, int direction, uint64_t base, uint64_t length, int64_t offset);
inline int KernUio_Direction(const KernUio* uio) { return uio->direction; }  // uio_rw
inline uint64_t KernUio_Resid(const KernUio* uio) { return uio->resid; }

// uiomove: moves min(n, resid) bytes between `kernel` and the range, in the
// descriptor's direction, and advances base, offset and resid by what moved.
// 0, or a positive system error (devnode.h): EFAULT for memory the client did
// not offer or outside its request, ENXIO when the client went away; nothing
// is advanced then.
int KernUio_Move(void* kernel, uint64_t n, KernUio* uio);
