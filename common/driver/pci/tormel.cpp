// The Tormel boards (0x3B00 and 0x3B10): hardware table and hooks, the FPGA
// application with its register map, DDR buffer alternation, audio rings,
// the descriptor chain in host memory and the data waiters, the VGA/DVI
// front-end switch, and the board descriptors.
#include <cstring>
#include <new>

#include "common/driver/acodec_chips.h"
#include "common/driver/adc_switch.h"
#include "common/driver/analogchip.h"
#include "common/driver/fpga.h"
#include "common/driver/pci/gn4124_boards.h"
#include "common/driver/pci/grabber_pci.h"
#include "common/driver/tvp5150.h"
#include "common/driver/zet_errno.h"
#include "common/shared/zetcom_dbgprint.h"
#include "platform/kern/kern.h"

namespace {

tormel_fpga* Tormel(void* f) { return static_cast<tormel_fpga*>(f); }
os_pci_bar* Bar0(tormel_fpga* f) { return gn4124_ext(f->board)->bar0; }

uint32_t Readl(tormel_fpga* f, uint32_t offset) { return os_pci_readl(Bar0(f), offset); }
// PCI writes may be posted, so the same offset is read back. By the time Writel returns, the value
// has reached the board, and a following sleep, unlock or register access can count on it.
void Writel(tormel_fpga* f, uint32_t offset, uint32_t value)
{
    os_pci_writel(Bar0(f), offset, value);
    (void)os_pci_readl(Bar0(f), offset);
}

}  // namespace

// ---------------------------------------------------------------------------
// Data waiters

namespace {

uint32_t Status(void* f) { return tormel_reg_read(static_cast<tormel_fpga*>(f), TORMEL_REG_STATUS); }
// The data interrupt comes through GPIO interrupt 0 of the bridge.
void Arm(void* f) { gn4124_writel(static_cast<tormel_fpga*>(f)->board, GN4124_GPIO_INT_MASK_CLR, 1); }

}  // namespace

// Adds a waiter for the status bits in mask to the list that tormel_check_waiters walks. The masks
// in use are 1 and 2 for the image grabbers and 1 << (2 + channel) for audio.
grab_waiter* tormel_fpga_wait_for(tormel_fpga* f, uint32_t mask)
{
    return data_waiter_create(&f->waiters, f->board, mask, DATA_WAITER_NO_IRQ);
}

// Call with f->lock held, since the waiter list is built on that same lock. Woken waiters are
// collected in s, and the caller passes s to data_waiters_signal after unlocking.
void tormel_check_waiters(tormel_fpga* f, data_waiter_signals& s)
{
    if (Status(f)) data_waiters_check(&f->waiters, false, s);
}

// ---------------------------------------------------------------------------
// Registers

uint32_t tormel_reg_read(tormel_fpga* f, uint32_t reg) { return Readl(f, TORMEL_REG_BASE + 4 * reg); }
// Registers are numbered as 32-bit words: register 0x100 lies at byte offset 0x400 from
// TORMEL_REG_BASE.
void tormel_reg_write(tormel_fpga* f, uint32_t reg, uint32_t value) { Writel(f, TORMEL_REG_BASE + 4 * reg, value); }

// Register numbers are split at 256. Those below go through the bridge's I2C to the FPGA, where a
// failure comes back negative; those from 256 up are read through BAR 0 and give just the low
// byte, so 0 to 255.
int tormel_fpga_readb(void* fpga, uint32_t reg)
{
    tormel_fpga* f = Tormel(fpga);
    if (reg < 256) return gn4124_i2c_readb(f->board, GN4124_FPGA_I2C_ADDRESS, reg);
    return int(tormel_reg_read(f, reg) & 0xFF);
}

// The path is chosen from the first register alone, so a run must not straddle 256. On the memory
// path each byte of the buffer comes from a 32-bit register of its own, not from four packed
// bytes.
int tormel_fpga_read(void* fpga, uint32_t reg, void* buffer, uint32_t count)
{
    tormel_fpga* f = Tormel(fpga);
    if (reg < 256) return gn4124_i2c_read(f->board, GN4124_FPGA_I2C_ADDRESS, reg, buffer, count);
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < count; i++) out[i] = uint8_t(tormel_reg_read(f, reg + i));
    return 0;
}

