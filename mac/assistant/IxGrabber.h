// The assistant's grabber objects: one IxGrabber per grabber the daemon
// serves, a counted wrapper around one client-library handle with its own
// port set, its own thread and its own table of client records, the grabber
// routines of the protocol, the kept frame, the page allocator that lets
// frames leave the daemon as out-of-line memory without a copy, and the
// frame pool whose buffers the clients map once (see ImbrexAssistant.h).
//
// Ownership. The server thread creates objects, lists and unlists them and
// registers client ports on them; everything else of an object (client
// records, streaming count, kept frame, frame counter) belongs to its thread.
// Counts that both touch (clients, references) and the listed flag are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <sys/types.h>

#include "grabber/imbrex.h"
#include "mac/common/AssistantProtocol/ImbrexAssistant.h"
#include "tobra/s_hash.h"
#include "tobra/s_queue.h"

struct IxServer;
struct IxGrabber;

// A frame of the pool a client holds.
struct IxHeldFrame {
    int32_t buffer;
    uint32_t generation;
};

// One client's use of a grabber, made by the first routine that needs it.
struct IxGrabberClient {
    IxGrabber* owner;
    int32_t streaming;          // the handle streams for this client
    MachPortName port;          // the grabber port (the table's key)
    MachPortName removeNotice;  // send right for notice 5554, 0 until asked for
    uint32_t sent[IX_POOL_MAX];  // generation of each pool buffer the client has mapped, 0 none
    IxHeldFrame held[IX_POOL_HELD_MAX];
    int32_t heldCount;
    pid_t process;               // the client process the port was opened for, 0 unknown
};

// One buffer of a grabber's frame pool (see ImbrexAssistant.h).
struct IxPoolBuffer {
    void* pages;          // MachVm_AllocateShared; NULL for an empty place
    uint32_t size;        // as the library asked for it
    uint32_t generation;  // new pages at this index get a new one (never 0)
    bool library;         // lent to the client library: a frame being made, or the kept one
    bool lent;            // lent to the grabber's device node, which writes frames into it
    int32_t held;         // frames of it that clients hold
};

struct IxGrabber {
    QEntry entry;                    // first: the list link
    std::atomic<bool> listed;        // set while linked in a server list (server thread writes)
    std::atomic<bool> stopping;      // the daemon is ending: the thread leaves
    IxServer* server;
    MachPortName portSet;
    MachPortName controlPort;        // receive right plus our send right: messages 61 and 62
    HashTable clients;               // grabber port -> IxGrabberClient
    Imbrexor* handle;                // one reference
    ioctl_grabframe2* kept;          // the last frame grabbed, until the next successful grab
    int32_t counter;                 // frame counter, never answered as 0
    std::atomic<int32_t> clientCount;  // grabber ports registered and not gone
    std::atomic<int32_t> refCount;     // the list's and the thread's
    int32_t streaming;               // clients for which the handle streams
    // The frame pool. The allocator may run on the library's threads too.
    std::mutex poolLock;
    IxPoolBuffer pool[IX_POOL_MAX]{};
    uint32_t poolGeneration = 0;
    std::atomic<bool> poolGrab{false};      // the grab under way may take a pool buffer
    void* keptCopy = nullptr;        // a pool frame copied for IX_GrabFrame, until the next one
    uint32_t keptCopySize = 0;
    pid_t reserved = 0;              // the process a frame of the reply being sent is counted to
    MachPortName answeringPort = 0;  // the port of the reply being sent, while its memory is counted
    uint64_t answeringBytes = 0;     // the memory it carries
};

// The frame memory the daemon holds for its clients, all of them together
// and however their ports travel between processes: pool buffers that
// clients hold (each once) and the frames of replies they have not read, in
// whole pages. A grab that finds the daemon at its bound, or whose frame
// would take it beyond, is answered as one for which there is no memory
// (frame result 4, no pixels, counter 0), as when the client's process holds
// its share (IX_CLIENT_FRAMES_MAX). The default, 512 MiB, is 64 frames of
// 1920 x 1080 in 32 bits, or 25 of the largest video mode the grabbers know
// (2560 x 2048), far beyond what the daemon's clients hold at once; the
// daemon takes another from HALCYX_ASSISTANT_FRAME_BYTES_MAX (bytes) at its
// start.
inline constexpr uint64_t IX_FRAME_BYTES_DEFAULT = 512ull << 20;
// Sets the bound (any thread); 0 sets the default.
void IxGrabber_SetFrameBytesMax(uint64_t bytes);
uint64_t IxGrabber_FrameBytesMax();
// What the daemon holds now under the bound (tests).
uint64_t IxGrabber_HeldFrameBytes();

// ---------------------------------------------------------------------------
// Life cycle (server thread unless said otherwise)

// A new object in `list` for the handle (its own reference), with its thread
// running; NULL on any failure (nothing is left behind).
IxGrabber* IxGrabber_Create(IxServer* server, Queue* list, Imbrexor* handle);
IxGrabber* IxGrabber_Retain(IxGrabber* g);
// Drops one reference (any thread); the last frees the object.
void IxGrabber_Release(IxGrabber* g);
// Destructor of the grabber thread key: one release.
void IxGrabber_Cleanup(void* g);
// Unlinks the object from its list (the list's reference is the caller's to drop).
void IxGrabber_Unlist(IxGrabber* g);
// Daemon shutdown: the object's thread leaves at its next message; a wait
// for every grabber thread to have gone (each is joined, after its
// thread-local state went too).
void IxGrabber_Stop(IxGrabber* g);
void IxGrabber_WaitForThreads();

