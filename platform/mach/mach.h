// Mach layer: our stand-in for Mach message ports,
// their out-of-line memory, the bootstrap server with on-demand launch,
// no-senders notifications, caller credentials, and a run loop with a clock
// that tests can drive. It stands on Unix SOCK_SEQPACKET sockets, sealed
// memfds and descriptors passed with SCM_RIGHTS, SO_PEERCRED and per-thread
// setfsuid/setfsgid. Nothing here knows about grabbers.
//
// Ports. A port is one end of a SOCK_SEQPACKET socket pair; its name (a
// non-zero u32, private to the process like a Mach port name) stands for the
// rights the process holds on it:
//  - a receive right: the end messages arrive on. MachPort_Allocate makes a
//    new pair and keeps the other end as the port's one latent send right:
//    the first MAKE_SEND of the port hands that end out (it leaves this
//    process), so every port handed to a client is a pair of its own and the
//    client's close is seen as no-senders. A port with a send right of the
//    process's own (MachPort_InsertSendRight) hands out duplicates instead and
//    never sees no-senders while it keeps that right (it is a sender too).
//  - a send right: an end whose peer holds the receive right; messages sent to
//    the name leave through it and their replies come back through it.
// A reply travels back through the socket its request arrived on: a received
// request that wants a reply carries, as its remote port, a reply name that
// stands for that socket. Replies never block, and what a client does not
// read is bounded: a reply that finds the client's queue full is dropped
// (so are notices sent to its ports), and a reply carrying out-of-line
// memory is dropped while MACH_UNREAD_MEMORY_REPLIES_MAX earlier replies with
// memory lie unread on the same path, so that a client that never reads
// keeps at most that many regions of ours alive. A server asks first
// (MachMsg_UnreadMemoryReplies) to answer such a client without memory.
// Port identity: every port records the inode of its send end when it is
// made; a send right that comes back (a client passes one in a message) has
// the same identity as the receive right it belongs to (MachPort_Identity).
//
// Port sets. A port set is an epoll instance: receiving on a set takes the
// next message of any member. A set may be polled by a run loop
// (MachRunLoop_AddPort), so sets nest in loops.
//
// Messages. A message is a 24-byte header followed by its body; the body is
// carried byte for byte from offset 24, so sizes, offsets and descriptors
// stay exactly those the protocol's request and reply records define. The
// header is ours on the wire
// (id, size, complex bit, wants-reply bit); its port fields are filled in by
// the receiver with its own names. A complex message carries a descriptor
// count at 24 and descriptors from 28 (port 12 bytes; memory and port array
// 16 bytes, type in each descriptor's byte 11). On the wire a port name field
// is 0 for no port and 1 for a port whose descriptor travels with SCM_RIGHTS;
// memory travels as a memfd.
//
// Out-of-line memory. Each region sent becomes a memfd sealed against
// shrinking, growing and writing; the receiver maps it read-only and closes
// the descriptor at once, then owns the mapping (MachVm_Deallocate). A region
// made with MachVm_Allocate is itself a memfd: sending it seals it in place
// (it becomes read-only for the sender too) and passes it without a copy;
// any other memory is copied into a fresh memfd. A region made with
// MachVm_AllocateShared stays the sender's to write (through the mappings
// made before it was first sent) and is shared, read-only, with receivers
// that accept shared memory. Memory received is checked
// (a regular file, sealed, large enough) before it is mapped; unsealed memory
// is read with pread into a private mapping, so a sender cannot make the
// receiver fault. A memory, port or port-array descriptor that cannot be
// received (bad descriptor, wrong kind, too large, missing) arrives with its
// type byte marked with MACH_MSG_INVALID_DESCRIPTOR and no resource behind
// it; descriptors beyond those the message names are closed. The regions of
// one message hold at most MACH_MSG_OOL_BYTES_MAX bytes together, of which at
// most MACH_MSG_OOL_COPY_MAX unsealed; a region beyond either arrives invalid
// unread. A receiver may check the shape of a message (MachMsgShapeCheck)
// before anything it carries is mapped or received; a message refused
// arrives with every descriptor invalid. A message whose descriptors did not
// all fit in the process's descriptor table arrives with the ones it lacks
// invalid. A complex
// message whose descriptors do not fit its size, or that names an unknown
// descriptor type, is malformed (no sender of this layer makes one): it is
// dropped with everything it carried.
//
// Bootstrap. Services are sockets named after the service in the service
// directory: $HALCYX_SERVICE_DIR when set, else $XDG_RUNTIME_DIR/halcyx-services,
// else /tmp/halcyx-services-UID; the directory is the user's own with mode
// 0700 (it is made so, and refused when someone else owns it). A service
// registered for on-demand launch (Bootstrap_Register) is started by the
// first client that looks it up and finds no live socket: under the
// service's lock file the client removes a stale socket, binds and listens,
// and starts the program with the listening socket as descriptor 3
// (LISTEN_FDS=1, LISTEN_PID, LISTEN_FDNAMES=name: the systemd convention, so a
// systemd user socket unit serving the same path works the same way); its
// connect is queued at once, so no client ever polls for the daemon.
// Connections to a service from a process whose user is neither the
// service's nor root are refused.
//
// Credentials. The process, user and group of a service client come from
// SO_PEERCRED of its connection (MachPort_GetCredentials); a thread may take
// on another file-system user and group (MachCred_SwitchThread) to touch
// files in that user's name.
//
// Errors. Functions answer kern_return-style codes: MACH_OK (0) or one of the
// codes below, whose values are fixed: replies carry them, and clients
// compare them with the numbers they know.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

