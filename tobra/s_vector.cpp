// Growable pointer arrays: growth by half plus one, owner callbacks for
// equality and release, stable insertion sort, binary search, ordered
// insertion, shuffling and index iterators.
#include "tobra/s_vector.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "tobra/s_mem.h"
#include "tobra/s_random.h"

namespace {

// Elements are bare pointers, and the vector's own callbacks decide when two are equal and how one
// is released. Single insertions pass through VECTOR_Insert, which has VECTOR_Alloc make room
// first; removals take an element out of the array before the free callback gets it. Sorting and
// searching receive their comparison per call, so ordered insertion and search work only on a
// vector sorted with the same one. Iterators hold a pointer to the vector and an index, so they
// must not outlive it.
bool InRange(const Vector* v, int32_t i) { return v && i >= 0 && i < v->size; }

// vectorFreeNothingProc doubles as the marker of a vector that does not own its elements, which
// saves the call.
void FreeElement(const Vector* v, void* e) {
    if (v->free != vectorFreeNothingProc) v->free(e);
}

bool Contains(const Vector* v, const void* e) { return VECTOR_IndexOf(v, e) >= 0; }

// Removes [from, to) (already clamped) without freeing.
void Drop(Vector* v, int32_t from, int32_t to) {
    if (to <= from) return;
    // The tail can overlap the gap, hence memmove: dropping index 1 of five elements moves three
    // pointers down by one.
    std::memmove(v->elements + from, v->elements + to, static_cast<size_t>(v->size - to) * sizeof(void*));
    v->size -= to - from;
}

// Stable insertion sort over [from, to) with any comparison.
template <typename Less>
bool InsertionSort(Vector* v, int32_t from, int32_t to, Less greater) {
    if (!v) return false;
    from = std::max(from, 0);
    to = std::min(to, v->size);
    bool changed = false;
    for (int32_t i = from + 1; i < to; i++) {
        // Swapping only while the left neighbour is strictly greater keeps equal elements in their
        // order. [3, 1, 2] takes two swaps, and sorted input costs one comparison per element.
        for (int32_t j = i; j > from && greater(v->elements[j - 1], v->elements[j]); j--) {
            std::swap(v->elements[j - 1], v->elements[j]);
            changed = true;
        }
    }
    return changed;
}

template <typename Cmp>
int32_t BinarySearch(const Vector* v, const void* key, Cmp compare) {
    int32_t low = 0;
    int32_t high = (v ? v->size : 0) - 1;
    while (low <= high) {
        // Halving the distance instead of the sum keeps the index within int32_t for large
        // vectors.
        int32_t mid = low + (high - low) / 2;
        int c = compare(v->elements[mid], key);
        if (c < 0) {
            low = mid + 1;
        } else if (c > 0) {
            high = mid - 1;
        } else {
            return mid;
        }
    }
    // A miss encodes the insertion point so that it is negative even for index 0. Searching 25 in
    // [10, 20, 30] ends with low = 2 and gives -3, and -(-3) - 1 is 2 again.
    return -low - 1;
}

// ---- iterators ----

struct VectorItr {
    // Must stay the first member: callers hold an Iterator pointer, which the functions below cast
    // back to the whole object.
    Iterator itr;
    Vector* vector;
    int32_t next;
};

bool VECTOR_ItrHasNext(Iterator* it) {
    VectorItr* vi = reinterpret_cast<VectorItr*>(it);
    return vi->next < vi->vector->size;
}

void* VECTOR_ItrNext(Iterator* it) {
    VectorItr* vi = reinterpret_cast<VectorItr*>(it);
    // There is no bounds check here, so the caller must have had true from HasNext first.
    return vi->vector->elements[vi->next++];
}

bool VECTOR_ItrRemove(Iterator* it) {
    VectorItr* vi = reinterpret_cast<VectorItr*>(it);
    if (vi->next <= 0) return false;
    // Removes the element returned last and steps back, because the rest slides down. After index
    // 2 was returned next is 3; removal sets it to 2, where the following element now sits.
    VECTOR_Remove(vi->vector, --vi->next);
    return true;
}

void VECTOR_ItrFree(Iterator* it) { MEM_Free(it); }

struct VectorConstItr {
    Iterator itr;
    const Vector* vector;
    int32_t next;
};

bool VECTOR_ConstItrHasNext(Iterator* it) {
    VectorConstItr* vi = reinterpret_cast<VectorConstItr*>(it);
    return vi->next < vi->vector->size;
}

void* VECTOR_ConstItrNext(Iterator* it) {
    VectorConstItr* vi = reinterpret_cast<VectorConstItr*>(it);
    return vi->vector->elements[vi->next++];
}

void VECTOR_ConstItrFree(Iterator* it) { MEM_Free(it); }

}  // namespace