int tormel_fpga_writeb(void* fpga, uint32_t reg, uint8_t value)
{
    tormel_fpga* f = Tormel(fpga);
    if (reg < 256) return gn4124_i2c_writeb(f->board, GN4124_FPGA_I2C_ADDRESS, reg, value);
    // The byte is widened to 32 bits, so the upper 24 bits of the register are written as zero.
    tormel_reg_write(f, reg, value);
    return 0;
}

int tormel_fpga_write(void* fpga, uint32_t reg, const void* buffer, uint32_t count)
{
    tormel_fpga* f = Tormel(fpga);
    if (reg < 256) return gn4124_i2c_write(f->board, GN4124_FPGA_I2C_ADDRESS, reg, buffer, count);
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; i < count; i++) tormel_reg_write(f, reg + i, in[i]);
    return 0;
}

// ---------------------------------------------------------------------------
// Life cycle

void* tormel_fpga_create(zet_board* board)
{
    auto* f = static_cast<tormel_fpga*>(zetcom_malloc(sizeof(tormel_fpga)));
    if (!f) return nullptr;
    // Later code relies on these zeros: a null descriptors pointer makes tormel_dma_fill_sg_table
    // allocate, and dma_active 0 means no transfer is running.
    memset(f, 0, sizeof *f);
    f->ops = &fpga_tormel;
    f->board = board;
    f->lock = KernSpinLock_Alloc();
    if (!f->lock) {
        zetcom_free(f);
        return nullptr;
    }
    // The waiter list shares f->lock with the DMA code and gets f back as the argument of Status
    // and Arm.
    f->waiters = {f->lock, nullptr, f, Status, Arm, nullptr};
    return f;
}

void tormel_fpga_delete(void* fpga)
{
    tormel_fpga* f = Tormel(fpga);
    if (!f) return;
    // Masks the data interrupt before the state behind it goes away. A board marked dead is not
    // touched.
    if (!(board_status(f->board) & ZET_BOARD_DEAD)) gn4124_writel(f->board, GN4124_GPIO_INT_MASK_SET, 1);
    // Must come before the lock is freed, because the waiter list uses f->lock.
    data_waiters_detach(&f->waiters);
    dma_memory_free(f->descriptors);
    KernSpinLock_Free(f->lock);
    zetcom_free(f);
}

namespace {

// Polls bit 0 of register 0xF4 over I2C until it is set or 50 units of os_get_time have passed.
// The register is read before the deadline is tested, so there is at least one attempt, and a
// failed read counts as not ready.
bool DdrReady(tormel_fpga* f)
{
    const int64_t deadline = int64_t(os_get_time()) + 50;
    for (;;) {
        const int v = gn4124_i2c_readb(f->board, GN4124_FPGA_I2C_ADDRESS, 0xF4);
        if (v >= 0 && (v & 1)) return true;
        if (int64_t(os_get_time()) >= deadline) return false;
        os_sleep(1);
    }
}

}  // namespace

int tormel_fpga_preinit(void* fpga)
{
    tormel_fpga* f = Tormel(fpga);
    if (DdrReady(f)) return 0;
    // The first wait failed, so bit 0 is pulsed to 1 and back to 0 and the memory gets a second
    // full wait. In the worst case the call therefore takes two timeouts, and it sleeps.
    gn4124_i2c_writeb(f->board, GN4124_FPGA_I2C_ADDRESS, 0xF4, 1);
    gn4124_i2c_writeb(f->board, GN4124_FPGA_I2C_ADDRESS, 0xF4, 0);
    return DdrReady(f) ? 0 : -ZET_EIO;
}

uint32_t tormel_fpga_format_map(void*, uint32_t format)
{
    // Only the low 16 bits select the format, and 0xC00 shares the code of 0x100: 0x20C00 and
    // 0x20100 both give 0x100.
    const uint32_t id = format & 0xFFFF;
    return id == 0xC00 ? 0x100 : id;
}

// ---------------------------------------------------------------------------
// Images

int tormel_fpga_dma_idle(tormel_fpga* f)
{
    const uint32_t s = Readl(f, TORMEL_DMA_STATE);
    // State 2 is the running one, see tormel_dma_status. State 4 counts as idle here although it
    // is reported separately there.
    return s == 0 || s == 1 || s == 4;
}

int tormel_fpga_image_ready(void* fpga, vgrabber* g)
{
    return (tormel_reg_read(Tormel(fpga), TORMEL_REG_STATUS) & gn4124_vgrabber_of(g)->data_mask) != 0;
}

