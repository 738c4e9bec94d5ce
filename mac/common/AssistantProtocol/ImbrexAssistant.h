// The assistant's message protocol: the 41 routines of subsystem 5555 with
// the byte layout of every request and reply, the checks made before a
// routine runs, the table through which the daemon supplies the routines,
// the demultiplexer, and the notices and internal messages.
//
// Layouts are those a 64-bit daemon sees: a 24-byte header, then (complex
// messages) the descriptor count at 24 and descriptors from 28, then the NDR
// record and the inline fields. Every record below is packed; multi-byte
// fields that are not naturally aligned (descriptor addresses, the u64 of the
// 5595 reply) are read and written with memcpy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "records/zet_ioctl.h"
#include "platform/mach/mach.h"

inline constexpr const char* IX_SERVICE_NAME = "com.norvane.ImbrexAssistant";

// Routine ids.
enum : int32_t {
    IX_ID_BASE = 5555,
    IX_Connect = 5555,
    IX_ReadDevicePrefs = 5556,
    IX_WriteDevicePrefs = 5557,
    IX_ReadQTPrefs = 5558,
    IX_WriteQTPrefs = 5559,
    IX_ReadQTParams = 5560,
    IX_WriteQTParams = 5561,
    IX_LocalCount = 5562,
    IX_LocalOpen = 5563,
    IX_LocalOpenSN = 5564,
    IX_LocalOpenIndex = 5565,
    IX_LocalOpenAll = 5566,
    IX_NetOpenSN = 5567,
    IX_NetOpenLocation = 5568,
    IX_NetOpenAddress = 5569,
    IX_NetOpenQT = 5570,
    IX_Open = 5571,
    IX_Equal = 5572,
    IX_GetSN = 5573,
    IX_GetId = 5574,
    IX_GetProductName = 5575,
    IX_GetLocation = 5576,
    IX_GetRemoteAddress = 5577,
    IX_IsProtected = 5578,
    IX_Authenticate = 5579,
    IX_DetectVideoMode = 5580,
    IX_GetVideoMode = 5581,
    IX_GetGrabParams = 5582,
    IX_GetGrabParamsAndAdjRange = 5583,
    IX_SetGrabParams = 5584,
    IX_GetProperty = 5585,
    IX_SetProperty = 5586,
    IX_GetVgaModes = 5587,
    IX_SetVgaModes = 5588,
    IX_SetMaxFps = 5589,
    IX_Start = 5590,
    IX_Stop = 5591,
    IX_GrabFrame = 5592,
    IX_RequestGrabberAddNotification = 5593,
    IX_RequestGrabberRemoveNotification = 5594,
    IX_ReadQTPrefsAndImage = 5595,
    IX_ID_END = 5596,  // end marker of the routine table
    IX_ROUTINE_COUNT = IX_ID_END - IX_ID_BASE,
    IX_REPLY_OFFSET = 100,
};

// Notices to clients and the daemon's internal messages.
enum : int32_t {
    IX_MSG_GRABBER_ADDED = 5553,
    IX_MSG_GRABBER_REMOVED = 5554,
    IX_MSG_GRABBER_DIED = 61,
    IX_MSG_GRABBER_WAKE = 62,
    IX_MSG_REFRESH = 63,
    // Frames from the grabber's pool (on a grabber port): a grab answered
    // with a buffer of the pool (reply 165), and a client's release of one.
    IX_MSG_GRAB_SHARED = 65,
    IX_MSG_RELEASE_FRAME = 66,
    IX_MSG_NO_SENDERS = MACH_NOTIFY_NO_SENDERS,  // 70
};

