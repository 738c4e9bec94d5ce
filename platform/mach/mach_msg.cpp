// Mach layer: messages. Sending turns names into descriptors passed with
// SCM_RIGHTS and memory into sealed memfds; receiving checks what came and
// turns it back into names and read-only mappings; replies, no-senders,
// the client-side call lock and one serving cycle.
#include "platform/mach/mach_internal.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace machi;

namespace {

using Clock = std::chrono::steady_clock;

int Remaining(Clock::time_point deadline, int timeoutMs) {
    if (timeoutMs < 0) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// ---------------------------------------------------------------------------
// Sending

enum class After { MoveReceive, MoveSend, DropLatent };
struct Consume {
    MachPortName name;
    After what;
};

struct Outgoing {
    std::vector<SockPtr> keep;  // descriptors in SCM_RIGHTS order, alive until sent
    std::vector<Consume> consume;
    std::vector<std::pair<void*, uint64_t>> dealloc;
    uint64_t memory = 0;  // bytes of the regions it carries
    uint64_t pages = 0;   // the memfds it gives away (all but shared regions), in whole pages
};

// Resolves one port right of an outgoing message (table lock held).
MachReturn TakeRight(MachPortName name, uint8_t disposition, Outgoing& out) {
    EntryPtr e = Find(name);
    if (!e || e->kind != Kind::Port) return MACH_SEND_INVALID_RIGHT;
    switch (disposition) {
    case MACH_MSG_TYPE_MOVE_RECEIVE:
        if (!e->recv) return MACH_SEND_INVALID_RIGHT;
        out.keep.push_back(e->recv);
        out.consume.push_back({name, After::MoveReceive});
        return MACH_OK;
    case MACH_MSG_TYPE_MAKE_SEND:
    case MACH_MSG_TYPE_MAKE_SEND_ONCE:
        if (!e->recv) return MACH_SEND_INVALID_RIGHT;
        if (e->send) {
            out.keep.push_back(e->send);
        } else if (e->latent) {
            out.keep.push_back(e->latent);
            out.consume.push_back({name, After::DropLatent});
        } else {
            return MACH_SEND_INVALID_RIGHT;  // its one send right is already out
        }
        return MACH_OK;
    case MACH_MSG_TYPE_COPY_SEND:
        if (!e->send) return MACH_SEND_INVALID_RIGHT;
        out.keep.push_back(e->send);
        return MACH_OK;
    case MACH_MSG_TYPE_MOVE_SEND:
    case MACH_MSG_TYPE_PORT_SEND_ONCE:
        if (!e->send) return MACH_SEND_INVALID_RIGHT;
        out.keep.push_back(e->send);
        out.consume.push_back({name, After::MoveSend});
        return MACH_OK;
    default:
        return MACH_SEND_INVALID_TYPE;
    }
}

void ApplyConsume(const Outgoing& out) {
    std::lock_guard<std::mutex> lock(TableLock());
    for (const Consume& c : out.consume) {
        EntryPtr e = Find(c.name);
        if (!e) continue;
        switch (c.what) {
        case After::MoveReceive:
            if (e->set) {
                EntryPtr s = Find(e->set);
                if (s && s->ep && e->recv) EpollDel(s->ep->fd, e->recv->fd);
                e->set = 0;
            }
            e->recv.reset();
            e->latent.reset();  // no send right can be made any more
            if (e->reply) {
                Erase(e->reply);
                e->reply = 0;
            }
            break;
        case After::MoveSend:
            e->send.reset();
            break;
        case After::DropLatent:
            e->latent.reset();
            break;
        }
        if (!e->recv && !e->send && !e->latent) Erase(c.name);
    }
}

// Builds the wire copy of a message: descriptors hold 0/1 for ports and no
// addresses; the descriptors to pass are collected in `out`.
MachReturn BuildWire(const MachMsgHeader* msg, std::vector<uint8_t>& wire, Outgoing& out) {
    const uint32_t size = msg->size;
    const auto* bytes = reinterpret_cast<const uint8_t*>(msg);
    wire.assign(bytes, bytes + size);
    auto* h = reinterpret_cast<MachMsgHeader*>(wire.data());
    h->remote = 0;
    h->local = msg->local ? 1 : 0;  // wants a reply
    h->reserved = 0;
    if (!(msg->bits & MACH_MSGH_BITS_COMPLEX)) return MACH_OK;
    if (size < 28) return MACH_SEND_MSG_TOO_SMALL;
    uint32_t count;
    std::memcpy(&count, wire.data() + 24, 4);
    if (count > MACH_MSG_DESCRIPTORS_MAX) return MACH_SEND_INVALID_DATA;
    uint64_t off = 28;
    std::lock_guard<std::mutex> lock(TableLock());
    for (uint32_t i = 0; i < count; ++i) {
        if (off + 12 > size) return MACH_SEND_INVALID_DATA;
        uint8_t type = wire[off + 11];
        if (type == MACH_MSG_PORT_DESCRIPTOR) {
            MachMsgPortDescriptor d;
            std::memcpy(&d, wire.data() + off, sizeof d);
            if (d.name) {
                MachReturn kr = TakeRight(d.name, d.disposition, out);
                if (kr) return kr;
                d.name = 1;
            }
            std::memcpy(wire.data() + off, &d, sizeof d);
            off += 12;
        } else if (type == MACH_MSG_OOL_DESCRIPTOR) {
            if (off + 16 > size) return MACH_SEND_INVALID_DATA;
            MachMsgOolDescriptor d;
            std::memcpy(&d, wire.data() + off, sizeof d);
            void* address = reinterpret_cast<void*>(static_cast<uintptr_t>(d.address));
            if (d.deallocate && address) out.dealloc.emplace_back(address, d.size);
            if (d.size) {
                if (!address || d.size > MACH_OOL_SIZE_MAX) return MACH_SEND_INVALID_DATA;
                out.memory += d.size;
                if (out.memory > MACH_MSG_OOL_BYTES_MAX) return MACH_SEND_TOO_LARGE;
                bool shared = false;
                int fd = VmSealedFd(address, d.size, &shared);
                if (fd == kVmSendACopy) fd = VmCopyToMemfd(address, d.size);
                if (!shared) out.pages += PageRound(d.size);
                if (fd < 0) return MACH_SEND_INVALID_DATA;
                out.keep.push_back(std::make_shared<Sock>(fd));
            }
            d.address = 0;
            std::memcpy(wire.data() + off, &d, sizeof d);
            off += 16;
        } else if (type == MACH_MSG_OOL_PORTS_DESCRIPTOR) {
            if (off + 16 > size) return MACH_SEND_INVALID_DATA;
            MachMsgOolPortsDescriptor d;
            std::memcpy(&d, wire.data() + off, sizeof d);
            auto* names = reinterpret_cast<const MachPortName*>(static_cast<uintptr_t>(d.address));
            if (d.count) {
                if (!names || d.count > MACH_MSG_FDS_MAX) return MACH_SEND_INVALID_DATA;
                std::vector<uint32_t> flags(d.count);
                for (uint32_t k = 0; k < d.count; ++k) flags[k] = names[k] ? 1 : 0;
                int fd = VmCopyToMemfd(flags.data(), uint64_t{d.count} * 4);
                if (fd < 0) return MACH_SEND_INVALID_DATA;
                out.memory += uint64_t{d.count} * 4;
                out.pages += PageRound(uint64_t{d.count} * 4);
                out.keep.push_back(std::make_shared<Sock>(fd));
                for (uint32_t k = 0; k < d.count; ++k) {
                    if (!names[k]) continue;
                    MachReturn kr = TakeRight(names[k], d.disposition, out);
                    if (kr) return kr;
                }
            }
            if (d.deallocate && names) out.dealloc.emplace_back(const_cast<MachPortName*>(names), uint64_t{d.count} * 4);
            d.address = 0;
            std::memcpy(wire.data() + off, &d, sizeof d);
            off += 16;
        } else {
            return MACH_SEND_INVALID_TYPE;
        }
        if (out.keep.size() > MACH_MSG_FDS_MAX) return MACH_SEND_TOO_LARGE;
    }
    if (off > size) return MACH_SEND_INVALID_DATA;
    return MACH_OK;
}

MachReturn SendWire(int fd, const std::vector<uint8_t>& wire, const Outgoing& out, int timeoutMs) {
    iovec iov{const_cast<uint8_t*>(wire.data()), wire.size()};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    std::vector<char> control;
    if (!out.keep.empty()) {
        size_t n = out.keep.size();
        control.assign(CMSG_SPACE(n * sizeof(int)), 0);
        mh.msg_control = control.data();
        mh.msg_controllen = control.size();
        cmsghdr* cm = CMSG_FIRSTHDR(&mh);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(n * sizeof(int));
        for (size_t i = 0; i < n; ++i) std::memcpy(CMSG_DATA(cm) + i * sizeof(int), &out.keep[i]->fd, sizeof(int));
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        ssize_t n = ::sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return MACH_OK;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            int left = Remaining(deadline, timeoutMs);
            if (left == 0) return MACH_SEND_TIMED_OUT;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, left) < 0 && errno != EINTR) return MACH_SEND_TIMED_OUT;
            if (p.revents & (POLLHUP | POLLERR)) return MACH_SEND_INVALID_DEST;
            continue;
        }
        if (errno == EMSGSIZE) return MACH_SEND_TOO_LARGE;
        return MACH_SEND_INVALID_DEST;  // EPIPE, ECONNRESET, ENOTCONN: the receiver is gone
    }
}

