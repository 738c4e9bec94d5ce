// Vectors: growth, owner callbacks, removal, stable sort and binary search
// against the standard library, ordered insertion, copies, iterators and
// shuffling; and STRING_Split, which fills a vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tobra/s_mem.h"
#include "tobra/s_random.h"
#include "tobra/s_str.h"
#include "tobra/s_vector.h"
#include "testsupport/fail_alloc.h"
#include "tobra/tests/test_names.h"

namespace {

// Small integers stand in for elements. They are stored and compared as pointer values and must
// never be dereferenced, so callbacks used with them may only look at the value.
void* P(intptr_t v) { return reinterpret_cast<void*>(v); }
intptr_t I(const void* p) { return reinterpret_cast<intptr_t>(p); }

std::vector<intptr_t> Contents(const Vector* v) {
    std::vector<intptr_t> out;
    for (int32_t i = 0; i < VECTOR_Size(v); i++) out.push_back(I(VECTOR_Get(v, i)));
    return out;
}

void FillWith(Vector* v, std::initializer_list<intptr_t> values) {
    // A failed ASSERT returns from this helper only; the calling test would carry on with a partly
    // filled vector.
    for (intptr_t x : values) ASSERT_TRUE(VECTOR_Add(v, P(x)));
}

// Release log of a recording free callback.
std::vector<intptr_t> freed;
void RecordFree(void* e) { freed.push_back(I(e)); }

// Records compare by their key only, so equal keys can be told apart.
struct Rec {
    int key;
    int serial;
};
// Comparing instead of subtracting keeps the sign right even for keys whose difference would
// overflow an int.
int CompareRec(const void* a, const void* b) {
    int x = static_cast<const Rec*>(a)->key;
    int y = static_cast<const Rec*>(b)->key;
    return x < y ? -1 : (x > y ? 1 : 0);
}
int CompareRecDescending(const void* a, const void* b, void* sign) {
    // A sign of -1 reverses the order but leaves equal keys at 0, so a stable sort still keeps
    // them in their earlier sequence.
    return *static_cast<int*>(sign) * CompareRec(a, b);
}

class VectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The log is shared by the whole program run, so entries from an earlier test would
        // otherwise show up in this one.
        freed.clear();
        ASSERT_TRUE(VECTOR_Init(&v, 0, nullptr, RecordFree));
    }
    void TearDown() override { VECTOR_Destroy(&v); }
    Vector v;
};

}  // namespace

TEST(VectorGrowth, CapacityZeroGrowsOneTwoFourSevenEleven) {
    Vector v;
    // A negative capacity is taken as 0, and no storage is allocated until the first element
    // arrives.
    ASSERT_TRUE(VECTOR_Init(&v, -5, nullptr, nullptr));
    EXPECT_EQ(v.capacity, 0);
    EXPECT_EQ(v.elements, nullptr);
    std::vector<int32_t> capacities;
    for (intptr_t i = 0; i < 11; i++) {
        ASSERT_TRUE(VECTOR_Add(&v, P(i)));
        // Only changes are recorded. Each step is capacity * 3 / 2 + 1 in integer arithmetic: 0
        // gives 1, 1 gives 2, 2 gives 4, 4 gives 7, and 7 gives 11.
        if (capacities.empty() || capacities.back() != v.capacity) capacities.push_back(v.capacity);
    }
    EXPECT_EQ(capacities, (std::vector<int32_t>{1, 2, 4, 7, 11}));
    ASSERT_TRUE(VECTOR_Alloc(&v, 30));
    EXPECT_EQ(v.capacity, 30);  // larger of 11 * 3 / 2 + 1 and 30
    VECTOR_Trim(&v);
    EXPECT_EQ(v.capacity, 11);
    VECTOR_Clear(&v);
    // VECTOR_Trim cuts the capacity down to the size, and at size 0 it gives up the storage
    // altogether.
    VECTOR_Trim(&v);
    EXPECT_EQ(v.capacity, 0);
    EXPECT_EQ(v.elements, nullptr);
    VECTOR_Destroy(&v);
}

