// The second-generation board model: BAR0 registers, the GPIO two-wire
// slave engine and the chips behind it, the FPGA registers with the
// front-ends' statistics, the video sources, the descriptor-chain DMA
// engine with its interrupts, and the configuration port decoder.
#include "sim/gen2_board_model.h"
#include "sim/tvp5150_model.h"

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#include <zlib.h>

namespace {

// kStop is a value for the control register at 0x48 that ends a transfer, while kEnd is a flag
// tested in word 7 of a descriptor to finish the chain.
constexpr uint32_t kStop = 0x0200000A, kEnd = 0x01000000;
// These are bit numbers, not masks: gpioLocked shifts the GPIO words by them, and barRead shifts 1
// by kSda.
constexpr uint32_t kSda = 29, kScl = 30, kEdidEnable = 7, kChipSelect = 31;
constexpr uint32_t kRefClock = 33333333;
// Two DDR buffer addresses for each input. dmaStartLocked treats both alike: either one selects
// the input, and the picture sent is that of its current frame counter.
constexpr uint32_t kDdr[GEN2_INPUT_COUNT][2] = {{0, 0x2000000}, {0x4000000, 0x6000000}, {0x8000000, 0xA000000}};
// Audio channels: page counter register and DDR ring (256 pages).
constexpr uint32_t kAudioRing[3] = {0xFE00000, 0xFF00000, 0xFD00000};
// One ring is 0x100000 bytes, so the three starting at 0xFD00000, 0xFE00000 and 0xFF00000 touch
// without overlapping, and a source address belongs to one channel at most.
constexpr uint32_t kRingBytes = 256 * 4096;

// Reverses the bits inside each byte and leaves the bytes in place, so 0x5599AA66 becomes
// 0xAA995566, the word icapLocked waits for.
uint32_t Reverse(uint32_t w)
{
    uint32_t out = 0;
    for (int byte = 0; byte < 4; byte++) {
        uint8_t b = uint8_t(w >> (8 * byte)), r = 0;
        for (int i = 0; i < 8; i++) r = uint8_t(r | (((b >> i) & 1) << (7 - i)));
        out |= uint32_t(r) << (8 * byte);
    }
    return out;
}

// Totals include blanking. The starts count pixels from the beginning of a line and lines from the
// beginning of a frame to the active picture.
struct Timing {
    uint32_t htotal, vtotal, hstart, vstart;
};

// Fixed timings for the sizes the sources commonly use. Any other size gets 160 pixels and 30
// lines of blanking: 1024x768 becomes 1184x798 in total. statisticsLocked derives the clock and
// the porch values from the result.
Timing TimingOf(uint32_t w, uint32_t h)
{
    if (w == 1920 && h == 1080) return {2200, 1125, 192, 41};
    if (w == 1280 && h == 720) return {1650, 750, 260, 25};
    if (w == 2048 && h == 1080) return {2750, 1125, 192, 41};
    if (w == 720 && h == 576) return {864, 625, 132, 44};
    if (w == 720 && (h == 480 || h == 486)) return {858, 525, 122, 36};
    return {w + 160, h + 30, 112, 24};
}

// Stores the low 16 bits of v, low byte first, at 16-bit word index `word`, so word 6 occupies
// bytes 12 and 13.
void Put16(uint8_t* p, int word, uint32_t v)
{
    p[2 * word] = uint8_t(v);
    p[2 * word + 1] = uint8_t(v >> 8);
}

} // namespace

// ---------------------------------------------------------------------------
// The chips on the two-wire bus

struct Gen2BoardModel::Chips {
    // Indexed by chip, register map and register. Map 0 answers at 0x4C; maps 1 and 2 answer at
    // whatever addresses were written to registers 0xFB and 0xFD of map 0. The array has no
    // initialiser, so the model's constructor has to clear it.
    uint8_t adv[2][3][256];
    uint8_t isl[256];
    SimTvp5150 tvp;
    uint8_t tlv[256] = {};  // the analog audio codec
    Chips(uint32_t standard, bool patched) : tvp(standard, patched) {}
};

// The slave side of the bus, bit by bit.
struct Gen2BoardModel::Engine {
    // Ignore means the slave was not addressed or the master ended a read: it stays off the bus
    // until the next start or stop condition.
    enum State { Idle, Address, Write, Read, Ignore };
    State state = Idle;
    int clocks = 0;  // rising clock edges in the current byte (9 with the acknowledge)
    uint8_t shift = 0;
    uint8_t out = 0;
    // The 7-bit address, after the direction bit has been shifted out.
    uint8_t device = 0;
    uint8_t pointer = 0;
    // A start condition clears this but leaves `pointer` alone. A master can therefore write the
    // register number, send a repeated start and read from that register.
    bool havePointer = false;
    bool acked = false;
    // Serves two purposes: during the address byte it holds the direction (true for a read), and
    // during a read it holds whether the master acknowledged the byte on the ninth clock.
    bool masterAck = false;
    // The slave can pull the data line low but cannot drive it high; the line's level is the AND
    // of this and the master's side.
    bool slaveLow = false;
    bool scl = true;
    bool sda = true;
};

Gen2BoardModel::Gen2BoardModel(const Gen2BoardSettings& settings)
    : SimPciBoard([&] {
          SimPciBoardSettings b;
          b.deviceId = 0x3D00;
          b.serial = settings.serial;
          b.fpgaVersion = settings.fpgaVersion;
          b.legacyInterrupt = settings.legacyInterrupt;
          b.msi = settings.msi;
          b.inputs = 0;
          return b;
      }()),
      s_(settings), engine_(new Engine), chips_(new Chips(settings.videoStandard, settings.tvpPatched))
{
    memset(chips_->adv, 0, sizeof chips_->adv);
    memset(chips_->isl, 0, sizeof chips_->isl);
    // The boot EEPROM holds the whole serial word (the base stores six digits).
    uint8_t serial[4];
    // Low byte first: serial 0x12345678 is loaded as 78 56 34 12.
    for (int i = 0; i < 4; i++) serial[i] = uint8_t(settings.serial >> (8 * i));
    eeprom().load(serial, 8, 4);
    // 0xFF is the erased state. Programming can clear bits but not set them, so an unwritten area
    // accepts data without an erase first.
    flash_.assign(GEN2_FLASH_SIZE, 0xFF);
    if (s_.audio) {
        // Channel 0 runs at 48000; the HDMI and SDI channels use their configured rate, with 0
        // falling back to 48000. Without the audio setting the tones stay empty, and transfers
        // carry the AudioByte pattern unless setAudioTone is called.
        const uint32_t rates[3] = {48000, s_.hdmiAudioRate ? s_.hdmiAudioRate : 48000,
                                   s_.sdiAudioRate ? s_.sdiAudioRate : 48000};
        for (int c = 0; c < 3; c++) {
            tone_[c] = std::make_unique<SimAudioTone>(rates[c], 2, 16);
            audioRing_[c].assign(kRingBytes, 0);
            toneLive_[c] = s_.live;
        }
    }
    // Started last, because the loop reads the tones, rings and settings prepared above.
    if (s_.live) live_ = std::thread([this] { liveLoop(); });
}

// The order matters: the stop flag is set under the lock so that the loop cannot miss it between
// its test and its wait, and the thread is joined before the device reference, engine and chips
// that the model's methods use are given up.
Gen2BoardModel::~Gen2BoardModel()
{
    {
        std::lock_guard<std::mutex> g(m_);
        stop_ = true;
    }
    liveCv_.notify_all();
    if (live_.joinable()) live_.join();
    if (retained_) retained_->release();
    delete engine_;
    delete chips_;
}

// Returns the device to use for DMA and interrupts, holding one reference to it. When a different
// device appears, the new one is retained before the old one is released; when none is present,
// the old reference stays, so the result is null only before a first device was seen.
PciDevice* Gen2BoardModel::deviceLocked()
{
    // Kept alive by the model: once unplugged it only ignores us. A board
    // plugged in again gets a new device.
    PciDevice* now = device();
    if (now && now != retained_) {
        now->retain();
        if (retained_) retained_->release();
        retained_ = now;
    }
    return retained_;
}

// ---------------------------------------------------------------------------
// Sources

bool Gen2BoardModel::hasSignalLocked(int input) const
{
    uint32_t w, h;
    inputSizeLocked(input, &w, &h);
    return w && h;
}

// Leaves 0x0 for an input without a signal. The caller holds m_.
void Gen2BoardModel::inputSizeLocked(int input, uint32_t* width, uint32_t* height) const
{
    *width = *height = 0;
    if (input == GEN2_INPUT_VGA && s_.hdmiWidth && s_.hdmiHeight) {
        *width = s_.hdmiWidth;
        *height = s_.hdmiHeight;
    } else if (input == GEN2_INPUT_VIDEO && (s_.options & (1u << 20))) {
        // The same option bit 20 makes the decoder answer at address 0x5D in gpioLocked, so a
        // board without the chip has neither the device nor its picture.
        SimTvp5150::Size(s_.videoStandard, width, height);
    } else if (input == GEN2_INPUT_SDI) {
        // The low four bits select the size and the next four the rate (see liveLoop). Status 0x60
        // is 1920x1080 at 29.97 Hz; a code not listed here means no picture.
        switch (s_.sdiStatus & 0x0F) {
        case 0: case 3: *width = 1920, *height = 1080; break;
        case 1: *width = 1280, *height = 720; break;
        case 2: *width = 2048, *height = 1080; break;
        case 8: *width = 720, *height = 486; break;
        case 9: *width = 720, *height = 576; break;
        default: break;
        }
    }
}

