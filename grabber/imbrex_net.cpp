// Network transport, the handle: the NetGrab object behind an Imbrexor
// handle, opening by address, location, serial number and discovery, the
// operation table and its slots that map grabber operations onto Qon
// requests, the connection's message handler, status, and closing.
#include <cstddef>
#include <cstring>
#include <new>

#include "grabber/imbrex_net_internal.h"
#include "grabber/qon_finder.h"
#include "grabber/qon_proto.h"
#include "grabber/zetdec.h"
#include "tobra/s_file.h"
#include "tobra/s_inet.h"
#include "tobra/s_mem.h"
#include "tobra/s_socket.h"
#include "tobra/s_strbuf.h"
#include "tobra/s_vector.h"

// Turns one Qon connection into a handle that the generic Imbrexor calls can drive. Every open
// ends in ImbrexNet_OpenAddress3, which connects, reads the grabber's identity, builds the NetGrab
// and only then gives it to the client as callback parameter. Callers' requests go out under
// opLock, while state shared with the receive thread is kept under header.lock; where both are
// needed, opLock is taken first. The message handler takes only header.lock, so incoming messages
// are still handled while a request waits for its answer. Closing ends the connection but keeps
// the memory, which freeing the handle tears down.
const QonClientCallbacks imbrexNetCallbacks = {nullptr, nullptr, NetGrabClient_Message, NetGrabClient_Frame,
                                               NetGrabClient_Disconnect};

// The copy includes the terminator, so "Frosk" takes 6 bytes. The source must not be null; a
// failed allocation gives null, and the caller owns the result.
char* NetGrab_DupString(const char* s) {
    size_t n = std::strlen(s);
    auto* copy = static_cast<char*>(MEM_Alloc(n + 1));
    if (copy) std::memcpy(copy, s, n + 1);
    return copy;
}

// ---- Messages (receive thread) -----------------------------------------------

int NetGrabClient_Message(QonClient* c, uint32_t code, uint32_t length, File* payload) {
    // The parameter stays null until ImbrexNet_OpenAddress3 sets it, so messages that arrive while
    // the handle is being built are passed over.
    auto* n = static_cast<NetGrab*>(QonClient_Param(c));
    if (!n || code > 7) return 1;
    if (code == QON_MSG_CAPTURE_STATE) {
        uint8_t state = 0;
        if (length < 1 || FILE_Read(payload, &state, 1) != 1) return 1;
        CS_Lock(&n->header.lock);
        n->captureState = state;
        // Any state but 3 means the known mode no longer holds: it is zeroed and reported. Setting
        // the event wakes a frame call waiting for a streamed frame; if it finds the queue empty,
        // it goes on to a single grab.
        if (state != 3) {
            n->mode = ioctl_videomode{};
            if (n->video.modeChanged) n->video.modeChanged(n->videoContext, &n->mode);
            EVENT_Set(&n->frameEvent);
        }
        CS_Unlock(&n->header.lock);
    } else if (code == QON_MSG_VIDEO_MODE) {
        ioctl_videomode mode;
        // The mode is read into a local before the lock is taken, so a short or unreadable payload
        // leaves the handle's mode untouched and the lock is not held during the read.
        if (length < 12 || !Qon_ReadVideoMode(payload, &mode)) return 1;
        CS_Lock(&n->header.lock);
        n->mode = mode;
        // The callback runs under the header lock, which NetGrab_SetVideoCB also takes to swap
        // callbacks, so the function and its context always belong together.
        if (n->video.modeChanged) n->video.modeChanged(n->videoContext, &n->mode);
        CS_Unlock(&n->header.lock);
    } else if (code >= QON_MSG_AUDIO_DATA) {
        CS_Lock(&n->header.lock);
        ImbrexNetAudio_Message(&n->audio, code, length, payload);
        CS_Unlock(&n->header.lock);
    }
    // 3 and 4 are not used.
    return 1;
}

