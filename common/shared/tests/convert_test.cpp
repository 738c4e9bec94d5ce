// Conversion dispatch: the matrix of every pair of format ids against the
// expected table (with a canary destination), in-place against out-of-place
// results, the packed RGB converters against a per-pixel model on odd and
// even lengths, the fills, and Imbrex_ConvertFrame on network frame records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/shared/tests/format_names.h"
#include "common/shared/tests/test_util.h"
#include "common/shared/zetcom_convert.h"
#include "common/shared/zetcom_dbgprint.h"
#include "common/shared/zetcom_rgb.h"
#include "common/shared/zetcom_yuv.h"

using zetcom_test::AllIds;
using zetcom_test::RandomBytes;

namespace {

// The pairs (source, destination) that convert, as the format table lists them.
std::set<std::pair<uint32_t, uint32_t>> ExpectedPairs() {
    // A set makes the order of the add calls irrelevant and lets one source appear in several of
    // them: RGB24 gets its packed targets first and its YUV targets further down. Equal ids are
    // left out on purpose, since the matrix test treats them as a copy before it looks here.
    std::set<std::pair<uint32_t, uint32_t>> p;
    auto add = [&](uint32_t s, std::initializer_list<uint32_t> ds) {
        for (uint32_t d : ds) p.insert({s, d});
    };
    add(ZetFormat_RGB24, {ZetFormat_RGB4, ZetFormat_RGB8, ZetFormat_RGB16, ZetFormat_BGR16, ZetFormat_BGR24,
                          ZetFormat_ARGB32});
    add(ZetFormat_BGR24, {ZetFormat_RGB4, ZetFormat_RGB8, ZetFormat_RGB16, ZetFormat_BGR16, ZetFormat_ARGB32,
                          ZetFormat_RGB24});
    // The relation is not symmetric, so each direction needs its own entry: ARGB32 reaches the two
    // 24-bit orders and two packed YUV forms, but has no entry for RGB16, RGB8 or RGB4.
    add(ZetFormat_ARGB32, {ZetFormat_RGB24, ZetFormat_BGR24});
    add(ZetFormat_RGB24, {ZetFormat_YUY2, ZetFormat_2VUY, ZetFormat_YV12, ZetFormat_I420});
    // NV12 is a target of BGR24 but not of RGB24; the matrix test fails if the dispatcher accepts
    // the missing pair as well as when it refuses a listed one.
    add(ZetFormat_BGR24, {ZetFormat_YUY2, ZetFormat_2VUY, ZetFormat_YV12, ZetFormat_I420, ZetFormat_NV12});
    add(ZetFormat_ARGB32, {ZetFormat_YUY2, ZetFormat_2VUY});
    add(ZetFormat_YUY2, {ZetFormat_RGB4, ZetFormat_RGB8, ZetFormat_RGB16, ZetFormat_BGR16, ZetFormat_BGR24,
                         ZetFormat_2VUY, ZetFormat_YV12, ZetFormat_I420, ZetFormat_NV12});
    add(ZetFormat_2VUY, {ZetFormat_RGB4, ZetFormat_RGB8, ZetFormat_RGB16, ZetFormat_BGR16, ZetFormat_BGR24,
                         ZetFormat_YUY2});
    add(ZetFormat_BGR16, {ZetFormat_YUY2});
    add(ZetFormat_YV12, {ZetFormat_BGR24});
    add(ZetFormat_I420, {ZetFormat_RGB24, ZetFormat_BGR24});
    add(ZetFormat_NV12, {ZetFormat_RGB8, ZetFormat_RGB16, ZetFormat_BGR24});
    return p;
}

// Pairs whose converter works where the frame lies (null source).
bool InPlacePair(uint32_t s, uint32_t d) {
    // Here the output pixel is never wider than the input pixel, so writing forward cannot
    // overtake the reading. ARGB32 is missing because 4 bytes out for 3 in would overwrite unread
    // pixels. The equal-id terms go unused, as the caller walks ExpectedPairs, which holds no such
    // pair.
    if (s == ZetFormat_RGB24 || s == ZetFormat_BGR24)
        return d == ZetFormat_RGB4 || d == ZetFormat_RGB8 || d == ZetFormat_RGB16 || d == ZetFormat_BGR16 ||
               d == ZetFormat_RGB24 || d == ZetFormat_BGR24;
    // Both sources hold 2 bytes per pixel and the targets named need at most 2. The planar targets
    // of YUY2 are smaller still, yet count as out of place only, and the test expects a refusal
    // for them.
    if (s == ZetFormat_YUY2 || s == ZetFormat_2VUY)
        return d == ZetFormat_RGB4 || d == ZetFormat_RGB8 || d == ZetFormat_RGB16 || d == ZetFormat_BGR16 ||
               d == ZetFormat_YUY2 || d == ZetFormat_2VUY;
    return false;
}

// Fill value of destinations before a call; a byte that still holds it is taken as unwritten. Real
// output may contain 0xA5 too, so tests of written areas ask only that not every byte equals it.
constexpr uint8_t kCanary = 0xA5;
// Both sides are even, so formats with chroma halved in each direction divide without a remainder.
constexpr int32_t kW = 8, kH = 4;
// 8 x 4 pixels at 4 bytes make 128 bytes, plus 64 bytes of tail in which a write past the frame
// shows up: 192 in all.
constexpr size_t kMaxFrame = kW * kH * 4 + 64;

// Pads to four digits, so 0xE00 prints as "0x0E00". The longest result, 0x and eight digits with
// the NUL, takes 11 of the 16 bytes.
std::string Hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%04X", v);
    return b;
}

