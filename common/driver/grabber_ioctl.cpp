// Control commands and properties every grabber node answers: keyboard and
// mouse data, raw I2C transfers, property reads and writes through the
// grabber's own property operations, the common grabber properties, and the
// hand-over of everything else to the board's handlers.
#include <cstring>

#include "common/driver/board_ioctl.h"
#include "common/driver/grab_io.h"
#include "common/driver/ioctl_table.h"
#include "common/driver/zet_errno.h"
#include "common/driver/zet_grabber.h"
#include "platform/kern/kern.h"

namespace {

// Answers control commands and property requests for a grabber and passes the rest to its board.
// grabber_common_ioctl looks the command up in kGrabberCommands; zet_ioctl_call then checks the
// record size and takes the lock and gate where the row asks for them. The keyboard and I2C rows
// ask for neither, because their handlers validate the record first and then enter the gate
// themselves. Property requests go through the grabber's own function pointers, whose common
// versions fall back to the board.
void PutWord(zet_ioctl_property* record, uint32_t value) { memcpy(record->value, &value, 4); }

void PutName(zet_ioctl_property* record, const char (&name)[32])
{
    // The whole value is zeroed first, so nothing from the caller's record remains behind the name
    // and the copy, at most 31 bytes, is always terminated.
    memset(record->value, 0, sizeof record->value);
    memcpy(record->value, name, strnlen(name, sizeof name - 1));
}

uint32_t Caps(const grabber* g) { return g->capabilities | (g->board ? g->board->capabilities : 0); }

int ioctl_sendps2_io(zet_board* board, void* record)
{
    const int r = grab_io_send_ps2(board->io, static_cast<const ioctl_sendps2*>(record));
    // A positive result is folded to 0, so callers see only success or a negative error.
    return r < 0 ? r : 0;
}

int ioctl_i2c_io(grabber* g, void* record)
{
    auto* rq = static_cast<ioctl_i2c*>(record);
    // A transfer to 0x60 leaves the current selection alone. For other addresses the select runs
    // in the same gate call as the transfer, directly before it.
    if (rq->address != 0x60) grabber_select(g);
    return grab_io_i2c_access(g->board->io, rq->address, rq->reg, rq->data, rq->length, rq->direction != 0);
}

int ioctl_get_property_io(grabber* g, void* record, uint32_t)
{
    return g->get_property ? g->get_property(g, static_cast<zet_ioctl_property*>(record)) : -ZET_EINVAL;
}

int ioctl_set_property_io(grabber* g, void* record, uint32_t)
{
    return g->set_property ? g->set_property(g, static_cast<zet_ioctl_property*>(record)) : -ZET_EINVAL;
}

// A command run on the gate with the grabber's lock held.
int Locked(grabber* g, grabber_io_proc proc, void* record)
{
    // The lock comes before the gate, the same order as in zet_ioctl_call; a path that took them
    // the other way round could deadlock against this one.
    KernRecursiveLock_Lock(g->lock);
    const int r = grabber_perform_io(proc, g, record);
    KernRecursiveLock_Unlock(g->lock);
    return r;
}

int SendPs2Command(grabber* g, void* record, uint32_t)
{
    if (!record) return -ZET_EINVAL;
    const auto* ps2 = static_cast<const ioctl_sendps2*>(record);
    // Checked before the gate is entered: 64 passes, 65 and -1 are refused, and 0 succeeds without
    // needing a board.
    if (ps2->count > 64 || ps2->count < 0) return -ZET_EINVAL;
    if (ps2->count == 0) return 0;
    if (!g->board) return -ZET_EFAULT;
    // Only this product holds the grabber's lock around the transfer; the flag is kept so that the
    // unlock matches the lock.
    const bool lock = g->board->product_id == 0x1120;
    if (lock) KernRecursiveLock_Lock(g->lock);
    const int r = board_perform_io(ioctl_sendps2_io, g->board, record);
    if (lock) KernRecursiveLock_Unlock(g->lock);
    return r;
}

int I2cCommand(grabber* g, void* record, uint32_t)
{
    const auto* rq = static_cast<const ioctl_i2c*>(record);
    // The limit holds for reads and writes alike, and a bad length is reported before the
    // privilege check.
    if (rq->length > 64) return -ZET_EINVAL;
    // Writes reach the board's chips raw: root only.
    if (rq->direction == 0 && !os_caller_privileged()) return -ZET_EPERM;
    return Locked(g, ioctl_i2c_io, record);
}

// The commands every grabber node answers; the others go to the board.
// clang-format off
constexpr zet_ioctl_row<grabber> kGrabberCommands[] = {
    {HALCYX_IOC_SENDPS2,       sizeof(ioctl_sendps2),      SendPs2Command,        0},
    {HALCYX_IOC_I2C,           sizeof(ioctl_i2c),          I2cCommand,            0},
    {HALCYX_IOC_GET_PROPERTY,  sizeof(zet_ioctl_property), ioctl_get_property_io, ZET_IOCTL_LOCKED | ZET_IOCTL_GATE},
    {HALCYX_IOC_SET_PROPERTY,  sizeof(zet_ioctl_property), ioctl_set_property_io, ZET_IOCTL_LOCKED | ZET_IOCTL_GATE},
};
// clang-format on
static_assert(zet_ioctl_numbers_unique(kGrabberCommands));

} // namespace

int grabber_common_ioctl(grabber* g, uint32_t command, void* record, uint32_t size)
{
    if (!g) return -ZET_EFAULT;
    // A command found here never reaches the board, even when its handler fails.
    if (const zet_ioctl_row<grabber>* row = zet_ioctl_find(kGrabberCommands, command))
        return zet_ioctl_call(*row, {g, false, g->lock, grabber_perform_io}, record, size);
    if (!g->board || !g->board->ioctl) return -ZET_ENOCMD;
    return g->board->ioctl(g->board, 0, command, record, size);
}

int grabber_common_get_property(grabber* g, zet_ioctl_property* record)
{
    if (!g) return -ZET_EFAULT;
    // Without a board the result is 0, even if the grabber has capability bits of its own.
    const uint32_t caps = g->board ? Caps(g) : 0;
    switch (record->id) {
    case ZetKey_KVMCapable:
        PutWord(record, (caps & 0x08) ? 1 : 0);
        return 0;
    case ZetKey_HasEDID:
        PutWord(record, (caps & 0x10) ? 1 : 0);
        return 0;
    case ZetKey_DeviceCaps:
        // Either bit of 0x3000 also sets 0x40: caps 0x1008 is reported as 0x1048, while 0x0008
        // stays as it is.
        PutWord(record, caps | ((caps & 0x3000) ? 0x40 : 0));
        return 0;
    case ZetKey_GrabberName:
        PutName(record, g->name);
        return 0;
    case ZetKey_InputName:
        PutName(record, g->input_suffix);
        return 0;
    default:
        if (!g->board || !g->board->get_property) return -ZET_EINVAL;
        // When the request came through the command table, this already runs inside
        // grabber_perform_io, so the gate entry is nested.
        return board_perform_io(board_ioctl_get_property_io, g->board, record);
    }
}

int grabber_common_set_property(grabber* g, zet_ioctl_property* record)
{
    if (!g || !g->board || !g->board->set_property) return -ZET_EINVAL;
    return board_perform_io(board_ioctl_set_property_io, g->board, record);
}
