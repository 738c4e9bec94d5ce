// Compressed-frame decoder: header accessors, the two passes over the packets
// (run-length delta patches, then raw samples), the component walks of every
// output layout with their sweeps, de-interlacing and the per-stream reference.
#include "grabber/zetdec.h"

#include <algorithm>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define ZETDEC_SSSE3 1
#endif

#include "common/shared/zetcom_cpu.h"
#include "common/shared/zetcom_dbgprint.h"
#include "tobra/s_mem.h"

namespace {

// Largest picture the decoder accepts, in pixels; bytes are capped as well.
constexpr uint64_t kMaxPixels = uint64_t(1) << 31;

uint32_t ReadU32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

zetdec_header ParseHeader(const void* data)
{
    const auto* p = static_cast<const uint8_t*>(data);
    zetdec_header h;
    h.magic = ReadU32(p + 0);
    h.x = ReadU32(p + 4);
    h.y = ReadU32(p + 8);
    h.width = ReadU32(p + 12);
    h.height = ReadU32(p + 16);
    h.modeWidth = ReadU32(p + 20);
    h.modeHeight = ReadU32(p + 24);
    h.vfreq = ReadU32(p + 28);
    h.flags = ReadU32(p + 32);
    h.format = ReadU32(p + 36);
    h.length = ReadU32(p + 40);
    h.reserved44 = ReadU32(p + 44);
    h.timestamp = zetdec_get_UINT64(p + 48);
    h.reserved56 = zetdec_get_UINT64(p + 56);
    return h;
}

bool IsPlanar(uint32_t format) { return format == ZetFormat_YV12 || format == ZetFormat_I420; }

// Output formats the decoder can lay out.
bool IsOutputFormat(uint32_t format)
{
    switch (format) {
    case ZetFormat_RGB24: case ZetFormat_BGR24: case ZetFormat_ARGB32:
    case ZetFormat_YUY2: case ZetFormat_2VUY: case ZetFormat_YV12: case ZetFormat_I420: case ZetFormat_Y8:
        return true;
    default:
        return false;
    }
}

// Whether a compressed form can produce an output format.
bool CanProduce(uint32_t cformat, uint32_t format)
{
    switch (cformat) {
    case ZetFormat_CRGB24:
        return format == ZetFormat_RGB24 || format == ZetFormat_ARGB32;
    case ZetFormat_CBGR24:
        return format == ZetFormat_BGR24 || format == ZetFormat_ARGB32;
    case ZetFormat_CYUY2: case ZetFormat_C2VUY:
        return format == ZetFormat_YUY2 || format == ZetFormat_YV12 || format == ZetFormat_2VUY ||
               format == ZetFormat_Y8 || format == ZetFormat_I420;
    default:
        return false;
    }
}

// The output format a frame of this compressed id decodes to: the stored one
// when the form can produce it, else the form's default.
uint32_t EffectiveFormat(uint32_t stored, uint32_t cformat)
{
    if (stored && CanProduce(cformat, stored)) return stored;
    return zetdec_cpalette_to_palette(cformat);
}

// Byte count of a width x height picture in an output format; 0 when refused.
uint64_t PictureBytes(uint32_t format, uint32_t width, uint32_t height)
{
    const uint64_t pixels = uint64_t(width) * height;
    if (pixels == 0 || pixels > kMaxPixels) return 0;
    const uint64_t bytes = pixels * uint64_t(zetcom_format_bpp(format)) / 8;
    return bytes > uint64_t(ZETCOM_MAX_FRAME_BYTES) ? 0 : bytes;
}

// Samples of sweep s over `count` samples with n sweeps.
int64_t SweepCount(int64_t count, int64_t s, int64_t n) { return count > s ? (count - s + n - 1) / n : 0; }

void SetSweepStart(zetdec_component& c)
{
    if (c.gridWidth) {
        c.pos = c.sweep;
        c.row = c.sweep / c.gridWidth;
        c.col = c.sweep % c.gridWidth;
    } else {
        c.pos = c.start + c.sweep * c.pixel;
    }
}

// Moves a component on to its next sweep that has samples, or completes it.
void NextSweep(zetdec_component& c, int64_t n)
{
    for (;;) {
        ++c.sweep;
        if (--c.sweepsLeft <= 0) {
            c.sweepsLeft = 0;
            c.left = 0;
            return;
        }
        c.left = SweepCount(c.count, c.sweep, n);
        if (c.left > 0) {
            SetSweepStart(c);
            return;
        }
    }
}

void StartComponent(zetdec_component& c, int64_t n)
{
    c.sweep = 0;
    c.prev = -1;
    c.run = -1;
    c.step = c.gridWidth ? n : c.pixel * n;
    if (c.count <= 0) {
        c.sweepsLeft = 0;
        c.left = 0;
        return;
    }
    c.sweepsLeft = int32_t(n);
    c.left = SweepCount(c.count, 0, n);
    SetSweepStart(c);
    if (c.left == 0) NextSweep(c, n);
}

void Linear(zetdec_component& c, int64_t start, int64_t pixel, int64_t count)
{
    c = zetdec_component{};
    c.start = start;
    c.pixel = pixel;
    c.count = count;
}

void Grid(zetdec_component& c, int64_t planeStart, int64_t gridWidth, int64_t height, int64_t planeRows)
{
    c = zetdec_component{};
    c.start = planeStart;
    c.gridWidth = gridWidth;
    c.count = gridWidth * height;
    c.planeRows = planeRows;
}

// Prepares the pass state for an output format already checked to fit.
void PreparePass(zetdec_context* ctx, int pass, uint32_t format)
{
    ctx->pass = pass;
    ctx->format = format;
    ctx->width = ctx->header.width;
    ctx->height = ctx->header.height;
    ctx->sweeps = ctx->header.flags & ZETDEC_FLAG_SWEEPS;
    ctx->swapRB = format == ZetFormat_ARGB32 && ctx->header.format == ZetFormat_CBGR24;
    ctx->packetId = -1;
    ctx->payloadOffset = 0;
    ctx->packetPos = ctx->packetStart;
    ctx->chunkPos = ctx->packetStart;
    ctx->chunkLength = 0;
    ctx->bytesLeft = ctx->packetLength;

    const int64_t w = ctx->width, h = ctx->height, pixels = w * h;
    const int64_t cw = w / 2, ch = h / 2;
    std::memset(ctx->planeStart, 0, sizeof ctx->planeStart);
    std::memset(ctx->planeEnd, 0, sizeof ctx->planeEnd);
    switch (format) {
    case ZetFormat_RGB24: case ZetFormat_BGR24:
        for (int i = 0; i < 3; ++i) Linear(ctx->comp[i], 2 - i, 3, pixels);
        break;
    case ZetFormat_ARGB32:
        for (int i = 0; i < 3; ++i) Linear(ctx->comp[i], ctx->swapRB ? 1 + i : 3 - i, 4, pixels);
        break;
    case ZetFormat_YUY2:
        Linear(ctx->comp[0], 3, 4, pixels / 2);
        Linear(ctx->comp[1], 0, 2, pixels);
        Linear(ctx->comp[2], 1, 4, pixels / 2);
        break;
    case ZetFormat_2VUY:
        Linear(ctx->comp[0], 2, 4, pixels / 2);
        Linear(ctx->comp[1], 1, 2, pixels);
        Linear(ctx->comp[2], 0, 4, pixels / 2);
        break;
    case ZetFormat_YV12: case ZetFormat_I420: {
        ctx->planeStart[0] = 0;
        ctx->planeEnd[0] = uint64_t(pixels);
        ctx->planeStart[1] = uint64_t(pixels);
        ctx->planeEnd[1] = uint64_t(pixels + cw * ch);
        ctx->planeStart[2] = ctx->planeEnd[1];
        ctx->planeEnd[2] = uint64_t(pixels + 2 * cw * ch);
        // Component 0 is V, component 2 is U: YV12 stores V first, I420 U first.
        const int64_t vPlane = int64_t(format == ZetFormat_YV12 ? ctx->planeStart[1] : ctx->planeStart[2]);
        const int64_t uPlane = int64_t(format == ZetFormat_YV12 ? ctx->planeStart[2] : ctx->planeStart[1]);
        Grid(ctx->comp[0], vPlane, cw, h, ch);
        Linear(ctx->comp[1], 0, 1, pixels);
        Grid(ctx->comp[2], uPlane, cw, h, ch);
        break;
    }
    case ZetFormat_Y8:
        ctx->planeEnd[0] = uint64_t(pixels);
        Linear(ctx->comp[0], 0, 1, 0);
        Linear(ctx->comp[1], 0, 1, pixels);
        Linear(ctx->comp[2], 0, 1, 0);
        break;
    default:
        for (auto& c : ctx->comp) Linear(c, 0, 1, 0);
        break;
    }
    for (auto& c : ctx->comp) StartComponent(c, ctx->sweeps);
}

// ---- Pass 1: delta patches ----

// Skips `count` samples (a run of zero deltas).
void Skip(zetdec_component& c, int64_t count, int64_t n)
{
    while (count > 0 && c.sweepsLeft > 0) {
        if (count < c.left) {
            c.left -= count;
            c.pos += count * c.step;
            if (c.gridWidth) {
                c.row = c.pos / c.gridWidth;
                c.col = c.pos % c.gridWidth;
            }
            return;
        }
        count -= c.left;
        NextSweep(c, n);
    }
}

// Adds d to the current sample of a planar chroma component and moves on;
// samples of odd grid rows are consumed without being applied.
inline void AddGrid(zetdec_component& c, uint8_t* out, uint8_t d, int64_t n)
{
    if (!(c.row & 1) && (c.row >> 1) < c.planeRows) {
        uint8_t& s = out[c.start + (c.row >> 1) * c.gridWidth + c.col];
        s = uint8_t(s + d);
    }
    c.pos += n;
    c.col += n;
    while (c.col >= c.gridWidth) {
        c.col -= c.gridWidth;
        ++c.row;
    }
    if (--c.left == 0) NextSweep(c, n);
}

// The vector forms of the literal walks run at the levels of the image code
// (zetcom_cpu): SSE2 for the search, AVX2 (which includes SSSE3) for the
// spread. Every level gives the same bytes as the scalar loops.
struct VectorUse {
    bool sse2;
    bool ssse3;
};

VectorUse ChooseVectors()
{
    const zetcom_cpu_level level = zetcom_cpu_vector_level();
    return {level >= ZETCOM_CPU_SSE2, level >= ZETCOM_CPU_AVX2};
}

// Bytes of a literal stretch starting at p (at most limit): up to and
// including the first byte equal to the one before it (prev for the first),
// which starts a run; limit when there is none.
int64_t LiteralStretch(const uint8_t* p, int64_t limit, int32_t prev, VectorUse use)
{
    if (limit <= 0) return 0;
    if (p[0] == prev) return 1;
    int64_t j = 1;
#ifdef __SSE2__
    for (; use.sse2 && j + 16 <= limit; j += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j - 1));
        if (const int m = _mm_movemask_epi8(_mm_cmpeq_epi8(a, b))) return j + __builtin_ctz(unsigned(m)) + 1;
    }
