// A look at the uninstaller's pages on a real display, against a temporary
// root through the helper (run directly, with stand-in tools): the listing,
// the start page with its file list, the progress page while the picture
// fades, the closing page, the refused-consent page and the
// nothing-to-uninstall page; each is saved as a PNG into the folder named on
// the command line (run under xvfb-run).
#include "testsupport/look.h"
#include "mac/Uninstall/UninstallApp.h"
#include "mac/Uninstall/tests/uninstall_test_util.h"

#include <QApplication>
#include <QDir>
#include <QScreen>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <functional>

namespace {

using testsupport::Pump;
using testsupport::PumpUntil;

bool Shoot(const QString& folder, const char* name)
{
    Pump(300);
    const QString path = folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
    const bool ok = QGuiApplication::primaryScreen()->grabWindow(0).save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

bool OnPage(UninstallApp* w, const char* name)
{
    return PumpUntil([&] { return w->currentPage() && w->currentPage()->objectName() == QLatin1String(name); });
}

UninstallApp* Open()
{
    UninstallApp* w = UninstallApp::create();
    if (!w) return nullptr;
    w->iWindow->move(40, 40);
    w->show();
    return w;
}

void Close(UninstallApp* w)
{
    w->hide();
    w->release();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: uninstall_look OUTPUT-FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "uninstall_look: cannot create the folder %s\n", argv[1]);
        return 1;
    }
    UiApplication app(argc, argv, QStringLiteral("org.halcyx.Uninstall"));
    bool ok = true;
    // A clock that moves with the sleeps, which last 40 times longer while
    // `slow` is set, so every removal step stays on screen a while.
    std::atomic<bool> slow{false};
    std::atomic<int64_t> now{0};
    auto settingsFor = [&](const UninstallTestRoot& t) {
        UninstallSettings s;
        s.receiptPath = t.ReceiptPath();
        s.helperPath = t.helper;
        s.listingHoldMs = 600;
        s.now = [&] { return now.load(); };
        s.sleep = [&](int64_t ms) {
            QThread::msleep(unsigned(slow ? ms * 40 : ms));
            now += ms;
        };
        return s;
    };

    UninstallTestRoot t;
    if (!t.Make(true)) return 1;
    Auth_SetRunAsRoot(1);
    UninstallSettings s = settingsFor(t);
    Uninstall_SetSettings(&s);
    UninstallApp* w = Open();
    ok &= w != nullptr;
    if (w) {
        ok &= Shoot(folder, "uninstall-listing");
        ok &= PumpUntil([&] { return w->iStartPage->state() == WizardPageIdle; });
        w->iStartPage->iDetailsButton->click();
        ok &= Shoot(folder, "uninstall-start");
        slow = true;
        w->iForwardButton->click();
        Pump(2600);
        ok &= Shoot(folder, "uninstall-progress");
        slow = false;
        ok &= OnPage(w, "iFinishedPage") && Shoot(folder, "uninstall-finished");
        Close(w);
    }
    t.Remove();

    if (!t.Make(true)) return 1;
    Auth_SetRunAsRoot(0);
    Auth_SetLauncher((t.base + "/refusing").c_str());
    s = settingsFor(t);
    Uninstall_SetSettings(&s);
    w = Open();
    if (w) {
        ok &= PumpUntil([&] { return w->iStartPage->state() == WizardPageIdle; });
        w->iForwardButton->click();
        ok &= OnPage(w, "iAuthFailedPage") && Shoot(folder, "uninstall-refused");
        Close(w);
    }
    t.Remove();

    if (!t.Make(false)) return 1;
    s = settingsFor(t);
    Uninstall_SetSettings(&s);
    w = Open();
    if (w) {
        ok &= OnPage(w, "iNothingToUninstallPage") && Shoot(folder, "uninstall-nothing");
        Close(w);
    }
    t.Remove();
    return ok ? 0 : 1;
}
