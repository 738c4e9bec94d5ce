// Server side of the device nodes: the node table with one listening socket
// per node, one thread per connection running the node's handlers (within
// the server's connection limits), the caller's credentials of every request,
// and copyin/copyout to the caller's memory (process_vm or copy requests over
// the request's socket pair).
#include "platform/devnode/devnode.h"
#include "platform/devnode/devnode_wire.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <linux/magic.h>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <map>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace devnode_wire;

namespace {

struct Node {
    std::string name;
    std::string path;
    int listenFd = -1;
    const DevNodeSwitch* sw = nullptr;
    void* context = nullptr;
    int openCount = 0;    // accepted opens not yet closed (server mutex)
    bool removed = false; // server mutex
    // Held around every open handler with its count, and around the end of
    // every connection (its count and its close handler): the last close is
    // decided with every accepted open counted, and no open handler runs
    // while a last close does. Without it an open whose handler ran before
    // it was counted could be told closed by a last close running meanwhile
    // (a driver would let go of its device under an open connection).
    std::mutex openClose;
};

// A buffer a client registered: its range in the client and the server's
// mapping of the same memory.
struct Shared {
    pid_t pid = 0;     // the registering process
    int pidfd = -1;    // pins it: readable once it has ended
    uint64_t address = 0;
    uint64_t length = 0;
    uint8_t* map = nullptr;
    size_t mapped = 0; // bytes of the server's mapping
};

struct Conn {
    DevNodeServer* server = nullptr;
    int fd = -1;
    uid_t uid = 0;        // the connecting user, counted against its limit
    std::shared_ptr<Node> node;
    pthread_t thread{};
    bool started = false; // the thread exists and must be joined
    std::mutex mu;        // guards channel against Delete's shutdown
    int channel = -1;     // reply pair of the request being served
    std::atomic<bool> done{false};
    bool vmRefused = false; // process_vm was refused for this client: use copy requests
    std::vector<Shared> shared; // registered buffers (the connection's thread)
};

bool SendFrame(int fd, const Frame& f, const void* data)
{
    if (!data || f.length == 0) return SendAll(fd, &f, sizeof(f));
    iovec iov[2] = {{const_cast<Frame*>(&f), sizeof(f)}, {const_cast<void*>(data), size_t(f.length)}};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = 2;
    size_t left = sizeof(f) + size_t(f.length);
    while (left > 0) {
        const ssize_t r = sendmsg(fd, &m, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        left -= size_t(r);
        size_t skip = size_t(r);
        while (skip > 0 && m.msg_iovlen > 0) {
            if (skip >= m.msg_iov[0].iov_len) {
                skip -= m.msg_iov[0].iov_len;
                m.msg_iov++;
                m.msg_iovlen--;
            } else {
                m.msg_iov[0].iov_base = static_cast<char*>(m.msg_iov[0].iov_base) + skip;
                m.msg_iov[0].iov_len -= skip;
                skip = 0;
            }
        }
    }
    return true;
}

} // namespace

struct DevNodeServer {
    std::string dir;
    std::mutex mu;
    std::vector<std::shared_ptr<Node>> nodes; // published nodes
    std::vector<int> pendingClose;            // listeners of removed nodes, closed by the accept thread
    std::list<std::unique_ptr<Conn>> conns;
    std::map<uid_t, int> perUser; // open connections by user (mu)
    DevNodeServerLimits limits{}; // mu
    uint64_t refused = 0;         // mu
    uint64_t backoffs = 0;        // mu
    int reserveFd = -1;           // accept thread: freed to refuse a caller when out of descriptors
    int wakeFd = -1;
    std::thread acceptThread;
    std::atomic<bool> stopping{false};
    void (*stopHook)(void*) = nullptr; // mu
    void* stopHookContext = nullptr;   // mu
    std::atomic<int> mode{DevNodeCopy_Auto};
    std::atomic<uint64_t> vmWrites{0};
    std::atomic<uint64_t> vmReads{0};
    std::atomic<uint64_t> copyRequests{0};
    std::atomic<uint64_t> sharedCopies{0};
    std::atomic<uint64_t> directViews{0};
    std::atomic<int> sharedBuffers{0};
};

struct DevNodeRequestPriv {
    DevNodeServer* server;
    Conn* conn;
    const Request* rq;
    int channel;
    int pidfd = -1;         // the calling process, pinned when the request arrived
    bool unpinned = false;  // no pidfd could be had: copy requests only
    int pipeW = -1; // write end of the copy pipe, made at the first large copy-out
};

namespace {

bool InWindows(const Request& rq, uint64_t address, uint64_t length)
{
    for (uint32_t i = 0; i < rq.windowCount; i++) {
        const DevNodeWindow& w = rq.windows[i];
        if (address >= w.address && address - w.address <= w.length && length <= w.length - (address - w.address))
            return true;
    }
    return false;
}

// Is the requesting process still there? Its pidfd was taken when the
// request arrived, while its end of the reply pair was still open, so it is
// that very process and never one that got its id later.
int ClientAlive(DevNodeRequestPriv* p)
{
    if (p->pidfd < 0) return -DEVNODE_ENXIO;
    pollfd pf[2] = {{p->pidfd, POLLIN, 0}, {p->channel, POLLRDHUP, 0}};
    if (poll(pf, 2, 0) < 0) return 0;
    if (pf[0].revents & POLLIN) return -DEVNODE_ENXIO;                   // the process ended
    if (pf[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) return -DEVNODE_ENXIO; // its end of the pair is gone
    return 0;
}

// Pins the sender of a request: a pidfd for the process the kernel named,
// taken while the sender's end of the reply pair is still open (had it died,
// and its id gone to another process, that end would be closed). False when
// the sender is gone; without a pidfd (no descriptor left, an old kernel) the
// request is served by copy requests alone, which reach only the sender.
bool PinCaller(DevNodeRequestPriv* p, pid_t pid)
{
    p->pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (p->pidfd < 0) {
        if (errno == ESRCH) return false;
        p->unpinned = true;
    }
    return ClientAlive(p) == 0 || p->unpinned;
}

// One process_vm copy: 1 when refused (fall back), 0 done, negative error.
int VmRun(DevNodeServer* server, pid_t pid, bool in, uint64_t address, void* local, uint64_t length)
{
    uint64_t done = 0;
    while (done < length) {
        (in ? server->vmReads : server->vmWrites).fetch_add(1, std::memory_order_relaxed);
        iovec l{static_cast<char*>(local) + done, size_t(length - done)};
        iovec r{reinterpret_cast<void*>(uintptr_t(address + done)), size_t(length - done)};
        const ssize_t n = in ? process_vm_readv(pid, &l, 1, &r, 1, 0) : process_vm_writev(pid, &l, 1, &r, 1, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EPERM || errno == ENOSYS || errno == EACCES) return done == 0 ? 1 : -DEVNODE_EFAULT;
            if (errno == ESRCH) return -DEVNODE_ENXIO;
            return -DEVNODE_EFAULT;
        }
        if (n == 0) return -DEVNODE_EFAULT;
        done += uint64_t(n);
    }
    return 0;
}

void BlockSigPipe()
{
    // Writes to a pipe whose reader died must fail, not stop the host.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// process_vm copy of a request: 1 when refused (fall back), 0 done,
// negative error. The kernel pins the caller's pages a batch at a time, so a
// caller whose large buffers sit on huge pages is copied at close to memory
// speed.
int VmCopy(DevNodeRequestPriv* p, pid_t pid, bool in, uint64_t address, void* local, uint64_t length)
{
    if (p->unpinned) return 1; // no pidfd: the caller cannot be told from a successor
    const int alive = ClientAlive(p);
    if (alive < 0) return alive;
    return VmRun(p->server, pid, in, address, local, length);
}

int ChannelCopyIn(DevNodeRequestPriv* p, uint64_t address, void* dst, uint64_t length)
{
    const Frame ask{KindCopyIn, 0, address, length};
    if (!SendAll(p->channel, &ask, sizeof(ask))) return -DEVNODE_ENXIO;
    Frame a;
    if (!RecvAll(p->channel, &a, sizeof(a)) || a.kind != KindCopyData) return -DEVNODE_ENXIO;
    if (a.result < 0) return a.result == -DEVNODE_EFAULT ? -DEVNODE_EFAULT : -DEVNODE_EIO;
    if (a.length != length) return -DEVNODE_ENXIO;
    return RecvAll(p->channel, dst, size_t(length)) ? 0 : -DEVNODE_ENXIO;
}

// Sends a frame with one descriptor attached.
bool SendFrameWithFd(int channel, const Frame& f, int fd)
{
    iovec iov{const_cast<Frame*>(&f), sizeof(f)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    memset(control, 0, sizeof(control));
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof(control);
    cmsghdr* cm = CMSG_FIRSTHDR(&m);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cm), &fd, sizeof(int));
    ssize_t n;
    do {
        n = sendmsg(channel, &m, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof(f));
}

// Large copy-outs: the pages are handed to a pipe (vmsplice) and the client
// reads them straight into its buffer, one copy instead of two through the
// socket. The client acknowledges only after reading all, so the pages stay
// untouched while the pipe refers to them.
int PipeCopyOut(DevNodeRequestPriv* p, const void* src, uint64_t address, uint64_t length)
{
    const Frame put{KindCopyOutPipe, 0, address, length};
    if (p->pipeW < 0) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return -DEVNODE_ENOMEM;
        fcntl(fds[1], F_SETPIPE_SZ, 1 << 20); // best effort: fewer wake-ups
        p->pipeW = fds[1];
        const bool sent = SendFrameWithFd(p->channel, put, fds[0]);
        close(fds[0]);
        if (!sent) return -DEVNODE_ENXIO;
    } else if (!SendAll(p->channel, &put, sizeof(put))) {
        return -DEVNODE_ENXIO;
    }
    uint64_t done = 0;
    while (done < length) {
        iovec v{const_cast<char*>(static_cast<const char*>(src)) + done, size_t(length - done)};
        const ssize_t n = vmsplice(p->pipeW, &v, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return -DEVNODE_ENXIO; // the reader went away
        done += uint64_t(n);
    }
    Frame a;
    if (!RecvAll(p->channel, &a, sizeof(a)) || a.kind != KindCopyAck) return -DEVNODE_ENXIO;
    return a.result < 0 ? -DEVNODE_EFAULT : 0;
}

int ChannelCopyOut(DevNodeRequestPriv* p, const void* src, uint64_t address, uint64_t length)
{
    if (length >= kPipeCopyMin) return PipeCopyOut(p, src, address, length);
    const Frame put{KindCopyOut, 0, address, length};
    if (!SendFrame(p->channel, put, src)) return -DEVNODE_ENXIO;
    Frame a;
    if (!RecvAll(p->channel, &a, sizeof(a)) || a.kind != KindCopyAck) return -DEVNODE_ENXIO;
    return a.result < 0 ? -DEVNODE_EFAULT : 0;
}

// Has the process that registered buffer b ended?
bool SharedOwnerGone(const Shared& b)
{
    pollfd pf{b.pidfd, POLLIN, 0};
    return poll(&pf, 1, 0) > 0 && (pf.revents & POLLIN);
}

void UnmapShared(DevNodeServer* server, Shared& b)
{
    munmap(b.map, b.mapped);
    close(b.pidfd);
    b.map = nullptr;
    b.pidfd = -1;
    server->sharedBuffers.fetch_sub(1, std::memory_order_relaxed);
}

// Drops the registrations of processes that have ended.
void SweepShared(DevNodeServer* server, Conn* conn)
{
    auto& list = conn->shared;
    for (size_t i = 0; i < list.size();) {
        if (SharedOwnerGone(list[i])) {
            UnmapShared(server, list[i]);
            list[i] = list.back();
            list.pop_back();
        } else {
            i++;
        }
    }
}

// The server's view of [address, address + length) of the caller's memory
// when a buffer it registered holds the whole range, else NULL.
uint8_t* SharedView(DevNodeRequestPriv* p, pid_t pid, uint64_t address, uint64_t length)
{
    for (Shared& b : p->conn->shared) {
        if (b.pid != pid || address < b.address || address - b.address > b.length ||
            length > b.length - (address - b.address))
            continue;
        if (SharedOwnerGone(b)) return nullptr; // a later process with its id: not its memory
        return b.map + (address - b.address);
    }
    return nullptr;
}

int Copy(DevNodeRequest* rq, bool in, uint64_t address, void* local, uint64_t length)
{
    if (!rq || !rq->priv) return -DEVNODE_EFAULT;
    DevNodeRequestPriv* p = rq->priv;
    if (length == 0) return 0;
    if (!local || !InWindows(*p->rq, address, length)) return -DEVNODE_EFAULT;
    if (uint8_t* view = p->conn->shared.empty() ? nullptr : SharedView(p, rq->caller.pid, address, length)) {
        if (in)
            memcpy(local, view, size_t(length));
        else
            memcpy(view, local, size_t(length));
        p->server->sharedCopies.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    const int mode = p->server->mode.load();
    if (mode != DevNodeCopy_Request && !(mode == DevNodeCopy_Auto && p->conn->vmRefused)) {
        const int r = VmCopy(p, rq->caller.pid, in, address, local, length);
        if (r <= 0) return r;
        if (mode == DevNodeCopy_ProcessVm) return -DEVNODE_EFAULT;
        if (!p->unpinned) p->conn->vmRefused = true;
    }
    p->server->copyRequests.fetch_add(1, std::memory_order_relaxed);
    return in ? ChannelCopyIn(p, address, local, length) : ChannelCopyOut(p, local, address, length);
}

enum class ReadResult {
    Ok,
    End,  // the connection ended or the client broke the protocol
    Lost, // the reply pair could not be taken (no descriptor left): skip the request
};

// Reads one request header with its credentials and reply descriptor, and
// the one more descriptor a registration brings (*extra, -1 when none came;
// *extraLost when the kernel could not install it).
ReadResult ReadRequest(int fd, Request* rq, ucred* cred, int* channel, int* extra, bool* extraLost)
{
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(8 * sizeof(int))];
    iovec iov{rq, sizeof(*rq)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return ReadResult::End;

    bool haveCred = false;
    std::vector<int> fds;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET) continue;
        if (cm->cmsg_type == SCM_CREDENTIALS && cm->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            memcpy(cred, CMSG_DATA(cm), sizeof(ucred));
            haveCred = true;
        } else if (cm->cmsg_type == SCM_RIGHTS) {
            const size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; i++) {
                int f;
                memcpy(&f, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
                fds.push_back(f);
            }
        }
    }
    // The kernel drops a descriptor it cannot install (the host is out of
    // them) and flags the message: the sender sees its pair close, and the
    // connection goes on with its next request.
    const bool truncated = (msg.msg_flags & MSG_CTRUNC) != 0;
    const bool lost = haveCred && fds.empty() && truncated;
    // A second descriptor only with a registration (checked by the caller);
    // one that the kernel dropped fails that registration alone.
    *extraLost = haveCred && fds.size() == 1 && truncated;
    bool ok = haveCred && (fds.size() == 1 || fds.size() == 2 || lost) && (lost || !truncated || *extraLost);
    if (ok && size_t(n) < sizeof(*rq)) ok = RecvAll(fd, reinterpret_cast<char*>(rq) + n, sizeof(*rq) - size_t(n));
    if (ok && !lost) {
        struct stat st;
        ok = fstat(fds[0], &st) == 0 && S_ISSOCK(st.st_mode);
    }
    if (!ok) {
        for (int f : fds) close(f);
        return ReadResult::End;
    }
    if (lost) return ReadResult::Lost;
    *channel = fds[0];
    *extra = fds.size() == 2 ? fds[1] : -1;
    return ReadResult::Ok;
}

void Reply(int channel, int result, const void* data, uint64_t length)
{
    const Frame f{KindReply, result, 0, result >= 0 ? length : 0};
    SendFrame(channel, f, result >= 0 ? data : nullptr);
}

pid_t CheckedTid(pid_t pid, int32_t tid)
{
    if (tid <= 0) return 0;
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/task/%d", int(pid), int(tid));
    return access(path, F_OK) == 0 ? pid_t(tid) : 0;
}

void Wake(DevNodeServer* server);

// A registration: the buffer's descriptor is checked (a memfd on shared
// memory, sealed against shrinking, long enough) and mapped; the caller is
// pinned by its pidfd, which the registration keeps.
int Register(Conn* conn, DevNodeRequestPriv* p, pid_t pid, const DevNodeWindow& w, int memfd, bool memfdLost)
{
    if (memfdLost) return -DEVNODE_EAGAIN; // no descriptor left in the server to take it with
    if (memfd < 0) return -DEVNODE_EBADF;
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    if (w.length == 0 || w.address == 0 || w.address % page != 0 || w.address > UINT64_MAX - w.length ||
        w.length > DEVNODE_BUFFER_BYTES_MAX)
        return -DEVNODE_EINVAL;
    if (p->unpinned || p->pidfd < 0) return -DEVNODE_EAGAIN;
    struct stat st;
    struct statfs sf;
    if (fstat(memfd, &st) != 0 || !S_ISREG(st.st_mode) || fstatfs(memfd, &sf) != 0 || sf.f_type != TMPFS_MAGIC)
        return -DEVNODE_EBADF;
    const int access = fcntl(memfd, F_GETFL);
    if (access < 0 || (access & O_ACCMODE) != O_RDWR) return -DEVNODE_EBADF;
    const int seals = fcntl(memfd, F_GET_SEALS);
    if (seals < 0) return -DEVNODE_EBADF;
    if (!(seals & F_SEAL_SHRINK)) return -DEVNODE_EPERM;
    if (seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) return -DEVNODE_EBADF;
    if (st.st_size < 0 || uint64_t(st.st_size) < w.length) return -DEVNODE_EFBIG;
    SweepShared(conn->server, conn);
    uint64_t total = 0;
    for (const Shared& b : conn->shared) {
        total += b.length;
        if (b.pid == pid && w.address < b.address + b.length && b.address < w.address + w.length)
            return -DEVNODE_EEXIST;
    }
    if (conn->shared.size() >= size_t(DEVNODE_MAX_BUFFERS) || w.length > DEVNODE_BUFFER_BYTES_MAX - total)
        return -DEVNODE_ENOSPC;
    Shared b;
    b.pid = pid;
    b.address = w.address;
    b.length = w.length;
    b.mapped = size_t((w.length + page - 1) / page * page);
    void* map = mmap(nullptr, b.mapped, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (map == MAP_FAILED) return errno == EACCES || errno == EPERM ? -DEVNODE_EBADF : -DEVNODE_ENOMEM;
    b.map = static_cast<uint8_t*>(map);
    b.pidfd = fcntl(p->pidfd, F_DUPFD_CLOEXEC, 0);
    if (b.pidfd < 0) {
        munmap(map, b.mapped);
        return -DEVNODE_ENOMEM;
    }
    try {
        conn->shared.push_back(b);
    } catch (const std::bad_alloc&) {
        munmap(map, b.mapped);
        close(b.pidfd);
        return -DEVNODE_ENOMEM;
    }
    conn->server->sharedBuffers.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int Unregister(Conn* conn, pid_t pid, uint64_t address)
{
    auto& list = conn->shared;
    for (size_t i = 0; i < list.size(); i++) {
        if (list[i].pid != pid || list[i].address != address) continue;
        UnmapShared(conn->server, list[i]);
        list[i] = list.back();
        list.pop_back();
        return 0;
    }
    return -DEVNODE_ENOENT;
}

void ServeConnection(DevNodeServer* server, Conn* conn)
{
    BlockSigPipe();
    Node* node = conn->node.get();
    bool opened = false;
    void* connection = nullptr;
    std::vector<unsigned char> record;
    DevNodeCaller lastCaller{};

    for (;;) {
        Request rq;
        ucred cred{};
        int channel = -1;
        int extra = -1;
        bool extraLost = false;
        const ReadResult got = ReadRequest(conn->fd, &rq, &cred, &channel, &extra, &extraLost);
        if (got == ReadResult::End) break;
        bool ok = rq.magic == kMagic && rq.version == kVersion && rq.windowCount <= DEVNODE_MAX_WINDOWS;
        uint32_t size = 0;
        bool in = false;
        const bool registration = rq.op == OpRegister || rq.op == OpUnregister;
        if (ok && rq.op == OpIoctl) {
            size = DevNode_IocSize(rq.command);
            in = (rq.command & DEVNODE_IOC_IN) != 0;
            ok = rq.length == (in ? size : 0);
        } else if (ok && registration) {
            ok = opened && rq.length == 0 && rq.windowCount == 1;
        } else if (ok) {
            ok = (rq.op == OpOpen && rq.length == 0 && !opened) || (rq.op == OpRead && opened);
        }
        // Only a registration brings a buffer's descriptor.
        if (ok && rq.op != OpRegister) ok = extra < 0 && !extraLost;
        if (ok && rq.op == OpIoctl) ok = opened;
        if (ok) {
            record.assign(size, 0);
            if (in && size) ok = RecvAll(conn->fd, record.data(), size);
        }
        if (!ok) {
            if (channel >= 0) close(channel);
            if (extra >= 0) close(extra);
            break;
        }
        if (got == ReadResult::Lost) {
            // An open whose reply pair could not be taken is refused like a
            // connection the server cannot take: the answer goes on the
            // connection, where the client looks once its pair is gone, and
            // the connection ends. Any other request just fails (nobody to
            // answer; its record is consumed) and the connection goes on.
            if (extra >= 0) close(extra);
            if (rq.op != OpOpen) continue;
            const Frame f{KindReply, -DEVNODE_EAGAIN, 0, 0};
            if (send(conn->fd, &f, sizeof(f), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) { /* the client left */ }
            break;
        }
        DevNodeRequestPriv priv{server, conn, &rq, channel};
        if (rq.windowCount > 0 && !PinCaller(&priv, cred.pid)) {
            // The sender died before its request was read: nothing to serve.
            if (priv.pidfd >= 0) close(priv.pidfd);
            if (extra >= 0) close(extra);
            close(channel);
            continue;
        }
        if (registration) {
            const int res = rq.op == OpRegister ? Register(conn, &priv, cred.pid, rq.windows[0], extra, extraLost)
                                                : Unregister(conn, cred.pid, rq.windows[0].address);
            if (extra >= 0) close(extra);
            Reply(channel, res, nullptr, 0);
            if (priv.pidfd >= 0) close(priv.pidfd);
            close(channel);
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(conn->mu);
            conn->channel = channel;
        }
        DevNodeRequest req{};
        req.caller.pid = cred.pid;
        req.caller.tid = CheckedTid(cred.pid, rq.tid);
        req.caller.uid = cred.uid;
        req.caller.gid = cred.gid;
        req.node = node->context;
        req.connection = connection;
        req.priv = &priv;
        lastCaller = req.caller;

        if (rq.op == OpOpen) {
            int res;
            {
                std::lock_guard<std::mutex> openClose(node->openClose);
                bool removed;
                {
                    std::lock_guard<std::mutex> lock(server->mu);
                    removed = node->removed || server->stopping.load();
                }
                res = removed ? -DEVNODE_ENOENT : 0;
                if (res == 0 && node->sw->open) res = node->sw->open(&req, int(rq.command));
                if (res >= 0) {
                    opened = true;
                    connection = req.connection;
                    std::lock_guard<std::mutex> lock(server->mu);
                    node->openCount++;
                }
            }
            Reply(channel, res < 0 ? res : 0, nullptr, 0);
        } else if (rq.op == OpIoctl) {
            int res = node->sw->ioctl ? node->sw->ioctl(&req, rq.command, record.data(), size) : -DEVNODE_ENOTTY;
            connection = req.connection;
            const bool out = (rq.command & DEVNODE_IOC_OUT) != 0;
            Reply(channel, res, record.data(), out ? size : 0);
        } else {
            const uint64_t want = rq.length < DEVNODE_READ_MAX ? rq.length : DEVNODE_READ_MAX;
            std::vector<unsigned char> buf(size_t(want), 0);
            int64_t res = node->sw->read ? node->sw->read(&req, buf.data(), want) : -DEVNODE_ENODEV;
            connection = req.connection;
            if (res > int64_t(want)) res = int64_t(want);
            Reply(channel, int(res), buf.data(), res < 0 ? 0 : uint64_t(res));
        }
        if (priv.pidfd >= 0) close(priv.pidfd);
        if (priv.pipeW >= 0) close(priv.pipeW);
        {
            std::lock_guard<std::mutex> lock(conn->mu);
            conn->channel = -1;
        }
        close(channel);
    }

    // The server's mappings of the client's buffers go with the connection.
    for (Shared& b : conn->shared) UnmapShared(server, b);
    conn->shared.clear();
    if (opened) {
        std::lock_guard<std::mutex> openClose(node->openClose);
        bool last;
        {
            std::lock_guard<std::mutex> lock(server->mu);
            last = --node->openCount == 0;
        }
        DevNodeRequest req{};
        req.caller = lastCaller;
        req.node = node->context;
        req.connection = connection;
        req.priv = nullptr; // no copies at close
        if (node->sw->close) node->sw->close(&req, last);
    }
    {
        std::lock_guard<std::mutex> lock(conn->mu);
        close(conn->fd);
        conn->fd = -1;
    }
    {
        std::lock_guard<std::mutex> lock(server->mu);
        auto it = server->perUser.find(conn->uid);
        if (it != server->perUser.end() && --it->second <= 0) server->perUser.erase(it);
    }
    conn->done.store(true);
    Wake(server); // the accept thread joins this thread and frees its stack
}

// A connection's thread. It allocates nothing until its first request (an
// idle connection costs its stack alone, not an allocator arena).
void* ConnectionThread(void* arg)
{
    auto* conn = static_cast<Conn*>(arg);
    ServeConnection(conn->server, conn);
    return nullptr;
}

// Starts the connection's thread with the handler stack the header promises.
bool StartThread(Conn* conn)
{
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, DEVNODE_HANDLER_STACK);
    const int r = pthread_create(&conn->thread, &attr, ConnectionThread, conn);
    pthread_attr_destroy(&attr);
    if (r != 0) return false;
    conn->started = true;
    return true;
}

// Answers a connection that will not be served with the reason and ends it.
// The answer goes first: the client looks for it once its reply pair closes,
// which happens when its open request, if already there, is read and dropped
// here (read so that the client finds the answer rather than a reset).
void Refuse(int fd, int error)
{
    const Frame f{KindReply, error, 0, 0};
    if (send(fd, &f, sizeof(f), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) { /* the client left */ }
    char drain[sizeof(Request) + 64];
    alignas(cmsghdr) char control[CMSG_SPACE(8 * sizeof(int))];
    iovec iov{drain, sizeof(drain)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    if (recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) > 0) {
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; i++) {
                int f;
                memcpy(&f, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
                close(f);
            }
        }
    }
    shutdown(fd, SHUT_WR);
    close(fd);
}

// Connections the descriptor limit leaves room for (see the header).
int DescriptorRoom()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1 << 30;
    const int64_t room = (int64_t(rl.rlim_cur) - 32) / 4;
    return room < 0 ? 0 : room > (1 << 30) ? 1 << 30 : int(room);
}

int EnvLimit(const char* name, int fallback)
{
    const char* v = getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    const long n = strtol(v, &end, 10);
    return *end == 0 && n > 0 && n <= (1 << 30) ? int(n) : fallback;
}

// Takes a new connection on listener `fd` of `node`: refused over a limit
// or when its thread cannot start, else served by a thread of its own.
// False when no descriptor was left to accept it with.
bool AcceptOne(DevNodeServer* server, int listenFd, const std::shared_ptr<Node>& node)
{
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM) return true;
        // Out of descriptors: free the reserve to tell the caller, rather
        // than leave it waiting on a listener we cannot serve.
        if (server->reserveFd < 0) return false;
        close(server->reserveFd);
        server->reserveFd = -1;
        fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            Refuse(fd, -DEVNODE_EAGAIN);
            std::lock_guard<std::mutex> lock(server->mu);
            server->refused++;
        }
        server->reserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        return fd >= 0 && server->reserveFd >= 0;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        close(fd);
        return true;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
    auto conn = std::unique_ptr<Conn>(new (std::nothrow) Conn);
    std::lock_guard<std::mutex> lock(server->mu);
    if (server->stopping.load()) {
        close(fd);
        return true;
    }
    const int maxConnections = std::min(server->limits.maxConnections, DescriptorRoom());
    const int maxPerUser = std::min(server->limits.maxPerUser, std::max(1, maxConnections / 2));
    const auto user = server->perUser.find(cred.uid);
    const int userHolds = user == server->perUser.end() ? 0 : user->second;
    int refuse = -DEVNODE_EAGAIN; // no memory, or no thread (the process is at its limit)
    if (conn && int(server->conns.size()) >= maxConnections) {
        refuse = -DEVNODE_ENFILE;
    } else if (conn && userHolds >= maxPerUser) {
        refuse = -DEVNODE_EMFILE;
    } else if (conn) {
        conn->server = server;
        conn->fd = fd;
        conn->uid = cred.uid;
        conn->node = node;
        Conn* c = conn.get();
        try {
            server->conns.push_back(std::move(conn));
            server->perUser[cred.uid]++;
        } catch (const std::bad_alloc&) {
            if (!server->conns.empty() && server->conns.back().get() == c) server->conns.pop_back();
            c = nullptr;
        }
        if (c && StartThread(c)) return true;
        // This connection is refused; the others go on.
        if (c) {
            server->conns.pop_back();
            if (--server->perUser[cred.uid] <= 0) server->perUser.erase(cred.uid);
        }
    }
    server->refused++;
    Refuse(fd, refuse);
    return true;
}

void ReapLocked(DevNodeServer* server, std::vector<pthread_t>* toJoin)
{
    for (auto it = server->conns.begin(); it != server->conns.end();) {
        if ((*it)->done.load()) {
            if ((*it)->started) toJoin->push_back((*it)->thread);
            it = server->conns.erase(it);
        } else {
            ++it;
        }
    }
}

void Join(const std::vector<pthread_t>& threads)
{
    for (pthread_t t : threads) pthread_join(t, nullptr);
}

void AcceptLoop(DevNodeServer* server)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point pausedUntil{};
    while (!server->stopping.load()) {
        std::vector<pollfd> fds;
        std::vector<std::shared_ptr<Node>> polled;
        std::vector<pthread_t> toJoin;
        const bool paused = Clock::now() < pausedUntil;
        {
            std::lock_guard<std::mutex> lock(server->mu);
            for (int fd : server->pendingClose) close(fd);
            server->pendingClose.clear();
            fds.push_back({server->wakeFd, POLLIN, 0});
            if (!paused) {
                for (auto& n : server->nodes) {
                    fds.push_back({n->listenFd, POLLIN, 0});
                    polled.push_back(n);
                }
            }
            ReapLocked(server, &toJoin);
        }
        Join(toJoin);
        if (server->reserveFd < 0) server->reserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int timeout = -1;
        if (paused) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pausedUntil - Clock::now());
            timeout = int(std::max<int64_t>(1, left.count()));
        }
        if (poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            if (read(server->wakeFd, &v, sizeof(v)) < 0) { /* nothing to do */ }
            continue; // the node list changed or we stop: rebuild
        }
        for (size_t i = 1; i < fds.size(); i++) {
            if (!(fds[i].revents & POLLIN)) continue;
            if (AcceptOne(server, fds[i].fd, polled[i - 1])) continue;
            // No descriptor to accept with: the listener stays readable, so
            // polling it again at once would spin. Pause, then try again.
            int backoff;
            {
                std::lock_guard<std::mutex> lock(server->mu);
                server->backoffs++;
                backoff = server->limits.backoffMs;
            }
            pausedUntil = Clock::now() + std::chrono::milliseconds(backoff);
            break;
        }
    }
}

