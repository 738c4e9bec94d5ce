// Device preference model: the built-in table, defaults, the standard-mode
// check, mode arrays (including out-of-memory), equality, and the collection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mac/common/Config/src/ZetDevicePrefs.h"
#include "testsupport/fail_alloc.h"
#include "tobra/tests/test_names.h"

namespace {

// The list goes into a MEM_AllocN block because the preference functions may replace or free it as
// their own. Ownership passes to whichever record or variable receives the pointer. Call it
// outside any failalloc::Scope, since the copy writes straight into the new block.
vesa_videomode* Array(const std::vector<vesa_videomode>& modes) {
    auto* a = static_cast<vesa_videomode*>(MEM_AllocN(modes.size(), sizeof(vesa_videomode)));
    std::copy(modes.begin(), modes.end(), a);
    return a;
}

// A null array gives an empty vector whatever n says, so a freed or never allocated list can be
// compared like any other. For a real array, n must lie between 0 and its length.
std::vector<vesa_videomode> Vec(const vesa_videomode* a, int n) {
    return a ? std::vector<vesa_videomode>(a, a + n) : std::vector<vesa_videomode>();
}

// Every byte counts, including the enabled bit in Type that ZetPrefs_FindVgaMode ignores. This
// works because the record has no padding: 4 bytes, eight 2-byte fields and 4 bytes make the 24
// that RecordBytesAreLittleEndianInFieldOrder checks.
bool Same(const vesa_videomode& a, const vesa_videomode& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Order matters as well as content. The sizes are compared first because std::equal with three
// iterators would otherwise read past the end of a shorter b.
bool SameList(const std::vector<vesa_videomode>& a, const std::vector<vesa_videomode>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), Same);
}

// Porches and sync widths are fixed, so two calls with the same arguments give identical bytes and
// two modes differ only in what the caller passes.
vesa_videomode Mode(uint32_t hz, uint16_t w, uint16_t h, uint32_t type) {
    vesa_videomode m = {};
    m.VerFrequency = hz;
    m.HorAddrTime = w;
    m.HorFrontPorch = 8;
    m.HorSyncTime = 32;
    m.HorBackPorch = 40;
    m.VerAddrTime = h;
    m.VerFrontPorch = 3;
    m.VerSyncTime = 5;
    m.VerBackPorch = 20;
    m.Type = type;
    return m;
}

std::vector<vesa_videomode> Builtin() {
    return Vec(VESA_STD_MODES, VESA_NUM_STD_MODES);
}

// Runs op under every allocation budget from 0 until it succeeds; op returns
// whether it succeeded and must leave things as they were when it did not.
template <typename Op, typename Check>
void EveryFailurePoint(Op op, Check unchanged) {
    // The budget grows by one each round, so the failure moves one allocation further into op
    // every time. The limit of 1000 turns an op that never succeeds into a test failure instead of
    // an endless loop.
    for (long n = 0; n < 1000; n++) {
        bool ok;
        {
            // The scope closes before the check runs, so only op works under the budget.
            failalloc::Scope fail(n);
            ok = op();
        }
        // The first success ends the run with its effects in place, which lets the caller check
        // the new state right afterwards.
        if (ok) return;
        unchanged(n);
    }
    FAIL() << "never succeeded";
}

// Starts from the defaults and changes a few fields. Equal arguments give configurations that are
// equal but share no memory, so tests call it a second time to get a snapshot of the expected
// state. The caller must release the result with ZetPrefs_DestroyDeviceConfig.
ZetDeviceConfig Config(int32_t hshift, int32_t noise, int customModes) {
    ZetDeviceConfig c;
    EXPECT_EQ(ZetPrefs_InitDeviceConfig(&c), 1);
    c.gp.flags = ZET_PARAMS_HSHIFT;
    c.gp.hshift = hshift;
    c.ap.noiseFilter = noise;
    for (int i = 0; i < customModes; i++) {
        // The append takes the old count and may return a different block, so the pointer is
        // stored before the new slot is filled and counted. With customModes 3 the counts passed
        // are 0, 1 and 2, and the frequencies become 60000, 60001 and 60002.
        c.vm.customModes = ZetPrefs_AppendVideoMode(c.vm.customModes, c.vm.numCustomModes);
        c.vm.customModes[c.vm.numCustomModes++] = Mode(60000 + i, 1000, 700, 0x83);
    }
    return c;
}

// Stricter than ZetPrefs_EqualGp: parameters are compared byte for byte, whether or not their flag
// is set. The mode lists are compared by content and order, not by address, so a deep copy counts
// as equal.
bool ConfigsEqual(const ZetDeviceConfig& a, const ZetDeviceConfig& b) {
    return std::memcmp(&a.gp, &b.gp, sizeof a.gp) == 0 && std::memcmp(&a.ap, &b.ap, sizeof a.ap) == 0 &&
           SameList(Vec(a.vm.customModes, a.vm.numCustomModes), Vec(b.vm.customModes, b.vm.numCustomModes)) &&
           SameList(Vec(a.vm.stdModes, a.vm.numStdModes), Vec(b.vm.stdModes, b.vm.numStdModes));
}

}  // namespace

// ---------------------------------------------------------------------------
// The built-in table.

TEST(ModeTable, HasEightEmptySlotsThen128DistinctValidModes) {
    const vesa_videomode zero = {};
    for (int i = 0; i < VESA_NUM_CUSTOM_MODES; i++) EXPECT_TRUE(Same(videomodes[i], zero)) << i;
    // The cast gives the plain pointer type used for the search. Nothing in this test writes
    // through it.
    auto* builtin = const_cast<vesa_videomode*>(VESA_STD_MODES);
    for (int k = 0; k < VESA_NUM_STD_MODES; k++) {
        // Both low bits are set in every row, so each built-in mode starts out enabled. The
        // shuffled list test below relies on this when it flips the bit to disable a mode.
        EXPECT_EQ(VESA_STD_MODES[k].Type & 0x03u, 0x03u) << k;
        // Each mode finds itself first: no two modes are equal, whatever their enabled bits.
        EXPECT_EQ(ZetPrefs_FindVgaMode(builtin, VESA_NUM_STD_MODES, &VESA_STD_MODES[k]), &builtin[k]) << k;
    }
}

