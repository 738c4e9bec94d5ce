// Frame scaler: refusals, equal-size copies, the scale-mode dispatch and its
// fall-backs, nearest-pixel and weighted-average paths (against libyuv's box
// filter), the cached engine context and the caller-plane form.
#include <gtest/gtest.h>
#include <libyuv/scale.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/shared/tests/format_names.h"
#include "common/shared/tests/test_util.h"
#include "common/shared/zetcom_scale.h"
#include "common/shared/zetcom_swscale.h"
#include "common/shared/zetcom_swscale_private.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Packs a format word: id bits, scale mode shifted to its field, and optional flags such as
// orientation. The parts are simply OR-ed, so a mode too wide for its field would spill into the
// neighbouring bits.
uint32_t Word(uint32_t id, uint32_t mode, uint32_t extra = 0)
{
    return id | (mode << ZetFormat_ScaleShift) | extra;
}

// Owns one scaler for a test. The destructor also runs when an ASSERT leaves the test early, so
// the scaler and its context are still released. Do not copy it: two owners would destroy the same
// pointer.
struct Scaler {
    zetcom_scaler* s = zetcom_scaler_create();
    ~Scaler() { zetcom_scaler_destroy(s); }
};

// Describes a buffer without owning it: the vector must stay alive and must not be resized while
// the image is in use. The byte count is taken from the vector, so a test makes a frame too short
// simply by passing a smaller vector.
zetcom_image Image(Bytes& b, int w, int h, uint32_t format)
{
    return zetcom_image{b.data(), uint32_t(b.size()), w, h, format};
}

size_t FrameBytes(uint32_t id, int w, int h) { return zetcom_format_bytes(id, w, h); }

// Scales a fresh frame; the result and the return value.
bool Scale(uint32_t format, const Bytes& src, int sw, int sh, Bytes& dst, int dw, int dh)
{
    // A new scaler for each call means that no cached context from an earlier size or mode can
    // affect the result.
    Scaler sc;
    // The image holds a non-const data pointer, so the const source is copied to get a writable
    // one.
    Bytes s = src;
    // The mode travels in the source's word; the destination starts with format 0, and tests that
    // care check what the scaler writes there.
    zetcom_image si = Image(s, sw, sh, format), di = Image(dst, dw, dh, 0);
    return zetcom_scale(sc.s, &si, &di);
}

TEST(Scaler, CreateDestroyAndNullArguments)
{
    zetcom_scaler* s = zetcom_scaler_create();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->context, nullptr);
    EXPECT_EQ(s->srcWidth, 0);
    // 64 bytes are more than the 16 that a 4x4 Y8 frame needs, so the null argument is what gets
    // each call refused, not the buffer.
    Bytes b(64);
    zetcom_image i = Image(b, 4, 4, ZetFormat_Y8);
    EXPECT_FALSE(zetcom_scale(nullptr, &i, &i));
    EXPECT_FALSE(zetcom_scale(s, nullptr, &i));
    zetcom_scaler_destroy(s);
    // Destroying null has to be harmless, as with free().
    zetcom_scaler_destroy(nullptr);
}

// One request the scaler must turn down. The format is a full word, so a case can fail on its id,
// its mode, its sizes or its buffer.
struct Refused {
    const char* what;
    uint32_t format;
    int sw, sh, dw, dh;
    int shortBy; // bytes missing from the destination buffer
};

void PrintTo(const Refused& r, std::ostream* os)
{
    *os << test_names::FormatName(r.format) << " " << r.sw << "x" << r.sh << " to " << r.dw << "x" << r.dh;
    if (r.shortBy) *os << ", destination " << r.shortBy << " byte short";
}

class ScalerRefusal : public testing::TestWithParam<Refused> {};

TEST_P(ScalerRefusal, LeavesDestinationPixelsUntouched)
{
    const Refused& r = GetParam();
    Bytes src = zetcom_test::RandomBytes(FrameBytes(r.format, r.sw, r.sh) + 64, 1);
    // With shortBy 0 the buffer has 64 spare bytes; otherwise the spare part cancels out. An 8x8
    // RGB24 frame takes 192 bytes, so shortBy 1 gives 192 + 64 - 1 - 64 = 191. The 0x5A fill makes
    // stray writes visible.
    Bytes dst(FrameBytes(r.format, r.dw, r.dh) + 64 - r.shortBy - 64 * (r.shortBy != 0), 0x5A);
    const Bytes before = dst;
    EXPECT_FALSE(Scale(r.format, src, r.sw, r.sh, dst, r.dw, r.dh));
    // Comparing inside EXPECT_TRUE keeps a failure from printing both buffers.
    EXPECT_TRUE(dst == before);
}