void Wake(DevNodeServer* server)
{
    const uint64_t one = 1;
    if (write(server->wakeFd, &one, sizeof(one)) < 0) { /* counter full: already awake */ }
}

bool ValidName(const char* name)
{
    if (!name) return false;
    const size_t len = strlen(name);
    return len > 0 && len <= DEVNODE_NAME_MAX && !strchr(name, '/') && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

// Makes sure the node directory exists, is ours (or root's) and is not
// world-writable.
bool PrepareDirectory(const std::string& dir)
{
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != geteuid() && st.st_uid != 0) return false;
    if (st.st_mode & S_IWOTH) {
        if (st.st_uid != geteuid()) return false;
        if (chmod(dir.c_str(), st.st_mode & 07755 & ~mode_t(S_IWOTH)) != 0) return false;
    }
    return true;
}

} // namespace

int DevNodeRequest_CheckWindow(DevNodeRequest* rq, uint64_t address, uint64_t length)
{
    if (!rq || !rq->priv) return -DEVNODE_EFAULT;
    return InWindows(*rq->priv->rq, address, length) ? 0 : -DEVNODE_EFAULT;
}

void* DevNodeRequest_Direct(DevNodeRequest* rq, uint64_t address, uint64_t length)
{
    if (!rq || !rq->priv || length == 0) return nullptr;
    DevNodeRequestPriv* p = rq->priv;
    if (p->conn->shared.empty() || !InWindows(*p->rq, address, length)) return nullptr;
    uint8_t* view = SharedView(p, rq->caller.pid, address, length);
    if (view) p->server->directViews.fetch_add(1, std::memory_order_relaxed);
    return view;
}

