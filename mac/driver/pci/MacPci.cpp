// PCI BAR windows of the driver core: mapping by BAR index through the
// board's PCI device, and 8-, 16- and 32-bit register access that reads all
// ones (and writes nothing) on a missing window or a misaligned offset.
#include "mac/driver/pci/MacPci.h"

#include "common/shared/zetcom_dbgprint.h"

#include <atomic>
#include <cstring>

namespace {
// One lookup serves all boards. It is atomic, so a board looking up its device while the pointer
// is being stored sees either the old or the new one.
std::atomic<MacPciBoardDevice> boardDevice{nullptr};
}

void MacPci_SetBoardDevice(MacPciBoardDevice lookup) { boardDevice.store(lookup); }

PciDevice* MacPci_BoardDevice(zet_board* board)
{
    // Loaded once into a local, so the pointer tested for NULL is the same one that is called,
    // even if another thread replaces it in between.
    const MacPciBoardDevice lookup = boardDevice.load();
    return lookup && board ? lookup(board) : nullptr;
}

os_pci_bar* os_pci_bar_map(zet_board* board, int bar, uint32_t)
{
    // Refused before anything is allocated, so there is nothing to undo.
    if (bar < 0 || bar > 5) {
        zetcom_log(3, "os_pci_bar_map: invalid BAR #%d\n", bar);
        return nullptr;
    }
    auto* window = static_cast<os_pci_bar*>(zetcom_malloc(sizeof(os_pci_bar)));
    if (!window) return nullptr;
    memset(window, 0, sizeof *window);
    // The BAR registers start at config offset 0x10 and are four bytes apart: BAR 2 gives 0x10 + 8
    // = 0x18, BAR 5 gives 0x24.
    const uint8_t reg = uint8_t(0x10 + 4 * bar);
    PciDevice* device = MacPci_BoardDevice(board);
    PciMemoryMap* map = nullptr;
    // The order matters: the mapping is requested last, once the device and the BAR's memory are
    // known to exist, so a failure here leaves only the record to free.
    if (!device || !device->getDeviceMemoryWithRegister(reg) || !(map = device->mapDeviceMemoryWithRegister(reg))) {
        zetcom_free(window);
        return nullptr;
    }
    window->bar = bar;
    window->length = map->getLength();
    window->base = map->getVirtualAddress();
    window->map = map;
    return window;
}

uint64_t os_pci_bar_length(const os_pci_bar* window) { return window ? window->length : 0; }

void os_pci_bar_unmap(os_pci_bar* window)
{
    if (!window) return;
    // The mapping goes first, because the pointer to it lives in the record freed next.
    if (window->map) window->map->release();
    zetcom_free(window);
}

namespace {

// False (and the log line) when the access cannot be made.
bool Usable(const char* name, const char* verb, os_pci_bar* window, uint32_t offset, uint32_t width)
{
    if (!window) {
        zetcom_log(3, "%s: can't %s BAR offset 0x%04x\n", name, verb, offset);
        return false;
    }
    // A 4-byte access at 0x1006 leaves remainder 2 and is refused; width 1 passes at any offset.
    if (!window->map || offset % width != 0) {
        zetcom_log(3, "%s: can't %s BAR%d offset 0x%04x\n", name, verb, window->bar, offset);
        return false;
    }
    return true;
}

} // namespace

uint8_t os_pci_readb(os_pci_bar* window, uint32_t offset)
{
    // All ones is also what a PCI read gives when no device answers, so callers can treat both
    // cases alike.
    return Usable("os_pci_readb", "read", window, offset, 1) ? window->map->read8(offset) : 0xFF;
}

uint16_t os_pci_readw(os_pci_bar* window, uint32_t offset)
{
    return Usable("os_pci_readw", "read", window, offset, 2) ? window->map->read16(offset) : 0xFFFF;
}

uint32_t os_pci_readl(os_pci_bar* window, uint32_t offset)
{
    return Usable("os_pci_readl", "read", window, offset, 4) ? window->map->read32(offset) : 0xFFFFFFFF;
}

void os_pci_writeb(os_pci_bar* window, uint32_t offset, uint8_t value)
{
    if (Usable("os_pci_writeb", "write", window, offset, 1)) window->map->write8(offset, value);
}

void os_pci_writew(os_pci_bar* window, uint32_t offset, uint16_t value)
{
    if (Usable("os_pci_writew", "write", window, offset, 2)) window->map->write16(offset, value);
}

void os_pci_writel(os_pci_bar* window, uint32_t offset, uint32_t value)
{
    if (Usable("os_pci_writel", "write", window, offset, 4)) window->map->write32(offset, value);
}
