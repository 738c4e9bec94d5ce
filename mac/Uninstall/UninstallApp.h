// The uninstaller's wizard: the start page that lists the package receipt on
// a thread of its own, the progress page that starts the privileged helper
// (the user's consent) on another and then removes the receipt's services,
// driver hosts, files and folders on a third while the picture fades, and
// the program's start with its relaunch from a temporary copy.
//
// Interface file "Uninstall" (a folder of .ui files in the main bundle): the
// wizard window (Wizard.h), the pages iStartPage (class UninstallStartPage:
// "statusText", "initProgress", "detailsButton" with action "details:" aimed
// at the page, "detailsView", "detailsText", "nothingPage"), iProgressPage
// (class UninstallProgressPage: "statusText", "stepText",
// "progressIndicator", "fadingImage" of class FadeImageView, "authFailedPage")
// and the nothing-to-uninstall, authorization-failed and closing pages.
#pragma once

#include "mac/Uninstall/FadeImageView.h"
#include "mac/Uninstall/UninstallCore.h"
#include "mac/common/Wizard/Wizard.h"
#include "platform/auth/auth.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// Where the pages find the receipt and the helper (by default those of the
// install the running program belongs to, Uninstall_InstalledPaths), how
// long the listing shows its spinner at least, and the removal's clock;
// tests and the look program change them before the wizard is made.
struct UninstallSettings {
    std::string receiptPath = Uninstall_InstalledPaths(Uninstall_ProgramPath()).receipt;
    std::string helperPath = Uninstall_InstalledPaths(Uninstall_ProgramPath()).helper;
    int64_t listingHoldMs = 1000;
    std::function<int64_t()> now;            // NULL: TIME_Now
    std::function<void(int64_t ms)> sleep;   // NULL: THREAD_Sleep
};
void Uninstall_SetSettings(const UninstallSettings* settings);  // NULL: the defaults

class UninstallProgressPage;

class UninstallStartPage : public WizardPage {
    Q_OBJECT
public:
    explicit UninstallStartPage(QWidget* parent = nullptr);
    ~UninstallStartPage() override;
    bool bindOutlets(const UiInterface& ui, QString* error) override;
    void awakeFromNib();
    void start() override;
    int state() const override;
    WizardPage* nextPage() const override;
    Q_INVOKABLE void details(QObject* sender);

    QLabel* iStatusText = nullptr;
    QProgressBar* iInitProgress = nullptr;
    QPushButton* iDetailsButton = nullptr;
    QWidget* iDetailsView = nullptr;
    QPlainTextEdit* iDetailsText = nullptr;
    WizardPage* iNothingToUninstallPage = nullptr;

private:
    void pkgutilFilesDone(const UninstallLists& lists);
    bool iNothingToUninstall = false;
    bool iWorking = false;
    std::thread iThread;
};

class UninstallProgressPage : public WizardPage {
    Q_OBJECT
public:
    explicit UninstallProgressPage(QWidget* parent = nullptr);
    ~UninstallProgressPage() override;
    bool bindOutlets(const UiInterface& ui, QString* error) override;
    // Stores the lists and sorts them (main thread, before the removal).
    void setFiles(const std::vector<std::string>& files, const std::vector<std::string>& dirs);
    void start() override;
    int state() const override { return iState; }
    WizardPage* nextPage() const override;
    const UninstallPlan& plan() const { return iPlan; }
    bool authorized() const { return iAuthorized; }
    // What the removal left on disk: each path with the helper's answer.
    // Shown on the closing page in place of the all-removed text.
    const std::vector<std::pair<std::string, std::string>>& failures() const { return iFailures; }

    QLabel* iStatusText = nullptr;
    QLabel* iStepText = nullptr;
    QProgressBar* iProgressIndicator = nullptr;
    FadeImageView* iFadingImage = nullptr;
    WizardPage* iAuthFailedPage = nullptr;

private:
    void authorizationDone(AuthResult result, AuthHelper* helper, const std::string& why);
    void updateProgress(const std::optional<std::string>& text, int step);
    void uninstallDone();
    void Join();

    UninstallPlan iPlan;
    AuthHelper* iHelper = nullptr;  // the granted rights; written on the main thread only
    bool iAuthorized = false;
    std::atomic<bool> iRightsLost{false};
    // Written by the removal thread, read on the main thread after it ended.
    std::vector<std::pair<std::string, std::string>> iFailures;
    int iState = WizardPageWorking;
    QPointer<UninstallProgressPage> iSelf;
    std::thread iThread;
};

// The application delegate is the wizard itself (no delegate: "Done" and the
// Quit item end the application).
class UninstallApp : public Wizard {
    Q_OBJECT
public:
    // NULL when the interface file cannot be loaded.
    static UninstallApp* create(const UiBundle* bundle = nullptr);

    UninstallStartPage* iStartPage = nullptr;
    UninstallProgressPage* iProgressPage = nullptr;

    // Quits as the Quit item does; while quitting is refused (files being
    // removed) it quits as soon as it is allowed again. What a quit signal
    // (SIGTERM, SIGINT, SIGHUP) does.
    void terminateWhenAllowed();
    void pageStateChanged(WizardPage* page) override;

private:
    UninstallApp() = default;
    ~UninstallApp() override;
    bool interfaceLoaded(QString* error) override;
    bool iTerminatePending = false;
};

void Uninstall_RegisterClasses();

// The program: relaunch from a temporary copy unless "--dont-exec" or below
// "/tmp/", then the wizard (main bundle "org.halcyx.Uninstall"), then the
// temporary copy's removal. SIGTERM, SIGINT and SIGHUP quit the wizard the
// normal way (UninstallApp::terminateWhenAllowed, reached through a pipe the
// signal handler writes to), so the copy removes its folder then too: the
// session ends programs with SIGTERM.
int Uninstall_Main(int argc, char** argv);
