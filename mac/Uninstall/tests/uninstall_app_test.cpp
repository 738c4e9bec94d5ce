// The uninstaller's wizard offscreen, against a temporary root through the
// real helper: the listing page with its details, the removal to the end with
// the bar and the fading picture, what could not be removed named on the
// closing page, refused consent, a helper that refuses an unsafe receipt,
// nothing to uninstall, and quitting refused while files are being removed
// (a quit signal then waits for the end); and the program itself, whose
// relaunched copy ends normally on SIGTERM, SIGINT and SIGHUP and removes
// its temporary folder, and which runs in place when a file-size limit
// stops its copy.
#include "testsupport/poll.h"
#include "platform/ui/tests/ui_test_app.h"
#include "mac/Uninstall/UninstallApp.h"
#include "mac/Uninstall/tests/uninstall_test_util.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::Eventually;

extern char** environ;

namespace {

UI_TEST_APPLICATION("uninstall_app_tests", "org.halcyx.UninstallTest");

bool Pump(const std::function<bool()>& done)
{
    return done() || testsupport::Eventually([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        UI_MainRunLoop()->runPending();
        return done();
    });
}

class UninstallAppTest : public testing::Test {
protected:
    void Make(bool withPackage, int rootMode, const char* launcher = "launcher", bool makeRoot = true)
    {
        if (makeRoot) {
            ASSERT_TRUE(t_.Make(withPackage));
        }
        Auth_SetRunAsRoot(rootMode);
        Auth_SetLauncher((t_.base + "/" + launcher).c_str());
        UninstallSettings s;
        s.receiptPath = t_.ReceiptPath();
        s.helperPath = t_.helper;
        s.now = [this] { return now_.load(); };
        s.sleep = [this](int64_t ms) {
            std::unique_lock<std::mutex> lock(mu_);
            sleeps_.push_back(ms);
            sleeping_ = true;
            cv_.notify_all();
            cv_.wait(lock, [this] { return !held_; });
            sleeping_ = false;
            now_ += ms;
        };
        Uninstall_SetSettings(&s);
        wizard_ = UninstallApp::create();
        ASSERT_NE(wizard_, nullptr);
        wizard_->show();
    }
    void TearDown() override
    {
        Hold(false);
        if (wizard_) wizard_->release();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        Uninstall_SetSettings(nullptr);
        t_.Remove();
    }
    void Hold(bool on)
    {
        std::lock_guard<std::mutex> lock(mu_);
        held_ = on;
        cv_.notify_all();
    }
    bool WaitSleeping()
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return sleeping_; });
    }
    bool PumpToPage(const char* name)
    {
        return Pump([&] { return wizard_->currentPage() && wizard_->currentPage()->objectName() == QLatin1String(name); });
    }
    QString Label(const char* name) const
    {
        auto* label = wizard_->iWindow->findChild<QLabel*>(QLatin1String(name));
        return label ? label->text() : QStringLiteral("(no label)");
    }
    bool PumpListed()
    {
        return Pump([&] { return wizard_->iStartPage->state() != WizardPageWorking; });
    }

    UninstallTestRoot t_;
    UninstallApp* wizard_ = nullptr;
    std::atomic<int64_t> now_{100000};
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
    bool sleeping_ = false;
    std::vector<int64_t> sleeps_;
};

TEST(UninstallProgram, CarriesItsInterfaceFileAndPictures)
{
    for (const char* name : {"0-Window.ui", "1-StartPage.ui",
                             "5-AuthFailedPage.ui", "UninstallPicture.png", "DotBlue.png", "DotGray.png"})
        EXPECT_TRUE(UiTestProgramCarries(UNINSTALL_PROGRAM, name)) << name;
}

