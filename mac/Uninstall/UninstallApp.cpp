// The uninstaller's wizard: the receipt listing page, the progress page with
// its consent and removal threads and the fading picture, and the program's
// start with the relaunch from a temporary copy.
#include "mac/Uninstall/UninstallApp.h"

#include "tobra/s_lib.h"
#include "tobra/s_thread.h"
#include "tobra/s_time.h"

#include <QCoreApplication>
#include <QFontDatabase>

#include <cstdio>

namespace {

UninstallSettings& Settings()
{
    static UninstallSettings settings;
    return settings;
}

// Runs `work` on the main thread later, unless the page is gone by then.
template <class Page>
void Post(const QPointer<Page>& page, std::function<void(Page*)> work)
{
    UI_PerformOnMainThread(
        [page, work = std::move(work)] {
            if (page) work(page.data());
        },
        false);
}

} // namespace

void Uninstall_SetSettings(const UninstallSettings* settings)
{
    Settings() = settings ? *settings : UninstallSettings{};
}

// ---- Start page -----------------------------------------------------------------------

UninstallStartPage::UninstallStartPage(QWidget* parent) : WizardPage(parent) {}

UninstallStartPage::~UninstallStartPage()
{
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
    if (iThread.joinable()) iThread.join();
    iWorking = true;
    iNothingToUninstall = false;
    iStatusText->setText(QStringLiteral("Preparing to uninstall..."));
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
        const AuthResult result = Auth_Start(helperPath.c_str(), {}, &helper);
        // A page gone meanwhile cannot take the helper: end it here.
        UI_PerformOnMainThread(
            [self, result, helper] {
                if (self) self->authorizationDone(result, helper);
                else Auth_Stop(helper);
            },
            false);
    });
    pageStateChanged();
}

void UninstallProgressPage::authorizationDone(AuthResult result, AuthHelper* helper)
{
    Join();
    iHelper = helper;
    iAuthorized = result == AUTH_OK;
    if (!iAuthorized) {
        iState = WizardPageFinished;
        pageStateChanged();
        return;
    }
    iStatusText->setText(QStringLiteral("Stopping services..."));
    iState = WizardPageBusy;
    const QPointer<UninstallProgressPage> self(this);
    const UninstallPlan plan = iPlan;
    const UninstallSettings settings = Settings();
    iThread = std::thread([this, self, plan, settings, helper] {
        UninstallSteps steps;
        steps.run = [this, helper](const std::vector<std::string>& request) {
            std::string reply;
            if (Auth_Request(helper, request, &reply) == AUTH_OK) return true;  // a failed step goes on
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
    if (maximum > 0 && iFadingImage) iFadingImage->setVisibility(1.0f - float(step) / float(maximum));
}

void UninstallProgressPage::uninstallDone()
{
    Join();
    Auth_Stop(iHelper);
    iHelper = nullptr;
    if (iRightsLost) iAuthorized = false;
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
    destroyInterface();
}

// ---- Program ------------------------------------------------------------------------------

int Uninstall_Main(int argc, char** argv)
{
    TOBRA_InitModules();
    const std::string program = Uninstall_ProgramPath();
    if (Uninstall_ShouldRelaunch(argc, argv, program)) {
        const std::string copy = Uninstall_PrepareCopy(program);
        if (!copy.empty()) {
            Uninstall_Exec(copy);
            Uninstall_RemoveSelf(copy);  // the copy could not run: run in place
        }
    }
    int result = 0;
    {
        UiApplication app(argc, argv, QStringLiteral("org.halcyx.Uninstall"));
        UninstallApp* wizard = UninstallApp::create();
        if (wizard) {
            wizard->show();
            result = app.run();
            wizard->release();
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
