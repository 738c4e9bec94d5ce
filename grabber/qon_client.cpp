// Qon client: connection set-up (plain or compressed), the receive thread
// and its handlers for the grabber's own requests, the pending-request
// table, the challenge login, the process's keep-alive thread, and the
// request functions that build payloads and decode their answers.
#include "grabber/qon_client.h"
#include "grabber/qon_client_internal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "common/shared/zetcom_format.h"
#include "grabber/imbrex_finish.h"
#include "tobra/s_event.h"
#include "tobra/s_file.h"
#include "tobra/s_hash.h"
#include "tobra/s_md5.h"
#include "tobra/s_mem.h"
#include "tobra/s_mutex.h"
#include "tobra/s_print.h"
#include "tobra/s_queue.h"
#include "tobra/s_socket.h"
#include "tobra/s_thread.h"
#include "tobra/s_vector.h"

using namespace qon_client_internal;



namespace qon_client_internal {

// The module state that the connections of the process share. startCount changes under
// globalsGuard(); the list and the keep-alive fields change under mutex, which itself exists only
// between the first QonClient_Init and the last QonClient_Deinit.
struct QonClientGlobals {
    int32_t startCount = 0;
    Mutex mutex;
    Queue connections;
    ThreadId keepAliveThread{};
    Event* keepAliveStop = nullptr;  // stop event of the running keep-alive thread, NULL when none runs
};

QonClientGlobals qonClientGlobals;
// Guards the creation and destruction of the module mutex, which cannot guard its own life. A
// function-local static is built on first use, so the order of static initialisation does not
// matter.
std::mutex* globalsGuard() {
    static std::mutex m;
    return &m;
}
// Atomic because the keep-alive thread reads it without a lock while QonClient_SetKeepAlivePeriod
// may be storing a new value.
std::atomic<int32_t> qonKeepAlivePeriod{QON_KEEP_ALIVE_PERIOD};

struct QonSockOpt {
    const char* name;
    int level;
    int option;
    int value;
};
const QonSockOpt qonSockOpts[] = {{"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 1}};

// The sequence number itself becomes the key, so nothing is allocated for it and the pending table
// is created with a procedure that frees nothing.
HashKey seqKey(uint32_t sequence) { return reinterpret_cast<HashKey>(static_cast<uintptr_t>(sequence)); }

// Goes back from the list link inside a connection to the connection itself, by subtracting the
// link's offset. Give it only entries of the module's connection list.
QonClient* fromLink(QEntry* e) {
    return reinterpret_cast<QonClient*>(reinterpret_cast<char*>(e) - offsetof(QonClient, listLink));
}

// A refused option is only logged; the connection is set up all the same.
void setSockOpts(int sock) {
    for (const auto& o : qonSockOpts)
        if (setsockopt(sock, o.level, o.option, &o.value, sizeof(o.value)) != 0)
            PRINT_Warning("QonClient: failed to set %s option, error %d\n", o.name, errno);
}

// Waits until the event is set (no limit), then for its setter to let go
// of the connection lock, so that the event may be destroyed.
void waitSetAndSettle(QonClient* c, Event* e) {
    while (!EVENT_State(e)) EVENT_Wait(e);
    // Handlers call EVENT_Set while they hold this lock. Getting it after the event is seen set
    // proves that the setter has left EVENT_Set, so an event on the waiter's stack is no longer in
    // use.
    CS_Lock(&c->lock);
    CS_Unlock(&c->lock);
}

// Milliseconds of the steady clock, which a change of the system time does not move. Deadlines in
// this client are values of this clock, so they can be compared only with nowMs().
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- Write stream -------------------------------------------------------------
//
// Every frame a connection sends goes through this stream (directly, or under
// the zip filter): its sends wait for room in the socket only until the
// deadline of the frame being written (the connection's writeDeadline), so a
// grabber that stops reading holds no writer, and no connection lock, past
// the time-out of the request on its way. A frame not out in time is cut
// short, and the connection is dropped (writeBy).

struct SendStream {
    // Has to stay the first member: openSendStream hands out its address as the stream, and
    // ownSend casts that address back to the SendStream.
    File file;
    int sock;
    // Points at the connection's writeDeadline instead of holding a copy, so writeBy sets a new
    // limit for each frame without reaching the stream under the zip filter. The connection must
    // outlive the stream.
    const int64_t* deadline;
};

// Declared ahead of its definition because ownSend recognises a stream by the address of this
// table, while the table needs the functions that call ownSend.
extern const FileIO SendIO;

// Gives NULL for a null stream or one with another operation table, so the functions below do not
// cast a foreign File.
SendStream* ownSend(File* f) { return f && f->io == &SendIO ? reinterpret_cast<SendStream*>(f) : nullptr; }

// Returns the bytes that left, which can be fewer than asked for. Of 100 bytes with room for 60
// before the deadline it returns 60; when not one byte of a non-empty write goes out it returns
// -1.
int32_t sendWrite(File* f, const void* bytes, int32_t count) {
    SendStream* s = ownSend(f);
    if (!s || s->sock < 0 || count < 0) return -1;
    const auto* p = static_cast<const uint8_t*>(bytes);
    int32_t total = 0;
    while (total < count) {
        // The socket is in blocking mode for the receive thread's reads, so MSG_DONTWAIT makes
        // just this call return at once when there is no room. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that could end the process.
        ssize_t n = send(s->sock, p + total, size_t(count - total), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            total += int32_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A deadline equal to the current time leaves nothing to wait for: the bytes go out at
            // once or the write ends. The keep-alive thread relies on this.
            const int64_t left = *s->deadline - nowMs();
            if (left > 0) {
                pollfd pfd{s->sock, POLLOUT, 0};
                // A poll that timed out goes round again too: send gets one last try, and then the
                // remaining time is zero or less and the loop ends. The clamp keeps a far deadline
                // within poll's int.
                if (poll(&pfd, 1, int(left < INT_MAX ? left : INT_MAX)) >= 0 || errno == EINTR) continue;
            }
        }
        break;  // no room in time, or the socket failed
    }
    return total > 0 ? total : (count == 0 ? 0 : -1);
}

// sendWrite hands its bytes straight to the socket, so this stream has nothing of its own to push
// out.
bool sendFlush(File* f) { return ownSend(f) != nullptr; }
int sendFd(File* f) {
    SendStream* s = ownSend(f);
    return s ? s->sock : -1;
}
// After this the stream no longer knows the descriptor and sendWrite returns -1. The socket stays
// open until its owner closes it.
void sendDetach(File* f) {
    if (SendStream* s = ownSend(f)) s->sock = -1;
}
bool sendClose(File*) { return true; }  // the connection closes its socket itself
// The object was built with placement new in MEM_Alloc0 memory, so the destructor is called by
// hand before the memory goes back.
void sendFree(File* f) {
    if (SendStream* s = ownSend(f)) {
        s->~SendStream();
        MEM_Free(s);
    }
}

const FileIO SendIO = {
    nullptr, nullptr, nullptr, nullptr,  sendWrite, nullptr, sendFlush,
    nullptr, sendFd,  nullptr, sendDetach, sendClose, sendFree, 0,
};

// Returns NULL when memory or the stream set-up fails. In neither case is the socket closed; it
// stays with the caller.
File* openSendStream(int sock, const int64_t* deadline) {
    void* memory = MEM_Alloc0(sizeof(SendStream));
    if (!memory) return nullptr;
    auto* s = new (memory) SendStream{};
    s->sock = sock;
    s->deadline = deadline;
    if (!FILE_Init(&s->file, "socket", true, &SendIO)) {
        FILE_Destroy(&s->file);
        sendFree(&s->file);
        return nullptr;
    }
    s->file.flags &= uint16_t(~FILE_READABLE);  // written only
    return &s->file;
}

// A frame's writes, connection lock held: `write` sends the frame whole and
// flushes it, with every send waiting for room until the deadline. A frame
// not out by then, or any failed send, drops the connection: a frame cut
// short leaves the peer's stream out of step, and a peer that stopped
// reading is as good as dead. The receive thread then ends and releases
// every waiter.
template <typename Write>
bool writeBy(QonClient* c, int64_t deadline, Write write) {
    // Stored before the first send, since sendWrite reads it through its pointer. The connection
    // lock keeps another writer from replacing it in the middle of a frame.
    c->writeDeadline = deadline;
    const bool ok = c->writeStream && write(c->writeStream);
    // A shutdown, not a close: it wakes the receive thread from its read while the descriptor
    // number stays taken, so it cannot be reused under that thread. QonClient_Delete closes it
    // after the join.
    if (!ok) shutdown(c->sock, SHUT_RDWR);
    return ok;
}

// The flush belongs to the frame: with compression on, the last bytes could otherwise stay in the
// filter while the peer waits for them.
bool sendFrame(QonClient* c, const void* frame, uint32_t length, int64_t deadline) {
    return writeBy(c, deadline, [&](File* out) {
        return FILE_WriteAll(out, frame, static_cast<int32_t>(length)) && FILE_Flush(out);
    });
}

// A time-out of zero or less gives a deadline that has already passed: each send is then tried
// once without waiting for room.
int64_t requestDeadline(QonClient* c) { return nowMs() + c->requestTimeout.load(); }

// Empty response, connection lock held.
bool sendEmptyResponse(QonClient* c, uint32_t sequence, uint32_t status) {
    return writeBy(c, requestDeadline(c), [&](File* out) { return Qon_SendEmptyResponse(out, sequence, status); });
}

// Waits up to the time (negative: no limit) for the event to be set.
bool waitEvent(Event* e, int32_t milliseconds) {
    // Waits in a loop, because a wake-up alone does not prove that the event is set.
    if (milliseconds < 0) {
        while (!EVENT_State(e)) EVENT_Wait(e);
        return true;
    }
    int64_t deadline = nowMs() + milliseconds;
    while (!EVENT_State(e)) {
        int64_t left = deadline - nowMs();
        if (left <= 0) break;
        EVENT_TimeWait(e, left);
    }
    // The state is read once more at the end, so an event set just as the time ran out still
    // counts. With 0 milliseconds the function merely reports the state.
    return EVENT_State(e) != 0;
}

// explicit_bzero is not removed by the optimiser, as a plain memset of a buffer about to go out of
// scope may be.
void wipe(void* p, size_t n) { explicit_bzero(p, n); }

// Big-endian payload builder.
struct Payload {
    // The bytes in the order they will be sent. The wider writers are built on u8, so u16(0x1234)
    // appends 12 34 and u32(0x102) appends 00 00 01 02 on a host of either byte order.
    std::vector<uint8_t> bytes;
    void u8(uint32_t v) { bytes.push_back(static_cast<uint8_t>(v)); }
    void u16(uint32_t v) { u8(v >> 8); u8(v); }
    void u32(uint32_t v) { u16(v >> 16); u16(v); }
    void raw(const void* p, size_t n) {
        auto* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
    // 16 bytes. Negative coordinates travel as two's complement: -1 becomes FF FF FF FF.
    void rect(const zet_rect& r) {
        u32(static_cast<uint32_t>(r.x)); u32(static_cast<uint32_t>(r.y));
        u32(static_cast<uint32_t>(r.width)); u32(static_cast<uint32_t>(r.height));
    }
    // 24 bytes: a 32-bit frequency, eight 16-bit timings and a 32-bit type. The order of the calls
    // is the wire order.
    void vesa(const vesa_videomode& m) {
        u32(m.VerFrequency); u16(m.HorAddrTime); u16(m.HorFrontPorch); u16(m.HorSyncTime); u16(m.HorBackPorch);
        u16(m.VerAddrTime); u16(m.VerFrontPorch); u16(m.VerSyncTime); u16(m.VerBackPorch); u32(m.Type);
    }
    // Can be null when nothing was added; sendRequestBy does not touch the pointer when the length
    // is 0. A later append may move the bytes, so take the pointer last.
    const void* data() const { return bytes.data(); }
    uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }
};

}  // namespace qon_client_internal

namespace qon_client_internal {
uint32_t asyncRequestBy(QonClient* c, int64_t deadline, uint32_t code, const void* payload, uint32_t length,
                        QonAnswerProc answer, void* context);
}  // namespace qon_client_internal

// ---- Module -----------------------------------------------------------------

namespace qon_client_internal {

// Each keep-alive thread has its own stop event, so a thread being stopped
// never mistakes the start of its successor for a reason to go on.
//
// The walk holds the module mutex, which every connection start and delete
// takes, so it never waits: a connection whose lock another thread holds is
// passed over (that thread is talking to the grabber anyway), and the
// keep-alive goes out only when the socket has room for it at once. A
// grabber that has left a whole socket buffer of small requests unread for
// a keep-alive period has stopped reading, and its connection is dropped.
void keepAliveThread(void* arg) {
    QonClientGlobals& g = qonClientGlobals;
    auto* stop = static_cast<Event*>(arg);
    while (!EVENT_State(stop)) {
        // The period is loaded again in each round, so a new one counts from the next wait on.
        // Setting the stop event ends the wait early.
        EVENT_TimeWait(stop, qonKeepAlivePeriod.load());
        MUTEX_Lock(&g.mutex);
        // Checked again under the mutex, because the stop may have been what ended the wait, and
        // then the list needs no further walk.
        if (!EVENT_State(stop)) {
            for (QEntry* e = QUEUE_First(&g.connections); e; e = QUEUE_Next(e)) {
                QonClient* c = fromLink(e);
                if (!CS_TryLock(&c->lock)) continue;
                // No answer procedure means no pending record. The grabber's response is therefore
                // unknown to onResponse, which gives it to the response callback or, without one,
                // drops it.
                if (!c->closed) asyncRequestBy(c, nowMs(), QON_REQ_NOP, nullptr, 0, nullptr, nullptr);
                CS_Unlock(&c->lock);
            }
        }
        MUTEX_Unlock(&g.mutex);
    }
}

// Stops the keep-alive thread whose handle and event the caller took out
// of the module state (under the module mutex).
void stopKeepAlive(ThreadId thread, Event* stop) {
    // Call it without the module mutex: the thread takes that mutex in each round, and the join
    // would wait for ever. The event is destroyed after the join because the thread reads it up to
    // its last step. A null event means that no thread was running.
    if (!stop) return;
    EVENT_Set(stop);
    THREAD_Join(thread);
    EVENT_Destroy(stop);
    MEM_Free(stop);
}

// Registers a new connection and starts the keep-alive thread when none runs.
void registerConnection(QonClient* c) {
    QonClientGlobals& g = qonClientGlobals;
    // Each registered connection holds one reference on the module, which unregisterConnection
    // gives back. This keeps the mutex and the list alive as long as a connection is in the list.
    if (!QonClient_Init()) return;  // stays unregistered
    MUTEX_Lock(&g.mutex);
    QUEUE_InsertTail(&g.connections, &c->listLink);
    c->registered = true;
    if (!g.keepAliveStop) {
        auto* stop = static_cast<Event*>(MEM_Alloc0(sizeof(Event)));
        if (stop) {
            EVENT_Init(stop);
            if (THREAD_Create(&g.keepAliveThread, keepAliveThread, stop)) {
                // Set only once the thread runs. If it could not be started the field stays NULL,
                // the connection works without keep-alives, and the next registration tries again.
                g.keepAliveStop = stop;
            } else {
                EVENT_Destroy(stop);
                MEM_Free(stop);
            }
        }
    }
    MUTEX_Unlock(&g.mutex);
}

void unregisterConnection(QonClient* c) {
    QonClientGlobals& g = qonClientGlobals;
    // A connection whose QonClient_Init failed is not in the list and holds no module reference,
    // so there is nothing to undo.
    if (!c->registered) return;
    MUTEX_Lock(&g.mutex);
    QUEUE_RemoveEntry(&c->listLink);
    ThreadId thread{};
    Event* stop = nullptr;
    // The last connection takes the keep-alive thread with it. Handle and event are moved out
    // under the mutex and the field is cleared, so a connection registered right afterwards starts
    // a thread of its own while this one is being joined.
    if (QUEUE_IsEmpty(&g.connections)) {
        thread = g.keepAliveThread;
        stop = g.keepAliveStop;
        g.keepAliveStop = nullptr;
    }
    MUTEX_Unlock(&g.mutex);
    stopKeepAlive(thread, stop);
    // Cleared before the reference is given back, so a second call would return early and not
    // count the module down twice.
    c->registered = false;
    QonClient_Deinit();
}

}  // namespace qon_client_internal

bool QonClient_Init() {
    std::lock_guard<std::mutex> guard(*globalsGuard());
    QonClientGlobals& g = qonClientGlobals;
    // Only the step from 0 to 1 sets the module up; later calls just add a reference. Each call
    // that returned true needs one QonClient_Deinit.
    if (g.startCount++ > 0) return true;
    Qon_Init();
    if (!MUTEX_Init(&g.mutex)) {
        // A failed set-up takes its reference back, so the next call starts again from 0.
        --g.startCount;
        Qon_Deinit();
        return false;
    }
    QUEUE_Init(&g.connections);
    g.keepAliveStop = nullptr;
    return true;
}

void QonClient_Deinit() {
    std::lock_guard<std::mutex> guard(*globalsGuard());
    QonClientGlobals& g = qonClientGlobals;
    // Surplus calls change nothing, and the module is torn down only when the count falls from 1
    // to 0.
    if (g.startCount <= 0 || --g.startCount > 0) return;
    MUTEX_Lock(&g.mutex);
    QUEUE_Clear(&g.connections);
    Event* stop = g.keepAliveStop;
    g.keepAliveStop = nullptr;
    MUTEX_Unlock(&g.mutex);
    // Comes after the unlock and before MUTEX_Destroy, because the thread may still take the mutex
    // on its last round. The guard can be held across the join since that thread never takes it.
    stopKeepAlive(g.keepAliveThread, stop);
    MUTEX_Destroy(&g.mutex);
    Qon_Deinit();
}

void QonClient_SetKeepAlivePeriod(int32_t milliseconds) {
    // Zero and negative values bring back the default period.
    qonKeepAlivePeriod = milliseconds > 0 ? milliseconds : QON_KEEP_ALIVE_PERIOD;
}

// ---- Receive side -----------------------------------------------------------

namespace qon_client_internal {

uint32_t nextSequence(QonClient* c) {
    // Call with the connection lock held. 0 is skipped when the counter wraps, so 0xFFFFFFFF is
    // followed by 1: asyncRequestBy returns 0 for failure, and a checkId of 0 marks a login
    // without a check request.
    if (++c->lastSequence == 0) c->lastSequence = 1;
    return c->lastSequence;
}

// Finds a waiting login by the sequence number of its check request or of its login request. Call
// with the connection lock held: the entries live on the stacks of threads inside QonClient_Login
// and may be used only while the lock is held.
QonLoginWait* findLogin(QonClient* c, bool byCheck, uint32_t id) {
    for (QEntry* e = QUEUE_First(&c->logins); e; e = QUEUE_Next(e)) {
        auto* w = reinterpret_cast<QonLoginWait*>(e);
        if (byCheck ? w->checkId == id : w->loginId == id) return w;
    }
    return nullptr;
}

// A challenge does not say which login it belongs to. Logins are queued at the tail, so this picks
// the oldest one that has not sent its answer yet.
QonLoginWait* findLoginWithoutCheck(QonClient* c) {
    for (QEntry* e = QUEUE_First(&c->logins); e; e = QUEUE_Next(e)) {
        auto* w = reinterpret_cast<QonLoginWait*>(e);
        if (w->checkId == 0) return w;
    }
    return nullptr;
}

// Answer of request 21: the session state tells whether the digest was right.
int loginCheckProc(QonClient* c, uint32_t sequence, uint32_t status, uint32_t length, File* payload, void*) {
    uint32_t state = 0;
    // The payload is read before the lock is taken, so a slow peer does not hold up the other
    // users of the connection.
    bool read = status == 0 && length >= 4 && FILE_ReadU32B(payload, &state);
    CS_Lock(&c->lock);
    // The login may have timed out and left the queue by now; its late answer then has no effect.
    if (QonLoginWait* w = findLogin(c, true, sequence)) {
        // Only a state that still asks for a login counts as refused credentials. A failed status,
        // a short answer or an unknown state is a plain failure.
        w->result = !read                                   ? QON_LOGIN_FAILED
                    : state == QON_SESSION_LOGGED_IN        ? QON_LOGIN_OK
                    : state == QON_SESSION_LOGIN_REQUIRED   ? QON_LOGIN_REFUSED
                                                            : QON_LOGIN_FAILED;
        EVENT_Set(w->event);
    }
    CS_Unlock(&c->lock);
    return 1;
}

// Answer of request 20.
int loginStartProc(QonClient* c, uint32_t sequence, uint32_t status, uint32_t length, File* payload, void*) {
    int b = status == 0 && length >= 1 ? FILE_GetByte(payload) : -1;
    CS_Lock(&c->lock);
    if (QonLoginWait* w = findLogin(c, false, sequence)) {
        // 0 means that a challenge will follow, so the waiter is left asleep until loginCheckProc
        // wakes it. 1 ends the login as not needed; another value, or -1 for a failed or empty
        // answer, ends it as failed.
        if (b != 0) {
            w->result = b == 1 ? QON_LOGIN_NOT_NEEDED : QON_LOGIN_FAILED;
            EVENT_Set(w->event);
        }
    }
    CS_Unlock(&c->lock);
    return b >= 0 ? 1 : 0;
}

int handleHello(QonClient* c, uint32_t sequence, uint32_t length, File* payload) {
    uint32_t flags = 0;
    uint16_t v[3] = {};
    // The fixed part takes 16 bytes: 4 skipped, 4 of flags, three 16-bit version numbers, one byte
    // that must be 0 and one that merely has to be there.
    if (length < 16 || !FILE_SkipAll(payload, 4) || !FILE_ReadU32B(payload, &flags) || !FILE_ReadU16B(payload, &v[0]) ||
        !FILE_ReadU16B(payload, &v[1]) || !FILE_ReadU16B(payload, &v[2]))
        return 0;
    int zero = FILE_GetByte(payload);
    if (zero != 0 || FILE_GetByte(payload) < 0) return 0;
    CS_Lock(&c->lock);
    // The answer leaves in one write (u16 1, u16 0, u8 1).
    uint8_t answer[QON_RESPONSE_HEADER + 8 + 5];
    // The length field does not count the first 8 bytes of the frame, the length and the kind;
    // that is why the array is 8 bytes larger than the number written here.
    Qon_PutU32B(answer, QON_RESPONSE_HEADER + 5);
    Qon_PutU32B(answer + 4, QON_KIND_RESPONSE);
    Qon_PutU32B(answer + 8, sequence);
    const uint8_t tail[6] = {0, 0, 1, 0, 0, 1};  // status 0, then the payload
    memcpy(answer + 12, tail, sizeof tail);
    bool ok = sendFrame(c, answer, sizeof answer, requestDeadline(c));
    c->helloFlags = flags;
    c->serverVersion = {v[0], v[1], v[2]};
    // Flags and version are stored before the event is set, all under the lock. The event is set
    // even when the answer could not be sent: awaitHello then wakes at once, sees helloSeen false
    // and gives the connection up.
    c->helloSeen = ok;
    EVENT_Set(&c->helloEvent);
    CS_Unlock(&c->lock);
    return ok ? 1 : 0;
}

int handleChallenge(QonClient* c, uint32_t sequence, uint32_t length, File* payload) {
    // The first byte has to be 0; the remaining length - 1 bytes are the challenge.
    if (length < 1 || FILE_GetByte(payload) != 0) return 0;
    // The challenge goes straight into the digest: nothing is allocated at
    // the size the peer claims.
    Digest md5;
    MD5_Init(&md5);
    uint8_t chunk[1024];
    // Runs before the lock is taken, so the peer's pace holds up no writer. A length of 2049, for
    // example, is one leading byte and two full chunks of 1024.
    for (uint32_t left = length - 1; left > 0;) {
        int32_t n = static_cast<int32_t>(left < sizeof(chunk) ? left : sizeof(chunk));
        if (!FILE_ReadAll(payload, chunk, n)) return 0;
        MD5_Update(&md5, chunk, static_cast<size_t>(n));
        left -= static_cast<uint32_t>(n);
    }
    CS_Lock(&c->lock);
    QonLoginWait* w = findLoginWithoutCheck(c);
    int goOn = 1;
    // One deadline for both frames sent below, the answer to the challenge and the session-state
    // request, so together they hold the lock for one request time-out at most.
    const int64_t deadline = requestDeadline(c);
    if (!w) {
        // With no login waiting, the challenge is answered with status 1 and the connection goes
        // on.
        goOn = sendEmptyResponse(c, sequence, 1) ? 1 : 0;
    } else {
        const QonCredentials* cr = w->credentials;
        const char* user = cr->user ? cr->user : "";
        size_t userLength = strnlen(user, 4096);
        uint8_t d[MD5_DIGEST_SIZE];
        // Three cases give the password digest: no password counts as empty text, a ready digest
        // is copied as it stands, and other text is hashed here.
        if (!cr->password)
            MD5_Digest("", 0, d);
        else if (cr->passwordIsDigest)
            memcpy(d, cr->password, sizeof(d));
        else
            MD5_Digest(cr->password, strlen(cr->password), d);
        uint8_t loginDigest[MD5_DIGEST_SIZE];
        // The order is fixed by the login scheme: challenge first, then password digest, then the
        // user name without its NUL. Another order gives another digest and the login is refused.
        MD5_Update(&md5, d, sizeof(d));
        MD5_Update(&md5, user, userLength);
        MD5_Finish(&md5, loginDigest);
        wipe(d, sizeof(d));
        // Header, user name, NUL and digest leave in one write.
        uint32_t payloadLength = static_cast<uint32_t>(userLength) + 17;
        uint8_t answer[13 + 4096 + 17];  // user names are read up to 4096 bytes
        Qon_PutU32B(answer, payloadLength + QON_RESPONSE_HEADER);
        Qon_PutU32B(answer + 4, QON_KIND_RESPONSE);
        Qon_PutU32B(answer + 8, sequence);
        answer[12] = 0;
        memcpy(answer + 13, user, userLength);
        answer[13 + userLength] = 0;
        memcpy(answer + 14 + userLength, loginDigest, sizeof(loginDigest));
        bool ok = sendFrame(c, answer, 13 + payloadLength, deadline);
        // The answer and both digests are cleared from the stack as soon as they have been used,
        // whether or not the send worked.
        wipe(answer, 13 + payloadLength);
        wipe(loginDigest, sizeof(loginDigest));
        if (ok) {
            // Sent under the same hold of the lock as the answer, so checkId is stored before
            // loginCheckProc can look for it. A checkId other than 0 also keeps a second challenge
            // from picking this login again.
            w->checkId =
                asyncRequestBy(c, deadline, QON_REQ_GET_SESSION_STATE, nullptr, 0, loginCheckProc, nullptr);
            ok = w->checkId != 0;
        }
        goOn = ok ? 1 : 0;
    }
    CS_Unlock(&c->lock);
    // The hash state has taken in the password digest, so it is cleared as well. The early returns
    // above come before any credential is read.
    wipe(&md5, sizeof(md5));
    return goOn;
}

void publishReceived(QonClient* c) {
    // Copies the count into an atomic for QonClient_GetStat, which thus need not touch a stream
    // the receive thread is reading. On a compressed connection this is the stream below the
    // filter, so the compressed bytes are counted.
    if (c->readStream) c->bytesReceived = FILE_BytesRead(c->readStream);
}

// Runs on the receive thread. Hello, login challenge and no-operation are answered here; other
// codes go to the request callback, which has to send the response itself, as none is sent after
// it.
int onRequest(uint32_t sequence, uint32_t code, uint32_t length, File* payload, void* context) {
    auto* c = static_cast<QonClient*>(context);
    publishReceived(c);
    switch (code) {
    case QON_REQ_NOP: {
        CS_Lock(&c->lock);
        bool ok = sendEmptyResponse(c, sequence, 0);
        CS_Unlock(&c->lock);
        return ok ? 1 : 0;
    }
    case QON_REQ_HELLO: return handleHello(c, sequence, length, payload);
    case QON_REQ_LOGIN_CHALLENGE: return handleChallenge(c, sequence, length, payload);
    default:
        if (c->callbacks.request) return c->callbacks.request(c, sequence, code, length, payload);
        CS_Lock(&c->lock);
        // Without a callback the grabber still gets a response, with status 3, and does not wait
        // for one in vain.
        bool ok = sendEmptyResponse(c, sequence, 3);
        CS_Unlock(&c->lock);
        return ok ? 1 : 0;
    }
}

int onResponse(uint32_t sequence, uint32_t status, uint32_t length, File* payload, void* context) {
    auto* c = static_cast<QonClient*>(context);
    publishReceived(c);
    CS_Lock(&c->lock);
    auto* rec = static_cast<QonPendingRequest*>(HASH_Get(c->pending, seqKey(sequence)));
    // Taking the record out under the lock claims it for this thread. A requester whose time runs
    // out now no longer finds it in the table and waits for the event before it lets its stack go.
    if (rec) HASH_Remove(c->pending, seqKey(sequence));
    CS_Unlock(&c->lock);
    // No record means a request that timed out, one sent without an answer procedure, or one sent
    // by QonClient_SendRequest.
    if (!rec) return c->callbacks.response ? c->callbacks.response(c, sequence, status, length, payload) : 1;
    if (rec->synchronous) {
        int goOn = 1;
        // A status other than 0 leaves the result at 0, so the request fails but the connection
        // goes on. A failed decode also returns 0 from this handler, because the payload did not
        // have the expected form.
        if (status == 0) {
            auto decode = reinterpret_cast<QonDecodeProc>(rec->decode);
            rec->result = decode ? decode(rec, payload, length) : 1;
            goOn = rec->result ? 1 : 0;
        }
        CS_Lock(&c->lock);
        // The record lies on the requester's stack and may be gone once the lock is released, so
        // goOn was worked out beforehand and the record is not touched again.
        EVENT_Set(rec->event);
        CS_Unlock(&c->lock);
        return goOn;
    }
    // For an asynchronous request the decode field holds the answer procedure. It runs without the
    // connection lock, so it may take the lock itself, as the login procedures do; the record is
    // freed after it returns.
    auto answer = reinterpret_cast<QonAnswerProc>(rec->decode);
    int goOn = answer(c, sequence, status, length, payload, rec->context);
    MEM_Free(rec);
    return goOn;
}

int onMessage(uint32_t code, uint32_t length, File* payload, void* context) {
    auto* c = static_cast<QonClient*>(context);
    publishReceived(c);
    // Without a frame callback a video frame goes to the message callback like other messages,
    // with its header still unread.
    if (code == QON_MSG_VIDEO_FRAME && c->callbacks.frame) {
        // One read for the whole header: every frame passes here.
        uint8_t b[QON_FRAME_HEADER_SIZE];
        if (length < QON_FRAME_HEADER_SIZE || !FILE_ReadAll(payload, b, int32_t(sizeof b))) return 0;
        auto word = [&](int i) {
            // Word i starts at byte 4 * i, most significant byte first: word(1), the first mode
            // field, is made of bytes 4 to 7. Eight words make up the header fields.
            const uint8_t* p = b + 4 * i;
            return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
        };
        QonFrameHeader h{};
        h.format = word(0);
        h.mode = {int32_t(word(1)), int32_t(word(2)), int32_t(word(3))};
        h.rect = {int32_t(word(4)), int32_t(word(5)), int32_t(word(6)), int32_t(word(7))};
        // The stream now stands at the first byte of the picture, and the length passed on is what
        // is left after the header.
        return c->callbacks.frame(c, &h, length - QON_FRAME_HEADER_SIZE, payload);
    }
    return c->callbacks.message ? c->callbacks.message(c, code, length, payload) : 1;
}

// Only collects the records. receiveThread clears the table after the walk and then releases them,
// so the table does not change while it is being walked.
bool drainPending(HashKey, HashValue value, void* context, HashBucket*) {
    auto* rec = static_cast<QonPendingRequest*>(value);
    auto* list = static_cast<std::vector<QonPendingRequest*>*>(context);
    list->push_back(rec);
    return true;
}

void receiveThread(void* arg) {
    auto* c = static_cast<QonClient*>(arg);
    File* input = c->readStream;
    if (c->compressed) {
        c->zipReadStream = FILE_Zip(c->readStream, FILE_ZIP_READ | FILE_ZIP_GZIP_HEADER);
        if (!c->zipReadStream) PRINT_Error("QonClient: cannot open compressed socket\n");
        input = c->zipReadStream;
    }
    if (input) {
        static const QonReceiveProcs procs = {onRequest, onResponse, onMessage};
        Qon_ReceiveLoop(input, &procs, c);
    }
    publishReceived(c);
    // Closed: release every waiter. A lost filter ends here the same way.
    CS_Lock(&c->lock);
    // Set under the lock under which requests check it before they add a record. After this point
    // no new record can enter the table and be left without an answer.
    c->closed = true;
    std::vector<QonPendingRequest*> records;
    HASH_Examine(c->pending, drainPending, &records);
    HASH_Clear(c->pending);
    for (QonPendingRequest* rec : records) {
        // A synchronous record belongs to the thread waiting in QonClient_Request, so it is marked
        // failed and signalled. An asynchronous one belongs to the table and is freed here without
        // its answer procedure being called.
        if (rec->synchronous) {
            rec->result = 0;
            EVENT_Set(rec->event);
        } else {
            MEM_Free(rec);
        }
    }
    while (QEntry* e = QUEUE_RemoveHead(&c->logins)) {
        auto* w = reinterpret_cast<QonLoginWait*>(e);
        w->result = QON_LOGIN_FAILED;
        EVENT_Set(w->event);
    }
    // Wakes awaitHello when the connection ended before a hello came; helloSeen is still false
    // then.
    EVENT_Set(&c->helloEvent);
    CS_Unlock(&c->lock);
    // Called last and without the lock. It runs on the very thread that QonClient_Delete joins, so
    // the connection must not be deleted from inside it.
    if (c->callbacks.disconnect) c->callbacks.disconnect(c);
}

void closeStream(File* f) {
    if (!f) return;
    // Detached first, so that closing the stream does not close the socket under the other
    // streams.
    FILE_Detach(f);
    FILE_Close(f);
}

void releaseStreams(QonClient* c) {
    // The socket streams let go of the descriptor; the socket is closed once.
    if (c->zipReadStream) {
        FILE_Detach(c->readStream);
        FILE_Close(c->zipReadStream);  // closes the detached socket stream under it
        c->zipReadStream = nullptr;
        c->readStream = nullptr;
    }
    closeStream(c->readStream);
    c->readStream = nullptr;
    if (c->writeStream && c->writeStream != c->rawWriteStream) {
        // With the socket detached, whatever the filter still writes while it closes gets -1 from
        // sendWrite and cannot wait for the peer.
        FILE_Detach(c->rawWriteStream);
        FILE_Close(c->writeStream);
        c->rawWriteStream = nullptr;
    }
    // When the filter could not be opened, writeStream is NULL but the raw stream still exists;
    // the close below covers that case and the plain one.
    c->writeStream = nullptr;
    closeStream(c->rawWriteStream);
    c->rawWriteStream = nullptr;
}

// On failure this undoes its own steps and returns NULL, and the caller still has to close the
// socket. On success the connection owns the socket and QonClient_Delete closes it.
QonClient* createClient(int sock, bool compressed, const QonClientCallbacks* callbacks, void* param) {
    auto* c = static_cast<QonClient*>(MEM_Alloc0(sizeof(QonClient)));
    if (!c) return nullptr;
    new (c) QonClient{};
    c->sock = sock;
    c->compressed = compressed;
    c->requestTimeout = QON_DEFAULT_TIMEOUT;
    QUEUE_Init(&c->logins);
    QUEUE_InitEntry(&c->listLink);
    c->rawWriteStream = openSendStream(sock, &c->writeDeadline);
    c->writeStream = c->rawWriteStream;
    if (c->rawWriteStream && compressed) c->writeStream = FILE_Zip(c->rawWriteStream, FILE_ZIP_WRITE | FILE_ZIP_GZIP_HEADER);
    c->readStream = FILE_AttachToSocket(sock);
    // The lock is set up last in this chain, so when an earlier part is missing there is no lock
    // to destroy on the way out.
    bool ok = c->writeStream && c->readStream && CS_Init(&c->lock);
    if (ok) {
        EVENT_Init(&c->helloEvent);
        // The table frees no values: synchronous records are on their requesters' stacks, and
        // asynchronous ones are freed by the code that takes them out.
        c->pending = HASH_Create(16, hashDefaultCompare, hashDefaultHashProc, hashFreeNothingProc);
        ok = c->pending != nullptr;
        if (!ok) {
            EVENT_Destroy(&c->helloEvent);
            CS_Destroy(&c->lock);
        }
    }
    if (ok) {
        // Callbacks and parameter are in place before the thread starts, because the receive
        // thread reads them without the lock and may need them for its first message.
        if (callbacks) c->callbacks = *callbacks;
        c->param = param;
        ok = THREAD_Create(&c->receiveThread, receiveThread, c);
        if (!ok) {
            HASH_Delete(c->pending);
            EVENT_Destroy(&c->helloEvent);
            CS_Destroy(&c->lock);
        }
    }
    if (!ok) {
        releaseStreams(c);
        c->~QonClient();
        MEM_Free(c);
        return nullptr;
    }
    // Done last, since from here on the keep-alive thread can find the connection and send on it.
    registerConnection(c);
    return c;
}

// Waits for the hello (or the end of the receive thread); deletes the
// connection when none came in time, or when the peer closed or broke the
// connection before its hello was answered: a connection that never
// greeted is no grabber.
QonClient* awaitHello(QonClient* c, int32_t timeout, int64_t start) {
    // The hello gets what connecting has left of the time. With a time-out of 5000 ms and 1200 ms
    // spent, 3800 ms remain.
    int32_t left = timeout;
    if (timeout > 0) {
        int64_t spent = nowMs() - start;
        left = spent >= timeout ? 0 : static_cast<int32_t>(timeout - spent);
    }
    // With no time left the event is still looked at once, so a hello that has already been
    // answered is not thrown away.
    bool set = timeout > 0 ? (left > 0 && waitEvent(&c->helloEvent, left)) || EVENT_State(&c->helloEvent)
                           : waitEvent(&c->helloEvent, -1);
    if (set) {
        CS_Lock(&c->lock);
        // The end of the receive thread sets the same event, so the event alone does not prove
        // that a hello was answered.
        set = c->helloSeen;
        CS_Unlock(&c->lock);
    }
    if (!set) {
        QonClient_Delete(c);
        return nullptr;
    }
    return c;
}

}  // namespace qon_client_internal

// ---- Connection -------------------------------------------------------------

QonClient* QonClient_Connect(uint32_t address, uint16_t port, bool compressed, const QonClientCallbacks* callbacks,
                             void* param, int32_t timeout) {
    sockaddr_in sa;
    SOCKET_InitAddrIn(&sa, address, port);
    return QonClient_Connect2(reinterpret_cast<sockaddr*>(&sa), sizeof(sa), compressed, callbacks, param, timeout);
}

QonClient* QonClient_Connect2(const sockaddr* address, socklen_t length, bool compressed,
                              const QonClientCallbacks* callbacks, void* param, int32_t timeout) {
    if (!address) return nullptr;
    // A time-out of 0 or less would wait for ever on a silent peer.
    if (timeout <= 0) timeout = QON_DEFAULT_TIMEOUT;
    // Taken before the socket is made, so that connecting and waiting for the hello share a single
    // time-out.
    int64_t start = nowMs();
    sockaddr_storage copy{};
    size_t n = length < sizeof(copy) ? length : sizeof(copy);
    if (n > 128) n = 128;
    memcpy(&copy, address, n);
    // A port of 0 in the address selects the default, which differs between plain and compressed
    // connections.
    uint16_t defaultPort = compressed ? QON_PORT_COMPRESSED : QON_PORT;
    if (copy.ss_family == AF_INET && n >= sizeof(sockaddr_in)) {
        auto* in = reinterpret_cast<sockaddr_in*>(&copy);
        if (in->sin_port == 0) in->sin_port = htons(defaultPort);
    } else if (copy.ss_family == AF_INET6 && n >= sizeof(sockaddr_in6)) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&copy);
        if (in6->sin6_port == 0) in6->sin6_port = htons(defaultPort);
    }
    if (copy.ss_family != AF_INET || n < sizeof(sockaddr_in)) return nullptr;  // IPv4 grabbers only
    int sock = -1;
    if (!SOCKET_Create(SOCK_STREAM, 0, 0, &sock)) return nullptr;
    setSockOpts(sock);
    // Non-blocking while connecting, so that SOCKET_Wait can limit the time; a connect under way
    // then reports EINPROGRESS, which is no failure.
    bool ok = SOCKET_Block(sock, false);
    if (ok && connect(sock, reinterpret_cast<sockaddr*>(&copy), sizeof(sockaddr_in)) != 0 && errno != EINPROGRESS)
        ok = false;
    if (ok) {
        int64_t left = timeout - (nowMs() - start);
        ok = left > 0 && SOCKET_Wait(sock, SOCKET_WAIT_WRITE, static_cast<int32_t>(left)) > 0;
    }
    if (ok) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof(peer);
        // A socket also becomes writable when connecting failed, so getpeername is asked whether
        // there is a peer at all. Blocking mode then comes back because the receive thread waits
        // in its reads.
        ok = getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 && SOCKET_Block(sock, true);
    }
    if (!ok) {
        SOCKET_Close(sock);
        return nullptr;
    }
    QonClient* c = createClient(sock, compressed, callbacks, param);
    if (!c) {
        SOCKET_Close(sock);
        return nullptr;
    }
    return awaitHello(c, timeout, start);
}

