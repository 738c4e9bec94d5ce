// The test support itself: polling ends as soon as the condition holds and
// gives up at its limit, and the allocation hook fails exactly the requests
// it was told to, counting them and the blocks alive.
#include "testsupport/fail_alloc.h"
#include "testsupport/poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(Eventually, HoldsAsSoonAsTheConditionComesTrueOnAnotherThread)
{
    std::atomic<bool> set{false};
    std::thread setter([&] { set = true; });
    EXPECT_TRUE(testsupport::Eventually([&] { return set.load(); }));
    setter.join();
}

TEST(Eventually, AsksOncePerTryAndStopsAtTheFirstYes)
{
    int asked = 0;
    EXPECT_TRUE(testsupport::Eventually([&] { return ++asked == 3; }));
    EXPECT_EQ(asked, 3);
}

TEST(Eventually, GivesUpAtItsLimitWithTheLastAnswer)
{
    int asked = 0;
    EXPECT_FALSE(testsupport::Eventually([&] { return ++asked < 0; }, 20));
    EXPECT_GE(asked, 2);  // the tries and the last answer after the limit
}

TEST(FailAlloc, FailsFromTheRequestAfterTheAllowedOnesUntilTheScopeEnds)
{
    ASSERT_TRUE(failalloc::installed);
    const int64_t calls = failalloc::calls.load();
    const int64_t live = failalloc::live.load();
    void* a = nullptr;
    void* b = nullptr;
    {
        failalloc::Scope scope(1);
        a = MEM_Alloc(16);
        b = MEM_Alloc(16);
        EXPECT_EQ(MEM_Realloc(a, 32), nullptr);
    }
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(failalloc::calls.load(), calls + 3);
    EXPECT_EQ(failalloc::live.load(), live + 1);
    void* c = MEM_Alloc(16);  // the scope has ended
    EXPECT_NE(c, nullptr);
    MEM_Free(a);
    MEM_Free(c);
    EXPECT_EQ(failalloc::live.load(), live);
}

}  // namespace