// Every pair of ids, with the upper bits of both words set to show that only
// the ids count: listed pairs convert and write no byte past the frame, equal
// ids copy, every other pair returns false and leaves the canary whole.
TEST(ConvertMatrix, EveryPairOfIdsFollowsTheTable) {
    const auto expected = ExpectedPairs();
    std::vector<uint32_t> ids = AllIds();
    // Paired with itself, an unknown id still takes the equal-id branch below and is expected to
    // succeed; paired with any other id it must be refused.
    ids.push_back(0x0E00); // unknown ids
    ids.push_back(0x0000);
    for (uint32_t s : ids) {
        for (uint32_t d : ids) {
            SCOPED_TRACE(Hex(s) + " -> " + Hex(d));
            const size_t srcBytes = zetcom_format_bytes(s, kW, kH), dstBytes = zetcom_format_bytes(d, kW, kH);
            // The seed depends on the pair, so a failure repeats with the same bytes. The source
            // has the full maximum size whatever its format, which keeps refused pairs within
            // bounds too.
            auto src = RandomBytes(kMaxFrame, s * 131 + d);
            std::vector<uint8_t> dst(kMaxFrame, kCanary);
            // Source and destination words carry different upper bits, so a dispatcher comparing
            // whole words would not recognise s == d as a copy.
            const bool ok = zetcom_convert(dst.data(), d | 0x80310000u, src.data(), s | 0x40020000u, kW, kH, 0);
            if (s == d) {
                EXPECT_TRUE(ok);
                EXPECT_TRUE(std::equal(dst.begin(), dst.begin() + long(srcBytes), src.begin()));
                EXPECT_TRUE(std::all_of(dst.begin() + long(srcBytes), dst.end(), [](uint8_t b) { return b == kCanary; }));
            } else if (expected.count({s, d})) {
                EXPECT_TRUE(ok);
                EXPECT_TRUE(std::all_of(dst.begin() + long(dstBytes), dst.end(), [](uint8_t b) { return b == kCanary; }));
                // Catches a converter that reports success without writing. The pixel values
                // themselves are checked by other tests.
                EXPECT_FALSE(std::all_of(dst.begin(), dst.begin() + long(dstBytes), [](uint8_t b) { return b == kCanary; }));
            } else {
                EXPECT_FALSE(ok);
                EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](uint8_t b) { return b == kCanary; }));
            }
        }
    }
}

// In place (null source) gives the same bytes as out of place for every pair
// whose converter accepts it; the others refuse a null source untouched.
TEST(ConvertMatrix, InPlaceEqualsOutOfPlace) {
    for (const auto& [s, d] : ExpectedPairs()) {
        SCOPED_TRACE(Hex(s) + " -> " + Hex(d));
        const size_t srcBytes = zetcom_format_bytes(s, kW, kH), dstBytes = zetcom_format_bytes(d, kW, kH);
        // Exactly one frame long, without the slack of the matrix test, so a converter may not
        // rely on readable bytes behind the source.
        const auto src = RandomBytes(srcBytes, s + 7 * d);
        std::vector<uint8_t> out(kMaxFrame, kCanary);
        // This result is the reference for the in-place runs, so a failure here ends the test
        // rather than comparing against canary bytes.
        ASSERT_TRUE(zetcom_convert(out.data(), d, src.data(), s, kW, kH, 0));
        std::vector<uint8_t> buffer(src);
        // Growing the vector keeps the source frame at the front and puts canary bytes behind it;
        // the snapshot that follows proves that a refused call changed neither part.
        buffer.resize(kMaxFrame, kCanary);
        const std::vector<uint8_t> before = buffer;
        if (InPlacePair(s, d)) {
            EXPECT_TRUE(zetcom_convert(buffer.data(), d, nullptr, s, kW, kH, 0));
            // Only the destination's length is compared, because what follows may still be source
            // data: RGB24 to RGB8 turns 96 bytes into 32 and bytes 32 to 95 are left over.
            EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + long(dstBytes), out.begin()));
            // Explicitly shared buffers behave as a null source.
            std::vector<uint8_t> shared(src);
            // The vector has no spare room beyond the source frame; that is enough because the
            // in-place targets are never larger than their source.
            EXPECT_TRUE(zetcom_convert(shared.data(), d, shared.data(), s, kW, kH, 0));
            EXPECT_TRUE(std::equal(shared.begin(), shared.begin() + long(dstBytes), out.begin()));
        } else {
            EXPECT_FALSE(zetcom_convert(buffer.data(), d, nullptr, s, kW, kH, 0));
            EXPECT_FALSE(zetcom_convert(buffer.data(), d, buffer.data(), s, kW, kH, 0));
            EXPECT_EQ(buffer, before);
        }
    }
}

