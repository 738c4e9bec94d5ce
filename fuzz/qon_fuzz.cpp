// Fuzz target of the Qon receive side: the receive loop over a connection
// object without a socket, its handlers for the grabber's requests (hello,
// login challenge with a login in progress, keep-alive), answers and
// messages, the answer decoder of one waiting request (chosen by the first
// input byte), and every property value codec. The client library is
// linked as it is; its internals come from qon_client_internal.h.
#include <new>
#include <vector>

#include "grabber/qon_client_internal.h"
#include "tobra/s_file.h"
#include "tobra/s_mem.h"
#include "tobra/s_print.h"
#include "tobra/s_vector.h"

using namespace qon_client_internal;

namespace {

int FuzzFrame(QonClient*, const QonFrameHeader*, uint32_t length, File* data) {
    uint8_t chunk[4096];
    while (length) {
        int32_t n = int32_t(length < sizeof(chunk) ? length : sizeof(chunk));
        if (!FILE_ReadAll(data, chunk, n)) return 0;
        length -= uint32_t(n);
    }
    return 1;
}

const QonPropertyTypeInfo* const kCodecs[] = {
    &QonPropertyTypeInfoInt8,    &QonPropertyTypeInfoInt16,  &QonPropertyTypeInfoInt32,
    &QonPropertyTypeInfoBoolean, &QonPropertyTypeInfoVersion, &QonPropertyTypeInfoBinary,
    &QonPropertyTypeInfoEDID,    &QonPropertyTypeInfoAdjustRange, &QonPropertyTypeInfoVGAMode,
    &QonPropertyTypeInfoString,  &QonPropertyTypeInfoUint8,  &QonPropertyTypeInfoUint16,
    &QonPropertyTypeInfoUint32,  &QonPropertyTypeInfoUserData, &QonPropertyTypeInfoInt64,
    &QonPropertyTypeInfoUint64,  &QonPropertyTypeInfoVESAMode};

constexpr int kDecoders = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = [] {
        Qon_Init();
        PRINT_SetMask(0);
        return true;
    }();
    (void)started;
    if (size < 1) return 0;
    const int which = data[0] % kDecoders;
    const bool withBuffer = data[0] & 0x80;
    ++data;
    --size;

    // Every codec on the whole input.
    for (const QonPropertyTypeInfo* info : kCodecs) {
        unsigned char value[256] = {};
        File* in = FILE_MemIn(data, size);
        info->decode(in, value, uint32_t(size > 0xFFFFFFFF ? 0xFFFFFFFF : size));
        FILE_Close(in);
    }
    {
        File* in = FILE_MemIn(data, size);
        while (QonAudioFormat* f = Qon_ReadAudioFormat(in)) Qon_Free(f);
        FILE_Close(in);
    }

    // A connection without socket: answers go to a memory stream.
    auto* c = static_cast<QonClient*>(MEM_Alloc0(sizeof(QonClient)));
    new (c) QonClient{};
    c->sock = -1;
    c->writeStream = FILE_Mem();
    c->requestTimeout = 0;
    QUEUE_Init(&c->logins);
    QUEUE_InitEntry(&c->listLink);
    CS_Init(&c->lock);
    EVENT_Init(&c->helloEvent);
    c->pending = HASH_Create(16, hashDefaultCompare, hashDefaultHashProc, hashFreeNothingProc);
    c->callbacks.frame = FuzzFrame;
    c->lastSequence = 0x100;

    // One waiting request (id 1) with the chosen decoder.
    Event event;
    EVENT_Init(&event);
    QonPendingRequest rec{};
    rec.sequence = 1;
    rec.synchronous = 1;
    rec.event = &event;
    uint32_t u32 = 0;
    QonVideoState vs{};
    QonStart2State s2{};
    ioctl_setparams params{};
    zet_adjustment_range range{};
    GrabParamsOut gp{&params, &range};
    char serial[32];
    zet_ioctl_property prop{};
    prop.id = 30;
    PropertyOut po{&prop, Qon_GetPropertyTypeInfo(30), -1};
    zet_ioctl_property prop14{};
    prop14.id = 14;
    PropertyOut po14{&prop14, Qon_GetPropertyTypeInfo(14), -1};
    int status = -1;
    Vector* vec = VECTOR_Create(0, nullptr, vectorFreeValueProc);
    char* text = nullptr;
    QonAudioFormat af{0, 12, {}};
    AudioStartOut ao{&af, uint32_t(sizeof(af))};
    std::vector<uint8_t> buffer(256);
    ioctl_grabframe2 grab{};
    if (withBuffer) {
        grab.buffer = buffer.data();
        grab.buffer_len = uint32_t(buffer.size());
    }
    QonDecodeProc decoders[kDecoders] = {decodeU32,        decodeVideoState, decodeStart2,      decodeGrabParams,
                                         decodeSerial,     decodeProperty,   decodeProperty,    decodeStatusByte,
                                         decodeVgaModes,   decodeDescription, decodeAudioFormats, decodeAudioStart,
                                         decodeClientList, decodeGrab,       decodeGrab,        nullptr};
    void* contexts[kDecoders] = {&u32, &vs,  &s2,   &gp,  serial, &po,   &po14, &status,
                                 vec,  &text, vec,  &ao,  vec,    &grab, nullptr, nullptr};
    rec.decode = reinterpret_cast<void*>(decoders[which]);
    rec.context = contexts[which];
    HASH_Put(c->pending, seqKey(1), &rec);

    // A login in progress (request id 2) for the challenge handler.
    Event loginEvent;
    EVENT_Init(&loginEvent);
    static const QonCredentials credentials = {"user", "password", 0};
    QonLoginWait login{};
    QUEUE_InitEntry(&login.link);
    login.event = &loginEvent;
    login.result = QON_LOGIN_FAILED;
    login.loginId = 2;
    login.credentials = &credentials;
    QUEUE_InsertTail(&c->logins, &login.link);
    HASH_Put(c->pending, seqKey(2),
             [] {
                 auto* r = static_cast<QonPendingRequest*>(MEM_Alloc0(sizeof(QonPendingRequest)));
                 r->sequence = 2;
                 r->decode = reinterpret_cast<void*>(loginStartProc);
                 return r;
             }());

    File* in = FILE_MemIn(data, size);
    static const QonReceiveProcs procs = {onRequest, onResponse, onMessage};
    Qon_ReceiveLoop(in, &procs, c);
    FILE_Close(in);

    // Release what is left, as the receive thread's end does.
    std::vector<QonPendingRequest*> left;
    HASH_Examine(c->pending, drainPending, &left);
    HASH_Clear(c->pending);
    for (QonPendingRequest* r : left)
        if (!r->synchronous) MEM_Free(r);
    QUEUE_RemoveEntry(&login.link);
    if (!withBuffer && grab.buffer) MEM_Free(grab.buffer);
    MEM_Free(text);
    VECTOR_Delete(vec);
    EVENT_Destroy(&loginEvent);
    EVENT_Destroy(&event);
    HASH_Delete(c->pending);
    EVENT_Destroy(&c->helloEvent);
    CS_Destroy(&c->lock);
    FILE_Close(c->writeStream);
    c->~QonClient();
    MEM_Free(c);
    return 0;
}
