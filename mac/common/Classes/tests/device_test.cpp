// The device object over local grabbers: identity and capabilities, video
// mode texts and status, named settings and their clamps, scripted values
// (version order, temperature, unreadable properties, failed detection),
// PS/2 data, frames, streaming to a delegate, opening by serial number
// without a network search, and saved settings installed by the programs'
// shared start-up. Against the USB stand-in and the scripted fake driver.
#include "mac/common/Classes/ZetDevice.h"

#include "common/shared/zetcom_format.h"
#include "grabber/imbrex_usb.h"
#include "mac/common/Config/src/imbrex_usb_prefs.h"
#include "grabber/qon_finder.h"
#include "mac/common/Classes/tests/device_test_util.h"
#include "sim/fake_driver.h"
#include "sim/qon_discovery_responder.h"
#include "sim/usb_standin.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>
#include "tobra/tests/loopback_ports.h"

namespace {

class StandinDevice : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // The waits belong to no grabber or fixture, so they would outlast the test; TearDown sets
        // them again for that reason.
        UsbGrab_SetRetryWaits(2, 2);
        sim_ = UsbStandin_Create(nullptr);
        // A fatal failure here ends SetUp and gtest then skips the test body, so no test runs
        // without its grabbers.
        ASSERT_NE(sim_, nullptr);
        dvi_ = UsbStandin_AddGrabber(sim_, 0, "HX10001", USBSTANDIN_TYPE_DVI);
        kvm_ = UsbStandin_AddGrabber(sim_, 1, "HX10002", USBSTANDIN_TYPE_KVM);
    }
    void TearDown() override
    {
        UsbStandin_Delete(sim_);
        UsbGrab_SetRetryWaits(0, 0);
        DeviceTest::TearDown();
    }
    // Owned by the fixture: created in SetUp, deleted in TearDown. One test replaces it halfway,
    // so the grabber pointers below have to be renewed together with it.
    UsbStandin* sim_ = nullptr;
    UsbStandinGrabber* dvi_ = nullptr;
    UsbStandinGrabber* kvm_ = nullptr;
};

TEST_F(StandinDevice, IdentityAndCapabilitiesOfALocalGrabber)
{
    // The second argument limits the lookup to local grabbers.
    auto dvi = ZetDevice::deviceWithSerialNumber("HX10001", true);
    auto kvm = ZetDevice::deviceWithId("HX10002");
    ASSERT_TRUE(dvi && kvm);
    // The product id packs two values: the kind of connection under the mask and the grabber type
    // in the low 16 bits.
    EXPECT_EQ(dvi->productId() & ZET_KIND_MASK, ZET_KIND_USB);
    EXPECT_EQ(dvi->productId() & 0xFFFF, USBSTANDIN_TYPE_DVI);
    EXPECT_EQ(dvi->grabberIdString(), "HX10001");
    EXPECT_STREQ(dvi->serialNumber(), "HX10001");
    EXPECT_EQ(dvi->locationString(), "USB");
    EXPECT_FALSE(dvi->productNameString().empty());
    EXPECT_EQ(dvi->description(), dvi->productNameString() + "[HX10001]");
    ASSERT_NE(dvi->version(), nullptr);
    EXPECT_EQ(dvi->version()->major, 3);
    EXPECT_EQ(dvi->version()->minor, 30);
    EXPECT_TRUE(dvi->supportsEDID());
    EXPECT_FALSE(dvi->isTelkar());
    EXPECT_TRUE(kvm->isTelkar());
    EXPECT_FALSE(dvi->isNetworkDevice());
    EXPECT_FALSE(dvi->isNetworkGrabber());
    EXPECT_TRUE(dvi->isAlive());
    EXPECT_FALSE(dvi->audioSupported());
    EXPECT_EQ(dvi->numberOfAudioConsumers(), 0);
    dvi->addAudioConsumer(nullptr);  // nothing without audio
    // The client library's hash of the id, not recomputed here.
    EXPECT_EQ(dvi->hash(), Imbrex_Hash(dvi->grabber()));
    EXPECT_EQ(dvi->hash(), Imbrex_StringHash("HX10001"));
    // A second, separate open of the same grabber. The comparisons below must hold although the
    // two device objects were given different opens.
    auto again = ZetDevice::deviceWithGrabber(ImbrexLocal_OpenSN("HX10001"));
    ASSERT_TRUE(again);
    EXPECT_TRUE(dvi->isEqualToDevice(again.get()));
    EXPECT_TRUE(*dvi == *again);
    EXPECT_FALSE(dvi->isEqual(kvm.get()));
    EXPECT_FALSE(dvi->isEqual(nullptr));
    EXPECT_FALSE(dvi->getNetStat(nullptr));
    // Filled with sevens so that the zeros checked below prove that a refused call still clears
    // the record.
    _ImbrexNetStat stat{7, 7};
    EXPECT_FALSE(dvi->getNetStat(&stat));
    EXPECT_EQ(stat.bytesSent, 0u);
    EXPECT_EQ(stat.bytesReceived, 0u);
    EXPECT_FALSE(dvi->setAutoReconnect(true));
    EXPECT_TRUE(dvi->authenticate());  // nothing to log in to
    EXPECT_EQ(dvi->deviceDescription(), dvi->productNameString());
}

