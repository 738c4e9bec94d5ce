// Quarter turns into a second buffer (tiled transposition), half turns in
// place (reversal of the pixel sequence), their frame-record forms, and the
// in-place quarter turn by permutation cycles. No allocation on the frame
// path; the cycle walk allocates its bit set per call.
#include "common/shared/zetcom_rotate.h"
#include "common/shared/zetcom_alloc.h"
#include "common/shared/zetcom_cpu.h"

#include <cstdlib>
#include <cstring>

#ifdef ZETCOM_KERNEL
#include "tobra/s_mem.h"
#endif

#if ZETCOM_CPU_X86
#include <immintrin.h>
#define ZETCOM_AVX2 __attribute__((target("avx2")))
#endif

namespace {

// ---------------------------------------------------------------------------
// Quarter turn of whole pixels of P bytes. Clockwise, source (column c, row r)
// lands at result column H - 1 - r, row c; counter-clockwise at result column
// r, row W - 1 - c.

constexpr size_t kTile = 32;

template <size_t P>
void TurnTile(uint8_t* dst, const uint8_t* src, size_t W, size_t H, size_t r0, size_t r1, size_t c0, size_t c1,
              bool cw) {
    for (size_t c = c0; c < c1; ++c) {
        uint8_t* d = cw ? dst + (c * H + (H - 1 - r0)) * P : dst + ((W - 1 - c) * H + r0) * P;
        const uint8_t* s = src + (r0 * W + c) * P;
        for (size_t r = r0; r < r1; ++r) {
            std::memcpy(d, s, P);
            d = cw ? d - P : d + P;
            s += W * P;
        }
    }
}

#if ZETCOM_CPU_X86
// Vector paths: SSE2, and AVX2 (with SSSE3 byte shuffles), each at its level
// (zetcom_cpu). They give the same bytes as the scalar loops.
bool UseSse2() { return zetcom_cpu_vector_level() >= ZETCOM_CPU_SSE2; }
bool UseAvx2() { return zetcom_cpu_vector_level() >= ZETCOM_CPU_AVX2; }

// Transposes N registers of 16 bytes (N pixels of 16 / N bytes each) by
// log2 N rounds of interleaving pairs, element width 16 / N bytes first and
// doubling each round. Afterwards register i holds source column
// bitreverse(i) (log2 N bits), rows in order.
template <int N>
inline void Interleave(__m128i* x) {
    __m128i y[N];
    auto round = [&](auto lo, auto hi) {
        for (int i = 0; i < N / 2; ++i) {
            y[i] = lo(x[2 * i], x[2 * i + 1]);
            y[i + N / 2] = hi(x[2 * i], x[2 * i + 1]);
        }
        for (int i = 0; i < N; ++i) x[i] = y[i];
    };
    if constexpr (N >= 16)
        round([](__m128i a, __m128i b) { return _mm_unpacklo_epi8(a, b); },
              [](__m128i a, __m128i b) { return _mm_unpackhi_epi8(a, b); });
    if constexpr (N >= 8)
        round([](__m128i a, __m128i b) { return _mm_unpacklo_epi16(a, b); },
              [](__m128i a, __m128i b) { return _mm_unpackhi_epi16(a, b); });
    round([](__m128i a, __m128i b) { return _mm_unpacklo_epi32(a, b); },
          [](__m128i a, __m128i b) { return _mm_unpackhi_epi32(a, b); });
    round([](__m128i a, __m128i b) { return _mm_unpacklo_epi64(a, b); },
          [](__m128i a, __m128i b) { return _mm_unpackhi_epi64(a, b); });
}

constexpr int BitReverse(int v, int bits) {
    int r = 0;
    for (int i = 0; i < bits; ++i) r |= ((v >> i) & 1) << (bits - 1 - i);
    return r;
}

constexpr int Log2(int n) { return n <= 1 ? 0 : 1 + Log2(n / 2); }

// One N x N tile of pixels of 16 / N bytes (N = 16: bytes, 8: 16-bit words,
// 4: 32-bit words) at source row r0, column c0.
template <int N>
inline void TurnTileSse2(uint8_t* dst, const uint8_t* src, size_t W, size_t H, size_t r0, size_t c0, bool cw) {
    constexpr size_t P = 16 / N;
    __m128i x[N];
    // Clockwise the rows go in bottom first, so that each result row comes
    // out left to right.
    for (int k = 0; k < N; ++k) {
        const size_t row = cw ? r0 + N - 1 - size_t(k) : r0 + size_t(k);
        x[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (row * W + c0) * P));
    }
    Interleave<N>(x);
    for (int i = 0; i < N; ++i) {
        const size_t c = c0 + size_t(BitReverse(i, Log2(N)));
        uint8_t* d = cw ? dst + (c * H + (H - N - r0)) * P : dst + ((W - 1 - c) * H + r0) * P;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), x[i]);
    }
}

