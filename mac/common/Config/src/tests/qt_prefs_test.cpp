// QuickTime-source preference tests: parameters and defaults, remembered
// grabbers, the property file's keys and range checks, and loading and saving
// in temporary Preferences folders.
#include "mac/common/Config/src/ZetQuickTimePrefsFile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/folders/folders.h"
#include "tobra/s_file.h"
#include "tobra/s_lib.h"
#include "tobra/tests/test_names.h"

namespace fs = std::filesystem;

namespace {

// The safe save draws temporary names from the library's random numbers.
class LibraryEnvironment : public testing::Environment {
public:
    // Runs once before the first test, so each test below can rely on the library being up without
    // starting it itself.
    void SetUp() override { TOBRA_Init(); }
    void TearDown() override { TOBRA_Shutdown(); }
};
// The pointer exists only so that registration runs during static initialization, before the tests
// start. GoogleTest takes ownership of the environment and deletes it, so nothing here may.
const testing::Environment* const kLibrary = testing::AddGlobalTestEnvironment(new LibraryEnvironment);

// The same name is used in the system and the user folder. The folder tests place files under it
// by hand, so it has to match the name the loader and the saver use.
const char* const kFileName = "com.norvane.Halcyx.QuickTime.prefs";

// A file that can't be opened gives an empty string, not an error, so a caller that cares must
// check that the file exists.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the parent folders first because the user folder of the fixture doesn't exist until
// something makes it. The stream is a temporary, so it is flushed and closed when the statement
// ends and a loader called next sees the whole text.
void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Reads text through the property reader on top of prefs.
int ReadFrom(ZetPrefsQT* prefs, const std::string& text) {
    // The length leaves out the terminating null. The text outlives the memory file, which is
    // closed before the return.
    File* in = FILE_MemIn(text.data(), text.size());
    int r = ZetPrefsQTProp_Read(prefs, in);
    FILE_Close(in);
    return r;
}

// Saves with a null format, which must yield the same property text that the key tests search for.
// The process id in the name keeps test programs running side by side from overwriting each
// other's file. EXPECT is used because ASSERT needs a function that returns void.
std::string WriteToText(const ZetPrefsQT* prefs) {
    const fs::path path = fs::temp_directory_path() / ("halcyx-qt-write-" + std::to_string(getpid()));
    EXPECT_EQ(ZetPrefsQT_SaveTo(prefs, path.c_str(), nullptr), 1);
    std::string text = ReadText(path);
    fs::remove(path);
    return text;
}

// ---- Parameters ------------------------------------------------------------------------------

TEST(QtPrefsParams, DefaultsAreThoseOfTheVideoSources) {
    // These values are what later tests fall back on: an ignored key must leave, for example,
    // width 1024, scale mode 8 or frame rate 2997 in place.
    ZetPrefsQTParams p;
    ZetPrefsQT_InitParams(&p);
    EXPECT_EQ(p.defaultRes.width, 1024);
    EXPECT_EQ(p.defaultRes.height, 768);
    EXPECT_EQ(p.fixedRes.width, 1024);
    EXPECT_EQ(p.fixedRes.height, 768);
    EXPECT_EQ(p.resPolicy, 1);
    EXPECT_EQ(p.scaleMode, 8);
    EXPECT_EQ(p.rotationMode, 0);
    EXPECT_EQ(p.defaultFormat, 1);
    EXPECT_EQ(p.defaultFrameRate, 2997);
    EXPECT_EQ(p.networkTimeout, 5000);
    EXPECT_EQ(p.forceDefaultFormat, 0);
    EXPECT_EQ(p.noSignalImagePath, nullptr);
    EXPECT_EQ(p.scaleNoSignalImage, 1);
}

TEST(QtPrefsParams, NoSignalPathIsCopiedKeptWhenEqualAndFreedByNull) {
    ZetPrefsQTParams p;
    ZetPrefsQT_InitParams(&p);
    std::string path = "/pictures/none.png";
    ASSERT_EQ(ZetPrefsQT_SetNoSignalImagePath(&p, path.c_str()), 1);
    // The stored pointer must differ from the caller's: the parameters own a copy, so the caller's
    // string may change or go away.
    ASSERT_NE(p.noSignalImagePath, path.c_str());
    EXPECT_STREQ(p.noSignalImagePath, "/pictures/none.png");
    const char* before = p.noSignalImagePath;
    EXPECT_EQ(ZetPrefsQT_SetNoSignalImagePath(&p, "/pictures/none.png"), 1);
    // Setting an equal path keeps the very same allocation, so a pointer fetched earlier stays
    // valid in this case. A different path replaces the string, and null releases it.
    EXPECT_EQ(p.noSignalImagePath, before);
    EXPECT_EQ(ZetPrefsQT_SetNoSignalImagePath(&p, "/other.png"), 1);
    EXPECT_STREQ(p.noSignalImagePath, "/other.png");
    EXPECT_EQ(ZetPrefsQT_SetNoSignalImagePath(&p, nullptr), 1);
    EXPECT_EQ(p.noSignalImagePath, nullptr);
    ZetPrefsQT_SetNoSignalImagePath(&p, "/x");
    // Reset has to clear the owned path too, not only restore the numbers.
    ZetPrefsQT_ResetParams(&p);
    EXPECT_EQ(p.noSignalImagePath, nullptr);
    EXPECT_EQ(ZetPrefsQT_SetNoSignalImagePath(nullptr, "/x"), 0);
}

TEST(QtPrefsParams, CopyTakesEveryFieldAndOwnPath) {
    ZetPrefsQTParams src, dst;
    ZetPrefsQT_InitParams(&src);
    ZetPrefsQT_InitParams(&dst);
    // Each value set here differs from its default, so a field that the copy forgot would still
    // hold the default in dst and fail the comparison below.
    src.defaultRes = {640, 480};
    src.fixedRes = {800, 600};
    src.resPolicy = 2;
    src.scaleMode = 13;
    src.rotationMode = 3;
    src.defaultFormat = 2;
    src.defaultFrameRate = 6000;
    src.networkTimeout = 1234;
    src.forceDefaultFormat = 1;
    src.scaleNoSignalImage = 0;
    ZetPrefsQT_SetNoSignalImagePath(&src, "/a.png");
    // The destination starts with a path of its own, so the copy has to replace an existing string
    // and not just fill an empty pointer.
    ZetPrefsQT_SetNoSignalImagePath(&dst, "/old.png");
    ASSERT_EQ(ZetPrefsQT_CopyParams(&dst, &src), 1);
    EXPECT_NE(dst.noSignalImagePath, src.noSignalImagePath);
    EXPECT_STREQ(dst.noSignalImagePath, "/a.png");
    // These are shallow copies made for a bytewise comparison. The path pointers are cleared
    // because they must differ by design, and they were compared as text above. The strings still
    // belong to src and dst, so a and b must not be destroyed.
    ZetPrefsQTParams a = dst, b = src;
    a.noSignalImagePath = b.noSignalImagePath = nullptr;
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(ZetPrefsQT_CopyParams(nullptr, &src), 0);
    EXPECT_EQ(ZetPrefsQT_CopyParams(&dst, nullptr), 0);
    // Copying onto itself counts as success. The source and destination path are then the same
    // string, which the copy must not release before reading it.
    EXPECT_EQ(ZetPrefsQT_CopyParams(&dst, &dst), 1);
    ZetPrefsQT_DestroyParams(&src);
    ZetPrefsQT_DestroyParams(&dst);
}

// ---- Remembered grabbers -----------------------------------------------------------------------

int gFreed = 0;
// Releases only what the owner hung on the entry. The entry itself belongs to the preferences and
// is not deleted here. The context must be an int from new, as the removal test allocates it.
void CountFree(ZetPrefsQTNetGrab* entry) {
    ++gFreed;
    delete static_cast<int*>(entry->context);
}

TEST(QtPrefsNetGrab, EntriesKeepInsertionOrderAndNamesAreUnique) {
    ZetPrefsQT* prefs = ZetPrefsQT_Create();
    ASSERT_NE(prefs, nullptr);
    ZetPrefsQTNetGrab* alpha = ZetPrefsQT_NetGrabAdd(prefs, "alpha");
    ZetPrefsQTNetGrab* beta = ZetPrefsQT_NetGrabAdd(prefs, "beta");
    ASSERT_NE(alpha, nullptr);
    ASSERT_NE(beta, nullptr);
    EXPECT_EQ(alpha->address, 0u);
    EXPECT_EQ(alpha->port, 0);
    EXPECT_EQ(alpha->context, nullptr);
    EXPECT_EQ(alpha->free, nullptr);
    // Adding a name that is already there returns the existing entry and leaves the count at 2.
    // The pointer is also unchanged after beta was added, so callers may hold entry pointers
    // across later additions.
    EXPECT_EQ(ZetPrefsQT_NetGrabAdd(prefs, "alpha"), alpha);
    EXPECT_EQ(ZetPrefsQT_NetGrabCount(prefs), 2);
    EXPECT_EQ(ZetPrefsQT_NetGrabAt(prefs, 0), alpha);
    EXPECT_EQ(ZetPrefsQT_NetGrabAt(prefs, 1), beta);
    // An index equal to the count, or a negative one, gives null, so a loop may run until null.
    EXPECT_EQ(ZetPrefsQT_NetGrabAt(prefs, 2), nullptr);
    EXPECT_EQ(ZetPrefsQT_NetGrabAt(prefs, -1), nullptr);
    EXPECT_EQ(ZetPrefsQT_NetGrabGet(prefs, "beta"), beta);
    EXPECT_EQ(ZetPrefsQT_NetGrabGet(prefs, "gamma"), nullptr);
    ZetPrefsQT_Delete(prefs);
    // Deleting null is allowed, which lets callers clean up without a check.
    ZetPrefsQT_Delete(nullptr);
}

TEST(QtPrefsNetGrab, NameOf32CharactersCannotBeAdded) {
    ZetPrefsQT* prefs = ZetPrefsQT_Create();
    // The longest accepted name has 31 characters. The temporary string lives until the end of the
    // statement, long enough for the call.
    EXPECT_EQ(ZetPrefsQT_NetGrabAdd(prefs, std::string(32, 'n').c_str()), nullptr);
    EXPECT_NE(ZetPrefsQT_NetGrabAdd(prefs, std::string(31, 'n').c_str()), nullptr);
    EXPECT_EQ(ZetPrefsQT_NetGrabAdd(prefs, ""), nullptr);
    EXPECT_EQ(ZetPrefsQT_NetGrabAdd(prefs, nullptr), nullptr);
    // Only the 31-character name was stored, so the three refused additions left no partly filled
    // entry behind.
    EXPECT_EQ(ZetPrefsQT_NetGrabCount(prefs), 1);
    ZetPrefsQT_Delete(prefs);
}

TEST(QtPrefsNetGrab, RemovalRunsTheOwnersFreeCallback) {
    // The counter is shared by the whole program, so it is reset here to make the totals below
    // independent of what ran before.
    gFreed = 0;
    ZetPrefsQT* prefs = ZetPrefsQT_Create();
    for (const char* name : {"a", "b", "c", "d"}) {
        ZetPrefsQTNetGrab* e = ZetPrefsQT_NetGrabAdd(prefs, name);
        e->context = new int(1);
        e->free = CountFree;
    }
    // Index 1 is b, and the entries after it move down, leaving a, c, d. Removing c by name then
    // leaves a and d, in their old order.
    EXPECT_EQ(ZetPrefsQT_NetGrabDeleteAt(prefs, 1), 1);  // b
    EXPECT_EQ(gFreed, 1);
    EXPECT_EQ(ZetPrefsQT_NetGrabDelete(prefs, "c"), 1);
    // A second removal finds nothing and returns 0. Like the index out of range below, it must not
    // run the callback, so the counter stays at 2.
    EXPECT_EQ(ZetPrefsQT_NetGrabDelete(prefs, "c"), 0);
    EXPECT_EQ(ZetPrefsQT_NetGrabDeleteAt(prefs, 5), 0);
    EXPECT_EQ(gFreed, 2);
    ASSERT_EQ(ZetPrefsQT_NetGrabCount(prefs), 2);
    EXPECT_STREQ(ZetPrefsQT_NetGrabAt(prefs, 0)->name, "a");
    EXPECT_STREQ(ZetPrefsQT_NetGrabAt(prefs, 1)->name, "d");
    // Reset releases the two entries left, taking the counter from 2 to 4, and the object stays
    // usable: the entry added next is the fifth, released by the final delete.
    ZetPrefsQT_Reset(prefs);
    EXPECT_EQ(gFreed, 4);
    EXPECT_EQ(ZetPrefsQT_NetGrabCount(prefs), 0);
    ZetPrefsQTNetGrab* e = ZetPrefsQT_NetGrabAdd(prefs, "e");
    e->context = new int(1);
    e->free = CountFree;
    ZetPrefsQT_Delete(prefs);
    EXPECT_EQ(gFreed, 5);
}

TEST(QtPrefsNetGrab, ResetAndSetParams) {
    // Here the object lives on the stack, so it is paired with Init and Destroy instead of Create
    // and Delete.
    ZetPrefsQT prefs;
    ASSERT_EQ(ZetPrefsQT_Init(&prefs), 1);
    ZetPrefsQTParams p;
    ZetPrefsQT_InitParams(&p);
    p.scaleMode = 3;
    ZetPrefsQT_SetNoSignalImagePath(&p, "/p.png");
    // The preferences need their own copy of the path: the reset below releases theirs, and p's is
    // released separately at the end.
    ASSERT_EQ(ZetPrefsQT_SetParams(&prefs, &p), 1);
    EXPECT_EQ(ZetPrefsQT_Params(&prefs)->scaleMode, 3);
    EXPECT_STREQ(ZetPrefsQT_Params(&prefs)->noSignalImagePath, "/p.png");
    ZetPrefsQT_NetGrabAdd(&prefs, "x");
    ZetPrefsQT_Reset(&prefs);
    EXPECT_EQ(ZetPrefsQT_Params(&prefs)->scaleMode, 8);
    EXPECT_EQ(ZetPrefsQT_Params(&prefs)->noSignalImagePath, nullptr);
    EXPECT_EQ(ZetPrefsQT_NetGrabCount(&prefs), 0);
    EXPECT_EQ(ZetPrefsQT_Params(nullptr), nullptr);
    ZetPrefsQT_DestroyParams(&p);
    ZetPrefsQT_Destroy(&prefs);
}

// ---- Reading keys: accepted, clamped and ignored values ----------------------------------------

struct ReadCase {
    // The line has no newline, since the test adds it. The field function picks the one value the
    // line may change, and expected is that value after reading, which is the default when the
    // line is to be ignored.
    const char* line;
    std::function<int32_t(const ZetPrefsQTParams&)> field;
    int32_t expected;
};

// GoogleTest finds this function by argument lookup and uses it to print the parameter, so a
// failure shows the line and the expected number instead of raw bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << test_names::Quoted(c.line) << " -> " << c.expected; }

// "DefaultResWidthIsMinus8": the key without its "QuickTime." prefix, then the value.
std::string ReadCaseName(const testing::TestParamInfo<ReadCase>& info) {
    // The line is split at its first equals sign, so each case needs one.
    const std::string line = info.param.line;
    const size_t eq = line.find('=');
    std::string key = test_names::Words(line.substr(0, eq));
    if (key.rfind("QuickTime", 0) == 0) key.erase(0, 9);
    const std::string value = line.substr(eq + 1);
    // Test names may hold only letters, digits and underscores, so a leading minus sign is spelled
    // out rather than dropped. That keeps a negative value distinct from its positive counterpart.
    return key + "Is" + (value[0] == '-' ? "Minus" + test_names::Words(value.substr(1)) : test_names::Words(value));
}

class QtPrefsRead : public testing::TestWithParam<ReadCase> {};

TEST_P(QtPrefsRead, AppliesValuesInRangeAndIgnoresOthers) {
    const ReadCase& c = GetParam();
    ZetPrefsQT* prefs = ZetPrefsQT_Create();
    // Format 1 is both the initial value and what the word stands for. Starting from 0 tells an
    // applied word from an ignored line: "default" must give 1, while "defaults" and 3 must leave
    // the 0.
    prefs->params.defaultFormat = 0;  // so that "DEFAULT" shows
    // The read succeeds even when the value is out of range or not a number. Only that key is
    // ignored.
    ASSERT_EQ(ReadFrom(prefs, std::string(c.line) + "\n"), 1);
    EXPECT_EQ(c.field(prefs->params), c.expected) << c.line;
    ZetPrefsQT_Delete(prefs);
}

// These accessors must be defined before the case list, which copies them while the globals of
// this file are initialized in order.
auto DefW = [](const ZetPrefsQTParams& p) { return p.defaultRes.width; };
auto DefH = [](const ZetPrefsQTParams& p) { return p.defaultRes.height; };
auto FixW = [](const ZetPrefsQTParams& p) { return p.fixedRes.width; };
auto FixH = [](const ZetPrefsQTParams& p) { return p.fixedRes.height; };
auto Policy = [](const ZetPrefsQTParams& p) { return p.resPolicy; };
auto Scale = [](const ZetPrefsQTParams& p) { return p.scaleMode; };
auto Rotation = [](const ZetPrefsQTParams& p) { return p.rotationMode; };
auto Rate = [](const ZetPrefsQTParams& p) { return p.defaultFrameRate; };
auto Format = [](const ZetPrefsQTParams& p) { return p.defaultFormat; };
auto Force = [](const ZetPrefsQTParams& p) { return p.forceDefaultFormat; };
auto ScaleNoSignal = [](const ZetPrefsQTParams& p) { return p.scaleNoSignalImage; };
auto Timeout = [](const ZetPrefsQTParams& p) { return p.networkTimeout; };

// Widths are rounded down to a multiple of 4: 1023 gives 1020 and 1922 gives 1920, while 3 rounds
// to 0 and is refused like 0 itself. Heights are taken as they are, so 601 stays. The other cases
// sit on both sides of a limit: policy 0 to 2, scale mode 1 to 13, rotation up to 3, frame rate
// from 0. A flag accepts "true" or "false", but "yes please" and 7 leave it alone, and a network
// timeout in the file has no effect.
INSTANTIATE_TEST_SUITE_P(
    Keys, QtPrefsRead,
    testing::Values(ReadCase{"QuickTime.defaultRes.width=1023", DefW, 1020},
                    ReadCase{"QuickTime.defaultRes.width=0", DefW, 1024},
                    ReadCase{"QuickTime.defaultRes.width=-8", DefW, 1024},
                    ReadCase{"QuickTime.defaultRes.width=3", DefW, 1024},  // rounds to no width
                    ReadCase{"QuickTime.defaultRes.width=4", DefW, 4},
                    ReadCase{"QuickTime.defaultRes.width=wide", DefW, 1024},
                    ReadCase{"QuickTime.defaultRes.height=601", DefH, 601},
                    ReadCase{"QuickTime.defaultRes.height=0", DefH, 768},
                    ReadCase{"QuickTime.fixedRes.width=1922", FixW, 1920},
                    ReadCase{"QuickTime.fixedRes.width=0", FixW, 1024},
                    ReadCase{"QuickTime.fixedRes.height=1080", FixH, 1080},
                    ReadCase{"QuickTime.fixedRes.height=-1", FixH, 768},
                    ReadCase{"QuickTime.resPolicy=0", Policy, 0},
                    ReadCase{"QuickTime.resPolicy=2", Policy, 2},
                    ReadCase{"QuickTime.resPolicy=3", Policy, 1},
                    ReadCase{"QuickTime.resPolicy=-1", Policy, 1},
                    ReadCase{"QuickTime.scaleMode=0", Scale, 8},
                    ReadCase{"QuickTime.scaleMode=14", Scale, 8},
                    ReadCase{"QuickTime.scaleMode=1", Scale, 1},
                    ReadCase{"QuickTime.scaleMode=13", Scale, 13},
                    ReadCase{"QuickTime.rotationMode=3", Rotation, 3},
                    ReadCase{"QuickTime.rotationMode=4", Rotation, 0},
                    ReadCase{"QuickTime.defaultFrameRate=0", Rate, 0},
                    ReadCase{"QuickTime.defaultFrameRate=6000", Rate, 6000},
                    ReadCase{"QuickTime.defaultFrameRate=-1", Rate, 2997},
                    ReadCase{"QuickTime.defaultFormat=default", Format, 1},
                    ReadCase{"QuickTime.defaultFormat=DeFaUlT", Format, 1},
                    ReadCase{"QuickTime.defaultFormat=2", Format, 2},
                    ReadCase{"QuickTime.defaultFormat=3", Format, 0},
                    ReadCase{"QuickTime.defaultFormat=defaults", Format, 0},
                    ReadCase{"QuickTime.forceDefaultFormat=true", Force, 1},
                    ReadCase{"QuickTime.forceDefaultFormat=yes please", Force, 0},
                    ReadCase{"QuickTime.scaleNoSignalImage=false", ScaleNoSignal, 0},
                    ReadCase{"QuickTime.scaleNoSignalImage=7", ScaleNoSignal, 1},
                    ReadCase{"QuickTime.networkTimeout=10", Timeout, 5000}),
    ReadCaseName);

TEST(QtPrefsFile, UnreadablePropertiesGiveZeroAndChangeNothing) {
    ZetPrefsQT* prefs = ZetPrefsQT_Create();
    // The first two lines are valid, but the third has no separator and fails the whole text.
    // Nothing may be applied in that case, so the reader can't change the preferences line by line
    // before it knows that the rest is readable.
    EXPECT_EQ(ReadFrom(prefs, "QuickTime.scaleMode=3\nQuickFrosk.a.port=1\nno separator here\n"), 0);
    EXPECT_EQ(prefs->params.scaleMode, 8);
    EXPECT_EQ(ZetPrefsQT_NetGrabCount(prefs), 0);
    ZetPrefsQT_Delete(prefs);
}

TEST(QtPrefsFile, GrabberKeysFillEntriesAndSkipLongNames) {
    ZetPrefsQT* prefs = ZetPrefsQT_Create();
    const std::string longName(32, 'L');
    // Entries are created at the first key that names them, so beta comes before alpha. Its
    // address, two lines after alpha's first possible place, must find the same entry again and
    // not add a second one.
    ASSERT_EQ(ReadFrom(prefs, "QuickFrosk.beta.port=5557\n"
                              "QuickFrosk." + longName + ".port=1\n"
                              "QuickFrosk.alpha.address=2130706433\n"
                              "QuickFrosk.beta.address=2130706434\n"
                              "QuickFrosk.gamma.port=70000\n"),
              1);
    // Beta, alpha and gamma remain. The name of 32 characters is skipped without failing the read,
    // and gamma is kept even though its only value is refused: 70000 is above 65535, so its port
    // stays 0.
    ASSERT_EQ(ZetPrefsQT_NetGrabCount(prefs), 3);
    EXPECT_STREQ(ZetPrefsQT_NetGrabAt(prefs, 0)->name, "beta");
    EXPECT_EQ(ZetPrefsQT_NetGrabAt(prefs, 0)->port, 5557);
    EXPECT_EQ(ZetPrefsQT_NetGrabAt(prefs, 0)->address, 2130706434u);
    EXPECT_STREQ(ZetPrefsQT_NetGrabAt(prefs, 1)->name, "alpha");
    EXPECT_EQ(ZetPrefsQT_NetGrabAt(prefs, 1)->address, 2130706433u);
    EXPECT_EQ(ZetPrefsQT_NetGrabAt(prefs, 1)->port, 0);
    EXPECT_STREQ(ZetPrefsQT_NetGrabAt(prefs, 2)->name, "gamma");
    EXPECT_EQ(ZetPrefsQT_NetGrabAt(prefs, 2)->port, 0);  // out of range for a port
    ZetPrefsQT_Delete(prefs);
}

// ---- Writing ------------------------------------------------------------------------------------

TEST(QtPrefsFile, WritesKeysInTheirOrderWithDefaultWordAndGrabbers) {
    ZetPrefsQT* prefs = ZetPrefsQT_Create();
    ZetPrefsQTNetGrab* a = ZetPrefsQT_NetGrabAdd(prefs, "alpha");
    // The returned entry is the live one inside the preferences, so writing to its fields is all
    // it takes to have them saved.
    a->address = 2130706433;
    a->port = 5557;
    ZetPrefsQTNetGrab* b = ZetPrefsQT_NetGrabAdd(prefs, "beta");
    b->address = 1;
    b->port = 2;
    const std::string text = WriteToText(prefs);
    const char* keys[] = {"QuickTime.defaultRes.width", "QuickTime.defaultRes.height", "QuickTime.fixedRes.width",
                          "QuickTime.fixedRes.height", "QuickTime.resPolicy", "QuickTime.scaleMode",
                          "QuickTime.rotationMode", "QuickTime.defaultFrameRate", "QuickTime.defaultFormat",
                          "QuickTime.forceDefaultFormat", "QuickTime.scaleNoSignalImage",
                          "QuickFrosk.alpha.address", "QuickFrosk.alpha.port", "QuickFrosk.beta.address",
                          "QuickFrosk.beta.port"};
    // Each search starts just past the previous hit, so a key that is present but out of order is
    // not found and fails the test. A plain search from the start would only prove presence.
    size_t at = 0;
    for (const char* key : keys) {
        size_t found = text.find(std::string(key), at);
        ASSERT_NE(found, std::string::npos) << key << " in order in\n" << text;
        at = found + 1;
    }
    // An unset path writes no key at all, and the network timeout is not part of the file even
    // though it is a parameter.
    EXPECT_EQ(text.find("noSignalImagePath"), std::string::npos);
    EXPECT_EQ(text.find("networkTimeout"), std::string::npos);
    // Format 1 is written as a word, and the address as an unsigned decimal number. Format 2, set
    // below, must not produce the word.
    EXPECT_NE(text.find("DEFAULT"), std::string::npos);
    EXPECT_NE(text.find("2130706433"), std::string::npos);
    prefs->params.defaultFormat = 2;
    EXPECT_EQ(WriteToText(prefs).find("DEFAULT"), std::string::npos);
    ZetPrefsQT_Delete(prefs);
}

TEST(QtPrefsFile, EveryParameterAndGrabberRoundTrips) {
    ZetPrefsQT* out = ZetPrefsQT_Create();
    // Refers to the parameters inside the object, so the changes below need no SetParams. All
    // values differ from the defaults that the second object starts with, so a key lost on the way
    // shows up. The network timeout is left alone because it is not saved.
    ZetPrefsQTParams& p = out->params;
    p.defaultRes = {640, 480};
    p.fixedRes = {1920, 1080};
    p.resPolicy = 2;
    p.scaleMode = 13;
    p.rotationMode = 3;
    p.defaultFormat = 0;
    p.defaultFrameRate = 5994;
    p.forceDefaultFormat = 1;
    p.scaleNoSignalImage = 0;
    // The space, number sign, equals sign and colon could each be taken for property syntax. The
    // path must come back unchanged, so writer and reader have to agree on how to treat them. It
    // is set through the function because the object must own the string.
    ZetPrefsQT_SetNoSignalImagePath(&p, "/home/u/No Signal #1=a:b.png");
    // The name with dots gives keys such as QuickFrosk.S.N.1.port, so a reader can't take the name
    // to end at its first dot.
    const char* names[] = {"Z1A2", "alpha", "beta", "S.N.1", std::string(31, 'x').c_str()};
    // This string lives to the end of the test, so names[4] stays valid in both loops. At 31
    // characters it is the longest name that can be added.
    std::string longName(31, 'x');
    names[4] = longName.c_str();
    for (uint32_t i = 0; i < 5; ++i) {
        ZetPrefsQTNetGrab* e = ZetPrefsQT_NetGrabAdd(out, names[i]);
        ASSERT_NE(e, nullptr);
        // These addresses are above the largest signed 32-bit number, so they survive only if they
        // are written and read as unsigned. The first port is 65535, the top of the range, and the
        // others run from 5558 to 5561.
        e->address = 0xC0A80001u + i;
        e->port = uint16_t(i ? 5557 + i : 65535);
    }
    const fs::path path = fs::temp_directory_path() / ("halcyx-qt-rt-" + std::to_string(getpid()));
    // Names the property format explicitly, where the other save tests pass null.
    ASSERT_EQ(ZetPrefsQT_SaveTo(out, path.c_str(), &zetQTPrefsFormatProp), 1);
    ZetPrefsQT* in = ZetPrefsQT_Create();
    File* f = FILE_Open(path.c_str(), "r", nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ZetPrefsQTProp_Read(in, f), 1);
    FILE_Close(f);
    fs::remove(path);
    const ZetPrefsQTParams& q = in->params;
    EXPECT_EQ(q.defaultRes.width, 640);
    EXPECT_EQ(q.defaultRes.height, 480);
    EXPECT_EQ(q.fixedRes.width, 1920);
    EXPECT_EQ(q.fixedRes.height, 1080);
    EXPECT_EQ(q.resPolicy, 2);
    EXPECT_EQ(q.scaleMode, 13);
    EXPECT_EQ(q.rotationMode, 3);
    EXPECT_EQ(q.defaultFormat, 0);
    EXPECT_EQ(q.defaultFrameRate, 5994);
    EXPECT_EQ(q.forceDefaultFormat, 1);
    EXPECT_EQ(q.scaleNoSignalImage, 0);
    ASSERT_NE(q.noSignalImagePath, nullptr);
    EXPECT_STREQ(q.noSignalImagePath, "/home/u/No Signal #1=a:b.png");
    ASSERT_EQ(ZetPrefsQT_NetGrabCount(in), 5);
    for (int32_t i = 0; i < 5; ++i) {
        const ZetPrefsQTNetGrab* e = ZetPrefsQT_NetGrabAt(in, i);
        EXPECT_STREQ(e->name, names[i]);
        EXPECT_EQ(e->address, 0xC0A80001u + uint32_t(i));
        EXPECT_EQ(e->port, i ? 5557 + i : 65535);
    }
    ZetPrefsQT_Delete(in);
    ZetPrefsQT_Delete(out);
}

TEST(QtPrefsFile, NullPathIsRefused) {
    ZetPrefsQT* prefs = ZetPrefsQT_Create();
    // A null path or null preferences must give 0 instead of reaching the file system.
    EXPECT_EQ(ZetPrefsQT_SaveTo(prefs, nullptr, nullptr), 0);
    EXPECT_EQ(ZetPrefsQT_SaveTo(nullptr, "/tmp/x", nullptr), 0);
    ZetPrefsQT_Delete(prefs);
}

// ---- The Preferences folders ------------------------------------------------------------------

class QtPrefsFolders : public testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name give each test its own tree, even when several test
        // programs run at once. Anything left by an earlier run is removed before use.
        root_ = fs::temp_directory_path() / ("halcyx-qt-" + std::to_string(getpid()) + "-" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        local_ = root_ / "system";
        user_ = root_ / "user" / "config";
        // Only the system folder is created. The user folder stays absent on purpose, so a save
        // has to create it.
        fs::create_directories(local_);
        // From here on, loads and saves in this process use the temporary folders. It must come
        // before any such call, or a test would reach the real preferences.
        FOLDERS_SetPreferences(local_.c_str(), user_.c_str());
    }
    void TearDown() override {
        // The redirection ends before the tree is removed and before the path strings go away with
        // the fixture.
        FOLDERS_SetPreferences(nullptr, nullptr);
        fs::remove_all(root_);
    }
    fs::path root_, local_, user_;
};

