// Memory hooks: every allocation of the library goes through a chain of
// hooks whose bottom is the C library (or, in the kernel build, the kernel
// allocator that the driver host installs). Hooks can only be installed
// before the first allocation of the process.
#pragma once

#include "tobra/s_def.h"

typedef bool (*MemCheckProc)(void* context, struct MemHook* next);
typedef void* (*MemAllocProc)(void* context, size_t size);
typedef void* (*MemReallocProc)(void* context, void* block, size_t size);
typedef void (*MemFreeProc)(void* context, void* block);

// The four procedures in hook order, as MEM_Hook takes them.
struct MemProcs {
    MemCheckProc memCheck;
    MemAllocProc memAlloc;
    MemReallocProc memRealloc;
    MemFreeProc memFree;
};

struct MemHook {
    MemCheckProc memCheck;     // may be NULL
    MemAllocProc memAlloc;     // may be NULL: falls through to older hooks
    MemReallocProc memRealloc; // may be NULL
    MemFreeProc memFree;       // may be NULL
    void* context;
    MemHook* next;             // older hook, NULL at the bottom
};

void MEM_InitModule();
void MEM_Shutdown();

void* MEM_Alloc(size_t size);
void* MEM_Alloc0(size_t size);
void* MEM_AllocN(size_t count, size_t size);
void* MEM_Calloc(size_t count, size_t size);
void MEM_Free(void* block);
#if !TOBRA_KERNEL
void* MEM_Realloc(void* block, size_t size);
void* MEM_ReallocN(void* block, size_t count, size_t size);
#endif
bool MEM_Equal(const void* a, const void* b, size_t length);

MemHook* MEM_Hook(const MemProcs* procs, void* context);
MemHook* MEM_NextHook(MemHook* hook);
void* MEM_Alloc2(MemHook* hook, size_t size);
void* MEM_Realloc2(MemHook* hook, void* block, size_t size);
void MEM_Free2(MemHook* hook, void* block);

// The default procedures at the bottom of the chain (context ignored).
void* MEM_DefaultAlloc(void* context, size_t size);
void* MEM_DefaultRealloc(void* context, void* block, size_t size);
void MEM_DefaultMemFree(void* context, void* block);

#if TOBRA_KERNEL
// The kernel allocator at the bottom of the chain, shared with the kernel
// build of the image code. The driver host installs its own (its
// zetcom_malloc and zetcom_free) before its first allocation; until one is
// installed, blocks come from the C heap. A block must go back to the
// allocator that gave it, so an allocator is installed only while no block
// of the current one is live: false otherwise, and nothing changes. NULL
// procedures put the C heap back.
typedef void* (*MemKernelAllocProc)(size_t size);
typedef void (*MemKernelFreeProc)(void* block);
bool MEM_SetKernelAllocator(MemKernelAllocProc alloc, MemKernelFreeProc free);
// A block of the installed kernel allocator (NULL when it has none); NULL is
// ignored by the free.
void* MEM_KernelAlloc(size_t size);
void MEM_KernelFree(void* block);
#endif
