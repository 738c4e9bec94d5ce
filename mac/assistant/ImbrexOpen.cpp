// Location strings: the prefixes local:, net://, net:, sn:, id: and file:
// and bare serial numbers, each opened through its transport.
#include "mac/assistant/ImbrexOpen.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "grabber/imbrex_net.h"
#include "grabber/imbrex_usb.h"
#include "mac/assistant/ImbrexFile.h"

namespace {

// The C locale's space class, whatever locale the program set.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

const char* SkipSpace(const char* s) {
    while (IsSpace(*s)) ++s;
    return s;
}

// The rest behind a prefix (compared ignoring case), or NULL.
const char* After(const char* s, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return strncasecmp(s, prefix, n) == 0 ? s + n : nullptr;
}

Imbrexor* OpenIndex(const char* text) {
    text = SkipSpace(text);
    // Only digits with an optional sign may start the number.
    const char* digits = text + (*text == '-' || *text == '+');
    if (*digits < '0' || *digits > '9') return nullptr;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 0);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) return nullptr;
    if (*SkipSpace(end) != '\0' || value < 0) return nullptr;
    return ImbrexLocal_OpenIndex(static_cast<int>(value));
}

}  // namespace

bool Imbrex_CopySN(char destination[32], const char* text) {
    std::memset(destination, 0, 32);
    if (!text) return false;
    text = SkipSpace(text);
    size_t n = 0;
    while (n < 31 && text[n]) {
        destination[n] = text[n];
        ++n;
    }
    while (n > 0 && IsSpace(destination[n - 1])) destination[--n] = '\0';
    return n > 0;
}

Imbrexor* Imbrex_Open(const char* location) {
    if (!location) return ImbrexLocal_Open();
    const char* s = SkipSpace(location);
    if (!*s) return ImbrexLocal_Open();
    char serial[32];
    if (const char* rest = After(s, "local:")) {
        return Imbrex_CopySN(serial, rest) ? ImbrexLocal_OpenSN(serial) : ImbrexLocal_Open();
    }
    if (const char* rest = After(s, "net://")) return ImbrexNet_OpenLocation(rest);
    if (const char* rest = After(s, "net:")) return ImbrexNet_OpenLocation(rest);
    if (const char* rest = After(s, "sn:")) {
        if (!Imbrex_CopySN(serial, rest)) return nullptr;
        if (Imbrexor* g = ImbrexLocal_OpenSN(serial)) return g;
        return ImbrexNet_OpenSN(serial);
    }
    if (const char* rest = After(s, "id:")) return OpenIndex(rest);
    if (const char* rest = After(s, "file:")) return ImbrexFile_Open(rest);
    if (std::strchr(s, ':') || !Imbrex_CopySN(serial, s)) return nullptr;
    if (Imbrexor* g = ImbrexLocal_OpenSN(serial)) return g;
    if (Imbrexor* g = ImbrexNet_OpenLocation(s)) return g;
    return ImbrexNet_OpenSN(serial);
}
