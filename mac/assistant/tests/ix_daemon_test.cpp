// End-to-end tests of the assistant daemon: each test registers the daemon
// in a temporary service directory, and its first client starts it on
// demand. Simulated USB grabbers (the stand-in, in this process) and a
// simulated network grabber on loopback stand for the devices. The daemon
// writes sanitizer reports into the test's directory; any report fails the
// test, so a daemon that leaks or races is caught at its shutdown.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <map>
#include <sstream>
#include <string>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/shared/zetcom_format.h"
#include "grabber/imbrex.h"
#include "mac/assistant/ImbrexFile.h"
#include "mac/common/AssistantProtocol/ZetPrefsBlob.h"
#include "mac/assistant/tests/ix_daemon_env.h"
#include "mac/common/AssistantProtocol/tests/ix_test_client.h"
#include "platform/devnode/devnode.h"
#include "platform/mach/tests/shared_write_routes.h"
#include "sim/qon_sim.h"
#include "sim/usb_standin.h"
#include "sim/zetenc.h"
#include "testsupport/fd_passing.h"

namespace {

using namespace ixtest;
using namespace ixenv;

// Whether pixel (x, y) of a 1920 x 1080 RGB24 picture is the stand-in's
// pattern of its grab `n`.
testing::AssertionResult PatternAt(const uint8_t* pixels, uint32_t n, int32_t x, int32_t y) {
    uint8_t rgb[3];
    UsbStandin_PatternPixel(n, x, y, rgb);
    if (std::memcmp(pixels + (size_t(y) * 1920 + x) * 3, rgb, 3) == 0) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "pixel " << x << "," << y << " is not the pattern of grab " << n;
}

// Starts the test's client program with `arg`; what it prints comes through
// *out, and when `in` is given its standard input is *in, a pipe whose
// closing tells it to end (the caller closes both). -1 when it could not
// start.
pid_t StartChild(const std::string& arg, int* out, int* in = nullptr) {
    int pipeFds[2], inFds[2] = {-1, -1};
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    if (in && pipe2(inFds, O_CLOEXEC) != 0) {
        close(pipeFds[0]);
        close(pipeFds[1]);
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipeFds[1], 1);
        if (in) dup2(inFds[0], 0);
        execl(IX_TEST_CHILD, IX_TEST_CHILD, arg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    if (in) close(inFds[0]);
    *out = pipeFds[0];
    if (in) *in = inFds[1];
    if (child < 0) {
        close(pipeFds[0]);
        if (in) close(inFds[1]);
    }
    return child;
}

// The next line a child prints (without its end), or "" when none comes
// before the safety limit or the pipe ends.
std::string ReadLine(int fd) {
    std::string line;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        char c;
        if (poll(&p, 1, kTimeoutMs) != 1 || read(fd, &c, 1) != 1) return "";
        if (c == '\n') return line;
        line += c;
    }
}

class DaemonTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(MakeDaemonRoot("ix-daemon", env_, &root_));
        sim_ = UsbStandin_Create((root_ + "/nodes").c_str());
        ASSERT_NE(sim_, nullptr);
        g0_ = UsbStandin_AddGrabber(sim_, 0, "HX20000", USBSTANDIN_TYPE_DVI);
        g1_ = UsbStandin_AddGrabber(sim_, 1, "HX20001", USBSTANDIN_TYPE_KVM);
        ASSERT_TRUE(g0_ && g1_);
        ASSERT_EQ(RegisterDaemon(root_), MACH_OK);
    }

    void TearDown() override {
        for (MachPortName p : ports_) MachPort_Destroy(p);
        StopDaemon();
        UsbStandin_Delete(sim_);
        // Whatever a sanitizer found in the daemon fails the test here.
        if (DIR* d = opendir((root_ + "/reports").c_str())) {
            while (dirent* e = readdir(d)) {
                if (e->d_name[0] == '.') continue;
                ADD_FAILURE() << "daemon report " << e->d_name << ":\n"
                              << ReadFile(root_ + "/reports/" + e->d_name);
            }
            closedir(d);
        }
        EXPECT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
    }

    void StopDaemon() {
        for (pid_t pid : DaemonPids(root_ + "/services")) {
            kill(pid, SIGTERM);
            EXPECT_TRUE(Eventually([&] { return Gone(pid); })) << "the daemon did not end";
        }
    }

    // A new client: a send right to the service and a connection port.
    MachPortName Client() {
        MachPortName service = 0;
        EXPECT_EQ(Bootstrap_LookUp(IX_SERVICE_NAME, &service), MACH_OK);
        ports_.push_back(service);
        MachPortName conn = Connect(service);
        EXPECT_NE(conn, 0u);
        ports_.push_back(conn);
        return conn;
    }

    MachPortName Keep(MachPortName p) {
        ports_.push_back(p);
        return p;
    }

    std::string root_;
    Env env_;
    UsbStandin* sim_ = nullptr;
    UsbStandinGrabber* g0_ = nullptr;
    UsbStandinGrabber* g1_ = nullptr;
    std::vector<MachPortName> ports_;
};

uint64_t Checksum(const Frame& f) {
    uint64_t h = 1469598103934665603ull;
    for (uint32_t i = 0; i < f.count; i += 61) h = (h ^ f.pixels[i]) * 1099511628211ull;
    return h;
}

// ---------------------------------------------------------------------------

TEST_F(DaemonTest, TwoClientsGrabOneGrabberInOneCounterSequence) {
    MachPortName a = Client(), b = Client();
    int32_t count = -1;
    ASSERT_EQ(LocalCount(a, &count), 0);
    EXPECT_EQ(count, 2);
    Opened ga, gb;
    ASSERT_EQ(LocalOpenIndex(a, 0, &ga), 0);
    ASSERT_EQ(OpenText(b, IX_LocalOpenSN, "HX20000", &gb), 0);
    ASSERT_TRUE(Keep(ga.port) && Keep(gb.port));
    EXPECT_EQ(ga.info.productId & ZET_KIND_MASK, ZET_KIND_USB);
    EXPECT_EQ(uint32_t(ga.info.hash), Imbrex_StringHash("HX20000"));
    EXPECT_EQ(std::memcmp(&ga.info, &gb.info, sizeof ga.info), 0);
    int32_t equal = -1;
    ASSERT_EQ(Equal(a, ga.port, gb.port, &equal), 0);
    EXPECT_EQ(equal, 1);
    std::string sn;
    ASSERT_EQ(String(gb.port, IX_GetSN, &sn), 0);
    EXPECT_EQ(sn, "HX20000");

    Frame frames[6];
    uint64_t sums[6];
    for (int i = 0; i < 6; ++i) {
        Frame& f = frames[i];
        ASSERT_EQ(GrabFrame(i % 2 ? gb.port : ga.port, ZetFormat_RGB24, {}, &f), 0);
        EXPECT_EQ(f.result, 0);
        EXPECT_EQ(f.counter, i + 1);
        ASSERT_EQ(f.count, 1920u * 1080 * 3);
        EXPECT_EQ(f.crop.width, 1920);
        EXPECT_EQ(f.mode.height, 1080);
        // The stand-in's pattern of the frame it delivered last.
        const uint32_t n = static_cast<uint32_t>(UsbStandin_Grabs(g0_) - 1);
        for (int32_t x : {0, 777, 1919}) {
            for (int32_t y : {0, 540, 1079}) ASSERT_TRUE(PatternAt(f.pixels, n, x, y)) << "frame " << i;
        }
        sums[i] = Checksum(f);
        // Every earlier copy is still whole after this grab by either client.
        for (int k = 0; k < i; ++k) ASSERT_EQ(Checksum(frames[k]), sums[k]) << "frame " << k << " after " << i;
    }
    // A grab that fails (a format nothing can grab) answers success with result 1.
    Frame none;
    ASSERT_EQ(GrabFrame(ga.port, 0x7777, {}, &none), 0);
    EXPECT_EQ(none.result, 1);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(none.counter, 0);
}

