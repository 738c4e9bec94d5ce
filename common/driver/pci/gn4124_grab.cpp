// Image and audio transfer through the GN4124 bridge: the segment source
// the FPGA applications walk (the caller's memory, then the bounce page for
// an unaligned tail), the image read with format programming, length and
// tail rules and the planar 4:2:0 fix-up, and the audio page read.
#include <cstring>

#include "common/driver/fpga.h"
#include "common/driver/pci/gn4124.h"
#include "common/driver/pci/gn4124_io.h"
#include "common/driver/vesa.h"
#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_format.h"

// ---------------------------------------------------------------------------
// Segment source

namespace {
// The cast needs gn4124_dma_source to begin with the fields of dma_buffer, so that generic code
// can call a source through its ops.
gn4124_dma_source* Source(dma_buffer* b) { return reinterpret_cast<gn4124_dma_source*>(b); }
// Nothing to free: the sources live on the stack of Transfer and gn4124_grab_audio, which release
// the wrapped buffer themselves.
void SourceFree(dma_buffer*) {}
}  // namespace

int gn4124_dma_map(dma_buffer* b)
{
    gn4124_dma_source* s = Source(b);
    // Without a wrapped buffer there is nothing to map, so that counts as success; a buffer whose
    // ops have no map hook yields 0.
    return !s->buffer || (s->buffer->ops->map && s->buffer->ops->map(s->buffer)) ? 1 : 0;
}

// Rewinds both parts of the walk. It has to run before the first gn4124_dma_next, as a finished
// walk leaves its state bits set.
void gn4124_dma_reset(dma_buffer* b)
{
    gn4124_dma_source* s = Source(b);
    if (s->buffer) s->buffer->ops->reset(s->buffer);
    s->state = 0;
}

// Hands out the wrapped buffer's segments first, then the bounce page once, then an empty entry
// with 0. State bit 0 means the buffer is exhausted, bit 1 that the tail has been given. With 8192
// straight bytes and a tail of 1824, the last real entry is the bounce page with length 1824.
int gn4124_dma_next(dma_buffer* b, dma_sg_entry* entry)
{
    gn4124_dma_source* s = Source(b);
    if (!(s->state & 1)) {
        if (s->buffer && s->buffer->ops->next(s->buffer, entry)) return 1;
        s->state |= 1;
    }
    if (!(s->state & 2) && s->tail && s->bounce) {
        s->state |= 2;
        *entry = {s->bounce->bus[0], s->tail, s->bounce->kaddr};
        return 1;
    }
    *entry = {0, 0, nullptr};
    return 0;
}

const dma_buffer_ops gn4124_dma_proc = {gn4124_dma_map, gn4124_dma_reset, gn4124_dma_next, SourceFree};

// ---------------------------------------------------------------------------
// Image read

void gn4124_image_lengths(uint64_t bytes, uint32_t capacity, uint32_t align, uint32_t* length, uint32_t* dma,
                          uint32_t* tail)
{
    // Guards the divisions below, as an FPGA application without an alignment reports 0.
    if (align == 0) align = 1;
    uint64_t l = (bytes + align - 1) / align * align;
    // The cap comes after the rounding, so a capacity that is not a multiple of the alignment
    // leaves an unaligned length, the case that needs a tail.
    if (l > capacity) l = capacity;
    const uint32_t len = uint32_t(l);
    // An aligned length goes straight to memory as a whole; otherwise the straight part ends at a
    // 4096-byte boundary and the rest goes through the bounce page. With 20000 bytes, capacity
    // 10001 and alignment 16, the length is 10001, the straight part 8192, the rest 1809 and the
    // tail 1824.
    const uint32_t d = len % align == 0 ? len : len & ~4095u;
    const uint32_t rest = len - d;
    *length = len;
    *dma = d;
    *tail = uint32_t((uint64_t(rest) + align - 1) / align * align);
}

// Closes the gaps that 8-byte alignment leaves before the chroma planes. For 12x2, y is 24 and c
// is 6: the first plane already sits at 24, the second moves from 32 to 30.
void gn4124_planar_fixup(grab_io* io, mem_ptr memory, uint32_t width, uint32_t height, int32_t result)
{
    auto* o = reinterpret_cast<gn4124_io*>(io);
    const uint64_t y = uint64_t(width) * height, c = y / 4;
    // An image too short to hold all three packed planes is left as it is, and so is one without
    // chroma.
    if (result <= 0 || y + 2 * c > uint64_t(result) || c == 0) return;
    const uint64_t src1 = (y + 7) & ~uint64_t(7);
    const uint64_t src2 = (c + src1 + 7) & ~uint64_t(7);
    const uint64_t moves[2][2] = {{src1, y}, {src2, y + c}};
    for (const auto& m : moves) {
        const uint64_t src = m[0], dst = m[1];
        // A source past the end of the image has nothing to move.
        if (src == dst || src >= uint64_t(result)) continue;
        // Limits the move to bytes that were received: in the 12x2 case a result of 36 leaves 4
        // bytes from offset 32.
        const uint64_t n = c < uint64_t(result) - src ? c : uint64_t(result) - src;
        // The scratch buffer stays with the I/O object between images and is replaced when the
        // plane size changes. A failed allocation records size 0, so the next call tries again.
        if (o->scratch_size != c) {
            zetcom_free(o->scratch);
            o->scratch = static_cast<uint8_t*>(zetcom_malloc(size_t(c)));
            o->scratch_size = o->scratch ? uint32_t(c) : 0;
        }
        if (!o->scratch) return;
        // The detour through scratch is needed because source and destination can overlap, as
        // 32..37 and 30..35 do.
        if (mem_copyin(mem_offset(memory, int64_t(src)), o->scratch, uint32_t(n)) == 0)
            mem_copyout(o->scratch, mem_offset(memory, int64_t(dst)), uint32_t(n));
    }
}

