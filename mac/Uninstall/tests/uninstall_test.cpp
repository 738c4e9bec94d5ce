// The uninstaller's work without windows: receipt lists and the shared
// folder filter, sorting and the bar's maximum, the order and pacing of the
// removal steps, and the removal end to end through platform/auth and the
// privileged helper against a temporary root with a stand-in systemctl and a
// stand-in driver host (never the machine's own root); the relaunch copy and
// the self-removal of its temporary folder.
#include "mac/Uninstall/UninstallCore.h"
#include "mac/Uninstall/tests/uninstall_test_util.h"
#include "platform/auth/auth.h"

#include <gtest/gtest.h>

#include <ostream>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Strings = std::vector<std::string>;

std::string MakeTemp(const char* pattern)
{
    std::string t = pattern;
    return mkdtemp(t.data()) ? t : std::string();
}

void Write(const std::string& path, const std::string& text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

bool Exists(const std::string& path)
{
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

// ---- Receipt lists ---------------------------------------------------------------------

struct ListCase {
    const char* name;
    std::string receipt;  // "-": no file
    Strings all, files, dirs;
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class ReceiptLists : public testing::TestWithParam<ListCase> {
protected:
    void SetUp() override { dir_ = MakeTemp("/tmp/uninstall_list_XXXXXX"); }
    void TearDown() override { (void)system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};

TEST_P(ReceiptLists, SharedFoldersAreDroppedAndPathsMadeAbsolute)
{
    const ListCase& c = GetParam();
    const std::string path = dir_ + "/receipt";
    if (c.receipt != "-") std::ofstream(path) << c.receipt;
    const UninstallLists l = Uninstall_ListReceipt(path);
    EXPECT_EQ(l.all, c.all);
    EXPECT_EQ(l.files, c.files);
    EXPECT_EQ(l.dirs, c.dirs);
}

INSTANTIATE_TEST_SUITE_P(
    Receipts, ReceiptLists,
    testing::Values(
        ListCase{"SharedParentDropped",
                 "usr/\nusr/local/\nusr/local/share/halcyx/\nusr/local/bin/Flashkin\n",
                 {"/usr/local/share/halcyx", "/usr/local/bin/Flashkin"},
                 {"/usr/local/bin/Flashkin"},
                 {"/usr/local/share/halcyx"}},
        ListCase{"OnlySharedFoldersIsNothing", "usr/\nusr/local/\nusr/local/bin/\n", {}, {}, {}},
        ListCase{"NoLastLineFeedAndEmptyLines", "\nopt/halcyx/\n\nopt/halcyx/x", {"/opt/halcyx", "/opt/halcyx/x"},
                 {"/opt/halcyx/x"}, {"/opt/halcyx"}},
        ListCase{"NulByteRefused", std::string("opt/a\nopt/\0b\n", 13), {}, {}, {}},
        ListCase{"Missing", "-", {}, {}, {}}),
    [](const testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

TEST(UninstallSort, ServicesAndDriverHostsAmongTheFilesAndTheBarMaximum)
{
    Strings files;
    for (int i = 0; i < 7; i++) files.push_back("/usr/local/share/halcyx/f" + std::to_string(i));
    files.push_back("/usr/local/lib/systemd/system/halcyx-quensa.service");
    files.push_back("/etc/systemd/system/halcyx-assistant.service");
    files.push_back("/usr/local/bin/Quensa");
    const UninstallPlan plan = Uninstall_SortPaths(files, {"/a", "/a/b", "/a/c"});
    EXPECT_EQ(plan.services, (Strings{"/usr/local/lib/systemd/system/halcyx-quensa.service",
                                      "/etc/systemd/system/halcyx-assistant.service"}));
    EXPECT_EQ(plan.drivers, Strings{"/usr/local/bin/Quensa"});
    EXPECT_EQ(plan.files.size(), 10u);
    EXPECT_EQ(plan.maximum(), 2 + 1 + 10 + 3 + 1);
    // A unit file outside a systemd folder is only a file.
    EXPECT_TRUE(Uninstall_SortPaths({"/usr/local/share/x.service"}, {}).services.empty());
}

// ---- Order and pacing -----------------------------------------------------------------

struct Recorder {
    UninstallSteps steps(int stopAt = -1)
    {
        UninstallSteps s;
        s.run = [this, stopAt](const Strings& request) {
            std::string line;
            for (const auto& w : request) line += (line.empty() ? "" : " ") + w;
            log.push_back(line + " @" + std::to_string(now - start));
            return int(log.size()) - 1 != stopAt;
        };
        s.progress = [this](const std::optional<std::string>& text, int step) {
            log.push_back("step " + std::to_string(step) + (text ? " " + *text : ""));
        };
        s.status = [this](const std::string& text) { log.push_back("status " + text); };
        s.now = [this] { return now; };
        s.sleep = [this](int64_t ms) { now += ms; };
        return s;
    }
    int64_t start = 5000;
    int64_t now = 5000;
    Strings log;
};

TEST(UninstallRemove, StepsRunInOrderEachAtLeastTenMillisecondsApart)
{
    const UninstallPlan plan = Uninstall_SortPaths({"/s/systemd/system/a.service", "/b/Quensa", "/f"}, {"/d", "/d/e"});
    Recorder r;
    EXPECT_TRUE(Uninstall_Remove(plan, r.steps()));
    EXPECT_EQ(r.log, (Strings{"forget @0",
                              "step 1 /s/systemd/system/a.service", "stop-service /s/systemd/system/a.service @10",
                              "step 2 /b/Quensa", "stop-driver /b/Quensa @20",
                              "status Removing files...",
                              "step 3 /s/systemd/system/a.service", "rm /s/systemd/system/a.service @30",
                              "step 4 /b/Quensa", "rm /b/Quensa @40",
                              "step 5 /f", "rm /f @50",
                              "step 6 /d/e", "rmdir /d/e @60",
                              "step 7 /d", "rmdir /d @70",
                              "step 8 "}));  // the last update has an empty text
    EXPECT_EQ(plan.maximum(), 8);
    EXPECT_EQ(r.now - r.start, 80);
}

TEST(UninstallRemove, LostRightsStopTheRemoval)
{
    const UninstallPlan plan = Uninstall_SortPaths({"/f1", "/f2"}, {"/d"});
    Recorder r;
    EXPECT_FALSE(Uninstall_Remove(plan, r.steps(3)));  // the request "rm /f1" (4th entry of the log)
    EXPECT_EQ(r.log.back(), "rm /f1 @10");
}

TEST(UninstallRemove, SlowStepsAreNotDelayedFurther)
{
    Recorder r;
    UninstallSteps s = r.steps();
    auto run = s.run;
    s.run = [&](const Strings& request) {
        r.now += 25;  // every tool takes 25 ms
        return run(request);
    };
    int sleeps = 0;
    s.sleep = [&](int64_t) { ++sleeps; };
    EXPECT_TRUE(Uninstall_Remove(Uninstall_SortPaths({"/f1", "/f2"}, {}), s));
    EXPECT_EQ(sleeps, 0);
}

// ---- End to end through the helper ----------------------------------------------------

struct HelperCase {
    const char* name;
    int root;  // Auth_SetRunAsRoot: 1 direct, 0 through the stand-in consent program
};
void PrintTo(const HelperCase& c, std::ostream* os) { *os << c.name; }

class UninstallHelperRun : public testing::TestWithParam<HelperCase> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(t_.Make());
        root_ = t_.root;
        base_ = t_.base;
        outside_ = t_.outside;
        Auth_SetRunAsRoot(GetParam().root);
    }
    void TearDown() override
    {
        if (driver_ > 0) {
            kill(driver_, SIGKILL);
            waitpid(driver_, nullptr, 0);
        }
        t_.Remove();
    }
    static std::string Read(const std::string& path) { return UninstallTestRoot::Read(path); }
    UninstallTestRoot t_;
    std::string base_, root_, outside_;
    pid_t driver_ = -1;
};

TEST_P(UninstallHelperRun, RemovesTheReceiptsFilesAndNothingElse)
{
    // The driver host runs.
    std::string program = root_ + "/usr/local/bin/Quensa";
    char seconds[] = "30";
    char* argv[] = {program.data(), seconds, nullptr};
    ASSERT_EQ(posix_spawn(&driver_, program.c_str(), nullptr, nullptr, argv, environ), 0);

    const UninstallLists lists = Uninstall_ListReceipt(root_ + HALCYX_RECEIPT_FILE);
    const UninstallPlan plan = Uninstall_SortPaths(lists.files, lists.dirs);
    AuthHelper* helper = nullptr;
    ASSERT_EQ(Auth_Start(t_.helper.c_str(), {}, &helper), AUTH_OK);
    Strings answers;
    int last = -1;
    UninstallSteps steps;
    steps.run = [&](const Strings& request) {
        std::string reply;
        if (Auth_Request(helper, request, &reply) != AUTH_OK) return false;
        answers.push_back(request[0] + (request.size() > 1 ? " " + request[1] : "") + ": " + reply);
        return true;
    };
    steps.progress = [&](const std::optional<std::string>&, int step) { last = step; };
    steps.sleep = [](int64_t) {};
    EXPECT_TRUE(Uninstall_Remove(plan, steps));
    EXPECT_EQ(Auth_Stop(helper), 0);
    EXPECT_EQ(last, plan.maximum());

    // The driver host was asked to end.
    int status = 0;
    ASSERT_EQ(waitpid(driver_, &status, 0), driver_);
    driver_ = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(Read(base_ + "/systemctl.log"), "stop halcyx-quensa.service\ndisable halcyx-quensa.service\n");
    EXPECT_EQ(Read(base_ + "/launcher.log").empty(), GetParam().root == 1);

    // The receipt's files and empty folders are gone; the rest stays.
    for (const char* gone : {"/usr/local/bin/Flashkin", "/usr/local/bin/Quensa", "/usr/local/share/halcyx/data",
                             "/usr/local/share/halcyx/receipts", "/usr/local/share/halcyx/kept/ours.txt",
                             "/usr/local/lib/systemd/system/halcyx-quensa.service"})
        EXPECT_FALSE(Exists(root_ + gone)) << gone;
    for (const char* kept : {"/usr/local/bin/other", "/usr/local/share/halcyx/kept/foreign.txt",
                             "/usr/local/share/halcyx", "/usr/local/bin", "/usr/local/lib/systemd/system"})
        EXPECT_TRUE(Exists(root_ + kept)) << kept;
    EXPECT_TRUE(Exists(outside_ + "/secret"));
    auto answer = [&](const std::string& request) {
        for (const std::string& a : answers)
            if (a.rfind(request + ": ", 0) == 0) return a.substr(request.size() + 2);
        return std::string("(not asked)");
    };
    EXPECT_EQ(answer("rm /opt/halcyx/secret"), "refused link in path");
    EXPECT_EQ(answer("rmdir /usr/local/share/halcyx/kept").rfind("failed", 0), 0u);
    EXPECT_EQ(answer("forget"), "ok");
}

TEST_P(UninstallHelperRun, RefusesPathsTheReceiptDoesNotList)
{
    AuthHelper* helper = nullptr;
    ASSERT_EQ(Auth_Start(t_.helper.c_str(), {}, &helper), AUTH_OK);
    struct Ask {
        Strings request;
        const char* answer;
    };
    const Ask asks[] = {
        {{"rm", "/usr/local/bin/other"}, "refused not in the receipt"},
        {{"rm", "/usr/local/bin/../bin/other"}, "refused not in the receipt"},
        {{"rmdir", "/usr/local/bin/Flashkin"}, "refused not in the receipt"},
        {{"rm", "/usr/local/share/halcyx/data"}, "refused not in the receipt"},
        {{"stop-service", "/usr/local/bin/Flashkin"}, "refused not a service"},
        {{"rmdir", "/usr/local"}, "refused not in the receipt"},
        {{"chmod", "/usr/local/bin/Flashkin"}, "refused bad request"},
        {{"rm", "/usr/local/bin/Flashkin", "extra"}, "refused bad request"},
        {{"rm", "/usr/local/share/halcyx/data/image.bin"}, "ok"},
        {{"rm", "/usr/local/share/halcyx/data/image.bin"}, "ok gone"},
    };
    for (const Ask& a : asks) {
        std::string reply;
        ASSERT_EQ(Auth_Request(helper, a.request, &reply), AUTH_OK);
        EXPECT_EQ(reply, a.answer) << a.request[0] << " " << a.request[1];
    }
    EXPECT_EQ(Auth_Stop(helper), 0);
    EXPECT_TRUE(Exists(root_ + "/usr/local/bin/other"));
    EXPECT_TRUE(Exists(root_ + "/usr/local/bin/Flashkin"));
    EXPECT_FALSE(Exists(root_ + "/usr/local/share/halcyx/data/image.bin"));
}

INSTANTIATE_TEST_SUITE_P(Modes, UninstallHelperRun,
                         testing::Values(HelperCase{"AsRoot", 1}, HelperCase{"ThroughConsent", 0}),
                         [](const testing::TestParamInfo<HelperCase>& info) { return std::string(info.param.name); });

// ---- The helper trusts only a receipt root alone could have written -----------------------

struct TrustCase {
    const char* name;
    const char* spoil;  // the path spoilt, below the root
    int how;            // 0 chown nobody, 1 chmod g+w, 2 chmod o+w, 3 replace by a link
    const char* why;    // the path named (below the root) and the cause
    bool needsRoot;
};
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class UninstallHelperTrust : public testing::TestWithParam<TrustCase> {
protected:
    void SetUp() override { ASSERT_TRUE(t_.Make()); }
    void TearDown() override { t_.Remove(); }
    UninstallTestRoot t_;
};

TEST_P(UninstallHelperTrust, RefusesAReceiptOthersCouldHaveWrittenAndRemovesNothing)
{
    const TrustCase& c = GetParam();
    if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    Auth_SetRunAsRoot(1);
    const std::string target = t_.root + c.spoil;
    switch (c.how) {
    case 0: ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0); break;
    case 1: ASSERT_EQ(chmod(target.c_str(), 0775), 0); break;
    case 2: ASSERT_EQ(chmod(target.c_str(), 0646), 0); break;
    default:
        ASSERT_EQ(rename(target.c_str(), (t_.base + "/real").c_str()), 0);
        ASSERT_EQ(symlink((t_.base + "/real").c_str(), target.c_str()), 0);
    }
    AuthHelper* helper = nullptr;
    std::string why;
    EXPECT_EQ(Auth_Start(t_.helper.c_str(), {}, &helper, &why), AUTH_FAILED);
    EXPECT_EQ(helper, nullptr);
    EXPECT_EQ(why, "the receipt cannot be trusted: " + t_.root + c.why);
    EXPECT_TRUE(Exists(t_.root + "/usr/local/bin/Flashkin"));
}

INSTANTIATE_TEST_SUITE_P(
    Receipts, UninstallHelperTrust,
    testing::Values(
        TrustCase{"ReceiptOfAnotherUser", HALCYX_RECEIPT_FILE, 0,
                  HALCYX_RECEIPT_FILE ": owned by user 65534, not by root", true},
        TrustCase{"ReceiptWritableByGroup", HALCYX_RECEIPT_FILE, 1, HALCYX_RECEIPT_FILE ": writable by group or others",
                  false},
        TrustCase{"ReceiptWritableByOthers", HALCYX_RECEIPT_FILE, 2,
                  HALCYX_RECEIPT_FILE ": writable by group or others", false},
        TrustCase{"ReceiptIsALink", HALCYX_RECEIPT_FILE, 3, HALCYX_RECEIPT_FILE ": a symbolic link",
                  false},
        TrustCase{"FolderAboveOfAnotherUser", "/usr/local/share", 0, "/usr/local/share: owned by user 65534, not by root",
                  true},
        TrustCase{"FolderAboveWritableByGroup", "/usr/local/share/halcyx", 1,
                  "/usr/local/share/halcyx: writable by group or others", false}),
    [](const testing::TestParamInfo<TrustCase>& info) { return std::string(info.param.name); });

TEST(UninstallHelperPlace, ServesOnlyWhenItLiesBelowTheRoot)
{
    UninstallTestRoot t;
    ASSERT_TRUE(t.Make());
    Auth_SetRunAsRoot(1);
    setenv("HALCYX_UNINSTALL_ROOT", (t.base + "/elsewhere").c_str(), 1);
    AuthHelper* helper = nullptr;
    std::string why;
    EXPECT_EQ(Auth_Start(t.helper.c_str(), {}, &helper, &why), AUTH_FAILED);
    EXPECT_EQ(why, "the helper " + t.helper + " does not lie below " + t.base + "/elsewhere");
    t.Remove();
}

// ---- Where the install lies ------------------------------------------------------------------

TEST(UninstallPlaces, PathsAreJoinedByName)
{
    EXPECT_EQ(Uninstall_JoinPath("/usr/local/bin", "../share/x"), "/usr/local/share/x");
    EXPECT_EQ(Uninstall_JoinPath("/opt/p/libexec/halcyx", "../../share/./r"), "/opt/p/share/r");
    EXPECT_EQ(Uninstall_JoinPath("/a", "../../../b"), "/b");
    EXPECT_EQ(Uninstall_JoinPath("/a//b/", ""), "/a/b");
    EXPECT_EQ(Uninstall_JoinPath("/a/b", "/etc//x/"), "/etc/x");
    EXPECT_EQ(Uninstall_JoinPath("/", ".."), "/");
}

TEST(UninstallPlaces, TheInstallIsFoundFromTheProgramWhateverThePrefix)
{
    // The configured layout, at the configured prefix and at another one.
    const std::string receipt = HALCYX_RECEIPT_FILE, helper = HALCYX_UNINSTALL_HELPER;
    const std::string prefix = receipt.substr(0, receipt.find("/share/"));
    ASSERT_EQ(helper.rfind(prefix + "/", 0), 0u);
    for (const std::string& p : {prefix, std::string("/opt/elsewhere"), std::string("/tmp/a/b")}) {
        const UninstallInstall found = Uninstall_InstalledPaths(p + "/bin/Uninstall");
        EXPECT_EQ(found.receipt, p + receipt.substr(prefix.size()));
        EXPECT_EQ(found.helper, p + helper.substr(prefix.size()));
    }
}

TEST(UninstallPlaces, TheCopyLearnsTheProgramItWasCopiedFromOnce)
{
    setenv("HALCYX_UNINSTALL_FROM", "/opt/p/bin/Uninstall", 1);
    EXPECT_EQ(Uninstall_OriginPath("/tmp/Uninstall.abc123/Uninstall"), "/opt/p/bin/Uninstall");
    EXPECT_EQ(getenv("HALCYX_UNINSTALL_FROM"), nullptr);  // nothing started later sees it
    EXPECT_EQ(Uninstall_OriginPath("/tmp/Uninstall.abc123/Uninstall"), "/tmp/Uninstall.abc123/Uninstall");
    // Only a copy listens to it.
    setenv("HALCYX_UNINSTALL_FROM", "/opt/p/bin/Uninstall", 1);
    EXPECT_EQ(Uninstall_OriginPath("/usr/local/bin/Uninstall"), "/usr/local/bin/Uninstall");
    EXPECT_EQ(getenv("HALCYX_UNINSTALL_FROM"), nullptr);
}

TEST(UninstallFailures, OnlyRemovalsThatLeaveSomethingCount)
{
    struct Case {
        Strings request;
        const char* reply;
        bool failed;
    };
    const Case cases[] = {
        {{"rm", "/f"}, "ok", false},
        {{"rm", "/f"}, "ok gone", false},
        {{"rm", "/f"}, "failed Permission denied", true},
        {{"rm", "/opt/x"}, "refused link in path", true},
        {{"rmdir", "/d"}, "failed Directory not empty", true},
        {{"forget"}, "failed Read-only file system", true},
        {{"forget"}, "okay", true},
        {{"stop-service", "/s.service"}, "failed systemctl", false},
        {{"stop-driver", "/b/Quensa"}, "ok 0", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Uninstall_RemovalFailed(c.request, c.reply), c.failed) << c.request[0] << " " << c.reply;
}

// ---- Relaunch ---------------------------------------------------------------------------

struct RelaunchCase {
    const char* name;
    Strings args;
    const char* path;
    bool relaunch;
};
void PrintTo(const RelaunchCase& c, std::ostream* os) { *os << c.name; }

class Relaunch : public testing::TestWithParam<RelaunchCase> {};

TEST_P(Relaunch, CopiesOnlyWhenNotAlreadyTemporary)
{
    const RelaunchCase& c = GetParam();
    std::vector<char*> argv{const_cast<char*>("Uninstall")};
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(Uninstall_ShouldRelaunch(int(argv.size()) - 1, argv.data(), c.path), c.relaunch);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, Relaunch,
    testing::Values(RelaunchCase{"Installed", {}, "/usr/local/bin/Uninstall", true},
                    RelaunchCase{"DontExec", {"--dont-exec"}, "/usr/local/bin/Uninstall", false},
                    RelaunchCase{"DontExecSecond", {"-x", "--dont-exec"}, "/usr/local/bin/Uninstall", true},
                    RelaunchCase{"BelowTmp", {}, "/tmp/elsewhere/Uninstall", false},
                    RelaunchCase{"TmpLookalike", {}, "/tmpx/Uninstall", true}),
    [](const testing::TestParamInfo<RelaunchCase>& info) { return std::string(info.param.name); });

// The relaunch runs the copy in the copy's own folder, with --dont-exec and
// the program it was copied from: a copy that writes where it runs and what
// it was given shows all three.
TEST(UninstallSelf, RelaunchRunsTheCopyInItsOwnFolder)
{
    const std::string src = MakeTemp("/tmp/uninstall_src_XXXXXX");
    Write(src + "/Uninstall", "#!/bin/sh\npwd > \"$0.ran\"\necho \"$1\" >> \"$0.ran\"\necho \"$HALCYX_UNINSTALL_FROM\" >> \"$0.ran\"\n", 0755);
    const std::string copy = Uninstall_PrepareCopy(src + "/Uninstall");
    ASSERT_FALSE(copy.empty());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (chdir("/") != 0) _exit(126);
        Uninstall_Exec(copy, src + "/Uninstall");
        _exit(127);  // not replaced
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::ifstream ran(copy + ".ran");
    std::string folder, flag, origin;
    std::getline(ran, folder);
    std::getline(ran, flag);
    std::getline(ran, origin);
    EXPECT_EQ(folder, copy.substr(0, copy.rfind('/')));
    EXPECT_EQ(flag, "--dont-exec");
    EXPECT_EQ(origin, src + "/Uninstall");
    EXPECT_TRUE(Uninstall_RemoveSelf(copy));
    (void)system(("rm -rf '" + src + "'").c_str());
}

TEST(UninstallSelf, CopyLandsInAFreshPrivateFolderThatRemovalTakesAway)
{
    const std::string src = MakeTemp("/tmp/uninstall_src_XXXXXX");
    Write(src + "/Uninstall", "program bytes", 0755);
    const std::string copy = Uninstall_PrepareCopy(src + "/Uninstall");
    ASSERT_EQ(copy.rfind("/tmp/Uninstall.", 0), 0u) << copy;
    EXPECT_EQ(copy.size(), std::string("/tmp/Uninstall.XXXXXX/Uninstall").size());
    std::ifstream in(copy);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "program bytes");
    struct stat st{};
    ASSERT_EQ(stat(copy.substr(0, copy.rfind('/')).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A link in the folder to a file outside: the link goes, the file stays.
    Write(src + "/keep", "keep");
    ASSERT_EQ(symlink((src + "/keep").c_str(), (copy + ".link").c_str()), 0);
    EXPECT_TRUE(Uninstall_RemoveSelf(copy));
    EXPECT_FALSE(Exists(copy.substr(0, copy.rfind('/'))));
    EXPECT_TRUE(Exists(src + "/keep"));
    EXPECT_TRUE(Uninstall_PrepareCopy("relative/Uninstall").empty());
    (void)system(("rm -rf '" + src + "'").c_str());
}

TEST(UninstallSelf, RemovesNothingOutsideItsOwnTemporaryFolder)
{
    const std::string dir = MakeTemp("/tmp/uninstall_keep_XXXXXX");
    Write(dir + "/Uninstall", "x");
    const std::string lookalike = MakeTemp("/tmp/Uninstall.XXXXXX");
    const std::string linkDir = lookalike + "-link";
    ASSERT_EQ(symlink(dir.c_str(), linkDir.c_str()), 0);
    for (const std::string& p : {dir + "/Uninstall", std::string("/tmp/Uninstall."), lookalike, linkDir + "/Uninstall",
                                 std::string("/tmp/Uninstall./x")})
        EXPECT_FALSE(Uninstall_RemoveSelf(p)) << p;
    EXPECT_TRUE(Exists(dir + "/Uninstall"));
    EXPECT_TRUE(Exists(lookalike));
    unlink(linkDir.c_str());
    rmdir(lookalike.c_str());
    (void)system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
