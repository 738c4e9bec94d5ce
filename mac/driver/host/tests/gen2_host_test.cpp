// The driver host program `Quensa` on its default configuration (two
// second-generation board models), a process of its own reached through the
// client library: the board that needs an upgrade shows the simulated
// device's colour bars on all three grabbers at 25 frames per second, and
// the up-to-date one delivers its moving 1920x1080 source by DMA; 64
// boards, more than the node numbers can take, where the boards left without
// a driver say why; and a signal that comes while the boards start.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "grabber/imbrex.h"
#include "grabber/imbrex_board.h"
#include "records/zet_ioctl.h"
#include "grabber/zet_ioctl_user.h"
#include "common/shared/zetcom_format.h"
#include "platform/devnode/tests/devnode_hostile.h"
#include "testsupport/poll.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path)
{
    std::string text;
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
    }
    return text;
}

// The entries of a directory (0 when it is not there).
int CountEntries(const std::string& dir)
{
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') n++;
        closedir(d);
    }
    return n;
}

// A Quensa of a test's own, in a fresh folder: its nodes under nodes/, what
// it prints in out.txt and err.txt. The host is killed and the folder
// removed with the object.
struct QuensaRun {
    std::string root, nodes, out, err;
    pid_t pid = -1;

    // Starts the host on the configuration file `conf`, or, when `conf` is
    // empty, on `confText` written to q.conf. False if it could not start.
    bool Start(const std::string& confText, std::string conf = {})
    {
        char tmpl[] = "/tmp/quensa_gen2_XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        root = tmpl;
        chmod(root.c_str(), 0755);
        nodes = root + "/nodes", out = root + "/out.txt", err = root + "/err.txt";
        if (conf.empty()) {
            conf = root + "/q.conf";
            FILE* f = fopen(conf.c_str(), "w");
            if (!f) return false;
            fputs(confText.c_str(), f);
            fclose(f);
        }
        pid = fork();
        if (pid == 0) {
            dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
            execl(QUENSA, QUENSA, "--dir", nodes.c_str(), conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid > 0;
    }
    // Waits until the host says it serves its boards.
    bool Serving(int limitMs = testsupport::kPollLimitMs) const
    {
        return testsupport::Eventually([&] { return ReadFile(out).find("serving") != std::string::npos; },
                                       limitMs);
    }
    // Signals the host and collects its exit status.
    int Stop(int sig = SIGTERM)
    {
        int status = 0;
        kill(pid, sig);
        waitpid(pid, &status, 0);
        pid = -1;
        return status;
    }
    ~QuensaRun()
    {
        if (pid > 0) Stop(SIGKILL);
        if (!root.empty()) (void)system(("rm -rf '" + root + "'").c_str());
    }
};

class Gen2HostProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host_.Start({}, QUENSA_CONF));
        ASSERT_TRUE(host_.Serving()) << ReadFile(host_.err);
        setenv("HALCYX_DEV_DIR", host_.nodes.c_str(), 1);
        Imbrex_Init();
    }
    void TearDown() override
    {
        Imbrex_Deinit();
        unsetenv("HALCYX_DEV_DIR");
        if (host_.pid > 0) {
            const int status = host_.Stop();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        const std::string err = ReadFile(host_.err);
        EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    }
    QuensaRun host_;
};

// The board with this serial number, whatever node number the host gave it.
ImbrexBoard* OpenBoard(const char* serial)
{
    for (int i = 0; i < 64; i++) {
        ImbrexBoard* b = ImbrexBoard_OpenIndex(i);
        if (b && strcmp(ImbrexBoard_GetSN(b), serial) == 0) return b;
        if (b) ImbrexBoard_ReleaseRef(b);
    }
    return nullptr;
}

