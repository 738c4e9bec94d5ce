// The grab I/O type "Gen2" of the second-generation board: its object (a
// bounce page for the tail of an image and a scratch buffer for the planar
// fix-up), the image read by DMA into kernel or client memory, the EEPROM
// (whose identity bytes only raw access may change), the two-wire access and
// the FPGA register slots.
#include <cstring>

#include "common/driver/agrabber.h"
#include "common/driver/dma_memory.h"
#include "common/driver/fpga.h"
#include "common/driver/grab_buf.h"
#include "common/driver/pci/gen2.h"
#include "common/driver/pci/gen2_grab.h"
#include "common/driver/pci/gen2_spi4x.h"
#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_format.h"

namespace {

// Implements the grab I/O slots of the board, most of all the image read. A read enters through
// the gate, programs the capture format if it is stale, checks that an image is waiting and works
// out how many bytes to fetch. Transfer then presents the destination and the bounce page as one
// DMA source, runs the grab and closes the gaps between planar chroma planes. The bounce page,
// scratch buffer and staging buffer belong to the one object of the board, so image reads must not
// overlap; audio calls go through the gate as well.
struct Gen2Io {
    grab_io head;
    dma_memory* bounce;  // one page
    uint8_t* scratch;
    uint32_t scratch_size;
    grab_buf stage;  // whole planar images whose aligned layout outgrows the caller's buffer
};

constexpr uint32_t kPage = 4096;
constexpr uint32_t kRawMode = 1;

// The cast holds because head is the first member, so both share one address. Gen2Source relies on
// the same layout for its dma_buffer.
Gen2Io* IoOf(grab_io* io) { return reinterpret_cast<Gen2Io*>(io); }
gen2_board* ExtOf(grab_io* io) { return io ? gen2_of(io->board) : nullptr; }

// The segments of one image: the caller's memory, then once the bounce page
// for a tail that is not a whole page of the caller's.
struct Gen2Source {
    dma_buffer head;
    dma_buffer* caller;
    dma_memory* bounce;
    uint32_t tail;
    uint32_t state;  // bit 0: caller's segments done, bit 1: bounce given
};

int gen2_dma_map(dma_buffer* b)
{
    auto* s = reinterpret_cast<Gen2Source*>(b);
    return !s->caller || s->caller->ops->map(s->caller) ? 1 : 0;
}

void gen2_dma_reset(dma_buffer* b)
{
    auto* s = reinterpret_cast<Gen2Source*>(b);
    if (s->caller) s->caller->ops->reset(s->caller);
    s->state = 0;
}

int gen2_dma_next(dma_buffer* b, dma_sg_entry* e)
{
    auto* s = reinterpret_cast<Gen2Source*>(b);
    if (!(s->state & 1)) {
        // Once the caller's memory is used up, bit 0 keeps it from being asked again, and bit 1
        // lets the bounce page out a single time. Further calls return 0, by which gen2_grab_done
        // sees that the transfer is over.
        if (s->caller && s->caller->ops->next(s->caller, e)) return 1;
        s->state |= 1;
    }
    if (!(s->state & 2) && s->tail) {
        s->state |= 2;
        *e = {s->bounce->bus[0], s->tail, s->bounce->kaddr};
        return 1;
    }
    *e = {};
    return 0;
}

// Nothing to free: the Gen2Source is a local of Transfer, which releases the caller's buffer
// itself, and the bounce page belongs to the I/O object.
void gen2_dma_free(dma_buffer*) {}

const dma_buffer_ops gen2_dma_proc = {gen2_dma_map, gen2_dma_reset, gen2_dma_next, gen2_dma_free};

// Moves `count` bytes inside the destination through the scratch buffer.
void MovePlane(Gen2Io* io, mem_ptr dst, uint32_t from, uint32_t to, uint32_t count)
{
    if (from == to || count == 0) return;
    // The copy goes through scratch because the two ranges can overlap and the destination may be
    // client memory. The buffer is kept at exactly the last size used, so two planes of equal size
    // share one allocation. If memory or a copy fails, the plane stays unpacked and the read still
    // succeeds.
    if (io->scratch_size != count) {
        zetcom_free(io->scratch);
        io->scratch = static_cast<uint8_t*>(zetcom_malloc(count));
        io->scratch_size = io->scratch ? count : 0;
        if (!io->scratch) return;
    }
    if (mem_copyin(mem_offset(dst, from), io->scratch, count) < 0) return;
    mem_copyout(io->scratch, mem_offset(dst, to), count);
}

void ProgramFormat(gen2_board* ext, vgrabber* v, int code)
{
    const int64_t now = int64_t(os_get_time());
    // Programmed again when marked unknown (negative), when the code differs, when the clock has
    // gone backwards, or when format_refresh has passed since the last grab or programming.
    const bool stale = v->fpga_format < 0 || v->fpga_format != code || now < v->fpga_format_time ||
                       now - v->fpga_format_time > int64_t(v->format_refresh);
    if (!stale) return;
    v->fpga_format = code;
    v->fpga_format_time = now;
    // Tells tormel2_fpga_image_dma_setup to restart its buffer sequence at ddr_a.
    gen2_vgrabber_of(&v->head)->format_set = 1;
    os_pci_writel(ext->bar0, GEN2_PORT_ADDRESS, 0xC0);
    // Only the low four bits are replaced, so code has to fit in them: 0x53 with code 2 becomes
    // 0x52. The address port must be written before the data port it selects for.
    const uint32_t old = os_pci_readl(ext->bar0, GEN2_PORT_DATA) & 0xFF;
    os_pci_writel(ext->bar0, GEN2_PORT_DATA, (old & 0xF0) | uint32_t(code));
    os_pci_writel(ext->bar0, GEN2_PORT_ADDRESS, 0x800000C0u);
    os_pci_writel(ext->bar0, GEN2_PORT_DATA, 1);
    os_pci_writel(ext->bar0, GEN2_PORT_ADDRESS, 0x8000008Au);
}

// --- Slots -------------------------------------------------------------------

uint32_t Speed(grab_io*) { return 500000000u; }
uint32_t MaxSize(grab_io*, const ioctl_vgaparams*) { return 0x7FFFFFFFu; }
uint32_t Align(grab_io*) { return kPage; }

grab_waiter* WaitStart(grabber* g)
{
    gen2_board* ext = gen2_of(g->board);
    return ext && ext->fpga ? ext->fpga->table->image_wait(ext->fpga, g) : nullptr;
}

// The read on the gate, through the video grabber's entry.
int LockedRead(vgrabber* g, void* request, void* format, void* destination, void* capacity, void*)
{
    return gen2_io_read_image(&g->head, static_cast<const ioctl_vgaparams*>(request),
                              *static_cast<uint32_t*>(format), *static_cast<mem_ptr*>(destination),
                              *static_cast<uint32_t*>(capacity));
}

int ReadKernel(grabber* g, const ioctl_vgaparams* request, uint32_t format, void* buffer, uint32_t length)
{
    mem_ptr destination = mem_ptr_kernel(buffer);
    // Addresses of parameters and locals are passed on, and LockedRead casts them back in the same
    // order. They are valid only until this function returns.
    return vgrabber_read_image_locked(LockedRead, vgrabber_of(g), const_cast<ioctl_vgaparams*>(request), &format,
                                      &destination, &length, nullptr);
}

int ReadUser(grabber* g, const ioctl_vgaparams* request, uint32_t format, uint64_t buffer, uint32_t length)
{
    mem_ptr destination = mem_ptr_user(buffer);
    return vgrabber_read_image_locked(LockedRead, vgrabber_of(g), const_cast<ioctl_vgaparams*>(request), &format,
                                      &destination, &length, nullptr);
}

int I2c(grab_io* io, uint32_t address, uint32_t reg, void* buffer, uint32_t length, int read)
{
    gen2_board* ext = ExtOf(io);
    if (!ext || !ext->hw || !ext->hw->i2c_access) return -ZET_EFAULT;
    return ext->hw->i2c_access(io->board, address, reg, buffer, length, read);
}

int Autoload(grab_io* io)
{
    const board_type* t = io && io->board ? io->board->type : nullptr;
    return t && t->reset ? t->reset(io->board) : 0;
}

int Readb(grab_io* io, uint32_t reg)
{
    gen2_board* ext = ExtOf(io);
    return ext ? ext->readb(ext, reg) : -ZET_EFAULT;
}
int Read(grab_io* io, uint32_t reg, void* buffer, uint32_t length)
{
    gen2_board* ext = ExtOf(io);
    if (!ext) return -ZET_EFAULT;
    const int r = ext->read(ext, reg, buffer, length);
    // Byte counts are folded to 0, so callers of this slot see success or a negative error, unlike
    // Readb, which passes the value through.
    return r < 0 ? r : 0;
}
int Writeb(grab_io* io, uint32_t reg, uint8_t value)
{
    gen2_board* ext = ExtOf(io);
    if (!ext) return -ZET_EFAULT;
    const int r = ext->writeb(ext, reg, value);
    return r < 0 ? r : 0;
}
int Write(grab_io* io, uint32_t reg, const void* buffer, uint32_t length)
{
    gen2_board* ext = ExtOf(io);
    if (!ext) return -ZET_EFAULT;
    const int r = ext->write(ext, reg, buffer, length);
    return r < 0 ? r : 0;
}

// The audio slots run on the audio grabber's path of the gate.
int AudioResetIo(agrabber* a, void*)
{
    gen2_board* ext = gen2_of(a->head.board);
    if (!ext || !ext->fpga) return -ZET_EFAULT;
    // The board's counter and the software counter are cleared together; if they differed,
    // tormel2_fpga_audio_pages_ready would report pages.
    ext->fpga->table->audio_reset(ext->fpga, &a->head);
    *gen2_agrabber_page_counter(&a->head) = 0;
    return 0;
}
int AudioReset(grabber* g, int) { return agrabber_perform_io(AudioResetIo, agrabber_of(g), nullptr); }

int AudioReadyIo(agrabber* a, void*)
{
    gen2_board* ext = gen2_of(a->head.board);
    if (!ext || !ext->fpga) return -ZET_EFAULT;
    return ext->fpga->table->audio_pages_ready ? ext->fpga->table->audio_pages_ready(ext->fpga, &a->head)
                                               : -ZET_EINVAL;
}
int AudioReady(grabber* g) { return agrabber_perform_io(AudioReadyIo, agrabber_of(g), nullptr); }

int AudioWaitIo(agrabber* a, void* out)
{
    gen2_board* ext = gen2_of(a->head.board);
    if (ext && ext->fpga && ext->fpga->table->audio_wait)
        *static_cast<grab_waiter**>(out) = ext->fpga->table->audio_wait(ext->fpga, &a->head);
    return 0;
}
grab_waiter* AudioWait(grabber* g)
{
    // Stays null when the gate refuses the call or no FPGA application is present, so null means
    // there is nothing to wait on.
    grab_waiter* w = nullptr;
    agrabber_perform_io(AudioWaitIo, agrabber_of(g), &w);
    return w;
}

int ReadAudioIo(agrabber* a, void* pages) { return gen2_grab_audio(&a->head, static_cast<dma_buffer*>(pages)); }
int ReadAudio(grabber* g, dma_buffer* pages) { return agrabber_perform_io(ReadAudioIo, agrabber_of(g), pages); }

// Programming the flash (the image download).
int ProgStart(grab_io* io, uint32_t) { return gen2_spi4x_setup(io->board); }
int ProgPkt(grab_io* io, const uint8_t* data, uint32_t units, uint32_t)
{
    gen2_board* ext = ExtOf(io);
    if (!ext) return -ZET_EIO;
    // upgrade_written is handed to the flash code with each packet and again at the end, so it
    // carries the progress of the download between calls.
    const int r = gen2_spi4x_flash(io->board, data, units, &ext->upgrade_written);
    return r < 0 ? r : int(units);
}
int ProgEnd(grab_io* io)
{
    gen2_board* ext = ExtOf(io);
    return ext ? gen2_spi4x_flash_end(io->board, &ext->upgrade_written) : -ZET_EIO;
}

// Slots not named here stay zero through the empty initializer. The address of this object also
// serves as a type tag: gen2_io_read_image compares it before treating the I/O object as a Gen2Io.
const grab_io_type kGen2Type = [] {
    grab_io_type t{};
    t.name = "Gen2";
    t.version = 2;
    t.flags = GRAB_IO_PAGE_ALIGNED | GRAB_IO_CHECK_FPGA;
    t.delete_io = gen2_io_delete;
    t.max_transfer_speed = Speed;
    t.max_transfer_size = MaxSize;
    t.align = Align;
    t.image_wait_start = WaitStart;
    t.read_image_kernel = ReadKernel;
    t.read_image_user = ReadUser;
    t.i2c_access = I2c;
    t.eeprom_access = gen2_io_eeprom_access;
    t.fpga_autoload = Autoload;
    t.fpga_prog_start = ProgStart;
    t.fpga_prog_pkt = ProgPkt;
    t.fpga_prog_end = ProgEnd;
    t.fpga_readb = Readb;
    t.fpga_read = Read;
    t.fpga_writeb = Writeb;
    t.fpga_write = Write;
    t.audio_reset = AudioReset;
    t.audio_pages_ready = AudioReady;
    t.audio_wait_start = AudioWait;
    t.read_audio = ReadAudio;
    return t;
}();

} // namespace

