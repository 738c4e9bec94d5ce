// Work queues and work items: the worker loop, waiting, cancelling,
// detaching, idle callbacks, stopping (also from a worker of the queue) and
// the module pools of free items and waiter events.
#include "tobra/s_wkq.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <new>

#include "tobra/s_event.h"
#include "tobra/s_lib.h"
#include "tobra/s_mem.h"
#include "tobra/s_mutex.h"
#include "tobra/s_queue.h"
#include "tobra/s_thread.h"

namespace {

// Queue state flags.
constexpr int WKQ_ACTIVE = 1;
// Set once the workers have been joined, or by the last worker itself when it stopped its own
// queue.
constexpr int WKQ_STOPPED = 2;
constexpr int WKQ_FREE_BY_WORKER = 4;  // the worker that stopped its own queue frees it
constexpr int WKQ_SELF_STOP = 8;       // a worker stopped its own queue and marks it stopped on exit

// Item state flags.
constexpr int WKI_RUNNING = 1;
// Set only when a run ends with the item neither queued again, detached nor canceled; the next
// accepted submit clears it.
constexpr int WKI_DONE = 2;
constexpr int WKI_CANCELED = 4;
// The caller has given up its handle, so the worker releases the item after the run instead of
// marking it done.
constexpr int WKI_DETACHED = 8;

// Applies to each pool separately: with 15 free items held a sixteenth is kept, and the next one
// goes back to the allocator.
constexpr int kPoolLimit = 16;

// One blocked WKI_TimeWait call. Each call has its own event, so several threads can wait for the
// same item, each with its own time limit.
struct Waiter {
    QEntry entry;  // in the item's waiter list or the free pool
    Event event;
};

}  // namespace

// An item sits in two lists through two separate entries: it stays in the queue's items from
// creation until release, and in submit only while it waits for a worker. Its flags and lists
// change under the mutex of its queue.
struct _WorkItem {
    QEntry itemsEntry;   // in the queue's list of items, or the free pool
    QEntry submitEntry;  // in the queue's submit queue while queued
    WorkQueue* queue;
    WorkProc proc;
    void* param;
    WorkProc2 proc2;     // two-argument form: proc calls proc2(item, param, param2)
    void* param2;
    Queue waiters;
    // WKI_ bits. Being queued has no bit of its own; IsQueued reads it from submitEntry, so an
    // item can be running and queued at the same time.
    int flags;
};

// The mutex guards the lists, the flags, the idle settings and the thread array. Both events are
// set under it too, but waited for without it.
struct _WorkQueue {
    Queue items;
    Queue submit;
    Mutex mutex;
    Event event;      // wakes the workers
    Event stopEvent;  // set once the queue has stopped
    IdleProc idleProc;
    void* idleParam;
    int64_t idlePeriod;
    // Monotonic milliseconds, shared by the workers of the queue: the end of the latest run or
    // idle call, or the creation time.
    int64_t lastActivity;
    int flags;
    // Owned by the queue until a waiting WKQ_Stop takes the array over and leaves NULL and a count
    // of 0 here.
    ThreadId* threads;
    int nthreads;
};

namespace {

// ---- module pools ----

std::mutex wkqModuleLock;  // guards the start count
int wkqInitCount = 0;
// Tells whether wkqMutex and the pools may be touched. While it is false, items and waiters go
// straight to and from the allocator, so queues work without the module being started.
std::atomic<bool> wkqPools{false};
Mutex wkqMutex;  // the pools; taken with a queue mutex held, never the other way
Queue freeItems;
Queue freeWaiters;
int maxFreeItems = 0;
int maxFreeWaiters = 0;

// Steps back from an embedded list entry to the structure holding it. The offset must belong to
// the list the entry came from: an entry from submit needs ItemOfSubmit, one from items or
// freeItems needs ItemOfList.
template <typename T>
T* Owner(QEntry* e, size_t offset) {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(e) - offset);
}