// The same on two tiles side by side, one a 128-bit lane: N rows of 32 bytes
// (source columns c0 .. c0 + 2N - 1).
template <int Bits, int N>
ZETCOM_AVX2 inline void Round256(__m256i* x) {
    __m256i y[N];
    for (int i = 0; i < N / 2; ++i) {
        const __m256i a = x[2 * i], b = x[2 * i + 1];
        if constexpr (Bits == 8) {
            y[i] = _mm256_unpacklo_epi8(a, b);
            y[i + N / 2] = _mm256_unpackhi_epi8(a, b);
        } else if constexpr (Bits == 16) {
            y[i] = _mm256_unpacklo_epi16(a, b);
            y[i + N / 2] = _mm256_unpackhi_epi16(a, b);
        } else if constexpr (Bits == 32) {
            y[i] = _mm256_unpacklo_epi32(a, b);
            y[i + N / 2] = _mm256_unpackhi_epi32(a, b);
        } else {
            y[i] = _mm256_unpacklo_epi64(a, b);
            y[i + N / 2] = _mm256_unpackhi_epi64(a, b);
        }
    }
    for (int i = 0; i < N; ++i) x[i] = y[i];
}

template <int N>
ZETCOM_AVX2 inline void Interleave256(__m256i* x) {
    if constexpr (N >= 16) Round256<8, N>(x);
    if constexpr (N >= 8) Round256<16, N>(x);
    Round256<32, N>(x);
    Round256<64, N>(x);
}

template <int N>
ZETCOM_AVX2 void TurnTilePairAvx2(uint8_t* dst, const uint8_t* src, size_t W, size_t H, size_t r0, size_t c0, bool cw) {
    constexpr size_t P = 16 / N;
    __m256i x[N];
    for (int k = 0; k < N; ++k) {
        const size_t row = cw ? r0 + N - 1 - size_t(k) : r0 + size_t(k);
        x[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + (row * W + c0) * P));
    }
    Interleave256<N>(x);
    for (int i = 0; i < N; ++i) {
        for (size_t half = 0; half < 2; ++half) {
            const size_t c = c0 + half * N + size_t(BitReverse(i, Log2(N)));
            uint8_t* d = cw ? dst + (c * H + (H - N - r0)) * P : dst + ((W - 1 - c) * H + r0) * P;
            const __m128i v = half ? _mm256_extracti128_si256(x[i], 1) : _mm256_castsi256_si128(x[i]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d), v);
        }
    }
}

