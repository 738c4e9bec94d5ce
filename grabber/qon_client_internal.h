// Internals of the Qon client that its fuzz target drives directly: the
// connection and login-wait records, the receive-side handlers and the
// answer decoders with their context records. Not part of the library's
// interface; only qon_client.cpp and fuzz/qon_fuzz.cpp include it.
#pragma once

#include <atomic>
#include <cstdint>

#include "grabber/qon_client.h"
#include "grabber/qon_proto.h"
#include "tobra/s_event.h"
#include "tobra/s_hash.h"
#include "tobra/s_mutex.h"
#include "tobra/s_queue.h"
#include "tobra/s_thread.h"

struct QonLoginWait {
    QEntry link;  // first member: the queue entry leads back to the record
    Event* event;
    int32_t result;
    uint32_t loginId;
    uint32_t checkId;
    const QonCredentials* credentials;
};

struct QonClient {
    int sock;
    File* readStream;
    File* rawWriteStream;
    File* writeStream;
    File* zipReadStream;  // the receive thread's filter on a compressed connection
    bool compressed;
    uint32_t helloFlags;
    QonClientCallbacks callbacks;
    std::atomic<void*> param;
    CritSect lock;
    Event helloEvent;
    bool helloSeen;          // the hello came and was answered (under the lock)
    int64_t writeDeadline;   // when the frame being written must be out (under the lock)
    std::atomic<bool> closed;
    uint32_t lastSequence;
    QEntry listLink;
    HashTable* pending;
    Queue logins;
    ThreadId receiveThread;
    std::atomic<int32_t> requestTimeout;
    _QonVersion serverVersion;
    bool registered;
    // Wire bytes read so far, published by the receive thread at each frame.
    std::atomic<uint64_t> bytesReceived;
};

namespace qon_client_internal {

// Key of a pending request in the connection's table.
HashKey seqKey(uint32_t sequence);

// Receive side: the receive loop's three handlers (context: the QonClient),
// the answer procedure of a login's first request, and the collector that
// empties the pending table when the connection ends.
int onRequest(uint32_t sequence, uint32_t code, uint32_t length, File* payload, void* context);
int onResponse(uint32_t sequence, uint32_t status, uint32_t length, File* payload, void* context);
int onMessage(uint32_t code, uint32_t length, File* payload, void* context);
int loginStartProc(QonClient* c, uint32_t sequence, uint32_t status, uint32_t length, File* payload, void*);
bool drainPending(HashKey, HashValue value, void* context, HashBucket*);

// Contexts of the decoders below that fill more than one record.
struct GrabParamsOut {
    ioctl_setparams* params;
    zet_adjustment_range* range;
};
struct PropertyOut {
    zet_ioctl_property* property;
    const QonPropertyTypeInfo* info;
    int status;
};
struct AudioStartOut {
    QonAudioFormat* format;
    uint32_t storageSize;
};

// Answer decoders (QonDecodeProc): 1 when the answer was whole and valid.
int decodeU32(QonPendingRequest* rec, File* payload, uint32_t length);
int decodeVideoState(QonPendingRequest* rec, File* payload, uint32_t length);
int decodeStart2(QonPendingRequest* rec, File* payload, uint32_t length);
int decodeGrabParams(QonPendingRequest* rec, File* payload, uint32_t length);
int decodeSerial(QonPendingRequest* rec, File* payload, uint32_t length);
int decodeProperty(QonPendingRequest* rec, File* payload, uint32_t length);
int decodeStatusByte(QonPendingRequest* rec, File* payload, uint32_t length);
int decodeVgaModes(QonPendingRequest* rec, File* payload, uint32_t length);
int decodeDescription(QonPendingRequest* rec, File* payload, uint32_t length);
int decodeAudioFormats(QonPendingRequest* rec, File* payload, uint32_t length);
int decodeAudioStart(QonPendingRequest* rec, File* payload, uint32_t length);
int decodeClientList(QonPendingRequest* rec, File* payload, uint32_t length);
int decodeGrab(QonPendingRequest* rec, File* payload, uint32_t length);

}  // namespace qon_client_internal
