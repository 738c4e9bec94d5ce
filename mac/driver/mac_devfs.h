// Device nodes of the driver: the one character-device switch shared by
// every board, the table of 256 node entries indexed by minor number, node
// creation and removal for video grabbers, audio grabbers and boards, and the
// switch entries (open, close, read, ioctl) that turn a minor number into a
// grabber or board object and hand the request to that object's node
// operations. Every entry works on a reference to the board's driver object;
// every open node holds one more, so a terminated board stays alive until
// the last close of its last node, which frees it.
#pragma once

#include <cstdint>

#include "common/driver/zet_grabber.h"
#include "platform/kern/kern_cdev.h"

// A node record. The board's is embedded in its driver object; a grabber's
// is allocated here and held by the grabber with MacDevFsNodeGrabber_Delete
// as its delete function.
struct os_devfs_node {
    uint32_t minor;
    KernDevfsNode* devfs;  // NULL once removed
    const char* name;      // the 32-byte name field of the grabber or board
    uint32_t open;         // set by the first open, cleared by the last close
};

struct _MacDevFsEntry;

// What a node does with a request; negative errno or >= 0.
struct MacDevFsNodeOps {
    const char* name;
    int (*open)(_MacDevFsEntry* entry);
    void (*close)(_MacDevFsEntry* entry);
    int (*ioctl)(_MacDevFsEntry* entry, uint32_t command, void* data);
    int (*read)(_MacDevFsEntry* entry, KernUio* uio);
};

extern const MacDevFsNodeOps grabber_ops;  // "grabber"
extern const MacDevFsNodeOps board_ops;    // "board"

// One entry per minor. A slot is free while `board` is NULL. The entry lock
// is a counter changed atomically (0 = free); it guards the fields, not the
// objects.
struct _MacDevFsEntry {
    const MacDevFsNodeOps* ops;
    os_devfs_node* node;
    grabber* object;   // the grabber of a grabber node, NULL for a board node
    zet_board* board;
    volatile int32_t lock;
};

inline constexpr int MACDEVFS_ENTRIES = 256;
extern _MacDevFsEntry halcyx_dev[MACDEVFS_ENTRIES];

// The switch, registered once for all boards (its major in halcyx_major).
extern const KernCdevsw halcyx_cdevsw;

// Node creations refused since the start because every one of the
// MACDEVFS_ENTRIES node numbers was taken (what a host tells of a board that
// could not start for want of nodes).
uint64_t MacDevFs_RefusedForWantOfNumbers();

// A node "pattern % minor" for the grabber, on the first free minor that
// devfs accepts: its record, or NULL.
os_devfs_node* MacDevFs_CreateGrabberNode(grabber* g, const char* pattern, int major);
// The board's node into the record embedded in its driver object: 1 or 0.
int MacDevFs_CreateBoardNode(os_devfs_node* record, zet_board* board, const char* pattern, int major);
// Removes the record's devfs node: 1 when one was removed, else 0. A node
// that is not open frees its slot at once, an open one at its last close.
int MacDevFs_RemoveNode(os_devfs_node* record);
// True while the record's node exists or is open (read under its entry
// lock): a terminated board waits for every such node.
bool MacDevFs_NodeInUse(const os_devfs_node* record);
// A grabber's node delete function: removes the node, frees the record.
void MacDevFsNodeGrabber_Delete(os_devfs_node* record);

// Switch entries: 0 or a positive errno.
int MacDevFs_Open(KernDev dev, int flags, int devtype, const KernThreadId* process);
int MacDevFs_Close(KernDev dev, int flags, int devtype, const KernThreadId* process);
int MacDevFs_Read(KernDev dev, KernUio* uio, int ioflag);
int MacDevFs_Ioctl(KernDev dev, uint32_t command, void* data, int fflag, const KernThreadId* process);
