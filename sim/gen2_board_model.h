// The second-generation capture board (product 0x3D00) as a PCI model,
// written from the board's register descriptions:
//   - BAR0: FPGA version (as its flash holds it: current, old, a fallback
//     image, or unreadable), interrupt status/enable/acknowledge, the
//     descriptor-chain DMA engine (first descriptor at 0x2C-0x48, end bit
//     0x01000000, state register 0x4C, stop value 0x0200000A), the DDR
//     transfer command and source address, data status with the option bits
//     19 (balanced audio) and 20 (S-Video), the configuration port (ICAP,
//     bit-reversed configuration packets) and the FPGA register port;
//   - the open-drain GPIO lines with a bit-level two-wire slave engine on
//     data line 29 and clock line 30, behind which answer: the boot EEPROM
//     at 0x56 (serial number at 8), the EDID memories at 0x54/0x53 (while
//     GPIO 7 is high), the two ADV7611 receivers (IO map 0x4C, HDMI and CP
//     maps at the addresses programmed into the IO map; GPIO 31 picks the
//     chip), the ISL98002 at 0x4D, the TVP5150 at 0x5D (with option bit 20;
//     its ROM version flips after a full patch stream) and the FPGA's own
//     register slave at 0x60;
//   - a video source per input (HDMI/DVI, S-Video, SDI) producing frames in
//     the FPGA's capture formats, with one-shot data interrupts (enable bits
//     9-14 for data status bits 0-5) and statistics for the front-ends in
//     FPGA registers 0-22.
// Every method is safe from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <thread>
#include <memory>
#include <vector>

#include "sim/audio_tone.h"
#include "sim/pci_board_model.h"

// Video inputs of the board, by their data status bit.
enum : int { GEN2_INPUT_VGA = 0, GEN2_INPUT_VIDEO = 1, GEN2_INPUT_SDI = 2, GEN2_INPUT_COUNT = 3 };

struct Gen2BoardSettings {
    uint32_t serial = 1;
    uint32_t fpgaVersion = 0x02B47B8C;  // 0xFFFFFFFF: unreadable
    uint32_t options = (1u << 19) | (1u << 20);
    bool legacyInterrupt = true;
    bool msi = true;
    // HDMI/DVI source: active size and rate in mHz; 0 width: no signal.
    uint32_t hdmiWidth = 1920, hdmiHeight = 1080, hdmiRate = 60000;
    bool dualLink = false;
    bool encrypted = false;
    uint32_t sdiStatus = 0x000F;  // standard 15: no signal
    uint32_t videoStandard = 0;   // TVP5150 standard nibble; 0: no lock
    bool tvpPatched = true;       // ROM version already 4/0x8C
    bool live = true;             // frames at the source rate on a thread of the model
    uint32_t flashId = 0x20BA17;  // JEDEC identification of the SPI flash
    bool flashQuad = false;       // the flash starts in four-line mode
    // Audio of the HDMI source (channel status) and of the SDI signal; 0: none.
    uint32_t hdmiAudioRate = 48000;
    uint32_t sdiAudioRate = 48000;
    bool audio = false;  // live tones on the three audio channels (stereo, 16 bits)
};

// The moving HDMI source as the FPGA sends it in one capture format `code`
// (the low nibble of FPGA register 0xC0), at one size; planar 4:2:0 planes
// start at 32-byte aligned offsets when `aligned`, else packed. Every format
// carries the same picture: frame f is red x + 4f, green 2y + f, blue
// (x xor y) + 8f (modulo 256), converted to the format (BT.601 video range
// for the YUV ones). In the 24- and 32-bit RGB formats each byte of frame f
// is frame 0's plus f times its component's step (red 4, green 1, blue 8):
// frame 0 is drawn once and one tile of it kept (the source repeats every
// 256 pixels and rows), and a frame then costs one pass over the bytes asked
// for, made piece by piece as a DMA chain consumes them. The other packed
// formats, whose bytes do not step with the source, draw one tile a frame
// and repeat it the same way; the planar 4:2:0 ones are drawn whole frame by
// frame (from one converted 256 x 256 tile).
class Gen2Picture {
public:
    Gen2Picture(int code, uint32_t width, uint32_t height, bool aligned);
    bool matches(int code, uint32_t width, uint32_t height, bool aligned) const;
    uint64_t size() const { return size_; }
    void setFrame(uint64_t frame);
    // Bytes [begin, end) of the current frame into `out`; 0 past size().
    void bytes(uint64_t begin, uint64_t end, uint8_t* out) const;

private:
    struct Region {
        uint64_t begin, end;
        uint64_t row;       // bytes per row; the step pattern starts again with each
        uint64_t tileRow;   // frame 0 repeats every tileRow bytes of a row
        uint64_t tileRows;  // and every tileRows rows
        uint8_t unit[4];    // steps per frame, repeating along a row
        uint32_t period;
        bool redrawn;       // no steps: the tile is drawn again for each frame
        std::vector<uint8_t> steps;  // one row of steps times the frame
        std::vector<uint8_t> tile;   // tileRows rows of tileRow bytes
    };
    int code_;
    uint32_t width_, height_;
    bool aligned_;
    uint64_t size_ = 0;
    uint64_t frame_ = 0;
    std::vector<uint8_t> base_;  // frame 0 whole (stepped), the current frame (planar), or empty
    std::vector<uint8_t> yuvTable_;  // one tile of the frame converted, for the YUV formats
    std::vector<Region> regions_;
};

