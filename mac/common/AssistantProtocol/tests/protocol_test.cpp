// Table test of the assistant protocol: every one of the 41 routines with a
// well-formed request (its inputs reach the routine, its outputs land at the
// layout's offsets) and the malformed variants the unpacking step refuses.
#include "mac/common/AssistantProtocol/ImbrexAssistant.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// What the fake routines saw.
struct Seen {
    // The shared helpers below raise this once per call, which lets a test tell "ran once" from
    // "refused before the routine", where it stays 0.
    int32_t calls = 0;
    MachPortName port = 0;
    // The second array is filled only by the fakes for routines that take two, Authenticate and
    // SetVgaModes.
    std::string first, second;  // byte arrays received
    MachPortName a = 0, b = 0;
    int32_t index = 0;
    double fps = 0;
    uint32_t format = 0;
    zet_rect rect{};
    ioctl_setparams params{};
    zet_ioctl_property property{};
    int code = 0;  // what every routine answers
} g;

constexpr IxGrabberInfo kInfo{0x01020304, 0x1458, 0x50001};
// All four bytes differ, so a result read at a shifted offset or in swapped byte order cannot
// equal it.
constexpr int32_t kValue = 0x11223344;

// Output memory, made only when the routine is going to succeed (a failing
// routine hands nothing out).
void* Alloc(uint64_t n) { return g.code == 0 ? MachVm_Allocate(n) : nullptr; }

// The count includes the terminator: "SN-0001" gives 8, "prefs" 6 and "image bytes" 12. It is set
// even when the fake is going to fail and the returned pointer is null.
void* Region(const char* text, uint32_t* count) {
    *count = static_cast<uint32_t>(std::strlen(text) + 1);
    void* p = Alloc(*count);
    if (p) std::memcpy(p, text, *count);
    return p;
}

// Stands in for eight routines with the same signature. A request sent to the wrong one of them
// looks right here; RequestReachesItsOwnRoutineAndNoOther is the test that separates them.
int Bytes(MachPortName port, void** data, uint32_t* count) {
    ++g.calls;
    g.port = port;
    *data = Region("SN-0001", count);
    return g.code;
}
// Copies the bytes into g.first at once, because the demultiplexer gives the request's memory back
// before the test looks at them.
int Write(MachPortName port, const void* data, uint32_t count, int32_t* saved) {
    ++g.calls;
    g.port = port;
    g.first.assign(static_cast<const char*>(data), count);
    *saved = kValue;
    return g.code;
}
int OpenBytes(MachPortName port, const void* data, uint32_t count, MachPortName* grabber, IxGrabberInfo* info) {
    ++g.calls;
    g.port = port;
    g.first.assign(static_cast<const char*>(data), count);
    *grabber = 0;  // none: the layer is not involved in this test
    *info = kInfo;
    return g.code;
}
// The port array is three 4-byte names, 12 bytes. The info region is three strides long although
// only its first 36 bytes are filled.
int OpenAll(MachPortName port, MachPortName** ports, uint32_t* portsCnt, void** infos, uint32_t* infosCnt) {
    ++g.calls;
    g.port = port;
    *portsCnt = 3;
    *ports = static_cast<MachPortName*>(Alloc(12));
    *infosCnt = 3;
    *infos = Alloc(3 * IX_INFO_DESCRIPTOR_STRIDE);
    // The pointer is tested in the loop condition because Alloc returns null when the fake is set
    // to fail.
    for (int i = 0; *infos && i < 3; ++i) std::memcpy(static_cast<uint8_t*>(*infos) + 12 * i, &kInfo, 12);
    return g.code;
}
int IntOut(MachPortName port, int32_t* v) {
    ++g.calls;
    g.port = port;
    *v = kValue;
    return g.code;
}
int PortOut(MachPortName port, MachPortName* p) {
    ++g.calls;
    g.port = port;
    *p = 0;
    return g.code;
}

