// Network transport: the NetGrab object behind an Imbrexor handle, opening
// and authentication over a Qon connection, the operation table, the
// connection's message and disconnect handlers, the reconnect thread, and the
// frame path: streamed frames decoded into a queue, per-frame grabs, and the
// finishing of frames for the caller.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#include "grabber/qon_client.h"
#include "grabber/qon_finder.h"
#include "grabber/qon_proto.h"

#include "grabber/imbrex.h"
#include "grabber/imbrex_net.h"
#include "grabber/zetdec.h"
#include "common/shared/zetcom_convert.h"
#include "common/shared/zetcom_crop.h"
#include "common/shared/zetcom_rotate.h"
#include "common/shared/zetcom_scale.h"
#include "tobra/s_queue.h"
#include "tobra/s_event.h"
#include "tobra/s_file.h"
#include "tobra/s_inet.h"
#include "tobra/s_md5.h"
#include "tobra/s_mem.h"
#include "tobra/s_mutex.h"
#include "tobra/s_socket.h"
#include "tobra/s_strbuf.h"
#include "tobra/s_thread.h"
#include "tobra/s_vector.h"
#include "grabber/imbrex_audio.h"

namespace {

constexpr uint32_t NET_AUTO_RECONNECT = 0x01;
constexpr uint32_t NET_LOGGED_IN = 0x02;
constexpr uint32_t NET_AUDIO = 0x04;
constexpr uint32_t NET_AUDIO_RUNNING = 0x08;
constexpr uint32_t NET_CAPTURE_STARTED = 0x10;
static_assert(NET_AUDIO == IMBREX_NET_AUDIO && NET_AUDIO_RUNNING == IMBREX_NET_AUDIO_RUNNING);

constexpr int32_t kConnectTimeout = 10000;
constexpr int32_t kRequestTimeout = 10000;
constexpr int32_t kLoginTimeout = 5000;

std::atomic<int32_t> g_reconnectPeriod{IMBREX_NET_RECONNECT_PERIOD};
std::atomic<int32_t> g_searchTime{IMBREX_NET_SEARCH_TIME};

struct NetGrab;

struct ReconnectRecord {
    NetGrab* grab;
    Event event;
    ThreadId thread;
    std::atomic<int> stop;
};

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
    zetdec_context* decoder;
    void* scaleBuffer;
    uint32_t scaleBufferSize;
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
    CritSect spareLock;          // the default allocator's spare buffers (a leaf lock)
    void* spare[4];
    uint32_t spareSize[4];
    zetcom_scaler* scaler;       // frame calls only (operation lock)
    ImbrexNetAudio audio;
};

// A frame of this transport: the head the caller reads, then the tail.
struct NetGrabFrame {
    ioctl_grabframe2 head;
    QEntry link;                 // frame queue
    NetGrab* owner;
    ImbrexFreeRec freeRec;       // releases the buffer
    void* context;               // allocator context
    uint32_t size;               // bytes allocated
};
static_assert(offsetof(NetGrabFrame, head) == 0, "the head comes first");

NetGrab* AsNet(Imbrexor* g) { return g && g->ops == &imbrexNet ? reinterpret_cast<NetGrab*>(g) : nullptr; }

std::atomic<int32_t> g_frameWait{IMBREX_NET_FRAME_WAIT};

// Bytes of a frame: the rectangle's when it has a positive size (normalised
// to the picture, or to its own size for a scaled, uncompressed format),
// else the whole picture's.
uint32_t NetGrab_DefaultMemSize(void*, const zet_rect* rect, int32_t width, int32_t height, uint32_t format) {
    zet_rect r = rect ? *rect : zet_rect{};
    if (r.width <= 0 || r.height <= 0) {
        r = {0, 0, width, height};
    } else if (zetcom_format_scale(format) && !zetcom_format_is_compressed(format)) {
        if (!zetcom_crop_normalize_rect(&r, r.width, r.height, format)) return 0;
    } else if (!zetcom_crop_normalize_rect(&r, width, height, format)) {
        return 0;
    }
    return Imbrex_DefaultMemSize(nullptr, r.width, r.height, format);
}

int NetGrabClient_Message(QonClient* c, uint32_t code, uint32_t length, File* payload);
int NetGrabClient_Frame(QonClient* c, const QonFrameHeader* header, uint32_t dataLength, File* data);
void NetGrabClient_Disconnect(QonClient* c);

const QonClientCallbacks imbrexNetCallbacks = {nullptr, nullptr, NetGrabClient_Message, NetGrabClient_Frame,
                                               NetGrabClient_Disconnect};

char* DupString(const char* s) {
    size_t n = std::strlen(s);
    auto* copy = static_cast<char*>(MEM_Alloc(n + 1));
    if (copy) std::memcpy(copy, s, n + 1);
    return copy;
}

// ---- Messages and disconnection (receive thread) ---------------------------

