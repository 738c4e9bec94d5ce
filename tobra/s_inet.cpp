// Address text: resolving dotted quads and host names to IPv4 addresses
// (getaddrinfo), and formatting IPv4 and IPv6 socket addresses.
#include "tobra/s_inet.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

#include "tobra/s_strbuf.h"

namespace {

// Writes the text of the address (without the port) into out (at least 64
// bytes); false for a record that is neither IPv4 nor IPv6.
bool AddrText(const sockaddr* address, size_t length, char* out, size_t room, uint16_t* port, bool* v6) {
    if (!address) return false;
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in sa;
        // The generic record may not be aligned for sockaddr_in, so the bytes are copied into a
        // local before any field is read.
        std::memcpy(&sa, address, sizeof sa);
        uint32_t a = ntohl(sa.sin_addr.s_addr);
        std::snprintf(out, room, "%u.%u.%u.%u", (a >> 24) & 0xFF, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
        *port = ntohs(sa.sin_port);
        *v6 = false;
        return true;
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 sa;
        std::memcpy(&sa, address, sizeof sa);
        const uint8_t* b = sa.sin6_addr.s6_addr;
        *port = ntohs(sa.sin6_port);
        *v6 = true;
        bool zero80 = true;
        for (int i = 0; i < 10; ++i) zero80 = zero80 && b[i] == 0;
        const uint32_t v4 = uint32_t(b[12]) << 24 | uint32_t(b[13]) << 16 | uint32_t(b[14]) << 8 | b[15];
        const bool mapped = zero80 && b[10] == 0xFF && b[11] == 0xFF;
        // The test v4 > 1 keeps "::" (0) and "::1" (1) out of the dotted form; both go on to the
        // group code below.
        const bool compatible = zero80 && b[10] == 0 && b[11] == 0 && v4 > 1;
        if (mapped || compatible) {
            std::snprintf(out, room, "::%s%u.%u.%u.%u", mapped ? "ffff:" : "", b[12], b[13], b[14], b[15]);
            return true;
        }
        uint16_t groups[8];
        // Each group is two bytes, high byte first as on the network: 0x20, 0x01 gives 0x2001.
        for (int i = 0; i < 8; ++i) groups[i] = uint16_t(b[2 * i] << 8 | b[2 * i + 1]);
        int bestStart = -1, bestLength = 0;
        for (int i = 0; i < 8;) {
            if (groups[i] != 0) {
                ++i;
                continue;
            }
            int j = i;
            while (j < 8 && groups[j] == 0) ++j;
            // The strict comparison keeps the first of equally long runs. For 2001:db8:0:1:0:0:0:1
            // the run at 2 (length 1) is taken first, then replaced by the one at 4 (length 3).
            if (j - i > bestLength) {
                bestStart = i;
                bestLength = j - i;
            }
            i = j;
        }
        size_t n = 0;
        out[0] = '\0';
        for (int i = 0; i < 8; ++i) {
            if (i == bestStart) {
                n += std::snprintf(out + n, room - n, "::");
                // The loop's own ++i adds the last step, so printing resumes at the first group
                // after the run.
                i += bestLength - 1;
                continue;
            }
            // "::" already ends in a colon, so the group right after the run takes none. With the
            // run at 2 to 6, 2001:db8:0:0:0:0:0:1 prints "2001", ":db8", "::", "1".
            bool afterRun = bestStart >= 0 && i == bestStart + bestLength;
            n += std::snprintf(out + n, room - n, "%s%x", (i == 0 || afterRun) ? "" : ":", groups[i]);
        }
        return true;
    }
    return false;
}

}  // namespace

bool INET_ResolveAddr(const char* text, uint32_t* address) {
    if (!text) return false;
    while (*text && std::isspace(static_cast<unsigned char>(*text))) ++text;
    if (!*text) return false;
    in_addr direct;
    // inet_pton accepts only a complete dotted quad, so text with anything after it, even a space,
    // goes on to the lookup.
    if (inet_pton(AF_INET, text, &direct) == 1) {
        if (address) *address = ntohl(direct.s_addr);
        return true;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(text, nullptr, &hints, &list) != 0 || !list) return false;
    bool found = false;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
            sockaddr_in sa;
            // The address is copied out here because the list that holds it is freed before
            // returning.
            std::memcpy(&sa, ai->ai_addr, sizeof sa);
            if (address) *address = ntohl(sa.sin_addr.s_addr);
            found = true;
            break;
        }
    }
    freeaddrinfo(list);
    return found;
}

const char* INET_FormatAddr(StrBuf* buf, const sockaddr* address, size_t length) {
    if (!buf) return nullptr;
    STRBUF_Clear(buf);
    char text[80];
    uint16_t port;
    bool v6;
    // port and v6 are set only when AddrText succeeds, so they must not be read after a failure.
    // The buffer was cleared beforehand and stays empty then.
    if (!AddrText(address, length, text, sizeof text, &port, &v6)) return nullptr;
    if (!STRBUF_Copy(buf, text)) return nullptr;
    return STRBUF_GetString(buf);
}

const char* INET_FormatSockAddr(StrBuf* buf, const sockaddr* address, size_t length) {
    if (!buf) return nullptr;
    STRBUF_Clear(buf);
    char text[80];
    char full[100];
    uint16_t port;
    bool v6;
    if (!AddrText(address, length, text, sizeof text, &port, &v6)) return nullptr;
    if (port == 0)
        std::snprintf(full, sizeof full, "%s", text);
    else if (v6)
        std::snprintf(full, sizeof full, "[%s]:%hu", text, port);
    else
        std::snprintf(full, sizeof full, "%s:%hu", text, port);
    if (!STRBUF_Copy(buf, full)) return nullptr;
    return STRBUF_GetString(buf);
}