// Each fake records the inputs peculiar to it and then ends in one of the shared helpers, which
// count the call, note the port and return g.code. Connect has no helper and does this itself.
// Output values are fixed and mostly differ from the inputs, so an echoed or swapped field shows
// up in the reply.
ImbrexAssistantRoutines Fakes() {
    ImbrexAssistantRoutines r{};
    r.Connect = [](MachPortName port, MachPortName task, const MachCredentials* caller, MachPortName* c) {
        ++g.calls;
        g.port = port;
        g.a = task;
        *c = 0;
        return caller ? g.code : 99;  // a request from no service connection has no credentials
    };
    r.ReadDevicePrefs = r.ReadQTPrefs = r.ReadQTParams = Bytes;
    r.GetSN = r.GetId = r.GetProductName = r.GetLocation = r.GetRemoteAddress = Bytes;
    r.WriteDevicePrefs = r.WriteQTPrefs = r.WriteQTParams = Write;
    r.LocalCount = r.IsProtected = IntOut;
    // This routine takes no byte array, so an empty one is passed to reuse OpenBytes.
    r.LocalOpen = [](MachPortName port, MachPortName* grabber, IxGrabberInfo* info) {
        return OpenBytes(port, "", 0, grabber, info);
    };
    r.LocalOpenSN = r.NetOpenSN = r.NetOpenLocation = r.NetOpenAddress = r.Open = OpenBytes;
    r.LocalOpenIndex = [](MachPortName port, int32_t index, MachPortName* grabber, IxGrabberInfo* info) {
        g.index = index;
        return OpenBytes(port, "", 0, grabber, info);
    };
    r.LocalOpenAll = r.NetOpenQT = OpenAll;
    r.Equal = [](MachPortName port, MachPortName a, MachPortName b, int32_t* equal) {
        g.a = a;
        g.b = b;
        return IntOut(port, equal);
    };
    // The second array is stored here and the first by Write, so the test can check that the two
    // were not exchanged.
    r.Authenticate = [](MachPortName port, const void* u, uint32_t uc, const void* p, uint32_t pc, int32_t* ok) {
        g.second.assign(static_cast<const char*>(p), pc);
        return Write(port, u, uc, ok);
    };
    r.DetectVideoMode = [](MachPortName port, ioctl_videomode* mode, int32_t* result) {
        *mode = {1920, 1080, 60000};
        return IntOut(port, result);
    };
    r.GetVideoMode = [](MachPortName port, ioctl_videomode* mode) {
        *mode = {1280, 720, 50000};
        // The routine has no integer output. The local only satisfies IntOut, which still does the
        // counting and gives the return code.
        int32_t unused;
        return IntOut(port, &unused);
    };
    r.GetGrabParams = [](MachPortName port, ioctl_setparams* p, int32_t* result) {
        p->flags = 0x21;
        p->pllshift = -7;
        return IntOut(port, result);
    };
    r.GetGrabParamsAndAdjRange = [](MachPortName port, ioctl_setparams* p, zet_adjustment_range* range,
                                    int32_t* result) {
        p->flags = 0x21;
        range->valid_flags = 0x1F;
        range->pll_max = 99;
        return IntOut(port, result);
    };
    r.SetGrabParams = [](MachPortName port, const ioctl_setparams* p, int32_t* result) {
        g.params = *p;
        return IntOut(port, result);
    };
    // The property travels both ways. Only the last byte is changed, so the reply must show 0xAA
    // from the request at index 0 and 0xEE from the fake at index 255.
    r.GetProperty = [](MachPortName port, zet_ioctl_property* p, int32_t* result) {
        g.property = *p;
        p->value[255] = 0xEE;
        return IntOut(port, result);
    };
    r.SetProperty = [](MachPortName port, const zet_ioctl_property* p, int32_t* result) {
        g.property = *p;
        return IntOut(port, result);
    };
    // One output is an empty region and the other holds 48 bytes, so a single reply covers both
    // the null and the filled descriptor.
    r.GetVgaModes = [](MachPortName port, void** c, uint32_t* cc, void** s, uint32_t* sc, int32_t* result) {
        *c = nullptr;
        *cc = 0;
        *s = Alloc(48);
        *sc = 48;
        return IntOut(port, result);
    };
    r.SetVgaModes = [](MachPortName port, const void* s, uint32_t sc, const void* c, uint32_t cc, int32_t* result) {
        g.second.assign(static_cast<const char*>(c), cc);
        return Write(port, s, sc, result);
    };
    r.SetMaxFps = [](MachPortName port, double fps) {
        g.fps = fps;
        int32_t unused;
        return IntOut(port, &unused);
    };
    r.Start = [](MachPortName port, uint32_t format, const zet_rect* rect) {
        g.format = format;
        g.rect = *rect;
        int32_t unused;
        return IntOut(port, &unused);
    };
    r.Stop = [](MachPortName port) {
        int32_t unused;
        return IntOut(port, &unused);
    };
    // The region is 4096 bytes but the count says 4000, so the reply's size must come from the
    // count. The returned format has one more bit set than the requested one, which tells the
    // output from an echo of the input.
    r.GrabFrame = [](MachPortName port, uint32_t format, const zet_rect* crop, void** pixels, uint32_t* count,
                     uint32_t* formatOut, zet_rect* cropOut, ioctl_videomode* mode, int32_t* counter,
                     int32_t* result) {
        g.format = format;
        g.rect = *crop;
        *pixels = Alloc(4096);
        *count = 4000;
        *formatOut = format | 0x100;
        *cropOut = {1, 2, 3, 4};
        *mode = {640, 480, 59940};
        *counter = 7;
        return IntOut(port, result);
    };
    r.RequestGrabberAddNotification = r.RequestGrabberRemoveNotification = PortOut;
    // The 64-bit size has eight different bytes, so exchanged halves or a truncated value would be
    // noticed in the reply.
    r.ReadQTPrefsAndImage = [](MachPortName port, void** p, uint32_t* pc, void** i, uint32_t* ic, uint64_t* size) {
        *p = Region("prefs", pc);
        *i = Region("image bytes", ic);
        *size = 0x1122334455667788ull;
        int32_t unused;
        return IntOut(port, &unused);
    };
    return r;
}

