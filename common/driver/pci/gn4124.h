// The GN4124 PCI Express bridge of the first-generation boards: its board
// type (bring-up, reset, shutdown, interrupts, register windows), its GPIO
// block, two-wire master, FPGA configuration loader and boot EEPROM, the
// grab I/O type "GN4124" with the scatter-gather image and audio transfer,
// and the two tables a board family fills in (the FPGA application and the
// hardware table). The family rows live in gn4124_boards.h.
//
// All board work here runs on the board's gate; the interrupt handler and
// the deferred handler share the pending transfer with gn4124_do_grab under
// the board's spin lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/driver/agrabber.h"
#include "common/driver/dma_memory.h"
#include "common/driver/grab_io.h"
#include "common/driver/mem_ptr.h"
#include "common/driver/pci/grabber_pci.h"
#include "common/driver/vgrabber.h"

struct grab_protocol;

// ---------------------------------------------------------------------------
// Bridge registers (BAR4 byte offsets)

enum : uint32_t {
    GN4124_REVISION = 0x008,      // 8-bit; 0 is refused
    GN4124_PCIE_DEVCTL = 0x060,   // 16-bit PCI Express device control
    GN4124_SYS_CFG = 0x800,
    GN4124_REG_804 = 0x804,
    GN4124_CLK_CSR = 0x808,
    GN4124_REG_810 = 0x810,
    GN4124_INT_STAT = 0x814,      // bit 15: the FPGA's interrupt through a GPIO
    GN4124_INT_CFG0 = 0x820,      // routing of line 0; 0x824..0x83C the other seven
    GN4124_TWI_CTRL = 0x900,      // 16-bit
    GN4124_TWI_STATUS = 0x904,    // 16-bit; bit 8 bus active
    GN4124_TWI_ADDRESS = 0x908,   // 16-bit; writing starts a transfer
    GN4124_TWI_DATA = 0x90C,
    GN4124_TWI_IRT_STATUS = 0x910,  // 16-bit; bit 0 complete, bit 2 no acknowledge
    GN4124_TWI_SIZE = 0x914,      // 8-bit
    GN4124_TWI_TIMEOUT = 0x91C,   // 16-bit
    GN4124_GPIO_BYPASS = 0xA00,
    GN4124_GPIO_DIR = 0xA04,
    GN4124_GPIO_OE = 0xA08,
    GN4124_GPIO_OUT = 0xA0C,
    GN4124_GPIO_IN = 0xA10,
    GN4124_GPIO_INT_MASK_CLR = 0xA18,
    GN4124_GPIO_INT_MASK_SET = 0xA1C,
    GN4124_GPIO_INT_STATUS = 0xA20,  // read to acknowledge
    GN4124_GPIO_INT_TYPE = 0xA24,
    GN4124_GPIO_INT_VALUE = 0xA28,
    GN4124_FCL_CTRL = 0xB00,      // 16-bit; 0x40 reset
    GN4124_FCL_STATUS = 0xB04,    // 16-bit; bit 3 SPRI_DONE, bit 5 SPRI_STATUS
    GN4124_FCL_IODATA_OUT = 0xB0C,  // bit 0 clock, bit 1 data, bit 2 program (high = released)
    GN4124_FCL_EN = 0xB10,
    GN4124_FCL_TIMER_CTRL = 0xB14,
    GN4124_FCL_TIMER_0 = 0xB18,
    GN4124_FCL_CLK_DIV = 0xB1C,
    GN4124_FCL_IRQ = 0xB20,       // 16-bit; bit 2 error, bit 3 done
    GN4124_FCL_TIMER_1 = 0xB24,
    GN4124_FCL_TIMER2_0 = 0xB2C,
    GN4124_FCL_TIMER2_1 = 0xB30,
    GN4124_FCL_FIFO = 0xE00,
};

inline constexpr uint16_t GN4124_FCL_SPRI_DONE = 0x08;
inline constexpr uint16_t GN4124_FCL_SPRI_STATUS = 0x20;
inline constexpr uint8_t GN4124_EEPROM_ADDRESS = 0x56;
inline constexpr uint32_t GN4124_EEPROM_SIZE = 256;
inline constexpr int16_t GN4124_EEPROM_USER_END = 216;  // the reserved tail starts here
inline constexpr uint8_t GN4124_FPGA_I2C_ADDRESS = 0x60;

// Boot EEPROM record tags.
enum : uint16_t {
    GN4124_TAG_PCI_ID = 0xF000,
    GN4124_TAG_SERIAL = 0xF06C,
    GN4124_TAG_END = 0xFFFF,
};

// ---------------------------------------------------------------------------
// The family's tables

// Segments handed to an FPGA application's fill_sg_table.
struct gn4124_dma_source;
struct gn4124_sg_out {
    int32_t entries;  // written; <= 0 nothing left
    uint32_t bytes;   // mapped by this call
};

