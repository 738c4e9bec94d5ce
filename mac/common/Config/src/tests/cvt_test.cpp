// CVT calculator against two outside implementations of the VESA formula:
// X.Org's xcvt ("cvt" command) and edid-decode's --cvt, over a grid of sizes,
// whole-hertz rates and both blanking kinds, and against the built-in table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "records/ZetVesaModes.h"
#include "mac/common/Config/src/zetcom_cvt.h"
#include "tobra/tests/test_names.h"

namespace {

struct Case {
    int width;
    int height;
    int hz;
    bool interlaced;
    bool reduced;
};

std::string Key(const Case& c) {
    std::ostringstream s;
    s << c.width << 'x' << c.height << '@' << c.hz << (c.interlaced ? 'i' : 'p') << (c.reduced ? 'r' : 's');
    return s.str();
}

// Runs a shell script and returns everything it printed. The script goes
// through a file: a whole grid's is longer than one argument may be.
std::string RunScript(const std::string& script) {
    std::string out;
    std::string path = (std::filesystem::temp_directory_path() / "halcyx-cvt-XXXXXX").string();
    const int fd = mkstemp(path.data());
    if (fd < 0) return out;
    const bool written = write(fd, script.data(), script.size()) == ssize_t(script.size());
    close(fd);
    FILE* p = written ? popen(("sh " + path).c_str(), "r") : nullptr;
    if (!p) {
        unlink(path.c_str());
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    unlink(path.c_str());
    return out;
}

bool HaveTool(const char* name) {
    return RunScript(std::string("command -v ") + name + " >/dev/null 2>&1 && echo yes") == "yes\n";
}

// One xcvt modeline: the clock in MHz and the X timing points.
struct XcvtMode {
    bool ok = false;
    double clock = 0;
    int hdisp = 0, hss = 0, hse = 0, htot = 0;
    int vdisp = 0, vss = 0, vse = 0, vtot = 0;
};

// One edid-decode timing: porches and the clock in MHz.
struct EdidMode {
    bool ok = false;
    double clock = 0;
    int hfront = 0, hsync = 0, hback = 0;
    int vfront = 0, vsync = 0, vback = 0;
};

// xcvt computes reduced blanking only for multiples of 60 Hz.
bool XcvtHas(const Case& c) {
    return !c.reduced || c.hz % 60 == 0;
}

// edid-decode covers reduced blanking at the rates xcvt refuses and, as a
// second opinion, standard blanking at 60 Hz.
bool EdidDecodeRuns(const Case& c) {
    return !c.interlaced && (c.reduced || c.hz == 60);
}

// Runs both tools for every case in one shell: xcvt once per case, each
// answer behind a marker, and edid-decode once for all of its cases, which it
// answers in the order asked.
void RunReferences(const std::vector<Case>& cases, std::map<std::string, XcvtMode>* xcvt,
                   std::map<std::string, EdidMode>* edid) {
    std::ostringstream script, edidArgs;
    std::vector<std::string> edidKeys;
    script << "LC_ALL=C; export LC_ALL\n";
    for (const Case& c : cases) {
        script << "echo '@@ " << Key(c) << "'\n";
        if (XcvtHas(c)) {
            script << "cvt " << (c.reduced ? "-r " : "") << c.width << ' ' << c.height << ' ' << c.hz
                   << (c.interlaced ? " -i" : "") << " 2>/dev/null\n";
        }
        if (edid && EdidDecodeRuns(c)) {
            edidArgs << " --cvt w=" << c.width << ",h=" << c.height << ",fps=" << c.hz << (c.reduced ? ",rb=1" : "");
            edidKeys.push_back(Key(c));
        }
    }
    const std::string kEdidMarker = "@@ edid-decode";
    if (!edidKeys.empty()) script << "echo '" << kEdidMarker << "'\nedid-decode" << edidArgs.str() << " 2>/dev/null\n";
    std::istringstream in(RunScript(script.str()));
    std::string line, key;
    bool edidAnswers = false;
    size_t nextEdid = 0;
    while (std::getline(in, line)) {
        if (line.rfind("@@ ", 0) == 0) {
            edidAnswers = line == kEdidMarker;
            key = line.substr(3);
            continue;
        }
        if (edidAnswers && line.rfind("CVT:", 0) == 0) key = nextEdid < edidKeys.size() ? edidKeys[nextEdid++] : "";
        std::istringstream ls(line);
        std::string word;
        ls >> word;
        if (word == "Modeline") {
            XcvtMode m;
            std::string name;
            ls >> name >> m.clock >> m.hdisp >> m.hss >> m.hse >> m.htot >> m.vdisp >> m.vss >> m.vse >> m.vtot;
            m.ok = !ls.fail();
            (*xcvt)[key] = m;
        } else if (word == "CVT:" && edid) {
            EdidMode& m = (*edid)[key];
            std::string size, hz, unit, ratio, khz, khzUnit;
            ls >> size >> hz >> unit >> ratio >> khz >> khzUnit >> m.clock;
        } else if (word == "Hfront" && edid) {
            EdidMode& m = (*edid)[key];
            std::string w2, w3;
            ls >> m.hfront >> w2 >> m.hsync >> w3 >> m.hback;
        } else if (word == "Vfront" && edid) {
            EdidMode& m = (*edid)[key];
            std::string w2, w3;
            ls >> m.vfront >> w2 >> m.vsync >> w3 >> m.vback;
            m.ok = !ls.fail() && m.clock > 0;
        }
    }
}

constexpr double kStep = 0.25;

// Field rate in hertz from a clock in MHz and the totals of one field.
uint32_t MilliHz(double clockMhz, double htot, double vtotField, bool interlaced) {
    const double field = clockMhz * 1e6 / htot / vtotField;
    if (!interlaced) return static_cast<uint32_t>(std::lround(field * 1000.0));
    return static_cast<uint32_t>(std::lround(field / 2 * 1000.0)) * 2;
}

// What the VESA formula gives, read off an xcvt modeline. xcvt departs from
// the formula in these places, corrected here:
//  - horizontal sync: xcvt steps the sync start up to the next character
//    cell even when it already sits on one, so when 8 % of the total is a
//    whole number of cells its sync is one cell (8 pixels) short;
//  - standard blanking: xcvt's floor for vertical sync plus back porch is the
//    sync width plus 3 lines where the formula asks for the sync plus the
//    6-line minimum back porch;
//  - reduced blanking: xcvt derives the clock from the estimated line period,
//    the formula from the asked rate times the totals;
// and it truncates the half line of an interlaced field total. It also works
// in single precision: where the exact clock falls right on a 0.25 MHz step
// (a line period of exactly 100/3 us), its clock can come out one step low.
vesa_videomode FromXcvt(const Case& c, const XcvtMode& x) {
    vesa_videomode m = {};
    const int lines = c.interlaced ? c.height / 2 : c.height;
    const int vsync = x.vse - x.vss;
    const int hblank = x.htot - x.hdisp;
    int hsync = x.hse - x.hss;
    if (!c.reduced && (x.htot * 8 / 100) % 8 == 0) hsync += 8;
    const int vtotField = c.interlaced ? x.vtot / 2 : x.vtot;  // half line dropped
    int vBlankRest = vtotField - lines - 3;                    // sync + back porch (standard)
    double clock = x.clock;
    if (!c.reduced) {
        if (vBlankRest < vsync + 6) vBlankRest = vsync + 6;
        // Line period = n / d us exactly; clock steps = 4 * htot / period.
        const int64_t field = c.interlaced ? 2 * c.hz : c.hz;
        const int64_t n = 2 * (1000000 - 550 * field);
        const int64_t d = field * (2 * (lines + 3) + (c.interlaced ? 1 : 0));
        const int64_t steps = 4 * static_cast<int64_t>(x.htot) * d;
        if (steps % n == 0 && std::lround(x.clock / kStep) == steps / n - 1) clock = (steps / n) * kStep;
    } else {
        const int vbi = vtotField - lines;
        vBlankRest = vbi - 3;
        const double field = c.interlaced ? 2.0 * c.hz : c.hz;
        clock = std::floor(field * (vtotField + (c.interlaced ? 0.5 : 0.0)) * x.htot / 1e6 / kStep) * kStep;
    }
    const double vtotExact = lines + vBlankRest + 3 + (c.interlaced ? 0.5 : 0.0);
    m.VerFrequency = MilliHz(clock, x.htot, vtotExact, c.interlaced);
    m.HorAddrTime = static_cast<uint16_t>(x.hdisp);
    m.HorBackPorch = static_cast<uint16_t>(hblank / 2);
    m.HorSyncTime = static_cast<uint16_t>(hsync);
    m.HorFrontPorch = static_cast<uint16_t>(hblank - hblank / 2 - hsync);
    m.VerAddrTime = static_cast<uint16_t>(c.height);
    m.VerFrontPorch = c.interlaced ? 4 : 3;  // 3.5 lines rounded for interlaced fields
    m.VerSyncTime = static_cast<uint16_t>(vsync);
    m.VerBackPorch = static_cast<uint16_t>(vBlankRest - vsync);
    m.Type = (c.reduced ? 0x43u : 0x83u) | (c.interlaced ? 0x20u : 0u);
    return m;
}

// The vertical sync width both tools use: the exact aspect ratio.
int ExactVSync(int w, int h) {
    const int r[5][2] = {{4, 3}, {16, 9}, {16, 10}, {5, 4}, {15, 9}};
    const int width[5] = {4, 5, 6, 7, 7};
    for (int i = 0; i < 5; i++)
        if (h % r[i][1] == 0 && h * r[i][0] / r[i][1] == w) return width[i];
    return 10;
}

// Ours rounds the ratio width down to a whole cell (1360 x 1024 is 4:3); the
// tools want it exact. The grid leaves out sizes where that makes a difference.
int RoundedVSync(int w, int h) {
    const int r[5][2] = {{4, 3}, {16, 9}, {16, 10}, {5, 4}, {15, 9}};
    for (int i = 0; i < 5; i++) {
        int x = h * r[i][0] / r[i][1];
        if (x - x % 8 == w) return VSYNC_WIDTH_TABLE[i];
    }
    return VSYNC_WIDTH_TABLE[5];
}

std::string Describe(const vesa_videomode& m) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%u mHz  %u/%u/%u/%u  %u/%u/%u/%u  type 0x%X", m.VerFrequency, m.HorAddrTime,
                  m.HorFrontPorch, m.HorSyncTime, m.HorBackPorch, m.VerAddrTime, m.VerFrontPorch, m.VerSyncTime,
                  m.VerBackPorch, m.Type);
    return buf;
}

