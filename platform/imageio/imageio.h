// ImageIO: our stand-in for the system's image file reading and writing and
// bitmap contexts, as far as the no-signal pictures of the video-source
// plug-ins and the pictures the host programs save need them: a PNG or JPEG
// file decoded into a bitmap of 8-bit premultiplied ARGB pixels (bytes A, R,
// G, B; the colour values already multiplied by alpha, as a
// premultiplied-first ARGB bitmap context holds them), and RGB pixels saved
// as a PNG file, whole or not at all. Colour profiles are not applied: the
// file's values are taken as they are.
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

// Saves width x height pixels of 8-bit RGB (bytes R, G, B; rows rowBytes
// apart) as a PNG file at the path, whole or not at all: the file is written
// under a new name beside the path, flushed to the disk, and then renamed
// over the path. A picture that cannot be written whole (a full disk, the
// file-size limit, a folder it may not write in) leaves the file that was at
// the path as it was, or none, and nothing else. false with *error set to
// the errno value of the cause (EINVAL for a missing path or pixels or a
// size outside 1..IMAGEIO_MAX_SIDE, ENOMEM when the encoder cannot start);
// error may be NULL.
bool IMAGEIO_WritePng(const char* path, const uint8_t* rgb, int32_t width, int32_t height, int32_t rowBytes,
                      int* error);