const ItrType vectorIterator = {
    "Vector", VECTOR_ItrHasNext, VECTOR_ItrNext, VECTOR_ItrRemove, nullptr, VECTOR_ItrFree,
};
// The remove slot is NULL because this iterator sees its vector as const.
const ItrType vectorConstIterator = {
    "ConstVector", VECTOR_ConstItrHasNext, VECTOR_ConstItrNext, nullptr, nullptr, VECTOR_ConstItrFree,
};

// ---- callbacks ----

bool vectorEqualsDefault(const void* e1, const void* e2) { return e1 == e2; }
void vectorFreeNothingProc(void*) {}

// Compares instead of subtracting, since the difference of two addresses may not fit an int.
int vectorCompareDefault(const void* e1, const void* e2) {
    uintptr_t a = reinterpret_cast<uintptr_t>(e1);
    uintptr_t b = reinterpret_cast<uintptr_t>(e2);
    return a < b ? -1 : (a > b ? 1 : 0);
}

int vectorCompareDefault2(const void* e1, const void* e2, void*) { return vectorCompareDefault(e1, e2); }

// NULL elements are allowed: they sort before any string and equal each other, and strcmp never
// gets one.
int vectorCompareString(const void* s1, const void* s2) {
    if (s1 == s2) return 0;
    if (!s1) return -1;
    if (!s2) return 1;
    return std::strcmp(static_cast<const char*>(s1), static_cast<const char*>(s2));
}

int vectorCompareStringNoCase(const void* s1, const void* s2) {
    if (s1 == s2) return 0;
    if (!s1) return -1;
    if (!s2) return 1;
    return strcasecmp(static_cast<const char*>(s1), static_cast<const char*>(s2));
}

bool vectorEqualsString(const void* s1, const void* s2) { return vectorCompareString(s1, s2) == 0; }

bool vectorEqualsStringNoCase(const void* s1, const void* s2) { return vectorCompareStringNoCase(s1, s2) == 0; }

void vectorFreeValueProc(void* e) { MEM_Free(e); }

// ---- life ----

bool VECTOR_Init(Vector* v, int32_t capacity, VectorEquals equals, VectorFree free) {
    // The fields are written without being read, so v may be raw memory; a vector already in use
    // would lose its array here.
    v->size = 0;
    v->capacity = 0;
    v->equals = equals ? equals : vectorEqualsDefault;
    v->free = free ? free : vectorFreeNothingProc;
    v->elements = nullptr;
    if (capacity > 0) {
        v->elements = static_cast<void**>(MEM_AllocN(static_cast<size_t>(capacity), sizeof(void*)));
        // On failure v is still a valid empty vector with its callbacks set.
        if (!v->elements) return false;
        v->capacity = capacity;
    }
    return true;
}

Vector* VECTOR_Create(int32_t capacity, VectorEquals equals, VectorFree free) {
    Vector* v = static_cast<Vector*>(MEM_Alloc(sizeof(Vector)));
    if (v && !VECTOR_Init(v, capacity, equals, free)) {
        MEM_Free(v);
        v = nullptr;
    }
    return v;
}

void VECTOR_Destroy(Vector* v) {
    if (!v) return;
    VECTOR_Clear(v);
    MEM_Free(v->elements);
    // The callbacks stay in place, and with no array and capacity 0 a later insertion can allocate
    // afresh.
    v->elements = nullptr;
    v->capacity = 0;
}

void VECTOR_Delete(Vector* v) {
    if (!v) return;
    VECTOR_Destroy(v);
    MEM_Free(v);
}

void VECTOR_Clear(Vector* v) {
    if (!v) return;
    // A vector that does not own its elements skips the loop. Either way the array and its
    // capacity are kept for reuse.
    if (v->free != vectorFreeNothingProc) {
        // Drop the elements first, so that a free callback that looks at the
        // vector finds a consistent one.
        int32_t n = v->size;
        v->size = 0;
        for (int32_t i = 0; i < n; i++) v->free(v->elements[i]);
    }
    v->size = 0;
}

// ---- access ----

int32_t VECTOR_Size(const Vector* v) { return v ? v->size : 0; }

