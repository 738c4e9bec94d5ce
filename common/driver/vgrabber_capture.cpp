// Frame capture of a video grabber, the common case: the mode is refreshed
// when due, the capture window is set from the request, and one image goes
// straight from the board through the grabber's frame protocol into the
// client's buffer, with a wait and one more try when no image is ready.
// Scaling, rotation and time stamps are not served here yet: such requests
// end with result 2.
#include <cstring>

#include "common/driver/grab_io.h"
#include "common/driver/grab_protocol.h"
#include "common/driver/vesa.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_format.h"

namespace {

bool HasMode(const ioctl_vgaparams& p) { return p.mode.HorAddrTime != 0 && p.mode.VerAddrTime != 0; }

// The capture window: the request's crop clipped to the picture; an empty
// crop is the whole picture.
zet_rect Window(const ioctl_vgaparams& p, const zet_rect& crop)
{
    const int32_t w = p.width, h = p.height;
    if (crop.width <= 0 || crop.height <= 0) return {0, 0, w, h};
    zet_rect r = crop;
    if (r.x < 0) r.x = 0;
    if (r.y < 0) r.y = 0;
    if (r.x > w) r.x = w;
    if (r.y > h) r.y = h;
    if (r.width > w - r.x) r.width = w - r.x;
    if (r.height > h - r.y) r.height = h - r.y;
    return r;
}

// Sets the window and the format in the block and pushes it.
void SetWindow(vgrabber* g, const zet_rect& window, uint32_t format)
{
    ioctl_vgaparams& p = g->params;
    const uint32_t f = format & ~ZetFormat_SingleFrame;
    const int32_t now[4] = {window.x, window.y, window.width, window.height};
    if (p.format != f) {
        p.format = f;
        g->params_changed = 1;
    }
    if (memcmp(p.crop, now, sizeof now) != 0 || memcmp(p.src_window, now, sizeof now) != 0) {
        memcpy(p.crop, now, sizeof now);
        memcpy(p.src_window, now, sizeof now);
        g->params_changed = 1;
        if (g->protocol && g->protocol->type && g->protocol->type->params_changed)
            g->protocol->type->params_changed(g->protocol, &p);
    }
    p.grab_width = uint32_t(window.width);
    p.grab_height = uint32_t(window.height);
    p.target[0] = 0;
    p.target[1] = 0;
    p.target[2] = window.width;
    p.target[3] = window.height;
}

struct ReadCall {
    uint64_t user;
    uint32_t length;
    uint32_t image_len;
};

int ReadIo(vgrabber* g, void* call)
{
    auto* c = static_cast<ReadCall*>(call);
    if (!grab_io_can_grab_frame(&g->head, &g->params)) return -ZET_ENODEV;
    vgrabber_select(g);
    return grab_protocol_retrieve_frame_user(g->protocol, &g->params, c->user, c->length, &c->image_len);
}

// One grab: 0 or a negative error; the record is filled in either way.
int Grab(vgrabber* g, ioctl_grabframe2_64* rec, uint64_t user, zet_rect* window)
{
    if (!user) return -ZET_EFAULT;
    const ioctl_vgaparams& p = g->params;
    int r = grab_check_gp(&p);
    if (r < 0) return r;
    const uint32_t sm = rec->format & ZetFormat_ScaleMask;
    const bool scaled = sm && rec->crop.width > 0 && rec->crop.height > 0 &&
                        (rec->crop.width != p.width || rec->crop.height != p.height);
    if (scaled || (rec->format & ZetFormat_RotateMask)) return -ZET_EINVAL;
    *window = Window(p, sm ? zet_rect{} : rec->crop);
    SetWindow(g, *window, rec->format);
    vgrabber_apply_vga_params(g);
    ReadCall call{user, rec->buffer_len, 0};
    r = vgrabber_perform_io(ReadIo, g, &call);
    rec->image_len = call.image_len;
    return r;
}

void Finish(vgrabber* g, ioctl_grabframe2_64* rec, int r, const zet_rect& window)
{
    const ioctl_vgaparams& p = g->params;
    const ioctl_videomode mode{p.width, p.height, int32_t(p.vfreq)};
    rec->result = vgrabber_result_code(r);
    if (r >= 0) {
        rec->mode = mode;
        rec->crop = window;
        return;
    }
    rec->mode = r == -ZET_EMODE || r == -ZET_EAGAIN ? mode : ioctl_videomode{};
    rec->crop = r == -ZET_EAGAIN ? window : zet_rect{};
    rec->image_len = 0;
}

} // namespace

