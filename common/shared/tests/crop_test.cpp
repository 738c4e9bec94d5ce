// Rectangles and crop: the normalisation table, intersection and union with
// hostile values, and crops of packed and planar frames against a
// straightforward copy, in place, bottom-up, and with short buffers.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "common/shared/tests/format_names.h"
#include "common/shared/tests/test_util.h"
#include "common/shared/zetcom_crop.h"

using zetcom_test::RandomBytes;

namespace {

// Compares field by field. EXPECT_EQ could not find this overload, because argument-dependent
// lookup for zet_rect does not look into this unnamed namespace; the tests therefore write
// EXPECT_TRUE(a == b).
bool operator==(const zet_rect& a, const zet_rect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The out member counts for rows with ok set; refused rows leave it as {} and the test does not
// look at it.
struct NormCase {
    const char* name;
    zet_rect in;
    int32_t width, height;
    uint32_t format;
    bool ok;
    zet_rect out;
};

void PrintTo(const zet_rect& r, std::ostream* os) { *os << r.x << "," << r.y << " " << r.width << "x" << r.height; }

// gtest finds this overload through NormCase, which lives in the same namespace, and uses it to
// describe a failing case.
void PrintTo(const NormCase& c, std::ostream* os) {
    PrintTo(c.in, os);
    *os << " in " << test_names::FormatName(c.format) << " " << c.width << "x" << c.height << " -> ";
    if (c.ok)
        PrintTo(c.out, os);
    else
        *os << "refused";
}

class NormalizeRect : public ::testing::TestWithParam<NormCase> {};

// The rectangle is normalised in place, so r starts as a copy of the input. After a refusal the
// test checks the return value alone and says nothing about what r holds.
TEST_P(NormalizeRect, ClipsAndAlignsToTheFrame) {
    const NormCase& c = GetParam();
    zet_rect r = c.in;
    EXPECT_EQ(zetcom_crop_normalize_rect(&r, c.width, c.height, c.format), c.ok);
    if (c.ok) {
        EXPECT_TRUE(r == c.out) << r.x << "," << r.y << "," << r.width << "," << r.height;
    }
}

// The expected values show the rounding. Columns 3 to 13 become 4 to 12: the start goes up and the
// end goes down to a multiple of 4. For YV12 the rows 5 to 12 become 4 to 12, as the start goes
// down to an even row. Columns 1 to 3 would become 4 to 0, which is refused, while 4 to 6 becomes
// 4 to 4, an empty range that selects the whole width.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizeRect,
    ::testing::Values(
        NormCase{"EmptyMeansTheWholeFrame", {0, 0, 0, 0}, 640, 480, ZetFormat_RGB24, true, {0, 0, 640, 480}},
        NormCase{"YV12AlignsToChromaBlocks", {3, 5, 10, 7}, 640, 480, ZetFormat_YV12, true, {4, 4, 8, 8}},
        NormCase{"I420AlignsToChromaBlocks", {3, 5, 10, 7}, 640, 480, ZetFormat_I420, true, {4, 4, 8, 8}},
        NormCase{"NV12AlignsToChromaBlocks", {3, 5, 10, 7}, 640, 480, ZetFormat_NV12, true, {4, 4, 8, 8}},
        NormCase{"PackedAlignsColumnsOnly", {3, 5, 10, 7}, 640, 480, ZetFormat_RGB24, true, {4, 5, 8, 7}},
        NormCase{"AlignedEndBeforeStartIsRefused", {1, 0, 2, 10}, 640, 480, ZetFormat_RGB24, false, {}},
        NormCase{"AlignedToNothingMeansTheWholeWidth", {4, 0, 2, 10}, 640, 480, ZetFormat_RGB24, true, {0, 0, 640, 10}},
        // Starting right of or below the frame: an empty range, so the whole extent.
        NormCase{"RightOfTheFrameMeansTheWholeWidth",
                 {700, 10, 20, 20}, 640, 480, ZetFormat_RGB24, true, {0, 10, 640, 20}},
        NormCase{"BelowTheFrameMeansTheWholeHeight",
                 {8, 500, 16, 20}, 640, 480, ZetFormat_RGB24, true, {8, 0, 16, 480}},
        NormCase{"NegativeStartIsClipped", {-10, -10, 30, 30}, 640, 480, ZetFormat_RGB24, true, {0, 0, 20, 20}},
        NormCase{"PastTheCornerIsClipped", {600, 460, 100, 100}, 640, 480, ZetFormat_RGB24, true, {600, 460, 40, 20}},
        // YV12 rows: the end rounds up to even and steps back inside the frame.
        NormCase{"YV12RowEndRoundsUpInsideTheFrame", {0, 1, 8, 478}, 640, 479, ZetFormat_YV12, true, {0, 0, 8, 478}},
        // Hostile values: x + width and y + height overflow 32 bits.
        NormCase{"OverflowingStartAndSize",
                 {INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX}, 640, 480, ZetFormat_RGB24, true, {0, 0, 640, 480}},
        NormCase{"OverflowingSizeIsClipped",
                 {8, 8, INT32_MAX, INT32_MAX}, 640, 480, ZetFormat_RGB24, true, {8, 8, 632, 472}},
        NormCase{"MostNegativeStart",
                 {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}, 640, 480, ZetFormat_RGB24, true, {0, 0, 640, 480}},
        NormCase{"MostNegativeWidth", {-4, 0, INT32_MIN, 10}, 640, 480, ZetFormat_RGB24, true, {0, 0, 640, 10}}),
    test_names::ByName());

TEST(RectIntersect, ReturnsTheAreaAndZeroesOutWhenApart) {
    // The overlap starts at the larger start, 5, and stops at the smaller end, 10, in both
    // directions: 5 x 5 = 25. Filling out with ones first makes later zeroing visible.
    zet_rect a{0, 0, 10, 10}, b{5, 5, 10, 10}, out{1, 1, 1, 1};
    EXPECT_EQ(zetcom_rect_intersect(&out, &a, &b), 25);
    EXPECT_TRUE(out == (zet_rect{5, 5, 5, 5}));
    zet_rect c{20, 20, 5, 5};
    EXPECT_EQ(zetcom_rect_intersect(&out, &a, &c), 0);
    EXPECT_TRUE(out == (zet_rect{}));
    // The previous call already left zeros here; without this reset the null-input check would
    // pass even if nothing were written.
    out = {1, 1, 1, 1};
    EXPECT_EQ(zetcom_rect_intersect(&out, nullptr, &c), 0);
    EXPECT_TRUE(out == (zet_rect{}));
    // The output pointer is optional: the area still comes back.
    EXPECT_EQ(zetcom_rect_intersect(nullptr, &a, &b), 25);
    // Edges beyond 32 bits do not wrap into a false overlap.
    zet_rect far{INT32_MAX - 1, 0, INT32_MAX, 10};
    // The far rectangle begins at 2147483646, well past the end of a at 10, but its own right
    // edge, 4294967293, does not fit in 32 bits.
    EXPECT_EQ(zetcom_rect_intersect(&out, &a, &far), 0);
    zet_rect huge{0, 0, INT32_MAX, INT32_MAX};
    zet_rect late{INT32_MAX - 5, INT32_MAX - 5, 100, 100};
    // The first rectangle ends at INT32_MAX and the second starts 5 before it, so 5 x 5 pixels are
    // shared although the second one's edges overflow.
    EXPECT_EQ(zetcom_rect_intersect(&out, &huge, &late), 25);
}

// The returned area is that of the bounding box, 15 x 15 = 225, not the 175 pixels the two
// rectangles really cover.
TEST(RectUnion, BoundsBothAndIgnoresEmptyRectangles) {
    zet_rect a{0, 0, 10, 10}, b{5, 5, 10, 10}, out{};
    EXPECT_EQ(zetcom_rect_union(&out, &a, &b), 225);
    EXPECT_TRUE(out == (zet_rect{0, 0, 15, 15}));
    zet_rect empty{100, 100, 0, 5}, negative{-50, -50, -3, 8};
    // A zero width or a negative width makes a rectangle empty. Its position must then be ignored,
    // or the corner at 100,100 would stretch the result beyond b.
    EXPECT_EQ(zetcom_rect_union(&out, &empty, &b), 100);
    EXPECT_TRUE(out == b);
    EXPECT_EQ(zetcom_rect_union(&out, &a, &negative), 100);
    EXPECT_TRUE(out == a);
    EXPECT_EQ(zetcom_rect_union(&out, &empty, &negative), 0);
    EXPECT_TRUE(out == (zet_rect{}));
}

// ---------------------------------------------------------------------------
// Crop against a straightforward copy.

// Copies the normalised rectangle r (in stored-row coordinates) of a packed
// frame row by row.
std::vector<uint8_t> CopyPacked(const std::vector<uint8_t>& src, int32_t W, uint32_t format, const zet_rect& r) {
    const int bpp = zetcom_format_bpp(format);
    std::vector<uint8_t> out;
    for (int32_t y = r.y; y < r.y + r.height; ++y) {
        // Multiplying by the bit count before dividing by 8 keeps formats below one byte per pixel
        // right. At 4 bits, width 32, x 4 and y 2, the start is 32 + 2 = byte 34. The rectangle's
        // x and width must fall on byte boundaries, which the normalised columns do.
        const size_t start = size_t(y) * size_t(W) * size_t(bpp) / 8 + size_t(r.x) * size_t(bpp) / 8;
        out.insert(out.end(), src.begin() + long(start), src.begin() + long(start + size_t(r.width) * size_t(bpp) / 8));
    }
    return out;
}

// Here x, w and stride count bytes, not pixels. The rows come out tightly packed, without the
// stride of the source.
std::vector<uint8_t> CopyPlane(const uint8_t* plane, int32_t stride, int32_t x, int32_t y, int32_t w, int32_t h) {
    std::vector<uint8_t> out;
    for (int32_t j = y; j < y + h; ++j) out.insert(out.end(), plane + j * stride + x, plane + j * stride + x + w);
    return out;
}

// Builds the expected planes in storage order, luma first. Since r is halved for chroma, its
// values must be even, so pass a normalised rectangle. For I420 at 32x16 and {4,2,16,10}, luma
// gives 160 bytes and the chroma planes, at offsets 512 and 640, give 8 x 5 = 40 bytes apiece. Y8
// matches neither branch and ends after luma.
std::vector<uint8_t> CopyPlanar(const std::vector<uint8_t>& src, int32_t W, int32_t H, uint32_t id, const zet_rect& r) {
    std::vector<uint8_t> out = CopyPlane(src.data(), W, r.x, r.y, r.width, r.height);
    std::vector<uint8_t> more;
    // The two formats differ in which chroma plane comes first; a crop keeps that order, so one
    // copy serves both.
    if (id == ZetFormat_YV12 || id == ZetFormat_I420) {
        const uint8_t* p1 = src.data() + W * H;
        const uint8_t* p2 = p1 + (W / 2) * (H / 2);
        auto a = CopyPlane(p1, W / 2, r.x / 2, r.y / 2, r.width / 2, r.height / 2);
        auto b = CopyPlane(p2, W / 2, r.x / 2, r.y / 2, r.width / 2, r.height / 2);
        out.insert(out.end(), a.begin(), a.end());
        out.insert(out.end(), b.begin(), b.end());
    } else if (id == ZetFormat_NV12) {
        // Chroma samples are interleaved in pairs, so a row is still W bytes and x and width stay
        // whole; just the rows are halved.
        auto c = CopyPlane(src.data() + W * H, W, r.x, r.y / 2, r.width, r.height / 2);
        out.insert(out.end(), c.begin(), c.end());
    }
    return out;
}

// The rectangle is the raw request, counted from the top of the picture, and format may carry the
// bottom-up flag.
struct CropCase {
    uint32_t format;
    int32_t width, height;
    zet_rect rect;
};

void PrintTo(const CropCase& c, std::ostream* os) {
    PrintTo(c.rect, os);
    *os << " of " << test_names::FormatName(c.format) << " " << c.width << "x" << c.height;
}

class CropFrame : public ::testing::TestWithParam<CropCase> {};

// The expected bytes come from the normalised rectangle, while zetcom_crop gets the raw one and
// has to reach the same result itself.
TEST_P(CropFrame, EqualsAStraightforwardCopyIntoAnotherBufferAndInPlace) {
    const CropCase& c = GetParam();
    // The comparisons and the copy helpers need the bare format id, as c.format may include the
    // bottom-up flag.
    const uint32_t id = zetcom_format_id(c.format);
    const bool planar = id == ZetFormat_YV12 || id == ZetFormat_I420 || id == ZetFormat_NV12 || id == ZetFormat_Y8;
    const uint32_t bytes = zetcom_format_bytes(id, c.width, c.height);
    std::vector<uint8_t> src = RandomBytes(bytes, c.format ^ uint32_t(c.rect.x * 31 + c.rect.y));

    zet_rect n = c.rect;
    ASSERT_TRUE(zetcom_crop_normalize_rect(&n, c.width, c.height, c.format));
    zet_rect stored = n;
    // Row 0 of the picture is the last stored row in a bottom-up frame. With height 48, y 4 and 9
    // rows, the stored block starts at 48 - 4 - 9 = 35.
    if (c.format & ZetFormat_BottomUp) stored.y = c.height - n.y - n.height;
    const std::vector<uint8_t> expect =
        planar ? CopyPlanar(src, c.width, c.height, id, stored) : CopyPacked(src, c.width, id, stored);

    // The 16 spare bytes keep the guard byte checked below inside the vector even when the crop is
    // the whole frame.
    std::vector<uint8_t> out(bytes + 16, 0xA5);
    // The extra bits 16, 17 and 20 show which flags survive: planar output keeps bit 20 and drops
    // the other two, packed output drops all three.
    zetcom_image s{src.data(), bytes, c.width, c.height, c.format | (3u << 16) | (1u << 20)};
    // The stated length is exactly the result's size, so a perfect fit must be accepted. The zero
    // size and format are filled in by the crop.
    zetcom_image d{out.data(), uint32_t(expect.size()), 0, 0, 0};
    zet_rect r = c.rect;
    ASSERT_TRUE(zetcom_crop(&s, &d, &r));
    EXPECT_TRUE(r == n);
    EXPECT_EQ(d.width, n.width);
    EXPECT_EQ(d.height, n.height);
    EXPECT_EQ(d.format, planar ? (s.format & 0xF030FFFFu) : (s.format & 0xF000FFFFu));
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), out.begin()));
    EXPECT_EQ(out[expect.size()], 0xA5);

    // In place: the same buffer as source and destination.
    std::vector<uint8_t> buffer = src;
    // One descriptor serves as both arguments, so source fields and pixels can be overwritten by
    // the result. Just the leading expect.size() bytes are compared; what remains behind them is
    // left open.
    zetcom_image same{buffer.data(), bytes, c.width, c.height, c.format};
    r = c.rect;
    ASSERT_TRUE(zetcom_crop(&same, &same, &r));
    EXPECT_TRUE(std::equal(expect.begin(), expect.end(), buffer.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Formats, CropFrame,
    ::testing::Values(CropCase{ZetFormat_RGB24, 64, 48, {3, 5, 10, 7}}, CropCase{ZetFormat_RGB24, 64, 48, {0, 0, 0, 0}},
                      CropCase{ZetFormat_RGB24, 64, 48, {0, 20, 64, 10}},   // whole rows
                      CropCase{ZetFormat_BGR24 | ZetFormat_BottomUp, 64, 48, {0, 0, 64, 10}},
                      CropCase{ZetFormat_BGR24 | ZetFormat_BottomUp, 64, 48, {8, 4, 16, 9}},
                      CropCase{ZetFormat_ARGB32, 32, 16, {4, 1, 20, 13}}, CropCase{ZetFormat_RGB16, 32, 16, {12, 3, 8, 8}},
                      CropCase{ZetFormat_BGR16, 32, 16, {0, 0, 31, 16}}, CropCase{ZetFormat_RGB8, 32, 16, {4, 4, 24, 2}},
                      CropCase{ZetFormat_RGB4, 32, 16, {4, 2, 8, 3}}, CropCase{ZetFormat_YUY2, 32, 16, {4, 2, 8, 3}},
                      CropCase{ZetFormat_2VUY, 32, 16, {8, 0, 16, 16}}, CropCase{ZetFormat_YV12, 32, 16, {3, 5, 10, 7}},
                      CropCase{ZetFormat_I420, 32, 16, {4, 2, 16, 10}}, CropCase{ZetFormat_I420, 32, 16, {0, 4, 32, 8}},
                      CropCase{ZetFormat_I420 | ZetFormat_BottomUp, 32, 16, {0, 0, 8, 4}},
                      CropCase{ZetFormat_NV12, 32, 16, {4, 3, 16, 9}}, CropCase{ZetFormat_NV12, 32, 16, {0, 6, 32, 6}},
                      CropCase{ZetFormat_Y8, 32, 16, {4, 3, 17, 5}}),
    [](const auto& info) {
        // gtest requires unique names within a suite. The name holds format and rectangle but not
        // the frame size, so a new case differing in frame size alone would clash.
        const CropCase& c = info.param;
        return test_names::FormatName(c.format) + test_names::Rect(c.rect.x, c.rect.y, c.rect.width, c.rect.height);
    });

// Each stored row is filled with its own number, so the output bytes tell where they came from.
// The top 10 of 30 rows start at stored row 30 - 0 - 10 = 20 and end at 29. They keep their stored
// order, which is why the bottom-up flag must stay set.
TEST(Crop, BottomUpTopRowsAreTheLastStoredRows) {
    const int32_t W = 8, H = 30;
    std::vector<uint8_t> src(W * H * 3);
    for (int32_t y = 0; y < H; ++y) std::fill(src.begin() + y * W * 3, src.begin() + (y + 1) * W * 3, uint8_t(y));
    std::vector<uint8_t> out(W * 10 * 3);
    zetcom_image s{src.data(), uint32_t(src.size()), W, H, ZetFormat_RGB24 | ZetFormat_BottomUp};
    zetcom_image d{out.data(), uint32_t(out.size()), 0, 0, 0};
    zet_rect r{0, 0, W, 10};
    ASSERT_TRUE(zetcom_crop(&s, &d, &r));
    EXPECT_EQ(out.front(), 20);
    EXPECT_EQ(out.back(), 29);
    EXPECT_EQ(d.format, uint32_t(ZetFormat_RGB24 | ZetFormat_BottomUp));
}

// With one byte per pixel, rows 20 to 24 sit at bytes 160 to 199 and must land at bytes 0 to 39,
// so byte 39 holds 24.
TEST(Crop, InPlaceWholeRowsMoveToTheFront) {
    const int32_t W = 8, H = 40;
    std::vector<uint8_t> buffer(W * H);
    for (int32_t y = 0; y < H; ++y) std::fill(buffer.begin() + y * W, buffer.begin() + (y + 1) * W, uint8_t(y));
    zetcom_image img{buffer.data(), uint32_t(buffer.size()), W, H, ZetFormat_RGB8};
    zet_rect r{0, 20, W, 5};
    ASSERT_TRUE(zetcom_crop(&img, &img, &r));
    EXPECT_EQ(buffer[0], 20);
    EXPECT_EQ(buffer[W * 5 - 1], 24);
}

struct RefuseCase {
    const char* what;
    uint32_t format;
    int32_t width, height;
    uint32_t srcLength, dstLength; // 0: exactly the frame's bytes
    zet_rect rect;
};

void PrintTo(const RefuseCase& c, std::ostream* os) {
    *os << c.what << ": " << test_names::FormatName(c.format) << " " << c.width << "x" << c.height << ", rectangle ";
    PrintTo(c.rect, os);
}

class CropRefuses : public ::testing::TestWithParam<RefuseCase> {};

// A refusal must leave a clear state: rectangle and destination size become zero and no
// destination byte changes.
TEST_P(CropRefuses, ZeroesTheRectangleAndTheDestinationSize) {
    const RefuseCase& c = GetParam();
    const uint32_t bytes = zetcom_format_bytes(c.format, c.width, c.height);
    // The 64 spare bytes back the explicit length of 64 used by some cases, even where the
    // format's byte count is zero.
    std::vector<uint8_t> src(bytes + 64, 1), dst(bytes + 64, 0xA5);
    zetcom_image s{src.data(), c.srcLength ? c.srcLength : bytes, c.width, c.height, c.format};
    // The size starts at 5x5 so that the zeroing can be seen.
    zetcom_image d{dst.data(), c.dstLength ? c.dstLength : bytes, 5, 5, 0};
    zet_rect r = c.rect;
    EXPECT_FALSE(zetcom_crop(&s, &d, &r));
    EXPECT_TRUE(r == (zet_rect{}));
    EXPECT_EQ(d.width, 0);
    EXPECT_EQ(d.height, 0);
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t v) { return v == 0xA5; }));
}

