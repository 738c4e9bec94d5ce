// The FPGA side that the digital and broadcast front-ends of the
// second-generation board share: statistics read-out (quick and fresh), the
// change test of two statistics records, the capture-window programming from
// a VGA parameter block, and the chip data {k, q, delta} of each front-end in
// one table. All run on the board's gate.
#pragma once

#include <cstdint>

#include "common/driver/adc.h"

// Chip data of a front-end: k pixels per receiver clock (divides the
// horizontal positions), q divides the pixel count, delta the horizontal
// start correction in clocks. k and q are never 0.
enum frontend_chip : int {
    FRONTEND_ADV7611_DL = 0,
    FRONTEND_SDI2FPGA = 1,
    FRONTEND_TVP5150 = 2,
    FRONTEND_CHIP_COUNT = 3,
};
extern const uint32_t frontend_chip_data[FRONTEND_CHIP_COUNT][3];

// FPGA register 0 := 1, `length` bytes from register 0 on, register 0 := 0.
int frontend_fpga_query_statistics(zet_board* board, void* buffer, uint32_t length);
// Register 0 := 2, 10 ms, then up to 50 polls 1 ms apart until register 18
// or 19 is non-zero, then the query.
int frontend_fpga_collect_statistics(zet_board* board, void* buffer, uint32_t length);
// 1 when the 20-byte statistics `now` differ from `before` beyond the
// measuring noise, else 0.
int frontend_fpga_stats_changed(const uint8_t before[20], const uint8_t now[20]);
// Programs the capture window and fields of the block (noise default n).
// -ZET_EINVAL when the layer's chip data has k or q of 0.
int frontend_fpga_setparameters(adc_io* io, const ioctl_vgaparams* block, int noiseDefault);