// Each row is meant to break one rule, so keep the other values valid when adding one. Width 6 is
// paired with mode 4 because the lower limit of 8 belongs to the engine: the nearest path accepts
// a width of 2. Mode 0 is refused here for ARGB32 and YV12, although RGB8 accepts it as nearest
// pixel.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScalerRefusal,
    testing::Values(Refused{"oddSourceWidth", Word(ZetFormat_RGB24, 1), 15, 8, 8, 8, 0},
                    Refused{"oddDestinationWidth", Word(ZetFormat_RGB24, 4), 16, 8, 9, 8, 0},
                    Refused{"oddHeightYV12", Word(ZetFormat_YV12, 4), 16, 9, 8, 8, 0},
                    Refused{"oddHeightI420", Word(ZetFormat_I420, 1), 16, 8, 8, 7, 0},
                    Refused{"oddHeightNV12", Word(ZetFormat_NV12, 5), 16, 8, 8, 5, 0},
                    Refused{"unknownId", Word(0x0E00, 1), 16, 8, 8, 8, 0},
                    Refused{"argbMode0", Word(ZetFormat_ARGB32, 0), 16, 8, 8, 8, 0},
                    Refused{"yv12Mode0", Word(ZetFormat_YV12, 0), 16, 8, 8, 8, 0},
                    Refused{"nv12Mode13", Word(ZetFormat_NV12, 13), 16, 8, 8, 8, 0},
                    Refused{"compressedMode1", Word(ZetFormat_CRGB24, 1), 16, 8, 8, 8, 0},
                    Refused{"shortDestination", Word(ZetFormat_RGB24, 1), 16, 8, 8, 8, 1},
                    Refused{"engineWidthBelow8", Word(ZetFormat_RGB24, 4), 16, 8, 6, 8, 0}),
    [](const testing::TestParamInfo<Refused>& i) { return test_names::Words(i.param.what); });

// The compressed transfer forms have no pixels to scale: at equal size the
// scaler reports success and leaves the destination as it was; at another
// size it refuses. Both forms of the scaler.
class ScalerCompressed : public testing::TestWithParam<uint32_t> {};

// One scaler serves both forms in turn. In each form the equal-size call comes first, then a
// single dimension changes, so the refusal can be put down to the size.
TEST_P(ScalerCompressed, EqualSizeSucceedsWithoutCopying)
{
    const uint32_t id = GetParam();
    const uint32_t format = Word(id, 4, ZetFormat_BottomUp | ZetFormat_SingleFrame);
    Bytes src = zetcom_test::RandomBytes(FrameBytes(id, 16, 8), 3);
    Bytes dst(src.size(), 0x5A);
    const Bytes before = dst;
    Scaler sc;
    zetcom_image si = Image(src, 16, 8, format), di = Image(dst, 16, 8, 0);
    EXPECT_TRUE(zetcom_scale(sc.s, &si, &di));
    // The destination word is rebuilt, not copied: orientation survives, while the scale mode and
    // the single-frame flag are dropped.
    EXPECT_EQ(di.format, id | ZetFormat_BottomUp);
    EXPECT_TRUE(dst == before);
    // The buffer still holds a 16x8 frame, more than 8x8 needs, so lack of room cannot explain the
    // refusal.
    di = Image(dst, 8, 8, 0);
    EXPECT_FALSE(zetcom_scale(sc.s, &si, &di));

    // Offsets and strides are left at zero; the equal-size success must not depend on a valid
    // plane layout for these ids.
    zetcom_image_planes sp{src.data(), uint32_t(src.size()), 16, 8, format, {}, {}};
    zetcom_image_planes dp{dst.data(), uint32_t(dst.size()), 16, 8, 0, {}, {}};
    EXPECT_TRUE(zetcom_scale2(sc.s, &sp, &dp));
    EXPECT_EQ(dp.format, id | ZetFormat_BottomUp);
    EXPECT_TRUE(dst == before);
    dp.width = 8;
    EXPECT_FALSE(zetcom_scale2(sc.s, &sp, &dp));
}

INSTANTIATE_TEST_SUITE_P(Forms, ScalerCompressed,
                         testing::Values(ZetFormat_CRGB24, ZetFormat_CYUY2, ZetFormat_CBGR24, ZetFormat_C2VUY),
                         [](const testing::TestParamInfo<uint32_t>& i) {
                             // Test names must be unique within a suite. An id added to the list
                             // without its own case would fall into the default and clash with
                             // C2VUY.
                             switch (i.param) {
                             case ZetFormat_CRGB24: return std::string("CRGB24");
                             case ZetFormat_CYUY2: return std::string("CYUY2");
                             case ZetFormat_CBGR24: return std::string("CBGR24");
                             default: return std::string("C2VUY");
                             }
                         });