grab_waiter* tormel_fpga_image_wait(void* fpga, vgrabber* g)
{
    return tormel_fpga_wait_for(Tormel(fpga), gn4124_vgrabber_of(g)->data_mask);
}

int tormel_fpga_image_dma_setup(void* fpga, vgrabber* g, uint32_t)
{
    tormel_fpga* f = Tormel(fpga);
    if (!tormel_fpga_dma_idle(f)) {
        zetcom_log(3, "tormel_fpga_dma_idle: DMA state %X, aborting!\n", Readl(f, TORMEL_DMA_STATE));
        // Command 2 aborts the engine, as in tormel_dma_stop. The call still fails, and
        // buffer_counter and format_set stay as they were, so a later attempt picks the same
        // buffer.
        Writel(f, TORMEL_DMA_CMD, 2);
        return -ZET_EIO;
    }
    gn4124_vgrabber* t = gn4124_vgrabber_of(g);
    uint32_t which = 0;
    // A new format restarts the alternation at buffer A. The calls then use counter 0 for A, 1 for
    // B, 2 for A and so on; for the VGA/DVI grabber that is 0, 0x2000000, 0.
    if (t->format_set) {
        t->format_set = 0;
        t->buffer_counter = 0;
    } else {
        t->buffer_counter++;
        which = t->buffer_counter & 1;
    }
    // The address has to be in place before the transfer request. tormel_dma_start then polls the
    // same TORMEL_REG_XFER until bit 31 reports the data as ready.
    tormel_reg_write(f, TORMEL_REG_DDR_ADDR, t->ddr[which]);
    tormel_reg_write(f, TORMEL_REG_XFER, 4);
    return 0;
}

// ---------------------------------------------------------------------------
// Audio

namespace {
// The channel number picks three things: the register after TORMEL_REG_AUDIO, the status bit 2 +
// channel, and the 1 MB ring at channel << 20.
uint32_t Channel(agrabber* a) { return a->source_index; }
}  // namespace

int tormel_fpga_audio_pages_ready(void* fpga, agrabber* a)
{
    tormel_fpga* f = Tormel(fpga);
    const uint32_t h = tormel_reg_read(f, TORMEL_REG_AUDIO + Channel(a)) & 0xFFFF;
    const uint32_t s = gn4124_audio_counter(a);
    // h is the hardware's 16-bit page count and s the grabber's own. If h is below s, as after a
    // wrap of the count, the distance is not worked out and a single page is reported: h = 2 with
    // s = 5 gives 1.
    uint32_t ready = h == s ? 0 : h > s ? h - s : 1;
    // The transfer starts at page s of the channel's ring: it must end at the
    // ring's end, not run on into the next channel's ring.
    const uint32_t left = TORMEL_AUDIO_RING_PAGES - (s % TORMEL_AUDIO_RING_PAGES);
    // With a ring of 256 pages, s = 250 and h = 262 give 12 pages, cut to the 6 left before the
    // end. The rest is picked up by a later call that starts at page 0 of the ring.
    if (ready > left) ready = left;
    return int(ready);
}

int tormel_fpga_audio_dma_setup(void* fpga, agrabber* a)
{
    tormel_fpga* f = Tormel(fpga);
    const uint32_t ch = Channel(a);
    if (!tormel_fpga_dma_idle(f)) {
        // A busy engine makes this path reset the audio channel with the same word as
        // tormel_fpga_audio_reset, where the image path aborts the engine instead.
        tormel_reg_write(f, TORMEL_REG_AUDIO + ch, 0x1000000);
        os_sleep(1);
        return -ZET_EIO;
    }
    const uint32_t s = gn4124_audio_counter(a);
    // The low 8 bits of the page counter select the 4 KB page in the channel's ring. For s = 0x105
    // on channel 1 the result is TORMEL_DDR_AUDIO + 0x105000: page 5 of the second ring. The OR
    // needs bits 12 to 19 of TORMEL_DDR_AUDIO to be clear.
    tormel_reg_write(f, TORMEL_REG_DDR_ADDR, ((s << 12) & 0xFF000) | (TORMEL_DDR_AUDIO + (ch << 20)));
    tormel_reg_write(f, TORMEL_REG_XFER, 4);
    return 0;
}

