// The board's hardware I/O object (`grab_io`) and its 32-slot type: image and
// audio reads, waits, I2C, EEPROM, FPGA programming and registers. One
// wrapper per slot finds the object (grabber -> board -> grab_io) and applies
// the slot's default when the slot is NULL. The read wrappers re-arm the
// image engine after a failed read; the default kernel and user reads work on
// top of read_image_lines. The wrappers run on the caller's thread: callers
// are on the board's gate already (or use the gated FPGA accessors of fpga.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/driver/zet_grabber.h"

struct dma_buffer;
struct lines_buf;
struct ioctl_vgaparams;
struct ioctl_sendps2;
struct zet_rect;

// A waiter for the next image or audio pages (slots 9 and 30).
struct grab_waiter;
struct grab_waiter_ops {
    int (*wait)(grab_waiter* waiter, uint32_t timeoutMs);  // 0 when it came, else -errno
    void (*free)(grab_waiter* waiter);
};
struct grab_waiter {
    const grab_waiter_ops* ops;
};

// The line callback of read_image_lines: called with its context and a line
// buffer whose entries in use hold completed parts of the image, in order.
typedef void (*grab_lines_fn)(void* context, lines_buf* lines);

// Type flags (slot 1).
enum : uint32_t {
    GRAB_IO_PAGE_ALIGNED = 0x01,  // the hardware needs page-aligned frame buffers
    GRAB_IO_CHECK_FPGA = 0x02,    // a failed measurement reads FPGA register 0 before reloading
    GRAB_IO_NO_CLOCK_PROBE = 0x04, // skip the capture-clock probe of the board assembly
};

struct grab_io_type {
    const char* name;                                 // 0
    uint32_t version;                                 // 1: 2 in every row
    uint32_t flags;                                   //    GRAB_IO_*
    void (*delete_io)(grab_io* io);                   // 2
    void (*cleanup)(grab_io* io);                     // 3: when a grabber node closes
    int (*can_grab_frame)(grabber* g, const ioctl_vgaparams* request, zet_board* board);  // 4
    uint32_t (*max_transfer_speed)(grab_io* io);      // 5: bytes per second
    uint32_t (*max_transfer_size)(grab_io* io, const ioctl_vgaparams* request);  // 6
    uint32_t (*align)(grab_io* io);                   // 7: image buffer and length alignment
    int (*image_reset)(grabber* g);                   // 8: re-arm capture after an error
    grab_waiter* (*image_wait_start)(grabber* g);     // 9
    // 10: reads one image, handing its parts to fn(context, lines); with
    // lines_out the final line-buffer header is copied there. Bytes or -errno.
    int (*read_image_lines)(grabber* g, const ioctl_vgaparams* request, uint32_t format, grab_lines_fn fn,
                            void* context, lines_buf* lines_out);
    // 11, 12: one image in `format` into kernel or the calling client's memory.
    int (*read_image_kernel)(grabber* g, const ioctl_vgaparams* request, uint32_t format, void* buffer,
                             uint32_t length);
    int (*read_image_user)(grabber* g, const ioctl_vgaparams* request, uint32_t format, uint64_t buffer,
                           uint32_t length);
    // 13: one I2C transfer.
    int (*i2c_access)(grab_io* io, uint32_t address, uint32_t reg, void* buffer, uint32_t length, int read);
    // 14: board EEPROM; mode 1 raw offsets, any other mode the user window.
    int (*eeprom_access)(grab_io* io, int16_t offset, int mode, void* buffer, uint32_t length, int read);
    int (*fpga_autoload)(grab_io* io);                // 15
    // 16-18: configuration download; a packet is `units` units carrying
    // `bits` bits (the last one may end inside a byte). prog_pkt answers the
    // units taken.
    int (*fpga_prog_start)(grab_io* io, uint32_t total);
    int (*fpga_prog_pkt)(grab_io* io, const uint8_t* data, uint32_t units, uint32_t bits);
    int (*fpga_prog_end)(grab_io* io);
    int (*fpga_readb)(grab_io* io, uint32_t reg);     // 19: value or -errno
    int (*fpga_read)(grab_io* io, uint32_t reg, void* buffer, uint32_t length);  // 20
    int (*fpga_writeb)(grab_io* io, uint32_t reg, uint8_t value);               // 21
    int (*fpga_write)(grab_io* io, uint32_t reg, const void* buffer, uint32_t length);  // 22
    int (*fpga_reset_capture)(grab_io* io);           // 23
    int (*send_ps2)(grab_io* io, const ioctl_sendps2* record);  // 24
    int (*set_value)(grab_io* io, int32_t index, uint32_t value, const void* record);  // 25
    // 26: may adjust the rectangle; a positive answer is the byte count the
    // hardware needs for it.
    int (*get_grab_rect)(grabber* g, zet_rect* rect, uint32_t format);
    uint64_t (*get_timestamp)(grabber* g);            // 27: frame time stamp, ms
    int (*audio_reset)(grabber* g, int on);           // 28: on 0 stops, 1 (re)starts the DMA
    int (*audio_pages_ready)(grabber* g);             // 29: 4096-byte pages ready
    grab_waiter* (*audio_wait_start)(grabber* g);     // 30
    int (*read_audio)(grabber* g, dma_buffer* pages); // 31: bytes copied into the pages
};

