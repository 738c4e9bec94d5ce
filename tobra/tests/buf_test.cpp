// Buffer: the behaviour of the circular byte buffer checked against a
// std::deque model over random operation sequences; growth, caller and
// limited storage, the full state, stealing, byte orders and out-of-memory
// handling case by case.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "tobra/s_buf.h"
#include "tobra/s_mem.h"
#include "testsupport/fail_alloc.h"
#include "tobra/tests/test_names.h"

namespace {

// The bytes held, read straight from the fields: start to end, wrapping past
// the end of the storage when end is before start or the buffer is full.
std::vector<uint8_t> Peek(const Buffer& b) {
    std::vector<uint8_t> out;
    // Equal positions without the full flag mean an empty buffer, so neither branch runs and the
    // result stays empty.
    if (b.end > b.start) {
        out.assign(b.data + b.start, b.data + b.end);
    } else if (b.end < b.start || (b.flags & BUFFER_FULL)) {
        // With alloc 10, start 6 and end 4 this takes bytes 6 to 9 and then 0 to 3, eight in all.
        // In a full buffer with start and end both 2 the same two steps cover all the storage.
        out.assign(b.data + b.start, b.data + b.alloc);
        out.insert(out.end(), b.data, b.data + b.end);
    }
    return out;
}

// Lets expected content be written as plain integers, which a list of uint8_t would not accept
// from int variables without a cast.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) { return std::vector<uint8_t>(v.begin(), v.end()); }

// Capacity the growth rule gives for a request, or nothing when refused.
std::optional<size_t> ExpectedAlloc(size_t alloc, size_t max, size_t want, bool force) {
    // Storage that already suffices stays unchanged; the rule never shrinks it.
    if (alloc >= want) return alloc;
    // Doubles, or takes the request when that is larger, and cuts the result at the limit. With
    // alloc 20, a request of 21 and limit 29, doubling gives 40 and the answer is 29.
    if (max >= want) return std::min(std::max(alloc * 2, want), max);
    // A forced request beyond the limit gets all that the limit allows, and the caller of the
    // buffer then stores just a part of its bytes.
    if (force) return std::max(alloc, max);
    return std::nullopt;
}

// Where the bytes live at the start and whether they may move: no storage yet, a heap block handed
// over, a fixed caller array, a caller array that may be left for the heap, and a limit without
// storage. StorageName indexes its table by these values, so both must keep the same order.
enum class Storage { Owned, Taken, Caller, CallerGrowing, Limited };

// One run of the model test. The fixed seed makes a failing case repeat when it is run again.
struct ModelCase {
    Storage storage;
    uint16_t order;
    uint32_t seed;
};

// Keeps the buffer and a deque side by side. The test applies each operation to both, and Check
// compares them afterwards, so the deque serves as the definition of right content.
class BufferModel : public ::testing::TestWithParam<ModelCase> {
protected:
    void SetUp() override {
        const ModelCase& c = GetParam();
        rng.seed(c.seed);
        switch (c.storage) {
        case Storage::Owned:
            BUFFER_Init(&b);
            break;
        case Storage::Taken: {
            // The block comes from the MEM allocator because the buffer takes it over and releases
            // it later. Its five bytes count as content from the start, so the model receives them
            // too.
            auto* p = static_cast<uint8_t*>(MEM_Alloc(5));
            for (int i = 0; i < 5; ++i) {
                p[i] = static_cast<uint8_t>(100 + i);
                model.push_back(p[i]);
            }
            BUFFER_Init2(&b, p, 5);
            break;
        }
        case Storage::Caller:
            callerStorage.assign(24, 0);
            BUFFER_InitWrite(&b, callerStorage.data(), callerStorage.size(), false);
            break;
        case Storage::CallerGrowing:
            callerStorage.assign(7, 0);
            BUFFER_InitWrite(&b, callerStorage.data(), callerStorage.size(), false);
            // BUFFER_InitWrite sets the limit to the array's seven bytes. Raising it afterwards
            // lets the buffer grow, and the first growth has to leave the caller's array for a
            // heap block.
            b.max = BUFFER_UNLIMITED;
            break;
        case Storage::Limited:
            // No storage is given, so the size acts as a limit alone. Growth that would double
            // past 29 has to stop there, which tests the cut in the growth rule.
            BUFFER_InitWrite(&b, nullptr, 29, false);
            break;
        }
        // Set after the init calls, since they choose a byte order themselves.
        b.byteOrder = c.order;
    }
    void TearDown() override { BUFFER_Destroy(&b); }

