// Mach layer: the bootstrap server's part. Service sockets in the user's
// service directory, on-demand registration, check-in (inherited listening
// socket or our own bind under the service's lock) and look-up with the
// on-demand start of a registered program.
#include "platform/mach/mach_internal.h"

#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace machi;

namespace {

constexpr size_t kNameMax = 128;

bool ValidName(const char* name) {
    if (!name || !*name || std::strlen(name) > kNameMax) return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    for (const char* p = name; *p; ++p) {
        if (*p == '/' || static_cast<unsigned char>(*p) < 0x20) return false;
    }
    return true;
}

// Makes `dir` (mode 0700) when missing; true when it is ours, a directory
// (not a link) and closed to everyone else.
bool PrivateDir(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
    return true;
}

bool ServicePaths(const char* name, std::string* socketPath, std::string* lockPath, std::string* launchPath) {
    char dir[PATH_MAX];
    if (!ValidName(name) || !Bootstrap_Dir(dir, sizeof dir)) return false;
    std::string base = std::string(dir) + "/" + name;
    if (base.size() >= sizeof(sockaddr_un::sun_path)) return false;
    if (socketPath) *socketPath = base;
    if (lockPath) *lockPath = base + ".lock";
    if (launchPath) *launchPath = base + ".launch";
    return true;
}

sockaddr_un Address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

// Connects to the service socket: the descriptor, or -errno.
int ConnectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    sockaddr_un a = Address(path);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int e = errno;
        ::close(fd);
        return -e;
    }
    // The connection is a port: non-blocking like every other.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// Holds the service's lock file while alive.
struct ServiceLock {
    int fd = -1;
    explicit ServiceLock(const std::string& path) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 && ::flock(fd, LOCK_EX) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~ServiceLock() {
        if (fd >= 0) ::close(fd);  // releases the lock
    }
};

// Binds and listens on the service path, replacing a stale socket. Called
// with the service lock held. The descriptor, or -1 (errno EADDRINUSE when a
// live server holds it).
int BindService(const std::string& path) {
    int probe = ConnectTo(path);
    if (probe >= 0) {
        ::close(probe);
        errno = EADDRINUSE;
        return -1;
    }
    if (probe == -ECONNREFUSED) ::unlink(path.c_str());  // nobody listens: stale
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_un a = Address(path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

bool ReadRegistration(const std::string& launchPath, std::string* program) {
    int fd = ::open(launchPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char buf[PATH_MAX + 1];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return false;
    buf[n] = 0;
    char* nl = std::strchr(buf, '\n');
    if (nl) *nl = 0;
    if (buf[0] != '/') return false;
    *program = buf;
    return true;
}

// Starts `program` detached with `listener` as descriptor 3 (the socket
// activation convention). The parent waits only for the short-lived middle
// process.
bool Launch(const std::string& program, int listener, const char* name) {
    // Everything the child needs is built before fork: after it only
    // async-signal-safe calls run.
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        if (std::strncmp(*e, "LISTEN_", 7) == 0) continue;
        env.emplace_back(*e);
    }
    env.emplace_back("LISTEN_FDS=1");
    env.emplace_back(std::string("LISTEN_FDNAMES=") + name);
    env.emplace_back("LISTEN_PID=00000000000000000000");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* pidText = env.back().data() + std::strlen("LISTEN_PID=");
    std::string prog = program;
    char* argv[] = {prog.data(), nullptr};

    pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        ::setsid();
        pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        if (listener != 3) {
            if (::dup2(listener, 3) < 0) ::_exit(127);
        }
        ::fcntl(3, F_SETFD, 0);
        int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
        }
        ::close_range(4, ~0u, 0);
        // The service serves every client, so it does not keep what the one
        // that happened to start it narrowed for itself: a lowered file-size
        // limit (its shared memory is sized against it) and blocked signals.
        rlimit fsize;
        if (::getrlimit(RLIMIT_FSIZE, &fsize) == 0 && fsize.rlim_cur != fsize.rlim_max) {
            fsize.rlim_cur = fsize.rlim_max;
            ::setrlimit(RLIMIT_FSIZE, &fsize);
        }
        sigset_t none;
        ::sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // LISTEN_PID: our own process id, written without allocating.
        char digits[24];
        int k = 0;
        for (unsigned long v = static_cast<unsigned long>(::getpid()); k == 0 || v; v /= 10) digits[k++] = '0' + v % 10;
        int i = 0;
        while (k) pidText[i++] = digits[--k];
        pidText[i] = 0;
        ::execve(prog.c_str(), argv, envp.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The listening socket handed to this process for `name`, or -1.
int InheritedListener(const char* name, const std::string& socketPath) {
    const char* pidText = std::getenv("LISTEN_PID");
    const char* fdsText = std::getenv("LISTEN_FDS");
    if (!pidText || !fdsText) return -1;
    if (std::strtol(pidText, nullptr, 10) != ::getpid()) return -1;
    long count = std::strtol(fdsText, nullptr, 10);
    if (count < 1 || count > 64) return -1;
    std::vector<std::string> names;
    if (const char* n = std::getenv("LISTEN_FDNAMES")) {
        std::string all = n;
        size_t start = 0;
        for (;;) {
            size_t colon = all.find(':', start);
            names.push_back(all.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
            if (colon == std::string::npos) break;
            start = colon + 1;
        }
    }
    for (long i = 0; i < count; ++i) {
        int fd = 3 + static_cast<int>(i);
        bool match = static_cast<size_t>(i) < names.size() && names[i] == name;
        if (!match) {
            sockaddr_un a{};
            socklen_t len = sizeof a;
            match = ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sun_family == AF_UNIX &&
                    socketPath == a.sun_path;
        }
        if (!match) continue;
        int v = 0;
        socklen_t len = sizeof v;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &v, &len) != 0 || v != SOCK_SEQPACKET) continue;
        len = sizeof v;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &v, &len) != 0 || v == 0) continue;
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Children of the server must not take it for theirs.
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDS");
        ::unsetenv("LISTEN_FDNAMES");
        return fd;
    }
    return -1;
}

}  // namespace

