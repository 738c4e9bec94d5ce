// Local grabber transport: opening and classifying "halcyx%d" nodes, the
// imbrexUsb operation table, frame sizing, the page-aligned default
// allocator with its pool of four released frames, grabbing with retry after
// a mode change, and the paced streaming thread.
#include "grabber/imbrex_usb_internal.h"

#include "common/shared/zetcom_crop.h"
#include "common/shared/zetcom_format.h"
#include "grabber/imbrex_board.h"
#include "records/imbrex_models.h"
#include "platform/devnode/devnode.h"
#include "tobra/s_mem.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Drives a grabber through its local device node, behind the operation table imbrexUsb. Opening
// wraps a node handle in a UsbGrab; the slot functions turn the generic handle back into that
// object with Local and reach the device through Node, which yields nothing once the grabber is
// closed. A grab sizes a buffer from the video mode, takes a frame from the pool or the allocator,
// runs the ioctl, then refreshes or clears the cached mode. The streaming thread repeats this at
// the requested rate and passes results to callbacks. The header lock guards mode, pool, callbacks
// and rate, but is released while streaming grabs and callbacks run. Close must precede Free: the
// first ends the thread, the second closes the node.
std::atomic<const UsbGrabSettingsHooks*> settingsHooks{nullptr};
// Static storage behind settingsHooks: the pointer refers to this copy, so the table a caller
// passes in need not outlive the call.
UsbGrabSettingsHooks installedHooks;
// Milliseconds the streaming thread waits after a failed grab, with and without a known video
// mode. Atomic because the threads read them without a lock.
std::atomic<int64_t> retryWaitWithMode{200};
std::atomic<int64_t> retryWaitNoMode{500};

// The table's address identifies the transport, so a NULL handle or one of another transport gives
// NULL here and the slots do nothing. The cast relies on the header being the first member of
// UsbGrab.
UsbGrab* Local(Imbrexor* g)
{
    return g && g->ops == &imbrexUsb ? reinterpret_cast<UsbGrab*>(g) : nullptr;
}

// Holds the header lock for a scope. The lock is recursive, so a hook or memory callback that runs
// with it held may call back into the grabber on the same thread.
struct GrabLock {
    explicit GrabLock(UsbGrab* u) : cs(&u->header.lock) { CS_Lock(cs); }
    ~GrabLock() { CS_Unlock(cs); }
    GrabLock(const GrabLock&) = delete;
    GrabLock& operator=(const GrabLock&) = delete;
    CritSect* cs;
};

// The node while the grabber is open, else NULL.
ZetHandle* Node(UsbGrab* u)
{
    // The acquire pairs with the release store in UsbGrab_Close. The handle itself stays valid
    // after that store and is closed in UsbGrab_Free, so a caller that fetched it just before a
    // Close can finish its command.
    return u->nodeClosed.load(std::memory_order_acquire) ? nullptr : u->node;
}

// Uses the steady clock, so setting the system time cannot stall or rush the frame schedule.
int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

char* DupString(const char* s)
{
    const size_t n = strlen(s) + 1;
    auto* c = static_cast<char*>(MEM_Alloc(n));
    if (c) memcpy(c, s, n);
    return c;
}

// A format with one of its low five bits set passes at once; the others must match one of the
// listed ids after masking.
bool ValidFormat(uint32_t format)
{
    if (format & 31) return true;
    switch (format & ZetFormat_IdMask) {
    case 0x008: case 0x100: case 0x200: case 0x300: case 0x400: case 0x500: case 0x600:
    case 0x700: case 0x800: case 0x900: case 0xA00: case 0xB00: case 0xC00: case 0xD00:
        return true;
    default:
        return false;
    }
}

bool ModeDiffers(const ioctl_videomode& a, const ioctl_videomode& b)
{
    // Small jitter in the measured refresh rate is not a new mode: 60000 against 59940 counts as
    // the same, 60000 against 59500 as different. The subtraction is done in 64 bits so that it
    // cannot wrap.
    return a.width != b.width || a.height != b.height || std::abs(int64_t(a.vfreq) - int64_t(b.vfreq)) >= 500;
}

// --- wake event --------------------------------------------------------------

void WakeSet(UsbGrab* u)
{
    // The event stays set until WakeReset, so a signal sent before the thread begins to wait is
    // not lost.
    std::lock_guard<std::mutex> l(u->wakeMutex);
    u->wakeSet = true;
    u->wakeCv.notify_all();
}

void WakeReset(UsbGrab* u)
{
    std::lock_guard<std::mutex> l(u->wakeMutex);
    u->wakeSet = false;
}

void WakeWait(UsbGrab* u, int64_t ms)
{
    std::unique_lock<std::mutex> l(u->wakeMutex);
    // Returns at once when the event is already set; the predicate also keeps a spurious wakeup
    // from ending the wait early.
    u->wakeCv.wait_for(l, std::chrono::milliseconds(ms), [&] { return u->wakeSet; });
}

// --- frame memory -----------------------------------------------------------

void UsbGrab_UseDefaultAlloc(UsbGrab* u)
{
    // Only the crop-aware size function is filled in. The context must be the grabber itself,
    // because the default allocator finds the node through it and the default sizing reads the
    // device kind from it.
    u->mem = ImbrexMemCallbacks{UsbGrab_DefaultMemAlloc, nullptr, UsbGrab_DefaultMemSize, UsbGrab_DefaultMemFree,
                                nullptr};
    u->memContext = u;
}

void UsbGrab_FreeFrame(UsbGrabFrame* f)
{
    if (!f) return;
    // The release functions and context come from the frame, not from the grabber, so a frame
    // still goes back to the allocator that made it after SetAlloc has installed another, or after
    // the grabber is gone.
    const ImbrexFreeRec rec{f->freeFn, f->freeSizedFn};
    Imbrex_MemFree(&rec, f->context, f->buffer, f->size);
    MEM_Free(f);
}

