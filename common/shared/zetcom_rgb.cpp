// Packed RGB converters and fills, palettes and 16-bit channel masks.
// Integer only and allocation-free; the same code runs in the driver host.
#include "common/shared/zetcom_rgb.h"
#include "common/shared/zetcom_cpu.h"

#include <algorithm>
#include <cstring>

#if ZETCOM_CPU_X86
#include <immintrin.h>
// Only functions carrying this attribute are compiled for AVX2; the rest of the file keeps the
// baseline of the build. Call them only behind UseAvx2(), as the converters below do, because a
// processor without AVX2 faults on their instructions.
#define ZETCOM_AVX2 __attribute__((target("avx2")))
#endif

namespace {

#if ZETCOM_CPU_X86
// Vector paths run at the AVX2 level (zetcom_cpu); the scalar loops below do
// the rest of each frame and everything elsewhere. Both give the same bytes.
bool UseAvx2() { return zetcom_cpu_vector_level() >= ZETCOM_CPU_AVX2; }

// Pixels to convert one by one so that the vector stores start on an
// align-byte boundary of the destination (0 when no pixel count reaches one).
int32_t AlignStart(const uint8_t* dst, int bitsPerPixel, int align) {
    // Tries pixel counts in turn and accepts the first whose output is a whole number of bytes and
    // ends on the boundary. At 24 bits with an address 31 past a 32-byte boundary the answer is
    // 11, since 31 + 33 = 64.
    const uintptr_t base = reinterpret_cast<uintptr_t>(dst);
    // The limit is 2 * align because a 4-bit pixel fills half a byte: reaching a boundary 15 bytes
    // away takes 30 pixels with align 16. Wider pixels need fewer than align.
    for (int k = 0; k < 2 * align; ++k)
        if ((k * bitsPerPixel) % 8 == 0 && (base + uintptr_t(k * bitsPerPixel / 8)) % uintptr_t(align) == 0) return k;
    // Reached for instance with 16-bit output at an odd address, where each step keeps the address
    // odd. Starting at 0 is still correct, because the vector code uses unaligned stores;
    // alignment here affects speed alone.
    return 0;
}

// The halves come from two separate addresses because AVX2 byte shuffles cannot move a byte from
// one 128-bit lane to the other. Each lane therefore has to be loaded with the source bytes it
// will work on.
ZETCOM_AVX2 inline __m256i Load2x128(const uint8_t* lo, const uint8_t* hi) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi)), 1);
}

// Writes a 16-byte pattern twice, once for each lane, since _mm256_shuffle_epi8 takes its indices
// relative to the lane.
#define ZETCOM_LANES(...) _mm256_setr_epi8(__VA_ARGS__, __VA_ARGS__)
// A shuffle index with its top bit set yields a zero byte. Shuffles of different registers can
// then be joined with OR, provided that for each output byte at most one of them has a real index.
// The macro is undefined again after the vector code.
#define Z -128

// 32 pixels of three bytes at p (96 bytes, none beyond) split into their
// first, second and third bytes; lane 0 holds pixels 0-15, lane 1 16-31.
ZETCOM_AVX2 inline void Split96(const uint8_t* p, __m256i* c0, __m256i* c1, __m256i* c2) {
    // Each lane covers 48 consecutive bytes: a has its bytes 0-15, b 16-31 and c 32-47. The index
    // lists follow from that: the first byte of pixel 6 is source byte 18, which is index 2 of b,
    // so the b list for c0 has 2 at position 6.
    const __m256i a = Load2x128(p, p + 48), b = Load2x128(p + 16, p + 64), c = Load2x128(p + 32, p + 80);
    *c0 = _mm256_or_si256(
        _mm256_or_si256(_mm256_shuffle_epi8(a, ZETCOM_LANES(0, 3, 6, 9, 12, 15, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z)),
                        _mm256_shuffle_epi8(b, ZETCOM_LANES(Z, Z, Z, Z, Z, Z, 2, 5, 8, 11, 14, Z, Z, Z, Z, Z))),
        _mm256_shuffle_epi8(c, ZETCOM_LANES(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 1, 4, 7, 10, 13)));
    *c1 = _mm256_or_si256(
        _mm256_or_si256(_mm256_shuffle_epi8(a, ZETCOM_LANES(1, 4, 7, 10, 13, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z)),
                        _mm256_shuffle_epi8(b, ZETCOM_LANES(Z, Z, Z, Z, Z, 0, 3, 6, 9, 12, 15, Z, Z, Z, Z, Z))),
        _mm256_shuffle_epi8(c, ZETCOM_LANES(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 2, 5, 8, 11, 14)));
    *c2 = _mm256_or_si256(
        _mm256_or_si256(_mm256_shuffle_epi8(a, ZETCOM_LANES(2, 5, 8, 11, 14, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, Z)),
                        _mm256_shuffle_epi8(b, ZETCOM_LANES(Z, Z, Z, Z, Z, 1, 4, 7, 10, 13, Z, Z, Z, Z, Z, Z))),
        _mm256_shuffle_epi8(c, ZETCOM_LANES(Z, Z, Z, Z, Z, Z, Z, Z, Z, Z, 0, 3, 6, 9, 12, 15)));
}

// AVX2 has no shift for single bytes, so this shifts 16-bit words and masks off the bits that fall
// in from the neighbouring byte. The mask must fit within 0xFF >> n; a wider one would let those
// foreign bits through.
ZETCOM_AVX2 inline __m256i Srl(__m256i v, int n, uint8_t mask) {
    return _mm256_and_si256(_mm256_srli_epi16(v, n), _mm256_set1_epi8(char(mask)));
}

