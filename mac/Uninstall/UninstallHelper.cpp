// The uninstaller's privileged helper (halcyx-uninstall-helper), installed
// root-owned and started once through platform/auth. It reads the package
// receipt of its own install (found from its own place, /proc/self/exe)
// itself, only when that receipt is root's and no one else could have
// written it or a folder above it, and serves the requests of
// UninstallCore.h, refusing every path the receipt does not list and every
// path through a symbolic link; tools run with an argument vector, never
// through a shell.
//
// The root it works on and the systemctl it runs are fixed, except when the
// helper was not started by pkexec (PKEXEC_UID unset: the caller is root
// already, or a test): then HALCYX_UNINSTALL_ROOT names another root (the
// helper must lie below it, and the receipt is found below it the same way)
// and HALCYX_SYSTEMCTL another systemctl.
#include "mac/Uninstall/UninstallCore.h"
#include "platform/auth/auth.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

struct Helper {
    std::string root = "/";
    std::string systemctl = "/usr/bin/systemctl";
    std::string receipt;                 // below the root, beginning with '/'
    std::set<std::string> files, dirs;  // absolute, as the uninstaller names them
};

// Splits "/a/b/c" into components; false for empty, "." or ".." parts.
bool Components(const std::string& path, std::vector<std::string>* parts)
{
    parts->clear();
    if (path.empty() || path[0] != '/') return false;
    size_t at = 1;
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(at, slash - at);
        if (part.empty() || part == "." || part == "..") return false;
        parts->push_back(part);
        at = slash + 1;
    }
    return !parts->empty();
}

// The folder holding `path` below the root, opened without following any
// link; -1 (errno ELOOP/ENOTDIR/...) otherwise. *last is the final name.
int OpenParent(const Helper& h, const std::string& path, std::string* last)
{
    std::vector<std::string> parts;
    if (!Components(path, &parts)) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(h.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; fd >= 0 && i + 1 < parts.size(); i++) {
        const int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int saved = errno;
        close(fd);
        fd = next;
        errno = saved;
    }
    *last = parts.back();
    return fd;
}

std::string Unlink(const Helper& h, const std::string& path, int flags)
{
    std::string last;
    const int fd = OpenParent(h, path, &last);
    if (fd < 0 && errno == ENOENT) return "ok gone";
    if (fd < 0) return errno == ELOOP || errno == ENOTDIR ? "refused link in path" : "failed " + std::string(strerror(errno));
    const int r = unlinkat(fd, last.c_str(), flags);
    const int saved = errno;
    close(fd);
    if (r != 0 && saved == ENOENT) return "ok gone";
    return r == 0 ? "ok" : "failed " + std::string(strerror(saved));
}

