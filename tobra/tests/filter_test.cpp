// Stream filters: the word-wrap filter's layout rules, and the zip filter
// checked against Python's zlib in both directions, at sync-flush prefixes
// and over a socket whose peer sends short messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tobra/s_file.h"
#include "tobra/s_lib.h"
#include "tobra/tests/python_ref.h"
#include "tobra/tests/test_names.h"

namespace {

// Copies the bytes out, so the result stays valid after the stream is closed. A null data pointer
// or a size of zero or less gives an empty string instead of a bad construction.
std::string Contents(File* mem) {
    const void* data = FILE_MemData(mem);
    int64_t n = FILE_MemSize(mem);
    return data && n > 0 ? std::string(static_cast<const char*>(data), size_t(n)) : std::string();
}

// The loop variable is unsigned char on purpose: with a signed char, a byte such as 0x8B would
// shift to a negative index into digits. 0x8B becomes "8b", high half first.
std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// Inverse of Hex. The bound i + 1 < size ignores an odd last character, so "1f8" yields the single
// byte 0x1F. std::stoi throws when a pair does not begin with a number, so callers strip Python's
// newline and any leading text first.
std::string Unhex(const std::string& hex) {
    std::string s;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) s += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return s;
}

// Text that compresses somewhat, deterministic.
std::string Sample(size_t n, uint32_t seed = 1) {
    static const char* words[] = {"grabber ", "frame ", "mode ", "1920x1080 ", "60Hz ", "\n", "signal ", "vga "};
    std::string s;
    uint32_t x = seed;
    while (s.size() < n) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is the same on each platform. The
        // picks below use shifted bits because the lowest bits of such a generator repeat after
        // very few steps.
        x = x * 1103515245u + 12345u;
        s += words[(x >> 16) % 8];
        if ((x >> 8) % 5 == 0) s += char('a' + (x >> 20) % 26);
    }
    // The loop overshoots by up to a word, so the text is cut to exactly n bytes, perhaps inside a
    // word. Two samples with the same seed share their beginning, which is why tests that need
    // different texts pass different seeds.
    s.resize(n);
    return s;
}

// Writes the pieces through a wrap stream over memory and returns the output.
std::string Wrap(int step, int width, int level, const std::vector<std::string>& pieces) {
    File* out = FILE_Mem();
    File* w = FILE_Wrap(out, step, width);
    WRAP_SetIndent(w, level);
    // A write that succeeds in full reports the caller's own byte count, although blanks and
    // newlines the filter adds also reach the target. Compare WrapReportsPartialAndFailedWrites,
    // where a short write counts those added bytes.
    for (const std::string& p : pieces) EXPECT_EQ(FILE_Write(w, p.data(), int32_t(p.size())), int32_t(p.size()));
    // Taken while the filter is still open and unflushed, so text that the filter held back would
    // be missing here. It also has to come before the close, which frees the memory stream.
    std::string text = Contents(out);
    FILE_Close(w);  // closes and frees the memory stream too
    return text;
}

// Tests that open streams derive from this fixture, so the library is started before the body runs
// and shut down after it, also when an assertion ends the body early.
class FilterTest : public ::testing::Test {
protected:
    void SetUp() override { TOBRA_InitModules(); }
    void TearDown() override { TOBRA_Shutdown(); }
};

// One layout example. Each entry of pieces is a separate write, so a case can place a write
// boundary inside a word or before a blank. A line is indented by step times level blanks, and
// these count towards width.
struct WrapCase {
    const char* name;
    int step, width, level;
    std::vector<std::string> pieces;
    std::string expected;
};

// GoogleTest finds this overload through the argument's namespace, so it must stay beside
// WrapCase. The pieces are quoted to keep blanks and newlines visible in a failure message.
void PrintTo(const WrapCase& c, std::ostream* os) {
    *os << "width " << c.width << ", step " << c.step << ", level " << c.level << ":";
    for (const std::string& p : c.pieces) *os << ' ' << test_names::Quoted(p);
}

class WrapLayout : public FilterTest, public ::testing::WithParamInterface<WrapCase> {};

}  // namespace

