// Grab buffers (`grab_buf`) that a frame protocol keeps between grabs, and
// the reusable frame buffers (`grab_frame`) of a video grabber. Each knows how
// its memory was obtained (kernel heap, or 4 KiB-aligned memory whose size is
// a multiple of 4 KiB) through the release function it stores. Buffers are
// kept while the size asked for stays the same; frame buffers only grow.
#pragma once

#include <cstdint>

struct zet_board;

// Bytes of a width x height image in a format (width x height x bits per
// pixel / 8, the bits by the rule of zetcom_format_bpp), computed in 64 bits:
// -1 for a negative width or height or more than INT32_MAX bytes.
int64_t grab_image_size(uint32_t format, int64_t width, int64_t height);

typedef void (*grab_mem_release_fn)(void* memory, uint32_t size);
typedef void* (*grab_mem_alloc_fn)(uint32_t size);

// Release functions: kernel heap (zetcom_free) and 4 KiB-aligned memory.
void grab_buf_mem_free(void* memory, uint32_t size);
void grab_buf_mem_free_dma(void* memory, uint32_t size);
// The matching allocations (NULL when memory is short; the aligned one also
// for 0 bytes).
void* grab_buf_mem_alloc(uint32_t size);
void* grab_buf_mem_alloc_dma(uint32_t size);

struct grab_buf {
    void* ptr;
    uint32_t size;
    grab_mem_release_fn release;  // how ptr was obtained; NULL when empty
};

// Memory of `size` bytes from the heap, or of `size` rounded up to a multiple
// of 4096 aligned to 4096 (_dma). A buffer that already has exactly that size
// from the same kind of memory is kept (*fresh = 0); otherwise the old memory
// is released and new memory taken (*fresh = 1). On failure the buffer is
// empty, *fresh = 0 and NULL is returned. `fresh` may be NULL.
void* grab_buf_realloc(grab_buf* buffer, uint32_t size, int* fresh);
void* grab_buf_realloc_dma(grab_buf* buffer, uint32_t size, int* fresh);
// Releases the memory and empties the buffer.
void grab_buf_free(grab_buf* buffer);

struct grab_frame {
    void* ptr;
    uint32_t size;      // bytes of the current image
    int32_t width;
    int32_t height;
    uint32_t format;    // ZetFormat word
    uint32_t capacity;  // bytes allocated
    grab_mem_alloc_fn alloc;
    grab_mem_release_fn release;
};

// An empty frame that takes heap memory, or 4 KiB-aligned memory (_dma, for
// hardware that needs page-aligned buffers).
void grab_frame_init(grab_frame* frame);
void grab_frame_init_dma(grab_frame* frame);
// Makes the frame hold a width x height image in `format`: the image size
// (64-bit, refused above INT32_MAX), rounded up to the board's grab I/O
// alignment when it has one. Grows only: memory is replaced when the
// capacity is smaller (failure empties the frame and gives 0). Records size,
// width, height and format. 1, or 0 (also for a width or height below 1).
int grab_frame_buf_realloc(zet_board* board, grab_frame* frame, int32_t width, int32_t height, uint32_t format);
// Releases the memory and empties the frame; it keeps its kind of memory.
void grab_frame_buf_free(grab_frame* frame);
