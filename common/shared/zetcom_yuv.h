// YUV converters: RGB to studio-range BT.601 YUV by fixed coefficients, YUV to
// RGB through packed two-channel lookup tables, 4:2:0 writers, the YUY2/2VUY
// byte swap, YUV fills and the line-by-line display converters.
//
// Built unchanged for user space and for the kernel build. No function here
// allocates, uses floating point at run time, or checks formats: the
// dispatchers zetcom_convert and zetcom_fill select them for valid pairs, and
// callers size the buffers with the bits-per-pixel rule of the format word.
//
// Calling conventions:
// - Packed converters: (destination, source, source byte count). Those from
//   YUY2 or 2VUY to RGB4, RGB8, RGB16 and BGR16, and the byte swap, accept a
//   null source and then convert the destination buffer where it lies. All
//   others need a source; given a null source they do nothing.
// - Planar converters: (destination, source, width, height) in pixels; the
//   YUY2 to 4:2:0 ones add `average` (1 or more averages chroma of row pairs).
// - A byte count, width or height below 1 writes nothing.
//
// 4:2:0 frames (YV12, I420, NV12) have the plane layout of the format word:
// the luma plane, then for YV12 and I420 two planes of ((width + 1) >> 1) x
// ((height + 1) >> 1) bytes, for NV12 one plane of U, V pairs whose rows are
// 2 x ((width + 1) >> 1) bytes (the width, for even widths).
//
// Odd sizes: nothing outside the frames sized by the bits-per-pixel rule is
// read or written.
// - A frame of width x height x 12 / 8 bytes cannot hold all chroma planes of
//   an odd-sized picture: chroma samples past its end are not written, and
//   read as neutral chroma (128).
// - 4:2:0 from RGB: an odd last column or row has its own chroma sample (the
//   top-left pixel of its partial block).
// - Packed 4:2:2 rows are 2 x width bytes, so an odd last pixel of a row has
//   only its luma (and one stray chroma byte): row-wise converters (YUY2 to
//   4:2:0, the flipping converters, the display lines) give it the chroma of
//   the pair to its left, or neutral chroma in a picture one pixel wide. An
//   odd last row of YUY2 to 4:2:0 gives luma and its own chroma.
// - 4:2:0 to RGB: an odd last column or row uses the chroma of its partial
//   block.
// - Converters over byte counts work on whole pixel pairs; a trailing part of
//   a pair is left alone.
#pragma once

#include "tobra/s_def.h"

#include <array>

// ---------------------------------------------------------------------------
// Tables (read-only; contents are defined by the rules in zetcom_yuv2rgb.cpp
// and zetcom_yuv_tables.cpp).

// Packed two-channel YUV to RGB tables: YUV_Y[y] = (0x2000 + L) << 16 |
// (0x2000 + L); YUV_U[u] = (0x2000 + Bu) << 16 | (0x1000 + Gu);
// YUV_V[v] = (0x2000 + Rv) << 16 | (0x1000 + Gv); YUV_clip[i] =
// clamp(i - 256, 0, 255).
extern const uint32_t YUV_Y[256];
extern const uint32_t YUV_U[256];
extern const uint32_t YUV_V[256];
extern const uint8_t YUV_clip[768];

// BGR16 word to Y, U and V (65536 entries each, values 16 to 239), indexed
// Y[word]; constant data built at compile time.
extern const std::array<uint8_t, 65536> Y;
extern const std::array<uint8_t, 65536> U;
extern const std::array<uint8_t, 65536> V;

// ---------------------------------------------------------------------------
// RGB to packed 4:2:2.
void zetcom_convertRGB24toYUY2(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convertBGR24toYUY2(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convertARGB32toYUY2(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convertRGB24to2VUY(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convertBGR24to2VUY(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convertARGB32to2VUY(uint8_t* dst, const uint8_t* src, int32_t count);

// BGR16 to YUY2 through the 64K tables; count must be a multiple of 4
// (other counts are refused: nothing is written).
void zetcom_convertBGR16toYUY2(uint8_t* dst, const uint8_t* src, int32_t count);

// RGB to 4:2:0. redIndex and blueIndex are the byte positions of red and blue
// in a 3-byte pixel (green is byte 1); flip reads a bottom-up source.
void zetcom_convertRGB888toYV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height,
                                int redIndex, int blueIndex, bool flip);
void zetcom_convertRGB888toI420(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height,
                                int redIndex, int blueIndex, bool flip);
void zetcom_convertRGB888toNV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height,
                                int redIndex, int blueIndex, bool flip);
void zetcom_convertRGB24toYV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height);
void zetcom_convertBGR24toYV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height);
void zetcom_convertRGB24toI420(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height);
void zetcom_convertBGR24toI420(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height);
void zetcom_convertRGB24toNV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height);
void zetcom_convertBGR24toNV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height);
void zetcom_flipRGB24toYV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height);
void zetcom_flipBGR24toYV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height);
void zetcom_flipRGB24toI420(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height);
void zetcom_flipBGR24toI420(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height);
void zetcom_flipRGB24toNV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height);
void zetcom_flipBGR24toNV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height);

// YUY2 <-> 2VUY: exchanges the two bytes of every 16-bit half of each 4-byte
// group; the count is rounded down to a multiple of 4. Null source: in place.
void zetcom_convertYUY2to2VUY(uint8_t* dst, const uint8_t* src, int32_t count);

// YUY2 to 4:2:0. average >= 1 takes (first row + second row) >> 1 of each
// chroma sample, otherwise the first row's.
void zetcom_convertYUY2toYV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height,
                              int32_t average);