// 565 words of 32 pixels: high byte (R & 0xF8) | G >> 5, low byte
// (G << 3) & 0xE0 | B >> 3. Returns the pixel count done.
ZETCOM_AVX2 int32_t To565Avx2(uint8_t* dst, const uint8_t* src, int32_t first, int32_t n, bool redFirst, bool rgb16) {
    // The result is the index of the first pixel not converted, counted from the start of the
    // frame and not from first. The caller passes it on to the scalar loop, which finishes the
    // fewer than 32 pixels left.
    int32_t i = first;
    // A step needs 32 whole pixels, which is exactly the 96 bytes Split96 reads, so nothing past
    // the source is touched. In place it also works: the 96 bytes are loaded before 64 are stored,
    // and the stores end at 2 * i + 64, not beyond the next read at 3 * i + 96.
    for (; i + 32 <= n; i += 32) {
        __m256i c0, c1, c2;
        Split96(src + 3 * i, &c0, &c1, &c2);
        const __m256i r = redFirst ? c0 : c2, g = c1, b = redFirst ? c2 : c0;
        // The two word layouts differ only in which colour takes the top five bits, red for RGB16
        // and blue for BGR16. Source order was already settled on the line above, so the four
        // combinations share one body.
        const __m256i top = rgb16 ? r : b, bottom = rgb16 ? b : r;
        // Example for RGB16 with red 255, green 128, blue 0: the high byte is 0xF8 | 0x04 = 0xFC
        // and the low byte is 0, giving the word 0xFC00.
        const __m256i hi = _mm256_or_si256(_mm256_and_si256(top, _mm256_set1_epi8(char(0xF8))), Srl(g, 5, 0x07));
        // The left shift also pushes green bits into the next byte, but they land in its low three
        // bits, which the 0xE0 mask clears.
        const __m256i lo = _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(g, 3), _mm256_set1_epi8(char(0xE0))),
                                           Srl(bottom, 3, 0x1F));
        // Putting lo before hi gives little-endian words. Unpacking stays inside the lanes, so w0
        // holds pixels 0-7 and 16-23, and w1 holds 8-15 and 24-31.
        const __m256i w0 = _mm256_unpacklo_epi8(lo, hi), w1 = _mm256_unpackhi_epi8(lo, hi);
        // Selector 0x20 joins the two low lanes (pixels 0-15) and 0x31 below joins the two high
        // ones (pixels 16-31), which restores the frame order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * i), _mm256_permute2x128_si256(w0, w1, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 2 * i + 32), _mm256_permute2x128_si256(w0, w1, 0x31));
    }
    return i;
}

// One output byte a pixel, so the separated channels can be masked and joined without any
// reordering. It returns the next unconverted index, as To565Avx2 does.
ZETCOM_AVX2 int32_t To8Avx2(uint8_t* dst, const uint8_t* src, int32_t first, int32_t n, bool redFirst) {
    int32_t i = first;
    for (; i + 32 <= n; i += 32) {
        __m256i c0, c1, c2;
        Split96(src + 3 * i, &c0, &c1, &c2);
        const __m256i r = redFirst ? c0 : c2, g = c1, b = redFirst ? c2 : c0;
        // Red keeps its top two bits in place, green's top three move down by 2 and blue's by 5.
        // Red 200, green 100, blue 50 give 0xC0 | 0x18 | 0x01 = 0xD9.
        const __m256i v = _mm256_or_si256(_mm256_or_si256(_mm256_and_si256(r, _mm256_set1_epi8(char(0xC0))), Srl(g, 2, 0x38)),
                                          Srl(b, 5, 0x07));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), v);
    }
    return i;
}

// The parameter first has to be even, because output goes to dst + i / 2 and a byte holds two
// pixels. An odd start would put pixels in the wrong nibbles.
ZETCOM_AVX2 int32_t To4Avx2(uint8_t* dst, const uint8_t* src, int32_t first, int32_t n, bool redFirst) {
    int32_t i = first;
    for (; i + 32 <= n; i += 32) {
        __m256i c0, c1, c2;
        Split96(src + 3 * i, &c0, &c1, &c2);
        const __m256i r = redFirst ? c0 : c2, g = c1, b = redFirst ? c2 : c0;
        // The nibble takes the top bit of blue as bit 3, the top two of green as bits 1-2 and the
        // top bit of red as bit 0. Red 200, green 100, blue 50 give 0 | 2 | 1 = 3, which
        // zet_palette_4bpp shows as full red with green 85.
        const __m256i nib = _mm256_or_si256(_mm256_or_si256(Srl(b, 4, 0x08), Srl(g, 5, 0x06)), Srl(r, 7, 0x01));
        // Word k holds pixels 2k (low byte) and 2k + 1: first pixel to the high nibble.
        const __m256i pair = _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi16(nib, 4), _mm256_set1_epi16(0xF0)),
                                             _mm256_srli_epi16(nib, 8));
        // The pack narrows each word to a byte but works by lane, leaving the 16 wanted bytes in
        // quadwords 0 and 2. Selector 0x08 brings these two together in the low half. The words
        // are at most 0xFF, so the saturating pack changes no value.
        const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(pair, pair), 0x08);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i / 2), _mm256_castsi256_si128(packed));
    }
    return i;
}

// 24 to 32 bits, 8 pixels a step; reads 4 bytes past each step's 24.
ZETCOM_AVX2 int32_t To32Avx2(uint8_t* dst, const uint8_t* src, int32_t first, int32_t n, bool redFirst) {
    // Each lane receives 12 source bytes, four pixels, and spreads them to four bytes each. The Z
    // in front of each pixel leaves a zero where the alpha byte will be ORed in.
    const __m256i mask = redFirst ? ZETCOM_LANES(Z, 0, 1, 2, Z, 3, 4, 5, Z, 6, 7, 8, Z, 9, 10, 11)
                                  : ZETCOM_LANES(Z, 2, 1, 0, Z, 5, 4, 3, Z, 8, 7, 6, Z, 11, 10, 9);
    // In a little-endian dword 0xFF is the byte at the lowest address, which is where ARGB32 keeps
    // alpha.
    const __m256i alpha = _mm256_set1_epi32(0xFF);
    int32_t i = first;
    // The second load ends 28 bytes after the step's start although 8 pixels are only 24 bytes.
    // Asking for 10 pixels, 30 bytes, keeps that read inside the source; with 8 it could run 4
    // bytes past the end. When the loop has run, at least two pixels are therefore left to the
    // scalar code.
    for (; i + 10 <= n; i += 8) {
        const __m256i v = Load2x128(src + 3 * i, src + 3 * i + 12);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 4 * i), _mm256_or_si256(_mm256_shuffle_epi8(v, mask), alpha));
    }
    return i;
}

