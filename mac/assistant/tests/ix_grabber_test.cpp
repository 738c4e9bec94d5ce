// Tests of the assistant's grabber objects in this process, over a scripted
// grabber transport: frames leave in the pages of the object's allocator
// without a copy (the client's mapping is the same memory object), their
// length is clamped to the buffer, the kept frame lives until the next
// successful grab, the counter runs over all clients, streaming is counted
// per client (a client that goes counts as a stop), mode lists and removal
// notices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "testsupport/poll.h"
#include "common/shared/zetcom_format.h"
#include "grabber/imbrex_transport.h"
#include "mac/assistant/IxGrabber.h"
#include "mac/assistant/IxServer.h"
#include "mac/common/AssistantProtocol/tests/ix_test_client.h"
#include "tobra/s_mem.h"

using testsupport::Eventually;

namespace {

// ---------------------------------------------------------------------------
// A scripted transport

constexpr int32_t kW = 320, kH = 200;

struct TestGrab {
    Imbrexor header;
    ImbrexMemCallbacks mem;
    void* memContext;
    std::atomic<int> frames{0}, releases{0}, streamStarts{0}, stops{0}, failNext{0};
    std::atomic<bool> streamWhole{false};
    std::atomic<int> customModes{-1}, standardModes{-1};
    std::atomic<uintptr_t> lastBuffer{0};
    uint32_t lie = 0;  // bytes the frames claim beyond their buffer
};

struct TestFrame {
    ioctl_grabframe2 head;
    uint32_t size;
    ImbrexFreeSizedFn free;
    void* context;
};

std::atomic<int> gFreed{0};
extern const ImbrexOps testOps;

TestGrab* T(Imbrexor* g) { return reinterpret_cast<TestGrab*>(g); }

const ImbrexOps testOps = {
    [](Imbrexor* g, const ImbrexMemCallbacks* cb, void* context) {
        T(g)->mem = cb ? *cb : ImbrexMemCallbacks{};
        T(g)->memContext = context;
    },
    nullptr, nullptr, nullptr, nullptr,
    [](Imbrexor*) { return "Test"; },
    [](Imbrexor*) { return "here"; },
    [](Imbrexor*) -> uint32_t { return 0x1234; },
    [](Imbrexor*, ioctl_videomode* m) { *m = {kW, kH, 60000}; },
    [](Imbrexor*, ioctl_videomode* m) {
        if (m) *m = {kW, kH, 60000};
        return 1;
    },
    nullptr, nullptr, nullptr, nullptr, nullptr,
    [](Imbrexor* g, const ImbrexVgaModes* m) {
        T(g)->customModes = m->numCustomModes;
        T(g)->standardModes = m->numStdModes;
        return 1;
    },
    nullptr, nullptr, nullptr,
    [](Imbrexor* g, uint32_t, const zet_rect* crop) {
        T(g)->streamWhole = crop == nullptr;
        T(g)->streamStarts++;
        return 1;
    },
    nullptr,
    [](Imbrexor* g) { T(g)->stops++; },
    [](Imbrexor* g, uint32_t format, const zet_rect*) -> ioctl_grabframe2* {
        TestGrab* t = T(g);
        if (t->failNext.exchange(0)) return nullptr;
        if (!t->mem.allocFn || !t->mem.freeSizedFn) return nullptr;  // the daemon's pages are expected
        const uint32_t size = zetcom_format_bytes(format, kW, kH);
        auto* f = static_cast<TestFrame*>(MEM_Alloc0(sizeof(TestFrame)));
        f->head.buffer = t->mem.allocFn(t->memContext, size);
        f->head.buffer_len = size;
        f->head.format = format;
        f->head.crop = {0, 0, kW, kH};
        f->head.mode = {kW, kH, 60000};
        f->head.image_len = size + t->lie;
        f->size = size;
        f->free = t->mem.freeSizedFn;
        f->context = t->memContext;
        const int n = ++t->frames;
        std::memset(f->head.buffer, n, size);
        t->lastBuffer = reinterpret_cast<uintptr_t>(f->head.buffer);
        return &f->head;
    },
    nullptr,
    [](Imbrexor* g, ioctl_grabframe2* frame) {
        auto* f = reinterpret_cast<TestFrame*>(frame);
        f->free(f->context, f->head.buffer, f->size);
        MEM_Free(f);
        T(g)->releases++;
    },
    nullptr,
    [](Imbrexor* g) {
        Imbrex_CommonDestroy(g);
        T(g)->~TestGrab();
        MEM_Free(g);
        gFreed++;
    },
};

Imbrexor* TestGrab_Create(uint32_t kind) {
    auto* t = new (MEM_Alloc0(sizeof(TestGrab))) TestGrab;
    if (!Imbrex_CommonInit(&t->header)) return nullptr;
    t->header.ops = &testOps;
    t->header.kindFlags = kind;
    std::snprintf(t->header.serial, sizeof t->header.serial, "TEST-1");
    return &t->header;
}

// The inode of the file mapped at an address (memfds have one each).
std::string InodeAt(const void* address) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const auto a = reinterpret_cast<uintptr_t>(address);
    while (std::getline(maps, line)) {
        unsigned long lo, hi;
        if (std::sscanf(line.c_str(), "%lx-%lx", &lo, &hi) != 2 || a < lo || a >= hi) continue;
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode;
        fields >> range >> perms >> offset >> dev >> inode;
        return inode;
    }
    return "";
}

