// The single-mode editor's arithmetic: mode comparison, classification
// against the CVT formula, recalculation inputs and frequency texts.
#include "mac/common/GrabParamEditor/ZetVideoModeTimings.h"

#include "mac/common/Config/src/zetcom_cvt.h"

#include <algorithm>
#include <climits>
#include <cstdio>

// Compares and classifies video modes and converts the editor's field texts and numbers to and
// from mode values, all without shared state. Classification takes a mode's frame rate in whole
// hertz, runs the CVT formula with each kind of blanking and lets the comparison decide whether
// the result is the same mode. StandardInput and ActiveArea force numbers into ranges the formula
// or a 16-bit field can take, and the parsers stop overflow while still reading digits.
// Frequencies are held in millihertz throughout, so rates such as 59.94 Hz stay integers.
int ZetVideoModeEditor_CompareModes(const vesa_videomode* a, const vesa_videomode* b)
{
    if (!a || !b) return 0;
    if (a->VerFrequency != b->VerFrequency || a->HorAddrTime != b->HorAddrTime ||
        a->HorFrontPorch != b->HorFrontPorch || a->HorSyncTime != b->HorSyncTime ||
        a->HorBackPorch != b->HorBackPorch || a->VerAddrTime != b->VerAddrTime ||
        a->VerFrontPorch != b->VerFrontPorch || a->VerSyncTime != b->VerSyncTime ||
        a->VerBackPorch != b->VerBackPorch)
        return 0;
    if (a->Type == b->Type) return 1;
    // Types 0x00 and 0x10 differ only in an ignored bit and give -1; 0x00 and 0x100 differ in a
    // bit outside the mask and give 0. Callers that accept both kinds of match test for not 0.
    constexpr uint32_t kIgnored = 0x01 | 0x04 | 0x08 | 0x10;
    return ((a->Type ^ b->Type) & ~kIgnored) == 0 ? -1 : 0;
}

uint32_t ZetVideoModeEditor_FrameRate(const vesa_videomode& mode)
{
    // The division drops an odd millihertz: an interlaced 59941 gives 29970.
    return (mode.Type & VESA_MODE_INTERLACED) ? mode.VerFrequency / 2 : mode.VerFrequency;
}

uint32_t ZetVideoModeEditor_FrameRateHz(const vesa_videomode& mode)
{
    // Adding 999 rounds up: 59920 gives 60, 60000 stays 60 and 60001 gives 61. The sum is 64-bit
    // because it could wrap near the top of the 32-bit range.
    return uint32_t((uint64_t(ZetVideoModeEditor_FrameRate(mode)) + 999) / 1000);
}

ZetTimingKind ZetVideoModeEditor_Classify(const vesa_videomode& mode)
{
    if (mode.HorAddrTime == 0 || mode.VerAddrTime == 0 || mode.VerFrequency == 0) return kZetTimingsCustom;
    const int interlaced = (mode.Type & VESA_MODE_INTERLACED) ? 1 : 0;
    // Rounding up recovers the rate that was asked for when the formula's own result falls
    // slightly below it: 1024 x 768 asked at 60 Hz comes out at 59920, which leads back to 60000
    // here.
    const uint64_t rate = uint64_t(ZetVideoModeEditor_FrameRateHz(mode)) * 1000;
    // The formula's input is a signed 32-bit rate, so a larger one must be caught before the cast.
    if (rate > INT32_MAX) return kZetTimingsCustom;
    const ioctl_videomode input = {mode.HorAddrTime, mode.VerAddrTime, int32_t(rate)};
    vesa_videomode cvt;
    if (zetcom_cvt(&input, interlaced, 0, &cvt) && ZetVideoModeEditor_CompareModes(&cvt, &mode) != 0)
        return kZetTimingsStandard;
    if (zetcom_cvt(&input, interlaced, 1, &cvt) && ZetVideoModeEditor_CompareModes(&cvt, &mode) != 0)
        return kZetTimingsReducedBlanking;
    return kZetTimingsCustom;
}

vesa_videomode ZetVideoModeEditor_DefaultMode()
{
    const ioctl_videomode vga = {640, 480, 60000};
    vesa_videomode mode = {};
    zetcom_cvt(&vga, 0, 0, &mode);
    return mode;
}

