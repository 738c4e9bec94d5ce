// Shared logging: the log globals, the bounded line formatter, the user-space
// and driver-host procedures, and hex dumps.
#include "common/shared/zetcom_dbgprint.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#ifdef ZETCOM_KERNEL
// Formats each message into a bounded line on the stack and hands it to a replaceable output
// procedure if its level is within the current threshold. Direct messages and the rows of hex
// dumps both pass through zetcom_log_va, which applies level and length limits. The procedure and
// the threshold are independent atomics, so relaxed loads are enough and either can be changed
// while other threads log.
std::atomic<zetcom_log_proc_t> zetcom_log_proc{zetcom_log_kernel_macosx};
#else
std::atomic<zetcom_log_proc_t> zetcom_log_proc{zetcom_log_user};
#endif
// At 2, level 3 messages such as the unsupported format notice in zetcom_fill stay silent until
// this is raised.
std::atomic<int32_t> zetcom_log_level{2};

// Lets callers skip preparing a message that would be dropped; a null procedure turns logging off.
bool zetcom_log_enabled(int32_t level) {
    return level >= 1 && level <= zetcom_log_level.load(std::memory_order_relaxed) &&
           zetcom_log_proc.load(std::memory_order_relaxed) != nullptr;
}

int zetcom_log_va(int32_t level, const char* format, va_list args) {
    if (level < 1 || level > zetcom_log_level.load(std::memory_order_relaxed)) return 0;
    // Loaded once, so a change to null between the test and the call has no effect on this
    // message.
    zetcom_log_proc_t proc = zetcom_log_proc.load(std::memory_order_relaxed);
    if (!proc || !format) return 0;

    char line[ZETCOM_LOG_LINE_MAX + 1] = {};
    int n = vsnprintf(line, sizeof line, format, args);
    line[ZETCOM_LOG_LINE_MAX] = '\0';
    // n is the length the full text would have had. A text of exactly ZETCOM_LOG_LINE_MAX
    // characters is cut as well.
    if (n < 0 || n > ZETCOM_LOG_LINE_MAX - 1) {
        // Cut: " ..." ends at k, followed by the newline the format asked for.
        size_t flen = strlen(format);
        int k = ZETCOM_LOG_LINE_MAX - 1;
        if (flen > 0 && format[flen - 1] == '\n') {
            // The dots move one place forward to make room for the newline; the cut line has the
            // same total length either way.
            k = ZETCOM_LOG_LINE_MAX - 2;
            line[ZETCOM_LOG_LINE_MAX - 1] = '\n';
        }
        line[k - 3] = ' ';
        line[k - 2] = '.';
        line[k - 1] = '.';
        line[k] = '.';
        n = ZETCOM_LOG_LINE_MAX;
    }
    proc(level, line);
    // At least 1 once the procedure has run, even for empty text, so 0 means nothing was
    // delivered.
    return n > 0 ? n : 1;
}

int zetcom_log(int32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = zetcom_log_va(level, format, args);
    va_end(args);
    return n;
}

void zetcom_log_user(int32_t, const char* text) {
    // The text is written as data, so percent signs in it are not interpreted again.
    if (text) fwrite(text, 1, strlen(text), stderr);
}

#ifdef ZETCOM_KERNEL
void zetcom_log_kernel_macosx(int32_t, const char* text) {
    if (!text) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long ms = static_cast<unsigned long>(now.tv_sec) * 1000ul +
                       static_cast<unsigned long>(now.tv_nsec) / 1000000ul;
    char line[ZETCOM_LOG_LINE_MAX + 64];
    int n = snprintf(line, sizeof line, "Jup [%lu] %s", ms, text);
    if (n < 0) return;
    // snprintf reports the untruncated length, which may exceed the buffer.
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    fwrite(line, 1, len, stderr);
}
#endif

void zetcom_dump(int32_t level, const void* bytes, int32_t length) {
    if (!bytes || length <= 0 || !zetcom_log_enabled(level)) return;
#ifdef ZETCOM_KERNEL
    static const char prefix[] = "Jup: ";
#else
    static const char prefix[] = "Zet: ";
#endif
    static const char hex[] = "0123456789ABCDEF";
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (int32_t offset = 0; offset < length; offset += 16) {
        // Enough for a full row: 5 prefix characters, at most 8 offset digits, 2 for the colon and
        // space, 49 for the bytes, then newline and terminator make 66.
        char line[80];
        int pos = snprintf(line, sizeof line, "%s%04X: ", prefix, static_cast<unsigned>(offset));
        int count = length - offset < 16 ? length - offset : 16;
        for (int i = 0; i < count; ++i) {
            line[pos++] = ' ';
            // Widens the gap after the first eight bytes.
            if (i == 8) line[pos++] = ' ';
            line[pos++] = hex[p[offset + i] >> 4];
            line[pos++] = hex[p[offset + i] & 15];
        }
        line[pos++] = '\n';
        line[pos] = '\0';
        zetcom_log(level, "%s", line);
    }
}
