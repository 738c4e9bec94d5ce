// Device nodes: our stand-in for the character device nodes of the driver
// hosts. A node "/dev/NAME" is the Unix stream socket NAME in the node
// directory; an open is one connection, a control command or a read is one
// request on it. The client side (DevNode_*) is linked into the client
// library, the server side (DevNodeServer_*, DevNodeRequest_*) into the
// driver hosts. Nothing here knows about grabbers.
//
// Node directory. $HALCYX_DEV_DIR when set; otherwise a server run as root
// serves /run/halcyx and one run as another user $XDG_RUNTIME_DIR/halcyx;
// clients look in /run/halcyx when it exists, else in $XDG_RUNTIME_DIR/halcyx.
// The server creates the directory with mode 0755 and removes the others'
// write bit from one it owns; neither side uses a world-writable directory.
// Node sockets have mode 0666: every user may open a node, and the handlers
// get the caller's user id to decide what it may do.
//
// Requests. Every request travels as one message on the node's socket,
// together with one end of a fresh socket pair on which the server answers
// (and asks for copies, below). Several threads, and processes that inherited
// the descriptor across fork, may therefore use one connection at once: each
// waits on its own pair. The server reads the caller's process, user and
// group from the kernel-attached credentials of every message, so a forked
// child is known as itself; the thread id is the client's own word, checked to
// be a thread of that process (0 when it is not).
//
// Copies. A control command's record is copied in and out by the direction
// bits and size of its command word (BSD layout: bits 30-31 direction, 0x80
// in, 0x40 out, 0x20 none; bits 16-28 the size; bits 8-15 group; bits 0-7
// number), and the handler works on the server's copy. Pointers inside a
// record reach the caller's memory only through DevNodeRequest_CopyIn and
// DevNodeRequest_CopyOut, and only inside the windows the client declared with
// the request: with process_vm_readv/process_vm_writev where the server may
// (the default, falling back by itself; the kernel pins the caller's pages a
// batch at a time, so large buffers on huge pages copy fastest), otherwise by
// copy requests that the waiting
// client serves over its socket pair (copy-outs of 64 KiB and more arrive
// through a pipe the server splices its pages into, so the client reads them
// straight into place). DevNodeServer_SetCopyMode forces either path (tests,
// benchmarks).
//
// Shared buffers. A client may lend the server buffers of shared memory once
// (DevNode_RegisterBuffer, the memfd's descriptor passed with the request),
// as V4L2's streaming I/O and PipeWire do: the server maps each one too, and
// from then on a copy of that process's requests whose range lies wholly
// inside one of its registered buffers is a plain memory copy through the
// server's mapping (no process_vm, no copy request, whatever the copy mode),
// and a handler may make a frame in the client's buffer itself
// (DevNodeRequest_Direct): one write of each frame, as a board's DMA into
// wired pages. Ranges outside registered buffers keep the paths above, so a
// client that registers nothing works as before. The server maps only a
// memfd on shared memory (not huge pages) sealed against shrinking
// (F_SEAL_SHRINK) and at least as long as the buffer, so no truncation can
// pull pages from under its mapping (a fault there would be SIGBUS in the
// server). A registration belongs to the connection and the process that
// made it: it ends with DevNode_UnregisterBuffer, when the connection ends or
// when that process ends (a forked child's requests on an inherited
// connection take the ordinary paths). The client unregisters before it
// unmaps or reuses the range: until then the server's copies for that range
// go into the buffer, whatever the client has mapped there since.
// DevNode_AllocShared and DevNode_FreeShared do all of this for a client.
//
// Error numbers. Handlers and callers use the system's own error numbers,
// given below; where they differ from Linux's (EAGAIN, ETIMEDOUT, ...) these
// are the ones that count. Functions return them negated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// System error numbers (the grabber platform's values, not <errno.h>'s).
enum : int {
    DEVNODE_EPERM = 1,
    DEVNODE_ENOENT = 2,
    DEVNODE_ESRCH = 3,
    DEVNODE_EINTR = 4,
    DEVNODE_EIO = 5,
    DEVNODE_ENXIO = 6,
    DEVNODE_E2BIG = 7,
    DEVNODE_EBADF = 9,
    DEVNODE_ENOMEM = 12,
    DEVNODE_EACCES = 13,
    DEVNODE_EFAULT = 14,
    DEVNODE_EBUSY = 16,
    DEVNODE_EEXIST = 17,
    DEVNODE_ENODEV = 19,
    DEVNODE_EINVAL = 22,
    DEVNODE_ENOTTY = 25,
    DEVNODE_ENFILE = 23,
    DEVNODE_EMFILE = 24,
    DEVNODE_EFBIG = 27,
    DEVNODE_ENOSPC = 28,
    DEVNODE_EPIPE = 32,
    DEVNODE_ERANGE = 34,
    DEVNODE_EAGAIN = 35,
    DEVNODE_ENOTSUP = 45,
    DEVNODE_ENOBUFS = 55,
    DEVNODE_ETIMEDOUT = 60,
    DEVNODE_ECONNREFUSED = 61,
    DEVNODE_ENAMETOOLONG = 63,
    DEVNODE_EHOSTDOWN = 64,
    DEVNODE_ENOSYS = 78,
};

