// The video grabber record (`vgrabber`): the grabber head, the input's
// capture set-up (the VGA parameter block), its front-end, its frame
// protocol, its copy of the standard mode table, the measurement and
// adjustment state, and the hooks the board assembly installs. The
// front-ends, the mode matching and the frame transfer read it; the video
// grabber's own module builds and drives it.
#pragma once

#include <cstdint>

#include "common/driver/zet_grabber.h"
#include "grabber/zet_ioctl.h"
#include "mac/common/Config/src/ZetVesaModes.h"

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
    // The frame buffers A and B of the frame transfer join here.
};

inline vgrabber* vgrabber_of(grabber* g) { return reinterpret_cast<vgrabber*>(g); }