// 32 to 24 bits, 32 pixels a step: each 8-pixel load is shuffled to 12
// bytes a lane (dwords 0-2 and 4-6), and dword permutes and blends pack the
// four results into three whole 32-byte stores.
ZETCOM_AVX2 int32_t From32Avx2(uint8_t* dst, const uint8_t* src, int32_t first, int32_t n, bool redFirst) {
    // The indices skip bytes 0, 4, 8 and 12, the alpha of each pixel, and close the gaps. Each
    // lane ends with 12 colour bytes followed by 4 zero bytes.
    const __m256i mask = redFirst ? ZETCOM_LANES(1, 2, 3, 5, 6, 7, 9, 10, 11, 13, 14, 15, Z, Z, Z, Z)
                                  : ZETCOM_LANES(3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13, Z, Z, Z, Z);
    // Dwords 3 and 7 of each shuffled register are the zero padding, so the index lists use only
    // 0-2 and 4-6. Four registers of 6 useful dwords make 24, exactly three stores of 8. Zeros at
    // positions the blend discards are mere fillers.
    const __m256i p0a = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 0, 0), p0b = _mm256_setr_epi32(0, 0, 0, 0, 0, 0, 0, 1);
    const __m256i p1a = _mm256_setr_epi32(2, 4, 5, 6, 0, 0, 0, 0), p1b = _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 2, 4);
    const __m256i p2a = _mm256_setr_epi32(5, 6, 0, 0, 0, 0, 0, 0), p2b = _mm256_setr_epi32(0, 0, 0, 1, 2, 4, 5, 6);
    int32_t i = first;
    for (; i + 32 <= n; i += 32) {
        const __m256i* s = reinterpret_cast<const __m256i*>(src + 4 * i);
        const __m256i s0 = _mm256_shuffle_epi8(_mm256_loadu_si256(s), mask);
        const __m256i s1 = _mm256_shuffle_epi8(_mm256_loadu_si256(s + 1), mask);
        const __m256i s2 = _mm256_shuffle_epi8(_mm256_loadu_si256(s + 2), mask);
        const __m256i s3 = _mm256_shuffle_epi8(_mm256_loadu_si256(s + 3), mask);
        __m256i* d = reinterpret_cast<__m256i*>(dst + 3 * i);
        // A set bit in the blend constant takes that dword from the second operand. The first
        // store has six dwords of s0 and two of s1, the second four of s1 and four of s2, the
        // third two of s2 and six of s3. An index list and its blend constant have to be changed
        // together.
        _mm256_storeu_si256(d, _mm256_blend_epi32(_mm256_permutevar8x32_epi32(s0, p0a),
                                                  _mm256_permutevar8x32_epi32(s1, p0b), 0xC0));
        _mm256_storeu_si256(d + 1, _mm256_blend_epi32(_mm256_permutevar8x32_epi32(s1, p1a),
                                                      _mm256_permutevar8x32_epi32(s2, p1b), 0xF0));
        _mm256_storeu_si256(d + 2, _mm256_blend_epi32(_mm256_permutevar8x32_epi32(s2, p2a),
                                                      _mm256_permutevar8x32_epi32(s3, p2b), 0xFC));
    }
    return i;
}

// Exchanges bytes 0 and 2 of each pixel, 32 pixels (96 bytes) a step: each
// lane takes 48 bytes as three registers, and output register o is the OR of
// byte shuffles of the inputs it draws from.
ZETCOM_AVX2 int32_t Swap24Avx2(uint8_t* dst, const uint8_t* src, int32_t first, int32_t n) {
    // Shuffle indices by output register, input register and byte position. The alignment is
    // required by the aligned load _mm_load_si128 below.
    alignas(16) int8_t bytes[3][3][16];
    for (int o = 0; o < 48; ++o) {
        // Mirrors the position within its pixel. Output byte 15 opens pixel 5 and comes from
        // source byte 17, that is byte 1 of input register 1; the entries for registers 0 and 2 at
        // that position get -128 and contribute zero.
        const int from = 3 * (o / 3) + 2 - o % 3;
        for (int r = 0; r < 3; ++r) bytes[o / 16][r][o % 16] = from / 16 == r ? int8_t(from % 16) : int8_t(-128);
    }
    __m256i mask[3][3];
    for (int o = 0; o < 3; ++o)
        for (int r = 0; r < 3; ++r) {
            const __m128i m = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes[o][r]));
            mask[o][r] = _mm256_inserti128_si256(_mm256_castsi128_si256(m), m, 1);
        }
    int32_t i = first;
    for (; i + 32 <= n; i += 32) {
        const uint8_t* p = src + 3 * i;
        // All 96 bytes are loaded before the first store, which is what permits dst == src. A
        // destination shifted by a few bytes would still overwrite source bytes of the next step,
        // so the caller keeps such buffers away from here.
        const __m256i in[3] = {Load2x128(p, p + 48), Load2x128(p + 16, p + 64), Load2x128(p + 32, p + 80)};
        __m256i out[3];
        // Output register 0 needs source bytes 0 to 17 and register 2 needs bytes 30 to 47, so two
        // inputs are enough for each. Only the middle one, with bytes 15 to 32, draws on all
        // three.
        out[0] = _mm256_or_si256(_mm256_shuffle_epi8(in[0], mask[0][0]), _mm256_shuffle_epi8(in[1], mask[0][1]));
        out[1] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(in[0], mask[1][0]), _mm256_shuffle_epi8(in[1], mask[1][1])),
                                 _mm256_shuffle_epi8(in[2], mask[1][2]));
        out[2] = _mm256_or_si256(_mm256_shuffle_epi8(in[1], mask[2][1]), _mm256_shuffle_epi8(in[2], mask[2][2]));
        uint8_t* d = dst + 3 * i;
        // Undoes the split made by Load2x128: the low lanes of the three registers form bytes 0-47
        // of the output and the high lanes bytes 48-95.
        for (int o = 0; o < 3; ++o) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * o), _mm256_castsi256_si128(out[o]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 48 + 16 * o), _mm256_extracti128_si256(out[o], 1));
        }
    }
    return i;
}

#undef Z
#endif

}  // namespace