void FreePool(UsbGrab* u)
{
    for (auto& slot : u->pool) {
        UsbGrab_FreeFrame(slot);
        slot = nullptr;
    }
}

uint32_t UsbGrab_MemSize(UsbGrab* u, const zet_rect* crop, int32_t width, int32_t height, uint32_t format)
{
    GrabLock l(u);
    // The crop-aware callback wins over the plain one, which is not told about the crop. With
    // neither installed the default sizing applies.
    if (u->mem.sizeCropFn) return u->mem.sizeCropFn(u->memContext, crop, width, height, format);
    if (u->mem.sizeFn) return u->mem.sizeFn(u->memContext, width, height, format);
    return UsbGrab_DefaultMemSize(u, crop, width, height, format);
}

// Returns a frame with a cleared head and a buffer of exactly the given size, or NULL. The caller
// owns it until it goes to ReleaseFrame or UsbGrab_FreeFrame.
UsbGrabFrame* UsbGrab_GetFrame(UsbGrab* u, uint32_t size)
{
    GrabLock l(u);
    UsbGrabFrame* taken = nullptr;
    for (auto& slot : u->pool) {
        if (!slot) continue;
        // Pooled frames of another size are freed during the search, so after a mode change the
        // first request clears out the buffers of the old mode instead of letting them fill the
        // slots.
        if (slot->size != size) {
            UsbGrab_FreeFrame(slot);
            slot = nullptr;
        } else if (!taken) {
            taken = slot;
            slot = nullptr;
        }
    }
    if (taken) {
        // Wipes what the previous grab left in the head. That clears the buffer pointer and length
        // too, so both are restored from the frame's own fields.
        memset(&taken->head, 0, sizeof(taken->head));
        taken->head.buffer = taken->buffer;
        taken->head.buffer_len = taken->size;
        return taken;
    }
    // An allocator without any release function is refused, since its buffers could not be given
    // back.
    if (!u->mem.allocFn || (!u->mem.freeFn && !u->mem.freeSizedFn)) return nullptr;
    auto* f = static_cast<UsbGrabFrame*>(MEM_Alloc0(sizeof(UsbGrabFrame)));
    if (!f) return nullptr;
    f->buffer = u->mem.allocFn(u->memContext, size);
    if (!f->buffer) {
        MEM_Free(f);
        return nullptr;
    }
    f->head.buffer = f->buffer;
    f->head.buffer_len = size;
    f->owner = u;
    // Snapshot of the release functions and context at allocation time; UsbGrab_FreeFrame depends
    // on it.
    f->freeFn = u->mem.freeFn;
    f->freeSizedFn = u->mem.freeSizedFn;
    f->context = u->memContext;
    f->size = size;
    return f;
}

void ReleaseFrame(UsbGrab* u, UsbGrabFrame* f)
{
    {
        GrabLock l(u);
        // Frames are kept for reuse only while the default allocator is installed. With
        // caller-supplied memory, or with the pool full, the frame is freed below, after the lock
        // has been dropped.
        if (u->mem.allocFn == UsbGrab_DefaultMemAlloc) {
            for (auto& slot : u->pool) {
                if (!slot) {
                    slot = f;
                    return;
                }
            }
        }
    }
    UsbGrab_FreeFrame(f);
}

// --- mode cache --------------------------------------------------------------

void GetVM(UsbGrab* u, ioctl_videomode* mode)
{
    {
        GrabLock l(u);
        // A zero width or height means that no mode is cached, and the device is asked.
        if (u->mode.width && u->mode.height) {
            *mode = u->mode;
            return;
        }
    }
    ioctl_videomode m{};
    // Detection runs without the lock so that a slow device does not hold up other threads; only
    // storing the result takes it.
    ZetHandle* node = Node(u);
    if (node && zet_detect_videomode(node, &m)) {
        GrabLock l(u);
        u->mode = m;
        *mode = m;
        return;
    }
    *mode = ioctl_videomode{};
}

// Asks the device even when a mode is cached. On failure it returns 0 and leaves both the cache
// and the caller's mode as they were, so callers that need zeros must pass a zeroed structure.
int DetectVM(UsbGrab* u, ioctl_videomode* mode)
{
    ioctl_videomode m{};
    ZetHandle* node = Node(u);
    if (!node || !zet_detect_videomode(node, &m)) return 0;
    if (mode) *mode = m;
    GrabLock l(u);
    u->mode = m;
    return 1;
}

// NULL clears the cache, which makes the next GetVM ask the device again.
void SetCachedMode(UsbGrab* u, const ioctl_videomode* m)
{
    GrabLock l(u);
    if (m)
        u->mode = *m;
    else
        u->mode = ioctl_videomode{};
}

// --- settings seam --------------------------------------------------------

void NoteChange(UsbGrab* u, const ioctl_setparams* params, const zet_ioctl_property* prop)
{
    GrabLock l(u);
    // Counted inside and outside a bulk section alike; Imbrex_BulkConfigStart zeroes the count
    // when the outermost section opens. Within a section nothing is saved one by one, as the
    // completion hook covers the changes at its end.
    u->bulkChanges++;
    if (u->bulkDepth != 0) return;
    const UsbGrabSettingsHooks* h = settingsHooks.load(std::memory_order_acquire);
    if (!h) return;
    if (params && h->saveParams) h->saveParams(&u->header, params);
    if (prop && h->saveProperty) h->saveProperty(&u->header, prop);
}

// Both callers hold the header lock, so the hook runs with it held.
void UsbGrab_CompleteBulkConfig(UsbGrab* u)
{
    const UsbGrabSettingsHooks* h = settingsHooks.load(std::memory_order_acquire);
    if (h && h->completeBulk) h->completeBulk(&u->header);
}

// --- slots --------------------------------------------------------------------

