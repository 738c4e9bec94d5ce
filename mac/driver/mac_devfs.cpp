// Device nodes: the node table with its entry locks, node creation and
// removal, the switch entries with their error rules, the driver reference
// taken by every call and by every open node, and the last close that frees
// a removed slot and lets a terminated board go.
#include "mac/driver/mac_devfs.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sched.h>

#include "common/driver/mem_ptr.h"
#include "common/driver/zet_errno.h"
#include "mac/driver/MacDriver.h"

_MacDevFsEntry halcyx_dev[MACDEVFS_ENTRIES];

const KernCdevsw halcyx_cdevsw = {MacDevFs_Open, MacDevFs_Close, MacDevFs_Read, MacDevFs_Ioctl};

namespace {

// ---------------------------------------------------------------------------
// Entry locks

void EntryLock(_MacDevFsEntry* e)
{
    while (Kern_AtomicIncrement32(&e->lock) != 0) {
        Kern_AtomicDecrement32(&e->lock);
        sched_yield();
    }
}

void EntryUnlock(_MacDevFsEntry* e) { Kern_AtomicDecrement32(&e->lock); }

// Takes a free slot: the lock found free and no board in it.
bool TryTake(_MacDevFsEntry* e)
{
    if (Kern_AtomicIncrement32(&e->lock) == 0 && !e->board) return true;
    Kern_AtomicDecrement32(&e->lock);
    return false;
}

void ClearEntry(_MacDevFsEntry* e)
{
    e->ops = nullptr;
    e->node = nullptr;
    e->object = nullptr;
    e->board = nullptr;
}

// What a call works on: the entry's fields as they were, and a reference
// to the board's driver object that keeps it alive for the call.
struct DriverRef {
    _MacDevFsEntry* entry = nullptr;
    const MacDevFsNodeOps* ops = nullptr;
    os_devfs_node* node = nullptr;
    grabber* object = nullptr;
    zet_board* board = nullptr;
    com_norvane_driver_Quensa_Base* driver = nullptr;

