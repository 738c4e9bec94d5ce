// The Quensa board (0x3A00, also met as 0x4000): hardware table and hooks,
// the FPGA application with its event registers and the VDMA sequencer
// (program load, scatter-gather list in sequencer memory, run, continue,
// halt), the VGA front-end, and the board descriptor.
#include <cstring>

#include "common/driver/analogchip.h"
#include "common/driver/fpga.h"
#include "common/driver/pci/gn4124_boards.h"
#include "common/driver/pci/grabber_pci.h"
#include "common/driver/zet_errno.h"
#include "platform/kern/kern.h"

// The sequencer program, loaded by quensa_fpga_init to words 0 to 72 of sequencer memory. The load
// loop and the position of vdma_data both rely on the length 73.
const uint32_t vdma_code[73] = {
    0x2000004A, 0xA2000059, 0x2000004B, 0xA2000052, 0x20000056, 0x24000053, 0x1F220011, 0x21000049, 0x10000010,
    0x20000056, 0x25000049, 0x11000010, 0x20000059, 0x2100004B, 0xA2000059, 0x1A000042, 0x17220007, 0x84000800,
    0x80000800, 0x2000004E, 0xA200004F, 0x2000004C, 0xA2000052, 0x20000056, 0x24000054, 0x15000024, 0x21000049,
    0x10000023, 0x20000056, 0x25000049, 0x11000023, 0x20000059, 0x21000057, 0xA2000059, 0x1A00002E, 0x1D00001A,
    0x20000050, 0x1800002E, 0x21000049, 0xA2000050, 0x2000004F, 0x42000000, 0xF2000002, 0x2100004D, 0xA200004F,
    0x1A000017, 0x2000004D, 0xA2000052, 0x20000056, 0x24000055, 0x17210037, 0x17210037, 0x17210037, 0x17210037,
    0x1A000042, 0x21000049, 0x10000041, 0x20000056, 0x25000049, 0x11000041, 0x20000059, 0x21000058, 0xA2000059,
    0x84000200, 0x1A000042, 0x1A000032, 0x2000004A, 0xA2000052, 0x84000003, 0x1F010045, 0x20000059, 0x10000042,
    0x1A000013};

// The program's initial data, placed right behind it in words 73 to 90. Changing the length of
// either table means changing the literal counts in quensa_fpga_init as well.
const uint32_t vdma_data[18] = {0xFFFFFFFF, 0, 1, 2, 3, 0x5A, 0, 0, 0x28C, 0, 0x100, 0x80, 0x80, 0x1C80, 2, 4, 0, 0};

namespace {

// Listed in the order in which SetFifoEvents sets them; quensa_vdma_start clears them from the
// last to the first.
constexpr uint32_t kFifoPipeline[3] = {0x2000, 0x1000, 0x200};
// Bounds each wait on a register by a number of reads, not by time, so a device that stops
// answering can't hang the driver.
constexpr uint32_t kPolls = 1000;

quensa_fpga* Quensa(void* f) { return static_cast<quensa_fpga*>(f); }
os_pci_bar* Bar0(quensa_fpga* f) { return gn4124_ext(f->board)->bar0; }
uint32_t Readl(quensa_fpga* f, uint32_t offset) { return os_pci_readl(Bar0(f), offset); }
// PCI writes are posted, so the read back makes sure the value has reached the device before the
// caller goes on. Code that writes many words uses os_pci_writel directly and reads once at the
// end.
void Writel(quensa_fpga* f, uint32_t offset, uint32_t value)
{
    os_pci_writel(Bar0(f), offset, value);
    (void)os_pci_readl(Bar0(f), offset);
}

// Sets the events one by one, each confirmed before the next, which keeps the order of the table.
void SetFifoEvents(quensa_fpga* f)
{
    for (uint32_t e : kFifoPipeline) quensa_vdma_set_event(f, e);
}

}  // namespace

