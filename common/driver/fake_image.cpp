// The simulated device: the FakeIO grab I/O wrapper that paces, unpacks,
// converts, scales and caches the built-in picture per grabber, and the
// FakeADC front-end wrapper that reports the picture's size at 25 Hz.
#include "common/driver/fake_image.h"

#include <cstdio>
#include <cstring>

#include "common/driver/fpga.h"
#include "common/driver/grab_buf.h"
#include "common/driver/lines_buf.h"
#include "common/driver/vgrabber.h"
#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_convert.h"
#include "common/shared/zetcom_dbgprint.h"
#include "common/shared/zetcom_scale.h"
#include "platform/kern/kern.h"

namespace {

// Wraps a real grab I/O and a real ADC so that a board appears to receive a steady signal showing
// a stored picture. Image reads are served from one cached rendering, remade when the requested
// format or size changes, while register, I2C, EEPROM and FPGA calls go on to the real object. A
// read stamps the grabber's delivery time; the next read and the waiter both derive the next frame
// time from that stamp. One recursive lock guards the cache and the stamps. A wrapper owns the
// real object until it is deleted or, for the grab I/O, restored.
constexpr const char* kFakeIoName = "FakeIO";
constexpr uint32_t kScaleMode8 = 0x80000;

// `head` has to stay first, because a grab_io pointer is cast straight to this record. The type
// table is kept per instance since its flags are derived from the wrapped object's.
struct FakeIo {
    grab_io head;  // head.type points at `type`
    grab_io* real;
    grab_io_type type;
    const fake_image* picture;
    uint64_t* delivered;  // per video grabber: ms of the last frame, 0 before the first
    int32_t delivered_count;
    // Its line only borrows the memory of `cache_mem`, which has to be detached before this record
    // is released.
    lines_buf* cache;     // one line: the converted picture
    grab_buf cache_mem;
    zetcom_scaler* scaler;
    KernRecursiveLock* lock;
    // Format, width and height together form the key of the cached picture; a read reuses the
    // cache only if all three match.
    uint32_t cached_format;  // id; 0 = nothing cached
    uint32_t cached_width;
    uint32_t cached_height;
};

// Carries its own copy of the deadline, so waiting needs neither the lock nor the wrapper.
struct FakeWaiter {
    grab_waiter head;
    uint64_t deadline;
};

// Gives NULL for a foreign grab_io. The forwarding slots below use the result unchecked, because
// they are installed in a wrapper's own type table.
FakeIo* FakeOf(grab_io* io) { return fake_image_io_is(io) ? reinterpret_cast<FakeIo*>(io) : nullptr; }
FakeIo* FakeOfGrabber(grabber* g) { return FakeOf(grab_io_of(g)); }

// --- Forwarded hardware slots -------------------------------------------------

void FakeCleanup(grab_io* io)
{
    if (FakeIo* f = FakeOf(io)) grab_io_cleanup(f->real);
}
int FakeCanGrab(grabber*, const ioctl_vgaparams*, zet_board*) { return 1; }
uint32_t FakeSpeed(grab_io*) { return 720000000u; }
// The largest value that still fits a signed 32-bit int, the type in which the read slots return
// their byte count.
uint32_t FakeMaxSize(grab_io*, const ioctl_vgaparams*) { return 0x7FFFFFFFu; }
// This and the following slots reach the real hardware, so its chips and FPGA can still be read
// and programmed while the images are simulated.
int FakeI2c(grab_io* io, uint32_t address, uint32_t reg, void* buffer, uint32_t length, int read)
{
    return grab_io_i2c_access(FakeOf(io)->real, address, reg, buffer, length, read);
}
int FakeEeprom(grab_io* io, int16_t offset, int mode, void* buffer, uint32_t length, int read)
{
    return grab_io_eeprom_access(FakeOf(io)->real, offset, mode, buffer, length, read);
}
int FakeAutoload(grab_io* io) { return grab_io_fpga_autoload(FakeOf(io)->real); }
int FakeProgStart(grab_io* io, uint32_t total) { return grab_io_fpga_prog_start(FakeOf(io)->real, total); }
int FakeProgPkt(grab_io* io, const uint8_t* data, uint32_t units, uint32_t bits)
{
    return grab_io_fpga_prog_pkt(FakeOf(io)->real, data, units, bits);
}
int FakeProgEnd(grab_io* io) { return grab_io_fpga_prog_end(FakeOf(io)->real); }
int FakeReadb(grab_io* io, uint32_t reg) { return grab_io_fpga_readb(FakeOf(io)->real, reg); }
int FakeRead(grab_io* io, uint32_t reg, void* buffer, uint32_t length)
{
    return grab_io_fpga_read(FakeOf(io)->real, reg, buffer, length);
}
int FakeWriteb(grab_io* io, uint32_t reg, uint8_t value) { return grab_io_fpga_writeb(FakeOf(io)->real, reg, value); }
int FakeWrite(grab_io* io, uint32_t reg, const void* buffer, uint32_t length)
{
    return grab_io_fpga_write(FakeOf(io)->real, reg, buffer, length);
}

// --- The picture ----------------------------------------------------------------

uint32_t PictureBytes(const fake_image* p)
{
    // The bit count is formed in 64 bits: 16384 x 16384 at 32 bits per pixel is 2^33 bits, too
    // many for 32 bits, though the result of 2^30 bytes fits.
    return uint32_t(uint64_t(p->width) * p->height * uint32_t(zetcom_format_bpp(p->format)) / 8);
}

// The picture's bytes into `out` (PictureBytes of them): exactly that many
// must come out of the stored data.
bool Unpack(const fake_image* p, uint8_t* out)
{
    const uint32_t n = PictureBytes(p);
    if (p->compression == FPGA_COMPRESSION_NONE) {
        if (p->length != n) return false;
        memcpy(out, p->data, n);
        return true;
    }
    decompressor* d = decompress_alloc(p->compression, p->data, p->length);
    if (!d) return false;
    // A short result and a negative error code both differ from n, so one comparison rejects
    // either.
    bool ok = decompress_next(d, out, n) == int(n);
    uint8_t extra;
    // Asking for one more byte tells the cases apart: 0 means the data ended exactly here, a
    // positive result means surplus data and a negative one a decoding error.
    if (ok) ok = decompress_next(d, &extra, 1) == 0;  // nothing beyond the picture
    decompress_free(d);
    return ok;
}

// Fallback for a picture that cannot be rendered: the reader still gets a frame of the requested
// size. FakeReadLines caches it like a good one, so rendering is not tried again until the key
// changes.
void FillBlue(FakeIo* f, uint32_t id)
{
    zetcom_fill(static_cast<uint8_t*>(f->cache_mem.ptr), int32_t(f->cache_mem.size), id, 0, 0, 255);
}

// Makes the cache hold the picture as w x h in format id.
void Render(FakeIo* f, uint32_t id, uint32_t w, uint32_t h)
{
    // The caller holds the lock and has already sized `cache_mem` for w x h in format `id`.
    // Failures don't reach the caller; they leave a blue picture.
    const fake_image* p = f->picture;
    const uint32_t pid = p->format & ZetFormat_IdMask;
    auto* cache = static_cast<uint8_t*>(f->cache_mem.ptr);
    const bool sameSize = w == p->width && h == p->height;
    // Neither conversion nor scaling is needed, so the picture is unpacked straight into the cache
    // without a second buffer.
    if (sameSize && id == pid) {
        if (!Unpack(p, cache)) {
            zetcom_log(3, "fake_io: failed to decompress fake image\n");
            FillBlue(f, id);
        }
        return;
    }
    auto* unpacked = static_cast<uint8_t*>(zetcom_malloc(PictureBytes(p)));
    if (!unpacked || !Unpack(p, unpacked)) {
        if (unpacked) zetcom_log(3, "fake_io: failed to decompress fake image\n");
        zetcom_free(unpacked);
        FillBlue(f, id);
        return;
    }
    if (sameSize) {
        if (!zetcom_convert(cache, id, unpacked, pid, int32_t(w), int32_t(h), 1)) {
            zetcom_log(3, "fake_io: error converting fake image\n");
            FillBlue(f, id);
        }
        zetcom_free(unpacked);
        return;
    }
    // Another size: convert at the picture's size first, then scale.
    uint8_t* source = unpacked;
    uint8_t* converted = nullptr;
    // Example: a 640 x 480 picture wanted as 320 x 240 in another format is first converted at 640
    // x 480 and then scaled, so the scaler gets the same format id on both sides.
    const int64_t convertedBytes = grab_image_size(id, p->width, p->height);
    if (id != pid) {
        converted = convertedBytes > 0 ? static_cast<uint8_t*>(zetcom_malloc(size_t(convertedBytes))) : nullptr;
        // Cleared so that a failed allocation or conversion ends in the blue fill below; scaling
        // the unconverted bytes under the new format id would give garbage.
        source = nullptr;
        if (converted && zetcom_convert(converted, id, unpacked, pid, int32_t(p->width), int32_t(p->height), 1))
            source = converted;
        else
            zetcom_log(3, "fake_io: error converting fake image\n");
    }
    if (source) {
        zetcom_image src{source, uint32_t(id == pid ? PictureBytes(p) : uint32_t(convertedBytes)),
                         int32_t(p->width), int32_t(p->height), id | kScaleMode8};
        zetcom_image dst{cache, f->cache_mem.size, int32_t(w), int32_t(h), id};
        if (!zetcom_scale(f->scaler, &src, &dst)) {
            zetcom_log(3, "Error scaling fake image\n");
            FillBlue(f, id);
        }
    } else {
        FillBlue(f, id);
    }
    zetcom_free(converted);
    zetcom_free(unpacked);
}

int FakeReadLines(grabber* g, const ioctl_vgaparams* request, uint32_t format, grab_lines_fn fn, void* context,
                  lines_buf* lines_out)
{
    FakeIo* f = FakeOfGrabber(g);
    if (!f || !request) return -ZET_EINVAL;
    // One clock value serves both the due check and the stamp, so time spent rendering or waiting
    // for the lock doesn't lengthen the frame interval.
    const uint64_t now = os_get_time();
    // Must come before the stamps are used, since it creates or enlarges their table. A negative
    // index leaves the result at -ZET_EAGAIN.
    const int index = fake_image_prepare_grabber_context(&f->head, g);
    KernRecursiveLock_Lock(f->lock);
    int result = -ZET_EAGAIN;
    if (index >= 0 && (f->delivered[index] == 0 || now >= f->delivered[index] + FAKE_IMAGE_FRAME_MS)) {
        const int32_t w = request->crop[2], h = request->crop[3];
        const uint32_t id = format & ZetFormat_IdMask;
        const int64_t bytes = grab_image_size(id, w, h);
        if (w <= 0 || h <= 0 || bytes <= 0) {
            result = -ZET_EINVAL;
        } else if (f->cached_format == id && f->cached_width == uint32_t(w) && f->cached_height == uint32_t(h)) {
            // The cache is shared by the board's grabbers: two of them asking for the same format
            // and size share one rendering, while different requests replace each other's.
            result = 0;
        } else if (!grab_buf_realloc(&f->cache_mem, uint32_t(bytes), nullptr)) {
            // The old contents can't be relied on after a failed reallocation, so the key is
            // cleared and the next read doesn't take them for a hit.
            f->cached_format = 0;
            result = -ZET_EINVAL;
        } else {
            Render(f, id, uint32_t(w), uint32_t(h));
            f->cached_format = id;
            f->cached_width = uint32_t(w);
            f->cached_height = uint32_t(h);
            result = 0;
        }
        if (result == 0) {
            // Set again for each delivered frame, because a reallocation may have moved the memory
            // or changed its size.
            lines_buf_line* line = f->cache->lines[0];
            line->data = static_cast<uint8_t*>(f->cache_mem.ptr);
            line->length = f->cache_mem.size;
            f->cache->in_use = 1;
            result = int(f->cache_mem.size);
            // Runs with the lock held, so no other thread can render over the pixels meanwhile.
            // The callback has to finish with them before it returns.
            if (fn) fn(context, f->cache);
            // Copies the record, not the pixels; these stay in the shared cache and a later
            // rendering overwrites them.
            if (lines_out) memcpy(lines_out, f->cache, sizeof(lines_buf));
            // A first frame at clock 0 still counts as delivered.
            f->delivered[index] = now ? now : 1;
        }
    }
    KernRecursiveLock_Unlock(f->lock);
    return result;
}

int FakeReadKernel(grabber* g, const ioctl_vgaparams* request, uint32_t format, void* buffer, uint32_t length)
{
    FakeIo* f = FakeOfGrabber(g);
    if (!f) return -ZET_EINVAL;
    // Held over the entire default read so that another thread can't replace the cached picture
    // halfway. The lock is recursive, so slots of this wrapper that take it again on the same
    // thread don't block.
    KernRecursiveLock_Lock(f->lock);
    const int r = grab_io_default_read_image_kernel(g, request, format, buffer, length);
    KernRecursiveLock_Unlock(f->lock);
    return r;
}

int FakeReadUser(grabber* g, const ioctl_vgaparams* request, uint32_t format, uint64_t buffer, uint32_t length)
{
    FakeIo* f = FakeOfGrabber(g);
    if (!f) return -ZET_EINVAL;
    KernRecursiveLock_Lock(f->lock);
    const int r = grab_io_default_read_image_user(g, request, format, buffer, length);
    KernRecursiveLock_Unlock(f->lock);
    return r;
}

// --- Waiting for the next frame time ---------------------------------------------

int fake_image_io_wait(grab_waiter* waiter, uint32_t timeoutMs)
{
    // Polls the clock in sleeps of 1 ms. The result is 0 whether the deadline was reached or the
    // timeout ended the wait, so only the following read tells if a frame is due. A timeout of 0
    // sets no limit.
    const uint64_t deadline = reinterpret_cast<FakeWaiter*>(waiter)->deadline;
    uint32_t steps = 0;
    for (uint64_t now = os_get_time(); now < deadline; now = os_get_time()) {
        if (timeoutMs >= 1 && timeoutMs < deadline - now && steps >= timeoutMs) break;
        os_sleep(1);
        steps++;
    }
    return 0;
}

void fake_image_io_wait_free(grab_waiter* waiter) { zetcom_free(waiter); }

const grab_waiter_ops kWaiterOps = {fake_image_io_wait, fake_image_io_wait_free};

grab_waiter* FakeWaitStart(grabber* g)
{
    FakeIo* f = FakeOfGrabber(g);
    if (!f) return nullptr;
    auto* w = static_cast<FakeWaiter*>(zetcom_malloc(sizeof(FakeWaiter)));
    if (!w) return nullptr;
    w->head.ops = &kWaiterOps;
    // Makes sure the stamp table covers this grabber before it is indexed below.
    const int index = fake_image_prepare_grabber_context(&f->head, g);
    KernRecursiveLock_Lock(f->lock);
    // A deadline of 0 makes the wait return at once; it is used before a grabber's first frame and
    // when the grabber has no index.
    w->deadline = index >= 0 && f->delivered[index] ? f->delivered[index] + FAKE_IMAGE_FRAME_MS : 0;
    KernRecursiveLock_Unlock(f->lock);
    return &w->head;
}

// --- Life cycle -------------------------------------------------------------------

void FreeWrapper(FakeIo* f)
{
    // Also called for a half-built wrapper, hence the test. The real grab I/O is left alone:
    // FakeDelete deletes it beforehand and fake_image_io_restore hands it back.
    if (f->cache) {
        f->cache->lines[0]->data = nullptr;  // the memory is cache_mem's
        lines_buf_release(f->cache);
    }
    grab_buf_free(&f->cache_mem);
    zetcom_scaler_destroy(f->scaler);
    KernRecursiveLock_Free(f->lock);
    zetcom_free(f->delivered);
    zetcom_free(f);
}

void FakeDelete(grab_io* io)
{
    FakeIo* f = FakeOf(io);
    if (!f) return;
    grab_io_delete(f->real);
    FreeWrapper(f);
}

} // namespace

