// The plug-in from end to end in this process: the assistant daemon started
// on demand serves simulated USB grabbers; the plug-in lists one device per
// grabber with the properties of its tables, follows arrivals and removals,
// survives the daemon's death, answers its interface slots, delivers frames
// whose pixels are the assistant's out-of-line memory, and finishes a
// release made on its own event loop.
#include "mac/ioplugin/tests/cmio_env.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <fstream>

namespace {

using namespace cmiotest;

using CmioPlugIn = CmioEnv;

// Whether the address lies in a mapping of out-of-line message memory.
bool InMessageMemory(const void* address)
{
    // The kernel lists each mapping on a line that starts with its range as "lo-hi" in hex and
    // ends with its name, so the text of the line shows which kind of memory it is.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const auto a = reinterpret_cast<uintptr_t>(address);
    while (std::getline(maps, line)) {
        uintptr_t lo = 0, hi = 0;
        if (sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &lo, &hi) != 2) continue;
        // The end of a range is exclusive, hence a < hi. Mappings do not overlap, so the first
        // range that holds the address settles the answer.
        if (a >= lo && a < hi) return line.find("memfd:halcyx-ool") != std::string::npos;
    }
    // The address is in no mapping, or the list could not be read.
    return false;
}

TEST_F(CmioPlugIn, ListsOneDevicePerGrabberWithTheTablesProperties)
{
    MakePlugIn();
    // Devices are made asynchronously, so the test polls. The ASSERT ends the test on a timeout;
    // the loop below would otherwise pass without checking anything when there are no devices.
    ASSERT_TRUE(Eventually([] { return Heard::Of().Devices() == 2; }));
    EXPECT_EQ(Heard::Of().streams.size(), 2u);
    // A set drops duplicates, so its size of 2 after the loop proves that the two grabbers have
    // different names.
    std::set<std::string> names;
    for (CMIOObjectID d : Devices()) {
        const std::string name = Str(d, "lnam");
        names.insert(name);
        EXPECT_EQ(Str(d, "uid "), name);
        EXPECT_EQ(Str(d, "lmak"), "Norvane Systems Inc.");
        EXPECT_EQ(U32(d, "clas"), kNorvaneCMIOClassDevice);
        EXPECT_EQ(U32(d, "plug"), plugInID_);
        EXPECT_EQ(U32(d, "dflt", "inpt"), 1u);
        EXPECT_EQ(U32(d, "dflt", "outp"), 0u);
        EXPECT_EQ(U32(d, "tran", "inpt"), CMIO_FOURCC("usb "));
        EXPECT_EQ(U32(d, "tran"), CMIO_FOURCC("usb "));
        EXPECT_EQ(U32(d, "livn"), 1u);
        EXPECT_EQ(U32(d, "sbyu"), 0u);
        // All bits set is -1 read as unsigned: no process is named. The slots test writes the same
        // -1 to give "oink" up again.
        EXPECT_EQ(U32(d, "oink"), 0xFFFFFFFFu);
        EXPECT_EQ(U32(d, "pmnh"), 0xFFFFFFFFu);
        EXPECT_EQ(U32(d, "goin"), 0u);
        EXPECT_EQ(U32(d, "gone"), 0u);
        // Starts at a value the property should not have, so the 0 checked below must have been
        // written by the call.
        uint8_t avc = 9;
        EXPECT_EQ(Get(d, {CMIO_FOURCC("pmac"), kCMIOObjectPropertyScopeGlobal, 0}, &avc, 1), 0);
        EXPECT_EQ(avc, 0);
        EXPECT_NE(Str(d, "muid"), "<none>");
        // No transport answers the linked audio device: the property is absent.
        const CMIOObjectPropertyAddress plud{CMIO_FOURCC("plud"), kCMIODevicePropertyScopeInput, 0};
        EXPECT_FALSE(I()->ObjectHasProperty(plugIn_, d, &plud));

        const CMIOObjectID s = StreamOf(d);
        EXPECT_EQ(U32(d, "ownd"), s);
        EXPECT_EQ(U32(s, "clas"), kNorvaneCMIOClassStream);
        EXPECT_EQ(U32(s, "sdir"), 1u);
        EXPECT_DOUBLE_EQ(F64(s, "nfrt"), 29.97);
        EXPECT_DOUBLE_EQ(F64(s, "mfrt"), 1.0);
        double ranges[2] = {};
        // 16 bytes hold one range of two doubles, lowest rate first. Its ends must agree with
        // "mfrt" (1.0) and "nfrt" (29.97).
        ASSERT_EQ(Get(s, {CMIO_FOURCC("frrg"), kCMIODevicePropertyScopeInput, 0}, ranges, 16), 0);
        EXPECT_DOUBLE_EQ(ranges[0], 1.0);
        EXPECT_DOUBLE_EQ(ranges[1], 29.97);
        // The default format 1 leads; the sizes are the detected mode's.
        CFTypeRef formats = nullptr;
        // The 8 bytes are the array reference itself, not its contents. The caller owns that
        // reference and gives it back after the loop.
        ASSERT_EQ(Get(s, {CMIO_FOURCC("pfta"), kCMIOObjectPropertyScopeGlobal, 0}, &formats, 8), 0);
        ASSERT_EQ(CFArrayGetCount(formats), 3);
        const FourCharCode order[3] = {kCVPixelFormatType_422YpCbCr8, kCVPixelFormatType_422YpCbCr8_yuvs,
                                       kCVPixelFormatType_24RGB};
        for (int k = 0; k < 3; k++) {
            // The array keeps ownership of its elements, so f is not released and is valid only
            // while formats is.
            CMFormatDescriptionRef f = CFArrayGetValueAtIndex(formats, k);
            EXPECT_EQ(CMFormatDescriptionGetMediaSubType(f), order[k]);
            EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(f).width, 640);
            EXPECT_EQ(CMVideoFormatDescriptionGetDimensions(f).height, 480);
        }
        CFRelease(formats);
    }
    EXPECT_EQ(names.size(), 2u);
    for (const std::string& n : names) EXPECT_TRUE(n.find(" - HX2000") != std::string::npos) << n;
}

