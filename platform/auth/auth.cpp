// The privileged helper: started once (pkexec, or directly as root) on a
// socket pair (writes to a helper that died fail instead of raising SIGPIPE), its "ready" line awaited, requests of NUL-ended words written and
// one-line answers read, and its end collected.
#include "platform/auth/auth.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <vector>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts a helper process on one end of a socket pair and exchanges NUL-ended requests for
// single-line answers with it. Auth_Start checks the helper's path, spawns it and waits for its
// first line; Auth_Request may then be called repeatedly, and Auth_Stop ends the input, collects
// the process and frees the handle. Each handle carries its own read buffer and has no lock, so
// its calls must come one at a time. Only the launcher and the root mode are shared between
// handles, under g_lock.
extern char** environ;

struct AuthHelper {
    pid_t pid = -1;
    int in = -1;   // our end of the helper's standard input and output (we write)
    int out = -1;  // the same socket, duplicated (we read)
    std::string pending;  // bytes read past the last answer
    // Set when a write or read fails in the middle of a request. It is never cleared, because the
    // next line read could belong to the wrong request.
    bool broken = false;
};

namespace {

// Guards the two settings below, which Auth_Start copies before it does anything slow.
std::mutex g_lock;
std::string g_launcher = "/usr/bin/pkexec";
int g_rootMode = -1;

// Sends all n bytes or fails. send may take only part of them, for instance 100 of 300, and the
// loop then goes on with the remaining 200.
bool WriteAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// One line (without '\n'); false at the end of input or past the limit.
bool ReadLine(AuthHelper* h, std::string* line)
{
    for (;;) {
        // The buffer is searched before reading, since one read can bring more than a line: from
        // "ok\nne", "ok" is returned and "ne" waits for the next call.
        const size_t nl = h->pending.find('\n');
        if (nl != std::string::npos) {
            *line = h->pending.substr(0, nl);
            h->pending.erase(0, nl + 1);
            return true;
        }
        // Checked only while no newline has been found. Exactly 4096 bytes still allow another
        // read of up to 512, so the buffer never exceeds 4608 bytes.
        if (h->pending.size() > AUTH_REPLY_MAX) return false;
        char buf[512];
        const ssize_t r = read(h->out, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        h->pending.append(buf, size_t(r));
    }
}

// Waits for the process to end and gives its exit status, or -1 if a signal ended it or there is
// none to wait for.
int Reap(AuthHelper* h)
{
    if (h->pid <= 0) return -1;
    int status = 0;
    while (waitpid(h->pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    // Forgotten once collected, because the system may give the same number to another process.
    h->pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Closes both descriptors but does not wait for the process, so a caller with a running helper
// calls Reap first.
void Free(AuthHelper* h)
{
    if (h->in >= 0) close(h->in);
    if (h->out >= 0) close(h->out);
    delete h;
}

// Whether a descriptor of `path` may be trusted (see Auth_OpenTrusted).
bool Trusted(int fd, const std::string& path, bool folder, std::string* why)
{
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        *why = path + ": " + std::strerror(errno);
        return false;
    }
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        *why = path + (folder ? ": not a folder" : ": not a regular file");
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        *why = path + ": owned by user " + std::to_string(st.st_uid) + ", not by root";
        return false;
    }
    // A root-owned folder with mode 1777 passes, the same folder with mode 0777 does not, and a
    // file never gets this exception.
    const bool stickyRoot = folder && st.st_uid == 0 && (st.st_mode & S_ISVTX);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !stickyRoot) {
        *why = path + ": writable by group or others";
        return false;
    }
    return true;
}

} // namespace

int Auth_OpenTrusted(const char* root, const std::string& path, std::string* why)
{
    std::string ignored;
    if (!why) why = &ignored;
    why->clear();
    std::vector<std::string> parts;
    // "/usr/lib/x" gives "usr", "lib" and "x". The loop runs while at is still equal to the size,
    // so a trailing slash yields an empty last part. A relative path or a bare "/" yields no
    // parts.
    for (size_t at = 1; path.size() > 1 && path[0] == '/' && at <= path.size();) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    for (const std::string& part : parts) {
        if (part.empty() || part == "." || part == "..") parts.clear();
    }
    if (!root || root[0] != '/' || parts.empty()) {
        *why = path + ": not a plain absolute path";
        return -1;
    }
    std::string walked = root;
    int fd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *why = walked + ": " + std::strerror(errno);
        return -1;
    }
    for (size_t i = 0; i < parts.size(); i++) {
        // Each folder is checked before a name is looked up in it, beginning with root itself. For
        // "/usr/bin/x" that covers "/", "/usr" and "/usr/bin"; the file is checked after the loop.
        if (!Trusted(fd, walked, true, why)) {
            close(fd);
            return -1;
        }
        const bool last = i + 1 == parts.size();
        const int flags = last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC
                               : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        const int next = openat(fd, parts[i].c_str(), flags);
        // close may change errno, so the result of openat is kept first.
        const int saved = errno;
        close(fd);
        // The separator is left out after a root of "/", so messages show "/usr" and not "//usr".
        walked += (walked.back() == '/' ? "" : "/") + parts[i];
        if (next < 0) {
            if (last && saved == ELOOP) *why = walked + ": a symbolic link";
            else if (saved == ELOOP || saved == ENOTDIR) *why = walked + ": a symbolic link or not a folder";
            else *why = walked + ": " + std::strerror(saved);
            return -1;
        }
        fd = next;
    }
    if (!Trusted(fd, walked, false, why)) {
        close(fd);
        return -1;
    }
    // Non-blocking mode was needed only for the open; the caller gets an ordinary blocking
    // descriptor.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

void Auth_SetLauncher(const char* path)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_launcher = path ? path : "/usr/bin/pkexec";
}

