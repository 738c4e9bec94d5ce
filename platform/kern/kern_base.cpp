// Kernel kit basics: diagnostics, the clock, kernel memory, locks, kernel
// threads, the current thread and client, copies to and from a client's
// memory, gate-less events and reference-counted objects.
#include "platform/kern/kern_internal.h"

#include "platform/devnode/devnode.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <pthread.h>
#include <unistd.h>
#include <unordered_map>

namespace kern {

namespace {
// Tokens start at 1 because the locks below use owner 0 for "not held". Relaxed order is enough:
// threads need distinct numbers, not an order among them.
std::atomic<uint64_t> nextThreadToken{1};
}

// The calling thread's own record, made at its first call here and gone when the thread ends. Lock
// ownership, the interrupt level, the count of spin locks held and the current request all hang on
// it, so a reference to it must not be handed to another thread.
ThreadState& Thread()
{
    thread_local ThreadState state{nextThreadToken.fetch_add(1, std::memory_order_relaxed)};
    return state;
}

} // namespace kern

using kern::Thread;

// ---------------------------------------------------------------------------
// Diagnostics

namespace {

void DefaultSink(const char* text) { fputs(text, stderr); }

std::atomic<KernLogSink> logSink{DefaultSink};

} // namespace

// A null sink brings back stderr. The sink may change while other threads log; a call that has
// already loaded the old one still runs it.
void Kern_SetLogSink(KernLogSink sink) { logSink.store(sink ? sink : DefaultSink); }

// The text is built in a stack buffer, so anything past 511 characters is cut off. No newline is
// added; the caller's format has to bring its own.
void Kern_Log(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    logSink.load()(line);
}

// Writes to stderr itself instead of going through the log sink, and flushes first because abort()
// need not flush stdio. It does not return, so the checks that call it need no error path after
// the call.
void Kern_Panic(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fprintf(stderr, "kern panic: %s\n", line);
    fflush(stderr);
    abort();
}

// ---------------------------------------------------------------------------
// Clock