TEST(ModeTable, KeepsTheIrregularRowsAsTheDriverHasThem) {
    // 700 x 486 without porches, and a 63-line vertical sync.
    const vesa_videomode m4 = {59940, 700, 0, 96, 0, 486, 3, 10, 7, 0xA3};
    // The values run in field order: frequency, then active, front porch, sync and back porch for
    // the horizontal and again for the vertical timing, then Type.
    const vesa_videomode m94 = {59942, 720, 19, 62, 57, 480, 4, 63, 18, 0xA3};
    EXPECT_TRUE(Same(VESA_STD_MODES[4], m4));
    EXPECT_TRUE(Same(VESA_STD_MODES[94], m94));
    // The first and last standard rows are read through videomodes, which also pins the offset
    // between the two names: standard mode k is videomodes[8 + k], so mode 127 is entry 135.
    const vesa_videomode m0 = {77670, 1360, 64, 154, 310, 1024, 4, 4, 20, 0xA3};
    const vesa_videomode m127 = {59972, 2560, 48, 32, 80, 1600, 3, 6, 37, 0x43};
    EXPECT_TRUE(Same(videomodes[8], m0));
    EXPECT_TRUE(Same(videomodes[135], m127));
}

TEST(ModeTable, RecordBytesAreLittleEndianInFieldOrder) {
    const auto* b = reinterpret_cast<const uint8_t*>(&VESA_STD_MODES[45]);  // 59920, 1024/48/104/152, 768/3/4/23, 0x83
    // 59920 is 0xEA10 and is stored as 10 EA 00 00; 1024 is 0x0400, stored as 00 04, and 768 is
    // 0x0300, stored as 00 03. The other timings fit in one byte followed by a zero.
    const uint8_t want[24] = {0x10, 0xEA, 0x00, 0x00, 0x00, 0x04, 48, 0, 104, 0, 152, 0,
                              0x00, 0x03, 3,    0,    4,    0,    23, 0, 0x83, 0, 0, 0};
    EXPECT_EQ(std::memcmp(b, want, 24), 0);
}

// ---------------------------------------------------------------------------
// Defaults.

TEST(DeviceConfig, DefaultsAreAutomaticParametersAndTheBuiltinModes) {
    ZetDeviceConfig c;
    // Filling the record with a nonzero pattern exposes any checked field that the initialisation
    // leaves untouched, which could otherwise pass because the stack happened to hold zeros.
    std::memset(&c, 0x5A, sizeof c);
    ASSERT_EQ(ZetPrefs_InitDeviceConfig(&c), 1);
    // A parameter block that is all zero has no flag set, so none of its fields counts as valid.
    const ioctl_setparams zero = {};
    EXPECT_EQ(std::memcmp(&c.gp, &zero, sizeof zero), 0);
    EXPECT_EQ(c.ap.noiseFilter, 0);
    EXPECT_EQ(c.ap.dviDetect, 0);
    EXPECT_EQ(c.ap.videoFormat, 0);
    EXPECT_EQ(c.ap.tuneInterval, 120000u);
    EXPECT_EQ(c.ap.hsyncThreshold, 128);
    EXPECT_EQ(c.ap.vsyncThreshold, 128);
    EXPECT_EQ(c.vm.numCustomModes, 0);
    EXPECT_EQ(c.vm.customModes, nullptr);
    EXPECT_TRUE(SameList(Vec(c.vm.stdModes, c.vm.numStdModes), Builtin()));
    // Destroying clears the pointer together with the count, so the record no longer claims a list
    // it has given up.
    ZetPrefs_DestroyDeviceConfig(&c);
    EXPECT_EQ(c.vm.stdModes, nullptr);
    EXPECT_EQ(c.vm.numStdModes, 0);
}

TEST(DeviceConfig, InitFailsCleanlyWithoutMemory) {
    // Left uninitialised on purpose: even when it fails, the initialisation has to set the list
    // pointer and count itself, or the destroy call at the end would work on stray values.
    ZetDeviceConfig c;
    {
        failalloc::Scope fail(0);
        EXPECT_EQ(ZetPrefs_InitDeviceConfig(&c), 0);
    }
    EXPECT_EQ(c.vm.stdModes, nullptr);
    EXPECT_EQ(c.vm.numStdModes, 0);
    ZetPrefs_DestroyDeviceConfig(&c);
}

// ---------------------------------------------------------------------------
// Keeping a saved standard list in step with the table.

