// Models of the first-generation capture boards, written from their register
// descriptions: the GN4124 bridge in BAR4 (GPIO block with its interrupt,
// two-wire master, FPGA configuration loader that accepts an image only when
// its CRC matches, local clock with its lock indications, interrupt status
// and routing) and the board behind it: the FPGA's byte registers on the
// two-wire bus at 0x60, the boot EEPROM at 0x56, the EDID memories at 0x54
// and 0x53 behind the EDID bridge, the ISL98001 digitiser (0x4C) and the
// SiI7181 receiver (0x3C) as register files with sync status from the video
// source, and the FPGA application in BAR0:
//   - Tormel (0x3B00, 0x3B10 without S-Video): DDR capture buffers A and B
//     per input, the descriptor-chain DMA engine, audio rings with 16-bit
//     page counters; the 0x3B00 has the TVP5150 decoder (0x5D) of its
//     S-Video/composite input;
//   - Quensa (0x3A00, also built answering as 0x4000): event registers and
//     the VDMA sequencer, modelled by its behaviour (the program words are
//     kept, not run).
// Until a good image is loaded the FPGA answers neither on the bus nor in
// BAR0 (all ones).
#pragma once

#include <cstdint>
#include <vector>

#include "sim/pci_board_model.h"
#include "sim/tvp5150_model.h"
#include "sim/video_source.h"

// Image families the loader takes (the image header's family word).
enum : uint32_t {
    SIM_IMAGE_QUENSA = 1,
    SIM_IMAGE_TORMEL = 2,
};

struct SimGn4124Settings {
    SimPciBoardSettings base;          // deviceId, serial, interrupts
    uint8_t bridgeRevision = 1;        // 0 is a revision the driver refuses
    const SimDmtMode* vga = nullptr;   // analog source, or none
    const SimDmtMode* dvi = nullptr;   // DVI source (Tormel), or none
    uint32_t videoStandard = 0;        // S-Video/composite source (TVP5150 standard; 0 none)
};

// A register file on the two-wire bus (the front-end chips).
class SimRegisterFile final : public SimI2cDevice {
public:
    bool writeByte(uint8_t reg, uint8_t value) override;
    bool readByte(uint8_t reg, uint8_t* value) override;
    void set(uint8_t reg, uint8_t value);
    uint8_t get(uint8_t reg) const;
    uint32_t writes(uint8_t reg) const;

private:
    mutable std::mutex m_;
    uint8_t regs_[256] = {};
    uint32_t writes_[256] = {};
};

class SimGn4124Board : public SimPciBoard {
public:
    SimGn4124Board(const SimGn4124Settings& settings, uint32_t imageFamily, uint16_t clockSetting, uint32_t bar0Size);
    ~SimGn4124Board() override;

    // The video sources (thread-safe). A change raises nothing: the driver
    // measures again when it grabs. The analog source carries its syncs as
    // `syncClass` says (sim/video_source.h); a DVI source above the single
    // link's clock drives both links, which the receiver's sync outputs
    // (GPIO inputs 8 and 9) show.
    void setVgaSource(const SimDmtMode* mode, int syncClass = SIM_SYNC_SEPARATE);
    void setDviSource(const SimDmtMode* mode);

    SimRegisterFile& isl() { return isl_; }
    SimRegisterFile& sii() { return sii_; }

    // Loader and clock state.
    bool fpgaConfigured() const;
    uint32_t imagesLoaded() const;     // good images received
    uint32_t imagesRejected() const;   // images whose check failed
    uint32_t gpioOut() const;
    // Writes of FPGA byte register `reg` since the board was made.
    uint32_t fpgaWrites(uint8_t reg) const;
    bool edidBridgeEnabled() const;
    // Writes of the bridge's interrupt routing register of line 0 (0x820).
    uint32_t routingWrites() const;
    uint32_t eepromBusWrites() const;  // two-wire write transfers to the EEPROM
    uint32_t busNacks() const;         // two-wire transfers nobody acknowledged
    // The most bytes one two-wire write transfer to the EEPROM carried, and
    // whether any crossed an 8-byte page.
    uint32_t eepromLargestWrite() const;
    bool eepromCrossedPage() const;
    // The capture window the FPGA was last programmed with.
    struct Window {
        uint32_t format;  // FPGA capture format (register 0xC0 bits 0-3)
        uint32_t x, y;    // first raster sample and line
        uint32_t width, height;
    };
    Window window() const;

protected:
    uint64_t barRead(int bar, uint64_t offset, int width) override;
    void barWrite(int bar, uint64_t offset, int width, uint64_t value) override;
    uint8_t fpgaRead(uint8_t reg) override;
    void fpgaWrite(uint8_t reg, uint8_t value) override;

    // The FPGA application's BAR0 (with m_ held; only once configured).
    virtual uint32_t appRead(uint32_t offset) = 0;
    virtual void appWrite(uint32_t offset, uint32_t value) = 0;
    // The FPGA was (re)configured: the application starts from reset.
    virtual void appReset() = 0;
    // Whether the analog (false) or the DVI path (true) feeds the capture.
    virtual bool dviSelected() const { return false; }

    // With m_ held.
    void raiseGpioInterruptLocked();  // the FPGA's data/DMA line (GPIO interrupt 0)
    void setGpioInputLocked(uint32_t bit, bool high);
    Window windowLocked() const;
    const SimDmtMode* activeSourceLocked() const;
    // The picture of the programmed window in the programmed format.
    std::vector<uint8_t> renderLocked() const;
    // A source came or went (with m_ held).
    virtual void sourceChangedLocked() {}

