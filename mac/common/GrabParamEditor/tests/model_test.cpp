// The editors' logic without a display: video-mode entries (title, equality,
// hash, orders), the single-mode editor's arithmetic (comparison,
// classification, frequency texts, recalculation inputs) and the
// capture-parameter model (ranges, values, capabilities, grab flags,
// settings, interval text, mode arrays).
#include "mac/common/Config/src/zetcom_cvt.h"
#include "mac/common/GrabParamEditor/ZetGrabParamModel.h"
#include "mac/common/GrabParamEditor/ZetVideoModeEntry.h"
#include "mac/common/GrabParamEditor/ZetVideoModeTimings.h"
#include "tobra/tests/test_names.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

// Builds a record with fixed blanking whatever the size; the porches and sync widths are those of
// the 1024x768 mode at 60 Hz, so at other sizes they are mere filler. The default Type of 0x83
// sets valid (0x01), enabled (0x02) and positive vertical sync (0x80).
vesa_videomode Mode(uint32_t freq, uint16_t w, uint16_t h, uint32_t type = 0x83)
{
    vesa_videomode m = {};
    m.VerFrequency = freq;
    m.HorAddrTime = w;
    m.VerAddrTime = h;
    m.HorFrontPorch = 48;
    m.HorSyncTime = 104;
    m.HorBackPorch = 152;
    m.VerFrontPorch = 3;
    m.VerSyncTime = 4;
    m.VerBackPorch = 23;
    m.Type = type;
    return m;
}

// Takes whole hertz and hands the formula millihertz, 60 as 60000. The formula answers 1 when it
// accepts the input; anything else is reported as a failure.
vesa_videomode Cvt(int w, int h, int hz, bool interlaced, bool reduced)
{
    const ioctl_videomode in = {w, h, hz * 1000};
    vesa_videomode out = {};
    EXPECT_EQ(zetcom_cvt(&in, interlaced, reduced, &out), 1);
    return out;
}

// ---- Entries ----------------------------------------------------------------------------

TEST(VideoModeEntry, ListsGetTheirPositionAsIndex)
{
    const vesa_videomode modes[3] = {Mode(60000, 640, 480), Mode(75000, 800, 600), Mode(60000, 1024, 768)};
    const ZetVideoModeEntryList list = ZetVideoModeEntry::videoModes(modes, 3);
    ASSERT_EQ(list.size(), 3u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(list[size_t(i)]->index(), i);
        EXPECT_EQ(std::memcmp(list[size_t(i)]->videoModeDescr(), &modes[i], sizeof modes[i]), 0);
    }
    EXPECT_TRUE(ZetVideoModeEntry::videoModes(modes, 0).empty());
    // Null with a count of 3 gives an empty list, and a null single record gives a null entry, so
    // callers can test the result rather than the input.
    EXPECT_TRUE(ZetVideoModeEntry::videoModes(nullptr, 3).empty());
    EXPECT_EQ(ZetVideoModeEntry::videoMode(nullptr, 0), nullptr);
    EXPECT_EQ(ZetVideoModeEntry::videoMode(&modes[0], 5)->title(), "640x480");
    EXPECT_EQ(ZetVideoModeEntry::videoMode(&modes[0], 5)->index(), 5);
}

TEST(VideoModeEntry, TitleStateAndRecordAccess)
{
    ZetVideoModeEntryRef e = ZetVideoModeEntry::videoMode(&VESA_STD_MODES[72], 0);
    EXPECT_EQ(e->title(), "1280x1024");
    EXPECT_TRUE(e->isValid());
    EXPECT_TRUE(e->isEnabled());
    // Both bits are needed for an enabled mode: 0x02 without 0x01 is neither valid nor enabled.
    e->videoModeDescr()->Type = 0x02;  // enabled bit without valid bit
    EXPECT_FALSE(e->isValid());
    EXPECT_FALSE(e->isEnabled());
    vesa_videomode out = {};
    e->getVideoModeDescr(&out);
    EXPECT_EQ(out.Type, 0x02u);
    e->setVideoModeDescr(nullptr);  // nothing
    e->getVideoModeDescr(nullptr);
    EXPECT_EQ(e->videoModeDescr()->HorAddrTime, 1280);
    ZetVideoModeEntryRef copy = e->copy();
    // A copy is a separate object with equal contents. The index is checked on its own because
    // isEqual ignores it.
    EXPECT_NE(copy, e);
    EXPECT_TRUE(copy->isEqual(e.get()));
    EXPECT_EQ(copy->index(), e->index());
}

