// The video grabber: creation and teardown, input selection, the board read
// paths' gate entry, mode detection on the gate with the FPGA reload,
// pushing the capture set-up to the front-end and the board, the capture
// parameters a client reads and sets, the adjustment schedule, custom mode
// entries, the small property operations and the split factor.
#include "common/driver/vgrabber.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "common/driver/adapt.h"
#include "common/driver/adc.h"
#include "common/driver/fpga.h"
#include "common/driver/grab_io.h"
#include "common/driver/grab_protocol.h"
#include "common/driver/vesa.h"
#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_scale.h"
#include "platform/kern/kern.h"

namespace {

// Grab flag bits of the block: the user's values that count.
constexpr uint32_t kUserHshift = 1u << 8;
// Bits 8 to 12 are also the client's view: vgrabber_get_grabparams shifts them right by 8 into the
// low five bits of the record's flags. Moving one of them here changes what clients read.
constexpr uint32_t kUserPhase = 1u << 9;
constexpr uint32_t kUserGains = 1u << 10;
constexpr uint32_t kUserVshift = 1u << 11;
constexpr uint32_t kUserPll = 1u << 12;
// Bits 16 to 19, the four GP_GRAB_ flags. A client can change no other bit of grab_flags through
// the grab_flags field of its record.
constexpr uint32_t kGrabFlagsUser = 0xF0000;
constexpr uint32_t kTuneWholeGains = 1u << 5;  // gains and offsets always take the search result

// The schedule's waits after an adjustment.
constexpr int64_t kAdjustAgainMs = 10000;  // the first re-run
constexpr int64_t kAdjustFailedMs = 5000;  // after a failed adjustment

// Clamps instead of wrapping. An interval of 5,000,000 seconds gives 5,000,000,000 ms, which is
// stored as 4,294,967,295; a plain cast would leave 705,032,704.
uint32_t Saturated(uint64_t value) { return value > UINT32_MAX ? UINT32_MAX : uint32_t(value); }

uint32_t Caps(const vgrabber* g) { return g->head.capabilities | (g->head.board ? g->head.board->capabilities : 0); }

// A block whose mode was zeroed by VESA_clear_gp fails this test, so clearing the block is how "no
// mode" is recorded.
bool HasMode(const ioctl_vgaparams& p) { return p.mode.HorAddrTime != 0 && p.mode.VerAddrTime != 0; }
bool Supported(const ioctl_vgaparams& p) { return (p.mode.Type & VESA_MODE_SUPPORTED) != 0; }

// Active pixels plus blanking, summed in 32 bits. The 640-pixel VGA mode gives 640 + 16 + 96 + 48
// = 800.
uint32_t HorTotal(vesa_videomode m)
{
    return uint32_t(m.HorAddrTime) + m.HorFrontPorch + m.HorSyncTime + m.HorBackPorch;
}

void CopyName(char (&field)[32], const char* name)
{
    strncpy(field, name, sizeof field - 1);
    field[sizeof field - 1] = '\0';
}

// The schedule starts over: the next grab adjusts.
void RestartAdjustment(vgrabber* g)
{
    // vgrabber_adjust_grab_params takes this value as "due now", whatever the period. Dropping the
    // PLL lock as well lets that run set htotal back to the mode's nominal total and count edges
    // again.
    g->next_adjust = GP_NEVER;
    g->last_fitness = 0;
    g->pll_locked = 0;
}

void NotifyProtocol(vgrabber* g)
{
    if (g->protocol && g->protocol->type && g->protocol->type->params_changed)
        g->protocol->type->params_changed(g->protocol, &g->params);
}

// ---------------------------------------------------------------------------
// Operation slots

int IoctlFn(grabber* g, uint32_t command, void* record, uint32_t size)
{
    return vgrabber_ioctl(g, command, record, size);
}

int GetPropertyFn(grabber* g, zet_ioctl_property* record) { return vgrabber_get_property(g, record); }
int SetPropertyFn(grabber* g, zet_ioctl_property* record) { return vgrabber_set_property(g, record); }
int SelectFn(grabber* g) { return vgrabber_select(vgrabber_of(g)); }

void CleanupFn(grabber* g)
{
    vgrabber* v = vgrabber_of(g);
    if (v->protocol && v->protocol->type && v->protocol->type->cleanup) v->protocol->type->cleanup(v->protocol);
    // The frame buffers are released only when no opener is left, since another open handle may
    // still be reading through them.
    if (g->open_count == 0) {
        grab_frame_buf_free(&v->frame_a);
        grab_frame_buf_free(&v->frame_b);
    }
}

int PreinitHwFn(grabber* g)
{
    vgrabber* v = vgrabber_of(g);
    adc_io* io = v->frontend ? v->frontend->io : nullptr;
    return io && io->type && io->type->preinit ? io->type->preinit(io) : 0;
}

int InitHwIo(vgrabber* g, void*) { return vgrabber_init_hw_io(g); }

int InitHwFn(grabber* g)
{
    vgrabber* v = vgrabber_of(g);
    adc_io* io = v->frontend ? v->frontend->io : nullptr;
    if (!io || !io->type || !io->type->init) return 0;
    return vgrabber_perform_io(InitHwIo, v, nullptr);
}

void DeinitFn(grabber* g) { vgrabber_deinit(vgrabber_of(g)); }

// The gate passes a single pointer, so the operation and its argument travel together. The struct
// lives on the stack of vgrabber_perform_io and is valid only until that call returns.
struct VgrabberIoCall {
    vgrabber_io_proc op;
    void* argument;
};

int VgrabberTrampoline(grabber* g, void* call)
{
    auto* c = static_cast<VgrabberIoCall*>(call);
    return c->op(vgrabber_of(g), c->argument);
}

int DetectIo(vgrabber* g, void*) { return vgrabber_detect_video_mode(g); }
int DetectVmIo(vgrabber* g, void* mode) { return vgrabber_detect_vm_io(g, static_cast<ioctl_videomode*>(mode)); }
int SetVgaParamsIo(vgrabber* g, void* block)
{
    return vgrabber_set_vga_params_io(g, static_cast<const ioctl_vgaparams*>(block));
}
int SyncThresholdsIo(vgrabber* g, void*) { return vgrabber_apply_sync_thresholds_io(g); }

struct ReadCall {
    vgrabber_read_fn read;
    void* a[5];
};

int ReadImageIo(vgrabber* g, void* call)
{
    auto* c = static_cast<ReadCall*>(call);
    return vgrabber_read_image_io(c->read, g, c->a[0], c->a[1], c->a[2], c->a[3], c->a[4]);
}

// The capability bits and input name a front end's flags give, in this order.
uint32_t InputCaps(const zet_board* board, const adc* frontend, const char** name)
{
    // Bits add up, while the name depends on the order of the tests: S-Video and SDI replace an
    // earlier name, ADC_DIGITAL and ADC_VIDEO only fill an empty one. Analog VGA plus DVI on a
    // board with firmware gives 0xB001 | 0x8002 | 0x0010 = 0xB013 and "VGA/DVI".
    const uint32_t f = frontend && frontend->type ? frontend->type->flags : 0;
    const char* input = nullptr;
    uint32_t caps = 0;
    if (f & ADC_ANALOG_VGA) {
        // The firmware case adds 0x2000 and 0x1000, the bits that the sync threshold setters and
        // vgrabber_apply_sync_thresholds_io test before they touch the registers.
        caps |= board && board->firmware ? 0xB001 : 0x8001;
        input = "VGA";
    }
    if (f & ADC_DVI) {
        caps |= 0x8002;
        input = (f & ADC_ANALOG_VGA) ? "VGA/DVI" : "DVI";
    }
    if (f & ADC_DIGITAL) {
        caps |= 0x8004;
        if (!input) input = "DVI";
    }
    if (f & ADC_SVIDEO) {
        caps |= 0x8200;
        input = "S-Video/Composite";
    }
    if (f & ADC_VIDEO) {
        caps |= 0x18000;
        if (!input) input = "Video";
    }
    if (f & ADC_SDI) {
        caps |= 0xC000;
        input = "SDI";
    }
    if (f & (ADC_ANALOG_VGA | ADC_DVI | ADC_DIGITAL)) caps |= 0x0010;
    if (name) *name = input;
    return caps;
}

} // namespace

