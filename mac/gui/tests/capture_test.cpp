// The capture engine: the pure parts (pacing, statistics window, format
// word) as tables, then the capture thread against the scripted grabber:
// the state table, mode changes at the tenth-of-a-hertz boundary, the
// request queue with and without coalescing, wake-ups that end waits, the
// settings it follows, pause and stop.
#include "mac/gui/tests/capture_test_util.h"

#include "mac/gui/ZetKVM.h"
#include "mac/gui/ZetPrefs.h"

#include <atomic>
#include <cmath>
#include <string>

namespace {

// ---- Pacing --------------------------------------------------------------------------------

struct PaceCase {
    // One row of the pacing table: the arguments of ZetCapture_Pace, then the kind and length of
    // the pause it must answer with. Times are relative to a fixed "now", so the rows stay
    // readable.
    const char* name;
    bool preview;
    bool settings;
    bool limit;
    float maxFps;
    // False passes a null window, the case where there is no history to pace against yet.
    bool window;
    double start;  // relative to now
    int32_t frames;
    ZetPace::Kind kind;
    int64_t amount;  // milliseconds for a delay, nanoseconds for a wait
};

// googletest finds this by argument-dependent lookup when it prints a parameter; without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const PaceCase& c, std::ostream* os)
{
    *os << c.name;
}

class Pacing : public testing::TestWithParam<PaceCase> {};

// Rows of kind None check the kind alone; their amount is not compared.
TEST_P(Pacing, WaitFollowsTheHistory)
{
    const PaceCase& c = GetParam();
    const double now = 5000.0;
    // The window ends at "now" and has no byte counts. A row varies just its start and its number
    // of frames, which are the inputs that place the next frame in time.
    const _ZetFrameStat window{now + c.start, now, c.frames, 0, 0};
    const ZetPace p = ZetCapture_Pace(c.preview, c.settings, c.limit, c.maxFps, c.window ? &window : nullptr, now);
    EXPECT_EQ(p.kind, c.kind);
    if (c.kind == ZetPace::Delay) {
        EXPECT_EQ(p.milliseconds, c.amount);
    }
    // The wait is truncated to whole nanoseconds: within one of the exact value.
    if (c.kind == ZetPace::Wait) {
        EXPECT_NEAR(static_cast<double>(p.nanoseconds), static_cast<double>(c.amount), 1.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Pacing,
    testing::Values(
        PaceCase{"PreviewIsOneFrameASecond", true, true, true, 30, true, 0, 3, ZetPace::Delay, 1000},
        PaceCase{"NoSettingsNoWait", false, false, true, 30, true, 0, 3, ZetPace::None, 0},
        PaceCase{"LimitOffNoWait", false, true, false, 30, true, 0, 3, ZetPace::None, 0},
        PaceCase{"ZeroFpsNoWait", false, true, true, 0, true, 0, 3, ZetPace::None, 0},
        PaceCase{"NoWindowNoWait", false, true, true, 30, false, 0, 3, ZetPace::None, 0},
        PaceCase{"LateFrameNoWait", false, true, true, 30, true, -0.1, 2, ZetPace::None, 0},
        PaceCase{"AtMostOneAndAHalfPeriods", false, true, true, 30, true, 0, 3, ZetPace::Wait, 50000000},
        PaceCase{"UntilTheFrameIsDue", false, true, true, 30, true, -0.02, 2, ZetPace::Wait, 13333333},
        PaceCase{"OneFpsWaitsASecond", false, true, true, 1, true, 0, 2, ZetPace::Wait, 1000000000}),
    [](const testing::TestParamInfo<PaceCase>& i) { return std::string(i.param.name); });

// The cap must hold however far the history runs ahead of the limit.
TEST(PacingLimit, ThirtyFpsNeverWaitsLongerThanFiftyMilliseconds)
{
    for (int frames = 1; frames < 200; ++frames) {
        // The window starts at "now", so the uncapped wait grows with the frame count: 199 frames
        // would mean 198 / 30 = 6.6 s. From 3 frames on, the 50 ms cap is what decides.
        const _ZetFrameStat window{100.0, 100.5, frames, 0, 0};
        const ZetPace p = ZetCapture_Pace(false, true, true, 30.0f, &window, 100.0);
        if (p.kind == ZetPace::Wait) {
            EXPECT_LE(p.nanoseconds, 50000000);
        }
    }
}

// ---- Statistics window ----------------------------------------------------------------------------

struct History {
    // A ring: position is the next slot to write and, once the ring is full, also the slot of the
    // oldest entry. count stops growing at ZetHistorySize.
    _ZetHistoryEntry entries[ZetHistorySize]{};
    int32_t count = 0;
    int32_t position = 0;
    // Writes as the capture thread does.
    void Add(double time, uint64_t sent, uint64_t received)
    {
        // The byte figures are running totals, not amounts per frame, so the traffic of a window
        // is the difference between two entries.
        entries[position] = _ZetHistoryEntry{time, {sent, received}};
        position++;
        // This must come before the wrap below: the write into the last slot leaves position equal
        // to ZetHistorySize, and copying it now is what brings count to its full value. After the
        // wrap it would copy 0.
        if (count < ZetHistorySize) count = position;
        if (position >= ZetHistorySize) position = 0;
    }
};

// One row of the statistics table: how the ring is filled, then whether a window is expected and
// which part of the history it spans.
struct StatCase {
    const char* name;
    // Rows that expect a window use 4. The NotCapturing row has ample history but state 3, so the
    // state alone must refuse it.
    int32_t state;
    int frames;        // frames written, one every `step` seconds from 0
    double step;
    bool answer;
    double start;
    double end;
    // Counts the frames at both ends, so it is one more than the number of steps between start and
    // end.
    int32_t windowFrames;
};

void PrintTo(const StatCase& c, std::ostream* os)
{
    *os << c.name;
}

class FrameStat : public testing::TestWithParam<StatCase> {};

// Fills a ring with evenly spaced frames and compares the window found in it with the row. The
// steps, 0.125 and 15, are exact in binary, so the start and end times come out exact too.
TEST_P(FrameStat, WindowCoversThreeToTenSeconds)
{
    const StatCase& c = GetParam();
    History h;
    // Frame i carries totals of 100 * i and 1000 * i, so a window over n steps must report 100 * n
    // bytes sent and 1000 * n received, wherever it begins.
    for (int i = 0; i < c.frames; ++i) h.Add(i * c.step, 100u * i, 1000u * i);
    _ZetFrameStat s{};
    // The 3.0 is the shortest history, in seconds, that gives an answer. This has to be an ASSERT:
    // the checks below read s, which means something just when a window was found.
    ASSERT_EQ(ZetCapture_FrameStat(h.entries, h.count, h.position, c.state, 3.0, &s), c.answer);
    if (!c.answer) return;
    EXPECT_DOUBLE_EQ(s.start, c.start);
    EXPECT_DOUBLE_EQ(s.end, c.end);
    EXPECT_EQ(s.frames, c.windowFrames);
    // Steps, not frames: from 0.0 to 3.0 at 0.125 there are 24 steps but 25 frames, giving 2400
    // bytes sent. llround keeps a tiny division error from dropping a step.
    const uint64_t span = static_cast<uint64_t>(std::llround((c.end - c.start) / c.step));
    EXPECT_EQ(s.bytesSent, 100u * span);
    EXPECT_EQ(s.bytesReceived, 1000u * span);
}

// At 0.125 s a frame, 24 frames span 2.875 s and are refused, while 25 span exactly 3.0 s and are
// accepted. With 161 frames the last is at 20.0, so ten seconds back is 10.0, or 81 frames. With
// 450 the last is at 449 * 0.125 = 56.125 and the window starts at 46.125. Two frames 15 s apart
// are both kept although they exceed ten seconds, since a rate needs two points.
INSTANTIATE_TEST_SUITE_P(
    Table, FrameStat,
    testing::Values(StatCase{"NotCapturing", 3, 50, 0.125, false, 0, 0, 0},
                    StatCase{"Empty", 4, 0, 0.125, false, 0, 0, 0},
                    StatCase{"UnderThreeSeconds", 4, 24, 0.125, false, 0, 0, 0},
                    StatCase{"ThreeSeconds", 4, 25, 0.125, true, 0.0, 3.0, 25},
                    StatCase{"LastTenSecondsOnly", 4, 161, 0.125, true, 10.0, 20.0, 81},
                    StatCase{"WrappedRing", 4, 450, 0.125, true, 46.125, 56.125, 81},
                    StatCase{"NeverFewerThanTwoFrames", 4, 2, 15.0, true, 0.0, 15.0, 2}),
    [](const testing::TestParamInfo<StatCase>& i) { return std::string(i.param.name); });

// ---- Format word --------------------------------------------------------------------------------

struct FormatCase {
    const char* name;
    // The word in force before the call. Rows with stray bits here show which parts are replaced
    // and which survive.
    uint32_t previous;
    bool settings;
    int32_t captureFormat;
    int32_t rotation;
    uint32_t word;
};

void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.name;
}

class FormatWord : public testing::TestWithParam<FormatCase> {};

// The fixed 0x18 is the word a capture without settings must get, whatever the previous word was.
TEST_P(FormatWord, FromTheSettings)
{
    const FormatCase& c = GetParam();
    EXPECT_EQ(ZetCapture_FormatWord(c.previous, 0x18, c.settings, c.captureFormat, c.rotation), c.word);
}

// The format replaces the low part of the word and the rotation sits at bits 20 and 21, so
// rotation 3 adds 0x300000. In OtherBitsKept, 0x800F0018 loses 0x18, gains 0x500 and 0x200000, and
// keeps 0x800F0000: 0x802F0500. Rotations outside 0 to 3 clear the field instead of spilling into
// neighbouring bits.
INSTANTIATE_TEST_SUITE_P(Table, FormatWord,
                         testing::Values(FormatCase{"NoSettingsRgb24", 0x300500, false, 1, 2, 0x18},
                                         FormatCase{"Colour", 0x18, true, 0, 0, 0x18},
                                         FormatCase{"Greyscale", 0x18, true, 1, 0, 0x500},
                                         FormatCase{"QuarterTurn", 0x18, true, 0, 1, 0x100018},
                                         FormatCase{"OtherQuarterTurn", 0x18, true, 0, 2, 0x200018},
                                         FormatCase{"HalfTurn", 0x18, true, 0, 3, 0x300018},
                                         FormatCase{"RotationFourIsNone", 0x300018, true, 0, 4, 0x18},
                                         FormatCase{"NegativeRotationIsNone", 0x18, true, 0, -1, 0x18},
                                         FormatCase{"UnknownFormatIsColour", 0x18, true, 7, 0, 0x18},
                                         FormatCase{"OtherBitsKept", 0x800F0018, true, 1, 2, 0x802F0500}),
                         [](const testing::TestParamInfo<FormatCase>& i) { return std::string(i.param.name); });

// ---- The capture thread ----------------------------------------------------------------------------

using Capture = FakeCaptureTest;

TEST_F(Capture, WithoutObserversNoThreadRuns)
{
    // With true the clock runs through waits by itself, so timed behaviour finishes quickly. With
    // false, time stands still and a waiting thread moves on just when something wakes it.
    auto clock = std::make_shared<TestClock>(true);
    auto c = MakeCapture(clock);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->state(), ZetCaptureState_Detecting);
    EXPECT_TRUE(c->previewMode());
    EXPECT_EQ(c->captureFormat(), 0x18u);
    // Counted after creation, so commands sent while the capture was being made do not matter. The
    // other tests take their "before" counts at this point for the same reason.
    const int detections = Count(HALCYX_IOC_DETECT_VIDEO_MODE);
    c->stop();
    // A timeout of zero succeeds because no thread was ever started, so there is nothing to wait
    // for.
    EXPECT_TRUE(c->waitUntilEnded(std::chrono::milliseconds(0)));
    EXPECT_EQ(Count(HALCYX_IOC_DETECT_VIDEO_MODE), detections);
    EXPECT_EQ(ZetCapture::captureWithDevice(nullptr), nullptr);
}

TEST_F(Capture, FourFailedDetectionsStopTheCapture)
{
    auto clock = std::make_shared<TestClock>(true);
    auto c = MakeCapture(clock);
    ASSERT_TRUE(c);
    // Set after MakeCapture, so creation itself does not run into the error.
    FakeGrabber_SetError(fake_, HALCYX_IOC_DETECT_VIDEO_MODE, 5);
    const int before = Count(HALCYX_IOC_DETECT_VIDEO_MODE);
    auto rec = std::make_shared<Recorder>(true);  // stays in preview: nothing ends a delay early
    c->addObserver(rec);
    ASSERT_TRUE(c->waitUntilEnded(std::chrono::seconds(10)));
    EXPECT_EQ(c->state(), ZetCaptureState_Stopped);
    // The three earlier failures are not announced; the observer hears one state change, the final
    // one.
    EXPECT_EQ(rec->states(), std::vector<int32_t>{ZetCaptureState_Stopped});
    EXPECT_EQ(Count(HALCYX_IOC_DETECT_VIDEO_MODE) - before, 4);
    // Half a second after each of the first three.
    EXPECT_EQ(clock->waits(), (std::vector<int64_t>{500000000, 500000000, 500000000}));
}

// Runs the same capture with and without the pause and tells them apart by the first wait the
// clock recorded.
TEST_F(Capture, PauseBeforeCaptureWaitsTwoSecondsBeforeTheFirstCycle)
{
    for (bool pause : {true, false}) {
        SCOPED_TRACE(pause ? "asked" : "not asked");
        auto clock = std::make_shared<TestClock>(true);
        auto c = MakeCapture(clock);
        ASSERT_TRUE(c);
        c->setPauseBeforeCapture(pause);
        const int before = Count(HALCYX_IOC_DETECT_VIDEO_MODE);
        auto rec = std::make_shared<Recorder>(true);
        c->addObserver(rec);
        ASSERT_TRUE(Eventually([&] { return rec->frames() >= 1; }));
        EXPECT_GE(Count(HALCYX_IOC_DETECT_VIDEO_MODE) - before, 1);
        // The first wait is the pause; without it, the first is the
        // preview's second between frames, which the thread may begin only
        // after the frame has reached the observer.
        ASSERT_TRUE(Eventually([&] { return !clock->waits().empty(); }));
        const auto waits = clock->waits();
        EXPECT_EQ(waits[0], pause ? 2000000000 : 1000000000);
        c->stop();
        ASSERT_TRUE(c->waitUntilEnded(std::chrono::seconds(10)));
    }
}

// Compares the number of detections over the same stretch of capture time with the check off and
// on.
TEST_F(Capture, VideoModeIsDetectedAgainEveryIntervalUnlessItIsOff)
{
    struct Row {
        const char* name;
        double interval;  // seconds of capture time; 0 is off
        bool again;
    } rows[] = {{"Off", 0.0, false}, {"EveryTwoAndAHalfSeconds", 2.5, true}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        auto defaults = std::make_shared<ZetMemoryDefaults>();
        // Stored before the settings object is made, so the value is read from the defaults rather
        // than passed through a setter.
        defaults->setDouble(ZetKey_VideoModeCheckInterval, r.interval);
        auto prefs = ZetPrefs::prefsWithDefaults(defaults, {});
        ASSERT_FLOAT_EQ(prefs->videoModeCheckInterval(), float(r.interval));
        auto clock = std::make_shared<TestClock>(true);
        auto c = MakeCapture(clock);
        ASSERT_TRUE(c);
        c->setPrefs(prefs);
        const int before = Count(HALCYX_IOC_DETECT_VIDEO_MODE);
        auto rec = std::make_shared<Recorder>(true);  // a second of capture time per frame
        c->addObserver(rec);
        ASSERT_TRUE(Eventually([&] { return rec->frames() >= 10; }));
        const int detections = Count(HALCYX_IOC_DETECT_VIDEO_MODE) - before;
        // Ten preview frames cover about nine seconds. An interval of 2.5 s, noticed in steps of
        // one second, comes round roughly every three, so three detections is a lower bound with
        // room for timing. With the check off, the first detection is the sole one.
        if (r.again)
            EXPECT_GE(detections, 3);
        else
            EXPECT_EQ(detections, 1);
        c->stop();
        ASSERT_TRUE(c->waitUntilEnded(std::chrono::seconds(10)));
    }
}

TEST_F(Capture, NoSignalRetriesEveryHalfSecondAndNeverStops)
{
    // A mode of all zeros is how the fake reports that no signal is present. Unlike a failing
    // detection, this must not count towards stopping.
    FakeGrabber_SetVideoMode(fake_, 0, 0, 0);
    auto clock = std::make_shared<TestClock>(true);
    auto c = MakeCapture(clock);
    ASSERT_TRUE(c);
    const int before = Count(HALCYX_IOC_DETECT_VIDEO_MODE);
    auto rec = std::make_shared<Recorder>(true);  // stays in preview: nothing ends a delay early
    c->addObserver(rec);
    ASSERT_TRUE(Eventually([&] { return Count(HALCYX_IOC_DETECT_VIDEO_MODE) - before >= 8; }));
    EXPECT_EQ(c->state(), ZetCaptureState_NoSignal);
    EXPECT_FALSE(c->stopped());
    // Eight or more detections give one entry: the observer is told of a change of state, not of
    // each retry.
    EXPECT_EQ(rec->states(), std::vector<int32_t>{ZetCaptureState_NoSignal});
    const auto waits = clock->waits();
    // Eight detections have seven waits between them; the thread may already have begun another.
    ASSERT_GE(waits.size(), 7u);
    for (int64_t w : waits) EXPECT_EQ(w, 500000000);
    EXPECT_EQ(rec->frames(), 0);
    EXPECT_FALSE(c->videoMode(nullptr));
}

TEST_F(Capture, ModeNotSupportedForCaptureIsUnsupportedWithoutGrabs)
{
    vesa_videomode mode{};
    mode.VerFrequency = 60000;
    mode.HorAddrTime = 64;
    mode.VerAddrTime = 48;
    // 0x07 further down adds the single bit 0x04 to this value and changes nothing else, so that
    // bit alone decides between Unsupported and Capturing.
    mode.Type = 0x03;  // valid and enabled, not supported for capture
    FakeGrabber_SetProperty(fake_, ZetKey_CurrentVGAMode, &mode, sizeof mode);
    auto clock = std::make_shared<TestClock>(true);
    auto c = MakeCapture(clock);
    ASSERT_TRUE(c);
    const int grabs = Count(HALCYX_IOC_GRABFRAME2);
    const int detections = Count(HALCYX_IOC_DETECT_VIDEO_MODE);
    auto rec = std::make_shared<Recorder>();
    c->addObserver(rec);
    ASSERT_TRUE(Eventually([&] { return Count(HALCYX_IOC_DETECT_VIDEO_MODE) - detections >= 5; }));
    EXPECT_EQ(c->state(), ZetCaptureState_Unsupported);
    EXPECT_EQ(Count(HALCYX_IOC_GRABFRAME2), grabs);
    EXPECT_EQ(rec->frames(), 0);
    // Checked before the mode is made capturable, because from then on waits of other lengths may
    // be recorded.
    for (int64_t w : clock->waits()) EXPECT_EQ(w, 500000000);
    // The same mode supported for capture is captured.
    mode.Type = 0x07;
    FakeGrabber_SetProperty(fake_, ZetKey_CurrentVGAMode, &mode, sizeof mode);
    ASSERT_TRUE(Eventually([&] { return rec->frames() >= 2; }));
    EXPECT_EQ(c->state(), ZetCaptureState_Capturing);
}

// Forces a detection in the next cycle and waits until a cycle after it
// delivered a frame.
void Redetect(const std::shared_ptr<ZetCapture>& c, Recorder& rec, FakeGrabber* fake)
{
    // Taken before the request, so the detection it causes cannot slip in unnoticed. Callers set
    // the new video mode before calling, so that detection already sees it.
    const int detections = FakeGrabber_CommandCount(fake, HALCYX_IOC_DETECT_VIDEO_MODE);
    ioctl_setparams params{};
    params.flags = 0x20;
    params.grab_flags_mask = 0x20000;
    ASSERT_TRUE(c->setGrabParams(&params));
    ASSERT_TRUE(Eventually([&] { return FakeGrabber_CommandCount(fake, HALCYX_IOC_DETECT_VIDEO_MODE) > detections; }));
    const int frames = rec.frames();
    // The first new frame may come from a grab that was already under way. The second is grabbed
    // after the detection was seen, so any mode event has reached the recorder by then.
    ASSERT_TRUE(Eventually([&] { return rec.frames() >= frames + 2; }));
}

// Rates are in thousandths of a hertz and compared after rounding to tenths: 60000 and 60049 both
// give 60.0, while 60050 gives 60.1. That is why a step of 49 raises no event and the following
// step of 1 does.
TEST_F(Capture, ModeChangesAtATenthOfAHertz)
{
    auto clock = std::make_shared<TestClock>(true);
    auto c = MakeCapture(clock);
    ASSERT_TRUE(c);
    auto rec = std::make_shared<Recorder>();
    c->addObserver(rec);
    ASSERT_TRUE(Eventually([&] { return rec->frames() >= 2; }));
    ASSERT_EQ(rec->modes().size(), 1u);
    EXPECT_EQ(rec->modes()[0].vfreq, 60000);
    EXPECT_EQ(rec->states(), std::vector<int32_t>{ZetCaptureState_Capturing});

    FakeGrabber_SetVideoMode(fake_, 64, 48, 60049);
    Redetect(c, *rec, fake_);
    EXPECT_EQ(rec->modes().size(), 1u);
    ioctl_videomode mode{};
    ASSERT_TRUE(c->videoMode(&mode));
    EXPECT_EQ(mode.vfreq, 60049);  // stored without a change event

    FakeGrabber_SetVideoMode(fake_, 64, 48, 60050);
    Redetect(c, *rec, fake_);
    ASSERT_EQ(rec->modes().size(), 2u);
    EXPECT_EQ(rec->modes()[1].vfreq, 60050);

    // The rate stays the same here, so the new width alone must raise the event.
    FakeGrabber_SetVideoMode(fake_, 80, 48, 60050);
    Redetect(c, *rec, fake_);
    ASSERT_EQ(rec->modes().size(), 3u);
    EXPECT_EQ(rec->modes()[2].width, 80);
}

// A target of capture-thread requests.
struct Counter {
    int value = 0;
    // Coalescing compares arguments through this, so two separate objects with the same value
    // count as the same request.
    bool isEqual(const Counter* other) const { return value == other->value; }
};
// Records what ran and where. The fields are atomic because the capture thread writes them while
// the test thread polls them.
struct Worker {
    std::atomic<int> runs{0};
    std::atomic<bool> onCaptureThread{true};
    // Set when the object is built, so a Worker must be created on the test thread for the thread
    // check in work() to mean anything.
    std::thread::id caller = std::this_thread::get_id();
    void work(const std::shared_ptr<Counter>&)
    {
        runs++;
        if (std::this_thread::get_id() == caller) onCaptureThread = false;
    }
    // Adds 100 rather than 1, so a single total shows how often each of the two methods ran.
    void other(const std::shared_ptr<Counter>&) { runs += 100; }
};

TEST_F(Capture, EqualRequestsCoalesceUnlessAskedNotTo)
{
    auto clock = std::make_shared<TestClock>(true);
    auto c = MakeCapture(clock);
    ASSERT_TRUE(c);
    auto rec = std::make_shared<Recorder>();
    c->addObserver(rec);
    ASSERT_TRUE(Eventually([&] { return rec->frames() >= 1; }));
    auto worker = std::make_shared<Worker>();

    // Hold the capture thread inside a grab while the requests are queued.
    FakeGrabber_HoldGrabs(fake_, true);
    // Queueing may start just after the thread is known to be held; otherwise it could serve a
    // request before the next one arrives, and the counts would vary.
    ASSERT_TRUE(FakeGrabber_WaitHeld(fake_, 1));
    auto a = std::make_shared<Counter>();
    auto equal = std::make_shared<Counter>();  // another object, equal by isEqual
    c->performOnCaptureThread(&Worker::work, worker, a);
    c->performOnCaptureThread(&Worker::work, worker, a);
    c->performOnCaptureThread(&Worker::work, worker, equal);
    EXPECT_EQ(c->waitingRequests(), 1u);
    FakeGrabber_HoldGrabs(fake_, false);
    ASSERT_TRUE(Eventually([&] { return worker->runs == 1 && c->waitingRequests() == 0; }));

    FakeGrabber_HoldGrabs(fake_, true);
    ASSERT_TRUE(FakeGrabber_WaitHeld(fake_, 1));
    // Five requests remain from these six calls: two that opted out of coalescing, one for another
    // method, one for another target, and one for the two equal calls with a null argument.
    c->performOnCaptureThread(&Worker::work, worker, a, false);
    c->performOnCaptureThread(&Worker::work, worker, a, false);
    c->performOnCaptureThread(&Worker::other, worker, a);                   // another selector
    c->performOnCaptureThread(&Worker::work, std::make_shared<Worker>(), a);  // another target
    c->performOnCaptureThread(&Worker::work, worker, std::shared_ptr<Counter>());
    c->performOnCaptureThread(&Worker::work, worker, std::shared_ptr<Counter>());
    EXPECT_EQ(c->waitingRequests(), 5u);
    // Cancelling matches on method, target and argument together. It removes the null request and
    // leaves the two with argument a, so the count goes from 5 to 4.
    c->cancelPerformOnCaptureThread(&Worker::work, worker, std::shared_ptr<Counter>());
    EXPECT_EQ(c->waitingRequests(), 4u);
    FakeGrabber_HoldGrabs(fake_, false);
    ASSERT_TRUE(Eventually([&] { return c->waitingRequests() == 0; }));
    // One run from the first batch, two uncoalesced ones, and 100 from other(). The run on the
    // second target is counted in that object, not here.
    EXPECT_EQ(worker->runs, 1 + 2 + 100);
    EXPECT_TRUE(worker->onCaptureThread);
}

TEST_F(Capture, RequestsAreServedDuringTheRetryDelay)
{
    // Manual time: the half-second delay of "no signal" never ends by
    // itself, so only the wake-up can run the request.
    FakeGrabber_SetVideoMode(fake_, 0, 0, 0);
    auto clock = std::make_shared<TestClock>(false);
    auto c = MakeCapture(clock);
    ASSERT_TRUE(c);
    auto rec = std::make_shared<Recorder>();
    c->addObserver(rec);
    ASSERT_TRUE(Eventually([&] { return c->state() == ZetCaptureState_NoSignal; }));
    auto worker = std::make_shared<Worker>();
    // Each request is queued after the previous one has run, so the thread is back in its delay
    // and must be woken again. Twenty rounds make a lost wake-up likely to show.
    for (int i = 1; i <= 20; ++i) {
        c->performOnCaptureThread(&Worker::work, worker, std::make_shared<Counter>(), false);
        ASSERT_TRUE(Eventually([&] { return worker->runs == i; })) << "request " << i;
    }
    EXPECT_LT(clock->nanos(), 500000000);  // the delay never ended
}

TEST_F(Capture, LeavingPreviewEndsThePreviewDelay)
{
    auto clock = std::make_shared<TestClock>(false);
    auto c = MakeCapture(clock);
    ASSERT_TRUE(c);
    auto rec = std::make_shared<Recorder>(true);  // content with a preview
    c->addObserver(rec);
    ASSERT_TRUE(Eventually([&] { return rec->frames() >= 1; }));
    EXPECT_TRUE(c->previewMode());
    // Frozen time: in preview the thread now waits its second out forever.
    const int frames = rec->frames();
    auto full = std::make_shared<Recorder>(false);
    c->addObserver(full);
    // The mode changes within addObserver itself, on the calling thread; the frames below then
    // show that the waiting thread noticed.
    EXPECT_FALSE(c->previewMode());
    // On a frozen clock three more frames can come just when no timed wait is left in the way.
    ASSERT_TRUE(Eventually([&] { return rec->frames() >= frames + 3; }));
    // The last full-rate observer leaves: preview again, the thread runs on.
    c->removeObserver(full.get());
    EXPECT_TRUE(c->previewMode());
    EXPECT_EQ(c->observerCount(), 1u);
    EXPECT_FALSE(c->stopped());
}

TEST_F(Capture, FrameRateSettingEndsThePacingWait)
{
    auto prefs = ZetPrefs::prefsWithDefaults(nullptr, {});
    prefs->setMaxFps(0.01f);  // a frame every 100 s
    auto clock = std::make_shared<TestClock>(false);
    auto c = MakeCapture(clock);
    ASSERT_TRUE(c);
    c->setPrefs(prefs);
    auto rec = std::make_shared<Recorder>(false);
    c->addObserver(rec);
    // The first two frames come at once (no history yet); the pacing wait
    // for the third would last a hundred seconds of a clock that stands
    // still... until the limit goes.
    ASSERT_TRUE(Eventually([&] { return rec->frames() >= 2; }));
    const int frames = rec->frames();
    // The setter has to reach the capture that follows these settings and wake its thread. A new
    // limit read at the next cycle would be no use, since that cycle would never begin.
    prefs->setLimitFrameRate(false);
    ASSERT_TRUE(Eventually([&] { return rec->frames() >= frames + 3; }));
}

// A settings object whose values the engine must follow.
TEST_F(Capture, FollowsCropFormatAndRotationSettings)
{
    auto prefs = ZetPrefs::prefsWithDefaults(nullptr, {});
    auto clock = std::make_shared<TestClock>(true);
    auto c = MakeCapture(clock);
    ASSERT_TRUE(c);
    c->setPrefs(prefs);
    EXPECT_EQ(c->captureFormat(), 0x18u);
    prefs->setCaptureFormat(1);
    prefs->setImageRotation(3);
    // Greyscale gives 0x500 and rotation 3 gives 0x300000.
    EXPECT_EQ(c->captureFormat(), 0x300500u);
    prefs->setCropRectangle(zet_rect{8, 4, 32, 16});
    // The rectangle is stored, but a width of 0 is reported until cropping is switched on.
    EXPECT_EQ(c->cropRect().width, 0);  // cropping is off
    prefs->setCropEnabled(true);
    EXPECT_EQ(c->cropRect().width, 32);
    // Back to colour without rotation, so the frame size checked below depends on the crop alone.
    prefs->setCaptureFormat(0);
    prefs->setImageRotation(0);
    auto rec = std::make_shared<Recorder>();
    c->addObserver(rec);
    ASSERT_TRUE(Eventually([&] { return rec->frames() >= 1; }));
    EXPECT_EQ(rec->lastSize().width, 32);
    EXPECT_EQ(rec->lastSize().height, 16);
    prefs->setCropEnabled(false);
    ASSERT_TRUE(Eventually([&] { return rec->lastSize().width == 64; }));
    // Another settings object (or none) replaces the first one's influence.
    c->setPrefs(nullptr);
    // Changes the object that was just detached. The capture must ignore it and stay uncropped,
    // with the default format word.
    prefs->setCropEnabled(true);
    EXPECT_EQ(c->cropRect().width, 0);
    EXPECT_EQ(c->captureFormat(), 0x18u);
}

TEST_F(Capture, StopEndsAPausedCapture)
{
    auto clock = std::make_shared<TestClock>(false);
    auto c = MakeCapture(clock);
    ASSERT_TRUE(c);
    // Paused before the observer arrives, so the thread starts out in the paused state.
    c->setPaused(true);
    EXPECT_TRUE(c->paused());
    auto rec = std::make_shared<Recorder>();
    c->addObserver(rec);
    // A request wakes a paused capture for one cycle.
    auto worker = std::make_shared<Worker>();
    c->performOnCaptureThread(&Worker::work, worker, std::make_shared<Counter>());
    ASSERT_TRUE(Eventually([&] { return worker->runs == 1; }));
    c->stop();
    ASSERT_TRUE(c->waitUntilEnded(std::chrono::seconds(10)));
    EXPECT_EQ(c->state(), ZetCaptureState_Stopped);
    EXPECT_EQ(rec->states().back(), ZetCaptureState_Stopped);
    // Stopping does not clear the pause; the two are kept separately.
    EXPECT_TRUE(c->paused());
}

TEST_F(Capture, StatisticsNeedThreeSecondsOfCapture)
{
    auto prefs = ZetPrefs::prefsWithDefaults(nullptr, {});
    prefs->setMaxFps(10.0f);
    auto clock = std::make_shared<TestClock>(true);
    auto c = MakeCapture(clock);
    ASSERT_TRUE(c);
    c->setPrefs(prefs);
    // Filled with ones so the check below can tell a cleared result from an untouched one: a
    // refused call still zeroes the frame rate.
    _ZetCaptureStatistics stats{1, 1, 1};
    EXPECT_FALSE(c->getCaptureStatistics(&stats));
    EXPECT_EQ(stats.framesPerSecond, 0.0f);
    auto rec = std::make_shared<Recorder>();
    c->addObserver(rec);
    // Paced at 10 frames a second of the test clock.
    ASSERT_TRUE(Eventually([&] { return rec->frames() >= 40; }));
    ASSERT_TRUE(c->getCaptureStatistics(&stats));
    EXPECT_NEAR(stats.framesPerSecond, 10.0, 1.0);
    EXPECT_EQ(stats.bytesReceivedPerSecond, 0.0f);  // not a network grabber
    // A null pointer asks merely whether statistics are available.
    EXPECT_TRUE(c->getCaptureStatistics(nullptr));
    // The window covers ten seconds at most.
    ASSERT_TRUE(Eventually([&] { return rec->frames() >= 150; }));
    ASSERT_TRUE(c->getCaptureStatistics(&stats));
    EXPECT_NEAR(stats.framesPerSecond, 10.0, 0.5);
}

TEST_F(Capture, KeyboardModelWithCaptureThreadSendsBetweenGrabs)
{
    // A static setting shared by all keyboard interfaces in the process, hence the call at the end
    // of the test that sets it to 1000 ms again.
    ZetKVM::setSelfTestDelay(std::chrono::milliseconds(1));
    FakeGrabber_SetPropertyU32(fake_, ZetKey_DeviceCaps, ZET_CAPS_KVM);
    FakeGrabber_SetPropertyU32(fake_, ZetKey_ProductType, 2);
    auto clock = std::make_shared<TestClock>(false);
    auto c = MakeCapture(clock);
    ASSERT_TRUE(c);
    auto kvm = c->kvmInterface();
    ASSERT_TRUE(kvm);
    ASSERT_TRUE(kvm->flushesOnCaptureThread());
    // The sender runs on the capture thread while the test thread reads, so both lists are touched
    // under this lock. The polls below release it between tries to let the sender in.
    std::mutex lock;
    std::vector<ioctl_sendps2> sent;
    std::vector<std::thread::id> threads;
    kvm->setSender([&](const ioctl_sendps2& r) {
        std::lock_guard<std::mutex> l(lock);
        sent.push_back(r);
        threads.push_back(std::this_thread::get_id());
        return true;
    });
    auto rec = std::make_shared<Recorder>(true);  // preview: the thread sits in its delay
    c->addObserver(rec);
    ASSERT_TRUE(Eventually([&] { return rec->frames() >= 1; }));
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> l(lock);
        return sent.size() == 2;  // the self-test bytes at the first drain
    }));
    EXPECT_TRUE(kvm->kvmKeyPress(0, true));
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> l(lock);
        return sent.size() == 3;
    }));
    std::lock_guard<std::mutex> l(lock);
    // The fake's firmware (3.30.3.8) takes the counted layout.
    EXPECT_EQ(sent[0].address, 1);
    EXPECT_EQ(sent[0].count, 2);
    EXPECT_EQ(sent[1].address, 2);
    EXPECT_EQ(sent[1].count, 3);
    // The key press, sent to the same address as the first self-test request.
    EXPECT_EQ(sent[2].address, 1);
    EXPECT_EQ(sent[2].count, 2);
    EXPECT_EQ(sent[2].data[0], 0x01);
    EXPECT_EQ(sent[2].data[1], 0x1C);
    // Covers the key press too: it was asked for on the test thread but must be sent from another
    // one.
    for (auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_LT(clock->nanos(), 1000000000);  // woken: the preview delay never ended
    ZetKVM::setSelfTestDelay(std::chrono::milliseconds(1000));
}

