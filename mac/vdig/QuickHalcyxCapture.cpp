// QuickTime digitizer capture path: the capture thread of a capturing
// instance, the reference-counted frames it hands to the host without a
// copy, the pacing of hand-outs at the host's frame rate, and the no-signal
// picture (a colour, or a picture file drawn to the frame's size).
#include "mac/vdig/QuickHalcyxInternal.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/shared/zetcom_convert.h"
#include "common/shared/zetcom_crop.h"
#include "common/shared/zetcom_format.h"
#include "common/shared/zetcom_scale.h"
#include "mac/common/Picture/ZetNoSignalPicture.h"
#include "platform/imageio/imageio.h"
#include "tobra/s_mem.h"

namespace {

constexpr int64_t kRedetectInterval = 10000;  // ms between detections while frames arrive
constexpr int64_t kEarlyMs = 10;              // a hand-out may come this much before its time
constexpr int64_t kStaleRingMs = 60000;       // a ring this old no longer paces

bool QuarterTurn(const QHG* g)
{
    return g->params.rotationMode == 1 || g->params.rotationMode == 2;
}

// The size of the pictures the host receives: the capture rectangle, turned
// for quarter turns (the grabber crops, then turns).
void OutputSize(const QHG* g, int32_t* w, int32_t* h)
{
    *w = g->captureRect.width;
    *h = g->captureRect.height;
    if (QuarterTurn(g)) std::swap(*w, *h);
}

uint32_t PictureBytes(const QHG* g)
{
    int32_t w, h;
    OutputSize(g, &w, &h);
    return zetcom_format_bytes(g->format->grabFormat, w, h);
}

// Only the last slot holds it and its buffer takes the picture.
bool Writable(const QHG* g, const ZetFrame* f)
{
    const uint32_t bytes = PictureBytes(g);
    return f->refCount.load(std::memory_order_acquire) == 1 && bytes > 0 && f->frame->buffer_len >= bytes;
}

// The no-signal path of the capture thread (mutex held): the waiting frame
// goes; the last frame, when there is one, waits again with the no-signal
// picture. A last frame the host still holds, or whose buffer is too small,
// is never written: a frame of our own takes its place.
void OfferNoSignal(QHG* g)
{
    zet_frame_release(g->waiting);
    g->waiting = nullptr;
    if (!g->last) return;
    if (!(g->last->flags & kZetFramePicture) && !Writable(g, g->last)) {
        ZetFrame* own = zet_frame_alloc(g);
        if (!own) return;
        zet_frame_release(g->last);
        g->last = own;
    }
    g->waiting = zet_frame_retain(g->last);
    zet_frame_empty(g, g->waiting);
}

}  // namespace

// ---------------------------------------------------------------------------
// Frames.

ZetFrame* zet_frame_retain(ZetFrame* f)
{
    if (f) f->refCount.fetch_add(1, std::memory_order_acq_rel);
    return f;
}

void zet_frame_release(ZetFrame* f)
{
    if (f && f->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) f->dealloc(f);
}

namespace {
void RemoveEntry(ZetFrame* f)
{
    if (HASH_Get(f->owner->frames, f->frame->buffer) == f) HASH_Remove(f->owner->frames, f->frame->buffer);
}
}  // namespace

void zet_frame_dealloc(ZetFrame* f)
{
    RemoveEntry(f);
    MEM_Free(f->frame);
    delete f;
}

void zet_frame_dealloc_grab(ZetFrame* f)
{
    RemoveEntry(f);
    Imbrex_Release(f->grabber, f->frame);
    Imbrex_ReleaseRef(f->grabber);
    delete f;
}

ZetFrame* zet_frame_alloc(QHG* g)
{
    int32_t w, h;
    OutputSize(g, &w, &h);
    const uint32_t bytes = PictureBytes(g);
    if (w > 0 && h > 0 && bytes == 0) return nullptr;  // beyond the frame size bound
    auto* block = static_cast<uint8_t*>(MEM_Alloc(kZetFramePixelOffset + bytes));
    if (!block) return nullptr;
    std::memset(block, 0, kZetFramePixelOffset);
    auto* record = reinterpret_cast<ioctl_grabframe2*>(block);
    record->buffer = block + kZetFramePixelOffset;
    record->buffer_len = bytes;
    record->format = g->format->grabFormat;
    record->crop = {0, 0, w, h};
    auto* f = new (std::nothrow) ZetFrame{g, record, zet_frame_dealloc, g->format, 1, 0, 0, nullptr};
    if (!f || !HASH_Put(g->frames, record->buffer, f)) {
        delete f;
        MEM_Free(block);
        return nullptr;
    }
    return f;
}