bool fake_image_io_is(const grab_io* io)
{
    // Compares the name's address, not its text, and the delete slot as well, so another type that
    // merely has an equal name isn't cast to FakeIo.
    return io && io->type && io->type->name == kFakeIoName && io->type->delete_io == FakeDelete;
}

grab_io* fake_image_io_create(grab_io* real, const fake_image* picture)
{
    // A zero size or an unknown bit depth would make the picture's byte count 0, so such pictures
    // are refused here.
    if (!real || !real->type || !picture || !picture->width || !picture->height ||
        !zetcom_format_bpp(picture->format))
        return nullptr;
    auto* f = static_cast<FakeIo*>(zetcom_malloc(sizeof(FakeIo)));
    if (!f) return nullptr;
    // The zeroes matter: FreeWrapper can release a partly built record, the cache key starts empty
    // and the stamp table starts with no entries.
    memset(static_cast<void*>(f), 0, sizeof *f);
    f->cache = lines_buf_alloc_helper(1, sizeof(lines_buf_line));
    f->scaler = zetcom_scaler_create();
    f->lock = KernRecursiveLock_Alloc();
    if (!f->cache || !f->scaler || !f->lock) {
        FreeWrapper(f);
        return nullptr;
    }
    // From here on the wrapper owns `real`; after a NULL return it still belongs to the caller.
    // The picture is only pointed to and must outlive the wrapper.
    f->real = real;
    f->picture = picture;
    grab_io_type& t = f->type;
    t.name = kFakeIoName;
    t.version = 2;
    // Keeps the real flags except two: page alignment is dropped and the clock probe is always
    // marked as absent. A real type with only GRAB_IO_PAGE_ALIGNED ends up with only
    // GRAB_IO_NO_CLOCK_PROBE.
    t.flags = (real->type->flags & ~uint32_t(GRAB_IO_PAGE_ALIGNED | GRAB_IO_NO_CLOCK_PROBE)) | GRAB_IO_NO_CLOCK_PROBE;
    t.delete_io = FakeDelete;
    t.cleanup = FakeCleanup;
    t.can_grab_frame = FakeCanGrab;
    t.max_transfer_speed = FakeSpeed;
    t.max_transfer_size = FakeMaxSize;
    t.image_wait_start = FakeWaitStart;
    t.read_image_lines = FakeReadLines;
    t.read_image_kernel = FakeReadKernel;
    t.read_image_user = FakeReadUser;
    t.i2c_access = FakeI2c;
    t.eeprom_access = FakeEeprom;
    t.fpga_autoload = FakeAutoload;
    t.fpga_prog_start = FakeProgStart;
    t.fpga_prog_pkt = FakeProgPkt;
    t.fpga_prog_end = FakeProgEnd;
    t.fpga_readb = FakeReadb;
    t.fpga_read = FakeRead;
    t.fpga_writeb = FakeWriteb;
    t.fpga_write = FakeWrite;
    f->head.type = &f->type;
    f->head.board = real->board;
    return &f->head;
}

