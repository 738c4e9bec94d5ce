// Rotations: quarter and half turns bit-exact against libyuv (RotatePlane,
// RotatePlane_16, ARGBRotate, I420Rotate; 24-bit pixels through a lossless
// ARGB round trip) in the scalar forms and at every vector level, the
// averaged 2 x 2 blocks of packed 4:2:2, refusals, the frame-record forms and
// the in-place cycle rotation.
#include <gtest/gtest.h>

#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/rotate.h>
#include <libyuv/rotate_argb.h>

#include <string>
#include <vector>

#include "common/shared/tests/format_names.h"
#include "common/shared/tests/test_util.h"
#include "common/shared/zetcom_rotate.h"

using zetcom_test::RandomBytes;

namespace {

// libyuv's result of turning a W x H frame of format id (kRotate90 clockwise,
// kRotate270 counter-clockwise, kRotate180 a half turn).
std::vector<uint8_t> Reference(const std::vector<uint8_t>& src, uint32_t id, int W, int H, libyuv::RotationMode mode) {
    // A quarter turn exchanges width and height, so a result row is H pixels long; a half turn
    // keeps W. The byte count is the same either way.
    const bool quarter = mode != libyuv::kRotate180;
    const int outW = quarter ? H : W;
    std::vector<uint8_t> out(zetcom_format_bytes(id, W, H));
    switch (id) {
    case ZetFormat_RGB8:
    case ZetFormat_Y8:
        libyuv::RotatePlane(src.data(), W, out.data(), outW, W, H, mode);
        break;
    case ZetFormat_RGB16:
    case ZetFormat_BGR16:
        // RotatePlane_16 takes its strides in 16-bit units, hence W and not W * 2, while
        // ARGBRotate below takes them in bytes.
        libyuv::RotatePlane_16(reinterpret_cast<const uint16_t*>(src.data()), W,
                               reinterpret_cast<uint16_t*>(out.data()), outW, W, H, mode);
        break;
    case ZetFormat_ARGB32:
        libyuv::ARGBRotate(src.data(), W * 4, out.data(), outW * 4, W, H, mode);
        break;
    case ZetFormat_RGB24:
    case ZetFormat_BGR24: {
        // BGR24 can share this path: turning moves whole pixels, and the two conversions undo each
        // other, so it does not matter which outer channel is called red.
        std::vector<uint8_t> a(size_t(W) * H * 4), b(a.size());
        libyuv::RGB24ToARGB(src.data(), W * 3, a.data(), W * 4, W, H);
        libyuv::ARGBRotate(a.data(), W * 4, b.data(), outW * 4, W, H, mode);
        libyuv::ARGBToRGB24(b.data(), outW * 4, out.data(), outW * 3, quarter ? H : W, quarter ? W : H);
        break;
    }
    case ZetFormat_I420:
    case ZetFormat_YV12: {
        // The planes follow each other without padding: a 4 x 4 frame has 16 luma bytes, then
        // chroma planes of 4 bytes at offsets 16 and 20. I420 and YV12 differ in which chroma
        // plane comes first, and since both planes are turned alike one call serves both.
        const size_t luma = size_t(W) * H, chroma = size_t(W / 2) * (H / 2);
        const int outCW = quarter ? H / 2 : W / 2;
        libyuv::I420Rotate(src.data(), W, src.data() + luma, W / 2, src.data() + luma + chroma, W / 2, out.data(), outW,
                           out.data() + luma, outCW, out.data() + luma + chroma, outCW, W, H, mode);
        break;
    }
    default:
        // A format without a reference fails the test here instead of quietly comparing against
        // the zeroed buffer alone.
        ADD_FAILURE() << "no reference for " << id;
    }
    return out;
}

// The size is that of the picture before the turn. Both sides must be even, as odd ones are
// refused.
struct TurnCase {
    uint32_t id;
    int32_t width, height;
};

void PrintTo(const TurnCase& c, std::ostream* os) {
    *os << test_names::FormatName(c.id) << " " << c.width << "x" << c.height;
}

// Shared by the three suites that take a TurnCase. Id and size together must differ between the
// entries of a suite, because googletest rejects duplicate names.
std::string CaseName(const ::testing::TestParamInfo<TurnCase>& info) {
    const TurnCase& c = info.param;
    return test_names::Cat(test_names::FormatName(c.id), test_names::Size(c.width, c.height));
}

// Sizes such as 34 x 18 and 66 x 130 are two more than a multiple of 16 or 64, so pixels remain
// after whole blocks of those sizes and the handling of row and column ends is exercised too. The
// 2 x 2 and 4 x 2 frames are smaller than such a block altogether.
const auto kTurnCases = ::testing::Values(
    TurnCase{ZetFormat_RGB8, 2, 2}, TurnCase{ZetFormat_Y8, 6, 4}, TurnCase{ZetFormat_Y8, 34, 18},
    TurnCase{ZetFormat_Y8, 66, 130}, TurnCase{ZetFormat_RGB8, 250, 70}, TurnCase{ZetFormat_Y8, 1920, 1080},
    TurnCase{ZetFormat_RGB16, 2, 6}, TurnCase{ZetFormat_BGR16, 34, 18}, TurnCase{ZetFormat_RGB16, 130, 66},
    TurnCase{ZetFormat_RGB24, 4, 2}, TurnCase{ZetFormat_BGR24, 34, 18}, TurnCase{ZetFormat_RGB24, 130, 66},
    TurnCase{ZetFormat_ARGB32, 4, 2}, TurnCase{ZetFormat_ARGB32, 34, 18}, TurnCase{ZetFormat_ARGB32, 130, 66},
    TurnCase{ZetFormat_I420, 4, 4}, TurnCase{ZetFormat_I420, 36, 20}, TurnCase{ZetFormat_YV12, 130, 66},
    TurnCase{ZetFormat_I420, 640, 360});

class QuarterTurn : public ::testing::TestWithParam<TurnCase> {};

TEST_P(QuarterTurn, MatchesLibyuvInBothDirections) {
    const TurnCase& c = GetParam();
    const uint32_t bytes = zetcom_format_bytes(c.id, c.width, c.height);
    const auto src = RandomBytes(bytes, c.id * 7 + uint32_t(c.width));
    for (uint32_t cw : {1u, 0u}) {
        // The reference depends on the direction alone, so it is computed once and every processor
        // level is held to the same bytes.
        const auto expect = Reference(src, c.id, c.width, c.height, cw ? libyuv::kRotate90 : libyuv::kRotate270);
        for (zetcom_cpu_level level : zetcom_test::AllLevels()) {
            // Declared inside the loop, so this limit is destroyed before the next level sets its
            // own.
            zetcom_test::CpuLimit limit(level);
            SCOPED_TRACE(std::string(cw ? "clockwise, " : "counter-clockwise, ") + zetcom_cpu_level_name(level));
            // Eight bytes beyond the picture hold a known pattern. The length given in the record
            // leaves them out, and the check of out[bytes] below catches a write that runs past
            // the end.
            std::vector<uint8_t> out(bytes + 8, 0xA5);
            // The source word carries a scale mode, a rotation and the bottom-up flag. After the
            // turn just the id and the bottom-up flag may remain, and the rotation bits do not
            // choose the direction: that comes from the cw argument, which is also tried as 0
            // here.
            zetcom_image s{const_cast<uint8_t*>(src.data()), bytes, c.width, c.height,
                           c.id | (2u << 16) | (ZetRotate_CW << 20) | ZetFormat_BottomUp};
            // Size and format start at zero because the call fills them in; the buffer and its
            // length must be set beforehand.
            zetcom_image d{out.data(), bytes, 0, 0, 0};
            ASSERT_TRUE(zetcom_rotate90(&d, &s, cw));
            EXPECT_EQ(d.width, c.height);
            EXPECT_EQ(d.height, c.width);
            EXPECT_EQ(d.format, c.id | ZetFormat_BottomUp);
            EXPECT_TRUE(std::equal(expect.begin(), expect.end(), out.begin()));
            EXPECT_EQ(out[bytes], 0xA5);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, QuarterTurn, kTurnCases, CaseName);

class HalfTurn : public ::testing::TestWithParam<TurnCase> {};

TEST_P(HalfTurn, MatchesLibyuvInPlace) {
    const TurnCase& c = GetParam();
    const uint32_t bytes = zetcom_format_bytes(c.id, c.width, c.height);
    const auto original = RandomBytes(bytes, c.id * 5 + uint32_t(c.height));
    const auto expect = Reference(original, c.id, c.width, c.height, libyuv::kRotate180);
    for (zetcom_cpu_level level : zetcom_test::AllLevels()) {
        zetcom_test::CpuLimit limit(level);
        SCOPED_TRACE(zetcom_cpu_level_name(level));
        // The turn overwrites its input, so each level starts from a fresh copy. Reusing the
        // buffer would turn the picture back at every second level.
        auto buffer = original;
        // The scale and rotation bits set here must be gone from the word afterwards, leaving the
        // bare id.
        zetcom_image img{buffer.data(), bytes, c.width, c.height, c.id | (5u << 16) | (ZetRotate_180 << 20)};
        ASSERT_TRUE(zetcom_rotate180(&img));
        EXPECT_EQ(img.format, c.id);
        EXPECT_EQ(img.width, c.width);
        EXPECT_EQ(buffer, expect);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, HalfTurn, kTurnCases, CaseName);

// Packed 4:2:2: the model below follows the block rule pixel by pixel.
std::vector<uint8_t> TurnPairsModel(const std::vector<uint8_t>& src, int W, int H, bool cw, int y0, int u, int y1,
                                    int v) {
    std::vector<uint8_t> out(src.size());
    // Two pixels share four bytes, so column c lies in the group at (c / 2) * 4 and odd columns
    // take the second luma. For YUY2 with W = 4, column 3 of row 1 is byte 8 + 4 + 2 = 14.
    auto Y = [&](int c, int r) { return src[size_t(r) * W * 2 + (c / 2) * 4 + (c % 2 ? y1 : y0)]; };
    auto C = [&](int c, int r, int off) { return src[size_t(r) * W * 2 + (c / 2) * 4 + off]; };
    const int OW = H; // result width
    for (int r = 0; r < H; ++r)
        for (int c = 0; c < W; ++c) {
            // Clockwise, the source row counted from the bottom becomes the result column and the
            // source column becomes the result row; counter-clockwise it is the reverse. In a 4 x
            // 2 frame the top-left pixel goes clockwise to column 1 of row 0, and
            // counter-clockwise to column 0 of row 3.
            const int oc = cw ? H - 1 - r : r, orow = cw ? c : W - 1 - c;
            const size_t pair = size_t(orow) * OW * 2 + (oc / 2) * 4;
            out[pair + (oc % 2 ? y1 : y0)] = Y(c, r);
            // A result pair is made of two pixels that stood one above the other, in source rows
            // r0 and r0 + 1. Its chroma is therefore the mean of those rows, rounded down. Both
            // pixels of the pair store the same value, so the repeated write does no harm. The
            // height must be even, or r0 + 1 would lie outside the frame.
            const int r0 = r & ~1;
            out[pair + u] = uint8_t((C(c, r0, u) + C(c, r0 + 1, u)) >> 1);
            out[pair + v] = uint8_t((C(c, r0, v) + C(c, r0 + 1, v)) >> 1);
        }
    return out;
}

TEST(QuarterTurnPacked422, TurnsBlocksWithAveragedChroma) {
    // The four numbers are the byte offsets of first luma, U, second luma and V within a group:
    // YUY2 starts with luma, 2VUY with U.
    for (auto [id, y0, u, y1, v] : {std::tuple{ZetFormat_YUY2, 0, 1, 2, 3}, std::tuple{ZetFormat_2VUY, 1, 0, 3, 2}}) {
        for (auto [W, H] : {std::pair{2, 2}, std::pair{4, 2}, std::pair{6, 8}, std::pair{70, 34}}) {
            const uint32_t bytes = zetcom_format_bytes(id, W, H);
            const auto src = RandomBytes(bytes, uint32_t(W * H) + id);
            for (uint32_t cw : {0u, 1u}) {
                SCOPED_TRACE(std::to_string(id) + " " + std::to_string(W) + "x" + std::to_string(H) + " cw " +
                             std::to_string(cw));
                std::vector<uint8_t> out(bytes);
                zetcom_image s{const_cast<uint8_t*>(src.data()), bytes, W, H, id};
                zetcom_image d{out.data(), bytes, 0, 0, 0};
                ASSERT_TRUE(zetcom_rotate90(&d, &s, cw));
                EXPECT_EQ(out, TurnPairsModel(src, W, H, cw != 0, y0, u, y1, v));
            }
        }
    }
}

TEST(QuarterTurnPacked422, AveragesTheUOfTwoRows) {
    // Row 0 has luma 10 and 20 with U 100 and V 40; row 1 has luma 30 and 40 with U 201 and V 60.
    // U becomes (100 + 201) >> 1 = 150, the half dropped, and V becomes (40 + 60) >> 1 = 50.
    std::vector<uint8_t> src = {10, 100, 20, 40, 30, 201, 40, 60}; // 2 x 2 YUY2
    std::vector<uint8_t> out(8);
    zetcom_image s{src.data(), 8, 2, 2, ZetFormat_YUY2};
    zetcom_image d{out.data(), 8, 0, 0, 0};
    ASSERT_TRUE(zetcom_rotate90(&d, &s, 1));
    EXPECT_EQ(out[1], 150);
    EXPECT_EQ(out[3], 50);
    EXPECT_EQ(out[0], 30); // clockwise: the bottom-left pixel comes first
    EXPECT_EQ(out[2], 10);
}

TEST(QuarterTurn, ClockwiseTopLeftLandsAtColumnOneOfRowZero) {
    // Each byte holds its own index, so the top-left pixel is 0, 1, 2, 3. With a height of 2 it
    // lands in column 1, bytes 4 to 7, and the two checks also show that the order of the bytes
    // within a pixel is kept.
    std::vector<uint8_t> src(4 * 2 * 4);
    for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i);
    std::vector<uint8_t> out(src.size());
    zetcom_image s{src.data(), uint32_t(src.size()), 4, 2, ZetFormat_ARGB32};
    zetcom_image d{out.data(), uint32_t(out.size()), 0, 0, 0};
    ASSERT_TRUE(zetcom_rotate90(&d, &s, 1));
    EXPECT_EQ(out[4], 0); // result row 0, column 1
    EXPECT_EQ(out[7], 3);
}

struct RefuseCase {
    const char* what;
    uint32_t id;
    int32_t width, height;
    int srcShort, dstShort; // bytes missing from each buffer
};

void PrintTo(const RefuseCase& c, std::ostream* os) {
    *os << c.what << ": " << test_names::FormatName(c.id) << " " << c.width << "x" << c.height;
}

class TurnRefuses : public ::testing::TestWithParam<RefuseCase> {};

TEST_P(TurnRefuses, LeavesTheDestinationUnchanged) {
    const RefuseCase& c = GetParam();
    const uint32_t bytes = zetcom_format_bytes(c.id, c.width, c.height);
    // Both vectors are larger than the picture; a short buffer is simulated by the length in the
    // record alone, so even a call that wrongly went ahead would stay within the memory.
    std::vector<uint8_t> src(bytes + 16, 1), dst(bytes + 16, 0xA5);
    zetcom_image s{src.data(), uint32_t(int(bytes) - c.srcShort), c.width, c.height, c.id};
    // The odd-looking size and format are markers: a refused call must leave the record as it was,
    // not just the pixels.
    zetcom_image d{dst.data(), uint32_t(int(bytes) - c.dstShort), 7, 9, 1234};
    EXPECT_FALSE(zetcom_rotate90(&d, &s, 1));
    EXPECT_EQ(d.width, 7);
    EXPECT_EQ(d.height, 9);
    EXPECT_EQ(d.format, 1234u);
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t v) { return v == 0xA5; }));
}