// Every pixel of a 640 x 480 BGR24 frame is the colour of its bar.
bool ColourBars(const uint8_t* p)
{
    static const uint8_t kBgr[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                                       {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};
    for (int y = 0; y < 480; y++)
        for (int x = 0; x < 640; x++, p += 3)
            if (memcmp(p, kBgr[x / 80], 3) != 0) return false;
    return true;
}

// The model's moving source in RGB24: red x + 4f, green 2y + f, blue
// (x xor y) + 8f, all modulo 256, for frame f (green at 0,0 gives f).
bool MovingSource(const uint8_t* p, int width, int height)
{
    const uint8_t f = p[1];
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++, p += 3)
            if (p[0] != uint8_t(x + 4 * f) || p[1] != uint8_t(2 * y + f) || p[2] != uint8_t((x ^ y) + 8 * f))
                return false;
    return true;
}

TEST_F(Gen2HostProcess, DefaultConfigurationServesColourBarsAndALiveSource)
{
    ASSERT_EQ(ImbrexBoard_Count(), 2);

    // Board 0: firmware too old, the simulated device on every grabber.
    ImbrexBoard* old = OpenBoard("Lyd001001");
    ASSERT_NE(old, nullptr);
    EXPECT_STREQ(ImbrexBoard_GetSN(old), "Lyd001001");
    ASSERT_EQ(ImbrexBoard_VideoCount(old), 3);
    for (int i = 0; i < 3; i++) {
        Imbrexor* g = ImbrexBoard_OpenVideo(old, i);
        ASSERT_NE(g, nullptr) << i;
        ioctl_videomode mode{};
        EXPECT_TRUE(Imbrex_DetectVideoMode(g, &mode));
        EXPECT_EQ(mode.width, 640);
        EXPECT_EQ(mode.height, 480);
        EXPECT_EQ(mode.vfreq, 25000);
        const Clock::time_point start = Clock::now();
        for (int n = 0; n < 5; n++) {
            ioctl_grabframe2* f = Imbrex_Frame(g, ZetFormat_BGR24, nullptr);
            ASSERT_NE(f, nullptr) << "grabber " << i;
            ASSERT_EQ(f->image_len, 921600u);
            EXPECT_TRUE(ColourBars(static_cast<uint8_t*>(f->buffer))) << "grabber " << i;
            Imbrex_Release(g, f);
        }
        // At most one frame every 40 ms per grabber.
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(4 * 40 - 5));
        Imbrex_Close(g);
    }
    ImbrexBoard_ReleaseRef(old);

    // Board 1: up to date, the HDMI source by DMA.
    ImbrexBoard* board = OpenBoard("Lyd001002");
    ASSERT_NE(board, nullptr);
    EXPECT_STREQ(ImbrexBoard_GetSN(board), "Lyd001002");
    Imbrexor* g = ImbrexBoard_OpenVideo(board, 1);
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(Imbrex_GetInputName(g), "VGA/DVI");
    ioctl_videomode mode{};
    EXPECT_TRUE(Imbrex_DetectVideoMode(g, &mode));
    EXPECT_EQ(mode.width, 1920);
    EXPECT_EQ(mode.height, 1080);
    int first = -1;
    for (int n = 0; n < 3; n++) {
        ioctl_grabframe2* f = Imbrex_Frame(g, ZetFormat_RGB24, nullptr);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->image_len, 1920u * 1080 * 3);
        const auto* p = static_cast<const uint8_t*>(f->buffer);
        EXPECT_TRUE(MovingSource(p, 1920, 1080)) << "frame " << n;
        if (n == 0) first = p[1];
        if (n == 2) {
            EXPECT_NE(p[1], first);  // the source moves
        }
        Imbrex_Release(g, f);
    }
    ioctl_grabframe2* f = Imbrex_Frame(g, ZetFormat_YUY2, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->image_len, 1920u * 1080 * 2);
    Imbrex_Release(g, f);
    Imbrex_Close(g);

    // Its S-Video and SDI inputs have no signal.
    for (int i : {0, 2}) {
        Imbrexor* other = ImbrexBoard_OpenVideo(board, i);
        ASSERT_NE(other, nullptr);
        ioctl_videomode none{1, 1, 1};
        Imbrex_DetectVideoMode(other, &none);
        EXPECT_EQ(none.width, 0) << i;
        Imbrex_Close(other);
    }
    ImbrexBoard_ReleaseRef(board);
}

