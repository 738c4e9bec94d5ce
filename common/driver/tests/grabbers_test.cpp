// The video and audio grabbers and the PCI board's hooks on a recording
// board: capabilities and input names from the front-end, the split factor,
// capture parameters (refused records, validity bits), custom mode checks,
// the measurement interval without wrap, property operations, the FPGA
// capture formats, the clock probe and the crop-width hook, the grabber reset
// after a bridge reset, and the audio volume steps.
#include <gtest/gtest.h>

#include <cstring>

#include "common/driver/adc.h"
#include "common/driver/agrabber.h"
#include "common/driver/analogchip.h"
#include "common/driver/fast_protocol.h"
#include "common/driver/fpga.h"
#include "common/driver/pci/grabber_pci.h"
#include "common/driver/tests/core_stubs.h"
#include "common/driver/vesa.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"
#include "tobra/tests/test_names.h"

namespace {

adc_type FrontType(uint32_t flags, uint32_t maxClock = 0)
{
    adc_type t{};
    t.name = "Front";
    t.flags = flags;
    t.max_pixel_clock = maxClock;
    return t;
}

const adc_io_type kIoType = {"FrontIO", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, {}};

// A video grabber on the recording board with a front-end of `type`.
struct Video {
    RecordingBoard rb;
    vgrabber g{};
    bool ok = false;

