// VESA Coordinated Video Timings: the timing calculator behind custom video
// modes. Standard blanking or reduced blanking, progressive or interlaced.
#pragma once

#include "records/zet_ioctl.h"
#include "records/ZetVesaModes.h"

// Vertical sync width in lines by aspect ratio: 4:3, 16:9, 16:10, 5:4, 15:9,
// any other.
inline constexpr int VSYNC_WIDTH_TABLE[6] = {4, 5, 6, 7, 7, 10};

// Fills out with the CVT timings of mode (width, height and vfreq in
// millihertz, used in whole hertz; for interlaced modes vfreq is the frame
// rate). Returns 1; returns 0 and leaves out untouched when the input has no
// CVT timing that fits the record (a size or rate of 0, a rate so high that
// no line period remains, or a timing above 65535).
int zetcom_cvt(const ioctl_videomode* mode, int interlaced, int reducedBlanking, vesa_videomode* out);
