// Hash tables: the prime sizing rule, bucket choice, replacement and release
// rules, agreement with std::unordered_map over random operations,
// iteration order and removal, copies, and the per-thread entry pools.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "tobra/s_hash.h"
#include "tobra/s_mem.h"
#include "tobra/s_str.h"
#include "tobra/s_thread.h"
#include "testsupport/fail_alloc.h"
#include "tobra/tests/test_names.h"

namespace {

// Drives the hash table through its C interface, often with small integers cast to pointers as
// keys and values, so that a test can choose the bucket a key falls into. Releases are observed
// through RecordFree, which appends to the shared vector `freed`; the fixture empties that vector
// and holds a module start for the length of each test. Two tests do without the fixture because
// they check the module's own start and stop. Allocation failures are injected with
// failalloc::Scope, and two of the pool tests compare the failalloc::live counter before and
// after.
HashKey K(intptr_t v) { return reinterpret_cast<HashKey>(v); }
HashValue V(intptr_t v) { return reinterpret_cast<HashValue>(v); }
intptr_t I(const void* p) { return reinterpret_cast<intptr_t>(p); }

// Relies only on primeIndex, not on the bucket array, so it also works on a table whose HASH_Init
// failed for lack of memory, as the sizing test needs.
int32_t Buckets(const HashTable* t) { return hashPrimes[t->primeIndex]; }

// Holds one release call as plain numbers, so comparing it later never touches memory that has
// been given back. A key or value of 0 means the callback got null for that half, because the
// table still stores it.
struct Freed {
    intptr_t key;
    intptr_t value;
    bool operator==(const Freed&) const = default;
};
// Global because the release callback has no context argument to carry a destination. The order of
// calls is kept, and the vector comparisons below depend on it.
std::vector<Freed> freed;
void RecordFree(HashKey key, HashValue value) { freed.push_back({I(key), I(value)}); }

class HashTest : public ::testing::Test {
protected:
    void SetUp() override {
        // With this start held, the stop in TearDown is the last one and frees the thread's entry
        // pool. Each fixture test therefore begins with an empty pool, which the tests that count
        // allocations depend on.
        HASH_InitModule();
        freed.clear();
    }
    void TearDown() override { HASH_Shutdown(); }
};

}  // namespace

TEST(HashModule, TableStartsTheModuleOnDemand) {
    // Would fail under the HashTest fixture, whose SetUp has already started the module.
    ASSERT_FALSE(THREAD_IsInited());
    HashTable t;
    ASSERT_TRUE(HASH_Init(&t, 0, nullptr, nullptr, nullptr));
    EXPECT_TRUE(THREAD_IsInited());
    HASH_Put(&t, K(1), V(1));
    HASH_Remove(&t, K(1));
    HASH_Destroy(&t);
    HASH_Shutdown();  // the start made by the table
    EXPECT_FALSE(THREAD_IsInited());
}

TEST_F(HashTest, CapacityZeroStartsWithElevenBucketsAndGrowsAtTheEighthPut) {
    HashTable t;
    ASSERT_TRUE(HASH_Init(&t, 0, nullptr, nullptr, nullptr));
    EXPECT_EQ(Buckets(&t), 11);
    EXPECT_EQ(t.loadFactor, 75);
    // The limit for 11 buckets is 11 * 75 / 100 = 8 in whole numbers. Seven entries stay below it;
    // the eighth put would reach it, so the table moves to the next prime, 37.
    for (intptr_t i = 1; i <= 7; i++) ASSERT_TRUE(HASH_Put(&t, K(i), V(i)));
    EXPECT_EQ(Buckets(&t), 11);
    ASSERT_TRUE(HASH_Put(&t, K(8), V(8)));
    EXPECT_EQ(Buckets(&t), 37);
    for (intptr_t i = 1; i <= 8; i++) EXPECT_EQ(HASH_Get(&t, K(i)), V(i));
    HASH_Destroy(&t);
}