    explicit Video(const adc_type* type, const fpga_firmware* firmware = nullptr)
    {
        rb.board.product_id = 0x3B00;
        rb.board.firmware = firmware;
        g.head.board = &rb.board;
        grab_protocol* protocol = grab_protocol_fast(&g.head, nullptr);
        adc* front = adc_default_create(&g, type, adc_io_default_create(&rb.board, &kIoType, nullptr, 0));
        ok = vgrabber_init(&g, &rb.board, "vga", protocol, front) == 0;
    }
    ~Video()
    {
        if (ok) vgrabber_deinit(&g);
    }
};

// ---------------------------------------------------------------------------
// Capabilities and input names

struct CapsCase {
    const char* name;
    uint32_t flags;
    bool firmware;
    uint32_t caps;
    const char* input;
};

void PrintTo(const CapsCase& c, std::ostream* os) { *os << c.name; }

class FrontEndCaps : public ::testing::TestWithParam<CapsCase> {};

TEST_P(FrontEndCaps, GiveCapabilitiesAndTheInputName)
{
    static const fpga_firmware kImage{};
    const adc_type type = FrontType(GetParam().flags);
    Video v(&type, GetParam().firmware ? &kImage : nullptr);
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(v.g.head.capabilities, GetParam().caps);
    EXPECT_STREQ(v.g.head.input_suffix, GetParam().input);
}

INSTANTIATE_TEST_SUITE_P(
    Vgrabber, FrontEndCaps,
    ::testing::Values(CapsCase{"AnalogVga", ADC_ANALOG_VGA, false, 0x8011, "VGA"},
                      CapsCase{"AnalogVgaWithImage", ADC_ANALOG_VGA, true, 0xB011, "VGA"},
                      CapsCase{"Dvi", ADC_DVI, false, 0x8012, "DVI"},
                      CapsCase{"VgaAndDvi", ADC_ANALOG_VGA | ADC_DVI, false, 0x8013, "VGA/DVI"},
                      CapsCase{"DviAndDigital", ADC_DVI | ADC_DIGITAL, false, 0x8016, "DVI"},
                      CapsCase{"Digital", ADC_DIGITAL, false, 0x8014, "DVI"},
                      CapsCase{"SVideo", ADC_SVIDEO, false, 0x8200, "S-Video/Composite"},
                      CapsCase{"Video", ADC_VIDEO, false, 0x18000, "Video"},
                      CapsCase{"SdiAfterVideo", ADC_SDI | ADC_VIDEO, false, 0x1C000, "SDI"},
                      CapsCase{"None", 0, false, 0, "vga"}),
    test_names::ByName());

// ---------------------------------------------------------------------------
// Split factor

TEST(Vgrabber, SplitFactorAgainstThePixelClockLimit)
{
    // 1688 x 1066 total at 60.020 Hz: 107,975,980 pixels a second.
    const vesa_videomode mode{60020, 1280, 48, 112, 248, 1024, 1, 3, 38, 0x03};
    for (const auto& [limit, expected] : std::vector<std::pair<uint32_t, int>>{
             {170000000, 1}, {85000000, 2}, {53000000, 0}, {0, 1}}) {
        const adc_type type = FrontType(ADC_ANALOG_VGA, limit);
        Video v(&type);
        ASSERT_TRUE(v.ok);
        EXPECT_EQ(vgrabber_hinterlaces_fn(&v.g, &mode), expected) << limit;
    }
}

TEST(Vgrabber, SplitFactorOfTheLargestInterlacedModeNeedsSixtyFourBits)
{
    // 3840 x (3072 + 1025) total at 242,000 mHz, two fields: the product
    // 15,732 x 242,000 passes 2^31 before the division by the fields.
    const vesa_videomode mode{242000, 2560, 400, 480, 400, 2048, 400, 224, 400, 0x03 | VESA_MODE_INTERLACED};
    for (const auto& [limit, expected] : std::vector<std::pair<uint32_t, int>>{
             {2000000000u, 1}, {1000000000u, 2}, {900000000u, 0}}) {
        const adc_type type = FrontType(ADC_ANALOG_VGA, limit);
        Video v(&type);
        ASSERT_TRUE(v.ok);
        EXPECT_EQ(vgrabber_hinterlaces_fn(&v.g, &mode), expected) << limit;
    }
}

// ---------------------------------------------------------------------------
// Capture parameters

TEST(Vgrabber, ParametersWithAPhaseOrOffsetOutOfRangeAreRefused)
{
    const adc_type type = FrontType(ADC_ANALOG_VGA);
    Video v(&type);
    ASSERT_TRUE(v.ok);
    v.g.params_changed = 0;
    v.g.next_adjust = 5;
    ioctl_setparams p{};
    p.flags = ZET_PARAMS_PHASE;
    p.phase = 32;
    EXPECT_EQ(vgrabber_set_grabparams(&v.g, &p), -ZET_EINVAL);
    EXPECT_EQ(v.g.params.grab_flags & 0x200, 0u);
    p.flags = ZET_PARAMS_GAIN_OFFSET;
    p.phase = 0;
    // Each of the three offsets above 63 drops the whole record.
    for (uint8_t ioctl_setparams::*offset :
         {&ioctl_setparams::offset_r, &ioctl_setparams::offset_g, &ioctl_setparams::offset_b}) {
        ioctl_setparams q = p;
        q.*offset = 64;
        EXPECT_EQ(vgrabber_set_grabparams(&v.g, &q), -ZET_EINVAL);
        EXPECT_EQ(v.g.params.grab_flags & 0x400, 0u);
        EXPECT_EQ(v.g.params_changed, 0u);
    }
    p.offset_r = p.offset_g = p.offset_b = 63;
    EXPECT_EQ(vgrabber_set_grabparams(&v.g, &p), 0);
    EXPECT_EQ(v.g.params.grab_flags & 0x400, 0x400u);
    p = {};
    EXPECT_EQ(vgrabber_set_grabparams(&v.g, &p), 0);
    v.g.params_changed = 0;
    v.g.next_adjust = 5;
    // A validity bit that was never set, cleared: no change, no restart.
    p = {};
    EXPECT_EQ(vgrabber_set_grabparams(&v.g, &p), 0);
    EXPECT_EQ(v.g.params_changed, 0u);
    EXPECT_EQ(v.g.next_adjust, 5);
    // A real change restarts the schedule.
    p.flags = ZET_PARAMS_VSHIFT;
    p.vshift = -3;
    EXPECT_EQ(vgrabber_set_grabparams(&v.g, &p), 0);
    EXPECT_EQ(v.g.params_changed, 1u);
    EXPECT_EQ(v.g.next_adjust, GP_NEVER);
    ioctl_setparams out{};
    EXPECT_EQ(vgrabber_get_grabparams(&v.g, &out, 0), 0);
    EXPECT_EQ(out.flags, 0x28u);
    EXPECT_EQ(out.vshift, -3);
}

// The analog digitiser's two vertical sync edges within the line: a tenth of
// a line is added to their distance (modulo the line) before it is compared
// with a fifth of a line, so edges close together, or almost a whole line
// apart (the same place of two lines), mean one progressive frame, and edges
// about half a line apart two fields.
uint8_t analogRecord[12];
int AnalogTimings(adc_io*, void* buffer, uint32_t length)
{
    if (length < sizeof analogRecord) return -ZET_EINVAL;
    memcpy(buffer, analogRecord, sizeof analogRecord);
    return int(sizeof analogRecord);
}
const adc_io_type kAnalogIo = {"AnalogIO", nullptr, nullptr, AnalogTimings, nullptr, nullptr, nullptr, {}};

struct EdgeCase {
    const char* name;
    uint16_t second;  // the second edge; the first is at 5 of a line of 689
    bool interlaced;
};
void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }
class AnalogEdges : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(AnalogEdges, DecideBetweenOneFrameAndTwoFields)
{
    // 1024 x 768 at 60 Hz, separate negative syncs: 806 lines of 689
    // reference clocks, a sync of six lines.
    const EdgeCase& c = GetParam();
    const uint16_t words[6] = {806, 689, 5, c.second, 0x0505, 6 * 689 / 4};
    for (int i = 0; i < 6; i++) {
        analogRecord[2 * i] = uint8_t(words[i]);
        analogRecord[2 * i + 1] = uint8_t(words[i] >> 8);
    }
    RecordingBoard rb;
    rb.board.product_id = 0x3B00;
    vgrabber g{};
    g.head.board = &rb.board;
    adc* front = adc_ISL9800x_create_default(&g, adc_io_default_create(&rb.board, &kAnalogIo, nullptr, 0));
    ASSERT_EQ(vgrabber_init(&g, &rb.board, "vga", grab_protocol_fast(&g.head, nullptr), front), 0);
    const int r = ISL9800x_measure_mode(front, &g.params);
    if (c.interlaced) {
        // No interlaced mode has 806 lines a field.
        EXPECT_LT(r, 0);
    } else {
        EXPECT_EQ(r, 1);
        const vesa_videomode mode = g.params.mode;  // a copy: the block is packed
        EXPECT_EQ(int(mode.HorAddrTime), 1024);
        EXPECT_EQ(int(mode.VerAddrTime), 768);
        EXPECT_EQ(uint32_t(mode.Type) & VESA_MODE_INTERLACED, 0u);
    }
    vgrabber_deinit(&g);
}