    // Returns void because the ASSERT macros need that. The operation and step in the messages
    // show where buffer and model first parted.
    void Check(const char* op, int step) {
        ASSERT_EQ(BUFFER_Size(&b), model.size()) << op << " at step " << step;
        // The positions are checked before Peek uses them to read memory.
        ASSERT_LE(b.start, b.alloc) << op;
        ASSERT_LE(b.end, b.alloc) << op;
        ASSERT_LE(b.alloc, b.max) << op;
        std::vector<uint8_t> held = Peek(b);
        // The form of std::equal with four iterators also fails on different lengths.
        ASSERT_TRUE(std::equal(held.begin(), held.end(), model.begin(), model.end())) << op << " at step " << step;
        // Counts the checks that found wrapped or full content, not the moments of wrapping, so
        // one wrapped state may count several times.
        if (b.end < b.start || (b.flags & BUFFER_FULL)) ++wrapsSeen;
        if (b.alloc > largestAlloc) {
            // The first storage seen is not a growth: a capacity going from 0 to 10 to 20 counts
            // once. Growing again after a trim counts only above the largest capacity so far.
            if (largestAlloc) ++growthsSeen;
            largestAlloc = b.alloc;
        }
    }

    std::vector<uint8_t> RandomBytes(size_t n) {
        std::vector<uint8_t> v(n);
        for (auto& x : v) x = static_cast<uint8_t>(rng());
        return v;
    }

    // Appends the value's bytes in the buffer's byte order to the model.
    void ModelPut(uint64_t v, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            // The first byte is the lowest for little-endian and the highest for big-endian. With
            // n = 2 and 0x0102 in big-endian order the shifts are 1 and 0, giving 01 and then 02.
            size_t shift = b.byteOrder == TOBRA_LITTLE_ENDIAN ? i : n - 1 - i;
            model.push_back(static_cast<uint8_t>(v >> (8 * shift)));
        }
    }
    // Inverse of ModelPut that leaves the bytes in place. The model must hold at least n bytes,
    // which the caller checks first.
    uint64_t ModelPeek(size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) {
            size_t shift = b.byteOrder == TOBRA_LITTLE_ENDIAN ? i : n - 1 - i;
            v |= static_cast<uint64_t>(model[i]) << (8 * shift);
        }
        return v;
    }

    Buffer b{};
    std::deque<uint8_t> model;
    // Stays empty unless the case uses caller storage; the steal check relies on that to know
    // whether a caller array exists.
    std::vector<uint8_t> callerStorage;
    std::mt19937 rng;
    int wrapsSeen = 0;
    int growthsSeen = 0;
    size_t largestAlloc = 0;
};

