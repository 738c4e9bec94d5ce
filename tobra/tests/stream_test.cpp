// Stream core and back-ends: push-back, lines, skipping, copying, binary
// numbers, memory streams (including the caller's fixed array), plain files
// and length-limited sub-streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <list>
#include <string>
#include <unistd.h>
#include <vector>

#include "tobra/s_buf.h"
#include "tobra/s_file.h"
#include "tobra/s_lib.h"
#include "tobra/tests/test_names.h"

namespace {

// Looks at the stream's memory without reading from it, so the read position stays put and a test
// can still read the same bytes afterwards. A null pointer, a size of zero or the -1 for a bad
// stream all give an empty string.
std::string Contents(File* mem) {
    const void* data = FILE_MemData(mem);
    int64_t n = FILE_MemSize(mem);
    return data && n > 0 ? std::string(static_cast<const char*>(data), size_t(n)) : std::string();
}

// A read-only memory stream over a copy of s that lives as long as the test program.
File* In(const std::string& s) {
    // A list, because adding a string never moves the ones already there. In a vector, growth
    // would move short strings kept inside the string objects and leave earlier streams with
    // dangling pointers.
    static std::list<std::string> kept;
    kept.push_back(s);
    return FILE_MemIn(kept.back().data(), kept.back().size());
}

// A temporary directory removed with its content at the end.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a string literal.
        char t[] = "/tmp/tobra_stream_XXXXXX";
        path = mkdtemp(t);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Starts the library's modules before each test and stops them after it, so a stream must be
// closed before its test body ends.
class StreamTest : public ::testing::Test {
protected:
    void SetUp() override { TOBRA_InitModules(); }
    void TearDown() override { TOBRA_Shutdown(); }
};

}  // namespace

TEST_F(StreamTest, PushBackHoldsTheLastEightInTheirOrder) {
    File* f = In("0123456789");
    char buf[16] = {};
    ASSERT_EQ(FILE_Read(f, buf, 10), 10);
    EXPECT_EQ(FILE_BytesRead(f), 10u);
    // Ten bytes are offered but eight are kept, the last ones: "AB" is dropped and the result is
    // the number kept. The read count goes back by the same eight, from 10 to 2.
    EXPECT_EQ(FILE_PushBack(f, "ABCDEFGHIJ", 10), 8);
    EXPECT_EQ(FILE_BytesRead(f), 2u);
    // Clearing the buffer puts a zero behind the eight bytes read next, which the string
    // comparison needs.
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(FILE_Read(f, buf, 8), 8);
    EXPECT_STREQ(buf, "CDEFGHIJ");
    EXPECT_EQ(FILE_BytesRead(f), 10u);
    // More than the push-back holds: the rest comes from the back-end, here
    // at its end.
    EXPECT_TRUE(FILE_Ungetc(f, 'x'));
    EXPECT_EQ(FILE_Read(f, buf, 4), 1);
    EXPECT_EQ(buf[0], 'x');
    EXPECT_EQ(FILE_GetByte(f), -1);
    FILE_Close(f);
}

TEST_F(StreamTest, PushBackThenReadContinuesFromTheBackEnd) {
    File* f = In("abcdef");
    EXPECT_EQ(FILE_Getc(f), 'a');
    EXPECT_EQ(FILE_Getc(f), 'b');
    EXPECT_TRUE(FILE_Ungetc(f, 'b'));
    char buf[8] = {};
    // One read crosses the border: 'b' comes from the push-back, then 'c' and 'd' from the
    // back-end, with no short read in between.
    EXPECT_EQ(FILE_Read(f, buf, 3), 3);
    EXPECT_STREQ(buf, "bcd");
    FILE_Close(f);
}