// True when the peer of a socket has read everything sent through it (the
// kernel charges a message to its sender until the receiver takes it).
bool PeerReadAll(int fd) {
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
}

// The replies carrying memory that the peer of a reply path may not have
// read yet (with the path's reply lock held): an upper bound, exact while
// the peer reads nothing, back to 0 once it has read everything.
uint32_t UnreadMemoryReplies(Sock& s) {
    if (s.memoryReplies && PeerReadAll(s.fd)) {
        s.memoryReplies = 0;
        s.memoryBytes = 0;
    }
    return s.memoryReplies;
}

// A reply carrying memory: sent only while fewer than
// MACH_UNREAD_MEMORY_REPLIES_MAX earlier ones lie unread on its path, so a
// client that never reads cannot make us keep memory for it without end.
MachReturn SendMemoryReply(Sock& s, const std::vector<uint8_t>& wire, const Outgoing& out) {
    std::lock_guard<std::mutex> lock(s.replyLock);
    if (UnreadMemoryReplies(s) >= MACH_UNREAD_MEMORY_REPLIES_MAX) return MACH_SEND_TIMED_OUT;
    MachReturn kr = SendWire(s.fd, wire, out, 0);
    if (kr == MACH_OK) {
        ++s.memoryReplies;
        s.memoryBytes += out.pages;
    }
    return kr;
}