TEST(Scaler, ShortSourceAndNullDataAreRefused)
{
    Scaler sc;
    // The source has 383 of the 384 bytes it needs, while the destination is exactly large enough.
    Bytes s(16 * 8 * 3 - 1), d(8 * 8 * 3);
    zetcom_image si = Image(s, 16, 8, Word(ZetFormat_RGB24, 1)), di = Image(d, 8, 8, 0);
    EXPECT_FALSE(zetcom_scale(sc.s, &si, &di));
    Bytes s2(16 * 8 * 3);
    // The source is now complete, which leaves the null destination pointer as the reason for the
    // second refusal. The destination's byte count stays at 192, so the size alone does not give
    // it away.
    si = Image(s2, 16, 8, Word(ZetFormat_RGB24, 1));
    di.data = nullptr;
    EXPECT_FALSE(zetcom_scale(sc.s, &si, &di));
}

class ScalerCopy : public testing::TestWithParam<std::tuple<uint32_t, uint32_t>> {};

// Equal sizes copy the frame whatever the mode.
TEST_P(ScalerCopy, EqualSizesCopyTheFrame)
{
    const uint32_t id = std::get<0>(GetParam()), mode = std::get<1>(GetParam());
    // The flags are set so that the check on the destination word below can tell kept fields
    // (orientation, rotation) from dropped ones (mode, single frame).
    const uint32_t format = Word(id, mode, ZetFormat_BottomUp | (2u << ZetFormat_RotateShift) | ZetFormat_SingleFrame);
    // Height 6 is even, as the planar 4:2:0 ids require. The destination starts at zero, so a copy
    // that did nothing would be noticed.
    Bytes src = zetcom_test::RandomBytes(FrameBytes(id, 16, 6), 2), dst(src.size(), 0);
    Scaler sc;
    zetcom_image si = Image(src, 16, 6, format), di = Image(dst, 16, 6, 0);
    // Mode 0 for YV12 and mode 13 for NV12 are refused when sizes differ but must pass here, so
    // the equal-size test has to come before the mode is judged.
    ASSERT_TRUE(zetcom_scale(sc.s, &si, &di));
    EXPECT_TRUE(dst == src);
    EXPECT_EQ(di.format, id | ZetFormat_BottomUp | (2u << ZetFormat_RotateShift));
}

// 13 ids times 5 modes give 65 cases.
INSTANTIATE_TEST_SUITE_P(IdsAndModes, ScalerCopy,
                         testing::Combine(testing::Values(ZetFormat_RGB4, ZetFormat_RGB8, ZetFormat_RGB16,
                                                          ZetFormat_RGB24, ZetFormat_YUY2, ZetFormat_YV12,
                                                          ZetFormat_2VUY, ZetFormat_BGR16, ZetFormat_Y8,
                                                          ZetFormat_BGR24, ZetFormat_I420, ZetFormat_ARGB32,
                                                          ZetFormat_NV12),
                                          testing::Values(0u, 1u, 2u, 5u, 13u)),
                         [](const auto& info) {
                             return test_names::FormatIdName(std::get<0>(info.param)) +
                                    test_names::ScaleModeName(std::get<1>(info.param));
                         });

// ---------------------------------------------------------------------------
// Nearest pixel.

TEST(ScalerNearest, ShrinkTakesCentresAndEnlargeRepeats)
{
    // A destination pixel takes the source pixel under its centre, floor((x + 0.5) * sw / dw). For
    // 4 to 2 that is floor(1) = 1 and floor(3) = 3, hence 20 and 40; for 2 to 4 it is 0, 0, 1, 1.
    Bytes src = {10, 20, 30, 40}, dst(2);
    ASSERT_TRUE(Scale(Word(ZetFormat_Y8, 1), src, 4, 1, dst, 2, 1));
    EXPECT_EQ(dst, (Bytes{20, 40}));
    Bytes src2 = {10, 20}, dst2(4);
    ASSERT_TRUE(Scale(Word(ZetFormat_Y8, 1), src2, 2, 1, dst2, 4, 1));
    EXPECT_EQ(dst2, (Bytes{10, 10, 20, 20}));
    // Rows: 2 -> 4 repeats rows, 4 -> 2 takes rows 1 and 3.
    Bytes rows = {1, 2, 3, 4, 5, 6, 7, 8}, up(16), down(4);
    ASSERT_TRUE(Scale(Word(ZetFormat_Y8, 1), rows, 2, 4, down, 2, 2));
    EXPECT_EQ(down, (Bytes{3, 4, 7, 8}));
    // For RGB8, mode 0 is served as nearest pixel too, so each of the four rows appears twice.
    ASSERT_TRUE(Scale(Word(ZetFormat_RGB8, 0), rows, 2, 4, up, 2, 8));
    EXPECT_EQ(up, (Bytes{1, 2, 1, 2, 3, 4, 3, 4, 5, 6, 5, 6, 7, 8, 7, 8}));
}

