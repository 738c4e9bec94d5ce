// A simulated video source for the first-generation board models: a VESA DMT
// timing (pixel clock, horizontal and vertical timings, sync polarities)
// turned into what the boards' front-ends measure, and the picture the board
// FPGA captures from it.
//   - the analog timing record T0..T5 the board FPGA counts behind the
//     ISL9800x digitiser, in periods of the board's 33,333,333 Hz reference
//     clock, with the digitiser's sync status registers 0x01 and 0x02;
//   - the DVI statistics words W0..W9 the FPGA counts behind the SiI7181
//     receiver (k pixels per FPGA clock);
//   - the picture: luma and chroma follow one test pattern (chroma constant
//     over each 2 x 2 block, so that every 4:2:0 and 4:2:2 layout of it is
//     exact), the RGB formats another; both are functions of the raster
//     position the FPGA samples, so a window shows the same pixels wherever
//     it is grabbed from.
#pragma once

#include <cstdint>
#include <vector>

// One DMT timing (or a television raster: interlaced ones give the vertical
// timings of one field, with half a line more in every other field).
struct SimDmtMode {
    const char* name;     // "1024x768@60"
    uint32_t pixelClock;  // Hz
    uint16_t hActive, hFront, hSync, hBack;
    uint16_t vActive, vFront, vSync, vBack;
    bool hPositive, vPositive;
    bool interlaced;
};

// Above this pixel clock a DVI source drives both links, each carrying every
// other pixel at half the clock.
inline constexpr uint32_t SIM_DVI_SINGLE_LINK_CLOCK = 165000000;
inline bool SimDmt_DualLink(const SimDmtMode* mode) { return mode && mode->pixelClock > SIM_DVI_SINGLE_LINK_CLOCK; }

// How an analog source carries its syncs, as the ISL9800x digitiser's status
// registers 0x01 (S1) and 0x02 (S2) report it:
//   0  separate horizontal and vertical syncs (S1 0x05), polarities in S2;
//   1  a composite sync on the horizontal input (S1 0x01), polarities in S2;
//   2  a composite sync without the sync-on-green (S1 0x10), polarities in
//      the FPGA's line word T0;
//   3  sync on green (S1 0x10, S2 0x10), polarities in T0; the FPGA's line
//      counter also counts the serrations of the vertical sync: w lines more
//      per frame (w the sync's lines), and 3w per field of an interlaced
//      raster, whose equalising pulses count too. The vertical sync edges lie
//      in the second half of the line, in the first half for the fields of
//      an interlaced raster;
//   4  a vertical sync alone (S1 0x04), polarities in S2.
// T0's polarity bits are clear for classes 0, 1 and 4.
enum : int { SIM_SYNC_SEPARATE = 0, SIM_SYNC_HCOMPOSITE = 1, SIM_SYNC_COMPOSITE = 2, SIM_SYNC_ON_GREEN = 3,
             SIM_SYNC_VERTICAL_ONLY = 4 };

// The DMT timings the source knows, and one by name (NULL when unknown).
const SimDmtMode* SimDmt_Modes(int* count);
const SimDmtMode* SimDmt_Find(const char* name);

inline constexpr uint32_t SIM_REF_CLOCK = 33333333;

// The analog record (12 bytes, little-endian T0..T5) and the sync status
// (S1 = register 0x01, S2 = register 0x02) of a source whose syncs come as
// `syncClass` says; all zero without a mode.
void SimDmt_AnalogRecord(const SimDmtMode* mode, uint8_t record[12], uint8_t* s1, uint8_t* s2, int syncClass = 0);
// The DVI statistics (20 bytes, W0..W9) for k pixels per FPGA clock; zero
// without a mode. A dual-link source's clock word W0 is that of one link.
void SimDmt_DviRecord(const SimDmtMode* mode, uint32_t k, uint8_t record[20]);

// FPGA capture formats the picture can be rendered in (the driver's FPGA
// format numbers); other numbers render as mid-grey bytes.
enum : uint32_t {
    SIM_FPGA_RGB24 = 0,
    SIM_FPGA_BGR24 = 2,
    SIM_FPGA_2VUY = 6,
    SIM_FPGA_YUY2 = 7,
    SIM_FPGA_Y8 = 8,
    SIM_FPGA_I420 = 9,
    SIM_FPGA_YV12 = 10,
    SIM_FPGA_ARGB32 = 11,
};

// Bytes of a width x height picture in an FPGA format; planar 4:2:0 formats
// put each chroma plane at the next 8-byte boundary, as the FPGA writes them
// (packed = false), or right behind the previous plane (packed = true).
uint64_t SimPicture_Size(uint32_t fpgaFormat, uint32_t width, uint32_t height, bool packed);
// The window of width x height samples whose first sample is at raster
// column x and line y, in an FPGA format.
std::vector<uint8_t> SimPicture_Render(uint32_t fpgaFormat, uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                                       bool packed);