grab_io* gen2_io_create(zet_board* board)
{
    if (!board) return nullptr;
    auto* io = static_cast<Gen2Io*>(zetcom_malloc(sizeof(Gen2Io)));
    if (!io) return nullptr;
    memset(static_cast<void*>(io), 0, sizeof *io);
    io->head = {&kGen2Type, board};
    // The bounce page is allocated up front, while scratch and stage start empty and grow on first
    // use.
    io->bounce = dma_memory_alloc(board, 1, OS_DMA_FROM_DEVICE);
    if (!io->bounce) {
        zetcom_free(io);
        return nullptr;
    }
    return &io->head;
}

void gen2_io_delete(grab_io* io)
{
    if (!io) return;
    Gen2Io* g = IoOf(io);
    dma_memory_free(g->bounce);
    zetcom_free(g->scratch);
    grab_buf_free(&g->stage);
    zetcom_free(g);
}

int gen2_io_eeprom_access(grab_io* io, int16_t offset, int mode, void* buffer, uint32_t length, int read)
{
    gen2_board* ext = ExtOf(io);
    if (!ext || !ext->hw || !ext->hw->i2c_access) return -ZET_EFAULT;
    if (length == 0) return 0;
    // The sum is formed in 64 bits, so a huge length cannot wrap round and pass the check.
    if (offset < 0 || uint32_t(offset) + uint64_t(length) > ZET_BOARD_EEPROM_SIZE) return -ZET_EINVAL;
    if (read) {
        const int r = ext->hw->i2c_access(io->board, GEN2_EEPROM_ADDRESS, uint32_t(offset), buffer, length, 1);
        return r == int(length) ? 0 : -ZET_EFAULT;
    }
    // The user window starts after the board's identity (serial number).
    if (mode != int(kRawMode) && uint32_t(offset) < GEN2_EEPROM_USER_START) return -ZET_EPERM;
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint32_t at = uint32_t(offset), left = length;
    while (left) {
        // Writes are cut at 8-byte boundaries, because a serial EEPROM wraps within its write page
        // instead of moving on to the next. Offset 13 with length 10 becomes 3 bytes at 13, then 7
        // at 16.
        const uint32_t piece = 8 - at % 8 < left ? 8 - at % 8 : left;
        const int r = ext->hw->i2c_access(io->board, GEN2_EEPROM_ADDRESS, at, bytes, piece, 0);
        if (r != int(piece)) return -ZET_EFAULT;
        // Gives the EEPROM time to store the piece; it doesn't answer on the bus while it is
        // programming.
        os_sleep(10);
        at += piece;
        bytes += piece;
        left -= piece;
    }
    return 0;
}

