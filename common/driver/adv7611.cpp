// The ADV7611 HDMI receiver: field access over the board's I2C, chip start,
// register set-up, FPGA statistics of its capture, and the single-chip and
// dual-link register layers.
#include "common/driver/adv7611.h"

#include <cstring>

#include "common/driver/fpga.h"
#include "common/driver/analogchip_fpga.h"
#include "common/driver/i2c.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"

// Turns register and bit-field descriptions into I2C transfers and builds two adc_io layers on
// them, one over a single receiver and one over a pair. A chip must first pass through
// ADV7611_init for its addresses, then ADV7611_init_hw, then ADV7611_init_i2c, because the second
// step gives the HDMI and CP maps the bus addresses that the third one uses. A timings query reads
// the lock state, lets the FPGA fill the statistics part of the record, and then adds what the
// chip reports. The saved bytes in each layer link one query to the next, so that a full
// statistics collection runs only after a change.
constexpr ADV7611_field MAIN_RESET = {{ADV7611_MAP_IO, ADV7611_WO, 0xFF, 0}, 0x80, 0};
// The extern declarations in the header give these constexpr objects external linkage; without
// them each would be local to this translation unit. The last number inside the inner braces is
// what a read yields when the bus fails, here 0 for each field, so a lock flag that cannot be read
// counts as no lock.
constexpr ADV7611_field POWER_DOWN = {{ADV7611_MAP_IO, ADV7611_RW, 0x0C, 0}, 0x20, 0};
constexpr ADV7611_field HDMI_SLAVE_ADDR = {{ADV7611_MAP_IO, ADV7611_RW, 0xFB, 0}, 0xFE, 1};
constexpr ADV7611_field CP_SLAVE_ADDR = {{ADV7611_MAP_IO, ADV7611_RW, 0xFD, 0}, 0xFE, 1};
constexpr ADV7611_field OP_FORMAT_SEL = {{ADV7611_MAP_IO, ADV7611_RW, 0x03, 0}, 0xFF, 0};
constexpr ADV7611_field RGB_OUT = {{ADV7611_MAP_IO, ADV7611_RW, 0x02, 0}, 0x02, 0};
constexpr ADV7611_field CP_COMPLETE_BYPASS_IN_HDMI_MODE = {{ADV7611_MAP_IO, ADV7611_RW, 0xBF, 0}, 0x01, 0};
constexpr ADV7611_field TRISTATE = {{ADV7611_MAP_IO, ADV7611_RW, 0x15, 0}, 0x0E, 1};
constexpr ADV7611_field DIS_CABLE_DET_RST = {{ADV7611_MAP_HDMI, ADV7611_RW, 0x48, 0}, 0x40, 0};
constexpr ADV7611_field CLOCK_TERMA_DISABLE = {{ADV7611_MAP_HDMI, ADV7611_RW, 0x83, 0}, 0x01, 0};
constexpr ADV7611_field QZERO_RGB_FULL = {{ADV7611_MAP_HDMI, ADV7611_RW, 0x47, 0}, 0x02, 0};
constexpr ADV7611_field EQ_DYN1_LF = {{ADV7611_MAP_HDMI, ADV7611_RW, 0x8D, 0}, 0xFF, 0};
constexpr ADV7611_field EQ_DYN1_HF = {{ADV7611_MAP_HDMI, ADV7611_RW, 0x8E, 0}, 0xFF, 0};
constexpr ADV7611_field HDMI_CONTENT_ENCRYPTED = {{ADV7611_MAP_HDMI, ADV7611_RW, 0x05, 0}, 0x40, 0};
constexpr ADV7611_field HDMI_COLORSPACE = {{ADV7611_MAP_HDMI, ADV7611_RO, 0x53, 0}, 0x0F, 0};
constexpr ADV7611_field DE_REGEN_FILTER_LOCKED = {{ADV7611_MAP_HDMI, ADV7611_RO, 0x07, 0}, 0x20, 0};
constexpr ADV7611_field HDMI_FRUN_EN = {{ADV7611_MAP_CP, ADV7611_RW, 0xBA, 0}, 0x01, 0};

