// The main run loop without a toolkit: posted tasks, timers on a system or
// manual clock, hand-off to the main thread with and without waiting, and the
// process-wide choice of the main run loop.
#include "platform/ui/ui_core.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace {

// Dynamic initialisation of this file runs on the thread that starts the
// process (or loads the library that holds it).
const std::thread::id g_processMainThread = std::this_thread::get_id();

std::atomic<UiRunLoop*> g_installedLoop{nullptr};

UiRunLoop* DefaultLoop()
{
    static UiRunLoop loop(UiRunLoop::Clock::Manual, g_processMainThread);
    return &loop;
}

} // namespace

// ---- Timers ------------------------------------------------------------------

UiTimer::UiTimer(UiRunLoop* loop, double interval, bool repeats, UiTimerTask task)
    : loop_(loop), interval_(interval), repeats_(repeats), task_(std::move(task))
{
}

void UiTimer::invalidate()
{
    loop_->Invalidate(this);
}

bool UiTimer::isValid() const
{
    std::lock_guard<std::mutex> l(loop_->lock_);
    return valid_;
}

// ---- Run loop ----------------------------------------------------------------

struct UiRunLoop::Waiter {
    std::condition_variable cv;
    bool done = false;
    bool dropped = false;
};

UiRunLoop::UiRunLoop(Clock clock, std::thread::id mainThread)
    : clock_(clock),
      mainThread_(mainThread == std::thread::id() ? g_processMainThread : mainThread),
      epoch_(std::chrono::steady_clock::now())
{
}

UiRunLoop::~UiRunLoop()
{
    // A post's last step is waking the host under hostLock_: taking it here
    // orders every post that has ended before the loop goes away.
    { std::lock_guard<std::mutex> h(hostLock_); }
    std::unique_lock<std::mutex> l(lock_);
    closing_ = true;
    tasks_.clear();
    for (const UiTimerRef& t : timers_) t->valid_ = false;
    timers_.clear();
    for (Waiter* w : waiters_) {
        w->dropped = true;
        w->cv.notify_all();
    }
    // The waiters leave performAndWait before the lock goes away.
    posted_.wait(l, [this] { return waiters_.empty(); });
}

void UiRunLoop::setHost(UiRunLoopHost* host)
{
    std::lock_guard<std::mutex> l(hostLock_);
    host_ = host;
}

double UiRunLoop::NowLocked() const
{
    if (clock_ == Clock::Manual) return manualNow_;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
}

double UiRunLoop::now() const
{
    std::lock_guard<std::mutex> l(lock_);
    return NowLocked();
}

void UiRunLoop::Wake()
{
    // Held across the call, so that a host taken away by setHost (and then
    // destroyed) is never woken by a thread that found it just before.
    std::lock_guard<std::mutex> l(hostLock_);
    if (host_) host_->wake();
}

void UiRunLoop::post(UiTask task)
{
    if (!task) return;
    {
        std::lock_guard<std::mutex> l(lock_);
        if (closing_) return;
        tasks_.push_back(std::move(task));
        ++generation_;
    }
    posted_.notify_all();
    Wake();
}

bool UiRunLoop::performAndWait(UiTask task)
{
    if (!task) return false;
    if (isMainThread()) {
        task();
        return true;
    }
    Waiter w;
    {
        std::unique_lock<std::mutex> l(lock_);
        if (closing_) return false;
        waiters_.push_back(&w);
        tasks_.push_back([this, &w, task = std::move(task)] {
            task();
            std::lock_guard<std::mutex> g(lock_);
            w.done = true;
            w.cv.notify_all();
        });
        ++generation_;
    }
    posted_.notify_all();
    Wake();
    std::unique_lock<std::mutex> l(lock_);
    w.cv.wait(l, [&w] { return w.done || w.dropped; });
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
    if (closing_) posted_.notify_all();  // the destructor waits for the last waiter
    return w.done;
}

UiTimerRef UiRunLoop::scheduleTimer(double seconds, bool repeats, UiTimerTask task)
{
    if (!task) return nullptr;
    if (!(seconds > 0)) seconds = 0;  // NaN and negative values too
    UiTimerRef timer(new UiTimer(this, seconds, repeats, std::move(task)));
    {
        std::lock_guard<std::mutex> l(lock_);
        if (closing_) return nullptr;
        timer->fireDate_ = NowLocked() + seconds;
        timer->order_ = ++order_;
        timers_.push_back(timer);
    }
    Wake();
    return timer;
}

void UiRunLoop::Invalidate(UiTimer* timer)
{
    {
        std::lock_guard<std::mutex> l(lock_);
        if (!timer->valid_) return;
        timer->valid_ = false;
        auto it = std::find_if(timers_.begin(), timers_.end(), [timer](const UiTimerRef& t) { return t.get() == timer; });
        if (it != timers_.end()) timers_.erase(it);
    }
    Wake();
}

