// The FPGA audio engine of the second-generation board, shared by the HDMI
// and SDI audio layers: the sample generator, sample width, mute and run
// control, and the pause/resume protocol around every change.
#include <cstring>

#include "common/driver/acodec_chips.h"
#include "common/driver/fpga.h"
#include "common/driver/zet_errno.h"
#include "common/driver/zet_os.h"
#include "common/shared/zetcom_dbgprint.h"

namespace {

// Drives the FPGA audio engine through byte registers: sample width, sample generator, mute, run
// and pause. A digital layer enters through acodec_fpga_set_format, which pauses the engine, sets
// width and mute, loads the generator, requests a reset, sets the run bit and resumes. The layer's
// running format and loaded generator entry are remembered, so repeated requests write less.
// Pausing nests by its return value: whoever gets 1 must resume, and anyone who gets 0 must leave
// the pause alone. Each pair in the tables here joins a width in bits to the field value that
// selects it.
constexpr acodec_fpga_api_pair kUnused[] = {{16, 0x40}, {32, 0x00}};
constexpr acodec_fpga_api_pair kV1a[] = {{16, 0x80}, {32, 0x00}};
constexpr acodec_fpga_api_pair kV1b[] = {{16, 0x20}, {32, 0x00}};
constexpr acodec_fpga_api_pair kV2[] = {{8, 0}, {16, 1}, {24, 2}, {32, 3}};

constexpr uint8_t kMute = 0x01;
constexpr uint8_t kRun = 0x02;
constexpr uint8_t kResetRequest = 0x04;
constexpr uint8_t kPaused = 0x40;

// Sets or clears bits of an FPGA register when they differ.
int ChangeBits(zet_board* board, uint8_t reg, uint8_t bits, bool on)
{
    const int old = fpga_readb(board, reg);
    if (old < 0) return old;
    const uint8_t value = uint8_t(on ? old | bits : old & ~bits);
    return value == old ? 0 : fpga_writeb(board, reg, value);
}

zet_board* Board(acodec_fpga_io* io) { return io->io.board; }

int FixedFormats(aformat** list)
{
    static constexpr aformat kFormats[] = {{2, 48000, 3}, {2, 48000, 11}};
    *list = static_cast<aformat*>(zetcom_malloc(sizeof kFormats));
    if (!*list) return -ZET_ENOMEM;
    memcpy(*list, kFormats, sizeof kFormats);
    return 2;
}

}  // namespace

// Each entry gives the pair table, its length, the register and the mask of the field. The first
// three share register 0xC0 and differ in the bit they use, so configure must preserve the bits
// outside the mask.
const acodec_fpga_api acodec_fpga_api_unused = {kUnused, 2, 0xC0, 0x40};
const acodec_fpga_api acodec_fpga_api_v1a = {kV1a, 2, 0xC0, 0x80};
const acodec_fpga_api acodec_fpga_api_v1b = {kV1b, 2, 0xC0, 0x20};
const acodec_fpga_api acodec_fpga_api_v2 = {kV2, 4, 0x1C, 0x07};

const acodec_fpga_sgen gen2_adv7611_sgen[7] = {
    {4096000, 1024, 39601},   {5644800, 7056, 196069},  {6144000, 1536, 39089},  {11289600, 14112, 189013},
    {12288000, 3072, 37553}, {22528000, 5632, 34993}, {24576000, 6144, 34481},
};
// Keyed by the plain rate, which is what acodec_fpga_set_format looks up when it gets no key
// function.
const acodec_fpga_sgen gen2_sdi_sgen[3] = {{32000, 3, 15621}, {44100, 440, 1249559}, {48000, 5, 15619}};

// ---------------------------------------------------------------------------
// Board level

int acodec_fpga_pause(zet_board* board)
{
    const int old = fpga_readb(board, ACODEC_FPGA_REG_PAUSE);
    if (old < 0) return old;
    // Already paused by someone else: 0 tells the caller not to resume, which would end the outer
    // pause too early.
    if (old & kPaused) return 0;
    const int r = fpga_writeb(board, ACODEC_FPGA_REG_PAUSE, uint8_t(old | kPaused));
    return r < 0 ? r : 1;
}

int acodec_fpga_resume(zet_board* board) { return ChangeBits(board, ACODEC_FPGA_REG_PAUSE, kPaused, false); }

int acodec_fpga_reset(zet_board* board)
{
    const int control = fpga_readb(board, ACODEC_FPGA_REG_CONTROL);
    // The request bit needs the old control value, so it is skipped when that read fails; the
    // reset register is written either way.
    if (control >= 0) fpga_writeb(board, ACODEC_FPGA_REG_CONTROL, uint8_t(control | kResetRequest));
    return fpga_writeb(board, ACODEC_FPGA_REG_RESET, 4);
}