// ---------------------------------------------------------------------------
// Receiving

enum class Got { Message, Nothing, Hangup };

uint8_t ReceivedDisposition(uint8_t wire) {
    switch (wire) {
    case MACH_MSG_TYPE_MOVE_RECEIVE:
        return MACH_MSG_TYPE_PORT_RECEIVE;
    case MACH_MSG_TYPE_MOVE_SEND:
    case MACH_MSG_TYPE_COPY_SEND:
    case MACH_MSG_TYPE_MAKE_SEND:
        return MACH_MSG_TYPE_PORT_SEND;
    case MACH_MSG_TYPE_MAKE_SEND_ONCE:
    case MACH_MSG_TYPE_PORT_SEND_ONCE:
        return MACH_MSG_TYPE_PORT_SEND_ONCE;
    default:
        return 0;
    }
}

bool IsPortSocket(int fd) {
    int v = 0;
    socklen_t len = sizeof v;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &v, &len) != 0 || v != AF_UNIX) return false;
    len = sizeof v;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &v, &len) != 0 || v != SOCK_SEQPACKET) return false;
    len = sizeof v;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &v, &len) != 0 || v != 0) return false;
    return true;
}

struct FdQueue {
    std::vector<int> fds;
    size_t next = 0;
    bool broken = false;  // a descriptor's share of descriptors is unknown: hand out no more
    int Take() {
        if (broken || next >= fds.size()) {
            broken = true;
            return -1;
        }
        return fds[next++];
    }
    void CloseRest() {
        for (size_t i = next; i < fds.size(); ++i) ::close(fds[i]);
        next = fds.size();
    }
};

// A port descriptor's right as a new name; 0 (and the descriptor marked
// invalid) when it cannot be received.
MachPortName ReceivePort(FdQueue& q, uint8_t wireDisposition, uint8_t* disposition) {
    uint8_t disp = ReceivedDisposition(wireDisposition);
    int fd = q.Take();
    if (fd < 0) return 0;
    if (!disp || !IsPortSocket(fd)) {
        ::close(fd);
        return 0;
    }
    MachPortName n = InsertReceived(fd, disp == MACH_MSG_TYPE_PORT_RECEIVE);
    if (disposition) *disposition = disp;
    return n;
}

// Whether the descriptor area of a received complex message fits it and
// names only known descriptor types.
bool DescriptorsFit(const uint8_t* msg, uint32_t size) {
    if (size < 28) return false;
    uint32_t count;
    std::memcpy(&count, msg + 24, 4);
    if (count > MACH_MSG_DESCRIPTORS_MAX) return false;
    uint64_t off = 28;
    for (uint32_t i = 0; i < count; ++i) {
        if (off + 12 > size) return false;
        uint8_t type = msg[off + 11];
        if (type == MACH_MSG_PORT_DESCRIPTOR) {
            off += 12;
        } else if (type == MACH_MSG_OOL_DESCRIPTOR || type == MACH_MSG_OOL_PORTS_DESCRIPTOR) {
            off += 16;
        } else {
            return false;
        }
    }
    return off <= size;
}