TEST(VerifyStdModes, ShortListComesBackWhole128WithItsEnabledChoices) {
    // 100 built-in modes in a shuffled order, every third with its enabled
    // bit flipped, plus a mode the table does not have.
    std::vector<int> order(VESA_NUM_STD_MODES);
    for (int i = 0; i < VESA_NUM_STD_MODES; i++) order[i] = i;
    // A fixed seed repeats the same order on each run with a given standard library, so a failure
    // can be reproduced.
    std::mt19937 rng(7);
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<vesa_videomode> saved;
    // -1 marks a mode missing from the saved list, which must come back with the table's own
    // enabled bit. 0 and 1 record a saved choice that must survive. With 100 modes saved, 28
    // entries stay at -1.
    std::vector<int> wantEnabled(VESA_NUM_STD_MODES, -1);
    for (int i = 0; i < 100; i++) {
        vesa_videomode m = VESA_STD_MODES[order[i]];
        // Since every table row is enabled, the flip disables the mode: Type 0xA3 becomes 0xA1. It
        // happens for i = 0, 3, up to 99, which is 34 modes.
        if (i % 3 == 0) m.Type ^= VESA_MODE_ENABLED;
        wantEnabled[order[i]] = (m.Type & VESA_MODE_ENABLED) ? 1 : 0;
        saved.push_back(m);
    }
    saved.push_back(Mode(61000, 1000, 700, 0x83));
    // The initialiser gives both pointers first, custom then standard, and then both counts in the
    // same order. The count here is 101 with the unknown mode.
    ImbrexVgaModes vm = {nullptr, Array(saved), 0, static_cast<int32_t>(saved.size())};
    ASSERT_EQ(ZetPrefs_VerifyStdVgaModes(&vm), 1);
    ASSERT_EQ(vm.numStdModes, 128);
    for (int k = 0; k < VESA_NUM_STD_MODES; k++) {
        vesa_videomode want = VESA_STD_MODES[k];
        // Only the enabled bit is carried over from the saved list; all other bits come from the
        // table. A row of Type 0xA3 with a saved choice of 0 is expected as 0xA1. The result
        // follows table order, not the shuffled one.
        if (wantEnabled[k] >= 0) want.Type = (want.Type & ~VESA_MODE_ENABLED) | (wantEnabled[k] ? VESA_MODE_ENABLED : 0);
        EXPECT_TRUE(Same(vm.stdModes[k], want)) << k;
    }
    ZetPrefs_DestroyVM(&vm);
}

TEST(VerifyStdModes, FullListInAnotherOrderKeepsOrderAndChoices) {
    std::vector<vesa_videomode> saved = Builtin();
    std::reverse(saved.begin(), saved.end());
    // Disables entries 0, 5, up to 125. The enabled bit plays no part in matching a mode, so the
    // list still counts as complete.
    for (size_t i = 0; i < saved.size(); i += 5) saved[i].Type &= ~VESA_MODE_ENABLED;
    ImbrexVgaModes vm = {nullptr, Array(saved), 0, 128};
    // The address is kept because a complete list must be accepted where it lies, without being
    // rebuilt into a new array.
    vesa_videomode* before = vm.stdModes;
    ASSERT_EQ(ZetPrefs_VerifyStdVgaModes(&vm), 1);
    EXPECT_EQ(vm.stdModes, before);
    EXPECT_TRUE(SameList(Vec(vm.stdModes, vm.numStdModes), saved));
    ZetPrefs_DestroyVM(&vm);
}

TEST(VerifyStdModes, FullListWithAStrangerOrATwinIsRebuilt) {
    for (int variant = 0; variant < 2; variant++) {
        std::vector<vesa_videomode> saved = Builtin();
        // Swapping the ends makes a rebuild visible: an accepted list would keep this order, while
        // a rebuilt one returns to table order.
        std::swap(saved[0], saved[127]);
        saved[5].Type &= ~VESA_MODE_ENABLED;  // standard mode 5, to be carried over
        if (variant == 0) {
            saved[10] = Mode(61000, 1000, 700, 0x83);  // not in the table
        } else {
            // The count stays at 128, so a check of the length alone would let this list through.
            saved[10] = saved[11];  // mode 11 twice, mode 10 missing
        }
        ImbrexVgaModes vm = {nullptr, Array(saved), 0, 128};
        ASSERT_EQ(ZetPrefs_VerifyStdVgaModes(&vm), 1);
        // The mode that was overwritten at position 10 returns with the table's bits, and mode 5
        // keeps its saved disabled state although the list around it was rebuilt.
        std::vector<vesa_videomode> want = Builtin();
        want[5].Type &= ~VESA_MODE_ENABLED;
        EXPECT_TRUE(SameList(Vec(vm.stdModes, vm.numStdModes), want)) << variant;
        ZetPrefs_DestroyVM(&vm);
    }
}

TEST(VerifyStdModes, EmptyOrBrokenListBecomesTheTable) {
    ImbrexVgaModes vm = {nullptr, nullptr, 0, 0};
    ASSERT_EQ(ZetPrefs_VerifyStdVgaModes(&vm), 1);
    EXPECT_TRUE(SameList(Vec(vm.stdModes, vm.numStdModes), Builtin()));
    ZetPrefs_DestroyVM(&vm);
    // A negative count is treated as an empty list even though the pointer is set, so the single
    // mode in the array has no influence on the result.
    ImbrexVgaModes negative = {nullptr, Array({VESA_STD_MODES[3]}), 0, -4};
    ASSERT_EQ(ZetPrefs_VerifyStdVgaModes(&negative), 1);
    EXPECT_TRUE(SameList(Vec(negative.stdModes, negative.numStdModes), Builtin()));
    ZetPrefs_DestroyVM(&negative);
    EXPECT_EQ(ZetPrefs_VerifyStdVgaModes(nullptr), 0);
}

TEST(VerifyStdModes, KeepsTheOldListWhenMemoryRunsOut) {
    std::vector<vesa_videomode> saved = {VESA_STD_MODES[1], VESA_STD_MODES[2]};
    // Two modes are far fewer than 128, so the check has to allocate a full list and runs into the
    // failure.
    ImbrexVgaModes vm = {nullptr, Array(saved), 0, 2};
    {
        failalloc::Scope fail(0);
        EXPECT_EQ(ZetPrefs_VerifyStdVgaModes(&vm), 0);
    }
    // On failure the record still owns its old array with a matching count, so the caller can go
    // on using it and must still destroy it.
    EXPECT_EQ(vm.numStdModes, 2);
    EXPECT_TRUE(SameList(Vec(vm.stdModes, 2), saved));
    ZetPrefs_DestroyVM(&vm);
}