// Frames from the pool: the stand-in's node writes each one into the buffer
// the daemon lent it, which is the buffer this client maps (no copy between
// processes), and every pixel is the stand-in's pattern.
TEST_F(DaemonTest, PoolFramesAreWrittenByTheNodeIntoTheBufferTheClientMaps) {
    MachPortName conn = Client();
    Opened g;
    ASSERT_EQ(OpenText(conn, IX_LocalOpenSN, "HX20000", &g), 0);
    ASSERT_TRUE(Keep(g.port));
    Pool pool(g.port);
    DevNodeServerStats before{}, after{};
    for (int i = 0; i < 6; ++i) {
        if (i == 2) DevNodeServer_GetStats(UsbStandin_Server(sim_), &before);  // the buffers are lent by now
        SharedFrame f;
        ASSERT_EQ(GrabShared(&pool, ZetFormat_RGB24, {}, &f), 0);
        ASSERT_EQ(f.result, 0);
        ASSERT_GE(f.buffer, 0);
        ASSERT_EQ(f.count, 1920u * 1080 * 3);
        const uint32_t n = static_cast<uint32_t>(UsbStandin_Grabs(g0_) - 1);
        for (int32_t y = i; y < 1080; y += 7) {
            for (int32_t x = 0; x < 1920; ++x) ASSERT_TRUE(PatternAt(f.pixels, n, x, y)) << "frame " << i;
        }
        ASSERT_EQ(Release(pool, f), MACH_OK);
    }
    DevNodeServer_GetStats(UsbStandin_Server(sim_), &after);
    EXPECT_EQ(after.processVmWrites, before.processVmWrites);
    EXPECT_EQ(after.copyRequests, before.copyRequests);
    EXPECT_GE(after.sharedCopies + after.directViews, before.sharedCopies + before.directViews + 4);
    EXPECT_GE(after.sharedBuffers, 2);
}

TEST_F(DaemonTest, NodesAddedAndRemovedAreNoticed) {
    MachPortName a = Client();
    MachPortName added = 0;
    ASSERT_EQ(RequestNotice(a, IX_RequestGrabberAddNotification, &added), 0);
    Keep(added);
    int32_t count = -1;
    ASSERT_EQ(LocalCount(a, &count), 0);
    ASSERT_EQ(count, 2);

    // A second device appears (nodes of another server in the same directory).
    UsbStandin* other = UsbStandin_Create((root_ + "/nodes").c_str());
    ASSERT_NE(other, nullptr);
    ASSERT_NE(UsbStandin_AddGrabber(other, 7, "HX29999", USBSTANDIN_TYPE_DVI), nullptr);
    Reply in;
    ASSERT_EQ(MachMsg_Receive(added, in.h(), sizeof in.bytes, kTimeoutMs), MACH_OK);
    ASSERT_EQ(in.h()->id, IX_MSG_GRABBER_ADDED);
    ASSERT_EQ(in.h()->size, sizeof(IxReplyOpen));
    auto* notice = in.as<IxReplyOpen>();
    MachPortName port = Keep(notice->grabber.name);
    ASSERT_NE(port, 0u);
    EXPECT_EQ(uint32_t(notice->info.hash), Imbrex_StringHash("HX29999"));
    std::string sn;
    ASSERT_EQ(String(port, IX_GetSN, &sn), 0);
    EXPECT_EQ(sn, "HX29999");
    MachPortName removed = 0;
    ASSERT_EQ(RequestNotice(port, IX_RequestGrabberRemoveNotification, &removed), 0);
    Keep(removed);

    // It goes again: its clients hear of it; later clients do not see it.
    UsbStandin_Delete(other);
    ASSERT_EQ(MachMsg_Receive(removed, in.h(), sizeof in.bytes, kTimeoutMs), MACH_OK);
    EXPECT_EQ(in.h()->id, IX_MSG_GRABBER_REMOVED);
    EXPECT_EQ(in.h()->size, 24u);
    ASSERT_EQ(String(port, IX_GetSN, &sn), 0);  // its port still answers
    int32_t equal = -1;
    ASSERT_EQ(Equal(a, port, port, &equal), 0);  // no longer listed: equal to nothing
    EXPECT_EQ(equal, 0);
    MachPortName b = Client();
    OpenedAll all;
    ASSERT_EQ(OpenAll(b, IX_LocalOpenAll, &all), 0);
    ASSERT_EQ(all.ports.size(), 2u);
    EXPECT_EQ(all.infos.size(), 2u);
    EXPECT_EQ(all.infoRegion, 2u * IX_INFO_DESCRIPTOR_STRIDE);
    for (MachPortName p : all.ports) {
        Keep(p);
        ASSERT_EQ(String(p, IX_GetSN, &sn), 0);
        EXPECT_NE(sn, "HX29999");
    }
}

TEST_F(DaemonTest, NetworkGrabberStreamsWhileAnyClientStreamsAndADyingClientStops) {
    QonSimConfig config;
    config.serial = "QS-STREAM";
    config.helloFlags = 0x01;  // no password
    config.patternFrames = true;
    config.frameWidth = 320;
    config.frameHeight = 240;
    config.streamIntervalMs = 5;
    QonSim* net = QonSim_Start(config);
    ASSERT_NE(net, nullptr);
    const std::string location = "127.0.0.1:" + std::to_string(QonSim_Port(net));
    MachPortName a = Client();
    Opened ga;
    ASSERT_EQ(OpenText(a, IX_NetOpenLocation, location, &ga), 0);
    ASSERT_NE(Keep(ga.port), 0u);
    EXPECT_EQ(ga.info.productId & ZET_KIND_MASK, ZET_KIND_NET);
    std::string text;
    ASSERT_EQ(String(ga.port, IX_GetSN, &text), 0);
    EXPECT_EQ(text, "QS-STREAM");

    ASSERT_EQ(Start(ga.port, ZetFormat_RGB24), 0);
    auto stats = [&] { return QonSim_Stats(net); };
    ASSERT_TRUE(Eventually([&] { return stats().streamStarts == 1; }));
    Frame f;
    ASSERT_EQ(GrabFrame(ga.port, ZetFormat_RGB24, {}, &f), 0);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.counter, 1);
    EXPECT_EQ(f.count, 320u * 240 * 3);

    // A second client process streams the same grabber.
    int out = -1;
    const pid_t child = StartChild(location, &out);
    ASSERT_GE(child, 0);
    char ready[6] = {};
    ASSERT_EQ(read(out, ready, 6), 6);
    close(out);
    EXPECT_EQ(std::string(ready, 6), "ready\n");
    EXPECT_EQ(stats().streamStarts, 1u);  // it joined the running stream

    ASSERT_EQ(Stop(ga.port), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stats().streamStops, 0u);  // the other client still streams
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(Eventually([&] { return stats().streamStops == 1; }));  // its death was its stop
    QonSim_Stop(net);
}

TEST_F(DaemonTest, OpenWithANetworkLocationAnswersTheGrabberReached) {
    QonSimConfig config;
    config.serial = "QS-LOCATION";
    config.helloFlags = 0x01;  // no password
    QonSim* net = QonSim_Start(config);
    ASSERT_NE(net, nullptr);
    const std::string address = "127.0.0.1:" + std::to_string(QonSim_Port(net));
    MachPortName a = Client();
    Opened byOpen;
    ASSERT_EQ(OpenText(a, IX_Open, "net:" + address, &byOpen), 0);
    ASSERT_NE(Keep(byOpen.port), 0u);
    EXPECT_EQ(byOpen.info.productId & ZET_KIND_MASK, ZET_KIND_NET);
    std::string sn;
    ASSERT_EQ(String(byOpen.port, IX_GetSN, &sn), 0);
    EXPECT_EQ(sn, "QS-LOCATION");
    // It is listed: the network routine answers the same grabber.
    Opened byLocation;
    ASSERT_EQ(OpenText(a, IX_NetOpenLocation, address, &byLocation), 0);
    ASSERT_NE(Keep(byLocation.port), 0u);
    int32_t equal = -1;
    ASSERT_EQ(Equal(a, byOpen.port, byLocation.port, &equal), 0);
    EXPECT_EQ(equal, 1);
    // Without any local grabber a network location still opens; a local one does not.
    UsbStandin_Delete(sim_);
    sim_ = nullptr;
    int32_t count = -1;
    ASSERT_TRUE(Eventually([&] { return LocalCount(a, &count) == 0 && count == 0; }));
    MachPortName b = Client();
    Opened again;
    ASSERT_EQ(OpenText(b, IX_Open, " NET://" + address, &again), 0);
    ASSERT_NE(Keep(again.port), 0u);
    ASSERT_EQ(String(again.port, IX_GetSN, &sn), 0);
    EXPECT_EQ(sn, "QS-LOCATION");
    Opened local;
    ASSERT_EQ(OpenText(b, IX_Open, "local:", &local), 0);
    EXPECT_EQ(local.port, 0u);
    QonSim_Stop(net);
}

TEST_F(DaemonTest, NetworkOpensDoNotHoldUpOtherClients) {
    QonSimConfig config;
    QonSim* mute = QonSim_Start(config);
    ASSERT_NE(mute, nullptr);
    QonSim_SetFault(mute, QonSimFault::NoHello);  // accepts, never greets
    MachPortName a = Client(), b = Client();
    std::atomic<bool> answered{false};
    Opened slow;
    int32_t code = -1;
    std::thread t([&] {
        code = OpenText(a, IX_NetOpenLocation, "127.0.0.1:" + std::to_string(QonSim_Port(mute)), &slow);
        answered = true;
    });
    ASSERT_TRUE(Eventually([&] { return QonSim_Stats(mute).connections == 1; }));
    int32_t count = -1;
    ASSERT_EQ(LocalCount(b, &count), 0);  // answered while the other open waits
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(answered.load());
    QonSim_Stop(mute);  // the open fails now
    t.join();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(slow.port, 0u);
}

