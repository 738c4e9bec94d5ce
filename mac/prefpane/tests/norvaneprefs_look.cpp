// The preference pane on a real display, for a look under Xvfb: both tabs,
// the add sheet, the editor, the scaling and custom-size sheets, the error
// sheet and the connect dialog, each saved as a screenshot of the screen.
//
//   xvfb-run -a -s "-screen 0 1024x768x24" norvaneprefs_look OUTPUT-FOLDER
#include "mac/common/Classes/ZetStartup.h"
#include "testsupport/look.h"
#include "mac/common/Config/src/ZetDevicePrefsFile.h"
#include "mac/prefpane/NorvanePrefsPane.h"
#include "mac/prefpane/ZetDevicePrefsController.h"
#include "mac/prefpane/ZetQuickTimePrefsController.h"
#include "platform/folders/folders.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QScreen>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

// Gives the windows time to paint by pumping events first, then grabs the whole screen (window 0),
// so sheets and dialogs that are windows of their own are in the picture too. False means the PNG
// could not be saved. An existing picture of the same name is overwritten.
bool Shot(const std::string& folder, const char* name)
{
    testsupport::Pump(300);
    const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    const std::string path = folder + "/" + name + ".png";
    const bool ok = screen.save(QString::fromStdString(path));
    std::printf("%s %s\n", ok ? "wrote" : "cannot write", path.c_str());
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: norvaneprefs_look OUTPUT-FOLDER\n");
        return 2;
    }
    const std::string out = argv[1];
    // Makes missing parent folders as well and succeeds when the folder is already there, so a
    // second run can write into the same place. A wrong call ends with 2, a failed preparation
    // with 1.
    if (!QDir().mkpath(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "norvaneprefs_look: cannot create the folder %s\n", argv[1]);
        return 1;
    }
    char tmpl[] = "/tmp/prefpane_look_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    // The device folder and the preference folders are redirected before the application and the
    // libraries start, so that the pane reads and writes below the temporary root and not in the
    // user's own settings.
    setenv("HALCYX_DEV_DIR", (root + "/nodes").c_str(), 1);
    mkdir((root + "/nodes").c_str(), 0700);
    mkdir((root + "/user").c_str(), 0700);
    FOLDERS_SetPreferences((root + "/local").c_str(), (root + "/user").c_str());
    std::ofstream(root + "/version.prefs") << "CFBundleShortVersionString = 3.30.2\n";
    NorvanePrefsPane_SetDriverVersionFile((root + "/version.prefs").c_str());

    UiApplication app(argc, argv, QStringLiteral("org.halcyx.PrefsPaneLook"));
    ZetStartLibraries(ZetLibraries::Network);
    {
        // One structure serves both devices: HX10001 gets the initial values, HX10002.2 the
        // changed ones. The flags say which values count, so the second row shows numbers for
        // shift, phase, gain and offset where the first has none set.
        ZetDeviceConfig c;
        ZetPrefs_InitDeviceConfig(&c);
        ZetPrefs_SaveDeviceConfig("HX10001", &c);
        c.gp.flags = ZET_PARAMS_HSHIFT | ZET_PARAMS_PHASE | ZET_PARAMS_GAIN_OFFSET;
        c.gp.hshift = -4, c.gp.phase = 12, c.gp.offset_r = c.gp.offset_g = c.gp.offset_b = 30;
        c.gp.gain_r = c.gp.gain_g = c.gp.gain_b = 128;
        ZetPrefs_SaveDeviceConfig("HX10002.2", &c);
        ZetPrefs_DestroyDeviceConfig(&c);
    }
    QImage picture(320, 240, QImage::Format_RGB32);
    picture.fill(QColor(200, 40, 40));
    picture.save(QString::fromStdString(root + "/nosignal.png"));
    std::ofstream(root + "/user/com.norvane.Halcyx.QuickTime.prefs")
        << "QuickTime.resPolicy = 2\nQuickTime.fixedRes.width = 1000\nQuickTime.fixedRes.height = 700\n"
        << "QuickTime.noSignalImagePath = " << root << "/nosignal.png\n"
        << "QuickFrosk.BYX000123.address = 2130706433\nQuickFrosk.BYX000123.port = 5557\n";

    bool ok = true;
    {
        // The inner block ends the pane before the network library is stopped below. The window is
        // declared after the pane and therefore goes first.
        std::unique_ptr<NorvanePrefsPane> pane(static_cast<NorvanePrefsPane*>(UI_CreatePane(
            QStringLiteral("NorvanePrefsPane"), UiBundle::bundleWithIdentifier(QStringLiteral("org.halcyx.PrefsPaneLook")))));
        QWidget window;
        window.setWindowTitle(QStringLiteral("System Preferences"));
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        QWidget* view = pane ? pane->loadMainView() : nullptr;
        if (!view) return 1;
        pane->willSelect();
        layout->addWidget(view);
        window.move(200, 20);
        window.show();
        pane->didSelect();
        ZetDevicePrefsController* devices = pane->devicePrefsController().get();
        ZetQuickTimePrefsController* sources = pane->quickTimePrefsController().get();

        devices->selectRow(1);
        // Shot stands on the left of && so that it runs even after an earlier picture failed; one
        // failure still makes the exit code 1.
        ok = Shot(out, "1-devices") && ok;
        devices->addDevice(nullptr);
        devices->addDeviceField()->setText(QStringLiteral("HX10003"));
        ok = Shot(out, "2-add-sheet") && ok;
        devices->cancelAddDevice(nullptr);
        devices->editDefaultParams(nullptr);
        ok = Shot(out, "3-editor") && ok;
        pane->grabParamEditor()->hide();

        pane->tabView()->setCurrentIndex(1);
        ok = Shot(out, "4-video-source") && ok;
        sources->showScalingOptions(nullptr);
        ok = Shot(out, "5-scaling-sheet") && ok;
        sources->hideScalingOptions(nullptr);
        auto* res = view->findChild<QComboBox*>(QStringLiteral("iResPopUp"));
        // The standard sizes take items 0 to 21, so index 22 is the custom item behind them.
        // Setting the index in code is no user action, hence the direct call of the handler that
        // opens the sheet.
        res->setCurrentIndex(ZET_RES_COUNT);
        sources->resolutionChanged(res);
        ok = Shot(out, "6-custom-size-sheet") && ok;
        sources->cancelCustomResolutionSheet(nullptr);
        pane->formatErrorMessage("Can't connect to %s", "192.0.2.1");
        ok = Shot(out, "7-error-sheet") && ok;
        pane->hideErrorMessage();
        sources->addNetworkDevice(nullptr);
        ok = Shot(out, "8-connect-dialog") && ok;
        pane->connectDialog()->cancel(nullptr);
        testsupport::Pump(300);
        view->hide();
        // A Qt parent deletes its children, so the view is taken out of the window before the
        // window is destroyed; otherwise the pane would be left with a deleted view.
        view->setParent(nullptr);
    }
    ZetStopLibraries(ZetLibraries::Network);
    FOLDERS_SetPreferences(nullptr, nullptr);
    std::string cmd = "rm -rf '" + root + "'";
    (void)std::system(cmd.c_str());
    return ok ? 0 : 1;
}
