// Our FPGA configuration images: the deterministic generator the build uses
// for the images the driver carries, and the check the board models apply to
// what they receive.
#include "common/driver/fpga_image.h"

#include <zlib.h>

#include <cstring>

namespace {

// splitmix64: a small generator that gives the same sequence everywhere.
struct Sequence {
    uint64_t state;
    // The state moves by an odd constant with 64-bit wrap-around, so it passes through all 2^64
    // values before repeating. Changing a constant or a shift changes the payload and CRC of every
    // generated image.
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
};

// Shifting the bytes out makes the layout independent of the host's byte order: 0x01A00001 is
// stored as 01 00 A0 01.
void PutLe32(uint8_t* at, uint32_t value)
{
    for (int i = 0; i < 4; i++) at[i] = uint8_t(value >> (8 * i));
}

// The bytes are widened to unsigned before the shift, because a top byte of 0x80 or more would
// otherwise be shifted into the sign bit of an int.
uint32_t GetLe32(const uint8_t* at) { return at[0] | uint32_t(at[1]) << 8 | uint32_t(at[2]) << 16 | uint32_t(at[3]) << 24; }

// zlib takes the length as a uInt, which can be narrower than size_t, so long data goes through in
// pieces of at most 1 GiB. The running CRC is passed on, so the split does not change the result;
// an empty payload gives 0.
uint32_t PayloadCrc(const uint8_t* data, size_t length)
{
    uLong crc = crc32(0, Z_NULL, 0);
    while (length > 0) {
        const uInt n = length > 0x40000000 ? 0x40000000 : uInt(length);
        crc = crc32(crc, data, n);
        data += n;
        length -= n;
    }
    return uint32_t(crc);
}

}  // namespace

// The pointer leads into the constant table, so it stays valid for the whole run and must not be
// freed.
const fpga_image_family* fpga_image_family_find(uint32_t family)
{
    for (const fpga_image_family& f : fpga_image_families)
        if (f.family == family) return &f;
    return nullptr;
}

std::vector<uint8_t> fpga_image_make(uint32_t family)
{
    const fpga_image_family* f = fpga_image_family_find(family);
    if (!f) return {};
    std::vector<uint8_t> image(f->length, 0);
    // The payload looks like a configuration stream: frames of mostly empty
    // words with configuration words scattered through them, so that it
    // compresses about as well as a real one.
    Sequence seq{0x51A7E0000ull + family};
    // The payload is filled first because the header, written afterwards, contains its CRC.
    uint8_t* p = image.data() + FPGA_IMAGE_HEADER_SIZE;
    const uint8_t* end = image.data() + image.size();
    uint32_t frameWord = 0;
    while (p < end) {
        const uint64_t r = seq.next();
        uint32_t word = 0;
        // The low five bits choose the kind of word: 0 gives a configuration word, 1 to 3 a frame
        // address, and the other 28 values leave it zero, so about 7 words in 8 are empty. The
        // configuration value comes from the upper half of r, apart from the bits tested here.
        if ((r & 0x1F) == 0)
            word = uint32_t(r >> 32);  // a configuration word
        else if ((r & 0x1F) < 4)
            word = 0x30000000u | (frameWord & 0xFFFF);  // a frame address
        uint8_t bytes[4];
        PutLe32(bytes, word);
        for (int i = 0; i < 4 && p < end; i++) *p++ = bytes[i];
        // Empty words are counted too, so a frame address reflects the word's position in the
        // payload, modulo 65536.
        frameWord++;
    }
    fpga_image_header h{};
    memcpy(h.magic, FPGA_IMAGE_MAGIC, sizeof h.magic);
    uint8_t* at = image.data();
    memcpy(at, h.magic, sizeof h.magic);
    PutLe32(at + offsetof(fpga_image_header, family), family);
    PutLe32(at + offsetof(fpga_image_header, version), f->version);
    PutLe32(at + offsetof(fpga_image_header, length), f->length);
    PutLe32(at + offsetof(fpga_image_header, crc32),
            PayloadCrc(image.data() + FPGA_IMAGE_HEADER_SIZE, image.size() - FPGA_IMAGE_HEADER_SIZE));
    PutLe32(at + offsetof(fpga_image_header, header_size), FPGA_IMAGE_HEADER_SIZE);
    PutLe32(at + offsetof(fpga_image_header, reserved), 0);
    return image;
}

bool fpga_image_check(const void* data, size_t length, uint32_t family, fpga_image_header* out)
{
    // This also keeps the payload length computed at the end from going below zero. The header is
    // not copied out in this case.
    if (!data || length < FPGA_IMAGE_HEADER_SIZE) return false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    fpga_image_header h;
    memcpy(h.magic, bytes, sizeof h.magic);
    h.family = GetLe32(bytes + offsetof(fpga_image_header, family));
    h.version = GetLe32(bytes + offsetof(fpga_image_header, version));
    h.length = GetLe32(bytes + offsetof(fpga_image_header, length));
    h.crc32 = GetLe32(bytes + offsetof(fpga_image_header, crc32));
    h.header_size = GetLe32(bytes + offsetof(fpga_image_header, header_size));
    h.reserved = GetLe32(bytes + offsetof(fpga_image_header, reserved));
    // The header is handed out before it is judged, so a caller can see what a refused image
    // claimed to be.
    if (out) *out = h;
    if (memcmp(h.magic, FPGA_IMAGE_MAGIC, sizeof h.magic) != 0) return false;
    if (h.header_size != FPGA_IMAGE_HEADER_SIZE || h.length != length) return false;
    // Family 0 means that any family is acceptable; the lookup below still requires a known one.
    if (family != 0 && h.family != family) return false;
    const fpga_image_family* f = fpga_image_family_find(h.family);
    if (!f || f->length != length) return false;
    // The CRC comes last because it reads the whole payload, while the tests before it look only
    // at the header.
    return PayloadCrc(bytes + FPGA_IMAGE_HEADER_SIZE, length - FPGA_IMAGE_HEADER_SIZE) == h.crc32;
}