TEST_F(QtPrefsFolders, UserFileOverridesSystemFileAndGrabbersMerge) {
    WriteText(local_ / kFileName,
              "QuickTime.scaleMode=3\nQuickTime.resPolicy=0\nQuickFrosk.alpha.address=1\nQuickFrosk.alpha.port=2\n");
    WriteText(user_ / kFileName, "QuickTime.scaleMode=5\nQuickFrosk.beta.port=7\nQuickFrosk.alpha.port=9\n");
    // The system file is read first and the user file on top of it. Scale mode goes from 3 to 5,
    // and policy 0 survives because the user file doesn't mention it. Alpha keeps address 1 from
    // the system file but gets port 9 from the user's, and beta is appended after it.
    ZetPrefsQT* prefs = ZetPrefsQT_Load(1);
    ASSERT_NE(prefs, nullptr);
    EXPECT_EQ(prefs->params.scaleMode, 5);
    EXPECT_EQ(prefs->params.resPolicy, 0);
    ASSERT_EQ(ZetPrefsQT_NetGrabCount(prefs), 2);
    EXPECT_STREQ(ZetPrefsQT_NetGrabAt(prefs, 0)->name, "alpha");
    EXPECT_EQ(ZetPrefsQT_NetGrabAt(prefs, 0)->address, 1u);
    EXPECT_EQ(ZetPrefsQT_NetGrabAt(prefs, 0)->port, 9);
    EXPECT_STREQ(ZetPrefsQT_NetGrabAt(prefs, 1)->name, "beta");
    ZetPrefsQT_Delete(prefs);
}