int acodec_fpga_start(zet_board* board) { return ChangeBits(board, ACODEC_FPGA_REG_CONTROL, kRun, true); }

int acodec_fpga_stop(zet_board* board) { return ChangeBits(board, ACODEC_FPGA_REG_CONTROL, kRun, false); }

int acodec_fpga_set_mute(zet_board* board, int on)
{
    const int old = fpga_readb(board, ACODEC_FPGA_REG_CONTROL);
    if (old < 0) return old;
    // Both sides are reduced to bool, so any nonzero `on` counts as mute and an unchanged state
    // causes no pause.
    if (bool(old & kMute) == bool(on)) return 0;
    const int paused = acodec_fpga_pause(board);
    const int r = fpga_writeb(board, ACODEC_FPGA_REG_CONTROL, uint8_t(on ? old | kMute : old & ~kMute));
    if (paused == 1) acodec_fpga_resume(board);
    return r < 0 ? r : 0;
}

bool acodec_fpga_is_paused(zet_board* board)
{
    const int pause = fpga_readb(board, ACODEC_FPGA_REG_PAUSE);
    return pause >= 0 && (pause & kPaused);
}

bool acodec_fpga_is_active(zet_board* board)
{
    const int control = fpga_readb(board, ACODEC_FPGA_REG_CONTROL);
    return control >= 0 && (control & kRun) && !acodec_fpga_is_paused(board);
}

int acodec_fpga_prog_sgen(zet_board* board, const acodec_fpga_sgen* entry)
{
    if (!entry) return 0;
    // The second value is the sum, not the step itself. For {4096000, 1024, 39601} the values are
    // 1024 and 40625, and 40625 (0x9EB1) goes out low byte first as B1, 9E, 00, 00 to registers
    // 0x64 to 0x67.
    const uint32_t values[2] = {entry->start, entry->start + entry->step};
    for (int v = 0; v < 2; v++)
        for (int b = 0; b < 4; b++)
            if (const int r = fpga_writeb(board, uint32_t(ACODEC_FPGA_REG_SGEN + 4 * v + b),
                                          uint8_t(values[v] >> (8 * b)));
                r < 0)
                return r;
    return 0;
}

// Sends the divider and then the multiplier serially through one register, so the order of the
// writes matters. Both are sent minus one as eight bits, which covers 1 to 256.
int acodec_fpga_prog_dcm_clkgen(zet_board* board, uint8_t reg, uint32_t multiply, uint32_t divide)
{
    const int state = fpga_readb(board, reg);
    if (state < 0 || (state & 3) != 3) fpga_writeb(board, reg, 2);
    fpga_writeb(board, reg, 1);
    fpga_writeb(board, reg, 0);
    for (int bit = 0; bit < 8; bit++) fpga_writeb(board, reg, uint8_t(((divide - 1) >> bit) & 1));
    fpga_writeb(board, reg, 1);
    fpga_writeb(board, reg, 1);
    // Lowest bit first: a multiplier of 5 is sent as 4, giving the bits 0, 0, 1, 0, 0, 0, 0, 0.
    for (int bit = 0; bit < 8; bit++) fpga_writeb(board, reg, uint8_t(((multiply - 1) >> bit) & 1));
    fpga_writeb(board, reg, 0);
    const uint64_t deadline = os_get_time() + 100;
    for (;;) {
        const int locked = fpga_readb(board, reg);
        if (locked >= 0 && (locked & 3) == 3) return 1;
        // The deadline is tested after the lock bits, so they are read at least once even if the
        // writes above took long.
        if (os_get_time() >= deadline) break;
        os_sleep(1);
    }
    zetcom_log(3, "FPGA(audio): DCM_CLKGEN programming failed\n");
    return 0;
}

// ---------------------------------------------------------------------------
// Layer level

int acodec_fpga_io_init(acodec_fpga_io* io)
{
    const int caps = fpga_readb(Board(io), ACODEC_FPGA_REG_CAPS);
    // Without the valid bit, or when the read fails, caps keeps its earlier value, zero on a new
    // layer, and the path's own hooks are used.
    if (caps >= 0 && (caps & ACODEC_FPGA_CAP_VALID)) io->caps = uint8_t(caps);
    return 0;
}

int acodec_fpga_io_get_formats(acodec_io* base, aformat** list)
{
    auto* io = reinterpret_cast<acodec_fpga_io*>(base);
    if (!list) return -ZET_EFAULT;
    // A fixed 48 kHz engine overrides the path's hook, in step with the two rate functions below,
    // which then report 48000 without asking the path.
    if (io->caps & ACODEC_FPGA_CAP_48K) return FixedFormats(list);
    return io->get_formats ? io->get_formats(io, list) : -ZET_EINVAL;
}