// ---------------------------------------------------------------------------
// Life cycle

int vgrabber_init(vgrabber* g, zet_board* board, const char* name, grab_protocol* protocol, adc* frontend)
{
    if (!g) return -ZET_ENOMEM;
    if (grabber_init(&g->head, board, name) < 0) return -ZET_ENOMEM;
    grab_frame_init(&g->frame_b);
    if (grab_io_flags(board) & GRAB_IO_PAGE_ALIGNED)
        grab_frame_init_dma(&g->frame_a);
    else
        grab_frame_init(&g->frame_a);
    if (!protocol || !frontend) {
        grabber_common_deinit(&g->head);
        return -ZET_ENOMEM;
    }

    // Capabilities and input name from the front-end's flags.
    const char* input = nullptr;
    uint32_t caps = InputCaps(board, frontend, &input);
    const uint32_t pf = protocol->type ? protocol->type->flags : 0;
    if (pf & GRAB_PROTOCOL_FORMAT_PROBE) caps |= 0x0020;
    if (pf & GRAB_PROTOCOL_HW_SCALE) caps |= 0x0080;
    g->head.capabilities |= caps;
    if (input) CopyName(g->head.input_suffix, input);

    g->next_adjust = GP_NEVER;
    // The settings are multiplied by 1000 because the schedule and the measurement age are
    // compared with os_get_time in milliseconds.
    g->measure_interval = Saturated(uint64_t(zetcom_vgrab_measure_interval) * 1000);
    g->adjust_base = Saturated(uint64_t(zetcom_vgrab_adapt_interval) * 1000);
    g->adjust_period = g->adjust_base;
    // Starts as pending, so the first detection tries to push the block even though nothing has
    // been measured yet.
    g->params_changed = 1;
    g->params.measured_at = GP_NEVER;
    g->params.format = 24;  // RGB24
    g->params.grab_flags = zetcom_vgrab_flags;
    g->params.hsync_threshold = 0x80;
    g->params.vsync_threshold = 0x80;

    uint32_t count = 0;
    const vesa_videomode* table = VESA_get_vesamodes_table(&count);
    g->scaler = zetcom_scaler_create();
    g->modes = static_cast<vesa_videomode*>(zetcom_malloc(sizeof(vesa_videomode) * count));
    // Either allocation can fail alone, so both pointers are released and then nulled; a later
    // vgrabber_deinit then has nothing to free twice.
    if (!g->scaler || !g->modes) {
        zetcom_scaler_destroy(static_cast<zetcom_scaler*>(g->scaler));
        zetcom_free(g->modes);
        g->scaler = nullptr;
        g->modes = nullptr;
        grabber_common_deinit(&g->head);
        return -ZET_ENOMEM;
    }
    // Each grabber works on its own copy, so a custom entry stored by vgrabber_set_vgamode does
    // not reach the built-in table or another grabber.
    memcpy(g->modes, table, sizeof(vesa_videomode) * count);
    g->mode_count = count;
    // The protocol and front-end are stored only after the last step that can fail. An error
    // return above leaves both unstored, and vgrabber_deinit releases them only from these fields.
    g->protocol = protocol;
    g->frontend = frontend;
    g->hinterlaces = vgrabber_hinterlaces_fn;

    g->head.ioctl = IoctlFn;
    g->head.get_property = GetPropertyFn;
    g->head.set_property = SetPropertyFn;
    g->head.select = SelectFn;
    g->head.cleanup = CleanupFn;
    g->head.preinit_hw = PreinitHwFn;
    g->head.init_hw = InitHwFn;
    g->head.deinit = DeinitFn;
    return 0;
}

