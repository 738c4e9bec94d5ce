// Frame capture through a video grabber on the test board, with a real
// client request: the direct grab, result codes, a buffer one byte short,
// scaling and turning against the image library's own results, retries with
// re-measurement (and a signal lost between them), the wait when no image is
// ready, time stamps, and the extended grab's placement and target checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

#include "common/driver/adc.h"
#include "common/driver/fast_protocol.h"
#include "common/driver/fpga.h"
#include "common/driver/tests/core_stubs.h"
#include "common/driver/tests/xfer_test_board.h"
#include "common/driver/vesa.h"
#include "common/driver/vgrabber.h"
#include "common/shared/zetcom_rotate.h"
#include "common/shared/zetcom_scale.h"
#include "platform/kern/tests/request_rig.h"
#include "tobra/tests/test_names.h"

namespace {

using xfertest::Picture;
using xfertest::TestBoard;

// What the next reads and measurements answer (then the board's picture).
std::deque<int> readResults;
std::deque<int> measureResults;
// Counts calls rather than results, so a test can tell a retry with a new measurement from one
// without.
int measures = 0;
// Makes the next measurement wipe the picture size while still reporting success, which is how a
// signal vanishing between two reads is staged.
bool measureClearsMode = false;

// The wipe comes before the result is chosen, so it works with an empty queue too. An empty queue
// answers 0, the code for an unchanged signal.
int MeasureMode(adc*, ioctl_vgaparams* p)
{
    measures++;
    if (measureClearsMode) {
        p->mode.HorAddrTime = 0;
        p->width = 0;
    }
    if (measureResults.empty()) return 0;
    const int r = measureResults.front();
    measureResults.pop_front();
    return r;
}

// A queued result is used up and returned without touching the board, so b.userReads counts just
// the reads that got through. INT_MIN is the exception: it uses up its place in the queue and lets
// the board answer.
int ReadUser(grabber* g, const ioctl_vgaparams* rq, uint32_t format, uint64_t buffer, uint32_t length)
{
    if (!readResults.empty()) {
        const int r = readResults.front();
        readResults.pop_front();
        if (r != INT_MIN) return r;
    }
    return TestBoard::ReadUser(g, rq, format, buffer, length);
}

// Takes from the same queue as ReadUser. A test can therefore queue failures without knowing
// whether the grab reads into the client's buffer or into one of the driver's.
int ReadKernel(grabber* g, const ioctl_vgaparams* rq, uint32_t format, void* buffer, uint32_t length)
{
    if (!readResults.empty()) {
        const int r = readResults.front();
        readResults.pop_front();
        if (r != INT_MIN) return r;
    }
    return TestBoard::ReadKernel(g, rq, format, buffer, length);
}

struct Waiter {
    grab_waiter base;
    // Reports an image at once, so tests with a waiter do not depend on real time.
    static int Wait(grab_waiter*, uint32_t) { return 0; }
    // Nothing to release: the one waiter is a global and is handed out again by each WaitStart.
    static void Free(grab_waiter*) {}
};
const grab_waiter_ops kWaiterOps = {Waiter::Wait, Waiter::Free};
Waiter waiter{{&kWaiterOps}};
grab_waiter* WaitStart(grabber*) { return &waiter.base; }

class Capture : public xfertest::XferTest {
protected:
    // The queues and flags are globals and would leak from one test to the next without this
    // reset. The clock is switched to a test clock before the mode is stamped with its time.
    void SetUp() override
    {
        XferTest::SetUp();
        KernClock_UseTest(1000000 * KERN_NS_PER_MS);
        readResults.clear();
        measureResults.clear();
        measures = 0;
        measureClearsMode = false;
        front.name = "Front";
        front.flags = ADC_DIGITAL;
        front.measure_mode = MeasureMode;
        frontIo.name = "FrontIO";
        // Replaces the board's own read slots with the queue-aware ones above, which fall back to
        // it.
        b.type.read_image_user = ReadUser;
        b.type.read_image_kernel = ReadKernel;
        grab_protocol* protocol = grab_protocol_fast(&b.video.head, nullptr);
        adc* a = adc_default_create(&b.video, &front, adc_io_default_create(&b.board, &frontIo, nullptr, 0));
        // A fixture cannot return the outcome, so it is kept. The tests assert it first, and
        // TearDown uses it to avoid a deinit after a failed init.
        ok = vgrabber_init(&b.video, &b.board, "vga", protocol, a) == 0;
        // Has to follow vgrabber_init, since it writes into the grabber that init sets up.
        SetMode(8, 6);
    }
    void TearDown() override
    {
        // The grabber is torn down while the test clock and the board are still in place.
        if (ok) vgrabber_deinit(&b.video);
        KernClock_UseReal();
        XferTest::TearDown();
    }

    // A measured, supported w x h mode at 60 Hz; the schedule is idle.
    void SetMode(int w, int h)
    {
        ioctl_vgaparams& p = b.video.params;
        p.width = uint16_t(w);
        p.height = uint16_t(h);
        p.mode.HorAddrTime = uint16_t(w);
        p.mode.VerAddrTime = uint16_t(h);
        // Frequencies are in thousandths of a hertz, so 60000 is 60 Hz. The same value goes into
        // vfreq below.
        p.mode.VerFrequency = 60000;
        p.mode.Type = VESA_MODE_VALID | VESA_MODE_ENABLED | VESA_MODE_SUPPORTED;
        p.vfreq = 60000;
        p.hsplit = 1;
        p.fields = 1;
        p.fields8 = 1;
        p.field_lines = uint16_t(h);
        // Stamped with the current test time, so the mode looks freshly measured. Together with
        // the zeros below this keeps a grab from measuring on its own, and the tests that count
        // measurements rely on that.
        p.measured_at = int64_t(os_get_time());
        b.video.params_changed = 0;
        b.video.next_adjust = 0;
        b.video.adjust_period = 0;
    }

    // Runs vgrabber_capture for a client buffer of `length` bytes.
    int Grab(ioctl_grabframe2_64& rec, std::vector<uint8_t>& client)
    {
        // The length the driver sees is the real size of the vector. A test sets up a short buffer
        // by making the vector short.
        rec.buffer_len = uint32_t(client.size());
        // A grab answers 0 or a negative error here, so a leftover 1 shows that the request body
        // did not run.
        int r = 1;
        // The address passed in is a client address, and it means something just inside a request.
        // Run therefore gets the buffer and its size along with the work to do.
        rig.Run(
            [&] {
                r = vgrabber_capture(&b.video, &rec, uint64_t(uintptr_t(client.data())));
                return 0;
            },
            client.data(), client.size());
        return r;
    }

    int Grab3(ioctl_grabframe3_64& rec, std::vector<uint8_t>& client)
    {
        rec.buffer_len = uint32_t(client.size());
        int r = 1;
        // vgrabber_perform_io takes a plain function and one pointer, so the two arguments travel
        // in a struct. It lives on this stack frame, which is enough because the call completes
        // before Run returns.
        struct Call {
            ioctl_grabframe3_64* rec;
            uint64_t user;
        } call{&rec, uint64_t(uintptr_t(client.data()))};
        rig.Run(
            [&] {
                // The extended grab is called through vgrabber_perform_io, as its locking is not
                // part of zetcom_grab_frame_user_ext itself; vgrabber_capture above is called
                // directly.
                r = vgrabber_perform_io(
                    [](vgrabber* g, void* c) {
                        auto* k = static_cast<Call*>(c);
                        return zetcom_grab_frame_user_ext(g, k->rec, k->user);
                    },
                    &b.video, &call);
                return 0;
            },
            client.data(), client.size());
        return r;
    }

