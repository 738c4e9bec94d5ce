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

// ---------------------------------------------------------------------------
// Making, sharing and reading line buffers

struct grabber;
struct ioctl_vgaparams;

// One zeroed allocation of `count` entries of `entry_size` bytes (at least
// sizeof(lines_buf_line); rounded up to 8 so that every entry is aligned):
// reference count 1, each entry with its index and its table slot. NULL for
// a negative count, a smaller entry size or when memory is short.
lines_buf* lines_buf_alloc_helper(int32_t count, uint32_t entry_size);
// Adds a reference (atomically); returns the buffer.
lines_buf* lines_buf_retain(lines_buf* buffer);
// Drops a reference (atomically); the last one calls the release callback
// for every entry whose data is set, then frees the block. NULL is ignored.
void lines_buf_release(lines_buf* buffer);
// Every entry's length and the in-use count to 0.
void lines_buf_clear(lines_buf* buffer);
// Sum of the lengths of the entries in use.
uint64_t lines_buf_total(const lines_buf* buffer);
// Whether a line buffer still fits a request of the grabber: without a mode
// (mode width or height 0), 1 exactly when there is no buffer; otherwise the
// buffer's count must be the grabber protocol's bufcount for the request and
// every entry's line its bufsize.
int lines_buf_ok(const lines_buf* buffer, grabber* g, const ioctl_vgaparams* request);