#endif
    for (; j < limit; ++j)
        if (p[j] == p[j - 1]) return j + 1;
    return limit;
}

#ifdef ZETDEC_SSSE3
// Shuffle masks that spread 16 delta bytes over 16 x step output bytes: byte
// j of vector v takes delta (16v + j) / step where that is a sample, else 0.
struct SpreadMasks {
    alignas(16) uint8_t m[3][4][16]; // steps 2, 3, 4
    constexpr SpreadMasks() : m{}
    {
        for (int step = 2; step <= 4; ++step)
            for (int v = 0; v < step; ++v)
                for (int j = 0; j < 16; ++j) {
                    const int at = 16 * v + j;
                    m[step - 2][v][j] = at % step == 0 ? uint8_t(at / step) : 0x80;
                }
    }
};
constexpr SpreadMasks kSpread;

// Adds literal deltas p[0..] to samples step (2 to 4) bytes apart from
// out[pos], 16 at a time, while the whole span stays below `limit`. The
// bytes between samples gain 0. Returns the deltas applied.
template <int kStep>
__attribute__((target("ssse3"))) int64_t SpreadLiterals(uint8_t* out, int64_t pos, const uint8_t* p, int64_t count,
                                                        int64_t limit)
{
    __m128i mask[kStep];
    for (int v = 0; v < kStep; ++v)
        mask[v] = _mm_load_si128(reinterpret_cast<const __m128i*>(kSpread.m[kStep - 2][v]));
    int64_t i = 0;
    for (; i + 16 <= count && pos + (i + 16) * kStep <= limit; i += 16) {
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        uint8_t* o = out + pos + i * kStep;
        for (int v = 0; v < kStep; ++v) {
            __m128i* at = reinterpret_cast<__m128i*>(o + 16 * v);
            _mm_storeu_si128(at, _mm_add_epi8(_mm_loadu_si128(at), _mm_shuffle_epi8(d, mask[v])));
        }
    }
    return i;
}
#endif

