// The stream and its capture and delivery, against the assistant serving the
// USB grabber stand-in: capture size by policy, format descriptions from the
// preferences, rate properties, the client's queue, one-late timing, delivery
// modes with their timers on a driven clock, and the no-signal picture.
#include "mac/ioplugin/tests/cmio_env.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <ostream>

namespace {

using namespace cmiotest;

// Whether the loop finished a whole round begun after this call: then every
// source signalled, function performed and timer due before has run.
bool LoopTurned(CFRunLoopRef loop)
{
    for (int pass = 0; pass < 2; pass++) {
        // Shared with the call, which may run after a give-up here.
        auto ran = std::make_shared<std::atomic<bool>>(false);
        auto* held = new std::shared_ptr<std::atomic<bool>>(ran);
        if (!CFRunLoopPerformFunction(
                loop,
                [](void* c) {
                    auto* flag = static_cast<std::shared_ptr<std::atomic<bool>>*>(c);
                    **flag = true;
                    delete flag;
                },
                held)) {
            delete held;
            return false;
        }
        if (!Eventually([&] { return ran->load(); })) return false;
    }
    return true;
}

// ---- One-late timing ------------------------------------------------------------

TEST(StreamTiming, EachFrameIsDeliveredWhenItsSuccessorArrives)
{
    NorvaneCMIOStream s{};
    char memory[16];
    CMBlockBufferRef pending = nullptr;
    ASSERT_EQ(CMBlockBufferCreateWithMemoryBlock(nullptr, memory, sizeof memory, nullptr, nullptr, 0, 16, 0, &pending),
              0);
    s.sequence = -1;
    CMSampleTimingInfo t{};
    int64_t seq = -5;
    EXPECT_FALSE(NorvaneCMIOStream_GetTimings(&s, &t, &seq, 100.0));  // nothing pending
    s.pendingFrame = pending;
    s.pendingArrival = 100.0;
    s.timeBase = 100.0;
    EXPECT_FALSE(NorvaneCMIOStream_GetTimings(&s, &t, &seq, 100.0));  // not later than its arrival
    ASSERT_TRUE(NorvaneCMIOStream_GetTimings(&s, &t, &seq, 100.04));
    EXPECT_EQ(seq, 0);
    EXPECT_EQ(t.duration.value, 400);
    EXPECT_EQ(t.duration.timescale, 10000);
    EXPECT_EQ(t.presentationTimeStamp.value, 0);
    EXPECT_FALSE(CMTIME_IS_VALID(t.decodeTimeStamp));
    s.pendingArrival = 100.04;
    ASSERT_TRUE(NorvaneCMIOStream_GetTimings(&s, &t, &seq, 100.08));
    EXPECT_EQ(seq, 1);
    EXPECT_EQ(t.presentationTimeStamp.value, 400);
    EXPECT_EQ(t.duration.value, 400);
    CFRelease(pending);
}

// ---- Streams made from the preferences --------------------------------------------

struct FormatCase {
    const char* name;
    int32_t defaultFormat;
    int32_t force;
    int32_t rotation;
    int32_t rate;                 // hundredths
    std::vector<const char*> names;  // of the descriptions, in order
    int32_t width, height;        // of every description
    double announced;             // frame rate
};

// Printed by name in test listings.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

std::string FormatName(CMFormatDescriptionRef d)
{
    CFTypeRef n = CFDictionaryGetValue(CMFormatDescriptionGetExtensions(d), kCMFormatDescriptionExtension_FormatName);
    return CFStringGetCStringPtr(n) ? CFStringGetCStringPtr(n) : "";
}

int32_t BytesPerRow(CMFormatDescriptionRef d)
{
    int32_t v = 0;
    CFNumberGetValue(CFDictionaryGetValue(CMFormatDescriptionGetExtensions(d), kCMFormatDescriptionExtension_BytesPerRow),
                     kCFNumberSInt32Type, &v);
    return v;
}

class StreamFormats : public CmioEnv, public testing::WithParamInterface<FormatCase> {};

TEST_P(StreamFormats, FollowThePreferences)
{
    static FormatCase c;
    c = GetParam();
    SavePrefs([](ZetPrefsQTParams* p) {
        p->defaultFormat = c.defaultFormat;
        p->forceDefaultFormat = c.force;
        p->rotationMode = c.rotation;
        p->defaultFrameRate = c.rate;
    });
    MakePlugIn();
    ASSERT_TRUE(Eventually([] { return Heard::Of().Devices() == 2; }));
    const CMIOObjectID s = StreamOf(Devices()[0]);
    CFTypeRef formats = nullptr;
    ASSERT_EQ(Get(s, {CMIO_FOURCC("pfta"), kCMIODevicePropertyScopeInput, 0}, &formats, 8), 0);
    ASSERT_EQ(size_t(CFArrayGetCount(formats)), c.names.size());
    for (size_t k = 0; k < c.names.size(); k++) {
        CMFormatDescriptionRef d = CFArrayGetValueAtIndex(formats, CFIndex(k));
        EXPECT_EQ(FormatName(d), c.names[k]);
        EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(d).width, c.width);
        EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(d).height, c.height);
        const int32_t bpp = CMFormatDescriptionGetMediaSubType(d) == kCVPixelFormatType_24RGB ? 3 : 2;
        EXPECT_EQ(BytesPerRow(d), c.width * bpp);
    }
    for (CMIOObjectPropertySelector sel : {CMIO_FOURCC("nfrt"), CMIO_FOURCC("frrg"), CMIO_FOURCC("nfr#")}) {
        double v[2] = {};
        uint32_t used = 0;
        ASSERT_EQ(Get(s, {sel, kCMIOObjectPropertyScopeGlobal, 0}, v, 16, &used), 0);
        ASSERT_GE(used, 8u);
        EXPECT_DOUBLE_EQ(v[used / 8 - 1], c.announced) << NorvaneCMIOProperty_Name(sel);
    }
    // A description that is not in the array cannot be chosen.
    CMVideoFormatDescriptionRef foreign = nullptr;
    CMVideoFormatDescriptionCreate(nullptr, kCVPixelFormatType_24RGB, 1, 1, nullptr, &foreign);
    const CMIOObjectPropertyAddress pft{CMIO_FOURCC("pft "), kCMIOObjectPropertyScopeGlobal, 0};
    EXPECT_EQ(I()->ObjectSetPropertyData(plugIn_, s, &pft, 0, nullptr, 8, &foreign), kCMIOHardwareUnspecifiedError);
    CFRelease(foreign);
    CFRelease(formats);
}

