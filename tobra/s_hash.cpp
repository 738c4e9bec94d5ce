// Chained hash tables over the prime table, per-thread pools of recycled
// entries, iterators, Examine and Copy, and the counted HASH module.
#include "tobra/s_hash.h"

#include <strings.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "tobra/s_lib.h"
#include "tobra/s_mem.h"
#include "tobra/s_str.h"
#include "tobra/s_thread.h"

// Maps opaque key pointers to value pointers, with compare, hash and free callbacks chosen per
// table. Put, Get and Remove share one search that yields the link to an entry, so the same result
// serves to read, replace or unlink it. Removed entries go to a pool of the calling thread and are
// taken from there by later puts; the pool hangs on a thread key that the first table or module
// start creates and the last shutdown deletes. The mutex covers only that start and stop, so
// callers must serialise access to a table shared between threads.
const int32_t hashPrimes[HASH_PRIME_COUNT] = {
    11,        37,        71,        127,       179,       257,       359,        491,        661,
    887,       1181,      1553,      2053,      2683,      3517,      4591,       6007,       7817,
    10193,     13291,     17291,     22481,     29251,     38053,     49499,      64373,      83701,
    108863,    141511,    184003,    239231,    310997,    404321,    525649,     683377,     888397,
    1154947,   1501447,   1951949,   2537501,   3298807,   4288439,   5575001,    7247533,    9421793,
    12248389,  15922903,  20699753,  26909713,  34982639,  45477503,  59120749,   76856959,   99914123,
    129888349, 168854831, 219511301, 285364721, 370974151, 482266423, 626946367,  815030309,  1059539417,
    1377401287, 1790621681, 2147483647,
};