int DevNodeRequest_CopyIn(DevNodeRequest* rq, uint64_t address, void* dst, uint64_t length)
{
    return Copy(rq, true, address, dst, length);
}

int DevNodeRequest_CopyOut(DevNodeRequest* rq, const void* src, uint64_t address, uint64_t length)
{
    return Copy(rq, false, address, const_cast<void*>(src), length);
}

DevNodeServer* DevNodeServer_Create(const char* dir)
{
    char buf[sizeof(sockaddr_un::sun_path)];
    if (!dir) {
        if (!DevNode_ServerDir(buf, sizeof(buf))) return nullptr;
        dir = buf;
    }
    std::string d(dir);
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    if (d.empty() || !PrepareDirectory(d)) return nullptr;
    auto* server = new (std::nothrow) DevNodeServer;
    if (!server) return nullptr;
    server->dir = d;
    server->limits.maxConnections = EnvLimit("HALCYX_DEVNODE_MAX_CONNECTIONS", 1024);
    server->limits.maxPerUser = EnvLimit("HALCYX_DEVNODE_MAX_PER_USER", 256);
    server->limits.backoffMs = 50;
    server->reserveFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    server->wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (server->wakeFd < 0) {
        if (server->reserveFd >= 0) close(server->reserveFd);
        delete server;
        return nullptr;
    }
    try {
        server->acceptThread = std::thread(AcceptLoop, server);
    } catch (...) {
        if (server->reserveFd >= 0) close(server->reserveFd);
        close(server->wakeFd);
        delete server;
        return nullptr;
    }
    return server;
}