TEST_P(WrapLayout, BreaksAndIndentsEachLine) {
    const WrapCase& c = GetParam();
    EXPECT_EQ(Wrap(c.step, c.width, c.level, c.pieces), c.expected);
}

// In the first case step 2 and level 1 give two blanks; "alpha beta gamma" brings the line to 18
// of 20 columns, and " delta" would make it 24, so the blank before delta turns into the line
// break. In WordContinuingAnEarlierWrite, "one two thr" fills 11 of 12 columns and "ee" goes to
// 13, yet it stays, because "thr" has already been written. A width below one turns off
// indentation as well as breaking, and "\r\n" counts as one line end, with no blanks put between
// the two characters.
INSTANTIATE_TEST_SUITE_P(
    Cases, WrapLayout,
    ::testing::Values(
        WrapCase{"BreaksAtTheLastBlank", 2, 20, 1, {"alpha beta gamma delta"}, "  alpha beta gamma\n  delta"},
        WrapCase{"LongWordStaysWhole", 2, 10, 0, {"supercalifragilistic"}, "supercalifragilistic"},
        WrapCase{"LongWordAfterBreak", 0, 10, 0, {"ab cdefghijklmnop qr"}, "ab\ncdefghijklmnop\nqr"},
        WrapCase{"LeadingBlanksDropped", 3, 40, 1, {"  text"}, "   text"},
        WrapCase{"NoEmptyLineAfterBreak", 0, 10, 0, {"aaaa bbbb cccc\ndd"}, "aaaa bbbb\ncccc\ndd"},
        WrapCase{"NewlineRightAfterAutomaticBreak", 0, 9, 0, {"aaaaaaaaa", " \nnext"}, "aaaaaaaaa\nnext"},
        WrapCase{"LinesAreIndentedAfterNewlines", 2, 40, 2, {"<a>\n<b>\n"}, "    <a>\n    <b>\n"},
        WrapCase{"ManySmallWrites", 0, 12, 0, {"one", " two", " three", " four"}, "one two\nthree four"},
        // A write that starts with a word may continue one from the last
        // write, so it is never moved.
        WrapCase{"WordContinuingAnEarlierWrite", 0, 12, 0, {"one two thr", "ee four"}, "one two three\nfour"},
        // An over-long word after a blank, on a line that already holds text
        // from an earlier write: one new line, then the word whole.
        WrapCase{"OverlongWordAfterBlankOnUsedLine", 0, 20, 0,
                 {"x", " abcdefghijklmnopqrstuvwxyzABCD"}, "x\nabcdefghijklmnopqrstuvwxyzABCD"},
        WrapCase{"WordAfterBlankMovesToNewLine", 0, 10, 0, {"abcdefgh", " ijk"}, "abcdefgh\nijk"},
        WrapCase{"WidthBelowOnePassesThrough", 4, 0, 3, {"  a  b\n"}, "  a  b\n"},
        WrapCase{"CarriageReturnsEndLines", 1, 30, 1, {"a\r\nb"}, " a\r\n b"}),
    test_names::ByName());