namespace {

// Atomic because ImbrexNet_SetSearchTime may change it while another thread is opening a grabber.
std::atomic<int32_t> g_searchTime{IMBREX_NET_SEARCH_TIME};

// ---- Operation slots -------------------------------------------------------

Imbrexor* NetGrab_Dup(Imbrexor* g) {
    NetGrab* n = AsNet(g);
    if (!n) return nullptr;
    // The copy gets a connection of its own to the same address, so closing one handle does not
    // end the other's connection.
    Imbrexor* copy = ImbrexNet_OpenAddress3(reinterpret_cast<const sockaddr*>(&n->remote), n->remoteLength);
    NetGrab* m = AsNet(copy);
    if (!m) return nullptr;
    CS_Lock(&n->opLock);
    CS_Lock(&n->header.lock);
    if (n->state & NET_LOGGED_IN) {
        // The login reuses the stored user and digest, so nobody is asked for a password again. A
        // refused login still returns the copy, just without NET_LOGGED_IN.
        QonCredentials credentials{n->user, reinterpret_cast<const char*>(n->digest), 1};
        if (QonClient_Login(m->client, &credentials, NET_LOGIN_TIMEOUT) == QON_LOGIN_OK) {
            CS_Lock(&m->header.lock);
            m->state |= NET_LOGGED_IN;
            std::memcpy(m->user, n->user, sizeof m->user);
            std::memcpy(m->digest, n->digest, sizeof m->digest);
            CS_Unlock(&m->header.lock);
        }
    }
    bool autoReconnect = (n->state & NET_AUTO_RECONNECT) != 0;
    CS_Unlock(&n->header.lock);
    CS_Unlock(&n->opLock);
    if (autoReconnect) ImbrexNet_SetAutoReconnect(copy, 1);
    return copy;
}

// Equality means the same remote address bytes, port included; serial numbers are not compared, so
// one grabber reached through two addresses counts as two.
int NetGrab_Equal(Imbrexor* g, Imbrexor* other) {
    NetGrab* a = AsNet(g);
    NetGrab* b = AsNet(other);
    if (!a || !b) return 0;
    return a->remoteLength == b->remoteLength && std::memcmp(&a->remote, &b->remote, a->remoteLength) == 0;
}

// The string belongs to the handle and is freed in DestroyNet, so a caller that outlives the
// handle needs its own copy.
const char* NetGrab_GetProductName(Imbrexor* g) {
    NetGrab* n = AsNet(g);
    return n ? n->productName : nullptr;
}

const char* NetGrab_GetLocation(Imbrexor* g) {
    NetGrab* n = AsNet(g);
    return n ? n->location : nullptr;
}

uint32_t NetGrab_GetProductId(Imbrexor* g) {
    NetGrab* n = AsNet(g);
    return n ? n->deviceType : 0;
}

// Answers from the mode last stored by the open or the message handler, without a request;
// NetGrab_DetectVM is the one that asks the grabber.
void NetGrab_GetVM(Imbrexor* g, ioctl_videomode* mode) {
    NetGrab* n = AsNet(g);
    if (!n || !mode) return;
    CS_Lock(&n->header.lock);
    *mode = n->mode;
    CS_Unlock(&n->header.lock);
}

int NetGrab_DetectVM(Imbrexor* g, ioctl_videomode* mode) {
    NetGrab* n = AsNet(g);
    if (!n) return 0;
    CS_Lock(&n->opLock);
    QonVideoState vs{};
    bool ok = QonClient_DetectVideoMode(n->client, &vs);
    CS_Lock(&n->header.lock);
    int result = 0;
    if (ok) {
        if (mode) *mode = vs.mode;
        // With automatic reconnection on, a failed request is reported as success with a zeroed
        // mode, so a connection that is being restored does not look like an error to the caller.
        result = 1;
    } else if (n->state & NET_AUTO_RECONNECT) {
        if (mode) *mode = ioctl_videomode{};
        result = 1;
    }
    CS_Unlock(&n->header.lock);
    CS_Unlock(&n->opLock);
    return result;
}

// One-line forwards under the operation lock.
template <typename F>
int Forward(Imbrexor* g, F f) {
    // Holding opLock for the whole request keeps calls from several threads from mixing on one
    // client. The result is reduced to 0 or 1, with 0 also for a handle that is not a network one.
    NetGrab* n = AsNet(g);
    if (!n) return 0;
    CS_Lock(&n->opLock);
    int result = f(n->client) ? 1 : 0;
    CS_Unlock(&n->opLock);
    return result;
}

int NetGrab_GetGP(Imbrexor* g, ioctl_setparams* params, zet_adjustment_range* range) {
    return Forward(g, [&](QonClient* c) { return QonClient_GetGrabParams(c, params, range); });
}
int NetGrab_SetGP(Imbrexor* g, const ioctl_setparams* params) {
    return Forward(g, [&](QonClient* c) { return QonClient_SetGrabParams(c, params); });
}
int NetGrab_GetProp(Imbrexor* g, zet_ioctl_property* property) {
    return Forward(g, [&](QonClient* c) { return QonClient_GetProperty(c, property); });
}
int NetGrab_SetProp(Imbrexor* g, const zet_ioctl_property* property) {
    return Forward(g, [&](QonClient* c) { return QonClient_SetProperty(c, property); });
}
int NetGrab_SendPS2(Imbrexor* g, const ioctl_sendps2* data) {
    return Forward(g, [&](QonClient* c) { return QonClient_SendPS2(c, data) != 0; });
}
int NetGrab_SetMaxFps(Imbrexor* g, double fps) {
    return Forward(g, [&](QonClient* c) { return QonClient_SetMaxFps(c, &fps); });
}

// The grabber's list has 8 custom slots first and the standard modes after them. With 20 entries
// of which the first 3 are valid custom ones, the result has 3 custom and 12 standard modes. If
// the list cannot be created or fetched, Imbrex_GetModes answers instead.
ImbrexVgaModes* NetGrab_GetModes(Imbrexor* g) {
    NetGrab* n = AsNet(g);
    if (!n) return nullptr;
    Vector* modes = VECTOR_Create(16, nullptr, vectorFreeValueProc);
    if (!modes) return Imbrex_GetModes(g);
    CS_Lock(&n->opLock);
    bool ok = QonClient_GetVGAModes(n->client, modes);
    CS_Unlock(&n->opLock);
    if (!ok) {
        VECTOR_Delete(modes);
        return Imbrex_GetModes(g);
    }
    int32_t total = VECTOR_Size(modes);
    int32_t slots = total < 8 ? total : 8;
    int32_t custom = 0;
    // Counting stops at the first slot without the valid flag, so a valid mode behind a gap is not
    // returned.
    while (custom < slots &&
           (static_cast<const vesa_videomode*>(VECTOR_Get(modes, custom))->Type & VESA_MODE_VALID))
        custom++;
    // A list shorter than the 8 custom slots has no standard modes.
    int32_t standard = total > 8 ? total - 8 : 0;
    // Header and both arrays share one allocation, with the standard modes right behind the custom
    // ones. The two pointers set below point into it and must not be freed on their own.
    size_t bytes = sizeof(ImbrexVgaModes) + size_t(custom + standard) * sizeof(vesa_videomode);
    auto* block = static_cast<ImbrexVgaModes*>(MEM_Alloc0(bytes));
    if (block) {
        auto* out = reinterpret_cast<vesa_videomode*>(block + 1);
        for (int32_t i = 0; i < custom; i++) out[i] = *static_cast<const vesa_videomode*>(VECTOR_Get(modes, i));
        for (int32_t i = 0; i < standard; i++)
            out[custom + i] = *static_cast<const vesa_videomode*>(VECTOR_Get(modes, 8 + i));
        block->numCustomModes = custom;
        block->numStdModes = standard;
        block->customModes = custom ? out : nullptr;
        block->stdModes = standard ? out + custom : nullptr;
    }
    VECTOR_Delete(modes);
    return block;
}

// Builds the layout NetGrab_GetModes reads: standard modes start at index 8 however few custom
// ones there are. With 3 custom and 12 standard modes the list has 20 entries, and 3 to 7 stay
// null. Custom modes beyond 8 are dropped.
int NetGrab_SetModes(Imbrexor* g, const ImbrexVgaModes* modes) {
    NetGrab* n = AsNet(g);
    if (!n || !modes) return 0;
    int32_t custom = modes->customModes ? modes->numCustomModes : 0;
    custom = custom < 0 ? 0 : (custom > 8 ? 8 : custom);
    int32_t standard = modes->stdModes && modes->numStdModes > 0 ? modes->numStdModes : 0;
    // The list only borrows pointers into the caller's arrays, so just the list itself is freed
    // after the request.
    auto** list = static_cast<const vesa_videomode**>(MEM_Alloc0(size_t(8 + standard) * sizeof(void*)));
    if (!list) return Imbrex_SetModes(g, modes);
    for (int32_t i = 0; i < custom; i++) list[i] = &modes->customModes[i];
    for (int32_t i = 0; i < standard; i++) list[8 + i] = &modes->stdModes[i];
    CS_Lock(&n->opLock);
    bool ok = QonClient_SetVGAModes(n->client, list, 8 + standard);
    CS_Unlock(&n->opLock);
    MEM_Free(list);
    return ok ? 1 : Imbrex_SetModes(g, modes);
}

void NetGrab_Close(Imbrexor* g) {
    NetGrab* n = AsNet(g);
    if (!n) return;
    CS_Lock(&n->opLock);
    CS_Lock(&n->header.lock);
    // Reconnection is switched off before the connection is ended, or the reconnect thread could
    // take the close for a loss. The stop flag is stored before the event is set, so the woken
    // thread finds it.
    n->state &= ~NET_AUTO_RECONNECT;
    if (n->reconnect) {
        n->reconnect->stop.store(1);
        EVENT_Set(&n->reconnect->event);
    }
    CS_Unlock(&n->header.lock);
    QonClient_Terminate(n->client);
    CS_Unlock(&n->opLock);
}

// The order matters. The client goes first because its callbacks use the queue, decoder and
// buffers freed below. Queued frames go before the spares, since the default allocator's free
// turns a released buffer into a spare under spareLock.
void DestroyNet(NetGrab* n) {
    QonClient_Delete(n->client);
    CS_Lock(&n->header.lock);
    NetGrab_FreeQueuedFrames(n);
    CS_Unlock(&n->header.lock);
    NetGrab_FreeSpares(n);
    CS_Destroy(&n->spareLock);
    ImbrexFinish_Destroy(&n->finisher);
    MEM_Free(n->productName);
    MEM_Free(n->location);
    if (n->decoder) zetdec_deinit_context(n->decoder);
    MEM_Free(n->packed);
    EVENT_Destroy(&n->frameEvent);
    CS_Destroy(&n->opLock);
    Imbrex_CommonDestroy(&n->header);
    // The object was built by placement new in MEM_Alloc0 memory, so it is destroyed explicitly
    // and freed with MEM_Free, not with delete.
    n->~NetGrab();
    MEM_Free(n);
}

void NetGrab_Free(Imbrexor* g) {
    NetGrab* n = AsNet(g);
    if (!n) return;
    NetGrab_Stop(g);
    CS_Lock(&n->header.lock);
    n->state &= ~NET_AUTO_RECONNECT;
    // The record is detached under the lock, so nobody else can reach it through the handle while
    // it is being stopped, and the stop itself runs with the lock released.
    ReconnectRecord* r = n->reconnect;
    n->reconnect = nullptr;
    CS_Unlock(&n->header.lock);
    NetGrab_StopReconnect(n, r);
    DestroyNet(n);
}

}  // namespace

