// Audio embedded in the SDI signal, taken by the second-generation FPGA: its
// rate from the FPGA's status registers and its samples through the FPGA
// audio engine.
#include <cstring>

#include "common/driver/acodec_chips.h"
#include "common/driver/fpga.h"
#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_dbgprint.h"

namespace {

constexpr int32_t kSdi[] = {ACODEC_INPUT_SDI};

constexpr uint8_t kRegSignal = 0x14;   // low nibble 15: no SDI signal
constexpr uint8_t kRegPresent = 0x19;  // nonzero: audio present
constexpr uint8_t kRegRate = 0x1B;     // 0 48 kHz, 1 44.1 kHz, 2 32 kHz

// Works only while io is the first member of acodec_fpga_io.
acodec_fpga_io* Fpga(acodec_io* io) { return reinterpret_cast<acodec_fpga_io*>(io); }

// Hands the caller a heap copy of the nine formats, three rates by three sample codes, and returns
// 9. The caller owns the list. Codes 3, 7 and 11 are 16, 24 and 32 bits by
// aformat_bits_per_sample.
int SdiFormats(acodec_fpga_io*, aformat** list)
{
    static constexpr aformat kFormats[] = {{2, 32000, 3}, {2, 32000, 7}, {2, 32000, 11},
                                           {2, 44100, 3}, {2, 44100, 7}, {2, 44100, 11},
                                           {2, 48000, 3}, {2, 48000, 7}, {2, 48000, 11}};
    *list = static_cast<aformat*>(zetcom_malloc(sizeof kFormats));
    if (!*list) return -ZET_ENOMEM;
    memcpy(*list, kFormats, sizeof kFormats);
    return int(sizeof kFormats / sizeof kFormats[0]);
}

// Frees the object alone; the config it points to is borrowed.
void FreeSdi(acodec_io* io) { zetcom_free(io); }

// Filled by position, so the entries must follow the field order of acodec_io_type. A null entry
// is an operation this layer does not offer.
const acodec_io_type kSdiType = {
    "SDIFPGA(audio)",          SDIFPGA_acodec_io_init, nullptr, acodec_fpga_io_get_formats,
    SDIFPGA_acodec_io_set_format, nullptr,             nullptr, SDIFPGA_acodec_io_set_mute,
    SDIFPGA_acodec_io_detect_mode,
};

}  // namespace

// The count must match the length of kSdi.
const acodec_inputs ainputs_sdifpga = {1, kSdi};
const acodec_desc acodec_sdifpga = {"SDI2FPGA(audio)", 0, 0, 0, 1, acodec_get_formats_from_io};

acodec_io* acodec_io_create_SDIFPGA(zet_board* board, const acodec_fpga_config* config)
{
    auto* io = static_cast<acodec_fpga_io*>(zetcom_malloc(sizeof(acodec_fpga_io)));
    if (!io) return nullptr;
    memset(io, 0, sizeof *io);
    io->io.type = &kSdiType;
    io->io.board = board;
    io->io.address = 0x60;
    io->io.free = FreeSdi;
    // Only the pointer is kept, so the config has to outlive this object.
    io->config = config;
    io->get_formats = SdiFormats;
    io->data_rate = SDIFPGA_acodec_io_data_rate;
    return &io->io;
}

int SDIFPGA_acodec_io_init(acodec_io* io)
{
    // Register 0x00 is cleared before the common FPGA start-up; if that write fails, the start-up
    // is not attempted.
    if (const int r = fpga_writeb(io->board, 0x00, 0); r < 0) return r;
    return acodec_fpga_io_init(Fpga(io));
}

// Returns the rate in Hz, or 0 when there is no signal, no audio, a failed read or an unknown
// code.
uint32_t SDIFPGA_acodec_io_data_rate(acodec_fpga_io* io)
{
    zet_board* board = io->io.board;
    const int signal = fpga_readb(board, kRegSignal);
    const int present = fpga_readb(board, kRegPresent);
    // present <= 0 covers both a failed read and absent audio. Only the low nibble of the signal
    // register counts: 0x2F means no signal just as 0x0F does.
    if (signal < 0 || present <= 0 || (signal & 0x0F) == 0x0F) return 0;
    const int code = fpga_readb(board, kRegRate);
    switch (code) {
    case 0: return 48000;
    case 1: return 44100;
    case 2: return 32000;
    // A failed read of the rate register is negative and lands here too, so it is logged as a
    // large hexadecimal number.
    default:
        zetcom_log(3, "SDIFPGA(audio): unexpected rate code 0x%x\n", unsigned(code));
        return 0;
    }
}

// The format must have exactly the rate the signal carries now: with 48,000 Hz arriving, 44,100 Hz
// is refused. A rate of 0, meaning no audio, refuses every format.
bool SDIFPGA_acodec_format_ok(acodec_fpga_io* io, const aformat* format)
{
    const uint32_t rate = acodec_fpga_io_data_rate(io);
    const uint32_t code = format->format;
    return rate != 0 && rate == format->rate && format->channels == 2 &&
           (code == 1 || code == 3 || code == 7 || code == 11);
}

int SDIFPGA_acodec_io_set_format(acodec_io* io, const aformat* format)
{
    return acodec_fpga_set_format(Fpga(io), format, SDIFPGA_acodec_format_ok, nullptr);
}

int SDIFPGA_acodec_io_set_mute(acodec_io* io, int32_t channel, uint32_t mute)
{
    acodec_fpga_io* f = Fpga(io);
    const int changed = acodec_fpga_io_set_channel_mute(f, channel, mute);
    // Errors and an unchanged mask both leave here without touching the engine.
    if (changed <= 0) return changed;
    // The engine has one mute for the whole stream, so a single muted channel silences all of it,
    // and sound returns only when the mask is empty.
    return acodec_fpga_set_mute(io->board, f->mute_mask != 0);
}

int SDIFPGA_acodec_io_detect_mode(acodec_io* io, int32_t, aformat_detect* out)
{
    if (!out) return -ZET_EFAULT;
    // A rate of 0 is passed on as well, so missing audio is reported through the mode and not as
    // an error.
    acodec_fpga_io_mode(acodec_fpga_io_data_rate(Fpga(io)), out);
    return 0;
}