TEST_F(UninstallAppTest, ListsTheReceiptThenRemovesItWhileThePictureFades)
{
    Make(true, 1);
    UninstallStartPage* start = wizard_->iStartPage;
    EXPECT_EQ(start->iStatusText->text(), QStringLiteral("Preparing to uninstall..."));
    ASSERT_TRUE(PumpListed());
    EXPECT_EQ(sleeps_.front(), 1000);  // the spinner shows for a second at least
    EXPECT_EQ(start->iStatusText->text(),
              QStringLiteral("You will be guided through the steps necessary to uninstall Norvane software."));
    EXPECT_TRUE(start->iDetailsButton->isVisible());
    EXPECT_FALSE(start->iDetailsView->isVisible());
    start->iDetailsButton->click();
    EXPECT_TRUE(start->iDetailsView->isVisible());
    EXPECT_FALSE(start->iDetailsButton->isVisible());
    EXPECT_TRUE(start->iDetailsText->toPlainText().contains(QStringLiteral("/usr/local/bin/Flashkin\n")));
    EXPECT_FALSE(start->iDetailsText->toPlainText().contains(QStringLiteral("/usr/local/bin\n")));
    EXPECT_TRUE(wizard_->iForwardButton->isEnabled());

    UninstallProgressPage* progress = wizard_->iProgressPage;
    const int maximum = progress->plan().maximum();
    EXPECT_EQ(maximum, 1 + 1 + 7 + 4 + 1);  // service, driver host, 7 files, 4 folders
    wizard_->iForwardButton->click();
    ASSERT_TRUE(PumpToPage("iFinishedPage"));
    EXPECT_EQ(progress->iProgressIndicator->value(), maximum);
    EXPECT_EQ(progress->iProgressIndicator->maximum(), maximum);
    EXPECT_EQ(progress->iFadingImage->visibleBlocks(), 0);
    EXPECT_GT(progress->iFadingImage->blockCount(), 0);
    EXPECT_EQ(progress->iStatusText->text(), QStringLiteral("Removing files..."));
    EXPECT_FALSE(UninstallTestRoot::Exists(t_.root + "/usr/local/bin/Flashkin"));
    EXPECT_FALSE(UninstallTestRoot::Exists(t_.ReceiptPath()));
    EXPECT_TRUE(UninstallTestRoot::Exists(t_.root + "/usr/local/bin/other"));
    EXPECT_TRUE(UninstallTestRoot::Exists(t_.outside + "/secret"));
    EXPECT_EQ(wizard_->iForwardButton->text(), QStringLiteral("Done"));
    EXPECT_FALSE(wizard_->iBackButton->isEnabled());
    // What stayed is named, never reported as removed: the path through a
    // link, and the folders that still hold the user's file.
    EXPECT_EQ(Label("iFinishedPageTitle"), QStringLiteral("Uninstall not complete"));
    EXPECT_EQ(Label("iFinishedPageText"),
              QStringLiteral("These items could not be removed:\n"
                             "/opt/halcyx/secret (refused link in path)\n"
                             "/usr/local/share/halcyx/kept (failed Directory not empty)\n"
                             "/usr/local/share/halcyx (failed Directory not empty)\n"
                             "Click Done to quit."));
}

TEST_F(UninstallAppTest, AllRemovedSaysSo)
{
    // Nothing foreign in the package's folders, no path through a link.
    ASSERT_TRUE(t_.Make(true));
    unlink((t_.root + "/usr/local/share/halcyx/kept/foreign.txt").c_str());
    std::string receipt = UninstallTestRoot::Read(t_.ReceiptPath());
    receipt.erase(receipt.find("opt/halcyx/secret\n"));
    UninstallTestRoot::Write(t_.ReceiptPath(), receipt);
    Make(true, 1, "launcher", false);
    ASSERT_TRUE(PumpListed());
    wizard_->iForwardButton->click();
    ASSERT_TRUE(PumpToPage("iFinishedPage"));
    EXPECT_TRUE(wizard_->iProgressPage->failures().empty());
    EXPECT_EQ(Label("iFinishedPageTitle"), QStringLiteral("Uninstall finished"));
    EXPECT_FALSE(UninstallTestRoot::Exists(t_.root + "/usr/local/share/halcyx"));
}

