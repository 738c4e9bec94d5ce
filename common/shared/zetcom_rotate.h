// Quarter and half turns of frames: zetcom_rotate90 into a second buffer,
// zetcom_rotate180 in place, their frame-record forms, and an in-place
// quarter turn by permutation cycles.
#pragma once

#include "common/shared/zetcom_format.h"
#include "records/zet_ioctl.h"

// Turns src (W x H) into dst (H x W), clockwise when the flag is non-zero.
// Needs even W and H, buffers that hold the frame and do not overlap.
// RGB8, Y8, RGB16, BGR16, RGB24, BGR24, ARGB32, YV12, I420 move whole
// pixels; YUY2 and 2VUY are turned in 2 x 2 blocks whose two U and two V are
// averaged. On success dst's width, height and format (scale and rotation
// bits cleared) are set; on failure dst is unchanged.
bool zetcom_rotate90(zetcom_image* dst, const zetcom_image* src, uint32_t clockwise);

// Turns the image by a half turn where it lies. Needs even W and H; NV12 and
// the compressed forms are refused. The format word loses its scale and
// rotation bits.
bool zetcom_rotate180(zetcom_image* image);

// The same on frame records; the picture is the crop size, or the video
// mode's size where a crop dimension is 0. On success the quarter turn stores
// the new format and size in dst's format and crop width and height, the half
// turn the new format in the record.
bool zetcom_rotate90_ext(ioctl_grabframe2* dst, const ioctl_grabframe2* src, uint32_t clockwise);
bool zetcom_rotate180_ext(ioctl_grabframe2* frame);

// Cycle starts of the in-place quarter turn, kept by one caller between calls.
inline constexpr int ZETCOM_ROTATION90IP_MAX_CYCLES = 1024;
struct zetcom_rotation90ip_cache {
    uint32_t width;
    uint32_t height;
    uint32_t direction;
    uint32_t cycles;
    uint32_t start[ZETCOM_ROTATION90IP_MAX_CYCLES];
};

// Quarter turn where the image lies (8, 16 and 24-bit pixels; packed YUV as
// 16-bit units), exchanging its width and height. False, with the image
// unchanged, for other formats or when the permutation has more cycles than
// the cache holds.
bool zetcom_rotation90ip_rotate(zetcom_rotation90ip_cache* cache, zetcom_image* image, uint32_t clockwise);
