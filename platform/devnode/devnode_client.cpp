// Client side of the device nodes: node directory, open, close, read and
// control commands, and the copy requests a server may send while a command
// runs.
#include "platform/devnode/devnode.h"
#include "platform/devnode/devnode_wire.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

using namespace devnode_wire;

namespace {

// snprintf returns the length the whole string needs even when it cuts it, so n < size proves that
// text and terminator both fit. "/run/halcyx" has 11 characters: a 12-byte buffer takes it, an
// 11-byte one fails. An empty result counts as failure too.
bool CopyString(char* buf, size_t size, const char* a, const char* b = "")
{
    const int n = snprintf(buf, size, "%s%s", a, b);
    return n > 0 && size_t(n) < size;
}

bool IsDirectory(const char* path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Keeps the stream in step: the data of a refused copy still lies ahead of the next frame and must
// be read away. 40000 bytes go in steps of 16384, 16384 and 7232.
bool Discard(int fd, uint64_t n)
{
    char scratch[16384];
    while (n > 0) {
        const size_t step = n < sizeof(scratch) ? size_t(n) : sizeof(scratch);
        if (!RecvAll(fd, scratch, step)) return false;
        n -= step;
    }
    return true;
}

// Reads one frame; a descriptor that travels with it lands in *fd (closing
// the one held before).
bool RecvFrame(int fd, Frame* f, int* passed)
{
    // Room for four descriptors although one is accepted, so that extra ones arrive and can be
    // closed below. What does not fit sets MSG_CTRUNC, which fails the frame.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    iovec iov{f, sizeof(*f)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    // Zero means the server's end has closed. This is how Exchange learns that a server died in
    // the middle of a request.
    if (n <= 0) return false;
    // No early return on truncation: descriptors that did arrive must still be stored or closed by
    // the loop, or they would leak.
    bool ok = !(msg.msg_flags & MSG_CTRUNC);
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
            int got;
            memcpy(&got, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
            // The first descriptor is kept and stays in *passed for the whole request; a later one
            // is closed and fails the frame. The caller owns *passed even when this returns false.
            if (i == 0 && *passed < 0) {
                *passed = got;
            } else {
                close(got);
                ok = false; // one descriptor a request, no more
            }
        }
    }
    // A stream may deliver only part of the header. Descriptors come with its first bytes, so a
    // plain receive is enough for the rest.
    if (ok && size_t(n) < sizeof(*f)) ok = RecvAll(fd, reinterpret_cast<char*>(f) + n, sizeof(*f) - size_t(n));
    return ok;
}

// Reads exactly n bytes from a pipe into dst (nullptr: discard them).
bool ReadPipe(int fd, void* dst, uint64_t n)
{
    char scratch[16384];
    auto* p = static_cast<char*>(dst);
    while (n > 0) {
        // With a destination, one read may ask for all that is left; when discarding, each read
        // overwrites scratch and must not exceed its size.
        const size_t step = dst ? size_t(n) : (n < sizeof(scratch) ? size_t(n) : sizeof(scratch));
        const ssize_t r = read(fd, dst ? static_cast<void*>(p) : scratch, step);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        if (dst) p += r;
        n -= uint64_t(r);
    }
    return true;
}

// True when one single window holds the whole range; neighbouring windows are not joined. The test
// works with offsets because address + length could wrap. For a window at 0x1000 of length 0x100,
// address 0x10F0 has offset 0xF0 and 0x10 bytes left: length 0x10 passes, 0x11 fails. Without
// windows every range is refused.
bool InWindows(const Request& rq, uint64_t address, uint64_t length)
{
    for (uint32_t i = 0; i < rq.windowCount; i++) {
        const DevNodeWindow& w = rq.windows[i];
        if (address >= w.address && address - w.address <= w.length && length <= w.length - (address - w.address))
            return true;
    }
    return false;
}

// Maps "/dev/NAME" or "NAME" to the node's socket address.
int NodeAddress(const char* path, sockaddr_un* addr)
{
    if (!path) return -DEVNODE_ENOENT;
    const char* name = strncmp(path, "/dev/", 5) == 0 ? path + 5 : path;
    const size_t len = strlen(name);
    // The name must be a single path component, so that the socket cannot lie outside the node
    // directory. "/dev/a/b" leaves "a/b" and is refused for its slash; "/dev/" leaves an empty
    // name.
    if (len == 0 || len > DEVNODE_NAME_MAX || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return -DEVNODE_ENOENT;
    char dir[sizeof(addr->sun_path)];
    if (!DevNode_ClientDir(dir, sizeof(dir))) return -DEVNODE_ENOENT;
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return -DEVNODE_ENOENT;
    // In a directory that everyone may write to, any user could put a socket under a node's name,
    // so no node in it is used.
    if (st.st_mode & S_IWOTH) return -DEVNODE_EACCES;
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    const int n = snprintf(addr->sun_path, sizeof(addr->sun_path), "%s/%s", dir, name);
    if (n < 0 || size_t(n) >= sizeof(addr->sun_path)) return -DEVNODE_ENAMETOOLONG;
    return 0;
}

// One request and its answer. The server answers, and asks for copies, on a
// socket pair made for this request alone, so concurrent callers on one
// descriptor never see each other's answers. `reply` receives up to
// `replyCap` bytes of answer data on success.
int Exchange(int fd, Request& rq, const void* payload, void* reply, uint64_t replyCap, uint64_t* replyLen,
             int extraFd = -1)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return errno == EMFILE || errno == ENFILE ? -DEVNODE_ENOMEM : -DEVNODE_EIO;
    const int mine = pair[0];

    // The payload pointer decides whether data follows, not rq.length: a read request carries the
    // wanted byte count in length and sends no data.
    iovec iov[2] = {{&rq, sizeof(rq)}, {const_cast<void*>(payload), payload ? rq.length : 0}};
    // The order matters: the server takes the first descriptor as the reply channel and the second
    // as the buffer being registered.
    const int passed[2] = {pair[1], extraFd};
    const size_t passedBytes = (extraFd >= 0 ? 2 : 1) * sizeof(int);
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
    memset(control, 0, sizeof(control));
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = payload ? 2 : 1;
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(passedBytes);
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_SOCKET;
    cm->cmsg_type = SCM_RIGHTS;
    cm->cmsg_len = CMSG_LEN(passedBytes);
    memcpy(CMSG_DATA(cm), passed, passedBytes);

    const size_t total = sizeof(rq) + (payload ? rq.length : 0);
    ssize_t sent;
    do {
        // MSG_NOSIGNAL turns a closed connection into an error return; otherwise SIGPIPE could end
        // the calling program.
        sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    // Saved before close, which may overwrite errno.
    const int sendErr = errno;
    close(pair[1]); // the server holds its own copy now; its end closes when it is done or dies
    if (sent < 0 || size_t(sent) != total) {
        close(mine);
        if (sent < 0 && (sendErr == ENOTSOCK || sendErr == EBADF)) return -DEVNODE_EBADF;
        return -DEVNODE_ENXIO;
    }

    // Stands for every way out of the loop without a complete reply. DevNode_Open relies on this
    // very code to go and look for a refusal on the connection itself.
    int result = -DEVNODE_ENXIO;
    int pipeR = -1; // the server's copy pipe, when it sends one
    for (;;) {
        Frame f;
        if (!RecvFrame(mine, &f, &pipeR)) break;
        if (f.kind == KindReply) {
            // Checked before receiving, so that an answer cannot run past the caller's buffer.
            // With a capacity of 0, any answer data ends the exchange as a failure.
            if (f.length > replyCap) break;
            if (f.length > 0 && !RecvAll(mine, reply, size_t(f.length))) break;
            if (replyLen) *replyLen = f.length;
            result = f.result;
            break;
        }
        if (f.kind == KindCopyIn) {
            Frame a{KindCopyData, 0, f.address, f.length};
            // The server reaches only memory the caller listed for this command. A refusal does
            // not end the request: the server gets the error with no data behind it and can still
            // send its reply.
            if (!InWindows(rq, f.address, f.length)) {
                a.result = -DEVNODE_EFAULT;
                a.length = 0;
                if (!SendAll(mine, &a, sizeof(a))) break;
                continue;
            }
            iovec out[2] = {{&a, sizeof(a)}, {reinterpret_cast<void*>(uintptr_t(f.address)), size_t(f.length)}};
            msghdr m{};
            m.msg_iov = out;
            m.msg_iovlen = 2;
            size_t left = sizeof(a) + size_t(f.length);
            bool ok = true;
            while (left > 0) {
                const ssize_t r = sendmsg(mine, &m, MSG_NOSIGNAL);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) {
                    ok = false;
                    break;
                }
                left -= size_t(r);
                size_t skip = size_t(r);
                // Moves the vector past what was sent. If a send took the header and 100 data
                // bytes, the header entry is dropped and the data entry starts 100 bytes further
                // on.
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
            if (!ok) break;
            continue;
        }
        if (f.kind == KindCopyOutPipe) {
            // The pipe's descriptor comes with the first large copy of a request; later copies of
            // the same request use the same pipe.
            if (pipeR < 0) break;
            Frame a{KindCopyAck, 0, f.address, f.length};
            const bool ok = InWindows(rq, f.address, f.length);
            // A refused range is still read to its end: leftover bytes would be taken for the next
            // copy, and the server could stay blocked filling the pipe. The acknowledgement
            // follows only after the last byte, since until then the pipe may refer to the
            // server's own pages.
            if (!ReadPipe(pipeR, ok ? reinterpret_cast<void*>(uintptr_t(f.address)) : nullptr, f.length)) break;
            if (!ok) a.result = -DEVNODE_EFAULT;
            if (!SendAll(mine, &a, sizeof(a))) break;
            continue;
        }
        if (f.kind == KindCopyOut) {
            Frame a{KindCopyAck, 0, f.address, f.length};
            if (InWindows(rq, f.address, f.length)) {
                if (!RecvAll(mine, reinterpret_cast<void*>(uintptr_t(f.address)), size_t(f.length))) break;
            } else {
                if (!Discard(mine, f.length)) break;
                a.result = -DEVNODE_EFAULT;
            }
            if (!SendAll(mine, &a, sizeof(a))) break;
            continue;
        }
        break; // anything else breaks the protocol
    }
    if (pipeR >= 0) close(pipeR);
    // Also tells a server still busy with the request that the caller has gone, since it watches
    // this pair for a hang-up.
    close(mine);
    return result;
}

// Zero-initialised, so a request grants no memory until its maker fills in windows. Must run on
// the calling thread, whose id it records.
Request MakeRequest(uint16_t op, uint32_t command, uint32_t length)
{
    Request rq{};
    rq.magic = kMagic;
    rq.version = kVersion;
    rq.op = op;
    rq.command = command;
    rq.length = length;
    rq.tid = int32_t(gettid());
    return rq;
}

} // namespace

// The first candidate that applies is final: if its path does not fit the buffer, the call fails
// instead of trying the next. An empty variable counts as unset.
bool DevNode_ClientDir(char* buf, size_t size)
{
    if (!buf || size == 0) return false;
    const char* env = getenv("HALCYX_DEV_DIR");
    if (env && *env) return CopyString(buf, size, env);
    if (IsDirectory("/run/halcyx")) return CopyString(buf, size, "/run/halcyx");
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg) return CopyString(buf, size, xdg, "/halcyx");
    return false;
}

