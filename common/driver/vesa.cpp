// Standard-mode matching and the capture set-up: the scored nearest-mode
// search over a grabber's mode table, the analog set-up expanded from a mode,
// the digital set-up from a receiver's active size, the clear functions and
// the clock lookup.
#include "common/driver/vesa.h"

#include <cstring>

#include "common/driver/adc.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_dbgprint.h"

namespace {

bool Interlaced(const vesa_videomode& m) { return m.Type & VESA_MODE_INTERLACED; }

// A squared difference that saturates: any term this large loses anyway
// (the limit is 3000 and the wide-mode bonus is bounded), and garbage counts
// cannot overflow into a winning score.
int64_t Square(int64_t d)
{
    // The cap squared is 2^40, so even three capped terms add up to about 3.3e12, far inside
    // int64_t.
    constexpr int64_t kCap = int64_t(1) << 20;
    if (d > kCap || d < -kCap) return kCap * kCap;
    return d * d;
}

// Lines per frame (per field for interlaced modes) of an entry.
int64_t EntryLines(const vesa_videomode& m)
{
    const int64_t blank = int64_t(m.VerFrontPorch) + m.VerSyncTime + m.VerBackPorch;
    const int64_t fields = Interlaced(m) ? 2 : 1;
    // An interlaced frame has the blanking twice plus one extra line, and the total is halved.
    // With 576 active lines and 24 of blanking this is (24 + 576 + 25) / 2 = 312 lines per field.
    return (blank + m.VerAddrTime + (Interlaced(m) ? blank + 1 : 0)) / fields;
}

// The scan type is a filter in both passes; polarity and syncWidth are optional ones that
// VESA_find_match drops when they leave no match.
struct MatchPass {
    bool interlaced;
    bool polarity;      // the entry's polarity bits must equal the measured ones
    uint32_t polarityBits;
    bool syncWidth;     // the entry's VerSyncTime must equal w
};

// Returns the entry with the lowest score strictly below VESA_MATCH_LIMIT, or null. On equal
// scores the earlier entry wins, so table order matters. The result points into the caller's table
// and is not a copy.
const vesa_videomode* Search(const vesa_videomode* modes, uint32_t count, const MatchPass& pass, uint32_t lines,
                             uint32_t frequency, uint32_t w, bool preferWide)
{
    const vesa_videomode* best = nullptr;
    int64_t bestScore = VESA_MATCH_LIMIT;
    for (uint32_t i = 0; i < count; i++) {
        const vesa_videomode& m = modes[i];
        if ((m.Type & (VESA_MODE_VALID | VESA_MODE_ENABLED)) != (VESA_MODE_VALID | VESA_MODE_ENABLED)) continue;
        if (Interlaced(m) != pass.interlaced) continue;
        if (pass.polarity && (m.Type & (VESA_MODE_HSYNC_POS | VESA_MODE_VSYNC_POS)) != pass.polarityBits) continue;
        if (pass.syncWidth && m.VerSyncTime != w) continue;
        if (preferWide && m.VerAddrTime == 0) continue;  // no aspect ratio to score
        const int64_t fields = Interlaced(m) ? 2 : 1;
        // The measured total must exceed the active lines plus a small margin: a progressive
        // 1080-line entry is skipped at 1086 lines and considered from 1087.
        if ((int64_t(m.VerAddrTime) + 6) / fields >= int64_t(lines)) continue;

        int64_t score = Square(EntryLines(m) - int64_t(lines));
        // VerFrequency is in thousandths of a hertz and the measured frequency in tenths, so 59940
        // becomes 599 and costs 1 point against a measured 600.
        score += Square((int64_t(m.VerFrequency) + 49) / 100 - int64_t(frequency));
        // A width of 0 means it is unknown and adds no penalty.
        if (w != 0) score += Square(int64_t(w) - m.VerSyncTime);
        // Wider pictures get a lower score: 1920x1080 has ratio 177 and adds -231, 1024x768 has
        // 133 and adds -99. Scores can therefore be negative.
        if (preferWide) score += 300 - 3 * int64_t(uint32_t(m.HorAddrTime) * 100u / m.VerAddrTime);
        if (score < bestScore) {
            bestScore = score;
            best = &m;
        }
    }
    return best;
}

// The minimum wins over the space available, so a back porch of 10 in the narrow case gives 10 -
// 16 = -6 and still yields 8.
uint8_t ClampWidth(int32_t backPorchLeft, int32_t most, int32_t least)
{
    const int32_t width = backPorchLeft < most ? backPorchLeft : most;
    return uint8_t(width >= least ? width : least);
}

}  // namespace

// Hands out the shared table itself, not a copy; count may be null.
const vesa_videomode* VESA_get_vesamodes_table(uint32_t* count)
{
    if (count) *count = VESA_NUM_MODES;
    return videomodes;
}

