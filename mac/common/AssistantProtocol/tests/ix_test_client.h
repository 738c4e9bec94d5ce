// A small client of the assistant protocol for tests and benchmarks: packs
// the requests of the routine table, calls them, and unpacks the replies.
// Every call answers the routine's return code (0 success), or -1 when the
// message layer failed.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mac/common/AssistantProtocol/ImbrexAssistant.h"

namespace ixtest {

constexpr int kTimeoutMs = 20000;  // a safety net only: replies come at once

struct Reply {
    alignas(8) uint8_t bytes[IX_MAX_REPLY_SIZE + 64];
    MachMsgHeader* h() { return reinterpret_cast<MachMsgHeader*>(bytes); }
    template <class T>
    T* as() {
        return reinterpret_cast<T*>(bytes);
    }
    // The return code: that of an error reply, or 0 for a success reply.
    int32_t Code() {
        if (h()->bits & MACH_MSGH_BITS_COMPLEX) return 0;
        int32_t code;
        std::memcpy(&code, bytes + 32, 4);
        return code;
    }
};

inline MachMsgHeader Head(MachPortName port, int32_t id, uint32_t size, bool complex = false) {
    MachMsgHeader h{};
    h.bits = MACH_MSG_TYPE_COPY_SEND | (complex ? MACH_MSGH_BITS_COMPLEX : 0);
    h.size = size;
    h.remote = port;
    h.id = id;
    return h;
}

// Sends and waits; the reply's code, or -1.
template <class T>
int32_t Call(T* request, Reply* reply) {
    if (MachMsg_Rpc(&request->head, reply->h(), sizeof reply->bytes, kTimeoutMs) != MACH_OK) return -1;
    return reply->Code();
}

inline MachMsgOolDescriptor Ool(const void* data, uint32_t size) {
    MachMsgOolDescriptor d{};
    d.address = reinterpret_cast<uintptr_t>(data);
    d.copy = 1;
    d.type = MACH_MSG_OOL_DESCRIPTOR;
    d.size = size;
    return d;
}

inline void* Address(const MachMsgOolDescriptor& d) { return reinterpret_cast<void*>(static_cast<uintptr_t>(d.address)); }

// ---- Service ------------------------------------------------------------------

// A connection port for a new client (0 on failure); `code` gets the routine's code.
inline MachPortName Connect(MachPortName service, int32_t* code = nullptr) {
    MachPortName task = 0;
    MachPort_Allocate(&task);  // stands for our task port
    IxRequestConnect rq{};
    rq.head = Head(service, IX_Connect, sizeof rq, true);
    rq.body.count = 1;
    rq.task.name = task;
    rq.task.disposition = MACH_MSG_TYPE_MAKE_SEND;
    rq.task.type = MACH_MSG_PORT_DESCRIPTOR;
    Reply r;
    int32_t c = Call(&rq, &r);
    MachPort_Destroy(task);
    if (code) *code = c;
    return c == 0 ? r.as<IxReplyPort>()->port.name : 0;
}

// ---- Simple routines ----------------------------------------------------------

inline int32_t Empty(MachPortName port, int32_t id, Reply* r) {
    IxRequestEmpty rq{};
    rq.head = Head(port, id, sizeof rq);
    return Call(&rq, r);
}

inline int32_t IntOf(Reply& r) { return r.as<IxReplyInt>()->value; }

inline int32_t LocalCount(MachPortName conn, int32_t* count) {
    Reply r;
    int32_t code = Empty(conn, IX_LocalCount, &r);
    if (code == 0) *count = IntOf(r);
    return code;
}

// ---- Opens --------------------------------------------------------------------

struct Opened {
    MachPortName port = 0;
    IxGrabberInfo info{};
};

inline int32_t FromOpen(int32_t code, Reply& r, Opened* out) {
    if (code == 0 && out) {
        out->port = r.as<IxReplyOpen>()->grabber.name;
        out->info = r.as<IxReplyOpen>()->info;
    }
    return code;
}

inline int32_t LocalOpen(MachPortName conn, Opened* out) {
    Reply r;
    return FromOpen(Empty(conn, IX_LocalOpen, &r), r, out);
}

inline int32_t LocalOpenIndex(MachPortName conn, int32_t index, Opened* out) {
    IxRequestIndex rq{};
    rq.head = Head(conn, IX_LocalOpenIndex, sizeof rq);
    rq.ndr = IX_NDR_RECORD;
    rq.index = index;
    Reply r;
    return FromOpen(Call(&rq, &r), r, out);
}

// One of the byte-array requests (5557, 5559, 5561, 5564, 5567-5569, 5571).
inline IxRequestBytes BytesRequest(MachPortName port, int32_t id, const void* data, uint32_t size) {
    IxRequestBytes rq{};
    rq.head = Head(port, id, sizeof rq, true);
    rq.body.count = 1;
    rq.data = Ool(data, size);
    rq.ndr = IX_NDR_RECORD;
    rq.dataCnt = size;
    return rq;
}

inline int32_t Bytes(MachPortName port, int32_t id, const void* data, uint32_t size, Reply* r) {
    IxRequestBytes rq = BytesRequest(port, id, data, size);
    return Call(&rq, r);
}

// Sends a byte-array request that wants a reply and returns without waiting
// for the reply (read later from the port it was sent on): the message
// layer's answer to the send.
inline MachReturn SendBytes(MachPortName port, int32_t id, const std::string& text, int timeoutMs = kTimeoutMs) {
    IxRequestBytes rq = BytesRequest(port, id, text.data(), static_cast<uint32_t>(text.size()));
    rq.head.local = 1;  // wants a reply
    return MachMsg_Send(&rq.head, timeoutMs);
}

inline int32_t OpenText(MachPortName conn, int32_t id, const std::string& text, Opened* out) {
    Reply r;
    return FromOpen(Bytes(conn, id, text.data(), static_cast<uint32_t>(text.size()), &r), r, out);
}

struct OpenedAll {
    std::vector<MachPortName> ports;
    std::vector<IxGrabberInfo> infos;
    uint32_t infoRegion = 0;  // the info region's descriptor size
};

inline int32_t OpenAll(MachPortName conn, int32_t id, OpenedAll* out) {
    Reply r;
    int32_t code = Empty(conn, id, &r);
    if (code != 0) return code;
    auto* a = r.as<IxReplyOpenAll>();
    auto* ports = reinterpret_cast<MachPortName*>(static_cast<uintptr_t>(a->ports.address));
    auto* infos = static_cast<uint8_t*>(Address(a->infos));
    out->ports.assign(ports, ports + a->portsCnt);
    out->infos.resize(a->infosCnt);
    if (a->infosCnt) std::memcpy(out->infos.data(), infos, a->infosCnt * sizeof(IxGrabberInfo));
    out->infoRegion = a->infos.size;
    MachVm_Deallocate(ports, uint64_t{a->ports.count} * 4);
    MachVm_Deallocate(infos, a->infos.size);
    return 0;
}

inline int32_t Equal(MachPortName conn, MachPortName a, MachPortName b, int32_t* equal) {
    IxRequestEqual rq{};
    rq.head = Head(conn, IX_Equal, sizeof rq, true);
    rq.body.count = 2;
    rq.a = {a, 0, 0, MACH_MSG_TYPE_COPY_SEND, MACH_MSG_PORT_DESCRIPTOR};
    rq.b = {b, 0, 0, MACH_MSG_TYPE_COPY_SEND, MACH_MSG_PORT_DESCRIPTOR};
    Reply r;
    int32_t code = Call(&rq, &r);
    if (code == 0) *equal = IntOf(r);
    return code;
}

// ---- Grabber routines -----------------------------------------------------------

// A string routine (5573-5576); the text without its zero byte.
inline int32_t String(MachPortName grabber, int32_t id, std::string* out) {
    Reply r;
    int32_t code = Empty(grabber, id, &r);
    if (code != 0) return code;
    auto* b = r.as<IxReplyBytes>();
    auto* p = static_cast<const char*>(Address(b->data));
    *out = b->dataCnt ? std::string(p, strnlen(p, b->dataCnt)) : std::string();
    MachVm_Deallocate(Address(b->data), b->dataCnt);
    return 0;
}

inline IxRequestFormatRect FormatRectRequest(MachPortName grabber, int32_t id, uint32_t format, zet_rect rect) {
    IxRequestFormatRect rq{};
    rq.head = Head(grabber, id, sizeof rq);
    rq.ndr = IX_NDR_RECORD;
    rq.format = format;
    rq.rect = rect;
    return rq;
}

inline int32_t FormatRect(MachPortName grabber, int32_t id, uint32_t format, zet_rect rect, Reply* r) {
    IxRequestFormatRect rq = FormatRectRequest(grabber, id, format, rect);
    return Call(&rq, r);
}

// Sends a format-and-rectangle request (a grab, say) that wants a reply and
// returns without waiting for the reply (read later from the grabber's
// port): the message layer's answer to the send.
inline MachReturn SendFormatRect(MachPortName grabber, int32_t id, uint32_t format, zet_rect rect = {},
                                 int timeoutMs = kTimeoutMs) {
    IxRequestFormatRect rq = FormatRectRequest(grabber, id, format, rect);
    rq.head.local = 1;  // wants a reply
    return MachMsg_Send(&rq.head, timeoutMs);
}

inline int32_t Start(MachPortName grabber, uint32_t format, zet_rect rect = {}) {
    Reply r;
    return FormatRect(grabber, IX_Start, format, rect, &r);
}

inline int32_t Stop(MachPortName grabber) {
    Reply r;
    return Empty(grabber, IX_Stop, &r);
}

// A grabbed frame; the pixels are the client's own mapping.
struct Frame {
    const uint8_t* pixels = nullptr;
    uint32_t count = 0;
    uint32_t format = 0;
    zet_rect crop{};
    ioctl_videomode mode{};
    int32_t counter = 0;
    int32_t result = 0;
    Frame() = default;
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    ~Frame() { Free(); }
    void Free() {
        MachVm_Deallocate(const_cast<uint8_t*>(pixels), count);
        pixels = nullptr;
        count = 0;
    }
};

inline int32_t GrabFrame(MachPortName grabber, uint32_t format, zet_rect crop, Frame* out) {
    Reply r;
    int32_t code = FormatRect(grabber, IX_GrabFrame, format, crop, &r);
    if (code != 0) return code;
    auto* f = r.as<IxReplyGrabFrame>();
    out->Free();
    out->pixels = static_cast<const uint8_t*>(Address(f->pixels));
    out->count = f->pixelsCnt;
    out->format = f->format;
    out->crop = f->crop;
    out->mode = f->mode;
    out->counter = f->counter;
    out->result = f->result;
    return 0;
}

// A grabber's frame pool as its client sees it: each buffer mapped once.
struct Pool {
    struct Slot {
        uint32_t generation = 0;
        const uint8_t* pages = nullptr;
        uint32_t size = 0;
    };
    MachPortName grabber;
    Slot slots[IX_POOL_MAX];
    explicit Pool(MachPortName port) : grabber(port) { MachPort_AcceptSharedMemory(port); }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() {
        for (Slot& s : slots) MachVm_Deallocate(const_cast<uint8_t*>(s.pages), s.size);
    }
};

// A frame of the pool (buffer >= 0, its pixels in the pool's mapping) or of
// the client's own (buffer -1, pixels freed with the frame).
struct SharedFrame {
    const uint8_t* pixels = nullptr;
    uint32_t count = 0;
    int32_t buffer = -1;
    uint32_t generation = 0;
    bool sentMemory = false;  // the reply carried the buffer's memory
    ioctl_videomode mode{};
    int32_t counter = 0;
    int32_t result = 0;
    SharedFrame() = default;
    SharedFrame(const SharedFrame&) = delete;
    SharedFrame& operator=(const SharedFrame&) = delete;
    ~SharedFrame() {
        if (buffer < 0) MachVm_Deallocate(const_cast<uint8_t*>(pixels), count);
    }
};

// IX_MSG_GRAB_SHARED: 0, the reply's code, or -1 when no reply came; -2 for
// a pool buffer the client has no mapping of.
inline int32_t GrabShared(Pool* pool, uint32_t format, zet_rect crop, SharedFrame* out) {
    Reply r;
    int32_t code = FormatRect(pool->grabber, IX_MSG_GRAB_SHARED, format, crop, &r);
    if (code != 0) return code;
    auto* f = r.as<IxReplyGrabShared>();
    auto* sent = static_cast<const uint8_t*>(Address(f->frame.pixels));
    out->buffer = f->buffer;
    out->generation = f->generation;
    out->sentMemory = sent != nullptr;
    out->count = f->frame.pixelsCnt;
    out->mode = f->frame.mode;
    out->counter = f->frame.counter;
    out->result = f->frame.result;
    if (f->buffer < 0) {
        out->pixels = sent;
        return 0;
    }
    if (f->buffer >= IX_POOL_MAX) return -2;
    Pool::Slot& slot = pool->slots[f->buffer];
    if (sent) {
        MachVm_Deallocate(const_cast<uint8_t*>(slot.pages), slot.size);
        slot = {f->generation, sent, f->frame.pixels.size};
    }
    if (slot.generation != f->generation) return -2;
    out->pixels = slot.pages;
    return 0;
}

// IX_MSG_RELEASE_FRAME for a pool frame.
inline MachReturn Release(const Pool& pool, const SharedFrame& f) {
    IxRequestReleaseFrame rq{};
    rq.head = Head(pool.grabber, IX_MSG_RELEASE_FRAME, sizeof rq);
    rq.ndr = IX_NDR_RECORD;
    rq.buffer = f.buffer;
    rq.generation = f.generation;
    return MachMsg_Send(&rq.head, kTimeoutMs);
}

// A notification request (5593 on a connection, 5594 on a grabber port):
// the receive right of the notice port.
inline int32_t RequestNotice(MachPortName port, int32_t id, MachPortName* notice) {
    Reply r;
    int32_t code = Empty(port, id, &r);
    if (code == 0) *notice = r.as<IxReplyPort>()->port.name;
    return code;
}

// ---- Preferences ------------------------------------------------------------------

inline int32_t ReadBlob(MachPortName conn, int32_t id, std::vector<uint8_t>* blob) {
    Reply r;
    int32_t code = Empty(conn, id, &r);
    if (code != 0) return code;
    auto* b = r.as<IxReplyBytes>();
    auto* p = static_cast<const uint8_t*>(Address(b->data));
    blob->assign(p, p + b->dataCnt);
    MachVm_Deallocate(Address(b->data), b->dataCnt);
    return 0;
}

inline int32_t WriteBlob(MachPortName conn, int32_t id, const std::vector<uint8_t>& blob, int32_t* saved) {
    Reply r;
    int32_t code = Bytes(conn, id, blob.data(), static_cast<uint32_t>(blob.size()), &r);
    if (code == 0) *saved = IntOf(r);
    return code;
}

}  // namespace ixtest
