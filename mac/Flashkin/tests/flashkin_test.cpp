// The firmware upgrade offscreen, against fake boards behind the client
// library's board calls: which boards are listed, the board table and its
// check boxes, the upgrade thread's start, polling, progress sums, paced
// status texts, time-out and kept result for every outcome, the busy page
// refusing close and quit, and the silent check of the program.
#include "platform/ui/tests/ui_test_app.h"
#include "mac/Flashkin/Flashkin.h"
#include "mac/common/FlashkinWizard/FlashkinWizard.h"

#include "mac/common/Classes/ZetStartup.h"
#include "sim/fake_driver.h"
#include "grabber/imbrex.h"
#include "common/shared/zetcom_format.h"
#include "testsupport/poll.h"

#include <gtest/gtest.h>

#include <ostream>

#include <QAbstractItemModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Drives the upgrade wizard in-process and checks what it shows, what it reports to its delegate
// and which commands reach the boards. A typical test adds fake boards with a chosen status,
// builds the wizard over the boards the search returns, clicks the forward button and pumps events
// until the progress page is finished. The upgrade thread and the test thread meet in FakeClock,
// which supplies the thread's time and records its sleeps and status texts. Boards must be added
// before the wizard is made, because the search runs at that moment. Two tests also start separate
// processes: the program itself for the silent check, and the driver host for an upgrade from end
// to end.
extern char** environ;

namespace {

constexpr const char* kBundle = "org.halcyx.FlashkinTest";

UI_TEST_APPLICATION("flashkin_tests", kBundle);

// The upgrade thread's clock: time moves only when the thread sleeps, so the
// pacing is exact and the test never waits for it. A held clock blocks the
// thread in its next sleep until released.
class FakeClock {
public:
    // The returned functions capture this clock by pointer, so the clock must outlive every
    // upgrade thread that uses them. Only the give-up limit varies between tests; the default is
    // one minute of fake time.
    FlashkinTiming timing(int64_t limitMs = 60 * 1000)
    {
        FlashkinTiming t;
        t.limitMs = limitMs;
        t.now = [this] { return now_.load(); };
        t.sleep = [this](int64_t ms) {
            std::unique_lock<std::mutex> lock(mu_);
            // Set and announced before the wait, so waitSleeping() can see a thread that is
            // blocked here. When the clock is not held, the wait returns without giving up the
            // mutex and the flag is cleared again under the same lock, so only a held sleep can be
            // observed from outside.
            sleeping_ = true;
            cv_.notify_all();
            cv_.wait(lock, [this] { return !held_; });
            sleeping_ = false;
            sleeps_.push_back(ms);
            // Time advances only after the hold ends. While the clock is held, now() stands still,
            // and the sleep in progress is not yet in the list.
            now_ += ms;
        };
        t.posted = [this](const QString& text, int64_t ms) {
            // Called with the text and its time by the code under test, while the test thread may
            // be reading the list, hence the lock.
            std::lock_guard<std::mutex> lock(mu_);
            posts_.push_back({text.toStdString(), ms});
        };
        return t;
    }
    void hold(bool on)
    {
        std::lock_guard<std::mutex> lock(mu_);
        held_ = on;
        cv_.notify_all();
    }
    // Gives up after ten seconds of real time and returns false, so a thread that never reaches a
    // sleep fails the test instead of hanging it. Call hold(true) first, or the sleep may pass
    // unseen.
    bool waitSleeping()
    {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return sleeping_; });
    }
    struct Post {
        std::string text;
        int64_t at;
    };
    // Returns a copy made under the lock, so the caller can walk it while the thread goes on
    // posting.
    std::vector<Post> posts()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return posts_;
    }
    std::vector<int64_t> sleeps()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return sleeps_;
    }
    int64_t now() const { return now_.load(); }

private:
    // Atomic because the time is read without the mutex, both by the timing's now function and by
    // the test through now().
    std::atomic<int64_t> now_{1000000};
    std::mutex mu_;
    std::condition_variable cv_;
    bool held_ = false;
    bool sleeping_ = false;
    std::vector<Post> posts_;
    std::vector<int64_t> sleeps_;
};

