// Memory hooks and the MEM_* allocation family.
#include "tobra/s_mem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Routes allocation, resizing and freeing through a linked chain of hooks, newest first, that ends
// in the default procedures. MEM_Alloc and its relatives start at the chain head, while the
// functions ending in 2 start at a given hook, which lets a hook pass a request to the next older
// one. Each request goes to the first hook that supplies the procedure, with that hook's own
// context. Successful allocations raise a counter that is not lowered by frees, and MEM_Hook
// refuses once it is nonzero, so a block isn't handed to a hook that came after it.
MemHook memDefaultHook = {
    nullptr, MEM_DefaultAlloc, MEM_DefaultRealloc, MEM_DefaultMemFree, nullptr, nullptr,
};

// The head only changes before the first allocation, but other threads may
// read it while a late MEM_Hook is refused; keep the accesses race-free.
std::atomic<MemHook*> memHook{&memDefaultHook};
std::atomic<uint64_t> totalAllocations{0};

// Divides instead of multiplying, because the product itself would wrap. With a 64-bit size_t,
// 2^60 items of 16 bytes would come out as 0 bytes.
bool Overflows(size_t count, size_t size) {
    return size != 0 && SIZE_MAX / size < count;
}

// The three searches are independent: if a hook supplies memAlloc but no memFree, its blocks are
// freed by an older hook, and the two must fit together.
MemHook* FindAlloc(MemHook* h) {
    while (h && !h->memAlloc) h = h->next;
    return h;
}
MemHook* FindRealloc(MemHook* h) {
    while (h && !h->memRealloc) h = h->next;
    return h;
}
MemHook* FindFree(MemHook* h) {
    while (h && !h->memFree) h = h->next;
    return h;
}

}  // namespace

// Nothing to set up: the chain head is constant-initialised, so allocation works without this
// call.
void MEM_InitModule() {}
void MEM_Shutdown() {}

#if TOBRA_KERNEL
namespace {

void* HeapAlloc(size_t size) { return std::malloc(size); }
void HeapFree(void* block) { std::free(block); }

std::atomic<MemKernelAllocProc> kernelAlloc{HeapAlloc};
std::atomic<MemKernelFreeProc> kernelFree{HeapFree};
// Blocks of the installed allocator not given back yet.
std::atomic<int64_t> kernelBlocks{0};

}  // namespace

bool MEM_SetKernelAllocator(MemKernelAllocProc alloc, MemKernelFreeProc free) {
    // Both procedures or neither: a lone one would pair one allocator's blocks with another's
    // free.
    if ((alloc == nullptr) != (free == nullptr)) return false;
    if (kernelBlocks.load() != 0) return false;
    kernelAlloc.store(alloc ? alloc : HeapAlloc);
    kernelFree.store(free ? free : HeapFree);
    return true;
}

void* MEM_KernelAlloc(size_t size) {
    void* p = kernelAlloc.load()(size);
    if (p) kernelBlocks.fetch_add(1);
    return p;
}

void MEM_KernelFree(void* block) {
    if (!block) return;
    kernelBlocks.fetch_sub(1);
    kernelFree.load()(block);
}

void* MEM_DefaultAlloc(void*, size_t size) { return MEM_KernelAlloc(size); }
// The kernel allocator has no resize operation, so this reports failure and leaves the block
// untouched.
void* MEM_DefaultRealloc(void*, void*, size_t) { return nullptr; }
void MEM_DefaultMemFree(void*, void* block) { MEM_KernelFree(block); }
#else
void* MEM_DefaultAlloc(void*, size_t size) { return std::malloc(size); }
void* MEM_DefaultRealloc(void*, void* block, size_t size) { return std::realloc(block, size); }
void MEM_DefaultMemFree(void*, void* block) { std::free(block); }
#endif

void* MEM_Alloc2(MemHook* hook, size_t size) {
    MemHook* h = FindAlloc(hook);
    return h ? h->memAlloc(h->context, size) : nullptr;
}

void* MEM_Realloc2(MemHook* hook, void* block, size_t size) {
    MemHook* h = FindRealloc(hook);
    return h ? h->memRealloc(h->context, block, size) : nullptr;
}

void MEM_Free2(MemHook* hook, void* block) {
    if (MemHook* h = FindFree(hook)) h->memFree(h->context, block);
}

void* MEM_Alloc(size_t size) {
    void* p = MEM_Alloc2(memHook.load(std::memory_order_acquire), size);
    if (p) totalAllocations.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void* MEM_Alloc0(size_t size) {
    void* p = MEM_Alloc(size);
    if (p) std::memset(p, 0, size);
    return p;
}

void* MEM_AllocN(size_t count, size_t size) {
    if (Overflows(count, size)) return nullptr;
    return MEM_Alloc(count * size);
}

void* MEM_Calloc(size_t count, size_t size) {
    if (Overflows(count, size)) return nullptr;
    return MEM_Alloc0(count * size);
}

void MEM_Free(void* block) {
    MEM_Free2(memHook.load(std::memory_order_acquire), block);
}

#if !TOBRA_KERNEL
void* MEM_Realloc(void* block, size_t size) {
    void* p = MEM_Realloc2(memHook.load(std::memory_order_acquire), block, size);
    // A successful resize counts as an allocation too, so it also closes the door to new hooks.
    if (p) totalAllocations.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void* MEM_ReallocN(void* block, size_t count, size_t size) {
    if (Overflows(count, size)) return nullptr;
    return MEM_Realloc(block, count * size);
}
#endif

// Equal pointers or a zero length succeed without reading memory, so NULL is fine there. Otherwise
// both must be readable for length bytes.
bool MEM_Equal(const void* a, const void* b, size_t length) {
    return a == b || length == 0 || std::memcmp(a, b, length) == 0;
}

MemHook* MEM_Hook(const MemProcs* procs, void* context) {
    if (totalAllocations.load(std::memory_order_relaxed) != 0 || !procs) return nullptr;
#if TOBRA_KERNEL
    auto* h = static_cast<MemHook*>(MEM_KernelAlloc(sizeof(MemHook)));
#else
    // Bypasses MEM_Alloc on purpose: counting this record would make the next MEM_Hook call fail.
    auto* h = static_cast<MemHook*>(std::malloc(sizeof(MemHook)));
#endif
    if (!h) return nullptr;
    MemHook* head = memHook.load(std::memory_order_acquire);
    *h = MemHook{procs->memCheck, procs->memAlloc, procs->memRealloc, procs->memFree, context, head};
    // The hook's own check can veto the installation. It runs before the head changes, so a
    // refusal leaves the chain as it was.
    if (h->memCheck && !h->memCheck(context, head)) {
#if TOBRA_KERNEL
        MEM_KernelFree(h);
#else
        std::free(h);
#endif
        return nullptr;
    }
    memHook.store(h, std::memory_order_release);
    return h;
}

MemHook* MEM_NextHook(MemHook* hook) { return hook ? hook->next : nullptr; }
