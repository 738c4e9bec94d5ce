// Tests of the simulated network grabber's test pattern, pattern grabs and
// compressed streams, through a raw loopback client written here and the
// frame decoder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "common/shared/tests/format_names.h"
#include "common/shared/zetcom_convert.h"
#include "common/shared/zetcom_format.h"
#include "grabber/zetdec.h"
#include "sim/qon_sim.h"

namespace {

// The wire's words are big-endian: bytes 00 00 01 02 read as 258.
uint32_t U32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
// Appends a word with its highest byte first, the reverse of U32. The shift count is signed so
// that the loop can end below zero.
void Put32(std::vector<uint8_t>& v, uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}

// Coordinates are unsigned, as they travel on the wire. A negative one is sent as its two's
// complement: uint32_t(-4) is 0xFFFFFFFC.
struct Rect {
    uint32_t x, y, w, h;
};

// A bare client: answers the hello, sends requests, keeps the messages that
// arrive while it waits for an answer.
class RawClient {
public:
    // Connects over loopback. A failure is kept in ok_ and not raised, because a constructor
    // cannot use GoogleTest's ASSERT macros; the tests ask ok() or see their first call fail.
    explicit RawClient(uint16_t port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(port);
        ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    }
    // Most tests hold the client in an inner block, so this closes the socket before the simulator
    // is stopped.
    ~RawClient() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }

    // One decoded frame. Kind 0 is a request (seq, code), 1 an answer (seq, status) and 2 a
    // message (code). Read sets just the fields of the frame's kind, so a reused Frame keeps old
    // values in the others; look at kind first.
    struct Frame {
        uint32_t kind = 0, seq = 0, code = 0, status = 0;
        std::vector<uint8_t> payload;
    };

    // Next frame from the server; false on a closed connection or after the safety limit.
    bool Read(Frame* f, int limitMs = 10000) {
        std::vector<uint8_t> head;
        if (!ReadBytes(8, &head, limitMs)) return false;
        // The length counts what follows the eight bytes of length and kind, so it is exactly the
        // size of the body still to be read.
        const uint32_t length = U32(head.data());
        f->kind = U32(head.data() + 4);
        std::vector<uint8_t> body;
        // The length is checked against 64 MiB before ReadBytes sizes its buffer from it, so a
        // wild length word ends in false and not in a huge allocation.
        if (length > (64u << 20) || !ReadBytes(length, &body, limitMs)) return false;
        // Bytes of the body that belong to the kind's own fields. A body too short for them leaves
        // skip at 0 and goes whole into the payload.
        size_t skip = 0;
        if (f->kind == 0 && length >= 8) f->seq = U32(body.data()), f->code = U32(body.data() + 4), skip = 8;
        if (f->kind == 1 && length >= 5) f->seq = U32(body.data()), f->status = body[4], skip = 5;
        if (f->kind == 2 && length >= 4) f->code = U32(body.data()), skip = 4;
        f->payload.assign(body.begin() + long(skip), body.end());
        return true;
    }

    // Handles server requests; keeps messages; returns the answer to `seq`.
    bool Await(uint32_t seq, Frame* answer) {
        // While the answer is outstanding, the server's own requests must be answered too: its
        // hello is request 0 and gets a five-byte payload, other codes an empty one. Messages are
        // queued for NextVideo in order of arrival. Answers with another sequence number are
        // dropped, which is how the answers to plain Post calls disappear.
        Frame f;
        while (Read(&f)) {
            if (f.kind == 0) {
                if (f.code == 0) Send(Response(f.seq, {0, 1, 0, 0, 1}));
                else Send(Response(f.seq, {}));
            } else if (f.kind == 2) {
                messages.push_back(f);
            } else if (f.kind == 1 && f.seq == seq) {
                *answer = f;
                return true;
            }
        }
        return false;
    }

    bool Call(uint32_t code, const std::vector<uint8_t>& payload, Frame* answer) {
        // The number is drawn here and not left to Post, because Await needs it to recognise the
        // answer. Counting starts at 1, as 0 is the forbidden id.
        const uint32_t seq = ++seq_;
        return Post(code, payload, seq) && Await(seq, answer);
    }
    // Sends a request without waiting for its answer. A seq of 0 means "take the next number"; the
    // answer is dropped by whichever of Await or NextVideo reads it.
    bool Post(uint32_t code, const std::vector<uint8_t>& payload, uint32_t seq = 0) {
        std::vector<uint8_t> f;
        // The length covers the sequence and code words plus the payload. A grab request of five
        // words has 20 payload bytes, so its length word is 28 and the whole frame is 36 bytes.
        Put32(f, uint32_t(payload.size()) + 8);
        Put32(f, 0);
        Put32(f, seq ? seq : ++seq_);
        Put32(f, code);
        f.insert(f.end(), payload.begin(), payload.end());
        return Send(f);
    }