typedef uint32_t MachPortName;
typedef int MachReturn;

inline constexpr MachPortName MACH_PORT_NULL = 0;

// Return codes (fixed values, see Errors above).
enum : int {
    MACH_OK = 0,
    MACH_KERN_INVALID_ADDRESS = 1,
    MACH_KERN_INVALID_ARGUMENT = 4,
    MACH_KERN_FAILURE = 5,
    MACH_KERN_RESOURCE_SHORTAGE = 6,
    MACH_KERN_INVALID_NAME = 15,
    MACH_KERN_INVALID_RIGHT = 17,
    MACH_SEND_INVALID_DATA = 0x10000002,
    MACH_SEND_INVALID_DEST = 0x10000003,  // the receiver is gone
    MACH_SEND_TIMED_OUT = 0x10000004,     // full queue (never waited for replies)
    MACH_SEND_INVALID_RIGHT = 0x10000007,
    MACH_SEND_MSG_TOO_SMALL = 0x10000008,
    MACH_SEND_INVALID_TYPE = 0x1000000f,
    MACH_SEND_TOO_LARGE = 0x1000000a,
    MACH_RCV_INVALID_NAME = 0x10004002,
    MACH_RCV_TIMED_OUT = 0x10004003,
    MACH_RCV_TOO_LARGE = 0x10004004,
    MACH_RCV_PORT_DIED = 0x10004009,      // the port or its peer is gone
    BOOTSTRAP_NOT_PRIVILEGED = 1100,
    BOOTSTRAP_NAME_IN_USE = 1101,
    BOOTSTRAP_UNKNOWN_SERVICE = 1102,
    BOOTSTRAP_SERVICE_ACTIVE = 1103,
};

// Message interface generator codes, answered in replies.
enum : int {
    MIG_TYPE_ERROR = -300,
    MIG_REPLY_MISMATCH = -301,
    MIG_BAD_ID = -303,
    MIG_BAD_ARGUMENTS = -304,
    MIG_NO_REPLY = -305,
};

// Port right dispositions: given by a sender, and as a receiver sees them.
enum : uint8_t {
    MACH_MSG_TYPE_MOVE_RECEIVE = 16,  // sent: gives the receive right away
    MACH_MSG_TYPE_MOVE_SEND = 17,     // sent: gives the send right away
    MACH_MSG_TYPE_COPY_SEND = 19,     // sent: a copy of a send right
    MACH_MSG_TYPE_MAKE_SEND = 20,     // sent: a send right made from a receive right
    MACH_MSG_TYPE_MAKE_SEND_ONCE = 21,
    MACH_MSG_TYPE_PORT_RECEIVE = 16,  // received: a receive right
    MACH_MSG_TYPE_PORT_SEND = 17,     // received: a send right
    MACH_MSG_TYPE_PORT_SEND_ONCE = 18,
};

// Descriptor types (byte 11 of every descriptor).
enum : uint8_t {
    MACH_MSG_PORT_DESCRIPTOR = 0,
    MACH_MSG_OOL_DESCRIPTOR = 1,
    MACH_MSG_OOL_PORTS_DESCRIPTOR = 2,
};
// Ours: added to the type of a descriptor that could not be received (its
// width stays that of its kind).
inline constexpr uint8_t MACH_MSG_INVALID_DESCRIPTOR = 0x80;