void Gen2BoardModel::inputSize(int input, uint32_t* width, uint32_t* height) const
{
    std::lock_guard<std::mutex> g(m_);
    inputSizeLocked(input, width, height);
}

// Frames that arrive before a transfer share one ready bit, but the counter still advances, so the
// next transfer carries the newest frame and those between are lost, as on a busy capture board.
void Gen2BoardModel::produceLocked(int input)
{
    if (input < 0 || input >= GEN2_INPUT_COUNT || !hasSignalLocked(input)) return;
    frames_[input]++;
    dataReady_ |= 1u << input;
    lineLocked();
}

void Gen2BoardModel::produceFrame(int input)
{
    std::lock_guard<std::mutex> g(m_);
    produceLocked(input);
}

// Paces the audio pages and video frames against their own deadlines. It holds m_ except while
// waiting, so everything it calls is a Locked method.
void Gen2BoardModel::liveLoop()
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point next[GEN2_INPUT_COUNT];
    for (auto& n : next) n = Clock::now();
    Clock::time_point nextPage[3];
    for (auto& n : nextPage) n = Clock::now();
    std::unique_lock<std::mutex> g(m_);
    while (!stop_) {
        // Waits are capped at 100 ms. setHdmi and setSdiStatus do not wake the loop, and this cap
        // is what bounds the time until a new rate is noticed.
        Clock::time_point earliest = Clock::now() + std::chrono::milliseconds(100);
        for (int c = 0; c < 3; c++) {
            if (!tone_[c] || !toneLive_[c]) continue;
            // A page at the tone's byte rate, while the driver keeps up.
            const auto period = std::chrono::nanoseconds(4096ull * 1000000000ull /
                                                         (uint64_t(tone_[c]->rate()) * tone_[c]->bytesPerFrame()));
            // Both counters are page numbers modulo 256, so the masked difference works across the
            // wrap: written 3 and consumed 250 leave 9 pages.
            const uint32_t pending = (audioWritten_[c] - audioConsumed_[c]) & 0xFF;
            if (Clock::now() >= nextPage[c]) {
                // Once half the ring is unread, pages are dropped instead of queued. The deadline
                // still moves on, so a driver that catches up gets pages at the normal pace and
                // not in a burst.
                if (pending < 128) {
                    produceAudioLocked(c, 1);
                    lineLocked();
                }
                // Adding the period to the old deadline keeps the average rate free of drift. Only
                // when the thread is more than a whole period late does the schedule restart from
                // now. At 192000 bytes per second a page lasts about 21.3 ms.
                nextPage[c] += period;
                if (nextPage[c] < Clock::now()) nextPage[c] = Clock::now() + period;
            }
            if (nextPage[c] < earliest) earliest = nextPage[c];
        }
        for (int i = 0; i < GEN2_INPUT_COUNT; i++) {
            uint32_t milliHz = i == GEN2_INPUT_VGA ? s_.hdmiRate : i == GEN2_INPUT_VIDEO ? 50000 : 50000;
            if (i == GEN2_INPUT_SDI) {
                // Rates in millihertz, indexed by bits 4 to 7 of the SDI status; 0 marks codes
                // without a rate.
                static constexpr uint32_t kRates[16] = {0, 0, 24000, 24000, 48000, 25000, 29970, 30000,
                                                        48000, 50000, 60000, 60000, 0, 0, 0, 0};
                milliHz = kRates[(s_.sdiStatus >> 4) & 0x0F];
            }
            if (i == GEN2_INPUT_VIDEO && ((s_.videoStandard & 0x0F) == 1 || (s_.videoStandard & 0x0F) == 9))
                milliHz = 59940;
            // A source without a rate yields no frames, and skipping it here also avoids the
            // division by zero below.
            if (!milliHz) continue;
            // 10^9 divided by millihertz gives microseconds: 60000 becomes 16666.
            const auto period = std::chrono::microseconds(1000000000ull / milliHz);
            if (Clock::now() >= next[i]) {
                // Also called for inputs without a signal, where it returns without counting a
                // frame.
                produceLocked(i);
                next[i] += period;
                if (next[i] < Clock::now()) next[i] = Clock::now() + period;
            }
            if (next[i] < earliest) earliest = next[i];
        }
        // The wait releases m_, which lets register accesses and setters run. An early wake-up
        // does no harm because each deadline is compared with the clock again.
        liveCv_.wait_until(g, earliest);
    }
}

void Gen2BoardModel::produceAudioPages(int channel, uint32_t pages)
{
    if (channel < 0 || channel >= 3) return;
    std::lock_guard<std::mutex> g(m_);
    produceAudioLocked(channel, pages);
    lineLocked();
}

// Fills pages from the write counter onwards and then moves the counter. Without a tone only the
// counter moves. It holds 8 bits, so equal counters mean an empty ring and at most 255 pages can
// be pending. The caller updates the interrupt line.
void Gen2BoardModel::produceAudioLocked(int channel, uint32_t pages)
{
    if (tone_[channel]) {
        std::vector<uint8_t>& ring = audioRing_[channel];
        for (uint32_t p = 0; p < pages; p++) {
            const uint32_t page = (audioWritten_[channel] + p) & 0xFF;
            tone_[channel]->fillBytes(ring.data() + size_t(page) * 4096, 4096);
        }
    }
    audioWritten_[channel] = (audioWritten_[channel] + pages) & 0xFF;
}

// Replaces the generator and silences the ring but keeps the page counters, so pages already
// announced read as zeros. The wake-up makes the loop take up a newly live channel at once. This
// works even on a board configured without audio.
void Gen2BoardModel::setAudioTone(int channel, uint32_t rate, uint32_t channels, uint32_t bits, bool live)
{
    if (channel < 0 || channel >= 3) return;
    std::lock_guard<std::mutex> g(m_);
    tone_[channel] = std::make_unique<SimAudioTone>(rate, channels, bits);
    audioRing_[channel].assign(kRingBytes, 0);
    toneLive_[channel] = live;
    liveCv_.notify_all();
}

// Changes what the receiver's registers report and raises its change flag, which stays set until
// the driver writes bit 3 to register 0x85. The tone keeps its own rate; setAudioTone changes
// that.
void Gen2BoardModel::setHdmiAudioRate(uint32_t rate)
{
    std::lock_guard<std::mutex> g(m_);
    s_.hdmiAudioRate = rate;
    hdmiRateChanged_ = true;
}

void Gen2BoardModel::setSdiAudioRate(uint32_t rate)
{
    std::lock_guard<std::mutex> g(m_);
    s_.sdiAudioRate = rate;
}

// The pattern a channel without a tone delivers, a pure function of position, so a test can
// compute what to expect: channel 1, page 2, byte 32 gives 2 + 85 + 2 = 89.
uint8_t Gen2BoardModel::AudioByte(int channel, uint32_t page, uint32_t i)
{
    return uint8_t((page & 0xFF) + uint32_t(channel) * 85 + i / 16);
}

// Video ready bits are latched by produceLocked and cleared by a transfer. The audio bits, from
// bit 3 up, are worked out anew from the page counters and drop as soon as the driver reports the
// last page consumed.
uint32_t Gen2BoardModel::dataStatusLocked() const
{
    uint32_t status = dataReady_;
    for (int c = 0; c < 3; c++)
        if (audioWritten_[c] != audioConsumed_[c]) status |= 0x08u << c;
    return status;
}

// A zero width or height removes the signal. The rate is in millihertz, so 60 Hz is 60000.
void Gen2BoardModel::setHdmi(uint32_t width, uint32_t height, uint32_t rateMilliHz, bool dualLink)
{
    std::lock_guard<std::mutex> g(m_);
    s_.hdmiWidth = width;
    s_.hdmiHeight = height;
    s_.hdmiRate = rateMilliHz;
    s_.dualLink = dualLink;
}

void Gen2BoardModel::setSdiStatus(uint32_t status)
{
    std::lock_guard<std::mutex> g(m_);
    s_.sdiStatus = status;
}

// The standard is kept twice, in the settings for the picture size and frame rate and in the
// decoder chip for its registers, and both have to change together.
void Gen2BoardModel::setVideoStandard(uint32_t standard)
{
    std::lock_guard<std::mutex> g(m_);
    s_.videoStandard = standard;
    chips_->tvp.setStandard(standard);
}

// Applies to the next transfer start and is then used up. Stall leaves the engine busy with no
// data moved until the driver stops it; the other choice moves the data and sets the done state
// but raises no interrupt.
void Gen2BoardModel::withholdNextCompletion(bool stall)
{
    std::lock_guard<std::mutex> g(m_);
    withheld_ = stall ? Withheld::Stall : Withheld::Interrupt;
}