class GrabberObjectTest : public testing::Test {
protected:
    void SetUp() override {
        Imbrex_Init();
        ASSERT_TRUE(IxServer_CreateKeys());
        QUEUE_Init(&list_);
        freedBefore_ = gFreed.load();
    }
    void Make(uint32_t kind) {
        Imbrexor* h = TestGrab_Create(kind);
        ASSERT_NE(h, nullptr);
        t_ = T(h);
        g_ = IxGrabber_Create(nullptr, &list_, h);
        ASSERT_NE(g_, nullptr);
        Imbrex_ReleaseRef(h);  // the object holds its own
    }
    void TearDown() override {
        if (g_) {
            IxGrabber_Unlist(g_);
            IxGrabber_Stop(g_);
            IxGrabber_Release(g_);
            IxGrabber_WaitForThreads();
            EXPECT_EQ(gFreed.load(), freedBefore_ + 1);  // the handle went with the object
        }
        Imbrex_Deinit();
    }
    // A client's grabber port, with a send right of this process standing
    // for the one a client would hold.
    MachPortName Client() {
        MachPortName p = IxGrabber_RegisterClient(g_);
        EXPECT_NE(p, 0u);
        EXPECT_EQ(MachPort_InsertSendRight(p), MACH_OK);
        return p;
    }
    Queue list_;
    IxGrabber* g_ = nullptr;
    TestGrab* t_ = nullptr;
    int freedBefore_ = 0;
};

TEST_F(GrabberObjectTest, FramesLeaveInTheObjectsPagesWithoutACopyAndClampedToTheirBuffer) {
    Make(ZET_KIND_USB);
    t_->lie = 1 << 20;
    MachPortName p = Client();
    ixtest::Frame f;
    ASSERT_EQ(ixtest::GrabFrame(p, ZetFormat_RGB24, {}, &f), 0);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.count, uint32_t(kW * kH * 3));  // not the length the frame claimed
    EXPECT_EQ(f.format, uint32_t(ZetFormat_RGB24));
    EXPECT_EQ(f.mode.width, kW);
    // The client's mapping is the very memory object the transport filled.
    const void* region = reinterpret_cast<const void*>(t_->lastBuffer.load());
    EXPECT_NE(f.pixels, region);
    EXPECT_NE(InodeAt(f.pixels), "0");
    EXPECT_EQ(InodeAt(f.pixels), InodeAt(region));
    EXPECT_EQ(f.pixels[0], 1);
    EXPECT_EQ(f.pixels[f.count - 1], 1);
}

