// The uninstaller's wizard: the receipt listing page, the progress page with
// its consent and removal threads and the fading picture, and the program's
// start with the relaunch from a temporary copy.
#include "mac/Uninstall/UninstallApp.h"

#include "tobra/s_lib.h"
#include "tobra/s_thread.h"
#include "tobra/s_time.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <pthread.h>
#include <unistd.h>

namespace {

// Runs the uninstall as worker threads that report to the main thread. Uninstall_Main() settles
// where to run from, stores the settings and starts the event loop. The start page lists the
// receipt on a thread and hands files and directories to the progress page, which starts the
// helper on one thread and then removes on a second. Results are posted to the main thread, where
// the pages change widgets, state and next page. Both pages join their thread before starting
// another or going away. The settings must be stored before a page starts, since it copies them
// then.
UninstallSettings& Settings()
{
    static UninstallSettings settings;
    return settings;
}

// Runs `work` on the main thread later, unless the page is gone by then.
template <class Page>
void Post(const QPointer<Page>& page, std::function<void(Page*)> work)
{
    // The test and the call run in one turn on the main thread, so a page deleted there cannot
    // vanish between them.
    UI_PerformOnMainThread(
        [page, work = std::move(work)] {
            if (page) work(page.data());
        },
        false);
}

} // namespace

// Null puts the defaults back. Work already started keeps the copy it took.
void Uninstall_SetSettings(const UninstallSettings* settings)
{
    Settings() = settings ? *settings : UninstallSettings{};
}

// ---- Start page -----------------------------------------------------------------------

UninstallStartPage::UninstallStartPage(QWidget* parent) : WizardPage(parent) {}

UninstallStartPage::~UninstallStartPage()
{
    // A std::thread destroyed while joinable ends the program, so this waits for the listing, hold
    // time included; its posted result then finds no page.
    if (iThread.joinable()) iThread.join();
}

bool UninstallStartPage::bindOutlets(const UiInterface& ui, QString* error)
{
    return WizardPage::bindOutlets(ui, error) && Wizard_BindNamed(this, ui, "statusText", &iStatusText, error) &&
           Wizard_BindNamed(this, ui, "initProgress", &iInitProgress, error) &&
           Wizard_BindNamed(this, ui, "detailsButton", &iDetailsButton, error) &&
           Wizard_BindNamed(this, ui, "detailsView", &iDetailsView, error) &&
           Wizard_BindNamed(this, ui, "detailsText", &iDetailsText, error) &&
           Wizard_BindNamed(this, ui, "nothingPage", &iNothingToUninstallPage, error);
}

void UninstallStartPage::awakeFromNib()
{
    if (!iDetailsText) return;
    iDetailsText->setLineWrapMode(QPlainTextEdit::NoWrap);
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setPointSize(10);
    iDetailsText->setFont(font);
    iDetailsText->setReadOnly(true);
}

void UninstallStartPage::start()
{
    // Assigning to a joinable std::thread would end the program, so an earlier listing is waited
    // for.
    if (iThread.joinable()) iThread.join();
    iWorking = true;
    iNothingToUninstall = false;
    iStatusText->setText(QStringLiteral("Preparing to uninstall..."));
    // An empty range makes the bar show activity without a percentage; pkgutilFilesDone() gives it
    // a real one.
    iInitProgress->setRange(0, 0);
    iInitProgress->show();
    iDetailsView->hide();
    iDetailsButton->hide();
    const QPointer<UninstallStartPage> self(this);
    const UninstallSettings settings = Settings();
    iThread = std::thread([self, settings] {
        const int64_t started = settings.now ? settings.now() : TIME_Now();
        UninstallLists lists = Uninstall_ListReceipt(settings.receiptPath);
        const int64_t elapsed = (settings.now ? settings.now() : TIME_Now()) - started;
        // Keeps the preparing text up for a minimum time: with a hold of 1000 ms and a listing of
        // 300, it sleeps 700. A clock that went backwards gives a negative time and the full hold,
        // not a longer one.
        if (elapsed < settings.listingHoldMs) {
            const int64_t rest = elapsed < 0 ? settings.listingHoldMs : settings.listingHoldMs - elapsed;
            if (settings.sleep) settings.sleep(rest);
            else THREAD_Sleep(rest);
        }
        Post<UninstallStartPage>(self, [lists = std::move(lists)](UninstallStartPage* page) {
            page->pkgutilFilesDone(lists);
        });
    });
}

