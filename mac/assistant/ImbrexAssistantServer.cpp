// The assistant protocol's server side: the routine table with the shape of
// every request, the unpacking checks, the call of each routine proper and
// the packing of its reply; the notices and bare internal messages.
#include "mac/assistant/ImbrexAssistant.h"

#include <cstring>

namespace {

// clang-format off
constexpr IxRoutineShape kShapes[IX_ROUTINE_COUNT] = {
    {5555, "ImbrexAssistant_Connect",                           40, 1, 0,  40, true},
    {5556, "ImbrexAssistant_ReadDevicePrefs",                   24, 0, 0,  56, true},
    {5557, "ImbrexAssistant_WriteDevicePrefs",                  56, 0, 1,  40, false},
    {5558, "ImbrexAssistant_ReadQTPrefs",                       24, 0, 0,  56, true},
    {5559, "ImbrexAssistant_WriteQTPrefs",                      56, 0, 1,  40, false},
    {5560, "ImbrexAssistant_ReadQTParams",                      24, 0, 0,  56, true},
    {5561, "ImbrexAssistant_WriteQTParams",                     56, 0, 1,  40, false},
    {5562, "ImbrexAssistant_LocalCount",                        24, 0, 0,  40, false},
    {5563, "ImbrexAssistant_LocalOpen",                         24, 0, 0,  60, true},
    {5564, "ImbrexAssistant_LocalOpenSN",                       56, 0, 1,  60, true},
    {5565, "ImbrexAssistant_LocalOpenIndex",                    36, 0, 0,  60, true},
    {5566, "ImbrexAssistant_LocalOpenAll",                      24, 0, 0,  76, true},
    {5567, "ImbrexAssistant_NetOpenSN",                         56, 0, 1,  60, true},
    {5568, "ImbrexAssistant_NetOpenLocation",                   56, 0, 1,  60, true},
    {5569, "ImbrexAssistant_NetOpenAddress",                    56, 0, 1,  60, true},
    {5570, "ImbrexAssistant_NetOpenQT",                         24, 0, 0,  76, true},
    {5571, "ImbrexAssistant_Open",                              56, 0, 1,  60, true},
    {5572, "ImbrexAssistant_Equal",                             52, 2, 0,  40, false},
    {5573, "ImbrexAssistant_GetSN",                             24, 0, 0,  56, true},
    {5574, "ImbrexAssistant_GetId",                             24, 0, 0,  56, true},
    {5575, "ImbrexAssistant_GetProductName",                    24, 0, 0,  56, true},
    {5576, "ImbrexAssistant_GetLocation",                       24, 0, 0,  56, true},
    {5577, "ImbrexAssistant_GetRemoteAddress",                  24, 0, 0,  56, true},
    {5578, "ImbrexAssistant_IsProtected",                       24, 0, 0,  40, false},
    {5579, "ImbrexAssistant_Authenticate",                      76, 0, 2,  40, false},
    {5580, "ImbrexAssistant_DetectVideoMode",                   24, 0, 0,  52, false},
    {5581, "ImbrexAssistant_GetVideoMode",                      24, 0, 0,  48, false},
    {5582, "ImbrexAssistant_GetGrabParams",                     24, 0, 0,  72, false},
    {5583, "ImbrexAssistant_GetGrabParamsAndAdjRange",          24, 0, 0, 104, false},
    {5584, "ImbrexAssistant_SetGrabParams",                     64, 0, 0,  40, false},
    {5585, "ImbrexAssistant_GetProperty",                      292, 0, 0, 300, false},
    {5586, "ImbrexAssistant_SetProperty",                      292, 0, 0,  40, false},
    {5587, "ImbrexAssistant_GetVgaModes",                       24, 0, 0,  80, true},
    {5588, "ImbrexAssistant_SetVgaModes",                       76, 0, 2,  40, false},
    {5589, "ImbrexAssistant_SetMaxFps",                         40, 0, 0,  36, false},
    {5590, "ImbrexAssistant_Start",                             52, 0, 0,  36, false},
    {5591, "ImbrexAssistant_Stop",                              24, 0, 0,  36, false},
    {5592, "ImbrexAssistant_GrabFrame",                         52, 0, 0,  96, true},
    {5593, "ImbrexAssistant_RequestGrabberAddNotification",     24, 0, 0,  40, true},
    {5594, "ImbrexAssistant_RequestGrabberRemoveNotification",  24, 0, 0,  40, true},
    {5595, "ImbrexAssistant_ReadQTPrefsAndImage",               24, 0, 0,  84, true},
};
// clang-format on

template <class T>
T Load(const void* base, size_t offset) {
    // Copies the bytes instead of casting the pointer, because message fields may lie at offsets
    // that do not suit T's alignment. There is no bounds check here: a request must have passed
    // Check, which fixes its size, before a field is loaded from it.
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + offset, sizeof v);
    return v;
}

