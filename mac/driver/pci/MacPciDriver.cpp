// The personality class on the PCI bus: configuration, opening the PCI
// device, enabling it, choosing and adding the interrupt source, building the
// board and its nodes on the gate, the interrupt filter and action, the
// deferred-work entry of the core, and letting go of the device.
#include "mac/driver/pci/MacPciDriver.h"

#include <new>

#include "common/driver/pci/grabber_pci.h"
#include "common/driver/zet_errno.h"
#include "mac/driver/pci/MacPci.h"

namespace {

constexpr uint16_t kVendor = 0x5555;

// Installed as the BAR layer's lookup. The static cast relies on each board that reaches it being
// embedded in this class.
PciDevice* BoardDevice(zet_board* board)
{
    auto* driver = static_cast<com_norvane_driver_Quensa*>(com_norvane_driver_Quensa_Base::from(board));
    return driver ? driver->provider() : nullptr;
}

} // namespace

KernService* com_norvane_driver_Quensa::factory(void*) { return new (std::nothrow) com_norvane_driver_Quensa; }

// Set in the constructor, so the board's holder leads back to its driver object before init runs.
com_norvane_driver_Quensa::com_norvane_driver_Quensa() { holder_.driver = this; }
com_norvane_driver_Quensa::~com_norvane_driver_Quensa() = default;

zet_board* com_norvane_driver_Quensa::board() { return &holder_.board; }

bool com_norvane_driver_Quensa::init(KernDictionary* personality)
{
    if (!com_norvane_driver_Quensa_Base::init(personality)) return false;
    // Every instance stores the same function, so loading a further board changes nothing for
    // those already running.
    MacPci_SetBoardDevice(BoardDevice);
    ownWorkLoop_ = KernWorkLoop::workLoop();
    if (!ownWorkLoop_) return false;
    parseConfiguration(personality);
    return true;
}

void com_norvane_driver_Quensa::free()
{
    // The NULL test covers an init that failed before the work loop was made. The base part is
    // freed last, in the reverse order of init.
    if (ownWorkLoop_) ownWorkLoop_->release();
    ownWorkLoop_ = nullptr;
    com_norvane_driver_Quensa_Base::free();
}

KernWorkLoop* com_norvane_driver_Quensa::getWorkLoop() const { return ownWorkLoop_; }

void com_norvane_driver_Quensa::parseConfiguration(KernDictionary* personality)
{
    KernDictionary* configuration = personality ? personality->getDictionary("Configuration") : nullptr;
    bool legacy = false;
    // The flag is only ever raised here: a missing dictionary, a missing key or a false value
    // leaves it as it was.
    if (configuration && configuration->getBool("UseLegacyInterrupts", &legacy) && legacy) useLegacyInterrupts_ = true;
}

bool com_norvane_driver_Quensa::initBoard(KernService* provider, int major)
{
    auto* device = dynamic_cast<PciDevice*>(provider);
    if (!device) return false;
    if (!device->open(this)) return false;
    // Stored before the board is built, because initPciBoard reads the device from here. On
    // failure the device is closed and the pointer cleared again.
    provider_.store(device);
    if (initPciBoard(major)) return true;
    device->close(this);
    provider_.store(nullptr);
    return false;
}

bool com_norvane_driver_Quensa::initPciBoard(int major)
{
    PciDevice* device = provider_.load();
    // Checked before the device is changed, so a foreign vendor needs no undoing.
    if (device->configRead16(PCI_CONFIG_VENDOR_ID) != kVendor) return false;
    const uint16_t deviceId = device->configRead16(PCI_CONFIG_DEVICE_ID);
    // Memory decoding and bus mastering must be on before the board's registers are reached or it
    // does DMA. The failure path below turns all three off again.
    device->setIOEnable(true);
    device->setMemoryEnable(true);
    device->setBusMasterEnable(true);

    int msiIndex = -1, legacyIndex = -1;
    // Finds the first message-signalled and the first level interrupt, stopping once both are
    // known or an index is refused. With level at 0 and messaged at 1, legacyIndex is 0, msiIndex
    // is 1 and index 2 is not asked for.
    for (int index = 0; msiIndex < 0 || legacyIndex < 0; index++) {
        int type = 0;
        if (device->getInterruptType(index, &type) != KERN_SUCCESS) break;
        if ((type & KERN_INTERRUPT_TYPE_MESSAGED) && msiIndex < 0) msiIndex = index;
        if (type == KERN_INTERRUPT_TYPE_LEVEL && legacyIndex < 0) legacyIndex = index;
    }

    KernInterruptEventSource* source = nullptr;
    if (msiIndex >= 0 && !useLegacyInterrupts_)
        source = KernInterruptEventSource::interruptEventSource(this, interruptAction, interruptFilter, device,
                                                                msiIndex);
    // The fallback for three cases: no messaged interrupt, legacy interrupts configured, or a
    // messaged source that could not be created.
    if (!source && legacyIndex >= 0) {
        source = KernInterruptEventSource::interruptEventSource(this, interruptAction, interruptFilter, device,
                                                                legacyIndex);
        // A device holds back its legacy interrupt line while this command bit is set, so the bit
        // is cleared.
        if (source) device->setConfigBits(PCI_CONFIG_COMMAND, PCI_COMMAND_INTERRUPT_DISABLE, 0);
    }
    if (source) {
        // Kept off while the hardware is set up, so no interrupt reaches a half-built board;
        // enableAllInterrupts follows only on success.
        source->disable();
        if (addEventSource(source) == KERN_SUCCESS) {
            interruptSource_ = source;
            // Device ID 0x4000 is run as product 0x3A00; another ID, such as 0x3B10, is passed on
            // unchanged.
            const uint32_t product = deviceId == 0x4000 ? 0x3A00 : deviceId;
            // The board is built on the gate. Both numbers travel as pointer-sized values, which
            // initHardwareAction turns back into integers.
            const KernReturn r = runAction(initHardwareAction, reinterpret_cast<void*>(uintptr_t(product)),
                                           reinterpret_cast<void*>(intptr_t(major)));
            if (r == KERN_SUCCESS) {
                enableAllInterrupts();
                return true;
            }
            // Cleared because the reference is given up below; terminateBoard would otherwise
            // release the source a second time.
            interruptSource_ = nullptr;
            source->disable();
            removeEventSource(source);
        }
        // Reached when adding the source failed as well as when the hardware did. On success the
        // reference stays with interruptSource_ until terminateBoard.
        source->release();
    }
    device->setIOEnable(false);
    device->setMemoryEnable(false);
    device->setBusMasterEnable(false);
    return false;
}