WorkItem* ItemOfSubmit(QEntry* e) { return Owner<WorkItem>(e, offsetof(WorkItem, submitEntry)); }
WorkItem* ItemOfList(QEntry* e) { return Owner<WorkItem>(e, offsetof(WorkItem, itemsEntry)); }
Waiter* WaiterOf(QEntry* e) { return Owner<Waiter>(e, offsetof(Waiter, entry)); }

int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The fields of a pooled item still hold their old values; NewItem sets them all again.
WorkItem* TakeItem() {
    WorkItem* w = nullptr;
    if (wkqPools.load(std::memory_order_acquire)) {
        MUTEX_Lock(&wkqMutex);
        if (QEntry* e = QUEUE_RemoveHead(&freeItems)) w = ItemOfList(e);
        MUTEX_Unlock(&wkqMutex);
    }
    if (!w) {
        void* block = MEM_Alloc(sizeof(WorkItem));
        if (!block) return nullptr;
        w = new (block) WorkItem;
    }
    return w;
}

// The decision is made under the pool lock, but the memory is freed after it. The caller must have
// unlinked the item from both lists, since itemsEntry is reused here to link it into the pool.
void PutItem(WorkItem* w) {
    if (wkqPools.load(std::memory_order_acquire)) {
        MUTEX_Lock(&wkqMutex);
        bool kept = freeItems.size < maxFreeItems;
        if (kept) {
            QUEUE_InitEntry(&w->itemsEntry);
            QUEUE_InsertTail(&freeItems, &w->itemsEntry);
        }
        MUTEX_Unlock(&wkqMutex);
        if (kept) return;
    }
    w->~_WorkItem();
    MEM_Free(w);
}

Waiter* TakeWaiter() {
    Waiter* wt = nullptr;
    if (wkqPools.load(std::memory_order_acquire)) {
        MUTEX_Lock(&wkqMutex);
        if (QEntry* e = QUEUE_RemoveHead(&freeWaiters)) wt = WaiterOf(e);
        MUTEX_Unlock(&wkqMutex);
    }
    if (!wt) {
        void* block = MEM_Alloc(sizeof(Waiter));
        if (!block) return nullptr;
        wt = new (block) Waiter;
        QUEUE_InitEntry(&wt->entry);
        EVENT_Init(&wt->event);
    }
    // A pooled waiter may come back with its event still set from its last use, which would end
    // the new wait at once.
    EVENT_Reset(&wt->event);
    return wt;
}

void FreeWaiter(Waiter* wt) {
    EVENT_Destroy(&wt->event);
    wt->~Waiter();
    MEM_Free(wt);
}

// The queue mutex must be held, because the entry may still be linked in the waiter list of an
// item, as it is after a timeout.
void PutWaiter(Waiter* wt) {
    QUEUE_RemoveEntry(&wt->entry);
    if (wkqPools.load(std::memory_order_acquire)) {
        MUTEX_Lock(&wkqMutex);
        bool kept = freeWaiters.size < maxFreeWaiters;
        if (kept) QUEUE_InsertTail(&freeWaiters, &wt->entry);
        MUTEX_Unlock(&wkqMutex);
        if (kept) return;
    }
    FreeWaiter(wt);
}

// ---- items (queue mutex held) ----

bool IsQueued(const WorkItem* w) { return w->submitEntry.queue != nullptr; }

// Only sets the events. The entries stay linked until each waiting thread takes its own out
// through PutWaiter, or Release clears the list.
void WakeWaiters(WorkItem* w) {
    for (QEntry* e = QUEUE_First(&w->waiters); e; e = QUEUE_Next(e)) EVENT_Set(&WaiterOf(e)->event);
}

// Gives the item back to the pool. Waiters still registered are woken and
// unlinked; they find their entry unlinked when they come back.
void Release(WorkItem* w) {
    // Waiters must be woken before the list is cleared, as the list is the only way to reach their
    // events. The item must not be used after this function.
    WakeWaiters(w);
    QUEUE_Clear(&w->waiters);
    QUEUE_RemoveEntry(&w->submitEntry);
    QUEUE_RemoveEntry(&w->itemsEntry);
    PutItem(w);
}

