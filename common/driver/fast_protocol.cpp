// The "FAST" frame protocol: direct grabs into the caller's memory when the
// hardware can, otherwise a read into a kept buffer followed by the repairs
// (flip, field and split de-interlacing) and the format conversion.
#include "common/driver/fast_protocol.h"

#include <cstring>

#include "common/driver/grab_io.h"
#include "common/driver/zet_errno.h"
#include "common/driver/zet_grabber.h"
#include "common/driver/zet_os.h"
#include "common/shared/zetcom_convert.h"
#include "common/shared/zetcom_dbgprint.h"
#include "common/shared/zetcom_format.h"

namespace {

// The cast relies on base being the first member of fast_protocol, so p must be a protocol made by
// grab_protocol_fast.
fast_protocol* Fast(grab_protocol* p) { return reinterpret_cast<fast_protocol*>(p); }

// Leaves the bounce buffer alone: fast_protocol_cleanup has grab_protocol_destroy deal with the
// base, while the grab paths drop only these two.
void FreeWorkBuffers(fast_protocol* f)
{
    grab_buf_free(&f->read);
    grab_buf_free(&f->repair);
}

uint32_t SplitFactor(const ioctl_vgaparams* r)
{
    const uint32_t hsplit = r->hsplit ? r->hsplit : 1;
    return hsplit * ((r->xfer_flags & VGAPARAMS_XFER_DOUBLE_WIDTH) ? 2 : 1);
}

// What one request asks of the transfer.
struct Shape {
    uint32_t F;      // requested format word
    uint32_t fid;    // its id
    uint32_t H;      // id of the format the hardware delivers
    int32_t w, h;    // crop size
    int64_t sh, sf;  // image sizes in H and in F (-1: refused)
    bool flip, interlaced, split;
};

// Gathers every decision about a grab in one place, from the request and the picker alone. The
// kernel and user paths both start here, so they judge the same request alike.
Shape ShapeOf(fast_protocol* f, const ioctl_vgaparams* r)
{
    Shape s{};
    s.F = r->format;
    s.fid = zetcom_format_id(s.F);
    // Without a picker H equals F's id, so such a protocol never converts. The picker's answer is
    // cut to its id because it is compared with fid, which carries no flag bits.
    s.H = zetcom_format_id(f->picker ? f->picker(f->base.owner, r) : s.F);
    s.w = r->crop[2];
    s.h = r->crop[3];
    s.sh = grab_image_size(s.H, s.w, s.h);
    s.sf = grab_image_size(s.F, s.w, s.h);
    s.flip = (r->grab_flags & VGAPARAMS_GRAB_BOTTOM_UP) || (s.F & ZetFormat_BottomUp);
    s.interlaced = (r->mode.Type & VESA_MODE_INTERLACED) != 0;
    s.split = SplitFactor(r) == 2;
    return s;
}

// The repairs and the conversion copy from one buffer to another, so the hardware may write to the
// final place only when nothing is left to do to the picture.
bool Direct(const Shape& s) { return !s.flip && !s.split && !s.interlaced && s.H == s.fid; }

// A read that delivered less than the picture: its error, or a short read
// that re-arms the image engine.
int FailedRead(grabber* g, int result, const char* who)
{
    // A negative result is passed on untouched. Only a count that is too small, 0 included,
    // re-arms the engine.
    if (result < 0) return result;
    zetcom_log(3, "%s: short read (%d bytes)\n", who, result);
    grab_io_image_reset(g);
    return -ZET_EPIPE;
}

// One plane of an image in the hardware's format.
struct Plane {
    uint64_t offset;
    uint32_t width;   // samples a line
    uint32_t lines;
    uint32_t bits;    // a sample
    uint64_t line_bytes() const { return uint64_t(width) * bits / 8; }
    uint64_t bytes() const { return line_bytes() * lines; }
};

// Fills planes and returns how many are used. A 640 x 480 I420 image has luma at 0 (307200 bytes)
// and two 320 x 240 chroma planes at 307200 and 384000, 460800 bytes in all. NV12 chroma counts as
// 640 one-byte samples on each of 240 lines.
int PlanesOf(uint32_t id, uint32_t w, uint32_t h, Plane planes[3])
{
    const uint64_t luma = uint64_t(w) * h;
    switch (id) {
    case ZetFormat_YV12:
    case ZetFormat_I420:
        planes[0] = {0, w, h, 8};
        planes[1] = {luma, w / 2, h / 2, 8};
        planes[2] = {luma + luma / 4, w / 2, h / 2, 8};
        return 3;
    case ZetFormat_NV12:
        planes[0] = {0, w, h, 8};
        planes[1] = {luma, w, h / 2, 8};
        return 2;
    default:
        planes[0] = {0, w, h, uint32_t(zetcom_format_bpp(id))};
        return 1;
    }
}

// Repairs the image from `source` into `target` (target_length bytes) plane
// by plane; the bytes written, or -1 when a plane could not be repaired.
int64_t Repair(const Shape& s, const uint8_t* source, uint8_t* target, uint32_t target_length)
{
    // Reached when the image already has the requested format but could not be grabbed straight
    // into the destination, for instance because of its alignment. The caller has already checked
    // that the destination holds S_h bytes.
    if (!s.split && !s.interlaced && !s.flip) {
        memcpy(target, source, size_t(s.sh));
        return s.sh;
    }
    Plane planes[3];
    const int count = PlanesOf(s.H, uint32_t(s.w), uint32_t(s.h), planes);
    int64_t total = 0;
    for (int i = 0; i < count; i++) {
        const Plane& pl = planes[i];
        // Must come before the subtraction below, which would wrap around if the plane began past
        // the end of the target.
        if (pl.offset + pl.bytes() > target_length) return -1;
        const uint32_t room = target_length - uint32_t(pl.offset);
        uint8_t* out = target + pl.offset;
        uint32_t n;
        // One repair runs per plane, with split tested first. Flip is handed to either
        // de-interlacer, so it needs no pass of its own. The split call gets the bare source
        // because the function adds the plane offset itself; each plane's two half-images lie back
        // to back, hence half its bytes as the distance.
        if (s.split)
            n = fast_hdeinterlace_buf(s.H, pl.bits, source, uint32_t(pl.offset), pl.lines, pl.width,
                                      uint32_t(pl.bytes() / 2), out, room, s.flip);
        else if (s.interlaced)
            n = fast_vdeinterlace_buf(source + pl.offset, out, room, pl.lines, uint32_t(pl.line_bytes()), s.flip);
        else
            n = fast_flip_buf(source + pl.offset, out, pl.lines, uint32_t(pl.line_bytes()));
        // The de-interlacers return 0 when they refuse their arguments, which shows up here as a
        // mismatch with the plane's size.
        if (n != pl.bytes()) return -1;
        total += n;
    }
    return total;
}

// N is the sample size in bytes. With N = 1, a = 10 12 and b = 11 13 give 10 11 12 13. Copying by
// memcpy puts no alignment demand on the samples, which matters for 3-byte ones.
template <size_t N>
void InterleaveSamples(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t pairs)
{
    for (uint32_t i = 0; i < pairs; i++) {
        memcpy(out, a, N);
        memcpy(out + N, b, N);
        out += 2 * N;
        a += N;
        b += N;
    }
}

// Pairs of macro-pixels: each macro-pixel of the first half-image (even
// pixels) and of the second (odd pixels) gives two output macro-pixels.
void InterleaveYuy2(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t macros)
{
    // The four lumas come out as a[0], b[0], a[2], b[2]. Both output macro-pixels share one chroma
    // pair, b[1] and a[3]; the U of a and the V of b are dropped.
    for (uint32_t j = 0; j < macros; j++, a += 4, b += 4, out += 8) {
        // Y0 U Y1 V
        const uint8_t o[8] = {a[0], b[1], b[0], a[3], a[2], b[1], b[2], a[3]};
        memcpy(out, o, 8);
    }
}

// The same pairing as InterleaveYuy2 with chroma in the even bytes: U is b[0], V is a[2], and the
// lumas are a[1], b[1], a[3], b[3].
void Interleave2vuy(uint8_t* out, const uint8_t* a, const uint8_t* b, uint32_t macros)
{
    for (uint32_t j = 0; j < macros; j++, a += 4, b += 4, out += 8) {
        // U Y0 V Y1
        const uint8_t o[8] = {b[0], a[1], a[2], b[1], b[0], a[3], a[2], b[3]};
        memcpy(out, o, 8);
    }
}

}  // namespace

