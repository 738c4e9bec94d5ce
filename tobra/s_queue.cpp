// Intrusive doubly linked queues with a sentinel entry, and their iterators.
#include "tobra/s_queue.h"

#include "tobra/s_mem.h"

namespace {

// Keeps records in circular doubly linked lists threaded through an entry embedded in each record.
// A sentinel in the queue closes the circle, so linking and unlinking need no case for an empty
// queue or an end. Insertions go through Link and removals through Unlink, which keep the size and
// the entry's owner pointer in step with the links. That owner pointer decides what is allowed: an
// entry can be inserted only while it has none, and removed or stepped from only while it has one.
// Iterators and the Examine walks fetch the following entry early, so the current one may be
// unlinked on the way.
void Link(Queue* q, QEntry* prev, QEntry* e) {
    e->prev = prev;
    e->next = prev->next;
    prev->next->prev = e;
    prev->next = e;
    e->queue = q;
    q->size++;
}

// The size is reached through e->queue, so the entry may be reset only after the count has
// dropped. The reset makes e insertable again.
void Unlink(QEntry* e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->queue->size--;
    QUEUE_InitEntry(e);
}

// Guards every public insert: linking an entry that is still queued would leave its old neighbours
// pointing at it and both counts wrong.
bool IsFree(const QEntry* e) { return e && !e->queue; }

// Swaps e with its neighbour after it (both in the same queue, next not the sentinel).
void SwapWithNext(QEntry* e) {
    QEntry* n = e->next;
    QEntry* p = e->prev;
    QEntry* nn = n->next;
    p->next = n;
    n->prev = p;
    n->next = e;
    e->prev = n;
    e->next = nn;
    nn->prev = e;
}

// itr has to stay the first member, because the callbacks cast the Iterator pointer back to
// QueueItr and QUEUE_ItrFree releases the whole block through it.
struct QueueItr {
    Iterator itr;
    Queue* queue;
    QEntry* next;
};

bool QUEUE_ItrHasNext(Iterator* it) { return reinterpret_cast<QueueItr*>(it)->next != nullptr; }

void* QUEUE_ItrNext(Iterator* it) {
    QueueItr* qi = reinterpret_cast<QueueItr*>(it);
    QEntry* e = qi->next;
    // Advancing before e is handed out lets the caller unlink e, whose own links then no longer
    // lead into the queue.
    qi->next = QUEUE_Next(e);
    return e;
}

// A second removal without a step in between finds the entry without an owner and returns false.
bool QUEUE_ItrRemove(Iterator* it) { return QUEUE_RemoveEntry(static_cast<QEntry*>(it->last)); }

void QUEUE_ItrFree(Iterator* it) { MEM_Free(it); }

Iterator* MakeIterator(Queue* q, const ItrType* type) {
    // A null queue is treated as an empty one, so a null result is left to mean a failed
    // allocation.
    if (!q || QUEUE_IsEmpty(q)) return ITR_Empty();
    QueueItr* qi = static_cast<QueueItr*>(MEM_Alloc(sizeof(QueueItr)));
    if (!qi) return nullptr;
    ITR_Init(&qi->itr, type);
    qi->queue = q;
    qi->next = QUEUE_First(q);
    return &qi->itr;
}

}  // namespace

const ItrType queueIterator = {
    "Queue", QUEUE_ItrHasNext, QUEUE_ItrNext, QUEUE_ItrRemove, nullptr, QUEUE_ItrFree,
};
// Shares the walk with queueIterator but leaves the remove slot null.
const ItrType queueConstIterator = {
    "ConstQueue", QUEUE_ItrHasNext, QUEUE_ItrNext, nullptr, nullptr, QUEUE_ItrFree,
};

void QUEUE_Init(Queue* q) {
    q->size = 0;
    // The self-linked sentinel is the empty state. Entries still linked from an earlier use are
    // not reset here, so a queue in use should go through QUEUE_Clear instead.
    q->head.next = q->head.prev = &q->head;
    q->head.queue = q;
}

// Has to run on a record before its first insertion, since IsFree reads the owner pointer and
// would take leftover memory for a queue.
void QUEUE_InitEntry(QEntry* e) {
    e->next = e->prev = e;
    e->queue = nullptr;
}

bool QUEUE_IsEmpty(const Queue* q) { return !q || q->size == 0; }

int32_t QUEUE_InsertHead(Queue* q, QEntry* e) {
    if (!q || !IsFree(e)) return 0;
    Link(q, &q->head, e);
    return q->size;
}

int32_t QUEUE_InsertTail(Queue* q, QEntry* e) {
    if (!q || !IsFree(e)) return 0;
    // The sentinel's prev is the last entry, or the sentinel itself when empty, so both cases
    // append correctly.
    Link(q, q->head.prev, e);
    return q->size;
}

int32_t QUEUE_InsertAfter(QEntry* entry, QEntry* e) {
    if (!entry || !entry->queue || !IsFree(e)) return 0;
    Queue* q = entry->queue;
    Link(q, entry, e);
    return q->size;
}

int32_t QUEUE_InsertBefore(QEntry* entry, QEntry* e) {
    if (!entry || !entry->queue || !IsFree(e)) return 0;
    Queue* q = entry->queue;
    Link(q, entry->prev, e);
    return q->size;
}