namespace {

std::atomic<bool> clockIsTest{false};
std::atomic<uint64_t> testNow{0};
std::atomic<uint64_t> testGrace{KERN_TEST_GRACE_DEFAULT};
std::atomic<KernTestSleepObserver> sleepObserver{nullptr};
std::atomic<void*> sleepObserverContext{nullptr};

uint64_t RealNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Clamps instead of wrapping: a wrapped deadline would lie in the past and end a wait at once.
// UINT64_MAX - 5 plus 10 gives UINT64_MAX, not 4.
uint64_t SaturatingAdd(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The deadline is absolute, so a sleep cut short by a signal restarts with the same timespec and
// does not grow longer. 2,500,000,000 ns becomes 2 s and 500,000,000 ns.
void RealSleepUntil(uint64_t deadline)
{
    timespec ts{};
    ts.tv_sec = time_t(deadline / 1000000000u);
    ts.tv_nsec = long(deadline % 1000000000u);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

} // namespace

bool kern::ClockIsTest() { return clockIsTest.load(std::memory_order_relaxed); }
uint64_t kern::TestGrace() { return testGrace.load(std::memory_order_relaxed); }

// Moves the test clock forward to `ns`, never back. A failed exchange reloads `now`, so the loop
// also ends when another thread has already moved the clock past `ns`.
void kern::TestClockAdvanceTo(uint64_t ns)
{
    uint64_t now = testNow.load();
    while (now < ns && !testNow.compare_exchange_weak(now, ns)) {
    }
}

uint64_t Kern_Now() { return clockIsTest.load(std::memory_order_relaxed) ? testNow.load() : RealNow(); }

// KERN_FOREVER passes through as it is, so a wait without a limit does not turn into a point in
// time. Other spans count from the clock in use, real or test.
uint64_t Kern_Deadline(uint64_t ns) { return ns == KERN_FOREVER ? KERN_FOREVER : SaturatingAdd(Kern_Now(), ns); }

void Kern_Sleep(uint64_t ns)
{
    KERN_ASSERT(Kern_InterruptLevel() < 2);
    if (clockIsTest.load(std::memory_order_relaxed)) {
        // The observer runs before the clock moves: with the clock at 1000 and a sleep of 500 it
        // still reads 1000, and the advance to 1500 follows. Under the test clock the caller does
        // not block at all.
        if (KernTestSleepObserver observer = sleepObserver.load()) observer(ns, sleepObserverContext.load());
        KernTestClock_Advance(ns);
        return;
    }
    RealSleepUntil(SaturatingAdd(RealNow(), ns));
}

void Kern_Delay(uint64_t ns)
{
    if (clockIsTest.load(std::memory_order_relaxed)) {
        KernTestClock_Advance(ns);
        return;
    }
    // The end is fixed once, before choosing how to wait. Up to 50,000 ns (50 microseconds) the
    // loop below spins, since a real sleep could overshoot so short a delay by far.
    const uint64_t end = SaturatingAdd(RealNow(), ns);
    if (ns > 50000) { // longer delays need not burn a processor in user space
        RealSleepUntil(end);
        return;
    }
    while (RealNow() < end) {
    }
}

void KernClock_UseReal()
{
    clockIsTest.store(false);
    sleepObserver.store(nullptr);
}

void KernClock_UseTest(uint64_t startNs)
{
    // The start time, grace and observer are set before the mode flag, so a thread that sees test
    // mode does not pick up values left from an earlier test.
    testNow.store(startNs);
    testGrace.store(KERN_TEST_GRACE_DEFAULT);
    sleepObserver.store(nullptr);
    clockIsTest.store(true);
}


void KernTestClock_Advance(uint64_t ns)
{
    uint64_t now = testNow.load();
    // The sum is worked out again from the value a failed exchange reloads, so concurrent advances
    // all count: 100 and 50 from two threads move the clock from 0 to 150.
    while (!testNow.compare_exchange_weak(now, SaturatingAdd(now, ns))) {
    }
}

void KernTestClock_SetGrace(uint64_t ns) { testGrace.store(ns); }

void KernTestClock_SetSleepObserver(KernTestSleepObserver observer, void* context)
{
    // The context goes in first, so that a sleeper which loads the new observer also finds the
    // context that belongs to it.
    sleepObserverContext.store(context);
    sleepObserver.store(observer);
}

// ---------------------------------------------------------------------------
// Kernel memory

namespace {

constexpr uint64_t kLiveMagic = 0x4B45524E414C4C43ull; // "KERNALLC"
constexpr uint64_t kDeadMagic = 0x4445414446524545ull;

// Sits directly in front of each Kern_Malloc block. It lets Kern_Free check the size its caller
// passes and notice pointers that did not come from Kern_Malloc.
struct BlockHeader {
    uint64_t size;
    uint64_t magic;
};
static_assert(sizeof(BlockHeader) == 16, "blocks stay 16-byte aligned");

std::atomic<uint64_t> allocatedBytes{0};
std::atomic<int64_t> allocationsLeft{-1};

std::mutex alignedMutex;
std::unordered_map<void*, size_t>* alignedBlocks; // made at the first aligned allocation, never freed

// Takes one from the allowance set by Kern_FailAllocationsAfter: a negative count means no limit,
// 0 refuses. The exchange loop matters: with a plain subtraction, a call at 0 would push the count
// to -1 and so lift the limit.
bool AllocationAllowed()
{
    int64_t left = allocationsLeft.load();
    for (;;) {
        if (left < 0) return true;
        if (left == 0) return false;
        if (allocationsLeft.compare_exchange_weak(left, left - 1)) return true;
    }
}

} // namespace

void* Kern_Malloc(size_t size)
{
    // The size tests come before AllocationAllowed, so a request refused for its size does not use
    // up the allowance. The upper bound keeps header plus size from overflowing.
    if (size == 0 || size > SIZE_MAX - sizeof(BlockHeader) || !AllocationAllowed()) return nullptr;
    auto* h = static_cast<BlockHeader*>(malloc(sizeof(BlockHeader) + size));
    if (!h) return nullptr;
    h->size = size;
    h->magic = kLiveMagic;
    allocatedBytes.fetch_add(size);
    return h + 1;
}

void Kern_Free(void* block, size_t size)
{
    if (!block) return;
    BlockHeader* h = static_cast<BlockHeader*>(block) - 1;
    // The magic is tested before the size, because the size field means nothing in front of a
    // foreign pointer. A wrong size panics too: callers must pass exactly what they asked for.
    if (h->magic != kLiveMagic) Kern_Panic("Kern_Free: %p is not a live kernel block", block);
    if (h->size != size)
        Kern_Panic("Kern_Free: %p freed with size %zu, allocated with %llu", block, size,
                   static_cast<unsigned long long>(h->size));
    h->magic = kDeadMagic;
    allocatedBytes.fetch_sub(size);
    free(h);
}

// A header in front would spoil the alignment, so the size is kept in a side table keyed by
// address. These blocks must go back through Kern_FreeAligned, not Kern_Free.
void* Kern_MallocAligned(size_t size, size_t alignment)
{
    // The mask test passes powers of two alone: 64 & 63 is 0, while 48 & 47 is 32 and is refused.
    if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) || alignment > 65536) return nullptr;
    if (!AllocationAllowed()) return nullptr;
    void* p = nullptr;
    // posix_memalign wants at least pointer alignment, so smaller requests are raised to it.
    if (posix_memalign(&p, alignment < sizeof(void*) ? sizeof(void*) : alignment, size) != 0) return nullptr;
    {
        std::lock_guard<std::mutex> g(alignedMutex);
        if (!alignedBlocks) alignedBlocks = new std::unordered_map<void*, size_t>;
        alignedBlocks->emplace(p, size);
    }
    allocatedBytes.fetch_add(size);
    return p;
}

