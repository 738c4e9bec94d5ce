// StrBuf: growth rule, caller storage, appends, formatting, insertion,
// search, comparison and replacement, including out-of-memory paths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tobra/s_mem.h"
#include "tobra/s_strbuf.h"
#include "testsupport/fail_alloc.h"
#include "tobra/tests/test_names.h"

namespace {

// Copies the text into a std::string, so that comparisons are by content and the copy outlives
// later changes to the buffer.
std::string S(const StrBuf& sb) { return STRBUF_GetString(&sb); }

TEST(StrBuf, NeverFilledBufferReadsAsEmptyString) {
    StrBuf sb;
    STRBUF_Init(&sb);
    // No block exists yet, but readers still get a valid empty string and need no null check. The
    // same holds for a null StrBuf.
    EXPECT_STREQ(STRBUF_GetString(&sb), "");
    EXPECT_STREQ(STRBUF_GetString(nullptr), "");
    // Even for a buffer without a block the duplicate is a real allocation, which the caller
    // frees.
    char* d = STRBUF_Dup(&sb);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d, "");
    MEM_Free(d);
    EXPECT_EQ(STRBUF_Length(nullptr), 0u);
    EXPECT_EQ(STRBUF_CharAt(&sb, 0), '\0');
    EXPECT_EQ(STRBUF_LastChar(&sb), '\0');
    STRBUF_Destroy(&sb);
}

// A block grows to the larger of what is needed and the old size plus half of it plus one. Sizes
// count the terminator, so one character in a new buffer takes 2 bytes.
TEST(StrBuf, GrowsByHalfPlusOne) {
    StrBuf sb;
    STRBUF_Init(&sb);
    ASSERT_TRUE(STRBUF_AppendChar(&sb, 'x'));
    EXPECT_EQ(sb.allocated, 2u);
    STRBUF_Destroy(&sb);

    STRBUF_Init(&sb);
    ASSERT_TRUE(STRBUF_Alloc(&sb, 99));
    EXPECT_EQ(sb.allocated, 100u);
    ASSERT_TRUE(STRBUF_Inflate(&sb, 120, 'a'));
    // The 120 characters need 121 bytes, but 100 + 50 + 1 = 151 is larger and wins.
    EXPECT_EQ(sb.allocated, 151u);
    EXPECT_EQ(STRBUF_Length(&sb), 120u);
    EXPECT_EQ(S(sb), std::string(120, 'a'));
    STRBUF_Destroy(&sb);
}

TEST(StrBuf, OutgrowsCallerStorageAndKeepsText) {
    char local[32];
    StrBuf sb;
    STRBUF_InitBuf(&sb, local, sizeof local);
    std::string expect;
    // 31 characters and the terminator fill the 32 bytes exactly, so the text must still be in the
    // local array after the loop.
    for (int i = 0; i < 31; ++i) {
        ASSERT_TRUE(STRBUF_AppendChar(&sb, static_cast<char>('a' + i % 26)));
        expect += static_cast<char>('a' + i % 26);
    }
    EXPECT_EQ(sb.text, local);
    // 41 characters no longer fit. The text has to be copied out of the array into a block of the
    // library, as the array itself cannot be resized.
    ASSERT_TRUE(STRBUF_Append(&sb, "0123456789"));
    expect += "0123456789";
    EXPECT_NE(sb.text, local);
    EXPECT_EQ(S(sb), expect);
    STRBUF_Destroy(&sb);  // ASan reports a free of the stack array if attempted
    // Destroying also resets the fields, so no pointer to the old text remains.
    EXPECT_EQ(sb.text, nullptr);
    EXPECT_EQ(sb.allocated, 0u);
}

TEST(StrBuf, InitBuf2KeepsExistingText) {
    char local[8] = "abcdefg";
    StrBuf sb;
    // The arguments are the text length and then the storage size. The terminator goes to index 3
    // and overwrites the 'd', which is why the array is filled again before the next case.
    STRBUF_InitBuf2(&sb, local, 3, sizeof local);
    EXPECT_EQ(S(sb), "abc");
    std::memcpy(local, "abcdefg", 8);
    // A length of 20 is cut to the storage size less one, here 4, to leave room for the
    // terminator.
    STRBUF_InitBuf2(&sb, local, 20, 5);
    EXPECT_EQ(S(sb), "abcd");
    // Without storage the given length and size are ignored and the buffer starts out empty.
    STRBUF_InitBuf2(&sb, nullptr, 3, 10);
    EXPECT_EQ(sb.text, nullptr);
    EXPECT_EQ(sb.allocated, 0u);
}

