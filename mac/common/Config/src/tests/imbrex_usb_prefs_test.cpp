// Saved settings of local grabbers against the USB stand-in: the saved
// configuration reaches the device at open, each setting change is saved
// once (counted), bulk configurations save once at their end or at close,
// and a grabber without saved settings is left as it is.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "grabber/imbrex.h"
#include "grabber/imbrex_usb.h"
#include "mac/common/Config/src/imbrex_usb_prefs.h"
#include "mac/common/Config/src/ZetDevicePrefsFile.h"
#include "platform/folders/folders.h"
#include "sim/usb_standin.h"
#include "tobra/s_file.h"

namespace {

const char kXml[] = "com.norvane.Halcyx.Device.prefs.xml";

class SavedSettings : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/imbrex_prefs_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("HALCYX_DEV_DIR", (root_ + "/nodes").c_str(), 1);
        FOLDERS_SetPreferences((root_ + "/system").c_str(), (root_ + "/user").c_str());
        Imbrex_Init();
        UsbGrab_SetRetryWaits(2, 2);
        sim_ = UsbStandin_Create(nullptr);
        ASSERT_NE(sim_, nullptr);
        ASSERT_NE(UsbStandin_AddGrabber(sim_, 0, "HX20001", USBSTANDIN_TYPE_DVI), nullptr);
        // Installed before a test opens the grabber, because opening is the moment saved settings
        // are applied.
        UsbGrab_InstallSavedSettings();
    }
    void TearDown() override
    {
        UsbGrab_RemoveSavedSettings();
        UsbStandin_Delete(sim_);
        Imbrex_Deinit();
        FOLDERS_SetPreferences(nullptr, nullptr);
        unsetenv("HALCYX_DEV_DIR");
        FILE_RmDir(root_.c_str(), true);
    }
    std::string UserFile() const { return root_ + "/user/" + kXml; }

    // Reads the first four value bytes as a number. For a one-byte setting the caller has to mask
    // the result with 0xFF.
    static int32_t Prop(Imbrexor* g, int32_t id)
    {
        zet_ioctl_property p{};
        p.id = id;
        EXPECT_TRUE(Imbrex_GetProperty(g, &p));
        int32_t v;
        std::memcpy(&v, p.value, sizeof v);
        return v;
    }
    static int SetProp(Imbrexor* g, int32_t id, int32_t value)
    {
        zet_ioctl_property p{};
        p.id = id;
        std::memcpy(p.value, &value, sizeof value);
        return Imbrex_SetProperty(g, &p);
    }
    // A running count of saves. The tests compare it with a value taken earlier, so saves made
    // before that point do not matter.
    static uint64_t Saves() { return UsbGrab_SavedSettingsCount(); }

    std::string root_;
    UsbStandin* sim_ = nullptr;
};

// Ties a configuration to a scope, so its mode lists are released even when an ASSERT leaves the
// test early. It owns those lists, so hand it on by reference.
struct Config {
    Config() { EXPECT_TRUE(ZetPrefs_InitDeviceConfig(&c)); }
    ~Config() { ZetPrefs_DestroyDeviceConfig(&c); }
    ZetDeviceConfig c;
};

TEST_F(SavedSettings, GrabberWithoutSavedSettingsOpensUntouched)
{
    const uint64_t before = Saves();
    Imbrexor* g = ImbrexLocal_OpenSN("HX20001");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(240000, Prop(g, ZetKey_TuneInterval));
    EXPECT_EQ(0, Prop(g, ZetKey_NoiseFilter));
    ioctl_setparams gp{};
    ASSERT_TRUE(Imbrex_GetGrabParams(g, &gp));
    EXPECT_EQ(128, gp.gain_r);
    EXPECT_EQ(before, Saves());
    EXPECT_FALSE(FILE_Exist(UserFile().c_str()));
    Imbrex_Close(g);
}