// Sleeps after the write, so it must not be called with a spin lock held.
void tormel_fpga_audio_reset(void* fpga, agrabber* a)
{
    tormel_reg_write(Tormel(fpga), TORMEL_REG_AUDIO + Channel(a), 0x1000000);
    os_sleep(1);
}

grab_waiter* tormel_fpga_audio_wait(void* fpga, agrabber* a)
{
    tormel_fpga* f = Tormel(fpga);
    // The grabber's own page count is written to the channel's register before the waiter is
    // created.
    tormel_reg_write(f, TORMEL_REG_AUDIO + Channel(a), gn4124_audio_counter(a));
    // Bits 0 and 1 of the status belong to the two image grabbers, so audio channel 0 starts at
    // bit 2.
    return tormel_fpga_wait_for(f, 1u << (2 + Channel(a)));
}

// ---------------------------------------------------------------------------
// Descriptor chain

void tormel_dma_fill_sg_table(void* fpga, gn4124_dma_source* source, gn4124_sg_out* out)
{
    tormel_fpga* f = Tormel(fpga);
    *out = {0, 0};
    const uint32_t n = source->count;
    if (n == 0) return;
    // Segment 0 lives in the FPGA registers, so n segments need n - 1 host descriptors of 32
    // bytes, 128 to a page. 129 segments fit in one page and 130 need two. A single segment still
    // gets one page, though it uses none of it.
    const uint32_t pages = n > 1 ? ((n - 1) * 32 + 4095) / 4096 : 1;
    // The chain memory is kept between transfers and replaced just when it is too small. It must
    // not be in use by the engine at this point.
    if (f->descriptors && f->descriptors->pages < pages) {
        dma_memory_free(f->descriptors);
        f->descriptors = nullptr;
    }
    if (!f->descriptors) f->descriptors = dma_memory_alloc(f->board, pages, OS_DMA_TO_DEVICE);
    // Without chain memory the result stays at zero entries and zero bytes, and the descriptor
    // registers are not written.
    if (!f->descriptors) return;
    dma_memory* mem = f->descriptors;
    dma_buffer* walk = gn4124_dma_buffer(source);
    auto hostAt = [mem](uint32_t i) { return reinterpret_cast<uint32_t*>(mem->kaddr + 32 * i); };
    // The pages need not be adjacent on the bus, so each has its own bus address, while kaddr is
    // used as one continuous range. Descriptor 130 is at bus[1] + 0x40.
    auto busAt = [mem](uint32_t i) { return mem->bus[i / 128] + ((32 * i) & 0xFE0); };

    // The first descriptor and the totals are held locally until every segment has been fetched,
    // so a source that fails halfway leaves neither registers nor totals half updated.
    uint32_t first[8] = {};
    gn4124_sg_out counted{0, 0};
    for (uint32_t i = 0; i < n; i++) {
        dma_sg_entry seg{};
        if (!walk->ops->next(walk, &seg)) {
            // A source that runs dry leaves the engine alone: nothing is
            // described, and the registers keep no stale chain.
            *out = {0, 0};
            return;
        }
        uint32_t* d = i == 0 ? first : hostAt(i - 1);
        memset(d, 0, 32);
        d[1] = uint32_t(seg.bus);
        d[2] = uint32_t(seg.bus >> 32);
        // The length is a fixed 4096 bytes, while the total below adds seg.length. The source
        // therefore has to deliver whole pages for the two to agree.
        d[3] = 0x1000;
        // The last descriptor keeps words 4 to 6 at zero from the memset, which ends the chain. A
        // stale link from an earlier, longer chain cannot survive.
        if (i + 1 < n) {
            const uint64_t next = busAt(i);  // host descriptor i holds segment i + 1
            d[4] = uint32_t(next);
            d[5] = uint32_t(next >> 32);
            d[6] = 1;
        }
        counted.entries++;
        counted.bytes += seg.length;
    }
    KernSpinLock_Lock(f->lock);
    // Seven words are written; word 7 is not used by any descriptor.
    for (uint32_t w = 0; w < 7; w++) Writel(f, TORMEL_DMA_DESC + 4 * w, first[w]);
    KernSpinLock_Unlock(f->lock);
    *out = counted;
}