TEST(VideoModeEntry, EqualityAndHashIgnoreTheIndex)
{
    const vesa_videomode m = Mode(59920, 1024, 768);
    ZetVideoModeEntryRef a = ZetVideoModeEntry::videoMode(&m, 1), b = ZetVideoModeEntry::videoMode(&m, 7);
    EXPECT_TRUE(a->isEqual(b.get()));
    EXPECT_EQ(a->hash(), b->hash());
    // 59920 is 0xEA10, which shifted gives 0xEA1000; the size gives 0x03000400; together they make
    // 0x03EA1400. The height sits above the width, so 1024x768 and 768x1024 differ.
    EXPECT_EQ(a->hash(), (59920u << 8) ^ ((768u << 16) | 1024u));
    EXPECT_FALSE(a->isEqual(nullptr));
    // Equality counts 0x04, a bit that ZetVideoModeEditor_CompareModes ignores, so the two
    // comparisons cannot stand in for each other.
    b->videoModeDescr()->Type ^= 0x04;
    EXPECT_FALSE(a->isEqual(b.get()));
    // The hash is computed in 32 bits: the frequency's top byte falls out.
    vesa_videomode big = m;
    big.VerFrequency = 0xFF000001u;
    EXPECT_EQ(ZetVideoModeEntry::videoMode(&big, 0)->hash(), (1u << 8) ^ ((768u << 16) | 1024u));
}

// The expected value is for a against b: -1 puts a first, 0 calls them equal, 1 puts b first.
struct OrderCase {
    const char* name;
    const char* selector;
    vesa_videomode a;
    vesa_videomode b;
    int expected;
};

void PrintTo(const OrderCase& c, std::ostream* os)
{
    *os << c.name;
}

class EntryOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(EntryOrder, ComparesAsItsSelectorSays)
{
    const OrderCase& c = GetParam();
    const ZetVideoModeEntry::Comparison cmp = ZetVideoModeEntry::comparisonNamed(c.selector);
    ASSERT_NE(cmp, nullptr);
    // The indices differ, so a case that expects 0 also shows that the index takes no part in the
    // order.
    ZetVideoModeEntry a(c.a, 0), b(c.b, 1);
    EXPECT_EQ((a.*cmp)(b), c.expected);
    // Asked the other way round the answer must change sign, as sorting with this order requires.
    EXPECT_EQ((b.*cmp)(a), -c.expected);
}

vesa_videomode With(vesa_videomode m, uint16_t vesa_videomode::*field, uint16_t v)
{
    m.*field = v;
    return m;
}

const vesa_videomode kBase = Mode(60000, 1024, 768);

// 59940 with the interlaced bit 0x20 in 0xA3 counts fields: compareVFreq: halves it to 29970,
// below 30000, while compare: takes the stored 59940 and says the opposite. compare: asks for the
// enabled bit first, so 85 Hz at 1920x1080 comes before the disabled 640x480 of Type 0x81; width
// outranks height, 800x1200 coming before 1024x768. With all else equal the Type word decides as a
// plain number: 0x83 is above 0x43. Negative polarity sorts before positive, so 0x43 and 0x83
// change places between the two sync orders.
INSTANTIATE_TEST_SUITE_P(
    Selectors, EntryOrder,
    testing::Values(
        // An interlaced mode of 59940 field rate: frame rate 29970.
        OrderCase{"VFreqUsesTheFrameRateOfInterlacedModes", "compareVFreq:", Mode(59940, 1920, 1080, 0xA3),
                  Mode(30000, 1920, 1080), -1},
        OrderCase{"CompareUsesTheStoredFrequency", "compare:", Mode(59940, 1920, 1080, 0xA3), Mode(30000, 1920, 1080),
                  1},
        OrderCase{"CompareEnabledBeforeDisabled", "compare:", Mode(85000, 1920, 1080), Mode(60000, 640, 480, 0x81), -1},
        OrderCase{"CompareWidthBeforeHeight", "compare:", Mode(60000, 800, 1200), Mode(60000, 1024, 768), -1},
        OrderCase{"CompareTypeWordLast", "compare:", Mode(60000, 1024, 768, 0x83), Mode(60000, 1024, 768, 0x43), 1},
        OrderCase{"ComparePorchesAfterFrequency", "compare:", With(kBase, &vesa_videomode::VerBackPorch, 1), kBase, -1},
        OrderCase{"TitleWidthThenHeight", "compareTitle:", Mode(60000, 1024, 600), Mode(60000, 1024, 768), -1},
        OrderCase{"TitleIgnoresFrequency", "compareTitle:", Mode(85000, 1024, 768), Mode(60000, 1024, 768), 0},
        OrderCase{"ProgressiveBeforeInterlaced", "compareInterlaced:", Mode(60000, 1, 1, 0x83), Mode(60000, 1, 1, 0xA3),
                  -1},
        OrderCase{"NegativeHSyncFirst", "compareHSyncPolarity:", Mode(1, 1, 1, 0x83), Mode(1, 1, 1, 0x43), -1},
        OrderCase{"NegativeVSyncFirst", "compareVSyncPolarity:", Mode(1, 1, 1, 0x43), Mode(1, 1, 1, 0x83), -1},
        OrderCase{"HFrontPorch", "compareHFrontPorch:", With(kBase, &vesa_videomode::HorFrontPorch, 9), kBase, -1},
        OrderCase{"HSyncTime", "compareHSyncTime:", With(kBase, &vesa_videomode::HorSyncTime, 200), kBase, 1},
        OrderCase{"HBackPorch", "compareHBackPorch:", kBase, kBase, 0},
        OrderCase{"VFrontPorch", "compareVFrontPorch:", With(kBase, &vesa_videomode::VerFrontPorch, 1), kBase, -1},
        OrderCase{"VSyncTime", "compareVSyncTime:", With(kBase, &vesa_videomode::VerSyncTime, 10), kBase, 1},
        OrderCase{"VBackPorch", "compareVBackPorch:", With(kBase, &vesa_videomode::VerBackPorch, 40), kBase, 1}),
    test_names::ByName());