void Auth_SetRunAsRoot(int mode)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_rootMode = mode;
}

AuthResult Auth_Start(const char* helperPath, const std::vector<std::string>& args, AuthHelper** out,
                      std::string* why)
{
    *out = nullptr;
    std::string ignored;
    if (!why) why = &ignored;
    why->clear();
    if (!helperPath || helperPath[0] != '/') {
        *why = "the helper's path is not absolute";
        return AUTH_FAILED;
    }
    // A helper that someone else could have replaced is never run as root.
    const int trusted = Auth_OpenTrusted("/", helperPath, why);
    if (trusted < 0) return AUTH_FAILED;
    close(trusted);
    std::string launcher;
    bool root;
    {
        // The settings are copied and the lock released, so waiting for the user's consent does
        // not block the setters.
        std::lock_guard<std::mutex> lock(g_lock);
        launcher = g_launcher;
        root = g_rootMode < 0 ? geteuid() == 0 : g_rootMode == 1;
    }
    std::vector<std::string> argv;
    // Through the launcher the list is launcher, helper, arguments; as root the helper itself
    // comes first and is what gets spawned.
    if (!root) argv.push_back(launcher);
    argv.push_back(helperPath);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers lead into the strings of argv, which must not change until the spawn is done.
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int pair[2];
    // Close-on-exec keeps our end out of the helper, which would otherwise hold its own input open
    // and never see it end. The copies made on 0 and 1 do not carry the flag.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return AUTH_FAILED;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
    auto* h = new AuthHelper;
    const int rc = posix_spawn(&h->pid, cargv[0], &actions, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With our copy of the helper's end closed, a read returns end of input once the helper is
    // gone instead of waiting forever.
    close(pair[1]);
    h->in = pair[0];
    h->out = fcntl(pair[0], F_DUPFD_CLOEXEC, 0);
    // posix_spawn leaves the pid unspecified on failure, so it is reset before anything could
    // signal or wait for it.
    if (rc != 0) h->pid = -1;
    if (rc != 0 || h->out < 0) {
        // The process started but the second descriptor could not be made, so it is killed and
        // collected.
        if (h->pid > 0) {
            kill(h->pid, SIGKILL);
            Reap(h);
        }
        Free(h);
        return AUTH_FAILED;
    }
    std::string line;
    // Blocks until the first line or the end of input, which includes the time the user takes to
    // answer the consent dialog.
    const bool answered = ReadLine(h, &line);
    if (answered && line == "ready") {
        *out = h;
        return AUTH_OK;
    }
    // Ends the helper's input before waiting, so one that is still reading can finish.
    shutdown(h->in, SHUT_WR);
    const int status = Reap(h);
    Free(h);
    // The prefix is eight characters long with its space: "refused no device" puts "no device" in
    // *why.
    if (answered && line.rfind("refused ", 0) == 0) {
        *why = line.substr(8);
        return AUTH_FAILED;
    }
    // pkexec: 126 refused or dismissed, 127 not authorized; a helper run
    // directly that never got ready simply failed.
    return !root && (status == 126 || status == 127) ? AUTH_DENIED : AUTH_FAILED;
}

AuthResult Auth_Request(AuthHelper* h, const std::vector<std::string>& words, std::string* reply)
{
    reply->clear();
    if (!h || h->broken) return AUTH_FAILED;
    std::string message;
    for (const std::string& w : words) {
        // An empty word would look like the end of the list. Words are checked before anything is
        // sent, so a rejected one leaves the helper ready for the next request.
        if (w.empty() || w.find('\0') != std::string::npos) return AUTH_FAILED;
        message += w;
        message += '\0';
    }
    // The words "add" and "x" become add, NUL, x, NUL, NUL: seven bytes.
    message += '\0';
    if (!WriteAll(h->in, message.data(), message.size()) || !ReadLine(h, reply)) {
        h->broken = true;
        reply->clear();
        return AUTH_FAILED;
    }
    return AUTH_OK;
}

int Auth_Stop(AuthHelper* h)
{
    if (!h) return -1;
    // Closing h->in alone would not end the input, since h->out is a duplicate of the same socket.
    shutdown(h->in, SHUT_WR);  // the helper reads the end of its input
    const int status = Reap(h);
    Free(h);
    return status;
}
