// The FPGA's SDI receiver: register layer with the Si5324 clock tables,
// statistics with the status word, and the SMPTE standard/rate measurement.
#include "common/driver/sdi2fpga.h"

#include <cstring>

#include "common/driver/fpga.h"
#include "common/driver/analogchip_fpga.h"
#include "common/driver/i2c.h"
#include "common/driver/vesa.h"
#include "common/driver/zet_errno.h"

// Runs the FPGA's SDI input as an adc_io and turns its statistics into a capture mode. A create
// call allocates the state with one of two 43-pair start tables; init prepares the FPGA and, if a
// clock address was given, loads that table. SI5324_verify_frequency_mode then writes a shorter
// table when the rate code changes to a non-zero value. SDI2FPGA_measure_mode reads a record
// through get_timings, which repeats the last saved one while the signal is unchanged, and decodes
// the status word into size, rate and scan type. The saved record and last rate code live in the
// io.
const si5324_pair SI5324_init_data[43] = {
    {0, 0x14},   {1, 0xE4},   {2, 0x42},   {3, 0x15},   {4, 0x12},   {5, 0x2D},   {6, 0x0F},   {7, 0x28},
    {8, 0x00},   {9, 0xC0},   {10, 0x08},  {11, 0x42},  {19, 0x29},  {20, 0x36},  {21, 0xFE},  {22, 0xDF},
    {23, 0x1B},  {24, 0x3B},  {25, 0x40},  {31, 0x00},  {32, 0x00},  {33, 0x05},  {34, 0x00},  {35, 0x00},
    {36, 0x05},  {40, 0x00},  {41, 0x02},  {42, 0xAB},  {43, 0x00},  {44, 0x00},  {45, 0x25},  {46, 0x00},
    {47, 0x00},  {48, 0x25},  {55, 0x02},  {131, 0x1F}, {132, 0x02}, {137, 0x01}, {138, 0x0D}, {139, 0xCC},
    {142, 0x00}, {143, 0x00}, {136, 0x40}};
const si5324_pair SI5324_148_5mhz_gen_data[43] = {
    {0, 0x74},   {1, 0xE4},   {2, 0x12},   {3, 0x55},   {4, 0x12},   {5, 0xED},   {6, 0x0B},   {7, 0x2A},
    {8, 0x00},   {9, 0xC0},   {10, 0x00},  {11, 0x40},  {19, 0x29},  {20, 0x3E},  {21, 0xFE},  {22, 0xDF},
    {23, 0x1F},  {24, 0x3F},  {25, 0xA0},  {31, 0x00},  {32, 0x00},  {33, 0x03},  {34, 0x00},  {35, 0x00},
    {36, 0x03},  {40, 0xE0},  {41, 0x7E},  {42, 0x8F},  {43, 0x00},  {44, 0x1D},  {45, 0xC2},  {46, 0x00},
    {47, 0x1D},  {48, 0xC2},  {55, 0x00},  {131, 0x1F}, {132, 0x02}, {136, 0x40}, {137, 0x01}, {138, 0x0F},
    {139, 0xFF}, {142, 0x00}, {143, 0x00}};
// The three rate tables rewrite only registers that both start tables also set, so they are
// partial updates on top of a full load. Each must stay 14 pairs long, the count
// SI5324_verify_frequency_mode passes.
const si5324_pair SI5324_pll_sd_data[14] = {{1, 0xE0},  {2, 0x52},  {5, 0x6D},  {19, 0x28},  {23, 0x1F},
                                            {24, 0x3F}, {40, 0xE0}, {41, 0x00}, {42, 0xFB},  {45, 0x0D},
                                            {48, 0x0D}, {55, 0x00}, {138, 0x0C}, {136, 0x40}};
// These values equal the ones in SI5324_init_data, so choosing this table after another rate
// brings those 14 registers back to the video start state.
const si5324_pair SI5324_pll_hd_data[14] = {{1, 0xE4},  {2, 0x42},  {5, 0x2D},  {19, 0x29},  {23, 0x1B},
                                            {24, 0x3B}, {40, 0x00}, {41, 0x02}, {42, 0xAB},  {45, 0x25},
                                            {48, 0x25}, {55, 0x02}, {138, 0x0D}, {136, 0x40}};
