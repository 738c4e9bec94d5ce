// Intrusive queues, rings and the iterator interface: order, unlinking,
// moves, wrap-around and growth, against std::deque where order matters.
#include <gtest/gtest.h>

#include <deque>
#include <ostream>
#include <random>
#include <vector>

#include "tobra/s_itr.h"
#include "tobra/s_queue.h"
#include "tobra/s_ring.h"
#include "testsupport/fail_alloc.h"
#include "tobra/tests/test_names.h"

namespace {

// The helpers and callbacks below cast a QEntry* back to Node*, and the iterator test casts the
// result of ITR_Next the same way. Moving entry from the first place would make all of these read
// the wrong memory.
struct Node {
    QEntry entry;  // first, so a QEntry* is the node
    int value;
};

// Walks the next links from the head until QUEUE_Next gives null, so an empty queue yields an
// empty vector.
std::vector<int> Values(const Queue* q) {
    std::vector<int> out;
    for (QEntry* e = QUEUE_First(q); e; e = QUEUE_Next(e)) out.push_back(reinterpret_cast<Node*>(e)->value);
    return out;
}

// Walks the prev links from the tail but puts each value in front of the earlier ones, so the
// result reads head to tail. Comparing it with Values then shows that both directions of linking
// agree.
std::vector<int> ValuesBackwards(const Queue* q) {
    std::vector<int> out;
    for (QEntry* e = QUEUE_Last(q); e; e = QUEUE_Prev(e)) out.insert(out.begin(), reinterpret_cast<Node*>(e)->value);
    return out;
}

// The fixture owns the nodes and the queue only links them, so a test can still inspect an entry
// after its removal. Each node's value equals its array index, and the queue starts empty until a
// test calls Fill or inserts by hand.
class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        QUEUE_Init(&q);
        for (int i = 0; i < 5; i++) {
            nodes[i].value = i;
            // The nodes have no initialisers of their own, so their links and queue pointer are
            // indeterminate until this call. An insert depends on them to tell whether the entry
            // is already queued.
            QUEUE_InitEntry(&nodes[i].entry);
        }
    }
    // Expects an empty queue and n of at most 5. An insert returns the size after it, so node i
    // must give i + 1. A failed ASSERT leaves only this helper, not the test that called it.
    void Fill(int n) {
        for (int i = 0; i < n; i++) ASSERT_EQ(QUEUE_InsertTail(&q, &nodes[i].entry), i + 1);
    }
    Queue q;
    Node nodes[5];
};

}  // namespace

TEST_F(QueueTest, InsertsAtBothEndsAndAroundEntries) {
    EXPECT_TRUE(QUEUE_IsEmpty(&q));
    EXPECT_EQ(QUEUE_First(&q), nullptr);
    EXPECT_EQ(QUEUE_Last(&q), nullptr);
    // Inserts return the new size, which leaves 0 free to mean refusal.
    EXPECT_EQ(QUEUE_InsertTail(&q, &nodes[2].entry), 1);
    EXPECT_EQ(QUEUE_InsertHead(&q, &nodes[0].entry), 2);
    EXPECT_EQ(QUEUE_InsertAfter(&nodes[0].entry, &nodes[1].entry), 3);
    // After three inserts the order is 0 1 2. Placing 3 before 2 gives 0 1 3 2, and 4 after 2
    // gives 0 1 3 2 4.
    EXPECT_EQ(QUEUE_InsertBefore(&nodes[2].entry, &nodes[3].entry), 4);
    EXPECT_EQ(QUEUE_InsertAfter(&nodes[2].entry, &nodes[4].entry), 5);
    EXPECT_EQ(Values(&q), (std::vector<int>{0, 1, 3, 2, 4}));
    EXPECT_EQ(ValuesBackwards(&q), Values(&q));
    EXPECT_FALSE(QUEUE_IsEmpty(&q));
    // An entry already queued, or a reference entry in no queue, is refused.
    EXPECT_EQ(QUEUE_InsertTail(&q, &nodes[1].entry), 0);
    Node loose{};
    QUEUE_InitEntry(&loose.entry);
    Node other{};
    QUEUE_InitEntry(&other.entry);
    // The entry called other is free to be inserted, so the refusal can only come from loose being
    // in no queue.
    EXPECT_EQ(QUEUE_InsertAfter(&loose.entry, &other.entry), 0);
    EXPECT_EQ(q.size, 5);
}

