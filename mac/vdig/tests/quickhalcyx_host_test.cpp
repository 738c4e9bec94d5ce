// The component as a host program sees it: qthost loads libQuickHalcyx.so
// through the QuickTime layer (dlopen, explicit start) and answers the
// dispatcher tables of both entry points, the digitizer's result codes, the
// brightness and contrast table, and on a driven clock delivers paced frames
// from the USB grabber stand-in, the no-signal picture once the grabber loses
// its signal, and frames held across a stop until given back. A copy of the
// host named SKYPE gets the fixed 640 x 480 picture.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/shared/zetcom_convert.h"
#include "common/shared/zetcom_format.h"
#include "mac/common/Config/src/ZetQuickTimePrefs.h"
#include "mac/common/Config/src/ZetQuickTimePrefsFile.h"
#include "sim/usb_standin.h"
#include "tobra/s_lib.h"

namespace {

// qthost as a child process, one command line in, its answer lines out.
class Host {
public:
    // Two pipes join the processes: `in` carries commands to the child's standard input, `out`
    // brings its answers back. When a pipe cannot be made, pid_ stays -1, so Finish returns -1 and
    // the destructor's check fails the test.
    explicit Host(const std::string& program)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // A copy of in[1] left open here would keep the child's own standard input from ever
            // reaching end of file.
            close(in[0]), close(in[1]), close(out[0]), close(out[1]);
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            // Reached only when execl fails; _exit skips the exit handlers and the flushing of
            // stdio buffers copied from the test process.
            _exit(127);
        }
        // With out[1] still open here, fgets would block after the child's death instead of seeing
        // end of file.
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    // Finish returns -1 on a second call, so a test that calls it by hand would fail this check.
    ~Host() { EXPECT_EQ(Finish(), 0); }
    // Sends a command and reads `lines` answer lines.
    std::vector<std::string> Ask(const std::string& command, size_t lines = 1)
    {
        // `lines` must match what the command prints: asking for more blocks in fgets while the
        // host waits for its next command, and asking for fewer leaves lines that the next call
        // takes for its own answer.
        fprintf(to_, "%s\n", command.c_str());
        fflush(to_);
        std::vector<std::string> answer;
        char line[4096];
        // The count is tested before fgets, so no read is tried once enough lines are in. End of
        // file gives a shorter answer.
        while (answer.size() < lines && fgets(line, sizeof line, from_)) {
            std::string s(line);
            if (!s.empty() && s.back() == '\n') s.pop_back();
            answer.push_back(s);
        }
        return answer;
    }
    // A host that gives no answer yields an empty string, so the caller's comparison fails rather
    // than an index into an empty vector.
    std::string Ask1(const std::string& command)
    {
        std::vector<std::string> a = Ask(command);
        return a.empty() ? "" : a[0];
    }
    // Reads answer lines until one begins with `last` (included).
    std::vector<std::string> AskUntil(const std::string& command, const std::string& last)
    {
        fprintf(to_, "%s\n", command.c_str());
        fflush(to_);
        std::vector<std::string> answer;
        char line[4096];
        while (fgets(line, sizeof line, from_)) {
            std::string s(line);
            if (!s.empty() && s.back() == '\n') s.pop_back();
            answer.push_back(s);
            // rfind from position 0 can match only at the start of the line, so this is a prefix
            // test. The closing line is kept as the last element.
            if (s.rfind(last, 0) == 0) break;
        }
        return answer;
    }
    // Closing to_ flushes the quit command and ends the child's input before waitpid blocks on its
    // exit. A child killed by a signal gives 128 plus its number, for instance 139 for signal 11.
    int Finish()
    {
        if (pid_ <= 0) return -1;
        fprintf(to_, "quit\n");
        fclose(to_);
        fclose(from_);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

class HostProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char tmpl[] = "/tmp/qthost_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        for (const char* d : {"/cfg", "/sys"}) ASSERT_EQ(mkdir((root_ + d).c_str(), 0700), 0);
        // A host inherits these variables when it is forked, so they must be set before a test
        // constructs one.
        setenv("HALCYX_DEV_DIR", (root_ + "/nodes").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ + "/cfg").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (root_ + "/sys").c_str(), 1);
        TOBRA_Init();
    }
    void TearDown() override
    {
        UsbStandin_Delete(standin_);
        TOBRA_Shutdown();
        for (const char* v : {"HALCYX_DEV_DIR", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) unsetenv(v);
        std::string cmd = "rm -rf '" + root_ + "'";
        (void)system(cmd.c_str());
    }
    UsbStandinGrabber* AddUsb(const char* serial, int32_t width, int32_t height)
    {
        // Made on first use and shared by the test's later grabbers. A width of 0 also sets the
        // rate to 0, which stands for no signal.
        if (!standin_) standin_ = UsbStandin_Create(nullptr);
        UsbStandinGrabber* g = UsbStandin_AddGrabber(standin_, 0, serial, USBSTANDIN_TYPE_DVI);
        UsbStandin_SetMode(g, width, height, width ? 60000 : 0);
        return g;
    }
    // Writes the policy to the saved preferences; the test using it does so before it starts its
    // host. With policy 0 a missing signal shows up as a result code from maxsrc.
    void SourcePolicy(int32_t policy)
    {
        ZetPrefsQT* p = ZetPrefsQT_Create();
        p->params.resPolicy = policy;
        ASSERT_TRUE(ZetPrefsQT_Save(p));
        ZetPrefsQT_Delete(p);
    }
    std::string Load(Host& h, const char* entry = nullptr)
    {
        return h.Ask1(std::string("load ") + QUICKHALCYX_MODULE + (entry ? std::string(" ") + entry : ""));
    }
    std::string root_;
    UsbStandin* standin_ = nullptr;
};

