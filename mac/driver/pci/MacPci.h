// The OS layer's view of a board's PCI device: the kernel service (the
// driver object that embeds the board) tells it, once at load, how a board
// reaches its PCI device; BAR windows and DMA descriptions go through that
// device. The window record os_pci_bar is defined here.
#pragma once

#include "common/driver/zet_os.h"
#include "mac/driver/mac_board_device.h"
#include "platform/pci/pci.h"

// A mapped BAR window (32 bytes, from zetcom_malloc, zeroed).
struct os_pci_bar {
    int32_t bar;         // 0..5
    uint64_t length;     // bytes mapped
    uint64_t base;       // the mapping's address (the BAR's bus address here)
    PciMemoryMap* map;   // the platform mapping; NULL: not mapped
};
static_assert(sizeof(os_pci_bar) == 32, "the window record");
