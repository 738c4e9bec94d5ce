// Internals of the resampling engine shared with its tests: the context
// layout, the filters and the fixed-point kernels.
#pragma once

#include <cstdint>

#include "common/shared/zetcom_swscale.h"

// One filter: size taps per output sample, Q14 (horizontal) or Q12
// (vertical) coefficients, 16-bit first source index per output sample. One
// spare row and position at the end repeat the last ones.
struct zetcom_sws_filter {
    int16_t* coeff;
    int16_t* pos;
    int size;
    // Horizontal filters at a vector level: the rows padded with zero taps to
    // padSize (4, or a multiple of 8), and the number of leading outputs
    // whose padded window lies inside the source (null and 0 otherwise).
    int16_t* coeffPad;
    int padSize;
    int vecOutputs;
};

struct zetcom_sws_context;

using zetcom_sws_hluma_fn = void (*)(const zetcom_sws_context* c, int16_t* dst, const uint8_t* src);
using zetcom_sws_hchroma_fn = void (*)(const zetcom_sws_context* c, int16_t* dstU, int16_t* dstV,
                                       const uint8_t* srcU, const uint8_t* srcV);
using zetcom_sws_vout_fn = void (*)(zetcom_sws_context* c, const int16_t* lumFilter, const int16_t* const* lumSrc,
                                    int lumSize, const int16_t* chrFilter, const int16_t* const* chrSrc, int chrSize,
                                    uint8_t* const dst[3], int dstY);
using zetcom_sws_scan_fn = int (*)(zetcom_sws_context* c, const uint8_t* const src[4], const int srcStride[4],
                                   int srcSliceY, int srcSliceH, uint8_t* const dst[4], const int dstStride[4]);

struct zetcom_sws_context {
    zetcom_sws_scan_fn swScale;
    int srcW, srcH, dstW, dstH;
    int chrSrcW, chrSrcH, chrDstW, chrDstH;
    int lumXInc, lumYInc, chrXInc, chrYInc; // 16.16
    int srcFormat, dstFormat, flags;
    int chrSrcHSubSample, chrSrcVSubSample, chrDstHSubSample, chrDstVSubSample;
    int vChrDrop;
    int components; // intermediate samples per pixel in a luma ring line (1 planar)

    zetcom_sws_filter hLum, hChr, vLum, vChr;

    // Line rings: each pointer array has 2 x size entries, entry k and k + size
    // pointing at the same line.
    int16_t** lumPixBuf;
    int16_t** chrPixBuf;
    int vLumBufSize, vChrBufSize;
    int lumLineSamples; // int16 samples per luma ring line
    int chrLineSamples; // int16 samples per chroma ring line (U, then V at chrVOffset)
    int chrVOffset;
    int32_t* accum;     // vertical-pass sums, one destination line of samples
    uint8_t* scratch;   // a source line split into planes (packed sources)
    int16_t* hLine;     // horizontal outputs per plane before interleaving (vector levels)
    int level;          // vector level (zetcom_cpu) chosen when the context was built

    // Ring state carried between the slices of one frame.
    int dstY;
    int lastInLumBuf, lastInChrBuf;
    int lumBufIndex, chrBufIndex;
    int sliceDir;   // 0 unknown, 1 top to bottom, -1 bottom to top
    int nextSliceY; // first source line the next slice must start at (slice numbering)

    uint32_t pal[256]; // bgr8 and rgb4 sources: bytes b, g, r in memory

    zetcom_sws_hluma_fn hyScale, hyscale_fast;
    zetcom_sws_hchroma_fn hcScale, hcscale_fast;
    zetcom_sws_vout_fn yuv2yuvX, yuv2packedX;
};

namespace zetcom_sws {

// Sine of k x pi / 512 in Q25.
int64_t sin_fixed(int64_t k);
// sin(pi d) / (pi d) for a distance d in Q30, result in Q25.
int64_t sinc_fixed(int64_t d);

// Builds one normalised filter into *filter (allocated); false when the
// filter cannot be built (more than 255 taps, a zero or negative sum,
// coefficients beyond 16 bits, out of memory).
bool initFilter(zetcom_sws_filter* filter, int increment, int srcSize, int dstSize, int one, int flags);
void freeFilter(zetcom_sws_filter* filter);

// Subsampling shifts of an accepted engine format.
void getSubSampleFactors(int* hShift, int* vShift, int format);

}  // namespace zetcom_sws
