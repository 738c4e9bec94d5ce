// The transport side of the client library: the common header every
// transport (local nodes, network, the assistant's file grabber) begins its
// grabber object with, the 27-slot operation table the public functions
// dispatch through, and the header functions transports call. Callers of the
// library need only imbrex.h.
#pragma once

#include "grabber/imbrex.h"
#include "tobra/s_hash.h"
#include "tobra/s_mutex.h"

#include <atomic>
#include <cstdint>

// What slot SetAlloc receives (the context travels beside it).
struct ImbrexMemCallbacks {
    ImbrexAllocFn allocFn;
    ImbrexSizeFn sizeFn;
    ImbrexSizeCropFn sizeCropFn;
    ImbrexFreeFn freeFn;
    ImbrexFreeSizedFn freeSizedFn;
};

// A buffer's release, kept with the frame (Imbrex_MemFree).
struct ImbrexFreeRec {
    ImbrexFreeFn freeFn;
    ImbrexFreeSizedFn freeSizedFn;
};

// ---------------------------------------------------------------------------
// The transport operation table. Slots marked optional may be NULL; the
// public function then applies the default named here. Slots run without the
// header lock unless the transport's own rules say otherwise; a transport
// checks that the handle's table is its own and otherwise does nothing and
// returns 0.
struct ImbrexOps {
    // 0, optional: installs frame-memory callbacks; NULL restores the defaults.
    void (*SetAlloc)(Imbrexor* g, const ImbrexMemCallbacks* callbacks, void* context);
    // 1, optional (NULL: no duplicate): a new handle, count 1, on the same device.
    Imbrexor* (*Dup)(Imbrexor* g);
    // 2, optional (NULL: no board): the opened board; called under the header lock, once.
    ImbrexBoard* (*Board)(Imbrexor* g);
    // 3, optional (NULL: alive): nonzero while the device answers.
    int (*IsAlive)(Imbrexor* g);
    // 4, optional (NULL: grabber ids compared): both handles name one device;
    // only called when both use this table.
    int (*Equal)(Imbrexor* g, Imbrexor* other);
    // 5, required: product name owned by the handle.
    const char* (*GetProductName)(Imbrexor* g);
    // 6, required: location text owned by the handle ("USB", "PCI", "Built-in" or an address).
    const char* (*GetLocation)(Imbrexor* g);
    // 7, required: product id; only the low 16 bits are used.
    uint32_t (*GetProductId)(Imbrexor* g);
    // 8, required: the last known mode (zeros when none).
    void (*GetVideoMode)(Imbrexor* g, ioctl_videomode* mode);
    // 9, required: nonzero when a mode was detected; mode may be NULL.
    int (*DetectVideoMode)(Imbrexor* g, ioctl_videomode* mode);
    // 10, optional (NULL: fails): range may be NULL.
    int (*GetGrabParams)(Imbrexor* g, ioctl_setparams* params, zet_adjustment_range* range);
    // 11, optional.
    int (*SetGrabParams)(Imbrexor* g, const ioctl_setparams* params);
    // 12, optional: the id and, where the property takes one, the argument in
    // the value are input.
    int (*GetProperty)(Imbrexor* g, zet_ioctl_property* property);
    // 13, optional.
    int (*SetProperty)(Imbrexor* g, const zet_ioctl_property* property);
    // 14, optional: one heap block or NULL.
    ImbrexVgaModes* (*GetVGAModes)(Imbrexor* g);
    // 15, optional: nonzero when every entry was written.
    int (*SetVGAModes)(Imbrexor* g, const ImbrexVgaModes* modes);
    // 16, optional.
    int (*SendPS2)(Imbrexor* g, const ioctl_sendps2* data);
    // 17, optional.
    int (*SetMaxFps)(Imbrexor* g, double fps);
    // 18, optional (NULL: succeeds).
    int (*Start)(Imbrexor* g);
    // 19, optional (NULL: fails): nonzero when streaming runs.
    int (*StartStream)(Imbrexor* g, uint32_t format, const zet_rect* crop);
    // 20, optional: installs (a copy of) the callbacks, or clears them for NULL.
    void (*SetVideoCB)(Imbrexor* g, const ImbrexVideoCB* callbacks, void* context);
    // 21, optional: stops capture and streaming. When it runs on the
    // transport's own streaming thread (the last reference was dropped inside
    // a callback, see Imbrex_CallbackLeave) it must not wait for that thread.
    void (*Stop)(Imbrexor* g);
    // 22, required: a frame or NULL.
    ioctl_grabframe2* (*Frame)(Imbrexor* g, uint32_t format, const zet_rect* crop);
    // 23, optional (NULL: no frame).
    ioctl_grabframe2* (*FrameExt)(Imbrexor* g, uint32_t format, const zet_rect* source, const zet_rect* target,
                                  int32_t width, int32_t height, uint64_t* timestamp);
    // 24, required: gives a frame back.
    void (*Release)(Imbrexor* g, ioctl_grabframe2* frame);
    // 25, optional: closes the device or connection; called at most once.
    void (*Close)(Imbrexor* g);
    // 26, required: frees the transport object, header included (Imbrex_CommonDestroy).
    void (*Free)(Imbrexor* g);
};
static_assert(sizeof(ImbrexOps) == 27 * sizeof(void*), "ImbrexOps has 27 slots");

// The common header, first in every transport object. Zero-filled by the
// transport before Imbrex_CommonInit.
struct _Imbrexor {
    const ImbrexOps* ops;       // the transport's table; identifies the transport
    int64_t refCount;           // under lock; 1 after creation
    uint32_t closed;            // under lock; 1 once the transport's Close was called
    uint32_t kindFlags;         // ZET_KIND_* in bits 16-23
    std::atomic<uint32_t> caps; // cached capabilities; 0 = not computed
    std::atomic<uint32_t> hash; // cached identity hash; 0 = not computed
    char serial[32];            // NUL-terminated, filled by the transport
    char id[64];                // grabber id, valid once idReady
    std::atomic<bool> idReady;
    std::atomic<char*> inputName;   // cached Imbrex_GetInputName (heap)
    std::atomic<char*> description; // cached Imbrex_GetDescription (heap)
    CritSect lock;              // recursive: count, closed, cache, board, transport state
    HashTable propCache;        // property id -> heap copy of the 260-byte record
    ImbrexBoard* board;         // under lock; opened once by Imbrex_Board
    uint32_t callbackDepth;     // under lock: callbacks running on the transport's thread
    uint32_t destroyPending;    // under lock: the last reference went inside a callback
};

// Header functions for transports.
int Imbrex_CommonInit(Imbrexor* g);    // 1, or 0 leaving nothing initialised
void Imbrex_CommonDestroy(Imbrexor* g);

// Transports wrap every call of a streaming callback in these two. When the
// callback drops the last reference, the teardown (Close, whose Stop must not
// join its own thread; board release; Free) waits until the callback has
// returned and runs in Imbrex_CallbackLeave, which then returns false: the
// handle is gone and the streaming thread must leave without touching it.
void Imbrex_CallbackEnter(Imbrexor* g);
bool Imbrex_CallbackLeave(Imbrexor* g);

// Releases a frame buffer through its release record.
void Imbrex_MemFree(const ImbrexFreeRec* rec, void* context, void* buffer, uint32_t size);