namespace {

// In percent: 11 buckets take 11 * 75 / 100 = 8 entries before the table grows.
constexpr int16_t kLoadFactor = 75;
// Limit per thread; entries removed beyond it go back to the allocator, so clearing a huge table
// does not leave its memory in the pool.
constexpr int32_t kMaxPooled = 128;

// A free list linked through the entries' own next fields; count is its length and must change
// with it.
struct HashPool {
    int32_t count;
    HashBucket* first;
};

std::mutex hashModuleLock;
int hashInitCount = 0;
// Atomic because ThreadPool reads it without the module lock. Null means the module is not
// running, and entries then bypass the pools.
std::atomic<ThreadKey> hashPoolKey{nullptr};

// ---- sizing and buckets ----

int16_t PrimeIndexFor(int64_t n, int16_t loadFactor) {
    if (n >= 2147483647) return HASH_PRIME_COUNT - 1;
    // Takes the first prime whose load limit lies above n, which is the smallest fit only while
    // the primes are in ascending order. At 75 percent, n = 7 gives 11 buckets (limit 8), but n =
    // 8 gives 37 (limit 27).
    for (int16_t i = 0; i < HASH_PRIME_COUNT; i++) {
        // In 64 bits: the larger primes times the load factor pass 2^31.
        if (static_cast<int64_t>(hashPrimes[i]) * loadFactor / 100 > n) return i;
    }
    // Above the limit of the largest prime the table stays at that size and its chains simply get
    // longer.
    return HASH_PRIME_COUNT - 1;
}

int32_t BucketCount(const HashTable* t) { return hashPrimes[t->primeIndex]; }

// The absolute value of the code as an unsigned number, so that the most
// negative code gives 2^31 instead of overflowing.
uint32_t BucketOf(HashCode code, int32_t buckets) {
    uint32_t u = static_cast<uint32_t>(code);
    // For example, -13 becomes 13, and 13 % 11 puts it in bucket 2.
    if (code < 0) u = 0u - u;
    return u % static_cast<uint32_t>(buckets);
}

uint32_t BucketOfKey(const HashTable* t, HashKey key) { return BucketOf(t->hash(key), BucketCount(t)); }

// The link that points at the key's entry in its chain (NULL at the end when
// the key is absent); the bucket is stored when asked for.
HashBucket** FindLink(const HashTable* t, HashKey key, uint32_t* bucket = nullptr) {
    uint32_t b = BucketOfKey(t, key);
    if (bucket) *bucket = b;
    // Starting at the bucket's own slot lets the first entry be unlinked like the others. The link
    // is good until the chain changes or the bucket array is replaced.
    HashBucket** link = &t->buckets[b];
    while (*link && !t->compare(key, (*link)->key)) link = &(*link)->next;
    return link;
}

// ---- entry pools ----

HashPool* ThreadPool(bool create) {
    ThreadKey key = hashPoolKey.load(std::memory_order_acquire);
    if (!key) return nullptr;
    HashPool* pool = static_cast<HashPool*>(THREAD_GetValue(key));
    if (!pool && create) {
        pool = static_cast<HashPool*>(MEM_Alloc(sizeof(HashPool)));
        if (pool) {
            pool->count = 0;
            pool->first = nullptr;
            // A pool the thread cannot find again would be lost with its entries, so it is freed
            // at once and the caller does without.
            if (!THREAD_SetValue(key, pool)) {
                MEM_Free(pool);
                pool = nullptr;
            }
        }
    }
    return pool;
}

HashBucket* NewEntry() {
    // Asks for an existing pool only; creating one here would just give an empty list. The fields
    // of the entry are not set up for use, so the caller must fill in key, value and next.
    if (HashPool* pool = ThreadPool(false); pool && pool->first) {
        HashBucket* e = pool->first;
        pool->first = e->next;
        pool->count--;
        return e;
    }
    return static_cast<HashBucket*>(MEM_Alloc(sizeof(HashBucket)));
}

void RecycleEntry(HashBucket* e) {
    // The entry joins the pool of the thread that removes it, whichever thread allocated it.
    HashPool* pool = ThreadPool(true);
    if (pool && pool->count < kMaxPooled) {
        e->key = nullptr;
        e->value = nullptr;
        e->next = pool->first;
        pool->first = e;
        pool->count++;
    } else {
        MEM_Free(e);
    }
}

// Unlinks the entry at *link, hands it to free and recycles it.
void RemoveAt(HashTable* t, HashBucket** link) {
    HashBucket* e = *link;
    *link = e->next;
    t->count--;
    // Copied out first, because recycling clears or frees the entry. The free callback runs last,
    // when the entry is already out of the chain and the count.
    HashKey key = e->key;
    HashValue value = e->value;
    RecycleEntry(e);
    t->free(key, value);
}

void Rehash(HashTable* t) {
    int16_t target = PrimeIndexFor(t->count, t->loadFactor);
    if (target <= t->primeIndex) return;  // tables never shrink
    int32_t n = hashPrimes[target];
    HashBucket** buckets = static_cast<HashBucket**>(MEM_Calloc(static_cast<size_t>(n), sizeof(HashBucket*)));
    // Growth is optional: without memory the old buckets stay in use, and the put that led here
    // still succeeds.
    if (!buckets) return;
    int32_t old = BucketCount(t);
    for (int32_t i = 0; i < old; i++) {
        HashBucket* e = t->buckets[i];
        while (e) {
            HashBucket* next = e->next;
            // Entries do not store their hash code, so it is computed anew. A key's hash must
            // therefore not change while it is in the table.
            uint32_t b = BucketOf(t->hash(e->key), n);
            // Inserting at the head changes the order within chains, and entries move between
            // buckets, so a put that grows the table upsets a running iteration.
            e->next = buckets[b];
            buckets[b] = e;
            e = next;
        }
    }
    MEM_Free(t->buckets);
    t->buckets = buckets;
    t->primeIndex = target;
}

// Null arguments become defaults here, which is why the rest of the code calls the three procs
// without testing them.
void SetCallbacks(HashTable* t, HashCompareProc compare, HashProc hash, HashFreeProc free) {
    t->compare = compare ? compare : hashDefaultCompare;
    t->hash = hash ? hash : hashDefaultHashProc;
    t->free = free ? free : hashFreeNothingProc;
}

// ---- iterators ----

struct HashItr {
    // Must stay first: the iterator functions cast the Iterator pointer back to HashItr.
    Iterator itr;
    HashTable* table;
    int32_t bucket;       // bucket of next
    HashBucket* next;     // entry the next step returns, NULL at the end
    HashBucket* current;  // entry returned last
    // Overwritten by each entry step, so a returned entry is good only until the next step or
    // until the iterator is freed.
    HashEntry entry;      // what the entry iterators return
};

// Follows the current chain first, then looks for the next bucket in use. A new iterator has
// bucket -1, so the increment before the test makes the search begin at bucket 0.
void Advance(HashItr* hi) {
    if (hi->next && hi->next->next) {
        hi->next = hi->next->next;
        return;
    }
    hi->next = nullptr;
    int32_t n = BucketCount(hi->table);
    while (++hi->bucket < n) {
        if (hi->table->buckets[hi->bucket]) {
            hi->next = hi->table->buckets[hi->bucket];
            return;
        }
    }
}

HashBucket* Step(Iterator* it) {
    HashItr* hi = reinterpret_cast<HashItr*>(it);
    // The following entry is looked up before the current one is handed out, so removing the
    // current one does not break the walk. At the end the result is null, which the callers below
    // read through, so HasNext must be asked first.
    hi->current = hi->next;
    Advance(hi);
    return hi->current;
}

bool HASH_ItrHasNext(Iterator* it) { return reinterpret_cast<HashItr*>(it)->next != nullptr; }

void* HASH_ItrNextKey(Iterator* it) { return const_cast<void*>(Step(it)->key); }

void* HASH_ItrNextValue(Iterator* it) { return Step(it)->value; }

void* HASH_ItrNextEntry(Iterator* it) {
    HashItr* hi = reinterpret_cast<HashItr*>(it);
    HashBucket* e = Step(it);
    hi->entry.key = e->key;
    hi->entry.value = e->value;
    return &hi->entry;
}

bool HASH_ItrRemove(Iterator* it) {
    HashItr* hi = reinterpret_cast<HashItr*>(it);
    HashBucket* e = hi->current;
    if (!e) return false;
    HashTable* t = hi->table;
    // The key's hash leads to the chain, but the entry is then matched by address, without the
    // compare callback.
    HashBucket** link = &t->buckets[BucketOfKey(t, e->key)];
    while (*link && *link != e) link = &(*link)->next;
    if (!*link) return false;
    // Cleared so that a second remove without a step in between returns false.
    hi->current = nullptr;
    RemoveAt(t, link);
    return true;
}

void HASH_ItrFree(Iterator* it) { MEM_Free(it); }

void HASH_ItrFreeEntry(Iterator* it) { MEM_Free(it); }

Iterator* MakeIterator(const HashTable* t, const ItrType* type) {
    if (!t || t->count == 0) return ITR_Empty();
    HashItr* hi = static_cast<HashItr*>(MEM_Alloc(sizeof(HashItr)));
    if (!hi) return nullptr;
    ITR_Init(&hi->itr, type);
    // The cast is needed because all iterator kinds share HashItr; the const kinds have no remove
    // function, so they do not change the table.
    hi->table = const_cast<HashTable*>(t);
    hi->bucket = -1;
    hi->next = nullptr;
    hi->current = nullptr;
    hi->entry = HashEntry{nullptr, nullptr};
    // Finds the first entry in advance, as HasNext only looks at next; table and bucket must be
    // set by then.
    Advance(hi);
    return &hi->itr;
}

}  // namespace

