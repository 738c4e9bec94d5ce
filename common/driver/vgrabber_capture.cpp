// Frame capture of a video grabber: the grab-frame and grab-frame-2 path
// (mode refresh, adjustment schedule, one more grab after a wait, time
// stamps), the grab itself (scaling decision, frame buffers A and B, read
// with retries, scale and turn, copy out, result codes), the extended
// grab-frame-3 path on the gate, and the time stamp cells of YV12 frames.
#include <algorithm>
#include <cstring>

#include "common/driver/adapt.h"
#include "common/driver/grab_io.h"
#include "common/driver/grab_protocol.h"
#include "common/driver/vesa.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"
#include "common/driver/zet_os.h"
#include "common/shared/zetcom_format.h"
#include "common/shared/zetcom_rotate.h"
#include "common/shared/zetcom_scale.h"

namespace {

// Takes a picture from a video input and delivers it to a client's memory, scaled, turned or
// placed as the request's format word and rectangles ask. Two paths do this: vgrabber_capture
// wraps vgrabber_grab and enters the board's gate for each read, while zetcom_grab_frame_user_ext
// already runs on the gate. Both write their request into the shared block g->params first, since
// the protocol reads from it, then go through ReadWithRetries, PostProcess and a copy-out. Frame
// buffers A and B belong to the grabber and are reused from grab to grab, so two grabs on one
// grabber must not overlap.
constexpr uint32_t kHardwareScale = 0xD0000;
// Read lengths are rounded up to this size when the board's grab I/O reports GRAB_IO_PAGE_ALIGNED.
constexpr uint32_t kPageBytes = 4096;

bool HasMode(const ioctl_vgaparams& p) { return p.mode.HorAddrTime != 0 && p.mode.VerAddrTime != 0; }
bool Supported(const ioctl_vgaparams& p) { return (p.mode.Type & VESA_MODE_SUPPORTED) != 0; }
// A missing protocol or type reads as no flags, so each optional ability tested through this
// counts as absent instead of dereferencing null.
uint32_t ProtocolFlags(const vgrabber* g) { return g->protocol && g->protocol->type ? g->protocol->type->flags : 0; }
// Counts the reads after the first one: 2 allows three reads in all, and 0, also the answer
// without a protocol, allows a single one.
uint32_t Retries(const vgrabber* g) { return g->protocol && g->protocol->type ? g->protocol->type->retries : 0; }

// The size of these formats does not follow from width and height. vgrabber_grab therefore offers
// the read the whole buffer, and Placeable refuses to place them row by row.
bool Compressed(uint32_t format)
{
    switch (zetcom_format_id(format)) {
    case ZetFormat_CRGB24:
    case ZetFormat_CYUY2:
    case ZetFormat_CBGR24:
    case ZetFormat_C2VUY: return true;
    default: return false;
    }
}

// The block's rectangles are packed: copied, never referenced.
zet_rect RectOf(const void* field)
{
    zet_rect r;
    memcpy(&r, field, sizeof r);
    return r;
}
void Store(void* field, const zet_rect& r) { memcpy(field, &r, sizeof r); }
bool Same(const zet_rect& a, const zet_rect& b)
{
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

ioctl_videomode ModeOf(const ioctl_vgaparams& p) { return {p.width, p.height, int32_t(p.vfreq)}; }

void NotifyProtocol(vgrabber* g)
{
    // The hook is optional. It receives the whole block, so callers store their changes before
    // they notify.
    if (g->protocol && g->protocol->type && g->protocol->type->params_changed)
        g->protocol->type->params_changed(g->protocol, &g->params);
}

// The capture window becomes the block's crop and last window; the
// protocol hears of a new window, and of a new format or a single-frame
// request when it honours those.
void SetWindow(vgrabber* g, zet_rect* window, uint32_t format, bool formatChanged)
{
    ioctl_vgaparams& p = g->params;
    // The window goes in by pointer, so the comparison below and the caller both work with what
    // gp_crop_apply leaves in it, not with the raw request.
    if (gp_crop_apply(&p, window, format)) g->params_changed = 1;
    if (!Same(*window, RectOf(p.src_window))) {
        Store(p.src_window, *window);
        g->params_changed = 1;
        NotifyProtocol(g);
    } else if (formatChanged ||
               ((format & ZetFormat_SingleFrame) && (ProtocolFlags(g) & GRAB_PROTOCOL_FORMAT_PROBE))) {
        NotifyProtocol(g);
    }
}

// Stores the format word (without the single-frame bit) in the block: true
// when it changed.
bool SetFormat(vgrabber* g, uint32_t format)
{
    // The single-frame bit belongs to one request. If it were stored, alternating single and
    // continuous grabs of one format would look like a format change each time.
    const uint32_t f = format & ~ZetFormat_SingleFrame;
    if (g->params.format == f) return false;
    g->params.format = f;
    return true;
}

// Packs the read's arguments, because a gate operation takes a single void pointer, and carries
// the image length back from the protocol.
struct ReadCall {
    void* kernel;   // frame buffer A, or NULL for the client's buffer
    uint64_t user;
    uint32_t length;
    uint32_t image_len;
};

int ReadIo(vgrabber* g, void* call)
{
    auto* c = static_cast<ReadCall*>(call);
    // -ZET_ENODEV is not one of the errors ReadWithRetries repeats, so a refusal here ends the
    // grab at once.
    if (!grab_io_can_grab_frame(&g->head, &g->params)) return -ZET_ENODEV;
    // Another input of the board may have been current since the last read, so the selection is
    // repeated for each read, retries included.
    vgrabber_select(g);
    if (c->kernel)
        return grab_protocol_retrieve_frame_kernel(g->protocol, &g->params, c->kernel, c->length, &c->image_len);
    return grab_protocol_retrieve_frame_user(g->protocol, &g->params, c->user, c->length, &c->image_len);
}

// The read and its retries. `onGate` tells whether the caller runs on the
// board's gate already (the extended grab): the re-measurement then runs
// directly and always; otherwise it enters the gate and is skipped by
// protocols that handle the clock themselves. A measurement that leaves no
// picture ends the grab with no signal.
int ReadWithRetries(vgrabber* g, ReadCall* call, bool onGate)
{
    int r = onGate ? ReadIo(g, call) : vgrabber_perform_io(ReadIo, g, call);
    // Only a timeout and -ZET_EPIPE are repeated. -ZET_EAGAIN passes straight through, and
    // vgrabber_capture answers it with a wait and a second grab.
    for (uint32_t i = 0; i < Retries(g) && (r == -ZET_ETIMEDOUT || r == -ZET_EPIPE); i++) {
        if (onGate || !(ProtocolFlags(g) & GRAB_PROTOCOL_FIELDS)) {
            const int m = onGate ? vgrabber_detect_video_mode(g) : vgrabber_detect_video_mode_io(g);
            if (m < 0) return m;
            if (!HasMode(g->params)) return -ZET_ENOSIGNAL;
            // Off the gate the block is pushed again before the next read, so that the hardware
            // follows what the measurement left in it.
            if (!onGate) vgrabber_apply_vga_params(g);
        }
        // Cleared so that a length reported by the failed read cannot be taken for that of the
        // next one.
        call->image_len = 0;
        r = onGate ? ReadIo(g, call) : vgrabber_perform_io(ReadIo, g, call);
    }
    return r;
}

// The length is the buffer's capacity, not the size of the stored picture, so the same helper
// describes a source and a destination that is still to be filled.
zetcom_image ImageOf(grab_frame& f) { return {static_cast<uint8_t*>(f.ptr), f.capacity, f.width, f.height, f.format}; }

void Record(grab_frame& f, const zetcom_image& image)
{
    f.width = image.width;
    f.height = image.height;
    f.format = image.format;
    // A format whose size cannot be computed is recorded as 0 bytes, and a size beyond the buffer
    // is cut to its capacity, so later copies stay inside the allocation.
    const int64_t bytes = grab_image_size(image.format, image.width, image.height);
    f.size = bytes < 0 ? 0 : uint32_t(std::min<int64_t>(bytes, f.capacity));
}

// Scales and turns the image in frame buffer A. `scaledWidth` x
// `scaledHeight` is the picture before a quarter turn. The frame buffer
// holding the result, or NULL (-ZET_EINVAL, or -ZET_ENOMEM when A cannot
// grow) in *error.
grab_frame* PostProcess(vgrabber* g, bool scale, uint32_t rot, int32_t scaledWidth, int32_t scaledHeight,
                        bool growA, int* error)
{
    grab_frame& A = g->frame_a;
    grab_frame& B = g->frame_b;
    auto* scaler = static_cast<zetcom_scaler*>(g->scaler);
    *error = -ZET_EINVAL;
    // Codes 1 and 2 are the quarter turns and need a second buffer; 3 is the half turn, done in
    // place. Without scaling the result is in A, or in B after a quarter turn. With scaling it is
    // in B, or back in A after a quarter turn. Callers must therefore use the returned pointer.
    const bool quarter = rot == 1 || rot == 2;
    if (scale) {
        const zetcom_image src = ImageOf(A);
        zetcom_image dst{static_cast<uint8_t*>(B.ptr), B.capacity, scaledWidth, scaledHeight, A.format};
        if (!zetcom_scale(scaler, &src, &dst)) return nullptr;
        Record(B, dst);
        if (rot == 0) return &B;
        if (rot == 3) {
            zetcom_image img = ImageOf(B);
            img.width = B.width;
            img.height = B.height;
            if (!zetcom_rotate180(&img)) return nullptr;
            Record(B, img);
            return &B;
        }
        // The turned picture goes back into A, whose source is no longer needed by now. It is
        // allocated with B's height as width and B's width as height. The extended grab passes
        // growA as false because it has already sized A for the larger of the two pictures.
        if (growA && A.capacity < B.size &&
            !grab_frame_buf_realloc(g->head.board, &A, B.height, B.width, B.format)) {
            *error = -ZET_ENOMEM;
            return nullptr;
        }
        zetcom_image in = ImageOf(B);
        zetcom_image out = ImageOf(A);
        // The capacity is checked here because A may not have been grown above; a picture that
        // does not fit ends as -ZET_EINVAL.
        if (out.length < B.size || !zetcom_rotate90(&out, &in, rot == 2)) return nullptr;
        Record(A, out);
        return &A;
    }
    if (rot == 3) {
        zetcom_image img = ImageOf(A);
        if (!zetcom_rotate180(&img)) return nullptr;
        Record(A, img);
        return &A;
    }
    if (quarter) {
        zetcom_image in = ImageOf(A);
        zetcom_image out = ImageOf(B);
        if (!zetcom_rotate90(&out, &in, rot == 2)) return nullptr;
        Record(B, out);
        return &B;
    }
    // Neither scaled nor turned: the extended grab comes here when a picture only has to be placed
    // into a larger image.
    return &A;
}

// The copy of the final image to the client: -ZET_EFBIG when it does not
// fit the client's buffer.
int CopyOut(const grab_frame& f, uint64_t user, uint32_t bufferLength)
{
    // Checked before the copy, so a buffer that is too small is left untouched instead of
    // receiving part of a picture.
    if (f.size > bufferLength) return -ZET_EFBIG;
    return os_copyout(f.ptr, user, f.size);
}

// Where the picture lands inside the target image of the extended grab.
struct Placement {
    // PlaceOut relies on the rectangle lying inside the image, which the extended grab checks
    // before it builds this. 64 bits keep the sums of client values from wrapping.
    int64_t x, y, width, height;  // the target rectangle
    int64_t imageWidth, imageHeight;
};

bool Planar420(uint32_t id) { return id == ZetFormat_YV12 || id == ZetFormat_I420; }
bool Even(int64_t v) { return (v & 1) == 0; }

// Whether a picture of format F can be placed: whole bytes a pixel, and no
// chroma sample split between the rectangle and the rest of the image.
bool Placeable(uint32_t F, const Placement& t)
{
    const uint32_t id = zetcom_format_id(F);
    if (Compressed(F)) return false;
    // One chroma sample covers 2 x 2 pixels here. A rectangle starting at x = 3 would begin in the
    // middle of the sample for columns 2 and 3.
    if (Planar420(id) || id == ZetFormat_NV12)
        return Even(t.x) && Even(t.y) && Even(t.width) && Even(t.height) && Even(t.imageWidth) &&
               Even(t.imageHeight);
    // Two neighbouring pixels of a row share their chroma, so only the horizontal position and
    // width must be even; any row will do.
    if (id == ZetFormat_YUY2 || id == ZetFormat_2VUY) return Even(t.x) && Even(t.width);
    const int bpp = zetcom_format_bpp(F);
    return bpp > 0 && bpp % 8 == 0;
}

// Copies the final picture (t.width x t.height, packed) into the client's
// target image at the rectangle, plane by plane with the image's strides;
// the rest of the image is left as it was. Bottom-up images count the
// rectangle's rows from the top of the picture as shown.
int PlaceOut(const grab_frame& f, uint64_t user, uint32_t F, const Placement& t)
{
    struct Plane {
        // from and to are the plane's byte offsets in the packed picture and in the target image.
        // x and rowBytes are in bytes, y and rows in lines of that plane.
        uint64_t from, fromStride, to, toStride, x, y, rowBytes, rows;
    };
    const uint32_t id = zetcom_format_id(F);
    const bool up = (F & ZetFormat_BottomUp) != 0;
    const uint64_t w = uint64_t(t.width), h = uint64_t(t.height), W = uint64_t(t.imageWidth),
                   H = uint64_t(t.imageHeight), x = uint64_t(t.x), y = uint64_t(t.y);
    // A bottom-up image stores its lowest line first. With H = 1080, y = 100 and h = 200 the
    // rectangle starts at stored row 780 and ends at 979, leaving the 100 rows shown above it at
    // 980 to 1079.
    const uint64_t top = up ? H - y - h : y;
    Plane planes[3];
    int count = 1;
    if (Planar420(id) || id == ZetFormat_NV12) {
        planes[0] = {0, w, 0, W, x, top, w, h};
        if (id == ZetFormat_NV12) {
            // NV12 interleaves both chroma components: half the rows, but as many bytes a row as
            // luma, so stride and x stay undivided.
            planes[1] = {w * h, w, W * H, W, x, top / 2, w, h / 2};
            count = 2;
        } else {
            // Each chroma plane has a quarter of the luma's bytes. In a 640 x 480 image the second
            // plane starts at byte 307200 and the third at 384000.
            planes[1] = {w * h, w / 2, W * H, W / 2, x / 2, top / 2, w / 2, h / 2};
            planes[2] = {w * h + w * h / 4, w / 2, W * H + W * H / 4, W / 2, x / 2, top / 2, w / 2, h / 2};
            count = 3;
        }
    } else {
        const uint64_t bytes = uint64_t(zetcom_format_bpp(F)) / 8;
        planes[0] = {0, w * bytes, 0, W * bytes, x * bytes, top, w * bytes, h};
    }
    const auto* image = static_cast<const uint8_t*>(f.ptr);
    for (int i = 0; i < count; i++) {
        const Plane& pl = planes[i];
        // The end of the plane's last row must lie within the bytes held in the frame buffer. The
        // test runs per plane, so planes before a failing one have already been written.
        if (pl.rows && pl.from + (pl.rows - 1) * pl.fromStride + pl.rowBytes > f.size) return -ZET_EINVAL;
        for (uint64_t r = 0; r < pl.rows; r++) {
            // The target's rows are apart by the image stride, so each goes out by itself. An
            // error leaves the rows copied so far in the client's image.
            const int e = os_copyout(image + pl.from + r * pl.fromStride,
                                     user + pl.to + (pl.y + r) * pl.toStride + pl.x, uint32_t(pl.rowBytes));
            if (e < 0) return e;
        }
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------------------
// Result codes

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
    // Positive values are byte counts from a successful read. -ZET_ETIMEDOUT has no case of its
    // own and becomes the general error, so vgrabber_capture sets the timeout result itself.
    default: return error > 0 ? ZET_FRAME_OK : ZET_FRAME_ERROR;
    }
}

// ---------------------------------------------------------------------------
// Grab-frame-2

int vgrabber_grab(vgrabber* g, ioctl_grabframe2_64* rec, uint64_t user)
{
    if (!user) return -ZET_EFAULT;
    ioctl_vgaparams& p = g->params;
    const uint32_t F = rec->format;
    const uint32_t rot = zetcom_format_rotation(F);
    const uint32_t sm = F & ZetFormat_ScaleMask;
    zet_rect window{};
    int r = 0;
    int32_t outW = 0, outH = 0;
    bool scale = false, hw = false, sw = false;
    // Captures by reference, so it reports the mode and window as they stand at the moment of
    // failure, after any measurement or adjustment in between.
    auto fail = [&](int error) {
        const ioctl_videomode mode = ModeOf(p);
        rec->mode = error == -ZET_EMODE || error == -ZET_EAGAIN ? mode : ioctl_videomode{};
        rec->crop = error == -ZET_EAGAIN ? window : zet_rect{};
        rec->image_len = 0;
        rec->result = vgrabber_result_code(error);
        return error;
    };
    if (!HasMode(p)) return fail(-ZET_ENOSIGNAL);
    if (!Supported(p)) return fail(-ZET_EMODE);

    // Scaling decision and output size.
    const zet_rect crop = rec->crop;
    // When scaling, the crop's size means the output size and its position is not used. On a 1920
    // x 1080 mode, a 960 x 540 crop with scale bits gives a scaled picture; without them it is a
    // window of that size cut from the input.
    scale = sm && crop.width > 0 && crop.height > 0 && (crop.width != p.width || crop.height != p.height);
    // Hardware scaling needs both the exact code and a protocol that can do it. A request for it
    // on another protocol falls back to software.
    hw = scale && sm == kHardwareScale && (ProtocolFlags(g) & GRAB_PROTOCOL_HW_SCALE);
    sw = scale && !hw;
    outW = crop.width > 0 ? crop.width : p.width;
    outH = crop.height > 0 ? crop.height : p.height;
    if (!scale) {
        // Without scaling the output cannot be larger than the mode, so an oversized crop is cut
        // down instead of failing.
        outW = std::min<int32_t>(outW, p.width);
        outH = std::min<int32_t>(outH, p.height);
    }
    const bool quarter = rot == 1 || rot == 2;

    // Frame buffers.
    const bool viaA = sw || rot != 0;
    zet_board* board = g->head.board;
    if (viaA) {
        // A must hold what the read delivers: the output size when the hardware scales, otherwise
        // up to the full mode, which covers a smaller window too.
        int32_t aw = hw ? outW : p.width, ah = hw ? outH : p.height;
        // After software scaling into B a quarter turn writes back into A, so A has to suit both
        // the source and the result. PostProcess checks again and grows it if needed.
        if (sw && quarter) {
            aw = std::max(aw, outW);
            ah = std::max(ah, outH);
        }
        if (!grab_frame_buf_realloc(board, &g->frame_a, aw, ah, F)) return fail(-ZET_ENOMEM);
        if ((sw || quarter) && !grab_frame_buf_realloc(board, &g->frame_b, outW, outH, F)) return fail(-ZET_ENOMEM);
    }

    // The block: format, capture window, target.
    const bool formatChanged = SetFormat(g, F);
    // A scaled grab starts from an empty window. What SetWindow leaves in it is then the area the
    // read delivers to the software scaler.
    window = scale ? zet_rect{} : crop;
    SetWindow(g, &window, F, formatChanged);
    Store(p.target, {0, 0, outW, outH});

    // What the read delivers and the bytes it needs.
    zet_rect delivered = hw ? RectOf(p.target) : window;
    const uint32_t available = viaA ? g->frame_a.capacity : rec->buffer_len;
    uint64_t needed;
    if (Compressed(F)) {
        needed = available;
    } else {
        zet_rect rect = delivered;
        // Works on a copy, so that an adjustment by the grab I/O does not change the delivered
        // size used later. A positive answer is the byte count to use; otherwise the size comes
        // from format and dimensions.
        const int n = grab_io_get_grab_rect(&g->head, &rect, F);
        const int64_t size = n > 0 ? n : grab_image_size(F, delivered.width, delivered.height);
        if (size < 0) return fail(-ZET_EINVAL);
        needed = uint64_t(size);
        // For example, 1920 x 1080 at 2 bytes a pixel is 4147200 bytes, 1012.5 pages, and becomes
        // 4149248.
        if ((grab_io_flags(board) & GRAB_IO_PAGE_ALIGNED) && needed % kPageBytes)
            needed += kPageBytes - needed % kPageBytes;
    }
    // Negative sizes become 0 before the conversion, as they would otherwise turn into huge
    // unsigned values.
    p.grab_width = uint32_t(std::max(delivered.width, 0));
    p.grab_height = uint32_t(std::max(delivered.height, 0));
    // Comes after the last change to the block and before the read, so the frame is captured with
    // this request's settings.
    vgrabber_apply_vga_params(g);

    // The minimum keeps the page rounding above from carrying the length past the end of the
    // buffer.
    ReadCall call{viaA ? g->frame_a.ptr : nullptr, user, uint32_t(std::min<uint64_t>(needed, available)), 0};
    r = ReadWithRetries(g, &call, false);
    rec->image_len = call.image_len;
    if (r < 0) return fail(r);

    if (viaA) {
        // PostProcess takes the source's size and format from the frame buffer itself, so they are
        // set to what was read, not to what was allocated.
        g->frame_a.width = delivered.width;
        g->frame_a.height = delivered.height;
        g->frame_a.format = F;
        g->frame_a.size = std::max<uint32_t>(call.image_len, uint32_t(r));
        int error = 0;
        const grab_frame* final = PostProcess(g, sw, rot, outW, outH, true, &error);
        if (!final) return fail(error);
        const int c = CopyOut(*final, user, rec->buffer_len);
        if (c < 0) return fail(c);
        // A picture that was only turned keeps the length the read reported; a scaled one has a
        // new size.
        if (scale) rec->image_len = final->size;
    }

    rec->mode = ModeOf(p);
    rec->crop = scale ? zet_rect{0, 0, outW, outH} : window;
    // The hardware scaled straight into the client's buffer, so no frame buffer holds the size and
    // it is computed from the output dimensions.
    if (scale && !viaA) {
        const int64_t size = grab_image_size(F, outW, outH);
        rec->image_len = size < 0 ? 0 : uint32_t(size);
    }
    // The record describes the picture as the client receives it: 1920 x 1080 turned by a quarter
    // is reported as 1080 x 1920.
    if (quarter) std::swap(rec->crop.width, rec->crop.height);
    rec->result = ZET_FRAME_OK;
    return r;
}

namespace {

void AdvanceStamp(zet_timestamp& ts)
{
    uint64_t value;
    memcpy(&value, ts.stamp, 8);
    // Mode 1 counts in the low 32 bits and keeps the high half. The count wraps without a carry:
    // 0x00000001FFFFFFFF is followed by 0x0000000100000000. Other modes store the current system
    // time.
    if (ts.mode == 1)
        value = (value & 0xFFFFFFFF00000000ull) | uint32_t(uint32_t(value) + 1);
    else
        value = os_get_time();
    memcpy(ts.stamp, &value, 8);
}

} // namespace

int vgrabber_capture(vgrabber* g, ioctl_grabframe2_64* rec, uint64_t user)
{
    // vgrabber_grab overwrites the record's crop, on failure too. Without this copy the second
    // grab would take the first one's reported window as its request, and for a scaled grab that
    // means as its output size.
    const zet_rect crop = rec->crop;
    ioctl_videomode mode{};
    // The result is not needed: vgrabber_grab tests the stored mode itself and fills in the
    // matching result code.
    vgrabber_get_vm(g, &mode);
    vgrabber_adjust_grab_params(g, int64_t(os_get_time()));
    int r = vgrabber_grab(g, rec, user);
    if (r == -ZET_EAGAIN) {
        const int w = grab_io_image_wait(&g->head, 0);
        // An error from the wait leaves the record as the first grab filled it, with the timeout
        // result.
        if (w < 0) return w;
        rec->crop = crop;
        r = vgrabber_grab(g, rec, user);
        if (r == -ZET_EAGAIN) {
            rec->result = ZET_FRAME_TIMEOUT;
            return -ZET_ETIMEDOUT;
        }
    }
    zet_timestamp& ts = g->timestamp;
    // The whole format word is compared, so a YV12 request with rotation, scaling or other flag
    // bits gets no stamp.
    if (r >= 0 && ts.enable && rec->format == ZetFormat_YV12) {
        // The stamp covers 8 cells with fill, 7 cells and one sample without.
        const uint64_t cell = ts.cell;
        // With cells of 8 pixels the grid spans 64 pixels when filled and 57 when only the first
        // sample of each cell is written.
        const uint64_t span = ts.fill ? 8 * cell : 7 * cell + 1;
        const uint64_t w = uint32_t(rec->crop.width), h = uint32_t(rec->crop.height);
        // A grid that would leave the picture is skipped and the counter does not advance.
        // insert_timestamp_user does no such check, so this one protects the client's memory.
        if (cell && w >= ts.x + span && h >= ts.y + span) {
            AdvanceStamp(ts);
            const uint64_t luma = w * h;
            // The planes follow each other without padding: at 640 x 480 they start at 0, 307200
            // and 384000. The insertion's result is dropped, so a failed stamp does not turn a
            // good frame into an error.
            const uint64_t planes[3] = {user, user + luma, user + luma + luma / 4};
            const uint32_t strides[3] = {uint32_t(w), uint32_t(w / 2), uint32_t(w / 2)};
            insert_timestamp_user(reinterpret_cast<const uint8_t*>(ts.stamp), planes, strides, ts.x, ts.y,
                                  ZetFormat_YV12, ts.cell, ts.fill, ts.chroma_neutral, ts.bits);
        }
    }
    return r < 0 ? r : 0;
}

// ---------------------------------------------------------------------------
// Grab-frame-3

int zetcom_grab_frame_user_ext(vgrabber* g, ioctl_grabframe3_64* rec, uint64_t user)
{
    ioctl_vgaparams& p = g->params;
    const uint32_t F = rec->format;
    const uint32_t rot = zetcom_format_rotation(F);
    const uint32_t sm = F & ZetFormat_ScaleMask;
    const bool quarter = rot == 1 || rot == 2;
    auto fail = [&](int error) {
        rec->mode = error == -ZET_EMODE || error == -ZET_EAGAIN ? ModeOf(p) : ioctl_videomode{};
        rec->image_len = 0;
        rec->target = zet_rect{};
        rec->result = vgrabber_result_code(error);
        return error;
    };

    // The measurement and adjustment below work on the hardware directly, as this path is already
    // on the gate, so this grabber has to be the selected one first.
    grabber_select(&g->head);
    // The sum is formed in 128 bits so that a measurement time near either end of the 64-bit range
    // cannot wrap and make an old mode look fresh.
    const bool stale = __int128(int64_t(os_get_time())) > __int128(p.measured_at) + g->measure_interval;
    if (!HasMode(p) || stale) {
        const int m = vgrabber_detect_video_mode(g);
        // A measured but unsupported mode is reported as such, with the mode in the record,
        // instead of as the bare measurement error.
        if (m < 0) return fail(HasMode(p) && !Supported(p) ? -ZET_EMODE : m);
        if (!HasMode(p)) return fail(-ZET_EMODE);
    }
    if (!Supported(p)) return fail(-ZET_EMODE);
    // Unlike in vgrabber_grab, a missing buffer is refused after the mode checks and through fail,
    // so the record is cleared and gets a result code.
    if (!user) return fail(-ZET_EFAULT);

    // Source window.
    zet_rect source = rec->source;
    if (gp_crop_apply(&p, &source, F)) g->params_changed = 1;
    if (!Same(source, RectOf(p.src_window))) {
        Store(p.src_window, source);
        g->params_changed = 1;
        NotifyProtocol(g);
    } else if ((F & ZetFormat_SingleFrame) && (ProtocolFlags(g) & GRAB_PROTOCOL_FORMAT_PROBE)) {
        NotifyProtocol(g);
    }
    vgrabber_adjust_grab_params(g, int64_t(os_get_time()));
    // The client gets back the source actually in use, and the sizes below are derived from it,
    // not from the request.
    rec->source = RectOf(p.crop);
    const int64_t sw = rec->source.width, sh = rec->source.height;

    // Target rectangle and image, checked in 64 bits: the sizes are the
    // caller's.
    int64_t tx = rec->target.x, ty = rec->target.y, tw = rec->target.width, th = rec->target.height;
    int64_t TW = rec->width, TH = rec->height;
    // A width of 0 means up to the image's right edge, so an image 1000 wide with x = 200 gives
    // 800. Without an image width it is the source's size, with the sides exchanged for a quarter
    // turn. The height works the same way.
    if (tw == 0) tw = TW >= 1 ? TW - tx : (quarter ? sh : sw);
    if (th == 0) th = TH >= 1 ? TH - ty : (quarter ? sw : sh);
    // These limits must hold before the narrowing to 32 bits on the next line.
    if (tx < 0 || ty < 0 || tw < 1 || th < 1 || tw > INT32_MAX || th > INT32_MAX) return fail(-ZET_EINVAL);
    zet_rect moved{int32_t(tx), int32_t(ty), int32_t(tw), int32_t(th)};
    // The grab I/O may shift the rectangle to suit the board. Its position is taken over below,
    // which is why the bounds are tested again afterwards.
    grab_io_get_grab_rect(&g->head, &moved, F);
    tx = moved.x;
    ty = moved.y;
    // An image size of 0 becomes the smallest image that encloses the rectangle from the origin.
    if (TW == 0) TW = tx + tw;
    if (TH == 0) TH = ty + th;
    if (tx < 0 || ty < 0 || TW < 1 || TH < 1 || tx + tw > TW || ty + th > TH || TW > INT32_MAX || TH > INT32_MAX)
        return fail(-ZET_EINVAL);
    const int64_t targetBytes = grab_image_size(F, TW, TH);
    if (targetBytes < 0) return fail(-ZET_EINVAL);

    // Scaling: none when the target rectangle is the (turned) source.
    const int64_t ew = quarter ? sh : sw, eh = quarter ? sw : sh;
    // Scaling follows from the sizes alone; no scale bits are needed. A 1920 x 1080 source turned
    // by a quarter into a 1080 x 1920 target counts as unscaled.
    const bool scale = !(tw == ew && th == eh);
    // Codes in this range ask for a software method. All others, 0 included, leave the scaling to
    // the hardware when the protocol supports it.
    const bool explicitSw = sm >= 0x10000 && sm <= 0xC0000;
    const bool hw = scale && !explicitSw && (ProtocolFlags(g) & GRAB_PROTOCOL_HW_SCALE);
    const bool swScale = scale && !hw;

    // A rectangle that is not the whole target image is placed into it from
    // frame buffer A; the client's buffer holds the whole image.
    const Placement placement{tx, ty, tw, th, TW, TH};
    const bool placed = tx != 0 || ty != 0 || tw != TW || th != TH;
    if (placed && !Placeable(F, placement)) return fail(-ZET_EINVAL);
    // Rows are written at the whole image's strides, so the whole image has to fit even for a
    // small rectangle. Refusing here saves the capture.
    if (placed && uint64_t(targetBytes) > rec->buffer_len) return fail(-ZET_EFBIG);

    // Frame buffers. What the read delivers into A: the source, or the
    // target rectangle (before a quarter turn) when the hardware scales.
    zet_board* board = g->head.board;
    const bool viaA = swScale || rot != 0 || placed;
    // Hardware scaling happens before the turn, so for a 1080 x 1920 target with a quarter turn
    // the read has to deliver 1920 x 1080.
    const int64_t dw = hw ? (quarter ? th : tw) : sw, dh = hw ? (quarter ? tw : th) : sh;
    if (viaA) {
        int32_t aw = int32_t(dw), ah = int32_t(dh);
        // A holds the source first and the turned result last, so it takes the larger pixel count.
        // This is needed because PostProcess is told not to grow it.
        if (swScale && quarter && tw * th > sw * sh) {
            aw = int32_t(tw);
            ah = int32_t(th);
        }
        if (!grab_frame_buf_realloc(board, &g->frame_a, aw, ah, F)) return fail(-ZET_ENOMEM);
        if ((swScale || quarter) && !grab_frame_buf_realloc(board, &g->frame_b, int32_t(tw), int32_t(th), F))
            return fail(-ZET_ENOMEM);
    }

    // The block.
    SetFormat(g, F);
    zet_rect whole{0, 0, int32_t(TW), int32_t(TH)};
    // The grab I/O may adjust the image size; the adjusted one goes back to the client, and a
    // positive answer replaces the computed byte count.
    const int n = grab_io_get_grab_rect(&g->head, &whole, F);
    uint64_t needed = n > 0 ? uint64_t(n) : uint64_t(targetBytes);
    rec->width = whole.width;
    rec->height = whole.height;
    Store(p.target, moved);
    p.grab_width = uint32_t(TW);
    p.grab_height = uint32_t(TH);
    if (viaA) {
        // A read into frame buffer A is sized to the picture it delivers,
        // not to the target image.
        const int64_t pictureBytes = grab_image_size(F, dw, dh);
        if (pictureBytes < 0) return fail(-ZET_EINVAL);
        needed = uint64_t(pictureBytes);
        p.grab_width = uint32_t(dw);
        p.grab_height = uint32_t(dh);
    }

    const uint32_t available = viaA ? g->frame_a.capacity : rec->buffer_len;
    ReadCall call{viaA ? g->frame_a.ptr : nullptr, user, uint32_t(std::min<uint64_t>(needed, available)), 0};
    int r = ReadWithRetries(g, &call, true);
    if (r < 0) return fail(r);
    if (viaA) {
        g->frame_a.width = int32_t(dw);
        g->frame_a.height = int32_t(dh);
        g->frame_a.format = F;
        g->frame_a.size = std::max<uint32_t>(call.image_len, uint32_t(r));
        // The scaler works before the turn, so its output is the target rectangle with the sides
        // exchanged back.
        const int32_t scaledW = int32_t(quarter ? th : tw), scaledH = int32_t(quarter ? tw : th);
        int error = 0;
        const grab_frame* final = PostProcess(g, swScale, rot, scaledW, scaledH, false, &error);
        if (!final) return fail(error);
        const int c = placed ? PlaceOut(*final, user, F, placement) : CopyOut(*final, user, rec->buffer_len);
        if (c < 0) return fail(c);
    }
    rec->mode = ModeOf(p);
    // Reports the whole target image, even when only a rectangle of it was written.
    rec->image_len = uint32_t(targetBytes);
    rec->target = moved;
    rec->result = ZET_FRAME_OK;
    rec->timestamp = grab_io_get_timestamp(&g->head);
    return 0;
}

// ---------------------------------------------------------------------------
// Time stamps

namespace {

uint8_t Pattern(uint32_t bits)
{
    // 0 bits count as 1 and more than 8 as 8: 0 gives 0x01, 3 gives 0x07 and 12 gives 0xFF.
    const uint32_t n = std::min<uint32_t>(bits ? bits : 1, 8);
    return uint8_t((1u << n) - 1);
}

// Writes the bit cells of one cell row into a row segment of 8 cells
// starting at the stamp's first column.
void StampSegment(uint8_t* segment, uint8_t byte, uint32_t cell, int32_t fill, uint8_t pattern)
{
    for (uint32_t j = 0; j < 8; j++) {
        const bool one = (byte >> j) & 1;
        const uint32_t width = fill ? cell : 1;
        for (uint32_t k = 0; k < width; k++) {
            uint8_t& s = segment[j * cell + k];
            // Only the pattern's bits change, which keeps the stamp faint for small patterns. With
            // pattern 0x03 a sample of 0x92 becomes 0x93 for a 1 and 0x90 for a 0.
            s = one ? uint8_t(s | pattern) : uint8_t(s & ~pattern);
        }
    }
}

// The chroma squares under the stamp: for each of the 8 x 8 cells its
// half-resolution position, skipping a row or column the previous cell
// already covered.
template <class Fill>
void ChromaWalk(uint32_t x, uint32_t y, uint32_t cell, int32_t fill, Fill&& fillSquare)
{
    const uint32_t n = (fill && cell >= 2) ? cell / 2 : 1;
    // Wider than the unsigned positions and negative, so the first row and column always count as
    // new.
    int64_t lastRow = -1;
    for (uint32_t i = 0; i < 8; i++) {
        const uint32_t row = (y + i * cell) / 2;
        const bool newRow = row != lastRow;
        lastRow = row;
        int64_t lastCol = -1;
        for (uint32_t j = 0; j < 8; j++) {
            // With cells of one pixel and x = 10 the columns are 5, 5, 6, 6, 7, 7, 8, 8, so four
            // squares are filled instead of eight.
            const uint32_t col = (x + j * cell) / 2;
            const bool newCol = col != lastCol;
            lastCol = col;
            if (newRow && newCol) fillSquare(col, row, n);
        }
    }
}

} // namespace

void fill_yv12_plane(uint8_t* plane, uint32_t stride, uint32_t x, uint32_t y, uint32_t n, uint8_t value)
{
    for (uint32_t r = 0; r < n; r++) memset(plane + uint64_t(y + r) * stride + x, value, n);
}

int fill_yv12_plane_user(uint64_t plane, uint32_t stride, uint32_t x, uint32_t y, uint32_t n, uint8_t value)
{
    // A fixed buffer avoids an allocation. Wider squares are written in vertical strips: n = 600
    // takes strips of 256, 256 and 88 bytes.
    uint8_t row[256];
    for (uint32_t done = 0; done < n; done += sizeof row) {
        const uint32_t len = std::min<uint32_t>(n - done, sizeof row);
        memset(row, value, len);
        for (uint32_t r = 0; r < n; r++) {
            const int e = os_copyout(row, plane + uint64_t(y + r) * stride + x + done, len);
            if (e < 0) return e;
        }
    }
    return 0;
}

int insert_timestamp(const uint8_t stamp[8], uint8_t* planes[3], const uint32_t strides[3], uint32_t x,
                     uint32_t y, uint32_t format, uint32_t cell, int32_t fill, int32_t chroma_neutral, uint32_t bits)
{
    // Both chroma planes are required even when chroma_neutral leaves them untouched.
    if (!planes || !strides || !planes[0] || !planes[1] || !planes[2] || !strides[0] || !strides[1] || !strides[2])
        return -1;
    if (format != ZetFormat_YV12) return 0;
    if (cell == 0) return -1;
    const uint8_t pattern = Pattern(bits);
    const uint32_t lines = fill ? cell : 1;
    for (uint32_t i = 0; i < 8; i++)
        for (uint32_t l = 0; l < lines; l++)
            StampSegment(planes[0] + uint64_t(y + i * cell + l) * strides[0] + x, stamp[i], cell, fill, pattern);
    if (chroma_neutral == 1)
        ChromaWalk(x, y, cell, fill, [&](uint32_t col, uint32_t row, uint32_t n) {
            fill_yv12_plane(planes[1], strides[1], col, row, n, 128);
            fill_yv12_plane(planes[2], strides[2], col, row, n, 128);
        });
    return 0;
}

int insert_timestamp_user(const uint8_t stamp[8], const uint64_t planes[3], const uint32_t strides[3], uint32_t x,
                          uint32_t y, uint32_t format, uint32_t cell, int32_t fill, int32_t chroma_neutral,
                          uint32_t bits)
{
    if (!planes || !strides || !planes[0] || !planes[1] || !planes[2] || !strides[0] || !strides[1] || !strides[2])
        return -1;
    if (format != ZetFormat_YV12) return 0;
    if (cell == 0) return -1;
    const uint8_t pattern = Pattern(bits);
    const uint32_t lines = fill ? cell : 1;
    // The last cell contributes just the samples it changes, so the segment ends where the stamp
    // ends and no byte beyond it is copied.
    const uint64_t segmentBytes = 7 * uint64_t(cell) + (fill ? cell : 1);
    auto* segment = static_cast<uint8_t*>(zetcom_malloc(size_t(segmentBytes)));
    if (!segment) return -1;
    int result = 0;
    for (uint32_t i = 0; i < 8 && result == 0; i++)
        for (uint32_t l = 0; l < lines && result == 0; l++) {
            const uint64_t at = planes[0] + uint64_t(y + i * cell + l) * strides[0] + x;
            // The segment is read first because the samples keep their upper bits, and without
            // fill the pixels between the stamped ones must go back unchanged.
            if (os_copyin(at, segment, segmentBytes) < 0) {
                result = -1;
                break;
            }
            StampSegment(segment, stamp[i], cell, fill, pattern);
            if (os_copyout(segment, at, segmentBytes) < 0) result = -1;
        }
    zetcom_free(segment);
    // Chroma is left alone once the luma has failed. Within the walk an error does not stop the
    // remaining squares, but it stays in the result.
    if (result == 0 && chroma_neutral == 1)
        ChromaWalk(x, y, cell, fill, [&](uint32_t col, uint32_t row, uint32_t n) {
            if (fill_yv12_plane_user(planes[1], strides[1], col, row, n, 128) < 0) result = -1;
            if (fill_yv12_plane_user(planes[2], strides[2], col, row, n, 128) < 0) result = -1;
        });
    return result;
}

int average_to_bit(const uint8_t* luma, uint32_t stride, uint32_t x, uint32_t y, uint32_t cell, uint32_t bits)
{
    const uint32_t pattern = Pattern(bits);
    uint64_t sum = 0;
    for (uint32_t r = 0; r < cell; r++)
        for (uint32_t c = 0; c < cell; c++) sum += luma[uint64_t(y + r) * stride + x + c] & pattern;
    const uint64_t count = uint64_t(cell) * cell;
    // Compares without dividing. With 3 bits and a cell of 4, 16 samples reach at most 112, so a
    // sum of 56 or more reads as 1. Averaging lets a few disturbed samples pass without flipping
    // the bit.
    return sum * 2 >= uint64_t(pattern) * count ? 1 : 0;
}

int extract_timestamp(uint8_t stamp[8], const uint8_t* const planes[3], const uint32_t strides[3], uint32_t x,
                      uint32_t y, uint32_t format, uint32_t cell, int32_t fill, uint32_t bits)
{
    // Reading needs the luma plane alone. Another format is an error here, while insertion accepts
    // it and does nothing.
    if (!planes || !strides || !planes[0] || !strides[0] || cell == 0 || format != ZetFormat_YV12) return -1;
    for (uint32_t i = 0; i < 8; i++) {
        uint8_t byte = 0;
        for (uint32_t j = 0; j < 8; j++) {
            const uint32_t cx = x + j * cell, cy = y + i * cell;
            // Without fill the lowest bit of the first sample is enough, whatever `bits` says,
            // because every pattern used for insertion includes that bit.
            const int bit = fill ? average_to_bit(planes[0], strides[0], cx, cy, cell, bits)
                                 : planes[0][uint64_t(cy) * strides[0] + cx] & 1;
            byte = uint8_t(byte | (bit << j));
        }
        stamp[i] = byte;
    }
    return 0;
}