// Selectors both entry points must report as available; the negative ones are the Component
// Manager's own calls. Other numbers in the tested range, such as 0 or 6 to 11, must be refused,
// so a change to the dispatcher's table needs the same change here.
const std::set<int> kImplemented = {-4, -3, -2, -1, 1,  2,  3,  4,  5,  12, 13, 14, 15, 16, 17, 18, 19,
                                    20, 21, 23, 25, 26, 47, 48, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64,
                                    68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 81, 82, 84, 85, 89,
                                    92, 94, 95, 96, 97};

TEST_F(HostProgramTest, AnswersTheDispatcherTablesThroughBothEntryPoints)
{
    // The entry points differ only in the code for a missing selector: the digitizer's own -2201,
    // or the Component Manager's 0x80008002, cast to int because the answer is compared as a
    // signed decimal.
    const std::pair<const char*, int> entries[] = {{nullptr, -2201}, {"QuickHalcyxDispatch", int(0x80008002u)}};
    for (const auto& [entry, notImplemented] : entries) {
        Host h(QTHOST_PROGRAM);
        EXPECT_EQ(Load(h, entry), "load 1");
        EXPECT_EQ(h.Ask1("open vdig hlcx nrvn"), "open 0");
        EXPECT_EQ(h.Ask1("version"), "version 0x20001");
        // Both ends count: 130 + 8 + 1 = 139 lines. Selector -8 is then at index 0 and selector
        // 130 at index 138.
        const std::vector<std::string> lines = h.Ask("selectors -8 130", 139);
        ASSERT_EQ(lines.size(), 139u);
        for (int s = -8; s <= 130; s++) {
            std::ostringstream expected;
            expected << "selector " << s << " cando ";
            if (kImplemented.count(s))
                expected << 1;
            else
                expected << "0 result " << notImplemented;
            EXPECT_EQ(lines[size_t(s + 8)], expected.str());
        }
        EXPECT_EQ(h.Ask1("close"), "close 0");
        EXPECT_EQ(h.Ask1(std::string("unload ") + QUICKHALCYX_MODULE), "unload 0");
    }
}

