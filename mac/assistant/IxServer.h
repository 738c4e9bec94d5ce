// The assistant daemon's server: the service port checked in under
// "com.norvane.ImbrexAssistant", the server thread that answers the service
// and connection routines, the client table, the local and network grabber
// lists with their refresh, the opens (network ones on worker threads, so
// that no client waits for another's connect or name lookup), and the
// preference routines run in the client's own user, group and folders.
//
// Threads. The server thread owns the client table and both lists; grabber
// threads own their objects (IxGrabber.h); worker threads only open handles
// and hand them back through the finished-open queue, waking the server
// with a message of its own. The main thread only posts refresh requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "grabber/imbrex.h"
#include "mac/common/AssistantProtocol/ImbrexAssistant.h"
#include "tobra/s_hash.h"
#include "tobra/s_queue.h"
#include "tobra/s_thread.h"
#include "tobra/s_wkq.h"

struct IxGrabber;
struct IxOpenJob;

// The daemon's own message to its service port: finished opens are waiting.
inline constexpr int32_t IX_MSG_OPEN_DONE = 64;
// Worker threads for network opens and lookups.
inline constexpr int IX_OPEN_WORKERS = 4;
// Largest no-signal picture ReadQTPrefsAndImage sends.
inline constexpr uint64_t IX_IMAGE_MAX = 64u << 20;

// One connected client.
struct IxClient {
    pid_t pid;
    uid_t uid;
    gid_t gid;
    MachPortName connection;
    MachPortName task;        // the send right Connect received
    MachPortName addNotice;   // send right for notice 5553, 0 until asked for
};

struct IxServerOptions {
    // Recorded frame files served as local grabbers of kind 4 ("-" is never
    // taken: standard input is not the daemon's to hand out).
    std::vector<std::string> replayFiles;
    // The frame memory the daemon may hold for its clients (bytes, 0 the
    // default): IxGrabber_SetFrameBytesMax.
    uint64_t frameBytesMax = 0;
};

struct IxServer {
    Queue local;                 // IxGrabber of every local grabber present
    Queue net;                   // IxGrabber of every network grabber opened for a client
    MachPortName service;        // receive right plus our own send right
    MachPortName portSet;        // the service port and every connection port
    HashTable clients;           // connection port -> IxClient
    std::atomic<int32_t> stop;
    ThreadId thread;
    uid_t uid;
    gid_t gid;
    IxServerOptions options;
    const MachMsgHeader* current;  // the request being handled (server thread)
    bool switched;                 // the server thread runs as a client
    pid_t caller = 0;              // the client process served now: grabber ports registered meanwhile count to it
    WorkQueue* workers;
    std::mutex doneLock;           // finished opens, from the workers
    std::deque<IxOpenJob*> done;
};

// The thread keys: serverKey holds the server on its thread, grabberKey the
// object on each grabber thread (destructor IxGrabber_Cleanup). Made once.
extern ThreadKey serverKey;
extern ThreadKey grabberKey;
bool IxServer_CreateKeys();

// The routine table every serving thread hands the demultiplexer.
const ImbrexAssistantRoutines* IxServer_Routines();

// Checks in (registering `path` for on-demand start when the name is not
// registered yet) and starts the server thread; NULL on failure.
IxServer* IxServer_Create(const char* path, const IxServerOptions* options = nullptr);
void IxServer_Delete(IxServer* server);
// The device watch's callback: a refresh request to the service port.
void IxServer_Notify(void* server);

void IxServer_Thread(void* server);
bool IxServer_MessageHandler(MachMsgHeader* request, MachMsgHeader* reply);

IxClient* IxServer_PortToClient(IxServer* server, MachPortName port, bool switchCredentials);
void IxServer_RevertCredentials(IxServer* server, IxClient* client);

int32_t IxServer_RefreshLocalGrabbers(IxServer* server);
bool IxServer_CheckGrabber(QEntry* entry, void* server);
void IxServer_GrabberAdded(IxClient* client, IxGrabber* grabber);
int IxServer_OpenGrabber(IxServer* server, Imbrexor* handle, MachPortName* port, IxGrabberInfo* info);
int IxServer_OpenIxGrabber(IxGrabber* grabber, MachPortName* port, IxGrabberInfo* info);
int IxServer_OpenNetGrabber(IxServer* server, Imbrexor* handle, MachPortName* port, IxGrabberInfo* info);
IxGrabber* IxServer_FindGrabberInList(Queue* list, Imbrexor* handle);
IxGrabber* IxServer_FindSerialNumber(Queue* list, const char* text);
void* IxServer_ItrFilter(Iterator* source, void* context);
void IxServer_GrabberVectorUnref(void* handle);
void IxServer_HashFreeClient(HashKey key, HashValue value);

// The service and connection routines.
int ImbrexAssistant_Connect(MachPortName port, MachPortName task, const MachCredentials* caller,
                            MachPortName* connection);
int ImbrexAssistant_ReadDevicePrefs(MachPortName port, void** data, uint32_t* dataCnt);
int ImbrexAssistant_WriteDevicePrefs(MachPortName port, const void* data, uint32_t dataCnt, int32_t* saved);
int ImbrexAssistant_ReadQTPrefs(MachPortName port, void** data, uint32_t* dataCnt);
int ImbrexAssistant_WriteQTPrefs(MachPortName port, const void* data, uint32_t dataCnt, int32_t* saved);
int ImbrexAssistant_ReadQTParams(MachPortName port, void** data, uint32_t* dataCnt);
int ImbrexAssistant_WriteQTParams(MachPortName port, const void* data, uint32_t dataCnt, int32_t* saved);
int ImbrexAssistant_LocalCount(MachPortName port, int32_t* count);
int ImbrexAssistant_LocalOpen(MachPortName port, MachPortName* grabber, IxGrabberInfo* info);
int ImbrexAssistant_LocalOpenSN(MachPortName port, const void* sn, uint32_t snCnt, MachPortName* grabber,
                                IxGrabberInfo* info);
int ImbrexAssistant_LocalOpenIndex(MachPortName port, int32_t index, MachPortName* grabber, IxGrabberInfo* info);
int ImbrexAssistant_LocalOpenAll(MachPortName port, MachPortName** ports, uint32_t* portsCnt, void** infos,
                                 uint32_t* infosCnt);
int ImbrexAssistant_NetOpenSN(MachPortName port, const void* sn, uint32_t snCnt, MachPortName* grabber,
                              IxGrabberInfo* info);
int ImbrexAssistant_NetOpenLocation(MachPortName port, const void* location, uint32_t locationCnt,
                                    MachPortName* grabber, IxGrabberInfo* info);
int ImbrexAssistant_NetOpenAddress(MachPortName port, const void* address, uint32_t addressCnt,
                                   MachPortName* grabber, IxGrabberInfo* info);
int ImbrexAssistant_NetOpenQT(MachPortName port, MachPortName** ports, uint32_t* portsCnt, void** infos,
                              uint32_t* infosCnt);
int ImbrexAssistant_Open(MachPortName port, const void* location, uint32_t locationCnt, MachPortName* grabber,
                         IxGrabberInfo* info);
int ImbrexAssistant_Equal(MachPortName port, MachPortName a, MachPortName b, int32_t* equal);
int ImbrexAssistant_RequestGrabberAddNotification(MachPortName port, MachPortName* notice);
int ImbrexAssistant_ReadQTPrefsAndImage(MachPortName port, void** prefs, uint32_t* prefsCnt, void** image,
                                        uint32_t* imageCnt, uint64_t* imageSize);