// The short buffers miss by little: 191 bytes where the crop needs 192, and a source of 383 where
// the frame needs 384, refused although the 4x4 rectangle lies well inside. The planar source of
// 128 bytes holds luma alone. The huge frame has 2^32 pixels, already too many for a 32-bit count.
INSTANTIATE_TEST_SUITE_P(
    Cases, CropRefuses,
    ::testing::Values(RefuseCase{"compressed", ZetFormat_CRGB24, 16, 8, 0, 0, {}},
                      RefuseCase{"unknown", 0x0E00, 16, 8, 64, 64, {}},
                      RefuseCase{"bad rect", ZetFormat_RGB24, 16, 8, 0, 0, {1, 0, 2, 4}},
                      RefuseCase{"short destination", ZetFormat_RGB24, 16, 8, 0, 16 * 4 * 3 - 1, {0, 0, 16, 4}},
                      RefuseCase{"short source", ZetFormat_RGB24, 16, 8, 16 * 8 * 3 - 1, 0, {0, 0, 4, 4}},
                      RefuseCase{"short planar source", ZetFormat_I420, 16, 8, 16 * 8, 0, {0, 0, 8, 4}},
                      RefuseCase{"odd yuy2", ZetFormat_YUY2, 16, 7, 0, 0, {0, 0, 8, 4}},
                      RefuseCase{"odd yv12", ZetFormat_YV12, 15, 8, 0, 0, {0, 0, 8, 4}},
                      RefuseCase{"zero width", ZetFormat_RGB24, 0, 8, 64, 64, {}},
                      RefuseCase{"huge frame", ZetFormat_ARGB32, 65536, 65536, 64, 64, {}}),
    [](const auto& info) { return test_names::Words(info.param.what); });

TEST(Crop, RefusesNullArguments) {
    std::vector<uint8_t> a(64);
    // The image is valid, needing 16 of its 64 bytes, so the null pointer is what causes each
    // refusal.
    zetcom_image img{a.data(), 64, 4, 4, ZetFormat_RGB8};
    zet_rect r{};
    EXPECT_FALSE(zetcom_crop(nullptr, &img, &r));
    EXPECT_FALSE(zetcom_crop(&img, nullptr, &r));
    EXPECT_FALSE(zetcom_crop(&img, &img, nullptr));
}

}  // namespace
