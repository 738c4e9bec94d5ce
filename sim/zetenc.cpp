// Encoder of the compressed frame format: orders samples in sweeps, codes the
// per-component deltas against its copy of the receiver's reference picture
// with the two-equal-bytes-then-count run rule, and packs raw 3-byte units
// into 1024-byte chunks.
#include "sim/zetenc.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t kMagic = 256;
constexpr uint32_t kHeaderLen = 64;
constexpr uint32_t kPayload = 1024;
constexpr uint32_t kMaxChunks = 65536; // the chunk index is 16 bits
constexpr int kRawId = 3;
constexpr int kEndId = 13;

// Compressed form ids.
constexpr uint32_t kCRGB24 = 0x0600;
constexpr uint32_t kCYUY2 = 0x0700;
constexpr uint32_t kCBGR24 = 0x0900;
constexpr uint32_t kC2VUY = 0x0D00;

void PutU32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

void PutU64(std::vector<uint8_t>& v, size_t at, uint64_t x)
{
    for (int i = 0; i < 8; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

} // namespace

struct zetenc_context {
    uint32_t cformat;
    uint32_t width, height;
    bool yuv;
    uint64_t pixels;   // N
    uint64_t pairs;    // 4:2:2 chroma pairs (YUV forms)
    uint64_t bytes;    // picture bytes in the form's layout
    // Byte offsets within a pixel pair (YUV) of Y0, U, V; Y1 is Y0 + 2.
    uint32_t y0, u, v;
    std::vector<uint8_t> ref; // what the decoder holds, lines in coded order
    std::vector<uint8_t> coded;
    std::vector<uint32_t> pixelOrder; // pixel of each unit, for the current sweep count
    std::vector<uint32_t> pairOrder;  // chroma pair of each pair of units
    uint32_t orderSweeps = 0;

    // Byte offset of sample j of component c (0, 1, 2) in the form's layout.
    uint64_t Sample(int c, uint64_t j) const
    {
        if (!yuv) return 3 * j + uint64_t(2 - c);
        if (c == 1) return 2 * j + y0;
        return 4 * j + (c == 0 ? v : u);
    }
    uint64_t Samples(int c) const { return yuv && c != 1 ? pairs : pixels; }
};

namespace {

// Indexes 0 .. count-1 in sweep order: sweep s takes s, s + n, s + 2n, ...
void SweepOrder(std::vector<uint32_t>& order, uint64_t count, uint32_t n)
{
    order.clear();
    order.reserve(count);
    for (uint32_t s = 0; s < n; ++s)
        for (uint64_t j = s; j < count; j += n) order.push_back(uint32_t(j));
}

// Run-length codes deltas: a value repeated L >= 2 times becomes v, v, L - 2
// (runs of more than 257 split), a single value is written as it is.
void RunLength(const std::vector<uint8_t>& deltas, size_t count, std::vector<uint8_t>& out)
{
    size_t i = 0;
    while (i < count) {
        const uint8_t v = deltas[i];
        size_t run = 1;
        while (i + run < count && deltas[i + run] == v) ++run;
        i += run;
        while (run >= 2) {
            const size_t take = std::min<size_t>(run, 257);
            out.push_back(v);
            out.push_back(v);
            out.push_back(uint8_t(take - 2));
            run -= take;
        }
        if (run == 1) out.push_back(v);
    }
}

// Appends a stream as packets of id `id`, each with a full 1024-byte payload
// (the last one padded with zeros). Chunk indexes count from `firstChunk`.
void AppendPackets(std::vector<uint8_t>& frame, int id, const uint8_t* data, size_t length, uint32_t firstChunk)
{
    for (size_t off = 0, chunk = firstChunk; off < length; off += kPayload, ++chunk) {
        const size_t at = frame.size();
        frame.resize(at + 4 + kPayload, 0);
        frame[at] = uint8_t(kPayload & 0xFF);
        frame[at + 1] = uint8_t(id << 4 | ((kPayload >> 8) & 0x0F));
        frame[at + 2] = uint8_t(chunk & 0xFF);
        frame[at + 3] = uint8_t((chunk >> 8) & 0xFF);
        std::memcpy(&frame[at + 4], data + off, std::min<size_t>(kPayload, length - off));
    }
}

void AppendEnd(std::vector<uint8_t>& frame)
{
    const size_t at = frame.size();
    frame.resize(at + 4, 0);
    frame[at + 1] = uint8_t(kEndId << 4);
}

// Lines of a field-ordered picture: coded line m shows display line
// 2m in the first field (the first ceil(h/2) lines), 2(m - first) + 1 after.
uint32_t DisplayLine(uint32_t m, uint32_t height)
{
    const uint32_t first = (height + 1) / 2;
    return m < first ? 2 * m : 2 * (m - first) + 1;
}

} // namespace

zetenc_context* zetenc_create(uint32_t cformat, uint32_t width, uint32_t height)
{
    const bool yuv = cformat == kCYUY2 || cformat == kC2VUY;
    if (!yuv && cformat != kCRGB24 && cformat != kCBGR24) return nullptr;
    if (width == 0 || height == 0 || (yuv && (width & 1))) return nullptr;
    const uint64_t pixels = uint64_t(width) * height;
    if ((3 * pixels + kPayload - 1) / kPayload > kMaxChunks) return nullptr;
    auto* e = new zetenc_context{};
    e->cformat = cformat;
    e->width = width;
    e->height = height;
    e->yuv = yuv;
    e->pixels = pixels;
    e->pairs = pixels / 2;
    e->bytes = pixels * (yuv ? 2 : 3);
    if (cformat == kCYUY2) e->y0 = 0, e->u = 1, e->v = 3;
    else e->y0 = 1, e->u = 0, e->v = 2;
    e->ref.assign(e->bytes, 0);
    return e;
}

void zetenc_delete(zetenc_context* encoder) { delete encoder; }

uint32_t zetenc_raw_chunks(const zetenc_context* encoder)
{
    return encoder ? uint32_t((3 * encoder->pixels + kPayload - 1) / kPayload) : 0;
}

uint64_t zetenc_picture_bytes(const zetenc_context* encoder) { return encoder ? encoder->bytes : 0; }

bool zetenc_encode(zetenc_context* e, const uint8_t* picture, const zetenc_params& params,
                   std::vector<uint8_t>* frame)
{
    if (!e || !picture || !frame || params.sweeps < 1 || params.sweeps > 3) return false;
    const uint32_t n = params.sweeps;
    if (e->orderSweeps != n) {
        SweepOrder(e->pixelOrder, e->pixels, n);
        SweepOrder(e->pairOrder, e->yuv ? e->pairs : 0, n);
        e->orderSweeps = n;
    }

    // The picture as it travels: display lines, or the two fields one after the other.
    const uint64_t stride = e->bytes / e->height;
    e->coded.resize(e->bytes);
    for (uint32_t m = 0; m < e->height; ++m) {
        const uint32_t line = params.fields ? DisplayLine(m, e->height) : m;
        std::memcpy(&e->coded[m * stride], picture + line * stride, stride);
    }
    const uint8_t* pic = e->coded.data();

    frame->assign(kHeaderLen, 0);

    // Deltas of every component against the reference, in sweep order.
    if (!params.key) {
        std::vector<uint8_t> deltas, coded;
        for (int c = 0; c < 3; ++c) {
            const uint64_t count = e->Samples(c);
            deltas.resize(count);
            uint64_t k = 0, used = 0;
            for (uint32_t s = 0; s < n; ++s) {
                for (uint64_t j = s; j < count; j += n, ++k) {
                    const uint64_t at = e->Sample(c, j);
                    deltas[k] = uint8_t(pic[at] - e->ref[at]);
                    if (deltas[k]) used = k + 1; // trailing zero deltas need not be sent
                }
            }
            if (used == 0) continue;
            coded.clear();
            RunLength(deltas, used, coded);
            AppendPackets(*frame, c, coded.data(), coded.size(), 0);
        }
    }

    // Raw units: unit k is the k-th pixel in sweep order; YUV units carry the
    // chroma of the pair that takes their chroma byte (U for even k, V for odd).
    const uint32_t chunks = zetenc_raw_chunks(e);
    const uint64_t rawBytes = 3 * e->pixels;
    std::vector<uint8_t> send(chunks, 0);
    if (params.key) {
        std::fill(send.begin(), send.end(), 1);
    } else {
        for (size_t c = 0; c < std::min<size_t>(chunks, params.rawChunks.size()); ++c) send[c] = params.rawChunks[c] != 0;
        if (e->yuv) {
            // Two units share one pair's U and V: send whole pairs of units
            // (6 bytes) so that every output layout takes the same samples.
            for (bool grew = true; grew;) {
                grew = false;
                for (uint32_t c = 0; c < chunks; ++c) {
                    if (!send[c]) continue;
                    const uint64_t lo = uint64_t(c) * kPayload;
                    const uint64_t hi = std::min<uint64_t>(lo + kPayload, rawBytes) - 1;
                    const uint64_t from = lo / 6 * 6, to = std::min<uint64_t>(hi / 6 * 6 + 5, rawBytes - 1);
                    for (uint64_t cc = from / kPayload; cc <= to / kPayload; ++cc) {
                        if (!send[cc]) {
                            send[cc] = 1;
                            grew = true;
                        }
                    }
                }
            }
        }
    }
    std::vector<uint8_t> chunk(kPayload);
    for (uint32_t c = 0; c < chunks; ++c) {
        if (!send[c]) continue;
        std::fill(chunk.begin(), chunk.end(), 0);
        const uint64_t lo = uint64_t(c) * kPayload, hi = std::min<uint64_t>(lo + kPayload, rawBytes);
        for (uint64_t pos = lo; pos < hi; ++pos) {
            const uint64_t k = pos / 3;
            const int b = int(pos % 3);
            const uint64_t pixel = e->pixelOrder[k];
            uint64_t at;
            bool updates = true;
            if (!e->yuv) {
                at = 3 * pixel + uint64_t(b);
            } else if (b == 1) {
                at = (pixel / 2) * 4 + e->y0 + (pixel & 1) * 2;
            } else {
                const uint64_t pair = e->pairOrder[k / 2];
                at = 4 * pair + (b == 0 ? e->u : e->v);
                updates = (b == 0) == ((k & 1) == 0);
            }
            chunk[pos - lo] = pic[at];
            if (updates) e->ref[at] = pic[at];
        }
        AppendPackets(*frame, kRawId, chunk.data(), kPayload, c);
    }
    AppendEnd(*frame);

    std::vector<uint8_t>& f = *frame;
    uint32_t flags = n;
    if (params.fields) flags |= 0x04;
    if (params.key) flags |= 0x10;
    if (params.ordered) flags |= 0x20;
    PutU32(f, 0, kMagic);
    PutU32(f, 4, uint32_t(params.x));
    PutU32(f, 8, uint32_t(params.y));
    PutU32(f, 12, e->width);
    PutU32(f, 16, e->height);
    PutU32(f, 20, params.modeWidth);
    PutU32(f, 24, params.modeHeight);
    PutU32(f, 28, params.vfreq);
    PutU32(f, 32, flags);
    PutU32(f, 36, e->cformat);
    PutU32(f, 40, uint32_t(f.size() - kHeaderLen));
    PutU32(f, 44, 0);
    PutU64(f, 48, params.timestamp);
    PutU64(f, 56, 0);
    return true;
}
