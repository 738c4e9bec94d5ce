// MD5 message digests (RFC 1321) behind a digest-type table. The network
// login answers its challenge with MD5_Digest; contexts are per caller.
#pragma once

#include "tobra/s_def.h"

struct Digest;

// Operations of one digest algorithm; a context's first member points here.
struct DigestType {
    const char* name;                                       // "MD-5"
    int size;                                               // digest size in bytes
    const DigestType* (*init)(Digest* context);             // fresh state; returns the table
    void (*update)(Digest* context, const void* data, size_t length);
    void (*finish)(Digest* context, uint8_t* digest);       // pads, writes, clears the state
    void (*free)(Digest* context);                          // releases a heap context
};

struct Digest {
    const DigestType* type;
    uint64_t bits;        // message length so far, in bits
    uint32_t state[4];    // chaining values A, B, C, D
    uint8_t block[64];    // partial input block
};

inline constexpr int MD5_DIGEST_SIZE = 16;

extern const DigestType Md5Digest;

// Digest of one block of memory.
void MD5_Digest(const void* data, size_t length, uint8_t digest[MD5_DIGEST_SIZE]);

// Heap context, initialised; NULL when out of memory. Released with MD5_Free.
Digest* MD5_Create();
const DigestType* MD5_Init(Digest* context);
void MD5_Update(Digest* context, const void* data, size_t length);
// Writes the 16-byte digest, then clears the chaining values and the block.
void MD5_Finish(Digest* context, uint8_t digest[MD5_DIGEST_SIZE]);
void MD5_Free(Digest* context);
