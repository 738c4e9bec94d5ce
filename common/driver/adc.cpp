// The video front-end: objects, the RGB calibration kept in the board
// EEPROM, the parameter push (with the calibration applied to the gains),
// and the digital receivers' timing record turned into a capture set-up.
#include "common/driver/adc.h"

#include <cstring>

#include "common/driver/grab_io.h"
#include "common/driver/vesa.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_dbgprint.h"

// A measurement runs through adc_measure_dvi_mode, which reads the raw record, unpacks it and
// derives size, totals and frequency into the caller's block. A parameter push goes the other way:
// adc_setparameters corrects the gains and adc_set_ioparams hands the block to the register layer.
// The two meet in signal_flags, where the bit 0x02 set by a measurement keeps the calibration off
// digital signals. An adc owns its adc_io, and calib_offset must be filled in between creation and
// adc_init for the calibration to be loaded.
const adc_type adc_ADV7611 = {"ADV7611", ADC_DVI, 0, 0, adc_measure_dvi_mode};
const adc_type adc_TFP403 = {"TFP403", ADC_DVI | ADC_NO_LINK_SIGNAL, 0, 0, adc_measure_dvi_mode};

namespace {

constexpr int kEepromUserWindow = 0;

// The factor is in 1/128 steps and the result saturates: gain 200 with factor 160 gives 32000 /
// 128 = 250, while 210 with 160 gives 33600, past the limit, and so 255.
uint8_t CalibratedGain(uint8_t gain, uint8_t factor)
{
    const uint32_t product = uint32_t(gain) * factor;
    return product >= 32768 ? 255 : uint8_t(product / 128);
}

// Accepts factors of 65 to 191, roughly 0.51 to 1.49. The zeroed bytes of a new adc fail on the
// first test, so gains stay uncorrected until a calibration is loaded or written.
bool CalibrationUsable(const uint8_t calib[4])
{
    if (calib[0] != 1) return false;
    for (int i = 1; i < 4; i++)
        if (calib[i] < 65 || calib[i] > 191) return false;
    return true;
}

grab_io* BoardIo(const adc* a)
{
    zet_board* board = a->io ? a->io->board : nullptr;
    if (!board && a->grabber) board = a->grabber->head.board;
    return board ? board->io : nullptr;
}

}  // namespace

// Takes ownership of io even on failure, so the caller must not free it after a null return.
adc* adc_default_create(vgrabber* g, const adc_type* type, adc_io* io)
{
    auto* a = static_cast<adc*>(zetcom_malloc(sizeof(adc)));
    if (!a) {
        if (io && io->free) io->free(io);
        return nullptr;
    }
    memset(a, 0, sizeof *a);
    a->type = type;
    a->io = io;
    a->grabber = g;
    a->free = adc_default_free;
    return a;
}

void adc_default_free(adc* a)
{
    if (!a) return;
    if (a->io && a->io->free) a->io->free(a->io);
    zetcom_free(a);
}

adc* adc_ADV7611_create(vgrabber* g, adc_io* io) { return adc_default_create(g, &adc_ADV7611, io); }
adc* adc_TFP403_create(vgrabber* g, adc_io* io) { return adc_default_create(g, &adc_TFP403, io); }

int adc_init(adc* a, ioctl_vgaparams* params)
{
    if (!a) return -ZET_EFAULT;
    int r = 0;
    if (a->io && a->io->type && a->io->type->init) r = a->io->type->init(a->io, params);
    if (r < 0) return r;
    if (a->calib_offset) {
        uint8_t calib[4] = {};
        const int e = grab_io_eeprom_access(BoardIo(a), int16_t(a->calib_offset), kEepromUserWindow, calib,
                                            sizeof calib, 1);
        // A failed EEPROM read is only logged; the front-end still works with uncorrected gains,
        // and the result stays that of the register layer's init.
        if (e < 0)
            zetcom_log(3, "error %d reading RGB calibration data from EEPROM offset %u\n", e, a->calib_offset);
        else if (calib[0] == 1)
            memcpy(a->rgb_calib, calib, sizeof calib);
    }
    return r;
}