int tormel_dma_start(void* fpga)
{
    tormel_fpga* f = Tormel(fpga);
    const int64_t deadline = int64_t(os_get_time()) + 50;
    // Waits for the transfer requested by the image or audio setup, so one of those must run
    // first. The loop sleeps and therefore stays outside the lock. On timeout it returns 0 with
    // dma_active still clear and the engine not started.
    while (!(tormel_reg_read(f, TORMEL_REG_XFER) & 0x80000000u)) {
        if (int64_t(os_get_time()) >= deadline) {
            zetcom_log(3, "Timeout waiting for DDR cache to be filled!\n");
            return 0;
        }
        os_sleep(1);
    }
    KernSpinLock_Lock(f->lock);
    // Set before the start command and under the lock, so that tormel_dma_int_dpc cannot meet the
    // completion of a transfer it does not yet know about.
    f->dma_active = 1;
    gn4124_writel(f->board, GN4124_GPIO_INT_MASK_CLR, 1);
    Writel(f, TORMEL_DMA_CMD, 1);
    KernSpinLock_Unlock(f->lock);
    return 1;
}

// Serves both the end of a transfer and the arrival of data. It returns 1 if a transfer was
// finished by this call, and 0 if one is still running or none was active.
int tormel_dma_int_dpc(void* fpga)
{
    tormel_fpga* f = Tormel(fpga);
    data_waiter_signals s;
    KernSpinLock_Lock(f->lock);
    const uint32_t active = f->dma_active;
    // While bit 15 of the GPIO input is low, the active transfer counts as unfinished. Everything
    // is left for a later interrupt, including the waiters.
    if (active && !(gn4124_readl(f->board, GN4124_GPIO_IN) & 0x8000)) {
        KernSpinLock_Unlock(f->lock);
        return 0;
    }
    f->dma_active = 0;
    if (tormel_reg_read(f, TORMEL_REG_CAUSE) & 0x0F) tormel_check_waiters(f, s);
    KernSpinLock_Unlock(f->lock);
    // Signalling happens after the unlock, so woken threads do not run into the lock held here.
    data_waiters_signal(s);
    return active ? 1 : 0;
}

void tormel_dma_continue(void*) {}

void tormel_dma_stop(void* fpga)
{
    tormel_fpga* f = Tormel(fpga);
    // The abort is sent just for a running engine; an idle one gets no command.
    if (Readl(f, TORMEL_DMA_STATE) == 2) Writel(f, TORMEL_DMA_CMD, 2);
    data_waiter_signals s;
    KernSpinLock_Lock(f->lock);
    // The interrupt handler puts off its waiter check while a transfer is active. Stopping ends
    // that transfer here, so the check is made up for; otherwise data that arrived meanwhile could
    // go unnoticed.
    if (f->dma_active) {
        f->dma_active = 0;
        tormel_check_waiters(f, s);
    }
    KernSpinLock_Unlock(f->lock);
    data_waiters_signal(s);
}

// Translates the engine state: 0 and 1 become 0 (idle), 2 becomes 1 (running), 4 becomes 3, and
// everything else becomes 2.
int tormel_dma_status(void* fpga)
{
    switch (Readl(Tormel(fpga), TORMEL_DMA_STATE)) {
    case 0:
    case 1: return 0;
    case 2: return 1;
    case 4: return 3;
    default: return 2;
    }
}

// The mask is bits 16 to 21 of the status register. During a transfer the call returns -ZET_EBUSY
// and leaves *mask unwritten, so callers must check the result first.
int tormel_irq_mask_get(void* fpga, uint32_t* mask)
{
    tormel_fpga* f = Tormel(fpga);
    KernSpinLock_Lock(f->lock);
    int r = 0;
    if (f->dma_active)
        r = -ZET_EBUSY;
    else
        *mask = (tormel_reg_read(f, TORMEL_REG_STATUS) >> 16) & 0x3F;
    KernSpinLock_Unlock(f->lock);
    return r;
}

int tormel_irq_mask_set(void* fpga, uint32_t mask)
{
    tormel_fpga* f = Tormel(fpga);
    KernSpinLock_Lock(f->lock);
    int r = 0;
    if (f->dma_active) {
        r = -ZET_EBUSY;
    } else {
        const uint32_t v = tormel_reg_read(f, TORMEL_REG_STATUS);
        // Replaces the six mask bits and writes the rest back as read: mask 5 sets bits 16 and 18,
        // 0x50000. Bits of mask above the sixth are dropped.
        tormel_reg_write(f, TORMEL_REG_STATUS, (v & ~0x3F0000u) | ((mask & 0x3F) << 16));
    }
    KernSpinLock_Unlock(f->lock);
    return r;
}

