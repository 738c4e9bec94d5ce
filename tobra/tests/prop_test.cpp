// Property sets: the text format's reader, writer and escapes (round trips of
// awkward keys and values, layout kept), getters and setters, copies,
// iterators, and out-of-memory behaviour.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tobra/s_file.h"
#include "tobra/s_itr.h"
#include "tobra/s_lib.h"
#include "tobra/s_mem.h"
#include "tobra/s_prop.h"
#include "testsupport/fail_alloc.h"
#include "tobra/tests/test_names.h"

namespace {

// Copies by the stream's size, so zero bytes inside the text survive. A stream without data gives
// an empty string.
std::string Text(File* f) {
    const auto* data = static_cast<const char*>(FILE_MemData(f));
    return data ? std::string(data, size_t(FILE_MemSize(f))) : std::string();
}

// Gives each test a started library and an empty set of its own. The set is made after the library
// starts and destroyed before it stops.
class PropTest : public ::testing::Test {
protected:
    void SetUp() override {
        TOBRA_InitModules();
        ASSERT_TRUE(PROP_Init(&prop));
    }
    void TearDown() override {
        PROP_Destroy(&prop);
        TOBRA_Shutdown();
    }

    // Parses text through a memory stream that is closed before the caller's string can go away.
    // The verdict is returned and not asserted, because several tests look at what a failed
    // reading leaves behind.
    bool Read(const std::string& text) {
        File* in = FILE_MemIn(text.data(), text.size());
        EXPECT_NE(in, nullptr);
        const bool ok = PROP_Read(&prop, in);
        FILE_Close(in);
        return ok;
    }
    std::string Write() {
        File* out = FILE_Mem();
        EXPECT_NE(out, nullptr);
        EXPECT_TRUE(PROP_Write(&prop, out));
        // The text is copied out first, as the stream's memory must not be used once the stream is
        // closed.
        std::string s = Text(out);
        FILE_Close(out);
        return s;
    }
    // Collects the keys in the order of the set. They are copied into strings, so the list stays
    // valid when the iterator is deleted or the set changes.
    std::vector<std::string> Keys() {
        std::vector<std::string> keys;
        Iterator* it = PROP_ConstKeys(&prop);
        while (ITR_HasNext(it)) keys.emplace_back(static_cast<const char*>(ITR_Next(it)));
        ITR_Delete(it);
        return keys;
    }

