// The image of a frame for display: a QImage straight over the frame
// record's pixels, never copied. The QImage's shared buffer holds the
// record's owner (ZetFrameData), so the record goes back to the grabber only
// when the last QImage copy (in the view, the recorder, a snapshot) is gone.
// Formats: RGB24 (bytes R, G, B) as Format_RGB888, Y8 as Format_Grayscale8.
// ARGB32 is bytes A, R, G, B, which no Qt format matches on a
// little-endian machine: its image is converted once into Format_RGB32
// (alpha ignored, so a frame whose A bytes are 0 still shows its picture).
// Any other format has no image.
#pragma once

#include "mac/gui/ZetFrame.h"

#include <QImage>

#include <memory>

class ZetImageRep {
public:
    // NULL for a format without an image, or a record whose buffer is
    // smaller than its picture.
    static std::shared_ptr<const ZetImageRep> repWithFrameData(const std::shared_ptr<ZetFrameData>& data);
    // The image; copies share the pixels (and hold the record).
    const QImage& image() const { return iImage; }
    const std::shared_ptr<ZetFrameData>& frameData() const { return iFrameData; }

private:
    QImage iImage;
    std::shared_ptr<ZetFrameData> iFrameData;
};

// The frame's representation, made on first use and kept with the frame;
// NULL when its format has none.
std::shared_ptr<const ZetImageRep> ZetFrame_BitmapImageRep(ZetFrame& frame);
// The frame's image (a null QImage when it has none).
QImage ZetFrame_Image(ZetFrame& frame);

// Converts a picture of ARGB32 bytes (A, R, G, B) to Format_RGB32 pixels.
void ZetImageRep_ConvertARGB32(const uint8_t* source, size_t sourceStride, QImage* destination);
