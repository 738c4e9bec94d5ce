// CMIO layer: run loops with signalled sources, timers on the layer's clock
// and performed functions. One lock guards every loop's lists, so sources
// and timers move between threads without races; callbacks run without it.
#include "platform/cmio/cmio_internal.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

using namespace cmioi;

namespace {

// Runs callbacks on the thread that owns a loop, in rounds. CFRunLoopRunInMode gathers queued
// functions, signalled sources and due timers under the lock, drops the lock to call them, then
// gathers again, and waits on the loop's condition variable when a round finds nothing. The other
// entry points change a list or flag under the same lock and notify the loop, so a change made
// from another thread is seen in the next round. A loop holds a reference to each source and timer
// in its lists, and invalidating one hands that reference back for release once the lock is
// dropped.
struct CmRunLoop;

// A signal is remembered even while the source is in no loop, and it belongs to at most one loop
// at a time.
struct CmSource : CmObject {
    CFRunLoopSourceContext context{};
    bool valid = true;
    bool signalled = false;
    CmRunLoop* loop = nullptr;  // the loop it was added to (which holds it)
};

struct CmTimer : CmObject {
    CFRunLoopTimerCallBack callout = nullptr;
    void* info = nullptr;
    // Next firing in nanoseconds on the layer's clock, moved forward when the timer is gathered,
    // before its callout runs.
    int64_t fireNs = 0;
    // Zero marks a one-shot timer; a repeating one has at least 1.
    int64_t intervalNs = 0;
    bool valid = true;
    bool armed = false;  // gathered to fire in the running round
    CmRunLoop* loop = nullptr;
};

struct CmRunLoop : CmObject {
    std::condition_variable wake;  // work, a stop or a clock move
    std::condition_variable done;  // a callback returned
    bool stop = false;
    // Keeps a wake-up that arrives while the loop is not waiting, since a notification alone would
    // be lost.
    bool woken = false;
    std::thread::id owner;
    std::vector<CmSource*> sources;  // held
    std::vector<CmTimer*> timers;    // held
    // Run in the order queued; entries still here when the loop is finalised are dropped without
    // being called.
    std::deque<std::pair<void (*)(void*), void*>> performs;
    const CmObject* running = nullptr;  // the source or timer whose callback runs
};

// Allocated once and not destroyed, so a loop finalised late in program exit can still lock it.
std::mutex& Lock()
{
    static std::mutex* mu = new std::mutex;
    return *mu;
}

std::vector<CmRunLoop*>& Loops()
{
    static auto* loops = new std::vector<CmRunLoop*>;
    return *loops;
}

void FinalizeSource(CmObject* o) { delete static_cast<CmSource*>(o); }
void FinalizeTimer(CmObject* o) { delete static_cast<CmTimer*>(o); }

// Detaches the sources and timers without invalidating them, so one that outlives the loop can be
// added to another.
void FinalizeLoop(CmObject* o)
{
    auto* loop = static_cast<CmRunLoop*>(o);
    std::vector<CmObject*> held;
    {
        std::lock_guard<std::mutex> lock(Lock());
        auto& all = Loops();
        all.erase(std::remove(all.begin(), all.end(), loop), all.end());
        for (CmSource* s : loop->sources) {
            s->loop = nullptr;
            held.push_back(s);
        }
        for (CmTimer* t : loop->timers) {
            t->loop = nullptr;
            held.push_back(t);
        }
    }
    // Releasing waits until the lock is dropped, because a release can run a finaliser and this
    // mutex is not recursive.
    for (CmObject* h : held) CFRelease(h);
    delete loop;
}

const CmClass kLoopClass = {kCmKindRunLoop, "CFRunLoop", FinalizeLoop, nullptr, nullptr};
const CmClass kSourceClass = {kCmKindRunLoopSource, "CFRunLoopSource", FinalizeSource, nullptr, nullptr};
const CmClass kTimerClass = {kCmKindRunLoopTimer, "CFRunLoopTimer", FinalizeTimer, nullptr, nullptr};

// The thread's loop, released when the thread ends.
struct CurrentLoop {
    CmRunLoop* loop = nullptr;
    ~CurrentLoop() { CFRelease(loop); }
};
thread_local CurrentLoop tCurrent;

// Waits for a callback of `object` on its loop to return, unless the caller
// is that loop's own thread. Called with the lock held.
void WaitNotRunning(std::unique_lock<std::mutex>& lock, CmRunLoop* loop, const CmObject* object)
{
    // A callback that invalidates its own source or timer would otherwise wait for itself to
    // return, and never wake.
    if (!loop || loop->owner == std::this_thread::get_id()) return;
    // The wait gives up the lock, which the loop's thread needs in order to clear running and
    // notify.
    loop->done.wait(lock, [&] { return loop->running != object; });
}

}  // namespace