TEST_F(StreamTest, ReadOfZeroAndWrongDirections) {
    File* in = In("abc");
    char c;
    // Asking for nothing succeeds on a readable stream, while a negative size is an error.
    EXPECT_EQ(FILE_Read(in, &c, 0), 0);
    EXPECT_EQ(FILE_Read(in, &c, -1), -1);
    EXPECT_EQ(FILE_Write(in, "x", 1), -1);
    // FILE_Puts reports on its own scale: 0 for nothing written, 1 for the whole text, 2 for a
    // part. Its failure is therefore 0 where FILE_Write gives -1.
    EXPECT_EQ(FILE_Puts(in, "x"), 0);
    FILE_Close(in);
    File* out = FILE_MemOut(100);
    // A size of zero does not hide the wrong direction: a stream that can only be written refuses
    // even an empty read.
    EXPECT_EQ(FILE_Read(out, &c, 0), -1);
    EXPECT_STREQ(FILE_Name(out), "memout");
    FILE_Close(out);
    // A null stream is accepted everywhere below and answers as a failed one, at its end, so
    // callers need no check of their own.
    EXPECT_EQ(FILE_Read(nullptr, &c, 1), -1);
    EXPECT_EQ(FILE_Write(nullptr, &c, 1), -1);
    EXPECT_TRUE(FILE_Eof(nullptr));
    EXPECT_FALSE(FILE_Flush(nullptr));
    FILE_Close(nullptr);
}

struct LineCase {
    const char* name;
    // A std::string, so that a case can carry a NUL byte inside its input.
    std::string input;
    std::vector<const char*> lines;  // then NULL
};

// GoogleTest finds this by the argument's type and uses it in failure messages. Quoting shows line
// ends and NUL bytes as escapes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << test_names::Quoted(c.input); }

class ReadLineTest : public StreamTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(ReadLineTest, SplitsLinesWithoutTheirEnds) {
    const LineCase& c = GetParam();
    File* f = In(c.input);
    char small[4];
    StrBuf line;
    STRBUF_InitBuf(&line, small, sizeof small);  // forces growth on long lines
    // The same buffer serves each line in turn, so a short line after a long one must not show
    // leftovers.
    for (const char* expected : c.lines) {
        const char* got = FILE_ReadLine(f, &line);
        ASSERT_NE(got, nullptr) << "expected " << expected;
        EXPECT_STREQ(got, expected);
    }
    // In the NUL case this holds although "cd" is still unread: a NUL at the front yields no line
    // and is not consumed.
    EXPECT_EQ(FILE_ReadLine(f, &line), nullptr);
    STRBUF_Destroy(&line);
    FILE_Close(f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadLineTest,
    ::testing::Values(LineCase{"Empty", "", {}}, LineCase{"OnlyNewline", "\n", {""}},
                      LineCase{"CrLfThenLf", "a\r\nb\n", {"a", "b"}}, LineCase{"NoFinalNewline", "last", {"last"}},
                      LineCase{"EmptyLines", "\n\nx", {"", "", "x"}},
                      LineCase{"CarriageReturnKeptBeforeCrLf", "cr\r\r\n", {"cr\r"}},
                      LineCase{"LongerThanTheBuffer",
                               "a line much longer than the first storage of the buffer, beyond 63 "
                               "characters and more than twice that, to make it grow again and again\nend",
                               {"a line much longer than the first storage of the buffer, beyond 63 "
                                "characters and more than twice that, to make it grow again and again",
                                "end"}},
                      // A NUL ends the line and stays in front of the stream.
                      LineCase{"NulEndsTheLine", std::string("ab\0cd\n", 6), {"ab"}}),
    test_names::ByName());

TEST_F(StreamTest, NulByteStaysPushedBack) {
    const char data[] = {'a', 'b', 0, 'c', '\n'};
    // The size is passed explicitly because the data has a zero inside. The stream reads the local
    // array itself, which outlives it.
    File* f = FILE_MemIn(data, sizeof data);
    char buf[16];
    EXPECT_TRUE(FILE_Gets(f, buf, sizeof buf));
    EXPECT_STREQ(buf, "ab");
    // The NUL now stands at the front, so there is no text to return. The call fails without
    // taking the byte, and would go on failing until FILE_Getc removes it.
    EXPECT_FALSE(FILE_Gets(f, buf, sizeof buf));
    EXPECT_EQ(FILE_Getc(f), 0);
    EXPECT_TRUE(FILE_Gets(f, buf, sizeof buf));
    // FILE_Gets keeps the newline in the result, unlike FILE_ReadLine.
    EXPECT_STREQ(buf, "c\n");
    FILE_Close(f);
}

TEST_F(StreamTest, GetsStopsAtSizeAndRefusesNoRoom) {
    File* f = In("abcdef\ngh");
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    // The size includes the terminator, so 4 gives three characters.
    EXPECT_TRUE(FILE_Gets(f, buf, 4));
    EXPECT_STREQ(buf, "abc");
    // Room for the terminator alone is a success with an empty string. No input is used up, as the
    // last read of this test shows by starting at 'd'.
    EXPECT_TRUE(FILE_Gets(f, buf, 1));
    EXPECT_STREQ(buf, "");
    std::memset(buf, '#', sizeof buf);
    // Passing the middle of the array leaves four bytes in front of the pointer, so a stray
    // terminator at a zero or small negative index would overwrite a '#'.
    EXPECT_FALSE(FILE_Gets(f, buf + 4, 0));
    EXPECT_FALSE(FILE_Gets(f, buf + 4, -5));
    for (char c : buf) EXPECT_EQ(c, '#');  // nothing written before or at the buffer
    EXPECT_TRUE(FILE_Gets(f, buf, 8));
    EXPECT_STREQ(buf, "def\n");
    FILE_Close(f);
}

TEST_F(StreamTest, PutsReportsWholePartOrNothing) {
    uint8_t mem[5];
    File* f = FILE_MemOut2(mem, sizeof mem);
    ASSERT_NE(f, nullptr);
    // An empty text counts as written whole, though no byte moves.
    EXPECT_EQ(FILE_Puts(f, ""), 1);
    EXPECT_EQ(FILE_BytesWritten(f), 0u);
    EXPECT_EQ(FILE_Puts(f, "abc"), 1);
    // Three of the five bytes are taken, so two of these four fit and the result is 2, a partial
    // write.
    EXPECT_EQ(FILE_Puts(f, "defg"), 2);  // only "de" fits
    EXPECT_EQ(FILE_BytesWritten(f), 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(mem), 5), "abcde");
    EXPECT_EQ(FILE_Puts(f, "h"), 0);
    EXPECT_EQ(FILE_BytesWritten(f), 5u);
    // The failed write is remembered until the stream is cleared.
    EXPECT_EQ(FILE_Write(f, "", 0), -1);
    // Clearing drops the remembered failure and moves the write position back to the array's
    // start, which is why 'Z' lands in the first byte.
    FILE_MemClear(f);
    EXPECT_EQ(FILE_Putc(f, 'Z'), 1);
    EXPECT_EQ(mem[0], 'Z');
    FILE_Close(f);
}

