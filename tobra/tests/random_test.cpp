// Random generators against golden draws of java.util.Random (the same
// 48-bit generator), plus seeds, state, locking and the bounded draws.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tobra/s_lib.h"
#include "tobra/s_random.h"

#ifndef TOBRA_TEST_DATA
// The fallback is a relative path, so the table is then found only when the test runs in the
// directory that holds "data". A build that defines the macro decides the place itself.
#define TOBRA_TEST_DATA "data"
#endif

namespace {

// The values stay text because their meaning depends on the draw: integer draws hold decimal
// numbers, while floating-point draws hold the hexadecimal bits of the result.
struct GoldenLine {
    uint64_t seed;
    std::string draw;
    int64_t argument;
    std::vector<std::string> values;
};

// A missing file is not reported here: the first getline fails and the list comes back empty. The
// caller has to check the size.
std::vector<GoldenLine> LoadGolden() {
    std::vector<GoldenLine> lines;
    std::ifstream in(std::string(TOBRA_TEST_DATA) + "/random_golden.txt");
    std::string text;
    while (std::getline(in, text)) {
        if (text.empty() || text[0] == '#') continue;
        std::istringstream s(text);
        GoldenLine g;
        s >> g.seed >> g.draw >> g.argument;
        // Takes however many values are left on the line, so each row may list its own number of
        // draws.
        std::string v;
        while (s >> v) g.values.push_back(v);
        lines.push_back(g);
    }
    return lines;
}

// Throws when the text does not start with a hexadecimal number, so a damaged table row ends the
// test instead of comparing as 0.
uint64_t Hex(const std::string& s) { return std::stoull(s, nullptr, 16); }

double DoubleFromBits(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// Comparing bit patterns is stricter than comparing values: 0.0 and -0.0 differ here, and a result
// that is off in its last bit fails.
uint64_t Bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}

// Java computes Gaussians with fdlibm's log; the C library's may differ in
// the last place.
void ExpectGaussEqual(double ours, const std::string& hex, const std::string& where) {
    const double want = DoubleFromBits(Hex(hex));
    // The margin is relative: for a wanted 1.5 it is 6e-16, while neighbouring doubles there lie
    // about 2.2e-16 apart, so two steps either way still pass. The 1e-300 keeps the margin above
    // zero when the wanted value is 0.
    EXPECT_NEAR(ours, want, std::fabs(want) * 4e-16 + 1e-300) << where;
}

class RandomTest : public ::testing::Test {
protected:
    void SetUp() override {
        TOBRA_InitModules();
        r_ = RANDOM_CreateRNG(nullptr);
        ASSERT_NE(r_, nullptr);
    }
    // Runs even when the assertion in SetUp fails; r_ is then still null, which RANDOM_Delete
    // accepts. The generator goes before the modules are shut down.
    void TearDown() override {
        RANDOM_Delete(r_);
        TOBRA_Shutdown();
    }
    Random* r_ = nullptr;
};

}  // namespace

