// The audio register layers: the TLV320's registers per sample rate checked
// against the codec's published clock relation, its inputs, volume and mute;
// the FPGA audio engine under the SDI layer (rate detection, generator,
// width, mute, pause protocol, format changes); the board-lock wrapper.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/driver/acodec_chips.h"
#include "common/driver/tests/core_stubs.h"
#include "common/driver/zet_errno.h"

namespace {

// Recorded writes print this address in decimal, so 0x1A shows up as 26 in the write log checked
// by InitResetsAndIdles.
constexpr uint32_t kTlv = 0x1A;

// Runs the codec layer against a recorded I2C register file. Tests that need another input list
// free io and create it again; the destructor then frees the replacement, so io has to stay a live
// pointer to the end of a test.
struct Tlv320 : ::testing::Test {
    Tlv320()
    {
        rb.i2cRegisterFile = true;
        io = acodec_io_create_TLV320(&rb.board, kTlv, &ainputs_tlv320);
    }
    ~Tlv320() override { io->free(io); }
    // A register that holds no bytes reads as 0, so an expected 0 cannot tell a written zero from
    // no write at all. Tests that must show a register was left alone seed it with SetReg first.
    int Reg(uint8_t reg) { return rb.i2c[{kTlv, reg}].empty() ? 0 : rb.i2c[{kTlv, reg}][0]; }
    void SetReg(uint8_t reg, uint8_t value) { rb.i2c[{kTlv, reg}] = {value}; }

