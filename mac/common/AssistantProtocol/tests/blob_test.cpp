// Preference blobs: round trips of the three kinds, the exact bytes of a
// parameters blob written out by hand, and a table of blobs the decoders
// refuse (wrong tags, ranges, short and lying lists, every truncation).
#include "mac/common/AssistantProtocol/ZetPrefsBlob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tobra/s_mem.h"

namespace {

// Little-endian writer for blobs made by hand.
struct Bytes {
    // Left public so that tests can splice one blob onto another with insert and hand data() and
    // size() straight to a decoder.
    std::vector<uint8_t> v;
    Bytes& u32(uint32_t x) {
        // The lowest byte goes first whatever the host's byte order: 60000 is 0xEA60 and is
        // written as 60 EA 00 00.
        for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
        return *this;
    }
    // The cast to unsigned wraps modulo 2^32, so -1 becomes FF FF FF FF and negative fields share
    // the writer above.
    Bytes& i32(int32_t x) { return u32(static_cast<uint32_t>(x)); }
    Bytes& u16(uint16_t x) {
        v.push_back(static_cast<uint8_t>(x));
        v.push_back(static_cast<uint8_t>(x >> 8));
        return *this;
    }
    Bytes& u8(uint8_t x) {
        v.push_back(x);
        return *this;
    }
    Bytes& str(const char* s) {
        while (*s) v.push_back(static_cast<uint8_t>(*s++));
        // The zero byte is written even for "", so an empty string takes one byte, just as a
        // missing one does in an encoded blob.
        v.push_back(0);
        return *this;
    }
    // A configuration with the given advanced values and explicit mode lists
    // (`modes` records each, `claimed` as their count).
    Bytes& config(int32_t noise, int32_t dvi, int32_t format, int32_t claimed = 0, int32_t modes = 0) {
        // This line and the next two write 31 bytes and the six values after them 24, which makes
        // the 55 fixed bytes. With both list counts a configuration without modes takes 63.
        u32(0x3F).i32(-5);
        for (uint8_t b : {1, 2, 3, 4, 5, 6, 7}) u8(b);
        i32(-9).i32(11).u32(0x80000).u32(0xFFFFFFFF);
        i32(noise).i32(dvi).i32(format).u32(60000).i32(100).i32(200);
        i32(claimed);
        // One record is 4 + 8 * 2 + 4 + 4 = 24 bytes when the colour of its fields is ignored: the
        // frequency, eight 16-bit timings and the flags come to 4 + 16 + 4. The frequency grows by
        // one per record, so a test can tell which record it got back.
        for (int i = 0; i < modes; ++i) u32(60000 + i).u16(1024).u16(24).u16(136).u16(160).u16(768).u16(3).u16(6).u16(29).u32(0x83);
        i32(0);  // no standard modes
        return *this;
    }
};

// The frequency is the one field that varies, so two modes in a list differ and a swapped order
// would show.
vesa_videomode Mode(uint32_t f) { return vesa_videomode{f, 800, 40, 128, 88, 600, 1, 4, 23, 0xC3}; }

// Compares the parameter structures as raw bytes and the lists by content, not by pointer. The
// ASSERT lines leave only this helper when they fail; the calling test goes on.
void ExpectSameConfig(const ZetDeviceConfig& a, const ZetDeviceConfig& b) {
    EXPECT_EQ(std::memcmp(&a.ap, &b.ap, sizeof a.ap), 0);
    ioctl_setparams ga = a.gp, gb = b.gp;
    ga.reserved = gb.reserved = 0;  // not carried
    EXPECT_EQ(std::memcmp(&ga, &gb, sizeof ga), 0);
    // The counts must agree before the lists are compared, because the memcmp lengths below come
    // from the first configuration alone.
    ASSERT_EQ(a.vm.numCustomModes, b.vm.numCustomModes);
    ASSERT_EQ(a.vm.numStdModes, b.vm.numStdModes);
    // A list with count 0 may have a NULL pointer, which must not reach memcmp.
    if (a.vm.numCustomModes) {
        EXPECT_EQ(std::memcmp(a.vm.customModes, b.vm.customModes, 24u * a.vm.numCustomModes), 0);
    }
    if (a.vm.numStdModes) {
        EXPECT_EQ(std::memcmp(a.vm.stdModes, b.vm.stdModes, 24u * a.vm.numStdModes), 0);
    }
}

TEST(DeviceBlob, RoundTripKeepsIdsOrderConfigsAndModeLists) {
    ZetDevicePrefs* prefs = ZetPrefs_Create();
    ASSERT_NE(prefs, nullptr);
    ZetDeviceConfig c;
    ASSERT_TRUE(ZetPrefs_InitDeviceConfig(&c));
    // The values from here on are picked to differ from one another and to include negative ones,
    // so that mixed-up fields or a lost sign would show in the comparison.
    c.gp.flags = 0x25;
    c.gp.hshift = -12;
    c.gp.gain_b = 200;
    c.gp.grab_flags_mask = 0xC0000;
    // Noise filter 5, DVI detection 2 and video format 1 are the largest values taken; the reject
    // table below holds the next one up for each.
    c.ap.noiseFilter = 5;
    c.ap.dviDetect = 2;
    c.ap.videoFormat = 1;
    c.ap.hsyncThreshold = -1;  // not range-checked
    c.vm.customModes = ZetPrefs_ReallocVideoModes(nullptr, 0, 2);
    c.vm.numCustomModes = 2;
    c.vm.customModes[0] = Mode(60000);
    c.vm.customModes[1] = Mode(75000);
    // The result is the entry's index: 0 for the first device, 1 for the second, and -1 when the
    // id is NULL.
    ASSERT_EQ(ZetPrefs_SetParams(prefs, "B2", &c), 0);
    c.gp.vshift = 77;
    // The first entry's lists are still encoded and compared after this, so the test relies on the
    // collection not sharing the lists of `c`.
    ZetPrefs_DestroyVM(&c.vm);  // second device: no lists at all
    ASSERT_EQ(ZetPrefs_SetParams(prefs, "A1.2", &c), 1);
    ASSERT_EQ(ZetPrefs_SetParams(prefs, nullptr, &c), -1);

    size_t length = 0;
    uint8_t* blob = ZetPrefs_Encode(prefs, &length);
    ASSERT_NE(blob, nullptr);
    ZetDevicePrefs* back = ZetPrefs_Decode(blob, length);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(ZetPrefs_Count(back), 2);
    // "B2" was added first and must stay first; sorting by id would put "A1.2" ahead of it.
    EXPECT_STREQ(ZetPrefs_GetIdAt(back, 0), "B2");
    EXPECT_STREQ(ZetPrefs_GetIdAt(back, 1), "A1.2");
    for (int i = 0; i < 2; ++i) ExpectSameConfig(*ZetPrefs_GetParamsAt(prefs, i), *ZetPrefs_GetParamsAt(back, i));
    // The default configuration travels ahead of the entries and belongs to no id, so the loop
    // over the entries does not cover it.
    ExpectSameConfig(prefs->defaultConfig, back->defaultConfig);
    // Encoding again gives the same bytes.
    size_t length2 = 0;
    uint8_t* blob2 = ZetPrefs_Encode(back, &length2);
    // Equal lengths are asserted first so that memcmp stays within both blobs.
    ASSERT_EQ(length2, length);
    EXPECT_EQ(std::memcmp(blob, blob2, length), 0);
    ZetPrefs_FreeEncoded(blob);
    ZetPrefs_FreeEncoded(blob2);
    ZetPrefs_Delete(back);
    ZetPrefs_Delete(prefs);
    ZetPrefs_DestroyDeviceConfig(&c);
}

TEST(DeviceBlob, EmptyCollectionIsTagDefaultsAndCountZero) {
    ZetDevicePrefs* prefs = ZetPrefs_Create();
    size_t length = 0;
    uint8_t* blob = ZetPrefs_Encode(prefs, &length);
    // tag, 55 bytes of parameters, no custom modes, 128 standard modes, count 0
    EXPECT_EQ(length, 4u + 55 + 4 + 4 + 128 * 24 + 4);
    uint32_t tag;
    // Copying avoids a misaligned read through a cast pointer. The four bytes are then taken in
    // host order, so the comparison expects a little-endian host.
    std::memcpy(&tag, blob, 4);
    EXPECT_EQ(tag, ZET_PREFS_ENCODED_DEVICE);
    ZetDevicePrefs* back = ZetPrefs_Decode(blob, length);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(ZetPrefs_Count(back), 0);
    ExpectSameConfig(prefs->defaultConfig, back->defaultConfig);
    // Every shorter blob is refused.
    for (size_t n = 0; n < length; ++n) ASSERT_EQ(ZetPrefs_Decode(blob, n), nullptr) << n;
    EXPECT_EQ(ZetPrefs_Decode(nullptr, 0), nullptr);
    ZetPrefs_FreeEncoded(blob);
    ZetPrefs_Delete(back);
    ZetPrefs_Delete(prefs);
}

TEST(DeviceBlob, LaterEntryWithTheSameIdReplacesTheEarlierOne) {
    Bytes b;
    // The noise filter marks each configuration: 0 for the defaults, 1 for the first X, 2 for Y
    // and 3 for the second X. Three entries are announced and two remain, with X holding 3.
    b.u32(1).config(0, 0, 0).i32(3).str("X").config(1, 0, 0).str("Y").config(2, 0, 0).str("X").config(3, 0, 0);
    ZetDevicePrefs* p = ZetPrefs_Decode(b.v.data(), b.v.size());
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(ZetPrefs_Count(p), 2);
    EXPECT_EQ(ZetPrefs_GetParams(p, "X")->ap.noiseFilter, 3);
    EXPECT_EQ(ZetPrefs_GetParams(p, "Y")->ap.noiseFilter, 2);
    EXPECT_EQ(ZetPrefs_GetParams(p, "X")->vm.numStdModes, 0);  // count 0 is no list
    ZetPrefs_Delete(p);
}

TEST(DeviceBlob, ModeListCountMayNotOutgrowTheBlob) {
    // Two records claimed, one present: refused. A count of two thousand
    // million behind a few bytes is refused before anything is allocated.
    Bytes one;
    // After the count of 2 there are 24 bytes of record, 4 for the standard count and 4 for the
    // entry count. That is 32 bytes where two records need 48.
    one.u32(1).config(0, 0, 0, 2, 1).i32(0);
    EXPECT_EQ(ZetPrefs_Decode(one.v.data(), one.v.size()), nullptr);
    Bytes huge;
    // The count times 24 does not fit 32 bits: it wraps to -24, which a signed comparison with the
    // bytes left would let through. The check has to hold without relying on that product.
    huge.u32(1).config(0, 0, 0, 0x7FFFFFFF, 0).i32(0);
    EXPECT_EQ(ZetPrefs_Decode(huge.v.data(), huge.v.size()), nullptr);
    Buffer buf;
    Bytes list;
    // Calls the list decoder directly, with only four bytes behind the count, to see its own
    // failure result and not just the NULL of the whole decode.
    list.i32(0x7FFFFFFF).u32(1);
    BUFFER_InitRead(&buf, list.v.data(), list.v.size());
    // Starts at a value that is neither a valid answer here nor -1, so the check below proves that
    // the decoder wrote the count.
    int32_t count = 5;
    EXPECT_EQ(ZetPrefs_DecodeVms(&buf, &count), nullptr);
    EXPECT_EQ(count, -1);
    // Exactly enough bytes is fine.
    Bytes two;
    two.u32(1).config(0, 0, 0, 2, 2).i32(0);
    ZetDevicePrefs* p = ZetPrefs_Decode(two.v.data(), two.v.size());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->defaultConfig.vm.numCustomModes, 2);
    // The second record starts 24 bytes after the first; reading 60001 here shows that the decoder
    // steps by exactly one record.
    EXPECT_EQ(p->defaultConfig.vm.customModes[1].VerFrequency, 60001u);
    ZetPrefs_Delete(p);
}