    // The next message 2 (kept or new).
    bool NextVideo(Frame* f, int limitMs = 10000) {
        // Queued messages come first, so frames that Await met are returned before newer ones.
        // Messages with other codes are discarded, and so are answers read here: do not call this
        // while an answer is still needed. The limit applies to each wait for data, not to the
        // whole call.
        for (;;) {
            while (!messages.empty()) {
                *f = messages.front();
                messages.pop_front();
                if (f->code == 2) return true;
            }
            Frame r;
            if (!Read(&r, limitMs)) return false;
            if (r.kind == 0) Send(Response(r.seq, r.code == 0 ? std::vector<uint8_t>{0, 1, 0, 0, 1}
                                                              : std::vector<uint8_t>{}));
            // The new message takes the way through the queue and is examined on the next turn of
            // the loop.
            if (r.kind == 2) messages.push_back(r);
        }
    }

    // Messages read but not yet consumed. Public so that tests can check that no frame arrived, or
    // clear those that were already under way.
    std::deque<Frame> messages;

private:
    // Builds a success answer (status 0). The length is the payload plus 5, for the sequence word
    // and the status byte; an empty answer is therefore 13 bytes on the wire.
    static std::vector<uint8_t> Response(uint32_t seq, const std::vector<uint8_t>& payload) {
        std::vector<uint8_t> f;
        Put32(f, uint32_t(payload.size()) + 5);
        Put32(f, 1);
        Put32(f, seq);
        f.push_back(0);
        f.insert(f.end(), payload.begin(), payload.end());
        return f;
    }
    // A partial send counts as failure; the frames sent here are small. MSG_NOSIGNAL turns a
    // connection closed by the server into a false result, where SIGPIPE would end the test
    // program.
    bool Send(const std::vector<uint8_t>& f) {
        return send(fd_, f.data(), f.size(), MSG_NOSIGNAL) == ssize_t(f.size());
    }
    // TCP may deliver a frame in pieces, so this loops until all n bytes are there. A timeout, an
    // error or an orderly close gives false, and the limit starts anew with each piece.
    bool ReadBytes(size_t n, std::vector<uint8_t>* out, int limitMs) {
        out->resize(n);
        size_t got = 0;
        while (got < n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, limitMs) <= 0) return false;
            ssize_t k = recv(fd_, out->data() + got, n - got, 0);
            if (k <= 0) return false;
            got += size_t(k);
        }
        return true;
    }
    int fd_ = -1;
    bool ok_ = false;
    uint32_t seq_ = 0;
};

// Builds a payload of big-endian words, the form the requests in these tests use.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> v;
    for (uint32_t w : words) Put32(v, w);
    return v;
}

// The rectangle r cut from a whole W x H picture in format id (packed, or the three planes of I420 / YV12).
std::vector<uint8_t> Cut(const std::vector<uint8_t>& whole, uint32_t id, uint32_t W, uint32_t H, Rect r) {
    std::vector<uint8_t> out;
    // Copies the rows of pr out of one plane that starts at base and is pw pixels wide, with no
    // padding between rows, as the pattern's pictures are stored.
    auto plane = [&](size_t base, uint32_t pw, uint32_t bytesPerPixel, Rect pr) {
        for (uint32_t j = 0; j < pr.h; ++j) {
            const uint8_t* row = whole.data() + base + (size_t(pr.y + j) * pw + pr.x) * bytesPerPixel;
            out.insert(out.end(), row, row + size_t(pr.w) * bytesPerPixel);
        }
    };
    if (id == ZetFormat_I420 || id == ZetFormat_YV12) {
        plane(0, W, 1, r);
        // The chroma planes have half the width and height, so the rectangle is halved too: {2, 4,
        // 12, 8} becomes {1, 2, 6, 4}. This needs even values, which the expected rectangles of
        // the planar cases have.
        const Rect c{r.x / 2, r.y / 2, r.w / 2, r.h / 2};
        plane(size_t(W) * H, W / 2, 1, c);
        // The second chroma plane follows the first. In a 64x48 picture the planes start at 0,
        // 3072 and 3072 + 32 * 24 = 3840. Since both are cut alike, I420 and YV12 need no
        // distinction here.
        plane(size_t(W) * H + size_t(W / 2) * (H / 2), W / 2, 1, c);
    } else {
        // Packed formats are one plane with a whole number of bytes per pixel. For YUY2 that is 2,
        // so x must be even or the cut would begin in the middle of a pair.
        plane(0, W, uint32_t(zetcom_format_bpp(id) / 8), r);
    }
    return out;
}

// ---- The pattern ------------------------------------------------------------------------------------

struct PixelCase {
    // One spot in picture n. For the YUV formats x is even, since the four expected bytes describe
    // a pair of pixels.
    uint32_t format, n, x, y;
    std::vector<uint8_t> bytes;  // at the pixel (YUV: at the pair starting at even x)
};

void PrintTo(const PixelCase& c, std::ostream* os) {
    *os << test_names::FormatName(c.format) << " picture " << c.n << " at " << c.x << "," << c.y;
}

class QonSimPatternPixels : public ::testing::TestWithParam<PixelCase> {};

