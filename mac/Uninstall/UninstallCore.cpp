// The uninstaller's work without its windows: receipt reading, the shared
// folder filter, sorting, the paced removal steps, the relaunch from a
// temporary copy and its removal.
#include "mac/Uninstall/UninstallCore.h"

#include "tobra/s_thread.h"
#include "tobra/s_time.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 16 MiB in bytes (16777216), held against both the size the file reports and the bytes actually
// read.
constexpr off_t kReceiptMax = 16 << 20;

// The length test comes first because s.size() - n would wrap around for a string shorter than the
// tail.
bool EndsWith(const std::string& s, const char* tail)
{
    const size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Searching backwards from position 0 can match at the start alone, so a long string is not
// scanned.
bool StartsWith(const std::string& s, const char* head)
{
    return s.rfind(head, 0) == 0;
}

std::string BaseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// nftw's visitor: folders after their contents; failures do not stop the walk.
int RemoveEntry(const char* path, const struct stat*, int type, struct FTW*)
{
    // FTW_DP marks a folder whose contents were already visited, so rmdir finds it empty if those
    // removals worked. A symbolic link takes the unlink branch, which removes the link and not its
    // target.
    if (type == FTW_DP) rmdir(path);
    else unlink(path);
    // Any other value would make nftw stop at this entry.
    return 0;
}

} // namespace

bool Uninstall_ReadReceipt(const std::string& path, std::vector<std::string>* all, std::vector<std::string>* dirs)
{
    // Cleared here as well, because a failed open returns before the descriptor form gets to clear
    // them.
    all->clear();
    dirs->clear();
    // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the file's type is
    // checked afterwards, on the open descriptor.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = Uninstall_ReadReceiptFd(fd, all, dirs);
    close(fd);
    return ok;
}

bool Uninstall_ReadReceiptFd(int fd, std::vector<std::string>* all, std::vector<std::string>* dirs)
{
    all->clear();
    dirs->clear();
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kReceiptMax) return false;
    std::string text;
    char buf[65536];
    for (;;) {
        // Reading at an explicit offset starts at byte 0 wherever the caller's descriptor stands,
        // and leaves that position unchanged.
        const ssize_t r = pread(fd, buf, sizeof buf, off_t(text.size()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        text.append(buf, size_t(r));
        // The file can grow after fstat, so the limit is enforced again on what was read.
        if (off_t(text.size()) > kReceiptMax) return false;
    }
    // A path with a NUL inside would be cut short by calls that take C strings.
    if (text.find('\0') != std::string::npos) return false;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // The last line may lack its newline; at then becomes size + 1, which ends the loop.
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (line.empty()) continue;
        // The folder mark must be read before the slashes are stripped: "usr/share/halcyx/" goes
        // into both lists as "usr/share/halcyx". A lone "/" keeps its slash, so the shared filter
        // can recognize it.
        const bool dir = line.back() == '/';
        while (line.size() > 1 && line.back() == '/') line.pop_back();
        all->push_back(line);
        if (dir) dirs->push_back(line);
    }
    return true;
}

const std::vector<std::string>& Uninstall_SharedFolders()
{
    static const std::vector<std::string> shared = {
        "", "/", "bin", "boot", "etc", "etc/systemd", "etc/systemd/system", "etc/xdg", "etc/xdg/autostart",
        "lib", "lib/systemd", "lib/systemd/system", "lib64", "opt", "run", "sbin", "srv", "tmp", "usr",
        "usr/bin", "usr/include", "usr/lib", "usr/lib/systemd", "usr/lib/systemd/system", "usr/lib/systemd/user",
        "usr/lib64", "usr/libexec", "usr/sbin", "usr/share", "usr/share/applications", "usr/share/icons",
        "usr/share/pixmaps", "usr/share/polkit-1", "usr/share/polkit-1/actions", "usr/local", "usr/local/bin",
        "usr/local/include", "usr/local/lib", "usr/local/lib/systemd", "usr/local/lib/systemd/system",
        "usr/local/libexec", "usr/local/sbin", "usr/local/share", "usr/local/share/applications", "usr/local/share/polkit-1",
        "usr/local/share/polkit-1/actions", "var",
        "var/lib", "var/log"};
    return shared;
}

void Uninstall_ProcessFileList(std::vector<std::string>* list)
{
    const std::vector<std::string>& shared = Uninstall_SharedFolders();
    // The filter compares whole strings against names without a leading slash, so it has to run
    // before the loop below adds one: "usr/bin" is dropped, while "usr/bin/tool" stays and becomes
    // "/usr/bin/tool".
    list->erase(std::remove_if(list->begin(), list->end(),
                               [&](const std::string& p) {
                                   return std::find(shared.begin(), shared.end(), p) != shared.end();
                               }),
                list->end());
    for (std::string& p : *list)
        if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
}

