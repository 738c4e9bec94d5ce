// The capture application Halcyx: records the main thread, starts the
// grabber client library, runs the application with its delegate (which
// opens the first capture window) and stops the library when the run ends.
#include "mac/common/Classes/ZetStartup.h"
#include "mac/gui/ZetController.h"
#include "mac/gui/ZetDeviceList.h"
#include "mac/gui/ZetPrefs.h"
#include "mac/gui/ZetUserDefaults.h"
#include "platform/ui/ui.h"

#include <QIcon>

#include <chrono>
#include <thread>

int main(int argc, char** argv)
{
    zetMainThread = std::this_thread::get_id();
    if (!ZetStartLibraries(ZetLibraries::Network)) return 1;
    int result = 1;
    {
        UiApplication app(argc, argv, QStringLiteral("org.halcyx.Halcyx"));
        QApplication::setWindowIcon(QIcon(UI_ImageNamed(QStringLiteral("Halcyx"))));
        auto prefs = ZetPrefs::prefsWithDefaults(std::make_shared<ZetUserDefaults>(), ZetCompDesc::installedCodecs());
        auto controller = ZetController::controller(ZetDeviceList::deviceList(), prefs);
        if (controller) {
            controller->awakeFromNib();
            result = app.run();
            // The captures were stopped by the quit or by the last window's
            // close; their threads end before the library stops.
            controller->deviceList()->stopAll();
            controller->waitForCaptures(std::chrono::seconds(5));
            // Closed windows go with the work still posted to the main thread.
            while (UI_MainRunLoop()->runPending() > 0) {
            }
        }
    }
    ZetStopLibraries(ZetLibraries::Network);
    return result;
}