void zet_frame_empty(QHG* g, ZetFrame* f)
{
    if (!f || !f->frame || (f->flags & kZetFramePicture)) return;
    int32_t w, h;
    OutputSize(g, &w, &h);
    const uint32_t bytes = PictureBytes(g);
    if (bytes == 0 || f->frame->buffer_len < bytes) return;
    std::vector<uint8_t> argb;
    bool drawn = false;
    if (g->params.noSignalImagePath && g->params.noSignalImagePath[0]) {
        ImageIOBitmap image;
        if (IMAGEIO_Load(g->params.noSignalImagePath, &image)) {
            drawn = ZetPicture_Draw(image, w, h, g->params.scaleNoSignalImage != 0, &argb);
            IMAGEIO_Free(&image);
        }
    }
    ioctl_grabframe2* record = f->frame;
    const uint32_t format = g->format->grabFormat;
    record->format = format;
    record->crop = {0, 0, w, h};
    record->image_len = bytes;
    auto* pixels = static_cast<uint8_t*>(record->buffer);
    if (!drawn || !zetcom_convert(pixels, format, argb.data(), ZetFormat_ARGB32, w, h, 1))
        zetcom_fill(pixels, int32_t(bytes), format, g->noSignalColor[0], g->noSignalColor[1], g->noSignalColor[2]);
    f->format = g->format;
    f->flags |= kZetFramePicture;
}

bool zet_frame_image_bg_color(const ImageIOBitmap* image, int sides, uint8_t rgb[3])
{
    return ZetPicture_EdgeColor(image, sides, rgb);
}

void zet_frame_release_all(QHG* g)
{
    std::vector<ZetFrame*> held;
    HASH_Examine(
        g->frames,
        [](HashKey, HashValue value, void* context, HashBucket*) {
            static_cast<std::vector<ZetFrame*>*>(context)->push_back(static_cast<ZetFrame*>(value));
            return true;
        },
        &held);
    for (ZetFrame* f : held) f->dealloc(f);
}

// ---------------------------------------------------------------------------
// The capture thread.