TEST_F(GrabberObjectTest, CounterRunsOverAllClientsAndKeptFrameLivesUntilTheNextGrab) {
    Make(ZET_KIND_USB);
    MachPortName a = Client(), b = Client();
    ixtest::Frame fa, fb, fc;
    ASSERT_EQ(ixtest::GrabFrame(a, ZetFormat_RGB24, {}, &fa), 0);
    ASSERT_EQ(ixtest::GrabFrame(b, ZetFormat_RGB24, {}, &fb), 0);
    ASSERT_EQ(ixtest::GrabFrame(a, ZetFormat_YUY2, {}, &fc), 0);
    EXPECT_EQ(fa.counter, 1);
    EXPECT_EQ(fb.counter, 2);
    EXPECT_EQ(fc.counter, 3);
    EXPECT_EQ(t_->releases.load(), 2);  // only the last frame is kept
    // Each copy stays whole after the daemon gave its frame back.
    for (uint32_t i = 0; i < fa.count; i += 4096) ASSERT_EQ(fa.pixels[i], 1);
    for (uint32_t i = 0; i < fb.count; i += 4096) ASSERT_EQ(fb.pixels[i], 2);
    // A failed grab: result 1, nothing sent, the kept frame stays.
    t_->failNext = 1;
    ixtest::Frame none;
    ASSERT_EQ(ixtest::GrabFrame(b, ZetFormat_RGB24, {}, &none), 0);
    EXPECT_EQ(none.result, 1);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.counter, 0);
    EXPECT_EQ(none.format, 0u);
    EXPECT_EQ(t_->releases.load(), 2);
    ASSERT_EQ(ixtest::GrabFrame(b, ZetFormat_RGB24, {}, &none), 0);
    EXPECT_EQ(none.counter, 4);
    EXPECT_EQ(t_->releases.load(), 3);
}

TEST(GrabberCounter, SkipsZero) {
    EXPECT_EQ(IxGrabber_NextCounter(0), 1);
    EXPECT_EQ(IxGrabber_NextCounter(41), 42);
    EXPECT_EQ(IxGrabber_NextCounter(INT32_MAX), INT32_MIN);
    EXPECT_EQ(IxGrabber_NextCounter(-1), 1);
}

TEST_F(GrabberObjectTest, LocalGrabbersDoNotStream) {
    Make(ZET_KIND_USB);
    MachPortName p = Client();
    EXPECT_EQ(ixtest::Start(p, ZetFormat_RGB24), 0);
    EXPECT_EQ(ixtest::Stop(p), 0);
    EXPECT_EQ(t_->streamStarts.load(), 0);
    EXPECT_EQ(t_->stops.load(), 0);
    ixtest::Frame f;
    ASSERT_EQ(ixtest::GrabFrame(p, ZetFormat_RGB24, {}, &f), 0);
    EXPECT_EQ(f.counter, 1);
}

TEST_F(GrabberObjectTest, StreamRunsFromTheFirstStartToTheLastStopOrClientGone) {
    Make(ZET_KIND_NET);
    MachPortName a = Client(), b = Client(), c = Client();
    EXPECT_EQ(ixtest::Stop(c), 0);  // never started: its record is made, nothing stops
    EXPECT_EQ(t_->stops.load(), 0);
    EXPECT_EQ(ixtest::Start(a, ZetFormat_RGB24, {0, 0, 0, 100}), 0);  // width 0: the whole frame
    EXPECT_TRUE(t_->streamWhole.load());
    EXPECT_EQ(ixtest::Start(a, ZetFormat_RGB24), 0);  // already streaming for a
    EXPECT_EQ(ixtest::Start(b, ZetFormat_RGB24, {8, 8, 64, 64}), 0);
    EXPECT_EQ(t_->streamStarts.load(), 1);
    EXPECT_EQ(ixtest::Stop(a), 0);
    EXPECT_EQ(t_->stops.load(), 0);
    // b goes away while streaming: its port's no-senders stops the stream.
    ASSERT_EQ(MachPort_DeallocateSend(b), MACH_OK);
    EXPECT_TRUE(Eventually([&] { return t_->stops.load() == 1; }));
    EXPECT_TRUE(Eventually([&] { return IxGrabber_ClientCount(g_) == 2; }));
    EXPECT_EQ(ixtest::Start(c, ZetFormat_RGB24, {8, 8, 64, 64}), 0);
    EXPECT_FALSE(t_->streamWhole.load());
    EXPECT_EQ(t_->streamStarts.load(), 2);
}

