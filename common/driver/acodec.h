// The audio codec (`acodec`) of an audio grabber with its descriptor, and its
// register layer (`acodec_io`); the audio format triple and its helpers
// (equality, lookup, bits per sample, the default choice); input names.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/driver/zet_grabber.h"

struct acodec;
struct acodec_io;

// Audio format (12 bytes, the layout of the driver interface's record).
struct aformat {
    uint32_t channels;
    uint32_t rate;    // Hz
    uint32_t format;  // sample format code
};
static_assert(sizeof(aformat) == 12, "aformat");
static_assert(offsetof(aformat, rate) == 4 && offsetof(aformat, format) == 8, "aformat layout");

// What a codec detects at its input (16 bytes).
struct aformat_detect {
    uint32_t channels;
    uint32_t rate;
    uint32_t format;
    uint32_t flags;  // bit 0: a format was detected
};
static_assert(sizeof(aformat_detect) == 16, "aformat_detect");

inline constexpr aformat AFORMAT_DEFAULT = {2, 44100, 3};

// Input ids.
enum : int32_t {
    ACODEC_INPUT_LINE = 0,
    ACODEC_INPUT_BALANCED = 1,
    ACODEC_INPUT_MICROPHONE = 2,
    ACODEC_INPUT_HDMI = 3,
    ACODEC_INPUT_SDI = 4,
    ACODEC_INPUT_UNBALANCED = 5,
};

// A codec's inputs.
struct acodec_inputs {
    int32_t count;
    const int32_t* ids;
};

struct acodec_desc {
    const char* name;
    uint32_t word;  // not used here
    int32_t volume_min;
    int32_t volume_max;
    int32_t volume_step;
    // Count of formats with a list from zetcom_malloc the caller frees, or -errno.
    int (*get_formats)(acodec* codec, aformat** list);
};

struct acodec_io_type {
    const char* name;
    int (*init)(acodec_io* io);
    int (*get_jack_state)(acodec_io* io, int32_t input);
    int (*get_formats)(acodec_io* io, aformat** list);   // as acodec_desc::get_formats
    int (*set_format)(acodec_io* io, const aformat* format);  // NULL: idle
    int (*set_input)(acodec_io* io, int32_t input);
    int (*set_volume)(acodec_io* io, int32_t channel, int32_t volume);
    int (*set_mute)(acodec_io* io, int32_t channel, uint32_t mute);
    int (*detect_mode)(acodec_io* io, int32_t input, aformat_detect* out);
};

struct acodec_io {
    const acodec_io_type* type;
    zet_board* board;
    uint32_t address;  // I2C device address
    void (*free)(acodec_io* io);
};

struct acodec {
    const acodec_desc* desc;
    acodec_io* io;        // owned
    grabber* owner;       // the owning audio grabber
    int32_t input_count;
    const int32_t* inputs;  // input ids
    void (*free)(acodec* codec);
};

// ---------------------------------------------------------------------------
// Objects

// A zeroed codec for the audio grabber g; NULL (and `io` freed) when memory
// is short. acodec_default_free frees the register layer and the object.
acodec* acodec_default_create(grabber* g, const acodec_desc* desc, const acodec_inputs* inputs, acodec_io* io);
// The same with a register layer of `type` at `address` on g's board; a
// failure frees what was made.
acodec* acodec_default_create2(grabber* g, const acodec_desc* desc, const acodec_inputs* inputs,
                               const acodec_io_type* type, uint32_t address);
void acodec_default_free(acodec* codec);
acodec_io* acodec_io_default_create(zet_board* board, const acodec_io_type* type, uint32_t address);
void acodec_io_default_free(acodec_io* io);

// The owning grabber's board, or NULL.
zet_board* acodec_board(const acodec* codec);
// FPGA byte access on that board (register and value masked to 8 bits), gated.
int acodec_fpga_getreg(acodec* codec, uint32_t reg);
int acodec_fpga_setreg(acodec* codec, uint32_t reg, uint32_t value);

// Name of the codec's input at `index` ("Line", "Balanced", "Microphone",
// "HDMI", "SDI", "Unbalanced"); "<none>" outside the list.
const char* acodec_input_name(const acodec* codec, int32_t index);
// Selects an input: -ZET_EFAULT without a register layer; without set_input
// only input 0 is accepted (others -ZET_EINVAL).
int acodec_io_set_input(acodec_io* io, int32_t input);
// The usual get_formats: the register layer's list (-ZET_EFAULT without one).
int acodec_get_formats_from_io(acodec* codec, aformat** list);
// True when the codec's list holds the format.
bool acodec_supports_format(acodec* codec, const aformat* format);

// ---------------------------------------------------------------------------
// Formats

bool aformat_equal(const aformat* a, const aformat* b);
// Index of the format in the list, or -1.
int aformat_find(const aformat* format, const aformat* list, int count);
// 1, 2 -> 8; 3..6 -> 16; 7..10 -> 24; 11..16 -> 32; 17, 18 -> 64; else 0.
uint32_t aformat_bits_per_sample(uint32_t code);
// Index of the default format among the list, or -1 (see acodec.cpp).
int aformat_pick_default(const aformat* list, int count);