template <class T>
T At(const void* base, size_t off) {
    // Copies the bytes instead of casting the pointer, since layout offsets need not suit the
    // type: the 64-bit size in the 84-byte reply lies at offset 76, which is not a multiple of
    // eight.
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + off, sizeof v);
    return v;
}
// The type parameter sets how many bytes are written. Callers name it where the argument's own
// type would give another width, as with the one-byte descriptor count stored in a 4-byte field.
template <class T>
void Put(void* base, size_t off, const T& v) {
    std::memcpy(static_cast<uint8_t*>(base) + off, &v, sizeof v);
}

// Goes into the header's local port. Each routine must receive this value as its port argument.
constexpr MachPortName kArrivedOn = 0x4242;

// A well-formed request as the serving thread receives it.
struct Request {
    // Zero-filled, so body fields that Build does not set are 0, and aligned because the start is
    // also viewed as a message header.
    alignas(8) uint8_t bytes[IX_MAX_REQUEST_SIZE + 8] = {};
    std::vector<std::pair<void*, uint32_t>> regions;
    MachMsgHeader* h() { return reinterpret_cast<MachMsgHeader*>(bytes); }
};

// Builds the message from the shape alone: a 24-byte header, then for complex requests a
// descriptor count at 24 and descriptors from 28, ports (12 bytes) before memory (16 bytes). The
// request's memory is allocated here and is given back by the demultiplexer, or by MachMsg_Destroy
// when the request is refused.
void Build(const IxRoutineShape& s, Request& rq) {
    MachMsgHeader head{MACH_MSG_TYPE_PORT_SEND_ONCE, s.requestSize, 0x777, kArrivedOn, 0, s.id};
    uint8_t descriptors = s.portDescriptors + s.memoryDescriptors;
    // The bit and the descriptor count go together: a request with descriptors must have both, one
    // without must have neither. The malformed variants break each of them in turn.
    if (descriptors) head.bits |= MACH_MSGH_BITS_COMPLEX;
    Put(rq.bytes, 0, head);
    if (descriptors) Put<uint32_t>(rq.bytes, 24, descriptors);
    size_t off = 28;
    for (int i = 0; i < s.portDescriptors; ++i, off += 12)
        Put(rq.bytes, off, MachMsgPortDescriptor{0x900u + i, 0, 0, MACH_MSG_TYPE_PORT_SEND, MACH_MSG_PORT_DESCRIPTOR});
    const char* texts[2] = {"first-bytes", "second"};
    // Must be computed before the loop moves off. The counts follow the memory descriptors and
    // eight more bytes: with one region and no ports that is 28 + 16 + 8 = 52, with two it is 68,
    // and the second count is then at 72.
    size_t counts = off + 16u * s.memoryDescriptors + 8;
    for (int i = 0; i < s.memoryDescriptors; ++i, off += 16) {
        // The terminator is not counted here, so the lengths are 11 and 6. The same number goes
        // into the descriptor and into the count field, because the demultiplexer refuses a
        // request where they differ.
        uint32_t n = static_cast<uint32_t>(std::strlen(texts[i]));
        void* p = MachVm_Allocate(n);
        std::memcpy(p, texts[i], n);
        Put(rq.bytes, off, MachMsgOolDescriptor{reinterpret_cast<uintptr_t>(p), 0, 1, 0, MACH_MSG_OOL_DESCRIPTOR, n});
        Put<uint32_t>(rq.bytes, counts + 4u * i, n);
    }
    // A simple request with a body has the 8-byte data representation record right after the
    // header, which puts its first argument at offset 32. A request of 24 bytes is a bare header
    // and has no room for it.
    if (!descriptors && s.requestSize > 24) Put(rq.bytes, 24, IX_NDR_RECORD);
    // Only simple requests with arguments need a case here. The negative shift and the marks at
    // both ends of the 256-byte value reveal lost signs and short copies.
    switch (s.id) {
    case IX_LocalOpenIndex:
        Put<int32_t>(rq.bytes, 32, 5);
        break;
    case IX_SetGrabParams: {
        ioctl_setparams p{};
        p.flags = 0x3F;
        p.vshift = -3;
        p.grab_flags_mask = 0x80000;
        Put(rq.bytes, 32, p);
        break;
    }
    case IX_GetProperty:
    case IX_SetProperty: {
        zet_ioctl_property p{};
        p.id = 15;
        p.value[0] = 0xAA;
        p.value[255] = 0xBB;
        Put(rq.bytes, 32, p);
        break;
    }
    case IX_SetMaxFps:
        Put(rq.bytes, 32, 29.97);
        break;
    // The two requests begin alike: the format at 32 and the rectangle at 36.
    case IX_Start:
    case IX_GrabFrame:
        Put<uint32_t>(rq.bytes, 32, 0x00080B00);
        Put(rq.bytes, 36, zet_rect{10, 20, 640, 480});
        break;
    default:
        break;
    }
}