// Recorded frame files set for the daemon are served as local grabbers.
TEST_F(DaemonTest, ReplayFilesServeFramesInThreeFormats) {
    constexpr uint32_t kW = 64, kH = 48;
    std::vector<std::vector<uint8_t>> pictures;
    std::vector<uint8_t> file;
    zetenc_context* enc = zetenc_create(ZetFormat_CRGB24, kW, kH);
    ASSERT_NE(enc, nullptr);
    for (int n = 0; n < 3; ++n) {
        pictures.emplace_back(kW * kH * 3);
        for (size_t i = 0; i < pictures[n].size(); ++i) pictures[n][i] = static_cast<uint8_t>(i * 3 + n * 50);
        zetenc_params p;
        p.key = true;
        p.modeWidth = kW;
        p.modeHeight = kH;
        std::vector<uint8_t> frame;
        ASSERT_TRUE(zetenc_encode(enc, pictures[n].data(), p, &frame));
        file.insert(file.end(), frame.begin(), frame.end());
    }
    zetenc_delete(enc);
    const std::string good = root_ + "/good.zet", bad = root_ + "/bad.zet";
    {
        std::ofstream(good, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
        std::vector<uint8_t> damaged(file.begin(), file.begin() + 100);
        damaged[0] = 0x55;  // not a frame header
        std::ofstream(bad, std::ios::binary).write(reinterpret_cast<const char*>(damaged.data()), damaged.size());
    }
    env_.Set("HALCYX_ASSISTANT_REPLAY", good + ":-:" + bad);

    MachPortName a = Client();
    OpenedAll all;
    ASSERT_EQ(OpenAll(a, IX_LocalOpenAll, &all), 0);
    for (MachPortName p : all.ports) Keep(p);
    int replays = 0;
    for (const IxGrabberInfo& info : all.infos) replays += info.productId == IMBREXFILE_PRODUCT_ID;
    EXPECT_EQ(all.ports.size(), 4u);
    EXPECT_EQ(replays, 2);

    Opened none;
    ASSERT_EQ(OpenText(a, IX_Open, "file:-", &none), 0);  // standard input is not the daemon's
    EXPECT_EQ(none.port, 0u);
    ASSERT_EQ(OpenText(a, IX_Open, "file:/etc/passwd", &none), 0);  // only files set for the daemon
    EXPECT_EQ(none.port, 0u);
    Opened g;
    ASSERT_EQ(OpenText(a, IX_Open, "  FILE:" + good, &g), 0);
    ASSERT_NE(Keep(g.port), 0u);
    EXPECT_EQ(g.info.productId, IMBREXFILE_PRODUCT_ID);
    EXPECT_EQ(uint32_t(g.info.hash), Imbrex_StringHash(good.c_str()));
    std::string text;
    ASSERT_EQ(String(g.port, IX_GetLocation, &text), 0);
    EXPECT_EQ(text, good);
    EXPECT_EQ(Start(g.port, ZetFormat_RGB24), 0);  // a local kind: grabbed frame by frame

    Frame f;
    ASSERT_EQ(GrabFrame(g.port, ZetFormat_RGB24, {}, &f), 0);
    ASSERT_EQ(f.result, 0);
    EXPECT_EQ(f.format, uint32_t(ZetFormat_RGB24));
    EXPECT_EQ(std::vector<uint8_t>(f.pixels, f.pixels + f.count), pictures[0]);
    ASSERT_EQ(GrabFrame(g.port, ZetFormat_ARGB32, {}, &f), 0);
    EXPECT_EQ(f.format, uint32_t(ZetFormat_ARGB32));
    ASSERT_EQ(f.count, kW * kH * 4);
    EXPECT_EQ(f.pixels[0], 0xFF);
    EXPECT_EQ(f.pixels[1], pictures[1][0]);
    ASSERT_EQ(GrabFrame(g.port, ZetFormat_CRGB24, {}, &f), 0);
    EXPECT_EQ(f.format, uint32_t(ZetFormat_CRGB24));
    const size_t third = file.size() - f.count;
    EXPECT_EQ(std::vector<uint8_t>(f.pixels, f.pixels + f.count),
              std::vector<uint8_t>(file.begin() + third, file.end()));
    EXPECT_EQ(f.counter, 3);
    ASSERT_EQ(GrabFrame(g.port, ZetFormat_RGB24, {}, &f), 0);  // the file is over
    EXPECT_EQ(f.result, 1);

    Opened broken;
    ASSERT_EQ(OpenText(a, IX_Open, "file:" + bad, &broken), 0);
    ASSERT_NE(Keep(broken.port), 0u);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(GrabFrame(broken.port, ZetFormat_RGB24, {}, &f), 0);
        EXPECT_EQ(f.result, 1);
        EXPECT_EQ(f.count, 0u);
    }
}

// A FIFO (or a folder) set for replay is refused at once: the server thread
// never waits on it, so connections and opens are answered, and the
// grabbers are the devices alone.
TEST_F(DaemonTest, ReplayPathThatIsNotARegularFileIsRefusedWithoutHoldingTheServer) {
    const std::string fifo = root_ + "/replay.fifo", folder = root_ + "/replay.folder";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    env_.Set("HALCYX_ASSISTANT_REPLAY", fifo + ":" + folder);

    MachPortName a = Client();
    ASSERT_NE(a, 0u);
    OpenedAll all;
    ASSERT_EQ(OpenAll(a, IX_LocalOpenAll, &all), 0);
    for (MachPortName p : all.ports) Keep(p);
    EXPECT_EQ(all.ports.size(), 2u);
    for (const IxGrabberInfo& info : all.infos) EXPECT_NE(info.productId, IMBREXFILE_PRODUCT_ID);
    Opened none;
    ASSERT_EQ(OpenText(a, IX_Open, "file:" + fifo, &none), 0);
    EXPECT_EQ(none.port, 0u);
}

TEST_F(DaemonTest, RoutinesAnswerOnlyOnTheirPortKind) {
    MachPortName a = Client();
    Opened g;
    ASSERT_EQ(LocalOpen(a, &g), 0);
    ASSERT_NE(Keep(g.port), 0u);
    Reply r;
    EXPECT_EQ(Empty(a, IX_GetSN, &r), IX_FAILURE);                 // a grabber routine on a connection
    EXPECT_EQ(Empty(g.port, IX_ReadDevicePrefs, &r), IX_FAILURE);  // a connection routine on a grabber port
    EXPECT_EQ(Empty(a, 5600, &r), MIG_BAD_ID);
    MachPortName service = 0;
    ASSERT_EQ(Bootstrap_LookUp(IX_SERVICE_NAME, &service), MACH_OK);
    Keep(service);
    EXPECT_EQ(Empty(service, IX_LocalCount, &r), IX_INVALID_PORT);  // not a client's connection
    // Connect through a connection port: no caller credentials, refused.
    int32_t code = 0;
    EXPECT_EQ(Connect(a, &code), 0u);
    EXPECT_EQ(code, IX_FAILURE);
    // Ports of two different grabbers are not equal; of one grabber they are.
    Opened other;
    ASSERT_EQ(LocalOpenIndex(a, 0, &other), 0);  // LocalOpen gave the highest node
    ASSERT_NE(Keep(other.port), 0u);
    int32_t equal = -1;
    ASSERT_EQ(Equal(a, g.port, other.port, &equal), 0);
    EXPECT_EQ(equal, 0);
    ASSERT_EQ(Equal(a, g.port, g.port, &equal), 0);
    EXPECT_EQ(equal, 1);

    // Grabber routines reach the device.
    IxRequestProperty prop{};
    prop.head = Head(g.port, IX_GetProperty, sizeof prop);
    prop.ndr = IX_NDR_RECORD;
    prop.property.id = ZetKey_Version;
    ASSERT_EQ(Call(&prop, &r), 0);
    auto* got = r.as<IxReplyGetProperty>();
    EXPECT_EQ(got->result, 1);
    zet_version v;
    std::memcpy(&v, got->property.value, sizeof v);
    EXPECT_EQ(v.minor, 30);
    ASSERT_EQ(Empty(g.port, IX_GetVgaModes, &r), 0);
    auto* modes = r.as<IxReplyGetVgaModes>();
    EXPECT_EQ(modes->result, 1);
    EXPECT_EQ(modes->standardCnt % sizeof(vesa_videomode), 0u);
    EXPECT_GE(modes->standardCnt / sizeof(vesa_videomode), 100u);
    MachVm_Deallocate(Address(modes->custom), modes->customCnt);
    MachVm_Deallocate(Address(modes->standard), modes->standardCnt);
    ASSERT_EQ(Empty(g.port, IX_DetectVideoMode, &r), 0);
    EXPECT_EQ(r.as<IxReplyDetectVideoMode>()->result, 1);
    EXPECT_EQ(r.as<IxReplyDetectVideoMode>()->mode.width, 1920);
    std::string text;
    ASSERT_EQ(String(g.port, IX_GetLocation, &text), 0);
    EXPECT_EQ(text, "USB");
}