TEST(FindVgaMode, IgnoresOnlyTheEnabledBit) {
    std::vector<vesa_videomode> list = {Mode(60000, 800, 600, 0x83), Mode(60000, 1024, 768, 0x83),
                                        Mode(60000, 1024, 768, 0x81)};
    // Entries 1 and 2 differ only in the enabled bit, 0x02. The probe with Type 0x81 equals entry
    // 2 byte for byte, yet the search stops at entry 1 because it ignores that bit.
    vesa_videomode* a = Array(list);
    vesa_videomode probe = Mode(60000, 1024, 768, 0x81);
    EXPECT_EQ(ZetPrefs_FindVgaMode(a, 3, &probe), &a[1]);  // the first, enabled or not
    probe.Type = 0x87;                                      // "supported" differs
    EXPECT_EQ(ZetPrefs_FindVgaMode(a, 3, &probe), nullptr);
    probe = Mode(60000, 1024, 768, 0x83);
    probe.VerBackPorch++;
    EXPECT_EQ(ZetPrefs_FindVgaMode(a, 3, &probe), nullptr);
    probe = Mode(60001, 1024, 768, 0x83);
    EXPECT_EQ(ZetPrefs_FindVgaMode(a, 3, &probe), nullptr);
    // An empty list, a null list and a null probe all give the same answer as a mode that is not
    // found.
    EXPECT_EQ(ZetPrefs_FindVgaMode(a, 0, &list[0]), nullptr);
    EXPECT_EQ(ZetPrefs_FindVgaMode(nullptr, 3, &list[0]), nullptr);
    EXPECT_EQ(ZetPrefs_FindVgaMode(a, 3, nullptr), nullptr);
    ZetPrefs_FreeVideoModes(a);
}

// ---------------------------------------------------------------------------
// Mode arrays.

TEST(ModeArrays, AppendAddsAZeroedEntryAndKeepsTheArrayOnFailure) {
    // A null array with count 0 is the way to begin a new list.
    vesa_videomode* a = ZetPrefs_AppendVideoMode(nullptr, 0);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(Same(a[0], vesa_videomode{}));
    a[0] = Mode(60000, 800, 600, 0x83);
    // After a successful append only the returned pointer may be used, since the old block may
    // have been given up.
    vesa_videomode* b = ZetPrefs_AppendVideoMode(a, 1);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(Same(b[0], Mode(60000, 800, 600, 0x83)));
    EXPECT_TRUE(Same(b[1], vesa_videomode{}));
    {
        failalloc::Scope fail(0);
        // Null means the append failed and the caller still owns the old array. Assigning the
        // result straight to the only pointer would lose the list.
        EXPECT_EQ(ZetPrefs_AppendVideoMode(b, 2), nullptr);
    }
    EXPECT_TRUE(Same(b[0], Mode(60000, 800, 600, 0x83)));  // still valid
    ZetPrefs_FreeVideoModes(b);
}

TEST(ModeArrays, RemoveKeepsOrderAndKeepsTheArrayOnFailure) {
    std::vector<vesa_videomode> list = {Mode(1, 1, 1, 1), Mode(2, 2, 2, 1), Mode(3, 3, 3, 1), Mode(4, 4, 4, 1)};
    vesa_videomode* a = Array(list);
    {
        failalloc::Scope fail(0);
        // Null has three meanings here: no memory, an index outside the list, or the last entry
        // removed. The array survives in the first two cases and is freed in the third, so a
        // caller must tell them apart by index and count.
        EXPECT_EQ(ZetPrefs_RemoveVideoMode(a, 1, 4), nullptr);
    }
    EXPECT_TRUE(SameList(Vec(a, 4), list));  // nothing lost
    EXPECT_EQ(ZetPrefs_RemoveVideoMode(a, 4, 4), nullptr);   // out of range: kept
    EXPECT_EQ(ZetPrefs_RemoveVideoMode(a, -1, 4), nullptr);  // kept
    // Taking index 1 from 1, 2, 3, 4 leaves 1, 3, 4. The steps after it remove the final entry and
    // then the first, so a middle, an end and a start position are covered.
    a = ZetPrefs_RemoveVideoMode(a, 1, 4);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(SameList(Vec(a, 3), {list[0], list[2], list[3]}));
    a = ZetPrefs_RemoveVideoMode(a, 2, 3);
    EXPECT_TRUE(SameList(Vec(a, 2), {list[0], list[2]}));
    a = ZetPrefs_RemoveVideoMode(a, 0, 2);
    EXPECT_TRUE(SameList(Vec(a, 1), {list[2]}));
    EXPECT_EQ(ZetPrefs_RemoveVideoMode(a, 0, 1), nullptr);  // the last one: freed, list empty
}

TEST(ModeArrays, ReallocZeroesNewEntriesAndKeepsTheArrayOnFailure) {
    std::vector<vesa_videomode> list = {Mode(1, 1, 1, 1), Mode(2, 2, 2, 1)};
    vesa_videomode* a = Array(list);
    // Asking for the current size hands back the same block.
    EXPECT_EQ(ZetPrefs_ReallocVideoModes(a, 2, 2), a);
    {
        failalloc::Scope fail(0);
        EXPECT_EQ(ZetPrefs_ReallocVideoModes(a, 2, 5), nullptr);
    }
    EXPECT_TRUE(SameList(Vec(a, 2), list));  // nothing lost
    a = ZetPrefs_ReallocVideoModes(a, 2, 4);
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(SameList(Vec(a, 4), {list[0], list[1], vesa_videomode{}, vesa_videomode{}}));
    // Shrinking keeps the leading entries and drops the rest.
    a = ZetPrefs_ReallocVideoModes(a, 4, 1);
    EXPECT_TRUE(SameList(Vec(a, 1), {list[0]}));
    // A new count of 0 frees the array, so the old pointer is dead until the next line gives it a
    // new one.
    EXPECT_EQ(ZetPrefs_ReallocVideoModes(a, 1, 0), nullptr);  // freed
    a = ZetPrefs_ReallocVideoModes(nullptr, 0, 3);
    EXPECT_TRUE(SameList(Vec(a, 3), {vesa_videomode{}, vesa_videomode{}, vesa_videomode{}}));
    ZetPrefs_FreeVideoModes(a);
}

