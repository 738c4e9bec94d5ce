// Reading a configuration from a grabber and writing one to it, over a
// scripted in-memory transport: which settings the capabilities allow, value
// ranges and clamps, the order of the writes, failures, and a round trip.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "grabber/imbrex_transport.h"
#include "mac/common/Config/src/ZetDevicePrefs.h"
#include "tobra/s_mem.h"
#include "tobra/tests/test_names.h"

namespace {

// A scripted grabber: properties by id, capture parameters, mode lists, and a
// log of every device call in order.
struct FakeGrab {
    // Must stay the first member. F() casts an Imbrexor* straight to a FakeGrab*, so the handle
    // that goes through the ops table and the fake around it have to share one address.
    Imbrexor header;
    ioctl_setparams gp{};
    // Cleared by a test to make FGetGrabParams return 0 before it touches the output. Its
    // counterpart gpWriteOk makes FSetGrabParams return 0 after the call is logged but before
    // anything is stored.
    bool gpReadOk = true;
    bool gpWriteOk = true;
    // Raw value bytes by property id. FGetProperty copies sizeof p->value bytes without looking at
    // the vector's length, so an entry must be at least that long; PropI32 seeds 256 bytes and
    // FSetProperty stores the whole value array.
    std::map<int32_t, std::vector<unsigned char>> props;
    // Property ids in the order written, kept apart from calls, which also shows where the capture
    // parameters and the mode list fall between them.
    std::vector<int32_t> propertyWrites;
    std::vector<std::string> calls;
    std::vector<vesa_videomode> custom;
    std::vector<vesa_videomode> standard;
    // False makes FGetVGAModes return null, which is a different case from a block whose two lists
    // are empty.
    bool hasModes = true;
    int setModesResult = 1;
};

FakeGrab* F(Imbrexor* g) {
    return reinterpret_cast<FakeGrab*>(g);
}

// An id without an entry fails with 0 and leaves p->value alone. Tests rely on this for settings
// they do not seed: the device simply does not know them.
int FGetProperty(Imbrexor* g, zet_ioctl_property* p) {
    FakeGrab* f = F(g);
    auto it = f->props.find(p->id);
    if (it == f->props.end()) return 0;
    std::memcpy(p->value, it->second.data(), sizeof p->value);
    return 1;
}

// Accepts whatever id it is given and keeps the full value array, not just the meaningful bytes.
// That is what lets a test look at the byte after a one-byte setting.
int FSetProperty(Imbrexor* g, const zet_ioctl_property* p) {
    FakeGrab* f = F(g);
    f->calls.push_back("prop " + std::to_string(p->id));
    f->propertyWrites.push_back(p->id);
    f->props[p->id].assign(p->value, p->value + sizeof p->value);
    return 1;
}

int FGetGrabParams(Imbrexor* g, ioctl_setparams* params, zet_adjustment_range*) {
    FakeGrab* f = F(g);
    if (!f->gpReadOk) return 0;
    *params = f->gp;
    return 1;
}

// The call is logged before gpWriteOk is checked, so a refused attempt still shows up as "gp" in
// the call log.
int FSetGrabParams(Imbrexor* g, const ioctl_setparams* params) {
    FakeGrab* f = F(g);
    f->calls.push_back("gp");
    if (!f->gpWriteOk) return 0;
    f->gp = *params;
    return 1;
}

// Builds the answer as one allocation: the ImbrexVgaModes header, then the custom modes, then the
// standard modes. With 1 custom and 2 standard modes, stdModes points at modes + 1. Both pointers
// lead into the same block, so the receiver frees it once and must not free the lists separately.
ImbrexVgaModes* FGetVGAModes(Imbrexor* g) {
    FakeGrab* f = F(g);
    if (!f->hasModes) return nullptr;
    const size_t nc = f->custom.size(), ns = f->standard.size();
    auto* block = static_cast<ImbrexVgaModes*>(MEM_Alloc(sizeof(ImbrexVgaModes) + (nc + ns) * sizeof(vesa_videomode)));
    auto* modes = reinterpret_cast<vesa_videomode*>(block + 1);
    std::copy(f->custom.begin(), f->custom.end(), modes);
    std::copy(f->standard.begin(), f->standard.end(), modes + nc);
    // An empty list is given as a null pointer with count 0, not as a pointer to the end of the
    // other list.
    block->customModes = nc ? modes : nullptr;
    block->stdModes = ns ? modes + nc : nullptr;
    block->numCustomModes = static_cast<int32_t>(nc);
    block->numStdModes = static_cast<int32_t>(ns);
    return block;
}

// Stores both lists even when setModesResult is 0; the scripted result changes the answer and not
// the recording.
int FSetVGAModes(Imbrexor* g, const ImbrexVgaModes* m) {
    FakeGrab* f = F(g);
    f->calls.push_back("modes");
    f->custom.assign(m->customModes, m->customModes + m->numCustomModes);
    f->standard.assign(m->stdModes, m->stdModes + m->numStdModes);
    return f->setModesResult;
}

const char* FName(Imbrexor*) {
    return "Fake";
}
uint32_t FProductId(Imbrexor*) {
    return 0x1234;
}
void FGetMode(Imbrexor*, ioctl_videomode* m) {
    *m = {};
}
int FDetect(Imbrexor*, ioctl_videomode*) {
    return 0;
}
ioctl_grabframe2* FFrame(Imbrexor*, uint32_t, const zet_rect*) {
    return nullptr;
}
void FRelease(Imbrexor*, ioctl_grabframe2*) {}
// Undoes Make in reverse. The common part is destroyed while the header still exists, the
// destructor is called by hand because the object was built by placement new, and the memory goes
// back through MEM_Free to match MEM_Alloc.
void FFree(Imbrexor* g) {
    FakeGrab* f = F(g);
    Imbrex_CommonDestroy(g);
    f->~FakeGrab();
    MEM_Free(f);
}

// Filled by position, so the entries have to follow the member order of ImbrexOps. A null slot is
// an operation the fake does not offer; adding or moving a member there means going through this
// table again.
const ImbrexOps kFakeOps = {
    nullptr, nullptr, nullptr, nullptr, nullptr, FName, FName, FProductId, FGetMode, FDetect,
    FGetGrabParams, FSetGrabParams, FGetProperty, FSetProperty, FGetVGAModes, FSetVGAModes, nullptr, nullptr, nullptr,
    nullptr, nullptr, nullptr, FFrame, nullptr, FRelease, nullptr, FFree,
};

// Gives each test its own fake grabber, made without capabilities, and drops the reference
// afterwards. The parameterized fixtures below inherit the suite set-up too, so each of those
// suites pairs its own Imbrex_Init with an Imbrex_Deinit.
class DeviceIo : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Imbrex_Init(); }
    static void TearDownTestSuite() { Imbrex_Deinit(); }

    void SetUp() override { grab = Make(0); }
    void TearDown() override { Imbrex_ReleaseRef(&grab->header); }

    // caps 0 leaves the handle to ask the device, which does not know.
    static FakeGrab* Make(uint32_t caps) {
        // The block comes from MEM_Alloc and the object is placed into it, because FFree destroys
        // it in place and returns it with MEM_Free. A plain new would not match that.
        void* mem = MEM_Alloc(sizeof(FakeGrab));
        auto* f = new (mem) FakeGrab;
        // The header has no initializer, so its fields are indeterminate after placement new.
        // Zeroing has to come before Imbrex_CommonInit, otherwise it would wipe what that call set
        // up.
        std::memset(static_cast<void*>(&f->header), 0, sizeof f->header);
        EXPECT_EQ(Imbrex_CommonInit(&f->header), 1);
        f->header.ops = &kFakeOps;
        f->header.kindFlags = ZET_KIND_USB;
        f->header.caps = caps;
        std::snprintf(f->header.serial, sizeof f->header.serial, "FAKE1");
        return f;
    }
    void SetCaps(uint32_t caps) { grab->header.caps = caps; }
    // Seeds a property as the device would return it: the number in the first four bytes and zeros
    // after it, long enough for the full copy in FGetProperty.
    void PropI32(int32_t id, int32_t v) {
        std::vector<unsigned char> b(256, 0);
        std::memcpy(b.data(), &v, 4);
        grab->props[id] = b;
    }
    // Counterpart of PropI32: reads the first four stored bytes as a number. The property must
    // have been seeded or written before.
    int32_t WrittenI32(int32_t id) {
        int32_t v = 0;
        std::memcpy(&v, grab->props[id].data(), 4);
        return v;
    }

    FakeGrab* grab = nullptr;
};

