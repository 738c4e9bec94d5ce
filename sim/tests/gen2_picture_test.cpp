// The second-generation board's moving source: the RGB picture against its
// formula, frames made from frame 0 by each component's step, and pieces of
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

TEST(Gen2Picture, YuvFramesStepLuma1Cb2Cr3FromFrameZero)
{
    // YUY2: Y0 Cb Y1 Cr; I420: the Y plane, then Cb, then Cr (aligned).
    Gen2Picture yuy2(7, 640, 300, true), i420(9, 640, 300, true);
    const std::vector<uint8_t> y0 = Whole(yuy2), i0 = Whole(i420);
    // Frame 0 is the RGB source converted: the pixel at 5,9 is 5, 18, 12.
    EXPECT_EQ(y0[(9 * 640 + 4) * 2 + 2], uint8_t(((66 * 5 + 129 * 18 + 25 * 12 + 128) >> 8) + 16));
    const uint64_t f = 41;
    yuy2.setFrame(f);
    i420.setFrame(f);
    const std::vector<uint8_t> y1 = Whole(yuy2), i1 = Whole(i420);
    static const uint8_t kYuy2[4] = {1, 2, 1, 3};
    for (size_t i = 0; i < y0.size(); i++) ASSERT_EQ(y1[i], uint8_t(y0[i] + kYuy2[i % 4] * f)) << i;
    const size_t y = 640 * 300, c = y / 4, cb = (y + 31) & ~size_t(31), cr = (cb + c + 31) & ~size_t(31);
    ASSERT_EQ(i0.size(), cr + c);
    for (size_t i = 0; i < i0.size(); i++) {
        const uint8_t step = i < y ? 1 : i >= cb && i < cb + c ? 2 : i >= cr ? 3 : 0;
        ASSERT_EQ(i1[i], uint8_t(i0[i] + step * f)) << i;
    }
}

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