TEST_F(DaemonTest, PreferencesAreReadAndWrittenAsTheClient) {
    const bool root = geteuid() == 0;
    MachPortName conn = Client();  // the daemon runs as we do
    if (root) {
        // As root, a client of group 65534: its files get that group.
        MachPortName service = 0;
        ASSERT_EQ(setegid(65534), 0);
        MachReturn kr = Bootstrap_LookUp(IX_SERVICE_NAME, &service);
        ASSERT_EQ(setegid(0), 0);
        ASSERT_EQ(kr, MACH_OK);
        Keep(service);
        conn = Keep(Connect(service));
        ASSERT_NE(conn, 0u);
    }
    ZetDevicePrefs* prefs = ZetPrefs_Create();
    ZetDeviceConfig config;
    ASSERT_TRUE(ZetPrefs_InitDeviceConfig(&config));
    config.gp.flags = 0x01;
    config.gp.hshift = -12;
    config.ap.noiseFilter = 3;
    ASSERT_GE(ZetPrefs_SetParams(prefs, "HX20000", &config), 0);
    size_t length = 0;
    uint8_t* blob = ZetPrefs_Encode(prefs, &length);
    ASSERT_NE(blob, nullptr);
    int32_t saved = -1;
    ASSERT_EQ(WriteBlob(conn, IX_WriteDevicePrefs, std::vector<uint8_t>(blob, blob + length), &saved), 0);
    EXPECT_EQ(saved, 1);
    ZetPrefs_FreeEncoded(blob);
    ZetPrefs_DestroyDeviceConfig(&config);
    ZetPrefs_Delete(prefs);
    const std::string file = root_ + "/config/com.norvane.Halcyx.Device.prefs.xml";
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    if (root) {
        EXPECT_EQ(st.st_gid, 65534u);
    }
    std::vector<uint8_t> back;
    ASSERT_EQ(ReadBlob(conn, IX_ReadDevicePrefs, &back), 0);
    prefs = ZetPrefs_Decode(back.data(), back.size());
    ASSERT_NE(prefs, nullptr);
    ZetDeviceConfig* read = ZetPrefs_GetParams(prefs, "HX20000");
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->gp.hshift, -12);
    EXPECT_EQ(read->ap.noiseFilter, 3);
    ZetPrefs_Delete(prefs);
    // A refused blob is not saved.
    ASSERT_EQ(WriteBlob(conn, IX_WriteDevicePrefs, {3, 0, 0, 0}, &saved), 0);
    EXPECT_EQ(saved, 0);

    // The no-signal picture comes with the QuickTime preferences; a FIFO
    // there does not hold the daemon up and sends nothing.
    const std::string image = root_ + "/nosignal.png", fifo = root_ + "/fifo";
    std::ofstream(image) << "not really a PNG";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {image, fifo}) {
        ZetPrefsQT* qt = ZetPrefsQT_Create();
        ASSERT_TRUE(ZetPrefsQT_SetNoSignalImagePath(ZetPrefsQT_Params(qt), path.c_str()));
        ZetPrefsQT_NetGrabAdd(qt, "QS-000123")->port = 5557;
        uint8_t* qtBlob = ZetPrefsQT_Encode(qt, &length);
        ASSERT_EQ(WriteBlob(conn, IX_WriteQTPrefs, std::vector<uint8_t>(qtBlob, qtBlob + length), &saved), 0);
        EXPECT_EQ(saved, 1);
        ZetPrefsQT_FreeEncoded(qtBlob);
        ZetPrefsQT_Delete(qt);
        Reply r;
        ASSERT_EQ(Empty(conn, IX_ReadQTPrefsAndImage, &r), 0);
        auto* reply = r.as<IxReplyQTPrefsAndImage>();
        qt = ZetPrefsQT_Decode(Address(reply->prefs), reply->prefsCnt);
        ASSERT_NE(qt, nullptr);
        EXPECT_EQ(ZetPrefsQT_NetGrabCount(qt), 1);
        EXPECT_STREQ(ZetPrefsQT_Params(qt)->noSignalImagePath, path.c_str());
        ZetPrefsQT_Delete(qt);
        uint64_t mapped;
        std::memcpy(&mapped, &reply->imageSize, sizeof mapped);
        if (path == image) {
            EXPECT_EQ(std::string(static_cast<const char*>(Address(reply->image)), reply->imageCnt), "not really a PNG");
            EXPECT_EQ(mapped, uint64_t(sysconf(_SC_PAGESIZE)));
        } else {
            EXPECT_EQ(reply->imageCnt, 0u);
            EXPECT_EQ(mapped, 0u);
        }
        MachVm_Deallocate(Address(reply->prefs), reply->prefsCnt);
        MachVm_Deallocate(Address(reply->image), reply->imageCnt);
    }
}

// ---------------------------------------------------------------------------
// Processes started as another user

// A program started as another user (when we are root), with the
// environment given and, optionally, a listening socket as descriptor 3
// (as a socket unit hands it over, LISTEN_PID set to the child) and pipes as
// standard input and output. Everything is made before fork: the child runs
// only async-signal-safe steps until exec. -1 when it cannot start.
struct Spawn {
    std::vector<std::string> args;
    std::vector<std::string> env;
    uid_t uid = 0;
    gid_t gid = 0;
    int listener = -1;
    int in = -1, out = -1;  // the child's ends (closed here once it runs)
};

pid_t StartAs(Spawn& spec) {
    std::vector<std::string> env = spec.env;
    if (spec.listener >= 0) {
        env.push_back("LISTEN_FDS=1");
        env.push_back(std::string("LISTEN_FDNAMES=") + IX_SERVICE_NAME);
    }
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "PATH"}) {
        bool given = false;
        for (const std::string& e : env) given = given || e.rfind(std::string(name) + "=", 0) == 0;
        if (const char* v = std::getenv(name); v && !given) env.push_back(std::string(name) + "=" + v);
    }
    env.push_back("LISTEN_PID=");
    std::vector<char*> envp, argv;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (std::string& a : spec.args) argv.push_back(a.data());
    argv.push_back(nullptr);
    static char listenPid[32];
    const bool drop = geteuid() == 0 && spec.uid != 0;
    const pid_t child = fork();
    if (child == 0) {
        if (spec.listener >= 0) {
            pid_t self = getpid();
            int n = 0;
            char digits[16];
            do {
                digits[n++] = static_cast<char>('0' + self % 10);
                self /= 10;
            } while (self > 0);
            std::memcpy(listenPid, "LISTEN_PID=", 11);
            for (int i = 0; i < n; ++i) listenPid[11 + i] = digits[n - 1 - i];
            listenPid[11 + n] = 0;
            envp[envp.size() - 2] = listenPid;
            // dup2 onto itself keeps close-on-exec: clear it in any case.
            if (dup2(spec.listener, 3) != 3 || fcntl(3, F_SETFD, 0) != 0) _exit(126);
        }
        if ((spec.in >= 0 && dup2(spec.in, 0) != 0) || (spec.out >= 0 && dup2(spec.out, 1) != 1)) _exit(126);
        if (drop && (setgroups(0, nullptr) != 0 || setgid(spec.gid) != 0 || setuid(spec.uid) != 0)) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    for (int fd : {spec.in, spec.out}) {
        if (fd >= 0) close(fd);
    }
    spec.in = spec.out = -1;
    return child;
}

// Kills and reaps a started process when the test leaves its scope (pid 0:
// the test has reaped it).
struct Reaper {
    pid_t pid;
    ~Reaper() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// A listening service socket at `path`, to hand to a daemon as a socket
// unit would; -1 when it cannot be made.
int ListeningSocket(const std::string& path) {
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        listen(listener, 8) == 0)
        return listener;
    if (listener >= 0) close(listener);
    return -1;
}

