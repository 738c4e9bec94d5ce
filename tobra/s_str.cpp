// String functions of the library: search, hash codes, duplication, printf
// into caller buffers, affix tests, shortest exact number text and the wide
// conversions. Numbers are always written in the C locale.
#include "tobra/s_str.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <langinfo.h>

#include "tobra/s_mem.h"
#include "tobra/s_strbuf.h"
#include "tobra/s_utf8.h"
#include "tobra/s_vector.h"

namespace {

// Works on ASCII ranges alone, so bytes from 0x80 up come back unchanged and the locale has no
// say. Hash codes built on it therefore stay the same when the locale changes.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Looks at exactly n bytes and does not stop at a NUL, so the caller must first make sure that
// both sides hold that many. Bytes that differ are ordered as unsigned values; n = 0 counts as
// equal.
int CompareNoCase8(const char* a, const char* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char x = AsciiUpper(a[i]), y = AsciiUpper(b[i]);
        if (x != y) return static_cast<unsigned char>(x) < static_cast<unsigned char>(y) ? -1 : 1;
    }
    return 0;
}

// Has the same precondition as CompareNoCase8, but letter case goes through towupper and so
// follows the current locale beyond ASCII.
int CompareNoCaseU(const wchar_t* a, const wchar_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        wint_t x = std::towupper(static_cast<wint_t>(a[i])), y = std::towupper(static_cast<wint_t>(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// The calling thread's locale with its numeric category replaced by C's,
// built on first need and again when the thread changes its locale object.
struct NumericLocaleCache {
    // Key of the cache: the locale object that derived was made from. It is only compared, never
    // freed here, because it belongs to whoever installed it.
    locale_t builtFor = nullptr;
    locale_t derived = nullptr;
    ~NumericLocaleCache() {
        if (derived) freelocale(derived);
    }
    locale_t Get(locale_t current) {
        if (derived && builtFor == current) return derived;
        // newlocale takes over the base object it is given, so it gets a duplicate; handing it the
        // current locale would change or release an object the thread is still using.
        locale_t copy = duplocale(current);
        if (!copy) return nullptr;
        locale_t made = newlocale(LC_NUMERIC_MASK, "C", copy);
        // After a failure the base is untouched and still ours to free. After success it has
        // become part of the result, and freeing it as well would be a double free.
        if (!made) {
            freelocale(copy);
            return nullptr;
        }
        // The old object goes only once its replacement exists, so a failure above leaves the
        // cached pair as it was.
        if (derived) freelocale(derived);
        derived = made;
        builtFor = current;
        return derived;
    }
};

// One cache per thread, because uselocale also acts per thread; no lock is needed, and the
// destructor releases the derived locale when the thread ends.
thread_local NumericLocaleCache numericCache;

}  // namespace

locale_t TOBRA_CLocale() {
    // Built on the first call under the once-only initialisation of function statics, then shared
    // by all threads and not freed.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    return c;
}

TobraNumericLocale::TobraNumericLocale() {
    // Nothing to do while the decimal point is already '.' (the C locale and
    // most English ones); grouping only appears with the ' flag.
    const char* radix = nl_langinfo(RADIXCHAR);
    // previous_ stays null on this path, so the destructor leaves the locale alone. A nested guard
    // also ends here, since the outer one has already put '.' in place.
    if (radix && radix[0] == '.' && radix[1] == '\0') return;
    locale_t current = uselocale(nullptr);
    locale_t numeric = numericCache.Get(current);
    // Without the mixed locale the full C locale still gives correct number text, at the cost of
    // changing character handling while the guard lives.
    if (!numeric) numeric = TOBRA_CLocale();
    if (numeric) previous_ = uselocale(numeric);
}

TobraNumericLocale::~TobraNumericLocale() {
    if (previous_) uselocale(previous_);
}

int32_t STRING_IndexOf(const char* s, int c) {
    if (!s) return -1;
    const char* p = std::strchr(s, c);
    // strchr counts the terminator as part of the string, so searching for 0 gives the length: 3
    // for "abc".
    return p ? static_cast<int32_t>(p - s) : -1;
}

int32_t STRING_LastIndexOf(const char* s, int c) {
    if (!s) return -1;
    const char* p = std::strrchr(s, c);
    return p ? static_cast<int32_t>(p - s) : -1;
}

int32_t STRING_HashCode(const char* s) {
    uint32_t h = 0;
    if (s) {
        // The sign extension is part of the hash value: byte 0xE9 adds -23, not 233. For "ab" the
        // result is 97 * 31 + 98 = 3105.
        for (; *s; ++s) h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*s)));
    }
    return static_cast<int32_t>(h);
}