void Kern_FreeAligned(void* block, size_t size)
{
    if (!block) return;
    {
        std::lock_guard<std::mutex> g(alignedMutex);
        if (!alignedBlocks) Kern_Panic("Kern_FreeAligned: %p is not a live aligned block", block);
        auto it = alignedBlocks->find(block);
        if (it == alignedBlocks->end()) Kern_Panic("Kern_FreeAligned: %p is not a live aligned block", block);
        if (it->second != size) Kern_Panic("Kern_FreeAligned: %p freed with size %zu, allocated with %zu", block, size, it->second);
        // The entry must go before the memory does. Once freed, the address can be handed to
        // another thread at once, and its emplace would keep the stale entry with the old size.
        alignedBlocks->erase(it);
    }
    allocatedBytes.fetch_sub(size);
    free(block);
}

uint64_t Kern_AllocatedBytes() { return allocatedBytes.load(); }

// With a count of 3, the next three allocations pass and the later ones fail until a new count is
// set. Kern_Malloc and Kern_MallocAligned draw on the same count, and a negative value lifts the
// limit.
void Kern_FailAllocationsAfter(int64_t count) { allocationsLeft.store(count < 0 ? -1 : count); }

// ---------------------------------------------------------------------------
// Locks

struct KernLock {
    std::mutex m;
    // Token of the holding thread, 0 when free. A relaxed read is enough to compare it with the
    // caller's own token, since that token is stored and cleared by the caller itself.
    std::atomic<uint64_t> owner{0};
};

KernLock* KernLock_Alloc()
{
    void* p = Kern_Malloc(sizeof(KernLock));
    // Built in place in a Kern_Malloc block, so that it is counted in Kern_AllocatedBytes.
    // KernLock_Free therefore runs the destructor by hand and passes the same size back; the other
    // lock types and KernEvent follow this pattern.
    return p ? new (p) KernLock : nullptr;
}

void KernLock_Free(KernLock* lock)
{
    if (!lock) return;
    lock->~KernLock();
    Kern_Free(lock, sizeof(KernLock));
}

// This lock may block, so taking it at any interrupt level or with a spin lock held panics. Taking
// it twice on one thread panics as well, where the mutex alone would hang or worse.
void KernLock_Lock(KernLock* lock)
{
    kern::ThreadState& t = Thread();
    if (t.interruptLevel != 0) Kern_Panic("KernLock_Lock in interrupt context (level %d)", t.interruptLevel);
    if (t.spinLocksHeld != 0) Kern_Panic("KernLock_Lock with a spin lock held");
    if (lock->owner.load(std::memory_order_relaxed) == t.self) Kern_Panic("KernLock_Lock: already held by this thread");
    lock->m.lock();
    lock->owner.store(t.self, std::memory_order_relaxed);
}

