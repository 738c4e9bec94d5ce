// Kernel kit basics: the test clock, kernel memory with its size checks and
// failure injection, locks, threads and the current client, copies, and
// personality dictionaries read from configuration text.
#include "platform/kern/kern.h"
#include "platform/kern/tests/request_rig.h"
#include "testsupport/poll.h"
#include "tobra/tests/test_names.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Sleeps and delays both move the test clock by their own length: 240000 ms and 10000 ms add up to
// the 250000 ms expected past the start.
TEST(KernClock, TestClockSleepsAndDelaysWithoutWaiting)
{
    const uint64_t start = 5000 * KERN_NS_PER_MS;
    KernClock_UseTest(start);
    const auto real = std::chrono::steady_clock::now();
    Kern_Sleep(240000 * KERN_NS_PER_MS);
    Kern_Delay(10000 * KERN_NS_PER_MS);
    EXPECT_EQ(Kern_Now(), start + 250000 * KERN_NS_PER_MS);
    // steady_clock keeps real time whatever the kernel clock does, so this bound fails if either
    // call really waited its minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - real, 2s);
    KernTestClock_Advance(1);
    EXPECT_EQ(Kern_Now(), start + 250000 * KERN_NS_PER_MS + 1);
    // The clock stands well above zero here, so plainly adding it to a wait this long would run
    // past the end of the range and give a deadline already over.
    EXPECT_EQ(Kern_Deadline(KERN_FOREVER), KERN_FOREVER);
    EXPECT_EQ(Kern_Deadline(KERN_FOREVER - 1), KERN_FOREVER); // saturates
    // The choice of clock is shared by the whole process, so the test puts the real one back for
    // whatever runs next.
    KernClock_UseReal();
}

TEST(KernClock, ASleepOnTheTestClockIsShownToItsObserverOnTheSleepingThread)
{
    KernClock_UseTest(1000 * KERN_NS_PER_MS);
    // Written on the sleeping thread and read by the test only after join(), which orders the two,
    // so plain fields are enough.
    struct Seen {
        std::vector<uint64_t> sleeps;
        std::thread::id thread;
        uint64_t clockThen = 0;
    } seen;
    // The observer is a plain function with a context pointer, so the lambda captures nothing and
    // reaches the record through `context`.
    KernTestClock_SetSleepObserver(
        [](uint64_t ns, void* context) {
            auto* s = static_cast<Seen*>(context);
            s->sleeps.push_back(ns);
            s->thread = std::this_thread::get_id();
            s->clockThen = Kern_Now();
        },
        &seen);
    std::thread([] { Kern_Sleep(50 * KERN_NS_PER_MS); }).join();
    EXPECT_EQ(seen.sleeps, std::vector<uint64_t>{50 * KERN_NS_PER_MS});
    EXPECT_NE(seen.thread, std::this_thread::get_id());
    EXPECT_EQ(seen.clockThen, 1000 * KERN_NS_PER_MS);  // before the clock moves
    EXPECT_EQ(Kern_Now(), 1050 * KERN_NS_PER_MS);
    Kern_Delay(KERN_NS_PER_MS);  // a delay is no sleep
    EXPECT_EQ(seen.sleeps.size(), 1u);
    // Choosing a clock takes the observer away.
    KernClock_UseTest(1000 * KERN_NS_PER_MS);
    // The observer would still point at `seen`, so a second entry would show that it outlived the
    // new choice of clock.
    Kern_Sleep(KERN_NS_PER_MS);
    EXPECT_EQ(seen.sleeps.size(), 1u);
    KernClock_UseReal();
}

TEST(KernClock, EventWaitOnTheTestClockEndsAtTheDeadlineOrTheSet)
{
    KernClock_UseTest(1000 * KERN_NS_PER_MS);
    KernTestClock_SetGrace(KERN_FOREVER);
    KernEvent* ev = KernEvent_Alloc();
    // -1 means the wait has not returned, 0 that it ran into its deadline, 1 that the event was
    // set.
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = KernEvent_Wait(ev, Kern_Deadline(2000 * KERN_NS_PER_MS)) ? 1 : 0; });
    // The waiter works out its deadline on its own thread, from 1000 ms to 3000 ms. Moving the
    // clock before it waits could make that 5000 ms, and the join below would then never return.
    EXPECT_TRUE(testsupport::Eventually([&] { return KernEvent_Waiters(ev) != 0; }));
    EXPECT_EQ(result, -1);
    KernTestClock_Advance(2000 * KERN_NS_PER_MS);
    waiter.join();
    EXPECT_EQ(result, 0);

    std::thread setter([&] { KernEvent_Set(ev); });
    // The set may come before or after this wait begins; the wait must return true in both orders,
    // so a set with nobody waiting has to be remembered.
    EXPECT_TRUE(KernEvent_Wait(ev, KERN_FOREVER));
    setter.join();
    KernEvent_Free(ev);
    KernClock_UseReal();
}

