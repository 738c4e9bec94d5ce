// Device preference files: XML and key=value round trips of every field
// (checked with xmllint and Python's xml.etree), precedence of the two
// folders, the old-format migration, unreadable files kept aside, and saves
// from many threads at once that lose no device.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "mac/common/Config/src/ZetDevicePrefsFile.h"
#include "platform/folders/folders.h"
#include "tobra/s_file.h"
#include "tobra/s_lib.h"
#include "tobra/s_prop.h"

namespace {

const char kXml[] = "com.norvane.Halcyx.Device.prefs.xml";
const char kProp[] = "com.norvane.Halcyx.Device.prefs";

// Reads in binary so that contents can be compared byte for byte. A file that cannot be opened
// gives an empty string.
std::string Slurp(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Replaces the whole file but creates no folder. Tests that write into the user folder must create
// it first, since the fixture leaves it out.
void Spit(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

bool Exists(const std::string& path)
{
    return FILE_Exist(path.c_str());
}

int Shell(const std::string& command)
{
    return std::system(command.c_str());
}

// Points both preference folders into a temporary root, so no test touches the real settings of
// whoever runs it. The override is cleared before the tree is removed.
class PrefsFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        TOBRA_InitModules();
        char tmpl[] = "/tmp/devprefs-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        sys = root + "/system";
        user = root + "/user/prefs";  // the user folder is created on demand
        ASSERT_TRUE(FILE_CreateDir(sys.c_str()));
        FOLDERS_SetPreferences(sys.c_str(), user.c_str());
    }
    void TearDown() override
    {
        FOLDERS_SetPreferences(nullptr, nullptr);
        FILE_RmDir(root.c_str(), true);
        TOBRA_Shutdown();
    }
    std::string SysFile(const char* name) const { return sys + "/" + name; }
    std::string UserFile(const char* name) const { return user + "/" + name; }

    std::string root, sys, user;
};

// A configuration with every field set to something other than its default.
void FillConfig(ZetDeviceConfig* c, int seed)
{
    // All six low flag bits, which the XML test expects back as fl='63'. The seed shifts a few
    // fields so that several devices in one file can be told apart: seed 1 gives hshift -18,
    // vshift 10, phase 22 and grab_flags 0xF1, which is 241.
    c->gp.flags = 0x3F;
    c->gp.hshift = -17 - seed;
    c->gp.vshift = 9 + seed;
    c->gp.pllshift = -3;
    c->gp.phase = static_cast<uint8_t>(21 + seed);
    c->gp.gain_r = 200;
    c->gp.gain_g = 201;
    c->gp.gain_b = 202;
    c->gp.offset_r = 30;
    c->gp.offset_g = 31;
    c->gp.offset_b = 32;
    c->gp.grab_flags = 0x00F0u + static_cast<uint32_t>(seed);
    c->gp.grab_flags_mask = 0xFFF0u;
    // The tune interval lies above the largest signed 32-bit number, so reading it as a signed
    // value would lose it.
    c->ap = {3, 2, 1, 4000000000u + static_cast<uint32_t>(seed), 17, 250};
    vesa_videomode custom[2] = {{65432, 1234, 11, 22, 33, 777, 4, 5, 6, 0x83},
                                {30000, 1920, 88, 44, 148, 1080, 2, 5, 15, 0xA3}};
    custom[1].VerFrequency += static_cast<uint32_t>(seed);
    // Borrows both arrays: the custom modes live on this function's stack, the standard ones
    // already belong to c. The configuration has to get its own copy, because custom is gone on
    // return.
    ImbrexVgaModes vm{custom, c->vm.stdModes, 2, c->vm.numStdModes};
    ASSERT_TRUE(ZetPrefs_CopyVM(c, &vm));
    // Switches off two standard modes, one depending on the seed and mode 100. The seed must stay
    // small enough for the two to be different modes.
    c->vm.stdModes[3 + seed].Type &= ~0x02u;
    c->vm.stdModes[100].Type &= ~0x02u;
}

// Compares the contents, not the list pointers. The counts are asserted before the lists are
// compared, and an empty list is skipped because its pointer may be null.
void ExpectSameConfig(const ZetDeviceConfig* a, const ZetDeviceConfig* b)
{
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(0, std::memcmp(&a->gp, &b->gp, sizeof a->gp));
    EXPECT_EQ(0, std::memcmp(&a->ap, &b->ap, sizeof a->ap));
    ASSERT_EQ(a->vm.numCustomModes, b->vm.numCustomModes);
    ASSERT_EQ(a->vm.numStdModes, b->vm.numStdModes);
    if (a->vm.numCustomModes > 0) {
        EXPECT_EQ(0, std::memcmp(a->vm.customModes, b->vm.customModes,
                                 sizeof(vesa_videomode) * static_cast<size_t>(a->vm.numCustomModes)));
    }
    if (a->vm.numStdModes > 0) {
        EXPECT_EQ(0, std::memcmp(a->vm.stdModes, b->vm.stdModes,
                                 sizeof(vesa_videomode) * static_cast<size_t>(a->vm.numStdModes)));
    }
}

struct Config {
    Config() { EXPECT_TRUE(ZetPrefs_InitDeviceConfig(&c)); }
    ~Config() { ZetPrefs_DestroyDeviceConfig(&c); }
    ZetDeviceConfig c;
};

// Owns a collection and deletes it at the end of the scope. The explicit constructor takes over
// the result of a load, which is null when a strict load finds nothing, so tests check p before
// using it.
struct Prefs {
    Prefs() : p(ZetPrefs_Create()) {}
    explicit Prefs(ZetDevicePrefs* q) : p(q) {}
    ~Prefs() { ZetPrefs_Delete(p); }
    ZetDevicePrefs* p;
};

// Counts the standard modes whose enabled bit, 0x02, is clear.
int DisabledCount(const ZetDeviceConfig* c)
{
    int n = 0;
    for (int i = 0; i < c->vm.numStdModes; i++) n += (c->vm.stdModes[i].Type & 0x02) ? 0 : 1;
    return n;
}

TEST_F(PrefsFiles, XmlRoundTripKeepsEveryFieldAndPassesXmllint)
{
    Prefs prefs;
    FillConfig(&prefs.p->defaultConfig, 0);
    // This id contains characters that XML has to escape, and a dot, so it also shows that ids
    // come back unchanged from an attribute.
    ZetPrefs_AddDeviceConfig(prefs.p, "SN.A&<1>");
    ZetPrefs_AddDeviceConfig(prefs.p, "SN-2");
    // The script below checks the figures this yields: seed 1 for the capture parameters of the
    // first device, seed 2 for the tune interval 4000000002 and the second custom mode's frequency
    // 30002 of the other one.
    FillConfig(ZetPrefs_GetParams(prefs.p, "SN.A&<1>"), 1);
    FillConfig(ZetPrefs_GetParams(prefs.p, "SN-2"), 2);
    ASSERT_TRUE(ZetPrefs_Save(prefs.p));
    const std::string path = UserFile(kXml);
    ASSERT_TRUE(Exists(path));
    EXPECT_EQ(0, Shell("xmllint --noout '" + path + "'"));
    const std::string text = Slurp(path);
    EXPECT_EQ(0u, text.find("<?xml version='1.0' encoding='utf-8' standalone='yes'?>\n<!-- Last saved on "));

    Prefs back(ZetPrefs_Load(1));
    ASSERT_NE(back.p, nullptr);
    // Order counts as well: devices come back in the order in which they were added.
    ASSERT_EQ(2, ZetPrefs_Count(back.p));
    EXPECT_STREQ("SN.A&<1>", ZetPrefs_GetIdAt(back.p, 0));
    EXPECT_STREQ("SN-2", ZetPrefs_GetIdAt(back.p, 1));
    ExpectSameConfig(&prefs.p->defaultConfig, &back.p->defaultConfig);
    ExpectSameConfig(ZetPrefs_GetParamsAt(prefs.p, 0), ZetPrefs_GetParamsAt(back.p, 0));
    ExpectSameConfig(ZetPrefs_GetParamsAt(prefs.p, 1), ZetPrefs_GetParamsAt(back.p, 1));

    // An outside reader sees the same values.
    const std::string script = R"PY(
import sys, xml.etree.ElementTree as ET
r = ET.parse(sys.argv[1]).getroot()
assert r.tag == 'capture'
d = r.find('devices').findall('device')
assert [x.get('id') for x in d] == ['SN.A&<1>', 'SN-2'], [x.get('id') for x in d]
g = d[0].find('grabparams').attrib
assert g == {'hs': '-18', 'vs': '10', 'pll': '-3', 'ph': '22', 'gf': '241', 'gfm': '65520', 'rg': '200',
             'gg': '201', 'bg': '202', 'ro': '30', 'go': '31', 'bo': '32', 'fl': '63'}, g
a = d[1].find('advanced').attrib
assert a == {'nf': '3', 'dd': '2', 'vf': '1', 'ti': '4000000002', 'hs': '17', 'vs': '250'}, a
c = d[1].find('vgamodes/custom').findall('vm')
assert [v.get('f') for v in c] == ['65432', '30002'], [v.get('f') for v in c]
assert c[0].attrib == {'x': '1234', 'y': '777', 'f': '65432', 'hf': '11', 'hs': '22', 'hb': '33', 'vf': '4',
                       'vs': '5', 'vb': '6', 't': '131'}, c[0].attrib
s = d[1].find('vgamodes/standard').findall('vm')
assert len(s) == 2 and all(int(v.get('t')) & 2 == 0 for v in s)
)PY";
    // Run as a separate program with the file's path as its argument. A failed assert makes Python
    // exit with a non-zero status, which Shell passes on.
    Spit(root + "/check.py", script);
    EXPECT_EQ(0, Shell("python3 '" + root + "/check.py' '" + path + "'"));
}