int32_t vgrabber_result_code(int error)
{
    switch (error) {
    case 0: return ZET_FRAME_OK;
    case -ZET_EINVAL: return ZET_FRAME_INVALID;
    case -ZET_EFBIG: return ZET_FRAME_MODE_CHANGED;
    case -ZET_ENOMEM: return ZET_FRAME_NO_MEMORY;
    case -ZET_ENOSIGNAL: return ZET_FRAME_NO_SIGNAL;
    case -ZET_EMODE: return ZET_FRAME_UNSUPPORTED_MODE;
    case -ZET_EAGAIN: return ZET_FRAME_TIMEOUT;
    default: return error > 0 ? ZET_FRAME_OK : ZET_FRAME_ERROR;
    }
}

int vgrabber_capture(vgrabber* g, ioctl_grabframe2_64* rec, uint64_t user)
{
    const zet_rect crop = rec->crop;
    ioctl_videomode mode{};
    vgrabber_get_vm(g, &mode);
    zet_rect window{};
    int r = Grab(g, rec, user, &window);
    if (r == -ZET_EAGAIN) {
        Finish(g, rec, r, window);
        const int w = grab_io_image_wait(&g->head, 0);
        if (w < 0) return w;
        rec->crop = crop;
        r = Grab(g, rec, user, &window);
        if (r == -ZET_EAGAIN) {
            Finish(g, rec, r, window);
            return -ZET_ETIMEDOUT;
        }
    }
    Finish(g, rec, r, window);
    return r < 0 ? r : 0;
}

int zetcom_grab_frame_user_ext(vgrabber* g, ioctl_grabframe3_64* rec, uint64_t user)
{
    vgrabber_select(g);
    int r = 0;
    if (vgrabber_mode_detection_needed(g)) r = vgrabber_detect_video_mode(g);
    const ioctl_vgaparams& p = g->params;
    if (r >= 0 && !HasMode(p)) r = -ZET_EMODE;
    if (r < 0 && HasMode(p) && !(p.mode.Type & VESA_MODE_SUPPORTED)) r = -ZET_EMODE;
    if (r >= 0) {
        // A measurement that leaves no picture reports the mode as not capturable.
        const int check = grab_check_gp(&p);
        r = check == -ZET_ENOSIGNAL ? -ZET_EMODE : check;
    }
    if (r >= 0 && !user) r = -ZET_EFAULT;
    zet_rect window{};
    if (r >= 0) {
        window = Window(p, rec->source);
        // The target picture is the source picture, unmoved and unscaled.
        const zet_rect t = rec->target;
        const int32_t tw = t.width > 0 ? t.width : window.width, th = t.height > 0 ? t.height : window.height;
        const int32_t TW = rec->width > 0 ? rec->width : t.x + tw, TH = rec->height > 0 ? rec->height : t.y + th;
        if (t.x != 0 || t.y != 0 || tw != window.width || th != window.height || TW != tw || TH != th ||
            (rec->format & ZetFormat_RotateMask))
            r = -ZET_EINVAL;
    }
    if (r >= 0) {
        SetWindow(g, window, rec->format);
        ReadCall call{user, rec->buffer_len, 0};
        r = ReadIo(g, &call);
        rec->image_len = call.image_len;
    }
    const ioctl_videomode mode{p.width, p.height, int32_t(p.vfreq)};
    rec->result = vgrabber_result_code(r);
    if (r >= 0) {
        rec->mode = mode;
        rec->source = window;
        rec->target = {0, 0, window.width, window.height};
        rec->width = window.width;
        rec->height = window.height;
        rec->timestamp = grab_io_get_timestamp(&g->head);
        return 0;
    }
    rec->mode = r == -ZET_EMODE || r == -ZET_EAGAIN ? mode : ioctl_videomode{};
    rec->image_len = 0;
    rec->target = zet_rect{};
    return r;
}
