// The update panel offscreen: its interface file loads with every outlet and
// action, a manual check shows progress and then the offer, and the user's
// check box and cancel button decline the version through the controller,
// and a download that no browser can open names its page.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <cstdlib>

#include "common/user/tests/http_server.h"
#include "mac/gui/ZetUpdatePanel.h"

namespace {

class AppEnvironment : public testing::Environment {
public:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        static int argc = 1;
        static char name[] = "zetgui_update_ui_tests";
        static char* argv[] = {name, nullptr};
        app_ = std::make_unique<UiApplication>(argc, argv, QStringLiteral("org.halcyx.CaptureTest"));
    }
    void TearDown() override { app_.reset(); }
    std::unique_ptr<UiApplication> app_;
};
const testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new AppEnvironment);

// A panel and its controller against a server that offers version 3.31.2
// with the download page https://127.0.0.1/dl.
class UpdatePanel : public testing::Test {
protected:
    void SetUp() override {
        ZetUpdateCheck::setMinimumDuration(std::chrono::milliseconds(0));
        panel = ZetUpdatePanelWindow::panelWithBundle(nullptr);
        ASSERT_TRUE(panel);
        defaults->setString(ZetUpdateServerKey, server.Base());
        defaults->setDouble(ZetUpdateLastCheckKey, host.now() - 10);
        defaults->setBool(ZetUpdateLastCheckSuccessfulKey, true);
        controller = std::make_shared<ZetUpdateCheckController>(&host, panel.get(), defaults);
        panel->setController(controller);
        controller->awakeFromNib();
    }
    void TearDown() override { ZetUpdateCheck::setMinimumDuration(std::chrono::milliseconds(2000)); }

    TestServer server{[](int fd, const std::string&) {
        TestServer::Send(fd, TestServer::Response("200 OK", "common.version=3.31.2\ncommon.url=https://127.0.0.1/dl\n"));
    }};
    std::unique_ptr<ZetUpdatePanelWindow> panel;
    UiRunLoop loop{UiRunLoop::Clock::Manual};
    ZetUpdateRunLoopHost host{&loop, [](ZetUpdateIdentity* out) {
                                  *out = ZetUpdateIdentity{0x22, "GRAB01"};
                                  return true;
                              }};
    std::shared_ptr<ZetMemoryDefaults> defaults = std::make_shared<ZetMemoryDefaults>();
    std::shared_ptr<ZetUpdateCheckController> controller;
};

TEST_F(UpdatePanel, ManualCheckOfferAndDecline) {
    EXPECT_TRUE(controller->timerPending());
    EXPECT_FALSE(panel->visible());

    controller->checkForUpdates();
    EXPECT_TRUE(panel->visible());
    EXPECT_EQ(panel->iUpdateText->text(), QStringLiteral("Checking for updates..."));
    EXPECT_EQ(panel->iCancelButton->text(), QStringLiteral("Stop"));
    EXPECT_TRUE(panel->iUpdateProgress->isVisible());
    if (const char* shot = std::getenv("UPDATE_PANEL_SHOT")) panel->iUpdatePanel->grab().save(QString(shot) + "-checking.png");

    ASSERT_TRUE(loop.runUntil([&] { return !panel->iUpdateProgress->isVisible(); }));
    EXPECT_EQ(panel->iUpdateText->text(),
              QStringLiteral("A new version of Norvane software (3.31.2) is available. Would you like to download it now?"));
    EXPECT_EQ(panel->iCancelButton->text(), QStringLiteral("No"));
    EXPECT_TRUE(panel->iUpdateButton->isVisible());
    EXPECT_FALSE(panel->iCheckBox->isVisible());  // a manual check offers no decline
    if (const char* shot = std::getenv("UPDATE_PANEL_SHOT")) panel->iUpdatePanel->grab().save(QString(shot) + "-offer.png");

    // The user ticks the box (shown here as for an automatic check) and says No.
    panel->setCheckBoxHidden(false);
    panel->iCheckBox->click();
    ASSERT_TRUE(panel->checkBoxOn());
    QTest::mouseClick(panel->iCancelButton, Qt::LeftButton);
    EXPECT_FALSE(panel->visible());
    EXPECT_FALSE(controller->checking());
    std::string declined;
    ASSERT_TRUE(defaults->getString(ZetUpdateDontAskVersionKey, &declined));
    EXPECT_EQ(declined, "3.31.2");
    EXPECT_TRUE(controller->timerPending());
}

// The download asked for without a browser: the panel closes and a window
// of its own names the download page.
TEST_F(UpdatePanel, DownloadWithoutABrowserNamesThePage) {
    controller->checkForUpdates();
    ASSERT_TRUE(loop.runUntil([&] { return panel->iUpdateButton->isVisible(); }));
    UI_SetURLOpener([](const QUrl&) { return false; });
    QTest::mouseClick(panel->iUpdateButton, Qt::LeftButton);
    UI_SetURLOpener(nullptr);
    EXPECT_FALSE(panel->visible());
    QMessageBox* box = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QStringLiteral("UiOpenURLFailure") && w->isVisible()) box = qobject_cast<QMessageBox*>(w);
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->text().contains(QStringLiteral("https://127.0.0.1/dl"))) << box->text().toStdString();
    box->close();
}

}  // namespace
