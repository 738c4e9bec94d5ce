// Local grabbers through the client library: 1920x1080 frames grabbed
// (Imbrex_Frame + Imbrex_Release) in every uncompressed format and streamed
// (frame callbacks) in RGB24 and YUY2, beside the raw grab-frame-2 command on
// the node into one buffer. The USB grabber stand-in runs as its own program
// in a process of its own, as users run it, so every frame crosses processes
// (process_vm or copy requests) the way a client's frames do. The stand-in
// makes every frame on both sides, so the ratio shows what the library adds.
// The counter "buffers" is the number of distinct frame buffers the library
// handed out: the pool keeps it at a handful however many frames pass.
#include "common/shared/zetcom_format.h"
#include "grabber/imbrex_usb.h"
#include "grabber/zet_ioctl_user.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kIndex = 0;

// The stand-in program serving one grabber in a node directory of its own;
// the variable is set only while a node opens, so other benchmarks keep
// theirs.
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
    bool ok() const { return pid_ > 0; }

private:
    Standin()
    {
        char tmpl[] = "/tmp/hxlocalXXXXXX";
        if (!mkdtemp(tmpl)) return;
        root_ = tmpl;
        dir_ = root_ + "/nodes";
        int out[2];
        if (pipe(out) != 0) return;
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execl(HALCYX_USBSIM_PROGRAM, HALCYX_USBSIM_PROGRAM, "--dir", dir_.c_str(), "--grabbers", "1",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[512];
        bool serving = false;
        while (!serving && f && fgets(line, sizeof(line), f)) serving = strstr(line, "serving") != nullptr;
        if (f) fclose(f);
        if (serving) {
            pid_ = pid;
        } else if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    ~Standin()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!root_.empty() && system(("rm -rf '" + root_ + "'").c_str()) != 0) {
        }
    }
    std::string root_, dir_;
    pid_t pid_ = -1;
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

// Each streamed frame is one iteration. The timing thread sleeps until a
// batch of frames has come and is woken once for it: waking a thread costs
// the streaming thread about as much as its own wait for the node, and a
// probe that woke it for every frame would time itself as much as the stream.
constexpr int64_t kStreamBatch = 8;

struct StreamState {
    std::mutex mu;
    std::condition_variable cv;
    int64_t frames = 0;
    int64_t wanted = 0; // the count the timing thread waits for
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
                               bool wake;
                               {
                                   std::lock_guard<std::mutex> l(st->mu);
                                   st->frames++;
                                   st->buffers.insert(f->buffer);
                                   wake = st->frames == st->wanted;
                               }
                               if (wake) st->cv.notify_one();
                               return 0;
                           },
                           nullptr};
    Imbrex_RegisterVideoCB2(g, &cb, &s);
    Imbrex_StartStream(g, format, nullptr);
    int64_t seen = 0;
    while (state.KeepRunningBatch(kStreamBatch)) {
        std::unique_lock<std::mutex> l(s.mu);
        seen += kStreamBatch;
        s.wanted = seen;
        s.cv.wait(l, [&] { return s.frames >= seen; });
    }
    Imbrex_Stop(g);
    state.SetBytesProcessed(int64_t(state.iterations()) * zetcom_format_bytes(format, 1920, 1080));
    state.counters["buffers"] = double(s.buffers.size());
    Imbrex_Close(g);
}

template <uint32_t F> void BM_Node(benchmark::State& s) { RawNode(s, F); }
template <uint32_t F> void BM_Grab(benchmark::State& s) { LibraryGrab(s, F); }
void BM_StreamRGB24(benchmark::State& s) { LibraryStream(s, ZetFormat_RGB24); }
void BM_StreamYUY2(benchmark::State& s) { LibraryStream(s, ZetFormat_YUY2); }

} // namespace

#define LOCAL_GRAB_PAIR(F, NAME)                                                                   \
    BENCHMARK(BM_Grab<F>)->Name("LocalGrab" NAME "_1080p/ours")->UseRealTime();                    \
    BENCHMARK(BM_Node<F>)->Name("LocalGrab" NAME "_1080p/node")->UseRealTime()
LOCAL_GRAB_PAIR(ZetFormat_RGB24, "RGB24");
LOCAL_GRAB_PAIR(ZetFormat_BGR24, "BGR24");
LOCAL_GRAB_PAIR(ZetFormat_ARGB32, "ARGB32");
LOCAL_GRAB_PAIR(ZetFormat_YUY2, "YUY2");
LOCAL_GRAB_PAIR(ZetFormat_2VUY, "2VUY");
LOCAL_GRAB_PAIR(ZetFormat_RGB16, "RGB16");
LOCAL_GRAB_PAIR(ZetFormat_BGR16, "BGR16");
LOCAL_GRAB_PAIR(ZetFormat_RGB8, "RGB8");
LOCAL_GRAB_PAIR(ZetFormat_Y8, "Y8");
LOCAL_GRAB_PAIR(ZetFormat_I420, "I420");
LOCAL_GRAB_PAIR(ZetFormat_YV12, "YV12");
LOCAL_GRAB_PAIR(ZetFormat_NV12, "NV12");
BENCHMARK(BM_StreamRGB24)->Name("LocalStreamRGB24_1080p/ours")->UseRealTime();
BENCHMARK(BM_Node<ZetFormat_RGB24>)->Name("LocalStreamRGB24_1080p/node")->UseRealTime();
BENCHMARK(BM_StreamYUY2)->Name("LocalStreamYUY2_1080p/ours")->UseRealTime();
BENCHMARK(BM_Node<ZetFormat_YUY2>)->Name("LocalStreamYUY2_1080p/node")->UseRealTime();
