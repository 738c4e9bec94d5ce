// UTF-8 codec: every character up to U+10FFFF against glibc's iconv in both
// directions, the six-byte forms beyond it, and malformed input.
#include <gtest/gtest.h>

#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

#include "tobra/s_buf.h"
#include "tobra/s_mem.h"
#include "tobra/s_utf8.h"

namespace {

// Converts with iconv in one go; empty on failure.
std::string Iconv(const char* to, const char* from, const void* data, size_t size, size_t outSize) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::string out(outSize, '\0');
    char* in = static_cast<char*>(const_cast<void*>(data));
    char* o = out.data();
    size_t inLeft = size, outLeft = outSize;
    size_t r = iconv(cd, &in, &inLeft, &o, &outLeft);
    iconv_close(cd);
    // A full output buffer also makes iconv return -1, so a result is either the whole conversion
    // or empty, never a prefix.
    if (r == static_cast<size_t>(-1) || inLeft != 0) return {};
    out.resize(outSize - outLeft);
    return out;
}

// Every scalar value up to U+10FFFF (iconv refuses surrogates and NUL ends
// our strings), in order.
std::vector<wchar_t> AllScalars() {
    std::vector<wchar_t> v;
    // Leaving out the 2,048 surrogates gives 1,114,111 - 2,048 = 1,112,063 characters.
    for (uint32_t c = 1; c <= 0x10FFFF; ++c)
        if (c < 0xD800 || c > 0xDFFF) v.push_back(static_cast<wchar_t>(c));
    return v;
}

TEST(Utf8, EncodingAgreesWithIconvUpTo10FFFF) {
    std::vector<wchar_t> all = AllScalars();
    std::vector<uint32_t> utf32(all.begin(), all.end());
    // Characters in this range need at most four UTF-8 bytes, so the byte size of the UTF-32 input
    // is always enough room. Naming the byte order also keeps iconv from treating the data as if
    // it needed a byte order mark.
    std::string expect = Iconv("UTF-8", "UTF-32LE", utf32.data(), utf32.size() * 4, utf32.size() * 4);
    ASSERT_FALSE(expect.empty());

    // The terminator goes in only after utf32 was copied, so iconv never sees it. It also makes
    // all one longer than the text, hence the i + 1 bound in the loop below.
    all.push_back(0);
    EXPECT_EQ(UTF8_Size(all.data()), expect.size());
    char* encoded = UTF8_Encode(all.data());
    ASSERT_NE(encoded, nullptr);
    EXPECT_EQ(std::strlen(encoded), expect.size());
    EXPECT_TRUE(std::memcmp(encoded, expect.data(), expect.size()) == 0);

    // Character by character, with the exact room and one byte short.
    size_t pos = 0;
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        char bytes[6];
        size_t n = UTF8_EncodeChar(bytes, sizeof bytes, all[i]);
        ASSERT_TRUE(n >= 1 && n <= 4);
        ASSERT_EQ(std::memcmp(bytes, expect.data() + pos, n), 0) << std::hex << static_cast<uint32_t>(all[i]);
        // Room of n - 1 must give 0 rather than a partial character. For ASCII this is a call with
        // no room at all.
        ASSERT_EQ(UTF8_EncodeChar(bytes, n - 1, all[i]), 0u);
        ASSERT_EQ(UTF8_CharSize(expect.data() + pos, n), static_cast<int>(n));
        // A valid but incomplete prefix counts as 0, not -1, so callers can tell missing bytes
        // from bad ones.
        ASSERT_EQ(UTF8_CharSize(expect.data() + pos, n - 1), 0);
        pos += n;
    }
    MEM_Free(encoded);
}

TEST(Utf8, DecodingAgreesWithIconvUpTo10FFFF) {
    std::vector<wchar_t> all = AllScalars();
    std::vector<uint32_t> utf32(all.begin(), all.end());
    std::string text = Iconv("UTF-8", "UTF-32LE", utf32.data(), utf32.size() * 4, utf32.size() * 4);
    ASSERT_FALSE(text.empty());
    std::string back = Iconv("UTF-32LE", "UTF-8", text.data(), text.size(), text.size() * 4);
    ASSERT_EQ(back.size(), utf32.size() * 4);

    EXPECT_EQ(UTF8_Length(text.c_str()), static_cast<int32_t>(all.size()));
    wchar_t* decoded = UTF8_Decode(text.c_str());
    ASSERT_NE(decoded, nullptr);
    // A raw byte comparison works only where wchar_t is four bytes wide and little-endian, as in
    // the UTF-32LE that iconv produced.
    EXPECT_EQ(std::memcmp(decoded, back.data(), back.size()), 0);
    EXPECT_EQ(decoded[all.size()], 0);
    MEM_Free(decoded);

    size_t avail = text.size();
    const char* p = text.c_str();
    for (size_t i = 0; i < all.size(); ++i) {
        wchar_t c = 0;
        // Each call lowers avail by the bytes it used, while p has to be advanced by hand. Both
        // must arrive at the end of the text together.
        int n = UTF8_DecodeChar(p, &avail, &c);
        ASSERT_GT(n, 0);
        ASSERT_EQ(c, all[i]);
        p += n;
    }
    EXPECT_EQ(avail, 0u);
}