uint64_t Gen2BoardModel::dmaTransfers() const
{
    std::lock_guard<std::mutex> g(m_);
    return transfers_;
}
uint64_t Gen2BoardModel::interruptEdges() const
{
    std::lock_guard<std::mutex> g(m_);
    return edges_;
}
uint64_t Gen2BoardModel::framesProduced(int input) const
{
    std::lock_guard<std::mutex> g(m_);
    return input >= 0 && input < GEN2_INPUT_COUNT ? frames_[input] : 0;
}
bool Gen2BoardModel::watchdogDisabled() const
{
    std::lock_guard<std::mutex> g(m_);
    return watchdogOff_;
}
bool Gen2BoardModel::tvpPatched() const
{
    return chips_->tvp.patched();
}
uint32_t Gen2BoardModel::tvpPatchBytes() const
{
    return chips_->tvp.patchBytes();
}
uint32_t Gen2BoardModel::gpioOutputs() const
{
    std::lock_guard<std::mutex> g(m_);
    return gpioOut_;
}
uint32_t Gen2BoardModel::interruptEnable() const
{
    std::lock_guard<std::mutex> g(m_);
    return irqEnable_;
}
uint8_t Gen2BoardModel::adv7611Register(int chip, int map, uint8_t reg) const
{
    std::lock_guard<std::mutex> g(m_);
    return chips_->adv[chip & 1][map % 3][reg];
}

// ---------------------------------------------------------------------------
// Frames

uint32_t Gen2BoardModel::FormatOfCode(int code)
{
    // Indexed by the low four bits of the capture code. A 0 entry is a code without a format, for
    // which Draw writes nothing.
    static constexpr uint32_t kFormats[16] = {0x0018, 0x0010, 0x0800, 0x0400, 0x0008, 0, 0x0300, 0x0100,
                                              0x0500, 0x0A00, 0x0200, 0x0B00, 0x0C00, 0, 0, 0};
    return kFormats[code & 15];
}

namespace {

// Draws frame `frame` of the moving source whole: red x + 4f, green 2y + f,
// blue (x xor y) + 8f (modulo 256), in FPGA capture format `code`. The YUV
// formats carry the same picture converted (BT.601, video range); as the
// source repeats every 256 pixels and rows, `table` receives the converted
// pixels of one 256 x 256 tile of the frame, and the frame is drawn from it.
void Draw(int code, uint32_t width, uint32_t height, uint64_t frame, bool aligned, std::vector<uint8_t>& out,
          std::vector<uint8_t>& table)
{
    const uint32_t format = Gen2BoardModel::FormatOfCode(code);
    const uint64_t pixels = uint64_t(width) * height;
    // The frame number is added outside the exclusive-or, so each component changes by a fixed
    // amount per frame. Gen2Picture's stepped regions depend on that.
    const auto rgb = [&](uint32_t x, uint32_t y, uint8_t* c) {
        c[0] = uint8_t(x + frame * 4);
        c[1] = uint8_t(y * 2 + frame);
        c[2] = uint8_t((x ^ y) + frame * 8);
    };
    const bool yuvFormat = format == 0x0100 || format == 0x0300 || format == 0x0500 || format == 0x0A00 ||
                           format == 0x0200 || format == 0x0C00;
    if (yuvFormat) {
        table.resize(256 * 256 * 3);
        for (uint32_t y = 0; y < 256; y++)
            for (uint32_t x = 0; x < 256; x++) {
                uint8_t p[3];
                rgb(x, y, p);
                uint8_t* c = &table[(y * 256 + x) * 3];
                // Integer BT.601 in 8-bit fixed point, where 128 rounds. White gives (220 * 255 +
                // 128) >> 8 = 219, plus 16 is 235; any grey gives 128 for both chroma values
                // because their factors add up to 0.
                c[0] = uint8_t(((66 * p[0] + 129 * p[1] + 25 * p[2] + 128) >> 8) + 16);
                c[1] = uint8_t(((-38 * p[0] - 74 * p[1] + 112 * p[2] + 128) >> 8) + 128);
                c[2] = uint8_t(((112 * p[0] - 94 * p[1] - 18 * p[2] + 128) >> 8) + 128);
            }
    }
    const auto yuv = [&](uint32_t x, uint32_t y, uint8_t* c) {
        const uint8_t* t = &table[((y & 255) * 256 + (x & 255)) * 3];
        c[0] = t[0], c[1] = t[1], c[2] = t[2];
    };
    // The buffer is kept from call to call: only a new size costs memory.
    const auto size = [&out](size_t n) {
        // With an unchanged size the old bytes remain, so the drawing code must overwrite each
        // picture byte. Padding between planes is not drawn and keeps the zeros from the first
        // assign.
        if (out.size() != n) out.assign(n, 0);
    };
    // A packed format is drawn over one 256 x 256 tile (the source repeats
    // every 256 pixels and rows) and the tile copied across the frame.
    const uint32_t tileWidth = std::min(width, 256u), tileHeight = std::min(height, 256u);
    const auto repeatTile = [&](uint32_t bpp) {
        const size_t row = size_t(width) * bpp, period = size_t(tileWidth) * bpp;
        for (uint32_t y = 0; y < tileHeight; y++) {
            uint8_t* line = out.data() + y * row;
            // Doubles the filled part on each pass, and a copy is no longer than what is already
            // filled, so source and target do not overlap. For 1920 pixels of 2 bytes, 512 filled
            // bytes grow to 1024, 2048 and then 3840.
            for (size_t done = period; done < row; done *= 2) memcpy(line + done, line, std::min(done, row - done));
        }
        // Works only after the loop above has completed the first 256 rows over their full width,
        // since each later row is copied from the one 256 rows up.
        for (uint32_t y = tileHeight; y < height; y++) memcpy(out.data() + y * row, out.data() + (y - 256) * row, row);
    };
    switch (format) {
    case 0x0018: case 0x0800: case 0x0B00: {
        const uint32_t bpp = format == 0x0B00 ? 4 : 3;
        size(pixels * bpp);
        uint8_t* p = out.data();
        for (uint32_t y = 0; y < height; y++)
            for (uint32_t x = 0; x < width; x++, p += bpp) {
                uint8_t c[3];
                rgb(x, y, c);
                if (format == 0x0018) p[0] = c[0], p[1] = c[1], p[2] = c[2];
                if (format == 0x0800) p[0] = c[2], p[1] = c[1], p[2] = c[0];
                if (format == 0x0B00) p[0] = 0xFF, p[1] = c[0], p[2] = c[1], p[3] = c[2];
            }
        break;
    }
    case 0x0010: case 0x0400: case 0x0008: {
        const uint32_t bpp = format == 0x0008 ? 1 : 2;
        size(pixels * bpp);
        for (uint32_t y = 0; y < tileHeight; y++) {
            uint8_t* p = out.data() + size_t(y) * width * bpp;
            for (uint32_t x = 0; x < tileWidth; x++, p += bpp) {
                uint8_t c[3];
                rgb(x, y, c);
                if (format == 0x0008) {
                    // Two bits of red, three of green and three of blue, from the top: (200, 100,
                    // 50) gives 0xC0 | 0x18 | 0x01 = 0xD9.
                    p[0] = uint8_t((c[0] & 0xC0) | ((c[1] >> 5) << 3) | (c[2] >> 5));
                    continue;
                }
                // Format 0x0010 has red in the top five bits, 0x0400 has blue there. The word is
                // stored low byte first, so pure red in 0x0010 is 0xF800, in memory 00 F8.
                const uint8_t hi = format == 0x0010 ? c[0] : c[2], lo = format == 0x0010 ? c[2] : c[0];
                const uint16_t v = uint16_t((hi >> 3) << 11 | (c[1] >> 2) << 5 | (lo >> 3));
                p[0] = uint8_t(v);
                p[1] = uint8_t(v >> 8);
            }
        }
        repeatTile(bpp);
        break;
    }
    case 0x0100: case 0x0300: case 0x0500: {
        const uint32_t bpp = format == 0x0500 ? 1 : 2;
        size(pixels * bpp);
        for (uint32_t y = 0; y < tileHeight; y++) {
            uint8_t* p = out.data() + size_t(y) * width * bpp;
            for (uint32_t x = 0; x < tileWidth; x += 2) {
                uint8_t left[3], right[3] = {};
                yuv(x, y, left);
                // With an odd width below 256 the last pixel has no partner and is written alone
                // with the first chroma value.
                if (x + 1 < width) yuv(x + 1, y, right);
                const uint32_t n = x + 1 < width ? 2 : 1;
                for (uint32_t k = 0; k < n; k++, p += bpp) {
                    // A pair of pixels shares one chroma sample of each kind, both taken from the
                    // left pixel: the left one carries the first, the right one the second.
                    const uint8_t luma = k ? right[0] : left[0], chroma = k ? left[2] : left[1];
                    if (format == 0x0500) p[0] = luma;
                    if (format == 0x0100) p[0] = luma, p[1] = chroma;
                    if (format == 0x0300) p[1] = luma, p[0] = chroma;
                }
            }
        }
        repeatTile(bpp);
        break;
    }
    case 0x0A00: case 0x0200: case 0x0C00: {
        const uint32_t y0 = uint32_t(pixels), c = y0 / 4;
        // In aligned mode both chroma planes start on a multiple of 32 bytes. For 720x486 the luma
        // ends at 349920, already a multiple; the first plane ends at 437400, so the second starts
        // at 437408. Format 0x0C00 interleaves its chroma directly after the luma and is not
        // padded.
        const uint32_t first = aligned && format != 0x0C00 ? (y0 + 31) & ~31u : y0;
        const uint32_t second = aligned && format != 0x0C00 ? (first + c + 31) & ~31u : first + c;
        size(size_t(second) + c);
        for (uint32_t y = 0; y < height; y++)
            for (uint32_t x = 0; x < width; x++) {
                uint8_t v[3];
                yuv(x, y, v);
                out[size_t(y) * width + x] = v[0];
            }
        for (uint32_t y = 0; y + 1 < height + 1 && y < height; y += 2)
            for (uint32_t x = 0; x < width; x += 2) {
                uint8_t v[3];
                yuv(x, y, v);
                const size_t k = size_t(y / 2) * (width / 2) + x / 2;
                // With odd dimensions the rounded-up sample grid can exceed a quarter of the
                // pixels. For 4x3 a plane has 3 samples while the loop reaches k = 3; dropping it
                // keeps the write inside the plane.
                if (k >= c) continue;
                if (format == 0x0C00) {
                    out[y0 + 2 * k] = v[1];
                    out[y0 + 2 * k + 1] = v[2];
                } else {
                    // 0x0A00 stores the first chroma component in the first plane, 0x0200 the
                    // other way round.
                    out[first + k] = format == 0x0A00 ? v[1] : v[2];
                    out[second + k] = format == 0x0A00 ? v[2] : v[1];
                }
            }
        break;
    }
    default: break;
    }
}

} // namespace

