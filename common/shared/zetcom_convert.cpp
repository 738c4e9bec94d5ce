// Conversion dispatch: the table of converters between format ids, frame
// copies, fills by format, and Imbrex_ConvertFrame for network frames.
#include "common/shared/zetcom_convert.h"

#include <cstring>

#include "common/shared/zetcom_dbgprint.h"
#include "common/shared/zetcom_rgb.h"
#include "common/shared/zetcom_yuv.h"

namespace {

// Turns frames from one pixel format into another by looking up the exact source and destination
// pair in a constant table and calling the function stored there. zetcom_convert checks sizes,
// equal formats and overlapping buffers before the first byte is written, so a refusal leaves the
// destination as it was. zetcom_fill and Imbrex_ConvertFrame choose through switches of their own
// instead of the table, and the latter starts from YUY2 only, rewriting the record's buffer and
// then its format word. The code here keeps no changeable state between calls.
typedef void (*PackedFn)(uint8_t*, const uint8_t*, int32_t);
typedef void (*PlanarFn)(uint8_t*, const uint8_t*, int32_t, int32_t);
typedef void (*AveragingFn)(uint8_t*, const uint8_t*, int32_t, int32_t, int32_t);

// One converter: exactly one of the three calls is set. Packed converters get
// the source byte count, planar ones width and height (and the averaging flag).
struct Converter {
    // Both ids are bare format ids without flag bits, because FindConverter compares them for
    // plain equality.
    uint32_t src;
    uint32_t dst;
    PackedFn packed;
    PlanarFn planar;
    AveragingFn averaging;
    bool inPlace; // accepts a null source (converts the destination where it lies)
};

// These builders null the two pointers an entry does not use, which lets the dispatch test packed,
// then planar, and take averaging as the remaining case. Planar and Averaging also fix inPlace at
// false, so such converters are never called with a null or shared source.
constexpr Converter Packed(uint32_t s, uint32_t d, PackedFn f, bool inPlace) { return {s, d, f, nullptr, nullptr, inPlace}; }
constexpr Converter Planar(uint32_t s, uint32_t d, PlanarFn f) { return {s, d, nullptr, f, nullptr, false}; }
constexpr Converter Averaging(uint32_t s, uint32_t d, AveragingFn f) { return {s, d, nullptr, nullptr, f, false}; }

// Pairs have a direction: YUY2 to BGR24 is listed, YUY2 to RGB24 is not and fails. Two functions
// serve both directions, since exchanging bytes undoes itself: zetcom_convertRGB24toBGR24 and
// zetcom_convertYUY2to2VUY.
const Converter kConverters[] = {
    // RGB24
    Packed(ZetFormat_RGB24, ZetFormat_RGB4, zetcom_convertRGB24toRGB4, true),
    Packed(ZetFormat_RGB24, ZetFormat_RGB8, zetcom_convertRGB24toRGB8, true),
    Packed(ZetFormat_RGB24, ZetFormat_RGB16, zetcom_convertRGB24toRGB16, true),
    Packed(ZetFormat_RGB24, ZetFormat_BGR16, zetcom_convertRGB24toBGR16, true),
    Packed(ZetFormat_RGB24, ZetFormat_BGR24, zetcom_convertRGB24toBGR24, true),
    Packed(ZetFormat_RGB24, ZetFormat_ARGB32, zetcom_convertRGB24toARGB32, false),
    // BGR24
    Packed(ZetFormat_BGR24, ZetFormat_RGB4, zetcom_convertBGR24toRGB4, true),
    Packed(ZetFormat_BGR24, ZetFormat_RGB8, zetcom_convertBGR24toRGB8, true),
    Packed(ZetFormat_BGR24, ZetFormat_RGB16, zetcom_convertBGR24toRGB16, true),
    Packed(ZetFormat_BGR24, ZetFormat_BGR16, zetcom_convertBGR24toBGR16, true),
    Packed(ZetFormat_BGR24, ZetFormat_ARGB32, zetcom_convertBGR24toARGB32, false),
    Packed(ZetFormat_BGR24, ZetFormat_RGB24, zetcom_convertRGB24toBGR24, true),
    // ARGB32
    Packed(ZetFormat_ARGB32, ZetFormat_RGB24, zetcom_convertARGB32toRGB24, false),
    Packed(ZetFormat_ARGB32, ZetFormat_BGR24, zetcom_convertARGB32toBGR24, false),
    Packed(ZetFormat_RGB24, ZetFormat_YUY2, zetcom_convertRGB24toYUY2, false),
    Packed(ZetFormat_RGB24, ZetFormat_2VUY, zetcom_convertRGB24to2VUY, false),
    Planar(ZetFormat_RGB24, ZetFormat_YV12, zetcom_convertRGB24toYV12),
    Planar(ZetFormat_RGB24, ZetFormat_I420, zetcom_convertRGB24toI420),
    Packed(ZetFormat_BGR24, ZetFormat_YUY2, zetcom_convertBGR24toYUY2, false),
    Packed(ZetFormat_BGR24, ZetFormat_2VUY, zetcom_convertBGR24to2VUY, false),
    Planar(ZetFormat_BGR24, ZetFormat_YV12, zetcom_convertBGR24toYV12),
    Planar(ZetFormat_BGR24, ZetFormat_I420, zetcom_convertBGR24toI420),
    Planar(ZetFormat_BGR24, ZetFormat_NV12, zetcom_convertBGR24toNV12),
    Packed(ZetFormat_ARGB32, ZetFormat_YUY2, zetcom_convertARGB32toYUY2, false),
    Packed(ZetFormat_ARGB32, ZetFormat_2VUY, zetcom_convertARGB32to2VUY, false),
    // YUY2
    Packed(ZetFormat_YUY2, ZetFormat_RGB4, zetcom_convertYUY2toRGB4, true),
    Packed(ZetFormat_YUY2, ZetFormat_RGB8, zetcom_convertYUY2toRGB8, true),
    Packed(ZetFormat_YUY2, ZetFormat_RGB16, zetcom_convertYUY2toRGB16, true),
    Packed(ZetFormat_YUY2, ZetFormat_BGR16, zetcom_convertYUY2toBGR16, true),
    Packed(ZetFormat_YUY2, ZetFormat_BGR24, zetcom_convertYUY2toBGR24, false),
    Packed(ZetFormat_YUY2, ZetFormat_2VUY, zetcom_convertYUY2to2VUY, true),
    Averaging(ZetFormat_YUY2, ZetFormat_YV12, zetcom_convertYUY2toYV12),
    Averaging(ZetFormat_YUY2, ZetFormat_I420, zetcom_convertYUY2toI420),
    Averaging(ZetFormat_YUY2, ZetFormat_NV12, zetcom_convertYUY2toNV12),
    // 2VUY
    Packed(ZetFormat_2VUY, ZetFormat_RGB4, zetcom_convert2VUYtoRGB4, true),
    Packed(ZetFormat_2VUY, ZetFormat_RGB8, zetcom_convert2VUYtoRGB8, true),
    Packed(ZetFormat_2VUY, ZetFormat_RGB16, zetcom_convert2VUYtoRGB16, true),
    Packed(ZetFormat_2VUY, ZetFormat_BGR16, zetcom_convert2VUYtoBGR16, true),
    Packed(ZetFormat_2VUY, ZetFormat_BGR24, zetcom_convert2VUYtoBGR24, false),
    Packed(ZetFormat_2VUY, ZetFormat_YUY2, zetcom_convertYUY2to2VUY, true),
    // BGR16, YV12, I420, NV12
    Packed(ZetFormat_BGR16, ZetFormat_YUY2, zetcom_convertBGR16toYUY2, false),
    Planar(ZetFormat_YV12, ZetFormat_BGR24, zetcom_convertYV12toBGR24),
    Planar(ZetFormat_I420, ZetFormat_RGB24, zetcom_convertI420toRGB24),
    Planar(ZetFormat_I420, ZetFormat_BGR24, zetcom_convertI420toBGR24),
    Planar(ZetFormat_NV12, ZetFormat_RGB8, zetcom_convertNV12toRGB8),
    Planar(ZetFormat_NV12, ZetFormat_RGB16, zetcom_convertNV12toRGB16),
    Planar(ZetFormat_NV12, ZetFormat_BGR24, zetcom_convertNV12toBGR24),
};

// The destination comes first here, while the table entries name the source first; swapped
// arguments would silently find the reverse converter or none.
const Converter* FindConverter(uint32_t dstId, uint32_t srcId) {
    for (const Converter& c : kConverters)
        if (c.src == srcId && c.dst == dstId) return &c;
    return nullptr;
}

// The division comes last so that formats with 12 bits a pixel come out right: 2 x 2 pixels give 4
// * 12 / 8 = 6 bytes.
int64_t FrameBytes(uint32_t format, int32_t width, int32_t height) {
    return int64_t(width) * int64_t(height) * zetcom_format_bpp(format) / 8;
}

}  // namespace

