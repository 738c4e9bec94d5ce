// Kernel kit work loops: the loop thread and its recursive gate lock, event
// sources, the command gate with its sleeps and wake-ups, and interrupt
// event sources fed by a provider's primary interrupts.
#include "platform/kern/kern_internal.h"

#include <algorithm>
#include <list>
#include <new>
#include <pthread.h>
#include <vector>

namespace {

// One thread sleeping in a command gate; lives on the sleeper's stack and
// is guarded by the gate lock's mutex.
struct Sleeper {
    // Wakers compare this address only for equality with the one they were given; nothing here
    // reads through it.
    void* event;
    KernCommandGate* gate;
    bool interruptible;
    // A value of 0 or more also means "already woken": later wakers skip the entry, so the first
    // result stands.
    int result = -1; // a KernSleepResult once woken
    std::condition_variable cv;
};

} // namespace

struct KernWorkLoop::Impl {
    kern::RecursiveLock gate;
    std::vector<KernEventSource*> sources; // guarded by the gate lock
    std::list<Sleeper*> sleepers;          // guarded by gate.mutex()

    std::mutex workMutex;
    std::condition_variable workCv;
    bool workPending = false;
    bool exiting = false;

    // Stored by the loop thread itself as it starts, and compared by onThread().
    std::atomic<uint64_t> threadToken{0};
    pthread_t thread{};
    std::atomic<int> refs{2}; // the loop object and its thread

    // The flag is set under workMutex so that the thread cannot miss it between testing the
    // predicate and going to sleep. Signals that arrive before the thread wakes merge into one
    // pass.
    void signal()
    {
        {
            std::lock_guard<std::mutex> g(workMutex);
            workPending = true;
        }
        workCv.notify_one();
    }
    void unref()
    {
        if (refs.fetch_sub(1) == 1) delete this;
    }
    // Ends the sleeps of `gate` (all of them, or only the interruptible
    // ones) with `result`; with gate.mutex() held.
    void wakeGateSleepers(KernCommandGate* g, bool onlyInterruptible)
    {
        for (Sleeper* s : sleepers) {
            if (s->gate != g || s->result >= 0 || (onlyInterruptible && !s->interruptible)) continue;
            s->result = KernSleep_Interrupted;
            gate.notifyWhenFreeLocked(&s->cv);
        }
    }
};

// Each round waits for a signal, then asks the enabled sources for work with the gate held. When
// exiting is set the loop ends at once, even if work is still pending.
void* KernWorkLoop::threadMain(void* p)
{
    auto* impl = static_cast<KernWorkLoop::Impl*>(p);
    impl->threadToken.store(kern::Thread().self);
    pthread_setname_np(pthread_self(), "kern workloop");
    std::vector<KernEventSource*> snapshot;
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(impl->workMutex);
            impl->workCv.wait(lk, [&] { return impl->workPending || impl->exiting; });
            if (impl->exiting) break;
            // Cleared before the pass, not after it, so a signal that arrives while sources are
            // being checked leads to another pass.
            impl->workPending = false;
        }
        bool more = false;
        impl->gate.lock();
        // The pass walks a copy because a source's action may add or remove sources, which would
        // invalidate iterators into the real vector. The references taken next keep a source alive
        // even if it is removed halfway through.
        snapshot = impl->sources;
        for (KernEventSource* s : snapshot) s->retain();
        for (KernEventSource* s : snapshot) {
            // Sources taken off during this pass no longer have a loop.
            if (s->isEnabled() && s->getWorkLoop()) more |= s->checkForWork();
        }
        impl->gate.unlock();
        // Dropped only after the gate is open, since this may be the last reference and would then
        // run the source's free().
        for (KernEventSource* s : snapshot) s->release();
        snapshot.clear();
        // A source that returned true wants another pass; the gate has been opened in between, so
        // other threads get a chance to enter.
        if (more) impl->signal();
    }
    impl->unref();
    return nullptr;
}

// ---------------------------------------------------------------------------
// Event sources

KernEventSource::KernEventSource(KernObject* owner) : workLoop_(nullptr), owner_(owner), enabled_(true) {}
KernEventSource::~KernEventSource() = default;

