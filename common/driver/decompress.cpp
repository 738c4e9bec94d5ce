// The decompressors of stored FPGA segments (and of the simulated device's
// picture): zlib inflate with the driver's allocation hooks, the run-length
// code in which a byte written twice is followed by a count of further
// copies, and plain copies. Each hands out its bytes in pieces of any size.
#include "common/driver/fpga.h"

#include <zlib.h>

#include <cstring>

#include "common/driver/zet_errno.h"

namespace {

template <class T>
T* Alloc()
{
    void* p = zetcom_malloc(sizeof(T));
    if (!p) return nullptr;
    memset(p, 0, sizeof(T));
    return static_cast<T*>(p);
}

// ---------------------------------------------------------------------------
// ZLIB

struct ZlibDecompressor {
    decompressor head;
    z_stream stream;
};

int ZlibNext(decompressor* d, uint8_t* buffer, uint32_t size)
{
    auto* z = reinterpret_cast<ZlibDecompressor*>(d);
    z_stream& s = z->stream;
    s.next_out = buffer;
    s.avail_out = size;
    // Inflate while input and room remain. The stream's 4-byte check value
    // stays unread until every byte is out, so output never waits behind
    // used-up input; a stream cut short ends early, without an error.
    int r = Z_OK;
    while (s.avail_in > 0 && s.avail_out > 0 && r == Z_OK) r = inflate(&s, Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END) return -ZET_EFAULT;
    return int(size - s.avail_out);
}

void ZlibFree(decompressor* d)
{
    auto* z = reinterpret_cast<ZlibDecompressor*>(d);
    inflateEnd(&z->stream);
    zetcom_free(z);
}

decompressor* ZlibAlloc(const uint8_t* data, uint32_t length)
{
    auto* z = Alloc<ZlibDecompressor>();
    if (!z) return nullptr;
    z->head = {"ZLIB", ZlibNext, ZlibFree};
    z->stream.zalloc = zcalloc;
    z->stream.zfree = zcfree;
    z->stream.next_in = const_cast<Bytef*>(data);
    z->stream.avail_in = length;
    if (inflateInit(&z->stream) != Z_OK) {
        zetcom_free(z);
        return nullptr;
    }
    return &z->head;
}

// ---------------------------------------------------------------------------
// RLE

struct RleDecompressor {
    decompressor head;
    const uint8_t* in;
    const uint8_t* end;
    uint8_t last;
    int state;         // 0: a byte; 1: a byte after a byte; 2: the count after a pair
    uint32_t pending;  // copies of `last` still to emit
};

int RleNext(decompressor* d, uint8_t* buffer, uint32_t size)
{
    auto* r = reinterpret_cast<RleDecompressor*>(d);
    if (size < 1) return 0;
    uint32_t n = 0;
    // A run is emitted whole, also when its count was the last input byte.
    while (n < size) {
        for (; r->pending > 0 && n < size; r->pending--) buffer[n++] = r->last;
        if (n == size || r->in >= r->end) break;
        const uint8_t b = *r->in++;
        switch (r->state) {
        case 0:
            buffer[n++] = b;
            r->last = b;
            r->state = 1;
            break;
        case 1:
            buffer[n++] = b;
            if (b == r->last)
                r->state = 2;
            else
                r->last = b;
            break;
        default:
            r->pending = b;
            r->state = 0;
            break;
        }
    }
    return int(n);
}

void PlainFree(decompressor* d) { zetcom_free(d); }

decompressor* RleAlloc(const uint8_t* data, uint32_t length)
{
    auto* r = Alloc<RleDecompressor>();
    if (!r) return nullptr;
    r->head = {"RLE", RleNext, PlainFree};
    r->in = data;
    r->end = data + length;
    return &r->head;
}

// ---------------------------------------------------------------------------
// Uncompressed

struct NoneDecompressor {
    decompressor head;
    const uint8_t* in;
    uint32_t remaining;
};

int NoneNext(decompressor* d, uint8_t* buffer, uint32_t size)
{
    auto* u = reinterpret_cast<NoneDecompressor*>(d);
    const uint32_t n = size < u->remaining ? size : u->remaining;
    memcpy(buffer, u->in, n);
    u->in += n;
    u->remaining -= n;
    return int(n);
}

}  // namespace

decompressor* decompressor_none_alloc(const uint8_t* data, uint32_t length)
{
    auto* u = Alloc<NoneDecompressor>();
    if (!u) return nullptr;
    u->head = {"uncompressed", NoneNext, PlainFree};
    u->in = data;
    u->remaining = data ? length : 0;
    return &u->head;
}

decompressor* decompress_alloc(uint32_t compression, const uint8_t* data, uint32_t length)
{
    switch (compression) {
    case FPGA_COMPRESSION_NONE: return decompressor_none_alloc(data, length);
    case FPGA_COMPRESSION_RLE: return RleAlloc(data, data ? length : 0);
    case FPGA_COMPRESSION_ZLIB: return ZlibAlloc(data, data ? length : 0);
    default: return nullptr;
    }
}

const char* decompress_name(const decompressor* d) { return d ? d->name : nullptr; }

int decompress_next(decompressor* d, uint8_t* buffer, uint32_t size)
{
    if (!d) return -ZET_EFAULT;
    if (size > INT32_MAX) size = INT32_MAX;
    return d->next(d, buffer, size);
}

void decompress_free(decompressor* d)
{
    if (d) d->free(d);
}
