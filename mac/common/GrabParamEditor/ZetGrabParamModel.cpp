// The capture-parameter editor's changes to its configuration copy:
// adjustments, capabilities, grab flags, settings and mode arrays.
#include "mac/common/GrabParamEditor/ZetGrabParamModel.h"

#include "mac/common/GrabParamEditor/ZetVideoModeTimings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Saturates instead of wrapping when an adjustment range is wider than a byte: 300 is stored as
// 255, where a plain cast would give 44.
uint8_t Byte(int32_t v)
{
    return uint8_t(std::clamp(v, 0, 255));
}

} // namespace

// Offset and gain share one flag, so they are manual or automatic together, and a device range is
// valid for both or for neither.
uint32_t ZetGrabParam_Flag(ZetAdjustment a)
{
    switch (a) {
    case kZetAdjustHShift: return ZET_PARAMS_HSHIFT;
    case kZetAdjustVShift: return ZET_PARAMS_VSHIFT;
    case kZetAdjustOffset:
    case kZetAdjustGain: return ZET_PARAMS_GAIN_OFFSET;
    case kZetAdjustPhase: return ZET_PARAMS_PHASE;
    case kZetAdjustPll: return ZET_PARAMS_PLLSHIFT;
    }
    // A value outside the enumeration gets no flag, so it reads as automatic and setting it manual
    // changes nothing.
    return 0;
}

// The device's limits count only when the flag of this adjustment is set in valid_flags; otherwise
// the built-in defaults apply.
ZetAdjustLimits ZetGrabParam_Limits(const zet_adjustment_range& r, ZetAdjustment a)
{
    const bool valid = (r.valid_flags & ZetGrabParam_Flag(a)) != 0;
    switch (a) {
    case kZetAdjustHShift: return valid ? ZetAdjustLimits{r.hshift_min, r.hshift_max} : ZetAdjustLimits{-100, 100};
    case kZetAdjustVShift: return valid ? ZetAdjustLimits{r.vshift_min, r.vshift_max} : ZetAdjustLimits{-80, 80};
    case kZetAdjustOffset: return valid ? ZetAdjustLimits{r.offset_min, r.offset_max} : ZetAdjustLimits{0, 63};
    case kZetAdjustGain: return valid ? ZetAdjustLimits{r.gain_min, r.gain_max} : ZetAdjustLimits{0, 255};
    case kZetAdjustPhase: return valid ? ZetAdjustLimits{r.phase_min, r.phase_max} : ZetAdjustLimits{0, 31};
    case kZetAdjustPll: return valid ? ZetAdjustLimits{r.pll_min, r.pll_max} : ZetAdjustLimits{-100, 100};
    }
    return {0, 0};
}

// A range from the device with its ends swapped gives its minimum.
int32_t ZetGrabParam_Clamp(int32_t value, ZetAdjustLimits limits)
{
    // std::clamp is undefined when min exceeds max; these comparisons give a defined result for
    // any pair a device reports.
    return value < limits.min ? limits.min : (value > limits.max ? limits.max : value);
}

int32_t ZetGrabParam_Value(const ioctl_setparams& gp, ZetAdjustment a)
{
    switch (a) {
    case kZetAdjustHShift: return gp.hshift;
    case kZetAdjustVShift: return gp.vshift;
    // One slider stands for three channels, so it shows their truncated mean: 10, 10 and 12 give
    // 10. The next SetValue writes one value to all three.
    case kZetAdjustOffset: return (gp.offset_r + gp.offset_g + gp.offset_b) / 3;
    case kZetAdjustGain: return (gp.gain_r + gp.gain_g + gp.gain_b) / 3;
    case kZetAdjustPhase: return gp.phase;
    case kZetAdjustPll: return gp.pllshift;
    }
    return 0;
}

bool ZetGrabParam_IsManual(const ioctl_setparams& gp, ZetAdjustment a)
{
    return (gp.flags & ZetGrabParam_Flag(a)) != 0;
}