// Counts the calls instead of acting on them, so a test can tell exactly one notice from none or
// from a repeated one.
struct RecordingDelegate : WizardDelegate {
    void wizardDone(Wizard*) override { ++done; }
    void wizardTerminate(QObject*) override { ++terminated; }
    int done = 0;
    int terminated = 0;
};

// Tests the condition first, then alternates Qt's events and the main run loop's pending work
// between checks. Both are served here because no application loop runs during a test. Returns
// false if the condition never came true within the limit of Eventually.
bool Pump(const std::function<bool()>& done)
{
    return done() || testsupport::Eventually([&] {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        UI_MainRunLoop()->runPending();
        return done();
    });
}

// Gives each test its own node and configuration folders, fake driver, started client library and
// fake clock. It owns the one board list and the one wizard a test may create.
class FlashkinTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/flashkin_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        // The environment is set before the fake driver and the client library start, so neither
        // begins with the folders of the user who runs the tests.
        setenv("HALCYX_DEV_DIR", (root_ + "/nodes").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        driver_ = FakeDriver_Create(nullptr);
        ASSERT_NE(driver_, nullptr);
        ZetStartLibraries(ZetLibraries::Local);
        const FlashkinTiming t = clock_.timing();
        FlashkinProgressPage_SetTiming(&t);
    }
    void TearDown() override
    {
        // A test that stopped at a failed assertion may have left the clock held, and a thread
        // blocked in its sleep could never finish. So the clock is released before the wizard
        // goes.
        clock_.hold(false);
        if (wizard_) wizard_->release();
        // Deletions put off with deleteLater wait for an event loop, and none runs here. They are
        // carried out now, while the boards the wizard was built over still exist; the list is
        // freed on the next line.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        FlashkinWizard_FreeBoards(boards_, count_);
        FlashkinProgressPage_SetTiming(nullptr);
        ZetStopLibraries(ZetLibraries::Local);
        FakeDriver_Delete(driver_);
        unsetenv("HALCYX_DEV_DIR");
        std::string cmd = "rm -rf '" + root_ + "'";
        (void)system(cmd.c_str());
    }
    FakeGrabber* AddBoard(int index, const char* serial, uint32_t status)
    {
        static const char* const video[] = {"halcyx60"};
        FakeGrabber* b = FakeDriver_AddBoard(driver_, index, serial, video, 1, nullptr, 0);
        FakeGrabber_SetBoardStatus(b, status);
        return b;
    }
    // Overwrites the list and its count, and TearDown frees only the last one. A test therefore
    // calls either Find() or MakeWizard(), which calls it too, and only once.
    void Find() { boards_ = FlashkinWizard_GetUpgradableBoards(&count_); }
    void MakeWizard()
    {
        Find();
        wizard_ = FlashkinWizard::upgradeWizardWithBoards(boards_, count_);
        ASSERT_NE(wizard_, nullptr);
        wizard_->setDelegate(&delegate_);
        wizard_->show();
    }
    QAbstractItemModel* Table() const { return wizard_->iBoardTable->model(); }
    // Sets the check box through the model, in the check-state role of column 0. The row is the
    // position in the list of upgradable boards, not the board's index in the driver.
    void Check(int row, bool on)
    {
        Table()->setData(Table()->index(row, 0), on ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole);
    }
    // Starts the upgrade and waits for the closing page.
    void Upgrade()
    {
        // The forward button starts an upgrade only from this page with a board selected; on the
        // page for no boards it ends the wizard. A failed assertion here leaves only this helper,
        // and the test goes on with its own checks.
        ASSERT_EQ(wizard_->currentPage(), wizard_->iReadyToUpgradePage);
        wizard_->iForwardButton->click();
        ASSERT_TRUE(Pump([&] { return wizard_->iProgressPage->state() == WizardPageFinished; }));
    }
    std::vector<std::string> Texts()
    {
        std::vector<std::string> texts;
        for (const auto& p : clock_.posts()) texts.push_back(p.text);
        return texts;
    }

    std::string root_;
    FakeDriver* driver_ = nullptr;
    FakeClock clock_;
    ImbrexBoard** boards_ = nullptr;
    int count_ = 0;
    FlashkinWizard* wizard_ = nullptr;
    RecordingDelegate delegate_;
};

