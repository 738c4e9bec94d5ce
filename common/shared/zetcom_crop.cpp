// Rectangle normalisation, intersection and union, and the crop of packed and
// planar frames (in place or into another buffer). No allocation.
#include "common/shared/zetcom_crop.h"

#include <algorithm>
#include <cstring>

namespace {

// Cuts a rectangle out of a frame by moving its rows to the start of the destination, packed
// without gaps. zetcom_crop normalises a copy of the rectangle, converts it to memory rows for
// bottom-up frames, checks both buffer lengths and then moves either packed rows or separate
// planes. Source and destination may share a buffer because planes and rows are moved in ascending
// order. The destination's size and format are written after the moves, and its length field is
// only read, as the capacity.
bool IsFourTwoZero(uint32_t id) {
    return id == ZetFormat_YV12 || id == ZetFormat_I420 || id == ZetFormat_NV12;
}

int32_t Clamp32(int64_t v) {
    return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Moves rows bytes of each of count rows from src (stride srcStride) to dst
// (stride dstStride). The destination never lies behind its source row and
// rows are moved first to last, so a shared buffer is safe.
void MoveRows(uint8_t* dst, size_t dstStride, const uint8_t* src, size_t srcStride, size_t bytes, size_t count) {
    // Without gaps on either side the rows form one block, so a single move does.
    if (bytes == dstStride && bytes == srcStride) {
        if (dst != src) std::memmove(dst, src, bytes * count);
        return;
    }
    // memmove is needed because a row can overlap itself in a shared buffer: with stride 8, 4
    // bytes and a source offset of 2, row 0 goes from bytes 2-5 to 0-3.
    for (size_t i = 0; i < count; ++i) std::memmove(dst + i * dstStride, src + i * srcStride, bytes);
}

// Either pointer may be null; data, length and format of the image are left alone.
void FailCrop(zetcom_image* dst, zet_rect* rect) {
    if (dst) {
        dst->width = 0;
        dst->height = 0;
    }
    if (rect) *rect = zet_rect{};
}

// Planar crop: the luma plane like an 8-bit frame, then for YV12 and I420 the
// two (W / 2) x (H / 2) chroma planes, for NV12 the interleaved chroma plane
// of W bytes x H / 2 rows, each placed right behind the previous plane.
void zetcom_crop_planar(const zetcom_image* src, zetcom_image* dst, const zet_rect& r) {
    const uint32_t id = zetcom_format_id(src->format);
    const size_t W = size_t(src->width), H = size_t(src->height);
    const size_t x = size_t(r.x), y = size_t(r.y), w = size_t(r.width), h = size_t(r.height);
    MoveRows(dst->data, w, src->data + y * W + x, W, w, h);
    if (id == ZetFormat_YV12 || id == ZetFormat_I420) {
        const size_t sw = W / 2, sh = H / 2, dw = w / 2, dh = h / 2;
        const uint8_t* s = src->data + W * H;
        uint8_t* d = dst->data + w * h;
        // For an 8 x 4 I420 frame cut to 4 x 2 at (4, 2), the source planes start at 32 and 40 and
        // the results at 8 and 10; the first plane is read from 32 + 1 * 4 + 2 = 38.
        for (int plane = 0; plane < 2; ++plane) {
            MoveRows(d, dw, s + (y / 2) * sw + x / 2, sw, dw, dh);
            s += sw * sh;
            d += dw * dh;
        }
    } else if (id == ZetFormat_NV12) {
        // x is not halved, since a chroma pair spans two pixels and two bytes. It must be even or
        // the two components change places; the alignment to 4 ensures that.
        MoveRows(dst->data + w * h, w, src->data + W * H + (y / 2) * W + x, W, w, h / 2);
    }
    dst->width = r.width;
    dst->height = r.height;
    // Keeps the id, bits 20 and 21 and the top four bits, so a bottom-up frame stays marked as
    // such.
    dst->format = src->format & 0xF030FFFFu;
}

}  // namespace

bool zetcom_crop_normalize_rect(zet_rect* rect, int32_t width, int32_t height, uint32_t format) {
    if (!rect) return false;
    const int64_t W = width, H = height;
    const int64_t x = rect->x, y = rect->y;
    const int64_t right = x + rect->width, bottom = y + rect->height; // 64 bits: hostile rectangles
    const int64_t x0 = x >= 0 ? std::min(W, x) : 0;
    int64_t y0 = y >= 0 ? std::min(H, y) : 0;
    const int64_t x1 = right <= W ? std::max(right, x0) : W;
    int64_t y1 = bottom <= H ? std::max(bottom, y0) : H;
    if (IsFourTwoZero(zetcom_format_id(format))) {
        // Rows widen to even limits where columns shrink: rows 3 to 5 become 2 to 6. If an odd
        // height makes the end exceed H, it steps back by 2.
        y1 = (y1 + 1) & ~int64_t(1);
        if (y1 > H) y1 -= 2;
        y0 &= ~int64_t(1);
    }
    // x = 5 with width 10 ends at 15, which becomes 8 to 12, a width of 4.
    const int64_t xs = (x0 + 3) & ~int64_t(3), xe = x1 & ~int64_t(3);
    zet_rect r;
    // An all-zero rectangle lands here and in the row case below, and so selects the entire frame.
    // The full width is taken as it is, even when it is not a multiple of 4.
    if (xs == xe) {
        r.x = 0;
        r.width = width;
    } else {
        r.x = Clamp32(xs);
        r.width = Clamp32(xe - xs);
    }
    if (y0 == y1) {
        r.y = 0;
        r.height = height;
    } else {
        r.y = Clamp32(y0);
        r.height = Clamp32(y1 - y0);
    }
    *rect = r;
    return r.width > 0 && r.height > 0;
}

int64_t zetcom_rect_intersect(zet_rect* out, const zet_rect* a, const zet_rect* b) {
    zet_rect r{};
    int64_t area = 0;
    if (a && b) {
        const int64_t left = std::max<int64_t>(a->x, b->x), top = std::max<int64_t>(a->y, b->y);
        const int64_t right = std::min(int64_t(a->x) + a->width, int64_t(b->x) + b->width);
        const int64_t bottom = std::min(int64_t(a->y) + a->height, int64_t(b->y) + b->height);
        // Strict comparisons: rectangles that only share an edge do not meet. {0,0,10,10} and
        // {8,8,10,10} give {8,8,2,2} and area 4.
        if (right > left && bottom > top) {
            r = {int32_t(left), int32_t(top), Clamp32(right - left), Clamp32(bottom - top)};
            area = int64_t(r.width) * r.height;
        }
    }
    // Stored after both inputs have been read, so out may be a or b.
    if (out) *out = r;
    return area;
}

int64_t zetcom_rect_union(zet_rect* out, const zet_rect* a, const zet_rect* b) {
    // Null counts as empty, and an empty rectangle must not stretch the box towards its origin.
    auto empty = [](const zet_rect* q) { return !q || q->width <= 0 || q->height <= 0; };
    zet_rect r{};
    if (empty(a) && !empty(b)) {
        r = *b;
    } else if (!empty(a) && empty(b)) {
        r = *a;
    } else if (!empty(a) && !empty(b)) {
        const int64_t left = std::min(a->x, b->x), top = std::min(a->y, b->y);
        const int64_t right = std::max(int64_t(a->x) + a->width, int64_t(b->x) + b->width);
        const int64_t bottom = std::max(int64_t(a->y) + a->height, int64_t(b->y) + b->height);
        r = {int32_t(left), int32_t(top), Clamp32(right - left), Clamp32(bottom - top)};
    }
    if (out) *out = r;
    // Area of the box, gaps included: 2 x 2 squares at x = 0 and x = 4 in the same rows give 6 * 2
    // = 12.
    return int64_t(r.width) * r.height;
}

bool zetcom_crop(const zetcom_image* src, zetcom_image* dst, zet_rect* rect) {
    if (!src || !dst || !rect || !src->data || !dst->data) {
        FailCrop(dst, rect);
        return false;
    }
    const uint32_t id = zetcom_format_id(src->format);
    const int32_t W = src->width, H = src->height;
    const int32_t bpp = zetcom_format_bpp(id);
    zet_rect n = *rect;
    if (zetcom_format_is_compressed(id) || bpp == 0 || W <= 0 || H <= 0 ||
        !zetcom_crop_normalize_rect(&n, W, H, src->format)) {
        FailCrop(dst, rect);
        return false;
    }
    zet_rect r = n;
    // Bottom-up frames store the last picture row first: with H = 480, rows 0 to 99 lie at memory
    // row 380. Only r is turned; the caller receives n.
    if (src->format & ZetFormat_BottomUp) r.y = H - r.y - r.height;

    // Both buffers must hold their frames (network frames arrive here too).
    const uint32_t srcBytes = zetcom_format_bytes(id, W, H);
    const uint32_t dstBytes = zetcom_format_bytes(id, r.width, r.height);
    // Y8 takes the planar path with its single plane.
    const bool planar = IsFourTwoZero(id) || id == ZetFormat_Y8;
    const bool evenSize = (W % 2 == 0) && (H % 2 == 0);
    if (srcBytes == 0 || dstBytes == 0 || src->length < srcBytes || dst->length < dstBytes ||
        ((id == ZetFormat_YUY2 || id == ZetFormat_2VUY || IsFourTwoZero(id)) && !evenSize)) {
        FailCrop(dst, rect);
        return false;
    }

    if (planar) {
        zetcom_crop_planar(src, dst, r);
    } else {
        // Aligning x to 4 pixels makes the row start a whole byte even at 4 bits a pixel, where x
        // = 4 is byte 2.
        const size_t stride = size_t(W) * size_t(bpp) / 8;
        const size_t rowBytes = size_t(r.width) * size_t(bpp) / 8;
        const uint8_t* from = src->data + size_t(r.y) * stride + size_t(r.x) * size_t(bpp) / 8;
        // Full-width rows are contiguous in both buffers.
        if (r.width >= W) {
            if (from != dst->data) std::memmove(dst->data, from, rowBytes * size_t(r.height));
        } else {
            MoveRows(dst->data, rowBytes, from, stride, rowBytes, size_t(r.height));
        }
        dst->width = r.width;
        dst->height = r.height;
        dst->format = src->format & 0xF000FFFFu;
    }
    *rect = n;
    return true;
}