namespace {

// Pixels first..n-1 of 3 bytes, each packed by pack() into one output unit of
// Out. Safe in place: output units are never wider than three bytes and are
// written at or behind the read position.
template <typename Out, int R, int G, int B, typename Pack>
inline void Narrow24(uint8_t* dst, const uint8_t* src, int32_t first, int32_t n, Pack pack) {
    // The ascending order matters in place: unit i is written at sizeof(Out) * i, which is not
    // beyond 3 * i, so it covers only pixels already read. Going downwards would destroy source
    // pixels still to come.
    for (int32_t i = first; i < n; ++i) {
        const uint8_t* s = src + 3 * i;
        // The three channels are read and packed before the store, since for pixel 0 in place the
        // output covers the very bytes being read. R, G and B are byte offsets within a source
        // pixel, not colour values.
        Out v = pack(s[R], s[G], s[B]);
        // Copying through memcpy allows a 16-bit unit at an odd address and writes it in host byte
        // order.
        std::memcpy(dst + sizeof(Out) * i, &v, sizeof(Out));
    }
}

// RGB4 from pixel first (even) on: two pixels a byte, the first in the high
// nibble; an odd last pixel fills the high nibble of the last byte.
template <int R, int B>
void To4(uint8_t* dst, const uint8_t* src, int32_t first, int32_t n) {
    int32_t i = first;
    for (; i + 1 < n; i += 2) {
        const uint8_t* s = src + 3 * i;
        // Both pixels are packed before their common byte is written; in place, byte 0 of the
        // output is also the first byte of pixel 0.
        uint8_t a = zetcom_pack_rgb4(s[R], s[1], s[B]);
        uint8_t b = zetcom_pack_rgb4(s[3 + R], s[4], s[3 + B]);
        dst[i / 2] = uint8_t((a << 4) | b);
    }
    // True only when the number of pixels from first on is odd. With three pixels, byte 0 holds
    // the first two and byte 1 the third, its low nibble set to zero.
    if (i < n) {
        const uint8_t* s = src + 3 * i;
        dst[i / 2] = uint8_t(zetcom_pack_rgb4(s[R], s[1], s[B]) << 4);
    }
}

// Byte ranges [a, a + alen) and [b, b + blen) share a byte (addresses compared
// as integers: the buffers are unrelated objects).
bool Overlap(const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
    // The ranges are half-open, so buffers that merely touch do not count as overlapping: 40 bytes
    // at 100 and a range starting at 140 share nothing.
    const uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    return x < y + blen && y < x + alen;
}

// R and B are the offsets of red and blue in a source pixel, 0 and 2 for RGB24, 2 and 0 for BGR24;
// green is at 1 in both. The count is in source bytes, and one or two bytes left after the last
// whole pixel are ignored.
template <int R, int B>
void To32(uint8_t* dst, const uint8_t* src, int32_t count) {
    if (!dst || !src || count < 3) return;
    const int32_t n = count / 3;
    // Overlapping buffers are refused and nothing is written. The output grows faster than the
    // input is read: the four bytes of pixel 0 would already cover the first byte of pixel 1.
    if (Overlap(dst, size_t(n) * 4, src, size_t(n) * 3)) return;
    // One loop serves both the pixels before the aligned part and those after the vector steps. It
    // takes its range as arguments, so either part may be empty.
    auto scalar = [&](int32_t i, int32_t end) {
        for (; i < end; ++i) {
            const uint8_t* s = src + 3 * i;
            uint8_t* d = dst + 4 * i;
            d[0] = 255;
            d[1] = s[R];
            d[2] = s[1];
            d[3] = s[B];
        }
    };
    int32_t i = 0;
#if ZETCOM_CPU_X86
    if (UseAvx2()) {
        // The cap at n matters for short frames, where the boundary may lie beyond the last pixel.
        // Then the scalar call converts everything and the vector loop makes no step.
        i = std::min(n, AlignStart(dst, 32, 32));
        scalar(0, i);
        i = To32Avx2(dst, src, i, n, R == 0);
    }
#endif
    scalar(i, n);
}

// Here R and B are offsets in the destination pixel; the source is A, R, G, B. The count is again
// in source bytes, so four make a pixel, and the alpha byte is dropped.
template <int R, int B>
void From32(uint8_t* dst, const uint8_t* src, int32_t count) {
    if (!dst || !src || count < 4) return;
    const int32_t n = count / 4;
    auto scalar = [&](int32_t i, int32_t end) {
        for (; i < end; ++i) {
            const uint8_t* s = src + 4 * i;
            uint8_t* d = dst + 3 * i;
            // The three values are held in locals because in place the writes hit bytes not yet
            // read: for pixel 0, d[1] is the same byte as s[1]. Across pixels the write position 3
            // * i stays at or behind the read position 4 * i.
            uint8_t r = s[1], g = s[2], b = s[3];
            d[R] = r;
            d[1] = g;
            d[B] = b;
        }
    };
    int32_t i = 0;
#if ZETCOM_CPU_X86
    // Overlap is no reason to refuse here, unlike in To32, since the output shrinks. Such buffers,
    // the in-place case included, simply take the scalar loop from pixel 0.
    if (UseAvx2() && !Overlap(dst, size_t(n) * 3, src, size_t(n) * 4)) {
        i = std::min(n, AlignStart(dst, 24, 32));
        scalar(0, i);
        i = From32Avx2(dst, src, i, n, R == 0);
    }
#endif
    scalar(i, n);
}

// The 16-, 8- and 4-bit narrowing converters: vector steps, then whole pixels.
enum class Narrow { RGB16, BGR16, RGB8, RGB4 };

// K chooses the output format at compile time, R and B the source order, so one body serves the
// eight plain converters and the two LE ones. The count is in source bytes, and a remainder below
// three is ignored.
template <Narrow K, int R, int B>
void Narrowing(uint8_t* dst, const uint8_t* src, int32_t count) {
    if (!dst || count < 3) return;
    // A null source asks for conversion in place. The loops allow it because they read each pixel
    // or vector step before writing its output, which lies no further along than the input.
    if (!src) src = dst;
    const int32_t n = count / 3;
    auto scalar = [&](int32_t i, int32_t end) {
        if constexpr (K == Narrow::RGB16)
            Narrow24<uint16_t, R, 1, B>(dst, src, i, end, zetcom_pack_rgb16);
        else if constexpr (K == Narrow::BGR16)
            Narrow24<uint16_t, R, 1, B>(dst, src, i, end, zetcom_pack_bgr16);
        else if constexpr (K == Narrow::RGB8)
            Narrow24<uint8_t, R, 1, B>(dst, src, i, end, zetcom_pack_rgb8);
        else
            To4<R, B>(dst, src, i, end);
    };
    int32_t i = 0;
#if ZETCOM_CPU_X86
    if (UseAvx2()) {
        // Output bits a pixel, needed to turn a distance in bytes into a number of pixels.
        constexpr int bits = K == Narrow::RGB8 ? 8 : K == Narrow::RGB4 ? 4 : 16;
        // To4Avx2 stores 16 bytes a step and the other two store 32, hence the two alignments.
        i = std::min(n, AlignStart(dst, bits, K == Narrow::RGB4 ? 16 : 32));
        // The cap at n can make i odd. With 5 pixels and a boundary 6 pixels away, i drops from 5
        // to 4 and the last scalar call writes the fifth pixel.
        if constexpr (K == Narrow::RGB4) i &= ~1; // whole output bytes before the vector part
        scalar(0, i);
        if constexpr (K == Narrow::RGB16 || K == Narrow::BGR16)
            i = To565Avx2(dst, src, i, n, R == 0, K == Narrow::RGB16);
        else if constexpr (K == Narrow::RGB8)
            i = To8Avx2(dst, src, i, n, R == 0);
        else
            i = To4Avx2(dst, src, i, n, R == 0);
    }
#endif
    scalar(i, n);
}

}  // namespace

// Palettes (blue, green, red, 0): RGB4 bit 3 blue, bits 1-2 green, bit 0 red;
// RGB8 bits 0-2 blue and 3-5 green in seven steps, bits 6-7 red in three.
const uint8_t zet_palette_4bpp[16][4] = {
    {0, 0, 0, 0}, {0, 0, 255, 0}, {0, 85, 0, 0}, {0, 85, 255, 0},
    {0, 170, 0, 0}, {0, 170, 255, 0}, {0, 255, 0, 0}, {0, 255, 255, 0},
    {255, 0, 0, 0}, {255, 0, 255, 0}, {255, 85, 0, 0}, {255, 85, 255, 0},
    {255, 170, 0, 0}, {255, 170, 255, 0}, {255, 255, 0, 0}, {255, 255, 255, 0},
};

