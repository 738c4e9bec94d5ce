// Local grabbers through the client library: 1920x1080 RGB24 and YUY2 frames
// grabbed (Imbrex_Frame + Imbrex_Release) and streamed (frame callbacks) from
// the USB grabber stand-in, beside the raw grab-frame-2 command on the node
// into one buffer. The stand-in renders and converts every frame on both
// sides, so the ratio shows what the library adds. The counter "buffers"
// is the number of distinct frame buffers the library handed out: the pool
// keeps it at a handful however many frames pass.
#include "common/shared/zetcom_format.h"
#include "grabber/imbrex_usb.h"
#include "sim/usb_standin.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kIndex = 17;

// One stand-in grabber in this process, on its own node directory; the
// variable is set only while a node opens, so other benchmarks keep theirs.
class Standin {
public:
    static Standin& Get()
    {
        static Standin s;
        return s;
    }
    template <class Fn> auto Open(Fn fn)
    {
        const char* old = getenv("HALCYX_DEV_DIR");
        const std::string saved = old ? old : "";
        setenv("HALCYX_DEV_DIR", dir_.c_str(), 1);
        auto r = fn();
        if (old)
            setenv("HALCYX_DEV_DIR", saved.c_str(), 1);
        else
            unsetenv("HALCYX_DEV_DIR");
        return r;
    }
    bool ok() const { return sim_ != nullptr; }

private:
    Standin()
    {
        char tmpl[] = "/tmp/hxlocalXXXXXX";
        if (!mkdtemp(tmpl)) return;
        root_ = tmpl;
        dir_ = root_ + "/nodes";
        sim_ = UsbStandin_Create(dir_.c_str());
        if (sim_ && !UsbStandin_AddGrabber(sim_, kIndex, "BENCH", USBSTANDIN_TYPE_DVI)) {
            UsbStandin_Delete(sim_);
            sim_ = nullptr;
        }
    }
    ~Standin()
    {
        UsbStandin_Delete(sim_);
        if (system(("rm -rf '" + root_ + "'").c_str()) != 0) {
        }
    }
    std::string root_, dir_;
    UsbStandin* sim_ = nullptr;
};

void RawNode(benchmark::State& state, uint32_t format)
{
    ZetHandle* h = Standin::Get().ok() ? Standin::Get().Open([] { return zet_open_driver_idx(kIndex); }) : nullptr;
    if (!h) {
        state.SkipWithError("stand-in did not start");
        return;
    }
    const uint32_t bytes = zetcom_format_bytes(format, 1920, 1080);
    void* buf = nullptr;
    if (posix_memalign(&buf, 4096, bytes) != 0) {
        zet_close_driver(h);
        state.SkipWithError("no memory");
        return;
    }
    for (auto _ : state) {
        ioctl_grabframe2 r{};
        r.buffer = buf;
        r.buffer_len = bytes;
        r.format = format;
        if (!zet_ioctl(h, HALCYX_IOC_GRABFRAME2, &r, sizeof(r)) || r.result != ZET_FRAME_OK) {
            state.SkipWithError("grab failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
    free(buf);
    zet_close_driver(h);
}

void LibraryGrab(benchmark::State& state, uint32_t format)
{
    Imbrexor* g = Standin::Get().ok() ? Standin::Get().Open([] { return ImbrexLocal_OpenIndex(kIndex); }) : nullptr;
    if (!g) {
        state.SkipWithError("stand-in did not start");
        return;
    }
    std::set<void*> buffers;
    for (auto _ : state) {
        ioctl_grabframe2* f = Imbrex_Frame(g, format, nullptr);
        if (!f) {
            state.SkipWithError("grab failed");
            break;
        }
        buffers.insert(f->buffer);
        Imbrex_Release(g, f);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * zetcom_format_bytes(format, 1920, 1080));
    state.counters["buffers"] = double(buffers.size());
    Imbrex_Close(g);
}

struct StreamState {
    std::mutex mu;
    std::condition_variable cv;
    int64_t frames = 0;
    std::set<void*> buffers;
};

void LibraryStream(benchmark::State& state, uint32_t format)
{
    Imbrexor* g = Standin::Get().ok() ? Standin::Get().Open([] { return ImbrexLocal_OpenIndex(kIndex); }) : nullptr;
    if (!g) {
        state.SkipWithError("stand-in did not start");
        return;
    }
    StreamState s;
    const ImbrexVideoCB cb{nullptr,
                           [](void* c, ioctl_grabframe2* f) {
                               auto* st = static_cast<StreamState*>(c);
                               std::lock_guard<std::mutex> l(st->mu);
                               st->frames++;
                               st->buffers.insert(f->buffer);
                               st->cv.notify_all();
                               return 0;
                           },
                           nullptr};
    Imbrex_RegisterVideoCB2(g, &cb, &s);
    Imbrex_StartStream(g, format, nullptr);
    int64_t seen = 0;
    for (auto _ : state) {
        std::unique_lock<std::mutex> l(s.mu);
        s.cv.wait(l, [&] { return s.frames > seen; });
        seen = s.frames;
    }
    Imbrex_Stop(g);
    state.SetBytesProcessed(int64_t(state.iterations()) * zetcom_format_bytes(format, 1920, 1080));
    state.counters["buffers"] = double(s.buffers.size());
    Imbrex_Close(g);
}

void BM_NodeRGB24(benchmark::State& s) { RawNode(s, ZetFormat_RGB24); }
void BM_NodeYUY2(benchmark::State& s) { RawNode(s, ZetFormat_YUY2); }
void BM_GrabRGB24(benchmark::State& s) { LibraryGrab(s, ZetFormat_RGB24); }
void BM_GrabYUY2(benchmark::State& s) { LibraryGrab(s, ZetFormat_YUY2); }
void BM_StreamRGB24(benchmark::State& s) { LibraryStream(s, ZetFormat_RGB24); }
void BM_StreamYUY2(benchmark::State& s) { LibraryStream(s, ZetFormat_YUY2); }

} // namespace

BENCHMARK(BM_GrabRGB24)->Name("LocalGrabRGB24_1080p/ours")->UseRealTime();
BENCHMARK(BM_NodeRGB24)->Name("LocalGrabRGB24_1080p/node")->UseRealTime();
BENCHMARK(BM_GrabYUY2)->Name("LocalGrabYUY2_1080p/ours")->UseRealTime();
BENCHMARK(BM_NodeYUY2)->Name("LocalGrabYUY2_1080p/node")->UseRealTime();
BENCHMARK(BM_StreamRGB24)->Name("LocalStreamRGB24_1080p/ours")->UseRealTime();
BENCHMARK(BM_NodeRGB24)->Name("LocalStreamRGB24_1080p/node")->UseRealTime();
BENCHMARK(BM_StreamYUY2)->Name("LocalStreamYUY2_1080p/ours")->UseRealTime();
BENCHMARK(BM_NodeYUY2)->Name("LocalStreamYUY2_1080p/node")->UseRealTime();
