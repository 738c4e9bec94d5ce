// Work queues: a queue owns one or more worker threads that run submitted
// work items in order, with waiting, cancelling and detaching of items, an
// optional idle callback, and module pools that recycle items and waiter
// events.
#pragma once

#include "tobra/s_def.h"

typedef struct _WorkQueue WorkQueue;
typedef struct _WorkItem WorkItem;

typedef void (*WorkProc)(WorkItem* item, void* arg);
typedef void (*WorkProc2)(WorkItem* item, void* first, void* second);
typedef void (*IdleProc)(WorkQueue* queue, void* arg);

// A queue with one worker / n workers; NULL unless every worker started.
WorkQueue* WKQ_Create();
WorkQueue* WKQ_CreatePool(int n);
// Stops with waiting and frees the queue and the items still on it. Called
// from one of its own workers, the worker leaves the final free to its loop.
void WKQ_Delete(WorkQueue* q);
// Ends the active state and wakes the workers, which finish the items already
// submitted and exit. With wait, joins them and marks the queue stopped.
void WKQ_Stop(WorkQueue* q, bool wait);
int WKQ_Wait(WorkQueue* q);                       // until stopped; 1
int WKQ_TimeWait(WorkQueue* q, int64_t milliseconds);  // 1 stopped, 2 timed out, 0 error
// Calls proc(queue, arg) on a worker after every period (at least 1 ms)
// without work; a NULL proc clears it.
void WKQ_SetIdle(WorkQueue* q, int64_t period, IdleProc proc, void* arg);
void WKQ_Cancel(WorkQueue* q);  // cancels every submitted item that has not started

WorkItem* WKI_Create(WorkQueue* q, WorkProc proc, void* arg);
WorkItem* WKI_Create2(WorkQueue* q, WorkProc2 proc, void* first, void* second);
bool WKI_Submit(WorkItem* item);  // 1 when queued (only while the queue is active)
// 1 when the item ran, was cancelled or has nothing to wait for; 2 timed out;
// 0 error.
int WKI_Wait(WorkItem* item);
int WKI_TimeWait(WorkItem* item, int64_t milliseconds);
bool WKI_Cancel(WorkItem* item);  // 1 when it was still queued
bool WKI_IsDone(WorkItem* item);
bool WKI_IsCanceled(WorkItem* item);
// Gives the item back: released at once when neither queued nor running,
// else after it ran. The item must not be used afterwards.
void WKI_Detach(WorkItem* item);

// Whether the work was submitted. InvokeLater queues the item already
// detached, so its procedure may even delete the queue.
bool WKQ_InvokeLater(WorkQueue* q, WorkProc proc, void* arg);
bool WKQ_InvokeLater2(WorkQueue* q, WorkProc2 proc, void* first, void* second);
bool WKQ_InvokeAndWait(WorkQueue* q, WorkProc proc, void* arg);
bool WKQ_InvokeAndWait2(WorkQueue* q, WorkProc2 proc, void* first, void* second);

// Counted start and stop; the first start starts THREAD and the pools.
void WKQ_InitModule();
void WKQ_Shutdown();
