// Discovery responder of the simulated network grabber: answers the UDP
// discovery request with the 55-byte reply naming its Qon server. Several
// responders may share one port (SO_REUSEADDR); each sees every broadcast.
// Only requests from loopback senders are answered.
#pragma once

#include <cstdint>
#include <string>

struct QonDiscoveryResponder;

struct QonDiscoveryResponderConfig {
    uint16_t port = 5557;          // UDP port listened on
    uint32_t deviceType = 3;
    uint32_t reserved = 0;         // reply bytes 9-12
    std::string name = "QS-000123";  // serial number; up to 32 bytes go out, unterminated when 32
    uint16_t version[3] = {3, 1, 7};
    uint16_t tcpPort = 5557;       // port of the Qon server named in the reply
    uint16_t extra = 0;            // reply bytes 53-54
    bool matchName = false;        // answer only requests for this name (or for any)
    bool wrongCookie = false;      // fault: answer with another cookie
    bool shortReply = false;       // fault: answer with 54 bytes
    int repliesPerRequest = 1;     // answers sent for each request
};

// Starts the responder thread; NULL when the socket cannot be bound.
QonDiscoveryResponder* QonDiscoveryResponder_Start(const QonDiscoveryResponderConfig& config);
void QonDiscoveryResponder_Stop(QonDiscoveryResponder* responder);
uint32_t QonDiscoveryResponder_Requests(QonDiscoveryResponder* responder);  // requests received
// Changes what later replies say.
void QonDiscoveryResponder_SetTcpPort(QonDiscoveryResponder* responder, uint16_t tcpPort);
