// StrBuf, the growable string buffer: growth by half plus one, appends that
// keep the old text on failure, insertion, search, comparison and
// replacement. Letter case and white space follow the C locale.
#include "tobra/s_strbuf.h"

#include <cstdio>
#include <utility>
#include <cstring>
#include <ctime>
#include <mutex>

#include "tobra/s_mem.h"
#include "tobra/s_str.h"
#include "tobra/s_time.h"

namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
// The range from '\t' to '\r' covers tab, line feed, vertical tab, form feed and carriage return
// (9 to 13).
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Compares n bytes without stopping at a NUL, so both sides must hold n bytes. Callers check the
// lengths first.
bool EqualN(const char* a, const char* b, size_t n, bool noCase) {
    if (!noCase) return std::memcmp(a, b, n) == 0;
    for (size_t i = 0; i < n; ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// Tests against the allocated size and not the length, so a pointer to the terminator or into the
// spare room also counts as own text.
bool Inside(const StrBuf* sb, const char* p) {
    return sb->text && p >= sb->text && p < sb->text + sb->allocated;
}

// Shared by the append functions. Growing may move the block, so a source inside the buffer is
// remembered as an offset and located again afterwards: appending text + 1 to "abc" uses offset 1
// and gives "abcbc". With n = 0 nothing is allocated, and text may stay null.
bool AppendRaw(StrBuf* sb, const char* s, size_t n) {
    if (n == 0) return true;
    size_t offset = Inside(sb, s) ? static_cast<size_t>(s - sb->text) : SIZE_MAX;
    // The first test catches a sum that wraps around; without it a huge n would ask for a small
    // buffer.
    if (sb->length + n < sb->length || !STRBUF_Alloc(sb, sb->length + n)) return false;
    if (offset != SIZE_MAX) s = sb->text + offset;  // own text, possibly moved
    std::memmove(sb->text + sb->length, s, n);
    sb->length += n;
    sb->text[sb->length] = '\0';
    return true;
}

int64_t FindFrom(const StrBuf* sb, size_t start, const char* s, bool noCase) {
    if (!sb || !s || sb->length == 0 || start >= sb->length) return -1;
    size_t n = std::strlen(s);
    if (n == 0) return 0;
    // The last position tried is length - n: for 5 characters and a 2-character s, i runs up to 3.
    for (size_t i = start; i + n <= sb->length; ++i)
        if (EqualN(sb->text + i, s, n, noCase)) return static_cast<int64_t>(i);
    return -1;
}

int64_t FindLast(const StrBuf* sb, const char* s, bool noCase) {
    if (!sb || !s || sb->length == 0) return -1;
    size_t n = std::strlen(s);
    if (n == 0 || n > sb->length) return -1;
    // Starts one too high because the condition lowers i before the body uses it. The unsigned
    // index thus reaches 0 and the loop still ends.
    for (size_t i = sb->length - n + 1; i-- > 0;)
        if (EqualN(sb->text + i, s, n, noCase)) return static_cast<int64_t>(i);
    return -1;
}

bool StartsAt(const StrBuf* sb, size_t offset, const char* prefix, bool noCase) {
    if (!prefix) return false;
    size_t len = STRBUF_Length(sb);
    size_t n = std::strlen(prefix);
    // Testing offset first makes len - offset valid, and the subtraction avoids the overflow that
    // offset + n could have.
    if (offset > len || n > len - offset) return false;
    // The shortcut for n == 0 keeps sb->text from being read when sb is null or has no storage
    // yet.
    return n == 0 || EqualN(sb->text + offset, prefix, n, noCase);
}

bool EndsWith(const StrBuf* sb, const char* suffix, bool noCase) {
    if (!suffix) return false;
    size_t len = STRBUF_Length(sb);
    size_t n = std::strlen(suffix);
    if (n > len) return false;
    return n == 0 || EqualN(sb->text + len - n, suffix, n, noCase);
}

bool EqualsTo(const StrBuf* sb, const char* s, bool noCase) {
    if (!s) return false;
    size_t len = STRBUF_Length(sb);
    // A null sb has length 0 and so equals "". Comparing lengths first guarantees that EqualN has
    // len bytes on both sides.
    return std::strlen(s) == len && (len == 0 || EqualN(sb->text, s, len, noCase));
}

}  // namespace

StrBuf* STRBUF_Create() {
    auto* sb = static_cast<StrBuf*>(MEM_Alloc(sizeof(StrBuf)));
    if (sb) STRBUF_Init(sb);
    return sb;
}

// For records from STRBUF_Create, since it frees the record too. A StrBuf on the stack or inside
// another object takes STRBUF_Destroy instead.
void STRBUF_Delete(StrBuf* sb) {
    if (!sb) return;
    STRBUF_Destroy(sb);
    MEM_Free(sb);
}

void STRBUF_Init(StrBuf* sb) {
    if (sb) *sb = StrBuf{0, 0, nullptr, nullptr};
}

void STRBUF_InitBuf(StrBuf* sb, char* storage, size_t size) { STRBUF_InitBuf2(sb, storage, 0, size); }

// Adopts the caller's array as the first storage; it must outlive its use by the buffer. One byte
// is kept for the terminator, so size 16 holds at most 15 characters and a larger length is cut to
// that.
void STRBUF_InitBuf2(StrBuf* sb, char* storage, size_t length, size_t size) {
    if (!sb) return;
    if (!storage || size == 0) {
        STRBUF_Init(sb);
        return;
    }
    if (length > size - 1) length = size - 1;
    storage[length] = '\0';
    *sb = StrBuf{length, size, storage, storage};
}

void STRBUF_Destroy(StrBuf* sb) {
    if (!sb) return;
    // The caller's array is not ours to free; only a block that replaced it came from MEM_Alloc.
    if (sb->text && sb->text != sb->initial) MEM_Free(sb->text);
    sb->length = 0;
    sb->allocated = 0;
    // With no text and an allocated size of 0 the record can be used again: the next STRBUF_Alloc
    // takes a new block.
    sb->text = nullptr;
}

// Makes room for length characters plus the terminator, without changing the text. The fields
// change only after the allocation has succeeded, so a failure leaves the buffer usable as it was.
bool STRBUF_Alloc(StrBuf* sb, size_t length) {
    if (!sb) return false;
    // length + 1 would wrap to 0 here and pass the next test as if there were room.
    if (length == SIZE_MAX) return false;
    if (length + 1 <= sb->allocated) return true;
    uint64_t grown = sb->allocated + sb->allocated / 2 + 1;
    // Takes the larger of half as much again plus one and the size asked for. From 16 bytes, a
    // length of 16 gives 16 + 8 + 1 = 25, while a length of 40 gives 41.
    size_t newSize = grown > length + 1 ? static_cast<size_t>(grown) : length + 1;
    // The caller's array did not come from MEM_Alloc and cannot be reallocated, so the first
    // growth copies the text, terminator included, into a block of our own.
    if (!sb->text || sb->text == sb->initial) {
        auto* p = static_cast<char*>(MEM_Alloc(newSize));
        if (!p) return false;
        if (sb->text) {
            std::memcpy(p, sb->text, sb->length + 1);
        } else {
            p[0] = '\0';
            sb->length = 0;
        }
        sb->text = p;
    } else {
        auto* p = static_cast<char*>(MEM_Realloc(sb->text, newSize));
        if (!p) return false;
        sb->text = p;
    }
    sb->allocated = newSize;
    return true;
}

size_t STRBUF_Length(const StrBuf* sb) { return sb ? sb->length : 0; }

const char* STRBUF_GetString(const StrBuf* sb) { return (sb && sb->text) ? sb->text : ""; }

char STRBUF_CharAt(const StrBuf* sb, size_t index) {
    return (sb && index < sb->length) ? sb->text[index] : '\0';
}

char STRBUF_FirstChar(const StrBuf* sb) { return STRBUF_CharAt(sb, 0); }

char STRBUF_LastChar(const StrBuf* sb) { return (sb && sb->length) ? sb->text[sb->length - 1] : '\0'; }

// Works for a null or unallocated sb as well, giving a new empty string.
char* STRBUF_Dup(const StrBuf* sb) {
    size_t len = STRBUF_Length(sb);
    auto* d = static_cast<char*>(MEM_AllocN(len + 1, 1));
    if (!d) return nullptr;
    if (len) std::memcpy(d, sb->text, len);
    d[len] = '\0';
    return d;
}

bool STRBUF_Copy(StrBuf* sb, const char* s) { return s && STRBUF_CopyN(sb, s, std::strlen(s)); }

bool STRBUF_CopyN(StrBuf* sb, const char* s, size_t n) {
    if (!sb || !s) return false;
    // The copy ends at the first NUL even when n is larger.
    n = strnlen(s, n);
    // This path must not allocate: a move could release the block that s points into. The regions
    // may overlap, hence memmove.
    if (Inside(sb, s)) {
        std::memmove(sb->text, s, n);  // a piece of the own text: never longer
    } else {
        // Needed even for n = 0, because a buffer without storage must get the byte that the
        // terminator is written to below.
        if (!STRBUF_Alloc(sb, n)) return false;
        if (n) std::memcpy(sb->text, s, n);
    }
    sb->length = n;
    sb->text[n] = '\0';
    return true;
}

bool STRBUF_Format(StrBuf* sb, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = STRBUF_FormatVa(sb, format, args);
    va_end(args);
    return ok;
}

bool STRBUF_FormatVa(StrBuf* sb, const char* format, va_list args) {
    if (!sb) return false;
    // The old text is dropped before formatting, so unlike the append functions a failure here
    // does not keep it.
    STRBUF_Clear(sb);
    return STRBUF_AppendFormatVa(sb, format, args);
}

bool STRBUF_FormatTime(StrBuf* sb, int64_t timeMs) {
    if (!sb) return false;
    STRBUF_Clear(sb);
    return STRBUF_AppendTime(sb, timeMs);
}

bool STRBUF_Append(StrBuf* sb, const char* s) { return sb && s && AppendRaw(sb, s, std::strlen(s)); }

bool STRBUF_AppendN(StrBuf* sb, const char* s, size_t n) {
    if (!sb) return false;
    if (n == 0) return true;
    return s && AppendRaw(sb, s, strnlen(s, n));
}

bool STRBUF_AppendBuf(StrBuf* sb, const StrBuf* other) {
    if (!sb) return false;
    if (!other || other->length == 0) return true;
    return AppendRaw(sb, other->text, other->length);
}

bool STRBUF_AppendChar(StrBuf* sb, char c) { return sb && AppendRaw(sb, &c, 1); }

bool STRBUF_AppendInt(StrBuf* sb, int value) { return STRBUF_AppendFormat(sb, "%d", value); }

bool STRBUF_AppendBool(StrBuf* sb, bool value) { return STRBUF_Append(sb, value ? "true" : "false"); }

bool STRBUF_AppendDouble(StrBuf* sb, double value) { return STRBUF_AppendFormat(sb, "%f", value); }

bool STRBUF_AppendFormat(StrBuf* sb, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = STRBUF_AppendFormatVa(sb, format, args);
    va_end(args);
    return ok;
}

bool STRBUF_AppendFormatVa(StrBuf* sb, const char* format, va_list args) {
    if (!sb || !format) return false;
    // Ensures storage with room for at least one character and the terminator before the first
    // try.
    if (sb->allocated == 0 || sb->allocated < sb->length + 2) {
        if (!STRBUF_Alloc(sb, sb->length + 100)) return false;
    }
    for (;;) {
        // The room includes the byte for the terminator. With length 5 and 10 bytes allocated it
        // is 5, so a 5-character result does not fit; the buffer grows to 16 bytes and the second
        // try has room for 11.
        size_t room = sb->allocated - sb->length;
        va_list copy;
        va_copy(copy, args);
        int n;
        {
            TobraNumericLocale numeric;
            n = std::vsnprintf(sb->text + sb->length, room, format, copy);
        }
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < room) {
            sb->length += static_cast<size_t>(n);
            return true;
        }
        // The failed try left cut-off output behind the old text. Putting the terminator back
        // restores that text in case growing fails.
        sb->text[sb->length] = '\0';
        // A negative count is a real formatting error in this C library:
        // more room would not help.
        if (n < 0 || !STRBUF_Alloc(sb, sb->length + static_cast<size_t>(n))) return false;
    }
}