// The frame pool. Each grabber keeps at most IX_POOL_MAX buffers shared with
// its clients (read-only for them, whatever they do with the descriptor they
// receive: only the daemon and the grabber's node write them); a grab through IX_MSG_GRAB_SHARED is made
// in a free one and answered with its index and generation, the buffer's
// memory travelling only the first time that client gets that buffer (it
// maps each one once). The buffer is the client's until it sends
// IX_MSG_RELEASE_FRAME (or its port goes) and is written again only when
// every client has released it. A client holding IX_POOL_HELD_MAX frames, or
// a grab that finds no free buffer, gets a frame of its own instead (buffer
// -1, memory sent as by IX_GrabFrame), so nobody waits for a stalled client.
inline constexpr int32_t IX_POOL_MAX = 16;
inline constexpr int32_t IX_POOL_HELD_MAX = 4;

// What one client process may hold of the daemon's frame memory across all
// its grabber ports, however many it opens (on one connection or several):
// pool frames it has not released plus replies carrying frame memory that
// it has not read. A grab (IX_GrabFrame or IX_MSG_GRAB_SHARED) that finds
// the process at the bound is answered at once, without grabbing, as one
// for which there is no memory: success, no pixels, frame result code 4,
// counter 0; it grabs again once the process has read or released frames.
// A client that uses the protocol as it is meant never comes near it: its
// calls wait for their replies, so it has at most one reply on its way per
// grabber port, and it holds at most IX_POOL_HELD_MAX pool frames of a
// grabber (beyond them it gets frames of its own, which it reads and so no
// longer holds here); 32 covers six grabbers used at once at both maxima,
// more than any of the daemon's clients shows at a time. The per-port bounds
// (IX_POOL_HELD_MAX, MACH_UNREAD_MEMORY_REPLIES_MAX) alone would let a client
// that opens many ports pin without limit. The daemon also bounds the frame
// memory it holds for all its clients together (whatever their number, and
// however their ports travel between processes) and answers a grab beyond
// that bound the same way.
inline constexpr int32_t IX_CLIENT_FRAMES_MAX = 32;

// Return codes of the routines proper.
inline constexpr int IX_OK = 0;
inline constexpr int IX_INVALID_PORT = 4;  // not a registered connection port, or the credential switch failed
inline constexpr int IX_FAILURE = 5;       // wrong thread for the port kind, no client record, no memory

// Largest request (and receive buffer of every serving thread) and reply.
inline constexpr uint32_t IX_MAX_REQUEST_SIZE = 300;
inline constexpr uint32_t IX_MAX_REPLY_SIZE = 300;
// The info array of 5566 and 5570 is described as this many bytes per record
// (its records are packed at a stride of 12); the region sent is at least
// that large, the bytes behind the records zero.
inline constexpr uint32_t IX_INFO_DESCRIPTOR_STRIDE = 84;

#pragma pack(push, 1)

struct IxNdr {
    uint8_t bytes[8];
};

// Identity of a grabber sent with every grabber port (12 bytes).
struct IxGrabberInfo {
    int32_t hash;        // Imbrex_Hash
    uint32_t caps;       // Imbrex_GetCaps
    uint32_t productId;  // Imbrex_GetProductId; bits 16-23 the kind
};

// ---- Requests ---------------------------------------------------------------
struct IxRequestEmpty {  // 24: routines without inputs
    MachMsgHeader head;
};
struct IxRequestConnect {  // 5555, complex 40
    MachMsgHeader head;
    MachMsgBody body;
    MachMsgPortDescriptor task;
};
struct IxRequestBytes {  // complex 56: one byte array (prefs blob, serial, location, address)
    MachMsgHeader head;
    MachMsgBody body;
    MachMsgOolDescriptor data;
    IxNdr ndr;
    uint32_t dataCnt;
};
struct IxRequestIndex {  // 5565, 36
    MachMsgHeader head;
    IxNdr ndr;
    int32_t index;
};
struct IxRequestEqual {  // 5572, complex 52
    MachMsgHeader head;
    MachMsgBody body;
    MachMsgPortDescriptor a;
    MachMsgPortDescriptor b;
};
struct IxRequestTwoBytes {  // 5579 (user, password), 5588 (standard modes, custom modes): complex 76
    MachMsgHeader head;
    MachMsgBody body;
    MachMsgOolDescriptor first;
    MachMsgOolDescriptor second;
    IxNdr ndr;
    uint32_t firstCnt;
    uint32_t secondCnt;
};
struct IxRequestSetGrabParams {  // 5584, 64
    MachMsgHeader head;
    IxNdr ndr;
    ioctl_setparams params;
};
struct IxRequestProperty {  // 5585, 5586: 292
    MachMsgHeader head;
    IxNdr ndr;
    zet_ioctl_property property;
};
struct IxRequestSetMaxFps {  // 5589, 40
    MachMsgHeader head;
    IxNdr ndr;
    double fps;
};
struct IxRequestFormatRect {  // 5590, 5592: 52
    MachMsgHeader head;
    IxNdr ndr;
    uint32_t format;
    zet_rect rect;
};

