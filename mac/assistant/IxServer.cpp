// The assistant daemon's server: check-in, the server thread, clients and
// their credentials, the two grabber lists and their refresh, the opens for
// clients (network ones finished on worker threads), the preference routines
// in the client's own user, group and folders, and shutdown.
#include "mac/assistant/IxServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <strings.h>

#include "grabber/imbrex_net.h"
#include "grabber/imbrex_usb.h"
#include "mac/assistant/ImbrexFile.h"
#include "mac/assistant/ImbrexOpen.h"
#include "mac/assistant/ItrCombine.h"
#include "mac/assistant/IxGrabber.h"
#include "mac/assistant/IxUtils.h"
#include "mac/common/AssistantProtocol/ZetPrefsBlob.h"
#include "mac/common/Config/src/ZetDevicePrefsFile.h"
#include "mac/common/Config/src/ZetQuickTimePrefsFile.h"
#include "platform/folders/folders.h"
#include "tobra/s_mem.h"

// Holds the IxServer of the current thread. Only IxServer_Thread sets it, so on a worker or on the
// thread that created the server Self() returns null and the routines answer IX_FAILURE.
ThreadKey serverKey = nullptr;
// Created together with serverKey, but with IxGrabber_Cleanup as its destructor, so a thread that
// stored a value here has it cleaned up when the thread ends.
ThreadKey grabberKey = nullptr;

// An open that runs on a worker thread: what to open, and the reply it owes.
struct IxOpenJob {
    int32_t routine;         // the request id
    // The job copies these fields out of the request because the request is current only while its
    // handler runs, and the reply is sent later.
    MachPortName reply;      // the request's reply name
    uint32_t replyBits;      // the reply's disposition
    // Looked up again in the client table when the open is done. It decides whether anyone is left
    // to answer.
    MachPortName connection; // the client's connection port
    std::string text;        // location or serial number
    std::vector<uint8_t> address;
    // A reference owned by the job until Finish passes it to an open routine and clears the field,
    // or FreeJob releases it.
    Imbrexor* handle = nullptr;
    // NetOpenQT: one entry per remembered grabber.
    std::vector<std::string> names;
    // Parallel to names: 1 where the worker must open the grabber, 0 where the server thread found
    // it already listed.
    std::vector<uint8_t> needsOpen;
    // Parallel to names. An entry stays null when no open was needed or the open failed.
    std::vector<Imbrexor*> handles;
};

