// HDMI audio taken from the ADV7611 receiver: the audio set-up of the chip,
// the sample rate from the channel-status bits with re-detection on the
// chip's change flags, and the samples through the FPGA audio engine.
#include <cstring>

#include "common/driver/acodec_chips.h"
#include "common/driver/adv7611.h"
#include "common/driver/zet_errno.h"

namespace {

// Connects the ADV7611's HDMI audio to the shared FPGA audio engine. The layer is an
// acodec_fpga_io whose type table and hooks point here; the engine calls back for formats and
// rates, and these functions hand the chip's answers to it. The detected rate is cached in
// last_rate and refreshed when the chip's status flags report a change. Setting a format compares
// the request with that rate, and a mismatch mutes the engine instead of failing the call.
constexpr int32_t kHdmi[] = {ACODEC_INPUT_HDMI};

constexpr ADV7611_field TRI_AUDIO = {{ADV7611_MAP_IO, ADV7611_RW, 0x15, 0}, 0x10, 0};
constexpr ADV7611_field INTRQ_OP_SEL = {{ADV7611_MAP_IO, ADV7611_RW, 0x40, 0}, 0x03, 0};
constexpr ADV7611_field CS_DATA_VALID_MB1 = {{ADV7611_MAP_IO, ADV7611_RW, 0x69, 0}, 0x80, 0};
constexpr ADV7611_field NEW_SAMP_RT_MB1 = {{ADV7611_MAP_IO, ADV7611_RW, 0x87, 0}, 0x08, 0};
constexpr ADV7611_field CS_DATA_VALID_RAW = {{ADV7611_MAP_IO, ADV7611_RO, 0x65, 0}, 0x80, 0};
constexpr ADV7611_field CS_DATA_VALID_ST = {{ADV7611_MAP_IO, ADV7611_RO, 0x66, 0}, 0x80, 0};
constexpr ADV7611_field CS_DATA_VALID_CLR = {{ADV7611_MAP_IO, ADV7611_WO, 0x67, 0}, 0x80, 0};
constexpr ADV7611_field NEW_SAMP_RT_ST = {{ADV7611_MAP_IO, ADV7611_RO, 0x84, 0}, 0x08, 0};
constexpr ADV7611_field NEW_SAMP_RT_CLR = {{ADV7611_MAP_IO, ADV7611_WO, 0x85, 0}, 0x08, 0};
constexpr ADV7611_field MUTE_AUDIO = {{ADV7611_MAP_HDMI, ADV7611_RW, 0x1A, 0}, 0x10, 0};
constexpr ADV7611_field AUDIO_MUTE_SPEED = {{ADV7611_MAP_HDMI, ADV7611_RW, 0x0F, 0}, 0x1F, 0};
constexpr ADV7611_field AUDIO_DELAY_LINE_BYPASS = {{ADV7611_MAP_HDMI, ADV7611_RW, 0x0F, 0}, 0x40, 0};
constexpr ADV7611_field MAN_AUDIO_DL_BYPASS = {{ADV7611_MAP_HDMI, ADV7611_RW, 0x0F, 0}, 0x80, 0};
constexpr ADV7611_field AUDIO_SAMPLE_PCKT_DET = {{ADV7611_MAP_HDMI, ADV7611_RO, 0x18, 0}, 0x01, 0};
constexpr ADV7611_field AUDIO_PCKT_DET = {{ADV7611_MAP_HDMI, ADV7611_RO, 0x18, 0}, 0x0F, 0};
constexpr ADV7611_field AUDIO_CS_FORMAT = {{ADV7611_MAP_HDMI, ADV7611_RO, 0x36, 0}, 0x02, 0};
constexpr ADV7611_field AUDIO_CS_DATA_FREQ = {{ADV7611_MAP_HDMI, ADV7611_RO, 0x39, 0}, 0x0F, 0};

// Valid only because `io` is the first member of acodec_fpga_io, so both pointers have the same
// address. Each layer passed to these functions must therefore come from acodec_io_create_ADV7611.
acodec_fpga_io* Fpga(acodec_io* io) { return reinterpret_cast<acodec_fpga_io*>(io); }
ADV7611_chip* Chip(acodec_fpga_io* io) { return static_cast<ADV7611_chip*>(io->chip); }

// Hands the caller a fresh copy to free with zetcom_free. Codes 3 and 11 mean 16 and 32 bits per
// sample, so each of the three rates appears twice. Higher rates can be detected but are not
// listed.
int HdmiFormats(acodec_fpga_io*, aformat** list)
{
    static constexpr aformat kFormats[] = {{2, 32000, 3}, {2, 32000, 11}, {2, 44100, 3},
                                           {2, 44100, 11}, {2, 48000, 3}, {2, 48000, 11}};
    *list = static_cast<aformat*>(zetcom_malloc(sizeof kFormats));
    if (!*list) return -ZET_ENOMEM;
    memcpy(*list, kFormats, sizeof kFormats);
    return int(sizeof kFormats / sizeof kFormats[0]);
}

// Matches the keys of gen2_adv7611_sgen: 48000 Hz gives 48000 * 128 = 6144000, its third entry.
uint32_t GeneratorKey(const aformat* format) { return format->rate * 128; }

void FreeAdv(acodec_io* io) { zetcom_free(io); }

// Filled by position, so the order must follow acodec_io_type. The two nulls are set_input and
// set_volume; without set_input, acodec_io_set_input accepts input 0 alone.
const acodec_io_type kAdvType = {
    "ADV7611(audio)",          ADV7611_acodec_io_init, ADV7611_acodec_io_get_jack_state, acodec_fpga_io_get_formats,
    ADV7611_acodec_io_set_format, nullptr,              nullptr,                          ADV7611_acodec_io_set_mute,
    ADV7611_acodec_io_detect_mode,
};

}  // namespace

