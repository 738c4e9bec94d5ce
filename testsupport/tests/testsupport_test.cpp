// The test support itself: polling ends as soon as the condition holds and
// gives up at its limit, the allocation hook fails exactly the requests it
// was told to, counting them and the blocks alive, and descriptors sent over
// a Unix socket arrive with their message or, without room, not at all.
#include "testsupport/fail_alloc.h"
#include "testsupport/fd_passing.h"
#include "testsupport/poll.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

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

// The descriptors this process has open.
int OpenDescriptors()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

class FdPassing : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv_), 0); }
    void TearDown() override
    {
        close(sv_[0]);
        close(sv_[1]);
    }
    int sv_[2] = {-1, -1};
};

TEST_F(FdPassing, DescriptorsArriveWithTheirMessageCloseOnExecOnTheSameFiles)
{
    const int first = memfd_create("first", MFD_CLOEXEC), second = memfd_create("second", MFD_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_EQ(testsupport::SendWithDescriptors(sv_[0], "grab", 4, {first, second}), 4);
    char bytes[16] = {};
    std::vector<int> got;
    ASSERT_EQ(testsupport::ReceiveWithDescriptors(sv_[1], bytes, sizeof bytes, &got, 2), 4);
    EXPECT_EQ(std::string(bytes, 4), "grab");
    ASSERT_EQ(got.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        struct stat sent {}, came {};
        ASSERT_EQ(fstat(i == 0 ? first : second, &sent), 0);
        ASSERT_EQ(fstat(got[i], &came), 0);
        EXPECT_EQ(came.st_ino, sent.st_ino) << "descriptor " << i;
        EXPECT_NE(fcntl(got[i], F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << i;
        close(got[i]);
    }
    close(first);
    close(second);
}

TEST_F(FdPassing, AMessageWithoutDescriptorsArrivesAlone)
{
    ASSERT_EQ(testsupport::SendWithDescriptors(sv_[0], "x", 1, {}), 1);
    char byte = 0;
    std::vector<int> got{-1};
    ASSERT_EQ(testsupport::ReceiveWithDescriptors(sv_[1], &byte, 1, &got, 4), 1);
    EXPECT_EQ(byte, 'x');
    EXPECT_TRUE(got.empty());
}

// More descriptors than the receiver made room for: the message is refused
// and none of those that came stays open.
TEST_F(FdPassing, MoreDescriptorsThanThereIsRoomForAreRefusedAndClosed)
{
    std::vector<int> sent;
    for (int i = 0; i < 6; i++) sent.push_back(memfd_create("many", MFD_CLOEXEC));
    ASSERT_EQ(testsupport::SendWithDescriptors(sv_[0], "m", 1, sent), 1);
    for (int fd : sent) close(fd);
    const int before = OpenDescriptors();
    char byte = 0;
    std::vector<int> got;
    errno = 0;
    EXPECT_EQ(testsupport::ReceiveWithDescriptors(sv_[1], &byte, 1, &got, 1), -1);
    EXPECT_EQ(errno, EMSGSIZE);
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(OpenDescriptors(), before) << "descriptors left open";
}

}  // namespace