TEST(StrBuf, AppendsOfEveryKind) {
    StrBuf sb;
    STRBUF_Init(&sb);
    EXPECT_TRUE(STRBUF_AppendN(&sb, "hello world", 5));
    EXPECT_TRUE(STRBUF_AppendN(&sb, "", 0));
    // The count is only a limit: copying stops at the terminator, so just "ab" is added.
    EXPECT_TRUE(STRBUF_AppendN(&sb, "ab\0cd", 5));
    EXPECT_TRUE(STRBUF_AppendInt(&sb, -12));
    EXPECT_TRUE(STRBUF_AppendBool(&sb, true));
    EXPECT_TRUE(STRBUF_AppendBool(&sb, false));
    // This append writes six decimals, "1.500000", not the shortest form that STRING_FormatDouble
    // gives.
    EXPECT_TRUE(STRBUF_AppendDouble(&sb, 1.5));
    EXPECT_TRUE(STRBUF_AppendFormat(&sb, "[%s:%03d]", "x", 7));
    EXPECT_EQ(S(sb), "helloab-12truefalse1.500000[x:007]");
    StrBuf other;
    STRBUF_Init(&other);
    STRBUF_Copy(&other, "++");
    EXPECT_TRUE(STRBUF_AppendBuf(&sb, &other));
    // The source pointer would dangle once the block is moved, so the append has to allow for a
    // source inside its own text.
    EXPECT_TRUE(STRBUF_Append(&sb, sb.text));  // its own text, which moves on growth
    EXPECT_EQ(S(sb), "helloab-12truefalse1.500000[x:007]++helloab-12truefalse1.500000[x:007]++");
    EXPECT_FALSE(STRBUF_Append(&sb, nullptr));
    STRBUF_Destroy(&other);
    STRBUF_Destroy(&sb);
}

TEST(StrBuf, LongFormatGrowsToFit) {
    StrBuf sb;
    STRBUF_Init(&sb);
    std::string big(5000, 'q');
    ASSERT_TRUE(STRBUF_Format(&sb, "<%s>", big.c_str()));
    EXPECT_EQ(S(sb), "<" + big + ">");
    // Formatting replaces the old text instead of adding to it, and a short result after a long
    // one leaves nothing of the long one visible.
    ASSERT_TRUE(STRBUF_Format(&sb, "%d", 5));
    EXPECT_EQ(S(sb), "5");
    STRBUF_Destroy(&sb);
}

TEST(StrBuf, CopyOfNullFailsAndKeepsText) {
    StrBuf sb;
    STRBUF_Init(&sb);
    STRBUF_Copy(&sb, "keep");
    // Null is refused before the old text is touched; it does not count as an empty string.
    EXPECT_FALSE(STRBUF_Copy(&sb, nullptr));
    EXPECT_FALSE(STRBUF_CopyN(&sb, nullptr, 3));
    EXPECT_EQ(S(sb), "keep");
    EXPECT_TRUE(STRBUF_CopyN(&sb, "abcdef", 3));
    EXPECT_EQ(S(sb), "abc");
    // The source overlaps the target by one character's shift, and the count of 10 goes past the
    // end. The copy must stop at the terminator and cope with the overlap.
    EXPECT_TRUE(STRBUF_CopyN(&sb, sb.text + 1, 10));
    EXPECT_EQ(S(sb), "bc");
    STRBUF_Destroy(&sb);
}

TEST(StrBuf, OutOfMemoryKeepsPreviousText) {
    char local[8];
    StrBuf sb;
    STRBUF_InitBuf(&sb, local, sizeof local);
    STRBUF_Copy(&sb, "abc");
    {
        failalloc::Scope none(0);
        // 16 characters and a terminator need 17 bytes, more than the 8 of the array, and no
        // allocation may succeed.
        EXPECT_FALSE(STRBUF_Append(&sb, "defghijklmnop"));
        EXPECT_EQ(S(sb), "abc");
        EXPECT_FALSE(STRBUF_AppendFormat(&sb, "%s", "0123456789"));
        EXPECT_EQ(S(sb), "abc");
        // The tail may be moved to open the gap only once the memory is there, or a failure would
        // leave the text torn.
        EXPECT_FALSE(STRBUF_InsertN(&sb, 1, "0123456789", 10));
        EXPECT_EQ(S(sb), "abc");
        // "abc1234" and its terminator take exactly 8 bytes, so this works without memory.
        EXPECT_TRUE(STRBUF_AppendFormat(&sb, "%d", 1234));  // fits the local array
        EXPECT_EQ(S(sb), "abc1234");
    }
    // Moves the text into an allocated block, so that the next failures are tried on a block and
    // not on caller storage.
    ASSERT_TRUE(STRBUF_Append(&sb, "0123456789"));
    {
        failalloc::Scope none(0);
        EXPECT_FALSE(STRBUF_AppendFormat(&sb, "%0200d", 1));
        EXPECT_EQ(S(sb), "abc12340123456789");
        // The two "1"s would each add two characters, 22 bytes in all with the terminator. The
        // result -1 means failure, as distinct from 0 for nothing found, and no occurrence has
        // been changed.
        EXPECT_EQ(STRBUF_ReplaceStr(&sb, "1", "xyz"), -1);
        EXPECT_EQ(S(sb), "abc12340123456789");
    }
    STRBUF_Destroy(&sb);
}