// The width written is that of the argument's type, so callers either pass a variable of the exact
// wire type or name it, as Store<int32_t> does for the return code. The caller's buffer must be
// large enough for offset plus that width.
template <class T>
void Store(void* base, size_t offset, const T& v) {
    std::memcpy(static_cast<uint8_t*>(base) + offset, &v, sizeof v);
}

// The descriptor carries the address as an integer, so it passes through uintptr_t to become a
// pointer. Address 0 becomes a null pointer.
void* Address(const MachMsgOolDescriptor& d) { return reinterpret_cast<void*>(static_cast<uintptr_t>(d.address)); }

// Checks a request against its routine's shape: 0, -304 or -300.
int Check(const IxRoutineShape& s, const MachMsgHeader* rq) {
    // The shape alone decides how many descriptors a request must have; the count in the message
    // is only compared with it further down.
    const uint8_t descriptors = s.portDescriptors + s.memoryDescriptors;
    const bool complex = (rq->bits & MACH_MSGH_BITS_COMPLEX) != 0;
    // The size must match exactly, neither shorter nor longer, and this test comes first because
    // every Load below relies on it. The complex bit must be set exactly when the shape has
    // descriptors, so a plain routine cannot be sent rights or memory that nobody would give back.
    if (rq->size != s.requestSize || complex != (descriptors != 0)) return MIG_BAD_ARGUMENTS;
    if (!descriptors) return 0;
    // The descriptor count follows the 24-byte header, and the first descriptor follows the count,
    // at 24 + 4 = 28.
    if (Load<uint32_t>(rq, 24) != descriptors) return MIG_BAD_ARGUMENTS;
    size_t off = 28;
    // Port descriptors take 12 bytes each and precede the memory descriptors. After the loop off
    // stands at the first memory descriptor, for instance at 28 + 12 = 40 for a shape with one
    // port.
    for (uint8_t i = 0; i < s.portDescriptors; ++i, off += 12) {
        auto d = Load<MachMsgPortDescriptor>(rq, off);
        // Only a send right is taken; a receive or send-once right in its place is a type error,
        // as is a memory descriptor.
        if (d.type != MACH_MSG_PORT_DESCRIPTOR || d.disposition != MACH_MSG_TYPE_PORT_SEND) return MIG_TYPE_ERROR;
    }
    // Memory descriptors come next; their inline counts follow the NDR record.
    const size_t counts = off + 16u * s.memoryDescriptors + sizeof(IxNdr);
    // With two memory descriptors and no ports, off starts at 28 and the counts at 28 + 32 + 8 =
    // 68. Two 4-byte counts then end at 76, the request size in the table for such routines.
    for (uint8_t i = 0; i < s.memoryDescriptors; ++i, off += 16) {
        auto d = Load<MachMsgOolDescriptor>(rq, off);
        if (d.type != MACH_MSG_OOL_DESCRIPTOR) return MIG_TYPE_ERROR;
        // The length is sent twice, in the descriptor and inline, and both must agree. Dispatch
        // can therefore use the descriptor's size alone and never reads the inline count.
        if (d.size != Load<uint32_t>(rq, counts + 4u * i)) return MIG_TYPE_ERROR;
    }
    return 0;
}

// Turns the reply into the short error form whatever it held before: the complex bit goes, so that
// the receiver looks for a return code and not for descriptors, and the size shrinks to header,
// NDR record and code, 24 + 8 + 4 = 36 bytes.
void CodeReply(MachMsgHeader* reply, int code) {
    reply->bits &= ~MACH_MSGH_BITS_COMPLEX;
    reply->size = sizeof(IxReplyCode);
    Store(reply, offsetof(IxReplyCode, ndr), IX_NDR_RECORD);
    Store<int32_t>(reply, offsetof(IxReplyCode, RetCode), code);
}

// Success replies.
void Simple(MachMsgHeader* reply, uint32_t size) {
    // The complex bit is left as it is, so this must work on a reply whose bits were freshly set.
    // The NDR record follows the 24-byte header and takes 8 bytes, which puts the zero return code
    // at 32; the caller stores further fields after it.
    reply->size = size;
    Store(reply, 24, IX_NDR_RECORD);
    Store<int32_t>(reply, 32, 0);
}

// One 32-bit value behind the zero return code, 36 + 4 = 40 bytes in all. The value is the
// routine's own answer and may itself report a failure, while the return code only says that the
// call was carried out.
void IntReply(MachMsgHeader* reply, int32_t value) {
    Simple(reply, sizeof(IxReplyInt));
    Store(reply, offsetof(IxReplyInt, value), value);
}

// The descriptor count takes the place at offset 24 where a simple reply has its NDR record. No
// return code is written: the complex bit itself tells the client of success. The caller still has
// to store the descriptors, and the NDR record where the form has one.
void Complex(MachMsgHeader* reply, uint32_t size, uint32_t descriptors) {
    reply->bits |= MACH_MSGH_BITS_COMPLEX;
    reply->size = size;
    Store(reply, 24, descriptors);
}