void cmioi::WakeAllRunLoops()
{
    std::lock_guard<std::mutex> lock(Lock());
    // Each waiting run reads the clock again and looks for due timers; this is what ends a wait
    // under a manual clock.
    for (CmRunLoop* loop : Loops()) loop->wake.notify_all();
}

CFRunLoopRef CFRunLoopGetCurrent()
{
    // The loop is made on a thread's first call. The thread keeps the only reference made here, so
    // the caller gets one it does not own.
    if (!tCurrent.loop) {
        CmRunLoop* loop = Make<CmRunLoop>(&kLoopClass, nullptr);
        if (!loop) return nullptr;
        loop->owner = std::this_thread::get_id();
        std::lock_guard<std::mutex> lock(Lock());
        Loops().push_back(loop);
        tCurrent.loop = loop;
    }
    return tCurrent.loop;
}

int CFRunLoopRunInMode(CFRunLoopMode, CFTimeInterval seconds, Boolean returnAfterSourceHandled)
{
    auto* loop = static_cast<CmRunLoop*>(CFRunLoopGetCurrent());
    if (!loop) return 0;
    const int64_t start = ClockNowNs();
    // Negative times count as 0, and 0.5 gives start + 500000000. From 9e9 seconds on there is no
    // deadline, as the nanoseconds would come close to the int64_t limit of about 9.22e18.
    const int64_t end = seconds >= 9e9 ? INT64_MAX : start + int64_t(std::max(seconds, 0.0) * 1e9);
    int total = 0;
    std::unique_lock<std::mutex> lock(Lock());
    for (;;) {
        // The flag is used up here, so a stop sent before the run ends it at once with 0. One sent
        // by a callback takes effect after the rest of its round.
        if (loop->stop) {
            loop->stop = false;
            break;
        }
        std::deque<std::pair<void (*)(void*), void*>> performs;
        // Taking the whole queue means a function queued by a callback runs in the next round, not
        // this one.
        performs.swap(loop->performs);
        std::vector<CmSource*> signalled;
        for (CmSource* s : loop->sources) {
            if (s->valid && s->signalled) {
                // Cleared before the callback runs, so a signal sent during it leads to another
                // call next round.
                s->signalled = false;
                // The extra reference keeps the source alive if a callback invalidates it before
                // its turn.
                signalled.push_back(static_cast<CmSource*>(const_cast<CmObject*>(CFRetain(s))));
            }
        }
        const int64_t now = ClockNowNs();
        std::vector<std::pair<int64_t, CmTimer*>> due;
        for (CmTimer* t : loop->timers) {
            if (!t->valid || t->fireNs > now) continue;
            // Records the original due time before it is moved on, so the sort below runs overdue
            // timers in the order they were due.
            due.emplace_back(t->fireNs, static_cast<CmTimer*>(const_cast<CmObject*>(CFRetain(t))));
            t->armed = true;
            // With fireNs 100, intervalNs 30 and now 170, the time steps through 130 and 160 to
            // 190: one firing now, the next at 190.
            if (t->intervalNs > 0) {
                while (t->fireNs <= now) t->fireNs += t->intervalNs;  // missed firings are skipped
            } else {
                t->valid = false;
            }
        }
        std::sort(due.begin(), due.end(), [](auto& a, auto& b) { return a.first < b.first; });
        // Timers that are done leave the list.
        std::vector<CmTimer*> spent;
        for (auto it = loop->timers.begin(); it != loop->timers.end();) {
            if (!(*it)->valid) {
                (*it)->loop = nullptr;
                // The list's reference passes to spent. A one-shot timer also has the reference
                // taken for due, so it survives until its callout is over.
                spent.push_back(*it);
                it = loop->timers.erase(it);
            } else {
                ++it;
            }
        }
        // Counts what was gathered, so a source or timer invalidated before its turn is still
        // included in the result.
        const int ran = int(performs.size() + signalled.size() + due.size());
        if (ran == 0 && spent.empty()) {
            // The deadline is looked at only in a round without work, so a run of 0 seconds still
            // handles what is ready.
            if (now >= end) break;
            if (loop->woken) {
                loop->woken = false;
                continue;
            }
            int64_t next = end;
            for (CmTimer* t : loop->timers) {
                if (t->valid) next = std::min(next, t->fireNs);
            }
            // A manual clock does not advance with real time, so a timeout would mean nothing.
            // With neither timer nor deadline, a timeout near INT64_MAX could overflow when added
            // to the current time.
            if (ClockIsManual() || next == INT64_MAX) {
                loop->wake.wait(lock);
            } else {
                loop->wake.wait_for(lock, std::chrono::nanoseconds(std::max<int64_t>(next - now, 0)));
            }
            continue;
        }
        lock.unlock();
        for (CmTimer* t : spent) CFRelease(t);
        for (auto& [function, context] : performs) function(context);
        lock.lock();
        for (CmSource* s : signalled) {
            // An earlier callback may have invalidated this source since it was gathered.
            if (s->valid) {
                // Set before the lock is dropped, so a thread invalidating the source sees that it
                // must wait for the callback.
                loop->running = s;
                lock.unlock();
                s->context.perform(s->context.info);
                lock.lock();
                loop->running = nullptr;
                loop->done.notify_all();
            }
        }
        for (auto& [when, t] : due) {
            // A timer invalidated by an earlier callback of this round does not fire.
            if (t->armed) {
                t->armed = false;
                loop->running = t;
                lock.unlock();
                t->callout(t, t->info);
                lock.lock();
                loop->running = nullptr;
                loop->done.notify_all();
            }
        }
        lock.unlock();
        for (CmSource* s : signalled) CFRelease(s);
        for (auto& [when, t] : due) CFRelease(t);
        lock.lock();
        total += ran;
        if (returnAfterSourceHandled && ran > 0) break;
    }
    return total;
}

