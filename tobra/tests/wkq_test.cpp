// Work queues: every path of an item (invoke and wait, invoke later, wait
// with a time-out, cancel, detach, resubmit, no procedure), idle callbacks,
// worker pools, stopping and deleting (also from a worker), thread start
// failures and the module pools.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "tobra/s_event.h"
#include "tobra/s_mutex.h"
#include "tobra/s_thread.h"
#include "tobra/s_wkq.h"
#include "testsupport/fail_alloc.h"

namespace {

// A gate a work procedure can be held at until the test opens it. Waits on
// events always take the event's lock at least once, so an event the test
// destroys afterwards is no longer in use by the thread that set it.
struct Gate {
    Gate() {
        EVENT_Init(&open);
        EVENT_Init(&reached);
    }
    ~Gate() {
        EVENT_Destroy(&open);
        EVENT_Destroy(&reached);
    }
    void Pass() {
        EVENT_Set(&reached);
        do EVENT_Wait(&open); while (EVENT_State(&open) != 1);
    }
    void AwaitReached() {
        do EVENT_Wait(&reached); while (EVENT_State(&reached) != 1);
    }
    void Open() { EVENT_Set(&open); }
    Event open;
    Event reached;
};

void HoldAtGate(WorkItem*, void* gate) { static_cast<Gate*>(gate)->Pass(); }

// Appends its value to a log under a mutex.
struct Log {
    Log() { MUTEX_Init(&lock); }
    ~Log() { MUTEX_Destroy(&lock); }
    void Add(int v) {
        MUTEX_Lock(&lock);
        values.push_back(v);
        MUTEX_Unlock(&lock);
    }
    std::vector<int> Get() {
        MUTEX_Lock(&lock);
        std::vector<int> copy = values;
        MUTEX_Unlock(&lock);
        return copy;
    }
    Mutex lock;
    std::vector<int> values;
};

struct LogEntry {
    Log* log;
    int value;
};

void AppendToLog(WorkItem*, void* arg) {
    LogEntry* e = static_cast<LogEntry*>(arg);
    e->log->Add(e->value);
}

void SetEvent(WorkItem*, void* e) { EVENT_Set(static_cast<Event*>(e)); }

// Waits, within a generous bound, until no block allocated through the
// library is left beyond the count given (a worker may still be finishing).
bool LiveReturnsTo(int64_t count) {
    for (int i = 0; i < 20000 && failalloc::live.load() != count; i++) THREAD_Sleep(1);
    return failalloc::live.load() == count;
}

class WkqTest : public ::testing::Test {
protected:
    void SetUp() override { WKQ_InitModule(); }
    void TearDown() override { WKQ_Shutdown(); }
};

}  // namespace

TEST_F(WkqTest, InvokeAndWaitRunsOnAWorkerAndReturnsAfterIt) {
    WorkQueue* q = WKQ_Create();
    ASSERT_NE(q, nullptr);
    struct Ctx {
        ThreadId worker{};
        int value = 0;
    } ctx;
    ASSERT_TRUE(WKQ_InvokeAndWait(q, [](WorkItem*, void* p) {
        Ctx* c = static_cast<Ctx*>(p);
        c->worker = THREAD_Self();
        c->value = 42;
    }, &ctx));
    EXPECT_EQ(ctx.value, 42);
    EXPECT_FALSE(THREAD_IsSelf(ctx.worker));

    int a = 0;
    int b = 0;
    ASSERT_TRUE(WKQ_InvokeAndWait2(q, [](WorkItem* item, void* x, void* y) {
        EXPECT_NE(item, nullptr);
        *static_cast<int*>(x) = 1;
        *static_cast<int*>(y) = 2;
    }, &a, &b));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    WKQ_Delete(q);
}

