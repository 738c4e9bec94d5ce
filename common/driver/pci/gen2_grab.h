// Capture DMA of the second-generation board: the FPGA application
// `fpga_tormel2` (DDR buffer choice, data-ready waiters on one-shot data
// interrupts, 32-byte descriptor chains in host memory, engine start, stop
// and status) and the transfer driver `gen2_do_grab` with its deferred-
// handler hook `gen2_grab_done`.
#pragma once

#include <cstdint>

#include "common/driver/grab_io.h"
#include "common/driver/pci/data_waiters.h"
#include "common/driver/pci/gen2.h"

struct KernSpinLock;

// What fill_sg_table wrote: entries (0: nothing) and bytes.
struct gen2_sg_out {
    int32_t entries;
    uint32_t bytes;
};

// Raw engine states.
enum : int { TORMEL2_DMA_IDLE = 0, TORMEL2_DMA_DONE = 1, TORMEL2_DMA_BUSY = 2, TORMEL2_DMA_ERROR = 16 };

struct tormel2_fpga_table {
    uint32_t align;
    tormel2_fpga* (*create)(zet_board* board);
    void (*delete_fpga)(tormel2_fpga* fpga);
    int (*preinit)(tormel2_fpga* fpga);
    uint32_t (*format_map)(uint32_t format);
    int (*image_ready)(tormel2_fpga* fpga, grabber* g);
    grab_waiter* (*image_wait)(tormel2_fpga* fpga, grabber* g);
    int (*image_dma_setup)(tormel2_fpga* fpga, grabber* g);
    void (*audio_reset)(tormel2_fpga* fpga, grabber* g);
    int (*audio_pages_ready)(tormel2_fpga* fpga, grabber* g);
    grab_waiter* (*audio_wait)(tormel2_fpga* fpga, grabber* g);
    int (*audio_dma_setup)(tormel2_fpga* fpga, grabber* g);
    int (*fill_sg_table)(tormel2_fpga* fpga, dma_buffer* source, gen2_sg_out* out);
    int (*dma_start)(tormel2_fpga* fpga);
    int (*int_dpc)(tormel2_fpga* fpga);
    void (*dma_continue)(tormel2_fpga* fpga);
    void (*dma_stop)(tormel2_fpga* fpga);
    int (*dma_status)(tormel2_fpga* fpga);
    int (*irq_mask_get)(tormel2_fpga* fpga, uint32_t* mask);
    int (*irq_mask_set)(tormel2_fpga* fpga, uint32_t mask);
};
extern const tormel2_fpga_table fpga_tormel2;

struct tormel2_fpga {
    const tormel2_fpga_table* table;
    zet_board* board;
    KernSpinLock* lock;        // waiter list, DMA-active flag, bits 0-1 of the enable register
    dma_memory* descriptors;
    data_waiter_list waiters;
    uint32_t dma_active;
};

// One transfer, published as the extension's pending grab.
struct gen2_grab {
    zet_board* board;
    dma_buffer* source;
    uint32_t mapped;
    uint32_t completed;
    uint32_t finished;
    uint32_t timeout;
};

tormel2_fpga* tormel2_fpga_create(zet_board* board);
void tormel2_fpga_delete(tormel2_fpga* fpga);
int tormel2_fpga_image_ready(tormel2_fpga* fpga, grabber* g);
grab_waiter* tormel2_fpga_image_wait(tormel2_fpga* fpga, grabber* g);
// A waiter for data status bits (none for a zero mask); irqMask
// 0xFFFFFFFF: no interrupt to enable.
grab_waiter* tormel2_fpga_wait_for(tormel2_fpga* fpga, uint32_t dataMask, uint32_t irqMask);
// With the lock held: takes the waiters whose data has come off the list
// into `s` (signalled once the lock is given up); with collect, the
// interrupt bits of the waiters left.
uint32_t tormel2_check_waiters(tormel2_fpga* fpga, int collect, data_waiter_signals& s);
int tormel2_fpga_image_dma_setup(tormel2_fpga* fpga, grabber* g);
int tormel2_dma_fill_sg_table(tormel2_fpga* fpga, dma_buffer* source, gen2_sg_out* out);
int tormel2_dma_start(tormel2_fpga* fpga);
int tormel2_dma_int_dpc(tormel2_fpga* fpga);
void tormel2_dma_stop(tormel2_fpga* fpga);
int tormel2_fpga_dma_status(tormel2_fpga* fpga);  // raw
int tormel2_dma_status(tormel2_fpga* fpga);       // 0 complete, 1 running, 2 error
void tormel2_fpga_audio_reset(tormel2_fpga* fpga, grabber* g);
int tormel2_fpga_audio_pages_ready(tormel2_fpga* fpga, grabber* g);
grab_waiter* tormel2_fpga_audio_wait(tormel2_fpga* fpga, grabber* g);
int tormel2_fpga_audio_dma_setup(tormel2_fpga* fpga, grabber* g);
int tormel2_irq_mask_get(tormel2_fpga* fpga, uint32_t* mask);
int tormel2_irq_mask_set(tormel2_fpga* fpga, uint32_t mask);

// Bytes moved, 0 when there was nothing to move, or -errno.
int gen2_do_grab(zet_board* board, dma_buffer* source, uint32_t timeoutMs);
int gen2_grab_image(grabber* g, dma_buffer* source, uint32_t format);
// The ready pages of the audio grabber's ring into `pages` (as many as it
// holds): bytes moved, 0 when none are ready, or -errno.
int gen2_grab_audio(grabber* g, dma_buffer* pages);
// Under the board's spin lock: 1 when the pending transfer is over.
int gen2_grab_done(zet_board* board);
