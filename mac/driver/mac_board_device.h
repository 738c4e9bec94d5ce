// The OS layer's way from a board to its PCI device: the kernel service (the
// driver object that embeds the board) installs the lookup once at load;
// BAR windows (pci/MacPci.cpp) and DMA descriptions (MacDma.cpp) go through
// the device it finds. Defined with the BAR windows.
#pragma once

class PciDevice;
struct zet_board;

// Finds the PCI device of a board's driver object; NULL when it has none
// (no provider, or the board is being torn down).
typedef PciDevice* (*MacPciBoardDevice)(zet_board* board);

// Installs the lookup (NULL removes it). Set before any board starts.
void MacPci_SetBoardDevice(MacPciBoardDevice lookup);
// The board's PCI device, NULL without a lookup or a device.
PciDevice* MacPci_BoardDevice(zet_board* board);