TEST_P(QonSimPatternPixels, DrawsTheDefinedSamples) {
    const PixelCase& c = GetParam();
    // Both sides exceed 256, so the cases can reach pixels where the bits taken from x >> 8 and y
    // >> 8 are set and where the low bytes have wrapped.
    const uint32_t W = 320, H = 270;
    std::vector<uint8_t> pic;
    ASSERT_TRUE(QonSim_Pattern(c.n, W, H, c.format, &pic));
    const uint32_t bpp = uint32_t(zetcom_format_bpp(c.format));
    ASSERT_EQ(pic.size(), size_t(W) * H * bpp / 8);
    // Rows are packed without padding. In RGB24 the pixel 300,260 lies at (260 * 320 + 300) * 3 =
    // 250500. There picture 259 has R = (300 + 259) & 0xFF = 47, G = 260 & 0xFF = 4 and B = 1 | 8
    // | 96 = 105.
    const size_t at = (size_t(c.y) * W + c.x) * bpp / 8;
    EXPECT_EQ(std::vector<uint8_t>(pic.begin() + long(at), pic.begin() + long(at + c.bytes.size())), c.bytes);
}

// B / V = (x >> 8 & 7) | (y >> 8 & 3) << 3 | (n & 7) << 5.
INSTANTIATE_TEST_SUITE_P(Formats, QonSimPatternPixels, ::testing::Values(
    PixelCase{ZetFormat_RGB24, 0, 0, 0, {0, 0, 0}},
    PixelCase{ZetFormat_RGB24, 5, 3, 7, {8, 7, 5 << 5}},
    PixelCase{ZetFormat_RGB24, 259, 300, 260, {uint8_t(300 + 259), 4, 1 | 1 << 3 | 3 << 5}},
    PixelCase{ZetFormat_BGR24, 259, 300, 260, {1 | 1 << 3 | 3 << 5, 4, uint8_t(300 + 259)}},
    PixelCase{ZetFormat_BGR24, 2, 255, 255, {2 << 5, 255, 1}},
    PixelCase{ZetFormat_YUY2, 1, 256, 257, {1, 1, 2, 1 | 1 << 3 | 1 << 5}},
    PixelCase{ZetFormat_YUY2, 9, 10, 3, {19, 3, 20, 1 << 5}},
    PixelCase{ZetFormat_2VUY, 1, 256, 257, {1, 1, 1 | 1 << 3 | 1 << 5, 2}},
    PixelCase{ZetFormat_2VUY, 300, 318, 269, {13, uint8_t(318 + 300), 1 | 1 << 3 | 4 << 5, uint8_t(319 + 300)}}),
    [](const auto& info) {
        const PixelCase& c = info.param;
        // A format occurs in several cases, so picture number and position are part of the name;
        // GoogleTest requires distinct names.
        return test_names::Cat(test_names::FormatName(c.format), "Picture" + std::to_string(c.n),
                               "At" + std::to_string(c.x) + "_" + std::to_string(c.y));
    });

TEST(QonSimPattern, ConvertsFromTheDrawnLayoutsAndRefusesTheRest) {
    const uint32_t W = 32, H = 16;
    struct Case {
        uint32_t format, from;
    };
    // For each target format, draws the source layout, converts it with zetcom_convert and expects
    // QonSim_Pattern to give the same bytes. The pictures have even sides, which the 4:2:0 formats
    // need.
    for (const Case& c : {Case{ZetFormat_RGB16, ZetFormat_RGB24}, Case{ZetFormat_ARGB32, ZetFormat_RGB24},
                          Case{ZetFormat_RGB8, ZetFormat_RGB24}, Case{ZetFormat_I420, ZetFormat_YUY2},
                          Case{ZetFormat_NV12, ZetFormat_YUY2}}) {
        SCOPED_TRACE(c.format);
        std::vector<uint8_t> drawn, pic, expected(zetcom_format_bytes(c.format, W, H));
        ASSERT_TRUE(QonSim_Pattern(7, W, H, c.from, &drawn));
        ASSERT_TRUE(zetcom_convert(expected.data(), c.format, drawn.data(), c.from, W, H, 0));
        // The high bits are deliberate. The pattern uses just the low byte of n, so 7 | 0x80000000
        // must draw picture 7, and the format id is taken from the low 16 bits alone.
        ASSERT_TRUE(QonSim_Pattern(7 | 0x80000000u, W, H, c.format | 0x00010000u, &pic));
        EXPECT_EQ(pic, expected);
    }
    // Starts with three bytes in it, so that finding it empty proves a refused call clears its
    // output.
    std::vector<uint8_t> pic(3, 1);
    EXPECT_FALSE(QonSim_Pattern(0, W, H, ZetFormat_CRGB24, &pic));
    EXPECT_TRUE(pic.empty());
    EXPECT_FALSE(QonSim_Pattern(0, W, H, 0x1234, &pic));
    // An odd width cannot hold YUY2's pixel pairs; the call below fails for its zero width.
    EXPECT_FALSE(QonSim_Pattern(0, 31, H, ZetFormat_YUY2, &pic));
    EXPECT_FALSE(QonSim_Pattern(0, 0, H, ZetFormat_RGB24, &pic));
}

// ---- Grabs ----------------------------------------------------------------------------------------------

struct GrabCase {
    // The rectangle asked for is sent as it stands; the delivered one is what the answer's header
    // must state and what its image must contain.
    uint32_t word;  // format word sent
    Rect asked;
    Rect delivered;
};