TEST(KernClock, RealClockIsMonotonicUptime)
{
    KernClock_UseReal();
    const uint64_t a = Kern_Now();
    Kern_Sleep(2 * KERN_NS_PER_MS);
    // Only the lower bound is checked, since a busy machine may let a real sleep run long.
    EXPECT_GE(Kern_Now() - a, 2 * KERN_NS_PER_MS);
}

TEST(KernMemory, BlocksAreCountedAndAligned)
{
    const uint64_t before = Kern_AllocatedBytes();
    void* a = Kern_Malloc(100);
    void* b = Kern_MallocAligned(5000, 4096);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 4096, 0u);
    // The count grows by the sizes asked for, 100 + 5000, with nothing added for alignment or
    // bookkeeping.
    EXPECT_EQ(Kern_AllocatedBytes(), before + 5100);
    // The caller hands back the size it allocated with; that size is checked against the block, as
    // the death test below shows.
    Kern_Free(a, 100);
    Kern_FreeAligned(b, 5000);
    EXPECT_EQ(Kern_AllocatedBytes(), before);
    EXPECT_EQ(Kern_Malloc(0), nullptr);
    // A size this close to the top leaves no room for rounding up or a header, so it must be
    // refused before such a sum wraps to a small block.
    EXPECT_EQ(Kern_Malloc(SIZE_MAX - 8), nullptr);
    // 3 is not a power of two and so no usable alignment.
    EXPECT_EQ(Kern_MallocAligned(64, 3), nullptr);
    Kern_Free(nullptr, 12);
}

TEST(KernMemory, FailureInjectionLetsTheFirstAllocationsThrough)
{
    // Plain and aligned allocations draw on one allowance: `a` and `b` use up the two, and `c` is
    // the first to fail.
    Kern_FailAllocationsAfter(2);
    void* a = Kern_Malloc(8);
    void* b = Kern_MallocAligned(8, 64);
    void* c = Kern_Malloc(8);
    // -1 turns the injection off. That is done before the checks, and `d` proves that allocation
    // works again.
    Kern_FailAllocationsAfter(-1);
    void* d = Kern_Malloc(8);
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(d, nullptr);
    Kern_Free(a, 8);
    Kern_FreeAligned(b, 8);
    Kern_Free(d, 8);
}

TEST(KernMemoryDeathTest, FreeWithTheWrongSizePanics)
{
    // The threadsafe style runs the test binary afresh for the child instead of going on from a
    // bare fork, which matters in a process that may have started threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, so the panic ends only that child; its error output must
    // contain the text given.
    EXPECT_DEATH(
        {
            void* p = Kern_Malloc(24);
            Kern_Free(p, 16);
        },
        "freed with size 16, allocated with 24");
}

TEST(KernLocks, RecursiveLockCountsItsLevels)
{
    KernRecursiveLock* lock = KernRecursiveLock_Alloc();
    KernRecursiveLock_Lock(lock);
    KernRecursiveLock_Lock(lock);
    EXPECT_TRUE(KernRecursiveLock_HaveLock(lock));
    // Starts as true, so the false expected below can only come from the refused try.
    std::atomic<bool> got{true};
    // The try needs another thread, because the owner would simply be given a third level.
    std::thread other([&] { got = KernRecursiveLock_TryLock(lock); });
    other.join();
    EXPECT_FALSE(got);
    KernRecursiveLock_Unlock(lock);
    // Two levels were taken, so after one unlock the lock is still held.
    EXPECT_TRUE(KernRecursiveLock_HaveLock(lock));
    KernRecursiveLock_Unlock(lock);
    EXPECT_FALSE(KernRecursiveLock_HaveLock(lock));
    std::thread again([&] {
        got = KernRecursiveLock_TryLock(lock);
        // The thread that got the lock must also give it back, and before the lock is freed below.
        if (got) KernRecursiveLock_Unlock(lock);
    });
    again.join();
    EXPECT_TRUE(got);
    KernRecursiveLock_Free(lock);
}

