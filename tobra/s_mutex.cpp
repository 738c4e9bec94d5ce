// Mutex with a recorded owner, the recursive CritSect built on it, and their
// LockType tables.
#include "tobra/s_mutex.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "tobra/s_mem.h"

namespace {

// Implements a non-recursive mutex that knows its holder, a recursive lock that adds a count to
// it, and the tables that expose both through one generic interface. Taking a lock stores the
// calling thread as owner, and comparing that owner with the caller decides whether an unlock is
// allowed and whether a CritSect is being re-entered. Only the holder writes its own id, and it
// clears it before releasing, so a match means the caller really holds the lock. Init must come
// before use, and a lock should be destroyed only when no thread holds it.
bool OwnedBySelf(const Mutex* m) {
    return pthread_equal(m->owner.load(std::memory_order_relaxed), pthread_self()) != 0;
}

// Generic-lock slots. A Mutex or CritSect begins with its table pointer, so
// the Lock* is the object's address.
Mutex* AsMutex(Lock* lock) { return reinterpret_cast<Mutex*>(lock); }
CritSect* AsCritSect(Lock* lock) { return reinterpret_cast<CritSect*>(lock); }

bool MutexLockSlot(Lock* l) { return MUTEX_Lock(AsMutex(l)); }
bool MutexTryLockSlot(Lock* l) { return MUTEX_TryLock(AsMutex(l)); }
// Reports the calling thread's hold only: a mutex held by another thread also counts as 0.
int MutexCountSlot(Lock* l) { return MUTEX_IsLocked(AsMutex(l)) ? 1 : 0; }
int MutexUnlockSlot(Lock* l) { return MUTEX_Unlock(AsMutex(l)); }
void MutexFreeSlot(Lock* l) { MUTEX_Delete(AsMutex(l)); }

bool CsLockSlot(Lock* l) { return CS_Lock(AsCritSect(l)); }
bool CsTryLockSlot(Lock* l) { return CS_TryLock(AsCritSect(l)); }
int CsCountSlot(Lock* l) { return static_cast<int>(CS_LockCount(AsCritSect(l))); }
int CsUnlockSlot(Lock* l) { return CS_Unlock(AsCritSect(l)) ? 1 : 0; }
void CsFreeSlot(Lock* l) { CS_Delete(AsCritSect(l)); }

}  // namespace

const LockType LockType_Mutex = {
    "Mutex", MutexLockSlot, MutexTryLockSlot, MutexCountSlot, MutexUnlockSlot, MutexFreeSlot,
};

const LockType LockType_CritSect = {
    "CritSect", CsLockSlot, CsTryLockSlot, CsCountSlot, CsUnlockSlot, CsFreeSlot,
};

// ---- Mutex ----

bool MUTEX_Init(Mutex* m) {
    // Stays NULL until the system mutex exists, so MUTEX_Destroy does nothing after a failed init.
    // The object must already be constructed, as the owner is stored next.
    m->type = nullptr;
    m->owner.store(pthread_t(), std::memory_order_relaxed);
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    // The default Linux mutex lets any thread unlock it; this one refuses a
    // thread that does not hold it, as callers of this library expect.
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
              pthread_mutex_init(&m->mutex, &attr) == 0;
    // The mutex keeps no tie to the attributes once initialised, so they are released on success
    // and failure alike.
    pthread_mutexattr_destroy(&attr);
    if (ok) m->type = &LockType_Mutex;
    return ok;
}

void MUTEX_Destroy(Mutex* m) {
    if (!m || !m->type) return;
    pthread_mutex_destroy(&m->mutex);
    m->type = nullptr;
}

Mutex* MUTEX_Create() {
    void* block = MEM_Alloc(sizeof(Mutex));
    if (!block) return nullptr;
    // MEM_Alloc gives raw memory, so the object is constructed in place and later destroyed by
    // hand before MEM_Free.
    Mutex* m = new (block) Mutex;
    if (!MUTEX_Init(m)) {
        m->~Mutex();
        MEM_Free(block);
        return nullptr;
    }
    return m;
}