bool STRBUF_AppendTime(StrBuf* sb, int64_t timeMs) {
    static std::once_flag zoneLoaded;
    // tzname is filled in by tzset, which therefore has to run before the first use; call_once
    // keeps threads from running it here at the same time.
    std::call_once(zoneLoaded, [] { tzset(); });
    if (!sb) return false;
    size_t old = sb->length;
    if (STRBUF_Append(sb, TIME_ToString(timeMs)) && STRBUF_AppendChar(sb, ' ') &&
        STRBUF_Append(sb, tzname[0] ? tzname[0] : ""))
        return true;
    // One of the three appends failed; cutting back to the old length removes whatever the earlier
    // ones added.
    STRBUF_SetLength(sb, old);
    return false;
}

bool STRBUF_InsertN(StrBuf* sb, size_t pos, const char* bytes, size_t n) {
    if (!sb || pos > sb->length) return false;
    if (n == 0) return true;
    if (!bytes) return false;
    // Opening the gap would overwrite or shift a source inside the buffer, and growing could
    // release it, so such a source is copied first.
    char* copy = nullptr;
    if (Inside(sb, bytes)) {  // a piece of the own text: keep it through the move
        copy = static_cast<char*>(MEM_Alloc(n));
        if (!copy) return false;
        std::memcpy(copy, bytes, n);
        bytes = copy;
    }
    bool ok = sb->length + n > sb->length && STRBUF_Alloc(sb, sb->length + n);
    if (ok) {
        // Moves the tail with its terminator. Inserting "XY" at 1 in "abcd" moves 4 - 1 + 1 = 4
        // bytes from 1 to 3 and gives "aXYbcd".
        std::memmove(sb->text + pos + n, sb->text + pos, sb->length - pos + 1);
        std::memcpy(sb->text + pos, bytes, n);
        sb->length += n;
    }
    MEM_Free(copy);
    return ok;
}