namespace {

// Registers written whole by the set-up, with their values.
constexpr ADV7611_reg kHdmiSetup[] = {
    {ADV7611_MAP_HDMI, ADV7611_RW, 0x9B, 0x03}, {ADV7611_MAP_HDMI, ADV7611_RW, 0x6F, 0x08},
    {ADV7611_MAP_HDMI, ADV7611_RW, 0x85, 0x1F}, {ADV7611_MAP_HDMI, ADV7611_RW, 0x87, 0x70},
    {ADV7611_MAP_HDMI, ADV7611_RW, 0x57, 0xDA}, {ADV7611_MAP_HDMI, ADV7611_RW, 0x58, 0x01},
    {ADV7611_MAP_HDMI, ADV7611_RW, 0x03, 0x98}, {ADV7611_MAP_HDMI, ADV7611_RW, 0x4C, 0x44},
};
constexpr ADV7611_reg kCp6C = {ADV7611_MAP_CP, ADV7611_RW, 0x6C, 0x00};

uint8_t MapAddress(const ADV7611_chip* chip, uint32_t map)
{
    return uint8_t(map == ADV7611_MAP_IO ? chip->io_map : map == ADV7611_MAP_HDMI ? chip->hdmi_map : chip->cp_map);
}

int Write(ADV7611_chip* chip, const ADV7611_reg& reg, uint8_t value)
{
    return i2c_write(chip->board, MapAddress(chip, reg.map), reg.reg, &value, 1) >= 0 ? 1 : 0;
}

// A full-width or write-only field is written directly, with no read first. Other fields are read,
// merged and written back so that neighbouring bits survive: writing 0x34 to HDMI_SLAVE_ADDR (mask
// 0xFE, shift 1) arrives here as 0x68, and bit 0 keeps its old value.
int Modify(ADV7611_chip* chip, const ADV7611_field& f, uint8_t bits)
{
    if (f.mask == 0xFF || f.r.kind == ADV7611_WO) return Write(chip, f.r, uint8_t(bits & f.mask));
    const uint8_t old = ADV7611_read_reg(chip, f.r);
    return Write(chip, f.r, uint8_t((old & ~f.mask) | (bits & f.mask)));
}

// The layers: the single chip and the pair.
struct Adv7611Io {
    // Must stay the first member: the operations cast the adc_io pointer back to this structure,
    // and LayerFree releases the whole block through it.
    adc_io head;
    ADV7611_chip* chip;
    uint8_t saved[21];
};
struct Adv7611DlIo {
    adc_io head;
    ADV7611_chip* chip[2];
    uint8_t saved[21];
};

// Releases the layer only; the chip structures it points to are left to whoever supplied them.
void LayerFree(adc_io* io) { zetcom_free(io); }

int SingleInit(adc_io* io, ioctl_vgaparams*)
{
    auto* l = reinterpret_cast<Adv7611Io*>(io);
    ADV7611_init_hw(l->chip);
    // Forgetting the saved link makes the first locked query after an init collect full
    // statistics.
    memset(l->saved, 0, sizeof l->saved);
    ADV7611_init_i2c(l->chip);
    ADV7611_init_fpga(io->board);
    return 0;
}

int SingleTimings(adc_io* io, void* buffer, uint32_t size)
{
    // The record is written up to byte 21, so a short buffer is refused before the hardware is
    // touched.
    if (size < DVI_TIMINGS_SIZE) return -ZET_EINVAL;
    auto* l = reinterpret_cast<Adv7611Io*>(io);
    auto* record = static_cast<uint8_t*>(buffer);
    const uint8_t link = uint8_t(ADV7611_read_bit(l->chip, DE_REGEN_FILTER_LOCKED));
    ADV7611_fpga_get_timings(io->board, l->saved, link, record);
    // The chip is consulted only when locked, and after the FPGA step, which sets record[21] to
    // zero; the other order would lose the encryption flag.
    if (link) {
        ADV7611_configure_cp(l->chip, ADV7611_get_colorspace(l->chip));
        ADV7611_update_timings(l->chip, record);
    }
    return int(DVI_TIMINGS_SIZE);
}

int SingleSet(adc_io* io, const ioctl_vgaparams* p, const void*, uint32_t)
{
    return analogchip_setparameters_fpga(io, p, 1);
}

int SingleSyncs(adc_io* io) { return ADV7611_get_syncs(reinterpret_cast<Adv7611Io*>(io)->chip); }
int SingleColorspace(adc_io*, const ioctl_vgaparams*) { return 1; }

const adc_io_type kSingleType = {"ADV7611(video)", nullptr, SingleInit, SingleTimings, SingleSet, SingleSyncs,
                                 SingleColorspace, {}};

int DlInit(adc_io* io, ioctl_vgaparams*)
{
    auto* l = reinterpret_cast<Adv7611DlIo*>(io);
    for (ADV7611_chip* c : l->chip) {
        ADV7611_init_hw(c);
        ADV7611_init_i2c(c);
    }
    ADV7611_init_fpga(io->board);
    return 0;
}

int DlTimings(adc_io* io, void* buffer, uint32_t size)
{
    if (size < DVI_TIMINGS_SIZE) return -ZET_EINVAL;
    auto* l = reinterpret_cast<Adv7611DlIo*>(io);
    auto* record = static_cast<uint8_t*>(buffer);
    const uint8_t link = uint8_t(ADV7611_DL_get_syncs(io));
    // The comparison has to come before ADV7611_fpga_get_timings, which overwrites saved[0] with
    // the new link. Register 0xC7 is thus written only when the link changes: 0 for link 3,
    // otherwise 2.
    if (link != l->saved[0]) fpga_writeb(io->board, 0xC7, link == 3 ? 0 : 2);
    ADV7611_fpga_get_timings(io->board, l->saved, link, record);
    if (link == 0) return int(DVI_TIMINGS_SIZE);
    const int colorspace = ADV7611_get_colorspace(l->chip[0]);
    // With link 3 both chips are configured, using the colorspace read from the first. Each may
    // set bit 0 of record[21], so encryption seen by either one is reported.
    if (link == 3) {
        ADV7611_configure_cp(l->chip[1], colorspace);
        ADV7611_update_timings(l->chip[1], record);
    }
    if (link == 1 || link == 3) {
        ADV7611_configure_cp(l->chip[0], colorspace);
        ADV7611_update_timings(l->chip[0], record);
    }
    return int(DVI_TIMINGS_SIZE);
}

int DlSet(adc_io* io, const ioctl_vgaparams* p, const void*, uint32_t)
{
    analogchip_setparameters_fpga(io, p, 1);
    // The link is sampled again instead of taken from saved[0], so 0xC7 matches the state at the
    // moment the parameters are applied.
    fpga_writeb(io->board, 0xC7, ADV7611_DL_get_syncs(io) == 3 ? 0 : 2);
    return 0;
}

const adc_io_type kDlType = {"ADV7611(DL)", nullptr, DlInit, DlTimings, DlSet, nullptr, nullptr, {}};

} // namespace

