// The "FAST" frame protocol: per grab it decides whether the hardware can
// write straight into the caller's buffer or whether the image goes through
// an intermediate buffer, and repairs the image on the way (bottom-up flip,
// vertical field de-interlace, horizontal de-interlace of split-rate
// captures, pixel-format conversion). Its buffers are kept between grabs.
//
// Terms used below, for a request: F its format word; w, h its crop size;
// H the format the hardware delivers (the board's format picker's answer, or
// F's id); S_h and S_f the image sizes of w x h in H and in F; s the split
// factor hsplit (0 counts as 1) times 2 when xfer_flags bit 4 is set. The
// picture is flipped when grab_flags bit 16 or F's bit 31 is set, interlaced
// when mode.Type has VESA_MODE_INTERLACED, split when s is 2.
#pragma once

#include <cstdint>

#include "common/driver/grab_protocol.h"

// The board's format picker: the format the hardware should deliver for the
// request (only its 16-bit id counts).
typedef uint32_t (*fast_format_picker)(grabber* g, const ioctl_vgaparams* request);

struct fast_protocol {
    grab_protocol base;
    fast_format_picker picker;  // NULL: the hardware delivers F
    grab_buf read;              // what the hardware delivered
    grab_buf repair;            // the repaired image when a conversion follows
};

// name "FAST", flags 0, black level 0, white level 255, retries 1, no
// params_changed.
extern const grab_protocol_type fast_type;

// A FAST protocol for the grabber, or NULL when memory is short.
grab_protocol* grab_protocol_fast(grabber* owner, fast_format_picker picker);

// Frees every buffer and the object.
void fast_protocol_delete(grab_protocol* p);
// Frees the bounce, read and repair buffers.
void fast_protocol_cleanup(grab_protocol* p);

// Transfer sizing: total = (crop height x s) lines of (bits per pixel x crop
// width / s / 8) bytes (bufsize_total); rounded = total + 64 KiB rounded up
// to 64 KiB; bufsize = min(the board's max_transfer_size, 4096 without one;
// rounded); bufcount = rounded / bufsize rounded up. 0 for a negative crop or
// a total above INT32_MAX.
uint32_t fast_protocol_bufsize(grab_protocol* p, const ioctl_vgaparams* request);
uint32_t fast_protocol_bufcount(grab_protocol* p, const ioctl_vgaparams* request);
uint32_t fast_protocol_bufsize_total(grab_protocol* p, const ioctl_vgaparams* request);

// One image into kernel memory. -ZET_EFBIG when the destination cannot hold
// the result (S_f, or S_h without conversion) or a size exceeds INT32_MAX.
// Direct: no flip, not split, not interlaced, H is F's id and the board
// accepts the address: the board reads into the destination. Otherwise the
// board reads into the read buffer (max(length, S_h) bytes, or S_h rounded
// up to 4 KiB on boards that need page-aligned buffers) and the image is
// repaired plane by plane into the destination when H is F's id, else into
// the repair buffer (only when a repair is needed), and converted into the
// destination. A read shorter than S_h fails: with its error, or with
// -ZET_EPIPE after re-arming the image engine (logged at level 3). A repair
// that cannot be made (odd lines or a sample size not of whole bytes when
// split) gives -ZET_EINVAL; a failed conversion -ZET_EFAULT; no memory
// -ZET_ENOMEM. Returns S_f after a conversion, else S_h; *image_len is the
// bytes delivered, 0 on failure.
int fast_protocol_retrieve_frame_kernel(grab_protocol* p, const ioctl_vgaparams* request, void* destination,
                                        uint32_t length, uint32_t* image_len);
// One image into the client's memory: directly (as above, the board's user
// read) when the same conditions hold for the client's address, else the
// bounce path through fast_protocol_retrieve_frame_kernel. 0 or -errno.
int fast_protocol_retrieve_frame_user(grab_protocol* p, const ioctl_vgaparams* request, uint64_t destination,
                                      uint32_t length, uint32_t* image_len);

// Whether the hardware may write to this address: the board's alignment
// divides it (no alignment, or 0: yes).
int fast_can_grab_directly_to_buffer(grab_protocol* p, uint64_t address);

// Copies `lines` lines bottom-up; returns lines x line_bytes.
uint32_t fast_flip_buf(const uint8_t* source, uint8_t* destination, uint32_t lines, uint32_t line_bytes);

// Interleaves the two fields of `lines` lines: the source holds the first
// field in its first (lines + 1) / 2 lines and the second after them. For k
// in 0 .. lines / 2 - 1 the pair (k, k + (lines + 1) / 2), or with flip k
// from the last down and the pair the other way round. For odd `lines` the
// first field's last line, source line lines / 2, is the picture's last: it
// is written after the pairs, or before them with flip. Returns
// lines x line_bytes, or 0 (nothing written) when that exceeds
// destination_length.
uint32_t fast_vdeinterlace_buf(const uint8_t* source, uint8_t* destination, uint32_t destination_length,
                               uint32_t lines, uint32_t line_bytes, int flip);

// Rebuilds `lines` lines of `width` samples of `bits` bits from two
// half-images delivered in two passes: the first at source + source_offset
// with the even samples of every line, the second half_size bytes further
// with the odd ones, each as lines of width / 2 samples. Output sample 2i
// comes from the first, 2i + 1 from the second (1 to 4 bytes a sample). The
// packed 4:2:2 formats YUY2 and 2VUY (`format`'s id, 16 bits) interleave
// pairs of macro-pixels, taking U from the second half-image and V from the
// first. With flip the lines come out bottom-up. Bytes of a line that no
// pair fills (a width not a multiple of the unit) are zeroed. Returns lines
// x (width x bits / 8), or 0 (nothing written) when that exceeds
// destination_length, lines is odd or below 2, or bits is not a multiple of
// 8.
uint32_t fast_hdeinterlace_buf(uint32_t format, uint32_t bits, const uint8_t* source, uint32_t source_offset,
                               uint32_t lines, uint32_t width, uint32_t half_size, uint8_t* destination,
                               uint32_t destination_length, int flip);