TEST_F(UninstallAppTest, AHelperRefusingAnUnsafeReceiptSaysWhyAndNothingIsRemoved)
{
    Make(true, 1);
    chmod(t_.ReceiptPath().c_str(), 0666);
    ASSERT_TRUE(PumpListed());
    wizard_->iForwardButton->click();
    ASSERT_TRUE(PumpToPage("iAuthFailedPage"));
    EXPECT_EQ(Label("iAuthFailedPageTitle"), QStringLiteral("Cannot uninstall"));
    EXPECT_EQ(Label("iAuthFailedPageText"),
              QStringLiteral("The software could not be removed: the receipt cannot be trusted: %1: writable by group "
                             "or others. Nothing was changed. Click Done to quit.")
                  .arg(QString::fromStdString(t_.ReceiptPath())));
    EXPECT_TRUE(UninstallTestRoot::Exists(t_.root + "/usr/local/bin/Flashkin"));
}

TEST_F(UninstallAppTest, RefusedConsentLeadsToTheFailurePageWithNothingRemoved)
{
    Make(true, 0, "refusing");
    ASSERT_TRUE(PumpListed());
    wizard_->iForwardButton->click();
    ASSERT_TRUE(PumpToPage("iAuthFailedPage"));
    EXPECT_FALSE(wizard_->iProgressPage->authorized());
    EXPECT_TRUE(UninstallTestRoot::Exists(t_.root + "/usr/local/bin/Flashkin"));
    EXPECT_TRUE(UninstallTestRoot::Exists(t_.ReceiptPath()));
}

TEST_F(UninstallAppTest, NothingInstalledMovesToTheNothingPageByItself)
{
    Make(false, 1);
    ASSERT_TRUE(PumpToPage("iNothingToUninstallPage"));
    EXPECT_EQ(wizard_->iStartPage->iStatusText->text(), QStringLiteral("Norvane software is not installed."));
    EXPECT_EQ(wizard_->iForwardButton->text(), QStringLiteral("Done"));
}

TEST_F(UninstallAppTest, QuittingIsRefusedWhileFilesAreRemoved)
{
    Make(true, 1);
    ASSERT_TRUE(PumpListed());
    Hold(true);
    wizard_->iForwardButton->click();
    ASSERT_TRUE(Pump([&] { return wizard_->iProgressPage->state() == WizardPageBusy; }));
    ASSERT_TRUE(WaitSleeping());
    EXPECT_FALSE(wizard_->canTerminate());
    EXPECT_FALSE(wizard_->iWindow->close());
    QAction* quit = nullptr;
    for (QAction* item : wizard_->iWindow->findChildren<QAction*>())
        if (item->property("action").toString() == QLatin1String("terminate:")) quit = item;
    ASSERT_NE(quit, nullptr);
    EXPECT_FALSE(quit->isEnabled());
    // A quit signal now waits until quitting is allowed again.
    int terminations = 0;
    const Wizard::AppTerminator previous = Wizard::setAppTerminator([&](QObject*) { ++terminations; });
    wizard_->terminateWhenAllowed();
    EXPECT_EQ(terminations, 0);
    Hold(false);
    ASSERT_TRUE(PumpToPage("iFinishedPage"));
    EXPECT_TRUE(quit->isEnabled());
    EXPECT_EQ(terminations, 1);
    Wizard::setAppTerminator(previous);
}

// ---- The program ---------------------------------------------------------------------------

// This environment with the offscreen platform, for the program started from
// a test.
class OffscreenEnvironment {
public:
    OffscreenEnvironment()
    {
        for (char** e = environ; *e; e++)
            if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0) strings_.emplace_back(*e);
        strings_.emplace_back("QT_QPA_PLATFORM=offscreen");
        for (std::string& e : strings_) pointers_.push_back(e.data());
        pointers_.push_back(nullptr);
    }
    char** get() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// The built program where it relaunches from a copy: a program below /tmp
