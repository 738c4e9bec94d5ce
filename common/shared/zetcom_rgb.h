// Packed RGB converters and fills, the palettes of the indexed formats and
// the channel masks of the 16-bit formats.
//
// Converters: (destination, source, source byte count); they read whole
// pixels while a whole pixel remains. Those that never grow a pixel accept a
// null source and then convert the destination buffer where it lies (the
// output is written behind the read position). The ARGB32 expansions refuse a
// null source and any overlap of source and destination.
#pragma once

#include "tobra/s_def.h"

// Palettes: four bytes blue, green, red, 0 per entry.
extern const uint8_t zet_palette_4bpp[16][4];
extern const uint8_t zet_palette_8bpp[256][4];
extern const uint8_t zet_palette_y8[256][4];
// Channel masks red, green, blue.
extern const uint32_t zet_mask_rgb16[3];
extern const uint32_t zet_mask_bgr16[3];

// In place allowed (null source).
void zetcom_convertRGB24toBGR24(uint8_t* dst, const uint8_t* src, int32_t count); // also BGR24 to RGB24
void zetcom_convertRGB24toRGB16(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convertBGR24toRGB16(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convertRGB24toBGR16(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convertBGR24toBGR16(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convertRGB24toRGB8(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convertBGR24toRGB8(uint8_t* dst, const uint8_t* src, int32_t count);
// Two pixels a byte, the first in the high nibble; an odd last pixel fills the
// high nibble of a last byte whose low nibble is 0.
void zetcom_convertRGB24toRGB4(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convertBGR24toRGB4(uint8_t* dst, const uint8_t* src, int32_t count);
// The RGB16 and BGR16 words written byte by byte, low byte first.
void zetcom_convertRGB24toRGB16LE(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convertRGB24toBGR16LE(uint8_t* dst, const uint8_t* src, int32_t count);

// Source required.
void zetcom_convertRGB24toARGB32(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convertBGR24toARGB32(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convertARGB32toRGB24(uint8_t* dst, const uint8_t* src, int32_t count);
void zetcom_convertARGB32toBGR24(uint8_t* dst, const uint8_t* src, int32_t count);

// BGR24 rows to rows padded to a multiple of 4 bytes (width x height pixels).
void zetcom_convertBGR24toBGR24(uint8_t* dst, const uint8_t* src, int32_t width, int32_t height);

// Fills of count bytes.
void zetcom_fill16(uint8_t* buffer, int32_t count, uint8_t low, uint8_t high);
void zetcom_fillRGB16(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue);
void zetcom_fillBGR16(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue);
void zetcom_fillRGB24(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue);
void zetcom_fillBGR24(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue);
void zetcom_fillARGB32(uint8_t* buffer, int32_t count, uint8_t red, uint8_t green, uint8_t blue);

// Pixel packing shared by the converters and fills.
inline constexpr uint16_t zetcom_pack_rgb16(uint32_t r, uint32_t g, uint32_t b) {
    return uint16_t(((r >> 3) << 11) | ((g << 3) & 0x7E0) | (b >> 3));
}
inline constexpr uint16_t zetcom_pack_bgr16(uint32_t r, uint32_t g, uint32_t b) {
    return uint16_t(((b >> 3) << 11) | ((g << 3) & 0x7E0) | (r >> 3));
}
inline constexpr uint8_t zetcom_pack_rgb8(uint32_t r, uint32_t g, uint32_t b) {
    return uint8_t((r & 0xC0) | ((g >> 2) & 0x38) | (b >> 5));
}
inline constexpr uint8_t zetcom_pack_rgb4(uint32_t r, uint32_t g, uint32_t b) {
    return uint8_t(((b >> 4) & 8) | ((g >> 5) & 6) | (r >> 7));
}
