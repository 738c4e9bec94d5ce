// The second-generation board by DMA: the driver host `Quensa` runs as its
// own program over an up-to-date board model whose HDMI source moves at
// 1920x1080 60 Hz; a client pulls 600 frames through the client library in
// RGB24 and in YUY2. The time of "ours" is the host's CPU time per delivered
// frame (its /proc times, all threads: the model making the picture, the
// driver, its interrupt and work-loop threads, the node server and its copy
// of the frame into the client's memory), beside a memcpy of the frame (the
// limit). Counters: frames dropped (the source counts its frames in the
// picture) and the delivered rate. The model's own cost per frame (making
// the moving picture's bytes in the FPGA format) is its own line.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/shared/zetcom_format.h"
#include "grabber/imbrex.h"
#include "grabber/imbrex_board.h"
#include "sim/gen2_board_model.h"

namespace {

constexpr int kFrames = 600;

class Host {
public:
    static Host& Get()
    {
        static Host h;
        return h;
    }
    bool ok() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& dir() const { return nodes_; }
    ~Host()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!root_.empty()) (void)system(("rm -rf '" + root_ + "'").c_str());
    }

private:
    Host()
    {
        char tmpl[] = "/tmp/hxgen2XXXXXX";
        if (!mkdtemp(tmpl)) return;
        root_ = tmpl;
        chmod(root_.c_str(), 0755);
        nodes_ = root_ + "/nodes";
        const std::string conf = root_ + "/q.conf", out = root_ + "/out.txt";
        FILE* f = fopen(conf.c_str(), "w");
        if (!f) return;
        fputs("Board.0.Model = \"gen2\"\nBoard.0.Hdmi = \"1920x1080@60\"\n", f);
        fclose(f);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            execl(QUENSA_PROGRAM, QUENSA_PROGRAM, "--dir", nodes_.c_str(), conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 20000; i++) {
            FILE* o = fopen(out.c_str(), "r");
            char line[256] = {};
            bool serving = false;
            while (o && fgets(line, sizeof line, o)) serving |= strstr(line, "serving") != nullptr;
            if (o) fclose(o);
            if (serving) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string root_, nodes_;
    pid_t pid_ = -1;
};

// User plus system CPU time of a process, in seconds.
double CpuSeconds(pid_t pid)
{
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return 0;
    char text[1024] = {};
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    const char* p = strrchr(text, ')');
    unsigned long utime = 0, stime = 0;
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2) return 0;
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

void Gen2Dma(benchmark::State& state, uint32_t format)
{
    Host& host = Host::Get();
    if (!host.ok()) {
        state.SkipWithError("the driver host did not start");
        return;
    }
    setenv("HALCYX_DEV_DIR", host.dir().c_str(), 1);
    Imbrex_Init();
    // The host names its board after the grabbers it carries (video, then
    // audio), so the board's node number follows from the model: find it.
    ImbrexBoard* board = nullptr;
    if (ImbrexBoard_OpenAll(&board, 1) != 1) board = nullptr;
    Imbrexor* g = board ? ImbrexBoard_OpenVideo(board, 1) : nullptr;
    if (!board) {
        state.SkipWithError(("no board in " + host.dir()).c_str());
    } else if (!g) {
        state.SkipWithError(("no VGA/DVI grabber on " + std::string(board->nodeName)).c_str());
    } else {
        ioctl_videomode mode{};
        Imbrex_DetectVideoMode(g, &mode);
        Imbrex_Release(g, Imbrex_Frame(g, format, nullptr));  // warm the pools
        for (auto _ : state) {
            int dropped = 0, previous = -1, failed = 0;
            const double cpu = CpuSeconds(host.pid());
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < kFrames; i++) {
                ioctl_grabframe2* f = Imbrex_Frame(g, format, nullptr);
                if (!f) {
                    failed++;
                    continue;
                }
                if (format == ZetFormat_RGB24) {
                    const int counter = static_cast<const uint8_t*>(f->buffer)[1];  // green at 0,0: the frame
                    if (previous >= 0) dropped += (counter - previous - 1 + 256) % 256;
                    previous = counter;
                }
                Imbrex_Release(g, f);
            }
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (failed) {
                state.SkipWithError((std::to_string(failed) + " of " + std::to_string(kFrames) + " grabs failed").c_str());
                break;
            }
            state.SetIterationTime((CpuSeconds(host.pid()) - cpu) / kFrames);
            if (format == ZetFormat_RGB24) state.counters["dropped"] = dropped;
            state.counters["fps"] = kFrames / wall;
        }
        Imbrex_Close(g);
    }
    if (board) ImbrexBoard_ReleaseRef(board);
    Imbrex_Deinit();
    unsetenv("HALCYX_DEV_DIR");
}

// The limit, timed like ours: 600 copies of a frame, the time per copy.
void Memcpy(benchmark::State& state, size_t bytes)
{
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; i++) {
            memcpy(b.data(), a.data(), bytes);
            benchmark::DoNotOptimize(b.data());
            benchmark::ClobberMemory();
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                               kFrames);
    }
}

// What the model does for a frame: the picture's bytes made piece by piece,
// as the DMA engine sends them (the copies to the client not included).
void ModelRender(benchmark::State& state, int code)
{
    Gen2Picture picture(code, 1920, 1080, true);
    std::vector<uint8_t> piece(GEN2_DMA_PIECE_BYTES);
    uint64_t n = 0;
    for (auto _ : state) {
        picture.setFrame(++n);
        for (uint64_t at = 0; at < picture.size(); at += piece.size()) {
            picture.bytes(at, std::min<uint64_t>(at + piece.size(), picture.size()), piece.data());
            benchmark::DoNotOptimize(piece.data());
            benchmark::ClobberMemory();
        }
    }
}

BENCHMARK_CAPTURE(Gen2Dma, RGB24, ZetFormat_RGB24)->Name("Gen2Dma1080pRGB24/ours")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Memcpy, RGB24, size_t(1920) * 1080 * 3)->Name("Gen2Dma1080pRGB24/memcpy")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Gen2Dma, YUY2, ZetFormat_YUY2)->Name("Gen2Dma1080pYUY2/ours")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Memcpy, YUY2, size_t(1920) * 1080 * 2)->Name("Gen2Dma1080pYUY2/memcpy")->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ModelRender, RGB24, 0)->Name("Gen2ModelDrawsFrame1080pRGB24")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ModelRender, YUY2, 7)->Name("Gen2ModelDrawsFrame1080pYUY2")->Unit(benchmark::kMillisecond);

} // namespace