namespace {

// Clients are keyed by the name of their connection port, so the port a request arrived on is
// enough to find its client.
HashKey Key(MachPortName port) { return reinterpret_cast<HashKey>(static_cast<uintptr_t>(port)); }

// Takes the server from the thread and not from a parameter, since the assistant routines receive
// only a port.
IxServer* Self() { return static_cast<IxServer*>(THREAD_GetValue(serverKey)); }

bool Handle(MachMsgHeader* request, MachMsgHeader* reply, void*) { return IxServer_MessageHandler(request, reply); }

// The text of a received byte array, terminated; false when memory runs out.
bool Text(const void* bytes, uint32_t count, std::string* out) {
    // The copy is assigned as a C string, so the text ends at the first zero byte: the five bytes
    // "ab", 0, "cd" give "ab".
    char* s = IxUtils_StrDup(bytes, count);
    if (!s) return false;
    *out = s;
    MEM_Free(s);
    return true;
}

// Copies a blob of the encoders into fresh pages and frees it.
void SendBlob(uint8_t* blob, size_t length, void** data, uint32_t* dataCnt) {
    *data = nullptr;
    *dataCnt = 0;
    // A missing, empty or over-long blob, or a failed allocation, leaves the outputs at null and
    // 0. The caller still answers IX_OK, so the client sees empty data and not an error.
    if (blob && length > 0 && length <= UINT32_MAX) {
        if (void* p = IxUtils_Allocate(length)) {
            std::memcpy(p, blob, length);
            *data = p;
            *dataCnt = static_cast<uint32_t>(length);
        }
    }
    // The encoder's blob is freed whether or not it was copied, so callers must not touch it after
    // this call.
    MEM_Free(blob);
}

// Runs a preference routine as the client; 4 when the port is not a client's
// or the switch fails.
template <class F>
int AsClient(MachPortName port, F body) {
    IxServer* s = Self();
    if (!s) return IX_FAILURE;
    IxClient* c = IxServer_PortToClient(s, port, true);
    if (!c) return IX_INVALID_PORT;
    // The body runs on the server thread under the client's identity. It must come back here by
    // returning, because the revert below is what restores the daemon's identity before the next
    // request is served.
    int code = body(s, c);
    IxServer_RevertCredentials(s, c);
    return code;
}

IxClient* ClientOf(IxServer* s, MachPortName port) {
    return static_cast<IxClient*>(HASH_Get(&s->clients, Key(port)));
}

void NoPort(MachPortName* port, IxGrabberInfo* info) {
    *port = 0;
    *info = IxGrabberInfo{};
}

// ---- opens on worker threads -------------------------------------------------

// The grabber's caches (id, capabilities, product id) filled here, so that
// the server thread never waits for the network to list or describe it.
void Warm(Imbrexor* g) {
    // Runs on the worker while the job still owns the handle. The results are dropped on purpose,
    // as only the filled caches matter. Null covers an open that failed.
    if (!g) return;
    Imbrex_GetCaps(g);
    Imbrex_Hash(g);
    Imbrex_GetProductId(g);
}

// Runs on a worker thread and touches only the job. The server's lists and clients belong to the
// server thread and are used without a lock, so none of them may be read here.
void OpenWork(WorkItem*, void* arg) {
    auto* job = static_cast<IxOpenJob*>(arg);
    switch (job->routine) {
    case IX_Open:
        job->handle = Imbrex_Open(job->text.c_str());
        break;
    case IX_NetOpenSN:
        job->handle = ImbrexNet_OpenSN(job->text.c_str());
        break;
    case IX_NetOpenLocation:
        job->handle = ImbrexNet_OpenLocation(job->text.c_str());
        break;
    case IX_NetOpenAddress:
        job->handle = ImbrexNet_OpenAddress3(reinterpret_cast<const sockaddr*>(job->address.data()),
                                             static_cast<socklen_t>(job->address.size()));
        break;
    case IX_NetOpenQT:
        for (size_t i = 0; i < job->names.size(); ++i) {
            // Names that were already listed keep a null handle. Finish looks them up in the list
            // instead.
            if (job->needsOpen[i]) job->handles[i] = ImbrexNet_OpenSN(job->names[i].c_str());
            Warm(job->handles[i]);
        }
        break;
    default:
        break;
    }
    // Covers the single opens. For NetOpenQT the field is still null and this does nothing.
    Warm(job->handle);
}

// Releases whatever references the job still holds. Code that hands a handle on must null the
// field first, or the reference would be dropped twice.
void FreeJob(IxOpenJob* job) {
    Imbrex_ReleaseRef(job->handle);
    for (Imbrexor* h : job->handles) Imbrex_ReleaseRef(h);
    delete job;
}

// Queues an open for the workers; the routine then answers MIG_NO_REPLY and
// the reply follows when the open is done. Without a reply port (nobody
// waits for an answer) nothing is opened.
int Defer(IxServer* s, IxOpenJob* job) {
    // Takes ownership of the job on every path: it is deleted here or queued, so a caller must not
    // use it after the call. It relies on s->current, which IxServer_MessageHandler sets only
    // while a request is being handled.
    const MachMsgHeader* rq = s->current;
    if (!rq || !rq->remote) {
        delete job;
        return IX_OK;
    }
    job->routine = rq->id;
    job->reply = rq->remote;
    // Only the disposition of the reply right is kept. It is needed later to send the reply with
    // the right the request carried.
    job->replyBits = rq->bits & MACH_MSGH_BITS_REMOTE_MASK;
    job->connection = rq->local;
    // Worker thread: runs the open, then hands the job back to the server thread.
    auto work = [](WorkItem* item, void* first, void* second) {
        auto* server = static_cast<IxServer*>(first);
        auto* j = static_cast<IxOpenJob*>(second);
        OpenWork(item, j);
        {
            // The lock covers just the push. The job is in the queue before the notification goes
            // out, so the server thread finds it when the message arrives.
            std::lock_guard<std::mutex> lock(server->doneLock);
            server->done.push_back(j);
        }
        // The server thread may be blocked in its receive without a timeout, and this message
        // wakes it. If the message cannot be queued, the job waits until FinishOpens runs after
        // the next request.
        IxUtils_NotifyPort(server->service, IX_MSG_OPEN_DONE);
    };
    // When the workers refuse the job nobody will answer later, so the failure goes back as the
    // routine's ordinary reply.
    if (!WKQ_InvokeLater2(s->workers, work, s, job)) {
        delete job;
        return IX_FAILURE;
    }
    // Tells the serving loop to send nothing now. From here on the job owes the client its reply.
    return MIG_NO_REPLY;
}

// Answers a finished open on the server thread.
void Finish(IxServer* s, IxOpenJob* job) {
    // The client may have disconnected while the worker ran, so it is looked up by port and no
    // pointer to it is kept in the job. Once the server is stopping, every client counts as gone.
    IxClient* client = s->stop.load() ? nullptr : ClientOf(s, job->connection);
    if (!client) {
        FreeJob(job);  // the client is gone: nothing to list for it
        return;
    }
    // IxServer_OpenIxGrabber registers the port for s->caller. This runs outside the request that
    // asked, so the pid has to be set again here and cleared at the end.
    s->caller = client->pid;
    if (job->routine == IX_NetOpenQT) {
        const uint32_t n = static_cast<uint32_t>(job->names.size());
        MachPortName* ports = nullptr;
        void* infos = nullptr;
        if (n) {
            ports = static_cast<MachPortName*>(IxUtils_Allocate(uint64_t{n} * sizeof(MachPortName)));
            // The stride only sizes the pages. The records themselves are packed
            // sizeof(IxGrabberInfo) apart below, so the stride must not be smaller than that.
            infos = IxUtils_Allocate(uint64_t{n} * IX_INFO_DESCRIPTOR_STRIDE);
            // The two arrays are sent with one count, so if either allocation fails both are given
            // up and the client receives empty arrays.
            if (!ports || !infos) {
                IxUtils_Deallocate(ports, uint64_t{n} * sizeof(MachPortName));
                IxUtils_Deallocate(infos, uint64_t{n} * IX_INFO_DESCRIPTOR_STRIDE);
                ports = nullptr;
                infos = nullptr;
            }
        }
        const uint32_t count = ports ? n : 0;
        for (uint32_t i = 0; i < count; ++i) {
            MachPortName port = 0;
            IxGrabberInfo info{};
            // Searched again here, because the list may have changed while the worker ran. With
            // the same name twice, the first round lists the grabber and the second finds it here;
            // the second handle stays in the job and is released by FreeJob.
            if (IxGrabber* g = IxServer_FindSerialNumber(&s->net, job->names[i].c_str())) {
                IxServer_OpenIxGrabber(g, &port, &info);
            } else if (job->handles[i]) {
                IxServer_OpenNetGrabber(s, job->handles[i], &port, &info);
                job->handles[i] = nullptr;  // the open took it
            }
            // Index i of the reply belongs to remembered grabber i. One that could not be opened
            // keeps its place with port 0 and an empty record, so the positions still match the
            // preferences.
            ports[i] = port;
            std::memcpy(static_cast<uint8_t*>(infos) + i * sizeof(IxGrabberInfo), &info, sizeof info);
        }
        IxMsg_SendOpenAllReply(job->reply, job->replyBits, job->routine, ports, count, infos, count);
    } else {
        MachPortName port = 0;
        IxGrabberInfo info{};
        // A location may name a network grabber: one not listed yet is
        // listed for the client, as the network routines do.
        if (job->routine == IX_Open &&
            !(job->handle && !IxGrabber_IsLocalKind(Imbrex_GetProductId(job->handle)))) {
            // Also taken when the open failed: with a null handle it just clears the port and the
            // info, and the client gets an empty reply.
            IxServer_OpenGrabber(s, job->handle, &port, &info);
        } else {
            IxServer_OpenNetGrabber(s, job->handle, &port, &info);
        }
        job->handle = nullptr;  // the open took it
        IxMsg_SendOpenReply(job->reply, job->replyBits, job->routine, port, &info);
    }
    s->caller = 0;
    FreeJob(job);
}

void FinishOpens(IxServer* s) {
    // Each round holds the lock only to take one job off the front, so workers can add finished
    // opens while Finish sends a reply. Jobs are answered in the order they finished, not the
    // order they were asked for.
    for (;;) {
        IxOpenJob* job = nullptr;
        {
            std::lock_guard<std::mutex> lock(s->doneLock);
            if (s->done.empty()) return;
            job = s->done.front();
            s->done.pop_front();
        }
        Finish(s, job);
    }
}

// ---- location strings --------------------------------------------------------

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Whether a location can only name a local grabber (or a replay file):
// nothing, "local:", "id:" or "file:". Any other may reach the network.
bool NamesOnlyLocal(const char* location) {
    while (IsSpace(*location)) ++location;
    // The comparison ignores case. "  USB" style prefixes outside this list count as possible
    // network locations, while "LOCAL:1" or blanks alone do not.
    return !*location || strncasecmp(location, "local:", 6) == 0 || strncasecmp(location, "id:", 3) == 0 ||
           strncasecmp(location, "file:", 5) == 0;
}

// The path of a "file:" location, or NULL for any other location.
const char* FilePath(const char* location) {
    while (IsSpace(*location)) ++location;
    // Returns a pointer into the caller's string, valid only as long as that string. For "
    // file:/tmp/a" it points at "/tmp/a".
    return strncasecmp(location, "file:", 5) == 0 ? location + 5 : nullptr;
}

IxGrabber* FindReplay(Queue* list, const char* path) {
    for (QEntry* e = QUEUE_First(list); e; e = QUEUE_Next(e)) {
        IxGrabber* g = IxGrabber_FromEntry(e);
        if (Imbrex_GetProductId(g->handle) == IMBREXFILE_PRODUCT_ID) {
            const char* location = Imbrex_GetLocation(g->handle);
            // The path must match exactly as text. Two spellings of the same file count as
            // different replay grabbers.
            if (location && std::strcmp(location, path) == 0) return g;
        }
    }
    return nullptr;
}

// The `n`th replay grabber of the list, or NULL.
IxGrabber* ReplayAt(Queue* list, int32_t n) {
    for (QEntry* e = QUEUE_First(list); e; e = QUEUE_Next(e)) {
        IxGrabber* g = IxGrabber_FromEntry(e);
        // The count goes down only on replay grabbers, since the product id is tested first. With
        // a device, replay A and replay B in the list and n = 1, A lowers n to 0 and B is
        // returned. A negative n finds nothing.
        if (Imbrex_GetProductId(g->handle) == IMBREXFILE_PRODUCT_ID && n-- == 0) return g;
    }
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys and routines

bool IxServer_CreateKeys() {
    // Each key is created only while it is null, so the call can be repeated, and a later call
    // retries just the key that failed.
    if (!serverKey) serverKey = THREAD_CreateKey(nullptr);
    if (!grabberKey) grabberKey = THREAD_CreateKey(IxGrabber_Cleanup);
    return serverKey && grabberKey;
}

const ImbrexAssistantRoutines* IxServer_Routines() {
    // The entries are matched to the structure's members by position, so their order must follow
    // the declaration of ImbrexAssistantRoutines and not any grouping here.
    static const ImbrexAssistantRoutines routines = {
        ImbrexAssistant_Connect,
        ImbrexAssistant_ReadDevicePrefs,
        ImbrexAssistant_WriteDevicePrefs,
        ImbrexAssistant_ReadQTPrefs,
        ImbrexAssistant_WriteQTPrefs,
        ImbrexAssistant_ReadQTParams,
        ImbrexAssistant_WriteQTParams,
        ImbrexAssistant_LocalCount,
        ImbrexAssistant_LocalOpen,
        ImbrexAssistant_LocalOpenSN,
        ImbrexAssistant_LocalOpenIndex,
        ImbrexAssistant_LocalOpenAll,
        ImbrexAssistant_NetOpenSN,
        ImbrexAssistant_NetOpenLocation,
        ImbrexAssistant_NetOpenAddress,
        ImbrexAssistant_NetOpenQT,
        ImbrexAssistant_Open,
        ImbrexAssistant_Equal,
        ImbrexAssistant_GetSN,
        ImbrexAssistant_GetId,
        ImbrexAssistant_GetProductName,
        ImbrexAssistant_GetLocation,
        ImbrexAssistant_GetRemoteAddress,
        ImbrexAssistant_IsProtected,
        ImbrexAssistant_Authenticate,
        ImbrexAssistant_DetectVideoMode,
        ImbrexAssistant_GetVideoMode,
        ImbrexAssistant_GetGrabParams,
        ImbrexAssistant_GetGrabParamsAndAdjRange,
        ImbrexAssistant_SetGrabParams,
        ImbrexAssistant_GetProperty,
        ImbrexAssistant_SetProperty,
        ImbrexAssistant_GetVgaModes,
        ImbrexAssistant_SetVgaModes,
        ImbrexAssistant_SetMaxFps,
        ImbrexAssistant_Start,
        ImbrexAssistant_Stop,
        ImbrexAssistant_GrabFrame,
        ImbrexAssistant_RequestGrabberAddNotification,
        ImbrexAssistant_RequestGrabberRemoveNotification,
        ImbrexAssistant_ReadQTPrefsAndImage,
    };
    return &routines;
}

// ---------------------------------------------------------------------------
// Life cycle

IxServer* IxServer_Create(const char* path, const IxServerOptions* options) {
    if (!path || !IxServer_CreateKeys()) return nullptr;
    // The memory comes from MEM_Alloc0 and the object is built in it by placement new. It must
    // therefore be destroyed by calling the destructor and MEM_Free, as below and in
    // IxServer_Delete, and not with delete.
    void* mem = MEM_Alloc0(sizeof(IxServer));
    if (!mem) return nullptr;
    auto* s = new (mem) IxServer;
    if (options) s->options = *options;
    if (s->options.frameBytesMax) IxGrabber_SetFrameBytesMax(s->options.frameBytesMax);
    QUEUE_Init(&s->local);
    QUEUE_Init(&s->net);
    bool tableReady = HASH_Init(&s->clients, 16, nullptr, nullptr, IxServer_HashFreeClient);
    // From here each step runs only if the one before succeeded. A failure falls through to the
    // common clean-up at the end of the function.
    s->portSet = tableReady ? IxUtils_AllocatePortSet() : 0;
    MachReturn kr = s->portSet ? Bootstrap_CheckIn(IX_SERVICE_NAME, &s->service) : MACH_KERN_FAILURE;
    if (kr == BOOTSTRAP_UNKNOWN_SERVICE) {
        // Not registered yet: register ourselves for on-demand start.
        kr = Bootstrap_Register(IX_SERVICE_NAME, path);
        if (kr == MACH_OK) kr = Bootstrap_CheckIn(IX_SERVICE_NAME, &s->service);
    }
    // Checking in gives the receive right. The daemon also needs a send right, because it sends
    // itself the refresh and open-done messages on this port.
    if (kr == MACH_OK) kr = IxUtils_AddSendRightToPort(s->service);
    // As a member of the set the service port is served by the same blocking receive as the client
    // connections.
    if (kr == MACH_OK) kr = MachPort_MoveMember(s->service, s->portSet);
    s->workers = kr == MACH_OK ? WKQ_CreatePool(IX_OPEN_WORKERS) : nullptr;
    // The daemon's own ids, compared with each client's to decide whether a switch is needed. They
    // are read before the thread starts, as the thread may serve a client at once.
    s->uid = ::geteuid();
    s->gid = ::getegid();
    // Comes last, because the thread uses the port set, the table and the workers from its first
    // moment.
    if (s->workers && THREAD_Create(&s->thread, IxServer_Thread, s)) return s;
    if (s->workers) WKQ_Delete(s->workers);
    IxUtils_DestroyPort(s->service);
    IxUtils_DestroyPort(s->portSet);
    // The table may be destroyed only if HASH_Init succeeded. It holds no clients yet, as no
    // request has been served.
    if (tableReady) HASH_Destroy(&s->clients);
    s->~IxServer();
    MEM_Free(s);
    return nullptr;
}

void IxServer_Delete(IxServer* s) {
    if (!s) return;
    // Set before the message is sent: the thread blocks without a timeout, and when the message
    // wakes it the loop condition must already see the stop. The handler then skips the refresh as
    // well.
    s->stop.store(1);
    IxUtils_NotifyPort(s->service, IX_MSG_REFRESH);
    // After the join this thread is the only one using the lists and the client table, which have
    // no lock of their own.
    THREAD_Join(s->thread);
    // Opens still running finish first; none is answered any more.
    WKQ_Cancel(s->workers);
    WKQ_Delete(s->workers);
    // Read without doneLock, since the server thread has ended and the workers have been deleted.
    for (IxOpenJob* job : s->done) FreeJob(job);
    s->done.clear();
    for (Queue* list : {&s->local, &s->net}) {
        // Takes the first entry afresh each time. The loop ends because IxGrabber_Unlist removes
        // that entry from the list.
        while (QEntry* e = QUEUE_First(list)) {
            IxGrabber* g = IxGrabber_FromEntry(e);
            IxGrabber_Unlist(g);
            IxGrabber_Stop(g);
            IxGrabber_Release(g);
        }
    }
    // Waits before the client table and the server's memory go, so that no grabber thread outlives
    // what it may still use.
    IxGrabber_WaitForThreads();
    HASH_Destroy(&s->clients);
    IxUtils_DestroyPort(s->service);
    IxUtils_DestroyPort(s->portSet);
    s->~IxServer();
    MEM_Free(s);
}

void IxServer_Notify(void* server) {
    auto* s = static_cast<IxServer*>(server);
    // Sends only a message, so the lists are still changed by the server thread alone, whichever
    // thread calls this.
    if (s) IxUtils_NotifyPort(s->service, IX_MSG_REFRESH);
}

void IxServer_Thread(void* arg) {
    auto* s = static_cast<IxServer*>(arg);
    // Must be set before the first request, since the handlers reach the server only through this
    // key.
    THREAD_SetValue(serverKey, s);
    // Fills the local list before any client is served. The client table is still empty, so
    // nothing is announced.
    IxServer_RefreshLocalGrabbers(s);
    while (!s->stop.load()) {
        // Blocks until a request comes on the service port or on a client's connection, both of
        // which are in the set.
        MachReturn kr = MachMsg_ServerOnce(s->portSet, IX_MAX_REQUEST_SIZE, IX_MAX_REPLY_SIZE, Handle, nullptr, -1,
                                           ImbrexAssistant_Server_accepts);
        if (kr != MACH_OK) break;
        // After each request, a turn for new clients: a connection waiting to
        // be taken, or a new client's first request. The set serves the
        // clients already connected in turn, and all new ones share one place
        // in it (the service port); so that a new client is answered after at
        // most one round of the others' requests, and not one round for each
        // step of its connecting, connections alternate with the rest.
        kr = MachMsg_ServerOnce(s->service, IX_MAX_REQUEST_SIZE, IX_MAX_REPLY_SIZE, Handle, nullptr, 0,
                                ImbrexAssistant_Server_accepts);
        // The second receive does not wait, so a timeout is its normal result when no new client
        // is there. Any other failure ends the thread.
        if (kr != MACH_OK && kr != MACH_RCV_TIMED_OUT) break;
        FinishOpens(s);  // also when the wake-up message could not be queued
    }
    THREAD_SetValue(serverKey, nullptr);
}

bool IxServer_MessageHandler(MachMsgHeader* request, MachMsgHeader* reply) {
    IxServer* s = Self();
    // Defer reads the reply port and the connection from this request, so it must be set before
    // the routine is dispatched.
    if (s) s->current = request;
    const bool routine = ImbrexAssistant_Server(IxServer_Routines(), request, reply);
    if (s) {
        // The request is gone after this call. Clearing the pointer keeps Defer from using it when
        // no request is being handled.
        s->current = nullptr;
        s->caller = 0;
    }
    // A request the generated dispatcher knows is finished here. The server's own messages are not
    // in its table and go on to the switch.
    if (routine || !s) return routine;
    switch (request->id) {
    case IX_MSG_REFRESH:
        if (!s->stop.load()) IxServer_RefreshLocalGrabbers(s);
        return true;
    case IX_MSG_OPEN_DONE:
        FinishOpens(s);
        return true;
    case IX_MSG_NO_SENDERS: {
        // Removing the entry frees the client through IxServer_HashFreeClient. A port that is not
        // in the table has nothing to clean up.
        if (!HASH_Remove(&s->clients, Key(request->local))) return true;
        // A connection went: network grabbers nobody holds a port of go too.
        for (QEntry* e = QUEUE_First(&s->net); e;) {
            // Fetched before the entry may be released, because the grabber contains the queue
            // entry and may go with it.
            QEntry* next = QUEUE_Next(e);
            IxGrabber* g = IxGrabber_FromEntry(e);
            // Grabbers opened by other clients still have ports and stay. Local grabbers are not
            // touched, as their list follows the devices present and not the clients.
            if (IxGrabber_ClientCount(g) == 0) {
                IxGrabber_Unlist(g);
                IxGrabber_Notify(g);
                IxGrabber_Release(g);
            }
            e = next;
        }
        return true;
    }
    default:
        return false;
    }
}

// ---------------------------------------------------------------------------
// Clients

void IxServer_HashFreeClient(HashKey, HashValue value) {
    // Called by the table for each client that is removed or left at destruction. The table owns
    // the client, so other code must not free one that has been put there.
    auto* c = static_cast<IxClient*>(value);
    if (!c) return;
    // The task right came from the client in the Connect request, while the other two ports were
    // made by the daemon, hence the different call.
    IxUtils_DestroyExtPort(c->task);
    IxUtils_DestroyPort(c->connection);
    IxUtils_DestroyPort(c->addNotice);
    MEM_Free(c);
}

IxClient* IxServer_PortToClient(IxServer* s, MachPortName port, bool switchCredentials) {
    IxClient* c = s ? ClientOf(s, port) : nullptr;
    // Set even without a credential switch, because the opens that follow register the grabber's
    // port for this pid.
    if (c) s->caller = c->pid;
    if (!c || !switchCredentials) return c;
    // A client with the daemon's own user and group needs no switch. The switched flag then stays
    // false and the revert leaves the thread's credentials alone.
    if (c->uid != s->uid || c->gid != s->gid) {
        if (!MachCred_SwitchThread(c->uid, c->gid)) return nullptr;
        s->switched = true;
    }
    // The client's own Preferences folders, not ours.
    if (!FOLDERS_SetThreadUser(c->uid)) {
        // The credentials may already be switched here. Without this revert the thread would go on
        // serving other clients under this client's identity.
        IxServer_RevertCredentials(s, c);
        return nullptr;
    }
    return c;
}

void IxServer_RevertCredentials(IxServer* s, IxClient*) {
    if (!s) return;
    // Cleared even when the credentials were not switched, since IxServer_PortToClient sets the
    // folder user for every client it switches to.
    FOLDERS_ClearThreadUser();
    if (s->switched) {
        MachCred_RevertThread();
        s->switched = false;
    }
}

// ---------------------------------------------------------------------------
// Lists

void IxServer_GrabberVectorUnref(void* handle) { Imbrex_ReleaseRef(static_cast<Imbrexor*>(handle)); }

bool IxServer_CheckGrabber(QEntry* entry, void*) {
    IxGrabber* g = IxGrabber_FromEntry(entry);
    if (!Imbrex_IsAlive(IxGrabber_Handle(g))) {
        // Taken off the list before its clients are told, and the list's reference is dropped
        // last, since the grabber must exist until then. QUEUE_Examine has to allow its current
        // entry to be removed.
        IxGrabber_Unlist(g);
        IxGrabber_Died(g);
        IxGrabber_Release(g);
    }
    // True lets the walk go on to the next entry, so one pass finds all dead grabbers.
    return true;
}

namespace {

bool AnnounceTo(HashKey, HashValue value, void* context, HashBucket*) {
    auto* c = static_cast<IxClient*>(value);
    // Only clients that asked for add notifications have this port. The others are skipped and the
    // walk goes on.
    if (c->addNotice) IxServer_GrabberAdded(c, static_cast<IxGrabber*>(context));
    return true;
}

void List(IxServer* s, Imbrexor* handle) {
    // Announced only after it is created in the local list. If creation fails, no client hears of
    // it.
    if (IxGrabber* g = IxGrabber_Create(s, &s->local, handle)) HASH_Examine(&s->clients, AnnounceTo, g);
}

}  // namespace

int32_t IxServer_RefreshLocalGrabbers(IxServer* s) {
    // One pass over the nodes: every local grabber present, opened afresh.
    std::vector<Imbrexor*> fresh(ZET_MAX_DEVICES, nullptr);
    const int opened = ImbrexLocal_OpenAll(fresh.data(), ZET_MAX_DEVICES);
    // Dead grabbers leave first. A dead entry that compares equal to a fresh handle would
    // otherwise hide it, and the returning grabber would not be listed or announced.
    QUEUE_Examine(&s->local, IxServer_CheckGrabber, s);
    for (int i = 0; i < opened; ++i) {
        // A grabber that is already listed keeps its existing entry, so its clients' ports stay
        // valid and it is not announced again.
        if (!IxServer_FindGrabberInList(&s->local, fresh[i])) List(s, fresh[i]);
    }
    // Drops this function's own references, including those of handles just listed. The grabbers
    // made by List must therefore hold references of their own.
    for (Imbrexor* h : fresh) IxServer_GrabberVectorUnref(h);
    // Recorded frame files the daemon is set to serve, opened once each.
    for (const std::string& path : s->options.replayFiles) {
        if (path == "-" || FindReplay(&s->local, path.c_str())) continue;
        Imbrexor* h = ImbrexFile_Open(path.c_str());
        // A file that cannot be opened now is skipped and tried again at the next refresh.
        if (!h) continue;
        List(s, h);
        Imbrex_ReleaseRef(h);
    }
    // Counts devices and replay files together, so a daemon with no device but one replay file
    // gives 1 and the callers treat local grabbers as present.
    return s->local.size;
}

void IxServer_GrabberAdded(IxClient* client, IxGrabber* grabber) {
    IxGrabberInfo info{};
    // Makes a port for this client on the new grabber, so the notice carries something usable at
    // once. If that fails, the notice still goes out, with port 0 and an empty record.
    MachPortName port = IxGrabber_RegisterClient(grabber, client->pid);
    if (port) IxGrabber_GetInfo(grabber, &info);
    IxMsg_SendGrabberAdded(client->addNotice, port, &info);
}

IxGrabber* IxServer_FindGrabberInList(Queue* list, Imbrexor* handle) {
    if (!handle) return nullptr;
    for (QEntry* e = QUEUE_First(list); e; e = QUEUE_Next(e)) {
        IxGrabber* g = IxGrabber_FromEntry(e);
        // Compares with Imbrex_Equal and not by pointer, because a fresh open of a listed grabber
        // gives a different handle.
        if (Imbrex_Equal(IxGrabber_Handle(g), handle)) return g;
    }
    return nullptr;
}

IxGrabber* IxServer_FindSerialNumber(Queue* list, const char* text) {
    // Empty text must not match, or it could pick a grabber whose id or serial number is empty.
    if (!text || !*text) return nullptr;
    for (QEntry* e = QUEUE_First(list); e; e = QUEUE_Next(e)) {
        IxGrabber* g = IxGrabber_FromEntry(e);
        const char* id = Imbrex_GetId(g->handle);
        const char* sn = Imbrex_GetSN(g->handle);
        // Either the id or the serial number may match, and the first match in list order wins.
        if ((id && std::strcmp(id, text) == 0) || (sn && std::strcmp(sn, text) == 0)) return g;
    }
    return nullptr;
}

void* IxServer_ItrFilter(Iterator* source, void*) {
    auto* e = static_cast<QEntry*>(ITR_Next(source));
    // Turns a queue entry into the grabber that contains it. Null from the source is passed on
    // unchanged.
    return e ? IxGrabber_FromEntry(e) : nullptr;
}

// ---------------------------------------------------------------------------
// Opening for a client

int IxServer_OpenIxGrabber(IxGrabber* g, MachPortName* port, IxGrabberInfo* info) {
    // The outputs are cleared first, so every failure below leaves port 0 and an empty record that
    // can be sent as they are.
    NoPort(port, info);
    if (!g) return 0;
    IxServer* s = Self();
    *port = IxGrabber_RegisterClient(g, s ? s->caller : 0);
    // No port could be made for the client, so the grabber is not described either and the reply
    // stays empty.
    if (!*port) return 0;
    IxGrabber_GetInfo(g, info);
    return 1;
}

int IxServer_OpenGrabber(IxServer* s, Imbrexor* handle, MachPortName* port, IxGrabberInfo* info) {
    NoPort(port, info);
    // Takes over the caller's reference to the handle: after this call the caller must neither use
    // nor release it. The handle serves only to find the listed grabber, and the client gets a
    // port on that one.
    if (!handle) return 0;
    // The local list is searched first, so a grabber present in both is opened through its local
    // entry. One in neither list gives an empty reply.
    IxGrabber* g = IxServer_FindGrabberInList(&s->local, handle);
    if (!g) g = IxServer_FindGrabberInList(&s->net, handle);
    const int registered = g ? IxServer_OpenIxGrabber(g, port, info) : 0;
    Imbrex_ReleaseRef(handle);
    return registered;
}

int IxServer_OpenNetGrabber(IxServer* s, Imbrexor* handle, MachPortName* port, IxGrabberInfo* info) {
    NoPort(port, info);
    if (!handle) return 0;
    // Lists the grabber unless an equal one is there, so several clients share one entry. If
    // creation fails, the search in IxServer_OpenGrabber may find nothing and the client gets port
    // 0. The handle's reference is released there.
    if (!IxServer_FindGrabberInList(&s->net, handle)) IxGrabber_Create(s, &s->net, handle);
    return IxServer_OpenGrabber(s, handle, port, info);
}

// ---------------------------------------------------------------------------
// Service and connection routines

int ImbrexAssistant_Connect(MachPortName, MachPortName task, const MachCredentials* caller,
                            MachPortName* connection) {
    IxServer* s = Self();
    if (!s) return IX_FAILURE;
    // Without the caller's credentials nobody could say whose preferences
    // it may touch: refused.
    if (!caller || caller->uid == static_cast<uid_t>(-1) || caller->gid == static_cast<gid_t>(-1))
        return IX_FAILURE;
    // The new port joins the set the server thread receives from, so requests on this connection
    // are served as soon as the client has it.
    MachPortName port = IxUtils_AddReceivePortToPortSet(s->portSet);
    if (!port) return IX_FAILURE;
    // Zeroed memory leaves addNotice at 0, so the client gets no add notices until it asks for
    // them.
    auto* c = static_cast<IxClient*>(MEM_Alloc0(sizeof(IxClient)));
    if (!c) {
        IxUtils_DestroyPort(port);
        return IX_FAILURE;
    }
    c->pid = caller->pid;
    c->uid = caller->uid;
    c->gid = caller->gid;
    c->connection = port;
    c->task = task;
    // From here the table owns the client, and the entry is removed when the connection has no
    // senders left.
    if (!HASH_Put(&s->clients, Key(port), c)) {
        MEM_Free(c);  // the task right stays the request's: the serving loop gives it back
        IxUtils_DestroyPort(port);
        return IX_FAILURE;
    }
    *connection = port;
    return IX_OK;
}

int ImbrexAssistant_ReadDevicePrefs(MachPortName port, void** data, uint32_t* dataCnt) {
    return AsClient(port, [&](IxServer*, IxClient*) {
        ZetDevicePrefs* prefs = ZetPrefs_Load(0);
        size_t length = 0;
        // Without loadable preferences the blob is null, and the client gets empty data with
        // IX_OK.
        uint8_t* blob = prefs ? ZetPrefs_Encode(prefs, &length) : nullptr;
        ZetPrefs_Delete(prefs);
        SendBlob(blob, length, data, dataCnt);
        return IX_OK;
    });
}

int ImbrexAssistant_WriteDevicePrefs(MachPortName port, const void* data, uint32_t dataCnt, int32_t* saved) {
    return AsClient(port, [&](IxServer*, IxClient*) {
        // Decoding runs under the client's identity too. Data that cannot be decoded gives saved =
        // 0, while the routine itself still succeeds.
        ZetDevicePrefs* prefs = ZetPrefs_Decode(data, dataCnt);
        *saved = prefs && ZetPrefs_Save(prefs) ? 1 : 0;
        ZetPrefs_Delete(prefs);
        return IX_OK;
    });
}

int ImbrexAssistant_ReadQTPrefs(MachPortName port, void** data, uint32_t* dataCnt) {
    return AsClient(port, [&](IxServer*, IxClient*) {
        // Read under the client's credentials and folders, so each client gets its own user's
        // preferences. A failed load is answered with empty data.
        ZetPrefsQT* prefs = ZetPrefsQT_Load(0);
        size_t length = 0;
        uint8_t* blob = prefs ? ZetPrefsQT_Encode(prefs, &length) : nullptr;
        ZetPrefsQT_Delete(prefs);
        SendBlob(blob, length, data, dataCnt);
        return IX_OK;
    });
}

int ImbrexAssistant_WriteQTPrefs(MachPortName port, const void* data, uint32_t dataCnt, int32_t* saved) {
    return AsClient(port, [&](IxServer*, IxClient*) {
        // The result of the save travels in saved. IX_OK says only that the request was handled
        // for a valid client.
        ZetPrefsQT* prefs = ZetPrefsQT_Decode(data, dataCnt);
        *saved = prefs && ZetPrefsQT_Save(prefs) ? 1 : 0;
        ZetPrefsQT_Delete(prefs);
        return IX_OK;
    });
}

int ImbrexAssistant_ReadQTParams(MachPortName port, void** data, uint32_t* dataCnt) {
    return AsClient(port, [&](IxServer*, IxClient*) {
        ZetPrefsQTParams params;
        // Initialised before loading, so that the encoder and the destroy call have a valid
        // structure whatever the load does.
        ZetPrefsQT_InitParams(&params);
        ZetPrefsQT_LoadParams(&params);
        size_t length = 0;
        uint8_t* blob = ZetPrefsQT_EncodeParams(&params, &length);
        ZetPrefsQT_DestroyParams(&params);
        SendBlob(blob, length, data, dataCnt);
        return IX_OK;
    });
}

int ImbrexAssistant_WriteQTParams(MachPortName port, const void* data, uint32_t dataCnt, int32_t* saved) {
    return AsClient(port, [&](IxServer*, IxClient*) {
        ZetPrefsQTParams params;
        // Needed even though the decoder fills the structure, because the destroy call below also
        // runs when decoding fails.
        ZetPrefsQT_InitParams(&params);
        *saved = ZetPrefsQT_DecodeParams(data, dataCnt, &params) && ZetPrefsQT_SaveParams(&params) ? 1 : 0;
        ZetPrefsQT_DestroyParams(&params);
        return IX_OK;
    });
}

namespace {

// The no-signal picture named by the preferences, read as the client into
// fresh pages: a regular file of at most IX_IMAGE_MAX bytes, opened without
// waiting (a FIFO or device there must not hold up the server thread).
bool ReadImage(const char* path, void** image, uint32_t* imageCnt, uint64_t* imageSize) {
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st;
    // Checked on the open descriptor and not on the path, so the file that was checked is the one
    // that is read. An empty file counts as no image.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
              static_cast<uint64_t>(st.st_size) <= IX_IMAGE_MAX;
    const uint64_t size = ok ? static_cast<uint64_t>(st.st_size) : 0;
    auto* p = ok ? static_cast<uint8_t*>(IxUtils_Allocate(size)) : nullptr;
    uint64_t done = 0;
    // One read may return less than asked, so the loop goes on from the bytes already read. An
    // interrupted read is repeated. If the file has become shorter, pread returns 0, the loop ends
    // early and the size check below rejects the partial image.
    while (p && done < size) {
        ssize_t n = ::pread(fd, p + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint64_t>(n);
    }
    ::close(fd);
    if (!p || done != size) {
        IxUtils_Deallocate(p, size);
        return false;
    }
    // The client is also told the size rounded up to whole pages. With 4096-byte pages, 5000 bytes
    // give (5000 + 4095) / 4096 = 2 pages, or 8192, while exactly 4096 bytes stay 4096.
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    *image = p;
    *imageCnt = static_cast<uint32_t>(size);
    *imageSize = (size + page - 1) / page * page;
    return true;
}

}  // namespace

int ImbrexAssistant_ReadQTPrefsAndImage(MachPortName port, void** prefs, uint32_t* prefsCnt, void** image,
                                        uint32_t* imageCnt, uint64_t* imageSize) {
    return AsClient(port, [&](IxServer*, IxClient*) {
        *image = nullptr;
        *imageCnt = 0;
        *imageSize = 0;
        ZetPrefsQT* qt = ZetPrefsQT_Load(0);
        size_t length = 0;
        uint8_t* blob = qt ? ZetPrefsQT_Encode(qt, &length) : nullptr;
        SendBlob(blob, length, prefs, prefsCnt);
        // The path belongs to the preferences, so they are deleted only after the image has been
        // read.
        const char* path = qt ? ZetPrefsQT_Params(qt)->noSignalImagePath : nullptr;
        // A picture that cannot be read leaves the image empty but does not spoil the reply: the
        // preferences sent above still reach the client.
        if (path && *path && !ReadImage(path, image, imageCnt, imageSize)) {
            *image = nullptr;
            *imageCnt = 0;
            *imageSize = 0;
        }
        ZetPrefsQT_Delete(qt);
        return IX_OK;
    });
}

int ImbrexAssistant_LocalCount(MachPortName port, int32_t* count) {
    IxServer* s = Self();
    if (!s) return IX_FAILURE;
    // Only checks that the port is a client's and notes its pid. Listing devices runs as the
    // daemon, so no credentials are switched and no revert is needed.
    if (!IxServer_PortToClient(s, port, false)) return IX_INVALID_PORT;
    *count = IxServer_RefreshLocalGrabbers(s);
    return IX_OK;
}

int ImbrexAssistant_LocalOpen(MachPortName port, MachPortName* grabber, IxGrabberInfo* info) {
    IxServer* s = Self();
    if (!s) return IX_FAILURE;
    if (!IxServer_PortToClient(s, port, false)) return IX_INVALID_PORT;
    // The refresh must come first, since IxServer_OpenGrabber gives out only grabbers that are in
    // a list. With none present the outputs are left untouched.
    if (IxServer_RefreshLocalGrabbers(s) > 0) IxServer_OpenGrabber(s, ImbrexLocal_Open(), grabber, info);
    return IX_OK;
}

int ImbrexAssistant_LocalOpenIndex(MachPortName port, int32_t index, MachPortName* grabber, IxGrabberInfo* info) {
    IxServer* s = Self();
    if (!s) return IX_FAILURE;
    if (!IxServer_PortToClient(s, port, false)) return IX_INVALID_PORT;
    // Having no local grabber, or a negative index, is an empty answer and not an error.
    if (IxServer_RefreshLocalGrabbers(s) == 0 || index < 0) return IX_OK;
    // The indexes LocalCount counts: the library's grabbers by their own
    // index, then the replay grabbers the daemon serves, in list order.
    const int devices = std::max(ImbrexLocal_Count(), 0);
    // With two devices and two replay files, indexes 0 and 1 go to the library, and index 3
    // becomes replay number 3 - 2 = 1, the second one. Index 4 finds none and gives port 0.
    if (index < devices) {
        IxServer_OpenGrabber(s, ImbrexLocal_OpenIndex(index), grabber, info);
    } else {
        IxServer_OpenIxGrabber(ReplayAt(&s->local, index - devices), grabber, info);
    }
    return IX_OK;
}

int ImbrexAssistant_LocalOpenSN(MachPortName port, const void* sn, uint32_t snCnt, MachPortName* grabber,
                                IxGrabberInfo* info) {
    IxServer* s = Self();
    if (!s) return IX_FAILURE;
    if (!IxServer_PortToClient(s, port, false)) return IX_INVALID_PORT;
    std::string text;
    if (!Text(sn, snCnt, &text)) return IX_FAILURE;
    // Only the local list is searched, by id or serial number. A grabber known only over the
    // network is not found here.
    if (IxServer_RefreshLocalGrabbers(s) > 0)
        IxServer_OpenIxGrabber(IxServer_FindSerialNumber(&s->local, text.c_str()), grabber, info);
    return IX_OK;
}

int ImbrexAssistant_LocalOpenAll(MachPortName port, MachPortName** ports, uint32_t* portsCnt, void** infos,
                                 uint32_t* infosCnt) {
    IxServer* s = Self();
    if (!s) return IX_FAILURE;
    if (!IxServer_PortToClient(s, port, false)) return IX_INVALID_PORT;
    IxServer_RefreshLocalGrabbers(s);
    std::vector<IxGrabber*> local;
    for (QEntry* e = QUEUE_First(&s->local); e; e = QUEUE_Next(e)) {
        IxGrabber* g = IxGrabber_FromEntry(e);
        // Replay grabbers are left out, so this may return fewer entries than LocalCount reports.
        if (IxGrabber_IsLocalKind(Imbrex_GetProductId(g->handle))) local.push_back(g);
    }
    const uint32_t n = static_cast<uint32_t>(local.size());
    if (n == 0) return IX_OK;
    *ports = static_cast<MachPortName*>(IxUtils_Allocate(uint64_t{n} * sizeof(MachPortName)));
    *infos = *ports ? IxUtils_Allocate(uint64_t{n} * IX_INFO_DESCRIPTOR_STRIDE) : nullptr;
    // Both arrays are needed. If one is missing, the client gets the same empty answer as with no
    // grabbers at all.
    if (!*infos) {
        IxUtils_Deallocate(*ports, uint64_t{n} * sizeof(MachPortName));
        *ports = nullptr;
        return IX_OK;
    }
    for (uint32_t i = 0; i < n; ++i) {
        IxGrabberInfo info{};
        // A grabber that gives no port keeps its place with port 0 and an empty record, so ports
        // and records stay in step.
        IxServer_OpenIxGrabber(local[i], &(*ports)[i], &info);
        std::memcpy(static_cast<uint8_t*>(*infos) + i * sizeof(IxGrabberInfo), &info, sizeof info);
    }
    *portsCnt = *infosCnt = n;
    return IX_OK;
}

int ImbrexAssistant_NetOpenSN(MachPortName port, const void* sn, uint32_t snCnt, MachPortName* grabber,
                              IxGrabberInfo* info) {
    IxServer* s = Self();
    if (!s) return IX_FAILURE;
    if (!IxServer_PortToClient(s, port, false)) return IX_INVALID_PORT;
    auto* job = new IxOpenJob;
    if (!Text(sn, snCnt, &job->text)) {
        delete job;
        return IX_FAILURE;
    }
    // A listed grabber is answered at once, without a worker. Otherwise the open goes over the
    // network and the reply follows from Finish.
    if (IxGrabber* g = IxServer_FindSerialNumber(&s->net, job->text.c_str())) {
        delete job;
        IxServer_OpenIxGrabber(g, grabber, info);
        return IX_OK;
    }
    return Defer(s, job);
}

int ImbrexAssistant_NetOpenLocation(MachPortName port, const void* location, uint32_t locationCnt,
                                    MachPortName* grabber, IxGrabberInfo* info) {
    IxServer* s = Self();
    if (!s) return IX_FAILURE;
    if (!IxServer_PortToClient(s, port, false)) return IX_INVALID_PORT;
    auto* job = new IxOpenJob;
    if (!Text(location, locationCnt, &job->text)) {
        delete job;
        return IX_FAILURE;
    }
    // The list is not searched first, as a location is not compared with listed grabbers here. If
    // the open reaches one that is listed, Finish uses the existing entry.
    return Defer(s, job);
}

int ImbrexAssistant_NetOpenAddress(MachPortName port, const void* address, uint32_t addressCnt,
                                   MachPortName* grabber, IxGrabberInfo* info) {
    IxServer* s = Self();
    if (!s) return IX_FAILURE;
    if (!IxServer_PortToClient(s, port, false)) return IX_INVALID_PORT;
    if (addressCnt > sizeof(sockaddr_storage)) return IX_OK;  // no socket address is that long
    if (addressCnt) {
        for (QEntry* e = QUEUE_First(&s->net); e; e = QUEUE_Next(e)) {
            IxGrabber* g = IxGrabber_FromEntry(e);
            alignas(sockaddr_storage) uint8_t remote[128];
            socklen_t n = ImbrexNet_GetRemoteAddr2(g->handle, reinterpret_cast<sockaddr*>(remote), sizeof remote);
            // The address must match in length and in every byte, port and padding included. An
            // address that differs in any of them goes to a worker, where an equal grabber is
            // still recognised after the open.
            if (n == addressCnt && std::memcmp(remote, address, n) == 0) {
                IxServer_OpenIxGrabber(g, grabber, info);
                return IX_OK;
            }
        }
    }
    auto* job = new IxOpenJob;
    // Kept in aligned storage of its own: the open reads it as a sockaddr.
    job->address.assign(sizeof(sockaddr_storage), 0);
    if (addressCnt) std::memcpy(job->address.data(), address, addressCnt);
    // Shrinking a vector keeps its storage, so size() gives the true length while the memory
    // behind data() remains that of a full sockaddr_storage.
    job->address.resize(addressCnt);
    return Defer(s, job);
}

int ImbrexAssistant_NetOpenQT(MachPortName port, MachPortName** ports, uint32_t* portsCnt, void** infos,
                              uint32_t* infosCnt) {
    IxServer* s = Self();
    if (!s) return IX_FAILURE;
    auto* job = new IxOpenJob;
    // Only the reading of the names runs as the client. They are copied into the job, and the
    // thread has its own identity back before the list is searched.
    int code = AsClient(port, [&](IxServer*, IxClient*) {
        ZetPrefsQT* qt = ZetPrefsQT_Load(0);
        for (int32_t i = 0; qt && i < ZetPrefsQT_NetGrabCount(qt); ++i)
            job->names.emplace_back(ZetPrefsQT_NetGrabAt(qt, i)->name);
        ZetPrefsQT_Delete(qt);
        return IX_OK;
    });
    if (code != IX_OK || job->names.empty()) {
        delete job;
        return code;  // nothing remembered: empty arrays
    }
    // Decided here because only the server thread may read the list. The worker then sees just the
    // flags.
    for (const std::string& name : job->names)
        job->needsOpen.push_back(IxServer_FindSerialNumber(&s->net, name.c_str()) ? 0 : 1);
    // Needs one null entry per name, as the worker indexes handles with the same i as names.
    job->handles.assign(job->names.size(), nullptr);
    return Defer(s, job);
}

int ImbrexAssistant_Open(MachPortName port, const void* location, uint32_t locationCnt, MachPortName* grabber,
                         IxGrabberInfo* info) {
    IxServer* s = Self();
    if (!s) return IX_FAILURE;
    if (!IxServer_PortToClient(s, port, false)) return IX_INVALID_PORT;
    auto* job = new IxOpenJob;
    if (!Text(location, locationCnt, &job->text)) {
        delete job;
        return IX_FAILURE;
    }
    // Without local grabbers only a location that may name a network
    // grabber is worth opening.
    if (IxServer_RefreshLocalGrabbers(s) == 0 && NamesOnlyLocal(job->text.c_str())) {
        delete job;
        return IX_OK;
    }
    // Answered at once from the list, so a path the daemon does not serve gives an empty reply and
    // is not passed to Imbrex_Open on a worker.
    if (const char* path = FilePath(job->text.c_str())) {
        // Replay files: only those the daemon serves, found by their path
        // and never opened for the client ("-", standard input, is not ours).
        if (std::strcmp(path, "-") != 0) IxServer_OpenIxGrabber(FindReplay(&s->local, path), grabber, info);
        delete job;
        return IX_OK;
    }
    return Defer(s, job);
}

int ImbrexAssistant_Equal(MachPortName port, MachPortName a, MachPortName b, int32_t* equal) {
    IxServer* s = Self();
    if (!s) return IX_FAILURE;
    if (!IxServer_PortToClient(s, port, false)) return IX_INVALID_PORT;
    // Both lists are walked as one sequence, because the two ports may belong to grabbers of
    // different lists.
    Iterator* lists[2] = {QUEUE_Iterator(&s->local), QUEUE_Iterator(&s->net)};
    Iterator* it = ITR_Filter(ITR_Combine(lists, 2), IxServer_ItrFilter, nullptr, nullptr);
    IxGrabber *ga = nullptr, *gb = nullptr;
    // Stops as soon as both ports are matched. A port that belongs to no listed grabber leaves its
    // pointer null and walks to the end.
    while (ITR_HasNext(it) && (!ga || !gb)) {
        auto* g = static_cast<IxGrabber*>(ITR_Next(it));
        if (!ga && IxGrabber_HasPort(g, a)) ga = g;
        if (!gb && IxGrabber_HasPort(g, b)) gb = g;
    }
    ITR_Delete(it);
    // A zero port equals nothing, not even another zero. After that, the same port or the same
    // grabber settles it, and the handles are compared only for two different entries.
    if (!a || !b) {
        *equal = 0;
    } else if (a == b || (ga && ga == gb)) {
        *equal = 1;
    } else {
        *equal = ga && gb && Imbrex_Equal(IxGrabber_Handle(ga), IxGrabber_Handle(gb)) ? 1 : 0;
    }
    // The two rights came in with the request. Since the routine reports success, it has to give
    // them back itself.
    IxUtils_DestroyExtPort(a);
    IxUtils_DestroyExtPort(b);
    return IX_OK;
}

int ImbrexAssistant_RequestGrabberAddNotification(MachPortName port, MachPortName* notice) {
    IxServer* s = Self();
    if (!s) return IX_FAILURE;
    IxClient* c = IxServer_PortToClient(s, port, false);
    if (!c) return IX_FAILURE;
    // A second request replaces the first, so a client has at most one notice port. If the new one
    // cannot be made, the field is 0 and IxServer_RefreshLocalGrabbers announces nothing to this
    // client.
    IxUtils_DestroyPort(c->addNotice);
    c->addNotice = IxUtils_AllocateReceiveSendPort();
    if (!c->addNotice) return IX_FAILURE;
    *notice = c->addNotice;  // its receive right leaves with the reply; our send right stays
    return IX_OK;
}
