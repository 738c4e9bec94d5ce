// The device list against scripted grabbers in a private node directory:
// rescans that keep captures by grabber id and close the duplicate handles,
// the stopped capture replaced, extra devices (a simulated network grabber
// on loopback), publication on the main thread from other threads, the
// settings handed on, watching while observed with the manual watcher, and
// hot-plug through inotify on the real node directory.
#include "mac/gui/ZetDeviceList.h"

#include "grabber/imbrex_net.h"
#include "mac/common/Classes/ZetDevice.h"
#include "mac/common/Classes/tests/device_test_util.h"
#include "mac/gui/ZetCapture.h"
#include "platform/ui/ui_core.h"
#include "records/imbrex_caps.h"
#include "sim/fake_driver.h"
#include "sim/qon_sim.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

// While set, the program's arrays made with new (std::nothrow) are refused:
// the keyboard/mouse channel of a grabber cannot be made, and neither can
// its capture.
std::atomic<bool> gRefuseNothrowArrays{false};

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    if (gRefuseNothrowArrays.load()) return nullptr;
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

namespace {

class ListRecorder : public ZetDeviceListObserver {
public:
    void deviceListChanged(ZetDeviceList* list) override
    {
        calls++;
        if (!UI_IsMainThread()) offMainThread++;
        last = list->devices();
    }
    int calls = 0;  // main thread only
    int offMainThread = 0;
    ZetDeviceList::CaptureList last;
};

std::vector<std::string> Ids(const ZetDeviceList::CaptureList& list)
{
    std::vector<std::string> ids;
    for (const auto& c : list) ids.push_back(c->device()->grabberIdString());
    return ids;
}

class DeviceListTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        driver_ = FakeDriver_Create(nullptr);
        ASSERT_NE(driver_, nullptr);
        ZetManualDeviceWatcher::starts = 0;
        ZetManualDeviceWatcher::stops = 0;
        ZetManualDeviceWatcher::failNextStart = false;
    }
    void TearDown() override
    {
        list_.reset();
        UI_MainRunLoop()->runPending();
        FakeDriver_Delete(driver_);
        DeviceTest::TearDown();
    }
    // A list whose watchers are manual ones the test fires.
    std::shared_ptr<ZetDeviceList> MakeList()
    {
        list_ = ZetDeviceList::deviceList([this] {
            auto w = std::make_unique<ZetManualDeviceWatcher>();
            watcher_ = w.get();
            return w;
        });
        return list_;
    }
    FakeGrabber* Add(int index, const char* serial)
    {
        FakeGrabber* g = FakeDriver_AddGrabber(driver_, index, serial);
        FakeGrabber_SetVideoMode(g, 64, 48, 60000);
        return g;
    }
    // Runs the main thread's pending work.
    void Pump() { UI_MainRunLoop()->runPending(); }

    FakeDriver* driver_ = nullptr;
    std::shared_ptr<ZetDeviceList> list_;
    ZetManualDeviceWatcher* watcher_ = nullptr;
};

// ---- Rescans ---------------------------------------------------------------------------------

TEST_F(DeviceListTest, EmptyWithoutGrabbers)
{
    auto list = MakeList();
    EXPECT_EQ(list->deviceCount(), 0u);
    EXPECT_EQ(list->defaultDevice(), nullptr);
    EXPECT_EQ(list->deviceAtIndex(0), nullptr);
    EXPECT_EQ(list->findDevice("FK0001"), nullptr);
}

TEST_F(DeviceListTest, RescanKeepsCapturesByIdAndClosesDuplicates)
{
    FakeGrabber* a = Add(0, "FK0001");
    FakeGrabber* b = Add(5, "FK0005");
    auto list = MakeList();
    // The library opens from the highest node number down.
    EXPECT_EQ(Ids(list->devices()), (std::vector<std::string>{"FK0005", "FK0001"}));
    EXPECT_EQ(list->defaultDevice(), list->deviceAtIndex(0));
    EXPECT_EQ(list->findDevice("FK0001"), list->deviceAtIndex(1));
    auto before = list->devices();

    auto observer = std::make_shared<ListRecorder>();
    list->addObserver(observer);  // starts watching, which rescans
    list->updateDeviceList();
    Pump();
    EXPECT_EQ(list->devices(), before);
    EXPECT_EQ(observer->calls, 0) << "an unchanged set publishes nothing";
    // Each rescan's second handle was closed: one connection each is left
    // (the server sees a close a moment later).
    EXPECT_TRUE(Eventually([&] { return FakeGrabber_OpenNow(a) == 1 && FakeGrabber_OpenNow(b) == 1; }));

    FakeDriver_RemoveGrabber(driver_, b);
    Add(7, "FK0007");
    list->updateDeviceList();
    EXPECT_EQ(observer->calls, 1);
    EXPECT_EQ(Ids(observer->last), (std::vector<std::string>{"FK0007", "FK0001"}));
    EXPECT_EQ(list->deviceAtIndex(1), before[1]) << "the grabber still present keeps its capture";
    list->removeObserver(observer.get());
}

