// The assistant protocol's server side: the routine table with the shape of
// every request, the unpacking checks, the call of each routine proper and
// the packing of its reply; the notices and bare internal messages.
#include "mac/common/AssistantProtocol/ImbrexAssistant.h"

#include <cstring>

namespace {

// Reads a T out of a message by copying its bytes. Descriptors begin at offset 28, so their 64-bit
// addresses fall at places a direct pointer read could not rely on; the copy also avoids aliasing
// the buffer as another type. T has to be trivially copyable, and the caller vouches that the
// message reaches offset + sizeof(T).
template <class T>
T Load(const void* base, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + offset, sizeof v);
    return v;
}

// Counterpart of Load. The number of bytes written is the size of T as deduced from the argument,
// so the value must have exactly the field's type: a uint64_t passed for a 32-bit count at 68
// would also overwrite the count at 72. Literals therefore name their type, as in
// Store<int32_t>(reply, 32, 0).
template <class T>
void Store(void* base, size_t offset, const T& v) {
    std::memcpy(static_cast<uint8_t*>(base) + offset, &v, sizeof v);
}

void* Address(const MachMsgOolDescriptor& d) { return reinterpret_cast<void*>(static_cast<uintptr_t>(d.address)); }

// Checks a request against its routine's shape: 0, -304 or -300.
int Check(const IxRoutineShape& s, const MachMsgHeader* rq) {
    // The descriptor total decides everything that follows: a routine with none must arrive as a
    // simple message, one with any must arrive complex.
    const uint8_t descriptors = s.portDescriptors + s.memoryDescriptors;
    const bool complex = (rq->bits & MACH_MSGH_BITS_COMPLEX) != 0;
    // The exact size comes first because the loads below depend on it: once it matches, every
    // descriptor and count that the shape implies lies inside the request.
    if (rq->size != s.requestSize || complex != (descriptors != 0)) return MIG_BAD_ARGUMENTS;
    if (!descriptors) return 0;
    if (Load<uint32_t>(rq, 24) != descriptors) return MIG_BAD_ARGUMENTS;
    // Descriptors start behind the 24-byte header and the 4-byte descriptor count. The offset runs
    // on through both loops, 12 bytes for a port descriptor and 16 for a memory descriptor, which
    // is why port descriptors must precede memory descriptors in a request.
    size_t off = 28;
    for (uint8_t i = 0; i < s.portDescriptors; ++i, off += 12) {
        auto d = Load<MachMsgPortDescriptor>(rq, off);
        // In a received message the disposition names the right that arrived, so a receive or
        // send-once right in this place is refused. Handlers can then take the name as a send
        // right without looking again.
        if (d.type != MACH_MSG_PORT_DESCRIPTOR || d.disposition != MACH_MSG_TYPE_PORT_SEND) return MIG_TYPE_ERROR;
    }
    // Memory descriptors come next; their inline counts follow the NDR record.
    const size_t counts = off + 16u * s.memoryDescriptors + sizeof(IxNdr);
    // For SetVgaModes, with no ports and two regions, off starts at 28 and counts is 28 + 32 + 8 =
    // 68, so the regions at 28 and 44 are compared with firstCnt at 68 and secondCnt at 72.
    for (uint8_t i = 0; i < s.memoryDescriptors; ++i, off += 16) {
        auto d = Load<MachMsgOolDescriptor>(rq, off);
        if (d.type != MACH_MSG_OOL_DESCRIPTOR) return MIG_TYPE_ERROR;
        // The handlers take the length from the descriptor and never read the inline count, so
        // this comparison is what keeps the two from telling different lengths.
        if (d.size != Load<uint32_t>(rq, counts + 4u * i)) return MIG_TYPE_ERROR;
    }
    return 0;
}

// Turns whatever the reply buffer holds into the 36-byte code form. The complex bit has to go, or
// the NDR record at 24 would be read as a descriptor count; the remote port, its disposition and
// the id stay as the caller set them.
void CodeReply(MachMsgHeader* reply, int code) {
    reply->bits &= ~MACH_MSGH_BITS_COMPLEX;
    reply->size = sizeof(IxReplyCode);
    Store(reply, offsetof(IxReplyCode, ndr), IX_NDR_RECORD);
    Store<int32_t>(reply, offsetof(IxReplyCode, RetCode), code);
}

// Success replies.
void Simple(MachMsgHeader* reply, uint32_t size) {
    reply->size = size;
    // Every simple reply starts with header, NDR record and RetCode, so 24 and 32 hold for all of
    // them. The complex bit is not touched here: it is already clear because the reply's bits were
    // masked down to the remote disposition beforehand.
    Store(reply, 24, IX_NDR_RECORD);
    Store<int32_t>(reply, 32, 0);
}

// Shared by every routine with a single 32-bit output. RetCode stays 0 whatever the value is, so a
// routine's own result code travels in value and does not look like a protocol error.
void IntReply(MachMsgHeader* reply, int32_t value) {
    Simple(reply, sizeof(IxReplyInt));
    Store(reply, offsetof(IxReplyInt, value), value);
}

// Starts a complex reply. The descriptor count sits at 24, where a simple reply has its NDR
// record, so each caller stores the NDR record itself behind its descriptors. These replies have
// no RetCode: the complex bit is what tells a client that the routine succeeded.
void Complex(MachMsgHeader* reply, uint32_t size, uint32_t descriptors) {
    reply->bits |= MACH_MSGH_BITS_COMPLEX;
    reply->size = size;
    Store(reply, 24, descriptors);
}