// The refused calls use pairs that convert, or equal ids, at valid sizes, so each refusal can come
// only from the size or overlap check under test.
TEST(ConvertDispatch, RefusesNegativeSizesOversizedFramesAndPartialOverlap) {
    std::vector<uint8_t> a(64, 1), b(64, kCanary);
    EXPECT_FALSE(zetcom_convert(b.data(), ZetFormat_RGB16, a.data(), ZetFormat_RGB24, -2, 4, 0));
    EXPECT_FALSE(zetcom_convert(b.data(), ZetFormat_RGB24, a.data(), ZetFormat_RGB24, 4, -2, 0));
    // 40000 x 20000 ARGB32 is above the 32-bit byte count limit: refused
    // before any byte is touched.
    EXPECT_FALSE(zetcom_convert(b.data(), ZetFormat_RGB24, a.data(), ZetFormat_ARGB32, 40000, 20000, 0));
    // The copy for equal ids obeys the same limit. 40000 x 20000 x 4 is 3,200,000,000, above the
    // signed maximum 2,147,483,647 although it fits in 32 unsigned bits. With b only 64 bytes
    // long, a copy that went ahead would run far outside it.
    EXPECT_FALSE(zetcom_convert(b.data(), ZetFormat_ARGB32, a.data(), ZetFormat_ARGB32, 40000, 20000, 0));
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == kCanary; }));
    // Zero-sized frames convert nothing and succeed.
    EXPECT_TRUE(zetcom_convert(b.data(), ZetFormat_RGB16, a.data(), ZetFormat_RGB24, 0, 4, 0));
    // A source that starts inside the destination (not the same buffer).
    std::vector<uint8_t> c(128, 3);
    // The output would cover bytes 0 to 31 of c and the source lies in bytes 8 to 31. Both stay
    // inside the 128 bytes, so overlap is the sole reason to refuse.
    EXPECT_FALSE(zetcom_convert(c.data(), ZetFormat_ARGB32, c.data() + 8, ZetFormat_RGB24, 4, 2, 0));
}

// ---------------------------------------------------------------------------
// Packed RGB converters against a per-pixel model.

typedef void (*PackedFn)(uint8_t*, const uint8_t*, int32_t);

// One row of the converter table and the parameter of the PackedConverter tests: the function
// under test beside an independent rule for a single pixel, from which Expected builds the whole
// output.
struct Model {
    const char* name;
    PackedFn fn;
    int inBytes;  // bytes per source pixel
    int outBits;  // bits per output pixel
    bool inPlace; // accepts a null source
    // The unit is read from its low end: the lowest byte is the first one in memory. For
    // RGB24toBGR24, p[2] sits in the low byte and therefore comes out first.
    std::function<uint32_t(const uint8_t*)> pixel; // output unit of one source pixel
};

uint8_t R3(const uint8_t* p, int i) { return p[i]; }

