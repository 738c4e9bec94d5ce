// Frames of network grabbers against the simulated grabber on loopback: the
// switch from per-frame grabs to streaming, the transfer forms, pictures
// checked pixel for pixel after conversion, crop, scaling, rotation and flip,
// the NV12 fallback, compressed frames kept and queued, decoder errors, the
// caller's allocator, and streaming across a reconnection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/shared/tests/format_names.h"
#include "common/shared/zetcom_convert.h"
#include "common/shared/zetcom_rotate.h"
#include "common/shared/zetcom_scale.h"
#include "grabber/imbrex.h"
#include "grabber/imbrex_net.h"
#include "grabber/tests/qon_test_util.h"
#include "grabber/qon_client.h"
#include "grabber/zetdec.h"
#include "sim/qon_sim.h"
#include "testsupport/poll.h"
#include "tobra/s_mem.h"

namespace {

// Allocations of the library at frame size (1 KiB and more), counted by a
// memory hook installed before the library's first allocation.
std::atomic<uint64_t> g_largeAllocations{0};

void* CountLarge(void*, size_t size) {
    if (size >= 1024) g_largeAllocations++;
    return MEM_DefaultAlloc(nullptr, size);
}

const MemProcs kCountingProcs = {nullptr, CountLarge, nullptr, nullptr};
const bool g_counting = MEM_Hook(&kCountingProcs, nullptr) != nullptr;

constexpr uint32_t kLoopback = 0x7F000001u;
constexpr uint32_t kNoPassword = 0x01;
constexpr uint32_t kSingle = ZetFormat_SingleFrame;

std::vector<uint8_t> Pattern(uint32_t n, int32_t w, int32_t h, uint32_t format) {
    std::vector<uint8_t> v;
    EXPECT_TRUE(QonSim_Pattern(n, uint32_t(w), uint32_t(h), format, &v)) << std::hex << format;
    return v;
}

std::vector<uint8_t> Convert(const std::vector<uint8_t>& src, uint32_t from, uint32_t to, int32_t w, int32_t h) {
    std::vector<uint8_t> out(zetcom_format_bytes(to, w, h));
    EXPECT_TRUE(zetcom_convert(out.data(), to, src.data(), from, w, h, 0));
    return out;
}

// The picture frame number n becomes on its way to the caller.
using Expected = std::function<std::vector<uint8_t>(uint32_t n)>;

// The frame number (0 to 255) whose expected picture the frame holds
// exactly, or -1.
int Match(const ioctl_grabframe2* f, const Expected& expected) {
    if (!f || !f->buffer) return -1;
    for (uint32_t n = 0; n < 256; n++) {
        std::vector<uint8_t> want = expected(n);
        if (want.size() == f->image_len && std::memcmp(want.data(), f->buffer, want.size()) == 0) return int(n);
    }
    return -1;
}

// The stream's own layout for a compressed form.
uint32_t BaseOf(uint32_t transfer) {
    switch (transfer & 0xFFFF) {
    case ZetFormat_CBGR24: return ZetFormat_BGR24;
    case ZetFormat_CYUY2: return ZetFormat_YUY2;
    default: return ZetFormat_RGB24;
    }
}

std::vector<uint8_t> Cut(const std::vector<uint8_t>& src, int32_t w, int32_t bytesPerPixel, zet_rect r) {
    std::vector<uint8_t> out;
    (void)w;
    for (int32_t y = r.y; y < r.y + r.height; y++) {
        const uint8_t* row = src.data() + (size_t(y) * w + r.x) * bytesPerPixel;
        out.insert(out.end(), row, row + size_t(r.width) * bytesPerPixel);
    }
    return out;
}

std::vector<uint8_t> Flip(const std::vector<uint8_t>& src, size_t stride) {
    std::vector<uint8_t> out(src.size());
    size_t rows = src.size() / stride;
    for (size_t y = 0; y < rows; y++) std::memcpy(&out[y * stride], &src[(rows - 1 - y) * stride], stride);
    return out;
}

std::vector<uint8_t> Turn(const std::vector<uint8_t>& src, uint32_t format, int32_t w, int32_t h, uint32_t rotation) {
    std::vector<uint8_t> out(src);
    if (rotation == 3) {
        zetcom_image image{out.data(), uint32_t(out.size()), w, h, format};
        EXPECT_TRUE(zetcom_rotate180(&image));
    } else if (rotation) {
        zetcom_image s{const_cast<uint8_t*>(src.data()), uint32_t(src.size()), w, h, format};
        zetcom_image d{out.data(), uint32_t(out.size()), 0, 0, 0};
        EXPECT_TRUE(zetcom_rotate90(&d, &s, rotation == 2));
    }
    return out;
}

struct Seen {
    std::mutex lock;
    std::vector<std::pair<int32_t, uint32_t>> frames;  // result, format id
    std::vector<std::vector<uint8_t>> pictures;
    std::atomic<int> count{0};
    bool keep = false;
    std::vector<ioctl_grabframe2*> kept;
};

int OnFrame(void* context, ioctl_grabframe2* f) {
    auto* s = static_cast<Seen*>(context);
    std::lock_guard<std::mutex> g(s->lock);
    s->frames.emplace_back(f->result, f->format & 0xFFFF);
    const auto* p = static_cast<const uint8_t*>(f->buffer);
    s->pictures.emplace_back(p, p + (p ? f->image_len : 0));
    s->count++;
    if (s->keep) s->kept.push_back(f);
    return s->keep ? 1 : 0;
}

struct Allocations {
    std::mutex lock;
    std::set<void*> live;
    int allocs = 0;
    uint32_t largest = 0;
};

void* CountingAlloc(void* context, uint32_t size) {
    auto* a = static_cast<Allocations*>(context);
    void* p = std::malloc(size);
    std::lock_guard<std::mutex> g(a->lock);
    a->live.insert(p);
    a->allocs++;
    a->largest = std::max(a->largest, size);
    return p;
}

void CountingFree(void* context, void* buffer) {
    auto* a = static_cast<Allocations*>(context);
    {
        std::lock_guard<std::mutex> g(a->lock);
        EXPECT_EQ(a->live.erase(buffer), 1u);
    }
    std::free(buffer);
}

class NetFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ImbrexNet_Init());
        ImbrexNet_SetFrameWait(5000);
        ImbrexNet_SetReconnectPeriod(20);
    }
    void TearDown() override {
        handle_.reset();
        QonSim_Stop(sim_);
        ImbrexNet_SetFrameWait(0);
        ImbrexNet_SetReconnectPeriod(0);
        ImbrexNet_Deinit();
    }
    QonSimConfig Config() {
        QonSimConfig c;
        c.helloFlags = kNoPassword;
        c.patternFrames = true;
        c.streamIntervalMs = 2;
        return c;
    }
    Imbrexor* Open(const QonSimConfig& config) {
        sim_ = QonSim_Start(config);
        EXPECT_NE(sim_, nullptr);
        if (!sim_) return nullptr;
        handle_.reset(ImbrexNet_OpenAddress(kLoopback, QonSim_Port(sim_)));
        EXPECT_TRUE(handle_);
        return handle_.get();
    }
    // One frame call whose frame is let go at once: a single grab that moves
    // the capture state on, or the take of a queued frame.
    void FrameAndRelease(uint32_t format) {
        ioctl_grabframe2* f = Imbrex_Frame(handle_.get(), format, nullptr);
        ASSERT_NE(f, nullptr);
        Imbrex_Release(handle_.get(), f);
    }
    // Per-frame grab first (capture state 1), streaming from the second call on.
    void StartStreaming(uint32_t format) {
        ASSERT_EQ(Imbrex_Start(handle_.get()), 1);
        ASSERT_NO_FATAL_FAILURE(FrameAndRelease(format));
    }
    // From the stream slot on, every frame goes through the callback into
    // seen_ (and on to the queue); returns once `frames` have come.
    void StreamToCallback(uint32_t format, const zet_rect* crop, int frames) {
        ImbrexVideoCB cb{nullptr, OnFrame, nullptr};
        ASSERT_EQ(Imbrex_RegisterVideoCB2(handle_.get(), &cb, &seen_), 1);
        ASSERT_EQ(Imbrex_StartStream(handle_.get(), format, crop), 1);
        ASSERT_TRUE(Eventually([&] { return seen_.count.load() >= frames; }));
    }
    // A grabber whose stream sends one frame and no more: the frame has come
    // through the callback, a single grab has moved the capture state to 3,
    // and the streamed frame has been taken from the queue.
    void OpenAndTakeTheOneStreamedFrame() {
        QonSimConfig config = Config();
        config.streamLimit = 1;
        ASSERT_NE(Open(config), nullptr);
        ASSERT_NO_FATAL_FAILURE(StreamToCallback(ZetFormat_RGB24, nullptr, 1));
        ASSERT_NO_FATAL_FAILURE(FrameAndRelease(ZetFormat_RGB24 | kSingle));
        ASSERT_NO_FATAL_FAILURE(FrameAndRelease(ZetFormat_RGB24));
    }
    QonSimStats Stats() { return QonSim_Stats(sim_); }
    std::vector<uint32_t> Payloads(uint32_t code) {
        std::vector<uint32_t> words;
        for (const auto& r : Stats().log)
            if (r.code == code && r.payload.size() >= 4)
                words.push_back(uint32_t(r.payload[0]) << 24 | uint32_t(r.payload[1]) << 16 |
                                uint32_t(r.payload[2]) << 8 | r.payload[3]);
        return words;
    }
    QonSim* sim_ = nullptr;
    Seen seen_;          // outlive the handle, whose callbacks fill them
    Allocations alloc_;
    HandlePtr handle_;
};

