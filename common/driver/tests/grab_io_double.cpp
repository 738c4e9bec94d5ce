// Stand-in for the object model's grab I/O wrappers that the frame transfer
// calls: each finds the board's grab I/O object of a grabber and calls its
// slot, with the slot's default when it is absent; the image reads re-arm
// the engine after a failure as the real wrappers do.
#include "common/driver/grab_io.h"
#include "common/driver/zet_errno.h"

namespace {

const grab_io_type* TypeOf(const grab_io* io) { return io ? io->type : nullptr; }

int AfterRead(grabber* g, int result)
{
    if (result >= 0 || g->image_reset_done) return result;
    if (result == -ZET_ENXIO || result == -ZET_ENODEV || result == -ZET_EINVAL || result == -ZET_EAGAIN ||
        result == -ZET_ENOSIGNAL)
        return result;
    grab_io_image_reset(g);
    return result;
}

}  // namespace

grab_io* grab_io_of(const grabber* g) { return g && g->board ? g->board->io : nullptr; }

uint32_t grab_io_flags(const zet_board* board)
{
    return board && board->io && board->io->type ? board->io->type->flags : 0;
}

uint32_t grab_io_align(grab_io* io)
{
    const grab_io_type* t = TypeOf(io);
    return t && t->align ? t->align(io) : 0;
}

uint32_t grab_io_max_transfer_size(grab_io* io, const ioctl_vgaparams* request)
{
    const grab_io_type* t = TypeOf(io);
    return t && t->max_transfer_size ? t->max_transfer_size(io, request) : 0;
}

int grab_io_get_grab_rect(grabber* g, zet_rect* rect, uint32_t format)
{
    const grab_io_type* t = TypeOf(grab_io_of(g));
    return t && t->get_grab_rect ? t->get_grab_rect(g, rect, format) : 0;
}

int grab_io_image_reset(grabber* g)
{
    const grab_io_type* t = TypeOf(grab_io_of(g));
    const int r = t && t->image_reset ? t->image_reset(g) : 0;
    if (g) g->image_reset_done = 1;
    return r;
}

int grab_io_read_image_kernel(grabber* g, const ioctl_vgaparams* request, uint32_t format, void* buffer,
                              uint32_t length)
{
    const grab_io_type* t = TypeOf(grab_io_of(g));
    if (!t || !t->read_image_kernel) return -ZET_EINVAL;
    g->image_reset_done = 0;
    return AfterRead(g, t->read_image_kernel(g, request, format, buffer, length));
}

int grab_io_read_image_user(grabber* g, const ioctl_vgaparams* request, uint32_t format, uint64_t buffer,
                            uint32_t length)
{
    const grab_io_type* t = TypeOf(grab_io_of(g));
    if (!t || !t->read_image_user) return -ZET_EINVAL;
    g->image_reset_done = 0;
    return AfterRead(g, t->read_image_user(g, request, format, buffer, length));
}