TEST_F(StandinDevice, VideoModeTextFollowsTheSignal)
{
    auto d = ZetDevice::defaultDevice();
    ASSERT_TRUE(d);
    // The default device may be either of the two grabbers, so the test asks which one it got
    // before changing that grabber's mode.
    UsbStandinGrabber* g = d->grabberIdString() == "HX10001" ? dvi_ : kvm_;
    // The rate is in thousandths of a hertz: 60020 is 60.02 Hz and is shown as 60.0.
    UsbStandin_SetMode(g, 1280, 1024, 60020);
    ioctl_videomode mode{};
    ASSERT_TRUE(d->detectVideoMode(&mode));
    EXPECT_EQ(mode.width, 1280);
    EXPECT_TRUE(d->signalDetected());
    EXPECT_EQ(d->videoModeString(), "1280x1024 60.0 Hz");
    EXPECT_EQ(d->statusString(), "1280x1024 60.0 Hz");
    // A mode of all zeros means no signal. The detection comes first, so the flag and the text are
    // checked after the device has had a chance to see the change.
    UsbStandin_SetMode(g, 0, 0, 0);
    EXPECT_FALSE(d->detectSignal());
    EXPECT_FALSE(d->signalDetected());
    EXPECT_FALSE(d->getVideoMode(nullptr));
    EXPECT_EQ(d->videoModeString(), "No signal");
}

// One table row: the test's name, a mode as width, height and rate in thousandths of a hertz, and
// the text expected for it.
struct ModeText {
    const char* name;
    ioctl_videomode mode;
    const char* text;
};

// Found by gtest through the argument's type; a failing row is then printed by its name instead of
// as raw bytes.
void PrintTo(const ModeText& c, std::ostream* os)
{
    *os << c.name;
}

class VideoModeText : public testing::TestWithParam<ModeText> {};

TEST_P(VideoModeText, RoundsTheRateToTenths)
{
    EXPECT_EQ(ZetDevice::formatVideoMode(&GetParam().mode), GetParam().text);
}

// The rate is rounded to the nearest tenth with halves going up: 59950 is 59.95 Hz and gives 60.0,
// while 59940 gives 59.9. A zero in either dimension is enough for "No signal", whatever the rate.
// The last argument names the tests after their rows, so row names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, VideoModeText,
                         testing::Values(ModeText{"Vga75", {640, 480, 75000}, "640x480 75.0 Hz"},
                                         ModeText{"Sxga60", {1280, 1024, 60020}, "1280x1024 60.0 Hz"},
                                         ModeText{"RoundsUp", {1920, 1080, 59950}, "1920x1080 60.0 Hz"},
                                         ModeText{"NtscRate", {1024, 768, 59940}, "1024x768 59.9 Hz"},
                                         ModeText{"ZeroHeight", {1024, 0, 60000}, "No signal"},
                                         ModeText{"ZeroWidth", {0, 768, 60000}, "No signal"}),
                         [](const testing::TestParamInfo<ModeText>& i) { return std::string(i.param.name); });