// Describes a region to be sent out of line. With deallocate set the region leaves the sender's
// address space as part of the send, so the caller must not use or free it after a successful
// send; without it the sender keeps its mapping.
MachMsgOolDescriptor Ool(void* data, uint32_t size, bool deallocate) {
    MachMsgOolDescriptor d{};
    // An empty array is sent with address 0 whatever pointer came with it, so a pointer paired
    // with size 0 does not travel.
    d.address = size ? reinterpret_cast<uintptr_t>(data) : 0;
    d.deallocate = deallocate ? 1 : 0;
    // 1 is Mach's virtual copy: the receiver gets the pages copy-on-write rather than a physical
    // copy made at send time.
    d.copy = 1;
    d.type = MACH_MSG_OOL_DESCRIPTOR;
    d.size = size;
    return d;
}

// The disposition says what the kernel does with the name on sending: MAKE_SEND creates a send
// right from a receive right that the sender keeps, MOVE_RECEIVE takes the receive right itself
// away.
MachMsgPortDescriptor PortDesc(MachPortName name, uint8_t disposition) {
    MachMsgPortDescriptor d{};
    d.name = name;
    d.disposition = disposition;
    d.type = MACH_MSG_PORT_DESCRIPTOR;
    return d;
}

// The count is written twice, as the descriptor's size and as dataCnt behind the NDR record; both
// are in bytes and must agree. The region is given away with the reply.
void BytesReply(MachMsgHeader* reply, void* data, uint32_t count) {
    Complex(reply, sizeof(IxReplyBytes), 1);
    Store(reply, offsetof(IxReplyBytes, data), Ool(data, count, true));
    Store(reply, offsetof(IxReplyBytes, ndr), IX_NDR_RECORD);
    Store(reply, offsetof(IxReplyBytes, dataCnt), count);
}

// Used for an immediate answer and for a deferred one alike, so both have the same bytes. It fills
// everything but the header's ports, remote disposition and id, which must be set before.
// MAKE_SEND requires grabber to be a receive right held here.
void OpenReply(MachMsgHeader* reply, MachPortName grabber, const IxGrabberInfo& info) {
    Complex(reply, sizeof(IxReplyOpen), 1);
    Store(reply, offsetof(IxReplyOpen, grabber), PortDesc(grabber, MACH_MSG_TYPE_MAKE_SEND));
    Store(reply, offsetof(IxReplyOpen, ndr), IX_NDR_RECORD);
    Store(reply, offsetof(IxReplyOpen, info), info);
}

// The reply ends with the descriptor: there are no inline fields and hence no NDR record.
void PortReply(MachMsgHeader* reply, MachPortName port, uint8_t disposition) {
    Complex(reply, sizeof(IxReplyPort), 1);
    Store(reply, offsetof(IxReplyPort, port), PortDesc(port, disposition));
}

// Runs a routine whose reply is the open form (port and info).
template <class F>
int RunOpen(MachMsgHeader* reply, F call) {
    MachPortName grabber = 0;
    IxGrabberInfo info{};
    // The callable has the request's port and inputs bound already and only fills the outputs. On
    // a non-zero code the reply is left as it was and the code goes up to the demultiplexer, which
    // packs the error.
    int code = call(&grabber, &info);
    if (code == 0) OpenReply(reply, grabber, info);
    return code;
}

// Same pattern as RunOpen for routines that give out one region. The outputs start as NULL and 0,
// so a routine that answers 0 without setting them yields a valid empty array.
template <class F>
int RunBytes(MachMsgHeader* reply, F call) {
    void* data = nullptr;
    uint32_t count = 0;
    int code = call(&data, &count);
    if (code == 0) BytesReply(reply, data, count);
    return code;
}

// Runs a routine that gives out two regions, port names and info records, and packs the open-all
// reply. Ownership of both regions comes here with the 0 answer, so each path from there on either
// frees them or describes them with deallocate set.
template <class F>
int RunOpenAll(MachMsgHeader* reply, F call) {
    MachPortName* ports = nullptr;
    uint32_t portsCnt = 0, infosCnt = 0;
    void* infos = nullptr;
    int code = call(&ports, &portsCnt, &infos, &infosCnt);
    if (code != 0) return code;
    // infosCnt counts records, while the descriptor needs bytes. Three records are described as 3
    // x 84 = 252 bytes although they fill only the first 36, and infosCnt itself is sent as 3. The
    // product is formed in 64 bits because it can exceed the descriptor's 32-bit size.
    uint64_t infoBytes = uint64_t{infosCnt} * IX_INFO_DESCRIPTOR_STRIDE;
    // The largest count that still fits is 51130563, giving 4294967292 bytes; one more is refused
    // rather than cut down to a small size. The regions are freed here because a non-zero answer
    // sends nothing that could carry them away.
    if (infoBytes > UINT32_MAX) {
        MachVm_Deallocate(ports, uint64_t{portsCnt} * 4);
        MachVm_Deallocate(infos, infoBytes);
        return IX_FAILURE;
    }
    Complex(reply, sizeof(IxReplyOpenAll), 2);
    // An array of port names has its own descriptor type: it holds the number of names instead of
    // a byte size, and one disposition for all of them, so every name in the region must be a
    // receive right from which a send right can be made.
    MachMsgOolPortsDescriptor p{};
    p.address = portsCnt ? reinterpret_cast<uintptr_t>(ports) : 0;
    p.deallocate = 1;
    p.copy = 1;
    p.disposition = MACH_MSG_TYPE_MAKE_SEND;
    p.type = MACH_MSG_OOL_PORTS_DESCRIPTOR;
    p.count = portsCnt;
    Store(reply, offsetof(IxReplyOpenAll, ports), p);
    Store(reply, offsetof(IxReplyOpenAll, infos), Ool(infos, static_cast<uint32_t>(infoBytes), true));
    Store(reply, offsetof(IxReplyOpenAll, ndr), IX_NDR_RECORD);
    Store(reply, offsetof(IxReplyOpenAll, portsCnt), portsCnt);
    Store(reply, offsetof(IxReplyOpenAll, infosCnt), infosCnt);
    return 0;
}

