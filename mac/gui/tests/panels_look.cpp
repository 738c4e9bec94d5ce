// A look at the capture window's adjustments editor, mode-measurement sheet
// and EDID save panel, the device-information panel with and without a
// device, and every view of the preferences panel on a real display, against
// the USB stand-in in a temporary node directory; each is saved as a PNG into
// the folder named on the command line (run under xvfb-run).
#include "testsupport/look.h"
#include "mac/common/Classes/ZetStartup.h"
#include "mac/gui/ZetCapture.h"
#include "mac/gui/ZetDeviceInfoSheet.h"
#include "mac/gui/ZetDeviceList.h"
#include "mac/gui/ZetImageView.h"
#include "mac/gui/ZetPrefsPanel.h"
#include "mac/gui/ZetWindow.h"
#include "mac/gui/ZetWindowController.h"
#include "mac/gui/ZetWindowAdjust.h"
#include "mac/gui/ZetWindowEdid.h"
#include "platform/folders/folders.h"
#include "sim/usb_standin.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QScreen>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

using testsupport::Pump;
using testsupport::PumpUntil;

// Grabs the whole screen, not one window, so whatever lies on top at that moment ends up in the
// PNG. The event loop runs first so that windows just opened or switched are painted. A failed
// write is printed and returned as false.
bool Save(const QString& folder, const char* name)
{
    Pump(300);
    const QString path = folder + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
    const bool ok = QGuiApplication::primaryScreen()->grabWindow(0).save(path);
    std::printf("%s %s\n", ok ? "wrote" : "FAILED", qPrintable(path));
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: xvfb-run -a panels_look OUTPUT-FOLDER\n");
        return 2;
    }
    // mkpath also succeeds when the folder is already there, so repeated runs can write into the
    // same one.
    if (!QDir().mkpath(QString::fromLocal8Bit(argv[1]))) {
        std::fprintf(stderr, "panels_look: cannot create the folder %s\n", argv[1]);
        return 1;
    }
    // mkdtemp replaces the X's in place, which is why the template is a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/panels_look_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string root = tmpl;
    setenv("HALCYX_DEV_DIR", (root + "/nodes").c_str(), 1);
    FOLDERS_SetPreferences((root + "/local").c_str(), (root + "/user").c_str());
    if (!ZetStartLibraries(ZetLibraries::Local)) return 1;
    bool ok = true;
    {
        // This block bounds the application's lifetime: its end destroys the application before
        // ZetStopLibraries is called.
        UiApplication app(argc, argv, QStringLiteral("org.halcyx.PanelsLook"));
        const QString out = QString::fromLocal8Bit(argv[1]);
        UsbStandin* sim = UsbStandin_Create(nullptr);
        UsbStandin_AddGrabber(sim, 0, "HX40001", USBSTANDIN_TYPE_DVI);
        auto defaults = std::make_shared<ZetMemoryDefaults>();
        defaults->setString("EdidDir", root);
        auto prefs = ZetPrefs::prefsWithDefaults(defaults, ZetCompDesc::installedCodecs());
        auto list = ZetDeviceList::deviceList([] { return std::make_unique<ZetManualDeviceWatcher>(); });
        list->setPrefs(prefs);
        {
            // The inner block makes the window controller and the information sheet go away before
            // the device list is stopped.
            auto w = ZetWindowController::captureWindowWithDeviceList(list, prefs, nullptr, nullptr);
            if (!w) return 1;
            w->window()->move(10, 10);
            w->window()->show();
            // Waits for a first frame, so that the window has a picture before it is saved.
            PumpUntil([&] { return w->status().currentFrame() != nullptr; });
            w->adjustments().showAdjustments(nullptr);
            // The &= keeps an earlier failure but still calls Save, so one failed picture does not
            // skip the later ones.
            ok &= Save(out, "adjustments");
            w->adjustments().toggleModeMeasureSheet(nullptr);
            ok &= Save(out, "mode-measurement");
            w->edid().readEDID(nullptr);
            ok &= Save(out, "edid-save");
            // Ends the EDID save panel with 0, the same result the folder sheet's test uses for
            // cancelling.
            UI_EndSheet(w->edid().saveEdidPanel(), 0);

            auto sheet = ZetDeviceInfoSheet::deviceInfoSheetWithPrefs(prefs, nullptr);
            sheet->setDevice(w->capture());
            sheet->setTopLeftPoint(QPointF(700, 60));
            sheet->showPanel();
            // The frame-rate text contains "fps" only after the panel has a rate to show, so the
            // picture waits for it.
            PumpUntil([&] { return sheet->field("iDeviceFrameRate")->text().contains(QStringLiteral("fps")); }, 5000);
            ok &= Save(out, "device-info");
            sheet->setDevice(nullptr);
            ok &= Save(out, "device-info-none");
            sheet->close();
            w->window()->close();
            Pump(100);
        }
        list->stopAll();
        for (const auto& c : list->devices()) c->waitUntilEnded(std::chrono::seconds(5));

        auto panel = ZetPrefsPanel::panelWithPrefs(prefs);
        panel->showPanel();
        ok &= Save(out, "prefs-general");
        panel->selectKVMView();
        ok &= Save(out, "prefs-kvm");
        panel->selectRecordingView();
        ok &= Save(out, "prefs-recording");
        panel->selectAudioView();
        ok &= Save(out, "prefs-audio");
        panel->selectAdvancedView();
        ok &= Save(out, "prefs-advanced");
        panel.reset();
        list.reset();
        UsbStandin_Delete(sim);
    }
    ZetStopLibraries(ZetLibraries::Local);
    // Removed last, after the libraries have stopped, because their folders lie under this root.
    std::system(("rm -rf '" + root + "'").c_str());
    return ok ? 0 : 1;
}
