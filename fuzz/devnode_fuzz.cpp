// Fuzz target of the device-node server's side of the wire: a hostile client
// in this process talks to a real server over a node socket. The input is a
// list of messages, each a request header with any field, the record bytes
// after it, how many descriptors travel with it (none, the reply socket, two,
// a pipe), and the client's answers to the server's copy requests (right,
// failed, of another kind or length, cut short, or not at all). The node's
// handlers copy in and out where their records say. What the server sends
// back is checked: copies only inside the windows the request declared,
// replies no longer than the request allows, no frame of another kind.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/devnode/devnode.h"
#include "platform/devnode/devnode_wire.h"

using namespace devnode_wire;

namespace {

constexpr size_t kMaxMessages = 12;
constexpr size_t kMaxRecordSent = 8192;          // the largest record the word can give is 8191
constexpr uint64_t kMaxHandlerCopy = 256 * 1024; // over the pipe threshold, inside the pipe's size
constexpr uint32_t kRefuseOpen = 0x40000000u;    // open flag the node refuses

// Reads the input front to back; past its end every read gives zeros.
struct Input {
    const uint8_t* data;
    size_t size;
    template <typename T>
    T Get() {
        T v{};
        const size_t n = size < sizeof v ? size : sizeof v;
        std::memcpy(&v, data, n);
        data += n;
        size -= n;
        return v;
    }
    bool Empty() const { return size == 0; }
};

// ---- The node: handlers that copy where the record says ------------------------------

// A record is a list of steps: kind (bit 0 set: copy in, else copy out),
// address and length; the handler's result is the record's first byte,
// sign-extended, when it is negative.
int NodeIoctl(DevNodeRequest* rq, uint32_t, void* record, uint32_t length) {
    const auto* r = static_cast<const uint8_t*>(record);
    std::vector<uint8_t> buffer;
    for (uint32_t at = 0; at + 13 <= length && at < 13 * 4; at += 13) {
        uint64_t address;
        uint32_t n;
        std::memcpy(&address, r + at + 1, 8);
        std::memcpy(&n, r + at + 9, 4);
        const uint64_t copy = n % (kMaxHandlerCopy + 1);
        buffer.assign(size_t(copy), uint8_t(at));
        const int res = r[at] & 1 ? DevNodeRequest_CopyIn(rq, address, buffer.data(), copy)
                                  : DevNodeRequest_CopyOut(rq, buffer.data(), address, copy);
        if (res < 0 && (r[at] & 2)) return res;
    }
    return length > 0 && int8_t(r[0]) < 0 ? int8_t(r[0]) : 0;
}

int64_t NodeRead(DevNodeRequest*, void* buffer, uint64_t length) {
    if (length) std::memset(buffer, 0x5A, size_t(length));
    switch (length % 3) {
    case 0: return int64_t(length);
    case 1: return int64_t(length) + 1;  // a handler claiming more than it was given
    default: return -DEVNODE_EIO;
    }
}

int NodeOpen(DevNodeRequest* rq, int flags) {
    if (uint32_t(flags) & kRefuseOpen) return -DEVNODE_EACCES;
    rq->connection = rq;
    return 0;
}

const DevNodeSwitch kSwitch = {NodeOpen, nullptr, NodeRead, NodeIoctl};

struct Server {
    std::string path;
};

const Server& TheServer() {
    static const Server server = [] {
        char dir[] = "/tmp/devnode_fuzz_XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        DevNodeServer* s = DevNodeServer_Create(dir);
        if (!s) std::abort();
        // Copies go through the client: this process answers them itself,
        // and process_vm into our own memory at the input's addresses must
        // never happen.
        DevNodeServer_SetCopyMode(s, DevNodeCopy_Request);
        if (DevNodeServer_AddNode(s, "fuzz0", &kSwitch, nullptr) != 0) std::abort();
        return Server{std::string(dir) + "/fuzz0"};
    }();
    return server;
}

// ---- The hostile client ------------------------------------------------------------------

bool RecvFrame(int fd, Frame* f, int* pipeR) {
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    iovec iov{f, sizeof *f};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = recvmsg(fd, &m, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&m); cm; cm = CMSG_NXTHDR(&m, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
        const size_t count = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
            int got;
            std::memcpy(&got, CMSG_DATA(cm) + i * sizeof(int), sizeof(int));
            if (*pipeR < 0 && got >= 0) {
                *pipeR = got;
            } else {
                close(got);
            }
        }
    }
    return size_t(n) == sizeof *f || RecvAll(fd, reinterpret_cast<char*>(f) + n, sizeof *f - size_t(n));
}