TEST_F(QueueTest, PositionsAndLookups) {
    Fill(5);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(QUEUE_Get(&q, i), &nodes[i].entry) << i;
        EXPECT_EQ(QUEUE_Find(&q, &nodes[i].entry), i);
        // QUEUE_Index takes no queue argument, so the entry alone has to lead to its position.
        // QUEUE_Find is told which queue to search.
        EXPECT_EQ(QUEUE_Index(&nodes[i].entry), i);
    }
    EXPECT_EQ(QUEUE_Get(&q, -1), nullptr);
    EXPECT_EQ(QUEUE_Get(&q, 5), nullptr);
    Node loose{};
    QUEUE_InitEntry(&loose.entry);
    EXPECT_EQ(QUEUE_Find(&q, &loose.entry), -1);
    EXPECT_EQ(QUEUE_Index(&loose.entry), -1);
    // Null is what ends a walk such as the one in Values, so an entry in no queue must give null
    // too, not a pointer to itself.
    EXPECT_EQ(QUEUE_Next(&loose.entry), nullptr);
    EXPECT_EQ(QUEUE_Prev(&loose.entry), nullptr);
    EXPECT_EQ(QUEUE_Next(&nodes[4].entry), nullptr);
    EXPECT_EQ(QUEUE_Prev(&nodes[0].entry), nullptr);
}

TEST_F(QueueTest, RemovedEntriesAreUnlinkedNotFreed) {
    Fill(5);
    EXPECT_EQ(QUEUE_RemoveHead(&q), &nodes[0].entry);
    EXPECT_EQ(QUEUE_RemoveTail(&q), &nodes[4].entry);
    EXPECT_TRUE(QUEUE_RemoveEntry(&nodes[2].entry));
    EXPECT_EQ(Values(&q), (std::vector<int>{1, 3}));
    for (int i : {0, 2, 4}) {
        // A removed entry has no owner and both links point back at itself, so it keeps no pointer
        // to its former neighbours.
        EXPECT_EQ(nodes[i].entry.queue, nullptr);
        EXPECT_EQ(nodes[i].entry.next, &nodes[i].entry);
        EXPECT_EQ(nodes[i].entry.prev, &nodes[i].entry);
    }
    EXPECT_FALSE(QUEUE_RemoveEntry(&nodes[2].entry));  // in no queue
    // Returns how many entries were taken out, here 1 and 3.
    EXPECT_EQ(QUEUE_Clear(&q), 2);
    EXPECT_TRUE(QUEUE_IsEmpty(&q));
    EXPECT_EQ(QUEUE_RemoveHead(&q), nullptr);
    EXPECT_EQ(QUEUE_RemoveTail(&q), nullptr);
    // Clearing must detach each entry, not just reset the ends of the queue, or the entry would
    // still claim to be queued.
    EXPECT_EQ(nodes[1].entry.queue, nullptr);
}

