// Kernel OS layer of the driver core: the allocator behind zetcom_malloc
// with its size word, time on the kernel kit's clock, copies to and from the
// calling client, zlib's allocation hooks, counted worker threads and the
// tunables. The log sink is the shared logging's kernel procedure.
#include "common/driver/zet_os.h"

#include "common/shared/zetcom_dbgprint.h"
#include "platform/devnode/devnode.h"
#include "platform/kern/kern.h"
#include "tobra/s_mem.h"

#include <climits>
#include <cstring>

uint32_t zetcom_audio_format_check_interval = 2;
uint32_t zetcom_vgrab_adapt_interval = 120;
uint32_t zetcom_vgrab_measure_interval = 10;
uint32_t zetcom_vgrab_flags = 0;

// ---------------------------------------------------------------------------
// Memory

void* zetcom_malloc(size_t size)
{
    // The size word must hold size + 8: a larger request is refused, not
    // wrapped into a tiny block.
    if (size > SIZE_MAX - sizeof(uint64_t)) {
        zetcom_log(3, "failed to allocate %lu (%lu) bytes\n", static_cast<unsigned long>(size), ULONG_MAX);
        return nullptr;
    }
    const size_t total = size + sizeof(uint64_t);
    auto* block = static_cast<uint64_t*>(Kern_Malloc(total));
    if (!block) {
        zetcom_log(3, "failed to allocate %lu (%lu) bytes\n", static_cast<unsigned long>(size),
                   static_cast<unsigned long>(total));
        return nullptr;
    }
    block[0] = total;
    return block + 1;
}

void zetcom_free(void* block)
{
    if (!block) return;
    uint64_t* start = static_cast<uint64_t*>(block) - 1;
    Kern_Free(start, size_t(start[0]));
}

namespace {

// The kernel builds of the utility and image libraries allocate through this
// allocator: installed as the program starts, before anything allocates
// through them.
[[maybe_unused]] const bool kernelAllocatorInstalled = MEM_SetKernelAllocator(zetcom_malloc, zetcom_free);

} // namespace

void* zcalloc(void*, unsigned items, unsigned size)
{
    const uint64_t bytes = uint64_t(items) * size;
    if (bytes > UINT32_MAX) return nullptr;
    return zetcom_malloc(size_t(bytes));
}

void zcfree(void*, void* block) { zetcom_free(block); }

// ---------------------------------------------------------------------------
// Time and copies

void os_sleep(uint32_t ms) { Kern_Sleep(uint64_t(ms) * KERN_NS_PER_MS); }
void os_udelay(uint32_t us) { Kern_Delay(uint64_t(us) * 1000); }
uint64_t os_get_time() { return Kern_Now() / KERN_NS_PER_MS; }

int os_copyout(const void* kernelSource, uint64_t userDestination, size_t length)
{
    return Kern_CopyOut(kernelSource, userDestination, length);
}

int os_copyin(uint64_t userSource, void* kernelDestination, size_t length)
{
    return Kern_CopyIn(userSource, kernelDestination, length);
}

int os_check_user_buffer(uint64_t userAddress, uint64_t length)
{
    DevNodeRequest* rq = Kern_CurrentRequest();
    return rq ? DevNodeRequest_CheckWindow(rq, userAddress, length) : -DEVNODE_EFAULT;
}

int os_caller_privileged() { return Kern_CurrentRequest() == nullptr || KernThread_Current().uid == 0; }

os_thread_id os_current_thread()
{
    const KernThreadId t = KernThread_Current();
    return {int32_t(t.pid), int32_t(t.tid)};
}

// ---------------------------------------------------------------------------
// Worker threads

namespace {

// What the new thread needs; it holds its own reference to the record.
struct ThreadStart {
    driver_thread* thread;
    driver_thread_fn fn;
    void* argument;
};

void FreeRecord(driver_thread* thread) { zetcom_free(thread); }

void ThreadBody(void* p, int32_t)
{
    auto* start = static_cast<ThreadStart*>(p);
    driver_thread* thread = start->thread;
    if (start->fn) start->fn(thread, start->argument);
    zetcom_free(start);
    os_event_set(thread->done);
    driver_thread_release(thread);
}

} // namespace

int driver_thread_init(driver_thread* thread, zet_board* board)
{
    thread->start = os_event_create(board);
    thread->done = os_event_create(board);
    if (!thread->start || !thread->done) {
        driver_thread_deinit(thread);
        return 0;
    }
    os_event_reset(thread->start);
    os_event_reset(thread->done);
    Kern_AtomicStore32(&thread->refcount, 1);
    return 1;
}

void driver_thread_deinit(driver_thread* thread)
{
    if (thread->start) os_event_delete(thread->start);
    if (thread->done) os_event_delete(thread->done);
    thread->start = nullptr;
    thread->done = nullptr;
}

driver_thread* driver_thread_retain(driver_thread* thread)
{
    Kern_AtomicIncrement32(&thread->refcount);
    return thread;
}

void driver_thread_release(driver_thread* thread)
{
    if (Kern_AtomicDecrement32(&thread->refcount) != 1) return;
    driver_thread_deinit(thread);
    if (thread->free_fn) thread->free_fn(thread);
}

driver_thread* os_driver_thread_start(zet_board* board, const char* name, driver_thread_fn fn, void* argument)
{
    auto* thread = static_cast<driver_thread*>(zetcom_malloc(sizeof(driver_thread)));
    if (!thread) return nullptr;
    memset(thread, 0, sizeof *thread);
    if (!driver_thread_init(thread, board)) {
        zetcom_free(thread);
        return nullptr;
    }
    auto* start = static_cast<ThreadStart*>(zetcom_malloc(sizeof(ThreadStart)));
    if (!start) {
        driver_thread_deinit(thread);
        zetcom_free(thread);
        return nullptr;
    }
    start->thread = driver_thread_retain(thread);
    start->fn = fn;
    start->argument = argument;
    thread->free_fn = FreeRecord;
    if (KernThread_Start(ThreadBody, start, name) != KERN_SUCCESS) {
        zetcom_free(start);
        driver_thread_deinit(thread);
        zetcom_free(thread);
        return nullptr;
    }
    return thread;
}
