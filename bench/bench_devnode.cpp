// Device-node copy-out: one 1920x1080 RGB24 frame grabbed through the
// grab-frame-2 command from the fake driver in another process, by the
// process_vm path (into a buffer on huge pages and on ordinary pages), by
// the copy-request path, and into a buffer lent to the node (shared memory
// the server writes through its own mapping), each beside a plain memcpy of
// the same bytes between buffers of the same kind. The lent buffer's pair
// also has the bare floor of any such request on this machine: a process
// that, woken by one byte on a socket, copies the frame into shared memory
// the caller maps and answers with one byte (no node, no library code).
#include "common/shared/zetcom_format.h"
#include "records/zet_ioctl.h"
#include "platform/devnode/devnode.h"
#include "sim/fake_driver.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr size_t kBytes = size_t(kWidth) * kHeight * 3;

// The fake driver runs in a child process: node halcyx0 copies with
// process_vm, halcyx1 with copy requests. It ends when our end of the pipe
// closes (at our exit).
class DriverProcess {
public:
    static DriverProcess& Get()
    {
        static DriverProcess p;
        return p;
    }
    bool ok() const { return ok_; }
    const std::string& dir() const { return dir_; }

private:
    DriverProcess()
    {
        char tmpl[] = "/tmp/hxbenchXXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = std::string(tmpl) + "/nodes";
        setenv("HALCYX_DEV_DIR", dir_.c_str(), 1);
        int ready[2], stay[2];
        if (pipe(ready) != 0 || pipe(stay) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(stay[1]);
            FakeDriver* vm = FakeDriver_Create(dir_.c_str());
            FakeDriver* rq = FakeDriver_Create(dir_.c_str());
            bool good = vm && rq;
            if (good) {
                DevNodeServer_SetCopyMode(FakeDriver_Server(vm), DevNodeCopy_ProcessVm);
                DevNodeServer_SetCopyMode(FakeDriver_Server(rq), DevNodeCopy_Request);
                FakeGrabber* a = FakeDriver_AddGrabber(vm, 0, "BENCH0");
                FakeGrabber* b = FakeDriver_AddGrabber(rq, 1, "BENCH1");
                good = a && b;
                FakeGrabber_SetVideoMode(a, kWidth, kHeight, 60000);
                FakeGrabber_SetVideoMode(b, kWidth, kHeight, 60000);
            }
            const char c = good ? 'y' : 'n';
            if (write(ready[1], &c, 1) != 1) _exit(1);
            char x;
            while (read(stay[0], &x, 1) > 0) {
            }
            FakeDriver_Delete(vm);
            FakeDriver_Delete(rq);
            _exit(0);
        }
        close(ready[1]);
        close(stay[0]);
        stayFd_ = stay[1];
        char c = 0;
        ok_ = read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
    }
    ~DriverProcess()
    {
        if (stayFd_ >= 0) close(stayFd_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
        if (!dir_.empty()) {
            const std::string cmd = "rm -rf '" + dir_.substr(0, dir_.size() - 6) + "'";
            if (system(cmd.c_str()) != 0) {
            }
        }
    }

    std::string dir_;
    pid_t pid_ = -1;
    int stayFd_ = -1;
    bool ok_ = false;
};

// A frame buffer as a client keeps it: on 2 MiB boundaries with huge pages
// (the process_vm path pins the caller's pages, far fewer of them then), or
// on ordinary pages.
struct Buffer {
    explicit Buffer(bool huge)
    {
        constexpr size_t kHuge = 2u << 20;
        const size_t size = (kBytes + kHuge - 1) / kHuge * kHuge;
        if (posix_memalign(&p, huge ? kHuge : 4096, size) != 0) p = nullptr;
        if (p) {
            madvise(p, size, huge ? MADV_HUGEPAGE : MADV_NOHUGEPAGE);
            memset(p, 1, size); // touched: no copy faults pages in
        }
    }
    ~Buffer() { free(p); }
    uint8_t* data() { return static_cast<uint8_t*>(p); }
    void* p = nullptr;
};

void GrabThroughNode(benchmark::State& state, const char* node, bool huge, bool lent = false)
{
    if (!DriverProcess::Get().ok()) {
        state.SkipWithError("fake driver did not start");
        return;
    }
    // Other benchmarks, run in between, set the node directory to theirs.
    setenv("HALCYX_DEV_DIR", DriverProcess::Get().dir().c_str(), 1);
    const int fd = DevNode_Open(node, 2);
    if (fd < 0) {
        state.SkipWithError("node did not open");
        return;
    }
    Buffer buf(huge && !lent);
    uint8_t* data = lent ? static_cast<uint8_t*>(DevNode_AllocShared(fd, kBytes)) : buf.data();
    if (!data) {
        state.SkipWithError(lent ? "the node took no shared buffer" : "no memory");
        DevNode_Close(fd);
        return;
    }
    ioctl_grabframe2_64 rec{};
    const DevNodeWindow w{uint64_t(uintptr_t(data)), kBytes};
    for (auto _ : state) {
        rec.buffer = w.address;
        rec.buffer_len = uint32_t(kBytes);
        rec.format = ZetFormat_RGB24;
        rec.crop = zet_rect{0, 0, 0, 0};
        if (DevNode_Ioctl(fd, HALCYX_IOC_GRABFRAME2_64, &rec, &w, 1) != 0 || rec.result != ZET_FRAME_OK) {
            state.SkipWithError("grab failed");
            break;
        }
        benchmark::DoNotOptimize(data);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
    if (lent) DevNode_FreeShared(data);
    DevNode_Close(fd);
}

void CopyWithMemcpy(benchmark::State& state, bool huge)
{
    Buffer src(huge);
    Buffer dst(huge);
    if (!src.data() || !dst.data()) {
        state.SkipWithError("no memory");
        return;
    }
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), kBytes);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
}