TEST_F(QueueTest, MoveAppendsInOrderAndRefusesItself) {
    Queue other;
    QUEUE_Init(&other);
    QUEUE_InsertTail(&q, &nodes[0].entry);
    QUEUE_InsertTail(&other, &nodes[1].entry);
    QUEUE_InsertTail(&other, &nodes[2].entry);
    EXPECT_EQ(QUEUE_Move(&q, &q), 0);
    EXPECT_EQ(QUEUE_Move(&q, nullptr), 0);
    // The destination comes first. Entries 1 and 2 are appended behind 0 and the return value is
    // the number moved.
    EXPECT_EQ(QUEUE_Move(&q, &other), 2);
    EXPECT_EQ(Values(&q), (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(QUEUE_IsEmpty(&other));
    // The owner pointer has to follow each moved entry, because calls such as QUEUE_RemoveEntry
    // get only the entry and no queue.
    EXPECT_EQ(nodes[2].entry.queue, &q);
    EXPECT_EQ(QUEUE_Move(&q, &other), 0);
}

TEST_F(QueueTest, MoveTowardEitherEndStopsThere) {
    Fill(5);
    // The return value is the number of places really moved. Two steps take 3 past 2 and 1, from 0
    // 1 2 3 4 to 0 3 1 2 4.
    EXPECT_EQ(QUEUE_MoveToHead(&nodes[3].entry, 2), 2);
    EXPECT_EQ(Values(&q), (std::vector<int>{0, 3, 1, 2, 4}));
    // Only 0 is still in front, so a request for 10 ends after 1 step, and the next request moves
    // nothing.
    EXPECT_EQ(QUEUE_MoveToHead(&nodes[3].entry, 10), 1);
    EXPECT_EQ(QUEUE_MoveToHead(&nodes[3].entry, 1), 0);
    EXPECT_EQ(QUEUE_MoveToTail(&nodes[3].entry, 0), 0);
    EXPECT_EQ(QUEUE_MoveToTail(&nodes[3].entry, -3), 0);
    // From the head there are four entries to pass, so 10 is cut to 4 and the order 3 0 1 2 4
    // becomes 0 1 2 4 3.
    EXPECT_EQ(QUEUE_MoveToTail(&nodes[3].entry, 10), 4);
    EXPECT_EQ(Values(&q), (std::vector<int>{0, 1, 2, 4, 3}));
    EXPECT_EQ(ValuesBackwards(&q), Values(&q));
}

namespace {

// Records the value before unlinking, so the list shows each visit whether or not the entry stays.
// It returns true throughout, so it never ends the walk.
bool RemoveOdd(QEntry* e, void* ctx) {
    static_cast<std::vector<int>*>(ctx)->push_back(reinterpret_cast<Node*>(e)->value);
    if (reinterpret_cast<Node*>(e)->value % 2) QUEUE_RemoveEntry(e);
    return true;
}

// The first context is the value to stop at and the second the list of visits. Recording comes
// before the decision, so the refused value is the last one listed.
bool StopAtTwo(QEntry* e, void* ctx, void* seen) {
    static_cast<std::vector<int>*>(seen)->push_back(reinterpret_cast<Node*>(e)->value);
    return reinterpret_cast<Node*>(e)->value != *static_cast<int*>(ctx);
}

}  // namespace

TEST_F(QueueTest, ExamineMayRemoveTheCurrentEntry) {
    Fill(5);
    std::vector<int> seen;
    // Removal points the entry's links at itself, so the walk cannot rely on them after the
    // callback has run. Seeing all five values shows that it still reaches the next entry.
    EXPECT_TRUE(QUEUE_Examine(&q, RemoveOdd, &seen));
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(Values(&q), (std::vector<int>{0, 2, 4}));
    seen.clear();
    EXPECT_TRUE(QUEUE_ExamineBack(&q, RemoveOdd, &seen));
    EXPECT_EQ(seen, (std::vector<int>{4, 2, 0}));
}

TEST_F(QueueTest, ExamineStopsAtTheFirstRefusal) {
    Fill(5);
    int stop = 2;
    std::vector<int> seen;
    EXPECT_FALSE(QUEUE_Examine2(&q, StopAtTwo, &stop, &seen));
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
    seen.clear();
    EXPECT_FALSE(QUEUE_ExamineBack2(&q, StopAtTwo, &stop, &seen));
    EXPECT_EQ(seen, (std::vector<int>{4, 3, 2}));
    Queue empty;
    QUEUE_Init(&empty);
    // With no entry there is no callback to refuse, so the result is true.
    EXPECT_TRUE(QUEUE_Examine2(&empty, StopAtTwo, &stop, &seen));
}

TEST_F(QueueTest, IteratorRemovesTheEntryReturnedLastOnce) {
    // An empty queue gives the shared empty iterator. That keeps null free to mean that the
    // iterator could not be allocated.
    EXPECT_EQ(QUEUE_Iterator(&q), ITR_Empty());
    Fill(4);
    Iterator* it = QUEUE_Iterator(&q);
    ASSERT_NE(it, nullptr);
    ASSERT_NE(it, ITR_Empty());
    EXPECT_STREQ(it->type->name, "Queue");
    std::vector<int> seen;
    while (ITR_HasNext(it)) {
        Node* n = static_cast<Node*>(ITR_Next(it));
        seen.push_back(n->value);
        EXPECT_EQ(ITR_Last(it), n);
        if (n->value == 1) {
            // Removes the entry ITR_Next has just returned, and the loop must still go on to 2. It
            // also clears the last entry, so a second removal has nothing to act on until the next
            // ITR_Next.
            EXPECT_TRUE(ITR_Remove(it));
            EXPECT_FALSE(ITR_Remove(it));  // twice after one next
            EXPECT_EQ(ITR_Last(it), nullptr);
        }
    }
    EXPECT_EQ(ITR_Next(it), nullptr);
    ITR_Delete(it);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(Values(&q), (std::vector<int>{0, 2, 3}));

    Iterator* ro = QUEUE_ConstIterator(&q);
    ASSERT_NE(ro, nullptr);
    EXPECT_STREQ(ro->type->name, "ConstQueue");
    // Stepping once gives the iterator a last entry, so the refusal below is due to its read-only
    // type and not to a lack of anything to remove.
    ITR_Next(ro);
    EXPECT_FALSE(ITR_Remove(ro));
    ITR_Delete(ro);
    EXPECT_EQ(q.size, 3);
}

TEST(QueueOutOfMemory, IteratorIsNullAndQueueUntouched) {
    ASSERT_TRUE(failalloc::installed);
    Queue q;
    QUEUE_Init(&q);
    Node n{};
    QUEUE_InitEntry(&n.entry);
    // The queue needs an entry here, since an empty one would give ITR_Empty and not null.
    QUEUE_InsertTail(&q, &n.entry);
    failalloc::Scope fail(0);
    EXPECT_EQ(QUEUE_Iterator(&q), nullptr);
    EXPECT_EQ(q.size, 1);
}

// ---- Iterator ----

TEST(EmptyIterator, IsSharedAndSurvivesDelete) {
    Iterator* it = ITR_Empty();
    EXPECT_EQ(it, &itrEmpty);
    EXPECT_STREQ(it->type->name, "Empty");
    EXPECT_FALSE(ITR_HasNext(it));
    EXPECT_EQ(ITR_Next(it), nullptr);
    EXPECT_FALSE(ITR_Remove(it));
    EXPECT_EQ(ITR_Last(it), nullptr);
    // Callers delete whatever QUEUE_Iterator gave them, which may be this shared object, so
    // deleting it must leave it usable. The checks below confirm that its address and type are
    // unchanged.
    ITR_Delete(it);
    ITR_Delete(nullptr);
    EXPECT_EQ(ITR_Empty(), it);
    EXPECT_EQ(it->type, &emptyIterator);
    EXPECT_FALSE(ITR_HasNext(nullptr));
    EXPECT_EQ(ITR_Next(nullptr), nullptr);
    EXPECT_FALSE(ITR_Remove(nullptr));
}

// ---- Ring ----

namespace {

// Turns a number into a pointer that is stored and compared but never dereferenced. The tests
// count from 1, because 0 would normally be a null pointer and look like the result of RING_Get on
// an empty ring.
void* P(intptr_t v) { return reinterpret_cast<void*>(v); }

// Reads by logical position, front first and without removing anything, so the result does not
// depend on where the head lies in the array.
std::vector<intptr_t> Contents(const Ring* r) {
    std::vector<intptr_t> out;
    for (int32_t i = 0; i < RING_Size(r); i++) out.push_back(reinterpret_cast<intptr_t>(RING_ElementAt(r, i)));
    return out;
}

}  // namespace

TEST(Ring, FilledToCapacityThenDoubledKeepsPutOrder) {
    Ring* r = RING_Create2(4, -1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->capacity, 4);
    for (intptr_t i = 1; i <= 4; i++) ASSERT_TRUE(RING_Put(r, P(i)));
    EXPECT_EQ(RING_Size(r), 4);
    EXPECT_EQ(r->capacity, 4);
    // Equal indices alone do not tell full from empty. The empty ring is marked by -1 in both, as
    // checked further down.
    EXPECT_EQ(r->head, r->tail);  // full
    ASSERT_TRUE(RING_Put(r, P(5)));
    EXPECT_EQ(r->capacity, 8);
    for (intptr_t i = 1; i <= 5; i++) EXPECT_EQ(RING_Get(r), P(i));
    EXPECT_TRUE(RING_IsEmpty(r));
    EXPECT_EQ(r->head, -1);
    EXPECT_EQ(r->tail, -1);
    EXPECT_EQ(RING_Get(r), nullptr);
    EXPECT_EQ(RING_GetLast(r), nullptr);
    RING_Delete(r);
    RING_Delete(nullptr);
}

TEST(Ring, KeepsOrderAcrossWrapAndGrowthAgainstDeque) {
    // The fixed seed repeats the same sequence of operations on each run, so a failure can be
    // reproduced.
    std::mt19937 rng(12345);
    for (int round = 0; round < 20; round++) {
        Ring r;
        // Starts with a capacity of 0 to 4, so growth from no storage and wrap-around in a small
        // array both occur early.
        ASSERT_TRUE(RING_Init2(&r, static_cast<int32_t>(rng() % 5), -1));
        std::deque<intptr_t> ref;
        intptr_t next = 1;
        for (int step = 0; step < 2000; step++) {
            // Three of the six cases add and two remove, so a round of 2000 steps tends to end
            // with a few hundred elements, while the ring can still run empty early on.
            switch (rng() % 6) {
                case 0:
                case 1:
                    ASSERT_TRUE(RING_Put(&r, P(next)));
                    ref.push_back(next++);
                    break;
                case 2:
                    ASSERT_TRUE(RING_PutFront(&r, P(next)));
                    ref.push_front(next++);
                    break;
                case 3: {
                    void* got = RING_Get(&r);
                    if (ref.empty()) {
                        ASSERT_EQ(got, nullptr);
                    } else {
                        ASSERT_EQ(got, P(ref.front()));
                        ref.pop_front();
                    }
                    break;
                }
                case 4: {
                    void* got = RING_GetLast(&r);
                    if (ref.empty()) {
                        ASSERT_EQ(got, nullptr);
                    } else {
                        ASSERT_EQ(got, P(ref.back()));
                        ref.pop_back();
                    }
                    break;
                }
                case 5:
                    if (rng() % 8 == 0) RING_Compact(&r);
                    break;
            }
            ASSERT_EQ(RING_Size(&r), static_cast<int32_t>(ref.size()));
            ASSERT_GE(r.capacity, RING_Size(&r));
            // The full comparison takes time linear in the content, so it runs at steps 0, 97, 194
            // and so on, 21 times a round. The size is checked at every step.
            if (step % 97 == 0) {
                ASSERT_EQ(Contents(&r), std::vector<intptr_t>(ref.begin(), ref.end()));
                if (!ref.empty()) {
                    size_t k = rng() % ref.size();
                    // Each value is put only once, because next keeps rising, so the position
                    // found must be exactly k.
                    ASSERT_EQ(RING_IndexOf(&r, P(ref[k])), static_cast<int32_t>(k));
                }
            }
        }
        // A ring set up in place with RING_Init2 is paired with RING_Destroy, while one from
        // RING_Create2 goes to RING_Delete.
        RING_Destroy(&r);
    }
}

TEST(Ring, WrappedContentIsLaidOutAgainOnGrowth) {
    Ring r;
    ASSERT_TRUE(RING_Init2(&r, 4, -1));
    for (intptr_t i = 1; i <= 4; i++) RING_Put(&r, P(i));
    // The two gets free the places of 1 and 2, and the next two puts reuse them, so the content
    // runs past the end of the array and on from its start.
    RING_Get(&r);
    RING_Get(&r);
    RING_Put(&r, P(5));
    RING_Put(&r, P(6));  // wrapped: 3 4 | 5 6
    EXPECT_EQ(Contents(&r), (std::vector<intptr_t>{3, 4, 5, 6}));
    ASSERT_TRUE(RING_EnsureCapacity(&r, 10));
    EXPECT_EQ(r.capacity, 10);  // larger of twice the capacity and the size asked for
    // Growth puts the front element at index 0, and tail is the slot after the last of the four.
    // Copying the array unchanged would leave the new free slots in the middle of the content.
    EXPECT_EQ(r.head, 0);
    EXPECT_EQ(r.tail, 4);
    EXPECT_EQ(Contents(&r), (std::vector<intptr_t>{3, 4, 5, 6}));
    // Compacting cuts the capacity to the size, here from 10 to 4. For an empty ring, as below,
    // that means no array at all.
    RING_Compact(&r);
    EXPECT_EQ(r.capacity, 4);
    EXPECT_EQ(Contents(&r), (std::vector<intptr_t>{3, 4, 5, 6}));
    RING_Clear(&r);
    EXPECT_EQ(RING_Size(&r), 0);
    RING_Compact(&r);
    EXPECT_EQ(r.capacity, 0);
    EXPECT_EQ(r.elements, nullptr);
    // Twice a capacity of 0 is still 0, so here the size asked for has to decide the new capacity.
    ASSERT_TRUE(RING_PutFront(&r, P(9)));  // from no storage at all
    EXPECT_EQ(r.head, 0);
    EXPECT_EQ(Contents(&r), (std::vector<intptr_t>{9}));
    RING_Destroy(&r);
}

TEST(Ring, LookupsOutsideTheContentGiveNothing) {
    Ring r;
    RING_Init(&r);
    EXPECT_EQ(r.maximum, -1);
    EXPECT_EQ(RING_ElementAt(&r, 0), nullptr);
    EXPECT_EQ(RING_IndexOf(&r, P(1)), -1);
    RING_Put(&r, P(1));
    RING_Put(&r, P(2));
    EXPECT_EQ(RING_ElementAt(&r, -1), nullptr);
    // Index 2 equals the size, so it lies just outside the content. The limit is the number of
    // elements, not the capacity.
    EXPECT_EQ(RING_ElementAt(&r, 2), nullptr);
    EXPECT_EQ(RING_ElementAt(&r, 1), P(2));
    EXPECT_EQ(RING_IndexOf(&r, P(3)), -1);
    RING_Destroy(&r);
}

struct RingInitCase {
    int32_t capacity;
    int32_t maximum;
    int32_t expectedCapacity;
};

// GoogleTest finds this overload through the argument's type and uses it to print the parameter in
// its output.
void PrintTo(const RingInitCase& c, std::ostream* os) {
    *os << "capacity " << c.capacity << " maximum " << c.maximum << " -> " << c.expectedCapacity;
}

class RingInit : public ::testing::TestWithParam<RingInitCase> {};

TEST_P(RingInit, MaximumLimitsOnlyTheFirstArray) {
    Ring* r = RING_Create2(GetParam().capacity, GetParam().maximum);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->capacity, GetParam().expectedCapacity);
    // Any negative maximum is expected to be stored as -1, and others are kept as given, even when
    // the capacity is smaller.
    EXPECT_EQ(r->maximum, GetParam().maximum < 0 ? -1 : GetParam().maximum);
    EXPECT_EQ(r->elements == nullptr, GetParam().expectedCapacity == 0);
    // Puts grow past the maximum.
    int32_t n = GetParam().expectedCapacity + 3;
    // Three more puts than the first array holds force growth. With capacity 8 and maximum 4, the
    // array starts at 4 and still has to take 7 elements.
    for (intptr_t i = 0; i < n; i++) ASSERT_TRUE(RING_Put(r, P(i + 1)));
    EXPECT_EQ(RING_Size(r), n);
    RING_Delete(r);
}

// The cases cover a maximum below the capacity, which cuts 8 to 4, and one above it, which does
// not raise 4 to 8. A maximum of 0, a capacity of 0 and a negative capacity all start without an
// array.
INSTANTIATE_TEST_SUITE_P(Cases, RingInit,
                         ::testing::Values(RingInitCase{8, -1, 8}, RingInitCase{8, 4, 4}, RingInitCase{4, 8, 4},
                                           RingInitCase{8, 0, 0}, RingInitCase{0, 5, 0},
                                           RingInitCase{-3, -1, 0}),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so -1 and
                             // -3 cannot appear with a plain minus sign. The pair of numbers keeps
                             // the names distinct.
                             return "Capacity" + test_names::Number(info.param.capacity) + "Maximum" +
                                    test_names::Number(info.param.maximum);
                         });

TEST(RingOutOfMemory, FailedGrowthKeepsTheRing) {
    ASSERT_TRUE(failalloc::installed);
    Ring r;
    ASSERT_TRUE(RING_Init2(&r, 2, -1));
    // Two puts fill the capacity of 2 exactly, so the next put at either end has to allocate.
    RING_Put(&r, P(1));
    RING_Put(&r, P(2));
    {
        // The inner block limits the failure to these calls, so the checks and RING_Destroy after
        // it run outside the scope.
        failalloc::Scope fail(0);
        EXPECT_FALSE(RING_Put(&r, P(3)));
        EXPECT_FALSE(RING_PutFront(&r, P(3)));
        EXPECT_EQ(RING_Create(), nullptr);
        EXPECT_EQ(RING_Create2(4, -1), nullptr);
        Ring other;
        EXPECT_FALSE(RING_Init2(&other, 4, -1));
    }
    // Neither refused put may leave a trace: 3 is at neither end, and the old array and its
    // capacity are still in use.
    EXPECT_EQ(Contents(&r), (std::vector<intptr_t>{1, 2}));
    EXPECT_EQ(r.capacity, 2);
    RING_Destroy(&r);
}