std::string RectName(const Rect& r) {
    // The casts bring negative coordinates back, so uint32_t(-4) reaches the name as -4 and not as
    // 4294967292.
    return test_names::Rect(int32_t(r.x), int32_t(r.y), int32_t(r.w), int32_t(r.h));
}

void PrintTo(const Rect& r, std::ostream* os) {
    *os << int32_t(r.x) << "," << int32_t(r.y) << " " << int32_t(r.w) << "x" << int32_t(r.h);
}

void PrintTo(const GrabCase& c, std::ostream* os) {
    *os << test_names::FormatName(c.word) << ", rectangle ";
    PrintTo(c.asked, os);
    *os << " -> ";
    PrintTo(c.delivered, os);
}

class QonSimPatternGrab : public ::testing::TestWithParam<GrabCase> {};

TEST_P(QonSimPatternGrab, ReturnsThePatternOfTheRectangle) {
    const GrabCase& c = GetParam();
    QonSimConfig cfg;
    cfg.patternFrames = true;
    QonSim* sim = QonSim_Start(cfg);
    ASSERT_NE(sim, nullptr);
    {
        RawClient client(QonSim_Port(sim));
        ASSERT_TRUE(client.ok());
        // The request carries the full word, with extra bits in one case, while the answer must
        // name the bare id.
        const uint32_t id = c.word & 0xFFFF;
        for (uint32_t n = 0; n < 2; ++n) {  // consecutive grabs show consecutive pictures
            RawClient::Frame a;
            ASSERT_TRUE(client.Call(16, Words({c.word, c.asked.x, c.asked.y, c.asked.w, c.asked.h}), &a));
            ASSERT_EQ(a.status, 0u);
            // The header is nine words, 36 bytes, and the image follows. ASSERT is needed because
            // the checks below read all of those bytes.
            ASSERT_GE(a.payload.size(), 36u);
            const uint8_t* p = a.payload.data();
            EXPECT_EQ(U32(p), id);
            EXPECT_EQ(U32(p + 4), cfg.frameWidth);
            EXPECT_EQ(U32(p + 8), cfg.frameHeight);
            EXPECT_EQ(U32(p + 12), cfg.frameRateMilliHz);
            EXPECT_EQ(U32(p + 16), c.delivered.x);
            EXPECT_EQ(U32(p + 20), c.delivered.y);
            EXPECT_EQ(U32(p + 24), c.delivered.w);
            EXPECT_EQ(U32(p + 28), c.delivered.h);
            EXPECT_EQ(U32(p + 32), 0u);
            std::vector<uint8_t> whole;
            // The expectation is cut from the full picture n, so the grab must show the pixels at
            // their place in the picture and not a pattern that starts anew at the rectangle's
            // corner.
            ASSERT_TRUE(QonSim_Pattern(n, cfg.frameWidth, cfg.frameHeight, id, &whole));
            const std::vector<uint8_t> expected = Cut(whole, id, cfg.frameWidth, cfg.frameHeight, c.delivered);
            // The form of std::equal with both ends compares the lengths as well, so an answer of
            // the wrong size fails here without reading past either buffer.
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), a.payload.begin() + 36,
                                   a.payload.end())) << "picture " << n;
            EXPECT_EQ(a.payload.size() - 36, expected.size());
        }
        EXPECT_EQ(QonSim_Stats(sim).grabsServed, 2u);
    }
    QonSim_Stop(sim);
}

// The picture is 64x48. Asking for x 50, width 100 leaves 64 - 50 = 14 columns; x -4, width 10
// ends at column 6 and leaves 0 to 5. For YUY2, columns 3 to 13 widen to 2 to 13, width 12; for
// I420, rows 5 to 11 also widen to 4 to 11, height 8.
INSTANTIATE_TEST_SUITE_P(Rectangles, QonSimPatternGrab, ::testing::Values(
    GrabCase{ZetFormat_RGB24, {0, 0, 0, 0}, {0, 0, 64, 48}},
    GrabCase{ZetFormat_RGB24 | 0x80010000u, {10, 6, 21, 13}, {10, 6, 21, 13}},  // other bits ignored
    GrabCase{ZetFormat_RGB24, {50, 40, 100, 100}, {50, 40, 14, 8}},              // clipped to the picture
    GrabCase{ZetFormat_RGB24, {100, 100, 5, 5}, {0, 0, 64, 48}},                 // no overlap: whole
    GrabCase{ZetFormat_BGR24, {uint32_t(-4), 3, 10, 5}, {0, 3, 6, 5}},
    GrabCase{ZetFormat_RGB16, {3, 5, 11, 7}, {3, 5, 11, 7}},
    GrabCase{ZetFormat_YUY2, {3, 5, 11, 7}, {2, 5, 12, 7}},                      // even x and width
    GrabCase{ZetFormat_I420, {3, 5, 11, 7}, {2, 4, 12, 8}},                      // even y and height too
    GrabCase{ZetFormat_ARGB32, {62, 46, 9, 9}, {62, 46, 2, 2}}),
    [](const auto& info) { return test_names::FormatName(info.param.word) + RectName(info.param.asked); });