// Sequencer memory is addressed in 32-bit words: index 73 lies 292 bytes after its start.
uint32_t quensa_word(quensa_fpga* f, uint32_t index) { return Readl(f, QUENSA_SEQ_MEMORY + 4 * index); }
void quensa_word_set(quensa_fpga* f, uint32_t index, uint32_t value) { Writel(f, QUENSA_SEQ_MEMORY + 4 * index, value); }

// ---------------------------------------------------------------------------
// Events and the sequencer

uint32_t quensa_vdma_get_event(quensa_fpga* f) { return Readl(f, QUENSA_EVENT_STATE); }

// Waits until each bit of the mask reads as set; for 0x3000 one of the two is not enough. It also
// returns after 1000 reads without success, and the caller isn't told.
void quensa_vdma_set_event(quensa_fpga* f, uint32_t mask)
{
    os_pci_writel(Bar0(f), QUENSA_EVENT_SET, mask);
    for (uint32_t i = 0; i < kPolls; i++)
        if ((Readl(f, QUENSA_EVENT_STATE) & mask) == mask) return;
}

// The counterpart of quensa_vdma_set_event: all bits of the mask must read as 0 before the wait
// ends, under the same silent limit.
void quensa_vdma_clear_event(quensa_fpga* f, uint32_t mask)
{
    os_pci_writel(Bar0(f), QUENSA_EVENT_CLEAR, mask);
    for (uint32_t i = 0; i < kPolls; i++)
        if (!(Readl(f, QUENSA_EVENT_STATE) & mask)) return;
}

void quensa_vdma_halt(quensa_fpga* f)
{
    // Bit 0 clear means the sequencer isn't running, so there is nothing to halt and no write is
    // made.
    if (!(Readl(f, QUENSA_SEQ_CTRL) & 1)) return;
    // Writes bit 1 without bit 0, then waits for bit 1 to drop.
    os_pci_writel(Bar0(f), QUENSA_SEQ_CTRL, 2);
    for (uint32_t i = 0; i < kPolls; i++)
        if (!(Readl(f, QUENSA_SEQ_CTRL) & 2)) return;
}

// Returns 1 once the low two control bits read exactly 01, or 0 if that doesn't happen within 1000
// reads.
int quensa_vdma_resume(quensa_fpga* f)
{
    os_pci_writel(Bar0(f), QUENSA_SEQ_CTRL, 1);
    for (uint32_t i = 0; i < kPolls; i++)
        if ((Readl(f, QUENSA_SEQ_CTRL) & 3) == 1) return 1;
    return 0;
}

// Runs the sequencer step by step and returns how many steps it took. A step counts if bit 1 was
// read as set at least once; with steps = 4 and no such reading on the third, the result is 2.
int quensa_vdma_exec(quensa_fpga* f, uint32_t steps)
{
    for (uint32_t n = 0; n < steps; n++) {
        os_pci_writel(Bar0(f), QUENSA_SEQ_CTRL, 3);
        bool dropped = false;
        bool seen = false;
        for (uint32_t i = 0; i < kPolls && !dropped; i++) {
            const bool busy = (Readl(f, QUENSA_SEQ_CTRL) & 2) != 0;
            seen |= busy;
            dropped = !busy;
        }
        // Bit 1 was already clear at the first read, so this step doesn't count and no further one
        // is tried.
        if (!seen) return int(n);
    }
    return int(steps);
}

// ---------------------------------------------------------------------------
// Application

void* quensa_fpga_create(zet_board* board)
{
    auto* f = static_cast<quensa_fpga*>(zetcom_malloc(sizeof(quensa_fpga)));
    if (!f) return nullptr;
    f->ops = &fpga_quensa;
    f->board = board;
    // The most scatter-gather entries that quensa_vdma_fill_sg_table writes in one go.
    f->max_entries = QUENSA_SG_MAX;
    return f;
}

void quensa_fpga_delete(void* fpga) { zetcom_free(fpga); }

