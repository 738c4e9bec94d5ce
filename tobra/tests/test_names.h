// Names and printed forms for parameterised test cases. A case's name must be
// unique in its suite and made of letters, digits and '_'; these helpers build
// such names from the case's own data, so the list reads as words and is the
// same on every run.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace test_names {

inline bool IsAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline char Upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }

// The letters and digits of a text, each word starting upper case; any other
// character ends a word: "message digest" -> "MessageDigest". Two numbers
// keep a '_' between them ("10.0.0.7" -> "10_0_0_7"). No word gives "Empty".
inline std::string Words(std::string_view text) {
    std::string out;
    bool gap = true;
    for (unsigned char c : text) {
        if (!IsAlnum(c)) {
            gap = true;
            continue;
        }
        if (gap && IsDigit(char(c)) && !out.empty() && IsDigit(out.back())) out += '_';
        out += gap ? Upper(char(c)) : char(c);
        gap = false;
    }
    return out.empty() ? "Empty" : out;
}

// Every character of a text: letters and digits as Words gives them, the
// others by name ("a..b" -> "ADotDotB", "" -> "Empty").
inline std::string Spelled(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    bool gap = true;
    for (unsigned char c : text) {
        if (IsAlnum(c)) {
            if (gap && IsDigit(char(c)) && !out.empty() && IsDigit(out.back())) out += '_';
            out += gap ? Upper(char(c)) : char(c);
            gap = false;
            continue;
        }
        switch (c) {
        case ' ': out += "Blank"; break;
        case '\t': out += "Tab"; break;
        case '\n': out += "Newline"; break;
        case '\r': out += "Return"; break;
        case '\0': out += "Nul"; break;
        case '.': out += "Dot"; break;
        case ',': out += "Comma"; break;
        case ':': out += "Colon"; break;
        case ';': out += "Semicolon"; break;
        case '=': out += "Equals"; break;
        case '#': out += "Hash"; break;
        case '!': out += "Bang"; break;
        case '\\': out += "Backslash"; break;
        case '/': out += "Slash"; break;
        case '%': out += "Percent"; break;
        case '-': out += "Minus"; break;
        case '+': out += "Plus"; break;
        case '_': out += "Underscore"; break;
        default:
            out += "X";
            out += hex[c >> 4];
            out += hex[c & 15];
            break;
        }
        gap = true;
    }
    return out.empty() ? "Empty" : out;
}

// Name parts run together, with a '_' where a number would run into the next
// one: Cat("ULong64", "0xFF") -> "ULong64_0xFF".
inline std::string Cat(std::string a) { return a; }
template <class... Rest>
std::string Cat(std::string a, const std::string& b, const Rest&... rest) {
    if (!a.empty() && !b.empty() && IsDigit(a.back()) && IsDigit(b.front())) a += '_';
    return Cat(a + b, rest...);
}

// A number as a name: -4 -> "Minus4".
inline std::string Number(int64_t v) {
    return v < 0 ? "Minus" + std::to_string(-static_cast<uint64_t>(v)) : std::to_string(v);
}

// A size and a rectangle: "64x48", "At3_5Size10x7".
inline std::string Size(int64_t w, int64_t h) { return Number(w) + "x" + Number(h); }
inline std::string Rect(int64_t x, int64_t y, int64_t w, int64_t h) {
    return "At" + Number(x) + "_" + Number(y) + "Size" + Size(w, h);
}

// A text in double quotes with C escapes, for PrintTo: every byte shows, and
// the printed form stays on one line.
inline std::string Quoted(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c >= 0x7F) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}
inline std::string Quoted(const char* text) { return text ? Quoted(std::string_view(text)) : "(null)"; }

// The name generator for cases that carry their own `name`.
struct ByName {
    template <class Info>
    std::string operator()(const Info& info) const {
        return std::string(info.param.name);
    }
};

}  // namespace test_names