int adc_write_rgb_calib(adc* a, const uint8_t calib[4])
{
    if (!a || !calib) return -ZET_EFAULT;
    if (!a->calib_offset) return -ZET_EINVAL;
    uint8_t bytes[4];
    memcpy(bytes, calib, sizeof bytes);
    const int r = grab_io_eeprom_access(BoardIo(a), int16_t(a->calib_offset), kEepromUserWindow, bytes,
                                        sizeof bytes, 0);
    if (r < 0) {
        zetcom_log(3, "error %d writing RGB calibration data to EEPROM address %u\n", r, a->calib_offset);
        return r;
    }
    // The copy in use changes only after the EEPROM write succeeded, so the two do not drift apart
    // on an error.
    memcpy(a->rgb_calib, bytes, sizeof bytes);
    return r;
}

int adc_setparameters(adc* a, const ioctl_vgaparams* params)
{
    if (!a || !a->io || !params) return -ZET_EFAULT;
    if ((params->signal_flags & 0x02) == 0 && CalibrationUsable(a->rgb_calib)) {
        // The correction goes into a copy; writing it into the caller's block would apply the
        // factors again on the next push.
        ioctl_vgaparams corrected = *params;
        corrected.gain_r = CalibratedGain(params->gain_r, a->rgb_calib[1]);
        corrected.gain_g = CalibratedGain(params->gain_g, a->rgb_calib[2]);
        corrected.gain_b = CalibratedGain(params->gain_b, a->rgb_calib[3]);
        return adc_set_ioparams(a, &corrected);
    }
    return adc_set_ioparams(a, params);
}

int adc_set_ioparams(adc* a, const ioctl_vgaparams* params)
{
    if (!a || !a->io || !a->io->type) return -ZET_EFAULT;
    const adc_io_type* t = a->io->type;
    if (!t->setparameters) return 0;
    const uint32_t size = a->type ? a->type->chip_param_size : 0;
    if (size == 0) return t->setparameters(a->io, params, nullptr, 0);
    void* chip = zetcom_malloc(size);
    if (!chip) return -ZET_ENOMEM;
    memset(chip, 0, size);
    int length = a->type->getparams ? a->type->getparams(a, chip, size) : 0;
    int r = length;
    // A negative length from getparams skips the push and is returned after the buffer is freed.
    // Without getparams the zeroed buffer is still passed, with length 0.
    if (length >= 0) {
        if (uint32_t(length) > size) length = int(size);
        r = t->setparameters(a->io, params, chip, uint32_t(length));
    }
    zetcom_free(chip);
    return r;
}

int adc_get_dvi_timings(adc* a, uint8_t raw[DVI_TIMINGS_SIZE])
{
    memset(raw, 0, DVI_TIMINGS_SIZE);
    if (!a || !a->io || !a->io->type || !a->io->type->get_timings) return -ZET_EFAULT;
    const int r = a->io->type->get_timings(a->io, raw, DVI_TIMINGS_SIZE);
    return r < 0 ? r : 0;
}

void adc_convert_dvi_timings(const uint8_t raw[DVI_TIMINGS_SIZE], dvi_timings* out)
{
    // Low byte first, top four bits dropped: bytes 0x98 0x18 make 0x1898, which is kept as 0x898 =
    // 2200.
    for (int i = 0; i < 10; i++) out->w[i] = (raw[2 * i] | uint32_t(raw[2 * i + 1]) << 8) & 0xFFF;
    out->link = raw[20];
    out->flags = raw[21];
}

