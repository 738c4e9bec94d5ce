// YUV converters: the tables, the colour arithmetic of both directions, the
// plane layouts, the in-place and flipping forms, odd sizes (every buffer is
// exactly as large as the bits-per-pixel rule makes it, so the sanitizers see
// any stray access), the vector forms against the scalar forms, the fills and
// the display line converters.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common/shared/tests/test_util.h"
#include "common/shared/zetcom_convert.h"
#include "common/shared/zetcom_format.h"
#include "common/shared/zetcom_rgb.h"
#include "common/shared/zetcom_yuv.h"
#include "common/shared/zetcom_yuv_private.h"
#include "tobra/tests/test_names.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The generator is seeded from the argument and std::mt19937 is fully specified by the standard,
// so a given seed yields the same bytes with any standard library. Each byte is the low eight bits
// of one 32-bit draw.
Bytes randomBytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    Bytes v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// zlib takes the length as uInt, so the size is narrowed here. The largest table passed in this
// file is 65536 bytes.
uint32_t crcOf(const void* p, size_t n) { return uint32_t(crc32(0, static_cast<const Bytef*>(p), uInt(n))); }

// Lays the words out low byte first before the checksum, so the result does not depend on the byte
// order of the host. A table of 256 words becomes 1024 bytes.
uint32_t crcOfWords(const uint32_t* w, size_t n)
{
    Bytes b;
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < 4; ++k) b.push_back(uint8_t(w[i] >> (8 * k)));
    return crcOf(b.data(), b.size());
}

// Multiplies in 64 bits and divides last, so a fraction of a byte is dropped. A 3 x 1 picture at
// 12 bits per pixel is 36 bits and gives 4 bytes, which leaves no room for a full set of chroma
// samples. The odd-size tests rely on this truncation.
int64_t frameBytes(uint32_t id, int32_t w, int32_t h) { return int64_t(w) * h * zetcom_format_bpp(id) / 8; }

using VectorLimit = zetcom_test::CpuLimit;
using ScalarOnly = zetcom_test::CpuLimit;
using zetcom_test::VectorLevels;

// Plain ints, so the samples compare directly with literal expectations without casts.
struct Yuv {
    int y, u, v;
};

// Y, U, V of one colour through the packed converter (a pair of equal pixels).
Yuv yuvOf(uint8_t r, uint8_t g, uint8_t b)
{
    // The packed converter works on whole pairs, so the colour is given twice. The chroma of the
    // pair is then the chroma of that colour, whichever pixel it is sampled from.
    const uint8_t rgb[6] = {r, g, b, r, g, b};
    uint8_t out[4] = {};
    zetcom_convertRGB24toYUY2(out, rgb, 6);
    // Equal pixels must give equal luma in both slots of the group. This runs for every colour
    // that goes through the helper.
    EXPECT_EQ(out[0], out[2]);
    // The YUY2 group is Y0, U, Y1, V, hence the indexes 0, 1 and 3.
    return {out[0], out[1], out[3]};
}

// The defaulted comparison lets EXPECT_EQ take whole pixels, so a mismatch in one channel fails
// the pixel.
struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

// One YUY2 pair (y, u, y, v) to BGR24; returns the first pixel.
Rgb rgbOf(uint8_t y, uint8_t u, uint8_t v)
{
    // The same luma goes into both slots, so the first decoded pixel stands for the pair.
    const uint8_t in[4] = {y, u, y, v};
    uint8_t out[6] = {};
    zetcom_convertYUY2toBGR24(out, in, 4);
    // The converter writes blue first. Reading indexes 2, 1, 0 puts the channels into r, g, b
    // order.
    return {out[2], out[1], out[0]};
}

// Exact rounding of c / 1000 x x, halves upward.
int roundThousandths(int c, int x)
{
    // Adding half of 1000 turns the floor division of the next step into rounding with halves
    // going up. The product is taken in 64 bits.
    const int64_t n = int64_t(c) * x + 500;
    // C++ division truncates toward zero, so a negative numerator is negated and rounded up to get
    // a true floor. For c = -391 and x = 4, n is -1564 + 500 = -1064, and -((1064 + 999) / 1000)
    // is -2, the rounding of -1.564. Plain division would give -1.
    return int(n >= 0 ? n / 1000 : -((-n + 999) / 1000));
}

} // namespace

// ---------------------------------------------------------------------------
// Tables.

TEST(YuvTables, ChecksumsOfEveryTableArePinned)
{
    // A changed checksum says that a table differs but not where. The tests below recompute the
    // entries by rule and point at the index.
    EXPECT_EQ(crcOfWords(YUV_Y, 256), 0x2af2b50au);
    EXPECT_EQ(crcOfWords(YUV_U, 256), 0x36737ce0u);
    EXPECT_EQ(crcOfWords(YUV_V, 256), 0x4c76f737u);
    // The clip table has 768 one-byte entries, and the three tables after it have one byte for
    // each 16-bit pixel value.
    EXPECT_EQ(crcOf(YUV_clip, 768), 0x8cc69049u);
    EXPECT_EQ(crcOf(Y.data(), 65536), 0x563fbdfau);
    EXPECT_EQ(crcOf(U.data(), 65536), 0xbcc66f8bu);
    EXPECT_EQ(crcOf(V.data(), 65536), 0xfd2b6b2au);
}

// Index 8857 splits into red 25, green 20 and blue 4 with red in the low bits. Widened to eight
// bits these are 206, 81 and 33. An exact evaluation, or one that adds the terms in another order,
// may give 113 and fail here.
TEST(YuvTables, Bgr16LumaIsTruncatedLeftToRightDouble)
{
    // 0.257 x 206 + 0.504 x 81 + 0.098 x 33 + 16 is 113 exactly, but the
    // double sum evaluated left to right lands just below.
    EXPECT_EQ(Y[8857], 112);
}

// Recomputes all 65536 entries of the three tables in integer thousandths, which carry no rounding
// error. Any disagreement therefore comes from the floating-point sums behind the tables.
TEST(YuvTables, Bgr16TablesDifferFromExactArithmeticOnlyJustBelowIntegers)
{
    int differ = 0;
    for (int p = 0; p < 65536; ++p) {
        // BGR16 holds red in the low five bits, green in the middle six and blue in the top five.
        const int r5 = p & 31, g6 = (p >> 5) & 63, b5 = p >> 11;
        // Copying the top bits into the freed low bits maps the full scale onto 0 to 255. Red 31
        // becomes 248 | 7 = 255 and green 63 becomes 252 | 3 = 255, where a plain shift would stop
        // at 248 and 252.
        const int r = (r5 << 3) | (r5 >> 2), g = (g6 << 2) | (g6 >> 4), b = (b5 << 3) | (b5 >> 2);
        // Exact values in thousandths, all positive.
        const int ey = 257 * r + 504 * g + 98 * b + 16000;
        // The offset keeps chroma positive. The lowest value is 128000 - 439 x 255 = 16055 and the
        // highest 128000 + 439 x 255 = 239945. Division and remainder below thus act as a floor,
        // and the table range is 16 to 239.
        const int eu = -148 * r - 291 * g + 439 * b + 128000;
        const int ev = 439 * r - 368 * g - 71 * b + 128000;
        const int exact[3] = {ey, eu, ev};
        const uint8_t table[3] = {Y[p], U[p], V[p]};
        for (int k = 0; k < 3; ++k) {
            ASSERT_GE(table[k], 16);
            ASSERT_LE(table[k], 239);
            if (table[k] != exact[k] / 1000) {
                ++differ;
                // A remainder of zero means that the exact result is a whole number. Only there
                // can a tiny shortfall of the double sum drop the truncated value by one.
                EXPECT_EQ(exact[k] % 1000, 0) << "entry " << p;
                EXPECT_EQ(table[k], exact[k] / 1000 - 1) << "entry " << p;
            }
        }
    }
    // Pins how many entries fall short over the three tables. A changed order of evaluation could
    // move other sums below their integers and still pass the two checks above. Luma entry 8857 is
    // one of the five.
    EXPECT_EQ(differ, 5);
}

// Rebuilds the decoding tables from their coefficients in thousandths. Each word carries two sums
// side by side, one in the upper and one in the lower 16 bits.
TEST(YuvTables, PackedTablesFollowTheirRules)
{
    for (int i = 0; i < 256; ++i) {
        // Luma is clamped to 16..235 before scaling, so entries 0 to 16 are equal and so are
        // entries 235 to 255.
        const int l = roundThousandths(1164, std::clamp(i, 16, 235) - 16);
        // Chroma is clamped at 239 and not at 240, so the distance from neutral runs from -112 to
        // 111.
        const int d = std::clamp(i, 16, 239) - 128;
        // The biases 0x2000 and 0x1000 keep both halves positive, so a negative term cannot borrow
        // from the neighbouring half. The lowest blue term is 2.018 x -112, about -226, and leaves
        // 8192 - 226 = 7966. The lower half of the U and V words holds their shares of green.
        EXPECT_EQ(YUV_Y[i], uint32_t(((0x2000 + l) << 16) | (0x2000 + l))) << i;
        EXPECT_EQ(YUV_U[i], uint32_t(((0x2000 + roundThousandths(2018, d)) << 16) | (0x1000 + roundThousandths(-391, d))))
            << i;
        EXPECT_EQ(YUV_V[i], uint32_t(((0x2000 + roundThousandths(1596, d)) << 16) | (0x1000 + roundThousandths(-813, d))))
            << i;
    }
    // The index is the value plus 256, so the table clamps -256 to 511 without a branch. Entry 255
    // stands for -1 and gives 0. Entry 600 stands for 344 and gives 255.
    for (int i = 0; i < 768; ++i) EXPECT_EQ(YUV_clip[i], std::clamp(i - 256, 0, 255));
    // The one exact half: y = 141 gives 1.164 x 125 = 145.5, rounded up.
    EXPECT_EQ(YUV_Y[141] & 0xFFFF, 0x2000u + 146);
}

// ---------------------------------------------------------------------------
// RGB to YUV.