TEST_F(RandomTest, EveryDrawMatchesJavaUtilRandom) {
    const std::vector<GoldenLine> golden = LoadGolden();
    // Without this lower limit an empty or cut-off table would pass, since the loop below would
    // have little or nothing to compare.
    ASSERT_GT(golden.size(), 200u) << "golden table not found";
    for (const GoldenLine& g : golden) {
        // Seeding for each row makes the rows independent. Within a row the values are consecutive
        // draws, so a draw that consumes too much or too little also spoils those after it.
        RANDOM_SetSeed(r_, g.seed);
        const std::string where = std::to_string(g.seed) + " " + g.draw + " " + std::to_string(g.argument);
        for (size_t i = 0; i < g.values.size(); ++i) {
            const std::string& v = g.values[i];
            const std::string at = where + " #" + std::to_string(i);
            if (g.draw == "next") {
                // Calls the generator's own step directly, below the RANDOM_ functions; the
                // argument is the number of bits wanted.
                EXPECT_EQ(r_->type.next(r_->state, int(g.argument)), std::stoll(v)) << at;
            } else if (g.draw == "nextInt") {
                EXPECT_EQ(RANDOM_NextI32(r_), std::stoll(v)) << at;
            } else if (g.draw == "nextIntBound") {
                EXPECT_EQ(RANDOM_NextInt32(r_, int32_t(g.argument)), std::stoll(v)) << at;
            } else if (g.draw == "nextLong") {
                EXPECT_EQ(RANDOM_NextI64(r_), std::stoll(v)) << at;
            } else if (g.draw == "nextBoolean") {
                EXPECT_EQ(RANDOM_NextBool(r_), v == "1") << at;
            } else if (g.draw == "nextDouble") {
                EXPECT_EQ(Bits(RANDOM_NextDouble(r_)), Hex(v)) << at;
            } else if (g.draw == "nextFloat") {
                EXPECT_EQ(Bits(RANDOM_NextFloat(r_)), uint32_t(Hex(v))) << at;
            } else if (g.draw == "nextGaussian") {
                ExpectGaussEqual(RANDOM_NextGauss(r_), v, at);
            } else if (g.draw == "mixed") {
                // Gaussians come in pairs, the second one being kept for the next request. Here i
                // = 1 computes a pair and i = 5 takes the kept partner, so the integer and double
                // draws in between must leave it alone.
                switch (i % 4) {
                    case 0: EXPECT_EQ(RANDOM_NextInt32(r_, 10), std::stoll(v)) << at; break;
                    case 1: ExpectGaussEqual(RANDOM_NextGauss(r_), v, at); break;
                    case 2: EXPECT_EQ(RANDOM_NextI64(r_), std::stoll(v)) << at; break;
                    case 3: EXPECT_EQ(Bits(RANDOM_NextDouble(r_)), Hex(v)) << at; break;
                }
            } else {
                // A misspelt or new draw name in the table must fail, or its row would go
                // unchecked.
                ADD_FAILURE() << "unknown draw " << g.draw;
            }
        }
    }
}

TEST_F(RandomTest, SeedingAgainRepeatsTheSequenceAndStateIsTheMaskedSeed) {
    RANDOM_SetSeed(r_, 0);
    EXPECT_EQ(RANDOM_GetSeed(r_), 0u);
    EXPECT_EQ(RANDOM_GetState(r_), 0u);
    int32_t a = RANDOM_NextInt32(r_, 10), b = RANDOM_NextInt32(r_, 10);
    RANDOM_SetSeed(r_, 0);
    EXPECT_EQ(RANDOM_NextInt32(r_, 10), a);
    EXPECT_EQ(RANDOM_NextInt32(r_, 10), b);

    // Only the low 48 bits survive: the top 0xFFFF is dropped and 0x123456789ABC remains.
    RANDOM_SetSeed(r_, 0xFFFF123456789ABCULL);
    EXPECT_EQ(RANDOM_GetState(r_), 0x123456789ABCULL);
    EXPECT_TRUE(RANDOM_HasState(r_));
}

// The state is given in the same form as a seed, so passing it back to RANDOM_SetSeed resumes the
// sequence at that point, here after five draws.
TEST_F(RandomTest, StateReseedsToTheSameContinuation) {
    RANDOM_SetSeed(r_, 99);
    for (int i = 0; i < 5; ++i) RANDOM_NextI32(r_);
    const uint64_t state = RANDOM_GetState(r_);
    std::vector<int32_t> expected;
    for (int i = 0; i < 10; ++i) expected.push_back(RANDOM_NextI32(r_));
    RANDOM_SetSeed(r_, state);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(RANDOM_NextI32(r_), expected[i]);
}