TEST_F(CmioPlugIn, SlotsAnswerAsTheInterfaceTableSays)
{
    MakePlugIn();
    ASSERT_TRUE(Eventually([] { return Heard::Of().Devices() == 2; }));
    const CMIOObjectID d = Devices()[0];
    const CMIOObjectID s = StreamOf(d);

    void* out = nullptr;
    EXPECT_EQ(I()->QueryInterface(plugIn_, kIUnknownUUIDBytes, &out), kCMIOHardwareUnsupportedOperationError);
    // A successful query returns the same pointer with one more reference. The Release below hands
    // that one back, and its result of 1 shows that only the fixture's own reference is left.
    ASSERT_EQ(I()->QueryInterface(plugIn_, kCMIOHardwarePlugInInterfaceIDBytes, &out), 0);
    EXPECT_EQ(out, plugIn_);
    EXPECT_EQ(I()->Release(plugIn_), 1u);

    // The listener selectors exist for every object but have no size.
    const CMIOObjectPropertyAddress lisa{CMIO_FOURCC("lisa"), kCMIOObjectPropertyScopeGlobal, 0};
    EXPECT_TRUE(I()->ObjectHasProperty(plugIn_, d, &lisa));
    // Preset to 5 so that the 0 expected afterwards shows the size is written even though the call
    // fails.
    uint32_t size = 5;
    EXPECT_EQ(I()->ObjectGetPropertyDataSize(plugIn_, d, &lisa, 0, nullptr, &size), kCMIOHardwareUnknownPropertyError);
    EXPECT_EQ(size, 0u);
    uint8_t twelve[12];
    // The fill makes a write visible: the last byte turning from 0xAA to 0 shows that the call
    // reached the end of the buffer, although it reports 0 bytes used.
    std::memset(twelve, 0xAA, sizeof twelve);
    uint32_t used = 7;
    EXPECT_EQ(I()->ObjectGetPropertyData(plugIn_, d, &lisa, 0, nullptr, 12, &used, twelve), 0);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(twelve[11], 0);
    EXPECT_EQ(I()->ObjectGetPropertyData(plugIn_, d, &lisa, 0, nullptr, 8, &used, twelve),
              kCMIOHardwareBadPropertySizeError);
    EXPECT_EQ(I()->ObjectSetPropertyData(plugIn_, d, &lisa, 0, nullptr, 12, twelve), 0);
    EXPECT_EQ(I()->ObjectSetPropertyData(plugIn_, d, &lisa, 0, nullptr, 4, twelve), kCMIOHardwareBadPropertySizeError);
    // The plug-in's own object has nothing but those.
    const CMIOObjectPropertyAddress clas{CMIO_FOURCC("clas"), kCMIOObjectPropertyScopeGlobal, 0};
    EXPECT_FALSE(I()->ObjectHasProperty(plugIn_, plugInID_, &clas));
    EXPECT_TRUE(I()->ObjectHasProperty(plugIn_, plugInID_, &lisa));

    // Settable: only the two process ids (and the format).
    Boolean settable = true;
    EXPECT_EQ(I()->ObjectIsPropertySettable(plugIn_, d, &clas, &settable), 0);
    EXPECT_FALSE(settable);
    const CMIOObjectPropertyAddress oink{CMIO_FOURCC("oink"), kCMIOObjectPropertyScopeGlobal, 0};
    EXPECT_EQ(I()->ObjectIsPropertySettable(plugIn_, d, &oink, &settable), 0);
    EXPECT_TRUE(settable);
    // The property starts at -1, so setting this process and then -1 are two real changes, and
    // each must be announced.
    const int32_t pid = getpid(), none = -1;
    EXPECT_EQ(I()->ObjectSetPropertyData(plugIn_, d, &oink, 0, nullptr, 4, &pid), 0);
    EXPECT_EQ(I()->ObjectSetPropertyData(plugIn_, d, &oink, 0, nullptr, 4, &none), 0);
    EXPECT_EQ(Heard::Of().Changes(CMIO_FOURCC("oink")), 2);
    EXPECT_EQ(I()->ObjectSetPropertyData(plugIn_, d, &clas, 0, nullptr, 4, &pid), kCMIOHardwareIllegalOperationError);

    // Device and stream ids that name nothing, and running states.
    EXPECT_EQ(I()->DeviceStartStream(plugIn_, s, s), kCMIOHardwareBadDeviceError);
    EXPECT_EQ(I()->DeviceStartStream(plugIn_, d, d), kCMIOHardwareBadStreamError);
    EXPECT_EQ(I()->DeviceStopStream(plugIn_, d, s), kCMIOHardwareNotRunningError);
    EXPECT_EQ(I()->DeviceSuspend(plugIn_, d), kCMIOHardwareUnsupportedOperationError);
    EXPECT_EQ(I()->StreamDeckPlay(plugIn_, s), kCMIOHardwareUnsupportedOperationError);
    CMSimpleQueueRef q = nullptr;
    EXPECT_EQ(I()->StreamCopyBufferQueue(plugIn_, d, nullptr, nullptr, &q), kCMIOHardwareBadStreamError);
    Start(d);
    EXPECT_EQ(Heard::Of().Changes(CMIO_FOURCC("goin")), 1);
    EXPECT_EQ(U32(d, "goin"), 1u);
    EXPECT_EQ(U32(d, "gone"), 1u);
    EXPECT_EQ(I()->DeviceStartStream(plugIn_, d, s), kCMIOHardwareNotStoppedError);
    EXPECT_EQ(Heard::Of().Changes(CMIO_FOURCC("goin")), 1);  // a refused start announces nothing
    // A running stream refuses another format.
    CFTypeRef formats = nullptr;
    ASSERT_EQ(Get(s, {CMIO_FOURCC("pfta"), kCMIOObjectPropertyScopeGlobal, 0}, &formats, 8), 0);
    // Index 1 is not the format in use, because the default leads the array. It is borrowed from
    // formats, which therefore stays alive until the last comparison below.
    CFTypeRef other = CFArrayGetValueAtIndex(formats, 1);
    const CMIOObjectPropertyAddress pft{CMIO_FOURCC("pft "), kCMIOObjectPropertyScopeGlobal, 0};
    EXPECT_EQ(I()->ObjectSetPropertyData(plugIn_, s, &pft, 0, nullptr, 8, &other), kCMIOHardwareNotStoppedError);
    // The same set that was refused while running succeeds once the stream is stopped. The count
    // of 1 after it shows that the refused attempt announced nothing.
    EXPECT_EQ(I()->DeviceStopStream(plugIn_, d, s), 0);
    EXPECT_EQ(U32(d, "goin"), 0u);
    EXPECT_EQ(I()->ObjectSetPropertyData(plugIn_, s, &pft, 0, nullptr, 8, &other), 0);
    EXPECT_EQ(Heard::Of().Changes(CMIO_FOURCC("pft ")), 1);
    CFTypeRef selected = nullptr;
    ASSERT_EQ(Get(s, pft, &selected, 8), 0);
    EXPECT_TRUE(CMFormatDescriptionEqual(selected, other));
    CFRelease(selected);
    CFRelease(formats);
}

