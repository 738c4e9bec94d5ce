// Iterator: the common iteration interface of the containers, driven by a
// type table per container kind, and the one shared empty iterator that
// containers hand out instead of allocating when they are empty.
#pragma once

#include "tobra/s_def.h"

typedef struct _Iterator Iterator;

typedef struct _ItrType {
    const char* name;
    bool (*hasNext)(Iterator* it);
    void* (*next)(Iterator* it);
    bool (*remove)(Iterator* it);   // NULL for read-only iterators
    void (*destroy)(Iterator* it);  // may be NULL
    void (*free)(Iterator* it);     // releases the iterator's memory
} ItrType;

// State flags.
inline constexpr int ITR_FLAG_NEXT = 1;     // next was called
inline constexpr int ITR_FLAG_REMOVED = 2;  // the element returned last was removed

// Containers' iterators begin with this record and add their own fields.
struct _Iterator {
    const ItrType* type;
    void* last;  // element returned last
    int flags;
};

extern const ItrType emptyIterator;
extern Iterator itrEmpty;  // never written to: its table has no next and no remove

void ITR_Init(Iterator* it, const ItrType* type);
bool ITR_HasNext(Iterator* it);      // false for NULL
void* ITR_Next(Iterator* it);        // NULL when nothing is left
void* ITR_Last(const Iterator* it);  // the element returned last unless it was removed
// Removes the element returned last; allowed once after each next; 0 when the
// iterator is read-only.
bool ITR_Remove(Iterator* it);
void ITR_Delete(Iterator* it);       // NULL and the shared empty iterator are left alone
Iterator* ITR_Empty();

// Slots of the empty iterator.
bool ITR_EmptyHasNext(Iterator* it);
void ITR_EmptyFree(Iterator* it);