// With deallocate set, sending the message also takes the memory out of our address space, so the
// sender must not touch or free it afterwards. An empty array always goes out with address 0,
// whatever pointer was passed.
MachMsgOolDescriptor Ool(void* data, uint32_t size, bool deallocate) {
    MachMsgOolDescriptor d{};
    d.address = size ? reinterpret_cast<uintptr_t>(data) : 0;
    d.deallocate = deallocate ? 1 : 0;
    d.copy = 1;
    d.type = MACH_MSG_OOL_DESCRIPTOR;
    d.size = size;
    return d;
}

// The disposition decides what the receiver gets and what we keep: MAKE_SEND derives a send right
// from a receive right that stays here, while MOVE_RECEIVE hands the receive right itself away.
MachMsgPortDescriptor PortDesc(MachPortName name, uint8_t disposition) {
    MachMsgPortDescriptor d{};
    d.name = name;
    d.disposition = disposition;
    d.type = MACH_MSG_PORT_DESCRIPTOR;
    return d;
}

// Passes the routine's array on to the client and gives up our mapping of it with the send. The
// count is stored in the descriptor and inline, the same pairing that Check demands of requests.
void BytesReply(MachMsgHeader* reply, void* data, uint32_t count) {
    Complex(reply, sizeof(IxReplyBytes), 1);
    Store(reply, offsetof(IxReplyBytes, data), Ool(data, count, true));
    Store(reply, offsetof(IxReplyBytes, ndr), IX_NDR_RECORD);
    Store(reply, offsetof(IxReplyBytes, dataCnt), count);
}

// The grabber must be a port whose receive right we hold, since MAKE_SEND derives the client's
// right from it. We keep the receive right and so go on serving the port.
void OpenReply(MachMsgHeader* reply, MachPortName grabber, const IxGrabberInfo& info) {
    Complex(reply, sizeof(IxReplyOpen), 1);
    Store(reply, offsetof(IxReplyOpen, grabber), PortDesc(grabber, MACH_MSG_TYPE_MAKE_SEND));
    Store(reply, offsetof(IxReplyOpen, ndr), IX_NDR_RECORD);
    Store(reply, offsetof(IxReplyOpen, info), info);
}

// The shortest complex reply: header, count and one port descriptor, 24 + 4 + 12 = 40 bytes, with
// neither an NDR record nor inline data.
void PortReply(MachMsgHeader* reply, MachPortName port, uint8_t disposition) {
    Complex(reply, sizeof(IxReplyPort), 1);
    Store(reply, offsetof(IxReplyPort, port), PortDesc(port, disposition));
}

// Runs a routine whose reply is the open form (port and info).
template <class F>
int RunOpen(MachMsgHeader* reply, F call) {
    // Both results start at zero and reach the reply only when the routine returns 0. Any other
    // code goes back to the caller with the reply untouched, and ImbrexAssistant_Server turns it
    // into the error form.
    MachPortName grabber = 0;
    IxGrabberInfo info{};
    int code = call(&grabber, &info);
    if (code == 0) OpenReply(reply, grabber, info);
    return code;
}

// Runs a routine whose reply is a single byte array. On success the array belongs to the reply and
// leaves with it; on failure the pointer is not looked at, so a failing routine has to clean up
// after itself.
template <class F>
int RunBytes(MachMsgHeader* reply, F call) {
    void* data = nullptr;
    uint32_t count = 0;
    int code = call(&data, &count);
    if (code == 0) BytesReply(reply, data, count);
    return code;
}

// Runs a routine whose reply is an array of ports and an array of info records. The two counts are
// independent and count elements, not bytes. IxMsg_SendOpenAllReply uses this too, to pack results
// that are already at hand.
template <class F>
int RunOpenAll(MachMsgHeader* reply, F call) {
    MachPortName* ports = nullptr;
    uint32_t portsCnt = 0, infosCnt = 0;
    void* infos = nullptr;
    int code = call(&ports, &portsCnt, &infos, &infosCnt);
    if (code != 0) return code;
    // Multiplied in 64 bits, because the descriptor's size field has only 32: a product cut to 32
    // bits would describe less memory than the records take.
    uint64_t infoBytes = uint64_t{infosCnt} * IX_INFO_DESCRIPTOR_STRIDE;
    if (infoBytes > UINT32_MAX) {
        MachVm_Deallocate(ports, uint64_t{portsCnt} * 4);
        MachVm_Deallocate(infos, infoBytes);
        return IX_FAILURE;
    }
    Complex(reply, sizeof(IxReplyOpenAll), 2);
    // Ports need a descriptor of their own: it counts names instead of bytes, and its one
    // disposition holds for every name in the array. Each port is thus sent as a send right made
    // from our receive right.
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
    // The same walk as in Check, 12 bytes for each port and 16 for each memory descriptor, so it
    // may only run on a request that has passed Check. Port rights in the request are not touched
    // here.
    size_t off = 28 + 12u * s.portDescriptors;
    for (uint8_t i = 0; i < s.memoryDescriptors; ++i, off += 16) {
        auto d = Load<MachMsgOolDescriptor>(rq, off);
        MachVm_Deallocate(Address(d), d.size);
        d.address = 0;
        // The descriptor is written back because d is only a copy; without this the request would
        // still show the old address.
        Store(rq, off, d);
    }
}