// Points into the handle, so it is valid only as long as the handle is. Null means the grabber did
// not announce audio when the connection was opened.
ImbrexNetAudio* ImbrexNet_Audio(Imbrexor* g) {
    NetGrab* n = AsNet(g);
    if (!n) return nullptr;
    CS_Lock(&n->header.lock);
    bool audio = (n->state & NET_AUDIO) != 0;
    CS_Unlock(&n->header.lock);
    return audio ? &n->audio : nullptr;
}

// The entries are positional: a slot added or moved in ImbrexOps has to be added or moved here at
// the same place.
const ImbrexOps imbrexNet = {
    NetGrab_SetAlloc,   NetGrab_Dup,      nullptr,          ImbrexNet_IsAlive,  NetGrab_Equal,
    NetGrab_GetProductName, NetGrab_GetLocation, NetGrab_GetProductId, NetGrab_GetVM, NetGrab_DetectVM,
    NetGrab_GetGP,      NetGrab_SetGP,    NetGrab_GetProp,  NetGrab_SetProp,    NetGrab_GetModes,
    NetGrab_SetModes,   NetGrab_SendPS2,  NetGrab_SetMaxFps, NetGrab_Start,     NetGrab_StartStream,
    NetGrab_SetVideoCB, NetGrab_Stop,     NetGrab_Frame,    nullptr,            NetGrab_Release,
    NetGrab_Close,      NetGrab_Free,
};