// Differs from the HD table only in registers 41 and 42: 0x01, 0x55 here against 0x02, 0xAB there.
const si5324_pair SI5324_pll_3g_data[14] = {{1, 0xE4},  {2, 0x42},  {5, 0x2D},  {19, 0x29},  {23, 0x1B},
                                            {24, 0x3B}, {40, 0x00}, {41, 0x01}, {42, 0x55},  {45, 0x25},
                                            {48, 0x25}, {55, 0x02}, {138, 0x0D}, {136, 0x40}};

namespace {

// head must stay the first member: callers hold a pointer to it, and SdiOf and SdiFree rely on it
// having the same address as the whole block.
struct SdiIo {
    adc_io head;
    // Last fully collected record, handed out again while the signal is unchanged; all zero after
    // creation and after standard code 15.
    uint8_t saved[SDI_TIMINGS_SIZE];
    uint8_t clock_address;
    uint8_t last_rate;  // 0xFF: none yet
    const si5324_pair* table;
    uint32_t pairs;
};

SdiIo* SdiOf(adc_io* io) { return reinterpret_cast<SdiIo*>(io); }

// Writes the pairs in table order and carries on after a failed write, so one error does not cut
// the load short. Returns 0, or the error of the last write that failed.
int SetRegisters(adc_io* io, const si5324_pair* table, uint32_t count)
{
    int r = 0;
    const uint8_t address = SdiOf(io)->clock_address;
    for (uint32_t i = 0; i < count; i++) {
        const int w = i2c_write(io->board, address, table[i].reg, &table[i].value, 1);
        if (w < 0) r = w;
    }
    return r;
}

// The ten 16-bit words fill bytes 0 to 19, so the status word is bytes 20 and 21, low byte first.
uint16_t Status(const uint8_t* record) { return uint16_t(record[20] | record[21] << 8); }

int SdiInit(adc_io* io, ioctl_vgaparams*)
{
    zet_board* board = io->board;
    const int c5 = fpga_readb(board, 0xC5);
    // A negative read is an error, not a register value, so the read-modify-write is skipped then.
    // It is also skipped when both low bits are already clear.
    if (c5 >= 0 && (c5 & 3)) fpga_writeb(board, 0xC5, uint8_t(c5 & ~3));
    fpga_writeb(board, 0xC1, 0);
    fpga_writeb(board, 0xC1, 1);
    fpga_writeb(board, 0xC8, 1);
    fpga_writeb(board, 0x94, 1);
    const int v89 = fpga_readb(board, 0x89);
    // Clears bits 0 to 2; SdiSet later raises bits 2 and 3 of this register once a mode is set, so
    // 0x07 becomes 0x00 here and 0x0C there.
    if (v89 >= 0 && (v89 & 7)) fpga_writeb(board, 0x89, uint8_t(v89 & ~7));
    SdiIo* s = SdiOf(io);
    if (s->clock_address) {
        fpga_writeb(board, 0x17, 0x80);
        os_sleep(10);
        SetRegisters(io, s->table, s->pairs);
        // The rate code is masked with 0x0E and can never equal 0xFF, so the call below sees a
        // change and writes the rate table over the start table just loaded, unless the code is 0
        // or the read fails.
        s->last_rate = 0xFF;
        SI5324_verify_frequency_mode(io);
    }
    return 0;
}

int SdiTimings(adc_io* io, void* buffer, uint32_t size)
{
    if (size < SDI_TIMINGS_SIZE) return -ZET_EINVAL;
    SdiIo* s = SdiOf(io);
    auto* record = static_cast<uint8_t*>(buffer);
    uint8_t quick[SDI_TIMINGS_SIZE];
    const int r = fpga_query_statistics(io->board, quick, SDI_TIMINGS_SIZE);
    if (r < 0) return r;
    // With standard code 15 the saved record is dropped and the full size returned, but the
    // caller's buffer is not written. SDI2FPGA_measure_mode therefore passes a zeroed one.
    if ((Status(quick) & 0x0F) == 15) {
        memset(s->saved, 0, sizeof s->saved);
        return int(SDI_TIMINGS_SIZE);
    }
    // Both the status word and the statistics must match the saved record for it to be reused; the
    // second test alone would not cover a changed standard or rate code.
    if (Status(quick) == Status(s->saved) && !analogchip_dvi_stats_changed(s->saved, quick)) {
        memcpy(record, s->saved, SDI_TIMINGS_SIZE);
    } else {
        const int f = fpga_collect_dvi_statistics(io->board, record, SDI_TIMINGS_SIZE);
        if (f < 0) return f;
        // Saved only after a successful collection, so a failure leaves the previous record in
        // place.
        memcpy(s->saved, record, SDI_TIMINGS_SIZE);
    }
    return int(SDI_TIMINGS_SIZE);
}

int SdiSet(adc_io* io, const ioctl_vgaparams* p, const void*, uint32_t)
{
    analogchip_setparameters_fpga(io, p, 0);
    const int v = fpga_readb(io->board, 0x89);
    if (v >= 0 && (v & 0x0C) != 0x0C) fpga_writeb(io->board, 0x89, uint8_t(v | 0x0C));
    return 0;
}

int SdiColorspace(adc_io*, const ioctl_vgaparams*) { return 3; }

const adc_io_type kSdiVideo = {"SDI2FPGA(video)", nullptr, SdiInit, SdiTimings, SdiSet, nullptr, SdiColorspace,
                               {reinterpret_cast<void*>(&SI5324_verify_frequency_mode), reinterpret_cast<void*>(2000)}};
// Differs from the video type only in its name; the other clock table arrives through Create.
const adc_io_type kSdiGen = {"SDI2FPGA(gen)", nullptr, SdiInit, SdiTimings, SdiSet, nullptr, SdiColorspace,
                             {reinterpret_cast<void*>(&SI5324_verify_frequency_mode), reinterpret_cast<void*>(2000)}};

void SdiFree(adc_io* io) { zetcom_free(io); }

adc_io* Create(const adc_io_type* type, zet_board* board, const uint32_t* chipData, uint32_t address,
               uint8_t clockAddress, const si5324_pair* table)
{
    auto* s = static_cast<SdiIo*>(zetcom_malloc(sizeof(SdiIo)));
    if (!s) return nullptr;
    memset(static_cast<void*>(s), 0, sizeof *s);
    s->head = {type, chipData, board, address, SdiFree};
    s->clock_address = clockAddress;
    s->last_rate = 0xFF;
    s->table = table;
    // Must match the length of both start tables, since SetRegisters has no other bound.
    s->pairs = 43;
    return &s->head;
}

// Word i, low byte first, cut to 12 bits: bytes 0x65, 0xF4 give 0xF465, then 0x465, which is 1125.
uint32_t Word(const uint8_t* r, int i) { return (r[2 * i] | uint32_t(r[2 * i + 1]) << 8) & 0xFFF; }

} // namespace

