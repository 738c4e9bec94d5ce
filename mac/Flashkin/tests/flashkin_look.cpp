// A look at the firmware upgrade wizard on a real display: fake boards in a
// private node directory, the board selection page, the progress page during
// an upgrade, the closing page after a success and after a failure, and the
// page shown when nothing needs an upgrade; each is saved as a PNG into the
// folder named on the command line (run under xvfb-run).
#include "testsupport/look.h"
#include "mac/common/FlashkinWizard/FlashkinWizard.h"
#include "mac/common/Classes/ZetStartup.h"
#include "sim/fake_driver.h"

#include <QApplication>
#include <QDir>
#include <QScreen>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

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

struct Quiet : WizardDelegate {
    void wizardDone(Wizard*) override {}
    void wizardTerminate(QObject*) override {}
};

FakeGrabber* AddBoard(FakeDriver* driver, int index, const char* serial)
{
    static const char* const video[] = {"halcyx60"};
    FakeGrabber* b = FakeDriver_AddBoard(driver, index, serial, video, 1, nullptr, 0);
    FakeGrabber_SetBoardStatus(b, ZET_BOARD_UPGRADE_REQUIRED);
    return b;
}

FlashkinWizard* Open(Quiet* quiet)
{
    FlashkinWizard* w = FlashkinWizard::upgradeWizard();
    if (!w) return nullptr;
    w->setDelegate(quiet);
    w->iWindow->move(40, 40);
    w->show();
    return w;
}

void Close(FlashkinWizard* w)
{
    w->hide();
    w->release();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: flashkin_look OUTPUT-FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "flashkin_look: cannot create the folder %s\n", argv[1]);
        return 1;
    }
    char tmpl[] = "/tmp/flashkin_look_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    setenv("HALCYX_DEV_DIR", (root + "/nodes").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    UiApplication app(argc, argv, QStringLiteral("org.halcyx.Flashkin"));
    FakeDriver* driver = FakeDriver_Create(nullptr);
    ZetStartLibraries(ZetLibraries::Local);
    FlashkinTiming timing;
    timing.holdMs = 400;
    FlashkinProgressPage_SetTiming(&timing);
    Quiet quiet;
    bool ok = true;

    // Nothing to upgrade.
    FlashkinWizard* w = Open(&quiet);
    ok &= w && Shoot(folder, "flashkin-nothing");
    if (w) Close(w);

    // Two boards; the first upgrades slowly, the second succeeds.
    FakeGrabber* a = AddBoard(driver, 0, "SIM004711");
    FakeGrabber* b = AddBoard(driver, 1, "SIM004712");
    FakeGrabber_SetUpgrade(a, 2253224, 2253224 / 60, ZET_BOARD_UPGRADE_DONE);
    FakeGrabber_SetUpgrade(b, 2253224, 2253224 / 10, ZET_BOARD_UPGRADE_DONE);
    w = Open(&quiet);
    ok &= w && Shoot(folder, "flashkin-ready");
    if (w) {
        w->iForwardButton->click();
        Pump(1800);
        ok &= Shoot(folder, "flashkin-progress");
        ok &= PumpUntil([&] { return w->iProgressPage->state() == WizardPageFinished; });
        ok &= Shoot(folder, "flashkin-finished");
        Close(w);
    }

    // Failure: the second board refuses to start.
    FakeGrabber_SetBoardStatus(a, ZET_BOARD_UPGRADE_REQUIRED);
    FakeGrabber_SetBoardStatus(b, ZET_BOARD_UPGRADE_REQUIRED);
    FakeGrabber_SetUpgrade(a, 1000, 500, ZET_BOARD_UPGRADE_DONE);
    FakeGrabber_SetError(b, HALCYX_IOC_UPGRADE_START, DEVNODE_EBUSY);
    w = Open(&quiet);
    if (w) {
        w->iForwardButton->click();
        ok &= PumpUntil([&] { return w->iProgressPage->state() == WizardPageFinished; });
        ok &= Shoot(folder, "flashkin-failed");
        Close(w);
    }

    ZetStopLibraries(ZetLibraries::Local);
    FakeDriver_Delete(driver);
    (void)system(("rm -rf '" + root + "'").c_str());
    return ok ? 0 : 1;
}