TEST(ScalerNearest, PixelSizesOf16And24Bits)
{
    // Pixels move as whole three-byte groups: pixels 1 and 3 of the source are 4,5,6 and 10,11,12.
    Bytes s24 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, d24(6);
    ASSERT_TRUE(Scale(Word(ZetFormat_BGR24, 1), s24, 4, 1, d24, 2, 1));
    EXPECT_EQ(d24, (Bytes{4, 5, 6, 10, 11, 12}));
    Bytes s16 = {1, 2, 3, 4}, d16(8);
    // Mode 14 lies beyond the engine modes 3 to 12 and gives the nearest-pixel result for this id.
    ASSERT_TRUE(Scale(Word(ZetFormat_RGB16, 14), s16, 2, 1, d16, 4, 1));
    EXPECT_EQ(d16, (Bytes{1, 2, 1, 2, 3, 4, 3, 4}));
}

TEST(ScalerNearest, FourBitPixelsByNibble)
{
    // The high nibble is the left pixel, so the source reads 1, 2, 3, 4. Pixels 1 and 3 are taken,
    // which packs 2 and 4 into 0x24.
    Bytes src = {0x12, 0x34}, dst(1);
    ASSERT_TRUE(Scale(Word(ZetFormat_RGB4, 1), src, 4, 1, dst, 2, 1));
    EXPECT_EQ(dst, (Bytes{0x24}));
    // The reverse direction yields pixels 1, 1, 2, 2, so one source nibble fills both halves of an
    // output byte.
    Bytes src2 = {0x12}, dst2(2);
    ASSERT_TRUE(Scale(Word(ZetFormat_RGB4, 1), src2, 2, 1, dst2, 4, 1));
    EXPECT_EQ(dst2, (Bytes{0x11, 0x22}));
}

TEST(ScalerNearest, PackedYuvKeepsPairs)
{
    // YUY2: Y0 U Y1 V. 2 -> 4 pixels: the pair's chroma goes to both pairs.
    Bytes src = {10, 100, 20, 200}, dst(8);
    // Destination pixel 2 takes its luma from source pixel 1, whose neighbouring chroma byte is V.
    // Being an even pixel it needs U, so it must fetch 100 from the pair's first half; copying two
    // bytes per pixel would break the U/V order.
    ASSERT_TRUE(Scale(Word(ZetFormat_YUY2, 1), src, 2, 1, dst, 4, 1));
    EXPECT_EQ(dst, (Bytes{10, 100, 10, 200, 20, 100, 20, 200}));
    // 4 -> 2 pixels: pixel 0 takes source pixel 1 (U of pair 0), pixel 1 source
    // pixel 3 (V of pair 1).
    Bytes src4 = {10, 100, 20, 200, 30, 101, 40, 201}, dst2(4);
    ASSERT_TRUE(Scale(Word(ZetFormat_YUY2, 1), src4, 4, 1, dst2, 2, 1));
    EXPECT_EQ(dst2, (Bytes{20, 100, 40, 201}));
    // 2VUY: U Y0 V Y1.
    Bytes uy = {100, 10, 200, 20}, uyd(8);
    // The same picks with luma and chroma bytes swapped.
    ASSERT_TRUE(Scale(Word(ZetFormat_2VUY, 1), uy, 2, 1, uyd, 4, 1));
    EXPECT_EQ(uyd, (Bytes{100, 10, 200, 10, 100, 20, 200, 20}));
}

TEST(ScalerNearest, YuyvWithMode2IsNearest)
{
    // 32x12 to 20x18 shrinks the width and enlarges the height, so both directions are compared.
    // Mode 2 has no averaging for this id and must match mode 1 byte for byte.
    const Bytes src = zetcom_test::RandomBytes(FrameBytes(ZetFormat_YUY2, 32, 12), 3);
    Bytes a(FrameBytes(ZetFormat_YUY2, 20, 18)), b(a.size());
    ASSERT_TRUE(Scale(Word(ZetFormat_YUY2, 2), src, 32, 12, a, 20, 18));
    ASSERT_TRUE(Scale(Word(ZetFormat_YUY2, 1), src, 32, 12, b, 20, 18));
    EXPECT_TRUE(a == b);
}

// ---------------------------------------------------------------------------
// Weighted average.

TEST(ScalerAverage, ThreeToTwoAndTwoToThreeRows)
{
    // Rows of 0, 90, 180 (two pixels each, all channels alike).
    Bytes src(2 * 3 * 3), dst(2 * 3 * 2);
    // Each row is 6 bytes, two pixels of three channels; the largest fill, 180, still fits a byte.
    for (int r = 0; r < 3; r++) std::memset(src.data() + r * 6, 90 * r, 6);
    ASSERT_TRUE(Scale(Word(ZetFormat_RGB24, 2), src, 2, 3, dst, 2, 2));
    // Each destination row covers 1.5 source rows: (0 * 1 + 90 * 0.5) / 1.5 = 30 and (90 * 0.5 +
    // 180 * 1) / 1.5 = 150.
    EXPECT_EQ(dst[0], 30);
    EXPECT_EQ(dst[6], 150);
    Bytes two(2 * 3 * 2), three(2 * 3 * 3);
    std::memset(two.data(), 0, 6);
    std::memset(two.data() + 6, 120, 6);
    ASSERT_TRUE(Scale(Word(ZetFormat_BGR24, 2), two, 2, 2, three, 2, 3));
    // Here a destination row covers two thirds of a source row. The outer two lie wholly inside
    // one source row; the middle one takes a third from each, giving (0 + 120) / 2 = 60.
    EXPECT_EQ(three[0], 0);
    EXPECT_EQ(three[6], 60);
    EXPECT_EQ(three[12], 120);
}