struct grab_io {
    const grab_io_type* type;
    zet_board* board;
};

// A plain object of `type` on `board` (NULL for a NULL argument or no
// memory); grab_io_default_delete frees it.
grab_io* grab_io_default_create(zet_board* board, const grab_io_type* type);
void grab_io_default_delete(grab_io* io);

// The board's grab I/O object of a grabber, or NULL.
grab_io* grab_io_of(const grabber* g);
// Type flags of the board's grab I/O object (0 without one).
uint32_t grab_io_flags(const zet_board* board);

// ---------------------------------------------------------------------------
// Wrappers, one per slot. Missing object or slot: the default in brackets.

void grab_io_delete(grab_io* io);   // [nothing]
void grab_io_cleanup(grab_io* io);  // [nothing]
// [yes]; no, when the grab I/O object has no board or the board is dead.
int grab_io_can_grab_frame(grabber* g, const ioctl_vgaparams* request);
uint32_t grab_io_max_transfer_speed(grab_io* io);                           // [0]
uint32_t grab_io_max_transfer_size(grab_io* io, const ioctl_vgaparams* request);  // [0: none]
uint32_t grab_io_align(grab_io* io);                                         // [0: none]
// [0] Sets the grabber's image_reset_done.
int grab_io_image_reset(grabber* g);
grab_waiter* grab_io_image_wait_start(grabber* g);  // [NULL]
// Waits for the next image or audio pages: -ZET_ETIMEDOUT without a waiter;
// a timeout of 0 waits 500 ms.
int grab_io_image_wait(grabber* g, uint32_t timeoutMs);
int grab_io_audio_wait(grabber* g, uint32_t timeoutMs);

// The image reads [-ZET_EINVAL]. A negative result other than -ZET_ENXIO,
// -ZET_ENODEV, -ZET_EINVAL, -ZET_EAGAIN and -ZET_ENOSIGNAL re-arms the image
// engine (image_reset), unless the read reset it already.
int grab_io_read_image_lines(grabber* g, const ioctl_vgaparams* request, uint32_t format, grab_lines_fn fn,
                             void* context, lines_buf* lines_out);
int grab_io_read_image_kernel(grabber* g, const ioctl_vgaparams* request, uint32_t format, void* buffer,
                              uint32_t length);
int grab_io_read_image_user(grabber* g, const ioctl_vgaparams* request, uint32_t format, uint64_t buffer,
                            uint32_t length);
// Slot implementations for types that deliver images through
// read_image_lines: each completed part is copied to the next free position
// of the destination, never beyond `length`. Bytes delivered, or the read's
// error.
int grab_io_default_read_image_kernel(grabber* g, const ioctl_vgaparams* request, uint32_t format, void* buffer,
                                      uint32_t length);
int grab_io_default_read_image_user(grabber* g, const ioctl_vgaparams* request, uint32_t format, uint64_t buffer,
                                    uint32_t length);

int grab_io_i2c_access(grab_io* io, uint32_t address, uint32_t reg, void* buffer, uint32_t length,
                       int read);  // [-ZET_EINVAL]
int grab_io_eeprom_access(grab_io* io, int16_t offset, int mode, void* buffer, uint32_t length,
                          int read);  // [-ZET_EINVAL]
int grab_io_fpga_autoload(grab_io* io);  // [-ZET_EINVAL]
int grab_io_fpga_prog_start(grab_io* io, uint32_t total);                            // [-ZET_EINVAL]
int grab_io_fpga_prog_pkt(grab_io* io, const uint8_t* data, uint32_t units, uint32_t bits);  // [-ZET_EINVAL]
int grab_io_fpga_prog_end(grab_io* io);                                              // [-ZET_EINVAL]
int grab_io_fpga_readb(grab_io* io, uint32_t reg);                                   // [-ZET_EINVAL]
int grab_io_fpga_read(grab_io* io, uint32_t reg, void* buffer, uint32_t length);     // [-ZET_EINVAL]
int grab_io_fpga_writeb(grab_io* io, uint32_t reg, uint8_t value);                   // [-ZET_EINVAL]
int grab_io_fpga_write(grab_io* io, uint32_t reg, const void* buffer, uint32_t length);  // [-ZET_EINVAL]
// [grab_io_default_fpga_reset_capture]
int grab_io_fpga_reset_capture(grab_io* io);
// FPGA register 0xC1 written 0, then 1; -ZET_EFAULT without fpga_writeb.
int grab_io_default_fpga_reset_capture(grab_io* io);
int grab_io_send_ps2(grab_io* io, const ioctl_sendps2* record);                      // [-ZET_EINVAL]
int grab_io_set_value(grab_io* io, int32_t index, uint32_t value, const void* record);  // [-ZET_EINVAL]
int grab_io_get_grab_rect(grabber* g, zet_rect* rect, uint32_t format);              // [0]
uint64_t grab_io_get_timestamp(grabber* g);                                          // [os_get_time]
int grab_io_audio_reset(grabber* g, int on);                                         // [-ZET_EINVAL]
int grab_io_audio_pages_ready(grabber* g);                                           // [-ZET_EINVAL]
grab_waiter* grab_io_audio_wait_start(grabber* g);                                   // [NULL]
int grab_io_read_audio(grabber* g, dma_buffer* pages);                               // [-ZET_EINVAL]