// Picks one of three ways to make frames cheaply. One- and two-byte packed formats keep a tile
// that is redrawn per frame; three- and four-byte RGB keeps a tile of frame 0 plus per-byte steps;
// planar 4:2:0 has no region and is redrawn whole. setFrame and bytes follow this choice.
Gen2Picture::Gen2Picture(int code, uint32_t width, uint32_t height, bool aligned)
    : code_(code), width_(width), height_(height), aligned_(aligned)
{
    const uint32_t format = Gen2BoardModel::FormatOfCode(code);
    const uint64_t w = width;
    // The packed formats whose bytes do not step: one tile, drawn per frame.
    uint32_t tiledBpp = 0;
    switch (format) {
    case 0x0010: case 0x0400: case 0x0100: case 0x0300: tiledBpp = 2; break;
    case 0x0008: case 0x0500: tiledBpp = 1; break;
    default: break;
    }
    if (tiledBpp) {
        size_ = w * height * tiledBpp;
        // An empty picture gets no region, and bytes then answers zeros for whatever is asked.
        if (size_ == 0) return;
        Region r{0, size_, w * tiledBpp, std::min(w, uint64_t(256)) * tiledBpp, std::min(height, 256u), {}, 1, true,
                 std::vector<uint8_t>(), {}};
        regions_.push_back(std::move(r));
        // Drawn at tile size, so Draw has nothing to repeat; the spreading over the full picture
        // happens in bytes.
        Draw(code, std::min(width, 256u), std::min(height, 256u), 0, aligned, regions_[0].tile, yuvTable_);
        return;
    }
    Draw(code, width, height, 0, aligned, base_, yuvTable_);
    size_ = base_.size();
    const uint64_t size = size_;
    // Every component of frame 0 is x, y or x xor y modulo 256: the picture
    // repeats every 256 pixels and every 256 rows. A region of `row`-byte
    // rows keeps one tile of `tileRow` bytes by `tileRows` rows, small enough
    // to stay in the cache while frames are made from it; checked against
    // the drawing, else the region whole.
    const auto region = [&](uint64_t begin, uint64_t end, uint64_t row, uint64_t tileRow, uint64_t tileRows,
                            std::initializer_list<uint8_t> unit) {
        end = std::min(end, size);
        if (begin >= end || row == 0) return;
        const uint8_t* b = base_.data() + begin;
        const uint64_t length = end - begin, rows = (length + row - 1) / row;
        // Builds the region from the current tileRow and tileRows, which is why the fallback below
        // changes those two and calls it again. Tile bytes past the end of the region stay 0.
        const auto cut = [&] {
            Region r{begin, end, row, std::min(tileRow, row), std::min(tileRows, rows), {}, uint32_t(unit.size()),
                     false, std::vector<uint8_t>(row, 0), {}};
            std::copy(unit.begin(), unit.end(), r.unit);
            r.tile.assign(r.tileRow * r.tileRows, 0);
            for (uint64_t y = 0; y < r.tileRows; y++)
                for (uint64_t x = 0; x < r.tileRow && y * row + x < length; x++) r.tile[y * r.tileRow + x] = b[y * row + x];
            return r;
        };
        Region r = cut();
        // Compares each byte of the drawn picture with what the tile would yield. At the first
        // difference the tile is cut again as large as the whole region, which costs memory but is
        // right for any content.
        for (uint64_t i = 0; i < length; i++)
            if (b[i] != r.tile[(i / row % r.tileRows) * r.tileRow + i % row % r.tileRow]) {
                tileRow = row;
                tileRows = rows;
                r = cut();
                break;
            }
        regions_.push_back(std::move(r));
    };
    // Steps per frame: red 4, green 1, blue 8 (the source's own formula).
    switch (format) {
    // The steps follow the byte order of the format, and the filler byte of 0x0B00 has step 0
    // because it is 0xFF in each frame.
    case 0x0018: region(0, size, w * 3, 256 * 3, 256, {4, 1, 8}); break;
    case 0x0800: region(0, size, w * 3, 256 * 3, 256, {8, 1, 4}); break;
    case 0x0B00: region(0, size, w * 4, 256 * 4, 256, {0, 4, 1, 8}); break;
    default: break;  // planar 4:2:0: drawn whole, frame by frame
    }
}

bool Gen2Picture::matches(int code, uint32_t width, uint32_t height, bool aligned) const
{
    return code == code_ && width == width_ && height == height_ && aligned == aligned_;
}

// Brings the picture to this frame and has to come before bytes. A repeated frame number costs
// nothing, so several transfers of one frame share the work.
void Gen2Picture::setFrame(uint64_t frame)
{
    if (frame == frame_) return;
    frame_ = frame;
    if (regions_.empty()) {
        Draw(code_, width_, height_, frame, aligned_, base_, yuvTable_);
        return;
    }
    // A stepped region needs just one row of additions, computed modulo 256: at frame 70 red moves
    // by 280, stored as 24. The tile itself stays at frame 0.
    for (Region& r : regions_) {
        if (r.redrawn)
            Draw(code_, std::min(width_, 256u), std::min(height_, 256u), frame, aligned_, r.tile, yuvTable_);
        else
            for (uint32_t i = 0; i < r.row; i++) r.steps[i] = uint8_t(r.unit[i % r.period] * frame);
    }
}

// Writes bytes [begin, end) of the current frame to `out`, so a caller can take a frame in pieces
// of any size. What lies past the picture's end is filled with zeros. It changes no state.
void Gen2Picture::bytes(uint64_t begin, uint64_t end, uint8_t* out) const
{
    if (end <= begin) return;
    const uint64_t last = std::min(end, size_);
    uint64_t at = begin;
    const auto copy = [&](uint64_t to) {  // bytes outside the regions: as drawn
        if (to > at) memcpy(out + (at - begin), base_.data() + at, to - at), at = to;
    };
    for (const Region& r : regions_) {
        // The regions are in ascending order, so those already passed are skipped and the first
        // one beyond the range ends the search.
        if (r.end <= at) continue;
        if (r.begin >= last) break;
        copy(std::max(at, r.begin));
        const uint64_t to = std::min(last, r.end);
        // A range may begin in the middle of a row. The remainder is used for the first row, after
        // which col restarts at 0.
        uint64_t row = (at - r.begin) / r.row, col = (at - r.begin) % r.row;
        while (at < to) {
            const uint8_t* line = r.tile.data() + row % r.tileRows * r.tileRow;
            // `t` is the position inside the tile's row. Only the first piece can start within the
            // tile; later pieces in the row start at its left edge.
            for (uint64_t t = col % r.tileRow; col < r.row && at < to; t = 0) {
                // A piece ends at the nearest of three borders: the requested range, the picture
                // row or the tile row.
                const uint64_t n = std::min({to - at, r.row - col, r.tileRow - t});
                const uint8_t* __restrict b = line + t;
                uint8_t* __restrict o = out + (at - begin);
                if (r.redrawn) {
                    memcpy(o, b, n);
                } else {
                    // Steps are indexed by the column in the picture row, not in the tile, because
                    // a row can be longer than the tile is wide.
                    const uint8_t* __restrict step = r.steps.data() + col;
                    for (uint64_t i = 0; i < n; i++) o[i] = uint8_t(b[i] + step[i]);
                }
                at += n;
                col += n;
            }
            row++;
            col = 0;
        }
    }
    copy(last);
    if (end > at) memset(out + (at - begin), 0, end - at);
}

// Gives the same bytes a transfer would carry, but builds a new picture on each call. For a run of
// frames, keep a Gen2Picture and use setFrame.
void Gen2BoardModel::RenderFrame(int code, uint32_t width, uint32_t height, uint64_t frame, bool aligned,
                                 std::vector<uint8_t>& out)
{
    Gen2Picture picture(code, width, height, aligned);
    picture.setFrame(frame);
    out.resize(picture.size());
    picture.bytes(0, out.size(), out.data());
}

// ---------------------------------------------------------------------------
// Interrupts and DMA

void Gen2BoardModel::lineLocked()
{
    // Bit 31 enables interrupts as a whole, bit 0 the DMA interrupt, and bit 9 + n the data status
    // bit n, so audio channel 0 (status bit 3) is enabled by bit 12.
    const bool level = (irqEnable_ & 0x80000000u) &&
                       ((dmaIrq_ && (irqEnable_ & 1)) || (dataStatusLocked() & (irqEnable_ >> 9) & 0x3F));
    if (level && !line_) edges_++;
    line_ = level;
    // Uses the device already retained, so before the first register access there is none and the
    // level is just remembered.
    if (PciDevice* d = retained_) d->setInterrupt(level);
}