INSTANTIATE_TEST_SUITE_P(
    Vgrabber, AnalogEdges,
    ::testing::Values(EdgeCase{"AtTheSamePlace", 5, false}, EdgeCase{"ATenthOfALineApart", 5 + 68, false},
                      EdgeCase{"MoreThanATenthApart", 5 + 70, true}, EdgeCase{"HalfALineApart", 5 + 344, true},
                      EdgeCase{"LessThanNineTenthsApart", 5 + 620, true},
                      EdgeCase{"NineTenthsApart", 5 + 621, false},
                      EdgeCase{"AlmostAWholeLineApart", 5 + 679, false}),
    test_names::ByName());

TEST(Vgrabber, EnabledCustomModesAreChecked)
{
    const adc_type type = FrontType(ADC_ANALOG_VGA);
    Video v(&type);
    ASSERT_TRUE(v.ok);
    vesa_videomode m{60000, 1022, 16, 96, 48, 768, 3, 6, 29, 0x03};
    EXPECT_EQ(vgrabber_set_vgamode(&v.g, 0, &m), -ZET_EMODE);
    m.Type = 0x01;  // valid but not enabled: stored unchecked
    EXPECT_EQ(vgrabber_set_vgamode(&v.g, 0, &m), 0);
    EXPECT_EQ(v.g.modes[0].HorAddrTime, 1022);
    m.HorAddrTime = 1024;
    m.Type = 0x03;
    EXPECT_EQ(vgrabber_set_vgamode(&v.g, 1, &m), 0);
    EXPECT_EQ(vgrabber_set_vgamode(&v.g, int32_t(v.g.mode_count), &m), -ZET_EINVAL);
    EXPECT_EQ(vgrabber_set_vgamode(&v.g, -1, &m), -ZET_EINVAL);
    m.VerFrequency = 121001;
    EXPECT_EQ(vgrabber_set_vgamode(&v.g, 1, &m), -ZET_EMODE);
    m.Type |= VESA_MODE_INTERLACED;  // the interlaced range is twice as wide
    EXPECT_EQ(vgrabber_set_vgamode(&v.g, 1, &m), 0);
}

