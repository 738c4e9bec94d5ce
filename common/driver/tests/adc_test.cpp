// The front-end: the parameter push with the RGB calibration, the chip
// parameter buffer, the calibration kept in the EEPROM, chip register
// access, and digital receiver timings turned into a capture set-up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/driver/adc.h"
#include "common/driver/tests/core_stubs.h"
#include "common/driver/vesa.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"

namespace {

// A field of a packed record, by value (no reference to a misaligned field).
template <class T>
T V(T value)
{
    return value;
}

// A register layer that records what reaches it.
struct Pushed {
    // SetParams appends one entry to each vector per call, so the sizes count the pushes and
    // blocks[i] belongs to chips[i].
    std::vector<ioctl_vgaparams> blocks;
    std::vector<std::vector<uint8_t>> chips;
    int inits = 0;
    uint8_t timings[DVI_TIMINGS_SIZE] = {};
    int timingsResult = DVI_TIMINGS_SIZE;
};
// The slots of adc_io_type are plain function pointers with no room for test state, so the
// recorder has to be a global. The fixture's SetUp resets it before each test.
Pushed pushed;

// Copies both the block and the chip bytes, because the pointers need not outlive the call. The
// result 7 is an arbitrary mark: a test that gets 7 back knows the value came through from here
// and was not made up on the way.
int SetParams(adc_io*, const ioctl_vgaparams* p, const void* chip, uint32_t length)
{
    pushed.blocks.push_back(*p);
    const auto* c = static_cast<const uint8_t*>(chip);
    pushed.chips.emplace_back(c, c + length);
    return 7;
}

int GetTimings(adc_io*, void* buffer, uint32_t length)
{
    // The copy is capped at the size of the stored record, so a larger request leaves the tail of
    // its buffer untouched. The return value is set separately and does not follow the length
    // copied.
    memcpy(buffer, pushed.timings, length < DVI_TIMINGS_SIZE ? length : DVI_TIMINGS_SIZE);
    return pushed.timingsResult;
}

// The initialiser is positional, so the entries must keep the order of the slots in adc_io_type.
// Slots after the last one given are null.
const adc_io_type kIoType = {"rec", nullptr,
                             [](adc_io*, ioctl_vgaparams*) {
                                 pushed.inits++;
                                 return 0;
                             },
                             GetTimings, SetParams};

class Adc : public ::testing::Test {
protected:
    void SetUp() override
    {
        pushed = Pushed{};
        g.head.board = &rb.board;
        // The chip data goes in by pointer, which lets a test change chip[0] later and have the
        // next measurement see it. 0x4C is the I2C address under which the register test files its
        // bytes.
        io = adc_io_default_create(&rb.board, &kIoType, chip, 0x4C);
        a = adc_default_create(&g, &type, io);
        ASSERT_NE(a, nullptr);
    }
    void TearDown() override { a->free(a); }

