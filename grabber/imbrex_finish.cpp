// The frame finisher: conversion, crop, scaling, turns and the bottom-up flip
// of frame records over the image kernels, the buffers a step that cannot
// work in place writes into, and the whole finish of a decoded network frame.
#include "grabber/imbrex_finish.h"

#include <algorithm>
#include <cstring>

#include "common/shared/zetcom_convert.h"
#include "common/shared/zetcom_crop.h"
#include "common/shared/zetcom_format.h"
#include "common/shared/zetcom_rotate.h"
#include "common/shared/zetcom_scale.h"
#include "tobra/s_mem.h"

namespace {

void releaseTo(const ImbrexFreeRec& rec, void* context, void* buffer, uint32_t size) {
    if (!buffer) return;
    if (rec.freeSizedFn)
        rec.freeSizedFn(context, buffer, size);
    else if (rec.freeFn)
        rec.freeFn(context, buffer);
}

// A scratch buffer of at least `size` bytes, kept and grown.
uint8_t* scratch(uint8_t** buffer, uint32_t* capacity, uint32_t size) {
    if (size == 0 || size > uint64_t(ZETCOM_MAX_FRAME_BYTES)) return nullptr;
    if (*capacity < size) {
        MEM_Free(*buffer);
        *buffer = static_cast<uint8_t*>(MEM_Alloc(size));
        *capacity = *buffer ? size : 0;
    }
    return *buffer;
}

// Picture size of a frame record: its crop, or the mode where the crop has none.
int32_t pictureWidth(const ioctl_grabframe2& f) { return f.crop.width ? f.crop.width : f.mode.width; }
int32_t pictureHeight(const ioctl_grabframe2& f) { return f.crop.height ? f.crop.height : f.mode.height; }

// True when the frame's image holds its whole picture: a buffer may be larger
// than the image a peer sent into it, and its rest is no picture.
bool holdsPicture(const ioctl_grabframe2& f) {
    const uint32_t bytes = zetcom_format_bytes(f.format, pictureWidth(f), pictureHeight(f));
    return f.buffer && bytes != 0 && f.image_len >= bytes && f.buffer_len >= bytes;
}

// The buffer a step writes a new picture of `size` bytes into.
void* newPicture(ImbrexFinisher* fin, const ImbrexFrameMemory* memory, uint32_t size) {
    if (size == 0) return nullptr;
    if (!memory) return scratch(&fin->out, &fin->outSize, size);
    return fin->mem.allocFn ? fin->mem.allocFn(fin->memContext, size) : nullptr;
}

// Gives back a new picture's buffer that no frame took.
void dropPicture(ImbrexFinisher* fin, const ImbrexFrameMemory* memory, void* buffer, uint32_t size) {
    if (memory) releaseTo({fin->mem.freeFn, fin->mem.freeSizedFn}, fin->memContext, buffer, size);
}

// The frame takes the new picture: its own buffer is released and replaced,
// or, when it is the caller's, receives the picture.
bool placePicture(ImbrexFinisher* fin, ioctl_grabframe2* frame, ImbrexFrameMemory* memory, void* buffer,
                  uint32_t size) {
    if (!memory) {
        if (frame->buffer_len < size) return false;
        std::memcpy(frame->buffer, buffer, size);
        return true;
    }
    releaseTo(memory->freeRec, memory->context, frame->buffer, memory->size);
    *memory = {{fin->mem.freeFn, fin->mem.freeSizedFn}, fin->memContext, size};
    frame->buffer = buffer;
    frame->buffer_len = size;
    return true;
}

bool quarterTurn(ImbrexFinisher* fin, ioctl_grabframe2* frame, ImbrexFrameMemory* memory, bool clockwise) {
    if (!holdsPicture(*frame)) return false;
    const uint32_t bytes = zetcom_format_bytes(frame->format, pictureWidth(*frame), pictureHeight(*frame));
    void* turned = newPicture(fin, memory, bytes);
    if (!turned) return false;
    ioctl_grabframe2 dst = *frame;
    dst.buffer = turned;
    dst.buffer_len = bytes;
    if (!zetcom_rotate90_ext(&dst, frame, clockwise) || !placePicture(fin, frame, memory, turned, bytes)) {
        dropPicture(fin, memory, turned, bytes);
        return false;
    }
    frame->format = dst.format;
    frame->crop.width = dst.crop.width;
    frame->crop.height = dst.crop.height;
    frame->image_len = bytes;
    return true;
}

}  // namespace

void ImbrexFinish_Init(ImbrexFinisher* fin, const ImbrexMemCallbacks& mem, void* memContext) {
    *fin = ImbrexFinisher{};
    ImbrexFinish_SetMemory(fin, mem, memContext);
}