// ---- Replies ----------------------------------------------------------------
struct IxReplyCode {  // 36: errors, and 5589-5591
    MachMsgHeader head;
    IxNdr ndr;
    int32_t RetCode;
};
struct IxReplyInt {  // 40: one i32 output
    MachMsgHeader head;
    IxNdr ndr;
    int32_t RetCode;
    int32_t value;
};
struct IxReplyPort {  // complex 40: 5555 (make-send), 5593 and 5594 (move-receive)
    MachMsgHeader head;
    MachMsgBody body;
    MachMsgPortDescriptor port;
};
struct IxReplyBytes {  // complex 56: one byte array
    MachMsgHeader head;
    MachMsgBody body;
    MachMsgOolDescriptor data;
    IxNdr ndr;
    uint32_t dataCnt;
};
struct IxReplyOpen {  // complex 60: grabber port and its info; also notice 5553
    MachMsgHeader head;
    MachMsgBody body;
    MachMsgPortDescriptor grabber;
    IxNdr ndr;
    IxGrabberInfo info;
};
struct IxReplyOpenAll {  // complex 76: 5566, 5570
    MachMsgHeader head;
    MachMsgBody body;
    MachMsgOolPortsDescriptor ports;
    MachMsgOolDescriptor infos;
    IxNdr ndr;
    uint32_t portsCnt;
    uint32_t infosCnt;
};
struct IxReplyDetectVideoMode {  // 5580, 52
    MachMsgHeader head;
    IxNdr ndr;
    int32_t RetCode;
    ioctl_videomode mode;
    int32_t result;
};
struct IxReplyGetVideoMode {  // 5581, 48
    MachMsgHeader head;
    IxNdr ndr;
    int32_t RetCode;
    ioctl_videomode mode;
};
struct IxReplyGetGrabParams {  // 5582, 72
    MachMsgHeader head;
    IxNdr ndr;
    int32_t RetCode;
    ioctl_setparams params;
    int32_t result;
};
struct IxReplyGetGrabParamsAndAdjRange {  // 5583, 104
    MachMsgHeader head;
    IxNdr ndr;
    int32_t RetCode;
    ioctl_setparams params;
    zet_adjustment_range range;
    int32_t result;
};
struct IxReplyGetProperty {  // 5585, 300
    MachMsgHeader head;
    IxNdr ndr;
    int32_t RetCode;
    zet_ioctl_property property;
    int32_t result;
};
struct IxReplyGetVgaModes {  // 5587, complex 80
    MachMsgHeader head;
    MachMsgBody body;
    MachMsgOolDescriptor custom;
    MachMsgOolDescriptor standard;
    IxNdr ndr;
    uint32_t customCnt;
    uint32_t standardCnt;
    int32_t result;
};
struct IxReplyGrabFrame {  // 5592, complex 96
    MachMsgHeader head;
    MachMsgBody body;
    MachMsgOolDescriptor pixels;  // virtual copy, not deallocated
    IxNdr ndr;
    uint32_t format;
    zet_rect crop;
    uint32_t pixelsCnt;
    ioctl_videomode mode;
    int32_t counter;
    int32_t result;
};
struct IxReplyGrabShared {  // 165, complex 104
    IxReplyGrabFrame frame;  // pixels: the whole buffer the first time, else none
    int32_t buffer;          // index in the pool, -1 for a frame of the client's own
    uint32_t generation;     // of the buffer's pages at that index
};
struct IxRequestReleaseFrame {  // 66: 40, no reply
    MachMsgHeader head;
    IxNdr ndr;
    int32_t buffer;
    uint32_t generation;
};
struct IxReplyQTPrefsAndImage {  // 5595, complex 84
    MachMsgHeader head;
    MachMsgBody body;
    MachMsgOolDescriptor prefs;
    MachMsgOolDescriptor image;
    IxNdr ndr;
    uint32_t prefsCnt;
    uint32_t imageCnt;
    uint64_t imageSize;  // at 76: not aligned, reach it with memcpy
};