INSTANTIATE_TEST_SUITE_P(Cases, TurnRefuses,
                         ::testing::Values(RefuseCase{"odd_width", ZetFormat_RGB24, 5, 4, 0, 0},
                                           RefuseCase{"odd_height", ZetFormat_Y8, 4, 3, 0, 0},
                                           RefuseCase{"rgb4", ZetFormat_RGB4, 4, 4, 0, 0},
                                           RefuseCase{"nv12", ZetFormat_NV12, 4, 4, 0, 0},
                                           RefuseCase{"compressed", ZetFormat_CYUY2, 4, 4, 0, 0},
                                           RefuseCase{"short_destination", ZetFormat_ARGB32, 4, 4, 0, 1},
                                           RefuseCase{"short_source", ZetFormat_ARGB32, 4, 4, 1, 0}),
                         [](const auto& info) { return test_names::Words(info.param.what); });

// The source covers bytes 0 to 63 and the destination bytes 32 to 95, so half of each is shared.
// The second call passes one record as both, the full overlap.
TEST(QuarterTurn, RefusesOverlappingBuffers) {
    std::vector<uint8_t> buffer(200, 3);
    zetcom_image s{buffer.data(), 64, 4, 4, ZetFormat_ARGB32};
    zetcom_image d{buffer.data() + 32, 64, 0, 0, 0};
    EXPECT_FALSE(zetcom_rotate90(&d, &s, 0));
    EXPECT_FALSE(zetcom_rotate90(&s, &s, 0));
}