// Whole tiles of 8- and 16-bit pixels in bands of rows that fill 64-byte
// lines of each result row; clockwise the rows go bottom up so the stores
// move forward. Pairs of tiles with AVX2, single ones with SSE2.
template <size_t P>
void TurnTiles(uint8_t* dst, const uint8_t* src, size_t W, size_t H, size_t tw, size_t th, bool cw, bool avx2) {
    constexpr size_t N = 16 / P, band = 64 / P;
    for (size_t b0 = 0; b0 < th; b0 += band) {
        const size_t b1 = b0 + band < th ? b0 + band : th;
        size_t c0 = 0;
        if (avx2)
            for (; c0 + 2 * N <= tw; c0 += 2 * N)
                for (size_t t = b0; t < b1; t += N)
                    TurnTilePairAvx2<int(N)>(dst, src, W, H, cw ? b1 - N - (t - b0) : t, c0, cw);
        for (; c0 < tw; c0 += N)
            for (size_t t = b0; t < b1; t += N) TurnTileSse2<int(N)>(dst, src, W, H, cw ? b1 - N - (t - b0) : t, c0, cw);
    }
}

// Quarter turn of 3-byte pixels in 4 x 4 tiles: each row's four pixels are
// widened to 32-bit words, transposed, and narrowed again. A load takes 16
// bytes for 12, so the last two pixels of every row are left to the scalar
// loop (no read past the frame). Returns the columns done.
ZETCOM_AVX2 size_t Turn24Avx2(uint8_t* dst, const uint8_t* src, size_t W, size_t H, bool cw) {
    const __m128i widen = _mm_setr_epi8(0, 1, 2, -128, 3, 4, 5, -128, 6, 7, 8, -128, 9, 10, 11, -128);
    const __m128i narrow = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -128, -128, -128, -128);
    const size_t tw = W >= 2 ? (W - 2) / 4 * 4 : 0, th = H / 4 * 4;
    constexpr size_t band = 16;
    for (size_t b0 = 0; b0 < th; b0 += band) {
        const size_t b1 = b0 + band < th ? b0 + band : th;
        for (size_t c0 = 0; c0 < tw; c0 += 4) {
            for (size_t t = b0; t < b1; t += 4) {
                // Clockwise, later source rows land further left: walk them
                // bottom up so the stores move forward.
                const size_t r0 = cw ? b1 - 4 - (t - b0) : t;
                __m128i x[4];
                for (int k = 0; k < 4; ++k) {
                    const size_t row = cw ? r0 + 3 - size_t(k) : r0 + size_t(k);
                    x[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (row * W + c0) * 3)), widen);
                }
                Interleave<4>(x);
                for (int i = 0; i < 4; ++i) {
                    const size_t c = c0 + size_t(BitReverse(i, 2));
                    uint8_t* d = cw ? dst + (c * H + (H - 4 - r0)) * 3 : dst + ((W - 1 - c) * H + r0) * 3;
                    const __m128i v = _mm_shuffle_epi8(x[i], narrow);
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(d), v);
                    const uint32_t tail = uint32_t(_mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
                    std::memcpy(d + 8, &tail, 4);
                }
            }
        }
    }
    if (th < H) TurnTile<3>(dst, src, W, H, th, H, 0, W, cw);
    return tw;
}
#endif

template <size_t P>
void Turn(uint8_t* dst, const uint8_t* src, size_t W, size_t H, bool cw) {
#if ZETCOM_CPU_X86
    if constexpr (P == 1 || P == 2 || P == 4) {
        if (UseSse2()) {
            // Whole tiles by vector transposition, the right and bottom strips
            // by the scalar loop.
            constexpr size_t N = 16 / P;
            const size_t tw = W / N * N, th = H / N * N;
            TurnTiles<P>(dst, src, W, H, tw, th, cw, P == 2 && UseAvx2()); // byte pairs spill: SSE2 there
            if (tw < W) TurnTile<P>(dst, src, W, H, 0, th, tw, W, cw);
            if (th < H) TurnTile<P>(dst, src, W, H, th, H, 0, W, cw);
            return;
        }
    }
    if constexpr (P == 3) {
        if (UseAvx2()) {
            const size_t done = Turn24Avx2(dst, src, W, H, cw);
            if (done < W) TurnTile<3>(dst, src, W, H, 0, H / 4 * 4, done, W, cw);
            return;
        }
    }
#endif
    for (size_t r0 = 0; r0 < H; r0 += kTile) {
        const size_t r1 = r0 + kTile < H ? r0 + kTile : H;
        for (size_t c0 = 0; c0 < W; c0 += kTile) {
            const size_t c1 = c0 + kTile < W ? c0 + kTile : W;
            TurnTile<P>(dst, src, W, H, r0, r1, c0, c1, cw);
        }
    }
}

