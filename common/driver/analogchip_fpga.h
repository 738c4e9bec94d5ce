// The board-FPGA side every video front-end shares (analog, DVI, HDMI, SDI
// and composite, on both board generations): capture window, field layout
// and pixel count from the parameter block, the FPGA's timing statistics with
// the comparison that tells a changed signal, and the chip data of each chip.
#pragma once

#include <cstdint>

#include "common/driver/adc.h"

// Chip data of a register layer, three u32 per chip: k pixels per FPGA clock
// (divides the horizontal positions), q the divisor of the pixel count, delta
// the start delay in FPGA clocks. k and q are never 0 in this table; a layer
// whose chip data has either at 0 is refused.
enum analogchip_chip : int {
    ANALOGCHIP_ISL9800X = 0,
    ANALOGCHIP_SII7181 = 1,
    ANALOGCHIP_ADV7611_DL = 2,
    ANALOGCHIP_SDI2FPGA = 3,
    ANALOGCHIP_TVP5150 = 4,
    ANALOGCHIP_CHIP_COUNT = 5,
};
extern const uint32_t analogchip_chip_data[ANALOGCHIP_CHIP_COUNT][3];

// Programs the capture window and fields of the block (noise default n).
// -ZET_EINVAL without a block or with chip data missing or having k or q of 0;
// the error of the first FPGA read when the FPGA does not answer.
int analogchip_setparameters_fpga(adc_io* io, const ioctl_vgaparams* params, int noiseDefault);
// The pixel count the FPGA is told: crop height x crop width / q.
uint32_t analogchip_setparameters_fpga_pixcnt_default(adc_io* io, const ioctl_vgaparams* params);
extern uint32_t (*analogchip_setparameters_fpga_pixcnt)(adc_io* io, const ioctl_vgaparams* params);
// 1 when the 20-byte statistics `now` differ from `old` beyond the measuring
// noise, else 0.
int analogchip_dvi_stats_changed(const uint8_t old[20], const uint8_t now[20]);
// FPGA register 0 := 1, `length` bytes from register 0 on, register 0 := 0.
// 0 or the first -errno.
int fpga_query_statistics(zet_board* board, void* buffer, uint32_t length);
// Register 0 := 2, 10 ms, then up to 50 polls 1 ms apart until register 18
// or 19 is non-zero, then the query. 0 or the first -errno.
int fpga_collect_dvi_statistics(zet_board* board, void* buffer, uint32_t length);
