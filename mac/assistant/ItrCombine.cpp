// Composite and filter iterators over the utility library's Iterator: the
// composite runs its iterators in turn, deleting each once it is used up;
// the filter maps a source's elements through a callback.
#include "mac/assistant/ItrCombine.h"

#include "tobra/s_mem.h"

namespace {

// Builds two Iterator kinds whose state sits behind an embedded `base`, so one pointer serves both
// as the generic Iterator and as the concrete record. The two type tables route the library's
// calls to the slots here, and each slot first checks the type pointer, answering false, NULL or
// nothing for an iterator of another kind. Both kinds own the iterators they wrap: the Destroy
// slots delete those, and the Free slots release only the record itself.
struct CompositeIterator {
    Iterator base;
    int32_t count;
    int32_t current;
    int32_t last;  // the iterator that answered the element returned last, -1 none
    Iterator* iterators[1];  // `count` of them
};

struct FilterIterator {
    Iterator base;
    Iterator* source;
    ItrFilterNextProc next;
    ItrFilterRemoveProc remove;
    void* context;
};

CompositeIterator* Composite(Iterator* it) {
    return it && it->type == &compositeIterator ? reinterpret_cast<CompositeIterator*>(it) : nullptr;
}

FilterIterator* Filter(Iterator* it) {
    return it && it->type == &filterIterator ? reinterpret_cast<FilterIterator*>(it) : nullptr;
}

}  // namespace

const ItrType compositeIterator = {
    "Composite", ITR_CompositeHasNext, ITR_CompositeNext, ITR_CompositeRemove, ITR_CompositeDestroy, ITR_CompositeFree,
};

const ItrType filterIterator = {
    "Filter", ITR_FilterHasNext, ITR_FilterNext, ITR_FilterRemove, ITR_FilterDestroy, ITR_FilterFree,
};

Iterator* ITR_Combine(Iterator** iterators, int count) {
    int live = 0, only = -1;
    for (int i = 0; i < count; ++i) {
        if (iterators[i] && ITR_HasNext(iterators[i])) {
            ++live;
            only = i;
        }
    }
    // With no live iterator `only` is still -1, so the loop deletes every entry.
    if (live <= 1) {
        for (int i = 0; i < count; ++i) {
            if (i != only) ITR_Delete(iterators[i]);
        }
        return live ? iterators[only] : ITR_Empty();
    }
    // The struct already holds one slot, so three live iterators need room for two more pointers.
    const size_t bytes = sizeof(CompositeIterator) + sizeof(Iterator*) * static_cast<size_t>(live - 1);
    auto* c = static_cast<CompositeIterator*>(MEM_Alloc0(bytes));
    if (!c) {
        for (int i = 0; i < count; ++i) ITR_Delete(iterators[i]);
        return nullptr;
    }
    ITR_Init(&c->base, &compositeIterator);
    // The zeroed record would otherwise name iterator 0 as the one to remove from before any
    // element was returned.
    c->last = -1;
    for (int i = 0; i < count; ++i) {
        if (!iterators[i]) continue;
        if (ITR_HasNext(iterators[i])) {
            c->iterators[c->count++] = iterators[i];
        } else {
            ITR_Delete(iterators[i]);
        }
    }
    return &c->base;
}

// Moves `current` forward as a side effect, but never touches `last`. With A and B of one element
// each, after A's element this call steps `current` to 1 and keeps A, so ITR_CompositeRemove still
// reaches it; the following ITR_CompositeNext deletes A and sets `last` to 1.
bool ITR_CompositeHasNext(Iterator* it) {
    CompositeIterator* c = Composite(it);
    if (!c) return false;
    while (c->current < c->count) {
        Iterator*& sub = c->iterators[c->current];
        if (ITR_HasNext(sub)) return true;
        // Used up. The one that answered the last element stays until the
        // composite goes, so that a removal still reaches it.
        if (c->current != c->last) {
            ITR_Delete(sub);
            sub = nullptr;
        }
        c->current++;
    }
    return false;
}

void* ITR_CompositeNext(Iterator* it) {
    CompositeIterator* c = Composite(it);
    if (!c || !ITR_CompositeHasNext(it)) return nullptr;
    if (c->last >= 0 && c->last != c->current) {
        ITR_Delete(c->iterators[c->last]);
        c->iterators[c->last] = nullptr;
    }
    c->last = c->current;
    return ITR_Next(c->iterators[c->current]);
}

bool ITR_CompositeRemove(Iterator* it) {
    CompositeIterator* c = Composite(it);
    return c && c->last >= 0 && ITR_Remove(c->iterators[c->last]);
}

void ITR_CompositeDestroy(Iterator* it) {
    CompositeIterator* c = Composite(it);
    if (!c) return;
    for (int32_t i = 0; i < c->count; ++i) {
        ITR_Delete(c->iterators[i]);
        // Cleared slots keep a repeated destroy from deleting the same iterator twice.
        c->iterators[i] = nullptr;
    }
}

void ITR_CompositeFree(Iterator* it) {
    if (Composite(it)) MEM_Free(it);
}

Iterator* ITR_Filter(Iterator* source, ItrFilterNextProc next, ItrFilterRemoveProc remove, void* context) {
    // The callbacks and context are dropped here, so the caller may get back an iterator that is
    // not a filter.
    if (!source || !ITR_HasNext(source)) return source;
    auto* f = static_cast<FilterIterator*>(MEM_Alloc0(sizeof(FilterIterator)));
    if (!f) {
        ITR_Delete(source);
        return nullptr;
    }
    ITR_Init(&f->base, &filterIterator);
    f->source = source;
    f->next = next;
    f->remove = remove;
    f->context = context;
    return &f->base;
}

// Asks the source alone, without running the callback: a callback that skips elements can make
// ITR_FilterNext answer NULL after this said true.
bool ITR_FilterHasNext(Iterator* it) {
    FilterIterator* f = Filter(it);
    return f && ITR_HasNext(f->source);
}

void* ITR_FilterNext(Iterator* it) {
    FilterIterator* f = Filter(it);
    if (!f) return nullptr;
    return f->next ? f->next(f->source, f->context) : ITR_Next(f->source);
}

bool ITR_FilterRemove(Iterator* it) {
    FilterIterator* f = Filter(it);
    if (!f) return false;
    return f->remove ? f->remove(f->source, f->context) : ITR_Remove(f->source);
}

// The context is not released; it stays the caller's.
void ITR_FilterDestroy(Iterator* it) {
    FilterIterator* f = Filter(it);
    if (!f) return;
    ITR_Delete(f->source);
    f->source = nullptr;
}

void ITR_FilterFree(Iterator* it) {
    if (Filter(it)) MEM_Free(it);
}