inline constexpr uint32_t MACH_MSGH_BITS_COMPLEX = 0x80000000u;
inline constexpr uint32_t MACH_MSGH_BITS_REMOTE_MASK = 0xFFu;
inline constexpr uint32_t MACH_MSGH_BITS_LOCAL_MASK = 0xFF00u;

// The NDR record that precedes inline data in the messages of this system
// (little-endian integers, ASCII characters, IEEE floating point).
inline constexpr uint8_t MACH_NDR_RECORD[8] = {0, 0, 0, 0, 1, 0, 0, 0};

// The notification the layer delivers on a port with a no-senders request
// once the last send right is gone (36 bytes: header, NDR record, count).
inline constexpr int32_t MACH_NOTIFY_NO_SENDERS = 70;
inline constexpr uint32_t MACH_NO_SENDERS_SIZE = 36;

// Limits. Messages are at most MACH_MSG_SIZE_MAX bytes; one message carries at
// most MACH_MSG_DESCRIPTORS_MAX descriptors holding at most MACH_MSG_FDS_MAX
// ports and regions together; a region is at most MACH_OOL_SIZE_MAX bytes.
inline constexpr uint32_t MACH_MSG_SIZE_MAX = 64 * 1024;
inline constexpr uint32_t MACH_MSG_DESCRIPTORS_MAX = 256;
inline constexpr uint32_t MACH_MSG_FDS_MAX = 250;
inline constexpr uint64_t MACH_OOL_SIZE_MAX = 256ull << 20;
// Out-of-line bytes of one message in all (sent or received), and of those
// received unsealed (read into private memory).
inline constexpr uint64_t MACH_MSG_OOL_BYTES_MAX = 256ull << 20;
inline constexpr uint64_t MACH_MSG_OOL_COPY_MAX = 16ull << 20;
// Replies carrying out-of-line memory that may lie unread on one reply path.
inline constexpr uint32_t MACH_UNREAD_MEMORY_REPLIES_MAX = 4;

#pragma pack(push, 1)
struct MachMsgHeader {
    uint32_t bits;      // complex bit, dispositions (remote in the low byte)
    uint32_t size;      // whole message in bytes
    MachPortName remote;  // sent: destination; received: reply name or 0
    MachPortName local;   // sent: non-zero asks for a reply; received: the port it arrived on
    uint32_t reserved;
    int32_t id;
};
struct MachMsgBody {
    uint32_t count;  // descriptors
};
struct MachMsgPortDescriptor {
    MachPortName name;
    uint32_t pad1;
    uint16_t pad2;
    uint8_t disposition;
    uint8_t type;  // MACH_MSG_PORT_DESCRIPTOR
};
struct MachMsgOolDescriptor {
    uint64_t address;
    uint8_t deallocate;  // the sender's region is given back once sent
    uint8_t copy;        // 1 virtual copy
    uint8_t pad1;
    uint8_t type;        // MACH_MSG_OOL_DESCRIPTOR
    uint32_t size;
};
struct MachMsgOolPortsDescriptor {
    uint64_t address;    // array of `count` port names
    uint8_t deallocate;
    uint8_t copy;
    uint8_t disposition;
    uint8_t type;        // MACH_MSG_OOL_PORTS_DESCRIPTOR
    uint32_t count;
};
#pragma pack(pop)
static_assert(sizeof(MachMsgHeader) == 24, "MachMsgHeader");
static_assert(offsetof(MachMsgHeader, size) == 4 && offsetof(MachMsgHeader, remote) == 8 &&
                  offsetof(MachMsgHeader, local) == 12 && offsetof(MachMsgHeader, reserved) == 16 &&
                  offsetof(MachMsgHeader, id) == 20,
              "MachMsgHeader fields");
static_assert(sizeof(MachMsgBody) == 4, "MachMsgBody");
static_assert(sizeof(MachMsgPortDescriptor) == 12, "MachMsgPortDescriptor");
static_assert(offsetof(MachMsgPortDescriptor, disposition) == 10 && offsetof(MachMsgPortDescriptor, type) == 11,
              "MachMsgPortDescriptor fields");
