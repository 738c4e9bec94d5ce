// The privileged helper layer against stand-in helpers and a stand-in
// consent program (shell scripts in a private folder): started directly or
// through the launcher, refusal and failure told apart, requests answered in
// order, a helper that dies mid-way. Nothing asks for real consent.
#include "platform/auth/auth.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class AuthTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/auth_test_XXXXXX";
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
        std::ofstream(path) << "#!/bin/bash\n" << body;
        chmod(path.c_str(), 0700);
    }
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
    EXPECT_EQ(Auth_Request(h, {"rm", ""}, &reply), AUTH_FAILED);
    ASSERT_EQ(Auth_Request(h, {"forget"}, &reply), AUTH_OK);
    EXPECT_EQ(reply, "forget");
    EXPECT_EQ(Auth_Stop(h), 0);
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
    AuthHelper* h = reinterpret_cast<AuthHelper*>(1);
    EXPECT_EQ(Auth_Start((dir_ + "/" + c.helper).c_str(), {}, &h), c.expected);
    EXPECT_EQ(h, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, AuthStart,
    testing::Values(StartCase{"UserRefuses", "refusing", "helper", 0, AUTH_DENIED},
                    StartCase{"HelperMissingThroughLauncher", "launcher", "absent", 0, AUTH_DENIED},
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
    EXPECT_EQ(Auth_Request(h, {"die"}, &reply), AUTH_FAILED);
    EXPECT_EQ(Auth_Request(h, {"forget"}, &reply), AUTH_FAILED);
    EXPECT_EQ(Auth_Stop(h), 3);
    EXPECT_EQ(Auth_Stop(nullptr), -1);
    EXPECT_EQ(Auth_Start("relative/helper", {}, &h), AUTH_FAILED);
}

} // namespace
