// Discovery of network grabbers: request and reply datagrams, the finder
// with its control socket that wakes a waiting search, blocking,
// asynchronous and unicast searches, and de-duplication of replies.
#include "grabber/qon_finder.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "tobra/s_lib.h"
#include "tobra/s_mem.h"
#include "tobra/s_random.h"
#include "tobra/s_socket.h"
#include "tobra/s_thread.h"
#include "tobra/s_vector.h"


// Finds grabbers by sending request datagrams and collecting the replies that echo the search's
// random cookie. Setup opens the sockets and fills this record, Loop alternates SendRequests with
// WaitOnce, and WaitOnce passes valid replies to Record, which drops duplicates, asks the callback
// and stores a copy. Blocking searches keep the record on the stack and run in the caller's
// thread; asynchronous ones allocate it and run Loop on their own thread until FindDone joins and
// frees it. The stop flag is what ends a search early, from inside or outside. QonFinder_GetInfo
// queries one address without a finder.
struct _QonFinder {
    int control;         // UDP on 127.0.0.1, only wakes the search
    int sockets[1];      // request sockets; replies arrive on them
    int socketCount;
    uint32_t unicast;    // 0 = none
    // Drawn once in Setup and sent in each request of the search, so late replies to earlier
    // repeats still match.
    uint32_t cookie;
    uint32_t selector;
    uint32_t deviceType;
    // Zero-padded, but without a terminating NUL when the name fills the whole field.
    char name[QON_DISCOVERY_NAME_SIZE];
    // Owns the distinct replies. The searching thread changes it without a lock, so others must
    // wait until that thread is joined.
    Vector* results;
    QonFinderCallback callback;
    void* context;
    ThreadId thread;
    bool threadRunning;
    // Atomic because FindStop sets it from another thread, while the search itself sets it on a
    // callback's refusal or an error.
    std::atomic<int> stop;
};

