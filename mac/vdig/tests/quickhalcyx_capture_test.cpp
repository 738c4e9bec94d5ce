// Capture path of the QuickTime digitizer on a driven clock: hand-outs paced
// at the host's rate (settling within 1 % once the ring wraps), a clock that
// runs back, the no-signal picture when the grabber loses its signal and the
// grabbed frames when it returns, frames held across a stop until given
// back and never drawn over, an input that may not be captured, extra
// give-backs; and the no-signal picture from a file, centred on its border
// colour or scaled over the frame.
#include "vdig_test_env.h"

#include <png.h>

#include <cstring>
#include <numeric>

#include "common/shared/zetcom_convert.h"
#include "common/shared/zetcom_format.h"
#include "platform/imageio/imageio.h"

namespace {

using vdig_test::VdigEnv;
using testsupport::Eventually;

struct Handout {
    int64_t at;     // clock time
    Ptr data;
    int32_t size;
    TimeRecord time;
};

bool Uniform(const Ptr data, int32_t size, int group)
{
    for (int32_t i = group; i < size; i++) {
        if (data[i] != data[i - group]) return false;
    }
    return size >= group;
}

std::vector<uint8_t> Blue2vuy()
{
    std::vector<uint8_t> b(4);
    zetcom_fill(b.data(), 4, ZetFormat_2VUY, 0, 0, 255);
    return b;
}

class CaptureTest : public VdigEnv {
protected:
    // A 320 x 240 grabber, compression on in 2vuy at 30 frames a second
    // with a time base, the clock driven from 5000 ms, capture started, and
    // the first frame grabbed.
    ComponentInstance StartCapture(UsbStandinGrabber** grabber = nullptr, uint32_t type = USBSTANDIN_TYPE_DVI)
    {
        UsbStandinGrabber* u = AddUsb(0, "HX-CAP", 320, 240, type);
        if (grabber) *grabber = u;
        ComponentInstance ci = Open();
        EXPECT_EQ(VDSetCompressionOnOff(ci, 1), noErr);
        EXPECT_EQ(VDSetCompression(ci, QT_FOURCC("2vuy"), 0, nullptr, 0, 0, 0), noErr);
        EXPECT_EQ(VDSetFrameRate(ci, 30 * kFixed1), noErr);
        QTClock_Drive(5000);
        timeBase_ = NewTimeBase();
        SetTimeBaseRate(timeBase_, kFixed1);
        EXPECT_EQ(VDSetTimeBase(ci, timeBase_), noErr);
        EXPECT_EQ(VDCompressOneFrameAsync(ci), noErr);
        if (type != USBSTANDIN_TYPE_KVM) {
            EXPECT_TRUE(Eventually([&] { return HasWaitingFrame(ci); }));
        }
        return ci;
    }
    void TearDown() override
    {
        for (ComponentInstance ci : instances_) VDSetCompressionOnOff(ci, 0);
        VdigEnv::TearDown();
        DisposeTimeBase(timeBase_);
    }
    bool HasWaitingFrame(ComponentInstance ci)
    {
        MUTEX_Lock(&G(ci)->mutex);
        const bool waiting = G(ci)->waiting != nullptr;
        MUTEX_Unlock(&G(ci)->mutex);
        return waiting;
    }
    bool Poll(ComponentInstance ci, Handout* h)
    {
        uint8_t done = 0, similarity = 9;
        *h = {QTClock_Now(), nullptr, 0, {}};
        EXPECT_EQ(VDCompressDone(ci, &done, &h->data, &h->size, &similarity, &h->time), noErr);
        EXPECT_EQ(similarity, 0);
        return done != 0;
    }
    // Polls every driven millisecond (a little real time in between, for the
    // capture thread) until `want` says stop; false after `limit` frames.
    bool PullUntil(ComponentInstance ci, const std::function<bool(const Handout&)>& want, int limit = 3000)
    {
        for (int frames = 0; frames < limit;) {
            Handout h;
            if (Poll(ci, &h)) {
                frames++;
                const bool stop = want(h);
                VDReleaseCompressBuffer(ci, h.data);
                if (stop) return true;
            }
            QTClock_Advance(1);
            usleep(200);
        }
        return false;
    }
    TimeBase timeBase_ = nullptr;
};

TEST_F(CaptureTest, HandOutsArePacedAtTheHostRateOnADrivenClock)
{
    ComponentInstance ci = StartCapture();
    std::vector<Handout> out;
    for (int poll = 0; out.size() < 400 && poll < 40000; poll++) {
        Handout h;
        if (Poll(ci, &h)) {
            EXPECT_EQ(h.size, 320 * 240 * 2);
            VDReleaseCompressBuffer(ci, h.data);
            out.push_back(h);
        }
        QTClock_Advance(1);
    }
    ASSERT_EQ(out.size(), 400u);
    EXPECT_EQ(out[0].at, 5000);  // the first at once
    EXPECT_EQ(out[0].time.scale, 600);
    EXPECT_EQ(out[0].time.base, timeBase_);
    // Until the ring of 120 fills, frame k is due k periods after the first
    // (each handed out up to 10 ms early).
    for (size_t k = 1; k < 120; k++)
        EXPECT_EQ(out[k].at - out[0].at, int64_t(float(k * 1000 + 1000) / 30.0f) - 10) << k;
    // Once it wraps the pace settles a little slower than the rate: the
    // ring's span counts one period more than its intervals.
    const double mean = double(out[399].at - out[279].at) / 120;
    EXPECT_GE(mean, 1000.0 / 30);
    EXPECT_LE(mean, 1000.0 / 30 * 1.01);
    for (size_t k = 1; k < out.size(); k++) {
        EXPECT_LE(out[k].at - out[k - 1].at, 66) << "never more than two periods apart";
        EXPECT_EQ(out[k].time.value, (out[k].at - 5000) * 600 / 1000) << "time base time at scale 600";
    }
}

TEST_F(CaptureTest, ClockRunningBackHandsOutAtOnceAndRestartsThePacing)
{
    ComponentInstance ci = StartCapture();
    int got = 0;
    for (int poll = 0; got < 10 && poll < 2000; poll++) {
        Handout h;
        if (Poll(ci, &h)) {
            got++;
            VDReleaseCompressBuffer(ci, h.data);
        }
        QTClock_Advance(1);
    }
    ASSERT_EQ(got, 10);
    Handout h;
    EXPECT_FALSE(Poll(ci, &h)) << "just handed out";
    QTClock_Set(QTClock_Now() - 20000);
    ASSERT_TRUE(Poll(ci, &h));
    VDReleaseCompressBuffer(ci, h.data);
    const int64_t restart = h.at;
    int64_t next = 0;
    for (int poll = 0; poll < 100 && !next; poll++) {
        QTClock_Advance(1);
        if (Poll(ci, &h)) {
            next = h.at;
            VDReleaseCompressBuffer(ci, h.data);
        }
    }
    EXPECT_EQ(next - restart, 56);  // two periods, handed out 10 ms early
}

// The ring of hand-outs made at 60 frames a second would put the first
// hand-out at 30 two seconds off; the cap of two periods from now (66 ms)
// brings it 10 ms early, at 56.
TEST_F(CaptureTest, NextHandOutIsNeverMoreThanTwoPeriodsAway)
{
    ComponentInstance ci = StartCapture();
    EXPECT_EQ(VDSetFrameRate(ci, 60 * kFixed1), noErr);
    int got = 0;
    Handout h;
    for (int poll = 0; got < 130 && poll < 20000; poll++) {
        if (Poll(ci, &h)) {
            got++;
            VDReleaseCompressBuffer(ci, h.data);
        }
        QTClock_Advance(1);
    }
    ASSERT_EQ(got, 130);
    EXPECT_EQ(VDSetFrameRate(ci, 30 * kFixed1), noErr);
    // The next hand-out under the old rate's due time, then one at the cap.
    int64_t last = 0;
    for (int poll = 0; poll < 100 && !last; poll++) {
        QTClock_Advance(1);
        if (Poll(ci, &h)) {
            last = h.at;
            VDReleaseCompressBuffer(ci, h.data);
        }
    }
    ASSERT_NE(last, 0);
    int64_t next = 0;
    for (int poll = 0; poll < 3000 && !next; poll++) {
        QTClock_Advance(1);
        if (Poll(ci, &h)) {
            next = h.at;
            VDReleaseCompressBuffer(ci, h.data);
        }
    }
    EXPECT_EQ(next - last, 56);
}

// While frames arrive the mode is detected again every 10 s of the host's
// clock, not at every grab.
TEST_F(CaptureTest, ModeIsDetectedAgainEveryTenSecondsWhileFramesArrive)
{
    UsbStandinGrabber* u = nullptr;
    ComponentInstance ci = StartCapture(&u);
    auto grabsMore = [&](int n) {
        const int target = UsbStandin_Grabs(u) + n;
        return Eventually([&] { return UsbStandin_Grabs(u) >= target; });
    };
    ASSERT_TRUE(grabsMore(1));
    const int detections = UsbStandin_Detections(u);
    ASSERT_TRUE(grabsMore(5));
    EXPECT_EQ(UsbStandin_Detections(u), detections);
    QTClock_Advance(9990);
    ASSERT_TRUE(grabsMore(3));
    EXPECT_EQ(UsbStandin_Detections(u), detections) << "within 10 s";
    QTClock_Advance(20);
    ASSERT_TRUE(grabsMore(3));
    EXPECT_EQ(UsbStandin_Detections(u), detections + 1);
    ASSERT_TRUE(grabsMore(5));
    EXPECT_EQ(UsbStandin_Detections(u), detections + 1);
    EXPECT_EQ(VDSetCompressionOnOff(ci, 0), noErr);
}

TEST_F(CaptureTest, LostSignalGivesTheNoSignalPictureAndItsReturnTheGrabbedFrames)
{
    UsbStandinGrabber* u = nullptr;
    ComponentInstance ci = StartCapture(&u);
    ASSERT_TRUE(PullUntil(ci, [](const Handout& h) { return !Uniform(h.data, h.size, 4); }));
    UsbStandin_SetMode(u, 0, 0, 0);
    const std::vector<uint8_t> blue = Blue2vuy();
    ASSERT_TRUE(PullUntil(ci, [&](const Handout& h) {
        return Uniform(h.data, h.size, 4) && memcmp(h.data, blue.data(), 4) == 0 && h.size == 320 * 240 * 2;
    }));
    UsbStandin_SetMode(u, 320, 240, 60000);
    ASSERT_TRUE(PullUntil(ci, [](const Handout& h) { return !Uniform(h.data, h.size, 4); }));
}

TEST_F(CaptureTest, FramesHeldAcrossAStopStayValidUntilGivenBack)
{
    ComponentInstance ci = StartCapture();
    std::vector<Handout> held;
    std::vector<std::vector<uint8_t>> copies;
    for (int poll = 0; held.size() < 3 && poll < 1000; poll++) {
        Handout h;
        if (Poll(ci, &h)) {
            held.push_back(h);
            copies.emplace_back(h.data, h.data + h.size);
        }
        QTClock_Advance(1);
        usleep(500);
    }
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(VDSetCompressionOnOff(ci, 0), noErr);  // stops capture
    EXPECT_FALSE(G(ci)->capturing);
    for (size_t i = 0; i < held.size(); i++)
        EXPECT_EQ(memcmp(held[i].data, copies[i].data(), copies[i].size()), 0) << i;
    for (const Handout& h : held) EXPECT_EQ(VDReleaseCompressBuffer(ci, h.data), noErr);
    EXPECT_EQ(VDReleaseCompressBuffer(ci, nullptr), noErr);
    MUTEX_Lock(&G(ci)->mutex);
    EXPECT_EQ(HASH_Size(G(ci)->frames), G(ci)->last ? 1 : 0) << "only the last frame is left";
    MUTEX_Unlock(&G(ci)->mutex);
}

// The host keeps a grabbed frame and the signal goes. The kept frame is
// never drawn over. A round counts when the kept frame was the last one
// grabbed when the signal went: then the no-signal picture went into a frame
// of the component's own (a grab finishing after the keep makes the round
// prove nothing, and it is tried again).
TEST_F(CaptureTest, FrameTheHostHoldsIsNeverDrawnOver)
{
    UsbStandinGrabber* u = nullptr;
    ComponentInstance ci = StartCapture(&u);
    ASSERT_TRUE(PullUntil(ci, [&](const Handout& h) { return !Uniform(h.data, h.size, 4); }));
    // The capture thread parks in its next grab, so the frame it grabbed
    // before stays the last one; the host takes that frame and keeps it.
    Handout kept{};
    for (int round = 0; round < 50 && !kept.data; round++) {
        UsbStandin_HoldGrabs(u, true);
        ASSERT_TRUE(Eventually([&] { return UsbStandin_HeldGrabs(u) == 1; }));
        for (int poll = 0; !kept.data && poll < 200; poll++) {
            Handout h;
            if (Poll(ci, &h)) {
                MUTEX_Lock(&G(ci)->mutex);
                const bool last = G(ci)->last && G(ci)->last->frame->buffer == h.data && !Uniform(h.data, h.size, 4);
                MUTEX_Unlock(&G(ci)->mutex);
                if (last)
                    kept = h;
                else
                    VDReleaseCompressBuffer(ci, h.data);
            }
            QTClock_Advance(1);
        }
        // The last frame was handed out and given back before the thread
        // parked: let it grab one more.
        if (!kept.data) UsbStandin_HoldGrabs(u, false);
    }
    ASSERT_NE(kept.data, nullptr);
    const std::vector<uint8_t> copy(kept.data, kept.data + kept.size);
    UsbStandin_SetMode(u, 0, 0, 0);
    UsbStandin_HoldGrabs(u, false);
    ASSERT_TRUE(PullUntil(ci, [](const Handout& h) { return Uniform(h.data, h.size, 4); }));
    MUTEX_Lock(&G(ci)->mutex);
    const ZetFrame* last = G(ci)->last;
    EXPECT_TRUE(last && last->frame->buffer != kept.data && last->dealloc == zet_frame_dealloc)
        << "the no-signal picture must take a frame of its own";
    MUTEX_Unlock(&G(ci)->mutex);
    EXPECT_EQ(memcmp(kept.data, copy.data(), copy.size()), 0);
    VDReleaseCompressBuffer(ci, kept.data);
}

TEST_F(CaptureTest, InputThatMayNotBeCapturedOffersOnlyTheNoSignalPicture)
{
    UsbStandinGrabber* u = nullptr;
    ComponentInstance ci = StartCapture(&u, USBSTANDIN_TYPE_KVM);
    const std::vector<uint8_t> blue = Blue2vuy();
    int frames = 0;
    EXPECT_TRUE(PullUntil(ci, [&](const Handout& h) {
        EXPECT_TRUE(Uniform(h.data, h.size, 4));
        EXPECT_EQ(memcmp(h.data, blue.data(), 4), 0);
        return ++frames == 10;
    }));
    EXPECT_EQ(UsbStandin_Grabs(u), 0);
}

TEST_F(CaptureTest, ExtraGiveBacksAreIgnored)
{
    ComponentInstance ci = StartCapture();
    Handout h;
    int polls = 0;
    while (!Poll(ci, &h) && polls++ < 100) QTClock_Advance(1);
    ASSERT_NE(h.data, nullptr);
    for (int i = 0; i < 3; i++) EXPECT_EQ(VDReleaseCompressBuffer(ci, h.data), noErr);
    int more = 0;
    for (int poll = 0; more < 5 && poll < 1000; poll++) {
        QTClock_Advance(1);
        if (Poll(ci, &h)) {
            more++;
            EXPECT_EQ(h.size, 320 * 240 * 2);
            VDReleaseCompressBuffer(ci, h.data);
        }
    }
    EXPECT_EQ(more, 5);
}

TEST_F(CaptureTest, GrabberWithoutAPictureIsNotAskedInABusyLoop)
{
    // The default policy stands in a size for the missing signal, so capture
    // runs and every grab fails at once.
    FakeGrabber* f = FakeDriver_AddGrabber(Fake(), 0, "FK-DARK");
    FakeGrabber_SetVideoMode(f, 0, 0, 0);
    QuickHalcyx_SetIdleWait(50);
    ComponentInstance ci = Open();
    ASSERT_EQ(VDSetCompressionOnOff(ci, 1), noErr);
    ASSERT_EQ(VDCompressOneFrameAsync(ci), noErr);
    ASSERT_TRUE(Eventually([&] { return FakeGrabber_CommandCount(f, HALCYX_IOC_GRABFRAME2_64) >= 2; }));
    const int before = FakeGrabber_CommandCount(f, HALCYX_IOC_GRABFRAME2_64);
    usleep(300 * 1000);
    // One grab per idle wait (about 6 in 300 ms), where a busy loop makes thousands.
    EXPECT_LE(FakeGrabber_CommandCount(f, HALCYX_IOC_GRABFRAME2_64) - before, 20);
    EXPECT_EQ(VDSetCompressionOnOff(ci, 0), noErr);
}

// Two failed grabs in a row make the capture thread wait for the host
// between grabs; a good grab ends that, so a single failure among good
// frames is grabbed again at once and the host's next frame is a grabbed
// one, not the no-signal picture it would otherwise have to take first. The
// idle wait is made longer than the test can wait: only a grab the thread
// makes of its own accord moves the count on.
TEST_F(CaptureTest, SingleFailedGrabAfterGoodOnesIsTriedAgainAtOnce)
{
    FakeGrabber* f = FakeDriver_AddGrabber(Fake(), 0, "FK-DROP");
    FakeGrabber_SetVideoMode(f, 320, 240, 60000);
    ComponentInstance ci = Open();
    ASSERT_EQ(VDSetCompressionOnOff(ci, 1), noErr);
    ASSERT_EQ(VDCompressOneFrameAsync(ci), noErr);
    const auto grabs = [&] { return FakeGrabber_CommandCount(f, HALCYX_IOC_GRABFRAME2_64); };
    ASSERT_TRUE(Eventually([&] { return grabs() >= 1; }));
    // Two failures in a row, then good grabs again (one grab may be under
    // way when the failures are queued).
    int before = grabs();
    FakeGrabber_QueueResult(f, ZET_FRAME_ERROR);
    FakeGrabber_QueueResult(f, ZET_FRAME_ERROR);
    ASSERT_TRUE(Eventually([&] { return grabs() >= before + 4; }));
    QuickHalcyx_SetIdleWait(600000);
    before = grabs();
    FakeGrabber_QueueResult(f, ZET_FRAME_ERROR);
    EXPECT_TRUE(Eventually([&] { return grabs() >= before + 3; }));
    EXPECT_EQ(VDSetCompressionOnOff(ci, 0), noErr);
}

// ---------------------------------------------------------------------------
// The capture rectangle: the grabber crops before it turns the picture, so
// for a quarter turn the digitizer rectangle (in the turned picture) is asked
// for with x and y, width and height exchanged.

struct TurnCase {
    const char* name;
    int32_t rotation;
    zet_rect crop;  // asked of the grabber for the digitizer rectangle below
};
void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class CaptureTurnTest : public CaptureTest, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(CaptureTurnTest, GrabberIsAskedForTheDigitizerRectangleBeforeTheTurn)
{
    const TurnCase& c = GetParam();
    AddUsb(0, "HX-TURN", 320, 240);
    SavePrefs([&](ZetPrefsQT* p) {
        p->params.resPolicy = 0;
        p->params.rotationMode = c.rotation;
    });
    ComponentInstance ci = Open();
    ASSERT_EQ(VDSetCompressionOnOff(ci, 1), noErr);
    ASSERT_EQ(VDSetCompression(ci, QT_FOURCC("2vuy"), 0, nullptr, 0, 0, 0), noErr);
    Rect r{8, 16, 208, 176};  // top, left, bottom, right: 160 wide, 200 high
    ASSERT_EQ(VDSetDigitizerRect(ci, &r), noErr);
    ASSERT_EQ(VDGetDigitizerRect(ci, &r), noErr);
    EXPECT_EQ((std::vector<int>{r.top, r.left, r.bottom, r.right}), (std::vector<int>{8, 16, 208, 176}));
    ASSERT_EQ(VDCompressOneFrameAsync(ci), noErr);
    ASSERT_TRUE(Eventually([&] { return HasWaitingFrame(ci); }));  // grabbed with that crop
    MUTEX_Lock(&G(ci)->mutex);
    const zet_rect asked = G(ci)->captureRect;
    MUTEX_Unlock(&G(ci)->mutex);
    EXPECT_EQ((std::vector<int32_t>{asked.x, asked.y, asked.width, asked.height}),
              (std::vector<int32_t>{c.crop.x, c.crop.y, c.crop.width, c.crop.height}));
    Handout h;
    ASSERT_TRUE(PullUntil(ci, [&](const Handout& got) {
        h = got;
        return true;
    }));
    EXPECT_EQ(h.size, 160 * 200 * 2);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CaptureTurnTest,
    ::testing::Values(TurnCase{"NoTurnKeepsTheRectangle", 0, {16, 8, 160, 200}},
                      TurnCase{"CounterClockwiseQuarterTurnExchangesTheSides", 1, {8, 16, 200, 160}},
                      TurnCase{"ClockwiseQuarterTurnExchangesTheSides", 2, {8, 16, 200, 160}},
                      TurnCase{"HalfTurnKeepsTheRectangle", 3, {16, 8, 160, 200}}),
    [](const ::testing::TestParamInfo<TurnCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The no-signal picture from a file.

class NoSignalPictureTest : public VdigEnv {
protected:
    // A picture drawn into a frame of w x h in 24-bit BGR.
    std::vector<uint8_t> Draw(const char* imagePath, bool scale, int32_t w, int32_t h)
    {
        ComponentInstance ci = Open();
        QuickHalcyxGlobals* g = G(ci);
        MUTEX_Lock(&g->mutex);
        ZetPrefsQT_SetNoSignalImagePath(&g->params, imagePath);
        g->params.scaleNoSignalImage = scale;
        g->format = &kQuickHalcyxImageFormatList[0];
        g->captureRect = {0, 0, w, h};
        ZetFrame* f = zet_frame_alloc(g);
        EXPECT_NE(f, nullptr);
        std::vector<uint8_t> out;
        if (f) {
            zet_frame_empty(g, f);
            EXPECT_TRUE(f->flags & kZetFramePicture);
            EXPECT_EQ(f->frame->image_len, uint32_t(w * h * 3));
            const auto* p = static_cast<const uint8_t*>(f->frame->buffer);
            out.assign(p, p + f->frame->image_len);
            zet_frame_empty(g, f);  // drawn once only
            zet_frame_release(f);
        }
        g->captureRect = {};
        MUTEX_Unlock(&g->mutex);
        Close(ci);
        return out;
    }
    void WritePng(const std::string& path, int w, int h, const std::function<uint32_t(int, int)>& rgb)
    {
        std::vector<uint8_t> pixels(size_t(w) * h * 3);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                const uint32_t c = rgb(x, y);
                uint8_t* p = &pixels[(size_t(y) * w + x) * 3];
                p[0] = uint8_t(c >> 16), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c);
            }
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = uint32_t(w);
        image.height = uint32_t(h);
        image.format = PNG_FORMAT_RGB;
        ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr));
    }
    // The RGB of pixel (x, y) of a BGR picture of width w.
    static uint32_t At(const std::vector<uint8_t>& bgr, int32_t w, int32_t x, int32_t y)
    {
        const uint8_t* p = &bgr[(size_t(y) * w + x) * 3];
        return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
};