struct ColourCase {
    // The name becomes the suffix of the test name, so it must be unique and made of letters,
    // digits or underscores.
    const char* name;
    uint8_t r, g, b;
    int y, u, v;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name in place of the
// raw bytes of the struct.
void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

class RgbToYuvColour : public testing::TestWithParam<ColourCase> {};

// Goes through the pair converter by way of yuvOf, so the equality of the two luma slots is
// checked along with the colour.
TEST_P(RgbToYuvColour, GivesStudioRangeValues)
{
    const ColourCase& c = GetParam();
    const Yuv got = yuvOf(c.r, c.g, c.b);
    EXPECT_EQ(got.y, c.y);
    EXPECT_EQ(got.u, c.u);
    EXPECT_EQ(got.v, c.v);
}

// Red reaches V = 240, one above the 239 at which the BGR16 tables end and at which the decoding
// tables clamp. White gives chroma 130 because grey does not stay at 128 here, as the next test
// spells out.
INSTANTIATE_TEST_SUITE_P(Colours, RgbToYuvColour,
                         testing::Values(ColourCase{"Black", 0, 0, 0, 16, 128, 128},
                                         ColourCase{"White", 255, 255, 255, 235, 130, 130},
                                         ColourCase{"Grey128", 128, 128, 128, 126, 129, 129},
                                         ColourCase{"Red", 255, 0, 0, 82, 91, 240}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs through all 256 greys and expects the two chroma channels to move together.
TEST(RgbToYuv, GreyChromaStepsAt64And192)
{
    for (int g = 0; g < 256; ++g) {
        const Yuv c = yuvOf(uint8_t(g), uint8_t(g), uint8_t(g));
        // The steps fit chroma that starts at 128.5 and rises by 2/256 for each grey level, then
        // is truncated. Level 63 gives 128.99 and so 128, level 64 gives 129.0, level 192 gives
        // 130.0 and level 255 gives 130.49.
        const int want = g < 64 ? 128 : (g < 192 ? 129 : 130);
        EXPECT_EQ(c.u, want) << g;
        EXPECT_EQ(c.v, want) << g;
    }
}

// Every source layout and every output of the RGB to YUV family agrees with
// the per-pixel formulas.
TEST(RgbToYuv, EverySourceLayoutGivesTheSameBytes)
{
    // An even width and height keep each pair and each 2 x 2 block whole. With n = 24 the packed
    // output is 48 bytes and the 4:2:0 output 36.
    const int32_t w = 6, h = 4, n = w * h;
    const Bytes rgb = randomBytes(3 * n, 7);
    // These hold the same picture as rgb with the channels in another order, so one expected
    // buffer serves all three sources.
    Bytes bgr(3 * n), argb(4 * n);
    for (int i = 0; i < n; ++i) {
        bgr[3 * i] = rgb[3 * i + 2], bgr[3 * i + 1] = rgb[3 * i + 1], bgr[3 * i + 2] = rgb[3 * i];
        // The alpha byte is set to a value other than 0 or 255. The expected bytes ignore it, so a
        // converter that mixes it into a channel fails.
        argb[4 * i] = 0x5A, argb[4 * i + 1] = rgb[3 * i], argb[4 * i + 2] = rgb[3 * i + 1], argb[4 * i + 3] = rgb[3 * i + 2];
    }
    // The expectations come from the per-pixel functions of the private header and not from
    // another frame converter. That makes a shared layout mistake between converters visible.
    auto lumaAt = [&](int i) { return zetcom_yuv::lumaOf(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]); };
    auto uAt = [&](int i) { return zetcom_yuv::blueDiffOf(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]); };
    auto vAt = [&](int i) { return zetcom_yuv::redDiffOf(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]); };

    Bytes yuy2(2 * n);
    for (int i = 0; i < n; i += 2) {
        // Each pixel keeps its own luma, but U and V come from the first pixel of the pair, i, and
        // are not averaged with i + 1.
        yuy2[2 * i] = lumaAt(i), yuy2[2 * i + 1] = uAt(i), yuy2[2 * i + 2] = lumaAt(i + 1), yuy2[2 * i + 3] = vAt(i);
    }
    Bytes uyvy(2 * n);
    // The 2VUY expectation is the byte-swapped YUY2 one. It rests on the swap converter, whose
    // byte order is checked separately in the YuvSwap test.
    zetcom_convertYUY2to2VUY(uyvy.data(), yuy2.data(), 2 * n);

    // The last argument of these converters is the size of the source in bytes, so it is 3n or 4n
    // depending on the layout, while the output is 2n in each case.
    const std::vector<std::pair<std::function<void(uint8_t*)>, const Bytes*>> packed = {
        {[&](uint8_t* d) { zetcom_convertRGB24toYUY2(d, rgb.data(), 3 * n); }, &yuy2},
        {[&](uint8_t* d) { zetcom_convertBGR24toYUY2(d, bgr.data(), 3 * n); }, &yuy2},
        {[&](uint8_t* d) { zetcom_convertARGB32toYUY2(d, argb.data(), 4 * n); }, &yuy2},
        {[&](uint8_t* d) { zetcom_convertRGB24to2VUY(d, rgb.data(), 3 * n); }, &uyvy},
        {[&](uint8_t* d) { zetcom_convertBGR24to2VUY(d, bgr.data(), 3 * n); }, &uyvy},
        {[&](uint8_t* d) { zetcom_convertARGB32to2VUY(d, argb.data(), 4 * n); }, &uyvy},
    };
    for (size_t k = 0; k < packed.size(); ++k) {
        // The pre-fill makes a byte left unwritten differ from the expectation, unless the
        // expected byte happens to be 0xEE as well.
        Bytes out(2 * n, 0xEE);
        packed[k].first(out.data());
        EXPECT_EQ(out, *packed[k].second) << "converter " << k;
    }

    // 4:2:0: luma everywhere, chroma of each block's top-left pixel.
    Bytes i420(n * 3 / 2);
    for (int i = 0; i < n; ++i) i420[i] = lumaAt(i);
    for (int r = 0; r < h / 2; ++r)
        for (int c = 0; c < w / 2; ++c) {
            // Index of the top-left pixel of the block. Block row 1, column 2 of the 6-wide
            // picture gives 2 x 6 + 4 = 16.
            const int tl = 2 * r * w + 2 * c;
            // U starts at n = 24 and V at n + n / 4 = 30, with w / 2 = 3 samples a row. The block
            // of the last example lands at 29 and 35.
            i420[n + r * (w / 2) + c] = uAt(tl);
            i420[n + n / 4 + r * (w / 2) + c] = vAt(tl);
        }
    Bytes yv12 = i420, nv12 = i420;
    // YV12 is I420 with the chroma planes exchanged. Both copies read from i420, so the first does
    // not overwrite what the second needs.
    std::copy(i420.begin() + n + n / 4, i420.end(), yv12.begin() + n);
    std::copy(i420.begin() + n, i420.begin() + n + n / 4, yv12.begin() + n + n / 4);
    // NV12 keeps the luma plane and interleaves the chroma with U first, sample i at n + 2i and n
    // + 2i + 1.
    for (int i = 0; i < n / 4; ++i) nv12[n + 2 * i] = i420[n + i], nv12[n + 2 * i + 1] = i420[n + n / 4 + i];

    using Planar = void (*)(uint8_t*, const uint8_t*, int32_t, int32_t);
    const std::vector<std::tuple<Planar, const Bytes*, const Bytes*>> planar = {
        {zetcom_convertRGB24toI420, &rgb, &i420}, {zetcom_convertBGR24toI420, &bgr, &i420},
        {zetcom_convertRGB24toYV12, &rgb, &yv12}, {zetcom_convertBGR24toYV12, &bgr, &yv12},
        {zetcom_convertRGB24toNV12, &rgb, &nv12}, {zetcom_convertBGR24toNV12, &bgr, &nv12},
    };
    // The failure message gives the index in the list above, since the function pointers carry no
    // name.
    for (size_t k = 0; k < planar.size(); ++k) {
        Bytes out(n * 3 / 2, 0xEE);
        std::get<0>(planar[k])(out.data(), std::get<1>(planar[k])->data(), w, h);
        EXPECT_EQ(out, *std::get<2>(planar[k])) << "planar converter " << k;
    }
}

// A bottom-up source read by a flipping form must give the same frame as the top-down source read
// by the plain form. The chroma must also come from the upper row of the picture in each block,
// which is the later row in memory.
TEST(RgbToYuv, FlippedFormsReadABottomUpSource)
{
    const int32_t w = 4, h = 6;
    const Bytes rgb = randomBytes(3 * w * h, 11);
    Bytes upside(rgb.size());
    // Row r goes to row h - 1 - r. With h = 6 the first picture row lies at memory row 5, and the
    // flipped converter has to start there.
    for (int r = 0; r < h; ++r) std::copy_n(rgb.begin() + 3 * w * r, 3 * w, upside.begin() + 3 * w * (h - 1 - r));
    using Planar = void (*)(uint8_t*, const uint8_t*, int32_t, int32_t);
    const std::vector<std::pair<Planar, Planar>> pairs = {
        {zetcom_convertRGB24toYV12, zetcom_flipRGB24toYV12}, {zetcom_convertBGR24toYV12, zetcom_flipBGR24toYV12},
        {zetcom_convertRGB24toI420, zetcom_flipRGB24toI420}, {zetcom_convertBGR24toI420, zetcom_flipBGR24toI420},
        {zetcom_convertRGB24toNV12, zetcom_flipRGB24toNV12}, {zetcom_convertBGR24toNV12, zetcom_flipBGR24toNV12},
    };
    for (const auto& [plain, flipped] : pairs) {
        Bytes a(w * h * 3 / 2), b(w * h * 3 / 2);
        plain(a.data(), rgb.data(), w, h);
        flipped(b.data(), upside.data(), w, h);
        EXPECT_EQ(a, b);
    }
}