// Adds literal deltas p[0..count) to samples `step` bytes apart from out[pos];
// no byte at or above `limit` is touched.
void AddLiterals(uint8_t* out, int64_t pos, int64_t step, const uint8_t* p, int64_t count, int64_t limit,
                 VectorUse use)
{
    int64_t i = 0;
#ifdef ZETDEC_SSSE3
    if (use.ssse3 && count >= 16 && step >= 2 && step <= 4) {
        if (step == 2) i = SpreadLiterals<2>(out, pos, p, count, limit);
        else if (step == 3) i = SpreadLiterals<3>(out, pos, p, count, limit);
        else i = SpreadLiterals<4>(out, pos, p, count, limit);
    }
#endif
    for (; i < count; ++i) out[pos + i * step] = uint8_t(out[pos + i * step] + p[i]);
}

// Adds d to `count` samples `step` bytes apart from out[pos]. Steps that
// divide 48 add a repeating pattern to whole blocks (the bytes between the
// samples gain 0), which the compiler turns into vector adds.
void AddRun(uint8_t* out, int64_t pos, int64_t step, int64_t count, uint8_t d)
{
    constexpr int64_t kBlock = 48;
    if (count > 16 && step <= 16 && kBlock % step == 0) {
        uint8_t pattern[kBlock] = {};
        for (int64_t i = 0; i < kBlock; i += step) pattern[i] = d;
        // Whole blocks that end at or before the last sample.
        const int64_t last = pos + (count - 1) * step;
        int64_t b = pos;
        for (; b + kBlock - 1 <= last; b += kBlock)
            for (int64_t i = 0; i < kBlock; ++i) out[b + i] = uint8_t(out[b + i] + pattern[i]);
        for (; b <= last; b += step) out[b] = uint8_t(out[b] + d);
        return;
    }
    for (int64_t i = 0; i < count; ++i, pos += step) out[pos] = uint8_t(out[pos] + d);
}

// Applies delta bytes to a linear component. The walk state lives in locals:
// stores through the byte pointer would otherwise make the compiler reload it
// for every sample.
void PatchLinear(zetdec_component& c, uint8_t* out, int64_t limit, const uint8_t* p, const uint8_t* end, int64_t n)
{
    int64_t pos = c.pos, left = c.left;
    const int64_t step = c.step;
    int32_t prev = c.prev, run = c.run;
    const VectorUse use = ChooseVectors();
    auto nextSweep = [&]() {
        c.pos = pos;
        c.left = 0;
        NextSweep(c, n);
        pos = c.pos;
        left = c.left; // 0: the component is complete
    };
    while (p < end && left > 0) {
        if (run >= 0) {
            // *p is the count of a run of `run`.
            const uint8_t d = uint8_t(run);
            int64_t count = *p++;
            run = -1;
            prev = -1;
            while (count > 0 && left > 0) {
                const int64_t k = std::min(count, left);
                if (d) AddRun(out, pos, step, k, d);
                pos += k * step;
                count -= k;
                left -= k;
                if (left == 0) nextSweep();
            }
            continue;
        }
        // A literal stretch, until two equal deltas start a run or the sweep ends.
        const int64_t k = LiteralStretch(p, std::min<int64_t>(end - p, left), prev, use);
        AddLiterals(out, pos, step, p, k, limit, use);
        const int32_t lastByte = p[k - 1];
        const bool pair = k >= 2 ? p[k - 1] == p[k - 2] : lastByte == prev;
        pos += k * step;
        p += k;
        left -= k;
        if (pair) {
            run = lastByte;
            prev = -1;
        } else {
            prev = lastByte;
        }
        if (left == 0) nextSweep();
    }
    c.pos = pos;
    c.left = left;
    c.prev = prev;
    c.run = run;
    if (left == 0) c.sweepsLeft = 0;
}