// Takes a single incoming connection: the listening socket is closed as soon as one was accepted
// or the wait is over. The time-out covers both the wait for the grabber and its hello.
QonClient* QonClient_Accept(uint16_t port, bool compressed, const QonClientCallbacks* callbacks, void* param,
                            int32_t timeout) {
    if (timeout <= 0) timeout = QON_DEFAULT_TIMEOUT;
    int64_t start = nowMs();
    int listener = -1;
    if (!SOCKET_New(SOCK_STREAM, &listener)) return nullptr;
    // SO_REUSEADDR lets the port be bound again while an earlier connection on it is still in
    // TIME_WAIT.
    int one = 1;
    if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0)
        PRINT_Warning("QonClient: failed to set SO_REUSEADDR option, error %d\n", errno);
    int sock = -1;
    if (SOCKET_Bind(listener, 0, port)) {
        if (listen(listener, 128) != 0) {
            PRINT_Error("QonClient: failed to listen on port %hu, error %d\n", port, errno);
        } else if (SOCKET_Wait(listener, SOCKET_WAIT_READ, timeout) > 0) {
            sock = accept(listener, nullptr, nullptr);
            if (sock < 0) PRINT_Error("QonClient: failed to accept connection, error %d\n", errno);
        }
    }
    SOCKET_Close(listener);
    if (sock < 0) return nullptr;
    setSockOpts(sock);
    QonClient* c = createClient(sock, compressed, callbacks, param);
    if (!c) {
        SOCKET_Close(sock);
        return nullptr;
    }
    return awaitHello(c, timeout, start);
}