void KernLock_Unlock(KernLock* lock)
{
    if (lock->owner.load(std::memory_order_relaxed) != Thread().self) Kern_Panic("KernLock_Unlock: not held by this thread");
    // Cleared while the mutex is still held. Done after the unlock, the store could wipe out the
    // token of the next holder.
    lock->owner.store(0, std::memory_order_relaxed);
    lock->m.unlock();
}

struct KernSpinLock {
    std::mutex m;
};

KernSpinLock* KernSpinLock_Alloc()
{
    void* p = Kern_Malloc(sizeof(KernSpinLock));
    return p ? new (p) KernSpinLock : nullptr;
}

void KernSpinLock_Free(KernSpinLock* lock)
{
    if (!lock) return;
    lock->~KernSpinLock();
    Kern_Free(lock, sizeof(KernSpinLock));
}

void KernSpinLock_Lock(KernSpinLock* lock)
{
    lock->m.lock();
    // Counted per thread and not per lock: the count is what lets KernLock_Lock refuse to block
    // under a spin lock. It does not tell which lock is held.
    Thread().spinLocksHeld++;
}

void KernSpinLock_Unlock(KernSpinLock* lock)
{
    kern::ThreadState& t = Thread();
    if (t.spinLocksHeld <= 0) Kern_Panic("KernSpinLock_Unlock without a spin lock held");
    t.spinLocksHeld--;
    lock->m.unlock();
}

// `m_` guards the owner and depth only briefly; the lock itself is the owner field. That split
// lets a holder come back in by raising the depth, and lets the *Locked methods run under `m_`
// together with a caller's own waiting.
void kern::RecursiveLock::lock()
{
    const uint64_t self = Thread().self;
    std::unique_lock<std::mutex> lk(m_);
    if (owner_.load(std::memory_order_relaxed) == self) {
        depth_++;
        return;
    }
    cv_.wait(lk, [&] { return owner_.load(std::memory_order_relaxed) == 0; });
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
}

bool kern::RecursiveLock::tryLock()
{
    const uint64_t self = Thread().self;
    std::lock_guard<std::mutex> g(m_);
    const uint64_t owner = owner_.load(std::memory_order_relaxed);
    if (owner == self) {
        depth_++;
        return true;
    }
    // Held by another thread: give up without waiting. The owner's own call has succeeded above
    // and needs one more unlock().
    if (owner != 0) return false;
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
}

void kern::RecursiveLock::unlock()
{
    std::unique_lock<std::mutex> lk(m_);
    if (owner_.load(std::memory_order_relaxed) != Thread().self || depth_ == 0)
        Kern_Panic("recursive lock released by a thread that does not hold it");
    // Only the outermost unlock frees the lock. After three lock() calls by one thread, the first
    // two unlocks just lower the depth from 3 to 1, and the third clears the owner and wakes
    // waiters.
    if (--depth_ == 0) {
        owner_.store(0, std::memory_order_relaxed);
        releasedLocked();
        lk.unlock();
        cv_.notify_one();
    }
}

// Gives up every level at once and returns the depth, so that reacquireLocked() can restore it
// after a wait. The caller holds the mutex, and has to pass the returned depth back or its later
// unlocks will not match.
uint32_t kern::RecursiveLock::releaseAllLocked()
{
    const uint32_t depth = depth_;
    depth_ = 0;
    owner_.store(0, std::memory_order_relaxed);
    releasedLocked();
    cv_.notify_one();
    return depth;
}

// The waiters' condition variables live on their stacks: they are notified
// with the mutex held, before any of them can stop waiting and leave.
void kern::RecursiveLock::releasedLocked()
{
    for (std::condition_variable* cv : pending_) cv->notify_one();
    pending_.clear();
}

// Asks for `cv` to be notified once the lock is free, or at once if it already is. A wakeup is no
// promise of ownership: another thread may take the lock first, and without memory to queue, it
// comes early.
void kern::RecursiveLock::notifyWhenFreeLocked(std::condition_variable* cv)
{
    if (owner_.load(std::memory_order_relaxed) != 0) {
        try {
            pending_.push_back(cv);
            return;
        } catch (const std::bad_alloc&) {
            // no room to wait: wake it now
        }
    }
    cv->notify_one();
}

