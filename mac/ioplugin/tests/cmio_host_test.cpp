// The plug-in as a host program sees it: cmiohost loads libNorvaneCMIO.so
// (dlopen, the factory symbol, explicit start and stop), lists one device per
// simulated grabber the assistant serves with its properties, follows an
// arrival and a removal by their announcements, and pulls frames written as
// PNG files, none of them in part under the file-size limit; ixcheck grabs frames through the client framework alone, names
// every input and fails only when a grabber with a signal gives no frame.
#include "mac/ioplugin/tests/cmio_env.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/fake_driver.h"

namespace {

using namespace cmiotest;

// A program as a child process: command lines in, answer lines out; with a
// limit, the files it writes may not grow past that many bytes.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, rlim_t fileSizeLimit = RLIM_INFINITY)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            const rlimit limit{fileSizeLimit, fileSizeLimit};
            if (fileSizeLimit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]), close(in[1]), close(out[0]), close(out[1]);
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~Child() { EXPECT_EQ(Finish(), 0); }
    // Once finished, the exit code; the destructor then checks nothing more.
    int FinishWithCode()
    {
        const int code = Finish();
        pid_ = -2;
        return code;
    }
    // Sends a command and reads answer lines up to and including one that
    // starts with `last` (or a single line when `last` is empty).
    std::vector<std::string> Ask(const std::string& command, const std::string& last = "")
    {
        if (!command.empty()) {
            fprintf(to_, "%s\n", command.c_str());
            fflush(to_);
        }
        std::vector<std::string> answer;
        char line[4096];
        while (fgets(line, sizeof line, from_)) {
            std::string s(line);
            if (!s.empty() && s.back() == '\n') s.pop_back();
            answer.push_back(s);
            if (last.empty() || s.rfind(last, 0) == 0) break;
        }
        return answer;
    }
    int Finish()
    {
        if (pid_ == -2) return 0;  // finished and checked by the caller
        if (pid_ <= 0) return -1;
        if (to_) fclose(to_);
        to_ = nullptr;
        int status = 0;
        waitpid(pid_, &status, 0);
        if (from_) fclose(from_);
        from_ = nullptr;
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// An RGB PNG file read back: width, height and pixels.
struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* At(uint32_t x, uint32_t y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

Picture ReadPng(const std::string& path)
{
    Picture p;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return p;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (png && info && !setjmp(png_jmpbuf(png))) {
        png_init_io(png, f);
        png_read_info(png, info);
        if (png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB && png_get_bit_depth(png, info) == 8) {
            p.width = png_get_image_width(png, info);
            p.height = png_get_image_height(png, info);
            p.rgb.resize(size_t(p.width) * p.height * 3);
            for (uint32_t y = 0; y < p.height; y++) png_read_row(png, &p.rgb[size_t(y) * p.width * 3], nullptr);
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    return p;
}

using CmioHost = CmioEnv;

TEST_F(CmioHost, ListsTheGrabbersFollowsArrivalAndRemovalAndPullsFrames)
{
    env_.Set("NORVANE_CMIO_POLL_WAIT_MS", "5");
    Child host({CMIOHOST_PROGRAM});
    ASSERT_EQ(host.Ask(std::string("load ") + NORVANE_CMIO_MODULE +
                       " NorvaneCMIOPlugInFactory NorvaneCMIOPlugInLoad NorvaneCMIOPlugInUnload")[0],
              "ok");
    EXPECT_EQ(host.Ask("init")[0], "ok 0");
    // At least one device: the answer comes as soon as there is one, with
    // the number published.
    const std::string some = host.Ask("wait 1 10000")[0];
    EXPECT_TRUE(some == "ok 1" || some == "ok 2") << some;
    EXPECT_EQ(host.Ask("wait 2")[0], "ok 2");
    const std::vector<std::string> devices = host.Ask("devices", "end");
    ASSERT_EQ(devices.size(), 3u);
    unsigned device = 0;
    ASSERT_EQ(sscanf(devices[0].c_str(), "device %u", &device), 1);
    EXPECT_NE(devices[0].find("HX2000"), std::string::npos);
    std::map<std::string, std::string> props;
    for (const std::string& line : host.Ask("props " + std::to_string(device), "end")) {
        if (line.size() > 10) props[line.substr(0, 9)] = line.substr(10);
    }
    EXPECT_EQ(props["clas glob"], "adev");
    EXPECT_EQ(props["tran glob"], "usb ");
    EXPECT_EQ(props["dflt inpt"], "1");
    EXPECT_EQ(props["dflt outp"], "0");
    EXPECT_EQ(props["livn glob"], "1");
    EXPECT_EQ(props["pmac glob"], "false");
    EXPECT_EQ(props["goin glob"], "0");
    EXPECT_EQ(props["vdig glob"], "vdig");
    EXPECT_EQ(props["plud inpt"], "-");
    EXPECT_EQ(props["lmak glob"], "\"Norvane Systems Inc.\"");
    EXPECT_EQ(host.Ask("counts")[0], "published 4 died 0 changed 0");

    extra_ = UsbStandin_Create((root_ + "/nodes").c_str());
    ASSERT_NE(AddGrabber(extra_, 7, "HX29999", USBSTANDIN_TYPE_DVI), nullptr);
    EXPECT_EQ(host.Ask("wait 3")[0], "ok 3");
    // The device is announced first, then its stream.
    EXPECT_TRUE(Eventually([&] { return host.Ask("counts")[0] == "published 6 died 0 changed 0"; }));
    UsbStandin_Delete(extra_);
    extra_ = nullptr;
    EXPECT_TRUE(Eventually([&] { return host.Ask("counts")[0] == "published 6 died 2 changed 0"; }));

    EXPECT_EQ(host.Ask("start " + std::to_string(device))[0], "ok 0");
    const std::string prefix = root_ + "/frame";
    const std::vector<std::string> frames = host.Ask("frames " + std::to_string(device) + " 3 " + prefix, "end");
    ASSERT_EQ(frames.size(), 4u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(frames[i].rfind("frame " + std::to_string(i) + " ", 0), 0u) << frames[i];
        EXPECT_NE(frames[i].find("size 614400 640x480 2vuy"), std::string::npos) << frames[i];
        EXPECT_NE(frames[i].find("host 1"), std::string::npos) << frames[i];
        const Picture p = ReadPng(prefix + std::to_string(i) + ".png");
        EXPECT_EQ(p.width, 640u);
        EXPECT_EQ(p.height, 480u);
    }

    // The signal goes: after a few polls the stream delivers the no-signal
    // frame, blue without a picture.
    UsbStandin_SetMode(g0_, 0, 0, 0);
    UsbStandin_SetMode(g1_, 0, 0, 0);
    const std::string blue = root_ + "/empty";
    bool sawBlue = false;
    // Polls by time, not by count: under load each request takes longer
    // while the thread's re-detection waits out its interval.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!sawBlue && std::chrono::steady_clock::now() < giveUp) {
        ASSERT_EQ(host.Ask("frames " + std::to_string(device) + " 1 " + blue, "end").back(), "end");
        const Picture p = ReadPng(blue + "0.png");
        ASSERT_EQ(p.width, 640u);
        const uint8_t* c = p.At(0, 0);
        const uint8_t* m = p.At(320, 240);
        sawBlue = c[0] < 40 && c[1] < 40 && c[2] > 200 && m[0] == c[0] && m[1] == c[1] && m[2] == c[2];
    }
    EXPECT_TRUE(sawBlue);
    EXPECT_EQ(host.Ask("stop " + std::to_string(device))[0], "ok 0");
    host.Ask("quit", "never");
}

// Under a file-size limit smaller than a frame's picture: no part of a
// picture is left, an older file of the same name stays as it was, each
// picture is answered with its path and the cause, and the host ends with
// exit status 1.
TEST_F(CmioHost, PicturesPastTheFileSizeLimitLeaveNoPartAndFailTheHost)
{
    env_.Set("NORVANE_CMIO_POLL_WAIT_MS", "5");
    const std::string folder = root_ + "/pictures";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    const std::string prefix = folder + "/frame";
    const std::string older = "an older picture";
    FILE* f = fopen((prefix + "0.png").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(older.c_str(), f);
    fclose(f);
    // The assistant started first, outside the limit (a host starts it on
    // demand, and it would inherit the host's limit).
    {
        Child check({IXCHECK_PROGRAM, "1"});
        check.Ask("", "end");
        ASSERT_EQ(check.FinishWithCode(), 0);
    }
    // 50 KiB: a 640 x 480 frame's picture takes more.
    Child host({CMIOHOST_PROGRAM}, 50 * 1024);
    ASSERT_EQ(host.Ask(std::string("load ") + NORVANE_CMIO_MODULE +
                       " NorvaneCMIOPlugInFactory NorvaneCMIOPlugInLoad NorvaneCMIOPlugInUnload")[0],
              "ok");
    EXPECT_EQ(host.Ask("init")[0], "ok 0");
    EXPECT_EQ(host.Ask("wait 2")[0], "ok 2");
    const std::vector<std::string> devices = host.Ask("devices", "end");
    unsigned device = 0;
    ASSERT_EQ(sscanf(devices[0].c_str(), "device %u", &device), 1);
    EXPECT_EQ(host.Ask("start " + std::to_string(device))[0], "ok 0");
    const std::vector<std::string> frames = host.Ask("frames " + std::to_string(device) + " 2 " + prefix, "end");
    ASSERT_EQ(frames.size(), 5u) << testing::PrintToString(frames);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(frames[2 * i].rfind("frame ", 0), 0u) << frames[2 * i];
        EXPECT_EQ(frames[2 * i + 1], "error png " + prefix + std::to_string(i) + ".png: File too large");
    }
    EXPECT_EQ(host.Ask("stop " + std::to_string(device))[0], "ok 0");
    host.Ask("quit", "never");
    EXPECT_EQ(host.FinishWithCode(), 1);
    std::vector<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);  // the hidden ones too
        }
        closedir(d);
    }
    EXPECT_EQ(names, std::vector<std::string>{"frame0.png"});
    EXPECT_TRUE(ReadFile(prefix + "0.png") == older) << "the older picture changed";
}

