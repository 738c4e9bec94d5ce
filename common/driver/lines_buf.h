// The line buffer record (`lines_buf`): a counted block of line entries in
// which a grab I/O object hands completed parts of an image to the caller of
// read_image_lines. One allocation: the 40-byte header, the table of entry
// addresses, then the entries (the caller chooses the entry size; every
// entry starts with lines_buf_line). The functions that make, retain and
// release line buffers belong to the frame transfer.
#pragma once

#include <cstddef>
#include <cstdint>

struct lines_buf;

struct lines_buf_line {
    uint32_t index;   // position in the table
    uint32_t line;    // line number (what it holds is the producer's)
    uint32_t length;  // bytes of data in use
    uint8_t* data;
};

struct lines_buf {
    int32_t count;              // entries
    int32_t in_use;             // entries 0 .. in_use - 1 hold data
    volatile int32_t refcount;  // changed atomically
    uint32_t entry_size;        // bytes of one entry (at least sizeof(lines_buf_line))
    lines_buf_line** lines;     // the table of entry addresses
    // Called for every entry with data at the last release.
    void (*release)(lines_buf* buffer, lines_buf_line* line);
    void* context;              // the release callback's
};

static_assert(sizeof(void*) != 8 || sizeof(lines_buf) == 40, "lines_buf header");
static_assert(offsetof(lines_buf_line, data) == 16 || sizeof(void*) != 8, "lines_buf_line.data");
