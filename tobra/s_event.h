// Event: a manual-reset event over a mutex and a condition variable. A wait
// waits once: it returns after any wake-up (set, pulse, unblock or spurious),
// so callers that need the state check it again.
#pragma once

#include <pthread.h>

#include <atomic>

#include "tobra/s_def.h"

typedef struct _PosixEvent {
    pthread_mutex_t mut;
    pthread_cond_t cond;  // time-outs are measured on the monotonic clock
} PosixEvent;

typedef struct _Event {
    PosixEvent posix;
    // 1 set, 0 not set. Changed only under posix.mut; read without it by
    // EVENT_State, hence atomic.
    std::atomic<int32_t> state;
} Event;

// Results of the waits.
inline constexpr int EVENT_WAIT_ERROR = 0;
inline constexpr int EVENT_WAIT_SIGNALED = 1;
inline constexpr int EVENT_WAIT_TIMEOUT = 2;

int EVENT_Init(Event* e);        // state 0; answers 1
void EVENT_Destroy(Event* e);
int EVENT_Set(Event* e);         // wakes all waiters when not set yet, then sets; 1
int EVENT_Pulse(Event* e);       // wakes all waiters when not set, leaves it not set; 1
int EVENT_Reset(Event* e);       // state 0, wakes nobody; 1
int32_t EVENT_State(const Event* e);
int EVENT_Wait(Event* e);        // returns at once when set, else after one wake-up; 1
// 1 set or woken, 2 timed out, 0 error; a negative time waits as EVENT_Wait.
int EVENT_TimeWait(Event* e, int64_t milliseconds);
int EVENT_NanoWait(Event* e, int64_t nanoseconds);