namespace {

// A running search reads these three again at every send, so a change takes effect from its next
// request on.
std::atomic<uint32_t> g_broadcast{QON_DISCOVERY_BROADCAST};
std::atomic<uint16_t> g_port{QON_DISCOVERY_PORT};
std::atomic<int32_t> g_repeatMs{QON_DISCOVERY_REPEAT_MS};

// The steady clock keeps deadlines right when the system time is changed during a search.
int64_t MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Most significant byte first: 258 is written as 00 00 01 02.
void PutU32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

uint32_t GetU32(const uint8_t* p) {
    // Each byte is widened before the shift; a promoted int would overflow its sign bit for a
    // first byte of 0x80 or more.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint16_t GetU16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

uint32_t DrawCookie() { return uint32_t(RANDOM_NextI32(RANDOM_GetRandom())); }

// Compares whole records, padding included, which works because ParseReply zeroes the record and
// Record copies it with memcpy. The address counts too, so one grabber replying from two addresses
// gives two results.
bool InfoEquals(const void* a, const void* b) { return std::memcmp(a, b, sizeof(QonDeviceInfo)) == 0; }

void InfoFree(void* e) { MEM_Free(e); }

// A UDP socket bound to any address and port 0 with broadcasting allowed.
bool CreateRequestSocket(int* sock) {
    if (!SOCKET_Create(SOCK_DGRAM, 0, 0, sock)) return false;
    int on = 1;
    // Without this option the system refuses a send to a broadcast address.
    setsockopt(*sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    return true;
}

// Resets the count and the control descriptor, so a second call closes nothing twice.
void CloseSockets(QonFinder* f) {
    for (int i = 0; i < f->socketCount; i++) SOCKET_Close(f->sockets[i]);
    f->socketCount = 0;
    if (f->control >= 0) SOCKET_Close(f->control);
    f->control = -1;
}

// Leaves nothing to release when it fails, so callers simply return. The unicast address is
// cleared here and has to be set afterwards.
bool Setup(QonFinder* f, uint32_t selector, uint32_t deviceType, const char* name, QonFinderCallback callback,
           void* context) {
    f->control = -1;
    f->socketCount = 0;
    f->unicast = 0;
    f->threadRunning = false;
    f->stop.store(0);
    std::memset(f->name, 0, sizeof f->name);
    f->results = VECTOR_Create(4, InfoEquals, InfoFree);
    if (!f->results) return false;
    if (!SOCKET_Create(SOCK_DGRAM, 0x7F000001u, 0, &f->control)) {
        VECTOR_Delete(f->results);
        f->results = nullptr;
        return false;
    }
    int sock = -1;
    if (CreateRequestSocket(&sock)) f->sockets[f->socketCount++] = sock;
    // A search needs at least one request socket; without one the control socket and the vector
    // are released again.
    if (f->socketCount == 0) {
        CloseSockets(f);
        VECTOR_Delete(f->results);
        f->results = nullptr;
        return false;
    }
    if (name) std::memcpy(f->name, name, strnlen(name, sizeof f->name));
    f->cookie = DrawCookie();
    f->selector = selector;
    f->deviceType = deviceType;
    f->callback = callback;
    f->context = context;
    return true;
}

// The search thread must have ended before this, since it uses both the sockets and the results.
void Teardown(QonFinder* f) {
    CloseSockets(f);
    VECTOR_Delete(f->results);
    f->results = nullptr;
}

bool SendRequest(QonFinder* f, uint32_t address) {
    uint8_t request[QON_DISCOVERY_REQUEST_SIZE];
    // One byte longer than the field, so that a name filling the field still ends in NUL for
    // BuildRequest.
    char name[QON_DISCOVERY_NAME_SIZE + 1] = {};
    std::memcpy(name, f->name, QON_DISCOVERY_NAME_SIZE);
    QonFinder_BuildRequest(request, f->cookie, f->selector, f->deviceType, name);
    sockaddr_in to;
    SOCKET_InitAddrIn(&to, address, g_port.load());
    bool sent = false;
    for (int i = 0; i < f->socketCount; i++) {
        ssize_t n = sendto(f->sockets[i], request, sizeof request, MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to);
        // One socket that took the whole datagram is enough for success.
        if (n == ssize_t(sizeof request)) sent = true;
    }
    return sent;
}

bool SendRequests(QonFinder* f) {
    uint32_t broadcast = g_broadcast.load();
    bool sent = false;
    if (f->unicast != 0) sent = SendRequest(f, f->unicast);
    // The broadcast goes out in addition to the unicast request, unless both addresses are equal,
    // which would send it twice. SendRequest stands before the "or" so that an earlier success
    // does not skip it.
    if (f->unicast != broadcast) sent = SendRequest(f, broadcast) || sent;
    return sent;
}

// Handles one valid reply; true when the search goes on.
bool Record(QonFinder* f, const QonDeviceInfo& info) {
    if (f->stop.load()) return false;
    // Repeated requests bring repeated replies; a known one keeps the search going without calling
    // the callback again.
    if (VECTOR_IndexOf(f->results, &info) >= 0) return true;
    // A reply on which the callback returns 0 ends the search and is not stored, so it is missing
    // from the count of FindMany.
    if (f->callback && f->callback(&info, f->context) == 0) {
        f->stop.store(1);
        return false;
    }
    auto* copy = static_cast<QonDeviceInfo*>(MEM_Alloc(sizeof info));
    // The vector holds the pointer, so the copy can be filled after it was added; if adding fails,
    // the block is still ours to free.
    if (!copy || !VECTOR_Add(f->results, copy)) {
        MEM_Free(copy);
        f->stop.store(1);
        return false;
    }
    std::memcpy(copy, &info, sizeof info);
    return true;
}

// Waits once and takes at most one datagram from each request socket; further ones stay queued and
// make the next poll return at once. The array has room for one request socket plus the control
// socket, so it must grow with the sockets field.
void WaitOnce(QonFinder* f, int32_t ms) {
    pollfd fds[2];
    int n = 0;
    for (int i = 0; i < f->socketCount; i++) fds[n++] = {f->sockets[i], POLLIN, 0};
    // The wake datagram is never read: its arrival ends the poll, and the caller then sees the
    // stop flag that was set before it.
    fds[n++] = {f->control, POLLIN, 0};
    // A negative time would make poll wait without limit, so it becomes 0.
    int r = poll(fds, nfds_t(n), ms < 0 ? 0 : ms);
    if (r <= 0) return;
    for (int i = 0; i < f->socketCount; i++) {
        if (fds[i].revents & POLLIN) {
            uint8_t reply[QON_DISCOVERY_REPLY_SIZE];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            // MSG_TRUNC returns the datagram's real length even when it exceeds the buffer, hence
            // the clamp before parsing.
            ssize_t got = recvfrom(f->sockets[i], reply, sizeof reply, MSG_TRUNC,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got < 0) {
                // An interruption or a datagram that vanished after poll is harmless; other errors
                // end the search.
                if (errno == EINTR || errno == EAGAIN) continue;
                f->stop.store(1);
                continue;
            }
            uint32_t cookie = 0;
            QonDeviceInfo info;
            size_t length = size_t(got) > sizeof reply ? sizeof reply : size_t(got);
            if (!QonFinder_ParseReply(reply, length, ntohl(from.sin_addr.s_addr), &cookie, &info)) continue;
            if (cookie != f->cookie) continue;
            // Device type 0 accepts every type.
            if (f->deviceType != 0 && uint32_t(info.deviceType) != f->deviceType) continue;
            if (!Record(f, info)) return;
        } else if (fds[i].revents & (POLLERR | POLLNVAL)) {
            f->stop.store(1);
        }
    }
}

// Repeats the requests every period until the stop flag, a failed send or
// the time-out (none when 0 or less).
void Loop(QonFinder* f, int32_t timeoutMs) {
    int64_t now = MonotonicMs();
    int64_t deadline = timeoutMs > 0 ? now + timeoutMs : 0;
    int64_t nextSend = now;
    while (!f->stop.load()) {
        now = MonotonicMs();
        if (deadline && now >= deadline) break;
        if (now >= nextSend) {
            if (!SendRequests(f)) break;
            nextSend = now + g_repeatMs.load();
        }
        int64_t until = nextSend;
        if (deadline && deadline < until) until = deadline;
        WaitOnce(f, int32_t(until - now));
    }
}

struct FindOneState {
    const char* name;
    QonDeviceInfo* out;
    bool found;
};

int FindOneCallback(const QonDeviceInfo* info, void* context) {
    auto* s = static_cast<FindOneState*>(context);
    // A reply of another grabber than the one asked for is passed over.
    if (s->name && s->name[0] && std::strncmp(info->name, s->name, QON_DISCOVERY_NAME_SIZE) != 0) return 1;
    if (s->out) *s->out = *info;
    s->found = true;
    return 0;
}

void FinderThread(void* arg) {
    auto* f = static_cast<QonFinder*>(arg);
    Loop(f, 0);
}

}  // namespace

void QonFinder_SetBroadcast(uint32_t address, uint16_t port) {
    g_broadcast.store(address);
    g_port.store(port);
}


// Zero or less restores the default period.
void QonFinder_SetRepeatPeriod(int32_t milliseconds) {
    g_repeatMs.store(milliseconds > 0 ? milliseconds : QON_DISCOVERY_REPEAT_MS);
}

void QonFinder_BuildRequest(uint8_t out[QON_DISCOVERY_REQUEST_SIZE], uint32_t cookie, uint32_t selector,
                            uint32_t deviceType, const char* name) {
    std::memset(out, 0, QON_DISCOVERY_REQUEST_SIZE);
    out[0] = QON_DISCOVERY_REQUEST;
    PutU32(out + 1, cookie);
    PutU32(out + 5, selector);
    PutU32(out + 9, deviceType);
    // A longer name is cut and then has no NUL; a shorter one is padded by the zeros set above.
    if (name) std::memcpy(out + 13, name, strnlen(name, QON_DISCOVERY_NAME_SIZE));
}

// Leaves both outputs untouched when it returns false; bytes beyond the reply size are ignored.
// The name starts at byte 13 and the version at 45, which gives the name 32 bytes. The cookie is
// only handed out, and checking it is the caller's part.
bool QonFinder_ParseReply(const void* data, size_t length, uint32_t senderAddress, uint32_t* cookie,
                          QonDeviceInfo* info) {
    auto* p = static_cast<const uint8_t*>(data);
    if (!p || length < QON_DISCOVERY_REPLY_SIZE || p[0] != QON_DISCOVERY_REPLY) return false;
    std::memset(info, 0, sizeof *info);
    if (cookie) *cookie = GetU32(p + 1);
    info->address = senderAddress;
    info->deviceType = int32_t(GetU32(p + 5));
    info->reserved = int32_t(GetU32(p + 9));
    std::memcpy(info->name, p + 13, QON_DISCOVERY_NAME_SIZE);
    info->name[QON_DISCOVERY_NAME_SIZE] = '\0';
    // Bytes after the first NUL are dropped so that equal names compare equal.
    size_t n = std::strlen(info->name);
    std::memset(info->name + n, 0, sizeof info->name - n);
    info->version[0] = GetU16(p + 45);
    info->version[1] = GetU16(p + 47);
    info->version[2] = GetU16(p + 49);
    info->port = GetU16(p + 51);
    info->extra = GetU16(p + 53);
    return true;
}

bool QonFinder_Init() {
    TOBRA_Init();
    return true;
}

void QonFinder_Deinit() { TOBRA_Shutdown(); }

// Sends its requests once and does not repeat them, unlike the searches that use Loop. With a
// time-out of 0 or less it returns false without waiting for a reply. The output record is written
// only when a grabber was found.
bool QonFinder_FindOne(uint32_t selector, uint32_t deviceType, const char* name, QonDeviceInfo* info,
                       int32_t timeoutMs) {
    FindOneState state{name, info, false};
    QonFinder f;
    if (!Setup(&f, selector, deviceType, name, FindOneCallback, &state)) return false;
    if (SendRequests(&f) && timeoutMs > 0) {
        int64_t deadline = MonotonicMs() + timeoutMs;
        while (!state.found && !f.stop.load()) {
            int64_t left = deadline - MonotonicMs();
            if (left <= 0) break;
            WaitOnce(&f, int32_t(left));
        }
    }
    Teardown(&f);
    return state.found;
}

// With a time-out of 0 or less the search has no deadline and runs until the callback returns 0 or
// an error stops it.
int32_t QonFinder_FindMany(uint32_t selector, uint32_t deviceType, QonFinderCallback callback, void* context,
                           int32_t timeoutMs) {
    QonFinder f;
    if (!Setup(&f, selector, deviceType, nullptr, callback, context)) return 0;
    Loop(&f, timeoutMs);
    int32_t count = VECTOR_Size(f.results);
    Teardown(&f);
    return count;
}

// Returns one block: a 4-byte count in host order, then the records back to back, record i at 4 +
// i * sizeof(QonDeviceInfo). NULL stands for no result as well as for a failure. The caller
// releases the block with QonFinder_FreeResults.
void* QonFinder_Find(uint32_t selector, uint32_t deviceType, const char* name, int32_t timeoutMs) {
    QonFinder f;
    if (!Setup(&f, selector, deviceType, name, nullptr, nullptr)) return nullptr;
    // No callback can end this search, so a caller who wants it to end by time must pass a
    // positive time-out.
    Loop(&f, timeoutMs < 0 ? 0 : timeoutMs);
    int32_t count = VECTOR_Size(f.results);
    uint8_t* block = nullptr;
    if (count > 0) {
        block = static_cast<uint8_t*>(MEM_Alloc(4 + size_t(count) * sizeof(QonDeviceInfo)));
        if (block) {
            uint32_t n = uint32_t(count);
            std::memcpy(block, &n, 4);
            for (int32_t i = 0; i < count; i++)
                std::memcpy(block + 4 + size_t(i) * sizeof(QonDeviceInfo), VECTOR_Get(f.results, i),
                            sizeof(QonDeviceInfo));
        }
    }
    Teardown(&f);
    return block;
}

void QonFinder_FreeResults(void* results) { MEM_Free(results); }

QonFinder* QonFinder_FindAsync(uint32_t selector, uint32_t deviceType, const char* name,
                               QonFinderCallback callback, void* context) {
    return QonFinder_FindAsyncIP(selector, deviceType, name, callback, 0, context);
}

// The callback runs on the search thread, so its context must stay valid until FindDone returns.
// Address 0 means broadcast only.
QonFinder* QonFinder_FindAsyncIP(uint32_t selector, uint32_t deviceType, const char* name,
                                 QonFinderCallback callback, uint32_t address, void* context) {
    void* memory = MEM_Alloc0(sizeof(QonFinder));
    if (!memory) return nullptr;
    auto* f = new (memory) QonFinder;
    if (!Setup(f, selector, deviceType, name, callback, context)) {
        f->~QonFinder();
        MEM_Free(memory);
        return nullptr;
    }
    // Has to come after Setup, which clears it, and before the thread starts, which reads it for
    // its first request.
    f->unicast = address;
    if (!THREAD_Create(&f->thread, FinderThread, f)) {
        Teardown(f);
        f->~QonFinder();
        MEM_Free(memory);
        return nullptr;
    }
    f->threadRunning = true;
    return f;
}

// Only signals: the callback may still be running when this returns. The finder stays allocated
// and needs FindDone.
void QonFinder_FindStop(QonFinder* finder) {
    if (!finder) return;
    // Set before the wake datagram, or the search could wake, find no stop and wait again. If
    // waking fails, the flag is still seen when the current wait runs out.
    finder->stop.store(1);
    sockaddr_in self{};
    socklen_t length = sizeof self;
    if (getsockname(finder->control, reinterpret_cast<sockaddr*>(&self), &length) != 0) return;
    if (self.sin_addr.s_addr == 0) self.sin_addr.s_addr = htonl(0x7F000001u);
    uint8_t wake = 0xFF;
    // The control socket sends to its own bound address, which makes it readable in the search's
    // poll.
    sendto(finder->control, &wake, 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&self), sizeof self);
}

// Needed even when the search ended by itself, to join the thread and free the memory. It must not
// be called from the callback, because it would wait for the very thread it runs on.
void QonFinder_FindDone(QonFinder* finder) {
    if (!finder) return;
    if (finder->threadRunning) {
        QonFinder_FindStop(finder);
        THREAD_Join(finder->thread);
        finder->threadRunning = false;
    }
    Teardown(finder);
    finder->~QonFinder();
    MEM_Free(finder);
}

bool QonFinder_GetInfo(uint32_t address, QonDeviceInfo* info, int32_t timeoutMs) {
    QonDeviceInfo scratch;
    if (!info) info = &scratch;
    std::memset(info, 0, sizeof *info);
    int sock = -1;
    if (!SOCKET_Create(SOCK_DGRAM, 0, 0, &sock)) return false;
    uint32_t cookie = DrawCookie();
    uint8_t request[QON_DISCOVERY_REQUEST_SIZE];
    QonFinder_BuildRequest(request, cookie, 0, 0, nullptr);
    sockaddr_in to;
    SOCKET_InitAddrIn(&to, address, g_port.load());
    bool ok = false;
    ssize_t n = sendto(sock, request, sizeof request, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (n == ssize_t(sizeof request)) {
        int64_t deadline = MonotonicMs() + (timeoutMs > 0 ? timeoutMs : 0);
        // Foreign or malformed datagrams are passed over until the time is up.
        while (!ok) {
            int64_t left = deadline - MonotonicMs();
            // Zero is let through, so a time-out of 0 still polls once for a reply that is already
            // there.
            if (left < 0) break;
            pollfd p{sock, POLLIN, 0};
            if (poll(&p, 1, int(left)) <= 0) break;
            uint8_t reply[QON_DISCOVERY_REPLY_SIZE];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            ssize_t got = recvfrom(sock, reply, sizeof reply, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (got < 0) break;
            uint32_t replyCookie = 0;
            size_t length = size_t(got) > sizeof reply ? sizeof reply : size_t(got);
            if (QonFinder_ParseReply(reply, length, ntohl(from.sin_addr.s_addr), &replyCookie, info) &&
                replyCookie == cookie)
                ok = true;
            else
                std::memset(info, 0, sizeof *info);
        }
    }
    SOCKET_Close(sock);
    return ok;
}