// A configuration whose settings the tests can tell from the defaults, so a field that was skipped
// on the way shows up. The result owns its mode lists; each caller ends with
// ZetPrefs_DestroyDeviceConfig.
ZetDeviceConfig TestConfig() {
    ZetDeviceConfig c;
    ZetPrefs_InitDeviceConfig(&c);
    c.gp.flags = ZET_PARAMS_HSHIFT | ZET_PARAMS_PHASE;
    c.gp.hshift = -3;
    c.gp.phase = 17;
    // In member order: noise filter 4, DVI detection 2, video format 1, tune interval 60000,
    // horizontal threshold 90, vertical threshold 200. Both thresholds fit in a byte, so the clamp
    // leaves them alone and the round trip can compare them exactly.
    c.ap = {4, 2, 1, 60000, 90, 200};
    // Appending to an empty list yields room for one entry. The entry and the count are then
    // filled in by hand, and the two must agree.
    c.vm.customModes = ZetPrefs_AppendVideoMode(nullptr, 0);
    // Frequency first, then the width with its three horizontal timings, the height with its three
    // vertical timings, and the type bits.
    c.vm.customModes[0] = {60000, 1000, 8, 32, 40, 700, 3, 10, 20, 0x83};
    c.vm.numCustomModes = 1;
    // One standard mode is switched off, so the list that reaches the device differs from the
    // built-in one.
    c.vm.stdModes[3].Type &= ~VESA_MODE_ENABLED;
    return c;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writing.

struct ClampCase {
    int32_t value;
    uint8_t sent;
};

// Gives gtest readable text for a failing case. The cast to int matters: a uint8_t would be
// streamed as a character.
void PrintTo(const ClampCase& c, std::ostream* os) { *os << c.value << " -> " << int(c.sent); }

class DeviceIoClamp : public DeviceIo, public ::testing::WithParamInterface<ClampCase> {};

// Both thresholds get the same input, and both must arrive as the clamped byte. Clamping has to
// happen on the full integer: cutting 300 (0x12C) down to its low byte would send 44 instead of
// 255, and -5 would become 251 instead of 0.
TEST_P(DeviceIoClamp, SyncThresholdsAreClampedToOneByte) {
    SetCaps(ZET_CAPS_SYNC_THRESHOLD);
    ZetDeviceConfig c = TestConfig();
    c.ap.hsyncThreshold = GetParam().value;
    c.ap.vsyncThreshold = GetParam().value;
    ASSERT_EQ(ZetPrefs_ApplyDeviceConfig(&grab->header, &c), 1);
    EXPECT_EQ(grab->props[ZetKey_HSyncThreshold][0], GetParam().sent);
    EXPECT_EQ(grab->props[ZetKey_VSyncThreshold][0], GetParam().sent);
    // The byte after the threshold must stay zero. Writing 300 as a whole little-endian integer
    // would leave a 1 here.
    EXPECT_EQ(grab->props[ZetKey_HSyncThreshold][1], 0);
    ZetPrefs_DestroyDeviceConfig(&c);
}

// Covers both sides of the upper limit (255 passes, 256 is the first value clamped), the lower
// limit, and the extremes of int32_t. The lambda builds the test names, which gtest requires to be
// unique and free of signs such as a minus.
INSTANTIATE_TEST_SUITE_P(Values, DeviceIoClamp,
                         ::testing::Values(ClampCase{300, 255}, ClampCase{-5, 0}, ClampCase{0, 0},
                                           ClampCase{128, 128}, ClampCase{255, 255}, ClampCase{256, 255},
                                           ClampCase{INT_MAX, 255}, ClampCase{INT_MIN, 0}),
                         [](const auto& info) { return "Value" + test_names::Number(info.param.value); });

// One set of capability bits and the exact sequence of property writes it must lead to.
struct CapsCase {
    const char* name;
    uint32_t caps;
    std::vector<int32_t> written;  // property ids that reach the device, in order
};

void PrintTo(const CapsCase& c, std::ostream* os) {
    *os << "caps 0x" << std::hex << c.caps << std::dec << " -> properties";
    for (int32_t id : c.written) *os << ' ' << id;
}

class DeviceIoCaps : public DeviceIo, public ::testing::WithParamInterface<CapsCase> {};

// The capture parameters go first, the mode list last, and the properties in between. With no
// capabilities the log is "gp", "prop 19", "modes": 19 is the tune interval, which needs no
// capability.
TEST_P(DeviceIoCaps, ApplyWritesWhatTheCapabilitiesAllowInOrder) {
    SetCaps(GetParam().caps);
    ZetDeviceConfig c = TestConfig();
    ASSERT_EQ(ZetPrefs_ApplyDeviceConfig(&grab->header, &c), 1);
    // Comparing the whole vector catches a missing, an extra and a reordered write alike. The
    // order is not numeric: with all capabilities it is 19, 24, 23, 31, 25, 26.
    EXPECT_EQ(grab->propertyWrites, GetParam().written);
    // At least two entries, so that front and back below are different calls.
    ASSERT_GE(grab->calls.size(), 2u);
    EXPECT_EQ(grab->calls.front(), "gp");
    EXPECT_EQ(grab->calls.back(), "modes");
    ZetPrefs_DestroyDeviceConfig(&c);
}

// Property 23 passes the handle's gate only with 0x0004.
INSTANTIATE_TEST_SUITE_P(
    Caps, DeviceIoCaps,
    ::testing::Values(CapsCase{"None", 0, {19}}, CapsCase{"NoiseFilter", ZET_CAPS_NOISE_FILTER, {19, 24}},
                      CapsCase{"DviDetect", ZET_CAPS_DVI_DETECT, {19, 23}}, CapsCase{"DviOnly", ZET_CAPS_DVI, {19}},
                      CapsCase{"VideoFormat", ZET_CAPS_SVIDEO, {19, 31}},
                      CapsCase{"SyncThresholds", ZET_CAPS_SYNC_THRESHOLD, {19, 25, 26}},
                      CapsCase{"All",
                               ZET_CAPS_NOISE_FILTER | ZET_CAPS_DVI | ZET_CAPS_DVI_DETECT | ZET_CAPS_SVIDEO |
                                   ZET_CAPS_SYNC_THRESHOLD,
                               {19, 24, 23, 31, 25, 26}}),
    test_names::ByName());

// The capabilities would allow more writes, yet the log must hold the refused "gp" alone: after
// that failure neither a property nor the mode list may be sent.
TEST_F(DeviceIo, ApplyStopsWhenCaptureParametersAreRefused) {
    SetCaps(ZET_CAPS_NOISE_FILTER | ZET_CAPS_SYNC_THRESHOLD);
    grab->gpWriteOk = false;
    ZetDeviceConfig c = TestConfig();
    EXPECT_EQ(ZetPrefs_ApplyDeviceConfig(&grab->header, &c), 0);
    EXPECT_EQ(grab->calls, std::vector<std::string>{"gp"});
    ZetPrefs_DestroyDeviceConfig(&c);
}

// A refused mode list makes the whole call answer 0, but nothing is rolled back: the capture
// parameters and the tune interval written before it stay on the device. A null handle or a null
// configuration also answers 0.
TEST_F(DeviceIo, ApplyAnswersTheModeListResult) {
    ZetDeviceConfig c = TestConfig();
    grab->setModesResult = 0;
    EXPECT_EQ(ZetPrefs_ApplyDeviceConfig(&grab->header, &c), 0);
    EXPECT_EQ(grab->calls.back(), "modes");
    EXPECT_EQ(grab->gp.hshift, -3);
    EXPECT_EQ(WrittenI32(ZetKey_TuneInterval), 60000);
    EXPECT_EQ(ZetPrefs_ApplyDeviceConfig(nullptr, &c), 0);
    EXPECT_EQ(ZetPrefs_ApplyDeviceConfig(&grab->header, nullptr), 0);
    ZetPrefs_DestroyDeviceConfig(&c);
}

// ---------------------------------------------------------------------------
// Reading.

TEST_F(DeviceIo, QueryReadsWhatTheCapabilitiesAllow) {
    SetCaps(ZET_CAPS_NOISE_FILTER | ZET_CAPS_DVI_DETECT | ZET_CAPS_SVIDEO | ZET_CAPS_SYNC_THRESHOLD);
    grab->gp.flags = ZET_PARAMS_VSHIFT;
    grab->gp.vshift = 6;
    PropI32(ZetKey_TuneInterval, 30000);
    PropI32(ZetKey_NoiseFilter, 6);
    PropI32(ZetKey_DigitalModeDetect, 3);
    PropI32(ZetKey_VideoFormat, 2);
    PropI32(ZetKey_HSyncThreshold, 0x1234);  // the low byte counts
    PropI32(ZetKey_VSyncThreshold, 0xFF);
    grab->custom = {{50000, 800, 8, 32, 40, 600, 3, 4, 20, 0x83}};
    grab->standard = {VESA_STD_MODES[0], VESA_STD_MODES[1]};
    // The configuration starts filled, not empty, to show that the query replaces old contents:
    // the custom mode 1000 wide has to give way to the device's mode 800 wide.
    ZetDeviceConfig c = TestConfig();
    ASSERT_EQ(ZetPrefs_QueryDeviceConfig(&grab->header, &c), 1);
    EXPECT_EQ(c.gp.flags, ZET_PARAMS_VSHIFT);
    EXPECT_EQ(c.gp.vshift, 6);
    EXPECT_EQ(c.ap.tuneInterval, 30000u);
    EXPECT_EQ(c.ap.noiseFilter, 6);
    EXPECT_EQ(c.ap.dviDetect, 3);
    EXPECT_EQ(c.ap.videoFormat, 2);
    EXPECT_EQ(c.ap.hsyncThreshold, 0x34);
    EXPECT_EQ(c.ap.vsyncThreshold, 0xFF);
    ASSERT_EQ(c.vm.numCustomModes, 1);
    EXPECT_EQ(c.vm.customModes[0].HorAddrTime, 800);
    // The device's list is taken at its own length of 2; it is not padded to the 128 standard
    // modes a fresh configuration has.
    ASSERT_EQ(c.vm.numStdModes, 2);
    EXPECT_EQ(std::memcmp(c.vm.stdModes, grab->standard.data(), 2 * sizeof(vesa_videomode)), 0);
    ZetPrefs_DestroyDeviceConfig(&c);
}

struct RangeCase {
    const char* name;
    int32_t id;
    int32_t value;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << "property " << c.id << " = " << c.value; }

class DeviceIoRange : public DeviceIo, public ::testing::WithParamInterface<RangeCase> {};

// Only one property is seeded, with a bad value, and the others have no entry, so their reads
// fail. In both cases the query still answers 1 and the setting ends at its default, not at the
// value TestConfig had put there.
TEST_P(DeviceIoRange, OutOfRangeValuesKeepTheDefaults) {
    SetCaps(ZET_CAPS_NOISE_FILTER | ZET_CAPS_DVI_DETECT | ZET_CAPS_SVIDEO | ZET_CAPS_SYNC_THRESHOLD);
    PropI32(GetParam().id, GetParam().value);
    ZetDeviceConfig c = TestConfig();
    ASSERT_EQ(ZetPrefs_QueryDeviceConfig(&grab->header, &c), 1);
    ZetAdvancedParams defaults;
    ZetPrefs_InitAp(&defaults);
    EXPECT_EQ(std::memcmp(&c.ap, &defaults, sizeof defaults), 0);
    ZetPrefs_DestroyDeviceConfig(&c);
}

// The upper cases are the first values past the limit: 7, 4 and 3, where the reading test above
// accepts 6, 3 and 2.
INSTANTIATE_TEST_SUITE_P(Values, DeviceIoRange,
                         ::testing::Values(RangeCase{"Noise7", ZetKey_NoiseFilter, 7},
                                           RangeCase{"NoiseNegative", ZetKey_NoiseFilter, -1},
                                           RangeCase{"Dvi4", ZetKey_DigitalModeDetect, 4},
                                           RangeCase{"DviNegative", ZetKey_DigitalModeDetect, INT_MIN},
                                           RangeCase{"Format3", ZetKey_VideoFormat, 3},
                                           RangeCase{"FormatNegative", ZetKey_VideoFormat, -2}),
                         test_names::ByName());

// The extra properties hold values in range, so they would appear in the result if they were read
// despite the missing capabilities.
TEST_F(DeviceIo, QueryWithoutCapabilitiesReadsOnlyTheTuneInterval) {
    grab->header.caps = 0;  // the device does not tell: no capabilities
    PropI32(ZetKey_TuneInterval, 5000);
    PropI32(ZetKey_NoiseFilter, 3);
    PropI32(ZetKey_VideoFormat, 1);
    PropI32(ZetKey_HSyncThreshold, 7);
    ZetDeviceConfig c = TestConfig();
    ASSERT_EQ(ZetPrefs_QueryDeviceConfig(&grab->header, &c), 1);
    ZetAdvancedParams want;
    ZetPrefs_InitAp(&want);
    want.tuneInterval = 5000;
    EXPECT_EQ(std::memcmp(&c.ap, &want, sizeof want), 0);
    ZetPrefs_DestroyDeviceConfig(&c);
}

// The capture parameters are read first, and a failure there must leave the rest of the
// configuration as the caller had it, mode lists included.
TEST_F(DeviceIo, QueryFailsWhenCaptureParametersCannotBeRead) {
    grab->gpReadOk = false;
    ZetDeviceConfig c = TestConfig();
    EXPECT_EQ(ZetPrefs_QueryDeviceConfig(&grab->header, &c), 0);
    EXPECT_EQ(c.ap.tuneInterval, 60000u);  // untouched
    EXPECT_EQ(c.vm.numCustomModes, 1);
    EXPECT_EQ(ZetPrefs_QueryDeviceConfig(nullptr, &c), 0);
    EXPECT_EQ(ZetPrefs_QueryDeviceConfig(&grab->header, nullptr), 0);
    ZetPrefs_DestroyDeviceConfig(&c);
}

// A missing mode list is not an error: the query answers 1, and the lists the configuration held
// before are replaced by null pointers with count 0.
TEST_F(DeviceIo, QueryWithoutModeListLeavesTheListsEmpty) {
    grab->hasModes = false;
    ZetDeviceConfig c = TestConfig();
    ASSERT_EQ(ZetPrefs_QueryDeviceConfig(&grab->header, &c), 1);
    EXPECT_EQ(c.vm.numCustomModes, 0);
    EXPECT_EQ(c.vm.customModes, nullptr);
    EXPECT_EQ(c.vm.numStdModes, 0);
    EXPECT_EQ(c.vm.stdModes, nullptr);
    ZetPrefs_DestroyDeviceConfig(&c);
}

// Writes through the fake and reads the same bytes back. This needs the capabilities for all
// optional settings; without one of them the value would not be sent and the comparison of the
// parameters would fail.
TEST_F(DeviceIo, AppliedConfigurationReadsBackTheSame) {
    SetCaps(ZET_CAPS_NOISE_FILTER | ZET_CAPS_DVI_DETECT | ZET_CAPS_SVIDEO | ZET_CAPS_SYNC_THRESHOLD);
    ZetDeviceConfig c = TestConfig();
    ASSERT_EQ(ZetPrefs_ApplyDeviceConfig(&grab->header, &c), 1);
    // Starts from the defaults, so whatever matches TestConfig below can only have come from the
    // device.
    ZetDeviceConfig back;
    ASSERT_EQ(ZetPrefs_InitDeviceConfig(&back), 1);
    ASSERT_EQ(ZetPrefs_QueryDeviceConfig(&grab->header, &back), 1);
    EXPECT_EQ(std::memcmp(&back.gp, &c.gp, sizeof c.gp), 0);
    EXPECT_EQ(std::memcmp(&back.ap, &c.ap, sizeof c.ap), 0);
    ASSERT_EQ(back.vm.numCustomModes, 1);
    ASSERT_EQ(back.vm.numStdModes, 128);
    EXPECT_EQ(std::memcmp(back.vm.customModes, c.vm.customModes, sizeof(vesa_videomode)), 0);
    EXPECT_EQ(std::memcmp(back.vm.stdModes, c.vm.stdModes, 128 * sizeof(vesa_videomode)), 0);
    ZetPrefs_DestroyDeviceConfig(&c);
    ZetPrefs_DestroyDeviceConfig(&back);
}