static_assert(sizeof(MachMsgOolDescriptor) == 16, "MachMsgOolDescriptor");
static_assert(offsetof(MachMsgOolDescriptor, deallocate) == 8 && offsetof(MachMsgOolDescriptor, copy) == 9 &&
                  offsetof(MachMsgOolDescriptor, type) == 11 && offsetof(MachMsgOolDescriptor, size) == 12,
              "MachMsgOolDescriptor fields");
static_assert(sizeof(MachMsgOolPortsDescriptor) == 16, "MachMsgOolPortsDescriptor");
static_assert(offsetof(MachMsgOolPortsDescriptor, disposition) == 10 &&
                  offsetof(MachMsgOolPortsDescriptor, type) == 11 &&
                  offsetof(MachMsgOolPortsDescriptor, count) == 12,
              "MachMsgOolPortsDescriptor fields");

// ---------------------------------------------------------------------------
// Ports and port sets. Names are shared by the threads of the process; every
// function may be called from any thread.

// A new receive right with its latent send right. *name is 0 on failure.
MachReturn MachPort_Allocate(MachPortName* name);
// A new empty port set.
MachReturn MachPort_AllocatePortSet(MachPortName* name);
// Makes a send right of the process's own on a receive right it holds
// (messages sent to the name then arrive on the port itself). Fails with
// MACH_KERN_INVALID_RIGHT when the latent send right has been handed out.
MachReturn MachPort_InsertSendRight(MachPortName name);
// Moves a receive right into a set (or out of any set with set 0). A port is
// in at most one set.
MachReturn MachPort_MoveMember(MachPortName name, MachPortName set);
// Asks for MACH_NOTIFY_NO_SENDERS on the port once its last send right
// (outside this process's own) is gone; delivered once, after every message
// already queued.
MachReturn MachPort_RequestNoSenders(MachPortName name);
// Destroys every right under the name (receive, send, set); 0 does nothing.
// A thread blocked on the name returns MACH_RCV_PORT_DIED.
MachReturn MachPort_Destroy(MachPortName name);
// Drops the send right under the name (the receive right stays).
MachReturn MachPort_DeallocateSend(MachPortName name);
// Identity of the port behind a name: for a receive right the inode of the
// send end it made; for a send right the inode of its own socket. 0 for an
// unknown name.
uint64_t MachPort_Identity(MachPortName name);
// Whether `name` (a receive right, or a send right received back) belongs to
// a port whose receive right is a member of `set`.
bool MachPort_SetHasPort(MachPortName set, MachPortName name);
// The process, user and group of the client behind a service connection or
// the reply name of a request that came through one (SO_PEERCRED at
// connection time). False for any other name.
struct MachCredentials {
    pid_t pid;
    uid_t uid;
    gid_t gid;
};
bool MachPort_GetCredentials(MachPortName name, MachCredentials* cred);
// Number of names in use (tests: nothing leaks).
size_t MachPort_NameCount();
// Lets memory of MachVm_AllocateShared that arrives on the name (a receive
// right, or a send right for the replies it brings) be mapped as shared
// instead of copied: the receiver then sees the sender's later writes, so it
// opts in only where its protocol says when the sender writes. False for an
// unknown name.
bool MachPort_AcceptSharedMemory(MachPortName name);

// ---------------------------------------------------------------------------
// Messages

// Sends the message (msg->size bytes; msg->remote the destination, a send
// right or a reply name). A reply name is always sent without waiting and is
// used up; a reply carrying memory is dropped (MACH_SEND_TIMED_OUT) while
// MACH_UNREAD_MEMORY_REPLIES_MAX earlier ones lie unread on its path. A
// message carrying more than MACH_MSG_OOL_BYTES_MAX bytes out of line is
// MACH_SEND_TOO_LARGE. Otherwise `timeoutMs` bounds the wait for room in the receiver's
// queue (0 never waits, -1 waits without limit). Port descriptors move the
// rights their disposition names; memory marked deallocate is given back
// (MachVm_Deallocate) once the message is on its way, and on failure too.
// MACH_SEND_INVALID_DEST when the receiver is gone, MACH_SEND_TIMED_OUT when
// its queue stayed full; the message's rights and memory are then consumed
// as if sent.
MachReturn MachMsg_Send(MachMsgHeader* msg, int timeoutMs);

// A receiver's check of a complex message before anything it carries is
// taken: it sees the message as it will arrive (header with the port it
// arrives on, descriptor count, descriptors with their kinds, sizes and
// received dispositions), with port names 0 or 1 and no addresses. False:
// nothing is mapped or received and every descriptor arrives invalid, so the
// receiver can still answer the message.
typedef bool (*MachMsgShapeCheck)(const MachMsgHeader* msg);