// Reversing whole four-byte groups alone would leave the two pixels of a pair in the wrong order,
// so the lumas swap as well while U and V keep their places. The first group 10, 20, 30, 40 ends
// up last as 30, 20, 10, 40. In 2VUY the lumas are bytes 1 and 3, so 20, 10, 40, 30 becomes 20,
// 30, 40, 10.
TEST(HalfTurn, PackedPairsReverseTheirLumaAndKeepTheirChroma) {
    std::vector<uint8_t> buffer = {10, 20, 30, 40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    zetcom_image img{buffer.data(), 16, 4, 2, ZetFormat_YUY2};
    ASSERT_TRUE(zetcom_rotate180(&img));
    EXPECT_EQ(std::vector<uint8_t>(buffer.end() - 4, buffer.end()), (std::vector<uint8_t>{30, 20, 10, 40}));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4), (std::vector<uint8_t>{11, 10, 9, 12}));
    std::vector<uint8_t> uyvy = {20, 10, 40, 30, 1, 2, 3, 4};
    zetcom_image img2{uyvy.data(), 8, 2, 2, ZetFormat_2VUY};
    ASSERT_TRUE(zetcom_rotate180(&img2));
    EXPECT_EQ(uyvy, (std::vector<uint8_t>{1, 4, 3, 2, 20, 30, 40, 10}));
}