void KernEventSource::enable() { enabled_.store(true); }
// Only flips the flag: a check already running on the loop thread is not waited for.
void KernEventSource::disable() { enabled_.store(false); }
bool KernEventSource::isEnabled() const { return enabled_.load(); }
KernObject* KernEventSource::getOwner() const { return owner_; }

KernWorkLoop* KernEventSource::getWorkLoop() const
{
    std::lock_guard<std::mutex> g(loopMutex_);
    return workLoop_;
}

// Returning true asks the loop thread for another pass; the base source never has work.
bool KernEventSource::checkForWork() { return false; }

void KernEventSource::setWorkLoop(KernWorkLoop* loop)
{
    std::lock_guard<std::mutex> g(loopMutex_);
    workLoop_ = loop;
}

void KernEventSource::signalWork()
{
    // The loop cannot go while this source is on it: taking the source off
    // needs loopMutex_.
    std::lock_guard<std::mutex> g(loopMutex_);
    if (workLoop_) workLoop_->impl_->signal();
}

// ---------------------------------------------------------------------------
// Work loops

KernWorkLoop::KernWorkLoop() : impl_(nullptr) {}
KernWorkLoop::~KernWorkLoop() = default;

KernWorkLoop* KernWorkLoop::workLoop()
{
    auto* loop = new (std::nothrow) KernWorkLoop;
    if (!loop) return nullptr;
    loop->impl_ = new (std::nothrow) Impl;
    if (!loop->impl_) {
        delete loop;
        return nullptr;
    }
    if (pthread_create(&loop->impl_->thread, nullptr, threadMain, loop->impl_) != 0) {
        // Deleted directly instead of through unref(): refs starts at 2, and with no thread to
        // drop the second reference the count would never reach zero.
        delete loop->impl_;
        delete loop;
        return nullptr;
    }
    return loop;
}

// Takes the sources off first, then stops the thread, then drops the loop object's reference to
// impl_. Whichever of this call and the thread comes last deletes the Impl.
void KernWorkLoop::free()
{
    impl_->gate.lock();
    std::vector<KernEventSource*> sources;
    sources.swap(impl_->sources);
    // This is a virtual call: a command gate ends its sleeps here and an interrupt source masks
    // its line.
    for (KernEventSource* s : sources) s->setWorkLoop(nullptr);
    impl_->gate.unlock();
    for (KernEventSource* s : sources) s->release();

    {
        std::lock_guard<std::mutex> g(impl_->workMutex);
        // Set under workMutex for the same reason as in signal(): otherwise the thread could test
        // the flag, miss the change and wait forever, and the join below would hang.
        impl_->exiting = true;
    }
    impl_->workCv.notify_one();
    if (onThread())
        pthread_detach(impl_->thread); // freed by its own work: the thread ends after this pass
    else
        pthread_join(impl_->thread, nullptr);
    impl_->unref();
    impl_ = nullptr;
    KernObject::free();
}

// The loop takes its own reference to the source. A source can be on one loop at a time, so adding
// it again gives KERN_BUSY, even on the same loop.
KernReturn KernWorkLoop::addEventSource(KernEventSource* source)
{
    if (!source) return KERN_BAD_ARGUMENT;
    KERN_ASSERT(Kern_InterruptLevel() < 2);
    impl_->gate.lock();
    if (source->getWorkLoop()) {
        impl_->gate.unlock();
        return KERN_BUSY;
    }
    source->retain();
    impl_->sources.push_back(source);
    source->setWorkLoop(this);
    impl_->gate.unlock();
    return KERN_SUCCESS;
}

// Closing the gate waits until a pass on the loop thread lets go of it. A call from inside the
// gate does not wait, which is why threadMain checks getWorkLoop() again for each source.
KernReturn KernWorkLoop::removeEventSource(KernEventSource* source)
{
    if (!source) return KERN_BAD_ARGUMENT;
    KERN_ASSERT(Kern_InterruptLevel() < 2);
    impl_->gate.lock();
    auto it = std::find(impl_->sources.begin(), impl_->sources.end(), source);
    if (it == impl_->sources.end()) {
        impl_->gate.unlock();
        return KERN_BAD_ARGUMENT;
    }
    impl_->sources.erase(it);
    source->setWorkLoop(nullptr);
    impl_->gate.unlock();
    // Gives back the reference from addEventSource; it may be the last one, so the source must not
    // be touched after it.
    source->release();
    return KERN_SUCCESS;
}

