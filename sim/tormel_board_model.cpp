// The Tormel board model's FPGA application: DDR capture buffers A and B per
// input, the transfer command that fills the DDR cache, the descriptor-chain
// DMA engine (first descriptor in registers, the rest in host memory), data
// status and interrupt cause, and the audio rings with their 16-bit page
// counters, and the S-Video input's decoder and picture.
#include <cstring>

#include "sim/gn4124_board_model.h"

namespace {

// A transfer takes several register writes in order: descriptor words and DDR address, then
// transfer command 4 to mark the cache filled, then 1 at offset 0, which runs the whole chain
// inside that write. The DDR address decides whether rendered pictures or an audio pattern go out.
// A run ends by setting the state, a cause bit and normally an interrupt, and it uses up the cache
// mark. The register and chain code takes no lock itself, while the accessors that produce audio
// or read counters take m_.
constexpr uint32_t kRegBase = 0x80000;
constexpr uint32_t kVideoBase = 0x4000000;  // the S-Video input's buffers A and B
constexpr uint32_t kAudioBase = 0x7E00000;
constexpr uint8_t kTvpAddress = 0x5D;
constexpr uint32_t kMaxDescriptors = 1u << 20;

}  // namespace

SimTormelBoard::SimTormelBoard(const SimGn4124Settings& settings)
    : SimGn4124Board(settings, SIM_IMAGE_TORMEL, 3, 0x90000), tvp_(settings.videoStandard)
{
    attachI2c(0x18, &tlv_);
    // videoLocked() tests the same device id, so the two must change together.
    if (settings.base.deviceId == 0x3B00) attachI2c(kTvpAddress, &tvp_);
}

bool SimTormelBoard::videoLocked() const
{
    uint32_t w, h;
    SimTvp5150::Size(tvp_.standard(), &w, &h);
    return w != 0 && g_.base.deviceId == 0x3B00;
}

void SimTormelBoard::AudioPage(uint32_t channel, uint32_t page, uint8_t out[4096])
{
    // The sum wraps at 256: channel 1, page 2 starts at 64 + 14 = 78 and reaches 0 again at byte
    // 178.
    for (uint32_t i = 0; i < 4096; i++) out[i] = uint8_t(channel * 64 + page * 7 + i);
}

void SimTormelBoard::produceAudio(uint32_t channel, uint32_t pages)
{
    std::lock_guard<std::mutex> g(m_);
    if (channel >= 4) return;
    audioCount_[channel] = (audioCount_[channel] + pages) & 0xFFFF;
    cause_ |= 1u << channel;
    raiseGpioInterruptLocked();
}

uint32_t SimTormelBoard::audioRingOverruns() const
{
    std::lock_guard<std::mutex> g(m_);
    return overruns_;
}

std::vector<uint32_t> SimTormelBoard::ddrHistory() const
{
    std::lock_guard<std::mutex> g(m_);
    return history_;
}

uint32_t SimTormelBoard::lastChainLength() const
{
    std::lock_guard<std::mutex> g(m_);
    return chainLength_;
}

void SimTormelBoard::dropNextCompletion()
{
    std::lock_guard<std::mutex> g(m_);
    dropCompletion_ = true;
}

void SimTormelBoard::sourceChangedLocked()
{
    // An image of the selected input is ready: the data interrupt.
    if (dviSelected() ? g_.dvi : g_.vga) {
        cause_ |= 1;
        raiseGpioInterruptLocked();
    }
}

bool SimTormelBoard::dviSelected() const { return (fpga_[0xC3] & 0x04) != 0; }

void SimTormelBoard::appReset()
{
    // The address history, overrun count, last chain length and a pending dropped completion are
    // not cleared here.
    dmaCmd_ = state_ = xfer_ = ddrAddr_ = status_ = cause_ = 0;
    memset(desc_, 0, sizeof desc_);
    memset(audioCount_, 0, sizeof audioCount_);
    memset(audioConsumed_, 0, sizeof audioConsumed_);
    cacheFilled_ = false;
}

uint32_t SimTormelBoard::appRead(uint32_t offset)
{
    if (offset < kRegBase) {
        if (offset == 0x00) return dmaCmd_;
        if (offset == 0x04) return state_;
        if (offset >= 0x08 && offset <= 0x20) return desc_[(offset - 0x08) / 4];
        return 0;
    }
    const uint32_t reg = (offset - kRegBase) / 4;
    switch (reg) {
    case 256: return xfer_ | (cacheFilled_ ? 0x80000000u : 0);
    case 257: return ddrAddr_;
    case 258: {
        uint32_t v = status_ & 0x3F0000;
        if (!dviSelected() ? g_.vga : g_.dvi) v |= 1;  // the VGA/DVI input has an image
        if (videoLocked()) v |= 2;                      // the S-Video input has one
        for (uint32_t n = 0; n < 4; n++)
            if (audioCount_[n] != audioConsumed_[n]) v |= 4u << n;  // the channel has data
        return v;
    }
    case 259: {
        const uint32_t v = cause_;
        // Reading acknowledges: a second read returns 0 until something new sets a cause.
        cause_ = 0;
        return v;
    }
    default:
        if (reg >= 260 && reg < 264) return audioCount_[reg - 260];
        return 0;
    }
}