// Receives the next message on a receive right or a port set into `buffer`
// (`bufferSize` bytes, at least 36). The header's local is the port it
// arrived on (a port set's member), remote the reply name (0 when none is
// wanted), bits the complex bit and the reply's disposition
// (MACH_MSG_TYPE_PORT_SEND_ONCE) in the low byte. `timeoutMs` as for sending.
// A message longer than the buffer arrives cut to the buffer with `size`
// telling the length sent and no resources (only its header may be read).
// `check`, when given, sees each complex message first.
// MACH_RCV_TIMED_OUT, MACH_RCV_INVALID_NAME, MACH_RCV_PORT_DIED.
MachReturn MachMsg_Receive(MachPortName portOrSet, MachMsgHeader* buffer, uint32_t bufferSize, int timeoutMs,
                           MachMsgShapeCheck check = nullptr);

// Sends a request and waits for its reply through the same send right, under
// the right's lock so that threads sharing it get their own replies. The
// request's local is set to ask for a reply.
MachReturn MachMsg_Rpc(MachMsgHeader* request, MachMsgHeader* reply, uint32_t replySize, int timeoutMs);

// Gives back every resource a received message holds (its regions, port
// arrays and rights) and clears its descriptors so that a second call finds
// nothing. For received messages only: the names in a message being built
// are not rights of the message.
void MachMsg_Destroy(MachMsgHeader* msg);

// One receive-handle-reply cycle on a port or set: receives into a buffer of
// `bufferSize` bytes, calls `handler` (request, reply of `replySize` bytes
// whose header the handler fills), destroys the request when the handler did
// not handle it or answered a simple reply with a non-zero code other than
// MIG_NO_REPLY, and sends the reply when the request wanted one (a reply
// whose client is gone is dropped; a reply that is not sent gives its rights
// and memory up as a send would). Answers the receive's code, MACH_OK, or
// the code of a send that failed otherwise. `check` as for receiving.
typedef bool (*MachMsgHandler)(MachMsgHeader* request, MachMsgHeader* reply, void* context);
MachReturn MachMsg_ServerOnce(MachPortName portOrSet, uint32_t bufferSize, uint32_t replySize, MachMsgHandler handler,
                              void* context, int timeoutMs, MachMsgShapeCheck check = nullptr);

// Replies carrying out-of-line memory sent back through a reply path that
// its client may not have read yet: at most MACH_UNREAD_MEMORY_REPLIES_MAX,
// 0 once it has read everything. `name` is a receive right (its requests'
// replies), a reply name or a service connection; 0 for any other name.
uint32_t MachMsg_UnreadMemoryReplies(MachPortName name);
// The memory those replies carry away from the sender, in whole pages (as
// their memfds hold it): regions sent or copied, not shared regions
// (MachVm_AllocateShared), which stay the sender's own; 0 once the client
// has read everything.
uint64_t MachMsg_UnreadMemoryBytes(MachPortName name);

// ---------------------------------------------------------------------------
// Memory that can travel out of line: whole zero-filled pages.

void* MachVm_Allocate(uint64_t size);  // NULL on failure or size 0
// A region shared, not copied, whenever it is sent: a memfd sealed at once
// against shrinking and growing, which the sender keeps writing through its
// mapping. Its first send seals it against new writers and further seals
// (F_SEAL_FUTURE_WRITE | F_SEAL_SEAL): no writable mapping of it can be made
// any more and no write(2) reaches it, whatever a holder of a descriptor
// does (a receiver's descriptor is opened read-only, and reopening it for
// writing through /proc gains nothing); the writable mappings made before
// stay. A send that cannot seal it so fails (MACH_SEND_INVALID_DATA) rather
// than send a copy. A receiver maps it (and sees the sender's later writes)
// only on a port that accepts shared memory (MachPort_AcceptSharedMemory)
// and only when it is sealed against shrinking, growing and new writers
// (F_SEAL_SEAL is not asked of it); anywhere else it arrives as a private
// copy, as unsealed memory does. For buffers a sender hands out again and
// again (frame pools): the receiver maps each one once. Freed with
// MachVm_Deallocate.
void* MachVm_AllocateShared(uint64_t size);
// A descriptor (the caller's to close) of the memfd behind a region of
// MachVm_AllocateShared, open for reading and writing: for lending the
// region to a server that writes it (a device node), which must map it
// before the region is first sent (after that no new writable mapping can be
// made). -1 for any other address.
int MachVm_RegionFd(const void* address);
// Gives back a region of MachVm_Allocate or one received in a message; NULL
// does nothing.
void MachVm_Deallocate(void* address, uint64_t size);

