// Data waiters of the FPGA objects: creation against the data status, the
// check that takes the served ones off the list, their signalling outside
// the lock, and the wait and free operations with their reference counts.
#include "common/driver/pci/data_waiters.h"

#include <cstring>

#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_dbgprint.h"
#include "platform/kern/kern.h"

// Lets threads sleep until a status bit they care about is set. data_waiter_create puts a waiter
// on the list; data_waiters_check, run with the list's lock held, moves served waiters into a
// signal set, and data_waiters_signal wakes them once the lock is dropped. References keep a
// waiter alive when its thread frees it while a signaller still holds it. The owner pointer tells
// whether the waiter is still on a list, and head must stay the first member because grab_waiter
// pointers are cast back to the full record.
struct data_waiter {
    grab_waiter head;
    os_event* event;
    uint32_t data_mask;
    uint32_t irq_mask;  // DATA_WAITER_NO_IRQ: none
    data_waiter* prev;
    data_waiter* next;
    data_waiter_list* owner;  // NULL once off the list for good
    int32_t refs;             // the waiting thread's, and one per signaller on its way
};

namespace {

void Release(data_waiter* w)
{
    if (__atomic_sub_fetch(&w->refs, 1, __ATOMIC_ACQ_REL) != 0) return;
    os_event_delete(w->event);
    zetcom_free(w);
}

void Unlink(data_waiter_list* l, data_waiter* w)
{
    // The caller holds the list's lock. A waiter with no predecessor that is not the head either
    // leaves the head alone.
    if (w->prev)
        w->prev->next = w->next;
    else if (l->first == w)
        l->first = w->next;
    if (w->next) w->next->prev = w->prev;
    w->prev = w->next = nullptr;
}

int Wait(grab_waiter* head, uint32_t ms)
{
    auto* w = reinterpret_cast<data_waiter*>(head);
    data_waiter_list* l = __atomic_load_n(&w->owner, __ATOMIC_ACQUIRE);
    // The interrupt is enabled only if the event is not already set and the waiter is still on a
    // list.
    const bool irq = l && l->enable_irq && w->irq_mask != DATA_WAITER_NO_IRQ && !os_event_is_set(w->event);
    if (irq) l->enable_irq(l->context, w->irq_mask, true);
    const int r = os_event_wait(w->event, int32_t(ms));
    // A failed or timed-out wait switches off what it enabled; a successful one leaves the
    // interrupt as it is.
    if (r != 0 && irq) l->enable_irq(l->context, w->irq_mask, false);
    return r;
}

void Free(grab_waiter* head)
{
    auto* w = reinterpret_cast<data_waiter*>(head);
    if (data_waiter_list* l = __atomic_load_n(&w->owner, __ATOMIC_ACQUIRE)) {
        KernSpinLock_Lock(l->lock);
        // Looked at again under the lock, because a check may have taken the waiter off since the
        // first read.
        if (__atomic_load_n(&w->owner, __ATOMIC_RELAXED)) {
            Unlink(l, w);
            __atomic_store_n(&w->owner, nullptr, __ATOMIC_RELAXED);
        }
        KernSpinLock_Unlock(l->lock);
    }
    // Drops the thread's own reference; a signaller that still holds one does the actual free.
    Release(w);
}

const grab_waiter_ops kOps = {Wait, Free};

}  // namespace

grab_waiter* data_waiter_create(data_waiter_list* list, zet_board* board, uint32_t dataMask, uint32_t irqMask)
{
    if (!list || !dataMask) return nullptr;
    auto* w = static_cast<data_waiter*>(zetcom_malloc(sizeof(data_waiter)));
    if (!w) return nullptr;
    memset(static_cast<void*>(w), 0, sizeof *w);
    w->event = os_event_create(board);
    if (!w->event) {
        zetcom_free(w);
        return nullptr;
    }
    os_event_reset(w->event);
    w->head.ops = &kOps;
    w->data_mask = dataMask;
    w->irq_mask = irqMask;
    w->owner = list;
    w->refs = 1;
    // Linking and reading the status under one lock closes the gap between them: data is either
    // seen here or found by a later check with the waiter already listed.
    KernSpinLock_Lock(list->lock);
    w->next = list->first;
    if (list->first) list->first->prev = w;
    list->first = w;
    const bool ready = (list->status(list->context) & dataMask) != 0;
    // Arming is needed only when the data is not there yet.
    if (!ready && list->arm) list->arm(list->context);
    KernSpinLock_Unlock(list->lock);
    if (ready) os_event_set(w->event);  // the waiting thread still holds its reference
    return &w->head;
}

uint32_t data_waiters_check(data_waiter_list* list, bool collect, data_waiter_signals& s)
{
    const uint32_t status = list->status(list->context);
    uint32_t bits = 0;
    for (data_waiter* w = list->first; w;) {
        // Fetched first, since Unlink clears the waiter's links.
        data_waiter* next = w->next;
        if (status & w->data_mask) {
            Unlink(list, w);
            __atomic_store_n(&w->owner, nullptr, __ATOMIC_RELEASE);
            // Taken before the lock is released, so the event outlives a Free by the waiting
            // thread.
            __atomic_add_fetch(&w->refs, 1, __ATOMIC_ACQ_REL);
            if (s.count < int(sizeof s.list / sizeof s.list[0])) {
                s.list[s.count++] = w;
            } else {
                // Once the array is full, the unlinked waiter's own next field chains it, so no
                // waiter is lost and nothing is allocated under the lock.
                w->next = s.overflow;
                s.overflow = w;
            }
        } else if (collect && w->irq_mask != DATA_WAITER_NO_IRQ) {
            // Gathers the interrupts still wanted: unserved waiters with masks 0x1 and 0x4 give
            // 0x5.
            bits |= w->irq_mask;
        }
        w = next;
    }
    return bits;
}

void data_waiters_signal(data_waiter_signals& s)
{
    for (int i = 0; i < s.count; i++) {
        // Set before the release, which may delete the event.
        os_event_set(s.list[i]->event);
        Release(s.list[i]);
    }
    s.count = 0;
    while (data_waiter* w = s.overflow) {
        // Read before the release, which may free the waiter.
        s.overflow = w->next;
        w->next = nullptr;
        os_event_set(w->event);
        Release(w);
    }
}

void data_waiters_detach(data_waiter_list* list)
{
    KernSpinLock_Lock(list->lock);
    for (data_waiter* w = list->first; w;) {
        data_waiter* next = w->next;
        w->prev = w->next = nullptr;
        // Detached waiters are neither signalled nor released here; their threads still free them,
        // and Free then skips the list.
        __atomic_store_n(&w->owner, nullptr, __ATOMIC_RELEASE);
        w = next;
    }
    list->first = nullptr;
    KernSpinLock_Unlock(list->lock);
}