int quensa_fpga_preinit(void* fpga)
{
    quensa_fpga* f = Quensa(fpga);
    const uint16_t devctl = gn4124_readw(f->board, GN4124_PCIE_DEVCTL);
    // In the PCI Express Device Control register bits 5 to 7 hold the maximum payload and bits 12
    // to 14 the maximum read request, each coded as 128 bytes shifted left by the value.
    const uint32_t p = (devctl >> 5) & 7, r = (devctl >> 12) & 7;
    // Both sizes are stored in 32-bit words, the read request from bit 10 up and the payload in
    // the low ten bits. With p = 1 (256 bytes) and r = 2 (512 bytes) the register gets 0x20000 |
    // 0x40 = 0x20040. Code 5, 4096 bytes, no longer fits its field and becomes 0.
    os_pci_writel(Bar0(f), 0x34, ((0x8000u << r) & 0xFFC00) | ((32u << p) & 0x3FF));
    // Written with a read back so that the 5 microseconds begin once the device has the value, not
    // while the write is still on its way.
    Writel(f, 0x04, 0x1D);
    os_udelay(5);
    Writel(f, 0x04, 0x805);
    Writel(f, 0x00, 2);
    Writel(f, 0x38, 0xFFFFFFFF);
    os_pci_writel(Bar0(f), 0x00, 0);
    return 0;
}

// Brings the application from any earlier state to idle: events cleared, program and data loaded,
// sequencer halted, FIFO events set. quensa_vdma_start expects the program to be in memory
// already.
int quensa_fpga_init(void* fpga)
{
    quensa_fpga* f = Quensa(fpga);
    const gn4124_hw* hw = gn4124_ext(f->board)->hw;
    quensa_vdma_clear_event(f, 0xFFFF);
    // The board's own bits are added to the fixed 0x3A01. quensa_hw has 0 in both application
    // words, so here the register gets 0x3A01 alone and no extra event is set.
    os_pci_writel(Bar0(f), 0x14, uint32_t(hw->app_word[0]) | 0x3A01);
    if (hw->app_word[1]) quensa_vdma_set_event(f, hw->app_word[1]);
    // These are plain posted writes; the single control register read after the second loop pushes
    // all 91 words out before the halt.
    for (uint32_t i = 0; i < 73; i++) os_pci_writel(Bar0(f), QUENSA_SEQ_MEMORY + 4 * i, vdma_code[i]);
    for (uint32_t i = 0; i < 18; i++) os_pci_writel(Bar0(f), QUENSA_SEQ_MEMORY + 4 * (73 + i), vdma_data[i]);
    (void)Readl(f, QUENSA_SEQ_CTRL);
    quensa_vdma_halt(f);
    SetFifoEvents(f);
    return 0;
}

void quensa_fpga_deinit(void* fpga)
{
    quensa_fpga* f = Quensa(fpga);
    // A dead board's registers are left alone, since stopping would read and write them.
    if (!(board_status(f->board) & ZET_BOARD_DEAD)) quensa_vdma_stop(f);
}

int quensa_fpga_readb(void* fpga, uint32_t reg)
{
    // The FPGA's byte registers are reached over the bridge's I2C bus, unlike the sequencer and
    // event registers, which are mapped in BAR 0.
    return gn4124_i2c_readb(Quensa(fpga)->board, GN4124_FPGA_I2C_ADDRESS, reg);
}
int quensa_fpga_read(void* fpga, uint32_t reg, void* buffer, uint32_t count)
{
    return gn4124_i2c_read(Quensa(fpga)->board, GN4124_FPGA_I2C_ADDRESS, reg, buffer, count);
}
int quensa_fpga_writeb(void* fpga, uint32_t reg, uint8_t value)
{
    return gn4124_i2c_writeb(Quensa(fpga)->board, GN4124_FPGA_I2C_ADDRESS, reg, value);
}
int quensa_fpga_write(void* fpga, uint32_t reg, const void* buffer, uint32_t count)
{
    return gn4124_i2c_write(Quensa(fpga)->board, GN4124_FPGA_I2C_ADDRESS, reg, buffer, count);
}

