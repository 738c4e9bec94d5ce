// Frame scaler: the per-stream cache of the engine context, the plane table,
// the scale-mode dispatch with its fall-backs, the nearest-pixel line
// scalers and the 1/128 weighted average of 24-bit frames.
#include "common/shared/zetcom_scale.h"
#include "common/shared/zetcom_alloc.h"

#include <cstdlib>
#include <cstring>

#include "common/shared/zetcom_swscale.h"

#ifdef ZETCOM_KERNEL
#include "tobra/s_mem.h"
#endif

namespace {

// The scale mode is not among the bits kept, so the word stored in dst does not repeat the request
// that has just been served.
constexpr uint32_t kOutputMask = 0x8030FFFFu; // id, rotation bits and bit 31

// These ids keep their chroma in half-height rows. Both scale calls therefore insist on even
// heights for them, and NearestFor has no line scaler for them, so a change of size goes through
// the engine.
bool Is420(uint32_t id) { return id == ZetFormat_YV12 || id == ZetFormat_I420 || id == ZetFormat_NV12; }

// Engine filter flag of scale modes 3 to 12; 0 for other modes.
int FilterFlag(uint32_t mode)
{
    // A 0 makes zetcom_swscale_create refuse the mode. Cases 7 and 8 also serve nearest and
    // average requests, which zetcom_scale (for ids without a line scaler) and zetcom_scale2
    // renumber before a context is built.
    switch (mode) {
    case 3: return ZETCOM_SWS_FAST_BILINEAR;
    case 4: return ZETCOM_SWS_BILINEAR;
    case 5: return ZETCOM_SWS_BICUBIC;
    case 6: return ZETCOM_SWS_COSINE;
    case 7: return ZETCOM_SWS_POINT;
    case 8: return ZETCOM_SWS_AREA;
    case 9: return ZETCOM_SWS_BICUBLIN;
    case 10: return ZETCOM_SWS_SINC;
    case 11: return ZETCOM_SWS_LANCZOS;
    case 12: return ZETCOM_SWS_SPLINE;
    default: return 0;
    }
}

uint32_t WithMode(uint32_t format, uint32_t mode)
{
    // The old mode is cleared first because a plain OR would mix the two numbers. The new mode is
    // not masked, so it must fit the scale field or it would spill into the neighbouring bits.
    return (format & ~ZetFormat_ScaleMask) | (mode << ZetFormat_ScaleShift);
}

// Frees the context when sizes or format differ from the last call.
void ChangeTest(zetcom_scaler* s, int32_t sw, int32_t sh, int32_t dw, int32_t dh, uint32_t format)
{
    // The whole format word is compared, so a new scale mode or a changed rotation bit drops the
    // context too. The callers run this before their own checks: a refused call still replaces the
    // remembered sizes, and the next call with the earlier sizes has to build a context again.
    if (sw == s->srcWidth && sh == s->srcHeight && dw == s->dstWidth && dh == s->dstHeight && format == s->format)
        return;
    zetcom_sws_freeContext(s->context);
    s->context = nullptr;
    s->srcWidth = sw;
    s->srcHeight = sh;
    s->dstWidth = dw;
    s->dstHeight = dh;
    s->format = format;
}

// Bytes of an equal-size copy; 0 for ids without a layout (the compressed
// transfer forms), which are accepted at equal size and left as they are.
int64_t CopyBytes(uint32_t id, int64_t w, int64_t h)
{
    switch (id) {
    // Two 4-bit pixels share a byte and an odd last pixel takes a whole one: 5 pixels need 3 bytes
    // a row.
    case ZetFormat_RGB4: return ((w + 1) >> 1) * h;
    case ZetFormat_RGB8: case ZetFormat_Y8: return w * h;
    case ZetFormat_RGB16: case ZetFormat_YUY2: case ZetFormat_2VUY: case ZetFormat_BGR16: return 2 * w * h;
    case ZetFormat_RGB24: case ZetFormat_BGR24: return 3 * w * h;
    // One luma byte per pixel plus two quarter-size chroma planes make 1.5 bytes per pixel: 640 x
    // 480 gives 320 * 480 * 3 = 460800 bytes.
    case ZetFormat_YV12: case ZetFormat_I420: case ZetFormat_NV12: return ((w + 1) >> 1) * h * 3;
    case ZetFormat_ARGB32: return 4 * w * h;
    default: return 0;
    }
}

// Builds the engine context for the cached sizes and the effective mode.
bool zetcom_swscale_create(zetcom_scaler* s)
{
    // The context is built from sizes, engine format and filter; strides and offsets are not part
    // of it, so they may change between calls without a rebuild. effectiveFormat must be set
    // before this runs. Both sides share one id, so testing the source's engine format covers the
    // destination as well.
    const uint32_t id = zetcom_format_id(s->format);
    s->srcEngineFormat = zetcom_fill_plane_arrays(id, s->srcWidth, s->srcHeight, s->srcOffsets, s->srcStrides);
    s->dstEngineFormat = zetcom_fill_plane_arrays(id, s->dstWidth, s->dstHeight, s->dstOffsets, s->dstStrides);
    const int flag = FilterFlag(zetcom_format_scale(s->effectiveFormat));
    if (s->srcEngineFormat < 0 || flag == 0) return false;
    s->context = zetcom_sws_getContext(s->srcWidth, s->srcHeight, s->srcEngineFormat, s->dstWidth, s->dstHeight,
                                       s->dstEngineFormat, flag);
    return s->context != nullptr;
}

bool RunEngine(zetcom_scaler* s, const uint8_t* src, uint8_t* dst)
{
    // A stride of 0 marks a plane the format does not have; its pointers stay null. The whole
    // source goes in as a single slice starting at row 0, so the call succeeds exactly when the
    // engine reports dstHeight rows written.
    const uint8_t* sp[4] = {};
    uint8_t* dp[4] = {};
    int ss[4] = {}, ds[4] = {};
    for (int p = 0; p < 4; p++) {
        if (s->srcStrides[p] == 0) continue;
        sp[p] = src + s->srcOffsets[p];
        dp[p] = dst + s->dstOffsets[p];
        ss[p] = int(s->srcStrides[p]);
        ds[p] = int(s->dstStrides[p]);
    }
    return zetcom_sws_scale(s->context, sp, ss, 0, s->srcHeight, dp, ds) == s->dstHeight;
}

// ---------------------------------------------------------------------------
// Nearest pixel.

using LineFn = void (*)(const uint8_t* src, uint8_t* dst, int s, int d);

// B is the bytes per pixel. When enlarging, source pixel i fills outputs i * d / s up to (i + 1) *
// d / s, and one run ends where the next begins, so no output is left out: s = 2, d = 5 gives 0-1
// and 2-4. When shrinking, output j takes the pixel under its centre: s = 5, d = 2 picks pixels 1
// and 3.
template <int B>
void NearestLine(const uint8_t* src, uint8_t* dst, int s, int d)
{
    if (s == d) {
        std::memcpy(dst, src, size_t(s) * B);
    } else if (d > s) {
        for (int i = 0; i < s; i++) {
            const int a = int(int64_t(i) * d / s), b = int(int64_t(i + 1) * d / s);
            for (int k = a; k < b; k++) std::memcpy(dst + k * B, src + i * B, B);
        }
    } else {
        for (int j = 0; j < d; j++) {
            const int i = int((2 * int64_t(j) + 1) * s / (2 * int64_t(d)));
            std::memcpy(dst + j * B, src + i * B, B);
        }
    }
}

// The even pixel of a pair sits in the high half of the byte.
inline int Nibble(const uint8_t* row, int i) { return (i & 1) ? (row[i >> 1] & 15) : (row[i >> 1] >> 4); }

void NearestLine4(const uint8_t* src, uint8_t* dst, int s, int d)
{
    if (s == d) {
        std::memcpy(dst, src, size_t(s + 1) >> 1);
        return;
    }
    // Walks the outputs instead of the source runs, because two outputs share one byte and are
    // written together. The enlarging formula inverts the runs of NearestLine: with s = 2 and d =
    // 5, outputs 0 and 1 give pixel 0 and outputs 2 to 4 give pixel 1.
    auto sourceOf = [&](int j) {
        if (d < s) return int((2 * int64_t(j) + 1) * s / (2 * int64_t(d)));
        // The source pixel whose run holds j.
        return int(((int64_t(j) + 1) * s + d - 1) / d - 1);
    };
    for (int j = 0; j < d; j += 2) {
        const int hi = Nibble(src, sourceOf(j));
        // With an odd d the last byte holds one pixel and its low half is set to 0.
        const int lo = j + 1 < d ? Nibble(src, sourceOf(j + 1)) : 0;
        dst[j >> 1] = uint8_t((hi << 4) | lo);
    }
}

// Packed 4:2:2: luma at 2 i + y, chroma of pair p at 4 p + u and 4 p + v.
template <int Y, int U, int V>
void NearestLine422(const uint8_t* src, uint8_t* dst, int s, int d)
{
    if (s == d) {
        std::memcpy(dst, src, size_t(s) * 2);
        return;
    }
    if (d < s) {
        // Luma follows the pixel under the centre of j. Chroma is taken from that pixel's pair, U
        // on even outputs and V on odd ones, so the two can come from different pairs: s = 8, d =
        // 4 reads pixels 1 and 3, giving U of pair 0 and V of pair 1.
        for (int j = 0; j < d; j++) {
            const int i = int((2 * int64_t(j) + 1) * s / (2 * int64_t(d)));
            dst[2 * j + Y] = src[2 * i + Y];
            const int pair = i >> 1;
            if ((j & 1) == 0) dst[4 * (j >> 1) + U] = src[4 * pair + U];
            else dst[4 * (j >> 1) + V] = src[4 * pair + V];
        }
        return;
    }
    for (int i = 0; i < s; i++) {
        const int a = int(int64_t(i) * d / s), b = int(int64_t(i + 1) * d / s);
        const int pair = i >> 1;
        for (int k = a; k < b; k++) {
            dst[2 * k + Y] = src[2 * i + Y];
            if (k & 1) continue; // a run starting at an odd position writes luma only
            dst[4 * (k >> 1) + U] = src[4 * pair + U];
            // An even k equal to d - 1 occurs when d is odd; its V would lie past the 2 * d bytes
            // of the row. With d = 5 and k = 4, V belongs at byte 10 or 11 of a 10-byte row.
            if (k != d - 1) dst[4 * (k >> 1) + V] = src[4 * pair + V];
        }
    }
}

LineFn NearestFor(uint32_t id)
{
    // Null for the 4:2:0 ids, ARGB32 and the compressed forms; ScaleNearest turns that into a
    // failure.
    switch (id) {
    case ZetFormat_RGB4: return NearestLine4;
    case ZetFormat_RGB8: case ZetFormat_Y8: return NearestLine<1>;
    case ZetFormat_RGB16: case ZetFormat_BGR16: return NearestLine<2>;
    case ZetFormat_RGB24: case ZetFormat_BGR24: return NearestLine<3>;
    case ZetFormat_YUY2: return NearestLine422<0, 1, 3>;
    case ZetFormat_2VUY: return NearestLine422<1, 0, 2>;
    default: return nullptr;
    }
}

bool ScaleNearest(const zetcom_image* src, zetcom_image* dst, int bpp)
{
    const LineFn line = NearestFor(zetcom_format_id(src->format));
    if (!line) return false;
    // Rows are taken as tightly packed, without padding. Only 4-bit frames need the rounding up,
    // where an odd width ends in half a byte.
    auto stride = [&](int64_t w) { return bpp == 4 ? ((w + 1) * bpp) / 8 : (w * bpp) / 8; };
    const int64_t ss = stride(src->width), ds = stride(dst->width);
    const int S = src->height, D = dst->height;
    const int sw = src->width, dw = dst->width;
    if (S == D) {
        for (int r = 0; r < S; r++) line(src->data + r * ss, dst->data + r * ds, sw, dw);
    } else if (S < D) {
        for (int i = 0; i < S; i++) {
            const int a = int(int64_t(i) * D / S), b = int(int64_t(i + 1) * D / S);
            // A source row is scaled across once and the remaining rows of its run are copied from
            // that result, so the cost of the line scaler depends on S and not on D.
            if (a >= b) continue;
            uint8_t* first = dst->data + a * ds;
            line(src->data + i * ss, first, sw, dw);
            for (int r = a + 1; r < b; r++) std::memcpy(dst->data + r * ds, first, size_t(ds));
        }
    } else {
        for (int j = 0; j < D; j++) {
            const int i = int((2 * int64_t(j) + 1) * S / (2 * int64_t(D)));
            line(src->data + i * ss, dst->data + j * ds, sw, dw);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Weighted average in 1/128 of a pixel.

// Calls f(source index, weight) for destination sample j of an S -> D axis
// and returns the total weight.
template <class F>
int64_t ForEachWeight(int64_t S, int64_t D, int64_t j, F&& f)
{
    // Weights are relative to the returned total, not to a fixed unit: an unchanged axis gives
    // weight 1 of 1, an exact division by 3 gives three weights of 1 out of 3. The caller has to
    // divide by the total it gets back.
    if (S == D) {
        f(j, 1);
        return 1;
    }
    if (S > D) {
        if (S % D == 0) {
            const int64_t k = S / D;
            for (int64_t t = 0; t < k; t++) f(k * j + t, 1);
            return k;
        }
        // The output's span in 1/128 pixels is cut at source pixel borders. S = 5, D = 2: output 0
        // covers 0 to 320, so pixels 0 and 1 weigh 128 and pixel 2 weighs 64; output 1 starts at
        // 320 and gives pixel 2 its other 64, then 128 to pixels 3 and 4.
        const int64_t a = 128 * j * S / D, b = 128 * (j + 1) * S / D;
        const int64_t s0 = j * S / D, s1 = (j + 1) * S / D;
        const int64_t w0 = 128 * (s0 + 1) - a;
        int64_t total = w0;
        f(s0, w0);
        for (int64_t s = s0 + 1; s < s1; s++) {
            f(s, 128);
            total += 128;
        }
        // The s1 < S test matters for the last output, whose span ends at the edge and has no
        // further pixel to read.
        if (s1 < S && b - 128 * s1 > 0) {
            f(s1, b - 128 * s1);
            total += b - 128 * s1;
        }
        return total;
    }
    if (D % S == 0) {
        f(j / (D / S), 1);
        return 1;
    }
    // i is the source pixel whose run holds j, by the same formula as in NearestLine4. Only the
    // first output of a run can blend, and only if the border falls inside it. S = 2, D = 5: the
    // border lies at 2.5, so output 2 takes 64 of pixel 0 and 64 of pixel 1, and the others are
    // plain copies.
    const int64_t i = ((j + 1) * S + D - 1) / D - 1;
    if (i >= 1 && j == i * D / S) {
        const int64_t fr = 128 * i * D / S - 128 * (i * D / S);
        if (fr > 0) {
            f(i - 1, fr);
            f(i, 128 - fr);
            return 128;
        }
    }
    f(i, 1);
    return 1;
}

// Source row that destination row j copies when enlarging, or -1 when it blends.
int64_t CopiedRow(int64_t S, int64_t D, int64_t j)
{
    // Runs the weights without reading pixels and counts the calls: one call means a plain copy,
    // two mean a blend.
    int64_t row = -1, n = 0;
    ForEachWeight(S, D, j, [&](int64_t i, int64_t) {
        row = i;
        n++;
    });
    return n == 1 ? row : -1;
}

// Sums are 64-bit: 255 x 128 x 128 per unit of the product of the two
// shrink factors passes a signed 32-bit sum for large reductions.
void zetcom_scale_average_24bpp(const zetcom_image* src, zetcom_image* dst)
{
    const int64_t sw = src->width, sh = src->height, dw = dst->width, dh = dst->height;
    const int64_t ss = sw * 3, ds = dw * 3;
    int64_t lastCopied = -1;
    for (int64_t j = 0; j < dh; j++) {
        uint8_t* out = dst->data + j * ds;
        // Consecutive rows copying the same source row are identical, so the second is taken from
        // the row just above. A blended row stores -1 in lastCopied and forces the next row to be
        // computed. This relies on the rows being produced from top to bottom.
        if (sh < dh) {
            const int64_t r = CopiedRow(sh, dh, j);
            if (r >= 0 && r == lastCopied) {
                std::memcpy(out, out - ds, size_t(ds));
                continue;
            }
            lastCopied = r;
        }
        for (int64_t x = 0; x < dw; x++) {
            int64_t acc[3] = {0, 0, 0};
            int64_t colTotal = 0;
            // Rows are the outer loop and columns the inner one, and a pixel's weight is the
            // product of both. colTotal is set again for each row with the same value, as it
            // depends on x alone. Dividing by rowTotal * colTotal keeps the result within 0 to 255
            // and truncates it.
            const int64_t rowTotal = ForEachWeight(sh, dh, j, [&](int64_t r, int64_t wr) {
                const uint8_t* row = src->data + r * ss;
                colTotal = ForEachWeight(sw, dw, x, [&](int64_t c, int64_t wc) {
                    const int64_t w = wr * wc;
                    acc[0] += w * row[3 * c];
                    acc[1] += w * row[3 * c + 1];
                    acc[2] += w * row[3 * c + 2];
                });
            });
            const int64_t total = rowTotal * colTotal;
            for (int k = 0; k < 3; k++) out[3 * x + k] = uint8_t(acc[k] / total);
        }
    }
}

// Plane rows of plane p of a W x H frame of id (4:2:0 chroma planes have
// (H + 1) >> 1 rows).
int64_t PlaneRows(uint32_t id, int p, int64_t h)
{
    return p > 0 && Is420(id) ? (h + 1) >> 1 : h;
}

}  // namespace

int32_t zetcom_fill_plane_arrays(uint32_t format, int32_t width, int32_t height, uint32_t offsets[4],
                                 uint32_t strides[4])
{
    // Strides left at 0 tell RunEngine and zetcom_scale2 that the plane does not exist. The arrays
    // describe a packed frame; zetcom_scale2 replaces them by the caller's layout before it
    // scales.
    for (int p = 0; p < 4; p++) offsets[p] = strides[p] = 0;
    const uint32_t W = uint32_t(width), H = uint32_t(height);
    switch (zetcom_format_id(format)) {
    case ZetFormat_RGB4: strides[0] = (W + 1) >> 1; return ZETCOM_SWS_RGB4;
    case ZetFormat_RGB8: strides[0] = W; return ZETCOM_SWS_BGR8;
    case ZetFormat_RGB16: strides[0] = 2 * W; return ZETCOM_SWS_BGR565;
    case ZetFormat_RGB24: strides[0] = 3 * W; return ZETCOM_SWS_RGB24;
    case ZetFormat_YUY2: strides[0] = 2 * W; return ZETCOM_SWS_YUYV422;
    case ZetFormat_2VUY: strides[0] = 2 * W; return ZETCOM_SWS_UYVY422;
    case ZetFormat_BGR16: strides[0] = 2 * W; return ZETCOM_SWS_RGB565;
    case ZetFormat_Y8: strides[0] = W; return ZETCOM_SWS_GRAY8;
    case ZetFormat_BGR24: strides[0] = 3 * W; return ZETCOM_SWS_BGR24;
    case ZetFormat_ARGB32: strides[0] = 4 * W; return ZETCOM_SWS_BGR32X;
    case ZetFormat_YV12: case ZetFormat_I420:
        strides[0] = W;
        // Plane 1 is the chroma plane stored last and plane 2 the one directly after the luma: for
        // 640 x 480, plane 2 starts at 307200 and plane 1 at 384000. YV12 and I420 can share this
        // because source and destination use the same order and both chroma planes are filtered
        // alike.
        offsets[1] = W * H + ((H + 1) >> 1) * ((W + 1) >> 1);
        strides[1] = (W + 1) >> 1;
        offsets[2] = W * H;
        strides[2] = (W + 1) >> 1;
        return ZETCOM_SWS_YUV420P;
    case ZetFormat_NV12:
        strides[0] = W;
        offsets[1] = W * H;
        // U and V lie interleaved in one plane, so a half-width chroma row takes W bytes for an
        // even W.
        strides[1] = W;
        return ZETCOM_SWS_NV12;
    default:
        return -1;
    }
}

zetcom_scaler* zetcom_scaler_create()
{
    // The zeroed sizes cannot equal those of a valid request, so the first such call records its
    // sizes in ChangeTest and finds no context yet.
    return static_cast<zetcom_scaler*>(zetcom_zalloc(sizeof(zetcom_scaler)));
}

void zetcom_scaler_destroy(zetcom_scaler* scaler)
{
    if (!scaler) return;
    zetcom_sws_freeContext(scaler->context);
    zetcom_zfree(scaler);
}

bool zetcom_scale(zetcom_scaler* s, const zetcom_image* src, zetcom_image* dst)
{
    if (!s || !src || !dst) return false;
    const int bpp = zetcom_format_bpp(src->format);
    // Runs ahead of the checks, so a refused request also counts as the last call for the cache.
    ChangeTest(s, src->width, src->height, dst->width, dst->height, src->format);
    if (bpp == 0 || !src->data || !dst->data) return false;
    if (src->width <= 0 || dst->width <= 0 || (src->width & 1) || (dst->width & 1)) return false;
    if (src->height <= 0 || dst->height <= 0) return false;

    const uint32_t id = zetcom_format_id(src->format);
    uint32_t mode = zetcom_format_scale(src->format);
    if (Is420(id) && ((src->height & 1) || (dst->height & 1))) return false;
    // These ids have neither a nearest line scaler nor the 24-bit average, so both requests become
    // the engine's point (7) and area (8) filters. Other ids keep modes 1 and 2 and are handled
    // below without a context.
    if (Is420(id) || id == ZetFormat_ARGB32) {
        if (mode == ZetScale_Nearest) mode = 7;
        else if (mode == ZetScale_Average) mode = 8;
    }
    s->effectiveFormat = WithMode(src->format, mode);

    if (int64_t(src->length) < (int64_t(src->width) * bpp / 8) * src->height) return false;
    if (int64_t(dst->length) < (int64_t(dst->width) * bpp / 8) * dst->height) return false;
    // Set before the scaling itself; if the engine then fails, dst already carries the new format
    // word although its pixels are not complete.
    dst->format = src->format & kOutputMask;

    // Equal sizes skip the scale mode altogether, including modes that would be refused for a real
    // resize.
    if (src->width == dst->width && src->height == dst->height) {
        std::memmove(dst->data, src->data, size_t(CopyBytes(id, src->width, src->height)));
        return true;
    }
    if (mode >= 3 && mode <= 12) {
        if (!s->context && !zetcom_swscale_create(s)) return false;
        // The layout is filled again on each call because zetcom_scale2 may have left the caller's
        // offsets and strides in the same scaler while sizes and format, and so the context,
        // stayed the same.
        zetcom_fill_plane_arrays(id, s->srcWidth, s->srcHeight, s->srcOffsets, s->srcStrides);
        zetcom_fill_plane_arrays(id, s->dstWidth, s->dstHeight, s->dstOffsets, s->dstStrides);
        return RunEngine(s, src->data, dst->data);
    }
    if (mode == ZetScale_Average && (id == ZetFormat_RGB24 || id == ZetFormat_BGR24)) {
        zetcom_scale_average_24bpp(src, dst);
        return true;
    }
    // Also the way out for an average of ids other than RGB24 and BGR24, and for modes 0 and 13 to
    // 15; ids without a line scaler fail here.
    return ScaleNearest(src, dst, bpp);
}

bool zetcom_scale2(zetcom_scaler* s, const zetcom_image_planes* src, zetcom_image_planes* dst)
{
    if (!s || !src || !dst) return false;
    const int bpp = zetcom_format_bpp(src->format);
    ChangeTest(s, src->width, src->height, dst->width, dst->height, src->format);
    if (bpp == 0 || !src->data || !dst->data) return false;
    if (src->width <= 0 || dst->width <= 0 || (src->width & 1) || (dst->width & 1)) return false;
    if (src->height <= 0 || dst->height <= 0) return false;
    const uint32_t id = zetcom_format_id(src->format);
    if (Is420(id) && ((src->height & 1) || (dst->height & 1))) return false;
    uint32_t mode = zetcom_format_scale(src->format);
    // Unlike zetcom_scale, this renumbers the two modes for every id, because the line scalers and
    // the 24-bit average assume packed rows and could not follow the caller's strides.
    if (mode == ZetScale_Nearest) mode = 7;
    else if (mode == ZetScale_Average) mode = 8;
    s->effectiveFormat = WithMode(src->format, mode);
    if (int64_t(src->length) < (int64_t(src->width) * bpp / 8) * src->height) return false;
    if (int64_t(dst->length) < (int64_t(dst->width) * bpp / 8) * dst->height) return false;
    dst->format = src->format & kOutputMask;
    // Comes before the equal-size copy, so a refused mode fails here even where zetcom_scale would
    // have copied.
    if (mode == 0 || mode > 12) return false;

    // The caller's planes must lie inside their buffers. Ids without planes
    // (the compressed transfer forms) have nothing to copy at equal size and
    // no engine format to scale with.
    uint32_t rowBytes[2][4], unused[4];
    const zetcom_image_planes* img[2] = {src, dst};
    const bool sameSize = src->width == dst->width && src->height == dst->height;
    for (int k = 0; k < 2; k++) {
        if (zetcom_fill_plane_arrays(id, img[k]->width, img[k]->height, unused, rowBytes[k]) < 0) return sameSize;
        for (int p = 0; p < 4; p++) {
            if (rowBytes[k][p] == 0) continue;
            const int64_t off = img[k]->offsets[p], stride = img[k]->strides[p];
            const int64_t rows = PlaneRows(id, p, img[k]->height);
            if (off < 0 || stride < int64_t(rowBytes[k][p])) return false;
            // The last row needs its pixels but not its padding: a Y8 frame of 640 x 480 with
            // stride 704 must hold 479 * 704 + 640 = 337856 bytes. The arithmetic is 64-bit, so
            // large strides cannot wrap past the test.
            if (off + (rows - 1) * stride + rowBytes[k][p] > int64_t(img[k]->length)) return false;
        }
    }

    // Copied row by row, as the two strides may differ; padding bytes of dst keep their contents.
    if (sameSize) {
        for (int p = 0; p < 4; p++) {
            if (rowBytes[0][p] == 0) continue;
            const int64_t rows = PlaneRows(id, p, src->height);
            for (int64_t r = 0; r < rows; r++)
                std::memmove(dst->data + dst->offsets[p] + r * dst->strides[p],
                             src->data + src->offsets[p] + r * src->strides[p], rowBytes[0][p]);
        }
        return true;
    }
    if (!s->context && !zetcom_swscale_create(s)) return false;
    // Has to follow zetcom_swscale_create, which fills the same arrays with the packed layout.
    // Testing the source's row bytes is enough for both sides, since they share one id.
    for (int p = 0; p < 4; p++) {
        const bool used = rowBytes[0][p] != 0;
        s->srcOffsets[p] = used ? uint32_t(src->offsets[p]) : 0;
        s->srcStrides[p] = used ? uint32_t(src->strides[p]) : 0;
        s->dstOffsets[p] = used ? uint32_t(dst->offsets[p]) : 0;
        s->dstStrides[p] = used ? uint32_t(dst->strides[p]) : 0;
    }
    return RunEngine(s, src->data, dst->data);
}
