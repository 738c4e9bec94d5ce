// A configuration written to and read from a local grabber behind the scripted
// fake driver: one bulk configuration for the whole write, the one-byte
// thresholds as the node receives them, and the round trip through the node.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "grabber/imbrex_usb.h"
#include "mac/common/Config/src/ZetDevicePrefs.h"
#include "sim/fake_driver.h"

namespace {

// Counters at file scope because the hooks take no argument of the test's own. The first counts
// finished bulk configurations, the second property changes reported one at a time.
std::atomic<int> bulkCompletions{0};
std::atomic<int> savedProperties{0};

void CountBulk(Imbrexor*) {
    bulkCompletions++;
}
void CountProperty(Imbrexor*, const zet_ioctl_property*) {
    savedProperties++;
}

// Reported by the fake driver as the device's capabilities. It covers the optional settings that
// applying a configuration checks for, so all of them are sent.
constexpr uint32_t kCaps = ZET_CAPS_VGA | ZET_CAPS_DVI_DETECT | ZET_CAPS_NOISE_FILTER | ZET_CAPS_SYNC_THRESHOLD |
                           ZET_CAPS_SVIDEO;

class LocalDevice : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/hxprefsXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // Set before the driver is created and the grabber opened, so that the nodes of this test
        // lie under its own temporary folder.
        setenv("HALCYX_DEV_DIR", (root_ + "/nodes").c_str(), 1);
        driver_ = FakeDriver_Create(nullptr);
        ASSERT_NE(driver_, nullptr);
        fake_ = FakeDriver_AddGrabber(driver_, 0, "PREFS0001");
        ASSERT_NE(fake_, nullptr);
        FakeGrabber_SetPropertyU32(fake_, ZetKey_DeviceCaps, kCaps);
        FakeGrabber_SetModeList(fake_, videomodes, VESA_NUM_MODES);
        // The settings the driver offers, with their value sizes.
        for (int32_t id : {ZetKey_TuneInterval, ZetKey_DigitalModeDetect, ZetKey_NoiseFilter, ZetKey_VideoFormat}) {
            FakeGrabber_SetPropertyU32(fake_, id, 0);
        }
        // The thresholds are one-byte properties, unlike the four-byte ones above. The start value
        // 100 differs from both results the test expects, 255 and 0.
        const uint8_t threshold = 100;
        FakeGrabber_SetProperty(fake_, ZetKey_HSyncThreshold, &threshold, 1);
        FakeGrabber_SetProperty(fake_, ZetKey_VSyncThreshold, &threshold, 1);
        Imbrex_Init();
        grabber_ = ImbrexLocal_OpenIndex(0);
        ASSERT_NE(grabber_, nullptr);
        // Reset, and the hooks installed, only after the grabber is open, so that nothing done
        // while opening is counted.
        bulkCompletions = 0;
        savedProperties = 0;
        UsbGrabSettingsHooks hooks = {};
        hooks.saveProperty = CountProperty;
        hooks.completeBulk = CountBulk;
        UsbGrab_SetSettingsHooks(&hooks);
    }
    // The hooks go first so that releasing the grabber cannot reach the counters, then the grabber
    // before the driver it talks to, and the folder tree last.
    void TearDown() override {
        UsbGrab_SetSettingsHooks(nullptr);
        Imbrex_ReleaseRef(grabber_);
        Imbrex_Deinit();
        FakeDriver_Delete(driver_);
        ASSERT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
        unsetenv("HALCYX_DEV_DIR");
    }

    // Reads one byte, which is all a threshold has at the node; the remaining value bytes are not
    // looked at.
    uint8_t ByteOf(int32_t id) {
        zet_ioctl_property p = {};
        p.id = id;
        EXPECT_EQ(Imbrex_GetProperty(grabber_, &p), 1) << id;
        return p.value[0];
    }

    std::string root_;
    FakeDriver* driver_ = nullptr;
    FakeGrabber* fake_ = nullptr;
    Imbrexor* grabber_ = nullptr;
};

}  // namespace

// Applies a configuration through the real local path and checks it in three places: the hook
// counters, the fake driver's own state, and a query back through the handle.
TEST_F(LocalDevice, ApplyIsOneBulkConfigurationWithClampedThresholds) {
    ZetDeviceConfig c;
    ASSERT_EQ(ZetPrefs_InitDeviceConfig(&c), 1);
    c.gp.flags = ZET_PARAMS_PHASE;
    c.gp.phase = 12;
    c.ap.noiseFilter = 3;
    c.ap.dviDetect = 2;
    c.ap.videoFormat = 1;
    c.ap.tuneInterval = 45000;
    c.ap.hsyncThreshold = 300;
    c.ap.vsyncThreshold = -5;
    c.vm.stdModes[7].Type &= ~VESA_MODE_ENABLED;
    ASSERT_EQ(ZetPrefs_ApplyDeviceConfig(grabber_, &c), 1);

    // The settings are saved once, at the end, not write by write.
    EXPECT_EQ(bulkCompletions, 1);
    EXPECT_EQ(savedProperties, 0);
    // One write per threshold: the value is clamped before it is sent, not sent raw and corrected
    // afterwards.
    EXPECT_EQ(FakeGrabber_PropertyWrites(fake_, ZetKey_HSyncThreshold), 1);
    EXPECT_EQ(FakeGrabber_PropertyWrites(fake_, ZetKey_VSyncThreshold), 1);
    EXPECT_EQ(ByteOf(ZetKey_HSyncThreshold), 255);
    EXPECT_EQ(ByteOf(ZetKey_VSyncThreshold), 0);
    ioctl_setparams gp;
    FakeGrabber_GetParams(fake_, &gp);
    EXPECT_EQ(gp.flags, ZET_PARAMS_PHASE);
    EXPECT_EQ(gp.phase, 12);
    vesa_videomode m;
    // In the driver's single list the standard modes start at entry 8, so standard mode 7 is entry
    // 15.
    ASSERT_TRUE(FakeGrabber_GetModeEntry(fake_, 8 + 7, &m));
    EXPECT_EQ(m.Type & VESA_MODE_ENABLED, 0u);

    // And back through the node.
    ZetDeviceConfig back;
    ASSERT_EQ(ZetPrefs_InitDeviceConfig(&back), 1);
    ASSERT_EQ(ZetPrefs_QueryDeviceConfig(grabber_, &back), 1);
    EXPECT_EQ(back.ap.noiseFilter, 3);
    EXPECT_EQ(back.ap.dviDetect, 2);
    EXPECT_EQ(back.ap.videoFormat, 1);
    // The clamped values come back, not the 300 and -5 that were asked for. That is why the
    // settings are checked one by one here and not compared with c as a whole.
    EXPECT_EQ(back.ap.hsyncThreshold, 255);
    EXPECT_EQ(back.ap.vsyncThreshold, 0);
    EXPECT_EQ(back.ap.tuneInterval, 45000u);
    ASSERT_EQ(back.vm.numStdModes, 128);
    EXPECT_EQ(std::memcmp(back.vm.stdModes, c.vm.stdModes, 128 * sizeof(vesa_videomode)), 0);
    EXPECT_EQ(back.vm.numCustomModes, 0);
    ZetPrefs_DestroyDeviceConfig(&c);
    ZetPrefs_DestroyDeviceConfig(&back);
}
