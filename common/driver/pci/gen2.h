// The second-generation board (product 0x3D00, "Gen2"): no bridge chip; its
// FPGA holds the PCI Express interface, a DMA engine, DDR frame buffers,
// GPIO lines and a self-loading configuration. This header joins the four
// modules of the family:
//   gen2      board type, family extension, FPGA version check (the switch
//             to the simulated device), bring-up, interrupts, register port,
//             grabber and front-end construction, input selection, property;
//   gen2_i2c  the bit-banged two-wire bus on the GPIO lines and its routing;
//   gen2_io   the grab I/O type "Gen2": EEPROM, registers, image reads;
//   gen2_grab the FPGA application (descriptor chains, waiters, one-shot data
//             interrupts) and the DMA transfer.
// Everything but the interrupt handler runs on the board's gate.
#pragma once

#include <cstdint>

#include "common/driver/adv7611.h"
#include "common/driver/mem_ptr.h"
#include "common/driver/pci/grabber_pci.h"
#include "common/driver/vgrabber.h"

struct agrabber;
struct pci_agrabber_entry;
struct dma_memory;
struct driver_thread;
struct fpga_firmware;
struct tormel2_fpga;
struct gen2_grab;

// BAR0 registers (32-bit).
enum : uint32_t {
    GEN2_VERSION = 0x00,      // bit 31: not the application image; all ones: no answer
    GEN2_IRQ_STATUS = 0x08,   // bit 31 the board interrupts, bit 0 DMA
    GEN2_IRQ_ENABLE = 0x10,   // bit 31 global, bit 0 DMA, bits 9-14 data interrupts
    GEN2_DMA_DESC = 0x2C,     // descriptor 0, words 0-7 (0x2C..0x48)
    GEN2_DMA_CONTROL = 0x48,  // word 7: writing it starts the engine
    GEN2_DMA_STATE = 0x4C,    // bit 0 done, bit 1 busy, bit 4 error
    GEN2_IRQ_ACK = 0x80,
    GEN2_DDR_COMMAND = 0x90,  // 10: send from GEN2_DDR_SOURCE
    GEN2_GPIO_DIR = 0xB0,     // bit set: line released
    GEN2_GPIO_OUT = 0xB4,
    GEN2_GPIO_IN = 0xB8,
    GEN2_DDR_SOURCE = 0xBC,
    GEN2_DATA_STATUS = 0xC4,  // a bit per grabber; bits 19, 20 board options
    GEN2_ICAP = 0xF0,
    GEN2_PORT_ADDRESS = 0x104,  // bit 31: write
    GEN2_PORT_DATA = 0x108,
};

inline constexpr uint32_t GEN2_DMA_STOP = 0x0200000A;
inline constexpr uint32_t GEN2_DMA_CONTROL_WORD = 0x02020000;
inline constexpr uint32_t GEN2_DMA_END = 0x01000000;
inline constexpr uint32_t GEN2_DDR_SEND = 10;
inline constexpr uint32_t GEN2_FPGA_VERSION = 0x02B47B8C;
inline constexpr uint32_t GEN2_OPTION_BALANCED = 1u << 19;  // balanced analog audio input
inline constexpr uint32_t GEN2_OPTION_SVIDEO = 1u << 20;    // S-Video input, line and microphone audio
inline constexpr uint8_t GEN2_EEPROM_ADDRESS = 0x56;
inline constexpr uint8_t GEN2_FPGA_I2C_ADDRESS = 0x60;
// EEPROM bytes below this offset (the board's identity with the serial
// number at 8-11) are written only through raw access.
inline constexpr uint32_t GEN2_EEPROM_USER_START = 16;
// Board capability of the family.
inline constexpr uint32_t GEN2_BOARD_CAP = 0x20000;
// Property: FPGA temperature, raw.
inline constexpr uint32_t GEN2_PROPERTY_TEMPERATURE = 41;

// The hardware table.
struct tormel2_hw {
    const char* name;
    uint32_t gpio[4];  // {direction, output} applied first, then the second pair 10 ms later
    int (*hw_init)(zet_board* board);
    int (*i2c_access)(zet_board* board, uint32_t address, uint32_t reg, void* buffer, uint32_t count, int read);
};
extern const tormel2_hw tormel2_hw_table;

struct gen2_i2c_bus {
    uint32_t sda;
    uint32_t scl;
};
extern const gen2_i2c_bus tormel2_i2c_bus;  // {29, 30}

struct gen2_board;
typedef int (*gen2_readb_fn)(gen2_board* ext, uint32_t reg);
typedef int (*gen2_read_fn)(gen2_board* ext, uint32_t reg, void* buffer, uint32_t count);
typedef int (*gen2_writeb_fn)(gen2_board* ext, uint32_t reg, uint8_t value);
typedef int (*gen2_write_fn)(gen2_board* ext, uint32_t reg, const void* buffer, uint32_t count);

// The family extension (zet_board::ext).
struct gen2_board {
    zet_board* board;
    const tormel2_hw* hw;
    os_pci_bar* bar0;
    dma_memory* dma;  // freed at the end when set
    ADV7611_chip adv[2];
    const fpga_firmware* firmware;
    uint32_t fallback;          // 1: not the application image, or just reprogrammed
    uint32_t expected_version;
    gen2_grab* pending_grab;    // under the board's spin lock
    tormel2_fpga* fpga;
    uint32_t pending_irq;       // under the board's spin lock
    uint32_t options;           // register 0xC4 at build time
    uint32_t data_mask_union;
    uint32_t irq_mask_union;
    gen2_readb_fn readb;
    gen2_read_fn read;
    gen2_writeb_fn writeb;
    gen2_write_fn write;
    driver_thread* upgrade_thread;
    driver_thread* upgrade_worker;  // the running worker's record, as the worker sees it
    uint32_t upgrade_written;
    uint32_t upgrade_flags;
    uint8_t spi_carry[8];  // image bytes not yet a whole flash piece
    uint32_t spi_carry_length;
};

