// A look at the editors on a real display: the capture-parameter sheet on a
// window (adjustments, video modes and settings pages), then the single-mode
// editor on it with custom timings and with standard timings and details.
// Each view is saved to the next PNG named on the command line (run under
// xvfb-run):
//   zetgrabparam_look adjust.png modes.png settings.png custom.png standard.png
#include "mac/common/GrabParamEditor/ZetGrabParamEditor.h"
#include "mac/common/GrabParamEditor/ZetVideoModeEditor.h"

#include <QMainWindow>
#include <QScreen>
#include <QTableView>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

// A client playing a device with an analog signal of 1024x768 at 60 Hz.
class LookClient : public ZetGrabParamEditorClient {
public:
    void grabParamQuery(ZetGrabParamEditor*, ZetDeviceConfig*, vesa_videomode* current) override
    {
        // The same table entry is looked up again by its index, 45, when the last view is
        // prepared. The caller may pass no place for the mode.
        if (current) *current = VESA_STD_MODES[45];
    }
    void grabParamChanged(ZetGrabParamEditor*) override {}
    void grabParamEditorDone(ZetGrabParamEditor*) override {}
};

} // namespace

// Fills a configuration, opens the sheet on it and lets a repeating timer walk through the steps
// while the event loop draws. The exit status is 2 for wrong arguments, 1 when the editor cannot
// be created or a picture is not saved, and 0 otherwise.
int main(int argc, char** argv)
{
    // Five file names plus the program name: each of the five steps below saves exactly one
    // picture.
    if (argc != 6) {
        std::fprintf(stderr, "usage: zetgrabparam_look ADJUST.png MODES.png SETTINGS.png CUSTOM.png STANDARD.png\n");
        return 2;
    }
    UiApplication app(argc, argv, QStringLiteral("org.halcyx.GrabParamTest"));
    std::unique_ptr<ZetGrabParamEditor> editor = ZetGrabParamEditor::create();
    if (!editor) return 1;

    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Capture window"));
    window.setGeometry(10, 10, 1000, 860);
    window.show();

    ZetDeviceConfig config;
    ZetPrefs_InitDeviceConfig(&config);
    config.gp.flags = 0x05 | 0x20;
    config.gp.hshift = 12;
    config.gp.offset_r = config.gp.offset_g = config.gp.offset_b = 30;
    config.gp.gain_r = config.gp.gain_g = config.gp.gain_b = 140;
    config.gp.grab_flags = config.gp.grab_flags_mask = 0x20000;
    config.ap.tuneInterval = 2500;
    config.ap.noiseFilter = 2;
    config.ap.hsyncThreshold = 100;
    // The list must have room for two modes before the entries are written, and numCustomModes has
    // to state the same count.
    config.vm.customModes = ZetPrefs_ReallocVideoModes(nullptr, 0, 2);
    config.vm.numCustomModes = 2;
    config.vm.customModes[0] = VESA_STD_MODES[18];
    config.vm.customModes[1] = VESA_STD_MODES[4];
    config.vm.customModes[1].Type |= 0x100;
    config.vm.stdModes[3].Type &= ~0x02u;
    LookClient client;
    // The editor receives the addresses of config and client, so both must stay alive as long as
    // it works on them.
    editor->editParams(&config, nullptr, 0xFFFFFFFF, &client, nullptr, &window);

    QTabWidget* tabs = editor->sheet()->findChild<QTabWidget*>(QStringLiteral("iTabView"));
    ZetVideoModeEditor* modes = editor->videoModeEditor();
    int shot = 1;
    int status = 0;
    auto save = [&] {
        // Window 0 grabs the whole screen, so the sheet is pictured together with the window
        // behind it.
        const QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
        // Each call takes the next file name, even when saving fails; a failure is remembered in
        // status and the remaining views are still taken.
        if (!screen.save(QString::fromLocal8Bit(argv[shot++]))) status = 1;
    };
    // Each step first saves what the step before it set up and then prepares the next view. The
    // timer's pause between them gives the event loop time to draw; saving right after a change
    // could picture the old view.
    std::vector<std::function<void()>> steps = {
        [&] { save(); tabs->setCurrentIndex(1); },
        [&] { save(); tabs->setCurrentIndex(2); },
        [&] {
            save();
            tabs->setCurrentIndex(1);
            // The row is selected before the edit call, which is given no row of its own.
            editor->sheet()->findChild<QTableView*>(QStringLiteral("iCustomVideoModeTable"))->selectRow(1);
            editor->editCustomVideoMode(nullptr);
        },
        [&] {
            save();
            // The editor still shows the custom mode from the step before and is closed before it
            // is opened for a new one.
            modes->cancel(nullptr);
            ZetVideoModeTableController* standard = editor->standardVideoModeController();
            // Rows are in display order, so a row number need not equal the entry's index; the row
            // is found by comparing indexes.
            for (int row = 0; row < standard->numberOfRows(); row++)
                if (standard->entryAtRow(row)->index() == 45)
                    editor->sheet()->findChild<QTableView*>(QStringLiteral("iStandardVideoModeTable"))->selectRow(row);
            editor->addCustomVideoMode(nullptr);
            modes->sheet()->findChild<QAbstractButton*>(QStringLiteral("iDetailsDisclosureButton"))->click();
        },
        [&] {
            // The last picture needs no further view, so the step ends the event loop and run
            // returns.
            save();
            QApplication::quit();
        },
    };
    size_t next = 0;
    // The callback refers to next and steps by reference; both are locals of main and outlive the
    // event loop.
    UiTimerRef timer = UI_ScheduleTimer(0.6, true, [&](const UiTimerRef& t) {
        if (next < steps.size()) steps[next++]();
        // Tested after the step has run, so the timer stops in the same tick as the last step and
        // never calls past the end of the list.
        if (next == steps.size()) t->invalidate();
    });
    app.run();
    // The editor goes before the configuration it was given, so it cannot reach freed mode lists
    // while it is being destroyed.
    editor.reset();
    ZetPrefs_DestroyDeviceConfig(&config);
    return status;
}