void CFRunLoopRun()
{
    // 1e10 seconds is above the 9e9 limit, so the run has no deadline and goes on until it is
    // stopped.
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 1e10, false);
}

void CFRunLoopStop(CFRunLoopRef loop)
{
    auto* l = As<CmRunLoop>(loop, kCmKindRunLoop);
    if (!l) return;
    std::lock_guard<std::mutex> lock(Lock());
    l->stop = true;
    l->wake.notify_all();
}

void CFRunLoopWakeUp(CFRunLoopRef loop)
{
    auto* l = As<CmRunLoop>(loop, kCmKindRunLoop);
    if (!l) return;
    std::lock_guard<std::mutex> lock(Lock());
    // Only causes another round; unlike a stop, it does not make the run return.
    l->woken = true;
    l->wake.notify_all();
}

// The function runs on the thread running the loop, without the lock, so context must stay usable
// until then. False means nothing was queued.
bool CFRunLoopPerformFunction(CFRunLoopRef loop, void (*function)(void* context), void* context)
{
    auto* l = As<CmRunLoop>(loop, kCmKindRunLoop);
    if (!l || !function) return false;
    std::lock_guard<std::mutex> lock(Lock());
    l->performs.emplace_back(function, context);
    l->wake.notify_all();
    return true;
}

CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef allocator, CFIndex, const CFRunLoopSourceContext* context)
{
    // The loop calls perform without checking it, so a context lacking one is refused here.
    if (!context || context->version != 0 || !context->perform) return nullptr;
    auto* s = Make<CmSource>(&kSourceClass, allocator);
    if (s) s->context = *context;
    return s;
}

