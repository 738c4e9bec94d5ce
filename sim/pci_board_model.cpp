// The board model base: PCI identity, BAR0 decoding, the FPGA's byte
// registers with the unique id and the input measurements, the two-wire bus
// with the EEPROM and the EDID memories, interrupt sources, and the models
// the driver host's configuration can name.
#include "sim/pci_board_model.h"

#include "sim/gen2_board_model.h"
#include "sim/gn4124_board_model.h"

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// These addresses are the 7-bit form, matching the seven address bits the transfer register at
// 0x200 carries.
constexpr uint8_t kEepromAddress = 0x56;
constexpr uint8_t kCodecAddress = 0x18;
constexpr uint8_t kEdidAddress[2] = {0x54, 0x53};
constexpr uint8_t kUniqueIdRegister = 0xCF;
// Input n has eight bytes from 0x10 + 8 * n, so input 2 occupies 0x20 to 0x27 and the four inputs
// end at 0x2F.
constexpr uint8_t kInputRegisters = 0x10;

} // namespace

// ---------------------------------------------------------------------------
// Two-wire memory

SimI2cMemory::SimI2cMemory()
{
    memset(bytes_, 0xFF, sizeof bytes_);
    // A value of -1 means the cell is not stuck; 0 to 255 is the value it is held at.
    for (int& s : stuck_) s = -1;
}

// A write to a stuck cell is counted and acknowledged, yet the stored byte stays as it was. The
// deaf range affects reads only, so writes there still succeed.
bool SimI2cMemory::writeByte(uint8_t reg, uint8_t value)
{
    std::lock_guard<std::mutex> g(m_);
    writes_++;
    if (stuck_[reg] < 0) bytes_[reg] = value;
    return true;
}

bool SimI2cMemory::readByte(uint8_t reg, uint8_t* value)
{
    std::lock_guard<std::mutex> g(m_);
    // A refused read leaves *value untouched, so the caller must preset it.
    if (deafFrom_ >= 0 && reg >= deafFrom_) return false;
    *value = stuck_[reg] >= 0 ? uint8_t(stuck_[reg]) : bytes_[reg];
    return true;
}

// Reads from this register upwards go unacknowledged; 0 silences every read and a negative number
// restores them all.
void SimI2cMemory::deafFrom(int reg)
{
    std::lock_guard<std::mutex> g(m_);
    deafFrom_ = reg < 0 ? -1 : reg;
}

// Fills cells directly, without counting writes or heeding stuck cells. What would run past the
// last cell is dropped: ten bytes at offset 250 store six.
void SimI2cMemory::load(const uint8_t* bytes, uint32_t offset, uint32_t length)
{
    std::lock_guard<std::mutex> g(m_);
    for (uint32_t i = 0; i < length && offset + i < sizeof bytes_; i++) bytes_[offset + i] = bytes[i];
}

// Gives the values a bus read would see, stuck cells included, but ignores the deaf range. Bytes
// past the end of the memory are left as they were in the caller's buffer.
void SimI2cMemory::dump(uint8_t* bytes, uint32_t offset, uint32_t length) const
{
    std::lock_guard<std::mutex> g(m_);
    for (uint32_t i = 0; i < length && offset + i < sizeof bytes_; i++)
        bytes[i] = stuck_[offset + i] >= 0 ? uint8_t(stuck_[offset + i]) : bytes_[offset + i];
}

// Holds one cell at the low eight bits of value, or releases it when value is negative. The stored
// byte is kept underneath and shows again on release.
void SimI2cMemory::stick(uint8_t reg, int value)
{
    std::lock_guard<std::mutex> g(m_);
    stuck_[reg] = value < 0 ? -1 : value & 0xFF;
}

uint32_t SimI2cMemory::writes() const
{
    std::lock_guard<std::mutex> g(m_);
    return writes_;
}

// ---------------------------------------------------------------------------
// Board