vesa_videomode Cvt(const Case& c) {
    ioctl_videomode in = {c.width, c.height, c.hz * 1000};
    vesa_videomode out = {};
    EXPECT_EQ(zetcom_cvt(&in, c.interlaced, c.reduced, &out), 1) << Key(c);
    return out;
}

void ExpectSame(const vesa_videomode& want, const vesa_videomode& got, const std::string& what) {
    EXPECT_EQ(std::memcmp(&want, &got, sizeof want), 0) << what << "\n  want " << Describe(want) << "\n  got  "
                                                        << Describe(got);
}

const int kWidths[] = {640, 720, 800, 848, 1024, 1152, 1280, 1360, 1400, 1440, 1600, 1680, 1920, 2048, 2560, 3840};
const int kHeights[] = {480, 576, 600, 720, 768, 900, 960, 1024, 1080, 1200, 1536, 2160};
const int kRates[] = {24, 50, 60, 75, 85, 120};

}  // namespace

// ---------------------------------------------------------------------------
// Three modes of the built-in table computed from their size and rate.

TEST(Cvt, StandardBlanking1024x768At60MatchesTableMode45) {
    vesa_videomode m = Cvt({1024, 768, 60, false, false});
    ExpectSame(VESA_STD_MODES[45], m, "1024x768@60");
    EXPECT_EQ(m.VerFrequency, 59920u);
    EXPECT_EQ(m.HorAddrTime + m.HorFrontPorch + m.HorSyncTime + m.HorBackPorch, 1328);
    EXPECT_EQ(m.VerAddrTime + m.VerFrontPorch + m.VerSyncTime + m.VerBackPorch, 798);
}

