// Control commands and properties of a video grabber node: capture
// parameters, mode detection, the four grab commands (the client's buffer is
// checked against its declared memory before any work), the VGA parameter
// block, RGB calibration, front-end and protocol information, and the video
// properties: device report, adjustment ranges, EDID read and verified
// write, mode entries, intervals, input settings and the time stamp block.
#include <cstring>

#include "common/driver/adc.h"
#include "common/driver/board_ioctl.h"
#include "common/driver/grab_io.h"
#include "common/driver/grab_protocol.h"
#include "common/driver/i2c.h"
#include "common/driver/ioctl_table.h"
#include "common/driver/vesa.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_dbgprint.h"
#include "common/shared/zetcom_format.h"
#include "platform/kern/kern.h"

namespace {

constexpr uint32_t kGrabRetryMs = 250;  // busy grabs with explicit parameters retry this long
// Waited after each byte written. If all 256 bytes differ at both EDID addresses, one good write
// apiece adds up to 512 waits, about 25.6 seconds, all with the grabber's lock held.
constexpr uint32_t kEdidWriteWaitMs = 50;
constexpr int kEdidWrites = 4;
constexpr int32_t kFrontEndResetKey = 6;  // set only: the front-end's reset with value word 0

// The grabber's lock for the life of a command.
class LockGuard {
public:
    // The lock is recursive, so a thread that already holds it may enter a guarded scope again.
    // The guard keeps only the lock's pointer, so the grabber must outlive it.
    explicit LockGuard(vgrabber* g) : lock_(g->head.lock) { KernRecursiveLock_Lock(lock_); }
    ~LockGuard() { KernRecursiveLock_Unlock(lock_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    KernRecursiveLock* lock_;
};

// The index counts 32-bit words, so word 1 starts at byte 4 of the value. The copy is in host byte
// order and makes no demand on the record's alignment.
uint32_t Word(const zet_ioctl_property* record, int index)
{
    uint32_t v;
    memcpy(&v, record->value + 4 * index, 4);
    return v;
}

void PutWord(zet_ioctl_property* record, int index, uint32_t v) { memcpy(record->value + 4 * index, &v, 4); }

// A capability counts when either the node or its board reports it. A node without a board is
// judged by its own bits alone.
uint32_t Caps(const vgrabber* g) { return g->head.capabilities | (g->head.board ? g->head.board->capabilities : 0); }
// Without a protocol or a protocol type the flags read as 0, so a feature test on them simply
// fails and callers need no null checks.
uint32_t ProtocolFlags(const vgrabber* g) { return g->protocol && g->protocol->type ? g->protocol->type->flags : 0; }

// ---------------------------------------------------------------------------
// Grabs

// Grab-frame and grab-frame-2: the 52-byte request goes to the capture under
// the lock; crop, mode, image length and result come back. The command
// succeeds once the capture ran, so that the client reads the result code.
int ioctl_grabframe_user(vgrabber* g, ioctl_grabframe2_64* request, uint64_t user)
{
    // The id is tested only when the low five bits of the format are clear; other formats pass
    // unchanged. An id of 0, 0x840 or 0xE00 fails the test, and the format's low half becomes
    // 0x800 while its high half stays as the client sent it. The request is changed in place, so
    // the client can read back the format that was used.
    const uint32_t id = zetcom_format_id(request->format);
    if ((request->format & 0x1F) == 0) {
        const bool known = id && (id & 0xFF) == 0 && id <= 0xD00;
        if (!known) request->format = (request->format & 0xFFFF0000u) | 0x800;  // BGR24
    }
    // Checked before the lock is taken, so a bad buffer is refused without waiting for a running
    // grab. This is the one case where the function returns an error.
    const int r = os_check_user_buffer(user, request->buffer_len);
    if (r < 0) return r;
    LockGuard hold(g);
    // The outcome is read from request->result, not from a return value; callers have to look
    // there even when this function returns 0.
    vgrabber_capture(g, request, user);
    return 0;
}

// Serves both pointer widths by widening the record to the 64-bit layout, running the grab as a
// grab-frame-2 request and narrowing the answer again. The old record has no result field, so a
// failed capture shows up as a size of 0 by 0 with a return value of 0.
int LegacyGrab(vgrabber* g, void* record, uint32_t size)
{
    // Both layouts as the 64-bit one: the fields after the pointer agree.
    ioctl_grabframe_64 rec{};
    if (size >= sizeof(ioctl_grabframe_64)) {
        memcpy(&rec, record, sizeof rec);
    } else {
        ioctl_grabframe_32 r32;
        memcpy(&r32, record, sizeof r32);
        rec = {r32.buffer, r32.size, r32.width, r32.height, r32.format};
    }
    ioctl_grabframe2_64 request{};
    request.buffer_len = rec.size;
    request.format = rec.format;
    // With scale bits set, the client's width and height become the crop rectangle. Without them
    // the crop stays all zero and the client's size is not used as input.
    if (rec.format & ZetFormat_ScaleMask) request.crop = {0, 0, rec.width, rec.height};
    const int r = ioctl_grabframe_user(g, &request, rec.buffer);
    if (r < 0 || request.result != ZET_FRAME_OK) {
        rec.width = 0;
        rec.height = 0;
    } else if (!(rec.format & ZetFormat_ScaleMask)) {
        // An unscaled grab reports the size of the captured mode; a scaled one keeps the size the
        // client asked for, as already held in rec.
        rec.width = request.mode.width;
        rec.height = request.mode.height;
    }
    if (size >= sizeof(ioctl_grabframe_64)) {
        memcpy(record, &rec, sizeof rec);
    } else {
        // Cutting the pointer to 32 bits loses nothing here, because it came from a 32-bit record
        // in the first place.
        const ioctl_grabframe_32 r32{uint32_t(rec.buffer), rec.size, rec.width, rec.height, rec.format};
        memcpy(record, &r32, sizeof r32);
    }
    return r;
}

// The two layouts differ only in the width of the leading pointer. The rest is copied as one block
// from buffer_len to the end, so a field added to one layout must be added to the other at the
// same distance from buffer_len.
int Grab2(vgrabber* g, void* record, uint32_t size)
{
    ioctl_grabframe2_64 request{};
    uint64_t user;
    if (size >= sizeof(ioctl_grabframe2_64)) {
        memcpy(&request, record, sizeof request);
        user = request.buffer;
    } else {
        const auto* r32 = static_cast<const ioctl_grabframe2_32*>(record);
        user = r32->buffer;
        memcpy(&request.buffer_len, &r32->buffer_len, sizeof request - offsetof(ioctl_grabframe2_64, buffer_len));
    }
    // The capture gets the client's address only as a separate argument. The wide path puts the
    // pointer back before the record is returned; the narrow path never overwrites it.
    request.buffer = 0;
    const int r = ioctl_grabframe_user(g, &request, user);
    // After a refused buffer the client's record is left exactly as it came in.
    if (r < 0) return r;
    if (size >= sizeof(ioctl_grabframe2_64)) {
        request.buffer = user;
        memcpy(record, &request, sizeof request);
    } else {
        auto* r32 = static_cast<ioctl_grabframe2_32*>(record);
        memcpy(&r32->buffer_len, &request.buffer_len, sizeof request - offsetof(ioctl_grabframe2_64, buffer_len));
    }
    return 0;
}

// vgrabber_perform_io passes a single pointer to its callback, so the arguments travel in this
// struct. It lives on the caller's stack and must stay valid until the call returns.
struct Grab3Call {
    ioctl_grabframe3_64* record;
    uint64_t user;
};

int ioctl_grabframe3_io(vgrabber* g, void* call)
{
    auto* c = static_cast<Grab3Call*>(call);
    return zetcom_grab_frame_user_ext(g, c->record, c->user);
}

// Works directly on the client's record. The buffer address is read once at the start, so the
// address that was checked is also the one handed to the grab.
int Grab3(vgrabber* g, ioctl_grabframe3_64* record)
{
    const uint64_t user = record->buffer;
    int r = os_check_user_buffer(user, record->buffer_len);
    if (r < 0) return r;
    LockGuard hold(g);
    Grab3Call call{record, user};
    r = vgrabber_perform_io(ioctl_grabframe3_io, g, &call);
    // A failure that left the result at ZET_FRAME_OK would look like a good frame, so the error is
    // translated into a result code. A more specific code set during the grab is kept. The command
    // itself returns 0, so that the client reads the result.
    if (r < 0 && record->result == ZET_FRAME_OK) record->result = vgrabber_result_code(r);
    return 0;
}

// Arguments and answer of one attempt. The block is a private copy, so whatever an attempt changes
// in it does not reach the client's record.
struct GpCall {
    ioctl_vgaparams block;
    uint64_t user;
    uint32_t size;
    uint32_t image_len;
};

int ioctl_grabframe_gp_io(vgrabber* g, void* call)
{
    auto* c = static_cast<GpCall*>(call);
    // Asked again on each attempt, inside the gated call, so the answer belongs to the same moment
    // as the retrieval that follows.
    if (!grab_io_can_grab_frame(&g->head, &c->block)) return -ZET_ENXIO;
    return grab_protocol_retrieve_frame_user(g->protocol, &c->block, c->user, c->size, &c->image_len);
}

// Grab with an explicit block. A busy board is tried again every 1 ms for
// 250 ms, each time with a fresh copy of the block; the waits run outside
// the gate, so that the board's interrupt work goes on meanwhile.
int ioctl_grabframe_gp(vgrabber* g, void* record, uint32_t size)
{
    // The record's size alone tells the two layouts apart. Both begin with the parameter block, so
    // that part is copied before the layouts are separated.
    const bool wide = size >= sizeof(ioctl_grabframe_params_64);
    auto* r64 = static_cast<ioctl_grabframe_params_64*>(record);
    auto* r32 = static_cast<ioctl_grabframe_params_32*>(record);
    ioctl_vgaparams block;
    memcpy(&block, record, sizeof block);
    uint32_t bufferSize, user32 = 0;
    uint64_t user;
    if (wide) {
        memcpy(&bufferSize, &r64->buffer_size, 4);
        memcpy(&user, &r64->buffer, 8);
    } else {
        memcpy(&bufferSize, &r32->buffer_size, 4);
        memcpy(&user32, &r32->buffer, 4);
        user = user32;
    }
    int r = os_check_user_buffer(user, bufferSize);
    if (r < 0) return r;
    GpCall call{block, user, bufferSize, 0};
    {
        // The lock is held across all attempts and the sleeps between them, so other commands that
        // need it wait until the retries end. Only the gate is released between attempts.
        LockGuard hold(g);
        const uint64_t start = os_get_time();
        for (;;) {
            call.block = block;
            call.image_len = 0;
            r = vgrabber_perform_io(ioctl_grabframe_gp_io, g, &call);
            // Only -ZET_EAGAIN is retried; success and other errors end the loop at once. The time
            // is checked after an attempt, so at least one is made, and one that starts at 249 ms
            // still runs to its end.
            if (r != -ZET_EAGAIN || os_get_time() - start >= kGrabRetryMs) break;
            os_sleep(1);
        }
    }
    // Only the image length and the result go back to the client; the block in its record stays as
    // sent. Unlike the other grabs, this one also returns the error itself, after both fields are
    // written.
    const int32_t result = vgrabber_result_code(r);
    if (wide) {
        memcpy(&r64->image_len, &call.image_len, 4);
        memcpy(&r64->result, &result, 4);
    } else {
        memcpy(&r32->image_len, &call.image_len, 4);
        memcpy(&r32->result, &result, 4);
    }
    return r;
}

// ---------------------------------------------------------------------------
// Other commands

int EdidProperty(vgrabber* g, zet_ioctl_property* record);

int GetParamsCommand(vgrabber* g, void* record, uint32_t)
{
    return vgrabber_get_grabparams(g, static_cast<ioctl_setparams*>(record), 1);
}

int SetParamsCommand(vgrabber* g, void* record, uint32_t)
{
    return vgrabber_set_grabparams(g, static_cast<const ioctl_setparams*>(record));
}

int DetectCommand(vgrabber* g, void* record, uint32_t)
{
    return vgrabber_detect_vm(g, static_cast<ioctl_videomode*>(record));
}

int Grab3Command(vgrabber* g, void* record, uint32_t)
{
    return Grab3(g, static_cast<ioctl_grabframe3_64*>(record));
}

int GetVgaParamsCommand(vgrabber* g, void* record, uint32_t)
{
    memcpy(record, &g->params, sizeof g->params);
    return 0;
}

// Hands a local copy of the block to the front-end code. g->params is not assigned here, so the
// current parameters change only if the called code changes them.
int SetVgaParamsCommand(vgrabber* g, void* record, uint32_t)
{
    ioctl_vgaparams block;
    memcpy(&block, record, sizeof block);
    return adc_setparameters(g->frontend, &block);
}

// The four calibration bytes come from the copy kept in the front-end structure; no bus transfer
// takes place.
int GetRgbCalibCommand(vgrabber* g, void* record, uint32_t)
{
    if (!g->frontend) return -ZET_EFAULT;
    memcpy(record, g->frontend->rgb_calib, 4);
    return 0;
}

int SetRgbCalibCommand(vgrabber* g, void* record, uint32_t)
{
    uint8_t calib[4];
    memcpy(calib, record, 4);
    const int r = adc_write_rgb_calib(g->frontend, calib);
    if (r < 0) zetcom_log(3, "cannot write RGB calibration data, error %d\n", r);
    return r;
}

// Without a front-end type the command still succeeds and returns an all-zero record, so zeros
// mean that nothing is known. Each of the 14 ranges is cut to its low 16 bits.
int HwCapsCommand(vgrabber* g, void* record, uint32_t)
{
    auto* caps = static_cast<ioctl_hwcaps*>(record);
    memset(caps, 0, sizeof *caps);
    if (g->frontend && g->frontend->type) {
        caps->flags = g->frontend->type->flags;
        for (int i = 0; i < 14; i++) caps->ranges[i] = uint16_t(g->frontend->type->ranges[i]);
    }
    return 0;
}

// Follows the same rule as the hardware capabilities: no protocol type gives an all-zero record
// and success, not an error.
int AdcInfoCommand(vgrabber* g, void* record, uint32_t)
{
    auto* info = static_cast<ioctl_adcinfo*>(record);
    memset(info, 0, sizeof *info);
    if (g->protocol && g->protocol->type) {
        info->flags = g->protocol->type->flags;
        info->retries = g->protocol->type->retries;
        info->black = g->protocol->type->black_level;
        info->white = g->protocol->type->white_level;
    }
    return 0;
}

// EDID writes wait 50 ms after every byte: under the lock, each transfer on
// the gate by itself. Every other property is the common grabber command's.
int SetPropertyCommand(vgrabber* g, void* record, uint32_t size)
{
    auto* property = static_cast<zet_ioctl_property*>(record);
    // Keys other than the two EDID ones are passed on before the lock is taken here. The table row
    // has no lock or gate flag, because a gate held for a whole EDID write would block the board
    // through every wait.
    if (property->id != ZetKey_EDID && property->id != ZetKey_EDID256)
        return grabber_common_ioctl(&g->head, HALCYX_IOC_SET_PROPERTY, record, size);
    LockGuard hold(g);
    return EdidProperty(g, property);
}

// The video node's own commands; the others are the common grabber
// commands. The grabs take the lock themselves, once the client's buffer
// passed its check.
// clang-format off
constexpr zet_ioctl_row<vgrabber> kVideoCommands[] = {
    {HALCYX_IOC_GETPARAMS,          sizeof(ioctl_setparams),           GetParamsCommand,    ZET_IOCTL_LOCKED},
    {HALCYX_IOC_SETPARAMS,          sizeof(ioctl_setparams),           SetParamsCommand,    ZET_IOCTL_LOCKED},
    {HALCYX_IOC_DETECT_VIDEO_MODE,  sizeof(ioctl_videomode),           DetectCommand,       ZET_IOCTL_LOCKED},
    {HALCYX_IOC_GRABFRAME,          sizeof(ioctl_grabframe_32),        LegacyGrab,          0},
    {HALCYX_IOC_GRABFRAME2,         sizeof(ioctl_grabframe2_32),       Grab2,               0},
    {HALCYX_IOC_GRABFRAME3,         sizeof(ioctl_grabframe3_64),       Grab3Command,        0},
    {HALCYX_IOC_GRABFRAME_GP,       sizeof(ioctl_grabframe_params_32), ioctl_grabframe_gp,  0},
    {HALCYX_IOC_GET_VGAPARAMS,      sizeof(ioctl_vgaparams),           GetVgaParamsCommand, ZET_IOCTL_LOCKED},
    {HALCYX_IOC_SET_VGAPARAMS,      sizeof(ioctl_vgaparams),           SetVgaParamsCommand, ZET_IOCTL_LOCKED | ZET_IOCTL_GATE},
    {HALCYX_IOC_GET_RGBCALIB,       4,                                 GetRgbCalibCommand,  ZET_IOCTL_LOCKED},
    {HALCYX_IOC_SET_RGBCALIB,       4,                                 SetRgbCalibCommand,  ZET_IOCTL_LOCKED | ZET_IOCTL_GATE},
    {HALCYX_IOC_GET_HWCAPS,         sizeof(ioctl_hwcaps),              HwCapsCommand,       ZET_IOCTL_LOCKED},
    {HALCYX_IOC_GET_ADCINFO,        sizeof(ioctl_adcinfo),             AdcInfoCommand,      ZET_IOCTL_LOCKED},
    {HALCYX_IOC_SET_PROPERTY,       sizeof(zet_ioctl_property),        SetPropertyCommand,  0},
};
// clang-format on
static_assert(zet_ioctl_numbers_unique(kVideoCommands));

} // namespace

// The table is searched first, so a command listed there takes precedence over the common
// grabber's handling of the same number. The call gets the node's lock and its gate function,
// which the row's flags refer to.
int vgrabber_ioctl(grabber* head, uint32_t command, void* record, uint32_t size)
{
    vgrabber* g = vgrabber_of(head);
    if (const zet_ioctl_row<vgrabber>* row = zet_ioctl_find(kVideoCommands, command))
        return zet_ioctl_call(*row, {g, false, g->head.lock, vgrabber_perform_io}, record, size);
    return grabber_common_ioctl(head, command, record, size);
}

// ---------------------------------------------------------------------------
// EDID

namespace {

int EdidRead(zet_board* board, uint8_t address, uint8_t reg, uint8_t* byte)
{
    return i2c_read(board, address, reg, byte, 1);
}

// The 128-byte key goes through the padding variant, the other key supplies all 256 bytes. Both
// end in the same verified write.
int EdidProperty(vgrabber* g, zet_ioctl_property* record)
{
    if (record->id == ZetKey_EDID) return vgrabber_write_EDIDx(g, record->value);
    return vgrabber_write_EDID(g, record->value);
}

} // namespace

// Reads byte by byte from the first EDID address and returns the number of bytes read. The
// register number is one byte, so lengths above 256 are cut to 256. After an error the buffer may
// hold the bytes read so far and must not be used.
int vgrabber_get_EDID(vgrabber* g, uint8_t* buffer, uint32_t length)
{
    const uint8_t address = g->edid_address[0];
    if (!address) return -ZET_EINVAL;
    uint32_t n = 0;
    int r = 0;
    for (; n < length && n < 256; n++) {
        r = EdidRead(g->head.board, address, uint8_t(n), buffer + n);
        if (r < 0) return r;  // a part of an EDID is no EDID
    }
    return int(n);
}

// Writes the same 256 bytes to both EDID addresses, one after the other, and refuses to start
// unless both are known. Each byte is read first and written only if it differs, which spares
// needless writes and waits. An error stops at once and leaves the bytes already written in place;
// a repeated call skips those that match.
int vgrabber_write_EDID(vgrabber* g, const uint8_t edid[256])
{
    if (!g->edid_address[0] || !g->edid_address[1]) return -ZET_EINVAL;
    zet_board* board = g->head.board;
    for (const uint8_t address : g->edid_address) {
        for (uint32_t i = 0; i < 256; i++) {
            uint8_t now = 0;
            int r = EdidRead(board, address, uint8_t(i), &now);
            if (r < 0) return r;
            // The loop ends when the byte read back matches. Attempts 0 to 3 each write, wait and
            // read again; if the byte is still wrong at attempt 4, the whole write fails with
            // -ZET_EPIPE.
            for (int attempt = 0; now != edid[i]; attempt++) {
                if (attempt == kEdidWrites) return -ZET_EPIPE;
                r = i2c_write(board, address, uint8_t(i), &edid[i], 1);
                if (r < 0) return r;
                os_sleep(kEdidWriteWaitMs);
                r = EdidRead(board, address, uint8_t(i), &now);
                if (r < 0) return r;
            }
        }
    }
    return 0;
}

int vgrabber_write_EDIDx(vgrabber* g, const uint8_t edid[128])
{
    auto* full = static_cast<uint8_t*>(zetcom_malloc(256));
    if (!full) return -ZET_ENOMEM;
    memcpy(full, edid, 128);
    // The caller supplies only the first half. The second is filled with 0xFF, so whatever was
    // stored there is overwritten and not kept.
    memset(full + 128, 0xFF, 128);
    const int r = vgrabber_write_EDID(g, full);
    zetcom_free(full);
    return r;
}

// ---------------------------------------------------------------------------
// Properties (run on the gate with the lock held)

namespace {

// Property 9: the ranges of the capture parameters for the present mode.
void AdjustmentRange(vgrabber* g, zet_adjustment_range* out)
{
    *out = zet_adjustment_range{};
    const ioctl_vgaparams& p = g->params;
    // The record was cleared before this return, so valid_flags is 0 and no range is offered.
    if (p.signal_flags & 0x02) return;  // a digital signal has nothing to adjust
    out->gain_min = 0;
    out->gain_max = 255;
    out->offset_min = 0;
    out->offset_max = 63;
    out->phase_min = 0;
    out->phase_max = 31;
    out->valid_flags = 31;
    const vesa_videomode m = p.mode;
    // No known mode, so fixed ranges are given for the values that otherwise depend on timing.
    // Past this point HorAddrTime is not zero, so the division by the total line length below is
    // always defined.
    if (!m.HorAddrTime || !m.VerAddrTime) {
        out->vshift_min = -80;
        out->vshift_max = 80;
        out->pll_min = -100;
        out->pll_max = 100;
        out->hshift_min = -100;
        out->hshift_max = 100;
        return;
    }
    const int32_t blank = int32_t(uint16_t(m.HorFrontPorch + m.HorSyncTime + m.HorBackPorch));
    const int32_t total = m.HorAddrTime + blank;
    const uint16_t hsyncOffset =
        g->frontend && g->frontend->type ? uint16_t(g->frontend->type->ranges[ADC_RANGE_HSYNC_OFFSET]) : 0;
    // A front-end type with a nonzero sync offset overrides the mode's own sync width; zero means
    // that the mode's width is used.
    const int32_t s = hsyncOffset ? hsyncOffset : m.HorSyncTime;
    // Nonzero only when the front-end counts the sync pulse in. It then moves both ends of the
    // horizontal shift range down by the sync width.
    const int32_t e = g->frontend && g->frontend->sync_included ? m.HorSyncTime : 0;
    const int32_t v = m.VerBackPorch + ((m.Type & VESA_MODE_VSYNC_POS) ? m.VerSyncTime : 0);
    // Example with front porch 24, sync 136, back porch 160 and 1024 visible pixels: blank is 320,
    // total 1344 and share 102400 / 1344 = 76. With no front-end offset and sync not included,
    // hshift runs from -(76 + 136 + 160) = -372 to 76 + 24 + 136 - 136 = 100, which the ten
    // percent margin widens to -409 and 110.
    const int32_t share = blank * blank / total;
    // Adds ten percent in integer arithmetic and rounds toward zero, so 29 gives 31 and -29 gives
    // -31.
    auto scaled = [](int32_t x) { return int16_t(x * 110 / 100); };
    out->vshift_min = scaled(-v);
    out->vshift_max = scaled(v);
    out->pll_min = scaled(-blank);
    out->pll_max = scaled(blank);
    out->hshift_min = scaled(-(share + s + m.HorBackPorch + e));
    out->hshift_max = scaled(share + m.HorFrontPorch + m.HorSyncTime - s - e);
}

// Property 5: the device report.
int DeviceReport(vgrabber* g, zet_ioctl_property* record)
{
    // Detection comes first so that the report shows the present signal. p refers to g->params
    // itself and therefore sees the new values.
    vgrabber_detect_video_mode(g);
    const ioctl_vgaparams& p = g->params;
    zet_board* board = g->head.board;
    uint8_t* v = record->value;
    memset(v, 0, sizeof record->value);
    v[2] = 30;
    v[3] = 3;
    const uint16_t product = uint16_t(board->product_id), width = p.mode.HorAddrTime, height = p.mode.VerAddrTime;
    const uint32_t vfreq = p.vfreq, signal = p.signal_flags;
    memcpy(v + 4, &product, 2);
    memcpy(v + 6, &width, 2);
    memcpy(v + 8, &height, 2);
    memcpy(v + 10, &vfreq, 4);
    memcpy(v + 14, &signal, 4);
    // The stored length is limited to the size of the detail array, so a larger value cannot make
    // the copy read past it.
    const uint32_t detail = p.detail_len < sizeof p.detail ? p.detail_len : sizeof p.detail;
    memcpy(v + 18, p.detail, detail);
    uint32_t n = 18 + detail;
    if (board->capabilities & ZET_BOARD_CAP_0100) {
        // The report's length must fit in the single byte v[0]. The largest detail allowed here is
        // 233, giving 18 + 233 + 4 = 255.
        if (detail < 234) {
            const uint32_t status = board_status(board);
            // The status goes out most significant byte first, unlike the fields above, which are
            // copied in host order.
            for (int i = 3; i >= 0; i--) v[n++] = uint8_t(status >> (8 * i));
        }
        uint8_t id[8];
        // With the status already added, a detail of 225 gives 18 + 225 + 4 + 8 = 255, again the
        // most v[0] can hold. A failed read of the id is no error: the report just ends after the
        // status.
        if (detail < 226 && board_read_unique_id(board, id, 0) >= 0) {
            memcpy(v + n, id, 8);
            n += 8;
        }
    }
    v[0] = uint8_t(n);
    return 0;
}

// The extension hook's answer; -ZET_EINVAL means "not mine".
int Extension(vgrabber* g, zet_ioctl_property* record, bool set)
{
    int (*hook)(void*, vgrabber*, zet_ioctl_property*) = set ? g->property_set : g->property_get;
    return hook ? hook(g->property_context, g, record) : -ZET_EINVAL;
}

} // namespace

int vgrabber_get_property(grabber* head, zet_ioctl_property* record)
{
    vgrabber* g = vgrabber_of(head);
    const ioctl_vgaparams& p = g->params;
    const uint32_t caps = Caps(g);
    switch (record->id) {
    case ZetKey_DeviceReport:
        return DeviceReport(g, record);
    case ZetKey_HasNoiseFilter:
        PutWord(record, 0, ProtocolFlags(g) & 1);
        return 0;
    case ZetKey_AdjustmentsRange: {
        zet_adjustment_range range;
        AdjustmentRange(g, &range);
        memcpy(record->value, &range, sizeof range);
        return 0;
    }
    case ZetKey_EDID:
    case ZetKey_EDID256: {
        const uint32_t length = record->id == ZetKey_EDID ? 128 : 256;
        // Cleared first, so that a 128-byte read leaves zeros in the rest of the value and not the
        // client's old bytes.
        memset(record->value, 0, sizeof record->value);
        const int r = vgrabber_get_EDID(g, record->value, length);
        return r < 0 ? r : 0;
    }
    case ZetKey_VGAMode: {
        // The client puts the index in word 0 and finds the mode entry from byte 4 on; the index
        // stays in place. The sign is tested before the unsigned comparison. An index equal to
        // mode_count is refused, which tells a client listing the modes where to stop.
        const int32_t index = int32_t(Word(record, 0));
        if (index < 0 || uint32_t(index) >= g->mode_count) return -ZET_EINVAL;
        memcpy(record->value + 4, &g->modes[index], sizeof(vesa_videomode));
        return 0;
    }
    case ZetKey_CurrentVGAMode: {
        const vesa_videomode m = p.mode;
        memcpy(record->value, &m, sizeof m);
        return 0;
    }
    case ZetKey_MeasureInterval:
        PutWord(record, 0, g->measure_interval);
        return 0;
    case ZetKey_TuneInterval:
        PutWord(record, 0, g->adjust_base);
        return 0;
    case ZetKey_InputSignalType:
        // Reading this property can start a mode detection, but only when one is due. The flags
        // are read afterwards from g->params.
        if (vgrabber_mode_detection_needed(g)) vgrabber_detect_video_mode(g);
        PutWord(record, 0, g->params.signal_flags);
        return 0;
    case ZetKey_DigitalModeDetect: {
        if (!g->frontend || !g->frontend->type || !g->frontend->type->property_get) return -ZET_EINVAL;
        uint32_t value = 0;
        const int r = g->frontend->type->property_get(g->frontend, 1, &value);
        if (r < 0) return r;
        PutWord(record, 0, value);
        return 0;
    }
    case ZetKey_NoiseFilter:
        if (!(ProtocolFlags(g) & GRAB_PROTOCOL_FORMAT_PROBE)) return -ZET_EINVAL;
        PutWord(record, 0, p.noise_filter);
        return 0;
    case ZetKey_HSyncThreshold:
        if (!(caps & 0x1000)) return -ZET_EINVAL;
        // The threshold is a single byte; the other bytes of the value keep what the client sent.
        record->value[0] = p.hsync_threshold;
        return 0;
    case ZetKey_VSyncThreshold:
        if (!(caps & 0x2000)) return -ZET_EINVAL;
        record->value[0] = p.vsync_threshold;
        return 0;
    case ZetKey_VideoFormat: {
        const int r = vgrabber_get_video_format(g);
        // An unknown format is not an error of the command: the client gets -1, that is
        // 0xFFFFFFFF, and a return value of 0.
        PutWord(record, 0, uint32_t(r < 0 ? -1 : r));
        return 0;
    }
    case ZetKey_Timestamp:
        memcpy(record->value, &g->timestamp, sizeof g->timestamp);
        return 0;
    default: {
        const int r = Extension(g, record, false);
        // The extension hook is asked before the common grabber properties, so it can take over a
        // key handled there, but not one that has its own case above.
        return r != -ZET_EINVAL ? r : grabber_common_get_property(head, record);
    }
    }
}

int vgrabber_set_property(grabber* head, zet_ioctl_property* record)
{
    vgrabber* g = vgrabber_of(head);
    switch (record->id) {
    case kFrontEndResetKey:
        if (!g->frontend || !g->frontend->type || !g->frontend->type->reset) return -ZET_EINVAL;
        return g->frontend->type->reset(g->frontend, int32_t(Word(record, 0)));
    case ZetKey_EDID:
    case ZetKey_EDID256:
        return EdidProperty(g, record);
    case ZetKey_VGAMode: {
        vesa_videomode mode;
        // Uses the same layout as reading a mode entry: index in word 0, mode from byte 4. The
        // mode is copied to a local first, and the index is passed on unchecked by this function.
        memcpy(&mode, record->value + 4, sizeof mode);
        return vgrabber_set_vgamode(g, int32_t(Word(record, 0)), &mode);
    }
    case ZetKey_MeasureInterval:
        g->measure_interval = Word(record, 0);
        return 0;
    case ZetKey_TuneInterval: {
        const uint32_t value = Word(record, 0);
        // Setting the value already in force does nothing, so a client that repeats it does not
        // disturb a running adjustment schedule.
        if (value != g->adjust_base) {
            // The working period can differ from its base value. If it does, the pending
            // adjustment time and the last fitness belong to the old period and are dropped;
            // otherwise they stay. Both period and base then take the new value.
            if (g->adjust_period != g->adjust_base) {
                g->next_adjust = GP_NEVER;
                g->last_fitness = 0;
            }
            g->adjust_period = value;
            g->adjust_base = value;
        }
        return 0;
    }
    case ZetKey_DigitalModeDetect:
        return vgrabber_set_dvi_mode_selection(g, int32_t(Word(record, 0)));
    case ZetKey_NoiseFilter:
        return vgrabber_set_noise_filter(g, int32_t(Word(record, 0)));
    case ZetKey_HSyncThreshold:
        return vgrabber_set_hsync_threshold(g, record->value[0]);
    case ZetKey_VSyncThreshold:
        return vgrabber_set_vsync_threshold(g, record->value[0]);
    case ZetKey_VideoFormat:
        return vgrabber_set_video_format(g, int32_t(Word(record, 0)));
    case ZetKey_Timestamp:
        memcpy(&g->timestamp, record->value, sizeof g->timestamp);
        // The stamp bytes sent by the client are discarded. The stamp restarts with the four bytes
        // of counter_start and zeros after them, so this must follow the copy of the whole block.
        memset(g->timestamp.stamp, 0, sizeof g->timestamp.stamp);
        memcpy(g->timestamp.stamp, &g->timestamp.counter_start, 4);
        return 0;
    default: {
        const int r = Extension(g, record, true);
        return r != -ZET_EINVAL ? r : grabber_common_set_property(head, record);
    }
    }
}
