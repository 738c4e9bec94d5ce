// Hostile clients of a device-node server, for the tests of every host that
// serves nodes (the USB stand-in, the driver host): each attacker runs in a
// process of its own, and the server process is watched from outside (its
// CPU time and peak memory from /proc), so a test states what the server may
// spend while it is attacked. Header-only; the test links the client side.
#pragma once

#include "testsupport/poll.h"
#include "platform/devnode/devnode.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace devnode_hostile {

// Runs fn in a child process; its result (0-255), or -1 when it died or did
// not end within timeoutMs.
inline int RunInChild(const std::function<int()>& fn, int timeoutMs = 20000)
{
    const pid_t pid = fork();
    if (pid == 0) _exit(fn() & 0xFF);
    if (pid < 0) return -1;
    int status = 0;
    for (int waited = 0;; waited += 5) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) break;
        if (r < 0 || waited >= timeoutMs) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child process that does its work, reports one number through a pipe,
// then holds what it has until released (or killed).
class Holder {
public:
    // `work` runs in the child and gives its number; `done`, when given,
    // runs there once the child is released (a server deletes itself).
    explicit Holder(const std::function<int()>& work, const std::function<void()>& done = nullptr)
    {
        int report[2], hold[2];
        if (pipe(report) != 0) return;
        if (pipe(hold) != 0) {
            close(report[0]);
            close(report[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(report[0]);
            close(hold[1]);
            // The parent's ends of the other holders' pipes: kept here, they
            // would keep those holders from ever seeing their release.
            for (int fd : ParentEnds()) close(fd);
            const int n = work();
            if (write(report[1], &n, sizeof(n)) != sizeof(n)) _exit(1);
            char c;
            for (;;) {
                const ssize_t r = read(hold[0], &c, 1);
                if (r == 0 || (r < 0 && errno != EINTR)) break; // released (a signal is not a release)
            }
            if (done) done();
            _exit(0);
        }
        close(report[1]);
        close(hold[0]);
        report_ = report[0];
        hold_ = hold[1];
        ParentEnds().push_back(report_);
        ParentEnds().push_back(hold_);
    }
    ~Holder() { Release(); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;

    // The child's number, once its work is done; -1 when it died first.
    int Result()
    {
        if (got_) return result_;
        int n = -1;
        got_ = true;
        result_ = read(report_, &n, sizeof(n)) == sizeof(n) ? n : -1;
        return result_;
    }
    pid_t Pid() const { return pid_; }
    // Lets the child end (it drops whatever it holds) and waits for it: true
    // when it ended by itself with 0, false when it had died of a signal or
    // failed (a server that aborted under attack, say).
    bool Release()
    {
        if (pid_ <= 0) return false;
        auto& ends = ParentEnds();
        for (size_t i = ends.size(); i-- > 0;)
            if (ends[i] == hold_ || ends[i] == report_) ends.erase(ends.begin() + long(i));
        close(hold_);
        close(report_);
        if (!reaped_) waitpid(pid_, &status_, 0);
        pid_ = -1;
        return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
    }
    // True while the child runs (it has not died).
    bool Alive()
    {
        if (pid_ <= 0 || reaped_) return false;
        reaped_ = waitpid(pid_, &status_, WNOHANG) == pid_;
        return !reaped_;
    }

private:
    static std::vector<int>& ParentEnds()
    {
        static std::vector<int> ends;
        return ends;
    }
    pid_t pid_ = -1;
    int report_ = -1;
    int hold_ = -1;
    bool got_ = false;
    int result_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

// Opens `node` up to `count` times and holds every connection it got; the
// number held is the result. Refusals must be one of the clear errors of
// DevNode_Open (ENFILE, EMFILE, EAGAIN); any other makes the result -2.
inline int FloodOpens(const char* node, int count)
{
    int held = 0;
    for (int i = 0; i < count; i++) {
        const int fd = DevNode_Open(node, 2);
        if (fd >= 0) {
            held++;
            continue;
        }
        if (fd != -DEVNODE_ENFILE && fd != -DEVNODE_EMFILE && fd != -DEVNODE_EAGAIN) return -2;
    }
    return held;
}

// Connects to `node` up to `count` times without ever sending a request
// (idle connections, the cheapest way to hold a server's threads) and keeps
// them; the number of connects that went through is the result (the server
// may still refuse each as soon as it looks at it).
inline int FloodConnects(const char* node, int count)
{
    char dir[108];
    if (!DevNode_ClientDir(dir, sizeof(dir))) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (snprintf(a.sun_path, sizeof(a.sun_path), "%s/%s", dir, node) >= int(sizeof(a.sun_path))) return -1;
    int done = 0;
    for (int i = 0; i < count; i++) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) done++;
    }
    return done;
}

// CPU time (user + system) the process has used, in clock ticks.
inline int64_t CpuTicks(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", int(pid));
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char buf[1024];
    const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* p = strrchr(buf, ')'); // the command name may hold spaces
    if (!p) return -1;
    long long utime = 0, stime = 0;
    // Fields after the name: state ppid pgrp session tty tpgid flags minflt
    // cminflt majflt cmajflt utime stime.
    if (sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &utime, &stime) != 2) return -1;
    return utime + stime;
}

// Share of one CPU the process used over `ms` milliseconds (0.0 to cores).
inline double CpuShare(pid_t pid, int ms)
{
    const int64_t a = CpuTicks(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const int64_t b = CpuTicks(pid);
    return double(b - a) / double(sysconf(_SC_CLK_TCK)) / (ms / 1000.0);
}

// A line "Key: N kB" of /proc/PID/status, in KiB; -1 when missing.
inline long StatusKb(pid_t pid, const char* key)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/status", int(pid));
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    const size_t len = strlen(key);
    while (fgets(line, sizeof(line), f))
        if (strncmp(line, key, len) == 0 && line[len] == ':') v = atol(line + len + 1);
    fclose(f);
    return v;
}

// Descriptors the process has open with a number below `below`; -1 when its
// table cannot be read.
inline int OpenDescriptors(pid_t pid, long below = 1L << 30)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/fd", int(pid));
    DIR* d = opendir(path);
    if (!d) return -1;
    int n = 0;
    while (const dirent* e = readdir(d)) {
        char* end = nullptr;
        const long fd = strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == 0 && fd < below) n++;
    }
    closedir(d);
    return n;
}

using testsupport::Eventually;

// Peak resident memory since the last reset, in KiB.
inline long PeakRssKb(pid_t pid) { return StatusKb(pid, "VmHWM"); }

// Starts a new peak from the present resident size.
inline bool ResetPeakRss(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/clear_refs", int(pid));
    FILE* f = fopen(path, "w");
    if (!f) return false;
    const bool ok = fputs("5", f) >= 0;
    return fclose(f) == 0 && ok;
}

// Minor page faults of the process so far: memory it had to be given anew.
inline long MinorFaults(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", int(pid));
    FILE* f = fopen(path, "r");
    if (!f) return -1;
    char buf[1024];
    const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* p = strrchr(buf, ')');
    long minflt = -1;
    if (!p || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %ld", &minflt) != 1) return -1;
    return minflt;
}

} // namespace devnode_hostile