TEST_F(Capture, KeyboardModelLeavesPreviewAtOnce)
{
    FakeGrabber_SetPropertyU32(fake_, ZetKey_DeviceCaps, ZET_CAPS_KVM);
    FakeGrabber_SetPropertyU32(fake_, ZetKey_ProductType, 2);
    auto clock = std::make_shared<TestClock>(false);
    auto c = MakeCapture(clock);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->kvmInterface());
    c->kvmInterface()->setSender([](const ioctl_sendps2&) { return true; });
    ZetKVM::setSelfTestDelay(std::chrono::milliseconds(0));
    auto rec = std::make_shared<Recorder>(true);
    c->addObserver(rec);
    ASSERT_TRUE(Eventually([&] { return rec->frames() >= 1; }));
    const int frames = rec->frames();
    // Changed directly in the recorder, which tells the capture nothing; updatePreviewMode() makes
    // it ask its observers again and wake the thread.
    rec->preview_ = false;
    c->updatePreviewMode();
    ASSERT_TRUE(Eventually([&] { return rec->frames() >= frames + 3; }));
    ZetKVM::setSelfTestDelay(std::chrono::milliseconds(1000));
}

TEST_F(Capture, ThreadEndsAfterStopWithStateFive)
{
    auto clock = std::make_shared<TestClock>(true);
    auto c = MakeCapture(clock);
    ASSERT_TRUE(c);
    auto rec = std::make_shared<Recorder>();
    c->addObserver(rec);
    ASSERT_TRUE(Eventually([&] { return rec->frames() >= 3; }));
    c->stop();
    ASSERT_TRUE(c->waitUntilEnded(std::chrono::seconds(10)));
    EXPECT_EQ(c->state(), ZetCaptureState_Stopped);
    // Another observer never restarts it.
    const int frames = rec->frames();
    auto late = std::make_shared<Recorder>();
    c->addObserver(late);
    // Still true at once: adding an observer after the end has started no new thread, and the
    // frame count below confirms that nothing more was captured.
    EXPECT_TRUE(c->waitUntilEnded(std::chrono::milliseconds(0)));
    EXPECT_EQ(rec->frames(), frames);
}

}  // namespace