KernReturn com_norvane_driver_Quensa::initHardwareAction(KernObject* owner, void* productId, void* major, void*, void*)
{
    auto* self = static_cast<com_norvane_driver_Quensa*>(owner);
    return self->initHardware(uint32_t(uintptr_t(productId)), int(intptr_t(major)));
}

KernReturn com_norvane_driver_Quensa::initHardware(uint32_t productId, int major)
{
    zet_board* b = board();
    const int r = pci_board_init(b, productId);
    // The core reports errors as negative errno values, while the conversion is given a positive
    // one.
    if (r < 0) return returnCodeFromErrno(-r);
    if (createMacGrabbers(major)) return KERN_SUCCESS;
    // The grabbers' node records delete their nodes as the grabbers go.
    if (b->deinit) b->deinit(b);
    return KERN_NO_RESOURCES;
}

void com_norvane_driver_Quensa::terminateBoard()
{
    // The pointer doubles as the "still attached" mark: a second call, or one after a failed
    // start, finds NULL and does nothing.
    PciDevice* device = provider_.load();
    if (!device) return;
    // Interrupts are stopped and the source removed before the device is closed, so no handler is
    // started for a closed device.
    if (interruptSource_) {
        interruptSource_->disable();
        removeEventSource(interruptSource_);
        interruptSource_->release();
        interruptSource_ = nullptr;
    }
    if (device->isOpen(this)) device->close(this);
    provider_.store(nullptr);
}

KernReturn com_norvane_driver_Quensa::runPciAction(KernCommandGate::Action action, void* arg0, void* arg1,
                                                   void* arg2, void* arg3)
{
    return runAction(action, arg0, arg1, arg2, arg3);
}

// ---------------------------------------------------------------------------
// Interrupts

bool com_norvane_driver_Quensa::interruptFilter(KernObject* owner, KernInterruptEventSource*)
{
    zet_board* b = static_cast<com_norvane_driver_Quensa*>(owner)->board();
    // A board with no type or no filter hook claims no interrupt.
    if (!b->type || !b->type->irq_filter) return false;
    return b->type->irq_filter(b) != 0;
}

void com_norvane_driver_Quensa::interruptAction(KernObject* owner, KernInterruptEventSource*, int)
{
    auto* self = static_cast<com_norvane_driver_Quensa*>(owner);
    zet_board* b = self->board();
    if (!b->type || !b->type->irq_handler) return;
    // The action holds the gate: board work it starts runs directly.
    b->type->irq_handler(b);
}

// Nothing is queued: the handler runs at once on the caller's thread and has finished when this
// returns, so callers must not hold anything the handler needs.
void os_pci_queue_dpc(zet_board* board)
{
    if (board && board->type && board->type->dpc_handler) board->type->dpc_handler(board);
}

void os_pci_grab_done(zet_board*, void*) {}

// ---------------------------------------------------------------------------
// Personality

KernDictionary* Quensa_CreatePersonality(KernDictionary* configuration)
{
    KernDictionary* p = KernDictionary::create();
    if (!p) return nullptr;
    // Each entry holds the device ID in the upper 16 bits and the vendor in the lower: 0x3a005555
    // is device 0x3A00 of vendor 0x5555, which must agree with kVendor. A new device ID has to be
    // added here to be matched.
    bool ok = p->setString("IOPCIMatch", "0x3a005555 0x3b005555 0x3b105555 0x3d005555 0x40005555") &&
              p->setString("IOProviderClass", "IOPCIDevice") && p->setString("IOClass", "com_norvane_driver_Quensa");
    // Optional; parseConfiguration later looks for UseLegacyInterrupts in it.
    if (ok && configuration) ok = p->setDictionary("Configuration", configuration);
    if (!ok) {
        // A partly filled dictionary is dropped, so the caller gets a complete personality or
        // NULL.
        p->release();
        return nullptr;
    }
    return p;
}