TEST_F(VectorTest, InsertsAtAnyPositionAndRefusesOutOfRange) {
    FillWith(&v, {1, 3});
    EXPECT_TRUE(VECTOR_Insert(&v, 1, P(2)));
    EXPECT_TRUE(VECTOR_Insert(&v, 0, P(0)));
    // An index equal to the size is valid and appends. The vector holds four elements here; after
    // this call it holds five, which makes 6 the first position tried that leaves a gap.
    EXPECT_TRUE(VECTOR_Insert(&v, 4, P(4)));
    EXPECT_FALSE(VECTOR_Insert(&v, 6, P(9)));
    EXPECT_FALSE(VECTOR_Insert(&v, -1, P(9)));
    EXPECT_EQ(Contents(&v), (std::vector<intptr_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(VECTOR_Get(&v, 5), nullptr);
    EXPECT_EQ(VECTOR_Get(&v, -1), nullptr);
    // A refused VECTOR_Insert does not call free, so the element stays with the caller, unlike
    // with VECTOR_TryInsert below.
    EXPECT_TRUE(freed.empty());
    // A refused TryInsert hands the element to free: ownership always passes.
    EXPECT_FALSE(VECTOR_TryInsert(&v, 9, P(7)));
    EXPECT_EQ(freed, (std::vector<intptr_t>{7}));
}

TEST_F(VectorTest, RemoveHandsTheElementToFreeAndReturnsItAsAFlag) {
    FillWith(&v, {10, 20, 30, 40});
    // The free callback has already run when the pointer comes back. It tells only that something
    // was removed; with real heap elements it must not be dereferenced.
    EXPECT_EQ(VECTOR_Remove(&v, 1), P(20));
    EXPECT_EQ(freed, (std::vector<intptr_t>{20}));
    // Three elements are left, so index 3 is just past the end.
    EXPECT_EQ(VECTOR_Remove(&v, 3), nullptr);
    EXPECT_EQ(VECTOR_Pop(&v), P(40));
    EXPECT_TRUE(VECTOR_RemoveElement(&v, P(10)));
    // A miss must not reach the free callback either; the log below holds 10 only once.
    EXPECT_FALSE(VECTOR_RemoveElement(&v, P(10)));
    EXPECT_EQ(Contents(&v), (std::vector<intptr_t>{30}));
    EXPECT_EQ(freed, (std::vector<intptr_t>{20, 40, 10}));
    VECTOR_Pop(&v);
    EXPECT_EQ(VECTOR_Pop(&v), nullptr);
}

TEST_F(VectorTest, SetFreesOnlyAReplacedElement) {
    FillWith(&v, {1, 2});
    // Storing the pointer that is already there must not free it, or the vector would be left
    // holding a released element.
    VECTOR_Set(&v, 0, P(1));
    EXPECT_TRUE(freed.empty());
    VECTOR_Set(&v, 0, P(5));
    // Index 2 equals the size. VECTOR_Set does not append, and the refused 6 is neither stored nor
    // handed to free.
    VECTOR_Set(&v, 2, P(6));
    EXPECT_EQ(freed, (std::vector<intptr_t>{1}));
    EXPECT_EQ(Contents(&v), (std::vector<intptr_t>{5, 2}));
}

TEST_F(VectorTest, RangeTruncateAndDuplicateRemoval) {
    FillWith(&v, {1, 2, 3, 2, 1, 4, 2});
    // The first occurrence of each value stays, so the later 2, 1 and 2 go and the order of the
    // rest is kept.
    EXPECT_EQ(VECTOR_RemoveDups(&v), 3);
    EXPECT_EQ(Contents(&v), (std::vector<intptr_t>{1, 2, 3, 4}));
    freed.clear();
    // The start is clamped to 0 and the end is exclusive, so this removes indexes 0 and 1.
    VECTOR_RemoveRange(&v, -3, 2);
    EXPECT_EQ(Contents(&v), (std::vector<intptr_t>{3, 4}));
    EXPECT_EQ(freed, (std::vector<intptr_t>{1, 2}));
    // An empty range and one that starts past the end both change nothing.
    VECTOR_RemoveRange(&v, 1, 1);
    VECTOR_RemoveRange(&v, 5, 9);
    EXPECT_EQ(VECTOR_Size(&v), 2);
    // The result says whether anything was cut off; truncating to the current size is not a
    // change.
    EXPECT_FALSE(VECTOR_Truncate(&v, 2));
    EXPECT_TRUE(VECTOR_Truncate(&v, 1));
    EXPECT_EQ(Contents(&v), (std::vector<intptr_t>{3}));
}

TEST_F(VectorTest, SetOperationsWithAnotherVector) {
    FillWith(&v, {1, 2, 3, 2, 5});
    Vector w;
    // Without a free callback w merely borrows its values, so destroying it adds nothing to the
    // log.
    VECTOR_Init(&w, 0, nullptr, nullptr);
    FillWith(&w, {2, 5, 9});
    EXPECT_TRUE(VECTOR_ContainsAny(&v, &w));
    EXPECT_FALSE(VECTOR_ContainsAll(&v, &w));
    EXPECT_EQ(VECTOR_RemoveAll(&v, &w), 2);  // one occurrence of 2 and the 5
    EXPECT_EQ(Contents(&v), (std::vector<intptr_t>{1, 3, 2}));
    // Here every occurrence is judged by itself: 1 and 3 are missing from w and go, 2 stays.
    EXPECT_TRUE(VECTOR_RetainAll(&v, &w));
    EXPECT_EQ(Contents(&v), (std::vector<intptr_t>{2}));
    EXPECT_TRUE(VECTOR_ContainsAll(&w, &v));
    Vector empty;
    VECTOR_Init(&empty, 0, nullptr, nullptr);
    // Every vector contains all of an empty one, since there is nothing to look for.
    EXPECT_TRUE(VECTOR_ContainsAll(&v, &empty));
    EXPECT_FALSE(VECTOR_ContainsAny(&v, &empty));
    EXPECT_FALSE(VECTOR_ContainsAny(&empty, &w));
    Vector empty2;
    VECTOR_Init(&empty2, 3, nullptr, nullptr);
    // Two empty vectors count as having something in common, although one empty vector against a
    // filled one does not. Equality below ignores the differing capacities 0 and 3.
    EXPECT_TRUE(VECTOR_ContainsAny(&empty, &empty2));
    EXPECT_TRUE(VECTOR_Equals(&empty, &empty2));
    EXPECT_TRUE(VECTOR_RetainAll(&v, &empty));
    EXPECT_EQ(VECTOR_Size(&v), 0);
    VECTOR_Destroy(&w);
    VECTOR_Destroy(&empty);
    VECTOR_Destroy(&empty2);
}

TEST_F(VectorTest, IndexLookupsAndEquality) {
    EXPECT_EQ(VECTOR_IndexOf(&v, P(1)), -1);
    EXPECT_EQ(VECTOR_LastIndexOf(&v, P(1)), -1);
    FillWith(&v, {1, 2, 1});
    EXPECT_EQ(VECTOR_IndexOf(&v, P(1)), 0);
    EXPECT_EQ(VECTOR_LastIndexOf(&v, P(1)), 2);
    Vector w;
    VECTOR_Init(&w, 0, nullptr, nullptr);
    FillWith(&w, {1, 2, 1});
    EXPECT_TRUE(VECTOR_Equals(&v, &w));
    VECTOR_Add(&w, P(3));
    EXPECT_FALSE(VECTOR_Equals(&v, &w));
    VECTOR_Destroy(&w);
}

TEST(VectorStrings, StringCallbacksCompareContentsAndFreeWithMemFree) {
    Vector* v = VECTOR_Create(0, vectorEqualsStringNoCase, vectorFreeValueProc);
    ASSERT_NE(v, nullptr);
    for (const char* s : {"Beta", "alpha", "Gamma"}) ASSERT_TRUE(VECTOR_Add(v, STRING_Dup8(s)));
    // The literal has another address and another case than the stored copy, so only the equals
    // callback can find it.
    EXPECT_EQ(VECTOR_IndexOf(v, "GAMMA"), 2);
    EXPECT_EQ(VECTOR_IndexOf(v, "delta"), -1);
    VECTOR_Sort(v, vectorCompareStringNoCase);
    EXPECT_STREQ(static_cast<char*>(VECTOR_Get(v, 0)), "alpha");
    // With case taken into account 'B' (0x42) sorts before 'a' (0x61), which moves alpha from
    // first place to last.
    VECTOR_Sort(v, vectorCompareString);
    EXPECT_STREQ(static_cast<char*>(VECTOR_Get(v, 0)), "Beta");
    // A null string sorts before any other, and two nulls are equal.
    EXPECT_LT(vectorCompareString(nullptr, "a"), 0);
    EXPECT_GT(vectorCompareStringNoCase("a", nullptr), 0);
    EXPECT_EQ(vectorCompareString(nullptr, nullptr), 0);
    EXPECT_TRUE(vectorEqualsString("x", "x"));
    EXPECT_FALSE(vectorEqualsString("x", "X"));
    // VECTOR_Delete belongs to vectors from VECTOR_Create, and it accepts null. Those set up with
    // VECTOR_Init on the stack are ended with VECTOR_Destroy.
    VECTOR_Delete(v);
    VECTOR_Delete(nullptr);
}

TEST(VectorSort, StableSortAndSearchAgreeWithStandardLibrary) {
    // The fixed seed makes all rounds repeatable. Sizes run from 0 to 59 and there are at most 20
    // different keys, so equal keys are frequent and stability really gets tested.
    std::mt19937 rng(20240517);
    for (int round = 0; round < 200; round++) {
        int n = static_cast<int>(rng() % 60);
        int range = 1 + static_cast<int>(rng() % 20);
        // The full size is set up front because the vector stores addresses into recs; growing it
        // later would invalidate them.
        std::vector<Rec> recs(static_cast<size_t>(n));
        Vector v;
        ASSERT_TRUE(VECTOR_Init(&v, 0, nullptr, nullptr));
        for (int i = 0; i < n; i++) {
            recs[static_cast<size_t>(i)] = Rec{static_cast<int>(rng() % static_cast<unsigned>(range)), i};
            VECTOR_Add(&v, &recs[static_cast<size_t>(i)]);
        }
        std::vector<const Rec*> ref;
        for (const Rec& r : recs) ref.push_back(&r);
        // This has to be taken before ref is sorted, since it predicts the result of VECTOR_Sort:
        // true only if the order changed.
        bool wasSorted = std::is_sorted(ref.begin(), ref.end(), [](auto a, auto b) { return a->key < b->key; });
        std::stable_sort(ref.begin(), ref.end(), [](auto a, auto b) { return a->key < b->key; });

        bool changed = VECTOR_Sort(&v, CompareRec);
        EXPECT_EQ(changed, !wasSorted);
        // Comparing addresses rather than keys also catches equal records that swapped places.
        for (int i = 0; i < n; i++) ASSERT_EQ(VECTOR_Get(&v, i), ref[static_cast<size_t>(i)]) << "round " << round;
        EXPECT_FALSE(VECTOR_Sort(&v, CompareRec));  // already sorted

        // Keys lie between 0 and range - 1, so the two outer probes fall before the first and
        // after the last element.
        for (int key = -1; key <= range; key++) {
            Rec probe{key, -1};
            int32_t found = VECTOR_Search(&v, &probe, CompareRec);
            auto lb = std::lower_bound(ref.begin(), ref.end(), key, [](auto a, int k) { return a->key < k; });
            auto ub = std::upper_bound(ref.begin(), ref.end(), key, [](int k, auto a) { return k < a->key; });
            if (lb == ub) {
                // A miss is coded as -(insertion index) - 1. The extra 1 keeps a miss at index 0,
                // which gives -1, apart from a hit at index 0.
                EXPECT_EQ(found, -static_cast<int32_t>(lb - ref.begin()) - 1);
            } else {
                // With equal keys the search may return any of them, so only the bounds of the run
                // are checked.
                ASSERT_GE(found, lb - ref.begin());
                ASSERT_LT(found, ub - ref.begin());
            }
            // Ordered insertion goes after the equal run: upper_bound.
            Rec extra{key, 1000};
            int32_t at = VECTOR_InsertInOrder(&v, &extra, CompareRec);
            EXPECT_EQ(at, ub - ref.begin());
            // Taking extra out again restores the vector for the next probe, and does so before
            // the local record goes out of scope.
            VECTOR_Remove(&v, at);
        }

        // The context form with a reversing context sorts descending, stably.
        int sign = -1;
        VECTOR_Sort2(&v, CompareRecDescending, &sign);
        std::stable_sort(ref.begin(), ref.end(), [](auto a, auto b) { return a->key > b->key; });
        for (int i = 0; i < n; i++) ASSERT_EQ(VECTOR_Get(&v, i), ref[static_cast<size_t>(i)]);
        VECTOR_Destroy(&v);
    }
}

TEST(VectorSort, EdgeCasesOfSortSearchAndInsert) {
    Vector v;
    VECTOR_Init(&v, 0, nullptr, nullptr);
    FillWith(&v, {1, 3, 7});
    // A null comparator orders by pointer value. The 5 would go to index 2, between 3 and 7, so
    // the result is -2 - 1 = -3.
    EXPECT_EQ(VECTOR_Search(&v, P(5), nullptr), -3);
    EXPECT_EQ(VECTOR_Search(&v, P(7), nullptr), 2);
    EXPECT_EQ(VECTOR_InsertInOrder(&v, P(3), nullptr), 2);
    EXPECT_EQ(Contents(&v), (std::vector<intptr_t>{1, 3, 3, 7}));
    VECTOR_Clear(&v);
    EXPECT_EQ(VECTOR_Search(&v, P(5), nullptr), -1);
    FillWith(&v, {2, 1});
    EXPECT_TRUE(VECTOR_Sort(&v, nullptr));
    EXPECT_EQ(Contents(&v), (std::vector<intptr_t>{1, 2}));
    VECTOR_Clear(&v);
    FillWith(&v, {5, 4, 3, 2, 1});
    // The end index is exclusive: only 4, 3, 2 at indexes 1 to 3 are sorted, and the outer 5 and 1
    // stay put.
    EXPECT_TRUE(VECTOR_SortPart(&v, 1, 4, nullptr));
    EXPECT_EQ(Contents(&v), (std::vector<intptr_t>{5, 2, 3, 4, 1}));
    EXPECT_TRUE(VECTOR_SortPart2(&v, 0, 2, nullptr, nullptr));
    EXPECT_EQ(Contents(&v), (std::vector<intptr_t>{2, 5, 3, 4, 1}));
    EXPECT_EQ(VECTOR_Search2(&v, P(5), nullptr, nullptr) < 0, true);  // unsorted: not found there
    VECTOR_Destroy(&v);
}

TEST(VectorOrder, UpdateOrderMovesAChangedElementBackIntoPlace) {
    Rec recs[5] = {{1, 0}, {3, 1}, {5, 2}, {7, 3}, {9, 4}};
    Vector v;
    VECTOR_Init(&v, 0, nullptr, nullptr);
    for (Rec& r : recs) VECTOR_Add(&v, &r);
    recs[3].key = 2;  // index 3 now belongs at index 1
    // Only the named element may be out of order; the others are taken as sorted. The result is
    // its new index: keys 1, 3, 5, 2, 9 become 1, 2, 3, 5, 9.
    EXPECT_EQ(VECTOR_UpdateOrder(&v, 3, CompareRec), 1);
    recs[0].key = 8;  // index 0 now belongs before the 9
    // Moving towards the end, the element's own removal shifts the others down: 8, 2, 3, 5, 9
    // become 2, 3, 5, 8, 9, and the 8 lands at 3 rather than 4.
    EXPECT_EQ(VECTOR_UpdateOrder(&v, 0, CompareRec), 3);
    std::vector<int> keys;
    for (int i = 0; i < 5; i++) keys.push_back(static_cast<const Rec*>(VECTOR_Get(&v, i))->key);
    EXPECT_EQ(keys, (std::vector<int>{2, 3, 5, 8, 9}));
    EXPECT_EQ(VECTOR_UpdateOrder(&v, 2, CompareRec), 2);  // in place
    // An index out of range comes back unchanged, so the result alone does not tell it from an
    // element already in place.
    EXPECT_EQ(VECTOR_UpdateOrder(&v, 7, CompareRec), 7);  // out of range
    VECTOR_Destroy(&v);
}

TEST_F(VectorTest, MoveSwapFillAndArrays) {
    FillWith(&v, {0, 1, 2, 3, 4});
    // The target is the index the element has afterwards, once the ones between have closed up.
    EXPECT_EQ(VECTOR_Move(&v, 1, 3), P(1));
    EXPECT_EQ(Contents(&v), (std::vector<intptr_t>{0, 2, 3, 1, 4}));
    EXPECT_EQ(VECTOR_Move(&v, 4, 0), P(4));
    EXPECT_EQ(Contents(&v), (std::vector<intptr_t>{4, 0, 2, 3, 1}));
    // Unlike with VECTOR_Insert, an index equal to the size is refused here, because a move does
    // not make the vector longer.
    EXPECT_EQ(VECTOR_Move(&v, 0, 5), nullptr);
    VECTOR_Swap(&v, 0, 4);
    VECTOR_Swap(&v, 0, 9);
    EXPECT_EQ(Contents(&v), (std::vector<intptr_t>{1, 0, 2, 3, 4}));
    void** copy = VECTOR_ToArray(&v);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, VECTOR_GetElements(&v), 5 * sizeof(void*)), 0);
    // The array is a separate copy that belongs to the caller.
    MEM_Free(copy);
    EXPECT_EQ(VECTOR_Fill(&v, P(8)), 5);
    EXPECT_EQ(Contents(&v), (std::vector<intptr_t>(5, 8)));
    EXPECT_TRUE(freed.empty());  // no callbacks for moves, swaps and fills
    VECTOR_Clear(&v);
    // Null also stands for an empty vector here, not only for a failed allocation.
    EXPECT_EQ(VECTOR_ToArray(&v), nullptr);
}