int NetGrabClient_Message(QonClient* c, uint32_t code, uint32_t length, File* payload) {
    auto* n = static_cast<NetGrab*>(QonClient_Param(c));
    if (!n || code > 7) return 1;
    if (code == QON_MSG_CAPTURE_STATE) {
        uint8_t state = 0;
        if (length < 1 || FILE_Read(payload, &state, 1) != 1) return 1;
        CS_Lock(&n->header.lock);
        n->captureState = state;
        if (state != 3) {
            n->mode = ioctl_videomode{};
            if (n->video.modeChanged) n->video.modeChanged(n->videoContext, &n->mode);
            EVENT_Set(&n->frameEvent);
        }
        CS_Unlock(&n->header.lock);
    } else if (code == QON_MSG_VIDEO_MODE) {
        ioctl_videomode mode;
        if (length < 12 || !Qon_ReadVideoMode(payload, &mode)) return 1;
        CS_Lock(&n->header.lock);
        n->mode = mode;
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

void ReconnectThread(void* arg);

void NetGrabClient_Disconnect(QonClient* c) {
    auto* n = static_cast<NetGrab*>(QonClient_Param(c));
    if (!n) return;
    int reconnecting = 0;
    CS_Lock(&n->header.lock);
    n->disconnected.store(1);
    if (c == n->client) {
        n->captureState = 0;
        if (n->state & NET_AUTO_RECONNECT) {
            if (!n->reconnect) {
                void* memory = MEM_Alloc0(sizeof(ReconnectRecord));
                if (memory) {
                    auto* r = new (memory) ReconnectRecord;
                    r->grab = n;
                    r->stop.store(0);
                    EVENT_Init(&r->event);
                    if (THREAD_Create(&r->thread, ReconnectThread, r)) {
                        n->reconnect = r;
                    } else {
                        EVENT_Destroy(&r->event);
                        r->~ReconnectRecord();
                        MEM_Free(memory);
                    }
                }
            }
            if (n->reconnect) {
                EVENT_Set(&n->reconnect->event);
                reconnecting = 1;
            } else {
                n->streamFormat = 0;
            }
        } else {
            n->streamFormat = 0;
        }
    }
    EVENT_Set(&n->frameEvent);
    if (n->net.disconnected) n->net.disconnected(n->netContext, reconnecting);
    CS_Unlock(&n->header.lock);
}

// ---- Reconnection ----------------------------------------------------------

QonClient* ConnectTo(NetGrab* n) {
    return QonClient_Connect2(reinterpret_cast<const sockaddr*>(&n->remote), n->remoteLength, false,
                              &imbrexNetCallbacks, n, kConnectTimeout);
}

enum class Attempt { Connected, Retry, Refused };

// Connects and checks that the same grabber answers; logs in again with the
// kept credentials. Runs without the operation lock.
Attempt TryReconnect(NetGrab* n, QonClient** out, const char* serial, bool loggedIn, const char* user,
                     const uint8_t* digest) {
    *out = nullptr;
    QonClient* c = ConnectTo(n);
    if (!c) return Attempt::Retry;
    QonClient_SetRequestTimeout(c, kRequestTimeout);
    char sn[33] = {};
    if (!QonClient_GetSerialNumber(c, sn) || std::strncmp(sn, serial, 31) != 0) {
        QonClient_Delete(c);
        return Attempt::Retry;
    }
    if (loggedIn) {
        QonCredentials credentials{user, reinterpret_cast<const char*>(digest), 1};
        int result = QonClient_Login(c, &credentials, kLoginTimeout);
        if (result == QON_LOGIN_REFUSED) {
            QonClient_Delete(c);
            return Attempt::Refused;
        }
        if (result != QON_LOGIN_OK && result != QON_LOGIN_NOT_NEEDED) {
            QonClient_Delete(c);
            return Attempt::Retry;
        }
    }
    *out = c;
    return Attempt::Connected;
}

void ReconnectThread(void* arg) {
    auto* r = static_cast<ReconnectRecord*>(arg);
    NetGrab* n = r->grab;
    CS_Lock(&n->opLock);
    for (;;) {
        if (r->stop.load()) break;
        // Reset before looking, so that a disconnection in between is not lost.
        EVENT_Reset(&r->event);
        if (!n->disconnected.load()) {
            CS_Unlock(&n->opLock);
            EVENT_Wait(&r->event);
            CS_Lock(&n->opLock);
            continue;
        }
        n->disconnected.store(0);
        char serial[32];
        char user[32];
        uint8_t digest[MD5_DIGEST_SIZE];
        CS_Lock(&n->header.lock);
        std::memcpy(serial, n->header.serial, sizeof serial);
        std::memcpy(user, n->user, sizeof user);
        std::memcpy(digest, n->digest, sizeof digest);
        bool loggedIn = (n->state & NET_LOGGED_IN) != 0;
        CS_Unlock(&n->header.lock);
        CS_Unlock(&n->opLock);
        QonClient* c = nullptr;
        Attempt attempt = TryReconnect(n, &c, serial, loggedIn, user, digest);
        CS_Lock(&n->opLock);
        if (attempt == Attempt::Connected && !n->disconnected.load()) {
            if (r->stop.load()) {
                QonClient_Delete(c);
                break;
            }
            QonVideoState vs{};
            bool haveMode = QonClient_GetVideoMode(c, &vs);
            CS_Lock(&n->header.lock);
            QonClient* old = n->client;
            n->client = c;
            n->disconnected.store(0);
            n->helloFlags = QonClient_GetHelloFlags(c);
            if (n->net.reconnected) n->net.reconnected(n->netContext);
            if (haveMode) {
                n->mode = vs.mode;
                n->captureState = vs.captureState;
            }
            bool restartStream = (n->state & NET_CAPTURE_STARTED) != 0;
            uint32_t streamFormat = n->streamFormat;
            QonAudioFormat audioFormat{};
            bool restartAudio = ImbrexNetAudio_Lost(&n->audio, &audioFormat);
            CS_Unlock(&n->header.lock);
            if (restartAudio) ImbrexAudio_Start(&n->header, &audioFormat.format, nullptr);
            if (restartStream) {
                QonStart2State s2{};
                bool ok = QonClient_Start2(c, streamFormat, &s2) && s2.result == 0;
                if (!ok) {
                    CS_Lock(&n->header.lock);
                    n->state &= ~NET_CAPTURE_STARTED;
                    CS_Unlock(&n->header.lock);
                }
            }
            QonClient_Delete(old);
            continue;
        }
        if (c) QonClient_Delete(c);
        n->disconnected.store(1);
        if (attempt == Attempt::Refused) {
            // The kept credentials are no longer accepted: the grabber stays
            // disconnected and the owner hears of it.
            CS_Lock(&n->header.lock);
            n->captureState = 0;
            n->streamFormat = 0;
            n->state &= ~(NET_CAPTURE_STARTED | NET_LOGGED_IN);
            if (n->video.error) n->video.error(n->videoContext, 1);
            if (n->net.disconnected) n->net.disconnected(n->netContext, 0);
            CS_Unlock(&n->header.lock);
            break;
        }
        if (r->stop.load()) break;
        EVENT_Reset(&r->event);
        CS_Unlock(&n->opLock);
        EVENT_TimeWait(&r->event, g_reconnectPeriod.load());
        CS_Lock(&n->opLock);
    }
    CS_Unlock(&n->opLock);
}

// Stops and joins the reconnect thread of a record already taken from the grabber.
void StopReconnect(NetGrab* n, ReconnectRecord* r) {
    if (!r) return;
    CS_Lock(&n->opLock);
    r->stop.store(1);
    EVENT_Set(&r->event);
    CS_Unlock(&n->opLock);
    THREAD_Join(r->thread);
    EVENT_Destroy(&r->event);
    r->~ReconnectRecord();
    MEM_Free(r);
}

// ---- Authentication --------------------------------------------------------

int NetGrab_Auth(NetGrab* n, ImbrexAuthProc callback, void* context) {
    if (n->helloFlags & QON_HELLO_NO_PASSWORD) return IMBREX_AUTH_NOT_NEEDED;
    CS_Lock(&n->header.lock);
    n->state &= ~NET_LOGGED_IN;
    std::memset(n->user, 0, sizeof n->user);
    std::memset(n->digest, 0, sizeof n->digest);
    CS_Unlock(&n->header.lock);
    char user[32] = {};
    char password[64] = {};
    bool noUser = (n->helloFlags & QON_HELLO_NO_USER) != 0;
    int result;
    for (;;) {
        if (callback) {
            if (callback(noUser ? nullptr : user, password, context) == 0) return IMBREX_AUTH_GIVEN_UP;
            user[sizeof user - 1] = 0;
            password[sizeof password - 1] = 0;
            QonCredentials credentials{noUser ? nullptr : user, password, 0};
            result = QonClient_Login(n->client, &credentials, kLoginTimeout);
        } else {
            QonCredentials credentials{nullptr, nullptr, 0};
            result = QonClient_Login(n->client, &credentials, kLoginTimeout);
        }
        if (result == QON_LOGIN_REFUSED && callback) continue;
        break;
    }
    if (result == QON_LOGIN_NOT_NEEDED) return IMBREX_AUTH_NOT_NEEDED;
    if (result != QON_LOGIN_OK) return IMBREX_AUTH_FAILED;
    QonVideoState vs{};
    bool haveMode = false;
    CS_Lock(&n->header.lock);
    bool ask = n->captureState == 1;
    CS_Unlock(&n->header.lock);
    if (ask) haveMode = QonClient_GetVideoMode(n->client, &vs);
    CS_Lock(&n->header.lock);
    n->state |= NET_LOGGED_IN;
    std::memcpy(n->user, noUser ? "" : user, noUser ? 1 : sizeof user);
    MD5_Digest(password, std::strlen(password), n->digest);
    if (haveMode) {
        n->mode = vs.mode;
        n->captureState = vs.captureState;
    }
    CS_Unlock(&n->header.lock);
    std::memset(password, 0, sizeof password);
    return IMBREX_AUTH_OK;
}

struct AuthProcState {
    const char* user;
    const char* password;
    int calls;
};

// Gives the stored credentials once, then gives up.
int Imbrex_AuthProc(char* user, char* password, void* context) {
    auto* s = static_cast<AuthProcState*>(context);
    if (s->calls++ > 0) return 0;
    if (user) {
        std::memset(user, 0, 32);
        if (s->user) std::memcpy(user, s->user, strnlen(s->user, 31));
    }
    std::memset(password, 0, 64);
    if (s->password) std::memcpy(password, s->password, strnlen(s->password, 63));
    return 1;
}

// ---- Operation slots -------------------------------------------------------

Imbrexor* NetGrab_Dup(Imbrexor* g) {
    NetGrab* n = AsNet(g);
    if (!n) return nullptr;
    Imbrexor* copy = ImbrexNet_OpenAddress3(reinterpret_cast<const sockaddr*>(&n->remote), n->remoteLength);
    NetGrab* m = AsNet(copy);
    if (!m) return nullptr;
    CS_Lock(&n->opLock);
    CS_Lock(&n->header.lock);
    if (n->state & NET_LOGGED_IN) {
        QonCredentials credentials{n->user, reinterpret_cast<const char*>(n->digest), 1};
        if (QonClient_Login(m->client, &credentials, kLoginTimeout) == QON_LOGIN_OK) {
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

int NetGrab_Equal(Imbrexor* g, Imbrexor* other) {
    NetGrab* a = AsNet(g);
    NetGrab* b = AsNet(other);
    if (!a || !b) return 0;
    return a->remoteLength == b->remoteLength && std::memcmp(&a->remote, &b->remote, a->remoteLength) == 0;
}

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
    while (custom < slots &&
           (static_cast<const vesa_videomode*>(VECTOR_Get(modes, custom))->Type & VESA_MODE_VALID))
        custom++;
    // A list shorter than the 8 custom slots has no standard modes.
    int32_t standard = total > 8 ? total - 8 : 0;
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

int NetGrab_SetModes(Imbrexor* g, const ImbrexVgaModes* modes) {
    NetGrab* n = AsNet(g);
    if (!n || !modes) return 0;
    int32_t custom = modes->customModes ? modes->numCustomModes : 0;
    custom = custom < 0 ? 0 : (custom > 8 ? 8 : custom);
    int32_t standard = modes->stdModes && modes->numStdModes > 0 ? modes->numStdModes : 0;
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

// ---- Frame path --------------------------------------------------------------
//
// Streaming: the receive thread decodes every pushed frame into a record and
// queues it; a frame call takes the oldest queued record and finishes it
// (conversion, crop and scaling, rotation, flip) in user space. Per-frame: one
// grab request answered with one picture, cropped and scaled by the grabber.

constexpr int32_t kMaxQueuedFrames = 100;

NetGrabFrame* AsFrame(QEntry* e) {
    return reinterpret_cast<NetGrabFrame*>(reinterpret_cast<uint8_t*>(e) - offsetof(NetGrabFrame, link));
}

void ReleaseBuffer(NetGrabFrame* f) {
    Imbrex_MemFree(&f->freeRec, f->context, f->head.buffer, f->size);
    f->head.buffer = nullptr;
    f->head.buffer_len = 0;
    f->head.image_len = 0;
}

// Queue walker and direct form: unlink, release the buffer, free the record.
bool NetGrab_FreeFrameEntry(QEntry* e, void*) {
    NetGrabFrame* f = AsFrame(e);
    QUEUE_RemoveEntry(e);
    ReleaseBuffer(f);
    MEM_Free(f);
    return true;
}

// Header lock held.
void FreeQueuedFrames(NetGrab* n) {
    while (QEntry* e = QUEUE_First(&n->frames)) NetGrab_FreeFrameEntry(e, nullptr);
}

void NetGrab_QonClientFree(void*, void* buffer) { QonClient_Free(buffer); }
void NetGrab_FreeData(void*, void* buffer) { MEM_Free(buffer); }

// The compressed form a grabber streams for the caller's format word: the
// stream slot passes a compressed word through whole, the frame slot keeps
// the caller's bits 28-30 on every form.
uint32_t TransferFormat(uint32_t format, bool frameSlot) {
    const uint32_t keep = frameSlot ? (format & 0x70000000u) : 0;
    switch (zetcom_format_id(format)) {
    case ZetFormat_CRGB24: case ZetFormat_CYUY2: case ZetFormat_CBGR24:
        return frameSlot ? (zetcom_format_id(format) | keep) : format;
    case ZetFormat_BGR24:
        return ZetFormat_CBGR24 | keep;
    case ZetFormat_YUY2: case ZetFormat_YV12: case ZetFormat_2VUY: case ZetFormat_BGR16: case ZetFormat_Y8:
    case ZetFormat_I420: case ZetFormat_RGB4: case ZetFormat_RGB8: case ZetFormat_RGB16:
        return ZetFormat_CYUY2 | keep;
    default:
        return ZetFormat_CRGB24 | keep;
    }
}

bool SameRect(const zet_rect& a, const zet_rect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// The default frame memory. Released buffers are kept as spares and handed
// out again: a picture decoded into memory that is already mapped costs no
// page faults, which for a 1080p frame are as costly as the decoding itself.
constexpr int kSpares = 4;

void* NetGrab_DefaultMemAlloc(void* context, uint32_t size) {
    auto* n = static_cast<NetGrab*>(context);
    void* buffer = nullptr;
    CS_Lock(&n->spareLock);
    // The last one released first: it is the likeliest to be in the cache.
    for (int i = kSpares - 1; i >= 0; i--) {
        if (n->spare[i] && n->spareSize[i] >= size && n->spareSize[i] / 2 <= size) {
            buffer = n->spare[i];
            n->spare[i] = nullptr;
            break;
        }
    }
    CS_Unlock(&n->spareLock);
    return buffer ? buffer : MEM_Alloc(size);
}

void NetGrab_DefaultMemFreeSized(void* context, void* buffer, uint32_t size) {
    auto* n = static_cast<NetGrab*>(context);
    if (!buffer) return;
    // Spares are packed at the front, newest last; a full list drops its oldest.
    CS_Lock(&n->spareLock);
    int used = 0;
    for (int i = 0; i < kSpares; i++)
        if (n->spare[i]) {
            n->spare[used] = n->spare[i];
            n->spareSize[used] = n->spareSize[i];
            if (used != i) n->spare[i] = nullptr;
            used++;
        }
    void* old = nullptr;
    if (used == kSpares) {
        old = n->spare[0];
        std::memmove(&n->spare[0], &n->spare[1], sizeof(void*) * (kSpares - 1));
        std::memmove(&n->spareSize[0], &n->spareSize[1], sizeof(uint32_t) * (kSpares - 1));
        used--;
    }
    n->spare[used] = buffer;
    n->spareSize[used] = size;
    CS_Unlock(&n->spareLock);
    MEM_Free(old);
}

void NetGrab_FreeSpares(NetGrab* n) {
    for (int i = 0; i < kSpares; i++) {
        MEM_Free(n->spare[i]);
        n->spare[i] = nullptr;
    }
}

void NetGrab_UseDefaultAlloc(NetGrab* n) {
    n->mem = {NetGrab_DefaultMemAlloc, nullptr, NetGrab_DefaultMemSize, nullptr, NetGrab_DefaultMemFreeSized};
    n->memContext = n;
}

// Bytes for a frame, through the memory callbacks given (copied under the
// header lock by the caller).
uint32_t NetGrab_MemSize(const ImbrexMemCallbacks& mem, void* context, const zet_rect* rect, int32_t width,
                         int32_t height, uint32_t format) {
    if (mem.sizeCropFn) return mem.sizeCropFn(context, rect, width, height, format);
    if (mem.sizeFn) return mem.sizeFn(context, width, height, format);
    return NetGrab_DefaultMemSize(context, rect, width, height, format);
}

void NetGrab_SetAlloc(Imbrexor* g, const ImbrexMemCallbacks* callbacks, void* context) {
    NetGrab* n = AsNet(g);
    if (!n) return;
    CS_Lock(&n->header.lock);
    if (callbacks) {
        n->mem = *callbacks;
        n->memContext = context;
    } else {
        NetGrab_UseDefaultAlloc(n);
    }
    CS_Unlock(&n->header.lock);
}

void* AllocFrom(const ImbrexMemCallbacks& mem, void* context, uint32_t size) {
    return size && mem.allocFn ? mem.allocFn(context, size) : nullptr;
}

void FreeTo(const ImbrexMemCallbacks& mem, void* context, void* buffer, uint32_t size) {
    ImbrexFreeRec rec{mem.freeFn, mem.freeSizedFn};
    Imbrex_MemFree(&rec, context, buffer, size);
}

// Receive thread: one pushed frame (message 2).
int NetGrabClient_Frame(QonClient* c, const QonFrameHeader* header, uint32_t dataLength, File* data) {
    auto* n = static_cast<NetGrab*>(QonClient_Param(c));
    // A frame message without data carries no picture: pass it over and keep
    // the connection.
    if (dataLength == 0) return 1;
    if (!n || dataLength > QON_MAX_IMAGE) return FILE_SkipAll(data, dataLength) ? 1 : 0;
    CS_Lock(&n->header.lock);
    const uint32_t streamFormat = n->streamFormat;
    const ImbrexMemCallbacks mem = n->mem;
    void* memContext = n->memContext;
    const uint32_t requested = n->requestedFormat;
    CS_Unlock(&n->header.lock);
    // Frames of no stream, or still of a stream stopped for another form.
    const uint32_t id = zetcom_format_id(header->format);
    const bool compressed = zetcom_format_is_compressed(id);
    if (streamFormat == 0 || (compressed && id != zetcom_format_id(streamFormat)))
        return FILE_SkipAll(data, dataLength) ? 1 : 0;

    const uint32_t format = header->format;
    const bool decode = compressed && id != requested;

    // The data's buffer: a plain block when it is decoded here, else the
    // caller's allocator (the data is the frame).
    NetGrabFrame frame{};
    frame.head.format = format;
    frame.head.crop = header->rect;
    frame.head.mode = header->mode;
    if (decode) {
        frame.size = dataLength;
        frame.head.buffer = MEM_Alloc(dataLength);
        frame.freeRec = {NetGrab_FreeData, nullptr};
    } else {
        uint32_t size = NetGrab_MemSize(mem, memContext, &header->rect, header->mode.width, header->mode.height,
                                        format);
        // The mode and rectangle are the peer's word: no larger buffer than
        // the largest picture the client takes.
        if (size > QON_MAX_IMAGE) size = 0;
        frame.size = size > dataLength ? size : dataLength;
        frame.head.buffer = mem.allocFn ? mem.allocFn(memContext, frame.size) : nullptr;
        frame.freeRec = {mem.freeFn, mem.freeSizedFn};
        frame.context = memContext;
    }
    if (!frame.head.buffer) return FILE_SkipAll(data, dataLength) ? 1 : 0;
    frame.head.buffer_len = frame.size;
    if (!FILE_ReadAll(data, frame.head.buffer, int32_t(dataLength))) {
        ReleaseBuffer(&frame);
        return 0;
    }
    frame.head.image_len = dataLength;

    // Kept compressed frames build up, cut at each key frame; any other frame
    // replaces the queue. The queue is emptied in the same hold of the lock
    // that adds the new frame, so a caller woken by the last frame never
    // finds it gone and the queue empty.
    bool replace = true;
    if (compressed && !decode) {
        replace = dataLength >= ZETDEC_HEADER_LEN && zetdec_is_keyframe(n->decoder, frame.head.buffer);
    } else if (decode) {
        zetdec_context* z = n->decoder;
        const void* packed = frame.head.buffer;
        uint32_t outFormat = 0;
        uint32_t size = 0;
        uint32_t pictureBytes = 0;
        void* out = nullptr;
        int64_t result = 0;
        zet_rect picture{};
        if (dataLength >= ZETDEC_HEADER_LEN) {
            outFormat = zetcom_format_id(requested);
            if (!zetdec_set_palette(z, packed, dataLength, outFormat)) {
                outFormat = zetdec_get_palette(z, packed);
                zetdec_set_palette(z, packed, dataLength, outFormat);
            }
            // The decoded picture's own size bounds the buffer from below, so
            // that an allocator sizing by an aligned rectangle cannot make a
            // good frame undecodable.
            zetdec_get_frameres(z, packed, &picture);
            pictureBytes = Imbrex_DefaultMemSize(nullptr, picture.width, picture.height, outFormat);
            if (pictureBytes > QON_MAX_IMAGE) pictureBytes = 0;  // not decoded
            size = NetGrab_MemSize(mem, memContext, &header->rect, header->mode.width, header->mode.height,
                                   outFormat);
            if (size < pictureBytes || size > QON_MAX_IMAGE) size = pictureBytes;
            out = AllocFrom(mem, memContext, size);
            if (out && pictureBytes) result = zetdec_decompress_frame(z, packed, dataLength, out, size);
        }
        if (result > 0) {
            ReleaseBuffer(&frame);
            frame.head.buffer = out;
            frame.head.buffer_len = size;
            frame.head.image_len = pictureBytes;
            frame.head.format = outFormat;
            // The picture is the size the compressed header gives.
            frame.head.crop.width = picture.width;
            frame.head.crop.height = picture.height;
            frame.freeRec = {mem.freeFn, mem.freeSizedFn};
            frame.context = memContext;
            frame.size = size;
        } else if (result < 0) {
            // Bad packets leave a half-updated picture: deliver an error, and
            // let delta frames wait for the next key frame, which repaints it.
            FreeTo(mem, memContext, out, size);
            ReleaseBuffer(&frame);
            frame.head.format = outFormat;
            frame.head.result = ZET_FRAME_ERROR;
            z->refNeedsKey = true;
        } else {
            FreeTo(mem, memContext, out, size);
        }
    }

    // The callbacks in force now: once cleared, they are never called again.
    CS_Lock(&n->header.lock);
    if (replace) FreeQueuedFrames(n);
    const ImbrexVideoCB video = n->video;
    void* videoContext = n->videoContext;
    if (video.frame || n->frames.size < kMaxQueuedFrames) {
        auto* f = static_cast<NetGrabFrame*>(MEM_Alloc0(sizeof(NetGrabFrame)));
        if (f) {
            *f = frame;
            QUEUE_InitEntry(&f->link);
            f->owner = n;
            bool kept = video.frame && video.frame(videoContext, &f->head) != 0;
            if (!kept) {
                if (n->frames.size < kMaxQueuedFrames)
                    QUEUE_InsertTail(&n->frames, &f->link);
                else
                    NetGrab_FreeFrameEntry(&f->link, nullptr);
            }
        } else {
            ReleaseBuffer(&frame);
        }
    } else {
        ReleaseBuffer(&frame);
    }
    EVENT_Set(&n->frameEvent);
    CS_Unlock(&n->header.lock);
    return 1;
}

int NetGrab_Start(Imbrexor* g) {
    NetGrab* n = AsNet(g);
    if (!n) return 0;
    CS_Lock(&n->header.lock);
    n->state |= NET_CAPTURE_STARTED;
    FreeQueuedFrames(n);
    CS_Unlock(&n->header.lock);
    return 1;
}

// Asks the grabber to stream in the transfer form (request 15). The stream
// format is in force before the request goes out: the grabber streams right
// after its answer, and the receive thread passes over frames of no stream,
// so a later setting would lose the key frame the stream starts with and
// decode the deltas after it against the wrong picture. Operation lock held.
bool StartTransfer(NetGrab* n, uint32_t transfer) {
    CS_Lock(&n->header.lock);
    n->streamFormat = transfer;
    CS_Unlock(&n->header.lock);
    QonStart2State s2{};
    const bool up = QonClient_Start2(n->client, transfer, &s2) && s2.result == 0;
    CS_Lock(&n->header.lock);
    if (!up && n->streamFormat == transfer) n->streamFormat = 0;
    CS_Unlock(&n->header.lock);
    return up;
}

int NetGrab_StartStream(Imbrexor* g, uint32_t format, const zet_rect* crop) {
    NetGrab* n = AsNet(g);
    if (!n || n->noStreaming) return 0;
    const zet_rect rect = crop ? *crop : zet_rect{};
    const uint32_t transfer = TransferFormat(format, false);
    CS_Lock(&n->opLock);
    CS_Lock(&n->header.lock);
    FreeQueuedFrames(n);
    n->requestedFormat = zetcom_format_id(format);
    QonClient* c = n->client;
    if (n->streamFormat != transfer) {
        const bool running = n->streamFormat != 0;
        n->streamFormat = 0;
        CS_Unlock(&n->header.lock);
        if (running) QonClient_StopAsync(c, nullptr, nullptr);
        const bool up = StartTransfer(n, transfer);
        if (up) QonClient_SetCrop(c, &rect);
        CS_Lock(&n->header.lock);
        if (up) n->state |= NET_CAPTURE_STARTED;
    } else {
        CS_Unlock(&n->header.lock);
        QonClient_SetCrop(c, &rect);
        CS_Lock(&n->header.lock);
    }
    n->streamCrop = rect;
    const bool streaming = n->streamFormat == transfer;
    CS_Unlock(&n->header.lock);
    CS_Unlock(&n->opLock);
    return streaming ? 1 : 0;
}

void NetGrab_SetVideoCB(Imbrexor* g, const ImbrexVideoCB* callbacks, void* context) {
    NetGrab* n = AsNet(g);
    if (!n) return;
    CS_Lock(&n->header.lock);
    n->video = callbacks ? *callbacks : ImbrexVideoCB{};
    n->videoContext = callbacks ? context : nullptr;
    CS_Unlock(&n->header.lock);
}

void NetGrab_Stop(Imbrexor* g) {
    NetGrab* n = AsNet(g);
    if (!n) return;
    CS_Lock(&n->opLock);
    CS_Lock(&n->header.lock);
    n->state &= ~NET_CAPTURE_STARTED;
    const bool running = n->streamFormat != 0;
    n->streamFormat = 0;
    FreeQueuedFrames(n);
    CS_Unlock(&n->header.lock);
    // Sent without the header lock: the receive thread may need it to drain
    // frames the grabber is still sending.
    if (running) QonClient_StopAsync(n->client, nullptr, nullptr);
    CS_Unlock(&n->opLock);
}

void NetGrab_DoFlip(uint8_t* pixels, uint32_t stride, uint32_t rows) {
    for (uint32_t i = 0; i < rows / 2; i++) {
        auto* a = reinterpret_cast<uint32_t*>(pixels + size_t(i) * stride);
        auto* b = reinterpret_cast<uint32_t*>(pixels + size_t(rows - 1 - i) * stride);
        std::swap_ranges(a, a + stride / 4, b);
    }
}

// Turns the frame upside down when the layout allows it; false leaves it as it is.
bool FlipFrame(NetGrabFrame* f) {
    const uint32_t id = zetcom_format_id(f->head.format);
    const int32_t w = f->head.crop.width, h = f->head.crop.height;
    auto* p = static_cast<uint8_t*>(f->head.buffer);
    if (!p || w <= 0 || h <= 0 || zetcom_format_is_compressed(id)) return false;
    const uint64_t pixels = uint64_t(w) * uint64_t(h);
    if (id == ZetFormat_YV12 || id == ZetFormat_I420) {
        if (w % 4 || h % 2 || pixels * 3 / 2 > f->head.buffer_len) return false;
        NetGrab_DoFlip(p, uint32_t(w), uint32_t(h));
        NetGrab_DoFlip(p + pixels, uint32_t(w / 2), uint32_t(h / 2));
        NetGrab_DoFlip(p + pixels * 5 / 4, uint32_t(w / 2), uint32_t(h / 2));
        return true;
    }
    if (id == ZetFormat_NV12) {
        if (w % 4 || h % 2 || pixels * 3 / 2 > f->head.buffer_len) return false;
        NetGrab_DoFlip(p, uint32_t(w), uint32_t(h));
        NetGrab_DoFlip(p + pixels, uint32_t(w), uint32_t(h / 2));
        return true;
    }
    const int32_t bits = zetcom_format_bpp(id);
    const uint64_t stride = uint64_t(w) * uint64_t(bits > 0 ? bits : 0) / 8;
    if (stride == 0 || stride % 4 || stride * uint64_t(h) > f->head.buffer_len) return false;
    NetGrab_DoFlip(p, uint32_t(stride), uint32_t(h));
    return true;
}

// Gives the frame a new buffer from the memory callbacks, releasing the old one.
void TakeBuffer(NetGrabFrame* f, void* buffer, uint32_t size, const ImbrexMemCallbacks& mem, void* context) {
    ReleaseBuffer(f);
    f->head.buffer = buffer;
    f->head.buffer_len = size;
    f->freeRec = {mem.freeFn, mem.freeSizedFn};
    f->context = context;
    f->size = size;
}

// A quarter turn of the frame's picture into a new buffer of the same size.
bool TurnQuarter(NetGrabFrame* f, uint32_t rotation, const ImbrexMemCallbacks& mem, void* context) {
    const uint32_t bytes = Imbrex_DefaultMemSize(nullptr, f->head.crop.width, f->head.crop.height, f->head.format);
    void* turned = AllocFrom(mem, context, bytes);
    if (!turned) return false;
    ioctl_grabframe2 dst = f->head;
    dst.buffer = turned;
    dst.buffer_len = bytes;
    if (!zetcom_rotate90_ext(&dst, &f->head, rotation == 2)) {
        FreeTo(mem, context, turned, bytes);
        return false;
    }
    TakeBuffer(f, turned, bytes, mem, context);
    f->head.format = dst.format;
    f->head.crop.width = dst.crop.width;
    f->head.crop.height = dst.crop.height;
    f->head.image_len = bytes;
    return true;
}

bool Turn(NetGrabFrame* f, uint32_t rotation, const ImbrexMemCallbacks& mem, void* context) {
    if (rotation == 0) return true;
    if (rotation == 3) return zetcom_rotate180_ext(&f->head);
    return TurnQuarter(f, rotation, mem, context);
}

// Finishes a streamed frame for the caller's format word and rectangle. On
// failure the frame is freed and NULL returned.
ioctl_grabframe2* FinishFrame(NetGrab* n, NetGrabFrame* f, uint32_t format, const zet_rect& r) {
    if (f->head.result != ZET_FRAME_OK) {
        f->head.format = format;
        return &f->head;
    }
    const uint32_t id = zetcom_format_id(format);
    // Row order is turned once, at the end, after any rotation.
    if (zetcom_format_id(f->head.format) != id && !Imbrex_ConvertFrame(&f->head, format & ~ZetFormat_BottomUp)) {
        NetGrab_FreeFrameEntry(&f->link, nullptr);
        return nullptr;
    }
    f->head.format = format;
    if (!zetcom_format_is_compressed(id)) {
        CS_Lock(&n->header.lock);
        const ImbrexMemCallbacks mem = n->mem;
        void* context = n->memContext;
        CS_Unlock(&n->header.lock);
        const uint32_t rotation = zetcom_format_rotation(format);
        ioctl_grabframe2& h = f->head;
        bool ok = true;
        if (zetcom_format_scale(format)) {
            const bool sized = r.width > 0 && r.height > 0;
            if (r.x != 0 || r.y != 0) {
                ok = false;
            } else if (sized && (r.width != h.crop.width || r.height != h.crop.height)) {
                const uint32_t bytes = Imbrex_DefaultMemSize(nullptr, r.width, r.height, format);
                void* out = AllocFrom(mem, context, bytes);
                zetcom_image src{static_cast<uint8_t*>(h.buffer), h.buffer_len, h.crop.width, h.crop.height, format};
                zetcom_image dst{static_cast<uint8_t*>(out), bytes, r.width, r.height, 0};
                if (!n->scaler) n->scaler = zetcom_scaler_create();
                if (out && n->scaler && (rotation == 1 || rotation == 2)) {
                    // Scaled into the scale buffer, then turned into the new one.
                    if (n->scaleBufferSize < bytes) {
                        MEM_Free(n->scaleBuffer);
                        n->scaleBuffer = MEM_Alloc(bytes);
                        n->scaleBufferSize = n->scaleBuffer ? bytes : 0;
                    }
                    zetcom_image scaled{static_cast<uint8_t*>(n->scaleBuffer), bytes, r.width, r.height, 0};
                    ok = n->scaleBuffer && zetcom_scale(n->scaler, &src, &scaled) &&
                         zetcom_rotate90(&dst, &scaled, rotation == 2);
                } else {
                    ok = out && n->scaler && zetcom_scale(n->scaler, &src, &dst) &&
                         (rotation != 3 || zetcom_rotate180(&dst));
                }
                if (ok) {
                    TakeBuffer(f, out, bytes, mem, context);
                    h.format = dst.format;
                    h.crop.width = dst.width;
                    h.crop.height = dst.height;
                    h.image_len = bytes;
                } else if (out) {
                    FreeTo(mem, context, out, bytes);
                }
            } else {
                ok = Turn(f, rotation, mem, context);
            }
        } else if (r.x > 0 || r.y > 0 || (r.width > 0 && r.height > 0)) {
            zet_rect want = r;
            zet_rect cut{};
            ok = zetcom_crop_normalize_rect(&want, h.mode.width, h.mode.height, format) &&
                 zetcom_rect_intersect(&cut, &want, &h.crop) > 0;
            if (ok) {
                zet_rect relative{cut.x - h.crop.x, cut.y - h.crop.y, cut.width, cut.height};
                zetcom_image src{static_cast<uint8_t*>(h.buffer), h.buffer_len, h.crop.width, h.crop.height, format};
                zetcom_image dst = src;
                ok = zetcom_crop(&src, &dst, &relative);
                if (ok) {
                    h.crop = {h.crop.x + relative.x, h.crop.y + relative.y, dst.width, dst.height};
                    h.format = dst.format | (format & ZetFormat_RotateMask);
                    h.image_len = Imbrex_DefaultMemSize(nullptr, dst.width, dst.height, dst.format);
                    ok = Turn(f, rotation, mem, context);
                }
            }
        } else {
            ok = Turn(f, rotation, mem, context);
        }
        if (!ok) {
            NetGrab_FreeFrameEntry(&f->link, nullptr);
            return nullptr;
        }
    }
    f->head.format &= ~(ZetFormat_ScaleMask | ZetFormat_RotateMask | ZetFormat_BottomUp);
    if ((format & ZetFormat_BottomUp) && FlipFrame(f)) f->head.format |= ZetFormat_BottomUp;
    return &f->head;
}

// Converts a grabbed picture into another format: directly where a converter
// exists, else through BGR24, which every source the grabber may answer in
// (NV12 included) converts to and which converts to every RGB and YUV format.
bool ConvertPicture(uint8_t* dst, uint32_t dstFormat, const uint8_t* src, uint32_t srcFormat, int32_t width,
                    int32_t height) {
    if (zetcom_convert(dst, dstFormat, src, srcFormat, width, height, 0)) return true;
    const uint32_t bytes = Imbrex_DefaultMemSize(nullptr, width, height, ZetFormat_BGR24);
    auto* between = static_cast<uint8_t*>(bytes ? MEM_Alloc(bytes) : nullptr);
    bool ok = between && zetcom_convert(between, ZetFormat_BGR24, src, srcFormat, width, height, 0) &&
              zetcom_convert(dst, dstFormat, between, ZetFormat_BGR24, width, height, 0);
    MEM_Free(between);
    return ok;
}

// One grab request for the frame; the grabber crops and scales, the client turns.
ioctl_grabframe2* GrabOne(NetGrab* n, uint32_t format, const zet_rect& r) {
    auto* f = static_cast<NetGrabFrame*>(MEM_Alloc0(sizeof(NetGrabFrame)));
    if (!f) return nullptr;
    QUEUE_InitEntry(&f->link);
    const uint32_t nv12 = (format & ~ZetFormat_IdMask) | ZetFormat_NV12;
    const bool fallback = n->grabFormatFallback != 0;
    auto grab = [&](uint32_t word) {
        f->head = ioctl_grabframe2{};
        f->head.crop = r;
        f->head.format = word;
        return QonClient_GrabFrame(n->client, &f->head);
    };
    bool ok = grab(fallback ? nv12 : format);
    if (!ok && !fallback && zetcom_format_id(format) != ZetFormat_NV12) {
        ok = grab(nv12);
        if (ok) n->grabFormatFallback = 1;
    }
    if (!ok) {
        MEM_Free(f);
        return nullptr;
    }
    f->owner = n;
    f->freeRec = {NetGrab_QonClientFree, nullptr};
    f->size = f->head.buffer_len;
    const uint32_t want = zetcom_format_id(format);
    ioctl_grabframe2& h = f->head;
    // The answered rectangle is the peer's word: convert only what the image holds.
    if (zetcom_format_id(h.format) != want && h.buffer && h.result == ZET_FRAME_OK &&
        h.image_len >= Imbrex_DefaultMemSize(nullptr, h.crop.width, h.crop.height, h.format)) {
        const uint32_t bytes = Imbrex_DefaultMemSize(nullptr, h.crop.width, h.crop.height, want);
        void* out = bytes ? MEM_Alloc(bytes) : nullptr;
        if (out && ConvertPicture(static_cast<uint8_t*>(out), want, static_cast<const uint8_t*>(h.buffer), h.format,
                                  h.crop.width, h.crop.height)) {
            ReleaseBuffer(f);
            h.buffer = out;
            h.buffer_len = bytes;
            h.image_len = bytes;
            f->size = bytes;
            f->freeRec = {Imbrex_DefaultMemFree, nullptr};
            f->context = nullptr;
            h.format = (h.format & ~ZetFormat_IdMask) | want;
        } else {
            MEM_Free(out);
        }
    }
    CS_Lock(&n->header.lock);
    if (n->captureState == 1) n->captureState = 3;
    CS_Unlock(&n->header.lock);
    return &f->head;
}

ioctl_grabframe2* NetGrab_Frame(Imbrexor* g, uint32_t format, const zet_rect* crop) {
    NetGrab* n = AsNet(g);
    if (!n) return nullptr;
    const zet_rect r = crop ? *crop : zet_rect{};
    CS_Lock(&n->header.lock);
    const bool autoReconnect = (n->state & NET_AUTO_RECONNECT) != 0;
    CS_Unlock(&n->header.lock);
    if (n->disconnected.load() && !autoReconnect) return nullptr;

    CS_Lock(&n->opLock);
    CS_Lock(&n->header.lock);
    n->requestedFormat = zetcom_format_id(format);
    const bool streaming = !n->noStreaming && (n->state & NET_CAPTURE_STARTED) &&
                           !(format & ZetFormat_SingleFrame) && n->captureState == 3;
    if (streaming) {
        QonClient* c = n->client;
        const uint32_t transfer = TransferFormat(format, true);
        bool up = true;
        bool started = false;
        if (transfer != n->streamFormat) {
            EVENT_Reset(&n->frameEvent);
            const bool running = n->streamFormat != 0;
            n->streamFormat = 0;
            CS_Unlock(&n->header.lock);
            if (running) QonClient_StopAsync(c, nullptr, nullptr);
            up = StartTransfer(n, transfer);
            started = up;
            CS_Lock(&n->header.lock);
        }
        if (up) {
            const zet_rect want = zetcom_format_scale(format) ? zet_rect{} : r;
            const bool send = started || !SameRect(want, n->streamCrop);
            CS_Unlock(&n->header.lock);
            if (send) QonClient_SetCrop(c, &want);
            CS_Lock(&n->header.lock);
            n->streamFormat = transfer;
            if (started || send) EVENT_Reset(&n->frameEvent);
            n->streamCrop = want;
            if (QUEUE_IsEmpty(&n->frames)) {
                CS_Unlock(&n->header.lock);
                EVENT_TimeWait(&n->frameEvent, int32_t(n->frameWait));
                CS_Lock(&n->header.lock);
            }
            if (QEntry* e = QUEUE_RemoveHead(&n->frames)) {
                NetGrabFrame* f = AsFrame(e);
                f->head.format |= format & ZetFormat_ScaleMask;
                EVENT_Reset(&n->frameEvent);
                CS_Unlock(&n->header.lock);
                ioctl_grabframe2* done = FinishFrame(n, f, format, r);
                if (done) {
                    CS_Unlock(&n->opLock);
                    return done;
                }
                CS_Lock(&n->header.lock);
            }
        }
    }
    CS_Unlock(&n->header.lock);
    ioctl_grabframe2* frame = GrabOne(n, format, r);
    CS_Unlock(&n->opLock);
    return frame;
}

void NetGrab_Release(Imbrexor* g, ioctl_grabframe2* frame) {
    NetGrab* n = AsNet(g);
    if (!n || !frame) return;
    auto* f = reinterpret_cast<NetGrabFrame*>(frame);
    if (f->owner != n) return;
    ReleaseBuffer(f);
    f->owner = nullptr;
    f->freeRec = {};
    f->context = nullptr;
    f->size = 0;
    CS_Lock(&n->header.lock);
    CS_Unlock(&n->header.lock);
    MEM_Free(f);
}

void NetGrab_Close(Imbrexor* g) {
    NetGrab* n = AsNet(g);
    if (!n) return;
    CS_Lock(&n->opLock);
    CS_Lock(&n->header.lock);
    n->state &= ~NET_AUTO_RECONNECT;
    if (n->reconnect) {
        n->reconnect->stop.store(1);
        EVENT_Set(&n->reconnect->event);
    }
    CS_Unlock(&n->header.lock);
    QonClient_Terminate(n->client);
    CS_Unlock(&n->opLock);
}

void DestroyNet(NetGrab* n) {
    QonClient_Delete(n->client);
    CS_Lock(&n->header.lock);
    FreeQueuedFrames(n);
    CS_Unlock(&n->header.lock);
    NetGrab_FreeSpares(n);
    CS_Destroy(&n->spareLock);
    zetcom_scaler_destroy(n->scaler);
    MEM_Free(n->productName);
    MEM_Free(n->location);
    if (n->decoder) zetdec_deinit_context(n->decoder);
    MEM_Free(n->scaleBuffer);
    EVENT_Destroy(&n->frameEvent);
    CS_Destroy(&n->opLock);
    Imbrex_CommonDestroy(&n->header);
    n->~NetGrab();
    MEM_Free(n);
}

void NetGrab_Free(Imbrexor* g) {
    NetGrab* n = AsNet(g);
    if (!n) return;
    NetGrab_Stop(g);
    CS_Lock(&n->header.lock);
    n->state &= ~NET_AUTO_RECONNECT;
    ReconnectRecord* r = n->reconnect;
    n->reconnect = nullptr;
    CS_Unlock(&n->header.lock);
    StopReconnect(n, r);
    DestroyNet(n);
}

}  // namespace

ImbrexNetAudio* ImbrexNet_Audio(Imbrexor* g) {
    NetGrab* n = AsNet(g);
    if (!n) return nullptr;
    CS_Lock(&n->header.lock);
    bool audio = (n->state & NET_AUDIO) != 0;
    CS_Unlock(&n->header.lock);
    return audio ? &n->audio : nullptr;
}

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
    QonClient_Init();
    return QonFinder_Init();
}

void ImbrexNet_Deinit() {
    QonFinder_Deinit();
    QonClient_Deinit();
    Imbrex_Deinit();
}

void ImbrexNet_SetReconnectPeriod(int32_t milliseconds) {
    g_reconnectPeriod.store(milliseconds > 0 ? milliseconds : IMBREX_NET_RECONNECT_PERIOD);
}

void ImbrexNet_SetFrameWait(int32_t milliseconds) {
    g_frameWait.store(milliseconds > 0 ? milliseconds : IMBREX_NET_FRAME_WAIT);
}

void ImbrexNet_SetSearchTime(int32_t milliseconds) {
    g_searchTime.store(milliseconds > 0 ? milliseconds : IMBREX_NET_SEARCH_TIME);
}

// ---- Opening ---------------------------------------------------------------

Imbrexor* ImbrexNet_OpenAddress3(const sockaddr* address, socklen_t length) {
    if (!address || length == 0) return ImbrexNet_OpenSN(nullptr);
    if (length > socklen_t(sizeof(sockaddr_storage))) return nullptr;
    QonClient* c = QonClient_Connect2(address, length, false, &imbrexNetCallbacks, nullptr, kConnectTimeout);
    if (!c) return nullptr;
    sockaddr_storage remote{};
    socklen_t remoteLength = QonClient_GetRemoteAddr2(c, reinterpret_cast<sockaddr*>(&remote), 128);
    QonClient_SetRequestTimeout(c, kRequestTimeout);
    char serial[33] = {};
    uint32_t deviceType = 0;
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
    if (!Imbrex_CommonInit(&n->header)) {
        n->~NetGrab();
        MEM_Free(memory);
        QonClient_Delete(c);
        return nullptr;
    }
    NetGrab_UseDefaultAlloc(n);
    QUEUE_Init(&n->frames);
    CS_Init(&n->spareLock);
    CS_Init(&n->opLock);
    ImbrexNetAudio_Init(&n->audio, &n->opLock, &n->header.lock, &n->client, &n->state);
    EVENT_Init(&n->frameEvent);
    n->client = c;
    n->productName = DupString(productName);
    std::memcpy(&n->remote, &remote, remoteLength);
    n->remoteLength = remoteLength;
    n->header.kindFlags = ZET_KIND_NET;
    n->frameWait = uint32_t(g_frameWait.load());
    n->captureState = 1;
    n->decoder = zetdec_init_context();
    StrBuf text;
    STRBUF_Init(&text);
    const char* formatted = INET_FormatAddr(&text, reinterpret_cast<const sockaddr*>(&remote), remoteLength);
    n->location = DupString(formatted ? formatted : "Network");
    STRBUF_Destroy(&text);
    if (!n->productName || !n->location || !n->decoder) {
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
    if ((!caps || !id) && !ImbrexNet_IsProtected(g)) {
        Imbrex_ReleaseRef(g);
        return nullptr;
    }
    return g;
}

Imbrexor* ImbrexNet_OpenAddress(uint32_t address, uint16_t port) {
    if (address == 0) return ImbrexNet_OpenSN(nullptr);
    sockaddr_in a;
    SOCKET_InitAddrIn(&a, address, port ? port : QON_PORT);
    return ImbrexNet_OpenAddress3(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

Imbrexor* ImbrexNet_OpenLocation(const char* text) {
    uint32_t address = 0;
    uint16_t port = 0;
    if (!text || !Qon_ParseAddress(text, &address, &port) || address == 0) return nullptr;
    return ImbrexNet_OpenAddress(address, port);
}

Imbrexor* ImbrexNet_OpenSN(const char* serial) {
    QonDeviceInfo info;
    // The finder passes over replies of other serial numbers.
    if (!QonFinder_FindOne(0, 0, serial, &info, g_searchTime.load())) return nullptr;
    Imbrexor* g = ImbrexNet_OpenAddress(info.address, info.port);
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

int32_t ImbrexNet_Find(int (*callback)(Imbrexor* g, void* context), void* context, int32_t timeoutMs) {
    FindState s{callback, context, 0};
    QonFinder_FindMany(0, 0, FindCallback, &s, timeoutMs);
    return s.handed;
}

// ---- Authentication and status ---------------------------------------------

int ImbrexNet_Auth(Imbrexor* g, ImbrexAuthProc callback, void* context) {
    NetGrab* n = AsNet(g);
    if (!n) return IMBREX_AUTH_FAILED;
    CS_Lock(&n->opLock);
    int r = NetGrab_Auth(n, callback, context);
    CS_Unlock(&n->opLock);
    return r;
}

int ImbrexNet_Auth2(Imbrexor* g, const char* user, const char* password) {
    AuthProcState s{user, password, 0};
    int r = ImbrexNet_Auth(g, Imbrex_AuthProc, &s);
    return r == IMBREX_AUTH_GIVEN_UP ? IMBREX_AUTH_REFUSED : r;
}

int ImbrexNet_IsProtected(Imbrexor* g) {
    NetGrab* n = AsNet(g);
    if (!n) return 0;
    CS_Lock(&n->opLock);
    int r = 0;
    uint32_t session = 0;
    if (!(n->helloFlags & QON_HELLO_NO_PASSWORD) && QonClient_GetSessionState(n->client, &session) &&
        session == QON_SESSION_LOGIN_REQUIRED)
        r = 1;
    CS_Unlock(&n->opLock);
    return r;
}

int ImbrexNet_HasPassword(Imbrexor* g) {
    NetGrab* n = AsNet(g);
    return n && !(n->helloFlags & QON_HELLO_NO_PASSWORD) ? 1 : 0;
}

int ImbrexNet_IsAlive(Imbrexor* g) {
    NetGrab* n = AsNet(g);
    if (!n) return 0;
    CS_Lock(&n->header.lock);
    bool autoReconnect = (n->state & NET_AUTO_RECONNECT) != 0;
    CS_Unlock(&n->header.lock);
    if (autoReconnect) return 1;
    return Forward(g, [](QonClient* c) { return QonClient_Nop(c); });
}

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

int ImbrexNet_SetAutoReconnect(Imbrexor* g, int on) {
    NetGrab* n = AsNet(g);
    if (!n) return 0;
    ReconnectRecord* r = nullptr;
    CS_Lock(&n->header.lock);
    if (on) {
        n->state |= NET_AUTO_RECONNECT;
    } else {
        n->state &= ~NET_AUTO_RECONNECT;
        r = n->reconnect;
        n->reconnect = nullptr;
    }
    CS_Unlock(&n->header.lock);
    StopReconnect(n, r);
    return 1;
}

void ImbrexNet_RegisterNetCB(Imbrexor* g, const ImbrexNetCB* callbacks, void* context) {
    NetGrab* n = AsNet(g);
    if (!n) return;
    CS_Lock(&n->header.lock);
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
    char* copy = DupString(text);
    QonClient_Free(text);
    return copy;
}

int ImbrexNet_SetDescription(Imbrexor* g, const char* text) {
    return Forward(g, [&](QonClient* c) { return QonClient_SetDescription(c, text); });
}
