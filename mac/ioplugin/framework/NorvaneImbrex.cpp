// NorvaneImbrex: the client side of the assistant protocol for the
// video-source plug-in: the connection and its renewal, the notice thread
// with the arrival and removal watches, the grabber requests, frames as
// out-of-line memory, and the QuickTime-source preferences.
#include "mac/ioplugin/framework/NorvaneImbrex.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include "records/imbrex_caps.h"
#include "mac/common/AssistantProtocol/ImbrexAssistant.h"
#include "mac/common/AssistantProtocol/ZetPrefsBlob.h"

// One mapping of a region the assistant sent; unmapped with its last holder.
struct NorvaneIxMapping {
    void* pages = nullptr;
    uint64_t size = 0;
    NorvaneIxMapping(void* p, uint64_t n) : pages(p), size(n) {}
    ~NorvaneIxMapping() { MachVm_Deallocate(pages, size); }
    // Copying is off because two owners of one range would both unmap it on destruction. Sharing
    // goes through shared_ptr, so the pages stay until the last slot or frame lets go.
    NorvaneIxMapping(const NorvaneIxMapping&) = delete;
    NorvaneIxMapping& operator=(const NorvaneIxMapping&) = delete;
};

// Our side of a grabber's frame pool: the buffers mapped so far, and the
// port releases go to. Frames hold it, so a frame released after its grabber
// finds the port gone (cleared under the lock before the port is destroyed)
// instead of a name the process may have reused.
struct NorvaneIxPool {
    std::mutex mu;
    MachPortName port = 0;
    // A buffer as we last mapped it. A reply that names the buffer without sending memory may use
    // this mapping only if the generation matches. Emptying a slot does not take the pages from a
    // frame, which has its own shared_ptr.
    struct Slot {
        uint32_t generation = 0;
        std::shared_ptr<NorvaneIxMapping> mapping;
    };
    Slot slots[IX_POOL_MAX];
};

// Reference counted and shared between callers, lists, pending deliveries, removal watches and the
// watched list. Two locks apply: mu for the cached strings, and the framework's lock for the
// removal fields below.
struct NorvaneIxGrabber {
    std::atomic<int32_t> refs{1};
    MachPortName port = 0;  // send right to our grabber port at the assistant
    std::shared_ptr<NorvaneIxPool> pool;
    IxGrabberInfo info{};
    std::mutex mu;  // the string cache
    std::string strings[3];
    // Kept apart from the strings so that an empty answer also counts as cached and is not asked
    // for again.
    bool have[3] = {false, false, false};
    // Owned by the framework's lock:
    MachPortName removeNotice = 0;  // receive right of notice 5554, 0 until watched
    uint64_t removeSource = 0;      // its source on the notice thread's loop
    // Goes from false to true once and is not reset, so the removal watches are fired once. A
    // watch registered later is scheduled directly at registration.
    bool gone = false;
    // Each entry holds a reference to its watch, and the watch holds this grabber. The pair
    // therefore stays alive until the watch is invalidated, which takes it off this list.
    std::vector<NorvaneIxWatch*> removeWatches;
};

// Starts with the caller's reference. The list the watch is on takes a second one, and each queued
// delivery takes another, so the watch outlives callbacks still waiting on a run loop.
struct NorvaneIxWatch {
    std::atomic<int32_t> refs{1};
    // Atomic because it is cleared before the framework's lock is taken and read by Deliver
    // without that lock. Deliver tests it again, so invalidating also silences callbacks that were
    // queued but have not started.
    std::atomic<bool> valid{true};
    bool isAdd = false;
    IxGrabberCallBack callback = nullptr;
    void* context = nullptr;
    CFRunLoopRef loop = nullptr;     // held
    IxGrabberRef grabber = nullptr;  // removal watches: held
};

struct NorvaneIxFrame {
    std::atomic<int32_t> refs{1};
    std::shared_ptr<NorvaneIxMapping> mapping;  // the pool buffer, or the frame's own region
    std::shared_ptr<NorvaneIxPool> pool;        // set for a pool buffer, to release it
    // Stays -1 for a frame with a region of its own, and then no release message is sent.
    int32_t buffer = -1;
    uint32_t generation = 0;
    void* pixels = nullptr;
    // Bytes of picture data. It may be smaller than the mapping but is checked not to exceed it.
    uint32_t length = 0;
    ioctl_videomode mode{};
    int32_t counter = 0;
};

struct NorvaneIxPrefsQT {
    ZetPrefsQT* prefs = nullptr;
    ImageIOBitmap image{};
    bool hasImage = false;
};

