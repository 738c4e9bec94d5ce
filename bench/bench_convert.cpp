// Packed RGB conversions and rotations of 1920 x 1080 frames, ours against
// libyuv's equivalent on the same frames. libyuv names byte orders by the
// little-endian word: its RAW is our RGB24, its RGB24 our BGR24, its BGRA
// our ARGB32. Where libyuv has no exact counterpart the nearest one is named
// in the pair (see each registration).
#include <benchmark/benchmark.h>

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate.h>
#include <libyuv/rotate_argb.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/shared/zetcom_format.h"
#include "common/shared/zetcom_rgb.h"
#include "common/shared/zetcom_rotate.h"

namespace {

constexpr int W = 1920, H = 1080;

// One source frame of random bytes and one destination, sized for the
// largest format (4 bytes a pixel), shared by all benchmarks.
struct Frames {
    std::vector<uint8_t> src, dst, tmp1, tmp2;
    Frames() : src(size_t(W) * H * 4), dst(src.size()), tmp1(src.size()), tmp2(src.size()) {
        std::mt19937 rng(1);
        for (auto& b : src) b = uint8_t(rng());
    }
};

Frames& F() {
    static Frames frames;
    return frames;
}

void Register(const std::string& name, std::function<void()> body, int64_t bytes) {
    benchmark::RegisterBenchmark(name.c_str(), [body, bytes](benchmark::State& state) {
        for (auto _ : state) {
            body();
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    })->Unit(benchmark::kMicrosecond);
}

typedef void (*PackedFn)(uint8_t*, const uint8_t*, int32_t);

// A packed converter from inBytes a pixel against a libyuv call.
void Converter(const std::string& pair, PackedFn ours, int inBytes, const std::string& peer,
               std::function<void(const uint8_t*, uint8_t*)> theirs) {
    const int64_t bytes = int64_t(W) * H * inBytes;
    Register(pair + "_1080p/ours", [ours, bytes] { ours(F().dst.data(), F().src.data(), int32_t(bytes)); }, bytes);
    Register(pair + "_1080p/" + peer, [theirs] { theirs(F().src.data(), F().dst.data()); }, bytes);
}

zetcom_image Image(std::vector<uint8_t>& v, uint32_t format) {
    return zetcom_image{v.data(), uint32_t(v.size()), W, H, format};
}

void Quarter(const std::string& pair, uint32_t format, uint32_t cw, std::function<void(const uint8_t*, uint8_t*)> theirs) {
    const int64_t bytes = zetcom_format_bytes(format, W, H);
    Register(pair + "_1080p/ours",
             [format, cw] {
                 zetcom_image s = Image(F().src, format), d = Image(F().dst, 0);
                 zetcom_rotate90(&d, &s, cw);
             },
             bytes);
    Register(pair + "_1080p/libyuv", [theirs] { theirs(F().src.data(), F().dst.data()); }, bytes);
}

void Half(const std::string& pair, uint32_t format, std::function<void(const uint8_t*, uint8_t*)> theirs) {
    const int64_t bytes = zetcom_format_bytes(format, W, H);
    Register(pair + "_1080p/ours",
             [format] {
                 zetcom_image img = Image(F().dst, format);
                 zetcom_rotate180(&img);
             },
             bytes);
    Register(pair + "_1080p/libyuv", [theirs] { theirs(F().src.data(), F().dst.data()); }, bytes);
}

// libyuv has no packed 4:2:2 rotation: its equivalent unpacks to I422,
// rotates the planes and packs again.
void RotateYuy2(const uint8_t* src, uint8_t* dst, libyuv::RotationMode mode) {
    uint8_t* y = F().tmp1.data();
    uint8_t* u = y + W * H;
    uint8_t* v = u + W * H / 2;
    uint8_t* ry = F().tmp2.data();
    uint8_t* ru = ry + W * H;
    uint8_t* rv = ru + W * H / 2;
    libyuv::YUY2ToI422(src, W * 2, y, W, u, W / 2, v, W / 2, W, H);
    const bool quarter = mode != libyuv::kRotate180;
    const int ow = quarter ? H : W, oh = quarter ? W : H;
    libyuv::I422Rotate(y, W, u, W / 2, v, W / 2, ry, ow, ru, ow / 2, rv, ow / 2, W, H, mode);
    libyuv::I422ToYUY2(ry, ow, ru, ow / 2, rv, ow / 2, dst, ow * 2, ow, oh);
}

int RegisterAll() {
    using namespace libyuv;
    F(); // make the frames before any timing
    // Converters. libyuv has no 24-bit to 565 or to 8/4-bit paths: the 565
    // pairs use ARGBToRGB565 (4-byte source), RGB8 and RGB4 use RAWToJ400
    // (24-bit to one byte a pixel).
    Converter("RGB24toBGR24", zetcom_convertRGB24toBGR24, 3, "libyuv",
              [](const uint8_t* s, uint8_t* d) { RAWToRGB24(s, W * 3, d, W * 3, W, H); });
    for (auto [name, fn] : {std::pair<const char*, PackedFn>{"RGB24toRGB16", zetcom_convertRGB24toRGB16},
                            std::pair<const char*, PackedFn>{"BGR24toRGB16", zetcom_convertBGR24toRGB16},
                            std::pair<const char*, PackedFn>{"RGB24toBGR16", zetcom_convertRGB24toBGR16},
                            std::pair<const char*, PackedFn>{"BGR24toBGR16", zetcom_convertBGR24toBGR16},
                            std::pair<const char*, PackedFn>{"RGB24toRGB16LE", zetcom_convertRGB24toRGB16LE},
                            std::pair<const char*, PackedFn>{"RGB24toBGR16LE", zetcom_convertRGB24toBGR16LE}})
        Converter(name, fn, 3, "libyuv",
                  [](const uint8_t* s, uint8_t* d) { ARGBToRGB565(s, W * 4, d, W * 2, W, H); });
    for (auto [name, fn] : {std::pair<const char*, PackedFn>{"RGB24toRGB8", zetcom_convertRGB24toRGB8},
                            std::pair<const char*, PackedFn>{"BGR24toRGB8", zetcom_convertBGR24toRGB8},
                            std::pair<const char*, PackedFn>{"RGB24toRGB4", zetcom_convertRGB24toRGB4},
                            std::pair<const char*, PackedFn>{"BGR24toRGB4", zetcom_convertBGR24toRGB4}})
        Converter(name, fn, 3, "libyuv", [](const uint8_t* s, uint8_t* d) { RAWToJ400(s, W * 3, d, W, W, H); });
    Converter("RGB24toARGB32", zetcom_convertRGB24toARGB32, 3, "libyuv",
              [](const uint8_t* s, uint8_t* d) { RAWToARGB(s, W * 3, d, W * 4, W, H); });
    Converter("BGR24toARGB32", zetcom_convertBGR24toARGB32, 3, "libyuv",
              [](const uint8_t* s, uint8_t* d) { RGB24ToARGB(s, W * 3, d, W * 4, W, H); });
    Converter("ARGB32toRGB24", zetcom_convertARGB32toRGB24, 4, "libyuv",
              [](const uint8_t* s, uint8_t* d) { ARGBToRAW(s, W * 4, d, W * 3, W, H); });
    Converter("ARGB32toBGR24", zetcom_convertARGB32toBGR24, 4, "libyuv",
              [](const uint8_t* s, uint8_t* d) { ARGBToRGB24(s, W * 4, d, W * 3, W, H); });

    // Quarter turns (libyuv: kRotate90 clockwise, kRotate270 counter-clockwise).
    for (auto [dir, cw, mode] : {std::tuple{"CW", 1u, kRotate90}, std::tuple{"CCW", 0u, kRotate270}}) {
        const std::string d = dir;
        const RotationMode m = mode;
        Quarter("Rotate90" + d + "_Y8", ZetFormat_Y8, cw,
                [m](const uint8_t* s, uint8_t* o) { RotatePlane(s, W, o, H, W, H, m); });
        Quarter("Rotate90" + d + "_RGB16", ZetFormat_RGB16, cw, [m](const uint8_t* s, uint8_t* o) {
            RotatePlane_16(reinterpret_cast<const uint16_t*>(s), W, reinterpret_cast<uint16_t*>(o), H, W, H, m);
        });
        // No 24-bit rotation in libyuv: its nearest is the ARGB one.
        Quarter("Rotate90" + d + "_RGB24", ZetFormat_RGB24, cw,
                [m](const uint8_t* s, uint8_t* o) { ARGBRotate(s, W * 4, o, H * 4, W, H, m); });
        Quarter("Rotate90" + d + "_ARGB32", ZetFormat_ARGB32, cw,
                [m](const uint8_t* s, uint8_t* o) { ARGBRotate(s, W * 4, o, H * 4, W, H, m); });
        Quarter("Rotate90" + d + "_I420", ZetFormat_I420, cw, [m](const uint8_t* s, uint8_t* o) {
            I420Rotate(s, W, s + W * H, W / 2, s + W * H * 5 / 4, W / 2, o, H, o + W * H, H / 2, o + W * H * 5 / 4,
                       H / 2, W, H, m);
        });
        Quarter("Rotate90" + d + "_YUY2", ZetFormat_YUY2, cw,
                [m](const uint8_t* s, uint8_t* o) { RotateYuy2(s, o, m); });
    }
    // Half turns: ours in place, libyuv into a second buffer.
    Half("Rotate180_Y8", ZetFormat_Y8, [](const uint8_t* s, uint8_t* o) { RotatePlane180(s, W, o, W, W, H); });
    Half("Rotate180_RGB16", ZetFormat_RGB16, [](const uint8_t* s, uint8_t* o) {
        RotatePlane_16(reinterpret_cast<const uint16_t*>(s), W, reinterpret_cast<uint16_t*>(o), W, W, H, kRotate180);
    });
    Half("Rotate180_RGB24", ZetFormat_RGB24,
         [](const uint8_t* s, uint8_t* o) { ARGBRotate(s, W * 4, o, W * 4, W, H, kRotate180); });
    Half("Rotate180_ARGB32", ZetFormat_ARGB32,
         [](const uint8_t* s, uint8_t* o) { ARGBRotate(s, W * 4, o, W * 4, W, H, kRotate180); });
    Half("Rotate180_I420", ZetFormat_I420, [](const uint8_t* s, uint8_t* o) {
        I420Rotate(s, W, s + W * H, W / 2, s + W * H * 5 / 4, W / 2, o, W, o + W * H, W / 2, o + W * H * 5 / 4, W / 2,
                   W, H, kRotate180);
    });
    Half("Rotate180_YUY2", ZetFormat_YUY2, [](const uint8_t* s, uint8_t* o) { RotateYuy2(s, o, kRotate180); });
    return 0;
}

const int registered = RegisterAll();

}  // namespace