TEST(KernLocksDeathTest, SleepingLockTakenTwiceByOneThreadPanics)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The second call would wait for its own thread for ever; the lock notices its owner and
    // panics instead.
    EXPECT_DEATH(
        {
            KernLock* lock = KernLock_Alloc();
            KernLock_Lock(lock);
            KernLock_Lock(lock);
        },
        "already held");
}

TEST(KernThreads, ThreadsRunDetachedAndAreCounted)
{
    // The box lives on the test's stack, so the test may not return before the thread has finished
    // with it.
    struct Box {
        std::atomic<int> ran{0};
        KernEvent* done;
    } box;
    box.done = KernEvent_Alloc();
    ASSERT_EQ(KernThread_Start(
                  [](void* p, int32_t) {
                      auto* b = static_cast<Box*>(p);
                      // Stored before the event is set, so the test sees it once its wait returns.
                      b->ran = 1;
                      KernEvent_Set(b->done);
                  },
                  &box, "kern test"),
              KERN_SUCCESS);
    EXPECT_TRUE(KernEvent_Wait(box.done, KERN_FOREVER));
    EXPECT_EQ(box.ran, 1);
    // Nothing can join a detached thread, so the live count tells when it has gone. Only then is
    // the event freed, as the thread could still be inside KernEvent_Set when the wait returns.
    EXPECT_TRUE(testsupport::Eventually([] { return KernThread_LiveCount() == 0; }));
    KernEvent_Free(box.done);
    EXPECT_NE(KernThread_Self(), 0u);
}

TEST(KernThreads, CurrentThreadIsTheClientDuringARequest)
{
    RequestRig rig;
    ASSERT_TRUE(rig.ok());
    KernThreadId inside{}, host{};
    uint64_t serverSelf = 0;
    rig.Run([&] {
        inside = KernThread_Current();
        serverSelf = KernThread_Self();
        return 0;
    });
    // Taken outside a request, where the current thread is the caller itself; it must equal what
    // the server saw for this client.
    host = KernThread_Current();
    EXPECT_EQ(inside.pid, getpid());
    EXPECT_EQ(inside.tid, gettid()); // the calling thread, not the server's
    EXPECT_EQ(inside.uid, getuid());
    EXPECT_TRUE(KernThread_Same(inside, host));
    EXPECT_NE(serverSelf, KernThread_Self()); // but locks belong to the server's thread
}

TEST(KernCopies, CopiesReachOnlyTheOfferedWindow)
{
    RequestRig rig;
    ASSERT_TRUE(rig.ok());
    char client[64] = "hello from the client";
    char kernel[64] = {};
    // Nonzero at first, so that the zeros expected below have to come from the copies.
    int in = 1, out = 1, outside = 1;
    rig.Run(
        [&] {
            in = Kern_CopyIn(reinterpret_cast<uint64_t>(client), kernel, 22);
            // Eight bytes are the seven letters and their terminator, put at 32, beyond the 22
            // bytes read before.
            out = Kern_CopyOut("kernel!", reinterpret_cast<uint64_t>(client) + 32, 8);
            // Bytes 60 to 67 run four past the 64 offered, and the copy fails though its first
            // half lies inside the window.
            outside = Kern_CopyIn(reinterpret_cast<uint64_t>(client) + 60, kernel, 8);
            return 0;
        },
        client, sizeof client);
    EXPECT_EQ(in, 0);
    EXPECT_STREQ(kernel, "hello from the client");
    EXPECT_EQ(out, 0);
    EXPECT_STREQ(client + 32, "kernel!");
    EXPECT_EQ(outside, -DEVNODE_EFAULT);
}

// ---------------------------------------------------------------------------
// Dictionaries

