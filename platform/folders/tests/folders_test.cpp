// Preferences folder tests: the XDG mapping from a table of environments,
// creation of the user folder on demand, the override, and refusals.
#include "platform/folders/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tobra/tests/test_names.h"

namespace fs = std::filesystem;

namespace {

// Saves the variables the lookup reads and puts them back afterwards.
class FoldersEnv : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kNames) {
            const char* v = std::getenv(name);
            // An unset variable is kept as nullopt, apart from one set to an empty string, so that
            // TearDown can restore either state exactly.
            saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        // Parameterized tests have a '/' in their name, which would otherwise add a level to the
        // temporary path.
        for (char& c : name)
            if (c == '/') c = '-';
        // The process id and the test name keep test processes running at the same time out of
        // each other's folders.
        temp_ = fs::temp_directory_path() / ("halcyx-folders-" + std::to_string(getpid()) + "-" + name);
        fs::remove_all(temp_);
        fs::create_directories(temp_);
        // The override is shared by the whole process and wins over the environment, so one left
        // set would hide the variables a test sets.
        FOLDERS_SetPreferences(nullptr, nullptr);
    }
    void TearDown() override {
        for (size_t i = 0; i < std::size(kNames); ++i) {
            if (saved_[i]) setenv(kNames[i], saved_[i]->c_str(), 1);
            else unsetenv(kNames[i]);
        }
        FOLDERS_SetPreferences(nullptr, nullptr);
        fs::remove_all(temp_);
    }
    static void Set(const char* name, const char* value) {
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // Turns a NULL result into the text "<null>", because a std::string must not be built from a
    // null pointer. The marker cannot be mistaken for a folder, as those start with '/'.
    static std::string Get(int domain, bool create = false) {
        char buffer[4096];
        const char* p = FOLDERS_GetPreferences(domain, create, buffer, sizeof buffer);
        return p ? p : "<null>";
    }

    // saved_ runs parallel to this array: entry i holds the former value of kNames[i]. A variable
    // that a test changes has to be listed here to be restored.
    static constexpr const char* kNames[] = {"XDG_CONFIG_DIRS", "XDG_CONFIG_HOME", "HOME"};
    std::vector<std::optional<std::string>> saved_;
    fs::path temp_;
};

// One row of the table: three variables going in, the two folders expected out. A null variable is
// unset, while "" is set but empty.
struct MappingCase {
    const char* name;
    const char* configDirs;  // NULL: unset
    const char* configHome;
    const char* home;
    const char* local;
    const char* user;  // "<passwd>/.config": the home folder of the user database
};

// GoogleTest finds this overload through the argument's type and uses it to describe the parameter
// when a case fails.
void PrintTo(const MappingCase& c, std::ostream* os) {
    *os << "XDG_CONFIG_DIRS " << test_names::Quoted(c.configDirs) << ", XDG_CONFIG_HOME "
        << test_names::Quoted(c.configHome) << ", HOME " << test_names::Quoted(c.home);
}

class FoldersMapping : public FoldersEnv, public testing::WithParamInterface<MappingCase> {};

TEST_P(FoldersMapping, FollowsTheXdgBaseDirectories) {
    const MappingCase& c = GetParam();
    // All three are set or unset in every case, so nothing from the developer's own environment
    // reaches the lookup.
    Set("XDG_CONFIG_DIRS", c.configDirs);
    Set("XDG_CONFIG_HOME", c.configHome);
    Set("HOME", c.home);
    EXPECT_EQ(Get(FOLDERS_LOCAL_DOMAIN), c.local);
    std::string user = c.user;
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (user.rfind("<passwd>", 0) == 0) {
        passwd* pw = getpwuid(getuid());
        ASSERT_NE(pw, nullptr);
        // The marker "<passwd>" is 8 characters long, so substr(8) leaves "/.config" to follow the
        // real home folder.
        user = std::string(pw->pw_dir) + user.substr(8);
    }
    EXPECT_EQ(Get(FOLDERS_USER_DOMAIN), user);
}