void QonClient_Terminate(QonClient* c) {
    // Only brings the socket down. The receive thread then ends and releases the waiters, but the
    // connection still needs QonClient_Delete.
    if (c) shutdown(c->sock, SHUT_RDWR);
}

void QonClient_Delete(QonClient* c) {
    if (!c) return;
    // The socket goes down first: a send still waiting for room, on this
    // thread's behalf or the receive thread's, fails at once and lets go of
    // the connection lock.
    shutdown(c->sock, SHUT_RDWR);
    // Leaves the list before anything is freed, so the keep-alive thread cannot reach a
    // half-destroyed connection. For the last connection this also waits until that thread has
    // ended.
    unregisterConnection(c);
    // The receive thread uses the streams, the table and the lock to its end, so none of them may
    // go before this join. For the same reason a callback on that thread must not delete the
    // connection.
    THREAD_Join(c->receiveThread);
    releaseStreams(c);
    // Closed after the join, so the descriptor number cannot be given to another file while the
    // thread still reads from it.
    SOCKET_Close(c->sock);
    HASH_Delete(c->pending);
    EVENT_Destroy(&c->helloEvent);
    CS_Destroy(&c->lock);
    c->~QonClient();
    MEM_Free(c);
}

void* QonClient_Param(QonClient* c) { return c ? c->param.load() : nullptr; }
void QonClient_SetParam(QonClient* c, void* param) {
    if (c) c->param = param;
}
void QonClient_SetRequestTimeout(QonClient* c, int32_t milliseconds) {
    // Applies to deadlines worked out from now on. With zero or less a synchronous request does
    // not wait for its answer and in practice fails.
    if (c) c->requestTimeout = milliseconds;
}
void QonClient_SetLastSequence(QonClient* c, uint32_t sequence) {
    if (!c) return;
    CS_Lock(&c->lock);
    // The next request uses the number after this one: 41 makes it 42, and 0xFFFFFFFF makes it 1.
    c->lastSequence = sequence;
    CS_Unlock(&c->lock);
}
// A NULL connection counts as closed. The flag is set when the receive thread ends, so it can
// still be false for a moment after QonClient_Terminate.
bool QonClient_IsClosed(QonClient* c) { return !c || c->closed; }