void VESA_clear_gp(ioctl_vgaparams* block)
{
    if (!block) return;
    // This range depends on the struct layout: a member placed before hsync_threshold is wiped
    // with each new set-up. The set-up functions read grab_flags after this call, so that field
    // must stay outside the range.
    memset(block, 0, offsetof(ioctl_vgaparams, hsync_threshold));
    block->cap_flags = 0;
    block->mode = vesa_videomode{};
}

void VESA_clear_vmeasurments(ioctl_vgaparams* block)
{
    if (!block) return;
    constexpr size_t kFirst = offsetof(ioctl_vgaparams, signal_flags);
    constexpr size_t kEnd = offsetof(ioctl_vgaparams, detail) + sizeof block->detail;
    // Stops the build when a field added or resized in this range changes its size, so that the
    // clear is checked again.
    static_assert(kEnd - kFirst == 52, "the measurement fields");
    memset(reinterpret_cast<uint8_t*>(block) + kFirst, 0, kEnd - kFirst);
    block->measured_at = GP_NEVER;
}

void gp_set_ycrgb(ioctl_vgaparams* block, int on)
{
    if (!block) return;
    if (on)
        block->cap_flags |= GP_CAP_YCRCB;
    else
        block->cap_flags &= uint8_t(~GP_CAP_YCRCB);
}

const vesa_videomode* VESA_find_match(const vgrabber* g, uint32_t lines, uint32_t frequency, int scan, int hpol,
                                      int vpol, uint32_t vsyncWidth, int preferWide)
{
    if (!g || !g->modes) return nullptr;
    // A pulse longer than half the frame was measured with the wrong
    // polarity: its complement is the sync.
    uint32_t w = vsyncWidth;
    // With 1125 lines, a width of 1120 becomes 5. The 64-bit product avoids wrap-around, and w <
    // lines keeps the subtraction from going below zero.
    if (uint64_t(w) * 2 > lines && w < lines) w = lines - w;
    if (w >= 40) {
        zetcom_log(3, "invalid vsync_width %u\n", w);
        // An implausible width is treated as unknown instead of failing the match, so lines and
        // frequency still decide.
        w = 0;
    }
    MatchPass pass{scan == 2, false, 0, false};
    if ((hpol != 0) != (vpol != 0)) {
        // Mixed polarities, and sync widths 4 to 7 (the aspect-ratio code of
        // reduced-blanking modes), narrow the search.
        pass.polarity = true;
        pass.polarityBits = (hpol ? VESA_MODE_HSYNC_POS : 0) | (vpol ? VESA_MODE_VSYNC_POS : 0);
        pass.syncWidth = w >= 4 && w <= 7;
    }
    const vesa_videomode* m = Search(g->modes, g->mode_count, pass, lines, frequency, w, preferWide);
    // The wider search runs just when the first one was narrowed; otherwise it would repeat the
    // same work with the same result.
    if (!m && (pass.polarity || pass.syncWidth)) {
        pass.polarity = pass.syncWidth = false;
        m = Search(g->modes, g->mode_count, pass, lines, frequency, w, preferWide);
    }
    return m;
}

int VESA_find_and_compute_VGA_parameters(vgrabber* g, ioctl_vgaparams* block, uint32_t lines, uint32_t frequency,
                                         int scan, int hpol, int vpol, uint32_t vsyncWidth)
{
    if (!g || !block) return -ZET_EFAULT;
    const int preferWide = (g->params.grab_flags & GP_GRAB_PREFER_WIDE) ? 1 : 0;
    const vesa_videomode* match = VESA_find_match(g, lines, frequency, scan, hpol, vpol, vsyncWidth, preferWide);
    if (!match) {
        VESA_clear_gp(block);
        return -ZET_ENOSIGNAL;
    }
    vesa_videomode mode = *match;
    // The measured polarities replace those of the table entry in a local copy, so the shared
    // table stays unchanged and later steps see the real signal.
    mode.Type &= ~(VESA_MODE_HSYNC_POS | VESA_MODE_VSYNC_POS);
    mode.Type |= (hpol ? VESA_MODE_HSYNC_POS : 0) | (vpol ? VESA_MODE_VSYNC_POS : 0);
    return VESA_compute_VGA_parameters(g, block, &mode);
}