// Packed 4:2:2 in 2 x 2 blocks. Y0, U, Y1, V are the byte positions within a
// 4-byte pair. The two luma samples of a source column become one result
// pair whose chroma is the truncated average of the two source rows' chroma.
template <int Y0, int U, int Y1, int V>
void TurnPairs(uint8_t* dst, const uint8_t* src, size_t W, size_t H, bool cw) {
    const size_t srcStride = W * 2, dstStride = H * 2;
    for (size_t r = 0; r < H; r += 2) {
        const uint8_t* a = src + r * srcStride;
        const uint8_t* b = a + srcStride;
        for (size_t c = 0; c < W; c += 2, a += 4, b += 4) {
            const uint8_t u = uint8_t((a[U] + b[U]) >> 1), v = uint8_t((a[V] + b[V]) >> 1);
            // Result rows of source columns c and c + 1, and the pair's column.
            uint8_t* d0;
            uint8_t* d1;
            uint8_t first0, second0, first1, second1;
            if (cw) {
                d0 = dst + c * dstStride + (H - 2 - r) * 2;
                d1 = d0 + dstStride;
                first0 = b[Y0], second0 = a[Y0], first1 = b[Y1], second1 = a[Y1];
            } else {
                d0 = dst + (W - 1 - c) * dstStride + r * 2;
                d1 = d0 - dstStride;
                first0 = a[Y0], second0 = b[Y0], first1 = a[Y1], second1 = b[Y1];
            }
            d0[Y0] = first0, d0[U] = u, d0[Y1] = second0, d0[V] = v;
            d1[Y0] = first1, d1[U] = u, d1[Y1] = second1, d1[V] = v;
        }
    }
}

// ---------------------------------------------------------------------------
// Half turn: pixel i and pixel N - 1 - i exchanged, each keeping its byte
// order (Fix adjusts a unit whose inner order must change).

template <size_t P, typename Fix>
void Reverse(uint8_t* data, size_t n, Fix fix) {
    if (n == 0) return;
    uint8_t* lo = data;
    uint8_t* hi = data + (n - 1) * P;
    uint8_t a[P], b[P];
    while (lo < hi) {
        std::memcpy(a, lo, P);
        std::memcpy(b, hi, P);
        fix(a);
        fix(b);
        std::memcpy(lo, b, P);
        std::memcpy(hi, a, P);
        lo += P;
        hi -= P;
    }
    if (lo == hi) fix(lo);
}

#if ZETCOM_CPU_X86
// Exchanges 32-byte blocks from both ends of bytes [0, len), each reversed by
// mask within its 128-bit lanes and then by swapping the lanes. Returns the
// bytes done at each end; the middle is left to the scalar loop.
ZETCOM_AVX2 size_t ReverseBlocksAvx2(uint8_t* p, size_t len, const int8_t* laneMask) {
    const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(laneMask));
    const __m256i mask = _mm256_inserti128_si256(_mm256_castsi128_si256(half), half, 1);
    size_t i = 0;
    for (; len - 2 * i >= 64; i += 32) {
        __m256i* front = reinterpret_cast<__m256i*>(p + i);
        __m256i* back = reinterpret_cast<__m256i*>(p + len - i - 32);
        const __m256i a = _mm256_loadu_si256(front), b = _mm256_loadu_si256(back);
        _mm256_storeu_si256(front, _mm256_permute4x64_epi64(_mm256_shuffle_epi8(b, mask), 0x4E));
        _mm256_storeu_si256(back, _mm256_permute4x64_epi64(_mm256_shuffle_epi8(a, mask), 0x4E));
    }
    return i;
}