void vgrabber_describe_input(vgrabber* g, const adc* input)
{
    if (!g || !input) return;
    const char* name = nullptr;
    // The bits the current front-end contributed are worked out again so that exactly those can be
    // removed. The protocol's 0x0020 and 0x0080 are not among them and survive: 0x8031 for plain
    // VGA becomes 0xC020 for an SDI input.
    const uint32_t was = InputCaps(g->head.board, g->frontend, nullptr);
    g->head.capabilities = (g->head.capabilities & ~was) | InputCaps(g->head.board, input, &name);
    if (name) CopyName(g->head.input_suffix, name);
}

void vgrabber_deinit(vgrabber* g)
{
    if (!g) return;
    if (g->protocol && g->protocol->type && g->protocol->type->delete_protocol)
        g->protocol->type->delete_protocol(g->protocol);
    g->protocol = nullptr;
    zetcom_free(g->modes);
    g->modes = nullptr;
    g->mode_count = 0;
    if (g->frontend && g->frontend->free) g->frontend->free(g->frontend);
    g->frontend = nullptr;
    grab_frame_buf_free(&g->frame_a);
    grab_frame_buf_free(&g->frame_b);
    zetcom_scaler_destroy(static_cast<zetcom_scaler*>(g->scaler));
    g->scaler = nullptr;
    // The board must not keep pointing at a grabber that is going away. This has to come before
    // grabber_common_deinit, while the head still names its board.
    if (g->head.board && g->head.board->selected == &g->head) g->head.board->selected = nullptr;
    grabber_common_deinit(&g->head);
}

int vgrabber_perform_io(vgrabber_io_proc op, vgrabber* g, void* argument)
{
    if (!g) return -ZET_EFAULT;
    VgrabberIoCall call{op, argument};
    return grabber_perform_io(VgrabberTrampoline, &g->head, &call);
}

int vgrabber_read_image_io(vgrabber_read_fn read, vgrabber* g, void* a1, void* a2, void* a3, void* a4, void* a5)
{
    // Tested before the select, so a grab that cannot run does not switch the board away from the
    // input in use.
    if (!grab_io_can_grab_frame(&g->head, &g->params)) return -ZET_ENODEV;
    vgrabber_select(g);
    return read(g, a1, a2, a3, a4, a5);
}

int vgrabber_read_image_locked(vgrabber_read_fn read, vgrabber* g, void* a1, void* a2, void* a3, void* a4,
                               void* a5)
{
    ReadCall call{read, {a1, a2, a3, a4, a5}};
    return vgrabber_perform_io(ReadImageIo, g, &call);
}

int vgrabber_select(vgrabber* g)
{
    zet_board* board = g->head.board;
    // The board remembers one selected grabber. Repeated calls for the same one cost nothing,
    // while a call after another grabber was selected runs the front-end's reselect and the hook
    // again.
    if (!board || board->selected == &g->head) return 0;
    if (g->frontend && g->frontend->type && g->frontend->type->reselect) g->frontend->type->reselect(g->frontend);
    if (g->select_hook) g->select_hook(g);
    board->selected = &g->head;
    return 0;
}

int vgrabber_init_hw_io(vgrabber* g)
{
    vgrabber_select(g);
    const int r = adc_init(g->frontend, &g->params);
    // Written even when adc_init failed; the caller still gets the result of adc_init, not of this
    // write.
    vgrabber_apply_sync_thresholds_io(g);
    return r;
}

// ---------------------------------------------------------------------------
// Pushing the block

int vgrabber_apply_sync_thresholds_io(vgrabber* g)
{
    const uint32_t caps = Caps(g);
    int r = 0;
    // Each register is written only when its capability bit is set, so a board with neither
    // returns 0 untouched. A failed vsync write skips the hsync write and is the result returned.
    if (caps & 0x2000) r = fpga_writeb(g->head.board, 0xC2, g->params.vsync_threshold);
    if ((caps & 0x1000) && r >= 0) r = fpga_writeb(g->head.board, 0xC6, g->params.hsync_threshold);
    return r;
}

