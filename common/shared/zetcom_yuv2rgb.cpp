// YUV to RGB: the packed two-channel lookup tables, the converters from YUY2,
// 2VUY, YV12, I420 and NV12 to the RGB formats, the in-place flipping YUY2
// converters and the line-by-line display converters.
//
// Each converter has a scalar form that follows the table arithmetic; the
// frame-sized paths add vector forms (user-space builds on x86-64 with AVX2)
// that compute the same table values exactly and give identical bytes.
#include "common/shared/zetcom_yuv.h"

#include "common/shared/zetcom_format.h"
#include "common/shared/zetcom_rgb.h"
#include "common/shared/zetcom_yuv_private.h"

#include <cstring>
#include <type_traits>

#if ZETCOM_CPU_X86
// This switch only says that the vector forms are compiled in. Whether they run is decided at run
// time by vectorLevel(), so a build with 1 here still takes the scalar path when the level is
// below ZETCOM_CPU_AVX2.
#define ZETCOM_YUV_AVX2 1
#include <immintrin.h>
#else
#define ZETCOM_YUV_AVX2 0
#endif

using namespace zetcom_yuv;

// ---------------------------------------------------------------------------
// Tables, built at compile time from the rules in integer arithmetic (so the
// rounding is exact: nearest, halves upward).

namespace {

// C++ division truncates toward zero, so a negative numerator is divided as a positive one rounded
// up and then negated: floorDiv(-7, 2) is -((7 + 1) / 2) = -4, where plain division gives -3. The
// divisor must be positive.
constexpr int64_t floorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
// round(coefThousandths / 1000 x x), halves upward.
constexpr int roundScaled(int coefThousandths, int x)
{
    // Adding half the divisor before a floor rounds halves upward for both signs: -391 x 111 =
    // -43401, plus 500 is -42901, and the floor gives -43. The product is 64-bit, so it cannot
    // overflow for an int argument.
    return int(floorDiv(int64_t(coefThousandths) * x + 500, 1000));
}
// Expects lo <= hi; the tests run in that order, so lo wins if both could apply.
constexpr int clampInt(int x, int lo, int hi) { return x < lo ? lo : (x > hi ? hi : x); }

// Luma and chroma terms of the tables.
constexpr int lumaTerm(int y) { return roundScaled(1164, clampInt(y, 16, 235) - 16); }
// The result is -112 to 111 because the clamp comes before the subtraction. That range bounds the
// chroma terms and so the span the clip table has to cover.
constexpr int chromaDiff(int c) { return clampInt(c, 16, 239) - 128; }

// Each 32-bit entry carries two channel terms in 16-bit halves. The offsets 0x2000 and 0x1000 keep
// both halves positive, so adding entries never borrows from one half into the other. Every
// complete channel sum has the same offset: blue is y + u in the high half, red y + v in the high
// half, green y + u + v in the low half, each 0x4000 plus the signed value.
struct PackedTables {
    uint32_t y[256];
    uint32_t u[256];
    uint32_t v[256];
    // Covers channel values -256 to 511. The largest sum is 255 + 224 = 479 and the smallest 0 -
    // 226, both blue, so indexes run from 30 to 735 and stay inside the array.
    uint8_t clip[768];
};

// Runs entirely at compile time, so no initialisation order or start-up code is involved and no
// floating point is needed.
constexpr PackedTables makePackedTables()
{
    PackedTables t{};
    for (int i = 0; i < 256; ++i) {
        // The luma term runs from 0 (y up to 16) to 255 (y from 235), so the sum stays far below
        // 16 bits and the shift loses nothing.
        const uint32_t l = uint32_t(0x2000 + lumaTerm(i));
        t.y[i] = (l << 16) | l;
        const int d = chromaDiff(i);
        // At i = 128 the difference is 0 and the entry is just the two offsets, 0x20001000, which
        // adds no colour. At i = 16 it is -112: the blue term is -226 and 0x2000 - 226 = 7966 is
        // still positive, so the conversion to unsigned does not wrap.
        t.u[i] = (uint32_t(0x2000 + roundScaled(2018, d)) << 16) | uint32_t(0x1000 + roundScaled(-391, d));
        // Same layout as the U entry, with red in the high half. Both green terms sit in the low
        // half with offset 0x1000, so that the two together carry the 0x2000 that blue and red get
        // from a single entry.
        t.v[i] = (uint32_t(0x2000 + roundScaled(1596, d)) << 16) | uint32_t(0x1000 + roundScaled(-813, d));
    }
    for (int i = 0; i < 768; ++i) t.clip[i] = uint8_t(clampInt(i - 256, 0, 255));
    return t;
}

// The single source of all table arrays below; the exported and the private copies are both
// spelled out from it and therefore cannot differ.
constexpr PackedTables kPacked = makePackedTables();
// y = 141 gives 141 - 16 = 125 and 1.164 x 125 = 145.5. The build stops here if a change to
// roundScaled makes that 145, which would also break the match with the vector forms.
static_assert((kPacked.y[141] & 0xFFFF) == 0x2000 + 146, "the one exact half rounds upward");

} // namespace

// An array cannot be initialised from another array, so these macros write out every element as a
// constant expression. The offset is put in parentheses because the larger macros pass sums such
// as (n) + 16.
#define ZET_E4(t, n) t[(n)], t[(n) + 1], t[(n) + 2], t[(n) + 3]
#define ZET_E16(t, n) ZET_E4(t, (n)), ZET_E4(t, (n) + 4), ZET_E4(t, (n) + 8), ZET_E4(t, (n) + 12)
#define ZET_E64(t, n) ZET_E16(t, (n)), ZET_E16(t, (n) + 16), ZET_E16(t, (n) + 32), ZET_E16(t, (n) + 48)
#define ZET_E256(t, n) ZET_E64(t, (n)), ZET_E64(t, (n) + 64), ZET_E64(t, (n) + 128), ZET_E64(t, (n) + 192)

// A const object at namespace scope has internal linkage by default; the extern declarations in
// the included header are what make these four tables visible to other sources.
const uint32_t YUV_Y[256] = {ZET_E256(kPacked.y, 0)};
const uint32_t YUV_U[256] = {ZET_E256(kPacked.u, 0)};
const uint32_t YUV_V[256] = {ZET_E256(kPacked.v, 0)};
// Three runs of 256 starting at 0, 256 and 512 fill all 768 entries. A shorter list would compile
// too and leave zeros at the end, turning bright channels black.
const uint8_t YUV_clip[768] = {ZET_E256(kPacked.clip, 0), ZET_E256(kPacked.clip, 256), ZET_E256(kPacked.clip, 512)};

