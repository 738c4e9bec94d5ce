// The FAST frame protocol on a test board: every path (direct, bounce,
// flip, field and split de-interlacing, conversion) on small pictures whose
// samples encode (plane, row, column), the size check, transfer sizing,
// read failures, the client paths, and the repair functions on their own.
#include "common/driver/fast_protocol.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "common/shared/zetcom_convert.h"
#include "platform/kern/tests/request_rig.h"
#include "xfer_test_board.h"

namespace {

using namespace xfertest;

// A buffer of `length` bytes at `offset` bytes past a 4096-byte boundary,
// exactly as long as asked so that the sanitizer sees any overrun.
class Destination {
public:
    Destination(size_t offset, size_t length) : offset_(offset), length_(length)
    {
        void* p = nullptr;
        // The added term is 1 only when offset and length are both 0, because posix_memalign may
        // answer a request for no bytes with a null pointer.
        EXPECT_EQ(posix_memalign(&p, 4096, offset + length + (offset + length == 0)), 0);
        base_ = static_cast<uint8_t*>(p);
        // A recognisable fill, so bytes that a grab leaves unwritten differ from the expected
        // picture.
        memset(base_, 0xCD, offset + length);
    }
    ~Destination() { free(base_); }
    Destination(const Destination&) = delete;
    Destination& operator=(const Destination&) = delete;
    uint8_t* data() { return base_ + offset_; }
    uint32_t length() const { return uint32_t(length_); }
    void Clear() { memset(data(), 0xCD, length_); }

private:
    uint8_t* base_ = nullptr;
    size_t offset_, length_;
};

// Describes a plain capture: crop at the origin, no split, one field. The grab size stays 0, so
// the crop decides the picture's size until a test sets both grab_width and grab_height.
ioctl_vgaparams Request(uint32_t format, int w, int h)
{
    ioctl_vgaparams r{};
    r.format = format;
    r.crop[2] = w;
    r.crop[3] = h;
    r.hsplit = 1;
    r.fields = 1;
    return r;
}

// Deletes through the object's own type table, so the right delete function runs whatever the
// protocol. unique_ptr does not call it for a null pointer, so `p->type` can be read without a
// test.
struct ProtocolDeleter {
    void operator()(grab_protocol* p) const { p->type->delete_protocol(p); }
};
using Protocol = std::unique_ptr<grab_protocol, ProtocolDeleter>;

// Without a picker the board is read in the requested format; with one, the board's hardwareFormat
// decides and may call for a conversion.
Protocol MakeFast(TestBoard& board, bool picker)
{
    return Protocol(grab_protocol_fast(board.head(), picker ? TestBoard::Picker : nullptr));
}

// ---------------------------------------------------------------------------
// Every path of a kernel grab

struct PathCase {
    const char* name;
    uint32_t format;    // requested, with its bottom-up bit
    uint32_t hardware;  // the picker's answer; 0: no picker
    int w, h;
    bool flipFlag;      // grab flag bit 16
    bool interlaced;
    uint8_t hsplit;
    uint8_t xfer;
    uint32_t alignment;
    uint32_t ioFlags;
    size_t offset;      // of the destination past a page boundary
    bool direct;        // the board writes into the destination
};

void PrintTo(const PathCase& c, std::ostream* os)
{
    *os << c.name << ": format 0x" << std::hex << c.format << ", hardware 0x" << c.hardware << std::dec << ", "
        << c.w << "x" << c.h << (c.flipFlag ? ", flip" : "") << (c.interlaced ? ", fields" : "") << ", split "
        << int(c.hsplit) << ", xfer " << int(c.xfer) << ", alignment " << c.alignment << ", io flags " << c.ioFlags
        << ", offset " << c.offset << (c.direct ? ", direct" : ", bounced");
}

constexpr uint32_t kUp = ZetFormat_BottomUp;

// The last column says whether the board writes straight into the caller's memory. With alignment
// 8, offset 8 allows that and offset 4 forces a read buffer. A flip, field or split repair or a
// conversion rules it out even for an aligned destination.
const PathCase kPaths[] = {
    {"DirectIntoAlignedDestination", ZetFormat_RGB24, 0, 8, 6, false, false, 1, 0, 4096, 0, 0, true},
    {"DirectWithoutBoardAlignment", ZetFormat_RGB24, 0, 8, 6, false, false, 1, 0, 0, 0, 3, true},
    {"DirectWhenPickerAgrees", ZetFormat_YUY2, ZetFormat_YUY2, 8, 6, false, false, 1, 0, 8, 0, 8, true},
    {"BounceForMisalignedDestination", ZetFormat_RGB24, 0, 8, 6, false, false, 1, 0, 8, 0, 4, false},
    {"BounceThroughPageAlignedBuffer", ZetFormat_ARGB32, 0, 8, 6, false, false, 1, 0, 4096, GRAB_IO_PAGE_ALIGNED, 16, false},
    {"FlipByGrabFlag", ZetFormat_RGB24, 0, 8, 6, true, false, 1, 0, 0, 0, 0, false},
    {"FlipByFormatBit", ZetFormat_RGB24 | kUp, 0, 8, 6, false, false, 1, 0, 0, 0, 0, false},
    {"FlipYv12PlaneByPlane", ZetFormat_YV12, 0, 8, 6, true, false, 1, 0, 0, 0, 0, false},
    {"FlipNv12PlaneByPlane", ZetFormat_NV12 | kUp, 0, 8, 4, false, false, 1, 0, 0, 0, 0, false},
    {"FieldsRgb24", ZetFormat_RGB24, 0, 8, 6, false, true, 1, 0, 0, 0, 0, false},
    {"FieldsFlipped", ZetFormat_BGR24, 0, 8, 6, true, true, 1, 0, 0, 0, 0, false},
    {"FieldsI420PlaneByPlane", ZetFormat_I420, 0, 8, 8, false, true, 1, 0, 0, 0, 0, false},
    {"FieldsNv12PlaneByPlane", ZetFormat_NV12, 0, 8, 8, false, true, 1, 0, 0, 0, 0, false},
    {"FieldsFlippedYv12", ZetFormat_YV12 | kUp, 0, 8, 8, false, true, 1, 0, 0, 0, 0, false},
    {"SplitRgb24", ZetFormat_RGB24, 0, 8, 6, false, false, 2, 0, 0, 0, 0, false},
    {"SplitByDoubleWidthFlag", ZetFormat_ARGB32, 0, 8, 4, false, false, 1, 0x10, 0, 0, 0, false},
    {"SplitFlipped", ZetFormat_RGB24 | kUp, 0, 8, 6, false, false, 2, 0, 0, 0, 0, false},
    {"SplitRgb16", ZetFormat_RGB16, 0, 8, 4, false, false, 2, 0, 0, 0, 0, false},
    {"SplitY8", ZetFormat_Y8, 0, 8, 4, false, false, 2, 0, 0, 0, 0, false},
    {"SplitYuy2", ZetFormat_YUY2, 0, 8, 4, false, false, 2, 0, 0, 0, 0, false},
    {"Split2vuyFlipped", ZetFormat_2VUY, 0, 12, 4, true, false, 2, 0, 0, 0, 0, false},
    {"SplitYv12PlaneByPlane", ZetFormat_YV12, 0, 8, 8, false, false, 2, 0, 0, 0, 0, false},
    {"ConvertFromReadBuffer", ZetFormat_RGB24, ZetFormat_BGR24, 8, 6, false, false, 1, 0, 4096, 0, 0, false},
    {"ConvertIntoMisalignedDestination", ZetFormat_RGB24, ZetFormat_BGR24, 8, 6, false, false, 1, 0, 4096, 0, 5, false},
    {"ConvertKeepsFlipForAlignedDestination", ZetFormat_RGB24 | kUp, ZetFormat_BGR24, 8, 6, false, false, 1, 0, 4096, 0, 0, false},
    {"ConvertAfterFields", ZetFormat_BGR24, ZetFormat_YUY2, 8, 6, false, true, 1, 0, 0, 0, 0, false},
    {"ConvertAfterSplit", ZetFormat_I420, ZetFormat_YUY2, 8, 4, false, false, 2, 0, 0, 0, 0, false},
    {"ConvertFromLargerHardwareFormat", ZetFormat_RGB24, ZetFormat_ARGB32, 8, 6, false, false, 1, 0, 0, 0, 0, false},
    {"ConvertWithPageAlignedBuffers", ZetFormat_BGR24, ZetFormat_YUY2, 8, 6, true, false, 1, 0, 4096, GRAB_IO_PAGE_ALIGNED, 0, false},
};

class FastPathTest : public XferTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(FastPathTest, DeliversThePictureInTheRequestedFormAndAllocatesNothingTheSecondTime)
{
    const PathCase& c = GetParam();
    // The format the board is asked for, without the bottom-up bit. The picture is built and
    // repaired in this format, and conversion to the requested one comes last.
    const uint32_t H = c.hardware ? c.hardware : zetcom_format_id(c.format);
    // There are two ways to ask for a split: hsplit 2, or hsplit 1 doubled by transfer flag 0x10.
    // Both give 2 here.
    const bool split = c.hsplit * (c.xfer & 0x10 ? 2 : 1) == 2;
    const bool flip = c.flipFlag || (c.format & kUp);

