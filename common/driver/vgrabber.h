// The video grabber record (`vgrabber`): the grabber head, the input's
// capture set-up (the VGA parameter block), its front-end, its frame
// protocol, its copy of the standard mode table, the measurement and
// adjustment state, and the hooks the board assembly installs. The
// front-ends, the mode matching and the frame transfer read it; the video
// grabber's own module builds and drives it.
#pragma once

#include <cstdint>

#include "common/driver/grab_buf.h"
#include "common/driver/zet_grabber.h"
#include "records/zet_ioctl.h"
#include "records/ZetVesaModes.h"

struct adc;
struct grab_protocol;

struct vgrabber {
    grabber head;
    ioctl_vgaparams params;  // the input's capture set-up
    // Largest frame the input delivers (the board's grabber entry); 0 = no limit.
    uint32_t max_width;
    uint32_t max_height;
    grab_protocol* protocol;  // owned
    adc* frontend;            // owned; its type carries the flags and ranges
    uint8_t edid_address[2];  // I2C addresses of the input's EDID memories; 0 = none
    vesa_videomode* modes;    // the grabber's copy of the mode table, owned
    uint32_t mode_count;
    // Adjustment schedule.
    int64_t next_adjust;      // uptime ms; GP_NEVER (minimum): due at once
    uint32_t adjust_period;   // ms
    uint32_t adjust_base;     // ms
    int32_t last_fitness;
    uint32_t measure_interval;  // ms
    uint32_t new_mode;        // a measurement found a new mode
    uint32_t params_changed;  // the block must reach the hardware
    uint32_t pll_locked;      // keep the current htotal
    void* scaler;             // frame scaler handle
    // Split factor of a mode: 1 or 2, or 0 when it cannot be captured.
    int (*hinterlaces)(vgrabber* g, const vesa_videomode* mode);
    // Board hooks (board assembly).
    int (*setgp_hook)(vgrabber* g, const ioctl_vgaparams* params);
    int (*select_hook)(vgrabber* g);
    void (*measure_start_hook)(vgrabber* g);
    void (*measure_done_hook)(vgrabber* g, int result);
    // Property extension tried before the common properties; unused here.
    void* property_context;
    int (*property_get)(void* context, vgrabber* g, zet_ioctl_property* record);
    int (*property_set)(void* context, vgrabber* g, zet_ioctl_property* record);
    zet_timestamp timestamp;  // time stamp settings (property 43)
    // Board family fields.
    uint32_t front_params[2];   // the last two front-end parameter words of the grabber entry
    uint32_t format_refresh;    // format refresh interval
    int32_t fpga_format;        // FPGA capture format last programmed; -1: none
    int64_t fpga_format_time;   // when
    // Frame buffers of the capture: A receives images that are scaled or
    // turned afterwards (page-aligned when the board's grab I/O needs it), B
    // holds the scaled or quarter-turned result (heap).
    grab_frame frame_a;
    grab_frame frame_b;
};

inline vgrabber* vgrabber_of(grabber* g) { return reinterpret_cast<vgrabber*>(g); }

// ---------------------------------------------------------------------------
// Life cycle. Every entry from a control command runs with the grabber's
// recursive lock held; hardware access goes through the board's gate, and
// every gate operation selects its grabber first. Functions named _io run on
// the gate; the others enter it themselves.

// The head (grabber_init), protocol and front-end (both required), the
// capability bits and input name the front-end's flags give, the schedule
// and block defaults, the scaler and the copy of the mode table, and the
// operation slots. 0, or -ZET_ENOMEM with nothing of this module left (the
// protocol and front-end stay the caller's).
int vgrabber_init(vgrabber* g, zet_board* board, const char* name, grab_protocol* protocol, adc* frontend);
// Deletes protocol, mode table, front-end and scaler; deinitialises the head.
void vgrabber_deinit(vgrabber* g);
// The capability bits and input name of the input `input` serves, in place
// of those the grabber's front end gave: a simulated front end standing in
// for the input's own (a board whose firmware must be upgraded) still
// leaves the grabber described as the input it is.
void vgrabber_describe_input(vgrabber* g, const adc* input);

typedef int (*vgrabber_io_proc)(vgrabber* g, void* argument);
// Runs op(g, argument) on the board's gate (status mask 0x42).
int vgrabber_perform_io(vgrabber_io_proc op, vgrabber* g, void* argument);

// The board read paths' gate entry: on the gate, -ZET_ENODEV when the
// board's grab I/O refuses to grab (can_grab_frame), else the grabber is
// selected and read(g, a1 .. a5) answers. The arguments are the read
// function's own (geometry, format, memory reference, capacity, ...).
typedef int (*vgrabber_read_fn)(vgrabber* g, void* a1, void* a2, void* a3, void* a4, void* a5);
int vgrabber_read_image_locked(vgrabber_read_fn read, vgrabber* g, void* a1, void* a2, void* a3, void* a4,
                               void* a5);
