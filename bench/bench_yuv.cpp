// YUV conversions of 1920 x 1080 frames, ours against libyuv on the same
// frames. libyuv names byte orders by the little-endian word: its RAW is our
// RGB24, its RGB24 our BGR24. Where libyuv has no single call for a
// conversion, the peer "libyuv" chains the calls it takes (through ARGB) and
// the peer "argbonly" is the ARGB half alone, a stricter bar.
//
// Before timing, each of our converters is run once with its vector form and
// once with its scalar form; a benchmark whose outputs differ fails.
#include <benchmark/benchmark.h>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/shared/zetcom_cpu.h"
#include "common/shared/zetcom_yuv.h"
#include "common/shared/zetcom_yuv_private.h"

namespace {

constexpr int W = 1920, H = 1080;

struct Frames {
    std::vector<uint8_t> src, dst, ref, tmp;
    Frames() : src(size_t(W) * H * 4), dst(src.size()), ref(src.size()), tmp(src.size())
    {
        std::mt19937 rng(2);
        for (auto& b : src) b = uint8_t(rng());
    }
};

Frames& F()
{
    static Frames frames;
    return frames;
}

using Body = std::function<void(const uint8_t*, uint8_t*)>;

void Register(const std::string& name, Body body, int64_t bytes, bool checkExact)
{
    benchmark::RegisterBenchmark(name.c_str(), [body, bytes, checkExact](benchmark::State& state) {
        if (checkExact) {
            Frames& f = F();
            std::fill(f.dst.begin(), f.dst.end(), 0);
            std::fill(f.ref.begin(), f.ref.end(), 0);
            body(f.src.data(), f.dst.data());
            zetcom_cpu_set_limit(ZETCOM_CPU_SCALAR);
            body(f.src.data(), f.ref.data());
            zetcom_cpu_set_limit(ZETCOM_CPU_AVX512);
            if (f.dst != f.ref) {
                state.SkipWithError("vector and scalar forms differ");
                return;
            }
        }
        for (auto _ : state) {
            body(F().src.data(), F().dst.data());
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    })->Unit(benchmark::kMicrosecond);
}

// A pair: ours and one or more peers, each named by its side.
void Pair(const std::string& pair, int64_t inBytes, Body ours, std::vector<std::pair<std::string, Body>> peers)
{
    Register(pair + "_1080p/ours", ours, inBytes, true);
    for (auto& [side, body] : peers) Register(pair + "_1080p/" + side, body, inBytes, false);
}

int RegisterAll()
{
    using namespace libyuv;
    F();
    const int n = W * H;
    uint8_t* argb = F().tmp.data();

    Pair("YUY2toBGR24", 2 * n, [](const uint8_t* s, uint8_t* d) { zetcom_convertYUY2toBGR24(d, s, 2 * W * H); },
         {{"libyuv",
           [argb](const uint8_t* s, uint8_t* d) {
               YUY2ToARGB(s, 2 * W, argb, 4 * W, W, H);
               ARGBToRGB24(argb, 4 * W, d, 3 * W, W, H);
           }},
          {"argbonly", [](const uint8_t* s, uint8_t* d) { YUY2ToARGB(s, 2 * W, d, 4 * W, W, H); }}});
    Pair("UYVYtoBGR24", 2 * n, [](const uint8_t* s, uint8_t* d) { zetcom_convert2VUYtoBGR24(d, s, 2 * W * H); },
         {{"libyuv", [argb](const uint8_t* s, uint8_t* d) {
               UYVYToARGB(s, 2 * W, argb, 4 * W, W, H);
               ARGBToRGB24(argb, 4 * W, d, 3 * W, W, H);
           }}});

    Pair("RGB24toYUY2", 3 * n, [](const uint8_t* s, uint8_t* d) { zetcom_convertRGB24toYUY2(d, s, 3 * W * H); },
         {{"libyuv",
           [argb](const uint8_t* s, uint8_t* d) {
               RAWToARGB(s, 3 * W, argb, 4 * W, W, H);
               ARGBToYUY2(argb, 4 * W, d, 2 * W, W, H);
           }},
          {"argbonly", [](const uint8_t* s, uint8_t* d) { ARGBToYUY2(s, 4 * W, d, 2 * W, W, H); }}});
    Pair("BGR24toYUY2", 3 * n, [](const uint8_t* s, uint8_t* d) { zetcom_convertBGR24toYUY2(d, s, 3 * W * H); },
         {{"libyuv", [argb](const uint8_t* s, uint8_t* d) {
               RGB24ToARGB(s, 3 * W, argb, 4 * W, W, H);
               ARGBToYUY2(argb, 4 * W, d, 2 * W, W, H);
           }}});

    // libyuv averages the chroma of row pairs; the converter's default is
    // the first row's, the averaging form is timed as well.
    auto yuy2ToI420 = [](const uint8_t* s, uint8_t* d) {
        YUY2ToI420(s, 2 * W, d, W, d + W * H, W / 2, d + W * H * 5 / 4, W / 2, W, H);
    };
    Pair("YUY2toI420", 2 * n, [](const uint8_t* s, uint8_t* d) { zetcom_convertYUY2toI420(d, s, W, H, 0); },
         {{"libyuv", yuy2ToI420}});
    Pair("YUY2toI420avg", 2 * n, [](const uint8_t* s, uint8_t* d) { zetcom_convertYUY2toI420(d, s, W, H, 1); },
         {{"libyuv", yuy2ToI420}});
    Pair("YUY2toNV12", 2 * n, [](const uint8_t* s, uint8_t* d) { zetcom_convertYUY2toNV12(d, s, W, H, 0); },
         {{"libyuv", [](const uint8_t* s, uint8_t* d) { YUY2ToNV12(s, 2 * W, d, W, d + W * H, W, W, H); }}});

    Pair("NV12toBGR24", n * 3 / 2, [](const uint8_t* s, uint8_t* d) { zetcom_convertNV12toBGR24(d, s, W, H); },
         {{"libyuv", [](const uint8_t* s, uint8_t* d) { NV12ToRGB24(s, W, s + W * H, W, d, 3 * W, W, H); }}});
    Pair("I420toRGB24", n * 3 / 2, [](const uint8_t* s, uint8_t* d) { zetcom_convertI420toRGB24(d, s, W, H); },
         {{"libyuv", [](const uint8_t* s, uint8_t* d) {
               I420ToRAW(s, W, s + W * H, W / 2, s + W * H * 5 / 4, W / 2, d, 3 * W, W, H);
           }}});
    Pair("I420toBGR24", n * 3 / 2, [](const uint8_t* s, uint8_t* d) { zetcom_convertI420toBGR24(d, s, W, H); },
         {{"libyuv", [](const uint8_t* s, uint8_t* d) {
               I420ToRGB24(s, W, s + W * H, W / 2, s + W * H * 5 / 4, W / 2, d, 3 * W, W, H);
           }}});
    Pair("RGB24toI420", 3 * n, [](const uint8_t* s, uint8_t* d) { zetcom_convertRGB24toI420(d, s, W, H); },
         {{"libyuv", [](const uint8_t* s, uint8_t* d) {
               RAWToI420(s, 3 * W, d, W, d + W * H, W / 2, d + W * H * 5 / 4, W / 2, W, H);
           }}});
    Pair("YUY2to2VUY", 2 * n, [](const uint8_t* s, uint8_t* d) { zetcom_convertYUY2to2VUY(d, s, 2 * W * H); },
         {{"libyuv", [argb](const uint8_t* s, uint8_t* d) {
               // No direct swap in libyuv: YUY2 to I422 to UYVY.
               YUY2ToI422(s, 2 * W, argb, W, argb + W * H, W / 2, argb + W * H * 3 / 2, W / 2, W, H);
               I422ToUYVY(argb, W, argb + W * H, W / 2, argb + W * H * 3 / 2, W / 2, d, 2 * W, W, H);
           }}});
    return 0;
}

const int registered = RegisterAll();

} // namespace