TEST_F(SavedSettings, SavedSettingsReachTheDeviceAtOpen)
{
    // Opened only to learn the id under which the settings are filed. It is closed again so that
    // the next open starts afresh and finds the file.
    Imbrexor* probe = ImbrexLocal_OpenSN("HX20001");
    ASSERT_NE(probe, nullptr);
    const std::string id = Imbrex_GetId(probe);
    Imbrex_Close(probe);

    Config saved;
    saved.c.gp.flags = ZET_PARAMS_HSHIFT | ZET_PARAMS_GAIN_OFFSET;
    saved.c.gp.hshift = 12;
    saved.c.gp.gain_r = saved.c.gp.gain_g = saved.c.gp.gain_b = 77;
    saved.c.ap.tuneInterval = 5000;
    saved.c.ap.noiseFilter = 3;
    saved.c.ap.hsyncThreshold = 200;
    // Bit 0x02 of Type is the enabled bit; clearing it switches standard mode 10 off.
    saved.c.vm.stdModes[10].Type &= ~0x02u;
    ASSERT_TRUE(ZetPrefs_SaveDeviceConfig(id.c_str(), &saved.c));

    // Taken after the file was written by hand, so the one additional save expected below belongs
    // to the open.
    const uint64_t before = Saves();
    Imbrexor* g = ImbrexLocal_OpenSN("HX20001");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(5000, Prop(g, ZetKey_TuneInterval));
    EXPECT_EQ(3, Prop(g, ZetKey_NoiseFilter));
    // The threshold is a single byte, so the other bytes of the value are masked away.
    EXPECT_EQ(200, Prop(g, ZetKey_HSyncThreshold) & 0xFF);
    ioctl_setparams gp{};
    ASSERT_TRUE(Imbrex_GetGrabParams(g, &gp));
    EXPECT_EQ(12, gp.hshift);
    EXPECT_EQ(77, gp.gain_g);
    ImbrexVgaModes* vm = Imbrex_GetVGAModes(g);
    ASSERT_NE(vm, nullptr);
    ASSERT_GT(vm->numStdModes, 10);
    EXPECT_FALSE(vm->stdModes[10].Type & 0x02u);
    Imbrex_Free(vm);
    // Applying is one bulk configuration: one whole save at its end.
    EXPECT_EQ(before + 1, Saves());
    // That save reads the settings back from the device and rewrites the file, so the file must
    // still hold what was applied.
    Config back;
    ASSERT_TRUE(ZetPrefs_LoadDeviceConfig(id.c_str(), &back.c));
    EXPECT_EQ(3, back.c.ap.noiseFilter);
    EXPECT_EQ(12, back.c.gp.hshift);
    Imbrex_Close(g);
}

TEST_F(SavedSettings, EachChangeIsSavedOnceAndModeListWritesAreNot)
{
    Imbrexor* g = ImbrexLocal_OpenSN("HX20001");
    ASSERT_NE(g, nullptr);
    const std::string id = Imbrex_GetId(g);
    // Each ++n below expects exactly one more save than before and carries the new count forward;
    // a plain n expects none.
    uint64_t n = Saves();

    ioctl_setparams gp{};
    gp.flags = ZET_PARAMS_VSHIFT;
    gp.vshift = -6;
    ASSERT_TRUE(Imbrex_SetGrabParams(g, &gp));
    EXPECT_EQ(++n, Saves());
    ioctl_setparams saved{};
    ASSERT_TRUE(ZetPrefs_LoadDeviceGp(id.c_str(), &saved));
    EXPECT_TRUE(ZetPrefs_EqualGp(&gp, &saved));

    ASSERT_TRUE(SetProp(g, ZetKey_NoiseFilter, 4));
    EXPECT_EQ(++n, Saves());
    ASSERT_TRUE(SetProp(g, ZetKey_TuneInterval, 9000));
    EXPECT_EQ(++n, Saves());
    Config c;
    ASSERT_TRUE(ZetPrefs_LoadDeviceConfig(id.c_str(), &c.c));
    EXPECT_EQ(4, c.c.ap.noiseFilter);
    EXPECT_EQ(9000u, c.c.ap.tuneInterval);
    EXPECT_TRUE(ZetPrefs_EqualGp(&gp, &c.c.gp));  // the earlier change stays

    // A failed command saves nothing; other properties save nothing.
    EXPECT_FALSE(SetProp(g, ZetKey_VideoFormat, 1));  // the stand-in refuses it
    ASSERT_TRUE(SetProp(g, ZetKey_LogLevel, 2));
    ImbrexVgaModes* vm = Imbrex_GetVGAModes(g);
    ASSERT_NE(vm, nullptr);
    // Writes back the list just read. The device accepts it, but a mode list on its own is not
    // saved, so the count stays.
    ASSERT_TRUE(Imbrex_SetVGAModes(g, vm));
    Imbrex_Free(vm);
    EXPECT_EQ(n, Saves());
    // Several rewrites later the file must still be well-formed XML.
    EXPECT_EQ(0, system(("xmllint --noout '" + UserFile() + "'").c_str()));
    Imbrex_Close(g);
}