// ---- Transfer forms and conversion -------------------------------------

struct FormatCase {
    const char* name;
    uint32_t format;    // the caller's
    uint32_t transfer;  // what the grabber is asked to stream
};

void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << test_names::FormatName(c.format) << ", streamed as " << test_names::FormatName(c.transfer);
}

class NetFrameFormat : public NetFrameTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(NetFrameFormat, FirstCallGrabsThenStreamsInTheTransferFormExactly) {
    const FormatCase& c = GetParam();
    Imbrexor* g = Open(Config());
    ASSERT_NE(g, nullptr);
    const int32_t w = 64, h = 48;
    ASSERT_EQ(Imbrex_Start(g), 1);

    // Capture state 1: a grab request, answered in the caller's format.
    ioctl_grabframe2* f = Imbrex_Frame(g, c.format, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->format & 0xFFFF, c.format);
    EXPECT_GE(Match(f, [&](uint32_t n) { return Pattern(n, w, h, c.format); }), 0);
    Imbrex_Release(g, f);
    EXPECT_EQ(Stats().grabsServed, 1u);
    EXPECT_TRUE(Payloads(15).empty());

    // From now on the stream: decoded, then converted where the decoder
    // cannot produce the format itself.
    for (int i = 0; i < 3; i++) {
        f = Imbrex_Frame(g, c.format, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->result, 0);
        EXPECT_EQ(f->format, c.format);
        EXPECT_EQ(f->crop.width, w);
        EXPECT_EQ(f->crop.height, h);
        const uint32_t base = BaseOf(c.transfer);
        EXPECT_GE(Match(f, [&](uint32_t n) { return Convert(Pattern(n, w, h, base), base, c.format, w, h); }), 0);
        Imbrex_Release(g, f);
    }
    EXPECT_EQ(Stats().grabsServed, 1u);
    EXPECT_EQ(Payloads(15), std::vector<uint32_t>{c.transfer});
}

