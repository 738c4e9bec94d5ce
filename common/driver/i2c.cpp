// I2C transfers on a board's bus: a request record run on the board's gate
// through the grab I/O object's i2c_access slot.
#include "common/driver/i2c.h"

#include "common/driver/grab_io.h"
#include "common/driver/zet_errno.h"

int i2c_access_io(zet_board* board, void* request)
{
    const auto* r = static_cast<const i2c_request*>(request);
    return grab_io_i2c_access(board->io, r->address, r->reg, r->buffer, r->length, int(r->read));
}

int i2c_read(zet_board* board, uint8_t address, uint8_t reg, void* buffer, uint32_t length)
{
    if (!board) return -ZET_EFAULT;
    i2c_request request{address, reg, buffer, length, 1};
    return board_perform_io(i2c_access_io, board, &request);
}

int i2c_write(zet_board* board, uint8_t address, uint8_t reg, const void* buffer, uint32_t length)
{
    if (!board) return -ZET_EFAULT;
    i2c_request request{address, reg, const_cast<void*>(buffer), length, 0};
    return board_perform_io(i2c_access_io, board, &request);
}