TEST_F(CmioPlugIn, FollowsArrivalsAndRemovals)
{
    MakePlugIn();
    ASSERT_TRUE(Eventually([] { return Heard::Of().Devices() == 2; }));
    // Kept so that the arrival can be told from the first two by its id, without relying on the
    // order of the list.
    const std::vector<CMIOObjectID> before = Devices();
    extra_ = UsbStandin_Create((root_ + "/nodes").c_str());
    ASSERT_NE(AddGrabber(extra_, 7, "HX29999", USBSTANDIN_TYPE_DVI), nullptr);
    ASSERT_TRUE(Eventually([] { return Heard::Of().Devices() == 3; }));
    CMIOObjectID added = 0;
    for (CMIOObjectID d : Devices())
        if (std::find(before.begin(), before.end(), d) == before.end()) added = d;
    // 0 is left over when no id in the list was new.
    ASSERT_NE(added, 0u);
    EXPECT_TRUE(Str(added, "lnam").find("HX29999") != std::string::npos);
    EXPECT_EQ(U32(added, "plug"), plugInID_);
    // Fetched while the device is alive, because a torn-down device lists no stream. The start
    // attempt at the end needs this id.
    const CMIOObjectID stream = StreamOf(added);
    // The grabber is removed in mid-run, so the teardown has to end the run as well; "goin" is
    // checked for that afterwards.
    Start(added);

    UsbStandin_Delete(extra_);
    extra_ = nullptr;
    ASSERT_TRUE(Eventually([] { return Heard::Of().Devices() == 2; }));
    EXPECT_EQ(Heard::Of().Died(), 2);  // the stream, then the device
    // The torn-down device answers its fixed properties, no stream and no run.
    EXPECT_EQ(U32(added, "goin"), 0u);
    uint32_t id = 77, used = 9;
    EXPECT_EQ(Get(added, {CMIO_FOURCC("stm#"), kCMIODevicePropertyScopeInput, 0}, &id, 0, &used), 0);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(id, 77u);  // no room asked for, nothing written
    // The answer is a bad stream and not a bad device: the id of the removed device is still
    // known, and only its stream is gone.
    EXPECT_EQ(I()->DeviceStartStream(plugIn_, added, stream), kCMIOHardwareBadStreamError);
    EXPECT_NE(Str(added, "lnam"), "<none>");
}

