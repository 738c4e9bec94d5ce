// The ISL98001 and ISL98002 analog video digitisers: one front-end type
// ("ISL9800x") over two register layers, with the sync classification, the
// timing record the board FPGA counts, the mode measurement that matches it
// against the standard modes, start-up and the parameter push.
#include <cstring>

#include "common/driver/analogchip.h"
#include "common/driver/fpga.h"
#include "common/driver/vesa.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"
#include "platform/kern/kern.h"

namespace {

constexpr uint32_t kDefaultAddress = 0x4C;

// The cast holds only while head is the first member of isl9800x_io and the object came from
// ISL9800x_io_create.
isl9800x_io* Isl(adc_io* io) { return reinterpret_cast<isl9800x_io*>(io); }

// Little-endian: bytes 0x34, 0x12 give 0x1234.
uint16_t Word(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// Writes every pair in table order even after a failure and returns the first error, or 0 when all
// writes succeeded.
int SetRegs(adc_io* io, const uint8_t (*pairs)[2], size_t n)
{
    int first = 0;
    for (size_t i = 0; i < n; i++) {
        const int r = adc_io_setreg(io, pairs[i][0], pairs[i][1]);
        if (r < 0 && first == 0) first = r;
    }
    return first;
}

// Without a parameter block both thresholds are written as 0. Start-up and the parameter push both
// end up here, so the two registers follow the latest block.
void FpgaThresholds(zet_board* board, const ioctl_vgaparams* params)
{
    fpga_writeb(board, 198, params ? params->hsync_threshold : 0);
    fpga_writeb(board, 194, params ? params->vsync_threshold : 0);
}

}  // namespace

// One front-end type serves both chips; what differs between them sits in the register-layer types
// below, which share everything but the name and the init function. The null operations mean this
// front-end has no properties and no parameter bytes of its own, and callers must test for null.
const adc_type adc_ISL98001 = {"ISL9800x", 0x282, 170000000, 0, ISL9800x_measure_mode, ISL9800x_reset, nullptr, nullptr,
                               nullptr, nullptr, nullptr,
                               {31, 31, 0, 0, 0, 0, 138, 202, 3, -1, 1, 1, 0, 4, 0, 0}};

const adc_io_type adc_ISL98001_io = {"ISL98001", nullptr, ISL98001_io_init, ISL9800x_io_get_timings,
                                     ISL9800x_io_setparameters, nullptr, ISL9800x_adc_io_colorspace, {}};
const adc_io_type adc_ISL98002_io = {"ISL98002", nullptr, ISL98002_io_init, ISL9800x_io_get_timings,
                                     ISL9800x_io_setparameters, nullptr, ISL9800x_adc_io_colorspace, {}};

// ---------------------------------------------------------------------------
// Objects

adc* adc_ISL9800x_create(vgrabber* g, adc_io* io, uint16_t calibOffset)
{
    // The register layer is owned from the call on: it is freed here even when only the grabber is
    // missing, so the caller must not free it again.
    if (!g || !io) {
        if (io && io->free) io->free(io);
        return nullptr;
    }
    adc* a = adc_default_create(g, &adc_ISL98001, io);
    if (a) a->calib_offset = calibOffset;
    return a;
}

adc* adc_ISL9800x_create_default(vgrabber* g, adc_io* io) { return adc_ISL9800x_create(g, io, 24); }

adc_io* ISL9800x_io_create(zet_board* board, const uint32_t* chipData, uint32_t address, const adc_io_type* type)
{
    // Both leading chip data words must be non-zero, since word 0 is later handed out as the
    // pixels per clock.
    if (!chipData || !chipData[0] || !chipData[1]) return nullptr;
    auto* io = static_cast<isl9800x_io*>(zetcom_malloc(sizeof(isl9800x_io)));
    if (!io) return nullptr;
    memset(io, 0, sizeof *io);
    io->head.type = type;
    io->head.chip_data = chipData;
    io->head.board = board;
    // Address 0 selects the default, 0x4C.
    io->head.address = address ? address : kDefaultAddress;
    io->head.free = ISL9800x_io_free;
    // 4 is the class for no recognised sync, so the first real class counts as a change and gets
    // register 0x05 programmed.
    io->last_sync_class = 4;
    return &io->head;
}

adc_io* adc_ISL98001_io_create(zet_board* board, const uint32_t* chipData, uint32_t address)
{
    return ISL9800x_io_create(board, chipData, address, &adc_ISL98001_io);
}

adc_io* adc_ISL98002_io_create(zet_board* board, const uint32_t* chipData, uint32_t address)
{
    return ISL9800x_io_create(board, chipData, address, &adc_ISL98002_io);
}

void ISL9800x_io_free(adc_io* io) { zetcom_free(io); }

// ---------------------------------------------------------------------------
// Sync class and timings

int ISL98002_sync_class(uint8_t s1, uint8_t s2)
{
    if ((s1 & 0x05) == 0x05) return 0;
    if (s1 & 0x01) return 1;
    if ((s1 & 0x14) != 0x10) return 4;
    return (s2 & 0x10) ? 3 : 2;
}

int ISL98002_detect_sync_type(adc_io* io)
{
    uint8_t s[2];
    // One two-byte read fetches registers 0x01 and 0x02 together.
    const int r = adc_io_read(io, 0x01, s, 2);
    if (r < 0) return r;
    return ISL98002_sync_class(s[0], s[1]);
}

int ISL98002_analogchip_estimate_timings(adc_io* io, uint8_t record[ISL_TIMINGS_SIZE])
{
    zet_board* board = io->board;
    const int cls = ISL98002_detect_sync_type(io);
    if (cls < 0) return cls;
    // The slow path runs only when the class differs from the last one seen; a steady signal is
    // measured without register writes to the chip or the long sleep.
    if (uint8_t(cls) != Isl(io)->last_sync_class) {
        if (cls == 2 || cls == 3) {
            uint8_t v = 0;
            adc_io_read(io, 0x05, &v, 1);
            // Bit 2 is carried over because the parameter push uses it for the YCrCb setting; the
            // other bits are replaced by 0x08.
            adc_io_setreg(io, 0x05, uint8_t((v & 0x04) | 0x08));
        } else if (cls == 1) {
            adc_io_setreg(io, 0x05, 0x18);
        } else if (cls == 0) {
            adc_io_setreg(io, 0x05, 0x00);
        }
        // Recorded before the wait, so the next call with the same class goes straight to the
        // counters.
        Isl(io)->last_sync_class = uint8_t(cls);
        fpga_writeb(board, 0, 2);
        os_sleep(100);
    }
    uint8_t s[2];
    // The status is read again because the wait above may have let it change; the record should
    // hold the state that belongs to the counts.
    int r = adc_io_read(io, 0x01, s, 2);
    if (r < 0) return r;
    memset(record, 0, ISL_TIMINGS_SIZE);
    record[8] = s[1];  // T4: register 0x02 low, 0x01 high
    record[9] = s[0];
    // Writing 1 to register 0 holds the counters during the three reads, so the words belong to
    // one measurement; the 0 afterwards lets them run again. FPGA registers 0 to 3 fill T0 and T1,
    // 8 to 11 fill T2 and T3, and 12 to 13 fill T5.
    fpga_writeb(board, 0, 1);
    fpga_read(board, 0, record, 4);
    fpga_read(board, 8, record + 4, 4);
    fpga_read(board, 12, record + 10, 2);
    fpga_writeb(board, 0, 0);
    return 0;
}

int ISL9800x_io_get_timings(adc_io* io, void* buffer, uint32_t length)
{
    // The caller's buffer must hold a whole record; on success the return value is the record
    // size, not 0.
    if (!io || !buffer || length < ISL_TIMINGS_SIZE) return -ZET_EINVAL;
    const int r = ISL98002_analogchip_estimate_timings(io, static_cast<uint8_t*>(buffer));
    return r < 0 ? r : int(ISL_TIMINGS_SIZE);
}

// ---------------------------------------------------------------------------
// Measurement

int ISL9800x_measure_mode(adc* a, ioctl_vgaparams* params)
{
    if (!a || !a->io || !a->io->type || !a->io->type->get_timings || !params) return -ZET_EFAULT;
    params->signal_flags = 1;
    uint8_t raw[ISL_TIMINGS_SIZE];
    const int got = a->io->type->get_timings(a->io, raw, sizeof raw);
    if (got < 0) return got;
    // T0 carries the line count in bits 0 to 11 and two polarity bits in 12 and 13; T1 to T3 have
    // 12 valid bits.
    uint32_t t0 = Word(raw) & 0x3FFF;
    const uint32_t t1 = Word(raw + 2) & 0xFFF, t2 = Word(raw + 4) & 0xFFF, t3 = Word(raw + 6) & 0xFFF;
    const uint32_t t4 = Word(raw + 8), t5 = Word(raw + 10);
    uint8_t masked[ISL_TIMINGS_SIZE];
    memcpy(masked, raw, sizeof masked);
    const uint32_t w4[4] = {t0, t1, t2, t3};
    for (int i = 0; i < 4; i++) {
        masked[2 * i] = uint8_t(w4[i]);
        masked[2 * i + 1] = uint8_t(w4[i] >> 8);
    }
    // The masked record is appended to the detail bytes and cut to the space left, so a full
    // buffer takes nothing and the length never passes the array size.
    const uint32_t room = params->detail_len < sizeof params->detail ? sizeof params->detail - params->detail_len : 0;
    const uint32_t n = room < ISL_TIMINGS_SIZE ? room : ISL_TIMINGS_SIZE;
    memcpy(params->detail + params->detail_len, masked, n);
    params->detail_len = uint8_t(params->detail_len + n);

    // T4 was stored with register 0x02 low and 0x01 high, so the high byte is the first status
    // byte.
    const uint8_t s1 = uint8_t(t4 >> 8), s2 = uint8_t(t4);
    uint32_t lines = t0 & 0xFFF;
    if (lines == 0) {
        VESA_clear_gp(params);
        // If the chip sees sync but the FPGA counted neither lines nor line length, the counting
        // side is at fault, which gets its own error. Everything else is a missing signal.
        return t1 == 0 && s1 != 0 ? -ZET_EFPGA : -ZET_ENOSIGNAL;
    }
    // This check also protects the divisions by t1 below.
    if (t1 == 0 || s1 == 0) {
        VESA_clear_gp(params);
        return -ZET_ENOSIGNAL;
    }
    // Sync width in lines, rounded to nearest; T5 counts in steps of four T1 units. With t1 = 2000
    // and t5 = 1500 this is (1000 + 6000) / 2000 = 3.
    const uint32_t w = (t1 / 2 + 4 * t5) / t1;
    const uint32_t pa = t2 % t1, pb = t3 % t1;
    const uint32_t diff = pa > pb ? pa - pb : pb - pa;
    // The two positions within a line are compared modulo the line, with a tolerance of a tenth of
    // a line either way. For t1 = 2000 a difference of 50 gives 250 and one of 1950 gives 150,
    // both not above 400, so scan is 1; a difference of 1000 gives 1200, so scan is 2.
    int scan = (t1 / 10 + diff) % t1 > t1 / 5 ? 2 : 1;
    int hpol, vpol;
    const int cls = ISL98002_sync_class(s1, s2);
    if (cls == 2 || cls == 3) {
        if (cls == 3) {
            // Class 3 replaces the comparison above by the position of the first pulse alone. The
            // count then includes extra lines, three sync widths when the pulse is early and one
            // otherwise: with w = 3, nine or three lines are taken off, stopping at 0.
            const bool early = pa < t1 / 2;
            scan = early ? 2 : 1;
            const uint32_t cut = (early ? 3 : 1) * w;
            lines = lines > cut ? lines - cut : 0;
            // Only the count is replaced; the polarity bits must survive because they are read
            // just below.
            t0 = (t0 & 0x3000) | (lines & 0xFFF);
            a->sync_included = 1;
            params->signal_flags |= 0x20;
        } else {
            a->sync_included = 0;
            params->signal_flags |= 0x04;
        }
        hpol = (t0 >> 12) & 1;
        vpol = (t0 >> 13) & 1;
    } else {
        // For the other classes polarity comes from the second status byte, where a set bit means
        // 0.
        hpol = !(s2 & 0x01);
        vpol = !(s2 & 0x04);
        a->sync_included = 0;
    }
    // The correction for class 3 can bring the count down to 0, which would divide by zero next.
    if (lines == 0) {
        VESA_clear_gp(params);
        return -ZET_ENOSIGNAL;
    }
    const zet_board* board = a->io->board;
    const uint32_t clock10 = uint32_t(board ? board->ref_clock : ZET_BOARD_REF_CLOCK) * 10u;
    // Reference clocks per frame are lines * t1; the factor 10 keeps one decimal digit of the
    // rate.
    const uint32_t f = clock10 / (lines * t1);
    const int r = VESA_find_and_compute_VGA_parameters(a->grabber, params, lines, f, scan, hpol, vpol, w);
    if (cls == 3 && (params->mode.Type & VESA_MODE_INTERLACED)) params->cap_flags |= 0x08;
    params->reserved3 = 0;
    if (r != 1) return r;
    // Same quotient as f, scaled after the division: f = 600 gives 60000, so the last two digits
    // are always 0.
    params->vfreq = clock10 / (t1 * lines) * 100;
    return 1;
}

int ISL9800x_reset(adc* a, int32_t mode)
{
    if (!a || !a->io) return -ZET_EFAULT;
    // Modes 2 and 3 write 0x0F and 0x00 to register 0x1B; 0x00 is also what both start-up tables
    // leave there.
    if (mode == 2) return adc_io_setreg(a->io, 0x1B, 0x0F) < 0 ? -ZET_EIO : 0;
    if (mode == 3) return adc_io_setreg(a->io, 0x1B, 0x00) < 0 ? -ZET_EIO : 0;
    return -ZET_EINVAL;
}

// ---------------------------------------------------------------------------
// Start-up and parameters

int ISL98001_io_init(adc_io* io, ioctl_vgaparams* params)
{
    zet_board* board = io->board;
    const int v137 = fpga_readb(board, 137);
    // A failed FPGA read counts as 0, so the write still goes out with the wanted bits; otherwise
    // the bits outside the mask are preserved.
    fpga_writeb(board, 137, uint8_t((v137 < 0 ? 0 : v137) & ~0x03));
    const int v197 = fpga_readb(board, 197);
    fpga_writeb(board, 197, uint8_t((v197 < 0 ? 0 : v197) | 0x02));
    fpga_writeb(board, 200, 3);
    FpgaThresholds(board, params);
    static const uint8_t kRegs[][2] = {{0x25, 0x00}, {0x1A, 0x00}, {0x1B, 0x00}, {0x13, 0x88},
                                       {0x18, 0x41}, {0x19, 0x04}, {0x2B, 0x16}};
    return SetRegs(io, kRegs, sizeof kRegs / sizeof kRegs[0]);
}

int ISL98002_analogchip_init(adc_io* io, ioctl_vgaparams* params)
{
    zet_board* board = io->board;
    // Start-up forgets the sync class, so the next timing read programs register 0x05 again.
    Isl(io)->last_sync_class = 4;
    fpga_writeb(board, 197, 3);
    const int v137 = fpga_readb(board, 137);
    fpga_writeb(board, 137, uint8_t((v137 < 0 ? 0 : v137) & 0xF8));
    fpga_writeb(board, 200, 3);
    FpgaThresholds(board, params);
    os_sleep(1);
    // Waits for the chip to answer with 1 in the high nibble of register 0, at most ten tries.
    // Running out of tries is not an error here; the table is written anyway and its result tells
    // whether the chip responds.
    for (int i = 0; i < 10; i++) {
        uint8_t id = 0;
        if (adc_io_read(io, 0x00, &id, 1) >= 0 && (id >> 4) == 1) break;
        os_sleep(5);
    }
    static const uint8_t kRegs[][2] = {{0x25, 0x00}, {0x1A, 0x00}, {0x1B, 0x00},
                                       {0x13, 0x88}, {0x19, 0x04}, {0x2B, 0x11}};
    return SetRegs(io, kRegs, sizeof kRegs / sizeof kRegs[0]);
}

int ISL98002_io_init(adc_io* io, ioctl_vgaparams* params) { return ISL98002_analogchip_init(io, params); }

int ISL98002_analogchip_setparameters(adc_io* io, const ioctl_vgaparams* p)
{
    zet_board* board = io->board;
    const bool ycrcb = (p->cap_flags & 0x04) != 0;
    // Timing registers are written only for a complete mode; this also keeps the division by
    // hsplit valid. Gains, offsets and thresholds further down are pushed either way.
    if (p->hsplit && p->fields) {
        // Samples per line for each split part: htotal 2200 with hsplit 2 gives 1100 = 0x44C,
        // written as 0x04 and 0x4C.
        const uint32_t samples = p->htotal / p->hsplit;
        adc_io_setreg(io, 0x0E, uint8_t((samples >> 8) & 0x3F));
        adc_io_setreg(io, 0x0F, uint8_t(samples));
        adc_io_setreg(io, 0x10, p->phase);
        adc_io_setreg(io, 0x15, p->clamp_pos);
        adc_io_setreg(io, 0x16, p->clamp_width);
        adc_io_setreg(io, 0x13, p->hsplit >= 2 ? 0x80 : 0x88);
    }
    // Moves a six-bit offset to bits 2 to 7 and inverts it: 0 becomes 0xFC, 10 becomes 0xD4, 63
    // becomes 0x00. Values from 64 up wrap round.
    auto offset = [](uint8_t o) { return uint8_t(((uint32_t(o) * 4) ^ 0xFC) & 0xFF); };
    // With YCrCb only the green gain and offset come from the block, without looking at
    // calib_valid; the other two channels get fixed values.
    if (ycrcb) {
        adc_io_setreg(io, 0x06, 0x55);
        adc_io_setreg(io, 0x07, uint8_t(255 - p->gain_g));
        adc_io_setreg(io, 0x08, 0x55);
        adc_io_setreg(io, 0x09, 0x80);
        adc_io_setreg(io, 0x0A, offset(p->offset_g));
        adc_io_setreg(io, 0x0B, 0x80);
    } else {
        // Bit 0 of calib_valid covers the gains and bit 1 the offsets; a clear bit leaves the
        // chip's registers as they are. The gain runs the other way round in the chip, so 200 is
        // written as 55.
        if (p->calib_valid & 1) {
            adc_io_setreg(io, 0x06, uint8_t(255 - p->gain_r));
            adc_io_setreg(io, 0x07, uint8_t(255 - p->gain_g));
            adc_io_setreg(io, 0x08, uint8_t(255 - p->gain_b));
        }
        if (p->calib_valid & 2) {
            adc_io_setreg(io, 0x09, offset(p->offset_r));
            adc_io_setreg(io, 0x0A, offset(p->offset_g));
            adc_io_setreg(io, 0x0B, offset(p->offset_b));
        }
    }
    uint8_t r5 = 0;
    adc_io_read(io, 0x05, &r5, 1);
    // Read and write back, so the sync bits set by the timing read stay in place while bit 2
    // follows the colour format.
    adc_io_setreg(io, 0x05, uint8_t(ycrcb ? r5 | 0x04 : r5 & ~0x04));
    analogchip_setparameters_fpga(io, p, 0);
    FpgaThresholds(board, p);
    // Three steps over the 0 to 255 range: 0 to 84 gives 0, 85 to 169 gives 3, 170 and up gives 7.
    const uint8_t level = p->hsync_threshold >= 170 ? 7 : p->hsync_threshold >= 85 ? 3 : 0;
    adc_io_setreg(io, 0x03, uint8_t((p->hsplit >= 2 ? 0x80 : 0) | level));
    if (p->noise_filter == 0) fpga_writeb(board, 200, 3);
    return 0;
}

int ISL9800x_io_setparameters(adc_io* io, const ioctl_vgaparams* params, const void*, uint32_t)
{
    if (!io || !params) return -ZET_EFAULT;
    ISL98002_analogchip_setparameters(io, params);
    return 0;
}

int ISL9800x_adc_io_colorspace(adc_io*, const ioctl_vgaparams* params) { return (params->cap_flags & 0x04) ? 3 : 1; }
