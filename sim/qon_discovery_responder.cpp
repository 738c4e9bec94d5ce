// Discovery responder of the simulated network grabber: one UDP socket
// shared by port with other responders, a thread that answers requests with
// a 55-byte reply, and fault switches for tests. Encoded here by hand.
#include "sim/qon_discovery_responder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

// Answers UDP discovery requests on a background thread. Start binds the socket and launches Run,
// which polls the socket together with a wake pipe and hands each datagram to Answer. Answer
// copies config under the mutex, so SetTcpPort can change later replies while the thread runs; the
// request counter is atomic for the same reason. Stop wakes the thread through the pipe and joins
// it before closing the descriptors and deleting the object, so the pointer must not be used
// afterwards.
struct QonDiscoveryResponder {
    QonDiscoveryResponderConfig config;
    std::mutex mutex;
    int sock = -1;
    int wake[2] = {-1, -1};
    std::thread thread;
    std::atomic<uint32_t> requests{0};
};

namespace {

void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void Answer(QonDiscoveryResponder* r, const uint8_t* request, ssize_t length, const sockaddr_in& from) {
    // A request needs 45 bytes: the zero type byte, the cookie in bytes 1-4 and the name field in
    // bytes 13-44 read below.
    if (length < 45 || request[0] != 0) return;
    if ((ntohl(from.sin_addr.s_addr) >> 24) != 127) return;
    r->requests++;
    QonDiscoveryResponderConfig c;
    {
        // The copy gives one consistent set of values for the whole reply and keeps the lock out
        // of sendto.
        std::lock_guard<std::mutex> lock(r->mutex);
        c = r->config;
    }
    // Replies go out whatever type is asked for; the client filters them.
    if (c.matchName) {
        // The 33rd byte stays zero and terminates a name that fills all 32. An empty name matches
        // every responder.
        char wanted[33] = {};
        std::memcpy(wanted, request + 13, 32);
        if (wanted[0] && std::strncmp(wanted, c.name.c_str(), 32) != 0) return;
    }
    uint8_t reply[55] = {};
    reply[0] = 1;
    std::memcpy(reply + 1, request + 1, 4);
    if (c.wrongCookie) reply[1] ^= 0x5A;
    Put32(reply + 5, c.deviceType);
    Put32(reply + 9, c.reserved);
    std::memcpy(reply + 13, c.name.data(), c.name.size() < 32 ? c.name.size() : 32);
    Put16(reply + 45, c.version[0]);
    Put16(reply + 47, c.version[1]);
    Put16(reply + 49, c.version[2]);
    Put16(reply + 51, c.tcpPort);
    Put16(reply + 53, c.extra);
    size_t size = c.shortReply ? 54 : 55;
    for (int i = 0; i < c.repliesPerRequest; i++)
        sendto(r->sock, reply, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&from), sizeof from);
}

void Run(QonDiscoveryResponder* r) {
    for (;;) {
        pollfd fds[2] = {{r->sock, POLLIN, 0}, {r->wake[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) return;
        if (fds[0].revents & POLLIN) {
            uint8_t request[64];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            ssize_t n = recvfrom(r->sock, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n > 0) Answer(r, request, n, from);
        }
    }
}

}  // namespace

QonDiscoveryResponder* QonDiscoveryResponder_Start(const QonDiscoveryResponderConfig& config) {
    auto* r = new QonDiscoveryResponder;
    r->config = config;
    r->sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(config.port);
    // The any-address, so that broadcasts to 127.255.255.255 arrive too;
    // requests from outside loopback are never answered.
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    // The pipe is made last, so a failure here leaves at most the socket to close.
    if (r->sock < 0 || setsockopt(r->sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(r->sock, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || pipe2(r->wake, O_CLOEXEC) != 0) {
        if (r->sock >= 0) close(r->sock);
        delete r;
        return nullptr;
    }
    r->thread = std::thread(Run, r);
    return r;
}

void QonDiscoveryResponder_Stop(QonDiscoveryResponder* r) {
    if (!r) return;
    char b = 1;
    (void)!write(r->wake[1], &b, 1);
    // The thread polls these descriptors, so they are closed only once it has ended.
    r->thread.join();
    close(r->sock);
    close(r->wake[0]);
    close(r->wake[1]);
    delete r;
}

uint32_t QonDiscoveryResponder_Requests(QonDiscoveryResponder* r) { return r ? r->requests.load() : 0; }

void QonDiscoveryResponder_SetTcpPort(QonDiscoveryResponder* r, uint16_t tcpPort) {
    if (!r) return;
    std::lock_guard<std::mutex> lock(r->mutex);
    r->config.tcpPort = tcpPort;
}