// ---------------------------------------------------------------------------
// Hardware hooks

void tormel_hw_set_edid_bridge_enabled(zet_board* board, int on) { gn4124_gpio_set_out(board, 12, on); }

uint32_t tormel_enable_i2c_addr(zet_board* board, uint32_t address, int on)
{
    // These are the two addresses listed in kVgaDvi. The EDID bridge, switched by GPIO 12, is
    // opened or closed for them alone; the address itself is returned unchanged.
    if (address == 0x53 || address == 0x54) tormel_hw_set_edid_bridge_enabled(board, on);
    return address;
}

// Combines GPIO inputs 9 and 8 into a number from 0 to 3, with input 9 as the high bit.
// tormel_SiI7181_get_timings takes 0 as no signal.
int tormel_hw_get_SiI7181_syncs(zet_board* board)
{
    const uint32_t in = gn4124_readl(board, GN4124_GPIO_IN);
    const int in8 = (in >> 8) & 1, in9 = (in >> 9) & 1;
    if (!in9) return in8;
    return in8 ? 3 : 2;
}

namespace {
int HwInit(zet_board*) { return 0; }
}  // namespace

// ---------------------------------------------------------------------------
// Front-ends and input selection

namespace {

// Bit 2 of register 0xC3 routes the VGA/DVI grabber to the DVI receiver.
int SelectPath(adc* input, bool dvi)
{
    zet_board* board = input->io->board;
    const int v = fpga_readb(board, 0xC3);
    // A failed read leaves the register and the remembered format alone, yet still returns 1 like
    // the other paths.
    if (v < 0) return 1;
    const uint8_t now = uint8_t(v);
    // Bit 0 is what tormel_select_video sets, so it is cleared for either path. From 0x07, DVI
    // gives 0x06 and VGA gives 0x02; the other bits are kept.
    const uint8_t want = dvi ? uint8_t((now & ~5) | 4) : uint8_t(now & ~5);
    if ((now & 5) == (dvi ? 4 : 0)) return 1;
    // The format is forgotten only if bit 2 changes. Coming back from the video input to the same
    // path, for example 5 to 4 for DVI, keeps it.
    fpga_writeb(board, 0xC3, want);
    // The other path's format is not the one programmed now.
    if (bool(now & 4) != dvi && input->grabber) input->grabber->fpga_format = -1;
    return 1;
}

}  // namespace

int tormel_adc_select_dvi(adc* input) { return SelectPath(input, true); }
int tormel_adc_select_vga(adc* input) { return SelectPath(input, false); }

int tormel_select_video(vgrabber* g)
{
    const int v = fpga_readb(g->head.board, 0xC3);
    // Bit 2 is left alone, so the VGA or DVI choice survives a spell on the video input. The write
    // is skipped if bit 0 is already set or the read failed.
    if (v >= 0 && !(v & 1)) fpga_writeb(g->head.board, 0xC3, uint8_t(v | 1));
    return 0;
}

int tormel_Si7181_getsyncs(adc_io* io) { return tormel_hw_get_SiI7181_syncs(io->board); }

int tormel_SiI7181_get_timings(adc_io* io, void* record, uint32_t size)
{
    if (!io || !record || size < DVI_TIMINGS_SIZE) return -ZET_EINVAL;
    const int syncs = tormel_hw_get_SiI7181_syncs(io->board);
    auto* rec = static_cast<uint8_t*>(record);
    if (syncs != 0) {
        // Register 0xC7 gets 0 if both sync inputs are high and 2 if just one is.
        fpga_writeb(io->board, 0xC7, syncs == 3 ? 0 : 2);
        SiI7181_io_get_timings(io, rec, size);
        // Stored after the generic reader has been given the record, so that this board's sync
        // value is the one that remains in byte 20.
        rec[20] = uint8_t(syncs);
    } else {
        // With no syncs, register 0x00 is pulsed to 3 and back to 0 and the record is zeroed. The
        // full size is still returned, so a caller recognises the missing signal by the contents,
        // not by the result.
        fpga_writeb(io->board, 0x00, 3);
        fpga_writeb(io->board, 0x00, 0);
        memset(rec, 0, DVI_TIMINGS_SIZE);
    }
    return int(DVI_TIMINGS_SIZE);
}

