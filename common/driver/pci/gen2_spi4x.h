// Firmware upgrade of the second-generation board: the FPGA's four-line SPI
// engine (BAR0 0xCC go/busy, 0xD0-0xDC the four line words, 0xE0/0xE4 the
// control words A and B), the flash behind it (identified as 20 BA 17, the
// image written from 0x400000 in 8-byte pieces, each 64 KiB sector erased
// first, then read back), the configuration port's reprogram command, and
// the board's upgrade commands with their "Upgrade" worker.
#pragma once

#include <cstdint>

#include "common/driver/fpga.h"
#include "common/driver/pci/gen2.h"

// 16 bytes to the four line words (a nibble per clock, high nibble first)
// and back.
void gen2_spi4x_wrap_4x(const uint8_t bytes[16], uint32_t lines[4]);
void gen2_spi4x_unwrap_4x(const uint32_t lines[4], uint8_t bytes[16]);

int gen2_spi4x_check_bus(gen2_board* ext);   // 1: the engine is idle
int gen2_spi4x_check_idle(gen2_board* ext);  // 1: the flash is not busy
// Tries the condition about 2 s long: 0, or -ZET_ENXIO.
int gen2_spi4x_wait(gen2_board* ext, int (*condition)(gen2_board* ext));
int gen2_spi4x_send(gen2_board* ext, const uint32_t lines[4], uint32_t a, uint32_t b);
int gen2_spi4x_reset(gen2_board* ext);  // 0 or -1
int gen2_spi4x_set_writeenable(gen2_board* ext);

// The programming slots: set-up (0 or -ZET_ENXIO), data (0 or -ZET_EIO;
// whole 8-byte pieces, the rest kept for the next call), end (the last
// piece padded with 0xFF, then the flash idle). `written` counts the image
// bytes placed in the flash.
int gen2_spi4x_setup(zet_board* board);
int gen2_spi4x_flash(zet_board* board, const uint8_t* data, uint32_t count, uint32_t* written);
int gen2_spi4x_flash_end(zet_board* board, uint32_t* written);
// Eight bytes of the flash at `address`.
int gen2_spi4x_read(gen2_board* ext, uint32_t address, uint8_t out[8]);
// 0 when the flash from 0x400000 holds the image, else -ZET_EIO.
int gen2_spi4x_verify(gen2_board* ext, const fpga_firmware* fw);
// The FPGA reloads itself from the flash.
void gen2_icap_fpga_reconfigure(gen2_board* ext);

// Commands 43 and 44 of the board.
int gen2_upgrade_start(zet_board* board);
int gen2_upgrade_progress(zet_board* board, ioctl_upgrade_progress* record);