const ItrType hashKeyIterator = {
    "HashKey", HASH_ItrHasNext, HASH_ItrNextKey, HASH_ItrRemove, nullptr, HASH_ItrFree,
};
const ItrType hashKeyConstIterator = {
    "HashKeyConst", HASH_ItrHasNext, HASH_ItrNextKey, nullptr, nullptr, HASH_ItrFree,
};
const ItrType hashValueIterator = {
    "HashValue", HASH_ItrHasNext, HASH_ItrNextValue, HASH_ItrRemove, nullptr, HASH_ItrFree,
};
const ItrType hashValueConstIterator = {
    "HashValueConst", HASH_ItrHasNext, HASH_ItrNextValue, nullptr, nullptr, HASH_ItrFree,
};
const ItrType hashEntryIterator = {
    "HashEntry", HASH_ItrHasNext, HASH_ItrNextEntry, HASH_ItrRemove, nullptr, HASH_ItrFreeEntry,
};
const ItrType hashEntryConstIterator = {
    "HashEntryConst", HASH_ItrHasNext, HASH_ItrNextEntry, nullptr, nullptr, HASH_ItrFreeEntry,
};

// ---- callbacks ----

bool hashDefaultCompare(HashKey key1, HashKey key2) { return key1 == key2; }

// Keeps the low 32 bits of the pointer, so small integers stored as keys hash to themselves.
HashCode hashDefaultHashProc(HashKey key) {
    return static_cast<HashCode>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key)));
}

