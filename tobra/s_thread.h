// Threads over POSIX threads: creation through a start trampoline, join and
// detach, thread-local keys with destructors, sleeping, and the counted
// THREAD module start and stop.
#pragma once

#include <pthread.h>

#include "tobra/s_def.h"

typedef pthread_t ThreadId;
typedef void (*ThreadProc)(void* arg);
typedef void (*ThreadKeyDestructor)(void* value);

// Opaque handle of a thread-local key (a heap cell holding the system key).
struct ThreadKeyCell;
typedef ThreadKeyCell* ThreadKey;

// Stack size of threads created from now on, 0 for the system default.
void THREAD_SetStackSize(size_t bytes);

// Starts proc(arg) on a new joinable thread and stores its id; with a NULL id
// pointer the thread is detached at once. 1/0.
bool THREAD_Create(ThreadId* id, ThreadProc proc, void* arg);
// Waits for the thread and reaps it; false, without waiting, for the calling
// thread itself or when the join fails.
bool THREAD_Join(ThreadId id);
bool THREAD_Detach(ThreadId id);
ThreadId THREAD_Self();
bool THREAD_IsSelf(ThreadId id);
[[noreturn]] void THREAD_Exit();
void THREAD_Yield();
// Suspends the calling thread for at least that many milliseconds (signals
// do not cut the sleep short); 0 or less returns at once.
void THREAD_Sleep(int64_t milliseconds);

// NULL when the module is not started or the system refuses. The destructor
// (may be NULL) runs at a thread's exit with that thread's non-NULL value.
ThreadKey THREAD_CreateKey(ThreadKeyDestructor destructor);
void THREAD_DeleteKey(ThreadKey key);  // only while the module is started
bool THREAD_SetValue(ThreadKey key, void* value);
void* THREAD_GetValue(ThreadKey key);  // NULL for a NULL key or no value
bool THREAD_CanSetValue(ThreadKey key);

// Counted start and stop; the first start starts MEM and the platform layer.
void THREAD_InitModule();
void THREAD_Shutdown();
bool THREAD_IsInited();
// Platform hooks of the module start and stop; nothing to do on Linux.
void THREAD_PlatformInitialize();
void THREAD_PlatformShutdown();
