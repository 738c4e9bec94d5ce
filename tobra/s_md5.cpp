// MD5 (RFC 1321): the block transform, the streaming context and the
// one-shot MD5_Digest.
#include "tobra/s_md5.h"

#include <cstring>

#include "tobra/s_mem.h"

// Computes MD5 in one call or as a stream, and offers the stream functions as a table so that
// callers need not name the algorithm. A context goes through init, zero or more updates, then one
// finish. Update gathers bytes in context->block and passes full 64-byte blocks to Transform,
// which folds them into context->state; finish pads the remainder and writes the state out. The
// bit count links the calls: it tells how full the block is and ends up in the padding. Nothing
// here locks, so two threads must not share a context.
const DigestType Md5Digest = {"MD-5", MD5_DIGEST_SIZE, MD5_Init, MD5_Update, MD5_Finish, MD5_Free};

namespace {

// n must stay within 1 to 31, since 0 would shift right by the full 32 bits, which is undefined.
// The steps below use 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Assembles the word byte by byte, so neither host byte order nor alignment of p matters: 01 02 03
// 04 gives 0x04030201.
inline uint32_t Load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void Store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Bitwise choice: where x has a 1 the result takes y, elsewhere z. MD5_G does the same with z
// choosing between x and y.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// Expands to two statements and evaluates a several times, so pass plain variables and don't use
// it as the body of an unbraced if.
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    (a) += f((b), (c), (d)) + (x) + (t); \
    (a) = Rotl((a), (s)) + (b)

// Runs the compression function over count consecutive 64-byte blocks.
void Transform(uint32_t state[4], const uint8_t* p, size_t count) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (; count > 0; --count, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i) x[i] = Load32(p + 4 * i);
        // Kept because the 64 steps overwrite a to d, and the values from before the block are
        // added back at the end.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        // Each step changes only its first argument. The four names shift by one place per call,
        // so a, d, c and b are renewed in turn and every step builds on the one before; the order
        // can't change.
        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070db, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceee, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0faf, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62a, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7af, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7be, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438e, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821, 22);

        // This round takes the words in steps of 5 modulo 16, starting at 1: 1, 6, 11, 0 and so
        // on.
        MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105d, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14ed, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

        // Here the word index starts at 5 and advances by 3 modulo 16: 5, 8, 11, 14, 1.
        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380c, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fa, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665, 23);

        // The last round starts at word 0 and advances by 7 modulo 16: 0, 7, 14, 5.
        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47d, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4f, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391, 21);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state[0] = a;
    state[1] = b;
    state[2] = c;
    state[3] = d;
}

}  // namespace

const DigestType* MD5_Init(Digest* context) {
    if (!context) return nullptr;
    context->type = &Md5Digest;
    context->bits = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    std::memset(context->block, 0, sizeof context->block);
    return &Md5Digest;
}

void MD5_Update(Digest* context, const void* data, size_t length) {
    if (!context || length == 0) return;
    const auto* p = static_cast<const uint8_t*>(data);
    // Bytes waiting in the block, taken from the count before this call is added. After 70 bytes
    // bits is 560, and 70 & 63 leaves 6.
    size_t used = size_t(context->bits >> 3) & 63;
    context->bits += uint64_t(length) << 3;
    if (used) {
        size_t take = 64 - used;
        if (length < take) {
            std::memcpy(context->block + used, p, length);
            return;
        }
        // Tops up the waiting block first to keep the bytes in order. With 60 waiting and 10 new,
        // 4 complete the block and 6 go on below.
        std::memcpy(context->block + used, p, take);
        Transform(context->state, context->block, 1);
        p += take;
        length -= take;
    }
    if (length >= 64) {
        // Whole blocks are read straight from the caller's memory. For 200 bytes this runs 3
        // blocks, skips 192 and leaves 8.
        Transform(context->state, p, length / 64);
        p += length & ~size_t(63);
        length &= 63;
    }
    // The block is empty by now, either from the start or because it was just transformed, so the
    // tail goes to its front.
    if (length) std::memcpy(context->block, p, length);
}

// Leaves bits as it was, so the context needs MD5_Init before it can take another message.
void MD5_Finish(Digest* context, uint8_t digest[MD5_DIGEST_SIZE]) {
    if (!context) return;
    const uint64_t bits = context->bits;
    size_t used = size_t(bits >> 3) & 63;
    context->block[used++] = 0x80;
    // The last 8 bytes of the final block hold the length. A 55-byte message makes used 56 and
    // still fits; a 56-byte one makes it 57 and needs an extra block.
    if (used > 56) {
        std::memset(context->block + used, 0, 64 - used);
        Transform(context->state, context->block, 1);
        used = 0;
    }
    std::memset(context->block + used, 0, 56 - used);
    // The length goes in low byte first and excludes the padding: 3 bytes of input store 24 at
    // block[56] and zeros after it.
    for (int i = 0; i < 8; ++i) context->block[56 + i] = uint8_t(bits >> (8 * i));
    Transform(context->state, context->block, 1);
    for (int i = 0; i < 4; ++i) Store32(digest + 4 * i, context->state[i]);
    std::memset(context->state, 0, sizeof context->state);
    std::memset(context->block, 0, sizeof context->block);
}

Digest* MD5_Create() {
    auto* context = static_cast<Digest*>(MEM_Alloc(sizeof(Digest)));
    if (context) MD5_Init(context);
    return context;
}

void MD5_Free(Digest* context) { MEM_Free(context); }

// The context lives on the stack, so it must not go to MD5_Free. data may be NULL when length is
// 0, because the update then returns before reading it.
void MD5_Digest(const void* data, size_t length, uint8_t digest[MD5_DIGEST_SIZE]) {
    Digest context;
    MD5_Init(&context);
    MD5_Update(&context, data, length);
    MD5_Finish(&context, digest);
}