void UninstallStartPage::pkgutilFilesDone(const UninstallLists& lists)
{
    QStringList all;
    for (const std::string& p : lists.all) all.append(QString::fromStdString(p));
    iDetailsText->setPlainText(all.join(QLatin1Char('\n')));
    iInitProgress->setRange(0, 1);
    iInitProgress->hide();
    // The full list only feeds the details; a receipt that leaves neither files nor directories
    // counts as nothing to uninstall.
    iNothingToUninstall = lists.files.empty() && lists.dirs.empty();
    if (iNothingToUninstall) {
        iStatusText->setText(QStringLiteral("Norvane software is not installed."));
    } else {
        iDetailsButton->show();
        iDetailsButton->setEnabled(true);
        iStatusText->setText(
            QStringLiteral("You will be guided through the steps necessary to uninstall Norvane software."));
        if (auto* progress = qobject_cast<UninstallProgressPage*>(iNextPage)) progress->setFiles(lists.files, lists.dirs);
    }
    // Cleared before the announcement, because state() and nextPage() both read it.
    iWorking = false;
    pageStateChanged();
}

int UninstallStartPage::state() const
{
    if (iWorking) return WizardPageWorking;
    return iNothingToUninstall ? WizardPageFinished : WizardPageIdle;
}

WizardPage* UninstallStartPage::nextPage() const
{
    return iNothingToUninstall && !iWorking ? iNothingToUninstallPage : iNextPage;
}

void UninstallStartPage::details(QObject*)
{
    iDetailsButton->hide();
    iDetailsView->show();
}

// ---- Progress page --------------------------------------------------------------------

UninstallProgressPage::UninstallProgressPage(QWidget* parent) : WizardPage(parent) {}

UninstallProgressPage::~UninstallProgressPage()
{
    // The removal thread uses both this page and the helper, so it must end before either goes.
    Join();
    Auth_Stop(iHelper);
}

void UninstallProgressPage::Join()
{
    if (iThread.joinable()) iThread.join();
}

bool UninstallProgressPage::bindOutlets(const UiInterface& ui, QString* error)
{
    return WizardPage::bindOutlets(ui, error) && Wizard_BindNamed(this, ui, "statusText", &iStatusText, error) &&
           Wizard_BindNamed(this, ui, "stepText", &iStepText, error) &&
           Wizard_BindNamed(this, ui, "progressIndicator", &iProgressIndicator, error) &&
           Wizard_BindNamed(this, ui, "fadingImage", &iFadingImage, error) &&
           Wizard_BindNamed(this, ui, "authFailedPage", &iAuthFailedPage, error);
}

void UninstallProgressPage::setFiles(const std::vector<std::string>& files, const std::vector<std::string>& dirs)
{
    iPlan = Uninstall_SortPaths(files, dirs);
    if (iProgressIndicator) iProgressIndicator->setRange(0, iPlan.maximum());
}

void UninstallProgressPage::start()
{
    // Joined before the old helper is stopped, as a removal may still be sending requests to it.
    // The resets below then let the page start again without leftovers of an earlier run.
    Join();
    iState = WizardPageWorking;
    Auth_Stop(iHelper);
    iHelper = nullptr;
    iAuthorized = false;
    iRightsLost = false;
    iStatusText->setText(QStringLiteral("Authenticating..."));
    iStepText->setText(QString());
    iProgressIndicator->setValue(0);
    if (iFadingImage) iFadingImage->reset();
    iSelf = this;
    const QPointer<UninstallProgressPage> self(this);
    const std::string helperPath = Settings().helperPath;
    iThread = std::thread([self, helperPath] {
        AuthHelper* helper = nullptr;
        std::string why;
        const AuthResult result = Auth_Start(helperPath.c_str(), {}, &helper, &why);
        // A page gone meanwhile cannot take the helper: end it here.
        UI_PerformOnMainThread(
            [self, result, helper, why] {
                if (self) self->authorizationDone(result, helper, why);
                else Auth_Stop(helper);
            },
            false);
    });
    pageStateChanged();
}

