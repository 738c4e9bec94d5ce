// The arithmetic of the single-mode editor, free of Qt: comparing modes,
// telling CVT standard timings (standard or reduced blanking) from custom
// ones, the inputs of a standard recalculation, the active-area rounding,
// and the exact frequency as text and back in millihertz.
#pragma once

#include "records/zet_ioctl.h"
#include "records/ZetVesaModes.h"

#include <cstdint>
#include <string>
#include <string_view>

// Type bit of a custom interlaced mode whose fields are swapped.
inline constexpr uint32_t VESA_MODE_SWAP_FIELDS = 0x100;
// Type bit of a mode measured on a digital input.
inline constexpr uint32_t VESA_MODE_DIGITAL = 0x10;

// 0 when the modes differ; 1 when they are identical; -1 when they differ
// only in the Type bits 0x01, 0x04, 0x08 and 0x10. 0 when either is NULL.
int ZetVideoModeEditor_CompareModes(const vesa_videomode* a, const vesa_videomode* b);

enum ZetTimingKind {
    kZetTimingsCustom,
    kZetTimingsStandard,         // CVT, standard blanking
    kZetTimingsReducedBlanking,  // CVT, reduced blanking
};

// A mode is standard when the CVT formula gives it back (CompareModes not 0)
// from its width, height, interlace bit and frame rate rounded up to whole
// hertz, first with standard and then with reduced blanking; a mode with a
// width, height or frequency of 0 is custom.
ZetTimingKind ZetVideoModeEditor_Classify(const vesa_videomode& mode);

// The mode a new custom mode starts from: CVT 640 x 480 at 60 Hz,
// progressive, standard blanking.
vesa_videomode ZetVideoModeEditor_DefaultMode();

// The frame rate in millihertz (VerFrequency, halved for interlaced modes)
// and that rate rounded up to whole hertz.
uint32_t ZetVideoModeEditor_FrameRate(const vesa_videomode& mode);
uint32_t ZetVideoModeEditor_FrameRateHz(const vesa_videomode& mode);

// The input of a standard recalculation from the fields' integer values:
// width rounded up to a multiple of 4 and at least 160, height rounded up to
// a multiple of 2 and at least 120, rate in whole hertz times 1000 and at
// least 10 Hz. Values too large for a mode stay too large (zetcom_cvt then
// refuses them).
ioctl_videomode ZetVideoModeEditor_StandardInput(int32_t width, int32_t height, int32_t hz);

// The active width or height from a field's integer value: v between 1 and
// 65535 rounded up to a multiple of step; false (nothing stored) otherwise
// and when the rounded value no longer fits 16 bits.
bool ZetVideoModeEditor_ActiveArea(int32_t v, int32_t step, uint16_t* out);

// A frequency in millihertz as hertz with no more decimals than needed, at
// most three: 60000 "60", 59900 "59.9", 59940 "59.94", 75029 "75.029".
std::string ZetVideoModeEditor_ExactFrequency(uint32_t mHz);
// The exact frequency the user typed (hertz, decimal digits with an optional
// '.' fraction, white space around) in millihertz, rounded to the nearest
// millihertz; false for any other text, 0 Hz or more than 4294967.295 Hz.
bool ZetVideoModeEditor_ParseFrequency(std::string_view text, uint32_t* mHz);

// A field's integer value: leading white space, an optional sign and the
// digits that follow, so a value typed with a unit or trailing text still
// counts; 0 when there are none; held to the 32-bit range.
int32_t ZetVideoModeEditor_IntValue(std::string_view text);
