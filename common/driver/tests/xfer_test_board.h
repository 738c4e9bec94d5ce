// Test board of the frame transfer tests: a video grabber on a board whose
// grab I/O object delivers a prepared image (kernel and client reads), with
// the alignment, type flags, transfer size, grab rectangle and read failures
// a test sets, and a record of what was asked of it. Pictures whose samples
// encode (plane, row, column), laid out as the hardware delivers them for
// field and split captures. Log lines of the shared logging, captured.
#pragma once

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/driver/grab_io.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"
#include "common/driver/zet_os.h"
#include "common/shared/zetcom_dbgprint.h"
#include "common/shared/zetcom_format.h"
#include "platform/kern/kern.h"

namespace xfertest {

// ---------------------------------------------------------------------------
// Log capture

inline std::mutex logMutex;
inline std::vector<std::string> logLines;

inline void Capture(int32_t, const char* text)
{
    std::lock_guard<std::mutex> g(logMutex);
    logLines.emplace_back(text);
}

inline std::vector<std::string> Logged()
{
    std::lock_guard<std::mutex> g(logMutex);
    return logLines;
}

inline void QuietKernSink(const char*) {}

// Captures level-3 log lines and checks that kernel memory comes back.
class XferTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> g(logMutex);
            logLines.clear();
        }
        savedProc_ = zetcom_log_proc.load();
        savedLevel_ = zetcom_log_level.load();
        zetcom_log_proc = Capture;
        zetcom_log_level = 3;
        Kern_SetLogSink(QuietKernSink);
        baseline = Kern_AllocatedBytes();
    }
    void TearDown() override
    {
        Kern_FailAllocationsAfter(-1);
        zetcom_log_proc = savedProc_;
        zetcom_log_level = savedLevel_;
        Kern_SetLogSink(nullptr);
    }
    uint64_t baseline = 0;

private:
    zetcom_log_proc_t savedProc_ = nullptr;
    int32_t savedLevel_ = 2;
};

// ---------------------------------------------------------------------------
// The board

struct TestBoard;

struct TestIo {
    grab_io io;  // first: the board's io points here
    TestBoard* self;
};

struct TestBoard {
    TestIo io{};
    grab_io_type type{};
    zet_board board{};
    vgrabber video{};

    // What reads deliver and how the board behaves.
    std::vector<uint8_t> delivered;
    uint32_t hardwareFormat = 0;  // the format picker's answer
    uint32_t alignment = 0;
    uint32_t maxTransfer = 0;
    int grabRectAnswer = 0;
    zet_rect grabRectSet{};    // when its width is not 0, get_grab_rect stores it
    int failWith = INT_MIN;    // a read returns this instead of delivering
    uint32_t shortBy = 0;      // a read delivers this many bytes fewer

    // What was asked of it.
    int kernelReads = 0;
    int userReads = 0;
    int resets = 0;
    uint32_t lastFormat = 0;
    uint32_t lastLength = 0;
    const void* lastBuffer = nullptr;
    uint64_t lastUser = 0;
    zet_rect lastRect{};

    TestBoard()
    {
        type.name = "Test";
        type.version = 2;
        type.read_image_kernel = ReadKernel;
        type.read_image_user = ReadUser;
        type.align = Align;
        type.image_reset = Reset;
        type.get_grab_rect = GrabRect;
        type.max_transfer_size = MaxTransfer;
        io.io.type = &type;
        io.io.board = &board;
        io.self = this;
        board.io = &io.io;
        video.head.board = &board;
    }
    TestBoard(const TestBoard&) = delete;
    TestBoard& operator=(const TestBoard&) = delete;

    grabber* head() { return &video.head; }

    static TestBoard* Of(grabber* g) { return reinterpret_cast<TestIo*>(g->board->io)->self; }
    static TestBoard* Of(grab_io* io) { return reinterpret_cast<TestIo*>(io)->self; }

    uint32_t Deliverable(uint32_t length) const
    {
        uint64_t n = delivered.size() > shortBy ? delivered.size() - shortBy : 0;
        return uint32_t(n < length ? n : length);
    }