TEST(StrBuf, InsertAndErase) {
    StrBuf sb;
    STRBUF_Init(&sb);
    STRBUF_Copy(&sb, "held");
    EXPECT_TRUE(STRBUF_Insert(&sb, "w", 0));
    // Position 5 is the end of "wheld". Inserting at the length is allowed and appends.
    EXPECT_TRUE(STRBUF_InsertChar(&sb, '!', 5));
    // This call takes the position before the text, and uses only the first three characters,
    // "orl".
    EXPECT_TRUE(STRBUF_InsertN(&sb, 1, "orld-", 3));
    EXPECT_EQ(S(sb), "worlheld!");
    // The text has 9 characters, so position 10 lies past the end and is refused.
    EXPECT_FALSE(STRBUF_Insert(&sb, "x", 10));
    // Opening the gap moves the very characters being inserted, so the source must be followed or
    // saved first.
    EXPECT_TRUE(STRBUF_InsertN(&sb, 0, sb.text + 4, 5));  // a piece of its own text
    EXPECT_EQ(S(sb), "held!worlheld!");
    // The second number is the end position, not a count: indexes 4 to 8, "!worl", are removed.
    STRBUF_Erase(&sb, 4, 9);
    EXPECT_EQ(S(sb), "heldheld!");
    // An end past the text is cut to its length.
    STRBUF_Erase(&sb, 4, 100);
    EXPECT_EQ(S(sb), "held");
    // Setting a length can only shorten; a larger value leaves the text as it is.
    STRBUF_SetLength(&sb, 10);
    EXPECT_EQ(S(sb), "held");
    STRBUF_SetLength(&sb, 2);
    EXPECT_EQ(S(sb), "he");
    STRBUF_Clear(&sb);
    EXPECT_EQ(S(sb), "");
    // Clearing keeps the block for reuse, while destroying gives it up.
    EXPECT_NE(sb.allocated, 0u);
    STRBUF_Destroy(&sb);
}

TEST(StrBuf, TrimRemovesSurroundingWhiteSpace) {
    StrBuf sb;
    STRBUF_Init(&sb);
    STRBUF_Copy(&sb, " \t a b \r\n");
    EXPECT_TRUE(STRBUF_Trim(&sb));
    EXPECT_EQ(S(sb), "a b");
    // The result tells whether anything was removed, so a second trim reports false. The space
    // between the letters stays.
    EXPECT_FALSE(STRBUF_Trim(&sb));
    STRBUF_Copy(&sb, "   ");
    EXPECT_TRUE(STRBUF_Trim(&sb));
    EXPECT_EQ(S(sb), "");
    STRBUF_Destroy(&sb);
}

// One row of the search table. Results are indexes into the text, or -1 for no match; from applies
// to findFrom alone.
struct FindCase {
    const char* text;
    const char* needle;
    size_t from;
    int64_t find, findFrom, findLast, findNoCase, findLastNoCase;
};

// GoogleTest finds this overload through the namespace of FindCase, so it must stay beside the
// struct. Without it a failing row would be printed as raw bytes.
void PrintTo(const FindCase& c, std::ostream* os) {
    *os << test_names::Quoted(c.needle) << " in " << test_names::Quoted(c.text) << " from " << c.from;
}

// "BcInAbcabc": the needle, then the text.
std::string FindName(const ::testing::TestParamInfo<FindCase>& info) {
    // Test names must be unique within the suite. The start position is not part of the name, so
    // two rows may not share both needle and text.
    return test_names::Words(info.param.needle) + "In" + test_names::Words(info.param.text);
}

class StrBufFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(StrBufFind, FindsByTheRules) {
    const FindCase& c = GetParam();
    StrBuf sb;
    STRBUF_Init(&sb);
    STRBUF_Copy(&sb, c.text);
    EXPECT_EQ(STRBUF_Find(&sb, c.needle), c.find);
    EXPECT_EQ(STRBUF_FindFrom(&sb, c.from, c.needle), c.findFrom);
    EXPECT_EQ(STRBUF_FindLast(&sb, c.needle), c.findLast);
    EXPECT_EQ(STRBUF_FindNoCase(&sb, c.needle), c.findNoCase);
    // Started at 0, the search from a position must agree with the plain one, so both use the same
    // column.
    EXPECT_EQ(STRBUF_FindFromNoCase(&sb, 0, c.needle), c.findNoCase);
    EXPECT_EQ(STRBUF_FindLastNoCase(&sb, c.needle), c.findLastNoCase);
    STRBUF_Destroy(&sb);
}

// An empty needle is found at 0 in "abc", even when the search starts at 1, but is never found by
// the backward searches, nor in an empty text. In "aaaa" the last "aa" is at 2, so matches may
// overlap. A start at 3 in "abc" is the end of the text and finds nothing.
INSTANTIATE_TEST_SUITE_P(Table, StrBufFind,
                         ::testing::Values(FindCase{"abcabc", "bc", 2, 1, 4, 4, 1, 4},
                                           FindCase{"abcABC", "BC", 0, 4, 4, 4, 1, 4},
                                           FindCase{"", "a", 0, -1, -1, -1, -1, -1},
                                           FindCase{"", "", 0, -1, -1, -1, -1, -1},
                                           FindCase{"abc", "", 1, 0, 0, -1, 0, -1},
                                           FindCase{"abc", "c", 3, 2, -1, 2, 2, 2},
                                           FindCase{"abc", "abcd", 0, -1, -1, -1, -1, -1},
                                           FindCase{"aaaa", "aa", 1, 0, 1, 2, 0, 2}),
                         FindName);

TEST(StrBuf, IndexOfCharacters) {
    StrBuf sb;
    STRBUF_Init(&sb);
    EXPECT_EQ(STRBUF_IndexOf(&sb, 'a'), -1);
    STRBUF_Copy(&sb, "banana");
    EXPECT_EQ(STRBUF_IndexOf(&sb, 'a'), 1);
    EXPECT_EQ(STRBUF_LastIndexOf(&sb, 'a'), 5);
    EXPECT_EQ(STRBUF_IndexOf(&sb, 'x'), -1);
    EXPECT_EQ(STRBUF_FirstChar(&sb), 'b');
    EXPECT_EQ(STRBUF_LastChar(&sb), 'a');
    // Index 6 is the length of "banana"; reading there gives the terminator value instead of
    // failing.
    EXPECT_EQ(STRBUF_CharAt(&sb, 6), '\0');
    STRBUF_Destroy(&sb);
}

TEST(StrBuf, ComparesWithinTheText) {
    StrBuf a, b;
    STRBUF_Init(&a);
    STRBUF_Init(&b);
    STRBUF_Copy(&a, "Hello World");
    STRBUF_Copy(&b, "hello world");
    EXPECT_FALSE(STRBUF_Equals(&a, &b));
    EXPECT_TRUE(STRBUF_EqualsNoCase(&a, &b));
    EXPECT_TRUE(STRBUF_EqualsTo(&a, "Hello World"));
    EXPECT_FALSE(STRBUF_EqualsTo(&a, "Hello"));
    EXPECT_TRUE(STRBUF_EqualsToNoCase(&a, "HELLO WORLD"));
    // A null text equals no filled buffer, whereas two null buffers further down count as equal.
    EXPECT_FALSE(STRBUF_EqualsTo(&a, nullptr));
    EXPECT_TRUE(STRBUF_StartsWith(&a, "Hello"));
    EXPECT_TRUE(STRBUF_StartsWith(&a, ""));
    EXPECT_FALSE(STRBUF_StartsWith(&a, "hello"));
    EXPECT_TRUE(STRBUF_StartsWithNoCase(&a, "hello"));
    EXPECT_TRUE(STRBUF_StartsWithOffset(&a, 6, "World"));
    // Five characters are left from offset 6, so a six-character prefix cannot match. An offset
    // past the end, such as 20, must be refused before the text is read there.
    EXPECT_FALSE(STRBUF_StartsWithOffset(&a, 6, "World!"));
    EXPECT_FALSE(STRBUF_StartsWithOffset(&a, 20, "W"));
    EXPECT_TRUE(STRBUF_StartsWithOffsetNoCase(&a, 6, "wORLD"));
    EXPECT_TRUE(STRBUF_EndsWith(&a, "World"));
    EXPECT_FALSE(STRBUF_EndsWith(&a, "xHello World"));
    EXPECT_TRUE(STRBUF_EndsWithNoCase(&a, "WORLD"));
    EXPECT_TRUE(STRBUF_Equals(nullptr, nullptr));
    STRBUF_Destroy(&a);
    STRBUF_Destroy(&b);
}

