// The single-mode editor's standard recalculation (the fields' size and rate
// rounded as the editor does, then the CVT formula) over a grid of sizes,
// rates and both blanking kinds: every mode it computes opens again as
// standard timings with the same blanking, and the progressive ones agree
// with X.Org's xcvt ("cvt", run once for the whole grid).
#include "mac/common/Config/src/zetcom_cvt.h"
#include "mac/common/GrabParamEditor/ZetVideoModeTimings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct GridCase {
    int width;  // as typed into the field
    int height;
    int hz;
    bool interlaced;
    bool reduced;
};

std::string Key(const GridCase& c)
{
    std::ostringstream s;
    s << c.width << 'x' << c.height << '@' << c.hz << (c.interlaced ? "i" : "") << (c.reduced ? " reduced" : "");
    return s.str();
}

// What the editor computes from its fields.
bool Recalculate(const GridCase& c, vesa_videomode* out)
{
    const ioctl_videomode in = ZetVideoModeEditor_StandardInput(c.width, c.height, c.hz);
    return zetcom_cvt(&in, c.interlaced, c.reduced, out) == 1;
}

// xcvt computes reduced blanking only for multiples of 60 Hz, and counts
// interlaced totals differently; those cases are checked by the round trip only.
bool XcvtComparable(const GridCase& c)
{
    return !c.interlaced && (!c.reduced || c.hz % 60 == 0);
}

struct Modeline {
    double clock = 0;  // MHz
    int hdisp = 0, hss = 0, hse = 0, htot = 0;
    int vdisp = 0, vss = 0, vse = 0, vtot = 0;
};

// One shell for the whole grid: each answer behind a marker line.
std::map<std::string, Modeline> RunXcvt(const std::vector<GridCase>& cases)
{
    std::string script = "LC_ALL=C; export LC_ALL; ";
    for (const GridCase& c : cases) {
        if (!XcvtComparable(c)) continue;
        const ioctl_videomode in = ZetVideoModeEditor_StandardInput(c.width, c.height, c.hz);
        script += "echo \"@@ " + Key(c) + "\"; cvt " + (c.reduced ? "-r " : "") + std::to_string(in.width) + " " +
                  std::to_string(in.height) + " " + std::to_string(c.hz) + " 2>/dev/null; ";
    }
    std::map<std::string, Modeline> out;
    FILE* p = popen(("sh -c '" + script + "'").c_str(), "r");
    if (!p) return out;
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
    std::istringstream in(text);
    std::string line, key;
    while (std::getline(in, line)) {
        if (line.rfind("@@ ", 0) == 0) {
            key = line.substr(3);
            continue;
        }
        std::istringstream ls(line);
        std::string word, name;
        ls >> word;
        if (word != "Modeline") continue;
        Modeline m;
        ls >> name >> m.clock >> m.hdisp >> m.hss >> m.hse >> m.htot >> m.vdisp >> m.vss >> m.vse >> m.vtot;
        if (!ls.fail()) out[key] = m;
    }
    return out;
}

bool HaveXcvt()
{
    FILE* p = popen("command -v cvt >/dev/null 2>&1 && echo yes", "r");
    if (!p) return false;
    char buf[8] = "";
    const bool yes = fgets(buf, sizeof buf, p) && std::string(buf) == "yes\n";
    pclose(p);
    return yes;
}

int HTotal(const vesa_videomode& m)
{
    return m.HorAddrTime + m.HorFrontPorch + m.HorSyncTime + m.HorBackPorch;
}

int VTotal(const vesa_videomode& m)
{
    return m.VerAddrTime + m.VerFrontPorch + m.VerSyncTime + m.VerBackPorch;
}

// The pixel clock behind a mode, on the formula's 0.25 MHz steps.
double ClockOf(const vesa_videomode& m)
{
    const double mhz = double(m.VerFrequency) * HTotal(m) * VTotal(m) / 1e9;
    return std::round(mhz * 4) / 4;
}

std::vector<GridCase> Grid()
{
    const int sizes[][2] = {{640, 480},   {800, 600},   {1000, 700},  {1024, 768},  {1152, 864},  {1280, 720},
                            {1280, 800},  {1280, 1024}, {1366, 767},  {1440, 900},  {1600, 900},  {1600, 1200},
                            {1680, 1050}, {1920, 1080}, {1920, 1200}, {2048, 1536}, {2560, 1600}, {3840, 2160}};
    std::vector<GridCase> grid;
    for (const auto& s : sizes) {
        for (int hz : {50, 60, 75, 85}) grid.push_back({s[0], s[1], hz, false, false});
        for (int hz : {50, 60, 120}) grid.push_back({s[0], s[1], hz, false, true});
        grid.push_back({s[0], s[1], 30, true, false});
    }
    return grid;
}

