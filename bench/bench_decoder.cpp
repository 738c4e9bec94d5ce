// Compressed-frame decoder on 1920 x 1080 frames made by the test encoder:
// key frames and delta frames to RGB24 (from CRGB24) and YUY2 (from CYUY2),
// each beside a plain memcpy of the decoded picture (the "memcpy" side; a
// ratio of 0.25 means the decoder takes four memcpy-times).
//   Delta: a desktop-like change (a 480 x 320 window redrawn, a text line and
//          the cursor moved) against the last key frame.
//   DeltaAll: every sample changed by a small amount (worst case: runs of
//          equal deltas only where the change is flat).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "grabber/zetdec.h"
#include "sim/zetenc.h"

namespace {

constexpr uint32_t W = 1920, H = 1080;

// A desktop-like picture: flat background, a few windows with gradients and
// text-like noise rows.
std::vector<uint8_t> Desktop(uint32_t bpp, uint32_t seed)
{
    std::vector<uint8_t> pic(size_t(W) * H * bpp);
    std::mt19937 rng(seed);
    for (uint32_t y = 0; y < H; ++y) {
        uint8_t* row = &pic[size_t(y) * W * bpp];
        for (uint32_t x = 0; x < W; ++x)
            for (uint32_t c = 0; c < bpp; ++c) {
                uint8_t v = uint8_t(60 + 20 * c);
                if (x >= 200 && x < 1400 && y >= 100 && y < 900) {
                    v = (y % 24 < 12 && x % 9 < 6) ? uint8_t(rng() & 0x3F) : uint8_t(230 - c);
                    if (y < 130) v = uint8_t(x / 8 + c * 30);
                }
                row[size_t(x) * bpp + c] = v;
            }
    }
    return pic;
}

struct Stream {
    std::vector<uint8_t> key, delta, deltaAll, out;
    zetdec_context* ctx = nullptr;
    uint32_t outFormat = 0;
};

Stream Make(uint32_t form)
{
    const uint32_t bpp = form == 0x600 ? 3 : 2;
    Stream s;
    zetenc_context* e = zetenc_create(form, W, H);
    const std::vector<uint8_t> base = Desktop(bpp, 1);
    zetenc_params key;
    key.key = true;
    zetenc_encode(e, base.data(), key, &s.key);

    std::vector<uint8_t> changed = base;
    std::mt19937 rng(2);
    // A window redrawn, a line of text typed, the cursor moved.
    for (uint32_t y = 400; y < 720; ++y)
        for (uint32_t x = 900; x < 1380; ++x)
            for (uint32_t c = 0; c < bpp; ++c) changed[(size_t(y) * W + x) * bpp + c] = uint8_t(x + y + c * 40);
    for (uint32_t y = 200; y < 216; ++y)
        for (uint32_t x = 220; x < 900; ++x)
            if (x % 9 < 6) changed[(size_t(y) * W + x) * bpp] = uint8_t(rng() & 0x3F);
    for (uint32_t y = 50; y < 70; ++y)
        for (uint32_t x = 1600; x < 1612; ++x) changed[(size_t(y) * W + x) * bpp] = 255;
    zetenc_encode(e, changed.data(), zetenc_params{}, &s.delta);

    std::vector<uint8_t> all = base;
    for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(all[i] + 1 + (i / 7919) % 3);
    zetenc_encode(e, all.data(), zetenc_params{}, &s.deltaAll);
    zetenc_delete(e);

    s.outFormat = form == 0x600 ? ZetFormat_RGB24 : ZetFormat_YUY2;
    s.out.resize(size_t(W) * H * bpp);
    return s;
}

Stream& Rgb()
{
    static Stream s = Make(0x600);
    return s;
}

Stream& Yuy2()
{
    static Stream s = Make(0x700);
    return s;
}

void Decode(benchmark::State& state, Stream& s, const std::vector<uint8_t>& frame)
{
    zetdec_context* ctx = zetdec_init_context();
    // The reference: the key frame.
    zetdec_decompress_frame(ctx, s.key.data(), s.key.size(), s.out.data(), s.out.size());
    for (auto _ : state) {
        if (zetdec_decompress_frame(ctx, frame.data(), frame.size(), s.out.data(), s.out.size()) <= 0) {
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    zetdec_deinit_context(ctx);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.out.size()));
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["in_KB"] = double(frame.size()) / 1024;
}

void Copy(benchmark::State& state, Stream& s)
{
    std::vector<uint8_t> src(s.out.size(), 0x5A);
    for (auto _ : state) {
        std::memcpy(s.out.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.out.size()));
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void Register(const std::string& kind, const std::string& out, Stream& (*stream)(),
              std::vector<uint8_t> Stream::*frame)
{
    const std::string pair = "Decode" + kind + "_" + out + "_1080p";
    benchmark::RegisterBenchmark((pair + "/ours").c_str(), [stream, frame](benchmark::State& st) {
        Stream& s = stream();
        Decode(st, s, s.*frame);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((pair + "/memcpy").c_str(), [stream](benchmark::State& st) {
        Copy(st, stream());
    })->Unit(benchmark::kMicrosecond);
}

const int registered = [] {
    for (auto [name, stream] : {std::pair{"RGB24", &Rgb}, std::pair{"YUY2", &Yuy2}}) {
        Register("Key", name, stream, &Stream::key);
        Register("Delta", name, stream, &Stream::delta);
        Register("DeltaAll", name, stream, &Stream::deltaAll);
    }
    return 0;
}();

} // namespace