// The message as a shape check sees it: its descriptors with their kinds,
// sizes and the dispositions as received, port names 0 or 1, no addresses.
void Preview(const uint8_t* msg, uint32_t size, std::vector<uint64_t>& out) {
    out.assign((size + 7) / 8, 0);
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    std::memcpy(p, msg, size);
    uint32_t count;
    std::memcpy(&count, p + 24, 4);
    uint64_t off = 28;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* d = p + off;
        if (d[11] == MACH_MSG_PORT_DESCRIPTOR) {
            const uint32_t present = (d[0] | d[1] | d[2] | d[3]) ? 1 : 0;
            std::memcpy(d, &present, 4);
            d[10] = ReceivedDisposition(d[10]);
            off += 12;
            continue;
        }
        std::memset(d, 0, 9);  // address and deallocate
        if (d[11] == MACH_MSG_OOL_PORTS_DESCRIPTOR) d[10] = ReceivedDisposition(d[10]);
        off += 16;
    }
}

// Marks every descriptor of a message whose shape was refused as one that
// could not be received; nothing it carried is taken.
void RefuseDescriptors(uint8_t* msg) {
    uint32_t count;
    std::memcpy(&count, msg + 24, 4);
    uint64_t off = 28;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* d = msg + off;
        const bool port = d[11] == MACH_MSG_PORT_DESCRIPTOR;
        if (port) {
            std::memset(d, 0, 4);  // name
        } else {
            std::memset(d, 0, 9);  // address and deallocate
        }
        if (port || d[11] == MACH_MSG_OOL_PORTS_DESCRIPTOR) d[10] = ReceivedDisposition(d[10]);
        d[11] |= MACH_MSG_INVALID_DESCRIPTOR;
        off += port ? 12 : 16;
    }
}

// Turns the wire descriptors of a received complex message (one that fits,
// DescriptorsFit) into names and mappings. The regions of one message
// together hold at most MACH_MSG_OOL_BYTES_MAX bytes, of which at most
// MACH_MSG_OOL_COPY_MAX unsealed (copied); a region beyond either arrives
// invalid without being read.
void ReceiveDescriptors(uint8_t* msg, FdQueue& q, bool acceptShared) {
    uint32_t count;
    std::memcpy(&count, msg + 24, 4);
    uint64_t memory = 0;
    uint64_t copyBudget = MACH_MSG_OOL_COPY_MAX;
    uint64_t off = 28;
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t* p = msg + off;
        uint8_t type = p[11];
        if (type == MACH_MSG_PORT_DESCRIPTOR) {
            MachMsgPortDescriptor d;
            std::memcpy(&d, p, sizeof d);
            if (d.name) {
                uint8_t disp = 0;
                d.name = ReceivePort(q, d.disposition, &disp);
                d.disposition = disp;
                if (!d.name) d.type |= MACH_MSG_INVALID_DESCRIPTOR;
            } else {
                d.disposition = ReceivedDisposition(d.disposition);
            }
            std::memcpy(p, &d, sizeof d);
            off += 12;
        } else if (type == MACH_MSG_OOL_DESCRIPTOR) {
            MachMsgOolDescriptor d;
            std::memcpy(&d, p, sizeof d);
            d.address = 0;
            if (d.size) {
                int fd = q.Take();
                memory += d.size;
                void* m = fd >= 0 && memory <= MACH_MSG_OOL_BYTES_MAX ? VmMapReceived(fd, d.size, &copyBudget, acceptShared) : nullptr;
                if (fd >= 0) ::close(fd);
                if (m) {
                    d.address = reinterpret_cast<uintptr_t>(m);
                } else {
                    d.type |= MACH_MSG_INVALID_DESCRIPTOR;
                }
            }
            d.deallocate = 0;
            std::memcpy(p, &d, sizeof d);
            off += 16;
        } else {
            MachMsgOolPortsDescriptor d;
            std::memcpy(&d, p, sizeof d);
            d.address = 0;
            if (d.count) {
                int fd = q.Take();
                bool ok = fd >= 0 && d.count <= MACH_MSG_FDS_MAX;
                memory += uint64_t{d.count} * 4;
                ok = ok && memory <= MACH_MSG_OOL_BYTES_MAX;
                auto* flags =
                    ok ? static_cast<uint32_t*>(VmMapReceived(fd, uint64_t{d.count} * 4, &copyBudget, false)) : nullptr;
                if (fd >= 0) ::close(fd);
                auto* names = flags ? static_cast<MachPortName*>(MachVm_Allocate(uint64_t{d.count} * 4)) : nullptr;
                if (!names) {
                    q.broken = true;  // how many ports follow is unknown
                    d.type |= MACH_MSG_INVALID_DESCRIPTOR;
                } else {
                    uint8_t disp = ReceivedDisposition(d.disposition);
                    for (uint32_t k = 0; k < d.count; ++k) {
                        names[k] = flags[k] ? ReceivePort(q, d.disposition, nullptr) : 0;
                        if (flags[k] && !names[k]) d.type |= MACH_MSG_INVALID_DESCRIPTOR;
                    }
                    d.disposition = disp;
                    d.address = reinterpret_cast<uintptr_t>(names);
                }
                if (flags) MachVm_Deallocate(flags, uint64_t{d.count} * 4);
            }
            d.deallocate = 0;
            std::memcpy(p, &d, sizeof d);
            off += 16;
        }
    }
}