TEST_F(WkqTest, InvokeLaterRunsItemsInSubmissionOrder) {
    WorkQueue* q = WKQ_Create();
    ASSERT_NE(q, nullptr);
    Log log;
    std::vector<LogEntry> entries;
    for (int i = 0; i < 50; i++) entries.push_back({&log, i});
    for (LogEntry& e : entries) ASSERT_TRUE(WKQ_InvokeLater(q, AppendToLog, &e));
    Event done;
    EVENT_Init(&done);
    ASSERT_TRUE(WKQ_InvokeLater2(q, [](WorkItem*, void* e, void* log) {
        static_cast<Log*>(log)->Add(-1);
        EVENT_Set(static_cast<Event*>(e));
    }, &done, &log));
    do EVENT_Wait(&done); while (EVENT_State(&done) != 1);
    std::vector<int> expected;
    for (int i = 0; i < 50; i++) expected.push_back(i);
    expected.push_back(-1);
    EXPECT_EQ(log.Get(), expected);
    WKQ_Delete(q);
    EVENT_Destroy(&done);
}

TEST_F(WkqTest, TimedWaitOnAHeldItemTimesOutThenSucceeds) {
    WorkQueue* q = WKQ_Create();
    Gate gate;
    WorkItem* item = WKI_Create(q, HoldAtGate, &gate);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(WKI_TimeWait(item, 0), 1);  // not submitted: nothing to wait for
    ASSERT_TRUE(WKI_Submit(item));
    gate.AwaitReached();
    EXPECT_EQ(WKI_TimeWait(item, 5), 2);
    EXPECT_FALSE(WKI_IsDone(item));
    EXPECT_FALSE(WKI_Cancel(item));  // running, no longer queued
    gate.Open();
    EXPECT_EQ(WKI_TimeWait(item, 600000), 1);
    EXPECT_TRUE(WKI_IsDone(item));
    EXPECT_FALSE(WKI_IsCanceled(item));
    EXPECT_EQ(WKI_Wait(item), 1);  // done: returns at once
    WKI_Detach(item);
    WKQ_Delete(q);
}

TEST_F(WkqTest, CancelledItemsNeverRunAndTheirWaitersReturn) {
    WorkQueue* q = WKQ_Create();
    Gate gate;
    Log log;
    LogEntry one{&log, 1};
    LogEntry two{&log, 2};
    LogEntry three{&log, 3};
    WorkItem* blocker = WKI_Create(q, HoldAtGate, &gate);
    WorkItem* a = WKI_Create(q, AppendToLog, &one);
    WorkItem* b = WKI_Create2(q, [](WorkItem*, void* e, void*) { AppendToLog(nullptr, e); }, &two, nullptr);
    WorkItem* c = WKI_Create(q, AppendToLog, &three);
    ASSERT_TRUE(WKI_Submit(blocker));
    gate.AwaitReached();
    ASSERT_TRUE(WKI_Submit(a));
    ASSERT_TRUE(WKI_Submit(b));
    ASSERT_TRUE(WKI_Submit(c));
    ASSERT_TRUE(WKI_Submit(c));  // already queued: stays queued once

    // A waiter on a queued item is woken by its cancellation.
    struct WaitCtx {
        WorkItem* item;
        std::atomic<int> result{-1};
    } waitCtx{a};
    ThreadId waiter;
    ASSERT_TRUE(THREAD_Create(&waiter, [](void* p) {
        WaitCtx* w = static_cast<WaitCtx*>(p);
        w->result = WKI_Wait(w->item);
    }, &waitCtx));
    THREAD_Sleep(2);  // most likely waiting by now; either way the result is 1
    EXPECT_TRUE(WKI_Cancel(a));
    EXPECT_FALSE(WKI_Cancel(a));
    ASSERT_TRUE(THREAD_Join(waiter));
    EXPECT_EQ(waitCtx.result.load(), 1);
    EXPECT_TRUE(WKI_IsCanceled(a));
    EXPECT_FALSE(WKI_IsDone(a));

    WKQ_Cancel(q);  // b and c, not the running blocker
    EXPECT_TRUE(WKI_IsCanceled(b));
    EXPECT_TRUE(WKI_IsCanceled(c));
    EXPECT_FALSE(WKI_IsCanceled(blocker));
    gate.Open();
    EXPECT_EQ(WKI_Wait(blocker), 1);
    EXPECT_TRUE(WKI_IsDone(blocker));

    // A cancelled item can be submitted again and then runs.
    ASSERT_TRUE(WKI_Submit(c));
    EXPECT_EQ(WKI_Wait(c), 1);
    EXPECT_TRUE(WKI_IsDone(c));
    EXPECT_FALSE(WKI_IsCanceled(c));
    EXPECT_EQ(log.Get(), (std::vector<int>{3}));
    for (WorkItem* w : {blocker, a, b, c}) WKI_Detach(w);
    WKQ_Delete(q);
}