TEST(RgbToYuv, TrailingOddPixelAndEmptySizesWriteNothing)
{
    const uint8_t rgb[9] = {255, 0, 0, 0, 255, 0, 0, 0, 255};
    uint8_t out[6];
    memset(out, 0xEE, sizeof out);
    // Nine bytes are one whole pair and a third pixel. The pair fills bytes 0 to 3 and the lone
    // pixel yields no output.
    zetcom_convertRGB24toYUY2(out, rgb, 9);
    EXPECT_EQ(out[4], 0xEE);
    EXPECT_EQ(out[5], 0xEE);
    memset(out, 0xEE, sizeof out);
    // The four calls that follow share one untouched buffer: no rows, no columns, fewer than the
    // six bytes of a pair, and a null source. A null source does not mean in-place work for this
    // converter, unlike in the YUY2 to RGB16 family.
    zetcom_convertRGB24toI420(out, rgb, 3, 0);
    zetcom_convertRGB24toI420(out, rgb, 0, 3);
    zetcom_convertRGB24toYUY2(out, rgb, 5);
    zetcom_convertRGB24toYUY2(out, nullptr, 6);
    EXPECT_TRUE(std::all_of(out, out + 6, [](uint8_t b) { return b == 0xEE; }));
}

TEST(RgbToYuv, Bgr16UsesTheLookupTables)
{
    const Bytes src = randomBytes(64, 3);
    Bytes out(64, 0xEE);
    zetcom_convertBGR16toYUY2(out.data(), src.data(), 64);
    for (int i = 0; i < 64; i += 4) {
        // The 16-bit pixels are put together low byte first, so the expectation is the same on any
        // host.
        const unsigned p0 = src[i] | (src[i + 1] << 8), p1 = src[i + 2] | (src[i + 3] << 8);
        EXPECT_EQ(out[i], Y[p0]);
        EXPECT_EQ(out[i + 1], U[p0]);
        EXPECT_EQ(out[i + 2], Y[p1]);
        // V is looked up with the first pixel, like U above. The second pixel adds nothing but its
        // luma.
        EXPECT_EQ(out[i + 3], V[p0]);
    }
    // Counts that are not a multiple of 4 are refused.
    Bytes untouched(64, 0xEE);
    // The 62 bytes hold fifteen whole pairs, yet none of them is converted. The count is not
    // rounded down here as it is in the YUY2 to 2VUY swap.
    zetcom_convertBGR16toYUY2(untouched.data(), src.data(), 62);
    EXPECT_EQ(untouched, Bytes(64, 0xEE));
}

// ---------------------------------------------------------------------------
// YUV to RGB.

TEST(YuvToRgb, StudioBlackAndWhite)
{
    EXPECT_EQ(rgbOf(16, 128, 128), (Rgb{0, 0, 0}));
    // The full studio range has to reach full white: 1.164 x (235 - 16) = 254.916, which rounds to
    // 255.
    EXPECT_EQ(rgbOf(235, 128, 128), (Rgb{255, 255, 255}));
}

// Checks through the converter the clamping that the packed tables are built with, one component
// at a time for the high chroma values.
TEST(YuvToRgb, LumaBelow16ClampsToBlackAndChromaAbove239Counts239)
{
    for (int y = 0; y < 16; ++y) EXPECT_EQ(rgbOf(uint8_t(y), 128, 128), (Rgb{0, 0, 0})) << y;
    for (int y = 236; y < 256; ++y) EXPECT_EQ(rgbOf(uint8_t(y), 128, 128), (Rgb{255, 255, 255})) << y;
    for (int c = 240; c < 256; ++c) {
        // The other chroma component stays at 90 and luma at 100, so a difference can come only
        // from the component under test.
        EXPECT_EQ(rgbOf(100, uint8_t(c), 90), rgbOf(100, 239, 90)) << c;
        EXPECT_EQ(rgbOf(100, 90, uint8_t(c)), rgbOf(100, 90, 239)) << c;
    }
    // Both chroma components go below 16 together and must behave like 16.
    for (int c = 0; c < 16; ++c) EXPECT_EQ(rgbOf(100, uint8_t(c), uint8_t(c)), rgbOf(100, 16, 16)) << c;
}

TEST(YuvToRgb, EachPixelHasItsOwnLumaAndThePairsChroma)
{
    // Neutral chroma with a black and a white luma in one pair. A converter that shared luma
    // across the pair would give two equal pixels.
    const uint8_t yuy2[4] = {16, 128, 235, 128};
    uint8_t bgr[6];
    zetcom_convertYUY2toBGR24(bgr, yuy2, 4);
    EXPECT_EQ(Bytes(bgr, bgr + 6), (Bytes{0, 0, 0, 255, 255, 255}));
    // The same pair in 2VUY order, chroma byte before luma byte.
    const uint8_t uyvy[4] = {128, 16, 128, 235};
    zetcom_convert2VUYtoBGR24(bgr, uyvy, 4);
    EXPECT_EQ(Bytes(bgr, bgr + 6), (Bytes{0, 0, 0, 255, 255, 255}));
}

TEST(YuvToRgb, Rgb4PacksFirstPixelInTheHighNibble)
{
    const uint8_t yuy2[4] = {16, 128, 235, 128};
    uint8_t out = 0;
    zetcom_convertYUY2toRGB4(&out, yuy2, 4);
    // Black is palette index 0 and white index 15. The reverse nibble order would give 0xF0.
    EXPECT_EQ(out, 0x0F);
}

// The small packed outputs: the channels through the 5-6-5, 3-3-2 and 1-2-1
// packings of the packed RGB formats.
TEST(YuvToRgb, SmallPackedOutputsPackTheSameChannels)
{
    // 256 groups make 512 pixels. The bytes are unrestricted, so luma and chroma outside the
    // studio range occur too.
    const Bytes yuy2 = randomBytes(4 * 256, 5);
    const Bytes uyvy = [&] {
        Bytes b(yuy2.size());
        zetcom_convertYUY2to2VUY(b.data(), yuy2.data(), int32_t(b.size()));
        return b;
    }();
    const int32_t count = int32_t(yuy2.size());
    const int pixels = count / 2;
    // RGB4 needs half a byte a pixel, which comes out whole because the number of pixels is even.
    Bytes bgr(3 * pixels), rgb16(2 * pixels), bgr16(2 * pixels), rgb8(pixels), rgb4(pixels / 2);
    zetcom_convertYUY2toBGR24(bgr.data(), yuy2.data(), count);
    zetcom_convertYUY2toRGB16(rgb16.data(), yuy2.data(), count);
    zetcom_convertYUY2toBGR16(bgr16.data(), yuy2.data(), count);
    zetcom_convertYUY2toRGB8(rgb8.data(), yuy2.data(), count);
    zetcom_convertYUY2toRGB4(rgb4.data(), yuy2.data(), count);
    // The BGR24 output serves as the reference: unpack its channels, pack them again, and each
    // smaller format must match. This checks that the formats agree with each other, while the
    // colours themselves are covered by other tests.
    for (int i = 0; i < pixels; ++i) {
        const uint8_t b = bgr[3 * i], g = bgr[3 * i + 1], r = bgr[3 * i + 2];
        EXPECT_EQ(rgb16[2 * i] | (rgb16[2 * i + 1] << 8), zetcom_pack_rgb16(r, g, b));
        EXPECT_EQ(bgr16[2 * i] | (bgr16[2 * i + 1] << 8), zetcom_pack_bgr16(r, g, b));
        EXPECT_EQ(rgb8[i], zetcom_pack_rgb8(r, g, b));
        // Even pixels sit in the high nibble and odd ones in the low nibble.
        EXPECT_EQ((i & 1) ? (rgb4[i / 2] & 15) : (rgb4[i / 2] >> 4), zetcom_pack_rgb4(r, g, b));
    }
    // 2VUY gives the same pictures.
    using Packed = void (*)(uint8_t*, const uint8_t*, int32_t);
    const std::vector<std::pair<Packed, Packed>> twins = {
        {zetcom_convertYUY2toRGB4, zetcom_convert2VUYtoRGB4},   {zetcom_convertYUY2toRGB8, zetcom_convert2VUYtoRGB8},
        {zetcom_convertYUY2toRGB16, zetcom_convert2VUYtoRGB16}, {zetcom_convertYUY2toBGR16, zetcom_convert2VUYtoBGR16},
        {zetcom_convertYUY2toBGR24, zetcom_convert2VUYtoBGR24},
    };
    for (const auto& [a, b] : twins) {
        // Both buffers have room for the largest output and start alike, so the tail unused by a
        // smaller format compares equal. A write too far by just one of the twins would still
        // show.
        Bytes x(3 * pixels, 1), y(3 * pixels, 1);
        a(x.data(), yuy2.data(), count);
        b(y.data(), uyvy.data(), count);
        EXPECT_EQ(x, y);
    }
}

struct InPlaceCase {
    const char* name;
    void (*convert)(uint8_t*, const uint8_t*, int32_t);
    // Bytes written for each 4-byte source group, that is for two pixels. None of the cases
    // exceeds 4, which is what makes conversion in place possible.
    int outBytesPerGroup;
};

void PrintTo(const InPlaceCase& c, std::ostream* os) { *os << c.name; }

class PackedInPlace : public testing::TestWithParam<InPlaceCase> {};

TEST_P(PackedInPlace, NullSourceConvertsTheBufferWhereItLies)
{
    const InPlaceCase& c = GetParam();
    // The counts 6 and 1002 are not multiples of 4 and check the rounding to whole groups: 6 gives
    // one group and 1002 gives 250.
    for (int32_t count : {4, 6, 64, 1002, 4096}) {
        const Bytes src = randomBytes(size_t(count), uint32_t(count));
        Bytes out(size_t(count), 0xEE), buffer = src;
        c.convert(out.data(), src.data(), count);
        // A null source tells these converters to read from the destination. The result must match
        // the conversion between two separate buffers.
        c.convert(buffer.data(), nullptr, count);
        // Past the written part the two buffers differ by design: out still has its pre-fill and
        // buffer still has source bytes. The comparison therefore stops here.
        const size_t written = size_t(count / 4) * size_t(c.outBytesPerGroup);
        EXPECT_TRUE(std::equal(out.begin(), out.begin() + written, buffer.begin())) << count;
    }
}

