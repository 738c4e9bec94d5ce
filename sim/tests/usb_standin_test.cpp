// The USB grabber stand-in at the command level: mode changes answered with
// result 3 until the connection detects again, no signal, buffers too small,
// refused formats and records, grab parameters, PS/2 data; and the program
// serving two grabbers in a node directory until it is told to stop.
#include "sim/usb_standin.h"

#include "common/shared/zetcom_format.h"
#include "grabber/zet_ioctl_user.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

class Standin : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/usb_standin_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        setenv("HALCYX_DEV_DIR", (root_ + "/nodes").c_str(), 1);
        sim_ = UsbStandin_Create(nullptr);
        ASSERT_NE(sim_, nullptr);
        g_ = UsbStandin_AddGrabber(sim_, 4, "HX1", USBSTANDIN_TYPE_DVI);
        ASSERT_NE(g_, nullptr);
        UsbStandin_SetMode(g_, 64, 48, 60000);
        h_ = zet_open_driver_idx(4);
        ASSERT_NE(h_, nullptr);
    }
    void TearDown() override
    {
        zet_close_driver(h_);
        UsbStandin_Delete(sim_);
        unsetenv("HALCYX_DEV_DIR");
        (void)system(("rm -rf '" + root_ + "'").c_str());
    }
    // One grab-frame-2 into buf; returns the record.
    ioctl_grabframe2 Grab(std::vector<uint8_t>& buf, uint32_t format, zet_rect crop = {})
    {
        ioctl_grabframe2 r{};
        r.buffer = buf.data();
        r.buffer_len = uint32_t(buf.size());
        r.format = format;
        r.crop = crop;
        r.result = -1;
        EXPECT_EQ(zet_ioctl(h_, HALCYX_IOC_GRABFRAME2, &r, sizeof(r)), 1);
        return r;
    }
    std::string root_;
    UsbStandin* sim_ = nullptr;
    UsbStandinGrabber* g_ = nullptr;
    ZetHandle* h_ = nullptr;
};

TEST_F(Standin, ModeChangeGivesResult3UntilDetectedAgain)
{
    std::vector<uint8_t> buf(1 << 16);
    EXPECT_EQ(Grab(buf, ZetFormat_RGB24).result, ZET_FRAME_OK);
    ASSERT_TRUE(UsbStandin_SetStdMode(g_, 12)); // 720x400
    ioctl_grabframe2 r = Grab(buf, ZetFormat_Y8, {0, 0, 64, 48});
    EXPECT_EQ(r.result, ZET_FRAME_MODE_CHANGED);
    EXPECT_EQ(r.mode.width, 720);
    ioctl_videomode m{};
    ASSERT_TRUE(zet_detect_videomode(h_, &m));
    EXPECT_EQ(m.height, 400);
    r = Grab(buf, ZetFormat_Y8, {0, 0, 64, 48});
    EXPECT_EQ(r.result, ZET_FRAME_OK);
    EXPECT_EQ(r.image_len, 64u * 48);
    // The whole picture does not fit this buffer.
    EXPECT_EQ(Grab(buf, ZetFormat_RGB24).result, ZET_FRAME_MODE_CHANGED);
}

TEST_F(Standin, NoSignalAndRefusedFormats)
{
    std::vector<uint8_t> buf(64 * 48 * 4);
    EXPECT_EQ(Grab(buf, ZetFormat_CRGB24).result, ZET_FRAME_ERROR);
    EXPECT_EQ(Grab(buf, 0x0E00).result, ZET_FRAME_ERROR);
    UsbStandin_SetMode(g_, 0, 0, 0);
    ioctl_grabframe2 r = Grab(buf, ZetFormat_RGB24);
    EXPECT_EQ(r.result, ZET_FRAME_NO_SIGNAL);
    EXPECT_EQ(r.mode.width, 0);
    ioctl_videomode m{1, 1, 1};
    ASSERT_TRUE(zet_detect_videomode(h_, &m));
    EXPECT_EQ(m.width, 0);
    EXPECT_EQ(m.height, 0);
}