// QonClient_Connect and QonClient_Accept return a connection only after its hello, so their
// callers find the flags filled in. A callback that runs before the hello may not.
uint32_t QonClient_GetHelloFlags(QonClient* c) {
    if (!c) return 0;
    CS_Lock(&c->lock);
    uint32_t flags = c->helloFlags;
    CS_Unlock(&c->lock);
    return flags;
}

bool QonClient_GetServerVersion(QonClient* c, _QonVersion* version) {
    if (!c || !version) return false;
    CS_Lock(&c->lock);
    *version = c->serverVersion;
    CS_Unlock(&c->lock);
    return true;
}

socklen_t QonClient_GetRemoteAddr2(QonClient* c, sockaddr* address, socklen_t size) {
    if (!c || !address) return 0;
    // getpeername stores the full size of the address here, which can be more than the buffer
    // holds; the copied address is then cut short.
    socklen_t length = size;
    return getpeername(c->sock, address, &length) == 0 ? length : 0;
}

bool QonClient_GetRemoteAddr(QonClient* c, sockaddr_in* address) {
    return QonClient_GetRemoteAddr2(c, reinterpret_cast<sockaddr*>(address), sizeof(sockaddr_in)) != 0;
}

bool QonClient_GetStat(QonClient* c, _ImbrexNetStat* stat) {
    if (!c || !stat) return false;
    CS_Lock(&c->lock);
    // Counts the bytes handed to the socket, after compression if there is any. The lock keeps
    // writers off the stream while it is read.
    stat->bytesSent = c->rawWriteStream ? FILE_BytesWritten(c->rawWriteStream) : 0;
    stat->bytesReceived = c->bytesReceived.load();
    CS_Unlock(&c->lock);
    return true;
}