// The model sends a video chain in scatter-gather writes of about this many
// bytes (a piece of the picture that stays in the cache).
inline constexpr uint32_t GEN2_DMA_PIECE_BYTES = 256u << 10;

// The SPI NOR flash behind the FPGA's four-line engine (8 MiB).
inline constexpr uint32_t GEN2_FLASH_SIZE = 8u << 20;
inline constexpr uint32_t GEN2_FLASH_IMAGE = 0x400000;  // the application image

class Gen2BoardModel final : public SimPciBoard {
public:
    explicit Gen2BoardModel(const Gen2BoardSettings& settings);
    ~Gen2BoardModel() override;

    // A new frame on an input: data ready, and its data interrupt when enabled.
    void produceFrame(int input);
    void setHdmi(uint32_t width, uint32_t height, uint32_t rateMilliHz, bool dualLink);
    // Audio channel c (0 analog, 1 HDMI, 2 SDI) writes n more pages into its
    // ring: data ready until the driver has consumed them.
    void produceAudioPages(int channel, uint32_t pages);
    // Byte i of page q of channel c's ring while the channel has no tone.
    static uint8_t AudioByte(int channel, uint32_t page, uint32_t i);
    // Channel c fills its ring with a tone (sim/audio_tone.h) from now on,
    // starting over at every reset of the channel; with `live` the model's
    // thread writes the pages in real time, never more than half a ring
    // ahead of the driver.
    void setAudioTone(int channel, uint32_t rate, uint32_t channels, uint32_t bits, bool live);
    // The HDMI source's sample rate in its channel status (flagged as a
    // change to the receiver), and the SDI signal's.
    void setHdmiAudioRate(uint32_t rate);
    void setSdiAudioRate(uint32_t rate);
    void setSdiStatus(uint32_t status);
    void setVideoStandard(uint32_t standard);

    // For tests.
    uint64_t dmaTransfers() const;      // chains completed
    uint64_t interruptEdges() const;    // times the interrupt condition rose
    uint64_t framesProduced(int input) const;
    bool watchdogDisabled() const;      // the configuration port set the watchdog timer to 0
    bool tvpPatched() const;
    uint32_t tvpPatchBytes() const;
    uint32_t gpioOutputs() const;
    uint32_t interruptEnable() const;  // BAR0 0x10
    uint8_t adv7611Register(int chip, int map, uint8_t reg) const;  // map 0 IO, 1 HDMI, 2 CP
    uint32_t fpgaVersion() const;
    // The flash: contents, operations seen, and a byte that will not program
    // (a worn cell: -1 none).
    std::vector<uint8_t> flash(uint32_t address, uint32_t length) const;
    uint32_t flashErases() const;
    uint32_t flashPrograms() const;
    uint32_t flashModeWrites() const;  // switches of the flash's line mode
    bool flashQuad() const;
    bool flashErasedAt(uint32_t address) const;  // an erase began at this sector address
    void stickFlashByte(uint32_t address);
    // The next transfer's completion interrupt never comes. With `stall`
    // the engine does not finish it either: it stays busy, moving nothing,
    // until the driver stops it; otherwise it moves the data and reports done.
    void withholdNextCompletion(bool stall);