TEST_F(GrabberObjectTest, SetVgaModesTakesTheFirstRegionAsStandardModes) {
    Make(ZET_KIND_USB);
    MachPortName p = Client();
    std::vector<vesa_videomode> modes(128);
    IxRequestTwoBytes rq{};
    rq.head = ixtest::Head(p, IX_SetVgaModes, sizeof rq, true);
    rq.body.count = 2;
    rq.first = ixtest::Ool(modes.data(), 3072);
    rq.second = ixtest::Ool(nullptr, 0);
    rq.ndr = IX_NDR_RECORD;
    rq.firstCnt = 3072;
    ixtest::Reply r;
    ASSERT_EQ(ixtest::Call(&rq, &r), 0);
    EXPECT_EQ(ixtest::IntOf(r), 1);
    EXPECT_EQ(t_->standardModes.load(), 128);
    EXPECT_EQ(t_->customModes.load(), 0);
}

TEST_F(GrabberObjectTest, RemovalIsNoticedToClientsThatAskedAndTheObjectEndsWithThem) {
    Make(ZET_KIND_USB);
    MachPortName a = Client(), b = Client();
    MachPortName notice = 0;
    ASSERT_EQ(ixtest::RequestNotice(a, IX_RequestGrabberRemoveNotification, &notice), 0);
    ASSERT_NE(notice, 0u);
    ixtest::Frame f;
    ASSERT_EQ(ixtest::GrabFrame(b, ZetFormat_RGB24, {}, &f), 0);  // b has a record, no notice
    IxGrabber_Unlist(g_);
    IxGrabber_Died(g_);
    ixtest::Reply in;
    ASSERT_EQ(MachMsg_Receive(notice, in.h(), sizeof in.bytes, ixtest::kTimeoutMs), MACH_OK);
    EXPECT_EQ(in.h()->id, IX_MSG_GRABBER_REMOVED);
    EXPECT_EQ(in.h()->size, 24u);
    EXPECT_EQ(MachMsg_Receive(notice, in.h(), sizeof in.bytes, 50), MACH_RCV_TIMED_OUT);
    // Unlisted, it serves its clients until the last one goes.
    EXPECT_EQ(ixtest::GrabFrame(a, ZetFormat_RGB24, {}, &f), 0);
    MachPort_DeallocateSend(a);
    MachPort_DeallocateSend(b);
    IxGrabber_Release(g_);  // the list's reference
    g_ = nullptr;
    IxGrabber_WaitForThreads();
    EXPECT_EQ(gFreed.load(), freedBefore_ + 1);
    MachPort_Destroy(notice);
}

// ---------------------------------------------------------------------------
// The frame pool

// Every frame of the scripted transport is filled with its number.
bool Filled(const ixtest::SharedFrame& f, uint8_t value) {
    if (!f.pixels || f.count == 0) return false;
    for (uint32_t i = 0; i < f.count; i += 997) {
        if (f.pixels[i] != value) return false;
    }
    return f.pixels[f.count - 1] == value;
}

