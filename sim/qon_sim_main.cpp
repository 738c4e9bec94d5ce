// Standalone simulated network grabber: serves Qon on 127.0.0.1 (plain on
// the given port, compressed on --compressed) with test pattern grabs and
// streams of the chosen picture size and rate until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "sim/qon_sim.h"

namespace {
// The handler does nothing but set this flag, since little else may be done inside a signal
// handler. The volatile sig_atomic_t type makes the write from the handler visible to the waiting
// loop in main.
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }
}  // namespace

int main(int argc, char** argv) {
    QonSimConfig config;
    config.port = 5557;
    config.patternFrames = true;
    config.frameWidth = 1920;
    config.frameHeight = 1080;
    // An option with a value takes two arguments, so its branch steps i once more. When the value
    // is missing, v is null, the branch does not match, and the option falls through to the usage
    // text with exit code 2.
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        // Port 0 asks the server for a free port, so the port printed later comes from QonSim_Port
        // and not from the config.
        if (!strcmp(a, "--port") && v) config.port = static_cast<uint16_t>(atoi(v)), ++i;
        else if (!strcmp(a, "--compressed")) config.compressed = true;
        else if (!strcmp(a, "--user") && v) config.user = v, ++i;
        else if (!strcmp(a, "--password") && v) config.password = v, ++i;
        else if (!strcmp(a, "--flags") && v) config.helloFlags = static_cast<uint32_t>(strtoul(v, nullptr, 0)), ++i;
        else if (!strcmp(a, "--size") && v) {
            unsigned w = 0, h = 0;
            char end = 0;
            // The trailing %c catches leftover text: "1920x1080" converts two fields and passes,
            // "1920x1080p" converts three and is refused.
            if (sscanf(v, "%ux%u%c", &w, &h, &end) != 2 || w == 0 || h == 0 || w > 16384 || h > 16384) {
                fprintf(stderr, "qon_sim: bad size %s (WxH)\n", v);
                return 2;
            }
            config.frameWidth = w;
            config.frameHeight = h;
            ++i;
        } else if (!strcmp(a, "--fps") && v) {
            int fps = atoi(v);
            if (fps <= 0 || fps > 1000) {
                fprintf(stderr, "qon_sim: bad frame rate %s\n", v);
                return 2;
            }
            // Whole milliseconds: 60 frames per second gives 1000 / 60 = 16 ms, while the reported
            // rate stays exact at 60000 mHz. The limit of 1000 above keeps the interval at 1 or
            // more, because 0 would mean unpaced streaming.
            config.streamIntervalMs = 1000 / fps;
            config.frameRateMilliHz = uint32_t(fps) * 1000;
            ++i;
        } else {
            fprintf(stderr,
                    "usage: %s [--port N] [--compressed] [--user U] [--password P] [--flags HELLOFLAGS] "
                    "[--size WxH] [--fps N]\n"
                    "The login is user \"%s\", password \"%s\" unless --user and --password say otherwise.\n",
                    argv[0], QonSimConfig{}.user.c_str(), QonSimConfig{}.password.c_str());
            return 2;
        }
    }
    QonSim* sim = QonSim_Start(config);
    if (!sim) {
        fprintf(stderr, "qon_sim: cannot listen on 127.0.0.1:%u\n", config.port);
        return 1;
    }
    printf("qon_sim: listening on 127.0.0.1:%u%s\n", QonSim_Port(sim), config.compressed ? " (compressed)" : "");
    // Output to a pipe is buffered, and the process now waits for a signal, so without the flush a
    // script reading the port would not see this line.
    fflush(stdout);
    signal(SIGINT, onSignal);
    signal(SIGTERM, onSignal);
    while (!stopRequested) pause();
    QonSim_Stop(sim);
    return 0;
}