// A daemon running as another user than its root client cannot take on the
// client's user: its preference routines answer 4, the others still serve.
TEST(DaemonCredentials, PreferencesAreRefusedWhenTheSwitchFails) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the daemon as another user";
    char rootTmpl[] = "/tmp/ix-cred-XXXXXX", nobodyTmpl[] = "/tmp/ix-nobody-XXXXXX";
    ASSERT_NE(mkdtemp(rootTmpl), nullptr);
    ASSERT_NE(mkdtemp(nobodyTmpl), nullptr);
    const std::string rootDir = rootTmpl, nobodyDir = nobodyTmpl;
    struct Remove {
        std::string dirs;
        ~Remove() { EXPECT_EQ(std::system(("rm -rf " + dirs).c_str()), 0); }
    } remove{"'" + rootDir + "' '" + nobodyDir + "'"};
    ASSERT_EQ(chown(nobodyDir.c_str(), 65534, 65534), 0);
    // The service socket, listening, handed to the daemon as a socket unit would.
    const int listener = ListeningSocket(rootDir + "/" + IX_SERVICE_NAME);
    ASSERT_GE(listener, 0) << strerror(errno);
    Spawn spec;
    spec.args = {IX_DAEMON};
    spec.env = {"HALCYX_SERVICE_DIR=" + nobodyDir, "HALCYX_DEV_DIR=" + nobodyDir + "/nodes",
                "XDG_CONFIG_HOME=" + nobodyDir + "/config"};
    spec.uid = 65534;
    spec.gid = 65534;
    spec.listener = listener;
    const pid_t child = StartAs(spec);
    close(listener);
    ASSERT_GT(child, 0);
    Reaper reaper{child};
    Env environment;
    environment.Set("HALCYX_SERVICE_DIR", rootDir);
    MachPortName service = 0;
    ASSERT_EQ(Bootstrap_LookUp(IX_SERVICE_NAME, &service), MACH_OK);
    int32_t connectCode = 0;
    MachPortName conn = Connect(service, &connectCode);
    ASSERT_NE(conn, 0u) << connectCode;
    Reply r;
    EXPECT_EQ(Empty(conn, IX_ReadDevicePrefs, &r), IX_INVALID_PORT);
    EXPECT_EQ(Empty(conn, IX_ReadQTParams, &r), IX_INVALID_PORT);
    EXPECT_EQ(Empty(conn, IX_NetOpenQT, &r), IX_INVALID_PORT);
    int32_t saved = -1;
    EXPECT_EQ(WriteBlob(conn, IX_WriteQTParams, {3, 0, 0, 0}, &saved), IX_INVALID_PORT);
    int32_t count = -1;
    EXPECT_EQ(LocalCount(conn, &count), 0);
    EXPECT_EQ(count, 0);
    MachPort_Destroy(conn);
    MachPort_Destroy(service);
    kill(child, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    reaper.pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// ---------------------------------------------------------------------------
// What another process of the daemon's user can reach

// Whether the pixels of a frame grabbed with `crop` are the stand-in's
// pattern of its grab `n`, every one of them.
bool IsPatternCrop(const uint8_t* pixels, uint32_t n, const zet_rect& crop) {
    for (int32_t y = 0; y < crop.height; ++y) {
        const uint8_t* row = pixels + size_t(y) * crop.width * 3;
        for (int32_t x = 0; x < crop.width; ++x) {
            uint8_t rgb[3];
            UsbStandin_PatternPixel(n, crop.x + x, crop.y + y, rgb);
            if (std::memcmp(row + size_t(x) * 3, rgb, 3) != 0) return false;
        }
    }
    return true;
}

// A process of the daemon's user scans the daemon's descriptors, mappings
// and memory all the time another client's pool buffers are made anew (each
// crop of another size takes a new buffer): it reaches none of them for
// writing, and every frame of that client is the stand-in's picture, byte
// for byte. Root reaches every process, so when the test runs as root the
// daemon and the scanner run as an unprivileged user of their own.
TEST(DaemonReach, AnotherProcessOfTheDaemonsUserCannotWriteItsPoolBuffers) {
    const bool root = geteuid() == 0;
    const uid_t uid = root ? 65534 : geteuid();
    const gid_t gid = root ? 65534 : getegid();
    char tmpl[] = "/tmp/ix-reach-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, user = dir + "/user";
    struct Remove {
        std::string dir;
        ~Remove() { EXPECT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0); }
    } remove{dir};
    // The daemon's user reaches the nodes; its own folders are its alone.
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    for (const std::string& d : {dir + "/services", user, user + "/services", user + "/config", user + "/reports"}) {
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << d;
        if (d != dir + "/services") {
            ASSERT_EQ(chown(d.c_str(), uid, gid), 0) << d;
        }
    }
    UsbStandin* sim = UsbStandin_Create((dir + "/nodes").c_str());
    ASSERT_NE(sim, nullptr);
    struct Sim {
        UsbStandin* s;
        ~Sim() { UsbStandin_Delete(s); }
    } simGuard{sim};
    UsbStandinGrabber* g0 = UsbStandin_AddGrabber(sim, 0, "HX20000", USBSTANDIN_TYPE_DVI);
    ASSERT_NE(g0, nullptr);

    // The daemon, on a service socket of ours.
    const int listener = ListeningSocket(dir + "/services/" + IX_SERVICE_NAME);
    ASSERT_GE(listener, 0) << strerror(errno);
    const auto withLog = [&](const char* name, const char* prefix) {
        const char* v = std::getenv(name);
        return std::string(name) + "=" + (v && *v ? std::string(v) + ":" : "") + "log_path=" + user + "/reports/" +
               prefix;
    };
    Spawn daemonSpec;
    daemonSpec.args = {IX_DAEMON};
    daemonSpec.env = {"HALCYX_SERVICE_DIR=" + user + "/services", "HALCYX_DEV_DIR=" + dir + "/nodes",
                      "XDG_CONFIG_HOME=" + user + "/config", "XDG_CONFIG_DIRS=" + user + "/config",
                      withLog("ASAN_OPTIONS", "asan"), withLog("TSAN_OPTIONS", "tsan")};
    daemonSpec.uid = uid;
    daemonSpec.gid = gid;
    daemonSpec.listener = listener;
    const pid_t daemon = StartAs(daemonSpec);
    close(listener);
    ASSERT_GT(daemon, 0);
    Reaper daemonReaper{daemon};

    Env environment;
    environment.Set("HALCYX_SERVICE_DIR", dir + "/services");
    MachPortName service = 0;
    ASSERT_EQ(Bootstrap_LookUp(IX_SERVICE_NAME, &service), MACH_OK);
    int32_t connectCode = 0;
    const MachPortName conn = Connect(service, &connectCode);
    ASSERT_NE(conn, 0u) << connectCode;
    Opened g;
    ASSERT_EQ(OpenText(conn, IX_LocalOpenSN, "HX20000", &g), 0);
    ASSERT_NE(g.port, 0u);

    // The scanner, a process of the daemon's user.
    int toScanner[2], fromScanner[2];
    ASSERT_EQ(pipe2(toScanner, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(fromScanner, O_CLOEXEC), 0);
    Spawn scanSpec;
    scanSpec.args = {IX_TEST_CHILD, "scan:" + std::to_string(daemon)};
    scanSpec.env = {withLog("ASAN_OPTIONS", "scan-asan"), withLog("TSAN_OPTIONS", "scan-tsan")};
    scanSpec.uid = uid;
    scanSpec.gid = gid;
    scanSpec.in = toScanner[0];
    scanSpec.out = fromScanner[1];
    const pid_t scanner = StartAs(scanSpec);
    ASSERT_GT(scanner, 0);
    Reaper scannerReaper{scanner};
    ASSERT_EQ(ReadLine(fromScanner[0]), "scanning");

    int differing = 0;
    {
        Pool pool(g.port);
        for (int i = 0; i < 40; ++i) {
            const zet_rect crop{8 * (i % 64), 4 * (i % 64), 256 + 32 * (i % 7), 192 + 16 * (i % 5)};
            SharedFrame f;
            ASSERT_EQ(GrabShared(&pool, ZetFormat_RGB24, crop, &f), 0) << "frame " << i;
            ASSERT_EQ(f.result, 0) << "frame " << i;
            ASSERT_GE(f.buffer, 0) << "frame " << i;
            ASSERT_EQ(f.count, uint32_t(crop.width * crop.height * 3)) << "frame " << i;
            const uint32_t n = static_cast<uint32_t>(UsbStandin_Grabs(g0) - 1);
            differing += !IsPatternCrop(f.pixels, n, crop);
            ASSERT_EQ(Release(pool, f), MACH_OK);
        }
    }
    close(toScanner[1]);
    EXPECT_EQ(ReadLine(fromScanner[0]), "reached fd 0 getfd 0 map_files 0 mem 0 vm 0");
    close(fromScanner[0]);
    int status = 0;
    ASSERT_EQ(waitpid(scanner, &status, 0), scanner);
    scannerReaper.pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(differing, 0) << "frames changed by the scanner";

    MachPort_Destroy(g.port);
    MachPort_Destroy(conn);
    MachPort_Destroy(service);
    kill(daemon, SIGTERM);
    ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
    daemonReaper.pid = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (DIR* d = opendir((user + "/reports").c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            ADD_FAILURE() << "report " << e->d_name << ":\n" << ReadFile(user + "/reports/" + e->d_name);
        }
        closedir(d);
    }
}

// ---------------------------------------------------------------------------
// What a client can make the daemon hold

// The descriptor of this process behind a send right (its socket's inode is
// the right's identity); -1 when none is found.
int DescriptorOf(MachPortName sendRight) {
    const std::string want = "socket:[" + std::to_string(MachPort_Identity(sendRight)) + "]";
    int found = -1;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = d ? readdir(d) : nullptr) {
        char link[64];
        const ssize_t n = readlinkat(dirfd(d), e->d_name, link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = 0;
        if (want == link) found = std::atoi(e->d_name);
    }
    if (d) closedir(d);
    return found;
}

TEST_F(DaemonTest, AClientThatNeverReadsItsFramesHoldsOnlyAFewOfThem) {
    MachPortName a = Client();
    Opened g;
    ASSERT_EQ(LocalOpenIndex(a, 0, &g), 0);
    ASSERT_NE(Keep(g.port), 0u);
    const int fd = DescriptorOf(g.port);
    ASSERT_GE(fd, 0);
    // Grab requests sent one after another, their replies left unread.
    constexpr int kRequests = 24;
    for (int i = 0; i < kRequests; ++i) ASSERT_EQ(SendFormatRect(g.port, IX_GrabFrame, ZetFormat_RGB24), MACH_OK);
    auto queued = [&] {
        int bytes = 0;
        return ioctl(fd, SIOCINQ, &bytes) == 0 ? bytes : -1;
    };
    ASSERT_TRUE(Eventually([&] { return queued() >= kRequests * int(sizeof(IxReplyGrabFrame)); }))
        << "all answered: " << queued() << " bytes waiting";
    // What the replies held while nobody read them: the frames' shared memory.
    uint64_t held = 0;
    int frames = 0, refused = 0;
    for (int i = 0; i < kRequests; ++i) {
        Reply r;
        ASSERT_EQ(MachMsg_Receive(g.port, r.h(), sizeof r.bytes, kTimeoutMs), MACH_OK);
        ASSERT_EQ(r.h()->id, IX_GrabFrame + IX_REPLY_OFFSET);
        auto* f = r.as<IxReplyGrabFrame>();
        if (f->pixels.address) {
            ++frames;
            held += f->pixels.size;
            EXPECT_EQ(f->result, 0);
            MachVm_Deallocate(Address(f->pixels), f->pixels.size);
        } else {
            ++refused;
            EXPECT_EQ(f->result, 1);  // "no frame"
            EXPECT_EQ(f->counter, 0);
        }
    }
    EXPECT_EQ(frames, int(MACH_UNREAD_MEMORY_REPLIES_MAX));
    EXPECT_EQ(refused, kRequests - frames);
    EXPECT_LE(held, uint64_t{MACH_UNREAD_MEMORY_REPLIES_MAX} * 1920 * 1080 * 3);
    // Having read them, the client gets frames again, counted on from there.
    Frame f;
    ASSERT_EQ(GrabFrame(g.port, ZetFormat_RGB24, {}, &f), 0);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.counter, frames + 1);
}

