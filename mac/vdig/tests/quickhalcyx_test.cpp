// The QuickTime digitizer component through its dispatcher: the range
// tables with their markers and can-do answers, the fixed answers of the
// simple selectors, inputs and their selection, detection with the
// resolution policies and the detection-failed state, digitizer rectangle
// and information, brightness and contrast, the image description, the
// compression set-up, the compression list and the data rate.
#include "vdig_test_env.h"

#include <set>

#include "grabber/imbrex.h"
#include "grabber/imbrex_usb.h"

namespace {

using vdig_test::PascalText;
using vdig_test::VdigEnv;

// ---------------------------------------------------------------------------
// Range dispatch over tables of our own.

int32_t gCalls = 0;
// Takes only the instance storage, so its table row matches a call with no parameters, which is
// what the selector loop below sends.
ComponentResult Eleven(void*)
{
    gCalls++;
    return 11;
}
// Takes two parameters besides the storage and answers through the second, so a right value in the
// caller's variable proves that both slots were unpacked in order.
ComponentResult Sum(void*, int16_t a, int32_t* out)
{
    gCalls++;
    *out = a + 1;
    return 0;
}

// Covers the kinds of row a table can hold and the selectors on both sides of the tables. The
// can-do answer and the dispatch result are checked side by side because both must read the same
// row.
TEST(RangeDispatchTest, RowsMarkersAndSelectorsOutsideTheTablesAnswerByTheTable)
{
    // This table serves the negative selectors: with four rows, row 0 is selector -4 and row 3 is
    // selector -1. A null routine and the unimplemented marker must give the same answer.
    const ComponentRoutineRow first[4] = {
        {ComponentCall<&Eleven>::Call, ComponentCall<&Eleven>::procInfo},  // -4
        {kComponentRoutineUnimplemented, 0},                               // -3
        {kComponentRoutineNoOp, 0},                                        // -2
        {nullptr, 0},                                                      // -1
    };
    const ComponentRoutineRow second[3] = {
        {ComponentCall<&Sum>::Call, ComponentCall<&Sum>::procInfo},  // 0
        {nullptr, 0},                                                // 1
        {kComponentRoutineNoOp, 0},                                  // 2
    };
    // Each range carries its row count, 4 and 3, and so the tables cover -4 to -1 and 0 to 2. A
    // count that doesn't match its array would shift the negative selectors or read past the rows.
    const ComponentRange ranges[2] = {{4, first}, {3, second}};
    struct Case {
        int16_t selector;
        bool canDo;
        ComponentResult result;  // of a call without parameters
    };
    // Selector 0 is the one row where the two columns seem to disagree: it has a routine, so
    // can-do is true, but a call with no parameters doesn't fit Sum and is refused with -2201. A
    // no-op row counts as implemented and answers 0.
    const Case cases[] = {
        {-5, false, -2201}, {-4, true, 11},     {-3, false, -2201}, {-2, true, 0},      {-1, false, -2201},
        {0, true, -2201},   {1, false, -2201},  {2, true, 0},       {3, false, -2201},  {100, false, -2201},
        {127, false, -2201}, {128, false, -2201}, {130, false, -2201}, {INT16_MAX, false, -2201},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(zet_can_do(ranges, c.selector), c.canDo) << c.selector;
        ComponentParameters p{};
        p.what = c.selector;
        EXPECT_EQ(zet_dispatch(ranges, &p, nullptr, kDigiNotImplemented), c.result) << c.selector;
        // The last argument is the code returned for a refusal, so the same selector must give
        // badComponentSelector here. Results that come from a routine or a no-op row, such as 11
        // and 0, must pass through unchanged.
        EXPECT_EQ(zet_dispatch(ranges, &p, nullptr, badComponentSelector),
                  c.result == kDigiNotImplemented ? badComponentSelector : c.result)
            << c.selector;
    }
    // Selector 0 with its two parameters reaches the routine.
    gCalls = 0;
    int32_t out = 0;
    ComponentParameters p{};
    p.what = 0;
    // Two parameters take two slots of eight bytes each. The size has to fit the routine's
    // signature, otherwise the dispatcher refuses the call before Sum runs.
    p.paramSize = 16;
    p.params[0] = qt_detail::ToSlot(int16_t(-3));
    p.params[1] = qt_detail::ToSlot(&out);
    EXPECT_EQ(zet_dispatch(ranges, &p, nullptr, kDigiNotImplemented), 0);
    // The argument -3 must keep its sign on the way through the 64-bit slot: -3 + 1 = -2.
    EXPECT_EQ(out, -2);
    EXPECT_EQ(gCalls, 1);
}

// ---------------------------------------------------------------------------

class ComponentTest : public VdigEnv {};

// The selectors the component must claim. The next test treats a number absent from this set, such
// as 0, 6 or 22, as one that must be refused, so adding a selector to the component means adding
// it here too.
const std::set<int> kImplemented = {-4, -3, -2, -1, 1,  2,  3,  4,  5,  12, 13, 14, 15, 16, 17, 18, 19,
                                    20, 21, 23, 25, 26, 47, 48, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64,
                                    68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 81, 82, 84, 85, 89,
                                    92, 94, 95, 96, 97};

TEST_F(ComponentTest, ImplementsExactlyTheDigitizerSelectors)
{
    ComponentInstance ci = Open();
    ASSERT_NE(ci, nullptr);
    EXPECT_EQ(GetComponentVersion(ci), 0x20001);
    // The loop runs past both ends of the set, which spans -4 to 97, so that selectors beyond the
    // tables are checked as well as the gaps inside them.
    for (int s = -10; s <= 140; s++) {
        const bool implemented = kImplemented.count(s) != 0;
        EXPECT_EQ(ComponentFunctionImplemented(ci, int16_t(s)), implemented ? 1 : 0) << s;
        if (implemented) continue;
        ComponentParameters p{};
        p.what = int16_t(s);
        // The two entry points refuse the same calls and differ only in the code they return.
        EXPECT_EQ(QuickHalcyxComponentDispatch(&p, G(ci)), kDigiNotImplemented) << s;
        EXPECT_EQ(QuickHalcyxDispatch(&p, G(ci)), badComponentSelector) << s;
    }
    // An implemented selector called with the wrong parameters is refused the same way.
    ComponentParameters p{};
    p.what = kVDGetMaxSrcRectSelect;
    // The routine takes an input number and a rectangle pointer, which need 16 bytes of
    // parameters. With 8, the call must be refused before the routine can use a missing pointer.
    p.paramSize = 8;
    EXPECT_EQ(QuickHalcyxComponentDispatch(&p, G(ci)), kDigiNotImplemented);
    EXPECT_EQ(QuickHalcyxDispatch(&p, G(ci)), badComponentSelector);
}

TEST_F(ComponentTest, FixedAnswersOfTheSimpleSelectors)
{
    AddUsb(0, "HX-1");
    ComponentInstance ci = Open();
    for (int16_t s : {kVDSetHueSelect, kVDSetSharpnessSelect, kVDSetSaturationSelect, kVDGetHueSelect,
                      kVDGetSharpnessSelect, kVDGetSaturationSelect, kVDSetBlackLevelValueSelect,
                      kVDGetBlackLevelValueSelect, kVDSetWhiteLevelValueSelect, kVDGetWhiteLevelValueSelect}) {
        // The starting value 5 shows that the output is written even though the call is refused:
        // callers get 0x7FFF along with the error.
        uint16_t v = 5;
        EXPECT_EQ(CallComponentSelector(ci, s, &v), kDigiNotImplemented) << s;
        EXPECT_EQ(v, 0x7FFF) << s;
    }
    uint16_t d[7] = {};
    // The seventh pointer is null, which the call must tolerate. d[6] is never passed, so it stays
    // 0 and would show a write beyond the sixth value.
    EXPECT_EQ(VDGetVideoDefaults(ci, &d[0], &d[1], &d[2], &d[3], &d[4], &d[5], nullptr), noErr);
    for (int i = 0; i < 6; i++) EXPECT_EQ(d[i], 0x7FFF);
    EXPECT_EQ(d[6], 0);
    Rect r{1, 2, 3, 4};
    EXPECT_EQ(VDGetVBlankRect(ci, 0, &r), noErr);
    EXPECT_EQ(r.bottom, 0);
    // Only a non-null value is needed here, and it is never dereferenced. The refused call below
    // must still clear both the handle and the rectangle, so a caller can't go on with stale ones.
    PixMapHandle pm = reinterpret_cast<PixMapHandle>(&r);
    r = {1, 2, 3, 4};
    EXPECT_EQ(VDGetMaxAuxBuffer(ci, &pm, &r), kDigiNotImplemented);
    EXPECT_EQ(pm, nullptr);
    EXPECT_EQ(r.right, 0);
    TimeScale scale = 0;
    EXPECT_EQ(VDGetPreferredTimeScale(ci, &scale), noErr);
    EXPECT_EQ(scale, 600);
    // A rate of zero is accepted as a request for no limit to be applied, while a nonzero one is
    // refused.
    EXPECT_EQ(VDSetDataRate(ci, 0), noErr);
    EXPECT_EQ(VDSetDataRate(ci, 5), kDigiNotImplemented);
    EXPECT_EQ(VDSetInputStandard(ci, 3), noErr);
    EXPECT_EQ(VDCaptureStateChanging(ci, 7), noErr);
    EXPECT_EQ(G(ci)->captureStateFlags, 7u);
    for (int16_t s : {kVDResetCompressSequenceSelect, kVDReleaseAsyncBuffersSelect})
        EXPECT_EQ(CallComponentSelector(ci, s), kDigiNotImplemented);
    EXPECT_EQ(CallComponentSelector(ci, kVDSetFieldPreferenceSelect, int16_t(0)), kDigiNotImplemented);
    EXPECT_EQ(CallComponentSelector(ci, kVDSetPreferredPacketSizeSelect, int32_t(0)), kDigiNotImplemented);
    Str255 sound;
    EXPECT_EQ(CallComponentSelector(ci, kVDGetSoundInputDriverSelect, sound), kDigiNotImplemented);
    // Both variables start with values that differ from the expected ones, so an output left
    // unwritten would fail the test.
    uint64_t device = 0, input = 9;
    EXPECT_EQ(VDGetUniqueIDs(ci, &device, &input), noErr);
    EXPECT_EQ(device, uint64_t(QT_FOURCC("nrvn")));
    EXPECT_EQ(input, 0u);
    // The device id is checked before the input is selected. A null input pointer with the right
    // device id is accepted further down.
    const uint64_t otherDevice = 1;
    EXPECT_EQ(VDSelectUniqueIDs(ci, &otherDevice, &input), kDigiNotThisDevice);
    EXPECT_EQ(VDSelectUniqueIDs(ci, &device, nullptr), noErr);
}

TEST_F(ComponentTest, WithoutGrabbersTheInstanceOpensWithNoInputs)
{
    ComponentInstance ci = Open();
    ASSERT_NE(ci, nullptr);
    int16_t n = 0;
    EXPECT_EQ(VDGetNumberOfInputs(ci, &n), noErr);
    // The call reports the highest input number, not the count. With no inputs that is -1, which
    // reads as 65535 when taken as unsigned.
    EXPECT_EQ(uint16_t(n), 65535);
    Str255 name;
    uint32_t flags = 0;
    EXPECT_EQ(VDGetDeviceNameAndFlags(ci, name, &flags), noErr);
    EXPECT_EQ(flags, vdDeviceFlagHideDevice);
    EXPECT_EQ(PascalText(name), "Test Grabber");
    // The name is a Pascal string followed by a zero byte, so the byte after the last character
    // must be 0 as well.
    EXPECT_EQ(name[name[0] + 1], 0);
    Rect r;
    EXPECT_EQ(VDGetMaxSrcRect(ci, 0, &r), kQuickHalcyxDeviceFailure);
    uint16_t v;
    EXPECT_EQ(VDGetBrightness(ci, &v), kQuickHalcyxOpenFailed);
    EXPECT_EQ(VDSetContrast(ci, &v), kQuickHalcyxOpenFailed);
    int16_t input = 0;
    EXPECT_EQ(VDGetInput(ci, &input), noErr);
    EXPECT_EQ(input, -1);
    // A nonzero length byte is put in first to show that the refused call empties the name.
    name[0] = 3;
    EXPECT_EQ(VDGetInputName(ci, 0, name), kDigiBadParameter);
    EXPECT_EQ(name[0], 0);
    EXPECT_EQ(VDGetInputFormat(ci, 0, &input), kDigiBadParameter);
    EXPECT_EQ(VDSetInput(ci, 0), kDigiBadParameter);
    uint64_t id = 0;
    EXPECT_EQ(VDGetUniqueIDs(ci, nullptr, &id), noErr);
    // Having no current input is index -1, and widening it to 64 bits sets all the bits.
    EXPECT_EQ(id, ~uint64_t(0));  // -1, sign-extended
}

TEST_F(ComponentTest, InputsAreNamedAndSelectedByNumberOrUniqueId)
{
    // The higher node is found first, so HX-ONE becomes input 0 and HX-TWO input 1, whatever the
    // order of these two calls.
    AddUsb(1, "HX-ONE");
    AddUsb(0, "HX-TWO");
    ComponentInstance ci = Open();
    int16_t n = 0, input = -5, format = -1;
    EXPECT_EQ(VDGetNumberOfInputs(ci, &n), noErr);
    // Two inputs give 1, the highest valid number.
    EXPECT_EQ(n, 1);
    Str255 name;
    EXPECT_EQ(VDGetInputName(ci, 1, name), noErr);
    EXPECT_EQ(PascalText(name), "HX-TWO");
    EXPECT_EQ(VDGetInputFormat(ci, 1, &format), noErr);
    EXPECT_EQ(format, rgbComponentIn);
    EXPECT_EQ(VDGetInput(ci, &input), noErr);
    EXPECT_EQ(input, 0);  // the first with a signal
    uint32_t flags = 0;
    EXPECT_EQ(VDGetDeviceNameAndFlags(ci, name, &flags), noErr);
    EXPECT_EQ(flags, vdDeviceFlagShowInputsAsDevices);
    EXPECT_EQ(VDSetInput(ci, 1), noErr);
    EXPECT_EQ(VDGetInput(ci, &input), noErr);
    EXPECT_EQ(input, 1);
    EXPECT_STREQ(Imbrex_GetId(QDevice_Grabber(G(ci)->current)), "HX-TWO");
    EXPECT_EQ(QDevice_Grabber(QInput_DeviceAt(G(ci)->inputs, 0)), nullptr) << "the old device is closed";
    // 0x10000 has zero in its low 16 bits, so it selects input 0 and moves the selection back from
    // input 1.
    const uint64_t device = QT_FOURCC("nrvn"), first = 0x10000;  // only the low 16 bits count
    EXPECT_EQ(VDSelectUniqueIDs(ci, &device, &first), noErr);
    uint64_t id = 9;
    EXPECT_EQ(VDGetUniqueIDs(ci, nullptr, &id), noErr);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(VDSetInput(ci, 0), noErr);  // the current one again
    // Input 2 is one past the last, and the refusal leaves the current input alone.
    EXPECT_EQ(VDSetInput(ci, 2), kDigiBadParameter);
}

TEST_F(ComponentTest, InputThatCannotBeOpenedKeepsTheOldOneCurrent)
{
    AddUsb(0, "HX-ONLY");
    // A remembered network grabber that nothing answers for. It comes after the local one, so it
    // is input 1, and it has to be saved before Open builds the input list.
    Remember("QS-NOWHERE");
    ComponentInstance ci = Open();
    // Changed in the preferences of the open instance, so that the failing lookup ends soon.
    ZetPrefsQT_Params(G(ci)->inputs->prefs)->networkTimeout = 50;
    EXPECT_EQ(VDSetInput(ci, 1), kQuickHalcyxOpenFailed);
    int16_t input = -1;
    EXPECT_EQ(VDGetInput(ci, &input), noErr);
    EXPECT_EQ(input, 0);
    // The old device must still be open after the failed switch, so the new one has to open
    // successfully before the old one is given up.
    EXPECT_NE(QDevice_Grabber(G(ci)->current), nullptr);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(VDSetInput(ci, 1), kQuickHalcyxOpenFailed);  // failed for good: no second lookup
    // The limit of 40 ms lies below the lookup timeout of 50, so a second lookup that waited for
    // its timeout would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
}

// ---------------------------------------------------------------------------
// Brightness and contrast.

struct LevelCase {
    const char* name;
    bool contrast;
    uint16_t set;
    uint8_t stored;      // each offset (brightness) or gain (contrast)
    // What the setter leaves in the caller's variable, and what a later get returns. It differs
    // from the value set when the device's coarser steps can't hold it.
    uint16_t writtenBack;
};
void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class LevelTest : public VdigEnv, public ::testing::WithParamInterface<LevelCase> {};

// Sets a level through the component, then reads the capture parameters through a second handle on
// the same grabber, so the check covers what reached the device and not just what the instance
// remembers.
TEST_P(LevelTest, ValueMapsToTheCaptureParametersAndBack)
{
    const LevelCase& c = GetParam();
    AddUsb(0, "HX-LEVEL");
    ComponentInstance ci = Open();
    // The stand-in starts with offsets 32 and gains 128.
    const uint8_t initial = c.contrast ? 128 : 32;
    uint16_t v = 0;
    EXPECT_EQ(c.contrast ? VDGetContrast(ci, &v) : VDGetBrightness(ci, &v), noErr);
    // The scale runs backwards, with offsets 63 to 0 and gains 255 to 0 covering 0 to 65535.
    // Offset 32 gives (63 - 32) * 65535 / 63 = 32247, and gain 128 gives (255 - 128) * 65535 / 255
    // = 32639, with fractions dropped.
    EXPECT_EQ(v, c.contrast ? 32639 : 32247);
    v = c.set;
    EXPECT_EQ(c.contrast ? VDSetContrast(ci, &v) : VDSetBrightness(ci, &v), noErr);
    EXPECT_EQ(v, c.writtenBack);
    // Opened by serial number next to the instance's own handle and closed as soon as the
    // parameters are copied.
    Imbrexor* g = ImbrexLocal_OpenSN("HX-LEVEL");
    ASSERT_NE(g, nullptr);
    ioctl_setparams p{};
    ASSERT_TRUE(Imbrex_GetGrabParams(g, &p));
    Imbrex_Close(g);
    // The half cases map to the values the grabber already has, so for them the flag must stay
    // clear.
    EXPECT_EQ((p.flags & ZET_PARAMS_GAIN_OFFSET) != 0, c.stored != initial) << "set only when it changes";
    // The loop reads three bytes in a row from the first channel, so it depends on the three
    // channels being adjacent in the structure.
    const uint8_t* rgb = c.contrast ? &p.gain_r : &p.offset_r;
    for (int k = 0; k < 3; k++) EXPECT_EQ(rgb[k], c.stored);
    uint16_t back = 0;
    EXPECT_EQ(c.contrast ? VDGetContrast(ci, &back) : VDGetBrightness(ci, &back), noErr);
    EXPECT_EQ(back, c.writtenBack);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LevelTest,
    ::testing::Values(LevelCase{"BrightnessFull", false, 65535, 0, 65535}, LevelCase{"BrightnessNone", false, 0, 63, 0},
                      LevelCase{"BrightnessHalf", false, 32768, 32, 32247},
                      LevelCase{"ContrastFull", true, 65535, 0, 65535}, LevelCase{"ContrastNone", true, 0, 255, 0},
                      LevelCase{"ContrastHalf", true, 32768, 128, 32639}),
    [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Detection and the resolution policies.

struct PolicyCase {
    const char* name;
    // 0 takes the size of the signal, 1 falls back to a default size when there is no signal, and
    // 2 uses the fixed size.
    int32_t policy;
    // 0 is no rotation, 1 a counter-clockwise quarter turn, 2 a clockwise one and 3 a half turn.
    int32_t rotation;
    int32_t width, height;  // of the signal; 0 x 0: none
    bool vgaHost;
    ComponentResult result;
    // Right and bottom of the expected rectangle. They are 0 when the call fails, since the
    // rectangle is then empty.
    int16_t maxWidth, maxHeight;
};
void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class PolicyTest : public VdigEnv, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PolicyTest, MaximumSourceRectangleFollowsThePolicy)
{
    const PolicyCase& c = GetParam();
    AddUsb(0, "HX-POLICY", c.width, c.height);
    // Saved before Open, because the instance takes its settings from the stored preferences. The
    // fixed size is set in each case, so 800 x 600 showing up under another policy would reveal a
    // mix-up.
    SavePrefs([&](ZetPrefsQT* p) {
        p->params.resPolicy = c.policy;
        p->params.rotationMode = c.rotation;
        p->params.fixedRes = {800, 600};
    });
    QuickHalcyx_SetFixedVGAHost(c.vgaHost);
    ComponentInstance ci = Open();
    Rect r{};
    EXPECT_EQ(VDGetMaxSrcRect(ci, 0, &r), c.result);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.right, c.maxWidth);
    EXPECT_EQ(r.bottom, c.maxHeight);
    Rect active{};
    // The active rectangle must follow the same policy and fail with the same code as the maximum
    // one.
    EXPECT_EQ(VDGetActiveSrcRect(ci, 0, &active), c.result);
    EXPECT_EQ(active.right, c.maxWidth);
}

// The last row has the same policy and missing signal as the second, which fails with 1200. Being
// a VGA host is the one difference, and it turns the failure into 640 x 480.
INSTANTIATE_TEST_SUITE_P(
    Table, PolicyTest,
    ::testing::Values(PolicyCase{"SourceSize", 0, 0, 320, 240, false, 0, 320, 240},
                      PolicyCase{"SourceSizeWithoutSignal", 0, 0, 0, 0, false, 1200, 0, 0},
                      PolicyCase{"DefaultSizeWithoutSignal", 1, 0, 0, 0, false, 0, 1024, 768},
                      PolicyCase{"DefaultSizeKeepsAMeasuredOne", 1, 0, 320, 240, false, 0, 320, 240},
                      PolicyCase{"FixedSizeWhateverTheSignal", 2, 0, 320, 240, false, 0, 800, 600},
                      PolicyCase{"CounterClockwiseQuarterTurnExchangesTheSides", 0, 1, 1280, 1024, false, 0, 1024, 1280},
                      PolicyCase{"ClockwiseQuarterTurnExchangesTheSides", 0, 2, 1280, 1024, false, 0, 1024, 1280},
                      PolicyCase{"HalfTurnKeepsThem", 0, 3, 1280, 1024, false, 0, 1280, 1024},
                      PolicyCase{"VGAHostWithoutSignal", 0, 0, 0, 0, true, 0, 640, 480}),
    [](const ::testing::TestParamInfo<PolicyCase>& info) { return std::string(info.param.name); });

TEST(HostRuleTest, OnlyAnExecutableNamedSkypeInAnyCaseGetsTheFixedSize)
{
    struct Case {
        const char* path;
        bool fixed;
    };
    // The last path component decides, compared as a whole and without regard to case. A directory
    // called Skype doesn't count, and neither does a bare name with no slash before it.
    const Case cases[] = {
        {"/Applications/Skype.app/Contents/MacOS/Skype", true},
        {"/usr/local/bin/SKYPE", true},
        {"/opt/skype", true},
        {"/opt/NotSkype", false},
        {"/opt/Skype/player", false},
        {"Skype", false},
        {"", false},
        {nullptr, false},
    };
    for (const Case& c : cases) EXPECT_EQ(QuickHalcyx_HostWantsFixedVGA(c.path), c.fixed) << (c.path ? c.path : "NULL");
}

// Without the host setting, the same call on an instance with no inputs returns
// kQuickHalcyxDeviceFailure.
TEST_F(ComponentTest, VGAHostGetsAPictureEvenWithoutAnyGrabber)
{
    QuickHalcyx_SetFixedVGAHost(true);
    ComponentInstance ci = Open();
    Rect r{};
    EXPECT_EQ(VDGetMaxSrcRect(ci, 0, &r), noErr);
    EXPECT_EQ(r.right, 640);
    EXPECT_EQ(r.bottom, 480);
}

TEST_F(ComponentTest, DetectionFailureHoldsUntilAnotherInputIsSelected)
{
    // Node 1 is found before node 0, so FK-A is input 0. Both have a signal, which makes FK-A the
    // default and the one to break.
    FakeGrabber* a = FakeDriver_AddGrabber(Fake(), 1, "FK-A");
    FakeGrabber* b = FakeDriver_AddGrabber(Fake(), 0, "FK-B");
    for (FakeGrabber* f : {a, b}) FakeGrabber_SetVideoMode(f, 320, 240, 60000);
    ComponentInstance ci = Open();
    int16_t input = -1;
    VDGetInput(ci, &input);
    ASSERT_EQ(input, 0);
    // Compression has to be on first, otherwise the frame calls below would answer
    // kDigiCallOutOfOrder and hide the failure state.
    ASSERT_EQ(VDSetCompressionOnOff(ci, 1), noErr);
    FakeGrabber_SetError(a, HALCYX_IOC_DETECT_VIDEO_MODE, DEVNODE_EIO);
    Rect r{1, 1, 1, 1};
    EXPECT_EQ(VDGetMaxSrcRect(ci, 0, &r), kQuickHalcyxDeviceFailure);
    EXPECT_EQ(r.right, 0);
    FakeGrabber_SetError(a, HALCYX_IOC_DETECT_VIDEO_MODE, 0);
    EXPECT_EQ(VDGetMaxSrcRect(ci, 0, &r), noErr);  // detects again...
    EXPECT_EQ(VDCompressOneFrameAsync(ci), kQuickHalcyxDeviceFailure);  // ...but the failure stands
    // Starts at 1 to show that the failing call resets it; a caller polling it must not take a
    // frame as finished.
    uint8_t done = 1;
    Ptr data = nullptr;
    int32_t size = 0;
    EXPECT_EQ(VDCompressDone(ci, &done, &data, &size, nullptr, nullptr), kQuickHalcyxDeviceFailure);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(VDSetInput(ci, 0), noErr);  // the same input keeps it
    EXPECT_EQ(VDCompressOneFrameAsync(ci), kQuickHalcyxDeviceFailure);
    // Moving to a different input clears the failure. Compression stays on across the switch, so
    // the last call succeeds without switching it on again.
    EXPECT_EQ(VDSetInput(ci, 1), noErr);
    EXPECT_EQ(VDGetMaxSrcRect(ci, 0, &r), noErr);
    EXPECT_EQ(VDCompressOneFrameAsync(ci), noErr);
}

// Rectangle sides are signed 16-bit, so 32767 is the largest that fits. A width of 40000 would
// wrap to -25536 and has to be refused instead.
TEST_F(ComponentTest, ModeLargerThanARectangleHoldsIsAFailedDetection)
{
    FakeGrabber* f = FakeDriver_AddGrabber(Fake(), 0, "FK-HUGE");
    FakeGrabber_SetVideoMode(f, 40000, 100, 60000);
    ComponentInstance ci = Open();
    Rect r{1, 1, 1, 1};
    EXPECT_EQ(VDGetMaxSrcRect(ci, 0, &r), kQuickHalcyxDeviceFailure);
    EXPECT_EQ(r.right, 0);
    // The limit itself is accepted, and the same instance detects again after the failed attempt
    // without being reopened.
    FakeGrabber_SetVideoMode(f, 32767, 100, 60000);
    EXPECT_EQ(VDGetMaxSrcRect(ci, 0, &r), noErr);
    EXPECT_EQ(r.right, 32767);
}

// ---------------------------------------------------------------------------
// Rectangles, information, description.

TEST_F(ComponentTest, DigitizerRectangleMustLieInsideAndIsAlignedForTheGrabber)
{
    AddUsb(0, "HX-RECT");
    ComponentInstance ci = Open();
    Rect r{};
    // Before one is set, the digitizer rectangle is the whole source.
    EXPECT_EQ(VDGetDigitizerRect(ci, &r), noErr);
    EXPECT_EQ(r.right, 320);
    EXPECT_EQ(r.bottom, 240);
    // The fields run top, left, bottom, right. In turn these are an empty rectangle, one a line
    // too tall for 240, one starting left of the source and one with no height.
    for (Rect bad : {Rect{0, 0, 0, 0}, Rect{0, 0, 241, 320}, Rect{0, -1, 240, 320}, Rect{10, 10, 10, 20}}) {
        EXPECT_EQ(VDSetDigitizerRect(ci, &bad), kDigiBadParameter);
    }
    // Only the horizontal sides are aligned, and they move inwards: left goes from 1 to 4 and
    // right from 101 to 100, leaving a width of 96. Rounding outwards could leave the source.
    Rect wanted{10, 1, 100, 101};
    EXPECT_EQ(VDSetDigitizerRect(ci, &wanted), noErr);
    EXPECT_EQ(VDGetDigitizerRect(ci, &r), noErr);
    EXPECT_EQ(r.top, 10);
    EXPECT_EQ(r.left, 4);
    EXPECT_EQ(r.bottom, 100);
    EXPECT_EQ(r.right, 100);
}

TEST_F(ComponentTest, DigitizerInformationReportsTheSignalLock)
{
    UsbStandinGrabber* u = AddUsb(0, "HX-INFO");
    // Policy 0 is needed for the second half, since policy 1 would supply a default size once the
    // signal is gone.
    SavePrefs([](ZetPrefsQT* p) { p->params.resPolicy = 0; });
    ComponentInstance ci = Open();
    DigitizerInfo info{};
    EXPECT_EQ(VDGetDigitizerInfo(ci, &info), noErr);
    EXPECT_EQ(info.vdigType, 0);
    EXPECT_EQ(uint32_t(info.inputCapabilityFlags), 0x1401u);
    EXPECT_EQ(uint32_t(info.outputCapabilityFlags), 0x98000020u);
    // The input flags differ between capability and current state in the top bit alone: 0x80001401
    // is 0x1401 with the lock bit 0x80000000 added. The output flags are the same in both.
    EXPECT_EQ(uint32_t(info.inputCurrentFlags), 0x80001401u);
    EXPECT_EQ(uint32_t(info.outputCurrentFlags), 0x98000020u);
    EXPECT_EQ(info.maxDestWidth, 320);
    EXPECT_EQ(info.minDestHeight, 240);
    int32_t in = 0, out = 0;
    EXPECT_EQ(VDGetCurrentFlags(ci, &in, &out), noErr);
    EXPECT_EQ(uint32_t(in), 0x80001401u);
    // Removing the signal must show at the next call without reopening. The calls still succeed,
    // with just the lock bit cleared.
    UsbStandin_SetMode(u, 0, 0, 0);
    EXPECT_EQ(VDGetDigitizerInfo(ci, &info), noErr);
    EXPECT_EQ(uint32_t(info.inputCurrentFlags), 0x1401u);
    EXPECT_EQ(VDGetCurrentFlags(ci, &in, &out), noErr);
    EXPECT_EQ(uint32_t(in), 0x1401u);
    EXPECT_EQ(uint32_t(out), 0x98000020u);
}

TEST_F(ComponentTest, ImageDescriptionDescribesTheFormatAndTheDigitizerRectangle)
{
    AddUsb(0, "HX-DESC");
    ComponentInstance ci = Open();
    // An empty handle, which the call has to grow to the 86 bytes of the description.
    auto desc = reinterpret_cast<ImageDescriptionHandle>(NewHandle(0));
    ASSERT_EQ(VDGetImageDescription(ci, desc), noErr);
    ASSERT_EQ(GetHandleSize(reinterpret_cast<Handle>(desc)), 86);
    const ImageDescription& d = **desc;
    EXPECT_EQ(d.idSize, 86);
    EXPECT_EQ(d.cType, QT_FOURCC("2vuy"));
    EXPECT_EQ(d.version, 2);
    EXPECT_EQ(d.revisionLevel, 1);
    EXPECT_EQ(uint32_t(d.vendor), QT_FOURCC("nrvn"));
    EXPECT_EQ(d.temporalQuality, 0u);
    EXPECT_EQ(d.spatialQuality, 1024u);
    EXPECT_EQ(d.width, 320);
    EXPECT_EQ(d.height, 240);
    // The resolution is 16.16 fixed point, so 0x480000 is 72 dots per inch.
    EXPECT_EQ(d.hRes, 0x480000);
    EXPECT_EQ(d.vRes, 0x480000);
    // 2vuy takes two bytes a pixel, giving 153600 bytes, even though the depth below is reported
    // as 24.
    EXPECT_EQ(d.dataSize, 320 * 240 * 2);
    EXPECT_EQ(d.frameCount, 1);
    EXPECT_EQ(PascalText(d.name), "YUV422 (2vuy)");
    EXPECT_EQ(d.depth, 24);
    EXPECT_EQ(d.clutID, -1);
    DisposeHandle(reinterpret_cast<Handle>(desc));
    // These are read from the description the instance keeps, not from the caller's copy. A row
    // takes 320 * 2 = 640 bytes.
    const std::pair<OSType, int32_t> props[] = {{QT_FOURCC("encw"), 320}, {QT_FOURCC("ench"), 240},
                                                {QT_FOURCC("rowb"), 640}};
    for (const auto& [id, value] : props) {
        int32_t v = 0;
        EXPECT_EQ(ICMImageDescriptionGetProperty(G(ci)->desc, QT_FOURCC("idsc"), id, 4, &v, nullptr), noErr);
        EXPECT_EQ(v, value);
    }
}

// ---------------------------------------------------------------------------
// Compression set-up.

TEST_F(ComponentTest, CompressionFormatsOnlyOnceCompressionIsOn)
{
    AddUsb(0, "HX-COMP");
    ComponentInstance ci = Open();
    Rect bounds{};
    // Until compression is on, setting a format, starting a frame and polling for one are all
    // refused as out of order.
    EXPECT_EQ(VDSetCompression(ci, QT_FOURCC("24BG"), 0, &bounds, 0, 0, 0), kDigiCallOutOfOrder);
    uint8_t done = 0;
    EXPECT_EQ(VDCompressDone(ci, &done, nullptr, nullptr, nullptr, nullptr), kDigiCallOutOfOrder);
    EXPECT_EQ(VDCompressOneFrameAsync(ci), kDigiCallOutOfOrder);
    EXPECT_EQ(VDSetCompressionOnOff(ci, 1), noErr);
    // Switching it on twice is allowed.
    EXPECT_EQ(VDSetCompressionOnOff(ci, 1), noErr);
    EXPECT_EQ(VDSetCompression(ci, QT_FOURCC("raw "), 0, &bounds, 0, 0, 0), noCodecErr);
    // A depth of 0 takes the format's own depth, here 24, and the bounds are filled in with the
    // digitizer rectangle.
    EXPECT_EQ(VDSetCompression(ci, QT_FOURCC("24BG"), 0, &bounds, 0, 0, 0), noErr);
    EXPECT_EQ(bounds.right, 320);
    EXPECT_EQ(bounds.bottom, 240);
    EXPECT_EQ(G(ci)->depth, 24);
    // This reference is read again after each later change of format, so it depends on the
    // description being rewritten in place.
    const ImageDescription& d = **G(ci)->desc;
    EXPECT_EQ(d.cType, QT_FOURCC("24BG"));
    EXPECT_EQ(PascalText(d.name), "None");
    EXPECT_EQ(d.dataSize, 320 * 240 * 3);
    // A codec the platform knows gives its own name.
    CodecInfo info{};
    info.typeName[0] = 10;
    memcpy(info.typeName + 1, "Component!", 10);
    ASSERT_EQ(QTCodec_Register(QT_FOURCC("yuvs"), &info), noErr);
    // A nonzero depth is kept as given, but the data size still follows the format: two bytes a
    // pixel, not 12 bits. The bounds pointer may be null.
    EXPECT_EQ(VDSetCompression(ci, QT_FOURCC("yuvs"), 12, nullptr, 0, 0, 0), noErr);
    QTCodec_Unregister(QT_FOURCC("yuvs"));
    // The codec is already unregistered here, so the name must have been copied into the
    // description.
    EXPECT_EQ(PascalText(d.name), "Component!");
    EXPECT_EQ(G(ci)->depth, 12);
    EXPECT_EQ(d.dataSize, 320 * 240 * 2);
    EXPECT_EQ(VDSetCompression(ci, 0, 0, nullptr, 0, 0, 0), noErr);  // the default format, 2vuy
    EXPECT_EQ(d.cType, QT_FOURCC("2vuy"));
    EXPECT_EQ(G(ci)->depth, 16);
    EXPECT_EQ(VDSetCompressionOnOff(ci, 0), noErr);
    EXPECT_EQ(VDSetCompression(ci, 0, 0, nullptr, 0, 0, 0), kDigiCallOutOfOrder);
}

TEST_F(ComponentTest, CompressionNeedsASignal)
{
    UsbStandinGrabber* u = AddUsb(0, "HX-NOSIG", 0, 0);
    // With policy 1 a default size would stand in for the missing signal, and switching on would
    // not be refused for lack of one.
    SavePrefs([](ZetPrefsQT* p) { p->params.resPolicy = 0; });
    ComponentInstance ci = Open();
    EXPECT_EQ(VDSetCompressionOnOff(ci, 1), kQuickHalcyxNoSignal);
    UsbStandin_SetMode(u, 640, 480, 60000);
    EXPECT_EQ(VDSetCompressionOnOff(ci, 1), noErr);
}

TEST_F(ComponentTest, DefaultFormatTwoSelectsYuvs)
{
    AddUsb(0, "HX-YUVS");
    SavePrefs([](ZetPrefsQT* p) { p->params.defaultFormat = 2; });
    ComponentInstance ci = Open();
    ASSERT_EQ(VDSetCompressionOnOff(ci, 1), noErr);
    EXPECT_EQ(VDSetCompression(ci, 0, 0, nullptr, 0, 0, 0), noErr);
    EXPECT_EQ((**G(ci)->desc).cType, QT_FOURCC("yuvs"));
}

struct TypesCase {
    const char* name;
    int32_t defaultFormat;
    // Nonzero cuts the list down to the default format alone.
    int32_t force;
    std::vector<OSType> types;
};
void PrintTo(const TypesCase& c, std::ostream* os) { *os << c.name; }

class CompressionTypesTest : public VdigEnv, public ::testing::WithParamInterface<TypesCase> {};

// No grabber is added, so the list must be available without an input.
TEST_P(CompressionTypesTest, ListStartsAtTheDefaultFormat)
{
    const TypesCase& c = GetParam();
    SavePrefs([&](ZetPrefsQT* p) {
        p->params.defaultFormat = c.defaultFormat;
        p->params.forceDefaultFormat = c.force;
    });
    ComponentInstance ci = Open();
    // The wrong size and the lock are deliberate: the call has to resize a handle the caller has
    // locked, then lock it again.
    Handle h = NewHandle(3);
    HLock(h);
    CodecInfo info{};
    info.typeName[0] = 4;
    memcpy(info.typeName + 1, "YUVS", 4);
    // 5 and 6 differ from each other and from the 64 used for formats without codec information,
    // so swapped or defaulted flags would be noticed.
    info.formatFlags = 5;
    info.compressFlags = 6;
    ASSERT_EQ(QTCodec_Register(QT_FOURCC("yuvs"), &info), noErr);
    EXPECT_EQ(VDGetCompressionTypes(ci, reinterpret_cast<VDCompressionListHandle>(h)), noErr);
    QTCodec_Unregister(QT_FOURCC("yuvs"));
    EXPECT_TRUE(HGetState(h) & kHandleLockedBit) << "the lock state is restored";
    // Each entry takes 148 bytes, so three formats need 444.
    ASSERT_EQ(GetHandleSize(h), int64_t(148 * c.types.size()));
    // Fetched after the call, because resizing the handle may move its block.
    const auto* list = reinterpret_cast<const VDCompressionList*>(*h);
    for (size_t i = 0; i < c.types.size(); i++) {
        EXPECT_EQ(list[i].cType, c.types[i]);
        EXPECT_EQ(list[i].codec, 0u);
        if (c.types[i] == QT_FOURCC("yuvs")) {
            EXPECT_EQ(PascalText(list[i].typeName), "YUVS");
            EXPECT_EQ(list[i].formatFlags, 5);
            EXPECT_EQ(list[i].compressFlags, 6);
            EXPECT_EQ(PascalText(list[i].name), "YUV422 (yuvs)");
        } else {
            EXPECT_EQ(list[i].formatFlags, 64);
            EXPECT_EQ(list[i].compressFlags, 64);
        }
    }
    if (c.types[0] == QT_FOURCC("24BG")) {
        EXPECT_EQ(PascalText(list[0].typeName), "None");
    }
    DisposeHandle(h);
}

// The formats form a ring of 24BG, 2vuy and yuvs, entered at the default: 0, 1 or 2. Starting at
// yuvs, the list goes on to 24BG and wraps round to 2vuy.
INSTANTIATE_TEST_SUITE_P(
    Table, CompressionTypesTest,
    ::testing::Values(
        TypesCase{"AllFromDefault2vuy", 1, 0, {QT_FOURCC("2vuy"), QT_FOURCC("yuvs"), QT_FOURCC("24BG")}},
        TypesCase{"OnlyForced2vuy", 1, 1, {QT_FOURCC("2vuy")}},
        TypesCase{"AllFromDefaultYuvs", 2, 0, {QT_FOURCC("yuvs"), QT_FOURCC("24BG"), QT_FOURCC("2vuy")}},
        TypesCase{"OnlyForcedRgb", 0, 1, {QT_FOURCC("24BG")}}),
    [](const ::testing::TestParamInfo<TypesCase>& info) { return std::string(info.param.name); });

TEST_F(ComponentTest, DataRateFollowsTheHostRateElseTheDefault)
{
    AddUsb(0, "HX-RATE");
    ComponentInstance ci = Open();
    int32_t ms = 0, bytes = 0;
    Fixed fps = 0;
    EXPECT_EQ(VDGetDataRate(ci, &ms, &fps, &bytes), noErr);
    // The integer division gives 1964113, slightly under 29.97 in 16.16 fixed point. The expected
    // value must be rounded down in the same way to compare equal.
    const Fixed standard = Fixed(2997LL * 65536 / 100);  // the default 29.97
    EXPECT_EQ(fps, standard);
    // Milliseconds per frame with the fraction dropped: 1000 / 29.97 is 33.37.
    EXPECT_EQ(ms, 33);
    // The rate counts three bytes a pixel, although the default 2vuy description uses two. It
    // starts from the rounded fixed-point rate, which gives 6905084 rather than 6905088.
    EXPECT_EQ(bytes, int32_t(double(standard) / 65536 * 3 * 320 * 240));
    // 0x1E0000 is 30.0 in 16.16 fixed point, so the byte rate comes out exactly at 6912000.
    EXPECT_EQ(VDSetFrameRate(ci, 0x1E0000), noErr);
    EXPECT_EQ(VDGetDataRate(ci, &ms, &fps, &bytes), noErr);
    EXPECT_EQ(fps, 0x1E0000);
    EXPECT_EQ(ms, 33);
    EXPECT_EQ(bytes, 30 * 3 * 320 * 240);
    // Zero withdraws the host's rate, and the default applies again.
    EXPECT_EQ(VDSetFrameRate(ci, 0), noErr);
    EXPECT_EQ(VDGetDataRate(ci, &ms, &fps, &bytes), noErr);
    EXPECT_EQ(fps, standard);
}

}  // namespace