// For callers that do not hold the connection lock, such as a request callback; sendEmptyResponse
// expects it to be held.
bool QonClient_SendEmptyResponse(QonClient* c, uint32_t sequence, uint32_t status) {
    if (!c) return false;
    CS_Lock(&c->lock);
    bool ok = sendEmptyResponse(c, sequence, status);
    CS_Unlock(&c->lock);
    return ok;
}

void QonClient_Free(void* pointer) { Qon_Free(pointer); }
// Needed around QonClient_AsyncRequest, which does not take the lock itself. The connection must
// not be NULL here.
void QonClient_Lock(QonClient* c) { CS_Lock(&c->lock); }
void QonClient_Unlock(QonClient* c) { CS_Unlock(&c->lock); }

// ---- Requests ---------------------------------------------------------------

namespace qon_client_internal {

// One request frame, connection lock held; the sends wait for room until the
// deadline.
bool sendRequestBy(QonClient* c, int64_t deadline, uint32_t sequence, uint32_t code, const void* payload,
                   uint32_t length) {
    // Header and payload leave in one write: small writes one after another
    // would wait for the peer's delayed acknowledgement before the second
    // goes out, some 40 ms a request.
    constexpr uint32_t kHeader = 16;
    // Keeps header plus payload within the int32_t that sendFrame casts the length to.
    if (length > 0x7FFFFFFFu - kHeader) return false;
    uint8_t small[kHeader + 240];
    // Payloads of up to 240 bytes are put together on the stack; from 241 bytes on the frame is
    // allocated.
    uint8_t* frame = length <= sizeof small - kHeader ? small : static_cast<uint8_t*>(MEM_Alloc(kHeader + length));
    if (!frame) return false;
    Qon_PutU32B(frame, length + QON_REQUEST_HEADER);
    Qon_PutU32B(frame + 4, QON_KIND_REQUEST);
    Qon_PutU32B(frame + 8, sequence);
    Qon_PutU32B(frame + 12, code);
    if (length) std::memcpy(frame + kHeader, payload, length);
    const bool ok = sendFrame(c, frame, kHeader + length, deadline);
    if (frame != small) MEM_Free(frame);
    return ok;
}

uint32_t asyncRequestBy(QonClient* c, int64_t deadline, uint32_t code, const void* payload, uint32_t length,
                        QonAnswerProc answer, void* context) {
    // Call with the connection lock held. Returns the sequence number, or 0 when the connection is
    // closed, memory is short or the frame did not go out.
    if (!c || c->closed) return 0;
    uint32_t sequence = nextSequence(c);
    QonPendingRequest* rec = nullptr;
    if (answer) {
        rec = static_cast<QonPendingRequest*>(MEM_Alloc0(sizeof(QonPendingRequest)));
        if (!rec) return 0;
        rec->sequence = sequence;
        rec->decode = reinterpret_cast<void*>(answer);
        rec->context = context;
        // The caller's lock covers both this entry and the send, so onResponse cannot look for the
        // record before it is in the table.
        if (!HASH_Put(c->pending, seqKey(sequence), rec)) {
            MEM_Free(rec);
            return 0;
        }
    }
    // After a failed send the record is taken back and the answer procedure is not called; the
    // caller learns of it from the 0. After a good send the record belongs to the receive thread.
    if (!sendRequestBy(c, deadline, sequence, code, payload, length)) {
        if (rec) {
            HASH_Remove(c->pending, seqKey(sequence));
            MEM_Free(rec);
        }
        return 0;
    }
    return sequence;
}

}  // namespace qon_client_internal

// The caller chooses the sequence number and no record is kept, so the response arrives at the
// response callback.
bool QonClient_SendRequest(QonClient* c, uint32_t sequence, uint32_t code, const void* payload, uint32_t length) {
    if (!c) return false;
    CS_Lock(&c->lock);
    const bool ok = sendRequestBy(c, requestDeadline(c), sequence, code, payload, length);
    CS_Unlock(&c->lock);
    return ok;
}

// The request's time-out covers the whole request: the wait for the
// connection lock, the sends and the wait for the answer.
int QonClient_Request(QonClient* c, uint32_t code, const void* payload, uint32_t length, QonDecodeProc decode,
                      void* context) {
    // A quick way out without the lock. The check under the lock further down is the one that
    // counts, because the receive thread sets the flag under it.
    if (!c || c->closed) return 0;
    const int64_t deadline = requestDeadline(c);
    Event event;
    EVENT_Init(&event);
    // On this thread's stack and reachable through the table, so the function must not return
    // before the record is out of the table and the receive thread has finished with it.
    QonPendingRequest rec{};
    rec.synchronous = 1;
    rec.decode = reinterpret_cast<void*>(decode);
    rec.context = context;
    rec.event = &event;
    CS_Lock(&c->lock);
    bool sent = false;
    if (!c->closed) {
        rec.sequence = nextSequence(c);
        if (HASH_Put(c->pending, seqKey(rec.sequence), &rec))
            sent = sendRequestBy(c, deadline, rec.sequence, code, payload, length);
    }
    CS_Unlock(&c->lock);
    if (sent) {
        const int64_t left = deadline - nowMs();
        if (left > 0) waitEvent(&event, static_cast<int32_t>(left < INT32_MAX ? left : INT32_MAX));
    }
    CS_Lock(&c->lock);
    // Still in the table means that no answer was claimed: time-out or failed send, and the
    // request returns 0. If it is gone after a send, the answer is being decoded or is finished.
    // When a payload starts to arrive 10 ms before the deadline, this call therefore returns only
    // after the decoding, even if that is later.
    bool mine = HASH_Get(c->pending, seqKey(rec.sequence)) == &rec;
    if (mine) HASH_Remove(c->pending, seqKey(rec.sequence));
    CS_Unlock(&c->lock);
    if (!mine && sent) waitSetAndSettle(c, &event);  // the receive thread owns the record until it sets the event
    EVENT_Destroy(&event);
    // 0 stands for failure; otherwise the decoder's result, or 1 when the request has no decoder.
    return mine ? 0 : rec.result;
}