// One client process opening many grabber ports holds no more frames than
// its share on all of them together: beyond it its grabs are answered "no
// memory" at once; another process grabs meanwhile as ever.
TEST_F(DaemonTest, AClientWithManyPortsHoldsNoMoreThanItsShareAndOthersGrabOn) {
    MachPortName a = Client();
    constexpr int kPorts = 12, kRequests = MACH_UNREAD_MEMORY_REPLIES_MAX;
    static_assert(kPorts * kRequests > IX_CLIENT_FRAMES_MAX, "more than the share is asked for");
    const zet_rect crop{0, 0, 320, 240};
    std::vector<MachPortName> ports;
    for (int i = 0; i < kPorts; ++i) {
        Opened g;
        ASSERT_EQ(OpenText(a, IX_LocalOpenSN, i % 2 ? "HX20001" : "HX20000", &g), 0);
        ASSERT_NE(Keep(g.port), 0u);
        ports.push_back(g.port);
    }
    // Grab requests on every port, their replies left unread.
    for (int r = 0; r < kRequests; ++r) {
        for (MachPortName port : ports) ASSERT_EQ(SendFormatRect(port, IX_GrabFrame, ZetFormat_RGB24, crop), MACH_OK);
    }
    std::vector<int> fds;
    for (MachPortName port : ports) fds.push_back(DescriptorOf(port));
    ASSERT_TRUE(std::all_of(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }));
    auto answered = [&] {
        for (int fd : fds) {
            int bytes = 0;
            if (ioctl(fd, SIOCINQ, &bytes) != 0 || bytes < kRequests * int(sizeof(IxReplyGrabFrame))) return false;
        }
        return true;
    };
    ASSERT_TRUE(Eventually(answered)) << "every request answered";
    // Another client process grabs while this one holds its share.
    int out = -1;
    const pid_t child = StartChild("grab:HX20000", &out);
    ASSERT_GE(child, 0);
    char said[64] = {};
    size_t got = 0;
    for (ssize_t n; got < sizeof said - 1 && (n = read(out, said + got, sizeof said - 1 - got)) > 0;)
        got += size_t(n);
    close(out);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(std::string(said), "frame 0 " + std::to_string(1920 * 1080 * 3) + "\n");
    // What the replies held: the share, the rest told "no memory".
    int frames = 0, noMemory = 0;
    for (MachPortName port : ports) {
        for (int r = 0; r < kRequests; ++r) {
            Reply reply;
            ASSERT_EQ(MachMsg_Receive(port, reply.h(), sizeof reply.bytes, kTimeoutMs), MACH_OK);
            auto* f = reply.as<IxReplyGrabFrame>();
            if (f->pixels.address) {
                ++frames;
                EXPECT_EQ(f->result, 0);
                MachVm_Deallocate(Address(f->pixels), f->pixels.size);
            } else {
                ++noMemory;
                EXPECT_EQ(f->result, ZET_FRAME_NO_MEMORY);
                EXPECT_EQ(f->counter, 0);
            }
        }
    }
    EXPECT_EQ(frames, IX_CLIENT_FRAMES_MAX);
    EXPECT_EQ(noMemory, kPorts * kRequests - IX_CLIENT_FRAMES_MAX);
    // Having read them, it grabs again.
    Frame f;
    ASSERT_EQ(GrabFrame(ports.back(), ZetFormat_RGB24, crop, &f), 0);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.count, 320u * 240 * 3);
}

