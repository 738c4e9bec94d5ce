// Hostile clients of a device-node server, for the tests of every host that
// serves nodes (the USB stand-in, the driver host): each attacker runs in a
// process of its own, and the server process is watched from outside (its
// CPU time and peak memory from /proc), so a test states what the server may
// spend while it is attacked; and the shared-buffer registrations a hostile
// client may send. Header-only; the test links the client side.
#pragma once

#include "testsupport/poll.h"
#include "platform/devnode/devnode.h"
#include "platform/devnode/devnode_wire.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <functional>
#include <linux/sockios.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Sends `rq`, then `length` bytes of `record`, on `fd` with the descriptors
// `fds` attached (at most 8), as a client that ignores the library would;
// true when all of it was sent.
inline bool SendRaw(int fd, const devnode_wire::Request& rq, const void* record, size_t length,
                    const std::vector<int>& fds)
{
    if (fds.empty() || fds.size() > 8) return false;
    alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))] = {};
    iovec iov[2] = {{const_cast<devnode_wire::Request*>(&rq), sizeof(rq)}, {const_cast<void*>(record), length}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = length ? 2 : 1;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
    memcpy(CMSG_DATA(cm), fds.data(), fds.size() * sizeof(int));
    return sendmsg(fd, &msg, MSG_NOSIGNAL) == ssize_t(sizeof(rq) + length);
}

