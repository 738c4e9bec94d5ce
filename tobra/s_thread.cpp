// Threads: the start trampoline, join/detach, thread-local keys, sleep and
// the counted THREAD module start and stop.
#include "tobra/s_thread.h"

#include <sched.h>
#include <sys/select.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "tobra/s_mem.h"

// A start record carries the procedure and its argument over the heap from THREAD_Create to
// ThreadTrampoline on the new thread, which frees it and then makes the call. Keys are heap cells
// from MEM, so creating and deleting them needs the module started, while reading and writing
// values checks just the handle. Starts and stops share one counter: it changes under a lock, and
// THREAD_IsInited reads it without one.
struct ThreadKeyCell {
    pthread_key_t key;
};

namespace {

std::atomic<size_t> tobraThreadStackSize{0};

std::mutex threadModuleLock;     // serialises counted start and stop
std::atomic<int> threadInitCount{0};

struct ThreadStart {
    ThreadProc proc;
    void* arg;
};

void* ThreadTrampoline(void* param) {
    ThreadStart* start = static_cast<ThreadStart*>(param);
    ThreadProc proc = start->proc;
    void* arg = start->arg;
    // The record is freed before the call because proc may end the thread with THREAD_Exit and
    // never come back here.
    MEM_Free(start);
    proc(arg);
    return nullptr;
}

}  // namespace

void THREAD_SetStackSize(size_t bytes) {
    tobraThreadStackSize.store(bytes, std::memory_order_relaxed);
}

bool THREAD_Create(ThreadId* id, ThreadProc proc, void* arg) {
    if (id) *id = ThreadId();
    if (!proc) return false;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    size_t stack = tobraThreadStackSize.load(std::memory_order_relaxed);
    if (stack) pthread_attr_setstacksize(&attr, stack);

    bool ok = false;
    if (ThreadStart* start = static_cast<ThreadStart*>(MEM_Alloc(sizeof(ThreadStart)))) {
        start->proc = proc;
        start->arg = arg;
        pthread_t thread;
        if (pthread_create(&thread, &attr, ThreadTrampoline, start) == 0) {
            // The new thread may already be running before its id is stored, so proc has to get
            // its own id from THREAD_Self.
            if (id) {
                *id = thread;
            } else {
                pthread_detach(thread);
            }
            ok = true;
        } else {
            // The trampoline never ran, so the record still belongs to this side.
            MEM_Free(start);
        }
    }
    pthread_attr_destroy(&attr);
    return ok;
}

bool THREAD_Join(ThreadId id) {
    if (pthread_equal(id, pthread_self())) return false;
    return pthread_join(id, nullptr) == 0;
}

bool THREAD_Detach(ThreadId id) { return pthread_detach(id) == 0; }

ThreadId THREAD_Self() { return pthread_self(); }

bool THREAD_IsSelf(ThreadId id) { return pthread_equal(id, pthread_self()) != 0; }

void THREAD_Exit() { pthread_exit(nullptr); }

void THREAD_Yield() { sched_yield(); }

void THREAD_Sleep(int64_t milliseconds) {
    if (milliseconds <= 0) return;
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
    // The remainder becomes microseconds below one million: 1500 ms gives 1 s and 500000 us.
    tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    // Linux leaves the time not slept in tv when a signal interrupts select.
    while (select(0, nullptr, nullptr, nullptr, &tv) < 0 && errno == EINTR) {
    }
}

ThreadKey THREAD_CreateKey(ThreadKeyDestructor destructor) {
    if (!THREAD_IsInited()) return nullptr;
    ThreadKey cell = static_cast<ThreadKey>(MEM_Alloc(sizeof(ThreadKeyCell)));
    if (!cell) return nullptr;
    if (pthread_key_create(&cell->key, destructor) != 0) {
        MEM_Free(cell);
        return nullptr;
    }
    return cell;
}

void THREAD_DeleteKey(ThreadKey key) {
    if (!key || !THREAD_IsInited()) return;
    // Deleting a POSIX key runs no destructors, so values that threads still hold under it must be
    // released by their owners.
    pthread_key_delete(key->key);
    MEM_Free(key);
}

bool THREAD_SetValue(ThreadKey key, void* value) {
    return key && pthread_setspecific(key->key, value) == 0;
}

void* THREAD_GetValue(ThreadKey key) { return key ? pthread_getspecific(key->key) : nullptr; }

bool THREAD_CanSetValue(ThreadKey key) { return key != nullptr; }

void THREAD_PlatformInitialize() {}
void THREAD_PlatformShutdown() {}

void THREAD_InitModule() {
    std::lock_guard<std::mutex> guard(threadModuleLock);
    // Just the step from 0 to 1 starts MEM and the platform layer; the count rises afterwards, so
    // a reader without the lock sees the module as started once both calls have returned.
    if (threadInitCount.load(std::memory_order_relaxed) == 0) {
        MEM_InitModule();
        THREAD_PlatformInitialize();
    }
    threadInitCount.fetch_add(1, std::memory_order_release);
}

void THREAD_Shutdown() {
    std::lock_guard<std::mutex> guard(threadModuleLock);
    int count = threadInitCount.load(std::memory_order_relaxed);
    if (count <= 0) return;
    // The count drops before the teardown, so THREAD_IsInited already answers false while the
    // platform layer and then MEM stop, the reverse of their start order.
    threadInitCount.store(count - 1, std::memory_order_release);
    if (count == 1) {
        THREAD_PlatformShutdown();
        MEM_Shutdown();
    }
}

bool THREAD_IsInited() { return threadInitCount.load(std::memory_order_acquire) > 0; }