// Gives back the byte arrays of a request once its routine has run, and
// clears them so that nobody gives them back twice.
void ReleaseRequestMemory(const IxRoutineShape& s, MachMsgHeader* rq) {
    // Valid only for a request that passed Check, since the positions come from the shape and not
    // from the message. Authenticate has no port descriptors and two regions, so the offsets are
    // 28 and 44. Port rights are left alone, as their owner depends on the routine's answer.
    size_t off = 28 + 12u * s.portDescriptors;
    for (uint8_t i = 0; i < s.memoryDescriptors; ++i, off += 16) {
        auto d = Load<MachMsgOolDescriptor>(rq, off);
        MachVm_Deallocate(Address(d), d.size);
        d.address = 0;
        Store(rq, off, d);
    }
}

// ---------------------------------------------------------------------------
// The routines' handlers: each unpacks its request, calls the routine proper
// (IX_FAILURE when the server was given none) and packs its success reply.

using Routines = ImbrexAssistantRoutines;

// Gives the descriptor of an input region. Its address points at the received memory itself, which
// is released as soon as the handler has returned, so no handler may let it reach the reply.
MachMsgOolDescriptor BytesIn(const MachMsgHeader* rq, size_t offset) { return Load<MachMsgOolDescriptor>(rq, offset); }

// ReadDevicePrefs, ReadQTPrefs, ReadQTParams, GetSN, GetId, GetProductName,
// GetLocation, GetRemoteAddress: bytes out.
template <auto Slot>
int BytesOut(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    // Slot is a pointer to a member of the routine table, fixed by the row in kShapes. One handler
    // thus serves every routine with this signature, and the supplied function is looked up anew
    // at each request.
    const auto f = r.*Slot;
    if (!f) return IX_FAILURE;
    // In a received message local is the port it arrived on, which is how the routine learns which
    // connection or grabber is meant.
    return RunBytes(reply, [&](void** d, uint32_t* c) { return f(rq->local, d, c); });
}

// WriteDevicePrefs, WriteQTPrefs, WriteQTParams: bytes in, a count out.
template <auto Slot>
int WriteBytes(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    const auto f = r.*Slot;
    if (!f) return IX_FAILURE;
    // Check has already matched the size with the inline count, so the descriptor alone gives both
    // the address and the length.
    auto d = BytesIn(rq, offsetof(IxRequestBytes, data));
    int32_t saved = 0;
    int code = f(rq->local, Address(d), d.size, &saved);
    if (code == 0) IntReply(reply, saved);
    return code;
}

// LocalCount, IsProtected: a number out.
template <auto Slot>
int IntOut(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    const auto f = r.*Slot;
    if (!f) return IX_FAILURE;
    int32_t value = 0;
    int code = f(rq->local, &value);
    if (code == 0) IntReply(reply, value);
    return code;
}

// LocalOpenSN, NetOpenSN, NetOpenLocation, NetOpenAddress, Open: a grabber
// named by bytes in.
template <auto Slot>
int OpenBy(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    const auto f = r.*Slot;
    if (!f) return IX_FAILURE;
    auto d = BytesIn(rq, offsetof(IxRequestBytes, data));
    // The region is lent to the routine for the duration of the call only; a grabber that needs
    // the name later must have its own copy of it.
    return RunOpen(reply, [&](MachPortName* g, IxGrabberInfo* i) { return f(rq->local, Address(d), d.size, g, i); });
}

// LocalOpenAll, NetOpenQT: every grabber.
template <auto Slot>
int OpenAll(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    const auto f = r.*Slot;
    if (!f) return IX_FAILURE;
    // The four outputs are passed straight through; the limit on the record count and the packing
    // are dealt with in RunOpenAll.
    return RunOpenAll(reply, [&](MachPortName** p, uint32_t* pc, void** i, uint32_t* ic) {
        return f(rq->local, p, pc, i, ic);
    });
}

// RequestGrabberAddNotification, RequestGrabberRemoveNotification: the
// receive right of a notice port out.
template <auto Slot>
int Notice(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    const auto f = r.*Slot;
    if (!f) return IX_FAILURE;
    MachPortName notice = 0;
    int code = f(rq->local, &notice);
    // The receive right itself goes to the client, unlike in Connect and the opens, where only a
    // send right is made. After the reply is sent this process can no longer receive on the notice
    // port.
    if (code == 0) PortReply(reply, notice, MACH_MSG_TYPE_MOVE_RECEIVE);
    return code;
}

