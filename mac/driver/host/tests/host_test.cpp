// The driver host as users run it, a process of its own, reached over real
// sockets through the client library: configuration errors, the boards'
// nodes and their clean shutdown on SIGINT and SIGTERM, the command table,
// EEPROM and EDID through Imbrex boards and grabbers, a client killed in the
// middle of a command, 200 clients at once leaving nothing behind, and the
// hostile-client checks of the node layer against the host.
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
#include <thread>
#include <unistd.h>
#include <vector>

#include "testsupport/poll.h"
#include "grabber/imbrex.h"
#include "grabber/imbrex_board.h"
#include "grabber/zet_ioctl_user.h"
#include "platform/devnode/devnode.h"
#include "platform/devnode/tests/devnode_hostile.h"
#include "tobra/tests/test_names.h"

using testsupport::Eventually;

namespace {

using namespace std::chrono_literals;

// Returns an empty string when the folder cannot be made. mkdtemp writes the chosen name over the
// X's, so the template has to be a writable array and not a string literal.
std::string TempDir()
{
    char tmpl[] = "/tmp/quensa_host_XXXXXX";
    if (!mkdtemp(tmpl)) return "";
    // mkdtemp makes the folder with mode 0700. Other users need to pass through it to reach the
    // nodes, as the client running under user id 65534 in the flood test does.
    chmod(tmpl, 0755);
    return tmpl;
}

// ASSERT_NE needs a function returning void, and its failure leaves only this helper: the calling
// test goes on.
void WriteFile(const std::string& path, const std::string& text)
{
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
}

// Names in byte order, since readdir promises none, without those that start with a dot. A folder
// that does not exist gives an empty list, just as an empty one does.
std::vector<std::string> List(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

int CountEntries(const std::string& dir) { return int(List(dir).size()); }

// The host program, started with `args`; its standard output and error go
// to files in `root`.
struct Program {
    // Above zero only while there is a child to wait for. Wait sets it back to -1, and the
    // fixture's TearDown relies on that.
    pid_t pid = -1;
    std::string out, err;

    // Forks, sends the child's output to the two files and turns the child into the host. True
    // means only that the fork worked: a failed exec shows later, as exit status 127 from Wait.
    bool Start(const std::string& root, const std::vector<std::string>& args, const std::vector<std::string>& env = {})
    {
        out = root + "/out.txt";
        err = root + "/err.txt";
        // The files of an earlier run go before the fork. Otherwise WaitServing could find the old
        // "serving" in the same folder before the new host has written anything.
        unlink(out.c_str());
        unlink(err.c_str());
        pid = fork();
        if (pid == 0) {
            const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(e, 2);
            // putenv keeps the pointer it is given, hence the copy. It runs in the child, so the
            // test's own environment stays as it was.
            for (const std::string& kv : env) putenv(strdup(kv.c_str()));
            std::vector<char*> argv{const_cast<char*>(QUENSA_TESTHOST)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(QUENSA_TESTHOST, argv.data());
            // _exit skips the exit handlers and the stdio buffers that the child inherited from
            // the test program, so nothing of the test's is run or printed twice.
            _exit(127);
        }
        return pid > 0;
    }
    // Opens the file afresh on each call, so a polling caller sees what the host has added since.
    // A missing file reads as empty text.
    std::string Read(const std::string& path) const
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
    bool WaitServing() const
    {
        return Eventually([&] { return Read(out).find("serving") != std::string::npos; });
    }
    // The exit status, or -1 when it died of a signal or did not end in time.
    int Wait(int ms = 20000)
    {
        int status = 0;
        // WNOHANG makes waitpid return at once while the child runs, so the loop counts sleeps of
        // at least 1 ms: the default of 20000 gives the host 20 seconds or a little more.
        for (int waited = 0; waited < ms; waited++) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // The child is reaped and the system may give its number to another process, so it
                // must not be signalled again.
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(1ms);
        }
        // Out of time: the host is killed, then waited for without WNOHANG so that no zombie stays
        // behind. The caller gets -1, the same as for a death by signal.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        return -1;
    }
};

// Entries of /proc/PID/<what> (threads: task, descriptors: fd).
int ProcCount(pid_t pid, const char* what) { return CountEntries("/proc/" + std::to_string(pid) + "/" + what); }

// ---------------------------------------------------------------------------
// Configuration errors

struct BadConfig {
    const char* name;
    const char* text;
    // A part of the expected error text, looked for anywhere in the host's standard error.
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup and prints a failing parameter with it,
// instead of dumping the bytes of the struct.
void PrintTo(const BadConfig& c, std::ostream* os) { *os << c.name << ": " << test_names::Quoted(c.text); }

class BadConfiguration : public ::testing::TestWithParam<BadConfig> {};

TEST_P(BadConfiguration, StopsWithAClearMessageAndStartsNothing)
{
    const std::string root = TempDir();
    ASSERT_FALSE(root.empty());
    WriteFile(root + "/q.conf", GetParam().text);
    Program p;
    ASSERT_TRUE(p.Start(root, {"--dir", root + "/nodes", root + "/q.conf"}));
    // Status 2 is the host's own refusal. It cannot be mistaken for a failed exec (127), or for a
    // crash or a hang (both -1).
    EXPECT_EQ(p.Wait(), 2);
    const std::string err = p.Read(p.err);
    EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
    // rfind with position 0 matches only at the very start, so nothing may be written to standard
    // error ahead of the prefix.
    EXPECT_EQ(err.rfind("Quensa: ", 0), 0u) << err;
    // Holds whether the host left the folder empty or never made it, since List treats the two
    // alike.
    EXPECT_EQ(CountEntries(root + "/nodes"), 0);
    (void)system(("rm -rf '" + root + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Host, BadConfiguration,
    ::testing::Values(
        BadConfig{"UnknownModel", "Board.0.Model = \"gen3\"\n", "Board.0: unknown board model \"gen3\""},
        BadConfig{"MissingModel", "Board.0.Serial = 5\n", "Board.0.Model is missing"},
        BadConfig{"UnknownBoardKey", "Board.0.Model = \"basic\"\nBoard.0.Colour = 1\n",
                  "Board.0: unknown setting \"Colour\""},
        BadConfig{"NotANumber", "Board.0.Model = \"basic\"\nBoard.0.DeviceId = \"x\"\n", "DeviceId must be a number"},
        BadConfig{"OutOfRange", "Board.0.Model = \"basic\"\nBoard.0.Serial = 1000000\n", "Serial is out of range"},
        BadConfig{"ModePastTheTable", "Board.0.Model = \"basic\"\nBoard.0.Input.0.Mode = 128\n", "Mode is out of range"},
        BadConfig{"InputPastTheBoard", "Board.0.Model = \"basic\"\nBoard.0.Input.7.Mode = 1\n",
                  "inputs are numbered 0 to 3"},
        BadConfig{"BadInterrupts", "Board.0.Model = \"basic\"\nBoard.0.Interrupts = \"edge\"\n",
                  "Interrupts must be \"msi\", \"legacy\" or \"both\""},
        BadConfig{"BoardNotNumbered", "Board.first.Model = \"basic\"\n", "Board.first: boards are numbered 0 to 63"},
        BadConfig{"BoardNumberTooBig", "Board.64.Model = \"basic\"\n", "Board.64: boards are numbered"},
        BadConfig{"NoBoards", "Host.Clock = \"real\"\n", "no boards"},
        BadConfig{"UnknownEntry", "Boards.0.Model = \"basic\"\n", "unknown entry \"Boards\""},
        BadConfig{"UnknownHostKey", "Host.Speed = 1\nBoard.0.Model = \"basic\"\n", "Host: unknown key \"Speed\""},
        BadConfig{"BadClock", "Host.Clock = \"fast\"\nBoard.0.Model = \"basic\"\n", "Host.Clock must be"},
        BadConfig{"LegacyNotABoolean", "Configuration.UseLegacyInterrupts = 1\nBoard.0.Model = \"basic\"\n",
                  "UseLegacyInterrupts must be true or false"},
        BadConfig{"Malformed", "Board.0.Model = basic\n", "line 1:"},
        BadConfig{"ModelGivenTwice",
                  "Board.0.Model = \"basic\"\nBoard.1.Model = \"basic\"\nBoard.0.Model = \"basic\"\n",
                  "line 3: \"Board.0.Model\" is given twice"},
        // One bad board stops all: nothing half-started.
        BadConfig{"SecondBoardBad", "Board.0.Model = \"basic\"\nBoard.1.Model = \"basic\"\nBoard.1.VendorId = -1\n",
                  "Board.1: VendorId is out of range"}),
    test_names::ByName());

TEST(HostProgram, CommandLineAndMissingFile)
{
    const std::string root = TempDir();
    Program p;
    ASSERT_TRUE(p.Start(root, {}));
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_NE(p.Read(p.err).find("usage:"), std::string::npos);
    ASSERT_TRUE(p.Start(root, {"--dir", root + "/nodes", root + "/none.conf"}));
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_NE(p.Read(p.err).find("none.conf: line 0: cannot open the file"), std::string::npos) << p.Read(p.err);
    (void)system(("rm -rf '" + root + "'").c_str());
}

// A FIFO (or a folder) named as the configuration: refused at once, not
// waited on, with the reason.
TEST(HostProgram, ConfigurationThatIsNotARegularFileIsRefusedAtOnce)
{
    const std::string root = TempDir();
    // A plain open of a FIFO for reading blocks until a writer comes, and none does here. A host
    // that did so would run into the time limit of Wait, which returns -1 and not 2.
    ASSERT_EQ(mkfifo((root + "/fifo.conf").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((root + "/folder.conf").c_str(), 0700), 0);
    for (const char* name : {"/fifo.conf", "/folder.conf"}) {
        SCOPED_TRACE(name);
        Program p;
        ASSERT_TRUE(p.Start(root, {"--dir", root + "/nodes", root + name}));
        EXPECT_EQ(p.Wait(), 2);
        EXPECT_NE(p.Read(p.err).find(std::string(name) + ": line 0: not a regular file"), std::string::npos)
            << p.Read(p.err);
    }
    (void)system(("rm -rf '" + root + "'").c_str());
}

// ---------------------------------------------------------------------------
// A running host

constexpr const char* kTwoBoards =
    "Board.0.Model = \"basic\"\nBoard.0.DeviceId = 0x3B00\nBoard.0.Serial = 1234\n"
    "Board.1.Model = \"basic\"\nBoard.1.DeviceId = 0x3A00\nBoard.1.Serial = 77\n";

// Run writes the configuration, starts the host and points the client library at its nodes; the
// test then uses the library as a client, and TearDown stops a host that is still running. A test
// may call Run again once the previous host has ended and been waited for.
class HostProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = TempDir();
        Imbrex_Init();
    }
    void TearDown() override
    {
        Imbrex_Deinit();
        unsetenv("HALCYX_DEV_DIR");
        // A test that has waited for its host leaves -1 here. The check matters beyond saving
        // work: kill with pid -1 would signal every process this user may signal.
        if (program_.pid > 0) {
            kill(program_.pid, SIGTERM);
            EXPECT_EQ(program_.Wait(), 0) << program_.Read(program_.err);
        }
        // Reports of the sanitizers carry this word in their names, as in AddressSanitizer. A host
        // built with one therefore fails the test on a report even if it exited with 0.
        EXPECT_EQ(program_.Read(program_.err).find("Sanitizer"), std::string::npos) << program_.Read(program_.err);
        (void)system(("rm -rf '" + root_ + "'").c_str());
    }
    // False when the fork failed or "serving" did not appear in time. The variable is set only
    // after that, so names such as /dev/halcyx1 lead the client library to nodes that are already
    // served.
    bool Run(const std::string& config, const std::vector<std::string>& env = {})
    {
        WriteFile(root_ + "/q.conf", config);
        nodes_ = root_ + "/nodes";
        if (!program_.Start(root_, {"--dir", nodes_, root_ + "/q.conf"}, env) || !program_.WaitServing()) return false;
        setenv("HALCYX_DEV_DIR", nodes_.c_str(), 1);
        return true;
    }
    std::string root_;
    std::string nodes_;
    Program program_;
};

// Clients lend the host their frame buffers: no other process of the user it
// runs as may reach into it.
TEST_F(HostProcess, NoOtherProcessOfItsUserReachesIntoIt)
{
    WriteFile(root_ + "/q.conf", kTwoBoards);
    ASSERT_EQ(chmod(root_.c_str(), 0777), 0);  // the host's user makes its nodes here
    // The helper gets the whole command line and the word to wait for, so this test does not use
    // Run: program_ is never started and TearDown finds nothing to stop.
    EXPECT_EQ(devnode_hostile::SecludedFromItsUser({QUENSA_TESTHOST, "--dir", root_ + "/nodes", root_ + "/q.conf"},
                                                   "serving"),
              1);
}

TEST_F(HostProcess, ServesTheBoardsAndShutsThemDownOnEitherSignal)
{
    for (int sig : {SIGTERM, SIGINT}) {
        ASSERT_TRUE(Run(kTwoBoards));
        const std::string out = program_.Read(program_.out);
        // Node numbers run on across the boards, whatever the kind of node: board 0 takes 0 to 3
        // and board 1 takes 4 and 5. Serial 1234 is padded to six digits, giving SIM001234.
        EXPECT_NE(out.find("board 0 (basic, device 3B00): halcyx0 halcyx1 norvaneaudio2 norvaneboard3 (serial SIM001234)"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("board 1 (basic, device 3A00): halcyx4 norvaneboard5"), std::string::npos) << out;
        EXPECT_EQ(List(nodes_), (std::vector<std::string>{"halcyx0", "halcyx1", "halcyx4", "norvaneaudio2",
                                                          "norvaneboard3", "norvaneboard5"}));
        // A client that keeps a node open through the shutdown.
        const int fd = DevNode_Open("/dev/halcyx1", 2);
        ASSERT_GE(fd, 0);
        uint32_t status = 0;
        EXPECT_EQ(DevNode_Ioctl(fd, HALCYX_IOC_BOARD_STATUS, &status, nullptr, 0), 0);
        // The client's descriptor is still open here, so the host has to end with status 0 without
        // waiting for its clients to leave.
        kill(program_.pid, sig);
        EXPECT_EQ(program_.Wait(), 0) << program_.Read(program_.err);
        EXPECT_NE(program_.Read(program_.out).find(sig == SIGINT ? "interrupted" : "terminated"), std::string::npos);
        EXPECT_EQ(CountEntries(nodes_), 0);
        // The descriptor outlives the host. A call on it has to come back with an error, not hang
        // or report success.
        EXPECT_LT(DevNode_Ioctl(fd, HALCYX_IOC_BOARD_STATUS, &status, nullptr, 0), 0);
        DevNode_Close(fd);
        EXPECT_EQ(program_.Read(program_.err).find("Sanitizer"), std::string::npos) << program_.Read(program_.err);
    }
}

TEST_F(HostProcess, BoardsAndGrabbersThroughTheClientLibrary)
{
    ASSERT_TRUE(Run(std::string("Host.Clock = \"test\"\n") + kTwoBoards));
    ASSERT_EQ(ImbrexBoard_Count(), 2);
    // The index is the number in the node's name, not the position among the boards: there are
    // only two boards, and 3 opens norvaneboard3.
    ImbrexBoard* board = ImbrexBoard_OpenIndex(3);
    ASSERT_NE(board, nullptr);
    EXPECT_STREQ(ImbrexBoard_GetSN(board), "SIM001234");
    EXPECT_EQ(ImbrexBoard_VideoCount(board), 2);
    EXPECT_EQ(ImbrexBoard_AudioCount(board), 1);
    EXPECT_STREQ(ImbrexBoard_GetProductName(board), "VGA/DVI/Video PCIe Capture Board");
    EXPECT_EQ(ImbrexBoard_GetProductId(board) & 0xFFFF, 21u);

    // The board status on every node of the board; 41 only on the board's.
    uint32_t status = 0xFFFFFFFF;
    // The status starts as all ones, so a call that reports success without writing a result fails
    // the next check.
    EXPECT_TRUE(ImbrexBoard_Ioctl(board, HALCYX_IOC_BOARD_STATUS, &status));
    EXPECT_EQ(status, 0u);
    for (const char* node : {"/dev/halcyx0", "/dev/halcyx1", "/dev/norvaneaudio2"}) {
        ZetHandle* h = zet_open_driver_device(node);
        ASSERT_NE(h, nullptr) << node;
        status = 0xFFFFFFFF;
        EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_BOARD_STATUS, &status), 0) << node;
        EXPECT_EQ(status, 0u);
        int32_t count = 0;
        // zet_ioctl_result hands back the error code itself, so the test can tell this refusal
        // from other failures.
        EXPECT_EQ(zet_ioctl_result(h, HALCYX_IOC_VIDEO_GRABBER_COUNT, &count), -105) << node;
        if (strstr(node, "halcyx")) {
            EXPECT_EQ(zet_ioctl_result(h, ZET_IOC(ZET_IOC_OUT, 'V', 6, 16), &count), -DEVNODE_EINVAL) << node;
        }
        zet_close_driver(h);
    }

    // The VGA/DVI grabber of the board, as capture programs open it.
    Imbrexor* g = ImbrexBoard_OpenVideo(board, 1);
    // Grabbers of a board count from 0, so 1 is the second of its two.
    ASSERT_NE(g, nullptr);
    EXPECT_STREQ(Imbrex_GetSN(g), "SIM001234");
    EXPECT_STREQ(Imbrex_GetInputName(g), "VGA/DVI");
    ioctl_videomode mode{};
    EXPECT_TRUE(Imbrex_DetectVideoMode(g, &mode));
    EXPECT_EQ(mode.width, 1024);
    EXPECT_EQ(mode.height, 768);
    ioctl_setparams params{};
    zet_adjustment_range range{};
    EXPECT_TRUE(Imbrex_GetGrabParams2(g, &params, &range));
    EXPECT_EQ(range.pll_max, 352);
    EXPECT_EQ(range.hshift_min, -409);

    // EDID: written, read back verified, and edid-decode reads it.
    uint8_t edid[256];
    // 7 is odd, so i * 7 + 3 takes 256 different values modulo 256 (36 gives 255, 37 gives 6).
    // Outside the few bytes set below, a shifted or swapped byte cannot go unseen in the
    // comparison.
    for (int i = 0; i < 256; i++) edid[i] = uint8_t(i * 7 + 3);
    const uint8_t header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
    memcpy(edid, header, 8);
    // Three letters of five bits each, A being 1, high byte first: 0x2198 is 0 01000 01100 11000,
    // that is 8, 12 and 24, or H, L and X.
    edid[8] = 0x21;  // "HLX"
    edid[9] = 0x98;
    edid[18] = 1;    // EDID 1.3
    edid[19] = 3;
    edid[126] = 0;   // no extension
    uint8_t sum = 0;
    // The 128 bytes of an EDID block must add up to 0 modulo 256, so the last byte is the negated
    // sum of the 127 before it: a sum of 0x30 gives 0xD0. This must follow the last change to
    // those bytes.
    for (int i = 0; i < 127; i++) sum = uint8_t(sum + edid[i]);
    edid[127] = uint8_t(-sum);
    zet_ioctl_property p{};
    p.id = ZetKey_EDID256;
    memcpy(p.value, edid, 256);
    EXPECT_TRUE(Imbrex_SetProperty(g, &p));
    zet_ioctl_property back{};
    back.id = ZetKey_EDID256;
    EXPECT_TRUE(Imbrex_GetProperty(g, &back));
    EXPECT_EQ(memcmp(back.value, edid, 256), 0);
    const std::string file = root_ + "/edid.bin";
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Only the first block is decoded. Byte 126 announces no extension, and the second half of the
    // buffer is mere filler for the round trip.
    fwrite(back.value, 1, 128, f);
    fclose(f);
    FILE* decode = popen(("edid-decode " + file + " 2>&1").c_str(), "r");
    std::string decoded;
    char line[512];
    while (decode && fgets(line, sizeof line, decode)) decoded += line;
    // pclose gives the wait status of the shell, which is 0 only when edid-decode was found and
    // accepted the block. Its error output is in the text too, for the failure message.
    EXPECT_EQ(decode ? pclose(decode) : -1, 0) << decoded;
    EXPECT_NE(decoded.find("Manufacturer: HLX"), std::string::npos) << decoded;

    // EEPROM: clamps, and insert and delete on the board's memory.
    ioctl_eeprom_access a{};
    // An offset past the 256 bytes is no error: the call succeeds and writes back what it used,
    // offset 256 with nothing left to read.
    a.offset = 300;
    a.length = 10;
    a.operation = 0;
    EXPECT_TRUE(ImbrexBoard_Ioctl(board, HALCYX_IOC_EEPROM_ACCESS, &a));
    EXPECT_EQ(a.offset, 256u);
    EXPECT_EQ(a.length, 0u);
    a = {};
    a.offset = 250;
    a.length = 4;
    // Operation 2 inserts. Four bytes go in at 250, what stood at 250 and 251 moves to 254 and
    // 255, and the old last four bytes drop off the end. In the window read from 240, address 250
    // is index 10, so the old bytes 10 and 11 turn up at 14 and 15.
    a.operation = 2;
    memset(a.data, 0xAB, 4);
    ioctl_eeprom_access before{};
    before.offset = 240;
    before.length = 16;
    // This has to run before the insert, which destroys the last four bytes for good.
    EXPECT_TRUE(ImbrexBoard_Ioctl(board, HALCYX_IOC_EEPROM_ACCESS, &before));
    EXPECT_TRUE(ImbrexBoard_Ioctl(board, HALCYX_IOC_EEPROM_ACCESS, &a));
    ioctl_eeprom_access after{};
    after.offset = 240;
    after.length = 16;
    EXPECT_TRUE(ImbrexBoard_Ioctl(board, HALCYX_IOC_EEPROM_ACCESS, &after));
    EXPECT_EQ(memcmp(after.data, before.data, 10), 0);
    EXPECT_EQ(after.data[10], 0xAB);
    EXPECT_EQ(after.data[13], 0xAB);
    EXPECT_EQ(after.data[14], before.data[10]);
    EXPECT_EQ(after.data[15], before.data[11]);
    // Operation 3 deletes the same four bytes. The two that had moved up return, so 240 to 251
    // match the first reading again, and the freed places 252 to 255 read as 0xFF.
    a.operation = 3;
    EXPECT_TRUE(ImbrexBoard_Ioctl(board, HALCYX_IOC_EEPROM_ACCESS, &a));
    EXPECT_TRUE(ImbrexBoard_Ioctl(board, HALCYX_IOC_EEPROM_ACCESS, &after));
    EXPECT_EQ(memcmp(after.data, before.data, 12), 0);
    EXPECT_EQ(after.data[12], 0xFF);
    EXPECT_EQ(after.data[15], 0xFF);

    Imbrex_Close(g);
    ImbrexBoard_ReleaseRef(board);
}

TEST_F(HostProcess, AClientKilledInTheMiddleOfACommandLeavesTheHostServing)
{
    ASSERT_TRUE(Run(kTwoBoards));  // the real clock: the busy grab retries 250 ms
    if (!devnode_hostile::MayInspect(program_.pid)) GTEST_SKIP() << "only root may look into the host's descriptors";
    // Both counts are taken before the client exists. They are what the host has to come back to.
    const int threads = ProcCount(program_.pid, "task");
    const int descriptors = ProcCount(program_.pid, "fd");
    const pid_t child = fork();
    if (child == 0) {
        const int fd = DevNode_Open("/dev/halcyx4", 2);
        ioctl_grabframe_params_64 gp{};
        static uint8_t buffer[1 << 20];
        DevNode_Ioctl(fd, HALCYX_IOC_GET_VGAPARAMS, &gp.params, nullptr, 0);
        gp.buffer_size = sizeof buffer;
        gp.buffer = uint64_t(uintptr_t(buffer));
        // The window tells the host which memory of the client the command may use; it covers
        // exactly the buffer named in the record.
        const DevNodeWindow w{gp.buffer, gp.buffer_size};
        // The child never leaves this loop, so it cannot run on into the rest of the test. Only
        // the kill below ends it.
        for (;;) DevNode_Ioctl(fd, HALCYX_IOC_GRABFRAME_GP_64, &gp, &w, 1);
    }
    // Gives the child time to open the node, fetch its parameters and get into the grabs.
    std::this_thread::sleep_for(400ms);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // Served meanwhile and afterwards; the killed client's connection and
    // its thread go once its command ends.
    ImbrexBoard* board = ImbrexBoard_OpenIndex(5);
    ASSERT_NE(board, nullptr);
    EXPECT_STREQ(ImbrexBoard_GetSN(board), "SIM000077");
    ImbrexBoard_ReleaseRef(board);
    EXPECT_TRUE(Eventually([&] {
        return ProcCount(program_.pid, "task") == threads && ProcCount(program_.pid, "fd") == descriptors;
    })) << ProcCount(program_.pid, "task") << " threads, " << ProcCount(program_.pid, "fd") << " descriptors";
    // The very node the killed client was grabbing from has to open and answer again.
    ZetHandle* h = zet_open_driver_device("/dev/halcyx4");
    ASSERT_NE(h, nullptr);
    char serial[32];
    EXPECT_TRUE(zet_getsn(h, serial, sizeof serial));
    zet_close_driver(h);
}

TEST_F(HostProcess, TwoHundredClientsAtOnceLeaveNothingBehind)
{
    ASSERT_TRUE(Run(std::string("Host.Clock = \"test\"\n") + kTwoBoards));
    if (!devnode_hostile::MayInspect(program_.pid)) GTEST_SKIP() << "only root may look into the host's descriptors";
    const std::vector<std::string> nodes = List(nodes_);
    const int threads = ProcCount(program_.pid, "task");
    const int descriptors = ProcCount(program_.pid, "fd");
    // Each client exits with the steps that failed for it, one bit each.
    enum Step { kOpen = 1, kStatus = 2, kSerial = 4, kProduct = 8, kEeprom = 16 };
    // Child i uses entry i % 6, and the report below works out the node in the same way, so the
    // two must stay in step.
    static const char* const kNodes[] = {"/dev/halcyx0", "/dev/halcyx1", "/dev/norvaneaudio2",
                                         "/dev/norvaneboard3", "/dev/halcyx4", "/dev/norvaneboard5"};
    std::vector<pid_t> children;
    for (int i = 0; i < 200; i++) {
        const pid_t pid = fork();
        if (pid == 0) {
            const char* node = kNodes[i % 6];
            int failed = 0;
            for (int round = 0; round < 5; round++) {
                // A fresh connection in each round: 200 clients with 5 rounds make 1000 opens for
                // the host to clean up after.
                ZetHandle* h = zet_open_driver_device(node);
                if (!h) {
                    failed |= kOpen;
                    continue;
                }
                uint32_t status;
                char serial[32];
                int32_t type = 0;
                if (zet_ioctl_result(h, HALCYX_IOC_BOARD_STATUS, &status) != 0) failed |= kStatus;
                if (!zet_getsn(h, serial, sizeof serial)) failed |= kSerial;
                if (!zet_get_property(h, ZetKey_ProductType, &type)) failed |= kProduct;
                ioctl_eeprom_access a{};
                a.length = 16;
                if (zet_ioctl_result(h, HALCYX_IOC_EEPROM_ACCESS, &a) != 0) failed |= kEeprom;
                zet_close_driver(h);
            }
            // The five bits add up to 31 at most and so fit the eight bits of an exit status. A
            // client whose status and EEPROM steps failed ends with 2 + 16 = 18.
            _exit(failed);
        }
        children.push_back(pid);
    }
    int failed = 0;
    std::string why;
    for (size_t i = 0; i < children.size(); i++) {
        int status = 0;
        waitpid(children[i], &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) continue;
        failed++;
        why += std::string("\n") + kNodes[i % 6] + ":";
        if (!WIFEXITED(status)) why += " ended by a signal";
        // A client ended by a signal has no exit status to take apart, so no steps are named for
        // it.
        const int steps = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
        for (auto [step, name] : {std::pair{kOpen, "open"}, {kStatus, "status"}, {kSerial, "serial"},
                                  {kProduct, "product"}, {kEeprom, "EEPROM"}})
            if (steps & step) why += std::string(" ") + name;
    }
    EXPECT_EQ(failed, 0) << "clients with failed steps:" << why;
    EXPECT_EQ(List(nodes_), nodes);
    // Polled, because the host may still be closing the last connections after the clients have
    // gone. Equal counts are required, not merely smaller ones.
    EXPECT_TRUE(Eventually([&] {
        return ProcCount(program_.pid, "task") == threads && ProcCount(program_.pid, "fd") == descriptors;
    })) << ProcCount(program_.pid, "task") << " threads (" << threads << " before), " << ProcCount(program_.pid, "fd")
        << " descriptors (" << descriptors << " before)";
}

// ---------------------------------------------------------------------------
// Hostile clients

// A grab that asks for a picture the client gives no memory for.
int HostileGrab(int fd, uint32_t command, uint64_t window)
{
    static uint8_t mem[16];
    // Zero-filled and large enough for the record of each command used here.
    // HALCYX_IOC_GRABFRAME2_64 and HALCYX_IOC_GRABFRAME3_64 both send the record laid down first;
    // the other two overwrite its start with their own.
    uint8_t record[256] = {};
    ioctl_grabframe2_64 r{};
    r.buffer = uint64_t(uintptr_t(mem));
    // The record claims a buffer of almost 4 GiB, while the window passed along offers only
    // `window` bytes at the same address. The host has to go by the window.
    r.buffer_len = 0xFFFFFFFFu;
    r.format = 0x18;
    memcpy(record, &r, sizeof r);
    if (command == HALCYX_IOC_GRABFRAME_GP_64) {
        ioctl_grabframe_params_64 gp{};
        gp.buffer_size = 0xFFFFFFFFu;
        gp.buffer = r.buffer;
        memcpy(record, &gp, sizeof gp);
    } else if (command == HALCYX_IOC_EEPROMREAD_64) {
        const ioctl_eeprom_64 e{0, 0xFFFF, r.buffer};
        memcpy(record, &e, sizeof e);
    }
    const DevNodeWindow w{r.buffer, window};
    return DevNode_Ioctl(fd, command, record, &w, 1);
}

TEST_F(HostProcess, FloodsAndOversizedRequestsAreRefusedBeforeAnyWork)
{
    // The limit is set in the host's environment alone and lies well below the 100 opens tried
    // later, so the flood is sure to meet it.
    ASSERT_TRUE(Run(kTwoBoards, {"HALCYX_DEVNODE_MAX_PER_USER=32"}));
    if (!devnode_hostile::MayInspect(program_.pid)) GTEST_SKIP() << "only root may look into the host's descriptors";
    const double idle = devnode_hostile::CpuShare(program_.pid, 200);

    // Requests for buffers the client did not offer, from 8 processes.
    ASSERT_TRUE(devnode_hostile::ResetPeakRss(program_.pid));
    // Read after the reset, so that memory used during start-up does not hide a later rise of the
    // peak.
    const long base = devnode_hostile::PeakRssKb(program_.pid);
    std::vector<std::unique_ptr<devnode_hostile::Holder>> attackers;
    for (int i = 0; i < 8; i++) {
        attackers.push_back(std::make_unique<devnode_hostile::Holder>([] {
            // The result tells the cases apart: 1 for a node that did not open, 2 for an answer
            // other than -DEVNODE_EFAULT, 0 when the requests were refused as expected.
            const int fd = DevNode_Open("/dev/halcyx1", 2);
            if (fd < 0) return 1;
            for (int k = 0; k < 8; k++)
                for (uint32_t c : {HALCYX_IOC_GRABFRAME2_64, HALCYX_IOC_GRABFRAME_GP_64, HALCYX_IOC_GRABFRAME3_64,
                                   HALCYX_IOC_EEPROMREAD_64})
                    if (HostileGrab(fd, c, 16) != -DEVNODE_EFAULT) return 2;
            return 0;
        }));
    }
    for (auto& a : attackers) EXPECT_EQ(a->Result(), 0);
    attackers.clear();
    const long peak = devnode_hostile::PeakRssKb(program_.pid);
    // The figures are in KB, so the limit is 16 MiB for 8 processes with 8 rounds of 4 requests,
    // 256 in all. Filling even one of the claimed 4 GiB buffers would go far past it.
    EXPECT_LT(peak - base, 16 * 1024) << "the host allocated for buffers it was never offered";

    // A flood of opens stays within the user's share, the host idles, and a
    // good client of another user is still served.
    devnode_hostile::Holder flood([] { return devnode_hostile::FloodOpens("/dev/halcyx0", 100); });
    // Some opens must succeed, or a host that refuses everybody would pass as well.
    EXPECT_GT(flood.Result(), 0);
    EXPECT_LE(flood.Result(), 32);
    devnode_hostile::Holder idleFlood([] { return devnode_hostile::FloodConnects("halcyx0", 100); });
    EXPECT_GT(idleFlood.Result(), 0);
    std::this_thread::sleep_for(100ms);
    // Measured while both floods still hold what they got, and compared with the share taken
    // before them, so a host that spins on idle connections shows up.
    const double flooded = devnode_hostile::CpuShare(program_.pid, 300);
    EXPECT_LT(flooded, idle + 0.2) << "idle " << idle;
    if (geteuid() == 0) {
        EXPECT_EQ(devnode_hostile::RunInChild([] {
                      // The group goes first: once the user id is dropped, the process may no
                      // longer change its groups. Only root can switch at all, hence the check
                      // around this part.
                      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 10;
                      ZetHandle* h = zet_open_driver_device("/dev/halcyx0");
                      if (!h) return 1;
                      uint32_t status = 1;
                      const int r = zet_ioctl_result(h, HALCYX_IOC_BOARD_STATUS, &status);
                      zet_close_driver(h);
                      return r == 0 && status == 0 ? 0 : 2;
                  }),
                  0);
    }
    // Released only now, so that the measurement and the other user's client above ran against a
    // host under flood.
    flood.Release();
    idleFlood.Release();
}

} // namespace