TEST(CvtGrid, RecalculatedModesOpenAgainAsStandardWithTheirBlanking)
{
    for (const GridCase& c : Grid()) {
        vesa_videomode m;
        ASSERT_TRUE(Recalculate(c, &m)) << Key(c);
        EXPECT_EQ(ZetVideoModeEditor_Classify(m), c.reduced ? kZetTimingsReducedBlanking : kZetTimingsStandard)
            << Key(c);
    }
}

TEST(CvtGrid, RecalculatedModesAgreeWithXcvt)
{
    ASSERT_TRUE(HaveXcvt()) << "xcvt is not installed (scripts/install-deps.sh)";
    const std::vector<GridCase> grid = Grid();
    const std::map<std::string, Modeline> xcvt = RunXcvt(grid);
    int compared = 0;
    for (const GridCase& c : grid) {
        if (!XcvtComparable(c)) continue;
        const auto it = xcvt.find(Key(c));
        ASSERT_NE(it, xcvt.end()) << Key(c);
        const Modeline& x = it->second;
        vesa_videomode m;
        ASSERT_TRUE(Recalculate(c, &m));
        // xcvt steps its sync start to the next character cell even when it
        // already sits on one: its sync is then a cell short (its front
        // porch a cell long); the blanking and back porch are the same.
        int xSync = x.hse - x.hss;
        if (!c.reduced && (x.htot * 8 / 100) % 8 == 0) xSync += 8;
        EXPECT_EQ(m.HorAddrTime, x.hdisp) << Key(c);
        EXPECT_EQ(HTotal(m), x.htot) << Key(c);
        EXPECT_EQ(m.HorSyncTime, xSync) << Key(c);
        EXPECT_EQ(m.HorBackPorch, x.htot - x.hse) << Key(c);
        EXPECT_EQ(m.VerAddrTime, x.vdisp) << Key(c);
        EXPECT_EQ(m.VerFrontPorch, x.vss - x.vdisp) << Key(c);
        EXPECT_EQ(m.VerSyncTime, x.vse - x.vss) << Key(c);
        EXPECT_EQ(m.VerBackPorch, x.vtot - x.vse) << Key(c);
        // The clock: xcvt's for standard blanking; for reduced blanking xcvt
        // derives it from its estimated line period where the formula takes
        // the asked rate times the totals: higher by less than one line's
        // worth of the clock (the vertical blanking is rounded up to whole
        // lines) and one step.
        const double clock = ClockOf(m);
        const double formula = std::floor(double(c.hz) * x.vtot * x.htot / 1e6 * 4) / 4;
        if (!c.reduced) {
            EXPECT_DOUBLE_EQ(clock, x.clock) << Key(c);
        } else {
            EXPECT_DOUBLE_EQ(clock, formula) << Key(c);
            EXPECT_GE(clock - x.clock, -1e-9) << Key(c);
            EXPECT_LE(clock - x.clock, x.clock / x.vtot + 0.25 + 1e-9) << Key(c);
        }
        EXPECT_EQ(m.VerFrequency, uint32_t(std::llround(clock * 1e9 / (double(HTotal(m)) * VTotal(m))))) << Key(c);
        compared++;
    }
    EXPECT_GT(compared, 100);

    // The reference case in full: 1024x768 at 60 Hz.
    const Modeline& x = xcvt.at(Key({1024, 768, 60, false, false}));
    EXPECT_DOUBLE_EQ(x.clock, 63.5);
    EXPECT_EQ((std::vector<int>{x.hdisp, x.hss, x.hse, x.htot, x.vdisp, x.vss, x.vse, x.vtot}),
              (std::vector<int>{1024, 1072, 1176, 1328, 768, 771, 775, 798}));
    vesa_videomode m;
    ASSERT_TRUE(Recalculate({1024, 768, 60, false, false}, &m));
    EXPECT_DOUBLE_EQ(ClockOf(m), 63.5);
    EXPECT_EQ(m.VerFrequency, 59920u);
}

} // namespace
