// A board family for the basic board model: its grab I/O type (FPGA register
// port, two-wire bus, EEPROM raw and through the user window), board type
// (bring-up, interrupts, register window), an analog front-end that matches
// the model's measured counts against the standard modes, an audio codec
// over the model's register file, and descriptors for the four products.
#include "mac/driver/tests/testboard.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/driver/acodec.h"
#include "common/driver/adc.h"
#include "common/driver/agrabber.h"
#include "common/driver/fast_protocol.h"
#include "common/driver/fpga.h"
#include "common/driver/grab_io.h"
#include "common/driver/i2c.h"
#include "common/driver/vesa.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"
#include "platform/kern/kern.h"

namespace {

// BAR0 of the model.
constexpr uint32_t kVersion = 0x000, kIrqStatus = 0x008, kIrqClear = 0x00C, kIrqEnable = 0x010;
constexpr uint32_t kPortAddress = 0x104, kPortData = 0x108, kI2cCommand = 0x200, kI2cStatus = 0x204;
constexpr uint8_t kEeprom = 0x56, kCodec = 0x18;
constexpr uint32_t kEepromSize = 256;

struct Ext {
    os_pci_bar* bar0;
    std::atomic<uint32_t> filters{0};
    std::atomic<uint32_t> handled{0};
    std::atomic<uint32_t> deferred{0};
    std::atomic<uint32_t> formatsLocked{0};
    std::atomic<uint32_t> formatsUnlocked{0};
};

Ext* ExtOf(zet_board* board) { return board ? static_cast<Ext*>(board->ext) : nullptr; }
os_pci_bar* Bar(grab_io* io) { return ExtOf(io->board) ? ExtOf(io->board)->bar0 : nullptr; }

// ---------------------------------------------------------------------------
// Grab I/O

int FpgaReadb(grab_io* io, uint32_t reg)
{
    os_pci_bar* bar = Bar(io);
    if (!bar) return -ZET_ENODEV;
    os_pci_writel(bar, kPortAddress, reg & 0xFF);
    return int(os_pci_readl(bar, kPortData) & 0xFF);
}

int FpgaWriteb(grab_io* io, uint32_t reg, uint8_t value)
{
    os_pci_bar* bar = Bar(io);
    if (!bar) return -ZET_ENODEV;
    os_pci_writel(bar, kPortData, value);
    os_pci_writel(bar, kPortAddress, 0x80000000u | (reg & 0xFF));
    return 0;
}

int FpgaRead(grab_io* io, uint32_t reg, void* buffer, uint32_t length)
{
    for (uint32_t i = 0; i < length; i++) {
        const int v = FpgaReadb(io, reg + i);
        if (v < 0) return v;
        static_cast<uint8_t*>(buffer)[i] = uint8_t(v);
    }
    return 0;
}

int FpgaWrite(grab_io* io, uint32_t reg, const void* buffer, uint32_t length)
{
    for (uint32_t i = 0; i < length; i++) {
        const int r = FpgaWriteb(io, reg + i, static_cast<const uint8_t*>(buffer)[i]);
        if (r < 0) return r;
    }
    return 0;
}

int I2cAccess(grab_io* io, uint32_t address, uint32_t reg, void* buffer, uint32_t length, int read)
{
    os_pci_bar* bar = Bar(io);
    if (!bar) return -ZET_ENODEV;
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < length; i++) {
        const uint32_t command = 0x80000000u | (read ? 0x40000000u : 0) | ((address & 0x7F) << 16) |
                                 (((reg + i) & 0xFF) << 8) | (read ? 0 : bytes[i]);
        os_pci_writel(bar, kI2cCommand, command);
        const uint32_t status = os_pci_readl(bar, kI2cStatus);
        if (status & 2) return -ZET_EAGAIN;  // no acknowledge
        if (read) bytes[i] = uint8_t(status >> 8);
    }
    return int(length);
}

int EepromAccess(grab_io* io, int16_t offset, int mode, void* buffer, uint32_t length, int read)
{
    const int64_t base = mode == 1 ? 0 : TESTBOARD_USER_WINDOW;
    const int64_t start = base + offset;
    if (offset < 0 || start + int64_t(length) > int64_t(kEepromSize)) return -ZET_EINVAL;
    const int r = I2cAccess(io, kEeprom, uint32_t(start), buffer, length, read);
    return r < 0 ? r : 0;
}

void IoDelete(grab_io* io) { grab_io_default_delete(io); }

