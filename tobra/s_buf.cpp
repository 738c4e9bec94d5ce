// Buffer, the circular byte buffer with a byte order, and the byte-order
// helpers. Storage comes from MEM_AllocN only (no reallocation), so the same
// source also builds for the kernel library.
#include "tobra/s_buf.h"

#include <cstring>

#include "tobra/s_mem.h"

namespace {

bool Owns(const Buffer* b) { return (b->flags & BUFFER_OWNS) != 0; }

// Content runs over the end of storage (or fills it with start == end).
bool Wrapped(const Buffer* b) {
    return b->end < b->start || (b->end == b->start && (b->flags & BUFFER_FULL));
}

// Going back to 0 rather than stopping where the content ended leaves the whole storage as one run
// for the next put.
void SetEmpty(Buffer* b) {
    b->start = b->end = 0;
    b->flags &= ~BUFFER_FULL;
}

// Only releases the block and leaves data pointing at it, so callers assign the new block right
// after. The ownership flag must still describe the old block when this runs.
void FreeStorage(Buffer* b) {
    if (Owns(b)) MEM_Free(b->data);
}

// Copies the content, in order, to dst (which has room for it).
void CopyOut(const Buffer* b, uint8_t* dst, size_t size) {
    // A buffer without storage has null data, and memcpy must not be given null even for zero
    // bytes.
    if (size == 0) return;
    if (Wrapped(b)) {
        // With alloc 10, start 8 and end 3, a size of 5 takes 2 bytes from offset 8 and then 3
        // from the front. A size of 1 stays within the head, and the second copy is empty.
        size_t head = b->alloc - b->start;
        if (head > size) head = size;
        std::memcpy(dst, b->data + b->start, head);
        std::memcpy(dst + head, b->data, size - head);
    } else {
        std::memcpy(dst, b->data + b->start, size);
    }
}

// Advances the read position over count held bytes.
void Consume(Buffer* b, size_t count) {
    if (count == 0) return;
    size_t s = b->start + count;
    // Wrapped looks at start and the full flag, so it has to be asked before either changes.
    // Unwrapped content that ends at alloc needs no folding: s then equals end and the buffer is
    // reset below.
    if (s >= b->alloc && Wrapped(b)) s -= b->alloc;
    b->start = s;
    b->flags &= ~BUFFER_FULL;
    if (b->start == b->end) SetEmpty(b);
}

// May return null. The Init functions ignore a null buffer, so the Create functions pass the
// result on unchecked and return null themselves.
Buffer* NewBuffer() { return static_cast<Buffer*>(MEM_Alloc(sizeof(Buffer))); }

// All or nothing: when fewer than sizeof(T) bytes are held nothing is consumed, unlike BUFFER_Get,
// which hands out a shorter piece. The bytes come out in the buffer's order; the callers convert
// them.
template <typename T>
bool GetRaw(Buffer* b, T* raw) {
    if (!b) return false;
    if (b->end > b->start && b->end - b->start >= sizeof(T)) {  // common case: in one run
        std::memcpy(raw, b->data + b->start, sizeof(T));
        b->start += sizeof(T);
        if (b->start == b->end) SetEmpty(b);
        return true;
    }
    if (BUFFER_Size(b) < sizeof(T)) return false;
    BUFFER_Get(b, raw, sizeof(T));
    return true;
}

}  // namespace

// Overwrites every field without freeing anything, so a buffer that owns storage has to go through
// BUFFER_Destroy before it is initialised again.
void BUFFER_Init(Buffer* b) {
    if (b) *b = Buffer{nullptr, 0, BUFFER_UNLIMITED, 0, 0, TOBRA_LITTLE_ENDIAN, 0};
}

void BUFFER_Init2(Buffer* b, void* data, size_t n) {
    if (!b) return;
    BUFFER_Init(b);
    if (!data) return;  // no storage: nothing is held
    b->data = static_cast<uint8_t*>(data);
    b->alloc = n;
    // With start at 0 and end at n the block counts as filled without BUFFER_FULL; the flag is
    // needed only when start and end are equal. The limit stays unlimited, so later puts may
    // replace the block.
    b->end = n;
    b->flags = BUFFER_OWNS;
}

void BUFFER_InitRead(Buffer* b, const void* data, size_t n) {
    if (!b) return;
    BUFFER_Init(b);
    if (!data) n = 0;
    b->data = static_cast<uint8_t*>(const_cast<void*>(data));
    // Capacity and limit are equal, so BUFFER_EnsureCapacity can never swap the caller's bytes for
    // a larger block.
    b->alloc = b->max = n;
    b->end = n;
    b->flags = BUFFER_READ_ONLY;
}

