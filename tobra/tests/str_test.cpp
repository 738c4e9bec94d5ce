// String functions: search and hash codes, printf into caller buffers (with
// the out-of-memory and error paths), affix tests, shortest exact number
// text against std::to_chars, and the wide conversions.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tobra/s_mem.h"
#include "tobra/s_parse.h"
#include "tobra/s_str.h"
#include "tobra/s_strbuf.h"
#include "testsupport/fail_alloc.h"
#include "tobra/tests/python_ref.h"

namespace {

TEST(String, IndexesOfCharacters) {
    EXPECT_EQ(STRING_IndexOf("a.b.c", '.'), 1);
    // The dots sit at indexes 1 and 3, so the forward search must stop at the first and the
    // backward search at the last.
    EXPECT_EQ(STRING_LastIndexOf("a.b.c", '.'), 3);
    EXPECT_EQ(STRING_IndexOf("abc", 'x'), -1);
    EXPECT_EQ(STRING_IndexOf(nullptr, 'x'), -1);
}

// The hash starts at 0 and takes each byte as h = h * 31 + byte in 32 bits, so null and the empty
// text both give 0. "ab" gives 97 * 31 + 98 = 3105.
TEST(String, HashCodeIsTimes31OverSignedBytes) {
    EXPECT_EQ(STRING_HashCode(nullptr), 0);
    EXPECT_EQ(STRING_HashCode(""), 0);
    EXPECT_EQ(STRING_HashCode("a"), 97);
    EXPECT_EQ(STRING_HashCode("ab"), 97 * 31 + 98);
    // Java's String.hashCode for these ASCII texts, including overflow.
    EXPECT_EQ(STRING_HashCode("hello"), 99162322);
    // The sum wraps to exactly the smallest 32-bit value, which has no positive counterpart. A
    // caller that turns a hash into an index cannot rely on negating it.
    EXPECT_EQ(STRING_HashCode("polygenelubricants"), INT32_MIN);
    EXPECT_EQ(STRING_HashCode("The quick brown fox jumps over the lazy dog"), -609428141);
    // Bytes above 0x7f count as negative numbers: 0xff adds -1, not 255. With unsigned bytes the
    // hashes of non-ASCII text would change.
    EXPECT_EQ(STRING_HashCode("\xff"), -1);
    // The literal is split because a hex escape takes in the hex digits that follow it, and 'a' is
    // one. The result is -3968 + 97 = -3871.
    EXPECT_EQ(STRING_HashCode("\x80" "a"), -128 * 31 + 97);
    // Case is folded to upper before hashing, so the result equals the plain hash of the
    // upper-case text and not that of "hello".
    EXPECT_EQ(STRING_HashCodeNoCase("Hello"), STRING_HashCode("HELLO"));
}

// The copies belong to the caller and go back through MEM_Free. A null source gives null, not an
// empty copy.
TEST(String, DuplicatesIntoLibraryMemory) {
    char* d = STRING_Dup8("copy");
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "copy");
    MEM_Free(d);
    EXPECT_EQ(STRING_Dup8(nullptr), nullptr);
    wchar_t* w = STRING_DupU(L"wide");
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w, L"wide");
    MEM_Free(w);
}

TEST(String, AffixTests) {
    EXPECT_TRUE(STRING_EndsWith8("name.txt", ""));
    EXPECT_TRUE(STRING_EndsWith8("name.txt", ".txt"));
    // The suffix is longer than the text. The lengths must be compared first, since 3 - 5 would
    // place the comparison before the start of the text.
    EXPECT_FALSE(STRING_EndsWith8("txt", "a.txt"));
    EXPECT_TRUE(STRING_StartsWithNoCase8("Hello", "HEL"));
    EXPECT_FALSE(STRING_StartsWithNoCase8("He", "HEL"));
    EXPECT_TRUE(STRING_StartsWith8("abc", ""));
    EXPECT_FALSE(STRING_StartsWith8("abc", "b"));
    EXPECT_TRUE(STRING_EndsWithNoCase8("FILE.TXT", ".txt"));
    EXPECT_TRUE(STRING_StartsWithU(L"wide", L"wi"));
    EXPECT_TRUE(STRING_StartsWithNoCaseU(L"Wide", L"wI"));
    EXPECT_TRUE(STRING_EndsWithU(L"wide", L"de"));
    EXPECT_TRUE(STRING_EndsWithNoCaseU(L"wide", L"DE"));
    EXPECT_FALSE(STRING_EndsWithU(L"e", L"de"));
}

