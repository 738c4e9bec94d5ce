// Network transport, the frame path. Streaming: the receive thread decodes
// every pushed frame into a record and queues it; a frame call takes the
// oldest queued record and finishes it (conversion, crop and scaling,
// rotation, flip) with the handle's finisher. Per-frame: one grab request
// answered with one picture, cropped and scaled by the grabber, turned and
// converted here. Also the frame memory: the caller's callbacks or the
// defaults with their spare buffers, and the records kept for reuse.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "grabber/imbrex_net_internal.h"
#include "grabber/zetdec.h"
#include "common/shared/zetcom_crop.h"
#include "common/shared/zetcom_format.h"
#include "tobra/s_file.h"
#include "tobra/s_mem.h"

namespace {

std::atomic<int32_t> g_frameWait{IMBREX_NET_FRAME_WAIT};

constexpr int32_t kMaxQueuedFrames = 100;

NetGrabFrame* AsFrame(QEntry* e) {
    return reinterpret_cast<NetGrabFrame*>(reinterpret_cast<uint8_t*>(e) - offsetof(NetGrabFrame, link));
}

void ReleaseBuffer(NetGrabFrame* f) {
    Imbrex_MemFree(&f->memory.freeRec, f->memory.context, f->head.buffer, f->memory.size);
    f->head.buffer = nullptr;
    f->head.buffer_len = 0;
    f->head.image_len = 0;
    f->memory = {};
}

// A zero-filled frame record: a spare one, or a new one.
NetGrabFrame* NetGrab_NewFrame(NetGrab* n) {
    NetGrabFrame* f = nullptr;
    CS_Lock(&n->spareLock);
    for (NetGrabFrame*& spare : n->spareFrames) {
        if (spare) {
            f = spare;
            spare = nullptr;
            break;
        }
    }
    CS_Unlock(&n->spareLock);
    if (!f) return static_cast<NetGrabFrame*>(MEM_Alloc0(sizeof(NetGrabFrame)));
    *f = NetGrabFrame{};
    return f;
}

// Keeps a record whose buffer is gone as a spare, or frees it.
void NetGrab_DropFrame(NetGrab* n, NetGrabFrame* f) {
    CS_Lock(&n->spareLock);
    for (NetGrabFrame*& spare : n->spareFrames) {
        if (!spare) {
            spare = f;
            f = nullptr;
            break;
        }
    }
    CS_Unlock(&n->spareLock);
    MEM_Free(f);
}

// Queue walker and direct form: unlink, release the buffer, give the record back.
bool NetGrab_FreeFrameEntry(NetGrab* n, QEntry* e) {
    NetGrabFrame* f = AsFrame(e);
    QUEUE_RemoveEntry(e);
    ReleaseBuffer(f);
    NetGrab_DropFrame(n, f);
    return true;
}

void NetGrab_QonClientFree(void*, void* buffer) { QonClient_Free(buffer); }
void NetGrab_FreeData(void*, void* buffer) { MEM_Free(buffer); }

// The compressed form a grabber streams for the caller's format word: the
// stream slot passes a compressed word through whole, the frame slot keeps
// the caller's bits 28-30 on every form.
uint32_t TransferFormat(uint32_t format, bool frameSlot) {
    const uint32_t keep = frameSlot ? (format & 0x70000000u) : 0;
    switch (zetcom_format_id(format)) {
    case ZetFormat_CRGB24: case ZetFormat_CYUY2: case ZetFormat_CBGR24:
        return frameSlot ? (zetcom_format_id(format) | keep) : format;
    case ZetFormat_BGR24:
        return ZetFormat_CBGR24 | keep;
    case ZetFormat_YUY2: case ZetFormat_YV12: case ZetFormat_2VUY: case ZetFormat_BGR16: case ZetFormat_Y8:
    case ZetFormat_I420: case ZetFormat_RGB4: case ZetFormat_RGB8: case ZetFormat_RGB16:
        return ZetFormat_CYUY2 | keep;
    default:
        return ZetFormat_CRGB24 | keep;
    }
}

bool SameRect(const zet_rect& a, const zet_rect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Bytes of a frame: the rectangle's when it has a positive size (normalised
// to the picture, or to its own size for a scaled, uncompressed format),
// else the whole picture's.
uint32_t NetGrab_DefaultMemSize(void*, const zet_rect* rect, int32_t width, int32_t height, uint32_t format) {
    zet_rect r = rect ? *rect : zet_rect{};
    if (r.width <= 0 || r.height <= 0) {
        r = {0, 0, width, height};
    } else if (zetcom_format_scale(format) && !zetcom_format_is_compressed(format)) {
        if (!zetcom_crop_normalize_rect(&r, r.width, r.height, format)) return 0;
    } else if (!zetcom_crop_normalize_rect(&r, width, height, format)) {
        return 0;
    }
    return Imbrex_DefaultMemSize(nullptr, r.width, r.height, format);
}

// The default frame memory. Released buffers are kept as spares and handed
// out again: a picture decoded into memory that is already mapped costs no
// page faults, which for a 1080p frame are as costly as the decoding itself.
void* NetGrab_DefaultMemAlloc(void* context, uint32_t size) {
    auto* n = static_cast<NetGrab*>(context);
    void* buffer = nullptr;
    CS_Lock(&n->spareLock);
    // The last one released first: it is the likeliest to be in the cache.
    for (int i = NET_SPARES - 1; i >= 0; i--) {
        if (n->spare[i] && n->spareSize[i] >= size && n->spareSize[i] / 2 <= size) {
            buffer = n->spare[i];
            n->spare[i] = nullptr;
            break;
        }
    }
    CS_Unlock(&n->spareLock);
    return buffer ? buffer : MEM_Alloc(size);
}

void NetGrab_DefaultMemFreeSized(void* context, void* buffer, uint32_t size) {
    auto* n = static_cast<NetGrab*>(context);
    if (!buffer) return;
    // Spares are packed at the front, newest last; a full list drops its oldest.
    CS_Lock(&n->spareLock);
    int used = 0;
    for (int i = 0; i < NET_SPARES; i++)
        if (n->spare[i]) {
            n->spare[used] = n->spare[i];
            n->spareSize[used] = n->spareSize[i];
            if (used != i) n->spare[i] = nullptr;
            used++;
        }
    void* old = nullptr;
    if (used == NET_SPARES) {
        old = n->spare[0];
        std::memmove(&n->spare[0], &n->spare[1], sizeof(void*) * (NET_SPARES - 1));
        std::memmove(&n->spareSize[0], &n->spareSize[1], sizeof(uint32_t) * (NET_SPARES - 1));
        used--;
    }
    n->spare[used] = buffer;
    n->spareSize[used] = size;
    CS_Unlock(&n->spareLock);
    MEM_Free(old);
}

// Bytes for a frame, through the memory callbacks given (copied under the
// header lock by the caller).
uint32_t NetGrab_MemSize(const ImbrexMemCallbacks& mem, void* context, const zet_rect* rect, int32_t width,
                         int32_t height, uint32_t format) {
    if (mem.sizeCropFn) return mem.sizeCropFn(context, rect, width, height, format);
    if (mem.sizeFn) return mem.sizeFn(context, width, height, format);
    return NetGrab_DefaultMemSize(context, rect, width, height, format);
}

void* AllocFrom(const ImbrexMemCallbacks& mem, void* context, uint32_t size) {
    return size && mem.allocFn ? mem.allocFn(context, size) : nullptr;
}

void FreeTo(const ImbrexMemCallbacks& mem, void* context, void* buffer, uint32_t size) {
    ImbrexFreeRec rec{mem.freeFn, mem.freeSizedFn};
    Imbrex_MemFree(&rec, context, buffer, size);
}

ImbrexFrameMemory MemoryOf(const ImbrexMemCallbacks& mem, void* context, uint32_t size) {
    return {{mem.freeFn, mem.freeSizedFn}, context, size};
}

// The handle's buffer for compressed data on its way to the decoder, kept
// from frame to frame (receive thread only).
uint8_t* PackedBuffer(NetGrab* n, uint32_t size) {
    if (n->packedSize < size) {
        MEM_Free(n->packed);
        n->packed = static_cast<uint8_t*>(MEM_Alloc(size));
        n->packedSize = n->packed ? size : 0;
    }
    return n->packed;
}

// Asks the grabber to stream in the transfer form (request 15). The stream
// format is in force before the request goes out: the grabber streams right
// after its answer, and the receive thread passes over frames of no stream,
// so a later setting would lose the key frame the stream starts with and
// decode the deltas after it against the wrong picture. Operation lock held.
bool StartTransfer(NetGrab* n, uint32_t transfer) {
    CS_Lock(&n->header.lock);
    n->streamFormat = transfer;
    CS_Unlock(&n->header.lock);
    QonStart2State s2{};
    const bool up = QonClient_Start2(n->client, transfer, &s2) && s2.result == 0;
    CS_Lock(&n->header.lock);
    if (!up && n->streamFormat == transfer) n->streamFormat = 0;
    CS_Unlock(&n->header.lock);
    return up;
}

// Finishes a streamed frame for the caller's format word and rectangle. On
// failure the frame is freed and NULL returned. Operation lock held.
ioctl_grabframe2* FinishFrame(NetGrab* n, NetGrabFrame* f, uint32_t format, const zet_rect& r) {
    CS_Lock(&n->header.lock);
    ImbrexFinish_SetMemory(&n->finisher, n->mem, n->memContext);
    CS_Unlock(&n->header.lock);
    if (!ImbrexFinish_Frame(&n->finisher, &f->head, &f->memory, format, r)) {
        NetGrab_FreeFrameEntry(n, &f->link);
        return nullptr;
    }
    return &f->head;
}

// One grab request for the frame; the grabber crops and scales, the client
// turns and converts. Operation lock held.
//
// The picture is read straight into a buffer of the caller's allocator, sized
// for the answer expected: the format and rectangle against the video mode,
// or what the last request like it was answered with when that was more. An
// answer that still does not fit (result 3 and no image) is asked for once
// more without a buffer, and the client reads it into one of its own size.
// The turn is the client's grab's own step, done here into a buffer of the
// caller's allocator rather than into a copy of the picture.
ioctl_grabframe2* GrabOne(NetGrab* n, uint32_t format, const zet_rect& r) {
    NetGrabFrame* f = NetGrab_NewFrame(n);
    if (!f) return nullptr;
    QUEUE_InitEntry(&f->link);
    CS_Lock(&n->header.lock);
    const ImbrexMemCallbacks mem = n->mem;
    void* const context = n->memContext;
    const ioctl_videomode mode = n->mode;
    CS_Unlock(&n->header.lock);
    ImbrexFinish_SetMemory(&n->finisher, mem, context);
    const uint32_t rotation = zetcom_format_rotation(format);

    // One request; `sized`: into a buffer of the caller's allocator.
    bool supplied = false;
    auto grab = [&](uint32_t request, bool sized) {
        uint32_t bytes = 0;
        if (sized && !zetcom_format_is_compressed(request)) {
            bytes = std::max(NetGrab_MemSize(mem, context, &r, mode.width, mode.height, request),
                             NetGrab_DefaultMemSize(nullptr, &r, mode.width, mode.height, request));
            if (n->lastGrab.format == request && SameRect(n->lastGrab.rect, r))
                bytes = std::max(bytes, n->lastGrab.bytes);
            if (bytes > QON_MAX_IMAGE) bytes = 0;
        }
        f->head = ioctl_grabframe2{};
        f->head.crop = r;
        f->head.format = request;
        f->head.buffer = AllocFrom(mem, context, bytes);
        supplied = f->head.buffer != nullptr;
        f->head.buffer_len = supplied ? bytes : 0;
        f->memory = supplied ? MemoryOf(mem, context, bytes) : ImbrexFrameMemory{};
        const bool ok = QonClient_GrabFrame(n->client, &f->head);
        if (!supplied) f->memory = {{NetGrab_QonClientFree, nullptr}, nullptr, f->head.buffer_len};
        if (!ok) ReleaseBuffer(f);  // a buffer of the client's own is gone already
        return ok;
    };
    auto attempt = [&](uint32_t word) {
        const uint32_t request = word & ~ZetFormat_RotateMask;
        if (!grab(request, true)) return false;
        ioctl_grabframe2& h = f->head;
        if (supplied && h.result == ZET_FRAME_MODE_CHANGED && h.image_len == 0) {
            ReleaseBuffer(f);
            if (!grab(request, false)) return false;
        }
        if (h.image_len) n->lastGrab = {request, r, h.image_len};
        if (!rotation || !h.buffer || h.result != ZET_FRAME_OK || zetcom_format_is_compressed(h.format)) return true;
        if (ImbrexFinish_Turn(&n->finisher, &h, &f->memory, rotation)) return true;
        ReleaseBuffer(f);
        return false;
    };

    const uint32_t nv12 = (format & ~ZetFormat_IdMask) | ZetFormat_NV12;
    const bool fallback = n->grabFormatFallback != 0;
    bool ok = attempt(fallback ? nv12 : format);
    if (!ok && !fallback && zetcom_format_id(format) != ZetFormat_NV12) {
        ok = attempt(nv12);
        if (ok) n->grabFormatFallback = 1;
    }
    if (!ok) {
        NetGrab_DropFrame(n, f);
        return nullptr;
    }
    f->owner = n;
    if (f->head.result == ZET_FRAME_OK)
        ImbrexFinish_Convert(&n->finisher, &f->head, &f->memory, format, false);  // as it came when it cannot
    CS_Lock(&n->header.lock);
    if (n->captureState == 1) n->captureState = 3;
    CS_Unlock(&n->header.lock);
    return &f->head;
}

}  // namespace

int32_t NetGrab_FrameWait() { return g_frameWait.load(); }

void ImbrexNet_SetFrameWait(int32_t milliseconds) {
    g_frameWait.store(milliseconds > 0 ? milliseconds : IMBREX_NET_FRAME_WAIT);
}

void NetGrab_FreeQueuedFrames(NetGrab* n) {
    while (QEntry* e = QUEUE_First(&n->frames)) NetGrab_FreeFrameEntry(n, e);
}

void NetGrab_FreeSpares(NetGrab* n) {
    for (int i = 0; i < NET_SPARES; i++) {
        MEM_Free(n->spare[i]);
        n->spare[i] = nullptr;
        MEM_Free(n->spareFrames[i]);
        n->spareFrames[i] = nullptr;
    }
}

void NetGrab_UseDefaultAlloc(NetGrab* n) {
    n->mem = {NetGrab_DefaultMemAlloc, nullptr, NetGrab_DefaultMemSize, nullptr, NetGrab_DefaultMemFreeSized};
    n->memContext = n;
}

void NetGrab_SetAlloc(Imbrexor* g, const ImbrexMemCallbacks* callbacks, void* context) {
    NetGrab* n = AsNet(g);
    if (!n) return;
    CS_Lock(&n->header.lock);
    if (callbacks) {
        n->mem = *callbacks;
        n->memContext = context;
    } else {
        NetGrab_UseDefaultAlloc(n);
    }
    CS_Unlock(&n->header.lock);
}

// Receive thread: one pushed frame (message 2).
int NetGrabClient_Frame(QonClient* c, const QonFrameHeader* header, uint32_t dataLength, File* data) {
    auto* n = static_cast<NetGrab*>(QonClient_Param(c));
    // A frame message without data carries no picture: pass it over and keep
    // the connection.
    if (dataLength == 0) return 1;
    if (!n || dataLength > QON_MAX_IMAGE) return FILE_SkipAll(data, dataLength) ? 1 : 0;
    CS_Lock(&n->header.lock);
    const uint32_t streamFormat = n->streamFormat;
    const ImbrexMemCallbacks mem = n->mem;
    void* memContext = n->memContext;
    const uint32_t requested = n->requestedFormat;
    CS_Unlock(&n->header.lock);
    // Frames of no stream, or still of a stream stopped for another form.
    const uint32_t id = zetcom_format_id(header->format);
    const bool compressed = zetcom_format_is_compressed(id);
    if (streamFormat == 0 || (compressed && id != zetcom_format_id(streamFormat)))
        return FILE_SkipAll(data, dataLength) ? 1 : 0;

    const uint32_t format = header->format;
    const bool decode = compressed && id != requested;

    NetGrabFrame frame{};
    frame.head.format = format;
    frame.head.crop = header->rect;
    frame.head.mode = header->mode;
    // Kept compressed frames build up, cut at each key frame; any other frame
    // replaces the queue. The queue is emptied in the same hold of the lock
    // that adds the new frame, so a caller woken by the last frame never
    // finds it gone and the queue empty.
    bool replace = true;
    if (!decode) {
        // The data is the frame: it goes into the caller's memory.
        uint32_t size = NetGrab_MemSize(mem, memContext, &header->rect, header->mode.width, header->mode.height,
                                        format);
        // The mode and rectangle are the peer's word: no larger buffer than
        // the largest picture the client takes.
        if (size > QON_MAX_IMAGE) size = 0;
        if (size < dataLength) size = dataLength;
        frame.head.buffer = AllocFrom(mem, memContext, size);
        if (!frame.head.buffer) return FILE_SkipAll(data, dataLength) ? 1 : 0;
        frame.head.buffer_len = size;
        frame.memory = MemoryOf(mem, memContext, size);
        if (!FILE_ReadAll(data, frame.head.buffer, int32_t(dataLength))) {
            ReleaseBuffer(&frame);
            return 0;
        }
        frame.head.image_len = dataLength;
        if (compressed) replace = dataLength >= ZETDEC_HEADER_LEN && zetdec_is_keyframe(n->decoder, frame.head.buffer);
    } else {
        // Compressed data to decode: read into the handle's own buffer, decoded
        // into the caller's memory.
        uint8_t* packed = PackedBuffer(n, dataLength);
        if (!packed) return FILE_SkipAll(data, dataLength) ? 1 : 0;
        if (!FILE_ReadAll(data, packed, int32_t(dataLength))) return 0;
        zetdec_context* z = n->decoder;
        uint32_t outFormat = 0;
        uint32_t size = 0;
        uint32_t pictureBytes = 0;
        void* out = nullptr;
        int64_t result = 0;
        zet_rect picture{};
        if (dataLength >= ZETDEC_HEADER_LEN) {
            outFormat = zetcom_format_id(requested);
            if (!zetdec_set_palette(z, packed, dataLength, outFormat)) {
                outFormat = zetdec_get_palette(z, packed);
                zetdec_set_palette(z, packed, dataLength, outFormat);
            }
            // The decoded picture's own size bounds the buffer from below, so
            // that an allocator sizing by an aligned rectangle cannot make a
            // good frame undecodable.
            zetdec_get_frameres(z, packed, &picture);
            pictureBytes = Imbrex_DefaultMemSize(nullptr, picture.width, picture.height, outFormat);
            if (pictureBytes > QON_MAX_IMAGE) pictureBytes = 0;  // not decoded
            size = NetGrab_MemSize(mem, memContext, &header->rect, header->mode.width, header->mode.height,
                                   outFormat);
            if (size < pictureBytes || size > QON_MAX_IMAGE) size = pictureBytes;
            out = AllocFrom(mem, memContext, size);
            if (out && pictureBytes) result = zetdec_decompress_frame(z, packed, dataLength, out, size);
        }
        if (result > 0) {
            frame.head.buffer = out;
            frame.head.buffer_len = size;
            frame.head.image_len = pictureBytes;
            frame.head.format = outFormat;
            // The picture is the size the compressed header gives.
            frame.head.crop.width = picture.width;
            frame.head.crop.height = picture.height;
            frame.memory = MemoryOf(mem, memContext, size);
        } else if (result < 0) {
            // Bad packets leave a half-updated picture: deliver an error, and
            // let delta frames wait for the next key frame, which repaints it.
            FreeTo(mem, memContext, out, size);
            frame.head.format = outFormat;
            frame.head.result = ZET_FRAME_ERROR;
            z->refNeedsKey = true;
        } else {
            // Not decoded: the frame carries the data as it came.
            FreeTo(mem, memContext, out, size);
            frame.head.buffer = MEM_Alloc(dataLength);
            if (!frame.head.buffer) return 1;
            std::memcpy(frame.head.buffer, packed, dataLength);
            frame.head.buffer_len = dataLength;
            frame.head.image_len = dataLength;
            frame.memory = {{NetGrab_FreeData, nullptr}, nullptr, dataLength};
        }
    }

    // The callbacks in force now: once cleared, they are never called again.
    CS_Lock(&n->header.lock);
    if (replace) NetGrab_FreeQueuedFrames(n);
    const ImbrexVideoCB video = n->video;
    void* videoContext = n->videoContext;
    NetGrabFrame* f = video.frame || n->frames.size < kMaxQueuedFrames ? NetGrab_NewFrame(n) : nullptr;
    if (f) {
        *f = frame;
        QUEUE_InitEntry(&f->link);
        f->owner = n;
        bool kept = video.frame && video.frame(videoContext, &f->head) != 0;
        if (!kept) {
            if (n->frames.size < kMaxQueuedFrames)
                QUEUE_InsertTail(&n->frames, &f->link);
            else
                NetGrab_FreeFrameEntry(n, &f->link);
        }
    } else {
        ReleaseBuffer(&frame);
    }
    EVENT_Set(&n->frameEvent);
    CS_Unlock(&n->header.lock);
    return 1;
}

int NetGrab_Start(Imbrexor* g) {
    NetGrab* n = AsNet(g);
    if (!n) return 0;
    CS_Lock(&n->header.lock);
    n->state |= NET_CAPTURE_STARTED;
    NetGrab_FreeQueuedFrames(n);
    CS_Unlock(&n->header.lock);
    return 1;
}

int NetGrab_StartStream(Imbrexor* g, uint32_t format, const zet_rect* crop) {
    NetGrab* n = AsNet(g);
    if (!n || n->noStreaming) return 0;
    const zet_rect rect = crop ? *crop : zet_rect{};
    const uint32_t transfer = TransferFormat(format, false);
    CS_Lock(&n->opLock);
    CS_Lock(&n->header.lock);
    NetGrab_FreeQueuedFrames(n);
    n->requestedFormat = zetcom_format_id(format);
    QonClient* c = n->client;
    if (n->streamFormat != transfer) {
        const bool running = n->streamFormat != 0;
        n->streamFormat = 0;
        CS_Unlock(&n->header.lock);
        if (running) QonClient_StopAsync(c, nullptr, nullptr);
        const bool up = StartTransfer(n, transfer);
        if (up) QonClient_SetCrop(c, &rect);
        CS_Lock(&n->header.lock);
        if (up) n->state |= NET_CAPTURE_STARTED;
    } else {
        CS_Unlock(&n->header.lock);
        QonClient_SetCrop(c, &rect);
        CS_Lock(&n->header.lock);
    }
    n->streamCrop = rect;
    const bool streaming = n->streamFormat == transfer;
    CS_Unlock(&n->header.lock);
    CS_Unlock(&n->opLock);
    return streaming ? 1 : 0;
}

void NetGrab_SetVideoCB(Imbrexor* g, const ImbrexVideoCB* callbacks, void* context) {
    NetGrab* n = AsNet(g);
    if (!n) return;
    CS_Lock(&n->header.lock);
    n->video = callbacks ? *callbacks : ImbrexVideoCB{};
    n->videoContext = callbacks ? context : nullptr;
    CS_Unlock(&n->header.lock);
}

void NetGrab_Stop(Imbrexor* g) {
    NetGrab* n = AsNet(g);
    if (!n) return;
    // A frame call waiting for a streamed frame holds the operation lock:
    // the capture ends first and the call is woken, so that it goes on to a
    // single grab at once and the stop does not wait out the frame wait.
    CS_Lock(&n->header.lock);
    n->state &= ~NET_CAPTURE_STARTED;
    EVENT_Set(&n->frameEvent);
    CS_Unlock(&n->header.lock);
    CS_Lock(&n->opLock);
    CS_Lock(&n->header.lock);
    n->state &= ~NET_CAPTURE_STARTED;
    const bool running = n->streamFormat != 0;
    n->streamFormat = 0;
    NetGrab_FreeQueuedFrames(n);
    CS_Unlock(&n->header.lock);
    // Sent without the header lock: the receive thread may need it to drain
    // frames the grabber is still sending.
    if (running) QonClient_StopAsync(n->client, nullptr, nullptr);
    CS_Unlock(&n->opLock);
}

ioctl_grabframe2* NetGrab_Frame(Imbrexor* g, uint32_t format, const zet_rect* crop) {
    NetGrab* n = AsNet(g);
    if (!n) return nullptr;
    const zet_rect r = crop ? *crop : zet_rect{};
    CS_Lock(&n->header.lock);
    const bool autoReconnect = (n->state & NET_AUTO_RECONNECT) != 0;
    CS_Unlock(&n->header.lock);
    if (n->disconnected.load() && !autoReconnect) return nullptr;

    CS_Lock(&n->opLock);
    CS_Lock(&n->header.lock);
    n->requestedFormat = zetcom_format_id(format);
    const bool streaming = !n->noStreaming && (n->state & NET_CAPTURE_STARTED) &&
                           !(format & ZetFormat_SingleFrame) && n->captureState == 3;
    if (streaming) {
        QonClient* c = n->client;
        const uint32_t transfer = TransferFormat(format, true);
        bool up = true;
        bool started = false;
        if (transfer != n->streamFormat) {
            EVENT_Reset(&n->frameEvent);
            const bool running = n->streamFormat != 0;
            n->streamFormat = 0;
            CS_Unlock(&n->header.lock);
            if (running) QonClient_StopAsync(c, nullptr, nullptr);
            up = StartTransfer(n, transfer);
            started = up;
            CS_Lock(&n->header.lock);
        }
        if (up) {
            const zet_rect want = zetcom_format_scale(format) ? zet_rect{} : r;
            const bool send = started || !SameRect(want, n->streamCrop);
            CS_Unlock(&n->header.lock);
            if (send) QonClient_SetCrop(c, &want);
            CS_Lock(&n->header.lock);
            n->streamFormat = transfer;
            if (started || send) EVENT_Reset(&n->frameEvent);
            n->streamCrop = want;
            // A stop that came while the requests above went out cleared
            // the capture: no stream is coming to wait for.
            if (QUEUE_IsEmpty(&n->frames) && (n->state & NET_CAPTURE_STARTED)) {
                CS_Unlock(&n->header.lock);
                EVENT_TimeWait(&n->frameEvent, int32_t(n->frameWait));
                CS_Lock(&n->header.lock);
            }
            if (QEntry* e = QUEUE_RemoveHead(&n->frames)) {
                NetGrabFrame* f = AsFrame(e);
                f->head.format |= format & ZetFormat_ScaleMask;
                EVENT_Reset(&n->frameEvent);
                CS_Unlock(&n->header.lock);
                ioctl_grabframe2* done = FinishFrame(n, f, format, r);
                if (done) {
                    CS_Unlock(&n->opLock);
                    return done;
                }
                CS_Lock(&n->header.lock);
            }
        }
    }
    CS_Unlock(&n->header.lock);
    ioctl_grabframe2* frame = GrabOne(n, format, r);
    CS_Unlock(&n->opLock);
    return frame;
}

void NetGrab_Release(Imbrexor* g, ioctl_grabframe2* frame) {
    NetGrab* n = AsNet(g);
    if (!n || !frame) return;
    auto* f = reinterpret_cast<NetGrabFrame*>(frame);
    if (f->owner != n) return;
    ReleaseBuffer(f);
    f->owner = nullptr;
    CS_Lock(&n->header.lock);
    CS_Unlock(&n->header.lock);
    NetGrab_DropFrame(n, f);
}
