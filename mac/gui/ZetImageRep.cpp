// Frame images over the grabber's buffers, released with their last copy.
#include "mac/gui/ZetImageRep.h"

#include "common/shared/zetcom_format.h"

#include <cstring>

namespace {

// Turns a frame record into a QImage that is kept with the frame. ZetFrame_Image() asks the
// frame's representation() slot, which calls repWithFrameData() while it is empty; that checks
// format and buffer length, then lays a QImage over the record's bytes or converts ARGB32 into new
// pixels. An overlaid image keeps its record through a shared_ptr on the heap, which
// ReleaseFrameData() deletes when Qt drops the last copy.
void ReleaseFrameData(void* info)
{
    delete static_cast<std::shared_ptr<ZetFrameData>*>(info);
}

}  // namespace

void ZetImageRep_ConvertARGB32(const uint8_t* source, size_t sourceStride, QImage* destination)
{
    const int width = destination->width();
    for (int y = 0; y < destination->height(); ++y) {
        const uint8_t* s = source + sourceStride * static_cast<size_t>(y);
        auto* d = reinterpret_cast<QRgb*>(destination->scanLine(y));
        // s[0], the alpha byte, is skipped and qRgb() sets alpha to 255: bytes 00 10 20 30 become
        // 0xFF102030.
        for (int x = 0; x < width; ++x, s += 4) d[x] = qRgb(s[1], s[2], s[3]);
    }
}

std::shared_ptr<const ZetImageRep> ZetImageRep::repWithFrameData(const std::shared_ptr<ZetFrameData>& data)
{
    if (!data) return nullptr;
    const ioctl_grabframe2* f = data->frame();
    const int32_t width = f->crop.width, height = f->crop.height;
    if (width <= 0 || height <= 0 || !f->buffer) return nullptr;
    uint64_t bytesPerPixel;
    QImage::Format format;
    // The low 16 bits choose the layout; the upper bits are ignored here.
    switch (f->format & 0xFFFF) {
    case ZetFormat_RGB24:
        bytesPerPixel = 3;
        format = QImage::Format_RGB888;
        break;
    case ZetFormat_Y8:
        bytesPerPixel = 1;
        format = QImage::Format_Grayscale8;
        break;
    case ZetFormat_ARGB32:
        bytesPerPixel = 4;
        format = QImage::Format_RGB32;
        break;
    default:
        return nullptr;
    }
    // Rows are taken as packed without padding: 1920 RGB24 pixels are 5760 bytes.
    const uint64_t stride = static_cast<uint64_t>(width) * bytesPerPixel;
    // With both sides below 2^31 and at most 4 bytes per pixel the product fits in 64 bits, so no
    // wrapped value can pass this test. 1920x1080 in RGB24 needs 6220800 bytes.
    if (stride * static_cast<uint64_t>(height) > f->buffer_len) return nullptr;

    auto rep = std::make_shared<ZetImageRep>();
    // Through this member the representation holds the record even when the image was converted.
    rep->iFrameData = data;
    const auto* pixels = static_cast<const uchar*>(f->buffer);
    if (format == QImage::Format_RGB32) {
        rep->iImage = QImage(width, height, format);
        if (rep->iImage.isNull()) return nullptr;
        ZetImageRep_ConvertARGB32(pixels, stride, &rep->iImage);
        return rep;
    }
    // Read-only image over the record: a holder that paints into a copy
    // gets pixels of its own; the record's owner goes with the last copy.
    auto* owner = new std::shared_ptr<ZetFrameData>(data);
    // The stride must be given: by default QImage expects rows aligned to 4 bytes and would read a
    // 15-byte row of 5 RGB24 pixels as 16.
    rep->iImage = QImage(pixels, width, height, static_cast<qsizetype>(stride), format, &ReleaseFrameData, owner);
    if (rep->iImage.isNull()) {
        // A null image has not taken the owner over; left alone, it would hold the record for
        // good.
        delete owner;
        return nullptr;
    }
    return rep;
}

std::shared_ptr<const ZetImageRep> ZetFrame_BitmapImageRep(ZetFrame& frame)
{
    auto rep = frame.representation([&frame]() -> std::shared_ptr<const void> {
        return ZetImageRep::repWithFrameData(frame.frameDataOwner());
    });
    // The slot is untyped, so this cast is right only as long as nothing else fills it with
    // another type.
    return std::static_pointer_cast<const ZetImageRep>(rep);
}

QImage ZetFrame_Image(ZetFrame& frame)
{
    auto rep = ZetFrame_BitmapImageRep(frame);
    return rep ? rep->image() : QImage();
}
