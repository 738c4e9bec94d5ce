// Analog VGA source model: the picture, the analog line with finite rise
// times, and the front-end's sampling at its own clock, phase, gains and
// offsets with jitter, noise and clipping.
#include "sim/analog_source.h"

#include <algorithm>
#include <cmath>

namespace sim {

AnalogSource::AnalogSource(const AnalogSourceConfig& config) : config_(config), state_(config.seed * 2 + 1) {}

double AnalogSource::Uniform()
{
    // xorshift64*: fast and the same on every machine.
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return double((state_ * 0x2545F4914F6CDD1Dull) >> 11) * (1.0 / 9007199254740992.0);
}

double AnalogSource::Normal()
{
    // Triangular noise of unit variance (the sum of two uniforms): cheap and
    // close enough to Gaussian for the passes it serves.
    return (Uniform() + Uniform() - 1.0) * 2.449489742783178;
}

double AnalogSource::Level(int32_t x, int32_t y) const
{
    const int32_t w = config_.width;
    if (x < 0 || x >= w || y < 0 || y >= config_.height) return 0.0;
    // Blocks of 200 lines: 100 lines of single-pixel columns over the whole
    // width, then a ramp over the left half and a white block with a black
    // square.
    if (y % 200 < 100) return (x % 2 == 0) ? 1.0 : 0.1;
    const int32_t half = w / 2;
    if (x < half) return double(x) / double(half);
    const int32_t bx = x - half;
    if (bx >= half / 4 && bx < half / 2 && (y % 200) >= 125 && (y % 200) < 175) return 0.0;
    return 1.0;
}

// The analog line at source position u (pixel i covers [i, i + 1)): the
// pixel's level, with a linear transition of `rise` pixels centred on each
// pixel boundary.
double AnalogSource::AnalogAt(double u, int32_t line) const
{
    const double i = std::floor(u);
    const double f = u - i;
    const int32_t x = int32_t(i) - config_.hstart;
    const double here = Level(x, line);
    const double r = std::max(config_.rise, 1e-6);
    double v = here;
    if (f < r / 2) v += (Level(x - 1, line) - here) * (0.5 - f / r);
    if (f > 1 - r / 2) v += (Level(x + 1, line) - here) * ((f - 1) / r + 0.5);
    return v;
}

double AnalogSource::Code(double level, double amplitude, int32_t gain, int32_t offset)
{
    return level * amplitude * 255.0 * kAnalogUnityGain / std::max(gain, 1) + (offset - kAnalogBlackOffset) * 2.0 -
           3.0;
}

uint32_t AnalogSource::Capture(const AnalogSampling& s, int32_t width, int32_t lines, uint32_t format, uint8_t* out,
                               uint32_t length)
{
    const bool grey = (format & 0xFFFF) == 0x500;
    const uint32_t bytes = grey ? 1 : 3;
    const int32_t n = std::max(s.htotal, 1);
    const double scale = double(config_.htotal) / n;
    // Phase difference to the true phase, in pixels, wrapped to [-0.5, 0.5).
    int32_t dp = ((s.phase - config_.phase) % 32 + 48) % 32 - 16;
    const double phase = dp / 32.0;
    uint32_t written = 0;
    for (int32_t y = 0; y < lines; y++) {
        const int32_t line = s.vstart + y - config_.vstart;
        for (int32_t x = 0; x < width; x++) {
            if (written + bytes > length) return written;
            int32_t k = s.hstart + x;
            k %= n;
            const double u = (k + 0.5 + phase + config_.jitter * Normal()) * scale;
            const double level = AnalogAt(u, line);
            double codes[3];
            for (int c = 0; c < 3; c++)
                codes[c] = std::clamp(
                    std::round(Code(level, config_.amplitude[c], s.gain[c], s.offset[c]) + config_.noise * Normal()),
                    0.0, 255.0);
            if (grey) {
                out[written++] = uint8_t(std::lround((codes[0] + codes[1] + codes[2]) / 3));
            } else {
                out[written++] = uint8_t(codes[2]);
                out[written++] = uint8_t(codes[1]);
                out[written++] = uint8_t(codes[0]);
            }
        }
    }
    return written;
}

} // namespace sim