TEST(Vgrabber, LongestMeasurementIntervalDoesNotWrap)
{
    const adc_type type = FrontType(ADC_ANALOG_VGA);
    Video v(&type);
    ASSERT_TRUE(v.ok);
    v.g.params.mode.HorAddrTime = 640;
    v.g.params.mode.VerAddrTime = 480;
    v.g.params_changed = 0;
    v.g.measure_interval = 0xFFFFFFFF;
    v.g.params.measured_at = int64_t(os_get_time());
    EXPECT_EQ(vgrabber_mode_detection_needed(&v.g), 0);
    v.g.params.measured_at = GP_NEVER;
    EXPECT_EQ(vgrabber_mode_detection_needed(&v.g), 1);
}

TEST(Vgrabber, PropertyOperationsCheckTheirRanges)
{
    const adc_type type = FrontType(ADC_ANALOG_VGA);
    Video v(&type);
    ASSERT_TRUE(v.ok);
    EXPECT_EQ(vgrabber_set_dvi_mode_selection(&v.g, 3), -ZET_EINVAL);
    EXPECT_EQ(vgrabber_set_dvi_mode_selection(&v.g, 1), -ZET_EINVAL);  // no property slot
    EXPECT_EQ(vgrabber_set_noise_filter(&v.g, 1), -ZET_EINVAL);        // FAST has no noise filter
    EXPECT_EQ(vgrabber_set_hsync_threshold(&v.g, 0x40), -ZET_EINVAL);  // no image, no capability
    uint32_t w = 0, h = 0;
    vgrabber_get_max_frame(&v.g, &w, &h);
    EXPECT_EQ(w, 2048u);
    EXPECT_EQ(vgrabber_get_max_frame_size(&v.g), 0x1000000u);
    v.g.max_width = 1920;
    v.g.max_height = 1200;
    EXPECT_EQ(vgrabber_get_max_frame_size(&v.g), 1920u * 1200 * 4);
    ioctl_vgaparams block{};
    EXPECT_EQ(grab_check_gp(&block), -ZET_ENOSIGNAL);
    block.mode.HorAddrTime = 640;
    block.mode.VerAddrTime = 480;
    EXPECT_EQ(grab_check_gp(&block), -ZET_EMODE);
    block.mode.Type = VESA_MODE_SUPPORTED;
    EXPECT_EQ(grab_check_gp(&block), 0);
    EXPECT_EQ(grab_check_gp(nullptr), -ZET_EINVAL);
}

// ---------------------------------------------------------------------------
// PCI hooks

struct FormatCase {
    const char* name;
    uint32_t format;
    int fpga;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class FpgaFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FpgaFormat, MapsTheFormatId) { EXPECT_EQ(pci_fpga_grab_format(GetParam().format), GetParam().fpga); }

INSTANTIATE_TEST_SUITE_P(
    Pci, FpgaFormat,
    ::testing::Values(FormatCase{"Rgb24", 0x18, 0}, FormatCase{"Rgb16", 0x10, 1}, FormatCase{"Bgr24", 0x800, 2},
                      FormatCase{"Bgr24ScaledAndTurned", 0x800 | 0x80000 | 0x100000, 2},
                      FormatCase{"Bgr16", 0x400, 3}, FormatCase{"Rgb8", 0x8, 4}, FormatCase{"TwoVuy", 0x300, 6},
                      FormatCase{"Yuy2", 0x100, 7}, FormatCase{"Y8", 0x500, 8}, FormatCase{"I420", 0xA00, 9},
                      FormatCase{"Yv12", 0x200, 10}, FormatCase{"Argb32", 0xB00, 11}, FormatCase{"Nv12", 0xC00, 12},
                      FormatCase{"Compressed", 0x600, -1}, FormatCase{"Rgb4", 0x4, -1}),
    test_names::ByName());