TEST(StringFormat, UsesCallerBufferWhenTextFits) {
    char buf[16];
    char* s = STRING_Format(buf, sizeof buf, "%d-%s", 12, "ab");
    // The returned pointer tells the caller who owns the text: if it equals the buffer passed in,
    // there is nothing to free.
    EXPECT_EQ(s, buf);
    EXPECT_STREQ(s, "12-ab");
}

TEST(StringFormat, AllocatesWhenTextDoesNotFit) {
    char buf[8];
    std::string big(300, 'z');
    // The text has 303 characters and needs 304 bytes with its terminator, so the 8-byte array
    // cannot hold it and the result is a block the caller must free.
    char* s = STRING_Format(buf, sizeof buf, "<%s>%d", big.c_str(), 5);
    ASSERT_NE(s, buf);
    EXPECT_EQ(std::string(s), "<" + big + ">5");
    MEM_Free(s);
    // With no buffer at all the result comes from the library's memory, whatever its length.
    s = STRING_Format(nullptr, 0, "%s", big.c_str());
    EXPECT_EQ(std::string(s), big);
    MEM_Free(s);
}

TEST(StringFormat, OutOfMemoryReturnsCutTextInLiveBuffer) {
    char buf[8];
    std::string big(300, 'z');
    {
        // The argument is the number of allocations that may still succeed, here none. The limit
        // ends with the block, so the inner braces keep the two cases apart.
        failalloc::Scope none(0);
        char* s = STRING_Format(buf, sizeof buf, "%s", big.c_str());
        EXPECT_EQ(s, buf);
        // Eight bytes hold seven characters and the terminator. The cut text is still a proper
        // string, and a caller can notice the loss only by its length.
        EXPECT_STREQ(s, "zzzzzzz");
        // Without a caller buffer there is no place for even a cut text, so null is the only
        // possible answer.
        EXPECT_EQ(STRING_Format(nullptr, 0, "%d", 1), nullptr);
    }
    {
        // The first block (100 bytes) is had, the larger one is not: the
        // cut text comes back in the first block, which stays alive.
        failalloc::Scope one(1);
        char* s = STRING_Format(nullptr, 0, "%s", big.c_str());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s), big.substr(0, 99));
        MEM_Free(s);
    }
}

TEST(StringFormat, FormattingErrorFailsInsteadOfGrowing) {
    // A wide character the C locale cannot write: vsnprintf reports an error.
    char buf[16];
    const wchar_t bad[] = {0x20AC, 0};
    // A formatting error gives null even though a buffer was passed, unlike running out of memory,
    // which returns the cut text in that buffer.
    EXPECT_EQ(STRING_Format(buf, sizeof buf, "%ls", bad), nullptr);
    StrBuf sb;
    STRBUF_Init(&sb);
    STRBUF_Copy(&sb, "kept");
    // The failed append must leave the old text ended where it was, with no part of the new output
    // behind it.
    EXPECT_FALSE(STRBUF_AppendFormat(&sb, "%ls", bad));
    EXPECT_STREQ(STRBUF_GetString(&sb), "kept");
    STRBUF_Destroy(&sb);
}

// FormatDouble / FormatFloat: the expected text is std::to_chars' shortest
// fixed form, with ".0" after whole numbers.
template <typename T>
std::string Shortest(T v) {
    // The longest fixed forms come from the smallest doubles, with about 324 digits after the
    // point, so this array has room to spare.
    char text[1200];
    auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed);
    // std::to_chars writes no terminator, so the end of the text is taken from r.ptr.
    std::string s(text, r.ptr);
    // The finite test keeps "inf" and "nan" from gaining a ".0"; a whole number such as 2 goes
    // from "2" to "2.0".
    if (std::isfinite(v) && s.find('.') == std::string::npos) s += ".0";
    return s;
}