TEST_F(QtPrefsFolders, LoadResultSaysWhichFileWasRead) {
    ZetPrefsQT* prefs = ZetPrefsQT_Create();
    // With neither file present the result is 0. The steps below reuse the same object and add one
    // file at a time, so their order matters.
    EXPECT_EQ(ZetPrefsQT_LoadPrefs(prefs), 0);
    WriteText(user_ / kFileName, "QuickTime.scaleMode=5\n");
    EXPECT_EQ(ZetPrefsQT_LoadPrefs(prefs), 1);
    WriteText(user_ / kFileName, "broken line\n");
    // A file that exists but can't be parsed counts as not read.
    EXPECT_EQ(ZetPrefsQT_LoadPrefs(prefs), 0);
    WriteText(local_ / kFileName, "QuickTime.scaleMode=4\n");
    // The user file is still broken here. One readable file is enough for 1, and the value 4 comes
    // from the system file.
    EXPECT_EQ(ZetPrefsQT_LoadPrefs(prefs), 1);
    EXPECT_EQ(prefs->params.scaleMode, 4);
    ZetPrefsQT_Delete(prefs);
}

TEST_F(QtPrefsFolders, StrictLoadWithoutFilesIsNullOtherwiseDefaults) {
    // With 1 the caller is told by null that nothing was read. With 0 it gets an object with
    // defaults.
    EXPECT_EQ(ZetPrefsQT_Load(1), nullptr);
    ZetPrefsQT* prefs = ZetPrefsQT_Load(0);
    ASSERT_NE(prefs, nullptr);
    EXPECT_EQ(prefs->params.scaleMode, 8);
    EXPECT_EQ(ZetPrefsQT_NetGrabCount(prefs), 0);
    ZetPrefsQT_Delete(prefs);
    ZetPrefsQTParams p;
    ZetPrefsQT_InitParams(&p);
    p.scaleMode = 2;
    // The 2 set above is replaced by the default 8, so loading parameters does not keep the
    // caller's values when there is no file.
    ZetPrefsQT_LoadParams(&p);
    EXPECT_EQ(p.scaleMode, 8);
    ZetPrefsQT_DestroyParams(&p);
}