// ---- Finding the boards -----------------------------------------------------------------

TEST_F(FlashkinTest, ListsOnlyBoardsWhoseStatusAsksForAnUpgrade)
{
    AddBoard(0, "SIM000100", ZET_BOARD_UPGRADE_REQUIRED);
    FakeGrabber* current = AddBoard(2, "SIM000102", 0);
    AddBoard(5, "SIM000105", ZET_BOARD_UPGRADE_REQUIRED | 0x41);  // other bits do not count
    FakeGrabber* failed = AddBoard(6, "SIM000106", ZET_BOARD_UPGRADE_FAILED);
    FakeGrabber* unreadable = AddBoard(7, "SIM000107", ZET_BOARD_UPGRADE_REQUIRED);
    // The status would ask for an upgrade, but reading it fails, so the board must be left out and
    // not taken for an upgradable one.
    FakeGrabber_SetError(unreadable, HALCYX_IOC_BOARD_STATUS, DEVNODE_EIO);

    Find();
    // Fatal, because the next lines index the list. The boards come in driver order, so index 0 is
    // followed by index 5.
    ASSERT_EQ(count_, 2);
    EXPECT_STREQ(ImbrexBoard_GetSN(boards_[0]), "SIM000100");
    EXPECT_STREQ(ImbrexBoard_GetSN(boards_[1]), "SIM000105");
    // The search opens boards to read their status. Those it turns down must be closed again, or
    // they would stay in use after the search.
    for (FakeGrabber* gone : {current, failed, unreadable}) EXPECT_TRUE(FakeGrabber_WaitAllClosed(gone));
}

TEST_F(FlashkinTest, NoBoardToUpgradeGivesNoList)
{
    AddBoard(1, "SIM000101", 0);
    Find();
    // Both results matter: a null list with count 0 is also what the wizard is given when nothing
    // needs an upgrade.
    EXPECT_EQ(boards_, nullptr);
    EXPECT_EQ(count_, 0);
}

// ---- Pages and the board table ------------------------------------------------------------

TEST_F(FlashkinTest, WithoutBoardsTheWizardStartsOnTheNothingPage)
{
    MakeWizard();
    EXPECT_EQ(wizard_->currentPage(), wizard_->iNothingToUpgradePage);
    EXPECT_EQ(wizard_->iForwardButton->text(), QStringLiteral("Done"));
    EXPECT_FALSE(wizard_->iBackButton->isEnabled());
    wizard_->iForwardButton->click();
    EXPECT_EQ(delegate_.done, 1);
}

TEST_F(FlashkinTest, BoardTableListsEveryBoardSelected)
{
    AddBoard(0, "SIM000100", ZET_BOARD_UPGRADE_REQUIRED);
    AddBoard(3, "SIM000103", ZET_BOARD_UPGRADE_REQUIRED);
    MakeWizard();
    QAbstractItemModel* t = Table();
    ASSERT_EQ(t->rowCount(), 2);
    ASSERT_EQ(t->columnCount(), 3);
    const char* ids[] = {"selected", "image", "serial"};
    // The columns are identified by the ids in the header's user role, so the check does not
    // depend on visible titles.
    for (int c = 0; c < 3; c++) EXPECT_EQ(t->headerData(c, Qt::Horizontal, Qt::UserRole).toString(), ids[c]);
    for (int r = 0; r < 2; r++) {
        EXPECT_EQ(t->data(t->index(r, 0), Qt::CheckStateRole).toInt(), Qt::Checked);
        EXPECT_TRUE(t->flags(t->index(r, 0)) & Qt::ItemIsUserCheckable);
        EXPECT_FALSE(t->flags(t->index(r, 2)) & Qt::ItemIsUserCheckable);
        EXPECT_FALSE(t->data(t->index(r, 1), Qt::DecorationRole).value<QPixmap>().isNull());
    }
    // Row 1 is the board with driver index 3: rows follow the list and leave no gaps for unused
    // indexes.
    EXPECT_EQ(t->data(t->index(1, 2), Qt::DisplayRole).toString(), QStringLiteral("SIM000103"));
    EXPECT_FALSE(t->setData(t->index(1, 2), QStringLiteral("x"), Qt::EditRole));
    EXPECT_EQ(wizard_->iForwardButton->text(), QStringLiteral("Continue"));
    // The list has rows 0 and 1, so row 2 is just past the end and -1 just before the start. Both
    // must be answered without reading the list.
    EXPECT_FALSE(wizard_->boardSelectedAt(2));
    EXPECT_EQ(wizard_->boardAt(-1), nullptr);
}

