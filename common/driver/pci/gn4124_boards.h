// The first-generation board families behind the GN4124 bridge: the Tormel
// boards (0x3B00 with S-Video and VGA/DVI, 0x3B10 with VGA/DVI only) and the
// Quensa board (0x3A00): their hardware tables and hooks, FPGA applications,
// data waiters, front-end creation and input selection, and the board
// descriptors the PCI board assembly looks up.
#pragma once

#include <cstdint>

#include "common/driver/adc.h"
#include "common/driver/pci/data_waiters.h"
#include "common/driver/pci/gn4124.h"

// ---------------------------------------------------------------------------
// Descriptors

extern const pci_board_desc quensa_board;
extern const pci_board_desc tormel_board;
extern const pci_board_desc tormel_std_board;

// Factory boot EEPROM record lists (56 bytes).
extern const uint8_t tormel_eeprom_init[56];
extern const uint8_t quensa_eeprom_init[56];

extern const gn4124_hw tormel_hw;
extern const gn4124_hw quensa_hw;
extern const gn4124_fpga_ops fpga_tormel;
extern const gn4124_fpga_ops fpga_quensa;

// ---------------------------------------------------------------------------
// Tormel

// BAR0 registers (byte offsets) and the 32-bit registers from number 256 on.
enum : uint32_t {
    TORMEL_DMA_CMD = 0x00,    // 1 start the chain, 2 abort
    TORMEL_DMA_STATE = 0x04,  // 0..4
    TORMEL_DMA_DESC = 0x08,   // the first descriptor, words 0..6
    TORMEL_REG_BASE = 0x80000,
    TORMEL_REG_XFER = 256,    // 4 transfer from DDR; bit 31 the DDR cache holds the data
    TORMEL_REG_DDR_ADDR = 257,
    TORMEL_REG_STATUS = 258,  // bit 0 VGA/DVI, 1 S-Video, 2 + n audio; bits 16-21 interrupt mask
    TORMEL_REG_CAUSE = 259,
    TORMEL_REG_AUDIO = 260,   // + channel: page counter
};

inline constexpr uint32_t TORMEL_DDR_AUDIO = 0x7E00000;
inline constexpr uint32_t TORMEL_AUDIO_RING_PAGES = 256;


struct tormel_fpga {
    const gn4124_fpga_ops* ops;  // fpga_tormel
    zet_board* board;
    KernSpinLock* lock;
    dma_memory* descriptors;  // descriptors 2 to n of the chain
    data_waiter_list waiters;
    uint32_t dma_active;
};

void* tormel_fpga_create(zet_board* board);
void tormel_fpga_delete(void* fpga);
int tormel_fpga_preinit(void* fpga);
int tormel_fpga_readb(void* fpga, uint32_t reg);
int tormel_fpga_read(void* fpga, uint32_t reg, void* buffer, uint32_t count);
int tormel_fpga_writeb(void* fpga, uint32_t reg, uint8_t value);
int tormel_fpga_write(void* fpga, uint32_t reg, const void* buffer, uint32_t count);
uint32_t tormel_fpga_format_map(void* fpga, uint32_t format);
void tormel_fpga_audio_reset(void* fpga, agrabber* a);
int tormel_fpga_image_ready(void* fpga, vgrabber* g);
int tormel_fpga_audio_pages_ready(void* fpga, agrabber* a);
grab_waiter* tormel_fpga_image_wait(void* fpga, vgrabber* g);
grab_waiter* tormel_fpga_audio_wait(void* fpga, agrabber* a);
int tormel_fpga_image_dma_setup(void* fpga, vgrabber* g, uint32_t format);
int tormel_fpga_audio_dma_setup(void* fpga, agrabber* a);
void tormel_dma_fill_sg_table(void* fpga, gn4124_dma_source* source, gn4124_sg_out* out);
int tormel_dma_start(void* fpga);
int tormel_dma_int_dpc(void* fpga);
void tormel_dma_continue(void* fpga);
void tormel_dma_stop(void* fpga);
int tormel_dma_status(void* fpga);
int tormel_irq_mask_get(void* fpga, uint32_t* mask);
int tormel_irq_mask_set(void* fpga, uint32_t mask);
grab_waiter* tormel_fpga_wait_for(tormel_fpga* fpga, uint32_t mask);
// With the lock held: takes the waiters whose data has come off the list
// into `s`, signalled once the lock is given up.
void tormel_check_waiters(tormel_fpga* fpga, data_waiter_signals& s);
int tormel_fpga_dma_idle(tormel_fpga* fpga);
// 32-bit registers from number 256 on (written ones are read back).
uint32_t tormel_reg_read(tormel_fpga* fpga, uint32_t reg);
void tormel_reg_write(tormel_fpga* fpga, uint32_t reg, uint32_t value);

