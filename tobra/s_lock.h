// Generic locks: any object whose first member points at a LockType table can
// be locked, tried, counted, unlocked and freed without knowing whether it is
// a Mutex or a recursive CritSect. Also the LOCK module start and stop.
#pragma once

#include "tobra/s_def.h"

struct LockType;

// The head of every lockable object: a pointer to its table. A Mutex or a
// CritSect is used through the generic functions as a Lock*.
typedef const LockType* Lock;

struct LockType {
    const char* name;              // "Mutex", "CritSect"
    bool (*lock)(Lock* lock);      // blocks; true when taken
    bool (*trylock)(Lock* lock);   // never blocks; true when taken
    int (*count)(Lock* lock);      // holds of the calling thread, 0 when it holds none
    int (*unlock)(Lock* lock);     // releases one hold (result as the object's own unlock)
    void (*free)(Lock* lock);      // destroys and frees a heap object
};

extern const LockType LockType_Mutex;
extern const LockType LockType_CritSect;

// Heap Mutex / CritSect seen as a generic lock, NULL when out of memory.
Lock* LOCK_CreateMutex();
Lock* LOCK_CreateCritSect();

// Each calls the slot of the object's table; a NULL object or table gives 0
// (or does nothing).
bool LOCK_Lock(Lock* lock);
bool LOCK_TryLock(Lock* lock);
int LOCK_Count(Lock* lock);
int LOCK_Unlock(Lock* lock);
void LOCK_Delete(Lock* lock);
// The table's name, "???" for a NULL object or table.
const char* LOCK_Name(const Lock* lock);

// Counted module start and stop (they start and stop THREAD). InitCheck
// starts the module only when it is not started yet.
void LOCK_InitModule();
void LOCK_Shutdown();
void LOCK_InitCheck();