// With no flag set the parameters are automatic, so no values are written beside fl. Lists without
// a custom or a disabled mode leave out their elements, and reading such a file gives a complete,
// fully enabled standard list.
TEST_F(PrefsFiles, AutomaticParametersWriteOnlyTheFlags)
{
    Prefs prefs;
    ASSERT_TRUE(ZetPrefs_Save(prefs.p));
    const std::string text = Slurp(UserFile(kXml));
    EXPECT_NE(std::string::npos, text.find("<grabparams fl=\"0\"/>")) << text;
    EXPECT_EQ(std::string::npos, text.find("<custom")) << text;
    EXPECT_EQ(std::string::npos, text.find("<standard")) << text;
    Prefs back(ZetPrefs_Load(1));
    ASSERT_NE(back.p, nullptr);
    EXPECT_EQ(0u, back.p->defaultConfig.gp.flags);
    EXPECT_EQ(0, DisabledCount(&back.p->defaultConfig));
}

// The file lists the disabled standard modes, not all 128: two entries are enough. The reader puts
// them back into the full standard list, so the other 126 stay enabled.
TEST_F(PrefsFiles, TwoDisabledStandardModesComeBackAsExactlyThoseTwo)
{
    Prefs prefs;
    prefs.p->defaultConfig.vm.stdModes[5].Type &= ~0x02u;
    prefs.p->defaultConfig.vm.stdModes[77].Type &= ~0x02u;
    ASSERT_TRUE(ZetPrefs_Save(prefs.p));
    const std::string text = Slurp(UserFile(kXml));
    size_t n = 0;
    for (size_t at = text.find("<vm "); at != std::string::npos; at = text.find("<vm ", at + 1)) n++;
    EXPECT_EQ(2u, n);
    Prefs back(ZetPrefs_Load(1));
    ASSERT_NE(back.p, nullptr);
    ASSERT_EQ(128, back.p->defaultConfig.vm.numStdModes);
    EXPECT_EQ(2, DisabledCount(&back.p->defaultConfig));
    EXPECT_FALSE(back.p->defaultConfig.vm.stdModes[5].Type & 0x02u);
    EXPECT_FALSE(back.p->defaultConfig.vm.stdModes[77].Type & 0x02u);
}

