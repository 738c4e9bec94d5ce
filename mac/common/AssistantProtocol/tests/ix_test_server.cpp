// A server of the assistant protocol with fixed answers, for the client
// written in Python: it serves the service name in $HALCYX_SERVICE_DIR with
// the real demultiplexer, connection and grabber ports, the preference blob
// codec, and exits on message 999.
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include <climits>
#include <unistd.h>

#include "mac/common/AssistantProtocol/ImbrexAssistant.h"
#include "mac/common/AssistantProtocol/ZetPrefsBlob.h"

namespace {

// The service port and the ports made by NewPort are members of this one set, so the single
// receive loop in main serves them together and the request's local port tells them apart.
MachPortName g_set = 0;
// A port's role is decided by which set holds its name. NewPort adds the name, and the no-senders
// branch in Handle removes it, after which the routines reject that port.
std::set<MachPortName> g_connections, g_grabbers;
ZetDevicePrefs* g_device = nullptr;
bool g_quit = false;
int32_t g_counter = 0;
// Zero until a client asks for add notifications. From then on OpenGrabber also announces a
// grabber on each open, and a later request replaces the port kept here.
MachPortName g_notice = 0;
constexpr IxGrabberInfo kInfo{0x1234, 0x40, 0x10001};

// The calls run left to right and stop at the first nonzero result. A port's name is recorded only
// once it has its no-senders request and is in the receive set. Callers see 0 on failure.
MachPortName NewPort(std::set<MachPortName>& kind) {
    MachPortName p = 0;
    if (MachPort_Allocate(&p) || MachPort_RequestNoSenders(p) || MachPort_MoveMember(p, g_set)) return 0;
    kind.insert(p);
    return p;
}

// Reply data has to live in memory from MachVm_Allocate, so literals and encoder buffers are
// copied here first. Returns null if the allocation fails.
void* Copy(const void* data, uint32_t n) {
    void* p = MachVm_Allocate(n);
    if (p) std::memcpy(p, data, n);
    return p;
}

bool IsConn(MachPortName p) { return g_connections.count(p) != 0; }
bool IsGrabber(MachPortName p) { return g_grabbers.count(p) != 0; }

int OpenGrabber(MachPortName* g, IxGrabberInfo* info) {
    *g = NewPort(g_grabbers);
    *info = kInfo;
    // The announced grabber is a second new port, separate from the one returned in *g, so a
    // client that asked for notifications gets two usable grabbers from one open.
    if (g_notice) IxMsg_SendGrabberAdded(g_notice, NewPort(g_grabbers), &kInfo);
    return 0;
}

ImbrexAssistantRoutines Routines() {
    ImbrexAssistantRoutines r{};
    r.Connect = [](MachPortName, MachPortName task, const MachCredentials* caller, MachPortName* c) {
        // Only a caller with the server's own effective user id gets a connection. A request
        // without credentials is refused too.
        if (!caller || caller->uid != ::geteuid()) return IX_FAILURE;
        *c = NewPort(g_connections);
        MachPort_Destroy(task);
        return *c ? IX_OK : IX_FAILURE;
    };
    r.LocalCount = [](MachPortName port, int32_t* count) {
        if (!IsConn(port)) return IX_INVALID_PORT;
        *count = 2;
        return IX_OK;
    };
    r.LocalOpen = [](MachPortName port, MachPortName* g, IxGrabberInfo* info) {
        return IsConn(port) ? OpenGrabber(g, info) : IX_FAILURE;
    };
    r.LocalOpenSN = [](MachPortName port, const void* sn, uint32_t n, MachPortName* g, IxGrabberInfo* info) {
        if (!IsConn(port)) return IX_FAILURE;
        // The comparison covers exactly n bytes, so the name matches only when sent as four bytes
        // without a terminator. GetSN below answers five bytes, with the terminator counted.
        if (std::string(static_cast<const char*>(sn), n) == "SN-1") return OpenGrabber(g, info);
        return IX_OK;  // nothing found: port 0, zero info
    };
    r.LocalOpenAll = [](MachPortName port, MachPortName** ports, uint32_t* pc, void** infos, uint32_t* ic) {
        if (!IsConn(port)) return IX_FAILURE;
        *ports = static_cast<MachPortName*>(MachVm_Allocate(8));
        *infos = MachVm_Allocate(2 * IX_INFO_DESCRIPTOR_STRIDE);
        // The info region is sized by the descriptor stride, but the records are packed 12 bytes
        // apart, the second at byte 12. Their hashes differ, 0x1234 and 0x1235, so a client can
        // tell the two entries apart.
        for (int i = 0; i < 2; ++i) {
            (*ports)[i] = NewPort(g_grabbers);
            IxGrabberInfo info = kInfo;
            info.hash += i;
            std::memcpy(static_cast<uint8_t*>(*infos) + 12 * i, &info, 12);
        }
        *pc = *ic = 2;
        return IX_OK;
    };
    r.Equal = [](MachPortName port, MachPortName a, MachPortName b, int32_t* equal) {
        if (!IsConn(port)) return IX_FAILURE;
        *equal = MachPort_Identity(a) != 0 && MachPort_Identity(a) == MachPort_Identity(b);
        // The two rights came with the request and are released here. The identities must be
        // compared before this, while the names are still valid.
        MachPort_Destroy(a);
        MachPort_Destroy(b);
        return IX_OK;
    };
    r.GetSN = [](MachPortName port, void** data, uint32_t* n) {
        if (!IsGrabber(port)) return IX_FAILURE;
        *n = 5;
        *data = Copy("SN-1", 5);
        return IX_OK;
    };
    r.GetProperty = [](MachPortName port, zet_ioctl_property* p, int32_t* result) {
        if (!IsGrabber(port)) return IX_FAILURE;
        // The answer depends on the request: id 15 puts 30 in the first four bytes of the value
        // and leaves the rest as received.
        int32_t v = p->id * 2;
        std::memcpy(p->value, &v, 4);
        *result = 1;
        return IX_OK;
    };
    r.GrabFrame = [](MachPortName port, uint32_t format, const zet_rect* crop, void** pixels, uint32_t* n,
                     uint32_t* formatOut, zet_rect* cropOut, ioctl_videomode* mode, int32_t* counter,
                     int32_t* result) {
        if (!IsGrabber(port)) return IX_FAILURE;
        uint32_t size = static_cast<uint32_t>(crop->width * crop->height * 4);
        auto* p = static_cast<uint8_t*>(MachVm_Allocate(size));
        // The pattern restarts after 251 bytes, out of step with four-byte pixels: byte 250 is
        // 250, byte 251 is 0, and byte 255 is 4.
        for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i % 251);
        *pixels = p;  // not deallocated by the send: kept like the daemon's frame, freed here once sent
        *n = size;
        *formatOut = format;
        *cropOut = *crop;
        *mode = {crop->width, crop->height, 60000};
        *counter = ++g_counter;
        *result = 0;
        return IX_OK;
    };
    r.WriteDevicePrefs = [](MachPortName port, const void* data, uint32_t n, int32_t* saved) {
        if (!IsConn(port)) return IX_INVALID_PORT;
        ZetDevicePrefs* p = ZetPrefs_Decode(data, n);
        *saved = p != nullptr;
        // A blob that does not decode leaves the stored preferences untouched and is reported
        // through *saved as 0, with the call itself still answering IX_OK. A decoded one is owned
        // by g_device from here on.
        if (p) {
            ZetPrefs_Delete(g_device);
            g_device = p;
        }
        return IX_OK;
    };
    r.ReadDevicePrefs = [](MachPortName port, void** data, uint32_t* n) {
        if (!IsConn(port)) return IX_INVALID_PORT;
        size_t length = 0;
        // Before the first successful write there is nothing to encode, and the answer is a null
        // region of length 0 with IX_OK.
        uint8_t* blob = g_device ? ZetPrefs_Encode(g_device, &length) : nullptr;
        *data = blob ? Copy(blob, static_cast<uint32_t>(length)) : nullptr;
        *n = *data ? static_cast<uint32_t>(length) : 0;
        ZetPrefs_FreeEncoded(blob);
        return IX_OK;
    };
    r.RequestGrabberAddNotification = [](MachPortName port, MachPortName* notice) {
        if (!IsConn(port)) return IX_FAILURE;
        if (MachPort_Allocate(notice) || MachPort_InsertSendRight(*notice)) return IX_FAILURE;
        // OpenGrabber sends its announcements through this name.
        g_notice = *notice;  // the send right stays under the same name
        return IX_OK;
    };
    return r;
}