MachPortName ReplyNameOf(const EntryPtr& e) {
    std::lock_guard<std::mutex> lock(TableLock());
    if (e->dead) return 0;
    if (e->kind == Kind::ServiceConn) return e->name;
    if (e->kind == Kind::Port && e->recv) {
        if (!e->reply) {
            auto r = std::make_shared<Entry>();
            r->kind = Kind::Reply;
            r->owner = e->name;
            e->reply = Insert(r);
        }
        return e->reply;
    }
    return e->name;  // a send right: replies go back through it
}

// Reads one datagram from `sock` into the buffer as a message arriving on
// `local`; `from` is the entry the socket belongs to. `check`, when given,
// sees the shape of a complex message before anything it carries is taken.
Got ReadOne(const SockPtr& sock, const EntryPtr& from, MachPortName local, MachMsgHeader* buffer, uint32_t bufferSize,
            MachMsgShapeCheck check) {
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 253)];
    iovec iov{buffer, bufferSize};
    msghdr mh{};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = control;
    mh.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(sock->fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC | MSG_TRUNC);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Got::Nothing;
        return Got::Hangup;
    }
    FdQueue q;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&mh); cm; cm = CMSG_NXTHDR(&mh, cm)) {
        if (cm->cmsg_level != SOL_SOCKET || cm->cmsg_type != SCM_RIGHTS) continue;
        size_t k = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < k; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
            q.fds.push_back(fd);
        }
    }
    if (n == 0 && q.fds.empty()) {
        pollfd p{sock->fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR))) return Got::Hangup;
        return Got::Nothing;  // an empty datagram
    }
    if (n < static_cast<ssize_t>(sizeof(MachMsgHeader))) {
        q.CloseRest();
        return Got::Nothing;  // no message can be shorter than its header
    }
    // MSG_CTRUNC: the process had no room for every descriptor sent (its
    // limit of open descriptors). Those that came are the first ones; the
    // descriptors they leave without one arrive invalid, so the message is
    // still delivered and answered.
    const bool wantsReply = buffer->local != 0;
    const bool truncated = static_cast<uint64_t>(n) > bufferSize;
    uint32_t bits = buffer->bits & MACH_MSGH_BITS_COMPLEX;
    buffer->size = static_cast<uint32_t>(n);
    if (truncated) {
        bits = 0;  // only the header may be read; its size tells the length sent
    } else if (bits) {
        auto* m = reinterpret_cast<uint8_t*>(buffer);
        if (!DescriptorsFit(m, buffer->size)) {
            q.CloseRest();
            return Got::Nothing;  // descriptors that do not fit: never a valid message
        }
        bool accepted = true;
        if (check) {
            thread_local std::vector<uint64_t> preview;
            Preview(m, buffer->size, preview);
            auto* h = reinterpret_cast<MachMsgHeader*>(preview.data());
            h->bits = MACH_MSGH_BITS_COMPLEX | (wantsReply ? MACH_MSG_TYPE_PORT_SEND_ONCE : 0);
            h->remote = 0;
            h->local = local;
            h->reserved = 0;
            accepted = check(h);
        }
        if (accepted) {
            ReceiveDescriptors(m, q, from && from->acceptShared.load());
        } else {
            RefuseDescriptors(m);
        }
    }
    q.CloseRest();  // descriptors the message did not name (all of a refused one)
    buffer->bits = bits | (wantsReply ? MACH_MSG_TYPE_PORT_SEND_ONCE : 0);
    buffer->local = local;
    buffer->remote = wantsReply ? ReplyNameOf(from) : 0;
    buffer->reserved = 0;
    return Got::Message;
}