    TestBoard board;
    board.alignment = c.alignment;
    board.type.flags = c.ioFlags;
    board.hardwareFormat = c.hardware;
    const std::vector<uint8_t> picture = Picture(H, c.w, c.h);
    // The board delivers the picture already scrambled, so the grab has to undo exactly this
    // arrangement. No row asks for split and fields together, so the order of the two choices does
    // not matter.
    board.delivered = split ? AsSplit(picture, H, c.w, c.h) : c.interlaced ? AsFields(picture, H, c.w, c.h) : picture;

    // What the caller must get: the picture, flipped when asked, converted.
    std::vector<uint8_t> expected = flip ? Flipped(picture, H, c.w, c.h) : picture;
    if (H != zetcom_format_id(c.format)) {
        std::vector<uint8_t> converted(zetcom_format_bytes(c.format, c.w, c.h));
        // The flip has been applied before this, while the lines still have the hardware format's
        // layout. The shared converter serves as the reference, so this test checks the path to it
        // and not the conversion's own arithmetic.
        ASSERT_TRUE(zetcom_convert(converted.data(), c.format, expected.data(), H, c.w, c.h, 0));
        expected = converted;
    }

    ioctl_vgaparams r = Request(c.format, c.w, c.h);
    r.hsplit = c.hsplit;
    r.xfer_flags = c.xfer;
    if (c.flipFlag) r.grab_flags |= VGAPARAMS_GRAB_BOTTOM_UP;
    if (c.interlaced) r.mode.Type |= VESA_MODE_INTERLACED;

