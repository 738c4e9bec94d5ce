// The toolkit-free half of the desktop UI layer: the main thread and its run
// loop (posted tasks and timers), hand-off to the main thread with and
// without waiting, the condition lock, and the running system's version.
// ui.h includes this header; code that must stay free of Qt (the device and
// audio objects, which run under ThreadSanitizer) includes it alone.
//
// Replaces: performing a message on the main thread with and without
// waiting, timers on the main run loop, condition locks, and the system
// version query.
//
// Run loop. One UiRunLoop is the process's main run loop at a time
// (UI_SetMainRunLoop). It keeps a FIFO of posted tasks and a set of timers;
// it runs them only when its main thread calls runPending(). In a program the
// Qt driver of ui.h (UiQtMainLoop) calls runPending() from the Qt event loop
// whenever a task is posted or a timer falls due. In tests nothing drives it:
// the test's own thread is the main thread and pumps by hand (runPending,
// runUntil, and advance() on a manual clock, so a 10-second timer fires
// without waiting 10 seconds).
//
// Until a loop is installed, the main run loop is a manual-clock loop whose
// main thread is the thread that ran the process's static initialisation.
//
// Locks: the loop's own mutex is a leaf; tasks and timer handlers always run
// without it, so they may post, schedule, invalidate and wait freely.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class UiRunLoop;
class UiTimer;

using UiTask = std::function<void()>;
using UiTimerRef = std::shared_ptr<UiTimer>;
using UiTimerTask = std::function<void(const UiTimerRef& timer)>;

// A timer scheduled on a run loop. The loop holds a reference until the timer
// is invalidated (by invalidate(), or when a one-shot timer fires: it is no
// longer valid while its handler runs), so a caller may drop its own
// reference at any time. A timer is used only while its loop exists.
class UiTimer {
public:
    // Stops the timer: on the main thread, its handler never runs again once
    // this returns; from another thread a firing already under way finishes.
    void invalidate();
    bool isValid() const;
    bool repeats() const { return repeats_; }

private:
    friend class UiRunLoop;
    UiTimer(UiRunLoop* loop, double interval, bool repeats, UiTimerTask task);
    UiRunLoop* loop_;
    double interval_;
    bool repeats_;
    UiTimerTask task_;        // touched only by the loop
    double fireDate_ = 0;     // under the loop's lock
    uint64_t order_ = 0;      // scheduling order among equal dates
    uint64_t lastTurn_ = 0;   // the turn it last fired in
    bool valid_ = true;       // under the loop's lock
};

// What makes a loop turn. The Qt driver implements it; a loop without a host
// is pumped by hand.
class UiRunLoopHost {
public:
    virtual ~UiRunLoopHost() = default;
    // A task was posted, or a timer was scheduled or invalidated, on any
    // thread: the host arranges for the main thread to call runPending()
    // soon and then to wake again after nextTimerDelay(). Called without the
    // loop's lock held.
    virtual void wake() = 0;
};

class UiRunLoop {
public:
    enum class Clock {
        System,  // steady clock; timers fire when their time has come
        Manual,  // starts at 0 and moves only with advance()
    };

    // The loop's main thread is `mainThread` (default: the process's main
    // thread as recorded at static initialisation).
    explicit UiRunLoop(Clock clock = Clock::Manual, std::thread::id mainThread = {});
    // Wakes every thread waiting in performAndWait (their tasks are dropped,
    // never run) and drops the timers. Nobody may post to a loop being
    // destroyed, and it must not be the installed main run loop.
    ~UiRunLoop();
    UiRunLoop(const UiRunLoop&) = delete;
    UiRunLoop& operator=(const UiRunLoop&) = delete;

    // Installs the host (NULL: none). Any thread; once it returns, the host
    // it replaced is not being woken and never is again, so it may be
    // destroyed while other threads still post.
    void setHost(UiRunLoopHost* host);

    std::thread::id mainThread() const { return mainThread_; }
    bool isMainThread() const { return std::this_thread::get_id() == mainThread_; }

    // Any thread. Queues the task behind every task posted before it; it
    // never runs inside post(), also not on the main thread.
    void post(UiTask task);
    // Any thread. On the main thread the task runs at once; elsewhere it is
    // posted and the caller waits until it has run. Returns false, without
    // running it, when the loop is destroyed first. A thread that waits here
    // while the main thread waits for that thread deadlocks: the wait has no
    // time-out, so callers never wait on each other this way.
    bool performAndWait(UiTask task);
    // Any thread. A timer that first fires `seconds` from now (0 or less: at
    // the next turn) and, when repeating, every `seconds` after that (a
    // repeating timer of 0 or less fires once per turn); a late repeating
    // timer on the system clock fires once and keeps its rhythm.
    UiTimerRef scheduleTimer(double seconds, bool repeats, UiTimerTask task);