void UsbGrab_SetAlloc(Imbrexor* g, const ImbrexMemCallbacks* callbacks, void* context)
{
    UsbGrab* u = Local(g);
    if (!u) return;
    GrabLock l(u);
    // Pooled buffers belong to the previous allocator and must not be handed out as the new one's.
    // Frames still with the caller are unaffected, since they carry their own release.
    FreePool(u);
    if (callbacks) {
        u->mem = *callbacks;
        u->memContext = context;
    } else {
        UsbGrab_UseDefaultAlloc(u);
    }
}

Imbrexor* UsbGrab_Dup(Imbrexor* g)
{
    UsbGrab* u = Local(g);
    if (!u || !Node(u)) return nullptr;
    // Reopened by node name: the inputs of one board share a serial number.
    char path[40];
    snprintf(path, sizeof(path), "/dev/%s", u->node->name);
    ZetHandle* node = zet_open_driver_device(path);
    // UsbGrab_FromHandle closes the node when it fails, so nothing is left to clean up here.
    Imbrexor* dup = node ? UsbGrab_FromHandle(node) : nullptr;
    // A name that fills the handle's field may have been cut from a longer
    // one: the node it names must at least be the same device.
    if (dup && strlen(u->node->name) == sizeof(u->node->name) - 1 && strcmp(dup->serial, g->serial) != 0) {
        Imbrex_Close(dup);
        return nullptr;
    }
    return dup;
}

ImbrexBoard* UsbGrab_Board(Imbrexor* g)
{
    UsbGrab* u = Local(g);
    if (!u || !Node(u)) return nullptr;
    char name[256] = {};
    if (!zet_get_property(Node(u), ZetKey_BoardName, name)) return nullptr;
    return ImbrexBoard_OpenDev(name);
}

int UsbGrab_Alive(Imbrexor* g)
{
    UsbGrab* u = Local(g);
    if (!u || !Node(u)) return 0;
    uint16_t id = 0;
    // The value read is discarded; a successful read is the proof that the device still answers.
    return zet_get_property(Node(u), ZetKey_ProductId, &id) ? 1 : 0;
}

const char* UsbGrab_GetProductName(Imbrexor* g)
{
    UsbGrab* u = Local(g);
    return u ? u->productName : nullptr;
}

const char* UsbGrab_GetLocation(Imbrexor* g)
{
    UsbGrab* u = Local(g);
    return u ? u->location : nullptr;
}

uint32_t UsbGrab_GetProductId(Imbrexor* g)
{
    UsbGrab* u = Local(g);
    return u ? u->productType : 0;
}

void UsbGrab_GetVM(Imbrexor* g, ioctl_videomode* mode)
{
    UsbGrab* u = Local(g);
    if (!mode) return;
    if (!u) {
        *mode = ioctl_videomode{};
        return;
    }
    GetVM(u, mode);
}

int UsbGrab_DetectVM(Imbrexor* g, ioctl_videomode* mode)
{
    UsbGrab* u = Local(g);
    return u ? DetectVM(u, mode) : 0;
}

int UsbGrab_GetGP(Imbrexor* g, ioctl_setparams* params, zet_adjustment_range* range)
{
    UsbGrab* u = Local(g);
    if (!u || !params) return 0;
    ZetHandle* node = Node(u);
    if (!zet_get_grabparams(node, params)) return 0;
    // The range is optional in both senses: failing to read it zeroes it but does not fail the
    // call, because the parameters themselves were obtained.
    if (range) {
        zet_adjustment_range r{};
        if (zet_get_property(node, ZetKey_AdjustmentsRange, &r))
            *range = r;
        else
            *range = zet_adjustment_range{};
    }
    return 1;
}

int UsbGrab_SetGP(Imbrexor* g, const ioctl_setparams* params)
{
    UsbGrab* u = Local(g);
    if (!u || !params) return 0;
    if (!zet_set_grabparams(Node(u), params)) return 0;
    NoteChange(u, params, nullptr);
    return 1;
}

int UsbGrab_GetProp(Imbrexor* g, zet_ioctl_property* prop)
{
    UsbGrab* u = Local(g);
    if (!u || !prop) return 0;
    return zet_ioctl(Node(u), HALCYX_IOC_GET_PROPERTY, prop, sizeof(*prop));
}

int UsbGrab_SetProp(Imbrexor* g, const zet_ioctl_property* prop)
{
    UsbGrab* u = Local(g);
    if (!u || !prop) return 0;
    // The ioctl takes a writable record, so it works on a copy and the caller's constant one stays
    // unchanged.
    zet_ioctl_property copy = *prop;
    if (!zet_ioctl(Node(u), HALCYX_IOC_SET_PROPERTY, &copy, sizeof(copy))) return 0;
    // Only these properties are passed on to be saved or counted as a bulk change. Any other id is
    // still set on the device and reported as a success.
    switch (prop->id) {
    case ZetKey_TuneInterval: case ZetKey_DigitalModeDetect: case ZetKey_NoiseFilter:
    case ZetKey_HSyncThreshold: case ZetKey_VSyncThreshold: case ZetKey_VideoFormat:
        NoteChange(u, nullptr, prop);
        break;
    default:
        break;
    }
    return 1;
}

int UsbGrab_SetModes(Imbrexor* g, const ImbrexVgaModes* modes)
{
    UsbGrab* u = Local(g);
    if (!u || !modes) return 0;
    return Imbrex_SetModes(g, modes);
}

int UsbGrab_SendPS2(Imbrexor* g, const ioctl_sendps2* data)
{
    UsbGrab* u = Local(g);
    if (!u || !data) return 0;
    ioctl_sendps2 copy = *data;
    return zet_ioctl(Node(u), HALCYX_IOC_SENDPS2, &copy, sizeof(copy));
}

int UsbGrab_SetMaxFps(Imbrexor* g, double fps)
{
    UsbGrab* u = Local(g);
    if (!u) return 0;
    // The event is signalled under the lock, so the streaming thread, which
    // resets it under the lock before it paces a frame, never sees a stale one.
    GrabLock l(u);
    // A rate of zero or less turns pacing off in the thread. Setting the rate already in use
    // disturbs nothing, so the schedule is not restarted.
    if (fps != u->maxFps) {
        u->maxFps = fps;
        u->rateChanged = 1;
        WakeSet(u);
    }
    return 1;
}