// BGR24 is absent because it turns 4 bytes into 6. Written in place, the first group would
// overwrite the start of the second before it is read.
INSTANTIATE_TEST_SUITE_P(
    Converters, PackedInPlace,
    testing::Values(InPlaceCase{"YUY2toRGB4", zetcom_convertYUY2toRGB4, 1}, InPlaceCase{"YUY2toRGB8", zetcom_convertYUY2toRGB8, 2},
                    InPlaceCase{"YUY2toRGB16", zetcom_convertYUY2toRGB16, 4}, InPlaceCase{"YUY2toBGR16", zetcom_convertYUY2toBGR16, 4},
                    InPlaceCase{"UYVYtoRGB4", zetcom_convert2VUYtoRGB4, 1}, InPlaceCase{"UYVYtoRGB8", zetcom_convert2VUYtoRGB8, 2},
                    InPlaceCase{"UYVYtoRGB16", zetcom_convert2VUYtoRGB16, 4}, InPlaceCase{"UYVYtoBGR16", zetcom_convert2VUYtoBGR16, 4},
                    InPlaceCase{"Swap", zetcom_convertYUY2to2VUY, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(YuvToRgb, Bgr24OutputNeedsASource)
{
    Bytes buffer = randomBytes(12, 1);
    const Bytes before = buffer;
    // The buffer has room for the 12 bytes of the result, so the null source alone is the reason
    // for the refusal.
    zetcom_convertYUY2toBGR24(buffer.data(), nullptr, 8);
    zetcom_convert2VUYtoBGR24(buffer.data(), nullptr, 8);
    EXPECT_EQ(buffer, before);
}

// The 4:2:0 sources: I420, YV12 and NV12 of the same picture give the same
// pixels, each block sharing its chroma sample.
TEST(YuvToRgb, FourTwoZeroSourcesAgree)
{
    // The sizes are even, so each chroma plane has n / 4 samples. They go from a single block up
    // to rows of 64 pixels.
    for (auto [w, h] : {std::pair{2, 2}, {6, 4}, {40, 6}, {64, 2}}) {
        const int n = w * h, q = n / 4;
        const Bytes i420 = randomBytes(size_t(n * 3 / 2), uint32_t(n));
        Bytes yv12 = i420, nv12 = i420;
        std::copy(i420.begin() + n + q, i420.end(), yv12.begin() + n);
        std::copy(i420.begin() + n, i420.begin() + n + q, yv12.begin() + n + q);
        // The same picture in the other two layouts: planes exchanged above, U and V interleaved
        // here.
        for (int i = 0; i < q; ++i) nv12[n + 2 * i] = i420[n + i], nv12[n + 2 * i + 1] = i420[n + q + i];

        Bytes expect(3 * n);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                // The four pixels of a 2 x 2 block share one sample. In a 6-wide picture the pixel
                // at row 3, column 5 uses sample 1 x 3 + 2 = 5.
                const int ci = (r / 2) * (w / 2) + c / 2;
                const zetcom_yuv::Rgb p = zetcom_yuv::pixelOf(i420[r * w + c], i420[n + ci], i420[n + q + ci]);
                uint8_t* o = &expect[3 * (r * w + c)];
                o[0] = p.b, o[1] = p.g, o[2] = p.r;
            }
        Bytes out(3 * n);
        zetcom_convertI420toBGR24(out.data(), i420.data(), w, h);
        EXPECT_EQ(out, expect);
        zetcom_convertYV12toBGR24(out.data(), yv12.data(), w, h);
        EXPECT_EQ(out, expect);
        zetcom_convertNV12toBGR24(out.data(), nv12.data(), w, h);
        EXPECT_EQ(out, expect);
        // This form takes the three planes as separate pointers. Pointing them into the I420 frame
        // must give the same picture.
        zetcom_convert_planar_to_bgr24(out.data(), i420.data(), i420.data() + n, i420.data() + n + q, w, h);
        EXPECT_EQ(out, expect);
        zetcom_convertI420toRGB24(out.data(), i420.data(), w, h);
        // Swaps red and blue of the RGB24 output so that it can be held against the BGR24
        // expectation.
        for (int i = 0; i < n; ++i) std::swap(out[3 * i], out[3 * i + 2]);
        EXPECT_EQ(out, expect);

        Bytes rgb16(2 * n), rgb8(n);
        zetcom_convertNV12toRGB16(rgb16.data(), nv12.data(), w, h);
        zetcom_convertNV12toRGB8(rgb8.data(), nv12.data(), w, h);
        // The small NV12 outputs must be the packed forms of the channels already verified above.
        for (int i = 0; i < n; ++i) {
            const uint8_t b = expect[3 * i], g = expect[3 * i + 1], r = expect[3 * i + 2];
            EXPECT_EQ(rgb16[2 * i] | (rgb16[2 * i + 1] << 8), zetcom_pack_rgb16(r, g, b));
            EXPECT_EQ(rgb8[i], zetcom_pack_rgb8(r, g, b));
        }
    }
}

// ---------------------------------------------------------------------------
// Byte swap and YUY2 to 4:2:0.

TEST(YuvSwap, Yuy2To2vuyAndBackRestoresTheInput)
{
    // Three bytes beyond a thousand groups, so the tail handling is covered as well.
    const Bytes yuy2 = randomBytes(4 * 1000 + 3, 9);
    Bytes uyvy(yuy2.size(), 0xEE), back(yuy2.size(), 0xEE);
    zetcom_convertYUY2to2VUY(uyvy.data(), yuy2.data(), int32_t(yuy2.size()));
    EXPECT_EQ(uyvy[0], yuy2[1]);
    EXPECT_EQ(uyvy[1], yuy2[0]);
    EXPECT_EQ(uyvy[2], yuy2[3]);
    EXPECT_EQ(uyvy[3], yuy2[2]);
    // Swapping neighbouring bytes is its own inverse, so the same function converts 2VUY back to
    // YUY2.
    zetcom_convertYUY2to2VUY(back.data(), uyvy.data(), int32_t(uyvy.size()));
    EXPECT_TRUE(std::equal(yuy2.begin(), yuy2.end() - 3, back.begin()));
    // The count is rounded down to whole groups.
    EXPECT_EQ(back[4000], 0xEE);
    // In place, the three tail bytes are left as they were, so after two swaps the whole buffer
    // can be compared and not just the whole groups.
    Bytes inPlace = yuy2;
    zetcom_convertYUY2to2VUY(inPlace.data(), nullptr, int32_t(inPlace.size()));
    zetcom_convertYUY2to2VUY(inPlace.data(), nullptr, int32_t(inPlace.size()));
    EXPECT_EQ(inPlace, yuy2);
}

TEST(Yuy2To420, ChromaIsTheFirstRowsOrTheRowAverage)
{
    // Two rows of one pixel pair: U 100 / 51, V 200 / 255.
    const uint8_t yuy2[8] = {10, 100, 20, 200, 30, 51, 40, 255};
    uint8_t out[6];
    // With averaging off, chroma comes from the upper row and the lower row's 51 and 255 are
    // ignored.
    zetcom_convertYUY2toI420(out, yuy2, 2, 2, 0);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{10, 20, 30, 40, 100, 200}));
    // The average truncates: 151 >> 1 is 75 and 455 >> 1 is 227, where rounding up would give 76
    // and 228.
    zetcom_convertYUY2toI420(out, yuy2, 2, 2, 1);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{10, 20, 30, 40, (100 + 51) >> 1, (200 + 255) >> 1}));
    // The value 5 shows that the averaging argument is not compared with 1. YV12 stores V first,
    // so the two averages change places.
    zetcom_convertYUY2toYV12(out, yuy2, 2, 2, 5);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{10, 20, 30, 40, (200 + 255) >> 1, (100 + 51) >> 1}));
    // With a single block, the interleaved NV12 chroma is the same two bytes as the I420 planes.
    zetcom_convertYUY2toNV12(out, yuy2, 2, 2, 0);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{10, 20, 30, 40, 100, 200}));

    uint8_t y[4], u[1], v[1];
    // The suffix takes the place of the averaging argument: _0 uses the upper row and _1 the mean
    // of both rows.
    zetcom_convertYUY2toPlanar_0(y, u, v, yuy2, 2, 2);
    EXPECT_EQ(u[0], 100);
    EXPECT_EQ(v[0], 200);
    zetcom_convertYUY2toPlanar_1(y, u, v, yuy2, 2, 2);
    EXPECT_EQ(u[0], (100 + 51) >> 1);
    EXPECT_EQ(v[0], (200 + 255) >> 1);
    EXPECT_EQ(Bytes(y, y + 4), (Bytes{10, 20, 30, 40}));
}

// ---------------------------------------------------------------------------
// Flipping converters.

TEST(YuvFlip, TwoByThreeSwapsTopAndBottomAndConvertsTheMiddleInPlace)
{
    const uint8_t rows[3][4] = {{16, 128, 235, 128}, {81, 90, 81, 240}, {235, 128, 16, 128}};
    Bytes buffer(12);
    for (int r = 0; r < 3; ++r) std::copy_n(rows[r], 4, buffer.begin() + 4 * r);
    Bytes expectRows[3];
    // The expected rows are converted one at a time from the untouched source, since the buffer is
    // overwritten by the call under test.
    for (int r = 0; r < 3; ++r) {
        expectRows[r].resize(4);
        zetcom_convertYUY2toRGB16(expectRows[r].data(), rows[r], 4);
    }
    // YUY2 and RGB16 both take two bytes a pixel, so rows keep their size and can trade places
    // inside one buffer.
    zetcom_flipYUY2toRGB16(buffer.data(), nullptr, 2, 3);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 4), expectRows[2]);
    // With an odd height the middle row is its own partner. It must be converted once and stay
    // where it is.
    EXPECT_EQ(Bytes(buffer.begin() + 4, buffer.begin() + 8), expectRows[1]);
    EXPECT_EQ(Bytes(buffer.begin() + 8, buffer.end()), expectRows[0]);
}