class RoutineTable : public ::testing::TestWithParam<int32_t> {
protected:
    // The record is a global shared by all tests in the program, so calls and failure codes left
    // by an earlier test are wiped first.
    void SetUp() override { g = Seen{}; }
    // The lookup gives null for an id outside the table, so the parameter must come from AllIds.
    const IxRoutineShape& S() { return *ImbrexAssistant_Server_routine(GetParam()); }
    // Runs the demultiplexer; the reply buffer is pre-filled with junk.
    bool Run(Request& rq, uint8_t* reply) {
        std::memset(reply, 0xCD, IX_MAX_REPLY_SIZE);
        ImbrexAssistantRoutines r = Fakes();
        return ImbrexAssistant_Server(&r, rq.h(), reinterpret_cast<MachMsgHeader*>(reply));
    }
    // Checks the short reply that carries only a code: a 24-byte header, the 8-byte data
    // representation record and the 4-byte code, 36 bytes in all. It has no descriptors, even for
    // routines whose successful reply is complex.
    void ExpectCode(const uint8_t* reply, int32_t code) {
        EXPECT_EQ(At<uint32_t>(reply, 0), MACH_MSG_TYPE_PORT_SEND_ONCE);  // simple, the request's remote disposition
        EXPECT_EQ(At<uint32_t>(reply, 4), 36u);
        EXPECT_EQ(At<uint32_t>(reply, 8), 0x777u);
        EXPECT_EQ(At<int32_t>(reply, 20), GetParam() + 100);
        EXPECT_EQ(std::memcmp(reply + 24, MACH_NDR_RECORD, 8), 0);
        EXPECT_EQ(At<int32_t>(reply, 32), code);
    }
};