    RecordingBoard rb;
    acodec_io* io = nullptr;
};

// ---------------------------------------------------------------------------
// Format: divider, PLL and clock registers per rate

struct RateCase {
    const char* name;
    uint32_t rate;
    // The sample code, not a bit count: 3 stands for 16 bits, 7 for 24 and 11 for 32.
    uint32_t code;
    // Both nibbles carry the same divider, 2 x (reference / rate) - 2. At 8000 Hz the reference is
    // 48000, so 2 x 6 - 2 = 10 gives 0xAA; at 32000 Hz, 2 x 1.5 - 2 = 1 gives 0x11. The 88200 and
    // 96000 rows stay at 0.
    uint8_t reg2;
    // The 0x80 bit is set in the rows whose rate is a multiple of 11025 and clear in the others.
    uint8_t reg7;
    // The PLL ratio is j + d / 10000, so 6 and 1440 mean 6.1440.
    uint32_t j, d;
};

// Makes a failing case print its name instead of the raw bytes of the struct.
void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class Tlv320Rates : public Tlv320, public ::testing::WithParamInterface<RateCase> {};

TEST_P(Tlv320Rates, ProgramTheDividerAndPll)
{
    const RateCase& c = GetParam();
    SetReg(9, 0x0F);  // bits outside the word length survive
    const aformat format = {2, c.rate, c.code};
    ASSERT_EQ(tlv320_io_set_format(io, &format), 0);
    EXPECT_EQ(Reg(2), c.reg2);
    EXPECT_EQ(Reg(7), c.reg7);
    // J sits above two low bits, and the 14-bit D is split over two registers. For D = 1440 = 22 x
    // 64 + 32, register 5 holds 22 and register 6 holds 32 << 2 = 128.
    EXPECT_EQ(Reg(4), int(c.j << 2));
    EXPECT_EQ(Reg(5), int((c.d >> 6) & 0xFF));
    EXPECT_EQ(Reg(6), int((c.d << 2) & 0xFF));
    EXPECT_EQ(Reg(3), 0x81);  // PLL on, P = 1
    EXPECT_EQ(Reg(11), 1);    // R = 1
    EXPECT_EQ(Reg(101), 0);
    EXPECT_EQ(Reg(8), 0xC0);
    EXPECT_EQ(Reg(19) & 0x04, 0x04);  // converters on again
    EXPECT_EQ(Reg(22) & 0x04, 0x04);

    // The codec's relation: fsref = MCLK x J.D x R / (2048 x P).
    const double fsref = c.rate % 11025 == 0 ? 44100 : 48000;
    const double ratio = c.j + c.d / 10000.0;
    // Checks the table itself, independently of the register writes: 16 MHz x 6.144 / 2048 is
    // 48000 and 16 MHz x 5.6448 / 2048 is 44100. The tolerance is 4.8 Hz at 48 kHz.
    EXPECT_NEAR(16e6 * ratio / 2048, fsref, fsref * 1e-4);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, Tlv320Rates,
    ::testing::Values(RateCase{"Hz8000", 8000, 3, 0xAA, 0x0F, 6, 1440},
                      RateCase{"Hz11025", 11025, 3, 0x66, 0x8F, 5, 6448},
                      RateCase{"Hz22050", 22050, 3, 0x22, 0x8F, 5, 6448},
                      RateCase{"Hz32000", 32000, 3, 0x11, 0x0F, 6, 1440},
                      RateCase{"Hz44100", 44100, 3, 0x00, 0x8F, 5, 6448},
                      RateCase{"Hz48000", 48000, 3, 0x00, 0x0F, 6, 1440},
                      RateCase{"Hz48000Word24", 48000, 7, 0x00, 0x2F, 6, 1440},
                      RateCase{"Hz88200Word32", 88200, 11, 0x00, 0xFF, 5, 6448},
                      RateCase{"Hz96000", 96000, 3, 0x00, 0x6F, 6, 1440}),
    [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

TEST(Tlv320Pll, FindsTheFractionalRatioForBothReferences)
{
    tlv320_pll pll{};
    ASSERT_TRUE(tlv320_find_pll(48000, &pll));
    EXPECT_EQ(pll.p, 1u);
    EXPECT_EQ(pll.r, 1u);
    EXPECT_EQ(pll.j, 6u);
    EXPECT_EQ(pll.d, 1440u);
    ASSERT_TRUE(tlv320_find_pll(44100, &pll));
    EXPECT_EQ(pll.j, 5u);
    EXPECT_EQ(pll.d, 6448u);
    // A ratio an integer J x R / P meets exactly: 31.25 kHz x 2048 / 16 MHz = 4.
    ASSERT_TRUE(tlv320_find_pll(31250, &pll));
    EXPECT_EQ(pll.d, 0u);
    // Any J, R and P whose quotient is 4 will do, so only the product is checked. Scaling by 1000
    // before the integer division keeps a wrong ratio visible: 9 / 2 would give 4500, not a
    // rounded 4.
    EXPECT_EQ(pll.j * pll.r * 1000 / pll.p, 4000u);
}

TEST_F(Tlv320, RefusesRatesAndCodesItCannotClock)
{
    LogCapture log;
    const aformat tooFast = {2, 192000, 3};
    // Code 5 is a 16-bit code to aformat_bits_per_sample, yet it is refused here, so acceptance
    // depends on the code and not on the width alone.
    const aformat badCode = {2, 48000, 5};
    // A marker value: programming 48 kHz would turn this register into 0, so finding 0x33
    // afterwards shows that both refusals came before the divider was written.
    SetReg(2, 0x33);
    EXPECT_EQ(tlv320_io_set_format(io, &tooFast), -ZET_EINVAL);
    EXPECT_EQ(tlv320_io_set_format(io, &badCode), -ZET_EINVAL);
    EXPECT_EQ(Reg(2), 0x33);  // nothing half-written
    EXPECT_EQ(Reg(19) & 0x04, 0);
}

TEST_F(Tlv320, StoppingPowersTheConvertersDown)
{
    const aformat format = {2, 44100, 3};
    ASSERT_EQ(tlv320_io_set_format(io, &format), 0);
    // A null format is the stop request. The start before it matters, because the power bits read
    // 0 on a fresh board and the checks below would pass without it.
    ASSERT_EQ(tlv320_io_set_format(io, nullptr), 0);
    EXPECT_EQ(Reg(19) & 0x04, 0);
    EXPECT_EQ(Reg(22) & 0x04, 0);
}

TEST_F(Tlv320, FormatsAreStereoSixteenBit)
{
    aformat* list = nullptr;
    // The list does not depend on the codec, so a null one is accepted. It is shorter than what
    // set_format takes: 32000, 88200 and 96000 Hz can be programmed but are not offered. The
    // caller owns the list and releases it with zetcom_free.
    ASSERT_EQ(tlv320_get_formats(nullptr, &list), 5);
    const uint32_t rates[] = {8000, 11025, 22050, 44100, 48000};
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(list[i].channels, 2u);
        EXPECT_EQ(list[i].rate, rates[i]);
        EXPECT_EQ(list[i].format, 3u);
    }
    zetcom_free(list);
}

// ---------------------------------------------------------------------------
// Start, inputs, volume and mute

TEST_F(Tlv320, InitResetsAndIdles)
{
    ASSERT_EQ(tlv320_io_init(io), 0);
    // Fatal on purpose: the lines below index into the write log.
    ASSERT_GE(rb.i2cWrites.size(), 12u);
    // Log entries read address:register value, in decimal, so this is 0x80 to register 1. The
    // reset has to come first, since settings written before it would be lost.
    EXPECT_EQ(rb.i2cWrites[0], "26:1 128");
    EXPECT_EQ(rb.i2cWrites[1], "26:8 192");
    // 0xFB is every bit except 0x04, the converter power bit that set_format raises, so the codec
    // starts with its converters off.
    EXPECT_EQ(Reg(19), 0xFB);
    EXPECT_EQ(Reg(22), 0xFB);
    EXPECT_EQ(Reg(17), 0xFF);
    EXPECT_EQ(Reg(25), 0);
    EXPECT_EQ(Reg(15), 0);
    EXPECT_EQ(Reg(16), 0);
    EXPECT_EQ(rb.i2cWrites.back(), "26:12 80");
}

struct InputCase {
    const char* name;
    const acodec_inputs* inputs;
    // A position in the inputs list, not an input id.
    int32_t index;
    int result;
    // Compared only when result is 0; the failing rows just fill these with 0.
    uint8_t reg17, reg19, reg25;
};

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class Tlv320Inputs : public Tlv320, public ::testing::WithParamInterface<InputCase> {};

TEST_P(Tlv320Inputs, SelectThePath)
{
    const InputCase& c = GetParam();
    // The input list is fixed when the layer is created, so the fixture's instance is replaced to
    // test another list.
    io->free(io);
    io = acodec_io_create_TLV320(&rb.board, kTlv, c.inputs);
    LogCapture log;
    EXPECT_EQ(tlv320_io_set_input(io, c.index), c.result);
    if (c.result < 0) return;
    EXPECT_EQ(Reg(17), c.reg17);
    EXPECT_EQ(Reg(19), c.reg19);
    EXPECT_EQ(Reg(25), c.reg25);
}

const int32_t kHdmiOnly[] = {ACODEC_INPUT_HDMI};
// Index 0 is inside this list, so a refusal can only come from the type of the input and not from
// the range check.
const acodec_inputs kHdmiInputs = {1, kHdmiOnly};

// Line and microphone differ only in register 25, and the balanced and unbalanced rows only in the
// 0x80 bit of register 19. The four accepted rows leave the 0x04 power bit of register 19 set.
// Index 2 is valid for ainputs_tlv320 but refused for ainputs_tlv320_nb, so the limit comes from
// the list that was passed.
INSTANTIATE_TEST_SUITE_P(
    Inputs, Tlv320Inputs,
    ::testing::Values(InputCase{"Line", &ainputs_tlv320, 0, 0, 0x0F, 0xFF, 0},
                      InputCase{"Microphone", &ainputs_tlv320, 1, 0, 0x0F, 0xFF, 0x80},
                      InputCase{"Balanced", &ainputs_tlv320, 2, 0, 0xFF, 0xC7, 0},
                      InputCase{"Unbalanced", &ainputs_tlv320_bi, 1, 0, 0xFF, 0x47, 0},
                      InputCase{"IndexOutsideTheList", &ainputs_tlv320_nb, 2, -ZET_EINVAL, 0, 0, 0},
                      InputCase{"NegativeIndex", &ainputs_tlv320, -1, -ZET_EINVAL, 0, 0, 0},
                      InputCase{"HdmiIsNotAnAnalogInput", &kHdmiInputs, 0, -ZET_EINVAL, 0, 0, 0}),
    [](const ::testing::TestParamInfo<InputCase>& info) { return std::string(info.param.name); });

TEST_F(Tlv320, UnsupportedInputTypeIsLogged)
{
    io->free(io);
    io = acodec_io_create_TLV320(&rb.board, kTlv, &kHdmiInputs);
    LogCapture log;
    EXPECT_EQ(tlv320_io_set_input(io, 0), -ZET_EINVAL);
    EXPECT_TRUE(log.contains("TLV320[0x1a]: unsupported type 3\n"));
}

TEST_F(Tlv320, VolumeKeepsTheMuteBitAndMuteKeepsTheVolume)
{
    // Starts channel 0 muted. Mute and volume share a register, so each setter has to read it and
    // keep the other's bits.
    SetReg(15, 0x80);
    // One register step is 500 units: 20000 / 500 = 40 here, and 14000 / 500 = 28 for channel 1
    // below.
    EXPECT_EQ(tlv320_io_set_volume(io, 0, 20000), 0);
    EXPECT_EQ(Reg(15), 0x80 | 40);
    EXPECT_EQ(tlv320_io_set_volume(io, 1, 14000), 0);
    EXPECT_EQ(Reg(16), 28);
    EXPECT_EQ(tlv320_io_set_mute(io, 1, 1), 0);
    EXPECT_EQ(Reg(16), 0x80 | 28);
    EXPECT_EQ(tlv320_io_set_mute(io, 0, 0), 0);
    EXPECT_EQ(Reg(15), 40);

    LogCapture log;
    EXPECT_EQ(tlv320_io_set_volume(io, 2, 0), -ZET_EINVAL);
    // A negative channel is refused as well; it must not be turned into a register number below
    // 15.
    EXPECT_EQ(tlv320_io_set_mute(io, -1, 1), -ZET_EINVAL);
    EXPECT_TRUE(log.contains("TLV320[0x1a]: invalid volume channel 2\n"));
    EXPECT_TRUE(log.contains("TLV320[0x1a]: invalid mute channel -1\n"));
}

TEST_F(Tlv320, BusErrorsAreReturned)
{
    // The three requests below are valid in themselves, so the error they return can only be the
    // one from the bus, passed on unchanged.
    rb.i2cError = -ZET_EIO;
    const aformat format = {2, 48000, 3};
    EXPECT_EQ(tlv320_io_set_format(io, &format), -ZET_EIO);
    EXPECT_EQ(tlv320_io_set_volume(io, 0, 500), -ZET_EIO);
    EXPECT_EQ(tlv320_io_set_input(io, 0), -ZET_EIO);
}

// ---------------------------------------------------------------------------
// FPGA audio engine under the SDI layer

struct Sdi : ::testing::Test {
    Sdi()
    {
        // The layer keeps referring to this config and does not copy it: EngineWidth swaps
        // config.api after creation and the change takes effect. It therefore has to outlive io,
        // which the destructor frees before the members go.
        config = {&acodec_fpga_api_unused, gen2_sdi_sgen, 3};
        io = acodec_io_create_SDIFPGA(&rb.board, &config);
        // Valid only as long as the acodec_io is the first thing in acodec_fpga_io.
        fpga = reinterpret_cast<acodec_fpga_io*>(io);
        Source(0x00, 1, 0);  // a signal with 48 kHz audio
    }
    ~Sdi() override { io->free(io); }
    // Sets what the receiver reports. Rate codes 0, 1 and 2 mean 48000, 44100 and 32000 Hz. A
    // signal byte of 0xF0 still counts as a signal while 0x0F does not, and a present byte of 0
    // means no audio.
    void Source(uint8_t signal, uint8_t present, uint8_t rateCode)
    {
        rb.reg[0x14] = signal;
        rb.reg[0x19] = present;
        rb.reg[0x1B] = rateCode;
    }
    uint32_t Le32(uint32_t reg)
    {
        // The lowest register holds the lowest byte. The cast on the last one keeps a byte of 0x80
        // or more from being shifted into the sign of an int.
        return rb.reg[reg] | rb.reg[reg + 1] << 8 | rb.reg[reg + 2] << 16 | uint32_t(rb.reg[reg + 3]) << 24;
    }

    RecordingBoard rb;
    acodec_fpga_config config{};
    acodec_io* io = nullptr;
    acodec_fpga_io* fpga = nullptr;
};

struct SdiRateCase {
    const char* name;
    uint8_t signal, present, code;
    uint32_t rate;
};

void PrintTo(const SdiRateCase& c, std::ostream* os) { *os << c.name; }

class SdiRates : public Sdi, public ::testing::WithParamInterface<SdiRateCase> {};

TEST_P(SdiRates, ComeFromTheStatusRegisters)
{
    const SdiRateCase& c = GetParam();
    Source(c.signal, c.present, c.code);
    LogCapture log;
    EXPECT_EQ(SDIFPGA_acodec_io_data_rate(fpga), c.rate);
    aformat_detect mode{};
    // Missing audio is not an error: the call still returns 0 and reports it as rate, channels and
    // flags of 0.
    ASSERT_EQ(io->type->detect_mode(io, 0, &mode), 0);
    EXPECT_EQ(mode.rate, c.rate);
    EXPECT_EQ(mode.channels, c.rate ? 2u : 0u);
    EXPECT_EQ(mode.flags, c.rate ? 9u : 0u);
    if (c.code == 3 && c.present) {
        EXPECT_TRUE(log.contains("SDIFPGA(audio): unexpected rate code 0x3\n"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Status, SdiRates,
    ::testing::Values(SdiRateCase{"Rate48000", 0x00, 1, 0, 48000}, SdiRateCase{"Rate44100", 0x02, 1, 1, 44100},
                      SdiRateCase{"Rate32000", 0xF0, 7, 2, 32000},
                      SdiRateCase{"UnexpectedCodeIsNoAudio", 0x00, 1, 3, 0},
                      SdiRateCase{"NoSignal", 0x0F, 1, 0, 0}, SdiRateCase{"NoAudioInTheSignal", 0x00, 0, 0, 0}),
    [](const ::testing::TestParamInfo<SdiRateCase>& info) { return std::string(info.param.name); });

TEST_F(Sdi, InitClearsTheControlRegisterAndReadsTheCapabilities)
{
    // A dirty value, so that the clearing by init can be seen.
    rb.reg[0x00] = 0x55;
    rb.reg[0x71] = 0x02;  // fixed 48 kHz, but not marked valid: ignored
    ASSERT_EQ(io->type->init(io), 0);
    EXPECT_EQ(rb.reg[0x00], 0);
    aformat* list = nullptr;
    EXPECT_EQ(io->type->get_formats(io, &list), 9);
    zetcom_free(list);

    rb.reg[0x71] = 0x03;
    // The capability register takes effect through init, so a new value needs another init before
    // the format list shrinks from nine entries to two.
    ASSERT_EQ(io->type->init(io), 0);
    ASSERT_EQ(io->type->get_formats(io, &list), 2);
    EXPECT_EQ(list[0].rate, 48000u);
    EXPECT_EQ(list[1].format, 11u);
    zetcom_free(list);
    Source(0x0F, 0, 0);  // whatever the source sends
    // With the fixed rate in force the source no longer matters; the same 0x0F signal gives 0 from
    // SDIFPGA_acodec_io_data_rate.
    EXPECT_EQ(acodec_fpga_io_data_rate(fpga), 48000u);
}

TEST_F(Sdi, FirstFormatLoadsTheGeneratorAndRuns)
{
    const aformat format = {2, 44100, 3};
    // The low bits are seeded to show that setting the width changes only bit 0x40: 0x0F becomes
    // 0x4F.
    rb.reg[0xC0] = 0x0F;
    ASSERT_EQ(io->type->set_format(io, &format), 0);
    EXPECT_EQ(Le32(0x60), 440u);
    // Both registers hold their number less one: 441 / 1250000 equals 44100 / 125000000. The 32
    // kHz pair further down, 3 and 15624, follows the same rule as 4 / 15625.
    EXPECT_EQ(Le32(0x64), 440u + 1249559u);
    EXPECT_EQ(rb.reg[0xC0], 0x4F);          // 16-bit field of this interface
    EXPECT_EQ(rb.reg[0x1D] & 0x03, 0x03);   // running, and muted: the source sends 48 kHz
    EXPECT_EQ(rb.reg[0x93], 4);             // reset strobe
    EXPECT_EQ(rb.reg[0x68] & 0x40, 0);      // resumed

    // Every change happened while paused.
    bool paused = false;
    // Replays the write log in order, following the pause bit in register 0x68, because the final
    // register values cannot show when a write happened.
    for (const auto& [reg, value] : rb.writes) {
        if (reg == 0x68) {
            paused = value & 0x40;
        } else if (reg == 0x60 || reg == 0x93 || reg == 0xC0) {
            EXPECT_TRUE(paused) << "register " << reg;
        }
    }
}

TEST_F(Sdi, AcceptedFormatIsNotMutedAndStopClearsTheRunBit)
{
    const aformat format = {2, 48000, 11};
    ASSERT_EQ(io->type->set_format(io, &format), 0);
    // Bit 0x02 runs the engine and bit 0x01 mutes it. The source sends the requested 48 kHz, so
    // only the run bit is set.
    EXPECT_EQ(rb.reg[0x1D] & 0x03, 0x02);
    EXPECT_EQ(rb.reg[0xC0] & 0x40, 0);  // 32-bit

    // Same format again: only the mute follows the source.
    rb.writes.clear();
    Source(0x0F, 1, 0);
    ASSERT_EQ(io->type->set_format(io, &format), 0);
    EXPECT_EQ(rb.reg[0x1D] & 0x01, 0x01);
    // Register 0x1D is the only one that may be touched: a repeated format must not pause the
    // engine or reload the generator under running audio.
    for (const auto& [reg, value] : rb.writes) EXPECT_EQ(reg, 0x1Du);

    ASSERT_EQ(io->type->set_format(io, nullptr), 0);
    EXPECT_EQ(rb.reg[0x1D] & 0x02, 0);
}

TEST_F(Sdi, FormatChangeWhileRunningReloadsTheGenerator)
{
    const aformat first = {2, 48000, 3};
    const aformat second = {2, 32000, 7};
    ASSERT_EQ(io->type->set_format(io, &first), 0);
    ASSERT_EQ(Le32(0x60), 5u);
    // The source moves to 32 kHz before the request does, so the new format matches it and the
    // engine ends up running unmuted.
    Source(0x00, 1, 2);
    ASSERT_EQ(io->type->set_format(io, &second), 0);
    EXPECT_EQ(Le32(0x60), 3u);
    EXPECT_EQ(Le32(0x64), 3u + 15621u);
    EXPECT_EQ(rb.reg[0x1D] & 0x03, 0x02);
    EXPECT_TRUE(aformat_equal(&fpga->running, &second));
}

TEST_F(Sdi, PauseIsUndoneOnlyByTheCallThatPaused)
{
    rb.reg[0x68] = 0x40;  // paused by someone else
    // The return value tells who owns the pause: 0 when the engine was paused already, 1 when this
    // call paused it, as at the end of this test. Only a caller that got 1 should resume, which is
    // why set_format leaves 0x68 as it found it.
    EXPECT_EQ(acodec_fpga_pause(&rb.board), 0);
    const aformat format = {2, 48000, 3};
    ASSERT_EQ(io->type->set_format(io, &format), 0);
    EXPECT_EQ(rb.reg[0x68], 0x40);
    EXPECT_TRUE(acodec_fpga_is_paused(&rb.board));
    EXPECT_FALSE(acodec_fpga_is_active(&rb.board));
    ASSERT_EQ(acodec_fpga_resume(&rb.board), 0);
    EXPECT_TRUE(acodec_fpga_is_active(&rb.board));
    EXPECT_EQ(acodec_fpga_pause(&rb.board), 1);
}

TEST_F(Sdi, MuteFollowsTheChannelMask)
{
    // The hardware has one mute bit for both channels, so the layer remembers each channel and
    // clears the bit only when neither is muted.
    EXPECT_EQ(io->type->set_mute(io, 1, 1), 0);
    EXPECT_EQ(rb.reg[0x1D] & 0x01, 0x01);
    EXPECT_EQ(io->type->set_mute(io, 0, 1), 0);
    EXPECT_EQ(io->type->set_mute(io, 1, 0), 0);
    EXPECT_EQ(rb.reg[0x1D] & 0x01, 0x01);  // the left channel still muted
    EXPECT_EQ(io->type->set_mute(io, 0, 0), 0);
    EXPECT_EQ(rb.reg[0x1D] & 0x01, 0);
    EXPECT_EQ(io->type->set_mute(io, 2, 1), -ZET_EINVAL);
}

struct WidthCase {
    const char* name;
    const acodec_fpga_api* api;
    uint32_t code;
    // The whole register is compared, so a write that spills outside the width field fails too.
    uint8_t reg, before, after;
};

void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.name; }

class EngineWidth : public Sdi, public ::testing::WithParamInterface<WidthCase> {};

TEST_P(EngineWidth, GoesIntoTheInterfaceField)
{
    const WidthCase& c = GetParam();
    config.api = c.api;
    rb.reg[c.reg] = c.before;
    // A width the interface lacks is not reported as an error: V1aHasNo24 also returns 0 and
    // leaves 0x55 as it was.
    ASSERT_EQ(acodec_fpga_configure(fpga, c.code, 0), 0);
    EXPECT_EQ(rb.reg[c.reg], c.after);
}

// V1a sets 0x80 for 16 bits and clears it for 32, while V1b uses 0x20. V2 keeps a field in the low
// three bits of 0x1C, where 8 bits turns 0xFF into 0xF8 and 24 bits turns 0xF8 into 0xFA.
INSTANTIATE_TEST_SUITE_P(
    Interfaces, EngineWidth,
    ::testing::Values(WidthCase{"V1a16", &acodec_fpga_api_v1a, 3, 0xC0, 0x00, 0x80},
                      WidthCase{"V1a32", &acodec_fpga_api_v1a, 11, 0xC0, 0xFF, 0x7F},
                      WidthCase{"V1b16", &acodec_fpga_api_v1b, 5, 0xC0, 0x00, 0x20},
                      WidthCase{"V2Bits8", &acodec_fpga_api_v2, 1, 0x1C, 0xFF, 0xF8},
                      WidthCase{"V2Bits24", &acodec_fpga_api_v2, 7, 0x1C, 0xF8, 0xFA},
                      WidthCase{"V1aHasNo24", &acodec_fpga_api_v1a, 7, 0xC0, 0x55, 0x55}),
    [](const ::testing::TestParamInfo<WidthCase>& info) { return std::string(info.param.name); });

TEST(AcodecFpga, ClockGeneratorShiftsItsBitsLeastSignificantFirst)
{
    RecordingBoard rb;
    rb.readQueue = {3, 3};  // register 0xCF: running before, locked after
    EXPECT_EQ(acodec_fpga_prog_dcm_clkgen(&rb.board, 0xCF, 5, 3), 1);
    std::vector<uint8_t> written;
    for (const auto& [reg, value] : rb.writes) written.push_back(value);
    // Two groups of ten and a closing 0. The first is the prefix 1, 0 and then 3 - 1 = 2 in eight
    // bits, lowest first; the second is the prefix 1, 1 and then 5 - 1 = 4 in the same order.
    const std::vector<uint8_t> expected = {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(written, expected);
}

// ---------------------------------------------------------------------------
// The board-lock wrapper

struct Inner {
    // Static because the slots are plain functions with no context of their own; a test clears it
    // before counting calls.
    static inline std::vector<std::string> calls;
    static int Init(acodec_io*)
    {
        // Records whether the gate was held at the moment of the call, which the wrapper's return
        // value could not show.
        calls.push_back(StubInGate() ? "init on gate" : "init off gate");
        return 0;
    }
    static int Formats(acodec_io*, aformat** list)
    {
        calls.push_back(StubInGate() ? "formats on gate" : "formats off gate");
        *list = nullptr;
        return 0;
    }
    static int Volume(acodec_io*, int32_t channel, int32_t volume)
    {
        calls.push_back("volume " + std::to_string(channel) + " " + std::to_string(volume));
        return 0;
    }
};

TEST(AcodecLock, RunsOnTheGateAndMirrorsTheOptionalSlots)
{
    RecordingBoard rb;
    static const acodec_io_type type = {"inner", Inner::Init, nullptr, Inner::Formats, nullptr,
                                        nullptr, Inner::Volume, nullptr, nullptr};
    acodec_io* inner = acodec_io_default_create(&rb.board, &type, 0x30);
    acodec_io* lock = acodec_io_lock_create(inner);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(acodec_io_lock_inner(lock), inner);
    EXPECT_EQ(lock->address, 0x30u);
    EXPECT_EQ(lock->type->name, nullptr);
    // An optional slot is filled in the wrapper only if the inner type has it, so callers can
    // still test a slot for null to learn what the codec supports.
    EXPECT_NE(lock->type->set_volume, nullptr);
    EXPECT_EQ(lock->type->set_mute, nullptr);
    EXPECT_EQ(lock->type->get_jack_state, nullptr);
    EXPECT_EQ(lock->type->detect_mode, nullptr);

    Inner::calls.clear();
    // The gate counter is not reset here, so only the difference is compared.
    const int before = StubGateCalls();
    aformat* list = nullptr;
    EXPECT_EQ(lock->type->init(lock), 0);
    EXPECT_EQ(lock->type->get_formats(lock, &list), 0);
    EXPECT_EQ(lock->type->set_volume(lock, 1, 7000), 0);
    EXPECT_EQ(lock->type->set_format(lock, nullptr), -ZET_EFAULT);  // no inner set_format
    EXPECT_EQ(lock->type->set_input(lock, 0), 0);                   // input 0 without a selector
    EXPECT_EQ(lock->type->set_input(lock, 1), -ZET_EINVAL);
    // Six wrapper calls, six passes through the gate, including set_format and both set_input
    // calls, for which the inner type has no function. Only three reached Inner.
    EXPECT_EQ(StubGateCalls() - before, 6);
    EXPECT_EQ(Inner::calls, (std::vector<std::string>{"init on gate", "formats on gate", "volume 1 7000"}));

    // A gone board stops the work before the inner layer sees it.
    board_status_set(&rb.board, ZET_BOARD_IO_MASK);
    EXPECT_EQ(lock->type->set_volume(lock, 0, 1), -ZET_ENODEV);
    EXPECT_EQ(Inner::calls.size(), 3u);
    lock->free(lock);  // frees the inner layer too (ASan checks)
}

TEST(AcodecLock, LockedCodecOverTheTlv320)
{
    RecordingBoard rb;
    rb.i2cRegisterFile = true;
    grabber g{};
    g.board = &rb.board;
    // The new codec takes over the TLV320 layer, and codec->io is the lock wrapper around it, so
    // acodec_default_free releases both.
    acodec* codec =
        acodec_default_create_locked(&g, acodec_io_create_TLV320(&rb.board, kTlv, &ainputs_tlv320), &ainputs_tlv320,
                                     &acodec_tlv320);
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(codec->input_count, 3);
    acodec_io* io = codec->io;
    // The TLV320 has no jack state nor detection, so the wrapper has none.
    EXPECT_EQ(io->type->get_jack_state, nullptr);
    EXPECT_EQ(io->type->detect_mode, nullptr);
    const aformat format = {2, 44100, 3};
    EXPECT_EQ(io->type->set_format(io, &format), 0);
    EXPECT_EQ(io->type->set_input(io, 1), 0);
    EXPECT_EQ(io->type->set_mute(io, 0, 1), 0);
    EXPECT_EQ((rb.i2c[{kTlv, 15}][0] & 0x80), 0x80);
    EXPECT_EQ((rb.i2c[{kTlv, 25}][0]), 0x80);  // microphone
    acodec_default_free(codec);
}

}  // namespace