ZETCOM_AVX2 inline __m256i Load2x128(const uint8_t* lo, const uint8_t* hi) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

// Two 48-byte groups, each reversed in its own lane.
ZETCOM_AVX2 inline void Reverse96(const uint8_t* in, __m256i* out, const __m256i (&m)[3][3]) {
    const __m256i a = Load2x128(in, in + 48), b = Load2x128(in + 16, in + 64), c = Load2x128(in + 32, in + 80);
    for (int o = 0; o < 3; ++o)
        out[o] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, m[o][0]), _mm256_shuffle_epi8(b, m[o][1])),
                                 _mm256_shuffle_epi8(c, m[o][2]));
}

// Three registers of two 48-byte groups (one a lane) stored with the groups
// exchanged: lane 1 to the first 48 bytes, lane 0 to the next.
ZETCOM_AVX2 inline void Store96Swapped(uint8_t* p, const __m256i* v) {
    for (int o = 0; o < 3; ++o) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * o), _mm256_extracti128_si256(v[o], 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 48 + 16 * o), _mm256_castsi256_si128(v[o]));
    }
}

// 16 pixels of three bytes in reverse order: output byte o comes from input
// byte 45 - 3 * (o / 3) + o % 3 of the 48.
struct Reverse48Masks {
    __m128i m[3][3]; // [output register][input register]
};

ZETCOM_AVX2 inline void Reverse48(const uint8_t* in, __m128i* out, const Reverse48Masks& k) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
    for (int o = 0; o < 3; ++o)
        out[o] = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, k.m[o][0]), _mm_shuffle_epi8(b, k.m[o][1])),
                              _mm_shuffle_epi8(c, k.m[o][2]));
}

ZETCOM_AVX2 inline void Store48(uint8_t* p, const __m128i* v) {
    for (int o = 0; o < 3; ++o) _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * o), v[o]);
}

ZETCOM_AVX2 size_t Reverse24Avx2(uint8_t* p, size_t len) {
    alignas(16) int8_t bytes[3][3][16];
    for (int o = 0; o < 48; ++o) {
        const int from = 45 - 3 * (o / 3) + o % 3;
        for (int r = 0; r < 3; ++r) bytes[o / 16][r][o % 16] = (from / 16 == r) ? int8_t(from % 16) : int8_t(-128);
    }
    Reverse48Masks k;
    for (int o = 0; o < 3; ++o)
        for (int r = 0; r < 3; ++r) k.m[o][r] = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes[o][r]));
    // 96 bytes from each end a step, one 48-byte group a 128-bit lane: each
    // group is reversed in its lane, and the lanes trade places on the way out.
    __m256i m[3][3];
    for (int o = 0; o < 3; ++o)
        for (int r = 0; r < 3; ++r) m[o][r] = _mm256_inserti128_si256(_mm256_castsi128_si256(k.m[o][r]), k.m[o][r], 1);
    size_t i = 0;
    for (; len - 2 * i >= 192; i += 96) {
        uint8_t* front = p + i;
        uint8_t* back = p + len - i - 96;
        __m256i f[3], b[3];
        Reverse96(front, f, m);
        Reverse96(back, b, m);
        Store96Swapped(front, b);
        Store96Swapped(back, f);
    }
    for (; len - 2 * i >= 96; i += 48) {
        __m128i f[3], b[3];
        Reverse48(p + i, f, k);
        Reverse48(p + len - i - 48, b, k);
        Store48(p + i, b);
        Store48(p + len - i - 48, f);
    }
    return i;
}
#endif