// The colon is part of the name: "compare:" exists, "compare" does not. An unknown name gives
// null, which a caller has to test before using it.
TEST(VideoModeEntry, UnknownSelectorHasNoOrder)
{
    EXPECT_EQ(ZetVideoModeEntry::comparisonNamed("compareNothing:"), nullptr);
    EXPECT_EQ(ZetVideoModeEntry::comparisonNamed("compare"), nullptr);
}

// ---- Single-mode editor arithmetic ----------------------------------------------------------

TEST(VideoModeTimings, CompareModesTellsIdenticalFromDifferingInIgnoredBits)
{
    const vesa_videomode a = VESA_STD_MODES[45];
    vesa_videomode b = a;
    // The result has three values: 1 for identical records, -1 for a difference in ignored Type
    // bits alone and 0 for a real difference or a null record.
    EXPECT_EQ(ZetVideoModeEditor_CompareModes(&a, &b), 1);
    // 0x01, 0x04, 0x08 and 0x10 are the ignored bits; 0x1D flips all four at once.
    for (uint32_t bit : {0x01u, 0x04u, 0x08u, 0x10u, 0x1Du}) {
        b = a;
        b.Type ^= bit;
        EXPECT_EQ(ZetVideoModeEditor_CompareModes(&a, &b), -1) << "bit " << bit;
    }
    for (uint32_t bit : {0x02u, 0x20u, 0x40u, 0x80u, 0x100u}) {
        b = a;
        b.Type ^= bit;
        EXPECT_EQ(ZetVideoModeEditor_CompareModes(&a, &b), 0) << "bit " << bit;
    }
    b = a;
    b.VerFrequency++;
    EXPECT_EQ(ZetVideoModeEditor_CompareModes(&a, &b), 0);
    b = a;
    b.VerBackPorch++;
    EXPECT_EQ(ZetVideoModeEditor_CompareModes(&a, &b), 0);
    EXPECT_EQ(ZetVideoModeEditor_CompareModes(nullptr, &b), 0);
    EXPECT_EQ(ZetVideoModeEditor_CompareModes(&a, nullptr), 0);
}

struct ClassifyCase {
    const char* name;
    vesa_videomode mode;
    ZetTimingKind kind;
};

void PrintTo(const ClassifyCase& c, std::ostream* os)
{
    *os << c.name;
}

class Classify : public testing::TestWithParam<ClassifyCase> {};

TEST_P(Classify, ModeOpensInItsForm)
{
    EXPECT_EQ(ZetVideoModeEditor_Classify(GetParam().mode), GetParam().kind);
}

// XOR turns a set bit off and a clear one on: a mode from Cvt has 0x02 set, so flipping it
// disables the mode, while flipping 0x100 adds the swap bit.
vesa_videomode TypeFlipped(vesa_videomode m, uint32_t bits)
{
    m.Type ^= bits;
    return m;
}

// In step with the bits that the mode comparison ignores, 0x04 and 0x10 leave the kind alone,
// while 0x02 and 0x100 make the mode custom. A zero width or frequency gives the formula nothing
// to match. 0xFFFFFFFF rounds up to 4294968 Hz, and that times 1000 is 4294968000, past 32 bits; a
// wrapped product must not make such a mode look standard.
INSTANTIATE_TEST_SUITE_P(
    Modes, Classify,
    testing::Values(
        ClassifyCase{"DefaultModeIsStandard", ZetVideoModeEditor_DefaultMode(), kZetTimingsStandard},
        ClassifyCase{"TableMode45IsStandard", VESA_STD_MODES[45], kZetTimingsStandard},
        ClassifyCase{"ReducedBlanking1280x720", Cvt(1280, 720, 60, false, true), kZetTimingsReducedBlanking},
        ClassifyCase{"ReducedBlankingWithoutEnabledBitIsCustom", TypeFlipped(Cvt(1280, 720, 60, false, true), 0x02),
                     kZetTimingsCustom},
        ClassifyCase{"ReducedBlankingWithSwapFieldsIsCustom", TypeFlipped(Cvt(1280, 720, 60, false, true), 0x100),
                     kZetTimingsCustom},
        ClassifyCase{"SupportedBitStillStandard", TypeFlipped(Cvt(1280, 720, 60, false, true), 0x04),
                     kZetTimingsReducedBlanking},
        ClassifyCase{"DigitalBitStillStandard", TypeFlipped(Cvt(1280, 720, 60, false, true), 0x10),
                     kZetTimingsReducedBlanking},
        ClassifyCase{"InterlacedStandard", Cvt(1920, 1080, 30, true, false), kZetTimingsStandard},
        ClassifyCase{"DmtVgaIsCustom", VESA_STD_MODES[18], kZetTimingsCustom},
        ClassifyCase{"ZeroWidthIsCustom", Mode(60000, 0, 768), kZetTimingsCustom},
        ClassifyCase{"ZeroFrequencyIsCustom", Mode(0, 1024, 768), kZetTimingsCustom},
        ClassifyCase{"HugeFrequencyIsCustom", Mode(0xFFFFFFFFu, 1024, 768), kZetTimingsCustom}),
    test_names::ByName());

