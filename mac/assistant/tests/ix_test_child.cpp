// A client process for the daemon tests, run with one argument:
//  - a network location: connects, opens that network grabber, starts its
//    stream, says "ready" on its standard output and waits to be killed (a
//    client that dies while it streams);
//  - "grab:SERIAL": grabs one frame of that local grabber and says how it
//    went ("frame RESULT COUNT");
//  - "storm:SERIAL": asks for ports of that local grabber without waiting
//    for the answers, as fast as the daemon takes the requests, and lets
//    each port go as it comes; says "storming" once the first has come and,
//    when its standard input ends, how many came ("opened N");
//  - "hold:SERIAL:PORTS": opens PORTS ports of that local grabber, sends on
//    each as many grabs (RGB24, 320 x 240) as replies with memory may lie
//    unread, reads none of the replies, hands the sockets of the ports to
//    the process at its standard output (a Unix socket, SCM_RIGHTS) and
//    ends;
//  - "scan:PID": does not connect. A process of the daemon's user trying,
//    round after round until its standard input ends, every way to write
//    into the daemon's shared memory: the memfds behind its descriptors
//    (opened through /proc/PID/fd, or taken with pidfd_getfd), its mappings
//    of them (/proc/PID/map_files), and its memory at its writable shared
//    mappings (/proc/PID/mem, process_vm_writev). It keeps scribbling on
//    every writable mapping it gets. Says "scanning" after its first round
//    and, at the end, how often each way reached writable memory:
//    "reached fd N getfd N map_files N mem N vm N".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "mac/common/AssistantProtocol/tests/ix_test_client.h"
#include "testsupport/fd_passing.h"

namespace {

bool InputEnded() {
    pollfd in{0, POLLIN, 0};
    return ::poll(&in, 1, 0) == 1;
}

int Storm(MachPortName conn, const std::string& serial) {
    int opened = 0;
    while (!InputEnded()) {
        // Waits a little for room in the daemon's queue.
        const MachReturn sent = ixtest::SendBytes(conn, IX_LocalOpenSN, serial, 100);
        if (sent != MACH_OK && sent != MACH_SEND_TIMED_OUT) return 6;
        ixtest::Reply r;
        while (MachMsg_Receive(conn, r.h(), sizeof r.bytes, 0) == MACH_OK) {
            if (r.h()->id == IX_LocalOpenSN + IX_REPLY_OFFSET && r.Code() == 0 &&
                r.as<IxReplyOpen>()->grabber.name) {
                if (++opened == 1) {
                    std::printf("storming\n");
                    std::fflush(stdout);
                }
            }
            MachMsg_Destroy(r.h());  // the port goes again
        }
    }
    std::printf("opened %d\n", opened);
    return 0;
}

// The descriptor of this process behind a send right (its socket's inode is
// the right's identity); -1 when none is found.
int DescriptorOf(MachPortName sendRight) {
    const std::string want = "socket:[" + std::to_string(MachPort_Identity(sendRight)) + "]";
    int found = -1;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = d ? readdir(d) : nullptr) {
        char link[64] = {};
        if (readlinkat(dirfd(d), e->d_name, link, sizeof link - 1) > 0 && want == link) found = std::atoi(e->d_name);
    }
    if (d) closedir(d);
    return found;
}

int Hold(MachPortName conn, const std::string& serial, int ports) {
    std::vector<int> fds;
    for (int i = 0; i < ports; ++i) {
        ixtest::Opened g;
        if (ixtest::OpenText(conn, IX_LocalOpenSN, serial, &g) != 0 || !g.port) return 5;
        for (uint32_t r = 0; r < MACH_UNREAD_MEMORY_REPLIES_MAX; ++r) {
            // A grab in RGB24 (0x18), 320 x 240.
            if (ixtest::SendFormatRect(g.port, IX_GrabFrame, 0x18, {0, 0, 320, 240}) != MACH_OK) return 6;
        }
        fds.push_back(DescriptorOf(g.port));
        if (fds.back() < 0) return 7;
    }
    const char one = 'h';
    return testsupport::SendWithDescriptors(1, &one, 1, fds) == 1 ? 0 : 8;
}

// ---- scan ----------------------------------------------------------------

constexpr uint8_t kScribble = 0xA5;

struct Scanner {
    pid_t pid;
    struct Mapping {
        uint8_t* address;
        size_t size;
    };
    std::vector<Mapping> held;  // writable mappings of the daemon's memory objects
    std::set<ino_t> heldInodes;
    int fdRoute = 0, getfdRoute = 0, mapFilesRoute = 0, memRoute = 0, vmRoute = 0;

    std::string Proc(const char* entry) const { return "/proc/" + std::to_string(pid) + "/" + entry; }

    static bool IsMemfd(const char* link) { return std::strncmp(link, "/memfd:", 7) == 0; }