// A 100 x 100 picture: top row red 200, bottom row green 200, the rest of
// the left and right columns blue 200, the inside (90, 60, 30).
uint32_t Framed(int x, int y)
{
    if (y == 0) return 0xC80000;
    if (y == 99) return 0x00C800;
    if (x == 0 || x == 99) return 0x0000C8;
    return 0x5A3C1E;
}

TEST_F(NoSignalPictureTest, SmallPictureIsCentredOnItsBorderColour)
{
    WritePng(Path("framed.png"), 100, 100, Framed);
    const std::vector<uint8_t> bgr = Draw(Path("framed.png").c_str(), false, 640, 480);
    ASSERT_EQ(bgr.size(), 640u * 480 * 3);
    // Border average: R 20000 / 396, G 20000 / 396, B 39200 / 396.
    const uint32_t background = 50u << 16 | 50u << 8 | 98u;
    EXPECT_EQ(At(bgr, 640, 0, 0), background);
    EXPECT_EQ(At(bgr, 640, 639, 479), background);
    EXPECT_EQ(At(bgr, 640, 269, 240), background);
    EXPECT_EQ(At(bgr, 640, 270, 190), 0xC80000u);  // the picture's top-left corner
    EXPECT_EQ(At(bgr, 640, 270, 240), 0x0000C8u);
    EXPECT_EQ(At(bgr, 640, 369, 289), 0x00C800u);  // its bottom-right corner
    EXPECT_EQ(At(bgr, 640, 320, 240), 0x5A3C1Eu);
    EXPECT_EQ(At(bgr, 640, 370, 240), background);
}