#pragma pack(pop)

// clang-format off
static_assert(sizeof(IxNdr) == 8);
static_assert(sizeof(IxGrabberInfo) == 12 && offsetof(IxGrabberInfo, caps) == 4 && offsetof(IxGrabberInfo, productId) == 8);
static_assert(sizeof(IxRequestEmpty) == 24);
static_assert(sizeof(IxRequestConnect) == 40 && offsetof(IxRequestConnect, task) == 28);
static_assert(sizeof(IxRequestBytes) == 56 && offsetof(IxRequestBytes, data) == 28 && offsetof(IxRequestBytes, ndr) == 44 && offsetof(IxRequestBytes, dataCnt) == 52);
static_assert(sizeof(IxRequestIndex) == 36 && offsetof(IxRequestIndex, ndr) == 24 && offsetof(IxRequestIndex, index) == 32);
static_assert(sizeof(IxRequestEqual) == 52 && offsetof(IxRequestEqual, a) == 28 && offsetof(IxRequestEqual, b) == 40);
static_assert(sizeof(IxRequestTwoBytes) == 76 && offsetof(IxRequestTwoBytes, first) == 28 && offsetof(IxRequestTwoBytes, second) == 44 && offsetof(IxRequestTwoBytes, ndr) == 60 && offsetof(IxRequestTwoBytes, firstCnt) == 68 && offsetof(IxRequestTwoBytes, secondCnt) == 72);
static_assert(sizeof(IxRequestSetGrabParams) == 64 && offsetof(IxRequestSetGrabParams, params) == 32);
static_assert(sizeof(IxRequestProperty) == 292 && offsetof(IxRequestProperty, property) == 32);
static_assert(sizeof(IxRequestSetMaxFps) == 40 && offsetof(IxRequestSetMaxFps, fps) == 32);
static_assert(sizeof(IxRequestFormatRect) == 52 && offsetof(IxRequestFormatRect, format) == 32 && offsetof(IxRequestFormatRect, rect) == 36);
static_assert(sizeof(IxReplyCode) == 36 && offsetof(IxReplyCode, ndr) == 24 && offsetof(IxReplyCode, RetCode) == 32);
static_assert(sizeof(IxReplyInt) == 40 && offsetof(IxReplyInt, value) == 36);
static_assert(sizeof(IxReplyPort) == 40 && offsetof(IxReplyPort, port) == 28);
static_assert(sizeof(IxReplyBytes) == 56 && offsetof(IxReplyBytes, data) == 28 && offsetof(IxReplyBytes, ndr) == 44 && offsetof(IxReplyBytes, dataCnt) == 52);
static_assert(sizeof(IxReplyOpen) == 60 && offsetof(IxReplyOpen, grabber) == 28 && offsetof(IxReplyOpen, ndr) == 40 && offsetof(IxReplyOpen, info) == 48);
static_assert(sizeof(IxReplyOpenAll) == 76 && offsetof(IxReplyOpenAll, ports) == 28 && offsetof(IxReplyOpenAll, infos) == 44 && offsetof(IxReplyOpenAll, ndr) == 60 && offsetof(IxReplyOpenAll, portsCnt) == 68 && offsetof(IxReplyOpenAll, infosCnt) == 72);
static_assert(sizeof(IxReplyDetectVideoMode) == 52 && offsetof(IxReplyDetectVideoMode, mode) == 36 && offsetof(IxReplyDetectVideoMode, result) == 48);
static_assert(sizeof(IxReplyGetVideoMode) == 48 && offsetof(IxReplyGetVideoMode, mode) == 36);
static_assert(sizeof(IxReplyGetGrabParams) == 72 && offsetof(IxReplyGetGrabParams, params) == 36 && offsetof(IxReplyGetGrabParams, result) == 68);
static_assert(sizeof(IxReplyGetGrabParamsAndAdjRange) == 104 && offsetof(IxReplyGetGrabParamsAndAdjRange, params) == 36 && offsetof(IxReplyGetGrabParamsAndAdjRange, range) == 68 && offsetof(IxReplyGetGrabParamsAndAdjRange, result) == 100);
static_assert(sizeof(IxReplyGetProperty) == 300 && offsetof(IxReplyGetProperty, property) == 36 && offsetof(IxReplyGetProperty, result) == 296);
static_assert(sizeof(IxReplyGetVgaModes) == 80 && offsetof(IxReplyGetVgaModes, custom) == 28 && offsetof(IxReplyGetVgaModes, standard) == 44 && offsetof(IxReplyGetVgaModes, ndr) == 60 && offsetof(IxReplyGetVgaModes, customCnt) == 68 && offsetof(IxReplyGetVgaModes, standardCnt) == 72 && offsetof(IxReplyGetVgaModes, result) == 76);
static_assert(sizeof(IxReplyGrabFrame) == 96 && offsetof(IxReplyGrabFrame, pixels) == 28 && offsetof(IxReplyGrabFrame, ndr) == 44 && offsetof(IxReplyGrabFrame, format) == 52 && offsetof(IxReplyGrabFrame, crop) == 56 && offsetof(IxReplyGrabFrame, pixelsCnt) == 72 && offsetof(IxReplyGrabFrame, mode) == 76 && offsetof(IxReplyGrabFrame, counter) == 88 && offsetof(IxReplyGrabFrame, result) == 92);
static_assert(sizeof(IxReplyGrabShared) == 104 && sizeof(IxRequestReleaseFrame) == 40, "frame pool messages");
static_assert(sizeof(IxReplyQTPrefsAndImage) == 84 && offsetof(IxReplyQTPrefsAndImage, prefs) == 28 && offsetof(IxReplyQTPrefsAndImage, image) == 44 && offsetof(IxReplyQTPrefsAndImage, ndr) == 60 && offsetof(IxReplyQTPrefsAndImage, prefsCnt) == 68 && offsetof(IxReplyQTPrefsAndImage, imageCnt) == 72 && offsetof(IxReplyQTPrefsAndImage, imageSize) == 76);
// clang-format on