void BUFFER_InitWrite(Buffer* b, void* data, size_t n, bool own) {
    if (!b) return;
    BUFFER_Init(b);
    // Set before the null check, so a buffer that allocates its own storage is held to n bytes as
    // well.
    b->max = n;
    if (!data) return;
    b->data = static_cast<uint8_t*>(data);
    b->alloc = n;
    if (own) b->flags = BUFFER_OWNS;
}

Buffer* BUFFER_Create() {
    Buffer* b = NewBuffer();
    BUFFER_Init(b);
    return b;
}

// If the Buffer itself cannot be allocated, null is returned and data has not been taken over: the
// caller still has to free it.
Buffer* BUFFER_Create2(void* data, size_t n) {
    Buffer* b = NewBuffer();
    BUFFER_Init2(b, data, n);
    return b;
}

Buffer* BUFFER_CreateRead(const void* data, size_t n) {
    Buffer* b = NewBuffer();
    BUFFER_InitRead(b, data, n);
    return b;
}

Buffer* BUFFER_CreateWrite(void* data, size_t n, bool own) {
    Buffer* b = NewBuffer();
    BUFFER_InitWrite(b, data, n, own);
    return b;
}

// Storage of the caller's is left alone, and such a buffer keeps its content too. An owning buffer
// keeps its limit and byte order and can be filled again.
void BUFFER_Destroy(Buffer* b) {
    if (!b || !Owns(b)) return;
    MEM_Free(b->data);
    b->flags &= ~BUFFER_OWNS;
    b->data = nullptr;
    b->alloc = b->start = b->end = 0;
}

// Frees the struct as well, so it is meant for buffers from the Create functions; one that lives
// on the stack or inside another object takes BUFFER_Destroy.
void BUFFER_Delete(Buffer* b) {
    if (!b) return;
    BUFFER_Destroy(b);
    MEM_Free(b);
}

size_t BUFFER_Size(const Buffer* b) {
    if (!b) return 0;
    if (b->end > b->start) return b->end - b->start;
    // Wrapped: with alloc 10, start 8 and end 3 this gives 3 + 10 - 8 = 5. Adding first keeps the
    // unsigned arithmetic from dropping below zero.
    if (b->end < b->start) return b->end + b->alloc - b->start;
    return (b->flags & BUFFER_FULL) ? b->alloc : 0;
}

bool BUFFER_IsReadOnly(const Buffer* b) { return b && (b->flags & BUFFER_READ_ONLY); }

void BUFFER_Clear(Buffer* b) {
    if (b) SetEmpty(b);
}

// size is the total to hold, not the extra room. True does not promise that much when force is
// set: the buffer then grows to max at most, and the caller must look at alloc again.
bool BUFFER_EnsureCapacity(Buffer* b, size_t size, bool force) {
    if (!b) return false;
    if (b->alloc >= size) return true;
    size_t newSize;
    if (b->max >= size) {
        // Doubling keeps repeated small puts from copying the content every time. From alloc 16, a
        // request for 20 gives 32 and one for 40 gives exactly 40; with max 24, the request for 20
        // gives 24.
        newSize = b->alloc > SIZE_MAX / 2 ? SIZE_MAX : b->alloc * 2;
        if (newSize < size) newSize = size;
        if (newSize > b->max) newSize = b->max;
    } else {
        if (!force) return false;
        newSize = b->max;
    }
    if (newSize <= b->alloc) return true;  // at the limit already: the put writes what fits
    // The new block is obtained before any field changes, so a failed allocation leaves the buffer
    // and its content as they were.
    auto* p = static_cast<uint8_t*>(MEM_AllocN(newSize, 1));
    if (!p) return false;
    // Size and copy depend on the old alloc, start and flags, so both come before the fields are
    // replaced. The content is laid out from 0, which also undoes any wrap.
    size_t held = BUFFER_Size(b);
    CopyOut(b, p, held);
    FreeStorage(b);
    b->data = p;
    b->alloc = newSize;
    b->start = 0;
    b->end = held;
    b->flags = static_cast<uint16_t>((b->flags | BUFFER_OWNS) & ~BUFFER_FULL);
    return true;
}

