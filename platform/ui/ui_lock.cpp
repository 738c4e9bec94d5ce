// The condition lock: a non-recursive lock taken only when its condition
// number has the value a thread waits for.
#include "platform/ui/ui_core.h"

// mutex_ is held only while the fields are examined or changed; locked_ is the lock that callers
// hold. The predicate is tested again after each wakeup, so a spurious one does no harm.
void UiConditionLock::lock()
{
    std::unique_lock<std::mutex> l(mutex_);
    changed_.wait(l, [this] { return !locked_; });
    locked_ = true;
}

bool UiConditionLock::tryLock()
{
    std::lock_guard<std::mutex> l(mutex_);
    if (locked_) return false;
    locked_ = true;
    return true;
}

void UiConditionLock::lockWhenCondition(int condition)
{
    std::unique_lock<std::mutex> l(mutex_);
    changed_.wait(l, [&] { return !locked_ && condition_ == condition; });
    locked_ = true;
}

// Returns false, without the lock, if the number does not match or the lock stays held until the
// limit runs out.
bool UiConditionLock::lockWhenCondition(int condition, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> l(mutex_);
    if (!changed_.wait_for(l, limit, [&] { return !locked_ && condition_ == condition; })) return false;
    locked_ = true;
    return true;
}

bool UiConditionLock::tryLockWhenCondition(int condition)
{
    std::lock_guard<std::mutex> l(mutex_);
    if (locked_ || condition_ != condition) return false;
    locked_ = true;
    return true;
}

void UiConditionLock::unlock()
{
    {
        std::lock_guard<std::mutex> l(mutex_);
        locked_ = false;
    }
    // Waiters may want different numbers. Waking just one could pick a thread whose number does
    // not match, while the right one sleeps on.
    changed_.notify_all();
}

// Number and lock change under one mutex hold, so no thread can take the lock with the old number
// in between.
void UiConditionLock::unlockWithCondition(int condition)
{
    {
        std::lock_guard<std::mutex> l(mutex_);
        condition_ = condition;
        locked_ = false;
    }
    changed_.notify_all();
}

int UiConditionLock::condition() const
{
    std::lock_guard<std::mutex> l(mutex_);
    return condition_;
}