TEST(ScalerAverage, LargeReductionsDoNotOverflow)
{
    // 4096 x 256 -> 2 x 2: a factor product of 262144 per destination pixel.
    Bytes src(size_t(4096) * 256 * 3, 255), dst(2 * 2 * 3, 0);
    ASSERT_TRUE(Scale(Word(ZetFormat_RGB24, 2), src, 4096, 256, dst, 2, 2));
    // Full-white input makes the sums as large as they can get: 262144 * 255 = 66846720 even
    // before any fraction bits in the weights. A wrapped sum would come out as something other
    // than 255.
    EXPECT_EQ(dst, Bytes(12, 255));
}

struct BoxCase {
    int sw, sh, dw, dh;
};

void PrintTo(const BoxCase& k, std::ostream* os) { *os << k.sw << "x" << k.sh << " to " << k.dw << "x" << k.dh; }

class ScalerAverageBox : public testing::TestWithParam<BoxCase> {};

// Reductions of smooth pictures agree with libyuv's box filter within 2 on
// every channel (libyuv's boxes have whole-pixel edges, ours 1/128 ones).
TEST_P(ScalerAverageBox, AgreesWithLibyuvBox)
{
    const BoxCase& k = GetParam();
    Bytes src(size_t(k.sw) * k.sh * 3);
    // Values stay within 128 +/- 60, so the cast to a byte neither clips nor wraps. The phase
    // depends on the channel, which makes swapped channels fail the comparison.
    for (int y = 0; y < k.sh; y++)
        for (int x = 0; x < k.sw; x++)
            for (int ch = 0; ch < 3; ch++)
                src[(size_t(y) * k.sw + x) * 3 + ch] =
                    uint8_t(128 + 60 * std::sin(x * 0.025 + ch) * std::cos(y * 0.03 - ch));
    Bytes dst(size_t(k.dw) * k.dh * 3);
    ASSERT_TRUE(Scale(Word(ZetFormat_RGB24, 2), src, k.sw, k.sh, dst, k.dw, k.dh));
    for (int ch = 0; ch < 3; ch++) {
        // ScalePlane handles one 8-bit plane, so each channel is pulled out of the packed pixels
        // and scaled separately.
        Bytes plane(size_t(k.sw) * k.sh), ref(size_t(k.dw) * k.dh);
        for (size_t i = 0; i < plane.size(); i++) plane[i] = src[3 * i + ch];
        libyuv::ScalePlane(plane.data(), k.sw, k.sw, k.sh, ref.data(), k.dw, k.dw, k.dh, libyuv::kFilterBox);
        int worst = 0;
        // Only the largest difference is kept, so a bad channel gives one failure instead of one
        // per pixel.
        for (size_t i = 0; i < ref.size(); i++) worst = std::max(worst, std::abs(int(dst[3 * i + ch]) - int(ref[i])));
        EXPECT_LE(worst, 2) << "channel " << ch;
    }
}

// The first three cases reduce by whole factors (2 and 3); the others have a fractional ratio on
// at least one axis, such as 64 to 48 or 300 to 64, where boxes split source pixels.
INSTANTIATE_TEST_SUITE_P(Sizes, ScalerAverageBox,
                         testing::Values(BoxCase{64, 48, 32, 24}, BoxCase{96, 60, 32, 20}, BoxCase{90, 60, 30, 20},
                                         BoxCase{64, 48, 48, 36}, BoxCase{100, 75, 40, 30}, BoxCase{64, 64, 30, 20},
                                         BoxCase{300, 200, 64, 40}),
                         [](const auto& info) {
                             const BoxCase& k = info.param;
                             return test_names::Size(k.sw, k.sh) + "To" + test_names::Size(k.dw, k.dh);
                         });

// ---------------------------------------------------------------------------
// Engine path, cache and fall-backs.