// The basic board has no capture engine: no image is ever ready.
int NoImageLines(grabber*, const ioctl_vgaparams*, uint32_t, grab_lines_fn, void*, lines_buf*) { return -ZET_EAGAIN; }
int NoImageKernel(grabber*, const ioctl_vgaparams*, uint32_t, void*, uint32_t) { return -ZET_EAGAIN; }
int NoImageUser(grabber*, const ioctl_vgaparams*, uint32_t, uint64_t, uint32_t) { return -ZET_EAGAIN; }

// Audio DMA on and off: FPGA register 0x50 + source (the pages stay empty).
int AudioReset(grabber* g, int on)
{
    const uint32_t source = agrabber_of(g)->source_index;
    return fpga_writeb(g->board, 0x50 + source, on ? 1 : 0);
}

const grab_io_type kIoType = [] {
    grab_io_type t{};
    t.name = "BasicIO";
    t.version = 2;
    t.flags = GRAB_IO_NO_CLOCK_PROBE;
    t.delete_io = IoDelete;
    t.i2c_access = I2cAccess;
    t.eeprom_access = EepromAccess;
    t.fpga_readb = FpgaReadb;
    t.fpga_read = FpgaRead;
    t.fpga_writeb = FpgaWriteb;
    t.fpga_write = FpgaWrite;
    t.read_image_lines = NoImageLines;
    t.read_image_kernel = NoImageKernel;
    t.read_image_user = NoImageUser;
    t.audio_reset = AudioReset;
    return t;
}();

grab_io* IoCreate(zet_board* board) { return grab_io_default_create(board, &kIoType); }

// ---------------------------------------------------------------------------
// Board type

int InitHw(zet_board* board)
{
    os_pci_bar* bar = ExtOf(board)->bar0;
    if (os_pci_readl(bar, kVersion) == 0xFFFFFFFFu) return -ZET_EFPGA;
    uint8_t serial[4] = {};
    const int r = grab_io_eeprom_access(board->io, 8, 1, serial, 4, 1);
    if (r < 0) return r;
    const uint32_t n = serial[0] | serial[1] << 8 | serial[2] << 16 | uint32_t(serial[3]) << 24;
    snprintf(board->serial, sizeof board->serial, TESTBOARD_SERIAL_FORMAT, n % 1000000);
    board_preinit_grabber_hw(board);
    const int hw = board_init_grabber_hw(board);
    if (hw < 0) return hw;
    os_pci_writel(bar, kIrqEnable, 1);
    return 0;
}

void DeinitHw(zet_board* board)
{
    if (Ext* e = ExtOf(board)) os_pci_writel(e->bar0, kIrqEnable, 0);
}

os_pci_bar* ExtBar(zet_board* board, int index) { return index == 0 && ExtOf(board) ? ExtOf(board)->bar0 : nullptr; }

int IrqFilter(zet_board* board)
{
    Ext* e = ExtOf(board);
    if (!e || !(os_pci_readl(e->bar0, kIrqStatus) & 0x80000000u)) return 0;
    e->filters++;
    return 1;
}

void IrqHandler(zet_board* board)
{
    Ext* e = ExtOf(board);
    const uint32_t pending = os_pci_readl(e->bar0, kIrqStatus) & 0xFF;
    os_pci_writel(e->bar0, kIrqClear, pending);
    e->handled++;
    os_pci_queue_dpc(board);
}

void DpcHandler(zet_board* board) { ExtOf(board)->deferred++; }

void FreeExt(void* extension)
{
    auto* e = static_cast<Ext*>(extension);
    if (!e) return;
    os_pci_bar_unmap(e->bar0);
    e->~Ext();
    zetcom_free(e);
}

const board_type kBoardType = {"basic", InitHw, DeinitHw, ExtBar, IrqFilter, IrqHandler, DpcHandler,
                               nullptr, FreeExt, nullptr, nullptr};

void* BoardInit(zet_board* board, const pci_board_desc*)
{
    void* memory = zetcom_malloc(sizeof(Ext));
    if (!memory) return nullptr;
    auto* e = new (memory) Ext;
    e->bar0 = os_pci_bar_map(board, 0, 0);
    if (!e->bar0) {
        FreeExt(e);
        return nullptr;
    }
    return e;
}

// ---------------------------------------------------------------------------
// Analog front-end: the model's counts of one input (FPGA registers 0x10 +
// 8 x input) matched against the standard modes; the set-up goes to FPGA
// registers 0x30 on.

