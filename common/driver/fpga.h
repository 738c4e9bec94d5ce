// FPGA configuration images and their download: the image descriptor with
// its segments, the three decompressors (zlib, RLE, uncompressed) that turn a
// stored segment into configuration bytes, the download loop that feeds a
// grab I/O object's programming slots through one 512-byte page-aligned
// buffer, the built-in images, and the gated FPGA register accessors the
// whole driver uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/driver/zet_board.h"

// ---------------------------------------------------------------------------
// Images

enum : uint32_t {
    FPGA_COMPRESSION_NONE = 0,
    FPGA_COMPRESSION_RLE = 1,
    FPGA_COMPRESSION_ZLIB = 2,  // zlib stream, window bits 15, with its header
};

struct fpga_segment {
    uint32_t bits;         // size of the decompressed segment in bits
    const uint8_t* data;   // stored data
    uint32_t length;       // stored bytes
    uint32_t compression;  // FPGA_COMPRESSION_*
};

struct fpga_firmware {
    const fpga_segment* segments;
    uint32_t count;
    uint32_t unit_bits;  // bits per unit: 8 in every image
    uint32_t total;      // decompressed bytes, handed to fpga_prog_start
};

// The built-in images: product 0x3A00 at start; 0x3B00 and 0x3B10 at start;
// 0x3D00 through the firmware upgrade (written to flash).
extern const fpga_firmware fpga_firmware_quensa;
extern const fpga_firmware fpga_firmware_tormel;
extern const fpga_firmware fpga_firmware_tormel2;

// A descriptor with one segment holding a copy of the data (bits = length x
// 8, unit 8, total 0); NULL when memory is short. Offered.
fpga_firmware* fpga_firmware_alloc(const void* data, uint32_t length, uint32_t compression);
// Frees every segment's data, the table and the descriptor (NULL ignored).
// Only for descriptors made by fpga_firmware_alloc.
void fpga_firmware_free(fpga_firmware* fw);

// ---------------------------------------------------------------------------
// Decompressors

struct decompressor {
    const char* name;  // "ZLIB", "RLE", "uncompressed"
    // Up to `size` bytes into buffer: the count, 0 at the end, -errno on error.
    int (*next)(decompressor* d, uint8_t* buffer, uint32_t size);
    void (*free)(decompressor* d);
};

// A decompressor over `length` stored bytes (not copied: they must outlive
// it); NULL for an unknown code or when memory is short.
decompressor* decompress_alloc(uint32_t compression, const uint8_t* data, uint32_t length);
decompressor* decompressor_none_alloc(const uint8_t* data, uint32_t length);
const char* decompress_name(const decompressor* d);
int decompress_next(decompressor* d, uint8_t* buffer, uint32_t size);
void decompress_free(decompressor* d);  // NULL ignored

// ---------------------------------------------------------------------------
// Download

// Bytes of the download's bounce buffer (one packet at most).
inline constexpr uint32_t FPGA_PACKET_BYTES = 512;

// Downloads fw through io's fpga_prog_start, fpga_prog_pkt and fpga_prog_end.
// The first error wins and ends the download after the current segment;
// fpga_prog_end runs whenever fpga_prog_start succeeded. 0 or -errno
// (-ZET_EINVAL for no image or no start slot, and for a missing end slot).
int zetcom_grab_io_fpga_download(grab_io* io, const fpga_firmware* fw);
// The same on the board's grab I/O object, with the board's own image when
// fw is NULL.
int zetcom_fpga_download(zet_board* board, const fpga_firmware* fw);

// ---------------------------------------------------------------------------
// FPGA registers, each run on the board's gate: -ZET_EINVAL for a NULL board
// or a grab I/O type without the slot, -ZET_ENODEV on a dead board.

int fpga_readb(zet_board* board, uint32_t reg);  // the value or -errno
int fpga_read(zet_board* board, uint32_t reg, void* buffer, uint32_t length);
int fpga_writeb(zet_board* board, uint32_t reg, uint8_t value);
int fpga_write(zet_board* board, uint32_t reg, const void* buffer, uint32_t length);