SimPciBoard::SimPciBoard(const SimPciBoardSettings& settings) : settings_(settings)
{
    static constexpr PciModelOps kOps = {BarRead, BarWrite, nullptr, nullptr, nullptr};
    // The bus side knows only hook_.model; BarRead and BarWrite cast that pointer back to the Hook
    // to find self, so model has to stay at the start of Hook.
    hook_.model.ops = &kOps;
    hook_.model.device = nullptr;
    hook_.self = this;
    info_ = PciModelInfo{};
    info_.vendorId = settings.vendorId;
    info_.deviceId = settings.deviceId;
    info_.subsystemVendorId = settings.vendorId;
    info_.subsystemId = settings.deviceId;
    info_.revision = 1;
    info_.classCode = 0x048000;  // multimedia, other
    info_.barSize[0] = 4096;
    info_.legacyInterrupt = settings.legacyInterrupt;
    info_.msi = settings.msi;
    // The level interrupt starts masked (as a system that used the board's
    // message-signalled interrupt leaves it): a driver that takes the level
    // interrupt must unmask it.
    info_.command = PCI_COMMAND_INTERRUPT_DISABLE;
    // A unique id of 0 means none was given, and one is built from the serial: serial 10001
    // (0x2711) gives 0x5A17000000002711.
    if (!settings_.uniqueId) settings_.uniqueId = 0x5A17000000000000ull | settings.serial;
    memset(fpga_, 0, sizeof fpga_);
    uint8_t serial[4];
    // The serial is stored low byte first at EEPROM offsets 8 to 11, so 10001 becomes 11 27 00 00
    // in hex. The rest of the EEPROM keeps its 0xFF fill.
    for (int i = 0; i < 4; i++) serial[i] = uint8_t(settings.serial >> (8 * i));
    eeprom_.load(serial, 8, 4);
    attachI2c(kEepromAddress, &eeprom_);
    attachI2c(kEdidAddress[0], &edid_[0]);
    attachI2c(kEdidAddress[1], &edid_[1]);
    attachI2c(kCodecAddress, &codec_);
    // Initial modes are written without the lock, as no other thread can have the object yet, and
    // unlike setInputMode this makes no interrupt pending. An index outside the table leaves the
    // input's registers zero, which reads as no signal.
    for (int n = 0; n < 4 && n < settings_.inputs; n++) {
        const int index = settings_.inputMode[n];
        if (index < 0 || index >= VESA_NUM_STD_MODES) continue;
        const vesa_videomode& m = videomodes[VESA_NUM_CUSTOM_MODES + index];
        writeInputLocked(n, m.HorAddrTime ? &m : nullptr);
    }
}

SimPciBoard::~SimPciBoard() = default;

// Puts a device on the bus, replacing one already at that address; a null device makes the address
// stop acknowledging. The pointer is borrowed, so the device must outlive its use here. This takes
// m_, so it must not be called with the lock held.
void SimPciBoard::attachI2c(uint8_t address, SimI2cDevice* device)
{
    std::lock_guard<std::mutex> g(m_);
    for (auto& entry : i2c_)
        if (entry.first == address) {
            entry.second = device;
            return;
        }
    i2c_.emplace_back(address, device);
}

// Runs with m_ held, since it is reached through BarWrite. A memory device then takes its own
// mutex, so the lock order is board first, device second.
bool SimPciBoard::i2cWrite(uint8_t address, uint8_t reg, uint8_t value)
{
    for (auto& entry : i2c_)
        if (entry.first == address && entry.second) return entry.second->writeByte(reg, value);
    return false;
}

// Answers from the address list alone, without a transfer, so a device's write count does not
// change.
bool SimPciBoard::i2cAttachedLocked(uint8_t address) const
{
    for (const auto& entry : i2c_)
        if (entry.first == address && entry.second) return true;
    return false;
}

// An absent device yields 0xFF and false, while an attached memory that refuses leaves *value
// alone. Through register 0x200 the first shows as status 0xFF02 and the second as 0x0002.
bool SimPciBoard::i2cRead(uint8_t address, uint8_t reg, uint8_t* value)
{
    for (auto& entry : i2c_)
        if (entry.first == address && entry.second) return entry.second->readByte(reg, value);
    *value = 0xFF;  // nobody drives the bus
    return false;
}

// ---------------------------------------------------------------------------
// Inputs

