// The pixel format word ZetFormat: format ids, the scale, rotation and row
// order bits, the bits-per-pixel rule and frame byte counts, and the image
// descriptor that crop, rotation and scaling work on.
#pragma once

#include "tobra/s_def.h"

typedef uint32_t ZetFormat;

// Format ids (bits 0-15 of the word). Every comparison of formats compares
// these 16 bits only.
enum : uint32_t {
    ZetFormat_RGB4 = 0x0004,   // 4 bpp, two pixels a byte (first in the high nibble), zet_palette_4bpp index
    ZetFormat_RGB8 = 0x0008,   // 8 bpp: red bits 6-7, green 3-5, blue 0-2
    ZetFormat_RGB16 = 0x0010,  // little-endian word: red 11-15, green 5-10, blue 0-4
    ZetFormat_RGB24 = 0x0018,  // bytes R, G, B
    ZetFormat_YUY2 = 0x0100,   // packed 4:2:2, Y0 U Y1 V
    ZetFormat_YV12 = 0x0200,   // planar 4:2:0: Y, V, U
    ZetFormat_2VUY = 0x0300,   // packed 4:2:2, U Y0 V Y1
    ZetFormat_BGR16 = 0x0400,  // little-endian word: blue 11-15, green 5-10, red 0-4
    ZetFormat_Y8 = 0x0500,     // one luma byte a pixel
    ZetFormat_CRGB24 = 0x0600, // compressed transfer form of RGB24 (24 bpp for sizing)
    ZetFormat_CYUY2 = 0x0700,  // compressed transfer form of YUY2 (16 bpp for sizing)
    ZetFormat_BGR24 = 0x0800,  // bytes B, G, R
    ZetFormat_CBGR24 = 0x0900, // compressed transfer form of BGR24 (24 bpp for sizing)
    ZetFormat_I420 = 0x0A00,   // planar 4:2:0: Y, U, V
    ZetFormat_ARGB32 = 0x0B00, // bytes A, R, G, B
    ZetFormat_NV12 = 0x0C00,   // Y plane, then interleaved U, V pairs
    ZetFormat_C2VUY = 0x0D00,  // compressed transfer form of 2VUY (16 bpp for sizing)
};

// Fields of the word besides the id.
inline constexpr uint32_t ZetFormat_IdMask = 0x0000FFFFu;
inline constexpr uint32_t ZetFormat_ScaleShift = 16;
inline constexpr uint32_t ZetFormat_ScaleMask = 0x000F0000u;   // bits 16-19
inline constexpr uint32_t ZetFormat_RotateShift = 20;
inline constexpr uint32_t ZetFormat_RotateMask = 0x00300000u;  // bits 20-21
inline constexpr uint32_t ZetFormat_SingleFrame = 0x40000000u; // bit 30: transport flag
inline constexpr uint32_t ZetFormat_BottomUp = 0x80000000u;    // bit 31: rows stored bottom to top

// Scale modes (bits 16-19); 3 to 12 select the filters of the resampling engine.
enum : uint32_t {
    ZetScale_None = 0,
    ZetScale_Nearest = 1,
    ZetScale_Average = 2,
    ZetScale_Hardware = 13,
};

// Rotations (bits 20-21), applied after scaling.
enum : uint32_t {
    ZetRotate_None = 0,
    ZetRotate_CCW = 1, // a quarter turn counter-clockwise
    ZetRotate_CW = 2,  // a quarter turn clockwise
    ZetRotate_180 = 3, // a half turn
};

inline constexpr uint32_t zetcom_format_id(uint32_t format) { return format & ZetFormat_IdMask; }
inline constexpr uint32_t zetcom_format_scale(uint32_t format) { return (format & ZetFormat_ScaleMask) >> ZetFormat_ScaleShift; }
inline constexpr uint32_t zetcom_format_rotation(uint32_t format) { return (format & ZetFormat_RotateMask) >> ZetFormat_RotateShift; }

// True for the four compressed transfer forms (only the decoder reads them).
inline constexpr bool zetcom_format_is_compressed(uint32_t format)
{
    const uint32_t id = format & ZetFormat_IdMask;
    return id == ZetFormat_CRGB24 || id == ZetFormat_CYUY2 || id == ZetFormat_CBGR24 || id == ZetFormat_C2VUY;
}

// Bits per pixel of a format word: the low five bits when they are not zero
// (RGB4, RGB8, RGB16, RGB24), otherwise by id; 0 for an unknown id.
inline constexpr int32_t zetcom_format_bpp(uint32_t format)
{
    if (format & 0x1F) return int32_t(format & 0x1F);
    switch (format & ZetFormat_IdMask) {
    case ZetFormat_YUY2: case ZetFormat_2VUY: case ZetFormat_BGR16: case ZetFormat_CYUY2: case ZetFormat_C2VUY:
        return 16;
    case ZetFormat_YV12: case ZetFormat_I420: case ZetFormat_NV12:
        return 12;
    case ZetFormat_Y8:
        return 8;
    case ZetFormat_CRGB24: case ZetFormat_BGR24: case ZetFormat_CBGR24:
        return 24;
    case ZetFormat_ARGB32:
        return 32;
    default:
        return 0;
    }
}

// Largest byte count of a frame; bigger frames are refused.
inline constexpr int64_t ZETCOM_MAX_FRAME_BYTES = 0x7FFFFFFF;

// Byte count of a width x height frame: width x height x bpp / 8, computed in
// 64 bits. 0 (refuse the frame) for an unknown id, a negative size, or a
// count above ZETCOM_MAX_FRAME_BYTES.
inline constexpr uint32_t zetcom_format_bytes(uint32_t format, int32_t width, int32_t height)
{
    if (width < 0 || height < 0) return 0;
    // w x h stays below 2^62; refusing more than 8 x the byte cap in pixels
    // first keeps pixels x bpp far from overflow for any bpp up to 32.
    const uint64_t pixels = uint64_t(width) * uint64_t(height);
    if (pixels > uint64_t(ZETCOM_MAX_FRAME_BYTES) * 8) return 0;
    const uint64_t bytes = pixels * zetcom_format_bpp(format) / 8;
    return bytes > uint64_t(ZETCOM_MAX_FRAME_BYTES) ? 0 : uint32_t(bytes);
}

// Image descriptor of crop, rotation and scaling. The caller owns the buffer;
// those functions write pixels, width, height and format, never data or length.
struct zetcom_image {
    uint8_t* data;   // pixels
    uint32_t length; // bytes of the buffer
    int32_t width;
    int32_t height;
    uint32_t format; // ZetFormat word
};