    static int ReadKernel(grabber* g, const ioctl_vgaparams*, uint32_t format, void* buffer, uint32_t length)
    {
        TestBoard* b = Of(g);
        b->kernelReads++;
        b->lastFormat = format;
        b->lastLength = length;
        b->lastBuffer = buffer;
        if (b->failWith != INT_MIN) return b->failWith;
        const uint32_t n = b->Deliverable(length);
        memcpy(buffer, b->delivered.data(), n);
        return int(n);
    }
    static int ReadUser(grabber* g, const ioctl_vgaparams*, uint32_t format, uint64_t buffer, uint32_t length)
    {
        TestBoard* b = Of(g);
        b->userReads++;
        b->lastFormat = format;
        b->lastLength = length;
        b->lastUser = buffer;
        if (b->failWith != INT_MIN) return b->failWith;
        const uint32_t n = b->Deliverable(length);
        const int r = os_copyout(b->delivered.data(), buffer, n);
        return r < 0 ? r : int(n);
    }
    static uint32_t Align(grab_io* io) { return Of(io)->alignment; }
    static uint32_t MaxTransfer(grab_io* io, const ioctl_vgaparams*) { return Of(io)->maxTransfer; }
    static int Reset(grabber* g)
    {
        Of(g)->resets++;
        return 0;
    }
    static int GrabRect(grabber* g, zet_rect* rect, uint32_t)
    {
        TestBoard* b = Of(g);
        b->lastRect = *rect;
        if (b->grabRectSet.width) *rect = b->grabRectSet;
        return b->grabRectAnswer;
    }
    static uint32_t Picker(grabber* g, const ioctl_vgaparams*) { return Of(g)->hardwareFormat; }
};

// ---------------------------------------------------------------------------
// Pictures

// One plane of an image: where it starts, its samples a line, lines and
// bytes a sample (0 for formats of less than a byte a pixel).
struct Plane {
    size_t offset;
    int width;
    int lines;
    int sampleBytes;
    size_t lineBytes;
};

// The planes as the hardware lays them out: planar 4:2:0 as a full luma
// plane and two (YV12, I420) or one interleaved (NV12) half-height plane;
// everything else one plane of bits-per-pixel x width / 8 bytes a line.
inline std::vector<Plane> PlanesOf(uint32_t format, int w, int h)
{
    const size_t luma = size_t(w) * h;
    switch (zetcom_format_id(format)) {
    case ZetFormat_YV12:
    case ZetFormat_I420:
        return {{0, w, h, 1, size_t(w)},
                {luma, w / 2, h / 2, 1, size_t(w / 2)},
                {luma + luma / 4, w / 2, h / 2, 1, size_t(w / 2)}};
    case ZetFormat_NV12: return {{0, w, h, 1, size_t(w)}, {luma, w, h / 2, 1, size_t(w)}};
    default: {
        const int bpp = zetcom_format_bpp(format);
        return {{0, w, h, bpp / 8, size_t(w) * bpp / 8}};
    }
    }
}

inline bool Packed422(uint32_t format)
{
    const uint32_t id = zetcom_format_id(format);
    return id == ZetFormat_YUY2 || id == ZetFormat_2VUY;
}

// Byte `byte` of sample (row, column) of plane `plane`: rows and columns
// below 16 give every sample of a plane its own first byte.
inline uint8_t Sample(int plane, int row, int column, int byte)
{
    return uint8_t(row * 16 + column + 0x40 * byte + 0x25 * plane);
}

// The picture, top-down. Packed 4:2:2 pictures carry luma by pixel and one U
// and one V for each pair of macro-pixels (the chroma a split capture keeps).
inline std::vector<uint8_t> Picture(uint32_t format, int w, int h)
{
    std::vector<uint8_t> p(size_t(zetcom_format_bytes(format, w, h)));
    if (Packed422(format)) {
        const bool yuy2 = zetcom_format_id(format) == ZetFormat_YUY2;
        for (int r = 0; r < h; r++)
            for (int m = 0; m < w / 2; m++) {
                uint8_t* o = &p[size_t(r) * w * 2 + size_t(m) * 4];
                const uint8_t y0 = Sample(0, r, 2 * m, 0), y1 = Sample(0, r, 2 * m + 1, 0);
                const uint8_t u = Sample(1, r, m / 2, 0), v = Sample(2, r, m / 2, 0);
                const uint8_t yuy2Bytes[4] = {y0, u, y1, v}, vuyBytes[4] = {u, y0, v, y1};
                memcpy(o, yuy2 ? yuy2Bytes : vuyBytes, 4);
            }
        return p;
    }
    const std::vector<Plane> planes = PlanesOf(format, w, h);
    for (size_t i = 0; i < planes.size(); i++) {
        const Plane& pl = planes[i];
        for (int r = 0; r < pl.lines; r++)
            for (size_t x = 0; x < pl.lineBytes; x++) {
                const int s = pl.sampleBytes ? pl.sampleBytes : 1;
                p[pl.offset + r * pl.lineBytes + x] = Sample(int(i), r, int(x / s), int(x % s));
            }
    }
    return p;
}

