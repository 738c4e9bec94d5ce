// Frame scaling of 1080p and 720p frames both ways, in RGB24 and YUY2, with
// the bilinear and bicubic filters: our scaler against libswscale with the
// same filter. Each side builds its context once per stream; the timed loop
// scales whole frames and allocates nothing.
#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/shared/zetcom_scale.h"
#include "testsupport/av_picture.h"

namespace {

// Runs our scaler and libswscale over the same generated picture for each mix of pixel format,
// size change and filter. Register() builds the mixes as Case values during static initialisation
// and registers two benchmarks for each, Ours and Peer. Both produce the source with Frame() and
// create their context ahead of the timed loop, then report throughput in source bytes.
struct Case {
    const char* name;
    uint32_t id;
    AVPixelFormat peerFormat;
    int bytesPerPixel;
    int sw, sh, dw, dh;
    uint32_t mode; // 4 bilinear, 5 bicubic
    int peerFlags;
};

std::vector<uint8_t> Frame(size_t bytes)
{
    std::mt19937 rng(4);
    std::vector<uint8_t> v(bytes);
    // A ramp with noise in the low four bits, the same on every call because the generator's seed
    // is fixed. At i = 5760, 40320 + 3 leaves 131 in the low byte, and the noise moves it within
    // 128 to 143.
    for (size_t i = 0; i < bytes; i++) v[i] = uint8_t((i * 7 + (i / 5760) * 3) & 0xFF) ^ uint8_t(rng() & 15);
    return v;
}

void Ours(benchmark::State& state, Case k)
{
    std::vector<uint8_t> src = Frame(size_t(k.sw) * k.sh * k.bytesPerPixel);
    std::vector<uint8_t> dst(size_t(k.dw) * k.dh * k.bytesPerPixel);
    zetcom_scaler* scaler = zetcom_scaler_create();
    // The filter mode shares the source image's format word with the pixel format id.
    const uint32_t format = k.id | (k.mode << ZetFormat_ScaleShift);
    for (auto _ : state) {
        zetcom_image si{src.data(), uint32_t(src.size()), k.sw, k.sh, format};
        zetcom_image di{dst.data(), uint32_t(dst.size()), k.dw, k.dh, 0};
        if (!zetcom_scale(scaler, &si, &di)) {
            state.SkipWithError("scale failed");
            break;
        }
        benchmark::DoNotOptimize(dst.data());
    }
    zetcom_scaler_destroy(scaler);
    // Source bytes count, not output: RGB24 from 1080p adds 6220800 per pass and from 720p
    // 2764800, so rates compare within a pair, not across size changes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}

// libswscale between pictures with the padding FFmpeg's own frames have.
void Peer(benchmark::State& state, Case k)
{
    const std::vector<uint8_t> frame = Frame(size_t(k.sw) * k.sh * k.bytesPerPixel);
    testsupport::AvPicture src(k.peerFormat, k.sw, k.sh), dst(k.peerFormat, k.dw, k.dh);
    SwsContext* c =
        sws_getContext(k.sw, k.sh, k.peerFormat, k.dw, k.dh, k.peerFormat, k.peerFlags, nullptr, nullptr, nullptr);
    if (!c || !src.ok() || !dst.ok()) {
        // sws_freeContext accepts null, so this one path covers both a missing context and a
        // failed picture.
        sws_freeContext(c);
        state.SkipWithError("no libswscale context");
        return;
    }
    src.Put(frame.data());
    for (auto _ : state) {
        // The whole picture goes in as one slice from row 0, so a complete pass returns the full
        // output height.
        if (sws_scale(c, src.data(), src.linesize(), 0, k.sh, dst.data(), dst.linesize()) != k.dh) {
            state.SkipWithError("scale failed");
            break;
        }
        benchmark::DoNotOptimize(dst.data()[0]);
    }
    sws_freeContext(c);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
}

int Register()
{
    struct Format {
        const char* name;
        uint32_t id;
        AVPixelFormat peer;
        int bpp;
    };
    struct Filter {
        const char* name;
        uint32_t mode;
        int peer;
    };
    struct Size {
        const char* name;
        int sw, sh, dw, dh;
    };
    for (Format f : {Format{"RGB24", ZetFormat_RGB24, AV_PIX_FMT_RGB24, 3},
                     Format{"YUY2", ZetFormat_YUY2, AV_PIX_FMT_YUYV422, 2}})
        for (Size s : {Size{"1080to720", 1920, 1080, 1280, 720}, Size{"720to1080", 1280, 720, 1920, 1080}})
            for (Filter fl : {Filter{"bilinear", 4, SWS_BILINEAR}, Filter{"bicubic", 5, SWS_BICUBIC}}) {
                const Case k{f.name, f.id, f.peer, f.bpp, s.sw, s.sh, s.dw, s.dh, fl.mode, fl.peer};
                const std::string pair = std::string("Scale") + f.name + "_" + s.name + "_" + fl.name;
                // The library copies the name and the Case, so the temporary string and the loop's
                // k may end here.
                benchmark::RegisterBenchmark((pair + "/ours").c_str(), Ours, k)->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark((pair + "/libswscale").c_str(), Peer, k)->Unit(benchmark::kMillisecond);
            }
    return 0;
}

const int registered = Register();

}  // namespace