// Init and parameter setting are the generic SiI7181 routines; timings and syncs are replaced
// because this board reads the syncs from the bridge's GPIO inputs.
const adc_io_type adc_SiI7181_tormel_io = {"SiI7181(tormel)", nullptr, SiI7181_io_init, tormel_SiI7181_get_timings,
                                           SiI7181_io_setparameters, tormel_Si7181_getsyncs, nullptr, {}};

adc* tormel_adc_create_SiI7181(vgrabber* g)
{
    adc_io* io = SiI7181_io_create(g->head.board, analogchip_chip_data[ANALOGCHIP_SII7181], &adc_SiI7181_tormel_io);
    return io ? adc_SiI7181_create(g, io) : nullptr;
}

adc* tormel_create_vgadvi_adc(vgrabber* g, const uint32_t*)
{
    adc* dvi = tormel_adc_create_SiI7181(g);
    if (!dvi) return nullptr;
    adc* vga = adc_ISL98001_create_default(g);
    if (!vga) {
        dvi->free(dvi);
        return nullptr;
    }
    // Pairs each receiver with the hook that routes the FPGA to it, DVI first and VGA second.
    adc* sw = adc_switch_create(g, dvi, tormel_adc_select_dvi, vga, tormel_adc_select_vga, nullptr);
    if (!sw) dvi->free(dvi);
    return sw;
}

adc* tormel_create_video_adc(vgrabber* g, const uint32_t* params)
{
    if (!params) return adc_TVP5150_create_default(g);
    adc_io* io = adc_TVP5150_io_create(g->head.board, analogchip_chip_data[ANALOGCHIP_TVP5150], params[0]);
    return io ? adc_TVP5150_create(g, io) : nullptr;
}

// ---------------------------------------------------------------------------
// Construction pieces

void tormel_free_ext(void* extension) { zetcom_free(extension); }

void* tormel_alloc_ext()
{
    auto* e = static_cast<gn4124_board*>(zetcom_malloc(sizeof(gn4124_board)));
    if (!e) return nullptr;
    memset(e, 0, sizeof *e);
    e->free = tormel_free_ext;
    return e;
}

// Frees through the head pointer, so the head must be at the very start of the block that
// tormel_grabber_alloc obtained.
void tormel_grabber_free_fn(grabber* g) { zetcom_free(g); }

vgrabber* tormel_grabber_alloc(const pci_vgrabber_entry* entry)
{
    auto* g = static_cast<gn4124_vgrabber*>(zetcom_malloc(sizeof(gn4124_vgrabber)));
    if (!g) return nullptr;
    memset(static_cast<void*>(g), 0, sizeof *g);
    g->v.head.free = tormel_grabber_free_fn;
    // The entry's family words: the data mask and buffer A's address; B
    // lies 0x2000000 above A.
    g->data_mask = uint32_t(entry->family[0]);
    // VGA/DVI has mask 1 with buffers at 0 and 0x2000000; video has mask 2 with 0x4000000 and
    // 0x6000000. A new entry needs a free status bit and two addresses clear of these and of the
    // audio rings.
    g->ddr[0] = uint32_t(entry->family[1]);
    g->ddr[1] = uint32_t(entry->family[1]) + 0x2000000;
    return &g->v;
}

namespace {
void AgrabberFree(grabber* g) { zetcom_free(g); }
}  // namespace

agrabber* tormel_agrabber_alloc(const pci_agrabber_entry*)
{
    auto* a = static_cast<gn4124_agrabber*>(zetcom_malloc(sizeof(gn4124_agrabber)));
    if (!a) return nullptr;
    memset(static_cast<void*>(a), 0, sizeof *a);
    a->a.head.free = AgrabberFree;
    return &a->a;
}

// ---------------------------------------------------------------------------
// Tables

const uint8_t tormel_eeprom_init[56] = {
    0x08, 0xF8, 0x3C, 0xF0, 0x09, 0x08,  // 0x808 = 0x0809F03C
    0x08, 0xF8, 0x3C, 0xF0, 0x01, 0x00,  // 0x808 = 0x0001F03C
    0x00, 0xF0, 0x55, 0x55, 0x00, 0x3B,  // PCI identity 0x3B005555
    0x6C, 0xF0, 0x00, 0x00, 0x00, 0x00,  // serial 0
    0x5C, 0xF0, 0x02, 0x80, 0x00, 0x00,
    0x60, 0xF0, 0x4F, 0x58, 0x00, 0x00,
    0x04, 0xF0, 0x47, 0x01, 0x00, 0x00,
    0x50, 0xF8, 0x28, 0x00, 0x00, 0x00,
    0x00, 0xF8, 0x00, 0x50, 0x02, 0x00,
    0xFF, 0xFF};

