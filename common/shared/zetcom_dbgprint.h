// Shared logging of the code built both for user space and for the driver
// host: a level test against a global threshold, one bounded 512-byte line,
// and hand-off to a settable log procedure. Hex dumps of byte ranges.
#pragma once

#include <atomic>
#include <cstdarg>

#include "tobra/s_def.h"

typedef void (*zetcom_log_proc_t)(int32_t level, const char* text);

// The log procedure: zetcom_log_user in user space, zetcom_log_kernel_macosx
// in the kernel build. Null disables all logging. Read and written with
// relaxed atomics, so a host may replace it while other threads log.
extern std::atomic<zetcom_log_proc_t> zetcom_log_proc;
// Highest level that is logged (initially 2). Levels below 1 are never logged.
extern std::atomic<int32_t> zetcom_log_level;

// Longest line handed to the procedure, without its terminating zero.
inline constexpr int ZETCOM_LOG_LINE_MAX = 511;

// True when 1 <= level <= zetcom_log_level and a procedure is set. Test it
// before computing the arguments of a message.
bool zetcom_log_enabled(int32_t level);

// Formats one line and hands it to the procedure. A line longer than 510
// characters is cut to 511 ending in " ..." (and the newline the format ends
// with, if any). Return 0 when nothing was logged, else a positive count.
int zetcom_log(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int zetcom_log_va(int32_t level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// User-space procedure: the text as it is to standard error, in one write.
void zetcom_log_user(int32_t level, const char* text);

#ifdef ZETCOM_KERNEL
// Driver host's procedure: "Jup [%lu] %s" with the uptime in milliseconds
// (CLOCK_MONOTONIC) to standard error, in one write. The level is ignored.
void zetcom_log_kernel_macosx(int32_t level, const char* text);
#endif

// Hex dump through zetcom_log: 16 bytes a line, "Zet: %04X:  " (kernel build
// "Jup: ") then the bytes as "%02X" separated by one space, two between the
// eighth and the ninth.
void zetcom_dump(int32_t level, const void* bytes, int32_t length);