// Limits the value, makes the adjustment manual and returns the limited value. partner matters
// only for offset and gain: it is the other one of the pair, and it is held to a byte but not to
// its own range.
int32_t ZetGrabParam_SetValue(ioctl_setparams* gp, const zet_adjustment_range& range, ZetAdjustment a,
                              int32_t value, int32_t partner)
{
    value = ZetGrabParam_Clamp(value, ZetGrabParam_Limits(range, a));
    gp->flags |= ZetGrabParam_Flag(a);
    switch (a) {
    case kZetAdjustHShift: gp->hshift = value; break;
    case kZetAdjustVShift: gp->vshift = value; break;
    case kZetAdjustPhase: gp->phase = Byte(value); break;
    case kZetAdjustPll: gp->pllshift = value; break;
    case kZetAdjustOffset:
    case kZetAdjustGain: {
        // Both halves are written because the shared flag makes both manual; a stale partner would
        // otherwise take effect along with the new value.
        const uint8_t offset = Byte(a == kZetAdjustOffset ? value : partner);
        const uint8_t gain = Byte(a == kZetAdjustGain ? value : partner);
        gp->offset_r = gp->offset_g = gp->offset_b = offset;
        gp->gain_r = gp->gain_g = gp->gain_b = gain;
        break;
    }
    }
    return value;
}

// Only the flag changes. The stored value stays, so switching back to manual brings it up again.
void ZetGrabParam_SetManual(ioctl_setparams* gp, ZetAdjustment a, bool manual)
{
    if (manual)
        gp->flags |= ZetGrabParam_Flag(a);
    else
        gp->flags &= ~ZetGrabParam_Flag(a);
}

uint32_t ZetGrabParam_EffectiveCaps(uint32_t caps)
{
    if ((caps & ZET_CAPS_HSYNC_THRESHOLD) && !(caps & (ZET_CAPS_VSYNC_THRESHOLD | ZET_CAPS_SYNC_THRESHOLD)))
        return caps | ZET_CAPS_HSYNC_THRESHOLD | ZET_CAPS_VSYNC_THRESHOLD;
    return caps;
}

ZetGrabParamEnables ZetGrabParam_Enables(uint32_t c)
{
    const bool vga = (c & ZET_CAPS_VGA) != 0;
    // VGA and KVM alone do not unlock the YCrCb and swap-fields boxes; some further bit must be
    // set. Swap fields needs no VGA, YCrCb does.
    const bool beyondVgaAndKvm = (c & ~(ZET_CAPS_VGA | ZET_CAPS_KVM)) != 0;
    const bool sync = (c & ZET_CAPS_SYNC_THRESHOLD) != 0;
    ZetGrabParamEnables e;
    e.wideVideoMode = vga;
    e.yCrCb = vga && beyondVgaAndKvm;
    e.swapFields = beyondVgaAndKvm;
    e.offsetGain = vga;
    e.phasePll = vga;
    e.noiseFilter = (c & ZET_CAPS_NOISE_FILTER) != 0;
    e.digitalMode = (c & ZET_CAPS_DVI_DETECT) != 0;
    e.videoFormat = (c & ZET_CAPS_SVIDEO) != 0;
    e.syncLevel = sync;
    e.hsyncLevel = sync && (c & ZET_CAPS_HSYNC_THRESHOLD);
    e.vsyncLevel = sync && (c & ZET_CAPS_VSYNC_THRESHOLD);
    e.videoModesPage = vga;
    return e;
}

bool ZetGrabParam_NeedVgaControls(uint32_t c, const vesa_videomode& current)
{
    // An all-zero mode, which the client gives when there is no current one, lacks the digital bit
    // and so counts as analog.
    return (c & ZET_CAPS_VGA) && !(current.Type & VESA_MODE_DIGITAL);
}

bool ZetGrabParam_GrabFlagShown(const ioctl_setparams& gp, uint32_t c, uint32_t flag)
{
    // Swap fields is exempt from the VGA test, as it is in ZetGrabParam_Enables.
    if (flag != ZET_GRAB_FLAG_SWAP_FIELDS && !(c & ZET_CAPS_VGA)) return false;
    return (gp.flags & ZET_PARAMS_GRAB_FLAGS) && (gp.grab_flags & flag) && (gp.grab_flags_mask & flag);
}

