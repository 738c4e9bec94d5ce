// Strict number and boolean parsers. Values are read in the C locale
// whatever the process locale is; surrounding white space is allowed and
// anything else makes the parse fail without touching the result.
#include "tobra/s_parse.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <strings.h>

#include "tobra/s_str.h"

namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

const char* SkipSpace(const char* s) {
    while (IsSpace(*s)) ++s;
    return s;
}

bool OnlySpaceLeft(const char* s) { return *SkipSpace(s) == '\0'; }

// Whether the text, after white space, starts with c.
bool STRING_StartsWithChar(const char* s, char c) { return *SkipSpace(s) == c; }

bool ParseSigned(const char* s, int64_t* out, int base, int64_t lo, int64_t hi) {
    if (!s) return false;
    const char* p = SkipSpace(s);
    char* end = nullptr;
    errno = 0;
    long long v = strtoll_l(p, &end, base, TOBRA_CLocale());
    int err = errno;
    if (end == p || err == EINVAL) return false;
    if (err == ERANGE && (v == LLONG_MAX || v == LLONG_MIN)) return false;
    if (!OnlySpaceLeft(end)) return false;
    if (v < lo || v > hi) return false;
    if (out) *out = v;
    return true;
}

bool ParseUnsigned(const char* s, uint64_t* out, int base, uint64_t hi) {
    if (!s || STRING_StartsWithChar(s, '-')) return false;
    const char* p = SkipSpace(s);
    char* end = nullptr;
    errno = 0;
    unsigned long long v = strtoull_l(p, &end, base, TOBRA_CLocale());
    int err = errno;
    if (end == p || err == EINVAL) return false;
    if (err == ERANGE && v == ULLONG_MAX) return false;
    if (!OnlySpaceLeft(end)) return false;
    if (v > hi) return false;
    if (out) *out = v;
    return true;
}

template <typename T>
bool Signed(const char* s, T* out, int base) {
    int64_t v;
    if (!ParseSigned(s, &v, base, std::numeric_limits<T>::min(), std::numeric_limits<T>::max())) return false;
    if (out) *out = static_cast<T>(v);
    return true;
}

template <typename T>
bool Unsigned(const char* s, T* out, int base) {
    uint64_t v;
    if (!ParseUnsigned(s, &v, base, std::numeric_limits<T>::max())) return false;
    if (out) *out = static_cast<T>(v);
    return true;
}

// The syntax check shared by both floating parsers: the end of the number,
// or NULL when nothing was converted or the text goes on after it.
const char* FloatEnd(const char* p, double* value) {
    char* end = nullptr;
    errno = 0;
    double v = strtod_l(p, &end, TOBRA_CLocale());
    if (end == p) return nullptr;
    if (errno == ERANGE && std::isinf(v)) return nullptr;
    if (!OnlySpaceLeft(end)) return nullptr;
    *value = v;
    return end;
}

}  // namespace

bool PARSE_Bool(const char* s, int32_t* out) {
    if (!s) return false;
    const char* p = SkipSpace(s);
    int32_t v;
    if (strncasecmp(p, "true", 4) == 0) {
        v = 1;
        p += 4;
    } else if (strncasecmp(p, "false", 5) == 0) {
        v = 0;
        p += 5;
    } else {
        return false;
    }
    if (!OnlySpaceLeft(p)) return false;
    if (out) *out = v;
    return true;
}

bool PARSE_Bool(const char* s, bool* out) {
    int32_t v;
    if (!PARSE_Bool(s, &v)) return false;
    if (out) *out = v != 0;
    return true;
}

bool PARSE_Byte(const char* s, int8_t* out, int base) { return Signed(s, out, base); }
bool PARSE_Short(const char* s, int16_t* out, int base) { return Signed(s, out, base); }
bool PARSE_Int(const char* s, int32_t* out, int base) { return Signed(s, out, base); }
bool PARSE_Long(const char* s, int64_t* out, int base) { return Signed(s, out, base); }
bool PARSE_Long64(const char* s, int64_t* out, int base) { return Signed(s, out, base); }
bool PARSE_UByte(const char* s, uint8_t* out, int base) { return Unsigned(s, out, base); }
bool PARSE_UShort(const char* s, uint16_t* out, int base) { return Unsigned(s, out, base); }
bool PARSE_UInt(const char* s, uint32_t* out, int base) { return Unsigned(s, out, base); }
bool PARSE_ULong(const char* s, uint64_t* out, int base) { return Unsigned(s, out, base); }
bool PARSE_ULong64(const char* s, uint64_t* out, int base) { return Unsigned(s, out, base); }

bool PARSE_Double(const char* s, double* out) {
    if (!s) return false;
    double v;
    if (!FloatEnd(SkipSpace(s), &v)) return false;
    if (out) *out = v;
    return true;
}

bool PARSE_Float(const char* s, float* out) {
    if (!s) return false;
    const char* p = SkipSpace(s);
    double wide;
    if (!FloatEnd(p, &wide)) return false;
    // Read the same text once more straight into single precision: narrowing
    // the double would round twice and can miss the nearest float.
    float v = strtof_l(p, nullptr, TOBRA_CLocale());
    if (std::isinf(v) || std::isnan(v)) return false;
    if (out) *out = v;
    return true;
}
