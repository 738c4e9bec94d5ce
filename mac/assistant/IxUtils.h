// The assistant's port and memory routines over the Mach layer: ports with
// and without send rights, port sets with the no-senders request, bare
// notices, whole-page memory and byte-string copies. All work on the daemon's
// own names; a name of 0 means none.
#pragma once

#include <cstdint>

#include "platform/mach/mach.h"

MachPortName IxUtils_AllocatePortSet();                 // a new port set, or 0
MachPortName IxUtils_AllocateReceivePort();             // a new receive right, or 0
// A new receive right with a send right of our own under the same name, or 0
// (the right is destroyed when the send right cannot be made).
MachPortName IxUtils_AllocateReceiveSendPort();
// The layer has no send-once rights: a send right of our own stands for one.
MachPortName IxUtils_AllocateReceiveSendOncePort();
MachReturn IxUtils_AddSendRightToPort(MachPortName port);
MachReturn IxUtils_AddSendOnceRightToPort(MachPortName port);
void IxUtils_DestroyPort(MachPortName name);     // every right under the name; 0 does nothing
void IxUtils_DestroyExtPort(MachPortName name);  // the same, for names received from clients
// Drops one right: MACH_MSG_TYPE_PORT_SEND (or _SEND_ONCE) the send right,
// MACH_MSG_TYPE_PORT_RECEIVE the whole port.
void IxUtils_DestroyRight(MachPortName name, uint8_t right);
void* IxUtils_Allocate(uint64_t size);           // whole zero-filled pages, or NULL
void IxUtils_Deallocate(void* address, uint64_t size);
// Asks for the notification `notificationId` first when it is not 0 (only
// the no-senders notification exists), then moves the port into the set.
// The port, or 0 with the port destroyed on any failure (also for port 0).
MachPortName IxUtils_AddPortToPortSet(MachPortName set, MachPortName port, int32_t notificationId);
// A new receive right with the no-senders request, in the set; or 0.
MachPortName IxUtils_AddReceivePortToPortSet(MachPortName set);
// New ports with a send right of our own, in the set, without notification; or 0.
MachPortName IxUtils_AddReceiveSendPortToPortSet(MachPortName set);
MachPortName IxUtils_AddReceiveSendOncePortToPortSet(MachPortName set);
// A bare 24-byte message with that id, copy-send, no reply port; true when sent.
bool IxUtils_NotifyPort(MachPortName port, int32_t id);
// A new zero-terminated copy of count bytes (MEM_Alloc), or NULL.
char* IxUtils_StrDup(const void* bytes, uint32_t count);
