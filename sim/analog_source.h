// Behavioural model of an analog VGA source and the sampling front-end that
// captures it: the source has a true horizontal total (pixel clocks a line),
// a true start of the picture and a true sampling phase; the front-end
// samples each line at its own total, start and phase, with timing jitter,
// a finite rise time between pixels, linear gains and offsets, clipping and
// additive noise from a seeded generator. A wrong total smears the picture
// (the sampling drifts along the line), a wrong phase samples the
// transitions and blurs the edges.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

// The source: timing and picture.
struct AnalogSourceConfig {
    int32_t htotal = 1344;      // true pixel clocks a line
    int32_t hstart = 164;       // clocks from the line start to the first picture pixel
    int32_t width = 1024;       // picture pixels a line
    int32_t vstart = 29;        // lines from the frame start to the first picture line
    int32_t height = 768;       // picture lines
    int32_t phase = 16;         // the sampling phase (0..31) that hits the pixel centres
    double rise = 0.4;          // width of a transition between pixels, in pixels
    double jitter = 0.04;       // sampling time jitter (standard deviation), in pixels
    double noise = 0.7;         // additive noise (standard deviation), in codes
    double amplitude[3] = {1.0, 1.0, 1.0};  // red, green, blue full-scale levels
    uint64_t seed = 1;
};

// What the front-end was told (the pushed capture set-up).
struct AnalogSampling {
    int32_t htotal = 1344;
    int32_t hstart = 164;
    int32_t vstart = 29;
    int32_t phase = 16;
    int32_t gain[3] = {170, 170, 170};    // red, green, blue: a higher code takes a wider input range
    int32_t offset[3] = {31, 31, 31};
};

// The gain code that maps a full-scale level of 1.0 to 255, and the offset
// code that puts black just below 0.
inline constexpr int32_t kAnalogUnityGain = 190;
inline constexpr int32_t kAnalogBlackOffset = 31;

class AnalogSource {
public:
    explicit AnalogSource(const AnalogSourceConfig& config);

    // The picture's level (0..1) at picture pixel x of line y, the same on
    // every channel: in each block of 200 lines, 100 lines of single-pixel
    // columns alternating between white and dark grey, then 100 lines of a
    // grey ramp from black to white and a white block with a black square.
    double Level(int32_t x, int32_t y) const;

    // Samples `lines` lines of `width` samples, starting at sample `sampling
    // .hstart` of line `sampling.vstart` of the frame. Formats: 0x500 one
    // grey byte a sample; 24 three bytes a sample in the order blue, green,
    // red. Writes at most `length` bytes; the bytes written.
    uint32_t Capture(const AnalogSampling& sampling, int32_t width, int32_t lines, uint32_t format, uint8_t* out,
                     uint32_t length);

    // The sampled value of a level on a channel (no noise), before clipping.
    static double Code(double level, double amplitude, int32_t gain, int32_t offset);

    const AnalogSourceConfig& config() const { return config_; }

private:
    double Uniform();
    double Normal();
    double AnalogAt(double u, int32_t line) const;

    AnalogSourceConfig config_;
    uint64_t state_;
};

} // namespace sim
