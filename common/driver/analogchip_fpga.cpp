// The board-FPGA side of every video front-end: capture window, field layout,
// pixel count and restart from the parameter block, and the FPGA's timing
// statistics with the comparison that tells a changed signal.
#include <cstdlib>

#include "common/driver/analogchip.h"
#include "common/driver/fpga.h"
#include "common/driver/zet_errno.h"
#include "platform/kern/kern.h"

// Two pixels per FPGA clock, the pixel count in pixels, 4 clocks of start
// delay: the values the second-generation board's digital receivers use.
const uint32_t analogchip_chip_data[3] = {2, 1, 4};

namespace {

bool ChipDataUsable(const adc_io* io)
{
    return io && io->chip_data && io->chip_data[0] && io->chip_data[1];
}

void WritePair(zet_board* board, uint32_t reg, uint32_t value)
{
    fpga_writeb(board, reg, uint8_t(value));
    fpga_writeb(board, reg + 1, uint8_t(value >> 8));
}

}  // namespace

uint32_t analogchip_setparameters_fpga_pixcnt_default(adc_io* io, const ioctl_vgaparams* params)
{
    if (!ChipDataUsable(io) || params->crop[2] <= 0 || params->crop[3] <= 0) return 0;
    return uint32_t(uint64_t(params->crop[3]) * uint64_t(params->crop[2]) / io->chip_data[1]);
}

uint32_t (*analogchip_setparameters_fpga_pixcnt)(adc_io*, const ioctl_vgaparams*) =
    analogchip_setparameters_fpga_pixcnt_default;

int analogchip_setparameters_fpga(adc_io* io, const ioctl_vgaparams* params, int noiseDefault)
{
    // Zero chip data would divide by zero below: such a layer is refused.
    if (!ChipDataUsable(io) || !params) return -ZET_EINVAL;
    zet_board* board = io->board;
    const uint32_t k = io->chip_data[0], delta = io->chip_data[2];
    const uint32_t x0 = uint32_t(params->hstart) + uint32_t(params->crop[0] > 0 ? params->crop[0] : 0);
    const int rv = fpga_readb(board, 193);
    const uint32_t r = rv < 0 ? 0 : uint32_t(rv);
    fpga_writeb(board, 193, 0);
    if (params->noise_filter > 0)
        fpga_writeb(board, 200, uint8_t(params->noise_filter - 1));
    else if (noiseDefault > 0)
        fpga_writeb(board, 200, uint8_t(noiseDefault));
    fpga_writeb(board, 136, uint8_t(params->fields * params->hsplit - 1));
    const uint32_t p = analogchip_setparameters_fpga_pixcnt(io, params);
    fpga_writeb(board, 144, uint8_t(p));
    fpga_writeb(board, 145, uint8_t(p >> 8));
    fpga_writeb(board, 146, uint8_t(p >> 16));
    if (params->hsplit) {
        const uint32_t s = x0 / k / params->hsplit;
        const uint32_t start = (s >= delta ? s - delta : 0) & 0xFFFF;
        WritePair(board, 132, start);
        WritePair(board, 134, uint32_t(params->crop[2] > 0 ? params->crop[2] : 0) / k / params->hsplit + start);
        const uint32_t a = params->fields >= 2 ? (params->htotal / params->hsplit / 8) / k : 0;
        WritePair(board, 140, a);
        WritePair(board, 142, 5 * a);
    }
    if (params->fields) {
        const uint32_t y = uint32_t(params->crop[1] > 0 ? params->crop[1] : 0);
        const uint32_t h = uint32_t(params->crop[3] > 0 ? params->crop[3] : 0);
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
    uint32_t o[10], n[10];
    for (int i = 0; i < 10; i++) {
        o[i] = (old[2 * i] | uint32_t(old[2 * i + 1]) << 8) & 0xFFF;
        n[i] = (now[2 * i] | uint32_t(now[2 * i + 1]) << 8) & 0xFFF;
    }
    if (std::abs(int32_t(n[0]) - int32_t(o[0])) > 2) return 1;
    if (std::abs(int32_t(n[2]) - int32_t(o[2])) > 1 || (old[5] >> 4) != (now[5] >> 4)) return 1;
    const bool pair78 = (o[7] == n[7] && o[8] == n[8]) || (o[7] == n[8] && o[8] == n[7]);
    const bool pair49 = (o[4] == n[4] && o[9] == n[9]) || (o[4] == n[9] && o[9] == n[4]);
    if (!pair78 || !pair49) return 1;
    return o[1] != n[1] || o[3] != n[3] || o[5] != n[5] || o[6] != n[6] ? 1 : 0;
}

int fpga_query_statistics(zet_board* board, void* buffer, uint32_t length)
{
    fpga_writeb(board, 0, 1);
    const int r = fpga_read(board, 0, buffer, length);
    fpga_writeb(board, 0, 0);
    return r;
}

int fpga_collect_dvi_statistics(zet_board* board, void* buffer, uint32_t length)
{
    fpga_writeb(board, 0, 2);
    os_sleep(10);
    for (int i = 0; i < 50; i++) {
        const int a = fpga_readb(board, 18), b = fpga_readb(board, 19);
        if (a > 0 || b > 0) break;
        os_sleep(1);
    }
    return fpga_query_statistics(board, buffer, length);
}
