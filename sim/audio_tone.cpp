// The simulated boards' audio source: a sine per channel written as packed
// little-endian PCM.
#include "sim/audio_tone.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

// Turns a running frame counter into interleaved sine samples, so successive calls continue the
// wave. Whole frames go straight to the caller's buffer. A byte count that ends inside a frame is
// served from a one-frame buffer, which the next byte-wise call empties first.
SimAudioTone::SimAudioTone(uint32_t rate, uint32_t channels, uint32_t bits) { setFormat(rate, channels, bits); }

void SimAudioTone::setFormat(uint32_t rate, uint32_t channels, uint32_t bits)
{
    rate_ = rate ? rate : 48000;
    channels_ = std::clamp<uint32_t>(channels, 1, 8);
    bits_ = bits == 24 || bits == 32 ? bits : 16;
    frame_ = 0;
    byteInFrame_ = 0;
}

void SimAudioTone::fill(uint8_t* out, size_t frames)
{
    const uint32_t bytes = bits_ / 8;
    const double full = std::ldexp(1.0, int(bits_) - 1) - 1;
    for (size_t f = 0; f < frames; f++, frame_++) {
        // The phase is taken modulo one period of the rate, so it stays exact
        // however long the source runs.
        const uint64_t n = frame_ % rate_;
        for (uint32_t c = 0; c < channels_; c++) {
            // Channel frequencies are whole hertz, so wrapping n each second causes no jump. At
            // 48000 Hz, channel 0 peaks at n = 12: 16383.5 rounds to 16384 in 16 bits.
            const double x = std::sin(2 * std::numbers::pi * frequency(c) * double(n) / rate_);
            const int64_t v = std::llround(0.5 * full * x);
            for (uint32_t b = 0; b < bytes; b++) *out++ = uint8_t(uint64_t(v) >> (8 * b));
        }
    }
}

void SimAudioTone::fillBytes(uint8_t* out, size_t count)
{
    const uint32_t frameBytes = bytesPerFrame();
    while (count) {
        if (byteInFrame_ == 0 && count >= frameBytes) {
            const size_t frames = count / frameBytes;
            fill(out, frames);
            out += frames * frameBytes;
            count -= frames * frameBytes;
            continue;
        }
        // For 4-byte frames, a count of 10 writes two whole frames, then 2 bytes of this one; the
        // other 2 open the next call.
        if (byteInFrame_ == 0) fill(partial_, 1);
        const size_t n = std::min<size_t>(count, frameBytes - byteInFrame_);
        memcpy(out, partial_ + byteInFrame_, n);
        out += n;
        count -= n;
        byteInFrame_ = uint32_t((byteInFrame_ + n) % frameBytes);
    }
}