// ---------------------------------------------------------------------------
// Copies.

TEST(DeviceConfig, CopyIsDeepAndIndependent) {
    ZetDeviceConfig src = Config(5, 2, 3);
    // The destination starts with other parameters and a shorter custom list, one mode against
    // three, so the comparison can pass only if the copy replaces all of it.
    ZetDeviceConfig dst = Config(9, 1, 1);
    ASSERT_EQ(ZetPrefs_CopyDeviceConfig(&dst, &src), 1);
    EXPECT_TRUE(ConfigsEqual(dst, src));
    EXPECT_NE(dst.vm.customModes, src.vm.customModes);
    EXPECT_NE(dst.vm.stdModes, src.vm.stdModes);
    // Changing the source after the copy would show through if the two records shared an array.
    src.vm.customModes[0].VerFrequency = 1;
    EXPECT_NE(dst.vm.customModes[0].VerFrequency, 1u);
    // Copying a record onto itself must not release the lists before they are read.
    ASSERT_EQ(ZetPrefs_CopyDeviceConfig(&dst, &dst), 1);  // onto itself
    EXPECT_EQ(dst.vm.numCustomModes, 3);
    EXPECT_EQ(ZetPrefs_CopyDeviceConfig(nullptr, &src), 0);
    EXPECT_EQ(ZetPrefs_CopyDeviceConfig(&dst, nullptr), 0);
    ZetPrefs_DestroyDeviceConfig(&src);
    ZetPrefs_DestroyDeviceConfig(&dst);
}

TEST(DeviceConfig, FailedCopyLeavesTheDestinationAsItWas) {
    ZetDeviceConfig src = Config(5, 2, 3);
    ZetDeviceConfig dst = Config(9, 1, 1);
    // Built from the same arguments as the destination but with its own arrays, so it still shows
    // the old state after a failed copy. Both source lists are filled, which means memory can run
    // out when one has already been duplicated.
    ZetDeviceConfig before = Config(9, 1, 1);
    EveryFailurePoint([&] { return ZetPrefs_CopyDeviceConfig(&dst, &src) == 1; },
                      [&](long n) { EXPECT_TRUE(ConfigsEqual(dst, before)) << n; });
    EXPECT_TRUE(ConfigsEqual(dst, src));
    ZetPrefs_DestroyDeviceConfig(&src);
    ZetPrefs_DestroyDeviceConfig(&dst);
    ZetPrefs_DestroyDeviceConfig(&before);
}

TEST(DeviceConfig, CopyVMRefusesInconsistentLists) {
    ZetDeviceConfig c = Config(0, 0, 2);
    ZetDeviceConfig before = Config(0, 0, 2);
    vesa_videomode m = Mode(1, 1, 1, 1);
    // The first two have a pointer with a negative count, the last two a count of 1 without an
    // array. Each must be refused before the destination changes.
    const ImbrexVgaModes bad[] = {{&m, nullptr, -1, 0}, {nullptr, &m, 0, -1}, {nullptr, nullptr, 1, 0},
                                  {nullptr, nullptr, 0, 1}};
    for (const ImbrexVgaModes& vm : bad) {
        EXPECT_EQ(ZetPrefs_CopyVM(&c, &vm), 0);
        EXPECT_TRUE(ConfigsEqual(c, before));
    }
    // No array and a count of 0 agree with each other, so this is a valid source and it empties
    // both lists of the destination.
    const ImbrexVgaModes empty = {nullptr, nullptr, 0, 0};
    EXPECT_EQ(ZetPrefs_CopyVM(&c, &empty), 1);
    EXPECT_EQ(c.vm.customModes, nullptr);
    EXPECT_EQ(c.vm.stdModes, nullptr);
    ZetPrefs_DestroyDeviceConfig(&c);
    ZetPrefs_DestroyDeviceConfig(&before);
}

// ---------------------------------------------------------------------------
// Capture parameter equality: a field counts only under its flag.

struct GpField {
    const char* name;
    // The bit that makes the field count in the comparison. Several fields may share one bit.
    uint32_t flag;
    // Alters just this one field. A plain function pointer is enough because the lambdas in the
    // table capture nothing.
    void (*change)(ioctl_setparams*);
};

// GoogleTest finds this by argument-dependent lookup and prints the text instead of raw bytes, so
// it must stay in the same namespace as GpField.
void PrintTo(const GpField& f, std::ostream* os) { *os << f.name << ", flag " << f.flag; }

class EqualGpField : public ::testing::TestWithParam<GpField> {};

TEST_P(EqualGpField, DiffersOnlyWhenItsFlagIsSet) {
    const GpField& f = GetParam();
    ioctl_setparams a = {};
    a.hshift = 3;
    a.phase = 10;
    a.gain_r = a.gain_g = a.gain_b = 100;
    a.offset_r = a.offset_g = a.offset_b = 20;
    a.vshift = -2;
    a.pllshift = 7;
    a.grab_flags = 0x10000;
    a.grab_flags_mask = 0x30000;
    ioctl_setparams b = a;
    f.change(&b);
    // All six flags except the one under test: for the gain rows 0x3F without 0x04 is 0x3B. Both
    // sides get the same flags in every step, so only the changed field can make them differ.
    a.flags = b.flags = 0x3F & ~f.flag;
    EXPECT_EQ(ZetPrefs_EqualGp(&a, &b), 1);
    a.flags = b.flags = f.flag;
    EXPECT_EQ(ZetPrefs_EqualGp(&a, &b), 0);
    a.flags = b.flags = 0x3F;
    EXPECT_EQ(ZetPrefs_EqualGp(&a, &b), 0);
}