class YuvFlipSizes : public testing::TestWithParam<std::pair<int, int>> {};

TEST_P(YuvFlipSizes, EqualsThePlainConversionUpsideDown)
{
    const auto [w, h] = GetParam();
    // The row size holds for odd widths too. A row of 33 pixels has 66 bytes, the last two being a
    // luma byte and a chroma byte without its partner.
    const size_t rowBytes = size_t(2 * w);
    const Bytes yuy2 = randomBytes(rowBytes * h, uint32_t(w * 100 + h));
    for (bool bgr : {false, true}) {
        Bytes expect(yuy2.size());
        for (int r = 0; r < h; ++r) {
            // One row converted on its own (the odd last pixel, if any, with
            // the chroma of the pair to its left) by the display converter's
            // rule; here through the RGB16 packing of BGR24 output.
            Bytes line(3 * size_t(w));
            zet_convert_yuy2_to_bgr24(line.data(), yuy2.data(), r, w, h);
            for (int c = 0; c < w; ++c) {
                const uint8_t b = line[3 * c], g = line[3 * c + 1], rr = line[3 * c + 2];
                const uint16_t word = bgr ? zetcom_pack_bgr16(rr, g, b) : zetcom_pack_rgb16(rr, g, b);
                // Source row r ends up at row h - 1 - r, two bytes for each pixel.
                uint8_t* o = &expect[size_t(h - 1 - r) * rowBytes + 2 * size_t(c)];
                // The word is stored low byte first by hand, so the expectation does not depend on
                // the host.
                o[0] = uint8_t(word), o[1] = uint8_t(word >> 8);
            }
        }
        Bytes buffer = yuy2;
        (bgr ? zetcom_flipYUY2toBGR16 : zetcom_flipYUY2toRGB16)(buffer.data(), nullptr, w, h);
        EXPECT_EQ(buffer, expect) << (bgr ? "BGR16" : "RGB16");
    }
}

// The odd widths reach the rule for the unpaired last pixel, and width 1 has no pair to its left
// at all. The odd heights reach the middle row.
INSTANTIATE_TEST_SUITE_P(Sizes, YuvFlipSizes,
                         testing::Values(std::pair{2, 1}, std::pair{2, 2}, std::pair{2, 3}, std::pair{8, 5},
                                         std::pair{1, 1}, std::pair{1, 4}, std::pair{3, 3}, std::pair{5, 2},
                                         std::pair{33, 7}),
                         [](const auto& info) { return test_names::Size(info.param.first, info.param.second); });

TEST(YuvFlip, RefusesASourceBuffer)
{
    Bytes buffer = randomBytes(16, 2);
    const Bytes before = buffer, other(16, 0);
    // Both buffers have the right size for 2 x 4, so the refusal comes from the source pointer
    // being given. This call works in place only.
    zetcom_flipYUY2toRGB16(buffer.data(), other.data(), 2, 4);
    EXPECT_EQ(buffer, before);
}

// ---------------------------------------------------------------------------
// Odd sizes. Every buffer has exactly the bytes the bits-per-pixel rule gives.

namespace {

// One entry for the size, dispatch and vector tests. The format ids determine the size of the
// source and destination buffers, and run hides the differing signatures behind width and height.
struct FrameConverter {
    const char* name;
    uint32_t from, to;
    std::function<void(uint8_t*, const uint8_t*, int32_t, int32_t)> run;
};

// Adapts a converter that takes a byte count. The frame is passed as one run without row breaks,
// so at odd widths a pair may straddle two rows: a 3 x 3 YUY2 frame is four pairs and one lone
// pixel. The captures are by value because the returned function outlives this call.
std::function<void(uint8_t*, const uint8_t*, int32_t, int32_t)> packed(void (*f)(uint8_t*, const uint8_t*, int32_t),
                                                                      uint32_t from)
{
    return [f, from](uint8_t* d, const uint8_t* s, int32_t w, int32_t h) { f(d, s, int32_t(frameBytes(from, w, h))); };
}

// Fixes the trailing averaging argument, so both modes of a converter can appear in the list as
// separate entries.
std::function<void(uint8_t*, const uint8_t*, int32_t, int32_t)> averaging(
    void (*f)(uint8_t*, const uint8_t*, int32_t, int32_t, int32_t), int32_t average)
{
    return [f, average](uint8_t* d, const uint8_t* s, int32_t w, int32_t h) { f(d, s, w, h, average); };
}

// The names are more than labels. The dispatch test skips entries that begin with "Flip" and turns
// averaging on for those that contain "Averaged", so a new entry has to follow the same naming.
const std::vector<FrameConverter>& allConverters()
{
    static const std::vector<FrameConverter> list = {
        {"RGB24toYUY2", ZetFormat_RGB24, ZetFormat_YUY2, packed(zetcom_convertRGB24toYUY2, ZetFormat_RGB24)},
        {"BGR24toYUY2", ZetFormat_BGR24, ZetFormat_YUY2, packed(zetcom_convertBGR24toYUY2, ZetFormat_BGR24)},
        {"ARGB32toYUY2", ZetFormat_ARGB32, ZetFormat_YUY2, packed(zetcom_convertARGB32toYUY2, ZetFormat_ARGB32)},
        {"RGB24to2VUY", ZetFormat_RGB24, ZetFormat_2VUY, packed(zetcom_convertRGB24to2VUY, ZetFormat_RGB24)},
        {"BGR24to2VUY", ZetFormat_BGR24, ZetFormat_2VUY, packed(zetcom_convertBGR24to2VUY, ZetFormat_BGR24)},
        {"ARGB32to2VUY", ZetFormat_ARGB32, ZetFormat_2VUY, packed(zetcom_convertARGB32to2VUY, ZetFormat_ARGB32)},
        {"BGR16toYUY2", ZetFormat_BGR16, ZetFormat_YUY2, packed(zetcom_convertBGR16toYUY2, ZetFormat_BGR16)},
        {"RGB24toYV12", ZetFormat_RGB24, ZetFormat_YV12, zetcom_convertRGB24toYV12},
        {"BGR24toYV12", ZetFormat_BGR24, ZetFormat_YV12, zetcom_convertBGR24toYV12},
        {"RGB24toI420", ZetFormat_RGB24, ZetFormat_I420, zetcom_convertRGB24toI420},
        {"BGR24toI420", ZetFormat_BGR24, ZetFormat_I420, zetcom_convertBGR24toI420},
        {"RGB24toNV12", ZetFormat_RGB24, ZetFormat_NV12, zetcom_convertRGB24toNV12},
        {"BGR24toNV12", ZetFormat_BGR24, ZetFormat_NV12, zetcom_convertBGR24toNV12},
        {"FlipRGB24toYV12", ZetFormat_RGB24, ZetFormat_YV12, zetcom_flipRGB24toYV12},
        {"FlipBGR24toI420", ZetFormat_BGR24, ZetFormat_I420, zetcom_flipBGR24toI420},
        {"FlipRGB24toNV12", ZetFormat_RGB24, ZetFormat_NV12, zetcom_flipRGB24toNV12},
        {"YUY2to2VUY", ZetFormat_YUY2, ZetFormat_2VUY, packed(zetcom_convertYUY2to2VUY, ZetFormat_YUY2)},
        {"YUY2toYV12", ZetFormat_YUY2, ZetFormat_YV12, averaging(zetcom_convertYUY2toYV12, 0)},
        {"YUY2toI420", ZetFormat_YUY2, ZetFormat_I420, averaging(zetcom_convertYUY2toI420, 0)},
        {"YUY2toI420Averaged", ZetFormat_YUY2, ZetFormat_I420, averaging(zetcom_convertYUY2toI420, 1)},
        {"YUY2toNV12", ZetFormat_YUY2, ZetFormat_NV12, averaging(zetcom_convertYUY2toNV12, 0)},
        {"YUY2toNV12Averaged", ZetFormat_YUY2, ZetFormat_NV12, averaging(zetcom_convertYUY2toNV12, 1)},
        {"YUY2toRGB4", ZetFormat_YUY2, ZetFormat_RGB4, packed(zetcom_convertYUY2toRGB4, ZetFormat_YUY2)},
        {"YUY2toRGB8", ZetFormat_YUY2, ZetFormat_RGB8, packed(zetcom_convertYUY2toRGB8, ZetFormat_YUY2)},
        {"YUY2toRGB16", ZetFormat_YUY2, ZetFormat_RGB16, packed(zetcom_convertYUY2toRGB16, ZetFormat_YUY2)},
        {"YUY2toBGR16", ZetFormat_YUY2, ZetFormat_BGR16, packed(zetcom_convertYUY2toBGR16, ZetFormat_YUY2)},
        {"YUY2toBGR24", ZetFormat_YUY2, ZetFormat_BGR24, packed(zetcom_convertYUY2toBGR24, ZetFormat_YUY2)},
        {"UYVYtoRGB4", ZetFormat_2VUY, ZetFormat_RGB4, packed(zetcom_convert2VUYtoRGB4, ZetFormat_2VUY)},
        {"UYVYtoRGB8", ZetFormat_2VUY, ZetFormat_RGB8, packed(zetcom_convert2VUYtoRGB8, ZetFormat_2VUY)},
        {"UYVYtoRGB16", ZetFormat_2VUY, ZetFormat_RGB16, packed(zetcom_convert2VUYtoRGB16, ZetFormat_2VUY)},
        {"UYVYtoBGR16", ZetFormat_2VUY, ZetFormat_BGR16, packed(zetcom_convert2VUYtoBGR16, ZetFormat_2VUY)},
        {"UYVYtoBGR24", ZetFormat_2VUY, ZetFormat_BGR24, packed(zetcom_convert2VUYtoBGR24, ZetFormat_2VUY)},
        {"YV12toBGR24", ZetFormat_YV12, ZetFormat_BGR24, zetcom_convertYV12toBGR24},
        {"I420toBGR24", ZetFormat_I420, ZetFormat_BGR24, zetcom_convertI420toBGR24},
        {"I420toRGB24", ZetFormat_I420, ZetFormat_RGB24, zetcom_convertI420toRGB24},
        {"NV12toBGR24", ZetFormat_NV12, ZetFormat_BGR24, zetcom_convertNV12toBGR24},
        {"NV12toRGB16", ZetFormat_NV12, ZetFormat_RGB16, zetcom_convertNV12toRGB16},
        {"NV12toRGB8", ZetFormat_NV12, ZetFormat_RGB8, zetcom_convertNV12toRGB8},
    };
    return list;
}

void PrintTo(const FrameConverter& c, std::ostream* os) { *os << c.name; }

struct SizeCase {
    int32_t w, h;
};
void PrintTo(const SizeCase& s, std::ostream* os) { *os << s.w << "x" << s.h; }

// Mixes single rows and columns, odd sizes in one or both directions, and widths such as 33, 66
// and 101 that leave a few pixels over after blocks of 16 or 32.
const SizeCase kSizes[] = {{1, 1}, {1, 2}, {2, 1}, {3, 1},  {1, 3},  {3, 3},   {5, 7},   {7, 5},
                           {2, 2}, {4, 6}, {33, 3}, {3, 33}, {17, 17}, {66, 5}, {101, 4}, {64, 2}};

} // namespace