bool STRBUF_Insert(StrBuf* sb, const char* s, size_t pos) { return s && STRBUF_InsertN(sb, pos, s, std::strlen(s)); }

bool STRBUF_InsertChar(StrBuf* sb, char c, size_t pos) { return STRBUF_InsertN(sb, pos, &c, 1); }

// Removes the half-open range from..to, with to limited to the length. Erasing 1..3 from "hello"
// moves the 3 bytes "lo" and terminator to 1, leaving "hlo".
void STRBUF_Erase(StrBuf* sb, size_t from, size_t to) {
    if (!sb) return;
    if (to > sb->length) to = sb->length;
    if (from >= to) return;
    std::memmove(sb->text + from, sb->text + to, sb->length - to + 1);
    sb->length -= to - from;
}

// Only shortens; a length at or beyond the present one changes nothing. STRBUF_Inflate is the way
// to lengthen.
void STRBUF_SetLength(StrBuf* sb, size_t n) {
    if (!sb || n >= sb->length) return;
    sb->length = n;
    sb->text[n] = '\0';
}

void STRBUF_Clear(StrBuf* sb) {
    if (!sb) return;
    sb->length = 0;
    // The storage is kept for the next text; a buffer without storage has no terminator to write.
    if (sb->text) sb->text[0] = '\0';
}

