// Simulated PCIe capture boards for the driver host: the board model base
// (SimPciBoard) and the parts every board of the family has, which later
// models (the first-generation boards behind their bridge, the
// second-generation board) reuse and extend:
//   - the PCI identity and configuration space (vendor 0x5555, a product id,
//     a legacy and/or message-signalled interrupt);
//   - the FPGA's byte registers, with the bit-serial 64-bit unique id at
//     register 0xCF and, per video input, the counts a front-end measures;
//   - a two-wire (I2C) bus with the board's memories: the 256-byte board
//     EEPROM at 0x56 (serial number at offset 8, little-endian) and the
//     input's two EDID memories at 0x54 and 0x53, all of the 24C02 kind,
//     and the audio codec's register file at 0x18;
//   - interrupt sources, raised by the board and cleared by the driver;
//   - the input signals, one standard mode (or none) per video input.
//
// The base decodes one register window, BAR0 (4 KiB of 32-bit registers):
//   0x000  R   FPGA version
//   0x008  R   interrupt status: bits 0-7 pending sources; bit 31 set when
//              a pending source is enabled (the board interrupts)
//   0x00C  W   interrupt clear: 1 bits clear pending sources
//   0x010  RW  interrupt enable (bits 0-7)
//   0x104  RW  FPGA register port, address: bits 0-7 the register; a write
//              with bit 31 set stores the data register into it
//   0x108  RW  FPGA register port, data: reads the addressed register
//   0x200  W   two-wire transfer of one byte: bits 16-22 device address,
//              bits 8-15 register, bits 0-7 data, bit 30 read, bit 31 go
//   0x204  R   two-wire status: bit 1 no acknowledge, bits 8-15 the byte read
// A model with another bridge overrides barRead/barWrite and keeps the parts.
//
// Interrupt source 0 means "an input signal changed". FPGA registers of
// video input n (0..3), 8 bytes from 0x10 + 8n: lines per frame (u16, per
// field when interlaced; 0 = no signal), vertical frequency in tenths of Hz
// (u16), flags (bit 0 positive horizontal sync, bit 1 positive vertical
// sync, bit 2 interlaced), vertical sync width in lines, two reserved bytes.
//
// Every method is safe to call from any thread, while the driver works.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "records/ZetVesaModes.h"
#include "platform/pci/pci.h"

// A device on the two-wire bus.
class SimI2cDevice {
public:
    virtual ~SimI2cDevice() = default;
    // A transfer addressed to the device: false when it does not
    // acknowledge. `reg` is the register (word address) sent first.
    virtual bool writeByte(uint8_t reg, uint8_t value) = 0;
    virtual bool readByte(uint8_t reg, uint8_t* value) = 0;
};

// A 256-byte memory of the 24C02 kind. A byte may be made to stick at a
// value (a worn cell) so that writes to it do not take.
class SimI2cMemory final : public SimI2cDevice {
public:
    SimI2cMemory();
    bool writeByte(uint8_t reg, uint8_t value) override;
    bool readByte(uint8_t reg, uint8_t* value) override;
    void load(const uint8_t* bytes, uint32_t offset, uint32_t length);
    void dump(uint8_t* bytes, uint32_t offset, uint32_t length) const;
    void stick(uint8_t reg, int value);  // -1 frees it
    // Reads of registers from `reg` on are not acknowledged (a memory that
    // fails part way); -1 answers every register again.
    void deafFrom(int reg);
    uint32_t writes() const;

private:
    mutable std::mutex m_;
    uint8_t bytes_[256];
    int stuck_[256];
    int deafFrom_ = -1;
    uint32_t writes_ = 0;
};

struct SimPciBoardSettings {
    uint16_t vendorId = 0x5555;
    uint16_t deviceId = 0x3A00;
    uint32_t serial = 1;
    uint32_t fpgaVersion = 0x00010000;
    uint64_t uniqueId = 0;  // 0: made from the serial
    bool legacyInterrupt = true;
    bool msi = true;
    int inputs = 4;         // video inputs with measurement registers
    int inputMode[4] = {44, -1, -1, -1};  // standard mode index, -1 none
};

class SimPciBoard {
public:
    explicit SimPciBoard(const SimPciBoardSettings& settings);
    virtual ~SimPciBoard();
    SimPciBoard(const SimPciBoard&) = delete;
    SimPciBoard& operator=(const SimPciBoard&) = delete;

    // What the bus is given.
    PciModel* model() { return &hook_.model; }
    const PciModelInfo& info() const { return info_; }
    PciDevice* device() const { return hook_.model.device; }

    // Input signals: a standard mode (index into the standard modes, -1 for
    // no signal) or any mode; raises interrupt source 0.
    bool setInputStandardMode(int input, int index);
    void setInputMode(int input, const vesa_videomode* mode);  // NULL: no signal

