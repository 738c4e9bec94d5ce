// EDID text files: reader and writer of the hex-dump layouts (two-digit row
// offsets with 8 rows; four-digit offsets with 8 or 16 rows).
#include "grabber/zet_edid.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kHeaderLines = 3;
constexpr int kMaxRows = 16;
constexpr int kLineCap = 60;  // longest line kept, with its terminator

const char* const edid_header_phoenix[kHeaderLines] = {
    "EDID BYTES:",
    "0x   00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
    "    ------------------------------------------------",
};
const char* const edid_prefix_phoenix[] = {
    "00 |", "10 |", "20 |", "30 |", "40 |", "50 |", "60 |", "70 |",
};
const char* const edid_header_advantiv[kHeaderLines] = {
    "EDID BYTES:",
    "0x     00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
    "      ------------------------------------------------",
};
const char* const edid_prefix_advantiv[] = {
    "0000 |", "0010 |", "0020 |", "0030 |", "0040 |", "0050 |", "0060 |", "0070 |",
};
const char* const* const edid_header_advantiv_cea = edid_header_advantiv;
const char* const edid_prefix_advantiv_cea[] = {
    "0000 |", "0010 |", "0020 |", "0030 |", "0040 |", "0050 |", "0060 |", "0070 |",
    "0080 |", "0090 |", "00A0 |", "00B0 |", "00C0 |", "00D0 |", "00E0 |", "00F0 |",
};

struct EdidFormat {
    const char* const* header;
    const char* const* prefix;
    int rows;
    int lineLength;
};

const EdidFormat edid_formats[] = {
    {edid_header_phoenix, edid_prefix_phoenix, 8, 52},
    {edid_header_advantiv, edid_prefix_advantiv, 8, 54},
    {edid_header_advantiv_cea, edid_prefix_advantiv_cea, 16, 54},
};
constexpr int kFormats = static_cast<int>(sizeof edid_formats / sizeof edid_formats[0]);

// One line of the file: at most kLineCap - 1 characters are kept; the real
// length (up to the newline, which is consumed) is counted, trailing
// carriage returns and newlines are dropped, and a NUL in the line marks it
// as unreadable.
struct Line {
    char text[kLineCap];
    size_t length;  // real length without the line end
    bool bad;
};

// Bytes still allowed from the file in the present parse.
struct Budget {
    long left = ZET_EDID_FILE_MAX;
    int Get(FILE* f) { return left-- > 0 ? std::fgetc(f) : EOF; }
};