bool zetcom_convert(uint8_t* dst, uint32_t dstFormat, const uint8_t* src, uint32_t srcFormat, int32_t width,
                    int32_t height, int32_t average) {
    // Flag bits are dropped here, so a differing ZetFormat_BottomUp does not turn the picture on
    // this path, unlike in Imbrex_ConvertFrame.
    const uint32_t d = zetcom_format_id(dstFormat), s = zetcom_format_id(srcFormat);
    // Must precede the size computation: two negative sides would multiply to a positive byte
    // count.
    if (width < 0 || height < 0) return false;
    const int64_t srcBytes = FrameBytes(s, width, height);
    const int64_t dstBytes = FrameBytes(d, width, height);
    // Both sizes are tested because a conversion can grow the frame, as RGB24 to ARGB32 does. The
    // later narrowing of srcBytes to int32_t relies on this limit.
    if (srcBytes > ZETCOM_MAX_FRAME_BYTES || dstBytes > ZETCOM_MAX_FRAME_BYTES) return false;

    if (d == s) {
        // With nothing to move the call succeeds even when dst is null, so this test has to stay
        // ahead of the null check below.
        if (srcBytes == 0 || !src || src == dst) return true;
        if (!dst) return false;
        // memmove permits partly overlapping buffers; the overlap refusal further down concerns
        // real conversions only.
        std::memmove(dst, src, size_t(srcBytes));
        return true;
    }
    const Converter* c = FindConverter(d, s);
    if (!c || !dst) return false;
    const bool shared = !src || src == dst;
    if (!shared) { // partial overlap (addresses as integers: unrelated buffers)
        const uintptr_t d0 = reinterpret_cast<uintptr_t>(dst), s0 = reinterpret_cast<uintptr_t>(src);
        // Half-open ranges: with dst at 1000 and 100 bytes in each frame, a source at 1100 only
        // touches and passes, while one at 1050 is refused. Each side uses its own size because
        // the two formats may differ.
        if (d0 < s0 + uintptr_t(srcBytes) && s0 < d0 + uintptr_t(dstBytes)) return false;
    }
    // Past this point src is a separate, non-null buffer for the planar and averaging calls.
    if (shared && !c->inPlace) return false;
    // A shared buffer is passed on as a null source, the converters' sign for working in place.
    // The count is in source bytes: 4 x 2 pixels of YUY2 to RGB8 pass 16 although 8 are produced.
    if (c->packed)
        c->packed(dst, shared ? nullptr : src, int32_t(srcBytes));
    else if (c->planar)
        c->planar(dst, src, width, height);
    else
        c->averaging(dst, src, width, height, average);
    return true;
}