struct SizingCase {
    int64_t capacity;
    int32_t buckets;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SizingCase; without it a failure would print the raw bytes of the struct.
void PrintTo(const SizingCase& c, std::ostream* os) { *os << "capacity " << c.capacity << " -> " << c.buckets; }

class HashSizing : public HashTest, public ::testing::WithParamInterface<SizingCase> {};

TEST_P(HashSizing, FirstPrimeWhoseLoadExceedsTheCapacity) {
    HashTable t;
    {
        // Only the size matters: refuse the bucket array, whatever its size.
        failalloc::Scope fail(0);
        // HASH_Init picks the prime before it asks for memory, so the chosen size can be read
        // after the refusal. That makes the sizes near 2^31 testable without allocating gigabytes
        // of bucket pointers.
        EXPECT_FALSE(HASH_Init(&t, GetParam().capacity, nullptr, nullptr, nullptr));
    }
    EXPECT_EQ(Buckets(&t), GetParam().buckets);
    // Small sizes are also built for real, to show that a successful init settles on the same
    // prime. The failed init above left nothing to destroy, so the same struct is simply
    // initialized again.
    if (GetParam().buckets < 100000) {
        ASSERT_TRUE(HASH_Init(&t, GetParam().capacity, nullptr, nullptr, nullptr));
        EXPECT_EQ(Buckets(&t), GetParam().buckets);
        HASH_Destroy(&t);
    }
}

// A prime fits when prime * 75 / 100, rounded down, is greater than the capacity. For 37 that is
// 27, so capacity 26 gets 37 and 27 moves on to 71. For 1790621681 it is 1342966260, enough for
// 1300000000 but not for 1400000000. Capacities beyond the load of the last prime still get
// 2147483647, and a negative one gets the smallest table.
INSTANTIATE_TEST_SUITE_P(Cases, HashSizing,
                         ::testing::Values(SizingCase{0, 11}, SizingCase{7, 11}, SizingCase{8, 37},
                                           SizingCase{-4, 11}, SizingCase{27, 71}, SizingCase{26, 37},
                                           // 64-bit arithmetic: prime x 75 passes 2^31 from here on
                                           SizingCase{1300000000, 1790621681},
                                           SizingCase{1400000000, 2147483647},
                                           SizingCase{2147483647, 2147483647},
                                           SizingCase{INT64_MAX, 2147483647}),
                         [](const auto& info) { return "Capacity" + test_names::Number(info.param.capacity); });

namespace {

HashCode MostNegative(HashKey) { return INT32_MIN; }

}  // namespace

TEST_F(HashTest, MostNegativeHashCodeLandsInItsUnsignedBucket) {
    HashTable t;
    ASSERT_TRUE(HASH_Init(&t, 0, nullptr, MostNegative, nullptr));
    ASSERT_TRUE(HASH_Put(&t, K(5), V(6)));
    // 2147483648 is 11 * 195225786 + 2, so the entry belongs in bucket 2. A signed remainder would
    // be -2 and index in front of the array.
    uint32_t expected = 2147483648u % 11u;
    ASSERT_NE(t.buckets[expected], nullptr);
    EXPECT_EQ(t.buckets[expected]->key, K(5));
    EXPECT_EQ(HASH_Get(&t, K(5)), V(6));
    HASH_Destroy(&t);
}

TEST_F(HashTest, ReplacingAKeyReleasesOnlyWhatIsNoLongerStored) {
    // A null compare means pointer identity, so only the same pointer value replaces an entry. The
    // hash divides by 100, which puts 101 into bucket 1.
    HashTable* t = HASH_Create(0, nullptr, [](HashKey key) { return static_cast<HashCode>(I(key) / 100); },
                               RecordFree);
    ASSERT_NE(t, nullptr);
    // Keys 101 and 102 compare unequal (default: same pointer); use one key.
    ASSERT_TRUE(HASH_Put(t, K(101), V(1)));
    ASSERT_TRUE(HASH_Put(t, K(101), V(1)));  // same key, same value: nothing
    EXPECT_TRUE(freed.empty());
    ASSERT_TRUE(HASH_Put(t, K(101), V(2)));  // same key pointer, new value
    // The key pointer is still stored, so the callback gets null in its place and only the old
    // value 1. Passing 101 here would make an owning table free a key it goes on using.
    EXPECT_EQ(freed, (std::vector<Freed>{{0, 1}}));
    HASH_Delete(t);
    EXPECT_EQ(freed, (std::vector<Freed>{{0, 1}, {101, 2}}));
}

namespace {

// Keys that compare by content, so a second pointer can name the same key.
bool SameNumber(HashKey a, HashKey b) { return *static_cast<const int*>(a) == *static_cast<const int*>(b); }
// Has to agree with SameNumber: keys that compare equal must hash alike, or the second pointer
// would be looked for in another bucket and stored as a second entry.
HashCode NumberHash(HashKey a) { return *static_cast<const int*>(a); }

}  // namespace

TEST_F(HashTest, ReputWithEqualKeyOfAnotherPointer) {
    HashTable t;
    ASSERT_TRUE(HASH_Init(&t, 0, SameNumber, NumberHash, RecordFree));
    int a = 7;
    int b = 7;
    ASSERT_TRUE(HASH_Put(&t, &a, V(1)));
    // The table now holds &b with value 2; the newer key pointer takes the place of the older one
    // even though both compare equal.
    ASSERT_TRUE(HASH_Put(&t, &b, V(2)));  // different value: old key and value once
    EXPECT_EQ(freed, (std::vector<Freed>{{I(&a), 1}}));
    freed.clear();
    // The value pointer is unchanged and stays stored, so the callback gets null for it and only
    // &b is given up. The entry is back to &a.
    ASSERT_TRUE(HASH_Put(&t, &a, V(2)));  // same value: only the old key
    EXPECT_EQ(freed, (std::vector<Freed>{{I(&b), 0}}));
    EXPECT_EQ(HASH_Size(&t), 1);
    HASH_Destroy(&t);
}

TEST_F(HashTest, TableThatOwnsItsKeysDoesNotLeakThemOnReput) {
    HashTable t;
    ASSERT_TRUE(HASH_Init(&t, 0, hashCompareStringKey, stringHashProc, hashFreeKeyValueProc));
    char* value = STRING_Dup8("value");
    ASSERT_TRUE(HASH_Put(&t, STRING_Dup8("key"), value));
    // Both puts pass the same value pointer, so it must survive this call; freeing it would leave
    // the table with a dangling value.
    ASSERT_TRUE(HASH_Put(&t, STRING_Dup8("key"), value));  // the first key is freed
    char* key = STRING_Dup8("key");
    ASSERT_TRUE(HASH_Put(&t, key, STRING_Dup8("other")));  // the first value is freed
    // The loop runs once; it only gives the iterator a scope. The table has a single entry, so the
    // first ITR_Next yields the stored key pointer itself, not a copy of its text.
    for (Iterator* it = HASH_Keys(&t); it; it = nullptr) {
        // Putting back the stored key pointer with a new value keeps the key alive.
        HashKey stored = ITR_Next(it);
        ASSERT_TRUE(HASH_Put(&t, stored, STRING_Dup8("third")));
        ITR_Delete(it);
    }
    EXPECT_STREQ(static_cast<char*>(HASH_Get(&t, "key")), "third");
    EXPECT_EQ(HASH_Size(&t), 1);
    HASH_Destroy(&t);  // leak and double-free checks are the sanitizer's
}

TEST_F(HashTest, AbsentKeysAndEmptyTables) {
    HashTable t;
    ASSERT_TRUE(HASH_Init(&t, 0, nullptr, nullptr, RecordFree));
    EXPECT_EQ(HASH_Get(&t, K(3)), nullptr);
    EXPECT_FALSE(HASH_Contains(&t, K(3)));
    EXPECT_FALSE(HASH_Remove(&t, K(3)));
    EXPECT_FALSE(HASH_Update(&t, K(3), V(4)));
    Iterator* it = HASH_Keys(&t);
    // An empty table yields the shared empty iterator rather than null, which leaves null to mean
    // that memory ran out, as the out-of-memory test checks.
    EXPECT_EQ(it, ITR_Empty());
    ITR_Delete(it);
    // ITR_Delete must leave the shared empty iterator intact, since later calls hand out the same
    // object again.
    EXPECT_EQ(ITR_Empty()->type, &emptyIterator);
    for (auto make : {HASH_Values, HASH_Entries}) EXPECT_EQ(make(&t), ITR_Empty());
    // These need a list of their own, because a braced list deduces one function type for all its
    // elements.
    for (auto make : {HASH_KeysConst, HASH_ConstValues, HASH_ConstEntries}) EXPECT_EQ(make(&t), ITR_Empty());
    // The callback would stop the walk and make the result false, so true shows that it was never
    // called.
    EXPECT_TRUE(HASH_Examine(&t, [](HashKey, HashValue, void*, HashBucket*) { return false; }, nullptr));
    EXPECT_TRUE(HASH_Examine(nullptr, nullptr, nullptr));
    EXPECT_EQ(HASH_Size(nullptr), 0);
    EXPECT_EQ(HASH_Get(nullptr, K(1)), nullptr);
    HASH_Delete(nullptr);
    HASH_Destroy(&t);
    EXPECT_TRUE(freed.empty());
}

TEST_F(HashTest, UpdateReplacesOnlyTheValueWithoutRelease) {
    HashTable t;
    ASSERT_TRUE(HASH_Init(&t, 0, nullptr, nullptr, RecordFree));
    HASH_Put(&t, K(1), V(10));
    // The old value 10 is not passed to the callback, so whoever calls HASH_Update remains
    // responsible for it. The later removal reports only the value stored by then, 11.
    EXPECT_TRUE(HASH_Update(&t, K(1), V(11)));
    EXPECT_TRUE(freed.empty());
    EXPECT_EQ(HASH_Get(&t, K(1)), V(11));
    EXPECT_TRUE(HASH_Remove(&t, K(1)));
    EXPECT_EQ(freed, (std::vector<Freed>{{1, 11}}));
    HASH_Destroy(&t);
}

TEST_F(HashTest, AgreesWithUnorderedMapOverRandomOperations) {
    // The fixed seed and the exactly specified mt19937 sequence make a failing round repeatable.
    std::mt19937 rng(777);
    for (int round = 0; round < 10; round++) {
        HashTable t;
        ASSERT_TRUE(HASH_Init(&t, static_cast<int64_t>(rng() % 50), hashCompareStringKey, stringHashProc,
                              hashFreeKeyValueProc));
        std::unordered_map<std::string, std::string> ref;
        // Between 10 and 2009 distinct keys: narrow ranges give many replacements and hits, wide
        // ones many absent keys and several growths.
        int keyRange = 10 + static_cast<int>(rng() % 2000);
        for (int step = 0; step < 4000; step++) {
            std::string key = "k" + std::to_string(rng() % static_cast<unsigned>(keyRange));
            switch (rng() % 5) {
                case 0:
                case 1: {
                    std::string value = "v" + std::to_string(step);
                    // The table takes over both duplicates, and on a replacement it frees the
                    // older pair through hashFreeKeyValueProc. Lookups and removals below only
                    // lend it key.c_str().
                    ASSERT_TRUE(HASH_Put(&t, STRING_Dup8(key.c_str()), STRING_Dup8(value.c_str())));
                    ref[key] = value;
                    break;
                }
                case 2:
                    ASSERT_EQ(HASH_Remove(&t, key.c_str()), ref.erase(key) == 1);
                    break;
                case 3: {
                    const char* got = static_cast<const char*>(HASH_Get(&t, key.c_str()));
                    auto it = ref.find(key);
                    if (it == ref.end()) {
                        ASSERT_EQ(got, nullptr);
                    } else {
                        ASSERT_NE(got, nullptr);
                        ASSERT_EQ(it->second, got);
                    }
                    break;
                }
                case 4:
                    ASSERT_EQ(HASH_Contains(&t, key.c_str()), ref.count(key) == 1);
                    break;
            }
            ASSERT_EQ(HASH_Size(&t), static_cast<int64_t>(ref.size()));
        }
        // Load stays at or below 75 percent of the bucket count.
        EXPECT_LT(HASH_Size(&t), static_cast<int64_t>(Buckets(&t)) * 75 / 100 + 1);
        std::map<std::string, std::string> seen;
        Iterator* it = HASH_ConstEntries(&t);
        ASSERT_NE(it, nullptr);
        while (ITR_HasNext(it)) {
            const HashEntry* e = static_cast<const HashEntry*>(ITR_Next(it));
            // emplace reports false for a key that was already seen, so an entry visited twice
            // fails here instead of vanishing in the map.
            ASSERT_TRUE(seen.emplace(static_cast<const char*>(e->key), static_cast<const char*>(e->value)).second);
        }
        ITR_Delete(it);
        // Sorting both sides into a std::map takes bucket order out of the comparison.
        std::map<std::string, std::string> expected(ref.begin(), ref.end());
        EXPECT_EQ(seen, expected);
        HASH_Destroy(&t);
    }
}

TEST_F(HashTest, IteratesBucketsInOrderNewestFirstWithinABucket) {
    HashTable t;
    ASSERT_TRUE(HASH_Init(&t, 0, nullptr, nullptr, nullptr));  // pointer value as hash
    // With 11 buckets, 1, 12 and 23 all fall into bucket 1, and 2 falls into bucket 2. New entries
    // go to the head of their chain, so the walk gives 23, 12, 1 and then 2.
    for (intptr_t k : {1, 12, 2, 23}) HASH_Put(&t, K(k), V(k * 10));
    std::vector<intptr_t> keys;
    Iterator* it = HASH_KeysConst(&t);
    while (ITR_HasNext(it)) keys.push_back(I(ITR_Next(it)));
    ITR_Delete(it);
    EXPECT_EQ(keys, (std::vector<intptr_t>{23, 12, 1, 2}));
    std::vector<intptr_t> values;
    it = HASH_ConstValues(&t);
    EXPECT_STREQ(it->type->name, "HashValueConst");
    while (ITR_HasNext(it)) values.push_back(I(ITR_Next(it)));
    ITR_Delete(it);
    EXPECT_EQ(values, (std::vector<intptr_t>{230, 120, 10, 20}));
    std::vector<intptr_t> examined;
    EXPECT_TRUE(HASH_Examine(&t, [](HashKey k, HashValue v, void* ctx, HashBucket* e) {
        EXPECT_EQ(e->key, k);
        EXPECT_EQ(e->value, v);
        static_cast<std::vector<intptr_t>*>(ctx)->push_back(I(k));
        return true;
    }, &examined));
    EXPECT_EQ(examined, keys);
    examined.clear();
    // Returning false ends the walk at once and becomes the result of HASH_Examine. Key 1 is still
    // recorded because the push comes first; key 2 is never reached.
    EXPECT_FALSE(HASH_Examine(&t, [](HashKey k, HashValue, void* ctx, HashBucket*) {
        static_cast<std::vector<intptr_t>*>(ctx)->push_back(I(k));
        return I(k) != 1;
    }, &examined));
    EXPECT_EQ(examined, (std::vector<intptr_t>{23, 12, 1}));
    HASH_Destroy(&t);
}

struct ItrCase {
    const char* name;
    // A plain function pointer; the lambdas in the case list capture nothing, so they convert to
    // it.
    Iterator* (*make)(HashTable*);
    bool removes;
};

void PrintTo(const ItrCase& c, std::ostream* os) { *os << c.name << (c.removes ? ", removes" : ", cannot remove"); }

class HashIterators : public HashTest, public ::testing::WithParamInterface<ItrCase> {};

TEST_P(HashIterators, RemovalThroughTheIteratorReleasesTheEntry) {
    HashTable t;
    ASSERT_TRUE(HASH_Init(&t, 0, nullptr, nullptr, RecordFree));
    // Keys start at 1 because key 0 would be a null pointer and fail the check on ITR_Next. The
    // offset of 1000 lets each release be matched to its key.
    for (intptr_t k = 1; k <= 30; k++) HASH_Put(&t, K(k), V(k + 1000));
    Iterator* it = GetParam().make(&t);
    ASSERT_NE(it, nullptr);
    EXPECT_STREQ(it->type->name, GetParam().name);
    int count = 0;
    while (ITR_HasNext(it)) {
        ASSERT_NE(ITR_Next(it), nullptr);
        count++;
        if (count % 3 == 0) {
            EXPECT_EQ(ITR_Remove(it), GetParam().removes);
            // A second removal without a new ITR_Next has no current entry left to remove, so it
            // fails for the removing iterators too.
            EXPECT_FALSE(ITR_Remove(it));
        }
    }
    ITR_Delete(it);
    // All 30 entries are visited although every third one is unlinked on the way, so the iterator
    // must know its next entry independently of the one removed.
    EXPECT_EQ(count, 30);
    // Counts 3, 6, up to 30 trigger a removal, ten in all, which leaves 20 entries. The checks
    // come before HASH_Destroy, which releases the rest into `freed` as well.
    int64_t expectedSize = GetParam().removes ? 20 : 30;
    EXPECT_EQ(HASH_Size(&t), expectedSize);
    EXPECT_EQ(freed.size(), static_cast<size_t>(30 - expectedSize));
    for (const Freed& f : freed) {
        EXPECT_EQ(f.value, f.key + 1000);
        EXPECT_FALSE(HASH_Contains(&t, K(f.key)));
    }
    HASH_Destroy(&t);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HashIterators,
    ::testing::Values(ItrCase{"HashKey", HASH_Keys, true}, ItrCase{"HashValue", HASH_Values, true},
                      ItrCase{"HashEntry", HASH_Entries, true},
                      ItrCase{"HashKeyConst", [](HashTable* t) { return HASH_KeysConst(t); }, false},
                      ItrCase{"HashValueConst", [](HashTable* t) { return HASH_ConstValues(t); }, false},
                      ItrCase{"HashEntryConst", [](HashTable* t) { return HASH_ConstEntries(t); }, false}),
    test_names::ByName());

TEST_F(HashTest, CopySharesEntriesButLeavesTheirReleaseToTheSource) {
    HashTable source;
    HashTable copy;
    ASSERT_TRUE(HASH_Init(&source, 0, hashCompareStringKey, stringHashProc, hashFreeKeyValueProc));
    ASSERT_TRUE(HASH_Init(&copy, 0, nullptr, nullptr, hashFreeKeyProc));
    HASH_Put(&copy, STRING_Dup8("old"), nullptr);  // released by the copy's own callback
    for (int i = 0; i < 20; i++) {
        std::string k = "key" + std::to_string(i);
        HASH_Put(&source, STRING_Dup8(k.c_str()), STRING_Dup8(("v" + k).c_str()));
    }
    // The copy first releases its own "old" entry, then takes over the source's compare and hash
    // along with its key and value pointers. Its release callback must not run on those shared
    // pointers, or destroying both tables would free them twice.
    ASSERT_TRUE(HASH_Copy(&copy, &source));
    EXPECT_EQ(HASH_Size(&copy), 20);
    EXPECT_EQ(copy.compare, source.compare);
    EXPECT_EQ(copy.hash, source.hash);
    EXPECT_STREQ(static_cast<char*>(HASH_Get(&copy, "key7")), "vkey7");
    EXPECT_EQ(HASH_Get(&copy, "old"), nullptr);
    EXPECT_TRUE(HASH_Copy(&copy, &copy));
    // The copy goes first, while the strings it shares with the source are still allocated.
    HASH_Destroy(&copy);    // frees nothing it does not own
    HASH_Destroy(&source);  // frees every key and value once
}

TEST_F(HashTest, FailedCopyClearsAndRestoresTheDestination) {
    HashTable source;
    HashTable copy;
    ASSERT_TRUE(HASH_Init(&source, 0, nullptr, nullptr, nullptr));
    ASSERT_TRUE(HASH_Init(&copy, 100, nullptr, nullptr, RecordFree));
    for (intptr_t k = 1; k <= 10; k++) HASH_Put(&source, K(k), V(k));
    HASH_Put(&copy, K(99), V(99));
    {
        // Three allocations plus at most the one pooled entry that key 99 gave back cannot serve
        // ten entries, so the copy breaks off partway.
        failalloc::Scope fail(3);
        EXPECT_FALSE(HASH_Copy(&copy, &source));
    }
    EXPECT_EQ(HASH_Size(&copy), 0);
    // The callback is back in place after the failure, yet `freed` shows no source entry: the
    // partly copied ones were dropped without being released.
    EXPECT_EQ(copy.free, RecordFree);
    EXPECT_EQ(freed, (std::vector<Freed>{{99, 99}}));  // its own entry, released once
    HASH_Destroy(&copy);
    HASH_Destroy(&source);
}

TEST_F(HashTest, ReinitClearsAndInstallsNewCallbacks) {
    HashTable t;
    ASSERT_TRUE(HASH_Init(&t, 0, nullptr, nullptr, RecordFree));
    HASH_Put(&t, K(1), V(2));
    // The old entry is released through the old callback before the new ones are installed. The
    // new release callback is null, which suits the string literal stored next.
    HASH_Reinit(&t, hashCaseCompareStringKey, stringCaseHashProc, nullptr);
    EXPECT_EQ(freed, (std::vector<Freed>{{1, 2}}));
    EXPECT_EQ(HASH_Size(&t), 0);
    HASH_Put(&t, "Name", V(5));
    EXPECT_EQ(HASH_Get(&t, "NAME"), V(5));
    EXPECT_EQ(HASH_Get(&t, "name"), V(5));
    HASH_Clear(&t);
    EXPECT_EQ(Buckets(&t), 11);
    HASH_Destroy(&t);
}

TEST_F(HashTest, StringCallbacks) {
    EXPECT_TRUE(hashCompareStringKey("abc", "abc"));
    EXPECT_FALSE(hashCompareStringKey("abc", "ABC"));
    EXPECT_TRUE(hashCaseCompareStringKey("abc", "ABC"));
    const char* same = "x";
    EXPECT_TRUE(hashCompareStringKey(same, same));
    EXPECT_EQ(stringHashProc("abc"), STRING_HashCode("abc"));
    // The caseless hash equals the plain hash of the upper-case text. That is what lets "Name",
    // "NAME" and "name" meet in one bucket before the caseless compare runs.
    EXPECT_EQ(stringCaseHashProc("abc"), STRING_HashCode("ABC"));
    EXPECT_EQ(hashDefaultHashProc(K(12345)), 12345);
    EXPECT_TRUE(hashDefaultCompare(K(3), K(3)));
}

TEST_F(HashTest, OutOfMemoryPutsFailAndTryPutReleases) {
    HashTable t;
    ASSERT_TRUE(HASH_Init(&t, 0, nullptr, nullptr, RecordFree));
    HASH_Put(&t, K(1), V(1));
    HASH_Remove(&t, K(1));  // one entry in this thread's pool
    freed.clear();
    {
        failalloc::Scope fail(0);
        EXPECT_TRUE(HASH_Put(&t, K(2), V(2)));  // served by the pool
        EXPECT_FALSE(HASH_Put(&t, K(3), V(3)));
        // On failure HASH_TryPut releases the key and value it was given, whereas the failed
        // HASH_Put above leaves them with the caller. Hence `freed` holds only the pair for 4.
        EXPECT_FALSE(HASH_TryPut(&t, K(4), V(4)));
        EXPECT_EQ(HASH_Create(0, nullptr, nullptr, nullptr), nullptr);
        EXPECT_EQ(HASH_Keys(&t), nullptr);
    }
    EXPECT_EQ(freed, (std::vector<Freed>{{4, 4}}));
    EXPECT_EQ(HASH_Size(&t), 1);
    // A failed growth leaves the table working at its old size.
    {
        failalloc::Scope fail(5);
        for (intptr_t k = 10; k < 17; k++) HASH_Put(&t, K(k), V(k));
    }
    EXPECT_EQ(Buckets(&t), 11);
    // The pool is empty by now, so each new entry costs an allocation. The five allowed ones cover
    // keys 10 to 14, and only those are looked up.
    for (intptr_t k = 10; k < 15; k++) EXPECT_EQ(HASH_Get(&t, K(k)), V(k));
    HASH_Destroy(&t);
}

TEST_F(HashTest, ThreadPoolKeepsAtMost128Entries) {
    HashTable t;
    ASSERT_TRUE(HASH_Init(&t, 0, nullptr, nullptr, nullptr));
    for (intptr_t k = 1; k <= 200; k++) HASH_Put(&t, K(k), V(k));
    HASH_Clear(&t);
    int served = 0;
    {
        failalloc::Scope fail(0);
        // HASH_Clear keeps the bucket array, which is already large enough for 200 entries, so no
        // growth interferes. With every allocation refused, each successful put is one pooled
        // entry, and the first refusal ends the count.
        for (intptr_t k = 1; k <= 200 && HASH_Put(&t, K(k), V(k)); k++) served++;
    }
    EXPECT_EQ(served, 128);
    HASH_Destroy(&t);
}

TEST_F(HashTest, ThreadPoolIsFreedWhenTheThreadEnds) {
    int64_t before = failalloc::live.load();
    ThreadId id;
    ASSERT_TRUE(THREAD_Create(&id, [](void*) {
        HashTable* t = HASH_Create(0, nullptr, nullptr, nullptr);
        for (intptr_t k = 1; k <= 10; k++) HASH_Put(t, K(k), V(k));
        HASH_Delete(t);  // ten entries and the pool record stay with the thread
    }, nullptr));
    // The count may be read only after the join, since the pool is freed as the thread ends.
    ASSERT_TRUE(THREAD_Join(id));
    EXPECT_EQ(failalloc::live.load(), before);
}

TEST(HashModuleStop, LastStopFreesTheCallingThreadsPool) {
    int64_t before = failalloc::live.load();
    HASH_InitModule();
    HashTable* t = HASH_Create(0, nullptr, nullptr, nullptr);
    for (intptr_t k = 1; k <= 10; k++) HASH_Put(t, K(k), V(k));
    HASH_Delete(t);
    EXPECT_GT(failalloc::live.load(), before);
    // This has to be the last stop for the pool to be freed. Under the fixture that would come
    // only in TearDown, after the count is checked.
    HASH_Shutdown();
    EXPECT_EQ(failalloc::live.load(), before);
    EXPECT_FALSE(THREAD_IsInited());
}
