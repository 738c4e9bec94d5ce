// Rectangles (normalisation to a frame, intersection, union) and the crop of
// packed and planar frames, in place or into another buffer, top-down or
// bottom-up.
#pragma once

#include "common/shared/zetcom_format.h"
#include "records/zet_ioctl.h"

// Clips the rectangle to a width x height frame and aligns it: x and the
// right edge to multiples of 4 (inward), rows of 4:2:0 formats to even; an
// empty range takes the whole width or height. True when the result has a
// positive width and height.
bool zetcom_crop_normalize_rect(zet_rect* rect, int32_t width, int32_t height, uint32_t format);

// Area of the intersection of a and b, stored in out when out is not null;
// 0 and an all-zero out when they do not meet or either is null.
int64_t zetcom_rect_intersect(zet_rect* out, const zet_rect* a, const zet_rect* b);
// Area of the bounding rectangle of a and b (empty rectangles ignored).
int64_t zetcom_rect_union(zet_rect* out, const zet_rect* a, const zet_rect* b);

// Cuts the normalised rectangle out of src into dst (which may share src's
// buffer). On success rect holds the normalised rectangle (picture
// coordinates) and dst's width, height and format are set; packed formats
// clear the scale and rotation bits, planar ones (YV12, I420, NV12, Y8) keep
// the rotation bits. On failure dst's width and height and rect are zeroed.
bool zetcom_crop(const zetcom_image* src, zetcom_image* dst, zet_rect* rect);