// Bad registrations, each from a client of its own, and a client that
// truncates and punches out its registered buffer between two DMA grabs of
// the live source: each is refused or harmless, the DMA writes the whole
// frame again into the punched pages, and the host serves on (a SIGBUS would
// have ended it before TearDown checks how it ends).
TEST_F(Gen2HostProcess, HostileRegistrationsAreRefusedAndTheHostServesOn)
{
    // The node of the live 1920x1080 source.
    std::string live;
    for (int n = 0; n < 16 && live.empty(); n++) {
        const std::string node = "/dev/halcyx" + std::to_string(n);
        ZetHandle* h = zet_open_driver_device(node.c_str());
        ioctl_videomode mode{};
        if (h && zet_detect_videomode(h, &mode) && mode.width == 1920) live = node;
        if (h) zet_close_driver(h);
    }
    ASSERT_FALSE(live.empty());
    EXPECT_EQ(devnode_hostile::TryBadRegistrations(live.c_str()), "");
    const auto grab = [](int fd, const devnode_hostile::Memfd& m) {
        for (int tries = 0; tries < 5; tries++) {
            ioctl_grabframe2_64 r{};
            r.buffer = uint64_t(uintptr_t(m.map));
            r.buffer_len = uint32_t(m.size);
            r.format = ZetFormat_RGB24;
            const DevNodeWindow w{r.buffer, m.size};
            if (DevNode_Ioctl(fd, HALCYX_IOC_GRABFRAME2_64, &r, &w, 1) != 0) return 1;
            if (r.result == 0) return r.image_len == 1920u * 1080 * 3 && MovingSource(m.map, 1920, 1080) ? 0 : 2;
        }
        return 3;
    };
    EXPECT_EQ(devnode_hostile::RegisterPunchAndGrab(live.c_str(), 1920u * 1080 * 3, grab), 0);
    ZetHandle* h = zet_open_driver_device(live.c_str());
    ASSERT_NE(h, nullptr);
    char serial[32];
    EXPECT_TRUE(zet_getsn(h, serial, sizeof serial));
    zet_close_driver(h);
}

// The host's console: one FPGA version line per board at start.
TEST_F(Gen2HostProcess, SaysEachBoardsFpgaVersionOnce)
{
    const std::string err = ReadFile(host_.err);
    std::vector<std::string> lines;
    for (size_t at = err.find("FPGA Version"); at != std::string::npos; at = err.find("FPGA Version", at + 1))
        lines.push_back(err.substr(at, err.find('\n', at) - at));
    ASSERT_EQ(lines.size(), 2u) << err;
    int ok = 0, old = 0;
    for (const std::string& line : lines) {
        ok += line.find("(ok)") != std::string::npos;
        old += line.find("(upgrade required)") != std::string::npos;
    }
    EXPECT_EQ(ok, 1) << err;
    EXPECT_EQ(old, 1) << err;
}