TEST_F(PrefsFiles, XmlReaderKeepsFieldsOnBadValuesAndSkipsUnknownElements)
{
    std::filesystem::create_directories(user);
    // Each bad value stands beside good ones: hs is no number, 300 does not fit the phase, zz is
    // unknown. The second advanced element repeats nf with 6, which the file reader refuses, so
    // the 4 from the first element stays.
    Spit(UserFile(kXml), "<?xml version='1.0'?><capture><extra a='1'><deep/></extra><default>"
                         "<grabparams hs='x' ph='300' fl='2' zz='1'/><advanced nf='4'/><advanced nf='6' dd='2' vf='-1' ti='5' hs='256' "
                         "vs='7'/><vgamodes><custom><vm f='1' x='2'/><vm f='1' x='2' t='0x10'/></custom>"
                         "</vgamodes></default><devices><device id=''/><device id='X'/></devices></capture>");
    Config c;
    // A null id asks for the settings in the default section.
    ASSERT_TRUE(ZetPrefs_LoadDeviceConfig(nullptr, &c.c));
    EXPECT_EQ(0, c.c.gp.hshift);
    EXPECT_EQ(0, c.c.gp.phase);
    EXPECT_EQ(2u, c.c.gp.flags);
    EXPECT_EQ(4, c.c.ap.noiseFilter);
    EXPECT_EQ(2, c.c.ap.dviDetect);
    EXPECT_EQ(0, c.c.ap.videoFormat);
    EXPECT_EQ(5u, c.c.ap.tuneInterval);
    // 256 is refused, not clamped, so the default of 128 remains. Applying to a device is
    // different: there 256 would be clamped to 255.
    EXPECT_EQ(128, c.c.ap.hsyncThreshold);
    EXPECT_EQ(7, c.c.ap.vsyncThreshold);
    ASSERT_EQ(1, c.c.vm.numCustomModes);  // the duplicate is dropped
    EXPECT_EQ(2, c.c.vm.customModes[0].HorAddrTime);
    Prefs all(ZetPrefs_Load(1));
    ASSERT_NE(all.p, nullptr);
    // The device with the empty id is skipped, leaving "X".
    EXPECT_EQ(1, ZetPrefs_Count(all.p));
}

TEST_F(PrefsFiles, KeyValueFileReadsAsTheFormatSays)
{
    // Mixes values in range with ones beyond it, an automatic one and a line that names no
    // setting. The ids of devices are written with a dash where the id has a dot, because the dot
    // separates the id from the key.
    Spit(SysFile(kProp), "GrabParameters.phase = 40\n"
                         "GrabParameters.gain_r = 10\nGrabParameters.gain_g = 11\nGrabParameters.gain_b = 12\n"
                         "GrabParameters.offset_r = 1\nGrabParameters.offset_g = auto\nGrabParameters.offset_b = 99\n"
                         "GrabParameters.hshift = -4\nGrabParameters.grab_flags = 5\n"
                         "Advanced.noiseFilter = 5\nAdvanced.dviDetect = 3\nAdvanced.tuneInterval = -1\n"
                         "SN-7.GrabParameters.vshift = 6\nSN-7.GrabParameters.offset_r = 70\n"
                         "SN-7.GrabParameters.offset_g = 1\n"
                         "SN-7.Advanced.videoFormat = 1\nnodot = 1\n");
    Prefs prefs(ZetPrefs_Load(1));
    ASSERT_NE(prefs.p, nullptr);
    const ZetDeviceConfig& d = prefs.p->defaultConfig;
    // Phase 40 is clamped to 31, the highest value. The offsets behave the same way with 63, while
    // the advanced settings below fall back to their defaults when out of range.
    EXPECT_EQ(31, d.gp.phase);
    EXPECT_EQ(ZET_PARAMS_PHASE | ZET_PARAMS_HSHIFT | ZET_PARAMS_GRAB_FLAGS, d.gp.flags);  // offset_g AUTO
    EXPECT_EQ(-4, d.gp.hshift);
    EXPECT_EQ(5u, d.gp.grab_flags);
    // The format has a single number for flags and mask, so the 5 goes into both.
    EXPECT_EQ(5u, d.gp.grab_flags_mask);
    EXPECT_EQ(63, d.gp.offset_b);
    EXPECT_EQ(5, d.ap.noiseFilter);
    EXPECT_EQ(0, d.ap.dviDetect);
    EXPECT_EQ(ZET_DEFAULT_TUNE_INTERVAL, d.ap.tuneInterval);
    ASSERT_EQ(1, ZetPrefs_Count(prefs.p));
    EXPECT_STREQ("SN.7", ZetPrefs_GetIdAt(prefs.p, 0));
    const ZetDeviceConfig* dev = ZetPrefs_GetParamsAt(prefs.p, 0);
    EXPECT_EQ(6, dev->gp.vshift);
    // The device carries only the flags its own keys caused. The phase and hshift of the default
    // keys are not mixed in when a whole collection is loaded. One offset without an automatic
    // value beside it is enough for the gain and offset flag.
    EXPECT_EQ(ZET_PARAMS_VSHIFT | ZET_PARAMS_GAIN_OFFSET, dev->gp.flags);
    EXPECT_EQ(63, dev->gp.offset_r);
    EXPECT_EQ(1, dev->ap.videoFormat);
    // The system-wide old file is never deleted.
    EXPECT_TRUE(Exists(SysFile(kProp)));
}