// The 16-bit rules put five bits in 15 to 11, six in 10 to 5 and five in 4 to 0. RGB8 takes two,
// three and three top bits of red, green and blue. RGB4 has blue's top bit in bit 3, green's top
// two in bits 2 and 1, red's in bit 0. In the ARGB32 rules 255 is the low byte, so alpha leads in
// memory; the cast before the shift by 24 keeps the value out of an int's sign bit.
const std::vector<Model>& Models() {
    static const std::vector<Model> m = {
        {"RGB24toBGR24", zetcom_convertRGB24toBGR24, 3, 24, true,
         [](const uint8_t* p) { return uint32_t(p[2] | p[1] << 8 | p[0] << 16); }},
        {"RGB24toRGB16", zetcom_convertRGB24toRGB16, 3, 16, true,
         [](const uint8_t* p) { return uint32_t((p[0] >> 3) << 11 | ((p[1] << 3) & 0x7E0) | p[2] >> 3); }},
        {"BGR24toRGB16", zetcom_convertBGR24toRGB16, 3, 16, true,
         [](const uint8_t* p) { return uint32_t((p[2] >> 3) << 11 | ((p[1] << 3) & 0x7E0) | p[0] >> 3); }},
        {"RGB24toBGR16", zetcom_convertRGB24toBGR16, 3, 16, true,
         [](const uint8_t* p) { return uint32_t((p[2] >> 3) << 11 | ((p[1] << 3) & 0x7E0) | p[0] >> 3); }},
        {"BGR24toBGR16", zetcom_convertBGR24toBGR16, 3, 16, true,
         [](const uint8_t* p) { return uint32_t((p[0] >> 3) << 11 | ((p[1] << 3) & 0x7E0) | p[2] >> 3); }},
        {"RGB24toRGB16LE", zetcom_convertRGB24toRGB16LE, 3, 16, true,
         [](const uint8_t* p) { return uint32_t((p[0] >> 3) << 11 | ((p[1] << 3) & 0x7E0) | p[2] >> 3); }},
        {"RGB24toBGR16LE", zetcom_convertRGB24toBGR16LE, 3, 16, true,
         [](const uint8_t* p) { return uint32_t((p[2] >> 3) << 11 | ((p[1] << 3) & 0x7E0) | p[0] >> 3); }},
        {"RGB24toRGB8", zetcom_convertRGB24toRGB8, 3, 8, true,
         [](const uint8_t* p) { return uint32_t((p[0] & 0xC0) | ((p[1] >> 2) & 0x38) | p[2] >> 5); }},
        {"BGR24toRGB8", zetcom_convertBGR24toRGB8, 3, 8, true,
         [](const uint8_t* p) { return uint32_t((p[2] & 0xC0) | ((p[1] >> 2) & 0x38) | p[0] >> 5); }},
        {"RGB24toRGB4", zetcom_convertRGB24toRGB4, 3, 4, true,
         [](const uint8_t* p) { return uint32_t(((p[2] >> 4) & 8) | ((p[1] >> 5) & 6) | p[0] >> 7); }},
        {"BGR24toRGB4", zetcom_convertBGR24toRGB4, 3, 4, true,
         [](const uint8_t* p) { return uint32_t(((p[0] >> 4) & 8) | ((p[1] >> 5) & 6) | p[2] >> 7); }},
        {"RGB24toARGB32", zetcom_convertRGB24toARGB32, 3, 32, false,
         [](const uint8_t* p) { return uint32_t(255 | p[0] << 8 | p[1] << 16 | uint32_t(p[2]) << 24); }},
        {"BGR24toARGB32", zetcom_convertBGR24toARGB32, 3, 32, false,
         [](const uint8_t* p) { return uint32_t(255 | p[2] << 8 | p[1] << 16 | uint32_t(p[0]) << 24); }},
        {"ARGB32toRGB24", zetcom_convertARGB32toRGB24, 4, 24, false,
         [](const uint8_t* p) { return uint32_t(R3(p, 1) | p[2] << 8 | p[3] << 16); }},
        {"ARGB32toBGR24", zetcom_convertARGB32toBGR24, 4, 24, false,
         [](const uint8_t* p) { return uint32_t(p[3] | p[2] << 8 | p[1] << 16); }},
    };
    return m;
}

// Expected output of count source bytes: whole pixels packed little-endian
// units, RGB4 two a byte with the first in the high nibble.
std::vector<uint8_t> Expected(const Model& m, const std::vector<uint8_t>& src, size_t count, size_t outSize) {
    // Starting from canary bytes makes the comparison cover the area behind the output as well: a
    // converter that writes too far differs from this vector.
    std::vector<uint8_t> out(outSize, kCanary);
    // The division drops an incomplete last pixel: 5 source bytes of a 3-byte format give one
    // pixel, and the two extra bytes must produce no output.
    const size_t n = count / size_t(m.inBytes);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t v = m.pixel(src.data() + i * size_t(m.inBytes));
        if (m.outBits == 4) {
            // An even pixel assigns the whole byte, which also clears the canary from the low
            // nibble; the odd one is ORed in. After an odd number of pixels the last low nibble is
            // therefore 0, not canary.
            if (i % 2 == 0)
                out[i / 2] = uint8_t(v << 4);
            else
                out[i / 2] = uint8_t(out[i / 2] | v);
        } else {
            for (int b = 0; b < m.outBits / 8; ++b) out[i * size_t(m.outBits / 8) + size_t(b)] = uint8_t(v >> (8 * b));
        }
    }
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Model.
// Without it a failure would show the parameter as raw bytes.
void PrintTo(const Model& m, std::ostream* os) {
    *os << m.name << ", " << m.inBytes << " bytes to " << m.outBits << " bits" << (m.inPlace ? ", in place too" : "");
}

class PackedConverter : public ::testing::TestWithParam<Model> {};