TEST_F(StreamTest, MemOut2WritesTheCallersArrayFromItsStart) {
    char mem[64];
    std::memset(mem, '.', sizeof mem);
    // The stream is given 16 of the 64 bytes. The dots behind them would show a write past the
    // limit.
    File* f = FILE_MemOut2(mem, 16);
    // The text takes 8 bytes and the integer below 4, so the size is 12 and the ten-byte write has
    // room for 4.
    EXPECT_EQ(FILE_Printf(f, "%s=%d;", "mode", 42), 8);
    EXPECT_TRUE(FILE_WriteI32B(f, 0x01020304));
    EXPECT_EQ(FILE_MemSize(f), 12);
    EXPECT_EQ(FILE_MemData(f), static_cast<void*>(mem));
    EXPECT_EQ(FILE_Write(f, "0123456789", 10), 4);  // cut at 16
    // The literal is split because a hex escape takes every hex digit that follows: joined, the
    // digits "0123" would become part of the last escape.
    EXPECT_EQ(std::string(mem, 16), std::string("mode=42;\x01\x02\x03\x04" "0123", 16));
    EXPECT_EQ(mem[16], '.');
    EXPECT_TRUE(FILE_IsMem(f));
    FILE_Close(f);
    EXPECT_EQ(mem[0], 'm');  // the caller's memory stays
}

