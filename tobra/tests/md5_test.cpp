// MD5 against the RFC 1321 test suite and against Python's hashlib on
// pseudo-random inputs of every length from 0 to 200 (padding edges 55, 56, 64).
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "tobra/s_md5.h"
#include "tobra/tests/python_ref.h"
#include "tobra/tests/test_names.h"

namespace {

// Writes the high nibble of each byte first, so 0x0a becomes "0a". Reads exactly 16 bytes, so d
// must point to a whole digest.
std::string Hex(const uint8_t* d) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

std::string OneShot(const std::string& text) {
    uint8_t d[16];
    MD5_Digest(text.data(), text.size(), d);
    return Hex(d);
}

// Input bytes both sides can compute: a 32-bit LCG per length.
std::vector<uint8_t> Input(int length) {
    std::vector<uint8_t> v(length);
    // Each length has its own seed: length 1 starts from 12345 + 7919 = 20264. The unsigned
    // arithmetic wraps at 32 bits, which the Python script copies by masking with 0xFFFFFFFF.
    uint32_t x = 12345u + uint32_t(length) * 7919u;
    for (int i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = uint8_t(x >> 16);
    }
    return v;
}

struct RfcCase {
    const char* input;
    const char* digest;
};

void PrintTo(const RfcCase& c, std::ostream* os) { *os << test_names::Quoted(c.input); }

// Short inputs are named by their words, long ones by their length.
std::string RfcName(const ::testing::TestParamInfo<RfcCase>& info) {
    const std::string_view input = info.param.input;
    // The limit of 26 lets the alphabet be spelled out, while the two longest inputs become
    // Length62 and Length80. Names must stay distinct within the suite.
    return input.size() <= 26 ? test_names::Words(input) : "Length" + std::to_string(input.size());
}

class Md5Rfc1321 : public ::testing::TestWithParam<RfcCase> {};

}  // namespace

TEST_P(Md5Rfc1321, MatchesPublishedDigest) {
    // The left side is a std::string, so the digests are compared as text and not as pointers.
    EXPECT_EQ(OneShot(GetParam().input), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(
    Suite, Md5Rfc1321,
    ::testing::Values(
        RfcCase{"", "d41d8cd98f00b204e9800998ecf8427e"}, RfcCase{"a", "0cc175b9c0f1b6a831c399e269772661"},
        RfcCase{"abc", "900150983cd24fb0d6963f7d28e17f72"},
        RfcCase{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        RfcCase{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        RfcCase{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                "d174ab98d277d9f5a5611c2c9f419d9f"},
        RfcCase{"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
                "57edf4a22be3c955ac49da2e2107b67a"}),
    RfcName);

TEST(Md5, AgreesWithHashlibOnEveryLengthUpTo200) {
    // Prints one digest a line in the order the loop below reads them. The seed, multiplier and
    // shift repeat those of Input, so a change to one needs the same change in the other.
    const char* script =
        "import hashlib\n"
        "for n in range(201):\n"
        "    x = (12345 + n * 7919) & 0xFFFFFFFF\n"
        "    b = bytearray()\n"
        "    for i in range(n):\n"
        "        x = (x * 1103515245 + 12345) & 0xFFFFFFFF\n"
        "        b.append((x >> 16) & 0xFF)\n"
        "    print(hashlib.md5(bytes(b)).hexdigest())\n";
    bool ok = false;
    std::istringstream lines(pyref::Run(script, "", &ok));
    ASSERT_TRUE(ok) << "python3 did not run";
    for (int n = 0; n <= 200; ++n) {
        std::string expected;
        ASSERT_TRUE(std::getline(lines, expected)) << "length " << n;
        std::vector<uint8_t> in = Input(n);
        uint8_t d[16];
        MD5_Digest(in.data(), in.size(), d);
        EXPECT_EQ(Hex(d), expected) << "length " << n;
    }
}

TEST(Md5, PiecewiseUpdatesEqualOneShotAtEverySplit) {
    std::vector<uint8_t> in = Input(200);
    uint8_t whole[16];
    MD5_Digest(in.data(), in.size(), whole);
    // Splits 0 and 200 make one of the two updates empty, so updates of no bytes are covered.
    // Split 64 ends the first update exactly on a block boundary.
    for (size_t split = 0; split <= in.size(); ++split) {
        Digest* c = MD5_Create();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->type, &Md5Digest);
        MD5_Update(c, in.data(), split);
        MD5_Update(c, in.data() + split, in.size() - split);
        uint8_t d[16];
        // Finishes through the digest's own table, so the function pointer stored there is tested
        // along with the algorithm.
        c->type->finish(c, d);
        EXPECT_EQ(0, std::memcmp(d, whole, 16)) << "split " << split;
        MD5_Free(c);
    }
}

TEST(Md5, TableDescribesTheAlgorithmAndFinishClearsState) {
    EXPECT_STREQ(Md5Digest.name, "MD-5");
    EXPECT_EQ(Md5Digest.size, 16);
    Digest c;
    EXPECT_EQ(MD5_Init(&c), &Md5Digest);
    MD5_Update(&c, "abc", 3);
    uint8_t d[16];
    MD5_Finish(&c, d);
    EXPECT_EQ(Hex(d), "900150983cd24fb0d6963f7d28e17f72");
    // The digest already lies in d, so clearing the context loses nothing. Both the chaining state
    // and the buffered input must be zero afterwards.
    for (uint32_t v : c.state) EXPECT_EQ(v, 0u);
    for (uint8_t b : c.block) EXPECT_EQ(b, 0);
}

TEST(Md5, MillionLetterAMatchesKnownDigest) {
    // 1,000,000 bytes are exactly 15,625 blocks of 64, so the padding needs a block of its own.
    std::string a(1000000, 'a');
    EXPECT_EQ(OneShot(a), "7707d6ae4e027c70eea2a935c2296f21");
}
