// The assistant daemon: 1920x1080 frames of a simulated grabber (in this
// process) through the daemon (started on demand in a temporary service
// directory) to one client (this process) and to four client processes at
// once, beside direct grabs of the same grabber through the client library.
// Two grabbers: the USB stand-in, which renders, converts and allocates
// every frame anew (a slow grab), and the scripted fake driver, which copies
// out a picture it keeps (a grab as fast as a driver's copy-out), so that
// the four clients measure what the daemon can deliver.
// Clients of the assistant take frames from the grabber's pool and release
// each one once read. A last pair measures one client beside another that
// holds its frames and never releases them, against the same client alone.
// Every client reads one byte of each page of each frame, as a consumer
// would. Another measures how long a new client waits for its connection
// and its first answer (LocalCount) while 20 client processes ask the daemon
// for grabber ports without pause. Counters: the daemon's CPU time per frame (all its threads, from
// /proc schedstat; the zeroing of fresh pages for every frame included),
// frames per second per client, and the clients' mean and slowest grab.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/shared/zetcom_format.h"
#include "grabber/imbrex_usb.h"
#include "mac/common/AssistantProtocol/tests/ix_test_client.h"
#include "sim/fake_driver.h"
#include "sim/usb_standin.h"

extern char** environ;

namespace {

constexpr const char* kStandin = "BENCHIX";
constexpr const char* kFake = "BENCHFK";
constexpr int kFramesPerClient = 40;

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

uint32_t Touch(const uint8_t* p, uint32_t n) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < n; i += 4096) sum += p[i];
    return sum;
}

// CPU time of every thread of a process, in nanoseconds.
int64_t CpuNs(pid_t pid) {
    int64_t total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        long long ns = 0;
        if (std::sscanf(ReadFile(tasks + "/" + e->d_name + "/schedstat").c_str(), "%lld", &ns) == 1) total += ns;
    }
    if (d) closedir(d);
    return total;
}

// The stand-in, the daemon serving it, and this process as one client.
class Assistant {
public:
    static Assistant& Get() {
        static Assistant a;
        return a;
    }
    bool ok() const { return standin_ != 0 && fake_ != 0 && daemon_ > 0; }
    MachPortName grabber(const char* serial) const { return serial == kFake ? fake_ : standin_; }
    ixtest::Pool& pool(const char* serial) { return serial == kFake ? *fakePool_ : *standinPool_; }
    pid_t daemon() const { return daemon_; }
    const std::string& nodes() const { return nodes_; }
    const std::string& services() const { return services_; }

private:
    Assistant() {
        char tmpl[] = "/tmp/hxassistXXXXXX";
        if (!mkdtemp(tmpl)) return;
        root_ = tmpl;
        services_ = root_ + "/services";
        nodes_ = root_ + "/nodes";
        if (mkdir(services_.c_str(), 0700) != 0) return;
        sim_ = UsbStandin_Create(nodes_.c_str());
        if (!sim_ || !UsbStandin_AddGrabber(sim_, 23, kStandin, USBSTANDIN_TYPE_DVI)) return;
        fakeDriver_ = FakeDriver_Create(nodes_.c_str());
        if (!fakeDriver_ || !FakeDriver_AddGrabber(fakeDriver_, 24, kFake)) return;
        setenv("HALCYX_SERVICE_DIR", services_.c_str(), 1);
        // Registered through a link of our own: the daemon lets no other
        // process look into it, but its first argument (the link) names it.
        program_ = root_ + "/ImbrexAssistant";
        if (symlink(IX_DAEMON, program_.c_str()) != 0 || Bootstrap_Register(IX_SERVICE_NAME, program_.c_str()) != MACH_OK)
            return;
        // The daemon starts with our environment: only it sees these nodes.
        const char* old = getenv("HALCYX_DEV_DIR");
        const std::string saved = old ? old : "";
        setenv("HALCYX_DEV_DIR", nodes_.c_str(), 1);
        const bool found = Bootstrap_LookUp(IX_SERVICE_NAME, &service_) == MACH_OK;
        if (old) {
            setenv("HALCYX_DEV_DIR", saved.c_str(), 1);
        } else {
            unsetenv("HALCYX_DEV_DIR");
        }
        if (!found) return;
        conn_ = ixtest::Connect(service_);
        ixtest::Opened s, f;
        if (!conn_ || ixtest::OpenText(conn_, IX_LocalOpenSN, kStandin, &s) != 0 ||
            ixtest::OpenText(conn_, IX_LocalOpenSN, kFake, &f) != 0)
            return;
        standin_ = s.port;
        fake_ = f.port;
        standinPool_ = std::make_unique<ixtest::Pool>(standin_);
        fakePool_ = std::make_unique<ixtest::Pool>(fake_);
        daemon_ = FindDaemon();
    }
    ~Assistant() {
        standinPool_.reset();
        fakePool_.reset();
        MachPort_Destroy(standin_);
        MachPort_Destroy(fake_);
        MachPort_Destroy(conn_);
        MachPort_Destroy(service_);
        if (daemon_ > 0) {
            kill(daemon_, SIGTERM);
            for (int i = 0; i < 2000 && access(("/proc/" + std::to_string(daemon_) + "/task").c_str(), F_OK) == 0 &&
                            ReadFile("/proc/" + std::to_string(daemon_) + "/stat").find(") Z") == std::string::npos;
                 ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        UsbStandin_Delete(sim_);
        FakeDriver_Delete(fakeDriver_);
        unsetenv("HALCYX_SERVICE_DIR");
        if (!root_.empty() && system(("rm -rf '" + root_ + "'").c_str()) != 0) {
        }
    }
    pid_t FindDaemon() const {
        DIR* d = opendir("/proc");
        pid_t found = -1;
        while (dirent* e = d ? readdir(d) : nullptr) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid > 0 && ReadFile("/proc/" + std::string(e->d_name) + "/cmdline") == program_ + '\0') found = pid;
        }
        if (d) closedir(d);
        return found;
    }

