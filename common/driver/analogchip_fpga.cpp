// The board-FPGA side of every video front-end: capture window, field layout,
// pixel count and restart from the parameter block, the FPGA's timing
// statistics with the comparison that tells a changed signal, the chip data.
#include "common/driver/analogchip_fpga.h"

#include <cstdlib>

#include "common/driver/fpga.h"
#include "common/driver/zet_errno.h"
#include "platform/kern/kern.h"

static_assert(sizeof analogchip_chip_data[0] == 12, "chip data is k, q, delta");

// k is also the simulated device's pixels per clock: with k = 1 its 640 x
// 480 at 25 Hz would need a clock count beyond the 12 bits of the record.
const uint32_t analogchip_chip_data[ANALOGCHIP_CHIP_COUNT][3] = {
    {2, 1, 4},  // ISL98001/ISL98002 digitiser
    {2, 1, 4},  // SiI7181 DVI receiver
    {2, 1, 4},  // ADV7611 pair: two pixels a clock
    {2, 1, 4},  // SDI receiver of the FPGA
    {2, 1, 2},  // TVP5150
};

namespace {

bool ChipDataUsable(const adc_io* io)
{
    return io && io->chip_data && io->chip_data[0] && io->chip_data[1];
}

uint32_t NonNegative(int32_t v) { return v > 0 ? uint32_t(v) : 0; }

void WritePair(zet_board* board, uint32_t reg, uint32_t value)
{
    const uint8_t b[2] = {uint8_t(value), uint8_t(value >> 8)};
    fpga_write(board, reg, b, 2);
}

uint32_t Word(const uint8_t* s, int i) { return (s[2 * i] | uint32_t(s[2 * i + 1]) << 8) & 0xFFF; }

}  // namespace

uint32_t analogchip_setparameters_fpga_pixcnt_default(adc_io* io, const ioctl_vgaparams* params)
{
    if (!ChipDataUsable(io) || !params) return 0;
    return uint32_t(uint64_t(NonNegative(params->crop[3])) * NonNegative(params->crop[2]) / io->chip_data[1]);
}

uint32_t (*analogchip_setparameters_fpga_pixcnt)(adc_io*, const ioctl_vgaparams*) =
    analogchip_setparameters_fpga_pixcnt_default;

int analogchip_setparameters_fpga(adc_io* io, const ioctl_vgaparams* params, int noiseDefault)
{
    // Zero chip data would divide by zero below: such a layer is refused.
    if (!ChipDataUsable(io) || !params) return -ZET_EINVAL;
    zet_board* board = io->board;
    const uint32_t k = io->chip_data[0], delta = io->chip_data[2];
    const uint32_t x0 = uint32_t(params->hstart) + NonNegative(params->crop[0]);
    const int r = fpga_readb(board, 193);
    if (r < 0) return r;
    fpga_writeb(board, 193, 0);
    if (params->noise_filter > 0)
        fpga_writeb(board, 200, uint8_t(params->noise_filter - 1));
    else if (noiseDefault > 0)
        fpga_writeb(board, 200, uint8_t(noiseDefault));
    fpga_writeb(board, 136, uint8_t(params->fields * params->hsplit - 1));
    const uint32_t p = analogchip_setparameters_fpga_pixcnt(io, params);
    const uint8_t count[3] = {uint8_t(p), uint8_t(p >> 8), uint8_t(p >> 16)};
    fpga_write(board, 144, count, 3);
    if (params->hsplit) {
        const uint32_t s = x0 / k / params->hsplit;
        const uint32_t start = (s >= delta ? s - delta : 0) & 0xFFFF;
        WritePair(board, 132, start);
        WritePair(board, 134, NonNegative(params->crop[2]) / k / params->hsplit + start);
        const uint32_t a = params->fields >= 2 ? (uint32_t(params->htotal) / params->hsplit / 8) / k : 0;
        WritePair(board, 140, a);
        WritePair(board, 142, 5 * a);
    }
    if (params->fields) {
        const uint32_t y = NonNegative(params->crop[1]), h = NonNegative(params->crop[3]);
        WritePair(board, 128, y / params->fields + params->vstart);
        WritePair(board, 130, (y + h) / params->fields + params->vstart);
    }
    const int v137 = fpga_readb(board, 137);
    if (v137 >= 0) {
        uint8_t n = uint8_t(v137 & ~0x0A);
        if (params->fields >= 2 && !(params->cap_flags & 0x08)) n |= 0x08;
        if (params->cap_flags & 0x10) n |= 0x02;
        if (n != uint8_t(v137)) fpga_writeb(board, 137, n);
    }
    fpga_writeb(board, 148, (params->cap_flags & 0x04) ? 1 : 0);
    const uint8_t restart = (x0 & 1) && !(r & 0x06) ? 3 : uint8_t(r | 1);
    fpga_writeb(board, 193, restart);
    os_sleep(50);
    return 0;
}

int analogchip_dvi_stats_changed(const uint8_t old[20], const uint8_t now[20])
{
    const auto w = [](const uint8_t* s, int i) { return int32_t(Word(s, i)); };
    if (std::abs(w(now, 0) - w(old, 0)) > 2) return 1;
    if (std::abs(w(now, 2) - w(old, 2)) > 1 || (old[5] >> 4) != (now[5] >> 4)) return 1;
    const auto pairDiffers = [&](int a, int b) {
        return !((w(now, a) == w(old, a) && w(now, b) == w(old, b)) ||
                 (w(now, a) == w(old, b) && w(now, b) == w(old, a)));
    };
    if (pairDiffers(7, 8) || pairDiffers(4, 9)) return 1;
    for (int i : {1, 3, 5, 6})
        if (w(now, i) != w(old, i)) return 1;
    return 0;
}

int fpga_query_statistics(zet_board* board, void* buffer, uint32_t length)
{
    int r = fpga_writeb(board, 0, 1);
    if (r >= 0) r = fpga_read(board, 0, buffer, length);
    const int w = fpga_writeb(board, 0, 0);  // released even after a failed read
    return r < 0 ? r : (w < 0 ? w : 0);
}

int fpga_collect_dvi_statistics(zet_board* board, void* buffer, uint32_t length)
{
    const int r = fpga_writeb(board, 0, 2);
    if (r < 0) return r;
    os_sleep(10);
    for (int i = 0; i < 50; i++) {
        const int a = fpga_readb(board, 18), b = fpga_readb(board, 19);
        if (a < 0) return a;
        if (a > 0 || b > 0) break;
        os_sleep(1);
    }
    return fpga_query_statistics(board, buffer, length);
}
