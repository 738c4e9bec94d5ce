// A look at the capture window's snapshot, print, recording, full-screen and
// device-drawer states on a real display: the USB stand-in with two grabbers
// in a temporary node directory, each state saved as a PNG into the folder
// named on the command line (run under xvfb-run).
#include "testsupport/look.h"
#include "mac/common/Classes/ZetStartup.h"
#include "mac/common/ConnectUI/QonConnectDialog.h"
#include "mac/gui/ZetDeviceList.h"
#include "mac/gui/ZetFrame.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetWindow.h"
#include "mac/gui/ZetWindowController.h"
#include "mac/gui/ZetWindowSnapshot.h"
#include "platform/folders/folders.h"
#include "platform/keychain/keychain.h"
#include "sim/usb_standin.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPrintDialog>
#include <QScreen>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

using testsupport::Pump;
using testsupport::PumpUntil;

// Counts the pictures that could not be saved. A failure does not end the run, so the later states
// are still shot, and main turns a count above zero into exit status 1.
int gFailures = 0;

// Grabs the whole primary screen (window id 0) and not just the capture window, so sheets, the
// drawer and a separate full-screen window get into the picture. The event loop runs first, so
// that a state change made just before the call has been painted.
void Shoot(const QString& folder, const char* name)
{
    Pump(400);
    const QString path = folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
    const bool ok = QGuiApplication::primaryScreen()->grabWindow(0).save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    if (!ok) gFailures++;
}

// A movie that only remembers its name.
class LookMovie : public ZetWindowRecording {
public:
    explicit LookMovie(std::string path) : iPath(std::move(path)) {}
    std::string fileName() const override { return iPath; }
    // Accepting each frame keeps the recording going, since a refused frame makes the window stop
    // it and show an error sheet.
    bool addFrame(const std::shared_ptr<ZetFrame>&) override { return true; }
    void stop() override {}
    // A start time of 0 stands for no frame written yet, so the time indicator stays at 00:00:00
    // in each run.
    int64_t startTime() const override { return 0; }

private:
    std::string iPath;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: window_look OUTPUT-FOLDER\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "window_look: cannot create the folder %s\n", argv[1]);
        return 1;
    }
    // mkdtemp writes the folder's name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/window_look_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    setenv("HALCYX_DEV_DIR", (root + "/nodes").c_str(), 1);
    FOLDERS_SetPreferences((root + "/local").c_str(), (root + "/user").c_str());
    KEYCHAIN_SetOps(&keychainMemoryOps);
    UiApplication app(argc, argv, QStringLiteral("org.halcyx.WindowLook"));
    if (!ZetStartLibraries(ZetLibraries::Network)) return 1;
    UsbStandin* sim = UsbStandin_Create(nullptr);
    UsbStandin_AddGrabber(sim, 0, "HX20001", USBSTANDIN_TYPE_DVI);
    UsbStandin_AddGrabber(sim, 1, "HX20002", USBSTANDIN_TYPE_DVI);
    UsbStandin_SetStdMode(UsbStandin_AddGrabber(sim, 2, "HX20003", USBSTANDIN_TYPE_DVI), 2);

    auto defaults = std::make_shared<ZetMemoryDefaults>();
    defaults->setInteger(ZetKey_KVMAutoAction, 2);
    auto prefs = ZetPrefs::prefsWithDefaults(defaults, {});
    // One entry for each of the nine places, row by row: the dot (1) at the top left, REC (2) at
    // the bottom left and the time (3) at the bottom right.
    const int32_t indicators[ZetRecIndicatorCount] = {1, 0, 0, 0, 0, 0, 2, 0, 3};
    prefs->setRecIndicators(indicators);
    ZetWindowController_SetMovieFactory(
        [](const std::string& path, std::shared_ptr<ZetSettings>, std::shared_ptr<ZetAudioFormatDescription>) {
            return std::make_shared<LookMovie>(path);
        });
    {
        auto list = ZetDeviceList::deviceList([] { return std::make_unique<ZetManualDeviceWatcher>(); });
        list->setPrefs(prefs);
        auto w = ZetWindowController::captureWindowWithDeviceList(list, prefs, nullptr, nullptr);
        if (!w) return 1;
        w->window()->move(20, 20);
        w->window()->show();
        PumpUntil([&] { return w->status().currentFrame() != nullptr; });
        Shoot(folder, "1-live");

        w->devices().toggleDeviceList();
        Shoot(folder, "2-drawer");

        w->recorder().startRecording();
        // Odd animation states blank the dot and REC. Two ticks by hand lead from state 0 through
        // the blank 1 to 2, where both show again.
        w->recorder().recordingAnimation();
        w->recorder().recordingAnimation();
        Shoot(folder, "3-recording");
        w->recorder().stopRecording();
        w->devices().toggleDeviceList();

        w->snapshots().saveImage();
        Shoot(folder, "4-save-panel");
        if (auto* panel = qobject_cast<QFileDialog*>(w->snapshots().saveImagePanel())) {
            const std::string blocked = root + "/blocked.png";
            // A folder under the name the snapshot is to get makes the write fail, which brings up
            // the error sheet for the next picture.
            mkdir(blocked.c_str(), 0700);
            panel->setDirectory(QString::fromStdString(root));
            if (auto* popUp = panel->findChild<QComboBox*>(QStringLiteral("iImageFormatPopUp"))) {
                // Entry 2 is PNG, matching the name blocked.png.
                popUp->setCurrentIndex(2);
                w->snapshots().imageFormatChanged(popUp);
            }
            // Filled in after the format change, which itself rewrites the extension in this
            // field.
            if (auto* field = panel->findChild<QLineEdit*>(QStringLiteral("fileNameEdit")))
                field->setText(QStringLiteral("blocked.png"));
            UI_EndSheet(panel, 1);
        }
        Shoot(folder, "5-save-failed");
        w->sheets().hideErrorMessage();

        w->snapshots().print();
        Shoot(folder, "6-print");
        // Ending the sheet with 0 cancels, so nothing is printed; 1 would accept, as for the save
        // panel above.
        if (w->snapshots().printOperation()) UI_EndSheet(w->snapshots().printOperation()->dialog(), 0);

        w->devices().connectNetworkGrabber();
        Shoot(folder, "7-connect");
        w->hideOpenSheets();

        w->fullScreen().toggleFullScreen();
        Pump(300);
        Shoot(folder, "8-fullscreen");
        w->fullScreen().toggleFullScreen();
        Shoot(folder, "9-after-fullscreen");
        w->window()->close();
        Pump(100);

        // Applies to the whole program, so it is set only once the first window is done and before
        // the second one opens.
        ZetWindowController_SetFullScreenAPI(false);
        auto s = ZetWindowController::captureWindowWithDeviceList(list, prefs, nullptr, nullptr);
        if (!s) return 1;
        s->window()->show();
        PumpUntil([&] { return s->status().currentFrame() != nullptr; });
        s->fullScreen().toggleFullScreen();
        Shoot(folder, "10-separate-fullscreen");
        s->fullScreen().toggleFullScreen();
        s->window()->close();
        list->stopAll();
        for (const auto& c : list->devices()) c->waitUntilEnded(std::chrono::seconds(5));
    }
    // The windows' objects go once their close has been handled.
    Pump(200);
    UsbStandin_Delete(sim);
    ZetStopLibraries(ZetLibraries::Network);
    std::string cmd = "rm -rf '" + root + "'";
    (void)std::system(cmd.c_str());
    return gFailures == 0 ? 0 : 1;
}