TEST_F(StreamTest, MemoryStreamsReadWhatWasWritten) {
    File* f = FILE_Mem();
    EXPECT_STREQ(FILE_Name(f), "memio");
    EXPECT_EQ(FILE_Printf(f, "%d-%s", 7, "seven"), 7);
    char buf[16] = {};
    EXPECT_EQ(FILE_Read(f, buf, 3), 3);
    EXPECT_STREQ(buf, "7-s");
    EXPECT_FALSE(FILE_Eof(f));
    // Of the seven bytes "7-seven" three are gone, so a request for 16 gives the four left. The
    // next read finds the end and gives 0, and a read after that gives -1.
    EXPECT_EQ(FILE_Read(f, buf, 16), 4);
    EXPECT_EQ(FILE_Read(f, buf, 16), 0);
    EXPECT_TRUE(FILE_Eof(f));
    EXPECT_EQ(FILE_Read(f, buf, 16), -1);
    EXPECT_TRUE(FILE_Flush(f));
    // Writing again clears the end.
    EXPECT_EQ(FILE_Write(f, "z", 1), 1);
    EXPECT_EQ(FILE_Read(f, buf, 16), 1);
    FILE_Close(f);

    Buffer* b = BUFFER_Create();
    BUFFER_Put(b, "held", 4, true);
    // The second argument decides who owns the buffer: with false it survives the stream and the
    // caller must free it, with true closing the stream frees it.
    File* mb = FILE_MemBuf(b, false);
    EXPECT_STREQ(FILE_Name(mb), "membuf");
    EXPECT_EQ(Contents(mb), "held");
    FILE_Close(mb);
    EXPECT_EQ(BUFFER_Size(b), 4u);  // not owned: still there
    File* owned = FILE_MemBuf(b, true);
    FILE_Close(owned);  // frees b

    File* limited = FILE_MemOut(3);
    // The write that reaches the limit reports the part that fitted. With no room left at all the
    // result is -1, not 0.
    EXPECT_EQ(FILE_Write(limited, "abcdef", 6), 3);
    EXPECT_EQ(FILE_Write(limited, "g", 1), -1);
    EXPECT_EQ(Contents(limited), "abc");
    FILE_Close(limited);
    EXPECT_EQ(FILE_MemSize(nullptr), -1);
}

TEST_F(StreamTest, SkipUsesTheSkipSlotOrReadsAndDrops) {
    std::string data(30000, 'x');
    data[20000] = 'Y';
    File* f = In(data);
    EXPECT_EQ(FILE_Skip(f, 20000), 20000);
    EXPECT_EQ(FILE_Getc(f), 'Y');
    // FILE_SkipAll succeeds only if the full count was skipped. Here 9999 bytes are left after the
    // 'Y', so it fails, yet those bytes are used up and the read count ends at 30000.
    EXPECT_FALSE(FILE_SkipAll(f, 20000));
    EXPECT_EQ(FILE_BytesRead(f), 30000u);
    FILE_Close(f);

    // A sub-stream has no skip slot: its bytes are read and dropped.
    File* base = In(data);
    File* sub = FILE_SubStream(base, 25000);
    EXPECT_EQ(FILE_Skip(sub, 300), 300);
    // 300 and 19700 together reach offset 20000, where the 'Y' stands.
    EXPECT_EQ(FILE_Skip(sub, 19700), 19700);
    EXPECT_EQ(FILE_Getc(sub), 'Y');
    // The sub-stream's limit cuts this short: 25000 less the 20001 bytes already taken leaves
    // 4999, although the target holds more.
    EXPECT_EQ(FILE_Skip(sub, 10000), 4999);
    EXPECT_EQ(FILE_Skip(sub, 0), 0);
    FILE_Close(sub);
    FILE_Close(base);
}

TEST_F(StreamTest, ReadDataAppendsCountOrEverything) {
    std::string data(5000, 0);
    // The pattern repeats every 251 bytes and 1500 is no multiple of that, so a second part taken
    // from the wrong place, such as the start, would fail the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i % 251);
    File* f = In(data);
    Buffer* b = BUFFER_Create();
    EXPECT_EQ(FILE_ReadData(f, b, 1500), 1500);
    // A count of -1 reads up to the end. The 3500 bytes go behind the 1500 already in the buffer.
    EXPECT_EQ(FILE_ReadData(f, b, -1), 3500);
    EXPECT_EQ(BUFFER_Size(b), 5000u);
    EXPECT_EQ(std::memcmp(BUFFER_Access(b), data.data(), 5000), 0);
    EXPECT_EQ(FILE_ReadData(f, b, 10), 0);
    BUFFER_Delete(b);
    FILE_Close(f);
}