void MUTEX_Delete(Mutex* m) {
    if (!m) return;
    MUTEX_Destroy(m);
    m->~Mutex();
    MEM_Free(m);
}

bool MUTEX_Lock(Mutex* m) {
    if (!m || pthread_mutex_lock(&m->mutex) != 0) return false;
    m->owner.store(pthread_self(), std::memory_order_relaxed);
    return true;
}

// Doesn't wait: a mutex held by anyone, the caller included, gives false and leaves the owner
// alone.
bool MUTEX_TryLock(Mutex* m) {
    if (!m || pthread_mutex_trylock(&m->mutex) != 0) return false;
    m->owner.store(pthread_self(), std::memory_order_relaxed);
    return true;
}

bool MUTEX_IsLocked(const Mutex* m) { return m && OwnedBySelf(m); }

int MUTEX_Unlock(Mutex* m) {
    if (!m) return EINVAL;
    if (!OwnedBySelf(m)) return EPERM;
    // Must be cleared before the release. Afterwards another thread may already have locked the
    // mutex and stored its id, which this would wipe out.
    m->owner.store(pthread_t(), std::memory_order_relaxed);
    int rc = pthread_mutex_unlock(&m->mutex);
    // The release failed, so the caller still holds the mutex and is recorded again.
    if (rc != 0) m->owner.store(pthread_self(), std::memory_order_relaxed);
    return rc;
}

// ---- CritSect ----

bool CS_Init(CritSect* cs) {
    // Also sets type to NULL, which makes CS_Destroy a no-op if the init below fails. The Mutex is
    // constructed after the clearing, not before.
    std::memset(static_cast<void*>(cs), 0, sizeof(*cs));
    new (&cs->mutex) Mutex;
    if (!MUTEX_Init(&cs->mutex)) return false;
    cs->count = 0;
    cs->type = &LockType_CritSect;
    return true;
}

void CS_Destroy(CritSect* cs) {
    if (!cs || !cs->type) return;
    MUTEX_Destroy(&cs->mutex);
    cs->type = nullptr;
}

CritSect* CS_Create() {
    void* block = MEM_Alloc(sizeof(CritSect));
    if (!block) return nullptr;
    CritSect* cs = static_cast<CritSect*>(block);
    if (!CS_Init(cs)) {
        MEM_Free(block);
        return nullptr;
    }
    return cs;
}

void CS_Delete(CritSect* cs) {
    if (!cs) return;
    CS_Destroy(cs);
    cs->mutex.~Mutex();
    MEM_Free(cs);
}

bool CS_Lock(CritSect* cs) {
    if (!cs) return false;
    // Asking the mutex again would fail for its own holder, so re-entry skips it. The count is
    // touched only once the mutex is held.
    if (!OwnedBySelf(&cs->mutex)) {
        if (!MUTEX_Lock(&cs->mutex)) return false;
    }
    cs->count++;
    return true;
}

bool CS_TryLock(CritSect* cs) {
    if (!cs) return false;
    if (!OwnedBySelf(&cs->mutex)) {
        if (!MUTEX_TryLock(&cs->mutex)) return false;
    }
    cs->count++;
    return true;
}

bool CS_Unlock(CritSect* cs) {
    if (!cs || !OwnedBySelf(&cs->mutex)) return false;
    // Only the last unlock releases the mutex: two locks and two unlocks take the count through 1,
    // 2, 1, 0. It reaches 0 while still held, ready for the next holder.
    if (cs->count > 0 && --cs->count == 0) MUTEX_Unlock(&cs->mutex);
    return true;
}

uint32_t CS_LockCount(const CritSect* cs) {
    return cs && OwnedBySelf(&cs->mutex) ? cs->count : 0;
}