TEST_F(RandomTest, SeedingForgetsACachedGaussian) {
    RANDOM_SetSeed(r_, 5);
    const double first = RANDOM_NextGauss(r_);
    RANDOM_NextGauss(r_);  // the cached partner
    RANDOM_SetSeed(r_, 5);
    EXPECT_EQ(RANDOM_NextGauss(r_), first);
}

TEST_F(RandomTest, BoundsOfZeroOrLessGiveZero) {
    for (int32_t bound : {0, -1, -7, INT32_MIN}) EXPECT_EQ(RANDOM_NextInt32(r_, bound), 0) << bound;
    for (int64_t bound : {int64_t(0), int64_t(-1), INT64_MIN}) EXPECT_EQ(RANDOM_NextInt64(r_, bound), 0) << bound;
    EXPECT_EQ(RANDOM_NextInt32(r_, 1), 0);
}

TEST_F(RandomTest, PowerOfTwoBoundUsesOneDrawAndNeverRejects) {
    RANDOM_SetSeed(r_, 3);
    // The twin starts from the same seed and is stepped once per bounded draw. One extra draw
    // inside RANDOM_NextInt32 would put the two out of step for the rest of the loop.
    Random* twin = RANDOM_CreateRNG(nullptr);
    RANDOM_SetSeed(twin, 3);
    for (int i = 0; i < 1000; ++i) {
        int64_t v = RANDOM_NextInt32(r_, 16);
        int64_t bits = twin->type.next(twin->state, 31);
        // Keeps the top four of the 31 bits: bits = 2^30 gives 2^34 >> 31 = 8. The product can
        // reach almost 2^35, so it needs 64-bit arithmetic.
        EXPECT_EQ(v, (16 * bits) >> 31);
    }
    RANDOM_Delete(twin);
}

TEST_F(RandomTest, LargeBoundsStayInRangeAndUseBothHalves) {
    RANDOM_SetSeed(r_, 11);
    // The smallest bound beyond 32 bits, a power of two, the largest possible bound, and a large
    // one that is no power of two.
    const int64_t bounds[] = {int64_t(INT32_MAX) + 1, int64_t(1) << 40, INT64_MAX, 3000000000000000001LL};
    for (int64_t bound : bounds) {
        bool high = false;
        for (int i = 0; i < 2000; ++i) {
            int64_t v = RANDOM_NextInt64(r_, bound);
            ASSERT_GE(v, 0);
            ASSERT_LT(v, bound);
            // A result built from too few random bits would pass the range checks yet stay small;
            // among 2000 draws at least one has to land in the upper half.
            high = high || v > bound / 2;
        }
        EXPECT_TRUE(high) << bound;
    }
    // A bound within 32 bits takes the 32-bit path.
    RANDOM_SetSeed(r_, 4);
    int64_t viaWide = RANDOM_NextInt64(r_, 1000);
    RANDOM_SetSeed(r_, 4);
    EXPECT_EQ(viaWide, RANDOM_NextInt32(r_, 1000));
}

TEST_F(RandomTest, FloatsAndDoublesStayBelowOne) {
    RANDOM_SetSeed(r_, 8);
    for (int i = 0; i < 10000; ++i) {
        float f = RANDOM_NextFloat(r_);
        double d = RANDOM_NextDouble(r_);
        ASSERT_GE(f, 0.0f);
        // Rounding is the risk here: a fraction with 25 one bits, (2^25 - 1) / 2^25, becomes
        // exactly 1.0f when stored in a float.
        ASSERT_LT(f, 1.0f);
        ASSERT_GE(d, 0.0);
        ASSERT_LT(d, 1.0);
        ASSERT_TRUE(std::isfinite(RANDOM_NextGauss(r_)));
    }
}