bool Bootstrap_Dir(char* buf, size_t size) {
    std::string dir;
    if (const char* d = std::getenv("HALCYX_SERVICE_DIR"); d && *d) {
        dir = d;
    } else if (const char* x = std::getenv("XDG_RUNTIME_DIR"); x && *x) {
        dir = std::string(x) + "/halcyx-services";
    } else {
        dir = "/tmp/halcyx-services-" + std::to_string(::geteuid());
    }
    if (dir.size() + 1 > size || !PrivateDir(dir)) return false;
    std::memcpy(buf, dir.c_str(), dir.size() + 1);
    return true;
}

MachReturn Bootstrap_Register(const char* name, const char* path) {
    std::string socketPath, lockPath, launchPath;
    if (!path || path[0] != '/' || std::strchr(path, '\n') || !ServicePaths(name, &socketPath, &lockPath, &launchPath))
        return MACH_KERN_INVALID_ARGUMENT;
    std::string tmp = launchPath + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return BOOTSTRAP_NOT_PRIVILEGED;
    std::string text = std::string(path) + "\n";
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), launchPath.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return MACH_KERN_FAILURE;
    }
    return MACH_OK;
}

MachReturn Bootstrap_CheckIn(const char* name, MachPortName* port) {
    if (!port) return MACH_KERN_INVALID_ARGUMENT;
    *port = 0;
    std::string socketPath, lockPath, launchPath;
    if (!ServicePaths(name, &socketPath, &lockPath, &launchPath)) return MACH_KERN_INVALID_ARGUMENT;
    int fd = InheritedListener(name, socketPath);
    if (fd < 0) {
        std::string program;
        if (!ReadRegistration(launchPath, &program)) return BOOTSTRAP_UNKNOWN_SERVICE;
        ServiceLock lock(lockPath);
        if (lock.fd < 0) return MACH_KERN_FAILURE;
        fd = BindService(socketPath);
        if (fd < 0) return errno == EADDRINUSE ? BOOTSTRAP_SERVICE_ACTIVE : MACH_KERN_FAILURE;
    }
    MachReturn kr = MakeListener(fd, port);
    if (kr) ::close(fd);
    return kr;
}

MachReturn Bootstrap_LookUp(const char* name, MachPortName* port) {
    if (!port) return MACH_KERN_INVALID_ARGUMENT;
    *port = 0;
    std::string socketPath, lockPath, launchPath;
    if (!ServicePaths(name, &socketPath, &lockPath, &launchPath)) return MACH_KERN_INVALID_ARGUMENT;
    int fd = ConnectTo(socketPath);
    if (fd < 0 && (fd == -ENOENT || fd == -ECONNREFUSED)) {
        std::string program;
        if (!ReadRegistration(launchPath, &program)) return BOOTSTRAP_UNKNOWN_SERVICE;
        ServiceLock lock(lockPath);
        if (lock.fd < 0) return MACH_KERN_FAILURE;
        fd = ConnectTo(socketPath);  // another client may have started it meanwhile
        if (fd < 0) {
            // Bind for the server and hand it the socket: our connect is
            // queued at once and served when the server is up.
            int listener = BindService(socketPath);
            if (listener < 0) return MACH_KERN_FAILURE;
            bool started = Launch(program, listener, name);
            ::close(listener);
            if (!started) return MACH_KERN_FAILURE;
            fd = ConnectTo(socketPath);
        }
    }
    if (fd < 0) return BOOTSTRAP_UNKNOWN_SERVICE;
    *port = InsertReceived(fd, false);
    return *port ? MACH_OK : MACH_KERN_RESOURCE_SHORTAGE;
}
