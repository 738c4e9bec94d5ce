// Network frames end to end: 1920 x 1080 pattern frames streamed by the
// simulated grabber over loopback as fast as the socket takes them, decoded
// on the connection's receive thread and taken by a caller in RGB24 or YUY2,
// beside the decoder alone on the same kind of delta frames.
//   NetStream<fmt>/ours     receive-thread CPU time per frame: socket reads,
//                           buffers, decoding and queueing (the iteration time)
//   NetStream<fmt>/decoder  the decoder alone on delta frames of the pattern (thread CPU time)
//   NetStream<fmt>/decoder2 the same into two output buffers in turn, as a
//                           stream decodes while the caller holds the last
//                           picture: the cache misses the transport cannot avoid
// Counters of the ours side: fps (frames delivered per wall-clock second) and
// finish_us (the caller's CPU time per frame it took: queue, finishing, release).
//   NetGrabTurnRGB24/ours   one per-frame grab request of a 1920 x 1080 RGB24
//                           picture turned a quarter, request to release (wall
//                           time; the simulated grabber draws and sends the
//                           picture in the same process)
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "grabber/imbrex.h"
#include "grabber/imbrex_net.h"
#include "grabber/zetdec.h"
#include "sim/qon_sim.h"
#include "sim/zetenc.h"

