// The driver's frame transfer (the FAST protocol) on 1920x1080 frames from a
// board whose "DMA" is a memcpy of the frame into the buffer it is given:
// the direct path (the board writes the caller's buffer), the bounce path
// (a misaligned buffer: into the read buffer, then copied), field
// de-interlacing and conversion on the way, into kernel memory and into a
// client's memory through a device node. Peers: a memcpy of the frame's
// bytes (one write of every byte, the physical limit), the same two copies a
// staged path makes ("dma+copy"), the converter alone after the copy, and
// for the client paths one copy out to the client ("copyout": what reaching
// a client's memory costs on this host, the limit of those paths).
// Every grab after the first runs with kernel allocations failing, so a
// path that allocates per frame stops with an error.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/driver/fast_protocol.h"
#include "common/driver/grab_io.h"
#include "common/driver/vgrabber.h"
#include "common/shared/zetcom_convert.h"
#include "platform/devnode/devnode.h"
#include "platform/kern/kern.h"

namespace {

constexpr int kW = 1920, kH = 1080;

void* PageAlloc(size_t n)
{
    void* p = nullptr;
    if (posix_memalign(&p, 4096, n) != 0) return nullptr;
    memset(p, 0x11, n);  // touched, as a client's buffer would be
    return p;
}

// A board with page-aligned buffers (4096-byte alignment) whose reads copy
// the prepared frame.
struct BenchBoard {
    struct Io {
        grab_io io;
        BenchBoard* self;
    } io{};
    grab_io_type type{};
    zet_board board{};
    vgrabber video{};
    const uint8_t* frame = nullptr;
    uint32_t frameBytes = 0;
    uint32_t hardware = 0;

