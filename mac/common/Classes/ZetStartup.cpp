// The shared start-up of the programs: SIGXFSZ ignored, the libraries in
// order, then the client library's saved-settings hooks.
#include "mac/common/Classes/ZetStartup.h"

#include "grabber/imbrex.h"
#include "grabber/imbrex_net.h"
#include "mac/common/Config/src/imbrex_usb_prefs.h"
#include "tobra/s_lib.h"

#include <csignal>

bool ZetStartLibraries(ZetLibraries libraries)
{
    // Writes past the file-size limit fail (EFBIG) like writes to a full disk.
    std::signal(SIGXFSZ, SIG_IGN);
    switch (libraries) {
    case ZetLibraries::Utility:
        TOBRA_Init();
        return true;
    case ZetLibraries::Local:
        Imbrex_Init();
        UsbGrab_InstallSavedSettings();
        return true;
    case ZetLibraries::Network: {
        const bool ok = ImbrexNet_Init();
        UsbGrab_InstallSavedSettings();
        return ok;
    }
    }
    return false;
}

void ZetStopLibraries(ZetLibraries libraries)
{
    switch (libraries) {
    case ZetLibraries::Utility:
        TOBRA_Shutdown();
        break;
    case ZetLibraries::Local:
        Imbrex_Deinit();
        break;
    case ZetLibraries::Network:
        ImbrexNet_Deinit();
        break;
    }
}