void NoSendersMessage(MachPortName port, MachMsgHeader* buffer) {
    auto* b = reinterpret_cast<uint8_t*>(buffer);
    std::memset(b, 0, MACH_NO_SENDERS_SIZE);
    buffer->size = MACH_NO_SENDERS_SIZE;
    buffer->local = port;
    buffer->id = MACH_NOTIFY_NO_SENDERS;
    std::memcpy(b + 24, MACH_NDR_RECORD, 8);
    uint32_t count = 1;
    std::memcpy(b + 32, &count, 4);
}

// The peer of a receive right hung up: no-senders when it was asked for.
Got PortHungUp(const EntryPtr& e, MachMsgHeader* buffer) {
    std::lock_guard<std::mutex> lock(TableLock());
    if (e->dead || e->noSendersSent) return Got::Nothing;
    e->noSendersSent = true;
    if (e->set) {
        EntryPtr s = Find(e->set);
        if (s && s->ep && e->recv) EpollDel(s->ep->fd, e->recv->fd);
    }
    if (!e->noSendersWanted) return Got::Nothing;
    NoSendersMessage(e->name, buffer);
    return Got::Message;
}

// One member of a set or listener epoll is ready.
Got ReadMember(MachPortName member, MachMsgHeader* buffer, uint32_t bufferSize, int depth, MachMsgShapeCheck check);

// Members are served in turn: epoll reports the member at the head of its
// ready list and, the members being level-triggered, puts it back at the
// tail, so each ready member comes round once before any comes again, however
// many messages another one has waiting. (Taking several events at once and
// serving only the first would put the others back at the tail unserved: a
// member that always has a message waiting would then be served again and
// again while the rest wait.)
Got ReadEpoll(const SockPtr& ep, int timeoutMs, MachMsgHeader* buffer, uint32_t bufferSize, int depth, bool* died,
              MachMsgShapeCheck check) {
    epoll_event ev;
    if (::epoll_wait(ep->fd, &ev, 1, timeoutMs) != 1) return Got::Nothing;
    auto member = static_cast<MachPortName>(ev.data.u64);
    if (member == 0) {
        *died = true;  // the set or listener was destroyed
        return Got::Nothing;
    }
    return ReadMember(member, buffer, bufferSize, depth, check);
}

Got ReadMember(MachPortName member, MachMsgHeader* buffer, uint32_t bufferSize, int depth, MachMsgShapeCheck check) {
    EntryPtr e;
    {
        std::lock_guard<std::mutex> lock(TableLock());
        e = Find(member);
    }
    if (!e || e->dead) return Got::Nothing;
    switch (e->kind) {
    case Kind::Port: {
        SockPtr s;
        {
            std::lock_guard<std::mutex> lock(TableLock());
            s = e->recv;
        }
        if (!s) return Got::Nothing;
        Got g = ReadOne(s, e, member, buffer, bufferSize, check);
        return g == Got::Hangup ? PortHungUp(e, buffer) : g;
    }
    case Kind::ServiceConn: {
        Got g = ReadOne(e->recv, e, e->owner, buffer, bufferSize, check);
        if (g == Got::Hangup) {
            std::lock_guard<std::mutex> lock(TableLock());
            Erase(member);
            return Got::Nothing;
        }
        return g;
    }
    case Kind::Listener: {
        if (depth > 0) {
            // The listening socket itself is ready: take the connection.
            AcceptConnection(e);
            return Got::Nothing;
        }
        bool died = false;
        return ReadEpoll(e->ep, 0, buffer, bufferSize, depth + 1, &died, check);
    }
    default:
        return Got::Nothing;
    }
}

}  // namespace

namespace {

// Builds the wire form, sends it through `dest` when given (a reply never
// waits), then gives up what the message moves (rights, memory marked
// deallocate) in any case.
MachReturn Consume(MachMsgHeader* msg, const SockPtr& dest, int timeoutMs, bool reply) {
    std::vector<uint8_t> wire;
    Outgoing out;
    MachReturn kr = BuildWire(msg, wire, out);
    if (kr == MACH_OK && dest) {
        kr = !reply ? SendWire(dest->fd, wire, out, timeoutMs)
             : out.memory ? SendMemoryReply(*dest, wire, out)
                          : SendWire(dest->fd, wire, out, 0);
    }
    out.keep.clear();
    ApplyConsume(out);
    for (auto& [address, size] : out.dealloc) MachVm_Deallocate(address, size);
    return kr;
}

}  // namespace