const gn4124_hw tormel_hw = {"tormel",
                             400000,
                             3,
                             720000000,
                             0x8B10,
                             0x74EE,
                             0x0000,
                             0x64EC,
                             {0x4500, 0x4500},
                             tormel_eeprom_init,
                             sizeof tormel_eeprom_init,
                             HwInit,
                             tormel_hw_set_edid_bridge_enabled,
                             tormel_enable_i2c_addr};

// The entries are positional and must follow the order of gn4124_fpga_ops. Several neighbours have
// the same signature, so a swap would compile without complaint.
const gn4124_fpga_ops fpga_tormel = {4096,
                                     0x90000,
                                     2,
                                     tormel_fpga_create,
                                     tormel_fpga_delete,
                                     tormel_fpga_preinit,
                                     nullptr,
                                     nullptr,
                                     tormel_fpga_readb,
                                     tormel_fpga_read,
                                     tormel_fpga_writeb,
                                     tormel_fpga_write,
                                     tormel_fpga_format_map,
                                     tormel_fpga_audio_reset,
                                     tormel_fpga_image_ready,
                                     tormel_fpga_audio_pages_ready,
                                     tormel_fpga_image_wait,
                                     tormel_fpga_audio_wait,
                                     tormel_fpga_image_dma_setup,
                                     tormel_fpga_audio_dma_setup,
                                     tormel_dma_fill_sg_table,
                                     tormel_dma_start,
                                     nullptr,
                                     tormel_dma_int_dpc,
                                     tormel_dma_continue,
                                     tormel_dma_stop,
                                     tormel_dma_status,
                                     tormel_irq_mask_get,
                                     tormel_irq_mask_set};

acodec* tormel_create_tlv320_codec(agrabber* a)
{
    if (!a) return nullptr;
    return acodec_default_create_locked(&a->head, acodec_io_create_TLV320(a->head.board, 0x18, &ainputs_tlv320),
                                        &ainputs_tlv320, &acodec_tlv320);
}

namespace {

const gn4124_family kTormelFamily = {tormel_alloc_ext, &fpga_tormel, &tormel_hw};

grab_protocol* Protocol(vgrabber* g) { return gn4124_protocol(g); }

acodec* AudioCodec(agrabber* a) { return tormel_create_tlv320_codec(a); }

const pci_vgrabber_entry kSvideo = {"video",
                                    "S-Video/Composite",
                                    {0x5D, 0, 0, 720, 576},
                                    {0, 0},
                                    200,
                                    tormel_grabber_alloc,
                                    Protocol,
                                    tormel_create_video_adc,
                                    tormel_select_video,
                                    {2, 0x4000000}};
// No select hook is needed here: the switch made by tormel_create_vgadvi_adc sets register 0xC3
// through its own two hooks.
const pci_vgrabber_entry kVgaDvi = {"vga",
                                    "VGA/DVI",
                                    {0x4C, 0, 0, 1920, 1200},
                                    {0x54, 0x53},
                                    100,
                                    tormel_grabber_alloc,
                                    Protocol,
                                    tormel_create_vgadvi_adc,
                                    nullptr,
                                    {1, 0}};
const pci_agrabber_entry kAnalog = {"analog", "Analog Audio", 0, tormel_agrabber_alloc, AudioCodec};

const pci_vgrabber_entry* const kBoth[] = {&kSvideo, &kVgaDvi};
const pci_vgrabber_entry* const kVgaOnly[] = {&kVgaDvi};
const pci_agrabber_entry* const kAudio[] = {&kAnalog};

}  // namespace

// The counts 2 and 1 have to match the lengths of kBoth and kAudio.
const pci_board_desc tormel_board = {"tormel", kBoth,           2, kAudio, 1, &fpga_firmware_tormel, gn4124_io_create,
                                     gn4124_board_init, &gn4124_board_type, &kTormelFamily};
// Differs from tormel_board only in its grabber list, which lacks the S-Video/Composite input;
// name, firmware and family are shared.
const pci_board_desc tormel_std_board = {"tormel", kVgaOnly,       1, kAudio, 1, &fpga_firmware_tormel,
                                         gn4124_io_create, gn4124_board_init, &gn4124_board_type, &kTormelFamily};
