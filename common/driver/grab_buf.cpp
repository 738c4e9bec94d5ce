// Grab buffers of the frame protocols and frame buffers of the video
// grabbers: heap or 4 KiB-aligned memory, kept while the size holds.
#include "common/driver/grab_buf.h"

#include <climits>
#include <cstring>

#include "common/driver/grab_io.h"
#include "common/driver/zet_os.h"
#include "common/shared/zetcom_format.h"
#include "platform/kern/kern.h"

namespace {

// Must stay a power of two, because the rounding in grab_buf_realloc_dma uses it as a mask.
constexpr uint64_t kPage = 4096;

// The release function also identifies the kind of memory, so a heap buffer of the right size is
// not reused for an aligned request. Old memory goes back before new memory is taken: the two
// never exist together, the contents are lost, and a failure leaves the buffer empty.
void* Realloc(grab_buf* b, uint32_t size, int* fresh, grab_mem_alloc_fn alloc, grab_mem_release_fn release)
{
    if (fresh) *fresh = 0;
    if (b->ptr && b->size == size && b->release == release) return b->ptr;
    grab_buf_free(b);
    void* memory = alloc(size);
    if (!memory) return nullptr;
    b->ptr = memory;
    b->size = size;
    b->release = release;
    if (fresh) *fresh = 1;
    return memory;
}

}  // namespace

int64_t grab_image_size(uint32_t format, int64_t width, int64_t height)
{
    if (width < 0 || height < 0 || width > INT32_MAX || height > INT32_MAX) return -1;
    const uint64_t pixels = uint64_t(width) * uint64_t(height);  // below 2^62
    // More pixels than this cannot fit at any bits per pixel above 0 and
    // would overflow when multiplied by 32.
    const uint64_t bpp = uint64_t(zetcom_format_bpp(format));
    if (bpp && pixels > uint64_t(INT32_MAX) * 8) return -1;
    // The division rounds down, so bits that do not fill a last byte are not counted.
    const uint64_t bytes = pixels * bpp / 8;
    return bytes > uint64_t(INT32_MAX) ? -1 : int64_t(bytes);
}

// The size is not needed for heap memory; the parameter is there so that both release functions
// fit one pointer type.
void grab_buf_mem_free(void* memory, uint32_t) { zetcom_free(memory); }
void grab_buf_mem_free_dma(void* memory, uint32_t size) { Kern_FreeAligned(memory, size); }
void* grab_buf_mem_alloc(uint32_t size) { return zetcom_malloc(size); }
void* grab_buf_mem_alloc_dma(uint32_t size) { return Kern_MallocAligned(size, kPage); }

void* grab_buf_realloc(grab_buf* buffer, uint32_t size, int* fresh)
{
    return Realloc(buffer, size, fresh, grab_buf_mem_alloc, grab_buf_mem_free);
}

void* grab_buf_realloc_dma(grab_buf* buffer, uint32_t size, int* fresh)
{
    // The sum is made in 64 bits so that sizes near 4 GiB do not wrap to a small value. 5000
    // becomes 8192, so a later request for 8000 bytes keeps the same memory.
    const uint64_t rounded = (uint64_t(size) + kPage - 1) & ~(kPage - 1);
    if (rounded > UINT32_MAX) {
        // Leaves the same state as a failed allocation: an empty buffer and no fresh memory.
        if (fresh) *fresh = 0;
        grab_buf_free(buffer);
        return nullptr;
    }
    return Realloc(buffer, uint32_t(rounded), fresh, grab_buf_mem_alloc_dma, grab_buf_mem_free_dma);
}

// The stored size is the one allocated, already rounded for aligned memory, as its release needs.
// Clearing the fields makes a second call do nothing.
void grab_buf_free(grab_buf* buffer)
{
    if (buffer->ptr && buffer->release) buffer->release(buffer->ptr, buffer->size);
    buffer->ptr = nullptr;
    buffer->size = 0;
    buffer->release = nullptr;
}

// Overwrites the fields without releasing anything, so a frame that still holds memory must go
// through grab_frame_buf_free first.
void grab_frame_init(grab_frame* frame)
{
    memset(frame, 0, sizeof *frame);
    frame->alloc = grab_buf_mem_alloc;
    frame->release = grab_buf_mem_free;
}

void grab_frame_init_dma(grab_frame* frame)
{
    memset(frame, 0, sizeof *frame);
    frame->alloc = grab_buf_mem_alloc_dma;
    frame->release = grab_buf_mem_free_dma;
}

int grab_frame_buf_realloc(zet_board* board, grab_frame* frame, int32_t width, int32_t height, uint32_t format)
{
    if (width < 1 || height < 1) return 0;
    const int64_t image = grab_image_size(format, width, height);
    if (image < 0) return 0;
    uint64_t bytes = uint64_t(image);
    // An alignment of 0 means no rounding. The division works for any other alignment, not just
    // powers of two: with 64, 1000 bytes become 1024.
    if (const uint32_t a = grab_io_align(board ? board->io : nullptr)) bytes = (bytes + a - 1) / a * a;
    // Tested again because rounding up can push a size that was just within the limit over it.
    if (bytes > uint64_t(INT32_MAX)) return 0;
    // A smaller image keeps the larger memory, so switching between sizes does not allocate each
    // time. Growing discards the old picture.
    if (frame->capacity < bytes) {
        grab_frame_buf_free(frame);
        frame->ptr = frame->alloc(uint32_t(bytes));
        if (!frame->ptr) return 0;
        frame->capacity = uint32_t(bytes);
    }
    frame->size = uint32_t(bytes);
    frame->width = width;
    frame->height = height;
    frame->format = format;
    return 1;
}

void grab_frame_buf_free(grab_frame* frame)
{
    // The release gets the capacity, not the size, since size may describe a smaller image placed
    // in the same memory later. alloc and release are left set so that the frame can be filled
    // again.
    if (frame->ptr) frame->release(frame->ptr, frame->capacity);
    frame->ptr = nullptr;
    frame->size = 0;
    frame->width = 0;
    frame->height = 0;
    frame->format = 0;
    frame->capacity = 0;
}
