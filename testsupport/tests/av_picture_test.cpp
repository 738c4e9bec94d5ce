// Memory that ends at a guard page, and pictures for FFmpeg's libraries laid
// out as FFmpeg lays out its own frames: the same strides as
// av_frame_get_buffer gives, the promised padding after each plane and not
// one byte more before the guard, and the rows in and out unchanged.
#include "testsupport/av_picture.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
}

#include <numeric>
#include <string>

namespace {

using testsupport::AvPicture;
using testsupport::GuardedBytes;

// Writes one byte through a pointer the compiler cannot drop.
void Poke(uint8_t* p) { *static_cast<volatile uint8_t*>(p) = 1; }

TEST(GuardedBytes, EveryByteIsWritableAndTheNextOneFaults)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    GuardedBytes bytes(5000);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes.size(), 5000u);
    for (size_t k = 0; k < bytes.size(); ++k) EXPECT_EQ(bytes.data()[k], 0) << k;
    Poke(bytes.data());
    Poke(bytes.data() + bytes.size() - 1);
    EXPECT_DEATH(Poke(bytes.data() + bytes.size()), "");
}

TEST(GuardedBytes, MovesItsPagesToTheNewOwner)
{
    GuardedBytes a(64);
    uint8_t* data = a.data();
    GuardedBytes b(std::move(a));
    EXPECT_FALSE(a.ok());
    EXPECT_EQ(b.data(), data);
    Poke(b.data() + 63);
}

struct PictureCase {
    AVPixelFormat format;
    int width, height;
};

void PrintTo(const PictureCase& c, std::ostream* os)
{
    *os << av_get_pix_fmt_name(c.format) << " " << c.width << "x" << c.height;
}

std::string PictureCaseName(const testing::TestParamInfo<PictureCase>& i)
{
    return std::string(av_get_pix_fmt_name(i.param.format)) + "_" + std::to_string(i.param.width) + "By" +
           std::to_string(i.param.height);
}

class AvPictures : public testing::TestWithParam<PictureCase> {};

// FFmpeg's own frame of the same layout (av_frame_get_buffer at the same
// alignment) has the same strides.
TEST_P(AvPictures, RowsLieAsInFfmpegsOwnFrames)
{
    const PictureCase& c = GetParam();
    const AvPicture picture(c.format, c.width, c.height);
    ASSERT_TRUE(picture.ok());
    AVFrame* frame = av_frame_alloc();
    ASSERT_NE(frame, nullptr);
    frame->format = c.format;
    frame->width = c.width;
    frame->height = c.height;
    ASSERT_EQ(av_frame_get_buffer(frame, testsupport::kAvAlign), 0);
    EXPECT_EQ(picture.planes(), av_pix_fmt_count_planes(c.format));
    for (int p = 0; p < 4; ++p) {
        EXPECT_EQ(picture.linesize()[p], frame->linesize[p]) << "plane " << p;
        if (p < picture.planes()) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(picture.data()[p]) % testsupport::kAvAlign, 0u) << "plane " << p;
            EXPECT_GE(size_t(picture.linesize()[p]), picture.rowBytes(p)) << "plane " << p;
        }
    }
    av_frame_free(&frame);
}

// Each plane is followed by the promised padding, which may be written; the
// last plane's padding is the end of the picture's memory.
TEST_P(AvPictures, ThePaddingAfterTheLastPlaneEndsAtTheGuard)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const PictureCase& c = GetParam();
    AvPicture picture(c.format, c.width, c.height);
    ASSERT_TRUE(picture.ok());
    const int last = picture.planes() - 1;
    uint8_t* end = picture.data()[last] + size_t(picture.linesize()[last]) * size_t(picture.rows(last));
    for (int p = 0; p < last; ++p)
        EXPECT_GE(picture.data()[p + 1],
                  picture.data()[p] + size_t(picture.linesize()[p]) * size_t(picture.rows(p)) + testsupport::kAvPadding);
    Poke(end + testsupport::kAvPadding - 1);
    EXPECT_DEATH(Poke(end + testsupport::kAvPadding), "");
}

// Rows put in come back out without padding, plane by plane and whole.
TEST_P(AvPictures, RowsComeBackAsTheyWerePut)
{
    const PictureCase& c = GetParam();
    AvPicture picture(c.format, c.width, c.height);
    ASSERT_TRUE(picture.ok());
    size_t bytes = 0;
    for (int p = 0; p < picture.planes(); ++p) bytes += picture.rowBytes(p) * size_t(picture.rows(p));
    std::vector<uint8_t> frame(bytes);
    std::iota(frame.begin(), frame.end(), uint8_t(7));
    picture.Put(frame.data());
    EXPECT_EQ(picture.Packed(), frame);
    const std::vector<uint8_t> first(frame.begin(), frame.begin() + long(picture.rowBytes(0)) * picture.rows(0));
    EXPECT_EQ(picture.Packed(0), first);
}

INSTANTIATE_TEST_SUITE_P(Layouts, AvPictures,
                         testing::Values(PictureCase{AV_PIX_FMT_RGB24, 700, 486}, PictureCase{AV_PIX_FMT_RGB24, 63, 47},
                                         PictureCase{AV_PIX_FMT_RGBA, 1023, 3}, PictureCase{AV_PIX_FMT_GRAY8, 5, 5},
                                         PictureCase{AV_PIX_FMT_YUV420P, 63, 47},
                                         PictureCase{AV_PIX_FMT_YUV422P, 64, 6}, PictureCase{AV_PIX_FMT_NV12, 700, 486},
                                         PictureCase{AV_PIX_FMT_YUYV422, 66, 2}, PictureCase{AV_PIX_FMT_BGR4, 64, 4}),
                         PictureCaseName);

TEST(AvPicture, RefusesALayoutWithAPalette)
{
    EXPECT_FALSE(AvPicture(AV_PIX_FMT_PAL8, 16, 16).ok());
    EXPECT_FALSE(AvPicture(AV_PIX_FMT_RGB24, 0, 16).ok());
}

}  // namespace