TEST(Cvt, ReducedBlanking1280x720And1920x1080MatchTableModes39And104) {
    ExpectSame(VESA_STD_MODES[39], Cvt({1280, 720, 60, false, true}), "1280x720@60 RB");
    ExpectSame(VESA_STD_MODES[104], Cvt({1920, 1080, 60, false, true}), "1920x1080@60 RB");
}

TEST(Cvt, TruncatesRateToWholeHertz) {
    ioctl_videomode a = {1024, 768, 60999}, b = {1024, 768, 60000};
    vesa_videomode ma, mb;
    ASSERT_EQ(zetcom_cvt(&a, 0, 0, &ma), 1);
    ASSERT_EQ(zetcom_cvt(&b, 0, 0, &mb), 1);
    ExpectSame(mb, ma, "60.999 Hz is used as 60 Hz");
}

TEST(Cvt, RoundsRatioWidthDownToWholeCell) {
    // 1024 * 4 / 3 = 1365 -> 1360: 4:3, sync 4 (table modes 0 and 85).
    EXPECT_EQ(Cvt({1360, 1024, 60, false, false}).VerSyncTime, 4);
    // 768 * 16 / 9 = 1365 -> 1360: 16:9, sync 5 (table mode 66).
    EXPECT_EQ(Cvt({1360, 768, 60, false, false}).VerSyncTime, 5);
    EXPECT_EQ(Cvt({1366, 768, 60, false, false}).VerSyncTime, 10);
    EXPECT_EQ(Cvt({1000, 700, 60, false, true}).VerSyncTime, 10);
}