// Without the module's pools a released item is freed, which the block
// count shows.
TEST(WkqDetach, DetachedItemsAreReleasedAtOnceOrAfterTheyRan) {
    WorkQueue* q = WKQ_Create();
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(WKQ_InvokeAndWait(q, [](WorkItem*, void*) {}, nullptr));  // the worker is up
    int64_t before = failalloc::live.load();
    Gate gate;
    WorkItem* idle = WKI_Create(q, HoldAtGate, &gate);
    EXPECT_EQ(failalloc::live.load(), before + 1);
    WKI_Detach(idle);  // never submitted: released now
    EXPECT_EQ(failalloc::live.load(), before);

    WorkItem* held = WKI_Create(q, HoldAtGate, &gate);
    ASSERT_TRUE(WKI_Submit(held));
    gate.AwaitReached();
    Event ran;
    EVENT_Init(&ran);
    WorkItem* queued = WKI_Create(q, SetEvent, &ran);
    ASSERT_TRUE(WKI_Submit(queued));
    WKI_Detach(held);    // running: released after it ran
    WKI_Detach(queued);  // queued: released after it ran
    EXPECT_EQ(failalloc::live.load(), before + 2);
    gate.Open();
    do EVENT_Wait(&ran); while (EVENT_State(&ran) != 1);
    EXPECT_TRUE(LiveReturnsTo(before));

    // Detached while queued and then cancelled: released by the cancel.
    WorkItem* blocker = WKI_Create(q, HoldAtGate, &gate);
    Gate second;
    WorkItem* hold2 = WKI_Create(q, HoldAtGate, &second);
    ASSERT_TRUE(WKI_Submit(hold2));
    second.AwaitReached();
    ASSERT_TRUE(WKI_Submit(blocker));
    WKI_Detach(blocker);
    WKQ_Cancel(q);
    second.Open();
    EXPECT_EQ(WKI_Wait(hold2), 1);
    WKI_Detach(hold2);
    EXPECT_EQ(failalloc::live.load(), before);
    WKQ_Delete(q);
    EVENT_Destroy(&ran);
}

TEST_F(WkqTest, ItemSubmittedAgainWhileRunningRunsTwiceAndIsDoneOnce) {
    WorkQueue* q = WKQ_Create();
    Gate gate;
    struct Ctx {
        Gate* gate;
        std::atomic<int> runs{0};
    } ctx{&gate};
    WorkItem* item = WKI_Create(q, [](WorkItem*, void* p) {
        Ctx* c = static_cast<Ctx*>(p);
        if (c->runs++ == 0) c->gate->Pass();
    }, &ctx);
    ASSERT_TRUE(WKI_Submit(item));
    gate.AwaitReached();
    ASSERT_TRUE(WKI_Submit(item));  // while it runs
    gate.Open();
    while (ctx.runs.load() < 2 || !WKI_IsDone(item)) EXPECT_EQ(WKI_Wait(item), 1);
    EXPECT_EQ(ctx.runs.load(), 2);
    WKI_Detach(item);
    WKQ_Delete(q);
}

TEST_F(WkqTest, ItemWithoutProcedureOnlyWakesItsWaiters) {
    WorkQueue* q = WKQ_Create();
    WorkItem* item = WKI_Create(q, nullptr, nullptr);
    ASSERT_NE(item, nullptr);
    ASSERT_TRUE(WKI_Submit(item));
    EXPECT_EQ(WKI_Wait(item), 1);
    EXPECT_FALSE(WKI_IsCanceled(item));
    WKI_Detach(item);
    EXPECT_TRUE(WKQ_InvokeAndWait2(q, nullptr, nullptr, nullptr));
    WKQ_Delete(q);
}