TEST(VideoModeTimings, DefaultModeIsCvtVgaAt60)
{
    const vesa_videomode want = Cvt(640, 480, 60, false, false);
    const vesa_videomode got = ZetVideoModeEditor_DefaultMode();
    EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0);
    EXPECT_EQ(got.Type, 0x83u);
}

TEST(VideoModeTimings, FrameRateRoundsUpToWholeHertz)
{
    EXPECT_EQ(ZetVideoModeEditor_FrameRateHz(Mode(59940, 1, 1, 0xA3)), 30u);  // 29970 mHz frames
    // 59920 mHz is the actual rate of a mode asked for at 60 Hz, and rounding up finds the 60
    // again. An exact 60000 must stay 60, and 60001 already gives 61.
    EXPECT_EQ(ZetVideoModeEditor_FrameRateHz(Mode(59920, 1, 1)), 60u);
    EXPECT_EQ(ZetVideoModeEditor_FrameRateHz(Mode(60000, 1, 1)), 60u);
    EXPECT_EQ(ZetVideoModeEditor_FrameRateHz(Mode(60001, 1, 1)), 61u);
    // Adding 999 before dividing would wrap in 32 bits here and give 0; the right answer is
    // 4294967.295 rounded up.
    EXPECT_EQ(ZetVideoModeEditor_FrameRateHz(Mode(0xFFFFFFFFu, 1, 1)), 4294968u);
}

TEST(VideoModeTimings, ExactFrequencyUsesNoMoreDecimalsThanNeeded)
{
    // Trailing zeros go, but zeros right after the point stay: 59050 is 59.05 and 5 is 0.005.
    const std::pair<uint32_t, const char*> cases[] = {{60000, "60"},    {59900, "59.9"},  {59940, "59.94"},
                                                      {59050, "59.05"}, {75029, "75.029"}, {0, "0"},
                                                      {5, "0.005"},     {0xFFFFFFFFu, "4294967.295"}};
    for (const auto& [mHz, text] : cases) EXPECT_EQ(ZetVideoModeEditor_ExactFrequency(mHz), text) << mHz;
}

struct ParseCase {
    const char* name;
    const char* text;
    bool ok;
    uint32_t mHz;
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << test_names::Quoted(c.text);
}

class ParseFrequency : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseFrequency, ExactFrequencyInMillihertz)
{
    const ParseCase& c = GetParam();
    // 12345 marks the output as untouched: a refused text must not write to it.
    uint32_t mHz = 12345;
    EXPECT_EQ(ZetVideoModeEditor_ParseFrequency(c.text, &mHz), c.ok);
    EXPECT_EQ(mHz, c.ok ? c.mHz : 12345u);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseFrequency,
    testing::Values(ParseCase{"WholeHertz", "60", true, 60000}, ParseCase{"Hundredths", "59.94", true, 59940},
                    ParseCase{"Thousandths", "75.029", true, 75029}, ParseCase{"WhiteSpace", "  75.029 \t", true, 75029},
                    ParseCase{"RoundsUp", "59.9405", true, 59941}, ParseCase{"RoundsDown", "59.94049", true, 59940},
                    ParseCase{"ManyDigits", "59.940499999999999", true, 59940},
                    ParseCase{"OnlyFraction", ".5", true, 500}, ParseCase{"TrailingPoint", "60.", true, 60000},
                    ParseCase{"SmallestRoundsToOne", "0.0005", true, 1},
                    ParseCase{"Largest", "4294967.295", true, 0xFFFFFFFFu},
                    ParseCase{"JustAboveLargest", "4294967.2955", false, 0},
                    ParseCase{"TooLarge", "4294968", false, 0}, ParseCase{"FarTooLarge", "99999999999999999999", false, 0},
                    ParseCase{"Zero", "0", false, 0}, ParseCase{"ZeroAfterRounding", "0.0004", false, 0},
                    ParseCase{"Empty", "", false, 0}, ParseCase{"Point", ".", false, 0},
                    ParseCase{"Letters", "abc", false, 0}, ParseCase{"Comma", "59,94", false, 0},
                    ParseCase{"Negative", "-60", false, 0}, ParseCase{"Unit", "60Hz", false, 0},
                    ParseCase{"Exponent", "6e1", false, 0}, ParseCase{"TwoPoints", "59.9.4", false, 0}),
    test_names::ByName());