TEST_P(PackedConverter, MatchesThePerPixelRuleForEveryLength) {
    const Model& m = GetParam();
    // In the scalar forms and at every vector level.
    for (zetcom_cpu_level level : zetcom_test::AllLevels()) {
        // Scoped to the loop body, so it is destroyed before the next level is set up and covers
        // every length and offset of this one.
        zetcom_test::CpuLimit limit(level);
        SCOPED_TRACE(zetcom_cpu_level_name(level));
        // Lengths around the vector widths, odd pixel counts and partial pixels.
        for (size_t count : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 45, 47, 48, 49, 93, 95, 96, 97, 191, 192, 193, 300,
                             1023, 3 * 1920 + 2, 4 * 1920 + 3}) {
            SCOPED_TRACE(std::to_string(count));
            // The 64 extra bytes keep wide loads near the end inside the vector. They are random,
            // so any that leak into the output show as a mismatch.
            const auto src = RandomBytes(count + 64, uint32_t(count) * 17 + 3);
            // The largest growth is 3 bytes to 4, so twice the count holds every output and leaves
            // at least 64 canary bytes behind it.
            const size_t outSize = count * 2 + 64;
            const auto expect = Expected(m, src, count, outSize);
            // Every alignment of the destination (the vector stores align to it).
            for (size_t offset : {0, 1, 2, 3, 5, 13, 31}) {
                std::vector<uint8_t> out(outSize + offset, kCanary);
                // The source keeps its alignment while the destination start moves, and the
                // expected bytes stay the same: an alignment prologue in a converter must not
                // change the result.
                m.fn(out.data() + offset, src.data(), int32_t(count));
                EXPECT_TRUE(std::equal(expect.begin(), expect.end(), out.begin() + long(offset)))
                    << "offset " << offset;
            }
            if (m.inPlace) {
                std::vector<uint8_t> buffer(src.begin(), src.begin() + long(count));
                buffer.resize(outSize, kCanary);
                m.fn(buffer.data(), nullptr, int32_t(count));
                const size_t n = count / size_t(m.inBytes);
                // RGB4 rounds up to whole bytes, so 3 pixels occupy 2. Bytes beyond this are not
                // compared because they may be untouched source: 48 bytes of RGB24 become 32 of
                // RGB16 and 16 remain.
                const size_t written = m.outBits == 4 ? (n + 1) / 2 : n * size_t(m.outBits / 8);
                EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + long(written), expect.begin()));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllPacked, PackedConverter, ::testing::ValuesIn(Models()), test_names::ByName());

// Literal results guard against an error shared by the converters and the model. For 200, 100, 50:
// 25 << 11 is 0xC800, green gives 0x320 and blue 6, together 0xCB26. Swapping red and blue gives
// 0x3000, 0x320 and 0x19, so 0x3339.
TEST(PackedConverters, KnownColoursPackToTheirExactWords) {
    const uint8_t px[6] = {200, 100, 50, 255, 255, 255};
    uint8_t out[8] = {};
    zetcom_convertRGB24toRGB16(out, px, 3);
    EXPECT_EQ(out[0] | out[1] << 8, 0xCB26);
    zetcom_convertRGB24toBGR16(out, px, 3);
    EXPECT_EQ(out[0] | out[1] << 8, 0x3339);
    // Red leaves 0xC0, green (100 >> 2) & 0x38 is 0x18 and blue 50 >> 5 is 1, which makes 0xD9.
    zetcom_convertRGB24toRGB8(out, px, 6);
    EXPECT_EQ(out[0], 0xD9);
    EXPECT_EQ(out[1], 0xFF);
    zetcom_convertRGB24toRGB4(out, px, 6);
    EXPECT_EQ(out[0], 0x3F); // nibble 3, then white 15
    zetcom_convertRGB24toARGB32(out, px, 6);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{255, 200, 100, 50, 255, 255, 255, 255}));
    zetcom_convertRGB24toRGB16(out, px + 3, 3);
    EXPECT_EQ(out[0] | out[1] << 8, 0xFFFF);
}

// After one pixel the output already covers byte 3, where the second source pixel starts, so
// working in place would destroy input. The functions return nothing; an unchanged buffer is the
// only sign of the refusal.
TEST(PackedConverters, ExpansionsToARGB32RefuseInPlaceUse) {
    std::vector<uint8_t> buffer = RandomBytes(64, 9);
    const std::vector<uint8_t> before = buffer;
    // 48 bytes are 16 pixels and would fill the 64-byte buffer exactly, so lack of room is not
    // what stops the call.
    zetcom_convertRGB24toARGB32(buffer.data(), nullptr, 48);
    zetcom_convertBGR24toARGB32(buffer.data(), nullptr, 48);
    zetcom_convertRGB24toARGB32(buffer.data(), buffer.data(), 48);
    // Partial overlap counts as well: the source is bytes 4 to 15, the output would be bytes 0 to
    // 15.
    zetcom_convertBGR24toARGB32(buffer.data(), buffer.data() + 4, 12);
    EXPECT_EQ(buffer, before);
}

// Three pixels take 9 bytes and the row stride becomes 12, so the second row starts at 12 while
// the source rows stay tightly packed. The padding is skipped, not zeroed, as byte 9 shows.
TEST(PackedConverters, PaddedBGR24RowsRoundUpToFourBytes) {
    const auto src = RandomBytes(3 * 3 * 2, 5);
    std::vector<uint8_t> out(12 * 2, kCanary);
    zetcom_convertBGR24toBGR24(out.data(), src.data(), 3, 2);
    EXPECT_TRUE(std::equal(src.begin(), src.begin() + 9, out.begin()));
    EXPECT_TRUE(std::equal(src.begin() + 9, src.end(), out.begin() + 12));
    EXPECT_EQ(out[9], kCanary);
    // Four pixels take 12 bytes, already a multiple of four, so there is no padding and the result
    // is a plain copy.
    std::vector<uint8_t> whole(4 * 3 * 2);
    const auto src4 = RandomBytes(whole.size(), 6);
    zetcom_convertBGR24toBGR24(whole.data(), src4.data(), 4, 2);
    EXPECT_EQ(whole, src4);
}

