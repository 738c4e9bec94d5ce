// The decompressors: zlib streams made by Python's zlib (one run for the
// whole table) read back in pieces of every size, early ends and corrupt
// data; the run-length code; plain copies.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/driver/fpga.h"
#include "common/driver/tests/python_ref.h"
#include "common/driver/zet_errno.h"

namespace {

// Collects output until the decompressor answers 0, its end mark, or a negative code. On failure
// the bytes decoded so far are still returned, and *error is written only then, so callers set it
// to 0 first.
std::vector<uint8_t> ReadAll(decompressor* d, uint32_t chunk, int* error = nullptr)
{
    std::vector<uint8_t> out;
    std::vector<uint8_t> buf(chunk);
    for (;;) {
        const int n = decompress_next(d, buf.data(), chunk);
        if (n < 0) {
            if (error) *error = n;
            return out;
        }
        if (n == 0) return out;
        EXPECT_LE(uint32_t(n), chunk);
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    }
}

// Runs one decompressor from allocation to release. The input is handed over as a bare pointer, so
// `in` has to outlive the reading, which it does here because everything happens within the call.
std::vector<uint8_t> Decode(uint32_t code, const std::vector<uint8_t>& in, uint32_t chunk, int* error = nullptr)
{
    decompressor* d = decompress_alloc(code, in.data(), uint32_t(in.size()));
    EXPECT_NE(d, nullptr);
    if (!d) return {};
    std::vector<uint8_t> out = ReadAll(d, chunk, error);
    decompress_free(d);
    return out;
}

// ---------------------------------------------------------------------------
// zlib, against Python's compressor

struct ZlibCase {
    std::vector<uint8_t> raw;
    std::vector<uint8_t> packed;
};

// Cases made by one Python run: name, data and its zlib stream.
const std::map<std::string, ZlibCase>& PythonStreams()
{
    // A function-local static, so the Python process runs once and the tests in this program share
    // its result. A failed run gives an empty map, which each user checks before looking up a
    // case.
    static const std::map<std::string, ZlibCase> cases = [] {
        bool ok = false;
        // The output is a row of records: one length byte and the name, then the raw data and the
        // packed data, each behind a 4-byte little-endian size. The parser below has to follow the
        // same layout, and the fixed seed keeps the random cases the same from run to run.
        const std::vector<uint8_t> out = PythonBytes(R"(
import random, struct, sys, zlib
rnd = random.Random(7)
text = b"".join(b"line %d of the configuration stream\n" % i for i in range(3000))
cases = [
    ("zeros", bytes(1 << 20), 9),
    ("text", text, 6),
    ("random", rnd.randbytes(65536), 6),
    ("stored", rnd.randbytes(70000), 0),
    ("runs", b"".join(bytes([i & 255]) * (i % 300) for i in range(2000)), 1),
    ("empty", b"", 6),
    ("byte", b"\x5a", 9),
]
w = sys.stdout.buffer
for name, data, level in cases:
    packed = zlib.compress(data, level)
    w.write(struct.pack("<B", len(name)) + name.encode())
    w.write(struct.pack("<I", len(data)) + data)
    w.write(struct.pack("<I", len(packed)) + packed)
)",
                                                     &ok);
        std::map<std::string, ZlibCase> m;
        if (!ok) return m;
        size_t at = 0;
        auto take = [&](size_t n) {
            std::vector<uint8_t> v(out.begin() + long(at), out.begin() + long(at + n));
            at += n;
            return v;
        };
        auto u32 = [&] {
            uint32_t v;
            // Copied rather than read through a cast pointer, because names of varying length
            // leave the sizes at unaligned offsets.
            memcpy(&v, out.data() + at, 4);
            at += 4;
            return v;
        };
        while (at < out.size()) {
            const uint8_t len = out[at++];
            const std::vector<uint8_t> name = take(len);
            ZlibCase c;
            // Raw and packed are taken in separate statements because each call moves the shared
            // cursor, and they must come in the order the script wrote them.
            c.raw = take(u32());
            c.packed = take(u32());
            m[std::string(name.begin(), name.end())] = std::move(c);
        }
        return m;
    }();
    return cases;
}

