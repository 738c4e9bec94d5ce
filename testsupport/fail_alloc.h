// A memory hook for tests that makes the utility library's allocations fail
// on demand, counts the requests and the blocks alive. It installs itself
// before main (once per program, however many sources include it), passes
// every request down the hook chain, so a test program that includes it can
// drive out-of-memory paths and check that blocks are given back.
#pragma once

#include <atomic>
#include <cstdint>

#include "tobra/s_mem.h"

namespace failalloc {

// Allocations still allowed before they start failing; negative = never fail.
inline std::atomic<int64_t> allowed{-1};
inline MemHook* hook = nullptr;
// Allocation and reallocation requests seen, failed ones included.
inline std::atomic<int64_t> calls{0};
// Blocks handed out through the library and not freed yet.
inline std::atomic<int64_t> live{0};

inline bool Take() {
    calls++;
    int64_t left = allowed.load();
    while (left >= 0) {
        if (left == 0) return false;
        if (allowed.compare_exchange_weak(left, left - 1)) return true;
    }
    return true;
}

inline void* Alloc(void*, size_t size) {
    void* p = Take() ? MEM_Alloc2(MEM_NextHook(hook), size) : nullptr;
    if (p) live++;
    return p;
}

inline void* Realloc(void*, void* block, size_t size) {
    void* p = Take() ? MEM_Realloc2(MEM_NextHook(hook), block, size) : nullptr;
    if (p && !block) live++;
    return p;
}

inline void Free(void*, void* block) {
    if (block) live--;
    MEM_Free2(MEM_NextHook(hook), block);
}

inline const bool installed = [] {
    static const MemProcs procs{nullptr, Alloc, Realloc, Free};
    hook = MEM_Hook(&procs, nullptr);
    return hook != nullptr;
}();

// The next n allocations succeed, later ones fail until Off().
inline void FailAfter(int64_t n) { allowed = n; }
inline void Off() { allowed = -1; }

// Fails allocations from the (n+1)-th on for as long as it lives.
struct Scope {
    explicit Scope(int64_t n) { FailAfter(n); }
    ~Scope() { Off(); }
};

}  // namespace failalloc