void UninstallProgressPage::authorizationDone(AuthResult result, AuthHelper* helper, const std::string& why)
{
    // The thread posted this call as its last act, so the wait is short, and iThread is free for
    // the removal below.
    Join();
    iHelper = helper;
    iAuthorized = result == AUTH_OK;
    iFailures.clear();
    if (!iAuthorized) {
        // A helper that would not serve (or could not be trusted) is no
        // refusal of the user's: say what stopped it.
        if (result == AUTH_FAILED && !why.empty() && iAuthFailedPage) {
            if (auto* title = iAuthFailedPage->findChild<QLabel*>(QStringLiteral("iAuthFailedPageTitle")))
                title->setText(QStringLiteral("Cannot uninstall"));
            if (auto* text = iAuthFailedPage->findChild<QLabel*>(QStringLiteral("iAuthFailedPageText")))
                text->setText(QStringLiteral("The software could not be removed: %1. Nothing was changed. Click Done to quit.")
                                  .arg(QString::fromStdString(why)));
        }
        // Finished with iAuthorized false: nextPage() then leads to the failure page.
        iState = WizardPageFinished;
        pageStateChanged();
        return;
    }
    iStatusText->setText(QStringLiteral("Stopping services..."));
    iState = WizardPageBusy;
    const QPointer<UninstallProgressPage> self(this);
    const UninstallPlan plan = iPlan;
    const UninstallSettings settings = Settings();
    // The thread uses this page directly, which holds because the destructor joins it. It alone
    // touches iFailures and iRightsLost while it runs; uninstallDone() reads them only after
    // joining.
    iThread = std::thread([this, self, plan, settings, helper] {
        UninstallSteps steps;
        // True means go on, even when the helper reported that an item stayed; false means that
        // the request itself did not get through. A request of one word has no path, so its
        // failure is listed as the receipt.
        steps.run = [this, helper](const std::vector<std::string>& request) {
            std::string reply;
            if (Auth_Request(helper, request, &reply) == AUTH_OK) {
                // A failed step goes on, and is told at the end.
                if (Uninstall_RemovalFailed(request, reply))
                    iFailures.emplace_back(request.size() > 1 ? request[1] : std::string("the receipt"), reply);
                return true;
            }
            iRightsLost = true;
            return false;
        };
        steps.progress = [self](const std::optional<std::string>& text, int step) {
            Post<UninstallProgressPage>(self, [text, step](UninstallProgressPage* p) { p->updateProgress(text, step); });
        };
        steps.status = [self](const std::string& text) {
            Post<UninstallProgressPage>(self, [text](UninstallProgressPage* p) {
                p->iStatusText->setText(QString::fromStdString(text));
            });
        };
        steps.now = settings.now;
        steps.sleep = settings.sleep;
        Uninstall_Remove(plan, steps);
        Post<UninstallProgressPage>(self, [](UninstallProgressPage* p) { p->uninstallDone(); });
    });
    pageStateChanged();
}

void UninstallProgressPage::updateProgress(const std::optional<std::string>& text, int step)
{
    if (text) iStepText->setText(QString::fromStdString(*text));
    iProgressIndicator->setValue(step);
    const int maximum = iProgressIndicator->maximum();
    // At step 10 of 40 the visibility is 0.75; at the last step it is 0. The test keeps a maximum
    // of 0 out of the division.
    if (maximum > 0 && iFadingImage) iFadingImage->setVisibility(1.0f - float(step) / float(maximum));
}