// The rows cover each fallback in turn. In "::" all entries are empty, so the scan runs out and
// gives /etc/xdg; a relative XDG_CONFIG_HOME falls through to HOME, and a relative HOME to the
// password database.
INSTANTIATE_TEST_SUITE_P(
    Table, FoldersMapping,
    testing::Values(MappingCase{"DefaultsUnderHome", nullptr, nullptr, "/home/u", "/etc/xdg", "/home/u/.config"},
                    MappingCase{"EmptyVariablesCountAsUnset", "", "", "/home/u/", "/etc/xdg", "/home/u/.config"},
                    MappingCase{"FirstSystemFolderAndConfigHome", "/opt/a:/opt/b", "/cfg", "/home/u", "/opt/a", "/cfg"},
                    MappingCase{"RelativeFoldersSkippedAndSlashesTrimmed",
                                "relative:/opt/b/", "/cfg/", "/home/u", "/opt/b", "/cfg"},
                    MappingCase{"NoAbsoluteFolderGivesTheDefaults",
                                "::", "relative", "/home/u", "/etc/xdg", "/home/u/.config"},
                    MappingCase{"NoHomeTakesTheUserDatabase",
                                "/etc/xdg", nullptr, nullptr, "/etc/xdg", "<passwd>/.config"},
                    MappingCase{"RelativeHomeTakesTheUserDatabase",
                                "/etc/xdg", nullptr, "relative/home", "/etc/xdg", "<passwd>/.config"}),
    test_names::ByName());