grab_io* fake_image_io_restore(grab_io* io)
{
    // An unwrapped `io` comes back unchanged, so the call does no harm on a plain grab I/O.
    // Otherwise `io` is freed, and the caller has to use the returned pointer in its place.
    FakeIo* f = FakeOf(io);
    if (!f) return io;
    grab_io* real = f->real;
    FreeWrapper(f);
    return real;
}

int fake_image_prepare_grabber_context(grab_io* io, grabber* g)
{
    FakeIo* f = FakeOf(io);
    zet_board* board = io ? io->board : nullptr;
    if (!f || !g || !board) return -1;
    int index = -1;
    // The index is the grabber's place in the board's video table, which also selects its stamp.
    for (int32_t i = 0; i < board->video_count; i++)
        if (board->video[i] == g) index = i;
    if (index < 0) return -1;
    KernRecursiveLock_Lock(f->lock);
    // With 2 stamps and index 3 on a board of 4 grabbers, a table of 4 is made. Old stamps aren't
    // carried over, so each grabber's next frame is due at once. If memory is short, the old table
    // stays and -1 is returned.
    if (f->delivered_count <= index) {
        const int32_t n = board->video_count;
        auto* table = static_cast<uint64_t*>(zetcom_malloc(sizeof(uint64_t) * size_t(n)));
        if (table) {
            memset(table, 0, sizeof(uint64_t) * size_t(n));
            zetcom_free(f->delivered);
            f->delivered = table;
            f->delivered_count = n;
        } else {
            index = -1;
        }
    }
    KernRecursiveLock_Unlock(f->lock);
    return index;
}