int vgrabber_read_image_io(vgrabber_read_fn read, vgrabber* g, void* a1, void* a2, void* a3, void* a4, void* a5);

// Makes this grabber the board's current input: the front-end's reselect and
// the board's select hook when another one was. On the gate.
int vgrabber_select(vgrabber* g);

// ---------------------------------------------------------------------------
// Mode detection

// Measures the input: 1 new mode, 0 unchanged, or a negative error (the
// block and its measurement are cleared). On the gate.
int vgrabber_detect_video_mode(vgrabber* g);
int vgrabber_detect_video_mode_io(vgrabber* g);  // enters the gate
// The measured {width, height, vfreq}: 0, with a zero mode for no signal and
// for an unsupported mode, or another negative error. _io on the gate.
int vgrabber_detect_vm_io(vgrabber* g, ioctl_videomode* mode);
int vgrabber_detect_vm(vgrabber* g, ioctl_videomode* mode);
// The stored mode, measured again first when due.
int vgrabber_get_vm(vgrabber* g, ioctl_videomode* mode);
// 1 when there is no mode, the block must reach the hardware, or the last
// measurement is older than the measurement interval.
int vgrabber_mode_detection_needed(vgrabber* g);

// ---------------------------------------------------------------------------
// The block and the hardware

// Pushes the block when it changed: complete (hsplit and fields set) or
// accepted without a mode, through the front-end and the board's hook;
// otherwise only the sync thresholds.
void vgrabber_apply_vga_params(vgrabber* g);
int vgrabber_set_vga_params_io(vgrabber* g, const ioctl_vgaparams* block);
int vgrabber_set_vga_params(vgrabber* g, const ioctl_vgaparams* block);
int vgrabber_apply_sync_thresholds_io(vgrabber* g);
int vgrabber_init_hw_io(vgrabber* g);

// ---------------------------------------------------------------------------
// Capture parameters and properties

// The current parameters; with `refresh` the mode is measured first when
// due (-ZET_ENODEV and -ZET_ENXIO from there are returned).
int vgrabber_get_grabparams(vgrabber* g, ioctl_setparams* out, int refresh);
// Applies the record (ignored as a whole for a phase above 31 or an offset
// above 63); a change restarts the adjustment. Always 0.
int vgrabber_set_grabparams(vgrabber* g, const ioctl_setparams* in);
// The adjustment schedule, run by the capture paths and the get-parameters
// command with the current uptime in ms: due at once after a new mode or a
// user change, again 10 s later, then at periods that double from twice the
// base interval; 5 s after a failed adjustment. Runs the manual and
// automatic passes and the clock search of the auto-adjust module.
void vgrabber_adjust_grab_params(vgrabber* g, int64_t now);
// Custom and standard mode entries: -ZET_EINVAL outside the table,
// -ZET_EMODE for an enabled entry out of the checked ranges.
int vgrabber_set_vgamode(vgrabber* g, int32_t index, const vesa_videomode* mode);
int vgrabber_set_dvi_mode_selection(vgrabber* g, int32_t value);  // 0..2
int vgrabber_get_video_format(vgrabber* g);                       // the format or -errno
int vgrabber_set_video_format(vgrabber* g, int32_t value);        // 0..1
int vgrabber_get_all_video_formats(vgrabber* g);
int vgrabber_set_noise_filter(vgrabber* g, int32_t value);        // 0..5
int vgrabber_set_hsync_threshold(vgrabber* g, uint8_t value);
int vgrabber_set_vsync_threshold(vgrabber* g, uint8_t value);
void vgrabber_get_max_frame(vgrabber* g, uint32_t* width, uint32_t* height);
uint32_t vgrabber_get_max_frame_size(vgrabber* g);

// 0, -ZET_EINVAL (no block), -ZET_ENOSIGNAL (no mode) or -ZET_EMODE (not
// supported for capture).
int grab_check_gp(const ioctl_vgaparams* block);
// Split factor of a mode against the front-end's pixel clock limit: 1 or 2,
// or 0 when it cannot be captured.
int vgrabber_hinterlaces_fn(vgrabber* g, const vesa_videomode* mode);

