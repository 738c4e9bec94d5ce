// Auto-adjust on the analog source model: the clock search finds the true
// total, the start search the true start, the colour search a gain that
// just keeps the white below clipping, the phase scan the true phase; the
// schedule on the test clock; and the scores on fixed pictures (log2, the
// colour distribution, the clock objective, black columns) with the
// corner search's bounded rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "common/driver/adapt.h"
#include "common/driver/adc.h"
#include "common/driver/fast_protocol.h"
#include "common/driver/grab_io.h"
#include "common/driver/tests/core_stubs.h"
#include "common/driver/vesa.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_format.h"
#include "platform/kern/kern.h"
#include "sim/analog_source.h"
#include "tobra/tests/test_names.h"

namespace {

// 1024 x 768 at 60 Hz: 1344 clocks a line, sync 136, back porch 160.
const vesa_videomode kXga{60004, 1024, 24, 136, 160, 768, 3, 6, 29, 0x03};

// The analog front-end's ranges: offsets fixed at 31, gains 138..202 with
// tolerance 3, fine search one gain step either side, sync offset 4.
constexpr int16_t kAnalogRanges[16] = {31, 31, 0, 0, 0, 0, 138, 202, 3, -1, 1, 1, 0, 4, 0, 0};

// A video grabber whose board samples the analog source model with the
// capture set-up last pushed to its front-end.
struct SimBoard {
    struct Io {
        grab_io io;
        SimBoard* self;
    };

    grab_io_type type{};
    Io io{};
    zet_board board{};
    adc_type front{};
    adc_io_type frontIo{};
    vgrabber g{};
    sim::AnalogSource source;
    sim::AnalogSampling sampling;
    std::vector<sim::AnalogSampling> grabs;  // the set-up of every grab
    int failFrom = INT_MAX;                   // grabs from this one on fail
    int failWith = -ZET_EIO;
    bool ok = false;

    explicit SimBoard(const sim::AnalogSourceConfig& config, const int16_t (&ranges)[16] = kAnalogRanges,
                      uint32_t signal = 0x01)
        : source(config)
    {
        type.name = "Sim";
        type.version = 2;
        type.read_image_kernel = ReadKernel;
        io.io.type = &type;
        io.io.board = &board;
        io.self = this;
        board.io = &io.io;
        front.name = "Analog";
        front.flags = ADC_ANALOG_VGA;
        std::copy(std::begin(ranges), std::end(ranges), front.ranges);
        frontIo.name = "AnalogIO";
        frontIo.setparameters = SetParameters;
        g.head.board = &board;
        grab_protocol* protocol = grab_protocol_fast(&g.head, nullptr);
        adc* a = adc_default_create(&g, &front, adc_io_default_create(&board, &frontIo, nullptr, 0));
        ok = vgrabber_init(&g, &board, "vga", protocol, a) == 0;
        if (!ok) return;
        VESA_compute_VGA_parameters(&g, &g.params, &kXga);
        g.params.signal_flags = signal;
        g.params_changed = 1;
        vgrabber_apply_vga_params(&g);
    }
    ~SimBoard()
    {
        if (ok) vgrabber_deinit(&g);
    }
    SimBoard(const SimBoard&) = delete;
    SimBoard& operator=(const SimBoard&) = delete;

    static SimBoard* Of(zet_board* b) { return reinterpret_cast<Io*>(b->io)->self; }

    static int SetParameters(adc_io* aio, const ioctl_vgaparams* p, const void*, uint32_t)
    {
        sim::AnalogSampling& s = Of(aio->board)->sampling;
        s.htotal = p->htotal;
        s.hstart = p->hstart;
        s.vstart = p->vstart;
        s.phase = p->phase;
        s.gain[0] = p->gain_r;
        s.gain[1] = p->gain_g;
        s.gain[2] = p->gain_b;
        s.offset[0] = p->offset_r;
        s.offset[1] = p->offset_g;
        s.offset[2] = p->offset_b;
        return 0;
    }
    static int ReadKernel(grabber* gr, const ioctl_vgaparams* request, uint32_t format, void* buffer, uint32_t length)
    {
        SimBoard* b = Of(gr->board);
        b->grabs.push_back(b->sampling);
        if (int(b->grabs.size()) > b->failFrom) return b->failWith;
        return int(b->source.Capture(b->sampling, request->crop[2], request->crop[3], format,
                                     static_cast<uint8_t*>(buffer), length));
    }

