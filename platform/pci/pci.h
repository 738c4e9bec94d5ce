// PCI: our stand-in for the platform's PCI family, over simulated devices.
// A board model (sim/) fills in a PciModel; the bus gives it a PciDevice with
// a standard configuration space, memory BARs whose registers are the
// model's callbacks, a legacy (level) and/or message-signalled interrupt,
// and bus-master DMA through the device's IOMMU domain (platform/kern). The
// bus matches devices against driver personalities the way the platform's
// IOPCIMatch does, runs the matched driver's life cycle, and can hot-unplug
// a device and probe one again. Nothing here knows about grabbers.
//
// Threads. Register and configuration callbacks of a model run on whatever
// thread the driver uses (its gate, its work loop, the interrupt delivery
// thread), possibly at the same time: a model serialises its own state. A
// model may call its device's dmaRead, dmaWrite and setInterrupt from any
// thread, including from inside its callbacks. Each device has one interrupt
// delivery thread: the "primary interrupt context" in which the driver's
// handlers (interrupt filters) run.
#pragma once

#include "platform/kern/kern.h"

#include <cstdint>

class PciDevice;
struct PciBus;
struct PciModel;
struct PciModelInfo;

// The model's table. Every slot may be NULL (the default given).
struct PciModelOps {
    // A register read of `width` bytes (1, 2, 4 or 8) at `offset` of memory
    // BAR `bar`: the offset is a multiple of the width and the access lies
    // inside the BAR. NULL: all ones.
    uint64_t (*barRead)(PciModel* model, int bar, uint64_t offset, int width);
    // A register write, as above. NULL: dropped.
    void (*barWrite)(PciModel* model, int bar, uint64_t offset, int width, uint64_t value);
    // Device-specific configuration registers: every offset below 0x1000 that
    // the bus does not keep itself (it keeps the header 0x00-0x3F and, with
    // MSI, the capability at 0x50-0x5D). An access that straddles comes byte
    // by byte. NULL: reads 0, writes dropped.
    uint32_t (*configRead)(PciModel* model, uint32_t offset, int width);
    void (*configWrite)(PciModel* model, uint32_t offset, int width, uint32_t value);
    // The command register changed (bits I/O 0x1, memory 0x2, bus master
    // 0x4, interrupt disable 0x400). NULL: nothing.
    void (*commandChanged)(PciModel* model, uint16_t command);
};

// A board model: the table first; a model embeds this as its first member.
struct PciModel {
    const PciModelOps* ops;
    // Set by PciBus_AddDevice before any callback and valid until
    // PciBus_RemoveDevice returns: the model's way to the bus.
    PciDevice* device;
};

// What the model looks like on the bus.
struct PciModelInfo {
    uint16_t vendorId;
    uint16_t deviceId;
    uint16_t subsystemVendorId;
    uint16_t subsystemId;
    uint8_t revision;
    uint32_t classCode;   // 24 bits: class, subclass, programming interface
    uint32_t barSize[6];  // 0: no BAR; else a power of two from 16 bytes to 256 MiB (32-bit memory)
    bool legacyInterrupt; // INTA#, level-triggered
    bool msi;             // an MSI capability (one message, 64-bit address)
    // The command register as the board comes up: bit 0x400 (interrupt
    // disable) may be left set by whoever used the board before; the other
    // bits start clear.
    uint16_t command;
};

// Configuration space offsets and bits the bus implements.
inline constexpr uint8_t PCI_CONFIG_VENDOR_ID = 0x00;
inline constexpr uint8_t PCI_CONFIG_DEVICE_ID = 0x02;
inline constexpr uint8_t PCI_CONFIG_COMMAND = 0x04;
inline constexpr uint8_t PCI_CONFIG_STATUS = 0x06;
inline constexpr uint8_t PCI_CONFIG_BASE_ADDRESS_0 = 0x10;
inline constexpr uint8_t PCI_CONFIG_INTERRUPT_PIN = 0x3D;
inline constexpr uint8_t PCI_CONFIG_MSI = 0x50; // the MSI capability when the model has one
inline constexpr uint16_t PCI_COMMAND_IO = 0x0001;
inline constexpr uint16_t PCI_COMMAND_MEMORY = 0x0002;
inline constexpr uint16_t PCI_COMMAND_BUS_MASTER = 0x0004;
inline constexpr uint16_t PCI_COMMAND_INTERRUPT_DISABLE = 0x0400;
inline constexpr uint16_t PCI_STATUS_INTERRUPT = 0x0008;
inline constexpr uint16_t PCI_STATUS_CAPABILITIES = 0x0010;