    Destination dst(c.offset, expected.size());
    {
        // The inner block destroys the protocol before the allocation count is compared with the
        // baseline at the end.
        Protocol p = MakeFast(board, c.hardware != 0);
        ASSERT_NE(p, nullptr);
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(round);
            dst.Clear();
            // The buffers of the first grab serve the second.
            if (round == 1) Kern_FailAllocationsAfter(0);
            // Starts with a value that no case produces, so a grab that forgets to set the length
            // is noticed.
            uint32_t imageLen = 12345;
            const int result = grab_protocol_retrieve_frame_kernel(p.get(), &r, dst.data(), dst.length(), &imageLen);
            Kern_FailAllocationsAfter(-1);
            // The kernel call answers with the number of bytes, unlike the user call, which
            // answers 0 and reports the size through imageLen alone.
            EXPECT_EQ(result, int(expected.size()));
            EXPECT_EQ(imageLen, expected.size());
            EXPECT_EQ(FirstDifference(dst.data(), expected.data(), expected.size()), -1);
            EXPECT_EQ(board.kernelReads, round + 1);
            EXPECT_EQ(board.lastFormat, H);
            // Compares two truths, so a bounced case fails if the board was given the destination,
            // just as a direct case fails if it was not.
            EXPECT_EQ(board.lastBuffer == dst.data(), c.direct);
            // Boards with this flag need whole pages: the buffer starts on a page boundary and its
            // length is a multiple of 4096, more than the picture itself takes.
            if (c.ioFlags & GRAB_IO_PAGE_ALIGNED && !c.direct) {
                EXPECT_EQ(board.lastLength % 4096, 0u);
                EXPECT_EQ(reinterpret_cast<uintptr_t>(board.lastBuffer) % 4096, 0u);
            }
            EXPECT_GE(board.lastLength, picture.size());
        }
        EXPECT_EQ(board.resets, 0);
    }
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

INSTANTIATE_TEST_SUITE_P(Paths, FastPathTest, ::testing::ValuesIn(kPaths),
                         [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Size check and sizing

class FastTest : public XferTest {
protected:
    // A member of the fixture, so it outlives the Protocol objects local to a test body, which
    // hold on to its head.
    TestBoard board;
};

TEST_F(FastTest, BufferOneByteShortOfThePictureIsRefusedWithoutReading)
{
    Protocol p = MakeFast(board, false);
    const ioctl_vgaparams r = Request(ZetFormat_RGB24, 1024, 768);
    // 1024 * 768 * 3 = 2359296 bytes, so the exact size passes and one byte less is refused.
    EXPECT_EQ(grab_protocol_check_buf_size(p.get(), &r, 2359296), 0);
    EXPECT_EQ(grab_protocol_check_buf_size(p.get(), &r, 2359295), -ZET_EFBIG);
    // One byte stands in for the whole buffer. That works because the size is checked first; any
    // write of a picture here would run past it.
    uint8_t one = 0;
    uint32_t imageLen = 7;
    EXPECT_EQ(grab_protocol_retrieve_frame_kernel(p.get(), &r, &one, 2359295, &imageLen), -ZET_EFBIG);
    EXPECT_EQ(imageLen, 0u);
    EXPECT_EQ(grab_protocol_retrieve_frame_user(p.get(), &r, 0x1000, 2359295, &imageLen), -ZET_EFBIG);
    EXPECT_EQ(board.kernelReads + board.userReads, 0);
}

TEST_F(FastTest, GrabSizeWhenBothAreSetRatherThanCrop)
{
    Protocol p = MakeFast(board, false);
    ioctl_vgaparams r = Request(ZetFormat_YUY2, 640, 480);
    // 320 * 240 * 2 = 153600 bytes are enough while both grab sizes are set. With the height
    // cleared, the crop of 640 * 480 * 2 = 614400 bytes counts again and the same length is
    // refused.
    r.grab_width = 320;
    r.grab_height = 240;
    EXPECT_EQ(grab_protocol_check_buf_size(p.get(), &r, 320 * 240 * 2), 0);
    EXPECT_EQ(board.lastRect.width, 320);
    EXPECT_EQ(board.lastRect.height, 240);
    r.grab_height = 0;  // only one set: the crop counts
    EXPECT_EQ(grab_protocol_check_buf_size(p.get(), &r, 320 * 240 * 2), -ZET_EFBIG);
    EXPECT_EQ(board.lastRect.width, 640);
}

TEST_F(FastTest, BoardMayAdjustTheRectangleOrNameTheBytesItNeeds)
{
    Protocol p = MakeFast(board, false);
    const ioctl_vgaparams r = Request(ZetFormat_RGB24, 100, 100);
    // The board shrinks the rectangle it is shown, so 50 * 10 * 3 = 1500 bytes are needed instead
    // of the 30000 of the crop.
    board.grabRectSet = {0, 0, 50, 10};
    EXPECT_EQ(grab_protocol_check_buf_size(p.get(), &r, 1500), 0);
    EXPECT_EQ(grab_protocol_check_buf_size(p.get(), &r, 1499), -ZET_EFBIG);
    // A positive answer is itself the number of bytes needed and takes the place of the size
    // worked out from the rectangle.
    board.grabRectAnswer = 4096;
    EXPECT_EQ(grab_protocol_check_buf_size(p.get(), &r, 4096), 0);
    EXPECT_EQ(grab_protocol_check_buf_size(p.get(), &r, 4095), -ZET_EFBIG);
}

// In 32-bit arithmetic these sizes wrap to a small or negative number and
// pass the check.
TEST_F(FastTest, SizesBeyondThirtyOneBitsAreRefused)
{
    Protocol p = MakeFast(board, false);
    // At 4 bytes a pixel, 65536 x 65536 and 32768 x 32768 both wrap to 0 in 32 bits, and 46341 x
    // 46341 wraps to 18532.
    for (const auto& [w, h] : {std::pair{65536, 65536}, {46341, 46341}, {32768, 32768}}) {
        SCOPED_TRACE(w);
        ioctl_vgaparams r = Request(ZetFormat_ARGB32, w, h);
        // The caller claims the largest length there is, so the refusal has to come from the size
        // itself and not from the comparison with the buffer.
        EXPECT_EQ(grab_protocol_check_buf_size(p.get(), &r, UINT32_MAX), -ZET_EFBIG);
        uint8_t one = 0;
        uint32_t imageLen = 0;
        // Called without the grab_protocol wrapper and its size check, to show that the FAST
        // function also holds the limit by itself.
        EXPECT_EQ(fast_protocol_retrieve_frame_kernel(p.get(), &r, &one, UINT32_MAX, &imageLen), -ZET_EFBIG);
    }
    ioctl_vgaparams r = Request(ZetFormat_RGB24, 100, 100);
    r.grab_width = 0x80000000u;  // negative as a rectangle
    r.grab_height = 1;
    EXPECT_EQ(grab_protocol_check_buf_size(p.get(), &r, UINT32_MAX), -ZET_EFBIG);
    // Two negative sides multiply to a positive 10000 pixels, or 30000 bytes, so looking at the
    // sign of the product is not enough.
    r = Request(ZetFormat_RGB24, -100, -100);
    EXPECT_EQ(grab_protocol_check_buf_size(p.get(), &r, UINT32_MAX), -ZET_EFBIG);
    EXPECT_EQ(board.kernelReads, 0);
}

TEST_F(FastTest, TransferSizing)
{
    Protocol p = MakeFast(board, false);
    ioctl_vgaparams r = Request(ZetFormat_RGB24, 1024, 768);
    // The picture takes 2359296 bytes, but the transfers are planned for 65536 more, 2424832 in
    // all. That makes 592 transfers of 4096 bytes, 37 of 65536, or a single one when the board
    // sets no practical limit.
    EXPECT_EQ(fast_protocol_bufsize_total(p.get(), &r), 2359296u);
    EXPECT_EQ(fast_protocol_bufsize(p.get(), &r), 4096u);
    EXPECT_EQ(fast_protocol_bufcount(p.get(), &r), 592u);
    EXPECT_EQ(grab_protocol_bufcount(p.get(), &r), 592u);
    board.maxTransfer = 0x7FFFFFFF;
    EXPECT_EQ(fast_protocol_bufsize(p.get(), &r), 2424832u);
    EXPECT_EQ(fast_protocol_bufcount(p.get(), &r), 1u);
    board.maxTransfer = 65536;
    EXPECT_EQ(fast_protocol_bufcount(p.get(), &r), 37u);
    // A split capture: half the width, twice the lines, the same bytes.
    r.hsplit = 2;
    EXPECT_EQ(fast_protocol_bufsize_total(p.get(), &r), 2359296u);
    r.hsplit = 1;
    r.xfer_flags = 0x10;
    // Halving an odd width drops a pixel: 511 pixels of 3 bytes make 1533 bytes a line, over 2 *
    // 768 = 1536 lines. Unsplit, the full 1023 pixels give 3069 bytes a line.
    r.crop[2] = 1023;  // 511 pixels a line
    EXPECT_EQ(fast_protocol_bufsize_total(p.get(), &r), 1536u * 1533u);
    r.hsplit = 0;  // an incomplete block counts as unsplit
    r.xfer_flags = 0;
    EXPECT_EQ(fast_protocol_bufsize_total(p.get(), &r), 768u * 3069u);
    // A size that cannot be represented is reported as 0, so callers have to treat 0 as a failure.
    r = Request(ZetFormat_ARGB32, 65536, 65536);
    EXPECT_EQ(fast_protocol_bufsize_total(p.get(), &r), 0u);
}

// ---------------------------------------------------------------------------
// Failures of a kernel grab

TEST_F(FastTest, ShortReadReArmsTheEngineAndFreesTheWorkBuffers)
{
    // The destination lies 4 bytes past a boundary while the board wants 8, which sends the read
    // through a work buffer. The picture has 8 * 6 * 3 = 144 bytes, and one missing byte gives the
    // 143 in the log line.
    board.alignment = 8;
    board.delivered = Picture(ZetFormat_RGB24, 8, 6);
    board.shortBy = 1;
    Destination dst(4, board.delivered.size());  // misaligned: through the read buffer
    Protocol p = MakeFast(board, false);
    const ioctl_vgaparams r = Request(ZetFormat_RGB24, 8, 6);
    uint32_t imageLen = 1;
    EXPECT_EQ(grab_protocol_retrieve_frame_kernel(p.get(), &r, dst.data(), dst.length(), &imageLen), -ZET_EPIPE);
    EXPECT_EQ(imageLen, 0u);
    EXPECT_EQ(board.resets, 1);
    EXPECT_EQ(Logged(), std::vector<std::string>{"fast_retrieve_frame_kernel: short read (143 bytes)\n"});
    // What is left is the protocol object's own allocation, so the work buffers are released on
    // failure and the next grab has to allocate them anew.
    EXPECT_EQ(Kern_AllocatedBytes(), baseline + sizeof(fast_protocol) + 8);

    // Direct reads are held to the same.
    Destination aligned(0, board.delivered.size());
    EXPECT_EQ(grab_protocol_retrieve_frame_kernel(p.get(), &r, aligned.data(), aligned.length(), &imageLen),
              -ZET_EPIPE);
    EXPECT_EQ(board.lastBuffer, aligned.data());
    EXPECT_EQ(board.resets, 2);
}

TEST_F(FastTest, ReadErrorIsReturnedWithNoImage)
{
    board.failWith = -ZET_ETIMEDOUT;
    Destination dst(0, 144);
    Protocol p = MakeFast(board, false);
    ioctl_vgaparams r = Request(ZetFormat_RGB24, 8, 6);
    // Fields need a repair, so this read goes into a work buffer although the destination is
    // aligned.
    r.mode.Type = VESA_MODE_INTERLACED;
    uint32_t imageLen = 1;
    EXPECT_EQ(grab_protocol_retrieve_frame_kernel(p.get(), &r, dst.data(), dst.length(), &imageLen),
              -ZET_ETIMEDOUT);
    EXPECT_EQ(imageLen, 0u);
    EXPECT_EQ(board.resets, 1);  // the read wrapper's, not a second one
    EXPECT_TRUE(Logged().empty());
    // -ZET_EAGAIN (no image yet) leaves the engine alone.
    board.failWith = -ZET_EAGAIN;
    EXPECT_EQ(grab_protocol_retrieve_frame_kernel(p.get(), &r, dst.data(), dst.length(), &imageLen), -ZET_EAGAIN);
    EXPECT_EQ(board.resets, 1);
}

TEST_F(FastTest, FailedConversionGivesBadAddressAndNoImage)
{
    // The picker answers with a format that cannot be converted. This shows only after the read,
    // so the failure comes late and the length has to be cleared again.
    board.hardwareFormat = ZetFormat_Y8;  // no converter to RGB24
    board.delivered = Picture(ZetFormat_Y8, 8, 6);
    Destination dst(0, 144);
    Protocol p = MakeFast(board, true);
    const ioctl_vgaparams r = Request(ZetFormat_RGB24, 8, 6);
    uint32_t imageLen = 1;
    EXPECT_EQ(grab_protocol_retrieve_frame_kernel(p.get(), &r, dst.data(), dst.length(), &imageLen), -ZET_EFAULT);
    EXPECT_EQ(imageLen, 0u);
}

TEST_F(FastTest, WorkBuffersThatCannotBeHadGiveNoMemory)
{
    board.hardwareFormat = ZetFormat_BGR24;
    board.delivered = Picture(ZetFormat_BGR24, 8, 6);
    Destination dst(0, 144);
    Protocol p = MakeFast(board, true);
    // Flip and conversion together need two work buffers, one for the read and one for the repair.
    // Allowing 0 allocations fails the first and allowing 1 fails the second, and both times
    // whatever was obtained is released.
    ioctl_vgaparams r = Request(ZetFormat_RGB24 | kUp, 8, 6);
    for (int allowed : {0, 1}) {  // no read buffer; no repair buffer
        Kern_FailAllocationsAfter(allowed);
        uint32_t imageLen = 1;
        EXPECT_EQ(grab_protocol_retrieve_frame_kernel(p.get(), &r, dst.data(), dst.length(), &imageLen),
                  -ZET_ENOMEM);
        Kern_FailAllocationsAfter(-1);
        EXPECT_EQ(Kern_AllocatedBytes(), baseline + sizeof(fast_protocol) + 8);
    }
    // The buffers are obtained before the board is touched, so running out of memory costs no
    // captured image.
    EXPECT_EQ(board.kernelReads, 0);
    // And the object still works.
    uint32_t imageLen = 0;
    EXPECT_EQ(grab_protocol_retrieve_frame_kernel(p.get(), &r, dst.data(), dst.length(), &imageLen), 144);
}

// The caller's length passes the check against a smaller grab size, but the
// repaired crop would not fit the destination.
TEST_F(FastTest, DestinationSmallerThanTheCropIsRefusedBeforeReading)
{
    board.delivered = Picture(ZetFormat_RGB24, 8, 8);
    ioctl_vgaparams r = Request(ZetFormat_RGB24, 8, 8);
    // The check sees 4 * 4 * 3 = 48 bytes and agrees, while the crop to be flipped has 8 * 8 * 3 =
    // 192. The grab needs this second test because the repair works on the crop's size.
    r.grab_width = 4;
    r.grab_height = 4;
    r.grab_flags = VGAPARAMS_GRAB_BOTTOM_UP;
    Destination dst(0, 4 * 4 * 3);
    Protocol p = MakeFast(board, false);
    uint32_t imageLen = 1;
    EXPECT_EQ(grab_protocol_retrieve_frame_kernel(p.get(), &r, dst.data(), dst.length(), &imageLen), -ZET_EFBIG);
    EXPECT_EQ(board.kernelReads, 0);
}

// A split picture of an odd number of lines cannot be rebuilt: no image is
// reported rather than a half-written one.
TEST_F(FastTest, SplitPictureThatCannotBeRebuiltIsInvalid)
{
    // Both passes must have the same number of lines, which 5 lines cannot give. The picture is
    // read once before this is found, so the error appears after the read but with a length of 0.
    board.delivered = Picture(ZetFormat_RGB24, 8, 5);
    ioctl_vgaparams r = Request(ZetFormat_RGB24, 8, 5);
    r.hsplit = 2;
    Destination dst(0, 120);
    Protocol p = MakeFast(board, false);
    uint32_t imageLen = 1;
    EXPECT_EQ(grab_protocol_retrieve_frame_kernel(p.get(), &r, dst.data(), dst.length(), &imageLen), -ZET_EINVAL);
    EXPECT_EQ(imageLen, 0u);
    EXPECT_EQ(board.kernelReads, 1);
}

// The read buffer is at least the hardware's picture even when the caller's
// buffer only holds the smaller converted one.
TEST_F(FastTest, ReadBufferHoldsHardwarePictureLargerThanCallersBuffer)
{
    board.hardwareFormat = ZetFormat_RGB24;
    board.delivered = Picture(ZetFormat_RGB24, 8, 6);
    // YUY2 takes 8 * 6 * 2 = 96 bytes and the hardware's RGB24 takes 144. A read buffer sized by
    // the caller's length would be overrun by 48 bytes.
    std::vector<uint8_t> expected(8 * 6 * 2);
    ASSERT_TRUE(zetcom_convert(expected.data(), ZetFormat_YUY2, board.delivered.data(), ZetFormat_RGB24, 8, 6, 0));
    const ioctl_vgaparams r = Request(ZetFormat_YUY2, 8, 6);
    Destination dst(0, expected.size());
    Protocol p = MakeFast(board, true);
    uint32_t imageLen = 0;
    EXPECT_EQ(grab_protocol_retrieve_frame_kernel(p.get(), &r, dst.data(), dst.length(), &imageLen), 96);
    EXPECT_EQ(imageLen, 96u);
    EXPECT_EQ(board.lastLength, 144u);
    EXPECT_EQ(FirstDifference(dst.data(), expected.data(), expected.size()), -1);
}

TEST_F(FastTest, MissingProtocolOrOperationIsInvalid)
{
    const ioctl_vgaparams r = Request(ZetFormat_RGB24, 2, 2);
    uint8_t buffer[12];
    uint32_t imageLen = 1;
    EXPECT_EQ(grab_protocol_retrieve_frame_kernel(nullptr, &r, buffer, 12, &imageLen), -ZET_EINVAL);
    EXPECT_EQ(grab_protocol_retrieve_frame_user(nullptr, &r, 0x1000, 12, &imageLen), -ZET_EINVAL);
    // The slots after cleanup are left null by the initialiser, so this type has no retrieve or
    // sizing operations. The wrappers have to notice that before calling through the table.
    static const grab_protocol_type bare = {"bare", 0, 0, 255, 0, grab_protocol_default_delete,
                                            grab_protocol_default_cleanup};
    grab_protocol* p = grab_protocol_default_create(board.head(), &bare);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(grab_protocol_retrieve_frame_kernel(p, &r, buffer, 12, &imageLen), -ZET_EINVAL);
    EXPECT_EQ(grab_protocol_retrieve_frame_user(p, &r, 0x1000, 12, &imageLen), -ZET_EINVAL);
    // The bounce path needs the kernel operation.
    EXPECT_EQ(grab_protocol_default_retrieve_frame_user(p, &r, 0x1000, 12, &imageLen), -ZET_EFAULT);
    EXPECT_EQ(grab_protocol_bufsize(p, &r), 0u);
    p->type->delete_protocol(p);
    EXPECT_EQ(Kern_AllocatedBytes(), baseline);
}

TEST_F(FastTest, CleanupKeepsTheBounceBufferOfAnOpenGrabber)
{
    static const grab_protocol_type bare = {"bare", 0, 0, 255, 0, grab_protocol_default_delete,
                                            grab_protocol_default_cleanup};
    grab_protocol* p = grab_protocol_default_create(board.head(), &bare);
    ASSERT_NE(grab_protocol_alloc_buf(p, &p->bounce, 100), nullptr);
    // While the grabber is open the cleanup leaves the bounce buffer in place for further grabs;
    // with a count of 0 the same call frees it. Deleting a null protocol is allowed.
    board.video.head.open_count = 1;
    grab_protocol_default_cleanup(p);
    EXPECT_NE(p->bounce.ptr, nullptr);
    board.video.head.open_count = 0;
    grab_protocol_default_cleanup(p);
    EXPECT_EQ(p->bounce.ptr, nullptr);
    grab_protocol_default_delete(p);
    grab_protocol_default_delete(nullptr);

    // FAST cleanup frees every buffer.
    board.alignment = 8;
    board.delivered = Picture(ZetFormat_RGB24, 8, 6);
    Protocol fast = MakeFast(board, false);
    Destination dst(4, 144);
    const ioctl_vgaparams r = Request(ZetFormat_RGB24, 8, 6);
    uint32_t imageLen = 0;
    ASSERT_EQ(grab_protocol_retrieve_frame_kernel(fast.get(), &r, dst.data(), dst.length(), &imageLen), 144);
    // First shows that the grab left buffers behind, since otherwise the check after the cleanup
    // would prove nothing.
    EXPECT_GT(Kern_AllocatedBytes(), baseline + sizeof(fast_protocol) + 8);
    fast->type->cleanup(fast.get());
    EXPECT_EQ(Kern_AllocatedBytes(), baseline + sizeof(fast_protocol) + 8);
}

TEST_F(FastTest, TypeTable)
{
    EXPECT_STREQ(fast_type.name, "FAST");
    EXPECT_EQ(fast_type.flags, 0u);
    EXPECT_EQ(fast_type.black_level, 0);
    EXPECT_EQ(fast_type.white_level, 255);
    EXPECT_EQ(fast_type.retries, 1u);
    // This slot is empty, so code that announces changed parameters has to test it before the
    // call.
    EXPECT_EQ(fast_type.params_changed, nullptr);
    EXPECT_EQ(fast_type.retrieve_frame_user, fast_protocol_retrieve_frame_user);
}

TEST_F(FastTest, DirectWriteNeedsTheBoardsAlignment)
{
    Protocol p = MakeFast(board, false);
    // With no alignment set, even an odd address will do. Otherwise the address must be a multiple
    // of it: 0x1004 leaves 4 over 8, and 0x1800 leaves 2048 over 4096.
    EXPECT_TRUE(fast_can_grab_directly_to_buffer(p.get(), 0x1003));
    board.alignment = 8;
    EXPECT_TRUE(fast_can_grab_directly_to_buffer(p.get(), 0x1008));
    EXPECT_FALSE(fast_can_grab_directly_to_buffer(p.get(), 0x1004));
    board.alignment = 4096;
    EXPECT_FALSE(fast_can_grab_directly_to_buffer(p.get(), 0x1800));
    EXPECT_TRUE(fast_can_grab_directly_to_buffer(p.get(), 0x3000));
}

// ---------------------------------------------------------------------------
// Into the client's memory

class FastUserTest : public FastTest {
protected:
    // Runs a function as part of a client request whose memory window is the buffer given to Run.
    // Grabs into client memory have to run inside it, since copies are held to that window.
    RequestRig rig;
};

TEST_F(FastUserTest, DirectReadIntoAlignedClientMemory)
{
    ASSERT_TRUE(rig.ok());
    board.alignment = 4096;
    board.delivered = Picture(ZetFormat_YUY2, 8, 6);
    Destination client(0, 96);
    Protocol p = MakeFast(board, false);
    // The extra bits above the format id must not reach the board, which is checked through
    // lastFormat below.
    const ioctl_vgaparams r = Request(ZetFormat_YUY2 | 0x30000, 8, 6);
    uint32_t imageLen = 0;
    int result = 1;
    // The function's own return value goes to the rig, so the outcome of the grab is carried out
    // through `result`.
    rig.Run(
        [&] {
            result = grab_protocol_retrieve_frame_user(p.get(), &r, uint64_t(uintptr_t(client.data())), 96,
                                                       &imageLen);
            return 0;
        },
        client.data(), client.length());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(imageLen, 96u);
    EXPECT_EQ(board.userReads, 1);
    EXPECT_EQ(board.kernelReads, 0);
    EXPECT_EQ(board.lastFormat, uint32_t(ZetFormat_YUY2));  // the id only
    EXPECT_EQ(FirstDifference(client.data(), board.delivered.data(), 96), -1);
}

TEST_F(FastUserTest, MisalignedOrRepairedPicturesBounce)
{
    ASSERT_TRUE(rig.ok());
    board.alignment = 4096;
    board.type.flags = GRAB_IO_PAGE_ALIGNED;
    const std::vector<uint8_t> picture = Picture(ZetFormat_RGB24, 8, 6);
    for (const bool interlaced : {false, true}) {
        SCOPED_TRACE(interlaced);
        board.delivered = interlaced ? AsFields(picture, ZetFormat_RGB24, 8, 6) : picture;
        // Each round has one reason to bounce: the plain picture lies 12 bytes past a page
        // boundary, while the interlaced one is aligned but needs a repair.
        Destination client(interlaced ? 0 : 12, 144);
        Protocol p = MakeFast(board, false);
        ioctl_vgaparams r = Request(ZetFormat_RGB24, 8, 6);
        if (interlaced) r.mode.Type = VESA_MODE_INTERLACED;
        int result = 1;
        uint32_t imageLen = 0;
        for (int round = 0; round < 2; round++) {
            client.Clear();
            rig.Run(
                [&] {
                    // Set within the request, around the grab alone, so that the allocations
                    // refused are the grab's and not those of the rig's setup.
                    if (round == 1) Kern_FailAllocationsAfter(0);
                    result = grab_protocol_retrieve_frame_user(p.get(), &r, uint64_t(uintptr_t(client.data())), 144,
                                                               &imageLen);
                    Kern_FailAllocationsAfter(-1);
                    return 0;
                },
                client.data(), client.length());
            EXPECT_EQ(result, 0);
            EXPECT_EQ(imageLen, 144u);
            EXPECT_EQ(FirstDifference(client.data(), picture.data(), 144), -1);
        }
        EXPECT_EQ(board.userReads, 0);
        // The bounce buffer is page-aligned, so an unrepaired picture goes
        // straight into it; fields go through the read buffer.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p->bounce.ptr) % 4096, 0u);
        // The same comparison covers both rounds: the plain picture must land in the bounce
        // buffer, the fields must not.
        EXPECT_EQ(board.lastBuffer == p->bounce.ptr, !interlaced);
        board.kernelReads = 0;
    }
}

TEST_F(FastUserTest, ShortDirectReadReArmsTheEngine)
{
    ASSERT_TRUE(rig.ok());
    board.delivered = Picture(ZetFormat_RGB24, 8, 6);
    // 144 - 44 = 100 bytes arrive. The user read is held to the full picture just as the kernel
    // read is, with the same reset of the engine.
    board.shortBy = 44;
    Destination client(0, 144);
    Protocol p = MakeFast(board, false);
    const ioctl_vgaparams r = Request(ZetFormat_RGB24, 8, 6);
    int result = 1;
    uint32_t imageLen = 1;
    rig.Run(
        [&] {
            result = grab_protocol_retrieve_frame_user(p.get(), &r, uint64_t(uintptr_t(client.data())), 144,
                                                       &imageLen);
            return 0;
        },
        client.data(), client.length());
    EXPECT_EQ(result, -ZET_EPIPE);
    EXPECT_EQ(imageLen, 0u);
    EXPECT_EQ(board.resets, 1);
    EXPECT_EQ(Logged(), std::vector<std::string>{"fast_retrieve_frame_user: short read (100 bytes)\n"});
}

TEST_F(FastUserTest, CopyOutsideTheClientsWindowFails)
{
    ASSERT_TRUE(rig.ok());
    board.alignment = 4096;
    board.delivered = Picture(ZetFormat_RGB24, 8, 6);
    // The request's window is another buffer of 16 bytes, so the client's address lies outside it.
    // The offset of 4 forces a bounce: the board's read succeeds and only the copy to the client
    // fails.
    Destination client(4, 144), window(0, 16);
    Protocol p = MakeFast(board, false);
    const ioctl_vgaparams r = Request(ZetFormat_RGB24, 8, 6);
    int result = 1;
    uint32_t imageLen = 1;
    rig.Run(
        [&] {
            result = grab_protocol_retrieve_frame_user(p.get(), &r, uint64_t(uintptr_t(client.data())), 144,
                                                       &imageLen);
            return 0;
        },
        window.data(), window.length());
    EXPECT_EQ(result, -ZET_EFAULT);
    EXPECT_EQ(imageLen, 0u);
}

// ---------------------------------------------------------------------------
// The repair functions

// Lines of `bytes` bytes, each filled with its own index.
std::vector<uint8_t> NumberedLines(int lines, int bytes)
{
    std::vector<uint8_t> v(size_t(lines) * bytes);
    // The index is stored as a byte, so the numbers stay distinct for up to 256 lines.
    for (int i = 0; i < lines; i++) memset(&v[size_t(i) * bytes], i, bytes);
    return v;
}

// Reads the first byte of each line as its number, the reverse of NumberedLines.
std::vector<int> LineOrder(const std::vector<uint8_t>& v, int bytes)
{
    std::vector<int> order;
    for (size_t i = 0; i < v.size(); i += bytes) order.push_back(v[i]);
    return order;
}

struct FieldCase {
    const char* name;
    int lines;
    bool flip;
    std::vector<int> order;  // source line of every output line
};

void PrintTo(const FieldCase& c, std::ostream* os)
{
    *os << c.name << ": " << c.lines << " lines" << (c.flip ? ", flipped" : "");
}

// The first field holds the extra line of an odd count: of 5 lines, 0 to 2 are the first field and
// 3 and 4 the second, woven to 0 3 1 4 2. A flipped result is that same order read backwards, 2 4
// 1 3 0.
const FieldCase kFields[] = {
    {"FiveLines", 5, false, {0, 3, 1, 4, 2}},
    {"SevenLines", 7, false, {0, 4, 1, 5, 2, 6, 3}},
    {"SevenLinesFlipped", 7, true, {3, 6, 2, 5, 1, 4, 0}},
    {"FiveLinesFlipped", 5, true, {2, 4, 1, 3, 0}},
    {"SixLines", 6, false, {0, 3, 1, 4, 2, 5}},
    {"SixLinesFlipped", 6, true, {5, 2, 4, 1, 3, 0}},
    {"OneLine", 1, false, {0}},
    {"TwoLinesFlipped", 2, true, {1, 0}},
    {"NoLines", 0, false, {}},
};

class FastFieldOrderTest : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FastFieldOrderTest, KeepsTheLineOrder)
{
    const FieldCase& c = GetParam();
    const std::vector<uint8_t> source = NumberedLines(c.lines, 3);
    // One byte more than the picture acts as a guard behind it, and also gives the case without
    // lines a real buffer.
    std::vector<uint8_t> out(source.size() + 1, 0xAA);
    EXPECT_EQ(fast_vdeinterlace_buf(source.data(), out.data(), uint32_t(source.size()), c.lines, 3, c.flip),
              source.size());
    EXPECT_EQ(out.back(), 0xAA);
    out.pop_back();
    EXPECT_EQ(LineOrder(out, 3), c.order);
}

INSTANTIATE_TEST_SUITE_P(Orders, FastFieldOrderTest, ::testing::ValuesIn(kFields),
                         [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

TEST(FastRepairTest, FieldsThatDoNotFitWriteNothing)
{
    const std::vector<uint8_t> source = NumberedLines(4, 3);
    std::vector<uint8_t> out(11, 0xAA);
    // Four lines of 3 bytes need 12 and there is room for 11. The answer is 0 with nothing
    // written, not three complete lines.
    EXPECT_EQ(fast_vdeinterlace_buf(source.data(), out.data(), 11, 4, 3, 0), 0u);
    EXPECT_EQ(out, std::vector<uint8_t>(11, 0xAA));
}

TEST(FastRepairTest, FlipCopiesLinesBottomUp)
{
    const std::vector<uint8_t> source = NumberedLines(4, 5);
    std::vector<uint8_t> out(20);
    EXPECT_EQ(fast_flip_buf(source.data(), out.data(), 4, 5), 20u);
    EXPECT_EQ(LineOrder(out, 5), (std::vector<int>{3, 2, 1, 0}));
}

struct SplitRefusal {
    const char* name;
    uint32_t bits;
    uint32_t lines;
    uint32_t room;
};

void PrintTo(const SplitRefusal& c, std::ostream* os)
{
    *os << c.name << ": " << c.bits << " bits, " << c.lines << " lines, room " << c.room;
}

// The last row lacks a single byte: 8 pixels of 24 bits make 24 bytes a line, 48 for two lines,
// against room for 47. The other rows have ample room, so their refusal comes from the line count
// or the sample size.
const SplitRefusal kRefusals[] = {
    {"OddLines", 8, 3, 1000},
    {"OneLine", 8, 1, 1000},
    {"NoLines", 8, 0, 1000},
    {"HalfByteSamples", 4, 2, 1000},
    {"DestinationTooSmall", 24, 2, 47},
};

class FastSplitRefusalTest : public ::testing::TestWithParam<SplitRefusal> {};

TEST_P(FastSplitRefusalTest, WritesNothing)
{
    const SplitRefusal& c = GetParam();
    const std::vector<uint8_t> source(1000, 1);
    std::vector<uint8_t> out(1000, 0xAA);
    EXPECT_EQ(fast_hdeinterlace_buf(ZetFormat_RGB24, c.bits, source.data(), 0, c.lines, 8, 24, out.data(), c.room, 0),
              0u);
    EXPECT_EQ(out, std::vector<uint8_t>(1000, 0xAA));
}

INSTANTIATE_TEST_SUITE_P(Refusals, FastSplitRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<SplitRefusal>& info) { return std::string(info.param.name); });

// The packed 4:2:2 interleave on pairs of macro-pixels, byte by byte: one
// line of 4 pixels from a first pass (a..) and a second (b..), two lines.
TEST(FastRepairTest, PackedFourTwoTwoTakesUFromTheSecondPassAndVFromTheFirst)
{
    // Line 0 of each pass, then line 1.
    const uint8_t source[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xC0, 0xC1, 0xC2, 0xC3,   // first pass
                                0xB0, 0xB1, 0xB2, 0xB3, 0xD0, 0xD1, 0xD2, 0xD3};  // second pass
    uint8_t out[16];
    // Brightness alternates between the passes, A0 B0 A2 B2, while both macro-pixels of the line
    // share one U (B1) and one V (A3). A1 and B3 are dropped. The second pass starts 8 bytes in,
    // after both lines of the first.
    ASSERT_EQ(fast_hdeinterlace_buf(ZetFormat_YUY2, 16, source, 0, 2, 4, 8, out, 16, 0), 16u);
    const uint8_t yuy2[16] = {0xA0, 0xB1, 0xB0, 0xA3, 0xA2, 0xB1, 0xB2, 0xA3,
                              0xC0, 0xD1, 0xD0, 0xC3, 0xC2, 0xD1, 0xD2, 0xC3};
    EXPECT_EQ(memcmp(out, yuy2, 16), 0);
    // Here colour comes first in each pair of bytes, so the brightness is C1 D1 C3 D3, with U from
    // D0 and V from C2. The choice of pass for each colour stays the same as for YUY2.
    ASSERT_EQ(fast_hdeinterlace_buf(ZetFormat_2VUY, 16, source, 0, 2, 4, 8, out, 16, 1), 16u);
    const uint8_t vuy[16] = {0xD0, 0xC1, 0xC2, 0xD1, 0xD0, 0xC3, 0xC2, 0xD3,  // flipped: line 1 first
                             0xB0, 0xA1, 0xA2, 0xB1, 0xB0, 0xA3, 0xA2, 0xB3};
    EXPECT_EQ(memcmp(out, vuy, 16), 0);
}

TEST(FastRepairTest, SplitLineWithAnOddSampleHasItsLastSampleZeroed)
{
    // Three samples of 2 bytes a line: one pair, the last sample unfilled.
    const uint8_t source[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t out[12];
    memset(out, 0xAA, sizeof out);
    // Three samples halve to one per pass, so each output line gets a pair of 4 bytes and 2 bytes
    // of padding. The answer of 12 counts the padding, and the zeros replace the 0xAA fill, so no
    // stale bytes remain at the line's end.
    ASSERT_EQ(fast_hdeinterlace_buf(ZetFormat_RGB16, 16, source, 0, 2, 3, 4, out, 12, 0), 12u);
    const uint8_t expected[12] = {1, 2, 5, 6, 0, 0, 3, 4, 7, 8, 0, 0};
    EXPECT_EQ(memcmp(out, expected, 12), 0);
}

}  // namespace