void SimTormelBoard::appWrite(uint32_t offset, uint32_t value)
{
    if (offset < kRegBase) {
        if (offset == 0x00) {
            dmaCmd_ = value;
            if (value == 1) runChainLocked();
            if (value == 2) state_ = 4;  // aborted
        } else if (offset >= 0x08 && offset <= 0x20) {
            desc_[(offset - 0x08) / 4] = value;
        }
        return;
    }
    const uint32_t reg = (offset - kRegBase) / 4;
    switch (reg) {
    case 256:
        xfer_ = value & 0xFF;
        if (value == 4) {
            // The DDR cache is filled from the chosen address at once.
            cacheFilled_ = true;
            // Audio transfers are left out, so the history holds picture addresses alone.
            if (ddrAddr_ < kAudioBase) history_.push_back(ddrAddr_);
        }
        break;
    case 257: ddrAddr_ = value; break;
    case 258: status_ = value & 0x3F0000; break;
    default:
        if (reg >= 260 && reg < 264) {
            // The pages the driver consumed; 0x1000000 resets the channel.
            const uint32_t n = reg - 260;
            // This must be tested before masking, because the low 16 bits of 0x1000000 are 0 and
            // would only clear the consumed count.
            if (value == 0x1000000)
                audioCount_[n] = audioConsumed_[n] = 0;
            else
                audioConsumed_[n] = value & 0xFFFF;
        }
        break;
    }
}

void SimTormelBoard::runChainLocked()
{
    PciDevice* device = this->device();
    // This early end raises no interrupt and leaves a pending dropped completion for a later run.
    if (!cacheFilled_ || !device) {
        state_ = 3;
        return;
    }
    state_ = 2;
    setGpioInputLocked(15, false);
    const uint32_t from = ddrAddr_;
    const bool audio = from >= kAudioBase;
    std::vector<uint8_t> image;
    // With no lock on the S-Video input the image stays empty, and the chain then delivers zeros.
    if (!audio && from < kVideoBase) {
        image = renderLocked();
    } else if (!audio && videoLocked()) {
        const Window w = windowLocked();
        image = SimPicture_Render(w.format, w.x, w.y, w.width, w.height, false);
    }
    // Each channel's ring spans 1 MiB, so 0x7F00000 gives 0x100000 >> 20 = channel 1.
    const uint32_t startChannel = audio ? (from - kAudioBase) >> 20 : 0;
    // Eight words, because later descriptors are fetched as 32 bytes: 1-2 hold the bus address, 3
    // the length, 4-5 the next descriptor's address, and bit 0 of 6 says that one follows.
    uint32_t d[8] = {};
    memcpy(d, desc_, sizeof desc_);
    uint64_t offset = 0;
    uint32_t count = 0;
    uint8_t page[4096];
    bool ok = true;
    // The bound stops a chain that links back to itself.
    while (count < kMaxDescriptors) {
        const uint64_t bus = d[1] | uint64_t(d[2]) << 32;
        // A length of 0 means a full page; anything above 4096 would overrun the page buffer and
        // fails the run.
        const uint32_t length = d[3] ? d[3] : 4096;
        if (length > sizeof page) {
            ok = false;
            break;
        }
        if (audio) {
            const uint32_t at = from + uint32_t(offset);
            const uint32_t channel = (at - kAudioBase) >> 20, ringPage = (at >> 12) & 0xFF;
            // Counted per descriptor: a run from 0x7EFF000 sends page 255 of channel 0, and its
            // second page falls in channel 1.
            if (channel != startChannel) overruns_++;
            AudioPage(channel, ringPage, page);
        } else {
            // Clearing first pads the picture's tail: of a 5000-byte image the second page carries
            // 904 bytes, then zeros.
            memset(page, 0, sizeof page);
            if (offset < image.size())
                memcpy(page, image.data() + offset, size_t(std::min<uint64_t>(length, image.size() - offset)));
        }
        if (!device->dmaWrite(bus, page, length)) {
            ok = false;
            break;
        }
        offset += length;
        count++;
        if (!(d[6] & 1)) break;
        const uint64_t next = d[4] | uint64_t(d[5]) << 32;
        if (!device->dmaRead(next, d, 32)) {
            ok = false;
            break;
        }
    }
    chainLength_ = count;
    cacheFilled_ = false;
    state_ = ok ? 1 : 3;
    setGpioInputLocked(15, true);
    cause_ |= audio ? 4u << startChannel : 1u;
    // One-shot: state, cause and GPIO 15 already show the end, so only the interrupt goes missing.
    if (dropCompletion_)
        dropCompletion_ = false;
    else
        raiseGpioInterruptLocked();
}