    // ---- Main thread only (the host, or a test pumping by hand) ----
    // Runs every task posted before the call, in order, then the handler of
    // every valid timer due now (earliest date first); tasks posted meanwhile
    // wait for the next turn. Returns the number of tasks and handlers run.
    size_t runPending();
    // Seconds until the earliest valid timer is due (0 when one is due), or a
    // negative value without timers.
    double nextTimerDelay() const;
    // Waits until a task is posted or `limit` has passed, then runs a turn.
    size_t waitAndRun(std::chrono::milliseconds limit);
    // Turns until done() holds (checked before each turn) or `limit` has
    // passed on the steady clock; returns done(). For tests: the limit is a
    // safety net, the loop wakes as soon as work is posted.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Manual clock: moves the clock by `seconds`, stepping from each timer's
    // date to the next and running the due handlers (and the tasks they post)
    // at each step, so a repeating timer fires once per period passed.
    void advance(double seconds);
    // The loop's clock in seconds (manual: time advanced so far).
    double now() const;

    // Tasks waiting to run (tests).
    size_t pendingCount() const;

private:
    friend class UiTimer;
    double NowLocked() const;
    void Wake();
    void Invalidate(UiTimer* timer);
    UiTimerRef TakeDueTimer(double now, uint64_t turn);

    const Clock clock_;
    const std::thread::id mainThread_;
    const std::chrono::steady_clock::time_point epoch_;
    mutable std::mutex lock_;
    std::condition_variable posted_;      // a task arrived
    std::deque<UiTask> tasks_;
    std::vector<UiTimerRef> timers_;      // valid timers
    uint64_t order_ = 0;
    uint64_t turn_ = 0;                   // runPending calls
    double manualNow_ = 0;
    uint64_t generation_ = 0;             // counts posts, for waitAndRun
    bool closing_ = false;
    std::mutex hostLock_;                 // host_, and every call of its wake()
    UiRunLoopHost* host_ = nullptr;
    struct Waiter;
    std::vector<Waiter*> waiters_;        // performAndWait callers, for the destructor
};

// ---- The main run loop -------------------------------------------------------

// The installed main run loop (never NULL).
UiRunLoop* UI_MainRunLoop();
// Installs `loop` as the main run loop (NULL: the default loop again) and
// returns the one installed before. Only while no other thread uses it.
UiRunLoop* UI_SetMainRunLoop(UiRunLoop* loop);
// The main run loop's main thread, and whether the caller runs on it.
std::thread::id UI_MainThread();
bool UI_IsMainThread();
// Hands the task to the main thread: without waiting it is always queued;
// with waiting it runs at once on the main thread and otherwise the caller
// waits until it has run (false when it never ran). Order is kept between
// every task handed over, waiting or not.
bool UI_PerformOnMainThread(UiTask task, bool waitUntilDone);
// A timer on the main run loop.
UiTimerRef UI_ScheduleTimer(double seconds, bool repeats, UiTimerTask task);

// ---- Condition lock -----------------------------------------------------------

// A lock with a condition number: a thread may take it only when the number
// is the one it waits for, and sets the number when it releases it. Not
// recursive; only the holder releases it.
class UiConditionLock {
public:
    explicit UiConditionLock(int condition = 0) : condition_(condition) {}
    UiConditionLock(const UiConditionLock&) = delete;
    UiConditionLock& operator=(const UiConditionLock&) = delete;

    void lock();
    bool tryLock();
    void lockWhenCondition(int condition);
    // False, without the lock, when the condition did not come within `limit`.
    bool lockWhenCondition(int condition, std::chrono::milliseconds limit);
    bool tryLockWhenCondition(int condition);
    void unlock();                       // keeps the condition
    void unlockWithCondition(int condition);
    int condition() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int condition_;
    bool locked_ = false;
};

// ---- System version -------------------------------------------------------------

// The running system's version as three numbers.
struct UiSystemVersion {
    int32_t major;
    int32_t minor;
    int32_t micro;
};

// Fills *version and answers true, or answers false when it cannot tell.
typedef bool (*UiSystemVersionProvider)(UiSystemVersion* version);

// The default provider: the distribution's release from os-release
// (VERSION_ID of /etc/os-release, else /usr/lib/os-release: "12" is 12.0.0,
// "22.04" is 22.4.0), else the kernel release from uname ("6.1.0-18-amd64"
// is 6.1.0).
bool UI_DefaultSystemVersion(UiSystemVersion* version);
// Installs a provider (NULL: the default) and returns the previous one.
UiSystemVersionProvider UI_SetSystemVersionProvider(UiSystemVersionProvider provider);
// Asks the installed provider; zeros and false when it cannot tell.
bool UI_GetSystemVersion(UiSystemVersion* version);

// The parsers behind the default provider. Version texts are up to three
// dot-separated decimal numbers, each below 100000, ending at the first
// character that is neither a digit nor a dot; a leading number is required.
// os-release: the VERSION_ID line (value optionally in single or double
// quotes); false when there is none or it holds no number.
bool UI_ParseOsRelease(const char* text, UiSystemVersion* version);
bool UI_ParseVersionText(const char* text, UiSystemVersion* version);
