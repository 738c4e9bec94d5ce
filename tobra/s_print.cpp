// Masked console diagnostics and the hex dump helpers. Each print is one
// formatted write to the C stream followed by a flush; numbers are written
// in the C locale.
#include "tobra/s_print.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "tobra/s_str.h"

namespace {

// Prints formatted messages to the C streams under a shared bit mask, and turns memory into hex
// dump lines. The variadic functions pack their arguments for their Va twins, which test the mask
// and then write to stderr for errors and warnings or stdout for output and verbose text.
// PRINT_Stdout and PRINT_Stderr skip the mask. The dump functions don't print themselves but hand
// each finished line to the caller's procedure.
std::atomic<uint32_t> printMask{PRINT_MASK_DEFAULT};

// Returns vfprintf's result, negative on failure; a failed flush is not reported. args is used up
// afterwards, so the caller may only end it.
int Write(FILE* stream, const char* format, va_list args) {
    TobraNumericLocale numeric;
    int n = std::vfprintf(stream, format, args);
    std::fflush(stream);
    return n;
}

bool Enabled(uint32_t bit) { return (printMask.load(std::memory_order_relaxed) & bit) != 0; }

}  // namespace

int PRINT_Stdout(const char* format, va_list args) { return Write(stdout, format, args); }
int PRINT_Stderr(const char* format, va_list args) { return Write(stderr, format, args); }

// When the bit is off, the arguments stay unread and the result is 0, as for an empty message.
int PRINT_ErrorVa(const char* format, va_list args) {
    return Enabled(PRINT_MASK_ERROR) ? PRINT_Stderr(format, args) : 0;
}
int PRINT_WarningVa(const char* format, va_list args) {
    return Enabled(PRINT_MASK_WARNING) ? PRINT_Stderr(format, args) : 0;
}
int PRINT_OutputVa(const char* format, va_list args) {
    return Enabled(PRINT_MASK_OUTPUT) ? PRINT_Stdout(format, args) : 0;
}
int PRINT_VerboseVa(const char* format, va_list args) {
    return Enabled(PRINT_MASK_VERBOSE) ? PRINT_Stdout(format, args) : 0;
}

int PRINT_Error(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = PRINT_ErrorVa(format, args);
    va_end(args);
    return n;
}
int PRINT_Warning(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = PRINT_WarningVa(format, args);
    va_end(args);
    return n;
}
int PRINT_Output(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = PRINT_OutputVa(format, args);
    va_end(args);
    return n;
}
int PRINT_Verbose(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = PRINT_VerboseVa(format, args);
    va_end(args);
    return n;
}

// Replaces the whole mask: to add one bit, combine it with PRINT_GetMask first.
void PRINT_SetMask(uint32_t mask) { printMask.store(mask, std::memory_order_relaxed); }
uint32_t PRINT_GetMask() { return printMask.load(std::memory_order_relaxed); }
void PRINT_UseConsole() {}

void PRINT_Dump(PrintProc proc, const void* data, size_t size, size_t base) {
    PRINT_Dump2(proc, data, size, base, SIZE_MAX);
}

// base only shifts the printed offsets. With 20 bytes and a maximum of 8, one row shows 8 bytes
// and a cut mark, then a closing line reads "0010: ...".
void PRINT_Dump2(PrintProc proc, const void* data, size_t size, size_t base, size_t maximum) {
    if (!proc || (!data && size)) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    const size_t shown = size < maximum ? size : maximum;
    const bool heldBack = shown < size;
    // A row needs far less: with a 16-digit offset it is 21 + 48 + 4 + 16 characters and the
    // terminator, 90 in all.
    char line[160];
    size_t off = 0;
    for (; off < shown; off += 16) {
        int len = std::snprintf(line, sizeof line, "   %04lx: ", static_cast<unsigned long>(base + off));
        bool markedCut = false;
        for (size_t col = 0; col < 16; ++col) {
            size_t i = off + col;
            if (i < shown) {
                len += std::snprintf(line + len, sizeof line - len, "%02x ", bytes[i]);
            } else if (heldBack && i == shown) {
                std::memcpy(line + len, " ...", 4);
                len += 4;
                markedCut = true;
            } else {
                std::memcpy(line + len, "   ", 3);
                len += 3;
            }
        }
        // The cut mark is 4 wide where a column is 3, so the gap shrinks by one to keep the text
        // column aligned.
        const int gap = markedCut ? 3 : 4;
        std::memset(line + len, ' ', gap);
        len += gap;
        for (size_t col = 0; col < 16; ++col) {
            size_t i = off + col;
            uint8_t c = i < shown ? bytes[i] : ' ';
            line[len++] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : (i < shown ? '.' : ' ');
        }
        line[len] = '\0';
        // The line goes in as an argument, since a '%' in the dumped text would otherwise be read
        // as a format.
        proc("%s\n", line);
    }
    if (heldBack) {
        std::snprintf(line, sizeof line, "   %04lx: ...", static_cast<unsigned long>(base + off));
        proc("%s\n", line);
    }
}
