// Fixed-point resampling engine: scales one image to another size within one
// pixel layout (no colour-space conversion) with a choice of filter kinds,
// in integer arithmetic only, for user space and the kernel build.
#pragma once

#include <cstdint>

// Engine formats accepted by zetcom_sws_getContext (12 is an alias of 0).
enum : int {
    ZETCOM_SWS_YUV420P = 0,  // planes Y, U, V; chroma halved both ways
    ZETCOM_SWS_YUYV422 = 1,  // packed Y0 U Y1 V
    ZETCOM_SWS_RGB24 = 2,    // 3 bytes a pixel
    ZETCOM_SWS_BGR24 = 3,    // 3 bytes a pixel
    ZETCOM_SWS_GRAY8 = 8,    // one plane
    ZETCOM_SWS_UYVY422 = 17, // packed U Y0 V Y1
    ZETCOM_SWS_BGR8 = 19,    // one byte a pixel, bits bbgggrrr
    ZETCOM_SWS_RGB4 = 23,    // two pixels a byte (first in the high nibble), bits rggb
    ZETCOM_SWS_NV12 = 25,    // Y plane, then a plane of interleaved U, V pairs
    ZETCOM_SWS_BGR32X = 27,  // 4 bytes a pixel: padding, then three channels
    ZETCOM_SWS_RGB565 = 44,  // little-endian 16-bit pixels, 5-6-5 bits
    ZETCOM_SWS_BGR565 = 48,  // as RGB565
};

// Filter kinds: exactly one of them in the flags.
enum : int {
    ZETCOM_SWS_FAST_BILINEAR = 1,
    ZETCOM_SWS_BILINEAR = 2,
    ZETCOM_SWS_BICUBIC = 4,
    ZETCOM_SWS_COSINE = 8,    // raised-cosine kernel
    ZETCOM_SWS_POINT = 16,    // nearest source pixel
    ZETCOM_SWS_AREA = 32,     // area average (two-tap interpolation when enlarging)
    ZETCOM_SWS_BICUBLIN = 64, // bicubic luma, bilinear chroma
    ZETCOM_SWS_SINC = 256,
    ZETCOM_SWS_LANCZOS = 512, // three lobes
    ZETCOM_SWS_SPLINE = 1024, // natural bicubic spline
};
// Bits 16-17 of the flags: source chroma lines to drop (added to the
// source's vertical chroma shift).
inline constexpr int ZETCOM_SWS_CHROMA_DROP_SHIFT = 16;

struct zetcom_sws_context;

// Context for scaling srcW x srcH to dstW x dstH in one format with one
// filter kind; NULL when refused or out of memory (nothing stays allocated).
// Refused: a format outside the twelve, source and destination formats that
// differ, flags without exactly one kind (kind 128 is not built), srcW
// outside 4..4096, dstW outside 8..4096, a height outside 1..32767, an odd
// source width of the packed 4:2:2 formats, or a filter that would need more
// than 255 taps. The context runs the vector forms of the level in effect
// when it is built (zetcom_cpu); every level gives the same bytes.
zetcom_sws_context* zetcom_sws_getContext(int srcW, int srcH, int srcFormat, int dstW, int dstH, int dstFormat,
                                          int flags);

// Scales the source lines srcSliceY .. srcSliceY + srcSliceH - 1 (src planes
// point at the slice's first line; strides in bytes, negative for
// bottom-up storage) and writes every destination line they complete into
// dst (planes point at the frame's first line). Returns the number of
// destination lines written by this call, 0 for a refused slice. A slice
// that starts at line 0 starts a new frame; the following slices of the
// frame must follow on without gaps. Packed formats use plane 0 only;
// NV12 planes 0 and 1. The source and destination must not overlap.
int zetcom_sws_scale(zetcom_sws_context* context, const uint8_t* const srcPlanes[4], const int srcStrides[4],
                     int srcSliceY, int srcSliceH, uint8_t* const dstPlanes[4], const int dstStrides[4]);

// Frees the context and everything it holds; NULL is ignored.
void zetcom_sws_freeContext(zetcom_sws_context* context);

// Name of an engine format ("yuv420p", ...), "Unknown format" for others.
const char* zetcom_sws_format_name(int format);