// The same for a planar chroma component (small planes; kept simple).
void PatchGrid(zetdec_component& c, uint8_t* out, const uint8_t* p, const uint8_t* end, int64_t n)
{
    while (p < end && c.sweepsLeft > 0) {
        const uint8_t v = *p++;
        if (c.run >= 0) {
            const uint8_t d = uint8_t(c.run);
            c.run = -1;
            c.prev = -1;
            if (d == 0) {
                Skip(c, v, n);
            } else {
                for (int i = 0; i < v && c.sweepsLeft > 0; ++i) AddGrid(c, out, d, n);
            }
            continue;
        }
        AddGrid(c, out, v, n);
        if (int32_t(v) == c.prev) {
            c.run = v;
            c.prev = -1;
        } else {
            c.prev = v;
        }
    }
}

// ---- Pass 2: raw samples ----

enum class RawKind { Rgb, Argb, ArgbSwap, Yuy2, Uyvy, Planar, Y8 };

// Byte offsets within a pixel pair of Y0, U and V (Y1 is Y0 + 2).
template <RawKind kKind>
struct PairLayout {
    static constexpr int y = kKind == RawKind::Yuy2 ? 0 : 1;
    static constexpr int u = kKind == RawKind::Yuy2 ? 1 : 0;
    static constexpr int v = kKind == RawKind::Yuy2 ? 3 : 2;
};

struct RawTarget {
    uint8_t* out;
    uint8_t* ref; // NULL: the output only
    int64_t pixels;
    int64_t n;
    int64_t width;
    int64_t pairs;      // 4:2:2 chroma pairs (packed: flat; planar: half-width grid)
    int64_t cw, ch;     // planar chroma planes
    int64_t uPlane, vPlane;
};

inline void Put(const RawTarget& t, int64_t off, uint8_t v)
{
    t.out[off] = v;
    if (t.ref) t.ref[off] = v;
}

// Walks n sweeps over `count` items: sweep s covers items s, s + n, ...
struct SweepWalk {
    int64_t count, n;
    int64_t item = 0, sweep = 0, left = 0;
    bool valid = false;

    // Positions the walk at the k-th item in sweep order.
    void Seek(int64_t k)
    {
        valid = false;
        for (sweep = 0; sweep < n; ++sweep) {
            const int64_t cnt = SweepCount(count, sweep, n);
            if (k < cnt) {
                item = sweep + k * n;
                left = cnt - k;
                valid = true;
                return;
            }
            k -= cnt;
        }
    }
    void Next()
    {
        item += n;
        if (--left > 0) return;
        for (++sweep; sweep < n; ++sweep) {
            left = SweepCount(count, sweep, n);
            if (left > 0) {
                item = sweep;
                return;
            }
        }
        valid = false;
    }
};

// Where unit k of the raw stream lands: the pixel of its Y, and the 4:2:2
// chroma byte it carries. The chroma bytes U, V of the pairs in sweep order
// (pairs s, s + n, ... for sweep s) are spread one per unit in unit order, so
// with one sweep an even pixel carries its pair's U and an odd one its V, and
// with two sweeps the first sweep fills the even-numbered pairs.
struct UnitCursor {
    SweepWalk pixel;
    SweepWalk pair;
    int64_t k;
};

// Writes byte b (0: component 2, 1: component 1, 2: component 0) of unit u.
template <RawKind kKind>
inline void RawByte(const RawTarget& t, const UnitCursor& u, int b, uint8_t v)
{
    const int64_t p = u.pixel.item;
    if constexpr (kKind == RawKind::Rgb) {
        Put(t, 3 * p + b, v);
    } else if constexpr (kKind == RawKind::Argb || kKind == RawKind::ArgbSwap) {
        Put(t, 4 * p, 0xFF);
        Put(t, kKind == RawKind::Argb ? 4 * p + 1 + b : 4 * p + 3 - b, v);
    } else if constexpr (kKind == RawKind::Yuy2 || kKind == RawKind::Uyvy) {
        using L = PairLayout<kKind>;
        if (b == 1) {
            Put(t, 2 * p + L::y, v);
        } else if (u.pair.valid && (b == 0) == !(u.k & 1)) {
            Put(t, 4 * u.pair.item + (b == 0 ? L::u : L::v), v);
        }
    } else if constexpr (kKind == RawKind::Planar) {
        if (b == 1) {
            Put(t, p, v);
        } else if (t.n == 1) {
            // The top-left pixel of each 2 x 2 block gives both chroma samples.
            const int64_t row = p / t.width, col = p % t.width;
            if (!(row & 1) && !(col & 1) && (row >> 1) < t.ch && (col >> 1) < t.cw)
                Put(t, (b == 0 ? t.uPlane : t.vPlane) + (row >> 1) * t.cw + (col >> 1), v);
        } else if (u.pair.valid && t.cw > 0 && (b == 0) == !(u.k & 1)) {
            // Pairs of even grid rows make the quarter-size planes.
            const int64_t q = u.pair.item, row = q / t.cw;
            if (!(row & 1) && (row >> 1) < t.ch)
                Put(t, (b == 0 ? t.uPlane : t.vPlane) + (row >> 1) * t.cw + q % t.cw, v);
        }
    } else {
        if (b == 1) Put(t, p, v);
    }
}

