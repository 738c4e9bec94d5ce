// The uninstaller's wizard offscreen, against a temporary root through the
// real helper: the listing page with its details, the removal to the end with
// the bar and the fading picture, refused consent, nothing to uninstall, and
// quitting refused while files are being removed.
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
#include <fstream>
#include <condition_variable>
#include <mutex>

namespace {

UI_TEST_APPLICATION("uninstall_app_tests", "org.halcyx.UninstallTest");

bool Pump(const std::function<bool()>& done)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 10000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        UI_MainRunLoop()->runPending();
        if (!done()) QThread::msleep(1);
    }
    return done();
}

class UninstallAppTest : public testing::Test {
protected:
    void Make(bool withPackage, int rootMode, const char* launcher = "launcher")
    {
        ASSERT_TRUE(t_.Make(withPackage));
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
    Hold(false);
    ASSERT_TRUE(PumpToPage("iFinishedPage"));
    EXPECT_TRUE(quit->isEnabled());
}

} // namespace
