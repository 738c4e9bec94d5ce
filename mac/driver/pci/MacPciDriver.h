// The driver's personality class on the PCI bus: the PCI device it opens,
// the interrupt source (message-signalled, or the level interrupt when the
// personality asks for it), its own work loop and the embedded board. It
// enables the device, builds the board and its nodes on the gate, routes the
// board's interrupt into the core (filter in primary interrupt context,
// action on the work loop), and lets go of the device at terminate.
#pragma once

#include <atomic>

#include "mac/driver/MacDriver.h"
#include "platform/pci/pci.h"

class com_norvane_driver_Quensa final : public com_norvane_driver_Quensa_Base {
public:
    // A new driver object for the bus (one reference), NULL when memory is
    // short. The context is not used.
    static KernService* factory(void* context);

    bool init(KernDictionary* personality) override;
    KernWorkLoop* getWorkLoop() const override;
    bool initBoard(KernService* provider, int major) override;
    void terminateBoard() override;
    zet_board* board() override;

    // Reads "UseLegacyInterrupts" from the personality's "Configuration".
    void parseConfiguration(KernDictionary* personality);
    bool initPciBoard(int major);
    // On the gate: the board for the product, then its nodes. A return code.
    KernReturn initHardware(uint32_t productId, int major);
    KernReturn runPciAction(KernCommandGate::Action action, void* arg0 = nullptr, void* arg1 = nullptr,
                            void* arg2 = nullptr, void* arg3 = nullptr);

    PciDevice* provider() const { return provider_.load(); }
    bool usesLegacyInterrupts() const { return useLegacyInterrupts_; }
    KernInterruptEventSource* interruptSource() const { return interruptSource_; }

private:
    com_norvane_driver_Quensa();
    ~com_norvane_driver_Quensa() override;
    void free() override;

    static KernReturn initHardwareAction(KernObject* owner, void* productId, void* major, void*, void*);
    static bool interruptFilter(KernObject* owner, KernInterruptEventSource* sender);
    static void interruptAction(KernObject* owner, KernInterruptEventSource* sender, int count);

    std::atomic<PciDevice*> provider_{nullptr};
    KernInterruptEventSource* interruptSource_ = nullptr;
    bool useLegacyInterrupts_ = false;
    KernWorkLoop* ownWorkLoop_ = nullptr;
    MacBoardHolder holder_{};
};

// The personality of the driver: what it matches on the bus ("IOPCIMatch":
// vendor 0x5555 with device ids 0x3A00, 0x3B00, 0x3B10, 0x3D00 and 0x4000)
// and the host's "Configuration" dictionary (may be NULL). One reference, or
// NULL when memory is short.
KernDictionary* Quensa_CreatePersonality(KernDictionary* configuration);