    // The sampled white of a channel with the grabber's gain (no noise).
    double White(int channel) const
    {
        const int32_t gains[3] = {g.params.gain_r, g.params.gain_g, g.params.gain_b};
        const int32_t offsets[3] = {g.params.offset_r, g.params.offset_g, g.params.offset_b};
        return sim::AnalogSource::Code(1.0, source.config().amplitude[channel], gains[channel], offsets[channel]);
    }
};

class TestClock : public ::testing::Test {
protected:
    void SetUp() override { KernClock_UseTest(1000000 * KERN_NS_PER_MS); }
    void TearDown() override { KernClock_UseReal(); }
    static void Advance(uint64_t ms) { KernTestClock_Advance(ms * KERN_NS_PER_MS); }
};

// ---------------------------------------------------------------------------
// Convergence on the model

struct SourceCase {
    const char* name;
    int32_t totalShift;  // true total - standard total
    int32_t startShift;  // true start - standard start
    int32_t phase;       // true phase
    uint64_t seed;
};

void PrintTo(const SourceCase& c, std::ostream* os) { *os << c.name; }

class AutoAdjust : public TestClock, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(AutoAdjust, FirstPassFindsTheTrueTotalAndStartWithoutClipping)
{
    const SourceCase& c = GetParam();
    sim::AnalogSourceConfig config;
    config.htotal = 1344 + c.totalShift;
    config.hstart = 164 + c.startShift;
    config.phase = c.phase;
    config.seed = c.seed;
    SimBoard b(config);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(+b.g.params.htotal, 1344);
    EXPECT_EQ(+b.g.params.hstart, 164);

    b.g.next_adjust = GP_NEVER;
    vgrabber_adjust_grab_params(&b.g, int64_t(os_get_time()));

