// Line buffers: one counted allocation of a header, the table of entry
// addresses and the entries; shared between a producer and the readers of
// its image parts, freed at the last release.
#include "common/driver/lines_buf.h"

#include <cstring>

#include "common/driver/grab_protocol.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_os.h"
#include "platform/kern/kern.h"

// Makes, shares and checks line buffers that live in a single block, so one free disposes of
// header, table and entries together. A buffer starts with one reference; each retain needs a
// matching release, and the last release hands entries that have data to the callback before the
// block goes. Producers fill entries and set in_use, which clearing resets and totalling reads.
lines_buf* lines_buf_alloc_helper(int32_t count, uint32_t entry_size)
{
    if (count < 0 || entry_size < sizeof(lines_buf_line)) return nullptr;
    // Rounds up to a multiple of 8: 33 becomes 40, and 40 stays 40.
    const uint64_t entry = (uint64_t(entry_size) + 7) & ~uint64_t(7);
    const uint64_t table = sizeof(lines_buf) + uint64_t(count) * sizeof(lines_buf_line*);
    // With 8-byte pointers, two entries of 24 bytes need 40 + 16 + 48 = 104 bytes. The 64-bit sums
    // cannot wrap for any count and entry size, so the limit below sees the true total.
    const uint64_t total = table + uint64_t(count) * entry;
    if (entry > UINT32_MAX || total > uint64_t(INT32_MAX)) return nullptr;
    auto* block = static_cast<uint8_t*>(zetcom_malloc(size_t(total)));
    if (!block) return nullptr;
    memset(block, 0, size_t(total));
    auto* b = reinterpret_cast<lines_buf*>(block);
    b->count = count;
    b->refcount = 1;
    b->entry_size = uint32_t(entry);
    b->lines = reinterpret_cast<lines_buf_line**>(block + sizeof(lines_buf));
    for (int32_t i = 0; i < count; i++) {
        auto* line = reinterpret_cast<lines_buf_line*>(block + table + uint64_t(i) * entry);
        line->index = uint32_t(i);
        b->lines[i] = line;
    }
    return b;
}

lines_buf* lines_buf_retain(lines_buf* buffer)
{
    if (buffer) Kern_AtomicIncrement32(&buffer->refcount);
    return buffer;
}

void lines_buf_release(lines_buf* buffer)
{
    // The decrement yields the value from before it, so 1 marks the last reference.
    if (!buffer || Kern_AtomicDecrement32(&buffer->refcount) != 1) return;
    // Walks the whole table rather than in_use, because a cleared buffer can still have data
    // pointers to give back.
    if (buffer->release)
        for (int32_t i = 0; i < buffer->count; i++)
            if (buffer->lines[i]->data) buffer->release(buffer, buffer->lines[i]);
    zetcom_free(buffer);
}

void lines_buf_clear(lines_buf* buffer)
{
    if (!buffer) return;
    // Only the lengths are reset; the data pointers stay for reuse.
    for (int32_t i = 0; i < buffer->count; i++) buffer->lines[i]->length = 0;
    buffer->in_use = 0;
}

uint64_t lines_buf_total(const lines_buf* buffer)
{
    if (!buffer) return 0;
    uint64_t total = 0;
    // Clamped to count so that a larger in_use cannot run past the table.
    const int32_t used = buffer->in_use < buffer->count ? buffer->in_use : buffer->count;
    for (int32_t i = 0; i < used; i++) total += buffer->lines[i]->length;
    return total;
}

int lines_buf_ok(const lines_buf* buffer, grabber* g, const ioctl_vgaparams* request)
{
    if (request->mode.HorAddrTime == 0 || request->mode.VerAddrTime == 0) return buffer == nullptr;
    if (!buffer || !g) return 0;
    grab_protocol* p = vgrabber_of(g)->protocol;
    if (uint64_t(buffer->count) != grab_protocol_bufcount(p, request)) return 0;
    const uint32_t line = grab_protocol_bufsize(p, request);
    for (int32_t i = 0; i < buffer->count; i++)
        if (buffer->lines[i]->line != line) return 0;
    return 1;
}
