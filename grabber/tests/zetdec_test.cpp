// Compressed-frame decoder: header accessors, frames built byte by byte
// (raw packets, deltas and runs, sweeps, fields), refused headers, round trips
// through the separate test encoder for every output layout, sweep count,
// interlacing and key/delta sequence, including output-format switches.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/shared/tests/format_names.h"
#include "common/shared/tests/test_util.h"
#include "common/shared/zetcom_dbgprint.h"
#include "grabber/zetdec.h"
#include "sim/zetenc.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Frames built by hand ----

void PutU32(Bytes& b, size_t at, uint32_t v)
{
    // Writes the lowest byte first whatever the host's byte order; 256 becomes 00 01 00 00.
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// Builds a compressed frame: a 64-byte header, then packets with a 4-byte header each. The calls
// chain, and Done comes last because only it writes the data length into the header; until then
// that field is zero.
struct FrameBuilder {
    Bytes bytes = Bytes(64, 0);

    FrameBuilder(uint32_t width, uint32_t height, uint32_t cformat, uint32_t flags)
    {
        // The header opens with the word 256. In the flags the low bits are the sweep count, 0x04
        // marks two fields and 0x10 a key frame, so 0x11 is a key frame in one sweep.
        PutU32(bytes, 0, 256);
        PutU32(bytes, 12, width);
        PutU32(bytes, 16, height);
        PutU32(bytes, 32, flags);
        PutU32(bytes, 36, cformat);
    }
    // A packet with the payload padded to 1024 bytes.
    FrameBuilder& Packet(int id, uint16_t chunk, const Bytes& payload)
    {
        Bytes full = payload;
        full.resize(1024, 0);
        return RawPacket(id, chunk, full);
    }
    FrameBuilder& RawPacket(int id, uint16_t chunk, const Bytes& payload)
    {
        // The size is split: its low eight bits fill the first byte and the next four share the
        // second byte with the id. A raw packet (id 3) of 1024 bytes starts 00 34; sizes above
        // 4095 do not fit. The chunk number follows, low byte first.
        bytes.push_back(uint8_t(payload.size() & 0xFF));
        bytes.push_back(uint8_t(id << 4 | ((payload.size() >> 8) & 0x0F)));
        bytes.push_back(uint8_t(chunk & 0xFF));
        bytes.push_back(uint8_t(chunk >> 8));
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return *this;
    }
    // Raw packets carrying `stream` (3-byte units) from chunk 0 on.
    FrameBuilder& RawStream(const Bytes& stream)
    {
        // Chunk n carries the stream's bytes from n * 1024 on. The last piece is padded with zeros
        // by Packet, so a 48-byte picture travels with 976 zeros that the decoder has to drop at
        // the picture's end.
        for (size_t off = 0, chunk = 0; off < stream.size(); off += 1024, ++chunk)
            Packet(3, uint16_t(chunk), Bytes(stream.begin() + off, stream.begin() + std::min(off + 1024, stream.size())));
        return *this;
    }
    // Ends the frame with an end packet. Without one, the last packet may be
    // short (a short packet followed by an end packet would take the end
    // packet's bytes as payload).
    Bytes Done(bool endPacket = true)
    {
        // The end packet has id 13 and no payload, so it adds just its 4 header bytes.
        if (endPacket) RawPacket(13, 0, {});
        // The length field leaves out the 64 header bytes: a frame with nothing but an end packet
        // is 68 bytes long and announces 4.
        PutU32(bytes, 40, uint32_t(bytes.size() - 64));
        return bytes;
    }
};

// Owns an encoder; failed assertions return early without leaking it.
struct Encoder {
    // The deleter is a function pointer and has no default, so it must be handed over with the
    // pointer. Creation can yield null, which the tests check through e.
    std::unique_ptr<zetenc_context, void (*)(zetenc_context*)> e;
    Encoder(uint32_t form, uint32_t w, uint32_t h) : e(zetenc_create(form, w, h), zetenc_delete) {}
    operator zetenc_context*() const { return e.get(); }
};

// Owns one decoder context. The context keeps the reference picture that delta frames build on, so
// the frames of a stream must pass through the same Decoder in order. The destructor frees the
// context, so a copy of the struct would free it twice.
struct Decoder {
    zetdec_context* ctx = zetdec_init_context();
    ~Decoder() { zetdec_deinit_context(ctx); }
    // The result is the number of frame bytes used, 0 for a refused frame, or a code such as
    // ZETDEC_BAD_PACKET for damaged packets.
    int64_t Decode(const Bytes& frame, Bytes& out)
    {
        return zetdec_decompress_frame(ctx, frame.data(), frame.size(), out.data(), out.size());
    }
};

// Captures the decoder's log lines (level 3 switched on).
struct LogCapture {
    // The log hook is a plain function without a context argument, so the lines are collected in a
    // static list. That allows one capture at a time.
    static inline std::vector<std::string> lines;
    // The member initialisers run before the constructor's body, so the old hook and level are
    // saved before they are replaced; the destructor puts them back even when an assertion leaves
    // the test early.
    zetcom_log_proc_t oldProc = zetcom_log_proc.load();
    int32_t oldLevel = zetcom_log_level.load();
    static void Capture(int32_t, const char* text) { lines.emplace_back(text); }
    LogCapture()
    {
        lines.clear();
        zetcom_log_proc = &Capture;
        zetcom_log_level = 3;
    }
    ~LogCapture()
    {
        zetcom_log_proc = oldProc;
        zetcom_log_level = oldLevel;
    }
};

// ---- Header accessors ----

TEST(ZetDecHeader, AccessorsReadLittleEndianFields)
{
    // Gives the header fields different values, so an accessor reading a neighbouring field would
    // be found out.
    Bytes h(64, 0);
    PutU32(h, 0, 256);
    PutU32(h, 4, 16);
    PutU32(h, 8, 8);
    PutU32(h, 12, 1280);
    PutU32(h, 16, 720);
    PutU32(h, 20, 1920);
    PutU32(h, 24, 1080);
    PutU32(h, 28, 59940);
    PutU32(h, 32, 0x02 | 0x10 | 0x20);
    PutU32(h, 36, 0x700);
    PutU32(h, 40, 123456);
    // Bytes 48 to 55 become 0x11, 0x22 up to 0x88; read with the lowest byte first they form
    // 0x8877665544332211.
    for (int i = 0; i < 8; ++i) h[48 + i] = uint8_t(0x11 * (i + 1));

    zetdec_context* ctx = nullptr; // accessors do not need a context
    EXPECT_EQ(zetdec_get_minheaderlen(), 64u);
    EXPECT_EQ(zetdec_get_headerlen(ctx, h.data()), 64u);
    EXPECT_EQ(zetdec_get_framelen(ctx, h.data()), 123456u);
    EXPECT_EQ(zetdec_get_cpalette(ctx, h.data()), 0x700u);
    EXPECT_EQ(zetdec_get_palette(ctx, h.data()), uint32_t(ZetFormat_YUY2));
    EXPECT_EQ(zetdec_get_timestamp(ctx, h.data()), 0x8877665544332211ull);
    EXPECT_EQ(zetdec_get_UINT64(h.data() + 48), 0x8877665544332211ull);
    zet_rect r{};
    // The frame rectangle comes from offsets 4 to 16 and is the coded part of the picture; the
    // video mode from offsets 20 to 28 is the whole signal, so 1280 x 720 and 1920 x 1080 are both
    // right here.
    zetdec_get_frameres(ctx, h.data(), &r);
    EXPECT_EQ(r.x, 16);
    EXPECT_EQ(r.y, 8);
    EXPECT_EQ(r.width, 1280);
    EXPECT_EQ(r.height, 720);
    ioctl_videomode m{};
    zetdec_get_videomode(ctx, h.data(), &m);
    EXPECT_EQ(m.width, 1920);
    EXPECT_EQ(m.height, 1080);
    EXPECT_EQ(m.vfreq, 59940);
    EXPECT_EQ(zetdec_get_interlaces(ctx, h.data()), 2u);
    EXPECT_TRUE(zetdec_is_keyframe(ctx, h.data()));
    EXPECT_TRUE(zetdec_is_ordered(ctx, h.data()));
    // The size follows the frame rectangle and the default output: 1280 x 720 pixels at 2 bytes
    // for YUY2.
    EXPECT_EQ(zetdec_get_decompressed_framelen(ctx, h.data()), 1280u * 720u * 2u);

    PutU32(h, 32, 0x01);
    EXPECT_FALSE(zetdec_is_keyframe(ctx, h.data()));
    EXPECT_FALSE(zetdec_is_ordered(ctx, h.data()));
    // A first word other than 256 makes the header length 0, which is how a caller learns that the
    // bytes are not a frame header.
    PutU32(h, 0, 257);
    EXPECT_EQ(zetdec_get_headerlen(ctx, h.data()), 0u);
}

// The four compressed forms each have an uncompressed layout used when no output was chosen. An id
// without a mapping, 0x500 here, comes back unchanged.
TEST(ZetDecHeader, CompressedIdsMapToTheirDefaultOutputs)
{
    EXPECT_EQ(zetdec_cpalette_to_palette(0x600), uint32_t(ZetFormat_RGB24));
    EXPECT_EQ(zetdec_cpalette_to_palette(0x700), uint32_t(ZetFormat_YUY2));
    EXPECT_EQ(zetdec_cpalette_to_palette(0x900), uint32_t(ZetFormat_BGR24));
    EXPECT_EQ(zetdec_cpalette_to_palette(0xD00), uint32_t(ZetFormat_2VUY));
    EXPECT_EQ(zetdec_cpalette_to_palette(0x500), 0x500u);
}

TEST(ZetDecHeader, DecompressedLengthDoesNotWrapAt32Bits)
{
    // 65536 x 65536 pixels at 3 bytes are 3 x 2^32 bytes, a product whose low 32 bits are all
    // zero. Only the header is read, so the frame needs no picture.
    Bytes h = FrameBuilder(0x10000, 0x10000, 0x600, 0x11).Done();
    EXPECT_EQ(zetdec_get_decompressed_framelen(nullptr, h.data()), 3ull << 32);
}

// A compressed form, a requested output layout and whether the decoder must agree to it.
struct PaletteCase {
    uint32_t cformat;
    uint32_t format;
    bool accepted;
};

void PrintTo(const PaletteCase& c, std::ostream* os)
{
    *os << test_names::FormatName(c.cformat) << " to " << test_names::FormatName(c.format)
        << (c.accepted ? ": accepted" : ": refused");
}

class ZetDecSetPalette : public testing::TestWithParam<PaletteCase> {};

TEST_P(ZetDecSetPalette, AcceptsOnlyWhatTheFormCanProduce)
{
    const PaletteCase& c = GetParam();
    Decoder d;
    Bytes h = FrameBuilder(4, 2, c.cformat, 0x11).Done();
    EXPECT_EQ(zetdec_set_palette(d.ctx, h.data(), h.size(), c.format), c.accepted);
    // An accepted request is stored with its low 16 bits only, so ARGB32 with extra bits at
    // 0x00110000 is kept as plain ARGB32. A refused request leaves the 0 of a new context.
    EXPECT_EQ(d.ctx->outFormat, c.accepted ? (c.format & 0xFFFF) : 0u);
}

// The RGB forms give their own byte order or ARGB32, but not each other's order. The YUV forms
// give the two packed layouts, the two planar ones and plain luma; NV12 is refused even though it
// is YUV.
INSTANTIATE_TEST_SUITE_P(Table, ZetDecSetPalette,
                         testing::Values(PaletteCase{0x600, ZetFormat_RGB24, true},
                                         PaletteCase{0x600, ZetFormat_ARGB32, true},
                                         PaletteCase{0x600, ZetFormat_BGR24, false},
                                         PaletteCase{0x900, ZetFormat_BGR24, true},
                                         PaletteCase{0x900, ZetFormat_ARGB32 | 0x00110000, true},
                                         PaletteCase{0x900, ZetFormat_RGB24, false},
                                         PaletteCase{0x700, ZetFormat_YUY2, true},
                                         PaletteCase{0x700, ZetFormat_YV12, true},
                                         PaletteCase{0x700, ZetFormat_2VUY, true},
                                         PaletteCase{0x700, ZetFormat_Y8, true},
                                         PaletteCase{0x700, ZetFormat_I420, true},
                                         PaletteCase{0x700, ZetFormat_ARGB32, false},
                                         PaletteCase{0x700, ZetFormat_NV12, false},
                                         PaletteCase{0xD00, ZetFormat_2VUY, true},
                                         PaletteCase{0xD00, ZetFormat_YUY2, true},
                                         PaletteCase{0xD00, ZetFormat_RGB24, false},
                                         PaletteCase{0x100, ZetFormat_YUY2, false}),
                         [](const auto& info) {
                             return test_names::FormatName(info.param.cformat) + "To" +
                                    test_names::FormatName(info.param.format);
                         });

// ---- Frames built by hand: packets, runs, sweeps and fields ----

Bytes Pattern(size_t size, uint32_t seed)
{
    // Pseudo-random bytes from a fixed seed. The engine's output is laid down by the C++ standard,
    // so a failure repeats with the same bytes on any machine.
    Bytes b(size);
    std::mt19937 rng(seed);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

TEST(ZetDecHandBuilt, KeyFrameOfRawPacketsDecodesToThoseBytesAndEmptyDeltaRepeatsIt)
{
    // The picture is 921600 bytes, exactly 900 packets of 1024, so no padding is involved.
    const uint32_t w = 640, h = 480;
    const Bytes picture = Pattern(w * h * 3, 1);
    // One sweep: unit k is pixel k, its bytes are the pixel's bytes 0, 1, 2.
    const Bytes key = FrameBuilder(w, h, 0x600, 0x10 | 1).RawStream(picture).Done();
    Decoder d;
    Bytes out(picture.size(), 0xEE);
    EXPECT_EQ(d.Decode(key, out), int64_t(key.size()));
    EXPECT_EQ(out, picture);

    // A delta frame without packets changes nothing. Its output buffer is filled with 0x55, so the
    // picture can only have come from the decoder's reference.
    const Bytes delta = FrameBuilder(w, h, 0x600, 1).Done();
    Bytes again(picture.size(), 0x55);
    EXPECT_EQ(d.Decode(delta, again), int64_t(delta.size()));
    EXPECT_EQ(again, picture);
}

// A delta stream is a list of bytes added to successive samples of one component. After two equal
// bytes comes a count of further repeats, so 5, 5, 3 stands for five samples that gain 5. "added"
// is the same stream written out.
struct DeltaCase {
    const char* name;
    Bytes deltas;
    Bytes added; // what each sample gains, from sample 0 on
};

void PrintTo(const DeltaCase& c, std::ostream* os)
{
    *os << "deltas";
    // Printed as numbers; a uint8_t would go to the stream as a character.
    for (uint8_t b : c.deltas) *os << ' ' << int(b);
}

class ZetDecDeltas : public testing::TestWithParam<DeltaCase> {};

// Sets a reference with a key frame, sends the deltas for the middle component alone, and compares
// all three bytes of each pixel with reference plus delta.
TEST_P(ZetDecDeltas, RunLengthBytesAddToConsecutiveSamples)
{
    const DeltaCase& c = GetParam();
    const uint32_t w = 8, h = 2;
    const Bytes picture = Pattern(w * h * 3, 2);
    Decoder d;
    Bytes out(picture.size());
    ASSERT_GT(d.Decode(FrameBuilder(w, h, 0x600, 0x11).RawStream(picture).Done(), out), 0);
    // Component 1 of RGB24 is byte 1 of each pixel.
    const Bytes delta = FrameBuilder(w, h, 0x600, 1).RawPacket(1, 0, c.deltas).Done(false);
    // The frame was closed without an end packet because its payload is shorter than 1024 bytes.
    ASSERT_GT(d.Decode(delta, out), 0);
    for (uint32_t p = 0; p < w * h; ++p) {
        // Samples beyond the listed ones must stay as they were, so their expected gain is 0.
        const uint8_t add = p < c.added.size() ? c.added[p] : 0;
        EXPECT_EQ(out[3 * p + 1], uint8_t(picture[3 * p + 1] + add)) << "pixel " << p;
        // The first and third byte belong to other components and must not move.
        EXPECT_EQ(out[3 * p], picture[3 * p]);
        EXPECT_EQ(out[3 * p + 2], picture[3 * p + 2]);
    }
}

// In 7, 9, 9, 0, 4 the 0 is a count, so the stretch is 7, 9, 9, 4. In 2, 2, 1, 2, 3 the run gives
// three 2s and the next 2 is a new literal that does not pair with them. In 1, 1, 255, 9 the run
// asks for 257 samples where 16 exist; it stops at the sixteenth and the 9 finds no sample.
INSTANTIATE_TEST_SUITE_P(
    Table, ZetDecDeltas,
    testing::Values(DeltaCase{"TwoLiteralsAndARunOfThree", {5, 5, 3}, {5, 5, 5, 5, 5}},
                    DeltaCase{"RunOfLengthZero", {7, 9, 9, 0, 4}, {7, 9, 9, 4}},
                    DeltaCase{"ZeroRunOnlyMoves", {0, 0, 3, 1}, {0, 0, 0, 0, 0, 1}},
                    DeltaCase{"NewPairNeededAfterARun", {2, 2, 1, 2, 3}, {2, 2, 2, 2, 3}},
                    DeltaCase{"DeltasWrapModulo256", {200, 100}, {200, 100}},
                    DeltaCase{"RunStopsAtTheEndOfTheComponent", {1, 1, 255, 9}, Bytes(16, 1)}),
    test_names::ByName());

// Splits a pair of equal deltas over two packets. The decoder must carry both its sample position
// and the last delta from one packet of a component to the next.
TEST(ZetDecHandBuilt, DeltaStretchContinuesInTheNextPacketOfTheSameId)
{
    const uint32_t w = 700, h = 2; // 1400 samples: more than one packet of literals
    Bytes deltas;
    for (int i = 0; i < 1030; ++i) deltas.push_back(uint8_t(i % 2 ? 3 : 4));
    // The pair 6, 6 straddles the packet boundary; its count is in packet two.
    deltas[1023] = 6;
    // Drops the surplus literals so that the first packet is full and its last byte is the 6 at
    // index 1023.
    deltas.resize(1024);
    // The leading 6 completes the pair, 2 is its count and 1 a literal. Samples 1023 to 1026 thus
    // get 6 and sample 1027 gets 1.
    Bytes second = {6, 2, 1};
    FrameBuilder f(w, h, 0x600, 1);
    f.Packet(1, 0, deltas).RawPacket(1, 1, second);
    Decoder d;
    Bytes out(w * h * 3, 0);
    // No key frame came before, so the deltas are added to a zero picture and the output shows
    // them directly.
    ASSERT_GT(d.Decode(f.Done(false), out), 0);
    for (int p = 0; p < 1023; ++p) ASSERT_EQ(out[3 * p + 1], p % 2 ? 3 : 4) << p;
    for (int p = 1023; p < 1027; ++p) EXPECT_EQ(out[3 * p + 1], 6) << p;
    EXPECT_EQ(out[3 * 1027 + 1], 1);
    EXPECT_EQ(out[3 * 1028 + 1], 0);
}

// Pixel order of n sweeps over N pixels: sweep s takes s, s + n, ...
std::vector<uint32_t> SweepPixels(uint32_t pixels, uint32_t n)
{
    // For 8 pixels and 3 sweeps the order is 0, 3, 6, then 1, 4, 7, then 2, 5. Entry k is the
    // pixel that receives the k-th unit or sample of the stream.
    std::vector<uint32_t> order;
    for (uint32_t s = 0; s < n; ++s)
        for (uint32_t p = s; p < pixels; p += n) order.push_back(p);
    return order;
}

struct SweepCase {
    uint32_t w, h, sweeps;
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.w << "x" << c.h << ", " << c.sweeps << " sweeps"; }

class ZetDecSweeps : public testing::TestWithParam<SweepCase> {};

// Sends a key frame as one raw stream in sweep order and looks each unit up at the pixel that
// SweepPixels gives for it.
TEST_P(ZetDecSweeps, RawUnitsFillTheSweepsInOrder)
{
    const SweepCase& c = GetParam();
    const uint32_t pixels = c.w * c.h;
    const Bytes units = Pattern(pixels * 3, 3);
    Decoder d;
    Bytes out(pixels * 3, 0);
    ASSERT_GT(d.Decode(FrameBuilder(c.w, c.h, 0x600, 0x10 | c.sweeps).RawStream(units).Done(), out), 0);
    const auto order = SweepPixels(pixels, c.sweeps);
    for (uint32_t k = 0; k < pixels; ++k)
        for (int b = 0; b < 3; ++b) ASSERT_EQ(out[3 * order[k] + b], units[3 * k + b]) << "unit " << k;
}

// The same order for deltas: when a sweep runs past the last pixel, the next sample belongs to the
// start of the following sweep, not to the pixel after.
TEST_P(ZetDecSweeps, DeltaSweepsWrapToTheirOwnStart)
{
    const SweepCase& c = GetParam();
    const uint32_t pixels = c.w * c.h;
    // Literal deltas 1, 2, 3, ... (never two equal in a row) on component 0.
    Bytes deltas;
    // The values run from 1 to 250 and start again at 1, so no two neighbours are equal and no
    // byte is taken for a run count.
    for (uint32_t k = 0; k < pixels; ++k) deltas.push_back(uint8_t(k % 250 + 1));
    FrameBuilder f(c.w, c.h, 0x600, c.sweeps);
    for (size_t off = 0, chunk = 0; off < deltas.size(); off += 1024, ++chunk)
        f.Packet(0, uint16_t(chunk), Bytes(deltas.begin() + off, deltas.begin() + std::min(off + 1024, deltas.size())));
    Decoder d;
    Bytes out(pixels * 3, 0);
    ASSERT_GT(d.Decode(f.Done(), out), 0);
    const auto order = SweepPixels(pixels, c.sweeps);
    // Component 0 of the 0x600 form is the third byte of an RGB24 pixel, hence the + 2.
    for (uint32_t k = 0; k < pixels; ++k) ASSERT_EQ(out[3 * order[k] + 2], deltas[k]) << "sample " << k;
}

// The sizes cover sweeps of unequal length (5 x 3 in two sweeps has 8 and 7 pixels) and sweeps
// without pixels (2 x 1 and 1 x 1 in three). 641 x 3 and 640 x 4 need more than one packet, so a
// sweep may cross from one packet into the next.
INSTANTIATE_TEST_SUITE_P(Table, ZetDecSweeps,
                         testing::Values(SweepCase{8, 4, 2}, SweepCase{5, 3, 2}, SweepCase{5, 3, 3},
                                         SweepCase{7, 5, 3}, SweepCase{2, 1, 3}, SweepCase{1, 1, 3},
                                         SweepCase{641, 3, 3}, SweepCase{640, 4, 1}),
                         [](const testing::TestParamInfo<SweepCase>& i) {
                             return test_names::Cat(test_names::Size(i.param.w, i.param.h),
                                                    std::to_string(i.param.sweeps) + "Sweeps");
                         });

// Sends half of the units of a two-sweep key frame. The pixels of the first sweep must be right,
// while the second sweep comes out as 0, both from the packet's zero padding and from the zero
// picture a new decoder starts with.
TEST(ZetDecHandBuilt, TwoSweepYuy2KeyFrameStoppingAfterTheFirstSweep)
{
    const uint32_t w = 8, h = 2, pixels = w * h;
    // Units of the first sweep only: pixels 0, 2, 4, ... Each carries (U, Y, V).
    const Bytes units = Pattern(pixels / 2 * 3, 4);
    Decoder d;
    Bytes out(pixels * 2, 0);
    ASSERT_GT(d.Decode(FrameBuilder(w, h, 0x700, 0x10 | 2).RawStream(units).Done(), out), 0);
    // Unit j of the first sweep belongs to pixel 2j, and its luma is the middle byte of the unit.
    // In YUY2 the luma of pixel p is at byte 2p.
    for (uint32_t j = 0; j < pixels / 2; ++j) {
        EXPECT_EQ(out[2 * (2 * j)], units[3 * j + 1]) << "Y of pixel " << 2 * j;
        EXPECT_EQ(out[2 * (2 * j + 1)], 0) << "Y of pixel " << 2 * j + 1;
    }
    for (uint32_t pair = 0; pair < pixels / 2; ++pair) {
        // Pairs with an odd number get their chroma in the second sweep. Pair 2, for example,
        // takes U from unit 2 (byte 6 of the stream) and V from unit 3 (byte 11).
        const bool even = pair % 2 == 0;
        // Pair 2t takes U from unit 2t and V from unit 2t + 1.
        EXPECT_EQ(out[4 * pair + 1], even ? units[3 * pair + 0] : 0) << "U of pair " << pair;
        EXPECT_EQ(out[4 * pair + 3], even ? units[3 * (pair + 1) + 2] : 0) << "V of pair " << pair;
    }
}

// The coded chroma has full height, while I420 has half. The test gives each chroma row its own
// values to see which rows survive.
TEST(ZetDecHandBuilt, CYuy2AsI420UsesEverySecondChromaRowOfThePatches)
{
    const uint32_t w = 8, h = 4, cw = w / 2;
    Bytes deltas; // U grid: half width, full height, values never equal neighbours
    // Row r holds 16r + 1 to 16r + 4, so a value tells its row and column, and as no two
    // neighbours are equal there are no runs.
    for (uint32_t r = 0; r < h; ++r)
        for (uint32_t x = 0; x < cw; ++x) deltas.push_back(uint8_t(r * 16 + x + 1));
    Decoder d;
    Bytes h0 = FrameBuilder(w, h, 0x700, 1).Done();
    // The output layout is chosen before the first frame; the header passed along tells the
    // decoder which compressed form the layout has to suit.
    ASSERT_TRUE(zetdec_set_palette(d.ctx, h0.data(), h0.size(), ZetFormat_I420));
    Bytes out(w * h * 3 / 2, 0xAA);
    // Packet id 2 carries the U component here; luma and V get no packets.
    ASSERT_GT(d.Decode(FrameBuilder(w, h, 0x700, 1).RawPacket(2, 0, deltas).Done(false), out), 0);
    const uint8_t* u = out.data() + w * h;
    const uint8_t* v = u + cw * h / 2;
    for (uint32_t line = 0; line < h / 2; ++line)
        for (uint32_t x = 0; x < cw; ++x) {
            EXPECT_EQ(u[line * cw + x], deltas[(2 * line) * cw + x]);
            EXPECT_EQ(v[line * cw + x], 0);
        }
    // The buffer started as 0xAA, so zeros in the luma show that parts without packets are still
    // written, from the zero reference.
    for (uint32_t p = 0; p < w * h; ++p) EXPECT_EQ(out[p], 0);
}

// A refused choice must not leave the context half changed: the frame that follows decodes to YUY2
// as if nothing had been asked.
TEST(ZetDecHandBuilt, RefusedPaletteLeavesTheDefaultOutput)
{
    const uint32_t w = 4, h = 2;
    const Bytes units = Pattern(w * h * 3, 5);
    const Bytes key = FrameBuilder(w, h, 0x700, 0x11).RawStream(units).Done();
    Decoder d;
    EXPECT_FALSE(zetdec_set_palette(d.ctx, key.data(), key.size(), ZetFormat_ARGB32));
    Bytes out(w * h * 2);
    ASSERT_GT(d.Decode(key, out), 0);
    for (uint32_t p = 0; p < w * h; ++p) EXPECT_EQ(out[2 * p], units[3 * p + 1]); // YUY2 luma
    EXPECT_EQ(out[1], units[0]);     // U of pair 0 from unit 0
    EXPECT_EQ(out[3], units[3 + 2]); // V of pair 0 from unit 1
}

// The picture needs 384 bytes and gets 383. The frame is refused before anything is written, so
// the buffer keeps its 0x42 throughout.
TEST(ZetDecHandBuilt, OutputOneByteTooSmallDecodesNothing)
{
    const uint32_t w = 16, h = 8;
    const Bytes key = FrameBuilder(w, h, 0x600, 0x11).RawStream(Pattern(w * h * 3, 6)).Done();
    Decoder d;
    Bytes out(w * h * 3 - 1, 0x42);
    EXPECT_EQ(d.Decode(key, out), 0);
    EXPECT_EQ(out, Bytes(w * h * 3 - 1, 0x42));
}

TEST(ZetDecHandBuilt, UnknownPacketIdEndsDecodingWithAnErrorAndALogLine)
{
    LogCapture log;
    const uint32_t w = 32, h = 16;
    const Bytes picture = Pattern(w * h * 3, 7);
    FrameBuilder f(w, h, 0x600, 0x11);
    // One good raw packet with the first 1024 of 1536 bytes, then a packet with the unknown id 7.
    f.Packet(3, 0, Bytes(picture.begin(), picture.begin() + 1024)).Packet(7, 0, {1, 2, 3});
    Decoder d;
    Bytes out(w * h * 3, 0);
    EXPECT_EQ(d.Decode(f.Done(), out), ZETDEC_BAD_PACKET);
    ASSERT_EQ(log.lines.size(), 1u);
    // The offset counts from the end of the frame header: the first packet takes 4 + 1024 = 1028
    // bytes, which is 0x404.
    EXPECT_EQ(log.lines[0], "ZetDEC: unknown packet id (7) at offset 0x404\n");
    // What came before the bad packet is decoded.
    EXPECT_TRUE(std::equal(picture.begin(), picture.begin() + 1024, out.begin()));
}

// With flag 0x04 the coded picture holds the even display lines first and the odd ones after them;
// the decoder must weave them together before it delivers.
TEST(ZetDecHandBuilt, InterlacedFrameEndsWithTheFieldsOnAlternateLines)
{
    const uint32_t w = 720, h = 480, stride = w * 3;
    Bytes coded(stride * h);
    // The value moves on by 7 from line to line, so neighbouring lines differ and an exchange of
    // two of them is seen.
    for (uint32_t m = 0; m < h; ++m)
        for (uint32_t x = 0; x < stride; ++x) coded[m * stride + x] = uint8_t(m * 7 + x);
    Decoder d;
    Bytes out(coded.size());
    ASSERT_GT(d.Decode(FrameBuilder(w, h, 0x600, 0x10 | 0x04 | 1).RawStream(coded).Done(), out), 0);
    for (uint32_t m = 0; m < h; ++m) {
        const uint32_t line = m < h / 2 ? 2 * m : 2 * (m - h / 2) + 1;
        ASSERT_EQ(0, std::memcmp(&out[line * stride], &coded[m * stride], stride)) << "coded line " << m;
    }
}

// Calls the de-interlacer directly on an I420 buffer. Treating the 36 bytes as one picture of
// 4-byte lines would mix the U and V planes.
TEST(ZetDecHandBuilt, DeinterlacingPlanarOutputsTreatsEachPlaneAlone)
{
    const uint32_t w = 4, h = 6, cw = 2, ch = 3;
    Bytes buf(w * h + 2 * cw * ch);
    // Byte i has the value i, so after the call each byte tells where it came from.
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i);
    const Bytes before = buf;
    Decoder d;
    ASSERT_TRUE(zetdec_deinterlace_buf(d.ctx, buf.data(), buf.size(), w, h, ZetFormat_I420));
    auto check = [&](size_t offset, uint32_t stride, uint32_t lines) {
        const uint32_t first = (lines + 1) / 2;
        for (uint32_t m = 0; m < lines; ++m) {
            const uint32_t line = m < first ? 2 * m : 2 * (m - first) + 1;
            EXPECT_EQ(0, std::memcmp(&buf[offset + line * stride], &before[offset + m * stride], stride));
        }
    };
    check(0, w, h);
    check(w * h, cw, ch);
    check(w * h + cw * ch, cw, ch);
}

// ---- Refused headers and damaged data ----

struct HeaderCase {
    // A row lists the flags before the compressed format, the reverse of FrameBuilder's
    // parameters; the test passes them by name, so keep the two orders in mind when adding rows.
    const char* name;
    uint32_t width, height, flags, cformat;
    uint32_t magic;
};

void PrintTo(const HeaderCase& c, std::ostream* os)
{
    *os << test_names::FormatName(c.cformat) << " " << c.width << "x" << c.height << ", flags " << c.flags
        << ", magic " << c.magic;
}

class ZetDecRefusedHeaders : public testing::TestWithParam<HeaderCase> {};

// The header must be judged before any packet is touched: result 0 and an output buffer without a
// change.
TEST_P(ZetDecRefusedHeaders, DecodeNothingAndLeaveTheOutput)
{
    const HeaderCase& c = GetParam();
    FrameBuilder f(c.width, c.height, c.cformat, c.flags);
    // The builder always writes 256 as the first word, so the row's own value is put over it.
    PutU32(f.bytes, 0, c.magic);
    // A well-formed raw packet of 0x77 follows the header, so a decoder that accepted the header
    // would leave visible traces in the output.
    f.Packet(3, 0, Bytes(1024, 0x77));
    Bytes frame = f.Done();
    Decoder d;
    Bytes out(1 << 16, 0x42);
    EXPECT_EQ(d.Decode(frame, out), 0);
    EXPECT_EQ(out, Bytes(1 << 16, 0x42));
}

// The first rows are sizes whose products overflow or exceed any buffer: 0x80000000 x 2 is already
// 0 in 32 bits at the pixel count. The later rows use a plain 16 x 16 picture, or nearly so, with
// one header field wrong, so the refusal can only come from that field.
INSTANTIATE_TEST_SUITE_P(
    Table, ZetDecRefusedHeaders,
    testing::Values(
        // 0x10000 x 0x10000 x 3 is 0 in 32 bits.
        HeaderCase{"SizeWrapsTo0In32Bits", 0x10000, 0x10000, 0x11, 0x600, 256},
        // 0x55555556 x 3 pixels x 3 bytes wraps to 18 bytes in 32 bits.
        HeaderCase{"SizeWrapsToSmallIn32Bits", 0x55555556, 3, 0x11, 0x600, 256},
        HeaderCase{"WidthTimesHeightWraps", 0x80000000, 2, 0x11, 0x700, 256},
        HeaderCase{"HugeButNotWrapping", 0xFFFFFFFF, 0xFFFFFFFF, 0x11, 0x600, 256},
        HeaderCase{"WrongMagic", 16, 16, 0x11, 0x600, 0x100 + 1},
        HeaderCase{"ZeroSweeps", 16, 16, 0x10, 0x600, 256},
        HeaderCase{"ZeroWidth", 0, 16, 0x11, 0x600, 256},
        HeaderCase{"UnknownFormat", 16, 16, 0x11, 0xE00, 256},
        HeaderCase{"FormatWithoutLayout", 16, 16, 0x11, ZetFormat_NV12, 256}),
    test_names::ByName());

TEST(ZetDecDamage, ShortFrameIsRefused)
{
    Bytes frame = FrameBuilder(4, 4, 0x600, 0x11).Done();
    // One byte less than the 64-byte header, so not even the header fields can all be read.
    frame.resize(63);
    Decoder d;
    Bytes out(48, 1);
    EXPECT_EQ(d.Decode(frame, out), 0);
}

TEST(ZetDecDamage, TruncatedPacketDataDecodesWhatIsThere)
{
    const uint32_t w = 32, h = 32;
    const Bytes picture = Pattern(w * h * 3, 8);
    Bytes frame = FrameBuilder(w, h, 0x600, 0x11).RawStream(picture).Done();
    // Cut in the middle of the second packet's payload; the header still
    // announces the full length.
    const size_t cut = 64 + 1028 + 4 + 500;
    // 64 header bytes, a first packet of 1028, then the second packet's header and 500 bytes of
    // its payload. That leaves 1024 + 500 = 1524 picture bytes, exactly 508 whole pixels.
    frame.resize(cut);
    Decoder d;
    Bytes out(picture.size(), 0);
    // The result is what was there to read, not the longer length in the header.
    EXPECT_EQ(d.Decode(frame, out), int64_t(cut));
    EXPECT_TRUE(std::equal(picture.begin(), picture.begin() + 1524, out.begin()));
    EXPECT_TRUE(std::all_of(out.begin() + 1524, out.end(), [](uint8_t b) { return b == 0; }));
}

// The result lets a caller step through several frames in one buffer: 68 bytes for this one,
// whatever follows it.
TEST(ZetDecDamage, ReturnsTheBytesOfTheAnnouncedFrameOnly)
{
    Bytes frame = FrameBuilder(4, 4, 0x600, 0x11).Done();
    const size_t frameLen = frame.size();
    frame.resize(frameLen + 100, 0xFF); // the next frame's bytes
    Decoder d;
    Bytes out(48);
    EXPECT_EQ(d.Decode(frame, out), int64_t(frameLen));
}

TEST(ZetDecDamage, TrailingBytesTooShortForAPacketHeaderEndThePass)
{
    const uint32_t w = 4, h = 4;
    FrameBuilder f(w, h, 0x600, 0x11);
    f.Packet(3, 0, Bytes(48, 9));
    // Three bytes cannot form the 4-byte packet header, so the pass has to end here without
    // reading a fourth one.
    f.bytes.push_back(0x30); // 3 stray bytes
    f.bytes.push_back(0x30);
    f.bytes.push_back(0x00);
    // Done would add an end packet after the stray bytes, so the length is written by hand and the
    // bytes returned as they stand.
    PutU32(f.bytes, 40, uint32_t(f.bytes.size() - 64));
    Decoder d;
    Bytes out(48, 0);
    EXPECT_EQ(d.Decode(f.bytes, out), int64_t(f.bytes.size()));
    EXPECT_EQ(out, Bytes(48, 9));
}

TEST(ZetDecDamage, RandomlyDamagedFramesStayWithinTheirBuffers)
{
    // Frames of every form with bytes flipped: whatever the result, nothing
    // outside the buffers is touched (checked by the sanitizers).
    std::mt19937 rng(9);
    const uint32_t forms[] = {0x600, 0x700, 0x900, 0xD00};
    for (uint32_t form : forms) {
        Encoder e(form, 24, 10);
        ASSERT_NE(e.e, nullptr);
        // One decoder takes all 60 frames of a form, so a reference spoilt by one damaged frame is
        // carried into the next ones.
        Decoder d;
        for (int i = 0; i < 60; ++i) {
            zetenc_params p;
            p.key = i % 5 == 0;
            p.sweeps = 1 + i % 3;
            p.fields = i % 2;
            Bytes pic = Pattern(zetenc_picture_bytes(e), uint32_t(i));
            Bytes frame;
            ASSERT_TRUE(zetenc_encode(e, pic.data(), p, &frame));
            // Flips up to six single bits anywhere in the frame, the header included, so sizes,
            // flags and packet headers are hit as well as payload.
            for (int k = 0; k < 6; ++k) frame[rng() % frame.size()] ^= uint8_t(1u << (rng() % 8));
            const uint32_t outs[] = {ZetFormat_YV12, ZetFormat_ARGB32, ZetFormat_Y8};
            // The result is left unread on purpose: some requests never suit the form, such as
            // YV12 for RGB, and the damaged header may spoil others.
            zetdec_set_palette(d.ctx, frame.data(), frame.size(), outs[i % 3]);
            // 960 bytes hold the 24 x 10 picture in ARGB32, the largest of the layouts asked for.
            // A flipped size field that asks for more has to be refused.
            Bytes out(24 * 10 * 4);
            d.Decode(frame, out);
        }
    }
}

// ---- Round trips through the test encoder ----

// A picture in the form's own layout with flat areas (long runs), gradients
// and noise; `step` moves a bright block and changes part of the noise.
Bytes MakePicture(uint32_t form, uint32_t w, uint32_t h, int step)
{
    const bool yuv = form == 0x700 || form == 0xD00;
    const uint32_t bpp = yuv ? 2 : 3;
    Bytes b(size_t(w) * h * bpp);
    // Step and form both go into the seed, so each frame of a stream has its own noise and the
    // same arguments give the same picture again.
    std::mt19937 rng(uint32_t(step) * 7919u + form);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (uint32_t c = 0; c < bpp; ++c) {
                uint8_t v;
                // The flat band changes by 30 between even and odd steps. Each component changes
                // by the same amount over whole rows, which gives the delta coder long runs.
                if (y < h / 3) v = uint8_t(40 + 10 * c + (step % 2) * 30); // flat band
                else if (y < 2 * h / 3) v = uint8_t(x * 3 + y + c * 50 + step);   // gradient
                else v = uint8_t(rng());                                          // noise
                // The bright block is 5 pixels wide and 3 rows high, moves 3 pixels to the right
                // per step and starts again at the left when it reaches the width.
                const uint32_t bx = uint32_t(step * 3) % w;
                if (x >= bx && x < bx + 5 && y >= 1 && y < 4) v = 250;
                b[(size_t(y) * w + x) * bpp + c] = v;
            }
    return b;
}

// Display line of coded line m of a field-ordered picture of `lines` lines.
uint32_t DisplayOf(uint32_t m, uint32_t lines)
{
    const uint32_t first = (lines + 1) / 2;
    return m < first ? 2 * m : 2 * (m - first) + 1;
}

// What the decoder must output for a picture in the form's own layout.
Bytes Expected(uint32_t form, uint32_t format, uint32_t w, uint32_t h, bool fields, const Bytes& pic)
{
    const size_t pixels = size_t(w) * h;
    Bytes out;
    if (form == 0x600 || form == 0x900) {
        // In the form's own byte order the picture comes back as it went in. The field flag does
        // not matter for RGB, because the picture is in display order and the decoder restores
        // that order.
        if (format != ZetFormat_ARGB32) return pic;
        out.resize(pixels * 4);
        for (size_t p = 0; p < pixels; ++p) {
            const uint8_t* s = &pic[3 * p];
            const bool rgb = form == 0x600;
            // The bytes in memory are alpha, red, green, blue. Form 0x600 stores red first and
            // 0x900 blue first, so the outer two are exchanged for the latter.
            out[4 * p] = 0xFF;
            out[4 * p + 1] = rgb ? s[0] : s[2];
            out[4 * p + 2] = s[1];
            out[4 * p + 3] = rgb ? s[2] : s[0];
        }
        return out;
    }
    // 4:2:2 samples of the picture.
    const bool yuy2 = form == 0x700;
    // Two pixels share four bytes. Pixel 5 of a YUY2 picture lies in pair 2, so its luma is at 8 +
    // 0 + 2 = 10; 2VUY puts luma one byte later.
    auto Y = [&](size_t p) { return pic[(p / 2) * 4 + (yuy2 ? 0 : 1) + (p & 1) * 2]; };
    // q counts pairs, not pixels, and runs on over the rows, so these helpers rely on an even
    // width.
    auto U = [&](size_t q) { return pic[4 * q + (yuy2 ? 1 : 0)]; };
    auto V = [&](size_t q) { return pic[4 * q + (yuy2 ? 3 : 2)]; };
    switch (format) {
    case ZetFormat_YUY2: case ZetFormat_2VUY: {
        out.resize(pixels * 2);
        const bool outYuy2 = format == ZetFormat_YUY2;
        for (size_t q = 0; q < pixels / 2; ++q) {
            uint8_t* d = &out[4 * q];
            if (outYuy2) d[0] = Y(2 * q), d[1] = U(q), d[2] = Y(2 * q + 1), d[3] = V(q);
            else d[0] = U(q), d[1] = Y(2 * q), d[2] = V(q), d[3] = Y(2 * q + 1);
        }
        return out;
    }
    case ZetFormat_Y8:
        out.resize(pixels);
        for (size_t p = 0; p < pixels; ++p) out[p] = Y(p);
        return out;
    default: {
        // YV12 or I420: chroma of even rows. With fields the decoder takes the
        // even rows of the coded (field-ordered) picture and de-interlaces
        // each chroma plane as a picture of its own.
        const uint32_t cw = w / 2, ch = h / 2;
        // With an odd height the planes do not fill the buffer: 38 x 13 gives 494 luma bytes and
        // two planes of 114 in 741 bytes. The 19 left over are expected to be zero.
        out.assign(pixels * 3 / 2, 0);
        for (size_t p = 0; p < pixels; ++p) out[p] = Y(p);
        uint8_t* first = &out[pixels];
        uint8_t* second = first + size_t(cw) * ch;
        // The two planar layouts differ only in the order of the chroma planes: I420 has U first,
        // YV12 has V first.
        uint8_t* uPlane = format == ZetFormat_I420 ? first : second;
        uint8_t* vPlane = format == ZetFormat_I420 ? second : first;
        for (uint32_t line = 0; line < ch; ++line) {
            uint32_t row = 2 * line;
            if (fields) {
                const uint32_t firstField = (ch + 1) / 2;
                const uint32_t t = line % 2 == 0 ? line / 2 : firstField + line / 2;
                row = DisplayOf(2 * t, h);
            }
            for (uint32_t x = 0; x < cw; ++x) {
                uPlane[line * cw + x] = U(size_t(row) * cw + x);
                vPlane[line * cw + x] = V(size_t(row) * cw + x);
            }
        }
        return out;
    }
    }
}

// One frame of a test stream. The values 0 and -1 hand the choice back to the test case, so one
// sequence serves all sweep counts and both scan types.
struct FrameStep {
    bool key;
    uint32_t sweeps; // 0: the case's sweep count
    int fields;      // -1: the case's interlacing
    int raw;         // delta frames: send every raw-th chunk as raw samples (0 none)
};

// Key and delta frames, with and without raw updates in the deltas.
const std::vector<FrameStep> kSequence = {
    {true, 0, -1, 0}, {false, 0, -1, 0}, {false, 0, -1, 3}, {false, 0, -1, 0},
    {false, 0, -1, 1}, {true, 0, -1, 0}, {false, 0, -1, 2}, {false, 0, -1, 0},
};
// The same stream changing sweep count and interlacing from frame to frame.
const std::vector<FrameStep> kMixed = {
    {true, 1, 0, 0}, {false, 2, 1, 0}, {false, 3, 0, 2}, {false, 1, 1, 0},
    {true, 3, 1, 0}, {false, 2, 0, 3}, {false, 3, 1, 0}, {false, 1, 0, 1},
};
// A stream that starts with deltas against the zero picture.
const std::vector<FrameStep> kNoKey = {{false, 0, -1, 0}, {false, 0, -1, 0}, {false, 0, -1, 2}};

// One stream to encode and decode. "steps" points at one of the sequences above, which live as
// long as the program, and "seq" is the wording used for it in test names.
struct RoundTripCase {
    uint32_t form;
    uint32_t format;
    uint32_t w, h;
    uint32_t sweeps;
    bool fields;
    const std::vector<FrameStep>* steps;
    const char* seq;
};

void PrintTo(const RoundTripCase& c, std::ostream* os)
{
    *os << test_names::FormatName(c.form) << " to " << test_names::FormatName(c.format) << " " << c.w << "x" << c.h
        << ", " << c.sweeps << " sweeps" << (c.fields ? ", interlaced" : "") << ", " << c.seq;
}

class ZetDecRoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Encodes a stream of changing pictures and decodes it with one context. Encoder and decoder each
// keep their own reference, so an error in one frame also spoils the deltas that follow; the test
// therefore stops at the first difference.
TEST_P(ZetDecRoundTrip, EveryFrameDecodesExactly)
{
    const RoundTripCase& c = GetParam();
    Encoder e(c.form, c.w, c.h);
    ASSERT_NE(e.e, nullptr);
    Decoder d;
    const size_t outSize = zetcom_format_bytes(c.format, int32_t(c.w), int32_t(c.h));
    int stepNo = 0;
    for (const FrameStep& s : *c.steps) {
        const Bytes pic = MakePicture(c.form, c.w, c.h, stepNo);
        zetenc_params p;
        p.key = s.key;
        p.sweeps = s.sweeps ? s.sweeps : c.sweeps;
        p.fields = s.fields < 0 ? c.fields : s.fields != 0;
        if (s.raw) {
            // One flag per chunk. The first chosen chunk moves with the frame number, so with raw
            // = 3 frame 2 sends chunks 2, 5, 8 and so on as raw samples; raw = 1 sends them all.
            p.rawChunks.assign(zetenc_raw_chunks(e), 0);
            for (size_t k = size_t(stepNo) % size_t(s.raw); k < p.rawChunks.size(); k += size_t(s.raw))
                p.rawChunks[k] = 1;
        }
        Bytes frame;
        ASSERT_TRUE(zetenc_encode(e, pic.data(), p, &frame));
        ASSERT_TRUE(zetdec_set_palette(d.ctx, frame.data(), frame.size(), c.format));
        // The filler 0xCD would show wherever the decoder failed to write.
        Bytes out(outSize, 0xCD);
        ASSERT_EQ(d.Decode(frame, out), int64_t(frame.size())) << "frame " << stepNo;
        // Takes the interlacing of this frame and not of the case, since the mixed sequence
        // changes it from frame to frame.
        const Bytes want = Expected(c.form, c.format, c.w, c.h, p.fields, pic);
        ASSERT_EQ(out.size(), want.size());
        size_t firstDiff = 0;
        while (firstDiff < out.size() && out[firstDiff] == want[firstDiff]) ++firstDiff;
        // Compares the position of the first difference instead of the vectors, so a failure
        // prints one offset and not two whole pictures.
        ASSERT_EQ(firstDiff, out.size()) << "frame " << stepNo << " (key " << s.key << ", sweeps " << p.sweeps
                                         << ", fields " << p.fields << ") differs at byte " << firstDiff;
        ++stepNo;
    }
}

// Builds the table in code: 14 form and output pairs, each with three sweep counts, two scan types
// and two sizes, then the changing and keyless streams and two large pictures, 210 cases
// altogether.
std::vector<RoundTripCase> RoundTripCases()
{
    struct FormOut {
        uint32_t form, format;
    };
    const FormOut pairs[] = {
        {0x600, ZetFormat_RGB24}, {0x600, ZetFormat_ARGB32}, {0x900, ZetFormat_BGR24},
        {0x900, ZetFormat_ARGB32}, {0x700, ZetFormat_YUY2}, {0x700, ZetFormat_2VUY},
        {0x700, ZetFormat_YV12}, {0x700, ZetFormat_I420}, {0x700, ZetFormat_Y8},
        {0xD00, ZetFormat_2VUY}, {0xD00, ZetFormat_YUY2}, {0xD00, ZetFormat_YV12},
        {0xD00, ZetFormat_I420}, {0xD00, ZetFormat_Y8},
    };
    std::vector<RoundTripCase> cases;
    for (const FormOut& fo : pairs) {
        const bool yuv = fo.form == 0x700 || fo.form == 0xD00;
        // 96 x 40 has 3840 pixels and 1920 pairs, both divisible by 2 and 3. 38 x 13 has 247
        // pairs, divisible by neither. The YUV forms keep an even width, as two pixels share their
        // chroma.
        for (uint32_t sweeps = 1; sweeps <= 3; ++sweeps)
            for (bool fields : {false, true}) {
                // A size whose pixel and pair counts are multiples of every
                // sweep count, and one that is not (RGB: odd width too).
                cases.push_back({fo.form, fo.format, 96, 40, sweeps, fields, &kSequence, "keys and deltas"});
                cases.push_back(
                    {fo.form, fo.format, yuv ? 38u : 37u, 13, sweeps, fields, &kSequence, "keys and deltas"});
            }
        // The sweep count 1 and the false are placeholders: the steps of the mixed sequence all
        // set their own values.
        cases.push_back({fo.form, fo.format, 96, 40, 1, false, &kMixed, "changing sweeps"});
        cases.push_back({fo.form, fo.format, yuv ? 38u : 37u, 14, 1, false, &kMixed, "changing sweeps"});
        // Without key frames ARGB32 keeps the zero alpha of the start
        // picture where no raw sample arrived; the other layouts match.
        if (fo.format != ZetFormat_ARGB32)
            cases.push_back({fo.form, fo.format, 64, 20, 2, true, &kNoKey, "no key frame"});
    }
    // Large enough for streams of many packets and long runs.
    cases.push_back({0x600, ZetFormat_RGB24, 640, 120, 2, true, &kSequence, "keys and deltas"});
    // The largest YUV case joins three sweeps, interlacing and a planar output, where sweep order,
    // field order and chroma row selection all have to agree.
    cases.push_back({0x700, ZetFormat_I420, 640, 120, 3, true, &kSequence, "keys and deltas"});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ZetDecRoundTrip, testing::ValuesIn(RoundTripCases()),
                         [](const testing::TestParamInfo<RoundTripCase>& i) {
                             // "CRGB24ToRGB24_96x40_2SweepsInterlacedKeysAndDeltas"
                             const RoundTripCase& c = i.param;
                             // The name holds all that tells two cases apart, since gtest refuses
                             // duplicate names in one suite.
                             return test_names::Cat(
                                 test_names::FormatName(c.form) + "To" + test_names::FormatName(c.format),
                                 test_names::Size(c.w, c.h),
                                 std::to_string(c.sweeps) + (c.sweeps == 1 ? "Sweep" : "Sweeps") +
                                     (c.fields ? "Interlaced" : "") + test_names::Words(c.seq));
                         });

// ---- Vector levels ----

// Index of the first byte where a and b differ (the shorter size when one
// begins the other).
size_t FirstDifference(const Bytes& a, const Bytes& b)
{
    // Used for the failure message only, so a mismatch names an offset.
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

// The literal walks of the delta pass have vector forms (the search for a
// run at SSE2, the spread of deltas over samples 2 to 4 bytes apart at AVX2).
// The noise of MakePicture gives long literal stretches, the sweep counts
// samples 2, 3 and 4 bytes apart, and the odd size tails shorter than a
// vector. Every level decodes the bytes the scalar loops decode.
TEST(ZetDecLevels, EveryVectorLevelDecodesWhatTheScalarLoopsDecode)
{
    if (zetcom_test::VectorLevels().empty()) GTEST_SKIP() << "no vector forms on this processor";
    struct FormOut {
        uint32_t form, format;
    };
    const FormOut pairs[] = {
        {0x600, ZetFormat_RGB24}, {0x600, ZetFormat_ARGB32}, {0x900, ZetFormat_BGR24}, {0x700, ZetFormat_YUY2},
        {0x700, ZetFormat_I420},  {0xD00, ZetFormat_2VUY},   {0xD00, ZetFormat_Y8},
    };
    struct Size {
        uint32_t w, h;
    };
    // 640 x 48 gives long stretches for the vector loops. 98 x 31 has 3038 pixels, which leaves
    // tails that a scalar loop has to finish.
    for (const FormOut& fo : pairs)
        for (const Size& size : {Size{640, 48}, Size{98, 31}})
            for (uint32_t sweeps = 1; sweeps <= 3; ++sweeps) {
                const std::string what = test_names::FormatName(fo.form) + " to " +
                                         test_names::FormatName(fo.format) + " " + std::to_string(size.w) + "x" +
                                         std::to_string(size.h) + ", " + std::to_string(sweeps) + " sweeps";
                Encoder e(fo.form, size.w, size.h);
                ASSERT_NE(e.e, nullptr) << what;
                // The frames are encoded once and kept, so every level decodes the very same
                // bytes; the pictures are kept for the expected output.
                std::vector<Bytes> frames, pictures;
                for (size_t i = 0; i < kSequence.size(); ++i) {
                    // No raw chunks are asked for, so the delta frames reach the loops under test
                    // and are not replaced by raw samples.
                    zetenc_params p;
                    p.key = kSequence[i].key;
                    p.sweeps = sweeps;
                    pictures.push_back(MakePicture(fo.form, size.w, size.h, int(i)));
                    frames.emplace_back();
                    ASSERT_TRUE(zetenc_encode(e, pictures.back().data(), p, &frames.back())) << what;
                }
                auto decodeAll = [&](zetcom_cpu_level level) {
                    // The limit is set before the context is created and lasts until the lambda
                    // returns, so it covers the whole stream. The new Decoder starts each level
                    // from a zero reference.
                    zetcom_test::CpuLimit limit(level);
                    Decoder d;
                    std::vector<Bytes> outs;
                    for (const Bytes& frame : frames) {
                        zetdec_set_palette(d.ctx, frame.data(), frame.size(), fo.format);
                        outs.emplace_back(zetcom_format_bytes(fo.format, int32_t(size.w), int32_t(size.h)), 0xCD);
                        d.Decode(frame, outs.back());
                    }
                    return outs;
                };
                // The scalar result is compared with the expected pictures first. The vector
                // levels are then compared with it, so a failure tells whether the format handling
                // or a vector loop is wrong.
                const std::vector<Bytes> scalar = decodeAll(ZETCOM_CPU_SCALAR);
                for (size_t i = 0; i < frames.size(); ++i) {
                    const Bytes want = Expected(fo.form, fo.format, size.w, size.h, false, pictures[i]);
                    ASSERT_TRUE(scalar[i] == want)
                        << what << ", scalar, frame " << i << " differs at byte " << FirstDifference(scalar[i], want);
                }
                for (zetcom_cpu_level level : zetcom_test::VectorLevels()) {
                    const std::vector<Bytes> vector = decodeAll(level);
                    for (size_t i = 0; i < frames.size(); ++i)
                        ASSERT_TRUE(vector[i] == scalar[i])
                            << what << ", " << zetcom_cpu_level_name(level) << ", frame " << i << " differs at byte "
                            << FirstDifference(vector[i], scalar[i]);
                }
            }
}

// ---- Output-format switches ----

struct SwitchCase {
    // The two lists run in parallel: entry i of each describes frame i, so they must have the same
    // length.
    const char* name;
    uint32_t form;
    std::vector<uint32_t> formats; // output format of each frame
    std::vector<bool> keys;        // key frame or delta
};

void PrintTo(const SwitchCase& c, std::ostream* os)
{
    *os << test_names::FormatName(c.form) << " to";
    for (size_t i = 0; i < c.formats.size(); ++i)
        *os << ' ' << test_names::FormatName(c.formats[i]) << (c.keys[i] ? " (key)" : "");
}

class ZetDecFormatSwitch : public testing::TestWithParam<SwitchCase> {};

// Changes the output layout between frames of a running stream. The test keeps its own note of
// when the decoder's reference is unusable, and expects either the exact picture or a refusal.
TEST_P(ZetDecFormatSwitch, NeverDeliversACorruptPicture)
{
    const SwitchCase& c = GetParam();
    const uint32_t w = 32, h = 16;
    Encoder e(c.form, w, h);
    ASSERT_NE(e.e, nullptr);
    Decoder d;
    uint32_t last = 0;
    bool needKey = false; // a switch since the last key frame
    for (size_t i = 0; i < c.formats.size(); ++i) {
        const Bytes pic = MakePicture(c.form, w, h, int(i));
        zetenc_params p;
        p.key = c.keys[i];
        Bytes frame;
        ASSERT_TRUE(zetenc_encode(e, pic.data(), p, &frame));
        ASSERT_TRUE(zetdec_set_palette(d.ctx, frame.data(), frame.size(), c.formats[i]));
        // The order of these two lines matters: a switch asks for a key frame, and if the frame is
        // itself a key frame it satisfies that at once. needKey otherwise stays set over any
        // number of delta frames.
        if (last != 0 && last != c.formats[i]) needKey = true;
        if (p.key) needKey = false;
        last = c.formats[i];
        const size_t size = zetcom_format_bytes(c.formats[i], w, h);
        Bytes out(size, 0x5A);
        const int64_t r = d.Decode(frame, out);
        if (needKey) {
            // A delta frame whose reference is in another layout is refused
            // and the output is left as it was.
            EXPECT_EQ(r, 0) << "frame " << i;
            // The encoder has already moved on to this picture, so later deltas cannot be used
            // either until a key frame brings both sides together.
            EXPECT_EQ(out, Bytes(size, 0x5A));
        } else {
            ASSERT_EQ(r, int64_t(frame.size())) << "frame " << i;
            EXPECT_EQ(out, Expected(c.form, c.formats[i], w, h, false, pic)) << "frame " << i;
        }
    }
}

// In the first row frames 2 and 3 are deltas after the switch to 2VUY and are refused, frame 4 is
// a key frame and decodes, and frame 5 is a delta after the switch back and is refused again.
INSTANTIATE_TEST_SUITE_P(
    Table, ZetDecFormatSwitch,
    testing::Values(
        SwitchCase{"Yuy2And2vuy", 0x700,
                   {ZetFormat_YUY2, ZetFormat_YUY2, ZetFormat_2VUY, ZetFormat_2VUY, ZetFormat_2VUY, ZetFormat_YUY2},
                   {true, false, false, false, true, false}},
        SwitchCase{"Yv12AndI420", 0xD00,
                   {ZetFormat_YV12, ZetFormat_I420, ZetFormat_I420, ZetFormat_YV12, ZetFormat_YV12},
                   {true, false, true, false, true}},
        SwitchCase{"PlanarPackedAndLuma", 0x700,
                   {ZetFormat_YV12, ZetFormat_YUY2, ZetFormat_Y8, ZetFormat_I420, ZetFormat_I420},
                   {true, true, true, false, true}},
        SwitchCase{"Rgb24AndArgb32", 0x600,
                   {ZetFormat_RGB24, ZetFormat_ARGB32, ZetFormat_ARGB32, ZetFormat_RGB24, ZetFormat_RGB24},
                   {true, true, false, false, true}}),
    test_names::ByName());

// Follows one switch step by step: YUY2 key, switch to 2VUY, two refused deltas, a key frame that
// restores the stream, then a delta that works again. One buffer serves throughout, since both
// layouts take 2 bytes per pixel.
TEST(ZetDecFormatSwitch, DeltaAfterASwitchWaitsForTheNextKeyFrame)
{
    const uint32_t w = 16, h = 4;
    Encoder e(0x700, w, h);
    Decoder d;
    Bytes frame, out(w * h * 2);
    zetenc_params key;
    key.key = true;
    zetenc_params delta;
    const Bytes p0 = MakePicture(0x700, w, h, 0), p1 = MakePicture(0x700, w, h, 1),
                p2 = MakePicture(0x700, w, h, 2), p3 = MakePicture(0x700, w, h, 3);
    ASSERT_TRUE(zetenc_encode(e, p0.data(), key, &frame));
    ASSERT_GT(d.Decode(frame, out), 0);
    ASSERT_TRUE(zetdec_set_palette(d.ctx, frame.data(), frame.size(), ZetFormat_2VUY));
    ASSERT_TRUE(zetenc_encode(e, p1.data(), delta, &frame));
    EXPECT_EQ(d.Decode(frame, out), 0);
    ASSERT_TRUE(zetenc_encode(e, p2.data(), delta, &frame));
    EXPECT_EQ(d.Decode(frame, out), 0);
    ASSERT_TRUE(zetenc_encode(e, p3.data(), key, &frame));
    ASSERT_GT(d.Decode(frame, out), 0);
    EXPECT_EQ(out, Expected(0x700, ZetFormat_2VUY, w, h, false, p3));
    // This delta is coded against p3, the last key picture, so its decoding shows that the key
    // frame also renewed the reference and not only the output.
    ASSERT_TRUE(zetenc_encode(e, p1.data(), delta, &frame));
    ASSERT_GT(d.Decode(frame, out), 0);
    EXPECT_EQ(out, Expected(0x700, ZetFormat_2VUY, w, h, false, p1));
}

TEST(ZetDecReference, NewPictureSizeStartsFromAZeroReference)
{
    Decoder d;
    // 32 x 18 and 18 x 32 have the same number of bytes, 1728, so a decoder that compared only the
    // buffer size would keep the old reference and spoil the second picture.
    for (auto [w, h] : {std::pair{32u, 18u}, std::pair{18u, 32u}, std::pair{64u, 8u}}) {
        Encoder e(0x600, w, h); // a new encoder starts from zero too
        const Bytes pic = MakePicture(0x600, w, h, int(w));
        Bytes frame, out(w * h * 3);
        // Default parameters make a delta frame, which for a new encoder is the difference from a
        // zero picture. The decoder gets the right result only if it starts from zero as well.
        ASSERT_TRUE(zetenc_encode(e, pic.data(), zetenc_params{}, &frame));
        ASSERT_GT(d.Decode(frame, out), 0);
        EXPECT_EQ(out, pic);
    }
}

TEST(ZetDecReference, KeyFrameLeavingPartsOutShowsTheReferenceThere)
{
    const uint32_t w = 32, h = 32;
    const Bytes picture = Pattern(w * h * 3, 10);
    Decoder d;
    Bytes out(picture.size(), 0);
    ASSERT_GT(d.Decode(FrameBuilder(w, h, 0x600, 0x11).RawStream(picture).Done(), out), 0);
    Bytes later(picture.size(), 0xEE); // not what the caller's buffer held
    FrameBuilder partial(w, h, 0x600, 0x11);
    // Chunk 1 alone, so bytes 1024 to 2047 of the 3072 are replaced.
    partial.Packet(3, 1, Bytes(1024, 0x33));
    ASSERT_GT(d.Decode(partial.Done(), later), 0);
    // Outside the chunk the first picture must show, although this is a key frame and the caller's
    // buffer held 0xEE.
    for (size_t i = 0; i < picture.size(); ++i)
        ASSERT_EQ(later[i], i >= 1024 && i < 2048 ? 0x33 : picture[i]) << i;
}

// Decodes with a reference supplied by the caller. Raw samples go into both the output and that
// reference, delta packets are passed over, and the context's own reference is never created.
TEST(ZetDecReference, CallersReferenceIsUsedWithoutDeltas)
{
    const uint32_t w = 16, h = 8, size = w * h * 3;
    Bytes ref = Pattern(size, 11);
    const Bytes original = ref;
    FrameBuilder f(w, h, 0x600, 1);
    // The deltas 9, 9, 200 would add 9 to 202 samples, more than the 128 of the component, so even
    // a partly applied delta packet would be plain to see in the output.
    f.Packet(0, 0, {9, 9, 200}).RawPacket(3, 0, Bytes(30, 0x44));
    const Bytes frame = f.Done(false);
    Decoder d;
    Bytes out(size, 0);
    ASSERT_GT(zetdec_decompress_frame2(d.ctx, frame.data(), frame.size(), out.data(), out.size(), ref.data(),
                                       ref.size()),
              0);
    for (uint32_t i = 0; i < size; ++i) {
        // The raw packet has 30 bytes from chunk 0 on; the rest must still be the original
        // reference.
        const uint8_t want = i < 30 ? 0x44 : original[i];
        ASSERT_EQ(out[i], want) << i;
        ASSERT_EQ(ref[i], want) << i;
    }
    EXPECT_EQ(d.ctx->ref, nullptr); // the kept reference was not touched
    // A reference one byte short of the picture is refused with 0, just as a short output is.
    Bytes small(size - 1);
    EXPECT_EQ(zetdec_decompress_frame2(d.ctx, frame.data(), frame.size(), out.data(), out.size(), small.data(),
                                       small.size()),
              0);
}

// Drives the decoder packet by packet, as a caller with its own loop would, and expects the same
// picture that whole-frame decoding gives.
TEST(ZetDecPackets, SinglePacketsFromTheCallersBufferDecodeLikeAFrame)
{
    const uint32_t w = 40, h = 20;
    Encoder e(0x600, w, h);
    Decoder whole, single;
    const Bytes p0 = MakePicture(0x600, w, h, 0), p1 = MakePicture(0x600, w, h, 1);
    Bytes frame, ref(w * h * 3);
    zetenc_params key;
    key.key = true;
    ASSERT_TRUE(zetenc_encode(e, p0.data(), key, &frame));
    ASSERT_GT(whole.Decode(frame, ref), 0);
    zetenc_params delta;
    // The 2400-byte picture has three chunks. The list has two entries, of which the second asks
    // for raw samples, so the frame mixes deltas and a raw packet.
    delta.rawChunks = {0, 1};
    ASSERT_TRUE(zetenc_encode(e, p1.data(), delta, &frame));
    // The output doubles as the reference: it starts as the previous picture and is brought up to
    // date in place. The context "single" never sees the key frame.
    Bytes out = ref;
    zetdec_header header{};
    std::memcpy(&header, frame.data(), 64); // little-endian host
    // The packets are walked twice, with the frame set up anew for each pass and the offset back
    // at the first packet after the 64-byte header. The picture is complete only after the second
    // pass.
    for (int pass = 1; pass <= 2; ++pass) {
        ASSERT_TRUE(zetdec_init_frame_ctx_ext(single.ctx, &header, 0, out.data(), out.size(), pass));
        size_t off = 64;
        for (;;) {
            const int r = wex_decompress_packet_ext(single.ctx, frame.data() + off, frame.size() - off);
            if (r == ZETDEC_END_OF_PASS) break;
            // A positive result is the size of the packet just handled and moves the offset on.
            // Stopping at anything else also keeps the loop from turning forever on a zero.
            ASSERT_GT(r, 0);
            off += size_t(r);
        }
    }
    EXPECT_EQ(out, p1);
}

} // namespace