// Chooses by effective user, not by whether /run/halcyx exists, as the server may have yet to
// create it. Clients prefer an existing /run/halcyx over the XDG directory, so an unprivileged
// server beside one is found only with HALCYX_DEV_DIR set for both sides.
bool DevNode_ServerDir(char* buf, size_t size)
{
    if (!buf || size == 0) return false;
    const char* env = getenv("HALCYX_DEV_DIR");
    if (env && *env) return CopyString(buf, size, env);
    if (geteuid() == 0) return CopyString(buf, size, "/run/halcyx");
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    if (xdg && *xdg) return CopyString(buf, size, xdg, "/halcyx");
    return false;
}

// Connecting is only the first half: the node's open handler runs on the OpOpen request, which
// carries flags in its command field. Returns the connected socket, owned by the caller, or a
// negative code.
int DevNode_Open(const char* path, int flags)
{
    sockaddr_un addr;
    const int err = NodeAddress(path, &addr);
    if (err < 0) return err;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -DEVNODE_ENOMEM;
    // Have the kernel attach our credentials to every message we send.
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &one, sizeof(one));
    int r;
    do {
        r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int e = errno;
        close(fd);
        if (e == EACCES || e == EPERM) return -DEVNODE_EACCES;
        if (e == EAGAIN) return -DEVNODE_EBUSY;
        return -DEVNODE_ENOENT; // missing, stale (refused) or not a node
    }
    Request rq = MakeRequest(OpOpen, uint32_t(flags), 0);
    int res = Exchange(fd, rq, nullptr, nullptr, 0, nullptr);
    if (res == -DEVNODE_ENXIO) {
        // A server that will not take the connection says why on the
        // connection itself and closes it; the answer may come after our
        // reply pair is gone (the server lost it for want of a descriptor),
        // so wait for it or for the close.
        Frame f;
        // Only a complete reply with a negative result is believed. A result of 0 or more would
        // pass the check below as a successful open, so it becomes ENOENT, as does a plain close.
        res = RecvAll(fd, &f, sizeof(f)) && f.kind == KindReply && f.result < 0 ? f.result : -DEVNODE_ENOENT;
    }
    if (res < 0) {
        close(fd);
        return res;
    }
    return fd;
}