// The rows hold their mode by value and cannot express a null pointer, so that case has a test of
// its own.
TEST(VideoModeTextNull, NoRecordIsNoSignal)
{
    EXPECT_EQ(ZetDevice::formatVideoMode(nullptr), "No signal");
}

TEST_F(StandinDevice, NamedSettingsAreClampedAndReadBack)
{
    auto d = ZetDevice::deviceWithSerialNumber("HX10001");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->hsyncThreshold(), 0x60);
    // Thresholds are moved to the nearest end of 0 to 255, so -5 becomes 0 and 300 becomes 255.
    // The setter still reports success when it had to change the value.
    EXPECT_TRUE(d->setHsyncThreshold(-5));
    EXPECT_EQ(d->hsyncThreshold(), 0);
    EXPECT_TRUE(d->setHsyncThreshold(300));
    EXPECT_EQ(d->hsyncThreshold(), 255);
    EXPECT_TRUE(d->setVsyncThreshold(77));
    EXPECT_EQ(d->vsyncThreshold(), 77);
    EXPECT_EQ(d->tuneInterval(), 240000u);
    EXPECT_TRUE(d->setTuneInterval(5000));
    EXPECT_EQ(d->tuneInterval(), 5000u);
    EXPECT_TRUE(d->setNoiseFilter(3));
    EXPECT_EQ(d->noiseFilter(), 3);
    // Unlike a threshold, a value out of range does not go to the nearest limit: 9 becomes 0 and
    // not 6, and the call still succeeds.
    EXPECT_TRUE(d->setNoiseFilter(9));
    EXPECT_EQ(d->noiseFilter(), 0);  // outside 0 to 6
    // The stand-in's grabber lacks digital mode detection: the library refuses.
    EXPECT_FALSE(d->setDigitalModeDetectionMode(2));
    EXPECT_EQ(d->digitalModeDetectionMode(), 0);
}

TEST_F(StandinDevice, PS2DataWithoutBytesIsDoneWithoutTheGrabber)
{
    auto d = ZetDevice::deviceWithSerialNumber("HX10002");
    ASSERT_TRUE(d);
    ioctl_sendps2 data{};
    data.address = 1;
    EXPECT_TRUE(d->sendPS2(&data));
    EXPECT_EQ(UsbStandin_PS2Count(kvm_), 0);
    data.count = 3;
    data.data[0] = 0x1C;
    data.data[1] = 0xF0;
    data.data[2] = 0x1C;
    // Three bytes in one call arrive as one packet, so the counter goes from 0 to 1 and not to 3.
    EXPECT_TRUE(d->sendPS2(&data));
    EXPECT_EQ(UsbStandin_PS2Count(kvm_), 1);
    EXPECT_EQ(UsbStandin_LastPS2(kvm_).data[1], 0xF0);
    EXPECT_FALSE(d->sendPS2(nullptr));
}

TEST_F(StandinDevice, FramesWholeAndCroppedAndParameters)
{
    // A small mode keeps the sizes easy to follow: 64 x 48 pixels of three bytes are 9216 bytes.
    UsbStandin_SetMode(dvi_, 64, 48, 60000);
    auto d = ZetDevice::deviceWithSerialNumber("HX10001");
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->startCapture());
    ioctl_grabframe2* whole = d->grabFrame(ZetFormat_RGB24);
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(whole->crop.width, 64);
    EXPECT_EQ(whole->crop.height, 48);
    EXPECT_EQ(whole->image_len, 64u * 48u * 3u);
    // The rectangle lies inside the picture (8 + 32 = 40 of 64 across, 4 + 16 = 20 of 48 down), so
    // its size must come back uncut.
    const zet_rect crop{8, 4, 32, 16};
    ioctl_grabframe2* part = d->grabFrame(ZetFormat_RGB24, &crop);
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(part->crop.width, 32);
    EXPECT_EQ(part->crop.height, 16);
    // Both frames are held at the same time until here. Each one obtained from grabFrame is given
    // back once, and a null frame is accepted too.
    d->releaseFrame(whole);
    d->releaseFrame(part);
    d->releaseFrame(nullptr);
    d->stopCapture();

    ioctl_setparams params{};
    ASSERT_TRUE(d->getGrabParams(&params));
    // The record was read first, so its other fields hold current values; the flags then limit the
    // write to the phase.
    params.flags = ZET_PARAMS_PHASE;
    params.phase = 17;
    EXPECT_TRUE(d->setGrabParams(&params));
    ioctl_setparams back{};
    ASSERT_TRUE(d->getGrabParams(&back));
    EXPECT_EQ(back.phase, 17);
    // No detection was requested in this test, yet the status text already shows the mode.
    EXPECT_EQ(d->statusString(), "64x48 60.0 Hz");
}

