/* Driver interface records shared by the client library, the device-node
 * layer and the driver: rectangles, video modes and the grab-frame record in
 * its 32-bit-pointer and 64-bit-pointer layouts. All records are
 * little-endian; sizes and offsets are checked below. */
#ifndef ZET_IOCTL_H
#define ZET_IOCTL_H

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <assert.h> /* static_assert */
#endif

/* Rectangle (16 bytes). */
typedef struct zet_rect {
    int32_t x;
    int32_t y;
    int32_t width;
    int32_t height;
} zet_rect;

/* Video mode (12 bytes); a width or height of 0 means no signal. */
typedef struct ioctl_videomode {
    int32_t width;
    int32_t height;
    int32_t vfreq; /* vertical frequency in millihertz */
} ioctl_videomode;

/* Grab-frame record of the second grab command. The pointer layouts differ:
 * 48 bytes with a 32-bit buffer pointer, 52 bytes with a 64-bit one (no tail
 * padding, so the 64-bit form is packed to 4-byte alignment).
 *   buffer     pixel buffer in the caller's memory
 *   buffer_len bytes of that buffer
 *   format     pixel format word (ZetFormat)
 *   crop       in: the wanted rectangle, or zero width or height for the whole
 *              frame; out: the rectangle actually delivered
 *   mode       out: the video mode
 *   image_len  out: bytes written
 *   result     out: frame result code */
#pragma pack(push, 4)
typedef struct ioctl_grabframe2_32 {
    uint32_t buffer;
    uint32_t buffer_len;
    uint32_t format;
    zet_rect crop;
    ioctl_videomode mode;
    uint32_t image_len;
    int32_t result;
} ioctl_grabframe2_32;

typedef struct ioctl_grabframe2_64 {
    uint64_t buffer;
    uint32_t buffer_len;
    uint32_t format;
    zet_rect crop;
    ioctl_videomode mode;
    uint32_t image_len;
    int32_t result;
} ioctl_grabframe2_64;

/* The layout of this process (64-bit here, 32-bit in a 32-bit build). The
 * client library's frames start with this record. */
typedef struct ioctl_grabframe2 {
    void* buffer;
    uint32_t buffer_len;
    uint32_t format;
    zet_rect crop;
    ioctl_videomode mode;
    uint32_t image_len;
    int32_t result;
} ioctl_grabframe2;
#pragma pack(pop)

static_assert(sizeof(zet_rect) == 16, "zet_rect");
static_assert(offsetof(zet_rect, x) == 0, "zet_rect.x");
static_assert(offsetof(zet_rect, y) == 4, "zet_rect.y");
static_assert(offsetof(zet_rect, width) == 8, "zet_rect.width");
static_assert(offsetof(zet_rect, height) == 12, "zet_rect.height");

static_assert(sizeof(ioctl_videomode) == 12, "ioctl_videomode");
static_assert(offsetof(ioctl_videomode, width) == 0, "ioctl_videomode.width");
static_assert(offsetof(ioctl_videomode, height) == 4, "ioctl_videomode.height");
static_assert(offsetof(ioctl_videomode, vfreq) == 8, "ioctl_videomode.vfreq");

static_assert(sizeof(ioctl_grabframe2_32) == 48, "ioctl_grabframe2_32");
static_assert(offsetof(ioctl_grabframe2_32, buffer) == 0, "ioctl_grabframe2_32.buffer");
static_assert(offsetof(ioctl_grabframe2_32, buffer_len) == 4, "ioctl_grabframe2_32.buffer_len");
static_assert(offsetof(ioctl_grabframe2_32, format) == 8, "ioctl_grabframe2_32.format");
static_assert(offsetof(ioctl_grabframe2_32, crop) == 12, "ioctl_grabframe2_32.crop");
static_assert(offsetof(ioctl_grabframe2_32, mode) == 28, "ioctl_grabframe2_32.mode");
static_assert(offsetof(ioctl_grabframe2_32, image_len) == 40, "ioctl_grabframe2_32.image_len");
static_assert(offsetof(ioctl_grabframe2_32, result) == 44, "ioctl_grabframe2_32.result");

static_assert(sizeof(ioctl_grabframe2_64) == 52, "ioctl_grabframe2_64");
static_assert(offsetof(ioctl_grabframe2_64, buffer) == 0, "ioctl_grabframe2_64.buffer");
static_assert(offsetof(ioctl_grabframe2_64, buffer_len) == 8, "ioctl_grabframe2_64.buffer_len");
static_assert(offsetof(ioctl_grabframe2_64, format) == 12, "ioctl_grabframe2_64.format");
static_assert(offsetof(ioctl_grabframe2_64, crop) == 16, "ioctl_grabframe2_64.crop");
static_assert(offsetof(ioctl_grabframe2_64, mode) == 32, "ioctl_grabframe2_64.mode");
static_assert(offsetof(ioctl_grabframe2_64, image_len) == 44, "ioctl_grabframe2_64.image_len");
static_assert(offsetof(ioctl_grabframe2_64, result) == 48, "ioctl_grabframe2_64.result");

static_assert(sizeof(ioctl_grabframe2) == (sizeof(void*) == 8 ? 52 : 48), "ioctl_grabframe2");
static_assert(offsetof(ioctl_grabframe2, buffer_len) == sizeof(void*), "ioctl_grabframe2.buffer_len");
static_assert(offsetof(ioctl_grabframe2, format) == sizeof(void*) + 4, "ioctl_grabframe2.format");
static_assert(offsetof(ioctl_grabframe2, crop) == sizeof(void*) + 8, "ioctl_grabframe2.crop");
static_assert(offsetof(ioctl_grabframe2, mode) == sizeof(void*) + 24, "ioctl_grabframe2.mode");
static_assert(offsetof(ioctl_grabframe2, image_len) == sizeof(void*) + 36, "ioctl_grabframe2.image_len");
static_assert(offsetof(ioctl_grabframe2, result) == sizeof(void*) + 40, "ioctl_grabframe2.result");

#endif /* ZET_IOCTL_H */