zetcom_sws_context* EngineFrame(uint32_t id, int flag, const Bytes& src, int sw, int sh, Bytes& dst, int dw, int dh)
{
    // Builds the reference picture by driving the engine directly, with a context of its own.
    // Source and destination use the same pixel format, because the scaler changes size and not
    // format.
    uint32_t so[4], ss[4], dof[4], ds[4];
    const int f = zetcom_fill_plane_arrays(id, sw, sh, so, ss);
    zetcom_fill_plane_arrays(id, dw, dh, dof, ds);
    zetcom_sws_context* c = zetcom_sws_getContext(sw, sh, f, dw, dh, f, flag);
    // On failure the destination keeps its old content, so the caller's comparison is what reports
    // the problem.
    if (!c) return nullptr;
    const uint8_t* sp[4] = {};
    uint8_t* dp[4] = {};
    int sst[4] = {}, dst_[4] = {};
    // A zero stride marks a plane the format does not have; its pointers stay null.
    for (int p = 0; p < 4; p++)
        if (ss[p]) {
            sp[p] = src.data() + so[p];
            dp[p] = dst.data() + dof[p];
            sst[p] = int(ss[p]);
            dst_[p] = int(ds[p]);
        }
    // The engine returns the number of rows it wrote, which must be the full destination height
    // when the source is passed as one slice.
    EXPECT_EQ(zetcom_sws_scale(c, sp, sst, 0, sh, dp, dst_), dh);
    zetcom_sws_freeContext(c);
    return c;
}

struct ModeCase {
    uint32_t id;
    uint32_t mode;
    int flag; // engine kind expected
};

void PrintTo(const ModeCase& k, std::ostream* os)
{
    *os << test_names::FormatIdName(k.id) << " mode " << k.mode << " -> " << test_names::KernelName(k.flag);
}

class ScalerEngine : public testing::TestWithParam<ModeCase> {};

TEST_P(ScalerEngine, ModeMapsToEngineKind)
{
    const ModeCase& k = GetParam();
    // Width shrinks while height grows, and both widths are even and at least 8, so no size rule
    // gets in the way of the engine.
    const int sw = 48, sh = 20, dw = 32, dh = 30;
    const Bytes src = zetcom_test::RandomBytes(FrameBytes(k.id, sw, sh), 4);
    // Both buffers start at zero, so bytes the engine leaves alone compare equal.
    Bytes ours(FrameBytes(k.id, dw, dh), 0), ref(ours.size(), 0);
    Scaler sc;
    Bytes s = src;
    zetcom_image si = Image(s, sw, sh, Word(k.id, k.mode)), di = Image(ours, dw, dh, 0);
    ASSERT_TRUE(zetcom_scale(sc.s, &si, &di));
    // A context exists only if the engine path was taken; without this check the flags could not
    // be read.
    ASSERT_NE(sc.s->context, nullptr);
    // The kinds are single bits up to 1024, so the low 11 bits hold them; other flags in the
    // context are ignored.
    EXPECT_EQ(sc.s->context->flags & 0x7FF, k.flag);
    EngineFrame(k.id, k.flag, src, sw, sh, ref, dw, dh);
    EXPECT_TRUE(ours == ref);
}

// Modes 3 to 9 map to 1 << (mode - 3) and modes 10 to 12 to 1 << (mode - 2), so 128 is skipped:
// mode 9 gives 64, mode 10 gives 256. ARGB32 and the planar ids have no simple path here, so modes
// 1 and 2 fall back to kinds 16 and 32, the same as modes 7 and 8.
INSTANTIATE_TEST_SUITE_P(
    Modes, ScalerEngine,
    testing::Values(ModeCase{ZetFormat_RGB24, 3, 1}, ModeCase{ZetFormat_RGB24, 4, 2}, ModeCase{ZetFormat_YUY2, 5, 4},
                    ModeCase{ZetFormat_2VUY, 6, 8}, ModeCase{ZetFormat_BGR24, 7, 16},
                    ModeCase{ZetFormat_RGB16, 8, 32}, ModeCase{ZetFormat_BGR16, 9, 64},
                    ModeCase{ZetFormat_Y8, 10, 256}, ModeCase{ZetFormat_RGB8, 11, 512},
                    ModeCase{ZetFormat_RGB4, 12, 1024}, ModeCase{ZetFormat_ARGB32, 1, 16},
                    ModeCase{ZetFormat_ARGB32, 2, 32}, ModeCase{ZetFormat_YV12, 1, 16},
                    ModeCase{ZetFormat_I420, 2, 32}, ModeCase{ZetFormat_NV12, 1, 16},
                    ModeCase{ZetFormat_NV12, 4, 2}, ModeCase{ZetFormat_YV12, 5, 4}),
    [](const auto& info) {
        return test_names::FormatIdName(info.param.id) + test_names::ScaleModeName(info.param.mode);
    });