struct Reject {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // letters and digits.
    const char* name;
    Bytes blob;
};

// Builds the table afresh on each call. The rows are reached by index from several places, so
// their order must be the same every time. Apart from the fault its name gives, a row is meant to
// be well formed, so that nothing else causes the refusal.
std::vector<Reject> DeviceRejects() {
    std::vector<Reject> v;
    v.push_back({"QuickTimeTag", Bytes().u32(3).config(0, 0, 0).i32(0)});
    v.push_back({"NoiseFilterMinusOne", Bytes().u32(1).config(-1, 0, 0).i32(0)});
    v.push_back({"NoiseFilterSix", Bytes().u32(1).config(6, 0, 0).i32(0)});
    v.push_back({"DviDetectThree", Bytes().u32(1).config(0, 3, 0).i32(0)});
    v.push_back({"VideoFormatTwo", Bytes().u32(1).config(0, 0, 2).i32(0)});
    v.push_back({"NegativeModeCount", Bytes().u32(1).config(0, 0, 0, -1, 0).i32(0)});
    v.push_back({"EntryWithoutConfiguration", Bytes().u32(1).config(0, 0, 0).i32(1).str("SN")});
    v.push_back({"IdWithoutZeroByte", Bytes().u32(1).config(0, 0, 0).i32(1).u8('S')});
    // The first entry has been read in full when noise filter 9 turns up in the second, so the
    // decoder must drop the whole collection and not return the part it has.
    v.push_back({"BadEntryAfterGoodOne",
                 Bytes().u32(1).config(0, 0, 0).i32(2).str("A").config(0, 0, 0).str("B").config(9, 0, 0)});
    return v;
}

