// The grab I/O object: the default object, one wrapper per slot with its
// default, the waits, the image reads that re-arm the engine after a failure,
// and the kernel and user reads built on read_image_lines.
#include "common/driver/grab_io.h"

#include <atomic>
#include <cstring>

#include "common/driver/lines_buf.h"
#include "common/driver/zet_errno.h"

namespace {

// Routes hardware operations through the board's function table: a wrapper finds the table with
// TypeOf, tests the slot, and calls it or answers a fallback. Entries that take a grabber reach
// the table through grab_io_of, which follows g->board->io. The three image reads clear
// image_reset_done, call their slot and pass the result to AfterRead, which may call
// grab_io_image_reset; that flag in the grabber is the state they share. The default kernel and
// user reads are slot implementations: they call read_image_lines and gather its parts through
// CopyLines into one LinesCopy.
const grab_io_type* TypeOf(const grab_io* io) { return io ? io->type : nullptr; }
const grab_io_type* TypeOf(const grabber* g) { return TypeOf(grab_io_of(g)); }

// The read wrappers: re-arm the image engine after a failed read, unless the
// read did so itself or the error says the engine is fine (no device, no
// signal, invalid request, busy).
int AfterRead(grabber* g, int result)
{
    // The read wrappers clear the flag before calling the slot, so a set flag means a reset
    // already ran during this read.
    if (result >= 0 || g->image_reset_done) return result;
    switch (result) {
    case -ZET_ENXIO:
    case -ZET_ENODEV:
    case -ZET_EINVAL:
    case -ZET_EAGAIN:
    case -ZET_ENOSIGNAL: return result;
    default: break;
    }
    // The reset's own result is dropped, so the caller still sees why the read failed: -ZET_EPIPE
    // resets the engine and comes back as -ZET_EPIPE.
    grab_io_image_reset(g);
    return result;
}

// Takes over the waiter and frees it whatever the wait answers, so the caller must not touch it
// afterwards.
int WaitOn(grab_waiter* waiter, uint32_t timeoutMs)
{
    if (!waiter) return -ZET_ETIMEDOUT;
    // A timeout of 0 becomes 500, so it cannot be used to poll; 20 stays 20. The result is kept in
    // r because the waiter is gone after the free.
    const int r = waiter->ops->wait(waiter, timeoutMs ? timeoutMs : 500);
    waiter->ops->free(waiter);
    return r;
}

// Destination of the default reads: the parts of the image are laid one
// after the other; a part that does not fit is cut at the end.
struct LinesCopy {
    // A non-null pointer selects memcpy; otherwise CopyLines writes to `user`.
    uint8_t* kernel;  // kernel destination, or
    uint64_t user;    // the client's address
    uint32_t size;
    // Next free offset and, at the end, the byte total. It never passes size.
    std::atomic<uint32_t> position{0};
    // First copy-out failure, 0 while there is none; the callback returns void and has no other
    // way to report one.
    std::atomic<int> error{0};
};

void CopyLines(void* context, lines_buf* lines)
{
    auto* c = static_cast<LinesCopy*>(context);
    if (!lines || !lines->lines) return;
    // The smaller of in_use and count bounds the walk, and a value of 0 or less runs it no times.
    const int32_t used = lines->in_use < lines->count ? lines->in_use : lines->count;
    for (int32_t i = 0; i < used; i++) {
        const lines_buf_line* line = lines->lines[i];
        if (!line || !line->data || line->length == 0) continue;
        // Reserve the part's place, so that parts handed in from several
        // threads never overlap.
        uint32_t at = c->position.load(std::memory_order_relaxed);
        uint32_t n;
        // A failed exchange loads the current position into `at`, so the full test and n must be
        // worked out again on each pass. With size 1000 and position 900, a part of 300 bytes gets
        // n = 100 and moves position to 1000; the next part returns at once. Testing at >= size
        // first also keeps the unsigned subtraction from wrapping.
        do {
            if (at >= c->size) return;
            n = line->length < c->size - at ? line->length : c->size - at;
        } while (!c->position.compare_exchange_weak(at, at + n, std::memory_order_relaxed));
        if (c->kernel) {
            memcpy(c->kernel + at, line->data, n);
        } else {
            // The place is already reserved, so a failed copy leaves a gap that position still
            // counts. DefaultRead therefore looks at error before it trusts the total.
            const int r = os_copyout(line->data, c->user + at, n);
            if (r < 0) {
                int none = 0;
                // Succeeds only while error is still 0, so later failures do not replace the first
                // one.
                c->error.compare_exchange_strong(none, r);
            }
        }
    }
}

int DefaultRead(grabber* g, const ioctl_vgaparams* request, uint32_t format, LinesCopy& copy)
{
    const grab_io_type* t = TypeOf(g);
    if (!t || !t->read_image_lines) return -ZET_EINVAL;
    // Calls the slot and not grab_io_read_image_lines, which leaves the flag and the re-arming to
    // the outer read wrapper. `copy` lives on the caller's stack, so the callbacks must be over
    // when this returns.
    const int r = t->read_image_lines(g, request, format, CopyLines, &copy, nullptr);
    if (r < 0) return r;
    if (const int e = copy.error.load()) return e;
    return int(copy.position.load());
}

}  // namespace