// A memory range a BAR decodes (the address the bus assigned).
struct PciDeviceMemory {
    int bar;
    uint64_t address;
    uint64_t length;
};

// A mapped BAR: register access as the driver sees it. An access that is
// not naturally aligned, that leaves the BAR, or that comes while memory
// decoding is off reads all ones and writes nothing, and is reported
// (Kern_Log, PciDevice::strayAccessCount); after a hot-unplug every read
// gives all ones and writes vanish, quietly, as on a removed board.
class PciMemoryMap final : public KernObject {
public:
    uint64_t getLength() const;
    uint64_t getVirtualAddress() const;  // the BAR's bus address; not for dereferencing
    uint8_t read8(uint64_t offset);
    uint16_t read16(uint64_t offset);
    uint32_t read32(uint64_t offset);
    uint64_t read64(uint64_t offset);
    void write8(uint64_t offset, uint8_t value);
    void write16(uint64_t offset, uint16_t value);
    void write32(uint64_t offset, uint32_t value);
    void write64(uint64_t offset, uint64_t value);

private:
    friend class PciDevice;
    PciMemoryMap(PciDevice* device, int bar, uint64_t address, uint64_t length);
    ~PciMemoryMap() override;
    uint64_t read(uint64_t offset, int width);
    void write(uint64_t offset, int width, uint64_t value);
    PciDevice* device_;
    int bar_;
    uint64_t address_;
    uint64_t length_;
};

// The device on the bus: the provider its driver attaches to.
class PciDevice final : public KernService {
public:
    // --- For the driver -------------------------------------------------
    // Configuration space (offsets below 0x1000; beyond it reads give all
    // ones). Reads after a hot-unplug give all ones.
    uint8_t configRead8(uint32_t offset);
    uint16_t configRead16(uint32_t offset);
    uint32_t configRead32(uint32_t offset);
    void configWrite16(uint32_t offset, uint16_t value);
    void configWrite32(uint32_t offset, uint32_t value);
    // 32-bit register at `offset`: the bits of `mask` take those of `value`.
    // Returns the register before the change.
    uint32_t setConfigBits(uint32_t offset, uint32_t mask, uint32_t value);
    // Command register bits; each returns the previous state of its bit.
    bool setIOEnable(bool enable);
    bool setMemoryEnable(bool enable);
    bool setBusMasterEnable(bool enable);

    // The memory range of the BAR at configuration register `reg` (0x10 +
    // 4 x index), NULL when the model has no such BAR. Valid while the
    // device lives.
    const PciDeviceMemory* getDeviceMemoryWithRegister(uint8_t reg) const;
    // Maps it for register access; NULL when there is no such BAR or memory
    // is short. Release the map to unmap it.
    PciMemoryMap* mapDeviceMemoryWithRegister(uint8_t reg);

    // The device's IOMMU domain: DMA commands for this device map through it.
    KernIommu* iommu() const;

    // Interrupts (KernService): index 0 is the legacy interrupt when the
    // model has one (KERN_INTERRUPT_TYPE_LEVEL), the next index the MSI
    // (KERN_INTERRUPT_TYPE_MESSAGED). Registering the MSI index turns MSI on
    // in the capability; the model's interrupt then arrives as messages, and
    // the legacy line is silent. A legacy interrupt is delivered while the
    // line is asserted, its index enabled and the command register's
    // interrupt-disable bit clear: once per assertion, and again after the
    // index is enabled anew while still asserted. registerInterrupt gives
    // KERN_BUSY for an index already registered.
    KernReturn getInterruptType(int source, int* interruptType) override;
    KernReturn registerInterrupt(int source, void* target, KernInterruptHandler handler, void* refCon) override;
    KernReturn unregisterInterrupt(int source) override;
    KernReturn enableInterrupt(int source) override;
    KernReturn disableInterrupt(int source) override;