TEST_F(FlashkinTest, ClearingEveryCheckBoxEndsTheWizardWithoutUpgrading)
{
    FakeGrabber* a = AddBoard(0, "SIM000100", ZET_BOARD_UPGRADE_REQUIRED);
    FakeGrabber* b = AddBoard(1, "SIM000101", ZET_BOARD_UPGRADE_REQUIRED);
    MakeWizard();
    Check(0, false);
    // One board is still selected, so the button keeps offering the upgrade. It changes only when
    // the last check box is cleared.
    EXPECT_EQ(wizard_->iForwardButton->text(), QStringLiteral("Continue"));
    Check(1, false);
    EXPECT_EQ(wizard_->iForwardButton->text(), QStringLiteral("Done"));
    EXPECT_EQ(Table()->data(Table()->index(1, 0), Qt::CheckStateRole).toInt(), Qt::Unchecked);
    wizard_->iForwardButton->click();
    EXPECT_EQ(delegate_.done, 1);
    EXPECT_EQ(wizard_->currentPage(), wizard_->iReadyToUpgradePage);
    // The command counts prove that the boards were not touched; the unchanged page alone would
    // not show it.
    EXPECT_EQ(FakeGrabber_CommandCount(a, HALCYX_IOC_UPGRADE_START), 0);
    EXPECT_EQ(FakeGrabber_CommandCount(b, HALCYX_IOC_UPGRADE_START), 0);
}

// ---- One board, every outcome -------------------------------------------------------------

struct OutcomeCase {
    const char* name;
    uint32_t total, step, result;  // the board's upgrade (fake driver)
    uint32_t failingCommand;       // fails with EIO (0: none)
    bool upgraded;
    int polls;                     // 50 ms sleeps while running
    int bar;                       // the progress bar at the end (of 1000)
};
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class FlashkinOutcome : public FlashkinTest, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(FlashkinOutcome, ThreadReportsAndKeepsTheResult)
{
    const OutcomeCase& c = GetParam();
    // At 50 ms a poll, the stuck board is given up after 5000 / 50 = 100 polls, the count its case
    // expects. The shorter limit replaces the one set in SetUp and must be in place before the
    // upgrade starts.
    const int64_t limit = 5000;
    const FlashkinTiming t = clock_.timing(limit);
    FlashkinProgressPage_SetTiming(&t);
    FakeGrabber* b = AddBoard(4, "SIM000104", ZET_BOARD_UPGRADE_REQUIRED);
    FakeGrabber_SetUpgrade(b, c.total, c.step, c.result);
    MakeWizard();
    // Set only after the wizard is made. An unreadable status during the search would keep the
    // board off the list, and the case would never reach the upgrade.
    if (c.failingCommand) FakeGrabber_SetError(b, c.failingCommand, DEVNODE_EIO);
    const int64_t started = clock_.now();
    Upgrade();

    const std::string last = c.upgraded ? "Done." : "Failed to upgrade SIM000104";
    EXPECT_EQ(Texts(), (std::vector<std::string>{"Upgrading SIM000104", last}));
    EXPECT_EQ(wizard_->iProgressPage->failedBoards().isEmpty(), c.upgraded);
    EXPECT_EQ(wizard_->iProgressPage->iStatusText->text().toStdString(), last);
    int polls = 0;
    // Counts only sleeps of exactly 50 ms. The list also holds the sleeps that keep a status text
    // on show, and these must not count as polls.
    for (int64_t s : clock_.sleeps()) polls += s == 50;
    EXPECT_EQ(polls, c.polls);
    if (c.step == 0) {
        EXPECT_GE(clock_.now() - started, limit);  // gave up at the limit
    }
    EXPECT_EQ(wizard_->iProgressPage->iProgressIndicator->value(), c.bar);

    // The closing page tells the result: its title says whether the upgrade
    // failed, and after success that the driver starts the board again by
    // itself (the user restarts nothing).
    EXPECT_EQ(wizard_->currentPage()->objectName(), QStringLiteral("iFinishedPage"));
    const QString result = wizard_->iProgressPage->iResultText->text();
    EXPECT_EQ(result.contains(QStringLiteral("SIM000104")), !c.upgraded) << result.toStdString();
    EXPECT_EQ(wizard_->iProgressPage->iResultTitle->text(),
              c.upgraded ? QStringLiteral("Firmware upgrade finished") : QStringLiteral("Firmware upgrade failed"));
    EXPECT_EQ(result.contains(QStringLiteral("The driver starts the boards again")), c.upgraded) << result.toStdString();
    EXPECT_FALSE(result.contains(QStringLiteral("Restart the computer"))) << result.toStdString();
    EXPECT_EQ(wizard_->iForwardButton->text(), QStringLiteral("Done"));
    EXPECT_FALSE(wizard_->iBackButton->isEnabled());
    EXPECT_TRUE(wizard_->canTerminate());
}