grab_io* grab_io_default_create(zet_board* board, const grab_io_type* type)
{
    if (!board || !type) return nullptr;
    auto* io = static_cast<grab_io*>(zetcom_malloc(sizeof(grab_io)));
    if (!io) return nullptr;
    // Only the object is filled in; board->io is not set here, and grab_io_of finds the object
    // only once it is.
    io->type = type;
    io->board = board;
    return io;
}

void grab_io_default_delete(grab_io* io) { zetcom_free(io); }

grab_io* grab_io_of(const grabber* g) { return g && g->board ? g->board->io : nullptr; }

uint32_t grab_io_flags(const zet_board* board)
{
    return board && board->io && board->io->type ? board->io->type->flags : 0;
}

void grab_io_delete(grab_io* io)
{
    // Without a delete_io slot nothing is freed, so a type using grab_io_default_create has to
    // name a delete function in its table.
    if (const grab_io_type* t = TypeOf(io); t && t->delete_io) t->delete_io(io);
}

void grab_io_cleanup(grab_io* io)
{
    if (const grab_io_type* t = TypeOf(io); t && t->cleanup) t->cleanup(io);
}

int grab_io_can_grab_frame(grabber* g, const ioctl_vgaparams* request)
{
    grab_io* io = grab_io_of(g);
    // The board is checked before the slot is called, so can_grab_frame runs only after the status
    // check has passed. A null grabber also ends here with 0.
    if (!io || !io->board || !board_check_status(io->board, ZET_BOARD_IO_MASK)) return 0;
    return io->type && io->type->can_grab_frame ? io->type->can_grab_frame(g, request, io->board) : 1;
}

uint32_t grab_io_max_transfer_speed(grab_io* io)
{
    const grab_io_type* t = TypeOf(io);
    return t && t->max_transfer_speed ? t->max_transfer_speed(io) : 0;
}

uint32_t grab_io_max_transfer_size(grab_io* io, const ioctl_vgaparams* request)
{
    const grab_io_type* t = TypeOf(io);
    return t && t->max_transfer_size ? t->max_transfer_size(io, request) : 0;
}

uint32_t grab_io_align(grab_io* io)
{
    const grab_io_type* t = TypeOf(io);
    return t && t->align ? t->align(io) : 0;
}

int grab_io_image_reset(grabber* g)
{
    if (!g) return -ZET_EFAULT;
    // Set before the slot runs, and even when there is no slot, so a read that resets through this
    // wrapper is not followed by a second reset in AfterRead.
    g->image_reset_done = 1;
    const grab_io_type* t = TypeOf(g);
    return t && t->image_reset ? t->image_reset(g) : 0;
}

grab_waiter* grab_io_image_wait_start(grabber* g)
{
    const grab_io_type* t = TypeOf(g);
    return t && t->image_wait_start ? t->image_wait_start(g) : nullptr;
}

int grab_io_image_wait(grabber* g, uint32_t timeoutMs) { return WaitOn(grab_io_image_wait_start(g), timeoutMs); }

int grab_io_audio_wait(grabber* g, uint32_t timeoutMs) { return WaitOn(grab_io_audio_wait_start(g), timeoutMs); }