const adc_type adc_ADV7611_DL = {"ADV7611(DL)", ADC_DVI | ADC_DIGITAL, 0, 0, adc_measure_dvi_mode};

void ADV7611_init(ADV7611_chip* chip, zet_board* board)
{
    chip->board = board;
    chip->initialised = 0;
    chip->io_map = 0x4C;
    chip->hdmi_map = 0x34;
    chip->cp_map = 0x22;
}

// Bus errors are not passed on: the caller gets reg.value and cannot tell it from a real reading.
uint8_t ADV7611_read_reg(ADV7611_chip* chip, const ADV7611_reg& reg)
{
    uint8_t v = 0;
    return i2c_read(chip->board, MapAddress(chip, reg.map), reg.reg, &v, 1) >= 0 ? v : reg.value;
}

int ADV7611_read_bit(ADV7611_chip* chip, const ADV7611_field& f) { return (ADV7611_read_reg(chip, f.r) & f.mask) ? 1 : 0; }

int ADV7611_read_bits(ADV7611_chip* chip, const ADV7611_field& f)
{
    const uint8_t v = ADV7611_read_reg(chip, f.r);
    return f.mask == 0xFF ? v : (v & f.mask) >> f.shift;
}

int ADV7611_set_bit(ADV7611_chip* chip, const ADV7611_field& f) { return Modify(chip, f, f.mask); }
int ADV7611_clear_bit(ADV7611_chip* chip, const ADV7611_field& f) { return Modify(chip, f, 0); }
// The value is given unshifted. For a 0xFF mask the shift is ignored, as it is in
// ADV7611_read_bits.
int ADV7611_write_bits(ADV7611_chip* chip, const ADV7611_field& f, uint8_t value)
{
    return Modify(chip, f, f.mask == 0xFF ? value : uint8_t(value << f.shift));
}
int ADV7611_reset_reg(ADV7611_chip* chip, const ADV7611_reg& reg) { return Write(chip, reg, reg.value); }