// Checks a value three ways: its text equals the reference, the text parses back to the same bits,
// and the text with one digit less parses to something else.
template <typename T>
void ExpectShortestExact(T v) {
    StrBuf sb;
    STRBUF_Init(&sb);
    const char* text = std::is_same_v<T, double> ? STRING_FormatDouble(&sb, static_cast<double>(v))
                                                 : STRING_FormatFloat(&sb, static_cast<float>(v));
    // A failed ASSERT leaves only this helper, not the calling test, so a caller that loops has to
    // look for failures itself.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), Shortest(v));
    T back{};
    bool ok;
    // The branch is chosen at compile time because the parsers take pointers to different types;
    // an ordinary if would have to compile both calls for the same T.
    if constexpr (std::is_same_v<T, double>) {
        ok = PARSE_Double(text, &back);
    } else {
        ok = PARSE_Float(text, &back);
    }
    // Infinities and NaN must read back as double, while for float only finite values are held to
    // this.
    if (std::isfinite(v) || std::is_same_v<T, double>) {
        ASSERT_TRUE(ok) << text;
        // NaN never equals itself and its text carries no payload, so only the kind of value is
        // compared.
        if (std::isnan(v)) {
            EXPECT_TRUE(std::isnan(back)) << text;
        } else {
            using Bits = std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>;
            // Comparing bits tells -0.0 from 0.0, which == would treat as equal.
            EXPECT_EQ(std::bit_cast<Bits>(back), std::bit_cast<Bits>(v)) << text;
        }
    }
    // No shorter text reads back: dropping the last digit changes the value.
    std::string s = text;
    size_t dot = s.find('.');
    // At least two digits must follow the point. "1.25" is cut to "1.2", but "2.0" is left alone,
    // because "2." would still be the same value.
    if (std::isfinite(v) && dot != std::string::npos && s.size() > dot + 2) {
        std::string cut = s.substr(0, s.size() - 1);
        T other{};
        if constexpr (std::is_same_v<T, double>) {
            PARSE_Double(cut.c_str(), &other);
        } else {
            PARSE_Float(cut.c_str(), &other);
        }
        EXPECT_NE(other, v) << text;
    }
    STRBUF_Destroy(&sb);
}

TEST(FormatDouble, WritesPlainDecimalsWithAPointAndNamesNonFiniteValues) {
    StrBuf sb;
    STRBUF_Init(&sb);
    // The same buffer serves the calls in turn, and each result replaces the one before: the next
    // line expects "2.0", not "0.12.0".
    EXPECT_STREQ(STRING_FormatDouble(&sb, 0.1), "0.1");
    EXPECT_STREQ(STRING_FormatDouble(&sb, 2), "2.0");
    EXPECT_STREQ(STRING_FormatDouble(&sb, 1.5), "1.5");
    EXPECT_STREQ(STRING_FormatDouble(&sb, -0.0), "-0.0");
    EXPECT_STREQ(STRING_FormatDouble(&sb, 1e-20), "0.00000000000000000001");
    EXPECT_STREQ(STRING_FormatDouble(&sb, std::numeric_limits<double>::infinity()), "inf");
    EXPECT_STREQ(STRING_FormatDouble(&sb, -std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_STREQ(STRING_FormatDouble(&sb, std::nan("")), "nan");
    // The float is formatted at its own precision. Widened to double first, it would need
    // 0.10000000149011612 to read back exactly.
    EXPECT_STREQ(STRING_FormatFloat(&sb, 0.1f), "0.1");
    EXPECT_STREQ(STRING_FormatFloat(&sb, 16777216.0f), "16777216.0");
    EXPECT_EQ(STRING_FormatDouble(nullptr, 1.0), nullptr);
    STRBUF_Destroy(&sb);
}

TEST(FormatDouble, SpecialValuesReadBack) {
    // These are values at the edges of the format: 1e23 lies exactly halfway between two doubles,
    // and 2.2250738585072009e-308 is the largest denormal, just below min().
    for (double v : {0.0, -0.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                     std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
                     std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
                     std::numeric_limits<double>::lowest(), 1e23, 5e-324, 2.2250738585072009e-308})
        ExpectShortestExact(v);
    for (float v : {0.0f, -0.0f, std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min(),
                    std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), 1e-45f, 3.4e38f})
        ExpectShortestExact(v);
}

TEST(FormatDouble, RandomBitPatternsAreShortestAndExact) {
    // A fixed seed lets a failure be repeated.
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 20000; ++i) {
        double d = std::bit_cast<double>(rng());
        // The mask keeps the sign and the 52 fraction bits and clears the exponent.
        if (i % 4 == 0) d = std::bit_cast<double>(rng() & 0x800FFFFFFFFFFFFFull);  // denormals
        // Gives whole numbers and short binary fractions, such as 5 / 2^2 = 1.25, which random
        // bits would hardly ever produce. The other two turns of four keep the raw pattern,
        // infinities and NaN included.
        if (i % 4 == 1) d = std::ldexp(static_cast<double>(rng() % 100000), -static_cast<int>(rng() % 40));
        ExpectShortestExact(d);
        float f = std::bit_cast<float>(static_cast<uint32_t>(rng()));
        if (i % 4 == 0) f = std::bit_cast<float>(static_cast<uint32_t>(rng()) & 0x807FFFFFu);
        if (std::isfinite(f)) ExpectShortestExact(f);
        // Stops at the first bad value instead of printing thousands of similar failures.
        if (HasFailure()) break;
    }
}

