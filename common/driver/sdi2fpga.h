// The SDI receiver built into the second-generation board's FPGA
// ("SDI2FPGA"): its register layer (statistics with the SDI status word, the
// optional Si5324 clock chip and its rate tables) and its front-end, which
// turns the SMPTE standard and rate codes into a capture set-up.
#pragma once

#include <cstdint>

#include "common/driver/adc.h"

// SDI timing record: ten statistics words, the status word (bits 0-3
// standard, 4-7 rate, 8 progressive), one more byte.
inline constexpr uint32_t SDI_TIMINGS_SIZE = 23;

struct si5324_pair {
    uint8_t reg;
    uint8_t value;
};
extern const si5324_pair SI5324_init_data[43];
extern const si5324_pair SI5324_148_5mhz_gen_data[43];
extern const si5324_pair SI5324_pll_sd_data[14];
extern const si5324_pair SI5324_pll_hd_data[14];
extern const si5324_pair SI5324_pll_3g_data[14];

// "SDI2FPGA(video)": FPGA statistics at `address`, clock chip at
// `clockAddress` (0: none). NULL when memory is short.
adc_io* adc_SDI2FPGA_io_create(zet_board* board, const uint32_t* chipData, uint32_t address, uint8_t clockAddress);
// The same with the 148.5 MHz generator table ("SDI2FPGA(gen)").
adc_io* adc_SDI2FPGA_gen_io_create(zet_board* board, const uint32_t* chipData, uint32_t address,
                                   uint8_t clockAddress);
// Writes the rate table the FPGA's rate code asks for, when it changed.
void SI5324_verify_frequency_mode(adc_io* io);
int SDI2FPGA_measure_mode(adc* a, ioctl_vgaparams* block);
extern const adc_type adc_SDI2FPGA;
adc* adc_SDI2FPGA_create(vgrabber* g, adc_io* io);