TEST(HalfTurn, Rgb4SwapsTheNibblesOfExchangedBytes) {
    // Two rows of four pixels, numbered 1 to 8 by nibble. A half turn reads them backwards from 8
    // to 1, so each byte changes place and its nibbles swap: 0x12 at the front becomes 0x21 at the
    // end.
    std::vector<uint8_t> buffer = {0x12, 0x34, 0x56, 0x78};
    zetcom_image img{buffer.data(), 4, 4, 2, ZetFormat_RGB4};
    ASSERT_TRUE(zetcom_rotate180(&img));
    EXPECT_EQ(buffer, (std::vector<uint8_t>{0x87, 0x65, 0x43, 0x21}));
}

TEST(HalfTurn, RefusesOddSizesNv12AndShortBuffers) {
    std::vector<uint8_t> buffer(256, 7);
    const auto before = buffer;
    // A 5 x 4 frame needs 60 bytes and the buffer has 256, so the odd width is the reason for the
    // refusal.
    zetcom_image odd{buffer.data(), 256, 5, 4, ZetFormat_RGB24};
    EXPECT_FALSE(zetcom_rotate180(&odd));
    zetcom_image nv12{buffer.data(), 256, 4, 4, ZetFormat_NV12};
    EXPECT_FALSE(zetcom_rotate180(&nv12));
    // The frame needs 4 x 4 x 4 = 64 bytes, one more than the record admits to.
    zetcom_image shortBuf{buffer.data(), 63, 4, 4, ZetFormat_ARGB32};
    EXPECT_FALSE(zetcom_rotate180(&shortBuf));
    zetcom_image compressed{buffer.data(), 256, 4, 4, ZetFormat_CBGR24};
    EXPECT_FALSE(zetcom_rotate180(&compressed));
    EXPECT_EQ(buffer, before);
    // A frame of no rows counts as success: the rotation bits are cleared and no byte is touched.
    zetcom_image empty{buffer.data(), 256, 8, 0, ZetFormat_RGB24 | (1u << 20)};
    EXPECT_TRUE(zetcom_rotate180(&empty));
    EXPECT_EQ(empty.format, uint32_t(ZetFormat_RGB24));
    EXPECT_EQ(buffer, before);
}

