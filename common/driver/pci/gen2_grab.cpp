// Capture DMA of the second-generation board: the FPGA application
// (DDR buffer choice, waiters on one-shot data interrupts, descriptor
// chains, engine control) and the transfer driver with its completion
// check for the deferred interrupt handler.
#include "common/driver/pci/gen2_grab.h"

#include <cstring>

#include "common/driver/agrabber.h"
#include "common/driver/dma_memory.h"
#include "common/driver/fpga.h"
#include "common/driver/pci/data_waiters.h"
#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_dbgprint.h"
#include "platform/kern/kern.h"

namespace {

// Moves one image, or a run of audio pages, from the board's own memory into host memory. A grab
// first picks the source address on the board, then gen2_do_grab turns the host buffer into a
// descriptor chain, publishes a record of the transfer, starts the engine and sleeps on the
// board's event. From the interrupt side, tormel2_dma_int_dpc settles pending bits and waiters,
// and gen2_grab_done decides whether the published transfer is over. The object's own lock guards
// the waiters and dma_active; the board's spin lock guards the pending bits, the published record
// and the enable register.
constexpr uint32_t kDescriptorBytes = 32;
constexpr uint32_t kDescriptorsPerPage = 4096 / kDescriptorBytes;

gen2_board* Ext(tormel2_fpga* f) { return gen2_of(f->board); }
uint32_t Rd(tormel2_fpga* f, uint32_t reg) { return os_pci_readl(Ext(f)->bar0, reg); }
void Wr(tormel2_fpga* f, uint32_t reg, uint32_t v) { os_pci_writel(Ext(f)->bar0, reg, v); }

// Enables (or disables) data interrupt bits: the enable register is also
// changed by the interrupt handler, always under the board's spin lock.
void EnableBits(tormel2_fpga* f, uint32_t bits, bool on)
{
    KernSpinLock_Lock(f->board->spin_lock);
    const uint32_t v = Rd(f, GEN2_IRQ_ENABLE);
    Wr(f, GEN2_IRQ_ENABLE, on ? v | bits : v & ~bits);
    KernSpinLock_Unlock(f->board->spin_lock);
}

uint32_t Status(void* f) { return Rd(static_cast<tormel2_fpga*>(f), GEN2_DATA_STATUS); }
void EnableIrq(void* f, uint32_t bits, bool on) { EnableBits(static_cast<tormel2_fpga*>(f), bits, on); }

int Preinit(tormel2_fpga*) { return 0; }
uint32_t FormatMap(uint32_t format) { return (format & 0xFFFF) == 0xC00 ? 0x100 : format; }
void Continue(tormel2_fpga*) {}

// The table is contiguous for the CPU, but its pages have separate bus addresses, so this goes
// through m->bus while Descriptor() simply counts from kaddr. With 128 descriptors to a page, k =
// 130 lies on page 1 at offset 2 * 32 = 64.
uint64_t DescriptorBus(const dma_memory* m, uint32_t k)
{
    return m->bus[k / kDescriptorsPerPage] + uint64_t(k % kDescriptorsPerPage) * kDescriptorBytes;
}
uint32_t* Descriptor(const dma_memory* m, uint32_t k)
{
    return reinterpret_cast<uint32_t*>(m->kaddr + size_t(k) * kDescriptorBytes);
}

} // namespace

// Filled by position, so the order has to follow tormel2_fpga_table. Some slots are tested for
// null before use, but others, such as image_wait and audio_reset, are called directly and must
// stay filled.
const tormel2_fpga_table fpga_tormel2 = {
    4096,
    tormel2_fpga_create,
    tormel2_fpga_delete,
    Preinit,
    FormatMap,
    tormel2_fpga_image_ready,
    tormel2_fpga_image_wait,
    tormel2_fpga_image_dma_setup,
    tormel2_fpga_audio_reset,
    tormel2_fpga_audio_pages_ready,
    tormel2_fpga_audio_wait,
    tormel2_fpga_audio_dma_setup,
    tormel2_dma_fill_sg_table,
    tormel2_dma_start,
    tormel2_dma_int_dpc,
    Continue,
    tormel2_dma_stop,
    tormel2_dma_status,
    tormel2_irq_mask_get,
    tormel2_irq_mask_set,
};