namespace {

constexpr uint32_t W = 1920, H = 1080;

double ThreadCpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

uint32_t TransferOf(uint32_t format) { return format == ZetFormat_RGB24 ? ZetFormat_CRGB24 : ZetFormat_CYUY2; }

// The decoder alone: delta frames of the pattern, decoded in turn.
void Decoder(benchmark::State& state, uint32_t format, int outputs) {
    const uint32_t transfer = TransferOf(format);
    zetenc_context* e = zetenc_create(transfer, W, H);
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint8_t> picture;
    for (uint32_t n = 0; n < 16; n++) {
        QonSim_Pattern(n, W, H, format, &picture);
        zetenc_params params;
        params.key = n == 0;
        frames.emplace_back();
        zetenc_encode(e, picture.data(), params, &frames.back());
    }
    zetenc_delete(e);
    zetdec_context* d = zetdec_init_context();
    std::vector<std::vector<uint8_t>> out(size_t(outputs), std::vector<uint8_t>(picture.size()));
    zetdec_set_palette(d, frames[0].data(), frames[0].size(), format);
    zetdec_decompress_frame(d, frames[0].data(), frames[0].size(), out[0].data(), picture.size());
    size_t i = 1;
    size_t o = 0;
    for (auto _ : state) {
        const std::vector<uint8_t>& f = frames[i];
        std::vector<uint8_t>& to = out[o];
        o = (o + 1) % out.size();
        const double start = ThreadCpu();
        benchmark::DoNotOptimize(zetdec_decompress_frame(d, f.data(), f.size(), to.data(), to.size()));
        state.SetIterationTime(ThreadCpu() - start);
        i = i + 1 < frames.size() ? i + 1 : 1;
    }
    zetdec_deinit_context(d);
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// Frames streamed before the timing starts: the simulated grabber codes each
// of its 256 distinct delta frames once and sends them again after, and the
// coding, on a thread of this process, would otherwise share the caches with
// the receive thread that is timed.
constexpr uint64_t kWarmFrames = 300;

struct Probe {
    std::mutex lock;
    std::condition_variable cv;
    uint64_t frames = 0;
    double cpu = 0;  // receive-thread CPU time at the last frame
};

int OnFrame(void* context, ioctl_grabframe2*) {
    auto* p = static_cast<Probe*>(context);
    const double cpu = ThreadCpu();
    std::lock_guard<std::mutex> g(p->lock);
    p->frames++;
    p->cpu = cpu;
    p->cv.notify_all();
    return 0;  // queued for the caller
}

void EndToEnd(benchmark::State& state, uint32_t format) {
    ImbrexNet_Init();
    QonSimConfig config;
    config.helloFlags = 0x01;
    config.patternFrames = true;
    config.frameWidth = W;
    config.frameHeight = H;
    config.streamIntervalMs = 0;
    config.keyInterval = 0;
    QonSim* sim = QonSim_Start(config);
    Imbrexor* g = sim ? ImbrexNet_OpenAddress(0x7F000001u, QonSim_Port(sim)) : nullptr;
    if (!g) {
        state.SkipWithError("no simulated grabber");
        QonSim_Stop(sim);
        ImbrexNet_Deinit();
        return;
    }
    Probe probe;
    ImbrexVideoCB cb{nullptr, OnFrame, nullptr};
    Imbrex_RegisterVideoCB2(g, &cb, &probe);
    Imbrex_Start(g);
    // The first call grabs one picture by request; the stream starts at the second.
    if (ioctl_grabframe2* f = Imbrex_Frame(g, format, nullptr)) Imbrex_Release(g, f);

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> taken{0};
    std::atomic<double> finishCpu{0};
    std::thread caller([&] {
        const double start = ThreadCpu();
        while (!stop.load()) {
            ioctl_grabframe2* f = Imbrex_Frame(g, format, nullptr);
            if (!f) continue;
            if (f->result == 0 && (f->format & 0xFFFF) == format) taken++;
            Imbrex_Release(g, f);
        }
        finishCpu = ThreadCpu() - start;
    });

    uint64_t seen = 0;
    double cpu = 0;
    {
        std::unique_lock<std::mutex> lock(probe.lock);
        probe.cv.wait(lock, [&] { return probe.frames >= kWarmFrames; });
        seen = probe.frames;
        cpu = probe.cpu;
    }
    const auto wallStart = std::chrono::steady_clock::now();
    const uint64_t first = seen;
    const uint64_t takenAtStart = taken.load();
    for (auto _ : state) {
        std::unique_lock<std::mutex> lock(probe.lock);
        probe.cv.wait(lock, [&] { return probe.frames > seen; });
        const double perFrame = (probe.cpu - cpu) / double(probe.frames - seen);
        seen = probe.frames;
        cpu = probe.cpu;
        state.SetIterationTime(perFrame);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const uint64_t frames = seen - first;
    const uint64_t callerFrames = taken.load() - takenAtStart;
    stop = true;
    Imbrex_Stop(g);
    caller.join();
    state.counters["fps"] = wall > 0 ? double(frames) / wall : 0;
    state.counters["taken_fps"] = wall > 0 ? double(callerFrames) / wall : 0;
    state.counters["finish_us"] = taken.load() ? finishCpu.load() * 1e6 / double(taken.load()) : 0;
    state.SetItemsProcessed(int64_t(state.iterations()));
    Imbrex_Close(g);
    QonSim_Stop(sim);
    ImbrexNet_Deinit();
}

// Per-frame grabs with a quarter turn: the answer is read into a frame
// buffer, turned into another and handed out.
void GrabTurn(benchmark::State& state) {
    ImbrexNet_Init();
    QonSimConfig config;
    config.helloFlags = 0x01;
    config.patternFrames = true;
    config.frameWidth = W;
    config.frameHeight = H;
    QonSim* sim = QonSim_Start(config);
    Imbrexor* g = sim ? ImbrexNet_OpenAddress(0x7F000001u, QonSim_Port(sim)) : nullptr;
    if (!g) {
        state.SkipWithError("no simulated grabber");
        QonSim_Stop(sim);
        ImbrexNet_Deinit();
        return;
    }
    const uint32_t format = ZetFormat_RGB24 | 2u << 20 | ZetFormat_SingleFrame;
    for (auto _ : state) {
        ioctl_grabframe2* f = Imbrex_Frame(g, format, nullptr);
        if (!f || f->result != 0 || f->crop.width != int32_t(H)) {
            state.SkipWithError("grab failed");
            if (f) Imbrex_Release(g, f);
            break;
        }
        Imbrex_Release(g, f);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    Imbrex_Close(g);
    QonSim_Stop(sim);
    ImbrexNet_Deinit();
}

void RegisterAll() {
    for (uint32_t format : {uint32_t(ZetFormat_RGB24), uint32_t(ZetFormat_YUY2)}) {
        const std::string name = format == ZetFormat_RGB24 ? "NetStreamRGB24" : "NetStreamYUY2";
        benchmark::RegisterBenchmark((name + "/ours").c_str(), EndToEnd, format)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "/decoder").c_str(), Decoder, format, 1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((name + "/decoder2").c_str(), Decoder, format, 2)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
}

const int registered = (RegisterAll(), 0);
const int registeredGrab =
    (benchmark::RegisterBenchmark("NetGrabTurnRGB24/ours", GrabTurn)->UseRealTime()->Unit(benchmark::kMillisecond),
     0);

}  // namespace
