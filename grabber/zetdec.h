// Decoder of the compressed frames that network grabbers stream: the 64-byte
// little-endian frame header, packets of run-length delta patches and raw
// samples, sweeps, the output layouts and de-interlacing, with one reference
// picture kept per stream.
#pragma once

#include "common/shared/zetcom_format.h"
#include "records/zet_ioctl.h"
#include "tobra/s_def.h"

inline constexpr uint32_t ZETDEC_MAGIC = 256;
inline constexpr uint32_t ZETDEC_HEADER_LEN = 64;
inline constexpr uint32_t ZETDEC_PACKET_HEADER_LEN = 4;
inline constexpr uint32_t ZETDEC_PAYLOAD_LEN = 1024;

// Header flags.
inline constexpr uint32_t ZETDEC_FLAG_SWEEPS = 0x03;  // sweep count, 1 to 3 (0 is refused)
inline constexpr uint32_t ZETDEC_FLAG_FIELDS = 0x04;  // lines stored field after field
inline constexpr uint32_t ZETDEC_FLAG_KEY = 0x10;     // key frame
inline constexpr uint32_t ZETDEC_FLAG_ORDERED = 0x20; // field ordering, only reported

// Packet ids (bits 4-7 of the second packet byte). 0 to 2 patch components
// 0 to 2 with deltas; every id not named here is an error.
inline constexpr int ZETDEC_PACKET_RAW = 3;
inline constexpr int ZETDEC_PACKET_END = 13;

// Results of the packet and frame functions.
inline constexpr int ZETDEC_END_OF_PASS = -98;
inline constexpr int ZETDEC_BAD_PACKET = -100;

// Frame header as it lies on the wire (all fields little-endian), and as the
// context keeps it after parsing (host order).
#pragma pack(push, 1)
struct zetdec_header {
    uint32_t magic;       // ZETDEC_MAGIC
    uint32_t x;           // frame rectangle within the picture
    uint32_t y;
    uint32_t width;
    uint32_t height;
    uint32_t modeWidth;   // video mode
    uint32_t modeHeight;
    uint32_t vfreq;       // millihertz
    uint32_t flags;       // ZETDEC_FLAG_*
    uint32_t format;      // compressed format id
    uint32_t length;      // bytes of packet data after the header
    uint32_t reserved44;
    uint64_t timestamp;
    uint64_t reserved56;
};
#pragma pack(pop)
static_assert(sizeof(zetdec_header) == 64, "zetdec_header");
static_assert(offsetof(zetdec_header, magic) == 0, "magic");
static_assert(offsetof(zetdec_header, x) == 4, "x");
static_assert(offsetof(zetdec_header, y) == 8, "y");
static_assert(offsetof(zetdec_header, width) == 12, "width");
static_assert(offsetof(zetdec_header, height) == 16, "height");
static_assert(offsetof(zetdec_header, modeWidth) == 20, "modeWidth");
static_assert(offsetof(zetdec_header, modeHeight) == 24, "modeHeight");
static_assert(offsetof(zetdec_header, vfreq) == 28, "vfreq");
static_assert(offsetof(zetdec_header, flags) == 32, "flags");
static_assert(offsetof(zetdec_header, format) == 36, "format");
static_assert(offsetof(zetdec_header, length) == 40, "length");
static_assert(offsetof(zetdec_header, reserved44) == 44, "reserved44");
static_assert(offsetof(zetdec_header, timestamp) == 48, "timestamp");
static_assert(offsetof(zetdec_header, reserved56) == 56, "reserved56");

// One component (packet ids 0 to 2) of the output picture as pass 1 walks it.
// A linear component is `count` samples `pixel` bytes apart from `start`; a
// chroma component of a planar output is walked in the half-width, full-height
// grid of the 4:2:2 delta stream (`gridWidth` columns) and lands in its
// quarter-size plane only on even rows.
struct zetdec_component {
    int64_t pos;        // write position: byte offset (linear) or grid index
    int64_t step;       // pixel x sweep count (linear) or sweep count (grid)
    int32_t sweepsLeft; // sweeps still to walk, counting the current one; 0: complete
    int32_t sweep;      // current sweep
    int32_t prev;       // previous literal delta of this stretch, -1 none
    int32_t run;        // run value waiting for its count, -1 none
    int64_t col;        // grid column and row of pos (planar chroma)
    int64_t row;
    int64_t left;       // samples left in the current sweep
    int64_t start;      // offset of sample 0 (linear) or plane start (planar chroma)
    int64_t pixel;      // bytes between neighbouring samples (linear)
    int64_t count;      // samples of the component (0: not present in the output)
    int64_t gridWidth;  // planar chroma: grid and plane width; 0 for a linear component
    int64_t planeRows;  // planar chroma: rows of the quarter-size plane
};