inline gen2_board* gen2_of(const zet_board* board) { return board ? static_cast<gen2_board*>(board->ext) : nullptr; }

// A video grabber of the board with its FPGA words.
struct gen2_video_words {
    uint32_t data_mask;
    uint32_t irq_mask;
    uint32_t ddr_a;
    uint32_t ddr_b;
};
struct gen2_vgrabber {
    vgrabber v;
    gen2_video_words words;
    uint32_t buffer_counter;
    uint32_t format_set;  // a format was just programmed
};
inline gen2_vgrabber* gen2_vgrabber_of(grabber* g) { return reinterpret_cast<gen2_vgrabber*>(g); }

// The FPGA's audio channels (analog, HDMI, SDI), by the audio grabber's
// source index: a ring of 256 pages of 4096 bytes in DDR memory each.
struct gen2_audio_channel {
    uint32_t counter_reg;  // BAR0: low 8 bits pages written; writing gives the pages consumed
    uint32_t data_mask;
    uint32_t irq_mask;
    uint32_t ring_base;
};
inline constexpr uint32_t GEN2_AUDIO_CHANNELS = 3;
inline constexpr uint32_t GEN2_AUDIO_RING_PAGES = 256;
extern const gen2_audio_channel gen2_audio_channels[GEN2_AUDIO_CHANNELS];

// An audio grabber of the board with its 8-bit page counter (pages taken
// from the ring).
struct gen2_agrabber;
agrabber* tormel_gen2_agrabber_alloc(const pci_agrabber_entry* entry);
// The FPGA audio engine's set-up for HDMI and for SDI audio.
struct acodec_fpga_config;
extern const acodec_fpga_config gen2_fpga_config;
extern const acodec_fpga_config gen2_sdi_config;
uint32_t* gen2_agrabber_page_counter(grabber* g);

// ---------------------------------------------------------------------------
// gen2

extern const board_type gen2_board_type;
extern const pci_board_desc gen2_board_desc;

void* gen2_board_init(zet_board* board, const pci_board_desc* desc);
// The version check: 0, or -ZET_EFAULT (no answer, or no simulated I/O).
int gen2_board_probe_fake_io(zet_board* board, gen2_board* ext);
void gen2_icap_disable_watchdog(gen2_board* ext);
int gen2_init_hw(zet_board* board);
void gen2_deinit_hw(zet_board* board);
os_pci_bar* gen2_bar(zet_board* board, int n);
int gen_irq_filter(zet_board* board);
int gen2_irq_handler(zet_board* board);  // 1 when it was the board's
void gen2_dpc_handler(zet_board* board);
void gen2_free(void* extension);
int gen2_board_get_property(zet_board* board, zet_ioctl_property* record);

// FPGA register port and its two-wire stand-ins.
int gen2_io_pci_fpga_readb(gen2_board* ext, uint32_t reg);
int gen2_io_pci_fpga_read(gen2_board* ext, uint32_t reg, void* buffer, uint32_t count);
int gen2_io_pci_fpga_writeb(gen2_board* ext, uint32_t reg, uint8_t value);
int gen2_io_pci_fpga_write(gen2_board* ext, uint32_t reg, const void* buffer, uint32_t count);
int gen2_io_i2c_fpga_readb(gen2_board* ext, uint32_t reg);
int gen2_io_i2c_fpga_read(gen2_board* ext, uint32_t reg, void* buffer, uint32_t count);
int gen2_io_i2c_fpga_writeb(gen2_board* ext, uint32_t reg, uint8_t value);
int gen2_io_i2c_fpga_write(gen2_board* ext, uint32_t reg, const void* buffer, uint32_t count);

// Input selection (FPGA register 0xC3).
int tormel2_gen2_adc_select_dvi(adc* input);
int tormel2_gen2_adc_select_vga(adc* input);
int tormel2_gen2_adc_select_sdi(adc* input);
int tormel_gen2_select_video(vgrabber* g);

// ---------------------------------------------------------------------------
// gen2_i2c

int gen2_gpio_direction_input(gen2_board* ext, uint32_t line);
int gen2_gpio_direction_output(gen2_board* ext, uint32_t line, int value);
void gen2_gpio_set(gen2_board* ext, uint32_t line, int value);
int gen2_gpio_get(gen2_board* ext, uint32_t line);
// Bytes moved, or a negative error; -ZET_EFAULT in fallback.
int gen2_i2c_bus_read(zet_board* board, const gen2_i2c_bus* bus, uint8_t address, uint8_t reg, void* buffer,
                      uint32_t count);
int gen2_i2c_bus_write(zet_board* board, const gen2_i2c_bus* bus, uint8_t address, uint8_t reg, const void* buffer,
                       uint32_t count);
int tormel2_hw_i2c_access(zet_board* board, uint32_t address, uint32_t reg, void* buffer, uint32_t count, int read);

// ---------------------------------------------------------------------------
// gen2_io

grab_io* gen2_io_create(zet_board* board);
void gen2_io_delete(grab_io* io);
int gen2_io_eeprom_access(grab_io* io, int16_t offset, int mode, void* buffer, uint32_t length, int read);
// The EEPROM as 12 bytes (beyond them 0xFF); -ZET_EINVAL without the hook.
int gen2_eeprom_read(zet_board* board, uint32_t offset, void* buffer, uint32_t count);
int gen2_io_read_image(grabber* g, const ioctl_vgaparams* request, uint32_t format, mem_ptr destination,
                       uint32_t capacity);