// ---------------------------------------------------------------------------
// Fills

TEST(Fill, Rgb16WithSixBytesWritesOneWordAndOnePixel) {
    std::vector<uint8_t> b(8, kCanary);
    zetcom_fill(b.data(), 6, ZetFormat_RGB16, 200, 100, 50);
    EXPECT_EQ(b, (std::vector<uint8_t>{0x26, 0xCB, 0x26, 0xCB, 0x26, 0xCB, kCanary, kCanary}));
    // Five bytes hold two whole 16-bit pixels. The odd byte is not written, so bytes 4 and 5 keep
    // 0x26, 0xCB from the fill before; the buffer is reused to show that.
    zetcom_fill(b.data(), 5, ZetFormat_BGR16, 200, 100, 50);
    EXPECT_EQ(b, (std::vector<uint8_t>{0x39, 0x33, 0x39, 0x33, 0x26, 0xCB, kCanary, kCanary}));
}

TEST(Fill, TwentyFourBitFillsKeepPixelOrderInTheRemainder) {
    std::vector<uint8_t> b(9, kCanary);
    // Unlike the 16-bit fills, a 24-bit fill uses up the full length: the seventh byte gets the
    // first component of a third pixel, blue 3.
    zetcom_fill(b.data(), 7, ZetFormat_BGR24, 1, 2, 3);
    EXPECT_EQ(b, (std::vector<uint8_t>{3, 2, 1, 3, 2, 1, 3, kCanary, kCanary}));
    zetcom_fill(b.data(), 6, ZetFormat_RGB24, 10, 20, 30);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 6), (std::vector<uint8_t>{10, 20, 30, 10, 20, 30}));
    // 12 bytes is the shortest run holding both whole pixels and whole 32-bit words. Five such
    // runs and 5 more bytes leave a remainder of one pixel and two components, and the pattern
    // must continue through it.
    std::vector<uint8_t> big(12 * 5 + 5, kCanary);
    zetcom_fill(big.data(), int32_t(big.size()), ZetFormat_RGB24, 7, 8, 9);
    for (size_t i = 0; i < big.size(); ++i) EXPECT_EQ(big[i], 7 + i % 3) << i;
}

TEST(Fill, IndexedAndArgbFormatsUseTheirPacking) {
    std::vector<uint8_t> b(10, kCanary);
    zetcom_fill(b.data(), 3, ZetFormat_RGB4, 255, 255, 255);
    EXPECT_EQ(b[0], 0xFF);
    // The length is in bytes, not pixels: three bytes take six 4-bit pixels, and the colour's
    // nibble 3 appears twice in each, giving 0x33.
    zetcom_fill(b.data(), 3, ZetFormat_RGB4, 200, 100, 50);
    EXPECT_EQ(b[2], 0x33);
    zetcom_fill(b.data(), 2, ZetFormat_RGB8, 200, 100, 50);
    EXPECT_EQ(b[1], 0xD9);
    // Two whole pixels fit into 10 bytes. Bytes 8 and 9 still hold the canary because the earlier
    // fills reached no further than byte 2.
    zetcom_fill(b.data(), 10, ZetFormat_ARGB32, 1, 2, 3);
    EXPECT_EQ(b, (std::vector<uint8_t>{255, 1, 2, 3, 255, 1, 2, 3, kCanary, kCanary}));
}

// The YUV ids reach their fills: packed 4:2:2 over whole 4-byte groups.
TEST(Fill, YuvFormatsReachTheirFills) {
    std::vector<uint8_t> b(12, kCanary);
    // Ten bytes contain two whole 4-byte groups, so 8 are written. Black is luma 16 with neutral
    // chroma 128, luma first.
    zetcom_fill(b.data(), 10, ZetFormat_YUY2, 0, 0, 0);
    EXPECT_EQ(b, (std::vector<uint8_t>{16, 128, 16, 128, 16, 128, 16, 128, kCanary, kCanary, kCanary, kCanary}));
    // One group fits into 7 bytes, chroma first. White gives chroma 130 rather than 128, so the
    // exact integer result is pinned, not the ideal one. Byte 4 is still 16 from the black fill.
    zetcom_fill(b.data(), 7, ZetFormat_2VUY, 255, 255, 255);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 5), (std::vector<uint8_t>{130, 235, 130, 235, 16}));
    // Three bytes of luma are written; the fourth 235 was left there by the 2VUY fill.
    zetcom_fill(b.data(), 3, ZetFormat_Y8, 255, 255, 255);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 5), (std::vector<uint8_t>{235, 235, 235, 235, 16}));
    std::vector<uint8_t> planar(12, kCanary);
    // No dimensions are passed, so the planes follow from the length alone: 12 bytes split into 8
    // luma, 2 U and 2 V, here 82, 91 and 240 for pure red.
    zetcom_fill(planar.data(), 12, ZetFormat_I420, 255, 0, 0);
    EXPECT_EQ(planar, (std::vector<uint8_t>{82, 82, 82, 82, 82, 82, 82, 82, 91, 91, 240, 240}));
}