// Records the stream; keeps the first frame.
struct StreamRecorder : ZetDeviceVideoStreamDelegate {
    // Guards the members below, which the streaming thread writes while the test thread polls.
    std::mutex lock;
    std::vector<ioctl_videomode> modes;
    int frames = 0;
    // Null until the first frame arrives. From then on the test owns that frame and has to release
    // it.
    ioctl_grabframe2* kept = nullptr;
    std::thread::id thread;

    void deviceVideoMode(ZetDevice*, ioctl_videomode mode) override
    {
        std::lock_guard<std::mutex> l(lock);
        modes.push_back(mode);
    }
    // Returning true keeps the frame, and with it the duty to release it; false leaves it with the
    // device. Only the first frame is kept, so later ones need no release here.
    bool deviceVideoFrame(ZetDevice*, ioctl_grabframe2* frame) override
    {
        std::lock_guard<std::mutex> l(lock);
        ++frames;
        thread = std::this_thread::get_id();
        if (kept) return false;
        kept = frame;
        return true;
    }
    // Takes the lock, so it can be polled while frames are still arriving.
    int Frames()
    {
        std::lock_guard<std::mutex> l(lock);
        return frames;
    }
};

TEST_F(StandinDevice, StreamReachesTheDelegateOnTheStreamingThread)
{
    UsbStandin_SetMode(dvi_, 64, 48, 60000);
    auto d = ZetDevice::deviceWithSerialNumber("HX10001");
    ASSERT_TRUE(d);
    // Shared ownership lets the test read the recorder after the device has dropped it as its
    // delegate.
    auto rec = std::make_shared<StreamRecorder>();
    d->setStreamDelegate(rec);
    ASSERT_TRUE(d->startStreamWithFormat(ZetFormat_RGB24, zet_rect{0, 0, 32, 16}));
    // Three frames show that the stream goes on both after a frame was kept and after one was
    // declined.
    ASSERT_TRUE(Eventually([&] { return rec->Frames() >= 3; }));
    d->stopCapture();
    d->setStreamDelegate(nullptr);
    // Taken only once the stream is stopped. Holding it across stopCapture could hang, with a
    // callback waiting for the lock and the stop waiting for the callback.
    std::lock_guard<std::mutex> l(rec->lock);
    ASSERT_FALSE(rec->modes.empty());
    EXPECT_EQ(rec->modes.front().width, 64);
    EXPECT_NE(rec->thread, std::this_thread::get_id());
    ASSERT_NE(rec->kept, nullptr);
    EXPECT_EQ(rec->kept->crop.width, 32);
    // The kept frame is read and released after the stream has ended, while the device is still
    // open.
    d->releaseFrame(rec->kept);
}

TEST_F(StandinDevice, SavedSettingsAreKeptAndAppliedByTheSharedStartUp)
{
    // Saves may already have been counted before this test, so only growth is checked.
    const uint64_t before = UsbGrab_SavedSettingsCount();
    {
        auto d = ZetDevice::deviceWithSerialNumber("HX10001");
        ASSERT_TRUE(d);
        EXPECT_TRUE(d->setNoiseFilter(4));
    }
    EXPECT_GT(UsbGrab_SavedSettingsCount(), before);
    // A fresh grabber of that serial number gets the saved setting on open.
    UsbStandin_Delete(sim_);
    sim_ = UsbStandin_Create(nullptr);
    ASSERT_NE(sim_, nullptr);
    dvi_ = UsbStandin_AddGrabber(sim_, 0, "HX10001", USBSTANDIN_TYPE_DVI);
    kvm_ = nullptr;
    auto d = ZetDevice::deviceWithSerialNumber("HX10001");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->noiseFilter(), 4);
}