MachReturn MachMsg_Send(MachMsgHeader* msg, int timeoutMs) {
    if (!msg || msg->size < sizeof(MachMsgHeader) || msg->size > MACH_MSG_SIZE_MAX) return MACH_SEND_MSG_TOO_SMALL;
    SockPtr dest;
    bool isReply = false;
    {
        std::lock_guard<std::mutex> lock(TableLock());
        EntryPtr e = Find(msg->remote);
        if (e) {
            if (e->kind == Kind::Reply) {
                EntryPtr port = Find(e->owner);
                if (port) dest = port->recv;
                isReply = true;
            } else if (e->kind == Kind::ServiceConn) {
                dest = e->recv;
                isReply = true;
            } else {
                dest = e->send;
            }
        }
    }
    MachReturn kr = Consume(msg, dest, timeoutMs, isReply);
    return kr == MACH_OK && !dest ? MACH_SEND_INVALID_DEST : kr;
}

MachReturn MachMsg_Receive(MachPortName portOrSet, MachMsgHeader* buffer, uint32_t bufferSize, int timeoutMs,
                           MachMsgShapeCheck check) {
    if (!buffer || bufferSize < MACH_NO_SENDERS_SIZE) return MACH_RCV_TOO_LARGE;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        EntryPtr e;
        SockPtr ep, sock;
        {
            std::lock_guard<std::mutex> lock(TableLock());
            e = Find(portOrSet);
            if (!e) return MACH_RCV_INVALID_NAME;
            if (e->kind == Kind::Set || e->kind == Kind::Listener) {
                ep = e->ep;
            } else if (e->kind == Kind::Port || e->kind == Kind::ServiceConn) {
                sock = e->recv ? e->recv : e->send;
                if (e->noSendersSent && e->recv) return MACH_RCV_PORT_DIED;
            } else {
                return MACH_RCV_INVALID_NAME;
            }
            if (!ep && !sock) return MACH_RCV_INVALID_NAME;
        }
        int left = Remaining(deadline, timeoutMs);
        if (ep) {
            bool died = false;
            if (ReadEpoll(ep, left, buffer, bufferSize, e->kind == Kind::Listener ? 1 : 0, &died, check) == Got::Message)
                return MACH_OK;
            if (died) return MACH_RCV_PORT_DIED;
        } else {
            pollfd p{sock->fd, POLLIN | POLLRDHUP, 0};
            int r = ::poll(&p, 1, left);
            if (r > 0) {
                MachPortName local = e->kind == Kind::ServiceConn ? e->owner : portOrSet;
                Got g = ReadOne(sock, e, local, buffer, bufferSize, check);
                if (g == Got::Message) return MACH_OK;
                if (g == Got::Hangup) {
                    if (e->kind == Kind::Port && e->recv) {
                        if (PortHungUp(e, buffer) == Got::Message) return MACH_OK;
                    }
                    return MACH_RCV_PORT_DIED;
                }
                if (e->dead) return MACH_RCV_PORT_DIED;
            }
        }
        if (Remaining(deadline, timeoutMs) == 0) return MACH_RCV_TIMED_OUT;
    }
}

MachReturn MachMsg_Rpc(MachMsgHeader* request, MachMsgHeader* reply, uint32_t replySize, int timeoutMs) {
    if (!request || !reply) return MACH_KERN_INVALID_ARGUMENT;
    EntryPtr e;
    {
        std::lock_guard<std::mutex> lock(TableLock());
        e = Find(request->remote);
    }
    if (!e || !e->send) {
        MachMsg_Send(request, 0);  // consumes what the request carries
        return MACH_SEND_INVALID_DEST;
    }
    const MachPortName name = request->remote;
    const auto expect = static_cast<int32_t>(static_cast<uint32_t>(request->id) + 100);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0);
    std::lock_guard<std::mutex> call(e->rpc);
    request->local = 1;
    MachReturn kr = MachMsg_Send(request, timeoutMs);
    if (kr) return kr;
    for (;;) {
        SockPtr s;
        {
            std::lock_guard<std::mutex> lock(TableLock());
            s = e->send;
        }
        if (!s || e->dead) return MACH_RCV_PORT_DIED;
        pollfd p{s->fd, POLLIN | POLLRDHUP, 0};
        int r = ::poll(&p, 1, Remaining(deadline, timeoutMs));
        if (r > 0) {
            Got g = ReadOne(s, e, name, reply, replySize, nullptr);
            if (g == Got::Hangup) return MACH_RCV_PORT_DIED;
            if (g == Got::Message) {
                if (reply->id == expect) return reply->size > replySize ? MACH_RCV_TOO_LARGE : MACH_OK;
                MachMsg_Destroy(reply);  // a late reply of an earlier call that timed out
            }
        }
        if (Remaining(deadline, timeoutMs) == 0) return MACH_RCV_TIMED_OUT;
    }
}