    EXPECT_EQ(+b.g.params.htotal, config.htotal);
    EXPECT_EQ(b.g.pll_locked, 1u);
    EXPECT_NEAR(+b.g.params.hstart, config.hstart, 2);
    for (int ch = 0; ch < 3; ch++) {
        // White lands just at the top of the range: bright, not clipped.
        EXPECT_GE(b.White(ch), 243.0) << ch;
        EXPECT_LT(b.White(ch), 254.0) << ch;
    }
    EXPECT_EQ(+b.g.params.calib_valid & 3, 3);
    EXPECT_EQ(+b.g.params.adapt_flags & 0xF0, 0u);
    // The grabber's own block is on the hardware again.
    EXPECT_EQ(b.sampling.htotal, config.htotal);
    EXPECT_EQ(b.sampling.hstart, b.g.params.hstart);
    EXPECT_EQ(b.sampling.gain[0], b.g.params.gain_r);
}

INSTANTIATE_TEST_SUITE_P(Model, AutoAdjust,
                         ::testing::Values(SourceCase{"TotalSixLongStartFiveLate", 6, 5, 9, 1},
                                           SourceCase{"TotalSixShortStartThreeEarly", -6, -3, 27, 2},
                                           SourceCase{"TotalEightLongStartTwoLate", 8, 2, 21, 3},
                                           SourceCase{"StandardTiming", 0, 0, 16, 4}),
                         test_names::ByName());

TEST(AutoAdjustModel, GainSearchRaisesTheGainWhileTheWhiteStillClips)
{
    sim::AnalogSourceConfig config;
    SimBoard b(config);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(adapt_video_params_auto(&b.g, ADAPT_GAIN_APPLY), 0);
    std::vector<int32_t> tried;
    for (const sim::AnalogSampling& s : b.grabs)
        if (tried.empty() || tried.back() != s.gain[0]) tried.push_back(s.gain[0]);
    // Corners low and high; the low one clips everything and wins; then the
    // high end of each narrower interval while it still scores the maximum
    // (the interval moves up); 194 no longer reaches the bright end (white
    // 246.7), so the interval narrows down to 190 (white 252.0), which
    // clips and moves it up to 190..192, within the tolerance.
    const std::vector<int32_t> corners(tried.begin(), tried.begin() + std::min<size_t>(tried.size(), 6));
    EXPECT_EQ(corners, (std::vector<int32_t>{138, 202, 170, 186, 194, 190}));
    // The fine search tries one step either side of 190 and keeps the most
    // stable per channel.
    EXPECT_NEAR(+b.g.params.gain_r, 190, 1);
    EXPECT_NEAR(+b.g.params.gain_g, 190, 1);
    EXPECT_NEAR(+b.g.params.gain_b, 190, 1);
    EXPECT_EQ(+b.g.params.offset_r, 31);
}

// Channels of unequal amplitude: the fine search picks each channel's gain
// from that channel's samples. The gain range is 190..191 with no
// tolerance, where the corner search ends on 191 whatever the amplitudes
// (the fine search starts one below); each channel's pick
// must then be the one a source of that channel's amplitude on all three
// channels gets (the noise of a channel does not depend on the others).
TEST(AutoAdjustModel, FineSearchGivesEachChannelItsOwnGain)
{
    const int16_t ranges[16] = {31, 31, 0, 0, 0, 0, 190, 191, 0, -1, 1, 1, 0, 4, 0, 0};
    auto gains = [&](const double (&amplitude)[3]) {
        sim::AnalogSourceConfig config;
        std::copy(std::begin(amplitude), std::end(amplitude), config.amplitude);
        SimBoard b(config, ranges);
        EXPECT_TRUE(b.ok);
        EXPECT_EQ(adapt_video_params_auto(&b.g, ADAPT_GAIN_APPLY), 0);
        EXPECT_GT(b.grabs.size(), 2u);
        if (b.grabs.size() > 2) {
            EXPECT_EQ(b.grabs[2].gain[0], 190);  // the fine search's first, one below 191
        }
        return std::vector<int>{b.g.params.gain_r, b.g.params.gain_g, b.g.params.gain_b};
    };
    const double unequal[3] = {0.9, 0.95, 1.0};  // red, green, blue
    const std::vector<int> picked = gains(unequal);
    for (int c = 0; c < 3; c++) {
        const double same[3] = {unequal[c], unequal[c], unequal[c]};
        EXPECT_EQ(picked[size_t(c)], gains(same)[size_t(c)]) << "channel " << c;
    }
    // Each channel's own pick differs from the others', so a pick that
    // landed on another channel shows.
    EXPECT_NE(picked[0], picked[1]);
    EXPECT_NE(picked[1], picked[2]);
    EXPECT_NE(picked[0], picked[2]);
}

TEST(AutoAdjustModel, PhaseScanFindsTheTruePhase)
{
    for (const int32_t truePhase : {2, 13, 22}) {
        sim::AnalogSourceConfig config;
        config.phase = truePhase;
        config.rise = 0.9;  // slow edges: only the pixel centres are steady
        config.jitter = 0.08;
        config.seed = uint64_t(truePhase);
        SimBoard b(config);
        ASSERT_TRUE(b.ok);
        EXPECT_EQ(adapt_video_params_auto(&b.g, ADAPT_PHASE), 0);
        const int32_t d = ((b.g.params.phase - truePhase) % 32 + 48) % 32 - 16;
        EXPECT_LE(std::abs(d), 2) << truePhase << " found " << int(b.g.params.phase);
        EXPECT_EQ(b.grabs.size(), 16u);  // two grabs at each of eight phases
    }
}

TEST(AutoAdjustModel, ClockSearchScansTheDocumentedCandidates)
{
    sim::AnalogSourceConfig config;
    config.htotal = 1344 + 6;
    SimBoard b(config);
    ASSERT_TRUE(b.ok);
    b.g.params.hstart = 170;
    EXPECT_EQ(adapt_pll(&b.g), 0);
    // 21 coarse candidates -20, -18, .. 20, then one step either side of the
    // coarse best; the start search follows.
    ASSERT_GT(b.grabs.size(), 23u);
    std::vector<int32_t> totals;
    for (size_t i = 0; i < 23; i++) totals.push_back(b.grabs[i].htotal - 1344);
    std::vector<int32_t> expected;
    for (int d = -20; d <= 20; d += 2) expected.push_back(d);
    expected.push_back(5);
    expected.push_back(7);
    EXPECT_EQ(totals, expected);
    EXPECT_EQ(+b.g.params.htotal, 1350);
    EXPECT_EQ(b.g.pll_locked, 1u);
    // Every clock probe starts at the line start; the grabber's start is
    // found again afterwards.
    EXPECT_EQ(b.grabs[0].hstart, 0);
    EXPECT_NEAR(+b.g.params.hstart, 164, 2);
}

TEST(AutoAdjustModel, FailedClockProbeRestoresTheStandardTotal)
{
    sim::AnalogSourceConfig config;
    SimBoard b(config);
    ASSERT_TRUE(b.ok);
    b.failFrom = 3;
    b.g.params.htotal = 1350;
    EXPECT_EQ(adapt_pll(&b.g), -ZET_EIO);
    EXPECT_EQ(+b.g.params.htotal, 1344);
    EXPECT_EQ(b.g.pll_locked, 0u);
    EXPECT_EQ(+b.g.params.hstart, 164);
    EXPECT_EQ(b.sampling.htotal, 1344);  // the grabber's block went back
}

TEST(AutoAdjustModel, DigitalSignalSetsTheStartsWithoutProbing)
{
    sim::AnalogSourceConfig config;
    SimBoard b(config, kAnalogRanges, 0x02);
    ASSERT_TRUE(b.ok);
    b.g.params.adapt_flags = 0x70;
    EXPECT_EQ(adapt_video_params_auto(&b.g, 0x77), 0);
    EXPECT_EQ(+b.g.params.hstart, 160);
    EXPECT_EQ(+b.g.params.vstart, 29);
    EXPECT_EQ(+b.g.params.adapt_flags, 0x10u);
    EXPECT_TRUE(b.grabs.empty());
    EXPECT_EQ(adapt_picture_fitness(&b.g, nullptr), 0);
}

TEST(AutoAdjustModel, GainDecisionFollowsTheRequestAndTheKeepTest)
{
    // Keep-test ranges that always hold (and leave the fine search no
    // steps): the search result is kept unless the request says apply
    // (bit 2) or always (bit 0).
    const int16_t keep[16] = {31, 31, 0, 255, -100, 0, 138, 202, 3, 255, -100, 1, 0, 4, 0, 0};
    struct Row {
        uint32_t request;
        bool applied;
    };
    for (const Row& row : {Row{ADAPT_GAIN_UNLESS_KEPT, false}, Row{ADAPT_GAIN_UNLESS_KEPT | ADAPT_GAIN_APPLY, true},
                           Row{ADAPT_GAIN_ALWAYS, true}}) {
        sim::AnalogSourceConfig config;
        SimBoard b(config, keep);
        ASSERT_TRUE(b.ok);
        b.g.params.gain_r = b.g.params.gain_g = b.g.params.gain_b = 150;
        b.g.params.calib_valid = 0;
        EXPECT_EQ(adapt_video_params_auto(&b.g, row.request), 0);
        EXPECT_EQ(+b.g.params.gain_g, row.applied ? 190 : 150) << row.request;
        EXPECT_EQ(b.g.params.calib_valid & 3, row.applied ? 3 : 0) << row.request;
        EXPECT_EQ(b.sampling.gain[1], b.g.params.gain_g);  // the grabber's block is back
    }
}

TEST(AutoAdjustModel, CentredFrontEndSkipsTheGainSearch)
{
    sim::AnalogSourceConfig config;
    SimBoard b(config);
    ASSERT_TRUE(b.ok);
    b.front.flags |= 0x01;
    b.g.params.gain_r = b.g.params.gain_g = b.g.params.gain_b = 1;
    b.g.params.calib_valid = 0;
    EXPECT_EQ(adapt_video_params_auto(&b.g, ADAPT_GAIN_APPLY), 0);
    EXPECT_EQ(+b.g.params.gain_b, 170);
    EXPECT_EQ(+b.g.params.offset_b, 31);
    EXPECT_EQ(+b.g.params.calib_valid, 3);
    EXPECT_TRUE(b.grabs.empty());
}

TEST(AutoAdjustModel, CornerSearchEndsWhenTheIntervalCannotHalve)
{
    // Gains 200..201 with tolerance 0, both too wide a range for the white
    // to reach the bright end: equal scores, the high corner wins, and half
    // the width is 0, so halving alone would never narrow the interval.
    const int16_t ranges[16] = {31, 31, 0, 0, 0, 0, 200, 201, 0, -1, 1, 1, 0, 4, 0, 0};
    sim::AnalogSourceConfig config;
    SimBoard b(config, ranges);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(adapt_video_params_auto(&b.g, ADAPT_GAIN_ALWAYS), 0);
    EXPECT_EQ(b.grabs.size(), 2u);
    EXPECT_EQ(+b.g.params.gain_r, 201);
}

TEST(AutoAdjustModel, StartSearchOnABlackPictureChangesNothing)
{
    sim::AnalogSourceConfig config;
    config.width = 0;  // nothing but blanking
    SimBoard b(config);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(adapt_hskip(&b.g), 0);
    EXPECT_EQ(+b.g.params.hstart, 164);
}

TEST(AutoAdjustModel, UserValuesOverrideTheirItems)
{
    sim::AnalogSourceConfig config;
    SimBoard b(config);
    ASSERT_TRUE(b.ok);
    ioctl_vgaparams& p = b.g.params;
    p.grab_flags |= (1u << 8) | (1u << 9) | (1u << 12);
    p.user_hshift = -10;
    p.user_phase = 7;
    p.user_pllshift = 3;
    p.adapt_flags = 0;
    adapt_video_params_manual(&b.g, 0xF2);
    EXPECT_EQ(+p.phase, 7);
    EXPECT_EQ(+p.htotal, 1347);
    EXPECT_EQ(+p.hstart, 4 + 160 - 10);
    EXPECT_EQ(+p.adapt_flags, 0xB0u);
    EXPECT_EQ(b.sampling.hstart, 154);  // pushed
    // The automatic pass leaves overridden items alone.
    b.grabs.clear();
    EXPECT_EQ(adapt_video_params_auto(&b.g, 0x30), 0);
    EXPECT_TRUE(b.grabs.empty());
    EXPECT_EQ(+p.phase, 7);
    EXPECT_EQ(+p.hstart, 154);
    EXPECT_EQ(adapt_pll(&b.g), 0);  // the user's clock: no search
    EXPECT_EQ(+p.htotal, 1347);
}

TEST(AutoAdjustModel, FieldProbesCoverWholeFields)
{
    struct Row {
        uint16_t fieldLines;
        uint16_t fields, lines;
    };
    // M: the smallest multiple of the field length of at least 20 lines,
    // at most 200 lines in n fields of q lines.
    for (const Row& row : {Row{240, 1, 200}, Row{12, 2, 12}, Row{7, 3, 7}, Row{300, 1, 200}, Row{20, 1, 20}}) {
        sim::AnalogSourceConfig config;
        SimBoard b(config);
        ASSERT_TRUE(b.ok);
        grab_protocol_type fields = *b.g.protocol->type;
        fields.flags |= GRAB_PROTOCOL_FIELDS;
        b.g.protocol->type = &fields;
        b.g.params.field_lines = row.fieldLines;
        b.g.params.height = 600;
        adapt* probe = adapt_init(&b.g, ZetFormat_Y8);
        ASSERT_NE(probe, nullptr);
        EXPECT_EQ(+probe->params.fields, row.fields) << row.fieldLines;
        EXPECT_EQ(+probe->params.field_lines, row.lines) << row.fieldLines;
        EXPECT_EQ(+probe->params.height, row.fields * row.lines) << row.fieldLines;
        EXPECT_EQ(+probe->params.fields8, 600 / row.lines) << row.fieldLines;
        EXPECT_NE(probe->params.adapt_flags & ADAPT_FIELD_PROBE, 0u);
        EXPECT_EQ(probe->pixels, 1024u * row.fields * row.lines);
        adapt_deinit(probe);
        b.g.protocol->type = &fast_type;
    }
}

// ---------------------------------------------------------------------------
// Schedule

TEST_F(TestClock, ScheduleRunsAtOnceThenTenSecondsLaterThenAtDoublingPeriods)
{
    sim::AnalogSourceConfig config;
    SimBoard b(config, kAnalogRanges, 0x02);  // digital: every run is cheap
    ASSERT_TRUE(b.ok);
    vgrabber& g = b.g;
    g.next_adjust = GP_NEVER;
    g.params.hstart = 1;
    auto run = [&] {
        const int64_t before = g.next_adjust;
        vgrabber_adjust_grab_params(&g, int64_t(os_get_time()));
        return g.next_adjust != before;
    };
    const int64_t t0 = int64_t(os_get_time());
    EXPECT_TRUE(run());  // due: the pass sets the start from the back porch
    EXPECT_EQ(+g.params.hstart, 160);
    EXPECT_EQ(g.next_adjust, t0 + 10000 - 120000);
    EXPECT_EQ(g.adjust_period, 120000u);
    Advance(10000);
    EXPECT_FALSE(run());
    Advance(1);
    EXPECT_TRUE(run());
    EXPECT_EQ(g.next_adjust, t0 + 10001);
    EXPECT_EQ(g.adjust_period, 240000u);
    Advance(240000);
    EXPECT_FALSE(run());
    Advance(1);
    EXPECT_TRUE(run());
    EXPECT_EQ(g.adjust_period, 480000u);
    // A user change makes it due again.
    ioctl_setparams sp{};
    sp.flags = ZET_PARAMS_VSHIFT;
    sp.vshift = 2;
    vgrabber_set_grabparams(&g, &sp);
    EXPECT_EQ(g.next_adjust, GP_NEVER);
    g.params.hstart = 1;
    EXPECT_TRUE(run());
    EXPECT_EQ(+g.params.hstart, 160);
    EXPECT_EQ(g.adjust_period, 120000u);
}

TEST_F(TestClock, FailedAdjustmentIsTriedAgainFiveSecondsLater)
{
    sim::AnalogSourceConfig config;
    SimBoard b(config);
    ASSERT_TRUE(b.ok);
    b.failFrom = 0;
    b.g.next_adjust = GP_NEVER;
    vgrabber_adjust_grab_params(&b.g, int64_t(os_get_time()));
    const int64_t t = int64_t(os_get_time());
    EXPECT_EQ(b.g.next_adjust, t + 5000 - 120000);
    const size_t grabs = b.grabs.size();
    Advance(5000);
    vgrabber_adjust_grab_params(&b.g, int64_t(os_get_time()));
    EXPECT_EQ(b.grabs.size(), grabs);  // not yet
    Advance(1);
    vgrabber_adjust_grab_params(&b.g, int64_t(os_get_time()));
    EXPECT_GT(b.grabs.size(), grabs);
}

TEST_F(TestClock, NoPictureNoAdjustment)
{
    sim::AnalogSourceConfig config;
    SimBoard b(config);
    ASSERT_TRUE(b.ok);
    b.g.params.width = 0;
    b.g.next_adjust = GP_NEVER;
    vgrabber_adjust_grab_params(&b.g, INT64_MAX);
    EXPECT_TRUE(b.grabs.empty());
    EXPECT_EQ(b.g.next_adjust, GP_NEVER);
}

// ---------------------------------------------------------------------------
// Scores

TEST(AdaptScore, Log2InFixedPoint)
{
    const std::pair<uint32_t, int32_t> rows[] = {{0, 0}, {1, 0}, {2, 1024}, {3, 1622}, {1024, 10240}, {0xFFFFFFFF, 32767}};
    for (const auto& [x, expected] : rows) EXPECT_EQ(log2_fixed(x), expected) << x;
}

struct ColourCase {
    const char* name;
    bool allBins;
    int brightChannels;
    bool dark;
    int32_t score;
    int32_t clipping;
};

void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

class ColourDistribution : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourDistribution, CountsBinsBrightAndDarkChannels)
{
    const ColourCase& c = GetParam();
    // 1000 pixels: a ramp over all levels (or the lower half), 10 bright
    // pixels on the chosen channels, 40 dark pixels.
    std::vector<uint8_t> rgb(3000, 128);
    for (int i = 0; i < 800; i++)
        for (int ch = 0; ch < 3; ch++) rgb[3 * i + ch] = uint8_t(c.allBins ? 8 + i * 240 / 800 : 8 + i * 100 / 800);
    for (int i = 800; i < 810; i++)
        for (int ch = 0; ch < c.brightChannels; ch++) rgb[3 * i + ch] = 255;
    for (int i = 900; i < 940; i++)
        for (int ch = 0; ch < 3; ch++) rgb[3 * i + ch] = c.dark ? 0 : 100;
    int32_t clipping = -1;
    EXPECT_EQ(adapt_colordistribution(rgb.data(), 1000, &clipping), c.score);
    EXPECT_EQ(clipping, c.clipping);
}