uint32_t QonClient_AsyncRequest(QonClient* c, uint32_t code, const void* payload, uint32_t length,
                                QonAnswerProc answer, void* context) {
    // Call with the connection lock held; asyncRequest below takes it on behalf of its callers.
    return c ? asyncRequestBy(c, requestDeadline(c), code, payload, length, answer, context) : 0;
}

namespace qon_client_internal {

// The deadline is worked out once the lock is held, so unlike in QonClient_Request the wait for
// the lock does not use up the time-out.
uint32_t asyncRequest(QonClient* c, uint32_t code, const void* payload, uint32_t length, QonAnswerProc answer = nullptr,
                      void* context = nullptr) {
    if (!c) return 0;
    CS_Lock(&c->lock);
    uint32_t sequence = QonClient_AsyncRequest(c, code, payload, length, answer, context);
    CS_Unlock(&c->lock);
    return sequence;
}

// The decoders run on the receive thread without the connection lock and write through
// rec->context into the requester's variables. They return 1 for a usable answer and 0 for a
// malformed one. This one needs a context that is not NULL.
int decodeU32(QonPendingRequest* rec, File* payload, uint32_t length) {
    uint32_t v;
    if (length < 4 || !FILE_ReadU32B(payload, &v)) return 0;
    *static_cast<uint32_t*>(rec->context) = v;
    return 1;
}

int decodeVideoState(QonPendingRequest* rec, File* payload, uint32_t length) {
    QonVideoState s{};
    int b = -1;
    // 13 bytes are the 12 of the video mode and one for the capture state. The result is built in
    // a local, so a broken answer leaves the caller's state as it was.
    if (length < 13 || !Qon_ReadVideoMode(payload, &s.mode) || (b = FILE_GetByte(payload)) < 0) return 0;
    s.captureState = static_cast<uint32_t>(b);
    if (rec->context) *static_cast<QonVideoState*>(rec->context) = s;
    return 1;
}

int decodeStart2(QonPendingRequest* rec, File* payload, uint32_t length) {
    QonStart2State s{};
    int r = -1, b = -1;
    // 14 bytes: one result byte in front, 12 for the mode and one for the capture state at the
    // end.
    if (length < 14 || (r = FILE_GetByte(payload)) < 0 || !Qon_ReadVideoMode(payload, &s.mode) ||
        (b = FILE_GetByte(payload)) < 0)
        return 0;
    s.result = static_cast<uint32_t>(r);
    s.captureState = static_cast<uint32_t>(b);
    if (rec->context) *static_cast<QonStart2State*>(rec->context) = s;
    return 1;
}


int decodeGrabParams(QonPendingRequest* rec, File* payload, uint32_t length) {
    if (length < QON_GRAB_PARAMS_SIZE) return 0;
    uint32_t w[14];
    uint16_t h[13];
    // All values are read before one is used: 14 words of 32 bits and 13 of 16 bits, 56 + 26 = 82
    // bytes.
    for (uint32_t& v : w)
        if (!FILE_ReadU32B(payload, &v)) return 0;
    for (uint16_t& v : h)
        if (!FILE_ReadU16B(payload, &v)) return 0;
    auto* out = static_cast<GrabParamsOut*>(rec->context);
    ioctl_setparams p{};
    zet_adjustment_range r{};
    r.flags = w[0];
    r.valid_flags = w[1];
    p.flags = w[2];
    // Limits arrive as 32-bit words but are kept as signed 16-bit values: FFFFFFF0 becomes -16.
    // For each shift the order is minimum, maximum, current value.
    r.hshift_min = static_cast<int16_t>(w[3]);
    r.hshift_max = static_cast<int16_t>(w[4]);
    p.hshift = static_cast<int32_t>(w[5]);
    r.vshift_min = static_cast<int16_t>(w[6]);
    r.vshift_max = static_cast<int16_t>(w[7]);
    p.vshift = static_cast<int32_t>(w[8]);
    r.pll_min = static_cast<int16_t>(w[9]);
    r.pll_max = static_cast<int16_t>(w[10]);
    p.pllshift = static_cast<int32_t>(w[11]);
    p.grab_flags = w[12];
    p.grab_flags_mask = w[13];
    r.phase_min = static_cast<int16_t>(h[0]);
    r.phase_max = static_cast<int16_t>(h[1]);
    p.phase = static_cast<uint8_t>(h[2]);
    r.gain_min = static_cast<int16_t>(h[3]);
    r.gain_max = static_cast<int16_t>(h[4]);
    p.gain_r = static_cast<uint8_t>(h[5]);
    p.gain_g = static_cast<uint8_t>(h[6]);
    p.gain_b = static_cast<uint8_t>(h[7]);
    r.offset_min = static_cast<int16_t>(h[8]);
    r.offset_max = static_cast<int16_t>(h[9]);
    p.offset_r = static_cast<uint8_t>(h[10]);
    p.offset_g = static_cast<uint8_t>(h[11]);
    p.offset_b = static_cast<uint8_t>(h[12]);
    // Either output may be NULL, and nothing is stored unless the whole answer could be read.
    if (out->params) *out->params = p;
    if (out->range) *out->range = r;
    return 1;
}

int decodeSerial(QonPendingRequest* rec, File* payload, uint32_t length) {
    char serial[32];
    // Read into a local first, so a short answer leaves the caller's 32 bytes alone. No NUL is
    // added.
    if (length < 32 || !FILE_ReadAll(payload, serial, 32)) return 0;
    memcpy(rec->context, serial, 32);
    return 1;
}


// Status byte, then (status 0) the value type and the value. A value of
// another type than the property's is a failed answer, not a success with
// the old value.
int decodeProperty(QonPendingRequest* rec, File* payload, uint32_t length) {
    auto* out = static_cast<PropertyOut*>(rec->context);
    int status = length >= 1 ? FILE_GetByte(payload) : -1;
    if (status < 0) return 0;
    out->status = status;
    // Returning 1 with a status other than 0 means a well-formed refusal: the property call fails
    // but the connection goes on. Returning 0 means that the answer itself could not be read.
    if (status != 0) return 1;
    int type = length >= 2 ? FILE_GetByte(payload) : -1;
    if (type < 0) return 0;
    if (static_cast<uint32_t>(type) != out->info->type) {
        out->status = -1;
        return 1;
    }
    unsigned char value[256];
    // The decoder may fill fewer than 256 bytes, so it works on a copy of the old value and the
    // rest keeps its contents. The property changes only after the decoding worked.
    memcpy(value, out->property->value, sizeof(value));
    // Two bytes, status and type, are already used, so the decoder gets length - 2; the check
    // above makes sure this cannot go below zero.
    if (!out->info->decode(payload, value, length - 2)) return 0;
    memcpy(out->property->value, value, sizeof(value));
    return 1;
}

int decodeStatusByte(QonPendingRequest* rec, File* payload, uint32_t length) {
    int status = length >= 1 ? FILE_GetByte(payload) : -1;
    if (status < 0) return 0;
    *static_cast<int*>(rec->context) = status;
    return 1;
}

int decodeVgaModes(QonPendingRequest* rec, File* payload, uint32_t length) {
    // The payload must be a whole number of mode records; an empty one gives an empty list.
    if (length % QON_VESA_MODE_SIZE) return 0;
    auto* modes = static_cast<Vector*>(rec->context);
    for (uint32_t i = 0; i < length / QON_VESA_MODE_SIZE; ++i) {
        auto* m = static_cast<vesa_videomode*>(MEM_Alloc(sizeof(vesa_videomode)));
        if (!m) return 0;
        if (!QonPropertyTypeInfoVESAMode.decode(payload, m, QON_VESA_MODE_SIZE) || !VECTOR_Add(modes, m)) {
            // A mode that did not get into the list is freed here. Those added before it are
            // cleared by QonClient_GetVGAModes, which sees the failure.
            MEM_Free(m);
            return 0;
        }
    }
    return 1;
}

int decodeDescription(QonPendingRequest* rec, File* payload, uint32_t length) {
    if (length > QON_MAX_DESCRIPTION) return 0;
    // One byte more for the NUL, which does not travel. The limit checked above keeps the sum from
    // overflowing, and an empty description becomes an empty string, not NULL.
    auto* text = static_cast<char*>(MEM_Alloc(length + 1));
    if (!text) return 0;
    if (length && !FILE_ReadAll(payload, text, static_cast<int32_t>(length))) {
        MEM_Free(text);
        return 0;
    }
    text[length] = 0;
    *static_cast<char**>(rec->context) = text;
    return 1;
}

int decodeAudioFormats(QonPendingRequest* rec, File* payload, uint32_t length) {
    auto* formats = static_cast<Vector*>(rec->context);
    int64_t left = length;
    while (left >= 4) {
        uint64_t before = FILE_BytesRead(payload);
        QonAudioFormat* f = Qon_ReadAudioFormat(payload);
        if (!f) break;  // a record of another kind ends the list
        if (!VECTOR_Add(formats, f)) {
            MEM_Free(f);
            return 0;
        }
        // The records differ in size, so the size of one is taken from the stream's count: if it
        // goes from 1000 to 1016, 16 bytes are taken off. Fewer than 4 bytes left end the loop.
        left -= static_cast<int64_t>(FILE_BytesRead(payload) - before);
    }
    return 1;
}


int decodeAudioStart(QonPendingRequest* rec, File* payload, uint32_t length) {
    auto* out = static_cast<AudioStartOut*>(rec->context);
    if (length < 1 || FILE_GetByte(payload) < 0) return 0;
    // QonClient_StartAudioIn passes no output and needs only the first byte to be there.
    if (!out || !out->format) return 1;
    QonAudioFormat* f = length >= 5 ? Qon_ReadAudioFormat(payload) : nullptr;
    // 8 bytes are counted on top of the format's own size, so a format of size 8 needs 16 bytes of
    // storage.
    if (f && f->size + 8 <= out->storageSize) {
        *out->format = *f;
    } else {
        // A missing or too large format is reported as tag -1 and size 0. The request still
        // succeeds, so callers have to look at the tag.
        out->format->tag = -1;
        out->format->size = 0;
    }
    MEM_Free(f);
    return 1;
}

int decodeClientList(QonPendingRequest* rec, File* payload, uint32_t length) {
    auto* clients = static_cast<Vector*>(rec->context);
    uint16_t count = 0;
    if (length < 2 || !FILE_ReadU16B(payload, &count)) return 0;
    for (;;) {
        QonClientEntry e{};
        // The list ends where the payload does; a payload that breaks off inside an entry is a
        // failure.
        if (!FILE_ReadU32B(payload, &e.value[0])) break;
        if (!FILE_ReadU32B(payload, &e.value[1]) || !FILE_ReadU32B(payload, &e.value[2])) return 0;
        size_t n = 0;
        for (;;) {
            int ch = FILE_GetByte(payload);
            if (ch < 0) return 0;
            if (ch == 0) break;
            // A name too long for the field is cut, but reading goes on to its NUL so that the
            // next field is found. The last byte of the name stays 0 from the initialisation.
            if (n + 1 < sizeof(e.name)) e.name[n++] = static_cast<char>(ch);
        }
        uint16_t family = 0;
        if (!FILE_ReadU16B(payload, &family)) return 0;
        // An entry of another address family ends the list and is not added itself; the entries
        // before it are kept.
        if (family != 2) break;
        if (!FILE_ReadU16B(payload, &e.port) || !FILE_ReadU32B(payload, &e.address)) return 0;
        auto* copy = static_cast<QonClientEntry*>(MEM_Alloc(sizeof(e)));
        if (!copy) return 0;
        *copy = e;
        if (!VECTOR_Add(clients, copy)) {
            MEM_Free(copy);
            return 0;
        }
    }
    return 1;
}

// Property whose value (a custom_videomode) selects the list entry it reads.
constexpr int32_t kModeListProperty = 14;

// Bytes per pixel of the widest format a grabber sends.
constexpr uint64_t kMaxBytesPerPixel = 4;

int decodeGrab(QonPendingRequest* rec, File* payload, uint32_t length) {
    auto* frame = static_cast<ioctl_grabframe2*>(rec->context);
    uint32_t format = 0, result = 0;
    ioctl_videomode mode{};
    zet_rect rect{};
    if (length < QON_GRAB_ANSWER_HEADER || !FILE_ReadU32B(payload, &format) || !Qon_ReadVideoMode(payload, &mode) ||
        !Qon_ReadRect(payload, &rect) || !FILE_ReadU32B(payload, &result))
        return 0;
    uint32_t image = length - QON_GRAB_ANSWER_HEADER;
    if (!frame) return 1;
    frame->format = format;
    frame->mode = mode;
    frame->crop = rect;
    frame->result = static_cast<int32_t>(result);
    // Stays 0 until the whole picture is in the buffer, so a failed read is not taken for a frame.
    frame->image_len = 0;
    if (frame->buffer && frame->buffer_len) {
        // A picture larger than the caller's buffer is not read. The frame reports a mode change
        // together with the new mode, from which the caller can size a larger buffer.
        if (image > frame->buffer_len) {
            frame->result = ZET_FRAME_MODE_CHANGED;
            return 1;
        }
        if (image && !FILE_ReadAll(payload, frame->buffer, static_cast<int32_t>(image))) {
            frame->result = ZET_FRAME_ERROR;
            return 0;
        }
        frame->image_len = image;
        return 1;
    }
    if (image == 0) return 1;
    // No buffer of the caller's: allocate only what the answered picture can
    // hold, never the size the peer merely claims.
    uint64_t w = static_cast<uint32_t>(rect.width ? rect.width : mode.width);
    uint64_t h = static_cast<uint32_t>(rect.height ? rect.height : mode.height);
    // The crop's width and height count when they are set, otherwise those of the mode. For 1920 x
    // 1080 the limit is 1920 * 1080 * 4 = 8294400 bytes; QON_MAX_IMAGE applies as well, however
    // large the answered dimensions are.
    uint64_t limit = w * h * kMaxBytesPerPixel;
    if (image > limit || image > QON_MAX_IMAGE) return 0;
    void* buffer = MEM_Alloc(image);
    if (!buffer) return 0;
    if (!FILE_ReadAll(payload, buffer, static_cast<int32_t>(image))) {
        MEM_Free(buffer);
        return 0;
    }
    // From here the buffer belongs to whoever owns the frame and is released with MEM_Free.
    frame->buffer = buffer;
    frame->buffer_len = image;
    frame->image_len = image;
    return 1;
}

}  // namespace qon_client_internal

