// Masked console diagnostics of the library (PRINT_Error, PRINT_Warning,
// PRINT_Output, PRINT_Verbose) and the hex dump helpers. Messages carry their
// own prefix and newline; nothing is added here.
#pragma once

#include <cstdarg>

#include "tobra/s_def.h"

// Mask bits; the mask starts as ERROR | WARNING | OUTPUT (7).
inline constexpr uint32_t PRINT_MASK_ERROR = 1;
inline constexpr uint32_t PRINT_MASK_WARNING = 2;
inline constexpr uint32_t PRINT_MASK_OUTPUT = 4;
inline constexpr uint32_t PRINT_MASK_VERBOSE = 8;
inline constexpr uint32_t PRINT_MASK_DEFAULT = 7;

// printf-like procedure the dump helpers write their lines through.
typedef int (*PrintProc)(const char* format, ...);

// Each returns the character count written, or 0 when its mask bit is clear.
int PRINT_Error(const char* format, ...) __attribute__((format(printf, 1, 2)));
int PRINT_ErrorVa(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
int PRINT_Warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
int PRINT_WarningVa(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
int PRINT_Output(const char* format, ...) __attribute__((format(printf, 1, 2)));
int PRINT_OutputVa(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
int PRINT_Verbose(const char* format, ...) __attribute__((format(printf, 1, 2)));
int PRINT_VerboseVa(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// The console back-end: one formatted write and a flush.
int PRINT_Stdout(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
int PRINT_Stderr(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

void PRINT_SetMask(uint32_t mask);
uint32_t PRINT_GetMask();
void PRINT_UseConsole();

// Hex dump, 16 bytes a line ("   %04lx: " offset, hex columns, text column).
void PRINT_Dump(PrintProc proc, const void* data, size_t size, size_t base);
void PRINT_Dump2(PrintProc proc, const void* data, size_t size, size_t base, size_t maximum);