tormel2_fpga* tormel2_fpga_create(zet_board* board)
{
    if (!board) return nullptr;
    auto* f = static_cast<tormel2_fpga*>(zetcom_malloc(sizeof(tormel2_fpga)));
    if (!f) return nullptr;
    memset(static_cast<void*>(f), 0, sizeof *f);
    f->table = &fpga_tormel2;
    f->board = board;
    f->lock = KernSpinLock_Alloc();
    if (!f->lock) {
        zetcom_free(f);
        return nullptr;
    }
    // The waiter list borrows this object's lock and gets f as its context, which Status and
    // EnableIrq cast back. Hence tormel2_check_waiters needs f->lock held.
    f->waiters = {f->lock, nullptr, f, Status, nullptr, EnableIrq};
    return f;
}

void tormel2_fpga_delete(tormel2_fpga* f)
{
    if (!f) return;
    data_waiters_detach(&f->waiters);
    dma_memory_free(f->descriptors);
    KernSpinLock_Free(f->lock);
    zetcom_free(f);
}

int tormel2_fpga_image_ready(tormel2_fpga* f, grabber* g)
{
    return (Rd(f, GEN2_DATA_STATUS) & gen2_vgrabber_of(g)->words.data_mask) ? 1 : 0;
}

grab_waiter* tormel2_fpga_wait_for(tormel2_fpga* f, uint32_t dataMask, uint32_t irqMask)
{
    return f ? data_waiter_create(&f->waiters, f->board, dataMask, irqMask) : nullptr;
}

uint32_t tormel2_check_waiters(tormel2_fpga* f, int collect, data_waiter_signals& s)
{
    return data_waiters_check(&f->waiters, collect != 0, s);
}

grab_waiter* tormel2_fpga_image_wait(tormel2_fpga* f, grabber* g)
{
    const gen2_video_words& words = gen2_vgrabber_of(g)->words;
    return tormel2_fpga_wait_for(f, words.data_mask, words.irq_mask);
}

int tormel2_fpga_dma_status(tormel2_fpga* f)
{
    // Error wins over busy, and busy over done, when several bits are set: 0x12 is an error and 3
    // is still busy.
    const uint32_t s = Rd(f, GEN2_DMA_STATE);
    return (s & 0x10) ? TORMEL2_DMA_ERROR : (s & 2) ? TORMEL2_DMA_BUSY : (s & 1) ? TORMEL2_DMA_DONE : TORMEL2_DMA_IDLE;
}

int tormel2_dma_status(tormel2_fpga* f)
{
    switch (tormel2_fpga_dma_status(f)) {
    case TORMEL2_DMA_IDLE: case TORMEL2_DMA_DONE: return 0;
    case TORMEL2_DMA_BUSY: return 1;
    default: return 2;
    }
}

int tormel2_fpga_image_dma_setup(tormel2_fpga* f, grabber* g)
{
    const int raw = tormel2_fpga_dma_status(f);
    if (raw == TORMEL2_DMA_BUSY) {
        zetcom_log(2, "tormel2_fpga_dma_idle: DMA state %X, aborting!\n", unsigned(Rd(f, GEN2_DMA_STATE)));
        Wr(f, GEN2_DMA_CONTROL, GEN2_DMA_STOP);
        return -ZET_EIO;
    }
    gen2_vgrabber* v = gen2_vgrabber_of(g);
    uint32_t address;
    // ProgramFormat() sets format_set when it programs the capture format, and the buffer sequence
    // then restarts: the first grab reads ddr_a, the next (counter 1) ddr_b, the one after
    // (counter 2) ddr_a again.
    if (v->format_set) {
        v->format_set = 0;
        v->buffer_counter = 0;
        address = v->words.ddr_a;
    } else {
        v->buffer_counter++;
        address = (v->buffer_counter & 1) ? v->words.ddr_b : v->words.ddr_a;
    }
    Wr(f, GEN2_DDR_SOURCE, address);
    Wr(f, GEN2_DDR_COMMAND, GEN2_DDR_SEND);
    return 0;
}

// ---------------------------------------------------------------------------
// Audio

namespace {

const gen2_audio_channel* Channel(grabber* g)
{
    const uint32_t index = agrabber_of(g)->source_index;
    return index < GEN2_AUDIO_CHANNELS ? &gen2_audio_channels[index] : nullptr;
}

} // namespace

void tormel2_fpga_audio_reset(tormel2_fpga* f, grabber* g)
{
    const gen2_audio_channel* c = Channel(g);
    if (!c) return;
    Wr(f, c->counter_reg, 0x1000000);
    os_sleep(1);
    Wr(f, c->counter_reg, 0);
}

