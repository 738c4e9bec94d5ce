// Standard-mode matching and the capture set-up. The matcher is checked
// against the VESA DMT list (edid-decode) and CVT timings (cvt), each tool run
// once for its whole table; then the scoring rules, the analog set-up built
// from a mode, the digital set-up, the clear functions and the clock lookup.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/driver/adc.h"
#include "common/driver/tests/core_stubs.h"
#include "common/driver/tests/python_ref.h"
#include "common/driver/vesa.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"

namespace {

template <class T>
T V(T value)  // a field of a packed record, by value
{
    return value;
}

// The "ISL98001" analog front-end's default ranges.
const adc_type kAnalog = {"ISL9800x", 0x282, 170000000, 0, nullptr, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, {31, 31, 0, 0, 0, 0, 138, 202, 3, -1, 1, 1, 0, 4, 0, 0}};

// A video grabber with its own copy of the mode table and an analog front-end.
struct Grabber {
    Grabber()
    {
        uint32_t count = 0;
        const vesa_videomode* table = VESA_get_vesamodes_table(&count);
        modes.assign(table, table + count);
        g.modes = modes.data();
        g.mode_count = count;
        front.type = &kAnalog;
        front.grabber = &g;
        g.frontend = &front;
    }
    void use(std::vector<vesa_videomode> table)
    {
        modes = std::move(table);
        g.modes = modes.data();
        g.mode_count = uint32_t(modes.size());
    }
    // Index of the match in the table, or -1.
    int match(uint32_t lines, uint32_t tenths, int hpol, int vpol, uint32_t vsw, int wide = 0) const
    {
        const vesa_videomode* m = VESA_find_match(&g, lines, tenths, 0, hpol, vpol, vsw, wide);
        return m ? int(m - modes.data()) : -1;
    }
    std::vector<vesa_videomode> modes;
    vgrabber g{};
    adc front{};
};

constexpr int Std(int k) { return VESA_NUM_CUSTOM_MODES + k; }  // table index of standard mode k

vesa_videomode Mode(uint32_t freq, uint16_t ha, uint16_t hfp, uint16_t hs, uint16_t hbp, uint16_t va, uint16_t vfp,
                    uint16_t vs, uint16_t vbp, uint32_t type)
{
    return {freq, ha, hfp, hs, hbp, va, vfp, vs, vbp, type};
}

uint32_t VTotal(const vesa_videomode& m) { return m.VerAddrTime + m.VerFrontPorch + m.VerSyncTime + m.VerBackPorch; }

// ---------------------------------------------------------------------------
// Outside references

struct Timing {
    std::string name;
    uint32_t w, h;
    bool interlaced;
    double hz;
    uint32_t hfp, hs, hbp, vfp, vs, vbp;
    bool hpos, vpos;
};

// Every DMT with its detailed timings, from one run of edid-decode:
//   DMT 0x10:  1024x768    60.003840 Hz   4:3 ...
//                 Hfront   24 Hsync 136 Hback  160 Hpol N
//                 Vfront    3 Vsync   6 Vback   29 Vpol N
const std::vector<Timing>& DmtList()
{
    static const std::vector<Timing> list = [] {
        std::vector<Timing> out;
        bool ok = false;
        std::istringstream text(AsText(RunTool("edid-decode --long-timings --list-dmts", &ok)));
        if (!ok) return out;
        std::string line, h, v;
        while (std::getline(text, line)) {
            unsigned id, w, hh, hfp, hs, hbp, vfp, vs, vbp;
            char scan[2] = {}, hp, vp;
            double hz;
            int n = sscanf(line.c_str(), "DMT 0x%x: %ux%u%1[i] %lf Hz", &id, &w, &hh, scan, &hz);
            if (n != 5) {
                scan[0] = 0;
                n = sscanf(line.c_str(), "DMT 0x%x: %ux%u %lf Hz", &id, &w, &hh, &hz);
                if (n != 4) continue;
            }
            if (!std::getline(text, h) || !std::getline(text, v)) break;
            if (sscanf(h.c_str(), " Hfront %u Hsync %u Hback %u Hpol %c", &hfp, &hs, &hbp, &hp) != 4) continue;
            if (sscanf(v.c_str(), " Vfront %u Vsync %u Vback %u Vpol %c", &vfp, &vs, &vbp, &vp) != 4) continue;
            char name[16];
            snprintf(name, sizeof name, "DMT%02x", id);
            out.push_back({name, w, hh, scan[0] == 'i', hz, hfp, hs, hbp, vfp, vs, vbp, hp == 'P', vp == 'P'});
        }
        return out;
    }();
    return list;
}

// CVT timings (cvt, reduced blanking for the table's reduced-blanking
// entries) for every progressive standard mode with CVT polarities, from one
// shell run. Indexed like the table; entries cvt did not answer are empty.
//   Modeline "1024x768_60.00"   63.50  1024 1072 1176 1328  768 771 775 798 -hsync +vsync
const std::vector<Timing>& CvtForTable()
{
    static const std::vector<Timing> list = [] {
        std::vector<Timing> out(VESA_NUM_MODES);
        std::string script;
        for (int i = VESA_NUM_CUSTOM_MODES; i < VESA_NUM_MODES; i++) {
            const vesa_videomode& m = videomodes[i];
            const uint32_t pol = m.Type & (VESA_MODE_HSYNC_POS | VESA_MODE_VSYNC_POS);
            if ((m.Type & VESA_MODE_INTERLACED) || (pol != VESA_MODE_VSYNC_POS && pol != VESA_MODE_HSYNC_POS)) continue;
            script += "echo @" + std::to_string(i) + "; cvt " + (pol == VESA_MODE_HSYNC_POS ? "-r " : "") +
                      std::to_string(m.HorAddrTime) + " " + std::to_string(m.VerAddrTime) + " " +
                      std::to_string(lround(m.VerFrequency / 1000.0)) + "; ";
        }
        bool ok = false;
        std::istringstream text(AsText(RunTool("sh -c '" + script + "' 2>/dev/null", &ok)));
        std::string line;
        int index = -1;
        while (std::getline(text, line)) {
            if (line.size() > 1 && line[0] == '@') {
                index = std::stoi(line.substr(1));
                continue;
            }
            const size_t q = line.rfind('"');
            if (index < 0 || line.rfind("Modeline", 0) != 0 || q == std::string::npos) continue;
            double clock;
            unsigned v[8];
            char hp, vp;
            if (sscanf(line.c_str() + q + 1, " %lf %u %u %u %u %u %u %u %u %chsync %cvsync", &clock, &v[0], &v[1],
                       &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &hp, &vp) != 11)
                continue;
            out[index] = {"cvt", v[0], v[4], false, clock * 1e6 / (double(v[3]) * v[7]), v[1] - v[0], v[2] - v[1],
                          v[3] - v[2], v[5] - v[4], v[6] - v[5], v[7] - v[6], hp == '+', vp == '+'};
        }
        return out;
    }();
    return list;
}

bool SameTimings(const vesa_videomode& m, const Timing& t)
{
    return m.HorAddrTime == t.w && m.VerAddrTime == t.h && m.HorFrontPorch == t.hfp && m.HorSyncTime == t.hs &&
           m.HorBackPorch == t.hbp && m.VerFrontPorch == t.vfp && m.VerSyncTime == t.vs && m.VerBackPorch == t.vbp;
}

uint32_t Polarity(const Timing& t) { return (t.hpos ? VESA_MODE_HSYNC_POS : 0) | (t.vpos ? VESA_MODE_VSYNC_POS : 0); }

// The table's DMT entries: same active size, porches, syncs and polarities,
// and the frequency that the DMT's pixel clock and totals give.
TEST(VesaReference, TheTableHoldsDmtModesWithTheirTotalsAndTheMatcherPicksThem)
{
    const std::vector<Timing>& dmts = DmtList();
    ASSERT_GT(dmts.size(), 80u) << "edid-decode is needed as the reference";
    Grabber gr;
    int held = 0;
    for (const Timing& t : dmts) {
        for (int i = VESA_NUM_CUSTOM_MODES; i < VESA_NUM_MODES; i++) {
            const vesa_videomode& m = videomodes[i];
            if (!SameTimings(m, t) || (m.Type & 0xC0) != Polarity(t)) continue;
            if (std::fabs(m.VerFrequency - t.hz * 1000) > 1) continue;  // another clock on the same raster
            held++;
            // What an analog front-end measures of the DMT signal.
            const uint32_t lines = t.vfp + t.vs + t.vbp + t.h;
            const int found = gr.match(lines, uint32_t(lround(t.hz * 10)), t.hpos, t.vpos, t.vs);
            EXPECT_EQ(found, i) << t.name << " " << t.w << "x" << t.h << "@" << t.hz;
        }
    }
    EXPECT_EQ(held, 34);  // the table's share of the DMT list
}

// The table's CVT entries: where cvt gives the same raster, the table's
// totals give cvt's frequency, and the matcher picks the entry from cvt's
// timings.
TEST(VesaReference, CvtTimingsMatchTheTablesCvtEntries)
{
    const std::vector<Timing>& cvt = CvtForTable();
    Grabber gr;
    int same = 0, sameClock = 0;
    for (int i = VESA_NUM_CUSTOM_MODES; i < VESA_NUM_MODES; i++) {
        const Timing& t = cvt[i];
        if (t.w == 0 || !SameTimings(videomodes[i], t)) continue;
        same++;
        EXPECT_EQ(videomodes[i].Type & 0xC0, Polarity(t)) << "entry " << i;
        if (std::fabs(videomodes[i].VerFrequency - t.hz * 1000) <= 1) sameClock++;
        const uint32_t lines = t.vfp + t.vs + t.vbp + t.h;
        EXPECT_EQ(gr.match(lines, uint32_t(lround(t.hz * 10)), t.hpos, t.vpos, t.vs), i)
            << "entry " << i << " " << t.w << "x" << t.h << "@" << t.hz;
    }
    ASSERT_GE(same, 40) << "cvt (xcvt) is needed as the reference";
    EXPECT_GE(sameClock, 35);
}

// ---------------------------------------------------------------------------
// Scoring rules

TEST(VesaMatch, MeasuredCountsPickTheNearestEntry)
{
    Grabber gr;
    // 1024 x 768 at 60,004 mHz, 805 lines: off by one line, score 1.
    EXPECT_EQ(gr.match(806, 600, 0, 0, 6), Std(44));
    EXPECT_EQ(V(videomodes[Std(44)].VerFrequency), 60004u);
    EXPECT_EQ(VTotal(videomodes[Std(44)]), 805u);
    // A sync pulse measured with the other polarity: 800 on 806 lines is 6.
    EXPECT_EQ(gr.match(806, 600, 0, 0, 800), Std(44));
    // Two entries that differ only in their sync width: the complement picks
    // the second; a width read as is (or dropped) would keep the first.
    Grabber widths;
    widths.use({Mode(60004, 1024, 24, 136, 160, 768, 3, 3, 31, 0x03),
                Mode(60004, 1024, 24, 136, 160, 768, 3, 6, 28, 0x03)});
    EXPECT_EQ(widths.match(806, 600, 0, 0, 800), 1);
    EXPECT_EQ(widths.match(806, 600, 0, 0, 3), 0);
    // Equal polarities constrain nothing; nothing near: no match.
    EXPECT_EQ(gr.match(100000, 600, 0, 0, 0), -1);
    EXPECT_EQ(gr.match(806, 5000, 0, 0, 0), -1);
}

TEST(VesaMatch, MixedPolaritiesAndAReducedBlankingWidthNarrowTheSearchFirst)
{
    Grabber gr;
    // Positive vertical, negative horizontal, width 4: only such entries.
    const int found = gr.match(806, 600, 0, 1, 4);
    ASSERT_GE(found, 0);
    EXPECT_EQ(videomodes[found].Type & 0xC0, VESA_MODE_VSYNC_POS);
    EXPECT_EQ(V(videomodes[found].VerSyncTime), 4);
    EXPECT_EQ(found, Std(45));

    // None of that kind is near: every entry counts again.
    gr.use({Mode(60004, 1024, 24, 136, 160, 768, 3, 6, 28, 0x03),
            Mode(85000, 1024, 24, 136, 160, 768, 3, 4, 28, 0x83)});
    EXPECT_EQ(gr.match(806, 600, 0, 1, 4), 0);
}

TEST(VesaMatch, EqualScoresKeepTheEarlierEntryAndInterlaceMustAgree)
{
    Grabber gr;
    const vesa_videomode a = Mode(60000, 800, 40, 128, 88, 600, 1, 4, 23, 0x03);
    vesa_videomode b = a;
    b.HorAddrTime = 1024;
    vesa_videomode il = a;
    il.Type |= VESA_MODE_INTERLACED;
    gr.use({a, b, il});
    EXPECT_EQ(gr.match(628, 600, 0, 0, 4), 0);
    gr.use({b, a, il});
    EXPECT_EQ(gr.match(628, 600, 0, 0, 4), 0);
    // An interlaced measurement sees only the interlaced entry.
    EXPECT_EQ(VESA_find_match(&gr.g, 314, 600, 2, 0, 0, 4, 0), &gr.modes[2]);
    // Entries that are not valid and enabled are never matched.
    gr.modes[0].Type &= ~VESA_MODE_ENABLED;
    gr.modes[1].Type &= ~VESA_MODE_VALID;
    EXPECT_EQ(gr.match(628, 600, 0, 0, 4), -1);
}

TEST(VesaMatch, InterlacedEntriesScoreTheirFieldLines)
{
    Grabber gr;
    // 1920 x 1080i at 59.94 fields per second: 1125 lines a frame, 562 or
    // 563 a field; two entries share the raster, the earlier one wins.
    EXPECT_EQ(VESA_find_match(&gr.g, 562, 599, 2, 1, 1, 5, 0), &gr.modes[Std(101)]);
    EXPECT_EQ(VESA_find_match(&gr.g, 563, 599, 2, 1, 1, 5, 0), &gr.modes[Std(101)]);
    EXPECT_EQ(VESA_find_match(&gr.g, 562, 500, 2, 1, 1, 5, 0), &gr.modes[Std(99)]);
}

TEST(VesaMatch, PreferWideFavoursSixteenByTen)
{
    Grabber gr;
    const vesa_videomode fourByThree = Mode(60000, 1024, 24, 136, 160, 768, 3, 6, 29, 0x03);
    vesa_videomode sixteenByTen = fourByThree;
    sixteenByTen.HorAddrTime = 1229;  // 1229 x 100 / 768 = 160
    gr.use({fourByThree, sixteenByTen});
    EXPECT_EQ(gr.match(806, 600, 0, 0, 6, 0), 0);
    EXPECT_EQ(gr.match(806, 600, 0, 0, 6, 1), 1);
    // Scores -99 and -180 against a perfect raster: each alone still matches.
    gr.use({fourByThree});
    EXPECT_EQ(gr.match(806, 600, 0, 0, 6, 1), 0);
}

// The bonus is exactly -99 for 4:3 (1024 x 100 / 768 = 133) and -180 for
// 16:10: a raster whose misfit squares add up to the limit plus the bonus
// minus one still matches, one more does not. Misfits: lines from 806,
// tenths of Hz from 60.0, sync width from 6.
TEST(VesaMatch, PreferWideBonusesAreNinetyNineAndOneHundredEighty)
{
    Grabber gr;
    const vesa_videomode fourByThree = Mode(60000, 1024, 24, 136, 160, 768, 3, 6, 29, 0x03);
    vesa_videomode sixteenByTen = fourByThree;
    sixteenByTen.HorAddrTime = 1229;
    gr.use({fourByThree});
    EXPECT_EQ(gr.match(806 - 17, 600 + 53, 0, 0, 6, 1), 0);   // 289 + 2809 = 3098
    EXPECT_EQ(gr.match(806 - 17, 600 + 53, 0, 0, 7, 1), -1);  // 3099
    EXPECT_EQ(gr.match(806 - 17, 600 + 53, 0, 0, 6, 0), -1);  // no bonus without the flag
    gr.use({sixteenByTen});
    EXPECT_EQ(gr.match(806 - 19, 600 + 53, 0, 0, 9, 1), 0);   // 361 + 2809 + 9 = 3179
    EXPECT_EQ(gr.match(806 - 26, 600 + 50, 0, 0, 8, 1), -1);  // 676 + 2500 + 4 = 3180
}

TEST(VesaMatch, AnInvalidSyncWidthIsLoggedAndIgnored)
{
    Grabber gr;
    LogCapture log;
    EXPECT_EQ(gr.match(806, 600, 0, 0, 45), gr.match(806, 600, 0, 0, 0));
    EXPECT_TRUE(log.contains("invalid vsync_width 45\n"));
}

// Counts far off the table square beyond 32 bits; such a score must never
// wrap into a winner.
TEST(VesaMatch, GarbageCountsNeverWin)
{
    Grabber gr;
    // 46,342 lines from a candidate: its square passes 2^31.
    EXPECT_EQ(gr.match(805 + 46342, 600, 0, 0, 6), -1);
    EXPECT_EQ(gr.match(806, 600 + 46342, 0, 0, 6), -1);
    EXPECT_EQ(gr.match(0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0), -1);
    EXPECT_EQ(gr.match(806, 0xFFFFFFFF, 1, 0, 5), -1);
}

// ---------------------------------------------------------------------------
// Analog set-up

TEST(VesaCompute, A1024x768ModeGivesTheAnalogSetUp)
{
    Grabber gr;
    ioctl_vgaparams p{};
    p.hsync_threshold = 0x80;
    p.vsync_threshold = 0x81;
    p.noise_filter = 3;
    p.crop[2] = 640;
    const vesa_videomode& m = videomodes[Std(44)];  // 1024 x 768, 60,004 mHz, both negative
    EXPECT_EQ(VESA_compute_VGA_parameters(&gr.g, &p, &m), 1);
    EXPECT_EQ(V(p.htotal), 1344);
    EXPECT_EQ(p.phase, 16);
    EXPECT_EQ(p.gain_r, 170);
    EXPECT_EQ(p.gain_b, 170);
    EXPECT_EQ(p.offset_g, 31);
    EXPECT_EQ(p.calib_valid, 3);
    EXPECT_EQ(V(p.width), 1024);
    EXPECT_EQ(V(p.height), 768);
    EXPECT_EQ(V(p.fields), 1);
    EXPECT_EQ(p.fields8, 1);
    EXPECT_EQ(V(p.field_lines), 768);
    EXPECT_EQ(p.vstart, 28);            // back porch; the sync is negative
    EXPECT_EQ(V(p.hstart), 4 + 160);   // range 13, then the back porch
    EXPECT_EQ(p.hsplit, 1);
    EXPECT_EQ(V(p.mode.Type), 0x03u | VESA_MODE_SUPPORTED);
    EXPECT_EQ(p.clamp_pos, 8);
    EXPECT_EQ(p.clamp_width, 20);
    EXPECT_EQ(p.cap_flags, 0);
    EXPECT_EQ(p.hsync_threshold, 0x80);  // kept
    EXPECT_EQ(p.vsync_threshold, 0x81);
    EXPECT_EQ(p.noise_filter, 3);
    EXPECT_EQ(V(p.crop[2]), 640);
    // The same mode again changes nothing.
    EXPECT_EQ(VESA_compute_VGA_parameters(&gr.g, &p, &m), 0);
    EXPECT_EQ(VESA_compute_VGA_parameters(&gr.g, &p, nullptr), -ZET_EINVAL);
}

TEST(VesaCompute, GainsAndOffsetsFollowTheFrontEndsRanges)
{
    struct Case {
        int16_t r0, r1, r2, r6, r7, r8;
        uint8_t gain, offset;
    };
    const Case cases[] = {
        {31, 31, 0, 138, 202, 3, 170, 31},  // the analog front-end
        {0, 0, 0, 0, 0, 0, 128, 0},         // no ranges
        {0, 40, 0, 0, 200, 0, 100, 20},     // only upper bounds
        {4, 40, 5, 10, 200, 7, 105, 22},    // both bounds
    };
    for (const Case& c : cases) {
        Grabber gr;
        adc_type t = kAnalog;
        memset(t.ranges, 0, sizeof t.ranges);
        t.ranges[0] = c.r0, t.ranges[1] = c.r1, t.ranges[2] = c.r2;
        t.ranges[6] = c.r6, t.ranges[7] = c.r7, t.ranges[8] = c.r8;
        gr.front.type = &t;
        ioctl_vgaparams p{};
        ASSERT_EQ(VESA_compute_VGA_parameters(&gr.g, &p, &videomodes[Std(44)]), 1);
        EXPECT_EQ(p.gain_g, c.gain) << c.r7;
        EXPECT_EQ(p.offset_r, c.offset) << c.r1;
    }
}

TEST(VesaCompute, SyncPlacementMovesTheStart)
{
    Grabber gr;
    ioctl_vgaparams p{};
    vesa_videomode m = videomodes[Std(44)];
    m.Type |= VESA_MODE_VSYNC_POS;
    gr.front.sync_included = 1;
    ASSERT_EQ(VESA_compute_VGA_parameters(&gr.g, &p, &m), 1);
    EXPECT_EQ(p.vstart, 28 + 6);
    EXPECT_EQ(V(p.hstart), 4 + 160 + 136);
    // Without a sync offset range the mode's sync width is used.
    adc_type t = kAnalog;
    t.ranges[ADC_RANGE_HSYNC_OFFSET] = 0;
    gr.front.type = &t;
    gr.front.sync_included = 0;
    p = ioctl_vgaparams{};
    ASSERT_EQ(VESA_compute_VGA_parameters(&gr.g, &p, &m), 1);
    EXPECT_EQ(V(p.hstart), 136 + 160);
}

TEST(VesaCompute, TheSplitFactorDecidesWhetherTheModeCanBeCaptured)
{
    struct Case {
        int split;
        uint32_t maxHeight;
        uint8_t hsplit;
        bool supported;
    };
    const Case cases[] = {{-1, 0, 1, true}, {1, 0, 1, true}, {2, 0, 2, true}, {0, 0, 1, false}, {2, 600, 1, false}};
    for (const Case& c : cases) {
        Grabber gr;
        static int split;
        split = c.split;
        if (c.split >= 0) gr.g.hinterlaces = [](vgrabber*, const vesa_videomode*) { return split; };
        gr.g.max_height = c.maxHeight;
        ioctl_vgaparams p{};
        ASSERT_EQ(VESA_compute_VGA_parameters(&gr.g, &p, &videomodes[Std(44)]), 1);
        EXPECT_EQ(p.hsplit, c.hsplit) << c.split;
        EXPECT_EQ((V(p.mode.Type) & VESA_MODE_SUPPORTED) != 0, c.supported) << c.split << " " << c.maxHeight;
    }
}

TEST(VesaCompute, TheClampSitsInTheBackPorch)
{
    struct Case {
        int entry;
        uint32_t signalFlags;
        int split;
        uint8_t pos, width;
    };
    const Case cases[] = {
        {44, 0, 1, 8, 20},     // 1024 wide, back porch 160
        {4, 0, 1, 8, 8},       // back porch 0: 0 - 16 is below 8, not a huge unsigned width
        {38, 0, 1, 8, 20},     // 1280 wide is narrow ...
        {38, 0x20, 1, 56, 32}, // ... but wide for sync class 3; back porch 192 - 112 = 80
        {104, 0, 1, 56, 16},   // 1920 reduced blanking: back porch 80 - 112 is below 16
        {106, 0, 2, 8, 20},    // two passes of 960
    };
    for (const Case& c : cases) {
        Grabber gr;
        static int split;
        split = c.split;
        gr.g.hinterlaces = [](vgrabber*, const vesa_videomode*) { return split; };
        ioctl_vgaparams p{};
        p.signal_flags = c.signalFlags;
        ASSERT_EQ(VESA_compute_VGA_parameters(&gr.g, &p, &videomodes[Std(c.entry)]), 1);
        EXPECT_EQ(p.clamp_pos, c.pos) << "entry " << c.entry;
        EXPECT_EQ(p.clamp_width, c.width) << "entry " << c.entry;
    }
}

TEST(VesaCompute, CaptureFlagsComeFromTheGrabFlagsAndTheSignal)
{
    Grabber gr;
    vesa_videomode il = videomodes[Std(101)];  // 1080i
    struct Case {
        uint32_t type;
        uint32_t grabFlags;
        uint32_t signalFlags;
        uint8_t cap;
    };
    const Case cases[] = {
        {il.Type, 0, 0, 0},
        {il.Type | VESA_MODE_SWAP_FIELDS, 0, 0, GP_CAP_SWAP_FIELDS},
        {il.Type | VESA_MODE_SWAP_FIELDS, GP_GRAB_SWAP_FIELDS, 0, 0},
        {il.Type, GP_GRAB_SWAP_FIELDS, 0, GP_CAP_SWAP_FIELDS},
        {il.Type, GP_GRAB_YCRCB, 0x04, GP_CAP_YCRCB | GP_CAP_SIGNAL4},
        {0x83, GP_GRAB_SWAP_FIELDS, 0, 0},  // progressive: no field order
    };
    for (const Case& c : cases) {
        il.Type = c.type;
        ioctl_vgaparams p{};
        p.grab_flags = c.grabFlags;
        p.signal_flags = c.signalFlags;
        ASSERT_EQ(VESA_compute_VGA_parameters(&gr.g, &p, &il), 1);
        EXPECT_EQ(p.cap_flags, c.cap) << std::hex << c.type << " " << c.grabFlags;
        if (c.type & VESA_MODE_INTERLACED) {
            EXPECT_EQ(V(p.fields), 2);
            EXPECT_EQ(V(p.field_lines), 540);
        }
    }
}

TEST(VesaCompute, FindAndComputeTakesTheMeasuredPolarities)
{
    Grabber gr;
    ioctl_vgaparams p{};
    ASSERT_EQ(VESA_find_and_compute_VGA_parameters(&gr.g, &p, 806, 600, 1, 1, 1, 6), 1);
    EXPECT_EQ(V(p.mode.HorAddrTime), 1024);  // an entry with both syncs negative ...
    EXPECT_EQ(V(p.mode.Type) & 0xC0, VESA_MODE_HSYNC_POS | VESA_MODE_VSYNC_POS);  // ... as measured
    EXPECT_EQ(p.vstart, 28 + 6);
    // Nothing near: no signal, and the block is cleared.
    EXPECT_EQ(VESA_find_and_compute_VGA_parameters(&gr.g, &p, 90000, 600, 1, 1, 0, 6), -ZET_ENOSIGNAL);
    EXPECT_EQ(V(p.width), 0);
    EXPECT_EQ(V(p.mode.HorAddrTime), 0);
    // The grabber's prefer-wide flag takes part.
    gr.use({Mode(60000, 1024, 24, 136, 160, 768, 3, 6, 29, 0x03), Mode(60000, 1229, 24, 136, 160, 768, 3, 6, 29, 0x03)});
    gr.g.params.grab_flags = GP_GRAB_PREFER_WIDE;
    ASSERT_EQ(VESA_find_and_compute_VGA_parameters(&gr.g, &p, 806, 600, 0, 0, 0, 6), 1);
    EXPECT_EQ(V(p.width), 1229);
}

// ---------------------------------------------------------------------------
// Digital set-up

TEST(VesaDvi, TheActiveSizeBecomesTheSetUp)
{
    ioctl_vgaparams p{};
    p.grab_flags = GP_GRAB_YCRCB;
    EXPECT_EQ(VESA_fill_DVI_parameters(&p, 1921, 1080, 600, 192, 41, 1), 1);
    EXPECT_EQ(V(p.width), 1920);
    EXPECT_EQ(V(p.height), 1080);
    EXPECT_EQ(V(p.fields), 1);
    EXPECT_EQ(V(p.field_lines), 1080);
    EXPECT_EQ(V(p.hstart), 192);
    EXPECT_EQ(p.vstart, 41);
    EXPECT_EQ(p.hsplit, 1);
    EXPECT_EQ(p.cap_flags, GP_CAP_YCRCB);
    EXPECT_EQ(V(p.mode.VerFrequency), 60000u);
    EXPECT_EQ(V(p.mode.Type), 0xD5u);
    EXPECT_EQ(V(p.mode.HorAddrTime), 1920);
    EXPECT_EQ(V(p.mode.HorBackPorch), 192);
    EXPECT_EQ(V(p.mode.VerBackPorch), 41);
    // Half a hertz off is the same signal; 0.6 Hz is a new one.
    EXPECT_EQ(VESA_fill_DVI_parameters(&p, 1921, 1080, 605, 192, 41, 1), 0);
    EXPECT_EQ(VESA_fill_DVI_parameters(&p, 1921, 1080, 595, 192, 41, 1), 0);
    EXPECT_EQ(VESA_fill_DVI_parameters(&p, 1921, 1080, 606, 192, 41, 1), 1);
    EXPECT_EQ(VESA_fill_DVI_parameters(&p, 1921, 1080, 606, 193, 41, 1), 1);
}

TEST(VesaDvi, AnInterlacedSignalAndImplausibleOnes)
{
    ioctl_vgaparams p{};
    p.grab_flags = GP_GRAB_SWAP_FIELDS;
    ASSERT_EQ(VESA_fill_DVI_parameters(&p, 1920, 1080, 600, 192, 20, 2), 1);
    EXPECT_EQ(V(p.mode.Type), 0xF5u);
    EXPECT_EQ(V(p.field_lines), 540);
    EXPECT_EQ(p.fields8, 2);
    EXPECT_EQ(p.cap_flags, GP_CAP_SWAP_FIELDS);
    const int32_t bad[][6] = {{3, 1080, 600, 0, 0, 1}, {1920, 99, 600, 0, 0, 1}, {1920, 1080, 0, 0, 0, 1},
                              {-8, 1080, 600, 0, 0, 1}, {1920, 1080, 600, 0, 0, 0}};
    for (const auto& b : bad) {
        p.width = 7;
        EXPECT_EQ(VESA_fill_DVI_parameters(&p, b[0], b[1], b[2], b[3], b[4], b[5]), -ZET_ENOSIGNAL) << b[0];
        EXPECT_EQ(V(p.width), 0);
        EXPECT_EQ(V(p.mode.Type), 0u);
    }
}

// ---------------------------------------------------------------------------
// Clearing, and the clock lookup

TEST(VesaClear, TheSetUpAndTheMeasurementsClearTheirOwnBytes)
{
    ioctl_vgaparams p;
    memset(&p, 0xA5, sizeof p);
    VESA_clear_gp(&p);
    const auto* b = reinterpret_cast<const uint8_t*>(&p);
    for (size_t i = 0; i < sizeof p; i++) {
        const bool cleared = i <= 26 || i == 30 || (i >= offsetof(ioctl_vgaparams, mode) &&
                                                    i < offsetof(ioctl_vgaparams, mode) + sizeof(vesa_videomode));
        EXPECT_EQ(b[i], cleared ? 0 : 0xA5) << "byte " << i;
    }
    memset(&p, 0xA5, sizeof p);
    VESA_clear_vmeasurments(&p);
    for (size_t i = 0; i < sizeof p; i++) {
        if (i >= 55 && i < 63) continue;  // measured_at
        EXPECT_EQ(b[i], i >= 47 && i < 99 ? 0 : 0xA5) << "byte " << i;
    }
    EXPECT_EQ(V(p.measured_at), INT64_MIN);
    gp_set_ycrgb(&p, 1);
    EXPECT_EQ(p.cap_flags & GP_CAP_YCRCB, GP_CAP_YCRCB);
    gp_set_ycrgb(&p, 0);
    EXPECT_EQ(p.cap_flags, 0xA5 & ~GP_CAP_YCRCB);
    uint32_t count = 0;
    EXPECT_EQ(VESA_get_vesamodes_table(&count), videomodes);
    EXPECT_EQ(count, 136u);
}

TEST(ClockGen, InterpolatesBetweenRows)
{
    const clock_gen_row rows[] = {{25000, 0, 1, 0}, {50000, 100, 1, 10}, {100000, 300, 3, 1000}};
    EXPECT_EQ(clock_gen_lookup(rows, 3, 25000000), 10u);                // start of row 1
    EXPECT_EQ(clock_gen_lookup(rows, 3, 37500000), 10u + 50u);          // half way
    EXPECT_EQ(clock_gen_lookup(rows, 3, 50000000), 110u);               // its upper end
    EXPECT_EQ(clock_gen_lookup(rows, 3, 75000000), 1000u + 150u / 3);   // row 2
    EXPECT_EQ(clock_gen_lookup(rows, 3, 100000999), 1100u);             // kHz truncated
    EXPECT_EQ(clock_gen_lookup(rows, 3, 100001000), 0u);                // above the table
    EXPECT_EQ(clock_gen_lookup(rows, 1, 25000000), 0u);
    EXPECT_EQ(clock_gen_lookup(nullptr, 3, 25000000), 0u);
}

}  // namespace
