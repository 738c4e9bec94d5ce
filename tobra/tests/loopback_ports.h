// Ports on 127.0.0.1 for tests: a UDP port nobody uses right now (for a
// test's own discovery responders) and a TCP port with nothing listening
// (connections to it are refused).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace test_ports {

inline uint16_t UnusedLoopbackPort(int type)
{
    int s = socket(AF_INET, type, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

}  // namespace test_ports

inline uint16_t FreeUdpPort() { return test_ports::UnusedLoopbackPort(SOCK_DGRAM); }
inline uint16_t ClosedTcpPort() { return test_ports::UnusedLoopbackPort(SOCK_STREAM); }
