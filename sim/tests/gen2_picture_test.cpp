// The second-generation board's moving source: the RGB picture against its
// formula, the YUV formats against the same picture converted, and pieces of
// a frame (as the DMA engine asks for them) against the frame whole, in
// every capture format and at sizes where the picture's tile repeats.
#include "sim/gen2_board_model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tobra/tests/test_names.h"

namespace {

std::vector<uint8_t> Whole(const Gen2Picture& p)
{
    std::vector<uint8_t> out(p.size());
    p.bytes(0, out.size(), out.data());
    return out;
}

struct Size {
    const char* name;
    uint32_t width, height;
};
void PrintTo(const Size& s, std::ostream* os) { *os << s.name; }
class Gen2RgbSource : public ::testing::TestWithParam<Size> {};

TEST_P(Gen2RgbSource, IsRedXPlus4FGreen2YPlusFBlueXXorYPlus8F)
{
    const Size& s = GetParam();
    Gen2Picture rgb(0, s.width, s.height, true), argb(11, s.width, s.height, true);
    for (uint64_t f : {uint64_t(0), uint64_t(1), uint64_t(77), uint64_t(300)}) {
        rgb.setFrame(f);
        argb.setFrame(f);
        const std::vector<uint8_t> p = Whole(rgb), q = Whole(argb);
        ASSERT_EQ(p.size(), uint64_t(s.width) * s.height * 3);
        ASSERT_EQ(q.size(), uint64_t(s.width) * s.height * 4);
        for (uint32_t y = 0; y < s.height; y++)
            for (uint32_t x = 0; x < s.width; x++) {
                const uint8_t c[3] = {uint8_t(x + 4 * f), uint8_t(2 * y + f), uint8_t((x ^ y) + 8 * f)};
                const size_t i = size_t(y) * s.width + x;
                ASSERT_EQ(0, memcmp(&p[3 * i], c, 3)) << "frame " << f << " at " << x << "," << y;
                ASSERT_EQ(q[4 * i], 0xFF);
                ASSERT_EQ(0, memcmp(&q[4 * i + 1], c, 3)) << "frame " << f << " at " << x << "," << y;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Gen2, Gen2RgbSource,
                         ::testing::Values(Size{"FullHd", 1920, 1080}, Size{"Odd", 301, 263}, Size{"Small", 7, 3}),
                         test_names::ByName());

// The 16- and 8-bit RGB formats: the source's pixel packed, at sizes where
// the 256-pixel tile repeats along rows (an odd width) and down.
TEST_P(Gen2RgbSource, PackedSixteenAndEightBitFormatsAreThePixelPacked)
{
    const Size& s = GetParam();
    for (const int code : {1, 3, 4}) {  // RGB16 (R high), BGR16 (B high), RGB8 (3-3-2)
        Gen2Picture p(code, s.width, s.height, true);
        const uint64_t f = 77;
        p.setFrame(f);
        const std::vector<uint8_t> b = Whole(p);
        const uint32_t bpp = code == 4 ? 1 : 2;
        ASSERT_EQ(b.size(), uint64_t(s.width) * s.height * bpp);
        for (uint32_t y = 0; y < s.height; y++)
            for (uint32_t x = 0; x < s.width; x++) {
                const uint8_t r = uint8_t(x + 4 * f), g = uint8_t(2 * y + f), bl = uint8_t((x ^ y) + 8 * f);
                const size_t i = (size_t(y) * s.width + x) * bpp;
                if (code == 4) {
                    ASSERT_EQ(b[i], uint8_t((r & 0xC0) | ((g >> 5) << 3) | (bl >> 5))) << x << "," << y;
                    continue;
                }
                const uint8_t hi = code == 1 ? r : bl, lo = code == 1 ? bl : r;
                const uint16_t v = uint16_t((hi >> 3) << 11 | (g >> 2) << 5 | (lo >> 3));
                ASSERT_EQ(b[i] | b[i + 1] << 8, v) << "code " << code << " at " << x << "," << y;
            }
    }
}

// Luma, Cb and Cr of the source's pixel x,y in frame f (BT.601, video range).
void Yuv(uint32_t x, uint32_t y, uint64_t f, uint8_t* c)
{
    const int r = uint8_t(x + 4 * f), g = uint8_t(2 * y + f), b = uint8_t((x ^ y) + 8 * f);
    c[0] = uint8_t(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
    c[1] = uint8_t(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
    c[2] = uint8_t(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

struct YuvCase {
    const char* name;
    int code;
};
void PrintTo(const YuvCase& c, std::ostream* os) { *os << c.name; }
class Gen2YuvSource : public ::testing::TestWithParam<YuvCase> {};

// Every format carries the picture the RGB formats carry: a later frame is
// the moving source converted, not frame 0 shifted.
TEST_P(Gen2YuvSource, IsTheRgbFrameConverted)
{
    const int code = GetParam().code;
    const uint32_t w = 640, h = 300;
    Gen2Picture p(code, w, h, true);
    for (uint64_t f : {uint64_t(0), uint64_t(1), uint64_t(41), uint64_t(300)}) {
        p.setFrame(f);
        const std::vector<uint8_t> b = Whole(p);
        const size_t y0 = size_t(w) * h, c = y0 / 4, first = (y0 + 31) & ~size_t(31),
                     second = (first + c + 31) & ~size_t(31);
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                uint8_t v[3], left[3];
                Yuv(x, y, f, v);
                Yuv(x & ~1u, y, f, left);  // 4:2:2 chroma: the pair's left pixel
                const size_t i = size_t(y) * w + x, k = size_t(y / 2) * (w / 2) + x / 2;
                const bool chromaSite = x % 2 == 0 && y % 2 == 0;
                switch (code) {
                case 7:  // YUY2: Y0 Cb Y1 Cr
                    ASSERT_EQ(b[2 * i], v[0]) << "frame " << f << " at " << x << "," << y;
                    ASSERT_EQ(b[2 * i + 1], left[x % 2 ? 2 : 1]) << "frame " << f << " at " << x << "," << y;
                    break;
                case 6:  // UYVY: Cb Y0 Cr Y1
                    ASSERT_EQ(b[2 * i + 1], v[0]) << "frame " << f << " at " << x << "," << y;
                    ASSERT_EQ(b[2 * i], left[x % 2 ? 2 : 1]) << "frame " << f << " at " << x << "," << y;
                    break;
                case 8:  // Y8
                    ASSERT_EQ(b[i], v[0]) << "frame " << f << " at " << x << "," << y;
                    break;
                default:  // 4:2:0: the Y plane, chroma of every other pixel and row
                    ASSERT_EQ(b[i], v[0]) << "frame " << f << " at " << x << "," << y;
                    if (!chromaSite) break;
                    if (code == 12) {  // NV12: Cb Cr pairs after the Y plane
                        ASSERT_EQ(b[y0 + 2 * k], v[1]) << "frame " << f << " at " << x << "," << y;
                        ASSERT_EQ(b[y0 + 2 * k + 1], v[2]) << "frame " << f << " at " << x << "," << y;
                    } else {  // I420: Cb then Cr; YV12: Cr then Cb (aligned planes)
                        ASSERT_EQ(b[first + k], v[code == 9 ? 1 : 2]) << "frame " << f << " at " << x << "," << y;
                        ASSERT_EQ(b[second + k], v[code == 9 ? 2 : 1]) << "frame " << f << " at " << x << "," << y;
                    }
                }
            }
    }
}

INSTANTIATE_TEST_SUITE_P(Gen2, Gen2YuvSource,
                         ::testing::Values(YuvCase{"Uyvy", 6}, YuvCase{"YUY2", 7}, YuvCase{"Y8", 8},
                                           YuvCase{"I420", 9}, YuvCase{"YV12", 10}, YuvCase{"NV12", 12}),
                         test_names::ByName());

struct Format {
    const char* name;
    int code;
};
void PrintTo(const Format& f, std::ostream* os) { *os << f.name; }
class Gen2PictureFormats : public ::testing::TestWithParam<Format> {};

TEST_P(Gen2PictureFormats, PiecesOfAFrameAreTheFrameWhole)
{
    // 301 x 263: the tile repeats along rows and down, odd widths included.
    for (const bool aligned : {true, false}) {
        Gen2Picture p(GetParam().code, 301, 263, aligned);
        p.setFrame(300);
        const std::vector<uint8_t> whole = Whole(p);
        ASSERT_FALSE(whole.empty());
        std::vector<uint8_t> pieces(whole.size() + 999, 0xEE);
        for (uint64_t at = 0, n = 1; at < pieces.size(); at += n, n = n * 7 % 4093 + 1)
            p.bytes(at, std::min<uint64_t>(at + n, pieces.size()), pieces.data() + at);
        ASSERT_EQ(0, memcmp(pieces.data(), whole.data(), whole.size()));
        for (size_t i = whole.size(); i < pieces.size(); i++) ASSERT_EQ(pieces[i], 0) << "past the end, " << i;
        // The same frame again from a fresh picture: nothing kept from before.
        std::vector<uint8_t> again;
        Gen2BoardModel::RenderFrame(GetParam().code, 301, 263, 300, aligned, again);
        EXPECT_EQ(again, whole);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gen2, Gen2PictureFormats,
    ::testing::Values(Format{"RGB24", 0}, Format{"RGB16", 1}, Format{"BGR24", 2}, Format{"BGR16", 3},
                      Format{"RGB8", 4}, Format{"Uyvy", 6}, Format{"YUY2", 7}, Format{"Y8", 8}, Format{"I420", 9},
                      Format{"YV12", 10}, Format{"ARGB32", 11}, Format{"NV12", 12}),
    test_names::ByName());

} // namespace