int grab_io_read_image_lines(grabber* g, const ioctl_vgaparams* request, uint32_t format, grab_lines_fn fn,
                             void* context, lines_buf* lines_out)
{
    if (!g) return -ZET_EFAULT;
    // A flag left over from an earlier failed read would make AfterRead skip the reset this read
    // may need.
    g->image_reset_done = 0;
    const grab_io_type* t = TypeOf(g);
    // The -ZET_EINVAL for a missing slot is among the codes AfterRead passes through, so an
    // unsupported read does not reset the engine.
    const int r = t && t->read_image_lines ? t->read_image_lines(g, request, format, fn, context, lines_out)
                                           : -ZET_EINVAL;
    return AfterRead(g, r);
}

int grab_io_read_image_kernel(grabber* g, const ioctl_vgaparams* request, uint32_t format, void* buffer,
                              uint32_t length)
{
    if (!g) return -ZET_EFAULT;
    g->image_reset_done = 0;
    const grab_io_type* t = TypeOf(g);
    const int r =
        t && t->read_image_kernel ? t->read_image_kernel(g, request, format, buffer, length) : -ZET_EINVAL;
    return AfterRead(g, r);
}

int grab_io_read_image_user(grabber* g, const ioctl_vgaparams* request, uint32_t format, uint64_t buffer,
                            uint32_t length)
{
    if (!g) return -ZET_EFAULT;
    g->image_reset_done = 0;
    const grab_io_type* t = TypeOf(g);
    const int r = t && t->read_image_user ? t->read_image_user(g, request, format, buffer, length) : -ZET_EINVAL;
    return AfterRead(g, r);
}

int grab_io_default_read_image_kernel(grabber* g, const ioctl_vgaparams* request, uint32_t format, void* buffer,
                                      uint32_t length)
{
    LinesCopy copy;
    copy.kernel = static_cast<uint8_t*>(buffer);
    copy.user = 0;
    // A null buffer gives size 0, so CopyLines returns before choosing a destination. Otherwise
    // the null kernel pointer would send it down the client path with address 0.
    copy.size = buffer ? length : 0;
    return DefaultRead(g, request, format, copy);
}

int grab_io_default_read_image_user(grabber* g, const ioctl_vgaparams* request, uint32_t format, uint64_t buffer,
                                    uint32_t length)
{
    LinesCopy copy;
    // The null kernel pointer is what makes CopyLines use os_copyout.
    copy.kernel = nullptr;
    copy.user = buffer;
    copy.size = buffer ? length : 0;
    return DefaultRead(g, request, format, copy);
}

int grab_io_i2c_access(grab_io* io, uint32_t address, uint32_t reg, void* buffer, uint32_t length, int read)
{
    const grab_io_type* t = TypeOf(io);
    // The caller cannot tell a missing slot from a slot that itself answers -ZET_EINVAL; the same
    // holds for the EEPROM and FPGA wrappers below.
    return t && t->i2c_access ? t->i2c_access(io, address, reg, buffer, length, read) : -ZET_EINVAL;
}

int grab_io_eeprom_access(grab_io* io, int16_t offset, int mode, void* buffer, uint32_t length, int read)
{
    const grab_io_type* t = TypeOf(io);
    return t && t->eeprom_access ? t->eeprom_access(io, offset, mode, buffer, length, read) : -ZET_EINVAL;
}

int grab_io_fpga_autoload(grab_io* io)
{
    const grab_io_type* t = TypeOf(io);
    return t && t->fpga_autoload ? t->fpga_autoload(io) : -ZET_EINVAL;
}

int grab_io_fpga_prog_start(grab_io* io, uint32_t total)
{
    const grab_io_type* t = TypeOf(io);
    return t && t->fpga_prog_start ? t->fpga_prog_start(io, total) : -ZET_EINVAL;
}

int grab_io_fpga_prog_pkt(grab_io* io, const uint8_t* data, uint32_t units, uint32_t bits)
{
    const grab_io_type* t = TypeOf(io);
    return t && t->fpga_prog_pkt ? t->fpga_prog_pkt(io, data, units, bits) : -ZET_EINVAL;
}