TEST_F(StandinDevice, SerialNumbersOnlyReachTheNetworkWhenTheyMayBeNetworkGrabbers)
{
    const uint16_t port = FreeUdpPort();
    // Searches go to the free port on which the responder is started below, so its request counter
    // shows whether a lookup used the network.
    QonFinder_SetBroadcast(0x7FFFFFFFu, port);
    QonFinder_SetRepeatPeriod(20);
    ImbrexNet_SetSearchTime(200);
    QonDiscoveryResponderConfig rc;
    rc.port = port;
    rc.name = "Byx777";
    // With name matching on, the later search for Byx778 is counted by the responder but yields no
    // device.
    rc.matchName = true;
    QonDiscoveryResponder* responder = QonDiscoveryResponder_Start(rc);
    ASSERT_NE(responder, nullptr);

    EXPECT_EQ(ZetDevice::deviceWithSerialNumber(nullptr), nullptr);
    EXPECT_EQ(ZetDevice::deviceWithSerialNumber("NOPE1"), nullptr);       // not "Byx": no search
    // The responder carries exactly this name, so the local-only flag is what keeps the lookup
    // from searching.
    EXPECT_EQ(ZetDevice::deviceWithSerialNumber("Byx777", true), nullptr);  // local only
    EXPECT_EQ(QonDiscoveryResponder_Requests(responder), 0u);
    // A number held by a local grabber is answered without a search, and the counter stays at 0.
    auto local = ZetDevice::deviceWithSerialNumber("HX10002");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->grabberIdString(), "HX10002");
    EXPECT_EQ(QonDiscoveryResponder_Requests(responder), 0u);
    // A "Byx" number that no local grabber has is looked for.
    EXPECT_EQ(ZetDevice::deviceWithSerialNumber("Byx778"), nullptr);
    EXPECT_GT(QonDiscoveryResponder_Requests(responder), 0u);

    QonDiscoveryResponder_Stop(responder);
    // These times belong to the library and not to a device, so they are set again before other
    // tests run.
    ImbrexNet_SetSearchTime(0);
    QonFinder_SetRepeatPeriod(0);
}

// ---- Scripted values -------------------------------------------------------------------

class FakeDevice : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        driver_ = FakeDriver_Create(nullptr);
        ASSERT_NE(driver_, nullptr);
        fake_ = FakeDriver_AddGrabber(driver_, 0, "FK0001");
        // Announces the features but gives them no values; a test scripts those it needs before it
        // calls Open.
        FakeGrabber_SetPropertyU32(fake_, ZetKey_DeviceCaps,
                                   ZET_CAPS_DVI_DETECT | ZET_CAPS_NOISE_FILTER | ZET_CAPS_SYNC_THRESHOLD);
    }
    void TearDown() override
    {
        // Closes the device while its driver still exists; the driver must not be deleted under an
        // open device.
        device_.reset();
        FakeDriver_Delete(driver_);
        DeviceTest::TearDown();
    }
    // Opens the fake grabber, looking at local ones only. The fixture keeps the reference, so the
    // returned pointer is valid until TearDown or another Open; it is null when the grabber is not
    // found.
    ZetDevice* Open()
    {
        device_ = ZetDevice::deviceWithSerialNumber("FK0001", true);
        return device_.get();
    }
    FakeDriver* driver_ = nullptr;
    FakeGrabber* fake_ = nullptr;
    std::shared_ptr<ZetDevice> device_;
};

TEST_F(FakeDevice, VersionOrder)
{
    const zet_version v{3, 1, 0, 0};
    FakeGrabber_SetProperty(fake_, ZetKey_Version, &v, sizeof v);
    ZetDevice* d = Open();
    ASSERT_TRUE(d);
    const zet_version older{3, 0, 9, 9}, muchOlder{2, 99, 0, 0}, same{3, 1, 0, 0}, newer{3, 1, 0, 1};
    EXPECT_TRUE(d->isNewerThan(&older));
    EXPECT_TRUE(d->isNewerThan(&muchOlder));
    EXPECT_FALSE(d->isNewerThan(&same));
    EXPECT_FALSE(d->isNewerThan(&newer));
    EXPECT_FALSE(d->isNewerThan(nullptr));
}

