// RGB to YUV: the converters from RGB24, BGR24, ARGB32 and BGR16 to the packed
// and planar YUV formats, the YUY2/2VUY byte swap, YUY2 to 4:2:0 with optional
// chroma averaging, and the YUV fills.
//
// Each converter has a scalar form with the fixed coefficients; the
// frame-sized paths add vector forms (user-space builds on x86-64 with AVX2)
// that give identical bytes.
#include "common/shared/zetcom_yuv.h"

#include "common/shared/zetcom_yuv_private.h"

#include <cstring>

#if ZETCOM_CPU_X86
// Compile-time gate for the vector declarations, the dispatch branches and the definitions at the
// end. Whether a vector form really runs is decided per call from vectorLevel() or
// vectorEnabled(), so a build with 1 still needs the scalar code.
#define ZETCOM_YUV_AVX2 1
#include <immintrin.h>
#else
#define ZETCOM_YUV_AVX2 0
#endif

using namespace zetcom_yuv;

namespace {

// Byte positions of the channels inside a source pixel.
struct PixelLayout {
    // size is the bytes per pixel and also the stride between pixels; r, g and b are offsets added
    // to the start of a pixel, so each must be below size.
    int size, r, g, b;
};
constexpr PixelLayout kRGB24{3, 0, 1, 2};
constexpr PixelLayout kBGR24{3, 2, 1, 0};
// Byte 0 of each pixel is the one no offset names, so the converters skip it and its value has no
// effect on the output.
constexpr PixelLayout kARGB32{4, 1, 2, 3};

// ---------------------------------------------------------------------------
// RGB to packed 4:2:2: each pair of source pixels P0, P1 gives Y(P0), U(P0),
// Y(P1), V(P0) (YUY2) or U(P0), Y(P0), V(P0), Y(P1) (2VUY), while a whole
// pair remains. A trailing odd pixel is not converted.

void rgbToPackedScalar(uint8_t* dst, const uint8_t* src, int64_t pairs, PixelLayout in, bool uyvy)
{
    // The index is 64-bit, so the products below are formed in 64 bits. One step reads 2 * in.size
    // bytes (6 for 24-bit pixels, 8 for ARGB32) and writes 4.
    for (int64_t i = 0; i < pairs; ++i) {
        const uint8_t* p0 = src + 2 * i * in.size;
        const uint8_t* p1 = p0 + in.size;
        const int r = p0[in.r], g = p0[in.g], b = p0[in.b];
        const uint8_t y0 = lumaOf(r, g, b), y1 = lumaOf(p1[in.r], p1[in.g], p1[in.b]);
        // Chroma comes from the first pixel alone, with no averaging over the pair; p1 adds only
        // its luma. The vector forms copy this choice with their "even pixel" shuffles and must
        // change together with it.
        const uint8_t u = blueDiffOf(r, g, b), v = redDiffOf(r, g, b);
        uint8_t* o = dst + 4 * i;
        if (uyvy) o[0] = u, o[1] = y0, o[2] = v, o[3] = y1;
        else o[0] = y0, o[1] = u, o[2] = y1, o[3] = v;
    }
}

#if ZETCOM_YUV_AVX2
// Both return how many pairs they converted, counted from the start, and leave the rest to the
// caller. They are declared here because the dispatch below comes before their definitions at the
// end.
int64_t rgb24ToPackedAvx2(uint8_t* dst, const uint8_t* src, int64_t pairs, bool bgr, bool uyvy);
int64_t rgb24ToPackedAvx512(uint8_t* dst, const uint8_t* src, int64_t pairs, bool bgr, bool uyvy);
#endif

// Shared body of the six RGB to packed entry points. count is the size of the source in bytes, not
// pixels, and the output takes 4 bytes for each pair converted.
void rgbToPacked(uint8_t* dst, const uint8_t* src, int32_t count, PixelLayout in, bool uyvy)
{
    if (!dst || !src || count < 2 * in.size) return;
    // The division drops a partial pair: 20 bytes of RGB24 give 20 / 6 = 3 pairs, so 18 bytes are
    // read, 12 are written and the last 2 are ignored.
    const int64_t pairs = count / (2 * in.size);
    int64_t done = 0;
#if ZETCOM_YUV_AVX2
    // The vector forms pick channels at a spacing of 3 bytes, so 4-byte pixels leave done at 0 and
    // go wholly through the scalar loop.
    if (in.size == 3) {
        const zetcom_cpu_level level = vectorLevel();
        // Levels are compared as an ordered scale, widest form first. Of the two 24-bit layouts
        // only BGR24 has red at byte 2, so in.r == 2 is enough to tell the vector form the channel
        // order.
        if (level >= ZETCOM_CPU_AVX512) done = rgb24ToPackedAvx512(dst, src, pairs, in.r == 2, uyvy);
        else if (level >= ZETCOM_CPU_AVX2) done = rgb24ToPackedAvx2(dst, src, pairs, in.r == 2, uyvy);
    }
#endif
    // Finishes what the vector form left. With 100 pairs of RGB24 and 8 pairs a step, done is 96,
    // so the scalar loop takes 4 pairs from src + 576 and writes them at dst + 384.
    rgbToPackedScalar(dst + 4 * done, src + 2 * in.size * done, pairs - done, in, uyvy);
}

// ---------------------------------------------------------------------------
// 24-bit RGB to 4:2:0: every pixel writes its luma; the pixel at an even
// column of an even row writes its U and V (so a partial block at an odd edge
// has its own sample). Chroma the frame's bytes cannot hold is dropped.

#if ZETCOM_YUV_AVX2
// Converts the first pixels of a row (a multiple of 16) and returns how many;
// the chroma samples only when asked.
int64_t rgb24To420RowAvx2(uint8_t* yRow, uint8_t* uRow, uint8_t* vRow, int64_t chromaStep, const uint8_t* in,
                          int32_t width, bool bgr, bool chroma);
#endif

// Shared body of the RGB888 entry points. Source rows are tightly packed at 3 bytes a pixel with
// no padding. Green is taken from byte 1; redIndex and blueIndex are not checked, so callers must
// pass offsets inside the pixel.
void rgb888To420(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height, int redIndex, int blueIndex,
                 bool flip, Layout420 layout)
{
    if (!dst || !src || width < 1 || height < 1) return;
    const Planes420 pl = planes420(dst, width, height, layout);
    const int64_t inStride = 3 * int64_t(width);
    // The vector row form stores chroma through raw pointers instead of ChromaPlane::write, so it
    // is used only when the planes are complete. It also knows just the two orders RGB and BGR;
    // other index pairs take the scalar loops.
    [[maybe_unused]] const bool vector = pl.complete && vectorEnabled() &&
                                         ((redIndex == 0 && blueIndex == 2) || (redIndex == 2 && blueIndex == 0));
    for (int64_t r = 0; r < height; ++r) {
        // Only the source row is mirrored; destination rows still go top to bottom. With height 4
        // and flip set, output row 0 reads source row 3, and chroma is then sampled from source
        // rows 3 and 1.
        const uint8_t* in = src + (flip ? height - 1 - r : r) * inStride;
        uint8_t* yRow = pl.y + r * width;
        int64_t done = 0;
#if ZETCOM_YUV_AVX2
        // One chroma step is passed for both planes. On odd rows the chroma flag is false, so the
        // chroma pointers, which name the same row as for the even row before, are not written
        // through.
        if (vector)
            done = rgb24To420RowAvx2(yRow, pl.u.p + pl.u.index(r >> 1, 0), pl.v.p + pl.v.index(r >> 1, 0), pl.u.step,
                                     in, width, redIndex == 2, !(r & 1));
#endif
        // Covers the columns after the vector part, or the whole row when done is 0.
        for (int64_t c = done; c < width; ++c) {
            const uint8_t* p = in + 3 * c;
            yRow[c] = lumaOf(p[redIndex], p[1], p[blueIndex]);
        }
        // An odd row shares its chroma row, r >> 1, with the even row above it, which has already
        // written the samples.
        if (r & 1) continue;
        // done is a multiple of 16, so c starts on an even column and stays on one. Width 5 visits
        // columns 0, 2 and 4 and writes samples 0, 1 and 2, the last from the lone edge pixel.
        for (int64_t c = done; c < width; c += 2) {
            const uint8_t* p = in + 3 * c;
            const int red = p[redIndex], green = p[1], blue = p[blueIndex];
            pl.u.write(r >> 1, c >> 1, blueDiffOf(red, green, blue));
            pl.v.write(r >> 1, c >> 1, redDiffOf(red, green, blue));
        }
    }
}

// ---------------------------------------------------------------------------
// YUY2 to 4:2:0: rows in pairs; the first row of a pair gives luma and the
// chroma samples (averaged with the second row's when asked), the second
// luma only. An odd last column takes the chroma of the pair to its left
// (neutral in a picture one pixel wide); an odd last row gives luma and its
// own chroma.

void yuy2To420Scalar(uint8_t* yPlane, const ChromaPlane& u, const ChromaPlane& v, const uint8_t* src, int32_t width,
                     int32_t height, bool average, int64_t firstRow, int64_t endRow)
{
    // An odd width still uses 2 bytes per pixel: width 5 has rows of 10 bytes, two full groups of
    // 4 and then 2 bytes whose first is the last pixel's luma.
    const int64_t inStride = 2 * int64_t(width);
    const int64_t pairs = width / 2;
    // firstRow must be even, or the pairing and the chroma row r >> 1 would shift. The test for a
    // second row uses height, not endRow, so a range should end on a pair boundary or at height.
    for (int64_t r = firstRow; r < endRow; r += 2) {
        const uint8_t* a = src + r * inStride;
        const bool second = r + 1 < height;
        // Without a second row, b falls back to a, so no pointer past the source is formed. The
        // reads through b and the writes through yb all depend on second.
        const uint8_t* b = second ? a + inStride : a;
        uint8_t* ya = yPlane + r * width;
        uint8_t* yb = ya + width;
        for (int64_t i = 0; i < pairs; ++i) {
            ya[2 * i] = a[4 * i], ya[2 * i + 1] = a[4 * i + 2];
            if (second) yb[2 * i] = b[4 * i], yb[2 * i + 1] = b[4 * i + 2];
            const bool mix = average && second;
            // The sum is formed in int, so it cannot overflow a byte, and the shift rounds down:
            // 100 and 103 give 101. The vector form has to round the same way to produce identical
            // bytes.
            u.write(r >> 1, i, mix ? uint8_t((a[4 * i + 1] + b[4 * i + 1]) >> 1) : a[4 * i + 1]);
            v.write(r >> 1, i, mix ? uint8_t((a[4 * i + 3] + b[4 * i + 3]) >> 1) : a[4 * i + 3]);
        }
        // Width 5 has pairs = 2 and last = 8: the luma of column 4 is a[8], and its chroma is
        // repeated from the group before, U at a[5] and V at a[7], as chroma column 2.
        if (width & 1) {
            const int64_t last = 4 * pairs;
            ya[width - 1] = a[last];
            if (second) yb[width - 1] = b[last];
            uint8_t cu = kNeutralChroma, cv = kNeutralChroma;
            // With width 1 there is no group to the left, and last - 3 would index before the row,
            // so the neutral values stay.
            if (pairs) {
                const bool mix = average && second;
                cu = mix ? uint8_t((a[last - 3] + b[last - 3]) >> 1) : a[last - 3];
                cv = mix ? uint8_t((a[last - 1] + b[last - 1]) >> 1) : a[last - 1];
            }
            u.write(r >> 1, pairs, cu);
            v.write(r >> 1, pairs, cv);
        }
    }
}

#if ZETCOM_YUV_AVX2
// Converts the row pairs [0, height & ~1) for an even width; returns false
// when the vector form does not apply.
bool yuy2To420Avx2(uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane, int64_t chromaStep, int64_t chromaStride,
                   const uint8_t* src, int32_t width, int32_t height, bool average);
#endif

// Common body for the single-buffer and the three-plane callers. complete says that every chroma
// sample has room, which the vector form needs because it writes without bounds checks. An average
// of 1 or more turns averaging on; 0 and negative values turn it off.
void yuy2To420(uint8_t* yPlane, const ChromaPlane& u, const ChromaPlane& v, [[maybe_unused]] bool complete,
               const uint8_t* src, int32_t width, int32_t height, int32_t average)
{
    if (!yPlane || !src || width < 1 || height < 1) return;
    int64_t firstRow = 0;
#if ZETCOM_YUV_AVX2
    // The conversion itself is the last operand, so it runs only when all the tests before it
    // pass. firstRow moves only if it returns true; otherwise the scalar form does the entire
    // frame.
    if (complete && !(width & 1) && height >= 2 && vectorEnabled()
        && yuy2To420Avx2(yPlane, u.p, v.p, u.step, u.stride, src, width, height, average >= 1))
        firstRow = height & ~1;
#endif
    // After the vector form only an odd last row is left: height 5 resumes at row 4, while an even
    // height makes this loop empty.
    yuy2To420Scalar(yPlane, u, v, src, width, height, average >= 1, firstRow, height);
}

// Splits one contiguous frame buffer into planes by layout. A null src is caught later, in
// yuy2To420.
void yuy2ToFrame420(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height, int32_t average, Layout420 layout)
{
    // These tests come before planes420 so that it is given only a non-null buffer and positive
    // dimensions.
    if (!dst || width < 1 || height < 1) return;
    const Planes420 pl = planes420(dst, width, height, layout);
    yuy2To420(pl.y, pl.u, pl.v, pl.complete, src, width, height, average);
}

// For callers with three separate planes. No sizes are passed in, so the planes must hold width *
// height luma bytes and the rounded-up chroma size computed below; complete is passed as true on
// that basis.
void yuy2ToPlanes(uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane, const uint8_t* src, int32_t width,
                  int32_t height, int32_t average)
{
    if (!uPlane || !vPlane || width < 1 || height < 1) return;
    // Both chroma dimensions round up so that odd edges get a sample. A 5 by 3 picture has 3
    // columns and 2 rows of chroma, 6 bytes in each plane.
    const int64_t cw = (int64_t(width) + 1) >> 1, size = cw * ((int64_t(height) + 1) >> 1);
    yuy2To420(yPlane, {uPlane, size, cw, 1}, {vPlane, size, cw, 1}, true, src, width, height, average);
}

// ---------------------------------------------------------------------------
// Fills.

void fillPacked(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue, bool uyvy)
{
    // count is in bytes. Fewer than 4 writes nothing, and for larger counts the 1 to 3 bytes after
    // the last whole group keep their old contents.
    if (!buffer || count < 4) return;
    const uint8_t y = lumaOf(red, green, blue), u = blueDiffOf(red, green, blue), v = redDiffOf(red, green, blue);
    // Memory order of one group: Y U Y V, or U Y V Y when uyvy is set. Both pixels share one luma
    // because the colour is constant.
    const uint8_t group[4] = {uyvy ? u : y, uyvy ? y : u, uyvy ? v : y, uyvy ? y : v};
    uint32_t word;
    // Copying through memcpy keeps the byte order of group on any host and places no alignment
    // demand on buffer.
    memcpy(&word, group, 4);
    const int64_t groups = count / 4;
    for (int64_t i = 0; i < groups; ++i) memcpy(buffer + 4 * i, &word, 4);
}

// Takes only a byte count, no width or height, and splits it 4:1:1. This meets the plane
// boundaries when both dimensions are even, since width * height * 3 / 2 is then a multiple of 6:
// a 16 by 16 frame has 384 bytes, n = 64, 256 of luma and 64 for each chroma.
void fillPlanar(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue, Layout420 layout)
{
    if (!buffer || count < 6) return;
    // Rounds down, so up to 5 bytes at the end stay untouched: count 100 gives n = 16 and fills 96
    // bytes.
    const int64_t n = count / 6;
    const uint8_t y = lumaOf(red, green, blue), u = blueDiffOf(red, green, blue), v = redDiffOf(red, green, blue);
    memset(buffer, y, size_t(4 * n));
    uint8_t* c = buffer + 4 * n;
    // The layouts differ only in these 2 * n bytes: YV12 stores V before U, I420 stores U before
    // V, and NV12 alternates U and V byte by byte.
    switch (layout) {
    case Layout420::YV12:
        memset(c, v, size_t(n)), memset(c + n, u, size_t(n));
        break;
    case Layout420::I420:
        memset(c, u, size_t(n)), memset(c + n, v, size_t(n));
        break;
    case Layout420::NV12:
        for (int64_t i = 0; i < n; ++i) c[2 * i] = u, c[2 * i + 1] = v;
        break;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// RGB to packed 4:2:2.

void zetcom_convertRGB24toYUY2(uint8_t* dst, const uint8_t* src, int32_t count)
{
    rgbToPacked(dst, src, count, kRGB24, false);
}
void zetcom_convertBGR24toYUY2(uint8_t* dst, const uint8_t* src, int32_t count)
{
    rgbToPacked(dst, src, count, kBGR24, false);
}
void zetcom_convertARGB32toYUY2(uint8_t* dst, const uint8_t* src, int32_t count)
{
    rgbToPacked(dst, src, count, kARGB32, false);
}
void zetcom_convertRGB24to2VUY(uint8_t* dst, const uint8_t* src, int32_t count)
{
    rgbToPacked(dst, src, count, kRGB24, true);
}
void zetcom_convertBGR24to2VUY(uint8_t* dst, const uint8_t* src, int32_t count)
{
    rgbToPacked(dst, src, count, kBGR24, true);
}
void zetcom_convertARGB32to2VUY(uint8_t* dst, const uint8_t* src, int32_t count)
{
    rgbToPacked(dst, src, count, kARGB32, true);
}

void zetcom_convertBGR16toYUY2(uint8_t* dst, const uint8_t* src, int32_t count)
{
    // count is in bytes, 2 per pixel. Unlike rgbToPacked, a count that is not a whole number of
    // pairs converts nothing at all instead of dropping the tail.
    if (!dst || !src || count < 4 || (count & 3)) return;
    const int64_t pairs = count / 4;
    for (int64_t i = 0; i < pairs; ++i) {
        const uint8_t* s = src + 4 * i;
        // Each pixel is assembled low byte first, which makes the result independent of the host's
        // byte order and of the alignment of src. The value is 0 to 65535, and the tables are
        // indexed with it directly.
        const unsigned p0 = unsigned(s[0]) | (unsigned(s[1]) << 8), p1 = unsigned(s[2]) | (unsigned(s[3]) << 8);
        uint8_t* o = dst + 4 * i;
        // The second pixel supplies only o[2]; both chroma bytes come from p0, as in the other
        // packed converters.
        o[0] = Y[p0], o[1] = U[p0], o[2] = Y[p1], o[3] = V[p0];
    }
}

// ---------------------------------------------------------------------------
// RGB to 4:2:0.

void zetcom_convertRGB888toYV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height, int redIndex,
                                int blueIndex, bool flip)
{
    rgb888To420(dst, src, width, height, redIndex, blueIndex, flip, Layout420::YV12);
}
void zetcom_convertRGB888toI420(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height, int redIndex,
                                int blueIndex, bool flip)
{
    rgb888To420(dst, src, width, height, redIndex, blueIndex, flip, Layout420::I420);
}
void zetcom_convertRGB888toNV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height, int redIndex,
                                int blueIndex, bool flip)
{
    rgb888To420(dst, src, width, height, redIndex, blueIndex, flip, Layout420::NV12);
}

// The named 24-bit forms only fix the channel offsets and the flip: 0, 2 for red first, 2, 0 for
// blue first.
void zetcom_convertRGB24toYV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height)
{
    zetcom_convertRGB888toYV12(dst, src, width, height, 0, 2, false);
}
void zetcom_convertBGR24toYV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height)
{
    zetcom_convertRGB888toYV12(dst, src, width, height, 2, 0, false);
}
void zetcom_convertRGB24toI420(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height)
{
    zetcom_convertRGB888toI420(dst, src, width, height, 0, 2, false);
}
void zetcom_convertBGR24toI420(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height)
{
    zetcom_convertRGB888toI420(dst, src, width, height, 2, 0, false);
}
void zetcom_convertRGB24toNV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height)
{
    zetcom_convertRGB888toNV12(dst, src, width, height, 0, 2, false);
}
void zetcom_convertBGR24toNV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height)
{
    zetcom_convertRGB888toNV12(dst, src, width, height, 2, 0, false);
}
void zetcom_flipRGB24toYV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height)
{
    zetcom_convertRGB888toYV12(dst, src, width, height, 0, 2, true);
}
void zetcom_flipBGR24toYV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height)
{
    zetcom_convertRGB888toYV12(dst, src, width, height, 2, 0, true);
}
void zetcom_flipRGB24toI420(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height)
{
    zetcom_convertRGB888toI420(dst, src, width, height, 0, 2, true);
}
void zetcom_flipBGR24toI420(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height)
{
    zetcom_convertRGB888toI420(dst, src, width, height, 2, 0, true);
}
void zetcom_flipRGB24toNV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height)
{
    zetcom_convertRGB888toNV12(dst, src, width, height, 0, 2, true);
}
void zetcom_flipBGR24toNV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height)
{
    zetcom_convertRGB888toNV12(dst, src, width, height, 2, 0, true);
}

