// ixcheck: a command-line check of the client framework against the running
// assistant (started on demand): lists every local grabber it serves, named
// by serial number, product and input, and grabs a few frames of each that
// has a signal, in its detected mode.
//
//   ixcheck [FRAMES]   per grabber "grabber SERIAL PRODUCT input "INPUT"
//                      WxH@MILLIHERTZ", or "... no signal" (nothing is
//                      grabbed then); "frame N bytes B counter C" or "frame N
//                      none" per frame; then "end"
//
// Exits 1 when the assistant cannot be reached or a grabber with a signal
// gives no frame; inputs without a signal are not a failure.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/shared/zetcom_format.h"
#include "records/imbrex_caps.h"
#include "records/zet_ioctl.h"
#include "mac/ioplugin/framework/NorvaneImbrex.h"
#include "tobra/s_lib.h"

namespace {

// The grabber's input as the driver names it; for a grabber without the
// property, the name its capabilities give.
std::string InputName(IxGrabberRef g)
{
    zet_ioctl_property p;
    std::memset(&p, 0, sizeof p);
    p.id = ZetKey_InputName;
    if (IxGrabberGetProperty(g, &p)) {
        p.value[sizeof p.value - 1] = 0;
        const char* name = reinterpret_cast<const char*>(p.value);
        if (*name) return name;
    }
    const uint32_t caps = IxGrabberGetCaps(g);
    const uint32_t analog = caps & (ZET_CAPS_VGA | ZET_CAPS_DVI);
    if (analog == ZET_CAPS_VGA || analog == ZET_CAPS_DVI) return "VGA";
    if (analog) return "VGA/DVI";
    if (caps & ZET_CAPS_SVIDEO) return "S-Video/Composite";
    if (caps & ZET_CAPS_SDI) return "SDI";
    return "-";
}

}  // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? std::atoi(argv[1]) : 3;
    TOBRA_Init();
    IxFramework_Start();
    int status = 0;
    IxGrabberList* all = IxGrabberCreateAll(nullptr);
    if (!all) {
        fprintf(stderr, "ixcheck: the assistant cannot be reached\n");
        status = 1;
    }
    for (uint32_t i = 0; all && i < all->count; i++) {
        IxGrabberRef g = all->grabbers[i];
        ioctl_videomode mode{};
        const bool signal = IxGrabberDetectVideoMode(g, &mode) && mode.width > 0 && mode.height > 0;
        const char* sn = IxGrabberGetSN(g);
        const char* product = IxGrabberGetProductName(g);
        const std::string input = InputName(g);
        if (!signal) {
            printf("grabber %s %s input \"%s\" no signal\n", sn ? sn : "-", product ? product : "-", input.c_str());
            continue;
        }
        printf("grabber %s %s input \"%s\" %dx%d@%d\n", sn ? sn : "-", product ? product : "-", input.c_str(),
               mode.width, mode.height, mode.vfreq);
        const zet_rect rect{0, 0, mode.width, mode.height};
        for (int n = 0; n < frames; n++) {
            IxFrameRef f = IxGrabberGrabFrame(g, ZetFormat_2VUY, &rect);
            if (!f) {
                printf("frame %d none\n", n);
                status = 1;
                continue;
            }
            printf("frame %d bytes %u counter %d\n", n, IxFrameGetLength(f), IxFrameGetCounter(f));
            IxFrameRelease(f);
        }
    }
    printf("end\n");
    IxGrabberListRelease(all);
    IxFramework_Stop();
    TOBRA_Shutdown();
    return status;
}
