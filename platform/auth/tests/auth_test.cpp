// The privileged helper layer against stand-in helpers and a stand-in
// consent program (shell scripts in a private folder): started directly or
// through the launcher, refusal and failure told apart, requests answered in
// order, a helper that dies mid-way, a helper that refuses to serve and one
// that anyone could have replaced; which files a root program may trust.
// Nothing asks for real consent.
#include "platform/auth/auth.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each test builds a private folder of bash scripts, points the privileged layer at one of them as
// its launcher, and drives Auth_Start, Auth_Request and Auth_Stop against another as the helper.
// The launcher script appends to a log, so the log's content shows whether a start went through it
// or straight to the helper. The trust tests use the same folder to grow a small file tree, spoil
// one thing in it and hand it to Auth_OpenTrusted. Launcher and run-as-root are process-wide
// settings that must be set before Auth_Start, and TearDown resets them.
class AuthTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Must be a writable array, because mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/auth_test_XXXXXX";
        // A failure ends SetUp here and googletest skips the test body; otherwise dir_ would stay
        // empty and the scripts would be written to the root folder.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // Echoes every request's words joined by '+'; "die" ends it at once.
        Script("helper", "printf 'ready\\n'\n"
                         "while IFS= read -r -d '' w; do\n"
                         "  if [ -z \"$w\" ]; then printf '%s\\n' \"$line\"; line=; continue; fi\n"
                         "  [ \"$w\" = die ] && exit 3\n"
                         "  line=\"${line:+$line+}$w\"\n"
                         "done\n");
        // Logs its arguments, then runs them (what pkexec does once consent is given).
        Script("launcher", "printf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/launcher.log\"\nexec \"$@\"\n");
        Script("refusing", "exit 126\n");
        // Ends with status 0 but never prints the "ready" line, so a clean exit alone must not
        // count as a started helper.
        Script("mute", "exit 0\n");
        Auth_SetLauncher((dir_ + "/launcher").c_str());
    }
    void TearDown() override
    {
        Auth_SetLauncher(nullptr);
        Auth_SetRunAsRoot(-1);
        (void)system(("rm -rf '" + dir_ + "'").c_str());
    }
    void Script(const char* name, const std::string& body)
    {
        const std::string path = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file; a script still open for writing could not be executed reliably.
        std::ofstream(path) << "#!/bin/bash\n" << body;
        // Gives the owner execute permission and leaves no write bit for group or others, which
        // Auth_Start would refuse.
        chmod(path.c_str(), 0700);
    }
    // A log that was never created reads as an empty string, so "" means the launcher has not run.
    std::string Log()
    {
        std::ifstream in(dir_ + "/launcher.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string dir_;
};

struct ModeCase {
    const char* name;
    int root;  // Auth_SetRunAsRoot
    bool viaLauncher;
};
// googletest finds this by the argument's type, so it must stay in the type's namespace; without
// it a failing case would be shown as raw bytes.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class AuthModes : public AuthTest, public testing::WithParamInterface<ModeCase> {};

TEST_P(AuthModes, StartsOnceAndAnswersRequestsInOrder)
{
    Auth_SetRunAsRoot(GetParam().root);
    AuthHelper* h = nullptr;
    ASSERT_EQ(Auth_Start((dir_ + "/helper").c_str(), {"--flag"}, &h), AUTH_OK);
    std::string reply;
    ASSERT_EQ(Auth_Request(h, {"rm", "/usr/local/bin/with space"}, &reply), AUTH_OK);
    EXPECT_EQ(reply, "rm+/usr/local/bin/with space");
    // Words that cannot travel are refused before anything is sent.
    EXPECT_EQ(Auth_Request(h, {std::string("a\0b", 3)}, &reply), AUTH_FAILED);
    // The helper reads words ending in a zero byte and takes an empty word as the end of the
    // request, so an empty argument would cut the request short.
    EXPECT_EQ(Auth_Request(h, {"rm", ""}, &reply), AUTH_FAILED);
    // Also proves that the refused requests left nothing behind: had "rm" stayed in the helper's
    // line, the answer would be "rm+forget".
    ASSERT_EQ(Auth_Request(h, {"forget"}, &reply), AUTH_OK);
    EXPECT_EQ(reply, "forget");
    EXPECT_EQ(Auth_Stop(h), 0);
    // The launcher appends one line per run, so an exact match also shows that it ran only once
    // for both requests.
    EXPECT_EQ(Log(), GetParam().viaLauncher ? dir_ + "/helper --flag\n" : std::string());
}

INSTANTIATE_TEST_SUITE_P(Modes, AuthModes,
                         testing::Values(ModeCase{"AsRootDirectly", 1, false}, ModeCase{"AsUserThroughLauncher", 0, true}),
                         [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

struct StartCase {
    const char* name;
    const char* launcher;  // script name
    const char* helper;    // script name, or a missing file
    int root;
    AuthResult expected;
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class AuthStart : public AuthTest, public testing::WithParamInterface<StartCase> {};

TEST_P(AuthStart, RefusalAndFailureAreToldApart)
{
    const StartCase& c = GetParam();
    Auth_SetLauncher((dir_ + "/" + c.launcher).c_str());
    Auth_SetRunAsRoot(c.root);
    // Starts as a non-null dummy so that the check below proves Auth_Start itself clears the
    // handle on failure.
    AuthHelper* h = reinterpret_cast<AuthHelper*>(1);
    EXPECT_EQ(Auth_Start((dir_ + "/" + c.helper).c_str(), {}, &h), c.expected);
    EXPECT_EQ(h, nullptr);
}

// Only the launcher that exits with 126 counts as a refusal; a missing file or a helper that never
// reports ready is a failure.
INSTANTIATE_TEST_SUITE_P(
    Starts, AuthStart,
    testing::Values(StartCase{"UserRefuses", "refusing", "helper", 0, AUTH_DENIED},
                    StartCase{"HelperMissingThroughLauncher", "launcher", "absent", 0, AUTH_FAILED},
                    StartCase{"HelperMissingAsRoot", "launcher", "absent", 1, AUTH_FAILED},
                    StartCase{"HelperNeverReady", "launcher", "mute", 1, AUTH_FAILED},
                    StartCase{"LauncherMissing", "absent", "helper", 0, AUTH_FAILED}),
    [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

TEST_F(AuthTest, HelperThatDiesLeavesItUnusable)
{
    Auth_SetRunAsRoot(1);
    AuthHelper* h = nullptr;
    ASSERT_EQ(Auth_Start((dir_ + "/helper").c_str(), {}, &h), AUTH_OK);
    std::string reply;
    // The script exits with 3 as soon as it reads this word, before any reply line is written.
    EXPECT_EQ(Auth_Request(h, {"die"}, &reply), AUTH_FAILED);
    // The handle outlives its process: later requests fail, and Auth_Stop must still be called to
    // collect the exit status.
    EXPECT_EQ(Auth_Request(h, {"forget"}, &reply), AUTH_FAILED);
    EXPECT_EQ(Auth_Stop(h), 3);
    EXPECT_EQ(Auth_Stop(nullptr), -1);
    EXPECT_EQ(Auth_Start("relative/helper", {}, &h), AUTH_FAILED);
}

TEST_F(AuthTest, HelperThatOthersCouldReplaceIsNeverStarted)
{
    // Forces the launcher route; in a direct start the empty log checked below would prove
    // nothing.
    Auth_SetRunAsRoot(0);
    const std::string helper = dir_ + "/helper";
    chmod(helper.c_str(), 0772);
    AuthHelper* h = nullptr;
    std::string why;
    EXPECT_EQ(Auth_Start(helper.c_str(), {}, &h, &why), AUTH_FAILED);
    EXPECT_EQ(why, helper + ": writable by group or others");
    EXPECT_EQ(Log(), "");  // consent was never asked for
    // Only the mode changes, so the successful start shows that the write bits were the sole
    // reason for the refusal.
    chmod(helper.c_str(), 0755);
    ASSERT_EQ(Auth_Start(helper.c_str(), {}, &h, &why), AUTH_OK);
    EXPECT_EQ(Auth_Stop(h), 0);
}

TEST_F(AuthTest, HelperThatRefusesToServeSaysWhy)
{
    Auth_SetRunAsRoot(1);
    // Answers "refused" and a reason where "ready" is expected; the caller gets the text after
    // that first word, without the helper's path.
    Script("refuser", "printf 'refused the receipt is not safe\\n'\nexit 1\n");
    AuthHelper* h = nullptr;
    std::string why;
    EXPECT_EQ(Auth_Start((dir_ + "/refuser").c_str(), {}, &h, &why), AUTH_FAILED);
    EXPECT_EQ(why, "the receipt is not safe");
}

// ---- Files a root program may trust ------------------------------------------------------

struct TrustCase {
    const char* name;
    // Spoils the tree base/a/b/file (folders 0755, file 0644); base is 0755.
    std::function<void(const std::string& base)> spoil;
    const char* why;  // the cause named after the path; "" when trusted
    const char* at;   // the path the cause names, below base
    bool needsRoot;   // gives something to another user
};
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class AuthTrust : public AuthTest, public testing::WithParamInterface<TrustCase> {};

TEST_P(AuthTrust, OnlyFilesNoOneElseCouldHaveWritten)
{
    const TrustCase& c = GetParam();
    // Checked before the tree is built, since chown to another user fails without root and the
    // file would then wrongly look trusted.
    if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    chmod(dir_.c_str(), 0755);
    for (const char* d : {"/a", "/a/b"}) {
        mkdir((dir_ + d).c_str(), 0755);
        // mkdir's mode is cut by the umask (077 would turn 0755 into 0700), so the exact mode is
        // set again.
        chmod((dir_ + d).c_str(), 0755);
    }
    std::ofstream(dir_ + "/a/b/file") << "text";
    chmod((dir_ + "/a/b/file").c_str(), 0644);
    // The unspoiled case carries nullptr, and calling an empty std::function throws.
    if (c.spoil) c.spoil(dir_);
    std::string why;
    // Walked from the root (through /tmp, root's and sticky), and from a test
    // root as the helper's tests do.
    for (const std::string& root : {std::string("/"), dir_}) {
        // Both spellings reach the same file: the full path from "/", or the part below dir_ when
        // dir_ is the root.
        const std::string path = root == "/" ? dir_ + "/a/b/file" : "/a/b/file";
        const int fd = Auth_OpenTrusted(root.c_str(), path, &why);
        if (*c.why == '\0') {
            EXPECT_GE(fd, 0) << why;
            // Eight zeroed bytes for four of text keep the string terminated and would reveal
            // extra content in the read count.
            char text[8] = {};
            EXPECT_EQ(read(fd, text, sizeof text), 4);
            EXPECT_STREQ(text, "text");
        } else {
            EXPECT_EQ(fd, -1);
            // The message names the component at fault, not the file asked for: with /a at 0775 it
            // ends in "/a: writable by group or others". The path is given in full for either
            // root.
            EXPECT_EQ(why, dir_ + c.at + ": " + c.why) << "from " << root;
        }
        if (fd >= 0) close(fd);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, AuthTrust,
    testing::Values(
        TrustCase{"OwnersOnly", nullptr, "", "", false},
        TrustCase{"FileWritableByGroup", [](const std::string& b) { chmod((b + "/a/b/file").c_str(), 0664); },
                  "writable by group or others", "/a/b/file", false},
        TrustCase{"FileWritableByOthers", [](const std::string& b) { chmod((b + "/a/b/file").c_str(), 0646); },
                  "writable by group or others", "/a/b/file", false},
        TrustCase{"FolderAboveWritableByGroup", [](const std::string& b) { chmod((b + "/a").c_str(), 0775); },
                  "writable by group or others", "/a", false},
        TrustCase{"FileIsALink",
                  [](const std::string& b) {
                      // The link's target stays inside the tree with its good mode, so the link
                      // itself is the only thing to object to.
                      rename((b + "/a/b/file").c_str(), (b + "/a/real").c_str());
                      symlink((b + "/a/real").c_str(), (b + "/a/b/file").c_str());
                  },
                  "a symbolic link", "/a/b/file", false},
        TrustCase{"FolderAboveIsALink",
                  [](const std::string& b) {
                      rename((b + "/a/b").c_str(), (b + "/real").c_str());
                      symlink((b + "/real").c_str(), (b + "/a/b").c_str());
                  },
                  "a symbolic link or not a folder", "/a/b", false},
        TrustCase{"FileIsAFifo",
                  [](const std::string& b) {
                      unlink((b + "/a/b/file").c_str());
                      // A plain open of a FIFO for reading waits for a writer, and there is none
                      // here, so the check must reach its verdict without blocking.
                      mkfifo((b + "/a/b/file").c_str(), 0644);
                  },
                  "not a regular file", "/a/b/file", false},
        TrustCase{"FileIsAFolder",
                  [](const std::string& b) {
                      unlink((b + "/a/b/file").c_str());
                      mkdir((b + "/a/b/file").c_str(), 0755);
                  },
                  "not a regular file", "/a/b/file", false},
        TrustCase{"FileOfAnotherUser", [](const std::string& b) { (void)!chown((b + "/a/b/file").c_str(), 65534, 65534); },
                  "owned by user 65534, not by root", "/a/b/file", true},
        TrustCase{"FolderAboveOfAnotherUser", [](const std::string& b) { (void)!chown((b + "/a").c_str(), 65534, 65534); },
                  "owned by user 65534, not by root", "/a", true},
        TrustCase{"Missing", [](const std::string& b) { unlink((b + "/a/b/file").c_str()); },
                  "No such file or directory", "/a/b/file", false}),
    [](const testing::TestParamInfo<TrustCase>& info) { return std::string(info.param.name); });

TEST(AuthTrustPaths, OnlyPlainAbsolutePaths)
{
    std::string why;
    // Covers a relative path, "..", ".", an empty component and a path that names no file; each is
    // refused for its spelling, whether or not it exists.
    for (const char* path : {"relative/file", "/tmp/../etc/passwd", "/tmp/./x", "//etc/passwd", "/"}) {
        EXPECT_EQ(Auth_OpenTrusted("/", path, &why), -1) << path;
        EXPECT_EQ(why, std::string(path) + ": not a plain absolute path");
    }
}

} // namespace
