// Frame scaler: resizes a frame within its pixel format by the scale mode of
// its format word (nearest pixel, 1/128 weighted average, or the filters of
// the resampling engine), keeping one engine context per stream.
#pragma once

#include "common/shared/zetcom_format.h"

struct zetcom_sws_context;

// Per-stream state: the sizes and format of the last call and the engine
// context built for them. One thread at a time.
struct zetcom_scaler {
    int32_t srcWidth, srcHeight, dstWidth, dstHeight;
    uint32_t format;          // source format word of the last call
    uint32_t effectiveFormat; // the same with the scale mode actually served
    zetcom_sws_context* context;
    uint32_t srcStrides[4], dstStrides[4];
    uint32_t srcOffsets[4], dstOffsets[4];
    int32_t srcEngineFormat, dstEngineFormat;
};

// An image with the caller's plane layout: offsets and strides in bytes from
// data (strides must be positive).
struct zetcom_image_planes {
    uint8_t* data;
    uint32_t length;
    int32_t width;
    int32_t height;
    uint32_t format;
    int32_t offsets[4];
    int32_t strides[4];
};

// A zeroed scaler, or null when memory is short.
zetcom_scaler* zetcom_scaler_create();
// Frees the engine context and the scaler; null is ignored.
void zetcom_scaler_destroy(zetcom_scaler* scaler);

// Scales src into dst (dst's data, length, width and height are the
// request) with the scale mode of src's format word. True when dst holds the
// scaled frame; dst's format word is set (id, rotation bits and bit 31 of
// src's) once the size checks pass. Widths must be even; YV12, I420 and NV12
// need even heights. The compressed transfer forms are taken at equal size
// only, where the call succeeds without copying anything. The source and
// destination buffers must not overlap.
bool zetcom_scale(zetcom_scaler* scaler, const zetcom_image* src, zetcom_image* dst);

// The same for the engine modes with the caller's plane offsets and strides
// (modes 1 and 2 are served as point sampling and area average; 0 and 13 to
// 15 are refused). Every plane must lie inside its buffer.
bool zetcom_scale2(zetcom_scaler* scaler, const zetcom_image_planes* src, zetcom_image_planes* dst);

// Plane layout of a W x H frame of the format id and the engine format that
// scales it; -1 (and no planes) for ids the engine does not take.
int32_t zetcom_fill_plane_arrays(uint32_t format, int32_t width, int32_t height, uint32_t offsets[4],
                                 uint32_t strides[4]);