void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFRunLoopMode)
{
    auto* l = As<CmRunLoop>(loop, kCmKindRunLoop);
    auto* s = As<CmSource>(source, kCmKindRunLoopSource);
    if (!l || !s) return;
    std::lock_guard<std::mutex> lock(Lock());
    // A source already in a loop is left there, even when the loop asked for is a different one.
    if (!s->valid || s->loop) return;
    s->loop = l;
    l->sources.push_back(static_cast<CmSource*>(const_cast<CmObject*>(CFRetain(s))));
    // A signal sent before the source was added had no loop to notify, so the wake-up is made up
    // for here.
    if (s->signalled) l->wake.notify_all();
}

void CFRunLoopSourceSignal(CFRunLoopSourceRef source)
{
    auto* s = As<CmSource>(source, kCmKindRunLoopSource);
    if (!s) return;
    std::lock_guard<std::mutex> lock(Lock());
    if (!s->valid) return;
    // Signals do not add up: several sent before the loop gathers give one call.
    s->signalled = true;
    if (s->loop) s->loop->wake.notify_all();
}

void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source)
{
    auto* s = As<CmSource>(source, kCmKindRunLoopSource);
    if (!s) return;
    CmSource* held = nullptr;
    {
        std::unique_lock<std::mutex> lock(Lock());
        s->valid = false;
        s->signalled = false;
        CmRunLoop* loop = s->loop;
        if (loop) {
            auto& v = loop->sources;
            v.erase(std::remove(v.begin(), v.end(), s), v.end());
            s->loop = nullptr;
            // Takes over the reference the list held, which keeps the source alive through the
            // wait below.
            held = s;
            WaitNotRunning(lock, loop, s);
        }
    }
    CFRelease(held);
}

CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef allocator, CFAbsoluteTime fireDate, CFTimeInterval interval,
                                       uint32_t, CFIndex, CFRunLoopTimerCallBack callout,
                                       const CFRunLoopTimerContext* context)
{
    // Rounding a NaN or infinite value to an integer has no defined result.
    if (!callout || !std::isfinite(fireDate) || !std::isfinite(interval)) return nullptr;
    auto* t = Make<CmTimer>(&kTimerClass, allocator);
    if (!t) return nullptr;
    t->callout = callout;
    t->info = context ? context->info : nullptr;
    t->fireNs = std::llround(fireDate * 1e9);
    // An interval of 0.25 becomes 250000000. A tiny positive one that rounds to 0 is raised to 1,
    // or the loop that skips missed firings would never end.
    t->intervalNs = interval > 0 ? std::max<int64_t>(std::llround(interval * 1e9), 1) : 0;
    return t;
}

void CFRunLoopAddTimer(CFRunLoopRef loop, CFRunLoopTimerRef timer, CFRunLoopMode)
{
    auto* l = As<CmRunLoop>(loop, kCmKindRunLoop);
    auto* t = As<CmTimer>(timer, kCmKindRunLoopTimer);
    if (!l || !t) return;
    std::lock_guard<std::mutex> lock(Lock());
    if (!t->valid || t->loop) return;
    t->loop = l;
    l->timers.push_back(static_cast<CmTimer*>(const_cast<CmObject*>(CFRetain(t))));
    // A waiting loop worked out its timeout without this timer, which may be due sooner.
    l->wake.notify_all();
}

void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer)
{
    auto* t = As<CmTimer>(timer, kCmKindRunLoopTimer);
    if (!t) return;
    CmTimer* held = nullptr;
    {
        std::unique_lock<std::mutex> lock(Lock());
        t->valid = false;
        // Stops a timer already gathered for this round from firing.
        t->armed = false;
        CmRunLoop* loop = t->loop;
        if (loop) {
            auto& v = loop->timers;
            v.erase(std::remove(v.begin(), v.end(), t), v.end());
            t->loop = nullptr;
            held = t;
        }
        // A one-shot timer that fires now has left its loop's list already.
        for (CmRunLoop* l : Loops()) {
            if (l->running == t) WaitNotRunning(lock, l, t);
        }
    }
    CFRelease(held);
}

Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer)
{
    auto* t = As<CmTimer>(timer, kCmKindRunLoopTimer);
    if (!t) return false;
    std::lock_guard<std::mutex> lock(Lock());
    // A one-shot timer reads as invalid from the moment it is gathered, so also inside its own
    // callout.
    return t->valid;
}