void* VECTOR_Get(const Vector* v, int32_t i) { return InRange(v, i) ? v->elements[i] : nullptr; }

void** VECTOR_GetElements(const Vector* v) { return v ? v->elements : nullptr; }

// NULL means an empty vector as well as a failed allocation. The copy holds the same pointers in
// an array that the caller has to release.
void** VECTOR_ToArray(const Vector* v) {
    if (!v || v->size == 0) return nullptr;
    void** a = static_cast<void**>(MEM_AllocN(static_cast<size_t>(v->size), sizeof(void*)));
    if (a) std::memcpy(a, v->elements, static_cast<size_t>(v->size) * sizeof(void*));
    return a;
}

// ---- growth and insertion ----

bool VECTOR_Alloc(Vector* v, int32_t n) {
    if (!v) return false;
    if (v->capacity >= n) return true;
    // Adding one element at a time takes the capacity from 0 through 1, 2, 4, 7 and 11; a larger
    // request wins over the growth step. The product is 64 bits wide, so it cannot overflow before
    // the cap is applied.
    int64_t grown = std::max<int64_t>(static_cast<int64_t>(v->capacity) * 3 / 2 + 1, n);
    grown = std::min<int64_t>(grown, INT32_MAX);
    void** a = static_cast<void**>(MEM_ReallocN(v->elements, static_cast<size_t>(grown), sizeof(void*)));
    // The fields change only after success, so a failed call leaves size, capacity and array
    // pointer as they were.
    if (!a) return false;
    v->elements = a;
    v->capacity = static_cast<int32_t>(grown);
    return true;
}

bool VECTOR_Insert(Vector* v, int32_t i, void* e) {
    // The INT32_MAX test has to come before size + 1 is computed, which would overflow otherwise.
    // An index equal to size is valid and appends.
    if (!v || i < 0 || i > v->size || v->size == INT32_MAX || !VECTOR_Alloc(v, v->size + 1)) return false;
    std::memmove(v->elements + i + 1, v->elements + i, static_cast<size_t>(v->size - i) * sizeof(void*));
    v->elements[i] = e;
    v->size++;
    return true;
}

bool VECTOR_Add(Vector* v, void* e) { return v && VECTOR_Insert(v, v->size, e); }

bool VECTOR_TryAdd(Vector* v, void* e) {
    if (VECTOR_Add(v, e)) return true;
    // The vector takes over the element even on failure, by releasing it, so the caller need not
    // clean up. With a NULL vector there is no callback and the element stays with the caller.
    if (v) FreeElement(v, e);
    return false;
}

bool VECTOR_TryInsert(Vector* v, int32_t i, void* e) {
    if (VECTOR_Insert(v, i, e)) return true;
    if (v) FreeElement(v, e);
    return false;
}

bool VECTOR_InsertAll(Vector* v, int32_t i, const Vector* w) {
    if (!v || i < 0 || i > v->size) return false;
    int32_t n = VECTOR_Size(w);
    // A NULL or empty w counts as success and changes nothing.
    if (n == 0) return true;
    // The sum is tested in 64 bits before it is passed on as int32_t, and room is made before
    // anything moves.
    if (static_cast<int64_t>(v->size) + n > INT32_MAX || !VECTOR_Alloc(v, v->size + n)) return false;
    // w may be v itself: take a copy of its pointers first when it is.
    std::memmove(v->elements + i + n, v->elements + i, static_cast<size_t>(v->size - i) * sizeof(void*));
    if (w == v) {
        // The old content now sits at [0, i) and [i + n, size + n).
        std::memcpy(v->elements + i, v->elements, static_cast<size_t>(i) * sizeof(void*));
        // Inserting [a, b, c] into itself at 1 first gives a _ _ _ b c, then the head is copied to
        // a a _ _ b c, and this step fills in a a b c b c.
        std::memcpy(v->elements + 2 * i, v->elements + i + n, static_cast<size_t>(n - i) * sizeof(void*));
    } else {
        std::memcpy(v->elements + i, w->elements, static_cast<size_t>(n) * sizeof(void*));
    }
    v->size += n;
    return true;
}

bool VECTOR_AddAll(Vector* v, const Vector* w) { return v && VECTOR_InsertAll(v, v->size, w); }

void VECTOR_Set(Vector* v, int32_t i, void* e) {
    // Setting the pointer that is already there must not free it, as it stays in use.
    if (!InRange(v, i) || v->elements[i] == e) return;
    void* old = v->elements[i];
    v->elements[i] = e;
    // The new element is in place before the old one is released, so the callback never finds a
    // dying pointer in the vector.
    FreeElement(v, old);
}