// Checks in three steps: what holds for all replies, then the fields at the offsets given by the
// reply size, then the inputs of single routines. Nothing is sent, so the test itself has to free
// the memory the reply describes.
TEST_P(RoutineTable, WellFormedRequestReachesTheRoutineAndFillsTheLayout) {
    Request rq;
    Build(S(), rq);
    uint8_t reply[IX_MAX_REPLY_SIZE];
    ASSERT_TRUE(Run(rq, reply));
    const int32_t id = GetParam();
    // The fake returns 99 only when it is called without credentials, so that code together with
    // the recorded task port proves it ran. The layout of a successful Connect reply is not
    // reached here.
    if (id == IX_Connect) {
        // Not through a service connection: no credentials, the fake refuses.
        ExpectCode(reply, 99);
        EXPECT_EQ(g.a, 0x900u);
        return;
    }
    ASSERT_EQ(g.calls, 1);
    EXPECT_EQ(g.port, kArrivedOn);
    const uint32_t bits = At<uint32_t>(reply, 0);
    EXPECT_EQ(At<uint32_t>(reply, 4), S().replySize);
    EXPECT_EQ((bits & MACH_MSGH_BITS_COMPLEX) != 0, S().complexReply);
    EXPECT_EQ(bits & 0xFF, MACH_MSG_TYPE_PORT_SEND_ONCE);
    EXPECT_EQ(At<uint32_t>(reply, 8), 0x777u);
    EXPECT_EQ(At<int32_t>(reply, 20), id + 100);
    // Only a simple reply has a return code at 32. In a complex one that offset lies inside the
    // first descriptor, and success is implied by the complex bit.
    if (!S().complexReply) {
        EXPECT_EQ(At<int32_t>(reply, 32), 0);
    }
    if (S().memoryDescriptors >= 1) {
        EXPECT_EQ(g.first, "first-bytes");
    }
    if (S().memoryDescriptors == 2) {
        EXPECT_EQ(g.second, "second");
    }
    // Memory the request carried is given back and cleared.
    if (S().memoryDescriptors) {
        // Offset 28 is the address field of the first descriptor, which is a memory descriptor in
        // the requests that carry memory.
        EXPECT_EQ(At<uint64_t>(rq.bytes, 28), 0u);
    }

    auto ool = [&](size_t off) { return At<MachMsgOolDescriptor>(reply, off); };
    auto freeOol = [&](size_t off) {
        auto d = ool(off);
        MachVm_Deallocate(reinterpret_cast<void*>(static_cast<uintptr_t>(d.address)), d.size);
    };
    // Routines whose replies have the same size share a layout, so the size selects the checks. A
    // new layout lands in the default branch and fails until checks are written for it.
    switch (S().replySize) {
    // Two layouts have this size: the code followed by one integer (36 + 4), and one port
    // descriptor after the count (28 + 12). The complex bit tells them apart.
    case 40:
        if (S().complexReply) {
            EXPECT_EQ(At<uint32_t>(reply, 24), 1u);
            auto p = At<MachMsgPortDescriptor>(reply, 28);
            EXPECT_EQ(p.type, MACH_MSG_PORT_DESCRIPTOR);
            // A notification port is handed over with its receive right, since the client is the
            // one to listen on it.
            EXPECT_EQ(p.disposition, id == IX_Connect ? MACH_MSG_TYPE_MAKE_SEND : MACH_MSG_TYPE_MOVE_RECEIVE);
        } else {
            EXPECT_EQ(At<int32_t>(reply, 36), kValue);
        }
        break;
    // One memory descriptor ends at 44, the data representation record at 52, and the byte count
    // fills the last four bytes. The count must repeat the descriptor's size, 8 for "SN-0001" with
    // its terminator.
    case 56: {
        auto d = ool(28);
        EXPECT_EQ(At<uint32_t>(reply, 24), 1u);
        EXPECT_EQ(d.type, MACH_MSG_OOL_DESCRIPTOR);
        EXPECT_EQ(d.deallocate, 1);
        EXPECT_EQ(d.size, 8u);
        EXPECT_EQ(At<uint32_t>(reply, 52), 8u);
        EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<uintptr_t>(d.address)), "SN-0001");
        freeOol(28);
        break;
    }
    // The port descriptor ends at 40, the data representation record at 48, and the 12-byte info
    // brings the reply to 60.
    case 60: {
        auto p = At<MachMsgPortDescriptor>(reply, 28);
        EXPECT_EQ(p.disposition, MACH_MSG_TYPE_MAKE_SEND);
        EXPECT_EQ(std::memcmp(reply + 40, MACH_NDR_RECORD, 8), 0);
        auto info = At<IxGrabberInfo>(reply, 48);
        EXPECT_EQ(info.hash, kInfo.hash);
        EXPECT_EQ(info.productId, kInfo.productId);
        if (id == IX_LocalOpenIndex) {
            EXPECT_EQ(g.index, 5);
        }
        break;
    }
    // Two 16-byte descriptors, ports and then infos, end at 60. After the data representation
    // record come the two counts, which are numbers of elements, while the info descriptor's size
    // is in bytes.
    case 76: {
        auto ports = At<MachMsgOolPortsDescriptor>(reply, 28);
        EXPECT_EQ(ports.type, MACH_MSG_OOL_PORTS_DESCRIPTOR);
        EXPECT_EQ(ports.disposition, MACH_MSG_TYPE_MAKE_SEND);
        EXPECT_EQ(ports.count, 3u);
        EXPECT_EQ(ool(44).size, 252u);  // three records described as 3 x 84 bytes
        EXPECT_EQ(At<uint32_t>(reply, 68), 3u);
        EXPECT_EQ(At<uint32_t>(reply, 72), 3u);
        MachVm_Deallocate(reinterpret_cast<void*>(static_cast<uintptr_t>(ports.address)), 12);
        freeOol(44);
        break;
    }
    case 52:
        EXPECT_EQ(At<ioctl_videomode>(reply, 36).height, 1080);
        EXPECT_EQ(At<int32_t>(reply, 48), kValue);
        break;
    case 48:
        EXPECT_EQ(At<ioctl_videomode>(reply, 36).vfreq, 50000);
        break;
    case 72:
        EXPECT_EQ(At<ioctl_setparams>(reply, 36).pllshift, -7);
        EXPECT_EQ(At<int32_t>(reply, 68), kValue);
        break;
    // Two 32-byte structures follow the return code, at 36 and 68, and the result comes last at
    // 100.
    case 104:
        EXPECT_EQ(At<zet_adjustment_range>(reply, 68).pll_max, 99);
        EXPECT_EQ(At<int32_t>(reply, 100), kValue);
        break;
    // The request's id must have reached the fake, and the 260-byte property must come back whole,
    // so that the result falls at 36 + 260 = 296.
    case 300:
        EXPECT_EQ(g.property.id, 15);
        EXPECT_EQ(At<zet_ioctl_property>(reply, 36).value[0], 0xAA);
        EXPECT_EQ(At<zet_ioctl_property>(reply, 36).value[255], 0xEE);
        EXPECT_EQ(At<int32_t>(reply, 296), kValue);
        break;
    // The empty region still takes up a full descriptor, with address and size 0, so the second
    // one stays at 44 and the later fields do not move.
    case 80:
        EXPECT_EQ(ool(28).size, 0u);
        EXPECT_EQ(ool(28).address, 0u);
        EXPECT_EQ(ool(44).size, 48u);
        EXPECT_EQ(At<uint32_t>(reply, 72), 48u);
        EXPECT_EQ(At<int32_t>(reply, 76), kValue);
        freeOol(44);
        break;
    case 96: {
        auto d = ool(28);
        EXPECT_EQ(d.deallocate, 0);  // the frame stays the daemon's
        EXPECT_EQ(d.size, 4000u);
        EXPECT_EQ(At<uint32_t>(reply, 52), 0x00080B00u | 0x100);
        EXPECT_EQ(At<zet_rect>(reply, 56).height, 4);
        EXPECT_EQ(At<uint32_t>(reply, 72), 4000u);
        EXPECT_EQ(At<ioctl_videomode>(reply, 76).width, 640);
        EXPECT_EQ(At<int32_t>(reply, 88), 7);
        EXPECT_EQ(At<int32_t>(reply, 92), kValue);
        EXPECT_EQ(g.rect.width, 640);
        // Frees the 4096 bytes the fake allocated, not the 4000 the descriptor reports, which is
        // why freeOol is not used.
        MachVm_Deallocate(reinterpret_cast<void*>(static_cast<uintptr_t>(d.address)), 4096);
        break;
    }
    // The two counts are 6 and 12, terminators included. The 64-bit size follows directly at 76
    // without padding.
    case 84:
        EXPECT_EQ(At<uint32_t>(reply, 68), 6u);
        EXPECT_EQ(At<uint32_t>(reply, 72), 12u);
        EXPECT_EQ(At<uint64_t>(reply, 76), 0x1122334455667788ull);
        freeOol(28);
        freeOol(44);
        break;
    case 36:
        if (id == IX_SetMaxFps) {
            EXPECT_DOUBLE_EQ(g.fps, 29.97);
        }
        if (id == IX_Start) {
            EXPECT_EQ(g.rect.y, 20);
        }
        break;
    default:
        ADD_FAILURE() << "no check for reply size " << S().replySize;
    }
    if (id == IX_SetGrabParams) {
        EXPECT_EQ(g.params.vshift, -3);
        EXPECT_EQ(g.params.grab_flags_mask, 0x80000u);
    }
    if (id == IX_Equal) {
        EXPECT_EQ(g.a, 0x900u);
        // The port names are numbered in descriptor order from 0x900, so this also proves the two
        // arguments were not exchanged.
        EXPECT_EQ(g.b, 0x901u);
    }
}

