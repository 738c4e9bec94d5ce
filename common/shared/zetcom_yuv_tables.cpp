// The 64K lookup tables Y, U and V that turn a BGR16 word into studio-range
// YUV. Each entry is the truncated double-precision value of the expression as
// written, evaluated left to right: this file is compiled with
// -ffp-contract=off so no multiply-add is fused, and the tables are built at
// compile time, so they are the same on every processor and in every build.
#include "common/shared/zetcom_yuv.h"

#include <array>

namespace {

struct Bgr16Widened {
    int r, g, b;
};

// The BGR16 word's channels widened to 8 bits by repeating their top bits.
constexpr Bgr16Widened widen(unsigned p)
{
    const int r = int(p & 31), g = int((p >> 5) & 63), b = int(p >> 11);
    return {(r << 3) | (r >> 2), (g << 2) | (g >> 4), (b << 3) | (b >> 2)};
}

constexpr uint8_t lumaOf(unsigned p)
{
    const Bgr16Widened c = widen(p);
    return uint8_t(int(0.257 * c.r + 0.504 * c.g + 0.098 * c.b + 16));
}

constexpr uint8_t blueDiffOf(unsigned p)
{
    const Bgr16Widened c = widen(p);
    return uint8_t(int(-0.148 * c.r - 0.291 * c.g + 0.439 * c.b + 128));
}

constexpr uint8_t redDiffOf(unsigned p)
{
    const Bgr16Widened c = widen(p);
    return uint8_t(int(0.439 * c.r - 0.368 * c.g - 0.071 * c.b + 128));
}

template <uint8_t (*Channel)(unsigned)>
constexpr std::array<uint8_t, 65536> makeTable()
{
    std::array<uint8_t, 65536> t{};
    for (unsigned p = 0; p < 65536; ++p) t[p] = Channel(p);
    return t;
}

} // namespace

constinit const std::array<uint8_t, 65536> Y = makeTable<lumaOf>();
constinit const std::array<uint8_t, 65536> U = makeTable<blueDiffOf>();
constinit const std::array<uint8_t, 65536> V = makeTable<redDiffOf>();