namespace {

// Programs the FPGA's capture format when it changed or is due again.
void ProgramFormat(vgrabber* g, int code)
{
    zet_board* board = g->head.board;
    const int64_t now = int64_t(os_get_time());
    const int64_t then = g->fpga_format_time;
    // Due when never programmed, when the clock has gone backwards, or when the last programming
    // is older than format_refresh.
    const bool due = then == GP_NEVER || now < then || uint64_t(now - then) > g->format_refresh;
    if (g->fpga_format == code && code >= 0 && !due) return;
    g->fpga_format = code;
    g->fpga_format_time = now;
    gn4124_vgrabber_of(g)->format_set = 1;
    const int c0 = fpga_readb(board, 0xC0);
    // Keeps the upper four bits of 0xC0 and replaces the lower four; a failed read counts as 0.
    // The code is or-ed in unmasked, so a value above 15 would disturb the upper bits.
    fpga_writeb(board, 0xC0, uint8_t(((c0 < 0 ? 0 : c0) & ~0x0F) | code));
    fpga_writeb(board, 0x8A, 1);
}

int GrabImage(vgrabber* g, uint32_t format, gn4124_dma_source* source)
{
    zet_board* board = g->head.board;
    gn4124_board* e = gn4124_ext(board);
    const gn4124_fpga_ops* ops = gn4124_fpga_of(board);
    if (!ops->image_dma_setup) return -ZET_EINVAL;
    const int s = ops->image_dma_setup(e->fpga, g, format);
    // A setup result of 0 restarts the refresh interval; a positive one leaves the time alone.
    if (s == 0) g->fpga_format_time = int64_t(os_get_time());
    if (s < 0) return s;
    const int r = gn4124_do_grab(board, source, g->head.grab_timeout);
    // Forgetting the format makes ProgramFormat write it again on the next read. -ZET_EAGAIN keeps
    // the cached value.
    if (r < 0 && r != -ZET_EAGAIN) g->fpga_format = -1;
    return r;
}

}  // namespace

namespace {

bool Planar420(uint32_t format)
{
    const uint32_t id = zetcom_format_id(format);
    return id == ZetFormat_YV12 || id == ZetFormat_I420;
}

// One transfer of `length` bytes (`dma` straight, `tail` through the bounce
// page) into the memory, then the planar 4:2:0 fix-up.
int Transfer(vgrabber* g, uint32_t format, mem_ptr memory, uint32_t w, uint32_t h, uint32_t length, uint32_t dma,
             uint32_t tail)
{
    zet_board* board = g->head.board;
    auto* io = reinterpret_cast<gn4124_io*>(board->io);
    dma_buffer* buffer = nullptr;
    // An unaligned image shorter than 4096 bytes has no straight part and travels through the
    // bounce page alone.
    if (dma) {
        buffer = mem_dma(board, memory, dma, OS_DMA_FROM_DEVICE);
        if (!buffer) return -ZET_EFAULT;
    }
    gn4124_dma_source source{&gn4124_dma_proc, (buffer ? buffer->pages : 0) + (tail ? 1 : 0), buffer, io->bounce,
                             tail, 0};
    gn4124_dma_reset(gn4124_dma_buffer(&source));
    int r = GrabImage(g, format, &source);
    if (buffer) buffer->ops->free(buffer);
    // A short or failed transfer keeps its own result. In the example of 8192 and 1824, a full
    // result of 10016 copies 1809 bytes and reports 10001.
    if (tail && r == int32_t(dma + tail)) {
        // Only the bytes that belong to the image reach the caller: the
        // aligned tail may reach past the end of the caller's buffer.
        const int c = mem_copyout(io->bounce->kaddr, mem_offset(memory, dma), length - dma);
        r = c < 0 ? c : int32_t(length);
    }
    // Runs after the tail copy, since the end of the chroma may have come through the bounce page.
    if (r > 0 && Planar420(format)) gn4124_planar_fixup(board->io, memory, w, h, r);
    return r;
}

}  // namespace