void DevNodeServer_Delete(DevNodeServer* server)
{
    if (!server) return;
    {
        std::lock_guard<std::mutex> lock(server->mu);
        server->stopping.store(true);
    }
    Wake(server);
    server->acceptThread.join();
    void (*hook)(void*);
    void* hookContext;
    {
        std::lock_guard<std::mutex> lock(server->mu);
        hook = server->stopHook;
        hookContext = server->stopHookContext;
    }
    if (hook) hook(hookContext);
    std::vector<pthread_t> threads;
    {
        std::lock_guard<std::mutex> lock(server->mu);
        for (int fd : server->pendingClose) close(fd);
        server->pendingClose.clear();
        for (auto& n : server->nodes) {
            n->removed = true;
            unlink(n->path.c_str());
            close(n->listenFd);
        }
        server->nodes.clear();
        for (auto& c : server->conns) {
            std::lock_guard<std::mutex> cl(c->mu);
            if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
            if (c->channel >= 0) shutdown(c->channel, SHUT_RDWR);
        }
        for (auto& c : server->conns)
            if (c->started) threads.push_back(c->thread);
    }
    Join(threads);
    server->conns.clear();

    if (server->reserveFd >= 0) close(server->reserveFd);
    close(server->wakeFd);
    delete server;
}

