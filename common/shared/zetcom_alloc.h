// Zero-filled blocks for the image code: the C heap in user space, the
// kernel allocator that the driver host installs (tobra/s_mem.h) in the
// kernel build.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>

#ifdef ZETCOM_KERNEL
#include "tobra/s_mem.h"
#endif

inline void* zetcom_zalloc(size_t bytes)
{
#ifdef ZETCOM_KERNEL
    void* p = MEM_KernelAlloc(bytes);
#else
    void* p = std::malloc(bytes);
#endif
    if (p) std::memset(p, 0, bytes);
    return p;
}

// NULL is ignored.
inline void zetcom_zfree(void* block)
{
    if (!block) return;
#ifdef ZETCOM_KERNEL
    MEM_KernelFree(block);
#else
    std::free(block);
#endif
}
