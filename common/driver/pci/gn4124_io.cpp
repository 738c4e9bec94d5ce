// The grab I/O type "GN4124": its object with the bounce page, the slots that
// reach the FPGA application, the two-wire bus through the board's address
// hook, the EEPROM windows, the configuration loader and the audio path, and
// the frame protocol of the first-generation video grabbers.
#include "common/driver/pci/gn4124_io.h"

#include <cstring>

#include "common/driver/fast_protocol.h"
#include "common/driver/pci/gn4124.h"
#include "common/driver/zet_errno.h"

namespace {

// Relies on head being the first member of gn4124_io, since gn4124_io_create hands out the address
// of head.
gn4124_io* Io(grab_io* io) { return reinterpret_cast<gn4124_io*>(io); }
void* Fpga(grab_io* io) { return io && io->board ? gn4124_ext(io->board)->fpga : nullptr; }
// Can be null, so the slots below test it before they look at a hook.
const gn4124_fpga_ops* Ops(grab_io* io) { return io ? gn4124_fpga_of(io->board) : nullptr; }

uint32_t MaxSpeed(grab_io* io)
{
    gn4124_board* e = gn4124_ext(io->board);
    return e && e->hw ? e->hw->max_transfer_speed : 0;
}
uint32_t MaxSize(grab_io*, const ioctl_vgaparams*) { return 0x7FFFFFFF; }
// A result of 0 means no alignment is known; gn4124_image_lengths treats that as 1.
uint32_t Align(grab_io* io)
{
    const gn4124_fpga_ops* ops = Ops(io);
    return ops ? ops->align : 0;
}

int ResetIo(vgrabber* g, void*) { return gn4124_reset(g->head.board); }
int ImageReset(grabber* g) { return vgrabber_perform_io(ResetIo, vgrabber_of(g), nullptr); }

// The waiter travels back through `out`, because the int result belongs to the I/O path. An
// application without the hook yields a null waiter.
int ImageWaitIo(vgrabber* g, void* out)
{
    const gn4124_fpga_ops* ops = gn4124_fpga_of(g->head.board);
    *static_cast<grab_waiter**>(out) =
        ops && ops->image_wait ? ops->image_wait(gn4124_ext(g->head.board)->fpga, g) : nullptr;
    return 0;
}
grab_waiter* ImageWaitStart(grabber* g)
{
    // Starts as null so that the caller gets no waiter if the I/O path fails before it runs
    // ImageWaitIo.
    grab_waiter* w = nullptr;
    vgrabber_perform_io(ImageWaitIo, vgrabber_of(g), &w);
    return w;
}

// The image read on the grabber's I/O path (the gate entry of the board
// read paths selects the grabber first).
int ReadFn(vgrabber* g, void* request, void* format, void* memory, void* capacity, void*)
{
    // The format, memory and capacity pointers refer to locals of ReadKernel or ReadUser and are
    // valid just for the duration of this call.
    return gn4124_io_read_image(g, static_cast<const ioctl_vgaparams*>(request), *static_cast<uint32_t*>(format),
                                *static_cast<mem_ptr*>(memory), *static_cast<uint32_t*>(capacity));
}
int ReadKernel(grabber* g, const ioctl_vgaparams* request, uint32_t format, void* buffer, uint32_t length)
{
    mem_ptr m = mem_ptr_kernel(buffer);
    // The const_cast merely fits the generic callback signature; ReadFn turns the request back
    // into a const pointer.
    return vgrabber_read_image_locked(ReadFn, vgrabber_of(g), const_cast<ioctl_vgaparams*>(request), &format, &m,
                                      &length, nullptr);
}
// Differs from ReadKernel in tagging the address as user memory, which decides how the later
// copies and the DMA mapping reach it.
int ReadUser(grabber* g, const ioctl_vgaparams* request, uint32_t format, uint64_t buffer, uint32_t length)
{
    mem_ptr m = mem_ptr_user(buffer);
    return vgrabber_read_image_locked(ReadFn, vgrabber_of(g), const_cast<ioctl_vgaparams*>(request), &format, &m,
                                      &length, nullptr);
}

int I2cAccess(grab_io* io, uint32_t address, uint32_t reg, void* buffer, uint32_t length, int read)
{
    zet_board* board = io->board;
    gn4124_board* e = gn4124_ext(board);
    // The hook opens the path to the device and returns the address to use on the bus; boards
    // without a hook use the address unchanged.
    const uint32_t bus = e->hw->enable_i2c_addr ? e->hw->enable_i2c_addr(board, address, 1) : address;
    const int r = read ? gn4124_i2c_read(board, bus, reg, buffer, length)
                       : gn4124_i2c_write(board, bus, reg, buffer, length);
    // Closes the path whether or not the transfer worked. It takes the original address, not the
    // translated one, to match the opening call.
    if (e->hw->enable_i2c_addr) e->hw->enable_i2c_addr(board, address, 0);
    return r;
}

int EepromAccess(grab_io* io, int16_t offset, int mode, void* buffer, uint32_t length, int read)
{
    return gn4124_eeprom_access(io->board, offset, mode, buffer, length, read);
}

int Autoload(grab_io* io) { return gn4124_reset(io->board); }
// Loading a configuration runs in three steps: ProgStart prepares the pins, ProgPkt sends each
// block of data, and ProgEnd shuts the loader down.
int ProgStart(grab_io* io, uint32_t) { return gn4124_fcl_gpio_init(io->board); }
int ProgPkt(grab_io* io, const uint8_t* data, uint32_t units, uint32_t) { return gn4124_fcl_gpio_transfer(io->board, data, units); }
int ProgEnd(grab_io* io) { return gn4124_fcl_gpio_shutdown(io->board); }

int FpgaReadb(grab_io* io, uint32_t reg)
{
    const gn4124_fpga_ops* ops = Ops(io);
    // A register value is not negative, so a missing hook can be told apart by its negative error.
    return ops && ops->readb ? ops->readb(Fpga(io), reg) : -ZET_EINVAL;
}
int FpgaRead(grab_io* io, uint32_t reg, void* buffer, uint32_t length)
{
    const gn4124_fpga_ops* ops = Ops(io);
    // The hook's own result is not passed on; this slot and the two write slots return 0 in either
    // case.
    if (ops && ops->read) ops->read(Fpga(io), reg, buffer, length);
    return 0;
}
int FpgaWriteb(grab_io* io, uint32_t reg, uint8_t value)
{
    const gn4124_fpga_ops* ops = Ops(io);
    if (ops && ops->writeb) ops->writeb(Fpga(io), reg, value);
    return 0;
}
int FpgaWrite(grab_io* io, uint32_t reg, const void* buffer, uint32_t length)
{
    const gn4124_fpga_ops* ops = Ops(io);
    if (ops && ops->write) ops->write(Fpga(io), reg, buffer, length);
    return 0;
}

int AudioResetIo(agrabber* a, void*)
{
    const gn4124_fpga_ops* ops = gn4124_fpga_of(a->head.board);
    if (ops && ops->audio_reset) ops->audio_reset(gn4124_ext(a->head.board)->fpga, a);
    // The software page count restarts together with the FPGA's audio state. It is cleared even
    // when the application has no reset hook.
    gn4124_audio_counter_set(a, 0);
    return 0;
}
int AudioReset(grabber* g, int) { return agrabber_perform_io(AudioResetIo, agrabber_of(g), nullptr); }

int AudioPagesIo(agrabber* a, void*)
{
    const gn4124_fpga_ops* ops = gn4124_fpga_of(a->head.board);
    // A positive result is the number of pages that gn4124_grab_audio may take; 0 means none yet.
    return ops && ops->audio_pages_ready ? ops->audio_pages_ready(gn4124_ext(a->head.board)->fpga, a) : -ZET_EINVAL;
}
int AudioPagesReady(grabber* g) { return agrabber_perform_io(AudioPagesIo, agrabber_of(g), nullptr); }

int AudioWaitIo(agrabber* a, void* out)
{
    const gn4124_fpga_ops* ops = gn4124_fpga_of(a->head.board);
    *static_cast<grab_waiter**>(out) =
        ops && ops->audio_wait ? ops->audio_wait(gn4124_ext(a->head.board)->fpga, a) : nullptr;
    return 0;
}
grab_waiter* AudioWaitStart(grabber* g)
{
    grab_waiter* w = nullptr;
    agrabber_perform_io(AudioWaitIo, agrabber_of(g), &w);
    return w;
}

// The page buffer passes through the untyped argument of agrabber_perform_io and gets its type
// back here.
int ReadAudioIo(agrabber* a, void* pages) { return gn4124_grab_audio(a, static_cast<dma_buffer*>(pages)); }
int ReadAudio(grabber* g, dma_buffer* pages) { return agrabber_perform_io(ReadAudioIo, agrabber_of(g), pages); }

}  // namespace