const grab_protocol_type fast_type = {
    "FAST",
    0,
    0,
    255,
    1,
    fast_protocol_delete,
    fast_protocol_cleanup,
    fast_protocol_bufsize,
    fast_protocol_bufcount,
    fast_protocol_bufsize_total,
    fast_protocol_retrieve_frame_kernel,
    fast_protocol_retrieve_frame_user,
    nullptr,
};

grab_protocol* grab_protocol_fast(grabber* owner, fast_format_picker picker)
{
    auto* f = static_cast<fast_protocol*>(zetcom_malloc(sizeof(fast_protocol)));
    if (!f) return nullptr;
    // Has to precede grab_protocol_init, whose work on the base it would otherwise wipe out. It
    // also leaves both work buffers zeroed before the first grab.
    memset(f, 0, sizeof *f);
    grab_protocol_init(&f->base, owner, &fast_type);
    f->picker = picker;
    return &f->base;
}

void fast_protocol_delete(grab_protocol* p)
{
    if (!p) return;
    // The buffers are reached through the object, so they go before it does.
    fast_protocol_cleanup(p);
    zetcom_free(p);
}

void fast_protocol_cleanup(grab_protocol* p)
{
    if (!p) return;
    grab_protocol_destroy(p);
    FreeWorkBuffers(Fast(p));
}