    SimGn4124Settings g_;
    int vgaSync_ = SIM_SYNC_SEPARATE;

private:
    uint64_t bridgeRead(uint32_t offset, int width);
    void bridgeWrite(uint32_t offset, int width, uint32_t value);
    void twiStartLocked();
    void fclPinsLocked(uint32_t pins);
    [[gnu::noinline]] void fclByteLocked();  // a whole byte came in
    void updateLineLocked();
    void updateSyncInputsLocked();
    bool busRead(uint8_t address, uint8_t reg, uint8_t* value);
    bool busWrite(uint8_t address, uint8_t reg, uint8_t value);
    bool edidBridgeEnabledLocked() const;
    bool present(uint8_t address) const;

    const uint32_t family_;
    const uint16_t clockSetting_;
    SimRegisterFile isl_;
    SimRegisterFile sii_;
    // Bridge registers.
    uint32_t sysCfg_ = 0, reg804_ = 0, clock_ = 0, reg810_ = 0;
    bool pllLocked_ = false;
    uint32_t intStat_ = 0, intCfg_[8] = {};
    uint32_t gpioBypass_ = 0, gpioDir_ = 0, gpioOe_ = 0, gpioOut_ = 0, gpioIn_ = 0;
    uint32_t gpioIntMask_ = 0xFFFF, gpioIntStatus_ = 0, gpioIntType_ = 0, gpioIntValue_ = 0;
    // Two-wire master.
    uint16_t twiCtrl_ = 0, twiIrt_ = 0;
    uint8_t twiSize_ = 0;
    std::vector<uint8_t> twiFifo_;
    uint8_t twiPointer_ = 0;
    uint8_t twiAddress_ = 0;
    bool twiAck_ = false;
    uint32_t eepromWrites_ = 0, eepromLargest_ = 0, nacks_ = 0;
    uint32_t routingWrites_ = 0;
    bool eepromCrossed_ = false;
    // Configuration loader.
    uint16_t fclCtrl_ = 0, fclStatus_ = 0, fclIrq_ = 0;
    uint32_t fclEn_ = 0, fclPins_ = 0, fclDiv_ = 0;
    std::vector<uint8_t> image_;
    uint32_t declared_ = 0;  // the image's length from its header
    uint32_t bitCount_ = 0;
    uint8_t byte_ = 0;
    bool configured_ = false;
    uint32_t loaded_ = 0, rejected_ = 0;
    uint32_t fpgaWriteCount_[256] = {};
};

class SimTormelBoard final : public SimGn4124Board {
public:
    explicit SimTormelBoard(const SimGn4124Settings& settings);

    // Audio: the FPGA wrote `pages` more pages into channel n's ring.
    void produceAudio(uint32_t channel, uint32_t pages);
    // Pages the engine read past the end of channel n's ring (into the next
    // channel's), over the board's life.
    uint32_t audioRingOverruns() const;
    // DDR addresses the image transfers were fetched from, in order.
    std::vector<uint32_t> ddrHistory() const;
    // The content of ring page p of channel n, as the FPGA writes it.
    static void AudioPage(uint32_t channel, uint32_t page, uint8_t out[4096]);
    // Descriptors the last chain held (the register one included).
    uint32_t lastChainLength() const;
    // The next transfer runs but its completion interrupt never comes.
    void dropNextCompletion();
    // The S-Video/composite decoder (answering on the bus on the 0x3B00 only).
    SimTvp5150& tvp() { return tvp_; }

protected:
    uint32_t appRead(uint32_t offset) override;
    void appWrite(uint32_t offset, uint32_t value) override;
    void appReset() override;
    bool dviSelected() const override;
    void sourceChangedLocked() override;

private:
    void runChainLocked();
    SimRegisterFile tlv_;  // the analog audio codec at 0x18
    bool videoLocked() const;  // the decoder sees a source
    SimTvp5150 tvp_;
    bool dropCompletion_ = false;
    uint32_t dmaCmd_ = 0, state_ = 0, desc_[7] = {};
    uint32_t xfer_ = 0, ddrAddr_ = 0, status_ = 0, cause_ = 0;
    uint32_t audioCount_[4] = {};     // pages written (16 bits)
    uint32_t audioConsumed_[4] = {};  // pages the driver says it took
    uint32_t overruns_ = 0;
    uint32_t chainLength_ = 0;
    bool cacheFilled_ = false;
    uint32_t fetchFrom_ = 0;
    std::vector<uint32_t> history_;
};

class SimQuensaBoard final : public SimGn4124Board {
public:
    explicit SimQuensaBoard(const SimGn4124Settings& settings);

    // Passes the sequencer ran for the transfers so far, and the entries of
    // each pass (the last 64 transfers).
    std::vector<uint32_t> passEntries() const;
    uint32_t sequencerWord(uint32_t index) const;

protected:
    uint32_t appRead(uint32_t offset) override;
    void appWrite(uint32_t offset, uint32_t value) override;
    void appReset() override;

private:
    void runPassLocked();
    uint32_t regs_[16] = {};  // 0x00..0x3C
    uint32_t events_ = 0;
    uint32_t control_ = 0;    // bit 0 running
    bool waiting_ = false;    // a pass ended: waiting for the continue event
    uint32_t memory_[2048] = {};
    std::vector<uint8_t> frame_;
    uint64_t frameOffset_ = 0;
    std::vector<uint32_t> passes_;
};

// The models the driver host's configuration can name: "tormel" (default
// device id 0x3B00; 0x3B10 without S-Video) and "quensa" (0x3A00, or 0x4000).
// Keys besides the basic model's: Vga and Dvi (a DMT mode name such as
// "1024x768@60", or "none"), Video (the S-Video source's TVP5150 standard,
// 0 none) and BridgeRevision.
SimPciBoard* SimGn4124Board_Create(const char* model, KernDictionary* settings, char* error, size_t errorSize);