// Decoder state of one stream. Zero-filled at creation.
struct zetdec_context {
    uint64_t refSize;          // reference picture (owned)
    uint8_t* ref;
    uint64_t outLength;        // output of the current call
    uint8_t* out;
    uint64_t packetLength;     // packet data of the current frame
    const uint8_t* packetStart;
    const uint8_t* packetEnd;
    uint64_t shuffleSize;      // de-interlacing buffer (owned)
    uint8_t* shuffle;
    zetdec_header header;      // parsed, host order
    int pass;                  // 1 deltas, 2 raw samples
    uint32_t outFormat;        // set by zetdec_set_palette; 0: the compressed form's default
    uint32_t sweeps;
    uint64_t bytesLeft;        // packet data not yet consumed
    const uint8_t* packetPos;  // header of the current packet
    const uint8_t* chunkPos;   // chunk of the current call
    uint64_t chunkLength;
    int packetId;              // -1: a new packet header is due
    uint32_t chunkIndex;
    uint32_t packetLen;        // 12-bit length field (read, not relied on)
    uint32_t payloadOffset;    // within the current packet
    zetdec_component comp[3];
    uint64_t planeStart[3];    // planar outputs: Y, second and third plane
    uint64_t planeEnd[3];
    // Layout of the current pass.
    uint32_t format;           // output format id of the current pass
    uint32_t width;
    uint32_t height;
    bool swapRB;               // ARGB32 from CBGR24: components in reverse byte order
    uint8_t* rawRef;           // where raw samples go besides the output (NULL: output only)
    // What the kept reference holds.
    uint32_t refFormat;
    uint32_t refWidth;
    uint32_t refHeight;
    bool refNeedsKey;          // the output format changed: delta frames wait for a key frame
};

// Context life cycle. Deinit frees the reference and shuffle buffers and the
// context; NULL is ignored.
zetdec_context* zetdec_init_context();
void zetdec_deinit_context(zetdec_context* context);

// Header length: 64, or 0 when the data is not a compressed frame (magic).
uint32_t zetdec_get_minheaderlen();
uint32_t zetdec_get_headerlen(zetdec_context* context, const void* data);

// Header accessors; each reads the first 64 bytes of the frame data.
uint32_t zetdec_get_framelen(zetdec_context* context, const void* data);  // packet data length
uint32_t zetdec_get_cpalette(zetdec_context* context, const void* data);  // compressed format id
uint32_t zetdec_get_palette(zetdec_context* context, const void* data);   // its default output format
uint32_t zetdec_cpalette_to_palette(uint32_t cpalette);
uint64_t zetdec_get_timestamp(zetdec_context* context, const void* data);
void zetdec_get_frameres(zetdec_context* context, const void* data, zet_rect* rect);
void zetdec_get_videomode(zetdec_context* context, const void* data, ioctl_videomode* mode);
uint32_t zetdec_get_interlaces(zetdec_context* context, const void* data); // flags & 3: sweep count
bool zetdec_is_keyframe(zetdec_context* context, const void* data);
bool zetdec_is_ordered(zetdec_context* context, const void* data);
// width x height x bits per pixel of the compressed id / 8, in 64 bits.
uint64_t zetdec_get_decompressed_framelen(zetdec_context* context, const void* data);

// Chooses the output format for the frame's compressed form: true and stored
// when the form can produce it, else false and nothing changes.
bool zetdec_set_palette(zetdec_context* context, const void* data, uint64_t length, uint32_t format);

// Decodes one frame into the output. Returns the input bytes used
// (min(length, packet data length + 64)); 0 when nothing was decoded (not a
// compressed frame, a refused header, output too small, no memory, or a delta
// frame while the reference waits for a key frame); ZETDEC_BAD_PACKET when
// the packets are bad (the output then holds what was decoded so far).
int64_t zetdec_decompress_frame(zetdec_context* context, const void* data, uint64_t length, void* output,
                                uint64_t outputLength);
// The same with a caller's reference picture (at least the output size) used
// instead of the kept one, and without pass 1. NULL: as zetdec_decompress_frame.
int64_t zetdec_decompress_frame2(zetdec_context* context, const void* data, uint64_t length, void* output,
                                 uint64_t outputLength, void* reference, uint64_t referenceLength);

// Decodes the next piece of the current packet: the bytes consumed, 0 when the
// packet data is used up, ZETDEC_END_OF_PASS at an end packet,
// ZETDEC_BAD_PACKET on an error.
int wex_decompress_packet(zetdec_context* context);
// Applies the delta bytes of the current chunk to component `packetId`.
void wex_decompress_rle_patch(zetdec_context* context);

// Prepares packet state, component positions, steps and planes for a pass
// (1 or 2) over the context's header, output and packet data. False when the
// header or output format cannot be decoded.
bool zetdec_init_frame_ctx(zetdec_context* context, int pass);
// Sets the context up from explicit values (header fields, output format id
// or 0 for the default, output buffer) and prepares a pass; raw samples then
// update the kept reference only when it has the output's size and layout.
bool zetdec_init_frame_ctx_ext(zetdec_context* context, const zetdec_header* header, uint32_t outputFormat,
                               void* output, uint64_t outputLength, int pass);
// Decodes one packet (header and up to 1024 payload bytes) from the caller's
// buffer into the pass prepared with zetdec_init_frame_ctx_ext. Returns the
// bytes consumed, 0 for no packet, or a negative result as above.
int wex_decompress_packet_ext(zetdec_context* context, const void* packet, uint64_t length);

// Makes the shuffle buffer exactly `size` bytes (kept when it already is).
bool zetdec_alloc_shufflebuf(zetdec_context* context, uint64_t size);
// Moves the field-ordered lines of a picture in the output format back into
// display order. False when the format is not an output format or no memory.
bool zetdec_deinterlace_buf(zetdec_context* context, void* buffer, uint64_t length, uint32_t width,
                            uint32_t height, uint32_t format);
// Reads the 64 header bytes into the context (host order).
void zet_dec_parse_header(zetdec_context* context, const void* data);
uint64_t zetdec_get_UINT64(const void* data);