TEST_P(BufferModel, AgreesWithDequeOverRandomOperations) {
    Buffer other;
    BUFFER_Init(&other);
    // A failed ASSERT returns from the test at once, so the second buffer needs a guard to be
    // destroyed on that path as well.
    std::unique_ptr<Buffer, void (*)(Buffer*)> otherGuard(&other, BUFFER_Destroy);
    std::deque<uint8_t> otherModel;
    for (int step = 0; step < 4000; ++step) {
        // Size and capacity are noted before the operation, because the expected results depend on
        // the state it starts from.
        const size_t size = model.size();
        const size_t alloc = b.alloc;
        // Put and get own two of the thirteen numbers each, so they come up about twice as often
        // as the rest.
        switch (rng() % 13) {
        case 0:
        case 1: {  // put
            size_t n = rng() % 13;
            bool force = rng() % 2;
            auto src = RandomBytes(n);
            auto want = ExpectedAlloc(alloc, b.max, size + n, force);
            // With capacity and limit at 29, 25 bytes held and a forced put of 10, the rule
            // answers 29 and 4 bytes go in. Without force the rule refuses and nothing is stored.
            size_t expect = (n == 0 || !want) ? 0 : std::min(n, *want - size);
            ASSERT_EQ(BUFFER_Put(&b, src.data(), n, force), expect) << "put " << n;
            // An empty put must not be held to the growth rule, so the capacity is compared only
            // when bytes were offered and room was granted.
            if (n && want) {
                ASSERT_EQ(b.alloc, *want);
            }
            model.insert(model.end(), src.begin(), src.begin() + expect);
            Check("put", step);
            break;
        }
        case 2:
        case 3: {  // get, into a destination or skipping
            size_t n = rng() % 15;
            std::vector<uint8_t> dst(n, 0xEE);
            // A quarter of the gets pass NULL as destination, which drops the bytes but must still
            // report their number.
            bool skip = rng() % 4 == 0;
            size_t expect = std::min(n, size);
            ASSERT_EQ(BUFFER_Get(&b, skip ? nullptr : dst.data(), n), expect);
            if (!skip) {
                ASSERT_TRUE(std::equal(dst.begin(), dst.begin() + expect, model.begin()));
            }
            model.erase(model.begin(), model.begin() + expect);
            Check("get", step);
            break;
        }
        case 4: {  // unput
            size_t n = rng() % 9;
            size_t expect = std::min(n, size);
            ASSERT_EQ(BUFFER_Unput(&b, n), expect);
            // Unput takes back the newest bytes, so the model loses its tail, whereas get takes
            // from its front.
            model.erase(model.end() - expect, model.end());
            Check("unput", step);
            break;
        }
        case 5: {  // push back in front
            size_t n = rng() % 7;
            auto src = RandomBytes(n);
            // Unlike a forced put, pushing back is all or nothing, and pushing zero bytes succeeds
            // even in a full buffer.
            bool fits = n == 0 || ExpectedAlloc(alloc, b.max, size + n, false).has_value();
            ASSERT_EQ(BUFFER_PushBack(&b, src.data(), n), fits);
            if (fits) model.insert(model.begin(), src.begin(), src.end());
            Check("pushback", step);
            break;
        }
        case 6: {  // typed put in the buffer's byte order
            // Gives 1, 2, 4 or 8 bytes, the widths of the typed calls.
            int width = 1 << (rng() % 4);
            uint64_t v = (static_cast<uint64_t>(rng()) << 32) | rng();
            bool fits = ExpectedAlloc(alloc, b.max, size + width, false).has_value();
            bool ok = false;
            switch (width) {
            case 1: ok = BUFFER_PutI8(&b, static_cast<uint8_t>(v)); break;
            case 2: ok = BUFFER_PutI16(&b, static_cast<uint16_t>(v)); break;
            case 4: ok = BUFFER_PutI32(&b, static_cast<uint32_t>(v)); break;
            case 8: ok = BUFFER_PutI64(&b, v); break;
            }
            ASSERT_EQ(ok, fits);
            if (fits) ModelPut(v, width);
            Check("typed put", step);
            break;
        }
        case 7: {  // typed get
            int width = 1 << (rng() % 4);
            // A typed get with too few bytes has to fail and consume nothing, so the model is
            // shortened only when there were enough.
            bool enough = size >= static_cast<size_t>(width);
            uint64_t expect = enough ? ModelPeek(width) : 0;
            uint64_t got = 0;
            bool ok = false;
            switch (width) {
            case 1: { uint8_t x = 0; ok = BUFFER_GetU8(&b, &x); got = x; break; }
            case 2: { uint16_t x = 0; ok = BUFFER_GetU16(&b, &x); got = x; break; }
            case 4: { uint32_t x = 0; ok = BUFFER_GetU32(&b, &x); got = x; break; }
            case 8: { uint64_t x = 0; ok = BUFFER_GetU64(&b, &x); got = x; break; }
            }
            ASSERT_EQ(ok, enough);
            if (enough) {
                ASSERT_EQ(got, expect) << "width " << width;
                model.erase(model.begin(), model.begin() + width);
            }
            Check("typed get", step);
            break;
        }
        case 8: {  // access makes the content contiguous
            uint8_t* p = BUFFER_Access(&b);
            // For an empty buffer the pointer is left unchecked; the test makes no promise about
            // it.
            if (size) {
                ASSERT_NE(p, nullptr);
                ASSERT_TRUE(std::equal(p, p + size, model.begin()));
                ASSERT_EQ(p, b.data + b.start);
                // Proves that the content no longer wraps: start plus size stays within the
                // storage.
                ASSERT_LE(b.start + size, b.alloc);
            }
            Check("access", step);
            break;
        }
        case 9: {  // move to another buffer and back
            size_t n = rng() % 10;
            // Moves go both ways, so the second buffer feeds bytes back and each side serves as
            // source and as destination.
            bool back = rng() % 2;
            Buffer* from = back ? &other : &b;
            Buffer* to = back ? &b : &other;
            auto& mf = back ? otherModel : model;
            auto& mt = back ? model : otherModel;
            size_t count = std::min(n, mf.size());
            // The source limits how many bytes are wanted, and the destination then takes all of
            // them or none.
            bool fits = count == 0 || ExpectedAlloc(to->alloc, to->max, mt.size() + count, false).has_value();
            size_t expect = fits ? count : 0;
            ASSERT_EQ(BUFFER_Move(from, to, n), expect);
            mt.insert(mt.end(), mf.begin(), mf.begin() + expect);
            mf.erase(mf.begin(), mf.begin() + expect);
            ASSERT_TRUE(std::equal(otherModel.begin(), otherModel.end(), Peek(other).begin()));
            ASSERT_EQ(BUFFER_Size(&other), otherModel.size());
            Check("move", step);
            break;
        }
        case 10: {  // trim
            BUFFER_Trim(&b);
            // A trimmed buffer with content is exactly full, so a following put has to grow or be
            // refused.
            if (size) {
                ASSERT_EQ(b.alloc, size);
            }
            Check("trim", step);
            break;
        }
        case 11: {  // steal, rarely; the buffer goes on without storage
            // Stealing empties the buffer. Done at its full share of the steps, it would keep the
            // content too short for the other cases.
            if (rng() % 8) break;
            // A start value that differs from any size seen here shows that the call stores the
            // size even when the buffer is empty.
            size_t n = 12345;
            uint8_t* p = BUFFER_Steal(&b, &n);
            ASSERT_EQ(n, size);
            if (size) {
                ASSERT_NE(p, nullptr);
                ASSERT_TRUE(std::equal(p, p + size, model.begin()));
                // Content held in the caller's array has to be handed out as a copy, since the
                // receiver frees the block.
                ASSERT_TRUE(callerStorage.empty() || p < callerStorage.data() ||
                            p >= callerStorage.data() + callerStorage.size());
            }
            MEM_Free(p);  // the caller frees what it stole; ASan checks it is a heap block
            ASSERT_EQ(BUFFER_Size(&b), 0u);
            ASSERT_EQ(b.data, nullptr);
            model.clear();
            Check("steal", step);
            break;
        }
        case 12: {  // ensure capacity
            size_t want = size + rng() % 20;
            bool force = rng() % 2;
            auto expect = ExpectedAlloc(alloc, b.max, want, force);
            // A forced request can succeed with less than was asked: with 25 bytes held, limit 29
            // and a request of 40, the call reports success and the capacity is 29.
            ASSERT_EQ(BUFFER_EnsureCapacity(&b, want, force), expect.has_value());
            if (expect) {
                ASSERT_EQ(b.alloc, *expect);
            }
            Check("ensure", step);
            break;
        }
        }
    }
    // Guards the test itself: without wrapped states or growth the comparisons above would pass
    // while missing the difficult code.
    EXPECT_GT(wrapsSeen, 100);
    // The fixed caller array starts at its limit of 24 bytes, so its capacity can never exceed the
    // first value seen.
    if (GetParam().storage != Storage::Caller) {
        EXPECT_GT(growthsSeen, 0);
    }
}