// ---------------------------------------------------------------------------
// YUY2 <-> 2VUY.

void zetcom_convertYUY2to2VUY(uint8_t* dst, const uint8_t* src, int32_t count)
{
    if (!dst || count < 4) return;
    // A null source means convert dst in place.
    if (!src) src = dst;
    const int64_t groups = count / 4;
    for (int64_t i = 0; i < groups; ++i) {
        const uint8_t* s = src + 4 * i;
        // The whole group is read before anything is written, so src may equal dst. Swapping the
        // bytes of each 16-bit half is its own inverse, so the same function also turns 2VUY into
        // YUY2.
        const uint8_t a = s[0], b = s[1], c = s[2], d = s[3];
        uint8_t* o = dst + 4 * i;
        o[0] = b, o[1] = a, o[2] = d, o[3] = c;
    }
}

// ---------------------------------------------------------------------------
// YUY2 to 4:2:0.

void zetcom_convertYUY2toYV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height, int32_t average)
{
    yuy2ToFrame420(dst, src, width, height, average, Layout420::YV12);
}
void zetcom_convertYUY2toI420(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height, int32_t average)
{
    yuy2ToFrame420(dst, src, width, height, average, Layout420::I420);
}
void zetcom_convertYUY2toNV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height, int32_t average)
{
    yuy2ToFrame420(dst, src, width, height, average, Layout420::NV12);
}
// The suffix is the averaging flag: _0 takes chroma from the first row of each pair, _1 averages
// the two rows.
void zetcom_convertYUY2toPlanar_0(uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane, const uint8_t* src,
                                  int32_t width, int32_t height)
{
    yuy2ToPlanes(yPlane, uPlane, vPlane, src, width, height, 0);
}
void zetcom_convertYUY2toPlanar_1(uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane, const uint8_t* src,
                                  int32_t width, int32_t height)
{
    yuy2ToPlanes(yPlane, uPlane, vPlane, src, width, height, 1);
}

