// Kernel build of the memory and byte-buffer modules: every allocation
// reaches the kernel allocator the program installs, here a counting test
// allocator; an allocator is installed only while no block of the current
// one is live.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "tobra/s_buf.h"
#include "tobra/s_mem.h"

static_assert(TOBRA_KERNEL == 1, "the kernel library is built with ZETCOM_KERNEL");

namespace {
std::set<void*>* liveBlocks;
int mallocCalls = 0;
int freeCalls = 0;
bool failNext = false;
}  // namespace

static void* TestAlloc(size_t size) {
    ++mallocCalls;
    if (failNext) {
        failNext = false;
        return nullptr;
    }
    void* p = std::malloc(size ? size : 1);
    if (!liveBlocks) liveBlocks = new std::set<void*>;
    liveBlocks->insert(p);
    return p;
}

static void TestFree(void* block) {
    ++freeCalls;
    ASSERT_TRUE(liveBlocks && liveBlocks->erase(block) == 1) << "free of a block the kernel allocator did not give";
    std::free(block);
}

namespace {

// Installed as the program starts, before its first allocation.
const bool installed = MEM_SetKernelAllocator(TestAlloc, TestFree);

TEST(KernelBuild, AllocationsGoThroughKernelAllocator) {
    ASSERT_TRUE(installed);
    int before = mallocCalls;
    void* p = MEM_Alloc0(32);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mallocCalls, before + 1);
    EXPECT_EQ(static_cast<uint8_t*>(p)[31], 0);
    int frees = freeCalls;
    MEM_Free(p);
    EXPECT_EQ(freeCalls, frees + 1);
    MEM_Free(nullptr);  // nothing reaches the kernel allocator
    EXPECT_EQ(freeCalls, frees + 1);
    EXPECT_EQ(MEM_AllocN(SIZE_MAX / 2, 4), nullptr);
    EXPECT_EQ(mallocCalls, before + 1);
}

TEST(KernelBuild, BufferGrowsAndFreesThroughKernelAllocator) {
    Buffer b;
    BUFFER_Init(&b);
    b.byteOrder = TOBRA_BIG_ENDIAN;
    int before = mallocCalls;
    for (uint32_t i = 0; i < 100; ++i) ASSERT_TRUE(BUFFER_PutI32(&b, i));
    EXPECT_GT(mallocCalls, before);
    EXPECT_EQ(b.data[3], 0);
    EXPECT_EQ(b.data[7], 1);
    uint32_t v = 0;
    ASSERT_TRUE(BUFFER_GetU32(&b, &v));
    EXPECT_EQ(v, 0u);
    size_t n = 0;
    uint8_t* stolen = BUFFER_Steal(&b, &n);
    EXPECT_EQ(n, 99u * 4);
    MEM_Free(stolen);
    BUFFER_Destroy(&b);
    EXPECT_TRUE(liveBlocks->empty());
}

TEST(KernelBuild, FailedKernelAllocationKeepsBuffer) {
    Buffer b;
    BUFFER_Init(&b);
    uint8_t src[4] = {1, 2, 3, 4};
    ASSERT_EQ(BUFFER_Put(&b, src, 4, false), 4u);
    failNext = true;
    EXPECT_EQ(BUFFER_Put(&b, src, 4, false), 0u);
    EXPECT_EQ(BUFFER_Size(&b), 4u);
    EXPECT_EQ(b.alloc, 4u);
    BUFFER_Destroy(&b);
}

TEST(KernelBuild, AnAllocatorIsInstalledOnlyWhileNoBlockIsLive) {
    void* p = MEM_Alloc(16);
    ASSERT_NE(p, nullptr);
    // The live block must go back to the test allocator: no other one now.
    EXPECT_FALSE(MEM_SetKernelAllocator(nullptr, nullptr));
    EXPECT_FALSE(MEM_SetKernelAllocator(TestAlloc, nullptr));
    const int frees = freeCalls;
    MEM_Free(p);
    EXPECT_EQ(freeCalls, frees + 1);
    // Nothing live: the C heap comes back, and then the test allocator.
    ASSERT_TRUE(MEM_SetKernelAllocator(nullptr, nullptr));
    const int before = mallocCalls;
    void* heap = MEM_KernelAlloc(16);
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(mallocCalls, before);
    EXPECT_FALSE(MEM_SetKernelAllocator(TestAlloc, TestFree));
    MEM_KernelFree(heap);
    EXPECT_TRUE(MEM_SetKernelAllocator(TestAlloc, TestFree));
    MEM_KernelFree(nullptr);  // ignored
    EXPECT_TRUE(MEM_SetKernelAllocator(TestAlloc, TestFree));
}

}  // namespace