TEST_F(Gen2HostProcess, AnUpgradedBoardIsStartedAgainAndCapturesByDma)
{
    ImbrexBoard* old = OpenBoard("Lyd001001");
    ASSERT_NE(old, nullptr);
    uint32_t word = 0;
    ASSERT_TRUE(ImbrexBoard_Ioctl(old, HALCYX_IOC_UPGRADE_START, &word));
    ioctl_upgrade_progress p{};
    testsupport::Eventually(
        [&] {
            if (!ImbrexBoard_Ioctl(old, HALCYX_IOC_UPGRADE_PROGRESS, &p)) return true;  // started again: the node went
            return (p.status & (ZET_BOARD_UPGRADE_DONE | ZET_BOARD_UPGRADE_FAILED)) != 0;
        },
        300000);
    EXPECT_FALSE(p.status & ZET_BOARD_UPGRADE_FAILED) << p.status;
    ImbrexBoard_ReleaseRef(old);
    // The host starts the board again: its grabbers capture the HDMI source.
    ImbrexBoard* board = nullptr;
    testsupport::Eventually([&] {
        board = OpenBoard("Lyd001001");
        if (board) {
            uint32_t status = ~0u;
            if (!ImbrexBoard_Ioctl(board, HALCYX_IOC_BOARD_STATUS, &status) || (status & ZET_BOARD_UPGRADE_MASK)) {
                ImbrexBoard_ReleaseRef(board);
                board = nullptr;
            }
        }
        return board != nullptr;
    });
    ASSERT_NE(board, nullptr) << ReadFile(host_.out) << ReadFile(host_.err);
    EXPECT_STREQ(ImbrexBoard_GetSN(board), "Lyd001001");
    Imbrexor* g = ImbrexBoard_OpenVideo(board, 1);
    ASSERT_NE(g, nullptr);
    ioctl_videomode mode{};
    EXPECT_TRUE(Imbrex_DetectVideoMode(g, &mode));
    EXPECT_EQ(mode.width, 1920);
    ioctl_grabframe2* f = Imbrex_Frame(g, ZetFormat_RGB24, nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->image_len, 1920u * 1080 * 3);
    EXPECT_TRUE(MovingSource(static_cast<const uint8_t*>(f->buffer), 1920, 1080));
    Imbrex_Release(g, f);
    Imbrex_Close(g);
    ImbrexBoard_ReleaseRef(board);
}

// The heaps of the C library's per-thread arenas in a process: anonymous
// regions of 64 MiB aligned to their size, the part in use readable and
// writable, the rest reserved.
int ArenaHeaps(pid_t pid)
{
    constexpr unsigned long kHeap = 64ul << 20;
    int heaps = 0;
    unsigned long heapStart = 0, usedEnd = 0;
    bool inHeap = false;  // the region before was the used part of a heap
    char line[512];
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/maps").c_str(), "r");
    while (f && fgets(line, sizeof line, f)) {
        unsigned long start = 0, end = 0, inode = 0;
        char perms[8] = {}, path[256] = {};
        if (sscanf(line, "%lx-%lx %7s %*s %*s %lu %255s", &start, &end, perms, &inode, path) < 4) continue;
        const bool anonymous = inode == 0 && path[0] == 0;
        if (inHeap && anonymous && !strcmp(perms, "---p") && start == usedEnd && end - heapStart == kHeap) heaps++;
        inHeap = false;
        if (anonymous && !strcmp(perms, "rw-p") && start % kHeap == 0) {
            if (end - start == kHeap) {
                heaps++;  // grown to its whole size
            } else {
                inHeap = true;
                heapStart = start;
                usedEnd = end;
            }
        }
    }
    if (f) fclose(f);
    return heaps;
}

// Each client's connection is served by a thread of the host's own, and the
// frames it moves are allocated there: clients at once must not each leave
// the host a heap of its own that keeps their frames' memory.
TEST_F(Gen2HostProcess, ClientsAtOnceShareAFewHeaps)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the host's heap is the sanitizer's here: run in a build without one";
#endif
    if (!devnode_hostile::MayInspect(host_.pid)) GTEST_SKIP() << "only root may read the host's memory map";
    const int before = ArenaHeaps(host_.pid);
    std::vector<ZetHandle*> clients;
    for (int i = 0; i < 24; i++) {
        ZetHandle* h = zet_open_driver_device("/dev/halcyx4");
        ASSERT_NE(h, nullptr);
        char serial[32];
        EXPECT_TRUE(zet_getsn(h, serial, sizeof serial));
        clients.push_back(h);
    }
    const int during = ArenaHeaps(host_.pid);
    for (ZetHandle* h : clients) zet_close_driver(h);
    EXPECT_LE(during, 2) << "heaps with 24 clients (" << before << " before)";
}