// Returns 1 after writing a new set-up, 0 if the block already holds this mode, or a negative
// error. A mode the grabber cannot capture is still set up and returns 1; the missing
// VESA_MODE_SUPPORTED bit tells the caller.
int VESA_compute_VGA_parameters(vgrabber* g, ioctl_vgaparams* block, const vesa_videomode* mode)
{
    if (!mode) return -ZET_EINVAL;
    if (!g || !block) return -ZET_EFAULT;
    // Copying first lets mode point into the block itself, whose mode is wiped by VESA_clear_gp
    // below.
    const vesa_videomode m = *mode;
    const vesa_videomode cur = block->mode;  // a copy: the block is packed
    // VESA_MODE_SUPPORTED is added by this function, so it is masked out of the stored type before
    // comparing. On a match the block is left alone, which keeps gains, offsets and positions
    // adjusted since the last set-up.
    if (cur.HorAddrTime == m.HorAddrTime && cur.VerAddrTime == m.VerAddrTime &&
        cur.VerFrequency == m.VerFrequency &&
        (cur.Type & ~(VESA_MODE_SUPPORTED | VESA_MODE_DUAL_LINK)) == m.Type)
        return 0;

    VESA_clear_gp(block);
    block->mode = m;

    // Can the input capture it, and in how many passes?
    if (g->max_height && m.VerAddrTime > g->max_height) {
        block->hsplit = 1;
        block->mode.Type &= ~VESA_MODE_SUPPORTED;
    } else if (g->hinterlaces) {
        // A positive result is the number of passes and must fit in 8 bits; zero or less means the
        // mode cannot be captured. The other branches store 1 because hsplit is a divisor further
        // down.
        const int s = g->hinterlaces(g, &m);
        if (s <= 0) {
            block->hsplit = 1;
            block->mode.Type &= ~VESA_MODE_SUPPORTED;
        } else {
            block->hsplit = uint8_t(s);
            block->mode.Type |= VESA_MODE_SUPPORTED;
        }
    } else {
        block->hsplit = 1;
        block->mode.Type |= VESA_MODE_SUPPORTED;
    }

    block->htotal = uint16_t(m.HorAddrTime + m.HorFrontPorch + m.HorSyncTime + m.HorBackPorch);
    block->phase = 16;

    static const int16_t kNoRanges[ADC_RANGE_COUNT] = {};
    const adc* front = g->frontend;
    const int16_t* r = front && front->type ? front->type->ranges : kNoRanges;
    int32_t gain = (int32_t(r[ADC_RANGE_GAIN_LO]) + r[ADC_RANGE_GAIN_HI]) / 2;
    // Normally the middle of the range is used. Without a front end all ranges are zero, which
    // gives a gain of 128 and an offset of 0.
    if (r[ADC_RANGE_GAIN_LO] == 0 && r[ADC_RANGE_GAIN_TOL] == 0)
        gain = r[ADC_RANGE_GAIN_HI] ? r[ADC_RANGE_GAIN_HI] / 2 : 128;
    block->gain_r = block->gain_g = block->gain_b = uint8_t(gain);
    block->calib_valid |= 0x01;
    int32_t offset = (int32_t(r[ADC_RANGE_OFFSET_LO]) + r[ADC_RANGE_OFFSET_HI]) / 2;
    if (r[ADC_RANGE_OFFSET_LO] == 0 && r[ADC_RANGE_OFFSET_TOL] == 0) offset = r[ADC_RANGE_OFFSET_HI] / 2;
    block->offset_r = block->offset_g = block->offset_b = uint8_t(offset);
    block->calib_valid |= 0x03;

    const uint16_t fields = Interlaced(m) ? 2 : 1;
    block->width = m.HorAddrTime;
    block->height = m.VerAddrTime;
    block->fields = fields;
    block->fields8 = uint8_t(fields);
    block->field_lines = uint16_t(block->height / fields);
    // With positive vsync the sync time is counted in as well: back porch 36 and sync 5 start at
    // 41, with negative vsync at 36. The sum must fit in 8 bits.
    block->vstart = uint8_t(m.VerBackPorch + ((m.Type & VESA_MODE_VSYNC_POS) ? m.VerSyncTime : 0));
    const int32_t syncOffset = r[ADC_RANGE_HSYNC_OFFSET] ? r[ADC_RANGE_HSYNC_OFFSET] : m.HorSyncTime;
    // With a sync of 44, a back porch of 148 and no offset from the front end, the start is 192,
    // or 236 when sync_included is set.
    block->hstart = uint16_t(syncOffset + m.HorBackPorch + (front && front->sync_included ? m.HorSyncTime : 0));

    if (Interlaced(m)) {
        bool swap = m.Type & VESA_MODE_SWAP_FIELDS;
        // The grab flag inverts the mode's own setting, so when both ask for a swap they cancel
        // out.
        if (block->grab_flags & GP_GRAB_SWAP_FIELDS) swap = !swap;
        if (swap) block->cap_flags |= GP_CAP_SWAP_FIELDS;
    }
    if (block->signal_flags & 0x04) block->cap_flags |= GP_CAP_SIGNAL4;

    // Clamp pulse in the back porch, after the sync edge; wide pictures have
    // a longer back porch and a later, wider clamp.
    const uint32_t perPass = m.HorAddrTime / block->hsplit;
    // The width of one pass counts, not that of the picture: 1920 pixels in two passes are 960
    // each and count as narrow.
    const bool narrow = perPass < ((block->signal_flags & 0x20) ? 1280u : 1366u);
    const int32_t backPorch = m.HorBackPorch;
    if (narrow) {
        block->clamp_pos = 8;
        block->clamp_width = ClampWidth(backPorch - 16, 20, 8);
    } else {
        block->clamp_pos = 56;
        // Twice the clamp position is subtracted, so the pulse normally ends at least that far
        // before the back porch does. A back porch of 148 leaves 36, limited to 32; one of 120
        // leaves 8, raised to 16.
        block->clamp_width = ClampWidth(backPorch - 112, 32, 16);
    }
    gp_set_ycrgb(block, (block->grab_flags & GP_GRAB_YCRCB) ? 1 : 0);
    return 1;
}