// ---- removal ----

void* VECTOR_Remove(Vector* v, int32_t i) {
    if (!InRange(v, i)) return nullptr;
    void* e = v->elements[i];
    Drop(v, i, i + 1);
    // The element is released before its pointer is returned, so the caller may dereference the
    // result only when the callback leaves the element alive.
    FreeElement(v, e);
    return e;
}

// An empty vector yields index -1, which VECTOR_Remove turns into NULL.
void* VECTOR_Pop(Vector* v) { return v ? VECTOR_Remove(v, v->size - 1) : nullptr; }

bool VECTOR_RemoveElement(Vector* v, const void* e) {
    int32_t i = VECTOR_IndexOf(v, e);
    if (i < 0) return false;
    VECTOR_Remove(v, i);
    return true;
}

int32_t VECTOR_RemoveAll(Vector* v, const Vector* w) {
    int32_t removed = 0;
    int32_t n = VECTOR_Size(w);
    // Walking w while removing from the same vector would shift the elements under the loop, so
    // this case is handled by clearing.
    if (v == w) {
        removed = VECTOR_Size(v);
        VECTOR_Clear(v);
        return removed;
    }
    for (int32_t k = 0; k < n; k++) {
        // Each element of w takes out at most one match: with [a] as w, [a, a] keeps one a.
        if (VECTOR_RemoveElement(v, w->elements[k])) removed++;
    }
    return removed;
}

bool VECTOR_RetainAll(Vector* v, const Vector* w) {
    if (!v || v == w) return false;
    bool changed = false;
    // Going backwards, a removal shifts only elements that were already checked. A NULL w contains
    // nothing, so everything is removed; the equality used is that of w.
    for (int32_t i = v->size - 1; i >= 0; i--) {
        if (!Contains(w, v->elements[i])) {
            VECTOR_Remove(v, i);
            changed = true;
        }
    }
    return changed;
}

void VECTOR_RemoveRange(Vector* v, int32_t from, int32_t to) {
    if (!v) return;
    from = std::max(from, 0);
    to = std::min(to, v->size);
    if (to <= from) return;
    int32_t n = to - from;
    // Take the elements out before freeing them.
    void** removed = static_cast<void**>(MEM_AllocN(static_cast<size_t>(n), sizeof(void*)));
    if (!removed) {
        // Without memory for the side array the elements go one by one, from the end so that the
        // lower indices stay valid. The callbacks then run in reverse order.
        for (int32_t i = to - 1; i >= from; i--) VECTOR_Remove(v, i);
        return;
    }
    std::memcpy(removed, v->elements + from, static_cast<size_t>(n) * sizeof(void*));
    Drop(v, from, to);
    for (int32_t i = 0; i < n; i++) FreeElement(v, removed[i]);
    MEM_Free(removed);
}

int32_t VECTOR_RemoveDups(Vector* v) {
    if (!v) return 0;
    int32_t removed = 0;
    for (int32_t i = 0; i < v->size; i++) {
        // The first of equal elements is kept, and scanning from the end means a removal shifts
        // only elements already compared. [1, 2, 1, 2] becomes [1, 2] with a result of 2.
        for (int32_t j = v->size - 1; j > i; j--) {
            if (v->equals(v->elements[i], v->elements[j])) {
                VECTOR_Remove(v, j);
                removed++;
            }
        }
    }
    return removed;
}

bool VECTOR_Truncate(Vector* v, int32_t n) {
    // False also covers a vector that is already short enough; true means that elements were
    // removed.
    if (!v || n < 0 || v->size <= n) return false;
    VECTOR_RemoveRange(v, n, v->size);
    return true;
}

// ---- search ----

int32_t VECTOR_IndexOf(const Vector* v, const void* e) {
    if (!v) return -1;
    if (v->equals == vectorEqualsDefault) {
        for (int32_t i = 0; i < v->size; i++) {
            if (v->elements[i] == e) return i;
        }
    } else {
        for (int32_t i = 0; i < v->size; i++) {
            // The stored element is passed first and the sought one second, which matters to a
            // callback that treats its arguments differently.
            if (v->equals(v->elements[i], e)) return i;
        }
    }
    return -1;
}