// While processes ask for grabber ports as fast as the daemon takes their
// requests, each keeping requests waiting all the time, a new client
// connects and is answered: the daemon serves its clients in turn.
TEST_F(DaemonTest, ANewClientIsAnsweredWhileOthersAskForPortsWithoutPause) {
    MachPortName first = Client();
    int32_t count = -1;
    ASSERT_EQ(LocalCount(first, &count), 0);  // the daemon is up
    constexpr int kStorm = 4;
    struct Storm {
        pid_t pid;
        int out, in;
    };
    std::vector<Storm> storm;
    for (int i = 0; i < kStorm; ++i) {
        Storm s{};
        s.pid = StartChild("storm:HX20000", &s.out, &s.in);
        ASSERT_GT(s.pid, 0);
        storm.push_back(s);
    }
    ASSERT_EQ(ReadLine(storm[0].out), "storming");
    // The new client.
    MachPortName b = Client();
    ASSERT_NE(b, 0u);
    count = -1;
    ASSERT_EQ(LocalCount(b, &count), 0);
    EXPECT_EQ(count, 2);
    // Answered while the storm went on: no storm process has been told to
    // stop, each is still there, and each is served too.
    for (const Storm& s : storm) EXPECT_EQ(waitpid(s.pid, nullptr, WNOHANG), 0);
    for (size_t i = 1; i < storm.size(); ++i) EXPECT_EQ(ReadLine(storm[i].out), "storming") << "storm process " << i;
    for (const Storm& s : storm) close(s.in);
    for (const Storm& s : storm) {
        const std::string said = ReadLine(s.out);
        EXPECT_EQ(said.rfind("opened ", 0), 0u) << said;
        EXPECT_GT(std::atoi(said.c_str() + 7), 0) << said;
        close(s.out);
        int status = 0;
        ASSERT_EQ(waitpid(s.pid, &status, 0), s.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// Starts the test's client program with `arg` and `socket` as its standard
// output; -1 when it could not start.
pid_t StartChildTo(const std::string& arg, int socket) {
    const pid_t child = fork();
    if (child == 0) {
        dup2(socket, 1);
        execl(IX_TEST_CHILD, IX_TEST_CHILD, arg.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

// One message read straight from a port's socket, as a process that was
// handed the socket reads it (a client that skips the message layer): its
// bytes, and the descriptors it carries, for the reader to close.
struct SocketMessage {
    ssize_t length = -1;  // -1: none came
    alignas(8) uint8_t bytes[IX_MAX_REPLY_SIZE + 256];
    std::vector<int> fds;
};
SocketMessage ReadFromPortSocket(int socketFd, size_t maxFds) {
    SocketMessage m;
    pollfd p{socketFd, POLLIN, 0};
    if (poll(&p, 1, kTimeoutMs) == 1)
        m.length = testsupport::ReceiveWithDescriptors(socketFd, m.bytes, sizeof m.bytes, &m.fds, maxFds);
    return m;
}

// One grab reply read straight from a port's socket: its frame result and
// the bytes (whole pages) of the memory it carries. False when none came.
bool ReadGrabReply(int socketFd, int32_t* result, uint64_t* bytes) {
    const SocketMessage m = ReadFromPortSocket(socketFd, 4);
    const bool grabReply = m.length == ssize_t(sizeof(IxReplyGrabFrame));
    if (grabReply) {
        IxReplyGrabFrame reply;
        std::memcpy(&reply, m.bytes, sizeof reply);
        *result = reply.result;
        *bytes = 0;
    }
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    for (int fd : m.fds) {
        struct stat st{};
        if (grabReply && fstat(fd, &st) == 0) *bytes += (uint64_t(st.st_size) + page - 1) / page * page;
        close(fd);
    }
    return grabReply;
}

// Processes that each asked for frames within their own share without
// reading them, handed their grabber ports to one process (the sockets, over
// SCM_RIGHTS) and ended: the daemon holds no more frame memory for them all
// than its bound, and the grabs beyond it, theirs and another client's, are
// answered "no memory". Once the frames are read, grabs go on.
TEST_F(DaemonTest, FrameMemoryForPortsHandedOnByProcessesThatEndedStaysWithinTheBound) {
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const zet_rect crop{0, 0, 320, 240};
    const uint64_t frame = (uint64_t(320) * 240 * 3 + page - 1) / page * page;
    constexpr int kFrames = 10, kChildren = 4, kPorts = 3;
    static_assert(kPorts * MACH_UNREAD_MEMORY_REPLIES_MAX <= IX_CLIENT_FRAMES_MAX, "each child within its share");
    static_assert(kChildren * kPorts * MACH_UNREAD_MEMORY_REPLIES_MAX > kFrames, "together beyond the bound");
    env_.Set("HALCYX_ASSISTANT_FRAME_BYTES_MAX", std::to_string(kFrames * frame));
    MachPortName a = Client();
    int32_t count = -1;
    ASSERT_EQ(LocalCount(a, &count), 0);
    std::vector<int> sockets;
    for (int c = 0; c < kChildren; ++c) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
        const pid_t child = StartChildTo(std::string("hold:") + (c % 2 ? "HX20001" : "HX20000") + ":" +
                                             std::to_string(kPorts), sv[1]);
        close(sv[1]);
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        char one;
        std::vector<int> handed;
        ASSERT_EQ(testsupport::ReceiveWithDescriptors(sv[0], &one, 1, &handed, kPorts), 1);
        close(sv[0]);
        sockets.insert(sockets.end(), handed.begin(), handed.end());
        ASSERT_EQ(handed.size(), size_t(kPorts));
    }
    auto answered = [&] {
        for (int fd : sockets) {
            int bytes = 0;
            if (ioctl(fd, SIOCINQ, &bytes) != 0 ||
                bytes < int(MACH_UNREAD_MEMORY_REPLIES_MAX * sizeof(IxReplyGrabFrame)))
                return false;
        }
        return true;
    };
    ASSERT_TRUE(Eventually(answered)) << "every grab answered";
    // Another client meanwhile: the daemon holds all it may.
    Opened g;
    ASSERT_EQ(OpenText(a, IX_LocalOpenSN, "HX20000", &g), 0);
    ASSERT_NE(Keep(g.port), 0u);
    Frame refused;
    ASSERT_EQ(GrabFrame(g.port, ZetFormat_RGB24, crop, &refused), 0);
    EXPECT_EQ(refused.result, ZET_FRAME_NO_MEMORY);
    EXPECT_EQ(refused.count, 0u);
    // What the replies held.
    int frames = 0, noMemory = 0;
    uint64_t held = 0;
    for (int fd : sockets) {
        for (uint32_t r = 0; r < MACH_UNREAD_MEMORY_REPLIES_MAX; ++r) {
            int32_t result = -1;
            uint64_t bytes = 0;
            ASSERT_TRUE(ReadGrabReply(fd, &result, &bytes));
            if (bytes) {
                ++frames;
                held += bytes;
                EXPECT_EQ(result, 0);
            } else {
                ++noMemory;
                EXPECT_EQ(result, ZET_FRAME_NO_MEMORY);
            }
        }
    }
    EXPECT_LE(held, kFrames * frame);
    EXPECT_EQ(frames, kFrames);
    EXPECT_EQ(noMemory, kChildren * kPorts * int(MACH_UNREAD_MEMORY_REPLIES_MAX) - kFrames);
    for (int fd : sockets) close(fd);
    // Read and gone: frames again.
    Frame f;
    ASSERT_EQ(GrabFrame(g.port, ZetFormat_RGB24, crop, &f), 0);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.count, 320u * 240 * 3);
}

// Peak resident memory of a process since the last reset, in KiB.
long PeakRssKb(pid_t pid) {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

bool ResetPeakRss(pid_t pid) {
    std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
    out << "5";
    out.flush();
    return bool(out);
}

TEST_F(DaemonTest, HostileRequestIsRefusedBeforeTheDaemonSpendsMemoryOnIt) {
    MachPortName a = Client();
    int32_t count = -1;
    ASSERT_EQ(LocalCount(a, &count), 0);
    const std::vector<pid_t> pids = DaemonPids(root_ + "/services");
    ASSERT_EQ(pids.size(), 1u);
    const int fd = DescriptorOf(a);
    ASSERT_GE(fd, 0);
    // 296 bytes to a routine that takes one region, naming 13 unsealed
    // regions the daemon would have to copy (sparse: they cost us nothing),
    // written on the connection's socket as any process could.
    constexpr int kRegions = 13;
    constexpr uint32_t kRegionSize = 1200u << 10;  // together within what one message may have copied
    std::vector<uint8_t> rq(296, 0);
    const MachMsgHeader h{MACH_MSGH_BITS_COMPLEX | MACH_MSG_TYPE_COPY_SEND, 296, 0, 1, 0, IX_WriteDevicePrefs};
    std::memcpy(rq.data(), &h, sizeof h);
    const uint32_t n = kRegions;
    std::memcpy(rq.data() + 24, &n, 4);
    std::vector<int> fds;
    for (int i = 0; i < kRegions; ++i) {
        MachMsgOolDescriptor d{};
        d.type = MACH_MSG_OOL_DESCRIPTOR;
        d.size = kRegionSize;
        std::memcpy(rq.data() + 28 + 16 * i, &d, sizeof d);
        fds.push_back(memfd_create("sparse", MFD_CLOEXEC));
        ASSERT_EQ(ftruncate(fds.back(), kRegionSize), 0);
    }
    if (!ResetPeakRss(pids[0])) {
        // The daemon lets no other process of its user into its /proc entries.
        ASSERT_NE(geteuid(), 0u) << "root may reset any process's peak";
        GTEST_SKIP() << "only root may reset the daemon's peak memory";
    }
    const long before = PeakRssKb(pids[0]);
    ASSERT_EQ(testsupport::SendWithDescriptors(fd, rq.data(), rq.size(), fds), ssize_t(rq.size()));
    for (int f : fds) close(f);
    Reply r;
    ASSERT_EQ(MachMsg_Receive(a, r.h(), sizeof r.bytes, kTimeoutMs), MACH_OK);
    EXPECT_EQ(r.h()->id, IX_WriteDevicePrefs + IX_REPLY_OFFSET);
    EXPECT_EQ(r.Code(), MIG_BAD_ARGUMENTS);
    const long grown = PeakRssKb(pids[0]) - before;
    EXPECT_LT(grown, 4 * 1024) << "KiB the daemon spent on a 296-byte request";
    // The connection serves on.
    ASSERT_EQ(LocalCount(a, &count), 0);
    EXPECT_EQ(count, 2);
}

// A recorded file of `frames` small compressed frames; false when it cannot be written.
bool WriteReplayFile(const std::string& path, int frames) {
    constexpr uint32_t kW = 64, kH = 48;
    zetenc_context* enc = zetenc_create(ZetFormat_CRGB24, kW, kH);
    if (!enc) return false;
    std::vector<uint8_t> file, picture(kW * kH * 3, 0x40);
    bool ok = true;
    for (int n = 0; n < frames && ok; ++n) {
        zetenc_params p;
        p.key = true;
        p.modeWidth = kW;
        p.modeHeight = kH;
        std::vector<uint8_t> frame;
        ok = zetenc_encode(enc, picture.data(), p, &frame);
        file.insert(file.end(), frame.begin(), frame.end());
    }
    zetenc_delete(enc);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), file.size());
    return ok;
}

// The descriptors of memory that one message read straight from a port's
// socket carries, as a client that skips the message layer gets them: the
// pool buffers' memfds among them (others are closed).
std::vector<int> ReceiveMemfds(int socketFd) {
    std::vector<int> memfds;
    const SocketMessage m = ReadFromPortSocket(socketFd, 16);
    for (int fd : m.fds) {
        char link[64] = {};
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        if (m.length > 0 && readlink(proc.c_str(), link, sizeof link - 1) > 0 && std::strncmp(link, "/memfd:", 7) == 0)
            memfds.push_back(fd);
        else
            close(fd);
    }
    return memfds;
}

// A client that keeps the descriptors of the pool buffers it was sent (and
// reopens them for writing, maps them, writes, punches, truncates) changes
// no byte of them: another client's frames from the same buffers stay the
// stand-in's picture, byte for byte, while the node goes on writing them.
TEST_F(DaemonTest, PoolBuffersCannotBeWrittenByAClientThroughTheirDescriptors) {
    MachPortName a = Client(), b = Client();
    Opened ga, gb;
    ASSERT_EQ(OpenText(a, IX_LocalOpenSN, "HX20000", &ga), 0);
    ASSERT_EQ(OpenText(b, IX_LocalOpenSN, "HX20000", &gb), 0);
    ASSERT_TRUE(ga.port && Keep(gb.port));
    const int socketFd = DescriptorOf(ga.port);
    ASSERT_GE(socketFd, 0);
    std::vector<int> memfds;
    for (int i = 0; i < 3; ++i) {  // three frames held: three buffers
        ASSERT_EQ(SendFormatRect(ga.port, IX_MSG_GRAB_SHARED, ZetFormat_RGB24), MACH_OK);
        const std::vector<int> got = ReceiveMemfds(socketFd);
        ASSERT_EQ(got.size(), 1u) << "grab " << i;
        memfds.push_back(got[0]);
    }
    for (int fd : memfds) {
        struct stat st{};
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(machtest::RoutesThatWrote(fd, uint64_t(st.st_size)), std::vector<std::string>{});
    }
    // The buffers go back to the pool and serve the other client, while the
    // first keeps trying.
    MachPort_Destroy(ga.port);
    Pool pool(gb.port);
    for (int i = 0; i < 8; ++i) {
        SharedFrame f;
        ASSERT_EQ(GrabShared(&pool, ZetFormat_RGB24, {}, &f), 0);
        ASSERT_EQ(f.result, 0);
        ASSERT_GE(f.buffer, 0);
        ASSERT_EQ(f.count, 1920u * 1080 * 3);
        const uint32_t n = static_cast<uint32_t>(UsbStandin_Grabs(g0_) - 1);
        for (int fd : memfds) {
            struct stat st{};
            ASSERT_EQ(fstat(fd, &st), 0);
            EXPECT_EQ(machtest::RoutesThatWrote(fd, uint64_t(st.st_size)), std::vector<std::string>{});
        }
        for (int32_t y : {0, 1 + i, 540 + i, 1079}) {
            for (int32_t x = 0; x < 1920; ++x) ASSERT_TRUE(PatternAt(f.pixels, n, x, y)) << "frame " << i;
        }
        ASSERT_EQ(Release(pool, f), MACH_OK);
    }
    for (int fd : memfds) close(fd);
}

TEST_F(DaemonTest, EveryLocalGrabberCountedIsReachedByItsIndex) {
    const std::string replay = root_ + "/one.zet";
    ASSERT_TRUE(WriteReplayFile(replay, 2));
    env_.Set("HALCYX_ASSISTANT_REPLAY", replay);
    MachPortName a = Client();
    int32_t count = -1;
    ASSERT_EQ(LocalCount(a, &count), 0);
    ASSERT_EQ(count, 3);  // two USB grabbers and the replay
    std::vector<uint32_t> identities;
    for (int32_t i = 0; i < count; ++i) {
        Opened g;
        ASSERT_EQ(LocalOpenIndex(a, i, &g), 0);
        ASSERT_NE(Keep(g.port), 0u) << "index " << i;
        identities.push_back(uint32_t(g.info.hash));
    }
    EXPECT_EQ(identities, (std::vector<uint32_t>{Imbrex_StringHash("HX20000"), Imbrex_StringHash("HX20001"),
                                                 Imbrex_StringHash(replay.c_str())}));
    for (int32_t beyond : {count, -1}) {
        Opened none;
        ASSERT_EQ(LocalOpenIndex(a, beyond, &none), 0);
        EXPECT_EQ(none.port, 0u) << "index " << beyond;
    }
}

// "Max open files" of a process: its soft and hard limits.
std::pair<long, long> OpenFileLimits(pid_t pid) {
    std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Max open files", 0) != 0) continue;
        std::istringstream fields(line.substr(14));
        long soft = -1, hard = -1;
        fields >> soft >> hard;
        return {soft, hard};
    }
    return {-1, -1};
}

TEST_F(DaemonTest, DaemonTakesEveryDescriptorTheSystemAllows) {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 512) GTEST_SKIP() << "the hard limit is too low to tell";
    rlimit low = saved;
    low.rlim_cur = 256;  // what the daemon starts with, inherited from its first client
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    MachPortName a = Client();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_NE(a, 0u);
    const std::vector<pid_t> pids = DaemonPids(root_ + "/services");
    ASSERT_EQ(pids.size(), 1u);
    const auto [soft, hard] = OpenFileLimits(pids[0]);
    EXPECT_EQ(hard, long(saved.rlim_max));
    EXPECT_EQ(soft, hard);
}

TEST_F(DaemonTest, ClientsBeyondTheDescriptorLimitAreAnsweredOrTurnedAway) {
    MachPortName first = Client();
    int32_t count = -1;
    ASSERT_EQ(LocalCount(first, &count), 0);  // the daemon is up and has listed its grabbers
    const std::vector<pid_t> pids = DaemonPids(root_ + "/services");
    ASSERT_EQ(pids.size(), 1u);
    const pid_t daemon = pids[0];
    // Room for a few more clients only.
    int open = 0;
    int highest = 0;
    DIR* fds = opendir(("/proc/" + std::to_string(daemon) + "/fd").c_str());
    if (!fds) {
        // The daemon lets no other process of its user into its /proc entries.
        ASSERT_NE(geteuid(), 0u) << "root may list any process's descriptors";
        GTEST_SKIP() << "only root may count the daemon's descriptors";
    }
    if (DIR* d = fds) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            ++open;
            highest = std::max(highest, std::atoi(e->d_name));
        }
        closedir(d);
    }
    ASSERT_GT(open, 0);
    const rlimit tight{rlim_t(highest + 1 + 12), rlim_t(highest + 1 + 12)};
    ASSERT_EQ(prlimit(daemon, RLIMIT_NOFILE, &tight, nullptr), 0);

    int served = 0, answered = 0, closed = 0;
    std::vector<MachPortName> clients;
    for (int i = 0; i < 24; ++i) {
        MachPortName service = 0;
        ASSERT_EQ(Bootstrap_LookUp(IX_SERVICE_NAME, &service), MACH_OK);
        clients.push_back(service);
        MachPortName task = 0;
        MachPort_Allocate(&task);
        IxRequestConnect rq{};
        rq.head = Head(service, IX_Connect, sizeof rq, true);
        rq.body.count = 1;
        rq.task.name = task;
        rq.task.disposition = MACH_MSG_TYPE_MAKE_SEND;
        rq.task.type = MACH_MSG_PORT_DESCRIPTOR;
        Reply r;
        const MachReturn kr = MachMsg_Rpc(&rq.head, r.h(), sizeof r.bytes, kTimeoutMs);
        MachPort_Destroy(task);
        ASSERT_NE(kr, MACH_RCV_TIMED_OUT) << "client " << i << " got no answer";
        if (kr != MACH_OK) {
            ++closed;
        } else if (r.Code() != 0) {
            ++answered;
        } else {
            ++served;
            clients.push_back(r.as<IxReplyPort>()->port.name);
        }
    }
    EXPECT_GT(served, 0);
    EXPECT_GT(answered + closed, 0);
    // Once they have gone, clients are served again.
    for (MachPortName p : clients) MachPort_Destroy(p);
    ASSERT_TRUE(Eventually([&] {
        MachPortName again = 0;
        if (Bootstrap_LookUp(IX_SERVICE_NAME, &again) != MACH_OK) return false;
        const MachPortName conn = Connect(again);
        MachPort_Destroy(conn);
        MachPort_Destroy(again);
        return conn != 0;
    }));
}

}  // namespace