void UninstallProgressPage::uninstallDone()
{
    Join();
    Auth_Stop(iHelper);
    iHelper = nullptr;
    // A helper lost midway leads to the failure page instead of the finished one, and skips the
    // list of failures.
    if (iRightsLost) iAuthorized = false;
    if (iAuthorized && !iFailures.empty() && iNextPage) {
        // Never "removed" when something stayed: name what and why.
        constexpr size_t kShown = 12;
        QStringList lines;
        // The two-argument arg() fills both places in one pass, so a %2 inside a path is left as
        // it is.
        for (size_t i = 0; i < iFailures.size() && i < kShown; i++)
            lines.append(QStringLiteral("%1 (%2)").arg(QString::fromStdString(iFailures[i].first),
                                                       QString::fromStdString(iFailures[i].second)));
        // With 15 failures, 12 lines are followed by "and 3 more".
        if (iFailures.size() > kShown) lines.append(QStringLiteral("and %1 more").arg(iFailures.size() - kShown));
        if (auto* title = iNextPage->findChild<QLabel*>(QStringLiteral("iFinishedPageTitle")))
            title->setText(QStringLiteral("Uninstall not complete"));
        if (auto* text = iNextPage->findChild<QLabel*>(QStringLiteral("iFinishedPageText")))
            text->setText(QStringLiteral("These items could not be removed:\n%1\nClick Done to quit.")
                              .arg(lines.join(QLatin1Char('\n'))));
    }
    iState = WizardPageFinished;
    pageStateChanged();
}

WizardPage* UninstallProgressPage::nextPage() const
{
    return iAuthorized ? iNextPage : iAuthFailedPage;
}

// ---- Wizard -----------------------------------------------------------------------------

void Uninstall_RegisterClasses()
{
    // A static initializer runs once however often this is called, and create() needs the classes
    // registered before it loads the interface.
    static const bool once = [] {
        Wizard_RegisterClasses();
        UI_RegisterWidgetClass<UninstallStartPage>(QStringLiteral("UninstallStartPage"));
        UI_RegisterWidgetClass<UninstallProgressPage>(QStringLiteral("UninstallProgressPage"));
        UI_RegisterWidgetClass<FadeImageView>(QStringLiteral("FadeImageView"));
        return true;
    }();
    (void)once;
}

UninstallApp* UninstallApp::create(const UiBundle* bundle)
{
    Uninstall_RegisterClasses();
    auto* app = new UninstallApp;
    QString error;
    if (!app->loadInterface(bundle, QStringLiteral("Uninstall"),
                            {UiOutlet("iStartPage", &app->iStartPage), UiOutlet("iProgressPage", &app->iProgressPage)}, &error)) {
        qWarning("Uninstall: %s", qPrintable(error));
        delete app;
        return nullptr;
    }
    return app;
}

bool UninstallApp::interfaceLoaded(QString*)
{
    iStartPage->awakeFromNib();
    if (iProgressPage->iFadingImage) iProgressPage->iFadingImage->awakeFromNib();
    return true;
}

UninstallApp::~UninstallApp()
{
    // Done here and not left to the base: once this destructor has ended, virtual calls no longer
    // reach the overrides of UninstallApp.
    destroyInterface();
}

// A quit that is refused now is remembered, and pageStateChanged() tries it again at each change
// of page state.
void UninstallApp::terminateWhenAllowed()
{
    if (canTerminate()) {
        iTerminatePending = false;
        terminateApp(this);
    } else {
        iTerminatePending = true;
    }
}

void UninstallApp::pageStateChanged(WizardPage* page)
{
    Wizard::pageStateChanged(page);
    if (iTerminatePending && canTerminate()) terminateWhenAllowed();
}

// ---- Program ------------------------------------------------------------------------------

namespace {

// The quit signals reach the main thread through this pipe: the handler only
// writes a byte (async-signal-safe), a socket notifier reads it.
int g_quitPipe[2] = {-1, -1};

extern "C" void Uninstall_QuitSignal(int signal)
{
    // write() may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe drops the byte, but the unread ones already wake the notifier.
    if (g_quitPipe[1] >= 0) (void)!write(g_quitPipe[1], &byte, 1);
    errno = saved;
}

sigset_t QuitSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
    return set;
}

