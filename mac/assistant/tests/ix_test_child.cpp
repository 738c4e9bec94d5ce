// A client process for the daemon tests, run with one argument:
//  - a network location: connects, opens that network grabber, starts its
//    stream, says "ready" on its standard output and waits to be killed (a
//    client that dies while it streams);
//  - "grab:SERIAL": grabs one frame of that local grabber and says how it
//    went ("frame RESULT COUNT");
//  - "storm:SERIAL": asks for ports of that local grabber without waiting
//    for the answers, as fast as the daemon takes the requests, and lets
//    each port go as it comes; says "storming" once the first has come and,
//    when its standard input ends, how many came ("opened N").
#include <cstdio>
#include <string>

#include <poll.h>
#include <unistd.h>

#include "mac/common/AssistantProtocol/tests/ix_test_client.h"

namespace {

bool InputEnded() {
    pollfd in{0, POLLIN, 0};
    return ::poll(&in, 1, 0) == 1;
}

int Storm(MachPortName conn, const std::string& serial) {
    int opened = 0;
    while (!InputEnded()) {
        IxRequestBytes rq{};
        rq.head = ixtest::Head(conn, IX_LocalOpenSN, sizeof rq, true);
        rq.head.local = 1;  // wants a reply
        rq.body.count = 1;
        rq.data = ixtest::Ool(serial.data(), static_cast<uint32_t>(serial.size()));
        rq.ndr = IX_NDR_RECORD;
        rq.dataCnt = static_cast<uint32_t>(serial.size());
        const MachReturn sent = MachMsg_Send(&rq.head, 100);  // waits a little for room in the daemon's queue
        if (sent != MACH_OK && sent != MACH_SEND_TIMED_OUT) return 6;
        ixtest::Reply r;
        while (MachMsg_Receive(conn, r.h(), sizeof r.bytes, 0) == MACH_OK) {
            if (r.h()->id == IX_LocalOpenSN + IX_REPLY_OFFSET && r.Code() == 0 &&
                r.as<IxReplyOpen>()->grabber.name) {
                if (++opened == 1) {
                    std::printf("storming\n");
                    std::fflush(stdout);
                }
            }
            MachMsg_Destroy(r.h());  // the port goes again
        }
    }
    std::printf("opened %d\n", opened);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string arg = argv[1];
    MachPortName service = 0;
    if (Bootstrap_LookUp(IX_SERVICE_NAME, &service) != MACH_OK) return 3;
    MachPortName conn = ixtest::Connect(service);
    if (!conn) return 4;
    ixtest::Opened grabber;
    if (arg.rfind("storm:", 0) == 0) return Storm(conn, arg.substr(6));
    if (arg.rfind("grab:", 0) == 0) {
        if (ixtest::OpenText(conn, IX_LocalOpenSN, arg.substr(5), &grabber) != 0 || !grabber.port) return 4;
        ixtest::Frame f;
        if (ixtest::GrabFrame(grabber.port, 0x18, {}, &f) != 0) return 5;
        std::printf("frame %d %u\n", f.result, f.count);
        return 0;
    }
    if (ixtest::OpenText(conn, IX_NetOpenLocation, arg, &grabber) != 0 || !grabber.port) return 4;
    if (ixtest::Start(grabber.port, 0x18) != 0) return 5;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}