UninstallLists Uninstall_ListReceipt(const std::string& receiptPath)
{
    UninstallLists lists;
    // The result can be ignored, since a failed read leaves both lists empty and everything below
    // then yields empty lists.
    Uninstall_ReadReceipt(receiptPath, &lists.all, &lists.dirs);
    Uninstall_ProcessFileList(&lists.all);
    Uninstall_ProcessFileList(&lists.dirs);
    // Both lists went through the same processing, so a folder has the same spelling in each. A
    // path listed both with and without the final slash counts as a folder.
    for (const std::string& p : lists.all)
        if (std::find(lists.dirs.begin(), lists.dirs.end(), p) == lists.dirs.end()) lists.files.push_back(p);
    return lists;
}

UninstallPlan Uninstall_SortPaths(std::vector<std::string> files, std::vector<std::string> dirs)
{
    UninstallPlan plan;
    // Services and drivers stay in the file list too, because each is first stopped and later
    // removed. With one service, one driver, five files including those two, and two folders,
    // maximum() is 1 + 1 + 5 + 2 + 1 = 10.
    for (const std::string& f : files) {
        if (f.find("/systemd/system/") != std::string::npos && EndsWith(f, ".service")) plan.services.push_back(f);
        if (BaseName(f) == "Quensa") plan.drivers.push_back(f);
    }
    plan.files = std::move(files);
    plan.dirs = std::move(dirs);
    return plan;
}

bool Uninstall_RemovalFailed(const std::vector<std::string>& request, const std::string& reply)
{
    if (request.empty()) return false;
    const std::string& what = request[0];
    if (what != "forget" && what != "rm" && what != "rmdir") return false;
    // The space in "ok " admits "ok gone" without accepting other words that merely begin with ok.
    return !(reply == "ok" || StartsWith(reply, "ok "));
}

void Uninstall_DelayForStep(int step, int64_t start, const UninstallSteps& steps)
{
    const int64_t now = steps.now ? steps.now() : TIME_Now();
    // The deadline counts from the common start, so small delays don't add up: with start 1000,
    // step 5 is due at 1050, and a call at 1030 sleeps 20 ms. After a slow step the next ones run
    // without a pause until they catch up with the schedule.
    const int64_t until = start + int64_t(step) * 10;
    if (now >= until) return;
    if (steps.sleep) steps.sleep(until - now);
    else THREAD_Sleep(until - now);
}

bool Uninstall_Remove(const UninstallPlan& plan, const UninstallSteps& steps)
{
    const int64_t start = steps.now ? steps.now() : TIME_Now();
    int step = 0;
    // run must be set, unlike the other callbacks, which are tested before use. A false answer
    // ends the removal at once, and what was already removed stays removed.
    if (!steps.run({"forget"})) return false;
    Uninstall_DelayForStep(++step, start, steps);
    // Reports the path with the number of steps finished so far, runs the request, then counts it
    // and waits. Since forget is step 1, the first path is reported with 1.
    auto one = [&](const std::string& path, const char* request) {
        if (steps.progress) steps.progress(path, step);
        if (!steps.run({request, path})) return false;
        Uninstall_DelayForStep(++step, start, steps);
        return true;
    };
    for (const std::string& s : plan.services)
        if (!one(s, "stop-service")) return false;
    for (const std::string& d : plan.drivers)
        if (!one(d, "stop-driver")) return false;
    if (steps.status) steps.status("Removing files...");
    for (const std::string& f : plan.files)
        if (!one(f, "rm")) return false;
    // A folder can be removed only when empty; going backwards takes nested folders first when the
    // receipt lists parents before their children.
    for (auto it = plan.dirs.rbegin(); it != plan.dirs.rend(); ++it)
        if (!one(*it, "rmdir")) return false;
    // The step count has reached maximum() here: one for forget plus one for each path in the
    // plan's four lists.
    if (steps.progress) steps.progress(std::string(), plan.maximum());
    return true;
}

// ---- Where the install lies -------------------------------------------------------------

std::string Uninstall_JoinPath(const std::string& folder, const std::string& relative)
{
    const std::string joined = !relative.empty() && relative[0] == '/' ? relative : folder + "/" + relative;
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= joined.size()) {
        size_t slash = joined.find('/', at);
        if (slash == std::string::npos) slash = joined.size();
        const std::string part = joined.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." at the root is dropped, as the kernel does: "/a" with "../../b" gives "/b".
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string path;
    for (const std::string& part : parts) path += "/" + part;
    return path.empty() ? "/" : path;
}

UninstallInstall Uninstall_InstalledPaths(const std::string& programPath)
{
    const size_t slash = programPath.rfind('/');
    // A program directly under the root, or a path without any slash (including an empty one),
    // yields "/" as the folder. With the default definitions, "/opt/x/bin/app" leads to a receipt
    // below "/opt/x/share/halcyx/receipts".
    const std::string folder = slash == std::string::npos || slash == 0 ? "/" : programPath.substr(0, slash);
    return {Uninstall_JoinPath(folder, HALCYX_RECEIPT_FROM_PROGRAM), Uninstall_JoinPath(folder, HALCYX_HELPER_FROM_PROGRAM)};
}

