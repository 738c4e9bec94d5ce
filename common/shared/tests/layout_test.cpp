// Bit layouts of the packed RGB formats against FFmpeg's rawvideo pixel
// formats: every component of our output is read back with libavutil's pixel
// descriptors (RGB16 = rgb565le, BGR16 = bgr565le, ARGB32 = argb, RGB24 =
// rgb24, BGR24 = bgr24, RGB4 = bgr4), and libswscale's own encodings of the
// same frame are compared byte for byte where it does not dither.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <string>
#include <vector>

#include "common/shared/tests/format_names.h"
#include "common/shared/tests/test_util.h"
#include "common/shared/zetcom_convert.h"
#include "testsupport/av_picture.h"

using zetcom_test::RandomBytes;

namespace {

struct LayoutCase {
    const char* name;
    uint32_t id;
    AVPixelFormat ffmpeg;
    int shift[3];     // expected component = channel >> shift, for R, G, B
    bool swsEncodes;  // libswscale's encoding is bit-exact for this format
};

void PrintTo(const LayoutCase& c, std::ostream* os) {
    *os << test_names::FormatName(c.id) << " as FFmpeg's " << c.name;
}

class FfmpegLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(FfmpegLayout, EveryComponentSitsWhereFfmpegReadsIt) {
    const LayoutCase& c = GetParam();
    const int W = 64, H = 4;
    const auto rgb = RandomBytes(size_t(W) * H * 3, 77);
    // The same picture as BGR24, to check both source orders.
    std::vector<uint8_t> bgr(rgb.size());
    for (size_t i = 0; i < rgb.size(); i += 3) bgr[i] = rgb[i + 2], bgr[i + 1] = rgb[i + 1], bgr[i + 2] = rgb[i];

    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(c.ffmpeg);
    ASSERT_NE(desc, nullptr);
    const int linesize = W * zetcom_format_bpp(c.id) / 8;
    for (const std::vector<uint8_t>* source : {&rgb, static_cast<const std::vector<uint8_t>*>(&bgr)}) {
        const uint32_t srcFormat = source == &rgb ? ZetFormat_RGB24 : ZetFormat_BGR24;
        if (srcFormat == c.id) continue;
        SCOPED_TRACE(source == &rgb ? "from RGB24" : "from BGR24");
        std::vector<uint8_t> out(zetcom_format_bytes(c.id, W, H) + 16);
        ASSERT_TRUE(zetcom_convert(out.data(), c.id, source->data(), srcFormat, W, H, 0));
        const uint8_t* data[4] = {out.data(), nullptr, nullptr, nullptr};
        const int lines[4] = {linesize, 0, 0, 0};
        for (int y = 0; y < H; ++y) {
            for (int comp = 0; comp < desc->nb_components; ++comp) {
                std::vector<uint16_t> values(W);
                av_read_image_line2(values.data(), data, lines, desc, 0, y, comp, W, 0, 2);
                for (int x = 0; x < W; ++x) {
                    const uint8_t* p = &rgb[(size_t(y) * W + x) * 3];
                    const int expect = comp < 3 ? p[comp] >> c.shift[comp] : 255;
                    ASSERT_EQ(values[x], expect) << "component " << comp << " at " << x << "," << y;
                }
            }
        }
        if (!c.swsEncodes) continue;
        testsupport::AvPicture from(AV_PIX_FMT_RGB24, W, H), ref(c.ffmpeg, W, H);
        ASSERT_TRUE(from.ok() && ref.ok());
        from.Put(rgb.data());
        SwsContext* sws = sws_getContext(W, H, AV_PIX_FMT_RGB24, W, H, c.ffmpeg, SWS_POINT | SWS_BITEXACT, nullptr,
                                         nullptr, nullptr);
        ASSERT_NE(sws, nullptr);
        sws_scale(sws, from.data(), from.linesize(), 0, H, ref.data(), ref.linesize());
        sws_freeContext(sws);
        const std::vector<uint8_t> bytes = ref.Packed(0);
        ASSERT_EQ(bytes.size(), zetcom_format_bytes(c.id, W, H));
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), out.begin()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FfmpegLayout,
    ::testing::Values(LayoutCase{"rgb565le", ZetFormat_RGB16, AV_PIX_FMT_RGB565LE, {3, 2, 3}, true},
                      LayoutCase{"bgr565le", ZetFormat_BGR16, AV_PIX_FMT_BGR565LE, {3, 2, 3}, true},
                      LayoutCase{"argb", ZetFormat_ARGB32, AV_PIX_FMT_ARGB, {0, 0, 0}, true},
                      LayoutCase{"rgb24", ZetFormat_RGB24, AV_PIX_FMT_RGB24, {0, 0, 0}, true},
                      LayoutCase{"bgr24", ZetFormat_BGR24, AV_PIX_FMT_BGR24, {0, 0, 0}, true},
                      // libswscale reaches bgr4 only through its dithering YUV path.
                      LayoutCase{"bgr4", ZetFormat_RGB4, AV_PIX_FMT_BGR4, {7, 6, 7}, false}),
    test_names::ByName());

// ARGB32 back to 24 bits reads the bytes FFmpeg's argb puts red, green and
// blue in.
TEST(FfmpegLayoutArgb, ArgbSourcesReadTheirChannelBytes) {
    const int W = 32, H = 2;
    const auto rgb = RandomBytes(size_t(W) * H * 3, 78);
    std::vector<uint8_t> back(rgb.size()), backBgr(rgb.size());
    testsupport::AvPicture from(AV_PIX_FMT_RGB24, W, H), to(AV_PIX_FMT_ARGB, W, H);
    ASSERT_TRUE(from.ok() && to.ok());
    from.Put(rgb.data());
    SwsContext* sws = sws_getContext(W, H, AV_PIX_FMT_RGB24, W, H, AV_PIX_FMT_ARGB, SWS_POINT | SWS_BITEXACT, nullptr,
                                     nullptr, nullptr);
    ASSERT_NE(sws, nullptr);
    sws_scale(sws, from.data(), from.linesize(), 0, H, to.data(), to.linesize());
    sws_freeContext(sws);
    const std::vector<uint8_t> argb = to.Packed(0);
    ASSERT_TRUE(zetcom_convert(back.data(), ZetFormat_RGB24, argb.data(), ZetFormat_ARGB32, W, H, 0));
    EXPECT_EQ(back, rgb);
    ASSERT_TRUE(zetcom_convert(backBgr.data(), ZetFormat_BGR24, argb.data(), ZetFormat_ARGB32, W, H, 0));
    for (size_t i = 0; i < rgb.size(); i += 3) ASSERT_EQ(backBgr[i], rgb[i + 2]);
}

}  // namespace