void SimPciBoard::writeInputLocked(int input, const vesa_videomode* mode)
{
    // The input number is not checked here; callers must pass 0 to 3 to stay within the
    // measurement registers.
    uint8_t* r = fpga_ + kInputRegisters + 8 * input;
    memset(r, 0, 8);
    if (!mode) return;
    const bool interlaced = (mode->Type & VESA_MODE_INTERLACED) != 0;
    // The count is the whole raster, blanking included: 1024x768 at 60 Hz has 768 + 3 + 6 + 29 =
    // 806 lines, stored as 0x26, 0x03. For an interlaced mode it is the lines of one field,
    // rounded up.
    uint32_t lines = uint32_t(mode->VerAddrTime) + mode->VerFrontPorch + mode->VerSyncTime + mode->VerBackPorch;
    if (interlaced) lines = (lines + 1) / 2;
    // The mode table's rate is in thousandths of a hertz and the register's in tenths, rounded to
    // nearest: 60004 becomes 600, stored as 0x58, 0x02.
    const uint32_t tenths = (mode->VerFrequency + 50) / 100;
    r[0] = uint8_t(lines);
    r[1] = uint8_t(lines >> 8);
    r[2] = uint8_t(tenths);
    r[3] = uint8_t(tenths >> 8);
    r[4] = uint8_t(((mode->Type & VESA_MODE_HSYNC_POS) ? 1 : 0) | ((mode->Type & VESA_MODE_VSYNC_POS) ? 2 : 0) |
                   (interlaced ? 4 : 0));
    r[5] = uint8_t(mode->VerSyncTime);
}

// Changes what an input measures and signals it as interrupt source bit 0. A null mode means the
// signal went away, and that is signalled too. Input numbers outside 0 to 3 are ignored.
void SimPciBoard::setInputMode(int input, const vesa_videomode* mode)
{
    if (input < 0 || input >= 4) return;
    std::lock_guard<std::mutex> g(m_);
    writeInputLocked(input, mode);
    pending_ |= 1;
    raised_++;
    updateInterruptLocked();
}

// The index counts from the first standard mode, after the custom ones in the table; a negative
// index removes the signal. Unused table slots have a zero width and are refused. No lock is taken
// here because setInputMode takes it.
bool SimPciBoard::setInputStandardMode(int input, int index)
{
    if (index < 0) {
        setInputMode(input, nullptr);
        return true;
    }
    if (index >= VESA_NUM_STD_MODES || !videomodes[VESA_NUM_CUSTOM_MODES + index].HorAddrTime) return false;
    setInputMode(input, &videomodes[VESA_NUM_CUSTOM_MODES + index]);
    return true;
}

// ---------------------------------------------------------------------------
// Interrupts

void SimPciBoard::updateInterruptLocked()
{
    // The line is a level worked out afresh from both masks, so this must run after every change
    // to pending_ or enabled_. Until a PCI device is attached there is no line to drive.
    if (PciDevice* d = hook_.model.device) d->setInterrupt((pending_ & enabled_) != 0);
}

// Only the low eight source bits exist. The count goes up once a call, even if the sources were
// already pending or are masked.
void SimPciBoard::raiseInterrupt(uint32_t sources)
{
    std::lock_guard<std::mutex> g(m_);
    pending_ |= sources & 0xFF;
    raised_++;
    updateInterruptLocked();
}

uint64_t SimPciBoard::interruptsRaised() const
{
    std::lock_guard<std::mutex> g(m_);
    return raised_;
}

uint64_t SimPciBoard::barWrites() const
{
    std::lock_guard<std::mutex> g(m_);
    return barWrites_;
}

// ---------------------------------------------------------------------------
// FPGA registers

uint8_t SimPciBoard::fpgaRegister(uint8_t reg) const
{
    // Looks at the stored byte directly, so a test can read any register without using up a bit of
    // the unique id.
    std::lock_guard<std::mutex> g(m_);
    return fpga_[reg];
}

// Stores the byte without the side effects of a bus write: setting the unique id register this way
// neither loads an id nor restarts its read-out.
void SimPciBoard::setFpgaRegister(uint8_t reg, uint8_t value)
{
    std::lock_guard<std::mutex> g(m_);
    fpga_[reg] = value;
}

uint8_t SimPciBoard::fpgaRead(uint8_t reg)
{
    if (reg != kUniqueIdRegister) return fpga_[reg];
    // One bit of the id a read, most significant first.
    if (idBits_ <= 0) return 0;
    // Decrementing first makes the shift run from 63 down to 0 over 64 reads; after that the
    // register reads 0 until the read-out is restarted.
    idBits_--;
    return uint8_t((idShift_ >> idBits_) & 1);
}