// The bar shows bytes written, not success: a board that writes all 100 and then reports failure
// still ends at 1000, while a refused start leaves it at 0.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, FlashkinOutcome,
    testing::Values(OutcomeCase{"Succeeds", 100, 10, ZET_BOARD_UPGRADE_DONE, 0, true, 10, 1000},
                    OutcomeCase{"FinishedAtFirstPoll", 64, 64, ZET_BOARD_UPGRADE_DONE, 0, true, 1, 1000},
                    OutcomeCase{"DriverReportsFailure", 100, 50, ZET_BOARD_UPGRADE_FAILED, 0, false, 2, 1000},
                    OutcomeCase{"StartRefused", 100, 10, ZET_BOARD_UPGRADE_DONE, HALCYX_IOC_UPGRADE_START, false, 0, 0},
                    // The progress read after the loop still counts (10 of 100).
                    OutcomeCase{"StatusUnreadable", 100, 10, ZET_BOARD_UPGRADE_DONE, HALCYX_IOC_BOARD_STATUS, false,
                                0, 100},
                    OutcomeCase{"StuckBoardTimesOut", 100, 0, ZET_BOARD_UPGRADE_DONE, 0, false, 100, 0}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return std::string(info.param.name); });

// ---- Two boards ---------------------------------------------------------------------------

TEST_F(FlashkinTest, TwoBoardsShowCombinedProgressAndTextsHeldOneSecondEach)
{
    FakeGrabber* a = AddBoard(0, "SIM000100", ZET_BOARD_UPGRADE_REQUIRED);
    FakeGrabber* b = AddBoard(1, "SIM000101", ZET_BOARD_UPGRADE_REQUIRED);
    FakeGrabber_SetUpgrade(a, 100, 20, ZET_BOARD_UPGRADE_DONE);
    // The different totals show that progress is summed over the boards and not averaged. With 100
    // of 100 and 0 of 300 written, the bar is 1000 * 100 / 400 = 250; the mean of the two boards
    // would be 500.
    FakeGrabber_SetUpgrade(b, 300, 20, ZET_BOARD_UPGRADE_DONE);
    FakeGrabber_SetError(b, HALCYX_IOC_UPGRADE_START, DEVNODE_EBUSY);
    MakeWizard();
    const int64_t started = clock_.now();
    Upgrade();

    EXPECT_EQ(Texts(), (std::vector<std::string>{"Upgrading SIM000100", "Done.", "Upgrading SIM000101",
                                                 "Failed to upgrade SIM000101"}));
    // The first text is not among the recorded posts, so the time before the click stands in for
    // the moment it appeared.
    int64_t previous = started;  // "Initializing"
    for (const auto& p : clock_.posts()) {
        EXPECT_GE(p.at - previous, 1000) << p.text;
        previous = p.at;
    }
    EXPECT_GE(clock_.now() - previous, 1000);  // the last text is held too
    // 100 of 100 written on the first board, 0 of 300 on the second.
    EXPECT_EQ(wizard_->iProgressPage->iProgressIndicator->value(), 250);
    EXPECT_EQ(wizard_->iProgressPage->failedBoards(), QStringList{QStringLiteral("SIM000101")});
    // One board failed: so did the upgrade.
    EXPECT_EQ(wizard_->iProgressPage->iResultTitle->text(), QStringLiteral("Firmware upgrade failed"));
}