// For a waiter that leaves before the lock was released: its condition variable must be off the
// list before its stack frame goes, or releasedLocked() would notify a dead object.
void kern::RecursiveLock::forgetLocked(std::condition_variable* cv)
{
    pending_.erase(std::remove(pending_.begin(), pending_.end(), cv), pending_.end());
}

// Waits for the lock to be free and takes it back at the depth releaseAllLocked() returned, in one
// step instead of one lock() per level.
void kern::RecursiveLock::reacquireLocked(std::unique_lock<std::mutex>& lk, uint32_t depth)
{
    cv_.wait(lk, [&] { return owner_.load(std::memory_order_relaxed) == 0; });
    owner_.store(Thread().self, std::memory_order_relaxed);
    depth_ = depth;
}

struct KernRecursiveLock {
    kern::RecursiveLock lock;
};

KernRecursiveLock* KernRecursiveLock_Alloc()
{
    void* p = Kern_Malloc(sizeof(KernRecursiveLock));
    return p ? new (p) KernRecursiveLock : nullptr;
}

void KernRecursiveLock_Free(KernRecursiveLock* lock)
{
    if (!lock) return;
    lock->~KernRecursiveLock();
    Kern_Free(lock, sizeof(KernRecursiveLock));
}

void KernRecursiveLock_Lock(KernRecursiveLock* lock)
{
    KERN_ASSERT(Kern_InterruptLevel() < 2);
    lock->lock.lock();
}

bool KernRecursiveLock_TryLock(KernRecursiveLock* lock) { return lock->lock.tryLock(); }
void KernRecursiveLock_Unlock(KernRecursiveLock* lock) { lock->lock.unlock(); }
bool KernRecursiveLock_HaveLock(KernRecursiveLock* lock) { return lock->lock.held(); }

// ---------------------------------------------------------------------------
// Threads and contexts

namespace {

// Threads started and not yet finished with their function. It is lowered after the function
// returns, so 0 means that no thread function is still running.
std::atomic<int> liveThreads{0};

struct ThreadStart {
    KernThreadFunc fn;
    void* argument;
    char name[16];
};

void* ThreadBody(void* p)
{
    // Copies the start record and frees it at once, so that a function which runs for the life of
    // the process holds no allocation of the kit.
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    if (start.name[0]) pthread_setname_np(pthread_self(), start.name);
    start.fn(start.argument, 0);
    liveThreads.fetch_sub(1);
    return nullptr;
}

} // namespace

KernReturn KernThread_Start(KernThreadFunc fn, void* argument, const char* name)
{
    if (!fn) return KERN_BAD_ARGUMENT;
    auto* start = new (std::nothrow) ThreadStart{fn, argument, {}};
    if (!start) return KERN_NO_RESOURCES;
    // Cut to 15 characters and a terminator, the limit pthread_setname_np sets on Linux; a longer
    // name would make that call fail.
    if (name) snprintf(start->name, sizeof start->name, "%s", name);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    // Raised before the thread exists, because a short thread could otherwise finish and lower the
    // count below zero. A failed create takes it back. The thread is detached, so nobody joins it.
    liveThreads.fetch_add(1);
    const int r = pthread_create(&thread, &attr, ThreadBody, start);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        liveThreads.fetch_sub(1);
        delete start;
        return KERN_NO_RESOURCES;
    }
    return KERN_SUCCESS;
}

int KernThread_LiveCount() { return liveThreads.load(); }

uint64_t KernThread_Self() { return Thread().self; }

// Inside a request this names the client that made the call, not the server thread carrying it
// out. Outside one it is this process and thread, with the effective user and group.
KernThreadId KernThread_Current()
{
    if (DevNodeRequest* rq = Thread().request) return {rq->caller.pid, rq->caller.tid, rq->caller.uid, rq->caller.gid};
    return {getpid(), gettid(), geteuid(), getegid()};
}

int Kern_InterruptLevel() { return Thread().interruptLevel; }

// Saves the level it finds and restores it at the end, so scopes may nest. The scope must end on
// the thread that began it, as the level is per thread.
KernPrimaryInterruptScope::KernPrimaryInterruptScope() : saved_(Thread().interruptLevel) { Thread().interruptLevel = 2; }
KernPrimaryInterruptScope::~KernPrimaryInterruptScope() { Thread().interruptLevel = saved_; }