int gen2_eeprom_read(zet_board* board, uint32_t offset, void* buffer, uint32_t count)
{
    gen2_board* ext = gen2_of(board);
    if (!ext || !ext->hw || !ext->hw->i2c_access) return -ZET_EINVAL;
    constexpr uint32_t kLength = 12;
    auto* out = static_cast<uint8_t*>(buffer);
    // Bytes outside the first 12 read as 0xFF rather than as an error: offset 8 with count 16
    // fetches 4 bytes and leaves the other 12 at 0xFF.
    memset(out, 0xFF, count);
    if (offset >= kLength) return 0;
    const uint32_t n = count < kLength - offset ? count : kLength - offset;
    const int r = ext->hw->i2c_access(board, GEN2_EEPROM_ADDRESS, offset, out, n, 1);
    return r < 0 ? r : 0;
}

namespace {

// One transfer of `length` bytes (at most `capacity`) into the destination:
// whole pages straight, a tail through the bounce page; then the planar
// 4:2:0 chroma planes moved from their aligned places to the packed ones.
int Transfer(grabber* g, const ioctl_vgaparams* request, uint32_t format, mem_ptr destination, uint64_t length)
{
    zet_board* board = g->board;
    Gen2Io* io = IoOf(board->io);
    // For 10000 bytes, 8192 go straight to the caller and 1808 are left as tail. The engine still
    // sends a full page for the tail, so it lands in the bounce page and cannot run past the end
    // of the caller's buffer.
    const uint32_t dmaLength = uint32_t(length / kPage * kPage);
    const uint32_t tail = uint32_t(length) - dmaLength;
    const uint32_t tailRounded = tail ? kPage : 0;
    dma_buffer* caller = nullptr;
    if (dmaLength) {
        caller = mem_dma(board, destination, dmaLength, OS_DMA_FROM_DEVICE);
        if (!caller) return -ZET_EFAULT;
    }
    // The page count must match the segments gen2_dma_next delivers, since
    // tormel2_dma_fill_sg_table treats a source that ends early as nothing to transfer. Two caller
    // pages and a tail make 3.
    Gen2Source source{{&gen2_dma_proc, (caller ? caller->pages : 0) + (tail ? 1u : 0u)}, caller, io->bounce,
                      tailRounded, 0};
    // The chain needs bus addresses only: mapping a client's range into the
    // kernel would read the whole of it in and write it all back.
    gen2_dma_reset(&source.head);
    int r = gen2_grab_image(g, &source.head, format);
    if (caller) caller->ops->free(caller);
    // The tail is copied just after a complete transfer, and the padding is then taken out of the
    // result: 12288 becomes 10000.
    if (tail && r == int(dmaLength + tailRounded)) {
        const int c = mem_copyout(io->bounce->kaddr, mem_offset(destination, dmaLength), tail);
        r = c < 0 ? c : int(length);
    }
    const uint32_t id = format & ZetFormat_IdMask;
    if (r > 0 && (id == ZetFormat_YV12 || id == ZetFormat_I420)) {
        const uint32_t y = uint32_t(request->crop[2]) * uint32_t(request->crop[3]);
        const uint32_t c = y / 4;
        if (uint64_t(y) + 2ull * c <= uint32_t(r)) {
            // For a crop of 100 by 50, y is 5000 and c is 1250, so the planes arrive at 5024 and
            // 6304 and belong at 5000 and 6250.
            const uint32_t first = (y + 31) & ~31u;
            const uint32_t second = (c + first + 31) & ~31u;
            const auto part = [&](uint32_t from) { return uint32_t(r) - from < c ? uint32_t(r) - from : c; };
            // The first plane has to move before the second: in that example the second one's new
            // place at 6250 still holds the end of the first, which reaches up to 6274.
            MovePlane(io, destination, first, y, part(first));
            if (second < uint32_t(r)) MovePlane(io, destination, second, y + c, part(second));
        }
    }
    return r;
}

} // namespace