int Connect(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    if (!r.Connect) return IX_FAILURE;
    auto task = Load<MachMsgPortDescriptor>(rq, offsetof(IxRequestConnect, task));
    // The -1 values only fill the record until the lookup succeeds; the routine never sees them,
    // because it gets NULL instead when the caller is not known.
    MachCredentials cred{-1, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
    // The caller is identified through its reply port. Without one the lookup is skipped, so the
    // routine must be prepared for a NULL caller and decide for itself what such a client may do.
    bool known = rq->remote && MachPort_GetCredentials(rq->remote, &cred);
    MachPortName connection = 0;
    int code = r.Connect(rq->local, task.name, known ? &cred : nullptr, &connection);
    if (code == 0) PortReply(reply, connection, MACH_MSG_TYPE_MAKE_SEND);
    return code;
}

int LocalOpen(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    if (!r.LocalOpen) return IX_FAILURE;
    return RunOpen(reply, [&](MachPortName* g, IxGrabberInfo* i) { return r.LocalOpen(rq->local, g, i); });
}

int LocalOpenIndex(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    if (!r.LocalOpenIndex) return IX_FAILURE;
    // The index is handed on as the client sent it, negative values included, so judging its range
    // is left to the routine.
    auto index = Load<int32_t>(rq, offsetof(IxRequestIndex, index));
    return RunOpen(reply,
                   [&](MachPortName* g, IxGrabberInfo* i) { return r.LocalOpenIndex(rq->local, index, g, i); });
}

int Equal(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    if (!r.Equal) return IX_FAILURE;
    // Both names are send rights, as Check made sure. They pass to the routine only if it answers
    // 0; after any other answer they still belong to the request, which is why nothing is released
    // here.
    auto a = Load<MachMsgPortDescriptor>(rq, offsetof(IxRequestEqual, a));
    auto b = Load<MachMsgPortDescriptor>(rq, offsetof(IxRequestEqual, b));
    int32_t equal = 0;
    int code = r.Equal(rq->local, a.name, b.name, &equal);
    if (code == 0) IntReply(reply, equal);
    return code;
}

int Authenticate(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    if (!r.Authenticate) return IX_FAILURE;
    // Order matters and the compiler cannot help: both regions have the same type, with the user
    // first and the password second. Either may be empty, in which case its size is 0.
    auto user = BytesIn(rq, offsetof(IxRequestTwoBytes, first));
    auto password = BytesIn(rq, offsetof(IxRequestTwoBytes, second));
    int32_t accepted = 0;
    int code = r.Authenticate(rq->local, Address(user), user.size, Address(password), password.size, &accepted);
    if (code == 0) IntReply(reply, accepted);
    return code;
}

int DetectVideoMode(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    if (!r.DetectVideoMode) return IX_FAILURE;
    ioctl_videomode mode{};
    int32_t result = 0;
    int code = r.DetectVideoMode(rq->local, &mode, &result);
    // Two outcomes are kept apart: code says whether the routine ran as a protocol call, result is
    // its own verdict. With code 0 a non-zero result is still sent to the client, together with
    // the mode.
    if (code == 0) {
        Simple(reply, sizeof(IxReplyDetectVideoMode));
        Store(reply, offsetof(IxReplyDetectVideoMode, mode), mode);
        Store(reply, offsetof(IxReplyDetectVideoMode, result), result);
    }
    return code;
}

int GetVideoMode(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    if (!r.GetVideoMode) return IX_FAILURE;
    // This reply has no result field, so a routine that cannot supply a mode can say so only
    // through its code or through the mode's contents.
    ioctl_videomode mode{};
    int code = r.GetVideoMode(rq->local, &mode);
    if (code == 0) {
        Simple(reply, sizeof(IxReplyGetVideoMode));
        Store(reply, offsetof(IxReplyGetVideoMode, mode), mode);
    }
    return code;
}

int GetGrabParams(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    if (!r.GetGrabParams) return IX_FAILURE;
    // Zeroed beforehand, so fields the routine leaves unset reach the client as 0 and not as bytes
    // from this process's stack.
    ioctl_setparams params{};
    int32_t result = 0;
    int code = r.GetGrabParams(rq->local, &params, &result);
    if (code == 0) {
        Simple(reply, sizeof(IxReplyGetGrabParams));
        Store(reply, offsetof(IxReplyGetGrabParams, params), params);
        Store(reply, offsetof(IxReplyGetGrabParams, result), result);
    }
    return code;
}

int GetGrabParamsAndAdjRange(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    if (!r.GetGrabParamsAndAdjRange) return IX_FAILURE;
    ioctl_setparams params{};
    // The range sits between params and result in the reply, at 68, so result moves from 68 in
    // GetGrabParams to 100 here. The two replies are not prefixes of each other.
    zet_adjustment_range range{};
    int32_t result = 0;
    int code = r.GetGrabParamsAndAdjRange(rq->local, &params, &range, &result);
    if (code == 0) {
        Simple(reply, sizeof(IxReplyGetGrabParamsAndAdjRange));
        Store(reply, offsetof(IxReplyGetGrabParamsAndAdjRange, params), params);
        Store(reply, offsetof(IxReplyGetGrabParamsAndAdjRange, range), range);
        Store(reply, offsetof(IxReplyGetGrabParamsAndAdjRange, result), result);
    }
    return code;
}

int SetGrabParams(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    if (!r.SetGrabParams) return IX_FAILURE;
    // The routine gets a properly aligned copy instead of a pointer into the packed message.
    auto params = Load<ioctl_setparams>(rq, offsetof(IxRequestSetGrabParams, params));
    int32_t result = 0;
    int code = r.SetGrabParams(rq->local, &params, &result);
    if (code == 0) IntReply(reply, result);
    return code;
}

int GetProperty(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    if (!r.GetProperty) return IX_FAILURE;
    // The property goes both ways: the client's whole record is handed in, the routine changes it
    // in place, and the whole record is sent back, including whatever the routine did not touch.
    auto property = Load<zet_ioctl_property>(rq, offsetof(IxRequestProperty, property));
    int32_t result = 0;
    int code = r.GetProperty(rq->local, &property, &result);
    if (code == 0) {
        // With 260 bytes of property this is the largest reply: 24 + 8 + 4 + 260 + 4 = 300,
        // exactly the reply buffer. Adding a field here means enlarging that buffer everywhere.
        Simple(reply, sizeof(IxReplyGetProperty));
        Store(reply, offsetof(IxReplyGetProperty, property), property);
        Store(reply, offsetof(IxReplyGetProperty, result), result);
    }
    return code;
}

int SetProperty(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    if (!r.SetProperty) return IX_FAILURE;
    // The request has the same form as GetProperty's, but the record is input only and the reply
    // carries nothing except the result.
    auto property = Load<zet_ioctl_property>(rq, offsetof(IxRequestProperty, property));
    int32_t result = 0;
    int code = r.SetProperty(rq->local, &property, &result);
    if (code == 0) IntReply(reply, result);
    return code;
}

int GetVgaModes(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    if (!r.GetVgaModes) return IX_FAILURE;
    void *custom = nullptr, *standard = nullptr;
    uint32_t customCnt = 0, standardCnt = 0;
    int32_t result = 0;
    int code = r.GetVgaModes(rq->local, &custom, &customCnt, &standard, &standardCnt, &result);
    if (code == 0) {
        Complex(reply, sizeof(IxReplyGetVgaModes), 2);
        // The reply has the custom modes first and the standard modes second, the reverse of the
        // order in which SetVgaModes receives them. All of these are untyped regions, so a swap
        // would compile without complaint. Both counts are in bytes.
        Store(reply, offsetof(IxReplyGetVgaModes, custom), Ool(custom, customCnt, true));
        Store(reply, offsetof(IxReplyGetVgaModes, standard), Ool(standard, standardCnt, true));
        Store(reply, offsetof(IxReplyGetVgaModes, ndr), IX_NDR_RECORD);
        Store(reply, offsetof(IxReplyGetVgaModes, customCnt), customCnt);
        Store(reply, offsetof(IxReplyGetVgaModes, standardCnt), standardCnt);
        Store(reply, offsetof(IxReplyGetVgaModes, result), result);
    }
    return code;
}

int SetVgaModes(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    if (!r.SetVgaModes) return IX_FAILURE;
    // Standard modes come first in the request, custom modes second, opposite to the reply of
    // GetVgaModes.
    auto standard = BytesIn(rq, offsetof(IxRequestTwoBytes, first));
    auto custom = BytesIn(rq, offsetof(IxRequestTwoBytes, second));
    int32_t result = 0;
    int code = r.SetVgaModes(rq->local, Address(standard), standard.size, Address(custom), custom.size, &result);
    if (code == 0) IntReply(reply, result);
    return code;
}

int SetMaxFps(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    if (!r.SetMaxFps) return IX_FAILURE;
    // The value is taken bit for bit, so zero, negative numbers, infinities and NaN can reach the
    // routine.
    int code = r.SetMaxFps(rq->local, Load<double>(rq, offsetof(IxRequestSetMaxFps, fps)));
    // A reply with nothing but a code is the same 36 bytes on success as on failure; only RetCode,
    // 0 here, tells them apart.
    if (code == 0) Simple(reply, sizeof(IxReplyCode));
    return code;
}

int Start(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    if (!r.Start) return IX_FAILURE;
    // The rectangle is copied out because the routine wants a pointer to it, and the one in the
    // request lies in a packed record.
    auto rect = Load<zet_rect>(rq, offsetof(IxRequestFormatRect, rect));
    int code = r.Start(rq->local, Load<uint32_t>(rq, offsetof(IxRequestFormatRect, format)), &rect);
    if (code == 0) Simple(reply, sizeof(IxReplyCode));
    return code;
}

int Stop(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    if (!r.Stop) return IX_FAILURE;
    int code = r.Stop(rq->local);
    if (code == 0) Simple(reply, sizeof(IxReplyCode));
    return code;
}

int GrabFrame(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    if (!r.GrabFrame) return IX_FAILURE;
    // The requested crop and format are kept apart from cropOut and format, which the routine
    // fills. The reply therefore states what the frame really has, which may differ from what was
    // asked for.
    auto crop = Load<zet_rect>(rq, offsetof(IxRequestFormatRect, rect));
    void* pixels = nullptr;
    uint32_t pixelsCnt = 0, format = 0;
    zet_rect cropOut{};
    ioctl_videomode mode{};
    int32_t counter = 0, result = 0;
    int code = r.GrabFrame(rq->local, Load<uint32_t>(rq, offsetof(IxRequestFormatRect, format)), &crop, &pixels,
                           &pixelsCnt, &format, &cropOut, &mode, &counter, &result);
    if (code == 0) {
        Complex(reply, sizeof(IxReplyGrabFrame), 1);
        // Sent without deallocate: the daemon keeps its mapping of the pixels after the reply has
        // gone. If there are no pixels the message still has its one descriptor, with address and
        // size 0, so the layout does not change.
        Store(reply, offsetof(IxReplyGrabFrame, pixels), Ool(pixels, pixelsCnt, false));
        Store(reply, offsetof(IxReplyGrabFrame, ndr), IX_NDR_RECORD);
        Store(reply, offsetof(IxReplyGrabFrame, format), format);
        Store(reply, offsetof(IxReplyGrabFrame, crop), cropOut);
        Store(reply, offsetof(IxReplyGrabFrame, pixelsCnt), pixelsCnt);
        Store(reply, offsetof(IxReplyGrabFrame, mode), mode);
        Store(reply, offsetof(IxReplyGrabFrame, counter), counter);
        Store(reply, offsetof(IxReplyGrabFrame, result), result);
    }
    return code;
}

int ReadQTPrefsAndImage(const Routines& r, MachMsgHeader* rq, MachMsgHeader* reply) {
    if (!r.ReadQTPrefsAndImage) return IX_FAILURE;
    void *prefs = nullptr, *image = nullptr;
    uint32_t prefsCnt = 0, imageCnt = 0;
    uint64_t imageSize = 0;
    int code = r.ReadQTPrefsAndImage(rq->local, &prefs, &prefsCnt, &image, &imageCnt, &imageSize);
    if (code == 0) {
        Complex(reply, sizeof(IxReplyQTPrefsAndImage), 2);
        Store(reply, offsetof(IxReplyQTPrefsAndImage, prefs), Ool(prefs, prefsCnt, true));
        // The image region is described by imageCnt, its length in bytes; imageSize is a separate
        // 64-bit value that is only passed on and plays no part in describing the region.
        Store(reply, offsetof(IxReplyQTPrefsAndImage, image), Ool(image, imageCnt, true));
        Store(reply, offsetof(IxReplyQTPrefsAndImage, ndr), IX_NDR_RECORD);
        Store(reply, offsetof(IxReplyQTPrefsAndImage, prefsCnt), prefsCnt);
        Store(reply, offsetof(IxReplyQTPrefsAndImage, imageCnt), imageCnt);
        Store(reply, offsetof(IxReplyQTPrefsAndImage, imageSize), imageSize);  // unaligned: memcpy
    }
    return code;
}

// ---------------------------------------------------------------------------
// The routine table: every request's shape and its handler, by id.

struct IxRoutine {
    // The shape is what Check and ReleaseRequestMemory work from, while the handler reads fixed
    // offsets without checks of its own. Both must therefore describe the same request record, or
    // a handler would read beyond what was checked.
    IxRoutineShape shape;
    // Called only with a request that passed Check. It answers 0 after packing a complete success
    // reply; after any other answer the reply's contents are replaced by the code form.
    int (*run)(const Routines& r, MachMsgHeader* request, MachMsgHeader* reply);
};

using R = Routines;

// clang-format off
constexpr IxRoutine kShapes[IX_ROUTINE_COUNT] = {
    {{IX_Connect, "ImbrexAssistant_Connect", sizeof(IxRequestConnect), 1, 0, sizeof(IxReplyPort), true}, Connect},
    {{IX_ReadDevicePrefs, "ImbrexAssistant_ReadDevicePrefs", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyBytes), true}, BytesOut<&R::ReadDevicePrefs>},
    {{IX_WriteDevicePrefs, "ImbrexAssistant_WriteDevicePrefs", sizeof(IxRequestBytes), 0, 1, sizeof(IxReplyInt), false}, WriteBytes<&R::WriteDevicePrefs>},
    {{IX_ReadQTPrefs, "ImbrexAssistant_ReadQTPrefs", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyBytes), true}, BytesOut<&R::ReadQTPrefs>},
    {{IX_WriteQTPrefs, "ImbrexAssistant_WriteQTPrefs", sizeof(IxRequestBytes), 0, 1, sizeof(IxReplyInt), false}, WriteBytes<&R::WriteQTPrefs>},
    {{IX_ReadQTParams, "ImbrexAssistant_ReadQTParams", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyBytes), true}, BytesOut<&R::ReadQTParams>},
    {{IX_WriteQTParams, "ImbrexAssistant_WriteQTParams", sizeof(IxRequestBytes), 0, 1, sizeof(IxReplyInt), false}, WriteBytes<&R::WriteQTParams>},
    {{IX_LocalCount, "ImbrexAssistant_LocalCount", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyInt), false}, IntOut<&R::LocalCount>},
    {{IX_LocalOpen, "ImbrexAssistant_LocalOpen", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyOpen), true}, LocalOpen},
    {{IX_LocalOpenSN, "ImbrexAssistant_LocalOpenSN", sizeof(IxRequestBytes), 0, 1, sizeof(IxReplyOpen), true}, OpenBy<&R::LocalOpenSN>},
    {{IX_LocalOpenIndex, "ImbrexAssistant_LocalOpenIndex", sizeof(IxRequestIndex), 0, 0, sizeof(IxReplyOpen), true}, LocalOpenIndex},
    {{IX_LocalOpenAll, "ImbrexAssistant_LocalOpenAll", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyOpenAll), true}, OpenAll<&R::LocalOpenAll>},
    {{IX_NetOpenSN, "ImbrexAssistant_NetOpenSN", sizeof(IxRequestBytes), 0, 1, sizeof(IxReplyOpen), true}, OpenBy<&R::NetOpenSN>},
    {{IX_NetOpenLocation, "ImbrexAssistant_NetOpenLocation", sizeof(IxRequestBytes), 0, 1, sizeof(IxReplyOpen), true}, OpenBy<&R::NetOpenLocation>},
    {{IX_NetOpenAddress, "ImbrexAssistant_NetOpenAddress", sizeof(IxRequestBytes), 0, 1, sizeof(IxReplyOpen), true}, OpenBy<&R::NetOpenAddress>},
    {{IX_NetOpenQT, "ImbrexAssistant_NetOpenQT", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyOpenAll), true}, OpenAll<&R::NetOpenQT>},
    {{IX_Open, "ImbrexAssistant_Open", sizeof(IxRequestBytes), 0, 1, sizeof(IxReplyOpen), true}, OpenBy<&R::Open>},
    {{IX_Equal, "ImbrexAssistant_Equal", sizeof(IxRequestEqual), 2, 0, sizeof(IxReplyInt), false}, Equal},
    {{IX_GetSN, "ImbrexAssistant_GetSN", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyBytes), true}, BytesOut<&R::GetSN>},
    {{IX_GetId, "ImbrexAssistant_GetId", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyBytes), true}, BytesOut<&R::GetId>},
    {{IX_GetProductName, "ImbrexAssistant_GetProductName", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyBytes), true}, BytesOut<&R::GetProductName>},
    {{IX_GetLocation, "ImbrexAssistant_GetLocation", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyBytes), true}, BytesOut<&R::GetLocation>},
    {{IX_GetRemoteAddress, "ImbrexAssistant_GetRemoteAddress", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyBytes), true}, BytesOut<&R::GetRemoteAddress>},
    {{IX_IsProtected, "ImbrexAssistant_IsProtected", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyInt), false}, IntOut<&R::IsProtected>},
    {{IX_Authenticate, "ImbrexAssistant_Authenticate", sizeof(IxRequestTwoBytes), 0, 2, sizeof(IxReplyInt), false}, Authenticate},
    {{IX_DetectVideoMode, "ImbrexAssistant_DetectVideoMode", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyDetectVideoMode), false}, DetectVideoMode},
    {{IX_GetVideoMode, "ImbrexAssistant_GetVideoMode", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyGetVideoMode), false}, GetVideoMode},
    {{IX_GetGrabParams, "ImbrexAssistant_GetGrabParams", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyGetGrabParams), false}, GetGrabParams},
    {{IX_GetGrabParamsAndAdjRange, "ImbrexAssistant_GetGrabParamsAndAdjRange", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyGetGrabParamsAndAdjRange), false}, GetGrabParamsAndAdjRange},
    {{IX_SetGrabParams, "ImbrexAssistant_SetGrabParams", sizeof(IxRequestSetGrabParams), 0, 0, sizeof(IxReplyInt), false}, SetGrabParams},
    {{IX_GetProperty, "ImbrexAssistant_GetProperty", sizeof(IxRequestProperty), 0, 0, sizeof(IxReplyGetProperty), false}, GetProperty},
    {{IX_SetProperty, "ImbrexAssistant_SetProperty", sizeof(IxRequestProperty), 0, 0, sizeof(IxReplyInt), false}, SetProperty},
    {{IX_GetVgaModes, "ImbrexAssistant_GetVgaModes", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyGetVgaModes), true}, GetVgaModes},
    {{IX_SetVgaModes, "ImbrexAssistant_SetVgaModes", sizeof(IxRequestTwoBytes), 0, 2, sizeof(IxReplyInt), false}, SetVgaModes},
    {{IX_SetMaxFps, "ImbrexAssistant_SetMaxFps", sizeof(IxRequestSetMaxFps), 0, 0, sizeof(IxReplyCode), false}, SetMaxFps},
    {{IX_Start, "ImbrexAssistant_Start", sizeof(IxRequestFormatRect), 0, 0, sizeof(IxReplyCode), false}, Start},
    {{IX_Stop, "ImbrexAssistant_Stop", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyCode), false}, Stop},
    {{IX_GrabFrame, "ImbrexAssistant_GrabFrame", sizeof(IxRequestFormatRect), 0, 0, sizeof(IxReplyGrabFrame), true}, GrabFrame},
    {{IX_RequestGrabberAddNotification, "ImbrexAssistant_RequestGrabberAddNotification", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyPort), true}, Notice<&R::RequestGrabberAddNotification>},
    {{IX_RequestGrabberRemoveNotification, "ImbrexAssistant_RequestGrabberRemoveNotification", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyPort), true}, Notice<&R::RequestGrabberRemoveNotification>},
    {{IX_ReadQTPrefsAndImage, "ImbrexAssistant_ReadQTPrefsAndImage", sizeof(IxRequestEmpty), 0, 0, sizeof(IxReplyQTPrefsAndImage), true}, ReadQTPrefsAndImage},
};
// clang-format on