void UsbGrab_Thread(UsbGrab* u);

int UsbGrab_StartStream(Imbrexor* g, uint32_t format, const zet_rect* crop)
{
    UsbGrab* u = Local(g);
    if (!u || !Node(u)) return 0;
    // A Stop that is still waiting for an earlier thread finishes first. The
    // mutex is not held past this point: a callback of the new thread may
    // drop the last reference and free the grabber before we return.
    { std::lock_guard<std::mutex> stopping(u->stopMutex); }
    GrabLock l(u);
    // One thread per grabber: a second start fails until Stop has removed the first.
    if (u->thread) return 0;
    WakeReset(u);
    u->rateChanged = 0;
    u->stopRequested = false;
    u->streamFormat = format;
    // A missing crop becomes an empty rectangle, which UsbGrab_Frame2 treats as the whole picture.
    u->streamCrop = crop ? *crop : zet_rect{};
    try {
        u->thread = new std::thread(UsbGrab_Thread, u);
    } catch (...) {
        u->thread = nullptr;
        return 0;
    }
    // The lock is held from before the thread starts until its id is stored. The thread's first
    // step, GetVM, needs the same lock, so no callback can run before Stop is able to recognise
    // the streaming thread.
    u->streamId = u->thread->get_id();
    return 1;
}

void UsbGrab_SetVideoCB(Imbrexor* g, const ImbrexVideoCB* callbacks, void* context)
{
    UsbGrab* u = Local(g);
    if (!u) return;
    // The thread copies the callbacks under this lock before each grab. A change therefore applies
    // from the next grab on, and the one in progress may still report to the old callbacks.
    GrabLock l(u);
    if (callbacks) {
        u->video = *callbacks;
        u->videoContext = context;
    } else {
        u->video = ImbrexVideoCB{};
        u->videoContext = nullptr;
    }
}

void UsbGrab_Stop(Imbrexor* g)
{
    UsbGrab* u = Local(g);
    if (!u) return;
    // Every Stop returns only once the thread has ended, so a Close racing a
    // Stop never frees what the thread still uses. The thread object is
    // joined under stopMutex and replaced under both locks.
    {
        GrabLock l(u);
        if (!u->thread) return;
        if (u->streamId == std::this_thread::get_id()) {
            if (u->stopRequested) return; // another thread is joining it
            // On the streaming thread itself (last reference dropped in a
            // callback): it leaves by itself and must not wait for itself.
            u->stopRequested = true;
            u->thread->detach();
            delete u->thread;
            u->thread = nullptr;
            return;
        }
    }
    // Taken with the header lock released, because the thread being joined needs that lock to
    // finish. A second Stop waits here for the first.
    std::lock_guard<std::mutex> stopping(u->stopMutex);
    std::thread* t;
    {
        GrabLock l(u);
        // Read again, since another Stop may have removed the thread while this one waited for the
        // mutex.
        t = u->thread;
        if (!t) return;
        u->stopRequested = true;
        u->rateChanged = 0;
    }
    // Signalled after stopRequested is set, so a thread woken from its pacing or retry wait sees
    // the request at its next check instead of waiting again.
    WakeSet(u);
    t->join();
    GrabLock l(u);
    delete t;
    u->thread = nullptr;
}

ioctl_grabframe2* UsbGrab_Frame(Imbrexor* g, uint32_t format, const zet_rect* crop)
{
    UsbGrab* u = Local(g);
    if (!u || !Node(u)) return nullptr;
    // Two retries mean at most three grabs when the mode keeps changing.
    return UsbGrab_Frame2(g, format, crop, nullptr, nullptr, 2);
}

ioctl_grabframe2* UsbGrab_Frame_Ext(Imbrexor* g, uint32_t format, const zet_rect* source, const zet_rect* target,
                                    int32_t width, int32_t height, uint64_t* timestamp)
{
    UsbGrab* u = Local(g);
    if (!u || !Node(u) || !ValidFormat(format)) return nullptr;
    ioctl_videomode mode{};
    // The mode is looked up only when a dimension has to be derived, so a fully specified request
    // needs no detection.
    if (width <= 0 || height <= 0) GetVM(u, &mode);
    if (width <= 0)
        width = target && target->width > 0 ? target->x + target->width
                : source && source->width > 0 ? source->width : mode.width;
    if (height <= 0)
        height = target && target->height > 0 ? target->y + target->height
                 : source && source->height > 0 ? source->height : mode.height;
    // No crop is passed: the buffer has to hold the whole output picture, of which the target may
    // be only a part.
    const uint32_t size = UsbGrab_MemSize(u, nullptr, width, height, format);
    if (!size) return nullptr;
    UsbGrabFrame* f = UsbGrab_GetFrame(u, size);
    if (!f) return nullptr;
    ioctl_grabframe3 rec{};
    rec.buffer = f->head.buffer;
    rec.buffer_len = f->head.buffer_len;
    rec.width = width;
    rec.height = height;
    rec.format = format;
    if (source) rec.source = *source;
    if (target) rec.target = *target;
    rec.timestamp = ~uint64_t(0);
    const int ok = zet_ioctl(Node(u), HALCYX_IOC_GRABFRAME3, &rec, sizeof(rec));
    f->head.format = format;
    f->head.crop = rec.source;
    f->head.mode = rec.mode;
    f->head.image_len = rec.image_len;
    f->head.result = ok ? rec.result : ZET_FRAME_ERROR;
    if (ok && rec.result == ZET_FRAME_OK) {
        // A good frame tells the current mode for free, while a failure below clears the cache so
        // that the next call asks the device. There is no retry after a mode change on this path.
        SetCachedMode(u, &rec.mode);
        if (timestamp) *timestamp = rec.timestamp;
        return &f->head;
    }
    ReleaseFrame(u, f);
    SetCachedMode(u, nullptr);
    return nullptr;
}