INSTANTIATE_TEST_SUITE_P(
    Prefs, StreamFormats,
    testing::Values(
        FormatCase{"DefaultFormatOneLeads", 1, 0, 0, 2997, {"YUV422 (2vuy)", "YUV422 (yuvs)", "24-bit RGB"}, 640, 480, 29.97},
        FormatCase{"DefaultFormatZeroKeepsTableOrder", 0, 0, 0, 2997, {"24-bit RGB", "YUV422 (2vuy)", "YUV422 (yuvs)"}, 640, 480,
                   29.97},
        FormatCase{"ForcedFormatIsAlone", 2, 1, 0, 2997, {"YUV422 (yuvs)"}, 640, 480, 29.97},
        FormatCase{"QuarterTurnSwapsTheSize", 1, 1, 1, 2500, {"YUV422 (2vuy)"}, 480, 640, 25.0},
        FormatCase{"QuarterTurnBackSwapsTheSize", 1, 1, 2, 2500, {"YUV422 (2vuy)"}, 480, 640, 25.0},
        FormatCase{"HalfTurnKeepsTheSize", 1, 1, 3, 2500, {"YUV422 (2vuy)"}, 640, 480, 25.0},
        FormatCase{"SlowRateAnnouncesOneFrame", 1, 1, 0, 50, {"YUV422 (2vuy)"}, 640, 480, 1.0}),
    [](const testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

struct PolicyCase {
    const char* name;
    int32_t policy;
    bool signal;
    int32_t width;  // of the descriptions, 0: no device
};

// Printed by name in test listings.
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class CapturePolicy : public CmioEnv, public testing::WithParamInterface<PolicyCase> {};

TEST_P(CapturePolicy, ChoosesTheSizeOrNoDevice)
{
    static PolicyCase c;
    c = GetParam();
    SavePrefs([](ZetPrefsQTParams* p) {
        p->resPolicy = c.policy;
        p->defaultRes = {800, 600};
        p->fixedRes = {1024, 768};
    });
    if (!c.signal) UsbStandin_SetMode(g0_, 0, 0, 0);
    MakePlugIn();
    // Both grabbers seen: each has its device, or waits for a signal without one.
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::recursive_mutex> lock(P()->lock);
        return Heard::Of().Devices() + P()->pending.size() == 2;
    }));
    std::vector<int32_t> widths;
    for (CMIOObjectID d : Devices()) {
        CFTypeRef f = nullptr;
        ASSERT_EQ(Get(StreamOf(d), {CMIO_FOURCC("pft "), kCMIOObjectPropertyScopeGlobal, 0}, &f, 8), 0);
        widths.push_back(CMVideoFormatDescriptionGetDimensions(f).width);
        CFRelease(f);
    }
    if (c.width == 0) {
        EXPECT_EQ(widths.size(), 1u);  // the grabber without signal has no device ...
        UsbStandin_SetMode(g0_, 640, 480, 60000);
        EXPECT_TRUE(Eventually([] { return Heard::Of().Devices() == 2; }));  // ... until its signal comes
    } else {
        EXPECT_EQ(widths.size(), 2u);
        EXPECT_EQ(std::count(widths.begin(), widths.end(), c.width), c.policy == 2 ? 2 : 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Policies, CapturePolicy,
                         testing::Values(PolicyCase{"DetectedWithoutSignalMakesNoDevice", 0, false, 0},
                                         PolicyCase{"DefaultSizeWithoutSignal", 1, false, 800},
                                         PolicyCase{"FixedSizeAlways", 2, true, 1024}),
                         [](const testing::TestParamInfo<PolicyCase>& i) { return std::string(i.param.name); });

// ---- Queue, start and stop ------------------------------------------------------------

using CmioStream = CmioEnv;

TEST_F(CmioStream, TheQueueIsMadeOnceAndItsProcedureReplaced)
{
    MakePlugIn();
    ASSERT_TRUE(Eventually([] { return Heard::Of().Devices() == 2; }));
    const CMIOObjectID d = Devices()[0];
    const CMIOObjectID s = StreamOf(d);
    static std::atomic<int> first{0}, second{0};  // counted on the plug-in's thread
    CMSimpleQueueRef a = nullptr, b = nullptr;
    ASSERT_EQ(I()->StreamCopyBufferQueue(plugIn_, s, [](CMIOStreamID, void*, void*) { first++; }, nullptr, &a), 0);
    ASSERT_EQ(I()->StreamCopyBufferQueue(plugIn_, s, [](CMIOStreamID, void*, void*) { second++; }, nullptr, &b), 0);
    queues_.push_back(a);
    queues_.push_back(b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(CMSimpleQueueGetCapacity(a), kNorvaneCMIOQueueCapacity);
    ASSERT_EQ(I()->DeviceStartStream(plugIn_, d, s), 0);
    CMSampleBufferRef sample = Next(a);
    ASSERT_NE(sample, nullptr);
    CFRelease(sample);
    // The queue's procedure is told after the sample is queued, on the
    // plug-in's thread: the sample may be taken before it has run.
    EXPECT_TRUE(Eventually([] { return second.load() >= 1; }));
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(I()->DeviceStopStream(plugIn_, d, s), 0);
    EXPECT_EQ(I()->DeviceStopStream(plugIn_, d, s), kCMIOHardwareNotRunningError);
}

TEST_F(CmioStream, AClientThatNeverTakesItsQueueLosesFramesAtTheHundredth)
{
    SavePrefs([](ZetPrefsQTParams* p) { p->defaultFrameRate = 12000; });
    MakePlugIn();
    ASSERT_TRUE(Eventually([] { return Heard::Of().Devices() == 2; }));
    const CMIOObjectID d = Devices()[0];
    CMSimpleQueueRef q = Start(d);
    ASSERT_TRUE(Eventually([&] { return CMSimpleQueueGetCount(q) == kNorvaneCMIOQueueCapacity; }));
    NorvaneCMIOStream* s = NorvaneCMIOPlugIn_FindDevice(P(), d)->stream;
    UsbStandinGrabber* g = std::string(IxGrabberGetSN(s->grabber)) == "HX20000" ? g0_ : g1_;
    ASSERT_TRUE(LoopTurned(s->runLoop));  // the hundredth's timing is posted
    CMIOStreamClockInfo before{}, after{};
    CMIOStreamClockGetInfo(s->clock, &before);
    // More frames grabbed and through the event loop, each dropped.
    const int grabs = UsbStandin_Grabs(g);
    ASSERT_TRUE(Eventually([&] { return UsbStandin_Grabs(g) >= grabs + 4; }));
    ASSERT_TRUE(LoopTurned(s->runLoop));
    CMIOStreamClockGetInfo(s->clock, &after);
    EXPECT_EQ(CMSimpleQueueGetCount(q), kNorvaneCMIOQueueCapacity);
    EXPECT_EQ(after.events, before.events);  // dropped frames post no timing
    // The hundred paced samples: numbered from 0 without a gap, later and later.
    int64_t lastPts = -1;
    for (int i = 0; i < kNorvaneCMIOQueueCapacity; i++) {
        CMSampleBufferRef b = static_cast<CMSampleBufferRef>(const_cast<void*>(CMSimpleQueueDequeue(q)));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(CMIOSampleBufferGetSequenceNumber(b), uint64_t(i));
        CMSampleTimingInfo t{};
        CMSampleBufferGetSampleTimingInfo(b, 0, &t);
        EXPECT_GT(t.presentationTimeStamp.value, lastPts);
        lastPts = t.presentationTimeStamp.value;
        CFRelease(b);
    }
}

// Whether the stream's pending frame is its no-signal frame.
bool PendingIsNoSignal(NorvaneCMIOStream* s)
{
    LOCK_Lock(s->lock);
    const bool empty = s->noSignalFrame && s->pendingFrame == s->noSignalFrame;
    LOCK_Unlock(s->lock);
    return empty;
}

// Each loss of signal is polled for seven detections before no-signal frames
// come: a grabbed frame in between starts the count again.
TEST_F(CmioStream, EveryLossOfSignalIsPolledAgainBeforeNoSignalFrames)
{
    NorvaneCMIO_SetPollWait(40);  // detections well apart: each one is seen
    MakePlugIn();
    ASSERT_TRUE(Eventually([] { return Heard::Of().Devices() == 2; }));
    const CMIOObjectID d = Devices()[0];
    NorvaneCMIOStream* s = NorvaneCMIOPlugIn_FindDevice(P(), d)->stream;
    const std::string sn = IxGrabberGetSN(s->grabber);
    UsbStandinGrabber* g = sn == "HX20000" ? g0_ : g1_;
    CMSimpleQueueRef q = Start(d);
    for (int loss = 0; loss < 2; loss++) {
        ASSERT_TRUE(Eventually([&] {
            while (const void* e = CMSimpleQueueDequeue(q)) CFRelease(static_cast<CFTypeRef>(e));
            return UsbStandin_Grabs(g) > 0 && !PendingIsNoSignal(s);
        })) << "loss " << loss;
        const int before = UsbStandin_Detections(g);
        UsbStandin_SetMode(g, 0, 0, 0);
        ASSERT_TRUE(Eventually([&] { return PendingIsNoSignal(s); })) << "loss " << loss;
        EXPECT_GE(UsbStandin_Detections(g) - before, 7) << "loss " << loss;
        UsbStandin_SetMode(g, 640, 480, 60000);
        const int grabs = UsbStandin_Grabs(g);
        ASSERT_TRUE(Eventually([&] { return UsbStandin_Grabs(g) > grabs; }));
    }
    EXPECT_EQ(I()->DeviceStopStream(plugIn_, d, StreamOf(d)), 0);
}

// ---- Delivery modes on a driven clock --------------------------------------------------

class CmioDrivenStream : public CmioEnv {
protected:
    void SetUp() override
    {
        CMIOClock_SetManual(int64_t{1000} * 1000000000);
        CmioEnv::SetUp();
    }
    void TearDown() override
    {
        if (held_) UsbStandin_HoldGrabs(held_, false);
        CmioEnv::TearDown();
        CMIOClock_SetReal();
    }
    // Holds the grabber's grabs until the stream's capture thread waits in
    // one: every frame it had before has been through the stream.
    bool CaptureHeld(UsbStandinGrabber* g)
    {
        held_ = g;
        UsbStandin_HoldGrabs(g, true);
        return Eventually([&] { return UsbStandin_HeldGrabs(g) == 1; });
    }
    void Release()
    {
        UsbStandin_HoldGrabs(held_, false);
        held_ = nullptr;
    }
    static CFRunLoopTimerRef TimerOf(NorvaneCMIOStream* s)
    {
        LOCK_Lock(s->lock);
        CFRunLoopTimerRef timer = s->timer;
        LOCK_Unlock(s->lock);
        return timer;
    }
    UsbStandinGrabber* held_ = nullptr;
};

TEST_F(CmioDrivenStream, LostSignalBringsNoSignalFramesUntilARealFrameEndsTheTimer)
{
    SavePrefs([](ZetPrefsQTParams* p) {
        p->defaultFrameRate = 2500;
        p->defaultFormat = 0;  // 24-bit RGB: the blue of the no-signal frame reads directly
        p->forceDefaultFormat = 1;
    });
    MakePlugIn();
    ASSERT_TRUE(Eventually([] { return Heard::Of().Devices() == 2; }));
    const CMIOObjectID d = Devices()[0];
    NorvaneCMIOStream* s = NorvaneCMIOPlugIn_FindDevice(P(), d)->stream;
    UsbStandinGrabber* g = std::string(IxGrabberGetSN(s->grabber)) == "HX20000" ? g0_ : g1_;
    const int grabs = UsbStandin_Grabs(g);
    CMSimpleQueueRef q = Start(d);
    EXPECT_EQ(NorvaneCMIOStream_GetMode(s), kNorvaneCMIOModeStarted);
    // The clock stands still: frames arrive but none is later than the last.
    ASSERT_TRUE(Eventually([&] { return UsbStandin_Grabs(g) >= grabs + 2; }));
    ASSERT_TRUE(CaptureHeld(g));
    ASSERT_TRUE(LoopTurned(s->runLoop));
    EXPECT_EQ(CMSimpleQueueGetCount(q), 0);

    // The signal goes: polls bring empty frames, still undelivered.
    UsbStandin_SetMode(g0_, 0, 0, 0);
    UsbStandin_SetMode(g1_, 0, 0, 0);
    Release();
    ASSERT_TRUE(Eventually([&] {
        return NorvaneCMIOStream_GetMode(s) == kNorvaneCMIOModeNoSignal && PendingIsNoSignal(s);
    }));
    ASSERT_TRUE(LoopTurned(s->runLoop));
    EXPECT_EQ(CMSimpleQueueGetCount(q), 0);
    const CFRunLoopTimerRef delay = TimerOf(s);
    ASSERT_NE(delay, nullptr);

    // Not yet 5 s: the next poll's empty frame delivers its predecessor, the
    // later ones nothing more, and no-signal frames have not begun.
    CMIOClock_Advance(4'900'000'000);
    ASSERT_TRUE(Eventually([&] { return CMSimpleQueueGetCount(q) >= 1; }));
    const int detections = UsbStandin_Detections(g);
    ASSERT_TRUE(Eventually([&] { return UsbStandin_Detections(g) >= detections + 2; }));
    ASSERT_TRUE(LoopTurned(s->runLoop));
    EXPECT_EQ(CMSimpleQueueGetCount(q), 1);
    EXPECT_EQ(TimerOf(s), delay);

    // 5 s, the capture thread held (no polls): the repeating timer takes the
    // delay's place and brings one no-signal frame at once and one more each
    // interval (40 ms at 25 frames a second), each delivering its predecessor.
    ASSERT_TRUE(CaptureHeld(g));
    ASSERT_TRUE(LoopTurned(s->runLoop));
    CMIOClock_Advance(100'000'000);
    ASSERT_TRUE(Eventually([&] { return CMSimpleQueueGetCount(q) >= 2; }));
    EXPECT_NE(TimerOf(s), delay);
    EXPECT_NE(TimerOf(s), nullptr);
    CMIOClock_Advance(40'000'000);
    ASSERT_TRUE(Eventually([&] { return CMSimpleQueueGetCount(q) >= 3; }));
    ASSERT_TRUE(LoopTurned(s->runLoop));
    EXPECT_EQ(CMSimpleQueueGetCount(q), 3);
    // No-signal frames, blue without a picture.
    for (int i = 0; i < 3; i++) {
        CMSampleBufferRef sample = Next(q);
        ASSERT_NE(sample, nullptr);
        char* data = nullptr;
        size_t length = 0;
        CMBlockBufferGetDataPointer(CMSampleBufferGetDataBuffer(sample), 0, nullptr, &length, &data);
        ASSERT_EQ(length, 640u * 480u * 3u);
        EXPECT_TRUE(uint8_t(data[0]) == 0 && uint8_t(data[1]) == 0 && uint8_t(data[2]) == 255 &&
                    uint8_t(data[length - 1]) == 255)
            << "sample " << i;
        CFRelease(sample);
    }

    // The signal returns: a delivered real frame sets mode 2 and ends the
    // timer. The clock moves past the last no-signal frame (short of the
    // timer's next firing) before the capture thread goes on, so its first
    // frame is later than that one and goes out.
    UsbStandin_SetMode(g0_, 640, 480, 60000);
    UsbStandin_SetMode(g1_, 640, 480, 60000);
    CMIOClock_Advance(10'000'000);
    Release();
    ASSERT_TRUE(Eventually([&] { return NorvaneCMIOStream_GetMode(s) == kNorvaneCMIOModeDelivering; }));
    EXPECT_EQ(TimerOf(s), nullptr);
    EXPECT_EQ(I()->DeviceStopStream(plugIn_, d, StreamOf(d)), 0);
    EXPECT_EQ(NorvaneCMIOStream_GetMode(s), kNorvaneCMIOModeStopped);
}

// ---- The no-signal picture ---------------------------------------------------------------

TEST_F(CmioStream, NoSignalPictureSitsCentredOnItsBorderColour)
{
    // 320 x 240: a red border two pixels wide around green.
    const std::string path = root_ + "/nosignal.png";
    ASSERT_TRUE(WritePng(path, 320, 240, [](int32_t x, int32_t y, uint8_t* rgb) {
        const bool border = x < 2 || y < 2 || x >= 318 || y >= 238;
        rgb[0] = border ? 200 : 0;
        rgb[1] = border ? 0 : 180;
        rgb[2] = 0;
    }));
    static std::string sPath;
    sPath = path;
    SavePrefs([](ZetPrefsQTParams* p) {
        p->defaultFormat = 0;
        p->forceDefaultFormat = 1;
        p->scaleNoSignalImage = 0;
        ZetPrefsQT_SetNoSignalImagePath(p, sPath.c_str());
    });
    MakePlugIn();
    ASSERT_TRUE(Eventually([] { return Heard::Of().Devices() == 2; }));
    const CMIOObjectID d = Devices()[0];
    CMSimpleQueueRef q = Start(d);
    CMSampleBufferRef first = Next(q);
    ASSERT_NE(first, nullptr);
    CFRelease(first);
    UsbStandin_SetMode(g0_, 0, 0, 0);
    UsbStandin_SetMode(g1_, 0, 0, 0);
    // The seventh poll without signal brings the first empty frame; the one
    // after it delivers it.
    CMSampleBufferRef empty = nullptr;
    ASSERT_TRUE(Eventually([&] {
        CMSampleBufferRef b = Next(q, 50);
        if (!b) return false;
        char* data = nullptr;
        CMBlockBufferGetDataPointer(CMSampleBufferGetDataBuffer(b), 0, nullptr, nullptr, &data);
        if (uint8_t(data[0]) == 200 && uint8_t(data[1]) == 0) {
            empty = b;
            return true;
        }
        CFRelease(b);
        return false;
    }));
    char* data = nullptr;
    CMBlockBufferGetDataPointer(CMSampleBufferGetDataBuffer(empty), 0, nullptr, nullptr, &data);
    auto at = [&](int x, int y) { return reinterpret_cast<const uint8_t*>(data) + (size_t(y) * 640 + size_t(x)) * 3; };
    EXPECT_EQ(at(0, 0)[0], 200);           // the fill: the border's mean colour
    EXPECT_EQ(at(639, 479)[0], 200);
    EXPECT_EQ(at(320, 240)[1], 180);       // the picture's inside, centred
    EXPECT_EQ(at(161, 121)[0], 200);       // its own border at (160, 120)
    EXPECT_EQ(at(162, 122)[1], 180);
    CFRelease(empty);
}

}  // namespace