TEST_F(DeviceListTest, GrabberWhoseCaptureCannotBeMadeIsClosedOnceAndLeftOut)
{
    Add(0, "FK0001");
    FakeGrabber* kvm = Add(3, "FK0003");
    FakeGrabber_SetPropertyU32(kvm, ZetKey_DeviceCaps, ZET_CAPS_KVM);
    gRefuseNothrowArrays = true;
    auto list = MakeList();
    gRefuseNothrowArrays = false;
    EXPECT_EQ(Ids(list->devices()), (std::vector<std::string>{"FK0001"}));
    // Its handle was closed, once: the connection the scan opened is gone.
    EXPECT_TRUE(Eventually([&] { return FakeGrabber_OpenNow(kvm) == 0; }));
    EXPECT_EQ(FakeGrabber_Closes(kvm), FakeGrabber_Opens(kvm));
    // The next scan makes its capture.
    list->updateDeviceList();
    EXPECT_EQ(Ids(list->devices()), (std::vector<std::string>{"FK0003", "FK0001"}));
    EXPECT_TRUE(list->deviceAtIndex(0)->device()->isTelkar());
}

TEST_F(DeviceListTest, StoppedCaptureIsReplacedWhileItsGrabberStays)
{
    Add(0, "FK0001");
    auto list = MakeList();
    auto observer = std::make_shared<ListRecorder>();
    list->addObserver(observer);
    auto old = list->defaultDevice();
    ASSERT_TRUE(old);
    old->stop();  // as the capture does itself after repeated detection failures

    list->updateDeviceList();
    auto now = list->defaultDevice();
    ASSERT_TRUE(now);
    EXPECT_NE(now, old);
    EXPECT_FALSE(now->stopped());
    EXPECT_EQ(now->device()->grabberIdString(), "FK0001");
    EXPECT_EQ(list->deviceCount(), 1u);
    EXPECT_EQ(observer->calls, 1);
    list->removeObserver(observer.get());
}

TEST_F(DeviceListTest, SettingsFollowTheListedCaptures)
{
    FakeGrabber* b = Add(1, "FK0002");
    Add(0, "FK0001");
    auto list = MakeList();
    auto prefs = ZetPrefs::prefsWithDefaults(nullptr, {});
    list->setPrefs(prefs);
    for (const auto& c : list->devices()) EXPECT_EQ(c->prefs(), prefs);
    auto leaving = list->findDevice("FK0002");

    FakeDriver_RemoveGrabber(driver_, b);
    list->updateDeviceList();
    EXPECT_EQ(leaving->prefs(), nullptr) << "a capture that drops out stops following the settings";
    EXPECT_FALSE(leaving->stopped()) << "and is not stopped by the list";
    Add(2, "FK0003");
    list->updateDeviceList();
    EXPECT_EQ(list->findDevice("FK0003")->prefs(), prefs) << "a new capture gets them on publication";

    list->setPrefs(nullptr);
    for (const auto& c : list->devices()) EXPECT_EQ(c->prefs(), nullptr);
}

TEST_F(DeviceListTest, StopAllStopsEveryCapture)
{
    Add(0, "FK0001");
    Add(1, "FK0002");
    auto list = MakeList();
    list->stopAll();
    for (const auto& c : list->devices()) EXPECT_TRUE(c->stopped());
}

// ---- Publication -----------------------------------------------------------------------------

TEST_F(DeviceListTest, OtherThreadsPublishThroughTheMainThread)
{
    auto list = MakeList();
    auto observer = std::make_shared<ListRecorder>();
    list->addObserver(observer);
    Add(0, "FK0001");
    // Two rescans on other threads before the main thread runs: the second
    // must find the capture the first made, though it is not published yet.
    for (int k = 0; k < 2; ++k) std::thread([&] { list->updateDeviceList(); }).join();
    EXPECT_EQ(list->deviceCount(), 0u) << "published only on the main thread";
    ASSERT_EQ(list->lastDevices().size(), 1u);
    Pump();
    EXPECT_EQ(observer->offMainThread, 0);
    EXPECT_EQ(observer->calls, 1);
    ASSERT_EQ(list->deviceCount(), 1u);
    EXPECT_EQ(list->defaultDevice(), list->lastDevices()[0]);

    // A later list computed before an earlier publication ran: the main
    // thread applies the latest, once.
    FakeGrabber* two = Add(1, "FK0002");
    std::thread([&] { list->updateDeviceList(); }).join();
    FakeDriver_RemoveGrabber(driver_, two);
    std::thread([&] { list->updateDeviceList(); }).join();
    Pump();
    EXPECT_EQ(Ids(list->devices()), (std::vector<std::string>{"FK0001"}));
    EXPECT_EQ(observer->calls, 1) << "back to the published list: nothing to tell";
    list->removeObserver(observer.get());
}