int vgrabber_set_vga_params_io(vgrabber* g, const ioctl_vgaparams* block)
{
    vgrabber_select(g);
    int r = adc_setparameters(g->frontend, block);
    // The board side follows only when the front-end took the block, so a refused set-up does not
    // reach the hook. The hook's result then replaces the front-end's.
    if (r >= 0 && g->setgp_hook) r = g->setgp_hook(g, block);
    return r;
}

int vgrabber_set_vga_params(vgrabber* g, const ioctl_vgaparams* block)
{
    return vgrabber_perform_io(SetVgaParamsIo, g, const_cast<ioctl_vgaparams*>(block));
}

void vgrabber_apply_vga_params(vgrabber* g)
{
    // The flag is cleared only after a successful push. A failed or incomplete one leaves it set,
    // so the next call tries again.
    if (!g->params_changed) return;
    const bool withoutMode = g->frontend && g->frontend->type && (g->frontend->type->flags & ADC_PARAMS_WITHOUT_MODE);
    // A block without a split or a field count has not been filled from a mode yet. Only
    // front-ends flagged ADC_PARAMS_WITHOUT_MODE are given such a block.
    const bool complete = g->params.hsplit != 0 && g->params.fields != 0;
    if (g->frontend && (complete || withoutMode)) {
        if (vgrabber_set_vga_params(g, &g->params) >= 0) {
            g->params_changed = 0;
            return;
        }
    }
    // Without a full push the thresholds still go out, so the measurement that follows in
    // vgrabber_detect_video_mode runs with the current values.
    vgrabber_perform_io(SyncThresholdsIo, g, nullptr);
}

// ---------------------------------------------------------------------------
// Mode detection

int vgrabber_detect_video_mode(vgrabber* g)
{
    ioctl_vgaparams& p = g->params;
    zet_board* board = g->head.board;
    p.detail_len = 0;
    memset(p.detail, 0x11, sizeof p.detail);
    vgrabber_select(g);
    if (g->measure_start_hook) g->measure_start_hook(g);
    // Pending settings go out before the measurement so that it sees them. This enters the gate
    // again from code that DetectIo already runs on the gate, so nested entry has to work.
    vgrabber_apply_vga_params(g);

    int r = g->frontend && g->frontend->type && g->frontend->type->measure_mode
                ? g->frontend->type->measure_mode(g->frontend, &p)
                : -ZET_EFAULT;
    if (g->measure_done_hook) g->measure_done_hook(g, r);

    // Recovery is tried when the measurement failed or found no mode, and only on boards with
    // firmware. It does not repeat the measurement; the result of this call stays as it was.
    if ((r < 0 || !HasMode(p)) && board && board->firmware) {
        grab_io* io = board->io;
        if (r == -ZET_EFPGA) {
            grab_io_fpga_autoload(io);
            // A reloaded FPGA has lost its register contents, so the block must be pushed again
            // even if the mode turns out to be the same.
            g->params_changed = 1;
        } else if (grab_io_flags(board) & GRAB_IO_CHECK_FPGA) {
            // Reading register 0 tests whether the FPGA answers at all: if it does, resetting the
            // capture is enough; if not, it is loaded again.
            if (grab_io_fpga_readb(io, 0) >= 0) {
                grab_io_fpga_reset_capture(io);
            } else {
                grab_io_fpga_autoload(io);
                g->params_changed = 1;
            }
        }
    }
    if (r < 0) {
        VESA_clear_gp(&p);
        VESA_clear_vmeasurments(&p);
        // VESA_clear_gp leaves everything from the crop on, so the crop of the lost picture has to
        // be zeroed separately.
        memset(p.crop, 0, sizeof p.crop);
    }
    // After a failure the mode has just been cleared, so only a successful measurement gets a time
    // stamp. A failed one stays at "never" and is measured again on the next request.
    if (r >= 0 || HasMode(p)) {
        p.measured_at = int64_t(os_get_time());
        // 1 means the block was rebuilt, so an old crop no longer fits and is reset to the full
        // picture: 1024 x 768 gives 0, 0, 1024, 768. new_mode makes the next adjustment use its
        // new-mode request.
        if (r == 1) {
            p.crop[0] = 0;
            p.crop[1] = 0;
            p.crop[2] = p.width;
            p.crop[3] = p.height;
            g->new_mode = 1;
            g->params_changed = 1;
            vgrabber_apply_vga_params(g);
        }
    }
    const bool supported = Supported(p);
    // Also returns 1 for an unchanged mode whose push is still pending, for example after an FPGA
    // reload, so the caller treats the set-up as new.
    if ((r == 1 || g->params_changed) && supported) {
        RestartAdjustment(g);
        NotifyProtocol(g);
        return 1;
    }
    // An unchanged, supported mode leaves the adjustment schedule alone and tells the protocol
    // nothing. Failures and unsupported modes go on to restart the schedule and notify.
    if (r >= 0 && supported) return r;
    RestartAdjustment(g);
    NotifyProtocol(g);
    return r;
}

int vgrabber_detect_video_mode_io(vgrabber* g) { return vgrabber_perform_io(DetectIo, g, nullptr); }