void UsbGrab_Release(Imbrexor* g, ioctl_grabframe2* frame)
{
    UsbGrab* u = Local(g);
    if (!u || !frame) return;
    // The pointer handed out is the address of the frame's head, so casting back relies on head
    // being the first member of UsbGrabFrame.
    ReleaseFrame(u, reinterpret_cast<UsbGrabFrame*>(frame));
}

void UsbGrab_Close(Imbrexor* g)
{
    UsbGrab* u = Local(g);
    if (!u) return;
    // The thread has to end before anything else is closed. A bulk section left open is then
    // completed at whatever depth it stands, while the node is still reachable for the hook.
    UsbGrab_Stop(g);
    bool complete = false;
    {
        GrabLock l(u);
        if (u->bulkDepth != 0) {
            u->bulkDepth = 0;
            complete = true;
        }
        if (complete) UsbGrab_CompleteBulkConfig(u);
    }
    // The descriptor stays open until the grabber is freed: another thread
    // may still be inside a command on it.
    u->nodeClosed.store(true, std::memory_order_release);
}

// Frees all but the node, so that a failed open can use it and leave the node to its caller;
// UsbGrab_Free closes the node beforehand.
void Destroy(UsbGrab* u)
{
    if (u->thread) {
        // Never reached through the table (Close stops first); kept safe.
        u->stopRequested = true;
        WakeSet(u);
        if (u->streamId == std::this_thread::get_id())
            u->thread->detach();
        else
            u->thread->join();
        delete u->thread;
        u->thread = nullptr;
    }
    FreePool(u);
    MEM_Free(u->productName);
    Imbrex_CommonDestroy(&u->header);
    // The object was built by placement new in zero-filled memory from MEM_Alloc0, so it needs an
    // explicit destructor call and then MEM_Free rather than delete.
    u->~UsbGrab();
    MEM_Free(u);
}

void UsbGrab_Free(Imbrexor* g)
{
    UsbGrab* u = Local(g);
    if (!u) return;
    FreePool(u);  // while the node is open: the loans of its buffers end on it
    ZetHandle* node = u->node;
    u->node = nullptr;
    zet_close_driver(node);
    Destroy(u);
}

// --- streaming thread ------------------------------------------------------

// Calls a callback without the header lock; false when the grabber went
// away inside it (the thread must leave at once).
template <class Fn> bool Callback(UsbGrab* u, Fn fn)
{
    Imbrex_CallbackEnter(&u->header);
    fn();
    return Imbrex_CallbackLeave(&u->header);
}

void UsbGrab_Thread(UsbGrab* u)
{
    Imbrexor* g = &u->header;
    int64_t t0 = NowMs();
    int64_t count = 0;
    ioctl_videomode last{};
    // The starting mode is reported even when it is all zeros, which tells the callback that there
    // is no signal yet.
    GetVM(u, &last);
    double fpsInUse;
    CS_Lock(&g->lock);
    fpsInUse = u->maxFps;
    if (!u->stopRequested && u->video.modeChanged) {
        // The callback and its context are copied under the lock as a pair, since SetVideoCB may
        // replace both once it is released.
        auto cb = u->video.modeChanged;
        void* ctx = u->videoContext;
        CS_Unlock(&g->lock);
        if (!Callback(u, [&] { cb(ctx, &last); })) return;
        CS_Lock(&g->lock);
    }
    // Each pass begins with the lock held and gives it up to wait, grab and run callbacks. The
    // early returns do not hold it: by then the grabber, lock included, is gone.
    while (!u->stopRequested) {
        // A rate change signalled the event while no wait was running: left
        // set, it would end the next pacing wait at once (an early frame).
        u->rateChanged = 0;
        WakeReset(u);
        // A new rate restarts the schedule; frames counted at the old rate would otherwise shift
        // the due times.
        if (u->maxFps != fpsInUse) {
            fpsInUse = u->maxFps;
            t0 = NowMs();
            count = 0;
        }
        if (fpsInUse > 0) {
            // Due times are computed from the start of the schedule rather than from the previous
            // frame, so rounding does not add up: at 30 frames per second frames fall due at 0,
            // 33, 66 and 100 ms. A late frame is grabbed at once.
            const int64_t due = t0 + int64_t(double(count) * 1000.0 / fpsInUse);
            const int64_t now = NowMs();
            if (due > now) {
                CS_Unlock(&g->lock);
                WakeWait(u, due - now);
                WakeReset(u);
                CS_Lock(&g->lock);
                if (u->rateChanged || u->stopRequested) continue;
            }
        }
        if (u->stopRequested) break;
        // The callbacks, format and crop are copied so that the grab and the callbacks can run
        // unlocked on one consistent set.
        const ImbrexVideoCB cbs = u->video;
        void* ctx = u->videoContext;
        const uint32_t format = u->streamFormat;
        const zet_rect crop = u->streamCrop;
        CS_Unlock(&g->lock);

        ioctl_videomode mode{};
        int result = 0;
        ioctl_grabframe2* frame = UsbGrab_Frame2(g, format, &crop, &mode, &result, 3);
        if (frame) {
            if (ModeDiffers(frame->mode, last)) {
                // Frames are not counted while there is no signal. Without a restart, ten seconds
                // of that at 25 frames per second would leave 250 frames overdue, to be grabbed in
                // one unpaced burst.
                if (last.width == 0 || last.height == 0) {
                    t0 = NowMs();
                    count = 0;
                }
                last = frame->mode;
                if (cbs.modeChanged && !Callback(u, [&] { cbs.modeChanged(ctx, &last); })) return;
            }
            count++;
            // A nonzero result means that the callback keeps the frame and must give it back later
            // through Release.
            int kept = 0;
            if (cbs.frame) {
                if (!Callback(u, [&] { kept = cbs.frame(ctx, frame); })) {
                    // The grabber is gone; the frame carries its own release.
                    if (!kept) UsbGrab_FreeFrame(reinterpret_cast<UsbGrabFrame*>(frame));
                    return;
                }
            }
            if (!kept) ReleaseFrame(u, reinterpret_cast<UsbGrabFrame*>(frame));
        } else {
            // A missing signal is not reported as an error; it shows up below as a mode change to
            // zeros.
            if (cbs.error && result != ZET_FRAME_NO_SIGNAL) {
                const int code = result ? result : ZET_FRAME_ERROR;
                if (!Callback(u, [&] { cbs.error(ctx, code); })) return;
            }
            ioctl_videomode now{};
            // When detection fails, now stays zero, so losing the signal differs from the last
            // mode and is reported once.
            DetectVM(u, &now);
            if (ModeDiffers(now, last)) {
                if (last.width == 0 || last.height == 0) {
                    t0 = NowMs();
                    count = 0;
                }
                last = now;
                if (cbs.modeChanged && !Callback(u, [&] { cbs.modeChanged(ctx, &last); })) return;
            }
            // Stop or a new rate ends this wait early through the wake event.
            WakeWait(u, last.width && last.height ? retryWaitWithMode.load() : retryWaitNoMode.load());
            WakeReset(u);
        }
        CS_Lock(&g->lock);
    }
    CS_Unlock(&g->lock);
}