void ImbrexFinish_Destroy(ImbrexFinisher* fin) {
    zetcom_scaler_destroy(fin->scaler);
    MEM_Free(fin->work);
    MEM_Free(fin->out);
    *fin = ImbrexFinisher{};
}

void ImbrexFinish_SetMemory(ImbrexFinisher* fin, const ImbrexMemCallbacks& mem, void* memContext) {
    fin->mem = mem;
    fin->memContext = memContext;
}

bool ImbrexFinish_Convert(ImbrexFinisher* fin, ioctl_grabframe2* frame, ImbrexFrameMemory* memory, uint32_t format,
                          bool inPlaceOnly) {
    const uint32_t want = zetcom_format_id(format);
    const uint32_t have = zetcom_format_id(frame->format);
    if (want == have) return true;
    if (inPlaceOnly) return Imbrex_ConvertFrame(frame, format);
    const int32_t w = frame->crop.width, h = frame->crop.height;
    auto* src = static_cast<const uint8_t*>(frame->buffer);
    // The rectangle is the peer's word: convert only what the image holds.
    const uint32_t held = zetcom_format_bytes(have, w, h);
    const uint32_t bytes = zetcom_format_bytes(want, w, h);
    if (!src || held == 0 || bytes == 0 || frame->image_len < held) return false;
    auto* dst = static_cast<uint8_t*>(newPicture(fin, memory, bytes));
    if (!dst) return false;
    // Directly where a converter exists, else through BGR24, which every
    // source a grabber answers in (NV12 included) converts to and which
    // converts to every RGB and YUV format.
    bool ok = zetcom_convert(dst, want, src, have, w, h, 0);
    if (!ok) {
        const uint32_t between = zetcom_format_bytes(ZetFormat_BGR24, w, h);
        uint8_t* bgr = scratch(&fin->work, &fin->workSize, between);
        ok = bgr && zetcom_convert(bgr, ZetFormat_BGR24, src, have, w, h, 0) &&
             zetcom_convert(dst, want, bgr, ZetFormat_BGR24, w, h, 0);
    }
    if (!ok || !placePicture(fin, frame, memory, dst, bytes)) {
        dropPicture(fin, memory, dst, bytes);
        return false;
    }
    frame->image_len = bytes;
    frame->format = (frame->format & ~ZetFormat_IdMask) | want;
    return true;
}

bool ImbrexFinish_Crop(ioctl_grabframe2* frame, const zet_rect& rect) {
    ioctl_grabframe2& h = *frame;
    const uint32_t format = h.format;
    zet_rect want = rect;
    zet_rect cut{};
    if (!zetcom_crop_normalize_rect(&want, h.mode.width, h.mode.height, format) ||
        zetcom_rect_intersect(&cut, &want, &h.crop) <= 0)
        return false;
    zet_rect relative{cut.x - h.crop.x, cut.y - h.crop.y, cut.width, cut.height};
    zetcom_image src{static_cast<uint8_t*>(h.buffer), h.buffer_len, h.crop.width, h.crop.height, format};
    zetcom_image dst = src;
    if (!zetcom_crop(&src, &dst, &relative)) return false;
    h.crop = {h.crop.x + relative.x, h.crop.y + relative.y, dst.width, dst.height};
    h.format = dst.format | (format & ZetFormat_RotateMask);
    h.image_len = zetcom_format_bytes(dst.format, dst.width, dst.height);
    return true;
}

bool ImbrexFinish_Scale(ImbrexFinisher* fin, ioctl_grabframe2* frame, ImbrexFrameMemory* memory, int32_t width,
                        int32_t height, uint32_t rotation) {
    ioctl_grabframe2& h = *frame;
    if (!holdsPicture(h)) return false;
    const uint32_t bytes = zetcom_format_bytes(h.format, width, height);
    if (!fin->scaler) fin->scaler = zetcom_scaler_create();
    void* out = fin->scaler ? newPicture(fin, memory, bytes) : nullptr;
    if (!out) return false;
    zetcom_image src{static_cast<uint8_t*>(h.buffer), h.buffer_len, h.crop.width, h.crop.height, h.format};
    zetcom_image dst{static_cast<uint8_t*>(out), bytes, width, height, 0};
    bool ok;
    if (rotation == 1 || rotation == 2) {
        // Scaled into the work buffer, then turned into the new one.
        uint8_t* between = scratch(&fin->work, &fin->workSize, bytes);
        zetcom_image scaled{between, bytes, width, height, 0};
        ok = between && zetcom_scale(fin->scaler, &src, &scaled) && zetcom_rotate90(&dst, &scaled, rotation == 2);
    } else {
        ok = zetcom_scale(fin->scaler, &src, &dst) && (rotation != 3 || zetcom_rotate180(&dst));
    }
    if (!ok || !placePicture(fin, frame, memory, out, bytes)) {
        dropPicture(fin, memory, out, bytes);
        return false;
    }
    h.format = dst.format;
    h.crop.width = dst.width;
    h.crop.height = dst.height;
    h.image_len = bytes;
    return true;
}