class DeviceBlobReject : public ::testing::TestWithParam<int> {};
TEST_P(DeviceBlobReject, IsRefused) {
    // Takes a copy because the vector returned by the call is destroyed at the end of this
    // statement; a reference into it would dangle.
    const Bytes b = DeviceRejects()[GetParam()].blob;
    EXPECT_EQ(ZetPrefs_Decode(b.v.data(), b.v.size()), nullptr);
}
// The upper bound of Range is exclusive and comes from the table's size, so a new row is run
// without a change here.
INSTANTIATE_TEST_SUITE_P(Table, DeviceBlobReject, ::testing::Range(0, static_cast<int>(DeviceRejects().size())),
                         [](const ::testing::TestParamInfo<int>& i) { return DeviceRejects()[i.param].name; });

// ---- QuickTime-source blobs ----------------------------------------------------------------------

Bytes Params(int32_t scale, int32_t force, const char* path) {
    // Writes no tag, so callers can put the right or a wrong one in front. The eleven integers
    // take 44 bytes: two sizes, policy, scale, rotation, format, frame rate, timeout and the force
    // flag.
    Bytes b;
    b.i32(800).i32(600).i32(640).i32(480).i32(2).i32(scale).i32(3).i32(2).i32(2500).i32(7000).i32(force);
    // The path sits before the last integer, the flag for scaling the no-signal image, so that
    // flag's offset depends on the length of the path.
    b.str(path).i32(0);
    return b;
}

