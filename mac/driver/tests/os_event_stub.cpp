// Stand-in for the kernel service's events in the OS layer's tests: a flag
// and its waiters on the kernel kit's clock, allocated like the real ones so
// that leaks show in the kit's byte count. The board is not looked at.
#include "common/driver/zet_errno.h"
#include "common/driver/zet_os.h"
#include "platform/kern/kern.h"

struct os_event {
    KernEvent* event;
};

os_event* os_event_create(zet_board*)
{
    auto* e = static_cast<os_event*>(zetcom_malloc(sizeof(os_event)));
    if (!e) return nullptr;
    e->event = KernEvent_Alloc();
    if (!e->event) {
        zetcom_free(e);
        return nullptr;
    }
    return e;
}

int os_event_is_set(os_event* e) { return KernEvent_IsSet(e->event); }

int os_event_wait(os_event* e, int32_t timeoutMs)
{
    const uint64_t deadline = timeoutMs < 0 ? KERN_FOREVER : Kern_Deadline(uint64_t(timeoutMs) * KERN_NS_PER_MS);
    return KernEvent_Wait(e->event, deadline) ? 0 : -ZET_ETIMEDOUT;
}

void os_event_set(os_event* e) { KernEvent_Set(e->event); }
void os_event_reset(os_event* e) { KernEvent_Reset(e->event); }

void os_event_delete(os_event* e)
{
    KernEvent_Free(e->event);
    zetcom_free(e);
}