// A nonzero code must shrink even a complex reply to the short form, without descriptors or
// outputs. The fakes allocate nothing in this case, so there is nothing to free. Connect answers
// 99 because the missing credentials are tested before g.code.
TEST_P(RoutineTable, FailingRoutineAnswersItsCodeAlone) {
    Request rq;
    Build(S(), rq);
    g.code = IX_INVALID_PORT;
    uint8_t reply[IX_MAX_REPLY_SIZE];
    ASSERT_TRUE(Run(rq, reply));
    ExpectCode(reply, GetParam() == IX_Connect ? 99 : IX_INVALID_PORT);
}

// With all the pointers null, a known id is still handled: the demultiplexer returns true and
// answers a failure code instead of calling through null.
TEST_P(RoutineTable, MissingRoutineAnswersFailure) {
    Request rq;
    Build(S(), rq);
    uint8_t reply[IX_MAX_REPLY_SIZE];
    ImbrexAssistantRoutines none{};
    ASSERT_TRUE(ImbrexAssistant_Server(&none, rq.h(), reinterpret_cast<MachMsgHeader*>(reply)));
    ExpectCode(reply, IX_FAILURE);
}

// Takes away the routine an id names.
void ClearOwnRoutine(int32_t id, ImbrexAssistantRoutines& r) {
    // A second mapping from ids to members, written out by hand and so independent of the
    // demultiplexer's own. A routine added to the protocol needs a line here, or the default
    // branch fails its test.
    switch (id) {
    case IX_Connect: r.Connect = nullptr; break;
    case IX_ReadDevicePrefs: r.ReadDevicePrefs = nullptr; break;
    case IX_WriteDevicePrefs: r.WriteDevicePrefs = nullptr; break;
    case IX_ReadQTPrefs: r.ReadQTPrefs = nullptr; break;
    case IX_WriteQTPrefs: r.WriteQTPrefs = nullptr; break;
    case IX_ReadQTParams: r.ReadQTParams = nullptr; break;
    case IX_WriteQTParams: r.WriteQTParams = nullptr; break;
    case IX_LocalCount: r.LocalCount = nullptr; break;
    case IX_LocalOpen: r.LocalOpen = nullptr; break;
    case IX_LocalOpenSN: r.LocalOpenSN = nullptr; break;
    case IX_LocalOpenIndex: r.LocalOpenIndex = nullptr; break;
    case IX_LocalOpenAll: r.LocalOpenAll = nullptr; break;
    case IX_NetOpenSN: r.NetOpenSN = nullptr; break;
    case IX_NetOpenLocation: r.NetOpenLocation = nullptr; break;
    case IX_NetOpenAddress: r.NetOpenAddress = nullptr; break;
    case IX_NetOpenQT: r.NetOpenQT = nullptr; break;
    case IX_Open: r.Open = nullptr; break;
    case IX_Equal: r.Equal = nullptr; break;
    case IX_GetSN: r.GetSN = nullptr; break;
    case IX_GetId: r.GetId = nullptr; break;
    case IX_GetProductName: r.GetProductName = nullptr; break;
    case IX_GetLocation: r.GetLocation = nullptr; break;
    case IX_GetRemoteAddress: r.GetRemoteAddress = nullptr; break;
    case IX_IsProtected: r.IsProtected = nullptr; break;
    case IX_Authenticate: r.Authenticate = nullptr; break;
    case IX_DetectVideoMode: r.DetectVideoMode = nullptr; break;
    case IX_GetVideoMode: r.GetVideoMode = nullptr; break;
    case IX_GetGrabParams: r.GetGrabParams = nullptr; break;
    case IX_GetGrabParamsAndAdjRange: r.GetGrabParamsAndAdjRange = nullptr; break;
    case IX_SetGrabParams: r.SetGrabParams = nullptr; break;
    case IX_GetProperty: r.GetProperty = nullptr; break;
    case IX_SetProperty: r.SetProperty = nullptr; break;
    case IX_GetVgaModes: r.GetVgaModes = nullptr; break;
    case IX_SetVgaModes: r.SetVgaModes = nullptr; break;
    case IX_SetMaxFps: r.SetMaxFps = nullptr; break;
    case IX_Start: r.Start = nullptr; break;
    case IX_Stop: r.Stop = nullptr; break;
    case IX_GrabFrame: r.GrabFrame = nullptr; break;
    case IX_RequestGrabberAddNotification: r.RequestGrabberAddNotification = nullptr; break;
    case IX_RequestGrabberRemoveNotification: r.RequestGrabberRemoveNotification = nullptr; break;
    case IX_ReadQTPrefsAndImage: r.ReadQTPrefsAndImage = nullptr; break;
    default: ADD_FAILURE() << "no routine for id " << id; break;
    }
}