// Half turn of n units of P bytes: vector blocks from both ends where the
// processor allows, the middle by the scalar loop.
template <size_t P, typename Fix>
void ReverseUnits(uint8_t* data, size_t n, Fix fix, const int8_t* laneMask) {
    size_t done = 0;
#if ZETCOM_CPU_X86
    if (UseAvx2() && n * P >= 64) {
        if constexpr (P == 3) {
            done = Reverse24Avx2(data, n * P);
        } else {
            done = ReverseBlocksAvx2(data, n * P, laneMask);
        }
    }
#endif
    Reverse<P>(data + done, n - 2 * done / P, fix);
}

struct NoFix {
    void operator()(uint8_t*) const {}
};

template <int A, int B>
struct SwapBytes {
    void operator()(uint8_t* p) const {
        uint8_t t = p[A];
        p[A] = p[B];
        p[B] = t;
    }
};

struct SwapNibbles {
    void operator()(uint8_t* p) const { *p = uint8_t((*p << 4) | (*p >> 4)); }
};

// Byte ranges [a, a + alen) and [b, b + blen) share a byte (addresses compared
// as integers: the buffers are unrelated objects).
bool Overlap(const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
    const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y + blen && y < x + alen;
}

// Picture size of a frame record: the crop size, or the video mode's where a
// crop dimension is 0.
void RecordSize(const ioctl_grabframe2* f, int32_t* width, int32_t* height) {
    *width = f->crop.width ? f->crop.width : f->mode.width;
    *height = f->crop.height ? f->crop.height : f->mode.height;
}

}  // namespace

bool zetcom_rotate90(zetcom_image* dst, const zetcom_image* src, uint32_t clockwise) {
    if (!dst || !src || !dst->data || !src->data) return false;
    const int32_t W = src->width, H = src->height;
    if (W <= 0 || H <= 0 || (W & 1) || (H & 1)) return false;
    const uint32_t id = zetcom_format_id(src->format);
    const uint32_t bytes = zetcom_format_bytes(id, W, H);
    if (bytes == 0 || dst->length < bytes || src->length < bytes) return false;
    if (Overlap(dst->data, bytes, src->data, bytes)) return false;
    const size_t w = size_t(W), h = size_t(H);
    const bool cw = clockwise != 0;
    switch (id) {
    case ZetFormat_RGB8: case ZetFormat_Y8: Turn<1>(dst->data, src->data, w, h, cw); break;
    case ZetFormat_RGB16: case ZetFormat_BGR16: Turn<2>(dst->data, src->data, w, h, cw); break;
    case ZetFormat_RGB24: case ZetFormat_BGR24: Turn<3>(dst->data, src->data, w, h, cw); break;
    case ZetFormat_ARGB32: Turn<4>(dst->data, src->data, w, h, cw); break;
    case ZetFormat_YUY2: TurnPairs<0, 1, 2, 3>(dst->data, src->data, w, h, cw); break;
    case ZetFormat_2VUY: TurnPairs<1, 0, 3, 2>(dst->data, src->data, w, h, cw); break;
    case ZetFormat_YV12:
    case ZetFormat_I420: {
        const size_t luma = w * h, chroma = (w / 2) * (h / 2);
        Turn<1>(dst->data, src->data, w, h, cw);
        Turn<1>(dst->data + luma, src->data + luma, w / 2, h / 2, cw);
        Turn<1>(dst->data + luma + chroma, src->data + luma + chroma, w / 2, h / 2, cw);
        break;
    }
    default:
        return false; // RGB4, NV12, compressed forms, unknown ids
    }
    dst->width = H;
    dst->height = W;
    dst->format = src->format & 0xF000FFFFu;
    return true;
}