// Three formats are captured as 0x100; the others pass through as their low 16 bits, so 0x0A00
// gives 0x100 and 0x00010018 gives 0x0018.
uint32_t quensa_fpga_format_map(void*, uint32_t format)
{
    const uint32_t id = format & 0xFFFF;
    return id == 0x200 || id == 0xA00 || id == 0xC00 ? 0x100 : id;
}

int quensa_fpga_image_dma_setup(void* fpga, vgrabber* g, uint32_t)
{
    // A sequencer that is still running belongs to an unfinished transfer, so a new image is
    // refused until it stops.
    if (Readl(Quensa(fpga), QUENSA_SEQ_CTRL) & 1) return -ZET_EIO;
    gn4124_vgrabber_of(g)->format_set = 0;
    return 0;
}

// Writes the next part of the transfer into sequencer memory, three words per segment, and reports
// the entries and bytes it took. If it ends at max_entries, the bytes reported are fewer than the
// whole transfer.
void quensa_vdma_fill_sg_table(void* fpga, gn4124_dma_source* source, gn4124_sg_out* out)
{
    quensa_fpga* f = Quensa(fpga);
    *out = {0, 0};
    // With an error pending nothing is written and the caller gets 0 entries and 0 bytes;
    // quensa_vdma_stop clears the word.
    if (quensa_word(f, QUENSA_WORD_ERROR)) return;
    dma_buffer* walk = gn4124_dma_buffer(source);
    uint32_t n = 0;
    dma_sg_entry seg{};
    // The limit is tested before next is called, so a full table doesn't take a segment from the
    // walk that it has no room to store.
    while (n < f->max_entries && walk->ops->next(walk, &seg)) {
        const uint32_t w = QUENSA_SG_FIRST + 3 * n;
        os_pci_writel(Bar0(f), QUENSA_SEQ_MEMORY + 4 * w, uint32_t(seg.bus));
        os_pci_writel(Bar0(f), QUENSA_SEQ_MEMORY + 4 * (w + 1), uint32_t(seg.bus >> 32));
        // Only the low 12 bits of the length are kept. A 4096-byte segment therefore stores
        // 0x10000, with a length field of 0, while out->bytes still grows by 4096.
        os_pci_writel(Bar0(f), QUENSA_SEQ_MEMORY + 4 * (w + 2), (seg.length & 0xFFF) | 0x10000);
        n++;
        out->bytes += seg.length;
    }
    out->entries = int32_t(n);
    // Start and count are written last and with a read back, which also pushes out the entries
    // posted before them.
    quensa_word_set(f, QUENSA_WORD_SG_START, QUENSA_SG_FIRST);
    quensa_word_set(f, QUENSA_WORD_SG_COUNT, n);
}

// Starts the program on the list that quensa_vdma_fill_sg_table left in memory. The events are put
// in their starting state first, because the sequencer may act on them as soon as it runs.
int quensa_vdma_start(void* fpga)
{
    quensa_fpga* f = Quensa(fpga);
    for (int i = 2; i >= 0; i--) quensa_vdma_clear_event(f, kFifoPipeline[i]);
    Writel(f, 0x20, 0);
    quensa_vdma_clear_event(f, QUENSA_EVENT_CONTINUE);
    (void)gn4124_readl(f->board, GN4124_GPIO_INT_STATUS);
    // The interrupt is unmasked before the run bit is written, so even a very short transfer finds
    // it open.
    gn4124_writel(f->board, GN4124_GPIO_INT_MASK_CLR, 1);
    Writel(f, QUENSA_SEQ_CTRL, 1);
    return 1;
}

// Clears the source in the FPGA, then waits for the bridge's status bit to follow. Returning
// earlier could let the same interrupt be seen again.
void quensa_vdma_int_ack(void* fpga)
{
    quensa_fpga* f = Quensa(fpga);
    quensa_vdma_clear_event(f, QUENSA_EVENT_IRQ);
    for (uint32_t i = 0; i < kPolls; i++)
        if (!(gn4124_readl(f->board, GN4124_GPIO_INT_STATUS) & 1)) return;
}