// ---------------------------------------------------------------------------
// Frame records

TEST(RotateRecords, QuarterTurnUsesCropOrModeSizeAndStoresTheResult) {
    const int W = 6, H = 4;
    const auto src = RandomBytes(W * H * 4, 21);
    std::vector<uint8_t> out(src.size()), expect(src.size());
    ioctl_grabframe2 s{};
    s.buffer = const_cast<uint8_t*>(src.data());
    s.buffer_len = uint32_t(src.size());
    s.format = ZetFormat_ARGB32 | (2u << 20);
    s.crop = {0, 0, W, 0}; // height from the mode
    // The mode width of 640 must be ignored, since the crop gives a width of 6; the crop height of
    // 0 is what brings in the mode height of 4.
    s.mode = {640, H, 60000};
    ioctl_grabframe2 d{};
    d.buffer = out.data();
    d.buffer_len = uint32_t(out.size());
    ASSERT_TRUE(zetcom_rotate90_ext(&d, &s, 1));
    // The turned size is stored in the crop of the destination record, whose format also loses the
    // rotation bits.
    EXPECT_EQ(d.crop.width, H);
    EXPECT_EQ(d.crop.height, W);
    EXPECT_EQ(d.format, uint32_t(ZetFormat_ARGB32));
    // The plain image form, checked against libyuv above, supplies the expected bytes for the
    // record form.
    zetcom_image is{const_cast<uint8_t*>(src.data()), uint32_t(src.size()), W, H, ZetFormat_ARGB32};
    zetcom_image id{expect.data(), uint32_t(expect.size()), 0, 0, 0};
    ASSERT_TRUE(zetcom_rotate90(&id, &is, 1));
    EXPECT_EQ(out, expect);
    // A buffer length below the picture is refused.
    d.buffer_len = uint32_t(out.size() - 1);
    EXPECT_FALSE(zetcom_rotate90_ext(&d, &s, 1));
}

