// I2C transfers on a board's bus: the request record and the read and write
// functions, which run the grab I/O object's i2c_access slot on the gate.
#pragma once

#include <cstdint>

#include "common/driver/zet_board.h"

struct i2c_request {
    uint8_t address;  // device address
    uint8_t reg;      // register
    void* buffer;
    uint32_t length;
    uint32_t read;    // non-zero: read
};

// 0 or a positive count, or -errno (-ZET_EINVAL without the slot).
int i2c_read(zet_board* board, uint8_t address, uint8_t reg, void* buffer, uint32_t length);
int i2c_write(zet_board* board, uint8_t address, uint8_t reg, const void* buffer, uint32_t length);
// The gate action: runs slot 13 with the request (argument: i2c_request*).
int i2c_access_io(zet_board* board, void* request);