IxGrabber* IxGrabber_FromEntry(QEntry* entry);
Imbrexor* IxGrabber_Handle(IxGrabber* g);
int32_t IxGrabber_ClientCount(IxGrabber* g);

// A new grabber port (receive right with the no-senders request, in the
// object's set) for one client, handed out with make-send; 0 on failure.
// `process` is the client's process id (0 unknown): what the port holds
// counts to that process's IX_CLIENT_FRAMES_MAX, across every grabber.
MachPortName IxGrabber_RegisterClient(IxGrabber* g, pid_t process = 0);
int IxGrabber_GetInfo(IxGrabber* g, IxGrabberInfo* info);
// Whether the port (a grabber port, or a send right to one received back) is
// a member of the object's set.
bool IxGrabber_HasPort(IxGrabber* g, MachPortName port);

void IxGrabber_Notify(IxGrabber* g);  // IX_MSG_GRABBER_WAKE to the control port
void IxGrabber_Died(IxGrabber* g);    // IX_MSG_GRABBER_DIED to the control port

// ---------------------------------------------------------------------------
// The object's thread

void IxGrabber_Thread(void* g);
bool IxGrabber_MessageHandler(MachMsgHeader* request, MachMsgHeader* reply);
bool IxGrabber_DiedCB(HashKey key, HashValue value, void* context, HashBucket* entry);
IxGrabberClient* IxGrabber_GetClient(IxGrabber* g, MachPortName port);
void IxGrabber_HashFreeClient(HashKey key, HashValue value);
int IxGrabber_GetString(const char* (*getter)(Imbrexor*), void** data, uint32_t* count);

// The page allocator installed on every handle (context: the object, or
// NULL): a pool buffer while a pool grab is under way, else fresh pages.
void* IxGrabber_FrameDataAlloc(void* context, uint32_t size);
void IxGrabber_FrameDataFree(void* context, void* address, uint32_t size);

// The frame pool's messages (grabber thread): a grab answered from the pool
// (reply filled in, true), and a client's release of a frame it holds.
bool IxGrabber_GrabShared(IxGrabber* g, MachMsgHeader* request, MachMsgHeader* reply);
void IxGrabber_ReleaseFrame(IxGrabber* g, const MachMsgHeader* request);
// Frames of the pool held by clients, and buffers in it (tests).
int32_t IxGrabber_PoolHeld(IxGrabber* g);
// What a client process holds across all its grabber ports, as counted
// against IX_CLIENT_FRAMES_MAX (any thread; tests).
int32_t IxGrabber_ProcessHeld(pid_t process);
int32_t IxGrabber_PoolBuffers(IxGrabber* g);

// The grabber routines (first argument the grabber port the request came on).
int ImbrexAssistant_GetSN(MachPortName port, void** data, uint32_t* dataCnt);
int ImbrexAssistant_GetId(MachPortName port, void** data, uint32_t* dataCnt);
int ImbrexAssistant_GetProductName(MachPortName port, void** data, uint32_t* dataCnt);
int ImbrexAssistant_GetLocation(MachPortName port, void** data, uint32_t* dataCnt);
int ImbrexAssistant_GetRemoteAddress(MachPortName port, void** data, uint32_t* dataCnt);
int ImbrexAssistant_IsProtected(MachPortName port, int32_t* isProtected);
int ImbrexAssistant_Authenticate(MachPortName port, const void* user, uint32_t userCnt, const void* password,
                                 uint32_t passwordCnt, int32_t* accepted);
int ImbrexAssistant_DetectVideoMode(MachPortName port, ioctl_videomode* mode, int32_t* result);
int ImbrexAssistant_GetVideoMode(MachPortName port, ioctl_videomode* mode);
int ImbrexAssistant_GetGrabParams(MachPortName port, ioctl_setparams* params, int32_t* result);
int ImbrexAssistant_GetGrabParamsAndAdjRange(MachPortName port, ioctl_setparams* params,
                                             zet_adjustment_range* range, int32_t* result);
int ImbrexAssistant_SetGrabParams(MachPortName port, const ioctl_setparams* params, int32_t* result);
int ImbrexAssistant_GetProperty(MachPortName port, zet_ioctl_property* property, int32_t* result);
int ImbrexAssistant_SetProperty(MachPortName port, const zet_ioctl_property* property, int32_t* result);
int ImbrexAssistant_GetVgaModes(MachPortName port, void** custom, uint32_t* customCnt, void** standard,
                                uint32_t* standardCnt, int32_t* result);
int ImbrexAssistant_SetVgaModes(MachPortName port, const void* standard, uint32_t standardCnt, const void* custom,
                                uint32_t customCnt, int32_t* result);
int ImbrexAssistant_SetMaxFps(MachPortName port, double fps);
int ImbrexAssistant_Start(MachPortName port, uint32_t format, const zet_rect* rect);
int ImbrexAssistant_Stop(MachPortName port);
int ImbrexAssistant_GrabFrame(MachPortName port, uint32_t format, const zet_rect* crop, void** pixels,
                              uint32_t* pixelsCnt, uint32_t* formatOut, zet_rect* cropOut, ioctl_videomode* mode,
                              int32_t* counter, int32_t* result);
int ImbrexAssistant_RequestGrabberRemoveNotification(MachPortName port, MachPortName* notice);

// The frame counter after `counter`: one up, never 0 (after -1 comes 1).
int32_t IxGrabber_NextCounter(int32_t counter);

// Whether the kind of a product id (bits 16-23) is one of the local kinds:
// 1 USB, 4 file replay, 5 PCI, 6 built-in.
bool IxGrabber_IsLocalKind(uint32_t productId);