// ---------------------------------------------------------------------------
// FakeADC

namespace {

// `head` comes first because an adc pointer is cast straight to this record. The embedded `io`
// lies further in, so FakeAdcOf subtracts its offset to get back to the start.
struct FakeAdc {
    adc head;
    adc_type type;
    adc_io io;
    adc_io_type io_type;
    adc* real;
    uint32_t width;
    uint32_t height;
    char* name;  // zetcom_malloc'd, or NULL
};

FakeAdc* FakeAdcOf(adc_io* io) { return reinterpret_cast<FakeAdc*>(reinterpret_cast<uint8_t*>(io) - offsetof(FakeAdc, io)); }

// These slots report success without touching the real chip.
int FakeAdcNop(adc_io*) { return 0; }
int FakeAdcInit(adc_io*, ioctl_vgaparams*) { return 0; }
int FakeAdcSet(adc_io*, const ioctl_vgaparams*, const void*, uint32_t) { return 0; }

int FakeAdcTimings(adc_io* io, void* buffer, uint32_t length)
{
    FakeAdc* f = FakeAdcOf(io);
    const uint64_t clock = io->board ? io->board->ref_clock : 0;
    const uint32_t m = adc_io_pixels_per_clock(io);
    // Refuses a missing board or clock and a zero divisor; width and height were checked to be
    // nonzero at creation.
    if (length < DVI_TIMINGS_SIZE || clock == 0 || m == 0) return -ZET_EINVAL;
    const uint32_t w = f->width, h = f->height;
    uint16_t words[10] = {};
    // Reference clock ticks per 1024 pixels at 25 frames a second, divided by the pixels per
    // clock. With a clock of 100000000, 1920 x 1080 and m = 1: 52083, times 1024, over 1080 is
    // 49382, over 25 is 1975.
    words[0] = uint16_t(((clock / w) * 1024 / h / 25) / m);
    words[1] = uint16_t(w);
    words[2] = uint16_t(h);
    words[5] = uint16_t(w / m);
    words[6] = uint16_t(h);
    auto* out = static_cast<uint8_t*>(buffer);
    memset(out, 0, DVI_TIMINGS_SIZE);
    for (int i = 0; i < 10; i++) {
        // Stored low byte first whatever the host's byte order: a width of 1920 (0x0780) becomes
        // 0x80, 0x07 at bytes 2 and 3.
        out[2 * i] = uint8_t(words[i]);
        out[2 * i + 1] = uint8_t(words[i] >> 8);
    }
    out[20] = 1;  // link
    return int(DVI_TIMINGS_SIZE);
}

} // namespace