TEST_F(VectorTest, CopiesShareThePointersWithoutDoubleRelease) {
    FillWith(&v, {1, 2, 3, 4});
    Vector w;
    VECTOR_Init(&w, 0, nullptr, nullptr);
    FillWith(&w, {9});
    // VECTOR_Copy replaces the former contents of w and clamps the start to 0, so indexes 0 and 1
    // are copied.
    EXPECT_TRUE(VECTOR_Copy(&v, -2, 2, &w));
    EXPECT_EQ(Contents(&w), (std::vector<intptr_t>{1, 2}));
    // An empty range returns false, yet the target is still emptied.
    EXPECT_FALSE(VECTOR_Copy(&v, 3, 3, &w));
    EXPECT_EQ(VECTOR_Size(&w), 0);
    EXPECT_TRUE(VECTOR_CopyAll(&v, &w));
    EXPECT_EQ(Contents(&w), Contents(&v));
    EXPECT_TRUE(VECTOR_AddAll(&w, &v));
    // The source is the eight elements as they were before room was made: 1, then all eight, then
    // the remaining seven, 16 in total. Reading them while they shift would give a different
    // sequence.
    EXPECT_TRUE(VECTOR_InsertAll(&w, 1, &w));  // a vector into itself
    EXPECT_EQ(Contents(&w), (std::vector<intptr_t>{1, 1, 2, 3, 4, 1, 2, 3, 4, 2, 3, 4, 1, 2, 3, 4}));
    VECTOR_Destroy(&w);

    // VECTOR_SubVector does not clamp as VECTOR_Copy does: a reversed range or an end past the
    // size gives null.
    EXPECT_EQ(VECTOR_SubVector(&v, 2, 1), nullptr);
    EXPECT_EQ(VECTOR_SubVector(&v, 0, 5), nullptr);
    Vector* sub = VECTOR_SubVector(&v, 1, 3);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(Contents(sub), (std::vector<intptr_t>{2, 3}));
    EXPECT_EQ(sub->equals, v.equals);
    VECTOR_Delete(sub);
    // Deleting sub must not run RecordFree, although it took over the equals callback of v.
    EXPECT_TRUE(freed.empty());  // the elements stay owned by v
}