// ---------------------------------------------------------------------------
// Fills.

void zetcom_fillYUY2(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue)
{
    fillPacked(buffer, count, red, green, blue, false);
}
void zetcom_fill2VUY(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue)
{
    fillPacked(buffer, count, red, green, blue, true);
}
void zetcom_fillYV12(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue)
{
    fillPlanar(buffer, count, red, green, blue, Layout420::YV12);
}
void zetcom_fillI420(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue)
{
    fillPlanar(buffer, count, red, green, blue, Layout420::I420);
}
void zetcom_fillNV12(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue)
{
    fillPlanar(buffer, count, red, green, blue, Layout420::NV12);
}

void zetcom_fillY8(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue)
{
    // There is one luma byte per pixel and no group size, so every byte of count is filled, with
    // no remainder.
    if (!buffer || count < 1) return;
    memset(buffer, lumaOf(red, green, blue), size_t(count));
}

// ---------------------------------------------------------------------------
// Vector forms (AVX2). The coefficient sums of RGB to YUV stay within 0..65535
// for every input (Y up to 60324, U and V 4846 to 61456), so 16-bit lanes
// with wrapping arithmetic hold them exactly.

#if ZETCOM_YUV_AVX2
namespace {

// Enables AVX2 for single functions, so the rest of the file can be built for a lower baseline. A
// function marked this way must be reached only after the run-time CPU check.
#define ZET_AVX2 __attribute__((target("avx2")))

// The U and V coefficients of one channel as a pair of 16-bit lanes (U in
// the low lane, V in the high one).
constexpr int32_t chromaPair(int u, int v) { return int32_t((uint32_t(v & 0xFFFF) << 16) | uint32_t(u & 0xFFFF)); }
// Each constant is repeated across a register as 32-bit units, giving alternating U and V weights:
// chromaPair(-37, 112) is 0x0070FFDB. Pure red 255 gives U = (32896 - 9435) >> 8 = 91 and V =
// (32896 + 28560) >> 8 = 240.
constexpr int32_t kChromaR = chromaPair(-37, 112), kChromaG = chromaPair(-73, -93), kChromaB = chromaPair(112, -17);

// Sixteen 24-bit pixels (48 bytes) to the 16-bit channels, pixel order
// (pixels 0-7 in the low lane).
struct Rgb16 {
    __m256i c0, c1, c2; // channels at byte 0, 1, 2 of each pixel
};

// Reads exactly 48 bytes, the last load ending at p + 47, so a caller needs 16 whole pixels and no
// padding after them. Byte shuffles cannot cross a 128-bit lane, which is why each lane is given
// the 24 bytes of its own 8 pixels.
ZET_AVX2 inline Rgb16 load24(const uint8_t* p)
{
    // Lane 0 sees bytes 0-15 (x) and 8-23 (z) of its 24; lane 1 bytes 24-39
    // and 32-47.
    const __m256i x = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 24)), 1);
    const __m256i z = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32)), 1);
    // A shuffle index with the top bit set yields zero. It clears the high byte of every word,
    // which widens the channels to 16 bits, and blanks the bytes that the other register supplies.
    const int8_t n = -128;
    // Byte 3i + k of the lane: from x when below 8, else from z at 3i + k - 8.