bool ImbrexFinish_Turn(ImbrexFinisher* fin, ioctl_grabframe2* frame, ImbrexFrameMemory* memory, uint32_t rotation) {
    if (rotation == 0) return true;
    if (rotation == 3) return holdsPicture(*frame) && zetcom_rotate180_ext(frame);
    return quarterTurn(fin, frame, memory, rotation == 2);
}

void NetGrab_DoFlip(uint8_t* pixels, uint32_t stride, uint32_t rows) {
    for (uint32_t i = 0; i < rows / 2; i++) {
        auto* a = reinterpret_cast<uint32_t*>(pixels + size_t(i) * stride);
        auto* b = reinterpret_cast<uint32_t*>(pixels + size_t(rows - 1 - i) * stride);
        std::swap_ranges(a, a + stride / 4, b);
    }
}

bool ImbrexFinish_Flip(ioctl_grabframe2* frame) {
    const uint32_t id = zetcom_format_id(frame->format);
    const int32_t w = frame->crop.width, h = frame->crop.height;
    auto* p = static_cast<uint8_t*>(frame->buffer);
    if (!p || w <= 0 || h <= 0 || zetcom_format_is_compressed(id)) return false;
    const uint64_t pixels = uint64_t(w) * uint64_t(h);
    if (id == ZetFormat_YV12 || id == ZetFormat_I420) {
        if (w % 4 || h % 2 || pixels * 3 / 2 > frame->buffer_len) return false;
        NetGrab_DoFlip(p, uint32_t(w), uint32_t(h));
        NetGrab_DoFlip(p + pixels, uint32_t(w / 2), uint32_t(h / 2));
        NetGrab_DoFlip(p + pixels * 5 / 4, uint32_t(w / 2), uint32_t(h / 2));
        return true;
    }
    if (id == ZetFormat_NV12) {
        if (w % 4 || h % 2 || pixels * 3 / 2 > frame->buffer_len) return false;
        NetGrab_DoFlip(p, uint32_t(w), uint32_t(h));
        NetGrab_DoFlip(p + pixels, uint32_t(w), uint32_t(h / 2));
        return true;
    }
    const int32_t bits = zetcom_format_bpp(id);
    const uint64_t stride = uint64_t(w) * uint64_t(bits > 0 ? bits : 0) / 8;
    if (stride == 0 || stride % 4 || stride * uint64_t(h) > frame->buffer_len) return false;
    NetGrab_DoFlip(p, uint32_t(stride), uint32_t(h));
    return true;
}

bool ImbrexFinish_Frame(ImbrexFinisher* fin, ioctl_grabframe2* frame, ImbrexFrameMemory* memory, uint32_t format,
                        const zet_rect& r) {
    ioctl_grabframe2& h = *frame;
    if (h.result != ZET_FRAME_OK) {
        h.format = format;
        return true;
    }
    // Row order is turned once, at the end, after any rotation.
    if (!ImbrexFinish_Convert(fin, frame, memory, format & ~ZetFormat_BottomUp, true)) return false;
    h.format = format;
    if (!zetcom_format_is_compressed(format)) {
        const uint32_t rotation = zetcom_format_rotation(format);
        bool ok;
        if (zetcom_format_scale(format)) {
            // The grabber sends the whole picture; it is scaled here to the
            // rectangle's size, which must start at the origin.
            const bool sized = r.width > 0 && r.height > 0;
            if (r.x != 0 || r.y != 0)
                ok = false;
            else if (sized && (r.width != h.crop.width || r.height != h.crop.height))
                ok = ImbrexFinish_Scale(fin, frame, memory, r.width, r.height, rotation);
            else
                ok = ImbrexFinish_Turn(fin, frame, memory, rotation);
        } else if (r.x > 0 || r.y > 0 || (r.width > 0 && r.height > 0)) {
            ok = ImbrexFinish_Crop(frame, r) && ImbrexFinish_Turn(fin, frame, memory, rotation);
        } else {
            ok = ImbrexFinish_Turn(fin, frame, memory, rotation);
        }
        if (!ok) return false;
    }
    h.format &= ~(ZetFormat_ScaleMask | ZetFormat_RotateMask | ZetFormat_BottomUp);
    if ((format & ZetFormat_BottomUp) && ImbrexFinish_Flip(frame)) h.format |= ZetFormat_BottomUp;
    return true;
}