INSTANTIATE_TEST_SUITE_P(
    Table, NetFrameFormat,
    ::testing::Values(FormatCase{"RGB24", ZetFormat_RGB24, ZetFormat_CRGB24},
                      FormatCase{"BGR24", ZetFormat_BGR24, ZetFormat_CBGR24},
                      FormatCase{"YUY2", ZetFormat_YUY2, ZetFormat_CYUY2},
                      FormatCase{"YV12", ZetFormat_YV12, ZetFormat_CYUY2},
                      FormatCase{"I420", ZetFormat_I420, ZetFormat_CYUY2},
                      FormatCase{"TwoVUY", ZetFormat_2VUY, ZetFormat_CYUY2},
                      FormatCase{"RGB16", ZetFormat_RGB16, ZetFormat_CYUY2},
                      FormatCase{"BGR16", ZetFormat_BGR16, ZetFormat_CYUY2},
                      FormatCase{"RGB8", ZetFormat_RGB8, ZetFormat_CYUY2}),
    test_names::ByName());

// ---- Crop, scaling, rotation and flip on streamed frames -----------------

struct FinishCase {
    const char* name;
    uint32_t format;     // the caller's word
    zet_rect rect;       // the caller's rectangle
    bool grabberCrops;   // the simulated grabber cuts the stream itself
    int32_t outWidth, outHeight;
    bool flipped;        // bit 31 in the delivered word
};

void PrintTo(const FinishCase& c, std::ostream* os) {
    *os << test_names::FormatName(c.format);
    if (c.rect.width)
        *os << ", rectangle " << c.rect.x << "," << c.rect.y << " " << c.rect.width << "x" << c.rect.height;
    *os << (c.grabberCrops ? ", cut by the grabber" : "") << " -> " << c.outWidth << "x" << c.outHeight;
}

class NetFrameFinish : public NetFrameTest, public ::testing::WithParamInterface<FinishCase> {};

TEST_P(NetFrameFinish, DeliversTheTransformedPictureExactly) {
    const FinishCase& c = GetParam();
    QonSimConfig config = Config();
    config.streamCrops = c.grabberCrops;
    Imbrexor* g = Open(config);
    ASSERT_NE(g, nullptr);
    const int32_t w = 64, h = 48;
    const uint32_t id = c.format & 0xFFFF;
    const uint32_t base = id == ZetFormat_RGB24 ? ZetFormat_RGB24 : ZetFormat_YUY2;
    const int32_t bpp = zetcom_format_bpp(id) / 8;
    const uint32_t rotation = zetcom_format_rotation(c.format);
    StartStreaming(c.format);

    Expected expected = [&](uint32_t n) {
        std::vector<uint8_t> p = Pattern(n, w, h, base);
        if (base != id) p = Convert(p, base, id, w, h);
        int32_t pw = w, ph = h;
        if (zetcom_format_scale(c.format)) {
            if (c.rect.width > 0 && (c.rect.width != w || c.rect.height != h)) {
                std::unique_ptr<zetcom_scaler, void (*)(zetcom_scaler*)> s(zetcom_scaler_create(),
                                                                           zetcom_scaler_destroy);
                std::vector<uint8_t> out(zetcom_format_bytes(id, c.rect.width, c.rect.height));
                zetcom_image src{p.data(), uint32_t(p.size()), w, h, c.format & 0xFFFFF};
                zetcom_image dst{out.data(), uint32_t(out.size()), c.rect.width, c.rect.height, 0};
                EXPECT_TRUE(zetcom_scale(s.get(), &src, &dst));
                p = out;
                pw = c.rect.width;
                ph = c.rect.height;
            }
        } else if (c.rect.width > 0) {
            p = Cut(p, w, bpp, c.rect);
            pw = c.rect.width;
            ph = c.rect.height;
        }
        p = Turn(p, id, pw, ph, rotation);
        if (c.flipped) p = Flip(p, p.size() / size_t(rotation == 1 || rotation == 2 ? pw : ph));
        return p;
    };
    for (int i = 0; i < 2; i++) {
        ioctl_grabframe2* f = Imbrex_Frame(g, c.format, &c.rect);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->result, 0);
        EXPECT_EQ(f->crop.width, c.outWidth);
        EXPECT_EQ(f->crop.height, c.outHeight);
        EXPECT_EQ(f->format, id | (c.flipped ? ZetFormat_BottomUp : 0));
        EXPECT_GE(Match(f, expected), 0);
        if (c.rect.width > 0 && !zetcom_format_scale(c.format)) {
            EXPECT_EQ(f->crop.x, c.rect.x);
            EXPECT_EQ(f->crop.y, c.rect.y);
        }
        Imbrex_Release(g, f);
    }
    EXPECT_EQ(Stats().grabsServed, 1u);  // only the first call
}