void tormel_hw_set_edid_bridge_enabled(zet_board* board, int on);
uint32_t tormel_enable_i2c_addr(zet_board* board, uint32_t address, int on);
int tormel_hw_get_SiI7181_syncs(zet_board* board);
void* tormel_alloc_ext();
void tormel_free_ext(void* extension);
vgrabber* tormel_grabber_alloc(const pci_vgrabber_entry* entry);
void tormel_grabber_free_fn(grabber* g);
agrabber* tormel_agrabber_alloc(const pci_agrabber_entry* entry);
// The analog audio codec: the TLV320 at 0x18, gated.
acodec* tormel_create_tlv320_codec(agrabber* a);
adc* tormel_create_vgadvi_adc(vgrabber* g, const uint32_t* params);
adc* tormel_adc_create_SiI7181(vgrabber* g);
int tormel_adc_select_dvi(adc* input);
int tormel_adc_select_vga(adc* input);
int tormel_select_video(vgrabber* g);
// The S-Video grabber's front end: the TVP5150 at the entry's first
// front-end parameter (0x5D).
adc* tormel_create_video_adc(vgrabber* g, const uint32_t* params);
int tormel_SiI7181_get_timings(adc_io* io, void* record, uint32_t size);
int tormel_Si7181_getsyncs(adc_io* io);
extern const adc_io_type adc_SiI7181_tormel_io;

// ---------------------------------------------------------------------------
// Quensa

enum : uint32_t {
    QUENSA_EVENT_SET = 0x08,
    QUENSA_EVENT_CLEAR = 0x0C,
    QUENSA_EVENT_STATE = 0x10,
    QUENSA_SEQ_CTRL = 0x30,      // 1 run, 2 halt, 3 step; bit 0 running, bit 1 halt or step pending
    QUENSA_SEQ_MEMORY = 0x4000,  // 2048 words
};

inline constexpr uint32_t QUENSA_SG_FIRST = 90;
inline constexpr uint32_t QUENSA_SG_MAX = 652;
inline constexpr uint32_t QUENSA_WORD_SG_START = 79;
inline constexpr uint32_t QUENSA_WORD_SG_COUNT = 80;
inline constexpr uint32_t QUENSA_WORD_BUSY = 82;
inline constexpr uint32_t QUENSA_WORD_ERROR = 89;
inline constexpr uint32_t QUENSA_EVENT_IRQ = 1;
inline constexpr uint32_t QUENSA_EVENT_CONTINUE = 2;

// The sequencer program, loaded as it is.
extern const uint32_t vdma_code[73];
extern const uint32_t vdma_data[18];

struct quensa_fpga {
    const gn4124_fpga_ops* ops;  // fpga_quensa
    zet_board* board;
    uint32_t max_entries;        // 652
};

void* quensa_fpga_create(zet_board* board);
void quensa_fpga_delete(void* fpga);
int quensa_fpga_preinit(void* fpga);
int quensa_fpga_init(void* fpga);
void quensa_fpga_deinit(void* fpga);
int quensa_fpga_readb(void* fpga, uint32_t reg);
int quensa_fpga_read(void* fpga, uint32_t reg, void* buffer, uint32_t count);
int quensa_fpga_writeb(void* fpga, uint32_t reg, uint8_t value);
int quensa_fpga_write(void* fpga, uint32_t reg, const void* buffer, uint32_t count);
uint32_t quensa_fpga_format_map(void* fpga, uint32_t format);
int quensa_fpga_image_dma_setup(void* fpga, vgrabber* g, uint32_t format);
void quensa_vdma_fill_sg_table(void* fpga, gn4124_dma_source* source, gn4124_sg_out* out);
int quensa_vdma_start(void* fpga);
void quensa_vdma_int_ack(void* fpga);
void quensa_vdma_continue(void* fpga);
void quensa_vdma_stop(void* fpga);
int quensa_vdma_status(void* fpga);
uint32_t quensa_vdma_get_event(quensa_fpga* fpga);
void quensa_vdma_set_event(quensa_fpga* fpga, uint32_t mask);
void quensa_vdma_clear_event(quensa_fpga* fpga, uint32_t mask);
void quensa_vdma_halt(quensa_fpga* fpga);
int quensa_vdma_resume(quensa_fpga* fpga);
int quensa_vdma_exec(quensa_fpga* fpga, uint32_t steps);
uint32_t quensa_word(quensa_fpga* fpga, uint32_t index);
void quensa_word_set(quensa_fpga* fpga, uint32_t index, uint32_t value);

void quensa_hw_set_edid_bridge_enabled(zet_board* board, int on);
uint32_t quensa_enable_i2c_addr(zet_board* board, uint32_t address, int on);
void* quensa_alloc_ext();
void quensa_free_ext(void* extension);
vgrabber* quensa_grabber_alloc(const pci_vgrabber_entry* entry);
adc* quensa_create_adc(vgrabber* g, const uint32_t* params);
