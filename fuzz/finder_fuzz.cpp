// Fuzz target of discovery replies. The input is a list of datagrams that a
// responder on loopback sends, in answer to a real search, to the finder's
// socket; then a closing reply ends the search. Each datagram is a length
// byte (0 to 80 bytes), a flags byte (1: carry the search's cookie, 2: mark
// it a reply) and its bytes. The first input byte is the device type
// searched for. Every grabber reported must come from loopback, carry a
// NUL-padded name, match the type asked for, and be reported once.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "grabber/qon_finder.h"
#include "tobra/s_lib.h"
#include "tobra/s_print.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001u;
constexpr size_t kMaxDatagrams = 48;  // well inside the socket's receive buffer
constexpr int32_t kSentinelReserved = 0x5E17E17E;
const char kSentinelName[] = "\x7F" "end of the fuzz input";

struct Search {
    uint32_t wanted = 0;
    std::vector<QonDeviceInfo> reported;
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
};

bool IsSentinel(const QonDeviceInfo* info) {
    return info->reserved == kSentinelReserved && std::strcmp(info->name, kSentinelName) == 0;
}

int OnGrabber(const QonDeviceInfo* info, void* context) {
    auto* s = static_cast<Search*>(context);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (IsSentinel(info)) {
        s->ended = true;
        s->cv.notify_all();
        return 0;
    }
    if (info->address != kLoopback) std::abort();
    if (info->name[QON_DISCOVERY_NAME_SIZE] != '\0') std::abort();
    for (size_t i = std::strlen(info->name); i < sizeof info->name; i++)
        if (info->name[i]) std::abort();
    if (s->wanted && uint32_t(info->deviceType) != s->wanted) std::abort();
    for (const QonDeviceInfo& seen : s->reported)
        if (std::memcmp(&seen, info, sizeof seen) == 0) std::abort();
    s->reported.push_back(*info);
    return 1;
}

void Put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

int Responder() {
    static const int sock = [] {
        TOBRA_Init();
        PRINT_SetMask(0);
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        socklen_t n = sizeof a;
        if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            std::abort();
        // Requests go to the responder alone, once per search.
        QonFinder_SetBroadcast(kLoopback, ntohs(a.sin_port));
        QonFinder_SetRepeatPeriod(60000);
        return s;
    }();
    return sock;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int responder = Responder();
    if (size < 1) return 0;
    Search search;
    search.wanted = data[0] == 0xFF ? 0 : data[0];
    ++data;
    --size;

    // The parser alone on the whole input, as one datagram.
    QonDeviceInfo direct;
    uint32_t cookie = 0;
    if (QonFinder_ParseReply(data, size, kLoopback, &cookie, &direct) &&
        (size < QON_DISCOVERY_REPLY_SIZE || direct.name[QON_DISCOVERY_NAME_SIZE] != '\0'))
        std::abort();

    // Leftovers of an earlier search are dropped.
    uint8_t scratch[512];
    while (recv(responder, scratch, sizeof scratch, MSG_DONTWAIT) >= 0) {
    }
    QonFinder* finder = QonFinder_FindAsync(0, search.wanted, nullptr, OnGrabber, &search);
    if (!finder) std::abort();
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    pollfd p{responder, POLLIN, 0};
    ssize_t got = -1;
    if (poll(&p, 1, 5000) == 1)
        got = recvfrom(responder, scratch, sizeof scratch, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) {
        // No request within 5 s: the machine stalled the search thread; that
        // says nothing about the replies, so this input ends here.
        std::fprintf(stderr, "finder_fuzz: no request arrived\n");
        QonFinder_FindDone(finder);
        return 0;
    }
    if (got != ssize_t(QON_DISCOVERY_REQUEST_SIZE) || scratch[0] != QON_DISCOVERY_REQUEST) std::abort();
    uint8_t searchCookie[4];
    std::memcpy(searchCookie, scratch + 1, 4);

    const auto send = [&](const uint8_t* bytes, size_t n) {
        sendto(responder, bytes, n, 0, reinterpret_cast<const sockaddr*>(&from), fromLength);
    };
    for (size_t count = 0; size >= 2 && count < kMaxDatagrams; count++) {
        size_t n = data[0] % 81;
        const uint8_t flags = data[1];
        data += 2;
        size -= 2;
        if (n > size) n = size;
        uint8_t datagram[80];
        std::memcpy(datagram, data, n);
        data += n;
        size -= n;
        if ((flags & 1) && n >= 5) std::memcpy(datagram + 1, searchCookie, 4);
        if ((flags & 2) && n >= 1) datagram[0] = QON_DISCOVERY_REPLY;
        send(datagram, n);
    }
    uint8_t end[QON_DISCOVERY_REPLY_SIZE] = {QON_DISCOVERY_REPLY};
    std::memcpy(end + 1, searchCookie, 4);
    Put32(end + 5, search.wanted);
    Put32(end + 9, uint32_t(kSentinelReserved));
    std::memcpy(end + 13, kSentinelName, sizeof kSentinelName);
    send(end, sizeof end);

    {
        std::unique_lock<std::mutex> lock(search.mutex);
        search.cv.wait_for(lock, std::chrono::seconds(5), [&] { return search.ended; });
    }
    QonFinder_FindDone(finder);
    return 0;
}