void KernWorkLoop::enableAllInterrupts()
{
    impl_->gate.lock();
    for (KernEventSource* s : impl_->sources)
        if (auto* is = dynamic_cast<KernInterruptEventSource*>(s)) is->enable();
    impl_->gate.unlock();
}

bool KernWorkLoop::onThread() const { return impl_->threadToken.load() == kern::Thread().self; }
bool KernWorkLoop::inGate() const { return impl_->gate.held(); }

void KernWorkLoop::closeGate()
{
    KERN_ASSERT(Kern_InterruptLevel() < 2);
    impl_->gate.lock();
}

void KernWorkLoop::openGate() { impl_->gate.unlock(); }

// ---------------------------------------------------------------------------
// Command gates

KernCommandGate::KernCommandGate(KernObject* owner) : KernEventSource(owner) {}
KernCommandGate::~KernCommandGate() = default;

KernCommandGate* KernCommandGate::commandGate(KernObject* owner) { return new (std::nothrow) KernCommandGate(owner); }

// Ends this gate's sleeps on the old loop with KernSleep_Interrupted, including those that are not
// interruptible, before the pointer to that loop is replaced.
void KernCommandGate::setWorkLoop(KernWorkLoop* loop)
{
    KernWorkLoop* old = getWorkLoop();
    if (old && old != loop) {
        // Nothing could wake them any more.
        std::lock_guard<std::mutex> g(old->impl_->gate.mutex());
        old->impl_->wakeGateSleepers(this, false);
    }
    KernEventSource::setWorkLoop(loop);
}

// Runs the action on the caller's own thread with the gate held, and returns the action's result.
// KERN_NOT_READY means the gate is on no loop, KERN_ABORTED that it is disabled.
KernReturn KernCommandGate::runAction(Action action, void* arg0, void* arg1, void* arg2, void* arg3)
{
    if (Kern_InterruptLevel() >= 2) Kern_Panic("KernCommandGate::runAction in primary interrupt context");
    if (!action) return KERN_BAD_ARGUMENT;
    KernWorkLoop* loop;
    {
        std::lock_guard<std::mutex> g(loopMutex_);
        loop = workLoop_;
        // Retained while loopMutex_ still blocks setWorkLoop. The reference has to last beyond the
        // action, which may itself take this gate off the loop.
        if (loop) loop->retain();
    }
    if (!loop) return KERN_NOT_READY;
    retain();
    kern::RecursiveLock& gate = loop->impl_->gate;
    KernReturn result;
    // A thread already inside the gate gets through even when the gate is disabled, so nested
    // calls made by a running action still work.
    if (!isEnabled() && !gate.held()) {
        result = KERN_ABORTED;
    } else {
        gate.lock();
        result = action(getOwner(), arg0, arg1, arg2, arg3);
        gate.unlock();
    }
    release();
    loop->release();
    return result;
}