TEST_F(GrabberObjectTest, PoolFramesTravelOnceAndAHeldBufferIsNeverWrittenOver) {
    Make(ZET_KIND_USB);
    MachPortName p = Client();
    ixtest::Pool pool(p);
    ixtest::SharedFrame held;
    ASSERT_EQ(ixtest::GrabShared(&pool, ZetFormat_RGB24, {}, &held), 0);
    ASSERT_GE(held.buffer, 0);
    EXPECT_TRUE(held.sentMemory);
    EXPECT_EQ(held.count, uint32_t(kW * kH * 3));
    EXPECT_EQ(held.counter, 1);
    EXPECT_TRUE(Filled(held, 1));
    // The client maps the very memory object the transport wrote.
    const void* region = reinterpret_cast<const void*>(t_->lastBuffer.load());
    EXPECT_NE(held.pixels, region);
    EXPECT_EQ(InodeAt(held.pixels), InodeAt(region));
    std::set<int32_t> seen{held.buffer};
    for (int n = 2; n <= 12; ++n) {
        ixtest::SharedFrame f;
        ASSERT_EQ(ixtest::GrabShared(&pool, ZetFormat_RGB24, {}, &f), 0);
        ASSERT_GE(f.buffer, 0);
        EXPECT_NE(f.buffer, held.buffer);
        EXPECT_EQ(f.sentMemory, seen.insert(f.buffer).second) << "frame " << n;  // memory only the first time
        EXPECT_TRUE(Filled(f, uint8_t(n))) << "frame " << n;
        ASSERT_EQ(ixtest::Release(pool, f), MACH_OK);
    }
    EXPECT_EQ(seen.size(), 3u);  // the held one, the kept one and one more
    EXPECT_TRUE(Filled(held, 1));
    std::string sn;
    ASSERT_EQ(ixtest::String(p, IX_GetSN, &sn), 0);  // answered after the releases before it
    EXPECT_EQ(IxGrabber_PoolHeld(g_), 1);
    ASSERT_EQ(ixtest::Release(pool, held), MACH_OK);
    ASSERT_EQ(ixtest::String(p, IX_GetSN, &sn), 0);
    EXPECT_EQ(IxGrabber_PoolHeld(g_), 0);
    EXPECT_EQ(IxGrabber_PoolBuffers(g_), 3);
    // A new size takes the place of a free buffer, with a new generation.
    ixtest::SharedFrame yuv;
    ASSERT_EQ(ixtest::GrabShared(&pool, ZetFormat_YUY2, {}, &yuv), 0);
    ASSERT_GE(yuv.buffer, 0);
    EXPECT_TRUE(yuv.sentMemory);
    EXPECT_EQ(yuv.count, uint32_t(kW * kH * 2));
    EXPECT_TRUE(Filled(yuv, 13));
    EXPECT_EQ(IxGrabber_PoolBuffers(g_), 3);
}