TEST(QonSimPatternGrabRefusal, AnswersFailureWithoutPayload) {
    QonSimConfig cfg;
    cfg.patternFrames = true;
    cfg.refusedGrabFormats = {ZetFormat_RGB24};
    QonSim* sim = QonSim_Start(cfg);
    ASSERT_NE(sim, nullptr);
    {
        RawClient client(QonSim_Port(sim));
        // RGB24 is refused because the config lists it; the compressed form CRGB24 cannot be drawn
        // as a pattern. Every refusal here must come as status 1 with an empty payload.
        for (uint32_t word : {uint32_t(ZetFormat_RGB24), 0x40000018u, 0x1234u, uint32_t(ZetFormat_CRGB24)}) {
            RawClient::Frame a;
            ASSERT_TRUE(client.Call(16, Words({word, 0, 0, 0, 0}), &a));
            EXPECT_EQ(a.status, 1u) << word;
            EXPECT_TRUE(a.payload.empty()) << word;
        }
        RawClient::Frame a;
        // A format that is not refused still works on the same connection, so a refusal does not
        // end the session, and the two counters stay apart.
        ASSERT_TRUE(client.Call(16, Words({ZetFormat_BGR24, 0, 0, 0, 0}), &a));
        EXPECT_EQ(a.status, 0u);
        const QonSimStats st = QonSim_Stats(sim);
        EXPECT_EQ(st.grabsRefused, 4u);
        EXPECT_EQ(st.grabsServed, 1u);
    }
    QonSim_Stop(sim);
}

// ---- Streams --------------------------------------------------------------------------------------------

uint32_t LayoutOf(uint32_t form) {
    // Gives the uncompressed layout a compressed form decodes to. The default stands for C2VUY; a
    // form added to the tests needs its own case, or its pictures would be compared as 2VUY.
    switch (form) {
    case ZetFormat_CRGB24: return ZetFormat_RGB24;
    case ZetFormat_CBGR24: return ZetFormat_BGR24;
    case ZetFormat_CYUY2: return ZetFormat_YUY2;
    default: return ZetFormat_2VUY;
    }
}

// Decodes message-2 frames of one stream and checks them against the pattern.
struct StreamChecker {
    // The decoder context carries the state that delta frames build on. Use one checker per stream
    // and pass it the frames in order, beginning with a key frame.
    zetdec_context* dec = zetdec_init_context();
    std::vector<uint8_t> out;
    ~StreamChecker() { zetdec_deinit_context(dec); }

    // Result of the decoder; *matches when the picture is pattern picture n of r.
    int64_t Check(const RawClient::Frame& m, uint32_t form, const QonSimConfig& cfg, Rect r, uint32_t n,
                  bool* key, bool* matches) {
        *matches = false;
        *key = false;
        // The decoder is given nothing shorter than the 32-byte message header plus 64 bytes of
        // frame data. A shorter message returns 0 with both flags false, which fails a caller that
        // expects a positive result.
        if (m.payload.size() < 32 + 64) return 0;
        const uint8_t* p = m.payload.data();
        EXPECT_EQ(U32(p), form);
        EXPECT_EQ(U32(p + 4), cfg.frameWidth);
        EXPECT_EQ(U32(p + 16), r.x);
        EXPECT_EQ(U32(p + 20), r.y);
        EXPECT_EQ(U32(p + 24), r.w);
        EXPECT_EQ(U32(p + 28), r.h);
        const uint8_t* data = p + 32;
        const uint64_t length = m.payload.size() - 32;
        *key = zetdec_is_keyframe(dec, data);
        // The size inside the compressed data must agree with the rectangle in the message header;
        // the two are written separately.
        zet_rect fr{};
        zetdec_get_frameres(dec, data, &fr);
        EXPECT_EQ(uint32_t(fr.x), r.x);
        EXPECT_EQ(uint32_t(fr.width), r.w);
        const uint32_t layout = LayoutOf(form);
        // Cleared before each frame, so a picture cannot match merely because of bytes left over
        // from the one before.
        out.assign(zetcom_format_bytes(layout, r.w, r.h), 0);
        const int64_t used = zetdec_decompress_frame(dec, data, length, out.data(), out.size());
        std::vector<uint8_t> whole;
        if (!QonSim_Pattern(n, cfg.frameWidth, cfg.frameHeight, layout, &whole)) return used;
        *matches = out == Cut(whole, layout, cfg.frameWidth, cfg.frameHeight, r);
        return used;
    }
};

// The crop is what the client asks for and streamed is what must arrive: 5 + 70 rows in a picture
// of 48 leave 43, and a YUY2 crop at x 3, width 11 becomes x 2, width 12. With crops false the
// whole picture arrives in spite of the crop.
struct StreamCase {
    uint32_t form;
    Rect crop;  // sent before the start; all 0: none
    Rect streamed;
    int keyInterval;
    int limit;
    bool crops = true;  // streamCrops
};

void PrintTo(const StreamCase& c, std::ostream* os) {
    *os << test_names::FormatName(c.form) << ", crop ";
    PrintTo(c.crop, os);
    *os << ", key every " << c.keyInterval << ", " << c.limit << " frames" << (c.crops ? "" : ", cut by the client");
}