// Runs the whole descriptor chain at once, under m_, before the register write that started it
// returns. The DDR source decides what is sent: an input's current frame, audio from a ring, or
// zeros for an address that is neither.
void Gen2BoardModel::dmaStartLocked()
{
    PciDevice* d = deviceLocked();
    int input = -1, audio = -1;
    for (int i = 0; i < GEN2_INPUT_COUNT; i++)
        if (ddrSource_ == kDdr[i][0] || ddrSource_ == kDdr[i][1]) input = i;
    for (int c = 0; c < 3; c++)
        if (ddrSource_ >= kAudioRing[c] && ddrSource_ - kAudioRing[c] < kRingBytes) audio = c;
    uint32_t w = 0, h = 0;
    if (input >= 0) inputSizeLocked(input, &w, &h);
    Gen2Picture* picture = nullptr;
    if (input >= 0 && w && h) {
        const int code = fpga_[0xC0] & 0x0F;
        // The picture is kept between transfers and rebuilt when the format or size has changed,
        // because building it is much dearer than moving it to another frame.
        if (!picture_ || !picture_->matches(code, w, h, true)) picture_ = std::make_unique<Gen2Picture>(code, w, h, true);
        picture_->setFrame(frames_[input]);
        picture = picture_.get();
    }
    // A transfer needs the command at 0x90 written beforehand. Without it, or without a device,
    // the loop does not run, the batch stays empty and `d` is not used.
    bool ok = ddrArmed_ && d;
    uint32_t words[8];
    // The first descriptor comes from the registers 0x2C to 0x48, the others from host memory.
    // Words 2 and 3 are the bus address, 4 and 5 the next descriptor's, high word first; word 6 is
    // the length and word 7 holds the end flag.
    memcpy(words, desc_, sizeof words);
    size_t at = 0;
    std::vector<uint8_t>& bytes = scratch_;
    // Video goes out in pieces of the chain: the picture's next bytes (zeros
    // past its end or without a picture) in one scatter-gather write.
    std::vector<KernDmaSegment>& batch = batch_;
    batch.clear();
    uint64_t batchBytes = 0;
    // The picture's bytes are made where the engine writes them.
    struct Source {
        const Gen2Picture* picture;
        uint64_t at;
    };
    const auto fill = [](void* context, uint64_t offset, uint8_t* out, uint64_t length) {
        const auto* s = static_cast<const Source*>(context);
        if (s->picture)
            s->picture->bytes(s->at + offset, s->at + offset + length, out);
        else
            memset(out, 0, length);
    };
    // Sends the gathered segments in one call and advances the source offset by their total. False
    // if the device did not take all of them.
    const auto send = [&] {
        if (batch.empty()) return true;
        Source source{picture, at};
        const bool whole = d->dmaFillSegments(batch.data(), uint32_t(batch.size()), fill, &source) == batch.size();
        at += batchBytes;
        batch.clear();
        batchBytes = 0;
        return whole;
    };
    // A descriptor with length 0 moves nothing, but the chain goes on behind it.
    for (uint32_t n = 0; ok; n++) {
        const uint64_t bus = uint64_t(words[2]) << 32 | words[3];
        const uint32_t length = words[6];
        if (length && audio >= 0) {
            // From the ring, wrapping at its end.
            bytes.resize(length);
            const uint32_t start = ddrSource_ - kAudioRing[audio];
            for (uint32_t i = 0; i < length; i++) {
                // `at` counts the audio bytes sent by earlier descriptors, so the source runs on
                // through the chain and wraps at 1 MiB.
                const uint32_t offset = uint32_t((start + at + i) % kRingBytes);
                bytes[i] = tone_[audio] ? audioRing_[audio][offset] : AudioByte(audio, offset / 4096, offset % 4096);
            }
            ok = d->dmaWrite(bus, bytes.data(), length);
            at += length;
        } else if (length) {
            batch.push_back({bus, length});
            batchBytes += length;
            // Sending once a piece is large enough keeps the list short on long chains. A failed
            // piece stops the chain.
            if (batchBytes >= GEN2_DMA_PIECE_BYTES) ok = send();
        }
        if (!ok || (words[7] & kEnd)) break;
        const uint64_t next = uint64_t(words[4]) << 32 | words[5];
        // A chain without its end, or one that loops, is an error.
        if (!next || n > (1u << 20) || !d->dmaRead(next, words, sizeof words)) ok = false;
    }
    // What was gathered before an error goes out all the same.
    if (!send()) ok = false;
    // The transfer command is used up, also after an error, so the driver has to write 10 to 0x90
    // before each start.
    ddrArmed_ = false;
    // 1 is done and 0x10 an error. Both raise the interrupt unless it is withheld, so the driver
    // has to read the state to tell them apart.
    dmaState_ = ok ? 1 : 0x10;
    dmaIrq_ = withheld_ == Withheld::None;
    withheld_ = Withheld::None;
    // Also cleared after an error; the next frame sets it again.
    if (input >= 0) dataReady_ &= ~(1u << input);
    transfers_++;
    lineLocked();
}

// ---------------------------------------------------------------------------
// Configuration port: bit-reversed configuration packets

void Gen2BoardModel::icapLocked(uint32_t word)
{
    const uint32_t w = Reverse(word);
    if (!icapSynced_) {
        icapSynced_ = w == 0xAA995566u;
        return;
    }
    if (icapWords_) {
        icapWords_--;
        if (icapReg_ == 0x11) watchdogOff_ = w == 0;    // TIMER
        if (icapReg_ == 0x10) icapStart_ = w;           // WBSTAR
        if (icapReg_ == 0x04 && w == 0x0D) icapSynced_ = false;  // CMD: desynchronise
        if (icapReg_ == 0x04 && w == 0x0F) bootLocked();          // CMD: reprogram
        return;
    }
    // Accepts type 1 headers (top three bits 001) with the write operation (next two bits 10).
    // 0x30008001 is a write of one word to register 4. Other words, such as no-operations, are
    // passed over.
    if ((w >> 29) == 1 && ((w >> 27) & 3) == 2) {
        icapReg_ = (w >> 13) & 0x3FFF;
        icapWords_ = w & 0x7FF;
    }
}

// ---------------------------------------------------------------------------
// Reconfiguration from the flash: the application image at 0x400000 when it
// is whole (header, length, CRC) and of this board's family, else the
// fallback image.

namespace {

// The image layout the driver carries: a 32-byte little-endian header (magic
// "HLCXFPGA", family, version, length, CRC-32 of the payload, header size)
// and the payload; this board's family is 3, 2,253,224 bytes.
constexpr uint32_t kImageFamily = 3, kImageLength = 2253224;

// Reads byte by byte, so p needs no alignment. The top byte is cast first because shifting a value
// of 0x80 or more by 24 does not fit an int.
uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// The cheap header tests come first. `version` is filled in before the CRC is compared, so its
// value counts only when the result is true.
bool ImageOk(const uint8_t* image, uint32_t* version)
{
    if (memcmp(image, "HLCXFPGA", 8) != 0 || Le32(image + 8) != kImageFamily || Le32(image + 16) != kImageLength ||
        Le32(image + 24) != 32)
        return false;
    // The length in the header includes the header itself, so the CRC covers the 2253192 bytes
    // after the first 32.
    const uLong crc = crc32(crc32(0, nullptr, 0), image + 32, kImageLength - 32);
    *version = Le32(image + 12);
    return Le32(image + 20) == uint32_t(crc);
}

} // namespace

// The application image is used only when the start address written to the configuration port is 0
// and the image checks out; otherwise version 0x80000001 reports the fallback. The watchdog
// returns to its default, and the port needs a new synchronisation word.
void Gen2BoardModel::bootLocked()
{
    uint32_t version = 0;
    const bool ok = icapStart_ == 0 && ImageOk(flash_.data() + GEN2_FLASH_IMAGE, &version);
    s_.fpgaVersion = ok ? version : 0x80000001u;
    watchdogOff_ = false;
    icapSynced_ = false;
}

// ---------------------------------------------------------------------------
// SPI engine and flash. A frame is 32 clocks; at clock c the lines carry bit
// 31 - c of their words; control word A holds chip select per clock (1:
// deselected), B whether the engine drives the lines.

void Gen2BoardModel::spiBeginLocked()
{
    spiIn_.clear();
    spiShift_ = 0;
    spiBits_ = 0;
    spiOut_.clear();
    spiOutNibble_ = 0;
    spiDummy_ = 0;
}