#define ZET_SEL(k, fromX)                                                                                  \
    _mm256_setr_epi8(                                                                                      \
        ZET_B(0, k, fromX), n, ZET_B(1, k, fromX), n, ZET_B(2, k, fromX), n, ZET_B(3, k, fromX), n,        \
        ZET_B(4, k, fromX), n, ZET_B(5, k, fromX), n, ZET_B(6, k, fromX), n, ZET_B(7, k, fromX), n,        \
        ZET_B(0, k, fromX), n, ZET_B(1, k, fromX), n, ZET_B(2, k, fromX), n, ZET_B(3, k, fromX), n,        \
        ZET_B(4, k, fromX), n, ZET_B(5, k, fromX), n, ZET_B(6, k, fromX), n, ZET_B(7, k, fromX), n)
// Pixel 2, channel 1 is byte 7 and comes from x; pixel 3, channel 0 is byte 9 and comes from z at
// index 1. Each byte is live in just one of the two shuffles, so the OR in load24 merges them
// without overlap.
#define ZET_B(i, k, fromX) int8_t((fromX) ? (3 * (i) + (k) < 8 ? 3 * (i) + (k) : -128) \
                                          : (3 * (i) + (k) >= 8 ? 3 * (i) + (k) - 8 : -128))
    Rgb16 c;
    c.c0 = _mm256_or_si256(_mm256_shuffle_epi8(x, ZET_SEL(0, true)), _mm256_shuffle_epi8(z, ZET_SEL(0, false)));
    c.c1 = _mm256_or_si256(_mm256_shuffle_epi8(x, ZET_SEL(1, true)), _mm256_shuffle_epi8(z, ZET_SEL(1, false)));
    c.c2 = _mm256_or_si256(_mm256_shuffle_epi8(x, ZET_SEL(2, true)), _mm256_shuffle_epi8(z, ZET_SEL(2, false)));
