// The iterator interface and the shared empty iterator.
#include "tobra/s_itr.h"

bool ITR_EmptyHasNext(Iterator*) { return false; }
void ITR_EmptyFree(Iterator*) {}

const ItrType emptyIterator = {
    "Empty", ITR_EmptyHasNext, nullptr, nullptr, nullptr, ITR_EmptyFree,
};

Iterator itrEmpty = {&emptyIterator, nullptr, 0};

void ITR_Init(Iterator* it, const ItrType* type) {
    it->type = type;
    it->last = nullptr;
    it->flags = 0;
}

bool ITR_HasNext(Iterator* it) { return it && it->type->hasNext(it); }

void* ITR_Next(Iterator* it) {
    // The type's next runs only after hasNext has said yes, so it need not handle the end itself.
    if (!ITR_HasNext(it) || !it->type->next) return nullptr;
    void* e = it->type->next(it);
    // Clearing REMOVED here is what allows one more ITR_Remove for the new element.
    it->flags = (it->flags | ITR_FLAG_NEXT) & ~ITR_FLAG_REMOVED;
    it->last = e;
    return e;
}

void* ITR_Last(const Iterator* it) {
    return it && (it->flags & (ITR_FLAG_NEXT | ITR_FLAG_REMOVED)) == ITR_FLAG_NEXT ? it->last : nullptr;
}

bool ITR_Remove(Iterator* it) {
    if (!it || (it->flags & (ITR_FLAG_NEXT | ITR_FLAG_REMOVED)) != ITR_FLAG_NEXT) return false;
    // Marked before the slot runs, so a failed or missing remove also uses up the one attempt, and
    // ITR_Last gives NULL from then on.
    it->flags |= ITR_FLAG_REMOVED;
    return it->type->remove ? it->type->remove(it) : false;
}

void ITR_Delete(Iterator* it) {
    if (!it) return;
    // destroy must come first, since free releases the memory it works on.
    if (it->type->destroy) it->type->destroy(it);
    if (it->type->free) it->type->free(it);
}

Iterator* ITR_Empty() { return &itrEmpty; }