TEST_F(PrefsFiles, KeyValueRoundTripOfCaptureAndAdvancedParameters)
{
    Prefs prefs;
    FillConfig(&prefs.p->defaultConfig, 0);
    // Flags and mask have to be equal to survive this format, which stores one number for both.
    prefs.p->defaultConfig.gp.grab_flags = prefs.p->defaultConfig.gp.grab_flags_mask;
    prefs.p->defaultConfig.ap.tuneInterval = 7000;
    ZetDeviceConfig* dev = ZetPrefs_AddDeviceConfig(prefs.p, "A.B");
    dev->gp.flags = ZET_PARAMS_PLLSHIFT;
    dev->gp.pllshift = -99;
    std::filesystem::create_directories(user);
    ASSERT_TRUE(ZetPrefs_SaveTo(prefs.p, UserFile(kProp).c_str(), &zetPrefsFormatProp));
    const std::string text = Slurp(UserFile(kProp));
    // The id "A.B" appears as "A-B" in the key, and groups whose flag is not set are written as
    // AUTO.
    EXPECT_NE(std::string::npos, text.find("A-B.GrabParameters.pllshift")) << text;
    EXPECT_NE(std::string::npos, text.find("AUTO")) << text;

    Prefs back;
    ASSERT_TRUE(ZetPrefs_LoadInFormat(back.p, &zetPrefsFormatProp));
    // Raw bytes are compared, so values as well as flags of the default parameters have to
    // survive.
    EXPECT_EQ(0, std::memcmp(&prefs.p->defaultConfig.gp, &back.p->defaultConfig.gp, sizeof(ioctl_setparams)));
    EXPECT_EQ(0, std::memcmp(&prefs.p->defaultConfig.ap, &back.p->defaultConfig.ap, sizeof(ZetAdvancedParams)));
    ASSERT_EQ(1, ZetPrefs_Count(back.p));
    EXPECT_STREQ("A.B", ZetPrefs_GetIdAt(back.p, 0));
    // Automatic grab flags are written as 0, which reads back as "change no
    // bit" (flag set, mask 0).
    ioctl_setparams expected = dev->gp;
    expected.flags |= ZET_PARAMS_GRAB_FLAGS;
    EXPECT_TRUE(ZetPrefs_EqualGp(&expected, &ZetPrefs_GetParamsAt(back.p, 0)->gp));

    // One device through ReadConf: the default keys, then the id's on top;
    // an unnamed grabber takes the defaults.
    Config one;
    ASSERT_TRUE(ZetPrefs_LoadDeviceConfigInFormat("A.B", &one.c, &zetPrefsFormatProp));
    EXPECT_EQ(-99, one.c.gp.pllshift);
    Config other;
    ASSERT_TRUE(ZetPrefs_LoadDeviceConfigInFormat("ZZ", &other.c, &zetPrefsFormatProp));
    EXPECT_EQ(7000u, other.c.ap.tuneInterval);
}

TEST_F(PrefsFiles, XmlDeviceInBothFoldersTakesTheUserSettingsAtItsFirstPosition)
{
    Spit(SysFile(kXml), "<capture><default><advanced nf='1' dd='1'/></default><devices>"
                        "<device id='B'><advanced nf='2'/></device><device id='A'><advanced nf='3' dd='2'/>"
                        "</device></devices></capture>");
    std::filesystem::create_directories(user);
    Spit(UserFile(kXml), "<capture><default><advanced nf='4'/></default><devices>"
                         "<device id='C'><advanced nf='5'/></device><device id='A'><advanced vf='1'/></device>"
                         "</devices></capture>");
    // The system file is read first, giving B and A; the user file then adds C at the end and
    // replaces the settings of A without moving it.
    Prefs prefs(ZetPrefs_Load(1));
    ASSERT_NE(prefs.p, nullptr);
    ASSERT_EQ(3, ZetPrefs_Count(prefs.p));
    EXPECT_STREQ("B", ZetPrefs_GetIdAt(prefs.p, 0));
    EXPECT_STREQ("A", ZetPrefs_GetIdAt(prefs.p, 1));
    EXPECT_STREQ("C", ZetPrefs_GetIdAt(prefs.p, 2));
    EXPECT_EQ(4, prefs.p->defaultConfig.ap.noiseFilter);
    EXPECT_EQ(1, prefs.p->defaultConfig.ap.dviDetect);  // not said by the user file
    // Nothing of the system entry for A remains: its nf='3' and dd='2' are dropped although the
    // user entry mentions neither. The default section works differently and is merged attribute
    // by attribute.
    const ZetDeviceConfig* a = ZetPrefs_GetParams(prefs.p, "A");
    EXPECT_EQ(0, a->ap.noiseFilter);  // rebuilt from defaults and the user file
    EXPECT_EQ(0, a->ap.dviDetect);
    EXPECT_EQ(1, a->ap.videoFormat);

    // One device: the user file wins.
    Config one;
    ASSERT_TRUE(ZetPrefs_LoadDeviceConfig("A", &one.c));
    EXPECT_EQ(1, one.c.ap.videoFormat);
    Config b;
    ASSERT_TRUE(ZetPrefs_LoadDeviceConfig("B", &b.c));
    EXPECT_EQ(2, b.c.ap.noiseFilter);
    Config none;
    // No file names this id and there is no old-format file whose defaults could answer for it, so
    // the load fails.
    EXPECT_FALSE(ZetPrefs_LoadDeviceConfig("nobody", &none.c));
}

