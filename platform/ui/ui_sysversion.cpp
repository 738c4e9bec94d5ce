// The running system's version for the desktop layer: the distribution's
// release from os-release, else the kernel release, behind a provider that
// tests replace.
#include "platform/ui/ui_core.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include <sys/utsname.h>

namespace {

// Answers version queries through one replaceable function held in an atomic pointer, so it can be
// swapped while other threads ask. The default function takes VERSION_ID from an os-release file
// and falls back to the kernel release from uname. Both texts go through the same number parser,
// which writes its result only on success.
std::atomic<UiSystemVersionProvider> g_provider{UI_DefaultSystemVersion};

bool ReadSmallFile(const char* path, std::string* out)
{
    FILE* f = std::fopen(path, "re");
    if (!f) return false;
    // Reading stops once 64 KiB are held, which bounds the memory used.
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out->size() < (64u << 10)) out->append(buf, n);
    std::fclose(f);
    return true;
}

} // namespace

bool UI_ParseVersionText(const char* text, UiSystemVersion* version)
{
    if (!text || !version) return false;
    int32_t parts[3] = {0, 0, 0};
    const char* p = text;
    int count = 0;
    while (count < 3 && *p >= '0' && *p <= '9') {
        int32_t v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + (*p - '0');
            // Checked after each digit, so v stays below 1000000 and cannot overflow.
            if (v >= 100000) return false;
            ++p;
        }
        parts[count++] = v;
        // Missing parts stay 0 and trailing text is ignored: "22.04" gives 22, 4, 0 and
        // "6.8.0-45-generic" gives 6, 8, 0.
        if (*p != '.') break;
        ++p;
    }
    if (count == 0) return false;
    *version = UiSystemVersion{parts[0], parts[1], parts[2]};
    return true;
}

bool UI_ParseOsRelease(const char* text, UiSystemVersion* version)
{
    if (!text || !version) return false;
    static const char kKey[] = "VERSION_ID=";
    const char* line = text;
    while (*line) {
        const char* end = std::strchr(line, '\n');
        if (!end) end = line + std::strlen(line);
        if (std::strncmp(line, kKey, sizeof kKey - 1) == 0) {
            std::string value(line + sizeof kKey - 1, end);
            if (!value.empty() && (value[0] == '"' || value[0] == '\'')) {
                const size_t close = value.find(value[0], 1);
                // For "22.04" in quotes the closing quote is at 6, so 5 characters are kept.
                value = value.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            }
            // The first matching line decides, even when its value does not parse.
            return UI_ParseVersionText(value.c_str(), version);
        }
        line = *end ? end + 1 : end;
    }
    return false;
}

bool UI_DefaultSystemVersion(UiSystemVersion* version)
{
    if (!version) return false;
    std::string text;
    if ((ReadSmallFile("/etc/os-release", &text) || ReadSmallFile("/usr/lib/os-release", &text)) &&
        UI_ParseOsRelease(text.c_str(), version))
        return true;
    utsname u{};
    return uname(&u) == 0 && UI_ParseVersionText(u.release, version);
}

UiSystemVersionProvider UI_SetSystemVersionProvider(UiSystemVersionProvider provider)
{
    // Null restores the default, so the stored pointer is never null.
    return g_provider.exchange(provider ? provider : UI_DefaultSystemVersion);
}

bool UI_GetSystemVersion(UiSystemVersion* version)
{
    if (!version) return false;
    // The provider fills a local copy, so a failure yields zeros, not a partial version.
    UiSystemVersion v{0, 0, 0};
    const bool ok = g_provider.load()(&v);
    *version = ok ? v : UiSystemVersion{0, 0, 0};
    return ok;
}