TEST_F(FlashkinTest, UnselectedBoardIsLeftAlone)
{
    FakeGrabber* a = AddBoard(0, "SIM000100", ZET_BOARD_UPGRADE_REQUIRED);
    FakeGrabber* b = AddBoard(1, "SIM000101", ZET_BOARD_UPGRADE_REQUIRED);
    FakeGrabber_SetUpgrade(a, 100, 50, ZET_BOARD_UPGRADE_DONE);
    FakeGrabber_SetUpgrade(b, 100, 50, ZET_BOARD_UPGRADE_DONE);
    MakeWizard();
    Check(0, false);
    Upgrade();
    EXPECT_EQ(FakeGrabber_CommandCount(a, HALCYX_IOC_UPGRADE_START), 0);
    // Not even the progress of the unselected board is asked for, so its 100 bytes cannot enter
    // the total.
    EXPECT_EQ(FakeGrabber_CommandCount(a, HALCYX_IOC_UPGRADE_PROGRESS), 0);
    EXPECT_EQ(FakeGrabber_CommandCount(b, HALCYX_IOC_UPGRADE_START), 1);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"Upgrading SIM000101", "Done."}));
}

// ---- Busy ---------------------------------------------------------------------------------

TEST_F(FlashkinTest, RunningUpgradeRefusesCloseAndQuit)
{
    FakeGrabber* a = AddBoard(0, "SIM000100", ZET_BOARD_UPGRADE_REQUIRED);
    FakeGrabber_SetUpgrade(a, 100, 10, ZET_BOARD_UPGRADE_DONE);
    MakeWizard();
    // Held before the click, so the thread stops in its very first sleep and the page stays busy
    // for as long as the checks below need.
    clock_.hold(true);
    wizard_->iForwardButton->click();
    ASSERT_TRUE(clock_.waitSleeping());
    EXPECT_EQ(wizard_->currentPage(), wizard_->iProgressPage);
    EXPECT_EQ(wizard_->iProgressPage->state(), WizardPageBusy);
    EXPECT_EQ(wizard_->iProgressPage->iStatusText->text(), QStringLiteral("Initializing"));
    EXPECT_FALSE(wizard_->iForwardButton->isEnabled());
    EXPECT_FALSE(wizard_->iBackButton->isEnabled());
    // Tries both ways out, closing the window and terminating the wizard. Neither may reach the
    // delegate, or the application could end in the middle of writing firmware.
    EXPECT_FALSE(wizard_->iWindow->close());
    wizard_->terminate(nullptr);
    EXPECT_EQ(delegate_.done + delegate_.terminated, 0);
    QAction* quit = nullptr;
    // Finds the quit item by its action name and not its visible text; if several items matched,
    // the last would be used.
    for (QAction* item : wizard_->iWindow->findChildren<QAction*>())
        if (item->property("action").toString() == QLatin1String("terminate:")) quit = item;
    ASSERT_NE(quit, nullptr);
    EXPECT_FALSE(quit->isEnabled());

    clock_.hold(false);
    ASSERT_TRUE(Pump([&] { return wizard_->iProgressPage->state() == WizardPageFinished; }));
    EXPECT_TRUE(quit->isEnabled());
    // The same close that was refused before is now accepted and reported once, so the refusal
    // hangs on the busy state alone.
    EXPECT_TRUE(wizard_->iWindow->close());
    EXPECT_EQ(delegate_.done, 1);
}

// ---- The program -----------------------------------------------------------------------

TEST(FlashkinProgram, CarriesItsInterfaceFileAndPictures)
{
    for (const char* name : {"0-Window.ui", "2-ProgressPage.ui",
                             "4-NothingPage.ui", "TormelBoard.png", "DotBlue.png", "DotGrayDisabled.png"})
        EXPECT_TRUE(UiTestProgramCarries(FLASHKIN_PROGRAM, name)) << name;
}

struct ArgsCase {
    const char* name;
    std::vector<const char*> args;  // after the program's name
    bool silent;
};
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class SilentCheckArgs : public testing::TestWithParam<ArgsCase> {};