// Splitting trades width for lines. A 1280 x 480 crop at 16 bits with s = 2 counts as 960 lines of
// 1280 bytes, 1228800 in total.
uint32_t fast_protocol_bufsize_total(grab_protocol*, const ioctl_vgaparams* r)
{
    const uint32_t s = SplitFactor(r);
    // The crop fields are signed; a negative one would become a huge number in the 64-bit casts
    // below.
    if (r->crop[2] < 0 || r->crop[3] < 0) return 0;
    const uint64_t tw = uint64_t(r->crop[2]) / s;
    const uint64_t tl = uint64_t(r->crop[3]) * s;
    const uint64_t total = tl * (uint64_t(zetcom_format_bpp(r->format)) * tw / 8);
    return total > uint64_t(INT32_MAX) ? 0 : uint32_t(total);
}

namespace {

// Adding 0x1FFFF is 64 KiB of slack plus 0xFFFF for rounding up. A total of 1228800 (0x12C000)
// becomes 0x140000, or 1310720. The sum is 64-bit, so it cannot overflow.
uint64_t Rounded(grab_protocol* p, const ioctl_vgaparams* r)
{
    const uint64_t total = fast_protocol_bufsize_total(p, r);
    return (total + 0x1FFFF) & ~uint64_t(0xFFFF);
}

}  // namespace

uint32_t fast_protocol_bufsize(grab_protocol* p, const ioctl_vgaparams* r)
{
    const uint32_t most = grab_io_max_transfer_size(grab_io_of(p->owner), r);
    const uint64_t rounded = Rounded(p, r);
    // A board that states no maximum gets 4096-byte transfers. The limit fits 32 bits, so the
    // smaller of the two values does too.
    const uint64_t limit = most ? most : 4096;
    return uint32_t(rounded < limit ? rounded : limit);
}

uint32_t fast_protocol_bufcount(grab_protocol* p, const ioctl_vgaparams* r)
{
    const uint64_t size = fast_protocol_bufsize(p, r);
    // Rounds up so that a partly filled last buffer is counted: 1310720 bytes in 4096-byte buffers
    // need 320, in 1000000-byte buffers 2. The test on size avoids a division by zero.
    return size ? uint32_t((Rounded(p, r) + size - 1) / size) : 0;
}

int fast_can_grab_directly_to_buffer(grab_protocol* p, uint64_t address)
{
    const uint32_t align = grab_io_align(grab_io_of(p->owner));
    // Zero is tested first because it cannot be a divisor. The address is a plain number so that
    // kernel pointers and client addresses take the same test.
    return align == 0 || address % align == 0;
}