// The multiple must not be zero: 4097 rounded to 4096 gives 8192.
uint32_t RoundUp(uint32_t v, uint32_t a)
{
    return (v + a - 1) / a * a;
}

} // namespace

// The order must follow the slots of ImbrexOps. The two NULL entries, Equal and Start, select the
// defaults: grabber ids are compared, and starting succeeds. Local compares handles against this
// table's address.
const ImbrexOps imbrexUsb = {
    UsbGrab_SetAlloc,   UsbGrab_Dup,         UsbGrab_Board,       UsbGrab_Alive,   nullptr,
    UsbGrab_GetProductName, UsbGrab_GetLocation, UsbGrab_GetProductId, UsbGrab_GetVM, UsbGrab_DetectVM,
    UsbGrab_GetGP,      UsbGrab_SetGP,       UsbGrab_GetProp,     UsbGrab_SetProp, Imbrex_GetModes,
    UsbGrab_SetModes,   UsbGrab_SendPS2,     UsbGrab_SetMaxFps,   nullptr,         UsbGrab_StartStream,
    UsbGrab_SetVideoCB, UsbGrab_Stop,        UsbGrab_Frame,       UsbGrab_Frame_Ext, UsbGrab_Release,
    UsbGrab_Close,      UsbGrab_Free,
};

// ---------------------------------------------------------------------------
// Sizing and default buffers

uint32_t UsbGrab_DefaultMemSize(void* context, const zet_rect* crop, int32_t width, int32_t height, uint32_t format)
{
    auto* u = static_cast<UsbGrab*>(context);
    const uint32_t id = format & ZetFormat_IdMask;
    const bool compressed = zetcom_format_is_compressed(format);
    zet_rect r{0, 0, width, height};
    if (crop && crop->width > 0 && crop->height > 0) {
        if (zetcom_format_scale(format) != 0 && !compressed) {
            // The driver scales the picture to the crop's size.
            r = {0, 0, crop->width, crop->height};
        } else {
            r = *crop;
            // Adjusts a copy of the crop to the picture and the format; a crop that cannot be made
            // to fit gives size 0, which callers treat as failure.
            if (!zetcom_crop_normalize_rect(&r, width, height, format)) return 0;
        }
    }
    if (r.width <= 0 || r.height <= 0) return 0;
    // Without a context, or with a handle of another transport, the buffer is sized as for a USB
    // device, with no extra alignment.
    const uint32_t kind = u && u->header.ops == &imbrexUsb ? (u->header.kindFlags & ZET_KIND_MASK) : ZET_KIND_USB;
    uint64_t size;
    if (id == 0x600 || id == 0x700 || id == 0x900 || id == 0xD00) {
        const uint64_t n = uint64_t(r.width) * uint64_t(r.height);
        // Worst-case estimate in whole blocks, each counted as 1028 bytes for 1024 of data. For
        // 1920x1080, 2073600 pixels give 9525600 bytes, hence 9303 blocks and a buffer of 9563548
        // bytes.
        const uint64_t blocks = (n * 9 / 2 + n * 3 / 32 + 1023) / 1024;
        size = blocks * 1028 + 64;
    } else {
        const int32_t bits = zetcom_format_bpp(format);
        if (bits <= 0) return 0;
        if (kind == ZET_KIND_BUILTIN && bits >= 8) {
            // Built-in devices get height rounded up to 32 and width to 32 or 16 depending on
            // depth. At 16 bits per pixel, 1920x1080 becomes 1920x1088, or 4177920 bytes instead
            // of 4147200.
            const uint64_t h = (uint64_t(r.height) + 31) / 32 * 32;
            const uint64_t align = bits < 16 ? 32 : 16;
            const uint64_t w = (uint64_t(r.width) + align - 1) / align * align;
            size = h * w * uint64_t(bits) / 8;
        } else {
            size = uint64_t(r.width) * uint64_t(bits) * uint64_t(r.height) / 8;
        }
    }
    // Oversize requests are refused rather than wrapped.
    if (size == 0 || size > uint64_t(ZETCOM_MAX_FRAME_BYTES)) return 0;
    // Sizes for PCI devices are whole 4096-byte pages: 4147200 bytes become 4149248.
    if (kind == ZET_KIND_PCI) size = RoundUp(uint32_t(size), 4096);
    return uint32_t(size);
}

// Frames live in shared memory lent to the grabber's node once: the server
// writes each frame straight into it (no copy between the processes).
// Ordinary memory when the node cannot take it.
void* UsbGrab_DefaultMemAlloc(void* context, uint32_t size)
{
    auto* u = static_cast<UsbGrab*>(context);
    ZetHandle* node = u ? Node(u) : nullptr;
    if (node && size > 0)
        if (void* shared = DevNode_AllocShared(node->fd, size)) return shared;
    void* p = nullptr;
    // A size of zero still asks for one byte, so that success gives a real pointer that can be
    // freed.
    if (posix_memalign(&p, 4096, size ? size : 1) != 0) return nullptr;
    return p;
}