TEST_F(NoSignalPictureTest, ScaledPictureIsCutToTheFramesShapeAndFillsIt)
{
    // 300 x 100 in thirds: red, green, blue. A 4:3 frame takes its middle
    // 133 columns (83 to 216): a red edge, green, a blue edge.
    WritePng(Path("thirds.png"), 300, 100, [](int x, int) { return x < 100 ? 0xFF0000u : x < 200 ? 0x00FF00u : 0x0000FFu; });
    const std::vector<uint8_t> bgr = Draw(Path("thirds.png").c_str(), true, 320, 240);
    ASSERT_EQ(bgr.size(), 320u * 240 * 3);
    EXPECT_EQ(At(bgr, 320, 10, 120), 0xFF0000u);
    EXPECT_EQ(At(bgr, 320, 160, 0), 0x00FF00u);
    EXPECT_EQ(At(bgr, 320, 160, 239), 0x00FF00u);
    EXPECT_EQ(At(bgr, 320, 310, 120), 0x0000FFu);
}

TEST_F(NoSignalPictureTest, UnreadablePictureGivesTheNoSignalColour)
{
    for (const char* path : {"/nonexistent/picture.png", ""}) {
        const std::vector<uint8_t> bgr = Draw(path, false, 64, 48);
        ASSERT_EQ(bgr.size(), 64u * 48 * 3);
        for (int i = 0; i < 64 * 48; i++) ASSERT_EQ(At(bgr, 64, i % 64, i / 64), 0x0000FFu) << path;
    }
}

