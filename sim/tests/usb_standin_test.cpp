// The USB grabber stand-in at the command level: mode changes answered with
// result 3 until the connection detects again, no signal, buffers too small,
// refused formats and records, grab parameters, PS/2 data; and the program
// serving two grabbers in a node directory until it is told to stop, with
// hostile clients and steady grabs watched from outside its process.
#include "sim/usb_standin.h"

#include "common/shared/zetcom_format.h"
#include "grabber/imbrex_usb.h"
#include "grabber/zet_ioctl_user.h"
#include "platform/devnode/tests/devnode_hostile.h"
#include "tobra/tests/test_names.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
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

// A grab into a buffer lent to the node (shared memory, registered once)
// and the same frame number of a twin grabber into ordinary memory: the
// pictures are byte for byte the same, and the lent one takes no
// process_vm write and no copy request (packed formats are made in place).
struct SharedCase {
    const char* name;
    uint32_t format;
    zet_rect crop;
};

void PrintTo(const SharedCase& c, std::ostream* os) { *os << c.name; }

class StandinShared : public Standin, public ::testing::WithParamInterface<SharedCase> {};

TEST_P(StandinShared, LentBufferGetsTheSameFrameWithoutProcessVm)
{
    UsbStandinGrabber* twin = UsbStandin_AddGrabber(sim_, 5, "HX2", USBSTANDIN_TYPE_DVI);
    ASSERT_NE(twin, nullptr);
    UsbStandin_SetMode(g_, 640, 480, 60000);
    UsbStandin_SetMode(twin, 640, 480, 60000);
    ZetHandle* other = zet_open_driver_idx(5);
    ASSERT_NE(other, nullptr);
    ioctl_videomode m{};
    ASSERT_TRUE(zet_detect_videomode(h_, &m));
    ASSERT_TRUE(zet_detect_videomode(other, &m));
    const uint32_t bytes = 640 * 480 * 4;
    auto* lent = static_cast<uint8_t*>(DevNode_AllocShared(h_->fd, bytes));
    ASSERT_NE(lent, nullptr);
    memset(lent, 0xA5, bytes);
    std::vector<uint8_t> plain(bytes, 0xA5);
    for (int frame = 0; frame < 2; frame++) {
        DevNodeServerStats before{}, after{};
        DevNodeServer_GetStats(UsbStandin_Server(sim_), &before);
        ioctl_grabframe2 r{};
        r.buffer = lent;
        r.buffer_len = bytes;
        r.format = GetParam().format;
        r.crop = GetParam().crop;
        ASSERT_EQ(zet_ioctl(h_, HALCYX_IOC_GRABFRAME2, &r, sizeof(r)), 1);
        ASSERT_EQ(r.result, ZET_FRAME_OK);
        DevNodeServer_GetStats(UsbStandin_Server(sim_), &after);
        EXPECT_EQ(after.processVmWrites, before.processVmWrites);
        EXPECT_EQ(after.copyRequests, before.copyRequests);
        EXPECT_GT(after.sharedCopies + after.directViews, before.sharedCopies + before.directViews);
        ioctl_grabframe2 q{};
        q.buffer = plain.data();
        q.buffer_len = bytes;
        q.format = GetParam().format;
        q.crop = GetParam().crop;
        ASSERT_EQ(zet_ioctl(other, HALCYX_IOC_GRABFRAME2, &q, sizeof(q)), 1);
        ASSERT_EQ(q.result, ZET_FRAME_OK);
        ASSERT_EQ(r.image_len, q.image_len);
        EXPECT_EQ(memcmp(lent, plain.data(), bytes), 0) << "frame " << frame; // the bytes past the picture too
    }
    EXPECT_TRUE(DevNode_FreeShared(lent));
    zet_close_driver(other);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, StandinShared,
    ::testing::Values(SharedCase{"RGB24", ZetFormat_RGB24, {}}, SharedCase{"YUY2", ZetFormat_YUY2, {}},
                      SharedCase{"ARGB32", ZetFormat_ARGB32, {}}, SharedCase{"I420", ZetFormat_I420, {}},
                      SharedCase{"Y8", ZetFormat_Y8, {}},
                      SharedCase{"RGB24 cropped", ZetFormat_RGB24, {10, 20, 300, 400}},
                      SharedCase{"RGB24 turned clockwise", ZetFormat_RGB24 | (ZetRotate_CW << ZetFormat_RotateShift), {}},
                      SharedCase{"YUY2 scaled", ZetFormat_YUY2 | (ZetScale_Nearest << ZetFormat_ScaleShift), {0, 0, 320, 200}}),
    [](const ::testing::TestParamInfo<SharedCase>& info) { return test_names::Words(info.param.name); });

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