// ---- Library start ---------------------------------------------------------

bool ImbrexNet_Init() {
    Imbrex_Init();
    // A false result comes from the finder alone and leaves the two earlier steps in effect.
    // ImbrexNet_Deinit undoes the three in reverse order.
    QonClient_Init();
    return QonFinder_Init();
}

void ImbrexNet_Deinit() {
    QonFinder_Deinit();
    QonClient_Deinit();
    Imbrex_Deinit();
}

void ImbrexNet_SetSearchTime(int32_t milliseconds) {
    g_searchTime.store(milliseconds > 0 ? milliseconds : IMBREX_NET_SEARCH_TIME);
}

// ---- Opening ---------------------------------------------------------------

Imbrexor* ImbrexNet_OpenAddress3(const sockaddr* address, socklen_t length) {
    // No address means any grabber: discovery picks one and comes back here with its address.
    if (!address || length == 0) return ImbrexNet_OpenSN(nullptr);
    if (length > socklen_t(sizeof(sockaddr_storage))) return nullptr;
    QonClient* c = QonClient_Connect2(address, length, false, &imbrexNetCallbacks, nullptr, NET_CONNECT_TIMEOUT);
    if (!c) return nullptr;
    sockaddr_storage remote{};
    socklen_t remoteLength = QonClient_GetRemoteAddr2(c, reinterpret_cast<sockaddr*>(&remote), 128);
    QonClient_SetRequestTimeout(c, NET_REQUEST_TIMEOUT);
    char serial[33] = {};
    uint32_t deviceType = 0;
    // Serial number and device type are required, so failing to get either ends the open. The name
    // property read below is optional and falls back to a name by device type.
    if (remoteLength == 0 || !QonClient_GetSerialNumber(c, serial) || !QonClient_GetDeviceID(c, &deviceType)) {
        QonClient_Delete(c);
        return nullptr;
    }
    serial[32] = 0;
    zet_ioctl_property name{};
    name.id = 18;
    const char* productName = nullptr;
    if (QonClient_GetProperty(c, &name)) {
        name.value[sizeof name.value - 1] = 0;
        if (name.value[0]) productName = reinterpret_cast<const char*>(name.value);
    }
    if (!productName) productName = deviceType == 0 ? "Frosk" : Qon_GetDeviceName(deviceType, "Frosk");

    void* memory = MEM_Alloc0(sizeof(NetGrab));
    if (!memory) {
        QonClient_Delete(c);
        return nullptr;
    }
    auto* n = new (memory) NetGrab;
    n->header.ops = &imbrexNet;
    // Up to here a failure is undone by hand, because DestroyNet would destroy locks, an event and
    // a finisher that do not exist yet.
    if (!Imbrex_CommonInit(&n->header)) {
        n->~NetGrab();
        MEM_Free(memory);
        QonClient_Delete(c);
        return nullptr;
    }
    // Must come before the finisher is set up, which is given these memory callbacks.
    NetGrab_UseDefaultAlloc(n);
    ImbrexFinish_Init(&n->finisher, n->mem, n->memContext);
    QUEUE_Init(&n->frames);
    CS_Init(&n->spareLock);
    CS_Init(&n->opLock);
    // Audio receives the addresses of these fields, not their values, so the client assigned below
    // is visible to it and the NetGrab must stay where it is in memory.
    ImbrexNetAudio_Init(&n->audio, &n->opLock, &n->header.lock, &n->client, &n->state);
    EVENT_Init(&n->frameEvent);
    n->client = c;
    n->productName = NetGrab_DupString(productName);
    std::memcpy(&n->remote, &remote, remoteLength);
    n->remoteLength = remoteLength;
    n->header.kindFlags = ZET_KIND_NET;
    n->frameWait = uint32_t(NetGrab_FrameWait());
    n->captureState = 1;
    n->decoder = zetdec_init_context();
    StrBuf text;
    STRBUF_Init(&text);
    const char* formatted = INET_FormatAddr(&text, reinterpret_cast<const sockaddr*>(&remote), remoteLength);
    n->location = NetGrab_DupString(formatted ? formatted : "Network");
    STRBUF_Destroy(&text);
    if (!n->productName || !n->location || !n->decoder) {
        // The client is deleted here and cleared in the handle first, so that DestroyNet does not
        // delete it a second time.
        n->client = nullptr;
        QonClient_Delete(c);
        DestroyNet(n);
        return nullptr;
    }
    n->helloFlags = QonClient_GetHelloFlags(c);
    if (n->helloFlags & QON_HELLO_KIND_NET2) n->header.kindFlags = ZET_KIND_NET2;
    if (n->helloFlags & QON_HELLO_NO_STREAMING) n->noStreaming = 1;
    if (n->helloFlags & QON_HELLO_AUDIO) n->state |= NET_AUDIO;
    n->deviceType = deviceType;
    std::memcpy(n->header.serial, serial, sizeof n->header.serial - 1);
    n->header.serial[sizeof n->header.serial - 1] = 0;
    // From here the receive thread may work on the handle, so the locks, queue, event and decoder
    // it uses have to be ready before this call.
    QonClient_SetParam(c, n);

    QonVideoState vs{};
    if (QonClient_GetVideoMode(c, &vs)) {
        n->mode = vs.mode;
        n->captureState = vs.captureState;
    }
    Imbrexor* g = &n->header;
    g->hash.store(Imbrex_StringHash(g->serial));
    bool caps = Imbrex_GetCaps(g) != 0;
    bool id = Imbrex_GetId(g) != nullptr;
    // A protected grabber may fail these queries before login, so its handle is returned all the
    // same and ImbrexNet_Auth can follow. For any other grabber the failure ends the open.
    if ((!caps || !id) && !ImbrexNet_IsProtected(g)) {
        Imbrex_ReleaseRef(g);
        return nullptr;
    }
    return g;
}

