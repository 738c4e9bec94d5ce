// ImageIO: our stand-in for the system's image file reading and bitmap
// contexts, as far as the no-signal pictures of the video-source plug-ins
// need them: a PNG or JPEG file decoded into a bitmap of 8-bit premultiplied
// ARGB pixels (bytes A, R, G, B; the colour values already multiplied by
// alpha, as a premultiplied-first ARGB bitmap context holds them). Colour
// profiles are not applied: the file's values are taken as they are.
//
// Files come from preferences the user edits, so everything is bounded:
// sides up to IMAGEIO_MAX_SIDE, at most IMAGEIO_MAX_PIXELS pixels, checked
// before any pixel memory is allocated. Nothing here knows about grabbers.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int32_t IMAGEIO_MAX_SIDE = 16384;
inline constexpr int64_t IMAGEIO_MAX_PIXELS = int64_t(1) << 26;

struct ImageIOBitmap {
    uint8_t* data;     // width x height pixels, rowBytes apart
    int32_t width;
    int32_t height;
    int32_t rowBytes;  // width x 4
};

// Decodes the file (PNG or JPEG, told by its first bytes) into a new bitmap.
// false, with the bitmap zeroed, when the file cannot be read, is of another
// kind, is malformed or truncated, or exceeds the bounds.
bool IMAGEIO_Load(const char* path, ImageIOBitmap* bitmap);
// The same for a file's bytes in memory.
bool IMAGEIO_LoadMemory(const void* bytes, size_t length, ImageIOBitmap* bitmap);
// Frees the pixels and zeroes the record; a zeroed record is accepted.
void IMAGEIO_Free(ImageIOBitmap* bitmap);