TEST(RotateRecords, HalfTurnStoresTheNewFormatWord) {
    auto buffer = RandomBytes(8 * 2 * 3, 22);
    ioctl_grabframe2 f{};
    f.buffer = buffer.data();
    f.buffer_len = uint32_t(buffer.size());
    f.format = ZetFormat_BGR24 | (3u << 20) | ZetFormat_BottomUp;
    f.crop = {0, 0, 8, 2};
    ASSERT_TRUE(zetcom_rotate180_ext(&f));
    EXPECT_EQ(f.format, uint32_t(ZetFormat_BGR24) | ZetFormat_BottomUp);
    // The picture takes 8 x 2 x 3 = 48 bytes, so a length of 10 is refused.
    f.buffer_len = 10;
    EXPECT_FALSE(zetcom_rotate180_ext(&f));
}

// ---------------------------------------------------------------------------
// In-place quarter turn by cycles

class InPlaceTurn : public ::testing::TestWithParam<TurnCase> {};

TEST_P(InPlaceTurn, EqualsTheTurnIntoASecondBuffer) {
    const TurnCase& c = GetParam();
    const uint32_t bytes = zetcom_format_bytes(c.id, c.width, c.height);
    const auto src = RandomBytes(bytes, 33 + uint32_t(c.width));
    // Static, so one cache serves all instances of this suite in a process. It meets new sizes,
    // pixel widths and directions, and must not apply a plan prepared for another turn; the third
    // pass returns to clockwise after a counter-clockwise one.
    static zetcom_rotation90ip_cache cache{};
    for (uint32_t cw : {1u, 0u, 1u}) {
        std::vector<uint8_t> expect(bytes);
        // Source of the reference turn first, then the buffer turned in place. The order matters,
        // because the in-place turn destroys the original picture.
        std::vector<uint8_t> copy(src);
        // Packed YUV moves as plain 16-bit units: compare with RGB16.
        const uint32_t plain = zetcom_format_bpp(c.id) == 16 ? uint32_t(ZetFormat_RGB16) : c.id;
        zetcom_image s{copy.data(), bytes, c.width, c.height, plain};
        zetcom_image d{expect.data(), bytes, 0, 0, 0};
        ASSERT_TRUE(zetcom_rotate90(&d, &s, cw));
        zetcom_image img{copy.data(), bytes, c.width, c.height, c.id};
        ASSERT_TRUE(zetcom_rotation90ip_rotate(&cache, &img, cw));
        EXPECT_EQ(img.width, c.height);
        EXPECT_EQ(img.height, c.width);
        EXPECT_EQ(copy, expect);
    }
#ifdef ZETCOM_KERNEL
    // The cache outlives the test, yet no block taken from the kernel allocator may still be held
    // once the turns are done.
    EXPECT_EQ(zetcom_test::LiveKernelBlocks(), 0);
#endif
}