// Gains and offsets share flag 0x04 and have one row each, so leaving any of the six out of the
// comparison fails its own row. The grab_flags row turns 0x10000 into 0x30000, and the changed bit
// lies inside the mask 0x30000.
INSTANTIATE_TEST_SUITE_P(
    Fields, EqualGpField,
    ::testing::Values(GpField{"hshift", 0x01, [](ioctl_setparams* p) { p->hshift++; }},
                      GpField{"phase", 0x02, [](ioctl_setparams* p) { p->phase++; }},
                      GpField{"gain_r", 0x04, [](ioctl_setparams* p) { p->gain_r++; }},
                      GpField{"gain_g", 0x04, [](ioctl_setparams* p) { p->gain_g++; }},
                      GpField{"gain_b", 0x04, [](ioctl_setparams* p) { p->gain_b++; }},
                      GpField{"offset_r", 0x04, [](ioctl_setparams* p) { p->offset_r++; }},
                      GpField{"offset_g", 0x04, [](ioctl_setparams* p) { p->offset_g++; }},
                      GpField{"offset_b", 0x04, [](ioctl_setparams* p) { p->offset_b++; }},
                      GpField{"vshift", 0x08, [](ioctl_setparams* p) { p->vshift++; }},
                      GpField{"pllshift", 0x10, [](ioctl_setparams* p) { p->pllshift++; }},
                      GpField{"grab_flags", 0x20, [](ioctl_setparams* p) { p->grab_flags ^= 0x20000; }},
                      GpField{"grab_flags_mask", 0x20, [](ioctl_setparams* p) { p->grab_flags_mask ^= 0x40000; }}),
    test_names::ByName());

TEST(EqualGp, FlagsMustMatchAndNullIsNeverEqual) {
    ioctl_setparams a = {}, b = {};
    EXPECT_EQ(ZetPrefs_EqualGp(&a, &b), 1);
    EXPECT_EQ(ZetPrefs_EqualGp(&a, &a), 1);
    // All values are still equal here; a different set of valid fields is enough to make the
    // blocks differ.
    b.flags = ZET_PARAMS_PHASE;
    EXPECT_EQ(ZetPrefs_EqualGp(&a, &b), 0);
    a.reserved = 9;  // never compared
    b.flags = 0;
    EXPECT_EQ(ZetPrefs_EqualGp(&a, &b), 1);
    EXPECT_EQ(ZetPrefs_EqualGp(&a, nullptr), 0);
    EXPECT_EQ(ZetPrefs_EqualGp(nullptr, &a), 0);
    EXPECT_EQ(ZetPrefs_EqualGp(nullptr, nullptr), 0);
}

// ---------------------------------------------------------------------------
// Collections.

TEST(DevicePrefs, NewCollectionHoldsOnlyTheDefaults) {
    ZetDevicePrefs* p = ZetPrefs_Create();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ZetPrefs_Count(p), 0);
    // A null or empty id selects the default configuration, and the pointer leads into the
    // collection itself rather than to a copy.
    ZetDeviceConfig* d = ZetPrefs_GetParams(p, nullptr);
    ASSERT_EQ(d, &p->defaultConfig);
    EXPECT_EQ(ZetPrefs_GetParams(p, ""), d);
    EXPECT_EQ(d->ap.tuneInterval, 120000u);
    EXPECT_EQ(d->vm.numStdModes, 128);
    // An unknown id gives null and does not fall back to the defaults, so the caller has to choose
    // them itself.
    EXPECT_EQ(ZetPrefs_GetParams(p, "ABC123"), nullptr);
    EXPECT_EQ(ZetPrefs_GetParams(nullptr, nullptr), nullptr);
    EXPECT_EQ(ZetPrefs_IndexOf(p, "ABC123"), -1);
    EXPECT_EQ(ZetPrefs_IndexOf(p, nullptr), -1);
    EXPECT_EQ(ZetPrefs_GetIdAt(p, 0), nullptr);
    EXPECT_EQ(ZetPrefs_GetParamsAt(p, -1), nullptr);
    EXPECT_EQ(ZetPrefs_Count(nullptr), 0);
    ZetPrefs_Delete(p);
    ZetPrefs_Delete(nullptr);
}

TEST(DevicePrefs, SetParamsStoresIndependentCopies) {
    ZetDevicePrefs* p = ZetPrefs_Create();
    ZetDeviceConfig a = Config(1, 1, 1);
    ZetDeviceConfig b = Config(2, 2, 2);
    // -1 reports that the default configuration was stored and is not an error. A listed device
    // gives its index from 0 upwards, and failure is -2, so a test for a negative result would mix
    // up the first and the last.
    EXPECT_EQ(ZetPrefs_SetParams(p, nullptr, &a), -1);
    EXPECT_TRUE(ConfigsEqual(*ZetPrefs_GetParams(p, nullptr), a));
    EXPECT_EQ(ZetPrefs_SetParams(p, "", &b), -1);
    EXPECT_TRUE(ConfigsEqual(*ZetPrefs_GetParams(p, ""), b));

    EXPECT_EQ(ZetPrefs_SetParams(p, "SN1", &a), 0);
    EXPECT_EQ(ZetPrefs_SetParams(p, "SN2", &b), 1);
    // This id begins with another listed id and contains a dot, and must still be an entry of its
    // own.
    EXPECT_EQ(ZetPrefs_SetParams(p, "SN1.B", &b), 2);
    EXPECT_EQ(ZetPrefs_Count(p), 3);
    EXPECT_EQ(ZetPrefs_SetParams(p, "SN1", &b), 0);  // existing: its index, its place
    EXPECT_TRUE(ConfigsEqual(*ZetPrefs_GetParams(p, "SN1"), b));
    EXPECT_STREQ(ZetPrefs_GetIdAt(p, 0), "SN1");
    EXPECT_STREQ(ZetPrefs_GetIdAt(p, 1), "SN2");
    EXPECT_STREQ(ZetPrefs_GetIdAt(p, 2), "SN1.B");
    EXPECT_EQ(ZetPrefs_GetParamsAt(p, 1), ZetPrefs_GetParams(p, "SN2"));

    // The caller's record stays its own.
    ZetDeviceConfig* stored = ZetPrefs_GetParams(p, "SN1");
    EXPECT_NE(stored->vm.customModes, b.vm.customModes);
    b.gp.hshift = 99;
    b.vm.customModes[0].VerFrequency = 1;
    EXPECT_EQ(stored->gp.hshift, 2);
    EXPECT_NE(stored->vm.customModes[0].VerFrequency, 1u);

    // A stored configuration may be stored again, under its own or another id.
    EXPECT_EQ(ZetPrefs_SetParams(p, "SN1", stored), 0);
    // The source lies inside the collection that is being extended, so it must stay readable until
    // its copy is finished.
    EXPECT_EQ(ZetPrefs_SetParams(p, "SN3", ZetPrefs_GetParams(p, "SN2")), 3);
    EXPECT_TRUE(ConfigsEqual(*ZetPrefs_GetParams(p, "SN3"), *ZetPrefs_GetParams(p, "SN2")));

    EXPECT_EQ(ZetPrefs_SetParams(p, "SN4", nullptr), -2);
    EXPECT_EQ(ZetPrefs_SetParams(nullptr, "SN4", &a), -2);
    EXPECT_EQ(ZetPrefs_Count(p), 4);
    ZetPrefs_DestroyDeviceConfig(&a);
    ZetPrefs_DestroyDeviceConfig(&b);
    ZetPrefs_Delete(p);
}