void zetcom_fill(uint8_t* buffer, int32_t count, uint32_t format, uint8_t red, uint8_t green, uint8_t blue) {
    // count is in bytes, not pixels, for each format.
    if (!buffer || count <= 0) return;
    switch (zetcom_format_id(format)) {
    case ZetFormat_RGB4: {
        // One byte holds two RGB4 pixels, so the nibble is doubled: n = 5 fills with 0x55.
        const uint8_t n = zetcom_pack_rgb4(red, green, blue);
        std::memset(buffer, (n << 4) | n, size_t(count));
        return;
    }
    case ZetFormat_RGB8:
        std::memset(buffer, zetcom_pack_rgb8(red, green, blue), size_t(count));
        return;
    case ZetFormat_RGB16: zetcom_fillRGB16(buffer, count, red, green, blue); return;
    case ZetFormat_BGR16: zetcom_fillBGR16(buffer, count, red, green, blue); return;
    case ZetFormat_RGB24: zetcom_fillRGB24(buffer, count, red, green, blue); return;
    case ZetFormat_BGR24: zetcom_fillBGR24(buffer, count, red, green, blue); return;
    case ZetFormat_ARGB32: zetcom_fillARGB32(buffer, count, red, green, blue); return;
    // YUY2 and 2VUY store two pixels in four bytes, so only complete groups are painted: a count
    // of 10 fills 8 bytes and leaves the last 2 alone.
    case ZetFormat_YUY2: zetcom_fillYUY2(buffer, count & ~3, red, green, blue); return;
    case ZetFormat_2VUY: zetcom_fill2VUY(buffer, count & ~3, red, green, blue); return;
    case ZetFormat_YV12: zetcom_fillYV12(buffer, count, red, green, blue); return;
    case ZetFormat_I420: zetcom_fillI420(buffer, count, red, green, blue); return;
    case ZetFormat_NV12: zetcom_fillNV12(buffer, count, red, green, blue); return;
    case ZetFormat_Y8: zetcom_fillY8(buffer, count, red, green, blue); return;
    default:
        if (zetcom_log_enabled(3)) zetcom_log(3, "zetcom_fill: unsupported format 0x%08x\n", format);
        std::memset(buffer, 0, size_t(count));
        return;
    }
}