TEST_F(FakeDevice, UnreadableVersionIsNoVersionAndNewerThanNothing)
{
    // Takes the version away before opening, so the device has none to report and must not claim
    // to be newer than even 0.0.0.0.
    FakeGrabber_ClearProperty(fake_, ZetKey_Version);
    ZetDevice* d = Open();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->version(), nullptr);
    const zet_version zero{0, 0, 0, 0};
    EXPECT_FALSE(d->isNewerThan(&zero));
}

TEST_F(FakeDevice, UnreadableSettingsGiveTheirDefaults)
{
    ZetDevice* d = Open();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->hsyncThreshold(), 128);
    EXPECT_EQ(d->vsyncThreshold(), 128);
    EXPECT_EQ(d->noiseFilter(), 0);
    EXPECT_EQ(d->digitalModeDetectionMode(), 0);
    EXPECT_EQ(d->tuneInterval(), 0u);
    EXPECT_EQ(d->inputSignalType(), 0u);
    EXPECT_FALSE(d->getTemperature(nullptr));
    EXPECT_FALSE(d->getCurrentVideoMode(nullptr));
}

TEST_F(FakeDevice, ScriptedPropertiesReadAsTheirValues)
{
    // A raw 0 is a valid reading, absolute zero, and must not be mistaken for a missing value: the
    // call succeeds with -273.15.
    FakeGrabber_SetPropertyU32(fake_, ZetKey_Temperature, 0);
    FakeGrabber_SetPropertyU32(fake_, ZetKey_InputSignalType, 2);
    FakeGrabber_SetPropertyU32(fake_, ZetKey_DigitalModeDetect, 3);
    FakeGrabber_SetPropertyU32(fake_, ZetKey_NoiseFilter, 0xFFFFFFFFu);  // -1: outside 0 to 6
    vesa_videomode mode{};
    mode.VerFrequency = 75029;
    mode.HorAddrTime = 1024;
    mode.VerAddrTime = 768;
    mode.Type = 0x83;
    FakeGrabber_SetProperty(fake_, ZetKey_CurrentVGAMode, &mode, sizeof mode);
    ZetDevice* d = Open();
    ASSERT_TRUE(d);
    double celsius = 0;
    ASSERT_TRUE(d->getTemperature(&celsius));
    EXPECT_DOUBLE_EQ(celsius, -273.15);
    EXPECT_EQ(d->inputSignalType(), 2u);
    EXPECT_EQ(d->digitalModeDetectionMode(), 3);
    // The range is checked on reading as well, so a bad value held by the grabber also reads as 0.
    EXPECT_EQ(d->noiseFilter(), 0);
    vesa_videomode back{};
    ASSERT_TRUE(d->getCurrentVideoMode(&back));
    EXPECT_EQ(std::memcmp(&back, &mode, sizeof mode), 0);
    ASSERT_TRUE(d->getVideoModeDescr(&back));
    EXPECT_EQ(back.HorAddrTime, 1024);
}

TEST_F(FakeDevice, FailedDetectionShowsErrorUntilTheNextSuccess)
{
    ZetDevice* d = Open();
    ASSERT_TRUE(d);
    // Makes this one request fail until the error is set back to 0; other requests still work.
    FakeGrabber_SetError(fake_, HALCYX_IOC_DETECT_VIDEO_MODE, 5);
    ioctl_videomode mode{};
    EXPECT_FALSE(d->detectVideoMode(&mode));
    EXPECT_EQ(d->statusString(), "Error");
    // Only the status text turns into the error; the mode text does not.
    EXPECT_NE(d->videoModeString(), "Error");
    FakeGrabber_SetError(fake_, HALCYX_IOC_DETECT_VIDEO_MODE, 0);
    EXPECT_TRUE(d->detectVideoMode(&mode));
    EXPECT_EQ(d->statusString(), "1920x1080 60.0 Hz");
    // A failed read of the parameters also sets the error status, even right after a successful
    // detection.
    FakeGrabber_SetError(fake_, HALCYX_IOC_GETPARAMS, 5);
    ioctl_setparams params{};
    EXPECT_FALSE(d->getGrabParams(&params));
    EXPECT_EQ(d->statusString(), "Error");
}

} // namespace