TEST_F(WkqTest, StopFinishesSubmittedItemsAndRefusesNewOnes) {
    WorkQueue* q = WKQ_Create();
    Gate gate;
    Log log;
    LogEntry e1{&log, 1};
    LogEntry e2{&log, 2};
    ASSERT_TRUE(WKQ_InvokeLater(q, HoldAtGate, &gate));
    gate.AwaitReached();
    ASSERT_TRUE(WKQ_InvokeLater(q, AppendToLog, &e1));
    ASSERT_TRUE(WKQ_InvokeLater(q, AppendToLog, &e2));
    WKQ_Stop(q, false);
    EXPECT_FALSE(WKQ_InvokeLater(q, AppendToLog, &e1));
    EXPECT_FALSE(WKQ_InvokeAndWait(q, AppendToLog, &e1));
    EXPECT_EQ(WKQ_TimeWait(q, 5), 2);  // not marked stopped before a waiting stop
    gate.Open();
    WKQ_Stop(q, true);
    EXPECT_EQ(log.Get(), (std::vector<int>{1, 2}));
    EXPECT_EQ(WKQ_Wait(q), 1);
    EXPECT_EQ(WKQ_TimeWait(q, 0), 1);
    WKQ_Stop(q, true);  // a second caller finds the queue stopped
    WKQ_Delete(q);
    WKQ_Delete(nullptr);
}

TEST_F(WkqTest, PoolWorkersRunItemsAtTheSameTime) {
    constexpr int kWorkers = 4;
    WorkQueue* q = WKQ_CreatePool(kWorkers);
    ASSERT_NE(q, nullptr);
    struct Ctx {
        std::atomic<int> inside{0};
        std::atomic<int> maxInside{0};
    } ctx;
    std::vector<WorkItem*> items;
    for (int i = 0; i < kWorkers; i++) {
        WorkItem* w = WKI_Create(q, [](WorkItem*, void* p) {
            Ctx* c = static_cast<Ctx*>(p);
            int now = ++c->inside;
            int seen = c->maxInside.load();
            while (now > seen && !c->maxInside.compare_exchange_weak(seen, now)) {
            }
            // Hold until every worker is inside, within a generous bound.
            for (int k = 0; k < 20000 && c->maxInside.load() < kWorkers; k++) THREAD_Sleep(1);
        }, &ctx);
        items.push_back(w);
        ASSERT_TRUE(WKI_Submit(w));
    }
    for (WorkItem* w : items) {
        EXPECT_EQ(WKI_Wait(w), 1);
        WKI_Detach(w);
    }
    EXPECT_EQ(ctx.maxInside.load(), kWorkers);
    WKQ_Delete(q);
}

TEST_F(WkqTest, IdleProcedureRunsAfterEachIdlePeriodUntilCleared) {
    WorkQueue* q = WKQ_Create();
    struct Ctx {
        Event enough;
        std::atomic<int> calls{0};
        WorkQueue* q;
    } ctx;
    EVENT_Init(&ctx.enough);
    ctx.q = q;
    WKQ_SetIdle(q, 0, [](WorkQueue* queue, void* p) {
        Ctx* c = static_cast<Ctx*>(p);
        EXPECT_EQ(queue, c->q);
        if (++c->calls >= 3) EVENT_Set(&c->enough);
    }, &ctx);
    do EVENT_Wait(&ctx.enough); while (EVENT_State(&ctx.enough) != 1);
    WKQ_SetIdle(q, 1, nullptr, nullptr);
    // Work still runs after the idle callback is gone.
    Event ran;
    EVENT_Init(&ran);
    ASSERT_TRUE(WKQ_InvokeAndWait(q, SetEvent, &ran));
    EXPECT_EQ(EVENT_State(&ran), 1);
    WKQ_Delete(q);
    EXPECT_GE(ctx.calls.load(), 3);
    EVENT_Destroy(&ran);
    EVENT_Destroy(&ctx.enough);
}

TEST_F(WkqTest, WorkerMayDeleteItsOwnQueue) {
    for (int workers : {1, 3}) {
        int64_t before = failalloc::live.load();
        WorkQueue* q = WKQ_CreatePool(workers);
        ASSERT_NE(q, nullptr);
        Log log;
        LogEntry after{&log, 7};
        WorkItem* later = WKI_Create(q, AppendToLog, &after);
        Event deleted;
        EVENT_Init(&deleted);
        ASSERT_TRUE(WKQ_InvokeLater2(q, [](WorkItem* self, void* queue, void* e) {
            WKQ_Delete(static_cast<WorkQueue*>(queue));
            EVENT_Set(static_cast<Event*>(e));
        }, q, &deleted));
        do EVENT_Wait(&deleted); while (EVENT_State(&deleted) != 1);
        EVENT_Destroy(&deleted);
        (void)later;  // never submitted: freed with the queue
        WKQ_Shutdown();  // give back pooled records so the count can settle
        EXPECT_TRUE(LiveReturnsTo(before)) << workers << " workers";
        WKQ_InitModule();
    }
}