bool Imbrex_ConvertFrame(ioctl_grabframe2* frame, uint32_t format) {
    if (!frame) return false;
    const uint32_t want = zetcom_format_id(format);
    const uint32_t have = zetcom_format_id(frame->format);
    // Equal ids succeed before the buffer and lengths are looked at, compressed formats included.
    if (want == have) {
        frame->format = have;
        return true;
    }
    if (zetcom_format_is_compressed(want) || zetcom_format_is_compressed(have)) return false;
    if (have != ZetFormat_YUY2) return false;
    uint8_t* buffer = static_cast<uint8_t*>(frame->buffer);
    const uint32_t length = frame->image_len;
    // Keeps the conversion inside the buffer, and the upper limit makes the cast to int32_t below
    // valid.
    if (!buffer || length > frame->buffer_len || length > uint32_t(ZETCOM_MAX_FRAME_BYTES)) return false;
    const int32_t count = int32_t(length);
    switch (want) {
    case ZetFormat_RGB4:
        zetcom_convertYUY2toRGB4(buffer, nullptr, count);
        // YUY2 takes 16 bits a pixel and RGB4 takes 4, so 614400 bytes (640 x 480) shrink to
        // 153600. The result is never larger than the source in the cases offered, which is why
        // one buffer is enough.
        frame->image_len = length / 4;
        break;
    case ZetFormat_RGB8:
        zetcom_convertYUY2toRGB8(buffer, nullptr, count);
        frame->image_len = length / 2;
        break;
    case ZetFormat_RGB16:
    case ZetFormat_BGR16:
        // The exclusive or compares the full words, so the picture is flipped only if exactly one
        // of them has the bit. It has to read frame->format before the assignment at the end,
        // which stores the bare id.
        if ((format ^ frame->format) & ZetFormat_BottomUp) {
            // The flip walks crop width x height pixels of two bytes: they
            // must lie within the image.
            const int32_t w = frame->crop.width, h = frame->crop.height;
            // Returns before anything is written, so the record stays intact; the product is taken
            // in 64 bits because the crop fields could overflow 32.
            if (w <= 0 || h <= 0 || int64_t(w) * int64_t(h) * 2 > int64_t(length)) return false;
            if (want == ZetFormat_RGB16)
                zetcom_flipYUY2toRGB16(buffer, nullptr, w, h);
            else
                zetcom_flipYUY2toBGR16(buffer, nullptr, w, h);
        } else if (want == ZetFormat_RGB16) {
            zetcom_convertYUY2toRGB16(buffer, nullptr, count);
        } else {
            zetcom_convertYUY2toBGR16(buffer, nullptr, count);
        }
        // Source and result both use two bytes a pixel, so image_len stays as it is.
        break;
    case ZetFormat_2VUY:
        zetcom_convertYUY2to2VUY(buffer, nullptr, count);
        break;
    default:
        return false;
    }
    // Written last, so that each refusal above leaves the old format in the record.
    frame->format = want;
    return true;
}