// The precedence is the reverse of XML: a device already known from the system folder keeps its
// settings, and the user file only adds devices that are new, here B.
TEST_F(PrefsFiles, KeyValueDeviceInBothFoldersKeepsTheSystemSettings)
{
    Spit(SysFile(kProp), "A.Advanced.noiseFilter = 2\n");
    std::filesystem::create_directories(user);
    Spit(UserFile(kProp), "A.Advanced.noiseFilter = 3\nB.Advanced.noiseFilter = 4\n");
    Prefs prefs(ZetPrefs_Load(1));
    ASSERT_NE(prefs.p, nullptr);
    ASSERT_EQ(2, ZetPrefs_Count(prefs.p));
    EXPECT_EQ(2, ZetPrefs_GetParams(prefs.p, "A")->ap.noiseFilter);
    EXPECT_EQ(4, ZetPrefs_GetParams(prefs.p, "B")->ap.noiseFilter);
}

TEST_F(PrefsFiles, XmlFileRetiresOnlyTheUsersOldFile)
{
    Spit(SysFile(kProp), "Advanced.noiseFilter = 2\n");
    std::filesystem::create_directories(user);
    Spit(UserFile(kProp), "Advanced.noiseFilter = 3\n");
    Spit(UserFile(kXml), "<capture><default><advanced nf='1'/></default><devices/></capture>");
    // Loading the collection is what removes the user's old file. The value 1 below shows that
    // neither old file was mixed in once an XML file was found.
    Prefs prefs(ZetPrefs_Load(1));
    ASSERT_NE(prefs.p, nullptr);
    EXPECT_EQ(1, prefs.p->defaultConfig.ap.noiseFilter);
    EXPECT_FALSE(Exists(UserFile(kProp)));
    EXPECT_TRUE(Exists(SysFile(kProp)));
    // The system's old file still speaks for grabbers the XML file does not name.
    Config c;
    EXPECT_TRUE(ZetPrefs_LoadDeviceConfig("unnamed", &c.c));
    EXPECT_EQ(2, c.c.ap.noiseFilter);
}

// Three lookups with three sources: A is named in the XML file, B in the old file, and C in
// neither. C gets the defaults of the old file, 4, and not the XML default of 1. Loading one
// device leaves the old file in place, or B and C would not find it.
TEST_F(PrefsFiles, KeyValueDefaultsApplyToGrabbersTheXmlFileDoesNotName)
{
    std::filesystem::create_directories(user);
    Spit(UserFile(kXml), "<capture><default><advanced nf='1'/></default><devices>"
                         "<device id='A'><advanced nf='3'/></device></devices></capture>");
    Spit(UserFile(kProp), "Advanced.noiseFilter = 4\nGrabParameters.hshift = 7\n"
                          "B.Advanced.noiseFilter = 5\n");
    Config a, b, other;
    ASSERT_TRUE(ZetPrefs_LoadDeviceConfig("A", &a.c));
    EXPECT_EQ(3, a.c.ap.noiseFilter);  // named in XML: the old file is not asked
    EXPECT_EQ(0, a.c.gp.flags & ZET_PARAMS_HSHIFT);
    ASSERT_TRUE(ZetPrefs_LoadDeviceConfig("B", &b.c));
    EXPECT_EQ(5, b.c.ap.noiseFilter);
    ASSERT_TRUE(ZetPrefs_LoadDeviceConfig("C", &other.c));
    EXPECT_EQ(4, other.c.ap.noiseFilter);
    ioctl_setparams gp{};
    ASSERT_TRUE(ZetPrefs_LoadDeviceGp("C", &gp));
    EXPECT_EQ(7, gp.hshift);
    EXPECT_NE(0, gp.flags & ZET_PARAMS_HSHIFT);
}

// Settings found only in the system's old file are loaded and then saved as XML in the user
// folder. The second load reads that XML file, with the id already in its dotted form.
TEST_F(PrefsFiles, OldFileMigratesToXmlOnTheNextSave)
{
    Spit(SysFile(kProp), "SN-1.Advanced.noiseFilter = 2\n");
    Prefs prefs(ZetPrefs_Load(1));
    ASSERT_NE(prefs.p, nullptr);
    ASSERT_TRUE(ZetPrefs_Save(prefs.p));
    EXPECT_EQ(0, Shell("xmllint --noout '" + UserFile(kXml) + "'"));
    Prefs back(ZetPrefs_Load(1));
    ASSERT_NE(back.p, nullptr);
    ASSERT_EQ(1, ZetPrefs_Count(back.p));
    EXPECT_STREQ("SN.1", ZetPrefs_GetIdAt(back.p, 0));
    EXPECT_EQ(2, ZetPrefs_GetParamsAt(back.p, 0)->ap.noiseFilter);
}

