// EDID text files: round trips in every layout from EDID blocks with valid
// checksums (edid-decode must accept the bytes), the writer's exact text, a
// table of hand-made files (line ends, letter case, tabs, long lines, missing
// or extra lines, short blocks), and write failures.
#include "grabber/zet_edid.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tobra/tests/test_names.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Stores the byte that makes all 128 bytes add up to 0 modulo 256. A sum of 0x1234 gives 0xCC,
// since 0x34 + 0xCC = 0x100. It has to run after the last change to bytes 0 to 126, or the block
// no longer checks out.
void SetChecksum(uint8_t* block) {
    unsigned sum = 0;
    for (int i = 0; i < 127; i++) sum += block[i];
    block[127] = static_cast<uint8_t>(-sum & 0xFF);
}

// A base EDID block (version 1.3, digital input, a 1920x1080 preferred
// timing, a name and a range-limits descriptor) and, when asked, one CEA-861
// extension block with a video data block. Both checksums are valid.
Bytes MakeEdid(bool withExtension) {
    Bytes e(withExtension ? 256 : 128, 0);
    // These fields fill bytes 0 to 53 exactly. The four 18-byte descriptors follow at 54, 72, 90
    // and 108 and end at 126, which leaves one byte for the extension count and one for the
    // checksum. A byte added to or dropped from this table would shift every field behind it.
    const uint8_t head[] = {
        0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,  // header
        0x21, 0x98,                                      // manufacturer "HLX"
        0x34, 0x12,                                      // product code
        0x01, 0x00, 0x00, 0x00,                          // serial number
        0x01, 0x1E,                                      // week 1, year 2020
        0x01, 0x03,                                      // version 1.3
        0x80, 0x35, 0x1E, 0x78, 0x0A,                    // digital, 53x30 cm, gamma 2.2, features
        0xEE, 0x91, 0xA3, 0x54, 0x4C, 0x99, 0x26, 0x0F, 0x50, 0x54,  // chromaticity
        0x21, 0x08, 0x00,                                // established timings
        0xD1, 0xC0, 0x81, 0xC0, 0x01, 0x01, 0x01, 0x01,  // standard timings
        0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    };
    std::memcpy(e.data(), head, sizeof head);
    const uint8_t dtd[18] = {0x02, 0x3A, 0x80, 0x18, 0x71, 0x38, 0x2D, 0x40, 0x58,
                             0x2C, 0x45, 0x00, 0x13, 0x2B, 0x21, 0x00, 0x00, 0x1E};
    std::memcpy(&e[54], dtd, sizeof dtd);
    const uint8_t name[18] = {0, 0, 0, 0xFC, 0, 'H', 'A', 'L', 'C', 'Y', 'X', '\n', ' ', ' ', ' ', ' ', ' ', ' '};
    std::memcpy(&e[72], name, sizeof name);
    const uint8_t range[18] = {0, 0, 0, 0xFD, 0, 0x38, 0x4B, 0x1E, 0x53, 0x11, 0x00, 0x0A, 0x20, 0x20, 0x20, 0x20,
                               0x20, 0x20};
    std::memcpy(&e[90], range, sizeof range);
    // The initializer names four bytes; the language sets the other 14 to zero.
    const uint8_t dummy[18] = {0, 0, 0, 0x10};
    std::memcpy(&e[108], dummy, sizeof dummy);
    // The extension count is part of the checksummed range, so it is set before SetChecksum runs
    // on the base block.
    e[126] = withExtension ? 1 : 0;
    SetChecksum(&e[0]);
    if (withExtension) {
        uint8_t* x = &e[128];
        x[0] = 0x02;  // CEA-861 extension
        x[1] = 0x03;  // revision 3
        // Offset, within the extension, of the first byte after the data blocks: 4 header bytes
        // plus the 4 bytes x[4] to x[7]. It must grow with any data block added here.
        x[2] = 0x04 + 4;
        x[3] = 0x00;
        // The top three bits hold the block type (2, video) and the low five the number of bytes
        // that follow, so 0x43 announces three codes. In the next byte, 0x90, the top bit marks a
        // native format and the rest is code 16.
        x[4] = 0x43;  // video data block, 3 codes: 16, 4, 3
        x[5] = 0x90;
        x[6] = 0x04;
        x[7] = 0x03;
        // The extension carries its own checksum over its own 128 bytes; the base block's checksum
        // does not cover it.
        SetChecksum(x);
    }
    return e;
}

