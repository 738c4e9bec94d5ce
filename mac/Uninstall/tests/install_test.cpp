// The install step as a user runs it: `cmake --install` of this build with
// a prefix given at install time (not the configured one) into a folder that
// existed before, under umask 000 (and once under 077). Checks what it puts
// in place (every program, plug-in and kit, each one finding its libraries),
// the receipt (every installed file, only the folders the install made), the
// modes whatever the umask, that another user can neither extend the receipt nor
// replace the helper, an install over an install, and an uninstall through
// the installed helper that leaves exactly what was there before.
#include "mac/Uninstall/UninstallCore.h"
#include "platform/auth/auth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <grp.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

const std::string kBin = HALCYX_INSTALL_BINDIR;
const std::string kLib = std::string(HALCYX_INSTALL_LIBDIR) + "/halcyx";
const std::string kLibexec = HALCYX_INSTALL_LIBEXECDIR;
const std::string kData = HALCYX_INSTALL_DATADIR;

// What the README says the install puts in place, relative to the prefix.
Strings Expected()
{
    Strings files;
    for (const char* p : {"Halcyx", "Flashkin", "Uninstall", "Quensa", "ImbrexAssistant", "prefpanehost", "qthost",
                          "cmiohost", "ixcheck"})
        files.push_back(kBin + "/" + p);
    for (const char* p : {"libHalcyxQuickTime.so", "libHalcyxCMIO.so", "libprefpane_kit.so",
                          "PreferencePanes/libNorvanePrefsPane.so", "QuickTime/libQuickHalcyx.so",
                          "CoreMediaIO/libNorvaneCMIO.so"})
        files.push_back(kLib + "/" + p);
    files.push_back(kLibexec + "/halcyx/halcyx-uninstall-helper");
    files.push_back(kData + "/polkit-1/actions/org.halcyx.uninstall.policy");
    files.push_back(kData + "/halcyx/receipts/org.halcyx.driver.receipt");
    return files;
}