int vgrabber_detect_vm_io(vgrabber* g, ioctl_videomode* mode)
{
    const int r = vgrabber_detect_video_mode(g);
    if (r < 0) {
        *mode = ioctl_videomode{};
        // No signal and an unusable mode are answers, not errors: the caller gets 0 with a zeroed
        // record. Other errors are passed on, with the record zeroed too.
        return r == -ZET_ENOSIGNAL || r == -ZET_EMODE ? 0 : r;
    }
    mode->width = g->params.width;
    mode->height = g->params.height;
    mode->vfreq = int32_t(g->params.vfreq);
    return 0;
}

int vgrabber_detect_vm(vgrabber* g, ioctl_videomode* mode) { return vgrabber_perform_io(DetectVmIo, g, mode); }

int vgrabber_mode_detection_needed(vgrabber* g)
{
    const ioctl_vgaparams& p = g->params;
    // A pending change forces a new measurement however recent the last one is, because the stored
    // sizes may no longer match the set-up.
    if (!HasMode(p) || g->params_changed) return 1;
    const int64_t measured = p.measured_at;
    // In 64 bits: "never" plus any interval is still long ago.
    const __int128 due = __int128(measured) + g->measure_interval;
    // The age must exceed the interval: with 1000 ms and a measurement at 5000, time 6000 still
    // uses the stored mode and 6001 measures again.
    return __int128(int64_t(os_get_time())) > due ? 1 : 0;
}

int vgrabber_get_vm(vgrabber* g, ioctl_videomode* mode)
{
    if (vgrabber_mode_detection_needed(g)) return vgrabber_detect_vm(g, mode);
    mode->width = g->params.width;
    mode->height = g->params.height;
    mode->vfreq = int32_t(g->params.vfreq);
    return 0;
}

// ---------------------------------------------------------------------------
// Capture parameters

int vgrabber_get_grabparams(vgrabber* g, ioctl_setparams* out, int refresh)
{
    if (refresh) {
        if (vgrabber_mode_detection_needed(g)) {
            const int r = vgrabber_detect_video_mode_io(g);
            // Only a missing device ends the call. After other failures, such as no signal, the
            // caller still gets a record from the block as it stands.
            if (r == -ZET_ENODEV || r == -ZET_ENXIO) return r;
        }
        vgrabber_adjust_grab_params(g, int64_t(os_get_time()));
    }
    const ioctl_vgaparams& p = g->params;
    const vesa_videomode m = p.mode;
    const uint32_t gf = p.grab_flags;
    *out = ioctl_setparams{};
    // User phase and gains set (0x600) read as 0x06, plus 0x20 = 0x26. The 0x20 does not depend on
    // the user's choices, as grab_flags and its mask are filled in on each call.
    out->flags = ((gf >> 8) & 0x1F) | 0x20;
    if (gf & kUserPhase) {
        out->phase = p.user_phase;
    } else {
        out->phase = p.phase;
    }
    if (gf & kUserGains) {
        out->gain_r = p.user_gain_r;
        out->gain_g = p.user_gain_g;
        out->gain_b = p.user_gain_b;
        out->offset_r = p.user_offset_r;
        out->offset_g = p.user_offset_g;
        out->offset_b = p.user_offset_b;
    } else {
        out->gain_r = p.gain_r;
        out->gain_g = p.gain_g;
        out->gain_b = p.gain_b;
        out->offset_r = p.offset_r;
        out->offset_g = p.offset_g;
        out->offset_b = p.offset_b;
    }
    if (gf & kUserHshift) {
        out->hshift = p.user_hshift;
    } else {
        const uint16_t offset = g->frontend && g->frontend->type
                                    ? uint16_t(g->frontend->type->ranges[ADC_RANGE_HSYNC_OFFSET])
                                    : uint16_t(0);
        // A zero offset range means the mode's own sync width counts. With hstart 150, sync 96 and
        // back porch 48 the shift is 6; a front-end whose start includes the sync has the 96 taken
        // off once more.
        const int32_t s = offset ? offset : m.HorSyncTime;
        const int32_t included = g->frontend && g->frontend->sync_included ? m.HorSyncTime : 0;
        out->hshift = int32_t(p.hstart) - s - m.HorBackPorch - included;
    }
    // The sync lines are subtracted only for positive vertical sync. With vstart 35, sync 2 and
    // back porch 33 the shift is 0 for positive and 2 for negative polarity.
    if (gf & kUserVshift)
        out->vshift = p.user_vshift;
    else
        out->vshift = int32_t(p.vstart) - ((m.Type & VESA_MODE_VSYNC_POS) ? m.VerSyncTime : 0) - m.VerBackPorch;
    // The shift is the distance from the mode's nominal total: an htotal of 802 on an 800-pixel
    // line reads as 2.
    if (gf & kUserPll)
        out->pllshift = p.user_pllshift;
    else
        out->pllshift = int32_t(p.htotal) - int32_t(HorTotal(m));
    out->grab_flags = gf & kGrabFlagsUser;
    out->grab_flags_mask = kGrabFlagsUser;
    return 0;
}