struct BadInput {
    const char* name;
    ioctl_videomode mode;
    int interlaced;
    int reduced;
};

void PrintTo(const BadInput& b, std::ostream* os) {
    *os << b.mode.width << "x" << b.mode.height << " at " << b.mode.vfreq << " mHz"
        << (b.interlaced ? ", interlaced" : "") << (b.reduced ? ", reduced blanking" : "");
}

class CvtRefuses : public ::testing::TestWithParam<BadInput> {};

TEST_P(CvtRefuses, InputWithoutTimingLeavesOutputAlone) {
    const BadInput& b = GetParam();
    vesa_videomode out;
    std::memset(&out, 0x5A, sizeof out);
    vesa_videomode before = out;
    EXPECT_EQ(zetcom_cvt(&b.mode, b.interlaced, b.reduced, &out), 0);
    EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cvt, CvtRefuses,
    ::testing::Values(BadInput{"ZeroWidth", {0, 768, 60000}, 0, 0},
                      BadInput{"ZeroHeight", {1024, 0, 60000}, 0, 0},
                      BadInput{"RateBelowOneHertz", {1024, 768, 999}, 0, 0},
                      BadInput{"NegativeRate", {1024, 768, -60000}, 0, 1},
                      BadInput{"NegativeWidth", {-1024, 768, 60000}, 0, 0},
                      BadInput{"WidthPast16Bits", {70000, 768, 60000}, 0, 0},
                      BadInput{"HeightPast16Bits", {1024, 70000, 60000}, 0, 1},
                      BadInput{"InterlacedSingleLine", {1024, 1, 60000}, 1, 0},
                      BadInput{"NoLinePeriodLeft", {1024, 768, 2000000}, 0, 0},
                      BadInput{"NoLinePeriodLeftWithReducedBlanking", {1024, 768, 2200000}, 0, 1},
                      BadInput{"BackPorchPast16Bits", {1024, 60000, 1000000}, 0, 0}),
    test_names::ByName());