TEST_F(QtPrefsFolders, SaveCreatesTheUserFolderAndNeverTouchesTheSystemFile) {
    ZetPrefsQT* prefs = ZetPrefsQT_Create();
    prefs->params.rotationMode = 2;
    // The user folder doesn't exist yet, so the save must create both its levels.
    ASSERT_EQ(ZetPrefsQT_Save(prefs), 1);
    EXPECT_TRUE(fs::exists(user_ / kFileName));
    EXPECT_FALSE(fs::exists(local_ / kFileName));
    ZetPrefsQTParams p;
    ZetPrefsQT_InitParams(&p);
    ZetPrefsQT_LoadParams(&p);
    EXPECT_EQ(p.rotationMode, 2);
    ZetPrefsQT_DestroyParams(&p);
    ZetPrefsQT_Delete(prefs);
}

TEST_F(QtPrefsFolders, SavingParametersOnAFreshMachineCreatesTheFile) {
    ZetPrefsQTParams p;
    ZetPrefsQT_InitParams(&p);
    p.defaultFrameRate = 2500;
    // A file that doesn't exist is no obstacle to saving parameters, unlike one that exists but
    // can't be read, which makes the save fail.
    ASSERT_EQ(ZetPrefsQT_SaveParams(&p), 1);
    ASSERT_TRUE(fs::exists(user_ / kFileName));
    ZetPrefsQTParams back;
    ZetPrefsQT_InitParams(&back);
    ZetPrefsQT_LoadParams(&back);
    EXPECT_EQ(back.defaultFrameRate, 2500);
    ZetPrefsQT_DestroyParams(&p);
    ZetPrefsQT_DestroyParams(&back);
}

