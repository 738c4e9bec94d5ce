// Mach layer: the process's port name table, port and port-set life cycle,
// rights, no-senders requests, port identity and the credentials of service
// clients.
#include "platform/mach/mach_internal.h"

#include <cerrno>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace machi {

namespace {

// Find, Insert and Erase read and change this table without locking, so their callers must hold
// mu, which TableLock() hands out. The values are shared pointers: code that got an entry from
// Find can keep using it after its name is gone.
struct Table {
    std::mutex mu;
    std::unordered_map<MachPortName, EntryPtr> names;
    MachPortName next = 0x103;
};

Table& T() {
    static Table* t = new Table;  // lives for the process; threads may outlive static destructors
    return *t;
}

}  // namespace

// Runs when the last shared holder lets go, so erasing a name doesn't close a descriptor that a
// run loop or another thread still holds.
Sock::~Sock() {
    if (fd >= 0) ::close(fd);
}

// The reserve is a plain descriptor number, not a Sock, so it has to be closed by hand.
Entry::~Entry() {
    if (spare >= 0) ::close(spare);
}

std::mutex& TableLock() { return T().mu; }

// The result stays valid after the lock is released, but the entry may be erased by then. Code
// that locks again later has to check its dead flag.
EntryPtr Find(MachPortName name) {
    auto it = T().names.find(name);
    return it == T().names.end() ? nullptr : it->second;
}

// Hands out names by counting upward: the first is 0x103, the next 0x104. The counter can wrap, so
// reserved values and names still in use are skipped. After 1,048,576 tries it gives up and
// returns 0, leaving entry->name untouched and the caller's entry out of the table.
MachPortName Insert(const EntryPtr& entry) {
    Table& t = T();
    for (uint32_t tries = 0; tries < 1u << 20; ++tries) {
        MachPortName n = t.next++;
        if (n == 0 || n == 1 || n == ~0u) continue;  // 0 none, 1 the wire's "a port follows"
        if (t.names.count(n)) continue;
        entry->name = n;
        t.names.emplace(n, entry);
        return n;
    }
    return 0;
}

// Needs the table lock held and calls itself for dependent names. The name leaves the table before
// any teardown, so a nested call that looks back for this entry finds nothing and the recursion
// ends. An unknown name is ignored.
void Erase(MachPortName name) {
    Table& t = T();
    auto it = t.names.find(name);
    if (it == t.names.end()) return;
    EntryPtr e = it->second;
    t.names.erase(it);
    // AcceptConnection holds an entry while unlocked; this flag tells it that the listener went
    // away meanwhile.
    e->dead = true;
    if (e->wake) {
        uint64_t one = 1;
        (void)!::write(e->wake->fd, &one, sizeof one);  // wakes receivers blocked on the set
    }
    if (e->set) {
        EntryPtr s = Find(e->set);
        // The descriptor must be the one MachPort_MoveMember registered: a listener joins a set
        // through its own epoll instance, a port through its receive socket. EpollDel ignores -1.
        if (s && s->ep) EpollDel(s->ep->fd, e->kind == Kind::Listener ? e->ep->fd : e->recv ? e->recv->fd : -1);
    }
    // Dropping the entry might not close the socket, as others can share it; shutdown acts on the
    // socket itself, whoever holds it.
    if (e->kind == Kind::Port && e->recv) ::shutdown(e->recv->fd, SHUT_RDWR);  // wakes a direct receiver
    if (e->reply) Erase(e->reply);
    // When a reply entry goes first, its port must forget the name, or the port's own Erase would
    // later act on a stale one.
    if (e->kind == Kind::Reply) {
        EntryPtr port = Find(e->owner);
        if (port && port->reply == name) port->reply = 0;
    }
    if (e->kind == Kind::Listener || e->kind == Kind::Set) {
        // A listener's connections go with it; a set's members leave it.
        std::vector<MachPortName> conns;
        // Names are gathered first and erased afterwards, because Erase changes the map and would
        // invalidate the iterator of this walk.
        for (auto& [n, m] : t.names) {
            if (m->kind == Kind::ServiceConn && m->owner == name) conns.push_back(n);
            if (e->kind == Kind::Set && m->set == name) m->set = 0;
        }
        for (MachPortName c : conns) Erase(c);
    }
    // Matters when a connection goes alone: a socket still held elsewhere would otherwise keep
    // reporting to the listener's epoll. If the listener itself is being erased, Find returns null
    // and this step is skipped.
    if (e->kind == Kind::ServiceConn) {
        EntryPtr l = Find(e->owner);
        if (l && l->ep && e->recv) EpollDel(l->ep->fd, e->recv->fd);
    }
}