TEST_F(PrefsFiles, NoFilesGiveDefaultsOrNothingWhenStrict)
{
    // The argument makes the load strict: with 1 a missing file gives null, with 0 a collection
    // holding just the defaults.
    EXPECT_EQ(nullptr, ZetPrefs_Load(1));
    Prefs prefs(ZetPrefs_Load(0));
    ASSERT_NE(prefs.p, nullptr);
    EXPECT_EQ(0, ZetPrefs_Count(prefs.p));
    EXPECT_EQ(ZET_DEFAULT_TUNE_INTERVAL, prefs.p->defaultConfig.ap.tuneInterval);
}

TEST_F(PrefsFiles, SavingADeviceWithoutAFileWritesDefaultsAndThatDevice)
{
    Config c;
    FillConfig(&c.c, 0);
    ASSERT_TRUE(ZetPrefs_SaveDeviceConfig("SN1", &c.c));
    EXPECT_EQ(0, Shell("xmllint --noout '" + UserFile(kXml) + "'"));
    Prefs back(ZetPrefs_Load(1));
    ASSERT_NE(back.p, nullptr);
    ASSERT_EQ(1, ZetPrefs_Count(back.p));
    ExpectSameConfig(&c.c, ZetPrefs_GetParams(back.p, "SN1"));
    Config defaults;
    // Saving one device must not leak its settings into the default section.
    ExpectSameConfig(&defaults.c, &back.p->defaultConfig);

    // Later saves keep the other devices and change only their target.
    ioctl_setparams gp{};
    gp.flags = ZET_PARAMS_HSHIFT;
    gp.hshift = 5;
    // SN2 is not in the file yet, so this save has to add it.
    ASSERT_TRUE(ZetPrefs_SaveDeviceGp("SN2", &gp));
    ZetAdvancedParams ap;
    ZetPrefs_InitAp(&ap);
    ap.videoFormat = 1;
    // Replaces only the advanced parameters of SN1; its capture parameters and its two custom
    // modes are checked below to be still there.
    ASSERT_TRUE(ZetPrefs_SaveDeviceAp("SN1", &ap));
    ioctl_setparams loaded{};
    ASSERT_TRUE(ZetPrefs_LoadDeviceGp("SN2", &loaded));
    EXPECT_TRUE(ZetPrefs_EqualGp(&gp, &loaded));
    Config sn1;
    ASSERT_TRUE(ZetPrefs_LoadDeviceConfig("SN1", &sn1.c));
    EXPECT_EQ(1, sn1.c.ap.videoFormat);
    EXPECT_TRUE(ZetPrefs_EqualGp(&c.c.gp, &sn1.c.gp));
    EXPECT_EQ(2, sn1.c.vm.numCustomModes);
}

TEST_F(PrefsFiles, DeletingADeviceKeepsTheOthersAndLeavesAnUnreadableFile)
{
    // The goal is that the device is not listed, so deleting succeeds when there is no file or no
    // such device, and it creates no file. An empty id is refused.
    EXPECT_TRUE(ZetPrefs_DeleteDeviceConfig("SN1"));  // no file: nothing to remove
    EXPECT_FALSE(std::filesystem::exists(UserFile(kXml)));
    EXPECT_FALSE(ZetPrefs_DeleteDeviceConfig(""));
    Config a, b;
    FillConfig(&a.c, 1);
    FillConfig(&b.c, 2);
    // A null id stores the default section, which deleting a device must leave alone.
    ASSERT_TRUE(ZetPrefs_SaveDeviceConfig(nullptr, &a.c));
    ASSERT_TRUE(ZetPrefs_SaveDeviceConfig("SN1", &a.c));
    ASSERT_TRUE(ZetPrefs_SaveDeviceConfig("SN2", &b.c));
    ASSERT_TRUE(ZetPrefs_DeleteDeviceConfig("SN1"));
    EXPECT_TRUE(ZetPrefs_DeleteDeviceConfig("SN9"));  // never listed
    {
        Prefs back(ZetPrefs_Load(1));
        ASSERT_NE(back.p, nullptr);
        ASSERT_EQ(1, ZetPrefs_Count(back.p));
        ExpectSameConfig(&b.c, ZetPrefs_GetParams(back.p, "SN2"));
        ExpectSameConfig(&a.c, &back.p->defaultConfig);
    }
    // XML cut off in the middle. Deleting refuses to touch such a file and keeps it byte for byte,
    // whereas a save moves it aside and goes on.
    const std::string corrupt = "<capture><devices><device id='SN2'>";
    Spit(UserFile(kXml), corrupt);
    EXPECT_FALSE(ZetPrefs_DeleteDeviceConfig("SN2"));
    EXPECT_EQ(corrupt, Slurp(UserFile(kXml)));
}