// The user data and the log level are set by root alone; another user still
// reads the level and sets the other properties.
TEST_F(Standin, UserDataAndLogLevelAreSetOnlyByRoot)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(100);
        ZetHandle* h = zet_open_driver_idx(4);
        if (!h) _exit(1);
        int32_t level = -1;
        if (!zet_get_property(h, ZetKey_LogLevel, &level) || level != 0) _exit(2);
        for (int32_t id : {int32_t(ZetKey_UserData), int32_t(ZetKey_LogLevel)}) {
            zet_ioctl_property p{};
            p.id = id;
            p.value[0] = 7;
            if (zet_ioctl_result(h, HALCYX_IOC_SET_PROPERTY, &p) != -DEVNODE_EPERM) _exit(3);
        }
        int32_t noise = 2;
        if (!zet_set_property(h, ZetKey_NoiseFilter, &noise)) _exit(4);
        zet_close_driver(h);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(UsbStandin_PropertyWrites(g_, ZetKey_UserData), 0);
    EXPECT_EQ(UsbStandin_PropertyWrites(g_, ZetKey_LogLevel), 0);
    EXPECT_EQ(UsbStandin_PropertyWrites(g_, ZetKey_NoiseFilter), 1);
    // Root sets the level (the stand-in keeps no user data to set).
    const int32_t loud = 7;
    EXPECT_TRUE(zet_set_property(h_, ZetKey_LogLevel, &loud));
    int32_t level = 0;
    ASSERT_TRUE(zet_get_property(h_, ZetKey_LogLevel, &level));
    EXPECT_EQ(level, loud);
}

// The stand-in answers the node commands it shares with the fake driver and
// no other: the board's, the legacy grab and the register window are unknown.
TEST_F(Standin, AnswersTheSharedNodeCommandsAndNoOther)
{
    const struct {
        const char* name;
        uint32_t command;
        bool answered;
    } rows[] = {
        {"Serial", HALCYX_IOC_GETSN, true},
        {"GetParams", HALCYX_IOC_GETPARAMS, true},
        {"SetParams", HALCYX_IOC_SETPARAMS, true},
        {"DetectVideoMode", HALCYX_IOC_DETECT_VIDEO_MODE, true},
        {"GetProperty", HALCYX_IOC_GET_PROPERTY, true},
        {"SetProperty", HALCYX_IOC_SET_PROPERTY, true},
        {"SendPs2", HALCYX_IOC_SENDPS2, true},
        {"GrabFrame2", HALCYX_IOC_GRABFRAME2, true},
        {"BoardStatus", HALCYX_IOC_BOARD_STATUS, false},
        {"VideoGrabberCount", HALCYX_IOC_VIDEO_GRABBER_COUNT, false},
        {"UpgradeStart", HALCYX_IOC_UPGRADE_START, false},
        {"LegacyGrab", HALCYX_IOC_GRABFRAME, false},
        {"BarAccess", HALCYX_IOC_BAR_ACCESS, false},
    };
    for (const auto& row : rows) {
        std::vector<uint8_t> record(4096, 0);
        const int r = zet_ioctl_result(h_, row.command, record.data());
        if (row.answered)
            EXPECT_NE(r, -ZET_ENOCMD) << row.name;
        else
            EXPECT_EQ(r, -ZET_ENOCMD) << row.name;
    }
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

// Clients lend the stand-in their frame buffers: no other process of the
// user it runs as may reach into it.
TEST(StandinProgram, NoOtherProcessOfItsUserReachesIntoIt)
{
    char tmpl[] = "/tmp/usbsim_user_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    ASSERT_EQ(chmod(tmpl, 0777), 0);  // the stand-in's user makes its nodes here
    EXPECT_EQ(devnode_hostile::SecludedFromItsUser({USBSIM_PROGRAM, "--dir", std::string(tmpl) + "/nodes"}, "serving"), 1);
    (void)system((std::string("rm -rf '") + tmpl + "'").c_str());
}

// The stand-in program in a process of its own, as users run it.
class StandinProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/usbsim_proc_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        const std::string dir = root_ + "/nodes";
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execl(USBSIM_PROGRAM, USBSIM_PROGRAM, "--dir", dir.c_str(), "--grabbers", "1", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[512];
        bool serving = false;
        while (!serving && fgets(line, sizeof(line), f)) serving = strstr(line, "serving") != nullptr;
        fclose(f);
        ASSERT_TRUE(serving);
        setenv("HALCYX_DEV_DIR", dir.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("HALCYX_DEV_DIR");
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the stand-in did not survive";
        }
        (void)system(("rm -rf '" + root_ + "'").c_str());
    }
    // A well-behaved client: one 1080p frame through the library.
    static bool GoodGrab()
    {
        Imbrexor* g = ImbrexLocal_OpenIndex(0);
        if (!g) return false;
        ioctl_grabframe2* f = Imbrex_Frame(g, ZetFormat_YUY2, nullptr);
        const bool ok = f && f->image_len == 1920u * 1080 * 2;
        Imbrex_Release(g, f);
        Imbrex_Close(g);
        return ok;
    }
    std::string root_;
    pid_t pid_ = -1;
};