    // Frame `frame` of the source in FPGA capture format `code`, whole
    // (Gen2Picture).
    static void RenderFrame(int code, uint32_t width, uint32_t height, uint64_t frame, bool aligned,
                            std::vector<uint8_t>& out);
    // The ZetFormat id of an FPGA capture format code (0 for none).
    static uint32_t FormatOfCode(int code);
    // Source geometry of an input (0 x 0 without a signal).
    void inputSize(int input, uint32_t* width, uint32_t* height) const;

protected:
    uint64_t barRead(int bar, uint64_t offset, int width) override;
    void barWrite(int bar, uint64_t offset, int width, uint64_t value) override;
    uint8_t fpgaRead(uint8_t reg) override;
    void fpgaWrite(uint8_t reg, uint8_t value) override;

private:
    struct Engine;
    struct Chips;
    void lineLocked();
    void gpioLocked();
    void dmaStartLocked();
    void icapLocked(uint32_t word);
    void spiFrameLocked();
    void spiBeginLocked();
    void spiEndLocked();
    void spiByteLocked(uint8_t byte);
    void bootLocked();
    void statisticsLocked();
    void produceLocked(int input);
    void inputSizeLocked(int input, uint32_t* width, uint32_t* height) const;
    bool hasSignalLocked(int input) const;
    uint32_t dataStatusLocked() const;
    PciDevice* deviceLocked();
    void liveLoop();

    Gen2BoardSettings s_;
    uint32_t irqEnable_ = 0;
    bool dmaIrq_ = false;
    enum class Withheld { None, Interrupt, Stall } withheld_ = Withheld::None;
    uint32_t dmaState_ = 0;
    uint32_t desc_[8] = {};
    uint32_t ddrSource_ = 0;
    bool ddrArmed_ = false;
    uint32_t dataReady_ = 0;
    uint32_t gpioDir_ = 0xFFFFFFFF;
    uint32_t gpioOut_ = 0xFFFFFFFF;
    bool line_ = false;
    uint64_t edges_ = 0;
    uint64_t transfers_ = 0;
    uint64_t frames_[GEN2_INPUT_COUNT] = {};
    uint32_t audioWritten_[3] = {};   // 8-bit page counts
    uint32_t audioConsumed_[3] = {};
    std::unique_ptr<SimAudioTone> tone_[3];
    std::vector<uint8_t> audioRing_[3];
    bool toneLive_[3] = {};
    bool hdmiRateChanged_ = false;
    void produceAudioLocked(int channel, uint32_t pages);
    // Configuration port.
    bool icapSynced_ = false;
    uint32_t icapReg_ = 0;
    uint32_t icapWords_ = 0;
    bool watchdogOff_ = false;
    std::unique_ptr<Gen2Picture> picture_;  // the last format and size sent, kept between transfers
    std::vector<KernDmaSegment> batch_;
    std::vector<uint8_t> scratch_;
    // SPI engine and flash.
    uint32_t spiLines_[4] = {};
    uint32_t spiA_ = 0, spiB_ = 0;
    std::vector<uint8_t> flash_;
    bool flashWel_ = false;
    uint32_t flashBusy_ = 0;  // status polls left while busy
    std::vector<uint8_t> spiIn_;   // bytes of the current command
    uint8_t spiShift_ = 0;
    uint32_t spiBits_ = 0;          // bits (single line) or nibbles (four lines) of spiShift_
    std::vector<uint8_t> spiOut_;  // bytes the flash sends
    uint32_t spiOutNibble_ = 0;     // nibbles of spiOut_ sent
    uint32_t spiDummy_ = 0;         // dummy clocks before the read data
    uint32_t spiReadAddress_ = 0;
    uint32_t flashErases_ = 0, flashPrograms_ = 0, flashModeWrites_ = 0;
    std::vector<uint32_t> erasedSectors_;
    int64_t stuck_ = -1;
    uint32_t icapStart_ = 0;  // warm-boot start address
    Engine* engine_;
    Chips* chips_;
    PciDevice* retained_ = nullptr;
    std::thread live_;
    std::condition_variable liveCv_;
    bool stop_ = false;
};

// The model from the driver host's configuration keys (besides Model):
// Serial, FpgaVersion, Firmware ("current", "old", "fallback",
// "unreadable"), Options, Interrupts ("msi", "legacy", "both"), Hdmi
// ("WIDTHxHEIGHT@HZ" or "none"), DualLink, Encrypted, Sdi (status word),
// Video (TVP5150 standard), TvpPatched, Live. NULL with a message for an
// unknown key or a bad value.
SimPciBoard* Gen2BoardModel_Create(KernDictionary* settings, char* error, size_t errorSize);