// The NDR record of our messages.
inline constexpr IxNdr IX_NDR_RECORD = {{MACH_NDR_RECORD[0], MACH_NDR_RECORD[1], MACH_NDR_RECORD[2], MACH_NDR_RECORD[3],
                                        MACH_NDR_RECORD[4], MACH_NDR_RECORD[5], MACH_NDR_RECORD[6], MACH_NDR_RECORD[7]}};

// ---------------------------------------------------------------------------
// The routines proper, supplied by the daemon. Every routine gets the port
// the request arrived on first and answers IX_OK, IX_INVALID_PORT or
// IX_FAILURE (Part of the contract of each: see the daemon). On a non-zero
// answer no output is sent and the request's rights are given back by the
// serving loop, so a failing routine leaves them alone. A NULL slot answers
// IX_FAILURE.
//
// Inputs: byte arrays received are read-only memory valid during the call
// (the demultiplexer gives them back afterwards; copy what must stay). Port
// rights received (the task port, the two grabber ports of Equal) belong to
// the routine when it answers IX_OK.
// Outputs: byte arrays are regions of MachVm_Allocate (or NULL with count
// 0) given away with the reply, except the pixels of GrabFrame, which stay
// the daemon's (they become read-only when sent); the info region of
// LocalOpenAll and NetOpenQT holds at least infosCnt x 84 bytes. Ports are
// receive rights whose send right the reply makes (Connect, the opens), or
// whose receive right it moves (the two notification requests); 0 is none.
struct ImbrexAssistantRoutines {
    int (*Connect)(MachPortName port, MachPortName task, const MachCredentials* caller, MachPortName* connection);
    int (*ReadDevicePrefs)(MachPortName port, void** data, uint32_t* dataCnt);
    int (*WriteDevicePrefs)(MachPortName port, const void* data, uint32_t dataCnt, int32_t* saved);
    int (*ReadQTPrefs)(MachPortName port, void** data, uint32_t* dataCnt);
    int (*WriteQTPrefs)(MachPortName port, const void* data, uint32_t dataCnt, int32_t* saved);
    int (*ReadQTParams)(MachPortName port, void** data, uint32_t* dataCnt);
    int (*WriteQTParams)(MachPortName port, const void* data, uint32_t dataCnt, int32_t* saved);
    int (*LocalCount)(MachPortName port, int32_t* count);
    int (*LocalOpen)(MachPortName port, MachPortName* grabber, IxGrabberInfo* info);
    int (*LocalOpenSN)(MachPortName port, const void* sn, uint32_t snCnt, MachPortName* grabber, IxGrabberInfo* info);
    int (*LocalOpenIndex)(MachPortName port, int32_t index, MachPortName* grabber, IxGrabberInfo* info);
    int (*LocalOpenAll)(MachPortName port, MachPortName** ports, uint32_t* portsCnt, void** infos, uint32_t* infosCnt);
    int (*NetOpenSN)(MachPortName port, const void* sn, uint32_t snCnt, MachPortName* grabber, IxGrabberInfo* info);
    int (*NetOpenLocation)(MachPortName port, const void* location, uint32_t locationCnt, MachPortName* grabber,
                           IxGrabberInfo* info);
    int (*NetOpenAddress)(MachPortName port, const void* address, uint32_t addressCnt, MachPortName* grabber,
                          IxGrabberInfo* info);
    int (*NetOpenQT)(MachPortName port, MachPortName** ports, uint32_t* portsCnt, void** infos, uint32_t* infosCnt);
    int (*Open)(MachPortName port, const void* location, uint32_t locationCnt, MachPortName* grabber,
                IxGrabberInfo* info);
    int (*Equal)(MachPortName port, MachPortName a, MachPortName b, int32_t* equal);
    int (*GetSN)(MachPortName port, void** data, uint32_t* dataCnt);
    int (*GetId)(MachPortName port, void** data, uint32_t* dataCnt);
    int (*GetProductName)(MachPortName port, void** data, uint32_t* dataCnt);
    int (*GetLocation)(MachPortName port, void** data, uint32_t* dataCnt);
    int (*GetRemoteAddress)(MachPortName port, void** data, uint32_t* dataCnt);
    int (*IsProtected)(MachPortName port, int32_t* isProtected);
    int (*Authenticate)(MachPortName port, const void* user, uint32_t userCnt, const void* password,
                        uint32_t passwordCnt, int32_t* accepted);
    int (*DetectVideoMode)(MachPortName port, ioctl_videomode* mode, int32_t* result);
    int (*GetVideoMode)(MachPortName port, ioctl_videomode* mode);
    int (*GetGrabParams)(MachPortName port, ioctl_setparams* params, int32_t* result);
    int (*GetGrabParamsAndAdjRange)(MachPortName port, ioctl_setparams* params, zet_adjustment_range* range,
                                    int32_t* result);
    int (*SetGrabParams)(MachPortName port, const ioctl_setparams* params, int32_t* result);
    int (*GetProperty)(MachPortName port, zet_ioctl_property* property, int32_t* result);
    int (*SetProperty)(MachPortName port, const zet_ioctl_property* property, int32_t* result);
    int (*GetVgaModes)(MachPortName port, void** custom, uint32_t* customCnt, void** standard, uint32_t* standardCnt,
                       int32_t* result);
    // The first region holds the standard modes, the second the custom ones.
    int (*SetVgaModes)(MachPortName port, const void* standard, uint32_t standardCnt, const void* custom,
                       uint32_t customCnt, int32_t* result);
    int (*SetMaxFps)(MachPortName port, double fps);
    int (*Start)(MachPortName port, uint32_t format, const zet_rect* rect);
    int (*Stop)(MachPortName port);
    int (*GrabFrame)(MachPortName port, uint32_t format, const zet_rect* crop, void** pixels, uint32_t* pixelsCnt,
                     uint32_t* formatOut, zet_rect* cropOut, ioctl_videomode* mode, int32_t* counter, int32_t* result);
    int (*RequestGrabberAddNotification)(MachPortName port, MachPortName* notice);
    int (*RequestGrabberRemoveNotification)(MachPortName port, MachPortName* notice);
    int (*ReadQTPrefsAndImage)(MachPortName port, void** prefs, uint32_t* prefsCnt, void** image, uint32_t* imageCnt,
                               uint64_t* imageSize);
};