bool zetcom_rotate180(zetcom_image* image) {
    if (!image || !image->data) return false;
    const int32_t W = image->width, H = image->height;
    if (W < 0 || H < 0 || (W & 1) || (H & 1)) return false;
    const uint32_t id = zetcom_format_id(image->format);
    if (id == ZetFormat_NV12 || zetcom_format_is_compressed(id) || zetcom_format_bpp(id) == 0) return false;
    if (image->length < zetcom_format_bytes(id, W, H)) return false;
    if (H >= 2 && W > 0) {
        const size_t n = size_t(W) * size_t(H);
        uint8_t* p = image->data;
        // Within a 16-byte lane: where each output byte comes from.
        static const int8_t bytes[16] = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
        static const int8_t words[16] = {14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1};
        static const int8_t dwords[16] = {12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3};
        static const int8_t yuy2[16] = {14, 13, 12, 15, 10, 9, 8, 11, 6, 5, 4, 7, 2, 1, 0, 3};
        static const int8_t uyvy[16] = {12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1};
        switch (id) {
        case ZetFormat_RGB4: Reverse<1>(p, n / 2, SwapNibbles{}); break;
        case ZetFormat_RGB8: case ZetFormat_Y8: ReverseUnits<1>(p, n, NoFix{}, bytes); break;
        case ZetFormat_RGB16: case ZetFormat_BGR16: ReverseUnits<2>(p, n, NoFix{}, words); break;
        case ZetFormat_RGB24: case ZetFormat_BGR24: ReverseUnits<3>(p, n, NoFix{}, nullptr); break;
        case ZetFormat_ARGB32: ReverseUnits<4>(p, n, NoFix{}, dwords); break;
        case ZetFormat_YUY2: ReverseUnits<4>(p, n / 2, SwapBytes<0, 2>{}, yuy2); break;
        case ZetFormat_2VUY: ReverseUnits<4>(p, n / 2, SwapBytes<1, 3>{}, uyvy); break;
        case ZetFormat_YV12:
        case ZetFormat_I420: {
            const size_t chroma = (size_t(W) / 2) * (size_t(H) / 2);
            ReverseUnits<1>(p, n, NoFix{}, bytes);
            ReverseUnits<1>(p + n, chroma, NoFix{}, bytes);
            ReverseUnits<1>(p + n + chroma, chroma, NoFix{}, bytes);
            break;
        }
        default:
            return false;
        }
    }
    image->format &= 0xF000FFFFu;
    return true;
}

bool zetcom_rotate90_ext(ioctl_grabframe2* dst, const ioctl_grabframe2* src, uint32_t clockwise) {
    if (!dst || !src) return false;
    zetcom_image s{static_cast<uint8_t*>(src->buffer), src->buffer_len, 0, 0, src->format};
    RecordSize(src, &s.width, &s.height);
    zetcom_image d{static_cast<uint8_t*>(dst->buffer), dst->buffer_len, 0, 0, 0};
    if (!zetcom_rotate90(&d, &s, clockwise)) return false;
    dst->format = d.format;
    dst->crop.width = d.width;
    dst->crop.height = d.height;
    return true;
}

bool zetcom_rotate180_ext(ioctl_grabframe2* frame) {
    if (!frame) return false;
    zetcom_image image{static_cast<uint8_t*>(frame->buffer), frame->buffer_len, 0, 0, frame->format};
    RecordSize(frame, &image.width, &image.height);
    if (!zetcom_rotate180(&image)) return false;
    frame->format = image.format;
    return true;
}

// ---------------------------------------------------------------------------
// In-place quarter turn by permutation cycles.