bool Discard(int fd, uint64_t n) {
    char scratch[16384];
    while (n > 0) {
        const size_t step = n < sizeof scratch ? size_t(n) : sizeof scratch;
        if (!RecvAll(fd, scratch, step)) return false;
        n -= step;
    }
    return true;
}

bool DiscardPipe(int fd, uint64_t n) {
    char scratch[16384];
    while (n > 0) {
        const ssize_t r = read(fd, scratch, n < sizeof scratch ? size_t(n) : sizeof scratch);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        n -= uint64_t(r);
    }
    return true;
}

bool InWindows(const Request& rq, uint64_t address, uint64_t length) {
    const uint32_t count = rq.windowCount < DEVNODE_MAX_WINDOWS ? rq.windowCount : DEVNODE_MAX_WINDOWS;
    for (uint32_t i = 0; i < count; i++) {
        const DevNodeWindow& w = rq.windows[i];
        if (address >= w.address && address - w.address <= w.length && length <= w.length - (address - w.address))
            return true;
    }
    return false;
}

// The most reply bytes the request may bring back.
uint64_t ReplyLimit(const Request& rq) {
    if (rq.op == OpIoctl && (rq.command & DEVNODE_IOC_OUT)) return DevNode_IocSize(rq.command);
    if (rq.op == OpRead) return rq.length < DEVNODE_READ_MAX ? rq.length : DEVNODE_READ_MAX;
    return 0;
}

// Answers the server's frames on the reply socket until it replies or lets go.
void Serve(int mine, const Request& rq, Input* in) {
    int pipeR = -1;
    for (;;) {
        Frame f;
        if (!RecvFrame(mine, &f, &pipeR)) break;
        if (f.kind == KindReply) {
            if (f.length > ReplyLimit(rq) || (f.result < 0 && f.length != 0)) std::abort();
            Discard(mine, f.length);
            break;
        }
        if (f.kind != KindCopyIn && f.kind != KindCopyOut && f.kind != KindCopyOutPipe) std::abort();
        // The server asks only for memory the request offered.
        if (!InWindows(rq, f.address, f.length) || f.length > kMaxHandlerCopy) std::abort();
        const uint8_t answer = in->Get<uint8_t>();
        const uint32_t kind = f.kind == KindCopyIn ? KindCopyData : KindCopyAck;
        Frame a{kind, 0, f.address, f.kind == KindCopyIn ? f.length : 0};
        switch (answer % 6) {
        case 1: a.result = answer & 8 ? -DEVNODE_EFAULT : -DEVNODE_EIO; a.length = 0; break;
        case 2: a.kind = kind == KindCopyData ? KindCopyAck : KindCopyData; break;
        case 3: a.length += 1 + (answer >> 4); break;
        default: break;
        }
        if (f.kind == KindCopyOut && !Discard(mine, f.length)) break;
        if (f.kind == KindCopyOutPipe) {
            if (pipeR == -1) std::abort();  // the first pipe copy brings its pipe
            if (pipeR < 0) break;           // closed by us: the server's writes fail
            if (answer % 6 == 4) {
                // Never read: the server's writes into the pipe must fail.
                close(pipeR);
                pipeR = -2;
            } else if (!DiscardPipe(pipeR, f.length)) {
                break;
            }
        }
        if (answer % 6 == 5) {
            // The frame's head only, then nothing more from this side.
            SendAll(mine, &a, sizeof a / 2);
            shutdown(mine, SHUT_WR);
            continue;
        }
        if (!SendAll(mine, &a, sizeof a)) break;
        if (kind == KindCopyData && a.result >= 0 && a.length > 0) {
            std::vector<uint8_t> bytes(size_t(a.length), answer);
            if (!SendAll(mine, bytes.data(), bytes.size())) break;
        }
    }
    if (pipeR >= 0) close(pipeR);
}

