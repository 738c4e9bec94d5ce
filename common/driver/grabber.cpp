// The grabber head: init and teardown, select, cleanup on the gate, the gate
// wrapper and the display name "<product> #<serial>.<name>".
#include "common/driver/zet_grabber.h"

#include <cstdio>
#include <cstring>

#include "common/driver/grab_io.h"
#include "common/driver/zet_errno.h"
#include "platform/kern/kern.h"

namespace {

// Sets up and tears down the state that grabbers share, and carries grabber work onto the board's
// gate. grabber_init makes the lock and installs the common handlers, so it has to succeed before
// commands use them; grabber_common_deinit drops the lock and the node again. Gate work passes
// through grabber_perform_io, whose stack record lets GrabberIoTrampoline turn the gate's generic
// call back into a typed one.
void CopyName(char (&field)[32], const char* name)
{
    strncpy(field, name, sizeof field - 1);
    field[sizeof field - 1] = '\0';
}

struct GrabberIoCall {
    grabber_io_proc procedure;
    grabber* g;
    void* argument;
};

int GrabberIoTrampoline(zet_board*, void* call, void*, void*)
{
    auto* c = static_cast<GrabberIoCall*>(call);
    return c->procedure(c->g, c->argument);
}

int CleanupIo(grabber* g, void*)
{
    grab_io_cleanup(grab_io_of(g));
    if (g->cleanup) g->cleanup(g);
    return 0;
}

}  // namespace

int grabber_init(grabber* g, zet_board* board, const char* name)
{
    if (!g) return -ZET_EFAULT;
    g->grab_timeout = 1000;
    g->lock = KernRecursiveLock_Alloc();
    if (!g->lock) return -ZET_EFAULT;
    g->board = board;
    // A null or empty name leaves both name fields untouched; otherwise both start out with the
    // same text.
    if (name && name[0]) {
        CopyName(g->name, name);
        CopyName(g->input_suffix, name);
    }
    g->ioctl = grabber_common_ioctl;
    g->get_property = grabber_common_get_property;
    g->set_property = grabber_common_set_property;
    return 0;
}

void grabber_common_deinit(grabber* g)
{
    if (!g) return;
    KernRecursiveLock_Free(g->lock);
    g->lock = nullptr;
    if (g->node && g->node_delete) g->node_delete(g->node);
    // Cleared so that a second deinit does not delete the node twice.
    g->node = nullptr;
}

int grabber_select(grabber* g) { return g && g->select ? g->select(g) : 0; }

void grabber_cleanup(grabber* g)
{
    if (g) grabber_perform_io(CleanupIo, g, nullptr);
}

int grabber_perform_io(grabber_io_proc procedure, grabber* g, void* argument)
{
    if (!g) return -ZET_EFAULT;
    // The record lives in this frame, so the code relies on the procedure having finished when
    // os_perform_io returns.
    GrabberIoCall call{procedure, g, argument};
    return os_perform_io(ZET_BOARD_IO_MASK, GrabberIoTrampoline, g->board, &call, nullptr, nullptr);
}

void grabber_format_name(const grabber* g, char* buffer, size_t size)
{
    if (!buffer || size == 0) return;
    buffer[0] = '\0';
    if (!g) return;
    const char* product = g->board ? board_get_product_name(g->board->product_id) : "";
    const char* serial = g->board ? g->board->serial : "";
    // With product "P", serial "42" and name "in" the result is "P #42.in"; without a name it is
    // "P #42".
    if (g->name[0])
        snprintf(buffer, size, "%s #%.32s.%.32s", product, serial, g->name);
    else
        snprintf(buffer, size, "%s #%.32s", product, serial);
}
