// VESA Coordinated Video Timings (CVT) for custom video modes: standard
// blanking with the duty-cycle formula, or reduced blanking with fixed
// horizontal blanking; margins are always 0.
#include "mac/common/Config/src/zetcom_cvt.h"


namespace {

constexpr int64_t kCellGran = 8;         // character cell in pixels
constexpr int64_t kMinVPorch = 3;        // minimum vertical front porch, lines
constexpr int64_t kMinVSyncBp = 550;     // minimum vertical sync + back porch, us
constexpr int64_t kMinVBPorch = 6;       // minimum vertical back porch, lines
constexpr int64_t kHSyncPercent = 8;     // horizontal sync, percent of the total
constexpr int64_t kCPrime = 30;          // blanking duty cycle offset C', percent
constexpr int64_t kMPrime = 300;         // blanking duty cycle gradient M', percent per kHz
constexpr int64_t kMinDuty = 20;         // duty cycle floor, percent
constexpr int64_t kRbHBlank = 160;       // reduced blanking: horizontal blanking
constexpr int64_t kRbHSync = 32;         // reduced blanking: horizontal sync
constexpr int64_t kRbMinVBlank = 460;    // reduced blanking: minimum vertical blanking, us
constexpr int64_t kRbVFPorch = 3;        // reduced blanking: vertical front porch
constexpr int64_t kClockStepsPerMhz = 4; // the pixel clock moves in 0.25 MHz steps

// Vertical sync width from the aspect ratio: the width is compared with the
// height times each ratio, computed in integers and rounded down to a whole
// character cell.
int VSyncWidth(int64_t width, int64_t height) {
    const int64_t ratios[5][2] = {{4, 3}, {16, 9}, {16, 10}, {5, 4}, {15, 9}};
    for (int i = 0; i < 5; i++) {
        int64_t w = height * ratios[i][0] / ratios[i][1];
        w -= w % kCellGran;
        if (w == width) {
            return VSYNC_WIDTH_TABLE[i];
        }
    }
    return VSYNC_WIDTH_TABLE[5];
}

// a / b rounded to the nearest integer, halves up (a >= 0, b > 0).
__int128 RoundDiv(__int128 a, __int128 b) {
    return (2 * a + b) / (2 * b);
}

}  // namespace

