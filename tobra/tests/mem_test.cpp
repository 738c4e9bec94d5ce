// Memory hooks: installation rules and the overflow checks of the N forms.
#include <gtest/gtest.h>

#include <cstdint>

#include "tobra/s_mem.h"

namespace {

int hookAllocs = 0;
bool Refuse(void*, MemHook*) { return false; }

}  // namespace

// Runs first in its own process (ctest runs each case alone), so no
// allocation has happened yet and hooks may be installed.
TEST(MemHook, InstallsBeforeFirstAllocationOnly) {
    MemProcs refused{Refuse, MEM_DefaultAlloc, nullptr, nullptr};
    EXPECT_EQ(MEM_Hook(&refused, nullptr), nullptr);

    static MemHook* self = nullptr;
    MemProcs allocOnly{nullptr, [](void*, size_t n) {
                           ++hookAllocs;
                           return MEM_Alloc2(MEM_NextHook(self), n);
                       },
                       nullptr, nullptr};
    self = MEM_Hook(&allocOnly, nullptr);
    ASSERT_NE(self, nullptr);
    void* p = MEM_Alloc(16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(hookAllocs, 1);
    MEM_Free(p);  // falls through to the default free

    EXPECT_EQ(MEM_Hook(&allocOnly, nullptr), nullptr);
}

TEST(MemAlloc, RefusesOverflowingCountTimesSize) {
    EXPECT_EQ(MEM_AllocN(SIZE_MAX / 2, 3), nullptr);
    EXPECT_EQ(MEM_Calloc(SIZE_MAX, 2), nullptr);
    EXPECT_EQ(MEM_ReallocN(nullptr, SIZE_MAX / 4 + 1, 4), nullptr);
    void* p = MEM_Calloc(4, 4);
    ASSERT_NE(p, nullptr);
    const uint8_t zero[16] = {};
    EXPECT_TRUE(MEM_Equal(p, zero, 16));
    MEM_Free(p);
}