constexpr uint32_t kScale1 = 1u << 16;
constexpr uint32_t kScale2 = 2u << 16;
constexpr uint32_t kQuarterCcw = 1u << 20;
constexpr uint32_t kQuarterCw = 2u << 20;
constexpr uint32_t kHalf = 3u << 20;

INSTANTIATE_TEST_SUITE_P(
    Table, NetFrameFinish,
    ::testing::Values(
        FinishCase{"CropByGrabber", ZetFormat_RGB24, {8, 4, 32, 20}, true, 32, 20, false},
        FinishCase{"CropByClient", ZetFormat_RGB24, {8, 4, 32, 20}, false, 32, 20, false},
        FinishCase{"CropYuyByClient", ZetFormat_YUY2, {12, 6, 40, 30}, false, 40, 30, false},
        FinishCase{"HalfTurn", ZetFormat_RGB24 | kHalf, {}, true, 64, 48, false},
        FinishCase{"QuarterCw", ZetFormat_RGB24 | kQuarterCw, {}, true, 48, 64, false},
        FinishCase{"QuarterCcwYuy", ZetFormat_YUY2 | kQuarterCcw, {}, true, 48, 64, false},
        FinishCase{"CropThenQuarter", ZetFormat_RGB24 | kQuarterCcw, {8, 4, 32, 20}, false, 20, 32, false},
        FinishCase{"ScaleDown", ZetFormat_RGB24 | kScale1, {0, 0, 32, 24}, true, 32, 24, false},
        FinishCase{"ScaleAverage", ZetFormat_RGB24 | kScale2, {0, 0, 40, 30}, true, 40, 30, false},
        FinishCase{"ScaleThenQuarter", ZetFormat_RGB24 | kScale1 | kQuarterCw, {0, 0, 32, 24}, true, 24, 32, false},
        FinishCase{"ScaleThenHalf", ZetFormat_YUY2 | kScale1 | kHalf, {0, 0, 32, 24}, true, 32, 24, false},
        FinishCase{"ScaleToOwnSize", ZetFormat_RGB24 | kScale2, {0, 0, 64, 48}, true, 64, 48, false},
        FinishCase{"FlipRgb", ZetFormat_RGB24 | ZetFormat_BottomUp, {}, true, 64, 48, true},
        FinishCase{"FlipAfterQuarter", ZetFormat_RGB24 | kQuarterCw | ZetFormat_BottomUp, {}, true, 48, 64, true},
        FinishCase{"FlipRgb16FromYuy", ZetFormat_RGB16 | ZetFormat_BottomUp, {}, true, 64, 48, true}),
    test_names::ByName());

TEST_F(NetFrameTest, PlanarFlipNeedsWidthMultipleOfFour) {
    QonSimConfig config = Config();
    config.frameWidth = 638;
    config.frameHeight = 16;
    Imbrexor* g = Open(config);
    ASSERT_NE(g, nullptr);
    StartStreaming(ZetFormat_I420);
    ioctl_grabframe2* f = Imbrex_Frame(g, ZetFormat_I420 | ZetFormat_BottomUp, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->format, ZetFormat_I420);  // unflipped, without bit 31
    EXPECT_GE(Match(f, [&](uint32_t n) {
                  return Convert(Pattern(n, 638, 16, ZetFormat_YUY2), ZetFormat_YUY2, ZetFormat_I420, 638, 16);
              }),
              0);
    Imbrex_Release(g, f);
}

TEST_F(NetFrameTest, RectangleOutsideThePictureTakesTheWholePicture) {
    QonSimConfig config = Config();
    config.streamCrops = false;
    Imbrexor* g = Open(config);
    ASSERT_NE(g, nullptr);
    StartStreaming(ZetFormat_RGB24);
    // Normalised to the picture, a range that is left empty takes the whole
    // width or height, as the grabber does with such a rectangle.
    const zet_rect outside{200, 100, 16, 16};
    ioctl_grabframe2* f = Imbrex_Frame(g, ZetFormat_RGB24, &outside);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->crop.width, 64);
    EXPECT_EQ(f->crop.height, 48);
    EXPECT_GE(Match(f, [&](uint32_t n) { return Pattern(n, 64, 48, ZetFormat_RGB24); }), 0);
    Imbrex_Release(g, f);
    EXPECT_EQ(Stats().grabsServed, 1u);
}

// ---- Per-frame requests ----------------------------------------------------