// The log hook is a plain function pointer and cannot capture a local vector, so the target goes
// through this global. It is null outside the one test that collects, and FillLog then drops the
// text.
std::vector<std::string>* fillLog = nullptr;
void FillLog(int32_t level, const char* text) {
    if (fillLog) fillLog->push_back(std::to_string(level) + ":" + text);
}

TEST(Fill, UnsupportedIdsLogOnceAndZeroTheBuffer) {
    std::vector<std::string> lines;
    fillLog = &lines;
    // Hook and level are shared by the whole process, so both are saved here and put back before
    // the ASSERT below, which would otherwise leave the function with them still changed.
    const auto savedProc = zetcom_log_proc.load();
    const auto savedLevel = zetcom_log_level.load();
    zetcom_log_proc = FillLog;
    zetcom_log_level = 3;
    for (uint32_t id : {uint32_t(ZetFormat_CRGB24), uint32_t(ZetFormat_C2VUY), 0x0E00u}) {
        std::vector<uint8_t> b(16, kCanary);
        // The top bit is set to show that the message prints the full format word, while the
        // choice of fill goes by the id.
        zetcom_fill(b.data(), 16, id | 0x80000000u, 1, 2, 3);
        EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; }));
    }
    // The message has level 3, so with the limit at 2 this further fill must add no line; the
    // count of three below depends on it.
    zetcom_log_level = 2;
    std::vector<uint8_t> b(4, kCanary);
    zetcom_fill(b.data(), 4, 0x0E00, 1, 2, 3);
    zetcom_log_proc = savedProc;
    zetcom_log_level = savedLevel;
    // Must be cleared before lines goes out of scope, or the global would point at a destroyed
    // vector.
    fillLog = nullptr;
    // ASSERT rather than EXPECT, since the checks below index into the vector.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "3:zetcom_fill: unsupported format 0x80000600\n");
    EXPECT_EQ(lines[2], "3:zetcom_fill: unsupported format 0x80000e00\n");
}

// ---------------------------------------------------------------------------
// Imbrex_ConvertFrame

TEST(ConvertFrame, EqualIdsKeepOnlyTheLowSixteenBits) {
    // Crop and mode stay zero in this record: with equal ids the call succeeds without usable
    // image dimensions and changes just the format word.
    uint8_t pixels[8] = {};
    ioctl_grabframe2 f{};
    f.buffer = pixels;
    f.buffer_len = 8;
    f.format = ZetFormat_YUY2 | 0x80310000u;
    f.image_len = 8;
    EXPECT_TRUE(Imbrex_ConvertFrame(&f, ZetFormat_YUY2));
    EXPECT_EQ(f.format, uint32_t(ZetFormat_YUY2));
}

TEST(ConvertFrame, RefusesCompressedFormsAndOtherSources) {
    uint8_t pixels[8] = {};
    ioctl_grabframe2 f{};
    f.buffer = pixels;
    f.buffer_len = 8;
    f.image_len = 8;
    f.format = ZetFormat_CYUY2;
    EXPECT_FALSE(Imbrex_ConvertFrame(&f, ZetFormat_YUY2));
    f.format = ZetFormat_YUY2;
    EXPECT_FALSE(Imbrex_ConvertFrame(&f, ZetFormat_C2VUY));
    f.format = ZetFormat_RGB24;
    // zetcom_convert accepts RGB24 to RGB16, but the frame function takes a narrower set of
    // sources and refuses it.
    EXPECT_FALSE(Imbrex_ConvertFrame(&f, ZetFormat_RGB16));
    f.format = ZetFormat_YUY2;
    EXPECT_FALSE(Imbrex_ConvertFrame(&f, ZetFormat_ARGB32));
    EXPECT_EQ(f.format, uint32_t(ZetFormat_YUY2));
    EXPECT_FALSE(Imbrex_ConvertFrame(nullptr, ZetFormat_RGB16));
}

// The record borrows the vector's storage, so the vector must outlive it and must not be resized
// meanwhile. The length assumes 2 bytes per pixel whatever format is passed: 4 x 2 gives 16.
ioctl_grabframe2 YuyvFrame(std::vector<uint8_t>& pixels, int32_t w, int32_t h, uint32_t format) {
    ioctl_grabframe2 f{};
    f.buffer = pixels.data();
    f.buffer_len = uint32_t(pixels.size());
    f.format = format;
    f.crop = {0, 0, w, h};
    f.mode = {w, h, 60000};
    f.image_len = uint32_t(w * h * 2);
    return f;
}