int Measure(adc* a, ioctl_vgaparams* params)
{
    const uint32_t input = a->io->address;
    uint8_t c[8];
    const int r = fpga_read(a->io->board, 0x10 + 8 * input, c, sizeof c);
    if (r < 0) return r;
    const uint32_t lines = c[0] | c[1] << 8, tenths = c[2] | c[3] << 8;
    if (!lines) return -ZET_ENOSIGNAL;
    const int m = VESA_find_and_compute_VGA_parameters(a->grabber, params, lines, tenths, (c[4] & 4) ? 2 : 1,
                                                       c[4] & 1, c[4] & 2, c[5]);
    if (m < 0) return m;
    params->vfreq = params->mode.VerFrequency;
    params->signal_flags = 0x01;
    return m;
}

int IoInit(adc_io*, ioctl_vgaparams*) { return 0; }

int IoSetParameters(adc_io* io, const ioctl_vgaparams* params, const void*, uint32_t)
{
    const uint8_t setup[9] = {uint8_t(params->htotal), uint8_t(params->htotal >> 8), params->phase,
                              params->gain_r, params->gain_g, params->gain_b,
                              params->offset_r, params->offset_g, params->offset_b};
    return fpga_write(io->board, 0x30 + 16 * io->address, setup, sizeof setup);
}

const adc_io_type kAdcIoType = {"BasicADC", nullptr, IoInit, nullptr, IoSetParameters, nullptr, nullptr, {}};

const adc_type kAdcType = [] {
    adc_type t{};
    t.name = "BasicADC";
    t.flags = ADC_ANALOG_VGA;
    t.max_pixel_clock = 170000000;
    t.measure_mode = Measure;
    t.ranges[ADC_RANGE_OFFSET_HI] = 63;
    t.ranges[ADC_RANGE_GAIN_HI] = 255;
    return t;
}();

adc* AdcCreate(vgrabber* g, const uint32_t* params)
{
    adc_io* io = adc_io_default_create(g->head.board, &kAdcIoType, nullptr, params[0]);
    if (!io) return nullptr;
    adc* a = adc_default_create(g, &kAdcType, io);
    if (a) a->calib_offset = 24;  // in the EEPROM's user window
    return a;
}

grab_protocol* ProtocolCreate(vgrabber* g) { return grab_protocol_fast(&g->head, nullptr); }

void VideoFree(grabber* g) { zetcom_free(g); }

vgrabber* VideoAlloc(const pci_vgrabber_entry*)
{
    auto* g = static_cast<vgrabber*>(zetcom_malloc(sizeof(vgrabber)));
    if (!g) return nullptr;
    memset(static_cast<void*>(g), 0, sizeof *g);
    g->head.free = VideoFree;
    return g;
}

int SelectInput(vgrabber* g)
{
    return fpga_writeb(g->head.board, 0xC3, uint8_t(g->frontend ? g->frontend->io->address : 0));
}

// ---------------------------------------------------------------------------
// Audio codec over the register file at 0x18: 0 format code, 1 rate / 1000,
// 2 channels, 3 input, 4 + channel volume / 100 + 128, 6 + channel mute.

constexpr aformat kFormats[] = {{2, 48000, 3}, {2, 44100, 3}, {1, 48000, 3}};
constexpr int32_t kInputs[] = {ACODEC_INPUT_LINE, ACODEC_INPUT_BALANCED};

int CodecWrite(acodec_io* io, uint8_t reg, uint8_t value)
{
    const int r = i2c_write(io->board, uint8_t(io->address), reg, &value, 1);
    return r < 0 ? r : 0;
}

int CodecGetFormats(acodec_io*, aformat** list)
{
    *list = static_cast<aformat*>(zetcom_malloc(sizeof kFormats));
    if (!*list) return -ZET_ENOMEM;
    memcpy(*list, kFormats, sizeof kFormats);
    return int(sizeof kFormats / sizeof kFormats[0]);
}

// Counts a format given to the codec by whether the calling thread holds
// its audio grabber's lock.
void CountFormat(acodec_io* io)
{
    zet_board* board = io->board;
    Ext* e = ExtOf(board);
    if (!e) return;
    for (int32_t k = 0; board->audio && k < board->audio_count; k++) {
        grabber* g = board->audio[k];
        const agrabber* a = g ? agrabber_of(g) : nullptr;
        if (a && a->codec && a->codec->io == io) {
            (KernRecursiveLock_HaveLock(g->lock) ? e->formatsLocked : e->formatsUnlocked)++;
            return;
        }
    }
}

int CodecSetFormat(acodec_io* io, const aformat* format)
{
    if (format) CountFormat(io);
    int r = CodecWrite(io, 0, format ? uint8_t(format->format) : 0);
    if (r >= 0 && format) r = CodecWrite(io, 1, uint8_t(format->rate / 1000));
    if (r >= 0 && format) r = CodecWrite(io, 2, uint8_t(format->channels));
    return r;
}