// Sends one request with `fds` descriptors attached; true when sent whole.
bool SendRequest(int conn, const Request& rq, const std::vector<uint8_t>& record, const int* fds, int nfds) {
    iovec iov[2] = {{const_cast<Request*>(&rq), sizeof rq},
                    {const_cast<uint8_t*>(record.data()), record.size()}};
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = record.empty() ? 1 : 2;
    if (nfds > 0) {
        m.msg_control = control;
        m.msg_controllen = CMSG_SPACE(size_t(nfds) * sizeof(int));
        cmsghdr* cm = CMSG_FIRSTHDR(&m);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(size_t(nfds) * sizeof(int));
        std::memcpy(CMSG_DATA(cm), fds, size_t(nfds) * sizeof(int));
    }
    ssize_t n;
    do {
        n = sendmsg(conn, &m, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof rq + record.size());
}

// One message of the input; false when the connection is gone.
bool Message(int conn, Input* in) {
    const uint8_t shape = in->Get<uint8_t>();
    Request rq = in->Get<Request>();
    if (!(shape & 0x01)) rq.magic = kMagic;
    if (!(shape & 0x02)) rq.version = kVersion;
    if (!(shape & 0x04)) rq.op = uint16_t(rq.op % 3 + 1);
    if (!(shape & 0x08)) rq.windowCount %= DEVNODE_MAX_WINDOWS + 1;
    if (!(shape & 0x10) && rq.op == OpIoctl) {
        // A well-formed word: the length is the record size when it goes in.
        rq.command &= ~(DEVNODE_IOC_DIRMASK & ~(DEVNODE_IOC_IN | DEVNODE_IOC_OUT));
        rq.length = (rq.command & DEVNODE_IOC_IN) ? DevNode_IocSize(rq.command) : 0;
    }
    if (!(shape & 0x10) && rq.op == OpOpen) rq.length = 0;
    if (!(shape & 0x10) && rq.op == OpRead) rq.length %= 3 * 4096;
    const bool recordAnyway = shape & 0x40;
    if (!(shape & 0x20)) rq.tid = int32_t(gettid());

    // Record bytes: what an ioctl's length says (so the server never waits
    // for bytes that do not come), or none at all.
    std::vector<uint8_t> record;
    if (rq.op == OpIoctl || recordAnyway) {
        record.resize(rq.length < kMaxRecordSent ? rq.length : kMaxRecordSent);
        for (uint8_t& b : record) b = in->Get<uint8_t>();
    }

    // Descriptors with the request: mostly the reply socket (1); else none
    // (0), two sockets (2) or a pipe in its place (3).
    static const int kAttach[8] = {1, 1, 1, 1, 1, 0, 2, 3};
    const int attach = kAttach[in->Get<uint8_t>() & 7];
    int pair[2] = {-1, -1}, extra[2] = {-1, -1};
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
    int fds[2] = {pair[1], -1};
    int nfds = 0;
    switch (attach) {
    case 1: nfds = 1; break;
    case 2:
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, extra) != 0) break;
        fds[1] = extra[1];
        nfds = 2;
        break;
    case 3:
        if (pipe2(extra, O_CLOEXEC) != 0) break;
        fds[0] = extra[0];
        nfds = 1;
        break;
    default: break;
    }
    const bool sent = SendRequest(conn, rq, record, fds, nfds);
    close(pair[1]);
    for (int fd : extra)
        if (fd >= 0) close(fd);
    // The server answers on our end when it took the request, and closes its
    // end when it is done with it or with the connection.
    if (sent && attach == 1) Serve(pair[0], rq, in);
    close(pair[0]);
    return sent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Server& server = TheServer();
    Input in{data, size};
    const int conn = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, server.path.c_str(), server.path.size() + 1);
    if (conn < 0 || connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    for (size_t i = 0; i < kMaxMessages && !in.Empty(); i++)
        if (!Message(conn, &in)) break;
    // Hang up and wait until the server has let go of the connection, so that
    // no input's work runs into the next one.
    shutdown(conn, SHUT_WR);
    char byte;
    while (recv(conn, &byte, 1, 0) > 0) {
    }
    close(conn);
    return 0;
}