int adc_compute_dvi_parameters(adc* a, ioctl_vgaparams* params, const dvi_timings* t)
{
    if (!a || !params || !t) return -ZET_EFAULT;
    const uint32_t* w = t->w;
    const bool linkIsSignal = !(a->type && (a->type->flags & ADC_NO_LINK_SIGNAL));
    // w[0], w[1] and w[2] are divisors further down, so a zero in them has to end here.
    if ((linkIsSignal && t->link == 0) || !w[0] || !w[1] || !w[2] || !w[5] || !w[6]) {
        VESA_clear_gp(params);
        return -ZET_ENOSIGNAL;
    }
    const uint32_t m = adc_io_pixels_per_clock(a->io);
    if (m == 0) return -ZET_EINVAL;

    // Interlace: the two vertical sync edges lie half a line apart.
    const int32_t d = int32_t(w[7] % w[1]) - int32_t(w[8] % w[1]);
    const int32_t ad = d < 0 ? -d : d;
    // Adding a tenth of a line before the modulo makes a difference near a full line count as
    // aligned. With w[1] = 2200 the limit is 440: a difference of 1100 gives 1320 and two fields,
    // 0 gives 220 and 2190 wraps to 210, both one field.
    const int32_t fields = (uint32_t(int32_t(w[1] / 10) + ad) % w[1]) > w[1] / 5 ? 2 : 1;

    const zet_board* board = a->io ? a->io->board : nullptr;
    const uint64_t clock = board ? board->ref_clock : 0;
    uint64_t rate = ((clock / w[0]) * 1024) / (uint64_t(w[1]) * m);
    if (t->link == 3) rate *= 2;
    // Ten times the line rate over w[2], so the frequency keeps one decimal digit in integer
    // arithmetic.
    const uint64_t frequency = rate * 10 / w[2];

    // Horizontal counts are in receiver clocks and are scaled by m, while the height is per field:
    // 960 x 540 with m = 2 and two fields becomes 1920 x 1080.
    const int r = VESA_fill_DVI_parameters(params, int32_t(w[5] * m), int32_t(w[6] * uint32_t(fields)),
                                           int32_t(frequency > INT32_MAX ? INT32_MAX : frequency),
                                           int32_t(w[3] * m), w[4] < 2 ? 1 : int32_t(w[4] - 1), fields);
    if (r < 0) return r;
    params->htotal = uint16_t(w[1] * m);
    if (t->link == 3) {
        params->mode.Type |= VESA_MODE_DUAL_LINK;
        const uint32_t caps = (board ? board->capabilities : 0) | (a->grabber ? a->grabber->head.capabilities : 0);
        // The capability may come from the board or the grabber. Without it the mode is still
        // reported, but no longer marked as supported.
        if (!(caps & 0x04)) params->mode.Type &= ~VESA_MODE_SUPPORTED;
    }
    return r;
}

int adc_measure_dvi_mode(adc* a, ioctl_vgaparams* params)
{
    if (!a || !params) return -ZET_EFAULT;
    uint8_t raw[DVI_TIMINGS_SIZE];
    int r = adc_get_dvi_timings(a, raw);
    if (r < 0) return r;
    // The record is appended after what detail already holds and cut to the space left, down to
    // nothing. Decoding uses raw, so a cut copy does not affect the result.
    const uint32_t room = params->detail_len < sizeof params->detail ? sizeof params->detail - params->detail_len : 0;
    const uint32_t n = room < DVI_TIMINGS_SIZE ? room : DVI_TIMINGS_SIZE;
    memcpy(params->detail + params->detail_len, raw, n);
    params->detail_len = uint8_t(params->detail_len + n);
    dvi_timings t;
    adc_convert_dvi_timings(raw, &t);
    r = adc_compute_dvi_parameters(a, params, &t);
    // Also runs for an unchanged mode (0), so the frequency and flags follow the latest record.
    if (r >= 0) {
        params->vfreq = params->mode.VerFrequency;
        params->signal_flags = (t.flags & 1) ? 0x12 : 0x02;
    }
    return r;
}