// A client that keeps its frames stops taking from the pool: its next frames
// are its own memory, and the pool goes on serving the others; its frames
// come back when it goes. Releases it does not hold change nothing.
TEST_F(GrabberObjectTest, AClientHoldingItsShareGetsFramesOfItsOwnAndOthersKeepThePool) {
    Make(ZET_KIND_USB);
    MachPortName a = Client(), b = Client();
    ixtest::Pool poolA(a), poolB(b);
    ixtest::SharedFrame kept[IX_POOL_HELD_MAX];
    for (auto& f : kept) {
        ASSERT_EQ(ixtest::GrabShared(&poolA, ZetFormat_RGB24, {}, &f), 0);
        ASSERT_GE(f.buffer, 0);
    }
    ixtest::SharedFrame own;
    ASSERT_EQ(ixtest::GrabShared(&poolA, ZetFormat_RGB24, {}, &own), 0);
    EXPECT_EQ(own.buffer, -1);
    EXPECT_TRUE(Filled(own, IX_POOL_HELD_MAX + 1));
    EXPECT_NE(InodeAt(own.pixels), InodeAt(kept[0].pixels));
    for (int n = 0; n < 6; ++n) {
        ixtest::SharedFrame f;
        ASSERT_EQ(ixtest::GrabShared(&poolB, ZetFormat_RGB24, {}, &f), 0);
        ASSERT_GE(f.buffer, 0);
        EXPECT_TRUE(Filled(f, uint8_t(IX_POOL_HELD_MAX + 2 + n)));
        ASSERT_EQ(ixtest::Release(poolB, f), MACH_OK);
    }
    for (int i = 0; i < IX_POOL_HELD_MAX; ++i) EXPECT_TRUE(Filled(kept[i], uint8_t(i + 1))) << i;
    // Releases of frames a does not hold: b's buffer, wrong generations, no buffer at all.
    ixtest::SharedFrame bogus;
    const std::pair<int32_t, uint32_t> notHeld[] = {
        {kept[0].buffer, kept[0].generation + 100}, {-1, 0}, {IX_POOL_MAX, 1}, {INT32_MIN, 0}};
    for (auto [buffer, generation] : notHeld) {
        bogus.buffer = buffer;
        bogus.generation = generation;
        ASSERT_EQ(ixtest::Release(poolA, bogus), MACH_OK);
    }
    bogus.buffer = -1;  // nothing for its destructor to free
    IxRequestReleaseFrame shortRelease{};
    shortRelease.head = ixtest::Head(a, IX_MSG_RELEASE_FRAME, sizeof(MachMsgHeader) + 8);
    ASSERT_EQ(MachMsg_Send(&shortRelease.head, 0), MACH_OK);
    ASSERT_EQ(ixtest::Release(poolB, kept[1]), MACH_OK);  // a's frame, released by b
    std::string sn;
    ASSERT_EQ(ixtest::String(a, IX_GetSN, &sn), 0);
    ASSERT_EQ(ixtest::String(b, IX_GetSN, &sn), 0);
    EXPECT_EQ(IxGrabber_PoolHeld(g_), IX_POOL_HELD_MAX);
    // a releases one: its next frame comes from the pool again.
    ASSERT_EQ(ixtest::Release(poolA, kept[2]), MACH_OK);
    ixtest::SharedFrame again;
    ASSERT_EQ(ixtest::GrabShared(&poolA, ZetFormat_RGB24, {}, &again), 0);
    EXPECT_GE(again.buffer, 0);
    // a goes: what it held returns to the pool.
    ASSERT_EQ(MachPort_DeallocateSend(a), MACH_OK);
    EXPECT_TRUE(Eventually([&] { return IxGrabber_PoolHeld(g_) == 0; }));
}

// The pool frames a client holds count to its process, across its ports,
// until it releases them or its port goes; other processes count apart.
TEST_F(GrabberObjectTest, PoolFramesHeldCountToTheClientsProcessAcrossItsPorts) {
    Make(ZET_KIND_USB);
    constexpr pid_t kOne = 7001, kOther = 7002;
    auto port = [&](pid_t process) {
        MachPortName p = IxGrabber_RegisterClient(g_, process);
        EXPECT_NE(p, 0u);
        EXPECT_EQ(MachPort_InsertSendRight(p), MACH_OK);
        return p;
    };
    MachPortName a = port(kOne), b = port(kOne), c = port(kOther);
    ixtest::Pool poolA(a), poolB(b), poolC(c);
    ixtest::SharedFrame fa[3], fb[2], fc;
    for (auto& f : fa) ASSERT_EQ(ixtest::GrabShared(&poolA, ZetFormat_RGB24, {}, &f), 0);
    for (auto& f : fb) ASSERT_EQ(ixtest::GrabShared(&poolB, ZetFormat_RGB24, {}, &f), 0);
    ASSERT_EQ(ixtest::GrabShared(&poolC, ZetFormat_RGB24, {}, &fc), 0);
    // Answered once the object is done with the grab before it (a frame on
    // its way counts until it is).
    std::string sn;
    ASSERT_EQ(ixtest::String(a, IX_GetSN, &sn), 0);
    EXPECT_EQ(IxGrabber_ProcessHeld(kOne), 5);
    EXPECT_EQ(IxGrabber_ProcessHeld(kOther), 1);
    ASSERT_EQ(ixtest::Release(poolA, fa[0]), MACH_OK);
    ASSERT_EQ(ixtest::String(a, IX_GetSN, &sn), 0);  // answered after the release before it
    EXPECT_EQ(IxGrabber_ProcessHeld(kOne), 4);
    ASSERT_EQ(MachPort_DeallocateSend(b), MACH_OK);  // b goes with what it held
    EXPECT_TRUE(Eventually([&] { return IxGrabber_ProcessHeld(kOne) == 2; }));
    EXPECT_EQ(IxGrabber_ProcessHeld(kOther), 1);
}