int32_t VECTOR_LastIndexOf(const Vector* v, const void* e) {
    if (!v) return -1;
    for (int32_t i = v->size - 1; i >= 0; i--) {
        if (v->equals(v->elements[i], e)) return i;
    }
    return -1;
}

bool VECTOR_ContainsAll(const Vector* v, const Vector* w) {
    int32_t n = VECTOR_Size(w);
    for (int32_t k = 0; k < n; k++) {
        if (!Contains(v, w->elements[k])) return false;
    }
    return true;
}

bool VECTOR_ContainsAny(const Vector* v, const Vector* w) {
    int32_t n = VECTOR_Size(w);
    // Two empty or NULL vectors count as a match, although no common element exists.
    if (n == 0 && VECTOR_Size(v) == 0) return true;
    for (int32_t k = 0; k < n; k++) {
        if (Contains(v, w->elements[k])) return true;
    }
    return false;
}

bool VECTOR_Equals(const Vector* v, const Vector* w) {
    if (v == w) return true;
    if (!v || !w || v->size != w->size) return false;
    for (int32_t i = 0; i < v->size; i++) {
        // Only the callback of v is asked, so swapping the arguments can change the answer when
        // the two vectors compare differently.
        if (!v->equals(v->elements[i], w->elements[i])) return false;
    }
    return true;
}

// ---- order ----

bool VECTOR_SortPart(Vector* v, int32_t from, int32_t to, VectorCompare compare) {
    if (!compare) compare = vectorCompareDefault;
    return InsertionSort(v, from, to, [compare](const void* a, const void* b) { return compare(a, b) > 0; });
}

bool VECTOR_SortPart2(Vector* v, int32_t from, int32_t to, VectorCompare2 compare, void* context) {
    if (!compare) compare = vectorCompareDefault2;
    return InsertionSort(v, from, to,
                         [compare, context](const void* a, const void* b) { return compare(a, b, context) > 0; });
}

bool VECTOR_Sort(Vector* v, VectorCompare compare) { return v && VECTOR_SortPart(v, 0, v->size, compare); }

bool VECTOR_Sort2(Vector* v, VectorCompare2 compare, void* context) {
    return v && VECTOR_SortPart2(v, 0, v->size, compare, context);
}

// With several equal elements the result is whichever one the halving meets, not necessarily the
// first.
int32_t VECTOR_Search(const Vector* v, const void* key, VectorCompare compare) {
    if (!compare) compare = vectorCompareDefault;
    return BinarySearch(v, key, compare);
}

int32_t VECTOR_Search2(const Vector* v, const void* key, VectorCompare2 compare, void* context) {
    if (!compare) compare = vectorCompareDefault2;
    return BinarySearch(v, key, [compare, context](const void* a, const void* b) { return compare(a, b, context); });
}

int32_t VECTOR_InsertInOrder(Vector* v, void* e, VectorCompare compare) {
    if (!v) return -1;
    if (!compare) compare = vectorCompareDefault;
    int32_t i = VECTOR_Search(v, e, compare);
    // A hit may lie anywhere in a run of equals, so the index moves past the run and the new
    // element comes last in it. Adding 20 to [10, 20, 20, 30] hits index 1 and inserts at 3.
    if (i >= 0) {
        while (i < v->size && compare(v->elements[i], e) == 0) i++;
    } else {
        i = -i - 1;
    }
    return VECTOR_Insert(v, i, e) ? i : -1;
}

int32_t VECTOR_UpdateOrder(Vector* v, int32_t i, VectorCompare compare) {
    if (!InRange(v, i)) return i;
    if (!compare) compare = vectorCompareDefault;
    void* e = v->elements[i];
    // The rest of the vector must be in order, with only element i out of place. It looks left
    // first and tries the right only if nothing there is greater: in [1, 5, 3] index 1 moves to 2.
    int32_t to = i;
    while (to > 0 && compare(v->elements[to - 1], e) > 0) to--;
    if (to == i) {
        while (to < v->size - 1 && compare(v->elements[to + 1], e) < 0) to++;
    }
    if (to != i) VECTOR_Move(v, i, to);
    return to;
}

void* VECTOR_Move(Vector* v, int32_t from, int32_t to) {
    if (!InRange(v, from) || !InRange(v, to)) return nullptr;
    void* e = v->elements[from];
    if (from < to) {
        // Only the pointers between the two positions shift by one: moving index 0 to 2 in [a, b,
        // c, d] gives [b, c, a, d]. No element is freed.
        std::memmove(v->elements + from, v->elements + from + 1, static_cast<size_t>(to - from) * sizeof(void*));
    } else if (from > to) {
        std::memmove(v->elements + to + 1, v->elements + to, static_cast<size_t>(from - to) * sizeof(void*));
    }
    v->elements[to] = e;
    return e;
}