TEST_F(HostProgramTest, RefusesUnknownCommandsAndCommandsShortOfTheirWords)
{
    Host h(QTHOST_PROGRAM);
    // A known command that lacks words gets the same answer as an unknown one, with only its first
    // word repeated. The last two rows show that the host still obeys commands after the refusals,
    // with no component loaded.
    const std::pair<const char*, const char*> cases[] = {
        {"frobnicate 1", "error unknown command frobnicate"},
        {"load", "error unknown command load"},
        {"unload", "error unknown command unload"},
        {"setdigrect 1 2 3", "error unknown command setdigrect"},
        {"format", "error unknown command format"},
        {"rate", "error unknown command rate"},
        {"selectids 0", "error unknown command selectids"},
        {"codec abcd", "error unknown command codec"},
        {"clock", "error unknown command clock"},
        {"held", "held 0"},
        {"sleep 0", "sleep"},
    };
    for (const auto& [command, answer] : cases) EXPECT_EQ(h.Ask1(command), answer) << command;
}

TEST_F(HostProgramTest, AnswersTheDigitizerResultCodes)
{
    UsbStandinGrabber* g = AddUsb("HX-CODES", 0, 0);
    SourcePolicy(0);
    Host h(QTHOST_PROGRAM);
    ASSERT_EQ(Load(h), "load 1");
    ASSERT_EQ(h.Ask1("open"), "open 0");
    EXPECT_EQ(h.Ask1("inputs"), "inputs 0 0");
    EXPECT_EQ(h.Ask1("inputname 0"), "inputname 0 HX-CODES");
    EXPECT_EQ(h.Ask1("inputname 1"), "inputname -2202 ");
    EXPECT_EQ(h.Ask1("inputformat 0"), "inputformat 0 2");
    EXPECT_EQ(h.Ask1("maxsrc"), "maxsrc 1200 0 0 0 0");                // no signal
    EXPECT_EQ(h.Ask1("format 2vuy"), "format -2209 0 0 0 0");          // compression is off
    EXPECT_EQ(h.Ask1("start"), "start -2209");
    EXPECT_EQ(h.Ask1("compression on"), "compression 1200");
    // These ten selectors are all in kImplemented, so the dispatcher offers them; the -2201 here
    // is the result of the call itself.
    EXPECT_EQ(h.Ask1("levels"), "levels 19:-2201:32767 20:-2201:32767 21:-2201:32767 56:-2201:32767 "
                                "58:-2201:32767 15:-2201:32767 16:-2201:32767 17:-2201:32767 "
                                "55:-2201:32767 57:-2201:32767");
    // The signal arrives while the component is open, and the answers below must follow it without
    // a reopening.
    UsbStandin_SetMode(g, 640, 480, 60000);
    EXPECT_EQ(h.Ask1("maxsrc"), "maxsrc 0 0 0 480 640");
    // The order is top, left, bottom, right, so this asks for one row more than the 480 there are.
    EXPECT_EQ(h.Ask1("setdigrect 0 0 481 640"), "setdigrect -2202");
    EXPECT_EQ(h.Ask1("info"), "info 0 type 0 in 0x1401 out 0x98000020 incur 0x80001401 outcur 0x98000020 dest 480 "
                              "640 480 640");
    EXPECT_EQ(h.Ask1("compression on"), "compression 0");
    EXPECT_EQ(h.Ask1("format raw"), "format -8961 0 0 0 0");
    EXPECT_EQ(h.Ask1("format 0"), "format 0 0 0 480 640");
    // The rate is 16.16 fixed point: 0x1df851 / 65536 is about 29.97, a period of 33 whole
    // milliseconds. The bytes per second are 640 * 480 * 3 * 1964113 / 65536 = 27620339.
    EXPECT_EQ(h.Ask1("datarate"), "datarate 0 33 0x1df851 27620339");  // 29.97 frames a second, 24 bits
    EXPECT_EQ(h.Ask1("devicename"), "devicename 0 1 Halcyx Video Grabber");
    EXPECT_EQ(h.Ask1("ids"), "ids 0 0x6e72766e 0x0");
    EXPECT_EQ(h.Ask1("selectids 1 0"), "selectids -2212");
    UsbStandin_Delete(standin_);  // the grabber goes away
    standin_ = nullptr;
    EXPECT_EQ(h.Ask1("maxsrc"), "maxsrc 1203 0 0 0 0");
    EXPECT_EQ(h.Ask1("start"), "start 1203");
}