TEST_F(SavedSettings, BulkConfigurationSavesOnceAtItsEndOrAtClose)
{
    Imbrexor* g = ImbrexLocal_OpenSN("HX20001");
    ASSERT_NE(g, nullptr);
    const std::string id = Imbrex_GetId(g);
    uint64_t n = Saves();

    Imbrex_BulkConfigStart(g);
    Imbrex_BulkConfigEnd(g);
    EXPECT_EQ(n, Saves());  // no change, no save

    // Bulk configurations nest. Two starts need two ends: the first end leaves one level open, so
    // the capture parameters set after it are still held back, and the second end saves all three
    // changes at once.
    Imbrex_BulkConfigStart(g);
    Imbrex_BulkConfigStart(g);
    ASSERT_TRUE(SetProp(g, ZetKey_NoiseFilter, 2));
    ASSERT_TRUE(SetProp(g, ZetKey_HSyncThreshold, 99));
    Imbrex_BulkConfigEnd(g);
    ioctl_setparams gp{};
    gp.flags = ZET_PARAMS_PHASE;
    gp.phase = 9;
    ASSERT_TRUE(Imbrex_SetGrabParams(g, &gp));
    EXPECT_EQ(n, Saves());
    Imbrex_BulkConfigEnd(g);
    EXPECT_EQ(++n, Saves());
    Config c;
    ASSERT_TRUE(ZetPrefs_LoadDeviceConfig(id.c_str(), &c.c));
    EXPECT_EQ(2, c.c.ap.noiseFilter);
    EXPECT_EQ(99, c.c.ap.hsyncThreshold);
    EXPECT_EQ(9, c.c.gp.phase);
    // The bulk save covers the whole configuration, including the 128 standard modes that nobody
    // changed here.
    EXPECT_EQ(128, c.c.vm.numStdModes);

    // This bulk configuration is never ended; closing the handle has to save the pending change.
    Imbrex_BulkConfigStart(g);
    ASSERT_TRUE(SetProp(g, ZetKey_NoiseFilter, 5));
    Imbrex_Close(g);
    EXPECT_EQ(++n, Saves());
    Config d;
    ASSERT_TRUE(ZetPrefs_LoadDeviceConfig(id.c_str(), &d.c));
    EXPECT_EQ(5, d.c.ap.noiseFilter);
}

// With the hooks removed the device still takes the change, but neither counter nor file moves.
// TearDown removes the hooks a second time, so removing them twice must be harmless.
TEST_F(SavedSettings, RemovedHooksTouchNoFile)
{
    UsbGrab_RemoveSavedSettings();
    Imbrexor* g = ImbrexLocal_OpenSN("HX20001");
    ASSERT_NE(g, nullptr);
    const uint64_t n = Saves();
    ASSERT_TRUE(SetProp(g, ZetKey_NoiseFilter, 1));
    EXPECT_EQ(n, Saves());
    EXPECT_FALSE(FILE_Exist(UserFile().c_str()));
    Imbrex_Close(g);
}

}  // namespace