TEST_F(StreamTest, CopyStopsAtShortWritesAndReportsErrors) {
    std::string data(3000, 'c');
    File* src = In(data);
    File* dst = FILE_Mem();
    EXPECT_EQ(FILE_Copy(src, dst), 3000);
    EXPECT_EQ(Contents(dst), data);
    FILE_Close(src);

    src = In(data);
    File* small = FILE_MemOut(1500);
    // The result counts bytes that reached the target: 2000 are asked for, but the target has room
    // for 1500.
    EXPECT_EQ(FILE_CopyN(src, small, 2000), 1500);
    FILE_Close(src);
    FILE_Close(small);

    File* empty = In("");
    // An empty source copies nothing and is no error, whereas a source that cannot be read gives
    // -1.
    EXPECT_EQ(FILE_Copy(empty, dst), 0);
    FILE_Close(empty);
    File* writeOnly = FILE_MemOut(10);
    EXPECT_EQ(FILE_Copy(writeOnly, dst), -1);
    FILE_Close(writeOnly);
    FILE_Close(dst);
}

TEST_F(StreamTest, BinaryIntegersInBothOrders) {
    File* f = FILE_Mem();
    EXPECT_TRUE(FILE_WriteI32B(f, 0x01020304));
    EXPECT_TRUE(FILE_WriteI16L(f, 0xA1B2));
    EXPECT_TRUE(FILE_WriteI64B(f, 0x1122334455667788ULL));
    EXPECT_TRUE(FILE_WriteI64(f, 0x0102030405060708ULL, TOBRA_LITTLE_ENDIAN));
    // The big-endian values stand in written order and the little-endian ones reversed, so 0xA1B2
    // appears as B2 A1. The sizes add up to 4 + 2 + 8 + 8 = 22 bytes.
    EXPECT_EQ(Contents(f), std::string("\x01\x02\x03\x04\xB2\xA1\x11\x22\x33\x44\x55\x66\x77\x88"
                                       "\x08\x07\x06\x05\x04\x03\x02\x01",
                                       22));
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    uint64_t u64 = 0;
    // The reads must follow the order and widths of the writes, since nothing in the stream marks
    // where a value starts.
    EXPECT_TRUE(FILE_ReadU32B(f, &u32));
    EXPECT_EQ(u32, 0x01020304u);
    EXPECT_TRUE(FILE_ReadU16L(f, &u16));
    EXPECT_EQ(u16, 0xA1B2);
    EXPECT_TRUE(FILE_ReadU64B(f, &u64));
    EXPECT_EQ(u64, 0x1122334455667788ULL);
    EXPECT_TRUE(FILE_ReadU64L(f, &u64));
    EXPECT_EQ(u64, 0x0102030405060708ULL);
    FILE_Close(f);

    File* ff = In(std::string("\xFF\x00\x01", 3));
    EXPECT_TRUE(FILE_ReadU16B(ff, &u16));
    EXPECT_EQ(u16, 0xFF00);
    u32 = 77;
    // A read that cannot get all its bytes fails and leaves the caller's variable alone, hence the
    // 77.
    EXPECT_FALSE(FILE_ReadU32B(ff, &u32));  // one byte left
    EXPECT_EQ(u32, 77u);
    FILE_Close(ff);
}