TEST_F(HostProgramTest, AnswersTheBrightnessAndContrastTable)
{
    AddUsb("HX-LEVELS", 640, 480);
    Host h(QTHOST_PROGRAM);
    ASSERT_EQ(Load(h), "load 1");
    ASSERT_EQ(h.Ask1("open"), "open 0");
    // The rows run in order on one open component, so a plain read shows what the row before it
    // set. The answer carries the value in effect, not always the one asked for: 32768 comes back
    // as 32247 for brightness and 32639 for contrast, the same as before any change.
    const std::pair<const char*, const char*> table[] = {
        {"brightness", "brightness 0 32247"},       {"contrast", "contrast 0 32639"},
        {"brightness 65535", "brightness 0 65535"}, {"brightness", "brightness 0 65535"},
        {"brightness 0", "brightness 0 0"},         {"brightness", "brightness 0 0"},
        {"brightness 32768", "brightness 0 32247"}, {"contrast 65535", "contrast 0 65535"},
        {"contrast 0", "contrast 0 0"},             {"contrast 32768", "contrast 0 32639"},
        {"contrast", "contrast 0 32639"},
    };
    for (const auto& [command, answer] : table) EXPECT_EQ(h.Ask1(command), answer) << command;
}

struct Frame {
    int64_t t = 0;
    int size = 0;
    bool uniform = false;
    std::string head;
};
// The starred fields are skipped and not counted, so a full match gives 4. On a shorter match t,
// uniform and head keep their defaults, though size may already be filled in.
Frame ParseFrame(const std::string& line)
{
    Frame f;
    long long t = 0;
    int uniform = 0;
    char head[64] = {};
    if (sscanf(line.c_str(), "frame %*d t=%lld size=%d time=%*d/%*d uniform=%d head=%63s", &t, &f.size, &uniform,
               head) == 4) {
        f.t = t;
        f.uniform = uniform != 0;
        f.head = head;
    }
    return f;
}