const char* StorageName(Storage s) {
    static const char* names[] = {"Owned", "Taken", "Caller", "CallerGrowing", "Limited"};
    return names[static_cast<int>(s)];
}

// GoogleTest finds this through the namespace of ModelCase, so it has to stay beside the type.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << StorageName(c.storage) << " storage, " << (c.order == TOBRA_LITTLE_ENDIAN ? "little" : "big")
        << "-endian, seed " << c.seed;
}

// Test names must be unique and free of spaces and punctuation; the result looks like
// OwnedLittle1.
std::string CaseName(const ::testing::TestParamInfo<ModelCase>& info) {
    return std::string(StorageName(info.param.storage)) + (info.param.order == TOBRA_LITTLE_ENDIAN ? "Little" : "Big") +
           std::to_string(info.param.seed);
}

// Pairs each of the five kinds of storage with both byte orders, each pair under its own seed.
INSTANTIATE_TEST_SUITE_P(
    StorageAndOrder, BufferModel,
    ::testing::Values(ModelCase{Storage::Owned, TOBRA_LITTLE_ENDIAN, 1}, ModelCase{Storage::Owned, TOBRA_BIG_ENDIAN, 2},
                      ModelCase{Storage::Taken, TOBRA_LITTLE_ENDIAN, 3}, ModelCase{Storage::Taken, TOBRA_BIG_ENDIAN, 4},
                      ModelCase{Storage::Caller, TOBRA_LITTLE_ENDIAN, 5}, ModelCase{Storage::Caller, TOBRA_BIG_ENDIAN, 6},
                      ModelCase{Storage::CallerGrowing, TOBRA_LITTLE_ENDIAN, 7},
                      ModelCase{Storage::CallerGrowing, TOBRA_BIG_ENDIAN, 8},
                      ModelCase{Storage::Limited, TOBRA_LITTLE_ENDIAN, 9}, ModelCase{Storage::Limited, TOBRA_BIG_ENDIAN, 10}),
    CaseName);