TEST(Cvt, NullArgumentsFail) {
    ioctl_videomode in = {1024, 768, 60000};
    vesa_videomode out;
    EXPECT_EQ(zetcom_cvt(nullptr, 0, 0, &out), 0);
    EXPECT_EQ(zetcom_cvt(&in, 0, 0, nullptr), 0);
}

// ---------------------------------------------------------------------------
// The table's CVT rows: standard mode index, whole-hertz rate, interlaced,
// reduced blanking, and whether the Type bits are the calculator's too (two
// rows carry neither sync polarity).

struct TableRow {
    int index;
    int hz;
    bool interlaced;
    bool reduced;
    bool sameType;
};

void PrintTo(const TableRow& r, std::ostream* os) {
    *os << "standard mode " << r.index << ", " << r.hz << " Hz" << (r.interlaced ? ", interlaced" : "")
        << (r.reduced ? ", reduced blanking" : "") << (r.sameType ? "" : ", other sync polarity");
}

class CvtTableRow : public ::testing::TestWithParam<TableRow> {};

TEST_P(CvtTableRow, ReproducesStandardMode) {
    const TableRow& r = GetParam();
    const vesa_videomode& t = VESA_STD_MODES[r.index];
    Case c{t.HorAddrTime, t.VerAddrTime, r.hz, r.interlaced, r.reduced};
    vesa_videomode m = Cvt(c);
    vesa_videomode want = t;
    if (!r.sameType) want.Type = m.Type;
    ExpectSame(want, m, "standard mode " + std::to_string(r.index));
    if (!r.sameType) {
        EXPECT_NE(t.Type, m.Type);
    }
}

const TableRow kTableRows[] = {
    {1, 60, true, false, true},     {7, 60, false, false, true},    {8, 60, false, true, true},
    {9, 75, false, false, true},    {10, 85, false, false, true},   {15, 50, false, false, true},
    {17, 58, false, false, true},   {23, 50, false, false, false},  {24, 60, false, false, true},
    {25, 75, false, false, true},   {26, 85, false, false, true},   {27, 50, false, false, true},
    {30, 60, false, false, true},   {31, 60, false, true, true},    {36, 90, false, false, true},
    {37, 50, false, false, true},   {38, 60, false, false, true},   {39, 60, false, true, true},
    {40, 75, false, false, true},   {41, 85, false, false, true},   {43, 50, false, false, true},
    {45, 60, false, false, true},   {46, 60, false, true, true},    {48, 72, false, false, true},
    {53, 60, false, false, true},   {56, 85, false, false, true},   {59, 60, false, false, true},
    {60, 60, false, true, true},    {61, 75, false, false, true},   {62, 85, false, false, true},
    {63, 60, false, false, true},   {64, 75, false, false, true},   {66, 60, false, false, false},
    {68, 60, false, false, true},   {69, 60, false, true, true},    {72, 50, false, false, true},
    {74, 60, false, true, true},    {76, 66, false, false, true},   {77, 70, false, false, true},
    {78, 72, false, false, true},   {85, 60, false, false, true},   {86, 60, false, false, true},
    {87, 75, false, false, true},   {88, 85, false, false, true},   {89, 60, false, false, true},
    {90, 60, false, true, true},    {103, 50, false, false, true},  {104, 60, false, true, true},
    {106, 60, false, false, true},  {107, 75, false, false, true},  {108, 85, false, false, true},
    {110, 60, false, true, true},   {115, 60, false, true, true},   {116, 60, false, false, true},
    {117, 70, false, false, true},  {118, 75, false, false, true},  {119, 85, false, false, true},
    {120, 60, false, false, true},  {121, 70, false, false, true},  {122, 72, false, false, true},
    {123, 75, false, false, true},  {124, 85, false, false, true},  {125, 60, false, true, true},
    {126, 60, false, false, true},  {127, 60, false, true, true},
};