void CancelQueued(WorkItem* w) {
    QUEUE_RemoveEntry(&w->submitEntry);
    w->flags |= WKI_CANCELED;
    WakeWaiters(w);
    if (w->flags & WKI_DETACHED) Release(w);
}

// Adapter that gives two-argument items the one-argument form the worker calls. Its second
// argument is ignored because the same value is read from the item.
void RunProc2(WorkItem* w, void*) { w->proc2(w, w->param, w->param2); }

// Waits until the event is set, up to the time given (negative: no limit).
int WaitUntilSet(Event* e, int64_t milliseconds) {
    // The state is tested around every wait, so a wait that returns early does not count as
    // success.
    if (milliseconds < 0) {
        while (EVENT_State(e) != 1) EVENT_Wait(e);
        return EVENT_WAIT_SIGNALED;
    }
    // The cap keeps the sum from overflowing for huge limits. With a limit of 250, a wait that
    // returns after 100 ms without the event being set goes on for the remaining 150. A limit of 0
    // tests the state once and times out.
    int64_t deadline = NowMs() + std::min<int64_t>(milliseconds, INT64_MAX / 2);
    for (;;) {
        if (EVENT_State(e) == 1) return EVENT_WAIT_SIGNALED;
        int64_t left = deadline - NowMs();
        if (left <= 0) return EVENT_WAIT_TIMEOUT;
        if (EVENT_TimeWait(e, left) == EVENT_WAIT_ERROR) return EVENT_WAIT_ERROR;
    }
}

// ---- queues ----

void FreeQueue(WorkQueue* q) {
    // Release expects the queue mutex. Every item still in the list goes, including those never
    // detached, so item handles do not outlive their queue.
    MUTEX_Lock(&q->mutex);
    while (QEntry* e = QUEUE_First(&q->items)) Release(ItemOfList(e));
    MUTEX_Unlock(&q->mutex);
    MEM_Free(q->threads);
    EVENT_Destroy(&q->stopEvent);
    EVENT_Destroy(&q->event);
    MUTEX_Destroy(&q->mutex);
    q->~_WorkQueue();
    MEM_Free(q);
}

// Thread body of each worker. The mutex is held except while a proc or idle callback runs and
// while waiting. The loop condition lets a stopped queue run what is already submitted before its
// workers leave; WKQ_Cancel beforehand drops that work.
void Worker(void* arg) {
    WorkQueue* q = static_cast<WorkQueue*>(arg);
    MUTEX_Lock(&q->mutex);
    while ((q->flags & WKQ_ACTIVE) || !QUEUE_IsEmpty(&q->submit)) {
        if (QEntry* e = QUEUE_RemoveHead(&q->submit)) {
            WorkItem* w = ItemOfSubmit(e);
            // There is nothing to call, so waiters are let go and the item is not marked done.
            if (!w->proc) {
                WakeWaiters(w);
                if (w->flags & WKI_DETACHED) Release(w);
                continue;
            }
            // Set before the mutex is dropped, so that WKI_TimeWait and WKI_Detach see the item as
            // busy while it is in neither the submit queue nor the worker's hold on the mutex.
            // Without the mutex, the proc can submit, cancel or create items on this queue.
            w->flags |= WKI_RUNNING;
            MUTEX_Unlock(&q->mutex);
            w->proc(w, w->param);
            MUTEX_Lock(&q->mutex);
            q->lastActivity = NowMs();
            w->flags &= ~WKI_RUNNING;
            // This test comes before the detached one: a detached item that submitted itself again
            // is linked in submit and must survive for its next run.
            if (IsQueued(w)) {
                WakeWaiters(w);  // submitted again meanwhile: runs again, not done
            } else if (w->flags & WKI_DETACHED) {
                Release(w);
            } else {
                // An item submitted again during its run and then canceled arrives here with the
                // canceled flag set, and keeps it instead of becoming done.
                if (!(w->flags & WKI_CANCELED)) w->flags |= WKI_DONE;
                WakeWaiters(w);
            }
            continue;
        }

        // Nothing to do. The wake-up event is reset under the queue mutex, so
        // a submit after this point sets it again and the wait returns.
        EVENT_Reset(&q->event);
        int rc;
        if (q->idleProc) {
            int64_t now = NowMs();
            // With the last activity at 10000 and a period of 500, a worker arriving at 10200
            // waits up to 300 ms, and one arriving at 10500 makes the idle call. The next period
            // counts from the end of that call.
            int64_t due = q->lastActivity + q->idlePeriod;
            if (now >= due) {
                // Copied under the mutex, since WKQ_SetIdle may replace the pair while the
                // callback runs.
                IdleProc proc = q->idleProc;
                void* param = q->idleParam;
                MUTEX_Unlock(&q->mutex);
                proc(q, param);
                MUTEX_Lock(&q->mutex);
                q->lastActivity = NowMs();
                continue;
            }
            MUTEX_Unlock(&q->mutex);
            rc = EVENT_TimeWait(&q->event, due - now);
        } else {
            MUTEX_Unlock(&q->mutex);
            rc = EVENT_Wait(&q->event);
        }
        MUTEX_Lock(&q->mutex);
        // A failed wait ends the active state, so the loop does not spin on the error and later
        // submits are refused.
        if (rc == EVENT_WAIT_ERROR) q->flags &= ~WKQ_ACTIVE;
    }

    if (q->flags & WKQ_SELF_STOP) {
        // This worker stopped its own queue and was detached; the queue is
        // stopped now that its last worker is done.
        q->flags |= WKQ_STOPPED;
        // FreeQueue takes the mutex itself and then destroys it, so it has to be unlocked first.
        // Nothing may touch the queue after that call.
        if (q->flags & WKQ_FREE_BY_WORKER) {
            MUTEX_Unlock(&q->mutex);
            FreeQueue(q);
            return;
        }
        EVENT_Set(&q->stopEvent);
    }
    MUTEX_Unlock(&q->mutex);
}

