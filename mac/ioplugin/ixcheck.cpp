// ixcheck: a command-line check of the client framework against the running
// assistant (started on demand): lists every local grabber it serves and
// grabs a few frames of each in its detected mode.
//
//   ixcheck [FRAMES]   "grabber SERIAL PRODUCT WxH@MILLIHERTZ" per grabber,
//                      "frame N bytes B counter C" per frame, then "end"
#include <cstdio>
#include <cstdlib>

#include "common/shared/zetcom_format.h"
#include "mac/ioplugin/framework/NorvaneImbrex.h"
#include "tobra/s_lib.h"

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
        IxGrabberDetectVideoMode(g, &mode);
        const char* sn = IxGrabberGetSN(g);
        const char* product = IxGrabberGetProductName(g);
        printf("grabber %s %s %dx%d@%d\n", sn ? sn : "-", product ? product : "-", mode.width, mode.height,
               mode.vfreq);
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