const acodec_inputs ainputs_adv7611 = {1, kHdmi};
const acodec_desc acodec_adv7611 = {"ADV7611(audio)", 0, 0, 0, 1, acodec_get_formats_from_io};

// The chip and config are borrowed and must outlive the layer, since FreeAdv releases just the
// layer's own memory.
acodec_io* acodec_io_create_ADV7611(ADV7611_chip* chip, uint32_t address, const acodec_fpga_config* config)
{
    if (!chip) return nullptr;
    auto* io = static_cast<acodec_fpga_io*>(zetcom_malloc(sizeof(acodec_fpga_io)));
    if (!io) return nullptr;
    memset(io, 0, sizeof *io);
    io->io.type = &kAdvType;
    io->io.board = chip->board;
    io->io.address = address;
    io->io.free = FreeAdv;
    io->config = config;
    io->chip = chip;
    io->get_formats = HdmiFormats;
    io->detect_data_rate = ADV7611_acodec_io_detect_data_rate;
    io->data_rate = ADV7611_acodec_io_data_rate;
    return &io->io;
}

// Code 0 is a real rate, 44100 Hz; a code without an entry gives 0, which the callers treat as no
// usable rate.
uint32_t ADV7611_iec60958_rate(uint32_t code)
{
    switch (code) {
    case 0: return 44100;
    case 2: return 48000;
    case 3: return 32000;
    case 8: return 88200;
    case 10: return 96000;
    case 12: return 176400;
    case 14: return 192000;
    default: return 0;
    }
}

int ADV7611_acodec_io_init(acodec_io* io)
{
    acodec_fpga_io* f = Fpga(io);
    ADV7611_chip* chip = Chip(f);
    ADV7611_init_hw(chip);
    ADV7611_clear_bit(chip, TRI_AUDIO);
    ADV7611_write_bits(chip, INTRQ_OP_SEL, 2);
    ADV7611_set_bit(chip, CS_DATA_VALID_MB1);
    ADV7611_set_bit(chip, NEW_SAMP_RT_MB1);
    ADV7611_set_bit(chip, MAN_AUDIO_DL_BYPASS);
    ADV7611_set_bit(chip, AUDIO_DELAY_LINE_BYPASS);
    ADV7611_write_bits(chip, AUDIO_MUTE_SPEED, 1);
    // On a new layer caps is still zero here, so the rate comes from the chip even if the FPGA
    // turns out to be fixed at 48 kHz; the next call reads caps.
    f->last_rate = acodec_fpga_io_detect_data_rate(f);
    return acodec_fpga_io_init(f);
}