// Handles bytes as they complete. Commands that answer must prepare their output here, while the
// transaction is running; those that change the flash wait for spiEndLocked.
void Gen2BoardModel::spiByteLocked(uint8_t byte)
{
    spiIn_.push_back(byte);
    const uint8_t command = spiIn_[0];
    const bool quad = s_.flashQuad;
    if (spiIn_.size() == 1) {
        if (quad && command == 0x05) {
            // Busy is counted in status reads, not time, which keeps tests deterministic: after an
            // erase (3) two reads report busy and the third is ready, while after a program (1)
            // the first read is already ready.
            if (flashBusy_) flashBusy_--;
            const uint8_t status = uint8_t((flashBusy_ ? 1 : 0) | (flashWel_ ? 2 : 0));
            spiOut_.assign(16, status);
        } else if (quad && command == 0xAF) {
            spiOut_ = {uint8_t(s_.flashId >> 16), uint8_t(s_.flashId >> 8), uint8_t(s_.flashId)};
        }
    }
    if (quad && command == 0x0B && spiIn_.size() == 4) {
        spiReadAddress_ = (uint32_t(spiIn_[1]) << 16 | uint32_t(spiIn_[2]) << 8 | spiIn_[3]) % GEN2_FLASH_SIZE;
        // Two undriven clocks pass before the data. Command and address take 8 of a frame's 32
        // clocks, so 22 remain, or 11 bytes, and the 16 prepared here are enough.
        spiDummy_ = 2;
        spiOut_.clear();
        for (uint32_t i = 0; i < 16; i++) spiOut_.push_back(flash_[(spiReadAddress_ + i) % GEN2_FLASH_SIZE]);
    }
}

// Erase, program and mode change take effect on deselection and need the write-enable latch, which
// each of them clears. The driver therefore has to send 0x06 before each. Erase and program are
// also ignored while the flash is busy or outside quad mode.
void Gen2BoardModel::spiEndLocked()
{
    if (spiIn_.empty()) return;
    const uint8_t command = spiIn_[0];
    const bool quad = s_.flashQuad;
    if (command == 0x06 && !flashBusy_) {
        flashWel_ = true;
    } else if (command == 0x61 && spiIn_.size() >= 2 && flashWel_) {
        s_.flashQuad = !(spiIn_[1] & 0x80);  // the enhanced configuration's quad bit, active low
        flashWel_ = false;
        flashModeWrites_++;
    } else if (quad && command == 0xD8 && spiIn_.size() >= 4 && flashWel_ && !flashBusy_) {
        const uint32_t a = (uint32_t(spiIn_[1]) << 16 | uint32_t(spiIn_[2]) << 8 | spiIn_[3]) % GEN2_FLASH_SIZE;
        // Any address inside the 64 KiB sector erases all of it: 0x41A000 clears 0x410000 to
        // 0x41FFFF.
        const uint32_t sector = a & ~0xFFFFu;
        std::fill(flash_.begin() + sector, flash_.begin() + sector + 0x10000, 0xFF);
        erasedSectors_.push_back(sector);
        flashErases_++;
        flashWel_ = false;
        flashBusy_ = 3;
    } else if (quad && command == 0x02 && spiIn_.size() >= 5 && flashWel_ && !flashBusy_) {
        const uint32_t a = (uint32_t(spiIn_[1]) << 16 | uint32_t(spiIn_[2]) << 8 | spiIn_[3]) % GEN2_FLASH_SIZE;
        for (size_t i = 4; i < spiIn_.size(); i++) {
            // Programming only clears bits, and wraps inside its 256-byte page.
            const uint32_t at = (a & ~0xFFu) | ((a + uint32_t(i - 4)) & 0xFFu);
            // The stuck byte keeps its old value while its neighbours are programmed, so a
            // driver's read-back finds a mismatch. An erase still resets it.
            if (int64_t(at) != stuck_) flash_[at] &= spiIn_[i];
        }
        flashPrograms_++;
        flashWel_ = false;
        flashBusy_ = 1;
    }
}

// Plays one frame and replaces the line words with the levels seen on the lines. A selection still
// open after the last clock is closed, so a command cannot span frames: in quad mode that is 16
// bytes, or 12 of data after a command and its address.
void Gen2BoardModel::spiFrameLocked()
{
    uint32_t back[4] = {};
    bool selected = false;
    for (int c = 0; c < 32; c++) {
        const int bit = 31 - c;
        const bool select = !((spiA_ >> bit) & 1);
        const bool drive = (spiB_ >> bit) & 1;
        if (select && !selected) spiBeginLocked();
        if (!select && selected) spiEndLocked();
        selected = select;
        // Undriven lines read as 1, so a command without an answer returns 0xFF bytes.
        uint8_t nibble = 0x0F;  // lines pulled up
        if (drive) {
            nibble = 0;
            for (int k = 0; k < 4; k++) nibble = uint8_t(nibble | ((spiLines_[k] >> bit) & 1) << k);
            if (selected) {
                if (s_.flashQuad) {
                    spiShift_ = uint8_t(spiShift_ << 4 | nibble);
                    if (++spiBits_ == 2) spiByteLocked(spiShift_), spiBits_ = 0, spiShift_ = 0;
                } else {
                    spiShift_ = uint8_t(spiShift_ << 1 | (nibble & 1));
                    if (++spiBits_ == 8) spiByteLocked(spiShift_), spiBits_ = 0, spiShift_ = 0;
                }
            }
        } else if (selected && s_.flashQuad) {
            if (spiDummy_) {
                spiDummy_--;
            } else if (spiOutNibble_ / 2 < spiOut_.size()) {
                const uint8_t byte = spiOut_[spiOutNibble_ / 2];
                // The high half goes out first, like the input. Once the prepared bytes are used
                // up, the lines stay high.
                nibble = (spiOutNibble_ % 2) ? uint8_t(byte & 0x0F) : uint8_t(byte >> 4);
                spiOutNibble_++;
            }
        }
        for (int k = 0; k < 4; k++) back[k] |= uint32_t((nibble >> k) & 1) << bit;
    }
    if (selected) spiEndLocked();
    // Stored after the loop, because the words being sent are read from the same array until the
    // last clock.
    memcpy(spiLines_, back, sizeof back);
}

uint32_t Gen2BoardModel::fpgaVersion() const
{
    std::lock_guard<std::mutex> g(m_);
    return s_.fpgaVersion;
}
// Returns a copy, shortened at the end of the flash and empty for an address beyond it.
std::vector<uint8_t> Gen2BoardModel::flash(uint32_t address, uint32_t length) const
{
    std::lock_guard<std::mutex> g(m_);
    if (address >= GEN2_FLASH_SIZE) return {};
    length = std::min(length, GEN2_FLASH_SIZE - address);
    return std::vector<uint8_t>(flash_.begin() + address, flash_.begin() + address + length);
}
uint32_t Gen2BoardModel::flashErases() const
{
    std::lock_guard<std::mutex> g(m_);
    return flashErases_;
}
uint32_t Gen2BoardModel::flashModeWrites() const
{
    std::lock_guard<std::mutex> g(m_);
    return flashModeWrites_;
}
uint32_t Gen2BoardModel::flashPrograms() const
{
    std::lock_guard<std::mutex> g(m_);
    return flashPrograms_;
}
bool Gen2BoardModel::flashQuad() const
{
    std::lock_guard<std::mutex> g(m_);
    return s_.flashQuad;
}
// Compares with sector starts, so 0x410000 can match but 0x410004 cannot.
bool Gen2BoardModel::flashErasedAt(uint32_t address) const
{
    std::lock_guard<std::mutex> g(m_);
    return std::find(erasedSectors_.begin(), erasedSectors_.end(), address) != erasedSectors_.end();
}
// One byte can be stuck at a time; another call moves the fault to the new address.
void Gen2BoardModel::stickFlashByte(uint32_t address)
{
    std::lock_guard<std::mutex> g(m_);
    stuck_ = address;
}

// ---------------------------------------------------------------------------
// FPGA registers

void Gen2BoardModel::statisticsLocked()
{
    // Cleared first, so a path without a signal reads as zeros. The path selection at 0xC3 lies
    // outside this range and survives.
    memset(fpga_, 0, 23);
    const uint32_t path = fpga_[0xC3] & 3;
    // The VGA digitiser's path (bit 2 clear) has no analog source here.
    if (path == 0 && (fpga_[0xC3] & 4) && hasSignalLocked(GEN2_INPUT_VGA)) {
        const uint32_t w = s_.hdmiWidth, h = s_.hdmiHeight;
        const Timing t = TimingOf(w, h);
        uint64_t clock = uint64_t(t.htotal) * t.vtotal * s_.hdmiRate / 1000;
        if (s_.dualLink) clock /= 2;
        // The reference clock times 1024 over the pixel clock, rounded. For 1920x1080 at 60 Hz,
        // 2200 * 1125 * 60 is 148.5 MHz, which gives 230; a dual link halves the clock and gives
        // 460.
        Put16(fpga_, 0, clock ? uint32_t((uint64_t(kRefClock) * 1024 + clock / 2) / clock) : 0);
        // Horizontal values count pairs of pixels (1100 for 2200) and vertical values count lines.
        Put16(fpga_, 1, t.htotal / 2);
        Put16(fpga_, 2, t.vtotal);
        Put16(fpga_, 3, t.hstart / 2);
        Put16(fpga_, 4, t.vstart + 1);
        Put16(fpga_, 5, w / 2);
        Put16(fpga_, 6, h);
        Put16(fpga_, 9, t.vstart + 1);
    } else if (path == 2) {
        uint32_t w, h;
        inputSizeLocked(GEN2_INPUT_SDI, &w, &h);
        if (w && h) {
            const Timing t = TimingOf(w, h);
            Put16(fpga_, 0, 230);
            Put16(fpga_, 1, t.htotal / 2);
            Put16(fpga_, 2, t.vtotal);
            Put16(fpga_, 3, t.hstart / 2);
            Put16(fpga_, 4, t.vstart + 1);
            Put16(fpga_, 5, w / 2);
            Put16(fpga_, 6, h);
            Put16(fpga_, 9, t.vstart + 1);
        }
        // Stored even without a picture, so the driver can read the status code itself.
        Put16(fpga_, 10, s_.sdiStatus);
    }
}

