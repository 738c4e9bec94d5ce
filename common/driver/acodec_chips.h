// The audio register layers of the PCIe boards: the TLV320 stereo codec on
// the analog inputs, the FPGA audio engine shared by the digital layers
// (HDMI audio of the ADV7611 receiver, audio embedded in SDI), and the
// wrapper that runs every register-layer operation on the board's gate.
#pragma once

#include <cstdint>

#include "common/driver/acodec.h"

// ---------------------------------------------------------------------------
// Input lists and codec descriptors

extern const acodec_inputs ainputs_tlv320;       // Line, Microphone, Balanced
extern const acodec_inputs ainputs_tlv320_nb;    // Line, Microphone
extern const acodec_inputs ainputs_tlv320_bi;    // Balanced, Unbalanced
extern const acodec_inputs ainputs_tlv320_binb;  // Line
extern const acodec_inputs ainputs_tlv320_bo;    // Balanced
extern const acodec_inputs ainputs_adv7611;      // HDMI
extern const acodec_inputs ainputs_sdifpga;      // SDI

extern const acodec_desc acodec_tlv320;   // volume 0..20000 in steps of 500
extern const acodec_desc acodec_adv7611;  // formats from the register layer
extern const acodec_desc acodec_sdifpga;

// ---------------------------------------------------------------------------
// TLV320

struct tlv320_channel {
    const char* name;
    uint8_t reg;
};
extern const tlv320_channel tlv320_channels[2];  // Left (15), Right (16)

// The five formats: stereo, 16 bits, 8000 to 48000 Hz.
int tlv320_get_formats(acodec* codec, aformat** list);

// A register layer for the codec at `address` on the board's I2C bus with
// the given inputs; NULL when memory is short.
acodec_io* acodec_io_create_TLV320(zet_board* board, uint32_t address, const acodec_inputs* inputs);

struct tlv320_io {
    acodec_io io;
    int32_t input_count;
    const int32_t* inputs;
};

int tlv320_io_init(acodec_io* io);
int tlv320_io_set_format(acodec_io* io, const aformat* format);
int tlv320_io_set_input(acodec_io* io, int32_t index);
int tlv320_io_set_volume(acodec_io* io, int32_t channel, int32_t volume);
int tlv320_io_set_mute(acodec_io* io, int32_t channel, uint32_t mute);
// p = 0 powers the converters off, p = 4 keeps them on.
int tlv320_disable_inputs(tlv320_io* io, uint8_t p);
int tlv320_io_setup_input(tlv320_io* io, int path, uint8_t mode, uint8_t reg25);

// The PLL set-up found for a reference rate from the 16 MHz master clock:
// ratio = J.D * R / P. Returns false when nothing fits.
struct tlv320_pll {
    uint32_t p, r, j, d;
};
bool tlv320_find_pll(uint32_t fsref, tlv320_pll* out);

// ---------------------------------------------------------------------------
// FPGA audio engine

// Register field that takes the sample width.
struct acodec_fpga_api_pair {
    uint32_t bits;
    uint8_t value;
};
struct acodec_fpga_api {
    const acodec_fpga_api_pair* pairs;
    uint32_t count;
    uint8_t reg;
    uint8_t mask;
};
extern const acodec_fpga_api acodec_fpga_api_unused;
extern const acodec_fpga_api acodec_fpga_api_v1a;
extern const acodec_fpga_api acodec_fpga_api_v1b;
extern const acodec_fpga_api acodec_fpga_api_v2;

// Sample-generator entry: found by its key, loaded as two 32-bit values.
struct acodec_fpga_sgen {
    uint32_t key;
    uint32_t start;
    uint32_t step;
};
extern const acodec_fpga_sgen gen2_adv7611_sgen[7];  // key: rate x 128
extern const acodec_fpga_sgen gen2_sdi_sgen[3];      // key: rate

struct acodec_fpga_config {
    const acodec_fpga_api* api;
    const acodec_fpga_sgen* sgen;
    uint32_t sgen_count;
};

enum : uint8_t {
    ACODEC_FPGA_REG_CONTROL = 0x1D,  // bit 0 mute, bit 1 run, bit 2 reset request
    ACODEC_FPGA_REG_PAUSE = 0x68,    // bit 6
    ACODEC_FPGA_REG_SGEN = 0x60,     // 0x60-0x63 start, 0x64-0x67 start + step
    ACODEC_FPGA_REG_CAPS = 0x71,     // bit 0 valid, bit 1 fixed 48 kHz
    ACODEC_FPGA_REG_RESET = 0x93,
    ACODEC_FPGA_CAP_VALID = 0x01,
    ACODEC_FPGA_CAP_48K = 0x02,
};

struct acodec_fpga_io;
typedef bool (*acodec_fpga_accept_fn)(acodec_fpga_io* io, const aformat* format);
typedef uint32_t (*acodec_fpga_key_fn)(const aformat* format);