void UsbGrab_DefaultMemFree(void* context, void* buffer)
{
    (void)context;
    // Tells the two kinds of memory apart by the address alone. As the context is not used, a
    // frame can be released after its grabber has gone.
    if (!DevNode_FreeShared(buffer)) free(buffer);
}

bool ImbrexLocal_LendBuffer(Imbrexor* g, int memfd, const void* address, uint64_t length)
{
    UsbGrab* u = Local(g);
    ZetHandle* node = u ? Node(u) : nullptr;
    return node && DevNode_RegisterBuffer(node->fd, memfd, address, length) == 0;
}

void ImbrexLocal_EndLoan(Imbrexor* g, const void* address)
{
    UsbGrab* u = Local(g);
    if (ZetHandle* node = u ? Node(u) : nullptr) DevNode_UnregisterBuffer(node->fd, address);
}

int UsbGrab_PoolCount(Imbrexor* g)
{
    UsbGrab* u = Local(g);
    if (!u) return 0;
    GrabLock l(u);
    int n = 0;
    for (auto* f : u->pool) n += f != nullptr;
    return n;
}

void UsbGrab_SetRetryWaits(int64_t withModeMs, int64_t noModeMs)
{
    // Shared by all local grabbers in the process; a running thread picks the new values up at its
    // next failed grab.
    retryWaitWithMode = withModeMs;
    retryWaitNoMode = noModeMs;
}

void UsbGrab_SetSettingsHooks(const UsbGrabSettingsHooks* hooks)
{
    if (hooks) {
        installedHooks = *hooks;
        // Published after the copy is filled in; the release store pairs with the acquire loads
        // where the hooks are used. NULL switches the hooks off.
        settingsHooks.store(&installedHooks, std::memory_order_release);
    } else {
        settingsHooks.store(nullptr, std::memory_order_release);
    }
}

// ---------------------------------------------------------------------------
// Grabbing

ioctl_grabframe2* UsbGrab_Frame2(Imbrexor* g, uint32_t format, const zet_rect* crop, ioctl_videomode* modeOut,
                                 int* resultOut, int retries)
{
    UsbGrab* u = Local(g);
    int result = ZET_FRAME_ERROR;
    auto fail = [&](int r) -> ioctl_grabframe2* {
        if (resultOut) *resultOut = r;
        return nullptr;
    };
    if (!u) return fail(ZET_FRAME_ERROR);
    if (!ValidFormat(format)) return fail(ZET_FRAME_ERROR);
    for (;;) {
        // An empty crop counts as none. With a crop, the cached mode gives the picture size
        // without asking the device, and if nothing is cached the crop's own size stands in for
        // it.
        const bool hasCrop = crop && crop->width > 0 && crop->height > 0;
        int32_t width, height;
        if (hasCrop) {
            GrabLock l(u);
            if (u->mode.width && u->mode.height) {
                width = u->mode.width;
                height = u->mode.height;
            } else {
                width = crop->width;
                height = crop->height;
            }
        } else {
            ioctl_videomode m{};
            GetVM(u, &m);
            if (modeOut) *modeOut = m;
            width = m.width;
            height = m.height;
            // Without a crop there is nothing to size the buffer from when no mode is known, so
            // the call ends before allocating.
            if (!width || !height) return fail(ZET_FRAME_NO_SIGNAL);
        }
        const uint32_t size = UsbGrab_MemSize(u, hasCrop ? crop : nullptr, width, height, format);
        if (!size) return fail(ZET_FRAME_ERROR);
        UsbGrabFrame* f = UsbGrab_GetFrame(u, size);
        if (!f) return fail(ZET_FRAME_NO_MEMORY);
        f->head.format = format;
        if (hasCrop) f->head.crop = *crop;
        f->head.result = ZET_FRAME_ERROR;
        ZetHandle* node = Node(u);
        const int ok = node ? zet_ioctl(node, HALCYX_IOC_GRABFRAME2, &f->head, sizeof(f->head)) : 0;
        // The command, its result and a nonempty image must all agree before the frame goes to the
        // caller, who then owns it.
        if (ok && f->head.result == ZET_FRAME_OK && f->head.image_len != 0) {
            SetCachedMode(u, &f->head.mode);
            if (modeOut) *modeOut = f->head.mode;
            if (resultOut) *resultOut = ZET_FRAME_OK;
            return &f->head;
        }
        result = ok && f->head.result != 0 ? f->head.result : ZET_FRAME_ERROR;
        if (ok && f->head.result != 0 && modeOut) *modeOut = f->head.mode;
        // Given back before a retry, because the new mode may need a buffer of another size.
        ReleaseFrame(u, f);
        if (result == ZET_FRAME_MODE_CHANGED && retries >= 1) {
            ioctl_videomode m{};
            // DetectVM also refreshes the cached mode, so the next pass sizes its buffer for the
            // new picture.
            if (!DetectVM(u, &m) || !m.width || !m.height) return fail(ZET_FRAME_NO_SIGNAL);
            if (modeOut) *modeOut = m;
            retries--;
            continue;
        }
        // Forgets the mode after a final failure, so that the next grab without a crop detects it
        // afresh instead of relying on a stale size.
        SetCachedMode(u, nullptr);
        return fail(result);
    }
}

// ---------------------------------------------------------------------------
// Opening

const char* ImbrexLocal_BusName(uint32_t kind)
{
    // Returns constant strings, so the location kept in the grabber is not freed.
    switch (kind & ZET_KIND_MASK) {
    case ZET_KIND_USB: return "USB";
    case ZET_KIND_PCI: return "PCI";
    default: return "Built-in";
    }
}

