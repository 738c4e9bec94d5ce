// Growable rings of pointers: puts at either end, removal from either end,
// doubling growth that lays the elements out again from index 0.
#include "tobra/s_ring.h"

#include <algorithm>

#include "tobra/s_mem.h"

namespace {

// Copies the elements in order into a new array of n slots (n >= size, may be
// 0 only when empty). 0 when out of memory, the ring unchanged.
bool Relayout(Ring* r, int32_t n) {
    int32_t size = RING_Size(r);
    void** elements = nullptr;
    if (n > 0) {
        elements = static_cast<void**>(MEM_AllocN(static_cast<size_t>(n), sizeof(void*)));
        if (!elements) return false;
        // RING_ElementAt undoes the wrap, so the old array and head must stay in place until the
        // copy is done.
        for (int32_t i = 0; i < size; i++) elements[i] = RING_ElementAt(r, i);
    }
    MEM_Free(r->elements);
    r->elements = elements;
    r->capacity = n;
    if (size == 0) {
        r->head = r->tail = -1;
    } else {
        r->head = 0;
        // A full array wraps the tail to 0, equal to head: 4 elements in 4 slots give 0, in 8
        // slots give 4.
        r->tail = size % n;
    }
    return true;
}

bool MakeRoomForOne(Ring* r) {
    int32_t size = RING_Size(r);
    if (size < r->capacity) return true;
    // Keeps size + 1 from overflowing.
    if (size == INT32_MAX) return false;
    return RING_EnsureCapacity(r, size + 1);
}

}  // namespace

void RING_Init(Ring* r) {
    r->capacity = 0;
    r->maximum = -1;
    // Emptiness is marked by -1, because equal head and tail indexes mean a full ring.
    r->head = -1;
    r->tail = -1;
    r->elements = nullptr;
}

bool RING_Init2(Ring* r, int32_t capacity, int32_t maximum) {
    RING_Init(r);
    // Any negative maximum is stored as -1. Capacity 16 with maximum 4 allocates 4 slots, with
    // maximum -1 it allocates 16, and with 0 none.
    r->maximum = maximum < 0 ? -1 : maximum;
    int32_t n = std::max(capacity, 0);
    if (maximum == 0) {
        n = 0;
    } else if (maximum > 0 && maximum < n) {
        n = maximum;
    }
    if (n > 0) {
        r->elements = static_cast<void**>(MEM_AllocN(static_cast<size_t>(n), sizeof(void*)));
        // The ring is still a valid empty one with capacity 0, and a later put tries to allocate
        // again.
        if (!r->elements) return false;
        r->capacity = n;
    }
    return true;
}

Ring* RING_Create() {
    Ring* r = static_cast<Ring*>(MEM_Alloc(sizeof(Ring)));
    if (r) RING_Init(r);
    return r;
}

Ring* RING_Create2(int32_t capacity, int32_t maximum) {
    Ring* r = static_cast<Ring*>(MEM_Alloc(sizeof(Ring)));
    if (r && !RING_Init2(r, capacity, maximum)) {
        MEM_Free(r);
        r = nullptr;
    }
    return r;
}

void RING_Destroy(Ring* r) {
    if (!r) return;
    MEM_Free(r->elements);
    r->elements = nullptr;
    r->capacity = 0;
    r->head = r->tail = -1;
}

void RING_Delete(Ring* r) {
    if (!r) return;
    RING_Destroy(r);
    MEM_Free(r);
}

bool RING_Put(Ring* r, void* e) {
    if (!r || !MakeRoomForOne(r)) return false;
    // Must follow MakeRoomForOne: indexes of 0 and 0 set earlier would read as a full ring.
    if (r->head < 0) r->head = r->tail = 0;
    r->elements[r->tail] = e;
    r->tail = (r->tail + 1) % r->capacity;
    return true;
}

bool RING_PutFront(Ring* r, void* e) {
    if (!r || !MakeRoomForOne(r)) return false;
    if (r->head < 0) {
        r->head = 0;
        // With a single slot this gives 0, equal to head, so the ring correctly reads as full.
        r->tail = 1 % r->capacity;
    } else {
        // Adding the capacity first avoids a negative remainder: head 0 of 8 slots becomes 7.
        r->head = (r->head + r->capacity - 1) % r->capacity;
    }
    r->elements[r->head] = e;
    return true;
}

void* RING_Get(Ring* r) {
    if (RING_IsEmpty(r)) return nullptr;
    void* e = r->elements[r->head];
    r->head = (r->head + 1) % r->capacity;
    // After a removal, equal indexes mean the last element has gone, so they are turned into the
    // empty mark before they can read as full.
    if (r->head == r->tail) r->head = r->tail = -1;
    return e;
}

void* RING_GetLast(Ring* r) {
    if (RING_IsEmpty(r)) return nullptr;
    // The tail is one past the last element, so it steps back before the read.
    r->tail = (r->tail + r->capacity - 1) % r->capacity;
    void* e = r->elements[r->tail];
    if (r->head == r->tail) r->head = r->tail = -1;
    return e;
}

int32_t RING_Size(const Ring* r) {
    if (!r || r->head < 0) return 0;
    int32_t n = r->tail - r->head;
    // With capacity 8, head 6 and tail 2 the difference is -4, giving 4. Equal indexes give the
    // full capacity.
    return n > 0 ? n : n + r->capacity;
}

bool RING_IsEmpty(const Ring* r) { return !r || r->head < 0; }

void RING_Clear(Ring* r) {
    // Keeps the array and its capacity for reuse.
    if (r) r->head = r->tail = -1;
}

void* RING_ElementAt(const Ring* r, int32_t i) {
    if (i < 0 || i >= RING_Size(r)) return nullptr;
    // The 64-bit sum can't overflow for large rings. With capacity 8 and head 6, element 3 is in
    // slot 1.
    return r->elements[(static_cast<int64_t>(r->head) + i) % r->capacity];
}

// Compares pointers only and returns the position nearest the head when one is stored twice.
int32_t RING_IndexOf(const Ring* r, const void* e) {
    int32_t size = RING_Size(r);
    for (int32_t i = 0; i < size; i++) {
        if (RING_ElementAt(r, i) == e) return i;
    }
    return -1;
}

bool RING_EnsureCapacity(Ring* r, int32_t n) {
    if (!r) return false;
    if (r->capacity >= n) return true;
    // Doubling keeps repeated puts cheap: capacity 4 asked for 5 becomes 8, while 8 asked for 100
    // becomes 100. The first put into a ring without storage allocates one slot.
    int64_t grown = std::max<int64_t>(2 * static_cast<int64_t>(r->capacity), n);
    return Relayout(r, static_cast<int32_t>(std::min<int64_t>(grown, INT32_MAX)));
}

void RING_Compact(Ring* r) {
    if (!r) return;
    int32_t size = RING_Size(r);
    // If the smaller array can't be allocated, the ring stays as it was.
    if (size < r->capacity) Relayout(r, size);
}
