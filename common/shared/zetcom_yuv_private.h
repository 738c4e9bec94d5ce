// Internals shared by the YUV converter sources: the colour arithmetic of one
// pixel in both directions, and the 4:2:0 plane layout of a frame sized by the
// bits-per-pixel rule. Not for use outside common/shared.
#pragma once

#include "common/shared/zetcom_cpu.h"
#include "common/shared/zetcom_yuv.h"

#include <algorithm>

namespace zetcom_yuv {

// Vector forms: AVX2, and AVX-512 (BW and VBMI) for the 24-bit outputs of
// YUV to RGB, at the level in effect (zetcom_cpu); the kernel build and other
// processors use the scalar forms only.
inline zetcom_cpu_level vectorLevel() { return zetcom_cpu_vector_level(); }
inline bool vectorEnabled() { return vectorLevel() >= ZETCOM_CPU_AVX2; }

// RGB to studio-range YUV (BT.601) with the fixed coefficients; the results
// stay within 16..235 (Y) and 18..240 (U, V).
inline uint8_t lumaOf(int r, int g, int b) { return uint8_t((66 * r + 129 * g + 25 * b + 4224) >> 8); }
inline uint8_t blueDiffOf(int r, int g, int b) { return uint8_t((-37 * r - 73 * g + 112 * b + 32896) >> 8); }
inline uint8_t redDiffOf(int r, int g, int b) { return uint8_t((112 * r - 93 * g - 17 * b + 32896) >> 8); }

struct Rgb {
    uint8_t r, g, b;
};

// One pixel through the packed tables: luma y, chroma table entries tu =
// YUV_U[u] and tv = YUV_V[v].
inline Rgb pixelOf(const uint32_t* ty, const uint32_t* tableU, const uint32_t* tableV, const uint8_t* clip,
                   uint8_t y, uint8_t u, uint8_t v)
{
    const uint32_t yy = ty[y], uu = tableU[u], vv = tableV[v];
    Rgb c;
    c.b = clip[((yy + uu) >> 16) - 0x3F00];
    c.r = clip[((yy + vv) >> 16) - 0x3F00];
    c.g = clip[((yy + uu + vv) & 0xFFFF) - 0x3F00];
    return c;
}

inline Rgb pixelOf(uint8_t y, uint8_t u, uint8_t v) { return pixelOf(YUV_Y, YUV_U, YUV_V, YUV_clip, y, u, v); }

// Chroma of a missing sample (outside the frame's bytes): neutral grey.
inline constexpr uint8_t kNeutralChroma = 128;

// Where the chroma samples of a 4:2:0 frame lie. Chroma sample (row, col)
// of a plane is at p[row * stride + col * step]; only the first avail bytes
// from p belong to the frame, the rest are neither read (neutral chroma
// instead) nor written. For even sizes every sample is inside the frame.
struct ChromaPlane {
    uint8_t* p;
    int64_t avail;
    int64_t stride;
    int64_t step;

    int64_t index(int64_t row, int64_t col) const { return row * stride + col * step; }
    bool has(int64_t i) const { return i < avail; }
    uint8_t read(int64_t row, int64_t col) const
    {
        const int64_t i = index(row, col);
        return has(i) ? p[i] : kNeutralChroma;
    }
    void write(int64_t row, int64_t col, uint8_t value) const
    {
        const int64_t i = index(row, col);
        if (has(i)) p[i] = value;
    }
};

enum class Layout420 { YV12, I420, NV12 };

struct Planes420 {
    uint8_t* y;
    ChromaPlane u, v;
    bool complete; // every chroma sample lies inside the frame
};

// Byte count of a 4:2:0 frame by the bits-per-pixel rule (12 bits a pixel).
inline int64_t frameBytes420(int32_t width, int32_t height) { return int64_t(width) * height * 12 / 8; }

// The plane layout of a width x height frame at base: the luma plane, then
// for YV12 and I420 two planes of ((width + 1) >> 1) x ((height + 1) >> 1)
// bytes (V first for YV12, U first for I420), for NV12 one plane of U, V
// pairs with rows of 2 x ((width + 1) >> 1) bytes. With odd sizes these
// planes outgrow the frame's byte count; their tails are cut off.
inline Planes420 planes420(const uint8_t* base, int32_t width, int32_t height, Layout420 layout)
{
    uint8_t* b = const_cast<uint8_t*>(base);
    const int64_t lumaBytes = int64_t(width) * height;
    const int64_t total = frameBytes420(width, height);
    const int64_t cw = (int64_t(width) + 1) >> 1, ch = (int64_t(height) + 1) >> 1;
    const auto availFrom = [&](int64_t offset, int64_t size) {
        return std::clamp<int64_t>(total - offset, 0, size);
    };
    Planes420 pl{};
    pl.y = b;
    if (layout == Layout420::NV12) {
        const int64_t size = 2 * cw * ch;
        pl.u = {b + lumaBytes, availFrom(lumaBytes, size), 2 * cw, 2};
        pl.v = {b + lumaBytes + 1, availFrom(lumaBytes + 1, size - 1), 2 * cw, 2};
        pl.complete = lumaBytes + size <= total;
    } else {
        const int64_t size = cw * ch;
        ChromaPlane second{b + lumaBytes, availFrom(lumaBytes, size), cw, 1};
        ChromaPlane third{b + lumaBytes + size, availFrom(lumaBytes + size, size), cw, 1};
        pl.u = layout == Layout420::I420 ? second : third;
        pl.v = layout == Layout420::I420 ? third : second;
        pl.complete = lumaBytes + 2 * size <= total;
    }
    return pl;
}

} // namespace zetcom_yuv
