// Kernel kit internals shared by its sources: per-thread state, the timed
// wait every deadline of the kit goes through, and the recursive lock behind
// command gates and KernRecursiveLock.
#pragma once

#include "platform/kern/kern.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace kern {

struct ThreadState {
    uint64_t self = 0;          // KernThread_Self token, made on first use
    int interruptLevel = 0;     // Kern_InterruptLevel
    int spinLocksHeld = 0;      // KernSpinLocks held by this thread
    DevNodeRequest* request = nullptr;
};
ThreadState& Thread();

// Sets the interrupt level of the calling thread while it lives.
class InterruptLevelScope {
public:
    explicit InterruptLevelScope(int level) : saved_(Thread().interruptLevel) { Thread().interruptLevel = level; }
    ~InterruptLevelScope() { Thread().interruptLevel = saved_; }
    InterruptLevelScope(const InterruptLevelScope&) = delete;
    InterruptLevelScope& operator=(const InterruptLevelScope&) = delete;

private:
    int saved_;
};

// Test clock state read by WaitUntil.
bool ClockIsTest();
uint64_t TestGrace();
void TestClockAdvanceTo(uint64_t ns);

// Waits on `cv` (with `lk` held) until pred() holds or the kit's clock passes
// `deadline` (KERN_FOREVER: no deadline). Returns pred() at the end. Under the
// test clock the wait looks at the clock every millisecond of real time and,
// after the grace period without success, moves the clock to the deadline.
template <class Pred>
bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, uint64_t deadline, Pred pred)
{
    if (deadline == KERN_FOREVER) {
        cv.wait(lk, pred);
        return true;
    }
    if (!ClockIsTest()) {
        // libstdc++'s steady_clock is CLOCK_MONOTONIC, the real clock's base.
        const uint64_t capped = deadline > (UINT64_MAX >> 2) ? (UINT64_MAX >> 2) : deadline;
        const std::chrono::steady_clock::time_point tp{std::chrono::nanoseconds(int64_t(capped))};
        return cv.wait_until(lk, tp, pred);
    }
    const auto realStart = std::chrono::steady_clock::now();
    while (!pred()) {
        if (Kern_Now() >= deadline) return pred();
        const uint64_t grace = TestGrace();
        const auto waited = uint64_t(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - realStart).count());
        if (grace != KERN_FOREVER && waited >= grace) {
            TestClockAdvanceTo(deadline);
            return pred();
        }
        uint64_t slice = 1000000; // look at the test clock every millisecond
        if (grace != KERN_FOREVER && grace - waited < slice) slice = grace - waited;
        cv.wait_for(lk, std::chrono::nanoseconds(slice));
    }
    return true;
}

// A recursive lock that can let go of every level for a sleep and take them
// all back. Its mutex also guards whatever sleeps on it (the work loop's
// sleepers), so that releasing the lock and starting to sleep are one step.
class RecursiveLock {
public:
    void lock();
    bool tryLock();
    void unlock();
    bool held() const { return owner_.load(std::memory_order_relaxed) == Thread().self; }

    std::mutex& mutex() { return m_; }
    // With mutex() held by the caller, who owns the lock: gives up every
    // level and returns how many there were.
    uint32_t releaseAllLocked();
    // With mutex() held through `lk`: waits until the lock is free and takes
    // it with `depth` levels.
    void reacquireLocked(std::unique_lock<std::mutex>& lk, uint32_t depth);
    bool heldLocked() const { return owner_.load(std::memory_order_relaxed) == Thread().self && depth_ > 0; }
    // With mutex() held: wakes a thread waiting on `cv` that must take the
    // lock next, now when the lock is free, else once it is let go (woken
    // earlier, the thread would only wait again for the lock).
    void notifyWhenFreeLocked(std::condition_variable* cv);
    // With mutex() held: drops a wake-up still pending for `cv`.
    void forgetLocked(std::condition_variable* cv);

private:
    void releasedLocked();

    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<uint64_t> owner_{0};
    uint32_t depth_ = 0;
    std::vector<std::condition_variable*> pending_; // woken when the lock is let go
};

} // namespace kern