int Run(const std::vector<std::string>& args)
{
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The tool's output goes to our standard error, never into the answers.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, 2, 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string StopService(const Helper& h, const std::string& path)
{
    const std::string unit = path.substr(path.rfind('/') + 1);
    if (unit.size() <= 8 || unit.compare(unit.size() - 8, 8, ".service") != 0 || unit[0] == '-')
        return "refused not a service";
    const int stop = Run({h.systemctl, "stop", unit});
    const int disable = Run({h.systemctl, "disable", unit});
    return stop == 0 && disable == 0 ? "ok" : "failed systemctl";
}

// Asks every process running the program at `path` (below the root) to end.
std::string StopDriver(const Helper& h, const std::string& path)
{
    std::string last;
    const int fd = OpenParent(h, path, &last);  // the path itself must not pass through a link
    if (fd < 0) return "refused link in path";
    close(fd);
    const std::string real = (h.root == "/" ? std::string() : h.root) + path;
    DIR* proc = opendir("/proc");
    if (!proc) return "failed /proc";
    int signalled = 0;
    while (dirent* e = readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (*end || pid <= 1 || pid == getpid()) continue;
        char link[64], exe[4096];
        std::snprintf(link, sizeof link, "/proc/%ld/exe", pid);
        const ssize_t n = readlink(link, exe, sizeof exe - 1);
        if (n <= 0) continue;
        if (std::string(exe, size_t(n)) == real && kill(pid_t(pid), SIGTERM) == 0) ++signalled;
    }
    closedir(proc);
    return "ok " + std::to_string(signalled);
}

std::string Serve(const Helper& h, const std::vector<std::string>& words)
{
    if (words.size() == 1 && words[0] == "forget") return Unlink(h, h.receipt, 0);
    if (words.size() != 2) return "refused bad request";
    const std::string& what = words[0];
    const std::string& path = words[1];
    const bool file = h.files.count(path) != 0;
    if (what == "rmdir") return h.dirs.count(path) ? Unlink(h, path, AT_REMOVEDIR) : "refused not in the receipt";
    if (!file) return "refused not in the receipt";
    if (what == "rm") return Unlink(h, path, 0);
    if (what == "stop-service") return StopService(h, path);
    if (what == "stop-driver") return StopDriver(h, path);
    return "refused bad request";
}

// One request: words each ended by NUL, the list by an empty word. False at
// the end of input (or on a request too large to be sane).
bool ReadRequest(std::vector<std::string>* words)
{
    words->clear();
    std::string word;
    size_t total = 0;
    for (;;) {
        const int c = std::getchar();
        if (c == EOF || ++total > 65536) return false;
        if (c != 0) {
            word += char(c);
            continue;
        }
        if (word.empty()) return true;
        words->push_back(std::move(word));
        word.clear();
    }
}

// Refuses to serve: the one line that takes the place of "ready".
int Refuse(const std::string& why)
{
    std::string line = why;
    std::replace(line.begin(), line.end(), '\n', ' ');
    std::printf("refused %s\n", line.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "halcyx-uninstall-helper: %s\n", line.c_str());
    return 1;
}

} // namespace

int main()
{
    Helper h;
    if (!getenv("PKEXEC_UID")) {
        if (const char* root = getenv("HALCYX_UNINSTALL_ROOT"); root && root[0] == '/')
            h.root = Uninstall_JoinPath("/", root);
        if (const char* tool = getenv("HALCYX_SYSTEMCTL"); tool && tool[0] == '/') h.systemctl = tool;
    }
    signal(SIGPIPE, SIG_IGN);
    // Where this helper lies below the root decides which receipt it serves.
    std::string self = Uninstall_ProgramPath();
    if (h.root != "/") {
        if (self.compare(0, h.root.size(), h.root) != 0 || self.size() <= h.root.size() || self[h.root.size()] != '/')
            return Refuse("the helper " + self + " does not lie below " + h.root);
        self.erase(0, h.root.size());
    }
    if (self.empty() || self[0] != '/') return Refuse("the helper cannot find its own place");
    h.receipt = Uninstall_JoinPath(self.substr(0, self.rfind('/')), HALCYX_RECEIPT_FROM_HELPER);
    std::string why;
    const int fd = Auth_OpenTrusted(h.root.c_str(), h.receipt, &why);
    if (fd < 0) return Refuse("the receipt cannot be trusted: " + why);
    std::vector<std::string> all, dirs;
    const bool read = Uninstall_ReadReceiptFd(fd, &all, &dirs);
    close(fd);
    if (!read) return Refuse("the receipt " + h.receipt + " cannot be read");
    Uninstall_ProcessFileList(&all);
    Uninstall_ProcessFileList(&dirs);
    h.dirs.insert(dirs.begin(), dirs.end());
    for (const std::string& p : all)
        if (!h.dirs.count(p)) h.files.insert(p);
    std::printf("ready\n");
    std::fflush(stdout);
    std::vector<std::string> words;
    while (ReadRequest(&words)) {
        std::string answer = Serve(h, words);
        std::replace(answer.begin(), answer.end(), '\n', ' ');
        std::printf("%s\n", answer.c_str());
        if (std::fflush(stdout) != 0) return 1;
    }
    return 0;
}