// ---------------------------------------------------------------------------
// Bootstrap

// The service directory (made when missing) into buf; false when it cannot
// be made or is not the user's own with mode 0700.
bool Bootstrap_Dir(char* buf, size_t size);
// Registers `path` as the program that serves `name` on demand.
MachReturn Bootstrap_Register(const char* name, const char* path);
// The service's receive right for the server: an inherited listening socket
// (launched on demand or by a socket unit), or, for a registered service, one
// the server binds itself under the service's lock (a stale socket is
// replaced). BOOTSTRAP_UNKNOWN_SERVICE when the name is not registered,
// BOOTSTRAP_SERVICE_ACTIVE when another server holds it.
MachReturn Bootstrap_CheckIn(const char* name, MachPortName* port);
// A send right to the service for a client, starting a registered service
// when it does not run. BOOTSTRAP_UNKNOWN_SERVICE when nothing serves the
// name and it is not registered.
MachReturn Bootstrap_LookUp(const char* name, MachPortName* port);

// ---------------------------------------------------------------------------
// Per-thread credentials for file access

// Sets the calling thread's file-system user and group (group first) and
// checks both with a second call; on failure the thread is put back to the
// process's own. False when either switch did not take.
bool MachCred_SwitchThread(uid_t uid, gid_t gid);
// Puts the calling thread back to the process's effective user and group.
bool MachCred_RevertThread();

// ---------------------------------------------------------------------------
// Clock: monotonic nanoseconds, real or driven by tests.

struct MachClock;
MachClock* MachClock_Real();                    // the shared real clock, never freed
MachClock* MachClock_CreateManual(int64_t startNs);
void MachClock_Delete(MachClock* clock);        // manual clocks; no loop may still use it
int64_t MachClock_Now(const MachClock* clock);
// Moves a manual clock forward and wakes every run loop that uses it.
void MachClock_Advance(MachClock* clock, int64_t ns);

// ---------------------------------------------------------------------------
// Run loop over epoll, an eventfd for wake-ups and a timerfd for timers. A
// loop belongs to the thread that runs it: sources and timers are added and
// removed on that thread (or before it runs); MachRunLoop_Stop and
// MachRunLoop_Wake may be called from any thread. Callbacks run on the
// loop's thread and may add or remove sources and timers.

struct MachRunLoop;
typedef void (*MachRunLoopFdProc)(int fd, uint32_t events, void* context);
typedef void (*MachRunLoopPortProc)(MachPortName portOrSet, void* context);
typedef void (*MachRunLoopTimerProc)(void* context);

MachRunLoop* MachRunLoop_Create(MachClock* clock);  // NULL clock: the real clock
void MachRunLoop_Delete(MachRunLoop* loop);
// Calls proc when the descriptor shows any of the epoll `events`. A source id
// (> 0), or 0.
uint64_t MachRunLoop_AddFd(MachRunLoop* loop, int fd, uint32_t events, MachRunLoopFdProc proc, void* context);
// Calls proc while a message waits on the port or set; proc receives it
// (MachMsg_Receive with timeout 0).
uint64_t MachRunLoop_AddPort(MachRunLoop* loop, MachPortName portOrSet, MachRunLoopPortProc proc, void* context);
// Fires `delayNs` from now on the loop's clock, then every `intervalNs` when
// that is above 0.
uint64_t MachRunLoop_AddTimer(MachRunLoop* loop, int64_t delayNs, int64_t intervalNs, MachRunLoopTimerProc proc,
                              void* context);
void MachRunLoop_Remove(MachRunLoop* loop, uint64_t id);
// Runs until MachRunLoop_Stop, or until the loop has no source and no timer.
void MachRunLoop_Run(MachRunLoop* loop);
// Waits at most timeoutMs (-1 no limit) for one round of events and due
// timers; the number of callbacks run.
int MachRunLoop_RunOnce(MachRunLoop* loop, int timeoutMs);
void MachRunLoop_Stop(MachRunLoop* loop);
void MachRunLoop_Wake(MachRunLoop* loop);