// Reads as far as the digits go and gives 0 if there are none, so an empty or wrong text counts as
// 0. Values too big for 32 bits stop at the limits instead of wrapping.
TEST(VideoModeTimings, IntValueReadsTheLeadingNumberAsTextFieldsDo)
{
    EXPECT_EQ(ZetVideoModeEditor_IntValue("  42abc"), 42);
    EXPECT_EQ(ZetVideoModeEditor_IntValue("-7"), -7);
    EXPECT_EQ(ZetVideoModeEditor_IntValue("+5"), 5);
    EXPECT_EQ(ZetVideoModeEditor_IntValue("abc"), 0);
    EXPECT_EQ(ZetVideoModeEditor_IntValue(""), 0);
    EXPECT_EQ(ZetVideoModeEditor_IntValue("59.94"), 59);
    EXPECT_EQ(ZetVideoModeEditor_IntValue("99999999999999999999"), INT32_MAX);
    EXPECT_EQ(ZetVideoModeEditor_IntValue("-99999999999999999999"), INT32_MIN);
}

TEST(VideoModeTimings, StandardInputRoundsAndFloors)
{
    auto expect = [](ioctl_videomode m, int w, int h, int f) {
        EXPECT_EQ(m.width, w);
        EXPECT_EQ(m.height, h);
        EXPECT_EQ(m.vfreq, f);
    };
    expect(ZetVideoModeEditor_StandardInput(1366, 767, 60), 1368, 768, 60000);
    // The floors are 160 x 120 at 10 Hz: 100, 100 and 5 give 160, 120 and 10000 mHz. Zero and
    // negative input lands there too.
    expect(ZetVideoModeEditor_StandardInput(100, 100, 5), 160, 120, 10000);
    expect(ZetVideoModeEditor_StandardInput(0, -5, -60), 160, 120, 10000);
    // Rounding up and multiplying by 1000 would both overflow here, so each result stops at
    // INT32_MAX.
    expect(ZetVideoModeEditor_StandardInput(INT32_MAX, INT32_MAX, INT32_MAX), INT32_MAX, INT32_MAX, INT32_MAX);
}

TEST(VideoModeTimings, ActiveAreaRoundsUpInsideSixteenBits)
{
    uint16_t v = 7;
    // The second argument is the step to round up to: with 4, 1366 goes to 1368 and 100 stays;
    // with 2, 767 goes to 768.
    EXPECT_TRUE(ZetVideoModeEditor_ActiveArea(1366, 4, &v));
    EXPECT_EQ(v, 1368);
    EXPECT_TRUE(ZetVideoModeEditor_ActiveArea(100, 4, &v));
    EXPECT_EQ(v, 100);
    EXPECT_TRUE(ZetVideoModeEditor_ActiveArea(767, 2, &v));
    EXPECT_EQ(v, 768);
    EXPECT_TRUE(ZetVideoModeEditor_ActiveArea(65532, 4, &v));
    EXPECT_EQ(v, 65532);
    // Set afresh because the calls above wrote to it; the last line then shows that none of the
    // four refusals did.
    v = 7;
    EXPECT_FALSE(ZetVideoModeEditor_ActiveArea(0, 4, &v));
    EXPECT_FALSE(ZetVideoModeEditor_ActiveArea(-4, 4, &v));
    EXPECT_FALSE(ZetVideoModeEditor_ActiveArea(65536, 2, &v));
    EXPECT_FALSE(ZetVideoModeEditor_ActiveArea(65533, 4, &v));  // would be 65536
    EXPECT_EQ(v, 7);
}

// ---- Capture-parameter model -------------------------------------------------------------------

TEST(GrabParamModel, DefaultRangesWithoutValidBits)
{
    // With no valid bit set, the zeros in the record are not a range; the built-in limits apply.
    const zet_adjustment_range none = {};
    const std::pair<ZetAdjustment, ZetAdjustLimits> cases[] = {
        {kZetAdjustHShift, {-100, 100}}, {kZetAdjustVShift, {-80, 80}}, {kZetAdjustOffset, {0, 63}},
        {kZetAdjustGain, {0, 255}},      {kZetAdjustPhase, {0, 31}},    {kZetAdjustPll, {-100, 100}}};
    for (const auto& [a, want] : cases) {
        const ZetAdjustLimits got = ZetGrabParam_Limits(none, a);
        EXPECT_EQ(got.min, want.min) << a;
        EXPECT_EQ(got.max, want.max) << a;
    }
}

TEST(GrabParamModel, RangePairsUsedByTheirValidBit)
{
    zet_adjustment_range r = {};
    r.valid_flags = 0x04 | 0x10;  // offset and gain share a bit; PLL
    r.hshift_min = -5, r.hshift_max = 5;
    r.offset_min = 1, r.offset_max = 50;
    r.gain_min = 2, r.gain_max = 200;
    r.pll_min = -30, r.pll_max = 40;
    EXPECT_EQ(ZetGrabParam_Limits(r, kZetAdjustHShift).max, 100);  // bit 0x01 clear
    EXPECT_EQ(ZetGrabParam_Limits(r, kZetAdjustOffset).max, 50);
    EXPECT_EQ(ZetGrabParam_Limits(r, kZetAdjustGain).min, 2);
    EXPECT_EQ(ZetGrabParam_Limits(r, kZetAdjustPll).min, -30);
    EXPECT_EQ(ZetGrabParam_Clamp(500, {-5, 5}), 5);
    EXPECT_EQ(ZetGrabParam_Clamp(-500, {-5, 5}), -5);
    EXPECT_EQ(ZetGrabParam_Clamp(3, {10, 0}), 10);  // a swapped device range gives its minimum
}

