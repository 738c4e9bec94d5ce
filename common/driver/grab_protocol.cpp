// Frame protocols, the generic part: object life cycle, the buffer size
// check, the retrieval entries and the bounce path to client memory.
#include "common/driver/grab_protocol.h"

#include <cstring>

#include "common/driver/grab_io.h"
#include "common/driver/zet_errno.h"
#include "common/driver/zet_grabber.h"
#include "common/driver/zet_os.h"

// Checks a caller's buffer against the requested picture, then hands the grab to the protocol
// type's operation for kernel or client memory. Both retrieval entries run
// grab_protocol_check_buf_size, which consults the board's grab I/O, and call the type only when
// the picture fits. A type may name grab_protocol_default_retrieve_frame_user in its table to grab
// into p->bounce and copy the result out. That buffer is kept between grabs until cleanup or
// deletion. Objects must pass through grab_protocol_init first, because the wrappers read p->type
// without testing it.
int grab_protocol_init(grab_protocol* p, grabber* owner, const grab_protocol_type* type)
{
    if (!p || !type) return 0;
    // Clears the base part only, so an extending type must set its own fields. On an object in use
    // this would lose the bounce buffer's memory.
    memset(p, 0, sizeof *p);
    p->type = type;
    p->owner = owner;
    return 1;
}

grab_protocol* grab_protocol_default_create(grabber* owner, const grab_protocol_type* type)
{
    auto* p = static_cast<grab_protocol*>(zetcom_malloc(sizeof(grab_protocol)));
    if (p && !grab_protocol_init(p, owner, type)) {
        zetcom_free(p);
        return nullptr;
    }
    return p;
}

void grab_protocol_destroy(grab_protocol* p)
{
    if (p) grab_buf_free(&p->bounce);
}

void grab_protocol_default_delete(grab_protocol* p)
{
    grab_protocol_destroy(p);
    zetcom_free(p);
}

void grab_protocol_default_cleanup(grab_protocol* p)
{
    // open_count must already be lowered when this runs at the last close, or the buffer stays. An
    // object without an owner counts as closed.
    if (p && !(p->owner && p->owner->open_count)) grab_buf_free(&p->bounce);
}

uint32_t grab_protocol_bufsize(grab_protocol* p, const ioctl_vgaparams* request)
{
    return p && p->type->bufsize ? p->type->bufsize(p, request) : 0;
}

uint32_t grab_protocol_bufcount(grab_protocol* p, const ioctl_vgaparams* request)
{
    return p && p->type->bufcount ? p->type->bufcount(p, request) : 0;
}

uint32_t grab_protocol_bufsize_total(grab_protocol* p, const ioctl_vgaparams* request)
{
    return p && p->type->bufsize_total ? p->type->bufsize_total(p, request) : 0;
}

int grab_protocol_check_buf_size(grab_protocol* p, const ioctl_vgaparams* request, uint32_t length)
{
    zet_rect rect{};
    if (request->grab_width && request->grab_height) {
        // Sizes beyond INT32_MAX become negative and do not fit below.
        rect.width = int32_t(request->grab_width);
        rect.height = int32_t(request->grab_height);
    } else {
        rect = {request->crop[0], request->crop[1], request->crop[2], request->crop[3]};
    }
    // The call may change rect, so the size below must be computed after it.
    const int needed = grab_io_get_grab_rect(p ? p->owner : nullptr, &rect, request->format);
    // A positive answer settles the matter: 5000 needed with length 4096 is refused, 4096 fits.
    // Zero or a negative answer falls through to the computed size.
    if (needed > 0) return uint32_t(needed) > length ? -ZET_EFBIG : 0;
    const int64_t size = grab_image_size(request->format, rect.width, rect.height);
    return size < 0 || uint64_t(size) > length ? -ZET_EFBIG : 0;
}

int grab_protocol_retrieve_frame_kernel(grab_protocol* p, const ioctl_vgaparams* request, void* destination,
                                        uint32_t length, uint32_t* image_len)
{
    *image_len = 0;
    if (!p) return -ZET_EINVAL;
    // Comes before the operation test, so a buffer too small gives -ZET_EFBIG even when the type
    // has no such operation.
    if (const int r = grab_protocol_check_buf_size(p, request, length)) return r;
    if (!p->type->retrieve_frame_kernel) return -ZET_EINVAL;
    return p->type->retrieve_frame_kernel(p, request, destination, length, image_len);
}

int grab_protocol_retrieve_frame_user(grab_protocol* p, const ioctl_vgaparams* request, uint64_t destination,
                                      uint32_t length, uint32_t* image_len)
{
    *image_len = 0;
    if (!p) return -ZET_EINVAL;
    if (const int r = grab_protocol_check_buf_size(p, request, length)) return r;
    if (!p->type->retrieve_frame_user) return -ZET_EINVAL;
    return p->type->retrieve_frame_user(p, request, destination, length, image_len);
}

int grab_protocol_default_retrieve_frame_user(grab_protocol* p, const ioctl_vgaparams* request,
                                              uint64_t destination, uint32_t length, uint32_t* image_len)
{
    *image_len = 0;
    // Unlike the entries above, this needs a non-null p. The buffer is sized by the caller's
    // length, not by the image.
    void* bounce = grab_protocol_alloc_buf(p, &p->bounce, length);
    if (!bounce) return -ZET_ENOMEM;
    if (!p->type->retrieve_frame_kernel) return -ZET_EFAULT;
    const int r = p->type->retrieve_frame_kernel(p, request, bounce, length, image_len);
    if (r < 0) return r;
    // Keeps the copy inside both buffers: with length 1000, a reported 1200 becomes 1000.
    if (*image_len > length) *image_len = length;
    const int copied = os_copyout(bounce, destination, *image_len);
    if (copied < 0) *image_len = 0;
    return copied;
}

void* grab_protocol_alloc_buf(grab_protocol* p, grab_buf* buffer, uint32_t size)
{
    if (grab_io_flags(p->owner ? p->owner->board : nullptr) & GRAB_IO_PAGE_ALIGNED)
        return grab_buf_realloc_dma(buffer, size, nullptr);
    return grab_buf_realloc(buffer, size, nullptr);
}