TEST_F(QtPrefsFolders, SavingParametersKeepsTheRememberedGrabbers) {
    WriteText(user_ / kFileName, "QuickTime.scaleMode=5\nQuickFrosk.alpha.address=10\nQuickFrosk.alpha.port=5557\n");
    ZetPrefsQTParams p;
    ZetPrefsQT_InitParams(&p);
    p.scaleMode = 6;
    // The caller passes parameters only, so the save must first read the file and carry its
    // grabbers over. Writing just the parameters would drop alpha.
    ASSERT_EQ(ZetPrefsQT_SaveParams(&p), 1);
    ZetPrefsQT* prefs = ZetPrefsQT_Load(1);
    ASSERT_NE(prefs, nullptr);
    EXPECT_EQ(prefs->params.scaleMode, 6);
    ASSERT_EQ(ZetPrefsQT_NetGrabCount(prefs), 1);
    EXPECT_EQ(ZetPrefsQT_NetGrabAt(prefs, 0)->port, 5557);
    ZetPrefsQT_Delete(prefs);
    ZetPrefsQT_DestroyParams(&p);
}

TEST_F(QtPrefsFolders, UnreadableUserFileIsNeverReplacedByParameterSave) {
    const std::string broken = "QuickFrosk.alpha.port=5557\nbroken line\n";
    WriteText(user_ / kFileName, broken);
    ZetPrefsQTParams p;
    ZetPrefsQT_InitParams(&p);
    // The first line holds a grabber that a rewrite would lose, because the broken second line
    // keeps the file from being read. The save therefore gives up with 0 and leaves the text
    // unchanged.
    EXPECT_EQ(ZetPrefsQT_SaveParams(&p), 0);
    EXPECT_EQ(ReadText(user_ / kFileName), broken);
    ZetPrefsQT_DestroyParams(&p);
}

