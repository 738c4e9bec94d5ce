// The driver's command tables: every node kind lists the control commands it
// answers as rows {command, smallest record, handler, flags}, and the checks
// every command shares run here, in one place, before its handler: a command
// of another group or a number the table lacks is not the table's, a command
// open only to the board's own node is unknown on the others (-ZET_ENOCMD,
// before its record is looked at), a record shorter than the row's size is
// refused (-ZET_EINVAL), and a row that asks for them runs with the
// grabber's lock held and on the board's gate. Rows are found by the
// command's number: the record size in the word differs between the 32- and
// 64-bit layouts of one command, and the handler tells the layouts apart by
// the size it is given. A handler that checks its record before the gate, or
// holds the lock or the gate for a part of its work only, takes them itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/driver/zet_errno.h"
#include "records/zet_ioctl.h"
#include "platform/kern/kern.h"

// Row flags.
enum : uint32_t {
    ZET_IOCTL_BOARD_NODE = 1u << 0,  // answered on the board's own node only
    ZET_IOCTL_LOCKED = 1u << 1,      // the handler runs with the grabber's lock held
    ZET_IOCTL_GATE = 1u << 2,        // the handler runs on the board's gate
};

template <class Target>
struct zet_ioctl_row {
    uint32_t command;  // HALCYX_IOC_*: its number selects the row
    uint32_t size;     // the smallest record the command takes
    int (*handler)(Target* target, void* record, uint32_t size);
    uint32_t flags;
};

// True when no two rows of the table share a command number.
template <class Target, size_t N>
constexpr bool zet_ioctl_numbers_unique(const zet_ioctl_row<Target> (&table)[N])
{
    for (size_t i = 0; i < N; i++)
        for (size_t j = i + 1; j < N; j++)
            if (ZET_IOCNUM(table[i].command) == ZET_IOCNUM(table[j].command)) return false;
    return true;
}

// The row of `command`, or null for a command of another group or a number
// the table lacks.
template <class Target, size_t N>
const zet_ioctl_row<Target>* zet_ioctl_find(const zet_ioctl_row<Target> (&table)[N], uint32_t command)
{
    if (ZET_IOCGROUP(command) != ZET_IOC_GROUP) return nullptr;
    for (const zet_ioctl_row<Target>& row : table)
        if (ZET_IOCNUM(row.command) == ZET_IOCNUM(command)) return &row;
    return nullptr;
}

// Where a command runs: the node's object, whether the command came on the
// board's own node, the grabber's lock (null for the board's tables, whose
// rows take none) and the gate wrapper of the object's kind
// (board_perform_io, grabber_perform_io, vgrabber_perform_io, ...).
template <class Target>
struct zet_ioctl_node {
    Target* target;
    bool board_node;
    KernRecursiveLock* lock;
    int (*gate)(int (*procedure)(Target* target, void* argument), Target* target, void* argument);
};

template <class Target>
struct zet_ioctl_gated {
    const zet_ioctl_row<Target>* row;
    void* record;
    uint32_t size;
};

template <class Target>
int zet_ioctl_on_gate(Target* target, void* argument)
{
    const auto* call = static_cast<const zet_ioctl_gated<Target>*>(argument);
    return call->row->handler(target, call->record, call->size);
}

// The row's checks, then its handler, under the lock and on the gate as the
// row asks.
template <class Target>
int zet_ioctl_call(const zet_ioctl_row<Target>& row, const zet_ioctl_node<Target>& node, void* record, uint32_t size)
{
    if ((row.flags & ZET_IOCTL_BOARD_NODE) && !node.board_node) return -ZET_ENOCMD;
    if (size < row.size) return -ZET_EINVAL;
    if (row.flags & ZET_IOCTL_LOCKED) KernRecursiveLock_Lock(node.lock);
    int r;
    if (row.flags & ZET_IOCTL_GATE) {
        zet_ioctl_gated<Target> call{&row, record, size};
        r = node.gate(zet_ioctl_on_gate<Target>, node.target, &call);
    } else {
        r = row.handler(node.target, record, size);
    }
    if (row.flags & ZET_IOCTL_LOCKED) KernRecursiveLock_Unlock(node.lock);
    return r;
}