TEST(GrabParamModel, OffsetAndGainAreStoredTogetherInAllChannels)
{
    ioctl_setparams gp = {};
    gp.offset_r = 10, gp.offset_g = 20, gp.offset_b = 31;
    EXPECT_EQ(ZetGrabParam_Value(gp, kZetAdjustOffset), 20);
    const zet_adjustment_range none = {};
    // Offset and gain share flag 0x04, so setting one makes both manual. The last argument carries
    // the partner's value, here a gain of 100, and is stored in the same step; otherwise the flag
    // would cover a gain that was never set.
    EXPECT_EQ(ZetGrabParam_SetValue(&gp, none, kZetAdjustOffset, 25, 100), 25);
    EXPECT_EQ(gp.flags, 0x04u);
    EXPECT_EQ((std::vector<int>{gp.offset_r, gp.offset_g, gp.offset_b, gp.gain_r, gp.gain_g, gp.gain_b}),
              (std::vector<int>{25, 25, 25, 100, 100, 100}));
    // Now the roles are reversed: 300 is the gain, held to 255, and 25 is the offset that goes
    // along.
    EXPECT_EQ(ZetGrabParam_SetValue(&gp, none, kZetAdjustGain, 300, 25), 255);
    EXPECT_EQ(gp.gain_b, 255);
    EXPECT_EQ(gp.offset_b, 25);
    EXPECT_EQ(ZetGrabParam_SetValue(&gp, none, kZetAdjustHShift, -500, 0), -100);
    EXPECT_EQ(gp.hshift, -100);
    EXPECT_EQ(gp.flags, 0x05u);
    // A device range beyond a byte is held to the byte the record keeps.
    zet_adjustment_range wide = {};
    wide.valid_flags = 0x02;
    wide.phase_min = 0, wide.phase_max = 1000;
    EXPECT_EQ(ZetGrabParam_SetValue(&gp, wide, kZetAdjustPhase, 700, 0), 700);
    EXPECT_EQ(gp.phase, 255);
    // Taking offset off manual takes gain with it, through the shared flag; the phase flag stays.
    ZetGrabParam_SetManual(&gp, kZetAdjustOffset, false);
    EXPECT_FALSE(ZetGrabParam_IsManual(gp, kZetAdjustGain));
    EXPECT_TRUE(ZetGrabParam_IsManual(gp, kZetAdjustPhase));
}

TEST(GrabParamModel, HsyncThresholdAloneBringsBothThresholdBits)
{
    // 0x1000 brings 0x2000 along unless 0x40 is set too: 0x1001 becomes 0x3001, but 0x1040 stays
    // as it is.
    EXPECT_EQ(ZetGrabParam_EffectiveCaps(0x1000), 0x3000u);
    EXPECT_EQ(ZetGrabParam_EffectiveCaps(0x1001), 0x3001u);
    EXPECT_EQ(ZetGrabParam_EffectiveCaps(0x1040), 0x1040u);
    EXPECT_EQ(ZetGrabParam_EffectiveCaps(0x3000), 0x3000u);
    EXPECT_EQ(ZetGrabParam_EffectiveCaps(0x0040), 0x0040u);
    EXPECT_EQ(ZetGrabParam_EffectiveCaps(0), 0u);
}

struct EnablesCase {
    const char* name;
    uint32_t caps;  // before the effective word is taken
    // wide, yCrCb, swap, offsetGain, noise, digital, format, sync, hsync, vsync, page
    bool e[11];
};

void PrintTo(const EnablesCase& c, std::ostream* os)
{
    *os << c.name;
}

class CapabilityTable : public testing::TestWithParam<EnablesCase> {};

TEST_P(CapabilityTable, EnablesTheGroupsTheWordAllows)
{
    const EnablesCase& c = GetParam();
    const ZetGrabParamEnables e = ZetGrabParam_Enables(ZetGrabParam_EffectiveCaps(c.caps));
    // The order has to match both kNames and the column list in EnablesCase, or a failure would
    // blame the wrong control.
    const bool got[11] = {e.wideVideoMode, e.yCrCb,     e.swapFields, e.offsetGain, e.noiseFilter,   e.digitalMode,
                          e.videoFormat,   e.syncLevel, e.hsyncLevel, e.vsyncLevel, e.videoModesPage};
    static const char* const kNames[11] = {"wide", "YCrCb", "swap", "offset/gain", "noise", "digital",
                                           "format", "sync", "hsync", "vsync", "page"};
    for (int i = 0; i < 11; i++) EXPECT_EQ(got[i], c.e[i]) << kNames[i];
    EXPECT_EQ(e.phasePll, e.offsetGain);
}

