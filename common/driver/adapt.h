// Analog VGA auto-adjust of a video grabber: small probe images captured
// with a working copy of the grabber's capture set-up and scored, to find
// the sampling clock (htotal), the sampling phase, the picture's horizontal
// start and the gains and offsets of the three channels; the user's fixed
// values; and the capture-window normaliser of the capture paths.
//
// Everything runs for one video grabber with its recursive lock held; each
// probe grab enters the board's gate. A probe pushes its own block to the
// hardware; freeing it pushes the grabber's block back.
#pragma once

#include <cstdint>

#include "common/driver/grab_buf.h"
#include "records/zet_ioctl.h"

struct vgrabber;

// Request bits of the manual and automatic passes; the same bits of the
// block's adapt_flags record what the last passes changed and still owe.
enum : uint32_t {
    ADAPT_GAIN_ALWAYS = 0x01,  // gains and offsets: always apply the result
    ADAPT_GAIN_UNLESS_KEPT = 0x02,  // apply unless the keep test holds
    ADAPT_GAIN_APPLY = 0x04,   // apply
    ADAPT_GAINS = 0x07,
    ADAPT_PHASE = 0x10,
    ADAPT_HSTART = 0x20,
    ADAPT_VSTART = 0x40,
    ADAPT_HTOTAL = 0x80,
    ADAPT_FIELD_PROBE = 0x100,  // adapt_flags: the probe covers whole fields
};

// A probe (one pass): the grabber, the working copy of its block (whose
// src_window is the probe's window), the block as it was when the probe
// started, whether the probe pushed its block, the pixel buffer and the
// probe's pixel count.
struct adapt {
    vgrabber* grabber;
    ioctl_vgaparams params;
    ioctl_vgaparams start;
    int32_t pushed;
    grab_buf buffer;
    uint32_t length;  // bytes of the buffer in use
    uint32_t pixels;  // window width x height
};

// Normalises the capture window against the block's picture (an all-zero
// rectangle is the whole picture) and stores it in the block's crop: 1 when
// the crop changed, else 0. The rectangle is updated in place.
int gp_crop_apply(ioctl_vgaparams* params, zet_rect* rect, uint32_t format);

// The user's fixed values (grab flag overrides) for the request's items.
void adapt_video_params_manual(vgrabber* g, uint32_t request);
// The automatic pass: 0, a colour or stability score of 0 or less that
// ended it, or a negative error. Request 0 does nothing.
int adapt_video_params_auto(vgrabber* g, uint32_t request);
// The mean grey level of a 200-line probe (0 when the signal is not analog
// or every user override is set), or a negative error. With `edges` the
// density of sharp edges (count x 512 / ((width - 1) x lines)).
int adapt_picture_fitness(vgrabber* g, int32_t* edges);

// The clock search: coarse and fine scans of htotal around the standard
// total; the grabber is PLL-locked when it succeeds. 0 or a negative error.
int adapt_pll(vgrabber* g);
// Score of a whole-line grey probe: log2(w - 1) + log2(E + 1) - 2 x
// log2(B + 1) in fixed point (10 fractional bits), E the sharp edges and B
// the black samples.
int32_t adapt_pll_objective(vgrabber* g, const uint8_t* image, int32_t width, int32_t lines);
// log2(x) with 10 fractional bits (truncated); 0 for x of 0 or 1.
int32_t log2_fixed(uint32_t x);

// The horizontal start: 1 when the picture's left edge was found (hstart
// set), else 0.
int adapt_hskip(vgrabber* g);
// 1 unless 5 samples of the column in rows 2 .. lines - 3 exceed black +
// threshold.
int adapt_is_column_black(vgrabber* g, int32_t column, const uint8_t* image, int32_t width, int32_t lines,
                          int32_t threshold);

// Colour distribution score of an RGB image of n pixels (at most 38); the
// clipping flag is 1 when at least two channels reach the bright count.
int32_t adapt_colordistribution(const uint8_t* rgb, uint32_t pixels, int32_t* clipping);
// Sum over neighbouring pixels of the per-channel differences / 128.
int64_t adapt_sharpness(void* unused, const uint8_t* rgb, uint32_t pixels);
// n x 256 - sum |a - b| over the bytes 0, stride, 2 x stride, ... below
// length (n of them).
int64_t adapt_stability(void* unused, const uint8_t* a, const uint8_t* b, uint32_t length, uint32_t stride);

// Probes. adapt_init: a probe of the grabber's picture in `format` (NULL
// when memory is short); adapt_retrieve_image: pushes the working block and
// grabs, retrying as the protocol says (bytes or a negative error);
// adapt_grab_frame: one grab of `length` bytes, once more after a wait when
// no image was ready; adapt_deinit: pushes the grabber's block back when
// needed and frees the probe (NULL ignored).
adapt* adapt_init(vgrabber* g, uint32_t format);
int adapt_retrieve_image(adapt* probe);
int adapt_grab_frame(adapt* probe, uint32_t length);
void adapt_deinit(adapt* probe);
// Bytes of a probe buffer for the block's window.
uint32_t adapt_calc_pixbuflen(vgrabber* g, ioctl_vgaparams* params);
// Makes the probe's buffer `bytes` long: 1, or 0 when memory is short.
int adapt_mem_alloc(adapt* probe, uint32_t bytes);