// The earliest valid timer due at `now` that has not fired in this turn,
// rescheduled or retired under the lock before its handler runs. A repeating
// timer of no period keeps its date and so fires once in every turn.
UiTimerRef UiRunLoop::TakeDueTimer(double now, uint64_t turn)
{
    std::lock_guard<std::mutex> l(lock_);
    UiTimerRef best;
    for (const UiTimerRef& t : timers_) {
        if (t->fireDate_ > now || t->lastTurn_ == turn) continue;
        if (!best || t->fireDate_ < best->fireDate_ || (t->fireDate_ == best->fireDate_ && t->order_ < best->order_))
            best = t;
    }
    if (!best) return nullptr;
    best->lastTurn_ = turn;
    if (best->repeats_ && best->interval_ > 0) {
        // Keep the rhythm; periods missed on the system clock are skipped.
        double next = best->fireDate_ + best->interval_;
        if (next <= now) next += (std::floor((now - next) / best->interval_) + 1) * best->interval_;
        best->fireDate_ = next;
    } else if (!best->repeats_) {
        best->valid_ = false;
        timers_.erase(std::find(timers_.begin(), timers_.end(), best));
    }
    return best;
}

size_t UiRunLoop::runPending()
{
    if (!isMainThread()) return 0;
    std::deque<UiTask> batch;
    double now;
    uint64_t turn;
    {
        std::lock_guard<std::mutex> l(lock_);
        batch.swap(tasks_);
        now = NowLocked();
        turn = ++turn_;
    }
    size_t ran = 0;
    for (UiTask& task : batch) {
        task();
        ++ran;
    }
    while (UiTimerRef timer = TakeDueTimer(now, turn)) {
        timer->task_(timer);
        ++ran;
    }
    return ran;
}

double UiRunLoop::nextTimerDelay() const
{
    std::lock_guard<std::mutex> l(lock_);
    if (timers_.empty()) return -1;
    double earliest = timers_.front()->fireDate_;
    for (const UiTimerRef& t : timers_) earliest = std::min(earliest, t->fireDate_);
    return std::max(0.0, earliest - NowLocked());
}

size_t UiRunLoop::pendingCount() const
{
    std::lock_guard<std::mutex> l(lock_);
    return tasks_.size();
}

size_t UiRunLoop::waitAndRun(std::chrono::milliseconds limit)
{
    if (!isMainThread()) return 0;
    {
        std::unique_lock<std::mutex> l(lock_);
        if (tasks_.empty()) {
            auto wait = std::chrono::duration<double>(limit);
            if (clock_ == Clock::System && !timers_.empty()) {
                double earliest = timers_.front()->fireDate_;
                for (const UiTimerRef& t : timers_) earliest = std::min(earliest, t->fireDate_);
                wait = std::min(wait, std::chrono::duration<double>(std::max(0.0, earliest - NowLocked())));
            }
            const uint64_t seen = generation_;
            posted_.wait_for(l, wait, [&] { return generation_ != seen || closing_; });
        }
    }
    return runPending();
}

bool UiRunLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return done();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        waitAndRun(std::min(left, std::chrono::milliseconds(50)));
    }
    return true;
}

void UiRunLoop::advance(double seconds)
{
    if (clock_ != Clock::Manual || !isMainThread()) return;
    if (!(seconds > 0)) seconds = 0;
    double target;
    {
        std::lock_guard<std::mutex> l(lock_);
        target = manualNow_ + seconds;
    }
    runPending();
    for (;;) {
        {
            std::lock_guard<std::mutex> l(lock_);
            double next = target;
            for (const UiTimerRef& t : timers_)
                if (t->fireDate_ > manualNow_ && t->fireDate_ < next) next = t->fireDate_;
            manualNow_ = next;
        }
        runPending();
        std::lock_guard<std::mutex> l(lock_);
        if (manualNow_ >= target) break;
    }
}

// ---- The main run loop -------------------------------------------------------

UiRunLoop* UI_MainRunLoop()
{
    UiRunLoop* loop = g_installedLoop.load(std::memory_order_acquire);
    return loop ? loop : DefaultLoop();
}

UiRunLoop* UI_SetMainRunLoop(UiRunLoop* loop)
{
    UiRunLoop* old = g_installedLoop.exchange(loop, std::memory_order_acq_rel);
    return old ? old : DefaultLoop();
}

std::thread::id UI_MainThread()
{
    return UI_MainRunLoop()->mainThread();
}

bool UI_IsMainThread()
{
    return UI_MainRunLoop()->isMainThread();
}

bool UI_PerformOnMainThread(UiTask task, bool waitUntilDone)
{
    UiRunLoop* loop = UI_MainRunLoop();
    if (waitUntilDone) return loop->performAndWait(std::move(task));
    if (!task) return false;
    loop->post(std::move(task));
    return true;
}

UiTimerRef UI_ScheduleTimer(double seconds, bool repeats, UiTimerTask task)
{
    return UI_MainRunLoop()->scheduleTimer(seconds, repeats, std::move(task));
}
