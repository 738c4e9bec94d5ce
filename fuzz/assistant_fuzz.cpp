// libFuzzer target: the assistant's unpacking step. The input is one request
// as a serving thread receives it (header, descriptors, inline data); byte
// arrays it names point into a copy of the input, so the routines' reads of
// them are checked too. Routines answer with nothing sent.
#include "mac/common/AssistantProtocol/ImbrexAssistant.h"

#include <cstring>
#include <vector>

namespace {

int Reads(const void* data, uint32_t count) {
    const volatile uint8_t* p = static_cast<const uint8_t*>(data);
    int sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum += p[i];
    return sum;
}

ImbrexAssistantRoutines Routines() {
    ImbrexAssistantRoutines r{};
    auto open = [](MachPortName, const void* d, uint32_t n, MachPortName*, IxGrabberInfo*) { return Reads(d, n) & 0; };
    r.LocalOpenSN = r.NetOpenSN = r.NetOpenLocation = r.NetOpenAddress = r.Open = open;
    auto write = [](MachPortName, const void* d, uint32_t n, int32_t* saved) {
        *saved = Reads(d, n);
        return 0;
    };
    r.WriteDevicePrefs = r.WriteQTPrefs = r.WriteQTParams = write;
    r.Authenticate = [](MachPortName, const void* u, uint32_t un, const void* p, uint32_t pn, int32_t* ok) {
        *ok = Reads(u, un) + Reads(p, pn);
        return 0;
    };
    r.SetVgaModes = [](MachPortName, const void* s, uint32_t sn, const void* c, uint32_t cn, int32_t* result) {
        *result = Reads(s, sn) + Reads(c, cn);
        return 0;
    };
    r.GetProperty = [](MachPortName, zet_ioctl_property* p, int32_t* result) {
        *result = p->id;
        return 0;
    };
    r.Equal = [](MachPortName, MachPortName, MachPortName, int32_t* equal) {
        *equal = 0;
        return 0;
    };
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ImbrexAssistantRoutines routines = Routines();
    if (size < sizeof(MachMsgHeader) || size > IX_MAX_REQUEST_SIZE) return 0;
    // The request, then the bytes its memory descriptors point into.
    alignas(8) uint8_t request[IX_MAX_REQUEST_SIZE] = {};
    std::memcpy(request, data, size);
    std::vector<uint8_t> pool(data, data + size);
    auto* h = reinterpret_cast<MachMsgHeader*>(request);
    if (h->size > size) h->size = static_cast<uint32_t>(size);  // the layer reports the length received
    // Memory descriptors of the shape the routine expects point into the pool
    // with the size they claim cut to what is there; the demultiplexer gives
    // memory back after the call, so it must be MachVm memory.
    std::vector<std::pair<void*, uint32_t>> regions;
    if ((h->bits & MACH_MSGH_BITS_COMPLEX) && h->size >= 28) {
        uint32_t count;
        std::memcpy(&count, request + 24, 4);
        size_t off = 28;
        for (uint32_t i = 0; i < count && off + 12 <= h->size; ++i) {
            uint8_t type = request[off + 11];
            if (type == MACH_MSG_OOL_DESCRIPTOR && off + 16 <= h->size) {
                MachMsgOolDescriptor d;
                std::memcpy(&d, request + off, sizeof d);
                d.size = static_cast<uint32_t>(d.size % (pool.size() + 1));
                void* m = d.size ? MachVm_Allocate(d.size) : nullptr;
                if (m) std::memcpy(m, pool.data(), d.size);
                d.address = reinterpret_cast<uintptr_t>(m);
                std::memcpy(request + off, &d, sizeof d);
                regions.emplace_back(m, d.size);
                off += 16;
            } else {
                off += type == MACH_MSG_PORT_DESCRIPTOR ? 12 : 16;
            }
        }
    }
    alignas(8) uint8_t reply[IX_MAX_REPLY_SIZE];
    ImbrexAssistant_Server(&routines, h, reinterpret_cast<MachMsgHeader*>(reply));
    // Whatever the demultiplexer left in the request is given back here;
    // regions it gave back were cleared in the request.
    size_t off = 28;
    uint32_t count = 0;
    if ((h->bits & MACH_MSGH_BITS_COMPLEX) && h->size >= 28) std::memcpy(&count, request + 24, 4);
    for (uint32_t i = 0; i < count && off + 16 <= h->size; ++i) {
        uint8_t type = request[off + 11];
        if (type == MACH_MSG_OOL_DESCRIPTOR) {
            MachMsgOolDescriptor d;
            std::memcpy(&d, request + off, sizeof d);
            if (d.address) MachVm_Deallocate(reinterpret_cast<void*>(static_cast<uintptr_t>(d.address)), d.size);
            off += 16;
        } else {
            off += type == MACH_MSG_PORT_DESCRIPTOR ? 12 : 16;
        }
    }
    return 0;
}
