// Mutex: a non-recursive lock that records the thread holding it, and
// CritSect: a recursive critical section built on it. Both start with their
// LockType pointer and can be used through the generic LOCK_ functions.
#pragma once

#include <pthread.h>

#include <atomic>

#include "tobra/s_lock.h"

struct Mutex {
    const LockType* type;            // LockType_Mutex once initialised, NULL before
    pthread_mutex_t mutex;           // error-checking: an unlock by another thread is refused
    std::atomic<pthread_t> owner;    // thread that last locked it, 0 when unlocked.
                                     // Read without the lock only to compare with the
                                     // calling thread, hence relaxed.
};

struct CritSect {
    const LockType* type;  // LockType_CritSect
    Mutex mutex;
    uint32_t count;        // recursion count; touched only by the holding thread
};

bool MUTEX_Init(Mutex* m);
void MUTEX_Destroy(Mutex* m);
Mutex* MUTEX_Create();
void MUTEX_Delete(Mutex* m);           // NULL ignored
bool MUTEX_Lock(Mutex* m);             // true when taken (false also when the caller already holds it)
bool MUTEX_TryLock(Mutex* m);
bool MUTEX_IsLocked(const Mutex* m);   // true when the calling thread holds it
// 0 on success, else the system error: EPERM when the calling thread does not
// hold the mutex (nothing changes then).
int MUTEX_Unlock(Mutex* m);

bool CS_Init(CritSect* cs);
void CS_Destroy(CritSect* cs);
CritSect* CS_Create();
void CS_Delete(CritSect* cs);          // NULL ignored
bool CS_Lock(CritSect* cs);            // re-entry by the holder only counts
bool CS_TryLock(CritSect* cs);
bool CS_Unlock(CritSect* cs);          // false, changing nothing, when the caller does not hold it
uint32_t CS_LockCount(const CritSect* cs);  // the caller's recursion count, 0 when it holds none
