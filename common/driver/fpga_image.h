// Our FPGA configuration images: the layout the driver carries (compressed)
// and the board models accept. An image is a 32-byte header (magic, family,
// version, length, CRC-32 of the payload) followed by a deterministic
// payload, at the exact size of its family. The build's generator makes the
// images with fpga_image_make; a board model accepts a downloaded image only
// when fpga_image_check passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum : uint32_t {
    FPGA_IMAGE_QUENSA = 1,   // first generation, product 0x3A00
    FPGA_IMAGE_TORMEL = 2,   // first generation, products 0x3B00 and 0x3B10
    FPGA_IMAGE_TORMEL2 = 3,  // second generation, product 0x3D00 (flash)
};

inline constexpr char FPGA_IMAGE_MAGIC[8] = {'H', 'L', 'C', 'X', 'F', 'P', 'G', 'A'};
inline constexpr uint32_t FPGA_IMAGE_HEADER_SIZE = 32;

// The header, little-endian.
#pragma pack(push, 1)
struct fpga_image_header {
    char magic[8];        // FPGA_IMAGE_MAGIC
    uint32_t family;      // FPGA_IMAGE_*
    uint32_t version;     // what the FPGA reports in its version register
    uint32_t length;      // bytes of the whole image, header included
    uint32_t crc32;       // CRC-32 (zlib's) of the payload after the header
    uint32_t header_size; // 32
    uint32_t reserved;    // 0
};
#pragma pack(pop)
static_assert(sizeof(fpga_image_header) == FPGA_IMAGE_HEADER_SIZE, "fpga_image_header");
static_assert(offsetof(fpga_image_header, family) == 8, "fpga_image_header.family");
static_assert(offsetof(fpga_image_header, version) == 12, "fpga_image_header.version");
static_assert(offsetof(fpga_image_header, length) == 16, "fpga_image_header.length");
static_assert(offsetof(fpga_image_header, crc32) == 20, "fpga_image_header.crc32");
static_assert(offsetof(fpga_image_header, header_size) == 24, "fpga_image_header.header_size");

struct fpga_image_family {
    uint32_t family;
    const char* name;  // name of the built-in descriptor's suffix
    uint32_t version;
    uint32_t length;   // decompressed bytes
};

inline constexpr fpga_image_family fpga_image_families[] = {
    {FPGA_IMAGE_QUENSA, "quensa", 0x01A00001, 638840},
    {FPGA_IMAGE_TORMEL, "tormel", 0x01B00001, 1484404},
    {FPGA_IMAGE_TORMEL2, "tormel2", 0x02B47B8C, 2253224},
};

// The family's record, or NULL.
const fpga_image_family* fpga_image_family_find(uint32_t family);

// The family's image (empty for an unknown family). Deterministic: the same
// bytes on every call and every machine.
std::vector<uint8_t> fpga_image_make(uint32_t family);

// True when `data` is a whole image of a known family: magic, header size,
// length equal to `length` and to the family's size, and the payload's CRC.
// With `family` non-zero the image must also be of that family. The header
// is copied to `out` when given (also when the check fails, if it is there).
bool fpga_image_check(const void* data, size_t length, uint32_t family, fpga_image_header* out);