TEST(DevicePrefs, FailedSetParamsChangesNothing) {
    ZetDevicePrefs* p = ZetPrefs_Create();
    ZetDeviceConfig a = Config(1, 1, 2);
    ZetDeviceConfig b = Config(2, 2, 3);
    ASSERT_EQ(ZetPrefs_SetParams(p, "SN1", &a), 0);
    ZetDeviceConfig snapshot = Config(1, 1, 2);
    // An existing id, a new id and the default configuration.
    EveryFailurePoint([&] { return ZetPrefs_SetParams(p, "SN1", &b) == 0; },
                      [&](long n) { EXPECT_TRUE(ConfigsEqual(*ZetPrefs_GetParams(p, "SN1"), snapshot)) << n; });
    // A failed add must leave neither the id nor a configuration behind, because the two have to
    // stay in step.
    EveryFailurePoint([&] { return ZetPrefs_SetParams(p, "SN2", &b) == 1; },
                      [&](long n) {
                          EXPECT_EQ(ZetPrefs_Count(p), 1) << n;
                          EXPECT_EQ(ZetPrefs_GetParams(p, "SN2"), nullptr) << n;
                      });
    EXPECT_TRUE(ConfigsEqual(*ZetPrefs_GetParams(p, "SN2"), b));
    ZetDeviceConfig defaults = Config(0, 0, 0);
    // Config always marks hshift as valid, while untouched defaults have no flags. Clearing the
    // block makes the expected record match a new collection.
    defaults.gp = {};
    EveryFailurePoint([&] { return ZetPrefs_SetParams(p, nullptr, &b) == -1; },
                      [&](long n) { EXPECT_TRUE(ConfigsEqual(p->defaultConfig, defaults)) << n; });
    ZetPrefs_DestroyDeviceConfig(&a);
    ZetPrefs_DestroyDeviceConfig(&b);
    ZetPrefs_DestroyDeviceConfig(&snapshot);
    ZetPrefs_DestroyDeviceConfig(&defaults);
    ZetPrefs_Delete(p);
}

TEST(DevicePrefs, AddDeviceConfigGivesDefaultsInPlace) {
    ZetDevicePrefs* p = ZetPrefs_Create();
    ZetDeviceConfig* c1 = ZetPrefs_AddDeviceConfig(p, "SN1");
    ASSERT_NE(c1, nullptr);
    // The pointer to the first configuration is used again after this call, so adding another
    // device must not move existing records.
    ASSERT_NE(ZetPrefs_AddDeviceConfig(p, "SN2"), nullptr);
    EXPECT_EQ(c1->ap.hsyncThreshold, 128);
    EXPECT_EQ(c1->vm.numStdModes, 128);
    c1->gp.flags = 1;
    c1->gp.hshift = 4;
    // The collection will free this list when the record is reset, so it has to come from the mode
    // array functions.
    c1->vm.customModes = ZetPrefs_AppendVideoMode(nullptr, 0);
    c1->vm.numCustomModes = 1;
    // Again for a listed id: defaults again, same place.
    EXPECT_EQ(ZetPrefs_AddDeviceConfig(p, "SN1"), c1);
    EXPECT_EQ(c1->gp.flags, 0u);
    EXPECT_EQ(c1->vm.numCustomModes, 0);
    EXPECT_EQ(ZetPrefs_IndexOf(p, "SN1"), 0);
    EXPECT_EQ(ZetPrefs_Count(p), 2);
    // The empty id stands for the default configuration in the other calls and cannot be added as
    // a device.
    EXPECT_EQ(ZetPrefs_AddDeviceConfig(p, ""), nullptr);
    EXPECT_EQ(ZetPrefs_AddDeviceConfig(p, nullptr), nullptr);
    EXPECT_EQ(ZetPrefs_AddDeviceConfig(nullptr, "SN3"), nullptr);
    EveryFailurePoint([&] { return ZetPrefs_AddDeviceConfig(p, "SN3") != nullptr; },
                      [&](long n) { EXPECT_EQ(ZetPrefs_Count(p), 2) << n; });
    // Index 2 shows that the failed attempts left no entries in front of the one that succeeded.
    EXPECT_EQ(ZetPrefs_IndexOf(p, "SN3"), 2);
    ZetPrefs_Delete(p);
}