// Calls the routine for a checked request. The port the request arrived on is each routine's first
// argument and tells it which object is meant. A reply is packed only when the routine returns 0.
// Byte arrays from the request are lent for the length of the call, so a routine that needs them
// longer must copy them.
int Dispatch(const ImbrexAssistantRoutines& r, const IxRoutineShape& s, MachMsgHeader* rq, MachMsgHeader* reply) {
    const MachPortName port = rq->local;
    auto bytesIn = [&](size_t off) { return Load<MachMsgOolDescriptor>(rq, off); };
// A macro and not a function, because it has to return from Dispatch itself. An empty slot answers
// IX_FAILURE before anything of the request is used.
#define IX_NEED(slot) \
    if (!r.slot) return IX_FAILURE
    switch (s.id) {
    case IX_Connect: {
        IX_NEED(Connect);
        auto task = Load<MachMsgPortDescriptor>(rq, offsetof(IxRequestConnect, task));
        // The caller is identified through the reply port it sent. Without such a port, or when
        // the lookup fails, Connect gets a null pointer and not these placeholder values of -1, so
        // it has to handle an unknown caller.
        MachCredentials cred{-1, static_cast<uid_t>(-1), static_cast<gid_t>(-1)};
        bool known = rq->remote && MachPort_GetCredentials(rq->remote, &cred);
        MachPortName connection = 0;
        int code = r.Connect(port, task.name, known ? &cred : nullptr, &connection);
        if (code == 0) PortReply(reply, connection, MACH_MSG_TYPE_MAKE_SEND);
        return code;
    }
    case IX_ReadDevicePrefs:
        IX_NEED(ReadDevicePrefs);
        return RunBytes(reply, [&](void** d, uint32_t* c) { return r.ReadDevicePrefs(port, d, c); });
    case IX_ReadQTPrefs:
        IX_NEED(ReadQTPrefs);
        return RunBytes(reply, [&](void** d, uint32_t* c) { return r.ReadQTPrefs(port, d, c); });
    case IX_ReadQTParams:
        IX_NEED(ReadQTParams);
        return RunBytes(reply, [&](void** d, uint32_t* c) { return r.ReadQTParams(port, d, c); });
    case IX_WriteDevicePrefs:
    case IX_WriteQTPrefs:
    case IX_WriteQTParams: {
        // The three routines share one signature, so the id only picks the slot. The last arm
        // takes whatever is left, so a further case label above needs an arm of its own here or it
        // would run WriteQTParams.
        auto f = s.id == IX_WriteDevicePrefs ? r.WriteDevicePrefs
                 : s.id == IX_WriteQTPrefs   ? r.WriteQTPrefs
                                             : r.WriteQTParams;
        if (!f) return IX_FAILURE;
        auto d = bytesIn(offsetof(IxRequestBytes, data));
        int32_t saved = 0;
        int code = f(port, Address(d), d.size, &saved);
        if (code == 0) IntReply(reply, saved);
        return code;
    }
    case IX_LocalCount: {
        IX_NEED(LocalCount);
        int32_t count = 0;
        int code = r.LocalCount(port, &count);
        if (code == 0) IntReply(reply, count);
        return code;
    }
    case IX_LocalOpen:
        IX_NEED(LocalOpen);
        return RunOpen(reply, [&](MachPortName* g, IxGrabberInfo* i) { return r.LocalOpen(port, g, i); });
    case IX_LocalOpenIndex: {
        IX_NEED(LocalOpenIndex);
        // The index is signed and handed on exactly as the client sent it; Check looks at the
        // message's form only, so the range is for LocalOpenIndex to test.
        auto index = Load<int32_t>(rq, offsetof(IxRequestIndex, index));
        return RunOpen(reply, [&](MachPortName* g, IxGrabberInfo* i) { return r.LocalOpenIndex(port, index, g, i); });
    }
    case IX_LocalOpenSN:
    case IX_NetOpenSN:
    case IX_NetOpenLocation:
    case IX_NetOpenAddress:
    case IX_Open: {
        // Five opens that differ only in what their bytes mean. The last arm stands for IX_Open,
        // so a new case label needs its own arm before it.
        auto f = s.id == IX_LocalOpenSN       ? r.LocalOpenSN
                 : s.id == IX_NetOpenSN       ? r.NetOpenSN
                 : s.id == IX_NetOpenLocation ? r.NetOpenLocation
                 : s.id == IX_NetOpenAddress  ? r.NetOpenAddress
                                              : r.Open;
        if (!f) return IX_FAILURE;
        auto d = bytesIn(offsetof(IxRequestBytes, data));
        // The bytes come with a length and nothing here adds a terminating zero, so the routine
        // must not read them as a C string.
        return RunOpen(reply, [&](MachPortName* g, IxGrabberInfo* i) { return f(port, Address(d), d.size, g, i); });
    }
    case IX_LocalOpenAll:
        IX_NEED(LocalOpenAll);
        return RunOpenAll(reply, [&](MachPortName** p, uint32_t* pc, void** i, uint32_t* ic) {
            return r.LocalOpenAll(port, p, pc, i, ic);
        });
    case IX_NetOpenQT:
        IX_NEED(NetOpenQT);
        return RunOpenAll(reply, [&](MachPortName** p, uint32_t* pc, void** i, uint32_t* ic) {
            return r.NetOpenQT(port, p, pc, i, ic);
        });
    case IX_Equal: {
        IX_NEED(Equal);
        // Only memory is given back after the call, so what becomes of these two send rights is up
        // to Equal.
        auto a = Load<MachMsgPortDescriptor>(rq, offsetof(IxRequestEqual, a));
        auto b = Load<MachMsgPortDescriptor>(rq, offsetof(IxRequestEqual, b));
        int32_t equal = 0;
        int code = r.Equal(port, a.name, b.name, &equal);
        if (code == 0) IntReply(reply, equal);
        return code;
    }
    case IX_GetSN:
    case IX_GetId:
    case IX_GetProductName:
    case IX_GetLocation:
    case IX_GetRemoteAddress: {
        // As above, the last arm catches the remaining id, here IX_GetRemoteAddress.
        auto f = s.id == IX_GetSN            ? r.GetSN
                 : s.id == IX_GetId          ? r.GetId
                 : s.id == IX_GetProductName ? r.GetProductName
                 : s.id == IX_GetLocation    ? r.GetLocation
                                             : r.GetRemoteAddress;
        if (!f) return IX_FAILURE;
        return RunBytes(reply, [&](void** d, uint32_t* c) { return f(port, d, c); });
    }
    case IX_IsProtected: {
        IX_NEED(IsProtected);
        int32_t value = 0;
        int code = r.IsProtected(port, &value);
        if (code == 0) IntReply(reply, value);
        return code;
    }
    case IX_Authenticate: {
        IX_NEED(Authenticate);
        auto user = bytesIn(offsetof(IxRequestTwoBytes, first));
        auto password = bytesIn(offsetof(IxRequestTwoBytes, second));
        // A refused login is not an error of the call: the verdict travels as a value in an
        // ordinary reply, and a non-zero code means that the question could not be answered at
        // all.
        int32_t accepted = 0;
        int code = r.Authenticate(port, Address(user), user.size, Address(password), password.size, &accepted);
        if (code == 0) IntReply(reply, accepted);
        return code;
    }
    case IX_DetectVideoMode: {
        IX_NEED(DetectVideoMode);
        ioctl_videomode mode{};
        // Two outcomes are kept apart here and in the cases below: code decides whether a reply is
        // packed at all, while result is sent to the client beside the data. The mode is therefore
        // sent even when result reports a failure, and it is zero where the routine did not fill
        // it in.
        int32_t result = 0;
        int code = r.DetectVideoMode(port, &mode, &result);
        if (code == 0) {
            Simple(reply, sizeof(IxReplyDetectVideoMode));
            Store(reply, offsetof(IxReplyDetectVideoMode, mode), mode);
            Store(reply, offsetof(IxReplyDetectVideoMode, result), result);
        }
        return code;
    }
    case IX_GetVideoMode: {
        IX_NEED(GetVideoMode);
        ioctl_videomode mode{};
        int code = r.GetVideoMode(port, &mode);
        if (code == 0) {
            Simple(reply, sizeof(IxReplyGetVideoMode));
            Store(reply, offsetof(IxReplyGetVideoMode, mode), mode);
        }
        return code;
    }
    case IX_GetGrabParams: {
        IX_NEED(GetGrabParams);
        ioctl_setparams params{};
        int32_t result = 0;
        int code = r.GetGrabParams(port, &params, &result);
        if (code == 0) {
            Simple(reply, sizeof(IxReplyGetGrabParams));
            Store(reply, offsetof(IxReplyGetGrabParams, params), params);
            Store(reply, offsetof(IxReplyGetGrabParams, result), result);
        }
        return code;
    }
    case IX_GetGrabParamsAndAdjRange: {
        IX_NEED(GetGrabParamsAndAdjRange);
        ioctl_setparams params{};
        zet_adjustment_range range{};
        int32_t result = 0;
        int code = r.GetGrabParamsAndAdjRange(port, &params, &range, &result);
        if (code == 0) {
            Simple(reply, sizeof(IxReplyGetGrabParamsAndAdjRange));
            Store(reply, offsetof(IxReplyGetGrabParamsAndAdjRange, params), params);
            Store(reply, offsetof(IxReplyGetGrabParamsAndAdjRange, range), range);
            Store(reply, offsetof(IxReplyGetGrabParamsAndAdjRange, result), result);
        }
        return code;
    }
    case IX_SetGrabParams: {
        IX_NEED(SetGrabParams);
        // Copied into a local so that the routine gets a properly aligned structure; changes it
        // makes to the copy do not reach the client, because the reply holds only the result.
        auto params = Load<ioctl_setparams>(rq, offsetof(IxRequestSetGrabParams, params));
        int32_t result = 0;
        int code = r.SetGrabParams(port, &params, &result);
        if (code == 0) IntReply(reply, result);
        return code;
    }
    case IX_GetProperty: {
        IX_NEED(GetProperty);
        // The property travels both ways: the routine gets the client's structure, works on it in
        // place, and the whole of it is sent back with the result. The reply is 8 bytes longer
        // than the request, 300 against 292, for the return code and the result.
        auto property = Load<zet_ioctl_property>(rq, offsetof(IxRequestProperty, property));
        int32_t result = 0;
        int code = r.GetProperty(port, &property, &result);
        if (code == 0) {
            Simple(reply, sizeof(IxReplyGetProperty));
            Store(reply, offsetof(IxReplyGetProperty, property), property);
            Store(reply, offsetof(IxReplyGetProperty, result), result);
        }
        return code;
    }
    case IX_SetProperty: {
        IX_NEED(SetProperty);
        auto property = Load<zet_ioctl_property>(rq, offsetof(IxRequestProperty, property));
        int32_t result = 0;
        int code = r.SetProperty(port, &property, &result);
        if (code == 0) IntReply(reply, result);
        return code;
    }
    case IX_GetVgaModes: {
        IX_NEED(GetVgaModes);
        void *custom = nullptr, *standard = nullptr;
        uint32_t customCnt = 0, standardCnt = 0;
        int32_t result = 0;
        int code = r.GetVgaModes(port, &custom, &customCnt, &standard, &standardCnt, &result);
        if (code == 0) {
            // The custom modes come first in this reply and the standard ones second. Both counts
            // are in bytes, as Ool takes them for the sizes.
            Complex(reply, sizeof(IxReplyGetVgaModes), 2);
            Store(reply, offsetof(IxReplyGetVgaModes, custom), Ool(custom, customCnt, true));
            Store(reply, offsetof(IxReplyGetVgaModes, standard), Ool(standard, standardCnt, true));
            Store(reply, offsetof(IxReplyGetVgaModes, ndr), IX_NDR_RECORD);
            Store(reply, offsetof(IxReplyGetVgaModes, customCnt), customCnt);
            Store(reply, offsetof(IxReplyGetVgaModes, standardCnt), standardCnt);
            Store(reply, offsetof(IxReplyGetVgaModes, result), result);
        }
        return code;
    }
    case IX_SetVgaModes: {
        IX_NEED(SetVgaModes);
        // The order is the reverse of the reply of GetVgaModes: here the standard modes come first
        // and the custom ones second. Swapping the two would still pass Check, as both are plain
        // byte arrays.
        auto standard = bytesIn(offsetof(IxRequestTwoBytes, first));
        auto custom = bytesIn(offsetof(IxRequestTwoBytes, second));
        int32_t result = 0;
        int code = r.SetVgaModes(port, Address(standard), standard.size, Address(custom), custom.size, &result);
        if (code == 0) IntReply(reply, result);
        return code;
    }
    case IX_SetMaxFps: {
        IX_NEED(SetMaxFps);
        int code = r.SetMaxFps(port, Load<double>(rq, offsetof(IxRequestSetMaxFps, fps)));
        // There is nothing to return but success, so the reply is the 36-byte code form with a
        // return code of 0.
        if (code == 0) Simple(reply, sizeof(IxReplyCode));
        return code;
    }
    case IX_Start: {
        IX_NEED(Start);
        // Start and GrabFrame share one request layout, a format and a rectangle, so a change to
        // it affects both.
        auto rect = Load<zet_rect>(rq, offsetof(IxRequestFormatRect, rect));
        int code = r.Start(port, Load<uint32_t>(rq, offsetof(IxRequestFormatRect, format)), &rect);
        if (code == 0) Simple(reply, sizeof(IxReplyCode));
        return code;
    }
    case IX_Stop: {
        IX_NEED(Stop);
        int code = r.Stop(port);
        if (code == 0) Simple(reply, sizeof(IxReplyCode));
        return code;
    }
    case IX_GrabFrame: {
        IX_NEED(GrabFrame);
        // The client's rectangle and the one sent back are separate variables, so the reply
        // carries what the routine stored in cropOut and not an echo of the request.
        auto crop = Load<zet_rect>(rq, offsetof(IxRequestFormatRect, rect));
        void* pixels = nullptr;
        uint32_t pixelsCnt = 0, format = 0;
        zet_rect cropOut{};
        ioctl_videomode mode{};
        int32_t counter = 0, result = 0;
        int code = r.GrabFrame(port, Load<uint32_t>(rq, offsetof(IxRequestFormatRect, format)), &crop, &pixels,
                               &pixelsCnt, &format, &cropOut, &mode, &counter, &result);
        if (code == 0) {
            Complex(reply, sizeof(IxReplyGrabFrame), 1);
            // The one array sent without deallocate: the pixels stay mapped here after the send
            // and remain the routine's to manage. Passing true would pull the frame buffer out of
            // our address space with the first reply.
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
    case IX_RequestGrabberAddNotification:
    case IX_RequestGrabberRemoveNotification: {
        // The notice port is created on our side, yet the client is to listen on it, so the reply
        // moves the receive right to the client. Notices are later sent to that port with a send
        // right, as IxMsg_SendGrabberAdded does.
        auto f = s.id == IX_RequestGrabberAddNotification ? r.RequestGrabberAddNotification
                                                          : r.RequestGrabberRemoveNotification;
        if (!f) return IX_FAILURE;
        MachPortName notice = 0;
        int code = f(port, &notice);
        if (code == 0) PortReply(reply, notice, MACH_MSG_TYPE_MOVE_RECEIVE);
        return code;
    }
    case IX_ReadQTPrefsAndImage: {
        IX_NEED(ReadQTPrefsAndImage);
        void *prefs = nullptr, *image = nullptr;
        uint32_t prefsCnt = 0, imageCnt = 0;
        uint64_t imageSize = 0;
        int code = r.ReadQTPrefsAndImage(port, &prefs, &prefsCnt, &image, &imageCnt, &imageSize);
        if (code == 0) {
            // Two descriptors and the two counts put imageSize at 24 + 4 + 32 + 8 + 8 = 76, which
            // is no multiple of 8, and end the reply at 84 bytes.
            Complex(reply, sizeof(IxReplyQTPrefsAndImage), 2);
            Store(reply, offsetof(IxReplyQTPrefsAndImage, prefs), Ool(prefs, prefsCnt, true));
            Store(reply, offsetof(IxReplyQTPrefsAndImage, image), Ool(image, imageCnt, true));
            Store(reply, offsetof(IxReplyQTPrefsAndImage, ndr), IX_NDR_RECORD);
            Store(reply, offsetof(IxReplyQTPrefsAndImage, prefsCnt), prefsCnt);
            Store(reply, offsetof(IxReplyQTPrefsAndImage, imageCnt), imageCnt);
            Store(reply, offsetof(IxReplyQTPrefsAndImage, imageSize), imageSize);  // unaligned: memcpy
        }
        return code;
    }
    // Reached when a routine has a row in the table but no case here.
    default:
        return IX_FAILURE;
    }
#undef IX_NEED
}

}  // namespace

// Finds the row by subtraction, so the rows must stay in the order of their ids and without gaps:
// id 5572 gives index 17, the row of ImbrexAssistant_Equal. An id outside the half-open range
// gives null.
const IxRoutineShape* ImbrexAssistant_Server_routine(int32_t id) {
    if (id < IX_ID_BASE || id >= IX_ID_END) return nullptr;
    return &kShapes[id - IX_ID_BASE];
}

// Tells whether a message is well formed without running it or writing a reply. An id outside the
// table passes only when the message is not complex, which lets the bare internal messages through
// but nothing that carries rights or memory.
bool ImbrexAssistant_Server_accepts(const MachMsgHeader* request) {
    const IxRoutineShape* shape = ImbrexAssistant_Server_routine(request->id);
    return shape ? Check(*shape, request) == 0 : !(request->bits & MACH_MSGH_BITS_COMPLEX);
}

// Serves one request: prepares the reply header, finds the shape, checks the request, runs the
// routine and packs the answer. It returns false only for an id outside the table; a malformed
// request or a failed routine returns true with an error reply. In each case the reply is filled
// in and ready to send, and its buffer must hold the largest reply form.
bool ImbrexAssistant_Server(const ImbrexAssistantRoutines* routines, MachMsgHeader* request, MachMsgHeader* reply) {
    // Clears just the short form, so the functions that pack a longer reply have to write each of
    // its fields themselves.
    std::memset(reply, 0, sizeof(IxReplyCode));
    reply->bits = request->bits & MACH_MSGH_BITS_REMOTE_MASK;
    reply->remote = request->remote;
    reply->size = sizeof(IxReplyCode);
    reply->local = MACH_PORT_NULL;
    // Any id may arrive: wrap like the original instead of overflowing.
    reply->id = static_cast<int32_t>(static_cast<uint32_t>(request->id) + IX_REPLY_OFFSET);
    // Looked up once the header is complete, since an unknown id gets a reply as well.
    const IxRoutineShape* shape = ImbrexAssistant_Server_routine(request->id);
    if (!shape) {
        CodeReply(reply, MIG_BAD_ID);
        return false;
    }
    int code = Check(*shape, request);
    if (code == 0) {
        // Stands in for a null table: each of its slots is empty, so every request that passes
        // Check is answered with IX_FAILURE.
        static const ImbrexAssistantRoutines none{};
        code = Dispatch(routines ? *routines : none, *shape, request, reply);
        // Runs whether the routine succeeded or not, and only behind Check, which has confirmed
        // where the descriptors lie and what sizes they give.
        ReleaseRequestMemory(*shape, request);
    }
    if (code != 0) CodeReply(reply, code);
    return true;
}

// Builds a one-way notice in the layout of an open reply; no local port is set, so no answer can
// come back. COPY_SEND leaves us our send right to the notice port for later notices. Without an
// info the record goes out as zeros.
MachReturn IxMsg_SendGrabberAdded(MachPortName noticePort, MachPortName grabberPort, const IxGrabberInfo* info) {
    IxReplyOpen m{};
    m.head.bits = MACH_MSGH_BITS_COMPLEX | MACH_MSG_TYPE_COPY_SEND;
    m.head.size = sizeof m;
    m.head.remote = noticePort;
    m.head.id = IX_MSG_GRABBER_ADDED;
    m.body.count = 1;
    m.grabber = PortDesc(grabberPort, MACH_MSG_TYPE_MAKE_SEND);
    m.ndr = IX_NDR_RECORD;
    if (info) m.info = *info;
    return MachMsg_Send(&m.head, 0);
}

// Sends a header and nothing else, so the id is the whole message. Our send right to the port is
// copied and stays usable.
MachReturn IxMsg_SendBare(MachPortName port, int32_t id) {
    MachMsgHeader m{MACH_MSG_TYPE_COPY_SEND, sizeof(MachMsgHeader), port, MACH_PORT_NULL, 0, id};
    return MachMsg_Send(&m, 0);
}

namespace {

// Writes the header of a reply that is sent apart from its request, from the port, bits and id the
// caller has kept. The values follow the same rules as in ImbrexAssistant_Server, so the client
// cannot tell the two kinds of reply apart. The size is left to the function that packs the body.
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
    // Must come before OpenReply: it assigns the bits outright and would wipe out the complex bit
    // that OpenReply adds.
    DeferredHeader(&m.head, reply, replyBits, requestId);
    OpenReply(&m.head, grabber, info ? *info : IxGrabberInfo{});
    return MachMsg_Send(&m.head, 0);
}

// Takes over both arrays: they leave with the message or are given back here, so the caller must
// not use them again.
MachReturn IxMsg_SendOpenAllReply(MachPortName reply, uint32_t replyBits, int32_t requestId, MachPortName* ports,
                                  uint32_t portsCnt, void* infos, uint32_t infosCnt) {
    // The same limit as in RunOpenAll, tested beforehand so that the ports can be destroyed too.
    // It also means that RunOpenAll below cannot fail, which is why its return value is not looked
    // at.
    if (uint64_t{infosCnt} * IX_INFO_DESCRIPTOR_STRIDE > UINT32_MAX) {
        // Too many records to describe: the client gets the error reply.
        for (uint32_t k = 0; k < portsCnt; ++k) MachPort_Destroy(ports[k]);
        // Only after the loop above, which still reads the port names from this array.
        MachVm_Deallocate(ports, uint64_t{portsCnt} * 4);
        MachVm_Deallocate(infos, uint64_t{infosCnt} * IX_INFO_DESCRIPTOR_STRIDE);
        IxReplyCode e{};
        DeferredHeader(&e.head, reply, replyBits, requestId);
        CodeReply(&e.head, IX_FAILURE);
        return MachMsg_Send(&e.head, 0);
    }
    IxReplyOpenAll m{};
    DeferredHeader(&m.head, reply, replyBits, requestId);
    // No routine runs here: the lambda just hands over the finished results, so that deferred and
    // direct replies are packed by the same code.
    RunOpenAll(&m.head, [&](MachPortName** p, uint32_t* pc, void** i, uint32_t* ic) {
        *p = ports;
        *pc = portsCnt;
        *i = infos;
        *ic = infosCnt;
        return 0;
    });
    return MachMsg_Send(&m.head, 0);
}