void SimPciBoard::fpgaWrite(uint8_t reg, uint8_t value)
{
    fpga_[reg] = value;
    if (reg != kUniqueIdRegister) return;
    // Bit 0 high loads an id (bit 1 chooses the second one); the read-out
    // starts when bit 0 goes low again.
    if (value & 1) {
        // The second id is the bitwise complement of the first. With no bits left to give, reads
        // return 0 while bit 0 is high.
        idShift_ = (value & 2) ? ~settings_.uniqueId : settings_.uniqueId;
        idBits_ = 0;
    } else {
        // Reads never alter idShift_, so another write with bit 0 low rewinds to the top bit of
        // the same id.
        idBits_ = 64;
    }
}

// ---------------------------------------------------------------------------
// BAR0

uint64_t SimPciBoard::barRead(int bar, uint64_t offset, int width)
{
    if (bar != 0) return ~uint64_t(0);
    // Narrow reads fetch the whole register and then pick out their bytes: one byte at 0x00A reads
    // 0x008 and shifts by 16. Side effects are therefore those of a full read.
    const uint64_t word = offset & ~uint64_t(3);
    uint32_t v = 0;
    switch (word) {
    case 0x000: v = settings_.fpgaVersion; break;
    // Masked sources still show in the low bits, while bit 31 tells whether an enabled one is
    // pending: pending 0x03 with enabled 0x02 reads 0x80000003. Reading clears nothing.
    case 0x008: v = pending_ | ((pending_ & enabled_) ? 0x80000000u : 0); break;
    case 0x010: v = enabled_; break;
    case 0x104: v = portAddress_; break;
    // With the unique id register selected, each read here consumes one bit of the id.
    case 0x108: v = fpgaRead(uint8_t(portAddress_)); break;
    case 0x204: v = i2cStatus_; break;
    default: v = 0; break;
    }
    if (width >= 4) return v;
    const unsigned shift = unsigned(offset & 3) * 8;
    return (v >> shift) & ((1u << (8 * width)) - 1);
}

void SimPciBoard::barWrite(int bar, uint64_t offset, int width, uint64_t value)
{
    // Only aligned 32-bit writes to BAR0 act; other widths and BARs are dropped before the write
    // is counted. Writes to unknown offsets are counted.
    if (bar != 0 || width != 4) return;
    barWrites_++;
    const uint32_t v = uint32_t(value);
    switch (offset) {
    case 0x00C:
        // Writing ones acknowledges those sources; the line drops only when no enabled source
        // remains pending.
        pending_ &= ~v;
        updateInterruptLocked();
        break;
    case 0x010:
        enabled_ = v & 0xFF;
        // Enabling a source that is already pending raises the line at once.
        updateInterruptLocked();
        break;
    case 0x104:
        portAddress_ = v & 0xFF;
        // The data has to be in 0x108 before the strobe: 0x42 to 0x108, then 0x80000010 to 0x104,
        // stores 0x42 in register 0x10. Without bit 31 the write only selects the register for a
        // later read.
        if (v & 0x80000000u) fpgaWrite(uint8_t(v), uint8_t(portData_));
        break;
    case 0x108: portData_ = v & 0xFF; break;
    case 0x200: {
        // Bit 31 starts a transfer and bit 30 makes it a read, with the address in bits 16-22, the
        // register in 8-15 and the data in 0-7. Reading EEPROM byte 8 is 0xC0560800.
        if (!(v & 0x80000000u)) break;
        const uint8_t address = uint8_t((v >> 16) & 0x7F), reg = uint8_t(v >> 8);
        uint8_t byte = 0;
        const bool ack = (v & 0x40000000u) ? i2cRead(address, reg, &byte) : i2cWrite(address, reg, uint8_t(v));
        // The transfer finishes within this write, so 0x204 holds its result straight away: bit 1
        // set for no acknowledge, the byte read in bits 8-15. A good read of 0x11 gives 0x1100.
        i2cStatus_ = (ack ? 0 : 2) | (uint32_t(byte) << 8);
        break;
    }
    default: break;
    }
}