TEST(KernDictionary, ParsesThePersonalityText)
{
    char error[128] = {};
    // The text mixes whole-line and trailing comments, a blank line, an indented key, a CRLF
    // ending, a hexadecimal number and escaped quotes.
    KernDictionary* d = KernDictionary::parse("# the driver\n"
                                              "IOPCIMatch = \"0x3a005555 0x3b005555\"\n"
                                              "IOProbeScore = -12 # a comment\n"
                                              "\n"
                                              "  Configuration.UseLegacyInterrupts = true\r\n"
                                              "Configuration.Ticks = 0x10\n"
                                              "Quoted = \"a \\\"b\\\" \\\\c\"\n",
                                              error, sizeof error);
    ASSERT_NE(d, nullptr) << error;
    EXPECT_STREQ(d->getString("IOPCIMatch"), "0x3a005555 0x3b005555");
    int64_t n = 0;
    EXPECT_TRUE(d->getNumber("IOProbeScore", &n));
    EXPECT_EQ(n, -12);
    // The two dotted keys share their first part, so they end up as two entries of one nested
    // dictionary.
    KernDictionary* config = d->getDictionary("Configuration");
    ASSERT_NE(config, nullptr);
    bool legacy = false;
    EXPECT_TRUE(config->getBool("UseLegacyInterrupts", &legacy));
    EXPECT_TRUE(legacy);
    EXPECT_TRUE(config->getNumber("Ticks", &n));
    EXPECT_EQ(n, 16);
    EXPECT_STREQ(d->getString("Quoted"), "a \"b\" \\c");
    // A key of another type reads as missing and leaves the output alone.
    legacy = false;
    EXPECT_FALSE(config->getBool("Ticks", &legacy));
    EXPECT_FALSE(legacy);
    EXPECT_EQ(d->getDictionary("IOPCIMatch"), nullptr);
    // The caller owns what parse() returns; the nested dictionary is only borrowed from it and is
    // not released.
    d->release();
}

// One text the parser must refuse. The name becomes part of the test's name, so it has to be
// unique and made of letters, digits or underscores.
struct BadText {
    const char* name;
    const char* text;
    const char* error;
};

// googletest finds this by argument lookup and uses it to show the parameter instead of its raw
// bytes.
void PrintTo(const BadText& c, std::ostream* os)
{
    *os << c.name << ": " << test_names::Quoted(c.text) << " -> " << test_names::Quoted(c.error);
}

class KernDictionaryBad : public ::testing::TestWithParam<BadText> {};

// The message must match exactly, line number included; lines count from 1.
TEST_P(KernDictionaryBad, IsRefusedWithTheLine)
{
    char error[128] = {};
    EXPECT_EQ(KernDictionary::parse(GetParam().text, error, sizeof error), nullptr);
    EXPECT_STREQ(error, GetParam().error);
}

// The number that is too large is INT64_MAX + 1, and the key that is too deep has nine parts.
const BadText kBadTexts[] = {
    {"NoEquals", "A = 1\nB\n", "line 2: expected key = value"},
    {"EmptyKeyPart", "A..B = 1\n", "line 1: bad key"},
    {"BadKeyCharacter", "A-B = 1\n", "line 1: bad key"},
    {"UnterminatedString", "A = \"abc\n", "line 1: unterminated string"},
    {"TextAfterString", "A = \"abc\" x\n", "line 1: text after the string"},
    {"UnknownWord", "A = yes\n", "line 1: missing or unknown value"},
    {"NumberTooLarge", "A = 9223372036854775808\n", "line 1: number out of range"},
    {"KeyBelowAValue", "A = 1\nA.B = 2\n", "line 2: key below a value that is not a dictionary"},
    {"TooDeep", "A.B.C.D.E.F.G.H.I = 1\n", "line 1: key nested too deep"},
};

INSTANTIATE_TEST_SUITE_P(Texts, KernDictionaryBad, ::testing::ValuesIn(kBadTexts),
                         [](const ::testing::TestParamInfo<BadText>& info) { return std::string(info.param.name); });

TEST(KernDictionary, LowestNumberAndLaterEntriesParse)
{
    // No error buffer is given, which parse() must accept. The second A replaces the first, so
    // three lines leave two entries.
    KernDictionary* d = KernDictionary::parse("A = -9223372036854775808\nA = 2\nB = 1\n", nullptr, 0);
    ASSERT_NE(d, nullptr);
    int64_t n = 0;
    EXPECT_TRUE(d->getNumber("A", &n));
    EXPECT_EQ(n, 2);
    EXPECT_EQ(d->count(), 2);
    d->release();
    d = KernDictionary::parse("A = -9223372036854775808\n", nullptr, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->getNumber("A", &n));
    // The lowest number has a magnitude one above INT64_MAX, so reading the digits as a positive
    // number and then negating would not do.
    EXPECT_EQ(n, INT64_MIN);
    d->release();
}

} // namespace