class ZlibStream : public ::testing::TestWithParam<std::string> {};

TEST_P(ZlibStream, InflatesPythonsStreamInPiecesOfEverySize)
{
    const auto& cases = PythonStreams();
    ASSERT_FALSE(cases.empty()) << "python3 is needed as the reference";
    const ZlibCase& c = cases.at(GetParam());
    for (uint32_t chunk : {1u, 7u, 512u, 65536u}) {
        // This drops "zeros" (1048576 bytes), "text" (112890) and "runs" (289000). "random",
        // "stored", "empty" and "byte" still go through one byte at a time.
        if (chunk == 1 && c.raw.size() > 100000) continue;  // a million one-byte calls prove nothing more
        int error = 0;
        const std::vector<uint8_t> out = Decode(FPGA_COMPRESSION_ZLIB, c.packed, chunk, &error);
        EXPECT_EQ(error, 0) << "chunk " << chunk;
        EXPECT_EQ(out.size(), c.raw.size()) << "chunk " << chunk;
        EXPECT_TRUE(out == c.raw) << "chunk " << chunk;
    }
}

INSTANTIATE_TEST_SUITE_P(Python, ZlibStream,
                         ::testing::Values("zeros", "text", "random", "stored", "runs", "empty", "byte"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A megabyte from a stream of a thousand bytes, in download packets: the
// last packets come from the stream's last input bytes.
TEST(Zlib, ALongRunFromATinyStreamArrivesWhole)
{
    const auto& cases = PythonStreams();
    ASSERT_FALSE(cases.empty()) << "python3 is needed as the reference";
    const ZlibCase& c = cases.at("zeros");
    ASSERT_LT(c.packed.size(), 2000u);  // a million bytes from a tiny stream
    const std::vector<uint8_t> out = Decode(FPGA_COMPRESSION_ZLIB, c.packed, FPGA_PACKET_BYTES);
    EXPECT_EQ(out.size(), c.raw.size());
}

TEST(Zlib, ATruncatedStreamEndsEarlyWithoutAnError)
{
    const auto& cases = PythonStreams();
    ASSERT_FALSE(cases.empty()) << "python3 is needed as the reference";
    const ZlibCase& c = cases.at("random");
    // Input that simply runs out looks like a normal end: the error stays 0 and the output is a
    // correct prefix. A caller can notice the loss only by comparing the length with the one it
    // expects.
    const std::vector<uint8_t> half(c.packed.begin(), c.packed.begin() + long(c.packed.size() / 2));
    int error = 0;
    const std::vector<uint8_t> out = Decode(FPGA_COMPRESSION_ZLIB, half, 512, &error);
    EXPECT_EQ(error, 0);
    EXPECT_GT(out.size(), 0u);
    EXPECT_LT(out.size(), c.raw.size());
    EXPECT_TRUE(std::equal(out.begin(), out.end(), c.raw.begin()));
}

TEST(Zlib, CorruptDataIsAnError)
{
    const auto& cases = PythonStreams();
    ASSERT_FALSE(cases.empty()) << "python3 is needed as the reference";
    std::vector<uint8_t> bad = cases.at("text").packed;
    bad[0] ^= 0xFF;  // the stream header
    int error = 0;
    Decode(FPGA_COMPRESSION_ZLIB, bad, 512, &error);
    EXPECT_EQ(error, -ZET_EFAULT);

    // Starts again from an intact copy, so the header is valid this time and the failure has to
    // come from the compressed block itself.
    bad = cases.at("text").packed;
    for (size_t i = 10; i < 40; i++) bad[i] = 0xFF;  // invalid code lengths
    error = 0;
    Decode(FPGA_COMPRESSION_ZLIB, bad, 512, &error);
    EXPECT_EQ(error, -ZET_EFAULT);
}

// ---------------------------------------------------------------------------
// RLE and uncompressed

struct RleCase {
    const char* name;
    std::vector<uint8_t> in;
    std::vector<uint8_t> out;
};

void PrintTo(const RleCase& c, std::ostream* os)
{
    *os << c.name << ": " << c.in.size() << " bytes in, " << c.out.size() << " out";
}

class Rle : public ::testing::TestWithParam<RleCase> {};

// Pieces of one to three bytes cut through pairs and runs, so the decoder has to carry its state
// from one call to the next.
TEST_P(Rle, DecodesInPiecesOfEverySize)
{
    const RleCase& c = GetParam();
    for (uint32_t chunk : {1u, 2u, 3u, 512u}) EXPECT_EQ(Decode(FPGA_COMPRESSION_RLE, c.in, chunk), c.out) << chunk;
}

constexpr uint8_t A = 0x41, B = 0x42;

// Two equal bytes are followed by a count of further copies: A A 3 B gives 2 + 3 = 5 times A, then
// B. After a count the search for a pair starts afresh, so A A 1 A A 2 gives 3 + 4 = 7 times A.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rle,
    ::testing::Values(RleCase{"PairThenCount", {A, A, 3, B}, {A, A, A, A, A, B}},
                      RleCase{"NoRepeat", {A, B}, {A, B}},
                      RleCase{"CountZero", {A, A, 0, B}, {A, A, B}},
                      RleCase{"CountAfterEveryPair", {A, A, 1, A, A, 2, B, B, 0}, {A, A, A, A, A, A, A, B, B}},
                      RleCase{"PairAfterANewByte", {A, B, B, 2, A}, {A, B, B, B, B, A}},
                      RleCase{"CountAsLastByteGivesItsCopies", {A, A, 3}, {A, A, A, A, A}},
                      RleCase{"Empty", {}, {}}),
    [](const ::testing::TestParamInfo<RleCase>& info) { return std::string(info.param.name); });

TEST(Rle, ALongRunSpansBuffers)
{
    // The largest count, 255, gives 2 + 255 = 257 copies, which need at least three buffers of 100
    // bytes.
    const std::vector<uint8_t> in = {A, A, 255, B};
    std::vector<uint8_t> expected(257, A);
    expected.push_back(B);
    EXPECT_EQ(Decode(FPGA_COMPRESSION_RLE, in, 100), expected);
    uint8_t buf[1];
    decompressor* d = decompress_alloc(FPGA_COMPRESSION_RLE, in.data(), uint32_t(in.size()));
    // A request for no bytes answers 0, the same value as the end of the data, so a reading loop
    // needs a buffer of at least one byte.
    EXPECT_EQ(decompress_next(d, buf, 0), 0);
    decompress_free(d);
}

TEST(Decompress, UncompressedCopiesAndKindsAreNamed)
{
    std::vector<uint8_t> in(1000);
    for (size_t i = 0; i < in.size(); i++) in[i] = uint8_t(i * 7);
    // Three pieces of 333 bytes leave a last piece of a single byte.
    EXPECT_EQ(Decode(FPGA_COMPRESSION_NONE, in, 333), in);
    decompressor* d = decompressor_none_alloc(in.data(), 10);
    EXPECT_STREQ(decompress_name(d), "uncompressed");
    decompress_free(d);
    const uint8_t z[] = {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01};  // the empty zlib stream
    for (auto [code, name] : {std::pair{FPGA_COMPRESSION_RLE, "RLE"}, std::pair{FPGA_COMPRESSION_ZLIB, "ZLIB"}}) {
        // The same bytes serve both kinds, since only the name is asked for and nothing is
        // decoded.
        d = decompress_alloc(code, z, sizeof z);
        EXPECT_STREQ(decompress_name(d), name);
        decompress_free(d);
    }
    // An unknown code gives no object, and releasing a null one is allowed, so callers can free
    // without a test.
    EXPECT_EQ(decompress_alloc(3, z, sizeof z), nullptr);
    decompress_free(nullptr);
}

}  // namespace