TEST_F(StreamTest, FloatsTravelAsTheirBits) {
    File* f = FILE_Mem();
    EXPECT_TRUE(FILE_WriteF32B(f, 1.5f));
    EXPECT_TRUE(FILE_WriteF64L(f, -2.25));
    EXPECT_TRUE(FILE_WriteF32(f, 3.0f, TOBRA_LITTLE_ENDIAN));
    EXPECT_TRUE(FILE_WriteF64B(f, 0.1));
    // 1.5f has the bit pattern 0x3FC00000, written here with its highest byte first.
    EXPECT_EQ(Contents(f).substr(0, 4), std::string("\x3F\xC0\x00\x00", 4));
    float x = 0;
    double d = 0;
    EXPECT_TRUE(FILE_ReadF32B(f, &x));
    EXPECT_EQ(x, 1.5f);
    EXPECT_TRUE(FILE_ReadF64L(f, &d));
    EXPECT_EQ(d, -2.25);
    EXPECT_TRUE(FILE_ReadF32L(f, &x));
    EXPECT_EQ(x, 3.0f);
    EXPECT_TRUE(FILE_ReadF64(f, &d, TOBRA_BIG_ENDIAN));
    // Exact comparison is right even for 0.1, which has no exact binary form, because the bits are
    // carried over unchanged and nothing is rounded.
    EXPECT_EQ(d, 0.1);
    EXPECT_FALSE(FILE_ReadF64B(f, &d));
    FILE_Close(f);
}

struct MultiByteCase {
    uint64_t value;
    std::string bytes;
};

void PrintTo(const MultiByteCase& c, std::ostream* os) {
    *os << c.value << " as";
    // The unsigned loop variable keeps bytes such as 0x81 from printing as negative numbers.
    // Switching back to decimal keeps later numbers on the same stream readable.
    for (unsigned char b : c.bytes) *os << ' ' << std::hex << std::uppercase << int(b) << std::dec;
}

class MultiByteTest : public StreamTest, public ::testing::WithParamInterface<MultiByteCase> {};

// Each byte carries seven bits, highest group first, and its top bit says that another byte
// follows. For example 300 is 2 * 128 + 44, so the bytes are 0x82 and 0x2C.
TEST_P(MultiByteTest, EncodesAndDecodesBase128) {
    const MultiByteCase& c = GetParam();
    File* f = FILE_Mem();
    EXPECT_EQ(FILE_WriteMultiByte64(f, c.value), int(c.bytes.size()));
    EXPECT_EQ(FILE_MultiByteSize64(c.value), int(c.bytes.size()));
    EXPECT_EQ(Contents(f), c.bytes);
    uint64_t v = 0;
    EXPECT_TRUE(FILE_ReadMultiByte64(f, &v));
    EXPECT_EQ(v, c.value);
    // The 32-bit functions are tried only with values that fit, as the cast would cut larger ones.
    // The stream is empty again by now, so the second round reads its own bytes.
    if (c.value <= UINT32_MAX) {
        EXPECT_EQ(FILE_WriteMultiByte32(f, uint32_t(c.value)), int(c.bytes.size()));
        uint32_t v32 = 0;
        EXPECT_TRUE(FILE_ReadMultiByte32(f, &v32));
        EXPECT_EQ(v32, c.value);
    }
    FILE_Close(f);
}

// The two largest values show the greatest lengths: 32 bits need five bytes, the first with four
// bits (0x8F), and 64 bits need ten, the first with a single bit (0x81). Strings holding a zero
// byte are given their length.
INSTANTIATE_TEST_SUITE_P(Values, MultiByteTest,
                         ::testing::Values(MultiByteCase{0, std::string(1, '\0')}, MultiByteCase{127, "\x7F"},
                                           MultiByteCase{128, std::string("\x81\x00", 2)}, MultiByteCase{300, "\x82\x2C"},
                                           MultiByteCase{UINT32_MAX, "\x8F\xFF\xFF\xFF\x7F"},
                                           MultiByteCase{UINT64_MAX, "\x81\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F"}),
                         [](const auto& info) { return "Value" + std::to_string(info.param.value); });

TEST_F(StreamTest, MultiByteReadersFailOnOverlongOrCutInput) {
    File* f = In("\x80\x80\x80\x80\x80\x01");
    uint32_t v = 9;
    // The value would be just 1, but a 32-bit number may take at most five bytes. The sixth is
    // refused and the variable keeps its 9.
    EXPECT_FALSE(FILE_ReadMultiByte32(f, &v));
    EXPECT_EQ(v, 9u);
    FILE_Close(f);
    f = In("\x80\x80\x80\x80\x01");  // five bytes, the last one ends it
    // A null target is allowed: the number is read and dropped.
    EXPECT_TRUE(FILE_ReadMultiByte32(f, nullptr));
    FILE_Close(f);
    // The top bit promises another byte, but the input ends here.
    f = In("\x81");
    EXPECT_FALSE(FILE_ReadMultiByte64(f, nullptr));
    FILE_Close(f);
    // Eleven bytes, one more than a 64-bit number may take.
    f = In(std::string(10, '\x80') + "\x01");
    EXPECT_FALSE(FILE_ReadMultiByte64(f, nullptr));
    FILE_Close(f);
}

