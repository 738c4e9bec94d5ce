// The grab I/O object: the default of every slot, the read wrappers that
// re-arm the image engine, the waits, and the kernel and user reads built on
// read_image_lines (also with parts handed in from several threads).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/driver/grab_io.h"
#include "common/driver/lines_buf.h"
#include "common/driver/tests/core_stubs.h"
#include "common/driver/zet_errno.h"
#include "platform/kern/kern.h"
#include "platform/kern/tests/request_rig.h"

namespace {

// Links a grabber, a board and an I/O object whose type starts zeroed, so each slot is null until
// a test fills it. The wrappers take either the grabber or the I/O object, so the pointers have to
// lead from g over board to io and type, and from io back to board.
struct EmptyIo : ::testing::Test {
    void SetUp() override
    {
        io.type = &type;
        io.board = &board;
        board.io = &io;
        g.board = &board;
    }
    grab_io_type type{};
    grab_io io{};
    zet_board board{};
    grabber g{};
};

// The defaults fall into groups: limits, alignment and the grab rectangle answer 0, a frame grab
// is allowed, a wait that could not be started counts as timed out, and operations that need
// hardware answer -ZET_EINVAL. Null requests and callbacks are enough here because no slot is
// present to use them.
TEST_F(EmptyIo, EveryMissingSlotHasItsDefault)
{
    uint8_t buf[4];
    zet_rect rect{};
    EXPECT_EQ(grab_io_can_grab_frame(&g, nullptr), 1);
    EXPECT_EQ(grab_io_max_transfer_speed(&io), 0u);
    EXPECT_EQ(grab_io_max_transfer_size(&io, nullptr), 0u);
    EXPECT_EQ(grab_io_align(&io), 0u);
    EXPECT_EQ(grab_io_image_reset(&g), 0);
    EXPECT_EQ(grab_io_image_wait_start(&g), nullptr);
    EXPECT_EQ(grab_io_image_wait(&g, 10), -ZET_ETIMEDOUT);
    EXPECT_EQ(grab_io_read_image_lines(&g, nullptr, 24, nullptr, nullptr, nullptr), -ZET_EINVAL);
    EXPECT_EQ(grab_io_read_image_kernel(&g, nullptr, 24, buf, 4), -ZET_EINVAL);
    EXPECT_EQ(grab_io_read_image_user(&g, nullptr, 24, 0x1000, 4), -ZET_EINVAL);
    EXPECT_EQ(grab_io_i2c_access(&io, 0x4C, 0, buf, 1, 1), -ZET_EINVAL);
    EXPECT_EQ(grab_io_eeprom_access(&io, 0, 1, buf, 1, 1), -ZET_EINVAL);
    EXPECT_EQ(grab_io_fpga_autoload(&io), -ZET_EINVAL);
    EXPECT_EQ(grab_io_fpga_prog_start(&io, 1), -ZET_EINVAL);
    EXPECT_EQ(grab_io_fpga_prog_pkt(&io, buf, 1, 8), -ZET_EINVAL);
    EXPECT_EQ(grab_io_fpga_prog_end(&io), -ZET_EINVAL);
    EXPECT_EQ(grab_io_fpga_readb(&io, 0), -ZET_EINVAL);
    EXPECT_EQ(grab_io_fpga_read(&io, 0, buf, 1), -ZET_EINVAL);
    EXPECT_EQ(grab_io_fpga_writeb(&io, 0, 0), -ZET_EINVAL);
    EXPECT_EQ(grab_io_fpga_write(&io, 0, buf, 1), -ZET_EINVAL);
    EXPECT_EQ(grab_io_fpga_reset_capture(&io), -ZET_EFAULT);  // the default needs fpga_writeb
    EXPECT_EQ(grab_io_send_ps2(&io, nullptr), -ZET_EINVAL);
    EXPECT_EQ(grab_io_set_value(&io, -1, 0, nullptr), -ZET_EINVAL);
    EXPECT_EQ(grab_io_get_grab_rect(&g, &rect, 24), 0);
    EXPECT_EQ(grab_io_audio_reset(&g, 1), -ZET_EINVAL);
    EXPECT_EQ(grab_io_audio_pages_ready(&g), -ZET_EINVAL);
    EXPECT_EQ(grab_io_audio_wait_start(&g), nullptr);
    EXPECT_EQ(grab_io_audio_wait(&g, 0), -ZET_ETIMEDOUT);
    EXPECT_EQ(grab_io_read_audio(&g, nullptr), -ZET_EINVAL);
    // There is no result to check; the call only has to come back with the slot missing.
    grab_io_cleanup(&io);
}

TEST_F(EmptyIo, TheTimestampDefaultsToTheUptime)
{
    // The test clock is set in nanoseconds and the timestamp comes back in milliseconds, so 5000
    // ms must read as 5000.
    KernClock_UseTest(5000 * KERN_NS_PER_MS);
    EXPECT_EQ(grab_io_get_timestamp(&g), 5000u);
    // The clock setting outlives this test, so the real clock has to be put back for the tests
    // that follow.
    KernClock_UseReal();
}

// One obstacle is tried at a time, and the slot and the dead flag are undone before the next step,
// so that each 0 has a single cause. The two board pointers come last and are not restored.
TEST_F(EmptyIo, GrabbingNeedsALiveBoardAndTheSlotsYes)
{
    EXPECT_EQ(grab_io_can_grab_frame(&g, nullptr), 1);
    type.can_grab_frame = [](grabber*, const ioctl_vgaparams*, zet_board*) { return 0; };
    EXPECT_EQ(grab_io_can_grab_frame(&g, nullptr), 0);
    type.can_grab_frame = nullptr;
    board_status_set(&board, ZET_BOARD_DEAD);
    EXPECT_EQ(grab_io_can_grab_frame(&g, nullptr), 0);
    board_status_clear(&board, ZET_BOARD_DEAD);
    io.board = nullptr;
    EXPECT_EQ(grab_io_can_grab_frame(&g, nullptr), 0);
    g.board = nullptr;
    EXPECT_EQ(grab_io_can_grab_frame(&g, nullptr), 0);
}

TEST_F(EmptyIo, TheDefaultCaptureResetWritesC1ZeroThenOne)
{
    // This board brings its own I/O object, which logs register writes in order; comparing the
    // whole list therefore checks the order and that nothing else was written.
    RecordingBoard rb;
    EXPECT_EQ(grab_io_fpga_reset_capture(&rb.io), 0);
    EXPECT_EQ(rb.writes, (std::vector<std::pair<uint32_t, uint8_t>>{{0xC1, 0}, {0xC1, 1}}));
}

// ---------------------------------------------------------------------------
// Re-arming after a failed read

struct ResetCase {
    const char* name;
    // What the slot answers: a byte count, or a negative error.
    int result;
    // Whether the wrapper must re-arm when the slot has not done so itself.
    bool resets;
};

void PrintTo(const ResetCase& c, std::ostream* os)
{
    *os << c.name << ": result " << c.result << (c.resets ? ", re-arms" : ", no re-arm");
}

class ReadReset : public EmptyIo, public ::testing::WithParamInterface<ResetCase> {
protected:
    // These are static because the slots are plain function pointers and cannot carry the fixture
    // with them.
    static int resets;
    static int answer;
    static bool resetInside;
    static int Reset(grabber*)
    {
        resets++;
        return 0;
    }
    static int Answer(grabber* g)
    {
        // This goes through the public wrapper, so it ends in Reset and is counted just like a
        // re-arm made by the read wrapper after the slot returns.
        if (resetInside) grab_io_image_reset(g);
        return answer;
    }
};
int ReadReset::resets;
int ReadReset::answer;
bool ReadReset::resetInside;

TEST_P(ReadReset, ReArmsTheImageEngineOnlyWhenTheErrorCallsForIt)
{
    const ResetCase& c = GetParam();
    type.image_reset = Reset;
    type.read_image_lines = [](grabber* g, const ioctl_vgaparams*, uint32_t, grab_lines_fn, void*, lines_buf*) {
        return Answer(g);
    };
    type.read_image_kernel = [](grabber* g, const ioctl_vgaparams*, uint32_t, void*, uint32_t) { return Answer(g); };
    type.read_image_user = [](grabber* g, const ioctl_vgaparams*, uint32_t, uint64_t, uint32_t) { return Answer(g); };
    answer = c.result;
    // Each case makes six reads on the same grabber: three entry points, without and with a reset
    // inside the slot. For TimedOut the count is 1 both times, first from the wrapper and then
    // from the slot alone. A re-arm remembered from one read must not suppress the one due in the
    // next, or the second read of TimedOut would count 0.
    for (bool inside : {false, true}) {
        resetInside = inside;
        for (int read = 0; read < 3; read++) {
            resets = 0;
            uint8_t buf[4];
            const int r = read == 0   ? grab_io_read_image_lines(&g, nullptr, 24, nullptr, nullptr, nullptr)
                          : read == 1 ? grab_io_read_image_kernel(&g, nullptr, 24, buf, 4)
                                      : grab_io_read_image_user(&g, nullptr, 24, 0x1000, 4);
            // The caller sees the read's own result, even though the reset that may follow answers
            // 0.
            EXPECT_EQ(r, c.result);
            // A read that re-armed the engine itself is not re-armed again.
            EXPECT_EQ(resets, inside ? 1 : c.resets ? 1 : 0) << "read " << read << " inside " << inside;
        }
    }
}

// A byte count and the first five errors leave the engine alone; a timeout, a short read, a
// hardware error and a bad address re-arm it. The names become part of the test names, so they
// must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(Errors, ReadReset,
                         ::testing::Values(ResetCase{"Delivered", 4096, false}, ResetCase{"NoDevice", -ZET_ENXIO, false},
                                           ResetCase{"BoardGone", -ZET_ENODEV, false},
                                           ResetCase{"Invalid", -ZET_EINVAL, false},
                                           ResetCase{"Busy", -ZET_EAGAIN, false},
                                           ResetCase{"NoSignal", -ZET_ENOSIGNAL, false},
                                           ResetCase{"TimedOut", -ZET_ETIMEDOUT, true},
                                           ResetCase{"ShortRead", -ZET_EPIPE, true},
                                           ResetCase{"HardwareError", -ZET_EIO, true},
                                           ResetCase{"BadAddress", -ZET_EFAULT, true}),
                         [](const ::testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Waits

struct RecordingWaiter {
    // Must stay the first member: the wait code knows only this head, and the free operation casts
    // its address back to the whole object.
    grab_waiter head;
    uint32_t* timeout;
    int* frees;
};

TEST_F(EmptyIo, AWaitWithTimeoutZeroWaitsHalfASecondAndFreesItsWaiter)
{
    // Static so that the operations, which are functions without captures, can reach them.
    static uint32_t timeout;
    static int frees;
    static const grab_waiter_ops ops = {
        [](grab_waiter*, uint32_t ms) {
            timeout = ms;
            return 0;
        },
        [](grab_waiter* w) {
            frees++;
            delete reinterpret_cast<RecordingWaiter*>(w);
        }};
    // Each start allocates a new waiter and hands it over; the wait that started it has to release
    // it through the free operation.
    auto start = [](grabber*) -> grab_waiter* { return &(new RecordingWaiter{{&ops}, &timeout, &frees})->head; };
    type.image_wait_start = start;
    type.audio_wait_start = start;
    // The counter keeps its value when the test is repeated in one process, so it is cleared
    // first.
    frees = 0;
    EXPECT_EQ(grab_io_image_wait(&g, 0), 0);
    EXPECT_EQ(timeout, 500u);
    EXPECT_EQ(grab_io_audio_wait(&g, 0), 0);
    EXPECT_EQ(timeout, 500u);
    EXPECT_EQ(grab_io_image_wait(&g, 40), 0);
    EXPECT_EQ(timeout, 40u);
    // One release for each of the three waits.
    EXPECT_EQ(frees, 3);
}

// ---------------------------------------------------------------------------
// Default reads over read_image_lines

// A producer that hands in an image of `total` bytes as `parts` line
// buffers of `linesPerPart` lines each, in order.
struct Producer {
    // Need not divide evenly by the number of lines; the last line takes the remainder.
    uint32_t total = 0;
    int parts = 1;
    int linesPerPart = 1;
    int result = 0;  // 0: answer the bytes produced
    // Kept after the read so that a test can compare the destination with it; the line entries
    // point into this memory.
    std::vector<uint8_t> image;
};
// Global because the slot's signature has no room for test data; DefaultRead::SetUp resets it.
Producer producer;

// The shifted term keeps the pattern from repeating every 256 bytes: Byte(0) is 0 but Byte(256) is
// 1. A line copied to the wrong place therefore shows up in the comparison.
uint8_t Byte(uint32_t i) { return uint8_t(i * 31 + (i >> 8)); }

int ProduceLines(grabber*, const ioctl_vgaparams*, uint32_t, grab_lines_fn fn, void* context, lines_buf*)
{
    Producer& p = producer;
    // A failing producer hands in no lines at all.
    if (p.result < 0) return p.result;
    p.image.resize(p.total);
    for (uint32_t i = 0; i < p.total; i++) p.image[i] = Byte(i);
    const uint32_t lines = uint32_t(p.parts * p.linesPerPart);
    // Rounded down: 10000 bytes in 12 lines give 833 each, and the last line gets 10000 - 11 * 833
    // = 837.
    const uint32_t perLine = p.total / lines;
    // Sized once and never grown, since the tables below keep pointers to its elements.
    std::vector<lines_buf_line> entries(lines);
    std::vector<std::vector<lines_buf_line*>> tables(p.parts);
    for (uint32_t l = 0; l < lines; l++) {
        const uint32_t start = l * perLine;
        const uint32_t length = l + 1 == lines ? p.total - start : perLine;
        entries[l] = {l, l, length, p.image.data() + start};
        tables[l / p.linesPerPart].push_back(&entries[l]);
    }
    for (int i = 0; i < p.parts; i++) {
        // The buffer lives for one round of the loop, so the callback must have finished with it
        // on return.
        lines_buf buf{p.linesPerPart, p.linesPerPart, 1, sizeof(lines_buf_line), tables[i].data(), nullptr, nullptr};
        fn(context, &buf);
    }
    // The full size is answered even when the destination is smaller, so a clipped count has to
    // come from the default read.
    return int(p.total);
}

class DefaultRead : public EmptyIo {
protected:
    void SetUp() override
    {
        // The base links the objects first; the slots are then filled so that the kernel and user
        // reads both run on ProduceLines.
        EmptyIo::SetUp();
        type.read_image_lines = ProduceLines;
        type.read_image_kernel = grab_io_default_read_image_kernel;
        type.read_image_user = grab_io_default_read_image_user;
        producer = Producer{};
    }
};

// The parts are 3332, 3332 and 3336 bytes long and must start at 0, 3332 and 6664. Each part
// arrives in its own call, so the write position has to carry over between calls.
TEST_F(DefaultRead, PartsAreLaidOneAfterTheOther)
{
    producer.total = 10000;
    producer.parts = 3;
    producer.linesPerPart = 4;
    std::vector<uint8_t> dest(10000, 0xEE);
    EXPECT_EQ(grab_io_read_image_kernel(&g, nullptr, 24, dest.data(), uint32_t(dest.size())), 10000);
    EXPECT_EQ(dest, producer.image);
}

// Lines of 1666 bytes make the first part 4998 bytes, so only 1002 bytes of the second fit and the
// cut falls inside a line.
TEST_F(DefaultRead, NothingIsWrittenBeyondTheDestination)
{
    producer.total = 10000;
    producer.parts = 2;
    producer.linesPerPart = 3;
    // One byte more than the length passed to the read: a guard that reveals an overrun while
    // still inside the allocation.
    std::vector<uint8_t> dest(6001, 0xEE);
    EXPECT_EQ(grab_io_read_image_kernel(&g, nullptr, 24, dest.data(), 6000), 6000);
    EXPECT_TRUE(std::equal(dest.begin(), dest.begin() + 6000, producer.image.begin()));
    EXPECT_EQ(dest[6000], 0xEE);
}

TEST_F(DefaultRead, PartsFromSeveralThreadsNeverOverlap)
{
    // Each part is one line of a constant byte, so the result must hold every
    // part's bytes exactly once, in whatever order they arrived.
    static std::vector<std::vector<uint8_t>> lines;
    // Static for the same reason as above: the slot lambda may not capture.
    static std::vector<lines_buf_line> entries;
    static std::vector<lines_buf_line*> table;
    constexpr int kParts = 16;
    constexpr uint32_t kLine = 1000;
    lines.assign(kParts, {});
    entries.assign(kParts, {});
    table.assign(kParts, nullptr);
    for (int i = 0; i < kParts; i++) {
        // Values start at 1, so a 0 in the result marks a byte nobody wrote.
        lines[i].assign(kLine, uint8_t(i + 1));
        entries[i] = {uint32_t(i), uint32_t(i), kLine, lines[i].data()};
        table[i] = &entries[i];
    }
    type.read_image_lines = [](grabber*, const ioctl_vgaparams*, uint32_t, grab_lines_fn fn, void* context,
                               lines_buf*) {
        std::vector<std::thread> workers;
        for (int i = 0; i < kParts; i++)
            workers.emplace_back([=] {
                // Each worker has its own one-line buffer, so the threads share only the
                // callback's context and the destination.
                lines_buf one{1, 1, 1, sizeof(lines_buf_line), &table[i], nullptr, nullptr};
                fn(context, &one);
            });
        // All workers must end before the slot returns, because the context belongs to the read
        // that is waiting for it.
        for (auto& w : workers) w.join();
        return int(kParts * kLine);
    };
    // 15500 bytes for 16000 produced: room for fifteen whole parts and half of one.
    std::vector<uint8_t> dest(kParts * kLine - 500, 0);
    EXPECT_EQ(grab_io_read_image_kernel(&g, nullptr, 24, dest.data(), uint32_t(dest.size())), int(dest.size()));
    std::vector<uint32_t> counts(kParts + 1, 0);
    for (size_t i = 0; i < dest.size(); i++) {
        counts[dest[i]]++;
        // Bytes of one part stay together.
        if (i % kLine != 0) {
            // Parts are equally long, so each starts at a multiple of 1000 and the value may
            // change only there.
            ASSERT_EQ(dest[i], dest[i - 1]) << i;
        }
    }
    // No gap was left between the parts.
    EXPECT_EQ(counts[0], 0u);
    uint32_t full = 0, cut = 0;
    for (int v = 1; v <= kParts; v++) {
        if (counts[v] == kLine) full++;
        if (counts[v] == kLine - 500) cut++;
    }
    EXPECT_EQ(full, uint32_t(kParts - 1));
    EXPECT_EQ(cut, 1u);  // the last to arrive did not fit whole
}

TEST_F(DefaultRead, TheReadsErrorIsReturned)
{
    producer.result = -ZET_EAGAIN;
    uint8_t dest[16];
    EXPECT_EQ(grab_io_read_image_kernel(&g, nullptr, 24, dest, sizeof dest), -ZET_EAGAIN);
    // The kernel slot is still the default one, so this -ZET_EINVAL comes from the missing line
    // read beneath it.
    type.read_image_lines = nullptr;
    EXPECT_EQ(grab_io_read_image_kernel(&g, nullptr, 24, dest, sizeof dest), -ZET_EINVAL);
}

// The rig runs the read as a client's request, with the memory that client offers given as pointer
// and size. The read's result is passed out through a captured variable, since the rig's own
// return value only tells that the request ran.
TEST_F(DefaultRead, TheUserReadCopiesIntoTheClientsMemory)
{
    RequestRig rig;
    ASSERT_TRUE(rig.ok());
    producer.total = 9000;
    producer.parts = 3;
    producer.linesPerPart = 2;
    std::vector<uint8_t> dest(9000, 0);
    const uint64_t address = reinterpret_cast<uint64_t>(dest.data());
    int result = 0;
    ASSERT_EQ(rig.Run(
                  [&] {
                      result = grab_io_read_image_user(&g, nullptr, 24, address, 9000);
                      return 0;
                  },
                  dest.data(), dest.size()),
              0);
    EXPECT_EQ(result, 9000);
    EXPECT_EQ(dest, producer.image);

    // Memory the client did not offer: the copy's error.
    ASSERT_EQ(rig.Run(
                  [&] {
                      result = grab_io_read_image_user(&g, nullptr, 24, address, 9000);
                      return 0;
                  },
                  dest.data(), 100),
              0);
    // Only 100 bytes were offered, less than the first line of 1500. The request itself still ends
    // with 0, so the failure is visible only here.
    EXPECT_EQ(result, -ZET_EFAULT);
}

}  // namespace