template <RawKind kKind>
inline bool NextUnit(UnitCursor& u)
{
    if constexpr (kKind != RawKind::Rgb && kKind != RawKind::Argb && kKind != RawKind::ArgbSwap &&
                  kKind != RawKind::Y8) {
        if ((u.k & 1) && u.pair.valid) u.pair.Next();
    }
    ++u.k;
    u.pixel.Next();
    return u.pixel.valid; // units beyond the picture are ignored
}

template <RawKind kKind>
void RawChunk(const RawTarget& target, uint64_t position, const uint8_t* data, uint64_t length)
{
    // A local copy: stores through the byte pointers cannot change it, so it
    // stays in registers.
    const RawTarget t = target;
    UnitCursor u{{t.pixels, t.n}, {t.pairs, t.n}, int64_t(position / 3)};
    if (u.k >= t.pixels) return;
    u.pixel.Seek(u.k);
    if (!u.pixel.valid) return;
    if constexpr (kKind != RawKind::Rgb && kKind != RawKind::Argb && kKind != RawKind::ArgbSwap &&
                  kKind != RawKind::Y8)
        u.pair.Seek(u.k >> 1);
    int b = int(position % 3);
    const uint8_t* end = data + length;
    // A unit begun in an earlier chunk.
    while (b != 0 && data < end) {
        RawByte<kKind>(t, u, b, *data++);
        if (++b == 3) {
            b = 0;
            if (!NextUnit<kKind>(u)) return;
        }
    }
    if constexpr (kKind == RawKind::Rgb) {
        // One sweep: units are the pixels in order, bytes in place.
        if (t.n == 1 && data < end) {
            const int64_t whole = std::min<int64_t>(int64_t(end - data) / 3, u.pixel.left);
            std::memcpy(t.out + 3 * u.pixel.item, data, size_t(whole) * 3);
            if (t.ref) std::memcpy(t.ref + 3 * u.pixel.item, data, size_t(whole) * 3);
            data += whole * 3;
            u.pixel.left -= whole;
            u.pixel.item += whole;
            u.k += whole;
            if (u.pixel.left == 0) return;
        }
    }
    if constexpr (kKind == RawKind::Yuy2 || kKind == RawKind::Uyvy) {
        // One sweep: units 2q and 2q + 1 are the pixels of pair q and carry
        // its U and V; write whole pairs.
        if (t.n == 1) {
            if ((u.k & 1) && end - data >= 3) {
                RawByte<kKind>(t, u, 0, data[0]);
                RawByte<kKind>(t, u, 1, data[1]);
                RawByte<kKind>(t, u, 2, data[2]);
                data += 3;
                if (!NextUnit<kKind>(u)) return;
            }
            using L = PairLayout<kKind>;
            const int64_t pairs = std::min<int64_t>((end - data) / 6, u.pixel.left / 2);
            uint8_t* out = t.out + 4 * u.pair.item;
            for (int64_t q = 0; q < pairs; ++q) {
                const uint8_t* src = data + 6 * q;
                uint8_t* dst = out + 4 * q;
                dst[L::y] = src[1];
                dst[L::u] = src[0];
                dst[L::y + 2] = src[4];
                dst[L::v] = src[5];
            }
            if (t.ref) std::memcpy(t.ref + 4 * u.pair.item, out, size_t(pairs) * 4);
            data += 6 * pairs;
            u.k += 2 * pairs;
            u.pixel.item += 2 * pairs;
            u.pixel.left -= 2 * pairs;
            u.pair.item += pairs;
            u.pair.left -= pairs;
            u.pair.valid = u.pair.left > 0;
            if (u.pixel.left == 0) return;
        }
    }
    while (end - data >= 3) {
        RawByte<kKind>(t, u, 0, data[0]);
        RawByte<kKind>(t, u, 1, data[1]);
        RawByte<kKind>(t, u, 2, data[2]);
        data += 3;
        if (!NextUnit<kKind>(u)) return;
    }
    for (b = 0; data < end; ++b) RawByte<kKind>(t, u, b, *data++);
}

void RawSamples(zetdec_context* ctx)
{
    RawTarget t{};
    t.out = ctx->out;
    t.ref = ctx->rawRef;
    t.width = ctx->width;
    t.pixels = int64_t(ctx->width) * ctx->height;
    t.n = ctx->sweeps;
    t.cw = ctx->width / 2;
    t.pairs = IsPlanar(ctx->format) ? t.cw * ctx->height : t.pixels / 2;
    t.ch = ctx->height / 2;
    const uint64_t position = uint64_t(ctx->chunkIndex) * ZETDEC_PAYLOAD_LEN + ctx->payloadOffset;
    const uint8_t* data = ctx->chunkPos;
    const uint64_t length = ctx->chunkLength;
    switch (ctx->format) {
    case ZetFormat_RGB24: case ZetFormat_BGR24:
        RawChunk<RawKind::Rgb>(t, position, data, length);
        break;
    case ZetFormat_ARGB32:
        if (ctx->swapRB) RawChunk<RawKind::ArgbSwap>(t, position, data, length);
        else RawChunk<RawKind::Argb>(t, position, data, length);
        break;
    case ZetFormat_YUY2:
        RawChunk<RawKind::Yuy2>(t, position, data, length);
        break;
    case ZetFormat_2VUY:
        RawChunk<RawKind::Uyvy>(t, position, data, length);
        break;
    case ZetFormat_YV12: case ZetFormat_I420:
        t.uPlane = int64_t(ctx->format == ZetFormat_YV12 ? ctx->planeStart[2] : ctx->planeStart[1]);
        t.vPlane = int64_t(ctx->format == ZetFormat_YV12 ? ctx->planeStart[1] : ctx->planeStart[2]);
        RawChunk<RawKind::Planar>(t, position, data, length);
        break;
    case ZetFormat_Y8:
        RawChunk<RawKind::Y8>(t, position, data, length);
        break;
    default:
        break;
    }
}