// Gives up the gate while waiting and holds it again on return, so the caller must recheck any
// state the gate protects. Without the gate held the result is KernSleep_NotPermitted.
KernSleepResult KernCommandGate::commandSleep(void* event, uint64_t deadline, bool interruptible)
{
    kern::ThreadState& t = kern::Thread();
    // Stricter than runAction, which refuses only level 2 and up: an interrupt source's action
    // runs at level 1 and may not sleep.
    if (t.interruptLevel != 0) Kern_Panic("commandSleep in interrupt context (level %d)", t.interruptLevel);
    if (t.spinLocksHeld != 0) Kern_Panic("commandSleep with a spin lock held");
    KernWorkLoop* loop = getWorkLoop();
    if (!loop) return KernSleep_NotPermitted;
    loop->retain();
    KernWorkLoop::Impl* impl = loop->impl_;
    std::unique_lock<std::mutex> lk(impl->gate.mutex());
    if (!impl->gate.heldLocked()) {
        lk.unlock();
        loop->release();
        return KernSleep_NotPermitted;
    }
    Sleeper s{event, this, interruptible};
    // Listed before the gate is given up, under the same hold of the mutex, so a thread that
    // enters the gate next and calls commandWakeup finds this sleeper.
    impl->sleepers.push_back(&s);
    // Drops every level of the recursive lock, as one left over would keep wakers out. A caller
    // that used closeGate and then runAction has entered twice; both levels go here and come back
    // in reacquireLocked.
    const uint32_t depth = impl->gate.releaseAllLocked();
    if (!kern::WaitUntil(lk, s.cv, deadline, [&] { return s.result >= 0; })) s.result = KernSleep_TimedOut;
    // Taken off the list before waiting for the gate, so a wake-up meant for one thread is not
    // spent on a sleeper that has timed out.
    impl->sleepers.remove(&s);
    // Wakers hand the address of this cv to the gate lock, and the cv dies with this stack frame.
    impl->gate.forgetLocked(&s.cv);
    impl->gate.reacquireLocked(lk, depth);
    lk.unlock();
    loop->release();
    return KernSleepResult(s.result);
}

// Matches by event alone, so it reaches sleepers of other gates on the same loop too. With nobody
// asleep the wake-up is lost; it is not remembered.
void KernCommandGate::commandWakeup(void* event, bool oneThread)
{
    KernWorkLoop* loop;
    {
        std::lock_guard<std::mutex> g(loopMutex_);
        loop = workLoop_;
        if (!loop) return;
        loop->retain();
    }
    {
        std::lock_guard<std::mutex> g(loop->impl_->gate.mutex());
        for (Sleeper* s : loop->impl_->sleepers) {
            // Woken sleepers stay listed until they run. If A and B sleep on one event, a first
            // oneThread call marks A, and a second skips A and marks B.
            if (s->event != event || s->result >= 0) continue;
            s->result = KernSleep_Awakened;
            loop->impl_->gate.notifyWhenFreeLocked(&s->cv);
            if (oneThread) break;
        }
    }
    loop->release();
}

// Counts sleepers not yet woken, on any gate of this loop.
uint32_t KernCommandGate::sleepersOn(void* event)
{
    KernWorkLoop* loop;
    {
        std::lock_guard<std::mutex> g(loopMutex_);
        loop = workLoop_;
        if (!loop) return 0;
        loop->retain();
    }
    uint32_t n = 0;
    {
        std::lock_guard<std::mutex> g(loop->impl_->gate.mutex());
        for (const Sleeper* s : loop->impl_->sleepers)
            if (s->event == event && s->result < 0) n++;
    }
    loop->release();
    return n;
}

// Unlike commandWakeup this goes by gate, not event, and leaves uninterruptible sleepers alone.
void KernCommandGate::interruptSleepers()
{
    KernWorkLoop* loop;
    {
        std::lock_guard<std::mutex> g(loopMutex_);
        loop = workLoop_;
        if (!loop) return;
        loop->retain();
    }
    {
        std::lock_guard<std::mutex> g(loop->impl_->gate.mutex());
        loop->impl_->wakeGateSleepers(this, true);
    }
    loop->release();
}

// ---------------------------------------------------------------------------
// Interrupt event sources

struct KernInterruptEventSource::Impl {
    Action action;
    Filter filter;
    KernService* provider;
    int index;
    int type;
    // Interrupts accepted since the last check; handed to the action as its count.
    std::atomic<int> pending{0};
    std::atomic<bool> maskedForAction{false};
    // Running total of interrupts that passed the filter; never reset.
    std::atomic<uint64_t> delivered{0};
    std::mutex controlMutex; // orders the enable and disable calls to the provider
};

KernInterruptEventSource::KernInterruptEventSource(KernObject* owner, Action action, Filter filter,
                                                   KernService* provider, int index, int type)
    : KernEventSource(owner), impl_(nullptr)
{
    impl_ = new (std::nothrow) Impl{action, filter, provider, index, type};
}

KernInterruptEventSource::~KernInterruptEventSource() = default;