// ---------------------------------------------------------------------------
// Client memory

KernRequestScope::KernRequestScope(DevNodeRequest* request) : saved_(Thread().request) { Thread().request = request; }
// Puts back the request that was current before, so a nested scope does not leave the outer call
// without its client.
KernRequestScope::~KernRequestScope() { Thread().request = saved_; }

DevNodeRequest* Kern_CurrentRequest() { return Thread().request; }

// The client is found through the thread's current request, so this works inside a
// KernRequestScope and answers -DEVNODE_EFAULT on any other thread. Kern_CopyOut follows the same
// rule.
int Kern_CopyIn(uint64_t userAddress, void* kernelDestination, uint64_t length)
{
    DevNodeRequest* rq = Thread().request;
    if (!rq) return -DEVNODE_EFAULT;
    return DevNodeRequest_CopyIn(rq, userAddress, kernelDestination, length);
}

int Kern_CopyOut(const void* kernelSource, uint64_t userAddress, uint64_t length)
{
    DevNodeRequest* rq = Thread().request;
    if (!rq) return -DEVNODE_EFAULT;
    return DevNodeRequest_CopyOut(rq, kernelSource, userAddress, length);
}

// ---------------------------------------------------------------------------
// Gate-less events

struct KernEvent {
    std::mutex m;
    std::condition_variable cv;
    // Stays true until KernEvent_Reset: a wait does not consume it, so one set releases all
    // waiters and later waits return at once.
    bool set = false;
    uint32_t waiters = 0;  // threads inside KernEvent_Wait
};

KernEvent* KernEvent_Alloc()
{
    void* p = Kern_Malloc(sizeof(KernEvent));
    return p ? new (p) KernEvent : nullptr;
}

void KernEvent_Free(KernEvent* event)
{
    if (!event) return;
    event->~KernEvent();
    Kern_Free(event, sizeof(KernEvent));
}

void KernEvent_Set(KernEvent* event)
{
    {
        std::lock_guard<std::mutex> g(event->m);
        event->set = true;
    }
    event->cv.notify_all();
}

void KernEvent_Reset(KernEvent* event)
{
    std::lock_guard<std::mutex> g(event->m);
    event->set = false;
}

bool KernEvent_IsSet(KernEvent* event)
{
    std::lock_guard<std::mutex> g(event->m);
    return event->set;
}

bool KernEvent_Wait(KernEvent* event, uint64_t deadline)
{
    KERN_ASSERT(Kern_InterruptLevel() < 2);
    std::unique_lock<std::mutex> lk(event->m);
    event->waiters++;
    // True when the event was set, false when the deadline passed first. The mutex is held again
    // on return, which keeps the waiter count exact.
    const bool set = kern::WaitUntil(lk, event->cv, deadline, [&] { return event->set; });
    event->waiters--;
    return set;
}

uint32_t KernEvent_Waiters(KernEvent* event)
{
    std::lock_guard<std::mutex> g(event->m);
    return event->waiters;
}

// ---------------------------------------------------------------------------
// Objects

KernObject::KernObject() : retainCount_(1) {}
KernObject::~KernObject() = default;

void KernObject::retain()
{
    // A count of 0 or less means the object is already being freed and cannot be revived. Relaxed
    // order is enough, since the caller must already hold a reference.
    if (__atomic_fetch_add(&retainCount_, 1, __ATOMIC_RELAXED) <= 0) Kern_Panic("retain of a freed object %p", this);
}

void KernObject::release()
{
    // Acquire-release order makes what other threads wrote before dropping their references
    // visible to the thread that drops the last one and runs free().
    const int32_t before = __atomic_fetch_sub(&retainCount_, 1, __ATOMIC_ACQ_REL);
    if (before <= 0) Kern_Panic("release of a freed object %p", this);
    if (before == 1) free();
}

int32_t KernObject::getRetainCount() const { return __atomic_load_n(&retainCount_, __ATOMIC_RELAXED); }

// The last step of freeing. A class with its own free() does its teardown first and then calls
// this one, after which the object is gone.
void KernObject::free() { delete this; }
