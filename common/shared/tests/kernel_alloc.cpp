// Test allocator standing in for the driver host's kernel allocator in the
// kernel build of the image-processing library; it counts live blocks.
#include <atomic>
#include <cstdlib>

#include "common/shared/tests/test_util.h"
#include "tobra/s_mem.h"

namespace {
std::atomic<long> liveBlocks{0};
}

void* zetcom_malloc(size_t size) {
    void* p = std::malloc(size ? size : 1);
    if (p) liveBlocks.fetch_add(1);
    return p;
}

void zetcom_free(void* block) {
    if (!block) return;
    liveBlocks.fetch_sub(1);
    std::free(block);
}

long zetcom_test::LiveKernelBlocks() { return liveBlocks.load(); }
