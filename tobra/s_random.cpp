// Random generators: the Lehmer (48-bit LCG) type, the draws derived from a
// type's next(bits), seeds from the clock, and the shared locked generator.
#include "tobra/s_random.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

#include "tobra/s_lib.h"
#include "tobra/s_mem.h"
#include "tobra/s_time.h"

// Draws random numbers through a table of function slots, so the derived draws need only a source
// of 1 to 32 bits. A public draw checks that the generator is started, takes its mutex through
// Hold when sync is on, and then calls the unlocked helpers. Those helpers exist because the mutex
// is not recursive: a public draw calling another one would block on itself. The shared generator
// is started and stopped by a counted module start, and its ready flag is set only once it can be
// used.
const RngType RNG_Lehmer = {RNG_Lehmer_Init, RNG_Lehmer_Seed, RNG_Lehmer_Next, RNG_Lehmer_State,
                            RNG_Lehmer_Free};
// Zeroed static storage leaves type.next null, so draws made before the module starts return zero.
Random RANDOM_random;
uint64_t RANDOM_lastSeed = 0;

namespace {

constexpr uint64_t kMultiplier = 0x5DEECE66DULL;
constexpr uint64_t kAddend = 11;
constexpr uint64_t kMask = (uint64_t(1) << 48) - 1;

std::mutex seedMutex;    // guards RANDOM_lastSeed
std::mutex moduleMutex;  // guards moduleCount
int moduleCount = 0;
std::atomic<bool> sharedReady{false};  // RANDOM_random is started

// Holds the generator's mutex for the length of one operation when sync is on.
class Hold {
public:
    // The decision to lock is kept in r_, so the destructor unlocks exactly what was locked even
    // if RANDOM_SetSync changes the flag in between.
    explicit Hold(Random* r) : r_(r->sync ? r : nullptr) {
        if (r_) pthread_mutex_lock(&r_->mutex);
    }
    ~Hold() {
        if (r_) pthread_mutex_unlock(&r_->mutex);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    Random* r_;
};

// A generator that was never started, or was destroyed, draws nothing.
inline bool Usable(const Random* r) { return r && r->type.next; }

inline int32_t Next(Random* r, int bits) { return r->type.next(r->state, bits); }
// Going through uint32_t keeps a 32-bit draw with its top bit set from being sign-extended when
// widened.
inline uint32_t NextU(Random* r, int bits) { return uint32_t(Next(r, bits)); }

int32_t NextInt32(Random* r, int32_t bound) {
    if (bound <= 0) return 0;
    // For a power of two the top bits of the draw are used, as the low bits of such a generator
    // have short periods. With bound 8, a draw of 805306368 gives 6442450944 >> 31 = 3. Nothing
    // needs rejecting.
    if ((bound & -bound) == bound) return int32_t((int64_t(bound) * int64_t(NextU(r, 31))) >> 31);
    // Reject the top partial range so every value is equally likely: the
    // draw is refused when bits - value + (bound - 1) passes 2^31 - 1.
    for (;;) {
        const int64_t bits = NextU(r, 31);
        const int64_t value = bits % bound;
        // With bound 3, the draw 2147483646 has value 0 and the sum 2147483648, so it is refused:
        // its group of three would be incomplete. The 64-bit type keeps that sum from overflowing.
        if (bits - value + (bound - 1) <= INT32_MAX) return int32_t(value);
    }
}

double NextDouble(Random* r) {
    const uint64_t high = NextU(r, 26);
    const uint64_t low = NextU(r, 27);
    // 26 and 27 bits fill the 53-bit precision of a double exactly, so the largest result is 1 -
    // 2^-53 and never rounds up to 1.
    return double((high << 27) + low) * 0x1.0p-53;
}

}  // namespace

void* RNG_Lehmer_Init() {
    auto* s = static_cast<LehmerState*>(MEM_Alloc(sizeof(LehmerState)));
    if (!s) return nullptr;
    s->multiplier = kMultiplier;
    s->addend = kAddend;
    s->mask = kMask;
    // Seeding reads the multiplier and mask, so they must be set first.
    RNG_Lehmer_Seed(s, RANDOM_GenSeed());
    return s;
}

void RNG_Lehmer_Seed(void* state, uint64_t seed) {
    auto* s = static_cast<LehmerState*>(state);
    // Only the low 48 bits of the seed count. RNG_Lehmer_State undoes this XOR, so seeding with
    // its result restores the same current value.
    s->current = (seed ^ s->multiplier) & s->mask;
}

int32_t RNG_Lehmer_Next(void* state, int bits) {
    auto* s = static_cast<LehmerState*>(state);
    // The product may wrap at 2^64 without harm, because only its low 48 bits are kept.
    s->current = (s->multiplier * s->current + s->addend) & s->mask;
    // Takes the top bits of the 48: a shift of 16 for 32 bits, of 47 for one. A 32-bit draw can
    // come out negative.
    return int32_t(uint32_t(s->current >> (48 - bits)));
}

uint64_t RNG_Lehmer_State(void* state) {
    auto* s = static_cast<LehmerState*>(state);
    return (s->multiplier ^ s->current) & s->mask;
}

void RNG_Lehmer_Free(void* state) { MEM_Free(state); }

uint64_t RANDOM_GenSeed() {
    std::lock_guard<std::mutex> lock(seedMutex);
    const int64_t now = TIME_Now();
    // With a last seed of 1000, a clock reading of 1000 or 990 gives 1001. The lock spans the
    // comparison and the store, so two threads can't get the same seed.
    uint64_t seed = (now > 0 && uint64_t(now) > RANDOM_lastSeed) ? uint64_t(now) : RANDOM_lastSeed + 1;
    RANDOM_lastSeed = seed;
    return seed;
}

// r must not be a started generator, as its state pointer and mutex are overwritten. On failure
// nothing stays allocated.
bool RANDOM_Init(Random* r, const RngType* type) {
    if (!r) return false;
    if (!type) type = &RNG_Lehmer;
    if (pthread_mutex_init(&r->mutex, nullptr) != 0) return false;
    void* state = nullptr;
    if (type->init) {
        state = type->init();
        if (!state) {
            pthread_mutex_destroy(&r->mutex);
            return false;
        }
    }
    r->nextGaussian = 0;
    r->haveNextGaussian = 0;
    r->type = *type;
    r->state = state;
    r->sync = 1;
    r->seed = 0;
    // Comes after type, state and sync are set, since RANDOM_SetSeed locks by sync and calls the
    // type's seed slot.
    RANDOM_SetSeed(r, RANDOM_GenSeed());
    return true;
}

void RANDOM_Destroy(Random* r) {
    if (!r) return;
    if (!r->type.next) return;  // never initialised, or destroyed already
    if (r->type.free && r->state) r->type.free(r->state);
    r->state = nullptr;
    // Clearing the slots is what marks the generator as destroyed: later draws return zero and a
    // second destroy returns early. No other thread may be using it at this point.
    r->type = RngType{};
    r->sync = 0;
    pthread_mutex_destroy(&r->mutex);
}

Random* RANDOM_CreateRNG(const RngType* type) {
    auto* r = static_cast<Random*>(MEM_Alloc(sizeof(Random)));
    if (!r) return nullptr;
    std::memset(r, 0, sizeof *r);
    if (!RANDOM_Init(r, type)) {
        MEM_Free(r);
        return nullptr;
    }
    return r;
}

void RANDOM_Delete(Random* r) {
    if (!r) return;
    RANDOM_Destroy(r);
    MEM_Free(r);
}

void RANDOM_InitModule() {
    std::lock_guard<std::mutex> lock(moduleMutex);
    if (moduleCount++ > 0) return;
    // The generator's state comes from MEM_Alloc, so MEM starts first here and stops last in
    // RANDOM_Shutdown.
    MEM_InitModule();
    if (!RANDOM_Init(&RANDOM_random, &RNG_Lehmer)) TOBRA_Abort("RANDOM");
    sharedReady.store(true);
}

void RANDOM_Shutdown() {
    std::lock_guard<std::mutex> lock(moduleMutex);
    // Extra stops are ignored and never push the count below zero.
    if (moduleCount <= 0 || --moduleCount > 0) return;
    sharedReady.store(false);
    RANDOM_Destroy(&RANDOM_random);
    MEM_Shutdown();
}

Random* RANDOM_GetRandom() { return sharedReady.load() ? &RANDOM_random : nullptr; }

uint64_t RANDOM_SetSeed(Random* r, uint64_t seed) {
    if (!r) return seed;
    Hold hold(r);
    r->seed = seed;
    if (r->type.seed) r->type.seed(r->state, seed);
    // Drops the cached Gaussian, which belongs to the old sequence and would otherwise be the
    // first one returned after reseeding.
    r->haveNextGaussian = 0;
    return seed;
}

uint64_t RANDOM_GetSeed(Random* r) { return r ? r->seed : 0; }

// The cached Gaussian is not part of the returned value.
uint64_t RANDOM_GetState(Random* r) {
    if (!r || !r->type.state) return 0;
    Hold hold(r);
    return r->type.state(r->state);
}

bool RANDOM_HasState(Random* r) { return r && r->type.state; }
bool RANDOM_IsSync(Random* r) { return r && r->sync; }

void RANDOM_SetSync(Random* r, bool on) {
    if (r) r->sync = on ? 1 : 0;
}

int32_t RANDOM_NextI32(Random* r) {
    if (!Usable(r)) return 0;
    Hold hold(r);
    return Next(r, 32);
}

int64_t RANDOM_NextI64(Random* r) {
    if (!Usable(r)) return 0;
    Hold hold(r);
    // The low half is added with its sign, so a negative one borrows from the high half: draws 1
    // and -1 give 4294967295. Unsigned arithmetic lets the sum wrap.
    const uint64_t high = uint64_t(int64_t(Next(r, 32))) << 32;
    const uint64_t low = uint64_t(int64_t(Next(r, 32)));
    return int64_t(high + low);
}

int32_t RANDOM_NextInt32(Random* r, int32_t bound) {
    if (!Usable(r)) return 0;
    Hold hold(r);
    return NextInt32(r, bound);
}

int64_t RANDOM_NextInt64(Random* r, int64_t bound) {
    if (!Usable(r) || bound <= 0) return 0;
    Hold hold(r);
    if (bound <= INT32_MAX) return NextInt32(r, int32_t(bound));
    for (;;) {
        const uint64_t bits = (uint64_t(NextU(r, 31)) << 32) + NextU(r, 32);
        const uint64_t value = bits % uint64_t(bound);
        // The same rejection as in NextInt32, over 63-bit draws. The unsigned sum stays below
        // 2^64, so it can't wrap and pass by mistake.
        if (bits - value + uint64_t(bound - 1) <= uint64_t(INT64_MAX)) return int64_t(value);
    }
}

bool RANDOM_NextBool(Random* r) {
    if (!Usable(r)) return false;
    Hold hold(r);
    return Next(r, 1) != 0;
}

float RANDOM_NextFloat(Random* r) {
    if (!Usable(r)) return 0;
    Hold hold(r);
    // 24 bits fit a float's precision exactly, so the result can't round up to 1.
    return float(NextU(r, 24)) * 0x1.0p-24f;
}

double RANDOM_NextDouble(Random* r) {
    if (!Usable(r)) return 0;
    Hold hold(r);
    return NextDouble(r);
}

double RANDOM_NextGauss(Random* r) {
    if (!Usable(r)) return 0;
    Hold hold(r);
    if (r->haveNextGaussian) {
        r->haveNextGaussian = 0;
        return r->nextGaussian;
    }
    // Polar method: picks a point inside the unit circle and scales both coordinates into
    // independent normal values. With a = b = 0.5, s is 0.5, m about 1.665 and both values about
    // 0.833. A zero s is redrawn because the logarithm and the division need it positive. The
    // second value is kept for the next call.
    double a, b, s;
    do {
        a = 2 * NextDouble(r) - 1;
        b = 2 * NextDouble(r) - 1;
        s = a * a + b * b;
    } while (s >= 1 || s == 0);
    const double m = std::sqrt(-2 * std::log(s) / s);
    r->nextGaussian = b * m;
    r->haveNextGaussian = 1;
    return a * m;
}