int tormel2_fpga_audio_pages_ready(tormel2_fpga* f, grabber* g)
{
    const gen2_audio_channel* c = Channel(g);
    if (!c) return -ZET_EINVAL;
    // Both counts are compared modulo 256. Hardware 7 against software 5 gives 2 pages; a hardware
    // count below the software one, as after a wrap from 255 to 0, is reported as a single page.
    const uint32_t h = Rd(f, c->counter_reg) & 0xFF;
    const uint32_t s = *gen2_agrabber_page_counter(g) & 0xFF;
    return h == s ? 0 : h > s ? int(h - s) : 1;
}

grab_waiter* tormel2_fpga_audio_wait(tormel2_fpga* f, grabber* g)
{
    const gen2_audio_channel* c = Channel(g);
    if (!c) return nullptr;
    // The board is told the software count before the waiter is created. The value read back is
    // dropped: the read forces the posted PCI write out to the board.
    Wr(f, c->counter_reg, *gen2_agrabber_page_counter(g) & 0xFF);
    Rd(f, c->counter_reg);
    return tormel2_fpga_wait_for(f, c->data_mask, c->irq_mask);
}

int tormel2_fpga_audio_dma_setup(tormel2_fpga* f, grabber* g)
{
    const gen2_audio_channel* c = Channel(g);
    if (!c) return -ZET_EINVAL;
    if (tormel2_fpga_dma_status(f) == TORMEL2_DMA_BUSY) {
        tormel2_fpga_audio_reset(f, g);
        return -ZET_EIO;
    }
    const uint32_t s = *gen2_agrabber_page_counter(g);
    // The ring is 256 pages of 4096 bytes, and the mask makes the offset wrap: counter 3 gives
    // 0x3000 and counter 256 gives 0 again, relative to ring_base.
    Wr(f, GEN2_DDR_SOURCE, ((s << 12) & 0xFF000) + c->ring_base);
    Wr(f, GEN2_DDR_COMMAND, GEN2_DDR_SEND);
    return 0;
}

int tormel2_dma_fill_sg_table(tormel2_fpga* f, dma_buffer* source, gen2_sg_out* out)
{
    *out = {0, 0};
    const uint32_t n = source ? source->pages : 0;
    if (n == 0) return 0;
    // Rounded up to whole pages: 200 segments take 6400 bytes, so 2 pages. A table that is large
    // enough is reused, and its old contents don't matter because the chain is rebuilt from
    // descriptor 0.
    const uint32_t pages = (uint64_t(n) * kDescriptorBytes + 4095) / 4096;
    if (!f->descriptors || f->descriptors->pages < pages) {
        dma_memory_free(f->descriptors);
        f->descriptors = dma_memory_alloc(f->board, pages ? pages : 1, OS_DMA_TO_DEVICE);
        if (!f->descriptors) return 0;
    }
    gen2_sg_out done{0, 0};
    for (uint32_t k = 0; k < n; k++) {
        dma_sg_entry e{};
        if (!source->ops->next(source, &e)) {
            // A source that runs dry leaves a chain without its end over
            // stale descriptors: report nothing to transfer.
            *out = {0, 0};
            return 0;
        }
        uint32_t* d = Descriptor(f->descriptors, k);
        const bool last = k + 1 == n;
        // Links are bus addresses because the engine follows them, not the CPU. The last
        // descriptor gets link 0 and carries GEN2_DMA_END.
        const uint64_t next = last ? 0 : DescriptorBus(f->descriptors, k + 1);
        const uint32_t words[8] = {0,
                                   0,
                                   uint32_t(e.bus >> 32),
                                   uint32_t(e.bus),
                                   uint32_t(next >> 32),
                                   uint32_t(next),
                                   e.length,
                                   GEN2_DMA_CONTROL_WORD | (last ? GEN2_DMA_END : 0)};
        memcpy(d, words, sizeof words);
        done.entries++;
        done.bytes += e.length;
    }
    *out = done;
    return 1;
}

int tormel2_dma_start(tormel2_fpga* f)
{
    // The engine is stopped before new values go in. dma_active is raised ahead of the descriptor
    // writes, since a completion that follows them at once must find the flag set in order to
    // clear it.
    Wr(f, GEN2_DMA_CONTROL, GEN2_DMA_STOP);
    KernSpinLock_Lock(f->lock);
    f->dma_active = 1;
    KernSpinLock_Unlock(f->lock);
    const uint32_t* d = Descriptor(f->descriptors, 0);
    for (uint32_t i = 0; i < 8; i++) Wr(f, GEN2_DMA_DESC + 4 * i, d[i]);
    return 1;
}