uint32_t acodec_fpga_io_detect_data_rate(acodec_fpga_io* io)
{
    if (io->caps & ACODEC_FPGA_CAP_48K) return 48000;
    return io->detect_data_rate ? io->detect_data_rate(io) : 0;
}

uint32_t acodec_fpga_io_data_rate(acodec_fpga_io* io)
{
    if (io->caps & ACODEC_FPGA_CAP_48K) return 48000;
    return io->data_rate ? io->data_rate(io) : 0;
}

// Also works inside a caller's pause: acodec_fpga_pause then returns 0 and the resume is left to
// that caller.
int acodec_fpga_configure(acodec_fpga_io* io, uint32_t code, int mute)
{
    zet_board* board = Board(io);
    const int paused = acodec_fpga_pause(board);
    int r = 0;
    const acodec_fpga_api* api = io->config ? io->config->api : nullptr;
    const uint32_t bits = aformat_bits_per_sample(code);
    for (uint32_t i = 0; api && i < api->count; i++) {
        // A width with no pair leaves the register as it is and is not an error. With the v2
        // table, code 3 is 16 bits and writes 1 to the field, and code 11 is 32 bits and writes 3.
        if (api->pairs[i].bits != bits) continue;
        const int old = fpga_readb(board, api->reg);
        r = old < 0 ? old : fpga_writeb(board, api->reg, uint8_t((old & ~api->mask) | (api->pairs[i].value & api->mask)));
        break;
    }
    if (r >= 0) r = ChangeBits(board, ACODEC_FPGA_REG_CONTROL, kMute, mute != 0);
    if (paused == 1) acodec_fpga_resume(board);
    return r < 0 ? r : 0;
}

int acodec_fpga_set_format(acodec_fpga_io* io, const aformat* format, acodec_fpga_accept_fn accept,
                           acodec_fpga_key_fn key)
{
    zet_board* board = Board(io);
    // A null format or a rate of 0 stops the engine. Clearing `running` makes the next real format
    // go through the full set-up again.
    if (!format || format->rate == 0) {
        if (io->running.rate == 0) return 0;
        io->running = {};
        return ChangeBits(board, ACODEC_FPGA_REG_CONTROL, kRun, false);
    }
    // A refused format still runs, but muted; a path without an accept function is muted too.
    const int mute = accept && accept(io, format) ? 0 : 1;
    // For the format already running, just the mute is brought up to date, since the accept result
    // can change with the source.
    if (aformat_equal(format, &io->running)) return ChangeBits(board, ACODEC_FPGA_REG_CONTROL, kMute, mute != 0);

    // A new format, also while another one runs: the width, mute and the
    // generator follow it, so the samples match what the reader was told.
    const int paused = acodec_fpga_pause(board);
    int r = acodec_fpga_configure(io, format->format, mute);
    if (r >= 0) {
        const uint32_t wanted = key ? key(format) : format->rate;
        const acodec_fpga_sgen* entry = nullptr;
        for (uint32_t i = 0; io->config && i < io->config->sgen_count; i++)
            if (io->config->sgen[i].key == wanted) entry = &io->config->sgen[i];
        // Compares table entries, so going from 16 to 32 bits at the same rate keeps the loaded
        // generator. When no key matches, `entry` is null and the generator registers are not
        // written.
        if (entry != io->loaded) {
            io->loaded = entry;
            r = acodec_fpga_prog_sgen(board, entry);
        }
    }
    if (r >= 0) {
        acodec_fpga_reset(board);
        r = ChangeBits(board, ACODEC_FPGA_REG_CONTROL, kRun, true);
        // Recorded only after the run bit is set, because the shortcut above relies on `running`
        // describing a started engine.
        if (r >= 0) io->running = *format;
    }
    if (paused == 1) acodec_fpga_resume(board);
    return r < 0 ? r : 0;
}

int acodec_fpga_io_set_channel_mute(acodec_fpga_io* io, int32_t channel, uint32_t on)
{
    if (channel < 0 || channel > 1) return -ZET_EINVAL;
    // One bit per channel: muting channel 1 from mask 0 gives 2, and muting it again changes
    // nothing and returns 0.
    const uint32_t mask = on ? io->mute_mask | (1u << channel) : io->mute_mask & ~(1u << channel);
    if (mask == io->mute_mask) return 0;
    io->mute_mask = mask;
    return 1;  // changed: the caller sets the path's mute from the mask
}

void acodec_fpga_io_mode(uint32_t rate, aformat_detect* out)
{
    // Only the rate is measured; two channels and code 3 are fixed values. Bit 0 of the 9 reports
    // a detected format, and a rate of 0 clears the whole record.
    if (rate)
        *out = {2, rate, 3, 9};
    else
        *out = {};
}
