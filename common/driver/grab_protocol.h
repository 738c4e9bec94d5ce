// Frame protocols (`grab_protocol`): how one captured image goes from the
// board's DMA machinery into the memory a caller named, in the form the
// caller asked for. A video grabber owns one protocol object; its type table
// (first member) gives the sizing and retrieval operations, and the board's
// grab I/O object does the actual reading. Requests are the grabber's VGA
// parameter block (ioctl_vgaparams, records/zet_ioctl.h); the protocol reads
// its xfer_flags, hsplit, crop, mode.Type, grab_flags, format, grab_width and
// grab_height. Sizes are 32-bit, computed in 64 bits and refused above
// INT32_MAX. Failures are negative error numbers (zet_errno.h): -ZET_ENOMEM,
// -ZET_EFAULT, -ZET_EINVAL, -ZET_EFBIG (the caller's buffer is too small),
// -ZET_EPIPE (a short hardware read).
//
// All retrieval runs on the board's command gate under the grabber's lock,
// so a protocol object and its buffers are used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/driver/grab_buf.h"
#include "records/zet_ioctl.h"

struct grabber;
struct grab_protocol;

// The fields of the parameter block the shared record does not check.
static_assert(offsetof(ioctl_vgaparams, htotal) == 0, "ioctl_vgaparams.htotal");
static_assert(offsetof(ioctl_vgaparams, reserved3) == 3, "ioctl_vgaparams.reserved3");
static_assert(offsetof(ioctl_vgaparams, clamp_width) == 5, "ioctl_vgaparams.clamp_width");
static_assert(offsetof(ioctl_vgaparams, gain_g) == 8, "ioctl_vgaparams.gain_g");
static_assert(offsetof(ioctl_vgaparams, gain_b) == 9, "ioctl_vgaparams.gain_b");
static_assert(offsetof(ioctl_vgaparams, offset_g) == 11, "ioctl_vgaparams.offset_g");
static_assert(offsetof(ioctl_vgaparams, offset_b) == 12, "ioctl_vgaparams.offset_b");
static_assert(offsetof(ioctl_vgaparams, reserved64) == 64, "ioctl_vgaparams.reserved64");
static_assert(offsetof(ioctl_vgaparams, user_gain_g) == 165, "ioctl_vgaparams.user_gain_g");
static_assert(offsetof(ioctl_vgaparams, user_gain_b) == 166, "ioctl_vgaparams.user_gain_b");
static_assert(offsetof(ioctl_vgaparams, user_offset_r) == 167, "ioctl_vgaparams.user_offset_r");
static_assert(offsetof(ioctl_vgaparams, user_offset_g) == 168, "ioctl_vgaparams.user_offset_g");
static_assert(offsetof(ioctl_vgaparams, reserved170) == 170, "ioctl_vgaparams.reserved170");
static_assert(offsetof(ioctl_vgaparams, mode) + offsetof(vesa_videomode, Type) == 119, "ioctl_vgaparams.mode.Type");

// Bits of the parameter block the frame transfer reads.
enum : uint32_t {
    VGAPARAMS_XFER_DOUBLE_WIDTH = 0x10,  // xfer_flags: each split part at double width
    VGAPARAMS_GRAB_BOTTOM_UP = 0x10000,  // grab_flags bit 16
};

// Type flags.
enum : uint32_t {
    GRAB_PROTOCOL_FORMAT_PROBE = 0x01,  // honours format bit 30 (noise filter, capability 0x20)
    GRAB_PROTOCOL_HW_SCALE = 0x02,      // hardware scaling (scale mode 13), capability 0x80
    GRAB_PROTOCOL_FIELDS = 0x04,        // handles fields and the sampling clock itself
};

