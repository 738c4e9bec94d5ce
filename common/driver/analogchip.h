// The video front-ends of the analog VGA and DVI inputs: the ISL98001 and
// ISL98002 digitisers (one front-end type "ISL9800x" over two register
// layers), the SiI7181 DVI receiver, and the board-FPGA side every front-end
// shares (analogchip_fpga.h).
//
// Chip registers go over I2C (adc_io_setreg, adc_io_read), FPGA registers
// through the gated accessors of fpga.h. A register layer's chip data is
// three words supplied by the board: k pixels per FPGA clock, q the divisor
// of the pixel count, d the start delay in FPGA clocks; none may be 0.
#pragma once

#include <cstdint>

#include "common/driver/adc.h"
#include "common/driver/analogchip_fpga.h"

// Analog timing record: six little-endian u16 T0..T5.
inline constexpr uint32_t ISL_TIMINGS_SIZE = 12;

// ---------------------------------------------------------------------------
// ISL9800x

struct isl9800x_io {
    adc_io head;
    uint8_t last_sync_class;  // 4 at creation
};

extern const adc_type adc_ISL98001;
extern const adc_io_type adc_ISL98001_io;
extern const adc_io_type adc_ISL98002_io;

adc* adc_ISL9800x_create(vgrabber* g, adc_io* io, uint16_t calibOffset);
adc* adc_ISL9800x_create_default(vgrabber* g, adc_io* io);  // calibration at 24
// Address 0 means 0x4C; NULL for missing or zero chip data or no memory.
adc_io* adc_ISL98001_io_create(zet_board* board, const uint32_t* chipData, uint32_t address);
adc_io* adc_ISL98002_io_create(zet_board* board, const uint32_t* chipData, uint32_t address);
adc_io* ISL9800x_io_create(zet_board* board, const uint32_t* chipData, uint32_t address, const adc_io_type* type);
void ISL9800x_io_free(adc_io* io);

int ISL9800x_measure_mode(adc* a, ioctl_vgaparams* params);
int ISL9800x_reset(adc* a, int32_t mode);
int ISL98001_io_init(adc_io* io, ioctl_vgaparams* params);
int ISL98002_io_init(adc_io* io, ioctl_vgaparams* params);
int ISL9800x_io_get_timings(adc_io* io, void* buffer, uint32_t length);
int ISL9800x_io_setparameters(adc_io* io, const ioctl_vgaparams* params, const void* chip, uint32_t chipLength);
int ISL9800x_adc_io_colorspace(adc_io* io, const ioctl_vgaparams* params);
// Sync class 0..4 from chip registers 0x01 and 0x02, or -errno.
int ISL98002_detect_sync_type(adc_io* io);
int ISL98002_sync_class(uint8_t s1, uint8_t s2);
int ISL98002_analogchip_init(adc_io* io, ioctl_vgaparams* params);
int ISL98002_analogchip_estimate_timings(adc_io* io, uint8_t record[ISL_TIMINGS_SIZE]);
int ISL98002_analogchip_setparameters(adc_io* io, const ioctl_vgaparams* params);

// ---------------------------------------------------------------------------
// SiI7181

struct sii7181_io {
    adc_io head;
    uint8_t link_selection;  // 0 automatic, 1 single link, 2 dual link
    uint8_t stats[20];       // the last FPGA statistics
};

struct sii7181_adc {
    adc head;
    uint8_t dvi_mode;  // the DVI mode selection (property 1)
};

extern const adc_type adc_SiI7181;
extern const adc_io_type adc_SiI7181_io;

// The register layer is freed when the front-end cannot be made.
adc* adc_SiI7181_create(vgrabber* g, adc_io* io);
void SiI7181_free(adc* a);
adc_io* adc_SiI7181_io_create(zet_board* board, const uint32_t* chipData);
adc_io* SiI7181_io_create(zet_board* board, const uint32_t* chipData, const adc_io_type* type);
void SiI7181_io_free(adc_io* io);

int SiI7181_getparams(adc* a, void* buffer, uint32_t length);
int SiI7181_property_support(adc* a, uint32_t property);
int SiI7181_property_get(adc* a, uint32_t property, uint32_t* value);
int SiI7181_property_set(adc* a, uint32_t property, uint32_t value);
int SiI7181_io_init(adc_io* io, ioctl_vgaparams* params);
int SiI7181_io_get_timings(adc_io* io, void* buffer, uint32_t length);
int SiI7181_io_setparameters(adc_io* io, const ioctl_vgaparams* params, const void* chip, uint32_t chipLength);
int SiI7181_analogchip_init(adc_io* io, ioctl_vgaparams* params);
int SiI7181_analogchip_setparameters(adc_io* io, const ioctl_vgaparams* params);
int SiI7181_setDviLinkMode(adc_io* io);
int SiI7181_analogchip_estimate_timings(adc_io* io, uint8_t record[DVI_TIMINGS_SIZE]);
int SiI7181_io_getSyncs(adc_io* io);