// "CYUY2At3_5Size11x70KeyEvery7_40Frames"
std::string StreamName(const ::testing::TestParamInfo<StreamCase>& info) {
    // A crop width of 0 is named WholePicture and a key interval of 0 OneKey; the frame limit
    // keeps otherwise similar cases apart.
    const StreamCase& c = info.param;
    return test_names::Cat(test_names::FormatName(c.form), c.crop.w ? RectName(c.crop) : "WholePicture",
                           c.keyInterval ? "KeyEvery" + std::to_string(c.keyInterval) : "OneKey",
                           std::to_string(c.limit) + "Frames", c.crops ? "" : "CutByTheClient");
}

class QonSimPatternStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(QonSimPatternStream, DecodesToConsecutivePatternPictures) {
    const StreamCase& c = GetParam();
    QonSimConfig cfg;
    cfg.patternFrames = true;
    // No pacing, so cases of 300 frames take no longer than encoding, socket and decoder need.
    cfg.streamIntervalMs = 0;
    cfg.keyInterval = c.keyInterval;
    cfg.streamLimit = c.limit;
    cfg.streamCrops = c.crops;
    QonSim* sim = QonSim_Start(cfg);
    ASSERT_NE(sim, nullptr);
    {
        RawClient client(QonSim_Port(sim));
        RawClient::Frame a;
        // Sent before the start so that the very first frame is already cut. Its answer is not
        // awaited; the Call below drops it, as its sequence number differs. A rectangle of zeros
        // asks for no crop.
        ASSERT_TRUE(client.Post(2, Words({c.crop.x, c.crop.y, c.crop.w, c.crop.h})));
        // The extra high bit goes along with the form, yet Check expects the bare form in each
        // frame's header.
        ASSERT_TRUE(client.Call(15, Words({c.form | 0x40000000u}), &a));
        ASSERT_EQ(a.status, 0u);
        ASSERT_EQ(a.payload.size(), 14u);
        // The first byte of the 14-byte answer tells the outcome: 0 here for a start that was
        // accepted, 1 for the uncompressed form refused in a later test.
        EXPECT_EQ(a.payload[0], 0u);
        StreamChecker checker;
        int keys = 0;
        for (int i = 0; i < c.limit; ++i) {
            RawClient::Frame m;
            ASSERT_TRUE(client.NextVideo(&m));
            bool key, matches;
            EXPECT_GT(checker.Check(m, c.form, cfg, c.streamed, uint32_t(i), &key, &matches), 0) << i;
            EXPECT_TRUE(matches) << "frame " << i;
            // With an interval of 7 and 40 frames, keys fall on 0, 7, 14, 21, 28 and 35, six in
            // all. With 0 just the first frame is a key.
            const bool keyExpected = i == 0 || (c.keyInterval > 0 && i % c.keyInterval == 0);
            EXPECT_EQ(key, keyExpected) << "frame " << i;
            keys += key;
        }
        // The limit ends the stream: a request after it sees no further frame.
        ASSERT_TRUE(client.Call(5, {}, &a));
        // Await queues every message that arrives before the answer to request 5, so a frame sent
        // beyond the limit would be found here.
        for (auto& m : client.messages) EXPECT_NE(m.code, 2u);
        // The sender counts a frame after writing it, which the client may read first.
        uint32_t limit = uint32_t(c.limit);
        // QonSim_WaitFor takes a plain function pointer, so the lambda captures nothing and
        // receives the limit through the context pointer.
        auto all = [](const QonSimStats& st, void* n) { return st.framesStreamed >= *static_cast<uint32_t*>(n); };
        ASSERT_TRUE(QonSim_WaitFor(sim, all, &limit));
        const QonSimStats st = QonSim_Stats(sim);
        // The wait ended at "at least" the limit; this checks that it is exactly the limit.
        EXPECT_EQ(st.framesStreamed, uint32_t(c.limit));
        EXPECT_EQ(st.keyFramesStreamed, uint32_t(keys));
        EXPECT_EQ(st.streamStarts, 1u);
    }
    QonSim_Stop(sim);
}

// Over 256 frames: delta frames sent again after the pattern's period still decode.
INSTANTIATE_TEST_SUITE_P(Forms, QonSimPatternStream, ::testing::Values(
    StreamCase{ZetFormat_CRGB24, {0, 0, 0, 0}, {0, 0, 64, 48}, 30, 300},
    StreamCase{ZetFormat_CRGB24, {10, 6, 21, 13}, {10, 6, 21, 13}, 0, 300},
    StreamCase{ZetFormat_CYUY2, {0, 0, 0, 0}, {0, 0, 64, 48}, 0, 270},
    StreamCase{ZetFormat_CYUY2, {3, 5, 11, 70}, {2, 5, 12, 43}, 7, 40},
    StreamCase{ZetFormat_CBGR24, {0, 0, 0, 0}, {0, 0, 64, 48}, 4, 9},
    StreamCase{ZetFormat_C2VUY, {1, 1, 5, 5}, {0, 1, 6, 5}, 4, 9},
    StreamCase{ZetFormat_CRGB24, {10, 6, 21, 13}, {0, 0, 64, 48}, 4, 9, false}),
    StreamName);

// An endless stream, one frame per millisecond, with a key interval of 0. After the first frame a
// key frame then has some cause other than the interval, which the control tests rely on.
QonSimConfig StreamingConfig() {
    QonSimConfig cfg;
    cfg.patternFrames = true;
    cfg.streamIntervalMs = 1;
    cfg.keyInterval = 0;
    return cfg;
}