// The item joins the queue's list at once but does not run until it is submitted. A NULL queue or
// failed allocation gives NULL, which the invoke helpers turn into false.
WorkItem* NewItem(WorkQueue* q, WorkProc proc, void* param, WorkProc2 proc2, void* param2) {
    if (!q) return nullptr;
    WorkItem* w = TakeItem();
    if (!w) return nullptr;
    QUEUE_InitEntry(&w->itemsEntry);
    QUEUE_InitEntry(&w->submitEntry);
    QUEUE_Init(&w->waiters);
    w->queue = q;
    w->proc = proc;
    w->param = param;
    w->proc2 = proc2;
    w->param2 = param2;
    w->flags = 0;
    MUTEX_Lock(&q->mutex);
    QUEUE_InsertTail(&q->items, &w->itemsEntry);
    MUTEX_Unlock(&q->mutex);
    return w;
}

// Detaching covers every outcome: a refused or finished item is released on the spot, and one
// still pending after a failed wait is left to the worker. True means the item was accepted. A
// proc on a queue with a single worker must not call this for its own queue, as it would wait for
// itself.
bool InvokeAndWait(WorkItem* w) {
    if (!w) return false;
    bool submitted = WKI_Submit(w);
    if (submitted) WKI_Wait(w);
    WKI_Detach(w);
    return submitted;
}

// Submit and detach in one step: once queued the item may run, and even
// delete its queue, before a separate detach could reach it.
bool InvokeLater(WorkItem* w) {
    if (!w) return false;
    WorkQueue* q = w->queue;
    MUTEX_Lock(&q->mutex);
    bool ok = (q->flags & WKQ_ACTIVE) != 0;
    if (ok) {
        w->flags |= WKI_DETACHED;
        QUEUE_InsertTail(&q->submit, &w->submitEntry);
        EVENT_Set(&q->event);
    } else {
        // The refused item was never queued and nobody else holds it, so it is released here and
        // the caller has nothing to clean up.
        Release(w);
    }
    MUTEX_Unlock(&q->mutex);
    return ok;
}

}  // namespace

// ---- queues ----

WorkQueue* WKQ_Create() { return WKQ_CreatePool(1); }

