// Network transport, login and reconnection: the challenge login with the
// caller's credentials callback, the protection checks, the handling of a
// lost connection, and the reconnect thread that connects again every
// period, logs in with the kept credentials and restores stream and audio.
#include <atomic>
#include <cstring>
#include <new>

#include "grabber/imbrex_net_internal.h"
#include "tobra/s_mem.h"

namespace {

std::atomic<int32_t> g_reconnectPeriod{IMBREX_NET_RECONNECT_PERIOD};

QonClient* ConnectTo(NetGrab* n) {
    return QonClient_Connect2(reinterpret_cast<const sockaddr*>(&n->remote), n->remoteLength, false,
                              &imbrexNetCallbacks, n, NET_CONNECT_TIMEOUT);
}

enum class Attempt { Connected, Retry, Refused };

// Connects and checks that the same grabber answers; logs in again with the
// kept credentials. Runs without the operation lock.
Attempt TryReconnect(NetGrab* n, QonClient** out, const char* serial, bool loggedIn, const char* user,
                     const uint8_t* digest) {
    *out = nullptr;
    QonClient* c = ConnectTo(n);
    if (!c) return Attempt::Retry;
    QonClient_SetRequestTimeout(c, NET_REQUEST_TIMEOUT);
    char sn[33] = {};
    if (!QonClient_GetSerialNumber(c, sn) || std::strncmp(sn, serial, 31) != 0) {
        QonClient_Delete(c);
        return Attempt::Retry;
    }
    if (loggedIn) {
        QonCredentials credentials{user, reinterpret_cast<const char*>(digest), 1};
        int result = QonClient_Login(c, &credentials, NET_LOGIN_TIMEOUT);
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

// ---- Authentication --------------------------------------------------------

// Operation lock held.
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
            result = QonClient_Login(n->client, &credentials, NET_LOGIN_TIMEOUT);
        } else {
            QonCredentials credentials{nullptr, nullptr, 0};
            result = QonClient_Login(n->client, &credentials, NET_LOGIN_TIMEOUT);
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

}  // namespace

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

// ---- Disconnection (receive thread) ------------------------------------------

void NetGrabClient_Disconnect(QonClient* c) {
    auto* n = static_cast<NetGrab*>(QonClient_Param(c));
    if (!n) return;
    int reconnecting = 0;
    CS_Lock(&n->header.lock);
    n->disconnected.store(1);
    if (c != n->client) {
        // A connection of a reconnection round that failed: the reconnect
        // thread sees the flag and does not make it current. The owner heard
        // of the loss when it happened and the rounds go on: nothing to tell.
        CS_Unlock(&n->header.lock);
        return;
    }
    n->captureState = 0;
    if (n->state & NET_AUTO_RECONNECT) {
        if (!n->reconnect) {
            void* memory = MEM_Alloc0(sizeof(ReconnectRecord));
            if (memory) {
                auto* r = new (memory) ReconnectRecord;
                r->grab = n;
                r->stop.store(0);
                EVENT_Init(&r->event);
                if (THREAD_Create(&r->thread, NetGrab_ReconnectThread, r)) {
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
    EVENT_Set(&n->frameEvent);
    if (n->net.disconnected) n->net.disconnected(n->netContext, reconnecting);
    CS_Unlock(&n->header.lock);
}

// ---- Reconnection ----------------------------------------------------------

namespace {

// Makes the new connection of a reconnection round current and restores
// what ran on the lost one; operation lock held. False, with nothing changed,
// when the new connection was lost meanwhile: its loss set the disconnected
// flag under the header lock, so it is seen here, and a dead connection is
// never made current (nothing would start another round for it).
bool MakeCurrent(NetGrab* n, QonClient* c) {
    QonVideoState vs{};
    bool haveMode = QonClient_GetVideoMode(c, &vs);
    CS_Lock(&n->header.lock);
    if (n->disconnected.load()) {
        CS_Unlock(&n->header.lock);
        return false;
    }
    QonClient* old = n->client;
    n->client = c;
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
    return true;
}

}  // namespace

void NetGrab_ReconnectThread(void* arg) {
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
            if (MakeCurrent(n, c)) continue;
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

void NetGrab_StopReconnect(NetGrab* n, ReconnectRecord* r) {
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
    NetGrab_StopReconnect(n, r);
    return 1;
}

void ImbrexNet_SetReconnectPeriod(int32_t milliseconds) {
    g_reconnectPeriod.store(milliseconds > 0 ? milliseconds : IMBREX_NET_RECONNECT_PERIOD);
}
