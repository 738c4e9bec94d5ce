// The TVP5150 video decoder (S-Video and composite inputs): its register
// layer (reset, patch download, status read-out), the PAL/NTSC measurement
// and the video-format property.
#pragma once

#include <cstdint>

#include "common/driver/adc.h"
#include "records/ZetVesaModes.h"

inline constexpr uint32_t TVP5150_FIRMWARE_SIZE = 6051;
// The decoder's patch code, written byte by byte to register 0x7E.
extern const uint8_t* const TVP5150_FIRMWARE;  // TVP5150_FIRMWARE_SIZE bytes

extern const vesa_videomode vm_pal;
extern const vesa_videomode vm_ntsc;

// The layer at `address` (0x5D for 0); NULL when memory is short.
adc_io* adc_TVP5150_io_create(zet_board* board, const uint32_t* chipData, uint32_t address);
adc* adc_TVP5150_create(vgrabber* g, adc_io* io);
extern const adc_type adc_TVP5150;

int TVP5150_measure_mode(adc* a, ioctl_vgaparams* block);
int TVP5150_property_support(adc* a, uint32_t property);
int TVP5150_property_get(adc* a, uint32_t property, uint32_t* value);
int TVP5150_property_set(adc* a, uint32_t property, uint32_t value);