// No request is sent: the server's thread sees the stream end and then runs the close handler, so
// this may return before that handler has run. A duplicate of the descriptor keeps the connection
// open.
int DevNode_Close(int fd)
{
    if (fd < 0) return -DEVNODE_EBADF;
    return close(fd) == 0 ? 0 : -DEVNODE_EBADF;
}

// The command word itself carries the record's size and direction. With a 16-byte record, an
// IN-only command sends 16 bytes and accepts none back; an OUT-only one sends none and must get
// exactly 16.
int DevNode_Ioctl(int fd, uint32_t command, void* record, const DevNodeWindow* windows, int windowCount)
{
    if (fd < 0) return -DEVNODE_EBADF;
    if (windowCount < 0 || windowCount > DEVNODE_MAX_WINDOWS || (windowCount > 0 && !windows)) return -DEVNODE_EINVAL;
    const uint32_t size = DevNode_IocSize(command);
    if (size > 0 && !record) return -DEVNODE_EFAULT;
    const bool in = (command & DEVNODE_IOC_IN) != 0;
    const bool out = (command & DEVNODE_IOC_OUT) != 0;
    Request rq = MakeRequest(OpIoctl, command, in ? size : 0);
    rq.windowCount = uint32_t(windowCount);
    for (int i = 0; i < windowCount; i++) rq.windows[i] = windows[i];
    // The answer lands in a copy first: the record changes only on success.
    unsigned char answer[DEVNODE_IOC_SIZEMASK];
    uint64_t got = 0;
    const int res = Exchange(fd, rq, in && size ? record : nullptr, answer, out ? size : 0, &got);
    if (res >= 0 && out && size) {
        if (got != size) return -DEVNODE_EIO;
        memcpy(record, answer, size);
    }
    return res;
}