int probe = 0;
int ProbeReadb(grab_io*, uint32_t reg) { return reg == 0xC1 ? probe : 0; }

TEST(Pci, ClockProbeAndMeasurementIndicator)
{
    struct Row {
        int read;
        int second;  // the value written after the probe, -1 for none
    };
    for (const Row& row : {Row{0x88, 3}, Row{0xE8, 7}, Row{0xC8, 5}, Row{0x28, 1}, Row{0x80, -1}}) {
        const adc_type type = FrontType(ADC_ANALOG_VGA);
        Video v(&type);
        ASSERT_TRUE(v.ok);
        v.rb.type.fpga_readb = ProbeReadb;
        probe = row.read;
        pci_measure_vm_start(&v.g);
        std::vector<std::pair<uint32_t, uint8_t>> expected = {{0xC1, 1}};
        if (row.second >= 0) expected.push_back({0xC1, uint8_t(row.second)});
        expected.push_back({0x42, 0xFF});
        EXPECT_EQ(v.rb.writes, expected) << row.read;
        pci_measure_vm_done(&v.g, 0);
        EXPECT_EQ(v.rb.writes.back(), (std::pair<uint32_t, uint8_t>{0x42, 0}));
        // A board whose I/O type skips the probe only lights the indicator.
        v.rb.writes.clear();
        v.rb.type.flags = GRAB_IO_NO_CLOCK_PROBE;
        pci_measure_vm_start(&v.g);
        EXPECT_EQ(v.rb.writes, (std::vector<std::pair<uint32_t, uint8_t>>{{0x42, 0xFF}}));
    }
}

TEST(Pci, CropWidthHookAndGrabberReset)
{
    const adc_type type = FrontType(ADC_ANALOG_VGA);
    Video v(&type);
    ASSERT_TRUE(v.ok);
    v.g.fpga_format = 5;
    ioctl_vgaparams block{};
    block.crop[2] = 0x0503;
    EXPECT_EQ(pci_board_setgp_fn(&v.g, &block), 0);
    EXPECT_EQ(v.rb.writes, (std::vector<std::pair<uint32_t, uint8_t>>{{0xC9, 0x03}, {0xCA, 0x05}}));
    EXPECT_EQ(v.g.fpga_format, -1);

    grabber* list[1] = {&v.g.head};
    v.rb.board.video = list;
    v.rb.board.video_count = 1;
    v.g.fpga_format = 3;
    v.g.params_changed = 0;
    v.g.params.measured_at = 1234;
    pci_board_reset_grabbers(&v.rb.board);
    EXPECT_EQ(v.g.fpga_format, -1);
    EXPECT_EQ(v.g.params_changed, 1u);
    EXPECT_EQ(int64_t(v.g.params.measured_at), GP_NEVER);
    v.rb.board.video = nullptr;
    v.rb.board.video_count = 0;
}

// ---------------------------------------------------------------------------
// Audio

TEST(Agrabber, VolumeIsClampedAndRoundedUpToTheStep)
{
    const acodec_desc desc = {"Codec", 0, 0, 100, 3, nullptr};
    EXPECT_EQ(agrabber_constrain_volume(&desc, 50), 51);
    EXPECT_EQ(agrabber_constrain_volume(&desc, 200), 102);
    EXPECT_EQ(agrabber_constrain_volume(&desc, -5), 0);
    EXPECT_EQ(agrabber_constrain_volume(&desc, 99), 99);
    const acodec_desc flat = {"Codec", 0, 0, 0, 1, nullptr};
    EXPECT_EQ(agrabber_constrain_volume(&flat, 7), 0);
}

} // namespace