// Calls the arrival handler by hand for a grabber from the initial enumeration, then compares both
// what was announced and what the plug-in holds.
TEST_F(CmioPlugIn, AnArrivalOfAGrabberThatHasADeviceMakesNoSecond)
{
    MakePlugIn();
    ASSERT_TRUE(Eventually([] { return Heard::Of().Devices() == 2; }));
    // As when a grabber arrives while initialisation enumerates: the notice
    // comes after its device was made.
    IxGrabberList* all = IxGrabberCreateAll(nullptr);
    ASSERT_TRUE(all && all->count == 2);
    std::atomic<bool> done{false};
    // The callback is a plain C function with a single context pointer, so everything it uses
    // travels in this struct.
    struct Call {
        IxGrabberList* all;
        NorvaneCMIOPlugIn* p;
        std::atomic<bool>* done;
    } call{all, P(), &done};
    // Performed on the plug-in's loop so the handler runs on that loop's thread and not on the
    // test's.
    CFRunLoopPerformFunction(
        P()->runLoop,
        [](void* c) {
            auto* k = static_cast<Call*>(c);
            NorvaneCMIOPlugIn_GrabberAdded(k->all->grabbers[0], k->p);
            *k->done = true;
        },
        &call);
    // done is set after the handler has returned, so the counts below already include whatever it
    // did.
    ASSERT_TRUE(Eventually([&] { return done.load(); }));
    EXPECT_EQ(Heard::Of().Devices(), 2u);
    // The host's view alone would miss a second device that was made but never announced.
    EXPECT_EQ(NorvaneCMIOObjectList_Count(P()->objects), 2);
    // Released only now because the handler was given a grabber out of this list.
    IxGrabberListRelease(all);
}