void ADV7611_init_hw(ADV7611_chip* chip)
{
    // Runs once until ADV7611_deinit_hw clears the flag, so repeated layer inits do not reset a
    // running chip.
    if (chip->initialised) return;
    ADV7611_set_bit(chip, MAIN_RESET);
    os_sleep(10);
    ADV7611_clear_bit(chip, POWER_DOWN);
    // The fixed addresses are programmed here, not hdmi_map and cp_map, since those may hold
    // routed addresses that differ from what the chip itself must answer to. The shift turns 0x22
    // into the register value 0x44.
    ADV7611_write_bits(chip, HDMI_SLAVE_ADDR, 0x34);
    ADV7611_write_bits(chip, CP_SLAVE_ADDR, 0x22);
    chip->initialised = 1;
}

void ADV7611_deinit_hw(ADV7611_chip* chip) { chip->initialised = 0; }

void ADV7611_init_i2c(ADV7611_chip* chip)
{
    ADV7611_write_bits(chip, OP_FORMAT_SEL, 0x40);
    ADV7611_set_bit(chip, RGB_OUT);
    // Only a starting state: ADV7611_configure_cp changes this bit once a colorspace is known.
    ADV7611_set_bit(chip, CP_COMPLETE_BYPASS_IN_HDMI_MODE);
    ADV7611_set_bit(chip, DIS_CABLE_DET_RST);
    ADV7611_clear_bit(chip, CLOCK_TERMA_DISABLE);
    ADV7611_set_bit(chip, QZERO_RGB_FULL);
    for (const ADV7611_reg& r : kHdmiSetup) ADV7611_reset_reg(chip, r);
    ADV7611_write_bits(chip, EQ_DYN1_LF, 0x04);
    ADV7611_write_bits(chip, EQ_DYN1_HF, 0x1E);
    ADV7611_clear_bit(chip, HDMI_FRUN_EN);
    ADV7611_reset_reg(chip, kCp6C);
    // The tristate bits are cleared last, after the other registers have their values.
    ADV7611_write_bits(chip, TRISTATE, 0);
}

int ADV7611_init_fpga(zet_board* board)
{
    const int c5 = fpga_readb(board, 0xC5);
    if (c5 >= 0 && (c5 & 3)) fpga_writeb(board, 0xC5, uint8_t(c5 & ~3));
    // Writing 0 and then 1 produces a change even if the register already held 1.
    fpga_writeb(board, 0xC1, 0);
    fpga_writeb(board, 0xC1, 1);
    fpga_writeb(board, 0xC8, 1);
    const int v89 = fpga_readb(board, 0x89);
    // Only the accesses to 0x89 decide the result; failures of the earlier ones are not reported.
    if (v89 < 0) return v89;
    if (v89 & 7) return fpga_writeb(board, 0x89, uint8_t(v89 & ~7));
    return 0;
}

