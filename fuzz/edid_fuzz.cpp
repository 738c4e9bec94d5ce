// Fuzz target of EDID text files: the reader over a stream without
// descriptor, with the layouts to try chosen by the first input byte. A
// block that was read is written and read back: the same size and bytes
// must come out.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "grabber/zet_edid.h"

namespace {

// A read-only stream over the input that can be rewound, as a file can.
struct Source {
    const uint8_t* data;
    size_t size;
    size_t at;
};

ssize_t SourceRead(void* cookie, char* buf, size_t n) {
    auto* s = static_cast<Source*>(cookie);
    const size_t left = s->size - s->at;
    if (n > left) n = left;
    std::memcpy(buf, s->data + s->at, n);
    s->at += n;
    return ssize_t(n);
}

int SourceSeek(void* cookie, off64_t* offset, int whence) {
    auto* s = static_cast<Source*>(cookie);
    const int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? int64_t(s->at) : int64_t(s->size);
    const int64_t to = base + *offset;
    if (to < 0 || to > int64_t(s->size)) return -1;
    s->at = size_t(to);
    *offset = to;
    return 0;
}

int Parse(const uint8_t* data, size_t size, uint8_t* buf, int layouts) {
    Source source{data, size, 0};
    FILE* f = fopencookie(&source, "r", cookie_io_functions_t{SourceRead, nullptr, SourceSeek, nullptr});
    if (!f) std::abort();
    const int n = layouts ? zet_edid_parse(f, buf, layouts) : zet_edid_read(f, buf) * 128;
    std::fclose(f);
    return n;
}

int Append(const char* text, void* context) {
    static_cast<std::string*>(context)->append(text);
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int layouts = data[0] % 4;  // 0: zet_edid_read, else the first 1 to 3 layouts
    ++data;
    --size;
    // Exactly as large as the layouts tried can fill, so that a row too many
    // shows under AddressSanitizer.
    const size_t capacity = layouts == 3 ? 256 : 128;
    auto* buf = new uint8_t[capacity];
    const int n = Parse(data, size, buf, layouts);
    if (n != 0 && n != 128 && !(n == 256 && layouts == 3)) std::abort();
    if (n > 0) {
        std::string text;
        if (!zet_edid_write_text2(&text, Append, buf, n)) std::abort();
        auto* again = new uint8_t[256];
        const int m = Parse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), again, 3);
        if (m != n || std::memcmp(buf, again, size_t(n)) != 0) std::abort();
        delete[] again;
    }
    delete[] buf;
    return 0;
}
