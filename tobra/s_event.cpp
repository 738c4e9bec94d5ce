// Manual-reset events: set, pulse, reset and single waits with millisecond
// and nanosecond time-outs.
#include "tobra/s_event.h"

#include <cerrno>
#include <climits>
#include <ctime>

namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

// Deadline on the condition's clock, the given time from now; saturates
// instead of overflowing for very long times.
struct timespec DeadlineAfter(int64_t nanoseconds) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    int64_t seconds = nanoseconds / kNanosPerSecond;
    int64_t nanos = now.tv_nsec + nanoseconds % kNanosPerSecond;
    if (nanos >= kNanosPerSecond) {
        nanos -= kNanosPerSecond;
        seconds++;
    }
    struct timespec deadline;
    if (seconds > static_cast<int64_t>(INT64_MAX) - now.tv_sec) {
        deadline.tv_sec = static_cast<time_t>(INT64_MAX);
    } else {
        deadline.tv_sec = static_cast<time_t>(now.tv_sec + seconds);
    }
    deadline.tv_nsec = static_cast<long>(nanos);
    return deadline;
}

int TimedWait(Event* e, int64_t nanoseconds) {
    if (nanoseconds < 0) return EVENT_Wait(e);
    struct timespec deadline = DeadlineAfter(nanoseconds);
    int result = EVENT_WAIT_SIGNALED;
    pthread_mutex_lock(&e->posix.mut);
    if (e->state.load(std::memory_order_relaxed) != 1) {
        int rc = pthread_cond_timedwait(&e->posix.cond, &e->posix.mut, &deadline);
        if (rc == ETIMEDOUT) {
            result = EVENT_WAIT_TIMEOUT;
        } else if (rc != 0) {
            result = EVENT_WAIT_ERROR;
        }
    }
    pthread_mutex_unlock(&e->posix.mut);
    return result;
}

}  // namespace

int EVENT_Init(Event* e) {
    pthread_mutex_init(&e->posix.mut, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Time-outs follow the monotonic clock so that a change of the wall
    // clock neither stretches nor cuts a wait.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&e->posix.cond, &attr);
    pthread_condattr_destroy(&attr);
    e->state.store(0, std::memory_order_relaxed);
    return 1;
}

void EVENT_Destroy(Event* e) {
    pthread_cond_destroy(&e->posix.cond);
    pthread_mutex_destroy(&e->posix.mut);
}

int EVENT_Set(Event* e) {
    pthread_mutex_lock(&e->posix.mut);
    if (e->state.load(std::memory_order_relaxed) != 1) {
        pthread_cond_broadcast(&e->posix.cond);
        e->state.store(1, std::memory_order_release);
    }
    pthread_mutex_unlock(&e->posix.mut);
    return 1;
}

int EVENT_Pulse(Event* e) {
    pthread_mutex_lock(&e->posix.mut);
    if (e->state.load(std::memory_order_relaxed) != 1) pthread_cond_broadcast(&e->posix.cond);
    e->state.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&e->posix.mut);
    return 1;
}

int EVENT_Reset(Event* e) {
    pthread_mutex_lock(&e->posix.mut);
    e->state.store(0, std::memory_order_relaxed);
    pthread_mutex_unlock(&e->posix.mut);
    return 1;
}

// Acquire: a thread that sees the event set also sees what the setter wrote
// before setting it.
int32_t EVENT_State(const Event* e) { return e->state.load(std::memory_order_acquire); }

int EVENT_Wait(Event* e) {
    pthread_mutex_lock(&e->posix.mut);
    if (e->state.load(std::memory_order_relaxed) != 1) pthread_cond_wait(&e->posix.cond, &e->posix.mut);
    pthread_mutex_unlock(&e->posix.mut);
    return 1;
}

int EVENT_TimeWait(Event* e, int64_t milliseconds) {
    if (milliseconds < 0) return EVENT_Wait(e);
    // Beyond this many milliseconds the nanosecond count would overflow; such
    // a wait is as good as unlimited, and the deadline saturates anyway.
    constexpr int64_t kMaxMillis = INT64_MAX / 1000000;
    return TimedWait(e, milliseconds > kMaxMillis ? INT64_MAX : milliseconds * 1000000);
}

int EVENT_NanoWait(Event* e, int64_t nanoseconds) { return TimedWait(e, nanoseconds); }
