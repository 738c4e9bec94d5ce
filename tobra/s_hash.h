// HashTable: a chained hash table of untyped keys and values, sized from a
// fixed table of primes at a load of 75 percent, calling back into its owner
// for hashing, key equality and release. Removed entries are recycled through
// a small pool per thread.
#pragma once

#include "tobra/s_def.h"
#include "tobra/s_itr.h"

typedef const void* HashKey;
typedef void* HashValue;
typedef int32_t HashCode;

typedef HashCode (*HashProc)(HashKey key);
typedef bool (*HashCompareProc)(HashKey key1, HashKey key2);
typedef void (*HashFreeProc)(HashKey key, HashValue value);

typedef struct _HashBucket {
    HashKey key;
    HashValue value;
    struct _HashBucket* next;
} HashBucket;

typedef struct _HashTable {
    int64_t count;
    int16_t primeIndex;    // the bucket count is hashPrimes[primeIndex]
    int16_t loadFactor;    // percent; always 75
    HashValue defaultValue;
    HashProc hash;
    HashCompareProc compare;
    HashFreeProc free;
    HashBucket** buckets;
} HashTable;

// What the entry iterators return: a pair held inside the iterator, valid
// until its next step.
typedef struct _HashEntry {
    HashKey key;
    HashValue value;
} HashEntry;

typedef bool (*HashCB)(HashKey key, HashValue value, void* context, HashBucket* entry);

inline constexpr int HASH_PRIME_COUNT = 66;
extern const int32_t hashPrimes[HASH_PRIME_COUNT];

// Defaults and callbacks offered to owners.
bool hashDefaultCompare(HashKey key1, HashKey key2);  // same pointer
HashCode hashDefaultHashProc(HashKey key);            // the pointer's value
void hashFreeNothingProc(HashKey key, HashValue value);
void hashFreeKeyProc(HashKey key, HashValue value);       // MEM_Free(key)
void hashFreeValueProc(HashKey key, HashValue value);     // MEM_Free(value)
void hashFreeKeyValueProc(HashKey key, HashValue value);  // both
bool hashCompareStringKey(HashKey key1, HashKey key2);
bool hashCaseCompareStringKey(HashKey key1, HashKey key2);
HashCode stringHashProc(HashKey key);
HashCode stringCaseHashProc(HashKey key);

// NULL callbacks take the defaults. Starts the HASH module when it is not
// started. 1, or 0 when the bucket array cannot be had.
bool HASH_Init(HashTable* table, int64_t capacity, HashCompareProc compare, HashProc hash, HashFreeProc free);
HashTable* HASH_Create(int64_t capacity, HashCompareProc compare, HashProc hash, HashFreeProc free);
void HASH_Destroy(HashTable* table);  // clears, then frees the buckets
void HASH_Delete(HashTable* table);   // NULL ignored
void HASH_Clear(HashTable* table);    // every entry through free; keeps the buckets
void HASH_Reinit(HashTable* table, HashCompareProc compare, HashProc hash, HashFreeProc free);

int64_t HASH_Size(const HashTable* table);

// For a key already present both pointers are replaced and free gets what is
// no longer stored: the old key and value; NULL in place of the old key when
// it is the same pointer as the new one, NULL in place of the old value when
// the value is the same pointer (nothing at all when both are). Free
// procedures must therefore accept a NULL key or value. 1, or 0 when no
// entry could be had.
bool HASH_Put(HashTable* table, HashKey key, HashValue value);
bool HASH_TryPut(HashTable* table, HashKey key, HashValue value);  // on failure hands both to free
bool HASH_Update(HashTable* table, HashKey key, HashValue value);  // only an existing key's value
HashValue HASH_Get(const HashTable* table, HashKey key);
bool HASH_Contains(const HashTable* table, HashKey key);
bool HASH_Remove(HashTable* table, HashKey key);
bool HASH_Examine(const HashTable* table, HashCB callback, void* context);

// Fills destination with source's entries: the keys and values are shared,
// still owned by source, so the copy takes source's compare and hash but
// frees nothing. On failure the destination is cleared and keeps its own
// callbacks.
bool HASH_Copy(HashTable* destination, const HashTable* source);

// Iterators (the shared empty iterator for an empty table, NULL when out of
// memory). Removing through a non-const one hands the entry to free.
Iterator* HASH_Keys(HashTable* table);
Iterator* HASH_KeysConst(const HashTable* table);
Iterator* HASH_Values(HashTable* table);
Iterator* HASH_ConstValues(const HashTable* table);
Iterator* HASH_Entries(HashTable* table);
Iterator* HASH_ConstEntries(const HashTable* table);

extern const ItrType hashKeyIterator;
extern const ItrType hashKeyConstIterator;
extern const ItrType hashValueIterator;
extern const ItrType hashValueConstIterator;
extern const ItrType hashEntryIterator;
extern const ItrType hashEntryConstIterator;

// Counted start and stop; see the entry pools above.
void HASH_InitModule();
void HASH_Shutdown();
// Frees a thread's pool and its entries (the destructor of the pool key).
void HASH_Cleanup(void* pool);