void hashFreeNothingProc(HashKey, HashValue) {}

void hashFreeKeyProc(HashKey key, HashValue) { MEM_Free(const_cast<void*>(key)); }

void hashFreeValueProc(HashKey, HashValue value) { MEM_Free(value); }

// HASH_Put passes null in place of a key or value that stays in the table, so either argument may
// be null.
void hashFreeKeyValueProc(HashKey key, HashValue value) {
    MEM_Free(const_cast<void*>(key));
    MEM_Free(value);
}

// Identical pointers match without reading the strings, which also makes two null keys equal; a
// null key never equals a real string.
bool hashCompareStringKey(HashKey key1, HashKey key2) {
    return key1 == key2 ||
           (key1 && key2 && std::strcmp(static_cast<const char*>(key1), static_cast<const char*>(key2)) == 0);
}

// Pair this with stringCaseHashProc: keys that compare equal must have the same hash, or they land
// in different buckets and are not found.
bool hashCaseCompareStringKey(HashKey key1, HashKey key2) {
    return key1 == key2 ||
           (key1 && key2 && strcasecmp(static_cast<const char*>(key1), static_cast<const char*>(key2)) == 0);
}

HashCode stringHashProc(HashKey key) { return STRING_HashCode(static_cast<const char*>(key)); }

HashCode stringCaseHashProc(HashKey key) { return STRING_HashCodeNoCase(static_cast<const char*>(key)); }

namespace {

// The first start's work; hashModuleLock held.
void StartLocked() {
    THREAD_InitModule();
    // HASH_Cleanup is registered with the key because it frees a thread's pool along with the
    // entries in it.
    ThreadKey key = THREAD_CreateKey(HASH_Cleanup);
    if (!key) {
        THREAD_Shutdown();
        TOBRA_Abort("HASH");
    }
    // The release store pairs with the acquire load in ThreadPool, so a thread that sees the key
    // also sees the finished start.
    hashPoolKey.store(key, std::memory_order_release);
}

// Starts the module when nobody has (tables need the entry pools).
void HashInitCheck() {
    std::lock_guard<std::mutex> guard(hashModuleLock);
    if (hashInitCount == 0) {
        StartLocked();
        // The first table counts as one module start, which one HASH_Shutdown undoes; later tables
        // add nothing.
        hashInitCount = 1;
    }
}

}  // namespace

// ---- tables ----

bool HASH_Init(HashTable* table, int64_t capacity, HashCompareProc compare, HashProc hash, HashFreeProc free) {
    HashInitCheck();
    table->count = 0;
    table->loadFactor = kLoadFactor;
    // Capacity is a number of entries, not buckets: 100 gives 179 buckets, since 127 would have a
    // limit of only 95.
    table->primeIndex = PrimeIndexFor(capacity < 0 ? 0 : capacity, kLoadFactor);
    table->defaultValue = nullptr;
    SetCallbacks(table, compare, hash, free);
    table->buckets = static_cast<HashBucket**>(
        MEM_Calloc(static_cast<size_t>(hashPrimes[table->primeIndex]), sizeof(HashBucket*)));
    // After a failure buckets is null, which the other calls test for, so such a table can still
    // be passed to HASH_Destroy.
    return table->buckets != nullptr;
}