// Connects to `node` as the library would, without sending anything yet:
// the connection, or -1.
inline int Connect(const char* node)
{
    char dir[108];
    if (!DevNode_ClientDir(dir, sizeof(dir))) return -1;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (snprintf(a.sun_path, sizeof(a.sun_path), "%s/%s", dir, node) >= int(sizeof(a.sun_path))) return -1;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends an open on connection `fd` as the library would, without waiting for
// its answer: the end of its reply pair, where the answer comes, in *reply;
// false on failure.
inline bool SendOpenOn(int fd, int* reply)
{
    using namespace devnode_wire;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    Request rq{};
    rq.magic = kMagic;
    rq.version = kVersion;
    rq.op = OpOpen;
    rq.command = 2;
    rq.tid = int32_t(gettid());
    const bool sent = SendRaw(fd, rq, nullptr, 0, {pair[1]});
    close(pair[1]);
    if (!sent) {
        close(pair[0]);
        return false;
    }
    *reply = pair[0];
    return true;
}

// Sends an open of `node` as the library would, without waiting for its
// answer (a client whose open is still on its way): the connection, with the
// end of its reply pair, where the answer comes, in *reply; -1 on failure.
inline int SendOpen(const char* node, int* reply)
{
    const int fd = Connect(node);
    if (fd < 0) return -1;
    if (!SendOpenOn(fd, reply)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The answer to an open sent by SendOpen: its result, or 1000 when the
// reply pair closed without one.
inline int OpenAnswer(int reply)
{
    devnode_wire::Frame f{};
    if (!devnode_wire::RecvAll(reply, &f, sizeof(f)) || f.kind != devnode_wire::KindReply) return 1000;
    return f.result;
}

// Bytes sent on a connection that the server has not read yet (-1 when
// unknown): 0 once the server's thread has taken a request sent on it.
inline int Unread(int fd)
{
    int n = -1;
    return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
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
// Whether this process may look into another's private /proc entries (its
// descriptors, maps, clear_refs). The node-server programs are not dumpable,
// so that only root (CAP_SYS_PTRACE) may; a test that needs to look skips
// without it.
inline bool MayInspect(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/fd", int(pid));
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Runs the program `argv` (a node server) as a process of an unprivileged
// user (65534 when we are root, our own user otherwise) until a line of its
// standard output holds `ready`, then stops it: 1 when its /proc entries
// belonged to root rather than to its user (it is not dumpable, so no other
// process of its user reaches into it), 0 when not, -1 when it never served.
inline int SecludedFromItsUser(const std::vector<std::string>& argv, const char* ready)
{
    int out[2];
    if (pipe(out) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[512];
    bool serving = false;
    while (!serving && f && fgets(line, sizeof(line), f)) serving = strstr(line, ready) != nullptr;
    int result = -1;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/fd", int(pid));
    struct stat st{};
    if (serving && stat(path, &st) == 0) result = st.st_uid == 0 ? 1 : 0;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    if (f) fclose(f);
    return result;
}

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

// ---------------------------------------------------------------------------
// Shared buffers: registrations a hostile client may send.

// A memfd of `length` bytes mapped shared, with the seals given.
struct Memfd {
    Memfd(uint64_t length, unsigned seals = F_SEAL_SHRINK, void* at = nullptr)
    {
        fd = memfd_create("devnode-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0 || ftruncate(fd, off_t(length)) != 0 || (seals && fcntl(fd, F_ADD_SEALS, seals) != 0)) return;
        void* p = mmap(at, size_t(length), PROT_READ | PROT_WRITE, MAP_SHARED | (at ? MAP_FIXED : 0), fd, 0);
        map = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
        size = length;
    }
    ~Memfd()
    {
        if (map) munmap(map, size_t(size));
        if (fd >= 0) close(fd);
    }
    int fd = -1;
    unsigned char* map = nullptr;
    uint64_t size = 0;
};

// One registration a hostile client may try: the descriptor it passes (made
// by `make`, at `address` of length `length` unless it maps its own) and the
// errors the server may answer.
struct BadRegistration {
    const char* name;
    std::function<int(int fd)> attempt; // the registration's result
    std::vector<int> expected;
};

inline int RegisterFd(int node, int descriptor, uint64_t length = 4096)
{
    void* p = mmap(nullptr, size_t(length), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    const int r = DevNode_RegisterBuffer(node, descriptor, p, length);
    munmap(p, size_t(length));
    if (descriptor >= 0) close(descriptor);
    return r;
}

// A raw request on the node's connection, as a client that ignores the
// library would send it: `op` with one window and the given descriptors
// after the reply pair's. The answer's result, or 1000 when the connection
// ended without one.
inline int RawRequest(int node, uint16_t op, DevNodeWindow w, const std::vector<int>& extra, uint32_t command = 0)
{
    using namespace devnode_wire;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 1001;
    Request rq{};
    rq.magic = kMagic;
    rq.version = kVersion;
    rq.op = op;
    rq.command = command;
    rq.tid = int32_t(gettid());
    rq.windowCount = 1;
    rq.windows[0] = w;
    std::vector<int> fds{pair[1]};
    fds.insert(fds.end(), extra.begin(), extra.end());
    const bool sent = SendRaw(node, rq, nullptr, 0, fds);
    close(pair[1]);
    Frame f{};
    const bool got = sent && RecvAll(pair[0], &f, sizeof(f)) && f.kind == KindReply;
    close(pair[0]);
    return got ? f.result : 1000;
}

inline const std::vector<BadRegistration>& BadRegistrations()
{
    static const std::vector<BadRegistration> cases = {
        {"a pipe", [](int fd) {
             int p[2];
             if (pipe(p) != 0) return 1;
             close(p[1]);
             return RegisterFd(fd, p[0]);
         }, {-DEVNODE_EBADF}},
        {"a socket", [](int fd) {
             int p[2];
             if (socketpair(AF_UNIX, SOCK_STREAM, 0, p) != 0) return 1;
             close(p[1]);
             return RegisterFd(fd, p[0]);
         }, {-DEVNODE_EBADF}},
        {"a directory", [](int fd) { return RegisterFd(fd, open("/", O_RDONLY | O_DIRECTORY)); }, {-DEVNODE_EBADF}},
        {"the null device", [](int fd) { return RegisterFd(fd, open("/dev/null", O_RDWR)); }, {-DEVNODE_EBADF}},
        {"an ordinary file", [](int fd) {
             char path[] = "/tmp/hxdnfXXXXXX";
             const int f = mkstemp(path);
             if (f < 0) return 1;
             unlink(path);
             if (ftruncate(f, 4096) != 0) return 1;
             return RegisterFd(fd, f);
         }, {-DEVNODE_EBADF, -DEVNODE_EPERM}},
        {"an unsealed memfd", [](int fd) {
             Memfd m(4096, 0);
             return DevNode_RegisterBuffer(fd, m.fd, m.map, 4096);
         }, {-DEVNODE_EPERM}},
        {"a memfd shorter than the buffer", [](int fd) {
             Memfd m(4096);
             void* p = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
             const int r = DevNode_RegisterBuffer(fd, m.fd, p, 8192);
             munmap(p, 8192);
             return r;
         }, {-DEVNODE_EFBIG}},
        {"a memfd opened read only", [](int fd) {
             Memfd m(4096);
             char path[64];
             snprintf(path, sizeof(path), "/proc/self/fd/%d", m.fd);
             return RegisterFd(fd, open(path, O_RDONLY | O_CLOEXEC));
         }, {-DEVNODE_EBADF}},
        {"a memfd sealed against writing", [](int fd) {
             const int f = memfd_create("devnode-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
             if (f < 0 || ftruncate(f, 4096) != 0 || fcntl(f, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_WRITE) != 0) return 1;
             return RegisterFd(fd, f);
         }, {-DEVNODE_EBADF}},
        {"an unaligned address", [](int fd) {
             Memfd m(8192);
             return DevNode_RegisterBuffer(fd, m.fd, m.map + 16, 4096);
         }, {-DEVNODE_EINVAL}},
        {"a buffer over the size limit", [](int fd) {
             Memfd m(4096);
             return DevNode_RegisterBuffer(fd, m.fd, m.map, DEVNODE_BUFFER_BYTES_MAX + 4096);
         }, {-DEVNODE_EINVAL}},
        {"a range that overlaps a registered one", [](int fd) {
             Memfd a(8192), b(8192);
             if (DevNode_RegisterBuffer(fd, a.fd, a.map, 8192) != 0) return 1;
             // b's memfd claimed for part of a's range.
             const int r = DevNode_RegisterBuffer(fd, b.fd, a.map + 4096, 4096);
             return DevNode_UnregisterBuffer(fd, a.map) == 0 ? r : 2;
         }, {-DEVNODE_EEXIST}},
        {"no descriptor", [](int fd) {
             Memfd m(4096);
             return RawRequest(fd, devnode_wire::OpRegister, DevNodeWindow{uint64_t(uintptr_t(m.map)), 4096}, {});
         }, {-DEVNODE_EBADF}},
        {"two descriptors", [](int fd) {
             Memfd a(4096), b(4096);
             return RawRequest(fd, devnode_wire::OpRegister, DevNodeWindow{uint64_t(uintptr_t(a.map)), 4096}, {a.fd, b.fd});
         }, {1000}},
        {"a descriptor with a command", [](int fd) {
             Memfd m(4096);
             return RawRequest(fd, devnode_wire::OpIoctl, DevNodeWindow{uint64_t(uintptr_t(m.map)), 4096}, {m.fd}, 1);
         }, {1000}},
    };
    return cases;
}

// Every bad registration, each from a client process of its own on `node`
// (a path under /dev): "" when each was answered as expected, else what
// went wrong. The server must serve on after each (the caller checks).
inline std::string TryBadRegistrations(const char* node)
{
    std::string failures;
    for (const BadRegistration& c : BadRegistrations()) {
        int report[2];
        if (pipe(report) != 0) return "no pipe";
        const int code = RunInChild([&] {
            const int fd = DevNode_Open(node, 2);
            if (fd < 0) return 1;
            const int r = c.attempt(fd);
            return write(report[1], &r, sizeof(r)) == ssize_t(sizeof(r)) ? 0 : 2;
        });
        int result = 0;
        const bool got = code == 0 && read(report[0], &result, sizeof(result)) == ssize_t(sizeof(result));
        close(report[0]);
        close(report[1]);
        if (!got)
            failures += std::string(c.name) + ": the client failed (" + std::to_string(code) + "); ";
        else if (std::find(c.expected.begin(), c.expected.end(), result) == c.expected.end())
            failures += std::string(c.name) + ": answered " + std::to_string(result) + "; ";
    }
    return failures;
}

// A client's attempts to pull a registered buffer's pages from under the
// server: the shrink seal must refuse truncation (0 when it did; the pages
// punched out come back as fresh ones under the server's next write).
inline int TryShrinkAndPunch(const Memfd& m)
{
    if (ftruncate(m.fd, 0) == 0 || ftruncate(m.fd, 4096) == 0) return 1;
    if (fallocate(m.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, off_t(m.size)) != 0) return 2;
    return 0;
}

// In a client process of its own: registers a buffer of `length` bytes on
// `node`, has the server write a frame into it (`grab`, 0 on success), tries
// to pull its pages away, and has the server write again. 0 when every step
// went as it should, else the number of the step that did not.
inline int RegisterPunchAndGrab(const char* node, uint64_t length,
                                const std::function<int(int fd, const Memfd& m)>& grab)
{
    return RunInChild([&] {
        const int fd = DevNode_Open(node, 2);
        if (fd < 0) return 10;
        Memfd m(length);
        if (!m.map || DevNode_RegisterBuffer(fd, m.fd, m.map, length) != 0) return 11;
        if (grab(fd, m) != 0) return 12;
        if (const int r = TryShrinkAndPunch(m)) return r;
        if (grab(fd, m) != 0) return 13;
        return DevNode_UnregisterBuffer(fd, m.map) == 0 ? 0 : 14;
    });
}

} // namespace devnode_hostile
