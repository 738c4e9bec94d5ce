// HDMI audio of the ADV7611 receiver: its audio set-up, the rate from the
// channel-status bits (the IEC 60958-3 sampling-frequency codes), the
// re-detection on the chip's change flags, and the FPGA engine it drives.
#include <gtest/gtest.h>

#include <string>

#include "common/driver/acodec_chips.h"
#include "common/driver/adv7611.h"
#include "common/driver/tests/core_stubs.h"
#include "common/driver/zet_errno.h"

namespace {

// Tests the ADV7611 audio codec against a recording board that stands in for the I2C chip and the
// FPGA registers. The fixture builds the chip and codec on that board; tests then plant source
// state in the chip's register maps, call the codec through its type table or directly, and read
// back what was written. The io and fpga pointers name the same object, so cached fields can be
// checked beside the registers. Nothing changes the planted registers except the tests and the
// driver's own writes, so a change flag stays set until one of them clears it.
struct Adv7611Audio : ::testing::Test {
    Adv7611Audio()
    {
        rb.i2cRegisterFile = true;
        ADV7611_init(&chip, &rb.board);
        chip.initialised = 1;  // the video side started the chip
        config = {&acodec_fpga_api_v1a, gen2_adv7611_sgen, 7};
        io = acodec_io_create_ADV7611(&chip, 0x80, &config);
        fpga = reinterpret_cast<acodec_fpga_io*>(io);
    }
    // Runs before the members are destroyed, so the board, chip and config still exist while the
    // codec is freed.
    ~Adv7611Audio() override { io->free(io); }

    uint8_t& Io(uint8_t reg) { return Reg(chip.io_map, reg); }
    uint8_t& Hdmi(uint8_t reg) { return Reg(chip.hdmi_map, reg); }
    // Creates the register as 0 on first use and returns a reference, so the same helper plants
    // values and reads results.
    uint8_t& Reg(uint32_t map, uint8_t reg)
    {
        auto& bytes = rb.i2c[{map, reg}];
        if (bytes.empty()) bytes.push_back(0);
        return bytes[0];
    }
    // A source sending PCM with the given channel-status frequency code.
    void Source(uint8_t code, bool pcm = true)
    {
        Io(0x65) = 0x80;         // channel status valid
        Hdmi(0x18) = 0x01;       // audio sample packets
        Hdmi(0x36) = pcm ? 0 : 0x02;
        Hdmi(0x39) = code;
    }
    // Joins four consecutive registers, lowest byte first: 0x00, 0x06, 0x00, 0x00 give 1536. The
    // top byte is made unsigned before the shift so that it cannot run into the sign bit.
    uint32_t Le32(uint32_t reg)
    {
        return rb.reg[reg] | rb.reg[reg + 1] << 8 | rb.reg[reg + 2] << 16 | uint32_t(rb.reg[reg + 3]) << 24;
    }

