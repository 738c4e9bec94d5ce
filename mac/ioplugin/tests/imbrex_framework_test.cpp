// The client framework against the real assistant daemon: enumeration,
// identity getters, detection, frames received as out-of-line memory that
// the last release gives back, watches whose callbacks run on the run loop
// they name, and the assistant's death: removal callbacks first, then a new
// assistant whose grabbers arrive again.
#include "mac/ioplugin/tests/cmio_env.h"
#include "mac/ioplugin/tests/loop_thread.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using namespace cmiotest;

// Events of the watches: "+SERIAL" arrivals, "-SERIAL" removals.
struct Log {
    std::mutex mu;
    std::vector<std::string> events;
    std::thread::id thread;
    bool wrongThread = false;
    void Add(const std::string& e)
    {
        std::lock_guard<std::mutex> lock(mu);
        if (std::this_thread::get_id() != thread) wrongThread = true;
        events.push_back(e);
    }
    std::vector<std::string> Get()
    {
        std::lock_guard<std::mutex> lock(mu);
        return events;
    }
};

void OnAdded(IxGrabberRef g, void* log)
{
    const char* sn = IxGrabberGetSN(g);
    static_cast<Log*>(log)->Add(std::string("+") + (sn ? sn : "?"));
}

void OnRemoved(IxGrabberRef g, void* log)
{
    const char* sn = IxGrabberGetSN(g);
    static_cast<Log*>(log)->Add(std::string("-") + (sn ? sn : "?"));
}

using Framework = CmioEnv;

// Whether a received out-of-line region (the message layer's memfd) is
// mapped over the address in this process.
bool MappedMessageMemory(const void* address)
{
    std::ifstream maps("/proc/self/maps");
    const auto at = reinterpret_cast<uintptr_t>(address);
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long start = 0, end = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) != 2) continue;
        if (at >= start && at < end && line.find("memfd:halcyx-ool") != std::string::npos) return true;
    }
    return false;
}

TEST_F(Framework, EnumeratesAndAnswersTheGettersOfEachGrabber)
{
    IxGrabberList* all = IxGrabberCreateAll(nullptr);
    ASSERT_NE(all, nullptr);
    ASSERT_EQ(all->count, 2u);
    std::set<std::string> serials;
    for (uint32_t i = 0; i < all->count; i++) {
        IxGrabberRef g = all->grabbers[i];
        ASSERT_NE(IxGrabberGetSN(g), nullptr);
        serials.insert(IxGrabberGetSN(g));
        EXPECT_EQ(IxGrabberGetSN(g), IxGrabberGetSN(g));  // cached, owned by the grabber
        EXPECT_NE(IxGrabberGetId(g), nullptr);
        EXPECT_NE(IxGrabberGetProductName(g), nullptr);
        EXPECT_EQ(IxGrabberGetTransportType(g), CMIO_FOURCC("usb "));
        ioctl_videomode mode{};
        ASSERT_TRUE(IxGrabberDetectVideoMode(g, &mode));
        EXPECT_EQ(mode.width, 640);
        EXPECT_EQ(mode.height, 480);
        EXPECT_EQ(mode.vfreq, 60000);
    }
    EXPECT_EQ(serials, (std::set<std::string>{"HX20000", "HX20001"}));
    IxGrabberList* net = IxGrabberCreateAllNetworkForQuickTime(nullptr);
    ASSERT_NE(net, nullptr);
    EXPECT_EQ(net->count, 0u);
    IxGrabberListRelease(net);
    IxGrabberListRelease(all);
}