// Runs one pass over all packets: 0 when it ended normally, else the error.
int RunPass(zetdec_context* ctx, int pass)
{
    PreparePass(ctx, pass, ctx->format);
    for (;;) {
        const int r = wex_decompress_packet(ctx);
        if (r == 0 || r == ZETDEC_END_OF_PASS) return 0;
        if (r < 0) return r;
    }
}

// Copies the reference into the output in pieces: one large copy may bypass
// the caches, while the passes that follow read and write the same bytes.
void CopyPicture(uint8_t* out, const uint8_t* ref, uint64_t size)
{
    constexpr uint64_t kPiece = 256 * 1024;
    for (uint64_t off = 0; off < size; off += kPiece) std::memcpy(out + off, ref + off, std::min(kPiece, size - off));
}

void ResetReference(zetdec_context* ctx)
{
    MEM_Free(ctx->ref);
    ctx->ref = nullptr;
    ctx->refSize = 0;
}

int64_t Decode(zetdec_context* ctx, const void* data, uint64_t length, void* output, uint64_t outputLength,
               uint8_t* callerRef, uint64_t callerRefLength)
{
    if (!ctx || !data || !output || length < ZETDEC_HEADER_LEN) return 0;
    zet_dec_parse_header(ctx, data);
    const zetdec_header& h = ctx->header;
    if (h.magic != ZETDEC_MAGIC) return 0;
    const uint32_t sweeps = h.flags & ZETDEC_FLAG_SWEEPS;
    if (sweeps == 0) return 0;
    const uint32_t format = EffectiveFormat(ctx->outFormat, h.format);
    if (!IsOutputFormat(format)) return 0;
    const uint64_t size = PictureBytes(format, h.width, h.height);
    if (size == 0 || size > outputLength) return 0;
    const bool key = (h.flags & ZETDEC_FLAG_KEY) != 0;

    uint8_t* ref;
    if (callerRef) {
        if (callerRefLength < size) return 0;
        ref = callerRef;
    } else {
        if (ctx->refFormat != format) {
            // Another layout: what the reference holds means nothing in the
            // new one, so delta frames wait for the next key frame.
            if (ctx->refFormat != 0) ctx->refNeedsKey = true;
            ResetReference(ctx);
        } else if (ctx->refWidth != h.width || ctx->refHeight != h.height || ctx->refSize != size) {
            ResetReference(ctx);
        }
        if (!key && ctx->refNeedsKey) return 0;
        if (!ctx->ref) {
            ctx->ref = static_cast<uint8_t*>(MEM_Alloc0(size));
            if (!ctx->ref) {
                ctx->refFormat = 0;
                return 0;
            }
            ctx->refSize = size;
        }
        ctx->refFormat = format;
        ctx->refWidth = h.width;
        ctx->refHeight = h.height;
        if (key) ctx->refNeedsKey = false;
        ref = ctx->ref;
    }

    ctx->out = static_cast<uint8_t*>(output);
    ctx->outLength = outputLength;
    ctx->rawRef = ref;
    ctx->format = format;
    ctx->packetStart = static_cast<const uint8_t*>(data) + ZETDEC_HEADER_LEN;
    ctx->packetLength = std::min<uint64_t>(length - ZETDEC_HEADER_LEN, h.length);
    ctx->packetEnd = ctx->packetStart + ctx->packetLength;

    // Every frame starts from the reference, so parts a key frame leaves out
    // show the last picture rather than whatever the buffer held.
    CopyPicture(static_cast<uint8_t*>(output), ref, size);
    int r = 0;
    if (!key && !callerRef) r = RunPass(ctx, 1);
    if (r == 0) r = RunPass(ctx, 2);
    // The caller's buffers are not kept past the call.
    ctx->out = nullptr;
    ctx->outLength = 0;
    ctx->rawRef = nullptr;
    ctx->packetStart = ctx->packetEnd = ctx->packetPos = ctx->chunkPos = nullptr;
    ctx->packetLength = ctx->bytesLeft = ctx->chunkLength = 0;
    if (r != 0) return r;
    if ((h.flags & ZETDEC_FLAG_FIELDS) && !zetdec_deinterlace_buf(ctx, output, size, h.width, h.height, format))
        return 0;
    return int64_t(std::min<uint64_t>(length, uint64_t(h.length) + ZETDEC_HEADER_LEN));
}

} // namespace

zetdec_context* zetdec_init_context()
{
    return static_cast<zetdec_context*>(MEM_Alloc0(sizeof(zetdec_context)));
}

void zetdec_deinit_context(zetdec_context* context)
{
    if (!context) return;
    MEM_Free(context->ref);
    MEM_Free(context->shuffle);
    MEM_Free(context);
}

uint32_t zetdec_get_minheaderlen() { return ZETDEC_HEADER_LEN; }

uint32_t zetdec_get_headerlen(zetdec_context*, const void* data)
{
    return data && ReadU32(static_cast<const uint8_t*>(data)) == ZETDEC_MAGIC ? ZETDEC_HEADER_LEN : 0;
}

uint32_t zetdec_get_framelen(zetdec_context*, const void* data) { return ParseHeader(data).length; }

uint32_t zetdec_get_cpalette(zetdec_context*, const void* data) { return ParseHeader(data).format; }