TEST_F(NetFrameTest, Bit30AlwaysGrabsEvenWhileStreaming) {
    Imbrexor* g = Open(Config());
    ASSERT_NE(g, nullptr);
    StartStreaming(ZetFormat_RGB24);
    ioctl_grabframe2* f = Imbrex_Frame(g, ZetFormat_RGB24, nullptr);  // streams
    ASSERT_NE(f, nullptr);
    Imbrex_Release(g, f);
    ASSERT_EQ(Payloads(15).size(), 1u);
    for (int i = 0; i < 2; i++) {
        f = Imbrex_Frame(g, ZetFormat_RGB24 | kSingle, nullptr);
        ASSERT_NE(f, nullptr);
        EXPECT_GE(Match(f, [&](uint32_t n) { return Pattern(n, 64, 48, ZetFormat_RGB24); }), 0);
        Imbrex_Release(g, f);
    }
    EXPECT_EQ(Stats().grabsServed, 3u);
    EXPECT_EQ(Payloads(15).size(), 1u);
}

TEST_F(NetFrameTest, RefusedFormatIsGrabbedAsNv12AndConvertedFromThenOn) {
    QonSimConfig config = Config();
    config.refusedGrabFormats = {ZetFormat_RGB24};
    Imbrexor* g = Open(config);
    ASSERT_NE(g, nullptr);
    const zet_rect rect{8, 4, 32, 20};
    Expected expected = [&](uint32_t n) {
        std::vector<uint8_t> whole = Convert(Pattern(n, 64, 48, ZetFormat_YUY2), ZetFormat_YUY2, ZetFormat_NV12, 64, 48);
        // The NV12 cut of the rectangle, then RGB24.
        std::vector<uint8_t> cut = Cut(whole, 64, 1, rect);
        std::vector<uint8_t> chroma = Cut(std::vector<uint8_t>(whole.begin() + 64 * 48, whole.end()), 64, 1,
                                          {rect.x, rect.y / 2, rect.width, rect.height / 2});
        cut.insert(cut.end(), chroma.begin(), chroma.end());
        // No direct converter: through BGR24.
        return Convert(Convert(cut, ZetFormat_NV12, ZetFormat_BGR24, rect.width, rect.height), ZetFormat_BGR24,
                       ZetFormat_RGB24, rect.width, rect.height);
    };
    for (int i = 0; i < 2; i++) {
        ioctl_grabframe2* f = Imbrex_Frame(g, ZetFormat_RGB24 | kSingle, &rect);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->format & 0xFFFF, ZetFormat_RGB24);
        EXPECT_EQ(f->image_len, 32u * 20 * 3);
        EXPECT_GE(Match(f, expected), 0);
        Imbrex_Release(g, f);
    }
    // RGB24 asked once, then NV12 on the retry and on every later call.
    std::vector<uint32_t> asked = Payloads(16);
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0] & 0xFFFF, ZetFormat_RGB24);
    EXPECT_EQ(asked[1] & 0xFFFF, ZetFormat_NV12);
    EXPECT_EQ(asked[2] & 0xFFFF, ZetFormat_NV12);
}

TEST_F(NetFrameTest, GrabAnswerShorterThanItsRectangleIsNotConverted) {
    QonSimConfig config = Config();
    config.refusedGrabFormats = {ZetFormat_RGB24};  // answered in NV12, converted here
    Imbrexor* g = Open(config);
    ASSERT_NE(g, nullptr);
    QonSim_SetFault(sim_, QonSimFault::ShortGrab);
    ioctl_grabframe2* f = Imbrex_Frame(g, ZetFormat_RGB24 | kSingle, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->format & 0xFFFF, ZetFormat_NV12);  // as it came
    EXPECT_EQ(f->image_len, 4u);
    Imbrex_Release(g, f);
}

// The buffer the answer is read into is sized for the whole picture; what the
// short answer left unwritten is no picture to turn.
TEST_F(NetFrameTest, GrabAnswerShorterThanItsRectangleIsNotTurned) {
    Imbrexor* g = Open(Config());
    ASSERT_NE(g, nullptr);
    const uint32_t format = ZetFormat_RGB24 | kQuarterCw | kSingle;
    QonSim_SetFault(sim_, QonSimFault::ShortGrab);
    // Refused, and the retry in NV12 cannot be turned either.
    EXPECT_EQ(Imbrex_Frame(g, format, nullptr), nullptr);
    ioctl_grabframe2* f = Imbrex_Frame(g, format, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->crop.width, 48);
    EXPECT_GE(Match(f, [&](uint32_t n) { return Turn(Pattern(n, 64, 48, ZetFormat_RGB24), ZetFormat_RGB24, 64, 48, 2); }),
              0);
    Imbrex_Release(g, f);
}

TEST_F(NetFrameTest, NoStreamedFrameFallsBackToAGrabAfterTheWait) {
    ImbrexNet_SetFrameWait(50);
    ASSERT_NO_FATAL_FAILURE(OpenAndTakeTheOneStreamedFrame());
    Imbrexor* g = handle_.get();
    EXPECT_EQ(Stats().grabsServed, 1u);
    ioctl_grabframe2* f = Imbrex_Frame(g, ZetFormat_RGB24, nullptr);  // nothing comes: a grab after the wait
    ASSERT_NE(f, nullptr);
    EXPECT_GE(Match(f, [&](uint32_t n) { return Pattern(n, 64, 48, ZetFormat_RGB24); }), 0);
    Imbrex_Release(g, f);
    EXPECT_EQ(Stats().grabsServed, 2u);
}