// The image takes one of four ways: straight into the destination; read buffer, then repair or
// plain copy into the destination; read buffer, then conversion; or read buffer, repair buffer,
// then conversion. Work buffers a request does not use are freed, the others stay for the next
// grab.
int fast_protocol_retrieve_frame_kernel(grab_protocol* p, const ioctl_vgaparams* request, void* destination,
                                        uint32_t length, uint32_t* image_len)
{
    static const char kWho[] = "fast_retrieve_frame_kernel";
    *image_len = 0;
    fast_protocol* f = Fast(p);
    grabber* g = p->owner;
    const Shape s = ShapeOf(f, request);
    // Compares ids only, so a flag such as bottom-up in F does not cause a conversion by itself.
    const bool convert = s.H != s.fid;
    // The destination must hold what is written into it.
    if (s.sh < 0 || s.sf < 0 || (convert ? s.sf : s.sh) > length) return -ZET_EFBIG;
    auto* dst = static_cast<uint8_t*>(destination);

    if (Direct(s) && fast_can_grab_directly_to_buffer(p, reinterpret_cast<uintptr_t>(dst))) {
        FreeWorkBuffers(f);
        const int r = grab_io_read_image_kernel(g, request, s.H, dst, length);
        if (r < s.sh) return FailedRead(g, r, kWho);
        *image_len = uint32_t(s.sh);
        return int(s.sh);
    }

    // The read buffer holds at least the picture, whatever the caller's length.
    const bool aligned = grab_io_flags(g ? g->board : nullptr) & GRAB_IO_PAGE_ALIGNED;
    // When converting, S_h can exceed the caller's length: a 640 x 480 YUY2 picture takes 614400
    // bytes while the I420 result needs 460800.
    const uint32_t readSize = aligned ? uint32_t(s.sh) : (length > s.sh ? length : uint32_t(s.sh));
    auto* read = static_cast<uint8_t*>(grab_protocol_alloc_buf(p, &f->read, readSize));
    uint8_t* target = nullptr;  // where the repairs go
    uint32_t targetLength = 0;
    const bool repair = s.flip || s.split || s.interlaced;
    // Without a conversion the repaired image is the final one, so it goes straight to the
    // destination and the repair buffer is not needed.
    if (read && !convert) {
        grab_buf_free(&f->repair);
        target = dst;
        targetLength = length;
    } else if (read && repair) {
        // Sized like the read buffer, which holds at least S_h bytes, because repairs keep the
        // picture's size.
        target = static_cast<uint8_t*>(grab_protocol_alloc_buf(p, &f->repair, f->read.size));
        targetLength = f->repair.size;
    } else {
        // Either the conversion can take the read buffer as it is, or the read buffer could not be
        // had and the check below fails the grab.
        grab_buf_free(&f->repair);
    }
    // A null target alone is no error: it is the normal state when converting without a repair.
    if (!read || (convert && repair && !target)) {
        FreeWorkBuffers(f);
        return -ZET_ENOMEM;
    }

    const int r = grab_io_read_image_kernel(g, request, s.H, read, f->read.size);
    if (r < s.sh) {
        FreeWorkBuffers(f);
        return FailedRead(g, r, kWho);
    }

    // From here image names the latest version of the picture, so the conversion takes the
    // repaired copy when there is one.
    const uint8_t* image = read;
    if (target) {
        const int64_t repaired = Repair(s, read, target, targetLength);
        if (repaired < 0) return -ZET_EINVAL;
        *image_len = uint32_t(repaired);
        image = target;
    }
    if (!convert) return int(s.sh);
    if (!zetcom_convert(dst, s.F, image, s.H, s.w, s.h, 0)) {
        *image_len = 0;
        return -ZET_EFAULT;
    }
    *image_len = uint32_t(s.sf);
    return int(s.sf);
}

// Returns 0 on a direct success, not a byte count as the kernel variant does; the size is found in
// *image_len.
int fast_protocol_retrieve_frame_user(grab_protocol* p, const ioctl_vgaparams* request, uint64_t destination,
                                      uint32_t length, uint32_t* image_len)
{
    *image_len = 0;
    grabber* g = p->owner;
    const Shape s = ShapeOf(Fast(p), request);
    if (Direct(s) && fast_can_grab_directly_to_buffer(p, destination)) {
        if (s.sf < 0 || s.sf > length) return -ZET_EFBIG;
        const int r = grab_io_read_image_user(g, request, s.fid, destination, length);
        if (r < s.sf) return FailedRead(g, r, "fast_retrieve_frame_user");
        *image_len = uint32_t(s.sf);
        return 0;
    }
    return grab_protocol_default_retrieve_frame_user(p, request, destination, length, image_len);
}