uint32_t zetdec_get_palette(zetdec_context*, const void* data)
{
    return zetdec_cpalette_to_palette(ParseHeader(data).format);
}

uint32_t zetdec_cpalette_to_palette(uint32_t cpalette)
{
    switch (cpalette) {
    case ZetFormat_CRGB24: return ZetFormat_RGB24;
    case ZetFormat_CYUY2: return ZetFormat_YUY2;
    case ZetFormat_CBGR24: return ZetFormat_BGR24;
    case ZetFormat_C2VUY: return ZetFormat_2VUY;
    default: return cpalette;
    }
}

uint64_t zetdec_get_timestamp(zetdec_context*, const void* data) { return ParseHeader(data).timestamp; }

void zetdec_get_frameres(zetdec_context*, const void* data, zet_rect* rect)
{
    if (!rect) return;
    const zetdec_header h = ParseHeader(data);
    rect->x = int32_t(h.x);
    rect->y = int32_t(h.y);
    rect->width = int32_t(h.width);
    rect->height = int32_t(h.height);
}

void zetdec_get_videomode(zetdec_context*, const void* data, ioctl_videomode* mode)
{
    if (!mode) return;
    const zetdec_header h = ParseHeader(data);
    mode->width = int32_t(h.modeWidth);
    mode->height = int32_t(h.modeHeight);
    mode->vfreq = int32_t(h.vfreq);
}

uint32_t zetdec_get_interlaces(zetdec_context*, const void* data)
{
    return ParseHeader(data).flags & ZETDEC_FLAG_SWEEPS;
}

bool zetdec_is_keyframe(zetdec_context*, const void* data) { return ParseHeader(data).flags & ZETDEC_FLAG_KEY; }

bool zetdec_is_ordered(zetdec_context*, const void* data) { return ParseHeader(data).flags & ZETDEC_FLAG_ORDERED; }

uint64_t zetdec_get_decompressed_framelen(zetdec_context*, const void* data)
{
    const zetdec_header h = ParseHeader(data);
    return uint64_t(h.width) * h.height * uint64_t(zetcom_format_bpp(h.format)) / 8;
}

bool zetdec_set_palette(zetdec_context* context, const void* data, uint64_t length, uint32_t format)
{
    if (!context || !data || length < ZETDEC_HEADER_LEN) return false;
    const uint32_t id = zetcom_format_id(format);
    if (!CanProduce(ParseHeader(data).format, id)) return false;
    context->outFormat = id;
    return true;
}

int64_t zetdec_decompress_frame(zetdec_context* context, const void* data, uint64_t length, void* output,
                                uint64_t outputLength)
{
    return Decode(context, data, length, output, outputLength, nullptr, 0);
}

int64_t zetdec_decompress_frame2(zetdec_context* context, const void* data, uint64_t length, void* output,
                                 uint64_t outputLength, void* reference, uint64_t referenceLength)
{
    return Decode(context, data, length, output, outputLength, static_cast<uint8_t*>(reference),
                  referenceLength);
}

int wex_decompress_packet(zetdec_context* ctx)
{
    if (!ctx || !ctx->out) return 0;
    const uint8_t* cur = ctx->packetEnd - ctx->bytesLeft;
    int consumed = 0;
    if (ctx->packetId < 0) {
        if (ctx->bytesLeft < ZETDEC_PACKET_HEADER_LEN) {
            ctx->bytesLeft = 0; // too short for a packet header: the pass ends
            return 0;
        }
        ctx->packetPos = cur;
        ctx->packetLen = cur[0] | uint32_t(cur[1] & 0x0F) << 8;
        ctx->packetId = cur[1] >> 4;
        ctx->chunkIndex = cur[2] | uint32_t(cur[3]) << 8;
        ctx->payloadOffset = 0;
        cur += ZETDEC_PACKET_HEADER_LEN;
        ctx->bytesLeft -= ZETDEC_PACKET_HEADER_LEN;
        consumed = ZETDEC_PACKET_HEADER_LEN;
        if (ctx->packetId == ZETDEC_PACKET_END) {
            ctx->packetId = -1;
            return ZETDEC_END_OF_PASS;
        }
        if (ctx->packetId > ZETDEC_PACKET_RAW) {
            if (zetcom_log_enabled(3))
                zetcom_log(3, "ZetDEC: unknown packet id (%d) at offset 0x%lx\n", ctx->packetId,
                           static_cast<unsigned long>(ctx->packetPos - ctx->packetStart));
            return ZETDEC_BAD_PACKET;
        }
    } else if (ctx->bytesLeft == 0) {
        return 0;
    }
    ctx->chunkPos = cur;
    ctx->chunkLength = std::min<uint64_t>(ctx->bytesLeft, ZETDEC_PAYLOAD_LEN - ctx->payloadOffset);
    if (ctx->pass == 1 && ctx->packetId < ZETDEC_PACKET_RAW) wex_decompress_rle_patch(ctx);
    else if (ctx->pass == 2 && ctx->packetId == ZETDEC_PACKET_RAW) RawSamples(ctx);
    ctx->bytesLeft -= ctx->chunkLength;
    ctx->payloadOffset += uint32_t(ctx->chunkLength);
    consumed += int(ctx->chunkLength);
    if (ctx->payloadOffset == ZETDEC_PAYLOAD_LEN) {
        ctx->packetId = -1;
    } else if (ctx->payloadOffset > ZETDEC_PAYLOAD_LEN) {
        if (zetcom_log_enabled(3))
            zetcom_log(3, "ZetDEC: payload offset too large (%d)\n", int(ctx->payloadOffset));
        return ZETDEC_BAD_PACKET;
    }
    return consumed;
}