// A stop comes while a frame call waits for a stream that sends nothing more:
// the call is woken and takes a single grab, so the stop ends long before the
// frame wait would have (the wait here outlasts the poll limit).
TEST_F(NetFrameTest, StopWakesAFrameCallWaitingForTheStream) {
    ImbrexNet_SetFrameWait(2 * testsupport::kPollLimitMs);
    ASSERT_NO_FATAL_FAILURE(OpenAndTakeTheOneStreamedFrame());
    Imbrexor* g = handle_.get();

    std::atomic<pid_t> waiter{0};
    std::atomic<bool> got{false};
    std::thread caller([&] {
        waiter = testsupport::ThreadId();
        ioctl_grabframe2* w = Imbrex_Frame(g, ZetFormat_RGB24, nullptr);
        got = w != nullptr;
        if (w) Imbrex_Release(g, w);
    });
    // The caller sleeps once it waits on the frame event (nothing else on
    // its way blocks: the stream runs in its format already).
    ASSERT_TRUE(testsupport::Eventually([&] { return testsupport::ThreadSleeps(waiter.load()); }));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        Imbrex_Stop(g);
        stopped = true;
    });
    const bool early = testsupport::Eventually([&] { return stopped.load(); });
    stopper.join();
    caller.join();
    EXPECT_TRUE(early) << "the stop waited out the frame call's wait";
    EXPECT_TRUE(got) << "the woken call takes a single grab";
    EXPECT_EQ(Stats().grabsServed, 2u);
}

// ---- Queue, callbacks and memory -------------------------------------------

TEST_F(NetFrameTest, SlowCallerGetsTheNewestDecodedFrame) {
    QonSimConfig config = Config();
    config.streamIntervalMs = 0;
    config.streamLimit = 40;
    Imbrexor* g = Open(config);
    ASSERT_NE(g, nullptr);
    Seen& seen = seen_;
    ASSERT_NO_FATAL_FAILURE(StreamToCallback(ZetFormat_RGB24, nullptr, 40));
    // Every frame went through the callback in order.
    {
        std::lock_guard<std::mutex> lock(seen.lock);
        for (size_t i = 0; i < seen.pictures.size(); i++)
            EXPECT_EQ(seen.pictures[i], Pattern(uint32_t(i), 64, 48, ZetFormat_RGB24)) << i;
    }
    // The per-frame call that moves capture state to 3, then the newest frame.
    ASSERT_NO_FATAL_FAILURE(FrameAndRelease(ZetFormat_RGB24 | kSingle));
    ioctl_grabframe2* f = Imbrex_Frame(g, ZetFormat_RGB24, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Match(f, [&](uint32_t n) { return Pattern(n, 64, 48, ZetFormat_RGB24); }), 39);
    Imbrex_Release(g, f);
}

TEST_F(NetFrameTest, CompressedFramesQueueUpToHundredAndKeyFrameEmptiesQueue) {
    ImbrexNet_SetFrameWait(50);
    QonSimConfig config = Config();
    config.streamIntervalMs = 0;
    config.streamLimit = 150;
    config.keyInterval = 120;  // a second key frame well past the first 100
    config.streamCrops = false;  // no key frame for the stream slot's request 2
    Imbrexor* g = Open(config);
    ASSERT_NE(g, nullptr);
    ASSERT_NO_FATAL_FAILURE(StreamToCallback(ZetFormat_CYUY2, nullptr, 150));
    ASSERT_NO_FATAL_FAILURE(FrameAndRelease(ZetFormat_YUY2 | kSingle));  // capture state 3

    // The queue as the frames built it: a key frame empties it, and frames
    // past 100 are dropped. It holds a run that starts at a key frame here.
    std::vector<std::vector<uint8_t>> queue;
    int keys = 0;
    {
        std::lock_guard<std::mutex> lock(seen_.lock);
        for (const auto& data : seen_.pictures) {
            ASSERT_GE(data.size(), ZETDEC_HEADER_LEN);
            if (zetdec_is_keyframe(nullptr, data.data())) {
                queue.clear();
                keys++;
            }
            if (queue.size() < 100) queue.push_back(data);
        }
    }
    ASSERT_EQ(keys, 2);
    ASSERT_EQ(queue.size(), 30u);
    std::unique_ptr<zetdec_context, void (*)(zetdec_context*)> dec(zetdec_init_context(), zetdec_deinit_context);
    std::vector<uint8_t> picture(64 * 48 * 2);
    int first = -1;
    for (size_t i = 0; i < queue.size(); i++) {
        ioctl_grabframe2* f = Imbrex_Frame(g, ZetFormat_CYUY2, nullptr);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(f->format & 0xFFFF, ZetFormat_CYUY2) << i;
        ASSERT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(f->buffer), static_cast<uint8_t*>(f->buffer) + f->image_len),
                  queue[i]);
        // And they decode in order to consecutive pictures of the pattern.
        ASSERT_GT(zetdec_decompress_frame(dec.get(), f->buffer, f->image_len, picture.data(), picture.size()), 0);
        ioctl_grabframe2 decoded{};
        decoded.buffer = picture.data();
        decoded.image_len = uint32_t(picture.size());
        int n = Match(&decoded, [&](uint32_t k) { return Pattern(k, 64, 48, ZetFormat_YUY2); });
        if (i == 0) first = n;
        EXPECT_EQ(n, (first + int(i)) % 256) << i;
        Imbrex_Release(g, f);
    }
    // The queue is empty: the call waits, then grabs.
    uint32_t grabs = Stats().grabsServed + Stats().grabsRefused;
    ioctl_grabframe2* f = Imbrex_Frame(g, ZetFormat_CYUY2, nullptr);
    if (f) Imbrex_Release(g, f);
    EXPECT_GT(Stats().grabsServed + Stats().grabsRefused, grabs);
}