// The inode number serves as a port's identity, since duplicates of one socket descriptor share
// it. 0 means fstat failed, and MachPort_SetHasPort treats it as no identity.
uint64_t InodeOf(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

// The event carries the name, not the descriptor, so a reader can look the entry up; wake eventfds
// are registered with 0. Without EPOLLET the descriptor is reported for as long as it stays ready.
bool EpollAdd(int ep, int fd, MachPortName name) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = name;
    return ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void EpollDel(int ep, int fd) {
    if (fd >= 0) ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
}

// Takes ownership of fd: if the table has no name to give, the result is 0 and the new entry
// closes fd on its way out. It takes the table lock itself, so the caller must not hold it.
MachPortName InsertReceived(int fd, bool receiveRight) {
    auto e = std::make_shared<Entry>();
    e->kind = Kind::Port;
    if (receiveRight) {
        e->recv = std::make_shared<Sock>(fd);
    } else {
        e->send = std::make_shared<Sock>(fd);
    }
    e->identity = InodeOf(fd);
    std::lock_guard<std::mutex> lock(TableLock());
    return Insert(e);
}

namespace {

// Each listener keeps a descriptor in reserve: when the process has no
// descriptor left for a waiting connection, the reserve is given up for a
// moment to take the connection and close it at once. Its client then sees
// the hang-up, instead of waiting for an answer that never comes while the
// connection stays queued (and keeps the listener ready for nothing).
std::mutex gSpareLock;  // every listener's reserve

// Does nothing while a reserve is held. If open fails, spare stays negative and the next admitted
// or refused connection tries again.
void KeepSpare(Entry& listener) {
    std::lock_guard<std::mutex> lock(gSpareLock);
    if (listener.spare >= 0) return;
    listener.spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Takes the waiting connection with the reserve's descriptor and closes it.
bool TurnAway(Entry& listener) {
    // Held from the close to the reopen, so that two threads turning connections away don't take
    // each other's freed descriptor.
    std::lock_guard<std::mutex> lock(gSpareLock);
    // With no reserve there is nothing to give up, and the connection stays queued.
    if (listener.spare < 0) return false;
    ::close(listener.spare);
    const int c = ::accept4(listener.recv->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) ::close(c);
    listener.spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return c >= 0;
}

}  // namespace

// True means that a connection left the queue, not that it was admitted: refused and failed ones
// count too. False means that none could be taken. The table lock is taken inside, so callers must
// not hold it.
bool AcceptConnection(const EntryPtr& listener) {
    int c = ::accept4(listener->recv->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) return (errno == EMFILE || errno == ENFILE) && TurnAway(*listener);
    KeepSpare(*listener);  // taken again once descriptors are free
    struct ucred uc{};
    socklen_t len = sizeof uc;
    // The kernel supplies these credentials, not the client. With a service running as uid 1000,
    // clients of uid 1000 and 0 pass, while 1001 is closed.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &uc, &len) != 0 || (uc.uid != ::geteuid() && uc.uid != 0)) {
        ::close(c);  // neither the service's user nor root
        return true;
    }
    auto e = std::make_shared<Entry>();
    e->kind = Kind::ServiceConn;
    e->recv = std::make_shared<Sock>(c);
    e->owner = listener->name;
    e->cred = MachCredentials{uc.pid, uc.uid, uc.gid};
    e->hasCred = true;
    std::lock_guard<std::mutex> lock(TableLock());
    // The listener may have been erased between the accept and this lock. Adding the connection
    // then would leave an entry whose owner is gone, which no listener teardown would remove.
    if (listener->dead || !Insert(e)) return true;  // e's socket closes with it
    // Insert has to come first, because it assigns the name that the epoll event carries.
    if (!EpollAdd(listener->ep->fd, c, e->name)) Erase(e->name);
    return true;
}

// Owns fd from the start, so each failure path closes it along with the entry. The listener gets
// an epoll instance of its own that watches the listening socket, the wake eventfd and later its
// connections, so one descriptor stands for them all when polled or put in a set.
MachReturn MakeListener(int fd, MachPortName* name) {
    *name = 0;
    auto e = std::make_shared<Entry>();
    e->kind = Kind::Listener;
    e->recv = std::make_shared<Sock>(fd);
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return MACH_KERN_RESOURCE_SHORTAGE;
    e->ep = std::make_shared<Sock>(ep);
    int w = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w < 0) return MACH_KERN_RESOURCE_SHORTAGE;
    e->wake = std::make_shared<Sock>(w);
    e->identity = InodeOf(fd);
    KeepSpare(*e);
    std::lock_guard<std::mutex> lock(TableLock());
    if (!Insert(e)) return MACH_KERN_RESOURCE_SHORTAGE;
    // Events with the listener's own name mean a waiting connection, 0 means a wake-up, and other
    // names are connections.
    if (!EpollAdd(ep, fd, e->name) || !EpollAdd(ep, w, 0)) {
        Erase(e->name);
        return MACH_KERN_RESOURCE_SHORTAGE;
    }
    *name = e->name;
    return MACH_OK;
}

}  // namespace machi