class YuvConverterSizes : public testing::TestWithParam<FrameConverter> {};

TEST_P(YuvConverterSizes, StayInsideExactlySizedFramesAndWriteThemWhole)
{
    const FrameConverter& c = GetParam();
    for (const SizeCase& s : kSizes) {
        // Both sizes are truncated to whole bytes, so for odd frames the last chroma samples may
        // not fit. The converter must neither read nor write them.
        const int64_t in = frameBytes(c.from, s.w, s.h), out = frameBytes(c.to, s.w, s.h);
        const Bytes src = randomBytes(size_t(in), uint32_t(s.w * 31 + s.h));
        // Two runs over differently pre-filled destinations: every byte the
        // converter owns must come out the same (nothing left unwritten),
        // except the bytes the converters leave alone (a trailing odd pixel of
        // the packed converters, the RGB4 byte count rounding).
        Bytes a(size_t(out), 0x00), b(size_t(out), 0xFF);
        c.run(a.data(), src.data(), s.w, s.h);
        c.run(b.data(), src.data(), s.w, s.h);
        // What counts is whether the whole frame has an odd number of pixels, not the width. A 3 x
        // 2 frame has six pixels and no leftover, so it is compared in full.
        const bool packedPairs = (s.w * s.h) % 2 != 0 && (c.from == ZetFormat_YUY2 || c.from == ZetFormat_2VUY ||
                                                           c.to == ZetFormat_YUY2 || c.to == ZetFormat_2VUY ||
                                                           c.to == ZetFormat_RGB4);
        // An odd number of 16-bit pixels gives a byte count that is not a multiple of 4. A 3 x 3
        // frame has 18 bytes, the call is refused, and both destinations keep their different
        // pre-fills.
        const bool bgr16Refused = c.from == ZetFormat_BGR16 && in % 4 != 0;
        // The sizes left out of the comparison have still been run above on exactly sized buffers,
        // so a stray access shows up under the sanitizers.
        if (!packedPairs && !bgr16Refused) {
            EXPECT_EQ(a, b) << c.name << " " << s.w << "x" << s.h;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, YuvConverterSizes, testing::ValuesIn(allConverters()),
                         [](const auto& info) { return std::string(info.param.name); });

// zetcom_convert reaches each converter for the pairs its table lists, with
// the same bytes, and refuses the pairs it does not list.
TEST(YuvDispatch, ConvertReachesEveryListedPairAndNoOther)
{
    // The pairs that zetcom_convert is expected to accept. RGB24 to NV12 is left out although its
    // converter is in allConverters(), so that entry exercises the refusal. A pair added to the
    // dispatcher has to be added here as well.
    const std::vector<std::pair<uint32_t, uint32_t>> listed = {
        {ZetFormat_RGB24, ZetFormat_YUY2},  {ZetFormat_RGB24, ZetFormat_2VUY},  {ZetFormat_RGB24, ZetFormat_YV12},
        {ZetFormat_RGB24, ZetFormat_I420},  {ZetFormat_BGR24, ZetFormat_YUY2},  {ZetFormat_BGR24, ZetFormat_2VUY},
        {ZetFormat_BGR24, ZetFormat_YV12},  {ZetFormat_BGR24, ZetFormat_I420},  {ZetFormat_BGR24, ZetFormat_NV12},
        {ZetFormat_ARGB32, ZetFormat_YUY2}, {ZetFormat_ARGB32, ZetFormat_2VUY}, {ZetFormat_YUY2, ZetFormat_RGB4},
        {ZetFormat_YUY2, ZetFormat_RGB8},   {ZetFormat_YUY2, ZetFormat_RGB16},  {ZetFormat_YUY2, ZetFormat_BGR16},
        {ZetFormat_YUY2, ZetFormat_BGR24},  {ZetFormat_YUY2, ZetFormat_2VUY},   {ZetFormat_YUY2, ZetFormat_YV12},
        {ZetFormat_YUY2, ZetFormat_I420},   {ZetFormat_YUY2, ZetFormat_NV12},   {ZetFormat_2VUY, ZetFormat_RGB4},
        {ZetFormat_2VUY, ZetFormat_RGB8},   {ZetFormat_2VUY, ZetFormat_RGB16},  {ZetFormat_2VUY, ZetFormat_BGR16},
        {ZetFormat_2VUY, ZetFormat_BGR24},  {ZetFormat_BGR16, ZetFormat_YUY2},  {ZetFormat_YV12, ZetFormat_BGR24},
        {ZetFormat_I420, ZetFormat_RGB24},  {ZetFormat_I420, ZetFormat_BGR24},  {ZetFormat_NV12, ZetFormat_RGB8},
        {ZetFormat_NV12, ZetFormat_RGB16},  {ZetFormat_NV12, ZetFormat_BGR24},
    };
    const int32_t w = 6, h = 4;
    for (const FrameConverter& c : allConverters()) {
        if (std::string(c.name).rfind("Flip", 0) == 0) continue; // bottom-up sources: no dispatch
        const bool averaged = std::string(c.name).find("Averaged") != std::string::npos;
        const Bytes src = randomBytes(size_t(frameBytes(c.from, w, h)), 8);
        // Both destinations begin with the same fill, which also serves as the mark of an
        // untouched buffer when the pair is refused.
        Bytes direct(size_t(frameBytes(c.to, w, h)), 0x3C), viaDispatch = direct;
        c.run(direct.data(), src.data(), w, h);
        const bool isListed = std::find(listed.begin(), listed.end(), std::pair{c.from, c.to}) != listed.end();
        // The returned bool must match the list, so a missing pair fails as well as an unexpected
        // one.
        EXPECT_EQ(zetcom_convert(viaDispatch.data(), c.to, src.data(), c.from, w, h, averaged ? 1 : 0), isListed)
            << c.name;
        if (isListed) EXPECT_EQ(viaDispatch, direct) << c.name;
        else EXPECT_EQ(viaDispatch, Bytes(direct.size(), 0x3C)) << c.name;
    }
    // 2VUY to YUY2 is the same byte swap.
    const Bytes uyvy = randomBytes(size_t(2 * w * h), 9);
    Bytes a(uyvy.size()), b(uyvy.size());
    // There is no converter of its own for this direction in allConverters(), so the loop above
    // does not cover it.
    ASSERT_TRUE(zetcom_convert(a.data(), ZetFormat_YUY2, uyvy.data(), ZetFormat_2VUY, w, h, 0));
    zetcom_convertYUY2to2VUY(b.data(), uyvy.data(), int32_t(uyvy.size()));
    EXPECT_EQ(a, b);
}

TEST(YuvOddSizes, OddLastColumnOfYuy2TakesTheChromaOfThePairToItsLeft)
{
    // 3 x 1: pair (16, U 90, 16, V 240) and a last pixel with luma 200 and a
    // stray chroma byte 17.
    const uint8_t yuy2[6] = {16, 90, 16, 240, 200, 17};
    uint8_t i420[4];
    // Averaging is off, and with a single row there is no second row to take chroma from.
    zetcom_convertYUY2toI420(i420, yuy2, 3, 1, 0);
    // Frame of 4 bytes: luma 16, 16, 200, then the first U sample only.
    EXPECT_EQ(Bytes(i420, i420 + 4), (Bytes{16, 16, 200, 90}));
    uint8_t line[9];
    // The display converter works row by row and has to give the lone last pixel a complete pair
    // of chroma values.
    zet_convert_yuy2_to_bgr24(line, yuy2, 0, 3, 1);
    // The chroma 90 and 240 comes from the first pair. Using the stray 17 as U would give another
    // colour.
    const zetcom_yuv::Rgb last = zetcom_yuv::pixelOf(200, 90, 240);
    EXPECT_EQ(Bytes(line + 6, line + 9), (Bytes{last.b, last.g, last.r}));
}

TEST(YuvOddSizes, ChromaTheFrameCannotHoldIsNeutral)
{
    // I420 3 x 2: 9 bytes = 6 luma, U plane (2 samples) at 6, V plane at 8,
    // of which only the first sample lies inside the frame.
    const uint8_t i420[9] = {100, 100, 100, 100, 100, 100, 50, 60, 200};
    uint8_t rgb[18];
    zetcom_convertI420toRGB24(rgb, i420, 3, 2);
    // The V sample of the second block would be at byte 9, one past the frame, so neutral 128
    // takes its place while its U = 60 is still used.
    const zetcom_yuv::Rgb first = zetcom_yuv::pixelOf(100, 50, 200), last = zetcom_yuv::pixelOf(100, 60, 128);
    EXPECT_EQ(Bytes(rgb, rgb + 3), (Bytes{first.r, first.g, first.b}));
    EXPECT_EQ(Bytes(rgb + 6, rgb + 9), (Bytes{last.r, last.g, last.b}));
    // Pixel 5 is in the second row of the same last block and gets the same substitute as pixel 2.
    EXPECT_EQ(Bytes(rgb + 15, rgb + 18), (Bytes{last.r, last.g, last.b}));

    // And the writer drops that sample rather than write past the frame.
    const uint8_t px[18] = {255, 0, 0, 1, 1, 1, 0, 0, 255, 2, 2, 2, 3, 3, 3, 4, 4, 4};
    Bytes out(9, 0xEE);
    // The blocks start at pixels 0 and 2, red and blue. Two U samples and the first V fit in the
    // nine bytes, and the V of the blue block has no place.
    zetcom_convertRGB24toI420(out.data(), px, 3, 2);
    EXPECT_EQ(out[6], zetcom_yuv::blueDiffOf(255, 0, 0));
    EXPECT_EQ(out[7], zetcom_yuv::blueDiffOf(0, 0, 255));
    EXPECT_EQ(out[8], zetcom_yuv::redDiffOf(255, 0, 0));
}

// ---------------------------------------------------------------------------
// Vector forms against the scalar forms.

class YuvVectorForms : public testing::TestWithParam<FrameConverter> {};

TEST_P(YuvVectorForms, GiveTheScalarBytes)
{
    const FrameConverter& c = GetParam();
    // The widths sit on and next to multiples of 16 and 32, so full vector steps and the leftover
    // after them are both run. All sizes are even, so no lone pixel is involved.
    const SizeCase sizes[] = {{2, 2},  {16, 2}, {30, 2}, {32, 4},  {34, 2},  {48, 6},
                              {64, 4}, {66, 6}, {94, 3}, {96, 2}, {126, 2}, {1920, 4}};
    for (const SizeCase& s : sizes) {
        const Bytes src = randomBytes(size_t(frameBytes(c.from, s.w, s.h)), uint32_t(s.w + 1000 * s.h));
        // The same fill as for vec below, so bytes that neither form writes compare equal.
        Bytes ref(size_t(frameBytes(c.to, s.w, s.h)), 0x5A);
        {
            // The default limit selects the scalar forms, and the braces end it before the vector
            // loop. The destructor sets the limit to the highest level and does not restore an
            // earlier one, so these guards must not be nested.
            ScalarOnly scalar;
            c.run(ref.data(), src.data(), s.w, s.h);
        }
        // VectorLevels() lists what the running processor supports. Where it is empty, the loop
        // body does not run and nothing is compared.
        for (auto level : VectorLevels()) {
            VectorLimit limit(level);
            Bytes vec(ref.size(), 0x5A);
            c.run(vec.data(), src.data(), s.w, s.h);
            EXPECT_EQ(vec, ref) << c.name << " " << s.w << "x" << s.h << " level " << zetcom_cpu_level_name(level);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, YuvVectorForms, testing::ValuesIn(allConverters()),
                         [](const auto& info) { return std::string(info.param.name); });

// Every luma value and every chroma pair through the vector forms.
TEST(YuvVectorExhaustive, EveryLumaAndChromaPairMatchesTheTables)
{
    const int32_t w = 512, h = 256; // 65536 pairs of YUY2
    Bytes yuy2(size_t(2 * w * h));
    for (int i = 0; i < 65536; ++i) {
        // The group number supplies the chroma pair: group 0x1234 has U = 0x34 and V = 0x12. The
        // 65536 groups therefore cover each pair once.
        const uint8_t u = uint8_t(i & 255), v = uint8_t(i >> 8);
        // Both luma bytes pass through all 256 values, the second because 7 is odd. The first
        // always equals U, so this covers every luma and every chroma pair but not every
        // combination of the three.
        yuy2[4 * i] = uint8_t(i), yuy2[4 * i + 1] = u, yuy2[4 * i + 2] = uint8_t(i * 7 + 3), yuy2[4 * i + 3] = v;
    }
    Bytes a(size_t(3 * w * h)), b(a.size());
    {
        ScalarOnly scalar;
        zetcom_convertYUY2toBGR24(b.data(), yuy2.data(), int32_t(yuy2.size()));
    }
    for (auto level : VectorLevels()) {
        VectorLimit limit(level);
        zetcom_convertYUY2toBGR24(a.data(), yuy2.data(), int32_t(yuy2.size()));
        EXPECT_EQ(a, b) << "level " << zetcom_cpu_level_name(level);
    }

    // Each block of four pixels has one chroma pair, so 512 x 512 pixels are needed for the 65536
    // pairs.
    const int32_t nw = 512, nh = 512; // 65536 chroma samples of NV12
    Bytes nv12(size_t(nw * nh * 3 / 2));
    // The factor 13 is odd, so luma takes all 256 values in each run of 256 pixels while
    // neighbouring pixels differ widely.
    for (int i = 0; i < nw * nh; ++i) nv12[size_t(i)] = uint8_t(i * 13);
    for (int i = 0; i < nw * nh / 4; ++i)
        nv12[size_t(nw * nh + 2 * i)] = uint8_t(i & 255), nv12[size_t(nw * nh + 2 * i + 1)] = uint8_t(i >> 8);
    Bytes c(size_t(3 * nw * nh)), d(c.size());
    {
        ScalarOnly scalar;
        zetcom_convertNV12toBGR24(d.data(), nv12.data(), nw, nh);
    }
    for (auto level : VectorLevels()) {
        VectorLimit limit(level);
        zetcom_convertNV12toBGR24(c.data(), nv12.data(), nw, nh);
        EXPECT_EQ(c, d) << "level " << zetcom_cpu_level_name(level);
    }
}

TEST(YuvVectorExhaustive, ExtremeRgbValuesMatch)
{
    // Pixels made of 0 and 255 channels and of random values, 16 a step.
    Bytes rgb;
    // The low three bits of i choose the channels, so the eight corner colours repeat every eight
    // pixels. For i = 5 the pixel is 255, 0, 255. These give the largest and smallest sums in the
    // colour arithmetic.
    for (int i = 0; i < 4096; ++i)
        for (int k = 0; k < 3; ++k) rgb.push_back((i >> k) & 1 ? 255 : 0);
    const Bytes noise = randomBytes(3 * 4096, 77);
    rgb.insert(rgb.end(), noise.begin(), noise.end());
    const int32_t count = int32_t(rgb.size());
    for (bool uyvy : {false, true}) {
        // Three source bytes become two output bytes, so 24576 bytes of RGB24 give 16384.
        Bytes a(size_t(count / 3 * 2)), b(a.size());
        {
            ScalarOnly scalar;
            (uyvy ? zetcom_convertRGB24to2VUY : zetcom_convertRGB24toYUY2)(b.data(), rgb.data(), count);
        }
        for (auto level : VectorLevels()) {
            VectorLimit limit(level);
            (uyvy ? zetcom_convertRGB24to2VUY : zetcom_convertRGB24toYUY2)(a.data(), rgb.data(), count);
            EXPECT_EQ(a, b) << "level " << zetcom_cpu_level_name(level);
        }
    }
}

// ---------------------------------------------------------------------------
// Fills.

TEST(YuvFill, PackedGroupsOverWholeGroups)
{
    // The expected group comes from the converter, so a filled area has to match a converted
    // picture of the same colour.
    const Yuv c = yuvOf(200, 100, 50);
    Bytes buffer(10, 0xEE);
    // Ten bytes hold two groups of four. The last two are not a whole group and keep their old
    // value.
    zetcom_fillYUY2(buffer.data(), 10, 200, 100, 50);
    const uint8_t y = uint8_t(c.y), u = uint8_t(c.u), v = uint8_t(c.v);
    EXPECT_EQ(buffer, (Bytes{y, u, y, v, y, u, y, v, 0xEE, 0xEE}));
    zetcom_fill2VUY(buffer.data(), 8, 200, 100, 50);
    EXPECT_EQ(buffer, (Bytes{u, y, v, y, u, y, v, y, 0xEE, 0xEE}));
}

TEST(YuvFill, PlanarFillsLumaThenChromaPlanes)
{
    const Yuv c = yuvOf(10, 200, 30);
    const uint8_t y = uint8_t(c.y), u = uint8_t(c.u), v = uint8_t(c.v);
    Bytes buffer(13, 0xEE); // n = 2: 8 luma, 2 + 2 chroma, one byte left
    // Thirteen bytes hold two units of six, each with four luma and two chroma samples. YV12 puts
    // V before U.
    zetcom_fillYV12(buffer.data(), 13, 10, 200, 30);
    EXPECT_EQ(buffer, (Bytes{y, y, y, y, y, y, y, y, v, v, u, u, 0xEE}));
    // The count is now 12, and the last byte still has the fill from the start of the test.
    zetcom_fillI420(buffer.data(), 12, 10, 200, 30);
    EXPECT_EQ(buffer, (Bytes{y, y, y, y, y, y, y, y, u, u, v, v, 0xEE}));
    zetcom_fillNV12(buffer.data(), 12, 10, 200, 30);
    EXPECT_EQ(buffer, (Bytes{y, y, y, y, y, y, y, y, u, v, u, v, 0xEE}));
    // Y8 has no groups, so the count is used in full and the thirteenth byte is written too.
    zetcom_fillY8(buffer.data(), 13, 10, 200, 30);
    EXPECT_EQ(buffer, Bytes(13, y));
}

// ---------------------------------------------------------------------------
// Display line converters.

class DisplayLines : public testing::TestWithParam<SizeCase> {};

TEST_P(DisplayLines, RowsEqualTheFrameConverters)
{
    const auto [w, h] = GetParam();
    struct Case {
        uint32_t format;
        // Null for the packed formats. Their frame converters run over the frame without row
        // breaks, so at odd widths they would pair pixels across two rows, unlike the line
        // converters.
        void (*frame)(uint8_t*, const uint8_t*, int32_t, int32_t); // to RGB24 or BGR24 (bgr)
        bool bgr;
        void (*line)(uint8_t*, const uint8_t*, int32_t, int32_t, int32_t);
    };
    const Case cases[] = {
        {ZetFormat_I420, zetcom_convertI420toRGB24, false, nullptr},
        {ZetFormat_I420, zetcom_convertI420toBGR24, true, zet_convert_i420_to_bgr24},
        {ZetFormat_YV12, zetcom_convertYV12toBGR24, true, zet_convert_yv12_to_bgr24},
        {ZetFormat_NV12, zetcom_convertNV12toBGR24, true, zet_convert_nv12_to_bgr24},
        {ZetFormat_YUY2, nullptr, true, zet_convert_yuy2_to_bgr24},
        {ZetFormat_2VUY, nullptr, true, zet_convert_2vuy_to_bgr24},
    };
    for (const Case& c : cases) {
        const Bytes src = randomBytes(size_t(frameBytes(c.format, w, h)), uint32_t(c.format + w * h));
        Bytes frame(size_t(3 * w * h));
        if (c.frame) {
            c.frame(frame.data(), src.data(), w, h);
        } else {
            // Without a frame converter, the reference is put together from the rows of
            // zet_convert_to_rgb24. The independent checks for these formats are the whole-frame
            // comparison at even widths and the separate BGR24 line form.
            for (int r = 0; r < h; ++r) {
                Bytes rgb(size_t(3 * w));
                ASSERT_TRUE(zet_convert_to_rgb24(rgb.data(), src.data(), c.format, r, w, h));
                // The rows arrive as RGB, while these cases are marked bgr, so the channels are
                // reversed on the way into the frame.
                for (int i = 0; i < w; ++i)
                    for (int k = 0; k < 3; ++k) frame[size_t(3 * (r * w + i) + k)] = rgb[size_t(3 * i + 2 - k)];
            }
            // At even widths no pair crosses a row end, so converting the frame as one run must
            // give the same pixels.
            if (w % 2 == 0) {
                // Whole pairs: the same as the frame converter.
                Bytes whole(size_t(3 * w * h));
                (c.format == ZetFormat_YUY2 ? zetcom_convertYUY2toBGR24 : zetcom_convert2VUYtoBGR24)(
                    whole.data(), src.data(), int32_t(src.size()));
                EXPECT_EQ(frame, whole);
            }
        }
        for (int r = 0; r < h; ++r) {
            Bytes rgb(size_t(3 * w)), other(size_t(3 * w));
            ASSERT_TRUE(zet_convert_to_rgb24(rgb.data(), src.data(), c.format, r, w, h));
            // A line converter gets the whole frame and a row number and finds the row and its
            // chroma itself.
            if (c.line) c.line(other.data(), src.data(), r, w, h);
            for (int i = 0; i < w; ++i) {
                const uint8_t* f = &frame[size_t(3 * (r * w + i))];
                // Brings the reference pixel into RGB order whichever way the frame was stored,
                // since zet_convert_to_rgb24 writes red first.
                const Bytes want = c.bgr ? Bytes{f[2], f[1], f[0]} : Bytes{f[0], f[1], f[2]};
                EXPECT_EQ(Bytes(rgb.begin() + 3 * i, rgb.begin() + 3 * i + 3), want) << c.format << " row " << r;
                if (c.line) {
                    const Bytes wantBgr = {want[2], want[1], want[0]};
                    EXPECT_EQ(Bytes(other.begin() + 3 * i, other.begin() + 3 * i + 3), wantBgr);
                }
            }
        }
    }
}

// The sizes with odd width or height make the row converters deal with chroma that is cut off by
// the end of the frame.
INSTANTIATE_TEST_SUITE_P(Sizes, DisplayLines,
                         testing::Values(SizeCase{2, 2}, SizeCase{6, 4}, SizeCase{3, 3}, SizeCase{5, 7}, SizeCase{1, 1},
                                         SizeCase{7, 2}),
                         [](const auto& info) { return test_names::Size(info.param.w, info.param.h); });

TEST(DisplayLines, PlanarRowTakesThePlanesGiven)
{
    const int32_t w = 4, h = 2;
    // A 4 x 2 I420 frame: luma in bytes 0 to 7, U in 8 and 9, V in 10 and 11. These are the
    // offsets passed as plane pointers below.
    const Bytes src = randomBytes(12, 4);
    Bytes a(12), b(12), c(12);
    zet_convert_planar_yuv_to_rgb24(a.data(), src.data(), src.data() + 8, src.data() + 10, 1, w, h);
    zet_convert_to_rgb24(b.data(), src.data(), ZetFormat_I420, 1, w, h);
    EXPECT_EQ(a, b);
    zet_convert_planar_yuv_to_bgr24(c.data(), src.data(), src.data() + 8, src.data() + 10, 1, w, h);
    // After the swap of red and blue, the BGR form must equal the RGB form.
    for (int i = 0; i < 4; ++i) std::swap(c[3 * i], c[3 * i + 2]);
    EXPECT_EQ(a, c);
    zet_convert_nv12_to_rgb24(a.data(), src.data(), 0, w, h);
    zet_convert_to_rgb24(b.data(), src.data(), ZetFormat_NV12, 0, w, h);
    EXPECT_EQ(a, b);
    // The same 12 bytes are read as a 3 x 2 frame of 2VUY, six bytes a row, which brings in an odd
    // width.
    zet_convert_2vuy_to_rgb24(a.data(), src.data(), 1, 3, 2);
    zet_convert_to_rgb24(b.data(), src.data(), ZetFormat_2VUY, 1, 3, 2);
    // A row of three pixels fills nine bytes. The last three still hold results of earlier calls
    // and are not part of this check.
    EXPECT_EQ(Bytes(a.begin(), a.begin() + 9), Bytes(b.begin(), b.begin() + 9));
}

TEST(DisplayLines, OtherFormatsGoThroughPalettesAndWidening)
{
    uint8_t out[12];
    const uint8_t rgb16[4] = {0xFF, 0xFF, 0x1F, 0x00}; // white, pure blue
    ASSERT_TRUE(zet_copy_line(out, rgb16, ZetFormat_RGB16, 2));
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{255, 255, 255, 0, 0, 255}));
    // The same words as before: 0x001F has its low five bits set, which is blue in RGB16 and red
    // in BGR16.
    ASSERT_TRUE(zet_copy_line(out, rgb16, ZetFormat_BGR16, 2));
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{255, 255, 255, 255, 0, 0}));
    const uint8_t word[2] = {0x26, 0xCB}; // RGB16 of (200, 100, 50) after 5-6-5
    // The word 0xCB26 splits into 25, 25 and 6, which widen to 206, 101 and 49. The bits lost in
    // packing (200, 100, 50) are not recovered but replaced by copies of the top bits.
    ASSERT_TRUE(zet_copy_line(out, word, ZetFormat_RGB16, 1));
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{(25 << 3) | (25 >> 2), (25 << 2) | (25 >> 4), (6 << 3) | (6 >> 2)}));

    const uint8_t bgr[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(zet_copy_line(out, bgr, ZetFormat_BGR24, 2));
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{3, 2, 1, 6, 5, 4}));
    ASSERT_TRUE(zet_copy_line(out, bgr, ZetFormat_RGB24, 2));
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{1, 2, 3, 4, 5, 6}));
    // The leading alpha byte of each pixel, 9 here, must not reach the output.
    const uint8_t argb[8] = {9, 1, 2, 3, 9, 4, 5, 6};
    ASSERT_TRUE(zet_copy_line(out, argb, ZetFormat_ARGB32, 2));
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{1, 2, 3, 4, 5, 6}));

    const uint8_t idx[3] = {0x5A, 0xC3, 0x7F};
    ASSERT_TRUE(zet_copy_line(out, idx, ZetFormat_RGB8, 3));
    for (int i = 0; i < 3; ++i) {
        // The palette rows hold blue first, so they are read backwards to match the RGB output.
        const uint8_t* e = zet_palette_8bpp[idx[i]];
        EXPECT_EQ(Bytes(out + 3 * i, out + 3 * i + 3), (Bytes{e[2], e[1], e[0]}));
    }
    ASSERT_TRUE(zet_copy_line(out, idx, ZetFormat_Y8, 3));
    // The sample is copied to all three channels unchanged, without stretching the studio range to
    // 0..255.
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{0x5A, 0x5A, 0x5A}));
    // Three pixels take one and a half bytes, high nibble first, so the low nibble of the second
    // byte and the third byte play no part.
    ASSERT_TRUE(zet_copy_line(out, idx, ZetFormat_RGB4, 3)); // nibbles 5, A, C
    const int nibbles[3] = {5, 10, 12};
    for (int i = 0; i < 3; ++i) {
        const uint8_t* e = zet_palette_4bpp[nibbles[i]];
        EXPECT_EQ(Bytes(out + 3 * i, out + 3 * i + 3), (Bytes{e[2], e[1], e[0]}));
    }
    // Both entry points report a format they do not handle through the return value.
    EXPECT_FALSE(zet_copy_line(out, idx, ZetFormat_CYUY2, 1));
    EXPECT_FALSE(zet_convert_to_rgb24(out, idx, 0x1234, 0, 1, 1));
}

TEST(DisplayLines, RowsOutsideTheFrameAreRefused)
{
    const Bytes src = randomBytes(8, 1);
    uint8_t out[12];
    // Rows count from 0, so in a frame of two rows the row number 2 is the first one past the end.
    // The last call shows that row 1 is still accepted.
    EXPECT_FALSE(zet_convert_to_rgb24(out, src.data(), ZetFormat_YUY2, 2, 2, 2));
    EXPECT_FALSE(zet_convert_to_rgb24(out, src.data(), ZetFormat_YUY2, -1, 2, 2));
    EXPECT_TRUE(zet_convert_to_rgb24(out, src.data(), ZetFormat_YUY2, 1, 2, 2));
}