void MachMsg_Destroy(MachMsgHeader* msg) {
    if (!msg || !(msg->bits & MACH_MSGH_BITS_COMPLEX) || msg->size < 28) return;
    auto* b = reinterpret_cast<uint8_t*>(msg);
    uint32_t count;
    std::memcpy(&count, b + 24, 4);
    uint64_t off = 28;
    for (uint32_t i = 0; i < count && off + 12 <= msg->size; ++i) {
        uint8_t* p = b + off;
        const uint8_t kind = p[11] & ~MACH_MSG_INVALID_DESCRIPTOR;
        if (kind == MACH_MSG_PORT_DESCRIPTOR) {
            MachMsgPortDescriptor d;
            std::memcpy(&d, p, sizeof d);
            if (d.name) MachPort_Destroy(d.name);
            d.name = 0;
            std::memcpy(p, &d, sizeof d);
            off += 12;
            continue;
        }
        if (off + 16 > msg->size) break;
        if (kind == MACH_MSG_OOL_DESCRIPTOR) {
            MachMsgOolDescriptor d;
            std::memcpy(&d, p, sizeof d);
            MachVm_Deallocate(reinterpret_cast<void*>(static_cast<uintptr_t>(d.address)), d.size);
            d.address = 0;
            std::memcpy(p, &d, sizeof d);
        } else if (kind == MACH_MSG_OOL_PORTS_DESCRIPTOR) {
            MachMsgOolPortsDescriptor d;
            std::memcpy(&d, p, sizeof d);
            auto* names = reinterpret_cast<MachPortName*>(static_cast<uintptr_t>(d.address));
            if (names) {
                for (uint32_t k = 0; k < d.count; ++k) MachPort_Destroy(names[k]);
                MachVm_Deallocate(names, uint64_t{d.count} * 4);
            }
            d.address = 0;
            std::memcpy(p, &d, sizeof d);
        }
        off += 16;
    }
}

MachReturn MachMsg_ServerOnce(MachPortName portOrSet, uint32_t bufferSize, uint32_t replySize, MachMsgHandler handler,
                              void* context, int timeoutMs, MachMsgShapeCheck check) {
    if (replySize < 36) return MACH_KERN_INVALID_ARGUMENT;
    thread_local std::vector<uint64_t> in, out;
    in.assign((bufferSize + 7) / 8, 0);
    out.assign((replySize + 7) / 8, 0);
    auto* request = reinterpret_cast<MachMsgHeader*>(in.data());
    auto* reply = reinterpret_cast<MachMsgHeader*>(out.data());
    MachReturn kr = MachMsg_Receive(portOrSet, request, bufferSize, timeoutMs, check);
    if (kr) return kr;
    bool handled = handler(request, reply, context);
    bool sendReply = request->remote != 0 && reply->remote != 0;
    if (!handled) {
        MachMsg_Destroy(request);
    } else if (!(reply->bits & MACH_MSGH_BITS_COMPLEX) && reply->size >= 36) {
        int32_t code;
        std::memcpy(&code, reinterpret_cast<uint8_t*>(reply) + 32, 4);
        if (code == MIG_NO_REPLY) {
            sendReply = false;
        } else if (code != 0) {
            MachMsg_Destroy(request);
        }
    }
    if (!sendReply) {
        if (handled && (reply->bits & MACH_MSGH_BITS_COMPLEX)) Consume(reply, nullptr, 0, false);
        return MACH_OK;
    }
    kr = MachMsg_Send(reply, 0);
    if (kr == MACH_SEND_INVALID_DEST || kr == MACH_SEND_TIMED_OUT) return MACH_OK;  // the client is gone or not reading
    return kr;
}

namespace {

// The reply path of a name (see MachMsg_UnreadMemoryReplies), or NULL.
SockPtr ReplyPath(MachPortName name) {
    std::lock_guard<std::mutex> lock(TableLock());
    EntryPtr e = Find(name);
    if (e && e->kind == Kind::Reply) e = Find(e->owner);
    if (e && (e->kind == Kind::Port || e->kind == Kind::ServiceConn)) return e->recv;
    return nullptr;
}

}  // namespace

uint32_t MachMsg_UnreadMemoryReplies(MachPortName name) {
    SockPtr s = ReplyPath(name);
    if (!s) return 0;
    std::lock_guard<std::mutex> lock(s->replyLock);
    return UnreadMemoryReplies(*s);
}

uint64_t MachMsg_UnreadMemoryBytes(MachPortName name) {
    SockPtr s = ReplyPath(name);
    if (!s) return 0;
    std::lock_guard<std::mutex> lock(s->replyLock);
    UnreadMemoryReplies(*s);
    return s->memoryBytes;
}
