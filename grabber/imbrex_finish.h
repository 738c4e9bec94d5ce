// The frame finisher of the client library: format conversion, crop,
// scaling, quarter and half turns and the bottom-up flip of frame records,
// each written once over the image kernels and used by every caller (the
// network frame path and the Qon client's grab). A finisher per handle keeps
// the scaler and its work buffers, so a steady stream allocates nothing here.
#pragma once

#include "grabber/imbrex_transport.h"
#include "records/zet_ioctl.h"

struct zetcom_scaler;

// How a frame's buffer goes back: its release record, the allocator's
// context and the bytes allocated.
struct ImbrexFrameMemory {
    ImbrexFreeRec freeRec;
    void* context;
    uint32_t size;
};

// Per-handle state, used by one thread at a time (the network transport:
// under the operation lock).
struct ImbrexFinisher {
    // Where new pictures go: a step that cannot leave the picture where it
    // lies writes into a buffer from allocFn, which replaces the frame's
    // buffer (the old one released through the frame's memory record, the
    // frame's record becoming these callbacks).
    ImbrexMemCallbacks mem;
    void* memContext;
    zetcom_scaler* scaler;  // made at the first scaled frame
    uint8_t* work;          // intermediate pictures: scaled before a quarter turn, BGR24 between two formats
    uint32_t workSize;
    uint8_t* out;           // new pictures of a frame whose buffer is its caller's own
    uint32_t outSize;
};

// A finisher whose new pictures come from the memory callbacks given.
void ImbrexFinish_Init(ImbrexFinisher* fin, const ImbrexMemCallbacks& mem, void* memContext);
// Frees the scaler and the work buffers.
void ImbrexFinish_Destroy(ImbrexFinisher* fin);
void ImbrexFinish_SetMemory(ImbrexFinisher* fin, const ImbrexMemCallbacks& mem, void* memContext);

// In every step below the frame's picture is its crop width x height (the
// video mode's where a crop dimension is 0) in the id of its format word, and
// `memory` is how the frame's buffer goes back. A NULL memory means the
// buffer is the caller's own and keeps the result: new pictures are made in
// the finisher's buffer and copied into it (it must hold them). A step that
// reads the picture needs an image that holds it whole. Each step returns
// false, with the frame as it was, when it cannot be done.

// Converts the picture to the id of `format`. inPlaceOnly: only where the
// buffer holds the result (a YUY2 picture to RGB4, RGB8, RGB16, BGR16 or
// 2VUY, Imbrex_ConvertFrame); otherwise into a new buffer, directly or
// through BGR24, and only when the image holds the whole picture. Equal ids
// change nothing.
bool ImbrexFinish_Convert(ImbrexFinisher* fin, ioctl_grabframe2* frame, ImbrexFrameMemory* memory, uint32_t format,
                          bool inPlaceOnly);

// Cuts the rectangle (picture coordinates, normalised against the video mode
// and met with the frame's crop) out of the picture where it lies; the crop
// origin moves by the cut. The format word keeps its rotation bits.
bool ImbrexFinish_Crop(ioctl_grabframe2* frame, const zet_rect& rect);

// Scales the picture to width x height by the scale mode of the frame's
// format word, then turns it (rotation 0 to 3, the format word's bits 20-21).
bool ImbrexFinish_Scale(ImbrexFinisher* fin, ioctl_grabframe2* frame, ImbrexFrameMemory* memory, int32_t width,
                        int32_t height, uint32_t rotation);

// Turns the picture: 3 a half turn where it lies, 1 a quarter turn
// counter-clockwise and 2 clockwise into a new buffer; 0 does nothing.
bool ImbrexFinish_Turn(ImbrexFinisher* fin, ioctl_grabframe2* frame, ImbrexFrameMemory* memory, uint32_t rotation);

// Turns the picture upside down where it lies: YV12 and I420 plane by plane
// (width a multiple of 4, height even), NV12 likewise, other formats with a
// row of a multiple of 4 bytes. False, changing nothing, otherwise.
bool ImbrexFinish_Flip(ioctl_grabframe2* frame);

// The finish of a decoded network frame for the caller's format word and
// rectangle: conversion in place; then, for an uncompressed form, scaling to
// the rectangle's size (scale bits) or the crop to it, and the turn; the
// format word becomes the caller's without its scale and rotation bits, and
// the flip follows when bit 31 asks for it and the layout allows it (bit 31
// is set only then). A frame carrying an error result only takes the word.
bool ImbrexFinish_Frame(ImbrexFinisher* fin, ioctl_grabframe2* frame, ImbrexFrameMemory* memory, uint32_t format,
                        const zet_rect& rect);

// Swaps row i with row rows - 1 - i for i < rows / 2, 32 bits at a time.
void NetGrab_DoFlip(uint8_t* pixels, uint32_t stride, uint32_t rows);
