// The assistant's port and memory routines: thin, checked steps over the
// Mach layer that undo themselves on failure.
#include "mac/assistant/IxUtils.h"

#include <cstring>

#include "mac/common/AssistantProtocol/ImbrexAssistant.h"
#include "tobra/s_mem.h"

// Turns the Mach status into the name itself: any result but MACH_OK comes back as 0, which
// IxUtils_AddPortToPortSet and IxUtils_DestroyPort take as no port.
MachPortName IxUtils_AllocatePortSet() {
    MachPortName set = 0;
    return MachPort_AllocatePortSet(&set) == MACH_OK ? set : 0;
}

MachPortName IxUtils_AllocateReceivePort() {
    MachPortName port = 0;
    return MachPort_Allocate(&port) == MACH_OK ? port : 0;
}

MachPortName IxUtils_AllocateReceiveSendPort() {
    MachPortName port = IxUtils_AllocateReceivePort();
    if (port && IxUtils_AddSendRightToPort(port) != MACH_OK) {
        MachPort_Destroy(port);
        return 0;
    }
    return port;
}

MachPortName IxUtils_AllocateReceiveSendOncePort() { return IxUtils_AllocateReceiveSendPort(); }

MachReturn IxUtils_AddSendRightToPort(MachPortName port) { return MachPort_InsertSendRight(port); }

MachReturn IxUtils_AddSendOnceRightToPort(MachPortName port) { return MachPort_InsertSendRight(port); }

void IxUtils_DestroyPort(MachPortName name) {
    if (name) MachPort_Destroy(name);
}

void IxUtils_DestroyExtPort(MachPortName name) { IxUtils_DestroyPort(name); }

void IxUtils_DestroyRight(MachPortName name, uint8_t right) {
    if (!name) return;
    if (right == MACH_MSG_TYPE_PORT_RECEIVE) {
        MachPort_Destroy(name);
    } else {
        // Any other right lands here, send-once included, because send-once rights are made as
        // plain send rights above.
        MachPort_DeallocateSend(name);
    }
}

void* IxUtils_Allocate(uint64_t size) { return MachVm_Allocate(size); }

void IxUtils_Deallocate(void* address, uint64_t size) { MachVm_Deallocate(address, size); }

MachPortName IxUtils_AddPortToPortSet(MachPortName set, MachPortName port, int32_t notificationId) {
    if (!port) return 0;
    bool ok = true;
    // An id other than 0 and MACH_NOTIFY_NO_SENDERS makes ok false without a request. Asking
    // before the move means a port whose request fails never enters the set.
    if (notificationId) ok = notificationId == MACH_NOTIFY_NO_SENDERS && MachPort_RequestNoSenders(port) == MACH_OK;
    if (ok) ok = MachPort_MoveMember(port, set) == MACH_OK;
    if (!ok) {
        // The port belongs to this routine once passed in, so the callers below can nest the
        // allocation in the call and keep no name to clean up.
        MachPort_Destroy(port);
        return 0;
    }
    return port;
}

MachPortName IxUtils_AddReceivePortToPortSet(MachPortName set) {
    return IxUtils_AddPortToPortSet(set, IxUtils_AllocateReceivePort(), MACH_NOTIFY_NO_SENDERS);
}

MachPortName IxUtils_AddReceiveSendPortToPortSet(MachPortName set) {
    // No notification is asked for: our own send right counts as a sender, so no-senders could not
    // come while we hold it.
    return IxUtils_AddPortToPortSet(set, IxUtils_AllocateReceiveSendPort(), 0);
}

MachPortName IxUtils_AddReceiveSendOncePortToPortSet(MachPortName set) {
    return IxUtils_AddPortToPortSet(set, IxUtils_AllocateReceiveSendOncePort(), 0);
}

bool IxUtils_NotifyPort(MachPortName port, int32_t id) { return port && IxMsg_SendBare(port, id) == MACH_OK; }

char* IxUtils_StrDup(const void* bytes, uint32_t count) {
    // Widened before adding: a count of 4294967295 plus 1 would wrap to 0 in 32 bits.
    auto* s = static_cast<char*>(MEM_Alloc(size_t{count} + 1));
    if (!s) return nullptr;
    // With count 0 the pointer may be null, which memcpy must not be given; the result is then an
    // empty string.
    if (count) std::memcpy(s, bytes, count);
    s[count] = '\0';
    return s;
}