char* ImbrexLocal_GetNameAndType(ZetHandle* node, uint32_t* type)
{
    if (!node) return nullptr;
    const uint32_t t = uint32_t(zet_get_product_type(node));
    if (type) *type = t;
    char name[256] = {};
    // Falls back on the model table when the device gives no name or an empty one. The result is a
    // heap copy the caller must free, or NULL when memory runs out; the type is stored in either
    // case.
    if (zet_get_property(node, ZetKey_ProductName, name) && name[0]) return DupString(name);
    return DupString(ImbrexModel_Name(t));
}

uint32_t ImbrexLocal_GetTypeFlag(ZetHandle* node, uint32_t productType, const char* serial)
{
    int32_t bus = 0;
    // The bus reported by the device decides. Only when it cannot be read are product type and
    // serial prefix used, and anything they do not match counts as USB.
    if (node && zet_get_property(node, ZetKey_BusType, &bus))
        return bus == 1 ? ZET_KIND_USB : bus == 2 ? ZET_KIND_PCI : ZET_KIND_BUILTIN;
    if (!serial) serial = "";
    if (productType == 19 || strncmp(serial, "Jup", 3) == 0) return ZET_KIND_PCI;
    if (productType == 18 || productType == 20 || strncmp(serial, "VGA", 3) == 0 || strncmp(serial, "VID", 3) == 0)
        return ZET_KIND_BUILTIN;
    return ZET_KIND_USB;
}

// The grabber takes over the node only on success; on NULL it still belongs to the caller.
Imbrexor* ImbrexLocal_FromZetHandle(ZetHandle* node)
{
    if (!node) return nullptr;
    void* mem = MEM_Alloc0(sizeof(UsbGrab));
    if (!mem) return nullptr;
    auto* u = new (mem) UsbGrab;
    // The zero-fill of the record stands (std types' constructors above
    // set only their own members).
    if (!Imbrex_CommonInit(&u->header)) {
        u->~UsbGrab();
        MEM_Free(mem);
        return nullptr;
    }
    UsbGrab_UseDefaultAlloc(u);
    u->header.ops = &imbrexUsb;
    u->productName = ImbrexLocal_GetNameAndType(node, &u->productType);
    char serial[32] = {};
    zet_getsn(node, serial, sizeof(serial));
    if (!u->productName || !serial[0]) {
        Destroy(u); // leaves the node to the caller
        return nullptr;
    }
    snprintf(u->header.serial, sizeof(u->header.serial), "%s", serial);
    u->header.kindFlags = ImbrexLocal_GetTypeFlag(node, u->productType, serial);
    u->location = ImbrexLocal_BusName(u->header.kindFlags);
    // Stored after the last step that can fail, which is how a failed open leaves the node to the
    // caller.
    u->node = node;
    const UsbGrabSettingsHooks* h = settingsHooks.load(std::memory_order_acquire);
    // Runs last, so the hook receives a complete grabber whose node can already take settings.
    if (h && h->apply) h->apply(&u->header);
    return &u->header;
}

// Takes over the node in either case, closing it when no grabber can be made, so the open
// functions below need no cleanup.
Imbrexor* UsbGrab_FromHandle(ZetHandle* node)
{
    Imbrexor* g = ImbrexLocal_FromZetHandle(node);
    if (!g) zet_close_driver(node);
    return g;
}

Imbrexor* ImbrexLocal_Open()
{
    ZetHandle* node = zet_open_driver();
    return node ? UsbGrab_FromHandle(node) : nullptr;
}

Imbrexor* ImbrexLocal_OpenSN(const char* grabberId)
{
    if (!grabberId || !grabberId[0]) return nullptr;
    ZetHandle* node = zet_open_driver_sn(grabberId);
    return node ? UsbGrab_FromHandle(node) : nullptr;
}

Imbrexor* ImbrexLocal_OpenIndex(int index)
{
    ZetHandle* node = zet_open_driver_idx(index);
    return node ? UsbGrab_FromHandle(node) : nullptr;
}

int ImbrexLocal_OpenAll(Imbrexor** grabbers, int max)
{
    if (!grabbers || max < 1) return 0;
    int n = 0;
    // Tries indexes from the highest down and stores the handles without gaps, so a position in
    // the array is not a device index. The caller must close each one; entries past the returned
    // count are not written.
    for (int i = ZET_MAX_DEVICES - 1; i >= 0 && n < max; i--) {
        Imbrexor* g = ImbrexLocal_OpenIndex(i);
        if (g) grabbers[n++] = g;
    }
    return n;
}

int ImbrexLocal_Count()
{
    return zet_open_all_devices(nullptr, ZET_MAX_DEVICES);
}

int ImbrexLocal_GetFD(Imbrexor* g)
{
    UsbGrab* u = Local(g);
    // Reads the node directly, so the descriptor remains available after Close until the grabber
    // is freed, whereas ImbrexLocal_GetZetHandle gives NULL from Close on.
    return u && u->node ? zet_get_fd(u->node) : -1;
}

ZetHandle* ImbrexLocal_GetZetHandle(Imbrexor* g)
{
    UsbGrab* u = Local(g);
    return u ? Node(u) : nullptr;
}

void Imbrex_BulkConfigStart(Imbrexor* g)
{
    UsbGrab* u = Local(g);
    if (!u) return;
    GrabLock l(u);
    // Sections nest, and only the outermost start clears the count, so changes made before an
    // inner section still count.
    if (u->bulkDepth == 0) u->bulkChanges = 0;
    u->bulkDepth++;
}

void Imbrex_BulkConfigEnd(Imbrexor* g)
{
    UsbGrab* u = Local(g);
    if (!u) return;
    GrabLock l(u);
    // An End without a matching Start is ignored, which also covers one that arrives after Close
    // has reset the depth.
    if (u->bulkDepth == 0) return;
    u->bulkDepth--;
    // Only the outermost End runs the hook, and only if something changed: after two Starts and
    // one change, the first End does nothing and the second completes the section.
    if (u->bulkDepth == 0 && u->bulkChanges >= 1) UsbGrab_CompleteBulkConfig(u);
}
