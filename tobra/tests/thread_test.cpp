// Threads, mutexes, critical sections, generic locks and events, including
// the cross-thread cases: re-entry, refused unlocks, time-outs, pulses and
// key destructors at thread exit.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <functional>

#include "tobra/s_event.h"
#include "tobra/s_lock.h"
#include "tobra/s_mutex.h"
#include "tobra/s_thread.h"
#include "tobra/tests/test_names.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t MillisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs fn on a thread of the library and waits for it.
void RunOnOtherThread(std::function<void()> fn) {
    // The function is passed by address, which works because the join keeps it alive until the
    // thread is done. A failed ASSERT returns from this helper alone, so the calling test goes on
    // with the values it had preset.
    ThreadId id;
    ASSERT_TRUE(THREAD_Create(&id, [](void* arg) { (*static_cast<std::function<void()>*>(arg))(); }, &fn));
    ASSERT_TRUE(THREAD_Join(id));
}

// The attempt has to come from another thread, since the holder itself could always enter again. A
// lock that was taken is given back, so asking leaves the section as it was.
bool TryLockElsewhere(CritSect* cs) {
    bool taken = false;
    RunOnOtherThread([&] {
        taken = CS_TryLock(cs);
        if (taken) CS_Unlock(cs);
    });
    return taken;
}

// For tests of thread keys, which can be created only while the module is started.
class ThreadModule : public ::testing::Test {
protected:
    void SetUp() override { THREAD_InitModule(); }
    void TearDown() override { THREAD_Shutdown(); }
};

}  // namespace

// ---- CritSect and Mutex ----

TEST(CritSect, ThreeHoldsNeedThreeUnlocksBeforeAnotherThreadGetsIn) {
    CritSect cs;
    ASSERT_TRUE(CS_Init(&cs));
    for (int i = 1; i <= 3; i++) {
        ASSERT_TRUE(CS_Lock(&cs));
        EXPECT_EQ(CS_LockCount(&cs), static_cast<uint32_t>(i));
    }
    EXPECT_FALSE(TryLockElsewhere(&cs));
    EXPECT_TRUE(CS_Unlock(&cs));
    EXPECT_EQ(CS_LockCount(&cs), 2u);
    EXPECT_FALSE(TryLockElsewhere(&cs));
    EXPECT_TRUE(CS_Unlock(&cs));
    EXPECT_EQ(CS_LockCount(&cs), 1u);
    EXPECT_FALSE(TryLockElsewhere(&cs));
    EXPECT_TRUE(CS_Unlock(&cs));
    EXPECT_EQ(CS_LockCount(&cs), 0u);
    EXPECT_TRUE(TryLockElsewhere(&cs));
    // An unlock too many is refused and does not take the count below zero.
    EXPECT_FALSE(CS_Unlock(&cs));  // no longer held
    CS_Destroy(&cs);
}

TEST(CritSect, BlockedThreadEntersAfterTheLastUnlock) {
    CritSect* cs = CS_Create();
    ASSERT_NE(cs, nullptr);
    ASSERT_TRUE(CS_Lock(cs));
    ASSERT_TRUE(CS_Lock(cs));
    std::atomic<bool> entered{false};
    ThreadId id;
    // The thread procedure is a plain function pointer, so the lambda cannot capture and gets what
    // it needs through this struct. It stays valid on this stack until the join.
    struct Ctx {
        CritSect* cs;
        std::atomic<bool>* entered;
    } ctx{cs, &entered};
    ASSERT_TRUE(THREAD_Create(&id, [](void* p) {
        Ctx* c = static_cast<Ctx*>(p);
        // The thread stops here until both holds of the main thread are gone. The next two locks
        // are nested and cannot block.
        CS_Lock(c->cs);
        CS_Lock(c->cs);
        CS_Lock(c->cs);
        c->entered->store(true);
        EXPECT_EQ(CS_LockCount(c->cs), 3u);
        CS_Unlock(c->cs);
        CS_Unlock(c->cs);
        CS_Unlock(c->cs);
    }, &ctx));
    CS_Unlock(cs);
    // This holds whatever the timing: with one hold left, the other thread cannot have got past
    // its first lock.
    EXPECT_FALSE(entered.load());  // still held once
    CS_Unlock(cs);
    ASSERT_TRUE(THREAD_Join(id));
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(CS_LockCount(cs), 0u);
    CS_Delete(cs);
    CS_Delete(nullptr);
}