    explicit DriverRef(uint32_t minor)
    {
        if (minor >= uint32_t(MACDEVFS_ENTRIES)) return;
        entry = &halcyx_dev[minor];
        EntryLock(entry);
        if (entry->board) {
            ops = entry->ops;
            node = entry->node;
            object = entry->object;
            board = entry->board;
            driver = com_norvane_driver_Quensa_Base::from(board);
            if (driver) driver->retain();
        }
        EntryUnlock(entry);
    }
    ~DriverRef()
    {
        if (driver) driver->release();
    }
    DriverRef(const DriverRef&) = delete;
    DriverRef& operator=(const DriverRef&) = delete;
};

uint32_t MinorOf(KernDev dev) { return uint32_t(Kern_Minor(dev)); }

// A node operation's answer for the switch: a negative error as a positive
// errno, anything else 0.
int Errno(int result) { return result < 0 ? -result : 0; }

// ---------------------------------------------------------------------------
// Creation

std::atomic<uint64_t> refusedForWantOfNumbers{0};

bool MakeNode(os_devfs_node* record, const char* pattern, int major, char (&name)[32], const MacDevFsNodeOps* ops,
              grabber* object, zet_board* board)
{
    bool sawFree = false;
    for (int minor = 0; minor < MACDEVFS_ENTRIES; minor++) {
        _MacDevFsEntry* e = &halcyx_dev[minor];
        if (!TryTake(e)) continue;
        sawFree = true;
        KernDevfsNode* devfs = Kern_DevfsMakeNode(Kern_Makedev(major, minor), 0, 0, 0666, pattern, minor);
        if (!devfs) {
            EntryUnlock(e);
            continue;
        }
        snprintf(name, sizeof name, pattern, minor);
        record->minor = uint32_t(minor);
        record->devfs = devfs;
        record->name = name;
        record->open = 0;
        e->node = record;
        e->ops = ops;
        e->object = object;
        e->board = board;
        EntryUnlock(e);
        return true;
    }
    if (!sawFree) refusedForWantOfNumbers.fetch_add(1);
    return false;
}

// ---------------------------------------------------------------------------
// Node operations

int GrabberOpen(_MacDevFsEntry* e)
{
    grabber* g = e->object;
    if (!g) return -ZET_EBADF;
    KernRecursiveLock_Lock(g->lock);
    g->open_count++;
    KernRecursiveLock_Unlock(g->lock);
    return 0;
}

void GrabberClose(_MacDevFsEntry* e)
{
    grabber* g = e->object;
    if (!g) return;
    KernRecursiveLock_Lock(g->lock);
    g->open_count = 0;
    grabber_cleanup(g);
    KernRecursiveLock_Unlock(g->lock);
}

int GrabberIoctl(_MacDevFsEntry* e, uint32_t command, void* data)
{
    grabber* g = e->object;
    if (!g) return -ZET_EBADF;
    if (!g->ioctl) return -ZET_EINVAL;
    return g->ioctl(g, command, data, ZET_IOCPARM_LEN(command));
}

int GrabberRead(_MacDevFsEntry* e, KernUio* uio)
{
    grabber* g = e->object;
    if (!g) return -ZET_EBADF;
    KernRecursiveLock_Lock(g->lock);
    mem_ptr destination = mem_ptr_uio(uio);
    const uint64_t resid = KernUio_Resid(uio);
    const int r = g->read ? g->read(g, &destination, uint32_t(resid > UINT32_MAX ? UINT32_MAX : resid)) : -ZET_EINVAL;
    KernRecursiveLock_Unlock(g->lock);
    return r;
}

int BoardOpen(_MacDevFsEntry*) { return 0; }
void BoardClose(_MacDevFsEntry*) {}

int BoardIoctl(_MacDevFsEntry* e, uint32_t command, void* data)
{
    zet_board* b = e->board;
    if (!b->ioctl) return -ZET_EINVAL;
    return b->ioctl(b, 1, command, data, ZET_IOCPARM_LEN(command));
}

int BoardRead(_MacDevFsEntry*, KernUio*) { return -ZET_ENODEV; }

// ---------------------------------------------------------------------------
// Gate actions of open and close

// Marks the node open and takes the reference the open node holds. The
// entry must still be the node's (a node removed meanwhile is gone).
int OpenAction(zet_board*, void* call)
{
    auto* ref = static_cast<DriverRef*>(call);
    if (!ref->node) return -ZET_ENOENT;
    EntryLock(ref->entry);
    int r = 0;
    if (ref->entry->node != ref->node || ref->entry->board != ref->board) {
        r = -ZET_ENOENT;
    } else if (!ref->node->open) {
        ref->node->open = 1;
        ref->driver->retain();
    }
    EntryUnlock(ref->entry);
    return r;
}

// The kind's close (the grabber's cleanup), under the grabber's lock.
int CloseKindAction(zet_board*, void* call, void*, void*)
{
    auto* ref = static_cast<DriverRef*>(call);
    os_devfs_node* node = ref->node;
    EntryLock(ref->entry);
    const bool open = node && node->open != 0 && ref->entry->node == node;
    EntryUnlock(ref->entry);
    if (!open) return 0;
    _MacDevFsEntry snapshot = {ref->ops, node, ref->object, ref->board, 0};
    ref->ops->close(&snapshot);
    return 0;
}

// Then, with the grabber's lock given back: the node is no longer open, its
// reference goes, a removed node frees its slot, and a terminated board
// whose last node this was goes too. Until the open flag is cleared here the
// board cannot be freed, so the grabber and its lock outlive the close.
int ReleaseAction(zet_board* board, void* call, void*, void*)
{
    auto* ref = static_cast<DriverRef*>(call);
    os_devfs_node* node = ref->node;
    if (node) {
        EntryLock(ref->entry);
        const bool wasOpen = node->open != 0 && ref->entry->node == node;
        if (wasOpen) {
            node->open = 0;
            if (!node->devfs) ClearEntry(ref->entry);
        }
        EntryUnlock(ref->entry);
        if (wasOpen) ref->driver->release();  // the open node's reference
    }
    com_norvane_driver_Quensa_Base::from(board)->deinitDeadBoard();
    return 0;
}

} // namespace

const MacDevFsNodeOps grabber_ops = {"grabber", GrabberOpen, GrabberClose, GrabberIoctl, GrabberRead};
const MacDevFsNodeOps board_ops = {"board", BoardOpen, BoardClose, BoardIoctl, BoardRead};

// ---------------------------------------------------------------------------
// Creation and removal

uint64_t MacDevFs_RefusedForWantOfNumbers()
{
    return refusedForWantOfNumbers.load();
}

os_devfs_node* MacDevFs_CreateGrabberNode(grabber* g, const char* pattern, int major)
{
    auto* record = static_cast<os_devfs_node*>(zetcom_malloc(sizeof(os_devfs_node)));
    if (!record) return nullptr;
    memset(record, 0, sizeof *record);
    // The grabber knows its record before the slot's lock lets anyone in.
    g->node = record;
    g->node_delete = MacDevFsNodeGrabber_Delete;
    if (!MakeNode(record, pattern, major, g->node_name, &grabber_ops, g, g->board)) {
        g->node = nullptr;
        g->node_delete = nullptr;
        zetcom_free(record);
        return nullptr;
    }
    return record;
}