int VESA_fill_DVI_parameters(ioctl_vgaparams* block, int32_t width, int32_t height, int32_t frequency,
                             int32_t hstart, int32_t vstart, int32_t fields)
{
    if (!block) return -ZET_EFAULT;
    // The width is rounded down to a multiple of 4, so 1366 becomes 1364, and widths of 1 to 3
    // become 0 and are refused.
    const int32_t w4 = width & ~3;
    // fields below 1 would divide by zero below: as implausible as the rest.
    if (w4 <= 0 || height < 100 || frequency < 1 || fields < 1) {
        VESA_clear_gp(block);
        return -ZET_ENOSIGNAL;
    }
    // The frequency is in tenths of a hertz, and a change of up to 5 counts as the same mode:
    // against a stored 60000, 605 keeps the set-up and 606 rebuilds it. This keeps measurement
    // jitter from restarting the capture set-up.
    const int64_t drift = int64_t(frequency) - block->mode.VerFrequency / 100;
    if (block->width == uint16_t(w4) && block->height == uint16_t(height) && drift < 6 && drift > -6 &&
        (block->mode.Type & VESA_MODE_DIGITAL) && block->hstart == uint16_t(hstart) &&
        block->vstart == uint8_t(vstart) && block->fields == uint16_t(fields) && block->hsplit == 1)
        return 0;

    VESA_clear_gp(block);
    block->width = uint16_t(w4);
    block->height = uint16_t(height);
    block->fields = uint16_t(fields);
    block->field_lines = uint16_t(height / fields);
    block->hstart = uint16_t(hstart);
    block->vstart = uint8_t(vstart);
    block->fields8 = uint8_t(fields);
    block->hsplit = 1;
    block->cap_flags = uint8_t(((block->grab_flags & GP_GRAB_SWAP_FIELDS) ? GP_CAP_SWAP_FIELDS : 0) |
                               ((block->grab_flags & GP_GRAB_YCRCB) ? GP_CAP_YCRCB : 0));
    block->mode.HorBackPorch = uint16_t(hstart);
    block->mode.VerBackPorch = uint16_t(vstart);
    block->mode.HorAddrTime = uint16_t(w4);
    block->mode.VerAddrTime = uint16_t(height);
    block->mode.VerFrequency = uint32_t(frequency) * 100;
    // The two types differ in bit 0x20 alone. VESA_MODE_DIGITAL has to be part of both, or the
    // unchanged test above could not succeed on the next call.
    block->mode.Type = fields > 1 ? 0xF5 : 0xD5;
    return 1;
}

// Row 0 serves as the lower bound of row 1, so a table needs at least two rows. A result of 0 also
// stands for a null table or a frequency outside the rows.
uint32_t clock_gen_lookup(const clock_gen_row* table, size_t count, uint32_t frequency)
{
    if (!table) return 0;
    const uint64_t f = frequency / 1000;
    for (size_t i = 1; i < count; i++) {
        const clock_gen_row& row = table[i];
        const uint64_t prev = table[i - 1].upper_khz;
        // An upper bound belongs to its own row, so a frequency equal to it is not passed on to
        // the next one.
        if (row.upper_khz < f) continue;
        // Rows must rise; a row that does not, or divides by 0, answers nothing.
        if (row.upper_khz <= prev || row.divisor == 0 || f < prev) return 0;
        // Interpolates within the row, in 64 bits so the product does not overflow early. For 30
        // MHz between 20000 and 40000 kHz with multiplier 100, divisor 2 and offset 5, this is
        // 10000 * 100 / 20000 = 50, then 25 + 5 = 30.
        return uint32_t((f - prev) * row.multiplier / (row.upper_khz - prev) / row.divisor + row.offset);
    }
    return 0;
}