// Growth takes the larger of twice the capacity and the need: from 0 a put of 10 gives 10, and the
// eleventh byte gives 20.
TEST(Buffer, FirstPutAllocatesExactlyThenDoubles) {
    Buffer b;
    BUFFER_Init(&b);
    EXPECT_EQ(BUFFER_Size(&b), 0u);
    EXPECT_EQ(b.byteOrder, TOBRA_LITTLE_ENDIAN);
    EXPECT_EQ(b.data, nullptr);
    uint8_t ten[10] = {};
    EXPECT_EQ(BUFFER_Put(&b, ten, 10, false), 10u);
    EXPECT_EQ(b.alloc, 10u);
    EXPECT_EQ(BUFFER_Put(&b, ten, 1, false), 1u);
    EXPECT_EQ(b.alloc, 20u);
    BUFFER_Destroy(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.alloc, 0u);
}

TEST(Buffer, CallerStorageWrapsAndAccessReturnsWrittenOrder) {
    uint8_t storage[10];
    Buffer b;
    BUFFER_InitWrite(&b, storage, sizeof storage, false);
    const uint8_t first[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t second[6] = {9, 10, 11, 12, 13, 14};
    EXPECT_EQ(BUFFER_Put(&b, first, 8, false), 8u);
    EXPECT_EQ(BUFFER_Get(&b, nullptr, 6), 6u);
    // Writing starts at 8: two bytes fill positions 8 and 9 and four more go to 0 to 3. That
    // leaves end at 4 behind start at 6, with 2 + 6 = 8 bytes held.
    EXPECT_EQ(BUFFER_Put(&b, second, 6, false), 6u);
    EXPECT_EQ(b.end, 4u);
    EXPECT_EQ(b.start, 6u);
    EXPECT_EQ(BUFFER_Size(&b), 8u);
    uint8_t* p = BUFFER_Access(&b);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 8), Bytes({7, 8, 9, 10, 11, 12, 13, 14}));
    EXPECT_EQ(b.data, storage);  // rotated within the caller's storage
    BUFFER_Destroy(&b);
}