// Source and destination must not overlap, since lines are copied with memcpy and an in-place flip
// would overwrite lines still to be read.
uint32_t fast_flip_buf(const uint8_t* source, uint8_t* destination, uint32_t lines, uint32_t line_bytes)
{
    for (uint32_t y = 0; y < lines; y++)
        memcpy(destination + size_t(y) * line_bytes, source + size_t(lines - 1 - y) * line_bytes, line_bytes);
    return lines * line_bytes;
}

uint32_t fast_vdeinterlace_buf(const uint8_t* source, uint8_t* destination, uint32_t destination_length,
                               uint32_t lines, uint32_t line_bytes, int flip)
{
    // The product is taken in 64 bits so that a large picture cannot wrap around and pass the
    // check.
    if (uint64_t(lines) * line_bytes > destination_length) return 0;
    const uint32_t second = (lines + 1) / 2;  // first line of the second field
    auto line = [&](uint32_t k) { return source + size_t(k) * line_bytes; };
    uint8_t* out = destination;
    auto emit = [&](uint32_t k) {
        memcpy(out, line(k), line_bytes);
        out += line_bytes;
    };
    // With an odd count the first field has one line more, the picture's
    // last: it comes last top-down and first bottom-up.
    const bool lone = lines & 1;
    if (lone && flip) emit(lines / 2);
    for (uint32_t i = 0; i < lines / 2; i++) {
        if (!flip) {
            emit(i);
            emit(i + second);
        } else {
            const uint32_t k = lines / 2 - 1 - i;
            emit(k + second);
            emit(k);
        }
    }
    if (lone && !flip) emit(lines / 2);
    return lines * line_bytes;
}

uint32_t fast_hdeinterlace_buf(uint32_t format, uint32_t bits, const uint8_t* source, uint32_t source_offset,
                               uint32_t lines, uint32_t width, uint32_t half_size, uint8_t* destination,
                               uint32_t destination_length, int flip)
{
    const uint64_t lineBytes = uint64_t(width) * bits / 8;
    if (lineBytes * lines > destination_length || (lines & 1) || lines < 2 || bits % 8) return 0;
    const uint32_t sample = bits / 8;
    const uint32_t halfLine = width / 2 * sample;  // bytes of a line of a half-image
    const uint32_t id = zetcom_format_id(format);
    // In these formats two pixels share their chroma, so swapping in single 16-bit samples would
    // mix up U and V. Other 16-bit formats take the plain sample path.
    const bool packed422 = bits == 16 && (id == ZetFormat_YUY2 || id == ZetFormat_2VUY);
    const uint8_t* first = source + source_offset;
    const uint8_t* second = first + half_size;
    for (uint32_t y = 0; y < lines; y++) {
        // The output is always written top to bottom; flip only changes which source line is read.
        // Both half-images use the same line, so the pairing of samples is unaffected.
        const size_t from = size_t(flip ? lines - 1 - y : y) * halfLine;
        const uint8_t* a = first + from;
        const uint8_t* b = second + from;
        uint8_t* out = destination + size_t(y) * lineBytes;
        uint64_t filled = 0;
        if (packed422) {
            // Each step takes one 4-byte macro-pixel from each half and yields four pixels. A
            // width of 642 gives 160 steps and 1280 of the line's 1284 bytes.
            const uint32_t macros = width / 4;
            (id == ZetFormat_YUY2 ? InterleaveYuy2 : Interleave2vuy)(out, a, b, macros);
            filled = uint64_t(macros) * 8;
        } else {
            const uint32_t pairs = width / 2;
            switch (sample) {
            case 1: InterleaveSamples<1>(out, a, b, pairs); break;
            case 2: InterleaveSamples<2>(out, a, b, pairs); break;
            case 3: InterleaveSamples<3>(out, a, b, pairs); break;
            case 4: InterleaveSamples<4>(out, a, b, pairs); break;
            default: break;
            }
            // Sample sizes outside 1 to 4 bytes copy nothing, so the whole line is then zeroed
            // below.
            filled = sample >= 1 && sample <= 4 ? uint64_t(pairs) * 2 * sample : 0;
        }
        if (filled < lineBytes) memset(out + filled, 0, size_t(lineBytes - filled));
    }
    return uint32_t(lineBytes * lines);
}