// Random layouts checked by two properties instead of expected texts: the non-blank characters
// come out unchanged and in order, and the output stays bounded. The fixed seed 7 makes a failing
// round repeatable.
TEST_F(FilterTest, WrapNeverLosesOrDuplicatesTextAndAlwaysEnds) {
    uint32_t x = 7;
    auto next = [&x](uint32_t n) {
        x = x * 1103515245u + 12345u;
        return (x >> 16) % n;
    };
    for (int round = 0; round < 300; ++round) {
        // Declarators in one declaration are evaluated from left to right, so the draws happen in
        // a fixed order. Width runs from 1 to 25, step from 0 to 3 and level from 0 to 2, so the
        // indentation of up to 6 blanks can exceed the whole width.
        const int width = int(next(25)) + 1, step = int(next(4)), level = int(next(3));
        std::vector<std::string> pieces;
        std::string all;
        for (int p = int(next(6)) + 1; p > 0; --p) {
            std::string piece;
            for (int k = int(next(40)); k > 0; --k) {
                uint32_t r = next(10);
                // Of ten outcomes six are letters, three blanks and one a newline, so runs of
                // blanks, empty lines and words longer than the width all turn up.
                piece += r < 6 ? char('a' + next(26)) : r < 9 ? ' ' : '\n';
            }
            // Empty pieces are not written. If all of them are empty, Wrap still opens and closes
            // the filter, and both compared strings are empty.
            if (!piece.empty()) pieces.push_back(piece);
            all += piece;
        }
        std::string out = Wrap(step, width, level, pieces);
        std::string a, b;
        // Whitespace is removed from both sides because the filter may turn blanks into newlines,
        // drop them or add indentation. The cast keeps isspace within its defined range for
        // negative chars.
        for (char c : all)
            if (!isspace(static_cast<unsigned char>(c))) a += c;
        for (char c : out)
            if (!isspace(static_cast<unsigned char>(c))) b += c;
        ASSERT_EQ(a, b) << "round " << round;
        // A filter that kept breaking the same line would outgrow this bound. The constant 64
        // leaves room for indentation when the input is tiny or empty.
        ASSERT_LT(out.size(), all.size() * 4 + 64);
    }
}

// Text written while disabled is neither broken nor indented, though it is longer than the width
// of 10. Its final newline is still noticed: after enabling, "next" counts as the start of a line
// and gets its two blanks.
TEST_F(FilterTest, WrapDisabledPassesTextButKeepsCounting) {
    File* out = FILE_Mem();
    File* w = FILE_Wrap(out, 2, 10);
    WRAP_SetIndent(w, 1);
    EXPECT_TRUE(WRAP_IsEnabled(w));
    EXPECT_TRUE(WRAP_Enable(w, false));
    EXPECT_FALSE(WRAP_IsEnabled(w));
    EXPECT_EQ(FILE_Puts(w, "  a very long attribute value\n"), 1);
    EXPECT_TRUE(WRAP_Enable(w, true));
    EXPECT_EQ(FILE_Puts(w, "next"), 1);
    EXPECT_EQ(Contents(out), "  a very long attribute value\n  next");
    FILE_Close(w);
}

// The level is clamped at zero, both for a relative change (2 - 10 gives 0) and for a direct
// setting of -4. On a stream that is not a wrap filter the calls report -1 or false and do nothing
// to it.
TEST_F(FilterTest, WrapAccessorsAndOtherStreams) {
    File* out = FILE_Mem();
    File* w = FILE_Wrap(out, 2, 10);
    EXPECT_TRUE(FILE_IsWrap(w));
    EXPECT_FALSE(FILE_IsWrap(out));
    EXPECT_EQ(WRAP_GetIndent(w), 0);
    EXPECT_TRUE(WRAP_Indent(w, 3));
    EXPECT_TRUE(WRAP_Indent(w, -1));
    EXPECT_EQ(WRAP_GetIndent(w), 2);
    EXPECT_TRUE(WRAP_Indent(w, -10));
    EXPECT_EQ(WRAP_GetIndent(w), 0);
    EXPECT_TRUE(WRAP_SetIndent(w, -4));
    EXPECT_EQ(WRAP_GetIndent(w), 0);
    EXPECT_EQ(WRAP_GetIndent(out), -1);
    EXPECT_FALSE(WRAP_SetIndent(out, 1));
    EXPECT_FALSE(WRAP_IsEnabled(out));
    EXPECT_FALSE(WRAP_Enable(out, true));
    EXPECT_EQ(FILE_Target(w), out);
    EXPECT_STREQ(FILE_Name(w), "memio");
    EXPECT_TRUE(FILE_Flush(w));
    // Detached, the filter lets go of its target.
    FILE_Detach(w);
    FILE_Close(w);
    EXPECT_EQ(FILE_Puts(out, "still open"), 1);
    FILE_Close(out);
}