TEST_F(VectorTest, IteratorRemovesAndFreesTheElementReturnedLast) {
    // An empty vector yields the shared empty iterator, which is not deleted here, unlike the
    // iterators obtained below.
    EXPECT_EQ(VECTOR_Iterator(&v), ITR_Empty());
    EXPECT_EQ(VECTOR_ConstIterator(&v), ITR_Empty());
    FillWith(&v, {1, 2, 3, 4});
    Iterator* it = VECTOR_Iterator(&v);
    ASSERT_NE(it, nullptr);
    EXPECT_STREQ(it->type->name, "Vector");
    std::vector<intptr_t> seen;
    while (ITR_HasNext(it)) {
        intptr_t x = I(ITR_Next(it));
        seen.push_back(x);
        if (x % 2 == 0) {
            EXPECT_TRUE(ITR_Remove(it));
            // One removal is allowed per ITR_Next; a second one must not take the neighbour that
            // moved into the slot.
            EXPECT_FALSE(ITR_Remove(it));
        }
    }
    ITR_Delete(it);
    // All four values are seen, so a removal also steps the position back. Without that, the 3
    // would slide into the place of the 2 and be skipped.
    EXPECT_EQ(seen, (std::vector<intptr_t>{1, 2, 3, 4}));
    EXPECT_EQ(Contents(&v), (std::vector<intptr_t>{1, 3}));
    EXPECT_EQ(freed, (std::vector<intptr_t>{2, 4}));
    Iterator* ro = VECTOR_ConstIterator(&v);
    EXPECT_STREQ(ro->type->name, "ConstVector");
    EXPECT_EQ(ITR_Next(ro), P(1));
    EXPECT_FALSE(ITR_Remove(ro));
    ITR_Delete(ro);
    EXPECT_EQ(VECTOR_Size(&v), 2);
}

