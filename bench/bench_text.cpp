// Byte buffer and number text: our Buffer beside std::deque for a stream of
// small records, shortest double text beside snprintf("%.17g"), and the
// strict double parser beside strtod.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <random>
#include <vector>

#include "tobra/s_buf.h"
#include "tobra/s_parse.h"
#include "tobra/s_str.h"
#include "tobra/s_strbuf.h"

namespace {

// 1 MiB through a buffer as 12-byte records, each read back as three 32-bit
// values while the next record is already queued (the buffer wraps).
void BufferRecords_ours(benchmark::State& state) {
    uint8_t record[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (auto _ : state) {
        // A fresh buffer each pass puts set-up and release inside the measured time, as the
        // deque's construction is on the other side.
        Buffer b;
        BUFFER_Init(&b);
        // These 8 bytes keep a backlog: each round goes from 8 to 20 bytes and back to 8, so the
        // buffer is never empty between records and reads cross record boundaries. The first round
        // takes bytes 1-4 and 5-8 from here and 1-4 from the new record.
        BUFFER_Put(&b, record, 8, false);
        uint32_t sum = 0;
        for (int i = 0; i < (1 << 20) / 12; ++i) {
            BUFFER_Put(&b, record, sizeof record, false);
            for (int k = 0; k < 3; ++k) {
                uint32_t v;
                BUFFER_GetU32(&b, &v);
                sum += v;
            }
        }
        benchmark::DoNotOptimize(sum);
        BUFFER_Destroy(&b);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (1 << 20));
}

void BufferRecords_deque(benchmark::State& state) {
    uint8_t record[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    for (auto _ : state) {
        std::deque<uint8_t> d(record, record + 8);
        uint32_t sum = 0;
        for (int i = 0; i < (1 << 20) / 12; ++i) {
            d.insert(d.end(), record, record + sizeof record);
            for (int k = 0; k < 3; ++k) {
                // Assembles the value least significant byte first; bytes 1, 2, 3, 4 give
                // 0x04030201. Each byte is widened to unsigned before its shift, since a promoted
                // int would reach the sign bit for a top byte of 128 or more.
                uint32_t v = uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[2]) << 16 | uint32_t(d[3]) << 24;
                d.erase(d.begin(), d.begin() + 4);
                sum += v;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * (1 << 20));
}

// A thousand doubles from a fixed seed, spread over -1e6 to 1e6, built on the first call and
// shared by the formatters and, through Texts(), by the parsers.
const std::vector<double>& Values() {
    static const std::vector<double> v = [] {
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> dist(-1e6, 1e6);
        std::vector<double> out(1000);
        for (auto& x : out) x = dist(rng);
        return out;
    }();
    return v;
}

void FormatDouble1000_ours(benchmark::State& state) {
    char local[64];
    StrBuf sb;
    STRBUF_InitBuf(&sb, local, sizeof local);
    for (auto _ : state)
        for (double x : Values()) benchmark::DoNotOptimize(STRING_FormatDouble(&sb, x));
    STRBUF_Destroy(&sb);
}

void FormatDouble1000_snprintf(benchmark::State& state) {
    // A finite double needs at most 24 characters in %.17g, as in -1.7976931348623157e+308, plus
    // the terminator.
    char text[64];
    for (auto _ : state)
        for (double x : Values()) benchmark::DoNotOptimize(std::snprintf(text, sizeof text, "%.17g", x));
}

// Seventeen significant digits identify a double exactly, so both parsers read text that stands
// for precisely the numbers in Values().
const std::vector<std::string>& Texts() {
    static const std::vector<std::string> t = [] {
        std::vector<std::string> out;
        char text[64];
        for (double x : Values()) {
            std::snprintf(text, sizeof text, "%.17g", x);
            out.emplace_back(text);
        }
        return out;
    }();
    return t;
}

void ParseDouble1000_ours(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& s : Texts()) {
            double v;
            benchmark::DoNotOptimize(PARSE_Double(s.c_str(), &v));
        }
}

void ParseDouble1000_strtod(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& s : Texts()) benchmark::DoNotOptimize(std::strtod(s.c_str(), nullptr));
}

}  // namespace

BENCHMARK(BufferRecords_ours)->Name("BufferRecords_1MiB/ours");
BENCHMARK(BufferRecords_deque)->Name("BufferRecords_1MiB/deque");
// One iteration covers all 1000 values, so a reported 50 us means 50 ns a value; the same holds
// for the parsers below.
BENCHMARK(FormatDouble1000_ours)->Name("FormatDouble_1000/ours");
BENCHMARK(FormatDouble1000_snprintf)->Name("FormatDouble_1000/snprintf");
BENCHMARK(ParseDouble1000_ours)->Name("ParseDouble_1000/ours");
BENCHMARK(ParseDouble1000_strtod)->Name("ParseDouble_1000/strtod");