TEST_F(StreamTest, SubStreamLimitsReadsAndNeverClosesItsTarget) {
    File* base = In("abcd");
    File* sub = FILE_SubStream(base, 10);
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(FILE_Flags(sub), 0x3003);
    EXPECT_EQ(FILE_GetName(sub), std::string("memin"));  // from the target
    char buf[16];
    EXPECT_EQ(FILE_Read(sub, buf, 10), 4);
    // The target ran out before the limit of 10, which marks the end at once, so the next read is
    // -1. Reaching the limit itself, as further down, first gives a read of 0.
    EXPECT_TRUE(FILE_Eof(sub));
    EXPECT_EQ(FILE_Read(sub, buf, 10), -1);
    FILE_Close(sub);
    EXPECT_EQ(FILE_Flags(base) & FILE_OPEN, FILE_OPEN);
    FILE_Close(base);

    base = In("0123456789ABCDEF");
    sub = FILE_SubStream(base, 10);
    EXPECT_EQ(FILE_Read(sub, buf, 3), 3);
    EXPECT_FALSE(FILE_Eof(sub));
    EXPECT_TRUE(FSUB_SkipRest(sub));
    EXPECT_EQ(FILE_Getc(base), 'A');  // 7 bytes skipped in the target
    // Resetting gives a new limit and a read count of zero but does not move the target, which
    // carries on behind the 'A'.
    EXPECT_TRUE(FSUB_Reset(sub, 2));
    EXPECT_EQ(FILE_BytesRead(sub), 0u);
    EXPECT_EQ(FILE_Read(sub, buf, 5), 2);
    EXPECT_EQ(FILE_Read(sub, buf, 5), 0);
    EXPECT_TRUE(FILE_Eof(sub));
    // Nothing is left to skip, and that counts as success.
    EXPECT_TRUE(FSUB_SkipRest(sub));
    // Both FSUB calls are meant for sub-streams; this one refuses another kind of stream.
    EXPECT_FALSE(FSUB_Reset(base, 2));
    FILE_Close(sub);
    FILE_Close(base);
}

TEST_F(StreamTest, SubStreamWritesGoStraightToTheTarget) {
    File* base = FILE_Mem();
    File* sub = FILE_SubStream(base, 1);
    // The limit of 1 applies to reading, so nine bytes pass through.
    EXPECT_EQ(FILE_Write(sub, "unlimited", 9), 9);
    EXPECT_TRUE(FILE_Flush(sub));
    EXPECT_EQ(Contents(base), "unlimited");
    EXPECT_EQ(FILE_Target(sub), base);
    FILE_Close(sub);
    FILE_Close(base);
}