TEST(VectorShuffle, PermutesWithTheGeneratorGiven) {
    // Two generators with the same seed: a is used up by the shuffle, while b replays the same
    // draws for the expected order.
    Random* a = RANDOM_CreateRNG(nullptr);
    Random* b = RANDOM_CreateRNG(nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    RANDOM_SetSeed(a, 42);
    RANDOM_SetSeed(b, 42);
    Vector v1;
    Vector v2;
    VECTOR_Init(&v1, 0, nullptr, nullptr);
    VECTOR_Init(&v2, 0, nullptr, nullptr);
    for (intptr_t i = 0; i < 50; i++) {
        VECTOR_Add(&v1, P(i));
        VECTOR_Add(&v2, P(i));
    }
    VECTOR_Shuffle(&v1, a);
    // The same draws by hand: j = NextInt32(i + 1) for i from size - 1 down to 1.
    std::vector<intptr_t> expected = Contents(&v2);
    for (int32_t i = 49; i >= 1; i--) std::swap(expected[static_cast<size_t>(i)], expected[static_cast<size_t>(RANDOM_NextInt32(b, i + 1))]);
    EXPECT_EQ(Contents(&v1), expected);
    std::vector<intptr_t> sorted = Contents(&v1);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, Contents(&v2));
    EXPECT_NE(Contents(&v1), Contents(&v2));

    // A null generator means the shared one, so the module has to be running before the call. Its
    // sequence is not fixed here, which is why only the size and the extremes are checked
    // afterwards.
    RANDOM_InitModule();  // the shared generator
    VECTOR_Shuffle(&v2, nullptr);
    sorted = Contents(&v2);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted.size(), 50u);
    EXPECT_EQ(sorted.front(), 0);
    EXPECT_EQ(sorted.back(), 49);
    RANDOM_Shutdown();
    VECTOR_Destroy(&v1);
    VECTOR_Destroy(&v2);
    RANDOM_Delete(a);
    RANDOM_Delete(b);
}