TEST_F(NetFrameTest, DecoderErrorIsDeliveredAsErrorAndDeltasWaitForKeyFrame) {
    QonSimConfig config = Config();
    config.keyInterval = 10;
    Imbrexor* g = Open(config);
    ASSERT_NE(g, nullptr);
    Seen& seen = seen_;
    ASSERT_NO_FATAL_FAILURE(StreamToCallback(ZetFormat_RGB24, nullptr, 3));
    QonSim_SetFault(sim_, QonSimFault::CorruptFrame);
    // Until a good picture follows the error (the next key frame).
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(seen.lock);
        bool error = false;
        for (auto [result, id] : seen.frames) {
            if (result != 0) error = true;
            else if (error && id == ZetFormat_RGB24) return true;
        }
        return false;
    }));
    std::lock_guard<std::mutex> lock(seen.lock);
    int errors = 0;
    for (size_t i = 0; i < seen.frames.size(); i++) {
        auto [result, id] = seen.frames[i];
        if (result != 0) {
            errors++;
            EXPECT_EQ(result, ZET_FRAME_ERROR);
            EXPECT_TRUE(seen.pictures[i].empty());
        } else if (id == ZetFormat_RGB24) {
            // Every picture handed out as good is one of the pattern's.
            bool found = false;
            for (uint32_t n = 0; n < 256 && !found; n++)
                found = seen.pictures[i] == Pattern(n, 64, 48, ZetFormat_RGB24);
            EXPECT_TRUE(found) << i;
        } else {
            EXPECT_EQ(id, ZetFormat_CRGB24);  // delta frames held back until the key frame
        }
    }
    EXPECT_EQ(errors, 1);
}

TEST_F(NetFrameTest, EmptyFrameMessageIsSkippedAndTheConnectionKept) {
    Imbrexor* g = Open(Config());
    ASSERT_NE(g, nullptr);
    Seen& seen = seen_;
    ASSERT_NO_FATAL_FAILURE(StreamToCallback(ZetFormat_RGB24, nullptr, 2));
    QonSim_SetFault(sim_, QonSimFault::EmptyFrame);
    const int before = seen.count.load();
    ASSERT_TRUE(Eventually([&] { return seen.count.load() >= before + 5; }));
    EXPECT_EQ(QonSim_Stats(sim_).connections, 1u);
    EXPECT_EQ(QonSim_OpenConnections(sim_), 1);
}

// Once the stream runs, frames reuse the buffers and records given back: the
// compressed data, the decoded picture, the turned one and the per-frame
// grab's answer allocate nothing at frame size, beyond the few spare buffers
// the default allocator keeps (their number grows to the most frames alive
// at once, which the first frames may not have reached).
TEST_F(NetFrameTest, SteadyFramesReuseTheirBuffers) {
    ASSERT_TRUE(g_counting);
    QonSimConfig config = Config();
    config.keyInterval = 0;      // one key frame; the deltas decode against it
    config.streamCrops = false;  // and none for the stream's request 2
    Imbrexor* g = Open(config);
    ASSERT_NE(g, nullptr);
    const uint32_t format = ZetFormat_RGB24 | kQuarterCw;
    StartStreaming(format);
    auto take = [&](uint32_t word, int count) {
        for (int i = 0; i < count; i++) {
            ioctl_grabframe2* f = Imbrex_Frame(g, word, nullptr);
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(f->crop.width, 48);
            Imbrex_Release(g, f);
        }
    };
    ASSERT_NO_FATAL_FAILURE(take(format, 5));
    ASSERT_NO_FATAL_FAILURE(take(format | kSingle, 3));
    const uint64_t before = g_largeAllocations.load();
    ASSERT_NO_FATAL_FAILURE(take(format, 20));
    ASSERT_NO_FATAL_FAILURE(take(format | kSingle, 10));
    EXPECT_LE(g_largeAllocations.load() - before, 4u);  // 30 frames
    EXPECT_EQ(Stats().keyFramesStreamed, 1u);
}

TEST_F(NetFrameTest, StreamedFramesComeFromTheCallersAllocator) {
    Imbrexor* g = Open(Config());
    ASSERT_NE(g, nullptr);
    Allocations& a = alloc_;
    ImbrexAllocCallbacks cb{CountingAlloc, CountingFree};
    Imbrex_SetAlloc(g, &cb, &a);
    StartStreaming(ZetFormat_RGB24 | kQuarterCw);
    for (int i = 0; i < 3; i++) {
        ioctl_grabframe2* f = Imbrex_Frame(g, ZetFormat_RGB24 | kQuarterCw, nullptr);
        ASSERT_NE(f, nullptr);
        {
            std::lock_guard<std::mutex> lock(a.lock);
            EXPECT_EQ(a.live.count(f->buffer), 1u);
        }
        Imbrex_Release(g, f);
    }
    Imbrex_Stop(g);
    handle_.reset();
    EXPECT_GT(a.allocs, 3);
    EXPECT_TRUE(a.live.empty());
}

uint32_t TooSmall(void*, const zet_rect*, int32_t, int32_t, uint32_t) { return 16; }

