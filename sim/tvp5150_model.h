// The TVP5150 video decoder as the board models see it on their two-wire
// bus: a register file with the ROM version at 0x82/0x83 (4/0x8C once
// patched: a whole patch stream through 0x7E, ended by 0x7F := 0), and the
// lock status (0x88) and video standard (0x8C) of the S-Video/composite
// source. Safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>

#include "sim/pci_board_model.h"

class SimTvp5150 final : public SimI2cDevice {
public:
    static constexpr uint32_t kPatchSize = 6051;

    // `standard` is the source's standard nibble (0: no signal).
    explicit SimTvp5150(uint32_t standard = 0, bool patched = true);
    bool writeByte(uint8_t reg, uint8_t value) override;
    bool readByte(uint8_t reg, uint8_t* value) override;

    void setStandard(uint32_t standard);
    uint32_t standard() const;
    bool patched() const;
    uint32_t patchBytes() const;  // bytes written to the patch port

    // The picture of a standard: 720 x 576 for the 625-line standards
    // (3, 5, 7, 11), 720 x 480 for the 525-line ones (1, 9), else 0 x 0 (no
    // lock).
    static void Size(uint32_t standard, uint32_t* width, uint32_t* height);

private:
    mutable std::mutex m_;
    uint8_t regs_[256] = {};
    uint32_t standard_;
    uint32_t patchBytes_ = 0;
};
