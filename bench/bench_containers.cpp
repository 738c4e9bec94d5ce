// Hash table and critical section: our HashTable with string keys beside
// std::unordered_map with the same hash and equality, and re-entering a held
// CritSect beside std::recursive_mutex.
#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "tobra/s_hash.h"
#include "tobra/s_mutex.h"
#include "tobra/s_str.h"

namespace {

// Keys differ because each index gives its own multiple of 7919: index 2 yields
// "device.15838.setting". The product is an int, so n must stay at or below 271182; the largest
// size registered here is 10000.
std::vector<std::string> MakeKeys(int n) {
    std::vector<std::string> keys;
    keys.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) keys.push_back("device." + std::to_string(i * 7919) + ".setting");
    return keys;
}

// Fill with n string keys, look every one up, then remove them all: the
// pattern of a property cache that is rebuilt.
void HashFillLookupDrain_ours(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<std::string> keys = MakeKeys(n);
    HASH_InitModule();
    HashTable t;
    HASH_Init(&t, 0, hashCompareStringKey, stringHashProc, nullptr);
    for (auto _ : state) {
        // The stored value is the key's own pointer, never null, so the non-null test below counts
        // each hit. The vector stays unchanged while the table is in use, which keeps these
        // pointers valid.
        for (const std::string& k : keys) HASH_Put(&t, k.c_str(), const_cast<char*>(k.c_str()));
        size_t found = 0;
        for (const std::string& k : keys) found += HASH_Get(&t, k.c_str()) != nullptr;
        // Emptying the table makes the next iteration insert again instead of overwriting.
        for (const std::string& k : keys) HASH_Remove(&t, k.c_str());
        benchmark::DoNotOptimize(found);
    }
    HASH_Destroy(&t);
    HASH_Shutdown();
    // One item is a key put, looked up and removed: 10 iterations at n = 100 report 1000 items for
    // 3000 table calls.
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

struct StringHash {
    // Going through 32 bits keeps a negative hash from sign-extending into size_t: -1 becomes
    // 0xFFFFFFFF.
    size_t operator()(const char* s) const { return static_cast<uint32_t>(STRING_HashCode(s)); }
};
struct StringEq {
    // Lookups pass the stored pointer itself, so a match ends at the address test and strcmp runs
    // only for differing keys.
    bool operator()(const char* a, const char* b) const { return a == b || std::strcmp(a, b) == 0; }
};

void HashFillLookupDrain_std(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::vector<std::string> keys = MakeKeys(n);
    std::unordered_map<const char*, const char*, StringHash, StringEq> map;
    for (auto _ : state) {
        for (const std::string& k : keys) map[k.c_str()] = k.c_str();
        size_t found = 0;
        for (const std::string& k : keys) found += map.count(k.c_str());
        // Erasing keeps the bucket array, so later iterations refill without rehashing.
        for (const std::string& k : keys) map.erase(k.c_str());
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
}

// Re-entering a section the thread already holds, three deep.
void CritSectReenter_ours(benchmark::State& state) {
    CritSect cs;
    CS_Init(&cs);
    // Held across the loop, so the depth goes from 1 to 4 and back, and no timed call is a first
    // acquisition or final release.
    CS_Lock(&cs);
    for (auto _ : state) {
        CS_Lock(&cs);
        CS_Lock(&cs);
        CS_Lock(&cs);
        CS_Unlock(&cs);
        CS_Unlock(&cs);
        CS_Unlock(&cs);
    }
    CS_Unlock(&cs);
    CS_Destroy(&cs);
}

void CritSectReenter_std(benchmark::State& state) {
    std::recursive_mutex m;
    m.lock();
    for (auto _ : state) {
        m.lock();
        m.lock();
        m.lock();
        m.unlock();
        m.unlock();
        m.unlock();
    }
    // Balances the outer lock; destroying a recursive_mutex that is still owned is undefined.
    m.unlock();
}

}  // namespace

BENCHMARK(HashFillLookupDrain_ours)->Name("HashFillLookupDrain/ours")->Arg(100)->Arg(10000);
BENCHMARK(HashFillLookupDrain_std)->Name("HashFillLookupDrain/std")->Arg(100)->Arg(10000);
BENCHMARK(CritSectReenter_ours)->Name("CritSectReenter/ours");
BENCHMARK(CritSectReenter_std)->Name("CritSectReenter/std");
