// A client process for the daemon tests: connects, opens the network
// grabber at the location given, starts its stream, says "ready" on its
// standard output and waits to be killed (a client that dies while it
// streams); or, given "grab:" and a serial number, grabs one frame of that
// local grabber and says how it went.
#include <cstdio>
#include <string>

#include <unistd.h>

#include "mac/common/AssistantProtocol/tests/ix_test_client.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    MachPortName service = 0;
    if (Bootstrap_LookUp(IX_SERVICE_NAME, &service) != MACH_OK) return 3;
    MachPortName conn = ixtest::Connect(service);
    ixtest::Opened grabber;
    // "grab:SERIAL": one frame of that local grabber, told as "frame RESULT COUNT".
    const std::string arg = argv[1];
    if (arg.rfind("grab:", 0) == 0) {
        if (!conn || ixtest::OpenText(conn, IX_LocalOpenSN, arg.substr(5), &grabber) != 0 || !grabber.port) return 4;
        ixtest::Frame f;
        if (ixtest::GrabFrame(grabber.port, 0x18, {}, &f) != 0) return 5;
        std::printf("frame %d %u\n", f.result, f.count);
        return 0;
    }
    if (!conn || ixtest::OpenText(conn, IX_NetOpenLocation, argv[1], &grabber) != 0 || !grabber.port) return 4;
    if (ixtest::Start(grabber.port, 0x18) != 0) return 5;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}