    RequestRig rig;
    TestBoard b;
    adc_type front{};
    adc_io_type frontIo{};
    bool ok = false;
};

// Builds the expected picture with the image library itself. The tests thus check that the driver
// passes the right sizes and mode, not the arithmetic of the scaler.
std::vector<uint8_t> Scaled(const std::vector<uint8_t>& src, uint32_t format, int w, int h, int ow, int oh)
{
    // The source is copied because zetcom_image wants a writable pointer. The scale bits in the
    // format choose the mode and do not change the byte count the picture needs.
    std::vector<uint8_t> in = src, out(size_t(zetcom_format_bytes(format, ow, oh)));
    zetcom_scaler* s = zetcom_scaler_create();
    const zetcom_image a{in.data(), uint32_t(in.size()), w, h, format};
    zetcom_image d{out.data(), uint32_t(out.size()), ow, oh, format};
    EXPECT_TRUE(zetcom_scale(s, &a, &d));
    zetcom_scaler_destroy(s);
    return out;
}

std::vector<uint8_t> Turned(const std::vector<uint8_t>& src, uint32_t format, int w, int h, uint32_t rot)
{
    std::vector<uint8_t> in = src, out(src.size());
    zetcom_image a{in.data(), uint32_t(in.size()), w, h, format};
    // Rotation 3 is the half turn. It works in place and keeps the size, so the copy itself is
    // returned.
    if (rot == 3) {
        EXPECT_TRUE(zetcom_rotate180(&a));
        return in;
    }
    // A quarter turn swaps the sides: an 8 x 6 source needs a 6 x 8 target. The last argument
    // below picks the direction, with 1 for left and 2 for right.
    zetcom_image d{out.data(), uint32_t(out.size()), h, w, format};
    EXPECT_TRUE(zetcom_rotate90(&d, &a, rot == 2));
    return out;
}

// ---------------------------------------------------------------------------
// Result codes

struct CodeCase {
    const char* name;
    int error;
    int32_t result;
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.name; }

class ResultCode : public ::testing::TestWithParam<CodeCase> {};

TEST_P(ResultCode, FollowsTheError) { EXPECT_EQ(vgrabber_result_code(GetParam().error), GetParam().result); }

// Zero and positive values such as a byte count of 144 all mean success. Errors without a code of
// their own become 1. That includes a timeout, although a grab that gives up waiting for an image
// reports 7, as a later test shows.
INSTANTIATE_TEST_SUITE_P(
    Capture, ResultCode,
    ::testing::Values(CodeCase{"Success", 0, 0}, CodeCase{"ByteCount", 144, 0}, CodeCase{"Invalid", -ZET_EINVAL, 2},
                      CodeCase{"TooSmall", -ZET_EFBIG, 3}, CodeCase{"NoMemory", -ZET_ENOMEM, 4},
                      CodeCase{"NoSignal", -ZET_ENOSIGNAL, 5}, CodeCase{"Unsupported", -ZET_EMODE, 6},
                      CodeCase{"NotReady", -ZET_EAGAIN, 7}, CodeCase{"Other", -ZET_EIO, 1},
                      CodeCase{"TimedOut", -ZET_ETIMEDOUT, 1}),
    test_names::ByName());

// ---------------------------------------------------------------------------
// Grab-frame-2

TEST_F(Capture, DirectGrabDeliversThePictureCropAndMode)
{
    ASSERT_TRUE(ok && rig.ok());
    b.delivered = Picture(ZetFormat_RGB24, 8, 6);
    // The picture takes 8 * 6 * 3 = 144 bytes. The other 56 keep 0xEE, so a write past its end
    // would show.
    std::vector<uint8_t> client(200, 0xEE);
    ioctl_grabframe2_64 rec{};
    rec.format = ZetFormat_RGB24;
    EXPECT_EQ(Grab(rec, client), 0);
    EXPECT_EQ(rec.result, 0);
    EXPECT_EQ(rec.image_len, 144u);
    EXPECT_EQ(rec.crop.width, 8);
    EXPECT_EQ(rec.crop.height, 6);
    EXPECT_EQ(rec.mode.width, 8);
    EXPECT_EQ(rec.mode.vfreq, 60000);
    // One read into the client's buffer and no copy through the driver: nothing has to be scaled
    // or turned.
    EXPECT_EQ(b.userReads, 1);
    EXPECT_EQ(xfertest::FirstDifference(client.data(), b.delivered.data(), 144), -1);
    EXPECT_EQ(client[144], 0xEE);
}

TEST_F(Capture, BufferOneByteShortAsksForARetry)
{
    ASSERT_TRUE(ok && rig.ok());
    b.delivered = Picture(ZetFormat_RGB24, 8, 6);
    // One less than the 144 bytes needed.
    std::vector<uint8_t> client(143);
    ioctl_grabframe2_64 rec{};
    rec.format = ZetFormat_RGB24;
    EXPECT_EQ(Grab(rec, client), -ZET_EFBIG);
    EXPECT_EQ(rec.result, 3);
    // The mode in the answer is empty although one is known, in contrast to the refusal of an
    // unsupported mode in the next test.
    EXPECT_EQ(rec.mode.width, 0);
    EXPECT_EQ(rec.mode.vfreq, 0);
    EXPECT_EQ(rec.image_len, 0u);
    // The length is checked before the board is asked, so no frame is spent on a grab that cannot
    // be delivered.
    EXPECT_EQ(b.userReads, 0);
}

TEST_F(Capture, NoPictureOrUnsupportedMode)
{
    ASSERT_TRUE(ok && rig.ok());
    std::vector<uint8_t> client(144);
    ioctl_grabframe2_64 rec{};
    rec.format = ZetFormat_RGB24;
    b.video.params.mode.Type &= ~VESA_MODE_SUPPORTED;
    EXPECT_EQ(Grab(rec, client), -ZET_EMODE);
    EXPECT_EQ(rec.result, 6);
    EXPECT_EQ(rec.mode.width, 8);  // the mode is reported
    // Without a size there is no picture to grab, so the grab measures first. The queued error of
    // that measurement is then what the client gets, with result 5.
    b.video.params.mode.HorAddrTime = 0;
    b.video.params.width = 0;
    measureResults = {-ZET_ENOSIGNAL};
    EXPECT_EQ(Grab(rec, client), -ZET_ENOSIGNAL);
    EXPECT_EQ(rec.result, 5);
    EXPECT_EQ(rec.mode.width, 0);
    // Without a client address nothing is touched.
    rec = {};
    rec.result = 77;
    // An address of 0 is refused before the record is touched. The mark 77 has to survive, where
    // the other failures do write a result.
    EXPECT_EQ(vgrabber_grab(&b.video, &rec, 0), -ZET_EFAULT);
    EXPECT_EQ(rec.result, 77);
}

struct ShapeCase {
    const char* name;
    uint32_t format;  // RGB24 with scale and rotation bits
    // With scale bits in the format, the width and height are the size wanted for the output,
    // before any turn. An empty rectangle asks for the picture's own size.
    zet_rect crop;
    // What the record must say after the grab: the size as delivered, so with the sides swapped
    // after a quarter turn.
    zet_rect cropOut;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.name; }

class CaptureShape : public Capture, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(CaptureShape, MatchesTheImageLibrary)
{
    ASSERT_TRUE(ok && rig.ok());
    const ShapeCase& c = GetParam();
    b.delivered = Picture(ZetFormat_RGB24, 8, 6);
    const uint32_t sm = c.format & ZetFormat_ScaleMask, rot = zetcom_format_rotation(c.format);
    // Three things must come together before anything is scaled: scale bits, a crop with a width,
    // and a size other than the 8 x 6 delivered. Otherwise the picture goes out as it is.
    const bool scale = sm && c.crop.width > 0 && (c.crop.width != 8 || c.crop.height != 6);
    std::vector<uint8_t> expected = b.delivered;
    int w = 8, h = 6;
    if (scale) {
        expected = Scaled(expected, ZetFormat_RGB24 | sm, 8, 6, c.crop.width, c.crop.height);
        w = c.crop.width;
        h = c.crop.height;
    }
    // The turn comes after the scaling and so works on the scaled size. In the other order, the
    // requested 4 x 2 would apply to a picture already on its side.
    if (rot) expected = Turned(expected, ZetFormat_RGB24, w, h, rot);
    // Sixteen bytes more than needed. The first of them is checked at the end to catch a write
    // past the picture.
    std::vector<uint8_t> client(expected.size() + 16, 0xEE);
    ioctl_grabframe2_64 rec{};
    rec.format = c.format;
    rec.crop = c.crop;
    EXPECT_EQ(Grab(rec, client), 0);
    EXPECT_EQ(rec.result, 0);
    EXPECT_EQ(rec.crop.x, c.cropOut.x);
    EXPECT_EQ(rec.crop.y, c.cropOut.y);
    EXPECT_EQ(rec.crop.width, c.cropOut.width);
    EXPECT_EQ(rec.crop.height, c.cropOut.height);
    EXPECT_EQ(rec.image_len, uint32_t(expected.size()));
    EXPECT_EQ(xfertest::FirstDifference(client.data(), expected.data(), expected.size()), -1);
    EXPECT_EQ(client[expected.size()], 0xEE);
    // Straight to the client only without scaling or turning.
    EXPECT_EQ(b.userReads, scale || rot ? 0 : 1);
    // The scaler reads its mode from frame buffer A (which a quarter turn
    // after scaling overwrites with the result).
    if (scale && (rot == 0 || rot == 3)) {
        EXPECT_EQ(b.video.frame_a.format, c.format);
    }
}

constexpr uint32_t kRgb = ZetFormat_RGB24;
constexpr uint32_t kNearest = 0x10000;
constexpr uint32_t kHw = 0xD0000;
// The rotation is a two-bit number from bit 20 up: 1 turns left, 2 turns right and 3 is the half
// turn. These are the values that Turned expects.
constexpr uint32_t kLeft = 1u << 20, kRight = 2u << 20, kHalf = 3u << 20;

// Traced for the scaled quarter turn: 8 x 6 is scaled to 4 x 2, turned to 2 x 4 and reported so,
// with 2 * 4 * 3 = 24 bytes. The first two cases carry scale bits but end up at the picture's own
// size, so they still take the direct path.
INSTANTIATE_TEST_SUITE_P(
    Capture, CaptureShape,
    ::testing::Values(ShapeCase{"ScaleBitsWithoutCropTakeTheWholePicture", kRgb | kNearest, {}, {0, 0, 8, 6}},
                      ShapeCase{"ScaleBitsWithThePictureSize", kRgb | kNearest, {0, 0, 8, 6}, {0, 0, 8, 6}},
                      ShapeCase{"SoftwareScale", kRgb | kNearest, {0, 0, 4, 2}, {0, 0, 4, 2}},
                      ShapeCase{"HardwareModeScaledInSoftware", kRgb | kHw, {0, 0, 4, 4}, {0, 0, 4, 4}},
                      ShapeCase{"QuarterTurnLeft", kRgb | kLeft, {}, {0, 0, 6, 8}},
                      ShapeCase{"QuarterTurnRight", kRgb | kRight, {}, {0, 0, 6, 8}},
                      ShapeCase{"HalfTurn", kRgb | kHalf, {}, {0, 0, 8, 6}},
                      ShapeCase{"ScaleThenQuarterTurn", kRgb | kNearest | kRight, {0, 0, 4, 2}, {0, 0, 2, 4}},
                      ShapeCase{"ScaleThenHalfTurn", kRgb | kNearest | kHalf, {0, 0, 4, 2}, {0, 0, 4, 2}}),
    test_names::ByName());

TEST_F(Capture, ScaledPictureLargerThanTheBufferAsksForARetry)
{
    ASSERT_TRUE(ok && rig.ok());
    b.delivered = Picture(ZetFormat_RGB24, 8, 6);
    // 575 bytes, one short of the scaled picture but far more than the 144 bytes read from the
    // board. A check against the unscaled size would let this grab through.
    std::vector<uint8_t> client(16 * 12 * 3 - 1, 0xEE);
    ioctl_grabframe2_64 rec{};
    rec.format = ZetFormat_RGB24 | kNearest;
    rec.crop = {0, 0, 16, 12};
    EXPECT_EQ(Grab(rec, client), -ZET_EFBIG);
    EXPECT_EQ(rec.result, 3);
    EXPECT_EQ(rec.image_len, 0u);
    EXPECT_EQ(client[0], 0xEE);  // nothing cut short was delivered
}

TEST_F(Capture, BoardReadPathsEnterTheGateAndSelect)
{
    ASSERT_TRUE(ok);
    static int calls;
    calls = 0;
    // Returns the sum of its first and last pointer arguments. 2 + 2 = 4 shows that they arrive in
    // their places and that the result is handed back. It also checks that the gate is held and
    // that this grabber is the selected one while the read runs.
    auto read = [](vgrabber* g, void* a1, void*, void*, void*, void* a5) {
        calls++;
        EXPECT_TRUE(StubInGate());
        EXPECT_EQ(g->head.board->selected, &g->head);
        return int(reinterpret_cast<uintptr_t>(a1) + reinterpret_cast<uintptr_t>(a5));
    };
    void* const two = reinterpret_cast<void*>(uintptr_t(2));
    EXPECT_EQ(vgrabber_read_image_locked(read, &b.video, two, nullptr, nullptr, nullptr, two), 4);
    // A board that cannot grab now is refused before the callback. The count below stays at 1, and
    // the call yields -ZET_ENODEV.
    b.type.can_grab_frame = [](grabber*, const ioctl_vgaparams*, zet_board*) { return 0; };
    EXPECT_EQ(vgrabber_read_image_locked(read, &b.video, two, nullptr, nullptr, nullptr, two), -ZET_ENODEV);
    EXPECT_EQ(calls, 1);
}

TEST_F(Capture, FailedReadIsRetriedAfterAMeasurement)
{
    ASSERT_TRUE(ok && rig.ok());
    b.delivered = Picture(ZetFormat_RGB24, 8, 6);
    std::vector<uint8_t> client(144);
    ioctl_grabframe2_64 rec{};
    rec.format = ZetFormat_RGB24;
    // One failure, then an empty queue, so the second attempt reaches the board and succeeds.
    readResults = {-ZET_ETIMEDOUT};
    EXPECT_EQ(Grab(rec, client), 0);
    EXPECT_EQ(rec.result, 0);
    // A failed read may mean that the signal has changed, so the mode is measured again before the
    // retry.
    EXPECT_EQ(measures, 1);
    // Just the second attempt counts: the failed one was answered from the queue and did not get
    // to the board.
    EXPECT_EQ(b.userReads, 1);
    // The protocol retries once: two failures end the grab.
    readResults = {-ZET_EPIPE, -ZET_EPIPE};
    // With the single retry used up, the client gets the read's own error. It has no result code
    // of its own, hence 1.
    EXPECT_EQ(Grab(rec, client), -ZET_EPIPE);
    EXPECT_EQ(rec.result, 1);
}

TEST_F(Capture, SignalLostBetweenRetriesReportsNoSignal)
{
    ASSERT_TRUE(ok && rig.ok());
    b.delivered = Picture(ZetFormat_RGB24, 8, 6);
    std::vector<uint8_t> client(144);
    // Both paths are needed: the plain grab reads straight into the client's buffer, the scaled
    // one reads into the driver's and uses the mode again for the scaling.
    for (const bool scaled : {false, true}) {
        SCOPED_TRACE(scaled);
        // The round before has wiped the mode, so it has to be set up again.
        SetMode(8, 6);
        ioctl_grabframe2_64 rec{};
        rec.format = ZetFormat_RGB24 | (scaled ? kNearest : 0);
        rec.crop = scaled ? zet_rect{0, 0, 4, 2} : zet_rect{};
        readResults = {-ZET_ETIMEDOUT};
        measureClearsMode = true;
        // The measurement itself reports success, so the error can come just from looking at the
        // mode again before the retry. Going on with the old size would deliver a picture that no
        // longer exists.
        EXPECT_EQ(Grab(rec, client), -ZET_ENOSIGNAL);
        measureClearsMode = false;
        EXPECT_EQ(rec.result, 5);
        EXPECT_EQ(rec.image_len, 0u);
        EXPECT_EQ(rec.mode.width, 0);
    }
}

TEST_F(Capture, NoImageReadyWaitsOnceAndGivesUp)
{
    ASSERT_TRUE(ok && rig.ok());
    b.delivered = Picture(ZetFormat_RGB24, 8, 6);
    std::vector<uint8_t> client(144);
    ioctl_grabframe2_64 rec{};
    rec.format = ZetFormat_RGB24;
    // Without a waiter the wait fails: its error, result 7.
    readResults = {-ZET_EAGAIN};
    // A wait that cannot start is treated like one that ran out: the call returns the timeout
    // error, but the record says 7, not ready. The mode is still filled in, since the signal is
    // there.
    EXPECT_EQ(Grab(rec, client), -ZET_ETIMEDOUT);
    EXPECT_EQ(rec.result, 7);
    EXPECT_EQ(rec.mode.width, 8);
    b.type.image_wait_start = WaitStart;
    readResults = {-ZET_EAGAIN};
    // The format has no scale bits, so this crop does not shape the picture. It serves to show
    // that the record carries the request's own crop after a wait.
    rec.crop = {0, 0, 4, 4};
    EXPECT_EQ(Grab(rec, client), 0);
    EXPECT_EQ(rec.result, 0);
    EXPECT_EQ(rec.crop.width, 4);  // the request's crop again
    // The waiter succeeds at once, but the image is still missing at the second read. There is one
    // wait per grab, so this ends it instead of looping.
    readResults = {-ZET_EAGAIN, -ZET_EAGAIN};
    EXPECT_EQ(Grab(rec, client), -ZET_ETIMEDOUT);
    EXPECT_EQ(rec.result, 7);
    EXPECT_EQ(rec.crop.width, 4);
    EXPECT_EQ(rec.mode.height, 6);
}

// ---------------------------------------------------------------------------
// Time stamps

class Stamp : public Capture {
protected:
    void Enable(uint32_t x, uint32_t cell, int32_t fill, uint32_t start)
    {
        zet_timestamp& ts = b.video.timestamp;
        // Clears what an earlier call in the same test left behind, including the upper four bytes
        // of the stamp that the memcpy below does not write.
        ts = {};
        ts.enable = 1;
        ts.mode = 1;
        ts.x = x;
        ts.cell = cell;
        ts.fill = fill;
        ts.chroma_neutral = 1;
        // The stamp starts with a 32-bit counter. It is raised before it is written, so a start of
        // 100 puts 101 into the first frame.
        memcpy(ts.stamp, &start, 4);
    }
};

TEST_F(Stamp, CounterStampOfTheFirstFrame)
{
    ASSERT_TRUE(ok && rig.ok());
    SetMode(64, 48);
    // YV12 takes one and a half bytes a pixel: 64 * 48 = 3072 for luma and 768 for each chroma
    // plane. 0x80 has its low bit clear, so a stamped 1 reads as 0x81.
    b.delivered = std::vector<uint8_t>(64 * 48 * 3 / 2, 0x80);
    std::vector<uint8_t> client(b.delivered.size());
    Enable(0, 4, 1, 100);
    ioctl_grabframe2_64 rec{};
    rec.format = ZetFormat_YV12;
    EXPECT_EQ(Grab(rec, client), 0);
    // Cell row 0 carries 101 = 0b01100101, the other rows 0; every sample of
    // a cell has its low bit set to the cell's bit.
    for (uint32_t row = 0; row < 32; row++)
        for (uint32_t col = 0; col < 32; col++) {
            // Each cell row holds one byte of the stamp, lowest bit at the left. 101 is 1 + 4 + 32
            // + 64, so cells 0, 2, 5 and 6 are set. The counter's other bytes are 0, and so are
            // the cell rows below.
            const int bit = row < 4 ? (101 >> (col / 4)) & 1 : 0;
            ASSERT_EQ(client[row * 64 + col], 0x80 | bit) << row << "," << col;
        }
    EXPECT_EQ(client[32], 0x80);  // beside the stamp
    // The planes follow each other without gaps: luma, then the two chroma planes at 3072 and
    // 3840, each with half the luma stride.
    const uint8_t* planes[3] = {client.data(), client.data() + 3072, client.data() + 3072 + 768};
    const uint32_t strides[3] = {64, 32, 32};
    uint8_t read[8] = {};
    // Reading the stamp back with the same position, cell size and fill must return the counter;
    // these values are not stored in the picture.
    EXPECT_EQ(extract_timestamp(read, planes, strides, 0, 0, ZetFormat_YV12, 4, 1, 1), 0);
    EXPECT_EQ(read[0], 101);
    EXPECT_EQ(read[1], 0);
    // The chroma under the stamp is neutral: 16 x 16 samples of each plane.
    EXPECT_EQ(client[3072 + 15 * 32 + 15], 128);
    EXPECT_EQ(client[3072 + 768 + 15 * 32 + 15], 128);
    uint32_t value;
    memcpy(&value, b.video.timestamp.stamp, 4);
    // The grabber keeps the raised counter, so the next stamped frame would carry 102.
    EXPECT_EQ(value, 101u);
}

TEST_F(Stamp, FrameTooNarrowForTheFilledGridIsNotStamped)
{
    ASSERT_TRUE(ok && rig.ok());
    // 32 wide, x 4, cells of 4: the filled grid needs columns 4 to 35.
    SetMode(32, 48);
    b.delivered = std::vector<uint8_t>(32 * 48 * 3 / 2, 0x80);
    std::vector<uint8_t> client(b.delivered.size());
    // The grid would need 4 + 8 * 4 = 36 columns, and the picture has 32.
    Enable(4, 4, 1, 100);
    ioctl_grabframe2_64 rec{};
    rec.format = ZetFormat_YV12;
    EXPECT_EQ(Grab(rec, client), 0);
    EXPECT_EQ(xfertest::FirstDifference(client.data(), b.delivered.data(), client.size()), -1);
    uint32_t value;
    memcpy(&value, b.video.timestamp.stamp, 4);
    // A frame left without a stamp does not use up a number, so the counter stays at 100.
    EXPECT_EQ(value, 100u);
    // Without fill one sample a cell: columns 4, 8, .. 32 would still not fit;
    // x 0 fits (columns 0 .. 28).
    Enable(0, 4, 0, 100);
    EXPECT_EQ(Grab(rec, client), 0);
    // Single samples at columns 0, 4 and 8 hold the bits 1, 0 and 1 of the number 101.
    EXPECT_EQ(client[0], 0x81);
    EXPECT_EQ(client[4], 0x80);
    EXPECT_EQ(client[8], 0x81);
}

// Frames around the size the stamp needs: with fill, 8 whole cells from
// (x, y) in both directions; without, 7 cells and one sample. A frame
// between seven and eight cells is too small for the filled grid, which
// would otherwise run past the row's end into the next row (or past the
// last line into the chroma). Every byte the stamp does not own, and the
// bytes after the picture, stay as the board delivered them.
struct StampSizeCase {
    const char* name;
    int width, height;
    uint32_t x, y, cell;
    int32_t fill;
    // Whether the frame is large enough. If not, the expected picture is the delivered one
    // unchanged, and the counter must not move.
    bool stamped;
};
void PrintTo(const StampSizeCase& c, std::ostream* os) { *os << c.name; }

class StampSize : public Stamp, public ::testing::WithParamInterface<StampSizeCase> {};

TEST_P(StampSize, StampsOnlyAFrameThatHoldsTheWholeGrid)
{
    ASSERT_TRUE(ok && rig.ok());
    const StampSizeCase& c = GetParam();
    SetMode(c.width, c.height);
    const size_t picture = size_t(c.width) * c.height * 3 / 2;
    // Room behind the picture that belongs to the client. It is part of the comparison, so a grid
    // running past the last line cannot go unnoticed.
    constexpr size_t kGuard = 256;
    // A busy picture: a stamp's bit written anywhere changes some sample.
    b.delivered.resize(picture);
    // Since 37 is odd, neighbouring samples differ in their low bit. A stamp written to the wrong
    // place therefore cannot hide in a flat area.
    for (size_t i = 0; i < picture; i++) b.delivered[i] = uint8_t(i * 37 + 5);
    std::vector<uint8_t> client(picture + kGuard, 0xA5);
    Enable(c.x, c.cell, c.fill, 100);
    b.video.timestamp.y = c.y;
    // With the neutral chroma switched off, the whole chroma must come through unchanged and can
    // be compared byte for byte.
    b.video.timestamp.chroma_neutral = 0;
    ioctl_grabframe2_64 rec{};
    rec.format = ZetFormat_YV12;
    EXPECT_EQ(Grab(rec, client), 0);
    EXPECT_EQ(rec.result, 0);

    std::vector<uint8_t> expected = b.delivered;
    expected.resize(picture + kGuard, 0xA5);
    if (c.stamped) {
        // 101 in cell row 0, zeros in rows 1 to 7, in the low bit of each
        // sample of a cell (its first sample and first line without fill).
        const uint32_t lines = c.fill ? c.cell : 1, samples = c.fill ? c.cell : 1;
        for (uint32_t i = 0; i < 8; i++)
            for (uint32_t l = 0; l < lines; l++)
                for (uint32_t j = 0; j < 8; j++)
                    for (uint32_t k = 0; k < samples; k++) {
                        const uint32_t bit = i == 0 ? (101u >> j) & 1 : 0;
                        // The line is y + i * cell + l and the column x + j * cell + k. For a
                        // width of 36, x 4, y 2 and cells of 4, the first sample of cell row 1,
                        // column 2 is at 6 * 36 + 12 = 228.
                        uint8_t& s = expected[size_t(c.y + i * c.cell + l) * c.width + c.x + j * c.cell + k];
                        s = uint8_t((s & ~1u) | bit);
                    }
    }
    EXPECT_EQ(xfertest::FirstDifference(client.data(), expected.data(), client.size()), -1);
    uint32_t value;
    memcpy(&value, b.video.timestamp.stamp, 4);
    EXPECT_EQ(value, c.stamped ? 101u : 100u);
}

// With fill, a side needs its offset plus 8 * cell: x 7 needs 39 columns, so 38 is one short.
// Without fill it needs offset + 7 * cell + 1: y 2 needs 31 lines, so 30 is refused and 32 is
// enough. Every case has a partner on the other side of its limit.
INSTANTIATE_TEST_SUITE_P(
    Stamp, StampSize,
    ::testing::Values(
        // x 4, cells of 4: seven cells end at column 32, eight at 36.
        StampSizeCase{"FilledWidthOfSevenCells", 32, 48, 4, 2, 4, 1, false},
        StampSizeCase{"FilledWidthBetweenSevenAndEightCells", 34, 48, 4, 2, 4, 1, false},
        StampSizeCase{"FilledWidthOneSampleShortOfEightCells", 38, 48, 7, 2, 4, 1, false},
        StampSizeCase{"FilledWidthOfEightCells", 36, 48, 4, 2, 4, 1, true},
        // y 2, cells of 4: seven cells end at line 30, eight at 34.
        StampSizeCase{"FilledHeightBetweenSevenAndEightCells", 64, 32, 4, 2, 4, 1, false},
        StampSizeCase{"FilledHeightOfEightCells", 64, 34, 4, 2, 4, 1, true},
        // Without fill the last cell is one sample: x 4 and cells of 4 need 33.
        StampSizeCase{"SamplesWidthOfSevenCells", 32, 48, 4, 2, 4, 0, false},
        StampSizeCase{"SamplesWidthPastSevenCells", 34, 48, 4, 2, 4, 0, true},
        StampSizeCase{"SamplesHeightOfSevenCells", 64, 30, 4, 2, 4, 0, false},
        StampSizeCase{"SamplesHeightPastSevenCells", 64, 32, 4, 2, 4, 0, true}),
    test_names::ByName());

struct RoundTripCase {
    const char* name;
    uint64_t value;
    uint32_t x, y, cell;
    int32_t fill;
    // How many low bits of a sample carry the stamp's bit. 0 is taken as 1.
    uint32_t bits;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class StampRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Calls the two stamp functions directly, without a grabber or a board, so it reaches settings
// that the capture tests do not use, such as several bits a sample.
TEST_P(StampRoundTrip, ReadsBackWhatWasWritten)
{
    const RoundTripCase& c = GetParam();
    const uint32_t w = 80, h = 72;
    std::vector<uint8_t> image(w * h * 3 / 2);
    for (size_t i = 0; i < image.size(); i++) image[i] = uint8_t(i * 37);  // a busy picture
    const std::vector<uint8_t> before = image;
    // 80 * 72 = 5760 luma bytes, followed by two chroma planes of 1440 each.
    uint8_t* planes[3] = {image.data(), image.data() + w * h, image.data() + w * h + w * h / 4};
    const uint32_t strides[3] = {w, w / 2, w / 2};
    uint8_t stamp[8];
    memcpy(stamp, &c.value, 8);
    EXPECT_EQ(insert_timestamp(stamp, planes, strides, c.x, c.y, ZetFormat_YV12, c.cell, c.fill, 0, c.bits), 0);
    uint8_t read[8] = {};
    const uint8_t* in[3] = {planes[0], planes[1], planes[2]};
    EXPECT_EQ(extract_timestamp(read, in, strides, c.x, c.y, ZetFormat_YV12, c.cell, c.fill, c.bits), 0);
    EXPECT_EQ(memcmp(read, stamp, 8), 0);
    // Only the low bits of the stamped samples changed; the chroma did not.
    const uint8_t keep = uint8_t(~((1u << std::min(c.bits ? c.bits : 1, 8u)) - 1));
    // The mask covers the bits the stamp may not touch: 3 stamp bits give 0xF8, so the upper five
    // must match. It is applied to the whole luma plane, inside the grid and outside.
    for (size_t i = 0; i < w * h; i++) ASSERT_EQ(image[i] & keep, before[i] & keep) << i;
    EXPECT_EQ(memcmp(image.data() + w * h, before.data() + w * h, w * h / 2), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Stamp, StampRoundTrip,
    ::testing::Values(RoundTripCase{"CounterFilledCells", 100, 0, 0, 4, 1, 1},
                      RoundTripCase{"CounterSingleSamples", 100, 3, 5, 4, 0, 1},
                      RoundTripCase{"UptimeThreeBits", 0x0123456789ABCDEFull, 8, 2, 8, 1, 3},
                      RoundTripCase{"OnePixelCells", 0xFFFFFFFF00000001ull, 1, 1, 1, 0, 0},
                      RoundTripCase{"AllBits", 0x8000000000000080ull, 0, 0, 2, 1, 8}),
    test_names::ByName());

TEST(StampCells, RefusesMissingPlanesAndEmptyCells)
{
    std::vector<uint8_t> image(64 * 48 * 3 / 2, 0);
    uint8_t* planes[3] = {image.data(), image.data() + 3072, image.data() + 3840};
    const uint32_t strides[3] = {64, 32, 32};
    const uint8_t stamp[8] = {1};
    // Cells of size 0 would put the whole grid on one spot, so they are an error.
    EXPECT_EQ(insert_timestamp(stamp, planes, strides, 0, 0, ZetFormat_YV12, 0, 1, 0, 1), -1);
    // I420 is not an error but is passed over: the call returns 0 and writes nothing. A caller
    // cannot tell from the result that a stamp was made.
    EXPECT_EQ(insert_timestamp(stamp, planes, strides, 0, 0, ZetFormat_I420, 4, 1, 0, 1), 0);
    EXPECT_EQ(image[0], 0);  // other formats are left alone
    // A chroma plane is required even when the chroma is not to be changed, as in the call below.
    planes[1] = nullptr;
    EXPECT_EQ(insert_timestamp(stamp, planes, strides, 0, 0, ZetFormat_YV12, 4, 1, 0, 1), -1);
}

// ---------------------------------------------------------------------------
// Grab-frame-3

TEST_F(Capture, ExtendedGrabOfTheWholePicture)
{
    ASSERT_TRUE(ok && rig.ok());
    b.delivered = Picture(ZetFormat_RGB24, 8, 6);
    std::vector<uint8_t> client(144);
    // Width, height and target stay 0, which asks for the whole picture. The grab fills them in
    // with the sizes it used.
    ioctl_grabframe3_64 rec{};
    rec.format = ZetFormat_RGB24;
    EXPECT_EQ(Grab3(rec, client), 0);
    EXPECT_EQ(rec.result, 0);
    EXPECT_EQ(rec.width, 8);
    EXPECT_EQ(rec.height, 6);
    EXPECT_EQ(rec.image_len, 144u);
    EXPECT_EQ(rec.target.width, 8);
    // Equality is possible because the test clock does not run on by itself between the grab and
    // this line.
    EXPECT_EQ(uint64_t(rec.timestamp), os_get_time());
    EXPECT_EQ(xfertest::FirstDifference(client.data(), b.delivered.data(), 144), -1);

    rec = {};
    rec.format = ZetFormat_RGB24 | kLeft;
    EXPECT_EQ(Grab3(rec, client), 0);
    EXPECT_EQ(rec.target.width, 6);
    EXPECT_EQ(rec.target.height, 8);
    // The turned picture has the same 144 bytes, so the client buffer serves for both grabs; the
    // sides are reported swapped as 6 x 8.
    const std::vector<uint8_t> turned = Turned(b.delivered, ZetFormat_RGB24, 8, 6, 1);
    EXPECT_EQ(xfertest::FirstDifference(client.data(), turned.data(), 144), -1);
}

TEST_F(Capture, ExtendedGrabScalesInSoftwareToTheTarget)
{
    ASSERT_TRUE(ok && rig.ok());
    b.delivered = Picture(ZetFormat_RGB24, 8, 6);
    // One target is larger than the source and one is smaller. 16 x 12 needs 576 bytes where 144
    // were read, so the length delivered must follow the scaled picture.
    for (const auto& [tw, th] : std::vector<std::pair<int, int>>{{16, 12}, {4, 2}}) {
        SCOPED_TRACE(tw);
        const std::vector<uint8_t> expected = Scaled(b.delivered, ZetFormat_RGB24 | kNearest, 8, 6, tw, th);
        std::vector<uint8_t> client(expected.size() + 8, 0xEE);
        ioctl_grabframe3_64 rec{};
        rec.format = ZetFormat_RGB24 | kNearest;
        rec.target = {0, 0, tw, th};
        EXPECT_EQ(Grab3(rec, client), 0);
        EXPECT_EQ(rec.result, 0);
        EXPECT_EQ(rec.width, tw);
        EXPECT_EQ(rec.image_len, uint32_t(expected.size()));
        // The whole scaled picture, also when it is larger than what was read.
        EXPECT_EQ(xfertest::FirstDifference(client.data(), expected.data(), expected.size()), -1);
        EXPECT_EQ(client[expected.size()], 0xEE);
    }
}

// The target image of `W` x `H` filled with 0xEE, with `picture` (the
// rectangle's size, packed) written into rectangle `t` plane by plane; rows
// of bottom-up images count from the image's last row.
std::vector<uint8_t> Composed(uint32_t format, int W, int H, zet_rect t, const std::vector<uint8_t>& picture)
{
    // The same fill as the client buffers in the tests. Bytes outside the rectangle therefore
    // match just when the grab has left them alone.
    std::vector<uint8_t> image(size_t(zetcom_format_bytes(format, W, H)), 0xEE);
    const std::vector<xfertest::Plane> to = xfertest::PlanesOf(format, W, H);
    const std::vector<xfertest::Plane> from = xfertest::PlanesOf(format, t.width, t.height);
    // Rows are stored from the bottom in these formats. With H = 10, y = 1 and a height of 6, the
    // picture starts at stored row 10 - 1 - 6 = 3.
    const int top = (format & ZetFormat_BottomUp) ? H - t.y - t.height : t.y;
    for (size_t i = 0; i < to.size(); i++) {
        // Turns pixels into bytes of this plane by proportion. For RGB24, x = 3 gives 3 * 24 / 8 =
        // 9; in a YV12 chroma plane with 4 bytes a line, x = 2 gives 1. The lines below work
        // alike: y = 4 with 3 chroma lines for 6 rows gives 2.
        const size_t x = size_t(t.x) * from[i].lineBytes / size_t(t.width);
        const size_t y = size_t(top) * size_t(from[i].lines) / size_t(t.height);
        for (int r = 0; r < from[i].lines; r++)
            memcpy(&image[to[i].offset + (y + size_t(r)) * to[i].lineBytes + x],
                   &picture[from[i].offset + size_t(r) * from[i].lineBytes], from[i].lineBytes);
    }
    return image;
}

struct PlaceCase {
    const char* name;
    uint32_t format;
    int32_t width, height;  // of the target image
    zet_rect target;
    // Where the picture lands when the target's width or height is 0 (to
    // the image's edge); otherwise the target.
    zet_rect lands{};
};

void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.name; }

class ExtendedPlacement : public Capture, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(ExtendedPlacement, ThePictureLandsInsideTheTargetRectangle)
{
    ASSERT_TRUE(ok && rig.ok());
    const PlaceCase& c = GetParam();
    // The format without its flag bits. The board delivers the plain picture, and flipping,
    // turning and scaling are the grab's own work.
    const uint32_t id = zetcom_format_id(c.format);
    b.delivered = Picture(id, 8, 6);
    // What the grab makes of the source before placing it.
    std::vector<uint8_t> picture = b.delivered;
    // The expected picture is built in the order flip, turn, scale. Here the target gives the size
    // after the turn, unlike the crop of the older grab, where scaling comes first.
    if (c.format & ZetFormat_BottomUp) picture = xfertest::Flipped(picture, id, 8, 6);
    if (const uint32_t rot = zetcom_format_rotation(c.format)) picture = Turned(picture, id, 8, 6, rot);
    // A case without its own landing rectangle is expected to land on its target.
    const zet_rect lands = c.lands.width ? c.lands : c.target;
    if (c.format & ZetFormat_ScaleMask) picture = Scaled(picture, c.format, 8, 6, lands.width, lands.height);
    const std::vector<uint8_t> expected = Composed(c.format, c.width, c.height, lands, picture);
    // Exactly as long as the target image, so the client pays for the whole image although the
    // picture covers just a part of it.
    std::vector<uint8_t> client(expected.size(), 0xEE);
    ioctl_grabframe3_64 rec{};
    rec.format = c.format;
    rec.width = c.width;
    rec.height = c.height;
    rec.target = c.target;
    EXPECT_EQ(Grab3(rec, client), 0);
    EXPECT_EQ(rec.result, 0);
    EXPECT_EQ(rec.width, c.width);
    EXPECT_EQ(rec.height, c.height);
    EXPECT_EQ(rec.image_len, uint32_t(expected.size()));
    // The record comes back with the rectangle really used, so zeros in the request are replaced
    // by the sizes up to the edge.
    EXPECT_EQ(rec.target.x, lands.x);
    EXPECT_EQ(rec.target.y, lands.y);
    EXPECT_EQ(rec.target.width, lands.width);
    EXPECT_EQ(rec.target.height, lands.height);
    // Inside the rectangle the picture, outside it the client's bytes.
    EXPECT_EQ(xfertest::FirstDifference(client.data(), expected.data(), expected.size()), -1);
}

// The edge cases traced: at x = 4 in an image 12 wide, 8 columns are left, which is just the
// picture's width. From the corner at (8, 6) in 12 x 10, 4 x 4 is left, and there the scale bits
// are needed to make the 8 x 6 picture fit.
INSTANTIATE_TEST_SUITE_P(
    Capture, ExtendedPlacement,
    ::testing::Values(PlaceCase{"Rgb24InALargerImage", kRgb, 12, 10, {3, 2, 8, 6}},
                      PlaceCase{"Rgb24AtTheTopLeft", kRgb, 12, 10, {0, 0, 8, 6}},
                      PlaceCase{"Rgb24AtTheBottomRight", kRgb, 12, 10, {4, 4, 8, 6}},
                      PlaceCase{"Rgb24BottomUp", kRgb | ZetFormat_BottomUp, 12, 10, {3, 1, 8, 6}},
                      PlaceCase{"Rgb24TurnedAQuarter", kRgb | kLeft, 10, 12, {1, 3, 6, 8}},
                      PlaceCase{"Rgb24ScaledInSoftware", kRgb | kNearest, 12, 10, {5, 4, 4, 2}},
                      PlaceCase{"Yuy2InALargerImage", ZetFormat_YUY2, 12, 10, {2, 3, 8, 6}},
                      PlaceCase{"Yv12InALargerImage", ZetFormat_YV12, 12, 10, {2, 4, 8, 6}},
                      PlaceCase{"I420InALargerImage", ZetFormat_I420, 12, 10, {4, 2, 8, 6}},
                      PlaceCase{"Nv12InALargerImage", ZetFormat_NV12, 12, 10, {2, 2, 8, 6}},
                      // A target width or height of 0 reaches to the image's edge.
                      PlaceCase{"Rgb24ToTheRightEdge", kRgb, 12, 10, {4, 2, 0, 6}, {4, 2, 8, 6}},
                      PlaceCase{"Rgb24ToTheBottomEdge", kRgb, 12, 10, {3, 4, 8, 0}, {3, 4, 8, 6}},
                      PlaceCase{"Rgb24ScaledToTheCorner", kRgb | kNearest, 12, 10, {8, 6, 0, 0}, {8, 6, 4, 4}}),
    test_names::ByName());

class ExtendedUnplaceable : public Capture, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(ExtendedUnplaceable, IsRefusedWithoutAnyRead)
{
    ASSERT_TRUE(ok && rig.ok());
    const PlaceCase& c = GetParam();
    b.delivered = Picture(zetcom_format_id(c.format), 8, 6);
    std::vector<uint8_t> client(size_t(zetcom_format_bytes(c.format, c.width, c.height)), 0xEE);
    ioctl_grabframe3_64 rec{};
    rec.format = c.format;
    rec.width = c.width;
    rec.height = c.height;
    rec.target = c.target;
    // The placement is checked before the board is asked, so a refused request leaves the client's
    // buffer as it was.
    EXPECT_EQ(Grab3(rec, client), -ZET_EINVAL);
    EXPECT_EQ(rec.result, 2);
    EXPECT_EQ(rec.image_len, 0u);
    EXPECT_EQ(b.userReads + b.kernelReads, 0);
    EXPECT_EQ(client, std::vector<uint8_t>(client.size(), 0xEE));
}

// YV12 halves its chroma both ways, so an odd column, row or image width would split a chroma
// sample. YUY2 shares chroma between two pixels of a row, so there the column matters. Half-byte
// pixels and the compressed form are refused even at even positions.
INSTANTIATE_TEST_SUITE_P(
    Capture, ExtendedUnplaceable,
    ::testing::Values(PlaceCase{"Yv12AtAnOddColumn", ZetFormat_YV12, 12, 10, {3, 2, 8, 6}},
                      PlaceCase{"Yv12AtAnOddRow", ZetFormat_YV12, 12, 10, {2, 1, 8, 6}},
                      PlaceCase{"Yv12InAnOddImage", ZetFormat_YV12, 11, 10, {2, 2, 8, 6}},
                      PlaceCase{"Yuy2AtAnOddColumn", ZetFormat_YUY2, 12, 10, {1, 2, 8, 6}},
                      PlaceCase{"HalfBytePixels", ZetFormat_RGB4, 12, 10, {2, 2, 8, 6}},
                      PlaceCase{"CompressedTransferForm", ZetFormat_CRGB24, 12, 10, {2, 2, 8, 6}}),
    test_names::ByName());

// A front-end that sees syncs while the FPGA counts nothing (-64) has the
// FPGA loaded again; no signal (-106) does not.
TEST_F(Capture, AMeasurementTheFpgaDoesNotAnswerReloadsIt)
{
    ASSERT_TRUE(ok && rig.ok());
    // Static because the autoload slot is a plain function pointer, and the lambda therefore
    // cannot capture a local.
    static int autoloads;
    autoloads = 0;
    b.type.fpga_autoload = [](grab_io*) {
        autoloads++;
        return 0;
    };
    // An empty image will do. The board has to have some firmware to load, and the replaced
    // autoload slot does not look inside it.
    static const fpga_firmware image{};
    b.board.firmware = &image;
    for (const auto& [error, reloads] : {std::pair{-ZET_EFPGA, 1}, std::pair{-ZET_ENOSIGNAL, 0}}) {
        SCOPED_TRACE(error);
        autoloads = 0;
        // Puts params_changed back to 0, which the first round has left at 1.
        SetMode(8, 6);
        measureResults = {error};
        EXPECT_EQ(vgrabber_perform_io([](vgrabber* g, void*) { return vgrabber_detect_video_mode(g); }, &b.video,
                                      nullptr),
                  error);
        // The measurement's own error is returned in both cases; the reload is a side effect and
        // does not hide it.
        EXPECT_EQ(autoloads, reloads);
        // After a reload the FPGA has lost its settings, so the parameters are marked as changed.
        // Without a reload nothing is marked.
        EXPECT_EQ(b.video.params_changed, uint32_t(reloads));
    }
    b.board.firmware = nullptr;
}

// Command 26 on a board that cannot grab now: no device (-6), result 1,
// nothing read.
TEST_F(Capture, GrabWithParametersOnABoardThatRefusesAnswersNoDevice)
{
    ASSERT_TRUE(ok && rig.ok());
    b.delivered = Picture(ZetFormat_RGB24, 8, 6);
    b.type.can_grab_frame = [](grabber*, const ioctl_vgaparams*, zet_board*) { return 0; };
    std::vector<uint8_t> client(144, 0xEE);
    ioctl_grabframe_params_64 gp{};
    memcpy(&gp.params, &b.video.params, sizeof gp.params);
    gp.buffer_size = uint32_t(client.size());
    gp.buffer = uint64_t(uintptr_t(client.data()));
    int r = 1;
    rig.Run(
        [&] {
            // Goes through the ioctl entry with the client's address inside the record, unlike the
            // other grabs here, which call the capture functions themselves.
            r = vgrabber_ioctl(&b.video.head, HALCYX_IOC_GRABFRAME_GP_64, &gp, sizeof gp);
            return 0;
        },
        client.data(), client.size());
    // The same refusal gives -ZET_ENODEV from vgrabber_read_image_locked; this command answers
    // with -ZET_ENXIO.
    EXPECT_EQ(r, -ZET_ENXIO);
    const int32_t result = gp.result;  // the record is packed
    const uint32_t length = gp.image_len;
    EXPECT_EQ(result, ZET_FRAME_ERROR);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(b.userReads + b.kernelReads, 0);
}

TEST_F(Capture, AnExtendedGrabIntoABufferSmallerThanTheTargetImageIsRefused)
{
    ASSERT_TRUE(ok && rig.ok());
    b.delivered = Picture(ZetFormat_RGB24, 8, 6);
    // 359 bytes, one short of the 12 x 10 target image. The 8 x 6 picture alone would fit, but the
    // rows it is placed in reach across the whole image, so the image's size counts.
    std::vector<uint8_t> client(12 * 10 * 3 - 1, 0xEE);
    ioctl_grabframe3_64 rec{};
    rec.format = ZetFormat_RGB24;
    rec.width = 12;
    rec.height = 10;
    rec.target = {3, 2, 8, 6};
    EXPECT_EQ(Grab3(rec, client), -ZET_EFBIG);
    EXPECT_EQ(rec.result, 3);
    EXPECT_EQ(b.userReads + b.kernelReads, 0);
    EXPECT_EQ(client, std::vector<uint8_t>(client.size(), 0xEE));
}

struct TargetCase {
    const char* name;
    int32_t width, height;
    zet_rect target;
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class ExtendedTarget : public Capture, public ::testing::WithParamInterface<TargetCase> {};

// Here the rectangle itself is wrong, so the answer is invalid, result 2, and not the request for
// a larger buffer. The target in the record is cleared as well.
TEST_P(ExtendedTarget, OutsideTheTargetImageIsInvalid)
{
    ASSERT_TRUE(ok && rig.ok());
    b.delivered = Picture(ZetFormat_RGB24, 8, 6);
    std::vector<uint8_t> client(144);
    ioctl_grabframe3_64 rec{};
    rec.format = ZetFormat_RGB24;
    rec.width = GetParam().width;
    rec.height = GetParam().height;
    rec.target = GetParam().target;
    EXPECT_EQ(Grab3(rec, client), -ZET_EINVAL);
    EXPECT_EQ(rec.result, 2);
    EXPECT_EQ(rec.target.width, 0);
    EXPECT_EQ(rec.image_len, 0u);
    EXPECT_EQ(b.userReads + b.kernelReads, 0);
}

// 2 + 8 = 10 is past a width of 8, and 1 + 6 = 7 is past a height of 6. In the last two cases a
// 32-bit sum or product would wrap and could look small enough to pass.
INSTANTIATE_TEST_SUITE_P(
    Capture, ExtendedTarget,
    ::testing::Values(TargetCase{"PastTheWidth", 8, 6, {2, 0, 8, 6}}, TargetCase{"PastTheHeight", 8, 6, {0, 1, 8, 6}},
                      TargetCase{"NegativeOrigin", 8, 6, {-2, 0, 8, 6}},
                      // x + width and width x height overflow 32 bits.
                      TargetCase{"SumOverflows", 8, 6, {INT32_MAX, 0, 8, 6}},
                      TargetCase{"ImageTooLarge", INT32_MAX, INT32_MAX, {0, 0, 8, 6}}),
    test_names::ByName());

} // namespace