TEST(ScalerEngine, ContextIsBuiltOnceAndRebuiltOnChange)
{
    Scaler sc;
    Bytes src = zetcom_test::RandomBytes(FrameBytes(ZetFormat_I420, 64, 48), 5);
    Bytes dst(FrameBytes(ZetFormat_I420, 40, 30));
    zetcom_image si = Image(src, 64, 48, Word(ZetFormat_I420, 1)), di = Image(dst, 40, 30, 0);
    ASSERT_TRUE(zetcom_scale(sc.s, &si, &di));
    zetcom_sws_context* first = sc.s->context;
    ASSERT_NE(first, nullptr);
    // The scaler remembers both words: the mode as requested, 1, and the one in effect after the
    // fall-back, 7. Keeping the requested one lets a repeated call be recognised as unchanged.
    EXPECT_EQ(zetcom_format_scale(sc.s->format), 1u);
    EXPECT_EQ(zetcom_format_scale(sc.s->effectiveFormat), 7u);
    ASSERT_TRUE(zetcom_scale(sc.s, &si, &di));
    // The same pointer shows that the second call reused the context.
    EXPECT_EQ(sc.s->context, first);
    // Another mode frees it and builds a new one on the next engine call.
    si.format = Word(ZetFormat_I420, 4);
    ASSERT_TRUE(zetcom_scale(sc.s, &si, &di));
    // The flags are compared rather than the pointer, because the allocator may hand the new
    // context the address of the freed one.
    EXPECT_EQ(sc.s->context->flags & 0x7FF, ZETCOM_SWS_BILINEAR);
    // Another size: the nearest path needs no context.
    Bytes rgb(FrameBytes(ZetFormat_RGB24, 64, 48)), out(FrameBytes(ZetFormat_RGB24, 32, 24));
    zetcom_image ri = Image(rgb, 64, 48, Word(ZetFormat_RGB24, 1)), ro = Image(out, 32, 24, 0);
    ASSERT_TRUE(zetcom_scale(sc.s, &ri, &ro));
    // The stale context must be gone, not merely unused, once a frame with another format and size
    // has passed through.
    EXPECT_EQ(sc.s->context, nullptr);
}

TEST(ScalerEngine, ThreeConsecutiveFramesThroughOneScaler)
{
    // Each id gets its own scaler, and three different frames go through it. The reference uses a
    // new context every time, so state left over from an earlier frame would show up as a
    // difference in the second or third.
    for (uint32_t id : {ZetFormat_RGB24, ZetFormat_YUY2, ZetFormat_NV12, ZetFormat_YV12}) {
        Scaler sc;
        for (uint32_t seed : {1u, 2u, 3u}) {
            Bytes src = zetcom_test::RandomBytes(FrameBytes(id, 64, 48), seed);
            Bytes dst(FrameBytes(id, 40, 30), 0), ref(FrameBytes(id, 40, 30), 0);
            zetcom_image si = Image(src, 64, 48, Word(id, 5)), di = Image(dst, 40, 30, 0);
            ASSERT_TRUE(zetcom_scale(sc.s, &si, &di)) << id << " frame " << seed;
            EngineFrame(id, ZETCOM_SWS_BICUBIC, src, 64, 48, ref, 40, 30);
            EXPECT_TRUE(dst == ref) << id << " frame " << seed;
        }
    }
}

// ---------------------------------------------------------------------------
// Caller planes.