HashTable* HASH_Create(int64_t capacity, HashCompareProc compare, HashProc hash, HashFreeProc free) {
    HashTable* t = static_cast<HashTable*>(MEM_Alloc(sizeof(HashTable)));
    if (t && !HASH_Init(t, capacity, compare, hash, free)) {
        MEM_Free(t);
        t = nullptr;
    }
    return t;
}

void HASH_Clear(HashTable* table) {
    if (!table || !table->buckets) return;
    int32_t n = BucketCount(table);
    // Stops once the count reaches zero, sparing the walk over the remaining empty buckets. The
    // bucket array keeps its size for new entries.
    for (int32_t i = 0; i < n && table->count > 0; i++) {
        while (table->buckets[i]) RemoveAt(table, &table->buckets[i]);
    }
}

// Releases the contents but not the HashTable itself, which suits tables embedded in other
// structures; HASH_Delete also frees the table.
void HASH_Destroy(HashTable* table) {
    if (!table) return;
    HASH_Clear(table);
    MEM_Free(table->buckets);
    table->buckets = nullptr;
}

void HASH_Delete(HashTable* table) {
    if (!table) return;
    HASH_Destroy(table);
    MEM_Free(table);
}

void HASH_Reinit(HashTable* table, HashCompareProc compare, HashProc hash, HashFreeProc free) {
    if (!table) return;
    // The old entries must go first, while the free callback that belongs to them is still set and
    // the old hash still matches their buckets.
    HASH_Clear(table);
    SetCallbacks(table, compare, hash, free);
}

int64_t HASH_Size(const HashTable* table) { return table ? table->count : 0; }

bool HASH_Put(HashTable* table, HashKey key, HashValue value) {
    if (!table || !table->buckets) return false;
    uint32_t bucket;
    HashBucket** link = FindLink(table, key, &bucket);
    if (HashBucket* e = *link) {
        HashKey oldKey = e->key;
        HashValue oldValue = e->value;
        // The new key replaces the stored one even though they compare equal. Putting an equal key
        // at another address with the same value thus calls free(oldKey, null).
        e->key = key;
        // Only what is no longer stored goes to free: the old key unless it
        // is the very pointer now stored, the old value unless it is the same.
        if (oldValue != value) {
            e->value = value;
            table->free(oldKey != key ? oldKey : nullptr, oldValue);
        } else if (oldKey != key) {
            table->free(oldKey, nullptr);
        }
        return true;
    }
    HashBucket* e = NewEntry();
    // On failure nothing was stored and free was not called, so key and value still belong to the
    // caller.
    if (!e) return false;
    HashBucket** head = &table->buckets[bucket];
    e->key = key;
    e->value = value;
    e->next = *head;
    *head = e;
    table->count++;
    // With 11 buckets the eighth entry reaches the limit of 8, and Rehash moves the table to 37
    // buckets.
    if (table->count >= static_cast<int64_t>(table->loadFactor) * BucketCount(table) / 100) Rehash(table);
    return true;
}

// Hands key and value over in either case: if they cannot be stored, the table's free callback
// gets them. With a null table there is no callback and they stay with the caller.
bool HASH_TryPut(HashTable* table, HashKey key, HashValue value) {
    if (HASH_Put(table, key, value)) return true;
    if (table) table->free(key, value);
    return false;
}

bool HASH_Update(HashTable* table, HashKey key, HashValue value) {
    if (!table || !table->buckets) return false;
    HashBucket* e = *FindLink(table, key);
    if (!e) return false;
    // Unlike HASH_Put, this does not call free: the old value is left to the caller, and the
    // stored key stays.
    e->value = value;
    return true;
}

HashValue HASH_Get(const HashTable* table, HashKey key) {
    if (!table) return nullptr;
    if (!table->buckets) return table->defaultValue;
    HashBucket* e = *FindLink(table, key);
    // A stored null looks the same as a missing key while the default is null; HASH_Contains tells
    // them apart.
    return e ? e->value : table->defaultValue;
}