// Every row sits at its id.
constexpr bool RowsInIdOrder() {
    // The table is indexed by id - IX_ID_BASE, so 5573 must sit at row 18; a misplaced row would
    // run another routine's handler. A missing row shows up too, because the array has 41 elements
    // and one left without a value has id 0.
    for (int32_t i = 0; i < IX_ROUTINE_COUNT; ++i)
        if (kShapes[i].shape.id != IX_ID_BASE + i) return false;
    return true;
}
static_assert(RowsInIdOrder());

// Every request fits the serving threads' receive buffer and every success
// reply the reply buffer, which GetProperty's fills.
constexpr bool SizesWithinBuffers() {
    uint32_t request = 0, reply = 0;
    for (const IxRoutine& r : kShapes) {
        request = r.shape.requestSize > request ? r.shape.requestSize : request;
        reply = r.shape.replySize > reply ? r.shape.replySize : reply;
    }
    // Requests need only fit, the largest being 292 bytes. For replies equality is demanded, so
    // IX_MAX_REPLY_SIZE can neither fall short of the largest reply nor stay behind when that
    // reply shrinks.
    return request <= IX_MAX_REQUEST_SIZE && reply == IX_MAX_REPLY_SIZE;
}
static_assert(SizesWithinBuffers());

}  // namespace