TEST(QuickTimeBlob, ParametersAreTheBytesWrittenByHand) {
    ZetPrefsQTParams p;
    // Initialised before any field is set, because setting the path and destroying the parameters
    // both work on what the structure already holds.
    ZetPrefsQT_InitParams(&p);
    p.defaultRes = {800, 600};
    p.fixedRes = {640, 480};
    p.resPolicy = 2;
    p.scaleMode = 13;
    p.rotationMode = 3;
    p.defaultFormat = 2;
    p.defaultFrameRate = 2500;
    p.networkTimeout = 7000;
    p.forceDefaultFormat = 1;
    p.scaleNoSignalImage = 0;
    ASSERT_TRUE(ZetPrefsQT_SetNoSignalImagePath(&p, "/tmp/n.png"));
    size_t length = 0;
    uint8_t* blob = ZetPrefsQT_EncodeParams(&p, &length);
    Bytes want;
    want.u32(3);
    Bytes body = Params(13, 1, "/tmp/n.png");
    want.v.insert(want.v.end(), body.v.begin(), body.v.end());
    // The expected length is 4 for the tag, 44 for the integers, 11 for the path with its zero
    // byte and 4 for the last flag: 63 bytes.
    ASSERT_EQ(length, want.v.size());
    EXPECT_EQ(std::memcmp(blob, want.v.data(), length), 0);
    ZetPrefsQTParams back;
    // Decoding frees the target's old path, so the target must be initialised first or a stray
    // pointer would be freed.
    ZetPrefsQT_InitParams(&back);
    ASSERT_TRUE(ZetPrefsQT_DecodeParams(blob, length, &back));
    EXPECT_EQ(back.defaultRes.width, 800);
    EXPECT_EQ(back.fixedRes.height, 480);
    EXPECT_STREQ(back.noSignalImagePath, "/tmp/n.png");
    EXPECT_EQ(back.scaleNoSignalImage, 0);
    ZetPrefsQT_FreeEncoded(blob);
    ZetPrefsQT_DestroyParams(&p);
    ZetPrefsQT_DestroyParams(&back);
}