// Returns the bytes stored. Without force that is n or 0; with force it may be less. With max 8
// and 6 bytes held, putting 5 stores 2 when forced and nothing otherwise.
size_t BUFFER_Put(Buffer* b, const void* src, size_t n, bool force) {
    if (!b || n == 0 || (b->flags & BUFFER_READ_ONLY) || !src) return 0;
    if (b->end > b->start && b->alloc - b->end >= n) {  // common case: room after end
        std::memcpy(b->data + b->end, src, n);
        b->end += n;
        return n;
    }
    size_t size = BUFFER_Size(b);
    // A sum that wrapped around would look like a small request and pass the capacity check.
    size_t want = size + n < size ? SIZE_MAX : size + n;
    if (!BUFFER_EnsureCapacity(b, want, force)) return 0;
    size_t count = b->alloc - size;
    if (count > n) count = n;
    if (count == 0) return 0;
    const auto* in = static_cast<const uint8_t*>(src);
    size_t done;
    if (Wrapped(b)) {
        std::memcpy(b->data + b->end, in, count);  // the gap up to start
        done = count;
    } else {
        size_t run = b->alloc - b->end;
        if (run > count) run = count;
        std::memcpy(b->data + b->end, in, run);
        std::memcpy(b->data, in + run, count - run);  // then from the front up to start
        done = count;
    }
    // With alloc 10, start 4 and end 8, putting 5 writes 2 at the end and 3 at the front; e is 13
    // and becomes 3. An e of exactly alloc is kept as it is.
    size_t e = b->end + done;
    if (e > b->alloc) e -= b->alloc;
    b->end = e;
    // Putting 6 in that example brings end to 4, equal to start. Without the flag the full buffer
    // would count as empty.
    if (b->end == b->start) b->flags |= BUFFER_FULL;
    return done;
}

size_t BUFFER_Get(Buffer* b, void* dst, size_t n) {
    if (!b || n == 0) return 0;
    // Strictly more than n, so this path never empties the buffer and needs no reset of the
    // positions.
    if (b->end > b->start && b->end - b->start > n) {  // common case: part of one run
        if (dst) std::memcpy(dst, b->data + b->start, n);
        b->start += n;
        return n;
    }
    size_t size = BUFFER_Size(b);
    if (size == 0) return 0;
    size_t count = n < size ? n : size;
    if (dst) CopyOut(b, static_cast<uint8_t*>(dst), count);
    Consume(b, count);
    return count;
}

// Takes back the newest bytes, from the write end, and returns how many were removed.
size_t BUFFER_Unput(Buffer* b, size_t n) {
    if (!b || n == 0) return 0;
    size_t size = BUFFER_Size(b);
    if (n >= size) {
        SetEmpty(b);
        return size;
    }
    // With alloc 10, start 8 and end 2, removing 3 of the 4 bytes steps back over the front: end
    // becomes 10 - (3 - 2) = 9, leaving the byte at 8.
    b->end = b->end >= n ? b->end - n : b->alloc - (n - b->end);
    b->flags &= ~BUFFER_FULL;
    return n;
}

// Puts bytes in front of the content, so they are read next. It never stores a part: either all n
// fit within max or the buffer is unchanged.
bool BUFFER_PushBack(Buffer* b, const void* src, size_t n) {
    if (!b || (b->flags & BUFFER_READ_ONLY)) return false;
    if (n == 0) return true;
    size_t size = BUFFER_Size(b);
    if (size + n < size || !BUFFER_EnsureCapacity(b, size + n, false)) return false;
    if (size == 0) SetEmpty(b);
    const auto* in = static_cast<const uint8_t*>(src);
    // With alloc 10, start 2 and end 5, pushing 4 gives s = 10 - (4 - 2) = 8: two bytes go to 8
    // and 9, the other two to 0 and 1.
    size_t s = b->start >= n ? b->start - n : b->alloc - (n - b->start);
    // The n bytes run from s, wrapping at the end of storage.
    size_t first = b->alloc - s;
    if (first > n) first = n;
    if (in) {
        std::memcpy(b->data + s, in, first);
        std::memcpy(b->data, in + first, n - first);
    } else {
        // The reserved bytes count as content, so they are cleared rather than exposing what the
        // storage held before.
        std::memset(b->data + s, 0, first);
        std::memset(b->data, 0, n - first);
    }
    b->start = s;
    if (b->start == b->end) b->flags |= BUFFER_FULL;
    return true;
}

