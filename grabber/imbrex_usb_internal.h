// The local transport's grabber object and its functions for the rest of the
// client library and its tests: UsbGrab is the grabber behind the operation
// table imbrexUsb. Programs include imbrex_usb.h.
#pragma once

#include "grabber/imbrex_transport.h"
#include "grabber/imbrex_usb.h"
#include "grabber/zet_ioctl_user.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

struct UsbGrab;

// A local frame: the grab-frame-2 head the caller reads, then the tail only
// this transport reads.
struct UsbGrabFrame {
    ioctl_grabframe2 head;
    void* buffer;            // as allocated
    UsbGrab* owner;
    ImbrexFreeFn freeFn;     // release callbacks and context in force at allocation
    ImbrexFreeSizedFn freeSizedFn;
    void* context;
    uint32_t size;           // allocated bytes
};
static_assert(offsetof(UsbGrabFrame, head) == 0, "the head comes first");

inline constexpr int USBGRAB_POOL_SIZE = 4;

struct UsbGrab {
    Imbrexor header;
    uint32_t productType;
    const char* location;
    char* productName;          // MEM_Alloc
    ZetHandle* node;            // open until UsbGrab_Free
    std::atomic<bool> nodeClosed;
    ioctl_videomode mode;       // under lock; width or height 0: unknown
    UsbGrabFrame* pool[USBGRAB_POOL_SIZE];
    ImbrexMemCallbacks mem;
    void* memContext;
    ImbrexVideoCB video;
    void* videoContext;
    // Streaming (under the header lock unless said otherwise).
    std::thread* thread;        // the running streaming thread or NULL
    std::thread::id streamId;   // its id (the object itself is joined without the lock)
    bool stopRequested;
    uint32_t streamFormat;
    zet_rect streamCrop;
    double maxFps;
    uint32_t rateChanged;
    std::mutex stopMutex;       // serialises Stop calls while they wait
    std::mutex wakeMutex;       // the wake event
    std::condition_variable wakeCv;
    bool wakeSet;               // under wakeMutex
    // Bulk configuration.
    uint32_t bulkDepth;
    uint32_t bulkChanges;
};

extern const ImbrexOps imbrexUsb;

// ---------------------------------------------------------------------------
// Building a grabber over an open node (one reference, or NULL). The first
// leaves the node open when it fails.
Imbrexor* ImbrexLocal_FromZetHandle(ZetHandle* node);
// The same, closing the node when it fails.
Imbrexor* UsbGrab_FromHandle(ZetHandle* node);

// Access for the board module and tests.
int ImbrexLocal_GetFD(Imbrexor* g);
ZetHandle* ImbrexLocal_GetZetHandle(Imbrexor* g);
const char* ImbrexLocal_BusName(uint32_t kind);
char* ImbrexLocal_GetNameAndType(ZetHandle* node, uint32_t* type);
uint32_t ImbrexLocal_GetTypeFlag(ZetHandle* node, uint32_t productType, const char* serial);

// ---------------------------------------------------------------------------
// Frame memory and grabbing (also used by tests).
uint32_t UsbGrab_DefaultMemSize(void* context, const zet_rect* crop, int32_t width, int32_t height, uint32_t format);
void* UsbGrab_DefaultMemAlloc(void* context, uint32_t size);
void UsbGrab_DefaultMemFree(void* context, void* buffer);
ioctl_grabframe2* UsbGrab_Frame2(Imbrexor* g, uint32_t format, const zet_rect* crop, ioctl_videomode* mode,
                                 int* result, int retries);
// Released frames kept for reuse now (tests).
int UsbGrab_PoolCount(Imbrexor* g);