namespace {

void zet_capture_thread(void* arg)
{
    auto* g = static_cast<QHG*>(arg);
    MUTEX_Lock(&g->mutex);
    Imbrexor* grabber = Imbrex_AddRef(QDevice_Grabber(g->current));
    QDevice* device = g->current;
    const Fixed rate = g->frameRate > 0 ? g->frameRate : g->defaultFrameRate;
    MUTEX_Unlock(&g->mutex);

    int64_t t0 = QTClock_Now();
    Imbrex_Start(grabber);
    if (rate > 0) Imbrex_SetMaxFps(grabber, double(rate) / kFixed1);

    MUTEX_Lock(&g->mutex);
    int32_t w, h;
    OutputSize(g, &w, &h);
    if (g->last && (g->last->frame->crop.width != w || g->last->frame->crop.height != h || g->last->format != g->format)) {
        zet_frame_release(g->last);
        g->last = nullptr;
    }
    bool modeBefore = false, dataBefore = false;
    int32_t failedGrabs = 0;
    while (g->capturing) {
        bool mode = true;
        const int64_t now = QTClock_Now();
        if (!(modeBefore && dataBefore && now - t0 <= kRedetectInterval)) {
            t0 = now;
            const int r = zet_detect_video_mode2(g, 0);
            if (r == 1 && !g->last) {
                g->last = zet_frame_alloc(g);
                zet_frame_empty(g, g->last);
            }
            mode = r == 1 || r == 3;
        }
        EVENT_Reset(&g->event);
        modeBefore = mode;
        dataBefore = false;

        if (mode && QDevice_IsAllowed(device)) {
            const ZetImageFormat* format = g->format;
            const uint32_t word = format->grabFormat | (uint32_t(g->params.scaleMode) & 15) << ZetFormat_ScaleShift |
                                  (uint32_t(g->params.rotationMode) & 3) << ZetFormat_RotateShift;
            const zet_rect crop = g->captureRect;
            MUTEX_Unlock(&g->mutex);
            ioctl_grabframe2* frame = Imbrex_Frame(grabber, word, &crop);
            ZetFrame* wrapper = nullptr;
            if (frame && frame->image_len)
                wrapper = new (std::nothrow) ZetFrame{g, frame, zet_frame_dealloc_grab, format, 1, 0, 0, nullptr};
            if (frame && !wrapper) {
                Imbrex_Release(grabber, frame);
                frame = nullptr;
            }
            MUTEX_Lock(&g->mutex);
            if (wrapper && !HASH_Get(g->frames, frame->buffer) && HASH_Put(g->frames, frame->buffer, wrapper)) {
                wrapper->grabber = Imbrex_AddRef(grabber);
                zet_frame_release(g->waiting);
                zet_frame_release(g->last);
                g->waiting = wrapper;
                g->last = zet_frame_retain(wrapper);
                dataBefore = true;
                failedGrabs = 0;
                continue;
            }
            if (wrapper) {
                Imbrex_Release(grabber, frame);
                delete wrapper;
            }
            OfferNoSignal(g);
            // A grabber without a picture answers at once: after the first
            // failure the thread waits for the host's next hand-out (or the
            // idle wait) instead of asking again in a busy loop.
            if (++failedGrabs > 1) {
                MUTEX_Unlock(&g->mutex);
                EVENT_TimeWait(&g->event, QuickHalcyx_IdleWait());
                MUTEX_Lock(&g->mutex);
            }
            continue;
        }
        OfferNoSignal(g);
        MUTEX_Unlock(&g->mutex);
        EVENT_TimeWait(&g->event, QuickHalcyx_IdleWait());
        MUTEX_Lock(&g->mutex);
    }
    MUTEX_Unlock(&g->mutex);
    Imbrex_Stop(grabber);
    Imbrex_ReleaseRef(grabber);
}

}  // namespace

void zet_start_capture(QHG* g)
{
    MUTEX_Lock(&g->mutex);
    if (g->capturing || !g->current) {
        MUTEX_Unlock(&g->mutex);
        return;
    }
    const Rect& r = g->digitizerRect;
    zet_rect c{r.left, r.top, r.right - r.left, r.bottom - r.top};
    if (QuarterTurn(g)) {
        std::swap(c.x, c.y);
        std::swap(c.width, c.height);
    }
    if (zetcom_crop_normalize_rect(&c, g->mode.width, g->mode.height, g->format->grabFormat)) {
        g->captureRect = c;
        zet_image_update_description(g);
        if (THREAD_Create(&g->thread, zet_capture_thread, g)) {
            g->capturing = 1;
            g->ringIndex = g->ringFill = 0;
            g->nextDue = kQuickHalcyxDueNow;
        } else {
            g->captureRect = {};
        }
    }
    MUTEX_Unlock(&g->mutex);
}

void zet_stop_capture(QHG* g)
{
    MUTEX_Lock(&g->mutex);
    if (!g->capturing) {
        MUTEX_Unlock(&g->mutex);
        return;
    }
    const ThreadId thread = g->thread;
    g->thread = ThreadId();
    g->capturing = 0;
    g->captureRect = {};
    EVENT_Set(&g->event);
    MUTEX_Unlock(&g->mutex);
    THREAD_Join(thread);
    MUTEX_Lock(&g->mutex);
    zet_frame_release(g->waiting);
    g->waiting = nullptr;
    MUTEX_Unlock(&g->mutex);
}

// ---------------------------------------------------------------------------
// The asynchronous selectors.

ComponentResult QuickHalcyxCompressOneFrameAsync(QHG* g)
{
    MUTEX_Lock(&g->mutex);
    const ComponentResult r = !g->compressionOn                        ? kDigiCallOutOfOrder
                              : g->detectionFailed                     ? kQuickHalcyxDeviceFailure
                              : g->mode.width == 0 || g->mode.height == 0 ? kQuickHalcyxNoSignal
                                                                          : noErr;
    MUTEX_Unlock(&g->mutex);
    if (r == noErr) zet_start_capture(g);
    return r;
}