// Counts below 1 become 1. Either all workers start or the result is NULL.
WorkQueue* WKQ_CreatePool(int n) {
    if (n < 1) n = 1;
    void* block = MEM_Alloc(sizeof(WorkQueue));
    if (!block) return nullptr;
    WorkQueue* q = new (block) WorkQueue;
    QUEUE_Init(&q->items);
    QUEUE_Init(&q->submit);
    if (!MUTEX_Init(&q->mutex)) {
        q->~_WorkQueue();
        MEM_Free(block);
        return nullptr;
    }
    EVENT_Init(&q->event);
    EVENT_Init(&q->stopEvent);
    q->idleProc = nullptr;
    q->idleParam = nullptr;
    q->idlePeriod = 0;
    q->lastActivity = NowMs();
    q->flags = WKQ_ACTIVE;
    q->nthreads = 0;
    q->threads = static_cast<ThreadId*>(MEM_AllocN(static_cast<size_t>(n), sizeof(ThreadId)));
    if (!q->threads) {
        FreeQueue(q);
        return nullptr;
    }
    // Workers wait for the mutex until every one of them is recorded.
    MUTEX_Lock(&q->mutex);
    while (q->nthreads < n && THREAD_Create(&q->threads[q->nthreads], Worker, q)) q->nthreads++;
    bool started = q->nthreads == n;
    MUTEX_Unlock(&q->mutex);
    if (!started) {
        // Only the threads that started are counted. If the third of four fails, the count is 2
        // and WKQ_Delete stops and joins those two; with none started there is nobody to join and
        // the queue is freed directly.
        if (q->nthreads > 0) {
            WKQ_Delete(q);
        } else {
            FreeQueue(q);
        }
        return nullptr;
    }
    return q;
}

void WKQ_Stop(WorkQueue* q, bool wait) {
    if (!q) return;
    MUTEX_Lock(&q->mutex);
    // No worker resets the event after this, because with the active flag clear the loop ends
    // before the reset. One set therefore serves all the workers.
    q->flags &= ~WKQ_ACTIVE;
    EVENT_Set(&q->event);
    // The workers finish the submitted items and exit, but stay unjoined. Their handles remain in
    // the queue for a later waiting stop or delete, and stopEvent is not set until then.
    if (!wait) {
        MUTEX_Unlock(&q->mutex);
        return;
    }
    if (q->nthreads == 0) {
        // Another caller has the workers (or had them): wait for its result.
        MUTEX_Unlock(&q->mutex);
        WaitUntilSet(&q->stopEvent, -1);
        return;
    }
    // Taking the array under the mutex makes this call the only one to join the threads; later
    // callers see a count of 0. The mutex must be free during the joins, since the workers need it
    // to finish.
    ThreadId* threads = q->threads;
    int n = q->nthreads;
    q->threads = nullptr;
    q->nthreads = 0;
    MUTEX_Unlock(&q->mutex);

    bool self = false;
    for (int i = 0; i < n; i++) {
        // A thread cannot join itself, so a calling worker is detached and the others are joined.
        if (THREAD_IsSelf(threads[i])) {
            self = true;
            THREAD_Detach(threads[i]);
        } else {
            THREAD_Join(threads[i]);
        }
    }
    MEM_Free(threads);

    MUTEX_Lock(&q->mutex);
    if (self) {
        // Set after the joins, when the other workers have already left, so only the calling
        // worker finds this flag at the end of its loop.
        q->flags |= WKQ_SELF_STOP;  // the calling worker finishes the stop on exit
    } else {
        q->flags |= WKQ_STOPPED;
        EVENT_Set(&q->stopEvent);
    }
    MUTEX_Unlock(&q->mutex);
}

void WKQ_Delete(WorkQueue* q) {
    if (!q) return;
    WKQ_Stop(q, true);
    // A worker that stopped its own queue sets stopEvent with the mutex held, so taking the mutex
    // here waits until it has let go.
    MUTEX_Lock(&q->mutex);
    if ((q->flags & WKQ_SELF_STOP) && !(q->flags & WKQ_STOPPED)) {
        // Called from a worker of this queue: its loop frees the queue.
        q->flags |= WKQ_FREE_BY_WORKER;
        MUTEX_Unlock(&q->mutex);
        return;
    }
    MUTEX_Unlock(&q->mutex);
    FreeQueue(q);
}