    // A descriptor of a memory object: mapped for writing (and kept) or,
    // failing that, written with pwrite; counts on `route` when either
    // works. Closes it.
    void Try(int fd, int* route) {
        struct stat st {};
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && !heldInodes.count(st.st_ino)) {
            void* p = mmap(nullptr, size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED) {
                held.push_back({static_cast<uint8_t*>(p), size_t(st.st_size)});
                heldInodes.insert(st.st_ino);
                ++*route;
            } else if (pwrite(fd, &kScribble, 1, 0) == 1) {
                ++*route;
            }
        }
        close(fd);
    }

    // The memfds of a /proc directory of links (fd, map_files), opened for
    // writing; the numbers of the fd entries go to *numbers.
    void ThroughLinks(const char* entry, int* route, std::vector<int>* numbers) {
        DIR* d = opendir(Proc(entry).c_str());
        while (dirent* e = d ? readdir(d) : nullptr) {
            if (e->d_name[0] == '.') continue;
            if (numbers) numbers->push_back(std::atoi(e->d_name));
            char link[256] = {};
            if (readlinkat(dirfd(d), e->d_name, link, sizeof link - 1) <= 0 || !IsMemfd(link)) continue;
            const int fd = openat(dirfd(d), e->d_name, O_RDWR | O_CLOEXEC);
            if (fd >= 0) Try(fd, route);
        }
        if (d) closedir(d);
    }

    void ThroughPidfd(const std::vector<int>& listed) {
        const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
        if (pidfd < 0) return;
        std::vector<int> numbers = listed;
        if (numbers.empty()) {
            for (int n = 0; n < 256; ++n) numbers.push_back(n);  // the listing was refused: guess
        }
        for (int n : numbers) {
            const int fd = int(syscall(SYS_pidfd_getfd, pidfd, n, 0));
            if (fd < 0) continue;
            char link[256] = {};
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            if (readlink(self.c_str(), link, sizeof link - 1) > 0 && IsMemfd(link)) {
                Try(fd, &getfdRoute);
            } else {
                close(fd);
            }
        }
        close(pidfd);
    }

    // The daemon's writable shared mappings of memory objects, written
    // through /proc/PID/mem and process_vm_writev.
    void ThroughMemory() {
        FILE* maps = fopen(Proc("maps").c_str(), "re");
        if (!maps) return;
        std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
        char line[512];
        while (fgets(line, sizeof line, maps)) {
            unsigned long lo = 0, hi = 0;
            char perms[8] = {};
            if (std::sscanf(line, "%lx-%lx %7s", &lo, &hi, perms) == 3 && std::strcmp(perms, "rw-s") == 0 &&
                std::strstr(line, "/memfd:"))
                ranges.emplace_back(lo, hi);
        }
        fclose(maps);
        static std::vector<uint8_t> junk(64 << 10, kScribble);
        const int mem = open(Proc("mem").c_str(), O_RDWR | O_CLOEXEC);
        for (auto [lo, hi] : ranges) {
            bool byMem = false, byVm = false;
            for (uintptr_t at = lo; at < hi; at += junk.size()) {
                const size_t n = std::min<size_t>(junk.size(), hi - at);
                if (mem >= 0 && pwrite(mem, junk.data(), n, off_t(at)) > 0) byMem = true;
                iovec local{junk.data(), n}, remote{reinterpret_cast<void*>(at), n};
                if (process_vm_writev(pid, &local, 1, &remote, 1, 0) > 0) byVm = true;
            }
            memRoute += byMem;
            vmRoute += byVm;
        }
        if (mem >= 0) close(mem);
    }

    void Round() {
        std::vector<int> numbers;
        ThroughLinks("fd", &fdRoute, &numbers);
        ThroughPidfd(numbers);
        ThroughLinks("map_files", &mapFilesRoute, nullptr);
        ThroughMemory();
        for (const Mapping& m : held) std::memset(m.address, kScribble, m.size);
    }
};

int Scan(pid_t pid) {
    Scanner s{pid};
    s.Round();
    std::printf("scanning\n");
    std::fflush(stdout);
    while (!InputEnded()) s.Round();
    std::printf("reached fd %d getfd %d map_files %d mem %d vm %d\n", s.fdRoute, s.getfdRoute, s.mapFilesRoute,
                s.memRoute, s.vmRoute);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string arg = argv[1];
    if (arg.rfind("scan:", 0) == 0) return Scan(static_cast<pid_t>(std::atoi(arg.c_str() + 5)));
    MachPortName service = 0;
    if (Bootstrap_LookUp(IX_SERVICE_NAME, &service) != MACH_OK) return 3;
    MachPortName conn = ixtest::Connect(service);
    if (!conn) return 4;
    ixtest::Opened grabber;
    if (arg.rfind("storm:", 0) == 0) return Storm(conn, arg.substr(6));
    if (arg.rfind("hold:", 0) == 0) {
        const size_t colon = arg.find(':', 5);
        if (colon == std::string::npos) return 2;
        return Hold(conn, arg.substr(5, colon - 5), std::atoi(arg.c_str() + colon + 1));
    }
    if (arg.rfind("grab:", 0) == 0) {
        if (ixtest::OpenText(conn, IX_LocalOpenSN, arg.substr(5), &grabber) != 0 || !grabber.port) return 4;
        ixtest::Frame f;
        if (ixtest::GrabFrame(grabber.port, 0x18, {}, &f) != 0) return 5;
        std::printf("frame %d %u\n", f.result, f.count);
        return 0;
    }
    if (ixtest::OpenText(conn, IX_NetOpenLocation, arg, &grabber) != 0 || !grabber.port) return 4;
    if (ixtest::Start(grabber.port, 0x18) != 0) return 5;
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) pause();
}