// ---- Request functions ------------------------------------------------------

bool QonClient_Nop(QonClient* c) { return QonClient_Request(c, QON_REQ_NOP, nullptr, 0, nullptr, nullptr) == 1; }

// A null rectangle is sent as all zeros. The call does not wait: the result is the request's
// sequence number, or 0 when it could not be sent.
uint32_t QonClient_SetCrop(QonClient* c, const zet_rect* rect) {
    Payload p;
    p.rect(rect ? *rect : zet_rect{});
    return asyncRequest(c, QON_REQ_SET_CROP, p.data(), p.size());
}

// The format goes both ways: the requested one is sent, and the one in the grabber's answer
// replaces it.
bool QonClient_SetFormat(QonClient* c, uint32_t* format) {
    if (!format) return false;
    Payload p;
    p.u32(*format);
    return QonClient_Request(c, QON_REQ_SET_FORMAT, p.data(), p.size(), decodeU32, format) == 1;
}

bool QonClient_GetFormat(QonClient* c, uint32_t* format) {
    uint32_t v = 0;
    if (QonClient_Request(c, QON_REQ_GET_FORMAT, nullptr, 0, decodeU32, &v) != 1) return false;
    if (format) *format = v;
    return true;
}

bool QonClient_Start(QonClient* c, QonVideoState* state) {
    // The state may be NULL; decodeVideoState then just checks that the answer is complete.
    return QonClient_Request(c, QON_REQ_START, nullptr, 0, decodeVideoState, state) == 1;
}
bool QonClient_GetVideoMode(QonClient* c, QonVideoState* state) {
    return QonClient_Request(c, QON_REQ_GET_VIDEO_MODE, nullptr, 0, decodeVideoState, state) == 1;
}
bool QonClient_DetectVideoMode(QonClient* c, QonVideoState* state) {
    return QonClient_Request(c, QON_REQ_DETECT_VIDEO_MODE, nullptr, 0, decodeVideoState, state) == 1;
}
bool QonClient_Stop(QonClient* c) { return QonClient_Request(c, QON_REQ_STOP, nullptr, 0, nullptr, nullptr) == 1; }

namespace qon_client_internal {
// Gives an asynchronous request a pending record, so that its response ends here instead of
// reaching the response callback.
int ignoreAnswer(QonClient*, uint32_t, uint32_t, uint32_t, File*, void*) { return 1; }
}  // namespace qon_client_internal

bool QonClient_StopAsync(QonClient* c, QonAnswerProc answer, void* context) {
    // The answer procedure runs later on the receive thread. With none given, the response goes to
    // the response callback.
    return asyncRequest(c, QON_REQ_STOP, nullptr, 0, answer, context) != 0;
}

bool QonClient_GetGrabParams(QonClient* c, ioctl_setparams* params, zet_adjustment_range* range) {
    // Cleared first, so after a failed request the caller finds zeros and not old values.
    if (params) *params = ioctl_setparams{};
    if (range) *range = zet_adjustment_range{};
    GrabParamsOut out{params, range};
    return QonClient_Request(c, QON_REQ_GET_GRAB_PARAMS, nullptr, 0, decodeGrabParams, &out) == 1;
}

bool QonClient_SetGrabParams(QonClient* c, const ioctl_setparams* params) {
    if (!params) return false;
    Payload p;
    // 38 bytes: six 32-bit words, then seven byte-sized settings widened to 16 bits each. The
    // answer read by decodeGrabParams has another layout.
    p.u32(params->flags);
    p.u32(static_cast<uint32_t>(params->hshift));
    p.u32(static_cast<uint32_t>(params->vshift));
    p.u32(static_cast<uint32_t>(params->pllshift));
    p.u32(params->grab_flags);
    p.u32(params->grab_flags_mask);
    for (uint8_t v : {params->phase, params->gain_r, params->gain_g, params->gain_b, params->offset_r, params->offset_g,
                      params->offset_b})
        p.u16(v);
    return QonClient_Request(c, QON_REQ_SET_GRAB_PARAMS, p.data(), p.size(), nullptr, nullptr) == 1;
}

bool QonClient_GetSerialNumber(QonClient* c, char serial[32]) {
    if (!serial) return false;
    return QonClient_Request(c, QON_REQ_GET_SERIAL_NUMBER, nullptr, 0, decodeSerial, serial) == 1;
}

bool QonClient_GetProperty(QonClient* c, zet_ioctl_property* property) {
    if (!property) return false;
    const QonPropertyTypeInfo* info = Qon_GetPropertyTypeInfo(property->id);
    if (!info) return false;
    PropertyOut out{property, info, -1};
    Payload p;
    p.u32(static_cast<uint32_t>(property->id));
    uint32_t code = QON_REQ_GET_PROPERTY;
    // For this property the value passed in chooses the list entry, so it is sent along with its
    // type under another request code. If it cannot be encoded, the plain request goes out
    // instead.
    if (property->id == kModeListProperty) {
        uint8_t value[QON_CUSTOM_MODE_SIZE + 8];
        File* mem = FILE_MemOut2(value, sizeof(value));
        uint32_t n = mem ? info->encode(mem, property->value) : QON_ENCODE_ERROR;
        FILE_Close(mem);
        if (n != QON_ENCODE_ERROR) {
            p.u8(info->type);
            p.raw(value, n);
            code = QON_REQ_GET_PROPERTY_ARG;
        }
    }
    int r = QonClient_Request(c, code, p.data(), p.size(), decodeProperty, &out);
    // Two things have to hold: the answer could be read, and its status byte was 0.
    return r == 1 && out.status == 0;
}

bool QonClient_SetProperty(QonClient* c, const zet_ioctl_property* property) {
    if (!c || !property) return false;
    const QonPropertyTypeInfo* info = Qon_GetPropertyTypeInfo(property->id);
    if (!info) return false;
    // Room for the 4 bytes of the id, one of the type and 256 of the value.
    uint8_t bytes[261];
    File* mem = FILE_MemOut2(bytes, sizeof(bytes));
    if (!mem) return false;
    bool ok = FILE_WriteI32B(mem, static_cast<uint32_t>(property->id)) && FILE_PutByte(mem, static_cast<int>(info->type));
    uint32_t n = ok ? info->encode(mem, property->value) : QON_ENCODE_ERROR;
    FILE_Close(mem);
    if (n == QON_ENCODE_ERROR) return false;
    int status = -1;
    int r = QonClient_Request(c, QON_REQ_SET_PROPERTY, bytes, 5 + n, decodeStatusByte, &status);
    return r == 1 && status == 0;
}

bool QonClient_Start2(QonClient* c, uint32_t transferFormat, QonStart2State* state) {
    Payload p;
    p.u32(transferFormat);
    return QonClient_Request(c, QON_REQ_START2, p.data(), p.size(), decodeStart2, state) == 1;
}

namespace qon_client_internal {
void* grabAlloc(void*, uint32_t size) { return MEM_Alloc(size); }
void grabFree(void*, void* buffer) { MEM_Free(buffer); }
}  // namespace qon_client_internal

