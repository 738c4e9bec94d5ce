// The grab I/O object of a GN4124 board: the bounce page for unaligned image
// tails, the scratch buffer of the planar fix-up and the staging buffer of
// planar frames.
#pragma once

#include <cstdint>

#include "common/driver/grab_buf.h"
#include "common/driver/grab_io.h"

struct dma_memory;

struct gn4124_io {
    grab_io head;          // type gn4124_io_type
    dma_memory* bounce;    // one page, device to memory
    uint8_t* scratch;
    uint32_t scratch_size;
    grab_buf stage;        // whole planar images whose aligned layout outgrows the caller's length
};
