// Mode measurement and standard-mode matching: the nearest standard mode for
// the counts an analog front-end measured (scored search over the grabber's
// copy of the mode table), the capture set-up built from a mode (analog) or
// from a receiver's active size (digital), the functions that clear the set-up
// and its measurement fields, and a piecewise-linear clock lookup.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records/zet_ioctl.h"
#include "records/ZetVesaModes.h"

struct vgrabber;

// Type bits of the matched mode besides those of ZetVesaModes.h.
inline constexpr uint32_t VESA_MODE_DUAL_LINK = 0x08;  // a dual-link digital signal
inline constexpr uint32_t VESA_MODE_DIGITAL = 0x10;
inline constexpr uint32_t VESA_MODE_SWAP_FIELDS = 0x100;

// Grab flag bits of the block (grab_flags).
inline constexpr uint32_t GP_GRAB_BOTTOM_UP = 1u << 16;
inline constexpr uint32_t GP_GRAB_PREFER_WIDE = 1u << 17;
inline constexpr uint32_t GP_GRAB_YCRCB = 1u << 18;
inline constexpr uint32_t GP_GRAB_SWAP_FIELDS = 1u << 19;

// cap_flags bits.
inline constexpr uint8_t GP_CAP_SIGNAL4 = 0x02;
inline constexpr uint8_t GP_CAP_YCRCB = 0x04;
inline constexpr uint8_t GP_CAP_SWAP_FIELDS = 0x08;

// measured_at of a block that was never measured.
inline constexpr int64_t GP_NEVER = INT64_MIN;

// Score limit of a match.
inline constexpr int64_t VESA_MATCH_LIMIT = 3000;

// The built-in mode table (136 entries: 8 custom slots, 128 standard modes).
const vesa_videomode* VESA_get_vesamodes_table(uint32_t* count);

// Zeroes bytes 0 to 26 and byte 30 of the block and the matched mode; the
// sync thresholds, the noise filter and everything from the crop on stay.
void VESA_clear_gp(ioctl_vgaparams* block);
// Zeroes the measurement fields (signal_flags to the end of detail, 52
// bytes) and sets measured_at to never.
void VESA_clear_vmeasurments(ioctl_vgaparams* block);
// Sets or clears cap_flags bit 2 (YCrCb).
void gp_set_ycrgb(ioctl_vgaparams* block, int on);

// The entry of the grabber's mode table nearest to the measurement, or NULL.
// lines: total lines per frame (per field when interlaced); frequency: tenths
// of Hz; scan 2: interlaced; polarities non-zero: positive; vsyncWidth in
// lines (0: none measured).
const vesa_videomode* VESA_find_match(const vgrabber* g, uint32_t lines, uint32_t frequency, int scan, int hpol,
                                      int vpol, uint32_t vsyncWidth, int preferWide);
// Match with the grabber's prefer-wide flag, then the block from the match
// with the measured polarities: 1 rebuilt, 0 unchanged, -ZET_ENOSIGNAL (no
// match; the block is cleared).
int VESA_find_and_compute_VGA_parameters(vgrabber* g, ioctl_vgaparams* block, uint32_t lines, uint32_t frequency,
                                         int scan, int hpol, int vpol, uint32_t vsyncWidth);
// The analog capture set-up from a mode: 1 rebuilt, 0 unchanged, -ZET_EINVAL
// (no mode).
int VESA_compute_VGA_parameters(vgrabber* g, ioctl_vgaparams* block, const vesa_videomode* mode);
// The digital capture set-up: width (rounded down to a multiple of 4),
// height, frequency in tenths of Hz, start pixel and line, fields. 1
// rebuilt, 0 unchanged, -ZET_ENOSIGNAL (implausible; the block is cleared).
int VESA_fill_DVI_parameters(ioctl_vgaparams* block, int32_t width, int32_t height, int32_t frequency,
                             int32_t hstart, int32_t vstart, int32_t fields);

// Clock programming rows: {upper frequency in kHz, multiplier, divisor,
// offset}, by rising upper frequency.
struct clock_gen_row {
    uint32_t upper_khz;
    uint32_t multiplier;
    uint32_t divisor;
    uint32_t offset;
};
// Piecewise-linear lookup of frequency (Hz) over `count` rows: the first row
// from the second on whose upper frequency reaches it, interpolated from the
// previous row's upper frequency. 0 when no row fits. Offered; nothing calls it.
uint32_t clock_gen_lookup(const clock_gen_row* table, size_t count, uint32_t frequency);