// ---- Extra devices ---------------------------------------------------------------------------

class ExtraDeviceTest : public DeviceListTest {
protected:
    void TearDown() override
    {
        list_.reset();
        Pump();
        QonSim_Stop(sim_);
        DeviceListTest::TearDown();
    }
    std::shared_ptr<ZetCapture> NetworkCapture()
    {
        sim_ = QonSim_Start(QonSimConfig{});
        if (!sim_) return nullptr;
        return ZetCapture::captureWithGrabber(ImbrexNet_OpenAddress(0x7F000001u, QonSim_Port(sim_)), true);
    }
    QonSim* sim_ = nullptr;
};

TEST_F(ExtraDeviceTest, NetworkGrabbersFollowTheLocalOnes)
{
    Add(0, "FK0001");
    auto list = MakeList();
    auto observer = std::make_shared<ListRecorder>();
    list->addObserver(observer);
    auto net = NetworkCapture();
    ASSERT_TRUE(net);
    EXPECT_FALSE(list->addExtraDevice(nullptr));
    ASSERT_TRUE(list->addExtraDevice(net));
    EXPECT_EQ(observer->calls, 1);
    EXPECT_EQ(list->deviceAtIndex(1), net);
    EXPECT_EQ(list->findDevice(net->device()->grabberId()), net);

    // The same grabber again, in a capture of its own: refused, nothing changes.
    auto again = ZetCapture::captureWithGrabber(ImbrexNet_OpenAddress(0x7F000001u, QonSim_Port(sim_)), true);
    ASSERT_TRUE(again);
    EXPECT_FALSE(list->addExtraDevice(again));
    EXPECT_EQ(observer->calls, 1);

    // Rescans keep it last.
    Add(3, "FK0003");
    list->updateDeviceList();
    EXPECT_EQ(list->deviceCount(), 3u);
    EXPECT_EQ(list->deviceAtIndex(2), net);

    list->removeExtraDevice(again);  // never added: nothing
    EXPECT_EQ(list->deviceCount(), 3u);
    list->removeExtraDevice(net);
    EXPECT_EQ(Ids(list->devices()), (std::vector<std::string>{"FK0003", "FK0001"}));

    // With no local grabber left, the list is the extra devices alone.
    list->addExtraDevice(net);
    FakeDriver_Delete(driver_);
    driver_ = FakeDriver_Create(nullptr);
    list->updateDeviceList();
    ASSERT_EQ(list->deviceCount(), 1u);
    EXPECT_EQ(list->defaultDevice(), net);
    list->removeObserver(observer.get());
}

// ---- Watching ------------------------------------------------------------------------------------------

TEST_F(DeviceListTest, WatchesWhileObserved)
{
    auto list = MakeList();
    EXPECT_FALSE(list->watching());
    auto a = std::make_shared<ListRecorder>();
    auto b = std::make_shared<ListRecorder>();
    list->addObserver(a);
    list->addObserver(b);
    EXPECT_TRUE(list->watching());
    EXPECT_EQ(ZetManualDeviceWatcher::starts, 1) << "a second observer finds the watch running";

    // An arrival seen by the watcher rescans on the watcher's thread.
    Add(0, "FK0001");
    std::thread([this] { EXPECT_TRUE(watcher_->fire()); }).join();
    Pump();
    EXPECT_EQ(a->calls, 1);
    EXPECT_EQ(b->calls, 1);

    list->removeObserver(a.get());
    list->removeObserver(a.get());  // not registered any more: nothing
    EXPECT_TRUE(list->watching());
    list->removeObserver(b.get());
    EXPECT_FALSE(list->watching());
    EXPECT_EQ(ZetManualDeviceWatcher::stops, 1);

    // Watching again rescans: what arrived meanwhile is listed.
    Add(1, "FK0002");
    list->addObserver(a);
    EXPECT_TRUE(list->watching());
    EXPECT_EQ(list->deviceCount(), 2u);
    list->removeObserver(a.get());
}