int tormel2_dma_int_dpc(tormel2_fpga* f)
{
    gen2_board* ext = Ext(f);
    zet_board* board = f->board;
    KernSpinLock_Lock(board->spin_lock);
    // Taking and clearing the bits in one locked step keeps an interrupt that arrives later for
    // the next run instead of losing it.
    const uint32_t bits = ext->pending_irq;
    ext->pending_irq = 0;
    KernSpinLock_Unlock(board->spin_lock);
    data_waiter_signals s;
    uint32_t again = 0;
    KernSpinLock_Lock(f->lock);
    if (bits & 0x80000000u) f->dma_active = 0;
    if (bits & ext->irq_mask_union) again = tormel2_check_waiters(f, 1, s);
    KernSpinLock_Unlock(f->lock);
    // Waiters are signalled once the lock is released. Data interrupts are one-shot, so the bits
    // of waiters still on the list are switched on again afterwards.
    data_waiters_signal(s);
    if (again) EnableBits(f, again, true);
    return (bits & 0x80000000u) ? 1 : 0;
}

void tormel2_dma_stop(tormel2_fpga* f)
{
    if (tormel2_fpga_dma_status(f) == TORMEL2_DMA_BUSY) Wr(f, GEN2_DMA_CONTROL, GEN2_DMA_STOP);
    data_waiter_signals s;
    KernSpinLock_Lock(f->lock);
    if (f->dma_active) {
        f->dma_active = 0;
        tormel2_check_waiters(f, 0, s);
    }
    KernSpinLock_Unlock(f->lock);
    data_waiters_signal(s);
}

int tormel2_irq_mask_get(tormel2_fpga* f, uint32_t* mask)
{
    KernSpinLock_Lock(f->lock);
    const bool active = f->dma_active != 0;
    if (!active && mask) *mask = Rd(f, GEN2_IRQ_ENABLE) & 3;
    KernSpinLock_Unlock(f->lock);
    return active ? -ZET_EBUSY : 0;
}

int tormel2_irq_mask_set(tormel2_fpga* f, uint32_t mask)
{
    KernSpinLock_Lock(f->lock);
    const bool active = f->dma_active != 0;
    if (!active) {
        // The order is f->lock outside and the spin lock inside; the reverse order elsewhere could
        // deadlock. The outer lock keeps dma_active steady, the inner one protects the read and
        // write of the register against EnableBits. Bits above 1 survive: 0xD with mask 2 becomes
        // 0xE.
        KernSpinLock_Lock(f->board->spin_lock);
        const uint32_t v = Rd(f, GEN2_IRQ_ENABLE);
        Wr(f, GEN2_IRQ_ENABLE, (v & ~3u) | (mask & 3));
        KernSpinLock_Unlock(f->board->spin_lock);
    }
    KernSpinLock_Unlock(f->lock);
    return active ? -ZET_EBUSY : 0;
}

// ---------------------------------------------------------------------------
// Transfer

int gen2_do_grab(zet_board* board, dma_buffer* source, uint32_t timeoutMs)
{
    gen2_board* ext = gen2_of(board);
    if (!ext || !ext->fpga) return -ZET_EFAULT;
    tormel2_fpga* f = ext->fpga;
    gen2_grab rec{board, source, 0, 0, 0, timeoutMs};
    if (f->table->fill_sg_table) {
        gen2_sg_out out{};
        f->table->fill_sg_table(f, source, &out);
        if (out.entries == 0) return 0;
        rec.mapped = out.bytes;
    }
    os_event_reset(board->event);
    KernSpinLock_Lock(board->spin_lock);
    // rec lives on this stack frame, so each way out below withdraws the pointer under the same
    // lock before returning.
    ext->pending_grab = &rec;
    KernSpinLock_Unlock(board->spin_lock);
    ext->writeb(ext, 0x40, 0xFF);
    // Drops a signal raised since the first reset, so that the wait below doesn't end on something
    // older than this start.
    os_event_reset(board->event);
    if (f->table->dma_start && f->table->dma_start(f) == 0) {
        zetcom_log(2, "Unable to start DMA\n");
        ext->writeb(ext, 0x40, 0);
        KernSpinLock_Lock(board->spin_lock);
        ext->pending_grab = nullptr;
        KernSpinLock_Unlock(board->spin_lock);
        return -ZET_EIO;
    }
    // A timeout isn't returned at once: the engine's state is read first, then the engine is
    // stopped, and that state picks the error.
    int r = os_event_wait(board->event, int32_t(timeoutMs));
    KernSpinLock_Lock(board->spin_lock);
    ext->pending_grab = nullptr;
    const uint32_t finished = rec.finished;
    const uint32_t completed = rec.completed;
    KernSpinLock_Unlock(board->spin_lock);
    if (board_status(board) & ZET_BOARD_DEAD) r = -ZET_ENODEV;
    if (r != 0 && r != -ZET_ETIMEDOUT) {
        zetcom_log(2, "Error while waiting for DMA: %d\n", r);
        ext->writeb(ext, 0x40, 0);
        return r;
    }
    const int status = f->table->dma_status ? f->table->dma_status(f) : 2;
    if (f->table->dma_stop) f->table->dma_stop(f);
    ext->writeb(ext, 0x40, 0);
    // A finished record with the engine at 0 yields the byte count. Without it, an idle engine
    // gives -ZET_ENXIO, while one still running after a timeout, or in error, gives -ZET_EIO.
    if (finished) return status == 0 ? int(completed) : status == 4 ? -ZET_ENXIO : -ZET_EIO;
    return status == 0 || status == 3 ? -ZET_ENXIO : -ZET_EIO;
}