// One row of the replacement table; count is the expected return value, the number of occurrences
// replaced.
struct ReplaceCase {
    const char* text;
    const char* from;
    const char* to;
    int count;
    const char* result;
};

void PrintTo(const ReplaceCase& c, std::ostream* os) {
    *os << test_names::Quoted(c.from) << " by " << test_names::Quoted(c.to) << " in " << test_names::Quoted(c.text);
}

// "DotByColonColon": what is replaced, then by what.
std::string ReplaceName(const ::testing::TestParamInfo<ReplaceCase>& info) {
    // The name is made of the two strings alone, so a row with the same pair on another text would
    // clash. Punctuation is spelled out because test names cannot contain it.
    return test_names::Spelled(info.param.from) + "By" + test_names::Spelled(info.param.to);
}

class StrBufReplace : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(StrBufReplace, ReplacesEveryOccurrence) {
    const ReplaceCase& c = GetParam();
    // The last table row has 15 characters and just fits here, while its result has 15 + 7 * 2 =
    // 29, so replacing must also move the text out of the array.
    char local[16];
    StrBuf sb;
    STRBUF_InitBuf(&sb, local, sizeof local);
    STRBUF_Copy(&sb, c.text);
    EXPECT_EQ(STRBUF_ReplaceStr(&sb, c.from, c.to), c.count);
    EXPECT_EQ(S(sb), c.result);
    STRBUF_Destroy(&sb);
}

// Inserted text is not searched again, so "a" by "aa" ends after 3. Overlapping matches are taken
// from the end: in "aaa" the "aa" at index 1 is replaced, which gives "ab" and not "ba". An empty
// search text matches nothing and returns 0.
INSTANTIATE_TEST_SUITE_P(Table, StrBufReplace,
                         ::testing::Values(ReplaceCase{"a.b.c", ".", "::", 2, "a::b::c"},
                                           ReplaceCase{"a::b::c", "::", ".", 2, "a.b.c"},
                                           ReplaceCase{"abab", "ab", "xy", 2, "xyxy"},
                                           ReplaceCase{"aaa", "a", "aa", 3, "aaaaaa"},
                                           ReplaceCase{"aaa", "aa", "b", 1, "ab"},
                                           ReplaceCase{"abc", "", "x", 0, "abc"},
                                           ReplaceCase{"abc", "z", "x", 0, "abc"},
                                           ReplaceCase{"a%b%c%d%e%f%g%h", "%", "%25", 7,
                                                       "a%25b%25c%25d%25e%25f%25g%25h"}),
                         ReplaceName);

TEST(StrBuf, CharacterReplacementAndCase) {
    StrBuf sb;
    STRBUF_Init(&sb);
    STRBUF_Copy(&sb, "a-b-c");
    EXPECT_EQ(STRBUF_Replace(&sb, '-', '+'), 2);
    // Replacing a character by itself counts as no change, although two are present.
    EXPECT_EQ(STRBUF_Replace(&sb, '+', '+'), 0);
    // The terminator is not part of the text and must not be replaced, or the string would lose
    // its end.
    EXPECT_EQ(STRBUF_Replace(&sb, '\0', 'x'), 0);
    EXPECT_EQ(S(sb), "a+b+c");
    STRBUF_ToUpperCase(&sb);
    EXPECT_EQ(S(sb), "A+B+C");
    STRBUF_ToLowerCase(&sb);
    EXPECT_EQ(S(sb), "a+b+c");
    STRBUF_Destroy(&sb);
}

TEST(StrBuf, TimeTextEndsWithZoneName) {
    // The zone must be set and loaded before the time is formatted, or the expected text would
    // depend on the machine. The setting stays for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    StrBuf sb;
    STRBUF_Init(&sb);
    ASSERT_TRUE(STRBUF_FormatTime(&sb, 0));
    // The day is padded to two places with a space, hence the two spaces before the 1.
    EXPECT_EQ(S(sb), "Thu Jan  1 00:00:00 1970 UTC");
    STRBUF_Destroy(&sb);
}

TEST(StrBuf, CreateAndDelete) {
    StrBuf* sb = STRBUF_Create();
    ASSERT_NE(sb, nullptr);
    EXPECT_TRUE(STRBUF_Append(sb, "x"));
    // A buffer made by STRBUF_Create is given back here, not with STRBUF_Destroy, which the other
    // tests use for a StrBuf on the stack. Null is accepted.
    STRBUF_Delete(sb);
    STRBUF_Delete(nullptr);
}

}  // namespace