INSTANTIATE_TEST_SUITE_P(AdaptScore, ColourDistribution,
                         ::testing::Values(ColourCase{"FullRangeClippedWithBlacks", true, 3, true, 38, 1},
                                           ColourCase{"FullRangeOneChannelClipped", true, 1, true, 34, 0},
                                           ColourCase{"FullRangeNoBlacks", true, 3, false, 37 - 3 * 12, 1},
                                           ColourCase{"LowerHalf", false, 0, true, 15, 0}),
                         test_names::ByName());

TEST(AdaptScore, ClockObjectiveRewardsEdgesAndPenalisesBlack)
{
    sim::AnalogSourceConfig config;
    SimBoard b(config);
    ASSERT_TRUE(b.ok);
    // Two rows of 9 samples: 8 full swings a row, no black after the first.
    std::vector<uint8_t> image(18);
    for (int i = 0; i < 18; i++) image[size_t(i)] = (i % 9) % 2 ? 240 : 10;
    EXPECT_EQ(adapt_pll_objective(&b.g, image.data(), 9, 2), log2_fixed(8) + log2_fixed(17));
    image[4] = 0;  // one black sample and two edges still
    EXPECT_EQ(adapt_pll_objective(&b.g, image.data(), 9, 2), log2_fixed(8) + log2_fixed(17) - 2 * log2_fixed(2));
    EXPECT_EQ(adapt_pll_objective(&b.g, image.data(), 9, 0), log2_fixed(8));
}