TEST(QonSimPatternStreamControl, RefusesUncompressedFormsAndStopsOnRequest7) {
    QonSimConfig cfg = StreamingConfig();
    QonSim* sim = QonSim_Start(cfg);
    ASSERT_NE(sim, nullptr);
    {
        RawClient client(QonSim_Port(sim));
        RawClient::Frame a;
        // An uncompressed form is turned down in the payload's first byte, and the answer keeps
        // its full 14 bytes.
        ASSERT_TRUE(client.Call(15, Words({ZetFormat_RGB24}), &a));
        ASSERT_EQ(a.payload.size(), 14u);
        EXPECT_EQ(a.payload[0], 1u);
        ASSERT_TRUE(client.Call(15, Words({ZetFormat_CRGB24}), &a));
        EXPECT_EQ(a.payload[0], 0u);
        RawClient::Frame m;
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.NextVideo(&m));
        ASSERT_TRUE(client.Call(7, {}, &a));
        EXPECT_EQ(a.status, 0u);
        EXPECT_TRUE(a.payload.empty());
        // Frames sent before the stop took effect may have been queued while waiting for its
        // answer. They are legitimate and are dropped, so that whatever turns up afterwards counts
        // as an error.
        client.messages.clear();
        const uint32_t sent = QonSim_Stats(sim).framesStreamed;
        // No frame follows the stop's answer.
        ASSERT_TRUE(client.Call(5, {}, &a));
        EXPECT_TRUE(client.messages.empty());
        // 30 ms is some thirty frames at this pace, so a stream still running would show itself.
        // The false result here is the timeout.
        EXPECT_FALSE(client.NextVideo(&m, 30));
        const QonSimStats st = QonSim_Stats(sim);
        EXPECT_EQ(st.framesStreamed, sent);
        // The refused start must not be counted, hence 1 although two were requested.
        EXPECT_EQ(st.streamStarts, 1u);
        EXPECT_EQ(st.streamStops, 1u);
        // A new start streams again, with a key frame first.
        ASSERT_TRUE(client.Call(15, Words({ZetFormat_CYUY2}), &a));
        ASSERT_TRUE(client.NextVideo(&m));
        ASSERT_GE(m.payload.size(), 96u);
        EXPECT_EQ(U32(m.payload.data()), uint32_t(ZetFormat_CYUY2));
        StreamChecker checker;
        // The checker is new and has decoded nothing; it serves only for its decoder context. The
        // size check above covers the 32-byte header and the 64 bytes of frame data.
        EXPECT_TRUE(zetdec_is_keyframe(checker.dec, m.payload.data() + 32));
    }
    QonSim_Stop(sim);
}

TEST(QonSimPatternStreamControl, CropChangeSendsAKeyFrameOfTheNewRectangle) {
    QonSimConfig cfg = StreamingConfig();
    QonSim* sim = QonSim_Start(cfg);
    ASSERT_NE(sim, nullptr);
    {
        RawClient client(QonSim_Port(sim));
        RawClient::Frame a, m;
        ASSERT_TRUE(client.Call(15, Words({ZetFormat_CRGB24}), &a));
        StreamChecker checker;
        // The rectangle the next frame is expected to have. It changes to cut at the first frame
        // that shows the new width.
        Rect rect{0, 0, cfg.frameWidth, cfg.frameHeight};
        const Rect cut{20, 10, 30, 20};
        bool key, matches, switched = false;
        uint32_t n = 0;
        for (; n < 3; ++n) {
            ASSERT_TRUE(client.NextVideo(&m));
            EXPECT_GT(checker.Check(m, ZetFormat_CRGB24, cfg, rect, n, &key, &matches), 0);
            EXPECT_TRUE(matches);
        }
        // Not awaited: frames with the old rectangle may still be under way, and the loop below
        // accepts them until the switch. NextVideo drops the answer.
        ASSERT_TRUE(client.Post(2, Words({cut.x, cut.y, cut.w, cut.h})));
        // Ends three frames after the switch, so delta frames built on the new key frame are
        // checked too. The picture number n runs on across the change, as a crop does not restart
        // the pattern.
        for (int after = 0; n < 500 && after < 3; ++n) {
            ASSERT_TRUE(client.NextVideo(&m));
            ASSERT_GE(m.payload.size(), 32u);
            // The word at offset 24 is the rectangle's width: 64 before the change, 30 after it.
            if (!switched && U32(m.payload.data() + 24) == cut.w) {
                switched = true;
                rect = cut;
                checker.Check(m, ZetFormat_CRGB24, cfg, rect, n, &key, &matches);
                EXPECT_TRUE(key);
            } else {
                checker.Check(m, ZetFormat_CRGB24, cfg, rect, n, &key, &matches);
                EXPECT_FALSE(key);
                // Adds 1 only once the switch has happened, so frames with the old rectangle do
                // not count.
                after += switched;
            }
            EXPECT_TRUE(matches) << n;
        }
        // Without this, a server that ignored the crop would pass: 500 whole pictures would match
        // and the loop would simply end.
        EXPECT_TRUE(switched);
    }
    QonSim_Stop(sim);
}