// All the other fakes stay in place. If the demultiplexer picked a wrong member, that fake would
// run and raise the call count; only a lookup of the cleared one gives IX_FAILURE with no call.
// This catches mix-ups between routines that share a fake.
TEST_P(RoutineTable, RequestReachesItsOwnRoutineAndNoOther) {
    Request rq;
    Build(S(), rq);
    uint8_t reply[IX_MAX_REPLY_SIZE];
    ImbrexAssistantRoutines r = Fakes();
    ClearOwnRoutine(GetParam(), r);
    ASSERT_TRUE(ImbrexAssistant_Server(&r, rq.h(), reinterpret_cast<MachMsgHeader*>(reply)));
    ExpectCode(reply, IX_FAILURE);
    EXPECT_EQ(g.calls, 0);
}

// Malformed variants of every routine: the routine never runs.
enum class Fault { Longer, Shorter, ComplexBitFlipped, DescriptorCountZero, MemorySizeDiffers, NotASendRight,
                   WrongDescriptorType };
// The names become part of the generated test names, so they may hold only letters, digits and
// underscores.
const char* FaultName(Fault f) {
    switch (f) {
    case Fault::Longer: return "Longer";
    case Fault::Shorter: return "Shorter";
    case Fault::ComplexBitFlipped: return "ComplexBitFlipped";
    case Fault::DescriptorCountZero: return "DescriptorCountZero";
    case Fault::MemorySizeDiffers: return "MemorySizeDiffers";
    case Fault::NotASendRight: return "NotASendRight";
    case Fault::WrongDescriptorType: return "WrongDescriptorType";
    }
    return "";
}
// GoogleTest finds this overload by argument lookup and prints the name in failure messages
// instead of a bare value.
void PrintTo(Fault f, std::ostream* os) { *os << FaultName(f); }

class MalformedRequest : public ::testing::TestWithParam<std::tuple<int32_t, Fault>> {};

TEST_P(MalformedRequest, IsRefusedBeforeTheRoutine) {
    auto [id, fault] = GetParam();
    const IxRoutineShape& s = *ImbrexAssistant_Server_routine(id);
    // This fixture has no SetUp of its own, so the shared record is reset here.
    g = Seen{};
    Request rq;
    Build(s, rq);
    // Faults in the message's size, complex bit or descriptor count are answered with this code.
    // Faults inside a descriptor, or a count that disagrees with one, replace it with
    // MIG_TYPE_ERROR below.
    int32_t expect = MIG_BAD_ARGUMENTS;
    switch (fault) {
    // Only the size field in the header changes. The bytes in the buffer stay as Build left them,
    // so the refusal must come from comparing the stated size with the expected one.
    case Fault::Longer: rq.h()->size += 1; break;
    case Fault::Shorter: rq.h()->size -= 4; break;
    // Flipping suits both kinds of request: a simple one now claims descriptors, and a complex one
    // denies those it has.
    case Fault::ComplexBitFlipped: rq.h()->bits ^= MACH_MSGH_BITS_COMPLEX; break;
    case Fault::DescriptorCountZero: Put<uint32_t>(rq.bytes, 24, 0); break;
    case Fault::MemorySizeDiffers: {
        // The size field is 12 bytes into a memory descriptor, after the 8-byte address and four
        // single bytes. Without ports that is offset 40. Raising it by one makes it disagree with
        // the count at the end of the request.
        size_t off = 28 + 12u * s.portDescriptors + 12;
        Put<uint32_t>(rq.bytes, off, At<uint32_t>(rq.bytes, off) + 1);
        expect = MIG_TYPE_ERROR;
        break;
    }
    // In a port descriptor the disposition is byte 10 and the type byte 11. A memory descriptor
    // has its type at byte 11 as well, so the next case works whichever kind comes first.
    case Fault::NotASendRight: rq.bytes[28 + 10] = MACH_MSG_TYPE_PORT_RECEIVE; expect = MIG_TYPE_ERROR; break;
    case Fault::WrongDescriptorType: rq.bytes[28 + 11] ^= 1; expect = MIG_TYPE_ERROR; break;
    }
    uint8_t reply[IX_MAX_REPLY_SIZE];
    ImbrexAssistantRoutines r = Fakes();
    ASSERT_TRUE(ImbrexAssistant_Server(&r, rq.h(), reinterpret_cast<MachMsgHeader*>(reply)));
    EXPECT_EQ(g.calls, 0);
    EXPECT_EQ(At<uint32_t>(reply, 4), 36u);
    EXPECT_EQ(At<int32_t>(reply, 32), expect);
    // The request keeps its memory for the serving loop to give back.
    MachMsg_Destroy(rq.h());
}

std::vector<int32_t> AllIds() {
    std::vector<int32_t> v;
    // The end is exclusive. The ids run from 5555 to 5595, which makes the 41 routines checked
    // further down.
    for (int32_t id = IX_ID_BASE; id < IX_ID_END; ++id) v.push_back(id);
    return v;
}