namespace {

// Where the pixel at linear position p of the W x H source lands in the
// H x W result.
inline size_t Target(size_t p, size_t W, size_t H, bool cw) {
    const size_t r = p / W, c = p % W;
    return cw ? c * H + (H - 1 - r) : (W - 1 - c) * H + r;
}

template <size_t P>
void TurnSquare(uint8_t* data, size_t n, bool cw) {
    auto at = [&](size_t r, size_t c) { return data + (r * n + c) * P; };
    uint8_t t[P];
    for (size_t i = 0; i < n / 2; ++i) {
        for (size_t j = i; j < n - 1 - i; ++j) {
            uint8_t* top = at(i, j);
            uint8_t* right = at(j, n - 1 - i);
            uint8_t* bottom = at(n - 1 - i, n - 1 - j);
            uint8_t* left = at(n - 1 - j, i);
            std::memcpy(t, top, P);
            if (cw) {
                std::memcpy(top, left, P);
                std::memcpy(left, bottom, P);
                std::memcpy(bottom, right, P);
                std::memcpy(right, t, P);
            } else {
                std::memcpy(top, right, P);
                std::memcpy(right, bottom, P);
                std::memcpy(bottom, left, P);
                std::memcpy(left, t, P);
            }
        }
    }
}

template <size_t P>
void TurnCycles(uint8_t* data, const zetcom_rotation90ip_cache* cache, size_t W, size_t H, bool cw) {
    uint8_t carry[P], t[P];
    for (uint32_t k = 0; k < cache->cycles; ++k) {
        const size_t s = cache->start[k];
        std::memcpy(carry, data + s * P, P);
        size_t p = s;
        do {
            const size_t q = Target(p, W, H, cw);
            std::memcpy(t, data + q * P, P);
            std::memcpy(data + q * P, carry, P);
            std::memcpy(carry, t, P);
            p = q;
        } while (p != s);
    }
}

// Records the first position of every cycle; false when there are more
// cycles than the cache holds (or no memory for the bit set).
bool FindCycles(zetcom_rotation90ip_cache* cache, size_t W, size_t H, bool cw) {
    const size_t n = W * H;
    uint8_t* seen = static_cast<uint8_t*>(zetcom_zalloc((n + 7) / 8));
    if (!seen) return false;
    uint32_t count = 0;
    bool ok = true;
    for (size_t p = 0; p < n && ok; ++p) {
        if (seen[p >> 3] & (1u << (p & 7))) continue;
        if (count == ZETCOM_ROTATION90IP_MAX_CYCLES) {
            ok = false;
            break;
        }
        cache->start[count++] = uint32_t(p);
        size_t q = p;
        do {
            seen[q >> 3] |= uint8_t(1u << (q & 7));
            q = Target(q, W, H, cw);
        } while (q != p);
    }
    zetcom_zfree(seen);
    cache->cycles = ok ? count : 0;
    return ok;
}

}  // namespace

bool zetcom_rotation90ip_rotate(zetcom_rotation90ip_cache* cache, zetcom_image* image, uint32_t clockwise) {
    if (!cache || !image || !image->data) return false;
    const int32_t W = image->width, H = image->height;
    const uint32_t id = zetcom_format_id(image->format);
    if (W <= 0 || H <= 0 || zetcom_format_is_compressed(id)) return false;
    const int32_t bpp = zetcom_format_bpp(id);
    if (bpp != 8 && bpp != 16 && bpp != 24) return false;
    if (image->length < zetcom_format_bytes(id, W, H)) return false;
    const size_t w = size_t(W), h = size_t(H), P = size_t(bpp) / 8;
    const bool cw = clockwise != 0;
    const uint32_t direction = cw ? 1 : 0;

    if (W == H && (W & 1) == 0) {
        if (P == 1) TurnSquare<1>(image->data, w, cw);
        else if (P == 2) TurnSquare<2>(image->data, w, cw);
        else TurnSquare<3>(image->data, w, cw);
    } else {
        if (w * h > UINT32_MAX) return false; // cycle starts are 32-bit positions
        if (cache->cycles == 0 || cache->width != uint32_t(W) || cache->height != uint32_t(H) ||
            cache->direction != direction) {
            cache->width = uint32_t(W);
            cache->height = uint32_t(H);
            cache->direction = direction;
            if (!FindCycles(cache, w, h, cw)) return false; // too many cycles: nothing is turned
        }
        if (P == 1) TurnCycles<1>(image->data, cache, w, h, cw);
        else if (P == 2) TurnCycles<2>(image->data, cache, w, h, cw);
        else TurnCycles<3>(image->data, cache, w, h, cw);
    }
    image->width = H;
    image->height = W;
    return true;
}