// ---- Relaunch ------------------------------------------------------------------------

namespace {

constexpr const char* kOriginVariable = "HALCYX_UNINSTALL_FROM";

// The signals that quit the uninstaller: held while the copy replaces the
// process (UninstallApp lets them in once it handles them).
sigset_t QuitSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

std::string Uninstall_ProgramPath()
{
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    // readlink writes no terminating NUL, so the length has to come from its return value.
    return std::string(buf, size_t(n));
}

bool Uninstall_ShouldRelaunch(int argc, char** argv, const std::string& programPath)
{
    if (argc >= 2 && argv[1] && std::strcmp(argv[1], "--dont-exec") == 0) return false;
    return !StartsWith(programPath, "/tmp/");
}

std::string Uninstall_PrepareCopy(const std::string& programPath)
{
    if (programPath.empty() || programPath[0] != '/') return {};
    char dir[] = "/tmp/Uninstall.XXXXXX";
    // mkdtemp replaces the X characters in place, which is why dir is a writable array; every path
    // below is built from the changed name.
    if (!mkdtemp(dir)) return {};
    const std::string copy = std::string(dir) + "/" + BaseName(programPath);
    const int in = open(programPath.c_str(), O_RDONLY | O_CLOEXEC);
    // O_EXCL insists on creating the file anew, and mode 0700 makes the copy executable for its
    // owner.
    const int out = in < 0 ? -1 : open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    bool ok = in >= 0 && out >= 0;
    char buf[65536];
    while (ok) {
        const ssize_t r = read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ok = r == 0;
            break;
        }
        // write may take fewer bytes than asked, so the rest of the block is offered again from
        // where it stopped.
        for (ssize_t done = 0; ok && done < r;) {
            const ssize_t w = write(out, buf + done, size_t(r - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            done += w > 0 ? w : 0;
        }
    }
    if (in >= 0) close(in);
    // close can report a write error that was delayed until then, and such a copy must not be run.
    if (out >= 0 && close(out) != 0) ok = false;
    if (!ok) {
        // The file has to go before its folder, which rmdir removes only when empty.
        unlink(copy.c_str());
        rmdir(dir);
        return {};
    }
    return copy;
}

void Uninstall_Exec(const std::string& copyPath, const std::string& originPath)
{
    const std::string dir = copyPath.substr(0, copyPath.rfind('/'));
    if (chdir(dir.c_str()) != 0) return;
    std::string program = copyPath;
    char flag[] = "--dont-exec";
    char* argv[] = {program.data(), flag, nullptr};
    // execv hands on the current environment, so the variable must be set before the call.
    setenv(kOriginVariable, originPath.c_str(), 1);
    const sigset_t quit = QuitSignals();
    sigset_t before;
    // The signal mask and pending signals survive execv, so a quit signal arriving now waits until
    // the new program unblocks it.
    pthread_sigmask(SIG_BLOCK, &quit, &before);
    execv(program.c_str(), argv);
    // Reached only when execv failed: the caller gets its earlier signal mask back, and the
    // variable is withdrawn.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    unsetenv(kOriginVariable);
}

std::string Uninstall_OriginPath(const std::string& programPath)
{
    const char* origin = std::getenv(kOriginVariable);
    // The variable counts only for a program running from a copy's folder, and only if it holds an
    // absolute path. The value is copied into a string before unsetenv, which may invalidate the
    // pointer.
    std::string path = origin && origin[0] == '/' && StartsWith(programPath, "/tmp/Uninstall.") ? origin : programPath;
    unsetenv(kOriginVariable);
    return path;
}

bool Uninstall_RemoveSelf(const std::string& programPath)
{
    static const char kPrefix[] = "/tmp/Uninstall.";
    if (!StartsWith(programPath, kPrefix)) return false;
    // The search starts right after the prefix (15 characters, without the NUL).
    // "/tmp/Uninstall.Ab12Cd/app" has its next slash at 21, giving the folder
    // "/tmp/Uninstall.Ab12Cd"; an empty suffix is refused below.
    const size_t slash = programPath.find('/', sizeof kPrefix - 1);
    if (slash == std::string::npos || slash == sizeof kPrefix - 1) return false;
    const std::string dir = programPath.substr(0, slash);
    struct stat st{};
    // lstat examines the entry itself, so a symbolic link fails the directory test instead of
    // being followed.
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
    nftw(dir.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    // Individual removal errors are ignored during the walk, so success is judged by whether the
    // folder is gone.
    return access(dir.c_str(), F_OK) != 0;
}