// One static, read-only table per protocol type, in this slot order. Any
// operation may be NULL.
struct grab_protocol_type {
    const char* name;
    uint32_t flags;        // GRAB_PROTOCOL_*
    uint8_t black_level;   // of the pictures the protocol delivers
    uint8_t white_level;
    uint32_t retries;      // repeats of a grab that failed with -ZET_ETIMEDOUT or -ZET_EPIPE
    void (*delete_protocol)(grab_protocol* p);
    void (*cleanup)(grab_protocol* p);  // at the last close of the grabber
    uint32_t (*bufsize)(grab_protocol* p, const ioctl_vgaparams* request);
    uint32_t (*bufcount)(grab_protocol* p, const ioctl_vgaparams* request);
    uint32_t (*bufsize_total)(grab_protocol* p, const ioctl_vgaparams* request);
    // One image into kernel memory: bytes of the result, or -errno;
    // *image_len gets the image length.
    int (*retrieve_frame_kernel)(grab_protocol* p, const ioctl_vgaparams* request, void* destination,
                                 uint32_t length, uint32_t* image_len);
    // One image into the calling client's memory: 0 or -errno.
    int (*retrieve_frame_user)(grab_protocol* p, const ioctl_vgaparams* request, uint64_t destination,
                               uint32_t length, uint32_t* image_len);
    void (*params_changed)(grab_protocol* p, const ioctl_vgaparams* request);
    // Releases a retrieval that waits for an image, so that it returns and
    // its caller looks at the grabber again (board_wakeup_grabbers).
    void (*wakeup)(grab_protocol* p);
};

// The protocol object (heap, zetcom_malloc). Types extend it.
struct grab_protocol {
    const grab_protocol_type* type;
    grabber* owner;   // the video grabber; through it the board and its grab I/O
    grab_buf bounce;  // the default bounce buffer
};

// Zeroes the base fields and stores type and owner: 1, or 0 without an
// object or a type.
int grab_protocol_init(grab_protocol* p, grabber* owner, const grab_protocol_type* type);
// A base object of `type`, or NULL.
grab_protocol* grab_protocol_default_create(grabber* owner, const grab_protocol_type* type);
// Frees the bounce buffer.
void grab_protocol_destroy(grab_protocol* p);
// Destroys and frees the object; NULL is ignored.
void grab_protocol_default_delete(grab_protocol* p);
// Frees the bounce buffer unless the grabber is still open.
void grab_protocol_default_cleanup(grab_protocol* p);

// The type's sizing operations; 0 without a protocol or an operation.
uint32_t grab_protocol_bufsize(grab_protocol* p, const ioctl_vgaparams* request);
uint32_t grab_protocol_bufcount(grab_protocol* p, const ioctl_vgaparams* request);
uint32_t grab_protocol_bufsize_total(grab_protocol* p, const ioctl_vgaparams* request);

// 0 when a caller's buffer of `length` bytes holds the requested picture,
// else -ZET_EFBIG. The rectangle is {0, 0, grab_width, grab_height} when both
// are set, else the crop; the board's get_grab_rect may adjust it and may
// answer the byte count it needs, else the image size of the rectangle in
// the request's format counts (a negative size or one above INT32_MAX does
// not fit).
int grab_protocol_check_buf_size(grab_protocol* p, const ioctl_vgaparams* request, uint32_t length);

// The type's wakeup; nothing without a protocol or the operation. Inline:
// the board's walk over its grabbers sits below the frame transfer.
inline void grab_protocol_wakeup(grab_protocol* p)
{
    if (p && p->type && p->type->wakeup) p->type->wakeup(p);
}

// One image into kernel memory: the size check first; -ZET_EINVAL without a
// protocol or the type's operation; else the type's result (bytes of the
// image, or -errno). *image_len is 0 until the type sets it.
int grab_protocol_retrieve_frame_kernel(grab_protocol* p, const ioctl_vgaparams* request, void* destination,
                                        uint32_t length, uint32_t* image_len);
// One image into the client's memory (inside its request): as above, 0 or
// -errno.
int grab_protocol_retrieve_frame_user(grab_protocol* p, const ioctl_vgaparams* request, uint64_t destination,
                                      uint32_t length, uint32_t* image_len);
// The bounce path of types without a direct path to client memory: the
// type's kernel retrieval into the bounce buffer (`length` bytes; -ZET_ENOMEM
// when it cannot be had, -ZET_EFAULT without the kernel operation), the image
// length clamped to `length`, and that many bytes copied out: 0 or the
// copy's error.
int grab_protocol_default_retrieve_frame_user(grab_protocol* p, const ioctl_vgaparams* request,
                                              uint64_t destination, uint32_t length, uint32_t* image_len);

// Memory for one of the protocol's buffers: 4 KiB-aligned (grab_buf_realloc_dma)
// when the board's grab I/O type needs page-aligned buffers, else heap.
void* grab_protocol_alloc_buf(grab_protocol* p, grab_buf* buffer, uint32_t size);