void wex_decompress_rle_patch(zetdec_context* ctx)
{
    if (!ctx || !ctx->out || ctx->packetId < 0 || ctx->packetId > 2) return;
    zetdec_component& c = ctx->comp[ctx->packetId];
    const uint8_t* p = ctx->chunkPos;
    const uint8_t* end = p + ctx->chunkLength;
    if (c.sweepsLeft == 0) return; // complete: further bytes are ignored
    if (c.gridWidth) PatchGrid(c, ctx->out, p, end, ctx->sweeps);
    else PatchLinear(c, ctx->out, int64_t(ctx->outLength), p, end, ctx->sweeps);
}

bool zetdec_init_frame_ctx(zetdec_context* context, int pass)
{
    if (!context || (pass != 1 && pass != 2)) return false;
    const zetdec_header& h = context->header;
    if ((h.flags & ZETDEC_FLAG_SWEEPS) == 0) return false;
    const uint32_t format = EffectiveFormat(context->outFormat, h.format);
    if (!IsOutputFormat(format)) return false;
    const uint64_t size = PictureBytes(format, h.width, h.height);
    if (size == 0 || size > context->outLength || !context->out) return false;
    PreparePass(context, pass, format);
    return true;
}

bool zetdec_init_frame_ctx_ext(zetdec_context* context, const zetdec_header* header, uint32_t outputFormat,
                               void* output, uint64_t outputLength, int pass)
{
    if (!context || !header || !output) return false;
    context->header = *header;
    const uint32_t stored = context->outFormat;
    context->outFormat = outputFormat;
    context->out = static_cast<uint8_t*>(output);
    context->outLength = outputLength;
    context->packetStart = context->packetEnd = nullptr;
    context->packetLength = 0;
    const bool ok = zetdec_init_frame_ctx(context, pass);
    context->outFormat = stored;
    if (!ok) {
        context->out = nullptr;
        return false;
    }
    const bool refMatches = context->ref && context->refFormat == context->format &&
                            context->refWidth == header->width && context->refHeight == header->height &&
                            context->refSize == PictureBytes(context->format, header->width, header->height);
    context->rawRef = refMatches ? context->ref : nullptr;
    return true;
}

int wex_decompress_packet_ext(zetdec_context* context, const void* packet, uint64_t length)
{
    if (!context || !context->out || !packet) return 0;
    context->packetStart = static_cast<const uint8_t*>(packet);
    context->packetLength = std::min<uint64_t>(length, ZETDEC_PACKET_HEADER_LEN + ZETDEC_PAYLOAD_LEN);
    context->packetEnd = context->packetStart + context->packetLength;
    context->bytesLeft = context->packetLength;
    context->packetId = -1;
    context->payloadOffset = 0;
    int total = 0;
    do {
        const int r = wex_decompress_packet(context);
        if (r <= 0) return total ? total : r;
        total += r;
    } while (context->packetId >= 0 && context->bytesLeft > 0);
    return total;
}

bool zetdec_alloc_shufflebuf(zetdec_context* context, uint64_t size)
{
    if (!context) return false;
    if (context->shuffle && context->shuffleSize == size) return true;
    MEM_Free(context->shuffle);
    context->shuffle = static_cast<uint8_t*>(MEM_Alloc(size ? size : 1));
    context->shuffleSize = context->shuffle ? size : 0;
    return context->shuffle != nullptr;
}

bool zetdec_deinterlace_buf(zetdec_context* context, void* buffer, uint64_t length, uint32_t width,
                            uint32_t height, uint32_t format)
{
    format = zetcom_format_id(format);
    if (!context || !buffer || !IsOutputFormat(format)) return false;
    const uint64_t size = PictureBytes(format, width, height);
    if (size == 0 || size > length) return false;
    struct Plane {
        uint64_t offset, stride, lines;
    } planes[3];
    int count = 1;
    if (IsPlanar(format)) {
        const uint64_t pixels = uint64_t(width) * height, cw = width / 2, ch = height / 2;
        planes[0] = {0, width, height};
        planes[1] = {pixels, cw, ch};
        planes[2] = {pixels + cw * ch, cw, ch};
        count = 3;
    } else {
        planes[0] = {0, uint64_t(width) * uint64_t(zetcom_format_bpp(format)) / 8, height};
    }
    uint64_t need = 0;
    for (int i = 0; i < count; ++i) need = std::max(need, planes[i].lines / 2 * planes[i].stride);
    if (need == 0) return true;
    if (!zetdec_alloc_shufflebuf(context, need)) return false;
    auto* base = static_cast<uint8_t*>(buffer);
    for (int i = 0; i < count; ++i) {
        uint8_t* p = base + planes[i].offset;
        const uint64_t stride = planes[i].stride, second = planes[i].lines / 2, first = planes[i].lines - second;
        if (second == 0 || stride == 0) continue;
        std::memcpy(context->shuffle, p + first * stride, second * stride);
        for (uint64_t line = first - 1; line >= 1; --line) std::memcpy(p + 2 * line * stride, p + line * stride, stride);
        for (uint64_t line = 0; line < second; ++line)
            std::memcpy(p + (2 * line + 1) * stride, context->shuffle + line * stride, stride);
    }
    return true;
}

void zet_dec_parse_header(zetdec_context* context, const void* data)
{
    if (context && data) context->header = ParseHeader(data);
}

uint64_t zetdec_get_UINT64(const void* data)
{
    const auto* p = static_cast<const uint8_t*>(data);
    return uint64_t(ReadU32(p)) | uint64_t(ReadU32(p + 4)) << 32;
}