void VECTOR_Shuffle(Vector* v, Random* random) {
    if (!v) return;
    if (!random) random = RANDOM_GetRandom();
    // Each position from the end swaps with one drawn from those not yet fixed, itself included.
    // This relies on draws from 0 to i.
    for (int32_t i = v->size - 1; i >= 1; i--) {
        int32_t j = RANDOM_NextInt32(random, i + 1);
        std::swap(v->elements[i], v->elements[j]);
    }
}

int32_t VECTOR_Fill(Vector* v, void* e) {
    if (!v) return 0;
    // The overwritten pointers are not released, and afterwards every slot shares e, so an owning
    // vector would release it once per slot.
    std::fill(v->elements, v->elements + v->size, e);
    return v->size;
}

void VECTOR_Swap(Vector* v, int32_t i, int32_t j) {
    if (InRange(v, i) && InRange(v, j)) std::swap(v->elements[i], v->elements[j]);
}

void VECTOR_Trim(Vector* v) {
    if (!v || v->capacity == v->size) return;
    if (v->size == 0) {
        MEM_Free(v->elements);
        v->elements = nullptr;
        v->capacity = 0;
        return;
    }
    void** a = static_cast<void**>(MEM_ReallocN(v->elements, static_cast<size_t>(v->size), sizeof(void*)));
    // A failed shrink is harmless: the larger array and its capacity simply stay.
    if (a) {
        v->elements = a;
        v->capacity = v->size;
    }
}

// ---- copies ----

bool VECTOR_Copy(const Vector* source, int32_t from, int32_t to, Vector* destination) {
    if (!source || !destination || source == destination) return false;
    // The destination is emptied through its own free callback before the range is checked, so it
    // ends up empty even when the range is empty or memory runs out. After a copy both vectors
    // hold the same pointers, so only one of them should release them.
    VECTOR_Clear(destination);
    from = std::max(from, 0);
    to = std::min(to, source->size);
    if (to <= from) return false;
    int32_t n = to - from;
    if (!VECTOR_Alloc(destination, n)) return false;
    std::memcpy(destination->elements, source->elements + from, static_cast<size_t>(n) * sizeof(void*));
    destination->size = n;
    return true;
}

bool VECTOR_CopyAll(const Vector* source, Vector* destination) {
    if (!source || !destination) return false;
    if (source == destination) return true;
    // VECTOR_Copy reports an empty range as false, so an empty source is handled here as a
    // success.
    if (source->size == 0) {
        VECTOR_Clear(destination);
        return true;
    }
    return VECTOR_Copy(source, 0, source->size, destination);
}

Vector* VECTOR_SubVector(const Vector* v, int32_t from, int32_t to) {
    if (!v || from < 0 || from > to || to > v->size) return nullptr;
    // The new vector gets no free callback: the elements still belong to v, and the part must not
    // be used after they are released.
    Vector* sub = VECTOR_Create(to - from, v->equals, nullptr);
    if (sub && to > from) {
        // An empty range creates a vector without an array, which is why the copy is skipped for
        // it.
        std::memcpy(sub->elements, v->elements + from, static_cast<size_t>(to - from) * sizeof(void*));
        sub->size = to - from;
    }
    return sub;
}

// ---- iterators ----

Iterator* VECTOR_Iterator(Vector* v) {
    // An empty or NULL vector needs no iterator object of its own, so a NULL result from here
    // means that memory ran out. Elements added later do not show up in the shared empty iterator.
    if (!v || v->size == 0) return ITR_Empty();
    VectorItr* vi = static_cast<VectorItr*>(MEM_Alloc(sizeof(VectorItr)));
    if (!vi) return nullptr;
    ITR_Init(&vi->itr, &vectorIterator);
    vi->vector = v;
    vi->next = 0;
    return &vi->itr;
}

Iterator* VECTOR_ConstIterator(const Vector* v) {
    if (!v || v->size == 0) return ITR_Empty();
    VectorConstItr* vi = static_cast<VectorConstItr*>(MEM_Alloc(sizeof(VectorConstItr)));
    if (!vi) return nullptr;
    ITR_Init(&vi->itr, &vectorConstIterator);
    vi->vector = v;
    vi->next = 0;
    return &vi->itr;
}
