// Format word: bits per pixel of every id, byte counts in 64 bits with the
// refusal of oversized frames, field accessors, palettes and channel masks.
#include <gtest/gtest.h>

#include "common/shared/tests/format_names.h"
#include "common/shared/tests/test_util.h"
#include "common/shared/zetcom_format.h"
#include "common/shared/zetcom_rgb.h"

namespace {

// Checks the format-word helpers by calling them on literal words and comparing the results with
// constants. Bit counts come from a table of BppCase values, one test instance for each, while
// byte counts, field accessors, palettes and masks are checked by direct calls and array reads. No
// state passes between the tests, so they can run in any order.
struct BppCase {
    uint32_t format;
    int32_t bpp;
};

void PrintTo(const BppCase& c, std::ostream* os) { *os << test_names::FormatName(c.format) << ": " << c.bpp << " bpp"; }

class FormatBpp : public ::testing::TestWithParam<BppCase> {};

TEST_P(FormatBpp, FollowsTheSizingRule) {
    EXPECT_EQ(zetcom_format_bpp(GetParam().format), GetParam().bpp);
}

// googletest needs a unique name for each instance. The YUY2 entry with upper bits gets suffixes
// from FormatName and so differs from plain YUY2, and unknown ids print in hex, as in Id0105.
INSTANTIATE_TEST_SUITE_P(
    AllIds, FormatBpp,
    ::testing::Values(BppCase{ZetFormat_RGB4, 4}, BppCase{ZetFormat_RGB8, 8}, BppCase{ZetFormat_RGB16, 16},
                      BppCase{ZetFormat_RGB24, 24}, BppCase{ZetFormat_YUY2, 16}, BppCase{ZetFormat_YV12, 12},
                      BppCase{ZetFormat_2VUY, 16}, BppCase{ZetFormat_BGR16, 16}, BppCase{ZetFormat_Y8, 8},
                      BppCase{ZetFormat_CRGB24, 24}, BppCase{ZetFormat_CYUY2, 16}, BppCase{ZetFormat_BGR24, 24},
                      BppCase{ZetFormat_CBGR24, 24}, BppCase{ZetFormat_I420, 12}, BppCase{ZetFormat_ARGB32, 32},
                      BppCase{ZetFormat_NV12, 12}, BppCase{ZetFormat_C2VUY, 16},
                      // Upper bits do not matter; low five bits win; unknown ids give 0.
                      BppCase{ZetFormat_YUY2 | 0x80310000u, 16}, BppCase{0x0105, 5}, BppCase{0x0E00, 0},
                      BppCase{0, 0}),
    [](const auto& info) { return test_names::FormatName(info.param.format); });

TEST(FormatWord, ByteCountsAreComputedIn64BitsAndRefuseOversizedFrames) {
    EXPECT_EQ(zetcom_format_bytes(ZetFormat_RGB24, 640, 480), 640u * 480 * 3);
    EXPECT_EQ(zetcom_format_bytes(ZetFormat_YV12, 640, 480), 640u * 480 * 3 / 2);
    EXPECT_EQ(zetcom_format_bytes(ZetFormat_RGB4, 3, 1), 1u); // truncated
    EXPECT_EQ(zetcom_format_bytes(0x0E00, 640, 480), 0u);
    EXPECT_EQ(zetcom_format_bytes(ZetFormat_RGB24, -2, 4), 0u);
    // 32768 x 32768 x 4 overflows 32 bits: refused rather than wrapped.
    EXPECT_EQ(zetcom_format_bytes(ZetFormat_ARGB32, 32768, 32768), 0u);
    // 65536 x 8191 x 4 is 2147221504, just under 2^31, and passes; one more row gives exactly 2^31
    // and is refused.
    EXPECT_EQ(zetcom_format_bytes(ZetFormat_ARGB32, 65536, 8191), 65536u * 8191 * 4);
    EXPECT_EQ(zetcom_format_bytes(ZetFormat_ARGB32, 65536, 8192), 0u);
    // The largest sizes a header can claim must not overflow 64 bits either.
    EXPECT_EQ(zetcom_format_bytes(ZetFormat_ARGB32, INT32_MAX, INT32_MAX), 0u);
    EXPECT_EQ(zetcom_format_bytes(ZetFormat_RGB4, INT32_MAX, 7), 0u);
}

TEST(FormatWord, FieldsAreReadFromTheirBits) {
    const uint32_t word = ZetFormat_I420 | (3u << 16) | (ZetRotate_CW << 20) | ZetFormat_BottomUp;
    EXPECT_EQ(zetcom_format_id(word), ZetFormat_I420);
    EXPECT_EQ(zetcom_format_scale(word), 3u);
    EXPECT_EQ(zetcom_format_rotation(word), ZetRotate_CW);
    EXPECT_TRUE(zetcom_format_is_compressed(ZetFormat_C2VUY | ZetFormat_BottomUp));
    EXPECT_FALSE(zetcom_format_is_compressed(ZetFormat_NV12));
}

TEST(Palettes, HoldTheIndexedColours) {
    // RGB4: bit 3 blue, bits 1-2 green, bit 0 red; entries are B, G, R, 0.
    EXPECT_EQ(zet_palette_4bpp[0][0] | zet_palette_4bpp[0][1] | zet_palette_4bpp[0][2], 0);
    // Index 9 is binary 1001, so blue and red are full; index 6 is 0110, both green bits; index 2
    // is 0010, a single green step of 85.
    EXPECT_EQ(zet_palette_4bpp[9][0], 255);
    EXPECT_EQ(zet_palette_4bpp[9][2], 255);
    EXPECT_EQ(zet_palette_4bpp[6][1], 255);
    EXPECT_EQ(zet_palette_4bpp[2][1], 85);
    const uint8_t seven[8] = {0, 36, 73, 109, 146, 182, 219, 255};
    // An 8-bit index holds blue in bits 0-2, green in bits 3-5 and red in bits 6-7. Index 0xD1 is
    // 11 010 001: blue seven[1] = 36, green seven[2] = 73, red 85 * 3 = 255.
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(zet_palette_8bpp[i][0], seven[i & 7]) << i;
        EXPECT_EQ(zet_palette_8bpp[i][1], seven[(i >> 3) & 7]) << i;
        EXPECT_EQ(zet_palette_8bpp[i][2], 85 * (i >> 6)) << i;
        EXPECT_EQ(zet_palette_8bpp[i][3], 0);
        EXPECT_EQ(zet_palette_y8[i][0], i);
        EXPECT_EQ(zet_palette_y8[i][1], i);
        EXPECT_EQ(zet_palette_y8[i][2], i);
        EXPECT_EQ(zet_palette_y8[i][3], 0);
    }
    // The masks are in the order red, green, blue, so entries 0 and 2 trade places between RGB16
    // and BGR16.
    EXPECT_EQ(zet_mask_rgb16[0], 0xF800u);
    EXPECT_EQ(zet_mask_rgb16[1], 0x07E0u);
    EXPECT_EQ(zet_mask_rgb16[2], 0x001Fu);
    EXPECT_EQ(zet_mask_bgr16[0], 0x001Fu);
    EXPECT_EQ(zet_mask_bgr16[2], 0xF800u);
}

}  // namespace