TEST_F(FoldersEnv, UserFolderIsCreatedOnDemandWithPrivateMode) {
    // Two missing levels, so that creating the parent is tested as well as the folder itself.
    const fs::path user = temp_ / "deep" / "config";
    Set("XDG_CONFIG_HOME", user.c_str());
    EXPECT_EQ(Get(FOLDERS_USER_DOMAIN, false), user.string());
    // A lookup without create must leave the disk untouched.
    EXPECT_FALSE(fs::exists(user));
    EXPECT_EQ(Get(FOLDERS_USER_DOMAIN, true), user.string());
    ASSERT_TRUE(fs::is_directory(user));
    struct stat st;
    ASSERT_EQ(stat(user.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(Get(FOLDERS_USER_DOMAIN, true), user.string());  // existing: fine
}

TEST_F(FoldersEnv, LocalFolderIsNeverCreated) {
    const fs::path local = temp_ / "system";
    Set("XDG_CONFIG_DIRS", local.c_str());
    // create is passed as true on purpose: the path still comes back although nothing exists
    // there.
    EXPECT_EQ(Get(FOLDERS_LOCAL_DOMAIN, true), local.string());
    EXPECT_FALSE(fs::exists(local));
}

TEST_F(FoldersEnv, UserPathThatIsAFileCannotBeCreated) {
    const fs::path file = temp_ / "file";
    { FILE* f = std::fopen(file.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    Set("XDG_CONFIG_HOME", file.c_str());
    // mkdir on the file fails with EEXIST, which MakeFolders lets pass; its last IsFolder check
    // then refuses the path.
    EXPECT_EQ(Get(FOLDERS_USER_DOMAIN, true), "<null>");
}

TEST_F(FoldersEnv, FileNameJoinsTheFolder) {
    Set("XDG_CONFIG_HOME", (temp_ / "u").c_str());
    Set("XDG_CONFIG_DIRS", (temp_ / "s").c_str());
    char buffer[4096];
    // With create set, this also makes the folder "u", but not the file named in it.
    ASSERT_NE(FOLDERS_GetPreferencesFile(FOLDERS_USER_DOMAIN, true, "com.norvane.Halcyx.Device.prefs.xml", buffer,
                                         sizeof buffer),
              nullptr);
    EXPECT_EQ(std::string(buffer), (temp_ / "u" / "com.norvane.Halcyx.Device.prefs.xml").string());
    // The system folder "s" does not exist, and the joined path is returned all the same.
    ASSERT_NE(FOLDERS_GetPreferencesFile(FOLDERS_LOCAL_DOMAIN, false, "com.norvane.Halcyx.Device.prefs", buffer,
                                         sizeof buffer),
              nullptr);
    EXPECT_EQ(std::string(buffer), (temp_ / "s" / "com.norvane.Halcyx.Device.prefs").string());
}

TEST_F(FoldersEnv, BadNamesAndSmallBuffersAreRefused) {
    Set("XDG_CONFIG_HOME", "/cfg");
    char buffer[4096];
    EXPECT_EQ(FOLDERS_GetPreferencesFile(FOLDERS_USER_DOMAIN, false, nullptr, buffer, sizeof buffer), nullptr);
    EXPECT_EQ(FOLDERS_GetPreferencesFile(FOLDERS_USER_DOMAIN, false, "", buffer, sizeof buffer), nullptr);
    // The '/' is what gets this name refused, so a name cannot lead out of the folder.
    EXPECT_EQ(FOLDERS_GetPreferencesFile(FOLDERS_USER_DOMAIN, false, "../x", buffer, sizeof buffer), nullptr);
    EXPECT_EQ(FOLDERS_GetPreferences(FOLDERS_USER_DOMAIN, false, buffer, 4), nullptr);  // "/cfg" needs 5
    EXPECT_NE(FOLDERS_GetPreferences(FOLDERS_USER_DOMAIN, false, buffer, 5), nullptr);
    // "/cfg/a" has 6 characters and needs 7 bytes with the terminator, so a size of 6 is one
    // short.
    EXPECT_EQ(FOLDERS_GetPreferencesFile(FOLDERS_USER_DOMAIN, false, "a", buffer, 6), nullptr);  // "/cfg/a"
    // 7 is neither of the two domains.
    EXPECT_EQ(FOLDERS_GetPreferences(7, false, buffer, sizeof buffer), nullptr);
    EXPECT_EQ(FOLDERS_GetPreferences(FOLDERS_USER_DOMAIN, false, nullptr, 100), nullptr);
}

TEST_F(FoldersEnv, OverrideWinsOverTheEnvironmentUntilCleared) {
    Set("XDG_CONFIG_HOME", "/cfg");
    Set("XDG_CONFIG_DIRS", "/sys-cfg");
    // The user path ends in '/', which the override trims just as the environment lookup does.
    FOLDERS_SetPreferences((temp_ / "s").c_str(), (temp_ / "u/").c_str());
    EXPECT_EQ(Get(FOLDERS_LOCAL_DOMAIN), (temp_ / "s").string());
    EXPECT_EQ(Get(FOLDERS_USER_DOMAIN), (temp_ / "u").string());
    FOLDERS_SetPreferences(nullptr, nullptr);
    EXPECT_EQ(Get(FOLDERS_LOCAL_DOMAIN), "/sys-cfg");
    EXPECT_EQ(Get(FOLDERS_USER_DOMAIN), "/cfg");
}

// A service serving another user finds that user's folder in the password
// database, on the calling thread only; its own user keeps the environment.
TEST_F(FoldersEnv, ThreadUserTakesAnotherUsersHomeOnThatThreadOnly) {
    Set("XDG_CONFIG_HOME", "/cfg");
    Set("XDG_CONFIG_DIRS", "/sys-cfg");
    // Picks a uid that differs from the effective one, since FOLDERS_SetThreadUser treats that one
    // as the process's own user.
    uid_t other = geteuid() == 0 ? 65534 : 0;
    passwd* pw = getpwuid(other);
    // Without an absolute home folder FOLDERS_SetThreadUser would return false, leaving nothing to
    // test on this system.
    if (!pw || !pw->pw_dir || pw->pw_dir[0] != '/') GTEST_SKIP() << "no home folder for uid " << other;
    const std::string home = std::string(pw->pw_dir) == "/" ? std::string() : std::string(pw->pw_dir);
    ASSERT_TRUE(FOLDERS_SetThreadUser(other));
    EXPECT_EQ(Get(FOLDERS_USER_DOMAIN), home + "/.config");
    // The thread user affects only the user domain.
    EXPECT_EQ(Get(FOLDERS_LOCAL_DOMAIN), "/sys-cfg");
    std::string elsewhere;
    // join returns only once the other thread is done, so elsewhere can then be read without a
    // lock. That thread never set a user and gets the environment's folder.
    std::thread([&] { elsewhere = Get(FOLDERS_USER_DOMAIN); }).join();
    EXPECT_EQ(elsewhere, "/cfg");
    // The override is looked at before the thread user, so it wins even while one is set.
    FOLDERS_SetPreferences(nullptr, (temp_ / "u").c_str());
    EXPECT_EQ(Get(FOLDERS_USER_DOMAIN), (temp_ / "u").string());
    FOLDERS_SetPreferences(nullptr, nullptr);
    // Naming the effective user clears the thread's setting, the same end state as
    // FOLDERS_ClearThreadUser.
    ASSERT_TRUE(FOLDERS_SetThreadUser(geteuid()));
    EXPECT_EQ(Get(FOLDERS_USER_DOMAIN), "/cfg");
    // Set again so that the clearing call below has something to undo.
    ASSERT_TRUE(FOLDERS_SetThreadUser(other));
    FOLDERS_ClearThreadUser();
    EXPECT_EQ(Get(FOLDERS_USER_DOMAIN), "/cfg");
}

}  // namespace
