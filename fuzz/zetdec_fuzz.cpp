// Fuzz target of the compressed-frame decoder. Input: one selector byte (output
// format, and whether to feed single packets as well), then frames one after
// the other, decoded on one context as a stream would be.
#include <cstring>
#include <vector>

#include "common/shared/zetcom_dbgprint.h"
#include "grabber/zetdec.h"

namespace {

constexpr uint32_t kFormats[] = {0,
                                 ZetFormat_RGB24,
                                 ZetFormat_BGR24,
                                 ZetFormat_ARGB32,
                                 ZetFormat_YUY2,
                                 ZetFormat_2VUY,
                                 ZetFormat_YV12,
                                 ZetFormat_I420,
                                 ZetFormat_Y8,
                                 ZetFormat_NV12};
// Largest output the target allocates; bigger pictures get a small buffer
// (and must be refused).
constexpr uint64_t kMaxOutput = uint64_t(1) << 20;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    zetcom_log_proc = nullptr;
    const uint8_t selector = data[0];
    const uint32_t format = kFormats[(selector & 0x0F) % (sizeof kFormats / sizeof kFormats[0])];
    const bool packets = selector & 0x80;
    ++data;
    --size;

    zetdec_context* ctx = zetdec_init_context();
    if (!ctx) return 0;
    std::vector<uint8_t> out;
    for (int frames = 0; size >= zetdec_get_minheaderlen() && frames < 16; ++frames) {
        if (format) zetdec_set_palette(ctx, data, size, format);
        // Sized as the network path sizes its buffers.
        zet_rect rect{};
        zetdec_get_frameres(ctx, data, &rect);
        const uint32_t palette = format ? format : zetdec_get_palette(ctx, data);
        uint64_t want = uint64_t(uint32_t(rect.width)) * uint32_t(rect.height) *
                        uint64_t(zetcom_format_bpp(palette)) / 8;
        if (want > kMaxOutput) want = 64;
        out.assign(want + (selector & 0x40 ? 0 : 1), 0xA5);
        int64_t used = zetdec_decompress_frame(ctx, data, size, out.data(), out.size());
        if (used <= 0) used = int64_t(std::min<uint64_t>(size, zetdec_get_framelen(ctx, data) + 64ull));
        if (used < 64) break;
        data += used;
        size -= size_t(used);
    }
    if (packets && size >= 64) {
        // The single-packet entry points over the rest of the input.
        zetdec_header header;
        std::memcpy(&header, data, sizeof header);
        header.width &= 0x1FF;
        header.height &= 0x1FF;
        out.assign(size_t(header.width) * header.height * 4 + 1, 0);
        if (zetdec_init_frame_ctx_ext(ctx, &header, format, out.data(), out.size(), 1 + (selector >> 5 & 1))) {
            size_t off = 64;
            while (off < size) {
                const int r = wex_decompress_packet_ext(ctx, data + off, size - off);
                if (r <= 0) break;
                off += size_t(r);
            }
        }
    }
    zetdec_deinit_context(ctx);
    return 0;
}
