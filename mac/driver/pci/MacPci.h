// The OS layer's view of a board's PCI device: the kernel service (the
// driver object that embeds the board) tells it, once at load, how a board
// reaches its PCI device; BAR windows and DMA descriptions go through that
// device. The window record os_pci_bar is defined here.
#pragma once

#include "common/driver/zet_os.h"
#include "platform/pci/pci.h"

// Finds the PCI device of a board's driver object; NULL when it has none
// (no provider, or the board is being torn down).
typedef PciDevice* (*MacPciBoardDevice)(zet_board* board);

// Installs the lookup (NULL removes it). Set before any board starts.
void MacPci_SetBoardDevice(MacPciBoardDevice lookup);
// The board's PCI device, NULL without a lookup or a device.
PciDevice* MacPci_BoardDevice(zet_board* board);

// A mapped BAR window (32 bytes, from zetcom_malloc, zeroed).
struct os_pci_bar {
    int32_t bar;         // 0..5
    uint64_t length;     // bytes mapped
    uint64_t base;       // the mapping's address (the BAR's bus address here)
    PciMemoryMap* map;   // the platform mapping; NULL: not mapped
};
static_assert(sizeof(os_pci_bar) == 32, "the window record");