    // The driver that matched, NULL when none (not retained).
    KernService* getClient() const;
    const char* getName() const override;  // "pci<vendor>,<device>" in hex
    bool isPresent() const;                 // false from hot-unplug on

    // --- For the board model ----------------------------------------------
    // Bus-master DMA in bus addresses. False (nothing moved; a failed read
    // fills with 0xFF) when bus mastering is off, the device is gone, or the
    // IOMMU faults (reported by the IOMMU).
    bool dmaRead(uint64_t busAddress, void* destination, uint64_t length);
    bool dmaWrite(uint64_t busAddress, const void* source, uint64_t length);
    // A scatter-gather write (KernIommu::deviceWriteSegments): the count of
    // segments written whole, 0 when bus mastering is off or the device gone.
    uint32_t dmaWriteSegments(const KernDmaSegment* segments, uint32_t count, const void* source);
    // The same with the bytes made as they go (KernIommu::deviceFillSegments).
    uint32_t dmaFillSegments(const KernDmaSegment* segments, uint32_t count, KernIommu::Fill fill, void* context);
    // The model's interrupt condition. In MSI mode a change to asserted sends
    // one message (messages coalesce until delivered); otherwise it is the
    // level of INTA#.
    void setInterrupt(bool asserted);
    uint16_t command() const;

    // --- For tests ----------------------------------------------------------
    uint64_t strayAccessCount() const;    // reported register accesses
    uint64_t refusedDmaCount() const;     // DMA with bus mastering off
    uint64_t interruptsDelivered() const; // handler calls

    struct Impl;

private:
    friend struct PciBus;
    friend class PciMemoryMap;
    friend PciDevice* PciBus_AddDevice(PciBus* bus, PciModel* model, const PciModelInfo* info);
    friend void PciBus_RemoveDevice(PciBus* bus, PciDevice* device);
    PciDevice();
    ~PciDevice() override;
    void free() override;
    bool mayWrite(uint32_t count);  // bus mastering on and the device there; else counted and logged
    Impl* impl_;
};

// ---------------------------------------------------------------------------
// The bus

struct PciBus;

// Makes a new driver instance (one reference, the bus's) for a match.
typedef KernService* (*PciDriverFactory)(void* context);

PciBus* PciBus_Create();
// Removes every device as by hot-unplug, then frees the bus. NULL ignored.
void PciBus_Delete(PciBus* bus);

// Registers a driver: its personality (retained) says what it matches with
// "IOPCIMatch": entries "0xDDDDVVVV" or "0xDDDDVVVV&0xMMMMMMMM" (device id in
// the high half, vendor id in the low half, optional mask) separated by
// blanks, and may give "IOProbeScore" (default 0; higher is tried first).
// Devices already present without a driver are probed at once. False when
// memory is short or the personality has no IOPCIMatch.
bool PciBus_AddDriver(PciBus* bus, KernDictionary* personality, PciDriverFactory factory, void* context);

// Plugs a model in: checks the info, builds the device (model->device is set
// before anything is called), and matches it: for each driver whose
// personality matches, best score first, the life cycle of kern.h runs until
// one starts. Returns the device (owned by the bus), NULL for bad info or
// when memory is short. A device that no driver took stays on the bus.
PciDevice* PciBus_AddDevice(PciBus* bus, PciModel* model, const PciModelInfo* info);

// Hot-unplug: the device falls silent (registers read all ones, DMA and
// interrupts stop), its driver gets KERN_MESSAGE_SERVICE_IS_TERMINATED and
// is terminated and released, and the device leaves the bus. When it
// returns, the model is never called again and model->device must not be
// used. Not from inside a model callback, an interrupt handler or a life-cycle
// call of the device's driver.
void PciBus_RemoveDevice(PciBus* bus, PciDevice* device);

// Probes a present device without a driver again (after a failed start, or
// for a driver added later). True when a driver started.
bool PciBus_Probe(PciBus* bus, PciDevice* device);

// Whether a personality's IOPCIMatch takes this vendor and device id.
bool PciBus_Matches(const KernDictionary* personality, uint16_t vendorId, uint16_t deviceId);