// The frame memory the daemon holds for all its clients together stays
// within its bound, whatever process each client is: beyond it a grab is
// answered "no memory" at once, without grabbing, on either grab routine;
// once a frame is released, grabs go on.
TEST_F(GrabberObjectTest, FramesHeldByAllClientsStayWithinTheDaemonsBound) {
    Make(ZET_KIND_USB);
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t frame = (uint64_t(kW) * kH * 3 + page - 1) / page * page;
    IxGrabber_SetFrameBytesMax(3 * frame);
    struct Reset {
        ~Reset() { IxGrabber_SetFrameBytesMax(0); }
    } reset;
    constexpr int kClients = 4;
    MachPortName ports[kClients];
    std::unique_ptr<ixtest::Pool> pools[kClients];
    for (int i = 0; i < kClients; ++i) {
        ports[i] = IxGrabber_RegisterClient(g_, 7101 + i);  // a process each
        ASSERT_NE(ports[i], 0u);
        ASSERT_EQ(MachPort_InsertSendRight(ports[i]), MACH_OK);
        pools[i] = std::make_unique<ixtest::Pool>(ports[i]);
    }
    // A reply carrying a pool buffer, not read yet, holds the pool's own
    // memory: counted once, as the buffer the client holds.
    {
        MachPortName unread = IxGrabber_RegisterClient(g_, 7100);
        ASSERT_NE(unread, 0u);
        ASSERT_EQ(MachPort_InsertSendRight(unread), MACH_OK);
        ASSERT_EQ(ixtest::SendFormatRect(unread, IX_MSG_GRAB_SHARED, ZetFormat_RGB24), MACH_OK);
        std::string sn;
        ASSERT_EQ(ixtest::String(ports[0], IX_GetSN, &sn), 0);  // answered after the grab before it
        EXPECT_EQ(IxGrabber_HeldFrameBytes(), frame);
        ASSERT_EQ(MachPort_DeallocateSend(unread), MACH_OK);  // the client goes, unread, with the frame it held
        ASSERT_TRUE(Eventually([&] { return IxGrabber_HeldFrameBytes() == 0; }));
    }
    ixtest::SharedFrame held[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(ixtest::GrabShared(pools[i].get(), ZetFormat_RGB24, {}, &held[i]), 0);
        ASSERT_EQ(held[i].result, 0);
        ASSERT_GE(held[i].buffer, 0);
    }
    EXPECT_EQ(IxGrabber_HeldFrameBytes(), 3 * frame);
    const int grabs = t_->frames.load();
    ixtest::SharedFrame refused;
    ASSERT_EQ(ixtest::GrabShared(pools[3].get(), ZetFormat_RGB24, {}, &refused), 0);
    EXPECT_EQ(refused.result, ZET_FRAME_NO_MEMORY);
    EXPECT_EQ(refused.buffer, -1);
    EXPECT_EQ(refused.count, 0u);
    EXPECT_EQ(refused.counter, 0);
    ixtest::Frame own;
    ASSERT_EQ(ixtest::GrabFrame(ports[3], ZetFormat_RGB24, {}, &own), 0);
    EXPECT_EQ(own.result, ZET_FRAME_NO_MEMORY);
    EXPECT_EQ(own.count, 0u);
    EXPECT_EQ(t_->frames.load(), grabs);  // nothing was grabbed for them
    ASSERT_EQ(ixtest::Release(*pools[0], held[0]), MACH_OK);
    std::string sn;
    ASSERT_EQ(ixtest::String(ports[0], IX_GetSN, &sn), 0);  // answered after the release before it
    ixtest::SharedFrame again;
    ASSERT_EQ(ixtest::GrabShared(pools[3].get(), ZetFormat_RGB24, {}, &again), 0);
    EXPECT_EQ(again.result, 0);
    EXPECT_GE(again.buffer, 0);
    EXPECT_EQ(IxGrabber_HeldFrameBytes(), 3 * frame);
}