// The FPGA application of a first-generation board. The first word of every
// application object points at its table.
struct gn4124_fpga_ops {
    uint32_t align;      // image DMA length alignment, bytes
    uint32_t bar0_size;
    uint32_t irq_flags;  // bit 0 GPIO interrupt type, bit 1 its value
    void* (*create)(zet_board* board);
    void (*destroy)(void* fpga);
    int (*preinit)(void* fpga);
    int (*init)(void* fpga);
    void (*deinit)(void* fpga);
    int (*readb)(void* fpga, uint32_t reg);
    int (*read)(void* fpga, uint32_t reg, void* buffer, uint32_t count);
    int (*writeb)(void* fpga, uint32_t reg, uint8_t value);
    int (*write)(void* fpga, uint32_t reg, const void* buffer, uint32_t count);
    uint32_t (*format_map)(void* fpga, uint32_t format);
    void (*audio_reset)(void* fpga, agrabber* a);
    int (*image_ready)(void* fpga, vgrabber* g);
    int (*audio_pages_ready)(void* fpga, agrabber* a);
    grab_waiter* (*image_wait)(void* fpga, vgrabber* g);
    grab_waiter* (*audio_wait)(void* fpga, agrabber* a);
    int (*image_dma_setup)(void* fpga, vgrabber* g, uint32_t format);
    int (*audio_dma_setup)(void* fpga, agrabber* a);
    void (*fill_sg_table)(void* fpga, gn4124_dma_source* source, gn4124_sg_out* out);
    int (*dma_start)(void* fpga);
    void (*int_ack)(void* fpga);
    int (*int_dpc)(void* fpga);
    void (*dma_continue)(void* fpga);
    void (*dma_stop)(void* fpga);
    int (*dma_status)(void* fpga);  // 0 complete, 1 running, 2 error, 3 or 4 failed
    int (*irq_mask_get)(void* fpga, uint32_t* mask);
    int (*irq_mask_set)(void* fpga, uint32_t mask);
};

// The hardware table of a first-generation board.
struct gn4124_hw {
    const char* name;
    uint32_t i2c_hz;
    uint16_t clk_cfg;
    uint32_t max_transfer_speed;  // bytes per second
    uint16_t gpio_dir, gpio_oe, gpio_out, gpio_out_final;
    uint16_t app_word[2];         // the FPGA application's two words
    const uint8_t* eeprom_init;   // factory image of the EEPROM record list
    uint32_t eeprom_init_size;
    int (*hw_init)(zet_board* board);
    void (*set_edid_bridge_enabled)(zet_board* board, int on);
    uint32_t (*enable_i2c_addr)(zet_board* board, uint32_t address, int on);
};

// The family words of a first-generation board descriptor.
struct gn4124_family {
    void* (*alloc_ext)();
    const gn4124_fpga_ops* fpga;
    const gn4124_hw* hw;
};

// The bridge state of a board (zet_board::ext).
struct gn4124_board {
    const gn4124_hw* hw;
    void (*free)(void* extension);
    struct gn4124_grab* pending;  // guarded by the board's spin lock
    void* fpga;                   // the FPGA application object
    os_pci_bar* bar0;
    os_pci_bar* bar4;
    uint16_t twi_div_a;
    uint16_t twi_div_b;
    uint32_t fcl_done;
    int16_t eeprom_user_start;    // 0 until the EEPROM scan
};

// The video grabber of a first-generation board: the flag the image read
// sets after programming a format, and the Tormel board's buffer words.
struct gn4124_vgrabber {
    vgrabber v;
    uint32_t format_set;
    uint32_t buffer_counter;
    uint32_t data_mask;  // 1 VGA/DVI, 2 S-Video; 0 on the Quensa board
    uint32_t ddr[2];     // DDR buffers A and B
};
inline gn4124_vgrabber* gn4124_vgrabber_of(vgrabber* g) { return reinterpret_cast<gn4124_vgrabber*>(g); }

// The audio grabber of a first-generation board: the 16-bit page counter
// of the pages it consumed.
struct gn4124_agrabber {
    agrabber a;
    uint32_t page_counter;  // 16 bits used
};

// ---------------------------------------------------------------------------
// DMA segment source and the transfer

struct gn4124_dma_source {
    const dma_buffer_ops* proc;  // gn4124_dma_proc
    uint32_t count;              // segments
    dma_buffer* buffer;          // the caller's memory
    dma_memory* bounce;
    uint32_t tail;               // bytes fetched through the bounce page
    uint32_t state;              // bit 0 buffer used up, bit 1 bounce yielded
};
extern const dma_buffer_ops gn4124_dma_proc;
int gn4124_dma_map(dma_buffer* source);
void gn4124_dma_reset(dma_buffer* source);
int gn4124_dma_next(dma_buffer* source, dma_sg_entry* entry);
// The segment source as the FPGA applications walk it.
inline dma_buffer* gn4124_dma_buffer(gn4124_dma_source* s) { return reinterpret_cast<dma_buffer*>(s); }

struct gn4124_grab {
    zet_board* board;
    gn4124_dma_source* source;
    uint32_t mapped;
    uint32_t completed;
    uint32_t finished;
    uint32_t timeout_ms;
};

// One transfer: bytes completed, 0 when nothing was mapped, or -errno.
int gn4124_do_grab(zet_board* board, gn4124_dma_source* source, uint32_t timeoutMs);