// Returns whether something was removed, not whether it succeeded. The end is cut first, so the
// later move of the text has fewer bytes to carry; a text of white space alone is already empty by
// then.
bool STRBUF_Trim(StrBuf* sb) {
    if (!sb || sb->length == 0) return false;
    size_t end = sb->length;
    while (end > 0 && IsSpace(sb->text[end - 1])) --end;
    bool changed = end != sb->length;
    STRBUF_SetLength(sb, end);
    size_t start = 0;
    while (start < sb->length && IsSpace(sb->text[start])) ++start;
    if (start) {
        STRBUF_Erase(sb, 0, start);
        changed = true;
    }
    return changed;
}

bool STRBUF_Inflate(StrBuf* sb, size_t n, char fill) {
    if (!sb) return false;
    // Already long enough counts as success and does not shorten the text.
    if (n <= sb->length) return true;
    if (!STRBUF_Alloc(sb, n)) return false;
    std::memset(sb->text + sb->length, fill, n - sb->length);
    sb->length = n;
    sb->text[n] = '\0';
    return true;
}

int64_t STRBUF_IndexOf(const StrBuf* sb, char c) {
    if (!sb || sb->length == 0) return -1;
    const void* p = std::memchr(sb->text, c, sb->length);
    return p ? static_cast<const char*>(p) - sb->text : -1;
}