KernInterruptEventSource* KernInterruptEventSource::interruptEventSource(KernObject* owner, Action action,
                                                                         Filter filter, KernService* provider,
                                                                         int index)
{
    if (!provider) return nullptr;
    int type = 0;
    if (provider->getInterruptType(index, &type) != KERN_SUCCESS) return nullptr;
    auto* source = new (std::nothrow) KernInterruptEventSource(owner, action, filter, provider, index, type);
    if (!source) return nullptr;
    if (!source->impl_) {
        // Plain delete, because free() would go through the null impl_.
        delete source;
        return nullptr;
    }
    if (provider->registerInterrupt(index, source, primary, nullptr) != KERN_SUCCESS) {
        delete source->impl_;
        delete source;
        return nullptr;
    }
    // Held until free(), which still needs the provider to unregister.
    provider->retain();
    return source;
}

// Unregisters first, since primary() reads impl_ on every interrupt.
void KernInterruptEventSource::free()
{
    impl_->provider->unregisterInterrupt(impl_->index);
    impl_->provider->release();
    delete impl_;
    impl_ = nullptr;
    KernEventSource::free();
}

// Runs at primary interrupt level, so it only filters, counts and signals; the action is left to
// the loop thread. An interrupt the filter turns down is not counted and wakes nobody.
void KernInterruptEventSource::primary(void* target, void*, KernService*, int)
{
    auto* self = static_cast<KernInterruptEventSource*>(target);
    Impl* impl = self->impl_;
    KernPrimaryInterruptScope scope;
    if (impl->filter && !impl->filter(self->getOwner(), self)) return;
    impl->delivered.fetch_add(1);
    if (impl->type & KERN_INTERRUPT_TYPE_LEVEL) {
        // Keep the line quiet until the action has run.
        impl->maskedForAction.store(true);
        impl->provider->disableInterrupt(impl->index);
    }
    // Counted before the signal, so the pass it causes finds the count.
    impl->pending.fetch_add(1);
    self->signalWork();
}

// The line is open only while the source is enabled, on a loop and not masked for its action. The
// state is read inside controlMutex, so when enable and disable race, the last call to the
// provider reflects the newest state.
void KernInterruptEventSource::updateMask()
{
    std::lock_guard<std::mutex> g(impl_->controlMutex);
    const bool want = isEnabled() && getWorkLoop() != nullptr && !impl_->maskedForAction.load();
    if (want)
        impl_->provider->enableInterrupt(impl_->index);
    else
        impl_->provider->disableInterrupt(impl_->index);
}

bool KernInterruptEventSource::checkForWork()
{
    // Takes the whole count in one step: three interrupts between passes give one action call with
    // count 3, and one arriving later counts towards the next pass.
    const int count = impl_->pending.exchange(0);
    if (count > 0 && impl_->action) {
        kern::InterruptLevelScope scope(1);
        impl_->action(getOwner(), this, count);
    }
    // Comes after the action, which should have quieted the device by then. updateMask looks at
    // the state afresh, so a source disabled by its own action stays masked.
    if (impl_->maskedForAction.exchange(false)) updateMask();
    return false;
}

// The base call goes first because updateMask reads the loop pointer. Interrupts counted while
// there was no loop had nobody to signal, so the new loop is signalled for them.
void KernInterruptEventSource::setWorkLoop(KernWorkLoop* loop)
{
    KernEventSource::setWorkLoop(loop);
    updateMask();
    if (loop && impl_->pending.load() > 0) signalWork();
}

void KernInterruptEventSource::enable()
{
    KernEventSource::enable();
    updateMask();
    // The loop thread skips disabled sources without clearing their count, so what is left over
    // needs a fresh signal.
    if (impl_->pending.load() > 0) signalWork();
}

void KernInterruptEventSource::disable()
{
    KernEventSource::disable();
    updateMask();
}

KernService* KernInterruptEventSource::getProvider() const { return impl_->provider; }
int KernInterruptEventSource::getInterruptType() const { return impl_->type; }
uint64_t KernInterruptEventSource::deliveredCount() const { return impl_->delivered.load(); }