    // Parts, for tests and derived models.
    SimI2cMemory& eeprom() { return eeprom_; }
    SimI2cMemory& edid(int which) { return edid_[which & 1]; }  // 0: at 0x54, 1: at 0x53
    SimI2cMemory& codec() { return codec_; }
    void attachI2c(uint8_t address, SimI2cDevice* device);     // not owned
    uint8_t fpgaRegister(uint8_t reg) const;
    void setFpgaRegister(uint8_t reg, uint8_t value);
    void raiseInterrupt(uint32_t sources);
    uint64_t interruptsRaised() const;
    uint64_t barWrites() const;

protected:
    // BAR0 of the base; a derived model decodes its own.
    virtual uint64_t barRead(int bar, uint64_t offset, int width);
    virtual void barWrite(int bar, uint64_t offset, int width, uint64_t value);
    // FPGA byte registers with their side effects (the unique id).
    virtual uint8_t fpgaRead(uint8_t reg);
    virtual void fpgaWrite(uint8_t reg, uint8_t value);
    // One byte on the two-wire bus: false without an acknowledge.
    bool i2cWrite(uint8_t address, uint8_t reg, uint8_t value);
    bool i2cRead(uint8_t address, uint8_t reg, uint8_t* value);
    // Whether a device answers at `address` (with m_ held).
    bool i2cAttachedLocked(uint8_t address) const;
    // Recomputes the interrupt line from pending and enabled sources (with
    // m_ held).
    void updateInterruptLocked();

    mutable std::mutex m_;  // guards everything below
    PciModelInfo info_;
    SimPciBoardSettings settings_;
    uint8_t fpga_[256];
    uint32_t pending_ = 0;
    uint32_t enabled_ = 0;
    uint32_t portAddress_ = 0;
    uint32_t portData_ = 0;
    uint32_t i2cStatus_ = 0;
    uint64_t raised_ = 0;
    uint64_t barWrites_ = 0;
    // Unique id read-out: the id being shifted and the bits left.
    uint64_t idShift_ = 0;
    int idBits_ = 0;

private:
    struct Hook {
        PciModel model;
        SimPciBoard* self;
    };
    static uint64_t BarRead(PciModel* m, int bar, uint64_t offset, int width);
    static void BarWrite(PciModel* m, int bar, uint64_t offset, int width, uint64_t value);
    void writeInputLocked(int input, const vesa_videomode* mode);

    Hook hook_;
    SimI2cMemory eeprom_;
    SimI2cMemory edid_[2];
    SimI2cMemory codec_;
    std::vector<std::pair<uint8_t, SimI2cDevice*>> i2c_;
};

// Board models by name, for the driver host's configuration. `settings`
// (may be NULL) holds the model's keys: Model (ignored here), DeviceId, VendorId, Serial,
// FpgaVersion, UniqueId, Interrupts ("msi", "legacy" or "both"), and
// Input.<n>.Mode (a standard mode index, -1 for no signal). NULL with a
// message in `error` for an unknown model, an unknown key or a bad value.
SimPciBoard* SimPciBoard_Create(const char* model, KernDictionary* settings, char* error, size_t errorSize);
// Reads the basic model's keys into `s`; `extraKeys` (NULL-terminated, may
// be NULL) are the keys a derived model reads itself. False with a message
// for an unknown key or a bad value.
bool SimPciBoard_ReadSettings(KernDictionary* settings, SimPciBoardSettings* s, const char* const* extraKeys,
                              char* error, size_t errorSize);
// Configuration helpers the board models share. A missing key leaves `out`
// as it is; a bad value or an unknown key gives false with a message.
bool SimSettings_Fail(char* error, size_t size, const char* format, const char* a = "", const char* b = "");
// Every key of `d` is in `keys` or `extra` (both NULL-terminated, may be NULL).
bool SimSettings_KnownKeys(KernDictionary* d, const char* const* keys, const char* const* extra, char* error,
                           size_t size);
bool SimSettings_Number(KernDictionary* d, const char* key, int64_t lo, int64_t hi, int64_t* out, char* error,
                        size_t size);
bool SimSettings_Number(KernDictionary* d, const char* key, int64_t lo, int64_t hi, uint32_t* out, char* error,
                        size_t size);
bool SimSettings_Flag(KernDictionary* d, const char* key, bool* out, char* error, size_t size);
// Interrupts: "msi", "legacy" or "both".
bool SimSettings_Interrupts(KernDictionary* d, bool* legacy, bool* msi, char* error, size_t size);
// The names SimPciBoard_Create knows, separated by blanks.
const char* SimPciBoard_Models();