    Prop prop;
};

// ---- Reading ----------------------------------------------------------------

struct ReadCase {
    const char* name;
    const char* line;
    const char* key;
    const char* value;
    const char* comment;  // NULL for none
    // The position of the comment mark, counted from 0: in "e = x!bang" the mark is at 5. Rows
    // without a comment hold -1, which is not compared.
    int64_t column;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << test_names::Quoted(c.line); }

class PropReadLine : public PropTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(PropReadLine, GivesKeyValueAndComment) {
    const ReadCase& c = GetParam();
    ASSERT_TRUE(Read(std::string(c.line) + "\n"));
    ASSERT_EQ(PROP_Size(&prop), 1);
    EXPECT_STREQ(PROP_Get(&prop, c.key), c.value);
    EXPECT_STREQ(PROP_GetComment(&prop, c.key), c.comment);
    // The column has no getter in use here, so the entry itself is fetched through the data
    // iterator.
    Iterator* it = PROP_ConstData(&prop);
    const auto* d = static_cast<const PropData*>(ITR_Next(it));
    ASSERT_NE(d, nullptr);
    if (c.comment) {
        EXPECT_EQ(d->commentColumn, c.column);
    }
    ITR_Delete(it);
}

// The number of backslashes decides what follows them: after two, a blank is trimmed and a hash
// starts a comment, while a third makes the blank part of the value. In the row with bad digits,
// the escape uses up the four characters "0z4z", of which only 0 and 4 count, giving the byte
// 0x04; the "1" after them is ordinary text. An unknown or cut-off escape disappears, but a lone
// backslash at the end stays.
INSTANTIATE_TEST_SUITE_P(
    Lines, PropReadLine,
    ::testing::Values(ReadCase{"EqualsSign", "a=1", "a", "1", nullptr, -1},
                      ReadCase{"ColonWithBlanks", "b : 2", "b", "2", nullptr, -1},
                      ReadCase{"EmptyValue", "c=", "c", "", nullptr, -1},
                      ReadCase{"BlanksAroundTrimmed", "  d  =   spaced out   ", "d", "spaced out", nullptr, -1},
                      ReadCase{"EscapedBlankAndHash", "k\\ 1 = v\\#x # note", "k 1", "v#x", " note", 12},
                      ReadCase{"BangComment", "e = x!bang", "e", "x", "bang", 5},
                      ReadCase{"EmptyComment", "f = v #", "f", "v", nullptr, -1},
                      ReadCase{"EscapedSeparators", "g\\=h\\:i = j", "g=h:i", "j", nullptr, -1},
                      ReadCase{"UnknownEscapeDropped", "q = \\q", "q", "", nullptr, -1},
                      ReadCase{"UnicodeEscape", "u = \\u0041", "u", "A", nullptr, -1},
                      ReadCase{"UnicodeEscapeWithBadDigits", "w = \\u0z4z1", "w", "\x04" "1", nullptr, -1},
                      ReadCase{"ControlEscapes", "t = a\\tb\\nc\\rd\\fe", "t", "a\tb\nc\rd\fe", nullptr, -1},
                      ReadCase{"TrailingBackslash", "end = a\\", "end", "a\\", nullptr, -1},
                      ReadCase{"CutUnicodeEscape", "cut = a\\u00", "cut", "a", nullptr, -1},
                      ReadCase{"CarriageReturnAtEnd", "crlf = v\r", "crlf", "v", nullptr, -1},
                      ReadCase{"EscapedBackslashBeforeBlank", "pair = a\\\\ ", "pair", "a\\", nullptr, -1},
                      ReadCase{"EscapedBackslashThenEscapedBlank", "pair2 = a\\\\\\ ", "pair2", "a\\ ", nullptr, -1},
                      ReadCase{"EscapedBackslashBeforeHash", "hashpair = a\\\\# c", "hashpair", "a\\", " c", 14}),
    test_names::ByName());

TEST_F(PropTest, KeyLineWithoutSeparatorStopsTheReading) {
    // Entries before the bad line are kept, and the bad key itself is stored with an empty value.
    // Nothing after it is read, so a caller that ignores the result works with a partial set.
    EXPECT_FALSE(Read("a = 1\nkey\nb = 2\n"));
    EXPECT_STREQ(PROP_Get(&prop, "a"), "1");
    EXPECT_STREQ(PROP_Get(&prop, "key"), "");
    EXPECT_EQ(PROP_Get(&prop, "b"), nullptr);
}

TEST_F(PropTest, ReadingReplacesTheContentAndTheLaterValueWinsInPlace) {
    ASSERT_TRUE(PROP_Set(&prop, "old", "x"));
    ASSERT_TRUE(Read("a = 1\nb = 2\na = 3\n"));
    EXPECT_EQ(PROP_Get(&prop, "old"), nullptr);
    EXPECT_STREQ(PROP_Get(&prop, "a"), "3");
    // The second "a" changes the value of the existing entry and does not move it behind "b".
    EXPECT_EQ(Keys(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(PropTest, LastLineWithoutLineEndCounts) {
    ASSERT_TRUE(Read("a = 1\r\nb = 2"));
    EXPECT_STREQ(PROP_Get(&prop, "b"), "2");
}

TEST_F(PropTest, BinaryInputFailsCleanly) {
    // The length is given because the text has a zero byte inside, where a plain C string would
    // end. The reading must fail at that line and not go on to "c".
    const std::string binary("a = 1\nb\0\x01\xff = 2\nc = 3\n", 20);
    EXPECT_FALSE(Read(binary));
    EXPECT_EQ(PROP_Get(&prop, "c"), nullptr);
    EXPECT_FALSE(Read(std::string("\0\0\0\0", 4)));
}

TEST_F(PropTest, EmptyInputGivesAnEmptySet) {
    EXPECT_TRUE(Read(""));
    EXPECT_EQ(PROP_Size(&prop), 0);
}

// ---- Writing ----------------------------------------------------------------

TEST_F(PropTest, WritesKeyBlankEqualsValueBlank) {
    ASSERT_TRUE(PROP_Set(&prop, "a", "b"));
    // The writer puts a blank after the value too, so an empty value leaves two blanks after the
    // equals sign.
    EXPECT_EQ(Write(), "a = b \n");
    ASSERT_TRUE(PROP_Set(&prop, "a", ""));
    EXPECT_EQ(Write(), "a =  \n");
}

TEST_F(PropTest, WritesEscapes) {
    ASSERT_TRUE(PROP_Set(&prop, "key", "a b"));
    ASSERT_TRUE(PROP_Set(&prop, "k=:#!\\", "\x01\xE9\t\r\n\f"));
    EXPECT_EQ(Write(), "key = a\\ b \nk\\=\\:\\#\\!\\\\ = \\u0001\\uFFE9\\t\\r\\n\\f \n");
}

TEST_F(PropTest, KeepsLayoutOfBlankAndCommentLines) {
    // The text is already in the writer's own form, with escaped blanks and a blank after "1", so
    // it must come back byte for byte. This includes the empty line, the indentation of the second
    // comment and the columns of the two trailing comments.
    const std::string text =
        "# header\n"
        "\n"
        "  # indented\n"
        "a = 1 \n"
        "k\\ 1 = v\\#x # note\n"
        "long\\ key = long\\ value                 # far\n";
    ASSERT_TRUE(Read(text));
    EXPECT_EQ(Write(), text);
}

TEST_F(PropTest, BangCommentIsWrittenWithHash) {
    ASSERT_TRUE(Read("!note\n  # hi\n"));
    // For a comment line started by "!", the writer uses "#" and puts a blank before the text. A
    // line that already has "#" keeps its indentation.
    EXPECT_EQ(Write(), "# note\n  # hi\n");
}

TEST_F(PropTest, CommentColumnAlreadyPassedGivesNoPadding) {
    ASSERT_TRUE(Read("a = 1 # c\n"));
    // The comment was read at column 6, and the new value runs past that. The writer then goes on
    // with just the blank that follows the value, so the comment cannot run into it.
    ASSERT_TRUE(PROP_Set(&prop, "a", "a much longer value"));
    EXPECT_EQ(Write(), "a = a\\ much\\ longer\\ value # c\n");
}

// ---- Round trips ------------------------------------------------------------

struct RoundTripCase {
    const char* name;
    std::string key, value;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << test_names::Quoted(c.key) << " = " << test_names::Quoted(c.value);
}

class PropRoundTrip : public PropTest, public ::testing::WithParamInterface<RoundTripCase> {};

TEST_P(PropRoundTrip, ValueAndKeyReadBackTheSame) {
    const std::string& key = GetParam().key;
    const std::string& value = GetParam().value;
    ASSERT_TRUE(PROP_Set(&prop, key.c_str(), value.c_str()));
    // A second entry shows whether an escape at the end of the first line swallows the line end: a
    // value ending in a backslash could otherwise join with "next".
    ASSERT_TRUE(PROP_Set(&prop, "next", "line"));
    const std::string text = Write();
    ASSERT_TRUE(Read(text)) << text;
    ASSERT_EQ(PROP_Size(&prop), 2) << text;
    // The comparison uses the original key, so a key changed on the way fails here as a missing
    // entry.
    EXPECT_STREQ(PROP_Get(&prop, key.c_str()), value.c_str()) << text;
    EXPECT_STREQ(PROP_Get(&prop, "next"), "line") << text;
    // Writing what was read gives the same text again, so repeated saving does not pile up
    // escapes.
    EXPECT_EQ(Write(), text);
}

// Each row has characters with a meaning in the format. The value of "EscapeLookalike" is six
// plain characters, starting with a backslash; unless the writer escapes that backslash, it would
// come back as "A".
INSTANTIATE_TEST_SUITE_P(
    Awkward, PropRoundTrip,
    ::testing::Values(RoundTripCase{"Plain", "a", "b"},
                      RoundTripCase{"EmptyValue", "a", ""},
                      RoundTripCase{"ValueEndsInBackslash", "slash", "a\\"},
                      RoundTripCase{"BackslashPairs", "slashes\\\\", "\\\\"},
                      RoundTripCase{"KeyEndsInBackslash", "back\\", "ends in \\ "},
                      RoundTripCase{"Separators", "= : # !", "= : # !"},
                      RoundTripCase{"LeadingBlanks", " lead", "  lead and trail  "},
                      RoundTripCase{"TrailingBlank", "trail ", " "},
                      RoundTripCase{"CommentMarksFirst", "#key", "!value"},
                      RoundTripCase{"NonAscii", "caf\xC3\xA9", "\xE9t\xE9 \xFF\x80"},
                      RoundTripCase{"ControlCharacters", "ctl", "\x01\x02\x13\x14\x7F\t\n\r\f\v"},
                      RoundTripCase{"EscapeLookalike", "u", "\\u0041"},
                      RoundTripCase{"LineBreaks", "multi\nline", "one\r\ntwo"}),
    test_names::ByName());

TEST_F(PropTest, UnicodeEscapesOfTheText) {
    ASSERT_TRUE(PROP_Set(&prop, "v", "\x01\xE9"));
    EXPECT_EQ(Write(), "v = \\u0001\\uFFE9 \n");
    ASSERT_TRUE(Read("v = \\u0001\\uFFE9 \n"));
    EXPECT_STREQ(PROP_Get(&prop, "v"), "\x01\xE9");
}

TEST(PropConvert, HandsBackTheTextWhenNothingChanges) {
    StrBuf sb;
    STRBUF_Init(&sb);
    const char* plain = "plain_text";
    // Compares pointers: when nothing needs converting, the argument itself is returned. The
    // result may therefore be the caller's own text and must not outlive it.
    EXPECT_EQ(PROP_SaveConvert(&sb, plain), plain);
    EXPECT_EQ(PROP_LoadConvert(&sb, plain), plain);
    EXPECT_STREQ(PROP_SaveConvert(&sb, "a b"), "a\\ b");
    EXPECT_STREQ(PROP_LoadConvert(&sb, "a\\ b"), "a b");
    // Without a buffer there is no place for the converted text, so the result is null, as it is
    // for a null text.
    EXPECT_EQ(PROP_SaveConvert(nullptr, "a b"), nullptr);
    EXPECT_EQ(PROP_LoadConvert(&sb, nullptr), nullptr);
    STRBUF_Destroy(&sb);
}

// ---- Getters and setters ----------------------------------------------------

TEST_F(PropTest, IntegerGettersTakeAnyBase) {
    ASSERT_TRUE(Read("hex = 0x10\noct = 010\nbad = ten\nneg = -5\nbig = 18446744073709551615\n"));
    int32_t i = 99;
    EXPECT_TRUE(PROP_GetInt(&prop, "hex", &i));
    EXPECT_EQ(i, 16);
    EXPECT_TRUE(PROP_GetInt(&prop, "oct", &i));
    EXPECT_EQ(i, 8);
    // Set again so that the two refusals, a value that is no number and a missing key, can be seen
    // to leave it alone.
    i = 99;
    EXPECT_FALSE(PROP_GetInt(&prop, "bad", &i));
    EXPECT_FALSE(PROP_GetInt(&prop, "missing", &i));
    EXPECT_EQ(i, 99);
    uint32_t u = 0;
    // The value is 2^64 - 1, too large for 32 bits but the largest that fits 64, so only the wider
    // getter takes it.
    EXPECT_FALSE(PROP_GetUInt(&prop, "big", &u));
    uint64_t ul = 0;
    EXPECT_TRUE(PROP_GetULong(&prop, "big", &ul));
    EXPECT_EQ(ul, UINT64_MAX);
    int64_t l = 0;
    EXPECT_TRUE(PROP_GetLong(&prop, "neg", &l));
    EXPECT_EQ(l, -5);
}

TEST_F(PropTest, SettersWriteCText) {
    ASSERT_TRUE(PROP_SetInt(&prop, "i", -7));
    // 4000000000 lies above the largest int32_t, so writing it as a signed number would give a
    // negative text.
    ASSERT_TRUE(PROP_SetUInt(&prop, "u", 4000000000u));
    ASSERT_TRUE(PROP_SetLong(&prop, "l", INT64_MIN));
    ASSERT_TRUE(PROP_SetULong(&prop, "ul", UINT64_MAX));
    ASSERT_TRUE(PROP_SetBool(&prop, "b", true));
    ASSERT_TRUE(PROP_SetDouble(&prop, "d", 0.1));
    EXPECT_STREQ(PROP_Get(&prop, "i"), "-7");
    EXPECT_STREQ(PROP_Get(&prop, "u"), "4000000000");
    EXPECT_STREQ(PROP_Get(&prop, "l"), "-9223372036854775808");
    EXPECT_STREQ(PROP_Get(&prop, "ul"), "18446744073709551615");
    EXPECT_STREQ(PROP_Get(&prop, "b"), "true");
    // The text is short, not 0.10000000000000001, and yet it must read back as exactly the same
    // double, which is checked at the end.
    EXPECT_STREQ(PROP_Get(&prop, "d"), "0.1");
    int32_t flag = 0;
    EXPECT_TRUE(PROP_GetBool(&prop, "b", &flag));
    EXPECT_EQ(flag, 1);
    // The value "-7" is a valid integer but not a truth value, so this getter refuses it.
    EXPECT_FALSE(PROP_GetIntBool(&prop, "i", &flag));
    double d = 0;
    EXPECT_TRUE(PROP_GetDouble(&prop, "d", &d));
    EXPECT_EQ(d, 0.1);
}

TEST_F(PropTest, SetKeepsPlaceAndCommentOfAnExistingKey) {
    ASSERT_TRUE(Read("a = 1 # one\nb = 2\n"));
    ASSERT_TRUE(PROP_Set(&prop, "a", "9"));
    // A new key goes to the end, while setting "a" above changed only its value.
    ASSERT_TRUE(PROP_Set(&prop, "c", "3"));
    EXPECT_EQ(Keys(), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_STREQ(PROP_GetComment(&prop, "a"), " one");
    // A null set, key or value is refused with a plain false, so callers need no check of their
    // own.
    EXPECT_FALSE(PROP_Set(&prop, nullptr, "x"));
    EXPECT_FALSE(PROP_Set(&prop, "x", nullptr));
    EXPECT_FALSE(PROP_Set(nullptr, "x", "y"));
}

TEST_F(PropTest, CommentsAreSetAndRemoved) {
    // Setting a comment on a missing key creates the entry with an empty value.
    ASSERT_TRUE(PROP_SetComment(&prop, "new", "hello"));
    EXPECT_STREQ(PROP_Get(&prop, "new"), "");
    ASSERT_TRUE(PROP_Comment(&prop, "line"));
    // "new =  " takes 7 characters and 25 blanks follow, so a comment without a column of its own
    // starts at column 32. A comment line has no such padding.
    EXPECT_EQ(Write(), "new =  " + std::string(25, ' ') + "# hello\n# line\n");
    // A null comment removes only the comment; the entry stays.
    ASSERT_TRUE(PROP_SetComment(&prop, "new", nullptr));
    EXPECT_EQ(PROP_GetComment(&prop, "new"), nullptr);
    // A comment with a line end could not be read back as one line.
    EXPECT_FALSE(PROP_SetComment(&prop, "new", "two\nlines"));
    EXPECT_FALSE(PROP_Comment(&prop, "x\ry"));
}

TEST_F(PropTest, RemoveAndClear) {
    ASSERT_TRUE(Read("# c\na = 1\nb = 2\n"));
    EXPECT_TRUE(PROP_Remove(&prop, "a"));
    EXPECT_FALSE(PROP_Remove(&prop, "a"));
    // The size counts entries with a key. The comment line is not included, though it is still
    // written below.
    EXPECT_EQ(PROP_Size(&prop), 1);
    EXPECT_EQ(Write(), "# c\nb = 2 \n");
    // Clearing also drops the comment lines, so nothing at all is written afterwards.
    PROP_Clear(&prop);
    EXPECT_EQ(Write(), "");
    EXPECT_EQ(PROP_Size(&prop), 0);
}

// ---- Copies, walks and iterators --------------------------------------------

TEST_F(PropTest, ExtractReplacesOrDropsThePrefix) {
    ASSERT_TRUE(Read("dev.a = 1\nother = 2\ndev.b = 3\n"));
    Prop* out = PROP_Create();
    ASSERT_NE(out, nullptr);
    // A null replacement cuts the prefix off, so "dev.a" becomes "a". Keys without the prefix,
    // here "other", are left out.
    ASSERT_TRUE(PROP_Extract(out, "dev.", nullptr, &prop));
    EXPECT_STREQ(PROP_Get(out, "a"), "1");
    EXPECT_STREQ(PROP_Get(out, "b"), "3");
    EXPECT_EQ(PROP_Size(out), 2);
    PROP_Clear(out);
    ASSERT_TRUE(PROP_Extract(out, "dev.", "cam.", &prop));
    EXPECT_STREQ(PROP_Get(out, "cam.b"), "3");
    PROP_Clear(out);
    // Giving the same prefix twice selects entries without renaming them.
    ASSERT_TRUE(PROP_Extract(out, "dev.", "dev.", &prop));
    EXPECT_STREQ(PROP_Get(out, "dev.a"), "1");
    PROP_Clear(out);
    // Merging takes every entry and puts the prefix in front of its key, hence the size of 3.
    ASSERT_TRUE(PROP_Merge(out, "x.", &prop));
    EXPECT_STREQ(PROP_Get(out, "x.other"), "2");
    EXPECT_EQ(PROP_Size(out), 3);
    PROP_Delete(out);
}

TEST_F(PropTest, CopyAllKeepsCommentLinesAndMoveEmptiesTheSource) {
    const std::string text = "# c\n\na = 1 # x\nb = 2 \n";
    ASSERT_TRUE(Read(text));
    Prop copy, moved;
    ASSERT_TRUE(PROP_Init(&copy));
    ASSERT_TRUE(PROP_Init(&moved));
    // Both kinds of copy give a size of 2, as only keys are counted. The difference, the comment
    // and blank lines, shows in the written text below.
    ASSERT_TRUE(PROP_Copy(&copy, &prop));
    EXPECT_EQ(PROP_Size(&copy), 2);
    PROP_Clear(&copy);
    ASSERT_TRUE(PROP_CopyAll(&copy, &prop));
    // An entry already in the target shows that moving replaces its content and does not add to
    // it.
    ASSERT_TRUE(PROP_Set(&moved, "gone", "x"));
    PROP_Move(&moved, &copy);
    EXPECT_EQ(PROP_Size(&copy), 0);
    EXPECT_EQ(PROP_Get(&moved, "gone"), nullptr);
    File* out = FILE_Mem();
    ASSERT_TRUE(PROP_Write(&moved, out));
    // The text went through a full copy and a move, so one comparison proves that both keep lines,
    // order and comments.
    EXPECT_EQ(Text(out), text);
    FILE_Close(out);
    ASSERT_TRUE(PROP_Set(&copy, "fresh", "1"));  // the emptied source still works
    EXPECT_STREQ(PROP_Get(&copy, "fresh"), "1");
    // Moving leaves the source a working set, so both sets need their own destroy.
    PROP_Destroy(&copy);
    PROP_Destroy(&moved);
}

TEST_F(PropTest, ExamineRenumbersAndStops) {
    ASSERT_TRUE(Read("# c\na = 1\nb = 2\nc = 3\n"));
    std::vector<std::pair<int32_t, std::string>> seen;
    // Has no captures, so it can be passed as a plain function; the list comes in through the
    // context pointer. It returns false on the third entry to ask the walk to stop.
    auto collect = [](const PropData* d, void* context) {
        auto* out = static_cast<std::vector<std::pair<int32_t, std::string>>*>(context);
        out->emplace_back(d->sequence, d->key ? d->key : "-");
        return out->size() < 3;
    };
    // False is returned even though all three keys were seen, because the callback refused to go
    // on at the last one.
    EXPECT_FALSE(PROP_Examine(&prop, collect, &seen));
    EXPECT_EQ(seen, (std::vector<std::pair<int32_t, std::string>>{{1, "a"}, {2, "b"}, {3, "c"}}));
    seen.clear();
    // Here the comment line counts as an entry with a null key and sequence 0, so the third call
    // is "b" and "c" is not reached.
    EXPECT_FALSE(PROP_ExamineAll(&prop, collect, &seen));
    EXPECT_EQ(seen, (std::vector<std::pair<int32_t, std::string>>{{0, "-"}, {1, "a"}, {2, "b"}}));
}

TEST_F(PropTest, IteratorsWalkKeyEntriesAndRemove) {
    // An empty set gives the shared empty iterator, not a new one.
    EXPECT_EQ(PROP_ConstKeys(&prop), ITR_Empty());
    ASSERT_TRUE(Read("# c\na = 1\n\nb = 2\nc = 3\n"));
    EXPECT_EQ(Keys(), (std::vector<std::string>{"a", "b", "c"}));
    Iterator* values = PROP_ConstValues(&prop);
    EXPECT_STREQ(static_cast<const char*>(ITR_Next(values)), "1");
    // The Const iterators are for reading only and refuse to remove, while the one from PROP_Keys
    // below allows it.
    EXPECT_FALSE(ITR_Remove(values));
    ITR_Delete(values);
    Iterator* keys = PROP_Keys(&prop);
    while (ITR_HasNext(keys))
        if (std::string(static_cast<const char*>(ITR_Next(keys))) == "b") {
            // Removes the entry just returned. The walk must go on correctly from there and still
            // reach "c".
            EXPECT_TRUE(ITR_Remove(keys));
        }
    ITR_Delete(keys);
    EXPECT_EQ(Keys(), (std::vector<std::string>{"a", "c"}));
    // The entry must be gone from the lookup by key as well as from the order of the walk. The
    // blank line beside it stays.
    EXPECT_EQ(PROP_Get(&prop, "b"), nullptr);
    EXPECT_EQ(Write(), "# c\na = 1 \n\nc = 3 \n");
}

// ---- Files and memory -------------------------------------------------------

TEST_F(PropTest, SaveAndLoadAFile) {
    char dir[] = "/tmp/proptestXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The folder "sub" does not exist yet, so saving has to create it.
    const std::string path = std::string(dir) + "/sub/set.properties";
    ASSERT_TRUE(Read("# c\na = 1 # x\n"));
    ASSERT_TRUE(PROP_Save(&prop, path.c_str(), nullptr));
    PROP_Clear(&prop);
    ASSERT_TRUE(PROP_Load(&prop, path.c_str(), nullptr));
    EXPECT_EQ(Write(), "# c\na = 1 # x\n");
    // A failed load does not bring back the earlier content: the set held one entry before and is
    // empty after.
    EXPECT_FALSE(PROP_Load(&prop, (std::string(dir) + "/none").c_str(), nullptr));
    EXPECT_EQ(PROP_Size(&prop), 0);
    ASSERT_TRUE(FILE_RmDir(dir, true));
}

TEST_F(PropTest, OutOfMemoryLeavesTheSetAsItWas) {
    ASSERT_TRUE(Read("a = 1\n"));
    for (int64_t n = 0; n < 4; ++n) {
        // Each round lets the failure come later, until the setting succeeds and the loop ends.
        // Whichever allocation fails, no half-made entry may remain.
        failalloc::Scope scope(n);
        if (PROP_Set(&prop, "b", "2")) break;
        EXPECT_EQ(PROP_Size(&prop), 1);
        EXPECT_EQ(PROP_Get(&prop, "b"), nullptr);
    }
    {
        failalloc::Scope scope(0);
        // Replacing a value must get its new memory before giving up the old text, or "1" would be
        // lost here.
        EXPECT_FALSE(PROP_Set(&prop, "a", "changed"));
    }
    EXPECT_STREQ(PROP_Get(&prop, "a"), "1");
}

TEST_F(PropTest, OutOfMemoryWhileReadingFailsAndKeepsWhatWasRead) {
    // Leaks are caught by the sanitizer build at exit.
    std::string text;
    // The escaped blanks make each key and value need conversion, and the comments add more text
    // to store, so failures can hit different steps of the reading.
    for (int i = 0; i < 40; ++i) text += "key\\ " + std::to_string(i) + " = value\\ " + std::to_string(i) + " # c\n";
    bool succeeded = false;
    // Steps of 7 keep the number of rounds small while the failure still falls on different
    // allocations.
    for (int64_t n = 0; n < 400 && !succeeded; n += 7) {
        // The stream is opened outside the scope, so that the forced failure hits the reading and
        // not the setup.
        File* in = FILE_MemIn(text.data(), text.size());
        ASSERT_NE(in, nullptr);
        {
            failalloc::Scope scope(n);
            succeeded = PROP_Read(&prop, in);
        }
        FILE_Close(in);
        if (!succeeded) {
            EXPECT_LT(PROP_Size(&prop), 40);
            // What remains must be the beginning of the text: if there are entries at all, the
            // first key is among them.
            EXPECT_TRUE(PROP_Size(&prop) == 0 || PROP_Get(&prop, "key 0"));
        }
    }
    // Without this the test could pass with failures only; it shows that the last round had enough
    // memory for all 40 lines.
    EXPECT_TRUE(succeeded);
    EXPECT_EQ(PROP_Size(&prop), 40);
}

}  // namespace

// ---- Numbers under a process locale with a decimal comma ---------------------

namespace {

// Loads de_DE.UTF-8: the system's own, or one built with localedef into a
// private folder found through LOCPATH. False when neither works.
bool UseGermanLocale(std::string* folder) {
    const char* name = "de_DE.UTF-8";
    if (std::setlocale(LC_ALL, name)) return true;
    // The folder the library's own locale test leaves behind, when there.
    if (access("/tmp/halcyx-test-locales/de_DE.UTF-8/LC_NUMERIC", R_OK) == 0) {
        setenv("LOCPATH", "/tmp/halcyx-test-locales", 1);
        if (std::setlocale(LC_ALL, name)) return true;
    }
    char dir[] = "/tmp/proplocaleXXXXXX";
    if (!mkdtemp(dir)) return false;
    *folder = dir;
    // The folder has already been handed to the caller, who can remove it even when the steps
    // below fail.
    const std::string cmd = "localedef -i de_DE -f UTF-8 '" + *folder + "/" + name + "' >/dev/null 2>&1";
    // Only a command that could not be started counts as a failure here. localedef may return a
    // nonzero status for mere warnings, so the final setlocale decides.
    if (std::system(cmd.c_str()) < 0) return false;
    setenv("LOCPATH", dir, 1);
    return std::setlocale(LC_ALL, name) != nullptr;
}

}  // namespace

TEST_F(PropTest, NumbersStayInTheCFormUnderADecimalCommaLocale) {
    std::string folder;
    const bool german = UseGermanLocale(&folder);
    if (german) {
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 1.5);
        // Proves that the locale is in effect; otherwise the checks below would pass without
        // testing anything.
        EXPECT_STREQ(probe, "1,5");
        ASSERT_TRUE(PROP_SetDouble(&prop, "d", 1.5));
        EXPECT_STREQ(PROP_Get(&prop, "d"), "1.5");
        ASSERT_TRUE(Read("d = 2.25\nc = 2,25\n"));
        double d = 0;
        EXPECT_TRUE(PROP_GetDouble(&prop, "d", &d));
        EXPECT_EQ(d, 2.25);
        // The comma form is refused even though it is the locale's own way to write the number.
        EXPECT_FALSE(PROP_GetDouble(&prop, "c", &d));
    }
    // Runs with or without the German locale, since LOCPATH may have been set by an attempt that
    // failed.
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    // The name is empty when an installed or shared locale was used, so only a folder made by this
    // test is removed.
    if (!folder.empty()) FILE_RmDir(folder.c_str(), true);
    // Comes last because skipping returns from the test, and the cleanup above has to be done
    // first.
    if (!german) GTEST_SKIP() << "de_DE.UTF-8 cannot be made here (install the package 'locales')";
}

// 64-bit accessors: automatic base, white space around, nothing else; a
// refused text leaves the output alone; setting keeps the entry's place.
TEST(PropLong64, ParsesAndWritesSixtyFourBitNumbers) {
    Prop* p = PROP_Create();
    ASSERT_NE(p, nullptr);
    const struct {
        const char* text;
        int ok;
        int64_t value;
    } cases[] = {
        {"9223372036854775807", 1, INT64_MAX}, {"-9223372036854775808", 1, INT64_MIN}, {" 0x10 ", 1, 16},
        {"010", 1, 8}, {"12abc", 0, 0}, {"", 0, 0}, {"9223372036854775808", 0, 0},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(PROP_Set(p, "k", c.text));
        // Set for each case to a value that no row expects, so a refused text that wrote a result
        // is caught.
        int64_t v = 77;
        EXPECT_EQ(PROP_GetLong64(p, "k", &v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 77) << c.text;
    }
    int64_t v = 5;
    EXPECT_EQ(PROP_GetLong64(p, "missing", &v), 0);
    EXPECT_EQ(v, 5);

    // A second entry is needed to see the place kept: if setting "k" removed it and added it
    // again, "after" would come first.
    ASSERT_TRUE(PROP_Set(p, "after", "x"));
    ASSERT_EQ(PROP_SetLong64(p, "k", INT64_MIN), 1);
    EXPECT_STREQ(PROP_Get(p, "k"), "-9223372036854775808");
    Iterator* keys = PROP_Keys(p);
    EXPECT_STREQ(static_cast<const char*>(ITR_Next(keys)), "k");
    ITR_Delete(keys);
    PROP_Delete(p);
}
