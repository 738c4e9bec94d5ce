// The no-signal picture of the video sources (the QuickTime component and
// the video-source plug-in): a picture file drawn to the frame's size, either
// scaled over the whole frame after a central cut to the frame's aspect
// ratio, or at its own size, centred, on the mean colour of the border it
// leaves uncovered. One helper and one numbering of the border sides for
// both sources.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/imageio/imageio.h"

// Sides of the border whose colour fills the uncovered frame.
inline constexpr int kZetPictureSidesTopBottom = 1;  // the top and bottom rows
inline constexpr int kZetPictureSidesLeftRight = 2;  // the left and right columns

// Mean colour of a premultiplied ARGB picture's border: its corners (one for
// a single pixel, two for a single row or column), plus the rows and columns
// the sides name, corners left out. false for an empty picture.
bool ZetPicture_EdgeColor(const ImageIOBitmap* image, int sides, uint8_t rgb[3]);

// Draws the picture into a new width x height premultiplied ARGB bitmap
// (4 x width bytes a row). false when nothing could be drawn.
bool ZetPicture_Draw(const ImageIOBitmap& image, int32_t width, int32_t height, bool scale,
                     std::vector<uint8_t>* out);
