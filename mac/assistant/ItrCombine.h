// Two iterator kinds the assistant adds to the utility library's Iterator:
// a composite that runs several iterators one after the other, and a filter
// whose elements pass through a callback. The assistant walks its local and
// network grabber lists as one sequence of grabber objects with them.
#pragma once

#include "tobra/s_itr.h"

// Maps the source's next element (the callback advances the source itself).
typedef void* (*ItrFilterNextProc)(Iterator* source, void* context);
// Removes the element answered last; true when it was removed.
typedef bool (*ItrFilterRemoveProc)(Iterator* source, void* context);

// The iterators of the array in turn; takes ownership of every one passed
// (NULL entries allowed). Those without an element are deleted at once: none
// left gives the shared empty iterator, exactly one gives that iterator
// itself. NULL when the composite cannot be allocated (everything passed is
// deleted then).
Iterator* ITR_Combine(Iterator** iterators, int count);

// The source's elements through `next` (NULL: as they are) and removals
// through `remove` (NULL: the source's own). Takes ownership of the source.
// A NULL source, or one without an element, is answered unchanged; NULL when
// the filter cannot be allocated (the source is deleted then).
Iterator* ITR_Filter(Iterator* source, ItrFilterNextProc next, ItrFilterRemoveProc remove, void* context);

// The type tables' slots.
bool ITR_CompositeHasNext(Iterator* it);
void* ITR_CompositeNext(Iterator* it);
bool ITR_CompositeRemove(Iterator* it);
void ITR_CompositeDestroy(Iterator* it);
void ITR_CompositeFree(Iterator* it);
bool ITR_FilterHasNext(Iterator* it);
void* ITR_FilterNext(Iterator* it);
bool ITR_FilterRemove(Iterator* it);
void ITR_FilterDestroy(Iterator* it);
void ITR_FilterFree(Iterator* it);

extern const ItrType compositeIterator;  // "Composite"
extern const ItrType filterIterator;     // "Filter"