TEST_F(NetFrameTest, AllocatorSizingTooSmallStillGetsWholePictures) {
    Imbrexor* g = Open(Config());
    ASSERT_NE(g, nullptr);
    Allocations& a = alloc_;
    ImbrexAllocCallbacks3 cb{CountingAlloc, CountingFree, TooSmall};
    Imbrex_SetAlloc3(g, &cb, &a);
    StartStreaming(ZetFormat_RGB24);
    ioctl_grabframe2* f = Imbrex_Frame(g, ZetFormat_RGB24, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->image_len, 64u * 48 * 3);
    EXPECT_GE(Match(f, [&](uint32_t n) { return Pattern(n, 64, 48, ZetFormat_RGB24); }), 0);
    Imbrex_Release(g, f);
    EXPECT_EQ(Stats().grabsServed, 1u);  // decoded from the stream, not grabbed again
    handle_.reset();
    EXPECT_TRUE(a.live.empty());
}

void PutWord(std::vector<uint8_t>& b, uint32_t v, bool bigEndian) {
    for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (bigEndian ? 24 - 8 * i : 8 * i)));
}

TEST_F(NetFrameTest, HugeClaimedSizesAllocateNoHugeBuffers) {
    Imbrexor* g = Open(Config());
    ASSERT_NE(g, nullptr);
    Allocations& a = alloc_;
    ImbrexAllocCallbacks cb{CountingAlloc, CountingFree};
    Imbrex_SetAlloc(g, &cb, &a);
    Seen& seen = seen_;
    ASSERT_NO_FATAL_FAILURE(StreamToCallback(ZetFormat_RGB24, nullptr, 1));
    // A frame message whose mode and compressed header claim 36000 x 36000 (3.9 GB in RGB24).
    std::vector<uint8_t> data;
    const uint32_t head[16] = {ZETDEC_MAGIC, 0, 0, 36000, 36000, 36000, 36000, 60000, 0x11, ZetFormat_CRGB24, 4};
    for (uint32_t w : head) PutWord(data, w, false);
    const uint8_t end[4] = {0, ZETDEC_PACKET_END << 4, 0, 0};
    data.insert(data.end(), end, end + 4);
    std::vector<uint8_t> payload;
    for (uint32_t w : {uint32_t(ZetFormat_CRGB24), 36000u, 36000u, 60000u, 0u, 0u, 36000u, 36000u}) PutWord(payload, w, true);
    payload.insert(payload.end(), data.begin(), data.end());
    std::vector<uint8_t> message;
    for (uint32_t w : {uint32_t(payload.size() + 4), 2u, 2u}) PutWord(message, w, true);
    message.insert(message.end(), payload.begin(), payload.end());
    const int before = seen.count.load();
    QonSim_SendRaw(sim_, message);
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(seen.lock);
        for (size_t i = size_t(before); i < seen.pictures.size(); i++)
            if (seen.pictures[i] == data) return true;  // kept as it came, not decoded
        return false;
    }));
    std::lock_guard<std::mutex> lock(a.lock);
    EXPECT_LE(a.largest, QON_MAX_IMAGE);
}

TEST_F(NetFrameTest, KeptFramesAreReleasedLater) {
    Imbrexor* g = Open(Config());
    ASSERT_NE(g, nullptr);
    Seen& seen = seen_;
    seen.keep = true;
    ASSERT_NO_FATAL_FAILURE(StreamToCallback(ZetFormat_YUY2, nullptr, 5));
    Imbrex_Stop(g);
    // Frames already on the way may still arrive until the callback is gone.
    Imbrex_RegisterVideoCB2(g, nullptr, nullptr);
    std::vector<ioctl_grabframe2*> kept;
    {
        std::lock_guard<std::mutex> lock(seen.lock);
        kept.swap(seen.kept);
    }
    for (ioctl_grabframe2* f : kept) Imbrex_Release(g, f);
}

TEST_F(NetFrameTest, StopSendsStopAndStreamResumesAfterReconnection) {
    Imbrexor* g = Open(Config());
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(ImbrexNet_SetAutoReconnect(g, 1), 1);
    Seen& seen = seen_;
    const zet_rect crop{8, 8, 16, 16};
    ASSERT_NO_FATAL_FAILURE(StreamToCallback(ZetFormat_BGR24, &crop, 3));
    EXPECT_EQ(Payloads(15), std::vector<uint32_t>{ZetFormat_CBGR24});
    // The rectangle follows the start without an answer: the frames streamed
    // before the grabber takes it are whole, the ones after it are cut.
    std::vector<uint8_t> last;
    int number = -1;
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(seen.lock);
        last = seen.pictures.back();
        number = seen.count.load() - 1;
        return last.size() == size_t(crop.width) * size_t(crop.height) * 3;
    })) << "no picture of the rectangle's size came";
    EXPECT_EQ(last, Cut(Pattern(uint32_t(number), 64, 48, ZetFormat_BGR24), 64, 3, crop));

    QonSim_DropAll(sim_);
    ASSERT_TRUE(Eventually([&] { return Stats().connections >= 2 && Payloads(15).size() >= 2; }));
    const int before = seen.count.load();
    ASSERT_TRUE(Eventually([&] { return seen.count.load() >= before + 3; }));

    Imbrex_Stop(g);
    ASSERT_TRUE(Eventually([&] { return Stats().streamStops >= 1; }));
}

}  // namespace
