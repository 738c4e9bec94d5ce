// Writes the seed corpus of the EDID fuzz target: blocks of 128 and 256
// bytes written in their layouts, the same files with carriage returns and
// lower-case digits, and the four-digit layout with 8 rows that only the
// reader knows, each with every choice of layouts. Usage: fuzz_edid_seeds DIRECTORY
#include <cctype>
#include <cstdio>
#include <string>

#include "grabber/zet_edid.h"

namespace {

int Append(const char* text, void* context) {
    static_cast<std::string*>(context)->append(text);
    return 1;
}

bool Put(const std::string& path, int selector, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fputc(selector, f);
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    uint8_t bytes[256];
    for (int i = 0; i < 256; i++) bytes[i] = uint8_t(i * 7 + 3);
    std::string texts[5];
    zet_edid_write_text2(&texts[0], Append, bytes, 128);
    zet_edid_write_text2(&texts[1], Append, bytes, 256);
    // The 8-row four-digit layout: the 256-byte text cut after its 8th row.
    texts[2] = texts[1].substr(0, texts[1].find("0080 |"));
    for (char c : texts[0]) {
        if (c == '\n') texts[3] += '\r';
        texts[3] += c;
    }
    for (char c : texts[1]) texts[4] += char(std::tolower(static_cast<unsigned char>(c)));
    bool ok = true;
    int n = 0;
    for (const std::string& text : texts)
        for (int layouts = 0; layouts < 4; layouts++)
            ok = Put(dir + "/edid-" + std::to_string(n++), layouts, text) && ok;
    return ok ? 0 : 1;
}
