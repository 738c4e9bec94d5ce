// The Quensa board model's FPGA application: the event registers and the
// VDMA sequencer, modelled by what its program does: on run it moves the
// frame into the scatter-gather list in sequencer memory, marks the pass done
// and raises the transfer event (event 1, the bridge's GPIO interrupt); a
// cleared continue event (event 2) runs the next pass on the list the driver
// wrote meanwhile; halt stops it.
#include <cstring>

#include "sim/gn4124_board_model.h"

namespace {

constexpr uint32_t kMemory = 0x4000;
constexpr uint32_t kWordStart = 79, kWordCount = 80, kWordBusy = 82;

}  // namespace

SimQuensaBoard::SimQuensaBoard(const SimGn4124Settings& settings) : SimGn4124Board(settings, SIM_IMAGE_QUENSA, 7, 0x6000)
{
}

std::vector<uint32_t> SimQuensaBoard::passEntries() const
{
    std::lock_guard<std::mutex> g(m_);
    return passes_;
}

uint32_t SimQuensaBoard::sequencerWord(uint32_t index) const
{
    std::lock_guard<std::mutex> g(m_);
    return index < 2048 ? memory_[index] : 0;
}

void SimQuensaBoard::appReset()
{
    memset(regs_, 0, sizeof regs_);
    memset(memory_, 0, sizeof memory_);
    events_ = control_ = 0;
    waiting_ = false;
    frame_.clear();
    frameOffset_ = 0;
}

uint32_t SimQuensaBoard::appRead(uint32_t offset)
{
    if (offset >= kMemory && offset < kMemory + 4 * 2048) return memory_[(offset - kMemory) / 4];
    if (offset == 0x10) return events_;
    if (offset == 0x30) return control_ & 1;
    if (offset < 0x40) return regs_[offset / 4];
    return 0;
}

void SimQuensaBoard::appWrite(uint32_t offset, uint32_t value)
{
    if (offset >= kMemory && offset < kMemory + 4 * 2048) {
        memory_[(offset - kMemory) / 4] = value;
        return;
    }
    switch (offset) {
    case 0x08: events_ |= value & 0xFFFF; break;
    case 0x0C:
        events_ &= ~value;
        if ((value & 2) && waiting_ && (control_ & 1)) {
            waiting_ = false;
            runPassLocked();
        }
        break;
    case 0x30:
        if (value == 1 && !(control_ & 1)) {
            control_ = 1;
            frame_ = renderLocked();
            frameOffset_ = 0;
            runPassLocked();
        } else if (value == 2) {
            control_ = 0;
            waiting_ = false;
        }
        break;
    default:
        if (offset < 0x40) regs_[offset / 4] = value;
        break;
    }
}

void SimQuensaBoard::runPassLocked()
{
    PciDevice* device = this->device();
    if (!device) return;
    const uint32_t start = memory_[kWordStart];
    uint32_t count = memory_[kWordCount];
    if (start >= 2048) count = 0;
    if (count > (2048 - start) / 3) count = (2048 - start) / 3;
    memory_[kWordBusy] = 1;
    uint8_t page[4096];
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t* e = memory_ + start + 3 * i;
        const uint64_t bus = e[0] | uint64_t(e[1]) << 32;
        const uint32_t length = (e[2] & 0xFFF) ? (e[2] & 0xFFF) : 4096;
        memset(page, 0, sizeof page);
        if (frameOffset_ < frame_.size())
            memcpy(page, frame_.data() + frameOffset_, size_t(std::min<uint64_t>(length, frame_.size() - frameOffset_)));
        device->dmaWrite(bus, page, length);
        frameOffset_ += length;
    }
    memory_[kWordBusy] = 0;
    if (passes_.size() >= 64) passes_.erase(passes_.begin());
    passes_.push_back(count);
    waiting_ = true;
    events_ |= 1;
    raiseGpioInterruptLocked();
}