// The entry at an index undoes the packing as far as the lost bits allow. Index 0xD9 has blue 1,
// green 3 and red 3, so it reads {36, 109, 255, 0}; the pixel with red 200, green 100, blue 50
// that packs to it comes back in these colours.
const uint8_t zet_palette_8bpp[256][4] = {
    {0, 0, 0, 0}, {36, 0, 0, 0}, {73, 0, 0, 0}, {109, 0, 0, 0},
    {146, 0, 0, 0}, {182, 0, 0, 0}, {219, 0, 0, 0}, {255, 0, 0, 0},
    {0, 36, 0, 0}, {36, 36, 0, 0}, {73, 36, 0, 0}, {109, 36, 0, 0},
    {146, 36, 0, 0}, {182, 36, 0, 0}, {219, 36, 0, 0}, {255, 36, 0, 0},
    {0, 73, 0, 0}, {36, 73, 0, 0}, {73, 73, 0, 0}, {109, 73, 0, 0},
    {146, 73, 0, 0}, {182, 73, 0, 0}, {219, 73, 0, 0}, {255, 73, 0, 0},
    {0, 109, 0, 0}, {36, 109, 0, 0}, {73, 109, 0, 0}, {109, 109, 0, 0},
    {146, 109, 0, 0}, {182, 109, 0, 0}, {219, 109, 0, 0}, {255, 109, 0, 0},
    {0, 146, 0, 0}, {36, 146, 0, 0}, {73, 146, 0, 0}, {109, 146, 0, 0},
    {146, 146, 0, 0}, {182, 146, 0, 0}, {219, 146, 0, 0}, {255, 146, 0, 0},
    {0, 182, 0, 0}, {36, 182, 0, 0}, {73, 182, 0, 0}, {109, 182, 0, 0},
    {146, 182, 0, 0}, {182, 182, 0, 0}, {219, 182, 0, 0}, {255, 182, 0, 0},
    {0, 219, 0, 0}, {36, 219, 0, 0}, {73, 219, 0, 0}, {109, 219, 0, 0},
    {146, 219, 0, 0}, {182, 219, 0, 0}, {219, 219, 0, 0}, {255, 219, 0, 0},
    {0, 255, 0, 0}, {36, 255, 0, 0}, {73, 255, 0, 0}, {109, 255, 0, 0},
    {146, 255, 0, 0}, {182, 255, 0, 0}, {219, 255, 0, 0}, {255, 255, 0, 0},
    {0, 0, 85, 0}, {36, 0, 85, 0}, {73, 0, 85, 0}, {109, 0, 85, 0},
    {146, 0, 85, 0}, {182, 0, 85, 0}, {219, 0, 85, 0}, {255, 0, 85, 0},
    {0, 36, 85, 0}, {36, 36, 85, 0}, {73, 36, 85, 0}, {109, 36, 85, 0},
    {146, 36, 85, 0}, {182, 36, 85, 0}, {219, 36, 85, 0}, {255, 36, 85, 0},
    {0, 73, 85, 0}, {36, 73, 85, 0}, {73, 73, 85, 0}, {109, 73, 85, 0},
    {146, 73, 85, 0}, {182, 73, 85, 0}, {219, 73, 85, 0}, {255, 73, 85, 0},
    {0, 109, 85, 0}, {36, 109, 85, 0}, {73, 109, 85, 0}, {109, 109, 85, 0},
    {146, 109, 85, 0}, {182, 109, 85, 0}, {219, 109, 85, 0}, {255, 109, 85, 0},
    {0, 146, 85, 0}, {36, 146, 85, 0}, {73, 146, 85, 0}, {109, 146, 85, 0},
    {146, 146, 85, 0}, {182, 146, 85, 0}, {219, 146, 85, 0}, {255, 146, 85, 0},
    {0, 182, 85, 0}, {36, 182, 85, 0}, {73, 182, 85, 0}, {109, 182, 85, 0},
    {146, 182, 85, 0}, {182, 182, 85, 0}, {219, 182, 85, 0}, {255, 182, 85, 0},
    {0, 219, 85, 0}, {36, 219, 85, 0}, {73, 219, 85, 0}, {109, 219, 85, 0},
    {146, 219, 85, 0}, {182, 219, 85, 0}, {219, 219, 85, 0}, {255, 219, 85, 0},
    {0, 255, 85, 0}, {36, 255, 85, 0}, {73, 255, 85, 0}, {109, 255, 85, 0},
    {146, 255, 85, 0}, {182, 255, 85, 0}, {219, 255, 85, 0}, {255, 255, 85, 0},
    {0, 0, 170, 0}, {36, 0, 170, 0}, {73, 0, 170, 0}, {109, 0, 170, 0},
    {146, 0, 170, 0}, {182, 0, 170, 0}, {219, 0, 170, 0}, {255, 0, 170, 0},
    {0, 36, 170, 0}, {36, 36, 170, 0}, {73, 36, 170, 0}, {109, 36, 170, 0},
    {146, 36, 170, 0}, {182, 36, 170, 0}, {219, 36, 170, 0}, {255, 36, 170, 0},
    {0, 73, 170, 0}, {36, 73, 170, 0}, {73, 73, 170, 0}, {109, 73, 170, 0},
    {146, 73, 170, 0}, {182, 73, 170, 0}, {219, 73, 170, 0}, {255, 73, 170, 0},
    {0, 109, 170, 0}, {36, 109, 170, 0}, {73, 109, 170, 0}, {109, 109, 170, 0},
    {146, 109, 170, 0}, {182, 109, 170, 0}, {219, 109, 170, 0}, {255, 109, 170, 0},
    {0, 146, 170, 0}, {36, 146, 170, 0}, {73, 146, 170, 0}, {109, 146, 170, 0},
    {146, 146, 170, 0}, {182, 146, 170, 0}, {219, 146, 170, 0}, {255, 146, 170, 0},
    {0, 182, 170, 0}, {36, 182, 170, 0}, {73, 182, 170, 0}, {109, 182, 170, 0},
    {146, 182, 170, 0}, {182, 182, 170, 0}, {219, 182, 170, 0}, {255, 182, 170, 0},
    {0, 219, 170, 0}, {36, 219, 170, 0}, {73, 219, 170, 0}, {109, 219, 170, 0},
    {146, 219, 170, 0}, {182, 219, 170, 0}, {219, 219, 170, 0}, {255, 219, 170, 0},
    {0, 255, 170, 0}, {36, 255, 170, 0}, {73, 255, 170, 0}, {109, 255, 170, 0},
    {146, 255, 170, 0}, {182, 255, 170, 0}, {219, 255, 170, 0}, {255, 255, 170, 0},
    {0, 0, 255, 0}, {36, 0, 255, 0}, {73, 0, 255, 0}, {109, 0, 255, 0},
    {146, 0, 255, 0}, {182, 0, 255, 0}, {219, 0, 255, 0}, {255, 0, 255, 0},
    {0, 36, 255, 0}, {36, 36, 255, 0}, {73, 36, 255, 0}, {109, 36, 255, 0},
    {146, 36, 255, 0}, {182, 36, 255, 0}, {219, 36, 255, 0}, {255, 36, 255, 0},
    {0, 73, 255, 0}, {36, 73, 255, 0}, {73, 73, 255, 0}, {109, 73, 255, 0},
    {146, 73, 255, 0}, {182, 73, 255, 0}, {219, 73, 255, 0}, {255, 73, 255, 0},
    {0, 109, 255, 0}, {36, 109, 255, 0}, {73, 109, 255, 0}, {109, 109, 255, 0},
    {146, 109, 255, 0}, {182, 109, 255, 0}, {219, 109, 255, 0}, {255, 109, 255, 0},
    {0, 146, 255, 0}, {36, 146, 255, 0}, {73, 146, 255, 0}, {109, 146, 255, 0},
    {146, 146, 255, 0}, {182, 146, 255, 0}, {219, 146, 255, 0}, {255, 146, 255, 0},
    {0, 182, 255, 0}, {36, 182, 255, 0}, {73, 182, 255, 0}, {109, 182, 255, 0},
    {146, 182, 255, 0}, {182, 182, 255, 0}, {219, 182, 255, 0}, {255, 182, 255, 0},
    {0, 219, 255, 0}, {36, 219, 255, 0}, {73, 219, 255, 0}, {109, 219, 255, 0},
    {146, 219, 255, 0}, {182, 219, 255, 0}, {219, 219, 255, 0}, {255, 219, 255, 0},
    {0, 255, 255, 0}, {36, 255, 255, 0}, {73, 255, 255, 0}, {109, 255, 255, 0},
    {146, 255, 255, 0}, {182, 255, 255, 0}, {219, 255, 255, 0}, {255, 255, 255, 0},
};