// BSD command word layout.
inline constexpr uint32_t DEVNODE_IOC_VOID = 0x20000000u;
inline constexpr uint32_t DEVNODE_IOC_OUT = 0x40000000u;
inline constexpr uint32_t DEVNODE_IOC_IN = 0x80000000u;
inline constexpr uint32_t DEVNODE_IOC_DIRMASK = 0xE0000000u;
inline constexpr uint32_t DEVNODE_IOC_SIZEMASK = 0x1FFFu;
inline constexpr uint32_t DevNode_IocSize(uint32_t command) { return (command >> 16) & DEVNODE_IOC_SIZEMASK; }

// Longest node name (without "/dev/"): the 32 bytes of a driver's name
// record, which a name of 32 characters fills without its end.
inline constexpr size_t DEVNODE_NAME_MAX = 32;
// Most windows one request may declare.
inline constexpr int DEVNODE_MAX_WINDOWS = 4;
// Longest read one request answers (a longer read returns fewer bytes).
inline constexpr uint64_t DEVNODE_READ_MAX = 1u << 20;

// A range of the caller's memory that the handler may reach.
struct DevNodeWindow {
    uint64_t address;
    uint64_t length;
};

// ---------------------------------------------------------------------------
// Node directory

// The directory clients (or servers) use, into buf; false when there is none
// (no $HALCYX_DEV_DIR, no /run/halcyx and no $XDG_RUNTIME_DIR) or it does not
// fit.
bool DevNode_ClientDir(char* buf, size_t size);
bool DevNode_ServerDir(char* buf, size_t size);

// ---------------------------------------------------------------------------
// Client side. Descriptors are ordinary file descriptors (close-on-exec); they
// survive fork, and the connection ends when the last copy is closed or its
// holders die.

// Opens "/dev/NAME" (or a bare "NAME"): connects to the node and runs its open
// handler. Returns a descriptor, or a negated system error: ENOENT at once when
// no such node is served (also for a name that cannot be a node), EACCES for a
// world-writable node directory, the handler's error when it refuses, and when
// the server refuses the connection (see the server's limits below) ENFILE
// (it holds as many connections as it takes), EMFILE (this user holds as many
// as one user may) or EAGAIN (it is short of threads, descriptors or memory
// right now).
int DevNode_Open(const char* path, int flags);

// Closes the descriptor (the node's close runs when no copy of it is left).
// 0, or -EBADF.
int DevNode_Close(int fd);

// Sends control command `command`: the record (DevNode_IocSize bytes) goes in
// when the word says so and comes back only on success when it says out.
// `windows` lists the memory the handler may reach through pointers in the
// record (none: no copies). Returns the handler's non-negative result or a
// negated system error (-ENXIO when the server went away).
int DevNode_Ioctl(int fd, uint32_t command, void* record, const DevNodeWindow* windows, int windowCount);

// Reads up to `length` bytes (at most DEVNODE_READ_MAX a call): the count
// read, or a negated system error.
int64_t DevNode_Read(int fd, void* buffer, uint64_t length);

// Shared buffers (see above). Limits of one connection: at most
// DEVNODE_MAX_BUFFERS registered buffers of together at most
// DEVNODE_BUFFER_BYTES_MAX bytes.
inline constexpr int DEVNODE_MAX_BUFFERS = 64;
inline constexpr uint64_t DEVNODE_BUFFER_BYTES_MAX = uint64_t(1) << 30;