// Handles the quit signals from here on; a signal that came while they were
// held (before the relaunch, or across it) is delivered now and waits in
// the pipe.
void CatchQuitSignals()
{
    // Non-blocking, so neither the handler nor the reading loop can hang; close-on-exec, so a
    // program started later does not inherit it. Without a pipe no handler is installed and the
    // signals keep their earlier action.
    if (g_quitPipe[0] < 0 && pipe2(g_quitPipe, O_CLOEXEC | O_NONBLOCK) != 0) g_quitPipe[0] = g_quitPipe[1] = -1;
    if (g_quitPipe[0] >= 0) {
        struct sigaction action{};
        action.sa_handler = Uninstall_QuitSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &action, nullptr);
    }
    const sigset_t quit = QuitSignals();
    // Unblocked after the handlers are in place, or a held signal would meet the earlier action,
    // by default the end of the program.
    pthread_sigmask(SIG_UNBLOCK, &quit, nullptr);
}

} // namespace

int Uninstall_Main(int argc, char** argv)
{
    // Held until they can be handled; threads started meanwhile keep them
    // held, so they reach the main thread.
    const sigset_t quit = QuitSignals();
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
    // A write past the file-size limit (the relaunch copy, the settings)
    // fails as on a full disk instead of ending the program: a copy that
    // cannot be written leaves the program running in place.
    std::signal(SIGXFSZ, SIG_IGN);
    TOBRA_InitModules();
    const std::string program = Uninstall_ProgramPath();
    const std::string origin = Uninstall_OriginPath(program);
    // A successful exec does not return, so what follows runs in the copy or, when no copy was
    // wanted or could be made, in place.
    if (Uninstall_ShouldRelaunch(argc, argv, program)) {
        const std::string copy = Uninstall_PrepareCopy(program);
        if (!copy.empty()) {
            Uninstall_Exec(copy, program);
            Uninstall_RemoveSelf(copy);  // the copy could not run: run in place
        }
    }
    // The receipt and the helper are those of the install the program was
    // started from, not of the temporary copy.
    UninstallSettings settings;
    const UninstallInstall install = Uninstall_InstalledPaths(origin);
    settings.receiptPath = install.receipt;
    settings.helperPath = install.helper;
    Uninstall_SetSettings(&settings);
    CatchQuitSignals();
    int result = 0;
    {
        // The inner scope ends the application object before Uninstall_RemoveSelf() and the
        // shutdown of the modules.
        UiApplication app(argc, argv, QStringLiteral("org.halcyx.Uninstall"));
        UninstallApp* wizard = UninstallApp::create();
        if (wizard) {
            std::unique_ptr<QSocketNotifier> notifier;
            if (g_quitPipe[0] >= 0) {
                // Made after the application, whose event loop it needs; a byte written before
                // that is still waiting in the pipe.
                notifier = std::make_unique<QSocketNotifier>(g_quitPipe[0], QSocketNotifier::Read);
                QObject::connect(notifier.get(), &QSocketNotifier::activated, wizard, [wizard] {
                    unsigned char bytes[64];
                    // Empties the pipe, so several signals ask once; the read fails when nothing
                    // is left, which ends the loop.
                    while (read(g_quitPipe[0], bytes, sizeof bytes) > 0) {
                    }
                    wizard->terminateWhenAllowed();
                });
            }
            wizard->show();
            result = app.run();
            // The notifier goes before the wizard it calls.
            notifier.reset();
            wizard->release();
            // The event loop is over, so deletions put off with deleteLater() are carried out by
            // hand, while the application object still exists.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        } else {
            // Without its window nothing could end the application.
            std::fprintf(stderr, "Uninstall: the interface file \"Uninstall\" cannot be loaded\n");
            result = 1;
        }
    }
    Uninstall_RemoveSelf(program);
    TOBRA_Shutdown();
    return result;
}