void BareRequest(benchmark::State& state)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t mapped = (kBytes + page - 1) / page * page;
    const int memfd = memfd_create("bench-frame", MFD_CLOEXEC);
    int sv[2];
    if (memfd < 0 || ftruncate(memfd, off_t(mapped)) != 0 || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        state.SkipWithError("no memfd or socket pair");
        if (memfd >= 0) close(memfd);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        void* dst = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
        Buffer src(true);
        if (dst == MAP_FAILED || !src.data()) _exit(1);
        char c;
        while (recv(sv[1], &c, 1, 0) == 1) {
            memcpy(dst, src.data(), kBytes);
            if (send(sv[1], &c, 1, MSG_NOSIGNAL) != 1) break;
        }
        _exit(0);
    }
    close(sv[1]);
    void* dst = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, memfd, 0);
    close(memfd);
    if (pid < 0 || dst == MAP_FAILED) {
        state.SkipWithError("no process or mapping");
    } else {
        for (auto _ : state) {
            char c = 0;
            if (send(sv[0], &c, 1, MSG_NOSIGNAL) != 1 || recv(sv[0], &c, 1, 0) != 1) {
                state.SkipWithError("the copying process went");
                break;
            }
            benchmark::DoNotOptimize(dst);
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBytes));
    }
    close(sv[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    if (dst != MAP_FAILED) munmap(dst, mapped);
}

void BM_ProcessVm(benchmark::State& state) { GrabThroughNode(state, "/dev/halcyx0", true); }
void BM_ProcessVmSmallPages(benchmark::State& state) { GrabThroughNode(state, "/dev/halcyx0", false); }
void BM_CopyRequest(benchmark::State& state) { GrabThroughNode(state, "/dev/halcyx1", true); }
void BM_Lent(benchmark::State& state) { GrabThroughNode(state, "/dev/halcyx0", false, true); }
void BM_Memcpy(benchmark::State& state) { CopyWithMemcpy(state, true); }
void BM_MemcpySmallPages(benchmark::State& state) { CopyWithMemcpy(state, false); }

} // namespace

BENCHMARK(BM_ProcessVm)->Name("DevNodeCopyOut1080pProcessVm/ours")->UseRealTime();
BENCHMARK(BM_Memcpy)->Name("DevNodeCopyOut1080pProcessVm/memcpy")->UseRealTime();
BENCHMARK(BM_ProcessVmSmallPages)->Name("DevNodeCopyOut1080pProcessVmSmallPages/ours")->UseRealTime();
BENCHMARK(BM_MemcpySmallPages)->Name("DevNodeCopyOut1080pProcessVmSmallPages/memcpy")->UseRealTime();
BENCHMARK(BM_CopyRequest)->Name("DevNodeCopyOut1080pCopyRequest/ours")->UseRealTime();
BENCHMARK(BM_Memcpy)->Name("DevNodeCopyOut1080pCopyRequest/memcpy")->UseRealTime();
BENCHMARK(BM_Lent)->Name("DevNodeCopyOut1080pShared/ours")->UseRealTime();
BENCHMARK(BM_MemcpySmallPages)->Name("DevNodeCopyOut1080pShared/memcpy")->UseRealTime();
BENCHMARK(BareRequest)->Name("DevNodeCopyOut1080pShared/bare")->UseRealTime();