namespace {

// Private copies for the display converters, and the 5- and 6-bit widening
// tables.
const uint32_t yuv_y[256] = {ZET_E256(kPacked.y, 0)};
const uint32_t yuv_u[256] = {ZET_E256(kPacked.u, 0)};
const uint32_t yuv_v[256] = {ZET_E256(kPacked.v, 0)};
const uint8_t yuv_clip[768] = {ZET_E256(kPacked.clip, 0), ZET_E256(kPacked.clip, 256), ZET_E256(kPacked.clip, 512)};

// Copies the top bits into the freed low bits so that the full range is reached: 0 stays 0, 16
// becomes 128 | 4 = 132 and 31 becomes 248 | 7 = 255. A plain shift would stop at 248.
constexpr uint8_t widen5(int i) { return uint8_t((i << 3) | (i >> 2)); }
// Same rule for six bits: 32 becomes 128 | 2 = 130 and 63 becomes 252 | 3 = 255.
constexpr uint8_t widen6(int i) { return uint8_t((i << 2) | (i >> 4)); }
// Indexed by a 5-bit field without a bounds check, so the caller has to shift or mask the value to
// 0..31 first.
const uint8_t yuv_widen5[32] = {
#define W(n) widen5(n), widen5(n + 1), widen5(n + 2), widen5(n + 3)
    W(0), W(4), W(8), W(12), W(16), W(20), W(24), W(28)
#undef W
};
// Takes a 6-bit field, 0..63, which the caller masks; zet_copy_line uses it for the middle field
// of a 16-bit pixel.
const uint8_t yuv_widen6[64] = {
#define W(n) widen6(n), widen6(n + 1), widen6(n + 2), widen6(n + 3)
    W(0), W(4), W(8), W(12), W(16), W(20), W(24), W(28), W(32), W(36), W(40), W(44), W(48), W(52), W(56), W(60)
#undef W
};

#undef ZET_E4
#undef ZET_E16
#undef ZET_E64
#undef ZET_E256

// Its three-argument form fits the Pixel parameter of packedRowToRgb. That is how the display
// lines share the row walk with the converters while reading the private tables.
inline Rgb displayPixel(uint8_t y, uint8_t u, uint8_t v) { return pixelOf(yuv_y, yuv_u, yuv_v, yuv_clip, y, u, v); }

// ---------------------------------------------------------------------------
// Output pixel packers. put(row, col, pixel) writes pixel col of a row.

inline uint16_t rgb16Of(Rgb c) { return uint16_t(((c.r >> 3) << 11) | ((c.g << 3) & 0x7E0) | (c.b >> 3)); }
// Keeps the top 5, 6 and 5 bits by truncation, not rounding, with blue highest. Pure red (255, 0,
// 0) gives 0x001F here and 0xF800 in rgb16Of; green 255 gives 0x7F8 & 0x7E0 = 0x7E0 in both.
inline uint16_t bgr16Of(Rgb c) { return uint16_t(((c.b >> 3) << 11) | ((c.g << 3) & 0x7E0) | (c.r >> 3)); }
// Two bits of red on top, then three of green and three of blue: pure red gives 0xC0, pure green
// 0x38, pure blue 0x07 and white 0xFF.
inline uint8_t rgb8Of(Rgb c) { return uint8_t((c.r & 0xC0) | ((c.g >> 2) & 0x38) | (c.b >> 5)); }
// One bit of blue in bit 3, two of green in bits 2 and 1, one of red in bit 0. White gives 8 | 6 |
// 1 = 15 and pure red gives 1, so the result always fits the half byte that OutRGB4 gives it.
inline uint8_t rgb4Of(Rgb c) { return uint8_t(((c.b >> 4) & 8) | ((c.g >> 5) & 6) | (c.r >> 7)); }

// Stores the low byte first on any host and needs no alignment, which matters because callers may
// pass any byte address.
inline void putWord(uint8_t* p, uint16_t w)
{
    p[0] = uint8_t(w);
    p[1] = uint8_t(w >> 8);
}

// The packers are stateless policies for the templates below. pair serves the byte-count
// converters, put the row-wise ones. Both take pixels by value, so the colours are fully computed
// before the first byte is written, even when the output lies over the input group.
struct OutRGB16 {
    static constexpr int kBytesPerPair = 4;
    static void put(uint8_t* row, int64_t col, Rgb c) { putWord(row + 2 * col, rgb16Of(c)); }
    static void pair(uint8_t* out, Rgb a, Rgb b) { putWord(out, rgb16Of(a)), putWord(out + 2, rgb16Of(b)); }
};
// Same sizes as OutRGB16 with the outer fields exchanged, so it can be converted in place and
// flipped in the same way.
struct OutBGR16 {
    static constexpr int kBytesPerPair = 4;
    static void put(uint8_t* row, int64_t col, Rgb c) { putWord(row + 2 * col, bgr16Of(c)); }
    static void pair(uint8_t* out, Rgb a, Rgb b) { putWord(out, bgr16Of(a)), putWord(out + 2, bgr16Of(b)); }
};
struct OutRGB8 {
    static constexpr int kBytesPerPair = 2;
    static void put(uint8_t* row, int64_t col, Rgb c) { row[col] = rgb8Of(c); }
    static void pair(uint8_t* out, Rgb a, Rgb b) { out[0] = rgb8Of(a), out[1] = rgb8Of(b); }
};
// Has no put because one pixel is only half a byte; it works through pair and so only for the
// byte-count converters. The first pixel goes into the high half, the order in which zet_copy_line
// reads RGB4 rows.
struct OutRGB4 {
    static constexpr int kBytesPerPair = 1;
    static void pair(uint8_t* out, Rgb a, Rgb b) { out[0] = uint8_t((rgb4Of(a) << 4) | rgb4Of(b)); }
};
// A pair takes 6 bytes where the packed input has 4, so writing over the input would destroy
// groups not yet read. The packed BGR24 converters therefore insist on a separate source.
struct OutBGR24 {
    static constexpr int kBytesPerPair = 6;
    static void put(uint8_t* row, int64_t col, Rgb c)
    {
        uint8_t* p = row + 3 * col;
        p[0] = c.b, p[1] = c.g, p[2] = c.r;
    }
    static void pair(uint8_t* out, Rgb a, Rgb b) { put(out, 0, a), put(out, 1, b); }
};
// Offers only put, without a pair size, so it can be used by the row-wise converters and the
// display lines but not by packedToRgb.
struct OutRGB24 {
    static void put(uint8_t* row, int64_t col, Rgb c)
    {
        uint8_t* p = row + 3 * col;
        p[0] = c.r, p[1] = c.g, p[2] = c.b;
    }
};

// Byte positions inside a 4-byte group of packed 4:2:2.
struct InYUY2 {
    // Luma, U, luma, V. These positions drive the template code only; flipYuy2 and the vector
    // forms spell out the same order themselves and would have to be changed along with them.
    static constexpr int y0 = 0, u = 1, y1 = 2, v = 3;
};
struct In2VUY {
    // U, luma, V, luma: each 16-bit half of the YUY2 group with its two bytes exchanged.
    static constexpr int u = 0, y0 = 1, v = 2, y1 = 3;
};

// ---------------------------------------------------------------------------
// Packed 4:2:2 to RGB over a byte count: groups while more than 3 bytes
// remain. Group g writes its pair at dst + g x kBytesPerPair; for outputs no
// larger than the input this is never ahead of the read position, so a null
// source (in place) is safe.

template <class In, class Out>
void packedToRgbScalar(uint8_t* dst, const uint8_t* src, int64_t groups)
{
    // All four bytes are copied to locals before the pair is written. With OutRGB8 in place, group
    // 1 reads bytes 4 to 7 and writes bytes 2 and 3, behind the next read at byte 8; walking the
    // groups backwards would break this.
    for (int64_t g = 0; g < groups; ++g) {
        const uint8_t* s = src + 4 * g;
        const uint8_t y0 = s[In::y0], y1 = s[In::y1], u = s[In::u], v = s[In::v];
        Out::pair(dst + Out::kBytesPerPair * g, pixelOf(y0, u, v), pixelOf(y1, u, v));
    }
}

#if ZETCOM_YUV_AVX2
// Defined near the end of the source but needed by the template below. uyvy selects the 2VUY byte
// order. Both functions convert all groups, including those left over after the last full vector.
void yuy2ToBgr24Avx2(uint8_t* dst, const uint8_t* src, int64_t groups, bool uyvy);
void yuy2ToBgr24Avx512(uint8_t* dst, const uint8_t* src, int64_t groups, bool uyvy);
#endif

// Common entry of the ten packed converters: it settles the arguments, then hands whole groups to
// a vector form or to the scalar loop. needsSource is set for outputs larger than the input, which
// cannot be made in place.
template <class In, class Out>
void packedToRgb(uint8_t* dst, const uint8_t* src, int32_t count, bool needsSource)
{
    // The comparison is signed, so a zero or negative count stops here as well as one too small
    // for a single group.
    if (!dst || count < 4) return;
    if (!src) {
        if (needsSource) return;
        src = dst;
    }
    // Rounds down to whole groups: a count of 10 gives 2 groups, and the last 2 source bytes are
    // neither read nor converted.
    const int64_t groups = count / 4;
#if ZETCOM_YUV_AVX2
    // Decided at compile time, so for the other output formats the vector calls are not even
    // instantiated and the scalar loop is the only path.
    if constexpr (std::is_same_v<Out, OutBGR24>) {
        const zetcom_cpu_level level = vectorLevel();
        // The higher level is tested first, because a CPU at that level also passes the AVX2 test
        // below.
        if (level >= ZETCOM_CPU_AVX512) {
            yuy2ToBgr24Avx512(dst, src, groups, std::is_same_v<In, In2VUY>);
            return;
        }
        if (level >= ZETCOM_CPU_AVX2) {
            yuy2ToBgr24Avx2(dst, src, groups, std::is_same_v<In, In2VUY>);
            return;
        }
    }
#endif
    packedToRgbScalar<In, Out>(dst, src, groups);
}

// ---------------------------------------------------------------------------
// One row of packed 4:2:2 (2 x width bytes) to width pixels. An odd last pixel
// has only its luma (and one chroma byte) in the row: it takes the chroma of
// the pair to its left, or neutral chroma in a picture one pixel wide. The
// whole row is read before anything is written, so out may equal in.

template <class In>
void readPackedPair(const uint8_t* s, uint8_t& y0, uint8_t& y1, uint8_t& u, uint8_t& v)
{
    // Copies the group out before the caller stores anything, so the two put calls that follow may
    // overwrite it.
    y0 = s[In::y0], y1 = s[In::y1], u = s[In::u], v = s[In::v];
}

// The pairs are read one at a time, each just before it is written. Output may therefore lie
// exactly over the input only for packers of at most 2 bytes a pixel; with 3 bytes a pixel the
// stores would run into pairs not yet read, so the display lines need a separate target.
template <class In, class Out, Rgb (*Pixel)(uint8_t, uint8_t, uint8_t)>
void packedRowToRgb(uint8_t* out, const uint8_t* in, int32_t width)
{
    const int64_t pairs = width / 2;
    // These values survive only for a row of one pixel; from width 3 upward an odd row takes them
    // from its last full pair.
    uint8_t u = kNeutralChroma, v = kNeutralChroma;
    uint8_t lastLuma = 0;
    // Read before the loop because an in-place run overwrites this part of the row. With width 5
    // in YUY2 there are 2 pairs: the last luma is byte 8, and its chroma comes from bytes 5 and 7
    // of the pair before.
    if (width & 1) lastLuma = in[4 * pairs + In::y0];
    if ((width & 1) && pairs > 0) u = in[4 * (pairs - 1) + In::u], v = in[4 * (pairs - 1) + In::v];
    for (int64_t i = 0; i < pairs; ++i) {
        uint8_t y0, y1, pu, pv;
        readPackedPair<In>(in + 4 * i, y0, y1, pu, pv);
        Out::put(out, 2 * i, Pixel(y0, pu, pv));
        Out::put(out, 2 * i + 1, Pixel(y1, pu, pv));
    }
    // Column width - 1 is even for an odd width, so it lies just after the columns written in the
    // loop.
    if (width & 1) Out::put(out, width - 1, Pixel(lastLuma, u, v));
}

// ---------------------------------------------------------------------------
// Flipping YUY2 to RGB16 / BGR16 in place.

template <class Out>
void flipYuy2(uint8_t* buffer, const uint8_t* src, int32_t width, int32_t height)
{
    // A source pointer is refused rather than ignored, since the work is done by exchanging rows
    // inside one buffer.
    if (!buffer || src || width < 1 || height < 1) return;
    // Valid for input and output alike, because YUY2 and the 16-bit formats both use 2 bytes a
    // pixel. Only this equality allows rows to change places without a spare buffer.
    const int64_t rowBytes = 2 * int64_t(width);
    const int64_t pairs = width / 2;
    // A single row has no partner to exchange with, so it is only converted.
    if (height < 2) {
        packedRowToRgb<InYUY2, Out, pixelOf>(buffer, buffer, width);
        return;
    }
    // Walks inward from both ends and stops when the indexes meet. With height 5 it exchanges rows
    // 0 and 4, then 1 and 3, and leaves row 2 to the step after the loop.
    for (int64_t t = 0, b = height - 1; t < b; ++t, --b) {
        uint8_t* top = buffer + t * rowBytes;
        uint8_t* bottom = buffer + b * rowBytes;
        // The odd last pixels first, while the chroma to their left is still
        // YUY2.
        Rgb oddTop{}, oddBottom{};
        if (width & 1) {
            const int64_t last = 4 * pairs;
            // last is the offset of the odd luma byte; 3 bytes before it is U and 1 byte before it
            // V of the preceding pair. For width 5 that is offset 8 with chroma at 5 and 7.
            const uint8_t tu = pairs ? top[last - 3] : kNeutralChroma, tv = pairs ? top[last - 1] : kNeutralChroma;
            const uint8_t bu = pairs ? bottom[last - 3] : kNeutralChroma,
                          bv = pairs ? bottom[last - 1] : kNeutralChroma;
            oddTop = pixelOf(top[last], tu, tv);
            oddBottom = pixelOf(bottom[last], bu, bv);
        }
        for (int64_t i = 0; i < pairs; ++i) {
            uint8_t* pt = top + 4 * i;
            uint8_t* pb = bottom + 4 * i;
            // Both groups are taken into locals before any store, as each of the two is about to
            // be overwritten with pixels from the other.
            const uint8_t ty0 = pt[0], tu = pt[1], ty1 = pt[2], tv = pt[3];
            const uint8_t by0 = pb[0], bu = pb[1], by1 = pb[2], bv = pb[3];
            Out::put(bottom, 2 * i, pixelOf(ty0, tu, tv));
            Out::put(bottom, 2 * i + 1, pixelOf(ty1, tu, tv));
            Out::put(top, 2 * i, pixelOf(by0, bu, bv));
            Out::put(top, 2 * i + 1, pixelOf(by1, bu, bv));
        }
        // Stored from the colours saved before the loop, since the chroma bytes they came from now
        // hold finished RGB pixels. Each store replaces the luma byte and the single chroma byte
        // after it.
        if (width & 1) {
            Out::put(bottom, width - 1, oddTop);
            Out::put(top, width - 1, oddBottom);
        }
    }
    if (height & 1) {
        // The middle row stays where it is and needs only the conversion; packedRowToRgb accepts
        // the same row as input and output for these 2-byte formats.
        uint8_t* middle = buffer + int64_t(height / 2) * rowBytes;
        packedRowToRgb<InYUY2, Out, pixelOf>(middle, middle, width);
    }
}

// ---------------------------------------------------------------------------
// 4:2:0 to RGB, row by row: every pixel takes its own luma and the chroma of
// its 2 x 2 block; a partial block at an odd edge uses its own chroma sample
// (neutral when the frame's bytes do not hold it). Rows of the output are
// width pixels without padding.

template <class Out>
constexpr int64_t outRowBytes(int32_t width)
{
    // Every packer not named here counts as 3 bytes a pixel, so a new one of another size needs
    // its own branch, or planarToRgb would place its rows wrongly.
    if constexpr (std::is_same_v<Out, OutRGB8>) return width;
    else if constexpr (std::is_same_v<Out, OutRGB16> || std::is_same_v<Out, OutBGR16>) return 2 * int64_t(width);
    else return 3 * int64_t(width);
}

// Converts one row from any starting point: planarToRgb calls it for whole rows and for the part
// after the vector steps. The chroma row is passed separately because two luma rows share it.
template <class Out>
void planarRowScalar(uint8_t* out, const uint8_t* yRow, const ChromaPlane& u, const ChromaPlane& v, int64_t chromaRow,
                     int32_t width)
{
    // c is the left, even column of a block, so c >> 1 is its chroma column: columns 4 and 5 both
    // use sample 2. read is asked for every block, which is where chroma outside the frame's bytes
    // is handled.
    for (int64_t c = 0; c < width; c += 2) {
        const uint8_t cu = u.read(chromaRow, c >> 1), cv = v.read(chromaRow, c >> 1);
        Out::put(out, c, pixelOf(yRow[c], cu, cv));
        // Leaves out the right half of the last block when the width is odd.
        if (c + 1 < width) Out::put(out, c + 1, pixelOf(yRow[c + 1], cu, cv));
    }
}

#if ZETCOM_YUV_AVX2
// Convert the first pixels of a row (a multiple of 16, or of 32 for AVX-512)
// and return how many.
int64_t planarRowBgr24Avx2(uint8_t* out, const uint8_t* yRow, const uint8_t* uRow, const uint8_t* vRow,
                           int64_t chromaStep, int32_t width, bool rgbOrder);
int64_t planarRowBgr24Avx512(uint8_t* out, const uint8_t* yRow, const uint8_t* uRow, const uint8_t* vRow,
                             int64_t chromaStep, int32_t width, bool rgbOrder);
#endif

// Turns each luma row into one output row. For 24-bit outputs a vector form does as many pixels as
// it can from the left and planarRowScalar finishes the row; for other outputs, or when chroma is
// incomplete, the scalar walk does it all.
template <class Out>
void planarToRgb(uint8_t* dst, const Planes420& pl, int32_t width, int32_t height)
{
    if (!dst || width < 1 || height < 1) return;
    const int64_t outStride = outRowBytes<Out>(width);
    for (int64_t r = 0; r < height; ++r) {
        uint8_t* out = dst + r * outStride;
        const uint8_t* yRow = pl.y + r * int64_t(width);
        // Rows 0 and 1 use chroma row 0, rows 2 and 3 row 1; an odd last row gets the final chroma
        // row to itself.
        const int64_t cr = r >> 1;
#if ZETCOM_YUV_AVX2
        constexpr bool kVector = std::is_same_v<Out, OutBGR24> || std::is_same_v<Out, OutRGB24>;
        if constexpr (kVector) {
            const zetcom_cpu_level level = vectorLevel();
            // The vector rows load chroma through plain pointers and skip the range check made by
            // ChromaPlane::read, so they may run only if the frame holds every chroma sample.
            if (level >= ZETCOM_CPU_AVX2 && pl.complete) {
                const auto row = level >= ZETCOM_CPU_AVX512 ? planarRowBgr24Avx512 : planarRowBgr24Avx2;
                // done is a multiple of 16 or 32, possibly 0, and so always even: the scalar part
                // starts at the left column of a block.
                const int64_t done = row(out, yRow, pl.u.p + pl.u.index(cr, 0), pl.v.p + pl.v.index(cr, 0), pl.u.step,
                                         width, std::is_same_v<Out, OutRGB24>);
                // Copies are moved, not pl itself, because the next row has to start again from
                // the unshifted planes.
                ChromaPlane u = pl.u, v = pl.v;
                // Pointer and remaining byte count move together, so the end of the plane stays
                // where it was for the range check. With width 50 and done = 48 the planes advance
                // 24 samples: 24 bytes at step 1, 48 bytes at step 2.
                u.p += u.step * (done / 2), u.avail -= u.step * (done / 2);
                v.p += v.step * (done / 2), v.avail -= v.step * (done / 2);
                // The factor 3 holds because this branch is compiled only for the two 24-bit
                // packers.
                planarRowScalar<Out>(out + 3 * done, yRow + done, u, v, cr, int32_t(width - done));
                continue;
            }
        }
#endif
        planarRowScalar<Out>(out, yRow, pl.u, pl.v, cr, width);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Packed 4:2:2 to RGB.

void zetcom_convertYUY2toRGB4(uint8_t* dst, const uint8_t* src, int32_t count)
{
    packedToRgb<InYUY2, OutRGB4>(dst, src, count, false);
}
void zetcom_convertYUY2toRGB8(uint8_t* dst, const uint8_t* src, int32_t count)
{
    packedToRgb<InYUY2, OutRGB8>(dst, src, count, false);
}
void zetcom_convertYUY2toRGB16(uint8_t* dst, const uint8_t* src, int32_t count)
{
    packedToRgb<InYUY2, OutRGB16>(dst, src, count, false);
}
void zetcom_convertYUY2toBGR16(uint8_t* dst, const uint8_t* src, int32_t count)
{
    packedToRgb<InYUY2, OutBGR16>(dst, src, count, false);
}
void zetcom_convertYUY2toBGR24(uint8_t* dst, const uint8_t* src, int32_t count)
{
    // The last argument rejects a null source, which the 4-, 8- and 16-bit outputs accept as a
    // request to convert in place.
    packedToRgb<InYUY2, OutBGR24>(dst, src, count, true);
}
void zetcom_convert2VUYtoRGB4(uint8_t* dst, const uint8_t* src, int32_t count)
{
    packedToRgb<In2VUY, OutRGB4>(dst, src, count, false);
}
void zetcom_convert2VUYtoRGB8(uint8_t* dst, const uint8_t* src, int32_t count)
{
    packedToRgb<In2VUY, OutRGB8>(dst, src, count, false);
}
void zetcom_convert2VUYtoRGB16(uint8_t* dst, const uint8_t* src, int32_t count)
{
    packedToRgb<In2VUY, OutRGB16>(dst, src, count, false);
}
void zetcom_convert2VUYtoBGR16(uint8_t* dst, const uint8_t* src, int32_t count)
{
    packedToRgb<In2VUY, OutBGR16>(dst, src, count, false);
}
void zetcom_convert2VUYtoBGR24(uint8_t* dst, const uint8_t* src, int32_t count)
{
    packedToRgb<In2VUY, OutBGR24>(dst, src, count, true);
}

void zetcom_flipYUY2toRGB16(uint8_t* buffer, const uint8_t* src, int32_t width, int32_t height)
{
    flipYuy2<OutRGB16>(buffer, src, width, height);
}
void zetcom_flipYUY2toBGR16(uint8_t* buffer, const uint8_t* src, int32_t width, int32_t height)
{
    flipYuy2<OutBGR16>(buffer, src, width, height);
}

// ---------------------------------------------------------------------------
// 4:2:0 to RGB.

void zetcom_convert_planar_to_bgr24(uint8_t* dst, const uint8_t* src, const uint8_t* uPlane, const uint8_t* vPlane,
                                    int32_t width, int32_t height)
{
    if (!src || !uPlane || !vPlane || width < 1 || height < 1) return;
    // Half sizes are rounded up so that an odd edge has its own sample: a 5 x 3 picture has planes
    // of 3 x 2 = 6 bytes. Widening before the addition avoids overflow at the largest int32_t.
    const int64_t cw = (int64_t(width) + 1) >> 1, size = cw * ((int64_t(height) + 1) >> 1);
    Planes420 pl{};
    // The const is cast away only to fit the plane structure; planarToRgb reads through these
    // pointers and never writes.
    pl.y = const_cast<uint8_t*>(src);
    pl.u = {const_cast<uint8_t*>(uPlane), size, cw, 1};
    pl.v = {const_cast<uint8_t*>(vPlane), size, cw, 1};
    // The caller promises two full planes, which opens the vector path. A smaller plane passed
    // here would be read past its end.
    pl.complete = true;
    planarToRgb<OutBGR24>(dst, pl, width, height);
}

void zetcom_convertYV12toBGR24(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height)
{
    // The source is checked here because the plane pointers are derived from it before planarToRgb
    // runs; a null destination is caught there.
    if (!src || width < 1 || height < 1) return;
    planarToRgb<OutBGR24>(dst, planes420(src, width, height, Layout420::YV12), width, height);
}
void zetcom_convertI420toBGR24(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height)
{
    if (!src || width < 1 || height < 1) return;
    planarToRgb<OutBGR24>(dst, planes420(src, width, height, Layout420::I420), width, height);
}
void zetcom_convertI420toRGB24(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height)
{
    if (!src || width < 1 || height < 1) return;
    planarToRgb<OutRGB24>(dst, planes420(src, width, height, Layout420::I420), width, height);
}
void zetcom_convertNV12toBGR24(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height)
{
    if (!src || width < 1 || height < 1) return;
    planarToRgb<OutBGR24>(dst, planes420(src, width, height, Layout420::NV12), width, height);
}
void zetcom_convertNV12toRGB16(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height)
{
    if (!src || width < 1 || height < 1) return;
    planarToRgb<OutRGB16>(dst, planes420(src, width, height, Layout420::NV12), width, height);
}
void zetcom_convertNV12toRGB8(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height)
{
    if (!src || width < 1 || height < 1) return;
    planarToRgb<OutRGB8>(dst, planes420(src, width, height, Layout420::NV12), width, height);
}

// ---------------------------------------------------------------------------
// Display line converters (private tables). The 4:2:0 frames have the plane
// layout of the converters above; rows outside the frame are refused.

namespace {

template <class In, class Out>
void displayPackedRow(uint8_t* dstLine, const uint8_t* srcFrame, int32_t row, int32_t width, int32_t height)
{
    // A height of 0 or less is refused as well, since no row >= 0 is then below it.
    if (!dstLine || !srcFrame || width < 1 || row < 0 || row >= height) return;
    // Widening row first makes the entire offset product 64-bit, so large frames do not overflow
    // it.
    packedRowToRgb<In, Out, displayPixel>(dstLine, srcFrame + int64_t(row) * 2 * width, width);
}

// The same walk as planarRowScalar but through displayPixel and its private tables. A change in
// how chroma is shared or how odd widths are handled has to be made in both.
template <class Out>
void displayPlanarRow(uint8_t* dstLine, const uint8_t* yRow, const ChromaPlane& u, const ChromaPlane& v,
                      int64_t chromaRow, int32_t width)
{
    for (int64_t c = 0; c < width; c += 2) {
        const uint8_t cu = u.read(chromaRow, c >> 1), cv = v.read(chromaRow, c >> 1);
        Out::put(dstLine, c, displayPixel(yRow[c], cu, cv));
        if (c + 1 < width) Out::put(dstLine, c + 1, displayPixel(yRow[c + 1], cu, cv));
    }
}

// Works out the plane layout anew on every call, so a caller may ask for rows in any order and
// nothing is kept between calls.
template <class Out>
void displayFrameRow(uint8_t* dstLine, const uint8_t* srcFrame, Layout420 layout, int32_t row, int32_t width,
                     int32_t height)
{
    if (!dstLine || !srcFrame || width < 1 || row < 0 || row >= height) return;
    const Planes420 pl = planes420(srcFrame, width, height, layout);
    displayPlanarRow<Out>(dstLine, pl.y + int64_t(row) * width, pl.u, pl.v, row >> 1, width);
}

// For callers that hold the chroma planes separately. Both are taken as complete, with rows of
// (width + 1) >> 1 bytes, and srcFrame is only the luma plane.
template <class Out>
void displayPlanesRow(uint8_t* dstLine, const uint8_t* srcFrame, const uint8_t* uPlane, const uint8_t* vPlane,
                      int32_t row, int32_t width, int32_t height)
{
    if (!dstLine || !srcFrame || !uPlane || !vPlane || width < 1 || row < 0 || row >= height) return;
    const int64_t cw = (int64_t(width) + 1) >> 1, size = cw * ((int64_t(height) + 1) >> 1);
    const ChromaPlane u{const_cast<uint8_t*>(uPlane), size, cw, 1};
    const ChromaPlane v{const_cast<uint8_t*>(vPlane), size, cw, 1};
    displayPlanarRow<Out>(dstLine, srcFrame + int64_t(row) * width, u, v, row >> 1, width);
}

void putPalette(uint8_t* out, int64_t col, const uint8_t* entry)
{
    // Palette entries are blue, green, red, 0.
    uint8_t* p = out + 3 * col;
    // Reverses the entry so that the line comes out red first, like the other RGB24 lines.
    p[0] = entry[2], p[1] = entry[1], p[2] = entry[0];
}

} // namespace

void zet_convert_yuy2_to_rgb24(uint8_t* dstLine, const uint8_t* srcFrame, int32_t row, int32_t width, int32_t height)
{
    displayPackedRow<InYUY2, OutRGB24>(dstLine, srcFrame, row, width, height);
}
void zet_convert_2vuy_to_rgb24(uint8_t* dstLine, const uint8_t* srcFrame, int32_t row, int32_t width, int32_t height)
{
    displayPackedRow<In2VUY, OutRGB24>(dstLine, srcFrame, row, width, height);
}
void zet_convert_yuy2_to_bgr24(uint8_t* dstLine, const uint8_t* srcFrame, int32_t row, int32_t width, int32_t height)
{
    displayPackedRow<InYUY2, OutBGR24>(dstLine, srcFrame, row, width, height);
}
void zet_convert_2vuy_to_bgr24(uint8_t* dstLine, const uint8_t* srcFrame, int32_t row, int32_t width, int32_t height)
{
    displayPackedRow<In2VUY, OutBGR24>(dstLine, srcFrame, row, width, height);
}
void zet_convert_planar_yuv_to_rgb24(uint8_t* dstLine, const uint8_t* srcFrame, const uint8_t* uPlane,
                                     const uint8_t* vPlane, int32_t row, int32_t width, int32_t height)
{
    displayPlanesRow<OutRGB24>(dstLine, srcFrame, uPlane, vPlane, row, width, height);
}
void zet_convert_planar_yuv_to_bgr24(uint8_t* dstLine, const uint8_t* srcFrame, const uint8_t* uPlane,
                                     const uint8_t* vPlane, int32_t row, int32_t width, int32_t height)
{
    displayPlanesRow<OutBGR24>(dstLine, srcFrame, uPlane, vPlane, row, width, height);
}
void zet_convert_nv12_to_rgb24(uint8_t* dstLine, const uint8_t* srcFrame, int32_t row, int32_t width, int32_t height)
{
    displayFrameRow<OutRGB24>(dstLine, srcFrame, Layout420::NV12, row, width, height);
}
void zet_convert_nv12_to_bgr24(uint8_t* dstLine, const uint8_t* srcFrame, int32_t row, int32_t width, int32_t height)
{
    displayFrameRow<OutBGR24>(dstLine, srcFrame, Layout420::NV12, row, width, height);
}
void zet_convert_yv12_to_bgr24(uint8_t* dstLine, const uint8_t* srcFrame, int32_t row, int32_t width, int32_t height)
{
    displayFrameRow<OutBGR24>(dstLine, srcFrame, Layout420::YV12, row, width, height);
}
void zet_convert_i420_to_bgr24(uint8_t* dstLine, const uint8_t* srcFrame, int32_t row, int32_t width, int32_t height)
{
    displayFrameRow<OutBGR24>(dstLine, srcFrame, Layout420::I420, row, width, height);
}

// Converts a row that can be read on its own, without a frame height or other planes. The result
// says only whether the format is known and the pointers are set: a width of 0 or less writes
// nothing and still returns true.
bool zet_copy_line(uint8_t* dstLine, const uint8_t* srcRow, uint32_t format, int32_t width)
{
    if (!dstLine || !srcRow) return false;
    const int64_t n = width < 0 ? 0 : width;
    switch (format & ZetFormat_IdMask) {
    case ZetFormat_RGB4:
        for (int64_t i = 0; i < n; ++i) {
            const uint8_t byte = srcRow[i >> 1];
            // Two pixels share a byte with the even column in the high half: for the byte 0x5A,
            // column 0 uses entry 5 and column 1 entry 10.
            putPalette(dstLine, i, zet_palette_4bpp[(i & 1) ? (byte & 15) : (byte >> 4)]);
        }
        return true;
    case ZetFormat_RGB8:
        for (int64_t i = 0; i < n; ++i) putPalette(dstLine, i, zet_palette_8bpp[srcRow[i]]);
        return true;
    case ZetFormat_Y8:
        for (int64_t i = 0; i < n; ++i) putPalette(dstLine, i, zet_palette_y8[srcRow[i]]);
        return true;
    // Both 16-bit formats have the same 5-6-5 fields and differ only in which end holds red, so
    // one loop unpacks them and the flag picks the output order.
    case ZetFormat_RGB16:
    case ZetFormat_BGR16: {
        const bool bgr = (format & ZetFormat_IdMask) == ZetFormat_BGR16;
        for (int64_t i = 0; i < n; ++i) {
            // Assembled from single bytes, low byte first, which is the order putWord writes and
            // needs no alignment of the row.
            const unsigned w = unsigned(srcRow[2 * i]) | (unsigned(srcRow[2 * i + 1]) << 8);
            // 0xF800 gives hi = 255 and mid = lo = 0, which is pure red for RGB16 and pure blue
            // for BGR16.
            const uint8_t hi = yuv_widen5[w >> 11], mid = yuv_widen6[(w >> 5) & 63], lo = yuv_widen5[w & 31];
            uint8_t* p = dstLine + 3 * i;
            p[0] = bgr ? lo : hi, p[1] = mid, p[2] = bgr ? hi : lo;
        }
        return true;
    }
    case ZetFormat_RGB24:
        // The row is already in the target order. Source and destination must not overlap, as
        // memcpy requires.
        if (n) memcpy(dstLine, srcRow, size_t(3 * n));
        return true;
    case ZetFormat_BGR24:
        for (int64_t i = 0; i < n; ++i) {
            const uint8_t* s = srcRow + 3 * i;
            uint8_t* p = dstLine + 3 * i;
            p[0] = s[2], p[1] = s[1], p[2] = s[0];
        }
        return true;
    case ZetFormat_ARGB32:
        for (int64_t i = 0; i < n; ++i) {
            const uint8_t* s = srcRow + 4 * i;
            uint8_t* p = dstLine + 3 * i;
            // The first of the four bytes is skipped; the other three are already in red, green,
            // blue order.
            p[0] = s[1], p[1] = s[2], p[2] = s[3];
        }
        return true;
    // YUV ids end here too, as their rows cannot be addressed this way; zet_convert_to_rgb24
    // handles them before it calls this function.
    default:
        return false;
    }
}

// Entry point for a display line of any format: the YUV formats need the whole frame to locate
// their chroma, the rest are reduced to a row pointer and passed to zet_copy_line.
bool zet_convert_to_rgb24(uint8_t* dstLine, const uint8_t* srcFrame, uint32_t format, int32_t row, int32_t width,
                          int32_t height)
{
    // Needed although the row functions repeat it: they return nothing, so without this test a
    // refused row would be reported as true.
    if (!dstLine || !srcFrame || width < 1 || row < 0 || row >= height) return false;
    switch (format & ZetFormat_IdMask) {
    case ZetFormat_YUY2:
        zet_convert_yuy2_to_rgb24(dstLine, srcFrame, row, width, height);
        return true;
    case ZetFormat_2VUY:
        zet_convert_2vuy_to_rgb24(dstLine, srcFrame, row, width, height);
        return true;
    case ZetFormat_YV12:
        // Calls the template directly because only the BGR24 twins of the YV12 and I420 lines have
        // named functions.
        displayFrameRow<OutRGB24>(dstLine, srcFrame, Layout420::YV12, row, width, height);
        return true;
    case ZetFormat_I420:
        displayFrameRow<OutRGB24>(dstLine, srcFrame, Layout420::I420, row, width, height);
        return true;
    case ZetFormat_NV12:
        zet_convert_nv12_to_rgb24(dstLine, srcFrame, row, width, height);
        return true;
    default: {
        const int64_t rowBytes = int64_t(zetcom_format_bpp(format)) * width / 8;
        // An unknown id comes back as false from here, so this switch needs no list of valid
        // formats.
        return zet_copy_line(dstLine, srcFrame + int64_t(row) * rowBytes, format, width);
    }
    }
}

// ---------------------------------------------------------------------------
// Vector forms (AVX2). The table values are computed exactly with rounding
// 16-bit multiplies (vpmulhrsw gives floor((a x b + 2^14) / 2^15)); for every
// input byte these equal the tables' rounded terms:
//   L  = k + mulhrs(k, 5374)         k = clamp(y, 16, 235) - 16
//   Bu = 2d + mulhrs(d, 588)         d = clamp(u or v, 16, 239) - 128
//   Gu = mulhrs(d, -12812)
//   Rv = d + mulhrs(d, 19530)
//   Gv = -d + mulhrs(d, 6126)
// and a channel is L plus its chroma terms, saturated to 0..255 - the same as
// the clip table. The tests compare every luma and chroma value with the
// scalar forms.

#if ZETCOM_YUV_AVX2
namespace {

// Lets single functions use AVX2 instructions while the rest of the source is compiled for the
// baseline CPU. Such code may be reached only after the level test in packedToRgb or planarToRgb.
#define ZET_AVX2 __attribute__((target("avx2")))

// Sixteen pixels: k16 = clamp(y, 16, 235) - 16 (16-bit, pixel order) and
// the chroma of their eight pairs d16 = clamp(c, 16, 239) - 128 (signed
// 16-bit U0 V0 U1 V1 ..., pairs 0-3 in the low 128-bit lane for pixels 0-7,
// pairs 4-7 in the high lane for pixels 8-15). Gives the saturated channels:
// bg = (B0..B7, G0..G7 | B8..B15, G8..G15), rr = (R0..R7, R0..R7 |
// R8..R15, R8..R15), byte order per lane.
struct Channels {
    __m256i bg, rr;
};

ZET_AVX2 inline Channels channelsOf(__m256i k16, __m256i d)
{
    // 1.164 becomes 1 plus 5374 / 32768. For k = 125 the product is 671750, rounding gives 21 and
    // the sum 146, the same upward half that the static_assert checks for the table.
    const __m256i luma = _mm256_add_epi16(k16, _mm256_mulhrs_epi16(k16, _mm256_set1_epi16(5374)));
    // (Bu, Rv) pairs: mulhrs by (588, 19530), plus 2d for U and d for V.
    const __m256i br = _mm256_add_epi16(_mm256_mulhrs_epi16(d, _mm256_set1_epi32((19530 << 16) | 588)),
                                        _mm256_mullo_epi16(d, _mm256_set1_epi32((1 << 16) | 2)));
    // (Gu, Gv) pairs: mulhrs by (-12812, 6126), minus d for V; then summed.
    const __m256i gg = _mm256_add_epi16(_mm256_mulhrs_epi16(d, _mm256_set1_epi32((6126 << 16) | (-12812 & 0xFFFF))),
                                        _mm256_mullo_epi16(d, _mm256_set1_epi32(int32_t(0xFFFF0000u))));
    // Multiplying by 1 and adding neighbours gives Gu + Gv as a 32-bit sum. It lies between -133
    // and 135, so its low 16 bits hold the complete signed value, which is what dupLow picks up.
    const __m256i g32 = _mm256_madd_epi16(gg, _mm256_set1_epi16(1));
    // Each pair's term to both of its pixels.
    const __m256i dupLow = _mm256_setr_epi8(0, 1, 0, 1, 4, 5, 4, 5, 8, 9, 8, 9, 12, 13, 12, 13, 0, 1, 0, 1, 4, 5, 4, 5,
                                            8, 9, 8, 9, 12, 13, 12, 13);
    const __m256i dupHigh = _mm256_setr_epi8(2, 3, 2, 3, 6, 7, 6, 7, 10, 11, 10, 11, 14, 15, 14, 15, 2, 3, 2, 3, 6, 7,
                                             6, 7, 10, 11, 10, 11, 14, 15, 14, 15);
    // Blue is the low word of each chroma pair and red the high word, hence the two shuffles. Sums
    // stay within -226..479, far from the 16-bit limits.
    const __m256i b = _mm256_add_epi16(luma, _mm256_shuffle_epi8(br, dupLow));
    const __m256i r = _mm256_add_epi16(luma, _mm256_shuffle_epi8(br, dupHigh));
    const __m256i g = _mm256_add_epi16(luma, _mm256_shuffle_epi8(g32, dupLow));
    // Unsigned saturation does the work of the clip table. It packs within each 128-bit lane,
    // which is what gives the split B and G halves that store24 expects; red is packed with itself
    // only to fill the register.
    return {_mm256_packus_epi16(b, g), _mm256_packus_epi16(r, r)};
}

// Sixteen pixels of packed 4:2:2 (32 bytes): clamped and biased bytewise,
// then split into luma and signed chroma.
ZET_AVX2 inline Channels channelsOfPacked(__m256i x, bool uyvy)
{
    const __m256i lo = _mm256_set1_epi8(16);
    // Limits are set per 16-bit word, low byte first in memory: for YUY2 the low byte is luma
    // (235) and the high byte chroma (239), for 2VUY the reverse. The lower limit is 16 for both,
    // so one constant is enough there.
    const __m256i hi = _mm256_set1_epi16(int16_t(uyvy ? (235 << 8) | 239 : (239 << 8) | 235));
    const __m256i bias = _mm256_set1_epi16(int16_t(uyvy ? (16 << 8) | 128 : (128 << 8) | 16));
    // The clamp has to come first. Afterwards luma is 0..219 and chroma, taken as a signed byte,
    // -112..111: a chroma byte of 16 becomes 0x90, which is -112.
    x = _mm256_sub_epi8(_mm256_min_epu8(_mm256_max_epu8(x, lo), hi), bias);
    // Luma is in the high byte and comes down with a zero-filling shift. Chroma is in the low
    // byte, so it is moved up and brought back with an arithmetic shift to extend its sign.
    if (uyvy) return channelsOf(_mm256_srli_epi16(x, 8), _mm256_srai_epi16(_mm256_slli_epi16(x, 8), 8));
    // The mirror case: luma is masked out of the low byte and chroma comes down from the high byte
    // with its sign.
    return channelsOf(_mm256_and_si256(x, _mm256_set1_epi16(0x00FF)), _mm256_srai_epi16(x, 8));
}

// Sixteen luma bytes and the sixteen chroma bytes (U, V pairs) of their
// eight pairs.
ZET_AVX2 inline Channels channelsOfPlanar(__m128i y, __m128i uv)
{
    // The casts to char are needed because the intrinsic takes a signed byte; the unsigned min and
    // max still see 235.
    const __m128i k = _mm_sub_epi8(_mm_min_epu8(_mm_max_epu8(y, _mm_set1_epi8(16)), _mm_set1_epi8(char(235))),
                                   _mm_set1_epi8(16));
    const __m128i d = _mm_sub_epi8(_mm_min_epu8(_mm_max_epu8(uv, _mm_set1_epi8(16)), _mm_set1_epi8(char(239))),
                                   _mm_set1_epi8(char(128)));
    // Luma is widened with zeros and chroma with its sign. Both conversions keep the order across
    // the lanes, so pixels 0-7 and pairs 0-3 meet in the low lane as channelsOf requires.
    return channelsOf(_mm256_cvtepu8_epi16(k), _mm256_cvtepi8_epi16(d));
}

// Writes the sixteen pixels as 48 bytes: B, G, R each (or R, G, B).
ZET_AVX2 inline void store24(uint8_t* out, Channels c, bool rgbOrder)
{
    // first/second hold (X0..7, G0..7) and (Z0..7, Z0..7) where X is the
    // channel written first and Z the one written last.
    __m256i first = c.bg, last = c.rr;
    // Only the inputs are rearranged for RGB order; the byte masks below serve both orders
    // unchanged.
    if (rgbOrder) {
        // (R, G) and (B, B): swap the low halves of bg with rr.
        first = _mm256_blend_epi32(c.bg, c.rr, 0x33);
        // Repeats the blue half in each lane, because the masks for the last channel read bytes 0
        // to 7.
        last = _mm256_shuffle_epi32(c.bg, 0x44);
    }
    // A mask byte with its top bit set makes the shuffle write zero. The gaps left in one channel
    // group are therefore filled by the other when the two are combined with OR.
    const int8_t z = -128;
    const __m256i m0 = _mm256_setr_epi8(0, 8, z, 1, 9, z, 2, 10, z, 3, 11, z, 4, 12, z, 5, 0, 8, z, 1, 9, z, 2, 10, z,
                                        3, 11, z, 4, 12, z, 5);
    const __m256i m1 = _mm256_setr_epi8(z, z, 0, z, z, 1, z, z, 2, z, z, 3, z, z, 4, z, z, z, 0, z, z, 1, z, z, 2, z,
                                        z, 3, z, z, 4, z);
    const __m256i m2 = _mm256_setr_epi8(13, z, 6, 14, z, 7, 15, z, z, z, z, z, z, z, z, z, 13, z, 6, 14, z, 7, 15, z,
                                        z, z, z, z, z, z, z, z);
    const __m256i m3 = _mm256_setr_epi8(z, 5, z, z, 6, z, z, 7, z, z, z, z, z, z, z, z, z, 5, z, z, 6, z, z, 7, z, z,
                                        z, z, z, z, z, z);
    // Eight pixels of a lane make 24 bytes, 16 in a and 8 in b. The split falls inside pixel 5:
    // its first channel is the last byte of a, its other two open b.
    const __m256i a = _mm256_or_si256(_mm256_shuffle_epi8(first, m0), _mm256_shuffle_epi8(last, m1));
    const __m256i b = _mm256_or_si256(_mm256_shuffle_epi8(first, m2), _mm256_shuffle_epi8(last, m3));
    // The lanes are stored in turn at 0, 16, 24 and 40. The 8-byte stores end each half exactly,
    // so nothing past byte 47 is touched.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(a));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_castsi256_si128(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm256_extracti128_si256(a, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 40), _mm256_extracti128_si256(b, 1));
}

ZET_AVX2 void yuy2ToBgr24Avx2Body(uint8_t* dst, const uint8_t* src, int64_t groups, bool uyvy)
{
    int64_t g = 0;
    // Eight groups are 32 source bytes and 48 output bytes. With 19 groups the loop handles 16 and
    // the scalar call below the other 3; with fewer than 8 the scalar call does everything.
    for (; g + 8 <= groups; g += 8) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 4 * g));
        // The literal flags let the inlined helper drop its byte-order tests inside the loop.
        store24(dst + 6 * g, uyvy ? channelsOfPacked(x, true) : channelsOfPacked(x, false), false);
    }
    if (uyvy) packedToRgbScalar<In2VUY, OutBGR24>(dst + 6 * g, src + 4 * g, groups - g);
    else packedToRgbScalar<InYUY2, OutBGR24>(dst + 6 * g, src + 4 * g, groups - g);
}

ZET_AVX2 int64_t planarRowAvx2Body(uint8_t* out, const uint8_t* yRow, const uint8_t* uRow, const uint8_t* vRow,
                                   int64_t chromaStep, int32_t width, bool rgbOrder)
{
    int64_t c = 0;
    for (; c + 16 <= width; c += 16) {
        const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yRow + c));
        __m128i uv;
        // With a step of 2 the U and V bytes already alternate, starting at uRow, and vRow is not
        // used. Sixteen pixels need 8 pairs, again 16 bytes, so the chroma offset equals c.
        if (chromaStep == 2) {
            uv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uRow + c));
        } else {
            // Separate planes have one sample for two pixels, so 8 bytes from each are loaded at c
            // / 2 and interleaved into the same U, V order.
            const __m128i u = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(uRow + c / 2));
            const __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(vRow + c / 2));
            uv = _mm_unpacklo_epi8(u, v);
        }
        store24(out + 3 * c, channelsOfPlanar(y, uv), rgbOrder);
    }
    // The largest multiple of 16 not above the width, 0 for narrower rows; the caller converts the
    // remaining pixels.
    return c;
}

} // namespace