size_t BUFFER_Move(Buffer* src, Buffer* dst, size_t n) {
    if (!src || !dst || src == dst) return 0;
    size_t size = BUFFER_Size(src);
    size_t count = n < size ? n : size;
    if (count == 0) return 0;
    size_t dsize = BUFFER_Size(dst);
    // Room for the whole count is secured first, so the two puts below need no further growth. If
    // it cannot be had, nothing moves.
    if (dsize + count < dsize || !BUFFER_EnsureCapacity(dst, dsize + count, false)) return 0;
    size_t moved;
    if (Wrapped(src)) {
        size_t head = src->alloc - src->start;
        if (head > count) head = count;
        moved = BUFFER_Put(dst, src->data + src->start, head, false);
        // The second run follows only if the first went over completely, otherwise the bytes would
        // arrive with a gap.
        if (moved == head && count > head) moved += BUFFER_Put(dst, src->data, count - head, false);
    } else {
        moved = BUFFER_Put(dst, src->data + src->start, count, false);
    }
    // The source gives up its bytes only after they are stored, and only as many as were.
    Consume(src, moved);
    return moved;
}

// Makes the content one contiguous run and returns its first byte without consuming it. Null can
// mean a failed allocation, in which case the content is untouched. The pointer holds until the
// storage is next changed or replaced.
uint8_t* BUFFER_Access(Buffer* b) {
    if (!b) return nullptr;
    if (!Wrapped(b)) return b->data + b->start;
    const size_t head = b->alloc - b->start;
    const size_t tail = b->end == b->alloc ? 0 : b->end;
    const size_t total = head + tail;
    // There is room to line both runs up behind the tail without extra memory. With alloc 10,
    // start 8 and end 3, the head of 2 moves to offset 3 and the tail of 3 is copied to 5, so the
    // content runs from 3 to 8. The head moves first, and may overlap itself, hence memmove.
    if (head + 2 * tail <= b->alloc) {
        std::memmove(b->data + tail, b->data + b->start, head);
        std::memcpy(b->data + tail + head, b->data, tail);
        b->start = tail;
        b->end = tail + total;
    } else if (Owns(b)) {
        auto* p = static_cast<uint8_t*>(MEM_AllocN(total, 1));
        if (!p) return nullptr;
        std::memcpy(p, b->data + b->start, head);
        std::memcpy(p + head, b->data, tail);
        MEM_Free(b->data);
        b->data = p;
        b->alloc = total;
        b->start = 0;
        b->end = total;
    } else {
        // Rotate within the caller's storage, keeping the shorter run aside.
        if (tail <= head) {
            auto* keep = static_cast<uint8_t*>(MEM_AllocN(tail, 1));
            if (!keep) return nullptr;
            std::memcpy(keep, b->data, tail);
            std::memmove(b->data, b->data + b->start, head);
            std::memcpy(b->data + head, keep, tail);
            MEM_Free(keep);
        } else {
            auto* keep = static_cast<uint8_t*>(MEM_AllocN(head, 1));
            if (!keep) return nullptr;
            std::memcpy(keep, b->data + b->start, head);
            // The tail moves up by head bytes before the saved head goes to the front; the other
            // order would overwrite the start of the tail.
            std::memmove(b->data + head, b->data, tail);
            std::memcpy(b->data, keep, head);
            MEM_Free(keep);
        }
        b->start = 0;
        b->end = total;
    }
    if (b->end != b->start) b->flags &= ~BUFFER_FULL;
    return b->data + b->start;
}

// Shrinks storage to the content. A partly filled caller block is exchanged for an owned copy, the
// caller's block staying with the caller. If the allocation fails, nothing changes.
void BUFFER_Trim(Buffer* b) {
    if (!b) return;
    size_t size = BUFFER_Size(b);
    if (size >= b->alloc) return;
    if (size > 0) {
        auto* p = static_cast<uint8_t*>(MEM_AllocN(size, 1));
        if (!p) return;
        CopyOut(b, p, size);
        FreeStorage(b);
        b->data = p;
        b->alloc = size;
        // The content fills the new block exactly, here expressed as equal positions plus
        // BUFFER_FULL.
        b->start = b->end = 0;
        b->flags |= BUFFER_OWNS | BUFFER_FULL;
    } else if (Owns(b)) {
        MEM_Free(b->data);
        b->data = nullptr;
        b->alloc = 0;
        SetEmpty(b);
    }
}

uint8_t* BUFFER_Steal(Buffer* b, size_t* size) {
    if (size) *size = 0;
    // Access has to come before Trim: Trim skips a buffer that is already full, even one whose
    // content starts in the middle, and the block handed out must begin with the first byte.
    if (!b || !BUFFER_Access(b)) return nullptr;
    BUFFER_Trim(b);
    size_t held = BUFFER_Size(b);
    uint8_t* block = nullptr;
    if (held > 0) {
        if (Owns(b)) {
            block = b->data;  // after Access and Trim the content fills the block
        } else {
            // Storage of the caller's (content already exactly fills it):
            // hand out a copy, never the caller's own block.
            block = static_cast<uint8_t*>(MEM_AllocN(held, 1));
            // The buffer keeps its content and *size stays 0, so a null result does not by itself
            // mean that there was nothing to take.
            if (!block) return nullptr;
            std::memcpy(block, b->data + b->start, held);
        }
    } else if (Owns(b)) {
        MEM_Free(b->data);
    }
    b->data = nullptr;
    b->alloc = 0;
    b->start = b->end = 0;
    b->flags &= ~(BUFFER_OWNS | BUFFER_FULL);
    if (size) *size = held;
    return block;
}