    std::string root_, services_, nodes_, program_;
    UsbStandin* sim_ = nullptr;
    FakeDriver* fakeDriver_ = nullptr;
    MachPortName service_ = 0, conn_ = 0, standin_ = 0, fake_ = 0;
    std::unique_ptr<ixtest::Pool> standinPool_, fakePool_;
    pid_t daemon_ = -1;
};

void IxGrab(benchmark::State& state, const char* serial, uint32_t format) {
    Assistant& a = Assistant::Get();
    if (!a.ok()) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    uint32_t sum = 0;
    ixtest::Pool& pool = a.pool(serial);
    const int64_t cpu0 = CpuNs(a.daemon());
    for (auto _ : state) {
        ixtest::SharedFrame f;
        if (ixtest::GrabShared(&pool, format, {}, &f) != 0 || f.result != 0) {
            state.SkipWithError("grab failed");
            break;
        }
        sum += Touch(f.pixels, f.count);
        if (f.buffer >= 0 && ixtest::Release(pool, f) != MACH_OK) {
            state.SkipWithError("release failed");
            break;
        }
    }
    const double frames = double(state.iterations());
    state.counters["daemon_cpu_us"] = double(CpuNs(a.daemon()) - cpu0) / 1e3 / frames;
    state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * zetcom_format_bytes(format, 1920, 1080));
    benchmark::DoNotOptimize(sum);
}

void DirectGrab(benchmark::State& state, const char* serial, uint32_t format) {
    Assistant& a = Assistant::Get();
    const char* old = getenv("HALCYX_DEV_DIR");
    const std::string saved = old ? old : "";
    setenv("HALCYX_DEV_DIR", a.nodes().c_str(), 1);
    Imbrexor* g = ImbrexLocal_OpenSN(serial);
    if (old) {
        setenv("HALCYX_DEV_DIR", saved.c_str(), 1);
    } else {
        unsetenv("HALCYX_DEV_DIR");
    }
    if (!g) {
        state.SkipWithError("stand-in did not start");
        return;
    }
    uint32_t sum = 0;
    for (auto _ : state) {
        ioctl_grabframe2* f = Imbrex_Frame(g, format, nullptr);
        if (!f) {
            state.SkipWithError("grab failed");
            break;
        }
        sum += Touch(static_cast<const uint8_t*>(f->buffer), f->image_len);
        Imbrex_Release(g, f);
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(int64_t(state.iterations()) * zetcom_format_bytes(format, 1920, 1080));
    benchmark::DoNotOptimize(sum);
    Imbrex_Close(g);
}

// One client process, started and waiting for its go.
struct Child {
    pid_t pid = -1;
    int in = -1, out = -1;
};

bool Spawn(Child* c, const char* mode, const char* serial, uint32_t format, const Assistant& a,
           int count = kFramesPerClient) {
    // Close-on-exec: no other child keeps these ends (a child ends when its
    // standard input closes).
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "HALCYX_DEV_DIR=", 15) != 0) env.push_back(*e);
    }
    env.push_back("HALCYX_DEV_DIR=" + a.nodes());
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string frames = std::to_string(count), fmt = std::to_string(format);
    char* argv[] = {const_cast<char*>(IX_BENCH_CLIENT), const_cast<char*>(mode), const_cast<char*>(serial),
                    const_cast<char*>(frames.c_str()), const_cast<char*>(fmt.c_str()), nullptr};
    const int r = posix_spawn(&c->pid, IX_BENCH_CLIENT, &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    c->in = in[1];
    c->out = out[0];
    return r == 0;
}

