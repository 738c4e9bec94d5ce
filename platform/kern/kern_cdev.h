// Kernel kit: character devices. A driver registers its switch of entry
// points once (Kern_CdevswAdd, the platform's cdevsw_add) and gets a major
// number; it then makes one devfs node per device (Kern_DevfsMakeNode) with a
// device number of that major and a minor of its own. The nodes are the
// device-node server's (platform/devnode): the host hands its server over
// once (Kern_DevfsSetServer) before it loads the driver.
//
// Calls. Every open, close, read and control command on a node reaches the
// switch entry registered for the node's major, with the node's device
// number, on the connection's own thread and inside a KernRequestScope for
// the request, so that Kern_CopyIn/Kern_CopyOut and KernThread_Current work
// there as in a kernel. open runs for every open of the node (each
// connection); close runs once, at the last close of the node (no connection
// of it left), with the caller of the last request and no copies; read gets
// a system-space KernUio over the server's buffer; ioctl gets the server's
// copy of the record, sized by the command word. Entries return 0 or a
// positive system error (devnode.h), which the client sees negated; a node
// whose major has no switch answers ENODEV.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "platform/kern/kern.h"
#include "platform/kern/kern_uio.h"

struct DevNodeServer;

// Device numbers: major in bits 24-31, minor in bits 0-23.
typedef int32_t KernDev;
inline constexpr KernDev Kern_Makedev(int major, int minor)
{
    return KernDev((uint32_t(major) << 24) | (uint32_t(minor) & 0xFFFFFFu));
}
inline constexpr int Kern_Major(KernDev dev) { return int((uint32_t(dev) >> 24) & 0xFFu); }
inline constexpr int Kern_Minor(KernDev dev) { return int(uint32_t(dev) & 0xFFFFFFu); }

// Majors the table holds (0 is never handed out).
inline constexpr int KERN_CDEV_MAJORS = 64;

// The device type an open and a close are given.
inline constexpr int KERN_DEVTYPE_CHR = 0020000;

// A driver's switch. A NULL open or close succeeds; a NULL read or ioctl
// answers ENODEV.
struct KernCdevsw {
    int (*d_open)(KernDev dev, int flags, int devtype, const KernThreadId* process);
    int (*d_close)(KernDev dev, int flags, int devtype, const KernThreadId* process);
    int (*d_read)(KernDev dev, KernUio* uio, int ioflag);
    int (*d_ioctl)(KernDev dev, uint32_t command, void* data, int fflag, const KernThreadId* process);
};

// Registers `sw` at `major`, or at the lowest free major when `major` is -1.
// The major, or -1 when it is taken, out of range, or none is free. The
// switch must stay valid until removed.
int Kern_CdevswAdd(int major, const KernCdevsw* sw);
// Removes `sw` from `major`: the major, or -1 when `sw` is not registered
// there.
int Kern_CdevswRemove(int major, const KernCdevsw* sw);

// Makes the node named by the format (at most 32 characters) for device
// `dev` on the server. The owner, group and permissions are the node
// layer's own (every node is open to every user; the switch decides what a
// caller may do). NULL when no server is attached, the name is invalid, or
// the server refuses it (a name in use).
struct KernDevfsNode;
KernDevfsNode* Kern_DevfsMakeNode(KernDev dev, uid_t uid, gid_t gid, int perms, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// Removes the node: new opens fail, opens in progress go on until their
// close. NULL is ignored.
void Kern_DevfsRemove(KernDevfsNode* node);

// The server later nodes are made on (NULL: none). Nodes already made stay
// on the server they were made on.
void Kern_DevfsSetServer(DevNodeServer* server);
