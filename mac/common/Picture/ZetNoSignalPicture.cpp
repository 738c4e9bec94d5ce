// The no-signal picture of the video sources: drawing a picture file to the
// frame's size and the mean colour of its border.
#include "mac/common/Picture/ZetNoSignalPicture.h"

#include <algorithm>
#include <cstring>

#include "common/shared/zetcom_format.h"
#include "common/shared/zetcom_scale.h"

namespace {
// Turns a premultiplied ARGB picture into a frame-sized bitmap in one of two ways. Scaling cuts
// the picture to the frame's aspect ratio and passes the cut to the zetcom scaler. Otherwise the
// picture is blended unscaled over the frame, which is first filled with the colour from
// ZetPicture_EdgeColor if the picture leaves part of it uncovered. The output vector is resized
// and zeroed before anything can fail, so its old content is lost on false too.
constexpr uint32_t kImageScaleMode = 11;  // the resampling engine's Lanczos filter
}  // namespace

bool ZetPicture_Draw(const ImageIOBitmap& image, int32_t w, int32_t h, bool scale, std::vector<uint8_t>* out)
{
    const int64_t iw = image.width, ih = image.height;
    out->assign(size_t(w) * size_t(h) * 4, 0);
    if (scale) {
        int64_t cx = 0, cy = 0, cw = iw, ch = ih;
        // Cross products compare the aspect ratios without rounding. A 1000x1000 picture for a
        // 1920x1080 frame gives 1080000 < 1920000, so ch = 562 and cy = 219.
        if (iw * h < ih * w) {
            ch = iw * h / w;
            cy = (ih - ch) / 2;
        } else if (iw * h > ih * w) {
            cw = ih * w / h;
            cx = (iw - cw) / 2;
        }
        cw &= ~int64_t(1);  // the resampling engine takes even widths
        if (cw < 2 || ch < 1) return false;
        // The cut is not copied: the offset points at its first pixel and the stride remains that
        // of the full picture.
        zetcom_image_planes src{image.data, uint32_t(int64_t(image.rowBytes) * ih), int32_t(cw), int32_t(ch),
                                ZetFormat_ARGB32 | kImageScaleMode << ZetFormat_ScaleShift,
                                {int32_t(cy * image.rowBytes + cx * 4)}, {image.rowBytes}};
        zetcom_image_planes dst{out->data(), uint32_t(out->size()), w, h, ZetFormat_ARGB32, {0}, {w * 4}};
        zetcom_scaler* scaler = zetcom_scaler_create();
        const bool ok = scaler && zetcom_scale2(scaler, &src, &dst);
        zetcom_scaler_destroy(scaler);
        return ok;
    }
    const bool narrower = iw < w, lower = ih < h;
    if (narrower || lower) {
        uint8_t rgb[3];
        // Only the sides that face a gap count: a picture that is too low is averaged over its top
        // and bottom rows.
        if (!ZetPicture_EdgeColor(&image, narrower && lower ? kZetPictureSidesTopBottom | kZetPictureSidesLeftRight
                                                      : lower ? kZetPictureSidesTopBottom : kZetPictureSidesLeftRight, rgb)) return false;
        for (size_t i = 0; i < out->size(); i += 4) {
            (*out)[i] = 255;
            std::memcpy(&(*out)[i + 1], rgb, 3);
        }
    }
    // Source over, clipped to the bitmap.
    const int64_t dx = (w - iw) / 2, dy = (h - ih) / 2;
    // The offsets are negative for a larger picture: 1200 rows in a 1080-row frame give dy = -60,
    // so rows 60 to 1139 are drawn.
    for (int64_t y = std::max<int64_t>(0, -dy); y < ih && y + dy < h; y++) {
        const uint8_t* s = image.data + y * image.rowBytes;
        uint8_t* d = out->data() + (y + dy) * int64_t(w) * 4;
        for (int64_t x = std::max<int64_t>(0, -dx); x < iw && x + dx < w; x++) {
            const uint8_t* p = s + x * 4;
            uint8_t* q = d + (x + dx) * 4;
            // Byte 0 is alpha. The source is already multiplied by it, so only the background is
            // weighted; adding 127 rounds the division.
            const unsigned keep = 255 - p[0];
            for (int k = 0; k < 4; k++) q[k] = uint8_t(p[k] + (q[k] * keep + 127) / 255);
        }
    }
    return true;
}

bool ZetPicture_EdgeColor(const ImageIOBitmap* image, int sides, uint8_t rgb[3])
{
    if (!image || !image->data || image->width < 1 || image->height < 1) return false;
    const int32_t w = image->width, h = image->height;
    uint64_t sum[3] = {}, count = 0;
    auto add = [&](int32_t x, int32_t y) {
        const uint8_t* p = image->data + int64_t(y) * image->rowBytes + int64_t(x) * 4;
        for (int k = 0; k < 3; k++) sum[k] += p[k + 1];
        count++;
    };
    // Each corner once: one for a single pixel, two for a single row or column.
    add(0, 0);
    if (w > 1) add(w - 1, 0);
    if (h > 1) add(0, h - 1);
    if (w > 1 && h > 1) add(w - 1, h - 1);
    if (sides & kZetPictureSidesTopBottom) {
        for (int32_t x = 1; x < w - 1; x++) {
            add(x, 0);
            if (h > 1) add(x, h - 1);
        }
    }
    if (sides & kZetPictureSidesLeftRight) {
        for (int32_t y = 1; y < h - 1; y++) {
            add(0, y);
            if (w > 1) add(w - 1, y);
        }
    }
    // count is at least 1, since the first corner is added unconditionally.
    for (int k = 0; k < 3; k++) rgb[k] = uint8_t(sum[k] / count);
    return true;
}