// Registers the buffer [address, address + length) of this process with the
// connection: `memfd` is a memfd, sealed with F_SEAL_SHRINK, of at least
// `length` bytes, mapped shared from its start at `address` (page-aligned).
// The caller keeps its descriptor (close it when the mapping is all it
// needs). 0, or a negated error: EINVAL for a bad range, EBADF for a
// descriptor that is no memfd on shared memory open for reading and
// writing, EPERM without the shrink seal, EFBIG for a memfd shorter than the
// buffer, EEXIST for a range that overlaps a registered one, ENOSPC over the
// limits, ENOMEM when the server cannot map it.
int DevNode_RegisterBuffer(int fd, int memfd, const void* address, uint64_t length);
// Ends the registration of the buffer that starts at `address`: 0, or
// -ENOENT when there is none.
int DevNode_UnregisterBuffer(int fd, const void* address);

// A page-aligned buffer of `length` bytes in a fresh sealed memfd, mapped in
// this process and registered with connection `fd`; NULL when any step
// fails (the caller then uses ordinary memory). Its pages are touched, so
// neither side faults them in during a copy.
void* DevNode_AllocShared(int fd, uint64_t length);
// Unregisters (when the connection is still the one it was registered with)
// and unmaps a buffer of DevNode_AllocShared: true; false, doing nothing, for
// any other pointer.
bool DevNode_FreeShared(void* buffer);

// ---------------------------------------------------------------------------
// Server side

struct DevNodeServer;

// Who is asking: the process, user and group as the kernel attached them to
// the request, and the client's thread (0 when it could not be confirmed).
struct DevNodeCaller {
    pid_t pid;
    pid_t tid;
    uid_t uid;
    gid_t gid;
};

// One request as a handler sees it. `node` is the context given to
// DevNodeServer_AddNode; `connection` is the per-open word that the open
// handler may set and every later handler of that connection sees.
struct DevNodeRequest {
    DevNodeCaller caller;
    void* node;
    void* connection;
    struct DevNodeRequestPriv* priv; // the layer's own state
};

// 0 when [address, address + length) lies inside one window the caller
// declared with this request, else -EFAULT. Handlers check a buffer with it
// before they do any work or allocate anything for it.
int DevNodeRequest_CheckWindow(DevNodeRequest* rq, uint64_t address, uint64_t length);

// Copies between the caller's memory and the server, called by a handler on
// its own thread while the request runs. The calling process is pinned when
// the request arrives (a client that died before it was read is not served,
// so a process that later got its id cannot be reached); every copy checks
// again that it is still there. Only ranges inside the request's
// windows are reached; 0 on success, -EFAULT for a range outside them or
// unreachable memory, -ENXIO when the client went away.
int DevNodeRequest_CopyIn(DevNodeRequest* rq, uint64_t address, void* dst, uint64_t length);
int DevNodeRequest_CopyOut(DevNodeRequest* rq, const void* src, uint64_t address, uint64_t length);

// The server's view of [address, address + length) of the caller's memory
// when the range lies inside the request's windows and wholly inside a buffer
// the caller registered on this connection, else NULL (use CopyOut). A
// handler writes (or reads) the client's buffer through it directly; it stays
// valid while the request runs, on any thread of the server.
void* DevNodeRequest_Direct(DevNodeRequest* rq, uint64_t address, uint64_t length);

// A node's handlers, in the shape of a character-device switch. Every handler
// runs on the connection's own thread (with a stack of DEVNODE_HANDLER_STACK
// bytes): requests of one connection run one at a time, different connections
// run at the same time, so a handler that touches state shared between
// connections locks it. No lock of the layer is held, except that a node's
// open and close handlers run one at a time (below).
struct DevNodeSwitch {
    // A client connected. Returns >= 0 to accept or a negated error, which the
    // client's open returns. May set rq->connection. NULL: always accepted.
    int (*open)(DevNodeRequest* rq, int flags);
    // The connection ended: its last descriptor was closed, its holders died,
    // or the server is being deleted. Runs exactly once for every accepted
    // open, after the connection's last request; `lastClose` is true when no
    // other connection of the node is open (the moment a character device's
    // close runs). NULL: nothing.
    // A node's open and close handlers never overlap: an open that comes
    // while the last close runs waits for it (and then opens the node
    // afresh), and a connection that ends while another's open runs waits
    // for that open, so that an open the handler accepted is counted: the
    // last close never runs while a connection of the node is open or being
    // opened. A handler of one node may therefore hold up the opens and
    // closes of that node, never those of another.
    void (*close)(DevNodeRequest* rq, bool lastClose);
    // Fills up to `length` bytes of `buffer` (a server buffer): the count, or
    // a negated error. NULL: -ENODEV.
    int64_t (*read)(DevNodeRequest* rq, void* buffer, uint64_t length);
    // A control command on the server's copy of its record (`length` bytes,
    // the size in the word; zero-filled when the word has no in direction).
    // Returns >= 0 or a negated error; the record goes back to the client only
    // on success. NULL: -ENOTTY.
    int (*ioctl)(DevNodeRequest* rq, uint32_t command, void* record, uint32_t length);
};