int64_t DevNode_Read(int fd, void* buffer, uint64_t length)
{
    if (fd < 0) return -DEVNODE_EBADF;
    if (length == 0) return 0;
    if (!buffer) return -DEVNODE_EFAULT;
    // Clamped before the narrowing to 32 bits below. Callers must expect fewer bytes than they
    // asked for.
    if (length > DEVNODE_READ_MAX) length = DEVNODE_READ_MAX;
    Request rq = MakeRequest(OpRead, 0, uint32_t(length));
    uint64_t got = 0;
    // The answer goes straight into the caller's buffer, so a read that fails midway can leave it
    // partly overwritten.
    const int res = Exchange(fd, rq, nullptr, buffer, length, &got);
    return res < 0 ? res : int64_t(got);
}

// Tells the server that memfd backs [address, address + length), so later copies in that range can
// use its own mapping. The descriptor is only lent: the server receives a duplicate, and the
// caller may close its own afterwards. The server insists on a page-aligned address and a seal
// against shrinking.
int DevNode_RegisterBuffer(int fd, int memfd, const void* address, uint64_t length)
{
    if (fd < 0) return -DEVNODE_EBADF;
    if (memfd < 0) return -DEVNODE_EBADF;
    if (!address || length == 0) return -DEVNODE_EINVAL;
    Request rq = MakeRequest(OpRegister, 0, 0);
    rq.windowCount = 1;
    rq.windows[0] = DevNodeWindow{uint64_t(uintptr_t(address)), length};
    return Exchange(fd, rq, nullptr, nullptr, 0, nullptr, memfd);
}