void ZetGrabParam_SetGrabFlag(ioctl_setparams* gp, uint32_t flag, bool on)
{
    // Without ZET_PARAMS_GRAB_FLAGS the old grab_flags do not count, so they are cleared before
    // they become valid with this first change.
    if (!(gp->flags & ZET_PARAMS_GRAB_FLAGS)) {
        gp->flags |= ZET_PARAMS_GRAB_FLAGS;
        gp->grab_flags = 0;
    }
    // The mask bit is set for off as well as on, which keeps a flag switched off distinct from one
    // never chosen.
    gp->grab_flags_mask |= flag;
    if (on)
        gp->grab_flags |= flag;
    else
        gp->grab_flags &= ~flag;
}

// Returns true only for a real change. An index of -1, which a combo box without a selection
// gives, is refused.
bool ZetGrabParam_SetChoice(int32_t* setting, int index, int count)
{
    if (index < 0 || index >= count || *setting == index) return false;
    *setting = index;
    return true;
}

bool ZetGrabParam_SetSyncLevel(int32_t* threshold, int64_t level)
{
    // Clamped in 64 bits before narrowing, so a huge typed number becomes 255 instead of wrapping
    // to some small level.
    const int32_t clamped = int32_t(std::clamp<int64_t>(level, 0, 255));
    if (clamped == *threshold) return false;
    *threshold = clamped;
    return true;
}

bool ZetGrabParam_SetTuneInterval(uint32_t* interval, double seconds)
{
    if (!(seconds > 0)) return false;  // also NaN
    const double ms = std::round(seconds * 1000.0);
    // Converting a double beyond the uint32_t range is undefined, so large values and infinity are
    // capped first.
    const uint32_t t = ms >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(ms);
    // An interval that rounds to zero is refused: 0.0004 s is 0.4 ms and gives 0.
    if (t == 0 || t == *interval) return false;
    *interval = t;
    return true;
}

// Milliseconds as seconds without trailing zeros. The field widths keep the leading ones: 2000
// gives "2", 1500 "1.5", 1050 "1.05" and 1005 "1.005".
std::string ZetGrabParam_FormatTuneInterval(uint32_t t, std::string_view decimalPoint)
{
    const unsigned whole = t / 1000, milli = t % 1000;
    char digits[8] = "";
    if (milli % 100 == 0)
        std::snprintf(digits, sizeof digits, "%01u", milli / 100);
    else if (milli % 10 == 0)
        std::snprintf(digits, sizeof digits, "%02u", milli / 10);
    else
        std::snprintf(digits, sizeof digits, "%03u", milli);
    std::string text = std::to_string(whole);
    if (milli != 0) text.append(decimalPoint).append(digits);
    return text;
}

// Replaces the whole array with the list, cut to cap entries; a negative cap means no limit. If
// the resize fails the old modes are dropped and the count becomes 0, so pointer and count still
// agree.
void ZetGrabParam_StoreModes(vesa_videomode** array, int32_t* count, const ZetVideoModeEntryList& list, int32_t cap)
{
    int32_t n = int32_t(list.size());
    if (cap >= 0 && n > cap) n = cap;
    vesa_videomode* resized = ZetPrefs_ReallocVideoModes(*array, *count, n);
    if (!resized && n > 0) ZetPrefs_FreeVideoModes(*array);  // kept by a failed resize
    *array = resized;
    *count = resized ? n : 0;
    for (int32_t i = 0; i < *count; i++) list[size_t(i)]->getVideoModeDescr(&resized[i]);
}

// Rewrites one entry in place, without resizing. An index outside the stored entries, such as -1,
// rewrites all of them.
void ZetGrabParam_StoreModeAt(vesa_videomode* array, int32_t count, const ZetVideoModeEntryList& list, int32_t i)
{
    // The array can be shorter than the list when StoreModes cut it to its cap, so both lengths
    // bound the writes.
    const int32_t reach = std::min<int32_t>(count, int32_t(list.size()));
    if (!array) return;
    if (i >= 0 && i < reach) {
        list[size_t(i)]->getVideoModeDescr(&array[i]);
        return;
    }
    for (int32_t k = 0; k < reach; k++) list[size_t(k)]->getVideoModeDescr(&array[k]);
}