// A release must be exactly its record, and simple: one of any other shape
// lets go of nothing, even when its record names a frame the client holds.
struct ReleaseShape {
    const char* name;
    uint32_t size;
    bool complex;
    friend void PrintTo(const ReleaseShape& r, std::ostream* os) { *os << r.name; }
};

class PoolReleaseShape : public GrabberObjectTest, public testing::WithParamInterface<ReleaseShape> {};

TEST_P(PoolReleaseShape, LeavesTheFrameHeld) {
    Make(ZET_KIND_USB);
    MachPortName p = Client();
    ixtest::Pool pool(p);
    ixtest::SharedFrame held;
    ASSERT_EQ(ixtest::GrabShared(&pool, ZetFormat_RGB24, {}, &held), 0);
    ASSERT_GE(held.buffer, 0);
    struct {
        IxRequestReleaseFrame record;
        uint8_t tail[8];
    } rq{};
    rq.record.head = ixtest::Head(p, IX_MSG_RELEASE_FRAME, GetParam().size, GetParam().complex);
    rq.record.ndr = IX_NDR_RECORD;
    if (GetParam().complex) std::memset(&rq.record.ndr, 0, 4);  // as a descriptor count: none
    rq.record.buffer = held.buffer;
    rq.record.generation = held.generation;
    ASSERT_EQ(MachMsg_Send(&rq.record.head, 0), MACH_OK);
    std::string sn;
    ASSERT_EQ(ixtest::String(p, IX_GetSN, &sn), 0);  // answered after the release before it
    EXPECT_EQ(IxGrabber_PoolHeld(g_), 1);
    // The release of the right shape lets it go.
    ASSERT_EQ(ixtest::Release(pool, held), MACH_OK);
    ASSERT_EQ(ixtest::String(p, IX_GetSN, &sn), 0);
    EXPECT_EQ(IxGrabber_PoolHeld(g_), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PoolReleaseShape,
    testing::Values(ReleaseShape{"ShorterThanItsRecord", sizeof(IxRequestReleaseFrame) - 8, false},
                    ReleaseShape{"LongerThanItsRecord", sizeof(IxRequestReleaseFrame) + 4, false},
                    ReleaseShape{"MarkedComplex", sizeof(IxRequestReleaseFrame), true}),
    [](const testing::TestParamInfo<ReleaseShape>& i) { return i.param.name; });

TEST_F(GrabberObjectTest, PoolGrabOfTheWrongShapeIsRefused) {
    Make(ZET_KIND_USB);
    MachPortName p = Client();
    MachMsgHeader bare = ixtest::Head(p, IX_MSG_GRAB_SHARED, sizeof(MachMsgHeader));
    ixtest::Reply r;
    ASSERT_EQ(MachMsg_Rpc(&bare, r.h(), sizeof r.bytes, ixtest::kTimeoutMs), MACH_OK);
    EXPECT_EQ(r.Code(), MIG_BAD_ARGUMENTS);
    EXPECT_EQ(t_->frames.load(), 0);
}

}  // namespace