    RecordingBoard rb;
    ADV7611_chip chip{};
    acodec_fpga_config config{};
    acodec_io* io = nullptr;
    acodec_fpga_io* fpga = nullptr;
};

TEST_F(Adv7611Audio, InitSetsUpTheAudioPathAndDetectsTheRate)
{
    // Planted with other bits set, so the checks also prove that init keeps them: 0xFF loses only
    // bit 4, and 0xF1 changes only its low two bits.
    Io(0x15) = 0xFF;
    Io(0x40) = 0xF1;
    rb.reg[0x71] = 0x01;
    Source(2);
    ASSERT_EQ(io->type->init(io), 0);
    EXPECT_EQ(Io(0x15), 0xEF);  // audio outputs driven
    EXPECT_EQ(Io(0x40), 0xF2);
    EXPECT_EQ(Io(0x69) & 0x80, 0x80);
    EXPECT_EQ(Io(0x87) & 0x08, 0x08);
    EXPECT_EQ(Hdmi(0x0F), 0xC1);  // delay line bypassed, mute speed 1
    EXPECT_EQ(fpga->last_rate, 48000u);
    EXPECT_EQ(fpga->caps, 0x01);
}

struct RateCase {
    const char* name;
    uint8_t code;
    bool pcm;
    bool valid;
    uint32_t rate;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class Adv7611Rates : public Adv7611Audio, public ::testing::WithParamInterface<RateCase> {};

TEST_P(Adv7611Rates, FollowTheChannelStatus)
{
    const RateCase& c = GetParam();
    Source(c.code, c.pcm);
    // Source has just marked the channel status valid, so this must come after it.
    if (!c.valid) Io(0x65) = 0;
    EXPECT_EQ(ADV7611_acodec_io_detect_data_rate(fpga), c.rate);
    aformat_detect mode{};
    // Detection succeeds even without a usable rate; the missing signal shows as an all-zero mode,
    // not as an error code.
    ASSERT_EQ(io->type->detect_mode(io, 0, &mode), 0);
    if (c.rate) {
        EXPECT_EQ(mode.channels, 2u);
        EXPECT_EQ(mode.rate, c.rate);
        EXPECT_EQ(mode.format, 3u);
        EXPECT_EQ(mode.flags, 9u);
    } else {
        // The OR is 0 only if all four fields are 0.
        EXPECT_EQ(mode.channels | mode.rate | mode.format | mode.flags, 0u);
    }
}

// The last two cases use code 2, which gives 48000 on its own, so their 0 can only come from the
// non-PCM or the not-valid bit.
INSTANTIATE_TEST_SUITE_P(
    Iec60958, Adv7611Rates,
    ::testing::Values(RateCase{"Code0Is44100", 0, true, true, 44100}, RateCase{"Code2Is48000", 2, true, true, 48000},
                      RateCase{"Code3Is32000", 3, true, true, 32000}, RateCase{"Code8Is88200", 8, true, true, 88200},
                      RateCase{"Code10Is96000", 10, true, true, 96000},
                      RateCase{"Code12Is176400", 12, true, true, 176400},
                      RateCase{"Code14Is192000", 14, true, true, 192000},
                      RateCase{"NotIndicatedCode1", 1, true, true, 0},
                      RateCase{"NonPcmAudio", 2, false, true, 0},
                      RateCase{"ChannelStatusNotValid", 2, true, false, 0}),
    [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

TEST_F(Adv7611Audio, ChangeFlagsTriggerBoundedRedetection)
{
    Source(3);
    // The source already sends 32 kHz, but nothing has been detected yet, so the cached rate is
    // still 0.
    EXPECT_EQ(ADV7611_acodec_io_data_rate(fpga), 0u);  // no change flagged: the cached rate
    Io(0x84) = 0x08;  // a new sample rate flagged, and the flag never clears
    // Empties the log so that only writes made by the next call are counted.
    rb.i2cWrites.clear();
    EXPECT_EQ(ADV7611_acodec_io_data_rate(fpga), 32000u);
    int clears = 0;
    for (const std::string& w : rb.i2cWrites)
        if (w.rfind(std::to_string(chip.io_map) + ":133 ", 0) == 0) clears++;  // NEW_SAMP_RT_CLR
    // Register 0x84 keeps its flag although the clear goes to 133 (0x85), so the driver would
    // retry for ever without a limit; ten clears show where it stops.
    EXPECT_EQ(clears, 10);
}

TEST_F(Adv7611Audio, FormatRunsTheEngineAndNonPcmMutesIt)
{
    Source(2);
    ADV7611_acodec_io_detect_data_rate(fpga);
    const aformat format = {2, 48000, 3};
    ASSERT_EQ(io->type->set_format(io, &format), 0);
    // 48000 x 128 is 6,144,000, and 1536 is that divided by 4000. The next word holds 1536 + 39089
    // = 40625.
    EXPECT_EQ(Le32(0x60), 1536u);  // the generator of 48 kHz x 128
    EXPECT_EQ(Le32(0x64), 1536u + 39089u);
    EXPECT_EQ(rb.reg[0xC0] & 0x80, 0x80);       // 16-bit field of the interface
    EXPECT_EQ(rb.reg[0x1D] & 0x03, 0x02);       // running, not muted

    Source(2, false);
    // Without a change flag the driver would go on using the cached 48 kHz and not notice that the
    // source stopped sending PCM.
    Io(0x66) = 0x80;  // channel status changed
    // Non-PCM input is no error: the call still returns 0 and only the mute bit tells.
    ASSERT_EQ(io->type->set_format(io, &format), 0);
    EXPECT_EQ(rb.reg[0x1D] & 0x01, 0x01);

    // Channels and rate match the accepted format, so only the code 7 in place of 3 can cause the
    // refusal.
    const aformat wrongCode = {2, 48000, 7};
    EXPECT_FALSE(ADV7611_acodec_format_ok(fpga, &wrongCode));
}

TEST_F(Adv7611Audio, MuteMaskDrivesTheChipsMuteAndJackStateFollowsPackets)
{
    EXPECT_EQ(io->type->set_mute(io, 0, 1), 0);
    EXPECT_EQ(Hdmi(0x1A) & 0x10, 0x10);
    EXPECT_EQ(io->type->set_mute(io, 1, 1), 0);
    EXPECT_EQ(io->type->set_mute(io, 0, 0), 0);
    // Channel 1 is still muted, so releasing channel 0 must leave the chip's single mute bit set;
    // it clears only when both are released.
    EXPECT_EQ(Hdmi(0x1A) & 0x10, 0x10);
    EXPECT_EQ(io->type->set_mute(io, 1, 0), 0);
    EXPECT_EQ(Hdmi(0x1A) & 0x10, 0);
    EXPECT_EQ(io->type->set_mute(io, 2, 1), -ZET_EINVAL);

    EXPECT_EQ(io->type->get_jack_state(io, 0), 0);
    Hdmi(0x18) = 0x04;
    EXPECT_EQ(io->type->get_jack_state(io, 0), 3);
}

TEST_F(Adv7611Audio, FixedRateEngineOffersOnlyFortyEightKilohertz)
{
    // Set before init, which copies this register into caps; the first test checks the same copy
    // with 0x01.
    rb.reg[0x71] = 0x03;
    Source(0);  // 44.1 kHz at the source
    ASSERT_EQ(io->type->init(io), 0);
    aformat* list = nullptr;
    ASSERT_EQ(io->type->get_formats(io, &list), 2);
    EXPECT_EQ(list[0].rate, 48000u);
    EXPECT_EQ(list[1].rate, 48000u);
    // The list belongs to the caller, who frees it after each successful call.
    zetcom_free(list);
    // The fixed engine rate wins over the 44.1 kHz sent by the source.
    EXPECT_EQ(acodec_fpga_io_data_rate(fpga), 48000u);

    rb.reg[0x71] = 0x00;
    // init is not run again, so the cached caps must be reset by hand along with the register.
    fpga->caps = 0;
    ASSERT_EQ(io->type->get_formats(io, &list), 6);
    zetcom_free(list);
}

}  // namespace
