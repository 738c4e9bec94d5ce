// The driver's error numbers. The core returns them negated (-ZET_ENODEV),
// the node layer hands them positive to the client, and the kernel service
// turns them into return codes with its fixed table. They are the system's
// own values, never those of Linux's <errno.h> (EAGAIN is 35 and ETIMEDOUT
// 60 here, not 11 and 110). The system numbers come from the device-node
// layer and the driver's own (105 to 107, 64) from the driver interface
// records; this header gives them the driver's names and adds the few only
// the return-code table uses.
#pragma once

#include "records/zet_ioctl.h"        // ZET_ENOCMD 105, ZET_ENOSIGNAL 106, ZET_EMODE 107, ZET_EFPGA 64
#include "platform/devnode/devnode.h" // the system's numbers

enum : int {
    ZET_EPERM = DEVNODE_EPERM,         // 1: not the owner (audio capture of another thread)
    ZET_ENOENT = DEVNODE_ENOENT,       // 2: no such node or record
    ZET_EIO = DEVNODE_EIO,             // 5: the hardware failed
    ZET_ENXIO = DEVNODE_ENXIO,         // 6: bridge or FPGA initialisation failed
    ZET_EBADF = DEVNODE_EBADF,         // 9: no such grabber behind the node
    ZET_ENOMEM = DEVNODE_ENOMEM,       // 12
    ZET_EACCES = DEVNODE_EACCES,       // 13
    ZET_EFAULT = DEVNODE_EFAULT,       // 14: bad address or missing object
    ZET_EBUSY = DEVNODE_EBUSY,         // 16
    ZET_EEXIST = DEVNODE_EEXIST,       // 17
    ZET_ENODEV = DEVNODE_ENODEV,       // 19: the board is gone
    ZET_EINVAL = DEVNODE_EINVAL,       // 22: unsupported or invalid
    ZET_EFBIG = DEVNODE_EFBIG,         // 27: the caller's buffer is too small
    ZET_ENOSPC = DEVNODE_ENOSPC,       // 28
    ZET_EROFS = 30,                    // read-only
    ZET_EPIPE = DEVNODE_EPIPE,         // 32: a short hardware read
    ZET_EAGAIN = DEVNODE_EAGAIN,       // 35: not ready yet, no acknowledge
    ZET_EMSGSIZE = 40,                 // message too long
    ZET_ENOTSUP = DEVNODE_ENOTSUP,     // 45
    ZET_ETIMEDOUT = DEVNODE_ETIMEDOUT, // 60
    ZET_ENOLCK = 77,                   // no lock available
    ZET_EPWROFF = 82,                  // device power is off
    ZET_EDEVERR = 83,                  // device error
};

static_assert(ZET_EFPGA == DEVNODE_EHOSTDOWN, "64: the board logic does not answer");
static_assert(ZET_EAGAIN == 35 && ZET_ETIMEDOUT == 60 && ZET_ENODEV == 19, "the system's values");
static_assert(ZET_ENOCMD == 105 && ZET_ENOSIGNAL == 106 && ZET_EMODE == 107, "the driver's own values");
