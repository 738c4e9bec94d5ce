// Random numbers: generators behind a generator-type table, with one
// built-in type (the 48-bit linear congruential generator of drand48 and
// java.util.Random), the draws derived from it, and one shared, locked
// generator that exists while the RANDOM module is started.
#pragma once

#include <pthread.h>

#include "tobra/s_def.h"

// Slots of a generator type, in order.
struct RngType {
    void* (*init)();                          // new state, NULL when out of memory
    void (*seed)(void* state, uint64_t seed);
    int32_t (*next)(void* state, int bits);   // that many random bits (1..32), as java's next()
    uint64_t (*state)(void* state);           // a value that reseeds to the current state
    void (*free)(void* state);
};

struct Random {
    double nextGaussian;      // cached second Gaussian value
    int32_t haveNextGaussian; // nextGaussian is valid
    uint64_t seed;            // the last seed given
    RngType type;             // the type's slots, copied in
    void* state;              // owned by the type
    int32_t sync;             // every operation holds `mutex`
    // A plain system mutex: the module stands on MEM and TIME alone, so
    // the library's first module start can already draw numbers.
    pthread_mutex_t mutex;
};

// State of RNG_Lehmer.
struct LehmerState {
    uint64_t multiplier;  // 0x5DEECE66D
    uint64_t addend;      // 11
    uint64_t mask;        // 2^48 - 1
    uint64_t current;
};

extern const RngType RNG_Lehmer;
// The shared generator (sync on); valid between RANDOM_InitModule and the
// last RANDOM_Shutdown.
extern Random RANDOM_random;
// The last seed handed out by RANDOM_GenSeed.
extern uint64_t RANDOM_lastSeed;

void* RNG_Lehmer_Init();
void RNG_Lehmer_Seed(void* state, uint64_t seed);
int32_t RNG_Lehmer_Next(void* state, int bits);
uint64_t RNG_Lehmer_State(void* state);
void RNG_Lehmer_Free(void* state);

// Counted start and stop; the first start starts MEM and the shared
// generator, the last stop takes them down.
void RANDOM_InitModule();
void RANDOM_Shutdown();

// The shared generator; NULL while the module is not started.
Random* RANDOM_GetRandom();
// type NULL = RNG_Lehmer. Seeded with a fresh RANDOM_GenSeed(), sync on.
Random* RANDOM_CreateRNG(const RngType* type);
bool RANDOM_Init(Random* r, const RngType* type);
// A destroyed generator (like a NULL one) draws only zeros.
void RANDOM_Destroy(Random* r);
void RANDOM_Delete(Random* r);

// Milliseconds since the epoch, or the last seed + 1 when that is not
// larger: seeds of one process strictly increase.
uint64_t RANDOM_GenSeed();
uint64_t RANDOM_SetSeed(Random* r, uint64_t seed);
uint64_t RANDOM_GetSeed(Random* r);
uint64_t RANDOM_GetState(Random* r);
bool RANDOM_HasState(Random* r);
bool RANDOM_IsSync(Random* r);
void RANDOM_SetSync(Random* r, bool on);

int32_t RANDOM_NextI32(Random* r);
int64_t RANDOM_NextI64(Random* r);
// 0 .. bound - 1; a bound of 0 or less gives 0.
int32_t RANDOM_NextInt32(Random* r, int32_t bound);
int64_t RANDOM_NextInt64(Random* r, int64_t bound);
bool RANDOM_NextBool(Random* r);
float RANDOM_NextFloat(Random* r);    // [0, 1)
double RANDOM_NextDouble(Random* r);  // [0, 1)
double RANDOM_NextGauss(Random* r);   // mean 0, deviation 1