TEST(DevicePrefs, DeleteIdRemovesIdAndConfiguration) {
    ZetDevicePrefs* p = ZetPrefs_Create();
    for (const char* id : {"A", "B", "C"}) ZetPrefs_AddDeviceConfig(p, id);
    EXPECT_EQ(ZetPrefs_DeleteId(p, "B"), 1);
    EXPECT_EQ(ZetPrefs_DeleteId(p, "B"), 0);
    EXPECT_EQ(ZetPrefs_DeleteId(p, nullptr), 0);
    EXPECT_EQ(ZetPrefs_Count(p), 2);
    // Later entries move down to close the gap, so an index held across a deletion may name
    // another device.
    EXPECT_STREQ(ZetPrefs_GetIdAt(p, 1), "C");
    EXPECT_EQ(ZetPrefs_GetParams(p, "B"), nullptr);
    // The argument is the very string that the removal gives up, so the lookup must be done with
    // it before it is released.
    EXPECT_EQ(ZetPrefs_DeleteId(p, ZetPrefs_GetIdAt(p, 0)), 1);  // the collection's own string
    EXPECT_EQ(ZetPrefs_IndexOf(p, "C"), 0);
    ZetPrefs_Delete(p);
}

TEST(DevicePrefs, ResetLeavesDefaultsAndStaysUsable) {
    ZetDevicePrefs* p = ZetPrefs_Create();
    ZetDeviceConfig a = Config(3, 3, 1);
    ZetPrefs_SetParams(p, nullptr, &a);
    ZetPrefs_SetParams(p, "X", &a);
    ASSERT_EQ(ZetPrefs_Reset(p), 1);
    EXPECT_EQ(ZetPrefs_Count(p), 0);
    EXPECT_EQ(ZetPrefs_GetParams(p, "X"), nullptr);
    EXPECT_EQ(p->defaultConfig.gp.flags, 0u);
    EXPECT_EQ(p->defaultConfig.vm.numCustomModes, 0);
    EXPECT_EQ(p->defaultConfig.vm.numStdModes, 128);
    // Indexes start again at 0, as in a new collection.
    EXPECT_EQ(ZetPrefs_SetParams(p, "X", &a), 0);
    ZetPrefs_DestroyDeviceConfig(&a);
    ZetPrefs_Delete(p);
}

TEST(DevicePrefs, InitAndCreateFailCleanly) {
    // The hash module itself must be running: its start treats no memory as fatal.
    HASH_InitModule();
    // Budgets 0, 1 and 2 each fail, so creating a collection takes at least three allocations. A
    // partly built one is never returned.
    for (long n = 0; n < 3; n++) {
        failalloc::Scope fail(n);
        EXPECT_EQ(ZetPrefs_Create(), nullptr) << n;
    }
    // Pairs with the HASH_InitModule call made before the loop.
    HASH_Shutdown();
}

TEST(DevicePrefs, EqualComparesParametersInOrderOnly) {
    ZetDevicePrefs* a = ZetPrefs_Create();
    ZetDevicePrefs* b = ZetPrefs_Create();
    EXPECT_EQ(ZetPrefs_Equal(a, a), 1);
    EXPECT_EQ(ZetPrefs_Equal(a, b), 1);
    EXPECT_EQ(ZetPrefs_Equal(a, nullptr), 0);
    ZetDeviceConfig c1 = Config(1, 1, 1), c2 = Config(2, 2, 2);
    ZetPrefs_SetParams(a, "A", &c1);
    EXPECT_EQ(ZetPrefs_Equal(a, b), 0);  // counts differ
    ZetPrefs_SetParams(b, "Other", &c1);  // ids and mode lists do not count
    b->defaultConfig.ap.noiseFilter = 5;  // nor does the default configuration
    // Only the number is changed, not the array, which is enough to show that the comparison
    // ignores mode lists.
    ZetPrefs_GetParams(b, "Other")->vm.numStdModes = 3;
    EXPECT_EQ(ZetPrefs_Equal(a, b), 1);
    // Config sets the hshift flag, so this change counts. Each altered field is put back before
    // the next one is tried, so every result has a single cause.
    ZetPrefs_GetParams(b, "Other")->gp.hshift = 9;  // a valid field
    EXPECT_EQ(ZetPrefs_Equal(a, b), 0);
    ZetPrefs_GetParams(b, "Other")->gp.hshift = 1;
    ZetPrefs_GetParams(b, "Other")->gp.vshift = 9;  // not marked valid
    EXPECT_EQ(ZetPrefs_Equal(a, b), 1);
    ZetPrefs_GetParams(b, "Other")->ap.tuneInterval = 1;
    EXPECT_EQ(ZetPrefs_Equal(a, b), 0);
    ZetPrefs_GetParams(b, "Other")->ap.tuneInterval = 120000;
    // Same entries in another order differ.
    ZetPrefs_SetParams(a, "B", &c2);
    ZetPrefs_SetParams(b, "C", &c2);
    EXPECT_EQ(ZetPrefs_Equal(a, b), 1);
    // The true length is restored before the record is deleted, so that count and array agree
    // again.
    ZetPrefs_GetParams(b, "Other")->vm.numStdModes = 128;
    // Removing and adding the entry again moves it behind the other one: a now holds c1, c2 and b
    // holds c2, c1. The counts match, so only the order can make them differ.
    ZetPrefs_DeleteId(b, "Other");
    ZetPrefs_SetParams(b, "Other", &c1);
    EXPECT_EQ(ZetPrefs_Equal(a, b), 0);
    ZetPrefs_DestroyDeviceConfig(&c1);
    ZetPrefs_DestroyDeviceConfig(&c2);
    ZetPrefs_Delete(a);
    ZetPrefs_Delete(b);
}

TEST(DevicePrefs, InitOnCallerStorage) {
    ZetDevicePrefs p;
    ASSERT_EQ(ZetPrefs_Init(&p), 1);
    EXPECT_NE(ZetPrefs_AddDeviceConfig(&p, "SN"), nullptr);
    // Releases what the collection holds but not the structure, which lives on the stack here.
    // ZetPrefs_Delete is for collections made by ZetPrefs_Create.
    ZetPrefs_Destroy(&p);
}