TEST_F(DeviceListTest, LaterObserversDoNotReopenTheGrabbers)
{
    FakeGrabber* g = Add(0, "FK0001");
    auto list = MakeList();
    auto a = std::make_shared<ListRecorder>();
    list->addObserver(a);  // starts watching: one rescan
    const int opens = FakeGrabber_Opens(g);
    // Every further window is an observer: watching runs, nothing is reopened.
    for (int i = 0; i < 3; i++) list->addObserver(std::make_shared<ListRecorder>());
    list->startWatching();
    EXPECT_EQ(FakeGrabber_Opens(g), opens);
    EXPECT_EQ(ZetManualDeviceWatcher::starts, 1);
    list->removeObserver(a.get());
}

TEST_F(DeviceListTest, OnlyTheFirstNonEmptyListPausesBeforeItsFirstCapture)
{
    auto list = MakeList();  // empty: nothing to pause
    EXPECT_EQ(list->deviceCount(), 0u);
    Add(3, "FK0003");
    list->updateDeviceList();
    Pump();
    ASSERT_EQ(list->deviceCount(), 1u);
    auto first = list->defaultDevice();
    EXPECT_TRUE(first->pauseBeforeCapture());
    Add(5, "FK0005");
    list->updateDeviceList();
    Pump();
    ASSERT_EQ(list->deviceCount(), 2u);
    EXPECT_EQ(Ids(list->devices()), (std::vector<std::string>{"FK0005", "FK0003"}));
    EXPECT_FALSE(list->deviceAtIndex(0)->pauseBeforeCapture());  // the new first one does not wait
    EXPECT_TRUE(list->deviceAtIndex(1)->pauseBeforeCapture());
}

TEST_F(DeviceListTest, WatchThatCannotStartIsRetried)
{
    auto list = MakeList();
    auto a = std::make_shared<ListRecorder>();
    ZetManualDeviceWatcher::failNextStart = true;
    Add(0, "FK0001");
    list->addObserver(a);
    EXPECT_FALSE(list->watching());
    EXPECT_EQ(list->deviceCount(), 1u) << "the rescan runs all the same";
    list->startWatching();
    EXPECT_TRUE(list->watching());
    list->removeObserver(a.get());
}

TEST_F(DeviceListTest, ObserverThatWentIsNotCalled)
{
    auto list = MakeList();
    auto a = std::make_shared<ListRecorder>();
    list->addObserver(a);
    a.reset();
    Add(0, "FK0001");
    list->updateDeviceList();  // would crash on a dangling observer
    EXPECT_EQ(list->deviceCount(), 1u);
}

// ---- Hot-plug through inotify ----------------------------------------------------------------------------

TEST_F(DeviceListTest, NodesAddedAndRemovedUpdateTheList)
{
    list_ = ZetDeviceList::deviceList(
        [] { return ZetDeviceWatcher_NodeDirectory(std::string(), std::chrono::milliseconds(5)); });
    auto observer = std::make_shared<ListRecorder>();
    list_->addObserver(observer);
    ASSERT_TRUE(list_->watching());

    FakeGrabber* g = Add(0, "FK0001");
    ASSERT_TRUE(UI_MainRunLoop()->runUntil([&] { return list_->deviceCount() == 1; }));
    EXPECT_EQ(list_->defaultDevice()->device()->grabberIdString(), "FK0001");
    Add(4, "FK0004");
    ASSERT_TRUE(UI_MainRunLoop()->runUntil([&] { return list_->deviceCount() == 2; }));
    FakeDriver_RemoveGrabber(driver_, g);
    ASSERT_TRUE(UI_MainRunLoop()->runUntil([&] { return list_->deviceCount() == 1; }));
    EXPECT_EQ(Ids(list_->devices()), (std::vector<std::string>{"FK0004"}));
    EXPECT_EQ(observer->offMainThread, 0);
    list_->removeObserver(observer.get());
    EXPECT_FALSE(list_->watching());
}

TEST(NodeDirectoryWatcher, DirectoryThatAppearsLaterIsWatched)
{
    char tmpl[] = "/tmp/zetwatch_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/nodes";
    std::atomic<int> changes{0};
    auto w = ZetDeviceWatcher_NodeDirectory(dir, std::chrono::milliseconds(1));
    ASSERT_TRUE(w->start([&] { changes++; }));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(Eventually([&] { return changes.load() >= 1; }));
    const int seen = changes.load();
    std::ofstream(dir + "/halcyx3") << "x";
    ASSERT_TRUE(Eventually([&] { return changes.load() > seen; }));
    w->stop();
    const int stopped = changes.load();
    unlink((dir + "/halcyx3").c_str());
    rmdir(dir.c_str());
    rmdir(tmpl);
    EXPECT_FALSE(ZetDeviceWatcher_NodeDirectory("/nonexistent-parent/x/nodes")->start([] {}));
    EXPECT_EQ(changes.load(), stopped) << "nothing is called after stop";
}

}  // namespace