int64_t STRBUF_LastIndexOf(const StrBuf* sb, char c) {
    if (!sb || sb->length == 0) return -1;
    const void* p = memrchr(sb->text, c, sb->length);
    return p ? static_cast<const char*>(p) - sb->text : -1;
}

int64_t STRBUF_Find(const StrBuf* sb, const char* s) { return FindFrom(sb, 0, s, false); }
int64_t STRBUF_FindFrom(const StrBuf* sb, size_t start, const char* s) { return FindFrom(sb, start, s, false); }
int64_t STRBUF_FindLast(const StrBuf* sb, const char* s) { return FindLast(sb, s, false); }
int64_t STRBUF_FindNoCase(const StrBuf* sb, const char* s) { return FindFrom(sb, 0, s, true); }
int64_t STRBUF_FindFromNoCase(const StrBuf* sb, size_t start, const char* s) { return FindFrom(sb, start, s, true); }
int64_t STRBUF_FindLastNoCase(const StrBuf* sb, const char* s) { return FindLast(sb, s, true); }

bool STRBUF_Equals(const StrBuf* a, const StrBuf* b) { return EqualsTo(a, STRBUF_GetString(b), false); }
bool STRBUF_EqualsNoCase(const StrBuf* a, const StrBuf* b) { return EqualsTo(a, STRBUF_GetString(b), true); }
bool STRBUF_EqualsTo(const StrBuf* sb, const char* s) { return EqualsTo(sb, s, false); }
bool STRBUF_EqualsToNoCase(const StrBuf* sb, const char* s) { return EqualsTo(sb, s, true); }
bool STRBUF_StartsWith(const StrBuf* sb, const char* prefix) { return StartsAt(sb, 0, prefix, false); }
bool STRBUF_StartsWithOffset(const StrBuf* sb, size_t offset, const char* prefix) {
    return StartsAt(sb, offset, prefix, false);
}
bool STRBUF_EndsWith(const StrBuf* sb, const char* suffix) { return EndsWith(sb, suffix, false); }
bool STRBUF_StartsWithNoCase(const StrBuf* sb, const char* prefix) { return StartsAt(sb, 0, prefix, true); }
bool STRBUF_StartsWithOffsetNoCase(const StrBuf* sb, size_t offset, const char* prefix) {
    return StartsAt(sb, offset, prefix, true);
}
bool STRBUF_EndsWithNoCase(const StrBuf* sb, const char* suffix) { return EndsWith(sb, suffix, true); }

