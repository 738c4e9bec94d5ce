// The local grabber transport: USB, PCIe and built-in grabbers reached through
// their "halcyx%d" nodes. UsbGrab is the local grabber object behind the
// operation table imbrexUsb; it names and classifies the device, sizes and
// pools frame buffers, grabs with grab-frame-2 (re-detecting the mode and
// retrying after a mode change) and streams frames to callbacks from a
// thread of its own.
//
// The node stays open until the grabber is freed: Close only marks it closed
// (later device calls fail), so a thread that is inside a command on it never
// sees the descriptor go away or be reused. Stop always waits for the
// streaming thread, except on that thread itself.
#pragma once

#include "grabber/imbrex_transport.h"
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
// Opening (each returns a grabber with one reference, or NULL).
Imbrexor* ImbrexLocal_Open();
Imbrexor* ImbrexLocal_OpenSN(const char* grabberId);
Imbrexor* ImbrexLocal_OpenIndex(int index);
int ImbrexLocal_OpenAll(Imbrexor** grabbers, int max);
int ImbrexLocal_Count();
// Builds a grabber over an open node; NULL leaves the node open.
Imbrexor* ImbrexLocal_FromZetHandle(ZetHandle* node);
// The same, closing the node when it fails.
Imbrexor* UsbGrab_FromHandle(ZetHandle* node);

// Access for the board and preference modules.
int ImbrexLocal_GetFD(Imbrexor* g);
ZetHandle* ImbrexLocal_GetZetHandle(Imbrexor* g);
const char* ImbrexLocal_BusName(uint32_t kind);
char* ImbrexLocal_GetNameAndType(ZetHandle* node, uint32_t* type);
uint32_t ImbrexLocal_GetTypeFlag(ZetHandle* node, uint32_t productType, const char* serial);

// Bulk configuration: setting changes between Start and End are saved once.
void Imbrex_BulkConfigStart(Imbrexor* g);
void Imbrex_BulkConfigEnd(Imbrexor* g);

// ---------------------------------------------------------------------------
// Saved-settings seam. The preference-file code installs these hooks; until
// then every slot is NULL and nothing is applied or saved. The save hooks run
// with the header lock held.
struct UsbGrabSettingsHooks {
    void (*apply)(UsbGrab* g);                                        // after a successful open
    void (*saveParams)(UsbGrab* g, const ioctl_setparams* params);    // a changed parameter set
    void (*saveProperty)(UsbGrab* g, const zet_ioctl_property* prop); // a changed setting property
    void (*completeBulk)(UsbGrab* g);                                 // end of a bulk configuration
};
void UsbGrab_SetSettingsHooks(const UsbGrabSettingsHooks* hooks); // NULL removes them

// ---------------------------------------------------------------------------
// Frame memory and grabbing (also used by tests and benchmarks).
uint32_t UsbGrab_DefaultMemSize(void* context, const zet_rect* crop, int32_t width, int32_t height, uint32_t format);
void* UsbGrab_DefaultMemAlloc(void* context, uint32_t size);
void UsbGrab_DefaultMemFree(void* context, void* buffer);
ioctl_grabframe2* UsbGrab_Frame2(Imbrexor* g, uint32_t format, const zet_rect* crop, ioctl_videomode* mode,
                                 int* result, int retries);
// Released frames kept for reuse now (tests).
int UsbGrab_PoolCount(Imbrexor* g);

// Waits of the streaming thread after a failed grab: with a known mode and
// without one (defaults 200 ms and 500 ms). Tests shorten them.
void UsbGrab_SetRetryWaits(int64_t withModeMs, int64_t noModeMs);