std::string Read(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Exists(const std::string& path)
{
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

// Runs a shell command line; its output goes to `log`. The exit status.
int Shell(const std::string& command, const std::string& log)
{
    const int rc = system((command + " >'" + log + "' 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Everything below `top` (not `top` itself), absolute.
Strings Tree(const std::string& top)
{
    static Strings* found;
    Strings all;
    found = &all;
    nftw(
        top.c_str(),
        [](const char* path, const struct stat*, int, struct FTW* ftw) {
            if (ftw->level > 0) found->push_back(path);
            return 0;
        },
        16, FTW_PHYS);
    std::sort(all.begin(), all.end());
    return all;
}

// A fresh stage /tmp/halcyx_install_XXXXXX (0755, so another user may look
// in) holding "pre", a folder that exists before the install (0755, with a
// foreign file), which is the install's prefix.
struct Stage {
    std::string base, prefix;
    bool Make()
    {
        char tmpl[] = "/tmp/halcyx_install_XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        base = tmpl;
        prefix = base + "/pre";
        chmod(base.c_str(), 0755);
        mkdir(prefix.c_str(), 0755);
        chmod(prefix.c_str(), 0755);
        std::ofstream(prefix + "/foreign.txt") << "not the package's";
        chmod((prefix + "/foreign.txt").c_str(), 0644);
        return true;
    }
    // `cmake --install` under `umask`; empty when it worked, else its output.
    std::string Install(const char* umask = "000") const
    {
        const std::string log = base + ".log";
        const int rc = Shell(std::string("umask ") + umask + " && '" CMAKE_PROGRAM "' --install '" BUILD_DIR
                                 "' --prefix '" + prefix + "'",
                             log);
        const std::string out = Read(log);
        unlink(log.c_str());
        return rc == 0 ? std::string() : "install failed (" + std::to_string(rc) + "):\n" + out;
    }
    void Remove()
    {
        if (!base.empty()) (void)system(("rm -rf '" + base + "'").c_str());
        base.clear();
    }
};

class Install : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        stage_ = new Stage;
        ASSERT_TRUE(stage_->Make());
        installed_ = stage_->Install();
    }
    static void TearDownTestSuite()
    {
        stage_->Remove();
        delete stage_;
        stage_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(installed_, ""); }
    static std::string P(const std::string& relative) { return stage_->prefix + "/" + relative; }
    static std::string Receipt() { return P(kData + "/halcyx/receipts/org.halcyx.driver.receipt"); }
    static Strings ReceiptLines()
    {
        Strings lines;
        std::ifstream in(Receipt());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    static Stage* stage_;
    static std::string installed_;
};
Stage* Install::stage_ = nullptr;
std::string Install::installed_;

TEST_F(Install, PutsEveryProgramPlugInAndKitInPlaceEachFindingItsLibraries)
{
    for (const std::string& f : Expected()) {
        EXPECT_TRUE(Exists(P(f))) << f;
        if (f.find("/polkit-1/") != std::string::npos || f.find("/receipts/") != std::string::npos) continue;
        const std::string log = stage_->base + ".ldd";
        EXPECT_EQ(Shell("ldd '" + P(f) + "'", log), 0) << f;
        const std::string out = Read(log);
        unlink(log.c_str());
        EXPECT_EQ(out.find("not found"), std::string::npos) << f << ":\n" << out;
    }
    // The polkit right names the helper where this install put it.
    EXPECT_NE(Read(P(kData + "/polkit-1/actions/org.halcyx.uninstall.policy"))
                  .find(">" + P(kLibexec + "/halcyx/halcyx-uninstall-helper") + "<"),
              std::string::npos);
}

TEST_F(Install, ReceiptListsEveryInstalledFileAndOnlyTheFoldersTheInstallMade)
{
    const Strings lines = ReceiptLines();
    std::set<std::string> listed;
    for (const std::string& line : lines) {
        ASSERT_FALSE(line.empty());
        ASSERT_NE(line[0], '/') << line;
        // Folders before what they hold.
        const std::string path = line.back() == '/' ? line.substr(0, line.size() - 1) : line;
        const std::string parent = path.substr(0, path.rfind('/') + 1);
        if (parent.size() > stage_->prefix.size()) {
            EXPECT_TRUE(listed.count(parent)) << line << " before its folder";
        }
        listed.insert(line);
        struct stat st{};
        ASSERT_EQ(lstat(("/" + path).c_str(), &st), 0) << line;
        EXPECT_EQ(S_ISDIR(st.st_mode), line.back() == '/') << line;
    }
    // Everything the install made is listed: every file, every folder.
    std::set<std::string> made;
    for (const std::string& p : Tree(stage_->prefix)) {
        if (p == stage_->prefix + "/foreign.txt") continue;
        struct stat st{};
        lstat(p.c_str(), &st);
        made.insert(p.substr(1) + (S_ISDIR(st.st_mode) ? "/" : ""));
    }
    EXPECT_EQ(listed, made);
    for (const std::string& f : Expected()) EXPECT_TRUE(listed.count(P(f).substr(1))) << f;
    // The prefix and the folders above it were there before.
    for (std::string above = stage_->prefix; above.size() > 1; above = above.substr(0, above.rfind('/')))
        EXPECT_FALSE(listed.count(above.substr(1) + "/")) << above;
}

TEST_F(Install, InstallingAgainOverItKeepsItsFoldersInTheReceipt)
{
    const std::string before = Read(Receipt());
    ASSERT_EQ(stage_->Install(), "");
    EXPECT_EQ(Read(Receipt()), before);
}

// What the install put below the stage's prefix with another mode than its
// own (folders and programs 0755, the data files 0644), one "path mode" a
// line; "" when every mode is right.
std::string WrongModes(const Stage& stage)
{
    std::string wrong;
    for (const std::string& p : Tree(stage.prefix)) {
        if (p == stage.prefix + "/foreign.txt") continue;
        struct stat st{};
        if (lstat(p.c_str(), &st) != 0) {
            wrong += p + " gone\n";
            continue;
        }
        const unsigned mode = st.st_mode & 07777;
        const bool data = p.find("/polkit-1/actions/") != std::string::npos || p.find("/receipts/") != std::string::npos;
        const unsigned expected = S_ISDIR(st.st_mode) || !data ? 0755u : 0644u;
        if (mode != expected) {
            char octal[8];
            std::snprintf(octal, sizeof octal, "%04o", mode);
            wrong += p + " " + octal + "\n";
        }
    }
    return wrong;
}

TEST_F(Install, ModesAreSetWhateverTheUmask)
{
    EXPECT_EQ(WrongModes(*stage_), "");
}

// A umask that takes the group's and others' rights away still gives every
// folder the install makes 0755, so that every user can run the programs.
TEST(InstallUnderAStrictUmask, FoldersAndFilesStillGetTheirModes)
{
    Stage stage;
    ASSERT_TRUE(stage.Make());
    struct RemoveStage {
        Stage& stage;
        ~RemoveStage() { stage.Remove(); }
    } remove{stage};
    ASSERT_EQ(stage.Install("077"), "");
    EXPECT_EQ(WrongModes(stage), "");
}

// In a child running as `nobody`: every attempt to change the install. The
// attempts that worked ("" when none did).
std::string AsAnotherUser(const std::string& prefix, const std::string& receipt, const std::string& helper)
{
    int out[2];
    if (pipe(out) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        std::string done;
        auto attempt = [&](const char* what, bool worked) {
            if (worked) done += std::string(what) + "; ";
        };
        // Sanity: the user reaches the install (it may read the receipt).
        const int readable = open(receipt.c_str(), O_RDONLY);
        if (readable < 0) done += "cannot even read the receipt; ";
        else close(readable);
        attempt("appended to the receipt", open(receipt.c_str(), O_WRONLY | O_APPEND) >= 0);
        attempt("wrote into the helper", open(helper.c_str(), O_WRONLY) >= 0);
        attempt("renamed the helper", rename(helper.c_str(), (helper + ".old").c_str()) == 0);
        attempt("removed the helper", unlink(helper.c_str()) == 0);
        attempt("added beside the helper", open((helper + ".new").c_str(), O_WRONLY | O_CREAT, 0755) >= 0);
        const std::string receipts = receipt.substr(0, receipt.rfind('/'));
        attempt("replaced the receipt", rename(receipt.c_str(), (receipts + "/old").c_str()) == 0);
        attempt("added a receipt", open((receipts + "/other.receipt").c_str(), O_WRONLY | O_CREAT, 0644) >= 0);
        attempt("added to the prefix's bin", open((prefix + "/" + kBin + "/x").c_str(), O_WRONLY | O_CREAT, 0755) >= 0);
        (void)!write(out[1], done.data(), done.size());
        _exit(0);
    }
    close(out[1]);
    std::string done;
    char buf[512];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) done.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "the child could not become nobody";
    return done;
}

TEST_F(Install, AnotherUserCanNeitherExtendTheReceiptNorReplaceTheHelper)
{
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    const std::string helper = P(kLibexec + "/halcyx/halcyx-uninstall-helper");
    EXPECT_EQ(AsAnotherUser(stage_->prefix, Receipt(), helper), "");
    EXPECT_TRUE(Exists(helper));
}

TEST_F(Install, InstalledUninstallerFindsTheReceiptAndHelperOfItsOwnPrefix)
{
    const UninstallInstall found = Uninstall_InstalledPaths(P(kBin + "/Uninstall"));
    EXPECT_EQ(found.receipt, Receipt());
    EXPECT_EQ(found.helper, P(kLibexec + "/halcyx/halcyx-uninstall-helper"));
    const UninstallLists lists = Uninstall_ListReceipt(found.receipt);
    EXPECT_NE(std::find(lists.files.begin(), lists.files.end(), P(kBin + "/Halcyx")), lists.files.end());
}

TEST(InstallThenUninstall, TheInstalledHelperRemovesAllTheInstallMadeAndNothingElse)
{
    Stage stage;
    ASSERT_TRUE(stage.Make());
    ASSERT_EQ(stage.Install(), "");
    const std::string program = stage.prefix + "/" + kBin + "/Uninstall";
    const UninstallInstall found = Uninstall_InstalledPaths(program);
    const UninstallLists lists = Uninstall_ListReceipt(found.receipt);
    ASSERT_FALSE(lists.files.empty());
    // The helper as root runs it (no test root: it finds its receipt itself).
    unsetenv("HALCYX_UNINSTALL_ROOT");
    Auth_SetRunAsRoot(1);
    AuthHelper* helper = nullptr;
    std::string why;
    ASSERT_EQ(Auth_Start(found.helper.c_str(), {}, &helper, &why), AUTH_OK) << why;
    Strings failed;
    UninstallSteps steps;
    steps.run = [&](const Strings& request) {
        std::string reply;
        if (Auth_Request(helper, request, &reply) != AUTH_OK) return false;
        if (Uninstall_RemovalFailed(request, reply)) failed.push_back(request.back() + ": " + reply);
        return true;
    };
    steps.sleep = [](int64_t) {};
    EXPECT_TRUE(Uninstall_Remove(Uninstall_SortPaths(lists.files, lists.dirs), steps));
    EXPECT_EQ(Auth_Stop(helper), 0);
    Auth_SetRunAsRoot(-1);
    EXPECT_EQ(failed, Strings{});
    EXPECT_EQ(Tree(stage.base), (Strings{stage.prefix, stage.prefix + "/foreign.txt"}));
    stage.Remove();
}

} // namespace