TEST_F(HostProgramTest, DeliversPacedFramesThenTheNoSignalPictureAndHoldsFramesAcrossAStop)
{
    UsbStandinGrabber* g = AddUsb("HX-FRAMES", 320, 240);
    Host h(QTHOST_PROGRAM);
    ASSERT_EQ(Load(h), "load 1");
    ASSERT_EQ(h.Ask1("open"), "open 0");
    EXPECT_EQ(h.Ask1("compression on"), "compression 0");
    EXPECT_EQ(h.Ask1("format 2vuy"), "format 0 0 0 240 320");
    EXPECT_EQ(h.Ask1("rate 30"), "rate 0");
    // Driving the clock before the start makes the time of every hand-out exact: the first must
    // carry 100000.
    EXPECT_EQ(h.Ask1("clock drive 100000"), "clock 100000");
    EXPECT_EQ(h.Ask1("timebase"), "timebase 0");
    EXPECT_EQ(h.Ask1("start"), "start 0");
    // Waits in real time, about 20 s at the least before giving up, for the host's capture thread
    // to grab; the driven clock must not move meanwhile.
    for (int i = 0; i < 20000 && UsbStandin_Grabs(g) < 2; i++) usleep(1000);
    ASSERT_GE(UsbStandin_Grabs(g), 2);

    // Paced: one frame a period (handed out up to 10 ms early), grabbed pictures.
    std::vector<std::string> lines = h.AskUntil("pull 60", "pull ");
    ASSERT_EQ(lines.back().rfind("pull 0 frames=60", 0), 0u) << lines.back();
    std::vector<Frame> frames;
    // Stops one short of the end, because the last line is the summary and not a frame.
    for (size_t i = 0; i + 1 < lines.size(); i++) frames.push_back(ParseFrame(lines[i]));
    ASSERT_EQ(frames.size(), 60u);
    EXPECT_EQ(frames[0].t, 100000);
    for (size_t k = 1; k < frames.size(); k++) {
        EXPECT_EQ(frames[k].size, 320 * 240 * 2);
        // Frame k is due k + 1 periods after the first, less 10 ms: 66 - 10 = 56 for k = 1, 100 -
        // 10 = 90 for k = 2, 2000 - 10 = 1990 for k = 59.
        EXPECT_EQ(frames[k].t - frames[0].t, int64_t(float(k * 1000 + 1000) / 30.0f) - 10) << k;
    }
    EXPECT_FALSE(frames.back().uniform);

    // Three frames kept by the host, then the signal goes.
    lines = h.AskUntil("pull 3 hold", "pull ");
    EXPECT_EQ(lines.back().rfind("pull 0 frames=3", 0), 0u);
    EXPECT_EQ(h.Ask1("held"), "held 3");
    UsbStandin_SetMode(g, 0, 0, 0);
    lines = h.AskUntil("pull 3000 until-uniform", "pull ");
    ASSERT_GE(lines.size(), 2u);
    // The frame that ended the pull is the line just before the summary, hence the check for two
    // lines.
    const Frame blue = ParseFrame(lines[lines.size() - 2]);
    uint8_t expected[8];
    zetcom_fill(expected, 8, ZetFormat_2VUY, 0, 0, 255);
    // Sixteen digits and a terminator; each snprintf overwrites the terminator of the one before.
    char hex[17];
    for (int i = 0; i < 8; i++) snprintf(hex + 2 * i, 3, "%02x", expected[i]);
    EXPECT_TRUE(blue.uniform);
    EXPECT_EQ(blue.head, hex);
    EXPECT_EQ(blue.size, 320 * 240 * 2);
    EXPECT_EQ(h.Ask1("check"), "check 3 ok") << "held frames are not drawn over";

    // A stop leaves the held frames alone until they are given back.
    EXPECT_EQ(h.Ask1("compression off"), "compression 0");
    EXPECT_EQ(h.Ask1("check"), "check 3 ok");
    EXPECT_EQ(h.Ask1("release"), "release 3");
    EXPECT_EQ(h.Ask1("close"), "close 0");
}

TEST_F(HostProgramTest, HostNamedSkypeGetsTheFixedSizeWithoutAnySignal)
{
    // Only the file name differs from the plain host below, so the name alone must account for the
    // different answers.
    const std::string copy = root_ + "/SKYPE";
    ASSERT_EQ(system(("cp '" + std::string(QTHOST_PROGRAM) + "' '" + copy + "'").c_str()), 0);
    {
        Host h(copy);
        ASSERT_EQ(Load(h), "load 1");
        ASSERT_EQ(h.Ask1("open"), "open 0");
        EXPECT_EQ(h.Ask1("maxsrc"), "maxsrc 0 0 0 480 640");
    }
    // The same program under its own name, also with no grabber added, gets the missing-grabber
    // code instead of a size.
    Host plain(QTHOST_PROGRAM);
    ASSERT_EQ(Load(plain), "load 1");
    ASSERT_EQ(plain.Ask1("open"), "open 0");
    EXPECT_EQ(plain.Ask1("maxsrc"), "maxsrc 1203 0 0 0 0");
}

}  // namespace