TEST(VectorOutOfMemory, FailuresLeaveTheVectorAsItWas) {
    ASSERT_TRUE(failalloc::installed);
    freed.clear();
    Vector v;
    // Capacity 1 is used up by the first element, so every further insertion has to allocate and
    // fails within the scope below.
    ASSERT_TRUE(VECTOR_Init(&v, 1, nullptr, RecordFree));
    VECTOR_Add(&v, P(1));
    {
        failalloc::Scope fail(0);
        EXPECT_FALSE(VECTOR_Add(&v, P(2)));
        EXPECT_FALSE(VECTOR_Insert(&v, 0, P(2)));
        // Only the Try form releases an element it could not store. The 2 and the 4 stay with the
        // caller, which is why the log holds just the 3.
        EXPECT_FALSE(VECTOR_TryAdd(&v, P(3)));
        EXPECT_EQ(VECTOR_InsertInOrder(&v, P(4), nullptr), -1);
        EXPECT_EQ(VECTOR_Create(0, nullptr, nullptr), nullptr);
        Vector other;
        EXPECT_FALSE(VECTOR_Init(&other, 4, nullptr, nullptr));
        EXPECT_EQ(VECTOR_ToArray(&v), nullptr);
        // Null means failure here; a vector without elements would give the shared empty iterator
        // instead.
        EXPECT_EQ(VECTOR_Iterator(&v), nullptr);
    }
    EXPECT_EQ(Contents(&v), (std::vector<intptr_t>{1}));
    EXPECT_EQ(freed, (std::vector<intptr_t>{3}));
    VECTOR_Destroy(&v);
}