TEST_F(CmioPlugIn, InitialisedWithoutAnIdShowsNoArrivals)
{
    MakePlugIn(false);
    // The two grabbers present at initialisation are still listed without an id; only later
    // arrivals are affected.
    ASSERT_TRUE(Eventually([] { return Heard::Of().Devices() == 2; }));
    extra_ = UsbStandin_Create((root_ + "/nodes").c_str());
    UsbStandinGrabber* g = AddGrabber(extra_, 7, "HX29999", USBSTANDIN_TYPE_DVI);
    ASSERT_NE(g, nullptr);
    // The framework hears of it (a client of its own does) ...
    IxGrabberList* all = nullptr;
    ASSERT_TRUE(Eventually([&] {
        // Each try frees the list of the try before, so one list at most is left for the release
        // after the loop.
        IxGrabberListRelease(all);
        all = IxGrabberCreateAll(nullptr);
        return all && all->count == 3;
    }));
    IxGrabberListRelease(all);
    // Something that must not happen cannot be polled for. The pause gives a wrongly shown device
    // time to appear before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Heard::Of().Devices(), 2u);  // ... but the plug-in shows nothing new
}

TEST_F(CmioPlugIn, AssistantDeathRemovesTheDevicesThenTheyReturn)
{
    MakePlugIn();
    ASSERT_TRUE(Eventually([] { return Heard::Of().Devices() == 2; }));
    const std::vector<CMIOObjectID> before = Devices();
    // One stream runs when the daemon dies, so the removal has to cope with a running device as
    // well as an idle one.
    Start(before[0]);
    // SIGKILL cannot be caught, so the daemon has no chance to announce its end. The test then
    // waits for deaths first, since a count of two devices is also true before the loss is
    // noticed. Four deaths are two devices and their two streams.
    StopDaemon(SIGKILL);
    // Removal first: both devices die ...
    ASSERT_TRUE(Eventually([] { return Heard::Of().Died() >= 4; }));
    // ... then the framework starts the assistant anew and the grabbers return.
    ASSERT_TRUE(Eventually([] { return Heard::Of().Devices() == 2; }));
    // The grabbers come back under new ids; an id from before the death must not name a device
    // again.
    for (CMIOObjectID d : Devices()) EXPECT_EQ(std::count(before.begin(), before.end(), d), 0);
    EXPECT_EQ(DaemonPids(root_ + "/services").size(), 1u);
    // Being listed is not enough: a frame has to arrive through the new daemon too.
    CMSimpleQueueRef q = Start(Devices()[0]);
    CMSampleBufferRef sample = Next(q);
    ASSERT_NE(sample, nullptr);
    CFRelease(sample);
}