int STRBUF_Replace(StrBuf* sb, char from, char to) {
    if (!sb || from == '\0' || from == to) return 0;
    int count = 0;
    for (size_t i = 0; i < sb->length; ++i) {
        if (sb->text[i] == from) {
            sb->text[i] = to;
            ++count;
        }
    }
    return count;
}

// Returns the number of replacements, 0 when there is nothing to do and -1 when memory runs out.
// Inserted text is not searched again, so replacing "a" by "aa" ends.
int STRBUF_ReplaceStr(StrBuf* sb, const char* from, const char* to) {
    if (!sb || !from || !to || sb->length == 0) return 0;
    const size_t nf = std::strlen(from), nt = std::strlen(to);
    if (nf == 0) return 0;
    if (nf == nt) {  // in place, from the start
        int count = 0;
        for (size_t i = 0; i + nf <= sb->length;) {
            if (std::memcmp(sb->text + i, from, nf) == 0) {
                std::memcpy(sb->text + i, to, nt);
                i += nt;
                ++count;
            } else {
                ++i;
            }
        }
        return count;
    }
    // Find the occurrences first (from the end when the text shrinks, from
    // the start when it grows), then build the new text in one go so that a
    // failed allocation leaves the text untouched.
    const size_t len = sb->length;
    const char* t = sb->text;
    // Occurrences do not overlap, so there can be at most len / nf of them.
    auto* hits = static_cast<size_t*>(MEM_AllocN(len / nf + 1, sizeof(size_t)));
    if (!hits) return -1;
    size_t count = 0;
    // The direction matters when matches could overlap. In "aaa", replacing "aa" by "b" takes the
    // match at 1 and gives "ab", while replacing it by "xyz" takes the one at 0 and gives "xyza".
    if (nf > nt) {
        size_t limit = len;  // occurrences must end at or before this
        while (limit >= nf) {
            size_t i = limit - nf + 1;
            bool found = false;
            while (i-- > 0) {
                if (std::memcmp(t + i, from, nf) == 0) {
                    found = true;
                    break;
                }
            }
            if (!found) break;
            hits[count++] = i;
            // The next match must end where this one begins, which keeps the two from sharing
            // characters.
            limit = i;
        }
        // The backward search stored the positions from last to first; the rebuild below needs
        // them in rising order.
        for (size_t a = 0, b = count; a + 1 < b; ++a, --b) std::swap(hits[a], hits[b - 1]);
    } else {
        for (size_t i = 0; i + nf <= len;) {
            if (std::memcmp(t + i, from, nf) == 0) {
                hits[count++] = i;
                i += nf;
            } else {
                ++i;
            }
        }
    }
    int result = -1;
    StrBuf out;
    STRBUF_Init(&out);
    if (count == 0) {
        result = 0;
    } else if (STRBUF_Alloc(&out, len - count * nf + count * nt)) {
        size_t pos = 0;
        for (size_t k = 0; k < count; ++k) {
            AppendRaw(&out, t + pos, hits[k] - pos);
            AppendRaw(&out, to, nt);
            pos = hits[k] + nf;
        }
        AppendRaw(&out, t + pos, len - pos);
        // Back into the buffer's own storage (the caller's array when it fits).
        if (STRBUF_CopyN(sb, out.text, out.length)) result = static_cast<int>(count);
    }
    STRBUF_Destroy(&out);
    MEM_Free(hits);
    return result;
}

// Changes ASCII letters only; the bytes of multi-byte UTF-8 characters are all 0x80 or above and
// stay as they are, so the length does not change.
void STRBUF_ToUpperCase(StrBuf* sb) {
    if (!sb) return;
    for (size_t i = 0; i < sb->length; ++i) sb->text[i] = Upper(sb->text[i]);
}

void STRBUF_ToLowerCase(StrBuf* sb) {
    if (!sb) return;
    for (size_t i = 0; i < sb->length; ++i) sb->text[i] = Lower(sb->text[i]);
}