const IxRoutineShape* ImbrexAssistant_Server_routine(int32_t id) {
    // The upper bound is exclusive: 5595 is the last id with a row and 5596 gives NULL. The
    // pointer returned refers to the constant table and stays valid for the life of the process.
    if (id < IX_ID_BASE || id >= IX_ID_END) return nullptr;
    return &kShapes[id - IX_ID_BASE].shape;
}

bool ImbrexAssistant_Server_accepts(const MachMsgHeader* request) {
    const IxRoutineShape* shape = ImbrexAssistant_Server_routine(request->id);
    // The rule for an unknown id is only that it carries no descriptors. Being accepted does not
    // mean that it has a routine: the demultiplexer still answers such an id with -303 and false.
    return shape ? Check(*shape, request) == 0 : !(request->bits & MACH_MSGH_BITS_COMPLEX);
}

bool ImbrexAssistant_Server(const ImbrexAssistantRoutines* routines, MachMsgHeader* request, MachMsgHeader* reply) {
    // Only the first 36 bytes are cleared. Longer replies rely on their handler storing every
    // field up to their size; a field added without a Store would send whatever the buffer held
    // from an earlier reply.
    std::memset(reply, 0, sizeof(IxReplyCode));
    // The mask keeps just the disposition of the reply port, under which the right arrived and can
    // be sent to. The complex bit and the local disposition of the request are dropped; Complex
    // sets the former again where needed.
    reply->bits = request->bits & MACH_MSGH_BITS_REMOTE_MASK;
    reply->remote = request->remote;
    reply->size = sizeof(IxReplyCode);
    reply->local = MACH_PORT_NULL;
    // Any id may arrive: the reply id is the request id plus the offset in
    // 32-bit unsigned arithmetic, so an id near the top wraps, as clients
    // matching replies to requests expect, instead of overflowing.
    reply->id = static_cast<int32_t>(static_cast<uint32_t>(request->id) + IX_REPLY_OFFSET);
    const IxRoutineShape* shape = ImbrexAssistant_Server_routine(request->id);
    if (!shape) {
        // The -303 reply is complete before false is returned, so a caller that does not know the
        // id either can send it as it stands.
        CodeReply(reply, MIG_BAD_ID);
        return false;
    }
    int code = Check(*shape, request);
    // After a failed check neither the handler nor the release runs: the descriptors' places are
    // known only once the shape matches.
    if (code == 0) {
        // With no table given, a table of NULL slots takes its place, so each handler answers
        // IX_FAILURE by its usual test and the request's memory is still released.
        static const ImbrexAssistantRoutines none{};
        code = kShapes[request->id - IX_ID_BASE].run(routines ? *routines : none, request, reply);
        // Done after the handler on success and failure alike, and not before, since the routine
        // reads the client's memory directly.
        ReleaseRequestMemory(*shape, request);
    }
    // MIG_NO_REPLY passes through here as well: it ends up in RetCode, where the serving loop can
    // recognise that an answer will follow later and that this one is not to be sent.
    if (code != 0) CodeReply(reply, code);
    return true;
}