TEST(AdaptScore, ColumnsBeyondTheWindowAreBlack)
{
    sim::AnalogSourceConfig config;
    SimBoard b(config);
    ASSERT_TRUE(b.ok);
    // 4 columns, 10 rows; only column 0 is lit. Reading past the last column
    // would see the next row's column 0.
    const int32_t w = 4, lines = 10;
    std::vector<uint8_t> image(size_t(w * lines), 0);
    for (int y = 0; y < lines; y++) image[size_t(y * w)] = 200;
    EXPECT_EQ(adapt_is_column_black(&b.g, 0, image.data(), w, lines, 12), 0);
    EXPECT_EQ(adapt_is_column_black(&b.g, 1, image.data(), w, lines, 12), 1);
    EXPECT_EQ(adapt_is_column_black(&b.g, w, image.data(), w, lines, 12), 1);
    EXPECT_EQ(adapt_is_column_black(&b.g, -1, image.data(), w, lines, 12), 1);
}

TEST(AdaptScore, StabilityAndSharpness)
{
    const uint8_t a[6] = {10, 20, 30, 40, 50, 60};
    const uint8_t c[6] = {12, 20, 27, 40, 50, 0};
    EXPECT_EQ(adapt_stability(nullptr, a, c, 6, 1), 6 * 256 - (2 + 3 + 60));
    EXPECT_EQ(adapt_stability(nullptr, a, c, 6, 2), 3 * 256 - (2 + 3 + 0));
    const uint8_t rgb[6] = {0, 0, 0, 255, 128, 100};
    EXPECT_EQ(adapt_sharpness(nullptr, rgb, 2), 1 + 1 + 0);
}

TEST(AdaptWindow, CropApplyNormalisesAndTellsAChange)
{
    ioctl_vgaparams p{};
    p.width = 1024;
    p.height = 768;
    zet_rect r{};
    EXPECT_EQ(gp_crop_apply(&p, &r, 24), 1);
    EXPECT_EQ(r.width, 1024);
    EXPECT_EQ(r.height, 768);
    EXPECT_EQ(gp_crop_apply(&p, &r, 24), 0);
    r = {3, 1, 2000, 2000};
    EXPECT_EQ(gp_crop_apply(&p, &r, 24), 1);
    EXPECT_EQ(r.x, 4);
    EXPECT_LE(r.x + r.width, 1024);
    EXPECT_LE(r.y + r.height, 768);
    EXPECT_EQ(+p.crop[0], r.x);
    EXPECT_EQ(+p.crop[2], r.width);
}

} // namespace
