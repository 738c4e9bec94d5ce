// Test allocator standing in for the driver host's kernel allocator in the
// kernel build of the image-processing library, installed as the program
// starts; it counts live blocks.
#include <atomic>
#include <cstdlib>

#include "common/shared/tests/test_util.h"
#include "tobra/s_mem.h"

namespace {
std::atomic<long> liveBlocks{0};
}

static void* TestAlloc(size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (p) liveBlocks.fetch_add(1);
    return p;
}

static void TestFree(void* block) {
    if (!block) return;
    liveBlocks.fetch_sub(1);
    std::free(block);
}

// Installed as the program starts, before its first allocation.
[[maybe_unused]] static const bool installed = MEM_SetKernelAllocator(TestAlloc, TestFree);

long zetcom_test::LiveKernelBlocks() { return liveBlocks.load(); }