using namespace machi;

// Creates both ends of a socket pair. The send end is parked in latent until
// MachPort_InsertSendRight claims it; closing it instead would make the receive end see a hang-up
// at once.
MachReturn MachPort_Allocate(MachPortName* name) {
    if (!name) return MACH_KERN_INVALID_ARGUMENT;
    *name = 0;
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0)
        return MACH_KERN_RESOURCE_SHORTAGE;
    auto e = std::make_shared<Entry>();
    e->recv = std::make_shared<Sock>(sv[0]);
    e->latent = std::make_shared<Sock>(sv[1]);
    // Taken from the send end, so a duplicate of that descriptor passed to InsertReceived gets the
    // same identity.
    e->identity = InodeOf(sv[1]);
    std::lock_guard<std::mutex> lock(TableLock());
    *name = Insert(e);
    return *name ? MACH_OK : MACH_KERN_RESOURCE_SHORTAGE;
}

// A set is an epoll instance plus an eventfd registered under 0, which Erase writes to so that
// blocked receivers wake.
MachReturn MachPort_AllocatePortSet(MachPortName* name) {
    if (!name) return MACH_KERN_INVALID_ARGUMENT;
    *name = 0;
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return MACH_KERN_RESOURCE_SHORTAGE;
    auto e = std::make_shared<Entry>();
    e->kind = Kind::Set;
    e->ep = std::make_shared<Sock>(ep);
    int w = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (w < 0) return MACH_KERN_RESOURCE_SHORTAGE;
    e->wake = std::make_shared<Sock>(w);
    std::lock_guard<std::mutex> lock(TableLock());
    if (!Insert(e)) return MACH_KERN_RESOURCE_SHORTAGE;
    if (!EpollAdd(ep, w, 0)) {
        Erase(e->name);
        return MACH_KERN_RESOURCE_SHORTAGE;
    }
    *name = e->name;
    return MACH_OK;
}

// Repeating the call while a send right exists changes nothing. A port's latent end can be claimed
// once: after MachPort_DeallocateSend drops it, another call gives MACH_KERN_INVALID_RIGHT. A
// listener gets a fresh connection instead.
MachReturn MachPort_InsertSendRight(MachPortName name) {
    std::lock_guard<std::mutex> lock(TableLock());
    EntryPtr e = Find(name);
    if (!e) return MACH_KERN_INVALID_NAME;
    if (e->send) return MACH_OK;
    if (e->kind == Kind::Port && e->latent) {
        e->send = std::move(e->latent);
        return MACH_OK;
    }
    if (e->kind == Kind::Listener) {
        // A connection of our own to the service, as if accepted.
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0)
            return MACH_KERN_RESOURCE_SHORTAGE;
        auto c = std::make_shared<Entry>();
        c->kind = Kind::ServiceConn;
        c->recv = std::make_shared<Sock>(sv[0]);
        c->owner = name;
        // This pair doesn't pass through AcceptConnection, so the process's own credentials are
        // filled in here.
        c->cred = MachCredentials{::getpid(), ::geteuid(), ::getegid()};
        c->hasCred = true;
        e->send = std::make_shared<Sock>(sv[1]);
        if (!Insert(c) || !EpollAdd(e->ep->fd, sv[0], c->name)) {
            // A nonzero name means that Insert worked and epoll refused, so the entry must leave
            // the table again. Otherwise c closes its socket when it goes out of scope.
            if (c->name) Erase(c->name);
            e->send.reset();
            return MACH_KERN_RESOURCE_SHORTAGE;
        }
        return MACH_OK;
    }
    return MACH_KERN_INVALID_RIGHT;
}

