// MD5 throughput over 64 MiB: our digest beside OpenSSL's in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "tobra/s_md5.h"

namespace {

// Hashes one shared 64 MiB block with both MD5 implementations so that their throughput figures
// compare directly. Data() fills the block on its first call and returns the same vector
// afterwards; both benchmarks call it ahead of their timed loop, which keeps the fill out of the
// measurement.
const std::vector<uint8_t>& Data() {
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> v(64u << 20);
        uint32_t x = 1;
        for (auto& b : v) {
            // A linear congruential step modulo 2^32; the top byte is kept because the low bits
            // repeat with short periods. From x = 1 the first state is 1015568748, giving byte 60.
            x = x * 1664525u + 1013904223u;
            b = uint8_t(x >> 24);
        }
        return v;
    }();
    return data;
}

void MD5_64MiB_ours(benchmark::State& state) {
    const auto& data = Data();
    uint8_t digest[16];
    for (auto _ : state) {
        MD5_Digest(data.data(), data.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void MD5_64MiB_openssl(benchmark::State& state) {
    const auto& data = Data();
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

}  // namespace

BENCHMARK(MD5_64MiB_ours)->Name("MD5_64MiB/ours")->Unit(benchmark::kMillisecond);
BENCHMARK(MD5_64MiB_openssl)->Name("MD5_64MiB/openssl")->Unit(benchmark::kMillisecond);