TEST_F(Standin, FramesMoveFromOneGrabToTheNext)
{
    std::vector<uint8_t> a(64 * 48 * 3), b(64 * 48 * 3);
    ASSERT_EQ(Grab(a, ZetFormat_RGB24).result, ZET_FRAME_OK);
    ASSERT_EQ(Grab(b, ZetFormat_RGB24).result, ZET_FRAME_OK);
    uint8_t px[3];
    UsbStandin_PatternPixel(1, 10, 20, px);
    EXPECT_EQ(memcmp(&b[(20 * 64 + 10) * 3], px, 3), 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(UsbStandin_Grabs(g_), 2);
}

TEST_F(Standin, PropertiesParametersAndPs2)
{
    uint32_t caps = 0;
    ASSERT_TRUE(zet_get_property(h_, ZetKey_DeviceCaps, &caps));
    EXPECT_EQ(caps & 0x3073u, 0x3073u);
    int32_t bus = 0;
    ASSERT_TRUE(zet_get_property(h_, ZetKey_BusType, &bus));
    EXPECT_EQ(bus, 1);
    uint16_t pid = 0;
    ASSERT_TRUE(zet_get_property(h_, ZetKey_ProductId, &pid));
    EXPECT_EQ(pid, USBSTANDIN_TYPE_DVI);
    custom_videomode entry{};
    entry.index = 8 + 5;
    ASSERT_TRUE(zet_get_property(h_, ZetKey_VGAMode, &entry));
    EXPECT_EQ(entry.mode.HorAddrTime, 1024);
    entry.index = 8 + VESA_NUM_STD_MODES;
    EXPECT_FALSE(zet_get_property(h_, ZetKey_VGAMode, &entry));
    uint16_t newPid = 1;
    EXPECT_FALSE(zet_set_property(h_, ZetKey_ProductId, &newPid)); // read-only
    int32_t noise = 3;
    EXPECT_TRUE(zet_set_property(h_, ZetKey_NoiseFilter, &noise));
    noise = 0;
    ASSERT_TRUE(zet_get_property(h_, ZetKey_NoiseFilter, &noise));
    EXPECT_EQ(noise, 3);

    ioctl_setparams p{};
    p.flags = ZET_PARAMS_PHASE;
    p.phase = 9;
    p.hshift = 77; // not flagged: kept
    ASSERT_TRUE(zet_set_grabparams(h_, &p));
    ioctl_setparams q{};
    ASSERT_TRUE(zet_get_grabparams(h_, &q));
    EXPECT_EQ(q.phase, 9);
    EXPECT_EQ(q.hshift, 0);

    ioctl_sendps2 ps2{};
    ps2.address = 2;
    ps2.count = 3;
    ps2.data[2] = 0x7F;
    EXPECT_TRUE(zet_ioctl(h_, HALCYX_IOC_SENDPS2, &ps2, sizeof(ps2)));
    EXPECT_EQ(UsbStandin_LastPS2(g_).data[2], 0x7F);
    ps2.address = 3;
    EXPECT_FALSE(zet_ioctl(h_, HALCYX_IOC_SENDPS2, &ps2, sizeof(ps2)));
    EXPECT_EQ(UsbStandin_PS2Count(g_), 1);
}

TEST(StandinProgram, ServesTwoGrabbersUntilTerminated)
{
    char tmpl[] = "/tmp/usbsim_prog_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/nodes";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        execl(USBSIM_PROGRAM, USBSIM_PROGRAM, "--dir", dir.c_str(), "--grabbers", "2", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[512];
    std::string all;
    while (fgets(line, sizeof(line), f)) {
        all += line;
        if (strstr(line, "serving")) break;
    }
    EXPECT_NE(all.find("halcyx1 serial HX10002"), std::string::npos) << all;
    setenv("HALCYX_DEV_DIR", dir.c_str(), 1);
    EXPECT_EQ(zet_open_all_devices(nullptr, 64), 2);
    ZetHandle* h = zet_open_driver_sn("HX10001");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(zet_get_dev(h), "halcyx0");
    zet_close_driver(h);
    unsetenv("HALCYX_DEV_DIR");
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    fclose(f);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    (void)system((std::string("rm -rf '") + tmpl + "'").c_str());
}

} // namespace
