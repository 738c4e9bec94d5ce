// StrBuf: a growable NUL-terminated string buffer that can start on caller
// storage (typically a small stack array) and moves to the heap only when the
// text outgrows it. Appends return 1, or 0 when memory runs out with the text
// kept as it was before the failing step.
#pragma once

#include <cstdarg>

#include "tobra/s_def.h"

struct StrBuf {
    uint64_t length;     // characters, not counting the NUL
    uint64_t allocated;  // bytes of storage (NUL included); 0 without storage
    char* text;          // NULL until the first append without initial storage
    char* initial;       // caller storage given at init; never freed here
};

// Life.
StrBuf* STRBUF_Create();
void STRBUF_Delete(StrBuf* sb);
void STRBUF_Init(StrBuf* sb);
void STRBUF_InitBuf(StrBuf* sb, char* storage, size_t size);
void STRBUF_InitBuf2(StrBuf* sb, char* storage, size_t length, size_t size);
void STRBUF_Destroy(StrBuf* sb);

// Growth: makes room for a text of the given length (NUL not counted).
bool STRBUF_Alloc(StrBuf* sb, size_t length);

// Read.
size_t STRBUF_Length(const StrBuf* sb);
const char* STRBUF_GetString(const StrBuf* sb);  // "" for NULL or empty, never NULL
char STRBUF_CharAt(const StrBuf* sb, size_t index);
char STRBUF_FirstChar(const StrBuf* sb);
char STRBUF_LastChar(const StrBuf* sb);
char* STRBUF_Dup(const StrBuf* sb);

// Replace content.
bool STRBUF_Copy(StrBuf* sb, const char* s);
bool STRBUF_CopyN(StrBuf* sb, const char* s, size_t n);
bool STRBUF_Format(StrBuf* sb, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool STRBUF_FormatVa(StrBuf* sb, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
bool STRBUF_FormatTime(StrBuf* sb, int64_t timeMs);

// Append. Numbers are written in the C locale.
bool STRBUF_Append(StrBuf* sb, const char* s);
bool STRBUF_AppendN(StrBuf* sb, const char* s, size_t n);
bool STRBUF_AppendBuf(StrBuf* sb, const StrBuf* other);
bool STRBUF_AppendChar(StrBuf* sb, char c);
bool STRBUF_AppendInt(StrBuf* sb, int value);
bool STRBUF_AppendBool(StrBuf* sb, bool value);
bool STRBUF_AppendDouble(StrBuf* sb, double value);
bool STRBUF_AppendFormat(StrBuf* sb, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool STRBUF_AppendFormatVa(StrBuf* sb, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
bool STRBUF_AppendTime(StrBuf* sb, int64_t timeMs);

// Insert and remove.
bool STRBUF_InsertN(StrBuf* sb, size_t pos, const char* bytes, size_t n);
bool STRBUF_Insert(StrBuf* sb, const char* s, size_t pos);
bool STRBUF_InsertChar(StrBuf* sb, char c, size_t pos);
void STRBUF_Erase(StrBuf* sb, size_t from, size_t to);
void STRBUF_SetLength(StrBuf* sb, size_t n);
void STRBUF_Clear(StrBuf* sb);
bool STRBUF_Trim(StrBuf* sb);
bool STRBUF_Inflate(StrBuf* sb, size_t n, char fill);

// Search: index or -1.
int64_t STRBUF_IndexOf(const StrBuf* sb, char c);
int64_t STRBUF_LastIndexOf(const StrBuf* sb, char c);
int64_t STRBUF_Find(const StrBuf* sb, const char* s);
int64_t STRBUF_FindFrom(const StrBuf* sb, size_t start, const char* s);
int64_t STRBUF_FindLast(const StrBuf* sb, const char* s);
int64_t STRBUF_FindNoCase(const StrBuf* sb, const char* s);
int64_t STRBUF_FindFromNoCase(const StrBuf* sb, size_t start, const char* s);
int64_t STRBUF_FindLastNoCase(const StrBuf* sb, const char* s);

// Compare.
bool STRBUF_Equals(const StrBuf* a, const StrBuf* b);
bool STRBUF_EqualsNoCase(const StrBuf* a, const StrBuf* b);
bool STRBUF_EqualsTo(const StrBuf* sb, const char* s);
bool STRBUF_EqualsToNoCase(const StrBuf* sb, const char* s);
bool STRBUF_StartsWith(const StrBuf* sb, const char* prefix);
bool STRBUF_StartsWithOffset(const StrBuf* sb, size_t offset, const char* prefix);
bool STRBUF_EndsWith(const StrBuf* sb, const char* suffix);
bool STRBUF_StartsWithNoCase(const StrBuf* sb, const char* prefix);
bool STRBUF_StartsWithOffsetNoCase(const StrBuf* sb, size_t offset, const char* prefix);
bool STRBUF_EndsWithNoCase(const StrBuf* sb, const char* suffix);

// Change: replacement counts (ReplaceStr gives -1 when memory runs out and
// then leaves the text unchanged).
int STRBUF_Replace(StrBuf* sb, char from, char to);
int STRBUF_ReplaceStr(StrBuf* sb, const char* from, const char* to);
void STRBUF_ToUpperCase(StrBuf* sb);
void STRBUF_ToLowerCase(StrBuf* sb);