const adc_type adc_SDI2FPGA = {"SDI2FPGA", ADC_SDI, 0, 0, SDI2FPGA_measure_mode};

adc_io* adc_SDI2FPGA_io_create(zet_board* board, const uint32_t* chipData, uint32_t address, uint8_t clockAddress)
{
    return Create(&kSdiVideo, board, chipData, address, clockAddress, SI5324_init_data);
}

adc_io* adc_SDI2FPGA_gen_io_create(zet_board* board, const uint32_t* chipData, uint32_t address, uint8_t clockAddress)
{
    return Create(&kSdiGen, board, chipData, address, clockAddress, SI5324_148_5mhz_gen_data);
}

adc* adc_SDI2FPGA_create(vgrabber* g, adc_io* io) { return adc_default_create(g, &adc_SDI2FPGA, io); }

void SI5324_verify_frequency_mode(adc_io* io)
{
    SdiIo* s = SdiOf(io);
    if (!s || !s->clock_address) return;
    const int v = fpga_readb(io->board, 0x15);
    if (v < 0) return;
    const uint8_t rate = uint8_t(v & 0x0E);
    if (rate == s->last_rate) return;
    // Recorded before the test for 0, so a lost rate counts as a change: codes 8, 0, 8 write the
    // 3G table twice, while 8, 8 writes it once.
    s->last_rate = rate;
    if (rate == 0) return;
    // Code 2 selects SD and 8 selects 3G; the other non-zero codes fall to the HD table.
    SetRegisters(io, rate == 2 ? SI5324_pll_sd_data : rate == 8 ? SI5324_pll_3g_data : SI5324_pll_hd_data, 14);
}