// Frames come in buffers of the grabber's pool, mapped once: a released
// frame's buffer serves a later frame at the same address, a held one is
// never written over, and the mappings go with the grabber and the frames.
TEST_F(Framework, FramesAreReceivedMemoryThatTheLastReleaseGivesBack)
{
    IxGrabberList* all = IxGrabberCreateAll(nullptr);
    ASSERT_TRUE(all && all->count == 2);
    IxGrabberRef g = all->grabbers[0];
    const zet_rect rect{0, 0, 640, 480};
    ASSERT_TRUE(IxGrabberStart(g, ZetFormat_2VUY, &rect));
    IxGrabberSetMaxFps(g, 30.0);
    IxFrameRef a = IxGrabberGrabFrame(g, ZetFormat_2VUY, &rect);
    IxFrameRef b = IxGrabberGrabFrame(g, ZetFormat_2VUY, &rect);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(IxFrameGetLength(a), 640u * 480u * 2u);
    EXPECT_EQ(IxFrameGetVideoMode(a).width, 640);
    EXPECT_GT(IxFrameGetCounter(b), IxFrameGetCounter(a));
    EXPECT_EQ(IxFrame_LiveCount(), 2);
    // The first frame stays readable after the assistant moved on to the next.
    const auto* pixels = static_cast<const uint8_t*>(IxFrameGetData(a));
    uint64_t sum = 0;
    for (uint32_t i = 0; i < IxFrameGetLength(a); i += 4096) sum += pixels[i];
    EXPECT_GT(sum, 0u);
    IxFrameRetain(a);
    IxFrameRelease(a);
    EXPECT_EQ(IxFrame_LiveCount(), 2);
    const void* memoryA = IxFrameGetData(a);
    const void* memoryB = IxFrameGetData(b);
    EXPECT_TRUE(MappedMessageMemory(memoryA));
    EXPECT_TRUE(MappedMessageMemory(memoryB));
    EXPECT_NE(memoryA, memoryB);
    const std::vector<uint8_t> heldB(static_cast<const uint8_t*>(memoryB),
                                     static_cast<const uint8_t*>(memoryB) + IxFrameGetLength(b));
    IxFrameRelease(a);
    EXPECT_TRUE(MappedMessageMemory(memoryA));  // the pool's buffer stays mapped
    // Later frames take released buffers (the assistant keeps its last frame
    // in one more), never the one still held.
    std::set<const void*> buffers;
    for (int i = 0; i < 6; ++i) {
        IxFrameRef c = IxGrabberGrabFrame(g, ZetFormat_2VUY, &rect);
        ASSERT_NE(c, nullptr);
        buffers.insert(IxFrameGetData(c));
        IxFrameRelease(c);
    }
    EXPECT_EQ(buffers.size(), 2u);
    EXPECT_EQ(buffers.count(memoryA), 1u);
    EXPECT_EQ(buffers.count(memoryB), 0u);
    EXPECT_EQ(std::memcmp(memoryB, heldB.data(), heldB.size()), 0);
    IxFrameRelease(b);
    EXPECT_EQ(IxFrame_LiveCount(), 0);
    IxGrabberRef kept = IxGrabberRetain(g);
    IxFrameRef last = IxGrabberGrabFrame(kept, ZetFormat_2VUY, &rect);
    ASSERT_NE(last, nullptr);
    IxGrabberStop(g);
    // Without signal: a detection with no size and no frame.
    UsbStandin_SetMode(g0_, 0, 0, 0);
    UsbStandin_SetMode(g1_, 0, 0, 0);
    ioctl_videomode mode{1, 1, 1};
    ASSERT_TRUE(IxGrabberDetectVideoMode(g, &mode));
    EXPECT_EQ(mode.width, 0);
    EXPECT_EQ(IxGrabberGrabFrame(g, ZetFormat_2VUY, &rect), nullptr);
    IxGrabberListRelease(all);
    IxGrabberRelease(kept);
    // The grabber is gone; the frame still held keeps its buffer alone.
    const void* lastMemory = IxFrameGetData(last);
    EXPECT_FALSE(MappedMessageMemory(lastMemory == memoryA ? memoryB : memoryA));
    EXPECT_TRUE(MappedMessageMemory(lastMemory));
    IxFrameRelease(last);
    EXPECT_FALSE(MappedMessageMemory(lastMemory));
}