// Byte i holds i, so up to 256 bytes no value repeats and a byte that lands in the wrong place
// shows up in a comparison.
Bytes Counting(int n) {
    Bytes b(n);
    for (int i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i);
    return b;
}

// The text of a file in one layout, rendered independently of the writer:
// layout 0 two-digit offsets, layouts 1 and 2 four-digit ones.
std::string Render(int layout, const Bytes& bytes, int rows, const char* eol = "\n", bool lower = false) {
    std::string t = "EDID BYTES:";
    t += eol;
    if (layout == 0) {
        t += "0x   00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";
        t += eol;
        t += "    " + std::string(48, '-');
    } else {
        t += "0x     00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";
        t += eol;
        t += "      " + std::string(48, '-');
    }
    t += eol;
    for (int r = 0; r < rows; r++) {
        char buf[16];
        std::snprintf(buf, sizeof buf, layout == 0 ? "%02X |" : "%04X |", r * 16);
        t += buf;
        for (int i = 0; i < 16; i++) {
            const int at = r * 16 + i;
            // Positions past the end of the input print as FF, the same padding the tests expect
            // from the writer. With 100 bytes, row 60 holds 4 real bytes and 12 times FF, and row
            // 70 is all FF.
            std::snprintf(buf, sizeof buf, lower ? " %02x" : " %02X", at < static_cast<int>(bytes.size()) ? bytes[at] : 0xFF);
            t += buf;
        }
        t += eol;
    }
    return t;
}

// The temporary file is binary and is written by length, so carriage returns and NUL characters in
// a test text reach the reader unchanged. The caller closes the stream, which also deletes the
// file.
FILE* OpenText(const std::string& text) {
    FILE* f = std::tmpfile();
    if (!f) return nullptr;
    std::fwrite(text.data(), 1, text.size(), f);
    // C requires a reposition between writing and reading the same stream; this also puts the
    // reader at the first line.
    std::rewind(f);
    return f;
}

// read_ext on the text into an exactly sized heap buffer (so that any write
// past it shows under AddressSanitizer); the result and the bytes read.
int ReadExt(const std::string& text, Bytes* out) {
    FILE* f = OpenText(text);
    if (!f) return -1;
    auto* buf = new uint8_t[256];
    // A byte that the reader counts in its result but does not store stays 0xEE and fails the
    // caller's comparison.
    std::memset(buf, 0xEE, 256);
    const int n = zet_edid_read_ext(f, buf);
    std::fclose(f);
    out->assign(buf, buf + (n > 0 ? n : 0));
    delete[] buf;
    return n;
}

// The one-block counterpart of ReadExt, with a heap buffer of exactly 128 bytes. The output gets
// 128 bytes whatever the result, so callers compare them only after a result of 1.
int Read128(const std::string& text, Bytes* out) {
    FILE* f = OpenText(text);
    if (!f) return -1;
    auto* buf = new uint8_t[128];
    const int ok = zet_edid_read(f, buf);
    std::fclose(f);
    out->assign(buf, buf + 128);
    delete[] buf;
    return ok;
}

std::string WriteToString(const Bytes& bytes, int size) {
    char* data = nullptr;
    size_t length = 0;
    FILE* f = open_memstream(&data, &length);
    EXPECT_NE(f, nullptr);
    EXPECT_EQ(zet_edid_write_ext(f, bytes.data(), size), 1);
    // A memory stream brings data and length up to date on a flush or close, so the string is
    // built after fclose. The buffer then belongs to this function and is released with free.
    std::fclose(f);
    std::string s(data, length);
    std::free(data);
    return s;
}

// Collects the command's standard output until end of file and then stores the wait status from
// pclose. When popen fails, status is left as it was, which is why callers start it at -1 rather
// than 0.
std::string RunCommand(const std::string& command, int* status) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *status = pclose(p);
    return out;
}

// Puts content in a file that another program can open by path and removes it at the end of the
// scope. The object has to outlive the command that reads the file.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& content) {
        // mkstemp writes the chosen name over the X characters, so this is a writable array, and
        // path is copied from it after the call.
        char name[] = "/tmp/edid_test_XXXXXX";
        int fd = mkstemp(name);
        path = name;
        if (fd >= 0) {
            (void)!write(fd, content.data(), content.size());
            close(fd);
        }
    }
    ~TempFile() { unlink(path.c_str()); }
};