const ImbrexAssistantRoutines kRoutines = Routines();
void* g_lastFrame = nullptr;

bool Handle(MachMsgHeader* request, MachMsgHeader* reply, void*) {
    if (ImbrexAssistant_Server(&kRoutines, request, reply)) {
        // A failed grab answers with a shorter reply that has no descriptor, so the size is
        // checked before the frame's address is read out of it.
        if (request->id == IX_GrabFrame && reply->size == sizeof(IxReplyGrabFrame)) {
            // The frame stays ours until the next grab, as in the daemon.
            MachVm_Deallocate(g_lastFrame, 0);
            MachMsgOolDescriptor d;
            // The memory descriptor follows the 24-byte header and the 4-byte descriptor count,
            // hence offset 28.
            std::memcpy(&d, reinterpret_cast<uint8_t*>(reply) + 28, sizeof d);
            g_lastFrame = reinterpret_cast<void*>(static_cast<uintptr_t>(d.address));
        }
        return true;
    }
    // The last client right to a connection or grabber is gone. The port may be in either set, so
    // it is erased from both before it is destroyed. Zeroing the remote port leaves the reply
    // without a destination.
    if (request->id == IX_MSG_NO_SENDERS) {
        g_connections.erase(request->local);
        g_grabbers.erase(request->local);
        MachPort_Destroy(request->local);
        reply->remote = 0;
        return true;
    }
    if (request->id == 999) {
        g_quit = true;
        return true;  // the -303 reply the demultiplexer prepared goes back
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    char self[PATH_MAX];
    // Registration below needs an absolute path to this program, whatever the working directory
    // was at launch. The exit codes tell the stages apart: 1 path, 2 registration, 3 check-in or
    // port set, 4 serving.
    if (argc < 1 || !::realpath(argv[0], self)) return 1;
    MachPortName service = 0;
    MachReturn kr = Bootstrap_CheckIn(IX_SERVICE_NAME, &service);
    // The name is registered only if it is still unknown, and then checked in a second time. Any
    // other check-in error falls through to the test below.
    if (kr == BOOTSTRAP_UNKNOWN_SERVICE) {
        if (Bootstrap_Register(IX_SERVICE_NAME, self) != MACH_OK) return 2;
        kr = Bootstrap_CheckIn(IX_SERVICE_NAME, &service);
    }
    if (kr != MACH_OK || MachPort_AllocatePortSet(&g_set) || MachPort_MoveMember(service, g_set)) return 3;
    // The flag is tested between messages, so the exchange for message 999 completes before the
    // loop ends.
    while (!g_quit) {
        kr = MachMsg_ServerOnce(g_set, IX_MAX_REQUEST_SIZE, IX_MAX_REPLY_SIZE, Handle, nullptr, 30000,
                                ImbrexAssistant_Server_accepts);
        if (kr != MACH_OK) return 4;
    }
    MachVm_Deallocate(g_lastFrame, 0);
    ZetPrefs_Delete(g_device);
    return 0;
}