// One hostile grab: `format` with a crop (a target size when it scales),
// buffer_len 0xFFFFFFFF, and only `window` bytes of memory declared.
int HostileGrab(int fd, uint32_t format, zet_rect crop, uint64_t window)
{
    static uint8_t mem[16];
    ioctl_grabframe2_64 r{};
    r.buffer = uint64_t(uintptr_t(mem));
    r.buffer_len = 0xFFFFFFFFu;
    r.format = format;
    r.crop = crop;
    const DevNodeWindow w{r.buffer, window};
    const int res = DevNode_Ioctl(fd, HALCYX_IOC_GRABFRAME2_64, &r, &w, 1);
    return res < 0 ? res : r.result;
}

// 112-byte requests for pictures the client gives no memory for, from 16
// processes at once: each is refused (EFAULT, or result 2 past the picture
// limits) before the stand-in draws or allocates anything; it asked for
// ~590 MB a request. A well-behaved client is served throughout.
TEST_F(StandinProcess, OversizedRequestsAreRefusedBeforeAnyWork)
{
    if (!devnode_hostile::MayInspect(pid_)) GTEST_SKIP() << "only root may reset the stand-in's peak memory";
    const long before = devnode_hostile::PeakRssKb(pid_);
    ASSERT_GT(before, 0);
    ASSERT_TRUE(devnode_hostile::ResetPeakRss(pid_));
    const long base = devnode_hostile::PeakRssKb(pid_);
    std::vector<std::unique_ptr<devnode_hostile::Holder>> attackers;
    for (int i = 0; i < 16; i++) {
        attackers.push_back(std::make_unique<devnode_hostile::Holder>([] {
            const int fd = DevNode_Open("/dev/halcyx0", 2);
            if (fd < 0) return 1;
            for (int k = 0; k < 4; k++) {
                // Scaled to 8192x8192 in every large format, then an
                // unscaled picture: the window is 16 bytes each time.
                for (uint32_t f : {0x10018u, 0x10B00u, 0x10100u})
                    if (HostileGrab(fd, f, {0, 0, 8192, 8192}, 16) != -DEVNODE_EFAULT) return 2;
                if (HostileGrab(fd, ZetFormat_ARGB32, {}, 16) != -DEVNODE_EFAULT) return 3;
                // Past the picture limits, whatever the window.
                if (HostileGrab(fd, 0x10018u, {0, 0, 100000, 100000}, 1ull << 40) != ZET_FRAME_INVALID) return 4;
                if (HostileGrab(fd, 0x10018u, {0, 0, 1 << 20, 16}, 1ull << 40) != ZET_FRAME_INVALID) return 5;
            }
            return 0;
        }));
    }
    EXPECT_TRUE(GoodGrab());
    for (auto& a : attackers) EXPECT_EQ(a->Result(), 0);
    EXPECT_TRUE(GoodGrab());
    const long peak = devnode_hostile::PeakRssKb(pid_);
    attackers.clear();
    printf("stand-in peak memory: %ld KiB before the attack, %ld KiB during (16 clients x 24 requests)\n", base,
           peak);
    // A 1080p frame's own band buffers are a few MiB; 590 MB a request
    // would show here many times over.
    EXPECT_LT(peak - base, 64 * 1024);
}

