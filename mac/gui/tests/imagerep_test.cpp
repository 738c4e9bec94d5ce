// Frame images: zero-copy QImages over the grabber's buffers that give the
// record back only when the last copy goes (the frame memory is the
// test's own, so the give-back is seen and a late read would fail under
// AddressSanitizer), ARGB32 converted for display, and formats without an
// image still returned.
#include "mac/gui/ZetImageRep.h"

#include "common/shared/zetcom_format.h"
#include "grabber/imbrex.h"
#include "mac/gui/tests/capture_test_util.h"

#include <QColor>

#include <cstdlib>

namespace {

// Frame memory of the test: counts what goes back.
struct Memory {
    std::atomic<int> allocated{0};
    std::atomic<int> freed{0};
    static void* Alloc(void* context, uint32_t size)
    {
        static_cast<Memory*>(context)->allocated++;
        return malloc(size);
    }
    static void Free(void* context, void* buffer, uint32_t)
    {
        static_cast<Memory*>(context)->freed++;
        free(buffer);
    }
    static uint32_t Size(void*, const zet_rect* crop, int32_t width, int32_t height, uint32_t format)
    {
        const int32_t w = crop && crop->width > 0 ? crop->width : width;
        const int32_t h = crop && crop->height > 0 ? crop->height : height;
        return static_cast<uint32_t>(w) * static_cast<uint32_t>(h) * 4u + 64u;
    }
};

class Images : public FakeCaptureTest {
protected:
    void SetUp() override
    {
        FakeCaptureTest::SetUp();
        ASSERT_TRUE(Open());
        const ImbrexAllocCallbacks4 callbacks{&Memory::Alloc, &Memory::Free, &Memory::Size};
        Imbrex_SetAlloc4(device_->grabber(), &callbacks, &memory_);
        ASSERT_TRUE(device_->startCapture());
    }
    void TearDown() override
    {
        device_.reset();
        FakeCaptureTest::TearDown();
    }
    Memory memory_;
};

TEST_F(Images, RecordGoesBackWithTheLastImageCopy)
{
    auto frame = ZetFrame::frameWithDevice(device_, ZetFormat_RGB24);
    ASSERT_TRUE(frame);
    ASSERT_EQ(memory_.allocated, 1);
    QImage image = ZetFrame_Image(*frame);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.format(), QImage::Format_RGB888);
    EXPECT_EQ(image.width(), 64);
    EXPECT_EQ(image.height(), 48);
    EXPECT_EQ(image.constBits(), static_cast<const uchar*>(frame->frameData()->buffer));  // not copied
    EXPECT_EQ(ZetFrame_BitmapImageRep(*frame).get(), ZetFrame_BitmapImageRep(*frame).get());  // made once
    QImage copy = image;
    image = QImage();
    frame.reset();
    EXPECT_EQ(memory_.freed, 0);  // the copy still shows the pixels
    const zet_rect whole{0, 0, 64, 48};
    // Pixel (5, 7) of the scripted picture.
    const QRgb p = copy.pixel(5, 7);
    const size_t at = (7 * 64 + 5) * 3;
    EXPECT_EQ(qRed(p), FakeGrabber_PixelByte(&whole, ZetFormat_RGB24, at));
    EXPECT_EQ(qGreen(p), FakeGrabber_PixelByte(&whole, ZetFormat_RGB24, at + 1));
    EXPECT_EQ(qBlue(p), FakeGrabber_PixelByte(&whole, ZetFormat_RGB24, at + 2));
    copy = QImage();
    EXPECT_EQ(memory_.freed, 1);
}

TEST_F(Images, PaintingIntoACopyLeavesTheRecordAlone)
{
    auto frame = ZetFrame::frameWithDevice(device_, ZetFormat_Y8);
    ASSERT_TRUE(frame);
    QImage copy = ZetFrame_Image(*frame);
    ASSERT_EQ(copy.format(), QImage::Format_Grayscale8);
    const uint8_t first = static_cast<const uint8_t*>(frame->frameData()->buffer)[0];
    copy.setPixelColor(0, 0, QColor(255 - first, 255 - first, 255 - first));  // detaches
    EXPECT_EQ(static_cast<const uint8_t*>(frame->frameData()->buffer)[0], first);
    frame.reset();
    EXPECT_EQ(memory_.freed, 1);  // the detached copy holds no record
}

TEST_F(Images, FrameWithoutImageGoesBackWithTheFrame)
{
    auto frame = ZetFrame::frameWithDevice(device_, ZetFormat_YUY2);
    ASSERT_TRUE(frame);
    EXPECT_EQ(ZetFrame_BitmapImageRep(*frame), nullptr);
    EXPECT_TRUE(ZetFrame_Image(*frame).isNull());
    frame.reset();
    EXPECT_EQ(memory_.freed, 1);
}

TEST_F(Images, Argb32IsConvertedForDisplay)
{
    auto frame = ZetFrame::frameWithDevice(device_, ZetFormat_ARGB32);
    ASSERT_TRUE(frame);
    const QImage image = ZetFrame_Image(*frame);
    ASSERT_EQ(image.format(), QImage::Format_RGB32);
    const auto* bytes = static_cast<const uint8_t*>(frame->frameData()->buffer);
    for (int x : {0, 1, 17, 63}) {
        const uint8_t* s = bytes + (3 * 64 + x) * 4;  // A, R, G, B
        EXPECT_EQ(image.pixel(x, 3), qRgb(s[1], s[2], s[3])) << "x " << x;
    }
    frame.reset();
    EXPECT_EQ(memory_.freed, 1);  // the converted image owns its pixels
}

TEST(ImageConversion, ArgbBytesBecomeRgb32)
{
    const uint8_t argb[2 * 4] = {0x80, 0x11, 0x22, 0x33, 0xFF, 0xA0, 0xB0, 0xC0};
    QImage out(2, 1, QImage::Format_RGB32);
    ZetImageRep_ConvertARGB32(argb, sizeof argb, &out);
    EXPECT_EQ(out.pixel(0, 0), qRgb(0x11, 0x22, 0x33));
    EXPECT_EQ(out.pixel(1, 0), qRgb(0xA0, 0xB0, 0xC0));
}

TEST_F(Images, ShortBufferHasNoImage)
{
    ioctl_grabframe2* record = device_->grabFrame(ZetFormat_RGB24, nullptr);
    ASSERT_NE(record, nullptr);
    record->crop.width = 4096;  // more than the buffer holds
    auto data = ZetFrameData::dataWithDevice(device_, record);
    EXPECT_EQ(ZetImageRep::repWithFrameData(data), nullptr);
    data.reset();
    EXPECT_EQ(memory_.freed, 1);
}

}  // namespace