ComponentResult QuickHalcyxCompressDone(QHG* g, uint8_t* done, Ptr* theData, int32_t* dataSize,
                                        uint8_t* similarity, TimeRecord* t)
{
    const int64_t now = QTClock_Now();
    if (done) *done = 0;
    if (theData) *theData = nullptr;
    if (dataSize) *dataSize = 0;
    if (similarity) *similarity = 0;
    MUTEX_Lock(&g->mutex);
    const ComponentResult r = !g->compressionOn                           ? kDigiCallOutOfOrder
                              : g->detectionFailed                        ? kQuickHalcyxDeviceFailure
                              : g->mode.width == 0 || g->mode.height == 0 ? kQuickHalcyxNoSignal
                                                                          : noErr;
    if (r != noErr) {
        MUTEX_Unlock(&g->mutex);
        return r;
    }
    // A clock that ran back behind the last hand-out restarts the pacing, so
    // the host is not kept waiting until the clock catches up.
    if (g->ringFill > 0 && now < g->ring[(g->ringIndex + kQuickHalcyxRingSize - 1) % kQuickHalcyxRingSize]) {
        g->ringIndex = g->ringFill = 0;
        g->nextDue = kQuickHalcyxDueNow;
    }
    if (g->nextDue != kQuickHalcyxDueNow && now + kEarlyMs < g->nextDue) {
        MUTEX_Unlock(&g->mutex);
        return noErr;
    }

    ZetFrame* f = g->waiting;
    if (f) {
        g->waiting = nullptr;  // its reference passes to this hand-out
    } else {
        if (!g->last) {
            g->last = zet_frame_alloc(g);
            zet_frame_empty(g, g->last);
        }
        f = zet_frame_retain(g->last);
    }
    if (!f) {
        MUTEX_Unlock(&g->mutex);
        return noErr;
    }

    // Pacing: times of the last hand-outs (up to 120) in a ring; the next is
    // due when the average over the ring reaches the host's rate, and never
    // later than two frame periods from now. Times stay relative to the
    // oldest entry, so the arithmetic keeps its precision.
    g->ring[g->ringIndex] = now;
    g->ringIndex++;
    g->ringFill = std::max(g->ringFill, g->ringIndex);
    g->ringIndex %= kQuickHalcyxRingSize;
    const int64_t oldest = g->ringFill > kQuickHalcyxRingSize - 1 ? g->ring[g->ringIndex] : g->ring[0];
    int32_t fill = g->ringFill;
    if (oldest > now || now - oldest >= kStaleRingMs) {
        g->nextDue = kQuickHalcyxDueNow;
        g->ringFill = fill = 0;
    }
    const Fixed rate = g->frameRate;
    if (rate > 0) {
        const float span = (float(fill) * 1000.0f + 1000.0f) / (float(rate) / 65536.0f);
        const int64_t due = oldest + int64_t(span);
        const int64_t cap = now + 131072000 / rate;
        g->nextDue = std::min(due, cap);
    }

    const int32_t expected = (*g->desc)->dataSize;
    if (expected > 0 && f->frame->image_len == uint32_t(expected)) {
        if (t) GetTimeBaseTime(g->timeBase, 600, t);
        f->handedOut++;
        if (done) *done = 1;
        if (theData) *theData = static_cast<Ptr>(f->frame->buffer);
        if (dataSize) *dataSize = int32_t(f->frame->image_len);
        if (!done || !theData) {  // a host that cannot take the frame does not keep it
            f->handedOut--;
            zet_frame_release(f);
        }
    } else {
        zet_frame_release(f);
    }
    EVENT_Set(&g->event);
    MUTEX_Unlock(&g->mutex);
    return noErr;
}

ComponentResult QuickHalcyxReleaseCompressBuffer(QHG* g, Ptr bufferAddr)
{
    if (!bufferAddr) return noErr;
    MUTEX_Lock(&g->mutex);
    auto* f = static_cast<ZetFrame*>(HASH_Get(g->frames, bufferAddr));
    // Only a reference the host was given can come back.
    if (f && f->handedOut > 0) {
        f->handedOut--;
        zet_frame_release(f);
    }
    MUTEX_Unlock(&g->mutex);
    return noErr;
}