// 64 boards of seven nodes each: the 256 node numbers run out part of the
// way, and every board left without a driver says so and why.
TEST(Gen2HostProgram, BoardsBeyondTheNodeNumbersSayWhyTheyHaveNoDriver)
{
    std::string text;
    for (int i = 0; i < 64; i++)
        text += "Board." + std::to_string(i) + ".Model = \"gen2\"\nBoard." + std::to_string(i) +
                ".Serial = " + std::to_string(2000 + i) + "\n";
    QuensaRun host;
    ASSERT_TRUE(host.Start(text));
    const bool serving = host.Serving(120000);
    const int status = host.Stop();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(serving) << ReadFile(host.err);
    const std::string lines = ReadFile(host.out);
    int started = 0, refused = 0;
    for (int i = 0; i < 64; i++) {
        const std::string head = "Quensa: board " + std::to_string(i) + " (gen2, device ";
        const size_t at = lines.find(head);
        ASSERT_NE(at, std::string::npos) << lines;
        const std::string line = lines.substr(at, lines.find('\n', at) - at);
        if (line.find("no driver started it") == std::string::npos) {
            EXPECT_EQ(refused, 0) << "boards start in order until the numbers run out: " << line;
            started++;
        } else {
            EXPECT_NE(line.find("no driver started it: no device node was left for it (all 256 node numbers "
                                "are taken)"),
                      std::string::npos)
                << line;
            refused++;
        }
    }
    EXPECT_EQ(started, 256 / 7) << "seven nodes a board";
    EXPECT_EQ(refused, 64 - 256 / 7);
}

// A signal while the boards start: the host starts no more boards, shuts
// down those that are up and ends. 64 first-generation boards, each booted
// through its bridge's loader, take minutes to start all; the signal goes
// as soon as the first board has a node.
TEST(HostProgramStartUp, ASignalWhileTheBoardsStartStopsTheRestAndShutsDownWhatIsUp)
{
    for (int sig : {SIGTERM, SIGINT}) {
        std::string text;
        for (int i = 0; i < 64; i++) text += "Board." + std::to_string(i) + ".Model = \"tormel\"\n";
        QuensaRun host;
        ASSERT_TRUE(host.Start(text));
        const pid_t pid = host.pid;
        const std::string &out = host.out, &err = host.err, &nodes = host.nodes;
        // The start-up has begun: the first board's first node is there.
        const bool booting = testsupport::Eventually([&] { return CountEntries(nodes) > 0; }, 300000);
        kill(pid, sig);
        // Only a guard against a host that does not stop at all.
        int status = 0;
        const bool ended = testsupport::Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000);
        if (ended) host.pid = -1;  // reaped; otherwise the guard kills it
        const std::string lines = ReadFile(out);
        EXPECT_TRUE(booting) << ReadFile(err);
        ASSERT_TRUE(ended) << "the host went on starting its boards after the signal:\n" << lines;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(lines.find("serving"), std::string::npos) << lines;
        EXPECT_NE(lines.find(sig == SIGINT ? "interrupted" : "terminated"), std::string::npos) << lines;
        EXPECT_NE(lines.find("Quensa: board 0 (tormel, device 3B00): halcyx0 halcyx1 norvaneaudio2 norvaneboard3"),
                  std::string::npos)
            << lines;
        EXPECT_EQ(lines.find("Quensa: board 63 "), std::string::npos) << lines;
        EXPECT_EQ(CountEntries(nodes), 0) << "the boards that were up are shut down";
        EXPECT_EQ(ReadFile(err).find("Sanitizer"), std::string::npos) << ReadFile(err);
    }
}

} // namespace