// Folds to upper case, so "ab" and "AB" both give 65 * 31 + 66 = 2081, which differs from what
// STRING_HashCode returns for "ab".
int32_t STRING_HashCodeNoCase(const char* s) {
    uint32_t h = 0;
    if (s) {
        for (; *s; ++s)
            h = h * 31u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(AsciiUpper(*s))));
    }
    return static_cast<int32_t>(h);
}

char* STRING_Dup8(const char* s) {
    if (!s) return nullptr;
    size_t n = std::strlen(s) + 1;
    auto* d = static_cast<char*>(MEM_Alloc(n));
    if (d) std::memcpy(d, s, n);
    return d;
}

wchar_t* STRING_DupU(const wchar_t* s) {
    if (!s) return nullptr;
    size_t n = std::wcslen(s) + 1;
    auto* d = static_cast<wchar_t*>(MEM_AllocN(n, sizeof(wchar_t)));
    // n counts wide characters, terminator included, and not bytes.
    if (d) std::wmemcpy(d, s, n);
    return d;
}

// Formats, learns the full length from vsnprintf and tries again in a block of that size. With an
// 8-byte buf and an 11-character text the first pass returns 11, a 12-byte block is allocated, and
// the second pass returns it because 11 < 12.
char* STRING_FormatVa(char* buf, size_t size, const char* format, va_list args) {
    if (!format) return nullptr;
    char* own = nullptr;  // block of ours, freed when replaced
    if (!buf || size == 0) {
        size = size < 100 ? 100 : size;
        own = static_cast<char*>(MEM_Alloc(size));
        if (!own) return nullptr;
        buf = own;
    }
    char* cur = buf;
    for (;;) {
        va_list copy;
        // vsnprintf uses up the list it is given, and the loop may need the arguments a second
        // time.
        va_copy(copy, args);
        int n;
        {
            TobraNumericLocale numeric;
            n = std::vsnprintf(cur, size, format, copy);
        }
        va_end(copy);
        if (n < 0) {
            // A real formatting error (glibc reports no size shortfall this
            // way): retrying with more room would never succeed.
            MEM_Free(own);
            return nullptr;
        }
        // n leaves out the terminator, so n == size already means that the last character was cut.
        if (static_cast<size_t>(n) < size) return cur;
        size_t newSize = static_cast<size_t>(n) + 1;
        auto* bigger = static_cast<char*>(MEM_Alloc(newSize));
        if (!bigger) return cur;  // vsnprintf already cut the text to size - 1
        // Frees only a block allocated here; own is null while cur is still the caller's buffer.
        MEM_Free(own);
        own = cur = bigger;
        size = newSize;
    }
}

char* STRING_Format(char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    char* r = STRING_FormatVa(buf, size, format, args);
    va_end(args);
    return r;
}