bool HASH_Contains(const HashTable* table, HashKey key) {
    return table && table->buckets && *FindLink(table, key) != nullptr;
}

bool HASH_Remove(HashTable* table, HashKey key) {
    if (!table || !table->buckets) return false;
    HashBucket** link = FindLink(table, key);
    if (!*link) return false;
    RemoveAt(table, link);
    return true;
}

bool HASH_Examine(const HashTable* table, HashCB callback, void* context) {
    if (!table || table->count == 0 || !table->buckets) return true;
    int32_t n = BucketCount(table);
    for (int32_t i = 0; i < n; i++) {
        for (HashBucket* e = table->buckets[i]; e;) {
            HashBucket* next = e->next;  // the callback may remove the current entry
            // A false result stops the walk and is passed on. The callback must not remove the
            // saved next entry or make the table grow, as the walk keeps its bucket count and
            // position.
            if (!callback(e->key, e->value, context, e)) return false;
            e = next;
        }
    }
    return true;
}

bool HASH_Copy(HashTable* destination, const HashTable* source) {
    if (!destination || !source) return false;
    if (destination == source) return true;
    // Runs before the callbacks change, so the destination's old entries are released by its own
    // free callback.
    HASH_Clear(destination);
    HashCompareProc compare = destination->compare;
    HashProc hash = destination->hash;
    HashFreeProc free = destination->free;
    // The copy shares the source's key and value pointers. Its free callback does nothing, so they
    // are not released twice, and the copy must not be used after the source frees them.
    SetCallbacks(destination, source->compare, source->hash, hashFreeNothingProc);
    int32_t n = source->buckets ? BucketCount(source) : 0;
    for (int32_t i = 0; i < n; i++) {
        for (HashBucket* e = source->buckets[i]; e; e = e->next) {
            if (!HASH_Put(destination, e->key, e->value)) {
                // Cleared while the callback that frees nothing is still set; restoring the old
                // one first would release keys and values that belong to the source.
                HASH_Clear(destination);
                SetCallbacks(destination, compare, hash, free);
                return false;
            }
        }
    }
    return true;
}

Iterator* HASH_Keys(HashTable* table) { return MakeIterator(table, &hashKeyIterator); }
Iterator* HASH_KeysConst(const HashTable* table) { return MakeIterator(table, &hashKeyConstIterator); }
Iterator* HASH_Values(HashTable* table) { return MakeIterator(table, &hashValueIterator); }
Iterator* HASH_ConstValues(const HashTable* table) { return MakeIterator(table, &hashValueConstIterator); }
Iterator* HASH_Entries(HashTable* table) { return MakeIterator(table, &hashEntryIterator); }
Iterator* HASH_ConstEntries(const HashTable* table) { return MakeIterator(table, &hashEntryConstIterator); }

// ---- module ----

void HASH_Cleanup(void* pool) {
    HashPool* p = static_cast<HashPool*>(pool);
    if (!p) return;
    while (HashBucket* e = p->first) {
        p->first = e->next;
        MEM_Free(e);
    }
    MEM_Free(p);
}

void HASH_InitModule() {
    std::lock_guard<std::mutex> guard(hashModuleLock);
    if (hashInitCount == 0) StartLocked();
    // Each call needs its own HASH_Shutdown; only the first does the work.
    hashInitCount++;
}

void HASH_Shutdown() {
    std::lock_guard<std::mutex> guard(hashModuleLock);
    if (hashInitCount <= 0 || --hashInitCount > 0) return;
    // Taken away first, so that ThreadPool finds no key from here on and entries go straight to
    // the allocator.
    ThreadKey key = hashPoolKey.exchange(nullptr, std::memory_order_acq_rel);
    HASH_Cleanup(THREAD_GetValue(key));
    // The pool has just been freed, so the thread's value is cleared before the key is deleted and
    // cannot be cleaned up again.
    THREAD_SetValue(key, nullptr);
    THREAD_DeleteKey(key);
    THREAD_Shutdown();
}