#undef ZET_B
#undef ZET_SEL
    // The channels are named by byte position, not colour; callers swap c0 and c2 for BGR.
    return c;
}

// Weighted sum of three channels plus bias, then the high byte. The bias 4224 is 16 * 256 + 128,
// the offset 16 and half a unit for rounding: black gives 4224 >> 8 = 16 and white gives 60324 >>
// 8 = 235.
ZET_AVX2 inline __m256i weigh(__m256i r, __m256i g, __m256i b, int16_t kr, int16_t kg, int16_t kb, int bias)
{
    const __m256i s = _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(r, _mm256_set1_epi16(kr)),
                                                        _mm256_mullo_epi16(g, _mm256_set1_epi16(kg))),
                                       _mm256_add_epi16(_mm256_mullo_epi16(b, _mm256_set1_epi16(kb)),
                                                        _mm256_set1_epi16(int16_t(uint16_t(bias)))));
    // The shift must be logical. Sums above 32767 have the top bit set, and an arithmetic shift
    // would treat them as negative and smear the sign into the high byte.
    return _mm256_srli_epi16(s, 8);
}

ZET_AVX2 int64_t rgb24ToPackedBody(uint8_t* dst, const uint8_t* src, int64_t pairs, bool bgr, bool uyvy)
{
    int64_t i = 0;
    // Eight pairs are 16 pixels: 48 bytes in, 32 bytes out. Stopping at the last full step keeps
    // loads and stores inside the buffers and leaves up to 7 pairs to the scalar loop.
    for (; i + 8 <= pairs; i += 8) {
        const Rgb16 c = load24(src + 6 * i);
        const __m256i r = bgr ? c.c2 : c.c0, g = c.c1, b = bgr ? c.c0 : c.c2;
        const __m256i y = weigh(r, g, b, 66, 129, 25, 4224);
        // The even pixel's channels in both lanes of its pair, weighed by
        // (U, V) coefficient pairs: the chroma words U, V, U, V ...
        const __m256i even = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, 0, 1, 0, 1, 4, 5, 4,
                                              5, 8, 9, 8, 9, 12, 13, 12, 13);
        // Words 0, 0, 2, 2, 4, 4, 6, 6 of each lane, so both words of a pair carry the first
        // pixel's channel.
        const __m256i re = _mm256_shuffle_epi8(r, even), ge = _mm256_shuffle_epi8(g, even),
                      be = _mm256_shuffle_epi8(b, even);
        // Same arithmetic as weigh, but with weights that alternate between U and V from word to
        // word. The bias 32896 is 128 * 256 + 128; it goes through uint16_t because it exceeds the
        // int16_t range, and its bit pattern is what counts.
        const __m256i sum = _mm256_add_epi16(
            _mm256_add_epi16(_mm256_mullo_epi16(re, _mm256_set1_epi32(kChromaR)),
                             _mm256_mullo_epi16(ge, _mm256_set1_epi32(kChromaG))),
            _mm256_add_epi16(_mm256_mullo_epi16(be, _mm256_set1_epi32(kChromaB)),
                             _mm256_set1_epi16(int16_t(uint16_t(32896)))));
        const __m256i chroma = _mm256_srli_epi16(sum, 8);
        // On little-endian x86 the low byte of a word comes first in memory. Word 0 thus stores Y0
        // then U, and word 1 stores Y1 then V; for 2VUY the halves trade places. Nothing crosses a
        // lane, so no reordering is needed.
        const __m256i words = uyvy ? _mm256_or_si256(chroma, _mm256_slli_epi16(y, 8))
                                   : _mm256_or_si256(y, _mm256_slli_epi16(chroma, 8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i), words);
    }
    return i;
}