// ---------------------------------------------------------------------------
// Board type and bring-up

extern const board_type gn4124_board_type;

inline gn4124_board* gn4124_ext(zet_board* board) { return board ? static_cast<gn4124_board*>(board->ext) : nullptr; }
const gn4124_fpga_ops* gn4124_fpga_of(zet_board* board);

// The extension for a board with a first-generation descriptor: BARs mapped
// and the FPGA application made; NULL (nothing kept) on failure.
void* gn4124_board_init(zet_board* board, const pci_board_desc* desc);
void gn4124_free(void* extension);
int gn4124_init_hw(zet_board* board);
void gn4124_deinit_hw(zet_board* board);
os_pci_bar* gn4124_ext_bar(zet_board* board, int index);
int gn4124_irq_filter(zet_board* board);
void gn4124_irq_handler(zet_board* board);
void gn4124_dpc_handler(zet_board* board);
int gn4124_reset(zet_board* board);
int gn4124_irq_mask_get(zet_board* board);
int gn4124_irq_mask_set(zet_board* board, uint32_t mask);
int gn4124_app_layer_init(zet_board* board);
int gn4124_load_fpga(zet_board* board);

// Bridge register access.
uint32_t gn4124_readl(zet_board* board, uint32_t offset);
void gn4124_writel(zet_board* board, uint32_t offset, uint32_t value);  // and read back
uint16_t gn4124_readw(zet_board* board, uint32_t offset);
void gn4124_writew(zet_board* board, uint32_t offset, uint16_t value);
void gn4124_gpio_set_out(zet_board* board, uint32_t bit, int on);  // writes only on a change
void gn4124_gpio_mask_all(zet_board* board);

// Two-wire master (7-bit addresses; bit 7 is dropped).
int gn4124_i2c_read(zet_board* board, uint32_t addr, uint32_t reg, void* buffer, uint32_t n);
int gn4124_i2c_readb(zet_board* board, uint32_t addr, uint32_t reg);
int gn4124_i2c_write(zet_board* board, uint32_t addr, uint32_t reg, const void* buffer, uint32_t n);
int gn4124_i2c_writeb(zet_board* board, uint32_t addr, uint32_t reg, uint8_t value);
int gn4124_i2c_bus_active(zet_board* board);

// Boot EEPROM at raw offsets, and the scan that finds the user area and the
// serial number.
int gn4124_eeprom_read(zet_board* board, int32_t offset, void* buffer, int32_t n);
int gn4124_eeprom_write(zet_board* board, int32_t offset, const void* buffer, int32_t n);
int gn4124_eeprom_init(zet_board* board);
// The eeprom_access slot body.
int gn4124_eeprom_access(zet_board* board, int16_t offset, int mode, void* buffer, uint32_t n, int read);

// FPGA configuration loader.
int gn4124_fcl_gpio_init(zet_board* board);
int gn4124_fcl_gpio_transfer(zet_board* board, const uint8_t* bytes, uint32_t n);
int gn4124_fcl_gpio_shutdown(zet_board* board);
int gn4124_fcl_fsm_init(zet_board* board, uint32_t mode);
int gn4124_fcl_fsm_transfer(zet_board* board, const uint8_t* bytes, uint32_t n);
int gn4124_fcl_fsm_shutdown(zet_board* board);

// ---------------------------------------------------------------------------
// Grab I/O "GN4124"

extern const grab_io_type gn4124_io_type;
grab_io* gn4124_io_create(zet_board* board);
void gn4124_io_delete(grab_io* io);

// The frame protocol of every first-generation video grabber.
grab_protocol* gn4124_protocol(vgrabber* g);
uint32_t gn4124_protocol_map_fn(grabber* g, const ioctl_vgaparams* request);

// One image into the memory the reference names (on the gate): bytes, or
// -errno (-ZET_EINVAL unknown format, -ZET_EAGAIN no image yet, -ZET_EFAULT
// memory not mappable).
int gn4124_io_read_image(vgrabber* g, const ioctl_vgaparams* request, uint32_t format, mem_ptr memory,
                         uint32_t capacity);
// Audio pages into the DMA buffer: bytes, 0 when none are ready, or -errno.
int gn4124_grab_audio(agrabber* a, dma_buffer* pages);
// The image and tail lengths of an image of `bytes` bytes limited to
// `capacity` with the application's alignment: *length the bytes delivered,
// *dma those moved straight, *tail the bounce page's share (aligned).
void gn4124_image_lengths(uint64_t bytes, uint32_t capacity, uint32_t align, uint32_t* length, uint32_t* dma,
                          uint32_t* tail);
// Moves the chroma planes of a 4:2:0 planar image from the FPGA's
// 8-byte-aligned places to their packed ones, through the scratch buffer.
void gn4124_planar_fixup(grab_io* io, mem_ptr memory, uint32_t width, uint32_t height, int32_t result);

// The audio grabber's 16-bit page counter, kept by the bridge.
uint16_t gn4124_audio_counter(const agrabber* a);
void gn4124_audio_counter_set(agrabber* a, uint16_t value);