int DevNode_UnregisterBuffer(int fd, const void* address)
{
    if (fd < 0) return -DEVNODE_EBADF;
    Request rq = MakeRequest(OpUnregister, 0, 0);
    rq.windowCount = 1;
    // The server matches process and start address only, so the length stays 0; an address inside
    // the buffer finds nothing.
    rq.windows[0] = DevNodeWindow{uint64_t(uintptr_t(address)), 0};
    return Exchange(fd, rq, nullptr, nullptr, 0, nullptr);
}

namespace {

// Buffers of DevNode_AllocShared: where, how long, and the connection they
// were registered with (its descriptor and the socket's identity, so that a
// descriptor closed and reused for something else is never written to).
struct SharedBuffer {
    void* address;
    // The length rounded up to whole pages, as registered and as munmap needs it.
    uint64_t mapped;
    int fd;
    dev_t dev;
    ino_t ino;
};

std::mutex& SharedMutex()
{
    static std::mutex mu;
    return mu;
}

// A plain table (no destructor, nothing on the heap): buffers may be freed
// while the program exits, and the library may be unloaded with a plug-in.
constexpr size_t kSharedMax = 1024;
// Entries 0 to sharedCount - 1 are in use, in no fixed order; both variables are touched only
// under SharedMutex.
SharedBuffer sharedList[kSharedMax];
size_t sharedCount = 0;

} // namespace

// Creates, sizes, seals, maps, registers and records the buffer, in that order; a failure at any
// step undoes the earlier ones and returns null.
void* DevNode_AllocShared(int fd, uint64_t length)
{
    struct stat st;
    if (fd < 0 || length == 0 || length > DEVNODE_BUFFER_BYTES_MAX || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return nullptr;
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages: with 4096-byte pages, 5000 becomes 8192 and 4096 stays as it is.
    const uint64_t mapped = (length + page - 1) / page * page;
    const int memfd = memfd_create("halcyx-frame", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (memfd < 0) return nullptr;
    void* p = MAP_FAILED;
    // Sizing must come before sealing, as the grow seal forbids it afterwards. The server requires
    // the shrink seal: touching a mapping beyond the end of a shortened file would raise SIGBUS.
    if (ftruncate(memfd, off_t(mapped)) == 0 && fcntl(memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
        p = mmap(nullptr, size_t(mapped), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, memfd, 0);
    if (p == MAP_FAILED) {
        close(memfd);
        return nullptr;
    }
    const int r = DevNode_RegisterBuffer(fd, memfd, p, mapped);
    // The mappings keep the memory alive without the descriptor.
    close(memfd);
    if (r == 0) {
        {
            std::lock_guard<std::mutex> lock(SharedMutex());
            // With the table full, the buffer could not be found again by DevNode_FreeShared, so
            // its registration is undone and the call fails.
            if (sharedCount < kSharedMax) {
                sharedList[sharedCount++] = SharedBuffer{p, mapped, fd, st.st_dev, st.st_ino};
                return p;
            }
        }
        DevNode_UnregisterBuffer(fd, p);
    }
    munmap(p, size_t(mapped));
    return nullptr;
}

// Returns false for null, for memory that did not come from DevNode_AllocShared and for a buffer
// already freed. The entry leaves the table under the lock, so of two threads freeing the same
// buffer only one goes on to unmap it.
bool DevNode_FreeShared(void* buffer)
{
    if (!buffer) return false;
    SharedBuffer b{};
    {
        std::lock_guard<std::mutex> lock(SharedMutex());
        size_t i = 0;
        while (i < sharedCount && sharedList[i].address != buffer) i++;
        if (i == sharedCount) return false;
        b = sharedList[i];
        // The last entry fills the gap: with three entries, freeing index 0 moves entry 2 there
        // and leaves a count of 2.
        sharedList[i] = sharedList[--sharedCount];
    }
    struct stat st;
    // Runs outside the lock because unregistering waits for the server. It comes before munmap, so
    // the server is told to drop the range before the address can be reused; if the connection is
    // gone, only the local mapping is left to remove.
    if (fstat(b.fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == b.dev && st.st_ino == b.ino)
        DevNode_UnregisterBuffer(b.fd, b.address);
    munmap(b.address, size_t(b.mapped));
    return true;
}
