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
#include <new>
#include <sstream>
#include <string>
#include <thread>

#include "testsupport/poll.h"
#include "common/shared/zetcom_format.h"
#include "grabber/imbrex_transport.h"
#include "mac/assistant/IxGrabber.h"
#include "mac/assistant/IxServer.h"
#include "mac/assistant/tests/ix_test_client.h"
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

}  // namespace