TEST_F(StreamTest, PlainFilesOpenReadWriteReopenAndDetach) {
    TempDir dir;
    const std::string path = dir / "plain.txt";
    File* f = FILE_Open(path.c_str(), "w", nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(FILE_Flags(f), 0x1003);
    EXPECT_TRUE(FILE_IsFileIO(f));
    EXPECT_GE(FILE_Fd(f), 0);
    EXPECT_EQ(FILE_Printf(f, "%s %d\n", "line", 1), 7);
    EXPECT_EQ(FILE_Puts(f, "second\n"), 1);
    EXPECT_TRUE(FILE_Flush(f));
    // The same object is used for the new file, and its counters start again from zero.
    ASSERT_TRUE(FILE_Reopen(f, path.c_str(), "r"));
    EXPECT_EQ(FILE_BytesWritten(f), 0u);
    StrBuf line;
    STRBUF_Init(&line);
    EXPECT_STREQ(FILE_ReadLine(f, &line), "line 1");
    EXPECT_STREQ(FILE_ReadLine(f, &line), "second");
    EXPECT_EQ(FILE_ReadLine(f, &line), nullptr);
    EXPECT_TRUE(FILE_Eof(f));
    STRBUF_Destroy(&line);
    // Not detachable: Detach does nothing and Close closes the file.
    FILE_Detach(f);
    EXPECT_EQ(FILE_Flags(f) & FILE_OPEN, FILE_OPEN);
    EXPECT_TRUE(FILE_Close(f));
    EXPECT_EQ(FILE_Open((dir / "missing").c_str(), "r", nullptr), nullptr);

    FILE* fp = std::fopen(path.c_str(), "r");
    File* attached = FILE_AttachToFile(fp, "attached");
    EXPECT_EQ(FILE_Flags(attached), 0x3003);
    EXPECT_EQ(FILE_Getc(attached), 'l');
    // Detaching gives the FILE back to its owner. The wrapper is no longer open, so reading it
    // fails and closing it leaves fp alone.
    FILE_Detach(attached);
    EXPECT_EQ(FILE_Flags(attached) & (FILE_OPEN | FILE_DETACHABLE), 0);
    EXPECT_EQ(FILE_Getc(attached), -1);
    FILE_Close(attached);
    EXPECT_EQ(std::fgetc(fp), 'i');  // still open
    std::fclose(fp);
}

TEST_F(StreamTest, FinishClosesTheBackEndButKeepsTheObject) {
    File* f = In("abc");
    // This ends reading and writing but does not free the object, which still needs FILE_Close.
    EXPECT_TRUE(FILE_Finish(f));
    EXPECT_EQ(FILE_Flags(f) & FILE_OPEN, 0);
    EXPECT_EQ(FILE_Getc(f), -1);
    EXPECT_TRUE(FILE_Eof(f));
    EXPECT_FALSE(FILE_Reopen(f, "x", "r"));
    FILE_Close(f);
}

TEST_F(StreamTest, FlagsNamesAndChains) {
    File* base = In("x");
    File* sub = FILE_SubStream(base, 1);
    EXPECT_FALSE(FILE_CanBlock(sub));
    // The result is the flags as they were before the call.
    EXPECT_EQ(FILE_SetFlag(base, FILE_CAN_BLOCK | FILE_OPEN | 0x8000), 0x1003);
    EXPECT_EQ(FILE_Flags(base), 0x1007);  // only the low byte changes
    EXPECT_TRUE(FILE_CanBlock(sub));
    // FILE_OPEN is in the mask but stays set: a caller cannot make a stream look closed this way.
    FILE_ClrFlag(base, FILE_CAN_BLOCK | FILE_OPEN);
    EXPECT_EQ(FILE_Flags(base), 0x1003);
    EXPECT_FALSE(FILE_IsFileIO(sub));
    // The chain ends in a memory stream, which has no file descriptor.
    EXPECT_EQ(FILE_TargetFd(sub), -1);
    EXPECT_TRUE(FILE_SetName(sub, "framed"));
    EXPECT_STREQ(FILE_Name(sub), "framed");
    // Passing null removes the sub-stream's own name, and the target's shows through again.
    EXPECT_TRUE(FILE_SetName(sub, nullptr));
    EXPECT_STREQ(FILE_Name(sub), "memin");
    EXPECT_EQ(FILE_SetParam(sub, 1), 0);
    EXPECT_STREQ(FILE_Name(nullptr), "");
    FILE_Close(sub);
    FILE_Close(base);
}

TEST_F(StreamTest, DumpWritesHexLines) {
    File* f = FILE_Mem();
    const char data[] = "0123456789abcdefXYZ";
    // Of the 19 bytes at most 18 are shown: 16 on the line labelled 0100 and "XY" on the one
    // labelled 0110. The 'Z' is left out, and dots stand for what was cut.
    FILE_Dump(f, data, 0x100, 19, 18);
    std::string text = Contents(f);
    EXPECT_EQ(text.substr(0, 12), "   0100: 30 ");
    EXPECT_NE(text.find("   0110: 58 59  ..."), std::string::npos);
    EXPECT_NE(text.find("   0120: ...\n"), std::string::npos);
    FILE_Close(f);
}