// The formula is evaluated in exact integer arithmetic: every input is a
// whole number and every quantity is a ratio of whole numbers, so the
// round-downs of the formula never slip at an exact step (a line period of
// exactly 100/3 us gives a 24.00 MHz clock, not 23.75). Lines are counted in
// halves so that the half line of an interlaced field stays exact.
int zetcom_cvt(const ioctl_videomode* mode, int interlaced, int reducedBlanking, vesa_videomode* out) {
    if (!mode || !out) {
        return 0;
    }
    const int64_t width = mode->width;
    const int64_t height = mode->height;
    const int64_t rate = mode->vfreq / 1000;  // whole hertz, truncated
    if (width < 1 || width > 65535 || height < 1 || height > 65535 || rate < 1) {
        return 0;
    }
    if (interlaced && height < 2) {
        return 0;
    }

    const int64_t vsync = VSyncWidth(width, height);
    const int64_t field = interlaced ? rate * 2 : rate;  // field rate, Hz
    const int64_t lines = interlaced ? height / 2 : height;
    const int64_t half = interlaced ? 1 : 0;             // the interlace term in half lines

    int64_t hBlank = 0;
    int64_t hSync = 0;
    int64_t vBackPorch = 0;
    __int128 fieldHalfLines = 0;  // total lines of a field, times 2
    __int128 clockSteps = 0;      // pixel clock in 0.25 MHz steps
    if (!reducedBlanking) {
        // Estimated line period in us: hpN / hpD.
        const __int128 hpN = 2 * (1000000 - kMinVSyncBp * field);
        const __int128 hpD = static_cast<__int128>(field) * (2 * (lines + kMinVPorch) + half);
        if (hpN <= 0) {
            return 0;
        }
        int64_t vSyncBp = static_cast<int64_t>(kMinVSyncBp * hpD / hpN) + 1;
        if (vSyncBp < vsync + kMinVBPorch) {
            vSyncBp = vsync + kMinVBPorch;
        }
        vBackPorch = vSyncBp - vsync;
        fieldHalfLines = 2 * (lines + vSyncBp + kMinVPorch) + half;

        // Ideal blanking duty cycle C' - M' * period / 1000 in percent, as
        // num / (1000 * hpD), with a 20 % floor; the blanking is
        // width * duty / (100 - duty), rounded down to two cells.
        __int128 num = 1000 * kCPrime * hpD - kMPrime * hpN;
        __int128 den = 100000 * hpD - num;
        if (num < kMinDuty * 1000 * hpD) {
            num = kMinDuty;
            den = 100 - kMinDuty;
        }
        hBlank = static_cast<int64_t>(width * num / (den * 2 * kCellGran)) * 2 * kCellGran;
        const int64_t totalH = width + hBlank;
        hSync = totalH * kHSyncPercent / 100 / kCellGran * kCellGran;
        clockSteps = kClockStepsPerMhz * totalH * hpD / hpN;
    } else {
        const __int128 hpN = 1000000 - kRbMinVBlank * field;
        const __int128 hpD = static_cast<__int128>(field) * lines;
        if (hpN <= 0) {
            return 0;
        }
        int64_t vbi = static_cast<int64_t>(kRbMinVBlank * hpD / hpN) + 1;
        if (vbi < kRbVFPorch + vsync + kMinVBPorch) {
            vbi = kRbVFPorch + vsync + kMinVBPorch;
        }
        vBackPorch = vbi - kRbVFPorch - vsync;
        fieldHalfLines = 2 * (lines + vbi) + half;
        hBlank = kRbHBlank;
        hSync = kRbHSync;
        const int64_t totalH = width + hBlank;
        // field * totalV * totalH / 1e6 MHz, in 0.25 MHz steps.
        clockSteps = kClockStepsPerMhz * field * fieldHalfLines * totalH / (2 * 1000000);
    }
    if (clockSteps <= 0) {
        return 0;
    }

    // Actual rate: clock / (totalH * totalV); in millihertz a step is 250000000.
    const __int128 totalH = width + hBlank;
    const __int128 fieldNum = clockSteps * 250000000 * 2;
    const __int128 fieldDen = totalH * fieldHalfLines;
    __int128 verFrequency = interlaced ? RoundDiv(fieldNum, 2 * fieldDen) * 2 : RoundDiv(fieldNum, fieldDen);

    const int64_t hBackPorch = hBlank / 2;
    const int64_t hFrontPorch = hBlank - hBackPorch - hSync;
    const int64_t vFrontPorch = kMinVPorch + half;  // 3.5 lines round to 4
    if (hFrontPorch < 0 || hFrontPorch > 65535 || hBackPorch > 65535 || vBackPorch > 65535 ||
        verFrequency > 0xFFFFFFFFu) {
        return 0;
    }

    vesa_videomode m = {};
    m.VerFrequency = static_cast<uint32_t>(verFrequency);
    m.HorAddrTime = static_cast<uint16_t>(width);
    m.HorFrontPorch = static_cast<uint16_t>(hFrontPorch);
    m.HorSyncTime = static_cast<uint16_t>(hSync);
    m.HorBackPorch = static_cast<uint16_t>(hBackPorch);
    m.VerAddrTime = static_cast<uint16_t>(height);
    m.VerFrontPorch = static_cast<uint16_t>(vFrontPorch);
    m.VerSyncTime = static_cast<uint16_t>(vsync);
    m.VerBackPorch = static_cast<uint16_t>(vBackPorch);
    m.Type = VESA_MODE_VALID | VESA_MODE_ENABLED | (reducedBlanking ? VESA_MODE_HSYNC_POS : VESA_MODE_VSYNC_POS);
    if (interlaced) {
        m.Type |= VESA_MODE_INTERLACED;
    }
    *out = m;
    return 1;
}