TEST_F(PrefsFiles, UnreadableUserFileIsKeptAsideBeforeASave)
{
    std::filesystem::create_directories(user);
    // Without its closing tags the file cannot be read, yet it names a device the user may want
    // back, so its exact contents must survive the save.
    const std::string corrupt = "<capture><devices><device id='precious'><advanced nf='2'/></device>";
    Spit(UserFile(kXml), corrupt);
    Config c;
    ASSERT_TRUE(ZetPrefs_SaveDeviceConfig("SN1", &c.c));
    EXPECT_EQ(corrupt, Slurp(UserFile(kXml) + ".bad"));
    // A second failure never overwrites the first copy.
    Spit(UserFile(kXml), corrupt + "2");
    ASSERT_TRUE(ZetPrefs_SaveDeviceConfig("SN1", &c.c));
    EXPECT_EQ(corrupt, Slurp(UserFile(kXml) + ".bad"));
    EXPECT_EQ(corrupt + "2", Slurp(UserFile(kXml) + ".bad.1"));
    Prefs back(ZetPrefs_Load(1));
    ASSERT_NE(back.p, nullptr);
    // The new file starts over with SN1 alone; nothing is recovered from the unreadable copies.
    EXPECT_EQ(1, ZetPrefs_Count(back.p));
}

// Whatever the file-creation mask, a new preference file and the copy of an
// unreadable one are for their owner alone; a mode the user chose stays.
TEST_F(PrefsFiles, NewFilesAreForTheirOwnerAloneUnderAnOpenMask)
{
    // With the mask at 0 the system takes no permission away, so the 0600 seen below must come
    // from the code that creates the files. The mask belongs to the whole process and is put back
    // at the end.
    const mode_t mask = umask(0);
    const auto mode = [](const std::string& path) {
        struct stat st{};
        // Answers the permission bits, or -1 when the file does not exist, which no expected mode
        // can equal.
        return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    };
    Config c;
    ASSERT_TRUE(ZetPrefs_SaveDeviceConfig("SN1", &c.c));
    EXPECT_EQ(mode(UserFile(kXml)), 0600);
    Prefs prefs(ZetPrefs_Load(0));
    ASSERT_NE(prefs.p, nullptr);
    ASSERT_TRUE(ZetPrefs_SaveTo(prefs.p, UserFile(kProp).c_str(), &zetPrefsFormatProp));
    EXPECT_EQ(mode(UserFile(kProp)), 0600);
    Spit(UserFile(kXml), "<capture><devices>");
    ASSERT_TRUE(ZetPrefs_SaveDeviceConfig("SN1", &c.c));
    EXPECT_EQ(mode(UserFile(kXml) + ".bad"), 0600);
    // Grants the group read access by hand; the next save must keep 0640 and not fall back to
    // 0600.
    ASSERT_EQ(chmod(UserFile(kXml).c_str(), 0640), 0);
    ASSERT_TRUE(ZetPrefs_SaveDeviceConfig("SN2", &c.c));
    EXPECT_EQ(mode(UserFile(kXml)), 0640);
    umask(mask);
}

TEST_F(PrefsFiles, CollectionSaveOverAnUnreadableFileKeepsItAside)
{
    std::filesystem::create_directories(user);
    const std::string corrupt = "<capture><devices><device id='kept'>";
    Spit(UserFile(kXml), corrupt);
    // The collection in memory knows nothing of the device in the broken file, so saving it
    // without a copy would lose that entry for good.
    Prefs prefs(ZetPrefs_Load(0));  // falls back to the defaults
    ASSERT_NE(prefs.p, nullptr);
    ASSERT_TRUE(ZetPrefs_Save(prefs.p));
    EXPECT_EQ(corrupt, Slurp(UserFile(kXml) + ".bad"));
    EXPECT_EQ(0, Shell("xmllint --noout '" + UserFile(kXml) + "'"));
    // A readable file is replaced without a copy.
    ASSERT_TRUE(ZetPrefs_Save(prefs.p));
    EXPECT_FALSE(Exists(UserFile(kXml) + ".bad.1"));
}

TEST_F(PrefsFiles, FailedSaveLeavesThePreviousFile)
{
    Config c;
    ASSERT_TRUE(ZetPrefs_SaveDeviceConfig("SN1", &c.c));
    const std::string before = Slurp(UserFile(kXml));
    Prefs prefs;
    // A plain file stands where the path needs a folder, so this save cannot succeed whatever the
    // permissions are.
    Spit(root + "/afile", "x");
    EXPECT_FALSE(ZetPrefs_SaveTo(prefs.p, (root + "/afile/file.xml").c_str(), nullptr));
    EXPECT_EQ(before, Slurp(UserFile(kXml)));
}

// Eight threads each save their own device six times into the same file. A save reads the file,
// changes one device and writes everything back, so unless the whole sequence is serialized, one
// thread would write back a copy lacking another's device.
TEST_F(PrefsFiles, ConcurrentSavesLoseNoDevice)
{
    constexpr int kThreads = 8, kRounds = 6;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            for (int r = 0; r < kRounds; r++) {
                ZetAdvancedParams ap;
                ZetPrefs_InitAp(&ap);
                ap.tuneInterval = static_cast<uint32_t>(r);
                const std::string id = "dev" + std::to_string(t);
                EXPECT_TRUE(ZetPrefs_SaveDeviceAp(id.c_str(), &ap));
            }
        });
    }
    for (std::thread& th : threads) th.join();
    Prefs back(ZetPrefs_Load(1));
    ASSERT_NE(back.p, nullptr);
    ASSERT_EQ(kThreads, ZetPrefs_Count(back.p));
    for (int t = 0; t < kThreads; t++) {
        const ZetDeviceConfig* c = ZetPrefs_GetParams(back.p, ("dev" + std::to_string(t)).c_str());
        ASSERT_NE(c, nullptr);
        // The rounds count up from 0, so the last save of each thread must have left 5.
        EXPECT_EQ(static_cast<uint32_t>(kRounds - 1), c->ap.tuneInterval);
    }
}