void ADV7611_fpga_get_timings(zet_board* board, uint8_t saved[21], uint8_t link, uint8_t* record)
{
    // A new link value triggers a full collection. With the same link, a query is compared with
    // the saved 20 bytes and a collection follows only if they differ. Without a link the saved
    // state is zeroed, so the next lock counts as new, and the first 20 bytes of the record are
    // left untouched.
    if (link) {
        if (saved[0] != link) {
            saved[0] = link;
            fpga_collect_dvi_statistics(board, record, 20);
            memcpy(saved + 1, record, 20);
        } else {
            fpga_query_statistics(board, record, 20);
            if (analogchip_dvi_stats_changed(saved + 1, record)) {
                fpga_collect_dvi_statistics(board, record, 20);
                memcpy(saved + 1, record, 20);
            }
        }
    } else {
        memset(saved, 0, 21);
    }
    record[20] = link;
    record[21] = 0;
}

int ADV7611_get_syncs(ADV7611_chip* chip) { return ADV7611_read_bit(chip, DE_REGEN_FILTER_LOCKED); }
int ADV7611_get_colorspace(ADV7611_chip* chip) { return ADV7611_read_bits(chip, HDMI_COLORSPACE); }

void ADV7611_configure_cp(ADV7611_chip* chip, int colorspace)
{
    // Values 0 and 1 turn the bypass on; from 2 upwards it is turned off.
    if (colorspace > 1)
        ADV7611_clear_bit(chip, CP_COMPLETE_BYPASS_IN_HDMI_MODE);
    else
        ADV7611_set_bit(chip, CP_COMPLETE_BYPASS_IN_HDMI_MODE);
}

void ADV7611_update_timings(ADV7611_chip* chip, uint8_t* record)
{
    if (ADV7611_read_bit(chip, HDMI_CONTENT_ENCRYPTED) == 1) record[21] |= 1;
}

adc_io* adc_ADV7611_io_create(zet_board* board, const uint32_t* chipData, ADV7611_chip* chip)
{
    if (!chip) return nullptr;
    auto* l = static_cast<Adv7611Io*>(zetcom_malloc(sizeof(Adv7611Io)));
    if (!l) return nullptr;
    memset(static_cast<void*>(l), 0, sizeof *l);
    l->head = {&kSingleType, chipData, board, chip->io_map, LayerFree};
    l->chip = chip;
    return &l->head;
}

int ADV7611_DL_get_syncs(adc_io* io)
{
    auto* l = reinterpret_cast<Adv7611DlIo*>(io);
    const int c7 = fpga_readb(io->board, 0xC7);
    // The FPGA's own flag is asked first and yields 3 without reading the chips. A failed read is
    // negative and falls through to the lock bits of the receivers.
    if (c7 >= 0 && (c7 & 4)) return 3;
    if (ADV7611_get_syncs(l->chip[0])) return 1;
    if (ADV7611_get_syncs(l->chip[1])) return 1;
    return 0;
}

adc* adc_create_ADV7611_DL(vgrabber* g, const uint32_t* chipData, ADV7611_chip* first, ADV7611_chip* second)
{
    if (!g || !first || !second) return nullptr;
    auto* l = static_cast<Adv7611DlIo*>(zetcom_malloc(sizeof(Adv7611DlIo)));
    if (!l) return nullptr;
    memset(static_cast<void*>(l), 0, sizeof *l);
    // The address in the head is 0 because two chips share this layer; accesses go through the
    // chip pointers instead.
    l->head = {&kDlType, chipData, g->head.board, 0, LayerFree};
    l->chip[0] = first;
    l->chip[1] = second;
    return adc_default_create(g, &adc_ADV7611_DL, &l->head);
}