TEST_F(CmioPlugIn, FramesAreTheAssistantsMemoryAndGoBackWithTheirSamples)
{
    // The rate is in hundredths, so 6000 is 60 frames a second and the five samples below come
    // quickly.
    SavePrefs([](ZetPrefsQTParams* p) { p->defaultFrameRate = 6000; });
    MakePlugIn();
    ASSERT_TRUE(Eventually([] { return Heard::Of().Devices() == 2; }));
    const CMIOObjectID d = Devices()[0];
    CMSimpleQueueRef q = Start(d);
    // Keeping the samples keeps their frames alive, which the live count after the loop relies on.
    std::vector<CMSampleBufferRef> held;
    // Below the first time stamp of 0, so the strict comparison also holds for the first sample.
    int64_t lastPts = -1;
    for (int i = 0; i < 5; i++) {
        CMSampleBufferRef sample = Next(q);
        ASSERT_NE(sample, nullptr);
        held.push_back(sample);
        EXPECT_EQ(CMIOSampleBufferGetSequenceNumber(sample), uint64_t(i));
        CMSampleTimingInfo t{};
        ASSERT_EQ(CMSampleBufferGetSampleTimingInfo(sample, 0, &t), 0);
        EXPECT_EQ(t.presentationTimeStamp.timescale, kNorvaneCMIOTimescale);
        if (i == 0) {
            EXPECT_EQ(t.presentationTimeStamp.value, 0);
        }
        EXPECT_GT(t.presentationTimeStamp.value, lastPts);
        // A sample lasts until its successor arrives: arrivals at 100.00 s and 100.04 s give 400
        // units at 10000 a second. A duration of 0 would mean that two frames shared one arrival
        // time.
        EXPECT_GT(t.duration.value, 0);
        lastPts = t.presentationTimeStamp.value;
        EXPECT_EQ(CMFormatDescriptionGetMediaSubType(CMSampleBufferGetFormatDescription(sample)),
                  kCVPixelFormatType_422YpCbCr8);
        char* data = nullptr;
        size_t length = 0;
        ASSERT_EQ(CMBlockBufferGetDataPointer(CMSampleBufferGetDataBuffer(sample), 0, nullptr, &length, &data), 0);
        // 4:2:2 video takes two bytes a pixel, so a frame is 640 x 480 x 2 = 614400 bytes.
        EXPECT_EQ(length, 640u * 480u * 2u);
        // A copy would lie in ordinary heap memory, outside such a mapping, so the address alone
        // shows that the pixels were not copied.
        EXPECT_TRUE(InMessageMemory(data)) << "the sample's pixels are not the received frame";
        EXPECT_NE(CMGetAttachment(sample, kCMIOSampleBufferAttachmentKey_HostTime, nullptr), nullptr);
    }
    // At least five, since the stream may hold further frames, pending or queued, beyond the
    // samples kept here.
    EXPECT_GE(IxFrame_LiveCount(), 5);
    CMIOStreamClockInfo clock{};
    CFTypeRef clockRef = nullptr;
    ASSERT_EQ(Get(StreamOf(d), {CMIO_FOURCC("pmcl"), kCMIOObjectPropertyScopeGlobal, 0}, &clockRef, 8), 0);
    ASSERT_TRUE(CMIOStreamClockGetInfo(clockRef, &clock));
    EXPECT_STREQ(clock.name, "Norvane");
    EXPECT_GE(clock.events, 5u);
    CFRelease(clockRef);
    // Stopping comes first so that no new frames arrive while the references are given back. The
    // held samples and those still queued must then both go before the live count can reach 0.
    EXPECT_EQ(I()->DeviceStopStream(plugIn_, d, StreamOf(d)), 0);
    for (CMSampleBufferRef s : held) CFRelease(s);
    while (const void* e = CMSimpleQueueDequeue(q)) CFRelease(static_cast<CFTypeRef>(e));
    EXPECT_EQ(IxFrame_LiveCount(), 0);  // every frame's memory went back
}

TEST_F(CmioPlugIn, ReleaseOnItsOwnEventLoopFinishesOnAnotherThread)
{
    MakePlugIn();
    ASSERT_TRUE(Eventually([] { return Heard::Of().Devices() == 2; }));
    // The last release then runs on the very thread the instance has to end, and a thread cannot
    // wait for its own end.
    CFRunLoopPerformFunction(P()->runLoop, [](void* p) { (*static_cast<CMIOHardwarePlugInRef>(p))->Release(p); },
                             plugIn_);
    // The reference now belongs to the call posted above; the fixture must not release it a second
    // time.
    plugIn_ = nullptr;
    // The instance ends: its devices and streams die, and it is gone.
    EXPECT_TRUE(Eventually([] { return NorvaneCMIOPlugIn_LiveCount() == 0; }));
    // Two devices and two streams. The count is read once the instance is gone, so no further
    // death can follow.
    EXPECT_EQ(Heard::Of().Died(), 4);
}

}  // namespace