int MacDevFs_CreateBoardNode(os_devfs_node* record, zet_board* board, const char* pattern, int major)
{
    memset(record, 0, sizeof *record);
    board->node = record;
    if (MakeNode(record, pattern, major, board->node_name, &board_ops, nullptr, board)) return 1;
    board->node = nullptr;
    return 0;
}

int MacDevFs_RemoveNode(os_devfs_node* record)
{
    if (!record || record->minor >= uint32_t(MACDEVFS_ENTRIES)) return 0;
    _MacDevFsEntry* e = &halcyx_dev[record->minor];
    EntryLock(e);
    int removed = 0;
    if (record->devfs) {
        Kern_DevfsRemove(record->devfs);
        record->devfs = nullptr;
        removed = 1;
        if (!record->open && e->node == record) ClearEntry(e);
    }
    EntryUnlock(e);
    return removed;
}

bool MacDevFs_NodeInUse(const os_devfs_node* record)
{
    if (!record || record->minor >= uint32_t(MACDEVFS_ENTRIES)) return false;
    _MacDevFsEntry* e = &halcyx_dev[record->minor];
    EntryLock(e);
    const bool inUse = record->devfs != nullptr || record->open != 0;
    EntryUnlock(e);
    return inUse;
}

void MacDevFsNodeGrabber_Delete(os_devfs_node* record)
{
    if (!record) return;
    MacDevFs_RemoveNode(record);
    zetcom_free(record);
}

// ---------------------------------------------------------------------------
// Switch entries

int MacDevFs_Open(KernDev dev, int, int, const KernThreadId*)
{
    const uint32_t minor = MinorOf(dev);
    if (minor >= uint32_t(MACDEVFS_ENTRIES)) return ZET_ENOENT;
    DriverRef ref(minor);
    if (!ref.board || !ref.driver) return ZET_ENOENT;
    if (board_status(ref.board) & ZET_BOARD_IO_MASK) return ZET_ENOENT;
    int r = board_perform_io(OpenAction, ref.board, &ref);
    if (r < 0) return -r;
    _MacDevFsEntry snapshot = {ref.ops, ref.node, ref.object, ref.board, 0};
    r = ref.ops->open(&snapshot);
    return Errno(r);
}

int MacDevFs_Close(KernDev dev, int, int, const KernThreadId*)
{
    const uint32_t minor = MinorOf(dev);
    if (minor >= uint32_t(MACDEVFS_ENTRIES)) return ZET_EBADF;
    DriverRef ref(minor);
    if (!ref.board || !ref.driver) return ZET_EBADF;
    // Lock order: the grabber's lock, then the gate. Mask 0: a close always
    // completes, on a dead board too.
    grabber* g = ref.object;
    if (g) KernRecursiveLock_Lock(g->lock);
    os_perform_io(0, CloseKindAction, ref.board, &ref, nullptr, nullptr);
    if (g) KernRecursiveLock_Unlock(g->lock);
    return Errno(os_perform_io(0, ReleaseAction, ref.board, &ref, nullptr, nullptr));
}

int MacDevFs_Read(KernDev dev, KernUio* uio, int)
{
    const uint32_t minor = MinorOf(dev);
    if (minor >= uint32_t(MACDEVFS_ENTRIES)) return ZET_EBADF;
    DriverRef ref(minor);
    if (!ref.board || !ref.driver) return ZET_EBADF;
    if (board_status(ref.board) & ZET_BOARD_IO_MASK) return ZET_EBADF;
    _MacDevFsEntry snapshot = {ref.ops, ref.node, ref.object, ref.board, 0};
    return Errno(ref.ops->read(&snapshot, uio));
}

int MacDevFs_Ioctl(KernDev dev, uint32_t command, void* data, int, const KernThreadId*)
{
    const uint32_t minor = MinorOf(dev);
    if (minor >= uint32_t(MACDEVFS_ENTRIES)) return ZET_EBADF;
    DriverRef ref(minor);
    if (!ref.board || !ref.driver) return ZET_EBADF;
    if (board_status(ref.board) & ZET_BOARD_IO_MASK) return ZET_EBADF;
    _MacDevFsEntry snapshot = {ref.ops, ref.node, ref.object, ref.board, 0};
    return Errno(ref.ops->ioctl(&snapshot, command, data));
}
