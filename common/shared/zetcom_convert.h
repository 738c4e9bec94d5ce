// Frame conversion dispatch between format ids, fills in one colour, and the
// in-place conversion of a network frame record into a requested format.
#pragma once

#include "common/shared/zetcom_format.h"
#include "records/zet_ioctl.h"
#include "tobra/s_def.h"

// Converts a width x height frame from the id of srcFormat to the id of
// dstFormat (only the 16-bit ids matter). Equal ids copy the frame's bytes
// (none for an unknown id, still true). Returns false, leaving the
// destination untouched, for a pair without a converter, a negative size, a
// frame above ZETCOM_MAX_FRAME_BYTES, or a shared or null source where the
// converter cannot work in place (a null source means: convert dst in place).
// average (non-zero) averages the chroma of row pairs in the YUY2 to 4:2:0
// converters; the library and the driver pass 0.
bool zetcom_convert(uint8_t* dst, uint32_t dstFormat, const uint8_t* src, uint32_t srcFormat, int32_t width,
                    int32_t height, int32_t average);

// Paints count bytes in one colour in the format's layout. An unsupported id
// logs at level 3 and zeroes the buffer.
void zetcom_fill(uint8_t* buffer, int32_t count, uint32_t format, uint8_t red, uint8_t green, uint8_t blue);

// Converts a YUY2 frame record in place into the id of format (RGB4, RGB8,
// RGB16, BGR16 or 2VUY; equal ids only clear the upper 16 bits of the
// record's word). RGB16 and BGR16 turn the picture upside down when bit 31 of
// the request differs from the frame's. Updates the record's format and image
// length. False, with the record unchanged, when not offered or when the
// record's lengths do not hold the picture.
bool Imbrex_ConvertFrame(ioctl_grabframe2* frame, uint32_t format);