INSTANTIATE_TEST_SUITE_P(Table, CvtTableRow, ::testing::ValuesIn(kTableRows),
                         [](const ::testing::TestParamInfo<TableRow>& i) {
                             return "Mode" + std::to_string(i.param.index);
                         });

// Every CVT row of the table is also what xcvt computes for it (with the
// corrections above), so the table, xcvt and the calculator agree.
TEST(CvtTable, CvtRowsAgreeWithXcvt) {
    ASSERT_TRUE(HaveTool("cvt")) << "xcvt is not installed (scripts/install-deps.sh)";
    std::vector<Case> cases;
    for (const TableRow& r : kTableRows) {
        const vesa_videomode& t = VESA_STD_MODES[r.index];
        if (RoundedVSync(t.HorAddrTime, t.VerAddrTime) != ExactVSync(t.HorAddrTime, t.VerAddrTime)) continue;
        cases.push_back({t.HorAddrTime, t.VerAddrTime, r.hz, r.interlaced, r.reduced});
    }
    std::map<std::string, XcvtMode> xcvt;
    RunReferences(cases, &xcvt, nullptr);
    ASSERT_GE(cases.size(), 60u);
    for (const Case& c : cases) {
        const XcvtMode& x = xcvt[Key(c)];
        ASSERT_TRUE(x.ok) << Key(c);
        vesa_videomode want = FromXcvt(c, x);
        vesa_videomode got = Cvt(c);
        ExpectSame(want, got, Key(c));
    }
}

// ---------------------------------------------------------------------------
// The grid, one test per width. The outside tools answer for a width's part
// of the grid at once, the first time a test of that width asks (a program
// that runs a group of widths starts them for its widths alone).

namespace {

std::vector<Case> ProgressiveCases(int w) {
    std::vector<Case> cases;
    for (int h : kHeights) {
        if (RoundedVSync(w, h) != ExactVSync(w, h)) continue;
        for (int hz : kRates)
            for (bool rb : {false, true}) cases.push_back({w, h, hz, false, rb});
    }
    return cases;
}

std::vector<Case> InterlacedCases(int w) {
    std::vector<Case> cases;
    for (int h : kHeights) {
        if (RoundedVSync(w, h) != ExactVSync(w, h)) continue;
        for (int hz : {25, 30, 50, 60})
            for (bool rb : {false, true})
                if (XcvtHas({w, h, hz, true, rb})) cases.push_back({w, h, hz, true, rb});
    }
    return cases;
}

// A tool's answer for a case; not ok when it gave none.
template <class Mode>
Mode Find(const std::map<std::string, Mode>& answers, const std::string& key) {
    auto it = answers.find(key);
    return it == answers.end() ? Mode{} : it->second;
}

struct GridReferences {
    std::map<std::string, XcvtMode> xcvt;
    std::map<std::string, EdidMode> edid;
};

const GridReferences& Grid(int w) {
    static std::map<int, GridReferences> grids;
    auto it = grids.find(w);
    if (it != grids.end()) return it->second;
    GridReferences& g = grids[w];
    std::vector<Case> cases = ProgressiveCases(w);
    for (const Case& c : InterlacedCases(w)) cases.push_back(c);
    RunReferences(cases, &g.xcvt, &g.edid);
    return g;
}

}  // namespace

class CvtGrid : public ::testing::TestWithParam<int> {};

