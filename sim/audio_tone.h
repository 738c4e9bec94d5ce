// The audio source of the simulated boards: one sine per channel (channel c
// at 1000 + 500 x c Hz, half of full scale), as interleaved little-endian
// signed samples of 16, 24 or 32 bits, continuous across calls.
#pragma once

#include <cstddef>
#include <cstdint>

class SimAudioTone {
public:
    // bits: 16, 24 or 32; anything else gives 16.
    SimAudioTone(uint32_t rate = 48000, uint32_t channels = 2, uint32_t bits = 16);

    void setFormat(uint32_t rate, uint32_t channels, uint32_t bits);
    uint32_t rate() const { return rate_; }
    uint32_t channels() const { return channels_; }
    uint32_t bits() const { return bits_; }
    // Starts the stream over at its first sample.
    void restart() { setFormat(rate_, channels_, bits_); }
    uint32_t bytesPerFrame() const { return channels_ * (bits_ / 8); }
    static double frequency(uint32_t channel) { return 1000.0 + 500.0 * channel; }

    // Writes the next `frames` sample frames.
    void fill(uint8_t* out, size_t frames);
    // Fills `bytes` (whole frames; a partial last frame is cut off, and the
    // stream continues within it next time).
    void fillBytes(uint8_t* out, size_t bytes);

private:
    uint32_t rate_ = 48000;
    uint32_t channels_ = 2;
    uint32_t bits_ = 16;
    uint64_t frame_ = 0;     // frames produced so far
    uint32_t byteInFrame_ = 0;
    uint8_t partial_[32] = {};  // the frame a previous fillBytes cut
};