MachReturn IxMsg_SendGrabberAdded(MachPortName noticePort, MachPortName grabberPort, const IxGrabberInfo* info) {
    // The notice borrows the layout of an open's reply, so a client can unpack both alike; only
    // the id differs, 5553 with no reply offset added.
    IxReplyOpen m{};
    // COPY_SEND leaves the sender's own right to the notice port in place, so the same port can be
    // used for the next notice.
    m.head.bits = MACH_MSGH_BITS_COMPLEX | MACH_MSG_TYPE_COPY_SEND;
    m.head.size = sizeof m;
    m.head.remote = noticePort;
    m.head.id = IX_MSG_GRABBER_ADDED;
    m.body.count = 1;
    m.grabber = PortDesc(grabberPort, MACH_MSG_TYPE_MAKE_SEND);
    m.ndr = IX_NDR_RECORD;
    // Without info the record stays all zero from the initialisation, and the size of the message
    // is unchanged.
    if (info) m.info = *info;
    return MachMsg_Send(&m.head, 0);
}

MachReturn IxMsg_SendBare(MachPortName port, int32_t id) {
    // The size is that of the header alone, 24 bytes, with the complex bit clear: id is all the
    // receiver gets. COPY_SEND keeps the caller's send right usable for later messages.
    MachMsgHeader m{MACH_MSG_TYPE_COPY_SEND, sizeof(MachMsgHeader), port, MACH_PORT_NULL, 0, id};
    return MachMsg_Send(&m, 0);
}