// Python's repr is an independent shortest round-trip formatter; below 2^53
// its digits in fixed notation are the shortest text as well.
TEST(FormatDouble, AgreesWithPythonRepr) {
    std::mt19937_64 rng(99);
    std::vector<double> values;
    std::string script = "from decimal import Decimal\nimport struct\nfor h in [";
    for (int i = 0; i < 3000; ++i) {
        double d;
        do {
            // The negated comparison also draws again for NaN, since a comparison with NaN is
            // false.
            d = std::bit_cast<double>(rng());
        } while (!(std::fabs(d) < 9007199254740992.0));
        if (i % 3 == 0) d = std::ldexp(static_cast<double>(rng() % 1000000), -static_cast<int>(rng() % 30));
        values.push_back(d);
        // Values travel as the integer of their bits, so no decimal conversion on the way to
        // Python can alter them.
        script += std::to_string(std::bit_cast<uint64_t>(d)) + ",";
    }
    // The script rebuilds each double from its bits. Decimal then turns an exponent in the repr
    // into plain digits, so 1e-07 becomes 0.0000001, and whole numbers get the same ".0".
    script +=
        "]:\n"
        "    x = struct.unpack('<d', struct.pack('<Q', h))[0]\n"
        "    s = format(Decimal(repr(x)), 'f')\n"
        "    if '.' not in s: s += '.0'\n"
        "    print(s)\n";
    bool ok = false;
    std::string out = pyref::Run(script, "", &ok);
    ASSERT_TRUE(ok) << "python3 is needed as the reference";
    StrBuf sb;
    STRBUF_Init(&sb);
    size_t pos = 0;
    for (double d : values) {
        // The script prints one line per value in the order of the list, so pos moves through the
        // output in step with values.
        size_t nl = out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string expect = out.substr(pos, nl - pos);
        pos = nl + 1;
        ASSERT_EQ(std::string(STRING_FormatDouble(&sb, d)), expect) << std::hexfloat << d;
    }
    STRBUF_Destroy(&sb);
}

TEST(WideConversion, FallsBackToUtf8ThenLatin1) {
    // The test process runs in the C locale, which accepts only ASCII.
    wchar_t* w = STRING_ToUnicode("abc");
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w, L"abc");
    MEM_Free(w);
    w = STRING_ToUnicode("gr\xc3\xbc\xc3\x9f \xe2\x82\xac");  // UTF-8
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w, L"gr\u00fc\u00df \u20ac");
    MEM_Free(w);
    // In UTF-8 the byte 0xe9 must be followed by two more bytes. None follow, so the text is not
    // valid UTF-8 and each byte becomes the character with its own number.
    w = STRING_ToUnicode("caf\xe9");  // Latin-1
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w, L"caf\u00e9");
    MEM_Free(w);
    w = STRING_ToUnicodeN("abcdef", 3);
    EXPECT_STREQ(w, L"abc");
    MEM_Free(w);
    // The count is an upper limit: a terminator inside it ends the text early.
    w = STRING_ToUnicodeN("ab\0cd", 5);
    EXPECT_STREQ(w, L"ab");
    MEM_Free(w);
    w = STRING_ToUnicodeN("\xc3\xbc", 1);  // cut inside a character: Latin-1
    EXPECT_STREQ(w, L"\u00c3");
    MEM_Free(w);
    EXPECT_EQ(STRING_ToUnicode(nullptr), nullptr);

    char* m = STRING_ToMultiByte(L"plain");
    EXPECT_STREQ(m, "plain");
    MEM_Free(m);
    m = STRING_ToMultiByte(L"gr\u00fc\u00df \u20ac");
    EXPECT_STREQ(m, "gr\xc3\xbc\xc3\x9f \xe2\x82\xac");
    MEM_Free(m);
    // The count is in wide characters, not in bytes of the result.
    m = STRING_ToMultiByteN(L"abcdef", 2);
    EXPECT_STREQ(m, "ab");
    MEM_Free(m);
    // The value is beyond what even the old six-byte UTF-8 forms can hold, so the whole conversion
    // fails and no partial text is returned.
    const wchar_t tooBig[] = {static_cast<wchar_t>(0x80000000u), 0};
    EXPECT_EQ(STRING_ToMultiByte(tooBig), nullptr);
}

}  // namespace