// The picture with every plane's lines in reverse order.
inline std::vector<uint8_t> Flipped(const std::vector<uint8_t>& picture, uint32_t format, int w, int h)
{
    std::vector<uint8_t> out(picture.size());
    for (const Plane& pl : PlanesOf(format, w, h))
        for (int r = 0; r < pl.lines; r++)
            memcpy(&out[pl.offset + r * pl.lineBytes], &picture[pl.offset + (pl.lines - 1 - r) * pl.lineBytes],
                   pl.lineBytes);
    return out;
}

// Fields: in every plane the even lines first, then the odd ones.
inline std::vector<uint8_t> AsFields(const std::vector<uint8_t>& picture, uint32_t format, int w, int h)
{
    std::vector<uint8_t> out(picture.size());
    for (const Plane& pl : PlanesOf(format, w, h)) {
        const int first = (pl.lines + 1) / 2;
        for (int k = 0; k < pl.lines; k++) {
            const int from = k < first ? 2 * k : 2 * (k - first) + 1;
            memcpy(&out[pl.offset + k * pl.lineBytes], &picture[pl.offset + from * pl.lineBytes], pl.lineBytes);
        }
    }
    return out;
}

// Two passes: in every plane a first half-image of the even samples of each
// line, then one of the odd samples. A packed 4:2:2 pass keeps whole
// macro-pixels: the even pass pixels 4j and 4j + 2 with the V of the pair,
// the odd pass pixels 4j + 1 and 4j + 3 with its U (the bytes it does not
// carry are 0xEE).
inline std::vector<uint8_t> AsSplit(const std::vector<uint8_t>& picture, uint32_t format, int w, int h)
{
    std::vector<uint8_t> out(picture.size(), 0xEE);
    if (Packed422(format)) {
        const bool yuy2 = zetcom_format_id(format) == ZetFormat_YUY2;
        const size_t half = picture.size() / 2, halfLine = size_t(w / 2) * 2;
        for (int r = 0; r < h; r++)
            for (int j = 0; j < w / 4; j++) {
                auto y = [&](int x) { return picture[size_t(r) * w * 2 + size_t(x / 2) * 4 + (yuy2 ? 0 : 1) + 2 * (x % 2)]; };
                const uint8_t* macro = &picture[size_t(r) * w * 2 + size_t(2 * j) * 4];
                const uint8_t u = macro[yuy2 ? 1 : 0], v = macro[yuy2 ? 3 : 2];
                uint8_t* a = &out[r * halfLine + size_t(j) * 4];
                uint8_t* b = &out[half + r * halfLine + size_t(j) * 4];
                const uint8_t ay[4] = {y(4 * j), 0xEE, y(4 * j + 2), v}, by[4] = {y(4 * j + 1), u, y(4 * j + 3), 0xEE};
                const uint8_t av[4] = {0xEE, y(4 * j), v, y(4 * j + 2)}, bv[4] = {u, y(4 * j + 1), 0xEE, y(4 * j + 3)};
                memcpy(a, yuy2 ? ay : av, 4);
                memcpy(b, yuy2 ? by : bv, 4);
            }
        return out;
    }
    for (const Plane& pl : PlanesOf(format, w, h)) {
        const size_t half = pl.lineBytes * pl.lines / 2, sb = size_t(pl.sampleBytes);
        const size_t halfLine = size_t(pl.width / 2) * sb;
        for (int r = 0; r < pl.lines; r++)
            for (int i = 0; i < pl.width / 2; i++) {
                const uint8_t* line = &picture[pl.offset + r * pl.lineBytes];
                memcpy(&out[pl.offset + r * halfLine + i * sb], line + 2 * i * sb, sb);
                memcpy(&out[pl.offset + half + r * halfLine + i * sb], line + (2 * i + 1) * sb, sb);
            }
    }
    return out;
}

// Index of the first differing byte, or -1.
inline long FirstDifference(const uint8_t* a, const uint8_t* b, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return long(i);
    return -1;
}

}  // namespace xfertest