QEntry* QUEUE_First(const Queue* q) { return QUEUE_IsEmpty(q) ? nullptr : q->head.next; }

QEntry* QUEUE_Last(const Queue* q) { return QUEUE_IsEmpty(q) ? nullptr : q->head.prev; }

QEntry* QUEUE_Next(const QEntry* e) {
    // Stops at the sentinel, which is not part of a record and must not reach callers.
    if (!e || !e->queue || e->next == &e->queue->head) return nullptr;
    return e->next;
}

QEntry* QUEUE_Prev(const QEntry* e) {
    if (!e || !e->queue || e->prev == &e->queue->head) return nullptr;
    return e->prev;
}

QEntry* QUEUE_Get(const Queue* q, int32_t i) {
    if (!q || i < 0 || i >= q->size) return nullptr;
    QEntry* e;
    // Walks from the nearer end. With size 5, index 1 takes one step from the head, while index 3
    // starts at the last entry (k = 4) and takes one step back.
    if (i < q->size / 2) {
        e = q->head.next;
        while (i-- > 0) e = e->next;
    } else {
        e = q->head.prev;
        for (int32_t k = q->size - 1; k > i; k--) e = e->prev;
    }
    return e;
}

int32_t QUEUE_Find(const Queue* q, const QEntry* e) {
    // The owner test rejects foreign or free entries without a walk; the position itself costs a
    // linear scan.
    if (!q || !e || e->queue != q) return -1;
    int32_t i = 0;
    for (const QEntry* x = q->head.next; x != &q->head; x = x->next, i++) {
        if (x == e) return i;
    }
    return -1;
}

int32_t QUEUE_Index(const QEntry* e) { return e ? QUEUE_Find(e->queue, e) : -1; }

QEntry* QUEUE_RemoveHead(Queue* q) {
    QEntry* e = QUEUE_First(q);
    if (e) Unlink(e);
    return e;
}

QEntry* QUEUE_RemoveTail(Queue* q) {
    QEntry* e = QUEUE_Last(q);
    if (e) Unlink(e);
    return e;
}

bool QUEUE_RemoveEntry(QEntry* e) {
    if (!e || !e->queue) return false;
    Unlink(e);
    return true;
}

int32_t QUEUE_Clear(Queue* q) {
    if (!q) return 0;
    int32_t n = q->size;
    // Entries are removed singly so that each loses its owner and can be queued again.
    while (QUEUE_RemoveHead(q)) {
    }
    return n;
}

int32_t QUEUE_Move(Queue* destination, Queue* source) {
    if (!destination || !source || destination == source || QUEUE_IsEmpty(source)) return 0;
    int32_t n = 0;
    // The chain can't be spliced over in one step, because every entry's owner pointer has to
    // change. Taking heads and appending at the tail keeps the source order.
    while (QEntry* e = QUEUE_RemoveHead(source)) {
        Link(destination, destination->head.prev, e);
        n++;
    }
    return n;
}

// Swaps e forward one place at a time until n swaps are done or it is first. In A B C D, moving D
// by 2 gives A D B C and returns 2; moving it by 10 stops at the front and returns 3. A free entry
// or a negative n moves nothing.
int32_t QUEUE_MoveToHead(QEntry* e, int32_t n) {
    int32_t moved = 0;
    while (moved < n && QUEUE_Prev(e)) {
        SwapWithNext(e->prev);
        moved++;
    }
    return moved;
}

int32_t QUEUE_MoveToTail(QEntry* e, int32_t n) {
    int32_t moved = 0;
    while (moved < n && QUEUE_Next(e)) {
        SwapWithNext(e);
        moved++;
    }
    return moved;
}

bool QUEUE_Examine(Queue* q, QueueCB callback, void* context) {
    for (QEntry* e = QUEUE_First(q); e;) {
        // Only the current entry may be unlinked by the callback. If it unlinks the following one,
        // that entry is still visited, but the walk ends there because QUEUE_Next finds no owner.
        QEntry* next = QUEUE_Next(e);
        if (!callback(e, context)) return false;
        e = next;
    }
    return true;
}

bool QUEUE_Examine2(Queue* q, QueueCB2 callback, void* context, void* context2) {
    for (QEntry* e = QUEUE_First(q); e;) {
        QEntry* next = QUEUE_Next(e);
        if (!callback(e, context, context2)) return false;
        e = next;
    }
    return true;
}

bool QUEUE_ExamineBack(Queue* q, QueueCB callback, void* context) {
    for (QEntry* e = QUEUE_Last(q); e;) {
        QEntry* prev = QUEUE_Prev(e);
        if (!callback(e, context)) return false;
        e = prev;
    }
    return true;
}

bool QUEUE_ExamineBack2(Queue* q, QueueCB2 callback, void* context, void* context2) {
    for (QEntry* e = QUEUE_Last(q); e;) {
        QEntry* prev = QUEUE_Prev(e);
        if (!callback(e, context, context2)) return false;
        e = prev;
    }
    return true;
}

Iterator* QUEUE_Iterator(Queue* q) { return MakeIterator(q, &queueIterator); }

Iterator* QUEUE_ConstIterator(Queue* q) { return MakeIterator(q, &queueConstIterator); }