TEST(CritSect, UnlockByNonHolderIsRefusedAndCountKept) {
    CritSect cs;
    ASSERT_TRUE(CS_Init(&cs));
    CS_Lock(&cs);
    CS_Lock(&cs);
    bool unlocked = true;
    // The preset 99 differs from both possible answers, 0 and 2, so it would show that the other
    // thread never ran.
    uint32_t seenCount = 99;
    RunOnOtherThread([&] {
        unlocked = CS_Unlock(&cs);
        seenCount = CS_LockCount(&cs);
    });
    EXPECT_FALSE(unlocked);
    // The count is the caller's own: a thread that holds nothing sees 0 even while another thread
    // has two holds.
    EXPECT_EQ(seenCount, 0u);
    EXPECT_EQ(CS_LockCount(&cs), 2u);
    EXPECT_FALSE(TryLockElsewhere(&cs));
    CS_Unlock(&cs);
    CS_Unlock(&cs);
    CS_Destroy(&cs);
}

TEST(Mutex, UnlockByNonOwnerIsRefused) {
    Mutex m;
    ASSERT_TRUE(MUTEX_Init(&m));
    ASSERT_TRUE(MUTEX_Lock(&m));
    int rc = 0;
    bool lockedThere = true;
    bool tookIt = true;
    RunOnOtherThread([&] {
        // This asks whether the calling thread holds the mutex, so the answer here is no although
        // the mutex is taken.
        lockedThere = MUTEX_IsLocked(&m);
        rc = MUTEX_Unlock(&m);
        tookIt = MUTEX_TryLock(&m);
    });
    // MUTEX_Unlock returns an error code with 0 for success, the reverse of the true that
    // CS_Unlock gives.
    EXPECT_EQ(rc, EPERM);
    EXPECT_FALSE(lockedThere);
    EXPECT_FALSE(tookIt);  // still held by this thread
    EXPECT_TRUE(MUTEX_IsLocked(&m));
    EXPECT_EQ(MUTEX_Unlock(&m), 0);
    EXPECT_FALSE(MUTEX_IsLocked(&m));
    EXPECT_EQ(MUTEX_Unlock(&m), EPERM);  // not held at all
    MUTEX_Destroy(&m);
}

TEST(Mutex, RelockByOwnerFailsInsteadOfDeadlocking) {
    Mutex* m = MUTEX_Create();
    ASSERT_NE(m, nullptr);
    ASSERT_TRUE(MUTEX_Lock(m));
    // The owner is refused at once instead of waiting for itself. Refused attempts are not
    // counted, so a single unlock is enough to free the mutex.
    EXPECT_FALSE(MUTEX_Lock(m));
    EXPECT_FALSE(MUTEX_TryLock(m));
    EXPECT_TRUE(MUTEX_IsLocked(m));
    EXPECT_EQ(MUTEX_Unlock(m), 0);
    MUTEX_Delete(m);
    MUTEX_Delete(nullptr);
}