int SDI2FPGA_measure_mode(adc* a, ioctl_vgaparams* block)
{
    if (!a || !block) return -ZET_EFAULT;
    if (!a->io || !a->io->type || !a->io->type->get_timings) return -ZET_EFAULT;
    uint8_t rec[SDI_TIMINGS_SIZE] = {};
    const int r = a->io->type->get_timings(a->io, rec, SDI_TIMINGS_SIZE);
    if (r < 0) return r;
    // The raw record is appended to the details before any signal check, cut to the space left:
    // with 10 bytes free, 10 of the 23 are copied, and with none free, none.
    const uint32_t room = block->detail_len < sizeof block->detail ? sizeof block->detail - block->detail_len : 0;
    const uint32_t n = room < SDI_TIMINGS_SIZE ? room : SDI_TIMINGS_SIZE;
    memcpy(block->detail + block->detail_len, rec, n);
    block->detail_len = uint8_t(block->detail_len + n);
    const uint32_t p = adc_io_pixels_per_clock(a->io);
    uint32_t w[10];
    for (int i = 0; i < 10; i++) w[i] = Word(rec, i);
    // A zero in any of these words means no usable signal. An untouched, zeroed record from
    // standard code 15 also ends here.
    if (!w[0] || !w[1] || !w[2] || !w[5] || !w[6]) {
        VESA_clear_gp(block);
        return -ZET_ENOSIGNAL;
    }
    if (p == 0) return -ZET_EINVAL;
    const uint16_t status = Status(rec);
    int32_t width, height, rate;
    switch (status & 0x0F) {
    case 0: case 3: width = 1920; height = 1080; break;
    case 1: width = 1280; height = 720; break;
    case 2: width = 2048; height = 1080; break;
    case 8: width = 720; height = 486; break;
    case 9: width = 720; height = 576; break;
    default: return -ZET_ENOSIGNAL;
    }
    // Some codes share a rate, such as 10 and 11 with 600. Codes not listed, like unlisted
    // standards above, count as no signal.
    switch ((status >> 4) & 0x0F) {
    case 2: case 3: rate = 240; break;
    case 4: case 8: rate = 480; break;
    case 5: rate = 250; break;
    case 6: rate = 290; break;
    case 7: rate = 300; break;
    case 9: rate = 500; break;
    case 10: case 11: rate = 600; break;
    default: return -ZET_ENOSIGNAL;
    }
    const bool progressive = (status & 0x100) != 0;
    const int32_t interlace = progressive ? 0 : 1;
    // Takes the smaller count, less one, and one more when interlaced: 22 and 23 give 21
    // progressive or 20 interlaced. The cast to signed comes first, so a count of 0 goes negative
    // and is raised to 1 in the call below instead of wrapping.
    const int32_t lines = int32_t(w[4] < w[9] ? w[4] : w[9]) - interlace - 1;
    const int f = VESA_fill_DVI_parameters(block, width, height, rate, int32_t(w[3] * p), lines > 1 ? lines : 1,
                                           progressive ? 1 : 2);
    // The words count clocks, so horizontal values are scaled by the pixels per clock: 1100 at 2
    // pixels gives 2200.
    block->htotal = uint16_t(w[1] * p);
    if (f < 0) return f;
    block->signal_flags = 2;
    block->vfreq = block->mode.VerFrequency;
    return f;
}