TEST(Buffer, TypedValuesFollowTheByteOrder) {
    Buffer b;
    BUFFER_Init(&b);
    b.byteOrder = TOBRA_BIG_ENDIAN;
    EXPECT_TRUE(BUFFER_PutI32(&b, 0x01020304));
    EXPECT_EQ(Peek(b), Bytes({1, 2, 3, 4}));
    uint32_t v = 0;
    EXPECT_TRUE(BUFFER_GetU32(&b, &v));
    EXPECT_EQ(v, 0x01020304u);
    b.byteOrder = TOBRA_LITTLE_ENDIAN;
    EXPECT_TRUE(BUFFER_PutI32(&b, 0x01020304));
    EXPECT_EQ(Peek(b), Bytes({4, 3, 2, 1}));
    int32_t s = 0;
    // The order is applied at each put and get and is not stored with the data. Bytes 04 03 02 01,
    // written as little-endian, therefore read as 0x04030201 once the buffer is switched.
    b.byteOrder = TOBRA_BIG_ENDIAN;
    EXPECT_TRUE(BUFFER_GetI32(&b, &s));
    EXPECT_EQ(s, 0x04030201);
    // The value is stored as 0xFFFE; the signed get has to bring back -2 and not 65534.
    EXPECT_TRUE(BUFFER_PutI16(&b, static_cast<uint16_t>(-2)));
    int16_t s16 = 0;
    EXPECT_TRUE(BUFFER_GetI16(&b, &s16));
    EXPECT_EQ(s16, -2);
    BUFFER_Destroy(&b);
}

TEST(Buffer, ShortTypedGetConsumesNothing) {
    Buffer b;
    BUFFER_Init(&b);
    BUFFER_PutI8(&b, 0x5A);
    // A recognisable start value shows that the failed get leaves its output alone.
    uint16_t v = 0x1111;
    EXPECT_FALSE(BUFFER_GetU16(&b, &v));
    EXPECT_EQ(v, 0x1111);
    EXPECT_EQ(BUFFER_Size(&b), 1u);
    uint8_t byte = 0;
    EXPECT_TRUE(BUFFER_GetU8(&b, &byte));
    EXPECT_EQ(byte, 0x5A);
    BUFFER_Destroy(&b);
}

TEST(Buffer, ReadViewRefusesPutsAndKeepsCallerStorage) {
    const uint8_t data[4] = {1, 2, 3, 4};
    Buffer* b = BUFFER_CreateRead(data, 4);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(BUFFER_IsReadOnly(b));
    // Even force must not write here, because the array belongs to the caller and is const.
    EXPECT_EQ(BUFFER_Put(b, data, 2, true), 0u);
    EXPECT_FALSE(BUFFER_PushBack(b, data, 1));
    EXPECT_EQ(BUFFER_Size(b), 4u);
    BUFFER_Delete(b);  // ASan would report a free of the caller's array
    BUFFER_Delete(nullptr);
}

TEST(Buffer, LimitedBufferCutsForcedPutsAndRefusesOthers) {
    Buffer b;
    BUFFER_InitWrite(&b, nullptr, 16, false);
    uint8_t src[20] = {};
    // Twenty bytes exceed the limit of 16. Without force nothing is taken; with force the first 16
    // go in, and one more finds no room at all.
    EXPECT_EQ(BUFFER_Put(&b, src, 20, false), 0u);
    EXPECT_EQ(BUFFER_Size(&b), 0u);
    EXPECT_EQ(BUFFER_Put(&b, src, 20, true), 16u);
    EXPECT_EQ(BUFFER_Size(&b), 16u);
    EXPECT_EQ(BUFFER_Put(&b, src, 1, true), 0u);
    BUFFER_Destroy(&b);
}