TEST_P(CvtGrid, ProgressiveAgreesWithXcvtAndEdidDecode) {
    ASSERT_TRUE(HaveTool("cvt")) << "xcvt is not installed (scripts/install-deps.sh)";
    ASSERT_TRUE(HaveTool("edid-decode")) << "edid-decode is not installed (scripts/install-deps.sh)";
    const int w = GetParam();
    const std::vector<Case> cases = ProgressiveCases(w);
    const std::map<std::string, XcvtMode>& xcvt = Grid(w).xcvt;
    const std::map<std::string, EdidMode>& edid = Grid(w).edid;
    int withXcvt = 0, withEdid = 0;
    for (const Case& c : cases) {
        const vesa_videomode got = Cvt(c);
        if (XcvtHas(c)) {
            const XcvtMode& x = Find(xcvt, Key(c));
            ASSERT_TRUE(x.ok) << Key(c);
            ASSERT_EQ(x.hdisp, w) << Key(c);
            ExpectSame(FromXcvt(c, x), got, Key(c) + " vs xcvt");
            withXcvt++;
        }

        // edid-decode follows the formula to the letter except for the
        // minimum vertical back porch, which it takes as 7 lines where ours
        // is 6: where its back porch is 7 or less that floor may be in play,
        // and only the horizontal timings (and, with standard blanking, the
        // clock, which does not depend on the vertical totals) are compared.
        if (!EdidDecodeRuns(c)) continue;
        const EdidMode& e = Find(edid, Key(c));
        ASSERT_TRUE(e.ok) << Key(c);
        vesa_videomode want = got;
        want.HorFrontPorch = static_cast<uint16_t>(e.hfront);
        want.HorSyncTime = static_cast<uint16_t>(e.hsync);
        want.HorBackPorch = static_cast<uint16_t>(e.hback);
        want.VerFrontPorch = static_cast<uint16_t>(e.vfront);
        want.VerSyncTime = static_cast<uint16_t>(e.vsync);
        const int htot = w + e.hfront + e.hsync + e.hback;
        if (e.vback > 7) {
            want.VerBackPorch = static_cast<uint16_t>(e.vback);
            want.VerFrequency = MilliHz(e.clock, htot, c.height + e.vfront + e.vsync + e.vback, false);
        } else if (!c.reduced) {
            const int vtot = got.VerAddrTime + got.VerFrontPorch + got.VerSyncTime + got.VerBackPorch;
            want.VerFrequency = MilliHz(e.clock, htot, vtot, false);
        }
        ExpectSame(want, got, Key(c) + " vs edid-decode");
        withEdid++;
    }
    EXPECT_GT(withXcvt, 0);
    EXPECT_GT(withEdid, 0);
}

TEST_P(CvtGrid, InterlacedAgreesWithXcvt) {
    ASSERT_TRUE(HaveTool("cvt")) << "xcvt is not installed (scripts/install-deps.sh)";
    const std::vector<Case> cases = InterlacedCases(GetParam());
    const std::map<std::string, XcvtMode>& xcvt = Grid(GetParam()).xcvt;
    for (const Case& c : cases) {
        const XcvtMode& x = Find(xcvt, Key(c));
        ASSERT_TRUE(x.ok) << Key(c);
        ExpectSame(FromXcvt(c, x), Cvt(c), Key(c) + " vs xcvt");
    }
}

// Four groups of widths, each a CTest test of its own: every case starts the
// outside tools, which takes most of the time.
static_assert(std::size(kWidths) == 16, "four groups of four widths");
std::string WidthName(const ::testing::TestParamInfo<int>& i) { return "W" + std::to_string(i.param); }
INSTANTIATE_TEST_SUITE_P(WidthsFrom640, CvtGrid, ::testing::ValuesIn(kWidths, kWidths + 4), WidthName);
INSTANTIATE_TEST_SUITE_P(WidthsFrom1024, CvtGrid, ::testing::ValuesIn(kWidths + 4, kWidths + 8), WidthName);
INSTANTIATE_TEST_SUITE_P(WidthsFrom1400, CvtGrid, ::testing::ValuesIn(kWidths + 8, kWidths + 12), WidthName);
INSTANTIATE_TEST_SUITE_P(WidthsFrom1920, CvtGrid, ::testing::ValuesIn(kWidths + 12, std::end(kWidths)), WidthName);