// Only clears the event and waits for that to show; the control register is not written, so the
// sequencer is not restarted.
void quensa_vdma_continue(void* fpga) { quensa_vdma_clear_event(Quensa(fpga), QUENSA_EVENT_CONTINUE); }

// An error takes precedence over the running state: an odd error word gives 4 and another nonzero
// one 2, so 3 gives 4. Without an error the result is 1 while the control register and the busy
// word are both nonzero, else 0.
int quensa_vdma_status(void* fpga)
{
    quensa_fpga* f = Quensa(fpga);
    const uint32_t error = quensa_word(f, QUENSA_WORD_ERROR);
    if (error) return (error & 1) ? 4 : 2;
    return Readl(f, QUENSA_SEQ_CTRL) && quensa_word(f, QUENSA_WORD_BUSY) ? 1 : 0;
}

// The interrupt is masked first so that stopping doesn't raise one. Resetting the error word after
// the halt lets quensa_vdma_fill_sg_table work again, and the interrupt event is cleared last,
// when the sequencer can no longer set it.
void quensa_vdma_stop(void* fpga)
{
    quensa_fpga* f = Quensa(fpga);
    gn4124_writel(f->board, GN4124_GPIO_INT_MASK_SET, 1);
    SetFifoEvents(f);
    quensa_vdma_halt(f);
    quensa_word_set(f, QUENSA_WORD_ERROR, 0);
    quensa_vdma_clear_event(f, QUENSA_EVENT_IRQ);
}

// ---------------------------------------------------------------------------
// Hardware hooks and construction

void quensa_hw_set_edid_bridge_enabled(zet_board* board, int on)
{
    const int v = gn4124_i2c_readb(board, GN4124_FPGA_I2C_ADDRESS, 0xC5);
    // Nothing is written if the read failed or bit 2 already has the wanted state, which spares an
    // I2C write on repeated calls.
    if (v < 0 || bool(v & 4) == bool(on)) return;
    // The other bits are kept: 0x41 becomes 0x45 when switched on, and 0x45 goes back to 0x41 when
    // switched off.
    gn4124_i2c_writeb(board, GN4124_FPGA_I2C_ADDRESS, 0xC5, uint8_t(on ? v | 4 : v & ~4));
}

// Opens or closes the EDID bridge around an access to 0x53 or 0x54, the two EDID addresses of the
// VGA entry. Other addresses need no switching, and the address is returned unchanged.
uint32_t quensa_enable_i2c_addr(zet_board* board, uint32_t address, int on)
{
    if (address == 0x53 || address == 0x54) quensa_hw_set_edid_bridge_enabled(board, on);
    return address;
}

void quensa_free_ext(void* extension) { zetcom_free(extension); }

// The extension carries its own free function, so whoever releases it needs no knowledge of how it
// was allocated.
void* quensa_alloc_ext()
{
    auto* e = static_cast<gn4124_board*>(zetcom_malloc(sizeof(gn4124_board)));
    if (!e) return nullptr;
    memset(e, 0, sizeof *e);
    e->free = quensa_free_ext;
    return e;
}

namespace {
// Gets the address of the innermost head but frees the whole gn4124_vgrabber, so v must stay its
// first member and head the first member of v.
void GrabberFree(grabber* g) { zetcom_free(g); }
}  // namespace

// Allocates the larger GN4124 grabber and hands out the vgrabber inside it;
// quensa_fpga_image_dma_setup gets back to the outer object with gn4124_vgrabber_of.
vgrabber* quensa_grabber_alloc(const pci_vgrabber_entry*)
{
    auto* g = static_cast<gn4124_vgrabber*>(zetcom_malloc(sizeof(gn4124_vgrabber)));
    if (!g) return nullptr;
    memset(static_cast<void*>(g), 0, sizeof *g);
    g->v.head.free = GrabberFree;
    return &g->v;
}