TEST(QuickTimeBlob, BooleansRangesAndMissingPath) {
    ZetPrefsQTParams p;
    ZetPrefsQT_InitParams(&p);
    ASSERT_TRUE(ZetPrefsQT_SetNoSignalImagePath(&p, "/old"));
    Bytes ok = Bytes().u32(3);
    // The force flag is sent as 7 and must come back as 1: a nonzero value is taken and
    // normalised, not refused as an enumeration out of range would be.
    Bytes body = Params(13, 7, "");
    ok.v.insert(ok.v.end(), body.v.begin(), body.v.end());
    ASSERT_TRUE(ZetPrefsQT_DecodeParams(ok.v.data(), ok.v.size(), &p));
    EXPECT_EQ(p.forceDefaultFormat, 1);
    EXPECT_EQ(p.scaleMode, 13);
    // The path "/old" set above must be gone, not merely left in place because the new one is
    // empty.
    EXPECT_EQ(p.noSignalImagePath, nullptr);  // an empty path leaves none
    // Scale mode 14 is refused and leaves the target as it was.
    p.scaleMode = 4;
    Bytes bad = Bytes().u32(3);
    body = Params(14, 0, "/x");
    bad.v.insert(bad.v.end(), body.v.begin(), body.v.end());
    EXPECT_FALSE(ZetPrefsQT_DecodeParams(bad.v.data(), bad.v.size(), &p));
    EXPECT_EQ(p.scaleMode, 4);
    // A missing path is one zero byte.
    size_t length = 0;
    uint8_t* blob = ZetPrefsQT_EncodeParams(&p, &length);
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(length, 4u + 44 + 1 + 4);
    // Offset 48 is the 4 bytes of the tag plus the 44 of the integers, which is where the path
    // begins.
    EXPECT_EQ(blob[48], 0);
    // The same target serves for the 53 truncated lengths, 0 to 52, and must stay usable after
    // each failure.
    for (size_t n = 0; n < length; ++n) ASSERT_FALSE(ZetPrefsQT_DecodeParams(blob, n, &p)) << n;
    ZetPrefsQT_FreeEncoded(blob);
    ZetPrefsQT_DestroyParams(&p);
}

// Each enumeration of the parameters at its largest value is taken, one past
// it (or negative, read as unsigned) refused, the target left as it was.
struct ParamsRange {
    const char* name;
    // The order matters: the table's rows fill these by position.
    int32_t policy, scale, rotation, format;
    bool accepted;
    // GoogleTest finds this through the argument's type and prints the row's name; otherwise it
    // would dump the bytes of the structure, pointer included.
    friend void PrintTo(const ParamsRange& r, std::ostream* os) { *os << r.name; }
};

Bytes ParamsWith(const ParamsRange& r) {
    // Has the same layout as Params, but starts with the tag and lets the four enumerations vary
    // while the path stays empty.
    Bytes b = Bytes().u32(3);
    b.i32(800).i32(600).i32(640).i32(480).i32(r.policy).i32(r.scale).i32(r.rotation).i32(r.format);
    b.i32(2500).i32(7000).i32(0).str("").i32(0);
    return b;
}

class QuickTimeParamsRange : public ::testing::TestWithParam<ParamsRange> {};
TEST_P(QuickTimeParamsRange, IsTakenOnlyWithinItsBounds) {
    const ParamsRange& r = GetParam();
    const Bytes b = ParamsWith(r);
    ZetPrefsQTParams p;
    ZetPrefsQT_InitParams(&p);
    // The four start at 1, which neither accepted row contains, so a decode that wrote nothing
    // would show. The refused rows hold zeros beside the bad value, so a partial write would show
    // too.
    p.resPolicy = 1;
    p.scaleMode = 1;
    p.rotationMode = 1;
    p.defaultFormat = 1;
    EXPECT_EQ(ZetPrefsQT_DecodeParams(b.v.data(), b.v.size(), &p), r.accepted);
    // For a refused row the expected values are the ones set before decoding.
    const ParamsRange want = r.accepted ? r : ParamsRange{"", 1, 1, 1, 1, false};
    EXPECT_EQ(p.resPolicy, want.policy);
    EXPECT_EQ(p.scaleMode, want.scale);
    EXPECT_EQ(p.rotationMode, want.rotation);
    EXPECT_EQ(p.defaultFormat, want.format);
    ZetPrefsQT_DestroyParams(&p);
    // The same parameters inside a whole QuickTime blob.
    Bytes whole = b;
    // Adds a grabber count of 0, which the whole blob needs after the parameters.
    whole.i32(0);
    ZetPrefsQT* q = ZetPrefsQT_Decode(whole.v.data(), whole.v.size());
    EXPECT_EQ(q != nullptr, r.accepted);
    // Also reached with NULL, since the refused rows give no object.
    ZetPrefsQT_Delete(q);
}
INSTANTIATE_TEST_SUITE_P(Table, QuickTimeParamsRange,
                         ::testing::Values(ParamsRange{"AllAtTheirLargest", 2, 13, 3, 2, true},
                                           ParamsRange{"AllAtZero", 0, 0, 0, 0, true},
                                           ParamsRange{"PolicyThree", 3, 0, 0, 0, false},
                                           ParamsRange{"PolicyNegative", -1, 0, 0, 0, false},
                                           ParamsRange{"ScaleFourteen", 0, 14, 0, 0, false},
                                           ParamsRange{"RotationFour", 0, 0, 4, 0, false},
                                           ParamsRange{"RotationNegative", 0, 0, -1, 0, false},
                                           ParamsRange{"FormatThree", 0, 0, 0, 3, false},
                                           ParamsRange{"FormatNegative", 0, 0, 0, -1, false}),
                         [](const ::testing::TestParamInfo<ParamsRange>& i) { return i.param.name; });