TEST_F(Framework, WatchesCallBackOnTheirRunLoop)
{
    LoopThread loop;
    Log log;
    loop.Run([&] { log.thread = std::this_thread::get_id(); });
    IxWatchRef add = nullptr;
    loop.Run([&] { add = IxGrabberRegisterAddCallBack(nullptr, OnAdded, &log); });
    ASSERT_NE(add, nullptr);
    extra_ = UsbStandin_Create((root_ + "/nodes").c_str());
    ASSERT_NE(AddGrabber(extra_, 7, "HX29999", USBSTANDIN_TYPE_DVI), nullptr);
    ASSERT_TRUE(Eventually([&] { return log.Get().size() == 1; }));
    EXPECT_EQ(log.Get()[0], "+HX29999");

    IxGrabberList* all = IxGrabberCreateAll(nullptr);
    ASSERT_TRUE(all && all->count == 3);
    IxWatchRef removeNew = nullptr, removeOld = nullptr;
    for (uint32_t i = 0; i < all->count; i++) {
        const std::string sn = IxGrabberGetSN(all->grabbers[i]);
        if (sn == "HX29999") removeNew = IxGrabberRegisterRemoveCallBackWithRunLoop(all->grabbers[i], loop.loop(), OnRemoved, &log);
        if (sn == "HX20000") removeOld = IxGrabberRegisterRemoveCallBackWithRunLoop(all->grabbers[i], loop.loop(), OnRemoved, &log);
    }
    ASSERT_TRUE(removeNew && removeOld);
    IxGrabberListRelease(all);  // the watches keep their grabbers
    IxWatchRemoveInvalidate(removeOld);
    UsbStandin_Delete(extra_);
    extra_ = nullptr;
    ASSERT_TRUE(Eventually([&] { return log.Get().size() == 2; }));
    EXPECT_EQ(log.Get()[1], "-HX29999");
    // An invalidated watch hears nothing.
    IxWatchAddInvalidate(add);
    extra_ = UsbStandin_Create((root_ + "/nodes").c_str());
    ASSERT_NE(AddGrabber(extra_, 8, "HX28888", USBSTANDIN_TYPE_DVI), nullptr);
    ASSERT_TRUE(Eventually([&] {
        IxGrabberList* l = IxGrabberCreateAll(nullptr);
        const bool three = l && l->count == 3;
        IxGrabberListRelease(l);
        return three;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.Get().size(), 2u);
    EXPECT_FALSE(log.wrongThread);
    IxWatchAddRelease(add);
    IxWatchRemoveRelease(removeNew);
    IxWatchRemoveRelease(removeOld);
}

TEST_F(Framework, AssistantDeathReportsRemovalsBeforeTheNewArrivals)
{
    LoopThread loop;
    Log log;
    loop.Run([&] { log.thread = std::this_thread::get_id(); });
    IxWatchRef add = nullptr;
    loop.Run([&] { add = IxGrabberRegisterAddCallBack(nullptr, OnAdded, &log); });
    IxGrabberList* all = IxGrabberCreateAll(nullptr);
    ASSERT_TRUE(all && all->count == 2);
    std::vector<IxWatchRef> removes;
    for (uint32_t i = 0; i < all->count; i++) {
        IxGrabberGetSN(all->grabbers[i]);  // asked while the assistant lives
        removes.push_back(IxGrabberRegisterRemoveCallBackWithRunLoop(all->grabbers[i], loop.loop(), OnRemoved, &log));
    }
    IxGrabberListRelease(all);
    StopDaemon(SIGKILL);
    ASSERT_TRUE(Eventually([&] { return log.Get().size() == 4; }));
    const std::vector<std::string> events = log.Get();
    EXPECT_EQ(std::set<std::string>(events.begin(), events.begin() + 2),
              (std::set<std::string>{"-HX20000", "-HX20001"}));
    EXPECT_EQ(std::set<std::string>(events.begin() + 2, events.end()),
              (std::set<std::string>{"+HX20000", "+HX20001"}));
    EXPECT_EQ(DaemonPids(root_ + "/services").size(), 1u);  // started anew
    for (IxWatchRef w : removes) IxWatchRemoveRelease(w);
    IxWatchAddRelease(add);
}

TEST_F(Framework, PreferencesCarryTheParametersAndTheDecodedPicture)
{
    // A 2 x 1 picture: one red and one blue pixel.
    const std::string path = root_ + "/nosignal.png";
    ASSERT_TRUE(WritePng(path, 2, 1, [](int32_t x, int32_t, uint8_t* rgb) {
        rgb[0] = x == 0 ? 255 : 0;
        rgb[1] = 0;
        rgb[2] = x == 0 ? 0 : 255;
    }));
    static std::string sPath;
    sPath = path;
    SavePrefs([](ZetPrefsQTParams* p) {
        p->defaultFrameRate = 1500;
        p->defaultFormat = 2;
        ZetPrefsQT_SetNoSignalImagePath(p, sPath.c_str());
    });
    IxPrefsQTRef prefs = IxGrabberCopyQTPrefs();
    ASSERT_NE(prefs, nullptr);
    const ZetPrefsQTParams* params = IxPrefsQTGetParams(prefs);
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->defaultFrameRate, 1500);
    EXPECT_EQ(params->defaultFormat, 2);
    const ImageIOBitmap* image = IxPrefsQTGetQTNoSignalImage(prefs);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, 2);
    EXPECT_EQ(image->height, 1);
    EXPECT_EQ(image->data[1], 255);  // red of the first pixel
    EXPECT_EQ(image->data[7], 255);  // blue of the second
    // The parameter helpers copy deeply.
    ZetPrefsQTParams copy;
    ZetPrefsQT_InitParams(&copy);
    ASSERT_TRUE(ZetPrefsQT_CopyParams(&copy, params));
    IxPrefsQTRelease(prefs);
    EXPECT_EQ(std::string(copy.noSignalImagePath), path);
    ZetPrefsQT_DestroyParams(&copy);
}

}  // namespace