// A grab of a 1080p YUY2 frame into the client's registered buffer.
int GrabInto(int fd, const devnode_hostile::Memfd& m)
{
    for (int tries = 0; tries < 3; tries++) {
        ioctl_grabframe2_64 r{};
        r.buffer = uint64_t(uintptr_t(m.map));
        r.buffer_len = uint32_t(m.size);
        r.format = ZetFormat_YUY2;
        const DevNodeWindow w{r.buffer, m.size};
        if (DevNode_Ioctl(fd, HALCYX_IOC_GRABFRAME2_64, &r, &w, 1) != 0) return 1;
        if (r.result == 0) return r.image_len == 1920u * 1080 * 2 ? 0 : 2;
    }
    return 3;
}

// Bad registrations, each from a client of its own, and a client that
// truncates and punches out its registered buffer between two grabs: each is
// refused or harmless, and the stand-in serves on (a SIGBUS would have ended
// it before TearDown checks how it ends).
TEST_F(StandinProcess, HostileRegistrationsAreRefusedAndTheStandinServesOn)
{
    EXPECT_EQ(devnode_hostile::TryBadRegistrations("/dev/halcyx0"), "");
    EXPECT_TRUE(GoodGrab());
    EXPECT_EQ(devnode_hostile::RegisterPunchAndGrab("/dev/halcyx0", 1920u * 1080 * 2, GrabInto), 0);
    EXPECT_TRUE(GoodGrab());
}

// Steady grabs of 1080p frames in every uncompressed format make the stand-in
// take no new memory per frame: it freed and re-faulted its buffers at every
// RGB24 frame (3000 page faults a frame in a fresh process), which made that
// format crawl as soon as memory was short.
TEST_F(StandinProcess, SteadyGrabsTakeNoNewMemoryPerFrame)
{
    Imbrexor* g = ImbrexLocal_OpenIndex(0);
    ASSERT_NE(g, nullptr);
    const uint32_t formats[] = {ZetFormat_RGB24, ZetFormat_BGR24, ZetFormat_ARGB32, ZetFormat_YUY2, ZetFormat_2VUY,
                                ZetFormat_RGB16, ZetFormat_BGR16, ZetFormat_RGB8,  ZetFormat_Y8,   ZetFormat_I420,
                                ZetFormat_YV12,  ZetFormat_NV12};
    for (uint32_t format : formats) {
        for (int i = 0; i < 2; i++) { // the first frames of a size may take memory
            ioctl_grabframe2* f = Imbrex_Frame(g, format, nullptr);
            ASSERT_NE(f, nullptr);
            Imbrex_Release(g, f);
        }
        const long a = devnode_hostile::MinorFaults(pid_);
        constexpr int kFrames = 6;
        for (int i = 0; i < kFrames; i++) {
            ioctl_grabframe2* f = Imbrex_Frame(g, format, nullptr);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->image_len, zetcom_format_bytes(format, 1920, 1080));
            Imbrex_Release(g, f);
        }
        const long perFrame = (devnode_hostile::MinorFaults(pid_) - a) / kFrames;
        EXPECT_LT(perFrame, 64) << "page faults a frame in format 0x" << std::hex << format;
    }
    Imbrex_Close(g);
}

} // namespace