void zetcom_convertYUY2toI420(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height,
                              int32_t average);
void zetcom_convertYUY2toNV12(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height,
                              int32_t average);
// The three-plane walk behind YV12 and I420: _0 takes the first row's chroma,
// _1 averages the two rows' chroma. yPlane is width x height bytes, uPlane
// and vPlane ((width + 1) >> 1) x ((height + 1) >> 1) bytes each.
void zetcom_convertYUY2toPlanar_0(uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane,
                                  const uint8_t* src, int32_t width, int32_t height);
void zetcom_convertYUY2toPlanar_1(uint8_t* yPlane, uint8_t* uPlane, uint8_t* vPlane,
                                  const uint8_t* src, int32_t width, int32_t height);

// Packed 4:2:2 to RGB (count = source byte count). Those to RGB4, RGB8, RGB16
// and BGR16 accept a null source (in place); those to BGR24 need a source.
void zetcom_convertYUY2toRGB4(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convertYUY2toRGB8(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convertYUY2toRGB16(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convertYUY2toBGR16(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convertYUY2toBGR24(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convert2VUYtoRGB4(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convert2VUYtoRGB8(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convert2VUYtoRGB16(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convert2VUYtoBGR16(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convert2VUYtoBGR24(uint8_t* dst, const uint8_t* src, int32_t count);

// YUY2 to RGB16 or BGR16 turned upside down, in place in buffer (src must be
// null, otherwise nothing is done; 2 x width bytes a row in and out). A height
// of 1 converts that row.
void zetcom_flipYUY2toRGB16(uint8_t* buffer, const uint8_t* src, int32_t width, int32_t height);
void zetcom_flipYUY2toBGR16(uint8_t* buffer, const uint8_t* src, int32_t width, int32_t height);

// 4:2:0 to RGB. zetcom_convert_planar_to_bgr24 takes the luma plane at src
// and two whole chroma planes of ((width + 1) >> 1) x ((height + 1) >> 1).
void zetcom_convert_planar_to_bgr24(uint8_t* dst, const uint8_t* src, const uint8_t* uPlane,
                                    const uint8_t* vPlane, int32_t width, int32_t height);
void zetcom_convertYV12toBGR24(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height);
void zetcom_convertI420toBGR24(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height);
void zetcom_convertI420toRGB24(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height);
void zetcom_convertNV12toBGR24(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height);
void zetcom_convertNV12toRGB16(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height);
void zetcom_convertNV12toRGB8(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height);

// Fills: the colour (red, green, blue) turned into Y, U, V.
void zetcom_fillYUY2(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue);
void zetcom_fill2VUY(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue);
void zetcom_fillYV12(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue);
void zetcom_fillI420(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue);
void zetcom_fillNV12(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue);
void zetcom_fillY8(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue);

// ---------------------------------------------------------------------------
// Display line converters: one row of a frame to width pixels of RGB24
// (R, G, B) or, for the _to_bgr24 twins, BGR24. The frame is width x height
// pixels in the format, sized by the bits-per-pixel rule; row is the row
// index. A row outside the frame is refused (false, nothing written).
bool zet_convert_to_rgb24(uint8_t* dstLine, const uint8_t* srcFrame, uint32_t format, int32_t row,
                          int32_t width, int32_t height);
void zet_convert_yuy2_to_rgb24(uint8_t* dstLine, const uint8_t* srcFrame, int32_t row, int32_t width,
                               int32_t height);
void zet_convert_2vuy_to_rgb24(uint8_t* dstLine, const uint8_t* srcFrame, int32_t row, int32_t width,
                               int32_t height);
// uPlane and vPlane are whole chroma planes of ((width + 1) >> 1) x
// ((height + 1) >> 1) bytes (width x height / 4 for even sizes).
void zet_convert_planar_yuv_to_rgb24(uint8_t* dstLine, const uint8_t* srcFrame, const uint8_t* uPlane,
                                     const uint8_t* vPlane, int32_t row, int32_t width, int32_t height);
void zet_convert_nv12_to_rgb24(uint8_t* dstLine, const uint8_t* srcFrame, int32_t row, int32_t width,
                               int32_t height);
void zet_convert_yuy2_to_bgr24(uint8_t* dstLine, const uint8_t* srcFrame, int32_t row, int32_t width,
                               int32_t height);
void zet_convert_2vuy_to_bgr24(uint8_t* dstLine, const uint8_t* srcFrame, int32_t row, int32_t width,
                               int32_t height);
void zet_convert_planar_yuv_to_bgr24(uint8_t* dstLine, const uint8_t* srcFrame, const uint8_t* uPlane,
                                     const uint8_t* vPlane, int32_t row, int32_t width, int32_t height);
void zet_convert_nv12_to_bgr24(uint8_t* dstLine, const uint8_t* srcFrame, int32_t row, int32_t width,
                               int32_t height);
void zet_convert_yv12_to_bgr24(uint8_t* dstLine, const uint8_t* srcFrame, int32_t row, int32_t width,
                               int32_t height);
void zet_convert_i420_to_bgr24(uint8_t* dstLine, const uint8_t* srcFrame, int32_t row, int32_t width,
                               int32_t height);
// Any other format's row (srcRow points at the row) to RGB24; false for an id
// it does not know.
bool zet_copy_line(uint8_t* dstLine, const uint8_t* srcRow, uint32_t format, int32_t width);