    BenchBoard()
    {
        type.name = "Bench";
        type.flags = GRAB_IO_PAGE_ALIGNED;
        type.align = [](grab_io*) -> uint32_t { return 4096; };
        type.read_image_kernel = [](grabber* g, const ioctl_vgaparams*, uint32_t, void* buffer, uint32_t length) {
            BenchBoard* b = Of(g);
            const uint32_t n = b->frameBytes < length ? b->frameBytes : length;
            memcpy(buffer, b->frame, n);
            return int(n);
        };
        type.read_image_user = [](grabber* g, const ioctl_vgaparams*, uint32_t, uint64_t buffer, uint32_t length) {
            BenchBoard* b = Of(g);
            const uint32_t n = b->frameBytes < length ? b->frameBytes : length;
            const int r = os_copyout(b->frame, buffer, n);
            return r < 0 ? r : int(n);
        };
        io.io.type = &type;
        io.io.board = &board;
        io.self = this;
        board.io = &io.io;
        video.head.board = &board;
    }
    static BenchBoard* Of(grabber* g) { return reinterpret_cast<Io*>(g->board->io)->self; }
    static uint32_t Picker(grabber* g, const ioctl_vgaparams*) { return Of(g)->hardware; }
};

ioctl_vgaparams Request(uint32_t format, bool interlaced)
{
    ioctl_vgaparams r{};
    r.format = format;
    r.crop[2] = kW;
    r.crop[3] = kH;
    r.hsplit = 1;
    if (interlaced) r.mode.Type = VESA_MODE_INTERLACED;
    return r;
}

// A device node whose control command runs a function inside the client's
// request, so that copies reach this process as a client's memory.
class Node {
public:
    static Node& Get()
    {
        static Node n;
        return n;
    }
    bool ok() const { return fd_ >= 0; }
    int Run(const std::function<int()>& fn, void* window, uint64_t length)
    {
        fn_ = &fn;
        DevNodeWindow w{uint64_t(uintptr_t(window)), length};
        uint32_t record = 0;
        return DevNode_Ioctl(fd_, kCommand, &record, &w, 1);
    }

private:
    static constexpr uint32_t kCommand = DEVNODE_IOC_IN | DEVNODE_IOC_OUT | (4u << 16) | ('X' << 8) | 1;
    static int Ioctl(DevNodeRequest* rq, uint32_t, void*, uint32_t)
    {
        auto* n = static_cast<Node*>(rq->node);
        KernRequestScope scope(rq);
        const int r = (*n->fn_)();
        return r < 0 ? r : 0;
    }
    static constexpr DevNodeSwitch kSwitch = {nullptr, nullptr, nullptr, Ioctl};
    Node()
    {
        char tmpl[] = "/tmp/hxxferXXXXXX";
        if (!mkdtemp(tmpl)) return;
        dir_ = tmpl;
        server_ = DevNodeServer_Create(dir_.c_str());
        if (!server_ || DevNodeServer_AddNode(server_, "xferbench0", &kSwitch, this) != 0) return;
        const char* old = getenv("HALCYX_DEV_DIR");
        const std::string saved = old ? old : "";
        setenv("HALCYX_DEV_DIR", dir_.c_str(), 1);
        fd_ = DevNode_Open("xferbench0", 2);
        if (old)
            setenv("HALCYX_DEV_DIR", saved.c_str(), 1);
        else
            unsetenv("HALCYX_DEV_DIR");
    }
    ~Node()
    {
        if (fd_ >= 0) DevNode_Close(fd_);
        DevNodeServer_Delete(server_);
        if (!dir_.empty()) rmdir(dir_.c_str());
    }
    std::string dir_;
    DevNodeServer* server_ = nullptr;
    int fd_ = -1;
    const std::function<int()>* fn_ = nullptr;
};

// The frames and destinations every side uses, made once, so that both sides
// of a pair work on the same memory.
struct Buffers {
    uint8_t* frame;  // what the board delivers (the largest format)
    uint8_t* base;   // destinations start here, at a setup's offset
};
constexpr size_t kMostBytes = size_t(kW) * kH * 4 + 4096;

const Buffers& Shared()
{
    static const Buffers b{static_cast<uint8_t*>(PageAlloc(kMostBytes)), static_cast<uint8_t*>(PageAlloc(kMostBytes))};
    return b;
}

struct Setup {
    uint32_t format;     // requested
    uint32_t hardware;   // delivered; 0 = the requested one
    bool interlaced;
    size_t offset;       // of the destination past a page boundary
};

// Our side: grabs into kernel memory, or into this process's memory as a
// client (user = true).
void Ours(benchmark::State& state, Setup s, bool user)
{
    const uint32_t H = s.hardware ? s.hardware : s.format;
    const uint32_t delivered = zetcom_format_bytes(H, kW, kH), out = zetcom_format_bytes(s.format, kW, kH);
    const uint8_t* frame = Shared().frame;
    uint8_t* dst = Shared().base + s.offset;
    BenchBoard board;
    board.frame = frame;
    board.frameBytes = delivered;
    board.hardware = s.hardware;
    grab_protocol* p = grab_protocol_fast(&board.video.head, s.hardware ? BenchBoard::Picker : nullptr);
    const ioctl_vgaparams r = Request(s.format, s.interlaced);
    uint32_t imageLen = 0;
    auto grab = [&]() -> int {
        if (!user) return grab_protocol_retrieve_frame_kernel(p, &r, dst, out, &imageLen);
        int result = -1;
        const int node = Node::Get().Run(
            [&] {
                result = grab_protocol_retrieve_frame_user(p, &r, uint64_t(uintptr_t(dst)), out, &imageLen);
                return 0;
            },
            dst, out);
        return node < 0 ? node : result;
    };
    if (user && !Node::Get().ok()) {
        state.SkipWithError("no device node");
    } else if (grab() < 0) {
        state.SkipWithError("grab failed");
    } else {
        const uint64_t kernelBytes = Kern_AllocatedBytes();
        Kern_FailAllocationsAfter(0);
        for (auto _ : state) {
            if (grab() < 0) {
                state.SkipWithError("grab failed (allocated per frame?)");
                break;
            }
            benchmark::ClobberMemory();
        }
        Kern_FailAllocationsAfter(-1);
        state.counters["kernel_bytes_grown"] = double(Kern_AllocatedBytes() - kernelBytes);
        state.SetBytesProcessed(int64_t(state.iterations()) * out);
    }
    fast_protocol_delete(p);
}

// Peer of the client paths: one copy of the frame out to the client inside
// its request, what reaching a client's memory costs on this host.
void CopyOut(benchmark::State& state, Setup s)
{
    const uint32_t out = zetcom_format_bytes(s.format, kW, kH);
    const uint8_t* frame = Shared().frame;
    uint8_t* dst = Shared().base + s.offset;
    if (!Node::Get().ok()) state.SkipWithError("no device node");
    for (auto _ : state) {
        int copied = -1;
        Node::Get().Run(
            [&] {
                copied = os_copyout(frame, uint64_t(uintptr_t(dst)), out);
                return 0;
            },
            dst, out);
        if (copied < 0) {
            state.SkipWithError("copy failed");
            break;
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * out);
}

// Peers: `copies` memcpys of the delivered frame (through a staging buffer
// when 2), then the converter when the formats differ.
void Peer(benchmark::State& state, Setup s, int copies)
{
    const uint32_t H = s.hardware ? s.hardware : s.format;
    const uint32_t delivered = zetcom_format_bytes(H, kW, kH), out = zetcom_format_bytes(s.format, kW, kH);
    const uint8_t* frame = Shared().frame;
    uint8_t* dst = Shared().base + s.offset;
    // The staging buffer is kernel memory as the protocol's read buffer is.
    const size_t stageBytes = (size_t(delivered) + 4095) & ~size_t(4095);
    auto* stage = static_cast<uint8_t*>(Kern_MallocAligned(stageBytes, 4096));
    memset(stage, 0x11, stageBytes);
    const bool convert = zetcom_format_id(H) != zetcom_format_id(s.format);
    for (auto _ : state) {
        if (convert) {
            memcpy(stage, frame, delivered);
            zetcom_convert(dst, s.format, stage, H, kW, kH, 0);
        } else if (copies == 2) {
            memcpy(stage, frame, delivered);
            memcpy(dst, stage, delivered);
        } else {
            memcpy(dst, frame, delivered);
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * out);
    Kern_FreeAligned(stage, stageBytes);
}

const Setup kDirect{ZetFormat_RGB24, 0, false, 0};
const Setup kBounce{ZetFormat_RGB24, 0, false, 64};
const Setup kFields{ZetFormat_RGB24, 0, true, 0};
const Setup kConvert{ZetFormat_BGR24, ZetFormat_YUY2, false, 0};

void BM_Direct(benchmark::State& s) { Ours(s, kDirect, false); }
void BM_Bounce(benchmark::State& s) { Ours(s, kBounce, false); }
void BM_Fields(benchmark::State& s) { Ours(s, kFields, false); }
void BM_Convert(benchmark::State& s) { Ours(s, kConvert, false); }
void BM_UserDirect(benchmark::State& s) { Ours(s, kDirect, true); }
void BM_UserBounce(benchmark::State& s) { Ours(s, kBounce, true); }
void BM_UserFields(benchmark::State& s) { Ours(s, kFields, true); }
void BM_Memcpy(benchmark::State& s) { Peer(s, kDirect, 1); }
void BM_TwoCopies(benchmark::State& s) { Peer(s, kDirect, 2); }
void BM_ConvertPeer(benchmark::State& s) { Peer(s, kConvert, 1); }
void BM_CopyOut(benchmark::State& s) { CopyOut(s, kDirect); }

}  // namespace

BENCHMARK(BM_Direct)->Name("XferDirect_1080p/ours")->UseRealTime();
BENCHMARK(BM_Memcpy)->Name("XferDirect_1080p/memcpy")->UseRealTime();
BENCHMARK(BM_Bounce)->Name("XferBounce_1080p/ours")->UseRealTime();
BENCHMARK(BM_Memcpy)->Name("XferBounce_1080p/memcpy")->UseRealTime();
BENCHMARK(BM_TwoCopies)->Name("XferBounce_1080p/dma+copy")->UseRealTime();
BENCHMARK(BM_Fields)->Name("XferFields_1080p/ours")->UseRealTime();
BENCHMARK(BM_Memcpy)->Name("XferFields_1080p/memcpy")->UseRealTime();
BENCHMARK(BM_TwoCopies)->Name("XferFields_1080p/dma+copy")->UseRealTime();
BENCHMARK(BM_Convert)->Name("XferConvertYUY2toBGR24_1080p/ours")->UseRealTime();
BENCHMARK(BM_ConvertPeer)->Name("XferConvertYUY2toBGR24_1080p/copy+convert")->UseRealTime();
BENCHMARK(BM_UserDirect)->Name("XferUserDirect_1080p/ours")->UseRealTime();
BENCHMARK(BM_Memcpy)->Name("XferUserDirect_1080p/memcpy")->UseRealTime();
BENCHMARK(BM_CopyOut)->Name("XferUserDirect_1080p/copyout")->UseRealTime();
BENCHMARK(BM_UserBounce)->Name("XferUserBounce_1080p/ours")->UseRealTime();
BENCHMARK(BM_Memcpy)->Name("XferUserBounce_1080p/memcpy")->UseRealTime();
BENCHMARK(BM_CopyOut)->Name("XferUserBounce_1080p/copyout")->UseRealTime();
BENCHMARK(BM_UserFields)->Name("XferUserFields_1080p/ours")->UseRealTime();
BENCHMARK(BM_Memcpy)->Name("XferUserFields_1080p/memcpy")->UseRealTime();
BENCHMARK(BM_CopyOut)->Name("XferUserFields_1080p/copyout")->UseRealTime();