TEST(Mutex, GuardsCounterAcrossThreads) {
    Mutex m;
    ASSERT_TRUE(MUTEX_Init(&m));
    struct Ctx {
        Mutex* m;
        int counter;
    } ctx{&m, 0};
    ThreadId ids[4];
    for (ThreadId& id : ids) {
        ASSERT_TRUE(THREAD_Create(&id, [](void* p) {
            Ctx* c = static_cast<Ctx*>(p);
            for (int i = 0; i < 1000; i++) {
                MUTEX_Lock(c->m);
                // The counter is a plain int, so the mutex alone keeps increments from being lost.
                // Four threads of 1000 rounds must give exactly 4000.
                c->counter++;
                MUTEX_Unlock(c->m);
            }
        }, &ctx));
    }
    // Every thread has to end before the counter is read and before the mutex and the context
    // leave the stack.
    for (ThreadId id : ids) EXPECT_TRUE(THREAD_Join(id));
    EXPECT_EQ(ctx.counter, 4000);
    MUTEX_Destroy(&m);
}

// ---- Generic locks ----

struct LockCase {
    // Serves twice: as the name of the test case and as the text LOCK_Name must return.
    const char* name;
    Lock* (*create)();
    int countAfterTwoLocks;  // a Mutex cannot be taken twice
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class GenericLock : public ::testing::TestWithParam<LockCase> {};

// Runs the same steps on both kinds of lock through the generic calls alone. Where the kinds
// differ, the expected number comes from the case.
TEST_P(GenericLock, DispatchesThroughItsTable) {
    Lock* lock = GetParam().create();
    ASSERT_NE(lock, nullptr);
    EXPECT_STREQ(LOCK_Name(lock), GetParam().name);
    EXPECT_EQ(LOCK_Count(lock), 0);
    EXPECT_TRUE(LOCK_Lock(lock));
    EXPECT_EQ(LOCK_Count(lock), 1);
    // The result is left unchecked because it depends on the kind: a Mutex refuses and stays at 1,
    // a CritSect nests and goes to 2. The count below tells them apart.
    LOCK_TryLock(lock);
    EXPECT_EQ(LOCK_Count(lock), GetParam().countAfterTwoLocks);
    int otherCount = -1;
    bool otherTook = true;
    RunOnOtherThread([&] {
        otherCount = LOCK_Count(lock);
        otherTook = LOCK_TryLock(lock);
    });
    // Again the count belongs to the asking thread, so it is 0 here while the lock is held
    // elsewhere.
    EXPECT_EQ(otherCount, 0);
    EXPECT_FALSE(otherTook);
    while (LOCK_Count(lock) > 0) LOCK_Unlock(lock);
    // The loop above gave back one hold or two, depending on the kind, so another thread must now
    // get in.
    bool tookAfterRelease = false;
    RunOnOtherThread([&] {
        tookAfterRelease = LOCK_TryLock(lock);
        if (tookAfterRelease) LOCK_Unlock(lock);
    });
    EXPECT_TRUE(tookAfterRelease);
    LOCK_Delete(lock);
}

INSTANTIATE_TEST_SUITE_P(Kinds, GenericLock,
                         ::testing::Values(LockCase{"Mutex", LOCK_CreateMutex, 1},
                                           LockCase{"CritSect", LOCK_CreateCritSect, 2}),
                         test_names::ByName());

TEST(GenericLockNull, NullObjectOrTableIsQuietlyRefused) {
    EXPECT_STREQ(LOCK_Name(nullptr), "???");
    // A Lock is itself a pointer to a table of functions, so there are two nulls to handle: no
    // object at all, and an object whose table pointer is null.
    Lock noTable = nullptr;
    EXPECT_STREQ(LOCK_Name(&noTable), "???");
    EXPECT_FALSE(LOCK_Lock(nullptr));
    EXPECT_FALSE(LOCK_Lock(&noTable));
    EXPECT_FALSE(LOCK_TryLock(&noTable));
    EXPECT_EQ(LOCK_Count(&noTable), 0);
    EXPECT_EQ(LOCK_Unlock(&noTable), 0);
    LOCK_Delete(nullptr);
    LOCK_Delete(&noTable);
}

TEST(GenericLockNull, CallerStorageObjectsAreLocksToo) {
    Mutex m;
    CritSect cs;
    ASSERT_TRUE(MUTEX_Init(&m));
    ASSERT_TRUE(CS_Init(&cs));
    // The cast relies on both types starting with their table pointer, which the Init calls must
    // fill in. As the storage is on the stack, these objects end with their own Destroy and not
    // with LOCK_Delete.
    EXPECT_STREQ(LOCK_Name(reinterpret_cast<Lock*>(&m)), "Mutex");
    EXPECT_STREQ(LOCK_Name(reinterpret_cast<Lock*>(&cs)), "CritSect");
    CS_Destroy(&cs);
    MUTEX_Destroy(&m);
}

TEST(LockModule, CountedStartsAndStopsCarryThreadModule) {
    // Start counts are shared by the whole program, so this test needs every earlier one to have
    // stopped what it started.
    ASSERT_FALSE(THREAD_IsInited());
    LOCK_InitModule();
    EXPECT_TRUE(THREAD_IsInited());
    LOCK_InitModule();
    // The first stop only lowers the count from two to one. The thread module goes down with the
    // second.
    LOCK_Shutdown();
    EXPECT_TRUE(THREAD_IsInited());
    LOCK_Shutdown();
    EXPECT_FALSE(THREAD_IsInited());
    LOCK_InitCheck();
    LOCK_InitCheck();  // already started: no second count
    EXPECT_TRUE(THREAD_IsInited());
    // A single stop is enough after the two checks, which proves that the second check added
    // nothing.
    LOCK_Shutdown();
    EXPECT_FALSE(THREAD_IsInited());
}

// ---- Events ----

class EventTest : public ::testing::Test {
protected:
    void SetUp() override { EVENT_Init(&e); }
    void TearDown() override { EVENT_Destroy(&e); }
    Event e;
};

// A wait returns 1 when it was released and 2 when its time ran out. On a set event even a limit
// of zero gives 1.
TEST_F(EventTest, SetEventIsReturnedAtOnceByEveryWait) {
    EXPECT_EQ(EVENT_State(&e), 0);
    EXPECT_EQ(EVENT_Set(&e), 1);
    EXPECT_EQ(EVENT_State(&e), 1);
    EXPECT_EQ(EVENT_Wait(&e), 1);
    EXPECT_EQ(EVENT_TimeWait(&e, 0), 1);
    EXPECT_EQ(EVENT_TimeWait(&e, 5000), 1);
    // A limit this large would overflow if it were simply multiplied into nanoseconds or added to
    // the current time. It has to act like -1, a wait without limit.
    EXPECT_EQ(EVENT_TimeWait(&e, INT64_MAX), 1);
    EXPECT_EQ(EVENT_NanoWait(&e, INT64_MAX), 1);
    EXPECT_EQ(EVENT_TimeWait(&e, -1), 1);
    EXPECT_EQ(EVENT_State(&e), 1);  // manual reset: stays set
    EXPECT_EQ(EVENT_Reset(&e), 1);
    EXPECT_EQ(EVENT_State(&e), 0);
}

TEST_F(EventTest, UnsetEventTimesOutAfterTheTimeGiven) {
    auto start = Clock::now();
    EXPECT_EQ(EVENT_TimeWait(&e, 20), 2);
    int64_t elapsed = MillisSince(start);
    EXPECT_GE(elapsed, 20);
    // The lower bound is the promise; the upper one is loose so that a busy machine passes. It
    // would still catch 20 ms taken as 20 seconds, which is 20000 ms.
    EXPECT_LT(elapsed, 20000);

    start = Clock::now();
    EXPECT_EQ(EVENT_NanoWait(&e, 15 * 1000000LL), 2);
    elapsed = MillisSince(start);
    EXPECT_GE(elapsed, 15);
    EXPECT_LT(elapsed, 20000);

    // A limit of zero only asks for the state and comes back with 2.
    EXPECT_EQ(EVENT_TimeWait(&e, 0), 2);
    EXPECT_EQ(EVENT_NanoWait(&e, 0), 2);
}

TEST_F(EventTest, UnlimitedWaitsReturnWhenSetFromAnotherThread) {
    for (int64_t ms : {int64_t(-1), INT64_MAX}) {
        // The round before left the event set, and the wait would otherwise return without
        // blocking.
        EVENT_Reset(&e);
        ThreadId id;
        ASSERT_TRUE(THREAD_Create(&id, [](void* p) {
            THREAD_Sleep(5);
            EVENT_Set(static_cast<Event*>(p));
        }, &e));
        // A single wait may also end on a spurious wake-up; wait until set.
        while (EVENT_State(&e) != 1) EXPECT_EQ(EVENT_TimeWait(&e, ms), 1);
        // The thread must be finished before the next round, or its EVENT_Set could come after the
        // reset and spoil it.
        EXPECT_TRUE(THREAD_Join(id));
    }
}

TEST_F(EventTest, PulseWithoutWaitersLeavesEventUnset) {
    // A pulse is not remembered: with nobody waiting it still reports success, but a wait that
    // starts later times out.
    EXPECT_EQ(EVENT_Pulse(&e), 1);
    EXPECT_EQ(EVENT_State(&e), 0);
    EXPECT_EQ(EVENT_TimeWait(&e, 10), 2);
    EVENT_Set(&e);
    // Pulsing an event that is already set leaves it unset, as a reset would.
    EVENT_Pulse(&e);
    EXPECT_EQ(EVENT_State(&e), 0);
}

namespace {

// Wakes every thread blocked on the event without setting it, the way the
// capture engine reaches into the record.
void Unblock(Event* ev) {
    pthread_mutex_lock(&ev->posix.mut);
    // The state is read under the record's mutex. A set event needs no wake-up, because its waits
    // return at once.
    if (ev->state != 1) pthread_cond_broadcast(&ev->posix.cond);
    pthread_mutex_unlock(&ev->posix.mut);
}

struct WakeCtx {
    Event* e;
    // A wait gives 1 or 2, so a negative value means it has not returned yet. Atomic, because the
    // main thread polls it while the other one writes.
    std::atomic<int> result{-1};
};

}  // namespace

TEST_F(EventTest, PulseReleasesAWaiterOnceAndLeavesEventUnset) {
    WakeCtx ctx;
    ctx.e = &e;
    ThreadId id;
    ASSERT_TRUE(THREAD_Create(&id, [](void* p) {
        WakeCtx* c = static_cast<WakeCtx*>(p);
        c->result = EVENT_Wait(c->e);
    }, &ctx));
    // The waiter may not be waiting yet; pulse until it has been released.
    while (ctx.result.load() < 0) {
        // A pulse sent before the waiter is blocked is lost, so one call would not be enough.
        // Yielding between pulses gives the waiter a chance to get there.
        EVENT_Pulse(&e);
        THREAD_Yield();
    }
    EXPECT_TRUE(THREAD_Join(id));
    EXPECT_EQ(ctx.result.load(), 1);
    EXPECT_EQ(EVENT_State(&e), 0);
}

TEST_F(EventTest, BroadcastWithoutSettingEndsALongTimedWaitOnce) {
    WakeCtx ctx;
    ctx.e = &e;
    ThreadId id;
    ASSERT_TRUE(THREAD_Create(&id, [](void* p) {
        WakeCtx* c = static_cast<WakeCtx*>(p);
        // Ten minutes, far longer than the loop below should need, so a return by time-out cannot
        // pass for a wake-up.
        c->result = EVENT_TimeWait(c->e, 600000);
    }, &ctx));
    while (ctx.result.load() < 0) {
        Unblock(&e);
        THREAD_Yield();
    }
    EXPECT_TRUE(THREAD_Join(id));
    // A result of 1 says only that the wait was woken, not that the event is set. Code that needs
    // the event set must also look at EVENT_State and wait again.
    EXPECT_EQ(ctx.result.load(), 1);  // woken, not timed out
    EXPECT_EQ(EVENT_State(&e), 0);
}

// ---- Threads ----

TEST(Thread, CreateWithoutIdStartsADetachedThread) {
    // The detached thread may still be inside EVENT_Set when the wait ends,
    // so the event outlives the test.
    static Event done;
    EVENT_Init(&done);
    // Without an id the thread cannot be joined, so the event is the only sign that it has run.
    ASSERT_TRUE(THREAD_Create(nullptr, [](void* p) { EVENT_Set(static_cast<Event*>(p)); }, &done));
    while (EVENT_State(&done) != 1) EVENT_Wait(&done);
}

TEST(Thread, JoinWaitsForTheThreadAndRefusesItself) {
    struct Ctx {
        std::atomic<bool> ran{false};
        // Both flags start with the wrong answer, so the checks fail if the thread never fills
        // them in.
        bool selfJoin = true;
        bool isSelf = false;
        ThreadId self{};
    } ctx;
    ThreadId id;
    ASSERT_TRUE(THREAD_Create(&id, [](void* p) {
        Ctx* c = static_cast<Ctx*>(p);
        c->self = THREAD_Self();
        // A thread joining itself would wait for its own end forever, so the call has to refuse.
        c->selfJoin = THREAD_Join(THREAD_Self());
        c->isSelf = THREAD_IsSelf(c->self);
        THREAD_Sleep(2);
        c->ran = true;
    }, &ctx));
    EXPECT_FALSE(THREAD_IsSelf(id));
    EXPECT_TRUE(THREAD_Join(id));
    EXPECT_TRUE(ctx.ran.load());
    EXPECT_FALSE(ctx.selfJoin);
    EXPECT_TRUE(ctx.isSelf);
    EXPECT_TRUE(pthread_equal(ctx.self, id));
    EXPECT_FALSE(THREAD_Join(THREAD_Self()));
}

TEST(Thread, CreateRefusesNullProcedureAndClearsId) {
    // Starting from the caller's own id makes the clearing visible: an untouched id would still
    // pass THREAD_IsSelf.
    ThreadId id = THREAD_Self();
    EXPECT_FALSE(THREAD_Create(&id, nullptr, nullptr));
    EXPECT_FALSE(THREAD_IsSelf(id));
}

TEST(Thread, ExitEndsTheThreadEarly) {
    std::atomic<int> reached{0};
    ThreadId id;
    ASSERT_TRUE(THREAD_Create(&id, [](void* p) {
        static_cast<std::atomic<int>*>(p)->store(1);
        // Ends the thread from inside its procedure. The thread can be joined afterwards like one
        // that returned.
        THREAD_Exit();
    }, &reached));
    EXPECT_TRUE(THREAD_Join(id));
    EXPECT_EQ(reached.load(), 1);
}

TEST(Thread, StackSizeAppliesToLaterThreads) {
    constexpr size_t kStack = 4 * 1024 * 1024;
    THREAD_SetStackSize(kStack);
    size_t seen = 0;
    ThreadId id;
    ASSERT_TRUE(THREAD_Create(&id, [](void* p) {
        pthread_attr_t attr;
        // Reads the size the running thread really has, not the one asked for. If this fails, the
        // size stays 0 and the last check of the test reports it.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, static_cast<size_t*>(p));
            pthread_attr_destroy(&attr);
        }
    }, &seen));
    EXPECT_TRUE(THREAD_Join(id));
    // The setting is global, so it is put back to keep the large stack from carrying over to later
    // tests' threads.
    THREAD_SetStackSize(0);
    // The system may round a stack size up, so more than requested is fine.
    EXPECT_GE(seen, kStack);
}