TEST(Utf8, SixByteFormBeyondUnicode) {
    struct {
        uint32_t c;
        const char* bytes;
    } cases[] = {{0x1FFFFF, "\xf7\xbf\xbf\xbf"},
                 {0x200000, "\xf8\x88\x80\x80\x80"},
                 {0x3FFFFFF, "\xfb\xbf\xbf\xbf\xbf"},
                 {0x4000000, "\xfc\x84\x80\x80\x80\x80"},
                 {0x7FFFFFFF, "\xfd\xbf\xbf\xbf\xbf\xbf"},
                 {0xD800, "\xed\xa0\x80"}};
    // The values sit on both sides of each length change: 0x1FFFFF fills the 21 bits of four
    // bytes, 0x3FFFFFF the 26 bits of five, and 0x7FFFFFFF the 31 bits of six. A lone surrogate is
    // coded like any other three-byte value.
    for (auto& c : cases) {
        char bytes[6];
        size_t n = UTF8_EncodeChar(bytes, sizeof bytes, static_cast<wchar_t>(c.c));
        ASSERT_EQ(n, std::strlen(c.bytes));
        EXPECT_EQ(std::string(bytes, n), c.bytes);
        wchar_t back = 0;
        EXPECT_EQ(UTF8_DecodeChar(c.bytes, nullptr, &back), static_cast<int>(n));
        EXPECT_EQ(static_cast<uint32_t>(back), c.c);
    }
    // This value needs 32 bits, one more than six bytes carry. UTF8_Size then gives 0 for the
    // whole string, while UTF8_Encode2 keeps the 'a' before it and returns 1.
    const wchar_t tooBig[] = {L'a', static_cast<wchar_t>(0x80000000u), 0};
    EXPECT_EQ(UTF8_Size(tooBig), 0u);
    char out[8];
    EXPECT_EQ(UTF8_EncodeChar(out, sizeof out, tooBig[1]), 0u);
    EXPECT_EQ(UTF8_Encode2(out, sizeof out, tooBig), 1u);
}

TEST(Utf8, MalformedAndCutInput) {
    EXPECT_EQ(UTF8_CharSize("\x80", 1), -1);         // continuation as lead
    EXPECT_EQ(UTF8_CharSize("\xfe", 1), -1);
    // The literal is split because A is a hex digit and would otherwise be read as part of the
    // escape.
    EXPECT_EQ(UTF8_CharSize("\xc3" "A", 2), -1);     // bad continuation
    EXPECT_EQ(UTF8_CharSize("\xe2\x82", 2), 0);      // cut short
    EXPECT_EQ(UTF8_CharSize("", 0), 0);
    EXPECT_EQ(UTF8_CharSize("\xc0\x80", 2), 2);      // overlong forms are accepted
    size_t avail = 2;
    wchar_t c = 0;
    // The literal holds the complete character, but avail admits only two bytes of it. The refused
    // call leaves avail alone, so it can be repeated once more bytes are there.
    EXPECT_EQ(UTF8_DecodeChar("\xe2\x82\xac", &avail, &c), 0);
    EXPECT_EQ(avail, 2u);
    EXPECT_EQ(UTF8_Length("ab\xff"), -1);
    EXPECT_EQ(UTF8_Decode("ab\xe2\x82"), nullptr);
    wchar_t dst[8];
    // UTF8_Decode2 keeps what precedes the bad byte, whereas UTF8_Length and UTF8_Decode reject
    // the whole string.
    EXPECT_EQ(UTF8_Decode2(dst, 8, "ab\xffzz"), 2u);
    EXPECT_EQ(UTF8_Decode2(dst, 1, "abc"), 1u);
}

TEST(Utf8, EncodeIntoRoomStopsAtFirstCharacterThatDoesNotFit) {
    char out[4];
    // One byte plus three fill the array completely, so the count includes no terminator and the
    // check below passes an explicit length.
    EXPECT_EQ(UTF8_Encode2(out, sizeof out, L"a\u20acb"), 4u);
    EXPECT_EQ(std::string(out, 4), "a\xe2\x82\xac");
    EXPECT_EQ(UTF8_Encode2(out, 3, L"a\u20acb"), 1u);
}

TEST(Utf8, EncodeBufAppendsOrRemovesWhatItAppended) {
    Buffer b;
    BUFFER_InitWrite(&b, nullptr, 6, false);
    ASSERT_TRUE(UTF8_EncodeBuf(&b, L"x\u00e9"));
    EXPECT_EQ(BUFFER_Size(&b), 3u);
    // The y alone would fit, but the call is all or nothing: the size must return to 3 and the
    // earlier bytes must survive.
    EXPECT_FALSE(UTF8_EncodeBuf(&b, L"y\u20ac"));  // 4 more bytes do not fit under 6
    EXPECT_EQ(BUFFER_Size(&b), 3u);
    uint8_t* p = BUFFER_Access(&b);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 3), "x\xc3\xa9");
    BUFFER_Destroy(&b);
}

}  // namespace
