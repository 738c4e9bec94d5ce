// Strict parsers of numbers and booleans: white space around the value is
// allowed, anything else fails; the result is stored only on success (out may
// be NULL to only validate). Numbers are read in the C locale.
#pragma once

#include "tobra/s_def.h"

bool PARSE_Bool(const char* s, int32_t* out);
bool PARSE_Bool(const char* s, bool* out);
inline bool PARSE_Bool(const char* s, std::nullptr_t) { return PARSE_Bool(s, static_cast<int32_t*>(nullptr)); }

// base as strtol takes it (0: "0x" hexadecimal, leading "0" octal).
bool PARSE_Byte(const char* s, int8_t* out, int base);
bool PARSE_Short(const char* s, int16_t* out, int base);
bool PARSE_Int(const char* s, int32_t* out, int base);
bool PARSE_Long(const char* s, int64_t* out, int base);
bool PARSE_Long64(const char* s, int64_t* out, int base);
bool PARSE_UByte(const char* s, uint8_t* out, int base);
bool PARSE_UShort(const char* s, uint16_t* out, int base);
bool PARSE_UInt(const char* s, uint32_t* out, int base);
bool PARSE_ULong(const char* s, uint64_t* out, int base);
bool PARSE_ULong64(const char* s, uint64_t* out, int base);

bool PARSE_Double(const char* s, double* out);
bool PARSE_Float(const char* s, float* out);
