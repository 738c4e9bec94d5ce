// Inside the network transport: the NetGrab object behind a network
// grabber's handle, its frame and reconnect records, and what the three
// sources of the transport call of one another (imbrex_net.cpp the handle,
// imbrex_net_login.cpp login and reconnection, imbrex_net_frame.cpp the
// frame path). Nothing outside these three includes it.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>

#include "grabber/imbrex_transport.h"
#include "grabber/imbrex_audio.h"
#include "grabber/imbrex_finish.h"
#include "grabber/imbrex_net.h"
#include "grabber/qon_client.h"
#include "tobra/s_event.h"
#include "tobra/s_md5.h"
#include "tobra/s_mutex.h"
#include "tobra/s_queue.h"
#include "tobra/s_thread.h"

struct zetdec_context;

// State flags of a NetGrab (under the header lock).
inline constexpr uint32_t NET_AUTO_RECONNECT = 0x01;
inline constexpr uint32_t NET_LOGGED_IN = 0x02;
inline constexpr uint32_t NET_AUDIO = 0x04;
inline constexpr uint32_t NET_AUDIO_RUNNING = 0x08;
inline constexpr uint32_t NET_CAPTURE_STARTED = 0x10;
static_assert(NET_AUDIO == IMBREX_NET_AUDIO && NET_AUDIO_RUNNING == IMBREX_NET_AUDIO_RUNNING);

inline constexpr int32_t NET_CONNECT_TIMEOUT = 10000;  // ms
inline constexpr int32_t NET_REQUEST_TIMEOUT = 10000;  // ms
inline constexpr int32_t NET_LOGIN_TIMEOUT = 5000;     // ms

// Spare frame records and default buffers a handle keeps for reuse.
inline constexpr int NET_SPARES = 4;

struct NetGrab;

struct ReconnectRecord {
    NetGrab* grab;
    Event event;
    ThreadId thread;
    std::atomic<int> stop;
};

// A frame of this transport: the head the caller reads, then the tail.
struct NetGrabFrame {
    ioctl_grabframe2 head;
    QEntry link;                 // frame queue
    NetGrab* owner;
    ImbrexFrameMemory memory;    // releases the buffer
};
static_assert(offsetof(NetGrabFrame, head) == 0, "the head comes first");

struct NetGrab {
    Imbrexor header;
    CritSect opLock;             // before the header lock
    QonClient* client;           // replaced after a reconnection
    std::atomic<int> disconnected;
    uint32_t helloFlags;
    Event frameEvent;
    uint32_t deviceType;
    char* productName;
    char* location;
    sockaddr_storage remote;
    socklen_t remoteLength;
    ReconnectRecord* reconnect;  // under the header lock
    zetdec_context* decoder;     // receive thread
    uint8_t* packed;             // receive thread: compressed data of the frame being decoded
    uint32_t packedSize;
    uint32_t noStreaming;
    uint32_t grabFormatFallback;
    uint32_t state;              // NET_* flags, under the header lock
    char user[32];
    uint8_t digest[MD5_DIGEST_SIZE];
    uint32_t streamFormat;
    uint32_t requestedFormat;
    zet_rect streamCrop;
    ioctl_videomode mode;
    uint32_t captureState;
    ImbrexMemCallbacks mem;
    void* memContext;
    ImbrexVideoCB video;
    void* videoContext;
    ImbrexNetCB net;
    void* netContext;
    uint32_t frameWait;
    Queue frames;                // NetGrabFrame records, oldest first; under the header lock
    CritSect spareLock;          // spare buffers and records (a leaf lock)
    void* spare[NET_SPARES];
    uint32_t spareSize[NET_SPARES];
    NetGrabFrame* spareFrames[NET_SPARES];
    ImbrexFinisher finisher;     // frame calls only (operation lock)
    // The last per-frame grab (operation lock): a request like it gets a
    // buffer of at least its answer's size.
    struct {
        uint32_t format;
        zet_rect rect;
        uint32_t bytes;
    } lastGrab;
    ImbrexNetAudio audio;
};

inline NetGrab* AsNet(Imbrexor* g) {
    return g && g->ops == &imbrexNet ? reinterpret_cast<NetGrab*>(g) : nullptr;
}

// ---- Handle (imbrex_net.cpp) ---------------------------------------------------

// The callbacks of every connection this transport makes.
extern const QonClientCallbacks imbrexNetCallbacks;
char* NetGrab_DupString(const char* s);
int NetGrabClient_Message(QonClient* c, uint32_t code, uint32_t length, File* payload);

// ---- Login and reconnection (imbrex_net_login.cpp) -----------------------------

void NetGrabClient_Disconnect(QonClient* c);
void NetGrab_ReconnectThread(void* arg);
// Stops and joins the reconnect thread of a record already taken from the grabber.
void NetGrab_StopReconnect(NetGrab* n, ReconnectRecord* r);

// ---- Frame path (imbrex_net_frame.cpp) -----------------------------------------

int NetGrabClient_Frame(QonClient* c, const QonFrameHeader* header, uint32_t dataLength, File* data);
// How long a streaming frame call waits, for handles opened now.
int32_t NetGrab_FrameWait();
void NetGrab_UseDefaultAlloc(NetGrab* n);
// Header lock held.
void NetGrab_FreeQueuedFrames(NetGrab* n);
// Frees the spare buffers and records (the handle is going).
void NetGrab_FreeSpares(NetGrab* n);

void NetGrab_SetAlloc(Imbrexor* g, const ImbrexMemCallbacks* callbacks, void* context);
int NetGrab_Start(Imbrexor* g);
int NetGrab_StartStream(Imbrexor* g, uint32_t format, const zet_rect* crop);
void NetGrab_SetVideoCB(Imbrexor* g, const ImbrexVideoCB* callbacks, void* context);
void NetGrab_Stop(Imbrexor* g);
ioctl_grabframe2* NetGrab_Frame(Imbrexor* g, uint32_t format, const zet_rect* crop);
void NetGrab_Release(Imbrexor* g, ioctl_grabframe2* frame);