// Only waits; somebody else has to stop the queue with waiting or delete it.
int WKQ_Wait(WorkQueue* q) { return q ? WaitUntilSet(&q->stopEvent, -1) : EVENT_WAIT_ERROR; }

int WKQ_TimeWait(WorkQueue* q, int64_t milliseconds) {
    return q ? WaitUntilSet(&q->stopEvent, milliseconds) : EVENT_WAIT_ERROR;
}

// Setting the event wakes a waiting worker, which then works out its wait from the new period.
// Periods below 1 become 1, and a NULL proc turns idle calls off.
void WKQ_SetIdle(WorkQueue* q, int64_t period, IdleProc proc, void* arg) {
    if (!q) return;
    MUTEX_Lock(&q->mutex);
    q->idleProc = proc;
    q->idleParam = proc ? arg : nullptr;
    q->idlePeriod = proc ? std::max<int64_t>(period, 1) : 0;
    EVENT_Set(&q->event);
    MUTEX_Unlock(&q->mutex);
}

// Affects only items still waiting in submit. A proc already running is not interrupted.
void WKQ_Cancel(WorkQueue* q) {
    if (!q) return;
    MUTEX_Lock(&q->mutex);
    while (QEntry* e = QUEUE_First(&q->submit)) CancelQueued(ItemOfSubmit(e));
    MUTEX_Unlock(&q->mutex);
}

// ---- items ----

WorkItem* WKI_Create(WorkQueue* q, WorkProc proc, void* arg) { return NewItem(q, proc, arg, nullptr, nullptr); }

WorkItem* WKI_Create2(WorkQueue* q, WorkProc2 proc, void* first, void* second) {
    // A NULL proc is passed on as NULL instead of RunProc2, so the worker treats it as an item
    // without a proc and never calls through a NULL proc2.
    return NewItem(q, proc ? RunProc2 : nullptr, first, proc, second);
}

// Submitting an item that is already queued succeeds without adding it twice: three submits before
// a worker takes it give one run. A running item is no longer queued and can go in again. False
// means NULL or a stopped queue.
bool WKI_Submit(WorkItem* w) {
    if (!w) return false;
    WorkQueue* q = w->queue;
    MUTEX_Lock(&q->mutex);
    bool ok = (q->flags & WKQ_ACTIVE) != 0;
    if (ok && !IsQueued(w)) {
        w->flags &= ~(WKI_DONE | WKI_CANCELED);
        QUEUE_InsertTail(&q->submit, &w->submitEntry);
        EVENT_Set(&q->event);
    }
    MUTEX_Unlock(&q->mutex);
    return ok;
}

int WKI_Wait(WorkItem* w) { return WKI_TimeWait(w, -1); }

// An item neither queued nor running counts as signaled, even if it was never submitted or was
// canceled, so the result does not prove that the proc ran. WKI_IsDone tells that.
int WKI_TimeWait(WorkItem* w, int64_t milliseconds) {
    if (!w) return EVENT_WAIT_SIGNALED;
    // Kept in a local because a detached item may be released during the wait; afterwards only the
    // queue and the waiter are used.
    WorkQueue* q = w->queue;
    MUTEX_Lock(&q->mutex);
    if (!IsQueued(w) && !(w->flags & WKI_RUNNING)) {
        MUTEX_Unlock(&q->mutex);
        return EVENT_WAIT_SIGNALED;
    }
    Waiter* wt = TakeWaiter();
    if (!wt) {
        MUTEX_Unlock(&q->mutex);
        return EVENT_WAIT_ERROR;
    }
    // Registered under the same lock as the busy test, so the item cannot finish in between and
    // leave this waiter asleep.
    QUEUE_InsertTail(&w->waiters, &wt->entry);
    MUTEX_Unlock(&q->mutex);

    int result = WaitUntilSet(&wt->event, milliseconds);

    MUTEX_Lock(&q->mutex);
    PutWaiter(wt);
    MUTEX_Unlock(&q->mutex);
    return result;
}