bool BUFFER_PutI8(Buffer* b, uint8_t value) { return BUFFER_Put(b, &value, 1, false) == 1; }

// The value is converted before it is stored, and without force it goes in whole or not at all. In
// a big-endian buffer 0x1234 becomes 0x3412 on the little-endian host, which lies in memory as 12
// 34.
bool BUFFER_PutI16(Buffer* b, uint16_t value) {
    if (!b) return false;
    uint16_t raw = DATA_Conv16(value, TOBRA_HOST_ORDER, b->byteOrder);
    return BUFFER_Put(b, &raw, 2, false) == 2;
}

bool BUFFER_PutI32(Buffer* b, uint32_t value) {
    if (!b) return false;
    uint32_t raw = DATA_Conv32(value, TOBRA_HOST_ORDER, b->byteOrder);
    return BUFFER_Put(b, &raw, 4, false) == 4;
}

bool BUFFER_PutI64(Buffer* b, uint64_t value) {
    if (!b) return false;
    uint64_t raw = DATA_Conv64(value, TOBRA_HOST_ORDER, b->byteOrder);
    return BUFFER_Put(b, &raw, 8, false) == 8;
}

// A null value still consumes the byte, which lets callers skip a field; the wider getters do the
// same.
bool BUFFER_GetU8(Buffer* b, uint8_t* value) {
    uint8_t raw;
    if (!GetRaw(b, &raw)) return false;
    if (value) *value = raw;
    return true;
}

bool BUFFER_GetU16(Buffer* b, uint16_t* value) {
    uint16_t raw;
    if (!GetRaw(b, &raw)) return false;
    if (value) *value = DATA_Conv16(raw, b->byteOrder, TOBRA_HOST_ORDER);
    return true;
}

bool BUFFER_GetU32(Buffer* b, uint32_t* value) {
    uint32_t raw;
    if (!GetRaw(b, &raw)) return false;
    if (value) *value = DATA_Conv32(raw, b->byteOrder, TOBRA_HOST_ORDER);
    return true;
}

bool BUFFER_GetU64(Buffer* b, uint64_t* value) {
    uint64_t raw;
    if (!GetRaw(b, &raw)) return false;
    if (value) *value = DATA_Conv64(raw, b->byteOrder, TOBRA_HOST_ORDER);
    return true;
}

// The signed getters reuse the unsigned ones on the same bits, so a stored 0xFF reads as -1. Null
// passes through and skips here too.
bool BUFFER_GetI8(Buffer* b, int8_t* value) { return BUFFER_GetU8(b, reinterpret_cast<uint8_t*>(value)); }
bool BUFFER_GetI16(Buffer* b, int16_t* value) { return BUFFER_GetU16(b, reinterpret_cast<uint16_t*>(value)); }
bool BUFFER_GetI32(Buffer* b, int32_t* value) { return BUFFER_GetU32(b, reinterpret_cast<uint32_t*>(value)); }
bool BUFFER_GetI64(Buffer* b, int64_t* value) { return BUFFER_GetU64(b, reinterpret_cast<uint64_t*>(value)); }

uint16_t DATA_Swap16(uint16_t v) { return __builtin_bswap16(v); }
uint32_t DATA_Swap32(uint32_t v) { return __builtin_bswap32(v); }
uint64_t DATA_Swap64(uint64_t v) { return __builtin_bswap64(v); }

// The orders are only compared, so any two different values cause a swap. Swapping is its own
// inverse, which is why the puts and gets share these functions with the orders exchanged.
uint16_t DATA_Conv16(uint16_t v, uint16_t fromOrder, uint16_t toOrder) {
    return fromOrder == toOrder ? v : DATA_Swap16(v);
}
uint32_t DATA_Conv32(uint32_t v, uint16_t fromOrder, uint16_t toOrder) {
    return fromOrder == toOrder ? v : DATA_Swap32(v);
}
uint64_t DATA_Conv64(uint64_t v, uint16_t fromOrder, uint16_t toOrder) {
    return fromOrder == toOrder ? v : DATA_Swap64(v);
}