const char* DevNodeServer_Dir(const DevNodeServer* server)
{
    return server ? server->dir.c_str() : nullptr;
}

void DevNodeServer_SetCopyMode(DevNodeServer* server, DevNodeCopyMode mode)
{
    if (server) server->mode.store(mode);
}

void DevNodeServer_SetStopHook(DevNodeServer* server, void (*hook)(void* context), void* context)
{
    if (!server) return;
    std::lock_guard<std::mutex> lock(server->mu);
    server->stopHook = hook;
    server->stopHookContext = context;
}

void DevNodeServer_SetLimits(DevNodeServer* server, const DevNodeServerLimits* limits)
{
    if (!server || !limits) return;
    std::lock_guard<std::mutex> lock(server->mu);
    if (limits->maxConnections > 0) server->limits.maxConnections = limits->maxConnections;
    if (limits->maxPerUser > 0) server->limits.maxPerUser = limits->maxPerUser;
    if (limits->backoffMs > 0) server->limits.backoffMs = limits->backoffMs;
}

void DevNodeServer_GetLimits(DevNodeServer* server, DevNodeServerLimits* limits)
{
    if (!server || !limits) return;
    std::lock_guard<std::mutex> lock(server->mu);
    *limits = server->limits;
}

void DevNodeServer_GetStats(DevNodeServer* server, DevNodeServerStats* stats)
{
    if (!server || !stats) return;
    std::lock_guard<std::mutex> lock(server->mu);
    int open = 0;
    for (auto& c : server->conns) open += !c->done.load();
    stats->connections = open;
    stats->refused = server->refused;
    stats->backoffs = server->backoffs;
    stats->processVmWrites = server->vmWrites.load();
    stats->processVmReads = server->vmReads.load();
    stats->copyRequests = server->copyRequests.load();
    stats->sharedCopies = server->sharedCopies.load();
    stats->directViews = server->directViews.load();
    stats->sharedBuffers = server->sharedBuffers.load();
}

