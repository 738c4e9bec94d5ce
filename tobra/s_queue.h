// Queue: an intrusive doubly linked list. Every queued record embeds a QEntry
// (usually as its first member); the queue never allocates and never frees
// what it holds.
#pragma once

#include "tobra/s_def.h"
#include "tobra/s_itr.h"

typedef struct _Queue Queue;

typedef struct _QEntry {
    struct _QEntry* next;
    struct _QEntry* prev;
    Queue* queue;  // owning queue; NULL (and linked to itself) when in no queue
} QEntry;

struct _Queue {
    int32_t size;
    QEntry head;  // sentinel: next is the first entry, prev the last
};

typedef bool (*QueueCB)(QEntry* e, void* context);
typedef bool (*QueueCB2)(QEntry* e, void* context, void* context2);

void QUEUE_Init(Queue* q);
// An entry that is in no queue (links to itself, no owner).
void QUEUE_InitEntry(QEntry* e);
bool QUEUE_IsEmpty(const Queue* q);

// Each returns the new size; e must be in no queue and the reference entry
// must be in one (0, changing nothing, otherwise).
int32_t QUEUE_InsertHead(Queue* q, QEntry* e);
int32_t QUEUE_InsertTail(Queue* q, QEntry* e);
int32_t QUEUE_InsertAfter(QEntry* entry, QEntry* e);
int32_t QUEUE_InsertBefore(QEntry* entry, QEntry* e);

QEntry* QUEUE_First(const Queue* q);
QEntry* QUEUE_Last(const Queue* q);
QEntry* QUEUE_Next(const QEntry* e);  // NULL at the end or for an entry in no queue
QEntry* QUEUE_Prev(const QEntry* e);
QEntry* QUEUE_Get(const Queue* q, int32_t i);
int32_t QUEUE_Find(const Queue* q, const QEntry* e);  // position or -1
int32_t QUEUE_Index(const QEntry* e);                 // position in its queue or -1

// Removed entries are unlinked (self-linked, owner NULL), never freed.
QEntry* QUEUE_RemoveHead(Queue* q);
QEntry* QUEUE_RemoveTail(Queue* q);
bool QUEUE_RemoveEntry(QEntry* e);
int32_t QUEUE_Clear(Queue* q);  // former size

int32_t QUEUE_Move(Queue* destination, Queue* source);  // entries moved to the tail
int32_t QUEUE_MoveToHead(QEntry* e, int32_t n);         // places actually moved
int32_t QUEUE_MoveToTail(QEntry* e, int32_t n);

// The next entry is taken before the callback runs, so the callback may
// remove the current one. 1 when every entry was accepted.
bool QUEUE_Examine(Queue* q, QueueCB callback, void* context);
bool QUEUE_Examine2(Queue* q, QueueCB2 callback, void* context, void* context2);
bool QUEUE_ExamineBack(Queue* q, QueueCB callback, void* context);
bool QUEUE_ExamineBack2(Queue* q, QueueCB2 callback, void* context, void* context2);

// Iterators over the entries (the shared empty iterator for an empty queue,
// NULL when out of memory); removing unlinks the entry returned last.
Iterator* QUEUE_Iterator(Queue* q);
Iterator* QUEUE_ConstIterator(Queue* q);

extern const ItrType queueIterator;
extern const ItrType queueConstIterator;