// YUY2 row pairs to 4:2:0, 32 pixels a step, the rest of each row pair by
// the scalar rule (the width is even here).
ZET_AVX2 bool yuy2To420Body(uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane, int64_t chromaStep,
                            int64_t chromaStride, const uint8_t* src, int32_t width, int32_t height, bool average)
{
    const int64_t inStride = 2 * int64_t(width);
    const __m256i lowBytes = _mm256_set1_epi16(0x00FF);
    // Handles only full pairs of rows; an odd last row is left to yuy2To420, which resumes there
    // with the scalar form.
    for (int64_t r = 0; r + 1 < height; r += 2) {
        const uint8_t* a = src + r * inStride;
        const uint8_t* b = a + inStride;
        uint8_t* ya = yPlane + r * width;
        uint8_t* yb = ya + width;
        // Plain pointers with no size check: the caller must have established that the chroma
        // planes hold the full frame.
        uint8_t* u = uPlane + (r >> 1) * chromaStride;
        uint8_t* v = vPlane + (r >> 1) * chromaStride;
        int64_t c = 0;
        for (; c + 32 <= width; c += 32) {
            const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2 * c));
            const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2 * c + 32));
            const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2 * c));
            const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2 * c + 32));
            // Luma is the low byte of each 16-bit word. The pack works per lane and leaves the
            // 8-byte quarters in the order a0, a1, a0, a1, so the 0xD8 permute at the store swaps
            // the middle two to restore pixel order.
            const __m256i lumaA = _mm256_packus_epi16(_mm256_and_si256(a0, lowBytes), _mm256_and_si256(a1, lowBytes));
            const __m256i lumaB = _mm256_packus_epi16(_mm256_and_si256(b0, lowBytes), _mm256_and_si256(b1, lowBytes));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(ya + c), _mm256_permute4x64_epi64(lumaA, 0xD8));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(yb + c), _mm256_permute4x64_epi64(lumaB, 0xD8));
            // Chroma words U, V, U, V ... (16 bits each).
            __m256i c0 = _mm256_srli_epi16(a0, 8), c1 = _mm256_srli_epi16(a1, 8);
            // The sum of two bytes is at most 510 and fits a word. Add and shift is used because a
            // byte-average instruction rounds up: 100 and 103 would give 102, where the scalar
            // form gives 101.
            if (average) {
                c0 = _mm256_srli_epi16(_mm256_add_epi16(c0, _mm256_srli_epi16(b0, 8)), 1);
                c1 = _mm256_srli_epi16(_mm256_add_epi16(c1, _mm256_srli_epi16(b1, 8)), 1);
            }
            // Bytes U V U V ... for the 16 pairs, in order.
            const __m256i uv = _mm256_permute4x64_epi64(_mm256_packus_epi16(c0, c1), 0xD8);
            // Interleaved chroma is already in final order, so one 32-byte store through u writes
            // both components. This relies on v being u + 1; the offset is c because 32 pixels
            // take 32 chroma bytes.
            if (chromaStep == 2) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(u + c), uv);
            } else {
                // Separates the U bytes (low) from the V bytes (high) and repairs the lane order
                // again, leaving 16 U in the lower half and 16 V in the upper.
                const __m256i split = _mm256_permute4x64_epi64(
                    _mm256_packus_epi16(_mm256_and_si256(uv, lowBytes), _mm256_srli_epi16(uv, 8)), 0xD8);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(u + c / 2), _mm256_castsi256_si128(split));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(v + c / 2), _mm256_extracti128_si256(split, 1));
            }
        }
        // Up to 30 pixels remain. c is even and so is width, so each step has a full group; the
        // rounding matches the vector part.
        for (; c < width; c += 2) {
            ya[c] = a[2 * c], ya[c + 1] = a[2 * c + 2];
            yb[c] = b[2 * c], yb[c + 1] = b[2 * c + 2];
            const uint8_t cu = average ? uint8_t((a[2 * c + 1] + b[2 * c + 1]) >> 1) : a[2 * c + 1];
            const uint8_t cv = average ? uint8_t((a[2 * c + 3] + b[2 * c + 3]) >> 1) : a[2 * c + 3];
            u[(c / 2) * chromaStep] = cu;
            v[(c / 2) * chromaStep] = cv;
        }
    }
    return true;
}