// The free function serves as the mark of a fake, so `free` must not be replaced on one.
bool fake_adc_is(const adc* a) { return a && a->free == fake_adc_free; }

const adc* fake_adc_real(const adc* a)
{
    return fake_adc_is(a) ? reinterpret_cast<const FakeAdc*>(a)->real : nullptr;
}

adc* fake_adc_create(adc* real, uint32_t width, uint32_t height)
{
    if (!real || !width || !height) return nullptr;
    auto* f = static_cast<FakeAdc*>(zetcom_malloc(sizeof(FakeAdc)));
    if (!f) return nullptr;
    memset(static_cast<void*>(f), 0, sizeof *f);
    const char* realName = real->type && real->type->name ? real->type->name : "";
    // The sizeof counts the terminating zero: a 4-letter name needs 4 + 10 = 14 bytes.
    const size_t n = strlen(realName) + sizeof "FakeADC()";
    f->name = static_cast<char*>(zetcom_malloc(n));
    if (f->name) snprintf(f->name, n, "FakeADC(%s)", realName);
    // Without memory for the full name the plain literal is used, and `name` stays NULL so that
    // the literal is never freed.
    f->type.name = f->name ? f->name : "FakeADC";
    f->type.flags = ADC_DVI;
    f->type.measure_mode = adc_measure_dvi_mode;
    const adc_io_type* rt = real->io ? real->io->type : nullptr;
    f->io_type.name = f->type.name;
    // Present only where the real type has the slot, so code that tests for it sees the same as
    // before.
    f->io_type.preinit = rt && rt->preinit ? FakeAdcNop : nullptr;
    f->io_type.init = rt && rt->init ? FakeAdcInit : nullptr;
    f->io_type.get_timings = FakeAdcTimings;
    f->io_type.setparameters = FakeAdcSet;
    f->io.type = &f->io_type;
    f->io.chip_data = real->io ? real->io->chip_data : nullptr;
    // The grabber's board is preferred, then that of the real I/O. With neither, FakeAdcTimings
    // answers -ZET_EINVAL.
    f->io.board = real->grabber ? real->grabber->head.board : real->io ? real->io->board : nullptr;
    f->io.address = real->io ? real->io->address : 0;
    f->real = real;
    f->width = width;
    f->height = height;
    f->head.type = &f->type;
    f->head.io = &f->io;
    f->head.grabber = real->grabber;
    f->head.free = fake_adc_free;
    return &f->head;
}

void fake_adc_free(adc* a)
{
    if (!a) return;
    auto* f = reinterpret_cast<FakeAdc*>(a);
    // The fake owns the real ADC, so freeing the fake ends both; the real one goes through its own
    // free function.
    if (f->real && f->real->free) f->real->free(f->real);
    zetcom_free(f->name);
    zetcom_free(f);
}
