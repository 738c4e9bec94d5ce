// The TVP5150 decoder model shared by the board models: its registers, the
// patch download that flips the ROM version, and the lock status and
// standard of the source.
#include "sim/tvp5150_model.h"

// Serves register reads and writes from a 256-byte array, except that lock status and standard are
// derived from the source's standard at each read. Patch bytes are counted as they arrive, and the
// closing write compares that count. Methods that touch this state after construction hold m_.
SimTvp5150::SimTvp5150(uint32_t standard, bool patched) : standard_(standard)
{
    regs_[0x82] = 4;
    regs_[0x83] = patched ? 0x8C : 0x00;
}

bool SimTvp5150::writeByte(uint8_t reg, uint8_t value)
{
    std::lock_guard<std::mutex> g(m_);
    if (reg == 0x7E) patchBytes_++;
    // The count must match exactly; a short stream leaves the ROM version as it was.
    if (reg == 0x7F && value == 0 && patchBytes_ == kPatchSize) regs_[0x83] = 0x8C;
    regs_[reg] = value;
    return true;
}

bool SimTvp5150::readByte(uint8_t reg, uint8_t* value)
{
    std::lock_guard<std::mutex> g(m_);
    uint32_t w, h;
    Size(standard_, &w, &h);
    const bool locked = w != 0;
    // Values written to 0x88 or 0x8C are stored but never read back.
    if (reg == 0x88)
        *value = locked ? 0x06 : 0;
    else if (reg == 0x8C)
        *value = uint8_t(locked ? standard_ : 0);
    else
        *value = regs_[reg];
    return true;
}

void SimTvp5150::setStandard(uint32_t standard)
{
    std::lock_guard<std::mutex> g(m_);
    standard_ = standard;
}

uint32_t SimTvp5150::standard() const
{
    std::lock_guard<std::mutex> g(m_);
    return standard_;
}

bool SimTvp5150::patched() const
{
    std::lock_guard<std::mutex> g(m_);
    return regs_[0x83] == 0x8C;
}

uint32_t SimTvp5150::patchBytes() const
{
    std::lock_guard<std::mutex> g(m_);
    return patchBytes_;
}

void SimTvp5150::Size(uint32_t standard, uint32_t* width, uint32_t* height)
{
    *width = *height = 0;
    // Only the low nibble counts, so 0x13 is treated as 3.
    switch (standard & 0x0F) {
    case 3: case 5: case 7: case 11: *width = 720, *height = 576; break;
    case 1: case 9: *width = 720, *height = 480; break;
    default: break;
    }
}
