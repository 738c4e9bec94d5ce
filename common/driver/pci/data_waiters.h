// Waiters on a board's data status, shared by both board generations: one
// grab_waiter per caller, linked into its FPGA object's list under that
// object's spin lock and signalled once the lock is given up (setting an
// event runs on the board's gate, which is never waited for under a spin
// lock). A waiter is freed by the last of its waiting thread and the
// signallers on their way to it.
#pragma once

#include <cstdint>

#include "common/driver/grab_io.h"
#include "common/driver/zet_board.h"

struct data_waiter;

inline constexpr uint32_t DATA_WAITER_NO_IRQ = 0xFFFFFFFFu;

// The list of an FPGA object with the object's hooks.
struct data_waiter_list {
    KernSpinLock* lock;  // the object's
    data_waiter* first;
    void* context;       // handed to the hooks
    // The data status register (read with the lock held).
    uint32_t (*status)(void* context);
    // With the lock held, for a new waiter whose data is not there yet; NULL: nothing.
    void (*arm)(void* context);
    // Switches a waiter's interrupt bits on before it sleeps and off after
    // a time-out; NULL: none.
    void (*enable_irq)(void* context, uint32_t bits, bool on);
};

// Waiters taken off the list, to signal after the lock is given up.
struct data_waiter_signals {
    data_waiter* list[16];
    int count = 0;
    data_waiter* overflow = nullptr;  // when the list is full
};

// A waiter for the data status bits of `dataMask` (irqMask: its interrupt
// bits, DATA_WAITER_NO_IRQ for none), signalled at once when they are
// already set. NULL for a zero mask or when memory is short.
grab_waiter* data_waiter_create(data_waiter_list* list, zet_board* board, uint32_t dataMask, uint32_t irqMask);
// With the lock held: moves every waiter whose data has come into `s`;
// with `collect`, returns the interrupt bits of the waiters left.
uint32_t data_waiters_check(data_waiter_list* list, bool collect, data_waiter_signals& s);
// Without the lock: signals (and lets go of) the waiters of `s`.
void data_waiters_signal(data_waiter_signals& s);
// The object goes: its waiters stay with their threads, without a list.
void data_waiters_detach(data_waiter_list* list);