bool ReadLine(FILE* f, Budget* budget, Line* line) {
    size_t n = 0;
    bool bad = false;
    int c = EOF;
    bool any = false;
    while ((c = budget->Get(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        if (c == '\0') bad = true;
        if (n < kLineCap - 1) line->text[n] = static_cast<char>(c);
        n++;
    }
    if (!any) return false;
    // Drop trailing carriage returns (the newline was never stored).
    while (n > 0 && n <= kLineCap - 1 && line->text[n - 1] == '\r') n--;
    line->text[n < kLineCap - 1 ? n : kLineCap - 1] = '\0';
    line->length = n;
    line->bad = bad;
    return true;
}

bool LineIs(const Line& line, const char* text) {
    return !line.bad && line.length == std::strlen(text) && std::strcmp(line.text, text) == 0;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Newlines from the start of the file to its end; stops counting once no
// layout can match any more. -1 for a file longer than ZET_EDID_FILE_MAX.
long CountNewlines(FILE* f) {
    long count = 0;
    long bytes = 0;
    int c;
    while ((c = std::fgetc(f)) != EOF) {
        if (++bytes > ZET_EDID_FILE_MAX) return -1;
        if (c == '\n' && ++count > kHeaderLines + kMaxRows) break;
    }
    return count;
}

// Only a regular file is read from a descriptor; streams without one
// (memory, cookies) are bounded by the byte budget alone.
bool RegularOrNoDescriptor(FILE* f) {
    const int fd = fileno(f);
    if (fd < 0) return true;
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int zet_edid_parse(FILE* f, uint8_t* buf, int layouts) {
    if (!f || !buf || layouts < 1 || layouts > kFormats) return 0;
    if (!RegularOrNoDescriptor(f) || std::fseek(f, 0, SEEK_SET) != 0) return 0;
    const long newlines = CountNewlines(f);
    if (newlines < 0 || std::ferror(f) || std::fseek(f, 0, SEEK_SET) != 0) return 0;
    const long rows = newlines - kHeaderLines;
    Budget budget;

    // Layouts still in the running: tried, and with the row count the file has.
    bool candidate[kFormats] = {};
    for (int i = 0; i < layouts; i++) candidate[i] = edid_formats[i].rows == rows;
    const EdidFormat* chosen = nullptr;
    Line line;
    for (int h = 0; h < kHeaderLines; h++) {
        if (!ReadLine(f, &budget, &line)) return 0;
        if (chosen) {
            if (!LineIs(line, chosen->header[h])) return 0;
            continue;
        }
        int matches = 0;
        for (int i = 0; i < layouts; i++) {
            if (!candidate[i]) continue;
            if (LineIs(line, edid_formats[i].header[h])) {
                matches++;
            } else {
                candidate[i] = false;
            }
        }
        if (matches == 0) return 0;
        if (matches == 1) {
            for (int i = 0; i < layouts; i++) {
                if (candidate[i]) chosen = &edid_formats[i];
            }
        }
    }
    if (!chosen) return 0;

    for (int r = 0; r < chosen->rows; r++) {
        if (!ReadLine(f, &budget, &line) || line.bad || line.length != static_cast<size_t>(chosen->lineLength)) return 0;
        const char* prefix = chosen->prefix[r];
        const size_t prefixLength = std::strlen(prefix);
        if (std::strncmp(line.text, prefix, prefixLength) != 0) return 0;
        const char* p = line.text + prefixLength;
        for (int i = 0; i < 16; i++, p += 3) {
            const int hi = HexValue(p[1]);
            const int lo = HexValue(p[2]);
            if (p[0] != ' ' || hi < 0 || lo < 0) return 0;
            buf[r * 16 + i] = static_cast<uint8_t>(hi * 16 + lo);
        }
    }
    return chosen->rows * 16;
}

FILE* zet_edid_fopen(const char* path) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    else if (st.st_size > ZET_EDID_FILE_MAX)
        error = EFBIG;
    else {
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) error = errno;
    }
    FILE* f = error ? nullptr : fdopen(fd, "r");
    if (!f) {
        if (!error) error = errno;
        close(fd);
        errno = error;
    }
    return f;
}

int zet_edid_read(FILE* f, uint8_t buf[128]) {
    return zet_edid_parse(f, buf, 1) == 128 ? 1 : 0;
}

int zet_edid_read_ext(FILE* f, uint8_t buf[256]) {
    return zet_edid_parse(f, buf, kFormats);
}

int zet_edid_write_text2(void* context, zet_edid_write_proc proc, const uint8_t* bytes, int size) {
    if (!proc || size < 0 || (size > 0 && !bytes)) return 0;
    // The first layout large enough; the 8-row four-digit layout is for
    // reading only.
    const EdidFormat* format = nullptr;
    for (const EdidFormat& candidate : edid_formats) {
        if (&candidate == &edid_formats[1]) continue;
        if (candidate.rows * 16 >= size) {
            format = &candidate;
            break;
        }
    }
    if (!format) return 0;

    for (int h = 0; h < kHeaderLines; h++) {
        if (proc(format->header[h], context) < 0 || proc("\n", context) < 0) return 0;
    }
    for (int r = 0; r < format->rows; r++) {
        char text[kLineCap + 2];
        size_t n = std::strlen(format->prefix[r]);
        std::memcpy(text, format->prefix[r], n);
        static const char digits[] = "0123456789ABCDEF";
        for (int i = 0; i < 16; i++) {
            const int at = r * 16 + i;
            const unsigned v = at < size ? bytes[at] : 0xFF;
            text[n++] = ' ';
            text[n++] = digits[v >> 4];
            text[n++] = digits[v & 15];
        }
        text[n++] = '\n';
        text[n] = '\0';
        if (proc(text, context) < 0) return 0;
    }
    return 1;
}

int zet_edid_write_text(void* context, zet_edid_write_proc proc, const uint8_t* bytes) {
    return zet_edid_write_text2(context, proc, bytes, 128);
}

int text_file_write(const char* text, void* context) {
    return std::fputs(text, static_cast<FILE*>(context));
}

int zet_edid_write(FILE* f, const uint8_t bytes[128]) {
    return zet_edid_write_ext(f, bytes, 128);
}

int zet_edid_write_ext(FILE* f, const uint8_t* bytes, int size) {
    if (!f) return 0;
    // A stream buffers what fputs hands it: only the flush tells whether the
    // text reached the file.
    if (!zet_edid_write_text2(f, text_file_write, bytes, size)) return 0;
    return std::fflush(f) == 0 && !std::ferror(f) ? 1 : 0;
}