// True only if the item was still queued. The answer is taken before CancelQueued, which may
// release the item.
bool WKI_Cancel(WorkItem* w) {
    if (!w) return false;
    WorkQueue* q = w->queue;
    MUTEX_Lock(&q->mutex);
    bool queued = IsQueued(w);
    if (queued) CancelQueued(w);
    MUTEX_Unlock(&q->mutex);
    return queued;
}

bool WKI_IsDone(WorkItem* w) {
    if (!w) return false;
    MUTEX_Lock(&w->queue->mutex);
    bool done = (w->flags & WKI_DONE) != 0;
    MUTEX_Unlock(&w->queue->mutex);
    return done;
}

bool WKI_IsCanceled(WorkItem* w) {
    if (!w) return false;
    MUTEX_Lock(&w->queue->mutex);
    bool canceled = (w->flags & WKI_CANCELED) != 0;
    MUTEX_Unlock(&w->queue->mutex);
    return canceled;
}

// The handle must not be used afterwards: an idle item is released here, a queued or running one
// later by the worker.
void WKI_Detach(WorkItem* w) {
    if (!w) return;
    WorkQueue* q = w->queue;
    MUTEX_Lock(&q->mutex);
    if (IsQueued(w) || (w->flags & WKI_RUNNING)) {
        w->flags |= WKI_DETACHED;
    } else {
        Release(w);
    }
    MUTEX_Unlock(&q->mutex);
}

bool WKQ_InvokeLater(WorkQueue* q, WorkProc proc, void* arg) { return InvokeLater(WKI_Create(q, proc, arg)); }

bool WKQ_InvokeLater2(WorkQueue* q, WorkProc2 proc, void* first, void* second) {
    return InvokeLater(WKI_Create2(q, proc, first, second));
}

bool WKQ_InvokeAndWait(WorkQueue* q, WorkProc proc, void* arg) { return InvokeAndWait(WKI_Create(q, proc, arg)); }

bool WKQ_InvokeAndWait2(WorkQueue* q, WorkProc2 proc, void* first, void* second) {
    return InvokeAndWait(WKI_Create2(q, proc, first, second));
}

// ---- module ----

void WKQ_InitModule() {
    std::lock_guard<std::mutex> guard(wkqModuleLock);
    if (wkqInitCount == 0) {
        THREAD_InitModule();
        // Builds the mutex afresh, since an earlier shutdown may have destroyed it.
        new (&wkqMutex) Mutex;
        if (!MUTEX_Init(&wkqMutex)) TOBRA_Abort("WKQ");
        QUEUE_Init(&freeItems);
        QUEUE_Init(&freeWaiters);
        maxFreeItems = kPoolLimit;
        maxFreeWaiters = kPoolLimit;
        // Stored last, with release order, so a thread that reads true also sees the mutex, lists
        // and limits set up above.
        wkqPools.store(true, std::memory_order_release);
    }
    wkqInitCount++;
}

void WKQ_Shutdown() {
    std::lock_guard<std::mutex> guard(wkqModuleLock);
    // Only the call matching the first start tears down: after two starts the first shutdown
    // leaves 1 and returns, the second reaches 0 and goes on. A surplus call returns before the
    // decrement, so the count never goes negative.
    if (wkqInitCount <= 0 || --wkqInitCount > 0) return;
    // Cleared before the pools are emptied, so items and waiters given back later are freed
    // directly.
    wkqPools.store(false, std::memory_order_release);
    MUTEX_Lock(&wkqMutex);
    while (QEntry* e = QUEUE_RemoveHead(&freeWaiters)) FreeWaiter(WaiterOf(e));
    while (QEntry* e = QUEUE_RemoveHead(&freeItems)) {
        WorkItem* w = ItemOfList(e);
        w->~_WorkItem();
        MEM_Free(w);
    }
    MUTEX_Unlock(&wkqMutex);
    MUTEX_Destroy(&wkqMutex);
    THREAD_Shutdown();
}