TEST(Thread, SleepLastsAtLeastTheTimeGiven) {
    auto start = Clock::now();
    THREAD_Sleep(12);
    int64_t elapsed = MillisSince(start);
    EXPECT_GE(elapsed, 12);
    EXPECT_LT(elapsed, 20000);
    // Zero and negative times must simply return; a negative value must not turn into a huge wait.
    THREAD_Sleep(0);
    THREAD_Sleep(-5);
}

TEST(ThreadKeys, NeedTheModuleStarted) {
    ASSERT_FALSE(THREAD_IsInited());
    EXPECT_EQ(THREAD_CreateKey(nullptr), nullptr);
    EXPECT_EQ(THREAD_GetValue(nullptr), nullptr);
    // The address only serves as a pointer that is not null, so the refusal must come from the
    // key.
    EXPECT_FALSE(THREAD_SetValue(nullptr, &errno));
    EXPECT_FALSE(THREAD_CanSetValue(nullptr));
}

TEST(ThreadModuleCount, SecondStopTakesItDown) {
    THREAD_InitModule();
    THREAD_InitModule();
    THREAD_Shutdown();
    // Two starts were counted, so one stop leaves the module running.
    EXPECT_TRUE(THREAD_IsInited());
    THREAD_Shutdown();
    EXPECT_FALSE(THREAD_IsInited());
    THREAD_Shutdown();  // an extra stop is harmless
    EXPECT_FALSE(THREAD_IsInited());
}