inline constexpr size_t DEVNODE_HANDLER_STACK = 512 * 1024;

enum DevNodeCopyMode {
    DevNodeCopy_Auto = 0,     // process_vm where permitted, else copy requests
    DevNodeCopy_ProcessVm,    // process_vm only (a refusal fails with -EFAULT)
    DevNodeCopy_Request,      // copy requests only
};

// Makes a server over `dir` (NULL: DevNode_ServerDir), creating the directory
// when missing. NULL on failure (no directory, a world-writable one owned by
// someone else, no memory).
DevNodeServer* DevNodeServer_Create(const char* dir);
// Stops accepting, ends every connection (each accepted open gets its close),
// waits for the handler threads, removes the node sockets and frees the
// server. NULL is ignored.
void DevNodeServer_Delete(DevNodeServer* server);
const char* DevNodeServer_Dir(const DevNodeServer* server);
void DevNodeServer_SetCopyMode(DevNodeServer* server, DevNodeCopyMode mode);
// Tests: `hook` runs with `context` inside DevNodeServer_Delete, on its
// thread, once the server has stopped accepting and before its nodes are
// removed and its connections ended; a request sent then on a connection
// accepted earlier shows what a server that is stopping answers. NULL: none.
void DevNodeServer_SetStopHook(DevNodeServer* server, void (*hook)(void* context), void* context);

// Limits. Every connection costs the server a thread and descriptors, and the
// nodes are open to every user, so the server bounds what it holds:
// - maxConnections: open connections of all nodes together. The server also
//   keeps it within its descriptor limit (RLIMIT_NOFILE), at 4 descriptors a
//   connection (the connection, a request's reply pair, pidfd and copy pipe)
//   past 32 kept for the host. Default 1024, or $HALCYX_DEVNODE_MAX_CONNECTIONS
//   when set at creation.
// - maxPerUser: open connections of one user id, so that one user cannot
//   starve the others; never more than half of the connections the server
//   can hold. Default 256, or $HALCYX_DEVNODE_MAX_PER_USER.
// - backoffMs: when no descriptor is left to accept with (and none could be
//   freed to refuse the caller), the server stops accepting for this long
//   rather than spin on a listener that stays readable. Default 50.
// A connection over a limit is accepted only to be refused at once: the
// client's DevNode_Open returns ENFILE, EMFILE or EAGAIN (above). Connections
// already open are never dropped for a limit.
struct DevNodeServerLimits {
    int maxConnections;
    int maxPerUser;
    int backoffMs;
};
void DevNodeServer_SetLimits(DevNodeServer* server, const DevNodeServerLimits* limits);
void DevNodeServer_GetLimits(DevNodeServer* server, DevNodeServerLimits* limits);

// What the server holds and has refused so far (tests, diagnostics).
struct DevNodeServerStats {
    int connections;   // open now, all nodes
    uint64_t refused;  // connections refused since creation
    uint64_t backoffs; // times accepting was paused for want of descriptors
    // Since creation: process_vm_writev and process_vm_readv calls, copy
    // requests sent to clients, copies through registered buffers and
    // DevNodeRequest_Direct views given out.
    uint64_t processVmWrites;
    uint64_t processVmReads;
    uint64_t copyRequests;
    uint64_t sharedCopies;
    uint64_t directViews;
    int sharedBuffers; // registered now, all connections
};
void DevNodeServer_GetStats(DevNodeServer* server, DevNodeServerStats* stats);

// Publishes node `name` (at most DEVNODE_NAME_MAX characters, no '/') with its
// switch and context; the switch must outlive the node's connections. A stale
// socket of a dead server is replaced; a live one gives -EEXIST. 0 or a
// negated error.
int DevNodeServer_AddNode(DevNodeServer* server, const char* name, const DevNodeSwitch* sw, void* context);
// Unpublishes the node: new opens get ENOENT at once, connections already
// open go on until they end (their close handlers still run). 0, or -ENOENT.
int DevNodeServer_RemoveNode(DevNodeServer* server, const char* name);
// Number of connections open on the node (0 for an unknown name).
int DevNodeServer_OpenCount(DevNodeServer* server, const char* name);
