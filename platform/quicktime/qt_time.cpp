// Clock and time bases of the QuickTime layer: the millisecond clock (the
// system's monotonic clock, or a driven one for tests) and time bases that
// run on it at a rate.
#include "platform/quicktime/quicktime.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <new>

namespace {

// Selects the clock that QTClock_Now reads; while it is false, the value in gDrivenTime is not
// consulted.
std::atomic<bool> gDriven{false};
std::atomic<int64_t> gDrivenTime{0};

int64_t SystemMilliseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Both parts are cut to whole milliseconds: 5 s and 7,900,000 ns give 5007.
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

int64_t QTClock_Now()
{
    return gDriven.load(std::memory_order_acquire) ? gDrivenTime.load(std::memory_order_acquire)
                                                   : SystemMilliseconds();
}

void QTClock_Drive(int64_t milliseconds)
{
    // The time goes in before the flag. A reader that sees gDriven true through its acquire load
    // then also sees this time, not the one stored earlier.
    gDrivenTime.store(milliseconds, std::memory_order_release);
    gDriven.store(true, std::memory_order_release);
}

void QTClock_Advance(int64_t milliseconds)
{
    if (gDriven.load(std::memory_order_acquire)) gDrivenTime.fetch_add(milliseconds, std::memory_order_acq_rel);
}

void QTClock_Set(int64_t milliseconds)
{
    if (gDriven.load(std::memory_order_acquire)) gDrivenTime.store(milliseconds, std::memory_order_release);
}

void QTClock_Release()
{
    gDriven.store(false, std::memory_order_release);
}

bool QTClock_IsDriven()
{
    return gDriven.load(std::memory_order_acquire);
}

// ---------------------------------------------------------------------------

struct TimeBaseRecord {
    // Guards the fields below. Nothing ticks here: the current time is worked out on demand from
    // value, setAt and rate.
    std::mutex lock;
    Fixed rate = 0;
    TimeValue64 value = 0;   // the time at setAt, in units of scale
    TimeScale scale = 600;
    int64_t setAt = 0;       // clock milliseconds
};

namespace {

// The time now in units of `scale`, exactly truncated.
TimeValue64 TimeIn(const TimeBaseRecord* base, TimeScale scale)
{
    // The caller holds base->lock. The 128-bit products leave a single division at the end, so no
    // rounding builds up. With value 600, scale 600, normal rate and 500 ms elapsed, asking in
    // 30ths gives (600000 + 300000) * 30 / 600000 = 45.
    const __int128 elapsed = QTClock_Now() - base->setAt;
    const __int128 denominator = __int128(base->scale) * 1000 * kFixed1;
    const __int128 numerator = (__int128(base->value) * 1000 * kFixed1 + elapsed * base->rate * base->scale) * scale;
    return TimeValue64(numerator / denominator);
}

}  // namespace

TimeBase NewTimeBase()
{
    auto* base = new (std::nothrow) TimeBaseRecord;
    // A new base stands at 0 with rate 0, so it does not move until a rate is set. Failed
    // allocation returns null.
    if (base) base->setAt = QTClock_Now();
    return base;
}

void DisposeTimeBase(TimeBase base)
{
    delete base;
}

void SetTimeBaseRate(TimeBase base, Fixed rate)
{
    if (!base) return;
    std::lock_guard<std::mutex> l(base->lock);
    // Banks the time run so far at the old rate, so this must precede the new setAt and rate.
    // Otherwise the new rate would apply to the whole span since the last change.
    base->value = TimeIn(base, base->scale);
    base->setAt = QTClock_Now();
    base->rate = rate;
}

Fixed GetTimeBaseRate(TimeBase base)
{
    if (!base) return 0;
    std::lock_guard<std::mutex> l(base->lock);
    return base->rate;
}

void SetTimeBaseValue(TimeBase base, TimeValue64 value, TimeScale scale)
{
    if (!base || scale <= 0) return;
    std::lock_guard<std::mutex> l(base->lock);
    // The rate is kept, so a running base carries on from the new value.
    base->value = value;
    base->scale = scale;
    base->setAt = QTClock_Now();
}

void SetTimeBaseTime(TimeBase base, const TimeRecord* record)
{
    if (record) SetTimeBaseValue(base, record->value, record->scale);
}

TimeValue GetTimeBaseTime(TimeBase base, TimeScale scale, TimeRecord* record)
{
    TimeValue64 value = 0;
    if (base && scale > 0) {
        std::lock_guard<std::mutex> l(base->lock);
        value = TimeIn(base, scale);
    } else {
        // A null base or a scale of zero or less yields time 0, and the record then names no base
        // and scale 0.
        base = nullptr;
        scale = 0;
    }
    if (record) {
        record->value = value;
        record->scale = scale;
        record->reserved = 0;
        record->base = base;
    }
    return TimeValue(value);
}
