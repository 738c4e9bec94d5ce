// The USB grabber stand-in as a program: serves simulated USB grabbers as
// "halcyx%d" nodes in a node directory until interrupted, logging PS/2 data
// and mode changes to standard error.
#include "sim/usb_standin.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void OnSignal(int) { stopRequested = 1; }
} // namespace

int main(int argc, char** argv)
{
    const char* dir = nullptr;
    int count = 2;
    int first = 0;
    int stdMode = -1;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (!strcmp(a, "--dir") && v) {
            dir = v;
            i++;
        } else if (!strcmp(a, "--grabbers") && v) {
            count = atoi(v);
            i++;
        } else if (!strcmp(a, "--first") && v) {
            first = atoi(v);
            i++;
        } else if (!strcmp(a, "--mode") && v) {
            stdMode = atoi(v);
            i++;
        } else {
            fprintf(stderr, "usage: %s [--dir NODEDIR] [--grabbers 1-64] [--first NODE-NUMBER] [--mode STANDARD-MODE-INDEX]\n", argv[0]);
            return 2;
        }
    }
    if (count < 1 || count > ZET_MAX_DEVICES) {
        fprintf(stderr, "halcyx_usbsim: --grabbers takes 1 to %d\n", ZET_MAX_DEVICES);
        return 2;
    }
    if (first < 0 || first > ZET_MAX_DEVICES - count) {
        fprintf(stderr, "halcyx_usbsim: --first takes 0 to %d for %d grabbers\n", ZET_MAX_DEVICES - count, count);
        return 2;
    }
    // Clients lend the stand-in their frame buffers, mapped writable here:
    // no other process of our user may reach into it. Not dumpable, our
    // /proc entries (fd, mem, maps) belong to root, and ptrace and
    // process_vm_writev are refused to processes without CAP_SYS_PTRACE.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    UsbStandin* sim = UsbStandin_Create(dir);
    if (!sim) {
        fprintf(stderr, "halcyx_usbsim: cannot serve nodes in %s\n", dir ? dir : "the default node directory");
        return 1;
    }
    UsbStandin_SetLog(sim, stderr);
    for (int i = 0; i < count; i++) {
        char serial[32];
        snprintf(serial, sizeof(serial), "HX%05d", 10001 + i);
        const uint32_t type = i % 2 ? USBSTANDIN_TYPE_KVM : USBSTANDIN_TYPE_DVI;
        UsbStandinGrabber* g = UsbStandin_AddGrabber(sim, first + i, serial, type);
        if (!g) {
            fprintf(stderr, "halcyx_usbsim: cannot publish halcyx%d\n", first + i);
            UsbStandin_Delete(sim);
            return 1;
        }
        if (stdMode >= 0 && !UsbStandin_SetStdMode(g, stdMode)) {
            fprintf(stderr, "halcyx_usbsim: no standard mode %d\n", stdMode);
            UsbStandin_Delete(sim);
            return 2;
        }
        printf("halcyx_usbsim: halcyx%d serial %s\n", first + i, serial);
    }
    printf("halcyx_usbsim: serving in %s (HALCYX_DEV_DIR=%s reaches it)\n", UsbStandin_Dir(sim), UsbStandin_Dir(sim));
    fflush(stdout);
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    while (!stopRequested) pause();
    UsbStandin_Delete(sim);
    return 0;
}