// edid-decode's verdict on a file: it must decode it with valid checksums.
void ExpectEdidDecodeAccepts(const std::string& content, int blocks) {
    TempFile file(content);
    int status = -1;
    const std::string out = RunCommand("edid-decode " + file.path + " 2>&1", &status);
    // A failed ASSERT leaves this helper but not the test that called it. The output is attached
    // to each check because it holds the tool's own explanation, with its error stream merged in
    // by 2>&1.
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out.find("should be"), std::string::npos) << out;  // a checksum complaint
    EXPECT_NE(out.find("Manufacturer: HLX"), std::string::npos) << out;
    if (blocks == 2) {
        EXPECT_NE(out.find("CTA-861"), std::string::npos) << out;
    }
}

bool HaveEdidDecode() {
    int status = -1;
    // The shell that popen starts resolves command -v itself and exits with 0 when the program is
    // on the path, so nothing of edid-decode is run here.
    RunCommand("command -v edid-decode >/dev/null 2>&1", &status);
    return status == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing and round trips.

TEST(EdidWrite, CountingBytesGiveTwoDigitLayout) {
    const std::string text = WriteToString(Counting(128), 128);
    EXPECT_EQ(text, Render(0, Counting(128), 8));
    // The literal strings here and below do not depend on Render, so a mistake shared by Render
    // and the writer would still show in the title line or the first row.
    EXPECT_EQ(text.substr(0, text.find('\n')), "EDID BYTES:");
    const size_t row0 = text.find("00 |");
    EXPECT_EQ(text.substr(row0, 52), "00 | 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F");
}

TEST(EdidWrite, ExtendedBlockGivesSixteenRowLayout) {
    const std::string text = WriteToString(Counting(256), 256);
    EXPECT_EQ(text, Render(2, Counting(256), 16));
    Bytes read;
    EXPECT_EQ(ReadExt(text, &read), 256);
    EXPECT_EQ(read, Counting(256));
    // The one-block reader has room for 128 bytes and must refuse a valid file of 256 rather than
    // return its first half.
    EXPECT_EQ(Read128(text, &read), 0);
}

TEST(EdidWrite, ShortBlockIsPaddedWithFF) {
    const std::string text = WriteToString(Counting(100), 100);
    Bytes read;
    ASSERT_EQ(Read128(text, &read), 1);
    // The values 0 to 99 come back unchanged and the other 28 positions read as FF. The padding is
    // written into the file, so the reader sees a complete block.
    for (int i = 0; i < 128; i++) EXPECT_EQ(read[i], i < 100 ? i : 0xFF) << i;
    // 129 to 255 bytes take the 16-row layout, padded the same way.
    const std::string ext = WriteToString(Counting(200), 200);
    ASSERT_EQ(ReadExt(ext, &read), 256);
    for (int i = 0; i < 256; i++) EXPECT_EQ(read[i], i < 200 ? i : 0xFF) << i;
    // No bytes at all: an all-FF 128-byte file.
    ASSERT_EQ(Read128(WriteToString({}, 0), &read), 1);
    EXPECT_EQ(read, Bytes(128, 0xFF));
}

struct RoundTrip {
    const char* name;
    int layout;
    bool extension;
};

// GoogleTest finds this overload through the namespace of the parameter type, so it has to stay
// beside RoundTrip. It gives failure messages readable text instead of a dump of the object's
// bytes.
void PrintTo(const RoundTrip& rt, std::ostream* os) {
    *os << "layout " << rt.layout << (rt.extension ? " with an extension block" : "");
}

class EdidRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(EdidRoundTrip, BlockReadsBackAndEdidDecodeAcceptsIt) {
    const RoundTrip& rt = GetParam();
    const Bytes edid = MakeEdid(rt.extension);
    // 16 bytes per row: 128 bytes make 8 rows and 256 make 16. Dividing the rows by 8 further down
    // gives the number of blocks, 1 or 2.
    const int rows = static_cast<int>(edid.size()) / 16;
    // Layouts 0 and 2 come from the writer; layout 1 is a reading layout only.
    const std::string text =
        rt.layout == 1 ? Render(1, edid, rows) : WriteToString(edid, static_cast<int>(edid.size()));
    // For layouts 0 and 2 this compares the writer with Render. For layout 1 both sides come from
    // Render, and the weight lies on the reading below.
    EXPECT_EQ(text, Render(rt.layout, edid, rows));
    Bytes read;
    ASSERT_EQ(ReadExt(text, &read), static_cast<int>(edid.size()));
    EXPECT_EQ(read, edid);
    // The one-block reader takes the two-digit layout alone; it refuses layout 1 although that
    // also holds exactly 128 bytes.
    EXPECT_EQ(Read128(text, &read), rt.layout == 0 ? 1 : 0);

    // A machine without the tool fails the test instead of skipping it. The check stands after the
    // round trip, so those results are reported either way.
    ASSERT_TRUE(HaveEdidDecode()) << "edid-decode is not installed (scripts/install-deps.sh)";
    // The tool gets the binary block, not the text. The block was just shown to equal what the
    // reader returned, so the verdict holds for the bytes read back as well.
    ExpectEdidDecodeAccepts(std::string(edid.begin(), edid.end()), rows / 8);
}

INSTANTIATE_TEST_SUITE_P(Layouts, EdidRoundTrip,
                         ::testing::Values(RoundTrip{"TwoDigit", 0, false}, RoundTrip{"FourDigit", 1, false},
                                           RoundTrip{"FourDigitCea", 2, true}),
                         test_names::ByName());

// ---------------------------------------------------------------------------
// A table of files: what read_ext returns, and whether read accepts them.

struct FileCase {
    // Describes one input text and the answers of both readers to it. The two results differ for
    // valid files in a four-digit layout: the extended reader returns 128 or 256 while the
    // one-block reader returns 0.
    const char* name;
    std::string text;
    int extResult;     // zet_edid_read_ext
    int readResult;    // zet_edid_read
    Bytes expected;    // the bytes when accepted
};

// Replaces count characters at a position by a text of any length, so it can also lengthen or
// shorten a line. A search that found nothing passes npos, for which std::string::replace throws,
// so a stale search text does not quietly leave a valid file.
std::string ReplaceAt(std::string s, size_t at, const std::string& with, size_t count = 1) {
    return s.replace(at, count, with);
}

// Each refused case starts from valid text and spoils one property, so that a refusal can be
// traced to it. Offsets count from the start of the first data row: in the two-digit layout, +4 is
// the blank after the bar, +5 the first hex digit, +51 the last digit and +52 the line end.
std::vector<FileCase> FileCases() {
    const Bytes e128 = MakeEdid(false);
    const Bytes e256 = MakeEdid(true);
    const std::string l0 = Render(0, e128, 8);
    const std::string l2 = Render(2, e256, 16);
    const size_t firstData0 = l0.find("00 |");
    const size_t firstData2 = l2.find("0000 |");
    Bytes padded = Counting(100);
    padded.resize(128, 0xFF);

    std::vector<FileCase> c;
    c.push_back({"PlainTwoDigit", l0, 128, 1, e128});
    c.push_back({"CrLfTwoDigit", Render(0, e128, 8, "\r\n"), 128, 1, e128});
    c.push_back({"CrLfSixteenRows", Render(2, e256, 16, "\r\n"), 256, 0, e256});
    // Any run of carriage returns before the newline counts as part of the line end, not just a
    // single one.
    c.push_back({"SeveralCarriageReturns", Render(1, e128, 8, "\r\r\n"), 128, 0, e128});
    c.push_back({"LowerCaseDigits", Render(0, e128, 8, "\n", true), 128, 1, e128});
    c.push_back({"LowerCaseSixteenRows", Render(2, e256, 16, "\n", true), 256, 0, e256});
    c.push_back({"FourDigitEightRows", Render(1, e128, 8), 128, 0, e128});
    c.push_back({"ShortBlockPaddedWithFF", Render(0, Counting(100), 8), 128, 1, padded});
    c.push_back({"LowerCaseHeader", ReplaceAt(l0, 0, "edid bytes:", 11), 0, 0, {}});
    // Row A0 is the first whose offset contains a letter, which is why this case needs the
    // sixteen-row file. Lower case is accepted in the data bytes, as the cases above show, but not
    // in the offset.
    c.push_back({"LowerCaseRowOffset", ReplaceAt(l2, l2.find("00A0 |"), "00a0 |", 6), 0, 0, {}});
    c.push_back({"TabInsteadOfBlank", ReplaceAt(l0, firstData0 + 4, "\t"), 0, 0, {}});
    c.push_back({"TabInHeader", ReplaceAt(l0, l0.find("0x") + 2, "\t"), 0, 0, {}});
    c.push_back({"TrailingTab", ReplaceAt(l0, firstData0 + 52, "\t\n"), 0, 0, {}});
    c.push_back({"DataLineOneTooLong", ReplaceAt(l0, firstData0 + 52, " \n"), 0, 0, {}});
    c.push_back({"DataLineOneTooShort", ReplaceAt(l0, firstData0 + 51, ""), 0, 0, {}});
    // The row grows to 554 characters. The reader has to refuse it as one overlong line and must
    // not take the tail for a line of its own.
    c.push_back({"VeryLongLine", ReplaceAt(l2, firstData2 + 54, std::string(500, 'A') + "\n"), 0, 0, {}});
    c.push_back({"LongHeaderLine", ReplaceAt(l0, 11, std::string(80, ' ') + "\n"), 0, 0, {}});
    c.push_back({"MissingFinalNewline", l0.substr(0, l0.size() - 1), 0, 0, {}});
    c.push_back({"ExtraEmptyLine", l0 + "\n", 0, 0, {}});
    // The offset 80 continues the sequence correctly and the row is well formed, so the surplus
    // row itself is the reason for the refusal.
    c.push_back({"ExtraDataLine", l0 + "80 | 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n", 0, 0, {}});
    c.push_back({"MissingDataLine", l0.substr(0, l0.rfind("70 |")), 0, 0, {}});
    // The replacement has the same length, so the line stays well formed and just the offset value
    // is wrong.
    c.push_back({"WrongRowOffset", ReplaceAt(l0, l0.find("30 |"), "31 |", 4), 0, 0, {}});
    c.push_back({"TwoDigitOffsetsUnderFourDigitHeader",
                 Render(1, e128, 8).substr(0, Render(1, e128, 8).find("0000 |")) + l0.substr(firstData0), 0, 0,
                 {}});
    c.push_back({"NotHex", ReplaceAt(l0, firstData0 + 5, "G"), 0, 0, {}});
    // Number parsers such as strtol accept a sign, so "+0" would pass as a byte if the digits were
    // not checked one by one.
    c.push_back({"SignedByte", ReplaceAt(l0, firstData0 + 5, "+"), 0, 0, {}});
    // The explicit length keeps the NUL in the string. Measured with strlen, the spoiled row would
    // still be 52 characters long and look correct.
    c.push_back({"NulInLine", ReplaceAt(l0, firstData0 + 52, std::string("\0\n", 2)), 0, 0, {}});
    // Without a single newline the whole file is one line.
    c.push_back({"CarriageReturnsOnly", Render(0, e128, 8, "\r"), 0, 0, {}});
    c.push_back({"Empty", "", 0, 0, {}});
    c.push_back({"HeaderOnly", l0.substr(0, firstData0), 0, 0, {}});
    c.push_back({"SixteenRowsUnderTwoDigitHeader", l0.substr(0, firstData0) + l2.substr(firstData2), 0, 0, {}});
    return c;
}

void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.text.size() << " bytes of text -> " << c.extResult << " read, " << c.readResult << " as one block";
}

class EdidFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(EdidFile, ReadsOrRefuses) {
    const FileCase& c = GetParam();
    Bytes read;
    EXPECT_EQ(ReadExt(c.text, &read), c.extResult);
    // For a refused file the result alone counts; the bytes are compared only when the table
    // expects some.
    if (c.extResult > 0) {
        EXPECT_EQ(read, c.expected);
    }
    EXPECT_EQ(Read128(c.text, &read), c.readResult);
    if (c.readResult) {
        EXPECT_EQ(read, c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, EdidFile, ::testing::ValuesIn(FileCases()),
                         test_names::ByName());

TEST(EdidRead, ParseTriesOnlyTheLayoutsAsked) {
    const std::string l1 = Render(1, MakeEdid(false), 8);
    const std::string l2 = Render(2, MakeEdid(true), 16);
    uint8_t buf[256];
    // The number is how many layouts are tried, in their fixed order. The eight-row four-digit
    // file is accepted from 2 upward and the sixteen-row file needs 3; with 1, both are refused.
    for (int layouts = 1; layouts <= 3; layouts++) {
        FILE* f = OpenText(l1);
        EXPECT_EQ(zet_edid_parse(f, buf, layouts), layouts >= 2 ? 128 : 0) << layouts;
        std::fclose(f);
        f = OpenText(l2);
        EXPECT_EQ(zet_edid_parse(f, buf, layouts), layouts == 3 ? 256 : 0) << layouts;
        std::fclose(f);
    }
    FILE* f = OpenText(l1);
    // Counts outside 1 to 3 and null arguments give 0, the same answer as for a file that is not
    // valid.
    EXPECT_EQ(zet_edid_parse(f, buf, 0), 0);
    EXPECT_EQ(zet_edid_parse(f, buf, 4), 0);
    EXPECT_EQ(zet_edid_parse(f, nullptr, 3), 0);
    EXPECT_EQ(zet_edid_parse(nullptr, buf, 3), 0);
    std::fclose(f);
}

TEST(EdidRead, ReadsFromTheStartWhereverTheStreamStands) {
    FILE* f = OpenText(Render(0, MakeEdid(false), 8));
    // Position 30 lies inside the second line, which starts at 12, so the read succeeds only if
    // the reader goes back to the start itself.
    std::fseek(f, 30, SEEK_SET);
    uint8_t buf[128];
    EXPECT_EQ(zet_edid_read(f, buf), 1);
    std::fclose(f);
}

// ---------------------------------------------------------------------------
// Write failures.

namespace {

// State for FailingProc: it counts calls, the failed one included, and gathers the text of the
// successful ones. A failAt of -1 matches no call, since the count starts at 0.
struct FailAfter {
    int calls = 0;
    int failAt = 0;
    std::string text;
};

int FailingProc(const char* text, void* context) {
    auto* s = static_cast<FailAfter*>(context);
    // The count is compared before it is raised, so failAt 0 fails the very first write and leaves
    // calls at 1.
    if (s->calls++ == s->failAt) return -1;
    s->text += text;
    return 1;
}

}  // namespace

TEST(EdidWrite, StopsAtTheFirstFailedWrite) {
    const Bytes e = MakeEdid(true);
    const std::string full = Render(2, e, 16);
    // Moves the failure through the first 22 writes of a sixteen-row file. Each time the writer
    // must return 0, make no further call and have delivered nothing but the beginning of the full
    // text.
    for (int failAt = 0; failAt < 6 + 16; failAt++) {
        FailAfter s;
        s.failAt = failAt;
        EXPECT_EQ(zet_edid_write_text2(&s, FailingProc, e.data(), 256), 0) << failAt;
        EXPECT_EQ(s.calls, failAt + 1);
        EXPECT_EQ(full.compare(0, s.text.size(), s.text), 0) << failAt;  // a prefix of the whole text
    }
    FailAfter ok;
    ok.failAt = -1;
    EXPECT_EQ(zet_edid_write_text2(&ok, FailingProc, e.data(), 256), 1);
    EXPECT_EQ(ok.text, full);
    FailAfter ok128;
    ok128.failAt = -1;
    // This form takes no size and writes one block, so from the 256-byte vector the first 128
    // bytes appear.
    EXPECT_EQ(zet_edid_write_text(&ok128, FailingProc, e.data()), 1);
    EXPECT_EQ(ok128.text, Render(0, e, 8));
}

TEST(EdidWrite, RefusesSizesNoLayoutHolds) {
    // The buffer is larger than the 257 bytes asked for below, so a writer that wrongly accepted
    // that size would fail the checks without reading past the end.
    const Bytes e(300, 0);
    FailAfter s;
    s.failAt = -1;
    EXPECT_EQ(zet_edid_write_text2(&s, FailingProc, e.data(), 257), 0);
    EXPECT_EQ(zet_edid_write_text2(&s, FailingProc, e.data(), -1), 0);
    EXPECT_EQ(zet_edid_write_text2(&s, nullptr, e.data(), 128), 0);
    EXPECT_EQ(zet_edid_write_text2(&s, FailingProc, nullptr, 128), 0);
    // Bad arguments are refused before the first write, so the target receives no partial text.
    EXPECT_EQ(s.calls, 0);
    EXPECT_EQ(zet_edid_write_ext(nullptr, e.data(), 128), 0);
}

TEST(EdidWrite, FileThatCannotTakeTheTextFails) {
    // On Linux, writes to this device fail for lack of space. The text of 542 characters fits in
    // the stream's buffer, so the error appears at a flush; the writer has to flush before it
    // reports, as the result is checked before fclose.
    FILE* f = std::fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    const Bytes e = MakeEdid(false);
    EXPECT_EQ(zet_edid_write(f, e.data()), 0);
    std::fclose(f);
}

TEST(EdidWrite, FileFormsMatchTheProcedureForm) {
    const Bytes e = MakeEdid(false);
    char* data = nullptr;
    size_t length = 0;
    FILE* f = open_memstream(&data, &length);
    ASSERT_EQ(zet_edid_write(f, e.data()), 1);
    std::fclose(f);
    EXPECT_EQ(std::string(data, length), Render(0, e, 8));
    std::free(data);
}

// ---------------------------------------------------------------------------
// Files that are not EDID text files at all: the reader neither waits nor
// reads without end.

namespace {

// Runs fn in a child bounded by an alarm; true when it finished with a
// result of 0 (nothing read), false when it returned more or had to be killed.
template <typename Fn>
bool RefusedInChild(Fn fn) {
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        // _exit skips the exit handlers and the flush of stream buffers inherited from the parent,
        // which would otherwise print pending test output twice.
        _exit(fn() == 0 ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int ParseThenClose(FILE* f) {
    // A stream that could not be opened counts as nothing read. A caller that needs to tell the
    // two apart has to add its own check, as the FIFO case does.
    if (!f) return 0;
    uint8_t buf[256];
    const int n = zet_edid_read_ext(f, buf);
    std::fclose(f);
    return n;
}

// A stream without descriptor that never ends.
ssize_t EndlessZeros(void*, char* buf, size_t size) {
    std::memset(buf, 0, size);
    // A stream callback reports end of file by returning 0; this one fills the whole buffer on
    // every call.
    return ssize_t(size);
}

}  // namespace

TEST(EdidRead, RefusesWhatIsNotARegularFileWithoutWaiting) {
    char dir[] = "/tmp/edid_fifo_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = std::string(dir) + "/big.txt";
    {
        // A valid file followed by padding past the limit.
        std::string text = Render(0, MakeEdid(false), 8);
        // One byte over the limit, the smallest size that exceeds it.
        text.resize(size_t(ZET_EDID_FILE_MAX) + 1, ' ');
        FILE* f = std::fopen(big.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }

    EXPECT_TRUE(RefusedInChild([] { return ParseThenClose(std::fopen("/dev/zero", "r")); })) << "/dev/zero";
    EXPECT_TRUE(RefusedInChild([] {
        return ParseThenClose(fopencookie(nullptr, "r", cookie_io_functions_t{EndlessZeros, nullptr, nullptr, nullptr}));
    })) << "endless stream";
    EXPECT_TRUE(RefusedInChild([&] { return ParseThenClose(std::fopen(big.c_str(), "r")); })) << "large file";
    // A FIFO opened by its writer's side too, so that the open itself returns.
    EXPECT_TRUE(RefusedInChild([&] {
        // On Linux, opening a FIFO for reading and writing returns without a partner. As the child
        // then holds the writing end itself, a read would get neither data nor end of file and
        // would wait for the alarm.
        const int fd = open(fifo.c_str(), O_RDWR);
        // Adding (fd < 0) turns a failed open into a result of 1, so it is not mistaken for a
        // refusal.
        return ParseThenClose(fd >= 0 ? fdopen(fd, "r") : nullptr) + (fd < 0);
    })) << "FIFO stream";

    // The opener refuses all of them before a byte is read.
    for (const std::string& path : {fifo, std::string("/dev/zero"), std::string(dir), big}) {
        // The lambda gives true when a stream was opened, which becomes a failing exit code. The
        // call runs in a child because a plain open of a FIFO for reading waits until a writer
        // appears.
        EXPECT_TRUE(RefusedInChild([&] { return zet_edid_fopen(path.c_str()) != nullptr; })) << path;
    }
    const std::string good = std::string(dir) + "/good.txt";
    FILE* w = std::fopen(good.c_str(), "wb");
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(zet_edid_write(w, MakeEdid(false).data()), 1);
    std::fclose(w);
    // An ordinary file must still open and read back, or an opener that refused everything would
    // pass the checks above.
    FILE* r = zet_edid_fopen(good.c_str());
    ASSERT_NE(r, nullptr);
    uint8_t buf[128];
    EXPECT_EQ(zet_edid_read(r, buf), 1);
    EXPECT_EQ(Bytes(buf, buf + 128), MakeEdid(false));
    std::fclose(r);
    // rmdir removes empty directories only, so the files go first.
    for (const std::string& path : {fifo, big, good}) unlink(path.c_str());
    rmdir(dir);
}
