// UTF-8 codec in the six-byte form of RFC 2279: one to six bytes per
// character up to 0x7FFFFFFF; lead and continuation bytes are checked,
// overlong forms and surrogates are not rejected.
#include "tobra/s_utf8.h"

#include <cstring>
#include <cwchar>

#include "tobra/s_buf.h"
#include "tobra/s_mem.h"

namespace {

// Encoding picks a length from the character's value and fills the bytes from the last to the
// first; the string and buffer variants repeat that one character at a time. Decoding runs each
// character through UTF8_CharSize before its payload bits are joined, so the length, string and
// array variants share one set of checks. UTF8_Decode scans the text twice, first to validate and
// count, then to fill an array of exactly that size plus a terminator.
size_t CharBytes(uint32_t c) {
    if (c <= 0x7F) return 1;
    if (c <= 0x7FF) return 2;
    if (c <= 0xFFFF) return 3;
    if (c <= 0x1FFFFF) return 4;
    if (c <= 0x3FFFFFF) return 5;
    if (c <= 0x7FFFFFFF) return 6;
    return 0;
}

// Length announced by a lead byte; 0 for a continuation byte or 0xFE/0xFF.
int LeadLength(uint8_t b) {
    if (b < 0x80) return 1;
    if (b < 0xC0) return 0;
    if (b < 0xE0) return 2;
    if (b < 0xF0) return 3;
    if (b < 0xF8) return 4;
    if (b < 0xFC) return 5;
    if (b < 0xFE) return 6;
    return 0;
}

}  // namespace

size_t UTF8_Size2(const wchar_t* s, size_t count) {
    if (!s) return 0;
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) {
        // A negative wchar_t turns into a value above 0x7FFFFFFF here, so it is refused like other
        // characters out of range.
        size_t n = CharBytes(static_cast<uint32_t>(s[i]));
        if (n == 0) return 0;
        total += n;
    }
    return total;
}

size_t UTF8_Size(const wchar_t* s) { return s ? UTF8_Size2(s, std::wcslen(s)) : 0; }

size_t UTF8_EncodeChar(char* dst, size_t room, wchar_t wc) {
    uint32_t c = static_cast<uint32_t>(wc);
    size_t n = CharBytes(c);
    if (n == 0 || !dst || n > room) return 0;
    if (n == 1) {
        dst[0] = static_cast<char>(c);
        return 1;
    }
    static const uint8_t lead[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    // Each step takes the low six bits, and what remains fits beside the length marker in the lead
    // byte. 0x20AC needs three bytes: 0xAC, then 0x82, then 0xE0 | 0x2 = 0xE2, giving E2 82 AC.
    for (size_t i = n - 1; i > 0; --i) {
        dst[i] = static_cast<char>(0x80 | (c & 0x3F));
        c >>= 6;
    }
    dst[0] = static_cast<char>(lead[n] | c);
    return n;
}

// A character that does not fit is left out whole. The result tells how many bytes were written,
// not whether the end of s was reached.
size_t UTF8_Encode2(char* dst, size_t room, const wchar_t* s) {
    if (!dst || !s) return 0;
    size_t used = 0;
    for (; *s; ++s) {
        size_t n = UTF8_EncodeChar(dst + used, room - used, *s);
        if (n == 0) break;
        used += n;
    }
    return used;
}

char* UTF8_Encode(const wchar_t* s) {
    if (!s) return nullptr;
    size_t len = std::wcslen(s);
    size_t size = UTF8_Size2(s, len);
    // A size of 0 is also right for an empty string, so it counts as a failure only when there are
    // characters.
    if (size == 0 && len > 0) return nullptr;
    auto* out = static_cast<char*>(MEM_Alloc(size + 1));
    if (!out) return nullptr;
    size_t k = UTF8_Encode2(out, size, s);
    out[k] = '\0';
    return out;
}

bool UTF8_EncodeBuf(Buffer* buf, const wchar_t* s) {
    if (!buf || !s) return false;
    size_t before = BUFFER_Size(buf);
    for (; *s; ++s) {
        char bytes[6];
        size_t n = UTF8_EncodeChar(bytes, sizeof bytes, *s);
        if (n == 0 || BUFFER_Put(buf, bytes, n, false) != n) {
            BUFFER_Unput(buf, BUFFER_Size(buf) - before);
            return false;
        }
    }
    return true;
}

int UTF8_CharSize(const char* s, size_t avail) {
    if (!s) return -1;
    if (avail == 0) return 0;
    const auto* p = reinterpret_cast<const uint8_t*>(s);
    int n = LeadLength(p[0]);
    if (n == 0) return -1;
    for (int i = 1; i < n; ++i) {
        // The bytes are checked in order, so E2 82 with two available is cut short (0), while E2
        // 41 is malformed (-1).
        if (static_cast<size_t>(i) >= avail) return 0;
        if ((p[i] & 0xC0) != 0x80) return -1;
    }
    return n;
}

int UTF8_DecodeChar(const char* s, size_t* avail, wchar_t* out) {
    if (!s) return -1;
    // Even unlimited input stops at a string's NUL, since 0 is no continuation byte.
    int n = UTF8_CharSize(s, avail ? *avail : SIZE_MAX);
    if (n <= 0) return n;
    const auto* p = reinterpret_cast<const uint8_t*>(s);
    static const uint8_t leadMask[7] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
    uint32_t c = p[0] & leadMask[n];
    for (int i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3F);
    if (out) *out = static_cast<wchar_t>(c);
    if (avail) *avail -= static_cast<size_t>(n);
    return n;
}

int32_t UTF8_Length(const char* s) {
    if (!s) return -1;
    int32_t count = 0;
    while (*s) {
        int n = UTF8_DecodeChar(s, nullptr, nullptr);
        if (n <= 0) return -1;
        s += n;
        ++count;
    }
    return count;
}

wchar_t* UTF8_Decode(const char* s) {
    int32_t len = UTF8_Length(s);
    if (len < 0) return nullptr;
    auto* w = static_cast<wchar_t*>(MEM_AllocN(static_cast<size_t>(len) + 1, sizeof(wchar_t)));
    if (!w) return nullptr;
    // UTF8_Length has accepted the whole text, so each call here returns a positive length and s
    // never passes the NUL.
    for (int32_t i = 0; i < len; ++i) s += UTF8_DecodeChar(s, nullptr, &w[i]);
    w[len] = 0;
    return w;
}

// Stops at max characters, at the NUL or at the first bad sequence, and adds no terminator, so the
// count alone marks the end of the result.
size_t UTF8_Decode2(wchar_t* dst, size_t max, const char* s) {
    if (!dst || !s) return 0;
    size_t count = 0;
    while (count < max && *s) {
        int n = UTF8_DecodeChar(s, nullptr, &dst[count]);
        if (n <= 0) break;
        s += n;
        ++count;
    }
    return count;
}
