// What the capture-parameter editor does to its copy of a device
// configuration, free of Qt: the adjustments with their ranges and automatic
// flags, the effective capability word and the groups it enables, the grab
// flags, the pop-up settings, the sync thresholds, the automatic-adjustment
// interval and its text, and the mode arrays written back from the tables.
// ZetGrabParamEditor puts the controls on top of these.
#pragma once

#include "records/imbrex_caps.h"
#include "records/zet_ioctl.h"
#include "mac/common/Config/src/ZetDevicePrefs.h"
#include "mac/common/GrabParamEditor/ZetVideoModeEntry.h"

#include <cstdint>
#include <string>
#include <string_view>

// The editor keeps at most this many custom modes.
inline constexpr int32_t ZET_MAX_CUSTOM_MODES = 8;

// ---- Adjustments ----------------------------------------------------------------

enum ZetAdjustment {
    kZetAdjustHShift,
    kZetAdjustVShift,
    kZetAdjustOffset,
    kZetAdjustGain,
    kZetAdjustPhase,
    kZetAdjustPll,
};

// The adjustment's bit in gp.flags (set: manual value, clear: automatic) and
// in the range's valid_flags: horizontal shift 0x01, phase 0x02, offset and
// gain 0x04, vertical shift 0x08, PLL shift 0x10.
uint32_t ZetGrabParam_Flag(ZetAdjustment a);

struct ZetAdjustLimits {
    int32_t min;
    int32_t max;
};
// The range's pair when its valid bit is set, else the default: horizontal
// shift -100..100, vertical shift -80..80, offset 0..63, gain 0..255, phase
// 0..31, PLL shift -100..100.
ZetAdjustLimits ZetGrabParam_Limits(const zet_adjustment_range& range, ZetAdjustment a);
int32_t ZetGrabParam_Clamp(int32_t value, ZetAdjustLimits limits);

// The value the editor shows: the field itself, or for offset and gain the
// mean of the three channels (integer division).
int32_t ZetGrabParam_Value(const ioctl_setparams& gp, ZetAdjustment a);
bool ZetGrabParam_IsManual(const ioctl_setparams& gp, ZetAdjustment a);
// A value the user gave: clamped to the limits, stored, and the adjustment
// made manual. Offset and gain are stored together: `partner` is the gain
// slider's value when the offset changes and the offset slider's when the
// gain changes, and both go into all three channels (held to 0..255, as are
// phase values). Answers the clamped value.
int32_t ZetGrabParam_SetValue(ioctl_setparams* gp, const zet_adjustment_range& range, ZetAdjustment a,
                              int32_t value, int32_t partner);
// The automatic check box: automatic clears the adjustment's bit, manual sets it.
void ZetGrabParam_SetManual(ioctl_setparams* gp, ZetAdjustment a, bool manual);

// ---- Capabilities -------------------------------------------------------------------

// The word the editor goes by: with 0x1000 set and both 0x2000 and 0x40 clear,
// both threshold bits 0x1000 and 0x2000 are added; otherwise unchanged.
uint32_t ZetGrabParam_EffectiveCaps(uint32_t caps);

// Which controls and groups the effective word c enables.
struct ZetGrabParamEnables {
    bool wideVideoMode;  // c has 0x01
    bool yCrCb;          // c has 0x01 and a bit outside 0x01 and 0x08
    bool swapFields;     // c has a bit outside 0x01 and 0x08
    bool offsetGain;     // c has 0x01 (also the phase and PLL group)
    bool phasePll;
    bool noiseFilter;    // 0x20
    bool digitalMode;    // 0x04
    bool videoFormat;    // 0x200
    bool syncLevel;      // 0x40
    bool hsyncLevel;     // within an enabled sync group: 0x1000
    bool vsyncLevel;     // within an enabled sync group: 0x2000
    bool videoModesPage; // 0x01
};
ZetGrabParamEnables ZetGrabParam_Enables(uint32_t c);

// The analog adjustments (offset, gain, phase, PLL) apply: c has 0x01 and the
// current mode was not measured on a digital input (Type bit 0x10).
bool ZetGrabParam_NeedVgaControls(uint32_t c, const vesa_videomode& current);

// ---- Grab flags -------------------------------------------------------------------------

// Whether a grab-flag check box shows on: gp.flags has 0x20 and both
// grab_flags and grab_flags_mask have the flag; for wide video mode and
// YCrCb c must also have 0x01.
bool ZetGrabParam_GrabFlagShown(const ioctl_setparams& gp, uint32_t c, uint32_t flag);
// A click on a grab-flag box: the grab flags become valid (starting from no
// flags when they were not), the flag joins the mask and is set or cleared.
void ZetGrabParam_SetGrabFlag(ioctl_setparams* gp, uint32_t flag, bool on);

// ---- Settings ------------------------------------------------------------------------------

// A pop-up's index into a setting of `count` choices: stored when 0 <= index
// < count and different; answers whether it changed.
bool ZetGrabParam_SetChoice(int32_t* setting, int index, int count);
// A sync threshold level, clamped to 0..255; answers whether it changed.
bool ZetGrabParam_SetSyncLevel(int32_t* threshold, int64_t level);
// The interval in seconds, as milliseconds rounded to the nearest one;
// stored when at least 1 ms (values above 4294967.295 s are held there) and
// different; answers whether it changed.
bool ZetGrabParam_SetTuneInterval(uint32_t* interval, double seconds);
// The interval t in seconds with no more decimals than needed, at most three,
// with the given decimal mark: 120000 "120", 2500 "2.5", 1234 "1.234".
std::string ZetGrabParam_FormatTuneInterval(uint32_t t, std::string_view decimalPoint);

// ---- Mode lists ----------------------------------------------------------------------------

// Writes a table's list into a configuration's array: n = the list's count,
// at most cap (no cap when cap < 0); the array is resized to n entries
// (ZetPrefs_ReallocVideoModes) and takes the entries in list order; when it
// cannot be had it is freed and the count is 0.
void ZetGrabParam_StoreModes(vesa_videomode** array, int32_t* count, const ZetVideoModeEntryList& list, int32_t cap);
// Writes the list's entry at position i into slot i when i is a slot of the
// array and a position of the list; otherwise every entry into its slot, as
// far as both reach.
void ZetGrabParam_StoreModeAt(vesa_videomode* array, int32_t count, const ZetVideoModeEntryList& list, int32_t i);