// One row of rgb888To420. It returns the columns done, rounded down to 16: width 50 gives 48, and
// the caller finishes columns 48 and 49. Chroma uses the even pixels of this row alone.
ZET_AVX2 int64_t rgb24To420RowBody(uint8_t* yRow, uint8_t* uRow, uint8_t* vRow, int64_t chromaStep,
                                   const uint8_t* in, int32_t width, bool bgr, bool chroma)
{
    const __m256i even = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, 0, 1, 0, 1, 4, 5, 4, 5,
                                          8, 9, 8, 9, 12, 13, 12, 13);
    // Per lane: U0 U2 U4 U6 V0 V2 V4 V6 from the bytes U0 V0 U2 V2 ...
    const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, -128, -128, -128, -128, -128, -128, -128, -128, 0,
                                           2, 4, 6, 1, 3, 5, 7, -128, -128, -128, -128, -128, -128, -128, -128);
    int64_t c = 0;
    for (; c + 16 <= width; c += 16) {
        const Rgb16 px = load24(in + 3 * c);
        const __m256i r = bgr ? px.c2 : px.c0, g = px.c1, b = bgr ? px.c0 : px.c2;
        const __m256i y = weigh(r, g, b, 66, 129, 25, 4224);
        // Packing y with itself fills both halves of each lane with the same 8 luma bytes; the
        // permute then puts pixels 0-7 and 8-15 side by side in the low 16 bytes.
        const __m256i luma = _mm256_permute4x64_epi64(_mm256_packus_epi16(y, y), 0xD8);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(yRow + c), _mm256_castsi256_si128(luma));
        // An odd row ends its step here; the loop header still advances c, so the returned count
        // is the same with or without chroma.
        if (!chroma) continue;
        const __m256i re = _mm256_shuffle_epi8(r, even), ge = _mm256_shuffle_epi8(g, even),
                      be = _mm256_shuffle_epi8(b, even);
        const __m256i sum = _mm256_add_epi16(
            _mm256_add_epi16(_mm256_mullo_epi16(re, _mm256_set1_epi32(kChromaR)),
                             _mm256_mullo_epi16(ge, _mm256_set1_epi32(kChromaG))),
            _mm256_add_epi16(_mm256_mullo_epi16(be, _mm256_set1_epi32(kChromaB)),
                             _mm256_set1_epi16(int16_t(uint16_t(32896)))));
        // Bytes U0 V0 U2 V2 ... of the eight even pixels, four a lane.
        const __m256i uv = _mm256_packus_epi16(_mm256_srli_epi16(sum, 8), _mm256_setzero_si256());
        // Each lane of uv holds 8 useful bytes followed by zeros. The permute joins the two useful
        // quarters, and one 16-byte store through uRow writes U and V together, which again needs
        // vRow to be uRow + 1.
        if (chromaStep == 2) {
            const __m256i pairs = _mm256_permute4x64_epi64(uv, 0xD8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(uRow + c), _mm256_castsi256_si128(pairs));
        } else {
            // U of both lanes in the low 8 bytes, V in the next 8.
            const __m256i parts = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(uv, split),
                                                              _mm256_setr_epi32(0, 4, 1, 5, 2, 3, 6, 7));
            // The dword order 0, 4, 1, 5 gathers the four U bytes of each lane, then the four V
            // bytes, so the 8-byte stores below put 8 samples in each plane at c / 2.
            const __m128i low = _mm256_castsi256_si128(parts);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(uRow + c / 2), low);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(vRow + c / 2), _mm_unpackhi_epi64(low, low));
        }
    }
    return c;
}

} // namespace

namespace {
// These entries carry no target attribute, matching their forward declarations, so the AVX2 code
// stays inside the marked bodies they call.
int64_t rgb24ToPackedAvx2(uint8_t* dst, const uint8_t* src, int64_t pairs, bool bgr, bool uyvy)
{
    return rgb24ToPackedBody(dst, src, pairs, bgr, uyvy);
}
int64_t rgb24To420RowAvx2(uint8_t* yRow, uint8_t* uRow, uint8_t* vRow, int64_t chromaStep, const uint8_t* in,
                          int32_t width, bool bgr, bool chroma)
{
    return rgb24To420RowBody(yRow, uRow, vRow, chromaStep, in, width, bgr, chroma);
}
bool yuy2To420Avx2(uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane, int64_t chromaStep, int64_t chromaStride,
                   const uint8_t* src, int32_t width, int32_t height, bool average)
{
    return yuy2To420Body(yPlane, uPlane, vPlane, chromaStep, chromaStride, src, width, height, average);
}
} // namespace