// The initialisers are positional, so their order must follow the fields of grab_io_type; a null
// entry marks a slot this type does not provide.
const grab_io_type gn4124_io_type = {
    "GN4124",     2,          3,          gn4124_io_delete, nullptr,     nullptr,        MaxSpeed,
    MaxSize,      Align,      ImageReset, ImageWaitStart,   nullptr,     ReadKernel,     ReadUser,
    I2cAccess,    EepromAccess, Autoload, ProgStart,        ProgPkt,     ProgEnd,        FpgaReadb,
    FpgaRead,     FpgaWriteb, FpgaWrite,  nullptr,          nullptr,     nullptr,        nullptr,
    nullptr,      AudioReset, AudioPagesReady, AudioWaitStart, ReadAudio};

grab_io* gn4124_io_create(zet_board* board)
{
    auto* io = static_cast<gn4124_io*>(zetcom_malloc(sizeof(gn4124_io)));
    if (!io) return nullptr;
    // Zeroing leaves scratch, its size and the staging buffer empty. They are allocated by the
    // first image that needs them, and gn4124_io_delete can release them unused.
    memset(io, 0, sizeof *io);
    io->head.type = &gn4124_io_type;
    io->head.board = board;
    // The one-page bounce buffer is allocated up front, so a read with an unaligned tail needs no
    // allocation for it. Without it creation fails and the object is freed.
    io->bounce = dma_memory_alloc(board, 1, OS_DMA_FROM_DEVICE);
    if (!io->bounce) {
        zetcom_free(io);
        return nullptr;
    }
    return &io->head;
}

// Accepts null. The buffers go before the object that holds their pointers, and no transfer may
// still be using the bounce page.
void gn4124_io_delete(grab_io* io)
{
    gn4124_io* o = Io(io);
    if (!o) return;
    dma_memory_free(o->bounce);
    zetcom_free(o->scratch);
    grab_buf_free(&o->stage);
    zetcom_free(o);
}

// ---------------------------------------------------------------------------
// Frame protocol

uint32_t gn4124_protocol_map_fn(grabber* g, const ioctl_vgaparams* request)
{
    const gn4124_fpga_ops* ops = g ? gn4124_fpga_of(g->board) : nullptr;
    // The application's own mapping comes first; otherwise the low 16 bits of the format are used,
    // so 0x12340005 becomes 5.
    if (ops && ops->format_map) return ops->format_map(gn4124_ext(g->board)->fpga, request->format);
    return request->format & 0xFFFF;
}

// The mapping is handed over as a callback, so the generic fast protocol needs no knowledge of the
// FPGA application.
grab_protocol* gn4124_protocol(vgrabber* g) { return grab_protocol_fast(&g->head, gn4124_protocol_map_fn); }