// ---- STRING_Split ----

namespace {

struct SplitCase {
    const char* name;
    const char* text;
    const char* separators;
    bool keepEmpty;
    std::vector<std::string> pieces;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// SplitCase.
void PrintTo(const SplitCase& c, std::ostream* os) {
    *os << test_names::Quoted(c.text) << " at " << (c.separators ? test_names::Quoted(c.separators) : "(none)")
        << (c.keepEmpty ? " keeping empty pieces" : "");
}

std::vector<std::string> Pieces(const Vector* v) {
    std::vector<std::string> out;
    for (int32_t i = 0; i < VECTOR_Size(v); i++) out.emplace_back(static_cast<const char*>(VECTOR_Get(v, i)));
    return out;
}

}  // namespace

class StringSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(StringSplit, GivesThePiecesInOrder) {
    const SplitCase& c = GetParam();
    Vector v;
    ASSERT_TRUE(VECTOR_Init(&v, 0, vectorEqualsString, vectorFreeValueProc));
    // An element already present shows that pieces are appended and that the returned count covers
    // only the new ones.
    VECTOR_Add(&v, STRING_Dup8("before"));
    int32_t n = STRING_Split(c.text, &v, c.separators, c.keepEmpty);
    EXPECT_EQ(n, static_cast<int32_t>(c.pieces.size()));
    std::vector<std::string> expected{"before"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(Pieces(&v), expected);
    EXPECT_EQ(STRING_Split(c.text, nullptr, c.separators, c.keepEmpty), n);  // counting only
    VECTOR_Destroy(&v);
}

// With empty pieces kept, one or two trailing separators both give a single empty piece at the end
// and three give two. Empty text has no pieces at all, while null separators leave the text whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringSplit,
    ::testing::Values(SplitCase{"InnerEmptyKept", "a..b", ".", true, {"a", "", "b"}},
                      SplitCase{"InnerEmptyDropped", "a..b", ".", false, {"a", "b"}},
                      SplitCase{"VersionNumber", "3.30.3", ".", true, {"3", "30", "3"}},
                      SplitCase{"LeadingSeparator", ".a", ".", true, {"", "a"}},
                      SplitCase{"TrailingSeparator", "a.", ".", true, {"a", ""}},
                      SplitCase{"OnlySeparatorsKept", "...", ".", true, {"", "", ""}},
                      SplitCase{"OnlySeparatorsDropped", "...", ".", false, {}},
                      SplitCase{"TwoTrailingSeparators", "a..", ".", true, {"a", ""}},
                      SplitCase{"ThreeTrailingSeparators", "a...", ".", true, {"a", "", ""}},
                      SplitCase{"EmptyText", "", ".", true, {}},
                      SplitCase{"SeveralSeparators", "one two,three", " ,", false, {"one", "two", "three"}},
                      SplitCase{"NoSeparatorInText", "whole", ".", true, {"whole"}},
                      SplitCase{"NoSeparators", "x.y", nullptr, true, {"x.y"}}),
    test_names::ByName());

TEST(StringSplitOutOfMemory, RollsTheVectorBackWhateverItsFreeCallback) {
    ASSERT_TRUE(failalloc::installed);
    Vector v;
    // Sixteen slots are ample, so the vector need not grow and the failures strike the allocations
    // for the pieces.
    ASSERT_TRUE(VECTOR_Init(&v, 16, nullptr, nullptr));  // frees nothing itself
    char keep[] = "keep";
    VECTOR_Add(&v, keep);
    // Failing after 0, 1 and 2 allocations means that pieces already added must be taken out and
    // released, although this vector's own callback frees nothing. Afterwards that callback must
    // be in place again.
    for (int64_t allowed = 0; allowed < 3; allowed++) {
        failalloc::Scope fail(allowed);
        EXPECT_EQ(STRING_Split("a.b.c.d", &v, ".", false), -1);
        EXPECT_EQ(VECTOR_Size(&v), 1);
        EXPECT_EQ(v.free, vectorFreeNothingProc);
    }
    EXPECT_EQ(STRING_Split(nullptr, &v, ".", true), 0);
    EXPECT_EQ(STRING_Split("a.b.c.d", &v, ".", false), 4);
    // The order matters: keep is a stack array and must leave before the callback is switched to
    // one that frees. VECTOR_Destroy then releases the four heap pieces.
    VECTOR_Remove(&v, 0);  // "keep" is not heap memory; the vector frees nothing
    v.free = vectorFreeValueProc;
    VECTOR_Destroy(&v);
}