TEST_P(SilentCheckArgs, OnlyTheExactFirstArgumentMakesTheRunSilent)
{
    std::vector<char*> argv{const_cast<char*>("Flashkin")};
    for (const char* a : GetParam().args) argv.push_back(const_cast<char*>(a));
    // Ends the array with a null pointer, as main receives it. The count passed below leaves it
    // out: for "Flashkin --silent-check" the vector has three entries and argc is 2.
    argv.push_back(nullptr);
    EXPECT_EQ(Flashkin_IsSilentCheck(int(argv.size()) - 1, argv.data()), GetParam().silent);
}

// The comparison covers the whole of argument 1, so a longer word, a single dash or the right word
// in second place does not count.
INSTANTIATE_TEST_SUITE_P(Arguments, SilentCheckArgs,
                         testing::Values(ArgsCase{"Exact", {"--silent-check"}, true},
                                         ArgsCase{"WithMore", {"--silent-check", "-x"}, true},
                                         ArgsCase{"None", {}, false},
                                         ArgsCase{"Second", {"-x", "--silent-check"}, false},
                                         ArgsCase{"Prefix", {"--silent-checking"}, false},
                                         ArgsCase{"SingleDash", {"-silent-check"}, false}),
                         [](const testing::TestParamInfo<ArgsCase>& info) { return std::string(info.param.name); });