TEST_F(CmioHost, IxCheckGrabsFramesFromTheAssistant)
{
    Child check({IXCHECK_PROGRAM, "3"});
    const std::vector<std::string> lines = check.Ask("", "end");
    ASSERT_EQ(lines.size(), 9u);  // a line per grabber and per frame, then "end"
    for (int g = 0; g < 2; g++) {
        EXPECT_EQ(lines[g * 4].rfind("grabber HX2000", 0), 0u) << lines[g * 4];
        EXPECT_NE(lines[g * 4].find(" input \"VGA/DVI\" 640x480@60000"), std::string::npos) << lines[g * 4];
        for (int i = 1; i <= 3; i++) EXPECT_NE(lines[g * 4 + i].find("bytes 614400"), std::string::npos);
    }
    EXPECT_EQ(lines.back(), "end");
    EXPECT_EQ(check.FinishWithCode(), 0);
}

// An input without a signal is named and grabs nothing, and is no failure.
TEST_F(CmioHost, IxCheckNamesAnInputWithoutSignalAndPasses)
{
    UsbStandin_SetMode(g1_, 0, 0, 0);
    Child check({IXCHECK_PROGRAM, "2"});
    const std::vector<std::string> lines = check.Ask("", "end");
    ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
    // Grabber HX20000 with its two frames, HX20001 alone, in either order.
    const size_t live = lines[0].rfind("grabber HX20000 ", 0) == 0 ? 0 : 1, dark = 3 - 3 * live;
    EXPECT_EQ(lines[live].rfind("grabber HX20000 ", 0), 0u) << lines[live];
    EXPECT_NE(lines[live].find(" input \"VGA/DVI\" 640x480@60000"), std::string::npos) << lines[live];
    EXPECT_EQ(lines[live + 1].rfind("frame 0 bytes 614400", 0), 0u) << lines[live + 1];
    EXPECT_EQ(lines[dark].rfind("grabber HX20001 ", 0), 0u) << lines[dark];
    EXPECT_NE(lines[dark].find(" input \"VGA/DVI\" no signal"), std::string::npos) << lines[dark];
    EXPECT_EQ(check.FinishWithCode(), 0);
}