TEST(Buffer, WriteIntoCallerMemoryIsBoundedBySize) {
    uint8_t storage[8];
    Buffer b;
    BUFFER_InitWrite(&b, storage, sizeof storage, false);
    EXPECT_EQ(b.max, 8u);
    uint8_t src[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The put is cut at the array's end, and the pointer check below shows that no heap block
    // replaced the caller's memory.
    EXPECT_EQ(BUFFER_Put(&b, src, 12, true), 8u);
    EXPECT_EQ(b.data, storage);
    EXPECT_EQ(std::vector<uint8_t>(storage, storage + 8), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(Buffer, NullStorageClaimsNoBytes) {
    Buffer b;
    // A size without storage must not count as content or capacity, or later reads would follow a
    // NULL pointer.
    BUFFER_Init2(&b, nullptr, 50);
    EXPECT_EQ(BUFFER_Size(&b), 0u);
    EXPECT_EQ(b.alloc, 0u);
    // The last argument is true, yet with no block there is nothing to own, so the ownership flag
    // stays clear.
    BUFFER_InitWrite(&b, nullptr, 50, true);
    EXPECT_EQ(b.alloc, 0u);
    EXPECT_EQ(b.flags & BUFFER_OWNS, 0);
    uint8_t x[3] = {1, 2, 3};
    EXPECT_EQ(BUFFER_Put(&b, x, 3, false), 3u);
    EXPECT_EQ(Peek(b), Bytes({1, 2, 3}));
    BUFFER_Destroy(&b);
}

TEST(Buffer, FillingExactlySetsFullState) {
    uint8_t storage[6];
    Buffer b;
    BUFFER_InitWrite(&b, storage, 6, false);
    uint8_t src[6] = {1, 2, 3, 4, 5, 6};
    BUFFER_Put(&b, src, 4, false);
    BUFFER_Get(&b, nullptr, 2);
    // Start is 2 and end is 4, so the bytes land at 4, 5, 0 and 1 and end comes round to 2. With
    // start equal to end, just the flag tells six bytes from none.
    EXPECT_EQ(BUFFER_Put(&b, src, 4, false), 4u);
    EXPECT_EQ(b.start, b.end);
    EXPECT_TRUE(b.flags & BUFFER_FULL);
    EXPECT_EQ(BUFFER_Size(&b), 6u);
    uint8_t out[6];
    EXPECT_EQ(BUFFER_Get(&b, out, 6), 6u);
    EXPECT_EQ(BUFFER_Size(&b), 0u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), Bytes({3, 4, 1, 2, 3, 4}));
}

TEST(Buffer, StealOfWrappedContentReturnsOrderedBlock) {
    Buffer b;
    BUFFER_Init(&b);
    uint8_t src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The first put allocates exactly ten bytes, so the later four find no room at the end and
    // wrap to the front without growth.
    BUFFER_Put(&b, src, 10, false);
    BUFFER_Get(&b, nullptr, 6);
    BUFFER_Put(&b, src, 4, false);  // wraps: 7 8 9 10 1 2 3 4
    size_t n = 0;
    uint8_t* p = BUFFER_Steal(&b, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 8), Bytes({7, 8, 9, 10, 1, 2, 3, 4}));
    MEM_Free(p);
    EXPECT_EQ(BUFFER_Size(&b), 0u);
    // The buffer has lost its storage to the caller and must be able to allocate anew.
    EXPECT_EQ(BUFFER_Put(&b, src, 3, false), 3u);
    BUFFER_Destroy(&b);
}

TEST(Buffer, StealFromCallerStorageHandsOutACopy) {
    uint8_t storage[4] = {};
    Buffer b;
    BUFFER_InitWrite(&b, storage, 4, false);
    uint8_t src[4] = {9, 8, 7, 6};
    BUFFER_Put(&b, src, 4, false);
    size_t n = 0;
    uint8_t* p = BUFFER_Steal(&b, &n);
    ASSERT_NE(p, nullptr);
    // A pointer into the stack array would make the MEM_Free below free memory that the heap does
    // not own.
    EXPECT_NE(p, storage);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 4), Bytes({9, 8, 7, 6}));
    MEM_Free(p);

    const uint8_t ro[3] = {1, 2, 3};
    BUFFER_InitRead(&b, ro, 3);
    p = BUFFER_Steal(&b, &n);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, ro);
    EXPECT_EQ(n, 3u);
    MEM_Free(p);
}