namespace {

// Builds the header that the demultiplexer would have made, from the three values kept of a
// request that no longer exists. requestId is the request's id and not the reply's: 5563 becomes
// 5663 here. The size and the complex bit are left to the packing step.
void DeferredHeader(MachMsgHeader* reply, MachPortName port, uint32_t bits, int32_t requestId) {
    reply->bits = bits & MACH_MSGH_BITS_REMOTE_MASK;
    reply->remote = port;
    reply->local = MACH_PORT_NULL;
    reply->id = static_cast<int32_t>(static_cast<uint32_t>(requestId) + IX_REPLY_OFFSET);
}

}  // namespace

MachReturn IxMsg_SendOpenReply(MachPortName reply, uint32_t replyBits, int32_t requestId, MachPortName grabber,
                               const IxGrabberInfo* info) {
    IxReplyOpen m{};
    DeferredHeader(&m.head, reply, replyBits, requestId);
    // The header must be filled first, because OpenReply adds the complex bit to bits that are
    // already there. A NULL info is sent as a zeroed record.
    OpenReply(&m.head, grabber, info ? *info : IxGrabberInfo{});
    return MachMsg_Send(&m.head, 0);
}

MachReturn IxMsg_SendOpenAllReply(MachPortName reply, uint32_t replyBits, int32_t requestId, MachPortName* ports,
                                  uint32_t portsCnt, void* infos, uint32_t infosCnt) {
    // Same limit as in RunOpenAll, tested first because the answer of RunOpenAll is not looked at
    // further down; past this point its own test cannot fail. The client is waiting for an answer,
    // so it gets IX_FAILURE instead of silence.
    if (uint64_t{infosCnt} * IX_INFO_DESCRIPTOR_STRIDE > UINT32_MAX) {
        // Too many records to describe: the client gets the error reply.
        for (uint32_t k = 0; k < portsCnt; ++k) MachPort_Destroy(ports[k]);
        // The region of names may go only now, since the loop above reads the ports to destroy out
        // of it. A name takes 4 bytes.
        MachVm_Deallocate(ports, uint64_t{portsCnt} * 4);
        MachVm_Deallocate(infos, uint64_t{infosCnt} * IX_INFO_DESCRIPTOR_STRIDE);
        IxReplyCode e{};
        DeferredHeader(&e.head, reply, replyBits, requestId);
        CodeReply(&e.head, IX_FAILURE);
        return MachMsg_Send(&e.head, 0);
    }
    IxReplyOpenAll m{};
    DeferredHeader(&m.head, reply, replyBits, requestId);
    // Nothing is opened here: the callable merely hands over the finished arrays, so that the
    // deferred reply is packed by the same code as an immediate one. The id set above decides
    // whether it answers 5566 or 5570.
    RunOpenAll(&m.head, [&](MachPortName** p, uint32_t* pc, void** i, uint32_t* ic) {
        *p = ports;
        *pc = portsCnt;
        *i = infos;
        *ic = infosCnt;
        return 0;
    });
    return MachMsg_Send(&m.head, 0);
}
