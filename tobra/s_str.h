// Functions over NUL-terminated byte strings and wide strings: search, hash,
// duplication, printf into a caller buffer, affix tests, shortest exact
// number text, wide conversions and splitting. New strings come from MEM_Alloc.
#pragma once

#include <cstdarg>
#include <locale.h>

#include "tobra/s_def.h"

struct StrBuf;
struct Vector;

int32_t STRING_IndexOf(const char* s, int c);
int32_t STRING_LastIndexOf(const char* s, int c);

// h = h * 31 + c over the bytes taken as signed 8-bit values (computed
// without signed overflow); 0 for NULL or "". NoCase upper-cases each byte
// first (ASCII rules whatever the process locale).
int32_t STRING_HashCode(const char* s);
int32_t STRING_HashCodeNoCase(const char* s);

char* STRING_Dup8(const char* s);
wchar_t* STRING_DupU(const wchar_t* s);

// Formats into buf (size bytes) when the text fits, else into a new block;
// the caller frees the result with MEM_Free when it differs from buf. When a
// larger block cannot be had the text is cut to the last buffer's size; NULL
// when there was no buffer at all or the C library reports a formatting
// error. Numbers are written in the C locale.
char* STRING_Format(char* buf, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
char* STRING_FormatVa(char* buf, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

bool STRING_StartsWith8(const char* s, const char* prefix);
bool STRING_StartsWithU(const wchar_t* s, const wchar_t* prefix);
bool STRING_StartsWithNoCase8(const char* s, const char* prefix);
bool STRING_StartsWithNoCaseU(const wchar_t* s, const wchar_t* prefix);
bool STRING_EndsWith8(const char* s, const char* suffix);
bool STRING_EndsWithU(const wchar_t* s, const wchar_t* suffix);
bool STRING_EndsWithNoCase8(const char* s, const char* suffix);
bool STRING_EndsWithNoCaseU(const wchar_t* s, const wchar_t* suffix);

// Shortest fixed-point text that reads back (PARSE_Double / PARSE_Float) as
// exactly the same value, with at least one digit after the point ("2.0",
// "0.1", "-0.0"); "inf", "-inf", "nan" and "-nan" for the special values.
// The text is left in sb; returns its text, NULL on failure.
const char* STRING_FormatDouble(StrBuf* sb, double value);
const char* STRING_FormatFloat(StrBuf* sb, float value);

// Wide conversions through the locale's multibyte conversion, falling back
// to UTF-8 (and, for bytes that are not UTF-8, to Latin-1).
wchar_t* STRING_ToUnicode(const char* s);
wchar_t* STRING_ToUnicodeN(const char* s, size_t n);
char* STRING_ToMultiByte(const wchar_t* s);
char* STRING_ToMultiByteN(const wchar_t* s, size_t n);

// Splits s at any of the separator characters; pieces are new strings
// appended to v (which may be NULL to only count). Returns the piece count,
// -1 when memory runs out (the pieces added are removed again).
int32_t STRING_Split(const char* s, Vector* v, const char* separators, bool keepEmpty);

// The C locale that numbers in text are written and read in.
locale_t TOBRA_CLocale();

// While alive, makes the calling thread format numbers in the C locale (a
// '.' decimal point, no grouping) and leaves character handling as it was.
class TobraNumericLocale {
public:
    TobraNumericLocale();
    ~TobraNumericLocale();
    TobraNumericLocale(const TobraNumericLocale&) = delete;
    TobraNumericLocale& operator=(const TobraNumericLocale&) = delete;

private:
    locale_t previous_ = nullptr;
};