TEST(Buffer, FailedGrowthKeepsContent) {
    Buffer b;
    BUFFER_Init(&b);
    uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    BUFFER_Put(&b, src, 8, false);
    {
        // Fails allocations from the first one on while it lives. The ninth byte needs growth, so
        // both calls have to report failure without losing the old block.
        failalloc::Scope none(0);
        EXPECT_EQ(BUFFER_Put(&b, src, 1, false), 0u);
        EXPECT_FALSE(BUFFER_EnsureCapacity(&b, 100, false));
    }
    EXPECT_EQ(Peek(b), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(b.alloc, 8u);
    BUFFER_Destroy(&b);
}

TEST(Buffer, AccessOnCallerStorageFailsOnlyWithoutTemporaryBlock) {
    uint8_t storage[10];
    Buffer b;
    BUFFER_InitWrite(&b, storage, 10, false);
    uint8_t src[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    BUFFER_Put(&b, src, 10, false);
    BUFFER_Get(&b, nullptr, 4);
    BUFFER_Put(&b, src, 3, false);  // 5..10 then 1 2 3
    {
        failalloc::Scope none(0);
        // Putting wrapped content in order inside caller storage needs a temporary block. When
        // that is missing the call fails, and the next lines show that the bytes kept their order
        // and that a later call succeeds.
        EXPECT_EQ(BUFFER_Access(&b), nullptr);
    }
    EXPECT_EQ(Peek(b), Bytes({5, 6, 7, 8, 9, 10, 1, 2, 3}));
    uint8_t* p = BUFFER_Access(&b);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 9), Bytes({5, 6, 7, 8, 9, 10, 1, 2, 3}));
}

TEST(Buffer, PushBackPutsBytesInFrontInOrder) {
    Buffer b;
    BUFFER_Init(&b);
    uint8_t tail[3] = {4, 5, 6};
    uint8_t head[3] = {1, 2, 3};
    BUFFER_Put(&b, tail, 3, false);
    // Capacity goes from 3 to 6, the exact total, so pushing three bytes in front fills the buffer
    // and must set the full flag.
    BUFFER_EnsureCapacity(&b, 6, false);
    EXPECT_TRUE(BUFFER_PushBack(&b, head, 3));
    EXPECT_EQ(Peek(b), Bytes({1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(b.flags & BUFFER_FULL);
    BUFFER_Destroy(&b);
}

TEST(MemOverflow, RefusedBeforeAnyHookIsCalled) {
    // If the hook were not installed its counter would stand still, and an unchanged count would
    // prove nothing.
    ASSERT_TRUE(failalloc::installed);
    long calls = failalloc::calls.load();
    // SIZE_MAX / 8 times 16 is about twice what size_t can hold. Unchecked, the product would wrap
    // and a far too small block could be handed out.
    EXPECT_EQ(MEM_AllocN(SIZE_MAX / 8, 16), nullptr);
    EXPECT_EQ(MEM_Calloc(3, SIZE_MAX / 2), nullptr);
    EXPECT_EQ(MEM_ReallocN(nullptr, SIZE_MAX, SIZE_MAX), nullptr);
    EXPECT_EQ(failalloc::calls.load(), calls);
    void* p = MEM_AllocN(0, SIZE_MAX);  // a zero count never overflows
    // Zero times SIZE_MAX is 0, so the request passes the overflow check and reaches the hook
    // exactly once.
    EXPECT_EQ(failalloc::calls.load(), calls + 1);
    MEM_Free(p);
}

TEST(DataOrder, ConvSwapsOnlyBetweenDifferentOrders) {
    EXPECT_EQ(DATA_Swap16(0x1234), 0x3412);
    EXPECT_EQ(DATA_Swap32(0x12345678u), 0x78563412u);
    EXPECT_EQ(DATA_Swap64(0x0102030405060708ull), 0x0807060504030201ull);
    EXPECT_EQ(DATA_Conv16(0x1234, TOBRA_BIG_ENDIAN, TOBRA_BIG_ENDIAN), 0x1234);
    EXPECT_EQ(DATA_Conv32(0x12345678u, TOBRA_LITTLE_ENDIAN, TOBRA_BIG_ENDIAN), 0x78563412u);
    // Swapping eight bytes moves the lowest byte to the top, so 1 becomes 0x01 followed by seven
    // zero bytes. With equal orders, as in the next line, the value stays as it is.
    EXPECT_EQ(DATA_Conv64(1, TOBRA_BIG_ENDIAN, TOBRA_LITTLE_ENDIAN), 0x0100000000000000ull);
    EXPECT_EQ(DATA_Conv64(7, TOBRA_LITTLE_ENDIAN, TOBRA_LITTLE_ENDIAN), 7u);
}

}  // namespace