// counts as the copy already and is not relaunched, so a build tree there
// runs a copy of the program from /var/tmp, removed with this object.
class ProgramOutsideTmp {
public:
    ProgramOutsideTmp() : path_(UNINSTALL_PROGRAM)
    {
        if (path_.rfind("/tmp/", 0) != 0) return;
        char dir[] = "/var/tmp/uninstall_program_XXXXXX";
        if (!mkdtemp(dir)) {
            error_ = std::strerror(errno);
            return;
        }
        folder_ = dir;
        const std::string copy = folder_ + "/Uninstall";
        std::error_code error;
        std::filesystem::copy_file(path_, copy, error);
        if (error || chmod(copy.c_str(), 0755) != 0) error_ = error ? error.message() : std::strerror(errno);
        path_ = copy;
    }
    ~ProgramOutsideTmp()
    {
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }
    const std::string& error() const { return error_; }
    std::string& path() { return path_; }

private:
    std::string path_, folder_, error_;
};

struct SignalCase {
    const char* name;
    int signal;
};
void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class UninstallQuitSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(UninstallQuitSignal, EndsTheRelaunchedCopyNormallyAndItsFolderGoes)
{
    // Started from the build (not below /tmp), it relaunches from a copy in
    // /tmp/Uninstall.XXXXXX, in the same process.
    OffscreenEnvironment env;
    ProgramOutsideTmp program;
    ASSERT_EQ(program.error(), "");
    char* argv[] = {program.path().data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.path().c_str(), nullptr, nullptr, argv, env.get()), 0);
    std::string running;
    auto relaunched = [&] {
        char exe[4096];
        const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
        running = n > 0 ? std::string(exe, size_t(n)) : std::string();
        return running.rfind("/tmp/Uninstall.", 0) == 0;
    };
    ASSERT_TRUE(Eventually(relaunched, 60000)) << running;
    const std::string folder = running.substr(0, running.rfind('/'));
    struct stat st{};
    EXPECT_EQ(stat(folder.c_str(), &st), 0);
    ASSERT_EQ(kill(pid, GetParam().signal), 0);
    int status = 0;
    ASSERT_TRUE(Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_NE(stat(folder.c_str(), &st), 0) << folder << " is left behind";
    if (stat(folder.c_str(), &st) == 0) (void)system(("rm -rf '" + folder + "'").c_str());
}

INSTANTIATE_TEST_SUITE_P(Signals, UninstallQuitSignal,
                         testing::Values(SignalCase{"Terminate", SIGTERM}, SignalCase{"Interrupt", SIGINT},
                                         SignalCase{"HangUp", SIGHUP}),
                         [](const testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

// A file-size limit smaller than the program: its copy cannot be written.
// The write fails instead of ending the program, which runs in place. The
// quit signal is sent at once but held from the start (the mask passes the
// exec), so the program takes it when it handles quit signals, after the
// relaunch, and ends normally.
TEST(UninstallProgram, RunsInPlaceWhenAFileSizeLimitStopsItsCopy)
{
    OffscreenEnvironment env;
    ProgramOutsideTmp program;
    ASSERT_EQ(program.error(), "");
    struct stat st{};
    ASSERT_EQ(stat(program.path().c_str(), &st), 0);
    const rlimit limit{64 * 1024, 64 * 1024};
    ASSERT_GT(st.st_size, off_t(limit.rlim_cur));
    sigset_t quit;
    sigemptyset(&quit);
    sigaddset(&quit, SIGTERM);
    char* argv[] = {program.path().data(), nullptr};
    // Held in this thread across the fork, so the child has it held from birth.
    sigset_t previous;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &quit, &previous), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
        execve(argv[0], argv, env.get());
        _exit(126);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ASSERT_GT(pid, 0) << std::strerror(errno);
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_TRUE(Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                : "exit status " + std::to_string(WEXITSTATUS(status)));
}

} // namespace