namespace {

// One group of the record: its validity bit stores the value and sets the
// grab flag; a clear validity bit clears the flag. True when it changed.
template <class T>
bool ApplyGroup(ioctl_vgaparams& p, bool valid, uint32_t flag, T& field, T value)
{
    // Sending the same value again reports no change, so it does not restart the adjustment.
    // Clearing a group drops only its flag; the stored value stays but is no longer used.
    const bool had = (p.grab_flags & flag) != 0;
    if (valid) {
        const bool changed = !had || field != value;
        field = value;
        p.grab_flags |= flag;
        return changed;
    }
    p.grab_flags &= ~flag;
    return had;
}

} // namespace

int vgrabber_set_grabparams(vgrabber* g, const ioctl_setparams* in)
{
    // A phase or an offset the front-end cannot take refuses the whole
    // record: nothing changes and the caller hears of it.
    if ((in->flags & ZET_PARAMS_PHASE) && in->phase > 31) return -ZET_EINVAL;
    // Checked only for groups marked valid, so leftovers in a group being cleared do no harm.
    // Offset 63 passes and 64 is refused; gains have no limit here.
    if ((in->flags & ZET_PARAMS_GAIN_OFFSET) && (in->offset_r > 63 || in->offset_g > 63 || in->offset_b > 63))
        return -ZET_EINVAL;
    ioctl_vgaparams& p = g->params;
    bool changed = false;
    // ApplyGroup changes these copies, and they are stored back after the last group. Without
    // those stores the flags would be set while the old values stayed in use.
    int32_t hshift = p.user_hshift, vshift = p.user_vshift, pll = p.user_pllshift;
    // The |= evaluates each call even when an earlier group already changed; a short-circuit ||
    // would skip the remaining groups.
    changed |= ApplyGroup(p, in->flags & ZET_PARAMS_HSHIFT, kUserHshift, hshift, in->hshift);
    changed |= ApplyGroup(p, in->flags & ZET_PARAMS_VSHIFT, kUserVshift, vshift, in->vshift);
    uint8_t phase = p.user_phase;
    changed |= ApplyGroup(p, in->flags & ZET_PARAMS_PHASE, kUserPhase, phase, in->phase);
    changed |= ApplyGroup(p, in->flags & ZET_PARAMS_PLLSHIFT, kUserPll, pll, in->pllshift);
    p.user_hshift = hshift;
    p.user_vshift = vshift;
    p.user_pllshift = pll;
    p.user_phase = phase;
    {
        const uint8_t now[6] = {p.user_gain_r, p.user_gain_g, p.user_gain_b,
                                p.user_offset_r, p.user_offset_g, p.user_offset_b};
        const uint8_t want[6] = {in->gain_r, in->gain_g, in->gain_b, in->offset_r, in->offset_g, in->offset_b};
        const bool had = (p.grab_flags & kUserGains) != 0;
        if (in->flags & ZET_PARAMS_GAIN_OFFSET) {
            changed |= !had || memcmp(now, want, sizeof now) != 0;
            p.user_gain_r = want[0];
            p.user_gain_g = want[1];
            p.user_gain_b = want[2];
            p.user_offset_r = want[3];
            p.user_offset_g = want[4];
            p.user_offset_b = want[5];
            p.grab_flags |= kUserGains;
        } else {
            changed |= had;
            p.grab_flags &= ~kUserGains;
        }
    }
    if (in->flags & ZET_PARAMS_GRAB_FLAGS) {
        // Bits outside the client's mask keep their value: flags 0x10000 with mask and value
        // 0x40000 become 0x50000. The user-value bits 8 to 12 cannot be reached this way.
        const uint32_t mask = in->grab_flags_mask & kGrabFlagsUser;
        const uint32_t now = p.grab_flags;
        const uint32_t next = (now & ~mask) | (in->grab_flags & mask);
        if (next != now) {
            p.grab_flags = next;
            gp_set_ycrgb(&p, (next & GP_GRAB_YCRCB) != 0);
            if (p.mode.Type & VESA_MODE_INTERLACED) {
                // The user's flag inverts the mode's own field order, so a mode that already swaps
                // plus a user swap gives no swap.
                bool swap = (p.mode.Type & VESA_MODE_SWAP_FIELDS) != 0;
                if (next & GP_GRAB_SWAP_FIELDS) swap = !swap;
                p.cap_flags = uint8_t(swap ? p.cap_flags | GP_CAP_SWAP_FIELDS : p.cap_flags & ~GP_CAP_SWAP_FIELDS);
            }
            changed = true;
        }
    }
    // Nothing is sent to the hardware here. The pending flag leaves the push to the next
    // vgrabber_apply_vga_params, and the next adjustment starts from the beginning.
    if (changed) {
        g->params_changed = 1;
        RestartAdjustment(g);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Adjustment schedule

void vgrabber_adjust_grab_params(vgrabber* g, int64_t now)
{
    ioctl_vgaparams& p = g->params;
    // "Due" is the minimum time: test it before any difference is formed.
    const bool due = g->next_adjust == GP_NEVER;
    // A zero period switches repeats off, so only a restart brings another run. The difference is
    // formed in 128 bits so that it cannot overflow.
    if (!due && !(g->adjust_period && __int128(now) - g->next_adjust > g->adjust_period)) return;
    // Leaves before new_mode is consumed or the schedule moves, so a due adjustment stays due
    // until there is a picture.
    if (p.width == 0 || p.height == 0) return;

    const bool newMode = g->new_mode != 0;
    g->new_mode = 0;
    vgrabber_apply_vga_params(g);
    const uint32_t gf = p.grab_flags;
    // Unless the PLL is locked or the user set a shift, each run begins at the nominal total and
    // not at the result of an earlier search.
    if (!g->pll_locked && !(gf & kUserPll)) p.htotal = uint16_t(HorTotal(p.mode));
    adapt_video_params_manual(g, (gf & kTuneWholeGains) ? 0xF1 : newMode ? 0xF4 : 0xF2);

    int32_t edges = 0;
    // With a locked PLL no edges are asked for, the count stays 0 and adapt_pll below is not run.
    int32_t f = adapt_picture_fitness(g, g->pll_locked ? nullptr : &edges);
    if (due) {
        p.adapt_flags |= 0x70;
        // The first run after a restart goes ahead even when the fitness came back zero or
        // negative.
        f = std::max(f, 1);
    }
    if (f > 0) {
        uint32_t m = 0;
        // A change counts only beyond 50. With a last fitness of 200, 251 asks for a full
        // adjustment, 149 for 0x70 alone, and 150 to 250 for nothing new. On a due run a fitness
        // of 2 is already enough.
        if (int64_t(f) > int64_t(g->last_fitness) + 50 || (due && f >= 2))
            m = (gf & kTuneWholeGains) ? 0x71 : newMode ? 0x74 : 0x72;
        else if (int64_t(f) < int64_t(g->last_fitness) - 50)
            m = 0x70;
        uint32_t request = (p.adapt_flags & ~0x02u) | m;
        // Bit 0x02 was masked out above and comes back as the variant for this run: leftover flags
        // 0x72 become 0x74 for a new mode and 0x71 with whole gains.
        if (p.adapt_flags & 0x02) request |= (gf & kTuneWholeGains) ? 1 : newMode ? 4 : 2;
        const int r = adapt_video_params_auto(g, request);
        if (edges >= 3) adapt_pll(g);
        // The reference moves only when something was requested. Slow drift therefore adds up:
        // with no requests, 200, 230, 260 triggers at 260 although each step is just 30.
        if (request) g->last_fitness = f;
        f = r;
    }

    const int64_t t = int64_t(os_get_time());
    if (f < 0) {
        g->adjust_period = g->adjust_base;
        // The next run comes at next_adjust plus the period, so the period is subtracted to leave
        // the fixed wait. With t = 100000 and a base of 60000 this stores 45000, and the retry is
        // due after 105000.
        g->next_adjust = t + kAdjustFailedMs - g->adjust_period;
    } else if (!due) {
        g->next_adjust = t;
        // Each repeat doubles the wait, and the test before doubling stops it from wrapping. With
        // a base of 60 s the runs after a restart follow at 10 s, then 120 s and 240 s later.
        g->adjust_period = g->adjust_period > UINT32_MAX / 2 ? UINT32_MAX : g->adjust_period * 2;
    } else {
        g->adjust_period = g->adjust_base;
        g->next_adjust = t + kAdjustAgainMs - g->adjust_period;
    }
}

// ---------------------------------------------------------------------------
// Mode entries and properties

int vgrabber_set_vgamode(vgrabber* g, int32_t index, const vesa_videomode* mode)
{
    if (index < 0 || uint32_t(index) >= g->mode_count || !mode) return -ZET_EINVAL;
    const vesa_videomode m = *mode;
    // Only an entry with both low type bits set is checked. Others are stored as they come, so a
    // zeroed record can empty a slot.
    if ((m.Type & 3) == 3) {
        const bool interlaced = (m.Type & VESA_MODE_INTERLACED) != 0;
        // VerFrequency is in thousandths of Hz and counts fields for interlaced modes, hence the
        // doubled limits: both ranges mean 14 to 121 frames a second.
        const uint32_t fmin = interlaced ? 28000 : 14000, fmax = interlaced ? 242000 : 121000;
        const uint32_t vtotal = uint32_t(m.VerAddrTime) + m.VerFrontPorch + m.VerSyncTime + m.VerBackPorch;
        // The totals are limited as well as the parts, since parts that pass alone can add up to
        // too much. The width must divide by 4: 1368 passes and 1366 does not.
        const bool ok = m.VerFrequency >= fmin && m.VerFrequency <= fmax && m.VerAddrTime >= 100 &&
                        m.VerAddrTime <= 2048 && m.VerSyncTime >= 1 && m.VerSyncTime <= 2048 &&
                        m.VerFrontPorch <= 2048 && m.VerBackPorch <= 2048 && vtotal <= 3072 &&
                        m.HorAddrTime >= 100 && m.HorAddrTime <= 2560 && m.HorAddrTime % 4 == 0 &&
                        m.HorSyncTime >= 1 && m.HorSyncTime <= 2560 && m.HorFrontPorch <= 2560 &&
                        m.HorBackPorch <= 2560 && HorTotal(m) <= 3840;
        if (!ok) return -ZET_EMODE;
    }
    g->modes[index] = m;
    return 0;
}

int vgrabber_set_dvi_mode_selection(vgrabber* g, int32_t value)
{
    if (value < 0 || value > 2) return -ZET_EINVAL;
    if (!g->frontend || !g->frontend->type || !g->frontend->type->property_set) return -ZET_EINVAL;
    const int r = g->frontend->type->property_set(g->frontend, 1, uint32_t(value));
    g->params_changed = 1;
    // params_changed alone would stop forcing a detection once the block is pushed. Ageing the
    // measurement keeps a digital mode due for measuring after that; an analog mode keeps its time
    // stamp.
    if (r == 1 && HasMode(g->params) && (g->params.mode.Type & VESA_MODE_DIGITAL)) g->params.measured_at = GP_NEVER;
    return r < 0 ? r : 0;
}

namespace {

int FrontendGet(vgrabber* g, uint32_t property)
{
    if (!g->frontend || !g->frontend->type || !g->frontend->type->property_get) return -ZET_EINVAL;
    uint32_t value = 0;
    const int r = g->frontend->type->property_get(g->frontend, property, &value);
    // Value and error share the return: negative is an error, anything else is the property's
    // value.
    return r < 0 ? r : int(value);
}

} // namespace

int vgrabber_get_video_format(vgrabber* g) { return FrontendGet(g, 0); }
int vgrabber_get_all_video_formats(vgrabber* g) { return FrontendGet(g, 2); }

int vgrabber_set_video_format(vgrabber* g, int32_t value)
{
    if (value < 0 || value > 1) return -ZET_EINVAL;
    if (!g->frontend || !g->frontend->type || !g->frontend->type->property_set) return -ZET_EINVAL;
    const int r = g->frontend->type->property_set(g->frontend, 0, uint32_t(value));
    return r < 0 ? r : 0;
}

int vgrabber_set_noise_filter(vgrabber* g, int32_t value)
{
    const uint32_t pf = g->protocol && g->protocol->type ? g->protocol->type->flags : 0;
    if (!(pf & GRAB_PROTOCOL_FORMAT_PROBE) || value < 0 || value > 5) return -ZET_EINVAL;
    g->params.noise_filter = uint8_t(value);
    g->params_changed = 1;
    return 0;
}

namespace {

int SetThreshold(vgrabber* g, uint32_t cap, uint8_t ioctl_vgaparams::*field, uint8_t value)
{
    // The pointer to member lets both thresholds share this path. A board without firmware or
    // without the matching capability bit refuses the setting before anything is stored.
    if (!g->head.board || !g->head.board->firmware || !(Caps(g) & cap)) return -ZET_EINVAL;
    if (g->params.*field == value) return 0;
    g->params.*field = value;
    g->params_changed = 1;
    // Pushed at once, but its outcome is not reported: after a failure params_changed stays set
    // and a later push carries the value.
    vgrabber_apply_vga_params(g);
    return 0;
}

} // namespace

int vgrabber_set_hsync_threshold(vgrabber* g, uint8_t value)
{
    return SetThreshold(g, 0x1000, &ioctl_vgaparams::hsync_threshold, value);
}

int vgrabber_set_vsync_threshold(vgrabber* g, uint8_t value)
{
    return SetThreshold(g, 0x2000, &ioctl_vgaparams::vsync_threshold, value);
}

void vgrabber_get_max_frame(vgrabber* g, uint32_t* width, uint32_t* height)
{
    // Both limits must be set; if either is zero, both fall back to 2048.
    const bool known = g->max_width && g->max_height;
    if (width) *width = known ? g->max_width : 2048;
    if (height) *height = known ? g->max_height : 2048;
}

uint32_t vgrabber_get_max_frame_size(vgrabber* g)
{
    // The same fallback in bytes: 2048 x 2048 x 4 = 16,777,216.
    if (!g->max_width || !g->max_height) return 0x1000000;
    return Saturated(uint64_t(g->max_width) * g->max_height * 4);
}

int grab_check_gp(const ioctl_vgaparams* block)
{
    if (!block) return -ZET_EINVAL;
    // Tested before the type, because a cleared block has no type bits either and would otherwise
    // be reported as an unsupported mode instead of no signal.
    if (!HasMode(*block)) return -ZET_ENOSIGNAL;
    if (!Supported(*block)) return -ZET_EMODE;
    return 0;
}

int vgrabber_hinterlaces_fn(vgrabber* g, const vesa_videomode* mode)
{
    // The result is the number of parts a line is captured in: 1 when the clock fits, 2 up to
    // twice the limit, 0 beyond that. A front-end without a limit, or no mode, gives 1.
    const uint64_t limit = g && g->frontend && g->frontend->type ? g->frontend->type->max_pixel_clock : 0;
    if (!limit || !mode) return 1;
    const uint64_t htotal = HorTotal(*mode);
    const uint64_t blank = uint64_t(mode->VerFrontPorch) + mode->VerSyncTime + mode->VerBackPorch;
    const bool interlaced = (mode->Type & VESA_MODE_INTERLACED) != 0;
    // An interlaced frame has two blanking intervals and one extra line: 1080 active lines with a
    // blanking of 22 give 1080 + 22 + 23 = 1125.
    const uint64_t vtotal = mode->VerAddrTime + blank + (interlaced ? blank + 1 : 0);
    // Dividing by 1000 turns the frequency into Hz, and interlaced modes are halved because it
    // counts fields. 2200 x 1125 at 60000 gives 2475 x 60000 / 2 = 74,250,000 Hz.
    const uint64_t clock = (htotal * vtotal / 1000) * mode->VerFrequency / (interlaced ? 2 : 1);
    if (clock <= limit) return 1;
    return clock > 2 * limit ? 0 : 2;
}