// Takes m_ before the virtual call, so each override of barRead runs locked and must not call the
// public methods that lock m_ themselves.
uint64_t SimPciBoard::BarRead(PciModel* m, int bar, uint64_t offset, int width)
{
    SimPciBoard* self = reinterpret_cast<Hook*>(m)->self;
    std::lock_guard<std::mutex> g(self->m_);
    return self->barRead(bar, offset, width);
}

void SimPciBoard::BarWrite(PciModel* m, int bar, uint64_t offset, int width, uint64_t value)
{
    SimPciBoard* self = reinterpret_cast<Hook*>(m)->self;
    std::lock_guard<std::mutex> g(self->m_);
    self->barWrite(bar, offset, width, value);
}

// ---------------------------------------------------------------------------
// Models by name

bool SimSettings_Fail(char* error, size_t size, const char* format, const char* a, const char* b)
{
    // Both strings are always passed, and a format may use fewer. The constant false result lets
    // callers report and fail in one return statement.
    if (error && size) snprintf(error, size, format, a, b);
    return false;
}

// Both lists end with a null pointer and either may be null altogether. The first key found in
// neither fails the check, which catches misspelt settings.
bool SimSettings_KnownKeys(KernDictionary* d, const char* const* keys, const char* const* extra, char* error,
                           size_t size)
{
    for (int i = 0; const char* key = d->keyAt(i); i++) {
        bool known = false;
        for (const char* const* k = keys; k && *k; k++) known |= strcmp(*k, key) == 0;
        for (const char* const* k = extra; k && *k; k++) known |= strcmp(*k, key) == 0;
        if (!known) return SimSettings_Fail(error, size, "unknown setting \"%s\"", key);
    }
    return true;
}

// An absent key succeeds and leaves *out alone, so callers put the default there first. A wrong
// type or a value outside lo to hi, both inclusive, also leaves it unchanged.
bool SimSettings_Number(KernDictionary* d, const char* key, int64_t lo, int64_t hi, int64_t* out, char* error,
                        size_t size)
{
    if (!d->has(key)) return true;
    int64_t v = 0;
    if (!d->getNumber(key, &v)) return SimSettings_Fail(error, size, "%s must be a number", key);
    if (v < lo || v > hi) return SimSettings_Fail(error, size, "%s is out of range", key);
    *out = v;
    return true;
}

// Goes through the 64-bit version so that the range is checked before narrowing; lo and hi must
// themselves fit in 32 bits.
bool SimSettings_Number(KernDictionary* d, const char* key, int64_t lo, int64_t hi, uint32_t* out, char* error,
                        size_t size)
{
    int64_t v = *out;
    if (!SimSettings_Number(d, key, lo, hi, &v, error, size)) return false;
    *out = uint32_t(v);
    return true;
}

bool SimSettings_Flag(KernDictionary* d, const char* key, bool* out, char* error, size_t size)
{
    if (!d->has(key)) return true;
    if (!d->getBool(key, out)) return SimSettings_Fail(error, size, "%s must be true or false", key);
    return true;
}

bool SimSettings_Interrupts(KernDictionary* d, bool* legacy, bool* msi, char* error, size_t size)
{
    if (!d->has("Interrupts")) return true;
    // A value that is not a string gives null here and ends in the error branch, with an empty
    // name in the message.
    const char* kind = d->getString("Interrupts");
    if (kind && !strcmp(kind, "msi")) {
        *legacy = false;
        *msi = true;
    } else if (kind && !strcmp(kind, "legacy")) {
        *legacy = true;
        *msi = false;
    } else if (kind && !strcmp(kind, "both")) {
        *legacy = *msi = true;
    } else {
        return SimSettings_Fail(error, size, "Interrupts must be \"msi\", \"legacy\" or \"both\", not \"%s\"",
                                kind ? kind : "");
    }
    return true;
}