int gen2_io_read_image(grabber* g, const ioctl_vgaparams* request, uint32_t format, mem_ptr destination,
                       uint32_t capacity)
{
    zet_board* board = g ? g->board : nullptr;
    gen2_board* ext = gen2_of(board);
    if (!ext || !ext->fpga || !request || !board->io || board->io->type != &kGen2Type) return -ZET_EFAULT;
    const int code = pci_fpga_grab_format(format);
    if (code < 0) return -ZET_EINVAL;
    vgrabber* v = vgrabber_of(g);
    // Done before the readiness check, so that a first call with a new format already switches the
    // board even if it returns -ZET_EAGAIN and the caller has to wait.
    ProgramFormat(ext, v, code);
    tormel2_fpga* f = ext->fpga;
    if (f->table->image_ready && !f->table->image_ready(f, g)) return -ZET_EAGAIN;
    int r = grab_check_gp(request);
    if (r < 0) return r;
    const int64_t bytes = grab_image_size(format, request->crop[2], request->crop[3]);
    if (bytes <= 0) return -ZET_EINVAL;
    // Rounded up to whole pages so that the bounce page isn't needed, then cut to what the caller
    // can hold. An image of 7500 bytes asks for 8192; with a capacity of 7500, the last 3404 go
    // through the bounce page.
    uint64_t length = (uint64_t(bytes) + kPage - 1) / kPage * kPage;
    if (length > capacity) length = capacity;

    // The FPGA sends planar 4:2:0 chroma at 32-byte aligned offsets: when
    // that layout is longer than what the caller can hold, the image is
    // taken whole into the staging buffer, packed there and then copied, so
    // that the end of the second chroma plane is not lost.
    const uint32_t id = format & ZetFormat_IdMask;
    if (id == ZetFormat_YV12 || id == ZetFormat_I420) {
        const uint64_t y = uint64_t(uint32_t(request->crop[2])) * uint32_t(request->crop[3]);
        const uint64_t first = (y + 31) & ~uint64_t(31);
        // End of the second chroma plane as the board sends it. For 100 by 50 that is 6304 + 1250
        // = 7554, so a caller with room for the packed 7500 bytes needs the staging buffer, here
        // 8192 bytes.
        const uint64_t sent = ((y / 4 + first + 31) & ~uint64_t(31)) + y / 4;
        if (sent > length && sent <= 0x7FFFFFFF) {
            Gen2Io* io = IoOf(board->io);
            const uint32_t staged = uint32_t((sent + kPage - 1) / kPage * kPage);
            void* stage = grab_buf_realloc_dma(&io->stage, staged, nullptr);
            if (!stage) return -ZET_ENOMEM;
            r = Transfer(g, request, format, mem_ptr_kernel(stage), staged);
            if (r < 0) return r;
            // Transfer has already packed the planes in the staging buffer, so cutting its result
            // to the caller's length drops padding, not picture data.
            const uint32_t n = uint32_t(uint64_t(r) < length ? uint64_t(r) : length);
            const int c = mem_copyout(stage, destination, n);
            return c < 0 ? c : int(n);
        }
    }
    return Transfer(g, request, format, destination, length);
}