TEST_F(FlashkinTest, SilentCheckExitsAtOnceWithoutAWindowWhenNoBoardNeedsIt)
{
    AddBoard(0, "SIM000100", 0);
    // Without a display: a window would make the program fail.
    std::vector<std::string> env;
    // The child gets this process's environment, including the private node folder from SetUp, so
    // it finds the fake board. That board's status is 0, so Flashkin_Main has count 0 in a silent
    // run, never creates its UiApplication and returns 0.
    for (char** e = environ; *e; ++e) {
        const std::string v = *e;
        // rfind with position 0 matches only at the start of the string, which makes it a prefix
        // test. The platform variable goes too, since an offscreen setting would let a window open
        // without any display.
        if (v.rfind("QT_QPA_PLATFORM=", 0) == 0 || v.rfind("DISPLAY=", 0) == 0 ||
            v.rfind("WAYLAND_DISPLAY=", 0) == 0)
            continue;
        env.push_back(v);
    }
    std::vector<char*> envp;
    // The pointers are taken only once `env` is complete, because adding a string could move the
    // earlier ones. `env` must also live until the spawn.
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    char program[] = FLASHKIN_PROGRAM;
    char flag[] = "--silent-check";
    char* argv[] = {program, flag, nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program, nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}


// ---- Against the driver host ------------------------------------------------------------

#ifdef QUENSA
// A second-generation board of the driver host whose FPGA image is old: the
// wizard lists it, upgrades it through the board's commands, and the host
// starts the board again on its new image.
TEST(FlashkinDriverHost, UpgradesTheBoardAndTheHostStartsItAgain)
{
    char tmpl[] = "/tmp/flashkin_host_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = tmpl;
    const std::string conf = root + "/quensa.conf", out = root + "/out.txt", err = root + "/err.txt";
    // The temporary stream is flushed and closed at the end of this statement, so the
    // configuration is complete before the host starts.
    std::ofstream(conf) << "Board.0.Model = \"gen2\"\nBoard.0.Serial = 1001\nBoard.0.Firmware = \"old\"\n";
    const std::string nodes = root + "/nodes";
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    // The host's output goes to files: the first is watched for the word that says it is ready,
    // the second is searched for sanitizer reports at the end.
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char* argv[] = {const_cast<char*>(QUENSA), const_cast<char*>("--dir"), const_cast<char*>(nodes.c_str()),
                    const_cast<char*>(conf.c_str()), nullptr};
    pid_t host = -1;
    ASSERT_EQ(posix_spawn(&host, QUENSA, &files, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&files);
    // A file that does not exist yet reads as an empty string, so polling may begin before the
    // host has written anything.
    const auto readFile = [](const std::string& path) {
        std::ifstream f(path);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    };
    testsupport::Eventually([&] { return readFile(out).find("serving") != std::string::npos; });
    // The result of the wait above is dropped, so the condition is checked again here, and a host
    // that failed to start shows its error output.
    ASSERT_NE(readFile(out).find("serving"), std::string::npos) << readFile(err);

    setenv("HALCYX_DEV_DIR", nodes.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    ZetStartLibraries(ZetLibraries::Local);
    int count = 0;
    ImbrexBoard** boards = FlashkinWizard_GetUpgradableBoards(&count);
    ASSERT_EQ(count, 1);
    // The serial number 1001 from the configuration appears with a prefix and padded to six
    // digits.
    EXPECT_STREQ(ImbrexBoard_GetSN(boards[0]), "Lyd001001");
    FlashkinWizard* wizard = FlashkinWizard::upgradeWizardWithBoards(boards, count);
    ASSERT_NE(wizard, nullptr);
    RecordingDelegate delegate;
    wizard->setDelegate(&delegate);
    wizard->show();
    // This test installs no fake clock, so the sleeps and text holds of the upgrade take real
    // time.
    wizard->iForwardButton->click();
    // The upgrade of a whole image under the sanitizers: a longer safety net.
    testsupport::Eventually(
        [&] {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            UI_MainRunLoop()->runPending();
            return wizard->iProgressPage->state() == WizardPageFinished;
        },
        120000);
    EXPECT_EQ(wizard->iProgressPage->state(), WizardPageFinished);
    EXPECT_TRUE(wizard->iProgressPage->failedBoards().isEmpty());
    wizard->release();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    FlashkinWizard_FreeBoards(boards, count);

    // Started again on the new image: no board asks for an upgrade any more,
    // and the board reports neither a required nor a finished upgrade.
    int left = 1;
    ImbrexBoard* board = nullptr;
    testsupport::Eventually([&] {
        // Only the count is wanted, so the list is freed at once. The search is repeated each
        // round because the board is away while the host restarts it.
        ImbrexBoard** again = FlashkinWizard_GetUpgradableBoards(&left);
        FlashkinWizard_FreeBoards(again, left);
        for (int i = 0; i < 64 && !board; i++) {
            ImbrexBoard* b = ImbrexBoard_OpenIndex(i);
            // Starts with all bits set, so the value can pass the mask test only after a
            // successful read has replaced it.
            uint32_t status = ~0u;
            if (b && strcmp(ImbrexBoard_GetSN(b), "Lyd001001") == 0 &&
                ImbrexBoard_Ioctl(b, HALCYX_IOC_BOARD_STATUS, &status) && !(status & ZET_BOARD_UPGRADE_MASK))
                board = b;
            else if (b)
                ImbrexBoard_ReleaseRef(b);
        }
        return board != nullptr;
    });
    EXPECT_EQ(left, 0);
    ASSERT_NE(board, nullptr);
    // Its VGA/DVI grabber captures the HDMI source by DMA.
    Imbrexor* vga = ImbrexBoard_OpenVideo(board, 1);
    ASSERT_NE(vga, nullptr);
    ioctl_videomode mode{};
    EXPECT_TRUE(Imbrex_DetectVideoMode(vga, &mode));
    EXPECT_EQ(mode.width, 1920);
    ioctl_grabframe2* frame = Imbrex_Frame(vga, ZetFormat_RGB24, nullptr);
    ASSERT_NE(frame, nullptr);
    // Three bytes for each pixel: 1920 * 1080 * 3 = 6220800.
    EXPECT_EQ(frame->image_len, 1920u * 1080 * 3);
    // Given back in reverse order of opening: the frame, then its grabber, then the board.
    Imbrex_Release(vga, frame);
    Imbrex_Close(vga);
    ImbrexBoard_ReleaseRef(board);

    ZetStopLibraries(ZetLibraries::Local);
    unsetenv("HALCYX_DEV_DIR");
    // The library is stopped before the host it talks to. The host must catch the signal and exit
    // with 0, since a process killed by the signal would not satisfy WIFEXITED below.
    kill(host, SIGTERM);
    int status = 0;
    waitpid(host, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readFile(err).find("Sanitizer"), std::string::npos) << readFile(err);
    (void)system(("rm -rf '" + root + "'").c_str());
}
#endif

} // namespace