int CodecSetInput(acodec_io* io, int32_t input) { return input < 0 || input > 1 ? -ZET_EINVAL : CodecWrite(io, 3, uint8_t(input)); }
int CodecSetVolume(acodec_io* io, int32_t channel, int32_t volume)
{
    return CodecWrite(io, uint8_t(4 + (channel & 1)), uint8_t(volume / 100 + 128));
}
int CodecSetMute(acodec_io* io, int32_t channel, uint32_t mute) { return CodecWrite(io, uint8_t(6 + (channel & 1)), mute ? 1 : 0); }

const acodec_io_type kCodecIoType = {"BasicCodec",   nullptr,        nullptr,      CodecGetFormats, CodecSetFormat,
                                     CodecSetInput, CodecSetVolume, CodecSetMute, nullptr};
const acodec_desc kCodecDesc = {"BasicCodec", 0, -12000, 0, 500, acodec_get_formats_from_io};

acodec* CodecCreate(agrabber* a)
{
    static const acodec_inputs inputs = {2, kInputs};
    return acodec_default_create2(&a->head, &kCodecDesc, &inputs, &kCodecIoType, kCodec);
}

// ---------------------------------------------------------------------------
// Descriptors

constexpr pci_vgrabber_entry Video(const char* name, const char* suffix, uint32_t input, bool edid)
{
    return {name, suffix, {input, 0, 0, 2048, 2048}, {uint8_t(edid ? 0x54 : 0), uint8_t(edid ? 0x53 : 0)},
            100, VideoAlloc, ProtocolCreate, AdcCreate, SelectInput, {0, 0}};
}

const pci_vgrabber_entry kVga0 = Video("", "VGA", 0, true);
const pci_vgrabber_entry kSvideo = Video("video", "S-Video/Composite", 1, false);
const pci_vgrabber_entry kVgaDvi = Video("vga", "VGA/DVI", 0, true);
const pci_vgrabber_entry kSdi = Video("sdi", "SD/HD/3G SDI", 2, false);
const pci_agrabber_entry kAnalog = {"analog", "Analog Audio", 0, agrabber_pci_alloc, CodecCreate};
const pci_agrabber_entry kHdmiAudio = {"hdmi-audio", "HDMI Audio", 1, agrabber_pci_alloc, CodecCreate};
const pci_agrabber_entry kSdiAudio = {"sdi-audio", "SDI Audio", 2, agrabber_pci_alloc, CodecCreate};

const pci_vgrabber_entry* const kOneVga[] = {&kVga0};
const pci_vgrabber_entry* const kTwoInputs[] = {&kSvideo, &kVgaDvi};
const pci_vgrabber_entry* const kVgaDviOnly[] = {&kVgaDvi};
const pci_vgrabber_entry* const kThreeInputs[] = {&kSvideo, &kVgaDvi, &kSdi};
const pci_agrabber_entry* const kAnalogOnly[] = {&kAnalog};
const pci_agrabber_entry* const kThreeAudio[] = {&kAnalog, &kHdmiAudio, &kSdiAudio};

constexpr pci_board_desc Desc(const pci_vgrabber_entry* const* video, int32_t videoCount,
                              const pci_agrabber_entry* const* audio, int32_t audioCount)
{
    return {"basic", video, videoCount, audio, audioCount, nullptr, IoCreate, BoardInit, &kBoardType, nullptr};
}

const pci_board_desc kQuensaLike = Desc(kOneVga, 1, nullptr, 0);
const pci_board_desc kTormelLike = Desc(kTwoInputs, 2, kAnalogOnly, 1);
const pci_board_desc kTormelStdLike = Desc(kVgaDviOnly, 1, kAnalogOnly, 1);
const pci_board_desc kGen2Like = Desc(kThreeInputs, 3, kThreeAudio, 3);

const pci_board_product kProducts[] = {
    {0x3A00, &kQuensaLike}, {0x3B00, &kTormelLike}, {0x3B10, &kTormelStdLike}, {0x3D00, &kGen2Like}};

} // namespace

const pci_board_product* TestBoard_Products(size_t* count)
{
    if (count) *count = sizeof kProducts / sizeof kProducts[0];
    return kProducts;
}

TestBoardCounters TestBoard_Counters(zet_board* board)
{
    Ext* e = ExtOf(board);
    if (!e) return {};
    return {e->filters.load(), e->handled.load(), e->deferred.load(), e->formatsLocked.load(),
            e->formatsUnlocked.load()};
}