// The register layer of a digital audio path: the engine's state beside the
// hooks of the path.
struct acodec_fpga_io {
    acodec_io io;
    const acodec_fpga_config* config;
    uint8_t caps;
    int (*get_formats)(acodec_fpga_io* io, aformat** list);
    uint32_t (*detect_data_rate)(acodec_fpga_io* io);
    uint32_t (*data_rate)(acodec_fpga_io* io);
    aformat running;                // rate 0: the engine is not running
    const acodec_fpga_sgen* loaded;  // the generator entry loaded
    uint32_t mute_mask;             // one bit per channel
    void* chip;                     // the ADV7611 layer's chip record
    uint32_t last_rate;             // the ADV7611 layer's detected rate
};

// Board level.
int acodec_fpga_pause(zet_board* board);  // 1 when this call paused the engine
int acodec_fpga_resume(zet_board* board);
int acodec_fpga_reset(zet_board* board);
int acodec_fpga_start(zet_board* board);
int acodec_fpga_stop(zet_board* board);
int acodec_fpga_set_mute(zet_board* board, int on);
bool acodec_fpga_is_active(zet_board* board);
bool acodec_fpga_is_paused(zet_board* board);
int acodec_fpga_prog_sgen(zet_board* board, const acodec_fpga_sgen* entry);
// 1 when the clock generator locked within 100 ms, else 0.
int acodec_fpga_prog_dcm_clkgen(zet_board* board, uint8_t reg, uint32_t multiply, uint32_t divide);

// Layer level.
int acodec_fpga_io_init(acodec_fpga_io* io);
int acodec_fpga_io_get_formats(acodec_io* io, aformat** list);
uint32_t acodec_fpga_io_detect_data_rate(acodec_fpga_io* io);
uint32_t acodec_fpga_io_data_rate(acodec_fpga_io* io);
int acodec_fpga_set_format(acodec_fpga_io* io, const aformat* format, acodec_fpga_accept_fn accept,
                           acodec_fpga_key_fn key);
int acodec_fpga_configure(acodec_fpga_io* io, uint32_t code, int mute);
// The mute bit of one channel (0 or 1) in the layer's mask: 1 when the mask
// changed (the path then mutes for a nonzero mask), 0 when not, -ZET_EINVAL
// for another channel.
int acodec_fpga_io_set_channel_mute(acodec_fpga_io* io, int32_t channel, uint32_t on);
// The detected mode record of a digital path for a detected rate.
void acodec_fpga_io_mode(uint32_t rate, aformat_detect* out);

// ---------------------------------------------------------------------------
// HDMI audio of the ADV7611 receiver

struct ADV7611_chip;

acodec_io* acodec_io_create_ADV7611(ADV7611_chip* chip, uint32_t address, const acodec_fpga_config* config);
int ADV7611_acodec_io_init(acodec_io* io);
int ADV7611_acodec_io_get_jack_state(acodec_io* io, int32_t input);  // 3 with audio packets, else 0
int ADV7611_acodec_io_set_format(acodec_io* io, const aformat* format);
int ADV7611_acodec_io_set_mute(acodec_io* io, int32_t channel, uint32_t mute);
int ADV7611_acodec_io_detect_mode(acodec_io* io, int32_t input, aformat_detect* out);
uint32_t ADV7611_acodec_io_detect_data_rate(acodec_fpga_io* io);
uint32_t ADV7611_acodec_io_data_rate(acodec_fpga_io* io);
bool ADV7611_acodec_format_ok(acodec_fpga_io* io, const aformat* format);
// The rate of an IEC 60958-3 channel-status sampling-frequency code, or 0.
uint32_t ADV7611_iec60958_rate(uint32_t code);

// ---------------------------------------------------------------------------
// SDI audio

acodec_io* acodec_io_create_SDIFPGA(zet_board* board, const acodec_fpga_config* config);
int SDIFPGA_acodec_io_init(acodec_io* io);
int SDIFPGA_acodec_io_set_format(acodec_io* io, const aformat* format);
int SDIFPGA_acodec_io_set_mute(acodec_io* io, int32_t channel, uint32_t mute);
int SDIFPGA_acodec_io_detect_mode(acodec_io* io, int32_t input, aformat_detect* out);
uint32_t SDIFPGA_acodec_io_data_rate(acodec_fpga_io* io);
bool SDIFPGA_acodec_format_ok(acodec_fpga_io* io, const aformat* format);

// ---------------------------------------------------------------------------
// The board-lock wrapper

// Wraps `inner` so that every operation runs on its board's gate. NULL when
// memory is short (inner is left to the caller).
acodec_io* acodec_io_lock_create(acodec_io* inner);
// The inner layer of a wrapper, or NULL for any other layer.
acodec_io* acodec_io_lock_inner(acodec_io* io);
// A codec for the audio grabber g over the wrapped inner layer. NULL when
// memory is short; the inner layer is freed then.
acodec* acodec_default_create_locked(grabber* g, acodec_io* inner, const acodec_inputs* inputs,
                                     const acodec_desc* desc);
