// Mach layer internals shared by its sources: the process's port name table
// (sockets behind each name, port sets as epoll instances, service listeners
// with their connections) and the out-of-line memory helpers.
#pragma once

#include "platform/mach/mach.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace machi {

// One descriptor; closed when the last holder lets go, so a thread using it
// never sees its number reused.
struct Sock {
    int fd;
    // A reply path (a port's receive end, a service connection): replies
    // carrying memory sent through it since its peer was last seen to have
    // read everything, counted under replyLock.
    std::mutex replyLock;
    uint32_t memoryReplies = 0;
    uint64_t memoryBytes = 0;  // what those replies carry, in whole pages
    explicit Sock(int f) : fd(f) {}
    ~Sock();
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
};
using SockPtr = std::shared_ptr<Sock>;

enum class Kind {
    Port,         // receive and/or send right on a socket pair end
    Set,          // epoll instance
    Listener,     // a service's receive right: listening socket plus an epoll of its connections
    ServiceConn,  // one accepted connection of a listener (also the reply name of its requests)
    Reply,        // reply name of a port: answers go back through the port's own socket
};

struct Entry {
    Kind kind = Kind::Port;
    MachPortName name = 0;
    SockPtr recv;     // Port: receive end; Listener: listening socket; ServiceConn: the connection
    SockPtr latent;   // Port: the send end not handed out yet
    SockPtr send;     // a send right of this process
    SockPtr ep;       // Set and Listener: epoll instance
    SockPtr wake;     // Set and Listener: eventfd that wakes receivers when destroyed
    MachPortName set = 0;     // the set holding this receive right
    MachPortName owner = 0;   // ServiceConn: its listener; Reply: its port
    MachPortName reply = 0;   // Port: its reply name once made
    uint64_t identity = 0;    // inode of the send end
    bool noSendersWanted = false;
    bool noSendersSent = false;
    std::atomic<bool> acceptShared{false};  // MachPort_AcceptSharedMemory
    std::atomic<bool> dead{false};  // destroyed; holders must stop using it
    MachCredentials cred{-1, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    bool hasCred = false;
    std::mutex rpc;           // client-side lock of a send right
    int spare = -1;           // Listener: a descriptor in reserve (see AcceptConnection)
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();
};
using EntryPtr = std::shared_ptr<Entry>;

// The name table. Lock() guards the table and every Entry field except rpc.
std::mutex& TableLock();
EntryPtr Find(MachPortName name);           // with the table lock held
MachPortName Insert(const EntryPtr& entry);  // with the lock held; 0 when out of names
void Erase(MachPortName name);               // with the lock held; also its reply name and connections
uint64_t InodeOf(int fd);

// Adds a receive-side descriptor to an epoll instance with the name as data.
bool EpollAdd(int ep, int fd, MachPortName name);
void EpollDel(int ep, int fd);

// Received right: a new name for a received socket end (send or receive right).
MachPortName InsertReceived(int fd, bool receiveRight);
// Makes a ServiceConn for the next connection waiting on a listener. False
// when none could be taken; a connection refused (another user's) or one
// that cannot be served for want of descriptors is closed, so its client
// sees the hang-up instead of waiting for an answer.
bool AcceptConnection(const EntryPtr& listener);
// Creates a Listener entry for a listening socket.
MachReturn MakeListener(int fd, MachPortName* name);

// Out-of-line memory.
// The memfd behind a MachVm region that covers [address, address + size),
// sealed now when it was not yet: a private region against shrinking,
// growing and writing (its pages mapped back read-only), a shared one on its
// first send against new writers and further seals (F_SEAL_FUTURE_WRITE |
// F_SEAL_SEAL; its shrink and grow seals it has from the start), passed as a
// read-only descriptor of its own. kVmSendACopy when the address is not such a region, or is a private
// one that could not be sealed: its bytes travel as a copy, as they would
// anyway. kVmSharedUnpassable for a shared region that could not be sealed or
// reopened: a copy would leave the receiver with pages its sender no longer
// writes, so the send fails instead.
constexpr int kVmSendACopy = -1;
constexpr int kVmSharedUnpassable = -2;
// *shared (when given) tells whether the address is a shared region.
int VmSealedFd(const void* address, uint64_t size, bool* shared = nullptr);
// A fresh sealed memfd holding a copy of the bytes; -1 on failure (also when
// the bytes cannot be read).
int VmCopyToMemfd(const void* address, uint64_t size);
// Maps `size` bytes of a received descriptor read-only; NULL when it is not a
// regular file of at least that size. A file sealed against shrinking,
// growing and writing is mapped, and so is a shared region's (sealed against
// shrinking, growing and new writers: F_SEAL_FUTURE_WRITE) when
// `acceptShared`; any other is read into private memory, which *copyBudget
// must cover (it is charged); NULL when it does not, before anything is read.
void* VmMapReceived(int fd, uint64_t size, uint64_t* copyBudget, bool acceptShared);
uint64_t PageRound(uint64_t size);

}  // namespace machi

namespace machi {
// The descriptor a run loop polls for a port or set, held while polled; NULL
// for an unknown name.
SockPtr PollSock(MachPortName name);
// False once the name is gone or its port can deliver nothing more.
bool PortAlive(MachPortName name);
}  // namespace machi
