// Test allocator hook: installed before the program's first allocation, it
// passes every request down the chain and can be told to fail requests, so
// out-of-memory paths can be tested. The hook is installed once per program
// however many sources include this.
#pragma once

#include "tobra/s_mem.h"

namespace testalloc {

inline long failAfter = -1;  // < 0: never fail; else allow this many more, then fail
inline long allocCalls = 0;
inline MemHook* self = nullptr;

inline bool Take() {
    ++allocCalls;
    if (failAfter < 0) return true;
    if (failAfter == 0) return false;
    --failAfter;
    return true;
}

inline void* Alloc(void*, size_t n) { return Take() ? MEM_Alloc2(MEM_NextHook(self), n) : nullptr; }
inline void* Realloc(void*, void* p, size_t n) { return Take() ? MEM_Realloc2(MEM_NextHook(self), p, n) : nullptr; }

inline const MemProcs procs{nullptr, Alloc, Realloc, nullptr};
inline const bool installed = (self = MEM_Hook(&procs, nullptr)) != nullptr;

// Fails every allocation from the (n+1)-th on while alive.
struct FailAfter {
    explicit FailAfter(long n) { failAfter = n; }
    ~FailAfter() { failAfter = -1; }
};

}  // namespace testalloc