TEST(Scaler2, PaddedPlanesMatchPackedLayout)
{
    const int sw = 64, sh = 48, dw = 40, dh = 30;
    const Bytes packed = zetcom_test::RandomBytes(FrameBytes(ZetFormat_I420, sw, sh), 6);
    Bytes ref(FrameBytes(ZetFormat_I420, dw, dh));
    // The packed form supplies the reference, so this test checks the plane handling and not the
    // filter itself.
    ASSERT_TRUE(Scale(Word(ZetFormat_I420, 4), packed, sw, sh, ref, dw, dh));

    // The same frame with padded rows and planes in another order.
    const int sp = 80, spc = 40, dp = 48, dpc = 24;
    // The source takes 80 * 48 + 2 * 40 * 24 + 100 = 5860 bytes, the last 100 being slack after
    // the planes; the destination takes 48 * 30 + 2 * 24 * 15 = 2160 with none.
    Bytes src(size_t(sp) * sh + 2 * size_t(spc) * (sh / 2) + 100, 0), dst(size_t(dp) * dh + 2 * size_t(dpc) * (dh / 2), 0);
    // This gives Y at 1920, U at 0 and V at 960, so code that assumes Y comes first reads the
    // wrong plane.
    const int soff[3] = {2 * spc * (sh / 2), 0, spc * (sh / 2)}; // U, V before Y
    // Only the 64 visible bytes of each 80-byte row are filled; the padding stays zero and would
    // disturb the result if it were read as pixels.
    for (int r = 0; r < sh; r++) std::memcpy(&src[soff[0] + size_t(r) * sp], &packed[size_t(r) * sw], sw);
    // In the packed frame U starts at 64 * 48 = 3072 and V follows 32 * 24 = 768 bytes later,
    // which is what the p - 1 term selects.
    for (int p = 1; p < 3; p++)
        for (int r = 0; r < sh / 2; r++)
            std::memcpy(&src[soff[p] + size_t(r) * spc],
                        &packed[size_t(sw) * sh + size_t(p - 1) * (sw / 2) * (sh / 2) + size_t(r) * (sw / 2)], sw / 2);
    zetcom_image_planes si{src.data(), uint32_t(src.size()), sw, sh, Word(ZetFormat_I420, 4),
                           {soff[0], soff[1], soff[2], 0}, {sp, spc, spc, 0}};
    const int doff[3] = {0, dp * dh, dp * dh + dpc * (dh / 2)};
    zetcom_image_planes di{dst.data(), uint32_t(dst.size()), dw, dh, 0, {doff[0], doff[1], doff[2], 0}, {dp, dpc, dpc, 0}};
    Scaler sc;
    ASSERT_TRUE(zetcom_scale2(sc.s, &si, &di));
    EXPECT_EQ(di.format, ZetFormat_I420);
    // Rows are compared by their visible width, since the two layouts have different strides.
    for (int r = 0; r < dh; r++)
        ASSERT_EQ(std::memcmp(&dst[size_t(r) * dp], &ref[size_t(r) * dw], dw), 0) << r;
    for (int p = 1; p < 3; p++)
        for (int r = 0; r < dh / 2; r++)
            ASSERT_EQ(std::memcmp(&dst[doff[p] + size_t(r) * dpc],
                                  &ref[size_t(dw) * dh + size_t(p - 1) * (dw / 2) * (dh / 2) + size_t(r) * (dw / 2)],
                                  dw / 2),
                      0);

    // Equal sizes copy plane rows; planes outside the buffer and mode 0 are refused.
    zetcom_image_planes same = si;
    Bytes copy(src.size(), 0);
    // Only the buffer differs from the source description, so layout and size match and the call
    // becomes a copy.
    same.data = copy.data();
    ASSERT_TRUE(zetcom_scale2(sc.s, &si, &same));
    for (int r = 0; r < sh; r++) ASSERT_EQ(std::memcmp(&copy[soff[0] + size_t(r) * sp], &packed[size_t(r) * sw], sw), 0);
    zetcom_image_planes bad = di;
    // The V plane would start at 2150 of 2160 bytes, while a single row already needs 20.
    bad.offsets[2] = int32_t(dst.size()) - 10;
    EXPECT_FALSE(zetcom_scale2(sc.s, &si, &bad));
    // Starting again from the good description keeps each refusal down to one wrong field.
    bad = di;
    // A stride of 38 is shorter than the 40-byte luma row, so rows would overlap.
    bad.strides[0] = dw - 2;
    EXPECT_FALSE(zetcom_scale2(sc.s, &si, &bad));
    zetcom_image_planes mode0 = si;
    mode0.format = Word(ZetFormat_I420, 0);
    EXPECT_FALSE(zetcom_scale2(sc.s, &mode0, &di));
}

TEST(Scaler2, NearestModeIsServedAsPointSampling)
{
    const Bytes src = zetcom_test::RandomBytes(FrameBytes(ZetFormat_RGB24, 32, 8), 7);
    Bytes s = src, ref(FrameBytes(ZetFormat_RGB24, 16, 8)), dst(ref.size());
    // The reference comes from the engine's point sampler, because the caller-plane form sends
    // mode 1 there; zetcom_scale handles the same mode for RGB24 without a context.
    EngineFrame(ZetFormat_RGB24, ZETCOM_SWS_POINT, src, 32, 8, ref, 16, 8);
    // The strides are the packed row sizes, 32 * 3 = 96 and 16 * 3 = 48; the unused planes stay at
    // zero.
    zetcom_image_planes si{s.data(), uint32_t(s.size()), 32, 8, Word(ZetFormat_RGB24, 1), {0, 0, 0, 0}, {96, 0, 0, 0}};
    zetcom_image_planes di{dst.data(), uint32_t(dst.size()), 16, 8, 0, {0, 0, 0, 0}, {48, 0, 0, 0}};
    Scaler sc;
    ASSERT_TRUE(zetcom_scale2(sc.s, &si, &di));
    EXPECT_TRUE(dst == ref);
}

#ifdef ZETCOM_KERNEL
TEST(ScalerKernel, EverythingIsFreed)
{
    // The inner block ends before the second count, so the scaler's destructor has run by then.
    // The baseline is taken first because other blocks may already be live.
    const long before = zetcom_test::LiveKernelBlocks();
    {
        Scaler sc;
        Bytes src = zetcom_test::RandomBytes(FrameBytes(ZetFormat_NV12, 64, 48), 5), dst(FrameBytes(ZetFormat_NV12, 40, 30));
        zetcom_image si = Image(src, 64, 48, Word(ZetFormat_NV12, 11)), di = Image(dst, 40, 30, 0);
        ASSERT_TRUE(zetcom_scale(sc.s, &si, &di));
        // Shows that the counter really sees the context's blocks; otherwise the final equality
        // could hold without proving anything.
        EXPECT_GT(zetcom_test::LiveKernelBlocks(), before);
    }
    EXPECT_EQ(zetcom_test::LiveKernelBlocks(), before);
}
#endif

}  // namespace
