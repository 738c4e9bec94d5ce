// The video front-end (`adc`) and its register layer (`adc_io`): type tables,
// objects, RGB calibration kept in the board EEPROM, the parameter push with
// the calibration applied, and the digital receivers' 22-byte timing record
// turned into a capture set-up (DVI, HDMI, SDI and the simulated device).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/driver/zet_board.h"
#include "records/zet_ioctl.h"

struct adc;
struct adc_io;
struct vgrabber;

// Front-end type flags.
enum : uint32_t {
    ADC_ANALOG_VGA = 0x002,
    ADC_DVI = 0x004,
    ADC_DIGITAL = 0x008,
    ADC_SVIDEO = 0x010,
    ADC_NO_LINK_SIGNAL = 0x040,  // the timing record's link byte is not the signal indicator
    ADC_PARAMS_WITHOUT_MODE = 0x080,  // accepts parameters before a mode is known
    ADC_SDI = 0x100,
    ADC_VIDEO = 0x200,
};

// Indexes of the sixteen default property ranges (read as signed 16-bit).
enum : int {
    ADC_RANGE_OFFSET_LO = 0,
    ADC_RANGE_OFFSET_HI = 1,
    ADC_RANGE_OFFSET_TOL = 2,
    ADC_RANGE_GAIN_LO = 6,
    ADC_RANGE_GAIN_HI = 7,
    ADC_RANGE_GAIN_TOL = 8,
    ADC_RANGE_HSYNC_OFFSET = 13,  // 0: use the mode's sync width
    ADC_RANGE_COUNT = 16,
};

struct adc_type {
    const char* name;
    uint32_t flags;            // ADC_*
    uint32_t max_pixel_clock;  // Hz; 0 = no limit
    uint32_t chip_param_size;  // bytes of the chip parameter buffer; 0 = none
    // 1 new mode, 0 unchanged, or -errno (-ZET_ENOSIGNAL no signal).
    int (*measure_mode)(adc* a, ioctl_vgaparams* params);
    int (*reset)(adc* a, int32_t mode);
    int (*reselect)(adc* a);
    // Fills the chip parameter buffer; its length or -errno.
    int (*getparams)(adc* a, void* buffer, uint32_t size);
    int (*property_support)(adc* a, uint32_t property);  // bit 0 readable, 1 writable, 2 needs routing
    int (*property_get)(adc* a, uint32_t property, uint32_t* value);
    int (*property_set)(adc* a, uint32_t property, uint32_t value);
    int16_t ranges[ADC_RANGE_COUNT];  // default property ranges
};

struct adc_io_type {
    const char* name;
    int (*preinit)(adc_io* io);
    int (*init)(adc_io* io, ioctl_vgaparams* params);
    // Reads the chip's timing record into buffer; its length or -errno.
    int (*get_timings)(adc_io* io, void* buffer, uint32_t length);
    int (*setparameters)(adc_io* io, const ioctl_vgaparams* params, const void* chip, uint32_t chipLength);
    int (*getsyncs)(adc_io* io);
    int (*colorspace)(adc_io* io, const ioctl_vgaparams* params);
    void* spare[2];  // never filled
};

struct adc_io {
    const adc_io_type* type;
    // Board-supplied chip data; for digital receivers the first word is the
    // number of pixels per receiver clock (2 when there is no chip data).
    const uint32_t* chip_data;
    zet_board* board;
    uint32_t address;  // I2C device address
    void (*free)(adc_io* io);
};

struct adc {
    const adc_type* type;
    adc_io* io;          // owned
    vgrabber* grabber;   // the owning video grabber
    void (*free)(adc* a);
    uint8_t rgb_calib[4];    // 1 (valid), then red, green and blue gain factors (128 = 1.0)
    uint16_t calib_offset;   // EEPROM user-window offset of the calibration; 0 = none
    // The measured sync is included in the sampled line (set by analog
    // front-ends after a measurement): the picture starts a sync width later.
    uint8_t sync_included;
};

// ---------------------------------------------------------------------------
// Digital receiver timing record: ten 16-bit little-endian words W0..W9, the
// link byte (0 no signal, 3 dual link) and a flag byte (bit 0: signal flag 4).

inline constexpr uint32_t DVI_TIMINGS_SIZE = 22;

struct dvi_timings {
    uint32_t w[10];  // low 12 bits of each word
    uint8_t link;
    uint8_t flags;
};

// ---------------------------------------------------------------------------
// Front-end objects

// A zeroed adc of `type` on `io` for the video grabber g; NULL (and `io`
// freed) when memory is short.
adc* adc_default_create(vgrabber* g, const adc_type* type, adc_io* io);
void adc_default_free(adc* a);  // frees the register layer and the object
// The digital receivers whose only operation is adc_measure_dvi_mode.
adc* adc_ADV7611_create(vgrabber* g, adc_io* io);  // "ADV7611", flags 0x04
adc* adc_TFP403_create(vgrabber* g, adc_io* io);   // "TFP403", flags 0x44
extern const adc_type adc_ADV7611;
extern const adc_type adc_TFP403;

// The register layer's init; then, with a calibration offset, the 4
// calibration bytes from the EEPROM user window (kept when the first is 1).
// Runs on the gate. init's result.
int adc_init(adc* a, ioctl_vgaparams* params);
// Writes the calibration to the EEPROM user window and keeps it; offset 0 ->
// -ZET_EINVAL. Runs on the gate.
int adc_write_rgb_calib(adc* a, const uint8_t calib[4]);
// Pushes the block to the register layer (-ZET_EFAULT without one), with the
// gains corrected by a valid calibration unless the signal is digital.
int adc_setparameters(adc* a, const ioctl_vgaparams* params);
// Pushes the block as it is, with the chip parameter buffer when the type
// has one. A missing setparameters counts as success.
int adc_set_ioparams(adc* a, const ioctl_vgaparams* params);

// Reads the raw 22-byte timing record (get_timings; -ZET_EFAULT without it).
int adc_get_dvi_timings(adc* a, uint8_t raw[DVI_TIMINGS_SIZE]);
void adc_convert_dvi_timings(const uint8_t raw[DVI_TIMINGS_SIZE], dvi_timings* out);
// Turns a timing record into the capture set-up: 1 rebuilt, 0 unchanged,
// -ZET_ENOSIGNAL (block cleared) or -ZET_EINVAL (no pixels per clock).
int adc_compute_dvi_parameters(adc* a, ioctl_vgaparams* params, const dvi_timings* timings);
// measure_mode of the digital receivers: read, record in `detail`, compute;
// on success vfreq and signal_flags (0x02, or 0x12) are set.
int adc_measure_dvi_mode(adc* a, ioctl_vgaparams* params);

// ---------------------------------------------------------------------------
// Register layers

// A zeroed register layer (NULL when memory is short); adc_io_default_free
// frees it.
adc_io* adc_io_default_create(zet_board* board, const adc_io_type* type, const uint32_t* chipData,
                              uint32_t address);
void adc_io_default_free(adc_io* io);
// Pixels per receiver clock: the chip data's first word, 2 without chip data.
uint32_t adc_io_pixels_per_clock(const adc_io* io);
// I2C read of the chip's registers; on failure the buffer is zero-filled and
// the error returned. On the board's gate.
int adc_io_read(adc_io* io, uint8_t reg, void* buffer, uint32_t length);
// One-byte I2C write. On the board's gate.
int adc_io_setreg(adc_io* io, uint8_t reg, uint8_t value);
