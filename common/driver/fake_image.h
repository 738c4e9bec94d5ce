// The simulated device: a board whose FPGA must be upgraded before it can
// capture wraps its grab I/O object into a "FakeIO" that delivers a built-in
// test picture at 25 frames per second per grabber (converted and scaled to
// the request), and its video front-ends into "FakeADC"s that report a fixed
// progressive signal of the picture's size. Register, I2C, EEPROM and FPGA
// programming calls still reach the wrapped real object.
#pragma once

#include <cstdint>

#include "common/driver/adc.h"
#include "common/driver/grab_io.h"

// A built-in picture: stored bytes (compression code of fpga.h), their
// picture format (ZetFormat id) and size.
struct fake_image {
    const uint8_t* data;
    uint32_t length;       // stored bytes
    uint32_t compression;  // FPGA_COMPRESSION_*
    uint32_t format;       // ZetFormat id of the unpacked picture
    uint32_t width;
    uint32_t height;
};

// The second-generation board's picture: 640 x 480 BGR24 colour bars, zlib
// compressed (generated at build time).
extern const fake_image gen2_fake_image;

// Frames of one grabber come at most every this many ms.
inline constexpr uint32_t FAKE_IMAGE_FRAME_MS = 40;

// A FakeIO over `real` (which it owns from then on), or NULL when memory is
// short or an argument is missing (`real` stays the caller's then).
grab_io* fake_image_io_create(grab_io* real, const fake_image* picture);
// The wrapped real object when io is a FakeIO (the wrapper is deleted
// without it), else io unchanged.
grab_io* fake_image_io_restore(grab_io* io);
bool fake_image_io_is(const grab_io* io);
// The grabber's position among the board's video grabbers (the delivery
// table grows to hold it), or -1.
int fake_image_prepare_grabber_context(grab_io* io, grabber* g);

// A FakeADC over `real` (owned from then on) reporting width x height at
// 25 Hz; NULL for a zero size, a missing argument or no memory (`real`
// stays the caller's then).
adc* fake_adc_create(adc* real, uint32_t width, uint32_t height);
// Frees the wrapped front-end, the name and the object.
void fake_adc_free(adc* a);
bool fake_adc_is(const adc* a);
// The front end a FakeADC wraps (NULL for anything else).
const adc* fake_adc_real(const adc* a);