// The same race between separate processes, where a lock held in the memory of one process would
// not help: four children each save their own device five times.
TEST_F(PrefsFiles, ConcurrentProcessesLoseNoDevice)
{
    constexpr int kProcs = 4;
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcs; p++) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            for (int r = 0; r < 5; r++) {
                ZetAdvancedParams ap;
                ZetPrefs_InitAp(&ap);
                ap.noiseFilter = r;
                // The save stands before "&& ok" so that it runs in each round, even after an
                // earlier failure.
                ok = ZetPrefs_SaveDeviceAp(("proc" + std::to_string(p)).c_str(), &ap) && ok;
            }
            // Leaves without running the parent's test code or exit handlers in the child. The
            // exit status is how the result gets back, since a failed expectation here would not
            // reach the parent.
            _exit(ok ? 0 : 1);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Prefs back(ZetPrefs_Load(1));
    ASSERT_NE(back.p, nullptr);
    EXPECT_EQ(kProcs, ZetPrefs_Count(back.p));
}

TEST_F(PrefsFiles, FoldersComeFromTheXdgVariables)
{
    // Not created here: saving has to make the user folder itself.
    const std::string home = root + "/xdg-home";
    const std::string dirs = root + "/xdg-sys";
    ASSERT_TRUE(FILE_CreateDir(dirs.c_str()));
    Spit(dirs + "/" + kXml, "<capture><default/><devices><device id='S'><advanced nf='2'/></device></devices>"
                            "</capture>");
    setenv("XDG_CONFIG_HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (dirs + ":/nonexistent").c_str(), 1);
    // Clearing the override makes the folders come from the two variables set above. The second of
    // them is a colon-separated list whose second entry does not exist.
    FOLDERS_SetPreferences(nullptr, nullptr);
    Config c;
    c.c.ap.dviDetect = 1;
    EXPECT_TRUE(ZetPrefs_SaveDeviceConfig("U", &c.c));
    Config s;
    EXPECT_TRUE(ZetPrefs_LoadDeviceConfig("S", &s.c));
    EXPECT_EQ(2, s.c.ap.noiseFilter);
    // Restores the fixture's folders before the checks, which then show that the file went into
    // the XDG folder and not into the fixture's user folder.
    FOLDERS_SetPreferences(sys.c_str(), user.c_str());
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_CONFIG_DIRS");
    EXPECT_TRUE(Exists(home + "/" + kXml));
    EXPECT_FALSE(Exists(UserFile(kXml)));
}

TEST_F(PrefsFiles, SavingThroughALinkedFileUpdatesItsTarget)
{
    // The user keeps the preference file in a folder of their own.
    const std::string store = root + "/dotfiles";
    ASSERT_TRUE(FILE_CreateDir(store.c_str()));
    Spit(store + "/" + kXml, "<capture><default/><devices><device id='kept'><advanced nf='2'/></device>"
                             "</devices></capture>");
    std::filesystem::create_directories(user);
    // The preference path is now a link. Putting a new file in its place would break the link and
    // leave the user's copy outdated, so the save has to write to the target.
    ASSERT_EQ(0, symlink((store + "/" + kXml).c_str(), UserFile(kXml).c_str()));
    Config c;
    c.c.ap.videoFormat = 1;
    ASSERT_TRUE(ZetPrefs_SaveDeviceConfig("SN1", &c.c));
    EXPECT_TRUE(std::filesystem::is_symlink(UserFile(kXml)));
    Prefs back(ZetPrefs_Load(1));
    ASSERT_NE(back.p, nullptr);
    ASSERT_EQ(2, ZetPrefs_Count(back.p));
    EXPECT_EQ(2, ZetPrefs_GetParams(back.p, "kept")->ap.noiseFilter);
    EXPECT_EQ(1, ZetPrefs_GetParams(back.p, "SN1")->ap.videoFormat);
    EXPECT_NE(std::string::npos, Slurp(store + "/" + kXml).find("SN1"));
}

TEST_F(PrefsFiles, FifosInPlaceOfTheFilesAreNotWaitedOn)
{
    std::filesystem::create_directories(user);
    // Opening a FIFO for reading normally blocks until a writer appears. One stands in for the
    // user's XML file and one for the system's old file, so both readers are tested.
    ASSERT_EQ(0, mkfifo(UserFile(kXml).c_str(), 0600));
    ASSERT_EQ(0, mkfifo(SysFile(kProp).c_str(), 0600));
    // In a child bounded by an alarm: a loader that waits is killed, not hung.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The default action of SIGALRM ends the process, so a child stuck for ten seconds shows
        // up as killed by a signal and WIFEXITED is false in the parent.
        alarm(10);
        ZetDevicePrefs* prefs = ZetPrefs_Load(1);
        ZetDeviceConfig c;
        ZetPrefs_InitDeviceConfig(&c);
        const bool loaded = ZetPrefs_LoadDeviceConfig("SN1", &c);
        // Neither read nor kept aside, so not replaced either.
        const bool saved = ZetPrefs_SaveDeviceConfig("SN1", &c);
        ZetPrefs_DestroyDeviceConfig(&c);
        // Exits with 0 only if the strict load, the load of one device and the save all failed.
        _exit(prefs || loaded || saved ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "a loader waited on a FIFO";
    EXPECT_EQ(0, WEXITSTATUS(status));
    // The refused save must have left the FIFO where it was.
    EXPECT_TRUE(std::filesystem::is_fifo(UserFile(kXml)));
}

}  // namespace