// The shape of a routine's request as the unpacking step checks it.
struct IxRoutineShape {
    int32_t id;
    const char* name;         // "ImbrexAssistant_GetSN"
    uint32_t requestSize;
    uint8_t portDescriptors;  // port descriptors first (send rights)
    uint8_t memoryDescriptors;
    uint32_t replySize;       // success reply
    bool complexReply;
};

// The routine of an id, or NULL for an id outside 5555-5595.
const IxRoutineShape* ImbrexAssistant_Server_routine(int32_t id);

// Demultiplexer: prepares the reply header (bits the request's remote
// disposition, remote the request's reply name, size 36, id + 100), checks
// the request (-304 for a wrong size, complex bit or descriptor count; -300
// for a descriptor of the wrong type or right, or a memory size that differs
// from its inline count), runs the routine and packs its reply. An id
// outside the table gets -303 and answers false, so that the caller may
// handle its own ids. `reply` holds IX_MAX_REPLY_SIZE bytes.
bool ImbrexAssistant_Server(const ImbrexAssistantRoutines* routines, MachMsgHeader* request, MachMsgHeader* reply);
// The shape check of every serving thread (MachMsgShapeCheck), run before
// anything a complex request carries is mapped or received: a routine's
// request must have its exact size, descriptor count, kinds, rights and
// memory sizes; an id outside the table (the daemon's own messages are
// simple) carries nothing. A request refused arrives without its resources
// and is answered -304 or -300 as above.
bool ImbrexAssistant_Server_accepts(const MachMsgHeader* request);

// Sends notice 5553 to a client's add-notice port: a new grabber port
// (make-send; 0 for none) and its info. Never waits.
MachReturn IxMsg_SendGrabberAdded(MachPortName noticePort, MachPortName grabberPort, const IxGrabberInfo* info);
// Sends a bare 24-byte message (5554, 61, 62, 63) with copy-send and no reply
// port. Never waits.
MachReturn IxMsg_SendBare(MachPortName port, int32_t id);

// Deferred replies. A routine that answers MIG_NO_REPLY keeps the request's
// reply name, reply disposition (its bits' low byte) and id, and answers
// later, from any thread, with the success reply of an open (5563 form) or
// of an open-all (5566 form: the regions are given away as in the routine
// table above). The rights and memory are given up when the client is gone.
MachReturn IxMsg_SendOpenReply(MachPortName reply, uint32_t replyBits, int32_t requestId, MachPortName grabber,
                               const IxGrabberInfo* info);
MachReturn IxMsg_SendOpenAllReply(MachPortName reply, uint32_t replyBits, int32_t requestId, MachPortName* ports,
                                  uint32_t portsCnt, void* infos, uint32_t infosCnt);