namespace {
// Matches the plain declaration placed before packedToRgb; the target attribute stays on the body
// function.
void yuy2ToBgr24Avx2(uint8_t* dst, const uint8_t* src, int64_t groups, bool uyvy)
{
    yuy2ToBgr24Avx2Body(dst, src, groups, uyvy);
}
int64_t planarRowBgr24Avx2(uint8_t* out, const uint8_t* yRow, const uint8_t* uRow, const uint8_t* vRow,
                           int64_t chromaStep, int32_t width, bool rgbOrder)
{
    return planarRowAvx2Body(out, yRow, uRow, vRow, chromaStep, width, rgbOrder);
}
} // namespace

// AVX-512 (BW, VBMI): thirty-two pixels a step with the same arithmetic; the
// 24-bit interleave is two byte permutes over the packed channels.
namespace {

// All three extensions are used, VBMI for the two-source byte permute in store96. The level
// ZETCOM_CPU_AVX512 must therefore imply all of them.
#define ZET_AVX512 __attribute__((target("avx512f,avx512bw,avx512vbmi")))

struct Channels512 {
    __m512i bg, rr; // per 128-bit lane L: (B, G) and (R, R) of pixels 8L..8L+7
};

// Each pair's 16-bit term to both of its pixels, in every 128-bit lane.
struct Dup512 {
    // The alignment is required: these tables are read with the aligned 64-byte load, which faults
    // on other addresses.
    alignas(64) uint8_t low[64];
    alignas(64) uint8_t high[64];
};

constexpr Dup512 makeDup512()
{
    Dup512 t{};
    // For i = 6 the pair is 1, so low is 4 and high is 6. This yields the same pattern as dupLow
    // and dupHigh in channelsOf, repeated for four lanes, as the byte shuffle works within each
    // lane.
    for (int i = 0; i < 64; ++i) {
        const int pairWord = (i % 16) / 4; // the pair within the lane
        t.low[i] = uint8_t(4 * pairWord + (i & 1));
        t.high[i] = uint8_t(4 * pairWord + 2 + (i & 1));
    }
    return t;
}

constexpr Dup512 kDup512 = makeDup512();

// Uses the factors of channelsOf at double width. A change to a coefficient has to be made in the
// tables, there and here, or the output would depend on the CPU.
ZET_AVX512 inline Channels512 channels512(__m512i k16, __m512i d)
{
    const __m512i luma = _mm512_add_epi16(k16, _mm512_mulhrs_epi16(k16, _mm512_set1_epi16(5374)));
    const __m512i br = _mm512_add_epi16(_mm512_mulhrs_epi16(d, _mm512_set1_epi32((19530 << 16) | 588)),
                                        _mm512_mullo_epi16(d, _mm512_set1_epi32((1 << 16) | 2)));
    const __m512i gg = _mm512_add_epi16(_mm512_mulhrs_epi16(d, _mm512_set1_epi32((6126 << 16) | (-12812 & 0xFFFF))),
                                        _mm512_mullo_epi16(d, _mm512_set1_epi32(int32_t(0xFFFF0000u))));
    const __m512i g32 = _mm512_madd_epi16(gg, _mm512_set1_epi16(1));
    const __m512i dupLow = _mm512_load_si512(kDup512.low);
    const __m512i dupHigh = _mm512_load_si512(kDup512.high);
    const __m512i b = _mm512_add_epi16(luma, _mm512_shuffle_epi8(br, dupLow));
    const __m512i r = _mm512_add_epi16(luma, _mm512_shuffle_epi8(br, dupHigh));
    const __m512i g = _mm512_add_epi16(luma, _mm512_shuffle_epi8(g32, dupLow));
    // Packing again stays within lanes, so blue and green of 8 pixels alternate through the
    // register; the index formula in makeInterleave24 relies on exactly this layout.
    return {_mm512_packus_epi16(b, g), _mm512_packus_epi16(r, r)};
}

// Byte k of 96 output bytes: pixel k / 3, channel k % 3 in the order asked.
struct Interleave24 {
    alignas(64) uint8_t first[64];
    alignas(64) uint8_t second[64];
};

constexpr Interleave24 makeInterleave24(bool rgbOrder)
{
    Interleave24 t{};
    // Thirty-two pixels make 96 bytes: 64 indexes go to first and 32 to second. The upper half of
    // second stays 0 and its result is never stored.
    for (int k = 0; k < 96; ++k) {
        const int p = k / 3, c = k % 3, lane = p / 8, i = p % 8;
        // c: 0 blue, 1 green, 2 red in BGR order (red first in RGB order).
        const int channel = rgbOrder ? 2 - c : c;
        // Indexes below 64 select from bg and the others from rr. For k = 29 in BGR order the
        // pixel is 9, in lane 1 at place 1, and the channel is red: 64 + 16 + 1 = 81.
        const int index = channel == 0 ? lane * 16 + i : (channel == 1 ? lane * 16 + 8 + i : 64 + lane * 16 + i);
        (k < 64 ? t.first[k] : t.second[k - 64]) = uint8_t(index);
    }
    return t;
}

constexpr Interleave24 kBgrInterleave = makeInterleave24(false);
constexpr Interleave24 kRgbInterleave = makeInterleave24(true);

ZET_AVX512 inline void store96(uint8_t* out, Channels512 c, const Interleave24& t)
{
    // Unlike the byte shuffles above, this permute crosses lanes, so one step puts each output
    // byte in its final place.
    const __m512i a = _mm512_permutex2var_epi8(c.bg, _mm512_load_si512(t.first), c.rr);
    const __m512i b = _mm512_permutex2var_epi8(c.bg, _mm512_load_si512(t.second), c.rr);
    _mm512_storeu_si512(out, a);
    // The mask limits the second store to its low 32 bytes, so a call writes exactly 96 bytes and
    // cannot run past the end of the last row.
    _mm512_mask_storeu_epi8(out + 64, __mmask64(0xFFFFFFFFu), b);
}

ZET_AVX512 void yuy2ToBgr24Avx512Body(uint8_t* dst, const uint8_t* src, int64_t groups, bool uyvy)
{
    const __m512i lo = _mm512_set1_epi8(16);
    const __m512i hi = _mm512_set1_epi16(int16_t(uyvy ? (235 << 8) | 239 : (239 << 8) | 235));
    const __m512i bias = _mm512_set1_epi16(int16_t(uyvy ? (16 << 8) | 128 : (128 << 8) | 16));
    int64_t g = 0;
    // Sixteen groups are 64 source bytes and 96 output bytes. Up to 15 groups remain for the
    // scalar call; there is no AVX2 step in between.
    for (; g + 16 <= groups; g += 16) {
        __m512i x = _mm512_loadu_si512(src + 4 * g);
        x = _mm512_sub_epi8(_mm512_min_epu8(_mm512_max_epu8(x, lo), hi), bias);
        // The same split as in channelsOfPacked, with the luma and chroma bytes trading places
        // between the two formats.
        const __m512i k = uyvy ? _mm512_srli_epi16(x, 8) : _mm512_and_si512(x, _mm512_set1_epi16(0x00FF));
        const __m512i d = uyvy ? _mm512_srai_epi16(_mm512_slli_epi16(x, 8), 8) : _mm512_srai_epi16(x, 8);
        store96(dst + 6 * g, channels512(k, d), kBgrInterleave);
    }
    if (uyvy) packedToRgbScalar<In2VUY, OutBGR24>(dst + 6 * g, src + 4 * g, groups - g);
    else packedToRgbScalar<InYUY2, OutBGR24>(dst + 6 * g, src + 4 * g, groups - g);
}

ZET_AVX512 int64_t planarRowAvx512Body(uint8_t* out, const uint8_t* yRow, const uint8_t* uRow, const uint8_t* vRow,
                                       int64_t chromaStep, int32_t width, bool rgbOrder)
{
    // The output order is settled once per row by the choice of index table, so the loop itself is
    // the same for BGR and RGB.
    const Interleave24& t = rgbOrder ? kRgbInterleave : kBgrInterleave;
    int64_t c = 0;
    for (; c + 32 <= width; c += 32) {
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(yRow + c));
        __m256i uv;
        if (chromaStep == 2) {
            uv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(uRow + c));
        } else {
            const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uRow + c / 2));
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(vRow + c / 2));
            // The unpack instructions give pairs 0-7 and 8-15 in two halves. Joining them keeps
            // all sixteen pairs in pixel order, which the widening below preserves lane by lane.
            uv = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi8(u, v)), _mm_unpackhi_epi8(u, v), 1);
        }
        const __m256i k = _mm256_sub_epi8(_mm256_min_epu8(_mm256_max_epu8(y, _mm256_set1_epi8(16)),
                                                          _mm256_set1_epi8(char(235))),
                                          _mm256_set1_epi8(16));
        const __m256i d = _mm256_sub_epi8(_mm256_min_epu8(_mm256_max_epu8(uv, _mm256_set1_epi8(16)),
                                                          _mm256_set1_epi8(char(239))),
                                          _mm256_set1_epi8(char(128)));
        store96(out + 3 * c, channels512(_mm512_cvtepu8_epi16(k), _mm512_cvtepi8_epi16(d)), t);
    }
    // A multiple of 32, or 0 for narrower rows; as many as 31 pixels are left for planarRowScalar.
    return c;
}

} // namespace

namespace {
void yuy2ToBgr24Avx512(uint8_t* dst, const uint8_t* src, int64_t groups, bool uyvy)
{
    yuy2ToBgr24Avx512Body(dst, src, groups, uyvy);
}
int64_t planarRowBgr24Avx512(uint8_t* out, const uint8_t* yRow, const uint8_t* uRow, const uint8_t* vRow,
                             int64_t chromaStep, int32_t width, bool rgbOrder)
{
    return planarRowAvx512Body(out, yRow, uRow, vRow, chromaStep, width, rgbOrder);
}
} // namespace
#endif