struct FrameCase {
    uint32_t want;
    // Eight pixels: 4 bytes at 4 bits each, 8 at one byte, 16 at two. None exceeds the 16 source
    // bytes, so the frame can be converted where it lies.
    uint32_t length; // image length after the conversion, of a 4 x 2 frame
    PackedFn reference;
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << "YUY2 to " << test_names::FormatName(c.want) << ", " << c.length << " bytes";
}

class ConvertFrameTarget : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ConvertFrameTarget, ConvertsInPlaceAndSetsTheLength) {
    const FrameCase& c = GetParam();
    std::vector<uint8_t> pixels = RandomBytes(16, 11);
    std::vector<uint8_t> expect(16, 0);
    // Has to run before the frame is converted, because that call overwrites pixels, the only copy
    // of the source.
    c.reference(expect.data(), pixels.data(), 16);
    ioctl_grabframe2 f = YuyvFrame(pixels, 4, 2, ZetFormat_YUY2);
    ASSERT_TRUE(Imbrex_ConvertFrame(&f, c.want));
    EXPECT_EQ(f.format, c.want);
    EXPECT_EQ(f.image_len, c.length);
    // For the smaller targets the tail of the buffer may still hold YUY2 bytes, so the comparison
    // stops at the new image length.
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.begin() + c.length, expect.begin()));
}

INSTANTIATE_TEST_SUITE_P(Targets, ConvertFrameTarget,
                         ::testing::Values(FrameCase{ZetFormat_RGB4, 4, zetcom_convertYUY2toRGB4},
                                           FrameCase{ZetFormat_RGB8, 8, zetcom_convertYUY2toRGB8},
                                           FrameCase{ZetFormat_RGB16, 16, zetcom_convertYUY2toRGB16},
                                           FrameCase{ZetFormat_BGR16, 16, zetcom_convertYUY2toBGR16},
                                           FrameCase{ZetFormat_2VUY, 16, zetcom_convertYUY2to2VUY}),
                         [](const auto& info) { return "YUY2to" + test_names::FormatName(info.param.want); });

TEST(ConvertFrame, DifferingRowOrderFlipsWhileConverting) {
    // With three rows the flip swaps the outer two and leaves the middle one in place, so an odd
    // row count is covered.
    std::vector<uint8_t> pixels = RandomBytes(4 * 3 * 2, 12);
    std::vector<uint8_t> plain(pixels.size());
    zetcom_convertYUY2toRGB16(plain.data(), pixels.data(), int32_t(pixels.size()));
    ioctl_grabframe2 f = YuyvFrame(pixels, 4, 3, ZetFormat_YUY2);
    // The row-order flag is in the wanted format but not in the frame's, and this difference
    // triggers the flip. It is an instruction for the call, not kept: the resulting format is the
    // bare id.
    ASSERT_TRUE(Imbrex_ConvertFrame(&f, ZetFormat_RGB16 | ZetFormat_BottomUp));
    EXPECT_EQ(f.format, uint32_t(ZetFormat_RGB16));
    // Each row is 4 pixels of 2 bytes. Output row 0 must equal row 2 of the unflipped conversion,
    // bytes 16 to 23.
    for (int row = 0; row < 3; ++row)
        EXPECT_TRUE(std::equal(pixels.begin() + row * 8, pixels.begin() + row * 8 + 8, plain.begin() + (2 - row) * 8))
            << row;
}

// The flip finds its rows from the crop, and 4000 x 4000 would reach far outside a 16-byte buffer.
// A negative width must fail as well, and both before any byte is written, since pixels and format
// are compared afterwards.
TEST(ConvertFrame, FlipRefusesACropLargerThanTheImage) {
    std::vector<uint8_t> pixels = RandomBytes(16, 13);
    const auto before = pixels;
    ioctl_grabframe2 f = YuyvFrame(pixels, 4, 2, ZetFormat_YUY2);
    f.crop = {0, 0, 4000, 4000};
    EXPECT_FALSE(Imbrex_ConvertFrame(&f, ZetFormat_BGR16 | ZetFormat_BottomUp));
    f.crop = {0, 0, -4, 2};
    EXPECT_FALSE(Imbrex_ConvertFrame(&f, ZetFormat_BGR16 | ZetFormat_BottomUp));
    EXPECT_EQ(pixels, before);
    EXPECT_EQ(f.format, uint32_t(ZetFormat_YUY2));
}

TEST(ConvertFrame, RefusesAnImageLengthBeyondTheBuffer) {
    std::vector<uint8_t> pixels = RandomBytes(16, 14);
    ioctl_grabframe2 f = YuyvFrame(pixels, 4, 2, ZetFormat_YUY2);
    // The buffer length stays 16, so the claimed image is twice what the memory holds, although
    // crop and mode are consistent.
    f.image_len = 32;
    EXPECT_FALSE(Imbrex_ConvertFrame(&f, ZetFormat_RGB16));
}

}  // namespace