// Port 0 stands for QON_PORT. With address 0 the port is ignored, as discovery supplies both.
Imbrexor* ImbrexNet_OpenAddress(uint32_t address, uint16_t port) {
    if (address == 0) return ImbrexNet_OpenSN(nullptr);
    sockaddr_in a;
    SOCKET_InitAddrIn(&a, address, port ? port : QON_PORT);
    return ImbrexNet_OpenAddress3(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

Imbrexor* ImbrexNet_OpenLocation(const char* text) {
    uint32_t address = 0;
    uint16_t port = 0;
    // Missing or unreadable text fails outright; unlike a missing address, it does not start a
    // search.
    if (!text || !Qon_ParseAddress(text, &address, &port)) return nullptr;
    // Address 0 (any) goes on to discovery through the open by address.
    return ImbrexNet_OpenAddress(address, port);
}

Imbrexor* ImbrexNet_OpenSN(const char* serial) {
    QonDeviceInfo info;
    // The finder passes over replies of other serial numbers.
    if (!QonFinder_FindOne(0, 0, serial, &info, g_searchTime.load())) return nullptr;
    Imbrexor* g = ImbrexNet_OpenAddress(info.address, info.port);
    // The serial number is checked again on the opened handle, since the connection may reach
    // another grabber than the one that replied. A null or empty serial accepts whichever was
    // found.
    if (g && serial && serial[0] && std::strncmp(g->serial, serial, sizeof g->serial - 1) != 0) {
        Imbrex_ReleaseRef(g);
        return nullptr;
    }
    return g;
}

Imbrexor* ImbrexNet_Open() { return ImbrexNet_OpenSN(nullptr); }

Imbrexor* ImbrexNet_OpenAddress2(uint32_t address, uint16_t port, ImbrexAuthProc callback, void* context,
                                 int* result) {
    Imbrexor* g = ImbrexNet_OpenAddress(address, port);
    if (!g) {
        if (result) *result = IMBREX_AUTH_FAILED;
        return nullptr;
    }
    int r = ImbrexNet_Auth(g, callback, context);
    if (result) *result = r;
    // Relies on the order of the result constants: 0 (not needed) and 1 (OK) keep the handle,
    // while 2 and above close it. The caller gets the result either way, if it passed a pointer.
    if (r >= IMBREX_AUTH_FAILED) {
        Imbrex_Close(g);  // drops the only reference
        return nullptr;
    }
    return g;
}

namespace {

struct FindState {
    int (*callback)(Imbrexor* g, void* context);
    void* context;
    int32_t handed;
};

// Returning 1 lets the search go on, so an unwanted type or a failed open skips just that device.
// The type is checked before opening, which saves a connection. Without a callback the handle is
// closed again and not counted.
int FindCallback(const QonDeviceInfo* info, void* context) {
    auto* s = static_cast<FindState*>(context);
    if (info->deviceType != 3 && info->deviceType != 9 && info->deviceType != 18) return 1;
    Imbrexor* g = ImbrexNet_OpenAddress(info->address, info->port);
    if (!g) return 1;
    if (!s->callback) {
        Imbrex_Close(g);
        return 1;
    }
    s->handed++;
    return s->callback(g, s->context);
}

}  // namespace

// The count includes the handle at which the callback returned 0 to end the search.
int32_t ImbrexNet_Find(int (*callback)(Imbrexor* g, void* context), void* context, int32_t timeoutMs) {
    FindState s{callback, context, 0};
    QonFinder_FindMany(0, 0, FindCallback, &s, timeoutMs);
    return s.handed;
}

// ---- Status ------------------------------------------------------------------

int ImbrexNet_IsAlive(Imbrexor* g) {
    NetGrab* n = AsNet(g);
    if (!n) return 0;
    CS_Lock(&n->header.lock);
    bool autoReconnect = (n->state & NET_AUTO_RECONNECT) != 0;
    CS_Unlock(&n->header.lock);
    // With automatic reconnection on, the handle counts as alive even while the connection is
    // down, and no request is sent. Otherwise a request checks the connection, after waiting for
    // any operation that holds opLock.
    if (autoReconnect) return 1;
    return Forward(g, [](QonClient* c) { return QonClient_Nop(c); });
}

// A null stat only tests whether this is a network handle. The return value is 1 for such a handle
// whatever the client reports.
int ImbrexNet_GetStat(Imbrexor* g, _ImbrexNetStat* stat) {
    NetGrab* n = AsNet(g);
    if (!n) return 0;
    if (stat) {
        CS_Lock(&n->opLock);
        QonClient_GetStat(n->client, stat);
        CS_Unlock(&n->opLock);
    }
    return 1;
}

// Answers for IPv4 connections only; ImbrexNet_GetRemoteAddr2 copies an address of any family, or
// returns 0 and copies nothing when the buffer is too small.
int ImbrexNet_GetRemoteAddr(Imbrexor* g, sockaddr_in* address) {
    NetGrab* n = AsNet(g);
    if (!n || n->remote.ss_family != AF_INET || n->remoteLength < socklen_t(sizeof(sockaddr_in))) return 0;
    if (address) std::memcpy(address, &n->remote, sizeof *address);
    return 1;
}

socklen_t ImbrexNet_GetRemoteAddr2(Imbrexor* g, sockaddr* address, socklen_t size) {
    NetGrab* n = AsNet(g);
    if (!n || !address || size < n->remoteLength) return 0;
    std::memcpy(address, &n->remote, n->remoteLength);
    return n->remoteLength;
}

void ImbrexNet_RegisterNetCB(Imbrexor* g, const ImbrexNetCB* callbacks, void* context) {
    NetGrab* n = AsNet(g);
    if (!n) return;
    CS_Lock(&n->header.lock);
    // The struct is copied, so the caller's need not outlive the call. Null clears the callbacks
    // together with their context.
    n->net = callbacks ? *callbacks : ImbrexNetCB{};
    n->netContext = callbacks ? context : nullptr;
    CS_Unlock(&n->header.lock);
}

char* ImbrexNet_GetDescription(Imbrexor* g) {
    NetGrab* n = AsNet(g);
    if (!n) return nullptr;
    CS_Lock(&n->opLock);
    char* text = QonClient_GetDescription(n->client);
    CS_Unlock(&n->opLock);
    if (!text) return nullptr;
    // The client's string has to go back through QonClient_Free, so the caller is given a
    // MEM_Alloc copy instead and never needs to know the client's allocator.
    char* copy = NetGrab_DupString(text);
    QonClient_Free(text);
    return copy;
}

int ImbrexNet_SetDescription(Imbrexor* g, const char* text) {
    return Forward(g, [&](QonClient* c) { return QonClient_SetDescription(c, text); });
}