// ---------------------------------------------------------------------------
// Control commands and properties of a video grabber node (the command
// dispatch): commands the grabber does not handle go on to the common ones,
// properties it does not know to the extension hook and the common ones.
int vgrabber_ioctl(grabber* g, uint32_t command, void* record, uint32_t size);
int vgrabber_get_property(grabber* g, zet_ioctl_property* record);
int vgrabber_set_property(grabber* g, zet_ioctl_property* record);
// The input's EDID through its first EDID memory: up to `length` bytes from
// register 0 on, byte by byte, stopping at the first error. The bytes read,
// or the error of the first read that failed. On the gate or off it.
int vgrabber_get_EDID(vgrabber* g, uint8_t* buffer, uint32_t length);
// Writes 256 EDID bytes to both EDID memories, each byte only when it
// differs, read back after 50 ms, up to 4 writes a byte (-ZET_EPIPE when it
// still differs). Each transfer enters the gate by itself; the waits run
// outside it.
int vgrabber_write_EDID(vgrabber* g, const uint8_t edid[256]);
// 128 bytes extended with 0xFF to 256, written as above.
int vgrabber_write_EDIDx(vgrabber* g, const uint8_t edid[128]);

// ---------------------------------------------------------------------------
// Frame capture. The grab record is the kernel copy of the grab-frame-2
// record (its buffer word stays 0); the image goes to `user`, the calling
// client's buffer, which the command handler has checked against the
// client's declared memory. Both fill in the result code (ZetFrameResult)
// from the error that ends the grab: -22 invalid (2), -27 too small (3),
// -12 no memory (4), -106 no signal (5), -107 mode not supported (6, with
// the mode), -35 no image in time (7, with the mode; the capture returns
// -60 then), anything else 1.

// Grab-frame and grab-frame-2: under the grabber's lock (the caller's). One
// more grab after a wait when no image was ready (-ZET_ETIMEDOUT, result 7,
// when there is still none), and the time stamp inserted into YV12 frames
// when enabled. 0 or a negative error; the record says what happened.
int vgrabber_capture(vgrabber* g, ioctl_grabframe2_64* record, uint64_t user);
// One grab: the scaling decision, frame buffers A and B, the read with its
// retries (re-measuring in between), scaling and turning, the copy to `user`
// and the record's crop, mode, image length and result. 0 or a byte count,
// or a negative error (-ZET_EFAULT without a user address leaves the record
// untouched).
int vgrabber_grab(vgrabber* g, ioctl_grabframe2_64* record, uint64_t user);
// Grab-frame-3, on the board's gate.
int zetcom_grab_frame_user_ext(vgrabber* g, ioctl_grabframe3_64* record, uint64_t user);
// The result code for a grab's error.
int32_t vgrabber_result_code(int error);

// ---------------------------------------------------------------------------
// Frame time stamps: the 8 stamp bytes as an 8 x 8 grid of bit cells in the
// luma plane of a YV12 image, byte i in cell row i, bit j in cell column j
// (least significant first), each cell `cell` pixels square (only its first
// sample when `fill` is 0). A 1 bit sets the low `bits` bits of every sample
// of its cell (1 when 0, at most 8), a 0 bit clears them. With
// `chroma_neutral` 1 the chroma under the stamp becomes 128. The caller makes
// sure the grid lies inside the planes. 0, or -1 for a missing plane or
// stride or a cell size of 0; other formats are left alone (0).

int insert_timestamp(const uint8_t stamp[8], uint8_t* planes[3], const uint32_t strides[3], uint32_t x,
                     uint32_t y, uint32_t format, uint32_t cell, int32_t fill, int32_t chroma_neutral,
                     uint32_t bits);
// The same on an image in the calling client's memory: each row segment of
// the grid is copied in, changed and copied out.
int insert_timestamp_user(const uint8_t stamp[8], const uint64_t planes[3], const uint32_t strides[3], uint32_t x,
                          uint32_t y, uint32_t format, uint32_t cell, int32_t fill, int32_t chroma_neutral,
                          uint32_t bits);
// Sets an n x n square of a plane to `value` (the chroma under the stamp).
void fill_yv12_plane(uint8_t* plane, uint32_t stride, uint32_t x, uint32_t y, uint32_t n, uint8_t value);
int fill_yv12_plane_user(uint64_t plane, uint32_t stride, uint32_t x, uint32_t y, uint32_t n, uint8_t value);
// Reads a stamp back from the grid; the parameters as for insertion. 0 or -1.
int extract_timestamp(uint8_t stamp[8], const uint8_t* const planes[3], const uint32_t strides[3], uint32_t x,
                      uint32_t y, uint32_t format, uint32_t cell, int32_t fill, uint32_t bits);
// One bit of a filled cell: 1 when the mean of the low `bits` bits of its
// samples reaches half of their range.
int average_to_bit(const uint8_t* luma, uint32_t stride, uint32_t x, uint32_t y, uint32_t cell, uint32_t bits);