// A set of 0 takes the port out of its present set. Names and rights are checked before anything
// changes, but the old membership is undone before the new one is made, so a failing EpollAdd
// leaves the port in no set.
MachReturn MachPort_MoveMember(MachPortName name, MachPortName set) {
    std::lock_guard<std::mutex> lock(TableLock());
    EntryPtr e = Find(name);
    if (!e) return MACH_KERN_INVALID_NAME;
    // Send-only ports, sets and connections have no descriptor to offer here and are refused.
    int fd = e->kind == Kind::Listener ? e->ep->fd : (e->kind == Kind::Port && e->recv) ? e->recv->fd : -1;
    if (fd < 0) return MACH_KERN_INVALID_RIGHT;
    EntryPtr s;
    if (set) {
        s = Find(set);
        if (!s) return MACH_KERN_INVALID_NAME;
        if (s->kind != Kind::Set) return MACH_KERN_INVALID_RIGHT;
    }
    // Adding a descriptor to the same epoll instance twice would fail with EEXIST.
    if (e->set == set) return MACH_OK;
    if (e->set) {
        EntryPtr old = Find(e->set);
        if (old) EpollDel(old->ep->fd, fd);
        e->set = 0;
    }
    if (s) {
        // Membership is recorded without polling, since a hung-up socket would keep the set ready
        // without end.
        if (e->noSendersSent) {
            e->set = set;  // dead port: nothing more will arrive
            return MACH_OK;
        }
        if (!EpollAdd(s->ep->fd, fd, name)) return MACH_KERN_RESOURCE_SHORTAGE;
        e->set = set;
    }
    return MACH_OK;
}

// Just records the wish; it needs the receive right, as that is the end that sees the senders go.
MachReturn MachPort_RequestNoSenders(MachPortName name) {
    std::lock_guard<std::mutex> lock(TableLock());
    EntryPtr e = Find(name);
    if (!e) return MACH_KERN_INVALID_NAME;
    if (e->kind != Kind::Port || !e->recv) return MACH_KERN_INVALID_RIGHT;
    e->noSendersWanted = true;
    return MACH_OK;
}

MachReturn MachPort_Destroy(MachPortName name) {
    if (name == MACH_PORT_NULL) return MACH_OK;
    std::lock_guard<std::mutex> lock(TableLock());
    // Erase is silent about unknown names, so the error has to be found here.
    if (!Find(name)) return MACH_KERN_INVALID_NAME;
    Erase(name);
    return MACH_OK;
}

// The name survives while the port still has a receive or latent end; a send-only port loses its
// name with the right.
MachReturn MachPort_DeallocateSend(MachPortName name) {
    std::lock_guard<std::mutex> lock(TableLock());
    EntryPtr e = Find(name);
    if (!e) return MACH_KERN_INVALID_NAME;
    if (!e->send) return MACH_KERN_INVALID_RIGHT;
    e->send.reset();
    if (e->kind == Kind::Port && !e->recv && !e->latent) Erase(name);
    return MACH_OK;
}

uint64_t MachPort_Identity(MachPortName name) {
    std::lock_guard<std::mutex> lock(TableLock());
    EntryPtr e = Find(name);
    return e ? e->identity : 0;
}

// One port can have several names here, so after the direct check it compares identities. If 0x105
// has identity 77 and isn't in the set, but member 0x103 also has 77, the answer is true. Identity
// 0 is rejected early, since failed lookups would match one another.
bool MachPort_SetHasPort(MachPortName set, MachPortName name) {
    if (!set || !name) return false;
    std::lock_guard<std::mutex> lock(TableLock());
    EntryPtr e = Find(name);
    if (!e || e->identity == 0) return false;
    if (e->set == set) return true;
    for (auto& [n, m] : T().names) {
        if (m->set == set && m->kind == Kind::Port && m->identity == e->identity) return true;
    }
    return false;
}

// A null cred just asks whether credentials exist; a false result leaves *cred untouched.
bool MachPort_GetCredentials(MachPortName name, MachCredentials* cred) {
    std::lock_guard<std::mutex> lock(TableLock());
    EntryPtr e = Find(name);
    if (!e || !e->hasCred) return false;
    if (cred) *cred = e->cred;
    return true;
}

size_t MachPort_NameCount() {
    std::lock_guard<std::mutex> lock(TableLock());
    return T().names.size();
}

bool MachPort_AcceptSharedMemory(MachPortName name) {
    std::lock_guard<std::mutex> lock(TableLock());
    EntryPtr e = Find(name);
    if (!e || e->dead) return false;
    e->acceptShared.store(true);
    return true;
}

namespace machi {

// Prefers the epoll instance, which covers all that a set or listener watches, then the receive
// end, then the send end. The shared pointer keeps the descriptor open after the lock is released.
SockPtr PollSock(MachPortName name) {
    std::lock_guard<std::mutex> lock(TableLock());
    EntryPtr e = Find(name);
    if (!e) return nullptr;
    if (e->ep) return e->ep;
    return e->recv ? e->recv : e->send;
}

// Also false while the name still exists but its no-senders notice has gone out; the run loop uses
// this to drop finished ports.
bool PortAlive(MachPortName name) {
    std::lock_guard<std::mutex> lock(TableLock());
    EntryPtr e = Find(name);
    return e && !e->dead && !e->noSendersSent;
}

}  // namespace machi
