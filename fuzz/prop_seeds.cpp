// Writes the seed corpus of the property-file fuzz target: text files with
// every construct of the format (separators, escapes, comments and their
// columns, blank lines, the preference keys of the programs) and documents
// of the XML form. Usage: fuzz_prop_seeds DIRECTORY
#include <cstdio>
#include <string>

namespace {

const char* const kText[] = {
    "a=1\nb : 2\nc=\n",
    "key\nafter = never read\n",
    "k\\ 1 = v\\#x # note\n  # hi\n\n!bang\n",
    "u = \\u0041\\u00e9\\uFFE9\\q\\t\\r\\n\\f\\ \\=\\:\\#\\!\\\\\n",
    ("GrabParameters.hshift = AUTO\nGrabParameters.phase = 40\nAdvanced.noiseFilter = 6\n"
     "SN-1.GrabParameters.grab_flags = 0x10\nSN-1.Advanced.tuneInterval = 010\n"),
    ("QuickTime.defaultRes.width = 1023\nQuickTime.defaultFormat = default\n"
     "QuickFrosk.alpha.address = 2130706433\nQuickFrosk.alpha.port = 5557\n"),
    "x = 1.5e300\ny = -0\nz = true\nw = 18446744073709551615\nv = -9223372036854775808\n",
    "trailing = value   # comment at column 21\r\ncr = only\r\n",
    "\\u00\n",
    "long.key.with.many.parts.and.some.more = 0123456789012345678901234567890123456789\n",
};

const char* const kXml[] = {
    ("<?xml version='1.0' encoding='utf-8' standalone='yes'?>\n<!-- Properties saved on now -->\n"
     "<props>\n  <p k=\"a\" v=\"1\"/>\n  <p c=\" note\"/>\n  <p/>\n  <p k=\"b\" p=\"2\" c=\"c\"/>\n</props>\n"),
    "<props><p k='&amp;&lt;&gt;&quot;&apos;' v='&#x41;&#xE9;'/></props>",
    "<props><q/></props>",
    "<capture/>",
};

bool Put(const std::string& dir, const std::string& name, char selector, const std::string& text) {
    FILE* f = std::fopen((dir + "/" + name).c_str(), "wb");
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
    int n = 0;
    for (const char* t : kText)
        if (!Put(dir, "text-" + std::to_string(n++), 0, t)) return 1;
    for (const char* t : kXml)
        if (!Put(dir, "xml-" + std::to_string(n++), 1, t)) return 1;
    return 0;
}