TEST(BorderColourTest, SidesChooseRowsColumnsOrBoth)
{
    std::vector<uint8_t> argb(100 * 100 * 4);
    for (int y = 0; y < 100; y++)
        for (int x = 0; x < 100; x++) {
            const uint32_t c = Framed(x, y);
            uint8_t* p = &argb[size_t(y * 100 + x) * 4];
            p[0] = 255, p[1] = uint8_t(c >> 16), p[2] = uint8_t(c >> 8), p[3] = uint8_t(c);
        }
    const ImageIOBitmap image{argb.data(), 100, 100, 400};
    struct Case {
        int sides;
        uint8_t rgb[3];
    };
    // Corners count always (two red, two green); sides 1 adds the rows' 196
    // inner pixels, sides 2 the columns' 196 (blue).
    const Case cases[] = {{0, {100, 100, 0}}, {1, {100, 100, 0}}, {2, {2, 2, 196}}, {3, {50, 50, 98}}};
    for (const Case& c : cases) {
        uint8_t rgb[3] = {};
        ASSERT_TRUE(zet_frame_image_bg_color(&image, c.sides, rgb));
        EXPECT_EQ(std::vector<uint8_t>(rgb, rgb + 3), std::vector<uint8_t>(c.rgb, c.rgb + 3)) << c.sides;
    }
    const ImageIOBitmap empty{};
    uint8_t rgb[3];
    EXPECT_FALSE(zet_frame_image_bg_color(&empty, 3, rgb));
}

}  // namespace