adc* quensa_create_adc(vgrabber* g, const uint32_t* params)
{
    if (!params) return adc_ISL98001_create_default(g);
    // The first front-end parameter is the chip's I2C address, 0x4C in the VGA entry, the same one
    // the default creator uses.
    adc_io* io = adc_ISL98001_io_create(g->head.board, analogchip_chip_data[ANALOGCHIP_ISL9800X], params[0]);
    return io ? adc_ISL9800x_create_default(g, io) : nullptr;
}

// ---------------------------------------------------------------------------
// Tables

const uint8_t quensa_eeprom_init[56] = {
    0x08, 0xF8, 0x3C, 0xF0, 0x09, 0x08, 0x08, 0xF8, 0x3C, 0xF0, 0x01, 0x00,
    0x00, 0xF0, 0x55, 0x55, 0x00, 0x3A,  // PCI identity 0x3A005555
    0x6C, 0xF0, 0x00, 0x00, 0x00, 0x00, 0x5C, 0xF0, 0x02, 0x80, 0x00, 0x00, 0x60, 0xF0, 0x4F, 0x58, 0x00, 0x00,
    0x04, 0xF0, 0x47, 0x01, 0x00, 0x00, 0x50, 0xF8, 0x28, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x00, 0x50, 0x02, 0x00,
    0xFF, 0xFF};

// Filled by position, so the values must follow the member order of gn4124_hw. The EEPROM length
// comes from sizeof and stays right when the table changes.
const gn4124_hw quensa_hw = {"quensa",
                             100000,
                             7,
                             180000000,
                             0,
                             0,
                             0,
                             0,
                             {0, 0},
                             quensa_eeprom_init,
                             sizeof quensa_eeprom_init,
                             nullptr,
                             quensa_hw_set_edid_bridge_enabled,
                             quensa_enable_i2c_addr};

// Filled by position like quensa_hw; a null marks an operation this board doesn't provide. The
// halt, resume, exec and event functions are not in the table and are called by name.
const gn4124_fpga_ops fpga_quensa = {8,
                                     0x6000,
                                     3,
                                     quensa_fpga_create,
                                     quensa_fpga_delete,
                                     quensa_fpga_preinit,
                                     quensa_fpga_init,
                                     quensa_fpga_deinit,
                                     quensa_fpga_readb,
                                     quensa_fpga_read,
                                     quensa_fpga_writeb,
                                     quensa_fpga_write,
                                     quensa_fpga_format_map,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     quensa_fpga_image_dma_setup,
                                     nullptr,
                                     quensa_vdma_fill_sg_table,
                                     quensa_vdma_start,
                                     quensa_vdma_int_ack,
                                     nullptr,
                                     quensa_vdma_continue,
                                     quensa_vdma_stop,
                                     quensa_vdma_status,
                                     nullptr,
                                     nullptr};

namespace {

// Travels through the descriptor's untyped family pointer, so the compiler can't check that
// gn4124_board_init gets the type it reads.
const gn4124_family kQuensaFamily = {quensa_alloc_ext, &fpga_quensa, &quensa_hw};
grab_protocol* Protocol(vgrabber* g) { return gn4124_protocol(g); }

// No select function is needed, as the board has just this one input and shares nothing between
// inputs.
const pci_vgrabber_entry kVga = {"",       "VGA",           {0x4C, 0, 0, 1920, 1200}, {0x54, 0x53}, 100,
                                 quensa_grabber_alloc, Protocol, quensa_create_adc, nullptr, {0, 0}};
const pci_vgrabber_entry* const kVideo[] = {&kVga};

}  // namespace

// With one video entry and no audio, the whole board depends on the VGA input: if BuildVideo
// fails, pci_board_init finds no grabber and returns -ZET_EFAULT.
const pci_board_desc quensa_board = {"quensa", kVideo,           1, nullptr, 0, &fpga_firmware_quensa, gn4124_io_create,
                                     gn4124_board_init, &gn4124_board_type, &kQuensaFamily};