namespace {

bool Fail(char* error, size_t size, const char* format, const char* a = "", const char* b = "")
{
    return SimSettings_Fail(error, size, format, a, b);
}

// Overlays the dictionary on the defaults already in *s; with no dictionary they stand. Fields are
// stored as they are read, so after a failure *s may be partly changed and should not be used.
bool ReadSettings(KernDictionary* d, SimPciBoardSettings* s, const char* const* extra, char* error, size_t size)
{
    if (!d) return true;
    static const char* const kKeys[] = {"Model", "DeviceId", "VendorId", "Serial", "FpgaVersion", "UniqueId", "Interrupts",
                                        "Input", nullptr};
    if (!SimSettings_KnownKeys(d, kKeys, extra, error, size)) return false;
    int64_t v;
    v = s->deviceId;
    if (!SimSettings_Number(d, "DeviceId", 0, 0xFFFF, &v, error, size)) return false;
    s->deviceId = uint16_t(v);
    v = s->vendorId;
    // The range stops short of 0xFFFF, which on PCI means that no device is present.
    if (!SimSettings_Number(d, "VendorId", 0, 0xFFFE, &v, error, size)) return false;
    s->vendorId = uint16_t(v);
    if (!SimSettings_Number(d, "Serial", 0, 999999, &s->serial, error, size) ||
        !SimSettings_Number(d, "FpgaVersion", 0, 0xFFFFFFFE, &s->fpgaVersion, error, size))
        return false;
    // The id travels as a signed number, so one with its top bit set is written as negative: -1
    // stands for all ones.
    v = int64_t(s->uniqueId);
    if (!SimSettings_Number(d, "UniqueId", INT64_MIN, INT64_MAX, &v, error, size)) return false;
    s->uniqueId = uint64_t(v);
    if (!SimSettings_Interrupts(d, &s->legacyInterrupt, &s->msi, error, size)) return false;
    if (d->has("Input")) {
        KernDictionary* inputs = d->getDictionary("Input");
        if (!inputs) return Fail(error, size, "Input must hold Input.<n>.Mode entries");
        for (int i = 0; const char* key = inputs->keyAt(i); i++) {
            // Only the single characters 0 to 3 are accepted: "3" gives 3, while "4" and "03" give
            // -1 and are refused below.
            const int n = key[0] >= '0' && key[0] <= '3' && key[1] == '\0' ? key[0] - '0' : -1;
            KernDictionary* input = n >= 0 ? inputs->getDictionary(key) : nullptr;
            if (!input) return Fail(error, size, "Input.%s: inputs are numbered 0 to 3", key);
            for (int k = 0; const char* name = input->keyAt(k); k++)
                if (strcmp(name, "Mode") != 0) return Fail(error, size, "Input.%s: unknown setting \"%s\"", key, name);
            int64_t mode = s->inputMode[n];
            if (!SimSettings_Number(input, "Mode", -1, VESA_NUM_STD_MODES - 1, &mode, error, size)) return false;
            // This lookup relies on the range check before it to keep the index inside the table.
            // A mode of -1 means no signal and skips it.
            if (mode >= 0 && !videomodes[VESA_NUM_CUSTOM_MODES + mode].HorAddrTime)
                return Fail(error, size, "Input.%s.Mode: no such standard mode", key);
            s->inputMode[n] = int(mode);
        }
    }
    return true;
}

} // namespace

bool SimPciBoard_ReadSettings(KernDictionary* settings, SimPciBoardSettings* s, const char* const* extraKeys,
                              char* error, size_t errorSize)
{
    return ReadSettings(settings, s, extraKeys, error, errorSize);
}

// The unknown-model message prints this list, so it has to match the names SimPciBoard_Create
// compares against.
const char* SimPciBoard_Models() { return "basic tormel quensa gen2"; }

// Hands the named model its settings and returns a new board that the caller owns, or null. The
// other families read their own settings, so only the basic model's are read here, with no extra
// keys allowed.
SimPciBoard* SimPciBoard_Create(const char* model, KernDictionary* settings, char* error, size_t errorSize)
{
    if (model && (strcmp(model, "tormel") == 0 || strcmp(model, "quensa") == 0))
        return SimGn4124Board_Create(model, settings, error, errorSize);
    if (model && strcmp(model, "gen2") == 0) return Gen2BoardModel_Create(settings, error, errorSize);
    if (!model || strcmp(model, "basic") != 0) {
        Fail(error, errorSize, "unknown board model \"%s\" (models: %s)", model ? model : "", SimPciBoard_Models());
        return nullptr;
    }
    SimPciBoardSettings s;
    if (!ReadSettings(settings, &s, nullptr, error, errorSize)) return nullptr;
    return new (std::nothrow) SimPciBoard(s);
}