    RecordingBoard rb;
    vgrabber g{};
    adc_type type = {"test", 0};
    // The first word is the number of pixels per clock: measurements multiply horizontal counts by
    // it, and 0 is refused. It has to agree with the 2 that the tests give to FakeTimings.
    uint32_t chip[3] = {2, 0, 0};
    adc_io* io = nullptr;
    adc* a = nullptr;
};

// ---------------------------------------------------------------------------
// Calibration

struct CalibCase {
    const char* name;
    // Byte 0 marks the record as valid when it is 1. Bytes 1 to 3 are the red, green and blue
    // factors in 128ths, so 128 leaves a gain as it is.
    uint8_t calib[4];
    uint32_t signalFlags;
    uint8_t gain;
    uint8_t expected;
};

// googletest finds this by argument lookup and prints a failing case with it instead of its raw
// bytes.
void PrintTo(const CalibCase& c, std::ostream* os)
{
    *os << c.name << ": calibration " << int(c.calib[0]) << " " << int(c.calib[1]) << " " << int(c.calib[2]) << " "
        << int(c.calib[3]) << ", signal flags " << c.signalFlags << ", gain " << int(c.gain) << " -> "
        << int(c.expected);
}

class Calibration : public Adc, public ::testing::WithParamInterface<CalibCase> {};

TEST_P(Calibration, CorrectsTheGainsOnACopyOfTheBlock)
{
    const CalibCase& c = GetParam();
    // Writes the factors straight into the front-end, so these cases do not depend on the EEPROM
    // path, which has tests of its own below.
    memcpy(a->rgb_calib, c.calib, 4);
    ioctl_vgaparams p{};
    p.signal_flags = c.signalFlags;
    p.gain_r = c.gain;
    p.gain_g = 100;
    p.gain_b = 50;
    EXPECT_EQ(adc_setparameters(a, &p), 7);
    ASSERT_EQ(pushed.blocks.size(), 1u);
    EXPECT_EQ(V(pushed.blocks[0].gain_r), c.expected);
    EXPECT_EQ(V(p.gain_r), c.gain);  // the caller's block is left alone
    // An unchanged red gain means unit factors or no correction, so the other two are checked just
    // for cases that change red. With factors 70 and 80, green becomes 100 * 70 / 128 = 54 and
    // blue 50 * 80 / 128 = 31, both rounded down.
    if (c.expected != c.gain) {
        EXPECT_EQ(V(pushed.blocks[0].gain_g), 100 * c.calib[2] / 128);
        EXPECT_EQ(V(pushed.blocks[0].gain_b), 50 * c.calib[3] / 128);
    }
}

// The limits around 32768 = 256 * 128: 200 * 191 = 38200 would give 298 and is held at 255, while
// 171 * 191 = 32661 gives 255 by plain division. 170 * 191 = 32470 gives 253. Red factors of 65
// and 191 are applied; 64 is refused and the gain of 200 stays, where applying it would have given
// 100.
INSTANTIATE_TEST_SUITE_P(
    Cases, Calibration,
    ::testing::Values(CalibCase{"UnitFactorsKeepTheGains", {1, 128, 128, 128}, 0, 200, 200},
                      CalibCase{"ProductsFrom32768Saturate", {1, 191, 128, 128}, 0, 200, 255},
                      CalibCase{"JustBelowSaturation", {1, 191, 128, 128}, 0, 171, 255},
                      CalibCase{"SmallestFactor", {1, 65, 70, 80}, 0, 128, 65},
                      CalibCase{"LargestFactor", {1, 191, 130, 150}, 0, 170, 253},
                      CalibCase{"FactorBelowRangeIgnored", {1, 64, 128, 128}, 0, 200, 200},
                      CalibCase{"FactorAboveRangeIgnored", {1, 128, 192, 128}, 0, 200, 200},
                      CalibCase{"NotMarkedValid", {0, 191, 191, 191}, 0, 100, 100},
                      CalibCase{"DigitalSignalUncorrected", {1, 191, 191, 191}, 0x02, 100, 100}),
    [](const ::testing::TestParamInfo<CalibCase>& info) { return std::string(info.param.name); });

TEST_F(Adc, TheChipParameterBufferGoesWithTheBlock)
{
    // This is the size offered to getparams, not the size pushed. The slot returns 2 of the 4
    // bytes, and just those two arrive at the register layer.
    type.chip_param_size = 4;
    type.getparams = [](adc*, void* buffer, uint32_t size) {
        EXPECT_EQ(size, 4u);
        static_cast<uint8_t*>(buffer)[0] = 0xAB;
        static_cast<uint8_t*>(buffer)[1] = 0xCD;
        return 2;
    };
    ioctl_vgaparams p{};
    EXPECT_EQ(adc_set_ioparams(a, &p), 7);
    ASSERT_EQ(pushed.chips.size(), 1u);
    EXPECT_EQ(pushed.chips[0], (std::vector<uint8_t>{0xAB, 0xCD}));

    // A negative result from getparams ends the call with that error before the register layer is
    // reached, which is why the count of pushes stays at 1.
    type.getparams = [](adc*, void*, uint32_t) { return -ZET_EIO; };
    EXPECT_EQ(adc_set_ioparams(a, &p), -ZET_EIO);
    EXPECT_EQ(pushed.chips.size(), 1u);
}

TEST_F(Adc, AMissingRegisterLayerOrSlot)
{
    ioctl_vgaparams p{};
    // A copy of the table is changed, since kIoType is const and shared by the other tests.
    adc_io_type noSet = kIoType;
    noSet.setparameters = nullptr;
    io->type = &noSet;
    EXPECT_EQ(adc_setparameters(a, &p), 0);  // nothing to push counts as done
    a->io = nullptr;
    // A missing layer is an error, unlike a layer whose setparameters slot is empty, which counts
    // as success.
    EXPECT_EQ(adc_setparameters(a, &p), -ZET_EFAULT);
    a->io = io;
}

TEST_F(Adc, InitReadsTheCalibrationFromTheUserWindow)
{
    const uint8_t stored[4] = {1, 120, 130, 140};
    memcpy(rb.eeprom + 24, stored, 4);
    a->calib_offset = 24;
    ioctl_vgaparams p{};
    EXPECT_EQ(adc_init(a, &p), 0);
    EXPECT_EQ(pushed.inits, 1);
    EXPECT_EQ(memcmp(a->rgb_calib, stored, 4), 0);
    // One read of 4 bytes at offset 24 is all the EEPROM traffic that init may cause.
    EXPECT_EQ(rb.eepromCalls, (std::vector<std::string>{"r 24 4 m0"}));

    // Not marked valid: not kept.
    memset(a->rgb_calib, 0, 4);
    // Clears just the valid mark; the factors 120, 130 and 140 are still in the EEPROM. With the
    // front-end's copy zeroed above, a 0 in rgb_calib[1] shows that the record was read but not
    // taken over.
    rb.eeprom[24] = 0;
    EXPECT_EQ(adc_init(a, &p), 0);
    EXPECT_EQ(a->rgb_calib[1], 0);

    LogCapture log;
    rb.eepromError = -ZET_EIO;
    // An unreadable calibration does not fail the init: the error is logged and the call still
    // returns 0.
    EXPECT_EQ(adc_init(a, &p), 0);
    EXPECT_TRUE(log.contains("error -5 reading RGB calibration data from EEPROM offset 24\n"));
}

TEST_F(Adc, WritingTheCalibrationKeepsIt)
{
    const uint8_t calib[4] = {1, 100, 110, 120};
    // calib_offset is still 0 here, and 0 means that the board has no place for a calibration.
    EXPECT_EQ(adc_write_rgb_calib(a, calib), -ZET_EINVAL);  // no place for it
    a->calib_offset = 24;
    EXPECT_EQ(adc_write_rgb_calib(a, calib), 0);
    EXPECT_EQ(memcmp(rb.eeprom + 24, calib, 4), 0);
    EXPECT_EQ(memcmp(a->rgb_calib, calib, 4), 0);
    LogCapture log;
    rb.eepromError = -ZET_EIO;
    // Differs from the stored calibration in its factors. The copy in memory must still hold the
    // old ones after the failed write, so it may change just when the EEPROM has accepted the new
    // record.
    const uint8_t other[4] = {1, 90, 90, 90};
    EXPECT_EQ(adc_write_rgb_calib(a, other), -ZET_EIO);
    EXPECT_EQ(memcmp(a->rgb_calib, calib, 4), 0);
    EXPECT_TRUE(log.contains("error -5 writing RGB calibration data to EEPROM address 24\n"));
}

TEST_F(Adc, ChipRegistersGoOverI2cAndAFailedReadLeavesZeros)
{
    rb.i2c[{0x4C, 0x10}] = {1, 2, 3};
    uint8_t buf[3];
    EXPECT_EQ(adc_io_read(io, 0x10, buf, 3), 0);
    EXPECT_EQ(buf[2], 3);
    EXPECT_EQ(adc_io_setreg(io, 0x1B, 0x0F), 0);
    // The log is in decimal: device 0x4C is 76, register 0x1B is 27 and value 0x0F is 15.
    EXPECT_EQ(rb.i2cWrites, (std::vector<std::string>{"76:27 15"}));
    // The buffer holds 1, 2, 3 from the first read. The zeros expected below therefore prove that
    // a failing read clears it, so a caller that ignores the error does not work with old bytes.
    rb.i2cError = -ZET_EIO;
    EXPECT_EQ(adc_io_read(io, 0x10, buf, 3), -ZET_EIO);
    EXPECT_EQ(buf[0] | buf[1] | buf[2], 0);
}

// ---------------------------------------------------------------------------
// Digital receiver timings

void PutTimings(const uint32_t (&w)[10], uint8_t link, uint8_t flags)
{
    // The record is ten 16-bit words, low byte first, in bytes 0 to 19, followed by the link byte
    // at 20 and the flag byte at 21.
    for (int i = 0; i < 10; i++) {
        pushed.timings[2 * i] = uint8_t(w[i]);
        pushed.timings[2 * i + 1] = uint8_t(w[i] >> 8);
    }
    pushed.timings[20] = link;
    pushed.timings[21] = flags;
}

// What the simulated device reports for a w x h picture at 25 Hz.
void FakeTimings(uint32_t width, uint32_t height, uint32_t m)
{
    const uint32_t c = ZET_BOARD_REF_CLOCK;
    // W0 counts reference clock ticks for 1024 pixels, so a faster signal gives a smaller number.
    // With m = 2 a line is 2 * width pixels, and the pixel rate is 2 * width * height * 25.
    // Dividing by the width before multiplying by 1024 keeps the intermediate value small in 32
    // bits.
    const uint32_t w0 = ((c / width) * 1024 / height / 25) / m;
    PutTimings({w0, width, height, 0, 0, width / m, height, 0, 0, 0}, 1, 0);
}

TEST_F(Adc, TheSimulatedDevicesTimingsGive640x480At25Hz)
{
    FakeTimings(640, 480, 2);
    ioctl_vgaparams p{};
    // 1 reports a mode that differs from what the block held. The block is both input and output,
    // so the second call below compares with this result and returns 0.
    EXPECT_EQ(adc_measure_dvi_mode(a, &p), 1);
    EXPECT_EQ(V(p.width), 640);
    EXPECT_EQ(V(p.height), 480);
    EXPECT_EQ(V(p.fields), 1);
    EXPECT_EQ(V(p.mode.VerFrequency), 25000u);
    EXPECT_EQ(V(p.vfreq), 25000u);
    EXPECT_EQ(V(p.mode.Type), 0xD5u);
    // W1 is 640 clocks a line, at two pixels per clock. The active width is W5 = 320 clocks, which
    // gives the 640 pixels above.
    EXPECT_EQ(V(p.htotal), 1280);
    // W4 is 0 in this record, yet vstart comes out as 1; with W4 = 20 in the next test it is 19.
    EXPECT_EQ(V(p.vstart), 1);
    EXPECT_EQ(V(p.hsplit), 1);
    EXPECT_EQ(V(p.signal_flags), 0x02u);
    EXPECT_EQ(adc_measure_dvi_mode(a, &p), 0);  // the same signal again
}

TEST_F(Adc, EdgesHalfALineApartMeanAnInterlacedSignal)
{
    // W1 = 2200: a tenth of a line (220) is added before the distance is
    // compared with a fifth (440), so edges more than 220 samples and less
    // than 1980 apart are two fields.
    for (auto [diff, fields] : {std::pair{1100u, 2}, std::pair{0u, 1}, std::pair{220u, 1}, std::pair{221u, 2},
                                std::pair{300u, 2}, std::pair{1979u, 2}, std::pair{1980u, 1}, std::pair{2000u, 1}}) {
        // (W7 mod W1) - (W8 mod W1) = diff; W7 beyond a line where 12 bits allow.
        const uint32_t w7 = diff + 5 + (diff + 5 + 2200 <= 0xFFF ? 2200 : 0);
        // W7 is put one line further on where that fits in 12 bits, to show that edges are
        // compared modulo the line. For 1100 it is 1105 + 2200 = 3305, which is 1105 again modulo
        // 2200, less W8 = 5. For 1979 the sum 4184 exceeds 4095, so W7 stays at 1984.
        PutTimings({100, 2200, 540, 40, 20, 960, 540, w7, 5, 0}, 1, 0);
        ioctl_vgaparams p{};
        ASSERT_EQ(adc_measure_dvi_mode(a, &p), 1);
        // The limits traced: 220 + 220 = 440 is not more than 440, so one field; 221 gives 441 and
        // two fields. 1980 + 220 is a whole line, which counts as no distance at all.
        EXPECT_EQ(V(p.fields), fields) << diff;
        // W6 counts the lines of one field, so the height doubles for two fields while field_lines
        // stays at 540.
        EXPECT_EQ(V(p.height), 540 * fields) << diff;
        EXPECT_EQ(V(p.field_lines), 540) << diff;
        EXPECT_EQ(V(p.mode.Type), fields == 2 ? 0xF5u : 0xD5u) << diff;
        // W3 = 40 clocks are 80 pixels, and vstart is W4 = 20 less one.
        EXPECT_EQ(V(p.hstart), 80);
        EXPECT_EQ(V(p.vstart), 19);
        EXPECT_EQ(V(p.width), 1920);
    }
}

TEST_F(Adc, ADualLinkSignalDoublesTheRateAndNeedsTheCapability)
{
    FakeTimings(640, 480, 2);
    // Link value 3 is a dual link. W0 is unchanged, so the doubled rate comes from the link byte
    // alone.
    pushed.timings[20] = 3;
    ioctl_vgaparams p{};
    ASSERT_EQ(adc_measure_dvi_mode(a, &p), 1);
    EXPECT_EQ(V(p.mode.VerFrequency), 50000u);
    // The mode is still measured and returned as new, but loses its supported bit because the
    // grabber's capabilities lack 0x04.
    EXPECT_EQ(V(p.mode.Type), (0xD5u & ~VESA_MODE_SUPPORTED) | VESA_MODE_DUAL_LINK);

    g.head.capabilities = 0x04;
    // A fresh block makes the same signal count as new again; otherwise the result would be 0.
    p = ioctl_vgaparams{};
    ASSERT_EQ(adc_measure_dvi_mode(a, &p), 1);
    EXPECT_EQ(V(p.mode.Type), 0xD5u | VESA_MODE_DUAL_LINK);
}

TEST_F(Adc, NoLinkOrNoCountsMeansNoSignalAndAClearedBlock)
{
    ioctl_vgaparams p{};
    p.width = 99;
    // A threshold is a setting, not a measurement. The failed call has to clear the width but keep
    // this value.
    p.hsync_threshold = 0x80;
    FakeTimings(640, 480, 2);
    pushed.timings[20] = 0;
    EXPECT_EQ(adc_measure_dvi_mode(a, &p), -ZET_ENOSIGNAL);
    EXPECT_EQ(V(p.width), 0);
    EXPECT_EQ(V(p.hsync_threshold), 0x80);

    // A receiver whose link byte is no signal indicator.
    type.flags = ADC_NO_LINK_SIGNAL;
    EXPECT_EQ(adc_measure_dvi_mode(a, &p), 1);

    // Rate, line length, line count, active width and active height must each be nonzero. The
    // remaining words are 0 in every FakeTimings record, and those still measure, so zero is legal
    // there. The link check is off at this point, so the error comes from the counts.
    for (int word : {0, 1, 2, 5, 6}) {
        FakeTimings(640, 480, 2);
        pushed.timings[2 * word] = pushed.timings[2 * word + 1] = 0;
        EXPECT_EQ(adc_measure_dvi_mode(a, &p), -ZET_ENOSIGNAL) << "W" << word;
    }
}

TEST_F(Adc, TheTimingRecordKeepsTwelveBitsAndGoesIntoTheDetails)
{
    FakeTimings(640, 480, 2);
    // Byte 3 is the high byte of W1. It turns 0x0280 into 0xF280, and masking to 12 bits brings
    // back 640.
    pushed.timings[3] |= 0xF0;  // W1's top bits
    pushed.timings[21] = 1;     // signal flag 4
    ioctl_vgaparams p{};
    ASSERT_EQ(adc_measure_dvi_mode(a, &p), 1);
    EXPECT_EQ(V(p.width), 640);
    // 0x02 marks the digital signal, and the set bit in the flag byte adds 0x10.
    EXPECT_EQ(V(p.signal_flags), 0x12u);
    EXPECT_EQ(V(p.detail_len), 22);
    EXPECT_EQ(memcmp(p.detail, pushed.timings, 22), 0);
    // Each measurement appends its record to the details until 34 bytes are used. The second one
    // gets just its first 12 bytes in, since 22 + 12 = 34, and the third adds nothing.
    ASSERT_EQ(adc_measure_dvi_mode(a, &p), 0);
    EXPECT_EQ(V(p.detail_len), 34);
    EXPECT_EQ(memcmp(p.detail + 22, pushed.timings, 12), 0);
    ASSERT_EQ(adc_measure_dvi_mode(a, &p), 0);
    EXPECT_EQ(V(p.detail_len), 34);
}

TEST_F(Adc, NoPixelsPerClockOrNoTimingsSlot)
{
    FakeTimings(640, 480, 2);
    chip[0] = 0;
    ioctl_vgaparams p{};
    EXPECT_EQ(adc_measure_dvi_mode(a, &p), -ZET_EINVAL);
    io->chip_data = nullptr;  // two pixels per clock when the board gives none
    EXPECT_EQ(adc_measure_dvi_mode(a, &p), 1);
    EXPECT_EQ(V(p.width), 640);
    adc_io_type noTimings = kIoType;
    noTimings.get_timings = nullptr;
    io->type = &noTimings;
    EXPECT_EQ(adc_measure_dvi_mode(a, &p), -ZET_EFAULT);
}

TEST(AdcTypes, TheDigitalReceiversMeasureThroughTheTimingRecord)
{
    EXPECT_STREQ(adc_ADV7611.name, "ADV7611");
    EXPECT_EQ(adc_ADV7611.flags, 0x04u);
    EXPECT_EQ(adc_ADV7611.measure_mode, adc_measure_dvi_mode);
    EXPECT_STREQ(adc_TFP403.name, "TFP403");
    EXPECT_EQ(adc_TFP403.flags, 0x44u);
    EXPECT_EQ(adc_TFP403.measure_mode, adc_measure_dvi_mode);
    vgrabber g{};
    // A null register layer is accepted at creation, and free has to cope with it too.
    adc* a = adc_TFP403_create(&g, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->grabber, &g);
    a->free(a);
}

}  // namespace