int DevNodeServer_AddNode(DevNodeServer* server, const char* name, const DevNodeSwitch* sw, void* context)
{
    if (!server || !sw || !ValidName(name)) return -DEVNODE_EINVAL;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const int n = snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/%s", server->dir.c_str(), name);
    if (n < 0 || size_t(n) >= sizeof(addr.sun_path)) return -DEVNODE_ENAMETOOLONG;

    std::lock_guard<std::mutex> lock(server->mu);
    if (server->stopping.load()) return -DEVNODE_ENXIO;
    for (auto& node : server->nodes)
        if (node->name == name) return -DEVNODE_EEXIST;

    struct stat st;
    if (lstat(addr.sun_path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return -DEVNODE_EEXIST;
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (probe < 0) return -DEVNODE_ENOMEM;
        const bool live = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        close(probe);
        if (live) return -DEVNODE_EEXIST;
        unlink(addr.sun_path); // a dead server's socket
    }
    // Non-blocking: a caller that gives up between poll and accept must not
    // stall the accept thread.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -DEVNODE_ENOMEM;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -DEVNODE_EACCES;
    }
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
    if (chmod(addr.sun_path, 0666) != 0 || listen(fd, 64) != 0) {
        unlink(addr.sun_path);
        close(fd);
        return -DEVNODE_EACCES;
    }
    auto node = std::make_shared<Node>();
    node->name = name;
    node->path = addr.sun_path;
    node->listenFd = fd;
    node->sw = sw;
    node->context = context;
    server->nodes.push_back(node);
    Wake(server);
    return 0;
}

int DevNodeServer_RemoveNode(DevNodeServer* server, const char* name)
{
    if (!server || !name) return -DEVNODE_ENOENT;
    std::lock_guard<std::mutex> lock(server->mu);
    for (auto it = server->nodes.begin(); it != server->nodes.end(); ++it) {
        if ((*it)->name != name) continue;
        (*it)->removed = true;
        unlink((*it)->path.c_str());
        server->pendingClose.push_back((*it)->listenFd);
        server->nodes.erase(it);
        Wake(server);
        return 0;
    }
    return -DEVNODE_ENOENT;
}

int DevNodeServer_OpenCount(DevNodeServer* server, const char* name)
{
    if (!server || !name) return 0;
    std::lock_guard<std::mutex> lock(server->mu);
    for (auto& n : server->nodes)
        if (n->name == name) return n->openCount;
    for (auto& c : server->conns)
        if (c->node->name == name && c->node->removed) return c->node->openCount;
    return 0;
}