ioctl_videomode ZetVideoModeEditor_StandardInput(int32_t width, int32_t height, int32_t hz)
{
    auto roundUp = [](int64_t v, int64_t step, int64_t floor) {
        // Works in 64 bits so that the step cannot overflow: 1366 with step 4 becomes 1368, while
        // 2147483647 becomes 2147483648 and is clamped back. Zero and negative values end at the
        // floor.
        v = (v + step - 1) / step * step;
        return int32_t(std::clamp<int64_t>(v, floor, INT32_MAX));
    };
    return {roundUp(width, 4, 160), roundUp(height, 2, 120),
            int32_t(std::clamp<int64_t>(int64_t(hz) * 1000, 10000, INT32_MAX))};
}

bool ZetVideoModeEditor_ActiveArea(int32_t v, int32_t step, uint16_t* out)
{
    // The second check is still needed after this one: 65535 with step 8 rounds to 65536, which
    // would wrap to 0 in 16 bits. On false, *out is untouched.
    if (v < 1 || v > 65535 || step < 1) return false;
    const int64_t rounded = (int64_t(v) + step - 1) / step * step;
    if (rounded > 65535) return false;
    *out = uint16_t(rounded);
    return true;
}

std::string ZetVideoModeEditor_ExactFrequency(uint32_t mHz)
{
    // The remainder picks the shortest form, and zero padding keeps the digits in place: 59940
    // leaves 940 and prints "59.94", while 60050 leaves 50 and prints "60.05", not "60.5".
    const unsigned whole = mHz / 1000, milli = mHz % 1000;
    char text[24];
    if (milli == 0)
        std::snprintf(text, sizeof text, "%u", whole);
    else if (milli % 100 == 0)
        std::snprintf(text, sizeof text, "%u.%01u", whole, milli / 100);
    else if (milli % 10 == 0)
        std::snprintf(text, sizeof text, "%u.%02u", whole, milli / 10);
    else
        std::snprintf(text, sizeof text, "%u.%03u", whole, milli);
    return text;
}

namespace {

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

bool ZetVideoModeEditor_ParseFrequency(std::string_view text, uint32_t* mHz)
{
    size_t i = 0, n = text.size();
    while (i < n && IsSpace(text[i])) i++;
    while (n > i && IsSpace(text[n - 1])) n--;
    uint64_t value = 0;  // hertz, then millihertz
    bool digits = false;
    for (; i < n && IsDigit(text[i]); i++) {
        value = value * 10 + uint64_t(text[i] - '0');
        // Stops a long run of digits before value can overflow. The limit, 4294968, is slightly
        // loose; the final check rejects what still exceeds 32 bits after scaling.
        if (value > UINT32_MAX / 1000 + 1) return false;
        digits = true;
    }
    value *= 1000;
    if (i < n && text[i] == '.') {
        static constexpr uint64_t kPlace[3] = {100, 10, 1};
        i++;
        // Thousandths are kept; the next digit rounds; the rest only needs to
        // be digits.
        for (int place = 0; i < n && IsDigit(text[i]); i++, place = std::min(place + 1, 4)) {
            // For "59.9405" the value grows 59000, 59900, 59940, 59940, and the fourth digit, 5,
            // rounds it to 59941. From then on place stays at 4, so further digits add nothing.
            const uint64_t d = uint64_t(text[i] - '0');
            if (place < 3)
                value += d * kPlace[place];
            else if (place == 3 && d >= 5)
                value += 1;
            digits = true;
        }
    }
    // "60." and ".5" pass, a lone "." has no digits, and "60 Hz" stops before the end of the text.
    // "0.0004" rounds to 0 and is rejected too.
    if (!digits || i != n || value == 0 || value > UINT32_MAX) return false;
    *mHz = uint32_t(value);
    return true;
}

int32_t ZetVideoModeEditor_IntValue(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) i++;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && IsDigit(text[i]); i++) {
        value = value * 10 + (text[i] - '0');
        // Held one above INT32_MAX so that "-2147483648" keeps its exact value; without the minus
        // sign, the clamp below brings it to 2147483647.
        if (value > int64_t(INT32_MAX) + 1) value = int64_t(INT32_MAX) + 1;
    }
    if (negative) value = -value;
    return int32_t(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}
