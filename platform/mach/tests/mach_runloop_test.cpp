// Tests of the run loop and its clock: timers on a clock the test moves,
// descriptor and port sources, stopping from another thread, and the end of
// a loop that has nothing left to wait for.
#include "platform/mach/mach.h"
#include "testsupport/poll.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

// Drives a run loop through its public calls and checks which callbacks ran and when the loop
// returned. Each test adds its sources, lets them become ready, runs the loop, then compares what
// the callbacks left in a context on the test's stack, so that context must outlive the run. The
// first two tests use a clock moved by hand and depend on no real delay; the last two pass no
// clock and end through MachRunLoop_Stop, because a source that stays registered keeps
// MachRunLoop_Run waiting.
constexpr int64_t kMs = 1000000;

TEST(MachRunLoop, TimersFireWhenTheManualClockPassesThem) {
    MachClock* clock = MachClock_CreateManual(5 * kMs);
    MachRunLoop* loop = MachRunLoop_Create(clock);
    ASSERT_NE(loop, nullptr);
    std::vector<int> fired;
    struct Ctx {
        std::vector<int>* fired;
        int tag;
    } once{&fired, 1}, every{&fired, 2};
    auto proc = [](void* c) { static_cast<Ctx*>(c)->fired->push_back(static_cast<Ctx*>(c)->tag); };
    uint64_t t1 = MachRunLoop_AddTimer(loop, 30 * kMs, 0, proc, &once);
    // Due times count from the clock's reading when the timer is added: starting at 5 ms, this one
    // is first due at 15 ms and the one-shot at 35 ms.
    uint64_t t2 = MachRunLoop_AddTimer(loop, 10 * kMs, 10 * kMs, proc, &every);
    ASSERT_NE(t1, 0u);
    ASSERT_NE(t2, 0u);
    EXPECT_EQ(MachRunLoop_RunOnce(loop, 0), 0);  // nothing due: the real time that passes does not count
    MachClock_Advance(clock, 10 * kMs);
    EXPECT_EQ(MachRunLoop_RunOnce(loop, 0), 1);
    MachClock_Advance(clock, 25 * kMs);  // 35 ms: the one-shot and one period (two were missed: skipped)
    EXPECT_EQ(MachRunLoop_RunOnce(loop, 0), 2);
    EXPECT_EQ(fired, (std::vector<int>{2, 2, 1}));
    // The period keeps its original grid: after the late firing at 35 ms the next is due at 40 ms,
    // not 45.
    MachClock_Advance(clock, 5 * kMs);  // 40 ms: the periodic timer again
    EXPECT_EQ(MachRunLoop_RunOnce(loop, 0), 1);
    MachRunLoop_Remove(loop, t2);
    MachClock_Advance(clock, 100 * kMs);
    EXPECT_EQ(MachRunLoop_RunOnce(loop, 0), 0);
    MachRunLoop_Run(loop);  // no source left: returns at once
    MachRunLoop_Delete(loop);
    MachClock_Delete(clock);
}

TEST(MachRunLoop, AdvancingTheClockWakesAWaitingLoop) {
    MachClock* clock = MachClock_CreateManual(0);
    MachRunLoop* loop = MachRunLoop_Create(clock);
    std::atomic<int> fired{0};
    // Added before the mover thread exists: if the clock moved first, the timer would be due at
    // 2000 ms and the run would not end.
    MachRunLoop_AddTimer(loop, 1000 * kMs, 0, [](void* c) { ++*static_cast<std::atomic<int>*>(c); }, &fired);
    std::thread mover([&] { MachClock_Advance(clock, 1000 * kMs); });
    MachRunLoop_Run(loop);  // returns once the timer fired and nothing is left
    mover.join();
    EXPECT_EQ(fired.load(), 1);
    MachRunLoop_Delete(loop);
    MachClock_Delete(clock);
}

TEST(MachRunLoop, RealClockTimerAndDescriptorSources) {
    MachRunLoop* loop = MachRunLoop_Create(nullptr);
    int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    struct Ctx {
        MachRunLoop* loop;
        int reads = 0;
        bool timer = false;
    } ctx{loop};
    uint64_t src = MachRunLoop_AddFd(
        loop, efd, EPOLLIN,
        [](int fd, uint32_t, void* c) {
            // Reading resets the eventfd's counter; left unread it would stay readable and the
            // callback could run again, breaking the count of one.
            uint64_t v;
            (void)!::read(fd, &v, sizeof v);
            ++static_cast<Ctx*>(c)->reads;
        },
        &ctx);
    MachRunLoop_AddTimer(
        loop, 2 * kMs, 0,
        [](void* c) {
            static_cast<Ctx*>(c)->timer = true;
            MachRunLoop_Stop(static_cast<Ctx*>(c)->loop);
        },
        &ctx);
    uint64_t one = 1;
    ASSERT_EQ(::write(efd, &one, sizeof one), 8);
    MachRunLoop_Run(loop);
    EXPECT_EQ(ctx.reads, 1);
    EXPECT_TRUE(ctx.timer);
    // Removed while the descriptor is still open, so the loop does not keep a number that may be
    // reused.
    MachRunLoop_Remove(loop, src);
    ::close(efd);
    MachRunLoop_Delete(loop);
}

TEST(MachRunLoop, PortSourceReceivesAndStopsFromAnotherThread) {
    MachRunLoop* loop = MachRunLoop_Create(nullptr);
    MachPortName set = 0, port = 0;
    ASSERT_EQ(MachPort_AllocatePortSet(&set), MACH_OK);
    ASSERT_EQ(MachPort_Allocate(&port), MACH_OK);
    ASSERT_EQ(MachPort_InsertSendRight(port), MACH_OK);
    ASSERT_EQ(MachPort_MoveMember(port, set), MACH_OK);
    std::atomic<int> got{0};
    MachRunLoop_AddPort(
        loop, set,
        [](MachPortName s, void* c) {
            alignas(8) uint8_t buf[64];
            // Drains the queue without waiting, so one callback may take several messages; the
            // count is of messages, not callbacks.
            auto* h = reinterpret_cast<MachMsgHeader*>(buf);
            while (MachMsg_Receive(s, h, sizeof buf, 0) == MACH_OK) ++*static_cast<std::atomic<int>*>(c);
        },
        &got);
    std::thread sender([&] {
        for (int i = 0; i < 3; ++i) {
            MachMsgHeader m{MACH_MSG_TYPE_COPY_SEND, 24, port, 0, 0, 63};
            ASSERT_EQ(MachMsg_Send(&m, -1), MACH_OK);
        }
        // Stopping before all three are counted could end the run with messages still queued. A
        // timeout here is not fatal to the thread, so the stop below still happens.
        EXPECT_TRUE(testsupport::Eventually([&] { return got.load() >= 3; }));
        MachRunLoop_Stop(loop);
    });
    MachRunLoop_Run(loop);
    sender.join();
    EXPECT_EQ(got.load(), 3);
    MachPort_Destroy(port);
    MachPort_Destroy(set);
    MachRunLoop_Delete(loop);
}

}  // namespace