INSTANTIATE_TEST_SUITE_P(Formats, InPlaceTurn,
                         ::testing::Values(TurnCase{ZetFormat_Y8, 8, 8}, TurnCase{ZetFormat_RGB24, 6, 6},
                                           TurnCase{ZetFormat_RGB16, 6, 4}, TurnCase{ZetFormat_Y8, 10, 4},
                                           TurnCase{ZetFormat_YUY2, 12, 6}, TurnCase{ZetFormat_BGR24, 16, 2}),
                         CaseName);

TEST(InPlaceTurnLimits, TooManyCyclesTurnNothingAndKeepTheSize) {
    // A clockwise turn of 256 x 128 pixels has 1096 cycles, more than the cache holds.
    const int W = 256, H = 128;
    auto buffer = RandomBytes(W * H, 44);
    const auto before = buffer;
    zetcom_rotation90ip_cache cache{};
    zetcom_image img{buffer.data(), uint32_t(buffer.size()), W, H, ZetFormat_Y8};
    // A refusal must leave the record's size unswapped and the pixels as they were, so the caller
    // still has a valid picture.
    EXPECT_FALSE(zetcom_rotation90ip_rotate(&cache, &img, 1));
    EXPECT_EQ(img.width, W);
    EXPECT_EQ(img.height, H);
    EXPECT_EQ(buffer, before);
    EXPECT_FALSE(zetcom_rotation90ip_rotate(&cache, &img, 1)); // the failed cache is not reused
    EXPECT_EQ(img.width, W);
#ifdef ZETCOM_KERNEL
    EXPECT_EQ(zetcom_test::LiveKernelBlocks(), 0);
#endif
}

// The in-place turn takes 8, 16 and 24-bit pixels in a single plane, so ARGB32 and planar I420 are
// refused. The last case has an accepted format but declares 10 of the 16 bytes it needs.
TEST(InPlaceTurnLimits, RefusesOtherPixelSizes) {
    std::vector<uint8_t> buffer(64);
    zetcom_rotation90ip_cache cache{};
    zetcom_image argb{buffer.data(), 64, 4, 4, ZetFormat_ARGB32};
    EXPECT_FALSE(zetcom_rotation90ip_rotate(&cache, &argb, 1));
    zetcom_image i420{buffer.data(), 64, 4, 4, ZetFormat_I420};
    EXPECT_FALSE(zetcom_rotation90ip_rotate(&cache, &i420, 1));
    zetcom_image shortBuf{buffer.data(), 10, 4, 4, ZetFormat_Y8};
    EXPECT_FALSE(zetcom_rotation90ip_rotate(&cache, &shortBuf, 1));
}

}  // namespace
