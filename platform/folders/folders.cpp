// Preferences folders on the XDG base directories: lookup of the system-wide
// and the user folder, creation of the user folder on demand, test override.
#include "platform/folders/folders.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Guards the two override strings below, which all threads share. The tThread variables need no
// lock, since each thread has its own copy.
std::mutex gLock;
std::string gLocalOverride;
std::string gUserOverride;

// FOLDERS_SetThreadUser: the user folder of another user for this thread.
thread_local bool tThreadUser = false;
thread_local std::string tThreadUserFolder;

// Stops at one character, so "/" stays "/" while "/cfg//" becomes "/cfg".
std::string TrimSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The home folder of a user from the password database, or "".
std::string PasswdHome(uid_t uid) {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the system states no limit, so a fixed size takes its place.
    std::vector<char> buffer(size > 0 ? size_t(size) : 16384);
    passwd entry;
    passwd* result = nullptr;
    // A uid without an entry still returns 0 but leaves result null, so both are tested. pw_dir
    // points into buffer and is copied into the returned string before buffer goes away.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0] == '/')
        return result->pw_dir;
    return {};
}

std::string HomeFolder() {
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return home;
    return PasswdHome(getuid());
}

std::string LocalFolder() {
    {
        // The lock covers only the test and the copy; the block ends before the environment is
        // read.
        std::lock_guard lock(gLock);
        if (!gLocalOverride.empty()) return gLocalOverride;
    }
    const char* dirs = std::getenv("XDG_CONFIG_DIRS");
    if (dirs) {
        // The first absolute entry; relative entries are invalid and skipped.
        const char* p = dirs;
        while (*p) {
            const char* end = std::strchr(p, ':');
            // The last entry has no colon after it and runs to the end of the string. With
            // "relative:/opt/b/" the first pass skips "relative" and the second returns "/opt/b".
            std::string entry(p, end ? size_t(end - p) : std::strlen(p));
            if (!entry.empty() && entry[0] == '/') return TrimSlashes(entry);
            if (!end) break;
            p = end + 1;
        }
    }
    return "/etc/xdg";
}

std::string UserFolder() {
    {
        std::lock_guard lock(gLock);
        if (!gUserOverride.empty()) return gUserOverride;
    }
    // Comes after the override and before the environment, which gives the order of precedence:
    // override, thread user, XDG_CONFIG_HOME, home folder.
    if (tThreadUser) return tThreadUserFolder;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return TrimSlashes(config);
    std::string home = HomeFolder();
    if (home.empty()) return {};
    return TrimSlashes(home) + "/.config";
}

bool IsFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0700 for what is created.
bool MakeFolders(const std::string& path) {
    if (IsFolder(path)) return true;
    // Starts at 1 to pass over the leading '/'. For "/a/b" the cuts fall at 2 and 4, making "/a"
    // and then "/a/b".
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        std::string part = path.substr(0, i);
        // EEXIST is expected for parents already there, but it is also what a plain file gives, so
        // the closing IsFolder decides.
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return IsFolder(path);
}

char* Put(const std::string& text, char* buffer, size_t size) {
    // The extra byte is the terminator: "/cfg" needs a size of 5. Text that does not fit is
    // refused whole, never cut short.
    if (!buffer || text.size() + 1 > size) return nullptr;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return buffer;
}

// An empty string stands for every failure here, and both public getters turn it into NULL.
std::string Folder(int domain, bool create) {
    if (domain == FOLDERS_LOCAL_DOMAIN) return LocalFolder();
    if (domain != FOLDERS_USER_DOMAIN) return {};
    std::string folder = UserFolder();
    if (folder.empty()) return {};
    if (create && !MakeFolders(folder)) return {};
    if (create && !IsFolder(folder)) return {};
    return folder;
}

}  // namespace

char* FOLDERS_GetPreferences(int domain, bool create, char* buffer, size_t size) {
    std::string folder = Folder(domain, create);
    if (folder.empty()) return nullptr;
    return Put(folder, buffer, size);
}

char* FOLDERS_GetPreferencesFile(int domain, bool create, const char* fileName, char* buffer, size_t size) {
    if (!fileName || !fileName[0] || std::strchr(fileName, '/')) return nullptr;
    std::string folder = Folder(domain, create);
    if (folder.empty()) return nullptr;
    // The root folder already ends in '/', the one case TrimSlashes leaves so.
    if (folder != "/") folder += '/';
    return Put(folder + fileName, buffer, size);
}

void FOLDERS_SetPreferences(const char* localFolder, const char* userFolder) {
    std::lock_guard lock(gLock);
    // A relative path counts like NULL: it stores the empty string, which LocalFolder and
    // UserFolder read as no override.
    gLocalOverride = localFolder && localFolder[0] == '/' ? TrimSlashes(localFolder) : std::string();
    gUserOverride = userFolder && userFolder[0] == '/' ? TrimSlashes(userFolder) : std::string();
}

bool FOLDERS_SetThreadUser(uid_t uid) {
    if (uid == geteuid()) {
        tThreadUser = false;
        tThreadUserFolder.clear();
        return true;
    }
    std::string home = PasswdHome(uid);
    if (home.empty()) return false;
    home = TrimSlashes(home);
    // A home of "/" is dropped to an empty string first, giving "/.config" and not "//.config".
    tThreadUserFolder = (home == "/" ? std::string() : home) + "/.config";
    tThreadUser = true;
    return true;
}

void FOLDERS_ClearThreadUser() {
    tThreadUser = false;
    tThreadUserFolder.clear();
}