bool STRING_StartsWith8(const char* s, const char* prefix) {
    if (!s || !prefix) return false;
    // strncmp stops at the end of s, so a text shorter than the prefix is not read past its
    // terminator. An empty prefix matches.
    return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

bool STRING_StartsWithU(const wchar_t* s, const wchar_t* prefix) {
    if (!s || !prefix) return false;
    return std::wcsncmp(s, prefix, std::wcslen(prefix)) == 0;
}

bool STRING_StartsWithNoCase8(const char* s, const char* prefix) {
    if (!s || !prefix) return false;
    size_t n = std::strlen(prefix);
    // The length test has to come first, because CompareNoCase8 would run past the end of a
    // shorter s.
    return std::strlen(s) >= n && CompareNoCase8(s, prefix, n) == 0;
}

bool STRING_StartsWithNoCaseU(const wchar_t* s, const wchar_t* prefix) {
    if (!s || !prefix) return false;
    size_t n = std::wcslen(prefix);
    return std::wcslen(s) >= n && CompareNoCaseU(s, prefix, n) == 0;
}

bool STRING_EndsWith8(const char* s, const char* suffix) {
    if (!s || !suffix) return false;
    size_t ls = std::strlen(s), lx = std::strlen(suffix);
    // Checking lx <= ls first keeps s + ls - lx from pointing before s. For "main.cpp" and ".cpp"
    // the comparison starts at 8 - 4 = 4.
    return lx <= ls && std::memcmp(s + ls - lx, suffix, lx) == 0;
}

bool STRING_EndsWithU(const wchar_t* s, const wchar_t* suffix) {
    if (!s || !suffix) return false;
    size_t ls = std::wcslen(s), lx = std::wcslen(suffix);
    return lx <= ls && std::wmemcmp(s + ls - lx, suffix, lx) == 0;
}

bool STRING_EndsWithNoCase8(const char* s, const char* suffix) {
    if (!s || !suffix) return false;
    size_t ls = std::strlen(s), lx = std::strlen(suffix);
    return lx <= ls && CompareNoCase8(s + ls - lx, suffix, lx) == 0;
}

bool STRING_EndsWithNoCaseU(const wchar_t* s, const wchar_t* suffix) {
    if (!s || !suffix) return false;
    size_t ls = std::wcslen(s), lx = std::wcslen(suffix);
    return lx <= ls && CompareNoCaseU(s + ls - lx, suffix, lx) == 0;
}

namespace {

// Shortest fixed-point text that reads back exactly (std::to_chars is
// locale-independent and correctly rounded), with ".0" added to whole numbers.
template <typename T>
const char* FormatShortest(StrBuf* sb, T value) {
    if (!sb) return nullptr;
    char text[1200];  // the longest fixed form of a double is about 770 characters
    // The end passed in is held back so that ".0" can still be added after the longest output. No
    // terminator is written; the length comes from end.
    auto [end, ec] = std::to_chars(text, text + sizeof text - 3, value, std::chars_format::fixed);
    if (ec != std::errc()) return nullptr;
    // Infinity minus infinity is NaN, which is not equal to 0, so "inf" and "nan" do not get a
    // ".0". Negative zero is finite and turns from "-0" into "-0.0".
    bool finite = value == value && value - value == 0;  // neither NaN nor infinite
    if (finite && !std::memchr(text, '.', end - text)) {
        *end++ = '.';
        *end++ = '0';
    }
    if (!STRBUF_CopyN(sb, text, static_cast<size_t>(end - text))) return nullptr;
    return STRBUF_GetString(sb);
}

}  // namespace

const char* STRING_FormatDouble(StrBuf* sb, double value) { return FormatShortest(sb, value); }
const char* STRING_FormatFloat(StrBuf* sb, float value) { return FormatShortest(sb, value); }

wchar_t* STRING_ToUnicodeN(const char* s, size_t n) {
    if (!s) return nullptr;
    // Cuts n at the first NUL, so the passes below never meet one inside the range.
    n = strnlen(s, n);
    // 1. The locale's own multibyte conversion.
    {
        std::mbstate_t st{};
        size_t count = 0;
        bool ok = true;
        for (size_t i = 0; i < n;) {
            wchar_t wc;
            size_t r = std::mbrtowc(&wc, s + i, n - i, &st);
            // An invalid sequence (-1) or one cut off by the end of the input (-2) rejects the
            // whole text for this step; the next encoding starts again from the first byte.
            if (r == static_cast<size_t>(-1) || r == static_cast<size_t>(-2) || r == 0) {
                ok = false;
                break;
            }
            i += r;
            ++count;
        }
        if (ok) {
            auto* w = static_cast<wchar_t*>(MEM_AllocN(count + 1, sizeof(wchar_t)));
            if (!w) return nullptr;
            // The writing pass must start from the same initial shift state as the counting pass,
            // or the two could disagree on the number of characters.
            st = std::mbstate_t{};
            size_t k = 0;
            for (size_t i = 0; i < n && k < count; ++k) i += std::mbrtowc(&w[k], s + i, n - i, &st);
            w[k] = 0;
            return w;
        }
    }
    // 2. Well-formed UTF-8 to the end.
    {
        size_t count = 0, avail = n;
        const char* p = s;
        bool ok = true;
        while (avail > 0) {
            wchar_t wc;
            // The loop itself does not touch avail; it depends on the decoder lowering it by the
            // bytes used.
            int r = UTF8_DecodeChar(p, &avail, &wc);
            if (r <= 0) {
                ok = false;
                break;
            }
            p += r;
            ++count;
        }
        if (ok) {
            auto* w = static_cast<wchar_t*>(MEM_AllocN(count + 1, sizeof(wchar_t)));
            if (!w) return nullptr;
            // The counting pass used up avail and moved p, so both go back to the start before the
            // same decoding is repeated into w.
            avail = n;
            p = s;
            for (size_t k = 0; k < count; ++k) p += UTF8_DecodeChar(p, &avail, &w[k]);
            w[count] = 0;
            return w;
        }
    }
    // 3. Each byte widened as Latin-1.
    auto* w = static_cast<wchar_t*>(MEM_AllocN(n + 1, sizeof(wchar_t)));
    if (!w) return nullptr;
    for (size_t i = 0; i < n; ++i) w[i] = static_cast<unsigned char>(s[i]);
    w[n] = 0;
    return w;
}

wchar_t* STRING_ToUnicode(const char* s) { return s ? STRING_ToUnicodeN(s, std::strlen(s)) : nullptr; }

// Measures with wcrtomb into tmp first and then converts again into a block of exactly that size.
// One character the locale cannot express sends the whole text to UTF-8, so the two encodings are
// never mixed in one result.
char* STRING_ToMultiByteN(const wchar_t* s, size_t n) {
    if (!s) return nullptr;
    n = wcsnlen(s, n);
    std::mbstate_t st{};
    size_t bytes = 0;
    bool ok = true;
    char tmp[MB_LEN_MAX];
    for (size_t i = 0; i < n; ++i) {
        size_t r = std::wcrtomb(tmp, s[i], &st);
        if (r == static_cast<size_t>(-1)) {
            ok = false;
            break;
        }
        bytes += r;
    }
    if (ok) {
        auto* out = static_cast<char*>(MEM_Alloc(bytes + 1));
        if (!out) return nullptr;
        st = std::mbstate_t{};
        size_t k = 0;
        for (size_t i = 0; i < n; ++i) k += std::wcrtomb(out + k, s[i], &st);
        out[k] = '\0';
        return out;
    }
    // The locale cannot represent them: UTF-8.
    size_t size = UTF8_Size2(s, n);
    if (size == 0 && n > 0) return nullptr;  // a character beyond 0x7FFFFFFF
    auto* out = static_cast<char*>(MEM_Alloc(size + 1));
    if (!out) return nullptr;
    size_t k = 0;
    // size - k is the room left before the byte kept for the terminator.
    for (size_t i = 0; i < n; ++i) k += UTF8_EncodeChar(out + k, size - k, s[i]);
    out[k] = '\0';
    return out;
}

char* STRING_ToMultiByte(const wchar_t* s) { return s ? STRING_ToMultiByteN(s, std::wcslen(s)) : nullptr; }

// ---------------------------------------------------------------------------
// Splitting
// ---------------------------------------------------------------------------

namespace {

// The test of c is needed because strchr also finds the terminator of separators, which would make
// the end of the text look like a separator. With null separators the text stays in one piece.
bool IsSeparator(char c, const char* separators) { return c && separators && std::strchr(separators, c); }

// Appends a copy of the n bytes at s to v (when given). 0 when out of memory.
bool EmitPiece(Vector* v, const char* s, size_t n) {
    if (!v) return true;
    char* piece = static_cast<char*>(MEM_Alloc(n + 1));
    if (!piece) return false;
    std::memcpy(piece, s, n);
    piece[n] = '\0';
    if (VECTOR_Add(v, piece)) return true;
    // The vector did not take the piece, so it is still ours to release.
    MEM_Free(piece);
    return false;
}

}  // namespace

// Each round handles leading separators, then one piece, then the separator that ends it. "a,,b"
// split at ',' gives "a", "", "b" (3) with keepEmpty and "a", "b" (2) without. A null or empty
// text gives 0 either way.
int32_t STRING_Split(const char* s, Vector* v, const char* separators, bool keepEmpty) {
    if (!s || !*s) return 0;
    const int32_t startSize = VECTOR_Size(v);
    int32_t count = 0;
    bool ok = true;
    const char* p = s;
    while (ok) {
        bool ended = false;
        while (IsSeparator(*p, separators)) {
            if (keepEmpty) {
                ok = EmitPiece(v, p, 0);
                if (!ok) break;
                count++;
            }
            if (!*++p) {
                ended = true;
                break;
            }
        }
        if (!ok || ended) break;
        const char* start = p;
        while (*p && !IsSeparator(*p, separators)) p++;
        ok = EmitPiece(v, start, static_cast<size_t>(p - start));
        if (!ok) break;
        count++;
        if (!*p) break;
        // The text ends right after a separator: with keepEmpty "a," also yields a final empty
        // piece, 2 in all.
        if (!*++p) {
            if (keepEmpty) {
                ok = EmitPiece(v, p, 0);
                if (ok) count++;
            }
            break;
        }
    }
    // Reached only with a real vector, because EmitPiece cannot fail when v is null; that is why v
    // can be dereferenced here.
    if (!ok) {
        // Take back what this call added, releasing the strings whatever the
        // vector's own free callback is.
        VectorFree own = v->free;
        v->free = vectorFreeValueProc;
        VECTOR_Truncate(v, startSize);
        v->free = own;
        return -1;
    }
    return count;
}