// Every fault that applies to a routine's shape.
std::vector<std::tuple<int32_t, Fault>> Faults() {
    std::vector<std::tuple<int32_t, Fault>> v;
    for (int32_t id : AllIds()) {
        const IxRoutineShape& s = *ImbrexAssistant_Server_routine(id);
        const bool complex = s.portDescriptors + s.memoryDescriptors > 0;
        for (Fault f : {Fault::Longer, Fault::Shorter, Fault::ComplexBitFlipped, Fault::DescriptorCountZero,
                        Fault::MemorySizeDiffers, Fault::NotASendRight, Fault::WrongDescriptorType}) {
            // Without descriptors these offsets hold ordinary body bytes, or lie past the end of
            // the request, so changing them would not produce the named fault. The next two tests
            // skip routines that lack the kind of descriptor being damaged.
            if ((f == Fault::DescriptorCountZero || f == Fault::WrongDescriptorType) && !complex) continue;
            if (f == Fault::MemorySizeDiffers && !s.memoryDescriptors) continue;
            if (f == Fault::NotASendRight && !s.portDescriptors) continue;
            v.emplace_back(id, f);
        }
    }
    return v;
}

// Cuts the first 16 characters off the table's name for the routine. A name shorter than that
// would make substr throw while the tests are being registered.
std::string RoutineName(int32_t id) { return std::string(ImbrexAssistant_Server_routine(id)->name).substr(16); }

INSTANTIATE_TEST_SUITE_P(All, RoutineTable, ::testing::ValuesIn(AllIds()),
                         [](const ::testing::TestParamInfo<int32_t>& i) { return RoutineName(i.param); });
// Pairing the routine with the fault keeps the names unique, as GoogleTest requires within one
// suite.
INSTANTIATE_TEST_SUITE_P(All, MalformedRequest,
                         ::testing::ValuesIn(Faults()),
                         [](const ::testing::TestParamInfo<std::tuple<int32_t, Fault>>& i) {
                             return RoutineName(std::get<0>(i.param)) + "_" + FaultName(std::get<1>(i.param));
                         });

TEST(RoutineTableIds, IdsOutsideTheTableAreNotHandled) {
    // 5554 and 5596 are the direct neighbours of the table and catch a range check that is off by
    // one. The largest id checks that the range test and the reply id cope with overflow.
    for (int32_t id : {5554, 5596, 61, 70, INT32_MAX}) {
        alignas(8) uint8_t rq[24] = {};
        Put(rq, 0, MachMsgHeader{MACH_MSG_TYPE_PORT_SEND_ONCE, 24, 0x777, 1, 0, id});
        uint8_t reply[IX_MAX_REPLY_SIZE];
        ImbrexAssistantRoutines r = Fakes();
        EXPECT_FALSE(ImbrexAssistant_Server(&r, reinterpret_cast<MachMsgHeader*>(rq),
                                            reinterpret_cast<MachMsgHeader*>(reply)));
        // Compared as unsigned: 2147483647 + 100 is 2147483747, which a signed 32-bit id cannot
        // hold.
        EXPECT_EQ(At<uint32_t>(reply, 20), static_cast<uint32_t>(id) + 100);  // wraps for the largest id
        // Although the demultiplexer returns false, it has already filled in an error reply that
        // the caller can send.
        EXPECT_EQ(At<int32_t>(reply, 32), MIG_BAD_ID);
    }
    EXPECT_EQ(ImbrexAssistant_Server_routine(5554), nullptr);
    EXPECT_EQ(ImbrexAssistant_Server_routine(5596), nullptr);
    EXPECT_EQ(IX_ROUTINE_COUNT, 41);
}

// Built by hand because Build gives its regions text. The size is 24 + 4 + 16 + 8 + 4 = 56, and
// the count at 52 stays 0 from the zero-filled buffer, in agreement with the descriptor's size.
TEST(RoutineTableIds, EmptyStringIsAValidRequest) {
    g = Seen{};
    alignas(8) uint8_t rq[56] = {};
    Put(rq, 0, MachMsgHeader{MACH_MSGH_BITS_COMPLEX | MACH_MSG_TYPE_PORT_SEND_ONCE, 56, 0x777, 1, 0, IX_LocalOpenSN});
    Put<uint32_t>(rq, 24, 1);
    Put(rq, 28, MachMsgOolDescriptor{0, 0, 1, 0, MACH_MSG_OOL_DESCRIPTOR, 0});
    uint8_t reply[IX_MAX_REPLY_SIZE];
    ImbrexAssistantRoutines r = Fakes();
    ASSERT_TRUE(ImbrexAssistant_Server(&r, reinterpret_cast<MachMsgHeader*>(rq), reinterpret_cast<MachMsgHeader*>(reply)));
    // A null address with length 0 must still reach the routine, as an empty array and not as a
    // malformed request, and produce the full 60-byte reply.
    EXPECT_EQ(g.calls, 1);
    EXPECT_EQ(g.first, "");
    EXPECT_EQ(At<uint32_t>(reply, 4), 60u);
}

}  // namespace