// A grey ramp: the index is the luma value and is repeated for blue, green and red.
const uint8_t zet_palette_y8[256][4] = {
    {0, 0, 0, 0}, {1, 1, 1, 0}, {2, 2, 2, 0}, {3, 3, 3, 0},
    {4, 4, 4, 0}, {5, 5, 5, 0}, {6, 6, 6, 0}, {7, 7, 7, 0},
    {8, 8, 8, 0}, {9, 9, 9, 0}, {10, 10, 10, 0}, {11, 11, 11, 0},
    {12, 12, 12, 0}, {13, 13, 13, 0}, {14, 14, 14, 0}, {15, 15, 15, 0},
    {16, 16, 16, 0}, {17, 17, 17, 0}, {18, 18, 18, 0}, {19, 19, 19, 0},
    {20, 20, 20, 0}, {21, 21, 21, 0}, {22, 22, 22, 0}, {23, 23, 23, 0},
    {24, 24, 24, 0}, {25, 25, 25, 0}, {26, 26, 26, 0}, {27, 27, 27, 0},
    {28, 28, 28, 0}, {29, 29, 29, 0}, {30, 30, 30, 0}, {31, 31, 31, 0},
    {32, 32, 32, 0}, {33, 33, 33, 0}, {34, 34, 34, 0}, {35, 35, 35, 0},
    {36, 36, 36, 0}, {37, 37, 37, 0}, {38, 38, 38, 0}, {39, 39, 39, 0},
    {40, 40, 40, 0}, {41, 41, 41, 0}, {42, 42, 42, 0}, {43, 43, 43, 0},
    {44, 44, 44, 0}, {45, 45, 45, 0}, {46, 46, 46, 0}, {47, 47, 47, 0},
    {48, 48, 48, 0}, {49, 49, 49, 0}, {50, 50, 50, 0}, {51, 51, 51, 0},
    {52, 52, 52, 0}, {53, 53, 53, 0}, {54, 54, 54, 0}, {55, 55, 55, 0},
    {56, 56, 56, 0}, {57, 57, 57, 0}, {58, 58, 58, 0}, {59, 59, 59, 0},
    {60, 60, 60, 0}, {61, 61, 61, 0}, {62, 62, 62, 0}, {63, 63, 63, 0},
    {64, 64, 64, 0}, {65, 65, 65, 0}, {66, 66, 66, 0}, {67, 67, 67, 0},
    {68, 68, 68, 0}, {69, 69, 69, 0}, {70, 70, 70, 0}, {71, 71, 71, 0},
    {72, 72, 72, 0}, {73, 73, 73, 0}, {74, 74, 74, 0}, {75, 75, 75, 0},
    {76, 76, 76, 0}, {77, 77, 77, 0}, {78, 78, 78, 0}, {79, 79, 79, 0},
    {80, 80, 80, 0}, {81, 81, 81, 0}, {82, 82, 82, 0}, {83, 83, 83, 0},
    {84, 84, 84, 0}, {85, 85, 85, 0}, {86, 86, 86, 0}, {87, 87, 87, 0},
    {88, 88, 88, 0}, {89, 89, 89, 0}, {90, 90, 90, 0}, {91, 91, 91, 0},
    {92, 92, 92, 0}, {93, 93, 93, 0}, {94, 94, 94, 0}, {95, 95, 95, 0},
    {96, 96, 96, 0}, {97, 97, 97, 0}, {98, 98, 98, 0}, {99, 99, 99, 0},
    {100, 100, 100, 0}, {101, 101, 101, 0}, {102, 102, 102, 0}, {103, 103, 103, 0},
    {104, 104, 104, 0}, {105, 105, 105, 0}, {106, 106, 106, 0}, {107, 107, 107, 0},
    {108, 108, 108, 0}, {109, 109, 109, 0}, {110, 110, 110, 0}, {111, 111, 111, 0},
    {112, 112, 112, 0}, {113, 113, 113, 0}, {114, 114, 114, 0}, {115, 115, 115, 0},
    {116, 116, 116, 0}, {117, 117, 117, 0}, {118, 118, 118, 0}, {119, 119, 119, 0},
    {120, 120, 120, 0}, {121, 121, 121, 0}, {122, 122, 122, 0}, {123, 123, 123, 0},
    {124, 124, 124, 0}, {125, 125, 125, 0}, {126, 126, 126, 0}, {127, 127, 127, 0},
    {128, 128, 128, 0}, {129, 129, 129, 0}, {130, 130, 130, 0}, {131, 131, 131, 0},
    {132, 132, 132, 0}, {133, 133, 133, 0}, {134, 134, 134, 0}, {135, 135, 135, 0},
    {136, 136, 136, 0}, {137, 137, 137, 0}, {138, 138, 138, 0}, {139, 139, 139, 0},
    {140, 140, 140, 0}, {141, 141, 141, 0}, {142, 142, 142, 0}, {143, 143, 143, 0},
    {144, 144, 144, 0}, {145, 145, 145, 0}, {146, 146, 146, 0}, {147, 147, 147, 0},
    {148, 148, 148, 0}, {149, 149, 149, 0}, {150, 150, 150, 0}, {151, 151, 151, 0},
    {152, 152, 152, 0}, {153, 153, 153, 0}, {154, 154, 154, 0}, {155, 155, 155, 0},
    {156, 156, 156, 0}, {157, 157, 157, 0}, {158, 158, 158, 0}, {159, 159, 159, 0},
    {160, 160, 160, 0}, {161, 161, 161, 0}, {162, 162, 162, 0}, {163, 163, 163, 0},
    {164, 164, 164, 0}, {165, 165, 165, 0}, {166, 166, 166, 0}, {167, 167, 167, 0},
    {168, 168, 168, 0}, {169, 169, 169, 0}, {170, 170, 170, 0}, {171, 171, 171, 0},
    {172, 172, 172, 0}, {173, 173, 173, 0}, {174, 174, 174, 0}, {175, 175, 175, 0},
    {176, 176, 176, 0}, {177, 177, 177, 0}, {178, 178, 178, 0}, {179, 179, 179, 0},
    {180, 180, 180, 0}, {181, 181, 181, 0}, {182, 182, 182, 0}, {183, 183, 183, 0},
    {184, 184, 184, 0}, {185, 185, 185, 0}, {186, 186, 186, 0}, {187, 187, 187, 0},
    {188, 188, 188, 0}, {189, 189, 189, 0}, {190, 190, 190, 0}, {191, 191, 191, 0},
    {192, 192, 192, 0}, {193, 193, 193, 0}, {194, 194, 194, 0}, {195, 195, 195, 0},
    {196, 196, 196, 0}, {197, 197, 197, 0}, {198, 198, 198, 0}, {199, 199, 199, 0},
    {200, 200, 200, 0}, {201, 201, 201, 0}, {202, 202, 202, 0}, {203, 203, 203, 0},
    {204, 204, 204, 0}, {205, 205, 205, 0}, {206, 206, 206, 0}, {207, 207, 207, 0},
    {208, 208, 208, 0}, {209, 209, 209, 0}, {210, 210, 210, 0}, {211, 211, 211, 0},
    {212, 212, 212, 0}, {213, 213, 213, 0}, {214, 214, 214, 0}, {215, 215, 215, 0},
    {216, 216, 216, 0}, {217, 217, 217, 0}, {218, 218, 218, 0}, {219, 219, 219, 0},
    {220, 220, 220, 0}, {221, 221, 221, 0}, {222, 222, 222, 0}, {223, 223, 223, 0},
    {224, 224, 224, 0}, {225, 225, 225, 0}, {226, 226, 226, 0}, {227, 227, 227, 0},
    {228, 228, 228, 0}, {229, 229, 229, 0}, {230, 230, 230, 0}, {231, 231, 231, 0},
    {232, 232, 232, 0}, {233, 233, 233, 0}, {234, 234, 234, 0}, {235, 235, 235, 0},
    {236, 236, 236, 0}, {237, 237, 237, 0}, {238, 238, 238, 0}, {239, 239, 239, 0},
    {240, 240, 240, 0}, {241, 241, 241, 0}, {242, 242, 242, 0}, {243, 243, 243, 0},
    {244, 244, 244, 0}, {245, 245, 245, 0}, {246, 246, 246, 0}, {247, 247, 247, 0},
    {248, 248, 248, 0}, {249, 249, 249, 0}, {250, 250, 250, 0}, {251, 251, 251, 0},
    {252, 252, 252, 0}, {253, 253, 253, 0}, {254, 254, 254, 0}, {255, 255, 255, 0},
};