// 0x1000 alone becomes 0x3000, yet without 0x40 neither level control comes on. With 0x40 the word
// stays as given: 0x1041 enables the horizontal level only, 0x3041 both, 0x41 neither, though the
// sync group itself is on in all three. 0x01 alone, or with 0x08, keeps YCrCb and swapped fields
// off; 0x01 with 0x20, 0x40 or 0x06 turns them on. 0x200 brings swapped fields and the video
// format without the modes page.
INSTANTIATE_TEST_SUITE_P(
    Words, CapabilityTable,
    testing::Values(
        EnablesCase{"AnalogOnly", 0x01, {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
        EnablesCase{"AnalogAndKeyboard", 0x09, {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
        EnablesCase{"AnalogAndNoiseFilter", 0x21, {1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 1}},
        EnablesCase{"HsyncThresholdAlone", 0x1000, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        EnablesCase{"SyncGroupHorizontalOnly", 0x1041, {1, 1, 1, 1, 0, 0, 0, 1, 1, 0, 1}},
        EnablesCase{"SyncGroupBothLevels", 0x3041, {1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1}},
        EnablesCase{"SyncGroupWithoutLevels", 0x41, {1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1}},
        EnablesCase{"VideoInputOnly", 0x200, {0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}},
        EnablesCase{"DigitalDetection", 0x07, {1, 1, 1, 1, 0, 1, 0, 0, 0, 0, 1}},
        EnablesCase{"Nothing", 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        EnablesCase{"Everything", 0xFFFFFFFF, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}),
    test_names::ByName());

TEST(GrabParamModel, AnalogControlsNeedAnAnalogInputWithoutDigitalSignal)
{
    vesa_videomode current = {};
    EXPECT_TRUE(ZetGrabParam_NeedVgaControls(0x01, current));
    EXPECT_FALSE(ZetGrabParam_NeedVgaControls(0x200, current));
    // 0x10 marks a digital signal; with it the controls go even though the input can take analog.
    current.Type = 0x10 | 0x03;
    EXPECT_FALSE(ZetGrabParam_NeedVgaControls(0x01, current));
}

TEST(GrabParamModel, GrabFlagClickMakesTheFlagsValidFromNone)
{
    ioctl_setparams gp = {};
    gp.grab_flags = 0xFFFFu;  // not valid yet: dropped
    ZetGrabParam_SetGrabFlag(&gp, ZET_GRAB_FLAG_WIDE_MODE, true);
    EXPECT_EQ(gp.flags, ZET_PARAMS_GRAB_FLAGS);
    EXPECT_EQ(gp.grab_flags, ZET_GRAB_FLAG_WIDE_MODE);
    EXPECT_EQ(gp.grab_flags_mask, ZET_GRAB_FLAG_WIDE_MODE);
    // Switching off clears the flag but still sets its mask bit: the choice is then an explicit
    // off rather than no choice.
    ZetGrabParam_SetGrabFlag(&gp, ZET_GRAB_FLAG_YCRCB, false);
    EXPECT_EQ(gp.grab_flags, ZET_GRAB_FLAG_WIDE_MODE);
    EXPECT_EQ(gp.grab_flags_mask, ZET_GRAB_FLAG_WIDE_MODE | ZET_GRAB_FLAG_YCRCB);
    ZetGrabParam_SetGrabFlag(&gp, ZET_GRAB_FLAG_SWAP_FIELDS, true);
    EXPECT_TRUE(ZetGrabParam_GrabFlagShown(gp, 0x01, ZET_GRAB_FLAG_WIDE_MODE));
    EXPECT_FALSE(ZetGrabParam_GrabFlagShown(gp, 0x200, ZET_GRAB_FLAG_WIDE_MODE));  // no analog input
    // A flag shows as on only if its bit is set in both words; here the mask has it and grab_flags
    // does not.
    EXPECT_FALSE(ZetGrabParam_GrabFlagShown(gp, 0x01, ZET_GRAB_FLAG_YCRCB));
    EXPECT_TRUE(ZetGrabParam_GrabFlagShown(gp, 0, ZET_GRAB_FLAG_SWAP_FIELDS));  // no capability test
    // Set in grab_flags but not in the mask: off.
    gp.grab_flags |= ZET_GRAB_FLAG_YCRCB;
    gp.grab_flags_mask &= ~ZET_GRAB_FLAG_YCRCB;
    EXPECT_FALSE(ZetGrabParam_GrabFlagShown(gp, 0x01, ZET_GRAB_FLAG_YCRCB));
}

TEST(GrabParamModel, ChoicesThresholdsAndIntervalChangeOnlyWhenValidAndNew)
{
    int32_t v = 2;
    // Valid choices run from 0 to the count minus 1, so 6 of 6 is one too far. Choosing the
    // current value returns false: true means changed, not accepted.
    EXPECT_FALSE(ZetGrabParam_SetChoice(&v, 6, 6));
    EXPECT_FALSE(ZetGrabParam_SetChoice(&v, -1, 6));
    EXPECT_FALSE(ZetGrabParam_SetChoice(&v, 2, 6));
    EXPECT_TRUE(ZetGrabParam_SetChoice(&v, 5, 6));
    EXPECT_EQ(v, 5);

    int32_t level = 128;
    // Levels are kept as 0 to 255 but the field shows them less 128, so field -128 is level 0 and
    // field 200 gives 328, held to 255.
    EXPECT_TRUE(ZetGrabParam_SetSyncLevel(&level, -128 + 128));  // field -128
    EXPECT_EQ(level, 0);
    EXPECT_TRUE(ZetGrabParam_SetSyncLevel(&level, 200 + 128));  // field 200
    EXPECT_EQ(level, 255);
    EXPECT_FALSE(ZetGrabParam_SetSyncLevel(&level, 1000));
    EXPECT_TRUE(ZetGrabParam_SetSyncLevel(&level, INT64_MIN));
    EXPECT_EQ(level, 0);

    uint32_t t = 120000;
    EXPECT_TRUE(ZetGrabParam_SetTuneInterval(&t, 2.5));
    EXPECT_EQ(t, 2500u);
    // 1.234 * 1000 is 1233.99...: rounded, not truncated.
    EXPECT_TRUE(ZetGrabParam_SetTuneInterval(&t, 1.234));
    EXPECT_EQ(t, 1234u);
    EXPECT_FALSE(ZetGrabParam_SetTuneInterval(&t, 1.234));
    // 0.0004 times 1000 is 0.4 and rounds to 0, so it is refused like 0 itself. NaN has to be
    // caught before the conversion to an integer, which C++ leaves undefined for it.
    for (double ignored : {0.0, -1.0, 0.0004, std::nan("")}) EXPECT_FALSE(ZetGrabParam_SetTuneInterval(&t, ignored));
    EXPECT_EQ(t, 1234u);
    EXPECT_TRUE(ZetGrabParam_SetTuneInterval(&t, 1e12));
    EXPECT_EQ(t, UINT32_MAX);
    EXPECT_FALSE(ZetGrabParam_SetTuneInterval(&t, std::numeric_limits<double>::infinity()));  // the same, held
    EXPECT_EQ(t, UINT32_MAX);
}

TEST(GrabParamModel, IntervalTextHasNoMoreDecimalsThanNeeded)
{
    const std::pair<uint32_t, const char*> cases[] = {{120000, "120"}, {2500, "2.5"},      {1234, "1.234"},
                                                      {1230, "1.23"},  {5, "0.005"},       {0, "0"},
                                                      {100, "0.1"},    {UINT32_MAX, "4294967.295"}};
    for (const auto& [t, text] : cases) EXPECT_EQ(ZetGrabParam_FormatTuneInterval(t, "."), text) << t;
    // The separator is the caller's; only the point changes with it, not the digits.
    EXPECT_EQ(ZetGrabParam_FormatTuneInterval(2500, ","), "2,5");
}

TEST(GrabParamModel, ModeArraysFollowTheListAndKeepAtMostTheCap)
{
    std::vector<vesa_videomode> modes;
    for (uint16_t i = 0; i < 9; i++) modes.push_back(Mode(60000 + i, 640 + i, 480));
    const ZetVideoModeEntryList list = ZetVideoModeEntry::videoModes(modes.data(), 9);
    vesa_videomode* array = nullptr;
    int32_t count = 0;
    ZetGrabParam_StoreModes(&array, &count, list, ZET_MAX_CUSTOM_MODES);
    ASSERT_EQ(count, 8);
    for (int i = 0; i < 8; i++) EXPECT_EQ(array[i].HorAddrTime, 640 + i);
    // A negative cap means no limit. The same pair goes in again, so the nine modes replace the
    // eight.
    ZetGrabParam_StoreModes(&array, &count, list, -1);
    EXPECT_EQ(count, 9);

    // One entry written at its slot; an index outside writes every slot.
    list[3]->videoModeDescr()->Type = 0x81;
    list[4]->videoModeDescr()->Type = 0x81;
    ZetGrabParam_StoreModeAt(array, count, list, 3);
    EXPECT_EQ(array[3].Type, 0x81u);
    EXPECT_EQ(array[4].Type, 0x83u);
    ZetGrabParam_StoreModeAt(array, count, list, 99);
    EXPECT_EQ(array[4].Type, 0x81u);
    // A shorter array than the list: only its slots.
    list[1]->videoModeDescr()->Type = 0x81;
    // Index 5 exists in the list but not in an array of 2, so it counts as outside and both slots
    // are written.
    ZetGrabParam_StoreModeAt(array, 2, list, 5);
    EXPECT_EQ(array[1].Type, 0x81u);
    ZetGrabParam_StoreModeAt(nullptr, 2, list, 1);

    // An empty list resets the pair to null and 0, so nothing points at the old modes afterwards.
    ZetGrabParam_StoreModes(&array, &count, ZetVideoModeEntryList(), 8);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(count, 0);
}

} // namespace