uint32_t ADV7611_acodec_io_detect_data_rate(acodec_fpga_io* io)
{
    ADV7611_chip* chip = Chip(io);
    // The change flags are cleared before the status is read. A change that arrives during the
    // reads raises them again, and the next data_rate call detects once more.
    ADV7611_set_bit(chip, NEW_SAMP_RT_CLR);
    ADV7611_set_bit(chip, CS_DATA_VALID_CLR);
    uint32_t rate = 0;
    // The rate counts only with valid channel status, sample packets present and the format bit
    // clear, which in IEC 60958 means linear PCM. Otherwise 0 is stored and returned.
    if (ADV7611_read_bit(chip, CS_DATA_VALID_RAW) && ADV7611_read_bit(chip, AUDIO_SAMPLE_PCKT_DET) &&
        !ADV7611_read_bit(chip, AUDIO_CS_FORMAT))
        rate = ADV7611_iec60958_rate(uint32_t(ADV7611_read_bits(chip, AUDIO_CS_DATA_FREQ)));
    io->last_rate = rate;
    return rate;
}

uint32_t ADV7611_acodec_io_data_rate(acodec_fpga_io* io)
{
    ADV7611_chip* chip = Chip(io);
    // Repeats while either flag is still raised, at most ten times, so a source that keeps
    // changing cannot hold the caller here. With no flag raised the cached rate is returned
    // without a new detection.
    for (int i = 0; i < 10 && (ADV7611_read_bit(chip, CS_DATA_VALID_ST) || ADV7611_read_bit(chip, NEW_SAMP_RT_ST));
         i++)
        ADV7611_acodec_io_detect_data_rate(io);
    return io->last_rate;
}

// Used as the engine's accept check, where false means mute. With a 48000 Hz source, {2, 44100, 3}
// is refused and {2, 48000, 11} passes.
bool ADV7611_acodec_format_ok(acodec_fpga_io* io, const aformat* format)
{
    const uint32_t rate = acodec_fpga_io_data_rate(io);
    return rate != 0 && rate == format->rate && format->channels == 2 && (format->format == 3 || format->format == 11);
}

int ADV7611_acodec_io_set_format(acodec_io* io, const aformat* format)
{
    return acodec_fpga_set_format(Fpga(io), format, ADV7611_acodec_format_ok, GeneratorKey);
}

int ADV7611_acodec_io_set_mute(acodec_io* io, int32_t channel, uint32_t mute)
{
    acodec_fpga_io* f = Fpga(io);
    const int changed = acodec_fpga_io_set_channel_mute(f, channel, mute);
    // An error or an unchanged mask ends here without touching the chip.
    if (changed <= 0) return changed;
    // The chip has one mute bit for both channels, so it stays set while either channel is muted.
    // Muting channels 0 and 1 gives mask 3; unmuting 0 leaves 2, still muted, and unmuting 1 gives
    // 0 and clears the bit.
    const int r = f->mute_mask ? ADV7611_set_bit(Chip(f), MUTE_AUDIO) : ADV7611_clear_bit(Chip(f), MUTE_AUDIO);
    return r ? 0 : -ZET_EIO;
}

int ADV7611_acodec_io_get_jack_state(acodec_io* io, int32_t)
{
    return ADV7611_read_bits(Chip(Fpga(io)), AUDIO_PCKT_DET) ? 3 : 0;
}

int ADV7611_acodec_io_detect_mode(acodec_io* io, int32_t, aformat_detect* out)
{
    if (!out) return -ZET_EFAULT;
    acodec_fpga_io_mode(acodec_fpga_io_data_rate(Fpga(io)), out);
    return 0;
}