bool QonClient_GrabFrame(QonClient* c, ioctl_grabframe2* frame) {
    uint32_t rotation = 0;
    void* callerBuffer = frame ? frame->buffer : nullptr;
    // Decides who owns the picture: a buffer that came with a length is the caller's and is filled
    // in place, otherwise decodeGrab allocates one.
    bool callerHad = callerBuffer && frame->buffer_len;
    Payload p;
    if (frame) {
        rotation = zetcom_format_rotation(frame->format);
        // The grabber is asked for the format without its rotation bits; the turning is done here
        // once the picture has arrived.
        frame->format &= ~ZetFormat_RotateMask;
        p.u32(frame->format);
        p.rect(frame->crop);
    } else {
        // The same 20 bytes as with a frame, format and rectangle, all zero.
        for (int i = 0; i < 5; ++i) p.u32(0);
    }
    int r = QonClient_Request(c, QON_REQ_GRAB_FRAME, p.data(), p.size(), decodeGrab, frame);
    if (r != 1) {
        if (frame) {
            // Frees only a buffer allocated for this request. The comparison protects a pointer
            // the caller passed with a length of 0.
            if (!callerHad && frame->buffer && frame->buffer != callerBuffer) {
                MEM_Free(frame->buffer);
                frame->buffer = nullptr;
                frame->buffer_len = 0;
            }
            frame->image_len = 0;
        }
        return false;
    }
    // Compressed pictures, and frames with a result other than ZET_FRAME_OK, are returned as they
    // came, without turning.
    if (rotation && frame && frame->buffer && !zetcom_format_is_compressed(frame->format) &&
        frame->result == ZET_FRAME_OK) {
        // The caller's own buffer keeps the turned picture; one of the
        // client's is replaced by the turned one.
        static const ImbrexMemCallbacks plain = {grabAlloc, nullptr, nullptr, grabFree, nullptr};
        ImbrexFinisher fin;
        ImbrexFinish_Init(&fin, plain, nullptr);
        // Tells the finisher that the buffer is the client's and how to free it when it is
        // replaced. For a caller's buffer NULL is passed instead.
        ImbrexFrameMemory own{{grabFree, nullptr}, nullptr, frame->buffer_len};
        const bool turned = ImbrexFinish_Turn(&fin, frame, callerHad ? nullptr : &own, rotation);
        ImbrexFinish_Destroy(&fin);
        return turned;
    }
    return true;
}

bool QonClient_GetDeviceID(QonClient* c, uint32_t* deviceType) {
    uint32_t v = 0;
    if (QonClient_Request(c, QON_REQ_GET_DEVICE_ID, nullptr, 0, decodeU32, &v) != 1) return false;
    if (deviceType) *deviceType = v;
    return true;
}

bool QonClient_SetMaxFps(QonClient* c, double* fps) {
    Payload p;
    // A null pointer sends 0. On success the caller's value is replaced by the rate in the
    // grabber's answer, converted back from fixed point.
    p.u32(Qon_FpsToFixed(fps ? *fps : 0));
    uint32_t v = 0;
    if (QonClient_Request(c, QON_REQ_SET_MAX_FPS, p.data(), p.size(), decodeU32, &v) != 1) return false;
    if (fps) *fps = Qon_FixedToFps(v);
    return true;
}

bool QonClient_GetSessionState(QonClient* c, uint32_t* state) {
    uint32_t v = 0;
    if (QonClient_Request(c, QON_REQ_GET_SESSION_STATE, nullptr, 0, decodeU32, &v) != 1) return false;
    if (state) *state = v;
    return true;
}

bool QonClient_GetVGAModes(QonClient* c, Vector* modes) {
    if (!modes) return false;
    VECTOR_Clear(modes);
    // Set after the first clear, so old entries go by the list's previous rule and the new ones
    // are freed with the list. After a failure the partly filled list is emptied again.
    modes->free = vectorFreeValueProc;
    bool ok = QonClient_Request(c, QON_REQ_GET_VGA_MODES, nullptr, 0, decodeVgaModes, modes) == 1;
    if (!ok) VECTOR_Clear(modes);
    return ok;
}

bool QonClient_SetVGAModes(QonClient* c, const vesa_videomode* const* modes, int32_t count) {
    if (count < 0 || (count > 0 && !modes)) return false;
    Payload p;
    // A null entry is sent as an all-zero mode, so the number of records still matches the count.
    // A count of 0 sends an empty list.
    for (int32_t i = 0; i < count; ++i) p.vesa(modes[i] ? *modes[i] : vesa_videomode{});
    return QonClient_Request(c, QON_REQ_SET_VGA_MODES, p.data(), p.size(), nullptr, nullptr) == 1;
}

uint32_t QonClient_SendPS2(QonClient* c, const ioctl_sendps2* data) {
    // The byte count must fit the data array, or the copy below would read past its end.
    if (!data || data->count < 0 || data->count > static_cast<int16_t>(sizeof(data->data))) return 0;
    Payload p;
    p.u16(static_cast<uint16_t>(data->address));
    p.raw(data->data, static_cast<size_t>(data->count));
    return asyncRequest(c, QON_REQ_SEND_PS2, p.data(), p.size());
}

char* QonClient_GetDescription(QonClient* c) {
    char* text = nullptr;
    if (QonClient_Request(c, QON_REQ_GET_DESCRIPTION, nullptr, 0, decodeDescription, &text) != 1) {
        MEM_Free(text);
        return nullptr;
    }
    return text;
}

bool QonClient_SetDescription(QonClient* c, const char* text) {
    // At most QON_MAX_DESCRIPTION bytes are sent, without a NUL. A null text is sent as an empty
    // description.
    uint32_t n = text ? static_cast<uint32_t>(strnlen(text, QON_MAX_DESCRIPTION)) : 0;
    return QonClient_Request(c, QON_REQ_SET_DESCRIPTION, text, n, nullptr, nullptr) == 1;
}

bool QonClient_GetAudioInFormats(QonClient* c, Vector* formats) {
    if (!formats) return false;
    VECTOR_Clear(formats);
    formats->free = vectorFreeValueProc;
    bool ok = QonClient_Request(c, QON_REQ_GET_AUDIO_IN_FORMATS, nullptr, 0, decodeAudioFormats, formats) == 1;
    if (!ok) VECTOR_Clear(formats);
    return ok;
}

namespace qon_client_internal {
void audioStartPayload(Payload* p, const QonAudioFormat* format, bool flag) {
    // A 32-bit flag comes first and the format follows only for tag 0: tag, the size 8, then 1 + 1
    // + 2 + 4 = 8 bytes of values. That is 4 bytes without a format and 16 with one.
    p->u32(flag ? 1 : 0);
    if (format && format->tag == 0) {
        p->u16(0); p->u16(8);
        p->u8(format->format.channels); p->u8(static_cast<uint32_t>(format->format.byteOrder));
        p->u16(format->format.bitsPerSample); p->u32(format->format.sampleRate);
    }
}
}  // namespace qon_client_internal

bool QonClient_StartAudioIn(QonClient* c, const QonAudioFormat* format) {
    Payload p;
    audioStartPayload(&p, format, format != nullptr);
    return QonClient_Request(c, QON_REQ_START_AUDIO_IN, p.data(), p.size(), decodeAudioStart, nullptr) == 1;
}

bool QonClient_StartAudioIn2(QonClient* c, QonAudioFormat* format, uint32_t storageSize) {
    Payload p;
    audioStartPayload(&p, format, false);
    // The format is both request and result. storageSize tells decodeAudioStart how many bytes the
    // caller provides, and a format that does not fit comes back as tag -1.
    AudioStartOut out{format, storageSize};
    return QonClient_Request(c, QON_REQ_START_AUDIO_IN, p.data(), p.size(), decodeAudioStart, &out) == 1;
}

uint32_t QonClient_StartAudioInAsync(QonClient* c, const QonAudioFormat* format, bool flag) {
    Payload p;
    // The flag is sent as 1 only when there is a format as well.
    audioStartPayload(&p, format, flag && format);
    return asyncRequest(c, QON_REQ_START_AUDIO_IN, p.data(), p.size(), ignoreAnswer, nullptr);
}

bool QonClient_StopAudioIn(QonClient* c) {
    return QonClient_Request(c, QON_REQ_STOP_AUDIO_IN, nullptr, 0, nullptr, nullptr) == 1;
}
uint32_t QonClient_StopAudioInAsync(QonClient* c) {
    return asyncRequest(c, QON_REQ_STOP_AUDIO_IN, nullptr, 0, ignoreAnswer, nullptr);
}

bool QonClient_GetClientList(QonClient* c, Vector* clients) {
    if (!clients) return false;
    VECTOR_Clear(clients);
    clients->free = vectorFreeValueProc;
    bool ok = QonClient_Request(c, QON_REQ_GET_CLIENT_LIST, nullptr, 0, decodeClientList, clients) == 1;
    if (!ok) VECTOR_Clear(clients);
    return ok;
}

// The login runs in steps on the receive thread: loginStartProc reads the first answer,
// handleChallenge sends the digest and asks for the session state, loginCheckProc sets the result.
// The credentials are read there, so they must stay valid until this call returns.
int QonClient_Login(QonClient* c, const QonCredentials* credentials, int32_t timeout) {
    if (!c) return QON_LOGIN_FAILED;
    if (QonClient_GetHelloFlags(c) & QON_HELLO_NO_PASSWORD) return QON_LOGIN_NOT_NEEDED;
    static const QonCredentials none = {nullptr, nullptr, 0};
    Event event;
    EVENT_Init(&event);
    QonLoginWait w{};
    QUEUE_InitEntry(&w.link);
    w.event = &event;
    // Set beforehand, so a login that cannot be sent or runs out of time returns it unchanged.
    w.result = QON_LOGIN_FAILED;
    w.credentials = credentials ? credentials : &none;
    if (timeout <= 0) timeout = QON_DEFAULT_TIMEOUT;
    const int64_t deadline = nowMs() + timeout;
    // Held over both the request and the queueing: loginStartProc needs the same lock and so
    // cannot look for this login before it is in the queue.
    CS_Lock(&c->lock);
    w.loginId = asyncRequestBy(c, deadline, QON_REQ_LOGIN, nullptr, 0, loginStartProc, nullptr);
    if (w.loginId) QUEUE_InsertTail(&c->logins, &w.link);
    CS_Unlock(&c->lock);
    if (w.loginId) {
        const int64_t left = deadline - nowMs();
        if (left > 0) waitEvent(&event, static_cast<int32_t>(left));
    }
    CS_Lock(&c->lock);
    // Once unlinked under the lock, no handler can find this entry, and one that found it earlier
    // has finished with the event. Only then may the event and the entry leave the stack.
    QUEUE_RemoveEntry(&w.link);
    int result = w.result;
    CS_Unlock(&c->lock);
    EVENT_Destroy(&event);
    return result;
}