// Registers that follow the simulated signal are computed on each read; the rest come from the
// base class.
uint8_t Gen2BoardModel::fpgaRead(uint8_t reg)
{
    switch (reg) {
    // Bit 2 shows whether a dual-link signal is present, whatever was written there; the other
    // bits read back as stored.
    case 0xC7: return uint8_t((fpga_[0xC7] & ~4) | (s_.dualLink && s_.hdmiWidth ? 4 : 0));
    case 0xFC: return 0xB5;
    case 0x19: return s_.sdiAudioRate ? 1 : 0;  // audio in the SDI signal
    case 0x1B: return s_.sdiAudioRate == 44100 ? 1 : s_.sdiAudioRate == 32000 ? 2 : 0;
    default: return SimPciBoard::fpgaRead(reg);
    }
}

// Register 0 is a trigger when written and part of the statistics when read. Other values written
// to it are dropped, so they cannot damage the stored word.
void Gen2BoardModel::fpgaWrite(uint8_t reg, uint8_t value)
{
    if (reg == 0 && (value == 1 || value == 2)) {
        statisticsLocked();
        return;
    }
    if (reg == 0) return;
    SimPciBoard::fpgaWrite(reg, value);
}

// ---------------------------------------------------------------------------
// GPIO and the two-wire slave

void Gen2BoardModel::gpioLocked()
{
    Engine& e = *engine_;
    // A line set as an input floats high; an output shows its output bit. The driver can thus
    // leave the data line to the slave by switching its direction.
    const auto level = [&](uint32_t line) { return (gpioDir_ >> line & 1) ? true : (gpioOut_ >> line & 1) != 0; };
    const bool scl = level(kScl);
    const bool sdaMaster = level(kSda);
    const bool chip2 = level(kChipSelect);
    // The line has to be driven high to enable the EDID memories; as a floating input it does not
    // count.
    const bool edid = !(gpioDir_ >> kEdidEnable & 1) && (gpioOut_ >> kEdidEnable & 1);
    uint8_t(*adv)[256] = chips_->adv[chip2 ? 1 : 0];

    const auto present = [&](uint8_t a) {
        if (a == 0x56 || a == 0x4C || a == 0x4D || a == 0x60) return true;
        if ((a == 0x53 || a == 0x54) && edid) return true;
        if (a == 0x5D) return (s_.options & (1u << 20)) != 0;
        if (a == 0x18) return (s_.options & (3u << 19)) != 0;
        // Registers 0xFB and 0xFD hold the address shifted left by one, so 0x68 there makes the
        // map answer at 0x34. A map whose register is 0 does not respond.
        return (adv[0][0xFB] >> 1 == a && a) || (adv[0][0xFD] >> 1 == a && a);
    };
    const auto write = [&](uint8_t a, uint8_t reg, uint8_t v) {
        if (a == 0x56) return eeprom().writeByte(reg, v);
        if (a == 0x54) return edid && this->edid(0).writeByte(reg, v);
        if (a == 0x53) return edid && this->edid(1).writeByte(reg, v);
        if (a == 0x60) return fpgaWrite(reg, v), true;
        if (a == 0x4D) return chips_->isl[reg] = v, true;
        if (a == 0x18) return chips_->tlv[reg] = v, true;
        if (a == 0x4C && !chip2 && reg == 0x85 && (v & 0x08)) hdmiRateChanged_ = false;  // change flag cleared
        if (a == 0x5D) return chips_->tvp.writeByte(reg, v);
        if (a == 0x4C) {
            if (reg == 0xFF && (v & 0x80)) {  // main reset
                // The reset also wipes the addresses in 0xFB and 0xFD, so maps 1 and 2 vanish from
                // the bus until the driver sets them up again.
                for (int m = 0; m < 3; m++) memset(adv[m], 0, 256);
                return true;
            }
            adv[0][reg] = v;
            return true;
        }
        if (a && adv[0][0xFB] >> 1 == a) return adv[1][reg] = v, true;
        if (a && adv[0][0xFD] >> 1 == a) return adv[2][reg] = v, true;
        return false;
    };
    const auto read = [&](uint8_t a, uint8_t reg, uint8_t* v) {
        *v = 0xFF;
        if (a == 0x56) return eeprom().readByte(reg, v);
        if (a == 0x54) return edid && this->edid(0).readByte(reg, v);
        if (a == 0x53) return edid && this->edid(1).readByte(reg, v);
        if (a == 0x60) return *v = fpgaRead(reg), true;
        if (a == 0x4D) return *v = chips_->isl[reg], true;
        if (a == 0x18) return *v = chips_->tlv[reg], true;
        const bool hdmiAudio = !chip2 && s_.hdmiWidth && s_.hdmiAudioRate;
        if (a == 0x4C && reg == 0x65) return *v = hdmiAudio ? 0x80 : 0, true;  // channel status valid
        if (a == 0x4C && reg == 0x84) return *v = !chip2 && hdmiRateChanged_ ? 0x08 : 0, true;
        if (a == 0x5D) return chips_->tvp.readByte(reg, v);
        if (a == 0x4C) return *v = adv[0][reg], true;
        if (a && adv[0][0xFB] >> 1 == a) {
            // The second receiver sees a signal only on a dual link.
            const bool locked = s_.hdmiWidth && (!chip2 || s_.dualLink);
            *v = adv[1][reg];
            if (reg == 0x07) *v = uint8_t((*v & ~0x20) | (locked ? 0x20 : 0));
            if (reg == 0x05) *v = uint8_t((*v & ~0x40) | (s_.encrypted ? 0x40 : 0));
            if (reg == 0x53) *v = 0;  // RGB
            if (reg == 0x18) *v = hdmiAudio ? 0x01 : 0;  // audio sample packets
            if (reg == 0x36) *v = 0;                     // linear PCM
            if (reg == 0x39) *v = s_.hdmiAudioRate == 44100 ? 0 : s_.hdmiAudioRate == 32000 ? 3 : 2;
            return true;
        }
        if (a && adv[0][0xFD] >> 1 == a) return *v = adv[2][reg], true;
        return false;
    };

    const bool sda = sdaMaster && !e.slaveLow;
    // The data line changes during a transfer only while the clock is low, so a change while it is
    // high is a start (falling) or a stop (rising). It is accepted in any state, which lets a
    // master recover from a broken transfer.
    if (scl && e.scl && sda != e.sda) {
        if (!sda) {  // start (or repeated start)
            e.state = Engine::Address;
            e.clocks = 0;
            e.shift = 0;
            e.havePointer = false;
        } else {
            e.state = Engine::Idle;
        }
        e.slaveLow = false;
    } else if (scl && !e.scl) {  // rising clock
        e.clocks++;
        // The ninth clock is the acknowledge and must not be shifted in.
        if ((e.state == Engine::Address || e.state == Engine::Write) && e.clocks <= 8)
            e.shift = uint8_t(e.shift << 1 | (sda ? 1 : 0));
        if (e.state == Engine::Read && e.clocks == 9) e.masterAck = !sda;
    } else if (!scl && e.scl) {  // falling clock
        if (e.state == Engine::Address || e.state == Engine::Write) {
            // After the eighth bit the slave answers on the low clock, before the ninth rising
            // edge. To write 0x55 to register 0x10 of device 0x4C the master sends 98, 10, 55:
            // address, pointer, data.
            if (e.clocks == 8) {
                if (e.state == Engine::Address) {
                    e.device = uint8_t(e.shift >> 1);
                    e.acked = present(e.device);
                    if (e.shift & 1) e.state = Engine::Address;  // read: decided after the acknowledge
                    e.masterAck = (e.shift & 1) != 0;  // remember the direction
                } else if (!e.havePointer) {
                    e.pointer = e.shift;
                    e.havePointer = true;
                    e.acked = true;
                } else {
                    // The pointer moves on after each byte, so a longer write fills consecutive
                    // registers, wrapping from 0xFF to 0x00.
                    e.acked = write(e.device, e.pointer++, e.shift);
                }
                e.slaveLow = e.acked;
            } else if (e.clocks >= 9) {
                e.slaveLow = false;
                e.clocks = 0;
                e.shift = 0;
                if (!e.acked) {
                    e.state = Engine::Ignore;
                } else if (e.state == Engine::Address) {
                    e.state = e.masterAck ? Engine::Read : Engine::Write;
                    if (e.state == Engine::Read) {
                        // The byte is fetched as soon as the address has been acknowledged, and
                        // its top bit is put on the line while the clock is still low, ready for
                        // the next rising edge.
                        read(e.device, e.pointer++, &e.out);
                        e.slaveLow = !(e.out & 0x80);
                    }
                }
            }
        } else if (e.state == Engine::Read) {
            if (e.clocks >= 1 && e.clocks <= 7) {
                // After n clocks bit 7 - n goes on the line: after the first, bit 6. After the
                // eighth the line is released so that the master can acknowledge.
                e.slaveLow = !((e.out >> (7 - e.clocks)) & 1);
            } else if (e.clocks == 8) {
                e.slaveLow = false;
            } else if (e.clocks >= 9) {
                e.clocks = 0;
                // A missing acknowledge ends the read. Nothing is fetched then, so the pointer is
                // not moved past the last byte delivered.
                if (e.masterAck) {
                    read(e.device, e.pointer++, &e.out);
                    e.slaveLow = !(e.out & 0x80);
                } else {
                    e.state = Engine::Ignore;
                }
            }
        }
    }
    e.scl = scl;
    // Taken after the slave has changed its side, so that its own pull is not mistaken for the
    // master's start or stop on the next call.
    e.sda = sdaMaster && !e.slaveLow;
}