namespace {

// A key destructor receives the value and nothing else, so what it records has to live outside the
// test.
std::atomic<int> destructorCalls{0};
std::atomic<void*> destroyedValue{nullptr};

void CountingDestructor(void* value) {
    destructorCalls++;
    destroyedValue = value;
}

struct KeyCtx {
    ThreadKey key;
    void* value;
    void* seen = nullptr;
};

}  // namespace

TEST_F(ThreadModule, KeyValuesArePerThreadAndDestroyedAtThreadExit) {
    ThreadKey key = THREAD_CreateKey(CountingDestructor);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(THREAD_CanSetValue(key));
    int mine = 1;
    int theirs = 2;
    ASSERT_TRUE(THREAD_SetValue(key, &mine));

    // The counter is shared by the whole file, so it is set to zero before the thread whose exit
    // is being counted.
    destructorCalls = 0;
    KeyCtx ctx{key, &theirs};
    ThreadId id;
    ASSERT_TRUE(THREAD_Create(&id, [](void* p) {
        KeyCtx* c = static_cast<KeyCtx*>(p);
        c->seen = THREAD_GetValue(c->key);  // nothing set on this thread yet
        // The value is left in place on purpose: the thread's exit must hand it to the destructor.
        THREAD_SetValue(c->key, c->value);
    }, &ctx));
    ASSERT_TRUE(THREAD_Join(id));
    EXPECT_EQ(ctx.seen, nullptr);
    // Joining returns after the thread has ended with its key destructors run, so the count is
    // final here.
    EXPECT_EQ(destructorCalls.load(), 1);
    EXPECT_EQ(destroyedValue.load(), &theirs);
    // The other thread used the same key, but the value stored by this one is untouched.
    EXPECT_EQ(THREAD_GetValue(key), &mine);

    // A thread that leaves no value behind gets no destructor call.
    KeyCtx none{key, nullptr};
    ASSERT_TRUE(THREAD_Create(&id, [](void* p) {
        KeyCtx* c = static_cast<KeyCtx*>(p);
        // Storing null counts as having no value, so the destructor count stays at 1.
        THREAD_SetValue(c->key, c->value);
    }, &none));
    ASSERT_TRUE(THREAD_Join(id));
    EXPECT_EQ(destructorCalls.load(), 1);

    // The stored pointer refers to a local variable of this test, so it is removed before that
    // variable goes away.
    THREAD_SetValue(key, nullptr);
    THREAD_DeleteKey(key);
}
