// The GN4124 bridge model shared by the first-generation boards: BAR4 (GPIO
// with interrupt, two-wire master, configuration loader with the image
// check, local clock lock, interrupt status and routing), the two-wire bus
// with the FPGA's byte registers, the boot EEPROM, the gated EDID memories
// and the front-end register files, and the models by name.
#include "sim/gn4124_board_model.h"

#include <cstdio>
#include <cstring>
#include <new>

#include <zlib.h>


namespace {

constexpr uint8_t kFpgaAddress = 0x60;
constexpr uint8_t kEepromAddress = 0x56;
constexpr uint8_t kIslAddress = 0x4C;
constexpr uint8_t kSiiAddress = 0x3C;
constexpr uint32_t kMaxImage = 16u << 20;
constexpr uint32_t kClockMask = 0x07F7F3FF;
constexpr uint32_t kK = 2, kDelta = 4;  // the boards' pixels per FPGA clock and start delay

// The configuration images the boards accept: a 32-byte little-endian header
// (magic "HLCXFPGA", family, version, length, CRC-32 of the payload, header
// size 32, reserved) and the payload, at the family's size.
constexpr uint8_t kMagic[8] = {'H', 'L', 'C', 'X', 'F', 'P', 'G', 'A'};
constexpr uint32_t kHeader = 32;

uint32_t Le32(const uint8_t* p) { return p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool ImageGood(const std::vector<uint8_t>& image, uint32_t family)
{
    const uint32_t size = family == SIM_IMAGE_QUENSA ? 638840u : family == SIM_IMAGE_TORMEL ? 1484404u : 0;
    if (image.size() != size || size < kHeader || memcmp(image.data(), kMagic, sizeof kMagic) != 0) return false;
    if (Le32(&image[8]) != family || Le32(&image[16]) != size || Le32(&image[24]) != kHeader) return false;
    const uint32_t crc = uint32_t(crc32(0L, image.data() + kHeader, uInt(size - kHeader)));
    return crc == Le32(&image[20]);
}

uint32_t RoundPow2(uint32_t v)
{
    uint32_t p = 16;
    while (p < v) p <<= 1;
    return p;
}

void Record(uint8_t* at, uint16_t tag, uint32_t value)
{
    at[0] = uint8_t(tag);
    at[1] = uint8_t(tag >> 8);
    for (int i = 0; i < 4; i++) at[2 + i] = uint8_t(value >> (8 * i));
}

}  // namespace

// ---------------------------------------------------------------------------
// Register files

bool SimRegisterFile::writeByte(uint8_t reg, uint8_t value)
{
    std::lock_guard<std::mutex> g(m_);
    regs_[reg] = value;
    writes_[reg]++;
    return true;
}

bool SimRegisterFile::readByte(uint8_t reg, uint8_t* value)
{
    std::lock_guard<std::mutex> g(m_);
    *value = regs_[reg];
    return true;
}

void SimRegisterFile::set(uint8_t reg, uint8_t value)
{
    std::lock_guard<std::mutex> g(m_);
    regs_[reg] = value;
}

uint8_t SimRegisterFile::get(uint8_t reg) const
{
    std::lock_guard<std::mutex> g(m_);
    return regs_[reg];
}

uint32_t SimRegisterFile::writes(uint8_t reg) const
{
    std::lock_guard<std::mutex> g(m_);
    return writes_[reg];
}

// ---------------------------------------------------------------------------
// Board

SimGn4124Board::SimGn4124Board(const SimGn4124Settings& settings, uint32_t imageFamily, uint16_t clockSetting,
                               uint32_t bar0Size)
    : SimPciBoard(settings.base), g_(settings), family_(imageFamily), clockSetting_(clockSetting)
{
    info_.barSize[0] = RoundPow2(bar0Size);
    info_.barSize[4] = 4096;
    // The factory record list with this board's identity and serial number.
    uint8_t rom[256];
    memset(rom, 0xFF, sizeof rom);
    Record(rom + 0, 0xF808, 0x0809F03C);
    Record(rom + 6, 0xF808, 0x0001F03C);
    Record(rom + 12, 0xF000, uint32_t(settings.base.deviceId) << 16 | settings.base.vendorId);
    Record(rom + 18, 0xF06C, settings.base.serial);
    Record(rom + 24, 0xF05C, 0x00008002);
    Record(rom + 30, 0xF060, 0x0000584F);
    Record(rom + 36, 0xF004, 0x00000147);
    Record(rom + 42, 0xF850, 0x00000028);
    Record(rom + 48, 0xF800, 0x00025000);
    rom[54] = rom[55] = 0xFF;
    eeprom().load(rom, 0, sizeof rom);
    attachI2c(kIslAddress, &isl_);
    attachI2c(kSiiAddress, &sii_);
    isl_.set(0x00, 0x10);
    std::lock_guard<std::mutex> g(m_);
    updateSyncInputsLocked();
}

SimGn4124Board::~SimGn4124Board() = default;

void SimGn4124Board::setVgaSource(const SimDmtMode* mode, int syncClass)
{
    std::lock_guard<std::mutex> g(m_);
    g_.vga = mode;
    vgaSync_ = syncClass;
    updateSyncInputsLocked();
    sourceChangedLocked();
}

void SimGn4124Board::setDviSource(const SimDmtMode* mode)
{
    std::lock_guard<std::mutex> g(m_);
    g_.dvi = mode;
    updateSyncInputsLocked();
    sourceChangedLocked();
}

void SimGn4124Board::updateSyncInputsLocked()
{
    uint8_t rec[12], s1, s2;
    SimDmt_AnalogRecord(g_.vga, rec, &s1, &s2, vgaSync_);
    isl_.set(0x01, s1);
    isl_.set(0x02, s2);
    // The DVI receiver's sync presence on GPIO inputs 8 (first link) and 9
    // (second link).
    gpioIn_ = (gpioIn_ & ~0x300u) | (g_.dvi ? 0x100u : 0) | (SimDmt_DualLink(g_.dvi) ? 0x200u : 0);
}

bool SimGn4124Board::fpgaConfigured() const
{
    std::lock_guard<std::mutex> g(m_);
    return configured_;
}
uint32_t SimGn4124Board::fpgaWrites(uint8_t reg) const
{
    std::lock_guard<std::mutex> g(m_);
    return fpgaWriteCount_[reg];
}
uint32_t SimGn4124Board::imagesLoaded() const
{
    std::lock_guard<std::mutex> g(m_);
    return loaded_;
}
uint32_t SimGn4124Board::imagesRejected() const
{
    std::lock_guard<std::mutex> g(m_);
    return rejected_;
}
uint32_t SimGn4124Board::gpioOut() const
{
    std::lock_guard<std::mutex> g(m_);
    return gpioOut_;
}
bool SimGn4124Board::edidBridgeEnabled() const
{
    std::lock_guard<std::mutex> g(m_);
    return family_ == SIM_IMAGE_TORMEL ? (gpioOut_ & 0x1000) != 0 : (fpga_[0xC5] & 4) != 0;
}
uint32_t SimGn4124Board::routingWrites() const
{
    std::lock_guard<std::mutex> g(m_);
    return routingWrites_;
}
uint32_t SimGn4124Board::eepromBusWrites() const
{
    std::lock_guard<std::mutex> g(m_);
    return eepromWrites_;
}
uint32_t SimGn4124Board::busNacks() const
{
    std::lock_guard<std::mutex> g(m_);
    return nacks_;
}
uint32_t SimGn4124Board::eepromLargestWrite() const
{
    std::lock_guard<std::mutex> g(m_);
    return eepromLargest_;
}
bool SimGn4124Board::eepromCrossedPage() const
{
    std::lock_guard<std::mutex> g(m_);
    return eepromCrossed_;
}

SimGn4124Board::Window SimGn4124Board::window() const
{
    std::lock_guard<std::mutex> g(m_);
    return windowLocked();
}

SimGn4124Board::Window SimGn4124Board::windowLocked() const
{
    Window w{};
    const uint32_t fields = (fpga_[137] & 0x08) ? 2 : 1;
    uint32_t split = (uint32_t(fpga_[136]) + 1) / fields;
    if (split == 0) split = 1;
    const uint32_t start = fpga_[132] | uint32_t(fpga_[133]) << 8;
    w.format = fpga_[0xC0] & 0x0F;
    w.x = (start + kDelta) * kK * split + ((fpga_[193] & 2) ? 1 : 0);
    w.y = (fpga_[128] | uint32_t(fpga_[129]) << 8) * fields;
    w.width = fpga_[0xC9] | uint32_t(fpga_[0xCA]) << 8;
    const uint32_t first = fpga_[128] | uint32_t(fpga_[129]) << 8, last = fpga_[130] | uint32_t(fpga_[131]) << 8;
    w.height = last > first ? (last - first) * fields : 0;
    return w;
}

const SimDmtMode* SimGn4124Board::activeSourceLocked() const { return dviSelected() ? g_.dvi : g_.vga; }

std::vector<uint8_t> SimGn4124Board::renderLocked() const
{
    const Window w = windowLocked();
    if (!activeSourceLocked()) return {};
    return SimPicture_Render(w.format, w.x, w.y, w.width, w.height, false);
}

// ---------------------------------------------------------------------------
// FPGA byte registers

uint8_t SimGn4124Board::fpgaRead(uint8_t reg)
{
    if (reg < 20) {
        // The timing counters of the path feeding the capture.
        uint8_t rec[20] = {};
        if (dviSelected()) {
            SimDmt_DviRecord(g_.dvi, kK, rec);
        } else {
            // Analog counters: lines and line period at 0, the two vertical
            // sync edges at 8, the vertical sync width at 12.
            uint8_t t[12], s1, s2;
            SimDmt_AnalogRecord(g_.vga, t, &s1, &s2, vgaSync_);
            memcpy(rec, t, 4);
            memcpy(rec + 8, t + 4, 4);
            memcpy(rec + 12, t + 10, 2);
        }
        return rec[reg];
    }
    if (reg == 0xF4) return uint8_t(fpga_[reg] | 1);  // the DDR controller is ready
    return SimPciBoard::fpgaRead(reg);
}

void SimGn4124Board::fpgaWrite(uint8_t reg, uint8_t value)
{
    fpgaWriteCount_[reg]++;
    if (reg < 20) return;  // counter commands: freeze, release, restart
    SimPciBoard::fpgaWrite(reg, value);
}

// ---------------------------------------------------------------------------
// Two-wire bus

bool SimGn4124Board::busRead(uint8_t address, uint8_t reg, uint8_t* value)
{
    if (address == kFpgaAddress) {
        if (!configured_) return false;
        *value = fpgaRead(reg);
        return true;
    }
    if ((address == 0x53 || address == 0x54) && !edidBridgeEnabledLocked()) return false;
    return i2cRead(address, reg, value);
}

bool SimGn4124Board::busWrite(uint8_t address, uint8_t reg, uint8_t value)
{
    if (address == kFpgaAddress) {
        if (!configured_) return false;
        fpgaWrite(reg, value);
        return true;
    }
    if ((address == 0x53 || address == 0x54) && !edidBridgeEnabledLocked()) return false;
    return i2cWrite(address, reg, value);
}

bool SimGn4124Board::edidBridgeEnabledLocked() const
{
    return family_ == SIM_IMAGE_TORMEL ? (gpioOut_ & 0x1000) != 0 : (fpga_[0xC5] & 4) != 0;
}

bool SimGn4124Board::present(uint8_t address) const
{
    if (address == kFpgaAddress) return configured_;
    if (address == 0x53 || address == 0x54) return edidBridgeEnabledLocked();
    return i2cAttachedLocked(address);
}

void SimGn4124Board::twiStartLocked()
{
    const bool read = (twiCtrl_ & 0x01) != 0;
    twiAck_ = present(twiAddress_);
    twiIrt_ = twiAck_ ? 0x01 : 0x04;
    if (!twiAck_) {
        nacks_++;
        twiFifo_.clear();
        return;
    }
    if (read) return;  // bytes come at the data register's reads
    if (twiFifo_.empty()) return;
    twiPointer_ = twiFifo_[0];
    const uint32_t n = uint32_t(twiFifo_.size()) - 1;
    if (twiAddress_ == kEepromAddress && n > 0) {
        eepromWrites_++;
        if (n > eepromLargest_) eepromLargest_ = n;
        if ((twiPointer_ & 7) + n > 8) eepromCrossed_ = true;
    }
    for (uint32_t i = 0; i < n; i++) busWrite(twiAddress_, uint8_t(twiPointer_ + i), twiFifo_[1 + i]);
    twiPointer_ = uint8_t(twiPointer_ + n);
    twiFifo_.clear();
}

// ---------------------------------------------------------------------------
// Configuration loader

void SimGn4124Board::fclPinsLocked(uint32_t pins)
{
    const uint32_t before = fclPins_;
    fclPins_ = pins;
    const bool progWas = before & 4, prog = pins & 4;
    if (progWas && !prog) {
        // PROGRAM asserted: the FPGA forgets its configuration.
        configured_ = false;
        image_.clear();
        declared_ = 0;
        bitCount_ = 0;
        byte_ = 0;
        fclStatus_ &= uint16_t(~0x28);
        return;
    }
    if (!progWas && prog) {
        fclStatus_ |= 0x20;  // ready for data
        return;
    }
    if (!prog || configured_ || !(fclStatus_ & 0x20)) return;
    if ((before & 1) || !(pins & 1)) return;  // data is taken on the rising clock edge
    byte_ = uint8_t(byte_ | (((pins >> 1) & 1) << bitCount_));
    if (++bitCount_ == 8) fclByteLocked();
}

void SimGn4124Board::fclByteLocked()
{
    image_.push_back(byte_);
    bitCount_ = 0;
    byte_ = 0;
    if (image_.size() == kHeader) {
        // The header says how long the image is; not an image: checked (and
        // refused) at once.
        declared_ = Le32(&image_[16]);
        if (memcmp(image_.data(), kMagic, sizeof kMagic) != 0 || declared_ < kHeader || declared_ > kMaxImage)
            declared_ = kHeader;
        image_.reserve(declared_);
    }
    if (image_.size() < kHeader || image_.size() < declared_) return;
    if (ImageGood(image_, family_)) {
        configured_ = true;
        loaded_++;
        fclStatus_ |= 0x08;
        fclIrq_ |= 0x08;
        memset(fpga_, 0, sizeof fpga_);
        appReset();
    } else {
        // A bad CRC pulls the status line low; DONE never comes.
        rejected_++;
        fclStatus_ &= uint16_t(~0x20);
        fclIrq_ |= 0x04;
    }
    image_.clear();
    image_.shrink_to_fit();
    declared_ = 0;
}

// ---------------------------------------------------------------------------
// Interrupts

void SimGn4124Board::raiseGpioInterruptLocked()
{
    gpioIntStatus_ |= 1;
    updateLineLocked();
}

void SimGn4124Board::setGpioInputLocked(uint32_t bit, bool high)
{
    gpioIn_ = high ? gpioIn_ | (1u << bit) : gpioIn_ & ~(1u << bit);
}

void SimGn4124Board::updateLineLocked()
{
    const bool gpio = (gpioIntStatus_ & ~gpioIntMask_ & 0xFFFF) != 0;
    intStat_ = gpio ? intStat_ | 0x8000 : intStat_ & ~0x8000u;
    const bool asserted = (intStat_ & intCfg_[0]) != 0;
    if (asserted) raised_++;
    if (PciDevice* d = device()) d->setInterrupt(asserted);
}

// ---------------------------------------------------------------------------
// BAR access

uint64_t SimGn4124Board::barRead(int bar, uint64_t offset, int width)
{
    if (bar == 0) {
        if (!configured_) return ~uint64_t(0);
        const uint32_t v = appRead(uint32_t(offset & ~uint64_t(3)));
        if (width >= 4) return v;
        return (v >> (8 * (offset & 3))) & ((1u << (8 * width)) - 1);
    }
    if (bar == 4) return bridgeRead(uint32_t(offset), width);
    return ~uint64_t(0);
}

void SimGn4124Board::barWrite(int bar, uint64_t offset, int width, uint64_t value)
{
    barWrites_++;
    if (bar == 4 && offset == 0xB0C) {
        fclPinsLocked(uint32_t(value));  // the loader's pins: millions of writes per image
        return;
    }
    if (bar == 0) {
        if (configured_ && width == 4) appWrite(uint32_t(offset), uint32_t(value));
        return;
    }
    if (bar == 4) bridgeWrite(uint32_t(offset), width, uint32_t(value));
}

uint64_t SimGn4124Board::bridgeRead(uint32_t offset, int width)
{
    const uint32_t word = offset & ~3u;
    uint32_t v = 0;
    switch (word) {
    case 0x008: v = g_.bridgeRevision; break;
    case 0x060: v = 0x2810; break;  // maximum payload 128 bytes, read request 512 bytes
    case 0x800: v = sysCfg_; break;
    case 0x804: v = reg804_; break;
    case 0x808:
        v = clock_;
        if (pllLocked_) v |= 0xC0000000u | ((sysCfg_ & 0x4000) ? 0x20000000u : 0);
        break;
    case 0x810: v = reg810_; break;
    case 0x814: v = intStat_; break;
    case 0x900: v = twiCtrl_; break;
    case 0x904: v = 0; break;  // the bus is never left busy
    case 0x908: v = twiAddress_; break;
    case 0x90C: {
        uint8_t b = 0xFF;
        if (twiAck_ && (twiCtrl_ & 0x01)) {
            busRead(twiAddress_, twiPointer_, &b);
            twiPointer_++;
        }
        v = b;
        break;
    }
    case 0x910:
        v = twiIrt_;
        twiIrt_ = 0;
        break;
    case 0x914: v = twiSize_; break;
    case 0x91C: v = 255; break;
    case 0xA00: v = gpioBypass_; break;
    case 0xA04: v = gpioDir_; break;
    case 0xA08: v = gpioOe_; break;
    case 0xA0C: v = gpioOut_; break;
    case 0xA10: v = gpioIn_; break;
    case 0xA14: v = gpioIntMask_; break;
    case 0xA20:
        v = gpioIntStatus_;
        gpioIntStatus_ = 0;  // read to acknowledge
        updateLineLocked();
        break;
    case 0xA24: v = gpioIntType_; break;
    case 0xA28: v = gpioIntValue_; break;
    case 0xB00: v = fclCtrl_; break;
    case 0xB04: v = fclStatus_; break;
    case 0xB0C: v = fclPins_; break;
    case 0xB10: v = fclEn_; break;
    case 0xB1C: v = fclDiv_; break;
    case 0xB20:
        v = fclIrq_;
        fclIrq_ = 0;
        break;
    default:
        if (word >= 0x820 && word <= 0x83C) v = intCfg_[(word - 0x820) / 4];
        break;
    }
    if (width >= 4) return v;
    return (v >> (8 * (offset & 3))) & ((1u << (8 * width)) - 1);
}

void SimGn4124Board::bridgeWrite(uint32_t offset, int width, uint32_t value)
{
    if (width == 1 && offset == 0x914) {
        twiSize_ = uint8_t(value);
        return;
    }
    switch (offset) {
    case 0x800: sysCfg_ = value; break;
    case 0x804: reg804_ = value; break;
    case 0x808: {
        const bool pulse = (value & (1u << 27)) != 0;
        clock_ = value & ~0xE0000000u;
        // The local clock locks after a reset pulse, and only on the board's
        // own setting.
        if (pulse) pllLocked_ = (clock_ & kClockMask) == ((uint32_t(clockSetting_) << 4) | 0x1F00C);
        break;
    }
    case 0x810: reg810_ = value; break;
    case 0x814:
        intStat_ &= ~(value & 0x7F00);
        updateLineLocked();
        break;
    case 0x900:
        twiCtrl_ = uint16_t(value);
        if (value & 0x40) twiFifo_.clear();
        break;
    case 0x908:
        twiAddress_ = uint8_t(value & 0x7F);
        twiStartLocked();
        break;
    case 0x90C:
        if (twiFifo_.size() < 64) twiFifo_.push_back(uint8_t(value));
        break;
    case 0xA00: gpioBypass_ = value; break;
    case 0xA04: gpioDir_ = value; break;
    case 0xA08: gpioOe_ = value; break;
    case 0xA0C: gpioOut_ = value & 0xFFFF; break;
    case 0xA18:
        gpioIntMask_ &= ~value;
        updateLineLocked();
        break;
    case 0xA1C:
        gpioIntMask_ |= value & 0xFFFF;
        updateLineLocked();
        break;
    case 0xA24: gpioIntType_ = value; break;
    case 0xA28: gpioIntValue_ = value; break;
    case 0xB00:
        fclCtrl_ = uint16_t(value);
        if (value & 0x40) {
            image_.clear();
            declared_ = 0;
            bitCount_ = 0;
            byte_ = 0;
        }
        break;
    case 0xB0C: fclPinsLocked(value); break;
    case 0xB10: fclEn_ = value; break;
    case 0xB1C: fclDiv_ = value; break;
    default:
        if (offset >= 0x820 && offset <= 0x83C) {
            if (offset == 0x820) routingWrites_++;
            intCfg_[(offset - 0x820) / 4] = value;
            updateLineLocked();
        }
        break;
    }
}

// ---------------------------------------------------------------------------
// Models by name

namespace {

bool Fail(char* error, size_t size, const char* format, const char* a = "")
{
    return SimSettings_Fail(error, size, format, a);
}

bool ReadSource(KernDictionary* d, const char* key, const SimDmtMode** out, char* error, size_t size)
{
    if (!d || !d->has(key)) return true;
    const char* name = d->getString(key);
    if (name && strcmp(name, "none") == 0) {
        *out = nullptr;
        return true;
    }
    const SimDmtMode* m = SimDmt_Find(name);
    if (!m) return Fail(error, size, "%s must name a DMT mode such as \"1024x768@60\", or \"none\"", key);
    *out = m;
    return true;
}

}  // namespace

SimPciBoard* SimGn4124Board_Create(const char* model, KernDictionary* settings, char* error, size_t errorSize)
{
    const bool tormel = model && strcmp(model, "tormel") == 0;
    const bool quensa = model && strcmp(model, "quensa") == 0;
    if (!tormel && !quensa) {
        Fail(error, errorSize, "unknown board model \"%s\"", model ? model : "");
        return nullptr;
    }
    SimGn4124Settings s;
    s.base.deviceId = tormel ? 0x3B00 : 0x3A00;
    s.base.inputs = 0;
    s.vga = SimDmt_Find("1024x768@60");
    static const char* const kExtra[] = {"Vga", "Dvi", "Video", "BridgeRevision", nullptr};
    if (!SimPciBoard_ReadSettings(settings, &s.base, kExtra, error, errorSize)) return nullptr;
    if (!ReadSource(settings, "Vga", &s.vga, error, errorSize)) return nullptr;
    if (!ReadSource(settings, "Dvi", &s.dvi, error, errorSize)) return nullptr;
    int64_t revision = s.bridgeRevision;
    if (settings && (!SimSettings_Number(settings, "Video", 0, 15, &s.videoStandard, error, errorSize) ||
                     !SimSettings_Number(settings, "BridgeRevision", 0, 255, &revision, error, errorSize)))
        return nullptr;
    s.bridgeRevision = uint8_t(revision);
    const uint16_t id = s.base.deviceId;
    if (tormel && id != 0x3B00 && id != 0x3B10) {
        Fail(error, errorSize, "a tormel board is 0x3B00 or 0x3B10");
        return nullptr;
    }
    if (quensa && id != 0x3A00 && id != 0x4000) {
        Fail(error, errorSize, "a quensa board is 0x3A00 or 0x4000");
        return nullptr;
    }
    if (tormel) return new (std::nothrow) SimTormelBoard(s);
    return new (std::nothrow) SimQuensaBoard(s);
}