// ---------------------------------------------------------------------------
// BAR0

uint64_t Gen2BoardModel::barRead(int bar, uint64_t offset, int width)
{
    if (bar != 0 || width != 4) return ~uint64_t(0);
    deviceLocked();
    switch (offset) {
    case 0x00: return s_.fpgaVersion;
    case 0x08: return (line_ ? 0x80000000u : 0) | (dmaIrq_ ? 1u : 0);
    case 0x10: return irqEnable_;
    case 0x4C: return dmaState_;
    case 0x90: return ddrArmed_ ? 10 : 0;
    case 0xB0: return gpioDir_;
    case 0xB4: return gpioOut_;
    case 0xB8: {
        // Lines set as inputs read 1 through the pull-up, except the data line while the slave
        // holds it low. This is how the driver sees acknowledges and data.
        uint32_t v = gpioOut_ | gpioDir_;
        if (engine_->slaveLow) v &= ~(1u << kSda);
        return v;
    }
    case 0xBC: return ddrSource_;
    case 0xCC: return 0;  // frames run at once: never busy
    case 0xD0: case 0xD4: case 0xD8: case 0xDC: return spiLines_[(offset - 0xD0) / 4];
    case 0xE0: return spiA_;
    case 0xE4: return spiB_;
    case 0xC4: return dataStatusLocked() | (s_.options & (3u << 19));
    case 0xC0: return audioWritten_[0];
    case 0xC8: return audioWritten_[1];
    case 0xF4: return audioWritten_[2];
    case 0x104: return portAddress_;
    case 0x108: return fpgaRead(uint8_t(portAddress_));
    default:
        // The eight descriptor words at 0x2C to 0x48, readable as last written from the BAR; a
        // transfer leaves them unchanged because it works on a copy.
        if (offset >= 0x2C && offset <= 0x48) return desc_[(offset - 0x2C) / 4];
        return 0;
    }
}

// Most registers just store their value; a few act at once, so order matters. Descriptor words,
// DDR source and transfer command must be set before 0x48, the SPI words before 0xCC, and the port
// data at 0x108 before the write command at 0x104.
void Gen2BoardModel::barWrite(int bar, uint64_t offset, int width, uint64_t value)
{
    if (bar != 0 || width != 4) return;
    deviceLocked();
    barWrites_++;
    const uint32_t v = uint32_t(value);
    switch (offset) {
    case 0x10:
        irqEnable_ = v;
        // Enabling a source that is already pending raises the line at once.
        lineLocked();
        break;
    case 0x48:
        if (v == kStop) {
            // Stopping also acknowledges the DMA interrupt, and clears the busy bit while leaving
            // a done or error state in place.
            dmaIrq_ = false;
            dmaState_ &= ~2u;
            lineLocked();
        } else {
            // Any other value is the last word of the first descriptor, and writing it starts the
            // engine.
            desc_[7] = v;
            dmaState_ = 2;
            if (withheld_ == Withheld::Stall) {
                // Busy until stopped; the transfer command is used up.
                withheld_ = Withheld::None;
                ddrArmed_ = false;
            } else {
                dmaStartLocked();
            }
        }
        break;
    case 0x80: break;  // acknowledge: the sources clear themselves
    // Any value other than 10 takes the command back.
    case 0x90: ddrArmed_ = v == 10; break;
    case 0xB0:
        gpioDir_ = v;
        gpioLocked();
        break;
    case 0xB4:
        gpioOut_ = v;
        gpioLocked();
        break;
    case 0xBC: ddrSource_ = v; break;
    case 0xC0: case 0xC8: case 0xF4: {
        const int c = offset == 0xC0 ? 0 : offset == 0xC8 ? 1 : 2;
        // Resetting both counters empties the ring, and restarting the tone makes the next page
        // the first of the sequence again. Any other value is the page number up to which the
        // driver has read.
        if (v == 0x1000000) {  // channel reset: the tone starts over
            audioWritten_[c] = audioConsumed_[c] = 0;
            if (tone_[c]) tone_[c]->restart();
        } else {
            audioConsumed_[c] = v & 0xFF;
        }
        lineLocked();
        break;
    }
    case 0xF0: icapLocked(v); break;
    case 0xCC:
        if (v & 1) spiFrameLocked();
        break;
    case 0xD0: case 0xD4: case 0xD8: case 0xDC: spiLines_[(offset - 0xD0) / 4] = v; break;
    case 0xE0: spiA_ = v; break;
    case 0xE4: spiB_ = v; break;
    case 0x104:
        portAddress_ = v & 0xFF;
        // Bit 31 turns the address write into a register write; without it only the address for
        // the next read at 0x108 is set.
        if (v & 0x80000000u) fpgaWrite(uint8_t(v), uint8_t(portData_));
        break;
    case 0x108: portData_ = v & 0xFF; break;
    default:
        if (offset >= 0x2C && offset < 0x48) desc_[(offset - 0x2C) / 4] = v;
        break;
    }
}

// ---------------------------------------------------------------------------
// From the configuration

namespace {

bool Fail(char* error, size_t size, const char* format, const char* a = "")
{
    return SimSettings_Fail(error, size, format, a);
}

} // namespace

// Without a dictionary the defaults apply. A bad value returns null with the reason in `error`;
// the tests run in order and the first failure ends them, so the message is about that one.
SimPciBoard* Gen2BoardModel_Create(KernDictionary* d, char* error, size_t size)
{
    Gen2BoardSettings s;
    if (d) {
        static const char* const kKeys[] = {"Model", "Serial", "FpgaVersion", "Firmware", "Options", "Interrupts",
                                            "Hdmi", "DualLink", "Encrypted", "Sdi", "Video", "TvpPatched", "Live",
                                            "FlashId", "FlashQuad", "HdmiAudio", "SdiAudio", "Audio", nullptr};
        if (!SimSettings_KnownKeys(d, kKeys, nullptr, error, size) ||
            !SimSettings_Number(d, "Serial", 0, 0xFFFFFFFF, &s.serial, error, size) ||
            !SimSettings_Number(d, "FpgaVersion", 0, 0xFFFFFFFF, &s.fpgaVersion, error, size) ||
            !SimSettings_Number(d, "Options", 0, 0xFFFFFFFF, &s.options, error, size) ||
            !SimSettings_Number(d, "Sdi", 0, 0xFFFF, &s.sdiStatus, error, size) ||
            !SimSettings_Number(d, "Video", 0, 15, &s.videoStandard, error, size) ||
            !SimSettings_Flag(d, "DualLink", &s.dualLink, error, size) ||
            !SimSettings_Flag(d, "Encrypted", &s.encrypted, error, size) ||
            !SimSettings_Flag(d, "TvpPatched", &s.tvpPatched, error, size) ||
            !SimSettings_Flag(d, "Live", &s.live, error, size) ||
            !SimSettings_Number(d, "FlashId", 0, 0xFFFFFF, &s.flashId, error, size) ||
            !SimSettings_Flag(d, "FlashQuad", &s.flashQuad, error, size) ||
            !SimSettings_Number(d, "HdmiAudio", 0, 192000, &s.hdmiAudioRate, error, size) ||
            !SimSettings_Number(d, "SdiAudio", 0, 48000, &s.sdiAudioRate, error, size) ||
            !SimSettings_Flag(d, "Audio", &s.audio, error, size) ||
            !SimSettings_Interrupts(d, &s.legacyInterrupt, &s.msi, error, size))
            return nullptr;
        // Read after FpgaVersion, so a named firmware wins when both are given.
        if (d->has("Firmware")) {
            const char* f = d->getString("Firmware");
            static const struct {
                const char* name;
                uint32_t version;
            } kFirmware[] = {{"current", 0x02B47B8C}, {"old", 0x02A40001}, {"fallback", 0x80000001},
                             {"unreadable", 0xFFFFFFFF}};
            bool found = false;
            for (const auto& k : kFirmware)
                if (f && !strcmp(f, k.name)) s.fpgaVersion = k.version, found = true;
            if (!found) return Fail(error, size, "Firmware must be current, old, fallback or unreadable"), nullptr;
        }
        if (d->has("Hdmi")) {
            const char* h = d->getString("Hdmi");
            unsigned w = 0, ht = 0, hz = 0;
            // Catches trailing text: "1920x1080@60" converts three items, while "1920x1080@60p"
            // converts a fourth into `tail` and is refused.
            char tail = 0;
            if (h && !strcmp(h, "none")) {
                s.hdmiWidth = s.hdmiHeight = 0;
            } else if (h && sscanf(h, "%ux%u@%u%c", &w, &ht, &hz, &tail) == 3 && w >= 64 && w <= 4096 && ht >= 100 &&
                       ht <= 4096 && hz >= 1 && hz <= 240) {
                s.hdmiWidth = w;
                s.hdmiHeight = ht;
                // The setting is in whole hertz, the model in millihertz.
                s.hdmiRate = hz * 1000;
            } else {
                return Fail(error, size, "Hdmi must be WIDTHxHEIGHT@HZ or \"none\""), nullptr;
            }
        }
    }
    return new (std::nothrow) Gen2BoardModel(s);
}