// A grabber with a signal that gives no frame fails the check.
TEST_F(CmioHost, IxCheckFailsWhenAGrabberWithASignalGivesNoFrame)
{
    FakeDriver* driver = FakeDriver_Create((root_ + "/nodes").c_str());
    ASSERT_NE(driver, nullptr);
    FakeGrabber* broken = FakeDriver_AddGrabber(driver, 9, "FK00009");
    ASSERT_NE(broken, nullptr);
    FakeGrabber_SetVideoMode(broken, 640, 480, 60000);
    for (uint32_t code : {HALCYX_IOC_GRABFRAME_32, HALCYX_IOC_GRABFRAME_64, HALCYX_IOC_GRABFRAME2_32,
                          HALCYX_IOC_GRABFRAME2_64, HALCYX_IOC_GRABFRAME3_32, HALCYX_IOC_GRABFRAME3_64,
                          HALCYX_IOC_GRABFRAME_GP_32, HALCYX_IOC_GRABFRAME_GP_64})
        FakeGrabber_SetError(broken, code, DEVNODE_EIO);
    int code = -1;
    std::vector<std::string> lines;
    {
        Child check({IXCHECK_PROGRAM, "1"});
        lines = check.Ask("", "end");
        code = check.FinishWithCode();
    }
    FakeDriver_Delete(driver);
    bool named = false, none = false;
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].rfind("grabber FK00009 ", 0) != 0) continue;
        named = lines[i].find("640x480@60000") != std::string::npos;
        none = i + 1 < lines.size() && lines[i + 1] == "frame 0 none";
    }
    EXPECT_TRUE(named) << testing::PrintToString(lines);
    EXPECT_TRUE(none) << testing::PrintToString(lines);
    EXPECT_EQ(code, 1);
}

}  // namespace