TEST_F(QtPrefsFolders, NewFileIsForItsOwnerAloneAndAnOldOneKeepsItsMode) {
    // With this mask an ordinary new file would be readable by everyone. The owner-only mode
    // checked below must thus come from the save itself and not from the environment. The mask
    // belongs to the whole process, so the old one is put back at the end.
    const mode_t mask = umask(022);
    ZetPrefsQT* prefs = ZetPrefsQT_Create();
    ASSERT_NE(ZetPrefsQT_NetGrabAdd(prefs, "lab"), nullptr);
    ZetPrefsQT_NetGrabGet(prefs, "lab")->address = 0x7F000001u;
    ASSERT_EQ(ZetPrefsQT_Save(prefs), 1);
    const fs::path file = user_ / kFileName;
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // A mode the user chose stays through later saves.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The second save finds an existing file and must carry its mode over, not apply the
    // owner-only mode for new files again.
    ASSERT_EQ(ZetPrefsQT_Save(prefs), 1);
    EXPECT_EQ(fs::status(file).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ZetPrefsQT_Delete(prefs);
    umask(mask);
}

TEST_F(QtPrefsFolders, AFifoInPlaceOfTheFileIsNotWaitedOn) {
    // The fixture leaves the user folder out, and mkfifo doesn't create parents.
    fs::create_directories(user_);
    ASSERT_EQ(mkfifo((user_ / kFileName).c_str(), 0600), 0);
    // In a child bounded by an alarm: a loader that waits is killed, not hung.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The alarm's default action kills the child, so a blocked loader ends by a signal and the
        // exit check in the parent fails instead of hanging.
        alarm(10);
        ZetPrefsQT* prefs = ZetPrefsQT_Create();
        const int loaded = ZetPrefsQT_LoadPrefs(prefs);
        ZetPrefsQT_Delete(prefs);
        // Leaves without running the exit handlers or the rest of the tests in the child. The load
        // result travels back as the exit status, and 0 means that the FIFO was not counted as a
        // file read.
        _exit(loaded);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the loader waited on the FIFO";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Two programs saving at once: one saves the parameters 300 times (a
// read-modify-write), the other adds a remembered grabber 300 times (load,
// add, whole-file save). Every grabber added is in the file at the end.
TEST_F(QtPrefsFolders, ParameterSavesRacingGrabberSavesLoseNoGrabber) {
    constexpr int kRounds = 300;
    // Forks a child that plays one of the two programs, and returns its process id to the parent
    // at once so that both children run together.
    const auto run = [](const std::function<bool(int)>& round) {
        const pid_t pid = fork();
        if (pid == 0) {
            bool ok = true;
            // The round comes first in the expression, so it still runs after an earlier failure,
            // and a single failed round is enough for exit status 1.
            for (int r = 0; r < kRounds; r++) ok = round(r) && ok;
            _exit(ok ? 0 : 1);
        }
        return pid;
    };
    const pid_t params = run([](int r) {
        ZetPrefsQTParams p;
        ZetPrefsQT_InitParams(&p);
        // Alternates between two values so that successive saves write different parameters.
        p.scaleMode = r % 2 ? 5 : 6;
        const bool ok = ZetPrefsQT_SaveParams(&p) == 1;
        ZetPrefsQT_DestroyParams(&p);
        return ok;
    });
    const pid_t grabbers = run([](int r) {
        // Load with 0 is needed because the file may not exist in the first rounds. Each round
        // uses a new name, up to "grabber299", well under the length limit, so the expected total
        // equals the number of rounds.
        ZetPrefsQT* prefs = ZetPrefsQT_Load(0);
        const std::string name = "grabber" + std::to_string(r);
        ZetPrefsQTNetGrab* g = prefs ? ZetPrefsQT_NetGrabAdd(prefs, name.c_str()) : nullptr;
        if (g) g->port = 5557;
        const bool ok = g && ZetPrefsQT_Save(prefs) == 1;
        ZetPrefsQT_Delete(prefs);
        return ok;
    });
    // A failed fork gives -1. It is caught here, before waitpid, for which -1 would mean any
    // child.
    ASSERT_GT(params, 0);
    ASSERT_GT(grabbers, 0);
    for (pid_t pid : {params, grabbers}) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    ZetPrefsQT* prefs = ZetPrefsQT_Load(1);
    ASSERT_NE(prefs, nullptr);
    // The parameter program adds no grabbers, so the count must be exactly 300. If a parameter
    // save read the file, a grabber was then added, and the old content was written back, that
    // grabber would be gone and the count would be lower. The final scale mode is not checked,
    // since either program may write last.
    EXPECT_EQ(ZetPrefsQT_NetGrabCount(prefs), kRounds);
    ZetPrefsQT_Delete(prefs);
}

}  // namespace
