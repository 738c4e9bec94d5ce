// Encoder of the compressed frames that network grabbers stream, for the
// simulated network grabber, the file replay grabber and tests: key frames of
// raw samples, and delta frames of run-length deltas against the picture the
// receiving decoder holds, optionally with raw updates of chosen chunks.
#pragma once

#include <vector>

#include "tobra/s_def.h"

struct zetenc_context;

struct zetenc_params {
    bool key = false;        // raw samples over the whole picture
    uint32_t sweeps = 1;     // 1 to 3
    bool fields = false;     // store the lines field after field (flag 0x04)
    bool ordered = false;    // flag 0x20 (reported only)
    // Delta frames: 1 for each chunk of the raw stream (1024 bytes of 3-byte
    // units in sweep order) to send as raw samples as well; shorter than the
    // chunk count means the rest is not sent. YUV forms widen the choice to
    // whole chroma pairs.
    std::vector<uint8_t> rawChunks;
    // Header fields that do not change decoding.
    int32_t x = 0, y = 0;
    uint32_t modeWidth = 0, modeHeight = 0, vfreq = 0;
    uint64_t timestamp = 0;
};

// A stream of width x height pictures in one compressed form (CRGB24, CBGR24,
// CYUY2, C2VUY). The encoder keeps the reference picture the decoder builds
// from the frames sent so far (zero before the first frame). NULL for an
// unknown form, a zero size, or an odd width in a YUV form.
zetenc_context* zetenc_create(uint32_t cformat, uint32_t width, uint32_t height);
void zetenc_delete(zetenc_context* encoder);

// Encodes one picture, given top row first in the form's own layout (RGB24,
// BGR24, YUY2 or 2VUY), as one frame: header, packets, one end packet.
// False for sweeps outside 1 to 3.
bool zetenc_encode(zetenc_context* encoder, const uint8_t* picture, const zetenc_params& params,
                   std::vector<uint8_t>* frame);

// Chunks of the raw stream of a whole picture.
uint32_t zetenc_raw_chunks(const zetenc_context* encoder);

// Bytes of a picture in the form's own layout.
uint64_t zetenc_picture_bytes(const zetenc_context* encoder);