// Both arrays list the masks in the order red, green, blue, whatever the position in the word.
// Element 0 is thus the red mask in each: the top five bits for RGB16 and the low five for BGR16.
const uint32_t zet_mask_rgb16[3] = {0xF800, 0x07E0, 0x001F};
const uint32_t zet_mask_bgr16[3] = {0x001F, 0x07E0, 0xF800};

// ---------------------------------------------------------------------------
// Converters

void zetcom_convertRGB24toBGR24(uint8_t* dst, const uint8_t* src, int32_t count) {
    // The count is in bytes, and up to two bytes after the last whole pixel stay as they are in
    // the destination. Exchanging the outer bytes is its own inverse, so the same function also
    // turns BGR24 into RGB24.
    if (!dst || count < 3) return;
    if (!src) src = dst;
    const int32_t n = count / 3;
    auto scalar = [&](int32_t i, int32_t end) {
        for (; i < end; ++i) {
            const uint8_t* s = src + 3 * i;
            uint8_t* d = dst + 3 * i;
            // All three bytes are read first, because in place d and s are the same pixel and d[0]
            // = c would otherwise destroy the value meant for d[2].
            uint8_t a = s[0], g = s[1], c = s[2];
            d[0] = c;
            d[1] = g;
            d[2] = a;
        }
    };
    int32_t i = 0;
#if ZETCOM_CPU_X86
    // The vector step needs the bytes to be the same buffer or apart.
    if (UseAvx2() && (src == dst || !Overlap(dst, size_t(n) * 3, src, size_t(n) * 3))) {
        // A 16-byte boundary is enough since Swap24Avx2 stores 16 bytes at a time. As 3 and 16
        // have no common factor, one is reached within 15 pixels.
        i = std::min(n, AlignStart(dst, 24, 16));
        scalar(0, i);
        i = Swap24Avx2(dst, src, i, n);
    }
#endif
    scalar(i, n);
}

// The template arguments 0, 2 name the source offsets of red and blue for RGB24, and 2, 0 in the
// next function for BGR24. The converters down to RGB4 follow the same pattern.
void zetcom_convertRGB24toRGB16(uint8_t* dst, const uint8_t* src, int32_t count) {
    Narrowing<Narrow::RGB16, 0, 2>(dst, src, count);
}
void zetcom_convertBGR24toRGB16(uint8_t* dst, const uint8_t* src, int32_t count) {
    Narrowing<Narrow::RGB16, 2, 0>(dst, src, count);
}
void zetcom_convertRGB24toBGR16(uint8_t* dst, const uint8_t* src, int32_t count) {
    Narrowing<Narrow::BGR16, 0, 2>(dst, src, count);
}
void zetcom_convertBGR24toBGR16(uint8_t* dst, const uint8_t* src, int32_t count) {
    Narrowing<Narrow::BGR16, 2, 0>(dst, src, count);
}
void zetcom_convertRGB24toRGB8(uint8_t* dst, const uint8_t* src, int32_t count) {
    Narrowing<Narrow::RGB8, 0, 2>(dst, src, count);
}
void zetcom_convertBGR24toRGB8(uint8_t* dst, const uint8_t* src, int32_t count) {
    Narrowing<Narrow::RGB8, 2, 0>(dst, src, count);
}
void zetcom_convertRGB24toRGB4(uint8_t* dst, const uint8_t* src, int32_t count) {
    Narrowing<Narrow::RGB4, 0, 2>(dst, src, count);
}
void zetcom_convertBGR24toRGB4(uint8_t* dst, const uint8_t* src, int32_t count) {
    Narrowing<Narrow::RGB4, 2, 0>(dst, src, count);
}