TEST_F(FilterTest, WrapReportsPartialAndFailedWrites) {
    File* out = FILE_MemOut(5);
    File* w = FILE_Wrap(out, 2, 40);
    WRAP_SetIndent(w, 1);
    // Two blanks of indentation and "abc" fit, "def" does not: the result
    // is what reached the target in this call.
    EXPECT_EQ(FILE_Write(w, "abcdef", 6), 5);
    // The target is full, so not one byte of this write gets through, and the result is -1 rather
    // than a count of 0.
    EXPECT_EQ(FILE_Write(w, "more", 4), -1);
    EXPECT_EQ(Contents(out), "  abc");
    FILE_Close(w);
}

// ---- Zip ----------------------------------------------------------------------------

TEST_F(FilterTest, ZipWritesTheGzipHeaderThenAZlibStreamPythonReads) {
    const std::string data = Sample(100000);
    File* out = FILE_Mem();
    File* z = FILE_Zip(out, FILE_ZIP_READ | FILE_ZIP_WRITE | FILE_ZIP_GZIP_HEADER);
    ASSERT_NE(z, nullptr);
    EXPECT_STREQ(z->name, "zip");
    EXPECT_EQ(FILE_Flags(z), 0x3003);
    // Written in uneven pieces.
    for (size_t off = 0; off < data.size();) {
        // The piece size depends on the offset: 1 byte at 0, 2 at 1, 4 at 3, 8 at 7 and so on,
        // never above 7919. Tiny and large writes both pass through the compressor, and the min
        // keeps the last one inside the data.
        size_t n = std::min<size_t>(data.size() - off, 1 + off % 7919);
        ASSERT_EQ(FILE_Write(z, data.data() + off, int32_t(n)), int32_t(n));
        off += n;
    }
    EXPECT_TRUE(FILE_ZipFinish(z));
    // Finishing works once. Afterwards the stream has its end marker, so a second finish and a
    // further write both fail instead of appending bytes behind it.
    EXPECT_FALSE(FILE_ZipFinish(z));
    EXPECT_EQ(FILE_Write(z, "late", 4), -1);
    const std::string packed = Contents(out);
    ASSERT_GT(packed.size(), 10u);
    // The explicit length 10 is needed because the header contains zero bytes, at which a plain C
    // string would end.
    EXPECT_EQ(packed.substr(0, 10), std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x03", 10));
    bool ok = false;
    char path[] = "/tmp/tobra_zip_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Python gets the bytes as hex text in a file, which keeps binary data out of the command
    // line. It skips the 10 header bytes and decodes the rest as zlib, so d.eof proves that the
    // end marker is there and unused_data that nothing follows it.
    std::string hex = Hex(packed);
    ASSERT_EQ(write(fd, hex.data(), hex.size()), ssize_t(hex.size()));
    close(fd);
    std::string fromPython = pyref::Run(
        "import sys, zlib\n"
        "raw = bytes.fromhex(open(sys.argv[1]).read())\n"
        "d = zlib.decompressobj()\n"
        "out = d.decompress(raw[10:])\n"
        "print(d.eof, len(d.unused_data), out.hex())\n",
        path, &ok);
    unlink(path);
    ASSERT_TRUE(ok);
    EXPECT_EQ(fromPython.substr(0, 7), "True 0 ");
    // The output is "True 0 " (7 characters), the hex and a newline. The length size - 8 therefore
    // drops the prefix and the newline together.
    EXPECT_EQ(Unhex(fromPython.substr(7, fromPython.size() - 8)), data);
    FILE_Close(z);
}

TEST_F(FilterTest, ZipReadsBackWhatItWroteThenZeroThenMinusOne) {
    const std::string data = Sample(40000, 3);
    File* mem = FILE_Mem();
    File* w = FILE_Zip(mem, 11);
    ASSERT_EQ(FILE_Write(w, data.data(), int32_t(data.size())), int32_t(data.size()));
    ASSERT_TRUE(FILE_ZipFinish(w));
    // Without the detach, closing the writer would close the memory stream too, and there would be
    // nothing to read back.
    FILE_Detach(w);
    FILE_Close(w);
    File* r = FILE_Zip(mem, 11);
    std::string back(data.size() + 10, '\0');
    // The buffer is 10 bytes larger than the data, so the call runs into the end of the stream and
    // returns the short count 40000. After that, the end is reported once as 0 and then as -1.
    EXPECT_EQ(FILE_Read(r, back.data(), int32_t(back.size())), int32_t(data.size()));
    back.resize(data.size());
    EXPECT_EQ(back, data);
    char c;
    EXPECT_EQ(FILE_Read(r, &c, 1), 0);
    EXPECT_EQ(FILE_Read(r, &c, 1), -1);
    FILE_Close(r);  // and the memory stream with it
}

// A way to build compressed input and the filter mode that must accept it. The script is appended
// to a prelude that has already loaded the plain bytes into d.
struct PythonStream {
    const char* name;
    int mode;
    const char* script;  // prints the hex of a compressed form of sys.argv[1]'s bytes
};

void PrintTo(const PythonStream& s, std::ostream* os) { *os << s.name << ", mode " << s.mode; }

class ZipFromPython : public FilterTest, public ::testing::WithParamInterface<PythonStream> {};

TEST_P(ZipFromPython, DecodesStreamsPythonMade) {
    const std::string data = Sample(30000, 9);
    char path[] = "/tmp/tobra_zin_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    close(fd);
    bool ok = false;
    std::string hex = pyref::Run(std::string("import sys, zlib\nd = open(sys.argv[1], 'rb').read()\n") +
                                     GetParam().script,
                                 path, &ok);
    unlink(path);
    ASSERT_TRUE(ok);
    std::string packed = Unhex(hex.substr(0, hex.find('\n')));
    File* in = FILE_MemIn(packed.data(), packed.size());
    File* z = FILE_Zip(in, GetParam().mode);
    std::string back(data.size(), '\0');
    size_t got = 0;
    while (got < back.size()) {
        int32_t n = FILE_Read(z, back.data() + got, int32_t(std::min<size_t>(4096, back.size() - got)));
        // A result of 0 or -1 fails the test at once. Without this check the loop would never end
        // on a stream that stops early.
        ASSERT_GT(n, 0);
        got += size_t(n);
    }
    EXPECT_EQ(back, data);
    char c;
    EXPECT_EQ(FILE_Read(z, &c, 1), 0);
    FILE_Close(z);
}

// The second form sets the gzip flag bits for an extra field, a name, a comment and a header
// check. The extra field starts with its length, bytes 3 and 0, low byte first, followed by "xyz";
// name and comment end with a zero byte, and the two check bytes are fixed constants. In the last
// form the window size -15 makes Python leave out the zlib wrapper.
INSTANTIATE_TEST_SUITE_P(
    Forms, ZipFromPython,
    ::testing::Values(
        PythonStream{"GzipHeaderAndZlib", 11,
                     "print((bytes([0x1f,0x8b,8,0,0,0,0,0,0,3]) + zlib.compress(d)).hex())\n"},
        PythonStream{"HeaderWithExtraNameCommentAndCheck", 9,
                     "h = bytes([0x1f,0x8b,8,4|8|16|2,1,2,3,4,0,255]) + bytes([3,0]) + b'xyz' + b'name.bin\\0' "
                     "+ b'a comment\\0' + bytes([0x12,0x34])\n"
                     "print((h + zlib.compress(d, 9)).hex())\n"},
        PythonStream{"PlainZlib", 1, "print(zlib.compress(d).hex())\n"},
        PythonStream{"RawDeflate", 5,
                     "c = zlib.compressobj(6, zlib.DEFLATED, -15)\nprint((c.compress(d) + c.flush()).hex())\n"}),
    test_names::ByName());

TEST_F(FilterTest, ZipPrefixEndingAtSyncFlushDecodes) {
    const std::string first = Sample(20000, 5), second = Sample(5000, 6);
    File* mem = FILE_Mem();
    File* z = FILE_Zip(mem, FILE_ZIP_WRITE | FILE_ZIP_GZIP_HEADER);
    ASSERT_EQ(FILE_Write(z, first.data(), int32_t(first.size())), int32_t(first.size()));
    EXPECT_TRUE(FILE_Flush(z));  // a sync flush that worked reports success
    const std::string prefix = Contents(mem);
    ASSERT_EQ(FILE_Write(z, second.data(), int32_t(second.size())), int32_t(second.size()));
    // A sync flush ends with an empty stored block, whose length fields are these four bytes. They
    // show that the prefix stops on a byte boundary with nothing pending. The prefix is a copy, so
    // the second write does not change it.
    EXPECT_EQ(prefix.substr(prefix.size() - 4), std::string("\x00\x00\xFF\xFF", 4));
    char path[] = "/tmp/tobra_zpre_XXXXXX";
    int fd = mkstemp(path);
    std::string hex = Hex(prefix);
    ASSERT_EQ(write(fd, hex.data(), hex.size()), ssize_t(hex.size()));
    close(fd);
    bool ok = false;
    // A decompressobj is needed because the prefix has no end marker; zlib.decompress would raise
    // an error for an incomplete stream.
    std::string out = pyref::Run(
        "import sys, zlib\nraw = bytes.fromhex(open(sys.argv[1]).read())\n"
        "print(zlib.decompressobj().decompress(raw[10:]).hex())\n",
        path, &ok);
    unlink(path);
    ASSERT_TRUE(ok);
    EXPECT_EQ(Unhex(out.substr(0, out.find('\n'))), first);
    FILE_Close(z);
}

TEST_F(FilterTest, ZipRefusesAWrongHeader) {
    const std::string notGzip = "PK\x03\x04 something else entirely";
    File* in = FILE_MemIn(notGzip.data(), notGzip.size());
    File* z = FILE_Zip(in, 11);
    char buf[16];
    EXPECT_EQ(FILE_Read(z, buf, sizeof buf), -1);
    // The second read must fail as well: after a bad header the filter does not go on and decode
    // whatever comes next.
    EXPECT_EQ(FILE_Read(z, buf, sizeof buf), -1);
    FILE_Close(z);
    // Three correct bytes of a ten-byte header. Input that runs out inside the header is an error,
    // not an empty stream.
    const std::string cut("\x1F\x8B\x08", 3);
    in = FILE_MemIn(cut.data(), cut.size());
    z = FILE_Zip(in, 11);
    EXPECT_EQ(FILE_Read(z, buf, sizeof buf), -1);
    FILE_Close(z);
}

TEST_F(FilterTest, ZipWriteFailureIsFinal) {
    File* small = FILE_MemOut(100);
    File* z = FILE_Zip2(small, FILE_ZIP_WRITE, 0);  // level 0: stored, so output grows with input
    std::string data = Sample(200000, 2);
    int32_t rc = 0;
    // Early writes may succeed, since the compressor can hold output back before the 100-byte
    // target fills. The loop stops at the first negative result, which must be -1. 200000 divides
    // evenly into pieces of 1000, so no piece reads past the end.
    for (size_t off = 0; off < data.size() && rc >= 0; off += 1000) rc = FILE_Write(z, data.data() + off, 1000);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(FILE_Write(z, "x", 1), -1);
    EXPECT_FALSE(FILE_Flush(z));
    // Close reports the earlier failure too, so a caller that checks only the close still learns
    // that the data is incomplete.
    EXPECT_FALSE(FILE_Close(z));
}

TEST_F(FilterTest, ZipDetachFinishesTheStreamAndKeepsTheTarget) {
    File* mem = FILE_Mem();
    File* z = FILE_Zip(mem, FILE_ZIP_WRITE);
    ASSERT_EQ(FILE_Puts(z, "hello hello hello"), 1);
    // No explicit finish comes before this. The detach has to write the rest of the stream, or the
    // 17 bytes could not be read back below.
    FILE_Detach(z);
    FILE_Close(z);
    File* r = FILE_Zip(mem, FILE_ZIP_READ);
    char buf[64] = {};
    EXPECT_EQ(FILE_Read(r, buf, sizeof buf), 17);
    EXPECT_STREQ(buf, "hello hello hello");
    FILE_Close(r);
}

TEST_F(FilterTest, ZipPassesThroughDirectionsItDoesNotFilter) {
    File* mem = FILE_Mem();
    File* z = FILE_Zip(mem, FILE_ZIP_READ);
    // The mode contains no write direction, so the bytes reach the target unchanged. The second
    // half of the test does the reverse: a write-only filter hands reads through.
    EXPECT_EQ(FILE_Write(z, "plain", 5), 5);
    EXPECT_EQ(Contents(mem), "plain");
    EXPECT_TRUE(FILE_Flush(z));
    FILE_Close(z);
    const std::string text = "as is";
    File* in = FILE_MemIn(text.data(), text.size());
    z = FILE_Zip(in, FILE_ZIP_WRITE);
    char buf[8] = {};
    EXPECT_EQ(FILE_Read(z, buf, 8), 5);
    EXPECT_STREQ(buf, "as is");
    FILE_Close(z);
}

// The compressed network connection: each message is written, sync-flushed,
// and must be readable before the peer sends anything more.
TEST_F(FilterTest, ZipOverSocketDeliversEachFlushedMessageAtOnce) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // A refill that waits for more than has arrived fails the test instead
    // of hanging it.
    timeval tv{10, 0};
    setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    File* sendSock = FILE_AttachToSocket(sv[0]);
    File* recvSock = FILE_AttachToSocket(sv[1]);
    // Lengths 5, 3000, 1 and 70000: messages that are tiny in themselves and one that is likely to
    // need several reads.
    const std::vector<std::string> messages = {"hello", Sample(3000, 4), "x", Sample(70000, 8)};
    std::thread peer([&] {
        File* z = FILE_Zip(sendSock, 11);
        for (const std::string& m : messages) {
            ASSERT_EQ(FILE_Write(z, m.data(), int32_t(m.size())), int32_t(m.size()));
            ASSERT_TRUE(FILE_Flush(z));
            char ack;
            // The acknowledgement travels uncompressed over the bare socket, past the filter. It
            // keeps both sides in step: the next message is not sent until the reader has the
            // whole of this one from the flushed bytes alone.
            ASSERT_EQ(FILE_Read(sendSock, &ack, 1), 1);  // the reader got it
        }
        FILE_ZipFinish(z);
        FILE_Detach(z);
        FILE_Close(z);
    });
    File* z = FILE_Zip(recvSock, 11);
    for (const std::string& m : messages) {
        std::string got(m.size(), '\0');
        size_t have = 0;
        while (have < got.size()) {
            // Asks for exactly what is missing. If the filter waited for its input buffer to fill,
            // both sides would wait for each other until the receive timeout made this read fail.
            int32_t n = FILE_Read(z, got.data() + have, int32_t(got.size() - have));
            ASSERT_GT(n, 0);
            have += size_t(n);
        }
        EXPECT_EQ(got, m);
        ASSERT_EQ(FILE_Write(recvSock, "k", 1), 1);
    }
    peer.join();
    char c;
    // The sending socket is still open, so this 0 comes from the end marker written by
    // FILE_ZipFinish, not from a closed connection.
    EXPECT_EQ(FILE_Read(z, &c, 1), 0);
    // Both filters are detached before they are closed, so each socket stream is closed once, by
    // the two calls below.
    FILE_Detach(z);
    FILE_Close(z);
    FILE_Close(recvSock);
    FILE_Close(sendSock);
}

TEST_F(FilterTest, ZipOverBlockingTargetRefillsOneByteAtATime) {
    const std::string data = Sample(5000, 12);
    File* mem = FILE_Mem();
    File* w = FILE_Zip(mem, 11);
    FILE_Write(w, data.data(), int32_t(data.size()));
    FILE_ZipFinish(w);
    FILE_Detach(w);
    FILE_Close(w);
    // A memory stream has its data at hand, but the flag makes the filter treat it like a socket,
    // where asking for more than is needed could block. One read call must still return all 5000
    // bytes, across many refills.
    FILE_SetFlag(mem, FILE_CAN_BLOCK);
    File* r = FILE_Zip(mem, 11);
    std::string back(data.size(), '\0');
    EXPECT_EQ(FILE_Read(r, back.data(), int32_t(back.size())), int32_t(back.size()));
    EXPECT_EQ(back, data);
    FILE_Close(r);
}