int gen2_grab_done(zet_board* board)
{
    gen2_board* ext = gen2_of(board);
    gen2_grab* rec = ext ? ext->pending_grab : nullptr;
    if (!rec) return 1;
    tormel2_fpga* f = ext->fpga;
    if (!f->table->dma_status) return 1;
    switch (f->table->dma_status(f)) {
    case 0: {
        // What was mapped so far now counts as moved, and the source is asked for more. A used-up
        // source yields no entries, which ends the transfer. For an image of two caller pages plus
        // the bounce page, completed becomes 12288 here.
        rec->completed = rec->mapped;
        gen2_sg_out out{};
        if (f->table->fill_sg_table) f->table->fill_sg_table(f, rec->source, &out);
        if (out.entries == 0) return 1;
        rec->mapped += out.bytes;
        if (f->table->dma_continue) f->table->dma_continue(f);
        return 0;
    }
    case 1: return 0;
    default: return 1;
    }
}

int gen2_grab_image(grabber* g, dma_buffer* source, uint32_t)
{
    zet_board* board = g ? g->board : nullptr;
    gen2_board* ext = gen2_of(board);
    if (!ext || !ext->fpga) return -ZET_EFAULT;
    tormel2_fpga* f = ext->fpga;
    if (!f->table->image_dma_setup) return -ZET_EINVAL;
    const int s = f->table->image_dma_setup(f, g);
    if (s < 0) return s;
    vgrabber* v = vgrabber_of(g);
    v->fpga_format_time = int64_t(os_get_time());
    const int r = gen2_do_grab(board, source, g->grab_timeout);
    // Marks the format as unknown, so that the next read programs it again and the buffer sequence
    // restarts at ddr_a. -ZET_EAGAIN leaves the format standing.
    if (r < 0 && r != -ZET_EAGAIN) v->fpga_format = -1;
    return r;
}

int gen2_grab_audio(grabber* g, dma_buffer* pages)
{
    zet_board* board = g ? g->board : nullptr;
    gen2_board* ext = gen2_of(board);
    if (!ext || !ext->fpga || !pages) return -ZET_EFAULT;
    tormel2_fpga* f = ext->fpga;
    if (!f->table->audio_pages_ready) return -ZET_EINVAL;
    const int ready = f->table->audio_pages_ready(f, g);
    if (ready <= 0) return ready;
    dma_buffer* source = pages;
    dma_buffer* sub = nullptr;
    // With fewer pages ready than the buffer holds, a sub-buffer limits the transfer to them.
    // Otherwise the caller's buffer is rewound and filled whole, and surplus pages stay for a
    // later call.
    if (uint32_t(ready) < pages->pages) {
        sub = dma_subbuf(pages, 0, uint32_t(ready));
        if (!sub) return -ZET_ENOMEM;
        source = sub;
    } else {
        pages->ops->reset(pages);
    }
    if (!f->table->audio_dma_setup) {
        if (sub) sub->ops->free(sub);
        return -ZET_EINVAL;
    }
    int r = f->table->audio_dma_setup(f, g);
    if (r >= 0) {
        r = gen2_do_grab(board, source, 250);
        // The software count moves on by the pages really transferred, modulo 256: 250 plus 32768
        // bytes (8 pages) gives 2. After an error or an empty transfer it stays where it was.
        if (r > 0) {
            uint32_t* counter = gen2_agrabber_page_counter(g);
            *counter = (*counter + uint32_t(r) / 4096) & 0xFF;
        }
    }
    if (sub) sub->ops->free(sub);
    return r;
}
