// The front-end's register layer: the plain object and its chip register
// access over the board's I2C bus.
#include "common/driver/adc.h"

#include <cstring>

#include "common/driver/i2c.h"
#include "common/driver/zet_errno.h"

// Builds a plain register layer on the heap. The block is zeroed first, so fields not set here
// start as zero. chipData is kept as a pointer, not copied, so the array must outlive the object.
adc_io* adc_io_default_create(zet_board* board, const adc_io_type* type, const uint32_t* chipData,
                              uint32_t address)
{
    auto* io = static_cast<adc_io*>(zetcom_malloc(sizeof(adc_io)));
    if (!io) return nullptr;
    memset(io, 0, sizeof *io);
    io->type = type;
    io->chip_data = chipData;
    io->board = board;
    io->address = address;
    io->free = adc_io_default_free;
    return io;
}

void adc_io_default_free(adc_io* io) { zetcom_free(io); }

// Word 0 of the chip data is the answer; with no object or no chip data it is 2.
uint32_t adc_io_pixels_per_clock(const adc_io* io) { return io && io->chip_data ? io->chip_data[0] : 2; }

int adc_io_read(adc_io* io, uint8_t reg, void* buffer, uint32_t length)
{
    const int r = io ? i2c_read(io->board, uint8_t(io->address), reg, buffer, length) : -ZET_EFAULT;
    // A failed read leaves zeros instead of stale bytes, so callers that ignore the result still
    // work on a defined value.
    if (r < 0 && buffer) memset(buffer, 0, length);
    return r;
}

int adc_io_setreg(adc_io* io, uint8_t reg, uint8_t value)
{
    return io ? i2c_write(io->board, uint8_t(io->address), reg, &value, 1) : -ZET_EFAULT;
}