// AVX-512 (BW, VBMI): 32 pixels (96 bytes) a step; byte permutes over the two
// source registers pick each channel into 16-bit lanes, of every pixel and
// of the even pixel of each pair.
namespace {

// The two-register byte permute needs VBMI and the 16-bit arithmetic needs BW. rgbToPacked checks
// only for ZETCOM_CPU_AVX512, so that level has to imply all three features.
#define ZET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Index tables for the byte permutes. The 64-byte alignment is required by the aligned loads in
// rgb24ToPackedBody512; each row is 64 bytes long, so every row starts on such a boundary.
struct Rgb24Picks {
    alignas(64) uint8_t all[3][64];  // word i: byte k of pixel i
    alignas(64) uint8_t even[3][64]; // word i: byte k of pixel i & ~1
};

// Fills the tables at compile time. Only even byte positions are set; the odd ones stay 0 and are
// masked out when used.
constexpr Rgb24Picks makeRgb24Picks()
{
    Rgb24Picks t{};
    for (int k = 0; k < 3; ++k)
        for (int w = 0; w < 32; ++w) {
            // The largest index is 3 * 31 + 2 = 95. Indices from 64 up select the second register:
            // word 21 of channel 1 has index 64, the first byte of hi.
            t.all[k][2 * w] = uint8_t(3 * w + k);
            // Clearing the low bit of w repeats the first pixel of each pair: word 5 of channel 2
            // uses pixel 4, so its index is 14.
            t.even[k][2 * w] = uint8_t(3 * (w & ~1) + k);
        }
    return t;
}

constexpr Rgb24Picks kRgb24Picks = makeRgb24Picks();

// The weights and bias are whole registers, unlike in weigh, so one function serves luma with
// equal words and chroma with alternating U and V words. The logical shift is needed for the same
// reason.
ZET_AVX512 inline __m512i weigh512(__m512i r, __m512i g, __m512i b, __m512i kr, __m512i kg, __m512i kb, __m512i bias)
{
    const __m512i sum = _mm512_add_epi16(_mm512_add_epi16(_mm512_mullo_epi16(r, kr), _mm512_mullo_epi16(g, kg)),
                                         _mm512_add_epi16(_mm512_mullo_epi16(b, kb), bias));
    return _mm512_srli_epi16(sum, 8);
}

ZET_AVX512 int64_t rgb24ToPackedBody512(uint8_t* dst, const uint8_t* src, int64_t pairs, bool bgr, bool uyvy)
{
    // Keeps the even bytes and zeroes the odd ones, so every picked byte becomes a 16-bit word
    // with a clear high half.
    const __mmask64 lowBytes = 0x5555555555555555ull;
    // Only red and blue change places for BGR; green is byte 1 either way.
    const int ri = bgr ? 2 : 0, bi = bgr ? 0 : 2;
    const __m512i pickR = _mm512_load_si512(kRgb24Picks.all[ri]), pickG = _mm512_load_si512(kRgb24Picks.all[1]),
                  pickB = _mm512_load_si512(kRgb24Picks.all[bi]);
    const __m512i evenR = _mm512_load_si512(kRgb24Picks.even[ri]), evenG = _mm512_load_si512(kRgb24Picks.even[1]),
                  evenB = _mm512_load_si512(kRgb24Picks.even[bi]);
    const __m512i yr = _mm512_set1_epi16(66), yg = _mm512_set1_epi16(129), yb = _mm512_set1_epi16(25),
                  yBias = _mm512_set1_epi16(4224);
    const __m512i cr = _mm512_set1_epi32(kChromaR), cg = _mm512_set1_epi32(kChromaG), cb = _mm512_set1_epi32(kChromaB);
    const __m512i cBias = _mm512_set1_epi16(int16_t(uint16_t(32896)));
    int64_t i = 0;
    // Sixteen pairs are 96 bytes in and 64 out. Up to 15 pairs are left, and rgbToPacked gives
    // them straight to the scalar loop without trying the AVX2 form.
    for (; i + 16 <= pairs; i += 16) {
        const uint8_t* p = src + 6 * i;
        const __m512i lo = _mm512_loadu_si512(p);
        // The mask has 32 bits set, so just bytes 64 to 95 are read and the upper half of hi is
        // zero. A full load would reach 32 bytes beyond this step and could run past the end of
        // the source.
        const __m512i hi = _mm512_maskz_loadu_epi8(0xFFFFFFFFull, p + 64);
        const __m512i y = weigh512(_mm512_maskz_permutex2var_epi8(lowBytes, lo, pickR, hi),
                                   _mm512_maskz_permutex2var_epi8(lowBytes, lo, pickG, hi),
                                   _mm512_maskz_permutex2var_epi8(lowBytes, lo, pickB, hi), yr, yg, yb, yBias);
        const __m512i chroma = weigh512(_mm512_maskz_permutex2var_epi8(lowBytes, lo, evenR, hi),
                                        _mm512_maskz_permutex2var_epi8(lowBytes, lo, evenG, hi),
                                        _mm512_maskz_permutex2var_epi8(lowBytes, lo, evenB, hi), cr, cg, cb, cBias);
        // Same byte placement as in the AVX2 form: the low byte of each word is stored first. The
        // permutes already deliver words in pixel order, so no lane repair is needed.
        const __m512i words = uyvy ? _mm512_or_si512(chroma, _mm512_slli_epi16(y, 8))
                                   : _mm512_or_si512(y, _mm512_slli_epi16(chroma, 8));
        _mm512_storeu_si512(dst + 4 * i, words);
    }
    return i;
}

} // namespace

namespace {
int64_t rgb24ToPackedAvx512(uint8_t* dst, const uint8_t* src, int64_t pairs, bool bgr, bool uyvy)
{
    return rgb24ToPackedBody512(dst, src, pairs, bgr, uyvy);
}
} // namespace
#endif
