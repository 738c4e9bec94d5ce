// UTF-8 codec in the six-byte form (characters up to 0x7FFFFFFF). Decoding
// checks lead and continuation bytes but accepts overlong forms and
// surrogates.
#pragma once

#include "tobra/s_def.h"

struct Buffer;

size_t UTF8_Size(const wchar_t* s);                 // 0 when a character is above 0x7FFFFFFF
size_t UTF8_Size2(const wchar_t* s, size_t count);
size_t UTF8_EncodeChar(char* dst, size_t room, wchar_t c);  // 0 when it does not fit
size_t UTF8_Encode2(char* dst, size_t room, const wchar_t* s);  // no NUL added
char* UTF8_Encode(const wchar_t* s);                // new NUL-terminated string
bool UTF8_EncodeBuf(Buffer* buf, const wchar_t* s); // appends; removes it again on failure
int UTF8_CharSize(const char* s, size_t avail);     // 1..6, 0 cut short, -1 malformed
// Bytes consumed (1..6), 0 when cut short, -1 when malformed. avail may be
// NULL for unlimited input; otherwise it is decreased by the bytes consumed.
int UTF8_DecodeChar(const char* s, size_t* avail, wchar_t* out);
int32_t UTF8_Length(const char* s);                 // characters, -1 when malformed
wchar_t* UTF8_Decode(const char* s);                // NULL when malformed
size_t UTF8_Decode2(wchar_t* dst, size_t max, const char* s);
