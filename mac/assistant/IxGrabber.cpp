// The assistant's grabber objects: creation and counting, the thread that
// serves an object's grabber ports, client records, removal notices, the
// grabber routines (identity, mode, parameters, properties, mode lists,
// streaming, frames), the page allocator frames leave the daemon in and the
// frame pool shared with the clients.
#include "mac/assistant/IxGrabber.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <sys/socket.h>

#include "grabber/imbrex_net.h"
#include "grabber/imbrex_usb.h"
#include "mac/assistant/IxServer.h"
#include "mac/assistant/IxUtils.h"
#include "tobra/s_mem.h"
#include "tobra/s_thread.h"

namespace {

HashKey Key(MachPortName port) { return reinterpret_cast<HashKey>(static_cast<uintptr_t>(port)); }

// Grabber threads, joined once they have ended (when the next object is
// made, and all of them at the daemon's shutdown), so that each one has
// really gone, its thread-local state included, before the libraries stop.
struct GrabberThread {
    ThreadId id;
    bool ended;  // its procedure has returned
};
std::mutex gThreadsLock;
std::vector<GrabberThread> gThreads;

void Reap(bool all) {
    std::vector<ThreadId> join;
    {
        std::lock_guard<std::mutex> lock(gThreadsLock);
        for (auto it = gThreads.begin(); it != gThreads.end();) {
            if (all || it->ended) {
                join.push_back(it->id);
                it = gThreads.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (ThreadId id : join) THREAD_Join(id);
}

// The object of the calling grabber thread, or NULL on any other thread.
IxGrabber* Self() { return static_cast<IxGrabber*>(THREAD_GetValue(grabberKey)); }

// Copies bytes into fresh pages; true with (NULL, 0) for none.
bool CopyOut(const void* bytes, uint64_t count, void** data, uint32_t* dataCnt) {
    *data = nullptr;
    *dataCnt = 0;
    if (count == 0) return true;
    if (count > UINT32_MAX) return false;
    void* p = IxUtils_Allocate(count);
    if (!p) return false;
    std::memcpy(p, bytes, count);
    *data = p;
    *dataCnt = static_cast<uint32_t>(count);
    return true;
}

// ---- frame pages ----------------------------------------------------------
//
// A region once sent is sealed for good, so every frame needs fresh pages,
// and allocating and zeroing them (or freeing a frame given back) on the
// grab's path would cost each grab what copying the frame costs. A helper
// thread keeps a few regions of the sizes in use ready, populated, and frees
// the regions given back, both off the path of a grab.

constexpr size_t kSparesPerSize = 2;
constexpr size_t kSizesKept = 4;
constexpr int kHelpers = 2;  // zeroing pages costs about what copying a frame does: two keep up with
                             // several clients of one grabber

struct Pages {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<std::thread> helpers;
    bool running = false;
    bool stopping = false;
    uint64_t tick = 0;
    std::vector<std::pair<uint64_t, uint64_t>> wanted;       // (size, last use)
    std::vector<std::pair<void*, uint64_t>> spares, retired;  // (address, size)
    std::vector<uint64_t> preparing;                          // sizes being prepared now
};

Pages& P() {
    static Pages* p = new Pages;  // helpers may outlive static destructors
    return *p;
}

uint64_t PageRound(uint64_t size) {
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    return (size + page - 1) / page * page;
}

void* Prepare(uint64_t size) {
    auto* p = static_cast<uint8_t*>(IxUtils_Allocate(size));
    if (!p) return nullptr;
    if (::madvise(p, size, MADV_POPULATE_WRITE) != 0) {
        const uint64_t page = PageRound(1);
        for (uint64_t i = 0; i < size; i += page) static_cast<volatile uint8_t*>(p)[i] = 0;
    }
    return p;
}

void PagesRun() {
    Pages& pg = P();
    std::unique_lock<std::mutex> lock(pg.lock);
    for (;;) {
        if (!pg.retired.empty()) {
            auto retired = std::move(pg.retired);
            pg.retired.clear();
            lock.unlock();
            for (auto& [address, size] : retired) IxUtils_Deallocate(address, size);
            lock.lock();
            continue;
        }
        if (pg.stopping) return;
        uint64_t need = 0;
        for (auto& [size, used] : pg.wanted) {
            size_t have = std::count(pg.preparing.begin(), pg.preparing.end(), size);
            for (auto& spare : pg.spares) have += spare.second == size;
            if (have < kSparesPerSize) {
                need = size;
                break;
            }
        }
        if (!need) {
            pg.wake.wait(lock);
            continue;
        }
        pg.preparing.push_back(need);
        lock.unlock();
        void* p = Prepare(need);
        lock.lock();
        pg.preparing.erase(std::find(pg.preparing.begin(), pg.preparing.end(), need));
        if (p && std::none_of(pg.wanted.begin(), pg.wanted.end(), [&](auto& w) { return w.first == need; })) {
            pg.retired.emplace_back(p, need);  // that size went meanwhile
            continue;
        }
        if (!p) {
            pg.wanted.clear();  // no memory now: the next grabs allocate for themselves
            continue;
        }
        pg.spares.emplace_back(p, need);
    }
}

void PagesStart() {
    Pages& pg = P();
    std::lock_guard<std::mutex> lock(pg.lock);
    if (pg.running) return;
    pg.stopping = false;
    for (int i = 0; i < kHelpers; ++i) pg.helpers.emplace_back(PagesRun);
    pg.running = true;
}

void PagesStop() {
    Pages& pg = P();
    std::vector<std::thread> helpers;
    {
        std::lock_guard<std::mutex> lock(pg.lock);
        if (!pg.running) return;
        pg.stopping = true;
        pg.running = false;
        helpers.swap(pg.helpers);
    }
    pg.wake.notify_all();
    for (std::thread& t : helpers) t.join();
    std::lock_guard<std::mutex> lock(pg.lock);
    for (auto& [address, size] : pg.spares) IxUtils_Deallocate(address, size);
    for (auto& [address, size] : pg.retired) IxUtils_Deallocate(address, size);
    pg.spares.clear();
    pg.retired.clear();
    pg.wanted.clear();
}

// What the daemon holds for its clients' frames, kept in one book that the
// grabber threads of every grabber share (it has its own lock; nothing else
// is locked under it but the message layer's own):
// - for each client process, across all its grabber ports on every grabber
//   (IX_CLIENT_FRAMES_MAX): the pool frames its ports hold, the replies with
//   frame memory lying unread on their paths (asked of the message layer),
//   and the frames being answered right now;
// - for all clients together, in bytes (IxGrabber_SetFrameBytesMax): the
//   pool buffers that clients hold (each once, however many hold it), the
//   memory of the replies lying unread on every grabber port (frames of the
//   clients' own; a pool buffer a reply carries is the pool's memory), and
//   that of the replies being answered. However the ports travel between
//   processes, or however many processes there are, this stays within the
//   bound.
struct ProcessBook {
    struct Process {
        std::vector<MachPortName> ports;
        int32_t poolHeld = 0;
        int32_t answering = 0;  // replies being sent, not yet on their paths
    };
    struct Port {
        pid_t process;  // 0 unknown: counted for the bound only
        IxGrabber* grabber;
        uint64_t unread = 0;  // memory of its replies that may lie unread, as last asked
    };
    std::mutex lock;
    std::map<pid_t, Process> processes;
    std::map<MachPortName, Port> ports;
    uint64_t bound = IX_FRAME_BYTES_DEFAULT;
    uint64_t poolBytes = 0;       // pool buffers clients hold
    uint64_t unreadBytes = 0;     // the ports' `unread` together
    uint64_t answeringBytes = 0;  // replies being sent

    // A process that holds nothing and has no port goes. Lock held.
    void Forget(std::map<pid_t, Process>::iterator it) {
        const Process& p = it->second;
        if (p.ports.empty() && p.poolHeld == 0 && p.answering == 0) processes.erase(it);
    }
    void SetUnread(MachPortName name, Port& port) {
        const uint64_t now = MachMsg_UnreadMemoryBytes(name);
        unreadBytes = unreadBytes - port.unread + now;
        port.unread = now;
    }
    int32_t Held(const Process& p) {
        int32_t n = p.poolHeld + p.answering;
        for (MachPortName port : p.ports) {
            n += static_cast<int32_t>(MachMsg_UnreadMemoryReplies(port));
            if (auto it = ports.find(port); it != ports.end()) SetUnread(port, it->second);
        }
        return n;
    }
    uint64_t Bytes() const { return poolBytes + unreadBytes + answeringBytes; }
    // Whether `more` bytes fit under the bound; the ports whose replies were
    // unread are asked again first when they seem not to (what a client
    // has read since is no longer held).
    bool Fits(uint64_t more) {
        if (Bytes() + more <= bound) return true;
        for (auto& [name, port] : ports) {
            if (port.unread) SetUnread(name, port);
        }
        return Bytes() + more <= bound;
    }
};

ProcessBook& Book() {
    static ProcessBook* book = new ProcessBook;
    return *book;
}

void ProcessAddPort(pid_t process, MachPortName port, IxGrabber* g) {
    if (!port) return;
    ProcessBook& b = Book();
    std::lock_guard<std::mutex> lock(b.lock);
    b.ports[port] = {process > 0 ? process : 0, g};
    if (process > 0) b.processes[process].ports.push_back(port);
}

pid_t ProcessOfPort(MachPortName port) {
    ProcessBook& b = Book();
    std::lock_guard<std::mutex> lock(b.lock);
    auto it = b.ports.find(port);
    return it == b.ports.end() ? 0 : it->second.process;
}

// The port is gone: it holds nothing more. Lock held.
void DropPortLocked(ProcessBook& b, std::map<MachPortName, ProcessBook::Port>::iterator it) {
    auto p = b.processes.find(it->second.process);
    if (p != b.processes.end()) {
        std::vector<MachPortName>& ports = p->second.ports;
        ports.erase(std::remove(ports.begin(), ports.end(), it->first), ports.end());
        b.Forget(p);
    }
    b.unreadBytes -= it->second.unread;
    b.ports.erase(it);
}

void ProcessDropPort(MachPortName port) {
    ProcessBook& b = Book();
    std::lock_guard<std::mutex> lock(b.lock);
    auto it = b.ports.find(port);
    if (it != b.ports.end()) DropPortLocked(b, it);
}

// Every port of an object that ends (those that never made a client record).
void ProcessDropObject(IxGrabber* g) {
    ProcessBook& b = Book();
    std::lock_guard<std::mutex> lock(b.lock);
    for (auto it = b.ports.begin(); it != b.ports.end();) {
        auto next = std::next(it);
        if (it->second.grabber == g) DropPortLocked(b, it);
        it = next;
    }
}

void ProcessPoolHeld(pid_t process, int32_t change) {
    if (process <= 0 || change == 0) return;
    ProcessBook& b = Book();
    std::lock_guard<std::mutex> lock(b.lock);
    auto it = b.processes.find(process);
    if (it == b.processes.end()) return;
    it->second.poolHeld += change;
    b.Forget(it);
}

// A pool buffer no client holds any more (pool lock held).
void PoolBytesFreed(uint64_t bytes) {
    ProcessBook& b = Book();
    std::lock_guard<std::mutex> lock(b.lock);
    b.poolBytes -= std::min(bytes, b.poolBytes);
}

// Before a grab: false (nothing counted) when the daemon already holds all
// the frame memory it may, or the process already holds
// IX_CLIENT_FRAMES_MAX frames; otherwise the frame of the reply about to be
// answered counts to the process until the grabber thread has sent it
// (ProcessAnswered), from when on the message layer counts it while it lies
// unread.
bool ProcessMayTake(IxGrabber* g, pid_t process) {
    ProcessBook& b = Book();
    std::lock_guard<std::mutex> lock(b.lock);
    if (!b.Fits(PageRound(1))) return false;
    if (process <= 0) return true;
    auto it = b.processes.find(process);
    if (it == b.processes.end()) return true;  // its ports are gone: nothing to answer to
    if (b.Held(it->second) >= IX_CLIENT_FRAMES_MAX) return false;
    ++it->second.answering;
    g->reserved = process;
    return true;
}

// After the grab, before its reply goes: the memory answering it holds, a
// pool buffer that no client held before (`hold`) and the memory the reply
// carries (`send`), all in whole pages; false (nothing counted) when that
// would take the daemon beyond its bound. What the reply carries counts as
// being answered until the grabber thread has sent it.
bool ProcessCharge(IxGrabber* g, MachPortName port, uint64_t hold, uint64_t send) {
    ProcessBook& b = Book();
    std::lock_guard<std::mutex> lock(b.lock);
    if (!b.Fits(hold + send)) return false;
    b.poolBytes += hold;
    b.answeringBytes += send;
    g->answeringBytes = send;
    g->answeringPort = port;
    return true;
}

void ProcessAnswered(IxGrabber* g) {
    ProcessBook& b = Book();
    std::lock_guard<std::mutex> lock(b.lock);
    if (g->answeringPort) {
        // The reply is on its path, or was dropped: the message layer knows.
        b.answeringBytes -= g->answeringBytes;
        if (auto it = b.ports.find(g->answeringPort); it != b.ports.end()) b.SetUnread(it->first, it->second);
        g->answeringBytes = 0;
        g->answeringPort = 0;
    }
    if (g->reserved <= 0) return;
    auto it = b.processes.find(g->reserved);
    g->reserved = 0;
    if (it == b.processes.end()) return;
    --it->second.answering;
    b.Forget(it);
}

void PoolEndLoans(IxGrabber* g);  // the frame pool, below
void PoolDropAll(IxGrabber* g);

void DestroyObject(IxGrabber* g) {
    HASH_Destroy(&g->clients);  // every client record: ports destroyed, streams stopped
    IxUtils_DestroyPort(g->controlPort);
    IxUtils_DestroyPort(g->portSet);
    Imbrex_Release(g->handle, g->kept);
    g->kept = nullptr;
    PoolEndLoans(g);
    Imbrex_ReleaseRef(g->handle);  // may free frames through our allocator: g stays until here
    PoolDropAll(g);                // clients keep their own mappings of what they hold
    IxUtils_Deallocate(g->keptCopy, g->keptCopySize);
    ProcessDropObject(g);
    g->~IxGrabber();
    MEM_Free(g);
}

}  // namespace

int32_t IxGrabber_NextCounter(int32_t counter) {
    const auto next = static_cast<int32_t>(static_cast<uint32_t>(counter) + 1);
    return next == 0 ? 1 : next;
}

bool IxGrabber_IsLocalKind(uint32_t productId) {
    const uint32_t kind = (productId >> 16) & 0xFF;
    return kind == 1 || kind == 4 || kind == 5 || kind == 6;
}

// ---------------------------------------------------------------------------
// Life cycle

IxGrabber* IxGrabber_Create(IxServer* server, Queue* list, Imbrexor* handle) {
    if (!handle || !list) return nullptr;
    void* mem = MEM_Alloc0(sizeof(IxGrabber));
    if (!mem) return nullptr;
    auto* g = new (mem) IxGrabber;
    QUEUE_InitEntry(&g->entry);
    g->server = server;
    g->refCount.store(1);
    if (!HASH_Init(&g->clients, 4, nullptr, nullptr, IxGrabber_HashFreeClient)) {
        g->~IxGrabber();
        MEM_Free(g);
        return nullptr;
    }
    g->handle = Imbrex_AddRef(handle);
    g->portSet = IxUtils_AllocatePortSet();
    if (g->portSet) g->controlPort = IxUtils_AddReceiveSendPortToPortSet(g->portSet);
    if (!g->portSet || !g->controlPort) {
        DestroyObject(g);
        return nullptr;
    }
    QUEUE_InsertTail(list, &g->entry);
    g->listed.store(true);
    g->refCount.fetch_add(1);  // the thread's
    Reap(false);
    PagesStart();
    std::lock_guard<std::mutex> lock(gThreadsLock);
    ThreadId id;
    if (!THREAD_Create(&id, IxGrabber_Thread, g)) {
        g->refCount.fetch_sub(1);
        IxGrabber_Unlist(g);
        DestroyObject(g);
        return nullptr;
    }
    gThreads.push_back({id, false});
    return g;
}

IxGrabber* IxGrabber_Retain(IxGrabber* g) {
    if (g) g->refCount.fetch_add(1);
    return g;
}

void IxGrabber_Release(IxGrabber* g) {
    if (g && g->refCount.fetch_sub(1) == 1) DestroyObject(g);
}

void IxGrabber_Cleanup(void* g) { IxGrabber_Release(static_cast<IxGrabber*>(g)); }

void IxGrabber_Unlist(IxGrabber* g) {
    if (!g) return;
    QUEUE_RemoveEntry(&g->entry);
    g->listed.store(false);
}

void IxGrabber_Stop(IxGrabber* g) {
    if (!g) return;
    g->stopping.store(true);
    IxGrabber_Notify(g);
}

void IxGrabber_WaitForThreads() {
    Reap(true);
    PagesStop();  // no frame is left to allocate or free
}

IxGrabber* IxGrabber_FromEntry(QEntry* entry) { return reinterpret_cast<IxGrabber*>(entry); }
static_assert(offsetof(IxGrabber, entry) == 0, "the list link comes first");

Imbrexor* IxGrabber_Handle(IxGrabber* g) { return g ? g->handle : nullptr; }

int32_t IxGrabber_ClientCount(IxGrabber* g) { return g ? g->clientCount.load() : 0; }

MachPortName IxGrabber_RegisterClient(IxGrabber* g, pid_t process) {
    if (!g) return 0;
    MachPortName port = IxUtils_AddReceivePortToPortSet(g->portSet);
    if (port) {
        ProcessAddPort(process, port, g);  // before the client can use the port
        g->clientCount.fetch_add(1);
    }
    return port;
}

int IxGrabber_GetInfo(IxGrabber* g, IxGrabberInfo* info) {
    if (!g || !info) return 0;
    info->hash = static_cast<int32_t>(Imbrex_Hash(g->handle));
    info->caps = Imbrex_GetCaps(g->handle);
    info->productId = Imbrex_GetProductId(g->handle);
    return 1;
}

bool IxGrabber_HasPort(IxGrabber* g, MachPortName port) { return g && MachPort_SetHasPort(g->portSet, port); }

void IxGrabber_Notify(IxGrabber* g) {
    if (g) IxUtils_NotifyPort(g->controlPort, IX_MSG_GRABBER_WAKE);
}

void IxGrabber_Died(IxGrabber* g) {
    if (g) IxUtils_NotifyPort(g->controlPort, IX_MSG_GRABBER_DIED);
}

// ---------------------------------------------------------------------------
// The frame pool and the page allocator

namespace {

bool PoolFree(const IxPoolBuffer& b) { return b.pages && !b.library && b.held == 0; }

// The node's loan ends before the pages go, so no later mapping at their
// address is written in their stead.
void PoolDrop(IxGrabber* g, IxPoolBuffer& b) {
    if (b.lent) ImbrexLocal_EndLoan(g->handle, b.pages);
    MachVm_Deallocate(b.pages, b.size);
    b = IxPoolBuffer{};
}

// A free pool buffer of `size` bytes lent to the library: one of that size,
// else a new one in place of a free one of another size (a format change
// does not grow the pool) or in an empty place; NULL when every buffer is in
// use.
void* PoolTake(IxGrabber* g, uint32_t size) {
    std::lock_guard<std::mutex> lock(g->poolLock);
    IxPoolBuffer* pick = nullptr;
    for (IxPoolBuffer& b : g->pool) {
        if (PoolFree(b) && b.size == size) {
            pick = &b;
            break;
        }
    }
    for (IxPoolBuffer& b : g->pool) {
        if (pick) break;
        if (PoolFree(b)) {
            PoolDrop(g, b);
            pick = &b;
        }
    }
    for (IxPoolBuffer& b : g->pool) {
        if (pick) break;
        if (!b.pages) pick = &b;
    }
    if (!pick) return nullptr;
    if (!pick->pages) {
        pick->pages = MachVm_AllocateShared(size);
        if (!pick->pages) return nullptr;
        pick->size = size;
        g->poolGeneration = g->poolGeneration + 1 ? g->poolGeneration + 1 : 1;
        pick->generation = g->poolGeneration;
        // A local grabber's node writes its frames straight into the buffer:
        // it maps the buffer now, before its first frame goes to a client,
        // from when on nobody can map it for writing any more.
        const int fd = MachVm_RegionFd(pick->pages);
        pick->lent = fd >= 0 && ImbrexLocal_LendBuffer(g->handle, fd, pick->pages, size);
        if (fd >= 0) ::close(fd);
    }
    pick->library = true;
    return pick->pages;
}

// The pool buffer of a frame's pages, or -1. Pool lock held.
int32_t PoolIndex(IxGrabber* g, const void* address) {
    for (int32_t i = 0; i < IX_POOL_MAX; ++i) {
        if (address && g->pool[i].pages == address) return i;
    }
    return -1;
}

// Ends every loan to the node (while the handle is still ours), or frees
// every buffer (once the library can no longer hand one back).
void PoolEndLoans(IxGrabber* g) {
    std::lock_guard<std::mutex> lock(g->poolLock);
    for (IxPoolBuffer& b : g->pool) {
        if (b.lent) ImbrexLocal_EndLoan(g->handle, b.pages);
        b.lent = false;
    }
}

void PoolDropAll(IxGrabber* g) {
    std::lock_guard<std::mutex> lock(g->poolLock);
    for (IxPoolBuffer& b : g->pool) {
        if (b.pages) PoolDrop(g, b);
    }
}

// The client lets go of one frame it holds; false when it holds none such.
bool ClientRelease(IxGrabber* g, IxGrabberClient* c, int32_t buffer, uint32_t generation) {
    for (int32_t i = 0; i < c->heldCount; ++i) {
        if (c->held[i].buffer != buffer || c->held[i].generation != generation) continue;
        c->held[i] = c->held[--c->heldCount];
        ProcessPoolHeld(c->process, -1);
        std::lock_guard<std::mutex> lock(g->poolLock);
        IxPoolBuffer& b = g->pool[buffer];
        if (b.generation == generation && b.held > 0 && --b.held == 0) PoolBytesFreed(PageRound(b.size));
        return true;
    }
    return false;
}

// The pages to send as a frame of the client's own: the frame's, or a copy
// when they are a pool buffer, which would be written again while the client
// reads it. The caller marks a copy for deallocation.
void* PooledCopy(IxGrabber* g, void* pages, uint32_t count) {
    {
        std::lock_guard<std::mutex> lock(g->poolLock);
        if (PoolIndex(g, pages) < 0) return pages;
    }
    void* copy = count ? IxUtils_Allocate(count) : nullptr;
    if (copy) std::memcpy(copy, pages, count);
    return copy;
}

}  // namespace

void* IxGrabber_FrameDataAlloc(void* context, uint32_t size) {
    if (size == 0) return nullptr;
    auto* g = static_cast<IxGrabber*>(context);
    if (g && g->poolGrab.load()) {
        if (void* p = PoolTake(g, size)) return p;
    }
    const uint64_t rounded = PageRound(size);
    Pages& pg = P();
    void* taken = nullptr;
    {
        std::lock_guard<std::mutex> lock(pg.lock);
        if (pg.running) {
            auto w = std::find_if(pg.wanted.begin(), pg.wanted.end(), [&](auto& e) { return e.first == rounded; });
            if (w == pg.wanted.end()) {
                if (pg.wanted.size() == kSizesKept) {
                    // The size used longest ago goes, with its spares.
                    auto oldest = std::min_element(pg.wanted.begin(), pg.wanted.end(),
                                                   [](auto& a, auto& b) { return a.second < b.second; });
                    for (auto it = pg.spares.begin(); it != pg.spares.end();) {
                        if (it->second == oldest->first) {
                            pg.retired.push_back(*it);
                            it = pg.spares.erase(it);
                        } else {
                            ++it;
                        }
                    }
                    pg.wanted.erase(oldest);
                }
                pg.wanted.emplace_back(rounded, 0);
                w = pg.wanted.end() - 1;
            }
            w->second = ++pg.tick;
            auto spare = std::find_if(pg.spares.begin(), pg.spares.end(), [&](auto& e) { return e.second == rounded; });
            if (spare != pg.spares.end()) {
                taken = spare->first;
                pg.spares.erase(spare);
            }
        }
    }
    pg.wake.notify_all();
    return taken ? taken : IxUtils_Allocate(size);
}

void IxGrabber_FrameDataFree(void* context, void* address, uint32_t size) {
    if (!address) return;
    if (auto* g = static_cast<IxGrabber*>(context)) {
        std::lock_guard<std::mutex> lock(g->poolLock);
        const int32_t i = PoolIndex(g, address);
        if (i >= 0) {
            g->pool[i].library = false;  // the pages stay in the pool
            return;
        }
    }
    Pages& pg = P();
    {
        std::lock_guard<std::mutex> lock(pg.lock);
        if (pg.running) {
            pg.retired.emplace_back(address, PageRound(size));
            pg.wake.notify_one();
            return;
        }
    }
    IxUtils_Deallocate(address, size);
}

// ---------------------------------------------------------------------------
// The object's thread

namespace {

bool Handle(MachMsgHeader* request, MachMsgHeader* reply, void*) { return IxGrabber_MessageHandler(request, reply); }

}  // namespace

void IxGrabber_Thread(void* arg) {
    auto* g = static_cast<IxGrabber*>(arg);
    const ImbrexAllocCallbacks4 pages{IxGrabber_FrameDataAlloc, IxGrabber_FrameDataFree, nullptr};
    Imbrex_SetAlloc4(g->handle, &pages, g);
    THREAD_SetValue(grabberKey, g);
    while (!g->stopping.load() && (g->clientCount.load() > 0 || g->listed.load())) {
        MachReturn kr = MachMsg_ServerOnce(g->portSet, IX_MAX_REQUEST_SIZE, IX_MAX_REPLY_SIZE, Handle, nullptr, -1,
                                           ImbrexAssistant_Server_accepts);
        ProcessAnswered(g);  // the reply is on its path (or dropped)
        if (kr != MACH_OK) break;
    }
    THREAD_SetValue(grabberKey, nullptr);
    IxGrabber_Cleanup(g);
    std::lock_guard<std::mutex> lock(gThreadsLock);
    for (GrabberThread& t : gThreads) {
        if (THREAD_IsSelf(t.id)) t.ended = true;
    }
}

bool IxGrabber_MessageHandler(MachMsgHeader* request, MachMsgHeader* reply) {
    if (ImbrexAssistant_Server(IxServer_Routines(), request, reply)) return true;
    IxGrabber* g = Self();
    if (!g) return false;
    switch (request->id) {
    case IX_MSG_GRABBER_DIED:
        // Only the daemon holds a send right to the control port.
        if (request->local == g->controlPort) HASH_Examine(&g->clients, IxGrabber_DiedCB, g);
        return true;
    case IX_MSG_GRABBER_WAKE:
        return true;  // the loop looks at its condition again
    case IX_MSG_GRAB_SHARED:
        return IxGrabber_GrabShared(g, request, reply);
    case IX_MSG_RELEASE_FRAME:
        IxGrabber_ReleaseFrame(g, request);
        return true;
    case IX_MSG_NO_SENDERS: {
        const MachPortName port = request->local;
        if (port == g->controlPort) return true;
        // The port goes either way, so each grabber port counts off once.
        if (!HASH_Remove(&g->clients, Key(port))) IxUtils_DestroyPort(port);
        ProcessDropPort(port);
        g->clientCount.fetch_sub(1);
        return true;
    }
    default:
        return false;
    }
}

bool IxGrabber_DiedCB(HashKey, HashValue value, void*, HashBucket*) {
    auto* c = static_cast<IxGrabberClient*>(value);
    if (c && c->removeNotice) IxMsg_SendBare(c->removeNotice, IX_MSG_GRABBER_REMOVED);
    return true;
}

IxGrabberClient* IxGrabber_GetClient(IxGrabber* g, MachPortName port) {
    if (!g || !port) return nullptr;
    if (auto* c = static_cast<IxGrabberClient*>(HASH_Get(&g->clients, Key(port)))) return c;
    auto* c = static_cast<IxGrabberClient*>(MEM_Alloc0(sizeof(IxGrabberClient)));
    if (!c) return nullptr;
    c->owner = g;
    c->port = port;
    c->process = ProcessOfPort(port);
    if (!HASH_Put(&g->clients, Key(port), c)) {
        MEM_Free(c);
        return nullptr;
    }
    return c;
}

void IxGrabber_HashFreeClient(HashKey, HashValue value) {
    auto* c = static_cast<IxGrabberClient*>(value);
    if (!c) return;
    IxGrabber* g = c->owner;
    if (c->streaming) {
        c->streaming = 0;
        if (g->streaming-- == 1) Imbrex_Stop(g->handle);
    }
    while (c->heldCount > 0) ClientRelease(g, c, c->held[0].buffer, c->held[0].generation);
    ProcessDropPort(c->port);
    IxUtils_DestroyPort(c->removeNotice);
    IxUtils_DestroyPort(c->port);
    MEM_Free(c);
}

int IxGrabber_GetString(const char* (*getter)(Imbrexor*), void** data, uint32_t* count) {
    IxGrabber* g = Self();
    if (!g) return IX_FAILURE;
    const char* s = getter(g->handle);
    if (!s) {
        *data = nullptr;
        *count = 0;
        return IX_OK;
    }
    return CopyOut(s, std::strlen(s) + 1, data, count) ? IX_OK : IX_FAILURE;
}

// ---------------------------------------------------------------------------
// Grabber routines

int ImbrexAssistant_GetSN(MachPortName, void** data, uint32_t* dataCnt) {
    return IxGrabber_GetString(Imbrex_GetSN, data, dataCnt);
}

int ImbrexAssistant_GetId(MachPortName, void** data, uint32_t* dataCnt) {
    return IxGrabber_GetString(Imbrex_GetId, data, dataCnt);
}

int ImbrexAssistant_GetProductName(MachPortName, void** data, uint32_t* dataCnt) {
    return IxGrabber_GetString(Imbrex_GetProductName, data, dataCnt);
}

int ImbrexAssistant_GetLocation(MachPortName, void** data, uint32_t* dataCnt) {
    return IxGrabber_GetString(Imbrex_GetLocation, data, dataCnt);
}

int ImbrexAssistant_GetRemoteAddress(MachPortName, void** data, uint32_t* dataCnt) {
    IxGrabber* g = Self();
    if (!g) return IX_FAILURE;
    alignas(sockaddr_storage) uint8_t address[128];
    socklen_t n = ImbrexNet_GetRemoteAddr2(g->handle, reinterpret_cast<sockaddr*>(address), sizeof address);
    if (!CopyOut(address, std::min<uint64_t>(n, sizeof address), data, dataCnt)) {
        *data = nullptr;
        *dataCnt = 0;
    }
    return IX_OK;
}

int ImbrexAssistant_IsProtected(MachPortName, int32_t* isProtected) {
    IxGrabber* g = Self();
    if (!g) return IX_FAILURE;
    *isProtected = ImbrexNet_IsProtected(g->handle);
    return IX_OK;
}

int ImbrexAssistant_Authenticate(MachPortName, const void* user, uint32_t userCnt, const void* password,
                                 uint32_t passwordCnt, int32_t* accepted) {
    IxGrabber* g = Self();
    if (!g) return IX_FAILURE;
    char* u = IxUtils_StrDup(user, userCnt);
    char* p = IxUtils_StrDup(password, passwordCnt);
    int code = IX_FAILURE;
    if (u && p) {
        const int r = ImbrexNet_Auth2(g->handle, u, p);
        *accepted = r == IMBREX_AUTH_NOT_NEEDED || r == IMBREX_AUTH_OK;
        code = IX_OK;
    }
    if (p) std::memset(p, 0, passwordCnt);  // no password lingers in freed memory
    MEM_Free(u);
    MEM_Free(p);
    return code;
}

int ImbrexAssistant_DetectVideoMode(MachPortName, ioctl_videomode* mode, int32_t* result) {
    IxGrabber* g = Self();
    if (!g) return IX_FAILURE;
    *result = Imbrex_DetectVideoMode(g->handle, mode);
    return IX_OK;
}

int ImbrexAssistant_GetVideoMode(MachPortName, ioctl_videomode* mode) {
    IxGrabber* g = Self();
    if (!g) return IX_FAILURE;
    Imbrex_GetVideoMode(g->handle, mode);
    return IX_OK;
}

int ImbrexAssistant_GetGrabParams(MachPortName, ioctl_setparams* params, int32_t* result) {
    IxGrabber* g = Self();
    if (!g) return IX_FAILURE;
    *result = Imbrex_GetGrabParams(g->handle, params);
    return IX_OK;
}

int ImbrexAssistant_GetGrabParamsAndAdjRange(MachPortName, ioctl_setparams* params, zet_adjustment_range* range,
                                             int32_t* result) {
    IxGrabber* g = Self();
    if (!g) return IX_FAILURE;
    *result = Imbrex_GetGrabParams2(g->handle, params, range);
    return IX_OK;
}

int ImbrexAssistant_SetGrabParams(MachPortName, const ioctl_setparams* params, int32_t* result) {
    IxGrabber* g = Self();
    if (!g) return IX_FAILURE;
    *result = Imbrex_SetGrabParams(g->handle, params);
    return IX_OK;
}

int ImbrexAssistant_GetProperty(MachPortName, zet_ioctl_property* property, int32_t* result) {
    IxGrabber* g = Self();
    if (!g) return IX_FAILURE;
    *result = Imbrex_GetProperty(g->handle, property);
    return IX_OK;
}

int ImbrexAssistant_SetProperty(MachPortName, const zet_ioctl_property* property, int32_t* result) {
    IxGrabber* g = Self();
    if (!g) return IX_FAILURE;
    *result = Imbrex_SetProperty(g->handle, property);
    return IX_OK;
}

int ImbrexAssistant_GetVgaModes(MachPortName, void** custom, uint32_t* customCnt, void** standard,
                                uint32_t* standardCnt, int32_t* result) {
    IxGrabber* g = Self();
    if (!g) return IX_FAILURE;
    *result = 0;
    ImbrexVgaModes* m = Imbrex_GetVGAModes(g->handle);
    if (!m) return IX_OK;
    const uint64_t customBytes = uint64_t(std::max(m->numCustomModes, 0)) * sizeof(vesa_videomode);
    const uint64_t standardBytes = uint64_t(std::max(m->numStdModes, 0)) * sizeof(vesa_videomode);
    if (CopyOut(m->customModes, customBytes, custom, customCnt) &&
        CopyOut(m->stdModes, standardBytes, standard, standardCnt)) {
        *result = 1;
    } else {
        IxUtils_Deallocate(*custom, *customCnt);
        IxUtils_Deallocate(*standard, *standardCnt);
        *custom = *standard = nullptr;
        *customCnt = *standardCnt = 0;
    }
    Imbrex_Free(m);
    return IX_OK;
}

int ImbrexAssistant_SetVgaModes(MachPortName, const void* standard, uint32_t standardCnt, const void* custom,
                                uint32_t customCnt, int32_t* result) {
    IxGrabber* g = Self();
    if (!g) return IX_FAILURE;
    ImbrexVgaModes m{};
    m.numCustomModes = static_cast<int32_t>(customCnt / sizeof(vesa_videomode));
    m.numStdModes = static_cast<int32_t>(standardCnt / sizeof(vesa_videomode));
    // Read only: the library copies the records out.
    m.customModes = m.numCustomModes ? static_cast<vesa_videomode*>(const_cast<void*>(custom)) : nullptr;
    m.stdModes = m.numStdModes ? static_cast<vesa_videomode*>(const_cast<void*>(standard)) : nullptr;
    *result = Imbrex_SetVGAModes(g->handle, &m);
    return IX_OK;
}

int ImbrexAssistant_SetMaxFps(MachPortName, double fps) {
    IxGrabber* g = Self();
    if (!g) return IX_FAILURE;
    Imbrex_SetMaxFps(g->handle, fps);
    return IX_OK;
}

int ImbrexAssistant_Start(MachPortName port, uint32_t format, const zet_rect* rect) {
    IxGrabber* g = Self();
    if (!g) return IX_FAILURE;
    // Local grabbers are grabbed frame by frame.
    if (IxGrabber_IsLocalKind(Imbrex_GetProductId(g->handle))) return IX_OK;
    IxGrabberClient* c = IxGrabber_GetClient(g, port);
    if (!c) return IX_FAILURE;
    if (c->streaming) return IX_OK;
    if (g->streaming == 0) {
        const bool whole = !rect || rect->width <= 0 || rect->height <= 0;
        if (!Imbrex_StartStream(g->handle, format, whole ? nullptr : rect)) return IX_OK;
    }
    c->streaming = 1;
    g->streaming++;
    return IX_OK;
}

int ImbrexAssistant_Stop(MachPortName port) {
    IxGrabber* g = Self();
    if (!g) return IX_FAILURE;
    IxGrabberClient* c = IxGrabber_GetClient(g, port);
    if (!c) return IX_FAILURE;
    if (c->streaming) {
        c->streaming = 0;
        if (g->streaming-- == 1) Imbrex_Stop(g->handle);
    }
    return IX_OK;
}

int ImbrexAssistant_GrabFrame(MachPortName port, uint32_t format, const zet_rect* crop, void** pixels,
                              uint32_t* pixelsCnt, uint32_t* formatOut, zet_rect* cropOut, ioctl_videomode* mode,
                              int32_t* counter, int32_t* result) {
    IxGrabber* g = Self();
    if (!g) return IX_FAILURE;
    IxGrabberClient* c = IxGrabber_GetClient(g, port);
    if (!c) return IX_FAILURE;
    // A client that leaves its frames unread gets no more of them: each
    // unread reply holds a frame's pages, so beyond a few on this port it is
    // told "no frame" (without grabbing) until it has read what it was sent,
    // and once its process holds its share on all its ports together, or
    // the daemon all the frame memory it may hold, "no memory" until some
    // is read or released.
    const bool unread = MachMsg_UnreadMemoryReplies(port) >= MACH_UNREAD_MEMORY_REPLIES_MAX;
    bool full = !unread && !ProcessMayTake(g, c->process);
    ioctl_grabframe2* f = unread || full ? nullptr : Imbrex_Frame(g->handle, format, crop);
    const uint32_t count = f && f->buffer ? std::min(f->image_len, f->buffer_len) : 0;
    if (f && !ProcessCharge(g, port, 0, PageRound(count))) {
        // Its memory would take the daemon beyond its bound: the frame is
        // given back at once and the kept one stays.
        Imbrex_Release(g->handle, f);
        f = nullptr;
        full = true;
    }
    if (!f) {
        *pixels = nullptr;
        *pixelsCnt = 0;
        *formatOut = 0;
        *cropOut = zet_rect{};
        *mode = ioctl_videomode{};
        *counter = 0;
        *result = full ? ZET_FRAME_NO_MEMORY : ZET_FRAME_ERROR;
        return IX_OK;
    }
    // The frame stays ours until the next successful grab: the client gets
    // a copy-on-write view of its pages, never daemon memory beyond them.
    Imbrex_Release(g->handle, g->kept);
    g->kept = f;
    g->counter = IxGrabber_NextCounter(g->counter);
    void* sent = PooledCopy(g, f->buffer, count);
    const bool noCopy = count && !sent;  // no memory for the client's own copy of a pool frame
    *pixels = sent;
    *pixelsCnt = noCopy ? 0 : count;
    IxUtils_Deallocate(g->keptCopy, g->keptCopySize);  // sent with the previous reply
    g->keptCopy = sent != f->buffer ? sent : nullptr;
    g->keptCopySize = count;
    *formatOut = f->format;
    *cropOut = f->crop;
    *mode = f->mode;
    *counter = g->counter;
    *result = noCopy ? ZET_FRAME_NO_MEMORY : f->result;
    return IX_OK;
}

int ImbrexAssistant_RequestGrabberRemoveNotification(MachPortName port, MachPortName* notice) {
    IxGrabber* g = Self();
    if (!g) return IX_FAILURE;
    IxGrabberClient* c = IxGrabber_GetClient(g, port);
    if (!c) return IX_FAILURE;
    IxUtils_DestroyPort(c->removeNotice);
    c->removeNotice = IxUtils_AllocateReceiveSendPort();
    if (!c->removeNotice) return IX_FAILURE;
    *notice = c->removeNotice;  // its receive right leaves with the reply; our send right stays
    return IX_OK;
}

// ---------------------------------------------------------------------------
// The frame pool's messages

bool IxGrabber_GrabShared(IxGrabber* g, MachMsgHeader* request, MachMsgHeader* reply) {
    // The reply header was made by the routine demultiplexer (as for an
    // unknown routine): a request of the wrong shape keeps its error code.
    auto refuse = [&](int32_t code) {
        reply->size = sizeof(IxReplyCode);
        std::memcpy(reinterpret_cast<uint8_t*>(reply) + offsetof(IxReplyCode, ndr), &IX_NDR_RECORD, sizeof(IxNdr));
        std::memcpy(reinterpret_cast<uint8_t*>(reply) + offsetof(IxReplyCode, RetCode), &code, sizeof code);
        return true;
    };
    if (request->size != sizeof(IxRequestFormatRect) || (request->bits & MACH_MSGH_BITS_COMPLEX))
        return refuse(MIG_BAD_ARGUMENTS);
    IxRequestFormatRect rq;
    std::memcpy(&rq, request, sizeof rq);
    IxGrabberClient* c = IxGrabber_GetClient(g, request->local);
    if (!c) return refuse(IX_FAILURE);
    IxReplyGrabShared out{};
    out.frame.head = *reply;
    out.frame.head.bits |= MACH_MSGH_BITS_COMPLEX;
    out.frame.head.size = sizeof out;
    out.frame.body.count = 1;
    out.frame.pixels.type = MACH_MSG_OOL_DESCRIPTOR;
    out.frame.pixels.copy = 1;
    out.frame.ndr = IX_NDR_RECORD;
    out.frame.result = ZET_FRAME_ERROR;
    out.buffer = -1;
    // As for IX_GrabFrame: no frame for a client that leaves replies with
    // memory unread, none ("no memory") for a process that holds its share.
    ioctl_grabframe2* f = nullptr;
    if (MachMsg_UnreadMemoryReplies(request->local) < MACH_UNREAD_MEMORY_REPLIES_MAX) {
        if (!ProcessMayTake(g, c->process)) {
            out.frame.result = ZET_FRAME_NO_MEMORY;
            std::memcpy(reply, &out, sizeof out);
            return true;
        }
        g->poolGrab.store(c->heldCount < IX_POOL_HELD_MAX);
        f = Imbrex_Frame(g->handle, rq.format, &rq.rect);
        g->poolGrab.store(false);
    }
    if (f) {
        const uint32_t count = f->buffer ? std::min(f->image_len, f->buffer_len) : 0;
        // The memory answering it holds: its pool buffer, when no client held
        // that yet (the reply that first carries it to this client carries
        // the pool's own memory, not a copy), or the client's own copy.
        int32_t index = -1;
        uint32_t bufferSize = 0;
        bool charged = false;
        {
            std::lock_guard<std::mutex> lock(g->poolLock);
            index = count && c->heldCount < IX_POOL_HELD_MAX ? PoolIndex(g, f->buffer) : -1;
            if (index >= 0) {
                IxPoolBuffer& b = g->pool[index];
                charged = ProcessCharge(g, request->local, b.held == 0 ? PageRound(b.size) : 0, 0);
                if (charged) {
                    ++b.held;
                    out.generation = b.generation;
                    bufferSize = b.size;
                }
            }
        }
        if (index < 0) charged = ProcessCharge(g, request->local, 0, PageRound(count));
        if (!charged) {
            // Beyond the daemon's bound: given back at once, the kept frame stays.
            Imbrex_Release(g->handle, f);
            out.frame.result = ZET_FRAME_NO_MEMORY;
            std::memcpy(reply, &out, sizeof out);
            return true;
        }
        Imbrex_Release(g->handle, g->kept);
        g->kept = f;
        g->counter = IxGrabber_NextCounter(g->counter);
        out.frame.format = f->format;
        out.frame.crop = f->crop;
        out.frame.pixelsCnt = count;
        out.frame.mode = f->mode;
        out.frame.counter = g->counter;
        out.frame.result = f->result;
        if (index >= 0) {
            c->held[c->heldCount++] = IxHeldFrame{index, out.generation};
            ProcessPoolHeld(c->process, 1);
            out.buffer = index;
            if (c->sent[index] != out.generation) {
                // First time this client gets these pages: they travel once.
                c->sent[index] = out.generation;
                out.frame.pixels.address = reinterpret_cast<uintptr_t>(f->buffer);
                out.frame.pixels.size = bufferSize;
            }
        } else if (count) {
            void* own = PooledCopy(g, f->buffer, count);
            if (own) {
                out.frame.pixels.address = reinterpret_cast<uintptr_t>(own);
                out.frame.pixels.size = count;
                out.frame.pixels.deallocate = own != f->buffer;
            } else {  // no memory for the client's own copy of a pool frame
                out.frame.pixelsCnt = 0;
                out.frame.result = ZET_FRAME_NO_MEMORY;
            }
        }
    }
    std::memcpy(reply, &out, sizeof out);
    return true;
}

void IxGrabber_ReleaseFrame(IxGrabber* g, const MachMsgHeader* request) {
    if (request->size != sizeof(IxRequestReleaseFrame) || (request->bits & MACH_MSGH_BITS_COMPLEX)) return;
    IxRequestReleaseFrame rq;
    std::memcpy(&rq, request, sizeof rq);
    if (rq.buffer < 0 || rq.buffer >= IX_POOL_MAX) return;
    auto* c = static_cast<IxGrabberClient*>(HASH_Get(&g->clients, Key(request->local)));
    if (c) ClientRelease(g, c, rq.buffer, rq.generation);
}

int32_t IxGrabber_PoolHeld(IxGrabber* g) {
    std::lock_guard<std::mutex> lock(g->poolLock);
    int32_t n = 0;
    for (const IxPoolBuffer& b : g->pool) n += b.held;
    return n;
}

int32_t IxGrabber_ProcessHeld(pid_t process) {
    ProcessBook& b = Book();
    std::lock_guard<std::mutex> lock(b.lock);
    auto it = b.processes.find(process);
    return it == b.processes.end() ? 0 : b.Held(it->second);
}

int32_t IxGrabber_PoolBuffers(IxGrabber* g) {
    std::lock_guard<std::mutex> lock(g->poolLock);
    int32_t n = 0;
    for (const IxPoolBuffer& b : g->pool) n += b.pages != nullptr;
    return n;
}

void IxGrabber_SetFrameBytesMax(uint64_t bytes) {
    ProcessBook& b = Book();
    std::lock_guard<std::mutex> lock(b.lock);
    b.bound = bytes ? bytes : IX_FRAME_BYTES_DEFAULT;
}

uint64_t IxGrabber_FrameBytesMax() {
    ProcessBook& b = Book();
    std::lock_guard<std::mutex> lock(b.lock);
    return b.bound;
}

uint64_t IxGrabber_HeldFrameBytes() {
    ProcessBook& b = Book();
    std::lock_guard<std::mutex> lock(b.lock);
    for (auto& [name, port] : b.ports) {
        if (port.unread) b.SetUnread(name, port);
    }
    return b.Bytes();
}