std::string ReadLine(int fd) {
    std::string line;
    char ch;
    while (read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
    return line;
}

// Four client processes grab kFramesPerClient frames each at the same time.
void FourClients(benchmark::State& state, const char* mode, const char* serial, uint32_t format) {
    Assistant& a = Assistant::Get();
    if (!a.ok()) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    double wallNs = 0, clientNs = 0, slowestNs = 0, frames = 0, daemonNs = 0;
    for (auto _ : state) {
        Child c[4];
        bool ready = true;
        for (Child& child : c) ready = Spawn(&child, mode, serial, format, a) && ready;
        for (Child& child : c) ready = ReadLine(child.out) == "ready" && ready;
        const int64_t cpu0 = CpuNs(a.daemon());
        const auto t0 = Clock::now();
        for (Child& child : c) ready = write(child.in, "g", 1) == 1 && ready;
        std::string results[4];
        for (int i = 0; i < 4; ++i) results[i] = ReadLine(c[i].out);
        const double ns = double(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
        daemonNs += double(CpuNs(a.daemon()) - cpu0);
        for (int i = 0; i < 4; ++i) {
            long long n = 0, total = 0, slowest = 0;
            if (std::sscanf(results[i].c_str(), "%lld %lld %lld", &n, &total, &slowest) != 3 || n == 0) ready = false;
            frames += double(n);
            clientNs += double(total);
            slowestNs = std::max(slowestNs, double(slowest));
            close(c[i].in);
            close(c[i].out);
            int status = 0;
            waitpid(c[i].pid, &status, 0);
        }
        if (!ready) {
            state.SkipWithError("a client failed");
            break;
        }
        wallNs += ns;
        // The time of one round: every client has one more frame.
        state.SetIterationTime(ns / 1e9 / kFramesPerClient);
    }
    if (frames == 0) return;
    state.counters["fps_per_client"] = frames / 4 / (wallNs / 1e9);
    state.counters["client_mean_ms"] = clientNs / frames / 1e6;
    state.counters["client_slowest_ms"] = slowestNs / 1e6;
    if (std::strcmp(mode, "ix") == 0) state.counters["daemon_cpu_us"] = daemonNs / frames / 1e3;
}

// This process grabs through the assistant while a client process holds
// more frames than the pool lends it and never releases them.
void BesideStalled(benchmark::State& state, const char* serial, uint32_t format) {
    Assistant& a = Assistant::Get();
    Child stalled;
    if (!a.ok() || !Spawn(&stalled, "stall", serial, format, a, IX_POOL_HELD_MAX + 2) || ReadLine(stalled.out) != "ready" ||
        write(stalled.in, "g", 1) != 1 || ReadLine(stalled.out).empty()) {
        state.SkipWithError("the stalled client did not start");
    } else {
        IxGrab(state, serial, format);
    }
    if (stalled.pid > 0) {
        close(stalled.in);
        close(stalled.out);
        int status = 0;
        waitpid(stalled.pid, &status, 0);
    }
}

// A new client connects and asks LocalCount while 20 client processes ask
// for ports of the stand-in without pause: the time until it has its answer.
void NewClientInStorm(benchmark::State& state) {
    Assistant& a = Assistant::Get();
    constexpr int kStorm = 20;
    std::vector<Child> storm(kStorm);
    bool ready = a.ok();
    for (Child& c : storm) ready = ready && Spawn(&c, "storm", kStandin, 0, a, 0);
    for (Child& c : storm) ready = ready && ReadLine(c.out) == "ready";
    if (!ready) state.SkipWithError("the storm did not start");
    double slowestMs = 0, totalMs = 0;
    for (auto _ : state) {
        if (!ready) break;
        const auto t0 = Clock::now();
        MachPortName service = 0;
        int32_t count = -1;
        const bool ok = Bootstrap_LookUp(IX_SERVICE_NAME, &service) == MACH_OK;
        const MachPortName conn = ok ? ixtest::Connect(service) : 0;
        const bool answered = conn && ixtest::LocalCount(conn, &count) == 0;
        const double ms = double(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count()) / 1e3;
        MachPort_Destroy(conn);
        MachPort_Destroy(service);
        if (!answered) {
            state.SkipWithError("the new client got no answer");
            break;
        }
        state.SetIterationTime(ms / 1e3);
        totalMs += ms;
        slowestMs = std::max(slowestMs, ms);
    }
    for (Child& c : storm) {
        if (c.in >= 0) close(c.in);
    }
    for (Child& c : storm) {
        if (c.out >= 0) close(c.out);
        int status = 0;
        if (c.pid > 0) waitpid(c.pid, &status, 0);
    }
    if (state.iterations()) {
        state.counters["mean_ms"] = totalMs / double(state.iterations());
        state.counters["slowest_ms"] = slowestMs;
    }
}

void BM_IxRGB24(benchmark::State& s) { IxGrab(s, kStandin, ZetFormat_RGB24); }
void BM_DirectRGB24(benchmark::State& s) { DirectGrab(s, kStandin, ZetFormat_RGB24); }
void BM_IxYUY2(benchmark::State& s) { IxGrab(s, kStandin, ZetFormat_YUY2); }
void BM_DirectYUY2(benchmark::State& s) { DirectGrab(s, kStandin, ZetFormat_YUY2); }
void BM_Ix4RGB24(benchmark::State& s) { FourClients(s, "ix", kStandin, ZetFormat_RGB24); }
void BM_Direct4RGB24(benchmark::State& s) { FourClients(s, "direct", kStandin, ZetFormat_RGB24); }
void BM_IxFakeRGB24(benchmark::State& s) { IxGrab(s, kFake, ZetFormat_RGB24); }
void BM_DirectFakeRGB24(benchmark::State& s) { DirectGrab(s, kFake, ZetFormat_RGB24); }
void BM_Ix4FakeRGB24(benchmark::State& s) { FourClients(s, "ix", kFake, ZetFormat_RGB24); }
void BM_Direct4FakeRGB24(benchmark::State& s) { FourClients(s, "direct", kFake, ZetFormat_RGB24); }
void BM_IxBesideStalledFakeRGB24(benchmark::State& s) { BesideStalled(s, kFake, ZetFormat_RGB24); }

}  // namespace

BENCHMARK(BM_IxRGB24)->Name("AssistantStandinRGB24_1080p/ours")->UseRealTime();
BENCHMARK(BM_DirectRGB24)->Name("AssistantStandinRGB24_1080p/direct")->UseRealTime();
BENCHMARK(BM_IxYUY2)->Name("AssistantStandinYUY2_1080p/ours")->UseRealTime();
BENCHMARK(BM_DirectYUY2)->Name("AssistantStandinYUY2_1080p/direct")->UseRealTime();
BENCHMARK(BM_Ix4RGB24)->Name("AssistantStandinRGB24_1080p_4clients/ours")->UseManualTime()->Iterations(3);
BENCHMARK(BM_Direct4RGB24)->Name("AssistantStandinRGB24_1080p_4clients/direct")->UseManualTime()->Iterations(3);
BENCHMARK(BM_IxFakeRGB24)->Name("AssistantFakeRGB24_1080p/ours")->UseRealTime();
BENCHMARK(BM_DirectFakeRGB24)->Name("AssistantFakeRGB24_1080p/direct")->UseRealTime();
BENCHMARK(BM_Ix4FakeRGB24)->Name("AssistantFakeRGB24_1080p_4clients/ours")->UseManualTime()->Iterations(3);
BENCHMARK(BM_Direct4FakeRGB24)->Name("AssistantFakeRGB24_1080p_4clients/direct")->UseManualTime()->Iterations(3);
BENCHMARK(BM_IxBesideStalledFakeRGB24)->Name("AssistantFakeRGB24_1080p_besideStalled/ours")->UseRealTime();
BENCHMARK(BM_IxFakeRGB24)->Name("AssistantFakeRGB24_1080p_besideStalled/alone")->UseRealTime();
BENCHMARK(NewClientInStorm)->Name("AssistantNewClientBeside20ProcessesOpeningPorts/ours")->UseManualTime()->Iterations(10);