// The words byte by byte, low byte first: the memory order of the plain
// converters on this little-endian host.
static_assert(TOBRA_HOST_ORDER == TOBRA_LITTLE_ENDIAN);
// Can share the instantiation of the plain converter only because of the assertion above: Narrow24
// copies the word in host order, which puts the low byte first on a little-endian host.
void zetcom_convertRGB24toRGB16LE(uint8_t* dst, const uint8_t* src, int32_t count) {
    Narrowing<Narrow::RGB16, 0, 2>(dst, src, count);
}
void zetcom_convertRGB24toBGR16LE(uint8_t* dst, const uint8_t* src, int32_t count) {
    Narrowing<Narrow::BGR16, 0, 2>(dst, src, count);
}

// For the two widening converters the count is the size of the 24-bit source, and the destination
// needs a third more. For the two narrowing ones below it is the size of the 32-bit source.
void zetcom_convertRGB24toARGB32(uint8_t* dst, const uint8_t* src, int32_t count) { To32<0, 2>(dst, src, count); }
void zetcom_convertBGR24toARGB32(uint8_t* dst, const uint8_t* src, int32_t count) { To32<2, 0>(dst, src, count); }
void zetcom_convertARGB32toRGB24(uint8_t* dst, const uint8_t* src, int32_t count) { From32<0, 2>(dst, src, count); }
void zetcom_convertARGB32toBGR24(uint8_t* dst, const uint8_t* src, int32_t count) { From32<2, 0>(dst, src, count); }

// The pixels stay unchanged; what changes is the row length, from tightly packed rows to rows
// padded to a multiple of four bytes. The padding bytes are not written and keep their old
// content.
void zetcom_convertBGR24toBGR24(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height) {
    if (!dst || !src || width <= 0 || height <= 0) return;
    const size_t row = size_t(width) * 3;
    // Three times the width is a multiple of four exactly when the width is, so these rows need no
    // padding and the frame can be moved as one block.
    if (width % 4 == 0) {
        std::memmove(dst, src, row * size_t(height));
        return;
    }
    // Rounds up to the next multiple of four: a width of 5 has 15-byte rows and a 16-byte stride.
    // With two rows in a shared buffer, row 1 moves from offset 15 to 16 first, then row 0 stays
    // where it is. Source and target of a row can overlap, hence memmove.
    const size_t stride = (row + 3) & ~size_t(3);
    // Padded rows are longer than the source rows: copy from the last row up
    // so that a shared buffer is not overwritten before it is read.
    for (int32_t y = height - 1; y >= 0; --y) std::memmove(dst + stride * size_t(y), src + row * size_t(y), row);
}

// ---------------------------------------------------------------------------
// Fills

void zetcom_fill16(uint8_t* buffer, int32_t count, uint8_t low, uint8_t high) {
    // The count is in bytes, as in the other fills, and not in pixels.
    if (!buffer || count <= 0) return;
    // With equal bytes the pattern has no phase, so memset covers all count bytes, an odd last one
    // included.
    if (low == high) {
        std::memset(buffer, low, size_t(count));
        return;
    }
    // Two pixels in one word, laid out so that memory reads low, high, low, high on a
    // little-endian host.
    const uint32_t word = uint32_t(low) | uint32_t(high) << 8 | uint32_t(low) << 16 | uint32_t(high) << 24;
    const int32_t words = count / 4;
    for (int32_t i = 0; i < words; ++i) std::memcpy(buffer + 4 * i, &word, 4);
    // Two or three bytes left have room for one more pixel; a single odd byte stays untouched.
    // With a count of 7, one word fills bytes 0-3, these lines fill 4 and 5, and byte 6 keeps its
    // value.
    if (count % 4 >= 2) {
        buffer[4 * words] = low;
        buffer[4 * words + 1] = high;
    }
}

void zetcom_fillRGB16(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue) {
    uint16_t v = zetcom_pack_rgb16(red, green, blue);
    // The casts split the packed word so that the low byte comes first in memory. Pure red is
    // 0xF800 in this layout, passed as low 0x00 and high 0xF8.
    zetcom_fill16(buffer, count, uint8_t(v), uint8_t(v >> 8));
}

void zetcom_fillBGR16(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue) {
    uint16_t v = zetcom_pack_bgr16(red, green, blue);
    // Red sits in the low five bits here, so pure red is 0x001F and goes out as low 0x1F, high
    // 0x00.
    zetcom_fill16(buffer, count, uint8_t(v), uint8_t(v >> 8));
}

namespace {

// Pixels (c0, c1, c2) in a 12-byte pattern of four, written count / 12 times;
// the remainder is taken from the start of the pattern.
void Fill24(uint8_t* buffer, int32_t count, uint8_t c0, uint8_t c1, uint8_t c2) {
    if (!buffer || count <= 0) return;
    // Greys, black and white included, have three equal bytes and need no pattern.
    if (c0 == c1 && c1 == c2) {
        std::memset(buffer, c0, size_t(count));
        return;
    }
    // Twelve bytes is the shortest length that holds whole pixels and whole 32-bit words at once.
    const uint8_t pattern[12] = {c0, c1, c2, c0, c1, c2, c0, c1, c2, c0, c1, c2};
    const int32_t groups = count / 12;
    for (int32_t i = 0; i < groups; ++i) std::memcpy(buffer + 12 * i, pattern, 12);
    // Each group ends on a pixel boundary, so the tail starts again at c0. A count of 20 gives one
    // group and 8 more bytes, two whole pixels and the first two bytes of a third.
    std::memcpy(buffer + 12 * groups, pattern, size_t(count % 12));
}

}  // namespace

void zetcom_fillRGB24(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue) {
    Fill24(buffer, count, red, green, blue);
}

void zetcom_fillBGR24(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue) {
    // The colours are passed in memory order, so blue becomes the first byte of each pixel.
    Fill24(buffer, count, blue, green, red);
}

void zetcom_fillARGB32(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue) {
    if (!buffer || count <= 0) return;
    // Alpha is fixed at 255, so white is the one colour whose four bytes are equal and memset can
    // do it. Its length is rounded down to whole pixels, which leaves the same trailing bytes
    // untouched as the loop below does.
    if (red == 255 && green == 255 && blue == 255) {
        std::memset(buffer, 255, size_t(count / 4) * 4);
        return;
    }
    // Built for a little-endian host: the lowest byte, alpha, is stored first, then red, green and
    // blue, which is the ARGB32 byte order.
    const uint32_t word = 255u | uint32_t(red) << 8 | uint32_t(green) << 16 | uint32_t(blue) << 24;
    const int32_t n = count / 4;
    for (int32_t i = 0; i < n; ++i) std::memcpy(buffer + 4 * i, &word, 4);
}