TEST(QuickTimeBlob, RoundTripWithRememberedGrabbers) {
    ZetPrefsQT* q = ZetPrefsQT_Create();
    q->params.defaultFrameRate = 1500;
    // The first two names are out of alphabetical order, so sorting them would be noticed. The
    // third takes 32 bytes with its zero byte.
    const char* names[] = {"Z-LAST", "A-FIRST", "1234567890123456789012345678901"};  // 31 characters fit
    for (int i = 0; i < 3; ++i) {
        ZetPrefsQTNetGrab* g = ZetPrefsQT_NetGrabAdd(q, names[i]);
        ASSERT_NE(g, nullptr);
        // Address and port both depend on the index, so values attached to the wrong name would be
        // caught.
        g->address = 0x7F000001u + i;
        g->port = static_cast<uint16_t>(5557 + i);
    }
    size_t length = 0;
    uint8_t* blob = ZetPrefsQT_Encode(q, &length);
    ZetPrefsQT* back = ZetPrefsQT_Decode(blob, length);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->params.defaultFrameRate, 1500);
    ASSERT_EQ(ZetPrefsQT_NetGrabCount(back), 3);
    for (int i = 0; i < 3; ++i) {
        ZetPrefsQTNetGrab* g = ZetPrefsQT_NetGrabAt(back, i);
        EXPECT_STREQ(g->name, names[i]);
        EXPECT_EQ(g->address, 0x7F000001u + i);
        EXPECT_EQ(g->port, 5557 + i);
    }
    // Cuts fall inside the parameters, the count, the names, the addresses and the ports; a list
    // that ends early must not yield the grabbers read so far.
    for (size_t n = 0; n < length; ++n) ASSERT_EQ(ZetPrefsQT_Decode(blob, n), nullptr) << n;
    EXPECT_EQ(ZetPrefs_Decode(blob, length), nullptr);  // not a device blob
    ZetPrefsQT_FreeEncoded(blob);
    ZetPrefsQT_Delete(back);
    ZetPrefsQT_Delete(q);
}

TEST(QuickTimeBlob, RefusesDeviceTagAndLongNames) {
    Bytes devTag = Bytes().u32(1);
    Bytes body = Params(8, 0, "");
    devTag.v.insert(devTag.v.end(), body.v.begin(), body.v.end());
    // With the grabber count in place the blob is complete, and the tag alone is wrong.
    devTag.i32(0);
    EXPECT_EQ(ZetPrefsQT_Decode(devTag.v.data(), devTag.v.size()), nullptr);
    ZetPrefsQTParams p;
    ZetPrefsQT_InitParams(&p);
    EXPECT_FALSE(ZetPrefsQT_DecodeParams(devTag.v.data(), devTag.v.size(), &p));
    Bytes longName = Bytes().u32(3);
    longName.v.insert(longName.v.end(), body.v.begin(), body.v.end());
    // The name needs 33 bytes with its zero byte, one more than the longest accepted above.
    // Address and port follow, so the entry is not short as well.
    longName.i32(1).str("12345678901234567890123456789012").u32(1).u16(2);  // 32 characters
    EXPECT_EQ(ZetPrefsQT_Decode(longName.v.data(), longName.v.size()), nullptr);
    Bytes shortEntry = Bytes().u32(3);
    shortEntry.v.insert(shortEntry.v.end(), body.v.begin(), body.v.end());
    // The entry stops after its address, two bytes before its end.
    shortEntry.i32(1).str("SN").u32(1);  // no port
    EXPECT_EQ(ZetPrefsQT_Decode(shortEntry.v.data(), shortEntry.v.size()), nullptr);
}

}  // namespace
