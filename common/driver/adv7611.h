// The ADV7611 HDMI receiver: register fields of its three maps, chip start
// and register set-up, the FPGA side of its capture, the single-chip
// register layer "ADV7611(video)" and the dual-link front-end "ADV7611(DL)"
// that the FPGA builds from two receivers. Runs on the board's gate.
#pragma once

#include <cstdint>

#include "common/driver/adc.h"

// One receiver: the board and the bus addresses of its IO, HDMI and CP maps
// (the second-generation board gives routed virtual addresses).
struct ADV7611_chip {
    zet_board* board;
    uint32_t initialised;
    uint32_t io_map;
    uint32_t hdmi_map;
    uint32_t cp_map;
};

enum : uint32_t { ADV7611_MAP_IO = 0, ADV7611_MAP_HDMI = 1, ADV7611_MAP_CP = 2 };
enum : uint32_t { ADV7611_RO = 0, ADV7611_RW = 1, ADV7611_WO = 2 };

struct ADV7611_reg {
    uint32_t map;
    uint32_t kind;
    uint8_t reg;
    uint8_t value;  // reset content: written by reset_reg, read when the bus fails
};
struct ADV7611_field {
    ADV7611_reg r;
    uint8_t mask;
    uint8_t shift;
};

extern const ADV7611_field MAIN_RESET, POWER_DOWN, HDMI_SLAVE_ADDR, CP_SLAVE_ADDR, OP_FORMAT_SEL, RGB_OUT,
    CP_COMPLETE_BYPASS_IN_HDMI_MODE, TRISTATE, DIS_CABLE_DET_RST, CLOCK_TERMA_DISABLE, QZERO_RGB_FULL, EQ_DYN1_LF,
    EQ_DYN1_HF, HDMI_CONTENT_ENCRYPTED, HDMI_COLORSPACE, DE_REGEN_FILTER_LOCKED, HDMI_FRUN_EN;

// Flag 0, maps 0x4C, 0x34, 0x22.
void ADV7611_init(ADV7611_chip* chip, zet_board* board);

uint8_t ADV7611_read_reg(ADV7611_chip* chip, const ADV7611_reg& reg);
int ADV7611_read_bit(ADV7611_chip* chip, const ADV7611_field& f);
int ADV7611_read_bits(ADV7611_chip* chip, const ADV7611_field& f);
int ADV7611_set_bit(ADV7611_chip* chip, const ADV7611_field& f);
int ADV7611_clear_bit(ADV7611_chip* chip, const ADV7611_field& f);
int ADV7611_write_bits(ADV7611_chip* chip, const ADV7611_field& f, uint8_t value);
int ADV7611_reset_reg(ADV7611_chip* chip, const ADV7611_reg& reg);

void ADV7611_init_hw(ADV7611_chip* chip);
void ADV7611_deinit_hw(ADV7611_chip* chip);
void ADV7611_init_i2c(ADV7611_chip* chip);
int ADV7611_init_fpga(zet_board* board);
// saved: link byte, then 20 bytes of statistics.
void ADV7611_fpga_get_timings(zet_board* board, uint8_t saved[21], uint8_t link, uint8_t* record);
int ADV7611_get_syncs(ADV7611_chip* chip);
int ADV7611_get_colorspace(ADV7611_chip* chip);
void ADV7611_configure_cp(ADV7611_chip* chip, int colorspace);
void ADV7611_update_timings(ADV7611_chip* chip, uint8_t* record);

// Register layers and the dual-link front-end.
adc_io* adc_ADV7611_io_create(zet_board* board, const uint32_t* chipData, ADV7611_chip* chip);
adc* adc_create_ADV7611_DL(vgrabber* g, const uint32_t* chipData, ADV7611_chip* first, ADV7611_chip* second);
int ADV7611_DL_get_syncs(adc_io* io);
extern const adc_type adc_ADV7611_DL;