int grab_io_fpga_prog_end(grab_io* io)
{
    const grab_io_type* t = TypeOf(io);
    return t && t->fpga_prog_end ? t->fpga_prog_end(io) : -ZET_EINVAL;
}

int grab_io_fpga_readb(grab_io* io, uint32_t reg)
{
    const grab_io_type* t = TypeOf(io);
    return t && t->fpga_readb ? t->fpga_readb(io, reg) : -ZET_EINVAL;
}

int grab_io_fpga_read(grab_io* io, uint32_t reg, void* buffer, uint32_t length)
{
    const grab_io_type* t = TypeOf(io);
    return t && t->fpga_read ? t->fpga_read(io, reg, buffer, length) : -ZET_EINVAL;
}

int grab_io_fpga_writeb(grab_io* io, uint32_t reg, uint8_t value)
{
    const grab_io_type* t = TypeOf(io);
    return t && t->fpga_writeb ? t->fpga_writeb(io, reg, value) : -ZET_EINVAL;
}

int grab_io_fpga_write(grab_io* io, uint32_t reg, const void* buffer, uint32_t length)
{
    const grab_io_type* t = TypeOf(io);
    return t && t->fpga_write ? t->fpga_write(io, reg, buffer, length) : -ZET_EINVAL;
}

int grab_io_fpga_reset_capture(grab_io* io)
{
    const grab_io_type* t = TypeOf(io);
    return t && t->fpga_reset_capture ? t->fpga_reset_capture(io) : grab_io_default_fpga_reset_capture(io);
}

int grab_io_default_fpga_reset_capture(grab_io* io)
{
    const grab_io_type* t = TypeOf(io);
    if (!t || !t->fpga_writeb) return -ZET_EFAULT;
    // The 0 must reach the register before the 1. If the first write fails, the second is not sent
    // and the error is returned.
    const int r = t->fpga_writeb(io, 0xC1, 0);
    if (r < 0) return r;
    return t->fpga_writeb(io, 0xC1, 1);
}

int grab_io_send_ps2(grab_io* io, const ioctl_sendps2* record)
{
    const grab_io_type* t = TypeOf(io);
    return t && t->send_ps2 ? t->send_ps2(io, record) : -ZET_EINVAL;
}

int grab_io_set_value(grab_io* io, int32_t index, uint32_t value, const void* record)
{
    const grab_io_type* t = TypeOf(io);
    return t && t->set_value ? t->set_value(io, index, value, record) : -ZET_EINVAL;
}

int grab_io_get_grab_rect(grabber* g, zet_rect* rect, uint32_t format)
{
    const grab_io_type* t = TypeOf(g);
    // An answer of 0 leaves the rectangle as passed and makes grab_protocol_check_buf_size work
    // out the size from it.
    return t && t->get_grab_rect ? t->get_grab_rect(g, rect, format) : 0;
}

uint64_t grab_io_get_timestamp(grabber* g)
{
    const grab_io_type* t = TypeOf(g);
    // Without the slot the stamp is taken at this call, so a late call gives a later stamp.
    return t && t->get_timestamp ? t->get_timestamp(g) : os_get_time();
}

int grab_io_audio_reset(grabber* g, int on)
{
    const grab_io_type* t = TypeOf(g);
    return t && t->audio_reset ? t->audio_reset(g, on) : -ZET_EINVAL;
}

int grab_io_audio_pages_ready(grabber* g)
{
    const grab_io_type* t = TypeOf(g);
    return t && t->audio_pages_ready ? t->audio_pages_ready(g) : -ZET_EINVAL;
}

grab_waiter* grab_io_audio_wait_start(grabber* g)
{
    const grab_io_type* t = TypeOf(g);
    // A null answer makes grab_io_audio_wait return -ZET_ETIMEDOUT at once, not -ZET_EINVAL.
    return t && t->audio_wait_start ? t->audio_wait_start(g) : nullptr;
}

int grab_io_read_audio(grabber* g, dma_buffer* pages)
{
    const grab_io_type* t = TypeOf(g);
    // Unlike the image reads, a failure is passed on as it is, with no reset.
    return t && t->read_audio ? t->read_audio(g, pages) : -ZET_EINVAL;
}