TEST_F(WkqTest, WorkerMayStopItsOwnQueueForAnotherThreadToDelete) {
    WorkQueue* q = WKQ_CreatePool(2);
    ASSERT_NE(q, nullptr);
    Gate gate;
    struct Ctx {
        WorkQueue* q;
        Gate* gate;
    } ctx{q, &gate};
    ASSERT_TRUE(WKQ_InvokeLater(q, [](WorkItem*, void* p) {
        Ctx* c = static_cast<Ctx*>(p);
        WKQ_Stop(c->q, true);  // joins the other worker, detaches itself
        c->gate->Pass();       // still running on the stopped queue
    }, &ctx));
    gate.AwaitReached();
    EXPECT_EQ(WKQ_TimeWait(q, 5), 2);  // stopped only once that worker is done
    gate.Open();
    EXPECT_EQ(WKQ_Wait(q), 1);
    WKQ_Delete(q);  // waits for the worker before freeing
}

TEST_F(WkqTest, CreatePoolFailsWholeWhenAWorkerCannotStart) {
    int64_t before = failalloc::live.load();
    for (int64_t allowed : {0, 1, 2, 3, 4}) {
        {
            failalloc::Scope fail(allowed);
            EXPECT_EQ(WKQ_CreatePool(3), nullptr) << allowed;
        }
        EXPECT_TRUE(LiveReturnsTo(before)) << allowed;
    }
    {
        failalloc::Scope fail(0);
        WorkQueue* q = WKQ_Create();
        EXPECT_EQ(q, nullptr);
    }
}

TEST_F(WkqTest, OutOfMemoryItemsAndWaitsFailQuietly) {
    WorkQueue* q = WKQ_Create();
    Gate gate;
    WorkItem* held = WKI_Create(q, HoldAtGate, &gate);
    ASSERT_TRUE(WKI_Submit(held));
    gate.AwaitReached();
    WKQ_Shutdown();  // no pooled records to fall back on
    {
        failalloc::Scope fail(0);
        EXPECT_EQ(WKI_Create(q, HoldAtGate, &gate), nullptr);
        EXPECT_FALSE(WKQ_InvokeLater(q, HoldAtGate, &gate));
        EXPECT_EQ(WKI_TimeWait(held, 1000), 0);  // no waiter event to be had
    }
    gate.Open();
    EXPECT_EQ(WKI_Wait(held), 1);
    WKI_Detach(held);
    WKQ_Delete(q);
    WKQ_InitModule();
}

TEST(WkqModule, PoolsRecycleAndTheLastStopGivesThemBack) {
    int64_t before = failalloc::live.load();
    WKQ_InitModule();
    WorkQueue* q = WKQ_Create();
    ASSERT_NE(q, nullptr);
    int64_t afterCreate = failalloc::live.load();
    int counter = 0;
    for (int i = 0; i < 200; i++) {
        ASSERT_TRUE(WKQ_InvokeAndWait(q, [](WorkItem*, void* p) { ++*static_cast<int*>(p); }, &counter));
    }
    EXPECT_EQ(counter, 200);
    // One item and one waiter event recycled over and over.
    EXPECT_LE(failalloc::live.load() - afterCreate, 2);
    WKQ_Delete(q);
    WKQ_Shutdown();
    EXPECT_TRUE(LiveReturnsTo(before));
}

TEST(WkqModule, QueuesWorkWithoutTheModuleStarted) {
    int64_t before = failalloc::live.load();
    WorkQueue* q = WKQ_Create();
    ASSERT_NE(q, nullptr);
    int counter = 0;
    ASSERT_TRUE(WKQ_InvokeAndWait(q, [](WorkItem*, void* p) { ++*static_cast<int*>(p); }, &counter));
    EXPECT_EQ(counter, 1);
    WKQ_Delete(q);
    EXPECT_TRUE(LiveReturnsTo(before));
}