TEST(QonSimPatternStreamFaults, CorruptAndEmptyFramesApplyOnce) {
    QonSimConfig cfg = StreamingConfig();
    QonSim* sim = QonSim_Start(cfg);
    ASSERT_NE(sim, nullptr);
    {
        RawClient client(QonSim_Port(sim));
        RawClient::Frame a;
        ASSERT_TRUE(client.Call(15, Words({ZetFormat_CRGB24}), &a));
        StreamChecker checker;
        const Rect whole{0, 0, cfg.frameWidth, cfg.frameHeight};
        uint32_t n = 0;
        // Takes the next frame and compares it with picture n. A message with no frame data skips
        // the decoder and gives result 0.
        auto next = [&](int64_t* result, bool* matches, size_t* dataBytes) {
            RawClient::Frame m;
            ASSERT_TRUE(client.NextVideo(&m));
            ASSERT_GE(m.payload.size(), 32u);
            *dataBytes = m.payload.size() - 32;
            bool key;
            *result = *dataBytes ? checker.Check(m, ZetFormat_CRGB24, cfg, whole, n, &key, matches) : 0;
            // Counted for bad and empty frames as well: each uses up a picture number, so the
            // frame after it must show the next picture and not a repeat.
            ++n;
        };
        int64_t r;
        bool matches;
        size_t bytes;
        for (int i = 0; i < 2; ++i) {
            next(&r, &matches, &bytes);
            EXPECT_TRUE(matches);
        }
        QonSim_SetFault(sim, QonSimFault::CorruptFrame);
        int bad = 0, after = 0;
        // The fault is set while frames are already under way, so good ones may still arrive
        // first. The loop allows up to 200 frames and ends three good ones after the bad one.
        for (int i = 0; i < 200 && after < 3; ++i) {
            next(&r, &matches, &bytes);
            ASSERT_GT(bytes, 0u);
            // The decoder reports the corrupt frame with a negative result. It must recover from
            // it: the following frames have to decode and match with the same context.
            if (r < 0) {
                ++bad;
            } else if (bad) {
                EXPECT_TRUE(matches) << "frame after the bad one";
            }
            if (bad && r >= 0) ++after;
        }
        // Exactly one, because the fault clears itself after a single frame.
        EXPECT_EQ(bad, 1);
        EXPECT_EQ(after, 3);

        QonSim_SetFault(sim, QonSimFault::EmptyFrame);
        int empty = 0;
        after = 0;
        // The same pattern as above: good frames, one message without data, then three more that
        // must match although the decoder was given nothing for the empty one.
        for (int i = 0; i < 200 && after < 3; ++i) {
            next(&r, &matches, &bytes);
            if (bytes == 0) ++empty;
            else EXPECT_TRUE(matches);
            if (empty && bytes) ++after;
        }
        EXPECT_EQ(empty, 1);
        EXPECT_EQ(after, 3);
    }
    QonSim_Stop(sim);
}

TEST(QonSimPatternStreamControl, StopAndDropJoinSendersThatAreBlocked) {
    QonSimConfig cfg = StreamingConfig();
    cfg.streamIntervalMs = 0;
    cfg.frameWidth = 320;
    cfg.frameHeight = 240;
    cfg.keyInterval = 1;  // large frames only: the socket fills at once
    QonSim* sim = QonSim_Start(cfg);
    ASSERT_NE(sim, nullptr);
    // These clients outlive the simulator's stop, unlike those in the other tests, and never read
    // a frame after their start is answered, other than those Await met on the way.
    RawClient first(QonSim_Port(sim)), second(QonSim_Port(sim));
    for (RawClient* c : {&first, &second}) {
        RawClient::Frame a;
        ASSERT_TRUE(c->Call(15, Words({ZetFormat_CRGB24}), &a));
    }
    // The count is over both connections together; it shows that streaming has begun before the
    // drop.
    auto some = [](const QonSimStats& st, void*) { return st.framesStreamed >= 4; };
    ASSERT_TRUE(QonSim_WaitFor(sim, some, nullptr));
    QonSim_DropAll(sim);  // nobody reads: both senders wait in send
    // Checked without waiting: the connections must be gone by the time QonSim_DropAll returns.
    EXPECT_EQ(QonSim_OpenConnections(sim), 0);
    // The server has to go on listening after the drop and stream to a new client.
    RawClient third(QonSim_Port(sim));
    RawClient::Frame a;
    ASSERT_TRUE(third.Call(15, Words({ZetFormat_CYUY2}), &a));
    // Both earlier connections are closed, so further growth of this count comes from the third
    // client's stream.
    const uint32_t before = QonSim_Stats(sim).framesStreamed;
    // True once at least three more frames have been sent: with 10 before, the count must reach
    // 13.
    auto more = [](const QonSimStats& st, void* b) { return st.framesStreamed > *static_cast<uint32_t*>(b) + 2; };
    uint32_t b = before;
    ASSERT_TRUE(QonSim_WaitFor(sim, more, &b));
    // Called while the third stream is still running and its client is not reading, so this stop
    // too must end a sender that may be waiting in send. The test passes by returning from here.
    QonSim_Stop(sim);
}

}  // namespace