int gn4124_io_read_image(vgrabber* g, const ioctl_vgaparams* request, uint32_t format, mem_ptr memory,
                         uint32_t capacity)
{
    zet_board* board = g->head.board;
    gn4124_board* e = gn4124_ext(board);
    const gn4124_fpga_ops* ops = gn4124_fpga_of(board);
    auto* io = reinterpret_cast<gn4124_io*>(board->io);
    if (!e || !ops || !io) return -ZET_EFAULT;
    const int code = pci_fpga_grab_format(format);
    if (code < 0) return -ZET_EINVAL;
    // Programmed before the readiness test, so the format is set even when this call ends with
    // -ZET_EAGAIN.
    ProgramFormat(g, code);
    if (ops->image_ready && ops->image_ready(e->fpga, g) == 0) return -ZET_EAGAIN;
    const int r = grab_check_gp(request);
    if (r < 0) return r;
    const int32_t w = request->crop[2], h = request->crop[3];
    if (w <= 0 || h <= 0) return -ZET_EINVAL;
    // Computed in 64 bits so that large crops do not overflow before the capacity limits them.
    const uint64_t bytes = uint64_t(w) * uint64_t(h) * uint64_t(zetcom_format_bpp(format)) / 8;
    uint32_t length, dma, tail;
    gn4124_image_lengths(bytes, capacity, ops->align, &length, &dma, &tail);
    if (length == 0) return -ZET_EINVAL;

    // The FPGA sends planar 4:2:0 chroma at 8-byte aligned offsets: when
    // that layout is longer than what the caller gets, the image is taken
    // whole into the staging buffer, packed there and then copied, so that
    // the end of the second chroma plane is not lost.
    if (Planar420(format)) {
        const uint64_t y = uint64_t(w) * uint64_t(h), c = y / 4;
        const uint64_t first = (y + 7) & ~uint64_t(7);
        const uint64_t sent = ((c + first + 7) & ~uint64_t(7)) + c;
        // For 640x480 both layouts take 460800 bytes and the direct path serves. For 12x2 the FPGA
        // sends 38 bytes against 36 packed, so the image is staged.
        if (sent > length && sent <= 0x7FFFFFFF) {
            uint32_t sLength, sDma, sTail;
            gn4124_image_lengths(sent, 0x7FFFFFFF, ops->align, &sLength, &sDma, &sTail);
            // Whole pages: the transfer then needs no bounce page.
            const uint32_t staged = uint32_t((uint64_t(sLength) + 4095) / 4096 * 4096);
            void* stage = grab_buf_realloc_dma(&io->stage, staged, nullptr);
            if (!stage) return -ZET_ENOMEM;
            const int s = Transfer(g, format, mem_ptr_kernel(stage), uint32_t(w), uint32_t(h), staged, staged, 0);
            if (s < 0) return s;
            // Transfer has already packed the planes in the staging buffer, so its first bytes are
            // the caller's image; the page padding is cut off here.
            const uint32_t n = uint32_t(s) < length ? uint32_t(s) : length;
            const int c2 = mem_copyout(stage, memory, n);
            return c2 < 0 ? c2 : int(n);
        }
    }
    return Transfer(g, format, memory, uint32_t(w), uint32_t(h), length, dma, tail);
}

// ---------------------------------------------------------------------------
// Audio

uint16_t gn4124_audio_counter(const agrabber* a)
{
    return uint16_t(reinterpret_cast<const gn4124_agrabber*>(a)->page_counter);
}

void gn4124_audio_counter_set(agrabber* a, uint16_t value)
{
    reinterpret_cast<gn4124_agrabber*>(a)->page_counter = value;
}

// Reads as many whole pages as are ready, up to the size of the caller's buffer, and returns
// bytes, 0 when none are ready, or a negative error.
int gn4124_grab_audio(agrabber* a, dma_buffer* pages)
{
    zet_board* board = a->head.board;
    gn4124_board* e = gn4124_ext(board);
    const gn4124_fpga_ops* ops = gn4124_fpga_of(board);
    if (!e || !ops || !pages) return -ZET_EFAULT;
    if (!ops->audio_pages_ready) return -ZET_EINVAL;
    const int ready = ops->audio_pages_ready(e->fpga, a);
    if (ready <= 0) return ready;
    dma_buffer* sub = nullptr;
    dma_buffer* target = pages;
    // With 5 pages ready and 16 requested, the transfer is confined to the first 5 so that it does
    // not wait for data still to come.
    if (uint32_t(ready) < pages->pages) {
        sub = dma_subbuf(pages, 0, uint32_t(ready));
        if (!sub) return -ZET_ENOMEM;
        target = sub;
    }
    int r = ops->audio_dma_setup ? ops->audio_dma_setup(e->fpga, a) : -ZET_EINVAL;
    if (r >= 0) {
        gn4124_dma_source source{&gn4124_dma_proc, target->pages, target, nullptr, 0, 0};
        gn4124_dma_reset(gn4124_dma_buffer(&source));
        r = gn4124_do_grab(board, &source, 250);
        // Advances by whole pages moved: 20480 bytes add 5. The sum is cut to 16 bits, so 65535
        // plus 2 becomes 1.
        if (r > 0) gn4124_audio_counter_set(a, uint16_t(gn4124_audio_counter(a) + uint32_t(r) / 4096));
    }
    // The caller keeps ownership of its pages; just the sub-buffer made here is released, on
    // failure too.
    if (sub) sub->ops->free(sub);
    return r;
}