TEST_F(RandomTest, SeedsStrictlyIncreaseWithinOneMillisecond) {
    uint64_t last = RANDOM_GenSeed();
    for (int i = 0; i < 1000; ++i) {
        uint64_t s = RANDOM_GenSeed();
        EXPECT_GT(s, last);
        last = s;
    }
    Random* a = RANDOM_CreateRNG(nullptr);
    Random* b = RANDOM_CreateRNG(nullptr);
    EXPECT_NE(RANDOM_GetSeed(a), RANDOM_GetSeed(b));
    // A new generator takes its seed from the shared seed source, and b was made last. Asking for
    // another seed before this line would break the check.
    EXPECT_EQ(RANDOM_lastSeed, RANDOM_GetSeed(b));
    RANDOM_Delete(a);
    RANDOM_Delete(b);
}

TEST_F(RandomTest, SeedsFromManyThreadsAreAllDistinct) {
    // Each thread fills its own list, so the lists need no lock. The outer vector never grows
    // after this, which keeps the captured references valid.
    std::vector<std::vector<uint64_t>> seeds(4);
    std::vector<std::thread> threads;
    for (auto& out : seeds)
        threads.emplace_back([&out] {
            for (int i = 0; i < 500; ++i) out.push_back(RANDOM_GenSeed());
        });
    for (auto& t : threads) t.join();
    std::set<uint64_t> all;
    for (auto& out : seeds) all.insert(out.begin(), out.end());
    // The set drops duplicates, so 4 * 500 seeds leave 2000 entries only if no two were equal.
    EXPECT_EQ(all.size(), 2000u);
}

TEST_F(RandomTest, SharedGeneratorIsSyncAndSafeFromManyThreads) {
    Random* shared = RANDOM_GetRandom();
    ASSERT_NE(shared, nullptr);
    EXPECT_TRUE(RANDOM_IsSync(shared));
    RANDOM_SetSeed(shared, 77);
    // The same draws made from four threads consume exactly the sequence
    // that one thread would: each draw is atomic.
    std::vector<std::thread> threads;
    std::vector<std::vector<int32_t>> got(4);
    for (auto& out : got)
        threads.emplace_back([&out, shared] {
            for (int i = 0; i < 1000; ++i) out.push_back(RANDOM_NextI32(shared));
        });
    for (auto& t : threads) t.join();
    // Which thread gets which draw changes from run to run, but the whole collection does not. A
    // multiset ignores the order and still counts values that occur twice.
    std::multiset<int32_t> drawn;
    for (auto& out : got) drawn.insert(out.begin(), out.end());
    RANDOM_SetSeed(r_, 77);
    // Only this thread uses r_, so it can run without the lock; the match below also shows that
    // locking does not alter the values.
    RANDOM_SetSync(r_, false);
    EXPECT_FALSE(RANDOM_IsSync(r_));
    std::multiset<int32_t> expected;
    for (int i = 0; i < 4000; ++i) expected.insert(RANDOM_NextI32(r_));
    EXPECT_EQ(drawn, expected);
}

TEST_F(RandomTest, ModuleStartsAreCounted) {
    // SetUp started it once; a second start and stop leave it running.
    RANDOM_InitModule();
    RANDOM_Shutdown();
    EXPECT_NE(RANDOM_GetRandom()->state, nullptr);
    EXPECT_GE(RANDOM_NextInt32(RANDOM_GetRandom(), 5), 0);
}

// Uses no fixture, so the generator works without TOBRA_InitModules having been called in this
// test. RANDOM_Destroy pairs with RANDOM_Init for storage the caller owns, while RANDOM_Delete
// pairs with RANDOM_CreateRNG.
TEST(RandomInit, CallerStorageGeneratorWorksAndDestroys) {
    Random r;
    ASSERT_TRUE(RANDOM_Init(&r, &RNG_Lehmer));
    EXPECT_TRUE(RANDOM_IsSync(&r));
    RANDOM_SetSeed(&r, 42);
    EXPECT_EQ(RANDOM_GetSeed(&r), 42u);
    EXPECT_GE(RANDOM_NextInt32(&r, 3), 0);
    RANDOM_Destroy(&r);
    RANDOM_Delete(nullptr);
}
