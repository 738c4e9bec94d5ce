// The generic lock interface over LockType tables and the counted LOCK
// module start and stop.
#include "tobra/s_lock.h"

#include <mutex>

#include "tobra/s_mutex.h"
#include "tobra/s_thread.h"

namespace {

// Guards lockInitCount and stays held during the THREAD calls, so a second starter cannot return
// before the first has finished.
std::mutex lockModuleLock;
int lockInitCount = 0;

}  // namespace

Lock* LOCK_CreateMutex() { return reinterpret_cast<Lock*>(MUTEX_Create()); }

Lock* LOCK_CreateCritSect() { return reinterpret_cast<Lock*>(CS_Create()); }

// *lock is the table pointer at the object's head; the slot gets the object itself back.
bool LOCK_Lock(Lock* lock) { return lock && *lock && (*lock)->lock ? (*lock)->lock(lock) : false; }

bool LOCK_TryLock(Lock* lock) {
    return lock && *lock && (*lock)->trylock ? (*lock)->trylock(lock) : false;
}

int LOCK_Count(Lock* lock) { return lock && *lock && (*lock)->count ? (*lock)->count(lock) : 0; }

int LOCK_Unlock(Lock* lock) { return lock && *lock && (*lock)->unlock ? (*lock)->unlock(lock) : 0; }

void LOCK_Delete(Lock* lock) {
    if (lock && *lock && (*lock)->free) (*lock)->free(lock);
}

const char* LOCK_Name(const Lock* lock) { return lock && *lock ? (*lock)->name : "???"; }

void LOCK_InitModule() {
    std::lock_guard<std::mutex> guard(lockModuleLock);
    if (lockInitCount++ == 0) THREAD_InitModule();
}

void LOCK_Shutdown() {
    std::lock_guard<std::mutex> guard(lockModuleLock);
    // A stop at count 0 is ignored. A count of -1 would make the next LOCK_InitModule skip
    // starting THREAD.
    if (lockInitCount > 0 && --lockInitCount == 0) THREAD_Shutdown();
}

void LOCK_InitCheck() {
    std::lock_guard<std::mutex> guard(lockModuleLock);
    // Repeated calls add nothing to the count; only the call that starts the module leaves one
    // start for LOCK_Shutdown to undo.
    if (lockInitCount == 0) {
        lockInitCount = 1;
        THREAD_InitModule();
    }
}