namespace {

// That is 30 seconds. Running out of time is treated like a dead peer, so on the connection it
// leads to a reconnect and one more attempt.
constexpr int kCallTimeoutMs = 30000;  // one request to the assistant
constexpr int kDefaultReconnectDelayMs = 1000;
constexpr uint32_t kReceiveSize = 512;

std::atomic<int> gReconnectDelay{kDefaultReconnectDelayMs};
std::atomic<int32_t> gLiveFrames{0};

// One state for the whole process. The mutex is not recursive: helpers marked as needing the lock
// must be entered with it held, and code holding it must not call the public functions that take
// it.
struct Lib {
    std::mutex mu;
    int starts = 0;
    MachPortName service = 0;     // send right to the assistant's service
    MachPortName connection = 0;  // send right to our connection port
    MachPortName addNotice = 0;   // receive right of notice 5553
    uint64_t addSource = 0;
    std::vector<NorvaneIxWatch*> addWatches;  // held
    std::vector<IxGrabberRef> watched;        // grabbers with a removal port (held)
    // Notice thread.
    std::thread thread;
    MachRunLoop* loop = nullptr;
    int wakeFd = -1;
    // Changes to the loop's sources that start on a caller's thread are queued here, so that they
    // are made on the notice thread.
    std::deque<std::function<void()>> commands;
    // True while a retry timer is armed, so several failures in a row share one timer.
    bool reconnectPending = false;
};

Lib& L()
{
    // Deliberately not destroyed. At exit a std::thread member that is still joinable would end
    // the process through std::terminate, and the notice thread may still be using the mutex.
    static Lib* lib = new Lib;
    return *lib;
}

// ---- Messages ------------------------------------------------------------------

struct Reply {
    // The alignment makes the casts to the header and to the reply types valid. Pointers from as()
    // lead into this buffer and must not outlive it.
    alignas(8) uint8_t bytes[IX_MAX_REPLY_SIZE + 64];
    MachMsgHeader* h() { return reinterpret_cast<MachMsgHeader*>(bytes); }
    template <class T>
    T* as() { return reinterpret_cast<T*>(bytes); }
};

MachMsgHeader Head(MachPortName port, int32_t id, uint32_t size, bool complex = false)
{
    MachMsgHeader h{};
    // COPY_SEND leaves our own send right in place, so the same port can serve further requests.
    // The complex bit is needed as soon as the message carries descriptors.
    h.bits = MACH_MSG_TYPE_COPY_SEND | (complex ? MACH_MSGH_BITS_COMPLEX : 0);
    h.size = size;
    h.remote = port;
    h.id = id;
    return h;
}

void* Address(const MachMsgOolDescriptor& d)
{
    return reinterpret_cast<void*>(static_cast<uintptr_t>(d.address));
}

enum class Outcome { Ok, Refused, Lost };

// One request and its reply. Lost: the port's peer is gone or the layer
// failed; Refused: the routine answered an error code. A success reply must
// have the expected size and complex bit, else it is destroyed and refused.
template <class T>
Outcome Call(T* request, Reply* reply, uint32_t successSize, bool complex)
{
    const MachReturn kr = MachMsg_Rpc(&request->head, reply->h(), sizeof reply->bytes, kCallTimeoutMs);
    // Nothing was received in this case, so there is no reply to destroy.
    if (kr != MACH_OK) return Outcome::Lost;
    const bool isComplex = (reply->h()->bits & MACH_MSGH_BITS_COMPLEX) != 0;
    // The size must match exactly, so an error answer shorter than the success reply fails here
    // and ends as Refused below.
    if (reply->h()->size == successSize && isComplex == complex) {
        if (!complex) {
            int32_t code;
            // In a simple reply the result code occupies bytes 32 to 35, hence the minimum size of
            // 36. When the success reply has the same size as a bare error answer, only this code
            // tells them apart. Complex replies are judged by size and complex bit alone.
            std::memcpy(&code, reply->bytes + 32, 4);
            if (successSize >= 36 && code != 0) return Outcome::Refused;
        }
        return Outcome::Ok;
    }
    // Destroying the message also gives up the ports and memory it may have brought, which nobody
    // would own otherwise.
    MachMsg_Destroy(reply->h());
    return Outcome::Refused;
}

Outcome Empty(MachPortName port, int32_t id, Reply* reply, uint32_t successSize, bool complex)
{
    IxRequestEmpty rq{};
    rq.head = Head(port, id, sizeof rq);
    return Call(&rq, reply, successSize, complex);
}

// An out-of-line region of a received message, checked: its bytes, or NULL.
const uint8_t* Region(const MachMsgOolDescriptor& d, uint32_t count)
{
    // The count is a separate field of the message, so it is compared with the size really sent.
    // With a count of 100 and a region of 64 bytes the answer is NULL.
    if (d.type != MACH_MSG_OOL_DESCRIPTOR || count > d.size) return nullptr;
    return static_cast<const uint8_t*>(Address(d));
}

// ---- Notice thread ---------------------------------------------------------------

void RunCommands(int fd, uint32_t, void*)
{
    // One read resets the eventfd counter, however many posts were added to it. Three posts may
    // give a single wake-up, which is why the loop below drains the queue until it is empty.
    uint64_t v;
    (void)!::read(fd, &v, sizeof v);
    Lib& l = L();
    for (;;) {
        std::function<void()> command;
        {
            std::lock_guard<std::mutex> lock(l.mu);
            if (l.commands.empty()) return;
            command = std::move(l.commands.front());
            l.commands.pop_front();
        }
        // Run without the lock, because the commands take it themselves and would deadlock
        // otherwise.
        command();
    }
}

// Runs `command` on the notice thread. Called with the lock held.
void Post(std::function<void()> command)
{
    Lib& l = L();
    // Queue first, wake second: the notice thread must find the command once the descriptor
    // becomes readable.
    l.commands.push_back(std::move(command));
    const uint64_t one = 1;
    (void)!::write(l.wakeFd, &one, sizeof one);
}

// One pending callback. It owns a reference to both the watch and the grabber, which Deliver gives
// back.
struct Delivery {
    NorvaneIxWatch* watch;
    IxGrabberRef grabber;
};

void ReleaseWatch(NorvaneIxWatch* w)
{
    if (!w || w->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    CFRelease(w->loop);
    // Only removal watches have a grabber; for add watches this is null, which IxGrabberRelease
    // accepts.
    IxGrabberRelease(w->grabber);
    delete w;
}

// Runs on the watch's run loop without the framework's lock, so the callback may call back into
// the framework. The delivery's grabber reference ends after the callback; a client that wants to
// keep the grabber must retain it there.
void Deliver(void* context)
{
    auto* d = static_cast<Delivery*>(context);
    if (d->watch->valid.load()) d->watch->callback(d->grabber, d->watch->context);
    IxGrabberRelease(d->grabber);
    ReleaseWatch(d->watch);
    delete d;
}

// Hands one callback of the watch to its run loop. Called with the lock held.
void Schedule(NorvaneIxWatch* w, IxGrabberRef g)
{
    if (!w->valid.load()) return;
    auto* d = new (std::nothrow) Delivery{w, g};
    if (!d) return;
    // Both references are taken before the hand-over, since the other thread may run and delete
    // the delivery before CFRunLoopPerformFunction returns here. If the hand-over fails they are
    // taken back.
    w->refs.fetch_add(1);
    IxGrabberRetain(g);
    if (!CFRunLoopPerformFunction(w->loop, Deliver, d)) {
        IxGrabberRelease(g);
        ReleaseWatch(w);
        delete d;
    }
}

// Takes over the port in every case: it is destroyed when the allocation fails. Each call makes a
// new object, so two pointers can stand for the same device and comparing them does not tell
// devices apart. The caller gets the one reference.
IxGrabberRef NewGrabber(MachPortName port, const IxGrabberInfo& info)
{
    auto* g = new (std::nothrow) NorvaneIxGrabber;
    if (!g) {
        MachPort_Destroy(port);
        return nullptr;
    }
    g->port = port;
    g->info = info;
    g->pool = std::make_shared<NorvaneIxPool>();
    // The same port name as the grabber's, not a second right. That is why the grabber clears this
    // copy before it destroys the port.
    g->pool->port = port;
    MachPort_AcceptSharedMemory(port);  // pool buffers: the assistant writes them only once released
    return g;
}

// The grabber is gone: its removal watches fire once. Notice thread, lock held.
void GrabberGone(IxGrabberRef g)
{
    Lib& l = L();
    // The source goes before the port, so that the loop does not watch a port that no longer
    // exists.
    if (g->removeSource) MachRunLoop_Remove(l.loop, g->removeSource);
    g->removeSource = 0;
    MachPort_Destroy(g->removeNotice);
    g->removeNotice = 0;
    auto it = std::find(l.watched.begin(), l.watched.end(), g);
    if (it != l.watched.end()) l.watched.erase(it);
    if (!g->gone) {
        g->gone = true;
        // Deliveries are only queued here and take their own references, so the release at the end
        // cannot pull the grabber away from them.
        for (NorvaneIxWatch* w : g->removeWatches) Schedule(w, g);
    }
    IxGrabberRelease(g);  // the watched list's reference
}

void OnRemoveNotice(MachPortName port, void* context)
{
    alignas(8) uint8_t buffer[kReceiveSize];
    auto* h = reinterpret_cast<MachMsgHeader*>(buffer);
    // A timeout of 0 only polls. A wake-up without a message ends at the next line; any other
    // failure means the port can bring no notice and is treated as the grabber's removal.
    const MachReturn kr = MachMsg_Receive(port, h, sizeof buffer, 0);
    if (kr == MACH_RCV_TIMED_OUT) return;
    if (kr == MACH_OK) MachMsg_Destroy(h);
    if (kr == MACH_OK && h->id != IX_MSG_GRABBER_REMOVED) return;
    Lib& l = L();
    std::lock_guard<std::mutex> lock(l.mu);
    auto g = static_cast<IxGrabberRef>(context);
    // Between the wake-up and the lock the watch may have been withdrawn or the removal already
    // handled. The port comparison lets only the current notice act.
    if (g->removeNotice == port) GrabberGone(g);
}

bool ConnectLocked();
void OnAddNotice(MachPortName port, void*);

// Every grabber of the (new) connection is reported to the add watches.
void AnnounceAll(const std::vector<IxGrabberRef>& grabbers)
{
    Lib& l = L();
    for (IxGrabberRef g : grabbers) {
        // Each delivery retains the grabber, so callers can drop their own references right after
        // this returns.
        for (NorvaneIxWatch* w : l.addWatches) Schedule(w, g);
    }
}

std::vector<IxGrabberRef> OpenAllLocked(int32_t id);

void ScheduleReconnect();

// The assistant went away: removal first, then a new connection whose
// grabbers arrive anew. Notice thread, lock held.
void ServiceLost()
{
    Lib& l = L();
    while (!l.watched.empty()) GrabberGone(l.watched.front());
    // By now each watched grabber has left the list, since GrabberGone erases the entry it is
    // given. Removals are thus queued ahead of the arrivals announced further down.
    if (l.addSource) MachRunLoop_Remove(l.loop, l.addSource);
    l.addSource = 0;
    MachPort_Destroy(l.addNotice);
    MachPort_Destroy(l.connection);
    MachPort_Destroy(l.service);
    l.addNotice = l.connection = l.service = 0;
    if (l.addWatches.empty()) return;  // the next request connects
    // With add watches present, a successful connect also asks for the add notices again.
    if (!ConnectLocked()) {
        ScheduleReconnect();
        return;
    }
    // The local grabbers, then the network grabbers of the video-source
    // list, which the old connection's removal took away as well.
    std::vector<IxGrabberRef> all = OpenAllLocked(IX_LocalOpenAll);
    std::vector<IxGrabberRef> network = OpenAllLocked(IX_NetOpenQT);
    all.insert(all.end(), network.begin(), network.end());
    AnnounceAll(all);
    // Only the creation reference is dropped. Queued deliveries keep their grabbers, and without
    // any delivery the grabber is freed here.
    for (IxGrabberRef g : all) IxGrabberRelease(g);
}

void RetryConnect(void*)
{
    Lib& l = L();
    std::lock_guard<std::mutex> lock(l.mu);
    // Cleared before the attempt, so that a new failure can arm the timer again.
    l.reconnectPending = false;
    // A request may have connected in the meantime, or the last add watch may be gone; either way
    // there is nothing to retry.
    if (l.connection || l.addWatches.empty()) return;
    // Used here for its second half: connect, open the grabbers and announce them, or arm the next
    // timer.
    ServiceLost();
}

void ScheduleReconnect()
{
    Lib& l = L();
    if (l.reconnectPending) return;
    l.reconnectPending = true;
    // Milliseconds to nanoseconds: 1000 becomes 1,000,000,000. The product is formed in 64 bits
    // because 32 would overflow from 2148 ms on.
    MachRunLoop_AddTimer(l.loop, int64_t{gReconnectDelay.load()} * 1000000, 0, RetryConnect, nullptr);
}

void OnAddNotice(MachPortName port, void*)
{
    alignas(8) uint8_t buffer[kReceiveSize];
    auto* h = reinterpret_cast<MachMsgHeader*>(buffer);
    const MachReturn kr = MachMsg_Receive(port, h, sizeof buffer, 0);
    if (kr == MACH_RCV_TIMED_OUT) return;
    Lib& l = L();
    std::lock_guard<std::mutex> lock(l.mu);
    // The connection may have been replaced while we waited for the lock. A notice from the old
    // port is dropped and must not tear down the new connection.
    if (port != l.addNotice) {
        if (kr == MACH_OK) MachMsg_Destroy(h);
        return;
    }
    // A receive error on the current port is how the loss of the assistant is noticed when no
    // request is under way.
    if (kr != MACH_OK) {
        ServiceLost();
        return;
    }
    auto* n = reinterpret_cast<IxReplyOpen*>(buffer);
    // Everything is checked before the port is used: message id, exact size, complex bit, a single
    // descriptor, its type, and a port that is not 0.
    if (h->id != IX_MSG_GRABBER_ADDED || h->size != sizeof(IxReplyOpen) ||
        !(h->bits & MACH_MSGH_BITS_COMPLEX) || n->body.count != 1 || n->grabber.type != MACH_MSG_PORT_DESCRIPTOR ||
        n->grabber.name == 0) {
        MachMsg_Destroy(h);
        return;
    }
    // From here the port belongs to the grabber, so the message is not destroyed any more.
    IxGrabberRef g = NewGrabber(n->grabber.name, n->info);
    if (!g) return;
    AnnounceAll({g});
    IxGrabberRelease(g);
}

// Adds the add-notice port's source. Notice thread.
void WatchAddPort(MachPortName port)
{
    Lib& l = L();
    std::lock_guard<std::mutex> lock(l.mu);
    // The command was queued earlier, so the port may have been replaced since, or may already
    // have its source.
    if (port != l.addNotice || l.addSource) return;
    l.addSource = MachRunLoop_AddPort(l.loop, port, OnAddNotice, nullptr);
    if (!l.addSource) ServiceLost();
}

void WatchRemovePort(IxGrabberRef g, MachPortName port)
{
    Lib& l = L();
    std::lock_guard<std::mutex> lock(l.mu);
    // The same test as for the add port: the watch may have been withdrawn or the grabber gone
    // before this command ran.
    if (g->removeNotice != port || g->removeSource) return;
    g->removeSource = MachRunLoop_AddPort(l.loop, port, OnRemoveNotice, g);
    // A port that cannot be watched would never report anything, so the grabber is reported as
    // removed now.
    if (!g->removeSource) GrabberGone(g);
}

// ---- Connection ---------------------------------------------------------------------

// Asks for the add notices on the current connection. Lock held.
void RequestAddNoticesLocked()
{
    Lib& l = L();
    // At most one add port per connection, shared by all add watches. After a failed request it
    // stays 0, and a later registration asks again.
    if (!l.connection || l.addNotice) return;
    Reply r;
    if (Empty(l.connection, IX_RequestGrabberAddNotification, &r, sizeof(IxReplyPort), true) != Outcome::Ok) return;
    auto* p = r.as<IxReplyPort>();
    if (p->body.count != 1 || p->port.type != MACH_MSG_PORT_DESCRIPTOR || p->port.name == 0) {
        MachMsg_Destroy(r.h());
        return;
    }
    l.addNotice = p->port.name;
    const MachPortName port = l.addNotice;
    // Posted because the source has to be added on the notice thread, while this may run on a
    // caller's thread.
    Post([port] { WatchAddPort(port); });
}

// Looks the assistant up (starting it) and connects. Lock held.
bool ConnectLocked()
{
    Lib& l = L();
    // Makes the call cheap to repeat, so each path that needs the connection can simply call it
    // first.
    if (l.connection) return true;
    if (!l.service && Bootstrap_LookUp(IX_SERVICE_NAME, &l.service) != MACH_OK) {
        l.service = 0;
        return false;
    }
    MachPortName task = 0;
    if (MachPort_Allocate(&task) != MACH_OK) return false;  // stands for our task port
    IxRequestConnect rq{};
    rq.head = Head(l.service, IX_Connect, sizeof rq, true);
    rq.body.count = 1;
    // MAKE_SEND creates a send right for the assistant from the receive right we have just
    // allocated. We keep the receive right and destroy it once the call is over.
    rq.task = {task, 0, 0, MACH_MSG_TYPE_MAKE_SEND, MACH_MSG_PORT_DESCRIPTOR};
    Reply r;
    const Outcome o = Call(&rq, &r, sizeof(IxReplyPort), true);
    MachPort_Destroy(task);
    if (o != Outcome::Ok) {
        // The service port is dropped as well, so the next attempt looks the assistant up afresh
        // and does not repeat the call on a port that failed.
        MachPort_Destroy(l.service);
        l.service = 0;
        return false;
    }
    auto* p = r.as<IxReplyPort>();
    if (p->port.type != MACH_MSG_PORT_DESCRIPTOR || p->port.name == 0) {
        MachMsg_Destroy(r.h());
        return false;
    }
    l.connection = p->port.name;
    // Needed here because a watch can be registered before there is a connection; the connection
    // must be set first, as the request goes out on it.
    if (!l.addWatches.empty()) RequestAddNoticesLocked();
    return true;
}

// A request on the connection, connecting first; when the connection is
// found dead the assistant is reached anew once. Lock held.
template <class Build>
Outcome ConnectionCall(Build build, Reply* reply, uint32_t successSize, bool complex)
{
    Lib& l = L();
    for (int attempt = 0; attempt < 2; attempt++) {
        if (!ConnectLocked()) return Outcome::Lost;
        const Outcome o = build(l.connection, reply, successSize, complex);
        // Refused is returned without a retry: the assistant did answer, and a new connection is
        // no reason for a different answer.
        if (o != Outcome::Lost) return o;
        // Done after the second loss too, so the next request starts again with a lookup. Example:
        // attempt 0 is lost, both ports go, attempt 1 connects and its answer is returned.
        MachPort_Destroy(l.connection);
        MachPort_Destroy(l.service);
        l.connection = l.service = 0;
    }
    return Outcome::Lost;
}

std::vector<IxGrabberRef> OpenAllLocked(int32_t id)
{
    std::vector<IxGrabberRef> out;
    Reply r;
    const Outcome o = ConnectionCall(
        [id](MachPortName conn, Reply* reply, uint32_t size, bool complex) {
            return Empty(conn, id, reply, size, complex);
        },
        &r, sizeof(IxReplyOpenAll), true);
    // A failed request looks like having no grabbers: the result is empty in both cases.
    if (o != Outcome::Ok) return out;
    auto* a = r.as<IxReplyOpenAll>();
    auto* ports = reinterpret_cast<MachPortName*>(static_cast<uintptr_t>(a->ports.address));
    // Each info record takes 12 bytes. The product is formed in 64 bits and capped: 400,000,000
    // records need 4,800,000,000 bytes, which would wrap to 505,032,704 in 32 bits and could pass
    // the size check.
    const uint8_t* infos = Region(a->infos, uint32_t(std::min<uint64_t>(uint64_t{a->infosCnt} * 12, UINT32_MAX)));
    // Both arrays must have the same length, because entry i of one describes entry i of the
    // other. Null addresses are accepted only for an empty answer.
    const bool sane = a->ports.type == MACH_MSG_OOL_PORTS_DESCRIPTOR && a->portsCnt == a->ports.count &&
                      a->infosCnt == a->portsCnt && (a->portsCnt == 0 || (ports && infos));
    if (!sane) {
        MachMsg_Destroy(r.h());
        return out;
    }
    for (uint32_t i = 0; i < a->portsCnt; i++) {
        IxGrabberInfo info;
        std::memcpy(&info, infos + size_t{i} * sizeof info, sizeof info);
        // Dead entries are skipped, so the result can be shorter than the count in the reply.
        if (ports[i] == 0) continue;
        if (IxGrabberRef g = NewGrabber(ports[i], info)) out.push_back(g);
    }
    // Only the two arrays are unmapped. Destroying the whole message would also destroy the ports,
    // which now belong to the grabbers.
    MachVm_Deallocate(ports, uint64_t{a->ports.count} * sizeof(MachPortName));
    MachVm_Deallocate(Address(a->infos), a->infos.size);
    return out;
}

// Moves the references into a C list that IxGrabberListRelease frees. When memory runs out they
// are released here, so the caller has nothing to clean up.
IxGrabberList* MakeList(std::vector<IxGrabberRef>&& grabbers)
{
    auto* list = static_cast<IxGrabberList*>(std::calloc(1, sizeof(IxGrabberList)));
    // At least one element is requested, because calloc may return NULL for zero elements and an
    // empty list would then look like a failure.
    auto** items = static_cast<IxGrabberRef*>(std::calloc(std::max<size_t>(grabbers.size(), 1), sizeof(IxGrabberRef)));
    if (!list || !items) {
        std::free(list);
        std::free(items);
        for (IxGrabberRef g : grabbers) IxGrabberRelease(g);
        return nullptr;
    }
    list->count = uint32_t(grabbers.size());
    list->grabbers = items;
    std::copy(grabbers.begin(), grabbers.end(), items);
    return list;
}

IxGrabberList* CreateAll(int32_t id)
{
    Lib& l = L();
    std::lock_guard<std::mutex> lock(l.mu);
    if (!ConnectLocked()) return nullptr;
    // NULL means no connection or no memory. A request that was refused still gives a list, with a
    // count of 0.
    return MakeList(OpenAllLocked(id));
}

// ---- Grabber requests -----------------------------------------------------------------

const char* GetString(IxGrabberRef g, int slot, int32_t id)
{
    if (!g) return nullptr;
    // Held during the request as well, so two threads asking for the same string send one request
    // and the second finds it cached. A failure is not cached, and the next call tries again.
    std::lock_guard<std::mutex> lock(g->mu);
    if (g->have[slot]) return g->strings[slot].c_str();
    Reply r;
    if (Empty(g->port, id, &r, sizeof(IxReplyBytes), true) != Outcome::Ok) return nullptr;
    auto* b = r.as<IxReplyBytes>();
    const auto* p = reinterpret_cast<const char*>(Region(b->data, b->dataCnt));
    // No bytes at all is a valid empty string; bytes announced without a matching region are an
    // error.
    if (!p && b->dataCnt) {
        MachMsg_Destroy(r.h());
        return nullptr;
    }
    // The data need not end in a zero byte. Eight bytes holding "abc", a zero and padding give
    // "abc"; three bytes "abc" without a zero give the same.
    g->strings[slot] = b->dataCnt ? std::string(p, strnlen(p, b->dataCnt)) : std::string();
    g->have[slot] = true;
    MachVm_Deallocate(Address(b->data), b->data.size);
    // The slot is not written again once it is filled, so the pointer stays good as long as the
    // caller keeps the grabber.
    return g->strings[slot].c_str();
}

IxReplyCode* SimpleCall(IxRequestFormatRect* rq, Reply* r)
{
    return Call(rq, r, sizeof(IxReplyCode), false) == Outcome::Ok ? r->as<IxReplyCode>() : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start and stop

bool IxFramework_Start()
{
    Lib& l = L();
    std::lock_guard<std::mutex> lock(l.mu);
    // Starts are counted: only the first one sets up the loop and thread, and each needs its own
    // stop.
    if (l.starts++ > 0) return true;
    l.loop = MachRunLoop_Create(nullptr);
    l.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!l.loop || l.wakeFd < 0 || !MachRunLoop_AddFd(l.loop, l.wakeFd, 1 /* EPOLLIN */, RunCommands, nullptr)) {
        MachRunLoop_Delete(l.loop);
        if (l.wakeFd >= 0) ::close(l.wakeFd);
        l.loop = nullptr;
        l.wakeFd = -1;
        l.starts = 0;
        return false;
    }
    // Copied so that the thread uses its own pointer and does not read the shared field without
    // the lock.
    MachRunLoop* loop = l.loop;
    l.thread = std::thread([loop] { MachRunLoop_Run(loop); });
    return true;
}

void IxFramework_Stop()
{
    Lib& l = L();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(l.mu);
        if (l.starts == 0 || --l.starts > 0) return;
        MachRunLoop_Stop(l.loop);
        // The thread is moved out and joined after the lock is dropped. Its handlers take the same
        // lock, so joining while holding it could wait forever.
        thread = std::move(l.thread);
    }
    thread.join();
    std::vector<NorvaneIxWatch*> watches;
    std::vector<IxGrabberRef> watched;
    {
        std::lock_guard<std::mutex> lock(l.mu);
        for (IxGrabberRef g : l.watched) {
            MachPort_Destroy(g->removeNotice);
            // Cleared so that the grabber, which clients may still hold, does not destroy the port
            // a second time when it is freed.
            g->removeNotice = 0;
            g->removeSource = 0;
        }
        watched.swap(l.watched);
        watches.swap(l.addWatches);
        MachPort_Destroy(l.addNotice);
        MachPort_Destroy(l.connection);
        MachPort_Destroy(l.service);
        l.addNotice = l.connection = l.service = 0;
        l.addSource = 0;
        // Commands that did not run refer to ports destroyed above and to a loop about to be
        // deleted.
        l.commands.clear();
        l.reconnectPending = false;
        MachRunLoop_Delete(l.loop);
        ::close(l.wakeFd);
        l.loop = nullptr;
        l.wakeFd = -1;
    }
    for (IxGrabberRef g : watched) IxGrabberRelease(g);
    for (NorvaneIxWatch* w : watches) ReleaseWatch(w);
}

// Zero or a negative value brings back the default of 1000 ms. A timer already armed keeps its
// delay; the new value counts from the next one.
void IxFramework_SetReconnectDelay(int milliseconds)
{
    gReconnectDelay = milliseconds > 0 ? milliseconds : kDefaultReconnectDelayMs;
}

// ---------------------------------------------------------------------------
// Enumeration and watches

IxGrabberList* IxGrabberCreateAll(CFAllocatorRef)
{
    return CreateAll(IX_LocalOpenAll);
}

IxGrabberList* IxGrabberCreateAllNetworkForQuickTime(CFAllocatorRef)
{
    return CreateAll(IX_NetOpenQT);
}

void IxGrabberListRelease(IxGrabberList* list)
{
    if (!list) return;
    for (uint32_t i = 0; i < list->count; i++) IxGrabberRelease(list->grabbers[i]);
    std::free(list->grabbers);
    std::free(list);
}

// Callbacks arrive on the run loop of the registering thread, so that thread has to keep running
// it. Registration itself announces no grabbers already present; clients list those separately.
// After a failed connect, the retry announces all it finds.
IxWatchRef IxGrabberRegisterAddCallBack(CFAllocatorRef, IxGrabberCallBack callback, void* context)
{
    CFRunLoopRef loop = CFRunLoopGetCurrent();
    if (!callback || !loop) return nullptr;
    auto* w = new (std::nothrow) NorvaneIxWatch;
    if (!w) return nullptr;
    w->isAdd = true;
    w->callback = callback;
    w->context = context;
    w->loop = static_cast<CFRunLoopRef>(const_cast<CmObject*>(CFRetain(loop)));
    Lib& l = L();
    std::lock_guard<std::mutex> lock(l.mu);
    w->refs.fetch_add(1);  // the list's
    // Must come before the connect below, which asks for add notices only when this list is not
    // empty.
    l.addWatches.push_back(w);
    if (!l.loop) return w;  // not started: nothing will arrive
    if (l.connection) {
        RequestAddNoticesLocked();
    } else if (!ConnectLocked()) {
        ScheduleReconnect();
    }
    return w;
}

IxWatchRef IxGrabberRegisterRemoveCallBackWithRunLoop(IxGrabberRef grabber, CFRunLoopRef loop,
                                                      IxGrabberCallBack callback, void* context)
{
    if (!grabber || !loop || !callback) return nullptr;
    auto* w = new (std::nothrow) NorvaneIxWatch;
    if (!w) return nullptr;
    w->callback = callback;
    w->context = context;
    w->loop = static_cast<CFRunLoopRef>(const_cast<CmObject*>(CFRetain(loop)));
    w->grabber = IxGrabberRetain(grabber);
    Lib& l = L();
    std::lock_guard<std::mutex> lock(l.mu);
    w->refs.fetch_add(1);  // the grabber's list
    grabber->removeWatches.push_back(w);
    // The removal has already been handled, so this late watch gets its callback now and is not
    // left waiting.
    if (grabber->gone) {
        Schedule(w, grabber);
        return w;
    }
    // One removal port serves all watches of the grabber; the first registration has already asked
    // for it.
    if (grabber->removeNotice || !l.loop) return w;
    Reply r;
    if (Empty(grabber->port, IX_RequestGrabberRemoveNotification, &r, sizeof(IxReplyPort), true) != Outcome::Ok)
        return w;  // the grabber's assistant is gone: the connection's loss reports it
    auto* p = r.as<IxReplyPort>();
    if (p->port.type != MACH_MSG_PORT_DESCRIPTOR || p->port.name == 0) {
        MachMsg_Destroy(r.h());
        return w;
    }
    grabber->removeNotice = p->port.name;
    // The list's own reference keeps the grabber alive while the loop holds a bare pointer to it
    // as the source's context.
    l.watched.push_back(IxGrabberRetain(grabber));
    const MachPortName port = grabber->removeNotice;
    Post([grabber, port] { WatchRemovePort(grabber, port); });
    return w;
}

// Callers must still hold their reference, since only the list's is dropped here. A second call
// finds no entry and changes nothing.
void IxWatchAddInvalidate(IxWatchRef watch)
{
    if (!watch) return;
    watch->valid = false;
    Lib& l = L();
    std::lock_guard<std::mutex> lock(l.mu);
    auto it = std::find(l.addWatches.begin(), l.addWatches.end(), watch);
    if (it == l.addWatches.end()) return;
    l.addWatches.erase(it);
    ReleaseWatch(watch);
}

// The caller's reference must still be held here too: it keeps the watch alive, and through it the
// grabber used below.
void IxWatchRemoveInvalidate(IxWatchRef watch)
{
    if (!watch) return;
    watch->valid = false;
    Lib& l = L();
    std::lock_guard<std::mutex> lock(l.mu);
    IxGrabberRef g = watch->grabber;
    auto it = std::find(g->removeWatches.begin(), g->removeWatches.end(), watch);
    if (it == g->removeWatches.end()) return;
    g->removeWatches.erase(it);
    ReleaseWatch(watch);
    // The last watch gone: the removal port is no longer needed.
    if (g->removeWatches.empty() && g->removeNotice && l.loop) {
        const MachPortName port = g->removeNotice;
        Post([g, port] {
            Lib& lib = L();
            std::lock_guard<std::mutex> inner(lib.mu);
            // A new watch may have been registered before this command runs. It relies on the
            // existing port, so the port is then kept.
            if (g->removeNotice != port || !g->removeWatches.empty()) return;
            if (g->removeSource) MachRunLoop_Remove(lib.loop, g->removeSource);
            g->removeSource = 0;
            MachPort_Destroy(g->removeNotice);
            g->removeNotice = 0;
            auto w = std::find(lib.watched.begin(), lib.watched.end(), g);
            if (w != lib.watched.end()) {
                lib.watched.erase(w);
                IxGrabberRelease(g);
            }
        });
    }
}

// Ends the caller's use of the watch: first no more callbacks, then the last reference the caller
// has. Queued deliveries may free the watch later.
void IxWatchAddRelease(IxWatchRef watch)
{
    IxWatchAddInvalidate(watch);
    ReleaseWatch(watch);
}

void IxWatchRemoveRelease(IxWatchRef watch)
{
    IxWatchRemoveInvalidate(watch);
    ReleaseWatch(watch);
}

// ---------------------------------------------------------------------------
// Grabbers

IxGrabberRef IxGrabberRetain(IxGrabberRef grabber)
{
    if (grabber) grabber->refs.fetch_add(1, std::memory_order_relaxed);
    return grabber;
}

void IxGrabberRelease(IxGrabberRef grabber)
{
    if (!grabber || grabber->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (grabber->pool) {
        // Frames still held keep their own buffers; the rest go now.
        std::lock_guard<std::mutex> lock(grabber->pool->mu);
        // Cleared under the pool's lock, which frames also hold while sending, so a release is
        // either sent before this point or not at all.
        grabber->pool->port = 0;
        for (NorvaneIxPool::Slot& slot : grabber->pool->slots) slot = {};
    }
    MachPort_Destroy(grabber->port);
    MachPort_Destroy(grabber->removeNotice);
    // The pool's lock has been released by now. This must be so, because dropping the grabber's
    // share can destroy the pool together with its mutex.
    delete grabber;
}

const char* IxGrabberGetId(IxGrabberRef grabber)
{
    return GetString(grabber, 0, IX_GetId);
}

const char* IxGrabberGetSN(IxGrabberRef grabber)
{
    return GetString(grabber, 1, IX_GetSN);
}

const char* IxGrabberGetProductName(IxGrabberRef grabber)
{
    return GetString(grabber, 2, IX_GetProductName);
}

uint32_t IxGrabberGetCaps(IxGrabberRef grabber)
{
    return grabber ? grabber->info.caps : 0;
}

int32_t IxGrabberGetHash(IxGrabberRef grabber)
{
    return grabber ? grabber->info.hash : 0;
}

// Derives the code from the kind bits of the product id; both network kinds share one code. A kind
// not listed gives 0, the same as a null grabber.
uint32_t IxGrabberGetTransportType(IxGrabberRef grabber)
{
    if (!grabber) return 0;
    switch (grabber->info.productId & ZET_KIND_MASK) {
    case ZET_KIND_USB:
        return CMIO_FOURCC("usb ");
    case ZET_KIND_PCI:
        return CMIO_FOURCC("pci ");
    case ZET_KIND_NET:
    case ZET_KIND_NET2:
        return CMIO_FOURCC("ntwk");
    case ZET_KIND_BUILTIN:
        return CMIO_FOURCC("bltn");
    case 0x040000u:  // file replay
        return CMIO_FOURCC("virt");
    }
    return 0;
}

// Can fail at two levels: the request itself, or a reply whose result is 0. In both cases the
// caller's property is left as it was, and on success only its value is overwritten.
bool IxGrabberGetProperty(IxGrabberRef grabber, zet_ioctl_property* property)
{
    if (!grabber || !property) return false;
    IxRequestProperty rq{};
    rq.head = Head(grabber->port, IX_GetProperty, sizeof rq);
    rq.ndr = IX_NDR_RECORD;
    rq.property = *property;
    Reply r;
    if (Call(&rq, &r, sizeof(IxReplyGetProperty), false) != Outcome::Ok) return false;
    auto* p = r.as<IxReplyGetProperty>();
    if (p->result == 0) return false;  // the library answers 1 when it answered
    std::memcpy(property->value, p->property.value, sizeof property->value);
    return true;
}

bool IxGrabberDetectVideoMode(IxGrabberRef grabber, ioctl_videomode* mode)
{
    if (!grabber || !mode) return false;
    Reply r;
    if (Empty(grabber->port, IX_DetectVideoMode, &r, sizeof(IxReplyDetectVideoMode), false) != Outcome::Ok)
        return false;
    auto* d = r.as<IxReplyDetectVideoMode>();
    // True therefore does not mean that there is a signal; callers must look at the size in the
    // mode.
    if (d->result == 0) return false;  // the library answers 1 for a detection (a mode without size: no signal)
    *mode = d->mode;
    return true;
}

// Best effort: the outcome is not reported to the caller.
void IxGrabberSetMaxFps(IxGrabberRef grabber, double fps)
{
    if (!grabber) return;
    IxRequestSetMaxFps rq{};
    rq.head = Head(grabber->port, IX_SetMaxFps, sizeof rq);
    rq.ndr = IX_NDR_RECORD;
    rq.fps = fps;
    Reply r;
    Call(&rq, &r, sizeof(IxReplyCode), false);
}

bool IxGrabberStart(IxGrabberRef grabber, uint32_t format, const zet_rect* rect)
{
    if (!grabber) return false;
    IxRequestFormatRect rq{};
    rq.head = Head(grabber->port, IX_Start, sizeof rq);
    rq.ndr = IX_NDR_RECORD;
    rq.format = format;
    // Without a rectangle the zeroed fields from the initialisation are sent.
    if (rect) rq.rect = *rect;
    Reply r;
    return SimpleCall(&rq, &r) != nullptr;
}

void IxGrabberStop(IxGrabberRef grabber)
{
    if (!grabber) return;
    Reply r;
    Empty(grabber->port, IX_Stop, &r, sizeof(IxReplyCode), false);
}

IxFrameRef IxGrabberGrabFrame(IxGrabberRef grabber, uint32_t format, const zet_rect* rect)
{
    if (!grabber) return nullptr;
    IxRequestFormatRect rq{};
    rq.head = Head(grabber->port, IX_MSG_GRAB_SHARED, sizeof rq);
    rq.ndr = IX_NDR_RECORD;
    rq.format = format;
    if (rect) rq.rect = *rect;
    Reply r;
    if (Call(&rq, &r, sizeof(IxReplyGrabShared), true) != Outcome::Ok) return nullptr;
    auto* f = r.as<IxReplyGrabShared>();
    NorvaneIxPool& pool = *grabber->pool;
    auto frame = std::unique_ptr<NorvaneIxFrame>(new (std::nothrow) NorvaneIxFrame);
    void* sent = Address(f->frame.pixels);
    const bool hasRegion = f->frame.pixels.type == MACH_MSG_OOL_DESCRIPTOR && sent;
    // The region comes along only when the buffer has to be mapped. Example: buffer 2, generation
    // 1 arrives with memory and fills slot 2; the next reply with 2 and 1 and no memory reuses it.
    // A reply with generation 2 and no memory finds no match and gives no frame.
    if (frame && f->buffer >= 0 && f->buffer < IX_POOL_MAX) {
        // A pool buffer: ours to read until we release it.
        frame->pool = grabber->pool;
        frame->buffer = f->buffer;
        frame->generation = f->generation;
        // The lock ends with this branch. It has to, because the IxFrameRelease further down takes
        // the same lock.
        std::lock_guard<std::mutex> lock(pool.mu);
        NorvaneIxPool::Slot& slot = pool.slots[f->buffer];
        if (hasRegion) {
            slot.generation = f->generation;
            // A new generation replaces the old mapping in the slot; frames still showing the old
            // one keep it until they are released.
            slot.mapping = std::make_shared<NorvaneIxMapping>(sent, f->frame.pixels.size);
        }
        if (slot.generation == f->generation) frame->mapping = slot.mapping;
    } else if (frame && hasRegion) {
        frame->mapping = std::make_shared<NorvaneIxMapping>(sent, f->frame.pixels.size);
    } else if (hasRegion) {
        // No frame could be allocated, so the memory that came with the reply is unmapped
        // directly.
        MachVm_Deallocate(sent, f->frame.pixels.size);
    }
    const bool usable = frame && frame->mapping && f->frame.result == 0 && f->frame.pixelsCnt > 0 &&
                        f->frame.pixelsCnt <= frame->mapping->size;
    if (!usable) {
        if (frame) IxFrameRelease(frame.release());  // gives the buffer back
        return nullptr;
    }
    // Set only for a usable frame. IxFrameRelease takes non-null pixels as the sign that the frame
    // was counted, so this and the increment below belong together.
    frame->pixels = frame->mapping->pages;
    frame->length = f->frame.pixelsCnt;
    frame->mode = f->frame.mode;
    frame->counter = f->frame.counter;
    gLiveFrames.fetch_add(1);
    return frame.release();
}

// ---------------------------------------------------------------------------
// Frames

IxFrameRef IxFrameRetain(IxFrameRef frame)
{
    if (frame) frame->refs.fetch_add(1, std::memory_order_relaxed);
    return frame;
}

// The last release tells the assistant that it may fill the buffer again. The pool's lock is held
// during the send so the port cannot be destroyed meanwhile, and is dropped before the frame,
// which may own the last share of the pool.
void IxFrameRelease(IxFrameRef frame)
{
    if (!frame || frame->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (frame->pool && frame->buffer >= 0) {
        std::lock_guard<std::mutex> lock(frame->pool->mu);
        if (frame->pool->port) {
            IxRequestReleaseFrame rq{};
            rq.head = Head(frame->pool->port, IX_MSG_RELEASE_FRAME, sizeof rq);
            rq.ndr = IX_NDR_RECORD;
            rq.buffer = frame->buffer;
            rq.generation = frame->generation;
            MachMsg_Send(&rq.head, 1000);  // a lost release only keeps the buffer from the pool
        }
    }
    if (frame->pixels) gLiveFrames.fetch_sub(1);
    delete frame;
}

// The pointer is good only while a reference is held; after that the pages may be unmapped or
// refilled with another picture.
const void* IxFrameGetData(IxFrameRef frame)
{
    return frame ? frame->pixels : nullptr;
}

uint32_t IxFrameGetLength(IxFrameRef frame)
{
    return frame ? frame->length : 0;
}

ioctl_videomode IxFrameGetVideoMode(IxFrameRef frame)
{
    return frame ? frame->mode : ioctl_videomode{};
}

int32_t IxFrameGetCounter(IxFrameRef frame)
{
    return frame ? frame->counter : 0;
}

// Counts frames handed out and not yet freed. Further retains of one frame do not add to it.
int32_t IxFrame_LiveCount()
{
    return gLiveFrames.load();
}

// ---------------------------------------------------------------------------
// Preferences

IxPrefsQTRef IxGrabberCopyQTPrefs()
{
    Reply r;
    Outcome o;
    {
        Lib& l = L();
        // Held for the request only; decoding and image loading work on our own copy of the reply.
        std::lock_guard<std::mutex> lock(l.mu);
        o = ConnectionCall(
            [](MachPortName conn, Reply* reply, uint32_t size, bool complex) {
                return Empty(conn, IX_ReadQTPrefsAndImage, reply, size, complex);
            },
            &r, sizeof(IxReplyQTPrefsAndImage), true);
    }
    if (o != Outcome::Ok) return nullptr;
    auto* q = r.as<IxReplyQTPrefsAndImage>();
    const uint8_t* blob = Region(q->prefs, q->prefsCnt);
    const uint8_t* image = Region(q->image, q->imageCnt);
    auto* prefs = new (std::nothrow) NorvaneIxPrefsQT;
    if (prefs && blob) prefs->prefs = ZetPrefsQT_Decode(blob, q->prefsCnt);
    // The image is optional: if it is missing or cannot be loaded, the preferences are still
    // returned and hasImage stays false.
    if (prefs && prefs->prefs && image && q->imageCnt)
        prefs->hasImage = IMAGEIO_LoadMemory(image, q->imageCnt, &prefs->image);
    // Unmaps both regions, so it must come after the decoding and loading that read them.
    MachMsg_Destroy(r.h());
    if (prefs && !prefs->prefs) {
        delete prefs;
        return nullptr;
    }
    return prefs;
}

void IxPrefsQTRelease(IxPrefsQTRef prefs)
{
    if (!prefs) return;
    ZetPrefsQT_Delete(prefs->prefs);
    IMAGEIO_Free(&prefs->image);
    delete prefs;
}

const ZetPrefsQTParams* IxPrefsQTGetParams(IxPrefsQTRef prefs)
{
    return prefs && prefs->prefs ? ZetPrefsQT_Params(prefs->prefs) : nullptr;
}

const ImageIOBitmap* IxPrefsQTGetQTNoSignalImage(IxPrefsQTRef prefs)
{
    // Points into the preferences object and ends with it.
    return prefs && prefs->hasImage ? &prefs->image : nullptr;
}
